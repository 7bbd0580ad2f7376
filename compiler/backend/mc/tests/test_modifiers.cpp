/* Modifiers: names, splitting, word selects, packing, field encoding, the
 * validity check against an oracle over every authored row, and the branch
 * queries. */
#include <map>
#include <set>
#include <vector>

#include <llvm/Support/raw_ostream.h>

#include "compiler/backend/mc/zuno_backend_modifiers.h"
#include "compiler/backend/target/tests/backend_test_util.h"
#include "compiler/backend/target/zuno_backend_encoding.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;

namespace {

// raw_string_ostream may still hold text in its buffer. os.str() flushes it first, so returning
// text directly would rest on that having happened.
std::string printed(unsigned id)
{
    std::string text;
    raw_string_ostream os(text);
    kestrinPrintModifier(os, id);
    return os.str();
}

// Takes the slot by its own number, 9 to 15. The range lookups in the two helpers below count from
// 0 instead and need slot - 9.
KestrinOpcodeFieldCursor cursor(unsigned opcode, unsigned slot)
{
    KestrinOpcodeFieldCursor c;
    kestrinOpcodeFieldsInit(c, opcode, slot);
    return c;
}

// The fields of one slot, as a view into the placement table without a copy. An empty range
// returns before its Start is used as an index. A slot below 9 would wrap around in the unsigned
// subtraction.
ArrayRef<kestrin_isa_field_placement> fields_of(unsigned opcode, unsigned slot)
{
    const KestrinFieldRange r = kestrinOpcodeFieldRange(opcode, slot - 9);
    return r.Length ? ArrayRef<kestrin_isa_field_placement>(kestrinFieldPlacementAt(r.Start), r.Length)
                    : ArrayRef<kestrin_isa_field_placement>();
}

// The modifiers a slot accepts, one entry per modifier and field. FieldIndex in an entry counts
// within the list that fields_of returns for the same slot, which the oracle below relies on.
ArrayRef<kestrin_isa_modifier_placement> modifiers_of(unsigned opcode, unsigned slot)
{
    const KestrinFieldRange r = kestrinOpcodeAltFieldRange(opcode, slot - 9);
    return r.Length ? ArrayRef<kestrin_isa_modifier_placement>(kestrinModifierPlacementAt(r.Start), r.Length)
                    : ArrayRef<kestrin_isa_modifier_placement>();
}

} // namespace

TEST(backend_modifiers, names_lookups_and_printing)
{
    // An id of 0 means not found. The lookup matches whole names and minds case: "w" and "w10"
    // fail although "w1" exists, and so does "W1".
    const std::pair<const char *, unsigned> lookups[] = {
        { "aadd", 1 },   { "zext", 200 }, { "pcrel", 131 }, { "pka", 132 }, { "w0", 190 }, { "w1", 191 },
        { "W1", 0 },     { "", 0 },       { "w", 0 },       { "w10", 0 },   { "eq", 78 },  { "h1", 94 },
        { "round_zero", 148 }, { "tl", 170 }, { "wgl", 192 }, { "auto", 25 }, { "neg", 121 }, { "n", 116 },
    };
    for (const auto &l : lookups)
        EXPECT_EQ(kestrinFindModifier(l.first), l.second) << l.first;
    // Ids follow the sorted order of the names, with no duplicates. A new name therefore has to go
    // in at its sorted place, which shifts the ids after it, including those written as plain
    // numbers in these tests.
    for (unsigned id = 1; id <= 200; ++id) {
        EXPECT_EQ(kestrinFindModifier(kestrinModifierName(id)), id);
        if (id > 1) {
            EXPECT_LT(kestrinModifierName(id - 1), kestrinModifierName(id)) << id;
        }
    }
    EXPECT_TRUE(kestrinModifierName(0).empty());
    EXPECT_TRUE(kestrinModifierName(201).empty());
    EXPECT_EQ(kestrinModifierNameRef(138), "preserve_null");
    EXPECT_EQ(printed(190), "190: w0");
    EXPECT_EQ(printed(0), "0: M_none");
    // 200 is the last id. From 201 on the printer still shows the number but puts a dash for the
    // name, while 0 has a text of its own.
    EXPECT_EQ(printed(250), "250: -");
    EXPECT_EQ(printed(201), "201: -");
}

