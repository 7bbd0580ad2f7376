/* The generated instruction-set tables and the per-opcode list index built
 * over them at first use. Plain data only: the simulator reads these. */
#include "compiler/backend/target/zuno_backend_isa.h"

#include <algorithm>

#include <llvm/ADT/ArrayRef.h>

#define GET_INSTRINFO_ENUM
#include "compiler/backend/target/KestrinGenInstrInfo.inc"

/* The generated tables and their lookups (not all used here: the key
 * lookups serve the back end's queries). */
namespace kestrin_isa_gen {

using namespace llvm;
using namespace llvm::Kestrin;

/* A selection step on the tuple's previous opcode, before the merge. */
struct kestrinp_message_after_step {
    uint16_t Message;
    uint8_t Order;
    uint8_t Kind;
    uint8_t Type;
    uint16_t Prev;
};

#define GET_KestrinMessageAfterSteps_IMPL
#define GET_KestrinRows_IMPL
#define GET_KestrinPredicates_IMPL
#define GET_KestrinMessages_IMPL
#define GET_KestrinMessageSteps_IMPL
#define GET_KestrinFieldDescs_IMPL
#define GET_KestrinFieldValues_IMPL
#define GET_KestrinConstraints_IMPL
#define GET_KestrinFieldPlacements_IMPL
#define GET_KestrinModifierPlacements_IMPL
#define GET_KestrinFeatureBits_IMPL
#define GET_KestrinExpansions_IMPL
#define GET_KestrinMembers_IMPL
#define GET_KestrinConditions_IMPL
#include "compiler/backend/target/KestrinGenSearchableTables.inc"

} // namespace kestrin_isa_gen

