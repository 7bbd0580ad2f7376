/* Small operations on symbol trees that the import, the interface checks,
 * the location assignment and the queries share, and the stage sequences
 * that walk a stage mask in order. */
#include <string.h>

#include "gles/linker/src/zuno_link_priv.h"

// Compares two declarations by shape, walking both trees in step; names play no part. Returns 1 on
// a match and 0 at the first difference.
int link_symbol_types_match(const link_symbol *a, const link_symbol *b)
{
    // Kinds must agree before anything below is read, because the kind-dependent fields share
    // storage and both sides are read by a's kind.
    if (a->explicit_location != b->explicit_location || a->kind != b->kind)
        return 0;
    // LINK_SEM_UNALLOCATED on either side matches any semantics; otherwise the two must be equal.
    if (a->semantics != b->semantics && a->semantics != LINK_SEM_UNALLOCATED && b->semantics != LINK_SEM_UNALLOCATED)
        return 0;
    switch (a->kind) {
    case LINK_TYPE_FLOAT:
    case LINK_TYPE_INT:
    case LINK_TYPE_BOOL:
    case LINK_TYPE_UINT:
        return 1;
    case LINK_TYPE_SAMPLER:
        return a->sampler_type == b->sampler_type;
    case LINK_TYPE_MATRIX:
        return a->matrix.column_kind == b->matrix.column_kind && a->matrix.columns == b->matrix.columns &&
               a->matrix.rows == b->matrix.rows && a->matrix.is_row_major == b->matrix.is_row_major;
    case LINK_TYPE_ATOMIC_COUNTER:
        return a->atomic.offset == b->atomic.offset;
    case LINK_TYPE_ARRAY:
        if (a->array.length != b->array.length || a->array.length_copy != b->array.length_copy)
            return 0;
        // A missing element matches only another missing element, and the recursion never gets a
        // null.
        if (!a->array.element || !b->array.element)
            return a->array.element == b->array.element;
        return link_symbol_types_match(a->array.element, b->array.element);
    case LINK_TYPE_STRUCT:
    case LINK_TYPE_BLOCK: {
        uint32_t count_a, count_b;
        link_symbol **members_a = link_symbol_members(a, &count_a);
        link_symbol **members_b = link_symbol_members(b, &count_b);
        if (count_a != count_b)
            return 0;
        // Members pair by position, so the same members in another order do not match unless their
        // types do. Two missing members agree; one missing member is a difference.
        for (uint32_t i = 0; i < count_a; ++i) {
            if (!members_a[i] || !members_b[i]) {
                if (members_a[i] != members_b[i])
                    return 0;
                continue;
            }
            if (!link_symbol_types_match(members_a[i], members_b[i]))
                return 0;
        }
        return 1;
    }
    default:
        // A kind not listed above matches nothing, not even itself.
        return 0;
    }
}

/* The children of a node: an array's element, or a structure's or block's
 * members. */
static link_symbol **linkp_children(link_symbol *symbol, uint32_t *count)
{
    if (symbol->kind == LINK_TYPE_ARRAY) {
        *count = symbol->array.element ? 1 : 0;
        // The address of the element field serves as a list of one, so callers can loop over
        // arrays and structures alike. A missing element gives a count of 0.
        return &symbol->array.element;
    }
    return link_symbol_members(symbol, count);
}

// Adds the parent's stage bits to every descendant and keeps the bits they had: a parent with 0x20
// over a child with 0x02 leaves the child at 0x22. Each child is updated before the recursion, so
// its own children receive the combined mask.
void link_symbol_propagate_stage_masks(link_symbol *symbol)
{
    uint32_t count;
    link_symbol **children = linkp_children(symbol, &count);
    for (uint32_t i = 0; i < count; ++i) {
        link_symbol *child = children[i];
        if (!child)
            continue;
        child->active_stages |= symbol->active_stages;
        child->allocated_stages |= symbol->allocated_stages;
        child->used_stages |= symbol->used_stages;
        child->declared_stages |= symbol->declared_stages;
        link_symbol_propagate_stage_masks(child);
    }
}

// Overwrites the semantics of all descendants, whatever they held. The root is not written.
static void linkp_set_semantics(link_symbol *symbol, uint32_t semantics)
{
    uint32_t count;
    link_symbol **children = linkp_children(symbol, &count);
    for (uint32_t i = 0; i < count; ++i) {
        if (!children[i])
            continue;
        children[i]->semantics = semantics;
        linkp_set_semantics(children[i], semantics);
    }
}

void link_symbol_propagate_semantics(link_symbol *symbol)
{
    linkp_set_semantics(symbol, symbol->semantics);
}

// Copies the table index and the uniform buffer flag down the whole tree. Unlike the stage masks,
// these replace the child's values.
void link_symbol_propagate_table_index(link_symbol *symbol)
{
    uint32_t count;
    link_symbol **children = linkp_children(symbol, &count);
    for (uint32_t i = 0; i < count; ++i) {
        if (!children[i])
            continue;
        children[i]->table_index = symbol->table_index;
        children[i]->needs_uniform_buffer_memory = symbol->needs_uniform_buffer_memory;
        link_symbol_propagate_table_index(children[i]);
    }
}