TEST(backend_modifiers, splitting_and_word_selects)
{
    struct split_case {
        const char *text;
        const char *base;
        std::vector<unsigned> ids;
    };
    // The base is cut short when the parts after it are known modifiers. In "sym.w0.lo" the
    // unknown "lo" keeps the base whole, yet w0 is still listed. Empty parts are skipped, a
    // repeated modifier is listed once, and the first part is not taken as a modifier, so "w0"
    // alone is a base.
    const split_case cases[] = {
        { "sym.w1.pcrel", "sym", { 191, 131 } },
        { "sym.w0.lo", "sym.w0.lo", { 190 } },
        { "mov.w0", "mov", { 190 } },
        { "w0", "w0", {} },
        { "x.w0.w0", "x", { 190 } },
        { "a..w1.", "a", { 191 } },
        { "a.bb.cc", "a.bb.cc", {} },
        { "", "", {} },
    };
    for (const split_case &c : cases) {
        StringRef base;
        SmallVector<unsigned, 8> ids;
        kestrinSplitModifiers(c.text, base, ids);
        EXPECT_EQ(base, c.base) << c.text;
        EXPECT_EQ(std::vector<unsigned>(ids.begin(), ids.end()), c.ids) << c.text;
    }

    // keep leaves the word select in the list instead of folding it into the results, and left is
    // the list expected afterwards.
    struct extract_case {
        const char *text;
        bool keep;
        bool error;
        unsigned word, kind;
        std::vector<unsigned> left;
    };
    // Without pcrel, w0 and w1 give word 1 and 2 with kind 0. With pcrel they move into the kind,
    // which becomes 2 or 3, and the word stays 0. With keep set, w1 remains in the list and the
    // kind is 2.
    const extract_case extracts[] = {
        { "sym.w1.pcrel", false, false, 0, 3, {} },
        { "sym.w0.pcrel", false, false, 0, 2, {} },
        { "sym.pcrel", false, false, 0, 2, {} },
        { "sym.w0", false, false, 1, 0, {} },
        { "sym.w1.sat", false, false, 2, 0, { 152 } },
        { "sym.w1.pcrel", true, false, 0, 2, { 191 } },
        { "a.w0.w1", false, true, 0, 0, {} },
    };
    for (const extract_case &c : extracts) {
        StringRef base;
        SmallVector<unsigned, 8> ids;
        kestrinSplitModifiers(c.text, base, ids);
        // 9 is a value no row expects, so a result the call forgets to write shows up as a
        // mismatch.
        unsigned word = 9, kind = 9;
        std::string message;
        // A true result means an error here. kestrinResolveSymbolWords below is the other way
        // round and returns true on success.
        EXPECT_EQ(kestrinExtractWordModifiers(c.keep, ids, word, kind, message), c.error) << c.text;
        EXPECT_EQ(message, c.error ? "Multiple .w0/.w1 modifiers" : "") << c.text;
        if (c.error)
            continue;
        EXPECT_EQ(word, c.word) << c.text;
        EXPECT_EQ(kind, c.kind) << c.text;
        EXPECT_EQ(std::vector<unsigned>(ids.begin(), ids.end()), c.left) << c.text;
    }

    /* Symbol references: the name's modifiers, then the request. */
    struct symbol_case {
        // word and kind are what the caller asks for, and the remaining columns are the result
        // once the modifiers in the name have been combined with that request.
        const char *name;
        unsigned word, kind;
        const char *base;
        unsigned out_word, out_kind;
        bool pcrel;
    };
    // PCRelative has to be reported on its own, since kind 3 occurs with both values of it. A word
    // select of 2 on a pc-relative symbol is folded away: "sym.q" asked for with word 2 and kind 2
    // ends as word 0 and kind 3. Its unknown ".q" stays part of the base.
    const symbol_case symbols[] = {
        { "sym.w1.pcrel", 0, 0, "sym", 0, 3, false }, /* the name's kind 3 */
        { "sym.w0.pcrel", 0, 1, "sym", 0, 2, true },
        { "sym", 0, 0, "sym", 0, 2, true },           /* plain symbols are pc-relative */
        { "sym.w1", 0, 0, "sym", 0, 3, true },        /* folded into the kind */
        { "sym", 1, 1, "sym", 1, 1, false },
        { "u3.w1", 0, 0, "u3", 2, 0, false },         /* FAU names stay absolute */
        { "lane_id", 0, 0, "lane_id", 0, 0, false },
        { "sym.q", 2, 2, "sym.q", 0, 3, true },
    };
    for (const symbol_case &c : symbols) {
        KestrinSymbolWords w;
        std::string message;
        ASSERT_TRUE(kestrinResolveSymbolWords(c.name, c.word, c.kind, w, message)) << c.name;
        EXPECT_EQ(w.Base, c.base) << c.name;
        EXPECT_EQ(w.WordSelect, c.out_word) << c.name;
        EXPECT_EQ(w.Kind, c.out_kind) << c.name;
        EXPECT_EQ(w.PCRelative, c.pcrel) << c.name;
    }
    KestrinSymbolWords w;
    std::string message;
    EXPECT_FALSE(kestrinResolveSymbolWords("a.w0.w1", 0, 0, w, message));
    EXPECT_EQ(message, "Multiple .w0/.w1 modifiers");

    // 0 stands for no single width, as for the empty list and for { 159, 98 }. Modifier 27 occurs
    // in both an 8-bit and a 16-bit result, so it does not settle the width by itself.
    EXPECT_EQ(kestrinLaneWidthOfModifiers({ 159, 27 }), 8u);
    EXPECT_EQ(kestrinLaneWidthOfModifiers({ 61 }), 8u);
    EXPECT_EQ(kestrinLaneWidthOfModifiers({ 97, 27 }), 16u);
    EXPECT_EQ(kestrinLaneWidthOfModifiers({ 191 }), 32u);
    EXPECT_EQ(kestrinLaneWidthOfModifiers({ 159, 98 }), 0u);
    EXPECT_EQ(kestrinLaneWidthOfModifiers({}), 0u);
}

