/* The instruction-set tables: self-checks over every authored row, the
 * facts the encoder and the simulator rely on, the encoding queries and
 * the operand-slot walk. */
#include <algorithm>
#include <vector>

#include <llvm/CodeGen/MachineInstrBuilder.h>

#include "compiler/backend/target/tests/backend_test_util.h"
#include "compiler/backend/target/zuno_backend_encoding.h"
#include "compiler/backend/target/zuno_backend_isa.h"

using namespace llvm;

namespace {

// Checks the instruction-set tables in three ways: for consistency among their own lists, for
// agreement with the LLVM instruction descriptors, and against hand-written expectations for
// chosen opcodes. The helpers in the first namespace model a 64-bit field word: its low half goes
// straight into the instruction word, while its high half gets there only through derived fields,
// whose conditions test the high bits. The sweeps go over all rows or opcodes, first for bounds
// and overlap, then for reachability, then by building words and reading them back. Later tests
// query single opcodes, message descriptors and the operand-slot walk, using a backend fixture
// where a subtarget or machine instructions are needed. Each test keeps its working state in
// locals and shares just the constant tables.
const kestrin_isa_tables &tables()
{
    return *kestrin_isa_get_tables();
}

// Mask of the bits an instruction word of the unit can hold: 23 bits for FMA and 20 for anything
// else. A caller that must reject other units has to check the unit first, because they silently
// get the ADD width.
uint32_t unit_word(uint8_t unit)
{
    return unit == P_FMA ? 0x7fffffu : 0xfffffu;
}

// Yields null for an index without a descriptor, so callers test the result before reading Kind or
// Width.
const kestrin_isa_field_desc_row *desc_at(uint16_t index)
{
    return kestrin_isa_field_desc_at(index);
}

// Kinds 1, 2 and 4 mark fields whose bits are computed from the high half. The other kinds hold a
// value that a modifier selects directly, so the two groups need different checks.
bool is_derived(const kestrin_isa_field_desc_row &d)
{
    return d.Kind == 1 || d.Kind == 2 || d.Kind == 4;
}

// The width as a bit count, matching the mask from unit_word: a bit position lies in the word
// exactly when it is below this number.
uint32_t unit_bits(const kestrin_isa_row &r)
{
    return r.Unit == P_FMA ? 23 : 20;
}

/* Calls `visit` with each derived field of the row in its word and each
 * of its values that names a condition, in table order. */
template <typename Visit> void for_each_derived_value(const kestrin_isa_row &r, Visit visit)
{
    // The seven lists belong to operand slots 9 to 15, so list k describes slot 9 + k. The same
    // offset is used throughout these tests.
    const kestrin_isa_lists &l = *kestrin_isa_lists_of(r.Inst);
    for (unsigned k = 0; k < 7; ++k)
        for (unsigned f = 0; f < l.field_count[k]; ++f) {
            const kestrin_isa_field_placement &p = tables().field_placements[l.field_start[k] + f];
            const kestrin_isa_field_desc_row *d = desc_at(p.Desc);
            // A field at or above the unit's width has no place in the word, so it cannot carry
            // anything there. For an ADD row that means bit 20 and up, for an FMA row bit 23 and
            // up.
            if (!d || !is_derived(*d) || p.DestBit >= unit_bits(r))
                continue;
            for (uint32_t v = 0; v < tables().field_value_count; ++v) {
                const kestrin_isa_field_value &fv = tables().field_values[v];
                // The condition is looked up only for values of this field's own descriptor.
                // Values of other descriptors and values without a condition both end up null and
                // are passed over.
                const kestrin_isa_condition *c = fv.Desc == p.Desc ? kestrin_isa_condition_of(fv.Modifier) : nullptr;
                // A true result from the visitor ends the search through this field's values and
                // moves on to the next field, so a visitor can either take the first match or see
                // every value.
                if (c && visit(p, fv, *c))
                    break;
            }
        }
}

/* The bits of the high half of the field word that the conditions of the
 * row's derived fields in its word test. */
uint32_t derived_reach(const kestrin_isa_row &r)
{
    uint32_t reach = 0;
    // The visitor returns false each time so that no value is cut off: a bit counts as reached if
    // the condition of any value tests it, not just that of the first.
    for_each_derived_value(r, [&](const kestrin_isa_field_placement &, const kestrin_isa_field_value &,
                                  const kestrin_isa_condition &c) {
        reach |= c.Mask;
        return false;
    });
    return reach;
}

/* The word the encoder's derived fields give for the high half `high`:
 * each takes the encoding of its first value whose condition holds. */
uint32_t derive_word(const kestrin_isa_row &r, uint32_t high)
{
    // Starting from the fixed bits makes the result a complete word that the decoder can match. A
    // derived field with no matching condition adds nothing, so its bits stay as the fixed bits
    // have them.
    uint32_t word = r.FixedBits;
    for_each_derived_value(r, [&](const kestrin_isa_field_placement &p, const kestrin_isa_field_value &fv,
                                  const kestrin_isa_condition &c) {
        // Only the bits under the mask take part in the comparison. With a mask of 7 and a value
        // of 1, a high half of 0x9 matches, since 9 & 7 is 1, while 0x2 does not.
        if ((high & c.Mask) != c.Value)
            return false;
        // Returning true right after the OR keeps one field from collecting the encodings of two
        // values, which would mix into a third encoding.
        word |= uint32_t(fv.Encoding) << p.DestBit;
        return true;
    });
    return word;
}

} // namespace

/* ---- Self-checks ------------------------------------------------------ */

TEST(backend_isa_tables, rows_agree_with_the_descriptors)
{
    // Counted by looking rows up through their opcode. Comparing this with the table's own row
    // count exposes a row that no opcode leads to, such as a duplicate or one with an opcode out
    // of range.
    unsigned rows = 0;
    for (unsigned op = 0; op < kestrin_isa_opcode_count(); ++op) {
        const MCInstrDesc &d = *kestrinGetInstrDesc(op);
        const kestrin_isa_row *row = kestrin_isa_row_of(op);
        // The descriptor flag and the lookup must agree in both directions, so code that sees only
        // the flag can rely on finding a row.
        EXPECT_EQ(row != nullptr, (d.TSFlags & KestrinTSFHasEncodingRow) != 0) << op;
        if (!row)
            continue;
        ++rows;
        EXPECT_EQ(row->Inst, op);
        EXPECT_EQ(row->Unit, kestrinUnitClass(op)) << op;
        EXPECT_EQ(row->Is64 != 0, (d.TSFlags & KestrinTSF64Bit) != 0) << op;
    }
    EXPECT_EQ(rows, tables().row_count);
    // The opcode count is the first invalid index and 0xFFFFFFFF the largest one. Both must give
    // null instead of reading past the table.
    EXPECT_EQ(kestrin_isa_row_of(kestrin_isa_opcode_count()), nullptr);
    EXPECT_EQ(kestrin_isa_row_of(0xFFFFFFFFu), nullptr);
}

TEST(backend_isa_tables, fixed_bits_lie_inside_the_mask_and_the_word)
{
    for (uint32_t i = 0; i < tables().row_count; ++i) {
        const kestrin_isa_row &r = tables().rows[i];
        // The decoder compares a masked word with the fixed bits, so a fixed bit outside the mask
        // could not be matched by any word and the row would be unreachable.
        EXPECT_EQ(r.FixedBits & ~r.FixedMask, 0u) << r.Inst;
        // A zero mask marks a row without a hardware encoding of its own. The unit, width and
        // semantics checks apply only to rows that do have one.
        if (r.FixedMask) {
            // Must stop the test on failure, because unit_word treats each unit other than FMA as
            // ADD and would give a meaningless mask below.
            ASSERT_TRUE(r.Unit == P_FMA || r.Unit == P_ADD) << r.Inst;
            EXPECT_EQ(r.FixedMask & ~unit_word(r.Unit), 0u) << r.Inst;
            EXPECT_NE(r.Semantics, KS_NONE) << "hardware row without semantics: " << r.Inst;
        }
        EXPECT_LT(r.Semantics, unsigned(KS_LIMIT)) << r.Inst;
        // Together with the upper limit this makes the field a non-empty two-bit set. A zero would
        // share no bit with another row's mask, so the opcode could pair with no other row.
        EXPECT_GE(r.PairingMask, 1u);
        EXPECT_LE(r.PairingMask, 3u);
    }
}

