/* Per-stage location records: for every stage and resource kind the array
 * of what one program location is in that stage (a buffer and offset, a
 * sampler slot, a block slot, a stage location), hooked into the location
 * map entries, and the accessors that read a location through them. */
#include <string.h>

#include "gles/linker/src/zuno_link_program.h"

// Fills each stage's arrays in two passes: linkp_stage_locations counts the slots a stage needs,
// then recursive walks over the symbol trees fill an array of that size and point map entries into
// it. link_stage_records_build drives this one resource kind at a time. It needs the maps sized
// and assigned_location set beforehand, because a stage symbol reaches its map entries through the
// matching program symbol. Entries hold plain pointers into the arrays, so the arrays must stay in
// place while entries are read. The accessors at the end go from an entry, through its stage mask
// and kind, back to the record.
static int linkp_used_by(const link_symbol *s, uint32_t stage)
{
    return ((s->active_stages | s->allocated_stages) >> stage) & 1u;
}

// Keeps three fields in step: the record pointer, the stage's bit in the mask and the list derived
// from the mask. The accessors trust a pointer once its bit is set, so setting one without the
// other would break them. `stage` is not checked here and must be below LINK_SLOT_COUNT.
void link_location_entry_set_stage(link_location_entry *entry, uint32_t stage, const void *record)
{
    entry->stage_records[stage] = record;
    entry->stage_mask |= (uint8_t)(1u << stage);
    // Derived from the whole mask, not appended to, so stages may be hooked in any order and
    // hooking the same one twice does no harm.
    entry->stage_list = link_stage_sequence(entry->stage_mask);
}

// Packs scalar kind, width and shape into one small number: 0 to 31 for scalars and vectors, eight
// codes a kind, 32 to 37 for square matrices, and 40 for whatever has no code of its own.
uint32_t link_uniform_type_code(const link_symbol *leaf)
{
    if (leaf->kind == LINK_TYPE_MATRIX) {
        uint32_t columns, rows;
        link_symbol_matrix_size(leaf, &columns, &rows);
        // scalar_size is a power of two exponent, as the shifts in linkp_add_uniform show: 1 is a
        // two-byte scalar, 2 a four-byte one.
        const uint32_t size = leaf->matrix.scalar_size;
        if (columns != rows || columns < 2 || columns > 4 || (size != 1 && size != 2))
            return 40;
        // Two codes a dimension, the wider scalar second: a 3x3 matrix with scalar_size 2 gives 32
        // + 2 * 1 + 1 = 35.
        return 32 + 2 * (columns - 2) + (size == 2);
    }
    uint32_t base;
    switch (leaf->kind) {
    case LINK_TYPE_FLOAT:
        base = 0;
        break;
    case LINK_TYPE_INT:
        base = 8;
        break;
    case LINK_TYPE_UINT:
        base = 16;
        break;
    case LINK_TYPE_BOOL:
        base = 24;
        break;
    default:
        return 40;
    }
    const uint32_t size = leaf->basic.scalar_size, vector = leaf->basic.vector_size;
    // A vector size of 0 or above 4 would spill into the neighbouring kind's codes, so it is
    // turned away before the sum.
    if ((size != 1 && size != 2) || vector < 1 || vector > 4)
        return 40;
    // Four codes for the narrow width, then four for the wide one: a three-component uint with
    // scalar_size 2 gives 16 + 4 + 2 = 22.
    return base + (size == 2 ? 4 : 0) + vector - 1;
}

/* ---- Uniform records ---- */

/* A stage's uniform relocations by symbol: the byte ranges of the
 * relocations naming symbol k are ranges[first[k] .. first[k + 1]). Built
 * once per stage a record asks about, so marking the register-mapped
 * records reads each record's own relocations, not every relocation of
 * the stage for every record. */
struct linkp_rloc_index {
    uint32_t *first;  /* symbols + 1 entries */
    uint32_t *ranges; /* two words a relocation: first and last byte */
    uint32_t symbols;
    uint8_t built;
    uint8_t scan; /* the index could not be built: scan the relocations */
};

// The state of filling one stage's uniform array. A new builder is made for each stage, while
// `rlocs` points at indexes shared by all of them.
struct linkp_uniform_builder {
    cctx_context *ctx;
    const link_state *state;
    link_uniform_record *records;
    // Equal to the locations counted for the stage; linkp_add_uniform drops leaves past it instead
    // of writing beyond the array.
    uint64_t capacity;
    // Also the index of the next record to write. linkp_build_uniforms resets it after each
    // symbol, so that the next symbol starts where its counted locations start.
    uint64_t count;
    // The address of the top-level symbol being walked: the buffer number in the high 16 bits, the
    // byte offset in the low 16.
    uint32_t top_address;
    linkp_rloc_index *rlocs; /* LINK_SLOT_COUNT of them */
};

// Counts a stage that is active or allocated, the same test as linkp_used_by. The result has to be
// compared with LINK_SLOT_COUNT before it indexes an array.
static uint32_t linkp_first_stage(const link_symbol *leaf)
{
    return link_mask_first_stage((uint32_t)(leaf->active_stages | leaf->allocated_stages));
}

