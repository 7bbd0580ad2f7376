/* Program instances: the values an application gives a linked program's
 * uniforms, sampler units and block bindings, kept per stage in the stage's
 * own representation so the draw path copies the host blocks as they are.
 * Stores never allocate, search or lock; the serials tell the draw path
 * what changed. */
#include <string.h>

#include "cutils/math/zuno_cutils_math.h"
#include "gles/linker/src/zuno_link_instance.h"

// Builds the run-time record of a linked program and serves reads and writes of its uniforms,
// sampler units and block bindings. link_program_instance_create makes the storage of each stage
// first, then fills in the block buffers, and makes the stage records last; a failure after the
// reference count is set up unwinds through linkp_instance_destroy. The setters take a location
// entry, walk the stages it names and change each stage's own copy, so one value may be stored
// several times. They report changes through the stage's serials and the instance's
// storage_changes. The getters read the copy of the first stage in the entry's mask.
static const char *const linkp_builtin_uniform_names[LINK_INSTANCE_BUILTINS] = {
    "gl_zuno_rmu_data_area_ptr_frag", "gl_zuno_rmu_data_area_ptr_vert", "gl_zuno_rmu_data_area_ptr_comp",
    "gl_zuno_tb_icd", "gl_zuno_SampleNumMask",
};

/* Serials start from the record's address, so two records rarely share a
 * value a reader remembered. */
static uint32_t linkp_initial_serial(const void *record)
{
    // Takes the low 32 bits of the address; the unsigned subtraction may wrap.
    return (uint32_t)(uintptr_t)record - 0x97531u;
}

// Also receives half-built records, because linkp_storage_create hands out its record before
// filling it. Members not reached by then are still null.
static void linkp_storage_free(link_stage_storage *g)
{
    if (!g)
        return;
    // A borrowed host block belongs to someone else and must survive the record; the other arrays
    // are its own.
    if (!g->host_block_borrowed)
        cmem_heap_free(g->host_block);
    cmem_heap_free(g->host_buffers);
    cmem_heap_free(g->sampler_units);
    cmem_heap_free(g->block_bindings);
    cmem_heap_free(g->storage_bindings);
    cmem_heap_free(g);
}

static void linkp_instance_destroy(cutils_refcount *ref)
{
    // The count is embedded in the instance, so the instance's address is worked out from it.
    link_program_instance *instance = CUTILS_CONTAINER_OF(ref, link_program_instance, ref);
    // Undoes creation in reverse: stage records, then the storage they were made from, and the
    // program reference last.
    for (link_stage_record *record : instance->stages)
        link_stage_record_free(record);
    for (link_stage_storage *g : instance->stage_storage)
        linkp_storage_free(g);
    link_program_release(instance->program);
    cmem_heap_free(instance);
}

/* The map entry index of a driver built-in in the uniform table, or -1.
 * Internal built-ins have no user location: the entry is what counts. */
static int32_t linkp_builtin_entry(const link_resource_table *uniforms, const char *name)
{
    if (!uniforms)
        return -1;
    const int32_t at = link_symbols_map_index(uniforms->symbols, uniforms->symbol_count, name);
    // The index comes from the symbols but is used on the locations as well, so it is also checked
    // against the length of that array.
    return at >= 0 && (uint64_t)at < uniforms->location_count ? at : -1;
}

/* The storage-block table of a compute or fragment stage: one entry per
 * block the stage allocates, in the program's block order, and the
 * built-ins through which the shader reads the blocks' addresses and the
 * atomic counters. 0, 2 or 3 (a built-in the stage needs is missing). */
