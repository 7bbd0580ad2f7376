/* The linked program record: created empty for a stage mask, filled by the
 * link core from the link state and the stage blocks, then only read. Its
 * last reference frees everything the fill steps made. */
#include <string.h>

#include "gles/linker/src/zuno_link_program.h"

/* ---- Stage records ---- */

void link_stage_init(link_stage *stage, uint32_t kind)
{
    // Zeroing matters beyond tidiness: link_stage_free walks the pointers and counts of this
    // record, so a stage released before any fill step ran must show null arrays and zero counts.
    memset(stage, 0, sizeof(*stage));
    stage->kind = kind;
}

// Frees what the stage record owns but not the record itself, which linkp_program_destroy hands
// back to the heap afterwards. Each pointer and count is cleared as its memory goes, so the record
// is left in an empty state rather than with dangling pointers.
void link_stage_free(link_stage *stage)
{
    link_stage_free_answers(stage);
    cmem_heap_free(stage->entries);
    stage->entries = nullptr;
    stage->entry_count = 0;
    // These two pointers are only cleared, not freed on their own. Leaving them set would keep
    // stale addresses in the record after the entries are gone.
    stage->first_aux_entry = nullptr;
    stage->aux_entry = nullptr;
    // Elements own memory of their own, so they are released one by one before the array that
    // holds them. The pointer test in the condition covers a record whose count is set while its
    // array is null.
    for (uint64_t i = 0; stage->variants && i < stage->variant_count; ++i)
        link_variant_free(&stage->variants[i]);
    cmem_heap_free(stage->variants);
    stage->variants = nullptr;
    stage->variant_count = 0;
    for (uint64_t i = 0; stage->blocks && i < stage->block_count; ++i)
        link_descriptor_block_free(&stage->blocks[i]);
    cmem_heap_free(stage->blocks);
    stage->blocks = nullptr;
    stage->block_count = 0;
    cmem_heap_free(stage->uniform_buffer_sizes);
    stage->uniform_buffer_sizes = nullptr;
    stage->uniform_buffer_count = 0;
    link_remap_table_term(&stage->input_slots);
    link_remap_table_term(&stage->varying_slots);
}

/* ---- Creation and destruction ---- */

static void linkp_program_destroy(cutils_refcount *ref)
{
    // The cast from the counter to the program holds only while `ref` is the first member of
    // link_program. Moving it would make every free below work on a wrong address.
    link_program *program = reinterpret_cast<link_program *>(ref);
    for (uint32_t s = 0; s < LINK_SLOT_COUNT; ++s)
        if (program->stages[s]) {
            link_stage_free(program->stages[s]);
            cmem_heap_free(program->stages[s]);
            program->stages[s] = nullptr;
        }
    link_program_list *lists[] = { &program->inputs,         &program->outputs,  &program->uniforms,
                                   &program->uniform_blocks, &program->storage_blocks, &program->samplers,
                                   &program->images,         &program->atomic_counters };
    // Only the pointer arrays are freed here. The symbols they point to are nodes in the arena
    // block behind symbol_memory, which goes in one piece further down, so no node may be freed
    // singly.
    for (link_program_list *list : lists) {
        cmem_heap_free(list->symbols);
        memset(list, 0, sizeof(*list));
    }
    for (link_program_pair &pair : program->varyings) {
        cmem_heap_free(pair.symbols);
        memset(&pair, 0, sizeof(pair));
    }
    cmem_heap_free(program->symbol_memory);
    program->symbol_memory = nullptr;
    link_location_record_free(&program->locations);
    link_resource_summary_free(program->summary);
    program->summary = nullptr;
    // A non-null `record` marks the table as allocated. Programs without a geometry stream table
    // keep the zeros from creation, and link_program_build_stream_table zeroes the handle again
    // when its mapping fails, so the memory is not freed twice.
    if (program->gs_stream_table.record)
        cmem_hmem_free(&program->gs_stream_table);
    cmem_heap_free(program);
}