namespace {

using namespace kestrin_isa_gen;
using llvm::Kestrin::INSTRUCTION_LIST_END;

template <typename T, size_t N> constexpr uint32_t kestrinp_count(const T (&)[N])
{
    return uint32_t(N);
}

/* Every selection step, sorted by (message, order): the steps on a
 * modifier and those on the previous opcode (Condition the opcode), merged
 * at first use. */
constexpr uint32_t kestrinp_step_total =
    kestrinp_count(KestrinMessageSteps) + kestrinp_count(KestrinMessageAfterSteps);
kestrin_isa_message_step kestrinp_steps[kestrinp_step_total];

const kestrin_isa_tables kestrinp_tables = {
    KestrinRows,           kestrinp_count(KestrinRows),
    KestrinPredicates,     kestrinp_count(KestrinPredicates),
    KestrinMessages,       kestrinp_count(KestrinMessages),
    kestrinp_steps,        kestrinp_step_total,
    KestrinFieldDescs,     kestrinp_count(KestrinFieldDescs),
    KestrinFieldValues,    kestrinp_count(KestrinFieldValues),
    KestrinConstraints,    kestrinp_count(KestrinConstraints),
    KestrinFieldPlacements, kestrinp_count(KestrinFieldPlacements),
    KestrinModifierPlacements, kestrinp_count(KestrinModifierPlacements),
    KestrinFeatureBits,    kestrinp_count(KestrinFeatureBits),
    KestrinExpansions,     kestrinp_count(KestrinExpansions),
    KestrinMembers,        kestrinp_count(KestrinMembers),
    KestrinConditions,     kestrinp_count(KestrinConditions),
};

/* Per opcode: its row (or none) and its lists. */
constexpr uint16_t kestrinp_no_row = 0xFFFF;
struct kestrinp_index {
    uint16_t row[INSTRUCTION_LIST_END];
    kestrin_isa_lists lists[INSTRUCTION_LIST_END];
};
kestrinp_index kestrinp_index_data;

/* Start and length of each run of equal (opcode, slot) keys of a table
 * sorted by them; `set` stores one run. */
template <typename Row, typename Set>
void kestrinp_runs(const Row *rows, uint32_t count, Set set)
{
    for (uint32_t i = 0; i < count;) {
        uint32_t j = i;
        while (j < count && rows[j].Inst == rows[i].Inst && rows[j].Slot == rows[i].Slot)
            ++j;
        set(rows[i].Inst, rows[i].Slot, uint16_t(i), uint8_t(j - i));
        i = j;
    }
}

/* Start and length of each run of one opcode (`key`) in a table sorted
 * by it; `set` stores one run. */
template <typename Row, typename Key, typename Set>
void kestrinp_opcode_runs(const Row *rows, uint32_t count, Key key, Set set)
{
    for (uint32_t i = 0; i < count;) {
        uint32_t j = i;
        while (j < count && key(rows[j]) == key(rows[i]))
            ++j;
        set(key(rows[i]), uint16_t(i), uint8_t(j - i));
        i = j;
    }
}

void kestrinp_merge_steps()
{
    uint32_t n = 0;
    for (const kestrin_isa_message_step &st : KestrinMessageSteps)
        kestrinp_steps[n++] = st;
    for (const kestrinp_message_after_step &st : KestrinMessageAfterSteps)
        kestrinp_steps[n++] = { st.Message, st.Order, st.Kind, st.Type, st.Prev };
    std::sort(kestrinp_steps, kestrinp_steps + n, [](const kestrin_isa_message_step &a, const kestrin_isa_message_step &b) {
        return a.Message != b.Message ? a.Message < b.Message : a.Order < b.Order;
    });
}

void kestrinp_build_index()
{
    kestrinp_index &x = kestrinp_index_data;
    kestrinp_merge_steps();
    std::fill(std::begin(x.row), std::end(x.row), kestrinp_no_row);
    for (uint32_t i = 0; i < kestrinp_count(KestrinRows); ++i)
        x.row[KestrinRows[i].Inst] = uint16_t(i);

    /* Constraint rows of one opcode are consecutive: one run per opcode. */
    kestrinp_opcode_runs(KestrinConstraints, kestrinp_count(KestrinConstraints),
                         [](const kestrin_isa_constraint &c) { return c.Inst; },
                         [&](uint16_t op, uint16_t start, uint8_t n) {
                             x.lists[op].constraint_start = start;
                             x.lists[op].constraint_count = n;
                         });
    kestrinp_runs(KestrinFieldPlacements, kestrinp_count(KestrinFieldPlacements),
                  [&](uint16_t op, uint8_t slot, uint16_t start, uint8_t n) {
                      x.lists[op].field_start[slot - 9] = start;
                      x.lists[op].field_count[slot - 9] = n;
                  });
    kestrinp_runs(KestrinModifierPlacements, kestrinp_count(KestrinModifierPlacements),
                  [&](uint16_t op, uint8_t slot, uint16_t start, uint8_t n) {
                      x.lists[op].modifier_start[slot - 9] = start;
                      x.lists[op].modifier_count[slot - 9] = n;
                  });
    /* Expansions, sorted by (pseudo, order): one run per pseudo. */
    kestrinp_opcode_runs(KestrinExpansions, kestrinp_count(KestrinExpansions),
                         [](const kestrin_isa_expansion &e) { return e.Pseudo; },
                         [&](uint16_t op, uint16_t start, uint8_t n) {
                             x.lists[op].expansion_start = start;
                             x.lists[op].expansion_count = n;
                         });
    for (uint32_t r = 0; r < kestrinp_count(KestrinRows); ++r) {
        const kestrin_isa_row &row = KestrinRows[r];
        if (row.MessageEntry == 0xFFFF)
            continue;
        const kestrin_isa_message_step *b = kestrinp_steps;
        const kestrin_isa_message_step *e = b + kestrinp_step_total;
        const kestrin_isa_message_step *first = std::lower_bound(
            b, e, row.MessageEntry, [](const kestrin_isa_message_step &s, uint16_t m) { return s.Message < m; });
        const kestrin_isa_message_step *last = first;
        while (last != e && last->Message == row.MessageEntry)
            ++last;
        x.lists[row.Inst].step_start = uint16_t(first - b);
        x.lists[row.Inst].step_count = uint8_t(last - first);
    }
}

const kestrinp_index &kestrinp_get_index()
{
    /* Built by the first caller; later lookups (the encoder asks per
     * operand) only test the initialised flag. */
    static const bool built = (kestrinp_build_index(), true);
    (void)built;
    return kestrinp_index_data;
}

const kestrin_isa_lists kestrinp_empty_lists = {};

} // namespace

const kestrin_isa_tables *kestrin_isa_get_tables(void)
{
    kestrinp_get_index(); /* the merged steps */
    return &kestrinp_tables;
}