static int linkp_storage_bindings_create(cctx_context *ctx, const link_program *program, uint32_t s,
                                         link_stage_storage *g)
{
    const link_stage *stage = program->stages[s];
    // Without a summary there is no uniform table, and a stage with storage blocks then fails
    // below with 3.
    const link_resource_table *uniforms =
        program->summary ? link_summary_table(program->summary, LINK_TABLE_UNIFORMS) : nullptr;
    if (stage->storage_block_count) {
        g->storage_bindings = linkp_zeroed<link_storage_binding>(ctx, stage->storage_block_count);
        if (!g->storage_bindings)
            return 2;
        const link_location_map &blocks = program->locations.storage_blocks;
        // Stops at the stage's own count, so the array just allocated cannot overflow.
        // storage_binding_count tells how many entries were really filled and may be lower.
        for (uint64_t i = 0; i < blocks.count && g->storage_binding_count < stage->storage_block_count; ++i) {
            const link_location_entry &entry = blocks.entries[i];
            const link_block_record *r = static_cast<const link_block_record *>(entry.stage_records[s]);
            if (!(entry.stage_mask & (1u << s)) || !r || !r->block || r->index < 0 ||
                !(r->block->allocated_stages & (1u << s)))
                continue;
            link_storage_binding &b = g->storage_bindings[g->storage_binding_count++];
            // Elements of a block array take consecutive bindings: declared at 4, element 2 gets
            // 6. Without a declared binding each element gets 0.
            b.binding = r->block->binding >= 0 ? (uint32_t)r->block->binding + r->element : 0u;
            b.index = (uint32_t)r->index;
            // The arrays are stripped because the stride belongs to the block itself, whose
            // byte_size is only the fixed figure given at import.
            const link_symbol *inner = link_symbol_strip_arrays(r->block);
            b.size = inner && inner->kind == LINK_TYPE_BLOCK ? inner->block.block_stride : r->block->byte_size;
            b.stride = link_block_unsized_array_stride(r->block);
        }
        g->storage_builtin_location =
            linkp_builtin_entry(uniforms, s == LINK_SLOT_COMPUTE ? "gl_zuno_SSBOCompute" : "gl_zuno_SSBOFragment");
        if (g->storage_builtin_location < 0)
            return 3;
    }
    /* A program whose counters no code reaches (the compiler dropped
     * every use) has no counter table to fill. */
    if (program->summary && program->summary->atomic_buffer_count)
        g->atomic_builtin_location = linkp_builtin_entry(uniforms, "gl_zuno_AtomicCounters");
    return 0;
}

// The record is stored in *out before anything else can fail, so the caller frees a partly built
// one by releasing the instance.
static int linkp_storage_create(cctx_context *ctx, const link_program *program, uint32_t s, link_stage_storage **out)
{
    const link_stage *stage = program->stages[s];
    link_stage_storage *g = linkp_zeroed<link_stage_storage>(ctx, 1);
    if (!g)
        return 2;
    *out = g;
    g->buffer_count = stage->uniform_buffer_count;
    // Host buffers are those left after the uniform blocks: 5 buffers with 2 blocks leave 3. The
    // comparison keeps the unsigned difference from wrapping.
    g->host_buffer_count =
        stage->uniform_buffer_count > stage->uniform_block_count ? stage->uniform_buffer_count - stage->uniform_block_count : 0;
    if (g->host_buffer_count) {
        g->host_buffers = linkp_zeroed<link_host_buffer>(ctx, g->host_buffer_count);
        if (!g->host_buffers)
            return 2;
        uint64_t offset = 0;
        for (uint32_t i = 0; i < g->host_buffer_count; ++i) {
            const uint64_t z = stage->uniform_buffer_sizes ? stage->uniform_buffer_sizes[i] : 0;
            // Keeps z + 15 within 32 bits, so the unit count below is exact.
            if (z > UINT32_MAX - 15u)
                return 3;
            g->host_buffers[i].index = i;
            // Units of 16 bytes, rounded up, at least one: sizes 0 and 1 give 1 unit, 20 gives 2.
            // The offset must advance by the same rounding, here 32 bytes, or neighbouring buffers
            // would overlap.
            g->host_buffers[i].units = z > 1 ? (uint32_t)((z + 15u) / 16u) : 1u;
            g->host_buffers[i].offset = (uint32_t)offset;
            offset += z > 1 ? (z + 15u) & ~(uint64_t)15u : 16u;
            // The sum is kept in 64 bits so that this test sees an overflow before the offset is
            // narrowed.
            if (offset > UINT32_MAX)
                return 3;
        }
        g->host_block_size = (uint32_t)offset;
        // One zeroed block holds all host buffers, so uniforms read as 0 until they are set.
        g->host_block = linkp_zeroed<uint8_t>(ctx, offset);
        if (!g->host_block)
            return 2;
    }
    g->uniform_serial = linkp_initial_serial(g);
    g->sampler_count = stage->table_size_a;
    if (g->sampler_count) {
        g->sampler_units = linkp_zeroed<uint32_t>(ctx, g->sampler_count);
        if (!g->sampler_units)
            return 2;
    }
    // Starts equal to uniform_serial, but the two count separately from here on.
    g->sampler_serial = linkp_initial_serial(g);
    g->block_binding_count = stage->uniform_block_count;
    if (g->block_binding_count) {
        g->block_bindings = linkp_zeroed<link_block_binding>(ctx, g->block_binding_count);
        if (!g->block_bindings)
            return 2;
        // -1 means no buffer; link_program_instance_create then fills in those the program's block
        // map knows.
        for (uint32_t i = 0; i < g->block_binding_count; ++i)
            g->block_bindings[i].buffer = -1;
    }
    // Set for each kind of stage, since 0 would be a valid entry index.
    // linkp_storage_bindings_create replaces them where the stage has such a built-in.
    g->storage_builtin_location = -1;
    g->atomic_builtin_location = -1;
    if (s == LINK_SLOT_COMPUTE || s == LINK_SLOT_FRAGMENT)
        return linkp_storage_bindings_create(ctx, program, s, g);
    return 0;
}

