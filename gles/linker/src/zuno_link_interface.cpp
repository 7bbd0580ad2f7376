/* Interface matching: every stage's declaration of a shared uniform,
 * block, sampler, image, atomic counter or varying must agree with the
 * program's merged entry. Disagreements are explained in the link log;
 * nothing here changes a symbol. */
#include <string.h>

#include <algorithm>

#include "cutils/cstr/zuno_cutils_cstr.h"
#include "gles/linker/src/zuno_link_interface.h"

/* Detail lines in the order the report writes them. */
static const struct {
    // One set bit is enough to write the line. The qualifier entry combines two bits, so a matrix
    // or a vector qualifier mismatch gives the same text, and gives it once.
    uint32_t bits;
    // Holds no tab or line break; the report adds both, and counts them when it reserves space.
    const char *text;
} linkp_mismatch_lines[] = {
    { LINK_MISMATCH_KIND, "The data type does not match." },
    { LINK_MISMATCH_MEMBER_NAME, "The symbol name does not match." },
    { LINK_MISMATCH_ARRAY_ELEMENT, "Arrays do not match." },
    { LINK_MISMATCH_ARRAY_SIZE, "The array size does not match." },
    { LINK_MISMATCH_MEMBER_COUNT, "The table members count does not match." },
    { LINK_MISMATCH_COLUMN_KIND, "The matrix element type does not match." },
    { LINK_MISMATCH_COLUMNS, "Matrix columns do not match." },
    { LINK_MISMATCH_ROWS, "Matrix rows do not match." },
    { LINK_MISMATCH_MAJOR_STRIDE, "The matrix stride does not match." },
    { LINK_MISMATCH_ROW_MAJOR, "The matrix memory layout does not match." },
    { LINK_MISMATCH_VECTOR_SIZE, "The vector size does not match." },
    { LINK_MISMATCH_MATRIX_QUALIFIER | LINK_MISMATCH_QUALIFIER, "The qualifier does not match." },
    { LINK_MISMATCH_PRECISION, "The precision does not match." },
    { LINK_MISMATCH_SAMPLER_TYPE, "The sampler type does not match." },
    { LINK_MISMATCH_BINDING, "The binding does not match." },
    { LINK_MISMATCH_LOCATION, "The location does not match." },
    { LINK_MISMATCH_BLOCK_LAYOUT, "The layout qualifier does not match." },
    { LINK_MISMATCH_INSTANCE_NAME, "Block's instance name does not match." },
};

// Works in two passes over the table: the first sums the bytes, the second writes them. Bits
// without a table entry, such as LINK_MISMATCH_STRUCT, add no line, because the nested members
// have already logged theirs.
void link_mismatch_report(link_log *log, uint32_t bits)
{
    size_t total = 0;
    for (const auto &line : linkp_mismatch_lines)
        if (bits & line.bits)
            total += strlen(line.text) + 2;
    // The space for the whole list is reserved before the first append, so a failed reservation
    // leaves out the list instead of cutting it off in the middle of a line.
    if (total == 0 || link_log_reserve(log, total) != 0)
        return;
    for (const auto &line : linkp_mismatch_lines)
        if (bits & line.bits) {
            link_log_append_raw(log, "\t", 1);
            link_log_append_raw(log, line.text, strlen(line.text));
            link_log_append_raw(log, "\n", 1);
        }
}

static int linkp_is_builtin_name(const char *name)
{
    return name && cutils_cstr_strncmp(name, "gl_", 3) == 0;
}

// Two null names count as equal and one null name differs from any string; only real strings reach
// link_names_equal.
static int linkp_same_name(const char *a, const char *b)
{
    if (!a || !b)
        return a == b;
    return link_names_equal(a, b);
}

// A negative location means none was declared, and that agrees with everything: 2 against -1
// passes, 2 against 3 is a mismatch.
static uint32_t linkp_location_bits(const link_symbol *a, const link_symbol *b, const link_compare_mode *mode)
{
    return mode->compare_locations && a->explicit_location >= 0 && b->explicit_location >= 0 &&
                   a->explicit_location != b->explicit_location
               ? LINK_MISMATCH_LOCATION
               : 0u;
}

static uint32_t linkp_precision_bits(const link_symbol *a, const link_symbol *b, const link_compare_mode *mode)
{
    /* Precision only matters where both stages use the variable, and
     * differently from each other. */
    return mode->compare_precision && a->used_stages && b->used_stages && a->used_stages != b->used_stages &&
                   a->precision != b->precision
               ? LINK_MISMATCH_PRECISION
               : 0u;
}

// Follows the same rule as locations: a negative binding is undeclared, and only two declared,
// different bindings disagree.
static uint32_t linkp_binding_bits(const link_symbol *a, const link_symbol *b)
{
    return a->binding >= 0 && b->binding >= 0 && a->binding != b->binding ? LINK_MISMATCH_BINDING : 0u;
}

