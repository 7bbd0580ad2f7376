/* Expansions of pseudo-instructions and the field tables: self-checks over
 * every authored expansion, the lowering targets, the field lookups, and
 * expansion into clause instructions on MIR fixtures. */
#include <llvm/CodeGen/MachineInstrBuilder.h>

#include "compiler/backend/target/tests/backend_mir_fixture.h"
#include "compiler/backend/target/zuno_backend_encoding.h"
#include "compiler/backend/target/zuno_backend_fields.h"
#include "compiler/backend/target/zuno_backend_instr_info.h"

using namespace llvm;

namespace {

const kestrin_isa_tables &tables()
{
    return *kestrin_isa_get_tables();
}

/* Modifier ids. */
enum : unsigned {
    // The field lookups and placement entries compare modifiers by these numbers, so they must
    // stay equal to the ids in the tables. Some cases below write further ids as plain numbers
    // with the name beside them.
    ModH0 = 91,
    ModH1 = 94,
    ModGe = 88,
    ModGt = 89,
    ModLt = 113,
    ModNe = 120,
    ModPka = 132,
    ModPreserveNull = 138,
    ModRoundDown = 144,
    ModRoundNa = 145,
    ModRoundUp = 147,
    ModRoundZero = 148,
    ModTl = 170,
    ModWgl = 192,
};

} // namespace

/* ---- Self-checks ------------------------------------------------------ */

TEST(backend_isa_expansions, every_pseudo_row_has_its_expansions)
{
    // Walks from rows to expansions and checks that the flags of a row agree with the expansions
    // it has; the second loop goes the other way.
    for (uint32_t i = 0; i < tables().row_count; ++i) {
        const kestrin_isa_row &r = tables().rows[i];
        // LoweringFlags packs three things: bits 0 to 2 hold the kind, bit 3 marks a single
        // expansion, and bits 4 to 6 hold the count less one. The value 0x11 is kind 1 with (1 &
        // 7) + 1 = 2 expansions.
        const unsigned kind = r.LoweringFlags & 7;
        uint32_t count = 0;
        const kestrin_isa_expansion *e = kestrin_isa_expansions_of(r.Inst, &count);
        if (kind == 0) {
            EXPECT_EQ(count, 0u) << "a native row with expansions: " << r.Inst;
            continue;
        }
        ASSERT_TRUE(kind == 1 || kind == 2) << r.Inst;
        // Fixed bits belong to an encoding. A pseudo has none, and its expansions must have some,
        // as checked further down.
        EXPECT_EQ(r.FixedMask, 0u) << "a pseudo with fixed bits: " << r.Inst;
        ASSERT_NE(e, nullptr) << r.Inst;
        const bool single = (r.LoweringFlags & 8) != 0;
        // With the single mark set, the count bits are not consulted and exactly one expansion is
        // expected.
        EXPECT_EQ(count, single ? 1u : ((r.LoweringFlags >> 4) & 7) + 1u) << r.Inst;
        // Kind 1 fills both units of a tuple, so it needs at least two parts and may not carry the
        // single mark.
        if (kind == 1) {
            EXPECT_FALSE(single) << r.Inst;
            ASSERT_GE(count, 2u) << r.Inst;
            /* The FMA part first, then the ADD part. */
            EXPECT_EQ(kestrinUnitClass(e[0].Hw), unsigned(P_FMA)) << r.Inst;
            EXPECT_EQ(kestrinUnitClass(e[1].Hw), unsigned(P_ADD)) << r.Inst;
        }
        // The expansions of one pseudo lie next to each other and are numbered from 0, so a
        // pointer and a count are enough to walk them.
        for (uint32_t k = 0; k < count; ++k) {
            EXPECT_EQ(e[k].Pseudo, r.Inst);
            EXPECT_EQ(e[k].Order, k);
            const kestrin_isa_row *hw = kestrin_isa_row_of(e[k].Hw);
            ASSERT_NE(hw, nullptr) << r.Inst;
            // A hardware row at this point means that one round of expansion is enough; the result
            // does not need expanding again.
            EXPECT_NE(hw->FixedMask, 0u) << "expands into a pseudo: " << r.Inst;
            for (uint32_t slot = 1; slot <= 16; ++slot) {
                // The map value tells where a slot of the new instruction comes from. The low
                // three bits are the kind of source, the next eight the pseudo's slot, and the
                // bits from 11 up a sub-register index. The value 25 is 3 * 8 + 1: kind 1, taken
                // from slot 3.
                const uint32_t m = kestrin_isa_expansion_map(&e[k], slot);
                EXPECT_LE(m & 7, 6u) << r.Inst;
                // Kinds 1 and 6 are the ones whose middle bits name a slot of the pseudo, so the
                // range check on that slot applies to them alone.
                if ((m & 7) == 1 || (m & 7) == 6) {
                    const uint32_t from = (m >> 3) & 0xFF;
                    EXPECT_TRUE(from >= 1 && from <= 15) << r.Inst;
                    /* A sub-register is taken only of a register slot. */
                    if (m >= 2048 && (m & 7) == 1) {
                        EXPECT_LE(slot, 8u) << r.Inst;
                    }
                }
            }
        }
    }
    /* Every expansion belongs to a pseudo row. */
    for (uint32_t i = 0; i < tables().expansion_count; ++i) {
        // An expansion whose pseudo is native or has no row would go unnoticed in the loop above,
        // which starts from the rows.
        const unsigned kind = kestrinLoweringKind(tables().expansions[i].Pseudo);
        EXPECT_TRUE(kind == 1 || kind == 2) << tables().expansions[i].Pseudo;
    }
}

// The bits from 11 up are used directly as LLVM sub-register indices, without a translation table.
// If the numbering of the target's indices changes, the expansion table has to change with it.
TEST(backend_isa_expansions, sub_register_payloads_are_the_targets_indices)
{
    uint32_t count = 0;
    const kestrin_isa_expansion *e = kestrin_isa_expansions_of(Kestrin::FMA_and_ADD_SEG_ADD_i64, &count);
    ASSERT_EQ(count, 2u);
    // Slot 1 supplies the result: the FMA part writes the low half and the ADD part the high half.
    // With $d2 as the pseudo's result that gives R4 and R5, as the expansion test below confirms.
    EXPECT_EQ(kestrin_isa_expansion_map(&e[0], 1) >> 11, unsigned(Kestrin::subreg_0));
    EXPECT_EQ(kestrin_isa_expansion_map(&e[1], 1) >> 11, unsigned(Kestrin::subreg_1));
}

/* ---- Lowering targets and units --------------------------------------- */