// Works in two steps: find the storage entry of point-size kind, then the first output word that
// refers to it with a non-empty format. If entry 2 is the point size and words[5] refers to entry
// 2, the result is 5. UINT32_MAX means no point size is stored.
uint32_t link_point_size_varying(const link_remap_table &outputs)
{
    const link_storage_table *storage = outputs.storage;
    for (uint32_t e = 0; storage && e < storage->count; ++e) {
        if (storage->entries[e].kind != LINK_STORAGE_POINT_SIZE)
            continue;
        for (uint32_t v = 0; outputs.words && v < outputs.count; ++v)
            if (link_remap_word_index(outputs.words[v]) == e &&
                link_remap_word_format(outputs.words[v]) != LINK_REMAP_EMPTY_FORMAT)
                return v;
    }
    return UINT32_MAX;
}

/* The point sizes the last stage before rasterisation stores: a buffer
 * of its own (one 16-bit float a vertex), which the tiler reads as
 * point-size format 1. */
static void linkp_point_sizes(const link_program *program, link_program_instance *instance)
{
    instance->point_size_varying = UINT32_MAX;
    instance->point_size_format = 0;
    // Goes from geometry back to vertex and settles on the first stage present, even if that one
    // stores no point size; an earlier stage's value is not used. As `s` is unsigned, the loop
    // needs LINK_SLOT_VERTEX to be above 0.
    for (uint32_t s = LINK_SLOT_GEOMETRY; s >= LINK_SLOT_VERTEX; --s) {
        const link_stage *stage = program->stages[s];
        if (!stage)
            continue;
        instance->point_size_varying = link_point_size_varying(stage->varying_slots);
        if (instance->point_size_varying != UINT32_MAX)
            instance->point_size_format = LINK_POINT_SIZE_F16;
        return;
    }
}

// Returns 1 as soon as a table knows the name, in the order samplers, images, uniforms. *entry can
// still be null then, when the name has no location to set. 0 means that no table has it.
int link_program_get_uniform_location(const link_program *program, const char *name,
                                      const link_location_entry **entry)
{
    static const uint32_t tables[] = { LINK_TABLE_SAMPLERS, LINK_TABLE_IMAGES, LINK_TABLE_UNIFORMS };
    *entry = nullptr;
    for (uint32_t kind : tables) {
        const link_resource_table *t = link_summary_table(program->summary, kind);
        const int32_t at = link_symbols_map_index(t->symbols, t->symbol_count, name);
        if (at < 0)
            continue;
        if ((uint64_t)at < t->location_count && t->locations[at].location >= 0)
            *entry = &t->locations[at];
        return 1;
    }
    return 0;
}