// Both ranges include their last byte. With lo 16 and hi 31, a relocation at offset 28 of size 8
// covers 28 to 35 and meets it; one at offset 32 does not.
static int linkp_ranges_meet(uint64_t lo, uint64_t hi, const cmpbe_chunk_RLOC &rloc)
{
    const uint64_t a = rloc.uni_offset, b = (uint64_t)rloc.uni_offset + rloc.size - 1u;
    // The size test is needed because an empty relocation has no last byte: at offset 0 the
    // subtraction wraps `b` to the largest value, and the range would seem to cover everything.
    return rloc.size != 0 && a <= hi && lo <= b;
}

/* Counts, then places, every relocation of the stage's binaries under its
 * symbol (a counting sort over the symbol numbers in use). */
static void linkp_rloc_index_build(cctx_context *ctx, linkp_rloc_index *index, const cmpbe_chunk_CMMN *common)
{
    // Set before anything can return, so a stage with no relocations or a failed allocation is not
    // tried again for each record.
    index->built = 1;
    uint32_t symbols = 0;
    uint64_t total = 0;
    for (uint32_t i = 0; i < common->nof_ebin; ++i) {
        const cmpbe_chunk_EBIN &ebin = common->ebin[i];
        for (uint32_t j = 0; ebin.rloc && j < ebin.nof_rloc; ++j) {
            // Empty relocations are left out here and in both later passes. The three passes must
            // skip the same ones, or the counts would not match the places filled.
            if (ebin.rloc[j].size == 0)
                continue;
            ++total;
            if (ebin.rloc[j].sym_idx >= symbols)
                symbols = ebin.rloc[j].sym_idx + 1u;
        }
    }
    index->symbols = symbols;
    // `symbols` is still 0 here, so a lookup returns at its bounds test and never reads the null
    // `first`.
    if (total == 0)
        return;
    index->first = static_cast<uint32_t *>(linkp_linear_alloc(ctx, sizeof(uint32_t) * (symbols + 1u)));
    // The limit keeps the word index 2 * i within 32 bits; a larger total falls back to scanning.
    index->ranges = total <= UINT32_MAX / 2u
                        ? static_cast<uint32_t *>(linkp_linear_alloc(ctx, sizeof(uint32_t) * 2u * (size_t)total))
                        : nullptr;
    if (!index->first || !index->ranges) {
        index->scan = 1;
        return;
    }
    memset(index->first, 0, sizeof(uint32_t) * (symbols + 1u));
    for (uint32_t i = 0; i < common->nof_ebin; ++i) {
        const cmpbe_chunk_EBIN &ebin = common->ebin[i];
        // Counts go one slot above their symbol, so that the running sum below turns them into
        // starts. Relocations naming symbols 0, 2, 2 give 0, 1, 0, 2.
        for (uint32_t j = 0; ebin.rloc && j < ebin.nof_rloc; ++j)
            if (ebin.rloc[j].size != 0)
                ++index->first[ebin.rloc[j].sym_idx + 1u];
    }
    // Running sum: 0, 1, 0, 2 becomes 0, 1, 1, 3. Symbol 0 then owns range 0, symbol 1 none, and
    // symbol 2 ranges 1 and 2.
    for (uint32_t k = 0; k < symbols; ++k)
        index->first[k + 1u] += index->first[k];
    /* Placing moves each symbol's start to its end; shifted back after. */
    for (uint32_t i = 0; i < common->nof_ebin; ++i) {
        const cmpbe_chunk_EBIN &ebin = common->ebin[i];
        for (uint32_t j = 0; ebin.rloc && j < ebin.nof_rloc; ++j) {
            const cmpbe_chunk_RLOC &rloc = ebin.rloc[j];
            if (rloc.size == 0)
                continue;
            // The start of the symbol serves as its write cursor, so relocations of one symbol
            // land next to each other in the order they are met.
            uint32_t *range = &index->ranges[2u * index->first[rloc.sym_idx]++];
            range[0] = rloc.uni_offset;
            range[1] = (uint32_t)rloc.uni_offset + rloc.size - 1u;
        }
    }
    // After placing, 0, 1, 1, 3 has become 1, 1, 3, 3. Moving each value up one slot restores the
    // starts. The loop runs downwards so that each value is read before it is overwritten.
    for (uint32_t k = symbols; k > 0; --k)
        index->first[k] = index->first[k - 1u];
    index->first[0] = 0;
}