TEST(backend_isa_expansions, lowering_targets)
{
    struct Case {
        unsigned Opcode;
        unsigned Kind;
        int Target; /* an opcode, or -2: the first expansion of the opcode */
    };
    // What the target means depends on the kind. For kind 0 it is the matching opcode on the ADD
    // unit, or -1 if there is none; for kind 2 it is the opcode that replaces the pseudo; for kind
    // 1 it is an index into the expansion table. Opcodes such as COPY answer kind 0 and -1.
    const Case cases[] = {
        { Kestrin::FMA_F16_TO_S32, 0, int(Kestrin::ADD_F16_TO_S32) },
        { Kestrin::FMA_NOP_i32, 0, int(Kestrin::ADD_NOP_i32) },
        { Kestrin::FMA_IMUL_i32, 0, -1 },
        { Kestrin::ADD_IADD_i32, 0, -1 },
        { Kestrin::FMA_S32_TO_S64, 0, int(Kestrin::ADD_S32_TO_S64) },
        { Kestrin::FMA_U8_TO_U32, 0, int(Kestrin::ADD_U8_TO_U32) },
        { Kestrin::FMA_FREXPM_f32, 0, int(Kestrin::ADD_FREXPM_f32) },
        { Kestrin::FMA_CSEL_u64, 0, -1 },
        { Kestrin::ADD_LOAD_f32, 2, int(Kestrin::ADD_LOAD_i32) },
        { Kestrin::ADD_STORE_v4f32, 2, int(Kestrin::ADD_STORE_v4i32) },
        { Kestrin::FMA_and_ADD_SEG_ADD_i32, 1, -2 },
        { Kestrin::FMA_and_ADD_SEG_SUB_i64, 1, -2 },
        { Kestrin::C_EOS, 0, -1 },
        { Kestrin::COPY, 0, -1 },
        { Kestrin::INSTRUCTION_LIST_END, 0, -1 },
    };
    for (const Case &c : cases) {
        EXPECT_EQ(kestrinLoweringKind(c.Opcode), c.Kind) << c.Opcode;
        if (c.Target != -2) {
            EXPECT_EQ(kestrinLoweringTarget(c.Opcode), c.Target) << c.Opcode;
            continue;
        }
        const int t = kestrinLoweringTarget(c.Opcode);
        // The target is about to index the expansion table, so both bounds are asserted before the
        // read.
        ASSERT_GE(t, 0) << c.Opcode;
        ASSERT_LT(uint32_t(t), tables().expansion_count);
        EXPECT_EQ(tables().expansions[t].Pseudo, c.Opcode);
        // Order 0 shows that the index points at the start of the pseudo's run and not into the
        // middle of it.
        EXPECT_EQ(tables().expansions[t].Order, 0);
    }
}

TEST(backend_isa_expansions, unit_queries)
{
    // This flag does not tell the units apart: two FMA opcodes that differ only in width answer 1
    // and 0.
    EXPECT_EQ(kestrinOpcodeUnitFlag(Kestrin::FMA_IADD_i64), 1u);
    EXPECT_EQ(kestrinOpcodeUnitFlag(Kestrin::FMA_IADD_i32), 0u);
    EXPECT_EQ(kestrinOpcodeUnitFlag(Kestrin::C_EOS), 3u);
    EXPECT_EQ(kestrinDescFlagBit0(Kestrin::ADD_ISUB_i64), 1u);
    // The resolved unit is 0 for FMA and 1 for ADD. Pseudos that cover a pair or a sequence answer
    // 0, and C_EOS, which belongs to neither unit, answers 3.
    EXPECT_EQ(kestrinResolveUnit(Kestrin::ADD_SEG_ADD_i32), 1u);
    EXPECT_EQ(kestrinResolveUnit(Kestrin::FMA_SEG_ADD_LO_i32), 0u);
    EXPECT_EQ(kestrinResolveUnit(Kestrin::FMA_and_ADD_SEG_ADD_i64), 0u);
    EXPECT_EQ(kestrinResolveUnit(Kestrin::SEQ_YUV_FAST_TRANSFORM), 0u);
    EXPECT_EQ(kestrinResolveUnit(Kestrin::C_EOS), 3u);

    /* Operand units: the pair pseudo's operands go to the unit that takes
     * them; other descriptors answer their own class. */
    const MCInstrDesc &seg = *kestrinGetInstrDesc(Kestrin::FMA_and_ADD_SEG_ADD_i64);
    // Even the operands that the FMA half reads as well are reported as ADD operands for this
    // pseudo.
    for (unsigned n = 0; n < seg.getNumOperands(); ++n)
        EXPECT_EQ(kestrinOperandUnit(seg, n), unsigned(P_ADD)) << n;
    // An operand number past the end of the descriptor is allowed and falls back to P_FMA; the
    // pseudo has only six operands.
    EXPECT_EQ(kestrinOperandUnit(seg, 99), unsigned(P_FMA));
    EXPECT_EQ(kestrinOperandUnit(*kestrinGetInstrDesc(Kestrin::FMA_IADD_i32), 1), unsigned(P_FMA));
    EXPECT_EQ(kestrinOperandUnit(*kestrinGetInstrDesc(Kestrin::ADD_IADD_i32), 1), unsigned(P_ADD));
    EXPECT_EQ(kestrinOperandUnit(*kestrinGetInstrDesc(Kestrin::FMA_and_ADD_LOAD_sBI_i32), 1), unsigned(P_ADD));
    /* A pair without a row (split before it reaches a clause). */
    EXPECT_EQ(kestrinOperandUnit(*kestrinGetInstrDesc(Kestrin::FMA_and_ADD_PSEUDO_LOAD_BI_i160), 1),
              unsigned(P_FMA_and_ADD));
}