TEST(backend_isa_tables, no_two_hardware_rows_of_one_unit_match_a_common_word)
{
    for (uint32_t i = 0; i < tables().row_count; ++i) {
        const kestrin_isa_row &a = tables().rows[i];
        // With nothing fixed, the row would match any word at all, so it has to stay out of both
        // the decode check and the pairwise comparison.
        if (!a.FixedMask)
            continue;
        /* Its own fixed word decodes back to it. */
        EXPECT_EQ(kestrin_isa_decode(a.Unit, a.Is64, a.FixedBits), &a) << a.Inst;
        // Starting after i compares each pair once, which is enough because the test below is
        // symmetric.
        for (uint32_t j = i + 1; j < tables().row_count; ++j) {
            const kestrin_isa_row &b = tables().rows[j];
            if (!b.FixedMask || a.Unit != b.Unit || a.Is64 != b.Is64)
                continue;
            // Two patterns share a word exactly when they agree on every bit both of them fix. For
            // example, bits 10 under mask 11 and bits 01 under mask 01 differ in bit 0, which both
            // fix, so they are distinct. If the second mask were 00, nothing would separate them
            // and decoding would depend on table order.
            EXPECT_NE((a.FixedBits ^ b.FixedBits) & a.FixedMask & b.FixedMask, 0u)
                << "rows " << a.Inst << " and " << b.Inst << " match a common word";
        }
    }
}

TEST(backend_isa_tables, field_placements_fit_their_half_and_do_not_overlap)
{
    for (unsigned op = 0; op < kestrin_isa_opcode_count(); ++op) {
        const kestrin_isa_lists &l = *kestrin_isa_lists_of(op);
        for (unsigned k = 0; k < 7; ++k) {
            // The bounds have to hold before the loops below index the placement tables, hence an
            // assertion that leaves the test rather than a plain expectation.
            ASSERT_LE(uint32_t(l.field_start[k]) + l.field_count[k], tables().field_placement_count);
            ASSERT_LE(uint32_t(l.modifier_start[k]) + l.modifier_count[k], tables().modifier_placement_count);
            // Reset for each slot, so only fields of the same slot are compared with each other
            // here. Overlap between slots matters in the low half and is covered by the next test.
            uint64_t used = 0;
            for (unsigned f = 0; f < l.field_count[k]; ++f) {
                const kestrin_isa_field_placement &p = tables().field_placements[l.field_start[k] + f];
                EXPECT_EQ(p.Inst, op);
                EXPECT_EQ(p.Slot, 9 + k);
                EXPECT_EQ(p.Order, f);
                const kestrin_isa_field_desc_row *d = desc_at(p.Desc);
                ASSERT_NE(d, nullptr) << op;
                // The last bit the field occupies: width 3 at bit 32 ends at 34, and width 1 at
                // bit 35 ends at 35.
                const unsigned last = p.DestBit + d->Width - 1;
                EXPECT_LT(last, 64u) << op;
                // The halves are handled separately, the low one as instruction bits and the high
                // one as input to the derived fields. Width 3 at bit 30 would end at bit 32,
                // giving halves 0 and 1, and neither path could carry it whole.
                EXPECT_EQ(p.DestBit / 32, last / 32) << "field crosses a half: " << op;
                // A shift by 64 is undefined in C++, so a field that fills the word gets its mask
                // separately. Width 3 at bit 32 gives 7 << 32.
                const uint64_t bits = (d->Width == 64 ? ~uint64_t(0) : (uint64_t(1) << d->Width) - 1) << p.DestBit;
                EXPECT_EQ(used & bits, 0u) << "fields overlap in slot " << 9 + k << " of " << op;
                used |= bits;
            }
            for (unsigned m = 0; m < l.modifier_count[k]; ++m) {
                const kestrin_isa_modifier_placement &p = tables().modifier_placements[l.modifier_start[k] + m];
                EXPECT_EQ(p.Inst, op);
                EXPECT_EQ(p.Slot, 9 + k);
                // FieldIndex counts from the start of this slot's own field list, not from the
                // start of the whole table, so the bound is the list's count.
                ASSERT_LT(p.FieldIndex, l.field_count[k]) << op;
                EXPECT_EQ(tables().field_placements[l.field_start[k] + p.FieldIndex].Desc, p.Desc) << op;
                // A modifier must also appear among the values of its field. Otherwise it would
                // have a place to go but no encoding to put there.
                bool listed = false;
                for (uint32_t v = 0; v < tables().field_value_count; ++v)
                    listed |= tables().field_values[v].Desc == p.Desc && tables().field_values[v].Modifier == p.Modifier;
                EXPECT_TRUE(listed) << "modifier " << p.Modifier << " is not a value of its field, " << op;
            }
        }
    }
}

/* A field in the low half lands in the instruction word itself: it must
 * fit the unit's word and stay clear of the row's fixed bits, or its value
 * would be lost or change which row the word decodes to. */
TEST(backend_isa_tables, low_half_fields_lie_in_the_word_outside_the_fixed_mask)
{
    unsigned low_fields = 0;
    for (unsigned op = 0; op < kestrin_isa_opcode_count(); ++op) {
        const kestrin_isa_row *row = kestrin_isa_row_of(op);
        if (!row || !row->FixedMask)
            continue;
        const uint32_t word = row->Unit == 1 ? 0x7FFFFFu : 0xFFFFFu;
        const kestrin_isa_lists &l = *kestrin_isa_lists_of(op);
        /* The selectors of the row's sources: outside the fixed mask (a
         * selector there would change the row the word decodes to), and
         * left alone by the fields (a field would overwrite it). */
        uint64_t used = 0;
        const MCInstrDesc &desc = *kestrinGetInstrDesc(op);
        // Source slots are numbered from 3 and advance only for source and branch-target operands.
        // The modifier immediates between them are skipped without using up a number.
        unsigned slot = 3;
        for (unsigned i = desc.getNumDefs(); i < desc.getNumOperands(); ++i) {
            const unsigned t = desc.OpInfo[i].OperandType;
            if (t != KestrinOp::OPERAND_SOURCE && t != KestrinOp::OPERAND_TARGET)
                continue;
            const kestrin_isa_constraint *c = kestrinFindOperandConstraint(op, slot);
            // A selector is three bits wide and its position is the low byte of the port shifts. A
            // shift of 6 therefore reserves bits 6 to 8. An operand whose constraint has a fixed
            // width reserves nothing here, though it still uses up its slot number.
            if (!c || !c->FixedWidth)
                used |= uint64_t(7) << (kestrinConstraintPortShifts(c, slot) & 0xFF);
            ++slot;
            EXPECT_EQ(used & row->FixedMask, 0u) << "source selector under the fixed mask: " << op;
        }
        for (unsigned k = 0; k < 7; ++k)
            for (unsigned f = 0; f < l.field_count[k]; ++f) {
                const kestrin_isa_field_placement &p = tables().field_placements[l.field_start[k] + f];
                const kestrin_isa_field_desc_row *d = desc_at(p.Desc);
                ASSERT_NE(d, nullptr) << op;
                // High-half fields do not occupy instruction bits themselves; the next test
                // follows them through the derived fields.
                if (p.DestBit >= 32)
                    continue;
                ++low_fields;
                // A field that starts in the low half and does not cross into the high one is at
                // most 32 bits wide, so this shift needs no special case for 64.
                const uint64_t bits = ((uint64_t(1) << d->Width) - 1) << p.DestBit;
                EXPECT_EQ(bits & ~uint64_t(word), 0u) << "field beyond the unit's word: " << op;
                EXPECT_EQ(bits & row->FixedMask, 0u) << "field under the fixed mask: " << op;
                EXPECT_EQ(bits & used, 0u) << "field over a selector or another slot's field: " << op;
                used |= bits;
            }
    }
    // Guards against passing with nothing checked, which would happen if the lists came back empty
    // or all fields moved to the high half.
    EXPECT_GT(low_fields, 0u);
}