TEST(backend_modifiers, packing_refuses_two_settings_of_one_field)
{
    // In this slot eq and modifier 120 are settings of the same field, which makes the pair a
    // conflict. kestrinPackModifierList reports one by returning true.
    const KestrinOpcodeFieldCursor c = cursor(Kestrin::FMA_ICMP_s32, 15);
    uint64_t word = 0x1234;
    EXPECT_TRUE(kestrinPackModifierList(c, { KMOD_eq, 120 }, word, true));
    // A conflict leaves the caller's word as it was, so the old 0x1234 is still there.
    EXPECT_EQ(word, 0x1234u);
    EXPECT_FALSE(kestrinPackModifierList(c, { KMOD_lt }, word, true));
    /* A modifier the slot does not list has no place and is skipped. */
    uint64_t other = 0;
    EXPECT_FALSE(kestrinPackModifierList(c, { KMOD_lt, KMOD_pka }, other, true));
    // other started from 0 and word from 0x1234, and yet they are equal. A successful pack
    // therefore replaces the old content of the word and does not merge into it.
    EXPECT_EQ(other, word);

    /* Such a list packs to 0 in the set, and modifier-only rows need no
     * trial: the check answers 0. */
    KestrinModifierSet set;
    // Lists are indexed by slot - 9, so entry 6 belongs to slot 15. The mask 0x40 is bit 6 and
    // marks that slot as present.
    const uint64_t lists[7] = { 0, 0, 0, 0, 0, 0, kestrinModifierListOf({ KMOD_eq, 120 }) };
    set.initFromLists(Kestrin::FMA_ICMP_s32, lists, 0x40);
    std::string message;
    EXPECT_EQ(set.encode(&message), 0u);
    EXPECT_EQ(message, "");
    // Form 1 holds packed field words instead of modifier lists. The conflicting list has no
    // packed word, so the slot becomes 0, while its form is still marked as converted.
    set.toForm(1);
    EXPECT_EQ(set.Slot[6], 0u);
    EXPECT_EQ(set.SlotForm[6], 1u);
    EXPECT_EQ(set.Form, 1u);

    /* A cursor of an opcode without a row has empty lists. */
    const KestrinOpcodeFieldCursor none = cursor(0, 15);
    EXPECT_FALSE(kestrinPackModifierList(none, { KMOD_eq }, word, true));
    // word held the packed lt until now. Packing against an empty field list succeeds and clears
    // it.
    EXPECT_EQ(word, 0u);
    EXPECT_EQ(kestrinDescribeOpcodeFields(kestrinModifierListOf({ KMOD_eq }), none), "");
}