TEST(backend_isa_expansions, new_families_carry_their_facts)
{
    /* Loads and stores of every width pair only with each other. */
    for (unsigned op : { Kestrin::ADD_LOAD_i8, Kestrin::ADD_LOAD_i16, Kestrin::ADD_LOAD_v3i32, Kestrin::ADD_STORE_i8,
                         Kestrin::ADD_STORE_v3i32, Kestrin::ADD_LOAD_f32, Kestrin::ADD_STORE_f32 }) {
        // The ADD opcode is passed first here, while the stack test further down passes the FMA
        // opcode first; a memory access next to FMA_IADD_i32 is refused in both orders.
        EXPECT_FALSE(kestrinOpcodesCanPair(op, Kestrin::FMA_IADD_i32)) << op;
        EXPECT_TRUE(kestrinOpcodesCanPair(op, Kestrin::FMA_SHADDXL_i32)) << op;
        EXPECT_NE(kestrinGetMessageDescriptor(op), nullptr) << op;
    }
    /* The 64-bit forms take 64-bit clauses; the shift and multiply marks. */
    kestrin_fixture kq1("kestrin---qcf2", "kq1", "-isa_implements_64_bit_clauses");
    // The two targets differ in a single feature, so a difference in availability can come from
    // nothing else.
    kestrin_fixture kq1_64("kestrin---qcf2", "kq1", "+isa_implements_64_bit_clauses");
    // The target machines are checked before subtarget() is used on them.
    ASSERT_TRUE(kq1.tm && kq1_64.tm);
    for (unsigned op : { Kestrin::FMA_ISUB_i64, Kestrin::FMA_LSHIFT_i64, Kestrin::ADD_S32_TO_S64,
                         Kestrin::FMA_U32_TO_U64, Kestrin::ADD_XOR_i64 }) {
        EXPECT_FALSE(kestrinOpcodeAvailable(op, kq1.subtarget())) << op;
        EXPECT_TRUE(kestrinOpcodeAvailable(op, kq1_64.subtarget())) << op;
        // Is64 in the row is the fact behind the clause requirement, so it is checked next to the
        // availability.
        EXPECT_EQ(kestrin_isa_row_of(op)->Is64, 1) << op;
    }
    /* 64-bit selects also need their own feature. */
    kestrin_fixture csel("kestrin---qcf2", "kq1", "+isa_implements_64_bit_clauses,+isa_implements_instruction_csel_64");
    // Both targets have 64-bit clauses, which leaves the select feature as the only thing that can
    // decide.
    kestrin_fixture no_csel("kestrin---qcf2", "kq1", "+isa_implements_64_bit_clauses,-isa_implements_instruction_csel_64");
    ASSERT_TRUE(csel.tm && no_csel.tm);
    EXPECT_TRUE(kestrinOpcodeAvailable(Kestrin::FMA_CSEL_u64, csel.subtarget()));
    EXPECT_FALSE(kestrinOpcodeAvailable(Kestrin::FMA_CSEL_u64, no_csel.subtarget()));
    // A 64-bit compare needs the clauses but not the select feature, so it stays available on the
    // target without it.
    EXPECT_TRUE(kestrinOpcodeAvailable(Kestrin::ADD_ICMP_u64, no_csel.subtarget()));
    /* Double precision needs its feature. */
    kestrin_fixture fp64("kestrin---qcf2", "kq1", "+isa_implements_instructions_fp64");
    kestrin_fixture no_fp64("kestrin---qcf2", "kq1", "-isa_implements_instructions_fp64");
    ASSERT_TRUE(fp64.tm && no_fp64.tm);
    for (unsigned op : { Kestrin::FMA_FADD_f64, Kestrin::FMA_FMA_f64, Kestrin::ADD_F32_TO_F64, Kestrin::FMA_F64_TO_U64 }) {
        EXPECT_TRUE(kestrinOpcodeAvailable(op, fp64.subtarget())) << op;
        EXPECT_FALSE(kestrinOpcodeAvailable(op, no_fp64.subtarget())) << op;
    }
    // The double precision feature gates only the f64 forms; the half precision vector add is
    // there without it.
    EXPECT_TRUE(kestrinOpcodeAvailable(Kestrin::FMA_FADD_v2f16, no_fp64.subtarget()));
    // Among 64-bit operations the mark separates the multiply, which has it, from the arithmetic
    // shift, which does not.
    EXPECT_EQ(kestrin_isa_row_of(Kestrin::FMA_ARSHIFT_i64)->ShiftMulMark, 0);
    EXPECT_EQ(kestrin_isa_row_of(Kestrin::FMA_IMUL_i64)->ShiftMulMark, 1);
    // The plain 32-bit segment add shares the semantics of the low word of the 64-bit add; only
    // the HI forms have semantics of their own.
    EXPECT_EQ(kestrin_isa_row_of(Kestrin::ADD_SEG_ADD_i32)->Semantics, KS_SEG_ADD_LO);
    EXPECT_EQ(kestrin_isa_row_of(Kestrin::ADD_SEG_SUB_HI_i32)->Semantics, KS_SEG_SUB_HI);
    EXPECT_EQ(kestrin_isa_row_of(Kestrin::FMA_S32_TO_S64)->Semantics, KS_SEXT);
}

/* ---- Field tables ----------------------------------------------------- */

TEST(backend_isa_fields, lookups_by_slot_and_modifier)
{
    struct Case {
        unsigned Opcode;
        unsigned Slot;
        unsigned Modifier;
        int Encoding; /* -1: the slot has no field for it */
    };
    // An encoding belongs to opcode, slot and modifier together: ModH1 on FMA_F16_TO_S32 is 1 in
    // slot 9 but 2 in slot 15. There ModRoundDown is 2 as well, so slot 15 holds two separate
    // fields, and a lookup must first find the field that knows the modifier.
    const Case cases[] = {
        { Kestrin::FMA_F16_TO_S32, 9, ModH0, 0 },
        { Kestrin::FMA_F16_TO_S32, 9, ModH1, 1 },
        { Kestrin::FMA_F16_TO_S32, 15, ModH1, 2 },
        { Kestrin::FMA_F16_TO_S32, 15, ModRoundUp, 1 },
        { Kestrin::FMA_F16_TO_S32, 15, ModRoundDown, 2 },
        { Kestrin::FMA_F16_TO_S32, 15, ModRoundZero, 3 },
        { Kestrin::FMA_F16_TO_S32, 15, ModRoundNa, 4 },
        { Kestrin::ADD_STORE_BI_i32, 15, ModTl, 1 },
        { Kestrin::ADD_ICMP_s32, 15, 114 /* m1 */, 1 },
        { Kestrin::FMA_FCMP_f32, 15, 114, 1 },
        { Kestrin::ADD_MUX_i32, 15, 121 /* neg */, 1 },
        { Kestrin::FMA_MUX_i64, 15, 63 /* bit */, 2 },
        { Kestrin::FMA_MUX_i32, 15, 114, -1 },
        { Kestrin::ADD_LOAD_BI_v4i32, 15, ModWgl, 2 },
        { Kestrin::FMA_F16_TO_S32, 10, ModH0, -1 },
        { Kestrin::FMA_F16_TO_S32, 15, ModWgl, -1 },
        { Kestrin::ADD_LOAD_i32, 15, ModWgl, 2 },
        { Kestrin::ADD_STORE_i8, 15, ModTl, 1 },
        { Kestrin::ADD_LOAD_v4i32, 15, ModPka, 3 },
        { Kestrin::ADD_SEG_ADD_HI_i32, 15, ModPreserveNull, 1 },
        { Kestrin::ADD_LOAD_i32, 15, ModPreserveNull, -1 },
        { Kestrin::FMA_ICMP_s32, 15, ModLt, 2 },
        { Kestrin::ADD_ICMP_u64, 15, ModGe, 5 },
        { Kestrin::FMA_CSEL_f32, 15, ModNe, 1 },
        { Kestrin::ADD_BRANCHZ_f16, 15, ModGt, 4 },
        { Kestrin::ADD_BRANCHZ_i16, 9, ModH1, 1 },
        { Kestrin::ADD_BRANCHZ_i32, 9, ModH1, -1 },
        { Kestrin::C_EOS, 15, ModWgl, -1 },
        { Kestrin::INSTRUCTION_LIST_END, 15, ModWgl, -1 },
    };
    for (const Case &c : cases) {
        // A cursor can be set up from the opcode directly or from a record filled beforehand; both
        // ways must lead to the same fields.
        for (bool cached : { false, true }) {
            KestrinOpcodeFields record;
            record.init(c.Opcode);
            KestrinOpcodeFieldCursor cursor;
            if (cached)
                kestrinOpcodeFieldsInit(cursor, record, c.Slot);
            else
                kestrinOpcodeFieldsInit(cursor, c.Opcode, c.Slot);
            // The result is the index of a descriptor, or the "none" value if no field of the slot
            // takes the modifier.
            const uint32_t desc = kestrinOpcodeFieldFind(cursor, uint16_t(c.Modifier));
            if (c.Encoding < 0) {
                EXPECT_EQ(desc, kestrinFieldDescNone()) << c.Opcode << " " << c.Modifier;
                continue;
            }
            const KestrinFieldDesc *d = kestrinFieldDescAt(desc);
            ASSERT_NE(d, nullptr) << c.Opcode << " " << c.Modifier;
            EXPECT_EQ(kestrinFieldDescIndex(*d), desc);
            EXPECT_EQ(d->encode(uint16_t(c.Modifier)), c.Encoding) << c.Opcode << " " << c.Modifier;
            // Decoding must lead back to the same modifier, so within one descriptor two modifiers
            // cannot share an encoding.
            EXPECT_EQ(d->decode(uint8_t(c.Encoding)).Modifier, c.Modifier);
            /* The modifier's placement entry gives the same value, at its
             * field's intermediate bit. */
            bool found = false;
            // The alternative list has one entry per modifier and place. It is searched by hand
            // here to compare it with the descriptor found above.
            for (uint32_t i = kestrinOpcodeAltFieldBegin(cursor); i < kestrinOpcodeAltFieldEnd(cursor); ++i) {
                if (kestrinModifierPlacementAt(i)->Modifier != c.Modifier)
                    continue;
                found = true;
                // The entry yields the encoding already shifted into position: encoding 2 with a
                // Shift of 4 would give 32.
                EXPECT_EQ(kestrinModifierFieldValue(cursor, i),
                          uint32_t(c.Encoding) << kestrinModifierPlacementAt(i)->Shift);
                // FieldIndex counts from the start of the slot's own field list, so the beginning
                // of that list is added to get an index into the whole placement table.
                const uint32_t field = kestrinOpcodeFieldBegin(cursor) + kestrinModifierPlacementAt(i)->FieldIndex;
                ASSERT_LT(field, kestrinOpcodeFieldEnd(cursor));
                EXPECT_EQ(kestrinFieldPlacementAt(field)->Desc, desc);
            }
            // Without this the loop would pass silently when no entry of the list names the
            // modifier.
            EXPECT_TRUE(found);
        }
    }
}