/* Every field of a hardware row reaches its instruction word: a field of
 * the low half lies in the unit's word, and one of the high half has
 * every bit tested by the conditions of derived fields in the word (else
 * its modifiers would be written nowhere, and two different instructions
 * would encode to the same bytes). */
TEST(backend_isa_tables, every_field_of_a_hardware_row_reaches_its_word)
{
    unsigned high_fields = 0;
    for (uint32_t i = 0; i < tables().row_count; ++i) {
        const kestrin_isa_row &r = tables().rows[i];
        if (!r.FixedMask)
            continue;
        // Computed once per row, since the fields of all seven slots are carried by the same set
        // of derived fields.
        const uint32_t reach = derived_reach(r);
        const kestrin_isa_lists &l = *kestrin_isa_lists_of(r.Inst);
        for (unsigned k = 0; k < 7; ++k)
            for (unsigned f = 0; f < l.field_count[k]; ++f) {
                const kestrin_isa_field_placement &p = tables().field_placements[l.field_start[k] + f];
                const kestrin_isa_field_desc_row *d = desc_at(p.Desc);
                ASSERT_NE(d, nullptr);
                SCOPED_TRACE(testing::Message() << "opcode " << r.Inst << ", slot " << 9 + k << ", descriptor "
                                                << p.Desc << " at bit " << unsigned(p.DestBit));
                if (p.DestBit < 32) {
                    // The sum is one past the last bit, so equality is allowed. Four bits at bit
                    // 19 give 23, which just fills an FMA word but is too far for the 20 bits of
                    // an ADD word.
                    EXPECT_LE(p.DestBit + d->Width, unit_bits(r)) << "a field beyond the unit's word";
                    continue;
                }
                // A derived field up there would be lost: the walk over derived fields drops those
                // beyond the word, and conditions are meant to read selected values, not computed
                // ones.
                EXPECT_FALSE(is_derived(*d)) << "a derived field outside the word";
                // Conditions number their bits from the start of the high half, so 32 is taken off
                // first. A three-bit field at bit 32 becomes 0x7, a one-bit field at bit 35
                // becomes 0x8, and one at bit 54 becomes bit 22.
                const uint32_t bits = ((uint32_t(1) << d->Width) - 1) << (p.DestBit - 32);
                EXPECT_EQ(bits & ~reach, 0u) << "a field no derived field carries into the word";
                ++high_fields;
            }
    }
    EXPECT_GT(high_fields, 0u);
}

/* Every value of every modifier field a row places in its word gives a
 * word of its own that still decodes to the row, and reading the word's
 * fields back gives the value's modifier. A field of the high half does
 * the same through the derived fields that carry it. */
TEST(backend_isa_tables, every_field_value_decodes_to_its_row_and_modifier)
{
    // Indexed by descriptor number and large enough for any 16-bit one. It records which field
    // families were exercised, for the list of required families after the loop.
    std::vector<bool> seen(0x10000, false);
    for (unsigned op = 0; op < kestrin_isa_opcode_count(); ++op) {
        const kestrin_isa_row *row = kestrin_isa_row_of(op);
        if (!row || !row->FixedMask)
            continue;
        const kestrin_isa_lists &l = *kestrin_isa_lists_of(op);
        for (unsigned k = 0; k < 7; ++k)
            for (unsigned f = 0; f < l.field_count[k]; ++f) {
                const kestrin_isa_field_placement &p = tables().field_placements[l.field_start[k] + f];
                const kestrin_isa_field_desc_row *d = desc_at(p.Desc);
                ASSERT_NE(d, nullptr);
                // Only kinds 0 and 6 are tried value by value. Derived fields have no free choice
                // of value, and are exercised when a high-half value is passed through
                // derive_word.
                if (d->Kind != 0 && d->Kind != 6)
                    continue;
                seen[p.Desc] = true;
                // Collected for one field only, because two different fields may well give the
                // same word, for instance when both have encoding 0.
                std::vector<uint32_t> words;
                for (uint32_t v = 0; v < tables().field_value_count; ++v) {
                    const kestrin_isa_field_value &fv = tables().field_values[v];
                    if (fv.Desc != p.Desc)
                        continue;
                    // All other fields are left at zero. A low value is shifted straight into the
                    // word, while a high value is first moved to its place in the high half and
                    // then turned into word bits by the derived fields. Encoding 1 at bit 32 thus
                    // becomes a high half of 1.
                    const uint32_t word = p.DestBit < 32
                                              ? row->FixedBits | uint32_t(fv.Encoding) << p.DestBit
                                              : derive_word(*row, uint32_t(fv.Encoding) << (p.DestBit - 32));
                    SCOPED_TRACE(testing::Message() << "opcode " << op << ", descriptor " << p.Desc << ", value "
                                                    << unsigned(fv.Encoding));
                    EXPECT_EQ(kestrin_isa_decode(row->Unit, row->Is64, word), row);
                    // Starts at a value that cannot pass, so the check below also proves that the
                    // call writes its count.
                    uint32_t unread = 99;
                    const uint64_t list = kestrin_isa_word_modifiers(op, word, k, &unread);
                    EXPECT_EQ(unread, 0u);
                    // Modifier 0 is the value that adds no entry to a list, so there is nothing to
                    // look for and the word check alone has to do.
                    bool found = fv.Modifier == 0;
                    // Bits 4 to 7 of a packed list hold the count and the ids follow one per byte
                    // from bit 8. For 0x9310 the count is 1 and the single id is 0x93, or 147.
                    for (unsigned i = 1; i <= ((list >> 4) & 15); ++i)
                        found |= ((list >> (8 * i)) & 0xFF) == fv.Modifier;
                    EXPECT_TRUE(found) << std::hex << list;
                    words.push_back(word);
                }
                // Sorting brings equal words together, which adjacent_find needs in order to
                // notice them.
                std::sort(words.begin(), words.end());
                EXPECT_EQ(std::adjacent_find(words.begin(), words.end()), words.end())
                    << "two values share a word: " << op;
            }
    }
    /* The families that reach the bytes: segments and the null flag,
     * atomic operations, compare results, select modes, the leading-zero
     * mask, conditions and source lanes. */
    for (unsigned d : { KESTRIN_ISA_FIELD_SEGMENT, KESTRIN_ISA_FIELD_PRESERVE_NULL, KESTRIN_ISA_FIELD_ATOMIC_OP,
                        KESTRIN_ISA_FIELD_COMPARE_RESULT, KESTRIN_ISA_FIELD_MUX_MODE, KESTRIN_ISA_FIELD_CLZ_MASK,
                        KESTRIN_ISA_FIELD_INT_CONDITION, KESTRIN_ISA_FIELD_FLOAT_CONDITION,
                        KESTRIN_ISA_FIELD_SOURCE_LANE, KESTRIN_ISA_FIELD_LANE, KESTRIN_ISA_FIELD_HALF_PICK,
                        KESTRIN_ISA_FIELD_ROUNDING })
        EXPECT_TRUE(seen[d]) << "descriptor " << d << " never reaches a word";
    /* An encoding no value names is counted, and nothing is read for an
     * opcode without a row. */
    uint32_t unread = 0;
    const kestrin_isa_row *atom = kestrin_isa_row_of(Kestrin::FMA_ATOM_C_i32);
    // Encoding 15 fills the four bits from 19 to 22 and belongs to no listed value, so the reader
    // must leave it out of the list and report it as unread. The argument 6 is the list index of
    // slot 15.
    EXPECT_EQ(kestrin_isa_word_modifiers(Kestrin::FMA_ATOM_C_i32, atom->FixedBits | 15u << 19, 6, &unread), 0u);
    EXPECT_EQ(unread, 1u);
    EXPECT_EQ(kestrin_isa_word_modifiers(kestrin_isa_opcode_count(), 0, 6, &unread), 0u);
    // The count was 1 from the call before, so a 0 here shows that each call sets it afresh
    // instead of adding to it, even for an opcode that has no row.
    EXPECT_EQ(unread, 0u);
    /* The high half read back through the derived fields: "round_up"
     * (and no lane); a rounding encoding no mode has is counted. */
    const kestrin_isa_row *cvt = kestrin_isa_row_of(Kestrin::FMA_F16_TO_S32);
    // The rounding field starts at bit 32, the lowest bit of the high half, so its encoding is
    // passed unshifted. The lane and the half pick stay at zero.
    const uint32_t round_up = derive_word(*cvt, 1);
    EXPECT_EQ(kestrin_isa_word_modifiers(Kestrin::FMA_F16_TO_S32, round_up, 6, &unread), 0x9310u);
    EXPECT_EQ(unread, 0u);
    // All three rounding bits set matches no mode. The list must come back empty and the failure
    // must show in the count, so a caller can tell it from a word without modifiers.
    EXPECT_EQ(kestrin_isa_word_modifiers(Kestrin::FMA_F16_TO_S32, derive_word(*cvt, 7), 6, &unread), 0u);
    EXPECT_EQ(unread, 1u);
}