// Builds the record with its resource summary and one empty stage per mask bit, or returns null
// with everything undone. The caller gets the first reference and gives it back through
// link_program_release.
link_program *link_program_create(cctx_context *ctx, uint8_t stage_mask)
{
    link_program *program = static_cast<link_program *>(linkp_heap_alloc(&ctx->cpom.heap, sizeof(link_program)));
    if (!program)
        return nullptr;
    // The zero fill and the reference counter have to come before the next allocation: from there
    // on each failure path calls link_program_release, whose destroy function reads all the
    // pointers of a partly built program.
    memset(program, 0, sizeof(*program));
    cutils_refcount_init(&program->ref, linkp_program_destroy);
    program->context = ctx;
    program->fragment_varying_layout = { -1, 0, -1 };
    program->summary =
        static_cast<link_resource_summary *>(linkp_heap_alloc(&ctx->cpom.heap, sizeof(link_resource_summary)));
    if (!program->summary) {
        link_program_release(program);
        return nullptr;
    }
    memset(program->summary, 0, sizeof(*program->summary));
    link_resource_summary_init(program->summary);
    // Set after link_resource_summary_init, so that the initialiser cannot overwrite it.
    program->summary->owns_lists = 1;
    for (uint32_t s = 0; s < LINK_SLOT_COUNT; ++s) {
        if (!(stage_mask & (1u << s)))
            continue;
        link_stage *stage = static_cast<link_stage *>(linkp_heap_alloc(&ctx->cpom.heap, sizeof(link_stage)));
        if (!stage) {
            link_program_release(program);
            return nullptr;
        }
        link_stage_init(stage, s);
        program->stages[s] = stage;
        // The program's mask grows only once the record is in place, so a set bit implies a
        // non-null entry in `stages`. Bits of the argument at or above LINK_SLOT_COUNT are
        // dropped. With a mask of 0x11, for example, slots 0 and 4 get records.
        program->stage_mask |= (uint8_t)(1u << s);
    }
    return program;
}

void link_program_retain(link_program *program)
{
    // Unlike link_program_release, this has no null test, so the caller must hold a valid program.
    cutils_refcount_retain(&program->ref);
}

void link_program_release(link_program *program)
{
    if (program)
        cutils_refcount_release(&program->ref);
}

/* ---- Fill steps ---- */

void link_program_take_stage_values(link_program *program, link_state *state, uint8_t force_one_view)
{
    program->language = state->language;
    // Ownership of the symbol arena moves from the link state to the program. Clearing the state's
    // pointer leaves one owner, while the nodes stay where they are, so the state's lists remain
    // usable for the later fill steps as long as the program lives.
    program->symbol_memory = state->symbol_memory;
    state->symbol_memory = nullptr;
    // Each stage block below is null when the program lacks that stage. Its fields are then
    // skipped and keep the zeros given at creation.
    if (const cmpbe_chunk_CCOM *ccom = state->stage_blocks[LINK_SLOT_COMPUTE].ccom) {
        if (const cmpbe_chunk_KWGS *size = ccom->kern.workgroup_size) {
            program->local_size[0] = size->x;
            program->local_size[1] = size->y;
            program->local_size[2] = size->z;
            // The flag tells a compute shader that states a workgroup size from one that does not;
            // in the second case local_size is left as it was, so readers need the flag before
            // trusting the three numbers.
            program->local_size_declared = 1;
        } else
            program->local_size_declared = 0;
        program->shared_memory_size = ccom->kern.workgroup_local_size;
    }
    if (const cmpbe_chunk_CTSC *ctsc = state->stage_blocks[LINK_SLOT_TESS_CONTROL].ctsc) {
        program->tcs_vertices = ctsc->mtes.n_vertices;
        program->tcs_shared_memory_size = ctsc->workgroup_local_size;
    }
    if (const cmpbe_chunk_CTSE *ctse = state->stage_blocks[LINK_SLOT_TESS_EVALUATION].ctse) {
        program->tes_primitive_mode = ctse->mtes.primitive_mode;
        program->tes_vertex_spacing = ctse->mtes.vertex_spacing;
        program->tes_ordering = ctse->mtes.ordering;
        program->tes_point_mode = ctse->mtes.point_mode != 0;
    }
    if (const cmpbe_chunk_CGEO *cgeo = state->stage_blocks[LINK_SLOT_GEOMETRY].cgeo) {
        program->gs_invocations = cgeo->mgeo.n_invocations;
        program->gs_max_vertices = cgeo->mgeo.max_vertices;
        program->gs_input_primitive = cgeo->mgeo.input_primitive_mode;
        program->gs_output_primitive = cgeo->mgeo.output_primitive_mode;
        program->gs_layered = cgeo->mgeo.layered_rendering != 0;
    }
    if (const cmpbe_chunk_CFRA *cfra = state->stage_blocks[LINK_SLOT_FRAGMENT].cfra) {
        program->fragment_outputs = link_fragment_output_info(&cfra->cmmn);
        if (cfra->bldm)
            program->blend_flags = cfra->bldm->flags;
    }
    const cmpbe_chunk_CVER *cver = state->stage_blocks[LINK_SLOT_VERTEX].cver;
    // Without a multiview record in the vertex block, or without a vertex stage, the program
    // counts as one view and the caller's force_one_view is ignored.
    if (cver && cver->vmvw) {
        program->num_views = cver->vmvw->num_views;
        program->force_one_view = force_one_view;
    } else {
        program->num_views = 1;
        program->force_one_view = 0;
    }
}