uint32_t kestrin_isa_opcode_count(void)
{
    return INSTRUCTION_LIST_END;
}

const kestrin_isa_row *kestrin_isa_row_of(uint32_t opcode)
{
    if (opcode >= INSTRUCTION_LIST_END)
        return nullptr;
    const uint16_t r = kestrinp_get_index().row[opcode];
    return r == kestrinp_no_row ? nullptr : &KestrinRows[r];
}

const kestrin_isa_lists *kestrin_isa_lists_of(uint32_t opcode)
{
    if (opcode >= INSTRUCTION_LIST_END)
        return &kestrinp_empty_lists;
    return &kestrinp_get_index().lists[opcode];
}

const kestrin_isa_row *kestrin_isa_decode(uint32_t unit, uint32_t is64, uint32_t word)
{
    for (const kestrin_isa_row &row : KestrinRows)
        if (row.Unit == unit && row.Is64 == (is64 != 0) && row.FixedMask != 0 &&
            (word & row.FixedMask) == row.FixedBits)
            return &row;
    return nullptr;
}

const kestrin_isa_expansion *kestrin_isa_expansions_of(uint32_t opcode, uint32_t *count)
{
    const kestrin_isa_lists &lists = *kestrin_isa_lists_of(opcode);
    *count = lists.expansion_count;
    return lists.expansion_count ? &KestrinExpansions[lists.expansion_start] : nullptr;
}

const kestrin_isa_message *kestrin_isa_message_at(uint32_t index)
{
    return index > 0xFFFF ? nullptr : kestrinLookupMessage(uint16_t(index));
}

const kestrin_isa_field_desc_row *kestrin_isa_field_desc_at(uint32_t index)
{
    return index > 0xFFFF ? nullptr : kestrinLookupFieldDesc(uint16_t(index));
}

const kestrin_isa_condition *kestrin_isa_condition_of(uint32_t code)
{
    return code > 0xFFFF ? nullptr : kestrinLookupCondition(uint16_t(code));
}

namespace {

/* What the word's derived fields say of the high half of the field word:
 * each names, by its encoding, the condition the encoder found holding.
 * `known` collects the bits those conditions fix, `high` their values;
 * false when two conditions disagree. `derived[k]` counts the derived
 * fields of slot 9 + k in the word and `unnamed[k]` those whose encoding
 * names no condition. */
struct kestrinp_high_half {
    uint32_t known = 0, high = 0;
    uint32_t derived[7] = {}, unnamed[7] = {};
    bool consistent = true;
};

bool kestrinp_is_derived(uint32_t kind)
{
    return kind == 1 || kind == 2 || kind == 4;
}

uint32_t kestrinp_bits(uint32_t word, uint32_t bit, uint32_t width)
{
    return width >= 32 ? word >> bit : (word >> bit) & ((1u << width) - 1);
}

/* The bit of the word where source slot `slot`'s 3-bit port selector
 * lies: its operand constraint's port, else 3 bits per source from bit 0. */
uint32_t kestrinp_port_of(const kestrin_isa_lists &lists, uint32_t slot)
{
    for (uint32_t i = 0; i < lists.constraint_count; ++i) {
        const kestrin_isa_constraint &c = KestrinConstraints[lists.constraint_start + i];
        if (c.Slot == slot && c.PortA < 128)
            return c.PortA;
    }
    return 3 * (slot - 3);
}

kestrinp_high_half kestrinp_read_high_half(uint32_t opcode, uint32_t word, uint32_t bits)
{
    kestrinp_high_half h;
    const kestrin_isa_lists &lists = *kestrin_isa_lists_of(opcode);
    /* An order field of the high half is what the word's port selectors
     * say (0, 1, 2: the first below, equal to, above the second): a
     * derived field naming another order is no encoding of the word. */
    for (uint32_t k = 0; k < 7; ++k)
        for (uint32_t i = 0; i < lists.field_count[k]; ++i) {
            const kestrin_isa_field_placement &p = KestrinFieldPlacements[lists.field_start[k] + i];
            const kestrin_isa_field_desc_row *d = kestrin_isa_field_desc_at(p.Desc);
            if (!d || d->Kind != 3 || p.DestBit < 32 || p.DestBit - 32u + d->Width > 31)
                continue;
            const uint32_t pa = kestrinp_port_of(lists, d->Operand0 + 3u), pb = kestrinp_port_of(lists, d->Operand1 + 3u);
            if (pa + 3 > bits || pb + 3 > bits)
                continue;
            const uint32_t a = (word >> pa) & 7, b = (word >> pb) & 7;
            const uint32_t order = a < b ? 0 : a == b ? 1 : 2, at = p.DestBit - 32u;
            const uint32_t ones = ((1u << d->Width) - 1) << at;
            h.known |= ones;
            h.high = (h.high & ~ones) | ((order << at) & ones);
        }
    for (uint32_t k = 0; k < 7; ++k)
        for (uint32_t i = 0; i < lists.field_count[k]; ++i) {
            const kestrin_isa_field_placement &p = KestrinFieldPlacements[lists.field_start[k] + i];
            const kestrin_isa_field_desc_row *d = kestrin_isa_field_desc_at(p.Desc);
            if (!d || !kestrinp_is_derived(d->Kind) || p.DestBit >= bits)
                continue;
            ++h.derived[k];
            const uint32_t code = kestrinp_bits(word, p.DestBit, d->Width);
            const kestrin_isa_field_value *v =
                code < 256 ? kestrinLookupFieldValue(p.Desc, uint8_t(code)) : nullptr;
            const kestrin_isa_condition *c = v ? kestrin_isa_condition_of(v->Modifier) : nullptr;
            if (!c) {
                ++h.unnamed[k];
                continue;
            }
            if ((h.high ^ c->Value) & h.known & c->Mask)
                h.consistent = false;
            h.known |= c->Mask;
            h.high |= c->Value;
        }
    return h;
}

} // namespace