/* The memory segment of every access, the null-keeping flag of the
 * segment address computations and the modifier fields of compares,
 * selects, branches and atomics reach the word. */
TEST(backend_isa_tables, modifier_fields_sit_in_the_instruction_word)
{
    struct Case {
        // Slot defaults to 15, the modifier list of the whole instruction. Only the rows that look
        // at a source's own list name another one, such as slot 9 for the first source.
        unsigned Opcode, Desc, Bit, Slot = 15;
    };
    const Case cases[] = {
        { Kestrin::ADD_LOAD_i32, 8, 6 },        { Kestrin::ADD_LOAD_i8, 8, 6 },
        { Kestrin::ADD_LOAD_v4i32, 8, 6 },      { Kestrin::ADD_STORE_i32, 8, 9 },
        { Kestrin::ADD_STORE_i16, 8, 9 },       { Kestrin::ADD_LOAD_BI_i32, 8, 9 },
        { Kestrin::ADD_STORE_BI_i64, 8, 12 },   { Kestrin::ADD_SEG_ADD_i32, 8, 6 },
        { Kestrin::ADD_SEG_ADD_i32, 9, 8 },     { Kestrin::FMA_SEG_SUB_LO_i32, 9, 8 },
        /* Conditions, compare results, modes, lanes and atomics. */
        { Kestrin::FMA_ICMP_s32, 20, 6 },       { Kestrin::ADD_ICMP_u64, 20, 6 },
        { Kestrin::FMA_ICMP_s32, 12, 9 },       { Kestrin::ADD_FCMP_f32, 109, 6 },
        { Kestrin::FMA_FCMP_f32, 12, 9 },       { Kestrin::FMA_ICMPI_u32, 20, 6 },
        { Kestrin::FMA_CSEL_s32, 20, 20 },      { Kestrin::FMA_CSEL_f32, 109, 20 },
        { Kestrin::ADD_BRANCHZ_i32, 20, 6 },    { Kestrin::ADD_BRANCHZ_f16, 109, 6 },
        { Kestrin::ADD_BRANCH_f32, 109, 9 },    { Kestrin::ADD_BRANCH_f16, 109, 9 },
        { Kestrin::ADD_MUX_i32, 13, 9 },        { Kestrin::FMA_CLZ_u32, 14, 3 },
        { Kestrin::FMA_ATOM_C_i32, 10, 19 },    { Kestrin::FMA_ATOM_C1_RETURN_i64, 8, 9 },
        { Kestrin::ADD_BRANCHZ_i16, 49, 9, 9 }, { Kestrin::ADD_BRANCH_f16, 49, 12, 9 },
        { Kestrin::ADD_BRANCH_f16, 49, 13, 10 },
    };
    for (const Case &c : cases) {
        const kestrin_isa_lists &l = *kestrin_isa_lists_of(c.Opcode);
        bool found = false;
        // Turns the slot number into a list index: 15 becomes 6 and 9 becomes 0.
        const unsigned k = c.Slot - 9;
        for (unsigned f = 0; f < l.field_count[k]; ++f) {
            const kestrin_isa_field_placement &p = tables().field_placements[l.field_start[k] + f];
            if (p.Desc == c.Desc) {
                found = true;
                // The loop does not stop at the first match, so if a list held the descriptor
                // twice, both placements would have to be at the expected bit.
                EXPECT_EQ(p.DestBit, c.Bit) << c.Opcode;
            }
        }
        EXPECT_TRUE(found) << c.Opcode;
    }
}

/* Every conversion whose result can be inexact carries a rounding field
 * that reaches its word (directly, or through the derived fields of the
 * half-to-integer row): without one a truncating conversion would round
 * to the nearest. */
TEST(backend_isa_tables, every_rounding_conversion_holds_its_mode_in_the_word)
{
    // Selected by semantics rather than by opcode, so a newly added row of one of these
    // conversions is covered without touching the test.
    const std::vector<unsigned> classes = { KS_CVT_F32_S32, KS_CVT_F32_U32, KS_CVT_S32_F32, KS_CVT_U32_F32,
                                            KS_CVT_F16_S32, KS_CVT_F16_U32, KS_CVT_F64_F32, KS_CVT_S64_F64,
                                            KS_CVT_U64_F64, KS_CVT_F64_S64, KS_CVT_F64_U64, KS_CVT_V2F32_V2F16 };
    unsigned rows = 0;
    for (unsigned op = 0; op < kestrin_isa_opcode_count(); ++op) {
        const kestrin_isa_row *row = kestrin_isa_row_of(op);
        if (!row || !row->FixedMask ||
            std::find(classes.begin(), classes.end(), unsigned(row->Semantics)) == classes.end())
            continue;
        ++rows;
        const kestrin_isa_lists &l = *kestrin_isa_lists_of(op);
        const unsigned bits = row->Unit == 1 ? 23 : 20;
        bool in_word = false, derived = false;
        for (unsigned f = 0; f < l.field_count[6]; ++f) {
            const kestrin_isa_field_placement &p = tables().field_placements[l.field_start[6] + f];
            const kestrin_isa_field_desc_row *d = desc_at(p.Desc);
            // All three bits of the rounding field must fit in the word. For the half-to-integer
            // row it starts at bit 32, so 35 is over the limit of 23 and the row has to qualify
            // through its derived fields.
            in_word |= p.Desc == KESTRIN_ISA_FIELD_ROUNDING && unsigned(p.DestBit) + 3 <= bits;
            derived |= d && d->Kind == 1 && p.DestBit < bits;
        }
        EXPECT_TRUE(in_word || derived) << "opcode " << op;
        /* Each mode decodes back from the word. */
        for (const unsigned m : { 144u, 145u, 147u, 148u }) {
            uint32_t unread = 99, word = row->FixedBits;
            // The in_word condition skips the search for rows that carry rounding through derived
            // fields, since shifting an encoding by 32 or more would not fit this 32-bit word.
            for (uint32_t v = 0; v < tables().field_value_count && in_word; ++v) {
                const kestrin_isa_field_value &fv = tables().field_values[v];
                if (fv.Desc != KESTRIN_ISA_FIELD_ROUNDING || fv.Modifier != m)
                    continue;
                for (unsigned f = 0; f < l.field_count[6]; ++f) {
                    const kestrin_isa_field_placement &p = tables().field_placements[l.field_start[6] + f];
                    if (p.Desc == KESTRIN_ISA_FIELD_ROUNDING)
                        word |= uint32_t(fv.Encoding) << p.DestBit;
                }
            }
            // Rows that rely on derived fields are read back in
            // every_field_value_decodes_to_its_row_and_modifier, which builds their words with
            // derive_word.
            if (!in_word)
                continue;
            const uint64_t list = kestrin_isa_word_modifiers(op, word, 6, &unread);
            EXPECT_EQ(unread, 0u);
            // The whole list is compared, so the mode has to be its only entry. For mode 147 the
            // expected value is 0x9300 plus a count of one in bits 4 to 7, giving 0x9310.
            EXPECT_EQ(list, (uint64_t(m) << 8) | 0x10) << "opcode " << op << " mode " << m;
        }
    }
    // A lower bound on the rows found, so that the test fails rather than passing on too few rows
    // if conversions lose their semantics or their encoding.
    EXPECT_GE(rows, 18u);
}