// Flattens a link list into a heap array of node pointers, without the three words of each entry.
// The nodes are shared, not copied, so the array is valid only while the arena block exists. The
// outputs are reset first, and an empty list or a failure leaves null and zeros.
static int linkp_copy_list(cctx_context *ctx, const link_symbol_list &from, link_symbol ***symbols, uint32_t *count,
                           uint32_t *active_count)
{
    *symbols = nullptr;
    *count = 0;
    *active_count = 0;
    if (from.count == 0)
        return 0;
    // List counts are 64-bit but the program keeps 32-bit ones, and the second test keeps the byte
    // size below from overflowing where size_t is narrow.
    if (from.count > UINT32_MAX || from.count > SIZE_MAX / sizeof(link_symbol *))
        return 2;
    link_symbol **array =
        static_cast<link_symbol **>(linkp_heap_alloc(&ctx->cpom.heap, (size_t)from.count * sizeof(link_symbol *)));
    if (!array)
        return 2;
    uint32_t active = 0;
    for (uint64_t i = 0; i < from.count; ++i) {
        array[i] = from.entries[i].symbol;
        // Counts the symbols that at least one stage uses actively; inactive ones stay in the
        // array, so active_count can be lower than count.
        active += array[i]->active_stages != 0;
    }
    *symbols = array;
    *count = (uint32_t)from.count;
    *active_count = active;
    return 0;
}

// Gives 0, or 2 when a list cannot be copied. Lists copied before a failure stay in the program
// and go with its last reference. The array pointers are overwritten without a free, so this step
// runs once per program.
int link_program_copy_lists(cctx_context *ctx, link_program *program, const link_state *state)
{
    struct {
        const link_symbol_list *from;
        link_program_list *to;
    } lists[] = {
        { &state->program_inputs, &program->inputs },   { &state->program_outputs, &program->outputs },
        { &state->uniforms, &program->uniforms },       { &state->uniform_blocks, &program->uniform_blocks },
        { &state->storage_blocks, &program->storage_blocks }, { &state->samplers, &program->samplers },
        { &state->images, &program->images },           { &state->atomic_counters, &program->atomic_counters },
    };
    for (auto &l : lists)
        if (linkp_copy_list(ctx, *l.from, &l.to->symbols, &l.to->count, &l.to->active_count) != 0)
            return 2;
    for (uint32_t p = 0; p < state->pair_count && p < LINK_PAIR_MAX; ++p) {
        link_program_pair &pair = program->varyings[p];
        pair.producer = state->pair_producer[p];
        pair.consumer = state->pair_consumer[p];
        if (linkp_copy_list(ctx, state->varyings[p], &pair.symbols, &pair.count, &pair.active_count) != 0)
            return 2;
    }
    program->pair_count = state->pair_count;
    return 0;
}

void link_program_set_image_units(link_program *program)
{
    /* Each image location takes its binding (array elements count one by
     * one); an unbound image reads unit 0. */
    uint64_t j = 0;
    // The location map has to be filled before this step, as its image count bounds both loops.
    const uint64_t entries = program->locations.images.count;
    for (uint32_t i = 0; i < program->images.count && j < entries; ++i) {
        const link_symbol *image = program->images.symbols[i];
        // An image without a location takes no map entries, so `j` must not advance for it. With
        // location counts 3, none assigned, and 2, `j` ends at 5.
        if (image->assigned_location < 0)
            continue;
        for (uint32_t k = 0; k < image->location_count && j < entries; ++k, ++j) {
            const uint32_t unit = (uint32_t)link_symbol_element_binding(image, k);
            // Units fold into 32 bits, which also keeps the shift in range: units 1 and 33 both
            // set bit 1.
            program->image_unit_mask |= 1u << (unit % 32u);
        }
    }
}