// On success the caller owns the instance and gives it back with link_program_instance_release; on
// failure *out stays null.
int link_program_instance_create(cctx_context *ctx, link_program *program, link_program_instance **out)
{
    *out = nullptr;
    link_program_instance *instance = linkp_zeroed<link_program_instance>(ctx, 1);
    if (!instance)
        return 2;
    cutils_refcount_init(&instance->ref, linkp_instance_destroy);
    // Must happen before any step that can fail, since the destroy callback releases
    // instance->program.
    link_program_retain(program);
    instance->program = program;
    /* What the job builder reads of the program itself. */
    for (uint32_t s = 0; s < LINK_SLOT_COUNT; ++s)
        if (const link_stage *stage = program->stages[s]) {
            instance->stage_mask = (uint8_t)(instance->stage_mask | 1u << s);
            instance->aux_bits |= stage->aux_bit;
            instance->aux_texture_bits |= stage->aux_texture_bit;
        }
    /* A program with a fragment stage rasterises what its draws produce
     * (the combined-path bits follow from its features, below). */
    if (program->stages[LINK_SLOT_FRAGMENT])
        instance->flags |= LINK_PROGRAM_RASTERISES;
    instance->local_size_declared = program->local_size_declared;
    linkp_point_sizes(program, instance);
    for (uint32_t i = 0; i < 3; ++i)
        instance->local_size[i] = program->local_size[i];
    /* The components each colour target gets from the fragment stage. */
    for (uint32_t t = 0; t < 4; ++t)
        instance->write_masks[t] = (uint8_t)((program->fragment_outputs.write_mask >> (4 * t)) & 0xfu);
    // link_instance_set_features takes one program for each slot; here the same program fills them
    // all.
    const link_program *programs[LINK_SLOT_COUNT];
    for (const link_program *&p : programs)
        p = program;
    link_instance_set_features(instance, programs);
    int status = 0;
    for (uint32_t s = 0; s < LINK_SLOT_COUNT && status == 0; ++s)
        if (program->stages[s])
            status = linkp_storage_create(ctx, program, s, &instance->stage_storage[s]);
    if (status != 0) {
        link_program_instance_release(instance);
        return status;
    }

    // Gives each uniform block its buffer from the link: `index` picks the stage's binding record
    // and `slot` is the buffer stored there. Records without an index in the stage's range are
    // passed over.
    const link_location_map &blocks = program->locations.uniform_blocks;
    for (uint64_t i = 0; i < blocks.count; ++i) {
        const link_location_entry &entry = blocks.entries[i];
        for (uint32_t s = 0; s < LINK_SLOT_COUNT; ++s) {
            if (!(entry.stage_mask & (1u << s)) || !instance->stage_storage[s] || !entry.stage_records[s])
                continue;
            const link_block_record *r = static_cast<const link_block_record *>(entry.stage_records[s]);
            link_stage_storage *g = instance->stage_storage[s];
            if (r->index >= 0 && (uint32_t)r->index < g->block_binding_count)
                g->block_bindings[r->index].buffer = r->slot;
        }
    }

    link_resource_table *uniforms = program->summary ? link_summary_table(program->summary, LINK_TABLE_UNIFORMS) : nullptr;
    // The name table and builtin_uniforms share the index b, so reordering the names changes which
    // slot a built-in lands in. Unlike linkp_builtin_entry, this wants a location other than -1;
    // otherwise the slot stays null.
    for (uint32_t b = 0; uniforms && b < LINK_INSTANCE_BUILTINS; ++b) {
        const int32_t at = link_symbols_map_index(uniforms->symbols, uniforms->symbol_count, linkp_builtin_uniform_names[b]);
        if (at >= 0 && (uint64_t)at < uniforms->location_count && uniforms->locations[at].location != -1)
            instance->builtin_uniforms[b] = &uniforms->locations[at];
    }
    /* The stage records come last: their tables copy the block bindings. */
    for (uint32_t s = 0; s < LINK_SLOT_COUNT && status == 0; ++s)
        if (program->stages[s])
            status = link_stage_record_create(ctx, program, s, instance->stage_storage[s], &instance->stages[s]);
    // The release also frees the records of the stages that did succeed.
    if (status != 0) {
        link_program_instance_release(instance);
        return status;
    }
    *out = instance;
    return 0;
}

void link_program_instance_retain(link_program_instance *instance)
{
    cutils_refcount_retain(&instance->ref);
}

void link_program_instance_release(link_program_instance *instance)
{
    if (instance)
        cutils_refcount_release(&instance->ref);
}

/* ---- Uniform values ---- */

/* A stage keeps a uniform's value where its code reads it: where the
 * uniform is active, and also where the compiler gave it storage although
 * the API does not list it (the driver's internal built-ins). */
static int linkp_counts_in(const link_location_entry *entry, uint32_t stage)
{
    if (stage >= LINK_SLOT_COUNT || !(entry->stage_mask & (1u << stage)) || !entry->stage_records[stage])
        return 0;
    const link_uniform_record *r = static_cast<const link_uniform_record *>(entry->stage_records[stage]);
    // The two masks are tested for this stage alone, while needs_uniform_buffer_memory counts in
    // whichever stage has a record.
    return r->symbol && ((((r->symbol->active_stages | r->symbol->allocated_stages) >> stage) & 1u) ||
                         r->symbol->needs_uniform_buffer_memory);
}