TEST(backend_isa_tables, list_bounds_and_references_hold)
{
    for (uint32_t i = 0; i < tables().row_count; ++i) {
        const kestrin_isa_row &r = tables().rows[i];
        const kestrin_isa_lists &l = *kestrin_isa_lists_of(r.Inst);
        ASSERT_LE(uint32_t(l.constraint_start) + l.constraint_count, tables().constraint_count);
        // Starting at 0 and asking for a strict increase rules out slot 0 and two constraints for
        // the same slot, as well as a wrong order.
        unsigned previous = 0;
        for (unsigned c = 0; c < l.constraint_count; ++c) {
            const kestrin_isa_constraint &k = tables().constraints[l.constraint_start + c];
            EXPECT_EQ(k.Inst, r.Inst);
            EXPECT_GT(k.Slot, previous) << "constraints out of slot order: " << r.Inst;
            previous = k.Slot;
        }
        // 0xFFFF means the opcode has no message entry, so only other values must lead to one.
        if (r.MessageEntry != 0xFFFF) {
            EXPECT_NE(kestrin_isa_message_at(r.MessageEntry), nullptr) << r.Inst;
        }
        ASSERT_LE(uint32_t(l.step_start) + l.step_count, tables().step_count);
        // 255 stands for no predicate at all. Any other number needs a definition in the predicate
        // table, or availability could not be decided for the row.
        if (r.Predicate != 255) {
            bool defined = false;
            for (uint32_t p = 0; p < tables().predicate_count; ++p)
                defined |= tables().predicates[p].Index == r.Predicate;
            EXPECT_TRUE(defined) << r.Inst;
        }
    }
    /* Every list entry belongs to an opcode with a row. */
    for (uint32_t i = 0; i < tables().constraint_count; ++i)
        EXPECT_NE(kestrin_isa_row_of(tables().constraints[i].Inst), nullptr);
    for (uint32_t i = 0; i < tables().field_placement_count; ++i)
        EXPECT_NE(kestrin_isa_row_of(tables().field_placements[i].Inst), nullptr);
    for (uint32_t i = 0; i < tables().field_value_count; ++i) {
        const kestrin_isa_field_value &v = tables().field_values[i];
        ASSERT_NE(desc_at(v.Desc), nullptr);
        // The encoding must fit its field, or it would spill into the neighbouring bits when
        // shifted into place. A field of width 3 allows 0 to 7.
        EXPECT_LT(v.Encoding, 1u << desc_at(v.Desc)->Width);
    }
}

/* A modifier packs its value at the intermediate bit of the field it
 * names, or the intermediate form of a list with a lane pick and an
 * "abs" (or a rounding mode and a clamp) puts both fields at bit 0. */
TEST(backend_isa_tables, a_modifier_packs_at_its_fields_intermediate_bit)
{
    unsigned checked = 0;
    for (uint32_t i = 0; i < tables().row_count; ++i) {
        const kestrin_isa_lists &l = *kestrin_isa_lists_of(tables().rows[i].Inst);
        for (unsigned k = 0; k < 7; ++k)
            for (unsigned m = 0; m < l.modifier_count[k]; ++m) {
                const kestrin_isa_modifier_placement &p = tables().modifier_placements[l.modifier_start[k] + m];
                // Bad indexes and mismatched descriptors are reported by the placement test, so
                // here they are skipped, which also keeps the next lookup inside this slot's list.
                if (p.FieldIndex >= l.field_count[k])
                    continue;
                const kestrin_isa_field_placement &f = tables().field_placements[l.field_start[k] + p.FieldIndex];
                if (f.Desc != p.Desc)
                    continue;
                EXPECT_EQ(p.Shift, f.IntermediateBit)
                    << "opcode " << p.Inst << ", slot " << 9 + k << ", modifier " << p.Modifier;
                // Counts only the placements really compared, so the final check fails if the two
                // skips above were to drop them all.
                ++checked;
            }
    }
    EXPECT_GT(checked, 0u);
}

TEST(backend_isa_tables, feature_bits_are_the_subtargets_numbering)
{
    // Several GPUs are needed because a wrong bit number goes unnoticed on a subtarget where the
    // wrong feature and the right one happen to have the same state.
    for (const char *gpu : { "kq1", "kq2", "kq5", "kq7" }) {
        kestrin_fixture f("kestrin---qcf2", gpu);
        ASSERT_TRUE(f.tm);
        for (uint32_t i = 0; i < tables().feature_bit_count; ++i) {
            const kestrin_isa_feature_bit &b = tables().feature_bits[i];
            // The left side uses the table's bit number and the right side asks LLVM by feature
            // name. If the numbering drifted apart, predicates would test some other feature than
            // the one they name.
            EXPECT_EQ(f.subtarget().getFeatureBits()[b.Bit8],
                      f.subtarget().checkFeatures(std::string("+") + b.Name))
                << gpu << " " << b.Name;
        }
    }
}

/* ---- Facts ------------------------------------------------------------ */

TEST(backend_isa_tables, the_half_to_integer_row)
{
    const kestrin_isa_row *r = kestrinGetOpcodeEncodingInfo(Kestrin::FMA_F16_TO_S32);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->FixedBits, 0x700400u);
    // Inside the 23-bit word this mask leaves nine bits free: 0 to 2, 4 to 8, and 11. The first
    // three hold the selector of the source in slot 3, whose port shift is 0, and the other six
    // are the derived fields checked at the end.
    EXPECT_EQ(r->FixedMask, 0x7ff608u);
    EXPECT_EQ(r->Predicate, 0);
    EXPECT_EQ(r->LoweringFlags & 7, 0);
    EXPECT_NE(r->LoweringFlags & 8, 0);
    EXPECT_EQ(kestrinOtherUnitOpcode(Kestrin::FMA_F16_TO_S32), int(Kestrin::ADD_F16_TO_S32));
    // The mapping runs one way only, from the FMA opcode to its ADD counterpart. Asking from the
    // ADD side gives -1.
    EXPECT_EQ(kestrinOtherUnitOpcode(Kestrin::ADD_F16_TO_S32), -1);
    EXPECT_EQ(r->PairingMask, 1);
    EXPECT_EQ(kestrinSourceSlotSize(Kestrin::FMA_F16_TO_S32, 3), 2u);
    EXPECT_EQ(r->Semantics, KS_CVT_F16_S32);

    const kestrin_isa_lists &l = *kestrin_isa_lists_of(Kestrin::FMA_F16_TO_S32);
    EXPECT_EQ(l.constraint_count, 1);
    ASSERT_NE(kestrinFindOperandConstraint(Kestrin::FMA_F16_TO_S32, 3), nullptr);
    // The opcode has one source, so slot 4 has no constraint. Neither have slot 2, which is not a
    // source, and slot 9, which holds a modifier list.
    EXPECT_EQ(kestrinFindOperandConstraint(Kestrin::FMA_F16_TO_S32, 4), nullptr);
    EXPECT_EQ(kestrinFindOperandConstraint(Kestrin::FMA_F16_TO_S32, 2), nullptr);
    EXPECT_EQ(kestrinFindOperandConstraint(Kestrin::FMA_F16_TO_S32, 9), nullptr);
    EXPECT_EQ(kestrinConstraintPortShifts(kestrinFindOperandConstraint(Kestrin::FMA_F16_TO_S32, 3), 3), 0);
    // Without a constraint the shifts follow from the slot alone. Slot 5 gets 6 in both low bytes,
    // so its selector sits at bits 6 to 8.
    EXPECT_EQ(kestrinConstraintPortShifts(nullptr, 5), (6 | 6 << 8));

    /* Slot 9: one field of width 1 at bit 35, "h0" 0 and "h1" 1. */
    ASSERT_EQ(l.field_count[0], 1);
    const kestrin_isa_field_placement &half = tables().field_placements[l.field_start[0]];
    EXPECT_EQ(half.DestBit, 35);
    EXPECT_EQ(desc_at(half.Desc)->Kind, 0);
    EXPECT_EQ(desc_at(half.Desc)->Width, 1);
    /* Slot 15: the rounding field (width 3 at bit 32) and the lane field
     * (kind 6 at bit 54). */
    ASSERT_GE(l.field_count[6], 2);
    // Position matters in this list: rounding comes first, the lane second, and the derived fields
    // after them. The assertion before it makes both lookups valid.
    const kestrin_isa_field_placement &round = tables().field_placements[l.field_start[6]];
    const kestrin_isa_field_placement &lane = tables().field_placements[l.field_start[6] + 1];
    EXPECT_EQ(round.DestBit, 32);
    EXPECT_EQ(desc_at(round.Desc)->Width, 3);
    EXPECT_EQ(lane.DestBit, 54);
    EXPECT_EQ(desc_at(lane.Desc)->Kind, 6);
    EXPECT_EQ(lane.Desc, 5);
    /* Six derived fields of width 1 carry them into the bits the fixed mask
     * leaves free: rounding bits at 4-6, the half pick at 7, the lane at 8
     * and 11. */
    ASSERT_EQ(l.field_count[6], 8);
    const unsigned derived_bits[6] = { 4, 5, 6, 7, 8, 11 };
    for (unsigned i = 0; i < 6; ++i) {
        // The offset of 2 steps over the rounding and lane fields.
        const kestrin_isa_field_placement &p = tables().field_placements[l.field_start[6] + 2 + i];
        EXPECT_EQ(p.DestBit, derived_bits[i]);
        EXPECT_EQ(desc_at(p.Desc)->Kind, 1);
        EXPECT_EQ(desc_at(p.Desc)->Width, 1);
        // A derived bit under the fixed mask would change the pattern the decoder compares, and
        // the word could stop matching its own row.
        EXPECT_EQ(r->FixedMask & (1u << p.DestBit), 0u);
    }
}