// Tells whether a relocation of the record's first stage names its symbol and touches its bytes.
// The record's symbol, size, relative_offset and first_stage must be set before the call. The
// index for that stage is built on the first question and reused by later builders.
static int linkp_register_mapped(linkp_uniform_builder &b, const link_uniform_record &r)
{
    const cmpbe_chunk_CMMN *common = r.first_stage < LINK_SLOT_COUNT ? link_stage_common(b.state, r.first_stage)
                                                                      : nullptr;
    // A size of 0 would make `hi` wrap below, so such a record is answered before the range is
    // formed.
    if (!common || r.size == 0)
        return 0;
    const uint64_t lo = r.relative_offset, hi = (uint64_t)r.relative_offset + r.size - 1u;
    linkp_rloc_index &index = b.rlocs[r.first_stage];
    if (!index.built)
        linkp_rloc_index_build(b.ctx, &index, common);
    if (index.scan) {
        // Slow path when the index had no memory: it gives the same answer by testing each
        // relocation of the stage, so a failed allocation costs time and does not fail the link.
        for (uint32_t i = 0; i < common->nof_ebin; ++i) {
            const cmpbe_chunk_EBIN &ebin = common->ebin[i];
            for (uint32_t j = 0; ebin.rloc && j < ebin.nof_rloc; ++j)
                if (ebin.rloc[j].sym_idx == r.symbol->table_index && linkp_ranges_meet(lo, hi, ebin.rloc[j]))
                    return 1;
        }
        return 0;
    }
    const uint32_t k = r.symbol->table_index;
    // Symbols numbered above the highest one a relocation names have no slot in `first`.
    if (k >= index.symbols)
        return 0;
    for (uint32_t i = index.first[k]; i < index.first[k + 1u]; ++i)
        if (index.ranges[2u * i] <= hi && lo <= index.ranges[2u * i + 1u])
            return 1;
    return 0;
}

// Appends the record of one leaf. `offset` is relative to the top-level symbol, whose own address
// is in b.top_address. `elements_left` is nonzero for a leaf that is directly an array element.
static void linkp_add_uniform(linkp_uniform_builder &b, const link_symbol *leaf, uint32_t offset,
                              uint32_t elements_left)
{
    if (b.count >= b.capacity)
        return;
    link_uniform_record &r = b.records[b.count++];
    memset(&r, 0, sizeof(r));
    r.symbol = leaf;
    r.type = link_uniform_type_code(leaf);
    r.elements_left = elements_left;
    if (leaf->kind == LINK_TYPE_MATRIX) {
        uint32_t columns, rows;
        link_symbol_matrix_size(leaf, &columns, &rows);
        const uint32_t scalar = leaf->matrix.scalar_size;
        const uint32_t stride = leaf->matrix.major_stride;
        const int row_major = leaf->matrix.is_row_major != 0;
        // `major` is the length of one stored vector and `minor` the number of such vectors: rows
        // and columns for a column-major matrix, swapped for a row-major one.
        const uint32_t major = row_major ? columns : rows, minor = row_major ? rows : columns;
        // The last vector counts without its padding. A column-major 3x3 matrix with scalar_size 2
        // and stride 16 takes 12 + 16 * 2 = 44 bytes and is padded, since 16 differs from 12. A
        // 4x4 one takes 16 + 48 = 64 and is not.
        r.size = (major << scalar) + stride * (minor ? minor - 1u : 0u);
        r.padded = stride != (major << scalar);
    } else
        r.size = leaf->basic.vector_size << leaf->basic.scalar_size;
    // Top address 0x00020010 with leaf offset 0x20 gives buffer 2 and offset 0x30. relative_offset
    // keeps 0x20, the form that relocation ranges are compared in.
    r.buffer = b.top_address >> 16;
    r.offset = (b.top_address + offset) & 0xffffu;
    r.relative_offset = offset;
    r.first_stage = linkp_first_stage(leaf);
    // Comes last because the test reads the fields filled above.
    r.register_mapped = (uint8_t)linkp_register_mapped(b, r);
}

// Visits leaves depth first, members and elements in order. linkp_uniform_map_fill pairs leaves
// with records purely by their place in that order, so a change to one walk must be made in the
// other.
static void linkp_add_uniform_tree(linkp_uniform_builder &b, const link_symbol *node, uint32_t offset,
                                   uint32_t elements_left)
{
    if (!node)
        return;
    switch (node->kind) {
    case LINK_TYPE_FLOAT:
    case LINK_TYPE_INT:
    case LINK_TYPE_BOOL:
    case LINK_TYPE_UINT:
    case LINK_TYPE_MATRIX:
        linkp_add_uniform(b, node, offset, elements_left);
        break;
    case LINK_TYPE_STRUCT:
        for (uint32_t i = 0; i < node->structure.member_count; ++i)
            if (const link_symbol *m = node->structure.members[i])
                linkp_add_uniform_tree(b, m, offset + m->address, 0);
        break;
    case LINK_TYPE_ARRAY:
        // Each element knows how many remain from itself onwards: an array of 4 hands out 4, 3, 2,
        // 1. With nested arrays the innermost one decides. The capacity test ends long arrays once
        // the records are full.
        for (uint32_t i = 0; i < node->array.length && b.count < b.capacity; ++i)
            linkp_add_uniform_tree(b, node->array.element, offset + i * node->array.element_stride,
                                   node->array.length - i);
        break;
    default: /* samplers, images, blocks and counters have no records */
        break;
    }
}