/* The fragment inputs the linker makes itself when a stage reads them. */
struct linkp_builtin_row {
    uint32_t semantics;
    uint32_t scalar_size;
    uint32_t vector_size;
    uint32_t is_unsigned;
    uint8_t aux_qualifier;
};
static const linkp_builtin_row linkp_builtin_rows[] = {
    { LINK_SEM_IS_FRONT_FACING, 1, 1, 1, 10 },
    { LINK_SEM_POINT_COORD, 1, 2, 0, 10 },
    { LINK_SEM_FRAG_COORD, 2, 4, 0, 9 },
    { LINK_SEM_HELPER_INVOCATION, 1, 1, 1, 10 },
    { LINK_SEM_FRAG_DEPTH, 1, 1, 0, 0 },
};

// Clears the symbol, then fills it from the row with the same semantics. If no row matches, it
// stays cleared apart from the defaults set first: no stages and no semantics taken from the
// argument.
void link_builtin_symbol_init(uint32_t semantics, link_symbol *symbol)
{
    memset(symbol, 0, sizeof(*symbol));
    /* "No slot" in every stage, as imported symbols start. */
    for (int32_t &location : symbol->stage_location)
        location = -1;
    // Zero is a usable location, index or binding, so the cleared value cannot mean "none"; -1
    // does.
    symbol->assigned_location = -1;
    symbol->explicit_location = -1;
    symbol->block_index = -1;
    symbol->binding = -1;
    symbol->location_count = 1;
    symbol->byte_size = 1;
    for (const linkp_builtin_row &row : linkp_builtin_rows) {
        if (row.semantics != semantics)
            continue;
        symbol->kind = LINK_TYPE_FLOAT;
        symbol->semantics = semantics;
        symbol->basic.scalar_size = row.scalar_size;
        symbol->basic.vector_size = row.vector_size;
        symbol->basic.is_unsigned = row.is_unsigned;
        symbol->basic.aux_qualifier = row.aux_qualifier;
        // Fragment is stage 5, so this is 0x20. used_stages stays 0.
        const uint8_t fragment = 1u << LINK_SLOT_FRAGMENT;
        symbol->active_stages = fragment;
        symbol->allocated_stages = fragment;
        symbol->declared_stages = fragment;
        return;
    }
}

// Reads the matrix fields without checking the kind. Those fields share storage with other kinds',
// so the symbol must be a matrix.
void link_symbol_matrix_size(const link_symbol *symbol, uint32_t *columns, uint32_t *rows)
{
    *columns = symbol->matrix.columns;
    *rows = symbol->matrix.rows;
}

uint32_t link_symbol_semantics(const link_symbol *symbol)
{
    return symbol->semantics;
}

// Gives the element stride of a trailing array of length 0. The result is 0 if there are no
// members, the last one is missing, or it is anything else.
uint32_t link_block_unsized_array_stride(const link_symbol *block)
{
    uint32_t count;
    link_symbol **members = link_symbol_members(block, &count);
    if (count == 0 || !members[count - 1])
        return 0;
    const link_symbol *last = members[count - 1];
    return last->kind == LINK_TYPE_ARRAY && last->array.length == 0 ? last->array.element_stride : 0;
}

/* ---- Stage sequences ---- */

struct linkp_sequence_table {
    // One word for each of the 2^6 stage masks. A word packs stage numbers in 3 bits each, lowest
    // stage first; six stages and the end mark take 21 bits.
    uint32_t words[64];
};

static constexpr linkp_sequence_table linkp_make_sequences()
{
    linkp_sequence_table table = {};
    for (uint32_t mask = 0; mask < 64; ++mask) {
        uint32_t word = 0, shift = 0;
        for (uint32_t stage = 0; stage < LINK_SLOT_COUNT; ++stage) {
            if (mask & (1u << stage)) {
                word |= stage << shift;
                shift += 3;
            }
        }
        // The end mark is needed because the unused bits are zero, which would read as stage 0,
        // compute. For mask 0x22 the word is 1 + (5 << 3) + (6 << 6) = 425.
        table.words[mask] = word | (uint32_t)LINK_SLOT_NONE << shift;
    }
    return table;
}

/* Built at compile time: the walk over a mask is one table read. */
static constexpr linkp_sequence_table linkp_sequences = linkp_make_sequences();
static_assert(linkp_sequences.words[0x22] == 425, "vertex then fragment");
static_assert(linkp_sequences.words[0] == 6, "an empty mask ends at once");

// A caller takes the low 3 bits as the next stage and shifts right by 3 until it meets
// LINK_SLOT_NONE. Bits above the six stages are dropped, which also keeps the index inside the
// table.
uint32_t link_stage_sequence(uint32_t mask)
{
    return linkp_sequences.words[mask & 63u];
}