TEST(backend_isa_tables, no_operation_words_decode_to_the_nops)
{
    // The second argument is the 64-bit flag. The same two words are decoded again below with the
    // flag set and must give the 64-bit opcodes, so a word identifies a row only together with its
    // unit and this flag.
    const kestrin_isa_row *fma = kestrin_isa_decode(P_FMA, 0, 0x701963);
    const kestrin_isa_row *add = kestrin_isa_decode(P_ADD, 0, 0x3D964);
    ASSERT_NE(fma, nullptr);
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(fma->Inst, Kestrin::FMA_NOP_i32);
    EXPECT_EQ(add->Inst, Kestrin::ADD_NOP_i32);
    EXPECT_EQ(kestrin_isa_decode(P_FMA, 1, 0x701963)->Inst, Kestrin::FMA_NOP_i64);
    EXPECT_EQ(kestrin_isa_decode(P_ADD, 1, 0x3D964)->Inst, Kestrin::ADD_NOP_i64);
    EXPECT_EQ(kestrinOtherUnitOpcode(Kestrin::FMA_NOP_i32), int(Kestrin::ADD_NOP_i32));
    EXPECT_EQ(fma->Semantics, KS_NOP);
}

TEST(backend_isa_tables, pairing_masks)
{
    // Two opcodes pair when their pairing masks share a bit: 1 and 2 give 0 and are refused, while
    // 3 and 2 give 2 and are accepted. The order of the two does not matter, and an opcode without
    // a row pairs with the others listed here.
    struct pair_case { unsigned a, b; bool pairs; };
    const pair_case cases[] = {
        { Kestrin::FMA_IADD_i32, Kestrin::ADD_LOAD_i32, false },   /* 1 with 2 */
        { Kestrin::ADD_STORE_i32, Kestrin::FMA_IADD_i32, false },
        { Kestrin::FMA_SHADDXL_i32, Kestrin::ADD_LOAD_i32, true }, /* 3 with 2 */
        { Kestrin::FMA_SHADDXL_i32, Kestrin::ADD_IADD_i32, true }, /* 3 with 1 */
        { Kestrin::FMA_IADD_i32, Kestrin::ADD_IADD_i32, true },
        { Kestrin::FMA_F16_TO_S32, Kestrin::INSTRUCTION_LIST_END, true },
        { TargetOpcode::COPY, Kestrin::ADD_LOAD_i32, true },
    };
    for (const pair_case &c : cases)
        EXPECT_EQ(kestrinOpcodesCanPair(c.a, c.b), c.pairs) << c.a << " " << c.b;
}

TEST(backend_isa_tables, feature_predicates)
{
    // Each flag states what the GPU is expected to support. The numbered predicates below are then
    // checked against combinations of these flags.
    struct gpu_case { const char *gpu; bool lane_mask, sample_preload, clper, clauses64; };
    const gpu_case gpus[] = {
        { "kq1", false, false, false, true },
        { "kq2", false, false, true, true },
        { "kq5", true, true, true, false },
    };
    for (const gpu_case &g : gpus) {
        kestrin_fixture f("kestrin---qcf2", g.gpu);
        ASSERT_TRUE(f.tm);
        const KestrinSubtarget &st = f.subtarget();
        EXPECT_EQ(kestrinPredicateHolds(60, st), !g.lane_mask) << g.gpu;
        // Predicates 26 and 41 are exact opposites, so one of the two alternatives they guard is
        // available on each GPU.
        EXPECT_EQ(kestrinPredicateHolds(26, st), !g.sample_preload) << g.gpu;
        EXPECT_EQ(kestrinPredicateHolds(41, st), g.sample_preload) << g.gpu;
        // Predicates 29 and 65 split one feature by the lane-mask flag. On kq2 only 29 holds, on
        // kq5 only 65, and on kq1 neither does.
        EXPECT_EQ(kestrinPredicateHolds(29, st), g.clper && !g.lane_mask) << g.gpu;
        EXPECT_EQ(kestrinPredicateHolds(65, st), g.clper && g.lane_mask) << g.gpu;
        EXPECT_EQ(kestrinPredicateHolds(19, st), g.clauses64) << g.gpu;
        EXPECT_EQ(kestrinPredicateHolds(2, st), kestrinPredicateHolds(52, st)) << g.gpu;
        EXPECT_TRUE(kestrinPredicateHolds(255, st));
        EXPECT_EQ(kestrinOpcodeAvailable(Kestrin::FMA_IADD_i64, st), g.clauses64) << g.gpu;
        EXPECT_TRUE(kestrinOpcodeAvailable(Kestrin::FMA_IADD_i32, st));
        // An opcode without a row has no predicate that could exclude it, so generic LLVM opcodes
        // and even the end marker count as available.
        EXPECT_TRUE(kestrinOpcodeAvailable(TargetOpcode::COPY, st));
        EXPECT_TRUE(kestrinOpcodeAvailable(Kestrin::INSTRUCTION_LIST_END, st));
    }
}

TEST(backend_isa_tables, neutral_answers_without_a_row)
{
    // Covers a generic LLVM opcode, a target opcode without an encoding, the end marker of the
    // opcode list and a number chosen by hand. All must get the same harmless answers.
    for (unsigned op : { unsigned(TargetOpcode::COPY), unsigned(Kestrin::C_EOS), unsigned(Kestrin::INSTRUCTION_LIST_END),
                         0xFFFFu }) {
        EXPECT_EQ(kestrinGetOpcodeEncodingInfo(op), nullptr);
        EXPECT_EQ(kestrinGetOpcodeBits(op).Mask, 0u);
        EXPECT_EQ(kestrinGetMessageDescriptor(op), nullptr);
        EXPECT_FALSE(kestrinMustEndClause(op));
        EXPECT_FALSE(kestrinMustBePenultimate(op));
        EXPECT_EQ(kestrinSourceSlotSize(op, 3), 0u);
        EXPECT_EQ(kestrinFindOperandConstraint(op, 3), nullptr);
        // The lists are dereferenced with no null check because the lookup returns an empty set of
        // lists for such opcodes. Loops over them then simply do nothing.
        const kestrin_isa_lists &l = *kestrin_isa_lists_of(op);
        for (unsigned k = 0; k < 7; ++k)
            EXPECT_EQ(l.field_count[k] + l.modifier_count[k], 0);
    }
}