TEST(backend_isa_fields, conditions_and_lanes_are_their_named_descriptors)
{
    struct Case {
        unsigned Opcode;
        unsigned Slot;
        unsigned Modifier;
        uint32_t Desc;
    };
    // Descriptors are shared between opcodes: the integer conditions of ADD_BRANCHZ_i16 and
    // FMA_ICMP_i32 both use 20, and the floating point ones all use 109. The indices are positions
    // in the table, so they move if a descriptor is inserted before them.
    const Case cases[] = {
        { Kestrin::ADD_BRANCHZ_i16, 15, ModLt, 20 },
        { Kestrin::FMA_ICMP_i32, 15, ModNe, 20 },
        { Kestrin::ADD_BRANCHZ_f16, 15, ModLt, 109 },
        { Kestrin::ADD_FCMP_f32, 15, ModGe, 109 },
        { Kestrin::ADD_BRANCHZ_s16, 9, ModH1, 49 },
        { Kestrin::FMA_FCMP_f64, 15, ModLt, 109 },
        { Kestrin::ADD_FCMP_v2f16, 15, ModNe, 109 },
    };
    for (const Case &c : cases) {
        KestrinOpcodeFieldCursor cursor;
        kestrinOpcodeFieldsInit(cursor, c.Opcode, c.Slot);
        EXPECT_EQ(kestrinOpcodeFieldFind(cursor, uint16_t(c.Modifier)), c.Desc) << c.Opcode;
    }
}

TEST(backend_isa_fields, opcodes_without_a_row_have_empty_lists)
{
    // The last value lies far outside the opcode range, so the lookups must check their bounds
    // before they read a row.
    for (unsigned op : { unsigned(Kestrin::COPY), unsigned(Kestrin::C_EOS), unsigned(Kestrin::INSTRUCTION_LIST_END),
                         0xFFFFFFFFu }) {
        KestrinOpcodeFields record;
        record.init(op);
        // The seven lists of an opcode stand for slots 9 to 15, list k being slot 9 + k.
        for (unsigned k = 0; k < 7; ++k) {
            EXPECT_EQ(record.FieldCount[k], 0);
            EXPECT_EQ(record.ModifierCount[k], 0);
            EXPECT_EQ(kestrinOpcodeFieldRange(op, k).Length, 0u);
            EXPECT_EQ(kestrinOpcodeAltFieldRange(op, k).Length, 0u);
            KestrinOpcodeFieldCursor c;
            kestrinOpcodeFieldsInit(c, op, 9 + k);
            // Equal bounds make any loop over the list run zero times, so callers need no separate
            // test for an opcode without a row.
            EXPECT_EQ(kestrinOpcodeFieldBegin(c), kestrinOpcodeFieldEnd(c));
            EXPECT_EQ(kestrinOpcodeAltFieldBegin(c), kestrinOpcodeAltFieldEnd(c));
        }
    }
    /* A slot outside 9..15 has no lists either. */
    KestrinOpcodeFieldCursor c;
    kestrinOpcodeFieldsInit(c, Kestrin::FMA_F16_TO_S32, 3);
    EXPECT_EQ(kestrinOpcodeFieldFind(c, ModH0), kestrinFieldDescNone());
    // List 7 would be slot 16, one past the last list, and must answer an empty range instead of
    // reading on.
    EXPECT_EQ(kestrinOpcodeFieldRange(Kestrin::FMA_F16_TO_S32, 7).Length, 0u);
    EXPECT_EQ(kestrinFieldDescAt(kestrinFieldDescNone()), nullptr);
    // An index equal to the count is the first invalid one; the three accessors answer null for
    // it.
    EXPECT_EQ(kestrinFieldValueAt(tables().field_value_count), nullptr);
    EXPECT_EQ(kestrinFieldPlacementAt(tables().field_placement_count), nullptr);
    EXPECT_EQ(kestrinModifierPlacementAt(tables().modifier_placement_count), nullptr);
}