void link_program_size_stage_tables(link_program *program)
{
    const link_location_record &record = program->locations;
    for (uint32_t s = 0; s < LINK_SLOT_COUNT; ++s) {
        link_stage *stage = program->stages[s];
        if (!stage)
            continue;
        uint32_t size = 0;
        // The table has to reach the highest slot in use, not the number of samplers: records at
        // slots 0 and 5 give a size of 6, and no records give 0.
        for (uint64_t i = 0; i < record.sampler_record_counts[s]; ++i)
            if (record.sampler_records[s][i].slot + 1u > size)
                size = record.sampler_records[s][i].slot + 1u;
        stage->table_size_a = stage->table_size_b = size;
        uint32_t blocks = 0;
        // Adds 1 for each record that has a block index; records with index -1 are not counted.
        for (uint64_t i = 0; i < record.storage_block_record_counts[s]; ++i)
            blocks += record.storage_block_records[s][i].index != -1;
        stage->storage_block_count = blocks;
    }
}

int link_program_build_uniform_buffer_tables(cctx_context *ctx, link_program *program, const link_state *state)
{
    for (uint32_t s = 0; s < LINK_SLOT_COUNT; ++s) {
        link_stage *stage = program->stages[s];
        const cmpbe_chunk_CMMN *common = link_stage_common(state, s);
        // Stages without a container block or without buffer sizes are passed over and keep a null
        // table with count 0.
        if (!stage || !common || common->ubuf.count == 0 || !common->ubuf.sizes)
            continue;
        const uint32_t n = common->ubuf.count;
        uint64_t *sizes = static_cast<uint64_t *>(linkp_heap_alloc(&ctx->cpom.heap, (size_t)n * sizeof(uint64_t)));
        if (!sizes)
            return 2;
        // Rounds each size up to a multiple of 16: 20 becomes 32, while 16 and 0 stay as they are.
        // Widening to 64 bits before the addition keeps a size near the 32-bit limit from wrapping
        // to a small one.
        for (uint32_t i = 0; i < n; ++i)
            sizes[i] = ((uint64_t)common->ubuf.sizes[i] + 15u) & ~(uint64_t)15u;
        // The old table is released only once the new one is complete, so a failed allocation
        // leaves the stage with the table it had.
        cmem_heap_free(stage->uniform_buffer_sizes);
        stage->uniform_buffer_sizes = sizes;
        stage->uniform_buffer_count = n;
        stage->uniform_block_count = (uint32_t)program->locations.uniform_block_record_counts[s];
    }
    return 0;
}

static const char *linkp_text(const cmpbe_chunk_STRI &s)
{
    return s.data ? (const char *)s.data : "";
}

/* The map entry of the table symbol named `name`, or null. */
static const link_location_entry *linkp_entry_by_name(link_program *program, uint32_t kind, const char *name,
                                                      int scalar_or_vector)
{
    // The lookup goes through the summary's tables, so these must be built before the callers run.
    // The result points into the table's location array and is valid only as long as that array
    // is.
    const link_resource_table *table = link_summary_table(program->summary, kind);
    if (!table || !table->locations)
        return nullptr;
    int32_t location;
    uint32_t offset;
    const link_symbol *top;
    const link_symbol *node =
        link_symbols_find_indexed(&table->names, table->symbols, table->symbol_count, name, 0, &location, &offset, &top);
    // The location is used as an index just below, so a name that is found but has no location, or
    // one past the array, counts as not found.
    if (!node || location < 0 || (uint64_t)location >= table->location_count)
        return nullptr;
    // Relies on the numbering of link_type_kind, where float, int, bool and uint are 1 to 4.
    // Matrices, arrays, structures and samplers are turned away, since the caller goes on to pick
    // a single component.
    if (scalar_or_vector && (node->kind < LINK_TYPE_FLOAT || node->kind > LINK_TYPE_UINT))
        return nullptr;
    return &table->locations[location];
}