uint32_t link_program_instance_active_stage_count(const link_location_entry *entry)
{
    uint32_t n = 0;
    // Tested first because the records of other entry kinds have another type, which
    // linkp_counts_in would misread.
    if (entry->entry_kind != LINK_ENTRY_UNIFORM)
        return 0;
    for (uint32_t s = 0; s < LINK_SLOT_COUNT; ++s)
        n += (uint32_t)linkp_counts_in(entry, s);
    return n;
}

/* Where a stage keeps a uniform's value in its host block, or null for a
 * buffer the block does not hold (a uniform block's). */
static uint8_t *linkp_destination(const link_stage_storage *g, const link_uniform_record *r, uint32_t bytes)
{
    if (!g->host_block || r->buffer >= g->host_buffer_count)
        return nullptr;
    // Added in 64 bits, and the size test subtracts, so neither step can wrap. In a block of 64
    // bytes, offset 48 accepts up to 16 bytes, and offset 64 only a request for 0.
    const uint64_t at = (uint64_t)g->host_buffers[r->buffer].offset + r->offset;
    if (at > g->host_block_size || bytes > g->host_block_size - at)
        return nullptr;
    return g->host_block + at;
}

static uint32_t linkp_stored_size(uint32_t type)
{
    // Relies on the 16-bit conversions being numbered without a gap between these two constants,
    // and must agree with what link_convert_elements writes.
    return type >= LINK_CONVERT_HALF_FLOAT && type <= LINK_CONVERT_FLOAT_BOOL_16 ? 2u : 4u;
}

// `bytes` counts the source, where each element has 4 bytes: 12 bytes converted to half floats
// write 3 * 2 = 6. A rest of less than 4 bytes is dropped when converting.
void link_convert_elements(uint32_t type, void *destination, const void *source, uint32_t bytes)
{
    if (type == LINK_CONVERT_RAW) {
        // memmove, because source and destination may overlap.
        memmove(destination, source, bytes);
        return;
    }
    const uint32_t n = bytes / 4u;
    const uint8_t *src = static_cast<const uint8_t *>(source);
    uint8_t *dst = static_cast<uint8_t *>(destination);
    /* First to last: no stored element is wider than its source, so an
     * in-place conversion never overwrites a source it has yet to read. */
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t word;
        // Loaded through memcpy, so the source needs no alignment and the bits can be seen both as
        // an integer and as a float.
        memcpy(&word, src + 4u * i, 4);
        float f;
        memcpy(&f, &word, 4);
        uint16_t half = 0;
        switch (type) {
        case LINK_CONVERT_HALF_FLOAT: half = cmath_float_to_half(f); break;
        case LINK_CONVERT_INT_16:
        // Keeps the low 16 bits: 0x12345 becomes 0x2345.
        case LINK_CONVERT_UINT_16: half = (uint16_t)word; break;
        case LINK_CONVERT_INT_BOOL_16: half = word ? 0xFFFFu : 0u; break;
        // Negative zero counts as false and NaN as true, as the comparison with 0.0f has it.
        case LINK_CONVERT_FLOAT_BOOL_16: half = f != 0.0f ? 0xFFFFu : 0u; break;
        default: {
            // A 32-bit boolean is stored as all ones rather than 1; the `continue` skips the
            // 16-bit store below the switch.
            const uint32_t out = word ? 0xFFFFFFFFu : 0u;
            memcpy(dst + 4u * i, &out, 4);
            continue;
        }
        }
        memcpy(dst + 2u * i, &half, 2);
    }
}

/* Where the uniform ends in its buffer (in bytes from the buffer's start)
 * for a store from `entry` in stage `s`: after its last array element, as
 * far as the uniform table reaches, else after the entry's own value. */