TEST(backend_isa_fields, descriptor_values_and_defaults)
{
    KestrinOpcodeFieldCursor c;
    kestrinOpcodeFieldsInit(c, Kestrin::ADD_LOAD_i32, 15);
    // The descriptor is reached through one of its modifiers, because the slot can hold several
    // fields.
    const KestrinFieldDesc *segment = kestrinFieldDescAt(kestrinOpcodeFieldFind(c, ModWgl));
    ASSERT_NE(segment, nullptr);
    EXPECT_EQ(segment->Width, 2);
    /* Values sorted by encoding: none, "tl", "wgl", "pka". */
    ASSERT_EQ(segment->ValueCount, 4);
    // A two-bit field has the codes 0 to 3 and here each one is in use, so every code must decode
    // and lead back to the same value index by either search.
    for (uint8_t code = 0; code < 4; ++code) {
        const KestrinFieldDesc::Decoded d = segment->decode(code);
        EXPECT_EQ(d.Index, segment->findEncoding(code));
        EXPECT_EQ(kestrinFieldValueAt(d.Index)->Encoding, code);
        EXPECT_EQ(segment->findValue(d.Modifier), d.Index);
    }
    // A failed search answers the index just past the descriptor's own values. Callers have to
    // compare with this end before they use the index.
    const uint32_t past = uint32_t(segment->FirstValue) + segment->ValueCount;
    EXPECT_EQ(segment->findEncoding(7), past);
    EXPECT_EQ(segment->findValue(ModH0), past);
    // Code 7 does not fit in two bits and has no value, so decoding reports modifier 0. That is
    // also the modifier of encoding 0, which means the modifier alone does not reveal a failed
    // decode.
    EXPECT_EQ(segment->decode(7).Modifier, 0);
    /* An access without a segment modifier is global: encoding 0. */
    const KestrinFieldDesc::Decoded global = kestrinOpcodeFieldLookup(*segment);
    EXPECT_EQ(global.Modifier, 0);
    EXPECT_EQ(global.Index, segment->findEncoding(0));
    // Membership is about opcodes in the member table and not about values: modifier 0 is a value
    // of this field and still no member of it.
    EXPECT_FALSE(kestrinFieldContains(*segment, 0));
    /* No default encoding: {0, 255}. */
    KestrinOpcodeFieldCursor a;
    kestrinOpcodeFieldsInit(a, Kestrin::FMA_ATOM_C_i32, 15);
    const KestrinFieldDesc *op = kestrinFieldDescAt(kestrinOpcodeFieldFind(a, 1 /* "aadd" */));
    ASSERT_NE(op, nullptr);
    // Both lookups report modifier 0, so only the index separates a field with a default from one
    // without: a real value index there, 255 here.
    const KestrinFieldDesc::Decoded none = kestrinOpcodeFieldLookup(*op);
    EXPECT_EQ(none.Modifier, 0);
    EXPECT_EQ(none.Index, 255u);
}

TEST(backend_isa_fields, membership_lists_and_conditions)
{
    /* The atomic message's membership field lists the eight atomic FMA
     * parts and nothing else. */
    const KestrinFieldRange list = kestrinOpcodeFieldRange(Kestrin::ADD_ATOM_CX, 6);
    ASSERT_EQ(list.Length, 1u);
    const kestrin_isa_field_placement *p = kestrinFieldPlacementAt(list.Start);
    ASSERT_NE(p, nullptr);
    const KestrinFieldDesc *partner = kestrinFieldDescAt(p->Desc);
    ASSERT_NE(partner, nullptr);
    EXPECT_EQ(partner->Kind, 5);
    for (unsigned op : { Kestrin::FMA_ATOM_C_i32, Kestrin::FMA_ATOM_C1_i32, Kestrin::FMA_ATOM_C_RETURN_i32,
                         Kestrin::FMA_ATOM_C1_RETURN_i32, Kestrin::FMA_ATOM_C_i64, Kestrin::FMA_ATOM_C1_i64,
                         Kestrin::FMA_ATOM_C_RETURN_i64, Kestrin::FMA_ATOM_C1_RETURN_i64 })
        EXPECT_TRUE(kestrinFieldContains(*partner, op)) << op;
    // The "no instruction" value must not count as a member, since a message can stand without an
    // FMA partner.
    for (unsigned op : { unsigned(Kestrin::FMA_NOP_i32), unsigned(Kestrin::FMA_IADD_i32), kestrinNoInstruction() })
        EXPECT_FALSE(kestrinFieldContains(*partner, op)) << op;

    /* Members belong to membership descriptors, in (descriptor, order)
     * order; conditions are sorted, in range, their values inside the mask. */
    for (uint32_t i = 0; i < tables().member_count; ++i) {
        const kestrin_isa_member &m = tables().members[i];
        const KestrinFieldDesc *d = kestrinFieldDescAt(m.Desc);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->Kind, 5);
        EXPECT_LT(m.Inst, kestrin_isa_opcode_count());
        if (i > 0) {
            // The comparison is strict, so a descriptor cannot have two members with the same
            // order.
            const kestrin_isa_member &prev = tables().members[i - 1];
            EXPECT_TRUE(prev.Desc < m.Desc || (prev.Desc == m.Desc && prev.Order < m.Order));
        }
    }
    for (uint32_t i = 0; i < tables().condition_count; ++i) {
        const kestrin_isa_condition &c = tables().conditions[i];
        EXPECT_TRUE(c.Code >= 202 && c.Code <= 796) << c.Code;
        // A value bit outside the mask could not be matched by a masked comparison, so the
        // condition would be impossible to meet.
        EXPECT_EQ(c.Value & ~c.Mask, 0) << c.Code;
        // The lookup returns the table entry itself and not a copy, hence the comparison of
        // addresses.
        EXPECT_EQ(kestrin_isa_condition_of(c.Code), &c);
        if (i > 0) {
            EXPECT_LT(tables().conditions[i - 1].Code, c.Code);
        }
    }
    const kestrin_isa_condition *first = kestrin_isa_condition_of(202);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Mask, 1);
    EXPECT_EQ(first->Value, 0);
    // One below the smallest code, and then a code that needs 17 bits; the latter would turn into
    // 0 if it were cut to 16 bits on the way.
    EXPECT_EQ(kestrin_isa_condition_of(201), nullptr);
    EXPECT_EQ(kestrin_isa_condition_of(0x10000), nullptr);
}

TEST(backend_isa_fields, insert_writes_only_its_field)
{
    KestrinFieldDesc d = {};
    // Only the width is set; the position comes in through the Bit argument.
    d.Width = 3;
    struct Case {
        uint32_t Value;
        unsigned Bit;
        uint32_t Low, High;
    };
    // The field is three bits wide and starts out as ones. Writing 5, binary 101, at bit 0 clears
    // bit 1 and leaves 0xFFFFFFFD. Writing 1 at bit 61 covers bits 29 to 31 of the second word and
    // clears the upper two, which leaves 0x3FFFFFFF.
    const Case cases[] = {
        { 5, 0, 0xFFFFFFFDu, 0xFFFFFFFFu },          /* 101 at bit 0 */
        { 0xFF, 4, 0xFFFFFFFFu, 0xFFFFFFFFu },       /* wider than the field: only its bits */
        { 0, 4, 0xFFFFFF8Fu, 0xFFFFFFFFu },
        { 2, 32, 0xFFFFFFFFu, 0xFFFFFFFAu },         /* the second half */
        { 1, 61, 0xFFFFFFFFu, 0x3FFFFFFFu },         /* top of the second half */
        { 7, 64, 0xFFFFFFFFu, 0xFFFFFFFFu },         /* outside the word: nothing */
    };
    for (const Case &c : cases) {
        // Starting from ones shows that insert replaces the old bits: merely or-ing the value in
        // would leave the words unchanged in each case.
        uint32_t words[2] = { 0xFFFFFFFFu, 0xFFFFFFFFu };
        d.insert(c.Value, words, c.Bit);
        EXPECT_EQ(words[0], c.Low) << c.Value << " at " << c.Bit;
        EXPECT_EQ(words[1], c.High) << c.Value << " at " << c.Bit;
    }
}