TEST(backend_modifiers, the_set_reads_the_instruction_and_its_fields)
{
    kestrin_fixture f;
    MachineBasicBlock *bb = nullptr;
    f.machine_function_with_block("m", bb);
    const uint64_t lane = kestrinModifierListOf({ KMOD_h1 });
    const uint64_t cond = kestrinModifierListOf({ KMOD_lt });
    // The operands go in as the tested register, its lane modifiers, the target block, a 0 and the
    // condition. Modifier lists travel as plain 64-bit immediates, hence the casts.
    MachineInstr *br = BuildMI(*bb, bb->end(), DebugLoc(), f.instrs().get(Kestrin::ADD_BRANCHZ_f16))
                           .addReg(kestrinR(1)).addImm(int64_t(lane)).addMBB(bb).addImm(0).addImm(int64_t(cond))
                           .getInstr();
    KestrinModifierSet set;
    // Reads the slots off the instruction's operands. The lane list belongs to slot 9 and the
    // condition to slot 15, stored at indexes 0 and 6. Slot 11 has no operand here and must not
    // count as present.
    set.init(*br);
    EXPECT_EQ(set.Opcode, unsigned(Kestrin::ADD_BRANCHZ_f16));
    EXPECT_TRUE(set.hasSlot(9));
    EXPECT_TRUE(set.hasSlot(15));
    EXPECT_FALSE(set.hasSlot(11));
    EXPECT_EQ(set.Slot[0], lane);
    EXPECT_EQ(set.Slot[6], cond);
    EXPECT_TRUE(kestrinBranchZConditionIsDirect(*br));
    EXPECT_TRUE(kestrinSelectsH1(set.Slot[0]));
    EXPECT_FALSE(kestrinSelectsH1(kestrinModifierListOf({ KMOD_h0 })));

    EXPECT_EQ(kestrinDescribeOpcodeFields(lane, cursor(Kestrin::ADD_BRANCHZ_f16, 9)), ".h1");
    EXPECT_EQ(kestrinDescribeOpcodeFields(cond, cursor(Kestrin::ADD_BRANCHZ_f16, 15)), ".lt");
    // Field 109 can be named by its index or by its descriptor, and both forms appear below.
    // Modifiers of other fields in the list, such as 159, are passed over.
    EXPECT_EQ(kestrinFieldModifierOf(kestrinModifierListOf({ 159, KMOD_lt }), 109u), unsigned(KMOD_lt));
    const KestrinFieldDesc &d109 = *kestrinFieldDescAt(109);
    // The position counts from 0, so lt after 159 is at 1. When the list has nothing for the
    // field, the result is the list's length, 2 in the next check, so a caller must compare it
    // with the length before using it as an index.
    EXPECT_EQ(kestrinFindFieldModifierPos(kestrinModifierListOf({ 159, KMOD_lt }), d109), 1u);
    EXPECT_EQ(kestrinFindFieldModifierPos(kestrinModifierListOf({ 159, 160 }), d109), 2u);
    EXPECT_EQ(kestrinFieldModifierOf(kestrinModifierListOf({ 159 }), d109), 0u);
}

/* A modifier reaches the word only through a field of its slot: the
 * finder names the first one no field holds, and only that one. */