TEST(backend_isa_tables, constraint_flags_by_unit)
{
    /* A missing constraint has every flag; the half-to-integer row's slot-3
     * constraint carries none of its own either. */
    EXPECT_EQ(kestrinConstraintFlags(nullptr), 0xFFFFFFFFu);
    ASSERT_NE(kestrinFindOperandConstraint(Kestrin::FMA_F16_TO_S32, 3), nullptr);
    struct Case {
        unsigned Opcode;
        unsigned Slot;
        unsigned Flag;
    };
    const Case cases[] = {
        { Kestrin::FMA_F16_TO_S32, 3, 1 }, /* FMA: flag bit 3 */
        { Kestrin::FMA_IADD_i64, 4, 1 },
        { Kestrin::ADD_IADD_i32, 3, 0 },   /* ADD of a 32-bit operation: 0 */
        { Kestrin::ADD_IADD_i64, 3, 1 },   /* ADD of a 64-bit operation: flag bit 5 */
        { Kestrin::FMA_and_ADD_SEG_ADD_i32, 3, 0 },
        { unsigned(TargetOpcode::COPY), 3, 0 },
    };
    for (const Case &c : cases)
        EXPECT_EQ(kestrinConstraintFlag(*kestrinGetInstrDesc(c.Opcode), c.Slot), c.Flag) << c.Opcode;

    // Seeded with a dummy entry to show that the call empties the vector before it collects,
    // instead of appending to what the caller passed in.
    SmallVector<unsigned, 6> slots{ 99 };
    EXPECT_TRUE(kestrinCollectUnflaggedSlots(*kestrinGetInstrDesc(Kestrin::ADD_STORE_BI_i32), slots));
    EXPECT_TRUE(slots.empty());
    slots.push_back(99);
    EXPECT_TRUE(kestrinCollectUnflaggedSlots(*kestrinGetInstrDesc(Kestrin::FMA_F16_TO_S32), slots));
    EXPECT_TRUE(slots.empty()) << "only ADD opcodes collect slots";
}

/* ---- Message descriptors ---------------------------------------------- */

TEST(backend_isa_tables, message_selection_steps)
{
    kestrin_fixture f;
    MachineBasicBlock *bb = nullptr;
    MachineFunction &mf = f.machine_function_with_block("m", bb);
    const TargetInstrInfo &tii = f.instrs();
    const DebugLoc dl;
    // Operands follow the slot order: the result, then each source register with its modifier
    // immediate, and last the instruction's own list. The argument goes into that last one, which
    // is where message selection finds the modifiers tested here.
    auto load = [&](uint64_t mods) {
        return BuildMI(*bb, bb->end(), dl, tii.get(Kestrin::ADD_LOAD_i32), kestrinR(1))
            .addReg(kestrinR(2)).addImm(0).addReg(kestrinR(3)).addImm(0).addImm(int64_t(mods)).getInstr();
    };
    MachineInstr *plain = load(0);
    MachineInstr *pka = load(kestrinModifierListOf({ 132 }));
    // Modifier 132 comes second in this list and must still select the same message as when it
    // stands alone, so the selection has to search the list and not just look at its first entry.
    MachineInstr *other = load(kestrinModifierListOf({ 170, 132 }));
    MachineInstr *store = BuildMI(*bb, bb->end(), dl, tii.get(Kestrin::ADD_STORE_i32))
                              .addReg(kestrinR(1)).addImm(0).addReg(kestrinR(2)).addImm(0)
                              .addReg(kestrinR(3)).addImm(0).addImm(0).getInstr();
    MachineInstr *add = BuildMI(*bb, bb->end(), dl, tii.get(Kestrin::FMA_IADD_i32), kestrinR(4))
                            .addReg(kestrinR(2)).addImm(0).addReg(kestrinR(3)).addImm(0).addImm(0).getInstr();
    MachineInstr *barrier = BuildMI(*bb, bb->end(), dl, tii.get(Kestrin::ADD_BARRIER)).addImm(0).getInstr();
    (void)mf;
    // The low five bits hold the message number. The bits above carry further parts of the
    // descriptor, so they are masked off here.
    EXPECT_EQ(kestrinEncodeSimple(*barrier) & 0x1F, 4);
    EXPECT_EQ(kestrinEncodeSimple(*plain) & 0x1F, 9);
    EXPECT_EQ(kestrinEncodeSimple(*pka) & 0x1F, 1);
    EXPECT_EQ(kestrinEncodeSimple(*other) & 0x1F, 1);
    EXPECT_EQ(kestrinEncodeSimple(*store) & 0x1F, 10);
    // An arithmetic instruction sends no message and must return the reserved value, which the
    // tuple function also returns when neither position has one.
    EXPECT_EQ(kestrinEncodeSimple(*add), KestrinNoMessage);
    /* The tuple's message comes from whichever position has one, and names
     * the ADD position through its selector. */
    EXPECT_EQ(kestrinEncodeTupleMessage(add, pka), kestrinEncodeSimple(*pka));
    // Bits 5 and 6 are the selector, and 1 stands for the ADD position.
    EXPECT_EQ((kestrinEncodeTupleMessage(add, plain) >> 5) & 3, 1);
    EXPECT_EQ(kestrinEncodeTupleMessage(add, nullptr), KestrinNoMessage);
    EXPECT_EQ(kestrinEncodeTupleMessage(nullptr, nullptr), KestrinNoMessage);
}

/* ---- Operand slots ---------------------------------------------------- */

namespace {

// Collects the slots a group visits, in order. On the way it checks each one against the direct
// lookup, so the iterator and kestrinFindOperandSlotIndex cannot disagree on an operand index
// unnoticed.
std::vector<unsigned> walk(unsigned opcode, unsigned group)
{
    std::vector<unsigned> slots;
    for (KestrinOperandSlotIterator it(*kestrinGetInstrDesc(opcode), group); !it.done(); it.next()) {
        EXPECT_EQ(kestrinFindOperandSlotIndex(*kestrinGetInstrDesc(opcode), it.Slot), it.OperandIndex);
        slots.push_back(it.Slot);
    }
    return slots;
}

} // namespace

TEST(backend_isa_tables, slot_walk)
{
    // The FMA_IADD_i32 cases spell out the groups: 0 is the result, 1 the sources, 2 both of
    // these, 3 the instruction's own list, 4 the sources' lists, 5 all lists and 6 everything in
    // operand order. The list of a source has its slot number plus 6, so source 3 is followed by 9
    // and source 4 by 10.
    struct walk_case { unsigned opcode, group; std::vector<unsigned> slots; };
    const walk_case cases[] = {
        /* One destination, two sources: operands 0..5. */
        { Kestrin::FMA_IADD_i32, 6, { 1, 3, 9, 4, 10, 15 } },
        { Kestrin::FMA_IADD_i32, 0, { 1 } },
        { Kestrin::FMA_IADD_i32, 1, { 3, 4 } },
        { Kestrin::FMA_IADD_i32, 2, { 1, 3, 4 } },
        { Kestrin::FMA_IADD_i32, 3, { 15 } },
        { Kestrin::FMA_IADD_i32, 4, { 9, 10 } },
        { Kestrin::FMA_IADD_i32, 5, { 9, 10, 15 } },
        { Kestrin::FMA_IADDC_i32, 1, { 3, 4, 5 } },
        /* No destination: group 2 starts at the sources. */
        { Kestrin::ADD_STORE_i32, 2, { 3, 4, 5 } },
        { Kestrin::ADD_STORE_i32, 0, {} },
        { Kestrin::FMA_NOP_i32, 6, { 15 } },
        { Kestrin::FMA_NOP_i32, 2, {} },
        /* A branch target is a source with its modifier list. */
        { Kestrin::ADD_BRANCH_f32, 6, { 3, 9, 4, 10, 5, 11, 15 } },
        { Kestrin::ADD_JUMP, 6, { 3, 9, 15 } },
        /* Without a row: walked by operand types. */
        { Kestrin::FMA_U8_TO_U32, 6, { 1, 3, 9, 15 } },
        { Kestrin::FMA_and_ADD_STORE_sBI_i32, 1, { 3, 4, 5, 6, 7 } },
        { TargetOpcode::COPY, 6, { 1, 3 } },
        { TargetOpcode::COPY, 3, {} },
        { TargetOpcode::PHI, 6, { 1 } },
        { Kestrin::CLAUSE_BEGIN, 6, { 3 } },
        { Kestrin::C_EOS, 6, {} },
        { Kestrin::PSEUDO_FI_i64, 2, { 1, 3 } },
    };
    for (const walk_case &c : cases)
        EXPECT_EQ(walk(c.opcode, c.group), c.slots) << "opcode " << c.opcode << " group " << c.group;
}