// Declared ahead because it and linkp_compare_members call each other to descend into nested
// structures.
static uint32_t linkp_compare(const link_symbol *a, const link_symbol *b, const link_compare_mode *mode,
                              link_log *log);

/* Members of a structure or block: 0 when they match, else `fail`. */
static uint32_t linkp_compare_members(const link_symbol *a, const link_symbol *b, const link_compare_mode *mode,
                                      link_log *log, uint32_t fail)
{
    uint32_t count_a = 0, count_b = 0;
    link_symbol **ma = link_symbol_members(a, &count_a);
    link_symbol **mb = link_symbol_members(b, &count_b);
    // The counts must agree before the loop, which indexes both member arrays with one counter.
    if (count_a != count_b) {
        if (log)
            link_mismatch_report(log, LINK_MISMATCH_MEMBER_COUNT);
        return fail;
    }
    for (uint32_t i = 0; i < count_a; ++i) {
        if (!ma[i] || !mb[i])
            return ma[i] == mb[i] ? 0u : fail;
        // Members are paired by position, so the same members declared in another order already
        // fail here.
        if (!linkp_same_name(ma[i]->name, mb[i]->name)) {
            if (log)
                link_mismatch_report(log, LINK_MISMATCH_MEMBER_NAME);
            return fail;
        }
        // The nested call logs what it finds further down; the member's own bits are logged here.
        // The parent then gets just `fail`, so a vector size mismatch inside a structure reaches
        // it as LINK_MISMATCH_STRUCT. The first member that differs ends the comparison.
        const uint32_t bits = linkp_compare(ma[i], mb[i], mode, log);
        if (bits) {
            if (log)
                link_mismatch_report(log, bits);
            return fail;
        }
    }
    return 0;
}

/* The mismatch bits of a against b; lines of nested members are logged on
 * the way, the bits themselves are left to the caller. */
static uint32_t linkp_compare(const link_symbol *a, const link_symbol *b, const link_compare_mode *mode,
                              link_log *log)
{
    // The cases below read the fields that belong to a->kind from both symbols, so the kinds must
    // be equal before the switch.
    if (a->kind != b->kind)
        return LINK_MISMATCH_KIND;
    uint32_t bits = 0;
    switch (a->kind) {
    case LINK_TYPE_FLOAT:
    case LINK_TYPE_INT:
    case LINK_TYPE_BOOL:
    case LINK_TYPE_UINT:
        if (a->basic.vector_size != b->basic.vector_size)
            bits |= LINK_MISMATCH_VECTOR_SIZE;
        bits |= linkp_location_bits(a, b, mode) | linkp_precision_bits(a, b, mode);
        // Only the low three bits of the qualifier take part: 0x9 and 0x1 match, 0x1 and 0x2 do
        // not.
        if ((a->basic.aux_qualifier & 7u) != (b->basic.aux_qualifier & 7u))
            bits |= LINK_MISMATCH_QUALIFIER;
        break;
    case LINK_TYPE_SAMPLER:
        if (a->sampler_type != b->sampler_type)
            bits |= LINK_MISMATCH_SAMPLER_TYPE;
        bits |= linkp_binding_bits(a, b) | linkp_location_bits(a, b, mode);
        break;
    case LINK_TYPE_MATRIX:
        if (a->matrix.column_kind != b->matrix.column_kind)
            bits |= LINK_MISMATCH_COLUMN_KIND;
        if (a->matrix.columns != b->matrix.columns)
            bits |= LINK_MISMATCH_COLUMNS;
        if (a->matrix.rows != b->matrix.rows)
            bits |= LINK_MISMATCH_ROWS;
        /* Columns of a lower precision pack tighter: where precisions may
         * differ (varyings, each stage with its own layout), so may the
         * strides. */
        if (a->matrix.major_stride != b->matrix.major_stride &&
            (mode->compare_precision || a->precision == b->precision))
            bits |= LINK_MISMATCH_MAJOR_STRIDE;
        if (a->matrix.is_row_major != b->matrix.is_row_major)
            bits |= LINK_MISMATCH_ROW_MAJOR;
        bits |= linkp_location_bits(a, b, mode) | linkp_precision_bits(a, b, mode);
        if ((a->matrix.aux_qualifier & 7u) != (b->matrix.aux_qualifier & 7u))
            bits |= LINK_MISMATCH_MATRIX_QUALIFIER;
        break;
    case LINK_TYPE_ARRAY:
        // Both stored lengths have to agree; a difference in either one gives the array size line.
        if (a->array.length != b->array.length || a->array.length_copy != b->array.length_copy)
            bits |= LINK_MISMATCH_ARRAY_SIZE;
        bits |= linkp_binding_bits(a, b) | linkp_location_bits(a, b, mode);
        // Two arrays that both lack an element type match; if one of them has it, they do not.
        if (!a->array.element || !b->array.element) {
            if (a->array.element != b->array.element)
                bits |= LINK_MISMATCH_ARRAY_ELEMENT;
        } else {
            // The element's bits are logged here and reduced to one for the caller. For vec3[4]
            // against vec4[4], the vector size line is written first, then
            // LINK_MISMATCH_ARRAY_ELEMENT goes up and becomes "Arrays do not match."
            const uint32_t element = linkp_compare(a->array.element, b->array.element, mode, log);
            if (element) {
                if (log)
                    link_mismatch_report(log, element);
                bits |= LINK_MISMATCH_ARRAY_ELEMENT;
            }
        }
        break;
    case LINK_TYPE_STRUCT:
        bits |= linkp_location_bits(a, b, mode);
        // A different type name is already a mismatch, but the members are still compared so that
        // their lines reach the log too.
        if (!linkp_same_name(a->type_name, b->type_name))
            bits |= LINK_MISMATCH_STRUCT;
        bits |= linkp_compare_members(a, b, mode, log, LINK_MISMATCH_STRUCT);
        break;
    case LINK_TYPE_BLOCK:
        // Only the low byte of the layout is compared, and only when the mode asks for it; higher
        // bits may differ between stages.
        if (mode->compare_block_layout && (a->block.layout & 0xffu) != (b->block.layout & 0xffu))
            bits |= LINK_MISMATCH_BLOCK_LAYOUT;
        if (mode->compare_bindings)
            bits |= linkp_binding_bits(a, b);
        // Only whether an instance name exists is compared, never its spelling, and only when both
        // blocks need uniform buffer memory.
        if (a->needs_uniform_buffer_memory && b->needs_uniform_buffer_memory &&
            (a->block.has_instance_name != 0) != (b->block.has_instance_name != 0))
            bits |= LINK_MISMATCH_INSTANCE_NAME;
        bits |= linkp_compare_members(a, b, mode, log, LINK_MISMATCH_BLOCK);
        break;
    // Kinds without a case here match on their kind alone.
    default:
        break;
    }
    return bits;
}