/* The locations a stage list's entries used by `stage` occupy. */
static uint64_t linkp_stage_locations(const link_symbol_list *list, const link_resource_iter *it, uint32_t stage,
                                      int blocks)
{
    // The total is both the array size and the bound the fill loops work against, so it has to
    // cover the symbols those loops place.
    uint64_t n = 0;
    for (uint64_t i = 0; i < list->count; ++i) {
        const link_symbol *s = list->entries[i].symbol;
        if (!s || !link_resource_iter_accepts(it, &list->entries[i]))
            continue;
        if (blocks) {
            uint64_t elements;
            const link_symbol *inner = link_symbol_element_count(s, &elements);
            // A block takes one record per array element, whatever its members hold, and must be
            // allocated in the stage; being merely active is not enough, unlike for the other
            // kinds.
            if (inner && inner->kind == LINK_TYPE_BLOCK && ((s->allocated_stages >> stage) & 1u))
                n += elements;
        } else if (linkp_used_by(s, stage))
            n += s->location_count;
    }
    return n;
}

// Walks a stage symbol again to hook its finished records into the map. `a` is the map index of
// the node, and `position` the index of the next leaf's record.
static void linkp_uniform_map_fill(const link_symbol *node, link_location_map *map, uint64_t a,
                                   const link_uniform_record *records, uint64_t record_count, uint64_t *position,
                                   uint32_t stage)
{
    if (!node)
        return;
    switch (node->kind) {
    case LINK_TYPE_FLOAT:
    case LINK_TYPE_INT:
    case LINK_TYPE_BOOL:
    case LINK_TYPE_UINT:
    case LINK_TYPE_MATRIX: {
        // The record is used up even if the map index turns out to be out of range, which keeps
        // later leaves paired with their own records.
        const uint64_t r = (*position)++;
        if (a >= map->count || r >= record_count)
            return;
        link_location_entry &entry = map->entries[a];
        const link_uniform_record &record = records[r];
        // Must run before the stage is hooked, since an empty mask is how the first stage is
        // recognised. That stage sets `tight` from its own layout; later stages can clear it but
        // not set it again.
        if (!entry.stage_mask)
            entry.tight = !record.padded;
        else if (entry.tight == 1 && record.padded)
            entry.tight = 0;
        link_location_entry_set_stage(&entry, stage, &record);
        break;
    }
    case LINK_TYPE_STRUCT: {
        // Map indexes advance by each member's location_count, not by the leaves visited, so a
        // member whose kind has no uniform records still keeps its place.
        uint64_t at = a;
        for (uint32_t i = 0; i < node->structure.member_count; ++i)
            if (const link_symbol *m = node->structure.members[i]) {
                linkp_uniform_map_fill(m, map, at, records, record_count, position, stage);
                at += m->location_count;
            }
        break;
    }
    case LINK_TYPE_ARRAY: {
        const link_symbol *element = node->array.element;
        if (!element)
            return;
        // Element i starts i whole elements on: with `a` 10 and 3 locations an element, element 2
        // starts at 16.
        for (uint32_t i = 0; i < node->array.length && *position < record_count; ++i)
            linkp_uniform_map_fill(element, map, a + (uint64_t)i * element->location_count, records, record_count,
                                   position, stage);
        break;
    }
    default:
        break;
    }
}

// Allocates one stage's zeroed array. Null with status 0 means the stage needs none, so callers
// must judge failure by the status and not by the pointer. The caller stores the array in the
// location record.
template <typename T> static T *linkp_records(cctx_context *ctx, uint64_t n, int *status)
{
    *status = 0;
    if (n == 0)
        return nullptr;
    // Bounds the byte count before it is multiplied out, and reports an excessive total with the
    // same status as a failed allocation.
    if (n > LINK_LOCATION_TOTAL_MAX) {
        *status = 2;
        return nullptr;
    }
    T *records = static_cast<T *>(linkp_heap_alloc(&ctx->cpom.heap, (size_t)n * sizeof(T)));
    if (!records)
        *status = 2;
    else
        memset(records, 0, (size_t)n * sizeof(T));
    // The array is zeroed because slots whose symbol has no map location may never be written, yet
    // they still count in the stored length.
    return records;
}