static uint64_t linkp_uniform_end(const link_resource_table *table, const link_location_entry *entry, uint32_t s)
{
    const link_uniform_record *r = static_cast<const link_uniform_record *>(entry->stage_records[s]);
    const uintptr_t first = (uintptr_t)table->locations, here = (uintptr_t)entry;
    // Compared as integers, because the entry need not lie in this table; one below it gives
    // UINT64_MAX and fails the next test.
    const uint64_t at = here >= first ? (uint64_t)(here - first) / sizeof(link_location_entry) : UINT64_MAX;
    // elements_left includes the entry itself, so with 4 left the last one is entry + 3. That one
    // is used only if it lies inside the table, in the same buffer and not before the first.
    if (r->elements_left > 1 && at < table->location_count && r->elements_left - 1u < table->location_count - at) {
        const link_location_entry *last = entry + (r->elements_left - 1u);
        const link_uniform_record *l = static_cast<const link_uniform_record *>(last->stage_records[s]);
        if (l && l->buffer == r->buffer && l->offset >= r->offset)
            return (uint64_t)l->offset + l->size;
    }
    return (uint64_t)r->offset + r->size;
}

static uint32_t linkp_store(link_stage_storage *g, const link_uniform_record *r, uint32_t type, uint32_t length,
                            const void *source, uint64_t end)
{
    const link_symbol *leaf = r->symbol;
    if (leaf->kind == LINK_TYPE_MATRIX) {
        uint32_t columns, rows;
        link_symbol_matrix_size(leaf, &columns, &rows);
        const int row_major = leaf->matrix.is_row_major != 0;
        // Vectors are what memory holds in a row: a row-major matrix of 2 columns and 3 rows has 3
        // vectors of 2 lanes. `length` plays no part in this branch, so the source must hold
        // vectors * lanes * 4 bytes in that same order.
        const uint32_t vectors = row_major ? rows : columns, lanes = row_major ? columns : rows;
        const uint32_t stride = leaf->matrix.major_stride;
        // The last vector counts with its lanes alone: 3 vectors of 2 four-byte lanes at stride 16
        // span 16 * 2 + 8 = 40 bytes, so a matrix at the very end of the block still fits.
        const uint32_t span = vectors ? stride * (vectors - 1u) + lanes * linkp_stored_size(type) : 0;
        uint8_t *dst = linkp_destination(g, r, span);
        if (dst && stride == lanes * linkp_stored_size(type)) /* tightly packed: one run */
            link_convert_elements(type, dst, source, vectors * lanes * 4u);
        else if (dst)
            for (uint32_t k = 0; k < vectors; ++k)
                link_convert_elements(type, dst + k * stride, static_cast<const uint8_t *>(source) + k * lanes * 4u,
                                      lanes * 4u);
    } else {
        /* Elements past the end of the uniform are ignored, as GL ignores
         * them: a store never reaches the next uniform. */
        const uint64_t room = end > r->offset ? end - r->offset : 0;
        // `room` counts stored bytes and `length` source bytes. With 6 bytes of room and 16-bit
        // storage, a source of 16 bytes would need 8, so it is cut to 6 / 2 = 3 elements, which
        // makes length 12.
        if (type == LINK_CONVERT_RAW && length > room)
            length = (uint32_t)room;
        else if (type != LINK_CONVERT_RAW && (uint64_t)(length / 4u) * linkp_stored_size(type) > room)
            length = (uint32_t)(room / linkp_stored_size(type)) * 4u;
        const uint32_t bytes = type == LINK_CONVERT_RAW ? length : length / 4u * linkp_stored_size(type);
        uint8_t *dst = linkp_destination(g, r, bytes);
        if (dst)
            link_convert_elements(type, dst, source, length);
    }
    // Goes up even if nothing could be stored.
    return ++g->uniform_serial;
}

// Stores the value in each stage that keeps the uniform, through that stage's own record but with
// the same `type` for all. Returns the serial of the last stage written, or 0 if there was none;
// storage_changes rises either way.
uint32_t link_program_instance_set_uniform(link_program_instance *instance, const link_location_entry *entry,
                                           uint32_t type, uint32_t length, const void *source)
{
    uint32_t serial = 0;
    const link_resource_table *table = link_summary_table(instance->program->summary, LINK_TABLE_UNIFORMS);
    for (uint32_t s = 0; s < LINK_SLOT_COUNT; ++s) {
        link_stage_storage *g = instance->stage_storage[s];
        if (g && linkp_counts_in(entry, s))
            serial = linkp_store(g, static_cast<const link_uniform_record *>(entry->stage_records[s]), type, length,
                                 source, linkp_uniform_end(table, entry, s));
    }
    ++instance->storage_changes;
    return serial;
}