// Returns 1 for a match and 0 otherwise. A null log makes it a silent test. With a log, lines for
// nested members come before those of the symbols themselves, since linkp_compare writes on its
// way down and the outer bits follow here.
int link_symbol_compare(const link_symbol *a, const link_symbol *b, const link_compare_mode *mode, link_log *log)
{
    const uint32_t bits = linkp_compare(a, b, mode, log);
    if (bits && log)
        link_mismatch_report(log, bits);
    return bits == 0;
}

// Returns 0 when the stage's declaration agrees with the merged entry, else 3. The types are
// compared silently first; only on a mismatch is the headline written and the comparison repeated
// with the log, so the detail lines land below their headline.
int link_symbol_check_declaration(const link_symbol *merged, const link_symbol *declaration,
                                  const link_compare_mode *mode, uint32_t stage, link_log *log)
{
    // The merged entry can be this very declaration, which then has nothing to disagree with.
    if (merged == declaration)
        return 0;
    // Built-in names skip the type comparison but still go through the invariance check below.
    if (mode->compare_types && !linkp_is_builtin_name(declaration->name) &&
        !link_symbol_compare(merged, declaration, mode, nullptr)) {
        if (log) {
            // Names a stage that already holds the variable: the first active one, or the first
            // allocated one when none is active. If neither mask yields a slot below
            // LINK_SLOT_COUNT, the message speaks of earlier shader stages in general.
            uint32_t earlier = link_mask_first_stage(merged->active_stages);
            if (earlier >= LINK_SLOT_COUNT)
                earlier = link_mask_first_stage(merged->allocated_stages);
            const char *name = declaration->name ? declaration->name : "";
            const char *merged_name = merged->name ? merged->name : "";
            if (earlier < LINK_SLOT_COUNT)
                link_log_addf(log, mode->code, "The %s %s variable %s does not match the %s variable %s.",
                              link_stage_name(stage), link_type_kind_name(declaration), name,
                              link_stage_name(earlier), merged_name);
            else
                link_log_addf(log, mode->code,
                              "The %s %s variable %s does not match the %s variable declared in earlier shader "
                              "stages.",
                              link_stage_name(stage), link_type_kind_name(declaration), name, merged_name);
            link_symbol_compare(merged, declaration, mode, log);
        }
        return 3;
    }
    if (mode->check_invariance && merged->is_invariant != declaration->is_invariant) {
        if (log)
            link_log_addf(log, "L0008", "The variable %s %s is declared with inconsistent invariant qualifiers.\n",
                          link_type_kind_name(declaration), declaration->name ? declaration->name : "");
        return 3;
    }
    return 0;
}