/* ---- Expansion into clause instructions ------------------------------- */

namespace {

using mir_fixture = kestrin_mir_fixture;

/* Modifier lists: ("wgl", "preserve_null") and ("wgl"). */
const char expand_mir[] = R"(
--- |
  define void @pairs() { ret void }
  define void @typed() { ret void }
  define void @bundled() { ret void }
  define void @atomics() { ret void }
  define void @calls() { ret void }
  define void @stack() { ret void }
  define void @add64() { ret void }
...
---
name: pairs
tracksRegLiveness: true
body: |
  bb.0:
    liveins: $r0, $r1
    $d2 = FMA_and_ADD_SEG_ADD_i64 $r0, 0, $r1, 0, 9093152
    $r6 = FMA_and_ADD_SEG_SUB_i32 $r0, 0, 0, 0, 49168
    C_EOS implicit $d2, implicit $r6
...
---
name: typed
tracksRegLiveness: true
body: |
  bb.0:
    liveins: $r0, $r1, $r2
    $r3 = ADD_LOAD_f32 $r0, 0, $r1, 0, 49168, implicit $r2 :: (load (s32), addrspace 3)
    ADD_STORE_f32 $r3, 0, $r0, 0, $r1, 0, 49168 :: (store (s32), addrspace 3)
    C_EOS
...
---
name: bundled
tracksRegLiveness: true
body: |
  bb.0:
    liveins: $r0, $r1
    BUNDLE implicit-def $d2, implicit $r0, implicit $r1 {
      $d2 = FMA_and_ADD_SEG_ADD_i64 $r0, 0, $r1, 0, 9093152
    }
    C_EOS implicit $d2
...
---
name: atomics
tracksRegLiveness: true
body: |
  bb.0:
    liveins: $r0, $r1, $r2
    FMA_ATOM_C_i32 $r0, 0, $r1, 0, $r2, 0, 272
    ADD_ATOM_CX 0
    $d2 = FMA_ATOM_C1_RETURN_i64 $r0, 0, $r1, 0, 272
    $r4 = FMA_IADD_i32 $r0, 0, $r1, 0, 0
    C_EOS
...
---
name: calls
tracksRegLiveness: true
body: |
  bb.0:
    successors: %bb.1
    liveins: $r63, $r10, $r11
    $r63 = FMA_and_ADD_CALL_i64 killed $r63, 0, killed $r11, 0, killed $r10, 0, 0
  bb.1:
    liveins: $r48, $r49, $r63
    $r63 = FMA_and_ADD_RETURN_i64 killed $r63, 0, $r49, 0, $r48, 0, 0
...
---
name: stack
tracksRegLiveness: true
body: |
  bb.0:
    liveins: $r0, $d4
    $q2 = FMA_and_ADD_LOAD_sBI_v4i32 $r0, 0, 0, 0, 48, 0, 0, 0, 43536 :: (load (s128), addrspace 103)
    FMA_and_ADD_STORE_sBI_v2i32 $d4, 0, $r0, 0, 0, 0, 8, 0, 0, 0, 43536 :: (store (s64), addrspace 103)
    C_EOS implicit $q2
...
---
name: add64
tracksRegLiveness: true
body: |
  bb.0:
    liveins: $d1, $d2
    $d3 = FMA_and_ADD_SHADDX_iBI64 $r2, 0, $r3, 0, $r4, 0, $r5, 0, 2, 0, 0
    PSEUDO_RET implicit $d3
...
)";

void expect_verified(MachineFunction &MF)
{
    // The last argument keeps the verifier from aborting, so a broken function fails this one test
    // instead of ending the whole run.
    EXPECT_TRUE(MF.verify(nullptr, "after expansion", false)) << MF.getName().str();
}

} // namespace

TEST(backend_isa_expansions, pair_pseudos_expand_fma_part_first)
{
    mir_fixture f(expand_mir);
    MachineFunction &mf = f.mf("pairs");
    MachineBasicBlock &bb = mf.front();
    MachineInstr &seg64 = bb.front();
    // The result is the first instruction and the number of instructions. They take the pseudo's
    // place in the block, so the seg64 reference must not be used after this call.
    const auto r64 = f.tii().expandToClauseInstrs(seg64);
    EXPECT_EQ(r64.second, 2u);
    ASSERT_EQ(r64.first, &bb.front());
    MachineInstr &lo = bb.front();
    MachineInstr &hi = *std::next(lo.getIterator());
    EXPECT_EQ(lo.getOpcode(), unsigned(Kestrin::FMA_SEG_ADD_LO_i32));
    EXPECT_EQ(hi.getOpcode(), unsigned(Kestrin::ADD_SEG_ADD_HI_i32));
    // $d2 covers R4 and R5. The FMA part gets the low register and the ADD part the high one,
    // through the sub-register indices of the expansion table.
    EXPECT_EQ(lo.getOperand(0).getReg(), MCRegister(Kestrin::R4));
    EXPECT_TRUE(lo.getOperand(0).isDef());
    EXPECT_EQ(hi.getOperand(0).getReg(), MCRegister(Kestrin::R5));
    // Each half reads both sources and carries the full modifier list; only the result is split.
    for (MachineInstr *mi : { &lo, &hi }) {
        EXPECT_EQ(mi->getOperand(1).getReg(), MCRegister(Kestrin::R0));
        EXPECT_EQ(mi->getOperand(3).getReg(), MCRegister(Kestrin::R1));
        EXPECT_EQ(uint64_t(kestrinSlotOperand(*mi, 15)->getImm()), 9093152u);
    }

    // Fetched only after the first expansion, as the neighbour of its last instruction.
    MachineInstr &seg32 = *std::next(hi.getIterator());
    const auto r32 = f.tii().expandToClauseInstrs(seg32);
    EXPECT_EQ(r32.second, 2u);
    // The 32-bit form needs the ADD unit alone, so the FMA place is filled with a NOP to keep the
    // pair complete.
    MachineInstr &nop = *r32.first;
    MachineInstr &sub = *std::next(nop.getIterator());
    EXPECT_EQ(nop.getOpcode(), unsigned(Kestrin::FMA_NOP_i32));
    EXPECT_EQ(nop.getOperand(0).getImm(), 0); /* an empty list, not the segment's */
    EXPECT_EQ(sub.getOpcode(), unsigned(Kestrin::ADD_SEG_SUB_i32));
    EXPECT_EQ(sub.getOperand(0).getReg(), MCRegister(Kestrin::R6));
    EXPECT_EQ(sub.getOperand(1).getReg(), MCRegister(Kestrin::R0));
    // Operand 5 is the modifier list, behind the result and two sources that each have their own
    // modifier operand.
    EXPECT_EQ(sub.getOperand(5).getImm(), 49168);
    // The next instruction is the old C_EOS, so nothing of the pseudo remains between them.
    EXPECT_EQ(std::next(sub.getIterator())->getOpcode(), unsigned(Kestrin::C_EOS));
    expect_verified(mf);
}