// Runs two walks for each symbol: one makes its records, the other hooks them into the map at the
// program symbol's location. On failure, arrays already stored stay in `record`; nothing is
// released here.
static int linkp_build_uniforms(cctx_context *ctx, link_state *state, link_location_record *record)
{
    link_resource_iter it;
    link_resource_iter_init(&it, state, LINK_RESOURCE_UNIFORMS, state->stage_mask);
    link_symbol_lookup program;
    link_symbol_lookup_init(&program, &state->uniforms);
    linkp_rloc_index rlocs[LINK_SLOT_COUNT];
    // Zeroed so that each stage's index reads as not built. The indexes outlive the stage loop
    // because a record asks about its first stage, which may differ from the stage being filled.
    memset(rlocs, 0, sizeof(rlocs));
    while (link_resource_iter_valid(&it)) {
        uint32_t stage;
        const link_symbol_list *list = link_resource_iter_next(&it, &stage);
        const uint64_t n = linkp_stage_locations(list, &it, stage, 0);
        int status;
        link_uniform_record *records = linkp_records<link_uniform_record>(ctx, n, &status);
        if (status != 0)
            return status;
        // Stored before being filled, so the array is reachable from the record from then on.
        record->uniform_records[stage] = records;
        record->uniform_record_counts[stage] = n;
        linkp_uniform_builder b = { ctx, state, records, n, 0, 0, rlocs };
        uint64_t position = 0;
        for (uint64_t i = 0; i < list->count; ++i) {
            const link_symbol_ref &entry = list->entries[i];
            if (!entry.symbol || !link_resource_iter_accepts(&it, &entry) || !linkp_used_by(entry.symbol, stage))
                continue;
            const uint64_t start = b.count;
            b.top_address = entry.symbol->address;
            linkp_add_uniform_tree(b, entry.symbol, 0, 0);
            /* Records are only ever as many as the locations counted. */
            b.count = start + entry.symbol->location_count < n ? start + entry.symbol->location_count : n;
            const int64_t found = link_symbol_lookup_find(&program, entry.symbol, 0);
            if (found < 0)
                continue;
            const link_symbol *program_symbol = state->uniforms.entries[found].symbol;
            // The map walk moves a copy. The real position advances by the program symbol's
            // location count, whether or not the walk ran or reached that many leaves.
            uint64_t at = position;
            // A symbol without a location keeps its records in the stage array, but no map entry
            // leads to them.
            if (program_symbol->assigned_location >= 0)
                linkp_uniform_map_fill(entry.symbol, &record->uniforms, (uint64_t)program_symbol->assigned_location,
                                       records, n, &at, stage);
            position += program_symbol->location_count;
        }
    }
    return 0;
}

/* ---- Sampler and image records ---- */

static void linkp_sampler_fill(const link_symbol *node, uint64_t slot, uint64_t index, link_location_map *map,
                               link_sampler_record *records, uint64_t count, uint64_t *position, uint32_t stage)
{
    if (!node)
        return;
    switch (node->kind) {
    case LINK_TYPE_SAMPLER: {
        const uint64_t r = (*position)++;
        if (r >= count)
            return;
        // Filled even when the map index is out of range, so the stage array stays complete. The
        // slot is the sum of the addresses and element strides on the way down.
        records[r] = { (uint32_t)slot, node->sampler_type, node->only_in_texelfetch };
        if (index < map->count)
            link_location_entry_set_stage(&map->entries[index], stage, &records[r]);
        break;
    }
    case LINK_TYPE_STRUCT: {
        uint64_t at = index;
        for (uint32_t i = 0; i < node->structure.member_count; ++i)
            if (const link_symbol *m = node->structure.members[i]) {
                linkp_sampler_fill(m, slot + m->address, at, map, records, count, position, stage);
                at += m->location_count;
            }
        break;
    }
    case LINK_TYPE_ARRAY: {
        const link_symbol *element = node->array.element;
        if (!element)
            return;
        // Slots step by the array's stride and map indexes by the element's location count, which
        // may differ. From slot 4 and index 7, with stride 2 and one location an element, element
        // 2 gets slot 8 and index 9.
        for (uint32_t i = 0; i < node->array.length && *position < count; ++i)
            linkp_sampler_fill(element, slot + (uint64_t)i * node->array.element_stride,
                               index + (uint64_t)i * element->location_count, map, records, count, position, stage);
        break;
    }
    default:
        break;
    }
}

// Serves samplers and images alike; `kind` selects the lists and the caller passes the matching
// map and arrays.
static int linkp_build_samplers(cctx_context *ctx, link_state *state, uint32_t kind, link_location_map *map,
                                link_sampler_record **arrays, uint64_t *counts)
{
    link_resource_iter it;
    link_resource_iter_init(&it, state, kind, state->stage_mask);
    link_symbol_list *program = link_resource_iter_program_list(&it);
    link_symbol_lookup lookup;
    link_symbol_lookup_init(&lookup, program);
    while (link_resource_iter_valid(&it)) {
        uint32_t stage;
        const link_symbol_list *list = link_resource_iter_next(&it, &stage);
        const uint64_t n = linkp_stage_locations(list, &it, stage, 0);
        int status;
        link_sampler_record *records = linkp_records<link_sampler_record>(ctx, n, &status);
        if (status != 0)
            return status;
        arrays[stage] = records;
        counts[stage] = n;
        uint64_t position = 0;
        for (uint64_t i = 0; i < list->count; ++i) {
            const link_symbol_ref &entry = list->entries[i];
            if (!entry.symbol || !link_resource_iter_accepts(&it, &entry) || !linkp_used_by(entry.symbol, stage))
                continue;
            const int64_t found = link_symbol_lookup_find(&lookup, entry.symbol, 0);
            const int32_t base = found >= 0 ? program->entries[found].symbol->assigned_location : -1;
            const uint64_t end = position + entry.symbol->location_count;
            if (base >= 0)
                linkp_sampler_fill(entry.symbol, entry.symbol->address, (uint64_t)base, map, records, n, &position,
                                   stage);
            // Sets the position from the symbol's own count instead of trusting the walk, so a
            // symbol with no location, or one with fewer leaves than locations, does not shift the
            // next symbol's records.
            position = end < n ? end : n;
        }
    }
    return 0;
}