// Has to pass before link_program_fill_alpha_sources and link_program_build_stream_table run: the
// second reads index_counts without a null test of its own. Several bad values still give one log
// line and status 3.
int link_stage_blocks_check(const link_state *state, link_log *log)
{
    /* Containers are outside input: values that would index past the
     * linker's tables refuse the container. */
    const cmpbe_chunk_CFRA *cfra = state->stage_blocks[LINK_SLOT_FRAGMENT].cfra;
    int bad = 0;
    if (cfra && cfra->alpha_info)
        for (uint32_t i = 0; i < cfra->alpha_info->count; ++i)
            bad |= !cfra->alpha_info->achn || cfra->alpha_info->achn[i].rt >= LINK_ALPHA_SOURCES;
    const cmpbe_chunk_CGEO *cgeo = state->stage_blocks[LINK_SLOT_GEOMETRY].cgeo;
    if (cgeo && cgeo->gsvc && cgeo->gsvc->nof_layers && !cgeo->gsvc->index_counts)
        bad = 1;
    if (!bad)
        return 0;
    link_log_add(log, "L0001", "Invalid shader type loaded");
    return 3;
}

void link_program_fill_alpha_sources(link_program *program, const link_state *state)
{
    const cmpbe_chunk_CFRA *cfra = state->stage_blocks[LINK_SLOT_FRAGMENT].cfra;
    if (!cfra)
        return;
    // Only the kind is reset, so the other fields mean something only when source_kind is
    // non-zero. Entries that no record names, or whose symbol is not found, end with 0.
    for (link_alpha_source &source : program->alpha_sources)
        source.source_kind = 0;
    const uint32_t count = cfra->alpha_info && cfra->alpha_info->achn ? cfra->alpha_info->count : 0;
    for (uint32_t i = 0; i < count; ++i) {
        const cmpbe_chunk_ACHN &achn = cfra->alpha_info->achn[i];
        if (achn.rt >= LINK_ALPHA_SOURCES) /* refused when the link began */
            continue;
        link_alpha_source &source = program->alpha_sources[achn.rt];
        // The stored kinds are separate bits and differ from the container's codes: 1, 2, 3, 4, 5
        // and 6 become 1, 2, 8, 4, 16 and 32. When two records name the same `rt`, the later one
        // that resolves sets the kind.
        switch (achn.kind) {
        case 1:
            source.source_kind = 1;
            break;
        case 2:
            source.source_kind = 2;
            break;
        case 3:
            source.first = linkp_entry_by_name(program, LINK_TABLE_SAMPLERS, linkp_text(achn.sampler_name), 0);
            if (source.first) {
                source.first_component = achn.sampler_component;
                source.source_kind = 8;
            }
            break;
        case 4:
            source.first = linkp_entry_by_name(program, LINK_TABLE_UNIFORMS, linkp_text(achn.uniform_name), 1);
            if (source.first) {
                source.first_component = achn.uniform_component;
                source.source_kind = 4;
            }
            break;
        // This kind needs both a uniform and a sampler. If either name fails to resolve,
        // source_kind is not set, even though `first` may already hold an entry.
        case 5:
            source.first = linkp_entry_by_name(program, LINK_TABLE_UNIFORMS, linkp_text(achn.uniform_name), 1);
            if (source.first) {
                source.second =
                    linkp_entry_by_name(program, LINK_TABLE_SAMPLERS, linkp_text(achn.sampler_name), 0);
                if (source.second) {
                    source.first_component = achn.uniform_component;
                    source.second_component = achn.sampler_component;
                    source.source_kind = 16;
                }
            }
            break;
        case 6:
            source.source_kind = 32;
            break;
        default:
            break;
        }
    }
    if (cfra->lcal && program->stages[LINK_SLOT_FRAGMENT])
        program->stages[LINK_SLOT_FRAGMENT]->local_storage_size = cfra->lcal->local_storage_size;
}