// Returns 1 when a producer's output can feed a consumer's input. It writes no log and builds its
// own mode, which, unlike the varyings mode of link_compare_mode_for_kind, also compares
// precision. An input with a built-in name matches whatever the output is.
int link_symbol_interfaces_match(const link_symbol *output, const link_symbol *input, uint32_t language)
{
    link_compare_mode mode;
    memset(&mode, 0, sizeof(mode));
    memcpy(mode.code, "L0008", 6);
    mode.compare_types = 1;
    mode.compare_precision = 1;
    mode.compare_locations = 1;
    mode.check_invariance = language == 1;
    if (output == input || linkp_is_builtin_name(input->name))
        return 1;
    if (!link_symbol_compare(output, input, &mode, nullptr))
        return 0;
    // Reached only with matching types; in language 1 the two sides must also agree on invariance.
    return !mode.check_invariance || output->is_invariant == input->is_invariant;
}

/* An interface block without instance name whose members are visible as
 * plain names. */
static const link_symbol *linkp_anonymous_block(const link_symbol *symbol)
{
    // The test is made on the symbol with its arrays stripped. Null, a symbol of another kind and
    // a block with an instance name all give null.
    const link_symbol *block = link_symbol_strip_arrays(symbol);
    if (!block || block->kind != LINK_TYPE_BLOCK || block->block.has_instance_name)
        return nullptr;
    return block;
}

/* ---- Block members visible as plain names ----
 *
 * The members of every block without instance name, sorted by name hash
 * and, within one hash, in the order a walk over the blocks and their
 * members meets them: a uniform or a block looks up only the members of
 * its names and finds the conflicts that walk finds first. */

struct link_member_entry {
    // Only narrows the search: different names can share a hash, so users of an entry compare the
    // names as well.
    uint32_t hash;
    uint32_t block; /* position in the program's block list */
    // Running number from the walk that fills the index. It rises with the block position, so
    // entries of one hash are also in ascending block order.
    uint64_t order;
    const link_symbol *member;
};

static uint32_t linkp_member_hash(const char *name)
{
    // FNV-1a: xor the byte in, then multiply, wrapping at 32 bits. The cast to uint8_t keeps bytes
    // above 127 from being sign-extended. A null and an empty name both give the start value;
    // linkp_same_name tells them apart later.
    uint32_t h = 2166136261u;
    for (const char *c = name; c && *c; ++c)
        h = (h ^ (uint8_t)*c) * 16777619u;
    return h;
}

// Counts the members in one walk, allocates, then fills in a second walk. Returns 0, also when
// there is nothing to index (entries stay null), or 2 without memory. The index keeps pointers to
// the block list and its symbols, so both must outlive it.
int link_member_index_build(cctx_context *ctx, link_member_index *index, const link_symbol_list *blocks)
{
    index->blocks = blocks;
    index->entries = nullptr;
    index->count = 0;
    uint64_t n = 0;
    for (uint64_t i = 0; blocks && i < blocks->count; ++i) {
        uint32_t count = 0;
        if (const link_symbol *block = linkp_anonymous_block(blocks->entries[i].symbol))
            if (link_symbol_members(block, &count))
                n += count;
    }
    if (n == 0)
        return 0;
    // Guards the multiplication for the allocation and the narrowing of block positions to 32
    // bits. `blocks` cannot be null here, because a null list leaves n at 0.
    if (n > SIZE_MAX / sizeof(link_member_entry) || blocks->count > UINT32_MAX)
        return 2;
    link_member_entry *entries =
        static_cast<link_member_entry *>(linkp_heap_alloc(&ctx->cpom.heap, (size_t)n * sizeof(link_member_entry)));
    if (!entries)
        return 2;
    // The first walk also counted null members, so k may end below n; k, not n, becomes the entry
    // count.
    uint64_t k = 0;
    for (uint64_t i = 0; i < blocks->count; ++i) {
        const link_symbol *block = linkp_anonymous_block(blocks->entries[i].symbol);
        uint32_t count = 0;
        link_symbol **members = block ? link_symbol_members(block, &count) : nullptr;
        for (uint32_t m = 0; members && m < count; ++m)
            if (members[m])
                entries[k++] = { linkp_member_hash(members[m]->name), (uint32_t)i, k, members[m] };
    }
    // std::sort does not keep equal elements in place, so `order` has to break ties within a hash
    // for the first conflict to stay the same one.
    std::sort(entries, entries + k, [](const link_member_entry &a, const link_member_entry &b) {
        return a.hash != b.hash ? a.hash < b.hash : a.order < b.order;
    });
    // Stored only once the array is complete; a failed build leaves the index in its empty state
    // of null and 0.
    index->entries = entries;
    index->count = k;
    return 0;
}