/* ---- Block records ---- */

static int linkp_build_blocks(cctx_context *ctx, link_state *state, uint32_t kind, link_location_map *map,
                              link_block_record **arrays, uint64_t *counts)
{
    link_resource_iter it;
    link_resource_iter_init(&it, state, kind, state->stage_mask);
    link_symbol_list *program = link_resource_iter_program_list(&it);
    link_symbol_lookup lookup;
    link_symbol_lookup_init(&lookup, program);
    while (link_resource_iter_valid(&it)) {
        uint32_t stage;
        const link_symbol_list *list = link_resource_iter_next(&it, &stage);
        const uint64_t n = linkp_stage_locations(list, &it, stage, 1);
        int status;
        link_block_record *records = linkp_records<link_block_record>(ctx, n, &status);
        if (status != 0)
            return status;
        arrays[stage] = records;
        counts[stage] = n;
        uint64_t position = 0;
        for (uint64_t i = 0; i < list->count && position < n; ++i) {
            const link_symbol_ref &entry = list->entries[i];
            const link_symbol *s = entry.symbol;
            if (!s || !((s->allocated_stages >> stage) & 1u))
                continue;
            uint64_t elements;
            const link_symbol *block = link_symbol_element_count(s, &elements);
            if (!block || block->kind != LINK_TYPE_BLOCK)
                continue;
            uint64_t address = 0;
            // The address is spread over the nesting, so the array nodes' addresses and the
            // block's own are added together.
            for (const link_symbol *node = s; node; node = node->kind == LINK_TYPE_ARRAY ? node->array.element : nullptr)
                address += node->address;
            const int64_t found = link_symbol_lookup_find(&lookup, entry.symbol, 0);
            const int32_t base = found >= 0 ? program->entries[found].symbol->assigned_location : -1;
            // Asks the block node itself, while the test above asked the outer symbol. If the
            // block is not allocated in this stage, the element still takes a record, with index
            // and slot -1.
            const int stored = (block->allocated_stages >> stage) & 1u;
            for (uint64_t e = 0; e < elements && position < n; ++e) {
                link_block_record &r = records[position];
                r.block = block;
                r.element = (uint32_t)e;
                if (!stored)
                    r.index = r.slot = -1;
                else if (kind == LINK_RESOURCE_UNIFORM_BLOCKS) {
                    // For uniform blocks the index is the place in this stage's array and the slot
                    // comes from the high half of the address: address 0x00030000 with element 1
                    // gives slot 4. Storage blocks use address plus element for both.
                    r.index = (int32_t)position;
                    r.slot = (int32_t)((address >> 16) + e);
                } else
                    r.index = r.slot = (int32_t)(address + e);
                if (base >= 0 && (uint64_t)base + e < map->count)
                    link_location_entry_set_stage(&map->entries[(uint64_t)base + e], stage, &r);
                ++position;
            }
        }
    }
    return 0;
}

/* ---- Stage values ---- */

static void linkp_values_fill(const link_symbol *node, uint64_t v, uint64_t index, link_location_map *map,
                              uint32_t *values, uint64_t count, uint64_t *position, uint32_t stage)
{
    if (!node)
        return;
    switch (node->kind) {
    case LINK_TYPE_STRUCT:
    case LINK_TYPE_BLOCK: {
        uint32_t n;
        link_symbol **members = link_symbol_members(node, &n);
        uint64_t at = 0;
        for (uint32_t i = 0; i < n; ++i)
            if (const link_symbol *m = members[i]) {
                // A member's location is the locations of the members before it plus its own
                // address on top; its map index takes the first part alone.
                linkp_values_fill(m, v + at + m->address, index + at, map, values, count, position, stage);
                at += m->location_count;
            }
        break;
    }
    case LINK_TYPE_ARRAY: {
        const link_symbol *element = node->array.element;
        if (!element)
            return;
        for (uint32_t i = 0; i < node->array.length && *position < count; ++i)
            linkp_values_fill(element, v + (uint64_t)i * element->location_count,
                              index + (uint64_t)i * element->location_count, map, values, count, position, stage);
        break;
    }
    default: {
        // A matrix leaf takes consecutive locations, other leaves one: a matrix with 4 locations
        // at `v` 2 writes 2, 3, 4, 5 to four neighbouring map entries.
        const uint32_t n = node->kind == LINK_TYPE_MATRIX ? node->location_count : 1;
        for (uint32_t k = 0; k < n && *position < count; ++k) {
            const uint64_t r = (*position)++;
            values[r] = (uint32_t)(v + k);
            if (index + k < map->count) {
                link_location_entry &entry = map->entries[index + k];
                // The entry points straight at the number, not at a record structure, which is
                // what link_location_entry_value reads back.
                link_location_entry_set_stage(&entry, stage, &values[r]);
                // Overwritten by each stage that reaches the entry, so for varyings it ends as the
                // location in the stage visited last.
                entry.location = (int32_t)values[r];
            }
        }
        break;
    }
    }
}