TEST(backend_isa_expansions, typed_pseudos_take_their_replacement_with_every_operand)
{
    mir_fixture f(expand_mir);
    MachineFunction &mf = f.mf("typed");
    MachineBasicBlock &bb = mf.front();
    const auto load = f.tii().expandToClauseInstrs(bb.front());
    EXPECT_EQ(load.second, 1u);
    MachineInstr &ld = *load.first;
    EXPECT_EQ(ld.getOpcode(), unsigned(Kestrin::ADD_LOAD_i32));
    ASSERT_EQ(ld.getNumOperands(), 7u); /* six explicit and the implicit use */
    EXPECT_EQ(ld.getOperand(0).getReg(), MCRegister(Kestrin::R3));
    EXPECT_EQ(ld.getOperand(5).getImm(), 49168);
    EXPECT_TRUE(ld.getOperand(6).isImplicit());
    EXPECT_EQ(ld.getOperand(6).getReg(), MCRegister(Kestrin::R2));
    // The memory operand must move to the new opcode; without it later passes have to treat the
    // load as an access to unknown memory.
    ASSERT_EQ(ld.memoperands().size(), 1u);
    EXPECT_EQ(ld.memoperands().front()->getAddrSpace(), 3u);

    // The store directly follows the load, so it is reached from the new load; the old one has
    // been replaced.
    const auto store = f.tii().expandToClauseInstrs(*std::next(ld.getIterator()));
    EXPECT_EQ(store.first->getOpcode(), unsigned(Kestrin::ADD_STORE_i32));
    EXPECT_TRUE(store.first->mayStore());
    // All seven operands of the store are explicit: value, base and offset, each with a modifier,
    // and the modifier list.
    EXPECT_EQ(store.first->getNumOperands(), 7u);

    /* A native instruction is its own. */
    MachineInstr &eos = bb.back();
    const auto self = f.tii().expandToClauseInstrs(eos);
    EXPECT_EQ(self.first, &eos);
    EXPECT_EQ(self.second, 1u);
    expect_verified(mf);
}

TEST(backend_isa_expansions, expansion_inside_a_bundle_stays_in_it)
{
    mir_fixture f(expand_mir);
    MachineFunction &mf = f.mf("bundled");
    MachineBasicBlock &bb = mf.front();
    // instr_begin() is the BUNDLE header and the pseudo comes after it. The ordinary block
    // iterator would step over the bundle as a whole and not show the pseudo.
    MachineInstr &pseudo = *std::next(bb.instr_begin());
    ASSERT_EQ(pseudo.getOpcode(), unsigned(Kestrin::FMA_and_ADD_SEG_ADD_i64));
    ASSERT_TRUE(pseudo.isBundledWithPred());
    ASSERT_FALSE(pseudo.isBundledWithSucc());
    // Verified before the expansion as well, so a failure at the end must come from the expansion.
    expect_verified(mf);
    const auto r = f.tii().expandToClauseInstrs(pseudo);
    // The count covers the two new instructions and leaves out the header, although the returned
    // position is the header.
    EXPECT_EQ(r.second, 2u);
    /* The first instruction steps back to the bundle's head. */
    EXPECT_EQ(r.first->getOpcode(), unsigned(TargetOpcode::BUNDLE));
    // An instruction iterator is needed to look inside the bundle, beginning at the header.
    MachineBasicBlock::instr_iterator it(r.first);
    ++it;
    EXPECT_EQ(it->getOpcode(), unsigned(Kestrin::FMA_SEG_ADD_LO_i32));
    EXPECT_TRUE(it->isBundledWithPred());
    ++it;
    EXPECT_EQ(it->getOpcode(), unsigned(Kestrin::ADD_SEG_ADD_HI_i32));
    EXPECT_TRUE(it->isBundledWithPred());
    // The ADD part is now the last member. Were it still tied to its successor, the C_EOS behind
    // it would have been drawn into the bundle.
    EXPECT_FALSE(it->isBundledWithSucc());
    ++it;
    EXPECT_EQ(it->getOpcode(), unsigned(Kestrin::C_EOS));
    EXPECT_FALSE(it->isBundledWithPred());
    expect_verified(mf);
}

TEST(backend_isa_expansions, atomic_message_after_an_atomic_part)
{
    mir_fixture f(expand_mir);
    MachineBasicBlock &bb = f.mf("atomics").front();
    auto it = bb.begin();
    const MachineInstr &atom = *it++;
    const MachineInstr &cx = *it++;
    // Steps over the returning 64-bit atomic, which is not needed here, to reach the plain integer
    // add.
    it++;
    const MachineInstr &iadd = *it;
    ASSERT_EQ(cx.getOpcode(), unsigned(Kestrin::ADD_ATOM_CX));
    /* Alone, or after another instruction: its own type 16 (selector 1). */
    EXPECT_EQ(kestrinEncodeSimple(cx), 0x30);
    // The first argument is the FMA part in front of the message, or null if there is none. 0x30
    // is 0x20 + 16 and 0x28 is 0x20 + 8, so only the type part depends on the partner.
    EXPECT_EQ(kestrinEncodeTupleMessage(&iadd, &cx), 0x30);
    EXPECT_EQ(kestrinEncodeTupleMessage(nullptr, &cx), 0x30);
    /* After an atomic part of either width and form: type 8. */
    EXPECT_EQ(kestrinEncodeTupleMessage(&atom, &cx), 0x28);
    // The same question asked with the partner's opcode alone, for when no instruction is at hand.
    for (unsigned op : { Kestrin::FMA_ATOM_C1_i32, Kestrin::FMA_ATOM_C_RETURN_i64, Kestrin::FMA_ATOM_C1_RETURN_i64 })
        EXPECT_EQ(kestrinEncodeMessageAfter(cx, op), 0x28) << op;
    EXPECT_EQ(kestrinEncodeMessageAfter(cx, Kestrin::FMA_IADD_i32), 0x30);
    /* The operation is a field of the atomic part. */
    KestrinOpcodeFieldCursor c;
    kestrinOpcodeFieldsInit(c, Kestrin::FMA_ATOM_C_i32, 15);
    // Looking up one operation finds the field; its descriptor then encodes the other operations
    // too, as the next check does with another modifier.
    const KestrinFieldDesc *op = kestrinFieldDescAt(kestrinOpcodeFieldFind(c, 1 /* "aadd" */));
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->encode(26 /* "axor" */), 3);
}