void link_member_index_free(link_member_index *index)
{
    // Leaves the index looking like one that was built without members, for which both conflict
    // checks return 0.
    cmem_heap_free(index->entries);
    index->entries = nullptr;
    index->count = 0;
}

/* The first entry of a name's hash (end when none). */
static const link_member_entry *linkp_members_of(const link_member_index *index, const char *name,
                                                 const link_member_entry **end)
{
    // Binary search over the hash order gives the start, and a short walk gives the end. The range
    // may contain other names with the same hash; without a match, the result equals *end.
    const uint32_t hash = linkp_member_hash(name);
    const link_member_entry *entries = index->entries;
    const link_member_entry *all_end = entries + index->count;
    const link_member_entry *first = std::lower_bound(
        entries, all_end, hash, [](const link_member_entry &e, uint32_t h) { return e.hash < h; });
    const link_member_entry *last = first;
    while (last != all_end && last->hash == hash)
        ++last;
    *end = last;
    return first;
}

// Not null for a position taken from an entry, since only members of blocks without instance name
// are indexed. The callers rely on this when they read the block's name.
static const link_symbol *linkp_index_block(const link_member_index *index, uint32_t position)
{
    return linkp_anonymous_block(index->blocks->entries[position].symbol);
}

// Returns 3 and logs the first block member that clashes with the uniform, else 0. Kind and name
// have to be the same before the types are looked at.
int link_check_uniform_block_member_conflict(const link_symbol *uniform, const link_member_index *index,
                                             const link_compare_mode *mode, link_log *log)
{
    if (!index->entries)
        return 0;
    const link_member_entry *end = nullptr;
    for (const link_member_entry *e = linkp_members_of(index, uniform->name, &end); e != end; ++e) {
        const link_symbol *member = e->member;
        if (member->kind != uniform->kind || !linkp_same_name(member->name, uniform->name))
            continue;
        // Two samplers with different declared bindings, say 1 and 2, do not clash; with -1 and 2
        // the check goes on.
        if (member->kind == LINK_TYPE_SAMPLER && linkp_binding_bits(member, uniform))
            continue;
        const uint32_t bits = linkp_compare(member, uniform, mode, nullptr);
        const bool examined = member->kind >= LINK_TYPE_FLOAT && member->kind <= LINK_TYPE_ARRAY &&
                              member->kind != LINK_TYPE_ATOMIC_COUNTER;
        // An equal declaration is the conflict here: a uniform float `scale` clashes with a block
        // member float `scale`. For atomic counters and for kinds outside the range from
        // LINK_TYPE_FLOAT to LINK_TYPE_ARRAY, the same name and kind are enough, whatever the
        // comparison found.
        if (bits == 0 || !examined) {
            const link_symbol *block = linkp_index_block(index, e->block);
            if (log)
                link_log_addf(log, "Validate: ",
                              "Shaders use a uniform variable %s that conflicts with the member of the uniform "
                              "block %s which have no instance object.",
                              uniform->name ? uniform->name : "", block->name ? block->name : "");
            return 3;
        }
    }
    return 0;
}

// Returns 3 when a member of this block equals a member of another block without instance name,
// else 0. Blocks with an instance name are left alone, as their members are not visible as plain
// names.
int link_check_block_member_conflict(const link_symbol *block_symbol, const link_member_index *index,
                                     const link_compare_mode *mode, link_log *log)
{
    const link_symbol *block = linkp_anonymous_block(block_symbol);
    if (!block || !index->entries)
        return 0;
    uint32_t count = 0;
    link_symbol **members = link_symbol_members(block, &count);
    /* The line names the first other block holding a conflicting member:
     * the least position over all of this block's members. */
    uint64_t first = UINT64_MAX;
    // `first` only falls. Once one member has found block 5, the next members look only at blocks
    // 0 to 4, and since a hash's entries ascend by block, the inner loop can stop at the first
    // position that is not lower.
    for (uint32_t m = 0; members && m < count; ++m) {
        if (!members[m])
            continue;
        const link_member_entry *end = nullptr;
        for (const link_member_entry *e = linkp_members_of(index, members[m]->name, &end);
             e != end && e->block < first; ++e) {
            const link_symbol *other = linkp_index_block(index, e->block);
            // A block of the same name is the same block as another stage may declare it, so
            // sharing members with it is no conflict.
            if (other == block || linkp_same_name(other->name, block->name) ||
                !linkp_same_name(members[m]->name, e->member->name) ||
                !link_symbol_compare(members[m], e->member, mode, nullptr))
                continue;
            first = e->block;
        }
    }
    // Positions fit in 32 bits, so UINT64_MAX cannot be a real block and can mean that none was
    // found.
    if (first == UINT64_MAX)
        return 0;
    const link_symbol *other = linkp_index_block(index, (uint32_t)first);
    if (log)
        link_log_addf(log, "Validate: ",
                      "Shaders use a uniform block with no instance object %s that conflicts with the "
                      "member of the uniform block %s which have no instance object.",
                      block->name ? block->name : "", other->name ? other->name : "");
    return 3;
}