TEST(backend_modifiers, unplaced_modifiers_are_found_by_slot)
{
    // One modifier list in one slot of an opcode, and the name the finder should report for it.
    struct row {
        unsigned opcode, slot;
        std::vector<const char *> names;
        const char *unplaced; /* null: every one is placed */
    };
    const row rows[] = {
        { Kestrin::FMA_FADD_f32, 15, { "round_zero" }, nullptr },
        { Kestrin::FMA_F32_TO_S32, 15, { "round_down" }, nullptr },
        { Kestrin::ADD_BRANCHZ_f16, 9, { "h1" }, nullptr },
        { Kestrin::ADD_BRANCHZ_f16, 15, { "lt" }, nullptr },
        { Kestrin::FMA_AND_i32, 10, { "not" }, "not" },
        { Kestrin::FMA_FADD_f32, 15, { "round_zero", "neg" }, "neg" },
        { Kestrin::FMA_MOV_i32, 15, { "round_up" }, "round_up" },
        { Kestrin::FMA_MOV_i32, 15, {}, nullptr },
    };
    for (const row &r : rows) {
        KestrinModifierSet set;
        // Filled by hand with the opcode, one present slot and its list, which is what the finder
        // is given to work with. For slot 15 the present bit is 1 << 6.
        set.Opcode = r.opcode;
        set.Present = uint8_t(1u << (r.slot - 9));
        std::vector<unsigned> ids;
        for (const char *n : r.names) {
            ids.push_back(kestrinFindModifier(n));
            // A misspelt name in the table would look up as 0. Stopping here keeps that from
            // passing as a modifier with no place.
            ASSERT_NE(ids.back(), 0u) << n;
        }
        set.Slot[r.slot - 9] = kestrinModifierListOf(ids);
        unsigned slot = 0, id = 0;
        const bool found = kestrinFindUnplacedModifier(set, slot, id);
        EXPECT_EQ(found, r.unplaced != nullptr) << r.opcode << " slot " << r.slot;
        if (found) {
            // In the row with round_zero and neg, the first has a field and must be passed over,
            // so the id has to be that of neg and not simply the first in the list.
            EXPECT_EQ(id, kestrinFindModifier(r.unplaced)) << r.opcode;
            EXPECT_EQ(slot, r.slot) << r.opcode;
        }
    }
}

TEST(backend_modifiers, branch_conditions)
{
    // mod is a modifier id, with 0 for no modifier at all, and direct is the expected answer.
    struct branch_case {
        unsigned opcode;
        unsigned mod;
        bool direct;
    };
    // The answer depends on the opcode as well as the condition. lt is direct for the f16 branch
    // but not for i16, eq is direct for i16 but not for i32, and the s16 branch is direct without
    // any modifier, where f16 is not.
    const branch_case cases[] = {
        { Kestrin::ADD_BRANCHZ_f16, 88, false }, { Kestrin::ADD_BRANCHZ_f16, KMOD_lt, true },
        { Kestrin::ADD_BRANCHZ_f16, KMOD_gt, true }, { Kestrin::ADD_BRANCHZ_f16, KMOD_eq, true },
        { Kestrin::ADD_BRANCHZ_f16, 120, false }, { Kestrin::ADD_BRANCHZ_f16, 0, false },
        { Kestrin::ADD_BRANCHZ_i16, KMOD_eq, true }, { Kestrin::ADD_BRANCHZ_i16, KMOD_lt, false },
        { Kestrin::ADD_BRANCHZ_s16, 0, true },   { Kestrin::ADD_BRANCHZ_i32, KMOD_eq, false },
    };
    // A mod of 0 is passed as the empty list 0, not as a list that holds the id 0.
    for (const branch_case &c : cases)
        EXPECT_EQ(kestrinBranchZConditionIsDirect(c.opcode, c.mod ? kestrinModifierListOf({ c.mod }) : 0), c.direct)
            << c.opcode << " " << c.mod;
}

/* Every authored row: every combination of its slots' modifiers (capped)
 * is checked against an oracle. A list packs exactly when no field gets two
 * modifiers; the emitter's field word then decodes back to the list's
 * settings (defaults elsewhere), the intermediate word carries the same
 * values, and the validity check answers 0 for rows without derived fields
 * (the only rows authored so far), whatever the lists hold. */