TEST(backend_isa_expansions, call_and_return_pairs_keep_their_operands_on_the_add_part)
{
    mir_fixture f(expand_mir);
    MachineFunction &mf = f.mf("calls");
    struct Case {
        unsigned Block;
        unsigned Hw;
        bool Call;
    };
    const Case cases[] = { { 0, Kestrin::ADD_CALL_i64, true }, { 1, Kestrin::ADD_RETURN_i64, false } };
    for (const Case &c : cases) {
        MachineBasicBlock &bb = *mf.getBlockNumbered(c.Block);
        MachineInstr &pseudo = bb.front();
        // Counted before the expansion, because the pseudo is gone afterwards.
        const unsigned operands = pseudo.getNumOperands();
        const auto r = f.tii().expandToClauseInstrs(pseudo);
        ASSERT_EQ(r.second, 2u);
        EXPECT_EQ(r.first->getOpcode(), unsigned(Kestrin::FMA_NOP_i32));
        MachineInstr &add = *std::next(r.first->getIterator());
        EXPECT_EQ(add.getOpcode(), c.Hw);
        // The ADD part takes over each operand of the pseudo, while the FMA part is a NOP that
        // reads none of them.
        ASSERT_EQ(add.getNumOperands(), operands);
        EXPECT_EQ(add.getOperand(0).getReg(), MCRegister(Kestrin::R63));
        // The kill flag has to survive on the new instruction, or liveness would no longer show
        // where $r63 ends.
        EXPECT_TRUE(add.getOperand(1).isKill());
        // Call and return are opposites here but both end their block, so the ADD part must be a
        // terminator in either case.
        EXPECT_EQ(add.isCall(), c.Call);
        EXPECT_EQ(add.isReturn(), !c.Call);
        EXPECT_TRUE(add.isTerminator());
    }
    expect_verified(mf);
}

TEST(backend_isa_expansions, stack_accesses_become_base_plus_offset_accesses)
{
    mir_fixture f(expand_mir);
    MachineFunction &mf = f.mf("stack");
    MachineBasicBlock &bb = mf.front();
    struct Case {
        unsigned Hw;
        MCRegister Value;
        unsigned BaseOperand; /* the address's low word, then the offset two sources on */
        int64_t Offset;
    };
    // The value operand of the load has no modifier beside it, so the base is operand 1; the
    // stored value has one, so there it is operand 2. The offset sits four operands later: 5 for
    // the load and 6 for the store. The 64-bit store gets the i64 opcode although the pseudo is
    // typed v2i32.
    const Case cases[] = { { Kestrin::ADD_LOAD_BI_v4i32, Kestrin::Q2, 1, 48 },
                           { Kestrin::ADD_STORE_BI_i64, Kestrin::D4, 2, 8 } };
    MachineBasicBlock::instr_iterator next = bb.instr_begin();
    for (const Case &c : cases) {
        MachineInstr &pseudo = *next;
        const unsigned operands = pseudo.getNumOperands();
        const auto r = f.tii().expandToClauseInstrs(pseudo);
        ASSERT_EQ(r.second, 2u);
        EXPECT_EQ(r.first->getOpcode(), unsigned(Kestrin::FMA_NOP_i32));
        EXPECT_EQ(r.first->getOperand(0).getImm(), 0);
        MachineInstr &access = *std::next(r.first->getIterator());
        EXPECT_EQ(access.getOpcode(), c.Hw);
        /* Every slot of the access is the pseudo's; the fifth source goes. */
        EXPECT_EQ(access.getNumOperands(), operands - 2);
        EXPECT_EQ(access.getOperand(0).getReg(), c.Value);
        EXPECT_EQ(access.getOperand(c.BaseOperand).getReg(), MCRegister(Kestrin::R0));
        EXPECT_EQ(access.getOperand(c.BaseOperand + 4).getImm(), c.Offset);
        // 0xAA10 is the 43536 of the fixture, so the modifier list reaches the access unchanged,
        // though it now sits two operands nearer the front.
        EXPECT_EQ(uint64_t(kestrinSlotOperand(access, 15)->getImm()), 0xAA10u);
        ASSERT_EQ(access.memoperands().size(), 1u);
        EXPECT_EQ(access.memoperands().front()->getAddrSpace(), 103u);
        EXPECT_NE(kestrinGetMessageDescriptor(c.Hw), nullptr);
        EXPECT_FALSE(kestrinOpcodesCanPair(Kestrin::FMA_IADD_i32, c.Hw));
        // Continues from the new access, since the pseudo that the iterator pointed to has been
        // replaced.
        next = std::next(access.getIterator());
    }
    expect_verified(mf);
}

TEST(backend_isa_expansions, a_64_bit_shift_add_gives_each_word_from_every_source)
{
    mir_fixture f(expand_mir);
    MachineFunction &mf = f.mf("add64");
    MachineBasicBlock &bb = mf.front();
    const auto r = f.tii().expandToClauseInstrs(bb.front());
    ASSERT_EQ(r.second, 2u);
    MachineInstr &lo = *r.first;
    MachineInstr &hi = *std::next(lo.getIterator());
    EXPECT_EQ(lo.getOpcode(), unsigned(Kestrin::FMA_SHADDX_LO_i32));
    EXPECT_EQ(hi.getOpcode(), unsigned(Kestrin::ADD_SHADDX_HI_i32));
    // $d3 covers R6 and R7, low word first.
    EXPECT_EQ(lo.getOperand(0).getReg(), MCRegister(Kestrin::R6));
    EXPECT_EQ(hi.getOperand(0).getReg(), MCRegister(Kestrin::R7));
    const MCRegister sources[] = { Kestrin::R2, Kestrin::R3, Kestrin::R4, Kestrin::R5 };
    // The high word of a 64-bit shift and add depends on bits shifted up and carried out of the
    // low words, so both halves need all four source registers.
    for (MachineInstr *mi : { &lo, &hi }) {
        // Sources and their modifiers alternate after the result, which puts the sources at
        // operands 1, 3, 5 and 7 and the constant 2 at operand 9.
        for (unsigned k = 0; k < 4; ++k)
            EXPECT_EQ(mi->getOperand(1 + 2 * k).getReg(), sources[k]);
        EXPECT_EQ(mi->getOperand(9).getImm(), 2);
        // The halves are meant for the two units of one tuple, so the pairing rules have to accept
        // them together.
        EXPECT_TRUE(kestrinOpcodesCanPair(lo.getOpcode(), hi.getOpcode()));
    }
    // The return behind the pseudo must still close the block after the expansion.
    EXPECT_TRUE(bb.back().isReturn());
    expect_verified(mf);
}