// Turns a resource kind and language into the set of checks to run. The memset clears every check
// first, so a kind without a case keeps compare_types at 0 and link_validate_resources returns 0
// for it at once.
void link_compare_mode_for_kind(link_compare_mode *mode, uint32_t kind, uint32_t language)
{
    memset(mode, 0, sizeof(*mode));
    const char *code = "L0001";
    switch (kind) {
    case LINK_RESOURCE_UNIFORMS:
        mode->compare_types = mode->compare_precision = mode->compare_locations = 1;
        break;
    case LINK_RESOURCE_UNIFORM_BLOCKS:
    case LINK_RESOURCE_STORAGE_BLOCKS:
        // Precision stays off for blocks. Matrix members whose precisions differ may therefore
        // have different strides, while equal precisions still require equal strides.
        mode->compare_types = mode->compare_block_layout = mode->compare_bindings = 1;
        break;
    case LINK_RESOURCE_ATOMIC_COUNTERS:
        mode->compare_types = mode->compare_precision = mode->compare_bindings = 1;
        break;
    case LINK_RESOURCE_IMAGES:
    case LINK_RESOURCE_SAMPLERS:
        mode->compare_types = mode->compare_precision = mode->compare_locations = mode->compare_bindings = 1;
        break;
    case LINK_RESOURCE_VARYINGS:
        code = "L0008";
        // Varyings are the one kind that looks for inputs without an output. Language 1 adds the
        // invariance rules and also checks declarations that the stage does not use.
        mode->compare_types = mode->compare_locations = mode->check_unmatched_inputs = 1;
        if (language == 1)
            mode->check_invariance = mode->all_declared = 1;
        break;
    default:
        code = "";
        break;
    }
    cutils_cstr_strncpy(mode->code, sizeof(mode->code), code, sizeof(mode->code) - 1);
    // In these languages declarations of every kind are compared even if inactive; otherwise
    // link_validate_resources skips those not active in their stage.
    if (language == 2 || language == 4 || language == 8)
        mode->all_declared = 1;
}

// The highest stage slot in the mask: 0x5 gives 2, and 0 gives LINK_SLOT_NONE. Bits at or above
// LINK_SLOT_COUNT are ignored.
static uint32_t linkp_highest(uint32_t mask)
{
    for (uint32_t s = LINK_SLOT_COUNT; s-- > 0;)
        if (mask & (1u << s))
            return s;
    return LINK_SLOT_NONE;
}

/* The merged entry of a stage's declaration. */
static const link_symbol *linkp_merged_entry(const link_symbol_lookup *program, const link_symbol *symbol,
                                             uint32_t kind)
{
    // A negative result means the name has no merged entry; the caller gets null and skips the
    // declaration.
    const int64_t found = link_symbol_lookup_find(program, symbol, kind == LINK_RESOURCE_VARYINGS);
    return found >= 0 ? program->list->entries[found].symbol : nullptr;
}

/* The built-in invariance rules of the 1.00 language. */
static int linkp_builtin_invariance(const link_symbol *symbol, link_compare_mode *mode, link_log *log)
{
    // The mode doubles as memory between calls: gl_Position and gl_PointSize record their
    // invariance, gl_FragCoord and gl_PointCoord read it. The vertex built-ins must come first,
    // because the flags start at 0 and an invariant fragment built-in would otherwise be reported.
    switch (symbol->semantics) {
    case LINK_SEM_CLIP_POSITION:
        mode->position_invariant = symbol->is_invariant != 0;
        return 0;
    case LINK_SEM_CLAMPED_POINTSIZE:
        mode->point_size_invariant = symbol->is_invariant != 0;
        return 0;
    case LINK_SEM_POINT_COORD:
        if (!symbol->is_invariant || mode->point_size_invariant)
            return 0;
        link_log_add(log, "L0001",
                     "Builtin fragment shader variable gl_PointCoord is invariant while builtin vertex shader "
                     "variable gl_PointSize is not.");
        return 3;
    case LINK_SEM_FRAG_COORD:
        if (!symbol->is_invariant || mode->position_invariant)
            return 0;
        link_log_add(log, "L0001",
                     "Builtin fragment shader variable gl_FragCoord is invariant while builtin vertex shader "
                     "variable gl_Position is not.");
        return 3;
    default:
        return 0;
    }
}