TEST(backend_isa_tables, slot_seek_lands_on_the_next_present_slot)
{
    const MCInstrDesc &d = *kestrinGetInstrDesc(Kestrin::FMA_IADD_i32);
    KestrinOperandSlotIterator it(d, 6);
    it.seek(4);
    EXPECT_EQ(it.Slot, 4u);
    EXPECT_EQ(it.OperandIndex, 3);
    it.seek(5); /* absent: slot 15 follows in hardware order */
    // Slot 10 is a larger number than 5 but belongs to source 4, so it comes before slot 5 in the
    // walk 3, 9, 4, 10, 5, 11, 15. Seeking by plain numeric order would stop there wrongly.
    EXPECT_EQ(it.Slot, 15u);
    EXPECT_EQ(it.OperandIndex, 5);
    KestrinOperandSlotIterator sources(d, 1);
    sources.seek(5);
    EXPECT_TRUE(sources.done());
    // Running off the end sets the group to 7, one past the last valid group, and that is how a
    // finished walk can be recognised.
    EXPECT_EQ(sources.Group, 7u);
    // Slot 11 would be the list of a third source, which this opcode lacks. Slots 16 and 0 lie
    // outside the slot range, and all three give the same all-ones answer.
    EXPECT_EQ(kestrinFindOperandSlotIndex(d, 11), ~0u);
    EXPECT_EQ(kestrinFindOperandSlotIndex(d, 16), ~0u);
    EXPECT_EQ(kestrinFindOperandSlotIndex(d, 0), ~0u);
}

TEST(backend_isa_tables, modifier_lists)
{
    const uint64_t list = kestrinModifierListOf({ 170, 132, 91 });
    // Three ids give a count of 3 in bits 4 to 7, and the low four bits stay zero. With the ids
    // following in order, the whole value is 0x5B84AA30.
    EXPECT_EQ(list & 0xFF, 0x30u);
    EXPECT_TRUE(kestrinModifierListHas(list, 132));
    EXPECT_FALSE(kestrinModifierListHas(list, 94));
    EXPECT_EQ(kestrinModifierListIds(list), (SmallVector<unsigned, 7>{ 170, 132, 91 }));
    EXPECT_EQ(kestrinModifierListOf({ 170 }), 0xAA10u); /* the spill list {tl} */
    // An empty list holds nothing, not even id 0. The search has to stop at the count, or the
    // unused zero bytes would look like a match.
    EXPECT_FALSE(kestrinModifierListHas(0, 0));
}

/* ---- Opcode predicates and small tables -------------------------------- */

TEST(backend_isa_tables, opcode_predicates_and_small_tables)
{
    for (unsigned op : { Kestrin::ADD_NOP_i32, Kestrin::FMA_NOP_i32, Kestrin::ADD_NOP_i64, Kestrin::FMA_NOP_i64 })
        EXPECT_TRUE(kestrinIsOpcodeGroupA(op));
    EXPECT_FALSE(kestrinIsOpcodeGroupA(Kestrin::FMA_MOV_i32));
    EXPECT_TRUE(kestrinIsOpcodeGroupB(Kestrin::ADD_BRANCHZ_s16));
    EXPECT_FALSE(kestrinIsOpcodeGroupB(Kestrin::ADD_BRANCHZ_i32));

    struct table_case { uint32_t n, quadwords, code, cap; bool embedded; };
    // The count is not limited to 1 to 8. For 0, 9 and 11 the answers fall back to one quadword
    // and code 0, and from 12 on the listed sizes are the count minus 11, so 14 gives 3 and 17
    // gives 6. The cap is not simply the count either: 7 gives 6 and 8 gives 5.
    const table_case cases[] = {
        { 0, 1, 0, 0, false }, { 1, 1, 0, 1, false }, { 2, 2, 1, 2, false }, { 3, 3, 3, 3, true },
        { 4, 3, 4, 4, false }, { 5, 4, 6, 5, true },  { 6, 5, 8, 6, true },  { 7, 5, 9, 6, false },
        { 8, 6, 11, 5, true }, { 9, 1, 0, 5, false }, { 11, 1, 0, 5, false }, { 12, 1, 0, 12, false },
        { 14, 3, 0, 14, false }, { 17, 6, 0, 17, false },
    };
    for (const table_case &c : cases) {
        EXPECT_EQ(kestrinTupleQuadwords(c.n), c.quadwords) << c.n;
        EXPECT_EQ(kestrinTupleCountCode(c.n), c.code) << c.n;
        EXPECT_EQ(kestrinCapValue(c.n), c.cap) << c.n;
        EXPECT_EQ(kestrinHasEmbeddedConstant(c.n), c.embedded) << c.n;
    }
    EXPECT_EQ(kestrinUnitRegister(0), 4u);
    EXPECT_EQ(kestrinUnitRegister(7), 1u);
    // Slots 3 and 8 are the ends of the source range, and their classes 56 and 61 lie the same
    // five steps apart. The result slot and the modifier slots get numbers outside that range.
    EXPECT_EQ(kestrinSlotRegisterClass(3), 56u);
    EXPECT_EQ(kestrinSlotRegisterClass(8), 61u);
    EXPECT_EQ(kestrinSlotRegisterClass(1), 62u);
    EXPECT_EQ(kestrinSlotRegisterClass(9), 70u);
}

TEST(backend_isa_tables, symbolic_operands)
{
    kestrin_fixture f;
    llvm::Function *fn = f.function("g");
    // Two separate operands with the same name and flags must compare equal, so the comparison
    // cannot rest on the identity of the operand objects.
    MachineOperand a = MachineOperand::CreateES("blend_descriptor_0", 1);
    MachineOperand b = MachineOperand::CreateES("blend_descriptor_0", 1);
    MachineOperand c = MachineOperand::CreateES("blend_descriptor_1", 1);
    MachineOperand g = MachineOperand::CreateGA(fn, 0, 1);
    MachineOperand g4 = MachineOperand::CreateGA(fn, 4, 1);
    MachineOperand imm = MachineOperand::CreateImm(3);
    EXPECT_TRUE(kestrinSameSymbolicOperand(a, b));
    EXPECT_FALSE(kestrinSameSymbolicOperand(a, c));
    EXPECT_FALSE(kestrinSameSymbolicOperand(g, a));
    EXPECT_TRUE(kestrinSameSymbolicOperand(g, g));
    // The offset is part of the identity: the same function at offset 0 and at offset 4 refers to
    // two different addresses.
    EXPECT_FALSE(kestrinSameSymbolicOperand(g, g4));
    // Changing only the target flags must break the match with the first operand, because the
    // flags affect how the symbol is referenced.
    b.setTargetFlags(2);
    EXPECT_FALSE(kestrinSameSymbolicOperand(a, b));
    // An immediate is not symbolic, so the answer is false even when it is compared with itself.
    // Callers have to compare such operands by other means.
    EXPECT_FALSE(kestrinSameSymbolicOperand(imm, imm));
}