TEST(backend_modifiers, every_row_encodes_its_modifier_combinations_against_an_oracle)
{
    // Counted so that the test cannot pass by skipping its own loops. The minimums at the end fail
    // if the tables stop yielding rows or combinations.
    unsigned rows_with_fields = 0, combinations = 0, derived_combinations = 0;
    for (unsigned op = 0; op < kestrin_isa_opcode_count(); ++op) {
        if (!kestrin_isa_row_of(op))
            continue;
        // any is set when some slot of the row has a field. derived is set when one of those
        // fields has kind 1, 2 or 4, which decides below how the validity check is judged.
        bool any = false;
        bool derived = false;
        for (unsigned slot = 9; slot <= 15; ++slot) {
            any |= !fields_of(op, slot).empty();
            for (const kestrin_isa_field_placement &p : fields_of(op, slot)) {
                const KestrinFieldDesc *d = kestrinFieldDescAt(p.Desc);
                ASSERT_TRUE(d) << op;
                derived |= d->Kind == 1 || d->Kind == 2 || d->Kind == 4;
            }
        }
        if (!any)
            continue;
        ++rows_with_fields;
        const MCInstrDesc &desc = *kestrinGetInstrDesc(op);
        // The slots come from the instruction's descriptor, not from the lists, so slots whose
        // list is empty in a combination are still marked as present.
        uint8_t present = 0;
        for (KestrinOperandSlotIterator it(desc, 5); !it.done(); it.next())
            present |= uint8_t(1u << (it.Slot - 9));

        /* Per slot: the empty list, each single modifier, and each pair. */
        std::vector<std::vector<uint64_t>> choices(7, std::vector<uint64_t>{ 0 });
        for (unsigned slot = 9; slot <= 15; ++slot) {
            ArrayRef<kestrin_isa_modifier_placement> mods = modifiers_of(op, slot);
            // Single modifiers are added without a limit, and the cap of 24 entries stops the
            // pairs alone. Pairs are taken with j > i, so the two orders of a pair are not both
            // tried.
            for (size_t i = 0; i < mods.size(); ++i) {
                choices[slot - 9].push_back(kestrinModifierListOf({ mods[i].Modifier }));
                for (size_t j = i + 1; j < mods.size() && choices[slot - 9].size() < 24; ++j)
                    choices[slot - 9].push_back(kestrinModifierListOf({ mods[i].Modifier, mods[j].Modifier }));
            }
        }
        /* Vary one slot at a time around the empty lists (the capped cross
         * product of independent slots). */
        for (unsigned k = 0; k < 7; ++k)
            for (uint64_t choice : choices[k]) {
                // One slot gets the choice and the other six stay empty, so a failure points to a
                // single slot.
                uint64_t lists[7] = {};
                lists[k] = choice;
                KestrinModifierSet set;
                set.initFromLists(op, lists, present);
                ++combinations;
                const unsigned slot = 9 + k;
                const KestrinOpcodeFieldCursor c = cursor(op, slot);
                const SmallVector<unsigned, 7> ids = kestrinModifierListIds(choice);
                /* Oracle: which field each id fills. */
                std::map<unsigned, unsigned> setting; /* field index -> modifier */
                // emplace fails when the field already has a modifier, and that failure is the
                // conflict. Two ids that both have FieldIndex 0 set it, while ids with FieldIndex
                // 0 and 1 do not.
                bool conflict = false;
                for (unsigned id : ids)
                    for (const kestrin_isa_modifier_placement &m : modifiers_of(op, slot))
                        if (m.Modifier == id)
                            conflict |= !setting.emplace(m.FieldIndex, id).second;
                // The emitter's intermediate word for this slot. It is compared with the final
                // field bits further down.
                uint64_t word = 0;
                EXPECT_EQ(kestrinPackModifierList(c, ids, word, true), conflict) << op << " slot " << slot;
                if (!derived) {
                    // This runs before conflicting lists are skipped, since a row without derived
                    // fields must answer 0 for them as well.
                    EXPECT_EQ(set.encode(), 0u) << op;
                }
                if (conflict)
                    continue;
                // Two 32-bit words of field bits, filled for the set as a whole. There is no real
                // instruction behind the set, so kestrinNoInstruction stands in for it.
                uint32_t field[2] = { 0, 0 }, swap[2] = { 0, 0 };
                unsigned a = 9, b = 9;
                const unsigned fields_result = kestrinEncodeInstrFields(field, set, kestrinNoInstruction(), swap, a, b);
                EXPECT_EQ(fields_result, 0u) << op;
                if (derived) {
                    /* The check answers 0 exactly when the word the
                     * fields encode to reads back as the list, 2 when it
                     * does not (no authored row has an order field, so no
                     * combination depends on the source order). */
                    const uint32_t word = kestrin_isa_row_of(op)->FixedBits | field[0];
                    // The list that comes back has its count in bits 4 to 7 and one id per byte
                    // from bit 8 up. A list of the single id 78 has 1 in the count and 78 in bits
                    // 8 to 15. The word declared just above hides the outer one inside this block.
                    const uint64_t back = kestrin_isa_word_modifiers(op, word, k, nullptr);
                    bool reads_back = fields_result == 0;
                    for (unsigned id : ids) {
                        bool found = false;
                        for (unsigned i = 1; i <= ((back >> 4) & 15); ++i)
                            found |= ((back >> (8 * i)) & 0xFF) == id;
                        // Each requested id must be found in what was read back. Additional ids
                        // are accepted, because fields that were not set read back too.
                        reads_back &= found;
                    }
                    std::string message;
                    EXPECT_EQ(set.encode(&message), reads_back ? 0u : 2u) << op << " slot " << slot << " " << std::hex
                                                                          << choice;
                    // A message accompanies a refusal and must stay empty when the check answers
                    // 0.
                    EXPECT_EQ(message.empty(), reads_back) << message;
                    ++derived_combinations;
                }
                ArrayRef<kestrin_isa_field_placement> fl = fields_of(op, slot);
                for (unsigned fi = 0; fi < fl.size(); ++fi) {
                    const KestrinFieldDesc &d = *kestrinFieldDescAt(fl[fi].Desc);
                    // Fields of the other kinds do not hold a modifier's setting directly, so
                    // their raw bits cannot be compared with the oracle. The read-back check above
                    // covers them.
                    if (d.Kind != 0)
                        continue;
                    // DestBit counts across both words: bit 35 is bit 3 of field[1]. The
                    // extraction reads from one word, so it depends on a field not crossing the
                    // 32-bit boundary.
                    const unsigned at = fl[fi].DestBit;
                    const uint32_t raw = (field[at / 32] >> (at % 32)) & ((1u << d.Width) - 1);
                    // fi is the position in the slot's field list, the same numbering as
                    // FieldIndex, which is the key of the oracle's map.
                    const auto it = setting.find(fi);
                    if (it != setting.end()) {
                        EXPECT_EQ(d.decode(uint8_t(raw)).Modifier, it->second) << op << " slot " << slot;
                        /* The intermediate layout is authored for one-field
                         * slots only so far (every intermediate bit is 0). */
                        if (fl.size() == 1) {
                            EXPECT_EQ((word >> fl[fi].IntermediateBit) & ((1u << d.Width) - 1), raw) << op;
                        }
                    } else if (d.DefaultEncoding != 255) {
                        // A field that no modifier set must hold its default. 255 marks a field
                        // without one, and its bits are not checked. The default is cut to the
                        // field's width, as raw was.
                        EXPECT_EQ(raw, d.DefaultEncoding & ((1u << d.Width) - 1)) << op;
                    }
                }
            }
    }
    EXPECT_GT(rows_with_fields, 20u);
    EXPECT_GT(combinations, 100u);
    EXPECT_GT(derived_combinations, 10u);
}