int link_program_build_stream_table(cctx_context *ctx, link_program *program, const link_state *state)
{
    const cmpbe_chunk_CGEO *cgeo = state->stage_blocks[LINK_SLOT_GEOMETRY].cgeo;
    if (!cgeo || !cgeo->gsvc)
        return 0;
    const cmpbe_chunk_GSVC &gsvc = *cgeo->gsvc;
    // Four header words and one word per layer: 3 layers take 28 bytes. The 64-bit factor keeps a
    // large layer count from wrapping.
    const uint64_t size = 4ull * gsvc.nof_layers + 16u;
    int status = cmem_hmem_alloc(&ctx->cpom.code_heap, &program->gs_stream_table, size, 6);
    if (status != 0)
        return status;
    cmem_mapping mapping;
    status = cmem_hmem_map(&program->gs_stream_table, &mapping);
    if (status != 0) {
        cmem_hmem_free(&program->gs_stream_table);
        // Zeroing the handle after the free keeps linkp_program_destroy from freeing the same
        // memory again.
        memset(&program->gs_stream_table, 0, sizeof(program->gs_stream_table));
        return status;
    }
    uint32_t *words = static_cast<uint32_t *>(mapping.cpu);
    uint32_t sum = 0;
    // Per-layer counts start at word 4, after the header. The header is written after the loop
    // because its third word is the sum of these counts; counts of 3, 5 and 4 put 12 there.
    for (uint32_t i = 0; i < gsvc.nof_layers; ++i) {
        words[4 + i] = gsvc.index_counts[i];
        sum += gsvc.index_counts[i];
    }
    words[0] = gsvc.nof_vertices;
    words[1] = gsvc.nof_layers;
    words[2] = sum;
    words[3] = gsvc.primitives_generated;
    // The CPU writes are passed to the GPU while the mapping is still open, so this has to come
    // after the last store and before the unmap.
    cmem_mapping_sync_range_to_gpu(&mapping, words, size);
    cmem_mapping_unmap(&mapping);
    return 0;
}

static uint32_t linkp_highest(uint8_t mask)
{
    // The test compares before it decrements, so slot 0 is still visited and the unsigned counter
    // ends the loop properly. A mask of 0x11 gives 4, and an empty mask gives LINK_SLOT_NONE.
    for (uint32_t s = LINK_SLOT_COUNT; s-- > 0;)
        if (mask & (1u << s))
            return s;
    return LINK_SLOT_NONE;
}

// The first stage of the program decides the values on the input side and the last stage those on
// the output side, so a program of a single stage can get both. The summary's tables must be
// filled beforehand.
void link_program_set_boundary_values(link_program *program, const link_state *state)
{
    link_resource_summary *summary = program->summary;
    link_resource_table *inputs = link_summary_table(summary, LINK_TABLE_INPUTS);
    link_resource_table *outputs = link_summary_table(summary, LINK_TABLE_OUTPUTS);
    switch (link_mask_first_stage(program->stage_mask)) {
    case LINK_SLOT_VERTEX: {
        // Location 0 is valid, so the zeros from creation cannot mean "none". Both fields start at
        // -1 and change only when the named symbol is found.
        summary->position_matrix_location = -1;
        summary->position_attribute_location = -1;
        const cmpbe_chunk_CVER *cver = state->stage_blocks[LINK_SLOT_VERTEX].cver;
        if (!cver || !cver->gpos)
            break;
        const char *matrix = linkp_text(cver->gpos->sym_a_name);
        if (matrix[0]) {
            link_resource_table *uniforms = link_summary_table(summary, LINK_TABLE_UNIFORMS);
            int32_t location;
            uint32_t offset;
            const link_symbol *top;
            const link_symbol *node =
                link_symbols_find_indexed(&uniforms->names, uniforms->symbols, uniforms->symbol_count, matrix, 0, &location, &offset, &top);
            // A uniform of that name which is not a matrix is ignored. The location is stored as
            // found, without going through the location array.
            if (node && location != -1 && node->kind == LINK_TYPE_MATRIX) {
                summary->position_matrix_location = location;
                summary->position_row_major = node->matrix.is_row_major;
            }
        }
        const char *attribute = linkp_text(cver->gpos->sym_b_name);
        if (attribute[0]) {
            int32_t location;
            uint32_t offset;
            const link_symbol *top;
            const link_symbol *node =
                link_symbols_find_indexed(&inputs->names, inputs->symbols, inputs->symbol_count, attribute, 0, &location, &offset, &top);
            // Here the found location is only an index into the input table, and the value kept is
            // the one stored in that entry; hence the bounds test that the matrix case does
            // without.
            if (node && location != -1 && (uint64_t)location < inputs->location_count)
                summary->position_attribute_location = inputs->locations[location].location;
        }
        break;
    }
    case LINK_SLOT_TESS_CONTROL:
    case LINK_SLOT_TESS_EVALUATION:
        inputs->vertex_count = 32;
        break;
    case LINK_SLOT_GEOMETRY:
        inputs->vertex_count = program->gs_max_vertices;
        break;
    default:
        break;
    }
    const uint32_t last = linkp_highest(program->stage_mask);
    if (last == LINK_SLOT_TESS_CONTROL)
        outputs->vertex_count = program->tcs_vertices;
    else if (last == LINK_SLOT_TESS_EVALUATION)
        outputs->vertex_count = 32;
}