/* At most this many duplicate-location lines: a container can declare
 * every variable at one location, and the pairs grow with its square. */
#define LINKP_MAX_DUPLICATE_LINES 1024u

struct linkp_located {
    int32_t location;
    uint32_t padding;
    // Breaks ties in the sort, so that a group keeps list order, and leads back to the list entry
    // through index_of.
    uint64_t rank; /* among the entries with a location, in list order */
};

/* One line for every pair i < j of entries declared with one location, in
 * the order of (i, j): the entries are sorted by location once, and each
 * pairs with the ones after it in its group. 0, 3, or 2 without memory. */
static int linkp_duplicate_locations(const link_symbol_list *program, link_log *log)
{
    uint64_t n = 0;
    for (uint64_t i = 0; i < program->count; ++i)
        if (program->entries[i].symbol && program->entries[i].symbol->explicit_location >= 0)
            ++n;
    // A single located entry cannot form a pair, so nothing is allocated.
    if (n < 2)
        return 0;
    // sorted has the largest records of the four arrays, so this one limit covers the others too.
    if (n > SIZE_MAX / sizeof(linkp_located))
        return 2;
    cmem_heap *heap = &log->context->cpom.heap;
    linkp_located *sorted = static_cast<linkp_located *>(linkp_heap_alloc(heap, (size_t)n * sizeof(linkp_located)));
    uint64_t *index_of = static_cast<uint64_t *>(linkp_heap_alloc(heap, (size_t)n * sizeof(uint64_t)));
    uint64_t *position = static_cast<uint64_t *>(linkp_heap_alloc(heap, (size_t)n * sizeof(uint64_t)));
    uint64_t *group_end = static_cast<uint64_t *>(linkp_heap_alloc(heap, (size_t)n * sizeof(uint64_t)));
    int status = 2;
    // If any of the four allocations fails, status stays 2 and control goes straight to the frees,
    // which release whatever was obtained.
    if (sorted && index_of && position && group_end) {
        status = 0;
        uint64_t r = 0;
        for (uint64_t i = 0; i < program->count; ++i) {
            const link_symbol *a = program->entries[i].symbol;
            if (a && a->explicit_location >= 0) {
                sorted[r] = { a->explicit_location, 0, r };
                index_of[r++] = i;
            }
        }
        std::sort(sorted, sorted + n, [](const linkp_located &x, const linkp_located &y) {
            return x.location != y.location ? x.location < y.location : x.rank < y.rank;
        });
        // Runs backwards because group_end[m] is taken from m + 1. For locations 3, 1, 3 the
        // sorted ranks are 1, 0, 2, position becomes 1, 0, 2 and group_end 1, 3, 3. Rank 0 then
        // sits at 1 and pairs with rank 2 at index 2.
        for (uint64_t m = n; m-- > 0;) {
            position[sorted[m].rank] = m;
            group_end[m] = m + 1 < n && sorted[m + 1].location == sorted[m].location ? group_end[m + 1] : m + 1;
        }
        uint32_t lines = 0;
        // Goes by rank, not by sorted position, so the lines come out in list order. 50 entries at
        // one location would form 1225 pairs; the cap stops after 1024 lines.
        for (r = 0; r < n && lines < LINKP_MAX_DUPLICATE_LINES; ++r) {
            const uint64_t m = position[r];
            const link_symbol *a = program->entries[index_of[r]].symbol;
            for (uint64_t q = m + 1; q < group_end[m] && lines < LINKP_MAX_DUPLICATE_LINES; ++q, ++lines) {
                const link_symbol *b = program->entries[index_of[sorted[q].rank]].symbol;
                link_log_addf(log, "L0008",
                              "The %s variable %s and the %s variable %s are both declared with location %d.",
                              link_type_kind_name(a), a->name ? a->name : "", link_type_kind_name(b),
                              b->name ? b->name : "", a->explicit_location);
                status = 3;
            }
        }
    }
    cmem_heap_free(sorted);
    cmem_heap_free(index_of);
    cmem_heap_free(position);
    cmem_heap_free(group_end);
    return status;
}