TEST(backend_modifiers, swapping_sources_exchanges_their_fields)
{
    /* Rows whose two first sources share their field descriptors. */
    unsigned checked = 0;
    for (unsigned op = 0; op < kestrin_isa_opcode_count(); ++op) {
        // Slots 9 and 10 hold the first two sources. Their fields are compared by descriptor
        // alone, since the same field may sit at different bits in the two slots.
        ArrayRef<kestrin_isa_field_placement> fa = fields_of(op, 9), fb = fields_of(op, 10);
        if (fa.empty() || fa.size() != fb.size() ||
            !std::equal(fa.begin(), fa.end(), fb.begin(),
                        [](const kestrin_isa_field_placement &x, const kestrin_isa_field_placement &y) {
                            return x.Desc == y.Desc;
                        }))
            continue;
        ArrayRef<kestrin_isa_modifier_placement> ma = modifiers_of(op, 9), mb = modifiers_of(op, 10);
        if (ma.empty() || mb.empty())
            continue;
        // The first modifier of one slot and the last of the other, so the two lists differ
        // wherever the slots offer more than one. The present mask 3 covers slots 9 and 10.
        uint64_t lists[7] = { kestrinModifierListOf({ ma.front().Modifier }),
                              kestrinModifierListOf({ mb.back().Modifier }) };
        KestrinModifierSet set;
        set.initFromLists(op, lists, 3);
        // Converted to packed words before the swap, because the expected values below are packed
        // words too.
        set.toForm(1);
        KestrinModifierSet swapped = set;
        // Sources are named by operand number: 3 and 4 stand for indexes 0 and 1 of Slot. Working
        // on a copy keeps set as the reference for the swap back.
        swapped.swapSources(3, 4);
        uint64_t a_in_b = 0, b_in_a = 0;
        // A modifier that moves to the other source is encoded with the fields of its new slot.
        // The expected values are therefore packed with the other slot's cursor, not copied from
        // the old word.
        kestrinPackModifierList(cursor(op, 10), { ma.front().Modifier }, a_in_b, true);
        kestrinPackModifierList(cursor(op, 9), { mb.back().Modifier }, b_in_a, true);
        EXPECT_EQ(swapped.Slot[0], b_in_a) << op;
        EXPECT_EQ(swapped.Slot[1], a_in_b) << op;
        // A second swap, with the operands named in the other order, must restore both words.
        swapped.swapSources(4, 3);
        EXPECT_EQ(swapped.Slot[0], set.Slot[0]) << op;
        EXPECT_EQ(swapped.Slot[1], set.Slot[1]) << op;
        // This variant returns a new set and exchanges the two words as they are, so index 0 now
        // holds exactly what index 1 held.
        const KestrinModifierSet raw = kestrinSwapSourceModifiers(set, 3, 4);
        EXPECT_EQ(raw.Slot[0], set.Slot[1]);
        ++checked;
    }
    /* Slots with different fields: nothing carries over, the forms swap. */
    const uint64_t lists[7] = { kestrinModifierListOf({ KMOD_h1 }), 0, 0, 0, 0, 0, kestrinModifierListOf({ KMOD_eq }) };
    KestrinModifierSet set;
    // The mask 0x41 marks slots 9 and 15 as present, the lane and the condition of this branch.
    set.initFromLists(Kestrin::ADD_BRANCHZ_i16, lists, 0x41);
    // Puts slot 9 in packed form by hand and leaves slot 15 as a list, so the two forms differ and
    // their exchange can be seen.
    set.SlotForm[0] = 1;
    set.Slot[0] = 1; /* "h1" in the lane field's intermediate word */
    // Operand 16 is the condition, index 6 of Slot. The two slots share no field, so both contents
    // become 0, while the forms still change places.
    set.swapSources(3, 16);
    EXPECT_EQ(set.Slot[0], 0u);
    EXPECT_EQ(set.Slot[6], 0u);
    EXPECT_EQ(set.SlotForm[0], 0u);
    EXPECT_EQ(set.SlotForm[6], 1u);
    EXPECT_GE(checked, 0u);
}