// Returns 1 with one scalar copied out as it is stored, without converting it back; `kind` and
// `size` tell the caller how to read it. On 0 the output arguments are untouched.
int link_program_instance_get_uniform(const link_program_instance *instance, const link_location_entry *entry,
                                      uint32_t element, void *destination, uint32_t *kind, uint32_t *size)
{
    const uint32_t s = link_mask_first_stage(entry->stage_mask);
    if (s >= LINK_SLOT_COUNT || !instance->stage_storage[s] || !entry->stage_records[s] ||
        entry->entry_kind != LINK_ENTRY_UNIFORM)
        return 0;
    const link_uniform_record *r = static_cast<const link_uniform_record *>(entry->stage_records[s]);
    const link_symbol *leaf = r->symbol;
    const uint32_t scalar = leaf->kind == LINK_TYPE_MATRIX ? leaf->matrix.scalar_size : leaf->basic.scalar_size;
    // scalar_size is an exponent: 1 gives 2 bytes, 2 gives 4. The mask limits the result to 8.
    const uint32_t bytes = 1u << (scalar & 3u);
    // Asks for 0 bytes, which checks the start alone; the end of the scalar is checked below
    // against the end of the block.
    const uint8_t *at = linkp_destination(instance->stage_storage[s], r, 0);
    // `element` counts scalars from the uniform's start, padding included: with 4-byte scalars and
    // a matrix stride of 16, the second vector begins at element 4.
    const uint64_t offset = (uint64_t)element * bytes;
    if (!at || offset + bytes > (uint64_t)(instance->stage_storage[s]->host_block + instance->stage_storage[s]->host_block_size - at))
        return 0;
    memcpy(destination, at + offset, bytes);
    *kind = leaf->kind;
    *size = bytes;
    return 1;
}

/* ---- Sampler units and block bindings ---- */

void link_program_instance_set_uniform_int(link_program_instance *instance, const link_location_entry *entry,
                                           uint32_t unit)
{
    // The entry's kind decides the type of its records, so it must be tested before the cast
    // below.
    if (entry->entry_kind != LINK_ENTRY_SAMPLER)
        return;
    for (uint32_t s = 0; s < LINK_SLOT_COUNT; ++s) {
        link_stage_storage *g = instance->stage_storage[s];
        if (!g || !(entry->stage_mask & (1u << s)) || !entry->stage_records[s])
            continue;
        const uint32_t slot = static_cast<const link_sampler_record *>(entry->stage_records[s])->slot;
        // Setting the same unit again leaves the serials alone, whereas
        // link_program_instance_set_uniform raises them on each store.
        if (slot < g->sampler_count && g->sampler_units[slot] != unit) {
            g->sampler_units[slot] = unit;
            ++g->sampler_serial;
            ++instance->storage_changes;
        }
    }
}

uint32_t link_program_instance_get_sampler_unit(const link_program_instance *instance,
                                                const link_location_entry *entry)
{
    const uint32_t s = link_mask_first_stage(entry->stage_mask);
    if (s >= LINK_SLOT_COUNT || entry->entry_kind != LINK_ENTRY_SAMPLER || !instance->stage_storage[s] ||
        !entry->stage_records[s])
        return 0;
    const link_stage_storage *g = instance->stage_storage[s];
    const uint32_t slot = static_cast<const link_sampler_record *>(entry->stage_records[s])->slot;
    // 0 is also the answer for entries that are no samplers, so it cannot be told from unit 0.
    return slot < g->sampler_count ? g->sampler_units[slot] : 0;
}

void link_program_instance_set_block_binding(link_program_instance *instance, const link_location_entry *entry,
                                             uint32_t binding)
{
    if (entry->entry_kind != LINK_ENTRY_BLOCK)
        return;
    for (uint32_t s = 0; s < LINK_SLOT_COUNT; ++s) {
        link_stage_storage *g = instance->stage_storage[s];
        if (!g || !(entry->stage_mask & (1u << s)) || !entry->stage_records[s])
            continue;
        const int32_t index = static_cast<const link_block_record *>(entry->stage_records[s])->index;
        // A negative index means there is no record to change in this stage. Only `binding` is
        // written; the buffer chosen at creation stays.
        if (index >= 0 && (uint32_t)index < g->block_binding_count && g->block_bindings[index].binding != binding) {
            g->block_bindings[index].binding = binding;
            // Block bindings have no serial of their own, so a change shows up as a change of the
            // stage's uniforms.
            ++g->uniform_serial;
            ++instance->storage_changes;
        }
    }
}