// Fills at most two stages, in the order the iterator gives them: the first into `first`, the next
// into `second`. With `second` null it stops after one stage, as inputs and outputs need.
static int linkp_build_values(cctx_context *ctx, link_state *state, uint32_t kind, uint8_t mask,
                              link_location_map *map, link_stage_values *first, link_stage_values *second)
{
    link_resource_iter it;
    link_resource_iter_init(&it, state, kind, mask);
    link_symbol_list *program = link_resource_iter_program_list(&it);
    link_symbol_lookup lookup;
    link_symbol_lookup_init(&lookup, program);
    link_stage_values *targets[2] = { first, second };
    for (uint32_t t = 0; t < 2 && targets[t] && link_resource_iter_valid(&it); ++t) {
        uint32_t stage;
        const link_symbol_list *list = link_resource_iter_next(&it, &stage);
        const uint64_t n = linkp_stage_locations(list, &it, stage, 0);
        int status;
        uint32_t *values = linkp_records<uint32_t>(ctx, n, &status);
        if (status != 0)
            return status;
        targets[t]->values = values;
        targets[t]->count = n;
        uint64_t position = 0;
        for (uint64_t i = 0; i < list->count && position < n; ++i) {
            const link_symbol_ref &entry = list->entries[i];
            if (!entry.symbol || !linkp_used_by(entry.symbol, stage))
                continue;
            const int64_t found = link_symbol_lookup_find(&lookup, entry.symbol, kind == LINK_RESOURCE_VARYINGS);
            const int32_t base = found >= 0 ? program->entries[found].symbol->assigned_location : -1;
            const uint64_t end = position + entry.symbol->location_count;
            if (base >= 0)
                linkp_values_fill(entry.symbol, entry.symbol->address, (uint64_t)base, map, values, n, &position,
                                  stage);
            // Moves past the symbol's full count even if no location was found, and clamps so that
            // the loop condition ends the scan at the array's end.
            position = end < n ? end : n;
        }
    }
    return 0;
}

// Returns 0, or the status of the first step that failed; the steps after it are skipped. Arrays
// made before the failure remain in `record` for its owner to release. Kinds with an empty map are
// passed over, leaving their arrays as they were.
int link_stage_records_build(cctx_context *ctx, link_state *state, link_location_record *record)
{
    int status = 0;
    if (record->uniforms.count)
        status = linkp_build_uniforms(ctx, state, record);
    if (status == 0 && record->samplers.count)
        status = linkp_build_samplers(ctx, state, LINK_RESOURCE_SAMPLERS, &record->samplers, record->sampler_records,
                                      record->sampler_record_counts);
    if (status == 0 && record->images.count)
        status = linkp_build_samplers(ctx, state, LINK_RESOURCE_IMAGES, &record->images, record->image_records,
                                      record->image_record_counts);
    if (status == 0 && record->uniform_blocks.count)
        status = linkp_build_blocks(ctx, state, LINK_RESOURCE_UNIFORM_BLOCKS, &record->uniform_blocks,
                                    record->uniform_block_records, record->uniform_block_record_counts);
    if (status == 0 && record->storage_blocks.count)
        status = linkp_build_blocks(ctx, state, LINK_RESOURCE_STORAGE_BLOCKS, &record->storage_blocks,
                                    record->storage_block_records, record->storage_block_record_counts);
    if (status == 0 && record->inputs.count)
        status = linkp_build_values(ctx, state, LINK_RESOURCE_INPUTS, state->stage_mask, &record->inputs,
                                    &record->input_values, nullptr);
    if (status == 0 && record->outputs.count)
        status = linkp_build_values(ctx, state, LINK_RESOURCE_OUTPUTS, state->stage_mask, &record->outputs,
                                    &record->output_values, nullptr);
    // The second bound protects the record's fixed arrays, which are indexed by pair.
    for (uint32_t p = 0; status == 0 && p < state->pair_count && p < LINK_PAIR_MAX; ++p) {
        // Limits the iterator to the two stages of the pair, so that the two targets receive the
        // producer's and the consumer's locations.
        const uint8_t mask = (uint8_t)((1u << state->pair_producer[p]) | (1u << state->pair_consumer[p]));
        if (record->varyings[p].count)
            status = linkp_build_values(ctx, state, LINK_RESOURCE_VARYINGS, mask, &record->varyings[p],
                                        &record->producer_values[p], &record->consumer_values[p]);
    }
    return status;
}

/* ---- Accessors ---- */

static uint32_t linkp_entry_first(const link_location_entry *entry)
{
    return link_mask_first_stage(entry->stage_mask);
}