// Checks one resource kind over the stages in `mask`: 0, 2 without memory, or 3 after a mismatch.
// A mismatch does not end the walk, so one call can log several.
int link_validate_resources(cctx_context *ctx, link_state *state, uint32_t language, uint32_t kind, uint8_t mask,
                            link_log *log)
{
    link_compare_mode mode;
    link_compare_mode_for_kind(&mode, kind, language);
    if (!mode.compare_types)
        return 0;
    // For a varying pair, these are the two ends of the interface. With a single stage in the mask
    // both are the same slot, which turns the unmatched input check off.
    const uint32_t producer = link_mask_first_stage(mask);
    const uint32_t consumer = linkp_highest(mask);
    link_resource_iter it;
    link_resource_iter_init(&it, state, kind, mask);
    const link_symbol_list *program = link_resource_iter_program_list(&it);
    if (!program)
        return 0;
    link_symbol_lookup lookup;
    link_symbol_lookup_init(&lookup, program);
    link_member_index members = {};
    // Only these two kinds look for member conflicts. The index covers the blocks of all the
    // program's stages, state->stage_mask, even if `mask` is narrower.
    if (kind == LINK_RESOURCE_UNIFORMS || kind == LINK_RESOURCE_UNIFORM_BLOCKS) {
        link_resource_iter blocks;
        link_resource_iter_init(&blocks, state, LINK_RESOURCE_UNIFORM_BLOCKS, state->stage_mask);
        if (link_member_index_build(ctx, &members, link_resource_iter_program_list(&blocks)) != 0)
            return 2;
    }
    int status = 0;
    while (link_resource_iter_valid(&it)) {
        uint32_t stage = LINK_SLOT_NONE;
        const link_symbol_list *list = link_resource_iter_next(&it, &stage);
        for (uint64_t i = 0; i < list->count; ++i) {
            const link_symbol_ref &entry = list->entries[i];
            const link_symbol *symbol = entry.symbol;
            if (!symbol || !link_resource_iter_accepts(&it, &entry))
                continue;
            if (!mode.all_declared && !(symbol->active_stages & (1u << stage)))
                continue;
            const link_symbol *merged = linkp_merged_entry(&lookup, symbol, kind);
            if (!merged)
                continue;
            // The member conflict checks run only while nothing has failed yet, so at most one
            // conflict line is written per call, and none after a mismatch.
            if (link_symbol_check_declaration(merged, symbol, &mode, stage, log) != 0) {
                status = 3;
            } else if (status == 0 && kind == LINK_RESOURCE_UNIFORMS) {
                status = link_check_uniform_block_member_conflict(symbol, &members, &mode, log);
            } else if (status == 0 && kind == LINK_RESOURCE_UNIFORM_BLOCKS) {
                status = link_check_block_member_conflict(symbol, &members, &mode, log);
            }
            // Reports an input that the last stage really uses and the first stage never declared.
            // Built-in names are exempt, since shaders need not declare them.
            if (mode.check_unmatched_inputs && stage == consumer && consumer != producer &&
                (merged->active_stages & (1u << consumer)) && !(merged->declared_stages & (1u << producer)) &&
                !linkp_is_builtin_name(merged->name)) {
                const char *name = symbol->name ? symbol->name : "";
                if (producer == LINK_SLOT_VERTEX && consumer == LINK_SLOT_FRAGMENT)
                    link_log_addf(log, "L0007",
                                  "Fragment shader uses a varying %s that has not been declared in the vertex shader.",
                                  name);
                else
                    link_log_addf(log, "L0008", "The %s input variable %s does not have a matching %s output variable.",
                                  link_stage_name(consumer), name, link_stage_name(producer));
                status = 3;
            }
            // Runs for every built-in even after a failure, because gl_Position and gl_PointSize
            // have to leave their flags in the mode for later symbols.
            if (mode.check_invariance && language == 1 && linkp_is_builtin_name(symbol->name) &&
                linkp_builtin_invariance(symbol, &mode, log) != 0)
                status = 3;
        }
    }
    link_member_index_free(&members);
    // Works on the merged list rather than on single stages, so it waits until the walk is over.
    // It also runs after a mismatch, and running out of memory here takes precedence over a 3.
    if (mode.compare_locations) {
        const int duplicates = linkp_duplicate_locations(program, log);
        if (duplicates == 2)
            return 2;
        if (duplicates)
            status = 3;
    }
    return status;
}

// Stops at the first kind or pair that fails and returns its status, so the log holds the
// complaints of that one only.
int link_validate_all_resources(cctx_context *ctx, link_state *state, link_log *log)
{
    static const uint32_t kinds[] = { 0, 1, 2, 3, 4, 5, 7, 8 };
    int status = 0;
    for (uint32_t kind : kinds) {
        status = link_validate_resources(ctx, state, state->language, kind, state->stage_mask, log);
        if (status != 0)
            return status;
    }
    for (uint32_t p = 0; p < state->pair_count && p < LINK_PAIR_MAX; ++p) {
        // Two bits, one per end: producer slot 0 and consumer slot 4 give 0x11. The callee takes
        // the lowest bit as the producer, so the producer's slot must be below the consumer's, and
        // both must fit in 8 bits.
        const uint8_t pair = (uint8_t)((1u << state->pair_producer[p]) | (1u << state->pair_consumer[p]));
        status = link_validate_resources(ctx, state, state->language, LINK_RESOURCE_VARYINGS, pair, log);
        if (status != 0)
            return status;
    }
    return 0;
}