uint64_t kestrin_isa_word_modifiers(uint32_t opcode, uint32_t word, uint32_t k, uint32_t *unread)
{
    uint32_t missed = 0;
    uint64_t list = 0;
    uint32_t count = 0;
    const kestrin_isa_row *row = kestrin_isa_row_of(opcode);
    if (row && k < 7) {
        const uint32_t bits = row->Unit == 1 ? 23 : 20;
        const kestrin_isa_lists &lists = *kestrin_isa_lists_of(opcode);
        const kestrinp_high_half h = kestrinp_read_high_half(opcode, word, bits);
        /* Derived fields give no modifier themselves: the fields of the
         * high half they fix do. One that names no condition is unread. */
        missed += h.consistent ? h.unnamed[k] : h.derived[k];
        for (uint32_t i = 0; i < lists.field_count[k]; ++i) {
            const kestrin_isa_field_placement &p = KestrinFieldPlacements[lists.field_start[k] + i];
            const kestrin_isa_field_desc_row *d = kestrin_isa_field_desc_at(p.Desc);
            const uint32_t width = d ? d->Width : 0;
            if (d && kestrinp_is_derived(d->Kind) && p.DestBit < bits)
                continue;
            /* The port order is no modifier: the selectors hold it. */
            if (d && d->Kind == 3 && p.DestBit >= 32)
                continue;
            uint32_t code = 0;
            if (p.DestBit < bits) {
                code = kestrinp_bits(word, p.DestBit, width);
            } else {
                /* A field of the high half reaches the word only through
                 * derived fields fixing every one of its bits. */
                const uint32_t at = p.DestBit - 32u, ones = width >= 32 ? ~0u : (1u << width) - 1;
                if (p.DestBit < 32 || at + width > 32 || !h.consistent || ((h.known >> at) & ones) != ones)
                    continue;
                code = (h.high >> at) & ones;
            }
            const bool named = d && (d->Kind == 0 || d->Kind == 6);
            const kestrin_isa_field_value *v =
                named && code < 256 ? kestrinLookupFieldValue(p.Desc, uint8_t(code)) : nullptr;
            if (!v || v->Modifier > 255 || (v->Modifier != 0 && count == 7)) {
                ++missed;
            } else if (v->Modifier != 0) {
                ++count;
                list |= uint64_t(v->Modifier) << (8 * count);
            }
        }
    }
    if (unread)
        *unread = missed;
    return list | uint64_t(count) << 4;
}