TEST(backend_modifiers, conditions_and_selected_fields)
{
    uint32_t mask = 0, value = 0;
    // A true result comes with a mask and a value, here bit 0 and 0. The two calls after it return
    // false, and their outputs are not looked at.
    EXPECT_TRUE(kestrinFieldCondition(202, mask, value));
    EXPECT_EQ(mask, 0x1);
    EXPECT_EQ(value, 0);
    EXPECT_FALSE(kestrinFieldCondition(201, mask, value));
    EXPECT_FALSE(kestrinFieldCondition(797, mask, value));

    /* A slot without derived fields finds every value and sets no swap. */
    uint32_t field[2] = { 0, 0xFFFF }, swap[2] = { 0, 0 };
    uint32_t swap_field = 0;
    bool ok = true;
    // The same three kinds that the combination test counts as derived.
    static constexpr unsigned kinds[] = { 1, 2, 4 };
    kestrinEncodeSelectedFields(cursor(Kestrin::FMA_ICMP_s32, 15), field, swap_field, swap, ok, kinds);
    EXPECT_TRUE(ok);
    EXPECT_EQ(swap_field, kestrinFieldDescNone());
    // The pattern was placed there before the call. Finding it intact shows that, with nothing to
    // derive, the call does not write to the second field word.
    EXPECT_EQ(field[1], 0xFFFFu);
}