// The common gate for uniform accessors. The range test comes first because it guards both the
// shift and the array index, and the kind test must pass before the untyped pointer is cast.
static const link_uniform_record *linkp_uniform_of(const link_location_entry *entry, uint32_t stage)
{
    if (stage >= LINK_SLOT_COUNT || !(entry->stage_mask & (1u << stage)) || entry->entry_kind != LINK_ENTRY_UNIFORM)
        return nullptr;
    return static_cast<const link_uniform_record *>(entry->stage_records[stage]);
}

// Gives the leaf symbol for a uniform and the block node for a block, not the array around it.
// Other kinds give null, as their records keep no symbol.
const link_symbol *link_location_entry_symbol(const link_location_entry *entry)
{
    const uint32_t stage = linkp_entry_first(entry);
    if (stage >= LINK_SLOT_COUNT)
        return nullptr;
    if (entry->entry_kind == LINK_ENTRY_UNIFORM)
        return static_cast<const link_uniform_record *>(entry->stage_records[stage])->symbol;
    if (entry->entry_kind == LINK_ENTRY_BLOCK)
        return static_cast<const link_block_record *>(entry->stage_records[stage])->block;
    return nullptr;
}

// Array elements take consecutive bindings after the block's own: binding 3 with element 2 gives
// 5. A negative binding gives 0 for every element, and so does an entry of another kind.
uint32_t link_location_entry_block_binding(const link_location_entry *entry)
{
    const uint32_t stage = linkp_entry_first(entry);
    if (stage >= LINK_SLOT_COUNT || entry->entry_kind != LINK_ENTRY_BLOCK)
        return 0;
    const link_block_record *r = static_cast<const link_block_record *>(entry->stage_records[stage]);
    const int32_t binding = r->block ? r->block->binding : -1;
    return binding >= 0 ? (uint32_t)binding + r->element : 0u;
}

// Counts from this element to the end of its array, itself included. The value 0 stands both for a
// leaf that is not directly an array element and for an entry without a uniform record.
uint32_t link_location_entry_elements_left(const link_location_entry *entry)
{
    const link_uniform_record *r = linkp_uniform_of(entry, linkp_entry_first(entry));
    return r ? r->elements_left : 0;
}

// Answers from the entry's first stage, as do the size accessors; the offset is the one asked for
// by stage.
uint32_t link_location_entry_buffer(const link_location_entry *entry)
{
    const link_uniform_record *r = linkp_uniform_of(entry, linkp_entry_first(entry));
    return r ? r->buffer : 0;
}

// Returns 0 when the stage has no record, which is also a valid offset, so callers that must tell
// them apart have to test the stage mask.
uint32_t link_location_entry_offset(const link_location_entry *entry, uint32_t stage)
{
    const link_uniform_record *r = linkp_uniform_of(entry, stage);
    return r ? r->offset : 0;
}

// The span computed when the record was made, without padding after a matrix's last vector.
// link_location_entry_byte_size gives the symbol's own stored figure instead.
uint32_t link_location_entry_size(const link_location_entry *entry)
{
    const link_uniform_record *r = linkp_uniform_of(entry, linkp_entry_first(entry));
    return r ? r->size : 0;
}

uint32_t link_location_entry_byte_size(const link_location_entry *entry)
{
    const link_uniform_record *r = linkp_uniform_of(entry, linkp_entry_first(entry));
    return r && r->symbol ? r->symbol->byte_size : 0;
}

// Reads the first word of the stage's record without testing the entry's kind, so the entry must
// come from a map filled by linkp_values_fill. The wider signed result lets -1 mean no record
// without colliding with any 32-bit location.
int64_t link_location_entry_value(const link_location_entry *entry, uint32_t stage)
{
    if (stage >= LINK_SLOT_COUNT || !(entry->stage_mask & (1u << stage)) || !entry->stage_records[stage])
        return -1;
    return *static_cast<const uint32_t *>(entry->stage_records[stage]);
}

// The value -1 has two sources: the stage has no block record here, or it has one whose block was
// not allocated in that stage.
int32_t link_location_entry_block_slot(const link_location_entry *entry, uint32_t stage)
{
    if (stage >= LINK_SLOT_COUNT || !(entry->stage_mask & (1u << stage)) || entry->entry_kind != LINK_ENTRY_BLOCK)
        return -1;
    return static_cast<const link_block_record *>(entry->stage_records[stage])->slot;
}

// Takes the first stage's record. Type and texel-fetch use are therefore answered from that stage
// alone, even if others hook the same entry.
static const link_sampler_record *linkp_sampler_of(const link_location_entry *entry)
{
    const uint32_t stage = linkp_entry_first(entry);
    if (stage >= LINK_SLOT_COUNT || entry->entry_kind != LINK_ENTRY_SAMPLER)
        return nullptr;
    return static_cast<const link_sampler_record *>(entry->stage_records[stage]);
}

uint32_t link_location_entry_sampler_type(const link_location_entry *entry)
{
    const link_sampler_record *r = linkp_sampler_of(entry);
    return r ? r->sampler_type : 0;
}

uint32_t link_location_entry_texel_fetch_only(const link_location_entry *entry)
{
    const link_sampler_record *r = linkp_sampler_of(entry);
    return r ? r->only_in_texelfetch : 0;
}
