/* The link driver: reads a program's stage containers in one linear chunk
 * and runs the link's steps in order into a linked program. The first
 * failing step ends the link; the caller releases the partial program. */
#include <string.h>

#include "cutils/cstr/zuno_cutils_cstr.h"
#include "gles/linker/src/zuno_link_program.h"

/* Steps of the core whose services are not part of the linker yet; they
 * are skipped, and no caller gets a program from the driver until the code
 * steps are in. */
const link_pending_step link_pending_steps[] = {
    { 4, "interface matching between the stages" },
    { 7, "vertex attribute forwarding links" },
    { 11, "vertex attribute locations and resource limits" },
    { 13, "transform-feedback varyings" },
    { 14, "varying layout between the stages" },
    { 15, "stage boundary slot tables" },
    { 16, "vertex attribute and forwarding masks" },
    { 20, "stage variants and their descriptors" },
};
const uint32_t link_pending_step_count = sizeof(link_pending_steps) / sizeof(link_pending_steps[0]);

static uint32_t linkp_last_stage(uint32_t mask)
{
    for (uint32_t s = LINK_SLOT_COUNT; s-- > 0;)
        if (mask & (1u << s))
            return s;
    return LINK_SLOT_NONE;
}

static int linkp_is_builtin(const link_symbol *s)
{
    return s->name && cutils_cstr_strncmp(s->name, "gl_", 3) == 0;
}

static int linkp_import_passes(cctx_context *ctx, link_state *state, link_log *log)
{
    link_arena arena;
    link_arena_reset(&arena, ctx);
    int status = link_import_stage_symbols(ctx, &arena, state, log);
    if (status == 0)
        status = link_arena_commit(ctx, &arena, &state->symbol_memory);
    if (status == 0)
        status = link_import_stage_symbols(ctx, &arena, state, log);
    return status;
}

static int linkp_import(cctx_context *ctx, link_state *state, link_log *log)
{
    const size_t logged = link_log_get_length(log);
    const int status = linkp_import_passes(ctx, state, log);
    /* A type the linker cannot represent fails without a line of its own:
     * the program's log still says why it did not link. */
    if (status == 3 && link_log_get_length(log) == logged)
        link_log_add(log, "L0001", "Invalid shader type loaded");
    return status;
}

static int linkp_merge(cctx_context *ctx, link_state *state)
{
    static const uint32_t kinds[] = { 0, 1, 2, 3, 4, 5, 7, 8 };
    for (uint32_t kind : kinds) {
        const int status = link_resource_list_merge(ctx, state, kind, state->stage_mask);
        if (status != 0)
            return status;
    }
    state->pair_count = 0;
    uint32_t previous = LINK_SLOT_NONE;
    for (uint32_t s = 0; s < LINK_SLOT_COUNT; ++s) {
        if (!(state->stage_mask & (1u << s)))
            continue;
        if (previous != LINK_SLOT_NONE && state->pair_count < LINK_PAIR_MAX) {
            const uint32_t p = state->pair_count++;
            state->pair_producer[p] = previous;
            state->pair_consumer[p] = s;
            const int status = link_resource_list_merge(ctx, state, LINK_RESOURCE_VARYINGS,
                                                        (uint8_t)((1u << previous) | (1u << s)));
            if (status != 0)
                return status;
        }
        previous = s;
    }
    return 0;
}

/* Orders a block list and numbers its blocks: an array of blocks takes as
 * many indices as it has elements. */
static int linkp_order_blocks(cctx_context *ctx, link_symbol_list *list, uint32_t kind)
{
    const int status = link_symbol_list_order_by_activity(ctx, list);
    if (status != 0)
        return status;
    uint64_t index = 0;
    for (uint64_t i = 0; i < list->count; ++i) {
        link_symbol *s = list->entries[i].symbol;
        uint64_t elements;
        link_symbol *block = const_cast<link_symbol *>(link_symbol_element_count(s, &elements));
        if (!block || block->kind != LINK_TYPE_BLOCK)
            continue;
        link_symbol_set_block_index(s, index <= INT32_MAX ? (int32_t)index : -1);
        block->block.active_variables = (uint32_t)link_symbols_entry_count(block, kind);
        index += elements;
    }
    return 0;
}

static int linkp_order(cctx_context *ctx, link_state *state)
{
    int status = link_symbol_list_order_by_activity(ctx, &state->uniforms);
    if (status == 0)
        status = linkp_order_blocks(ctx, &state->uniform_blocks, LINK_TABLE_UNIFORM_BLOCKS);
    if (status == 0)
        status = linkp_order_blocks(ctx, &state->storage_blocks, LINK_TABLE_STORAGE_BLOCKS);
    if (status == 0)
        status = link_symbol_list_order_by_activity(ctx, &state->images);
    if (status == 0)
        status = link_symbol_list_order_by_activity(ctx, &state->samplers);
    if (status == 0)
        status = link_symbol_list_order_by_activity(ctx, &state->atomic_counters);
    return status;
}

/* A separable program's open ends: user inputs of a first stage other than
 * vertex and user outputs of a last stage other than fragment are active. */
static int linkp_interface_lists(cctx_context *ctx, link_state *state)
{
    const uint32_t first = link_mask_first_stage(state->stage_mask);
    const uint32_t last = linkp_last_stage(state->stage_mask);
    struct {
        link_symbol_list *list;
        uint32_t stage;
        bool open;
    } ends[] = {
        { &state->program_inputs, first, first != LINK_SLOT_VERTEX },
        { &state->program_outputs, last, last != LINK_SLOT_FRAGMENT },
    };
    for (auto &end : ends) {
        if (!end.open || end.stage >= LINK_SLOT_COUNT)
            continue;
        for (uint64_t i = 0; i < end.list->count; ++i) {
            link_symbol *s = end.list->entries[i].symbol;
            if (linkp_is_builtin(s))
                continue;
            s->active_stages |= (uint8_t)(1u << end.stage);
            link_symbol_propagate_stage_masks(s);
        }
        const int status = link_symbol_list_order_by_location(ctx, end.list);
        if (status != 0)
            return status;
    }
    return 0;
}

static void linkp_varying_precision(link_state *state)
{
    for (uint32_t p = 0; p < state->pair_count && p < LINK_PAIR_MAX; ++p) {
        link_resource_iter it;
        link_resource_iter_init(&it, state, LINK_RESOURCE_VARYINGS,
                                (uint8_t)((1u << state->pair_producer[p]) | (1u << state->pair_consumer[p])));
        link_symbol_list *program = link_resource_iter_program_list(&it);
        while (link_resource_iter_valid(&it)) {
            const link_symbol_list *list = link_resource_iter_next(&it, nullptr);
            for (uint64_t i = 0; i < list->count; ++i) {
                const link_symbol_ref &entry = list->entries[i];
                if (!entry.symbol)
                    continue;
                const int64_t found = link_symbol_list_find(program, &entry, 1);
                if (found >= 0 && program->entries[found].symbol != entry.symbol)
                    link_symbol_merge_precision(program->entries[found].symbol, entry.symbol);
            }
        }
    }
}

static int linkp_locations(cctx_context *ctx, link_program *program, link_state *state, link_log *log)
{
    int status = link_location_maps_create(ctx, state, &program->locations, log);
    if (status == 0)
        status = link_stage_records_build(ctx, state, &program->locations);
    if (status == 0)
        status = link_locations_assign(ctx, &program->locations, program, log);
    return status;
}

/* Stage pairs the varying layout can lay out: a producer from vertex to
 * geometry and a consumer from tessellation control to fragment. */
static int linkp_pairs_allowed(const link_state *state)
{
    for (uint32_t p = 0; p < state->pair_count; ++p)
        if (state->pair_producer[p] < LINK_SLOT_VERTEX || state->pair_producer[p] > LINK_SLOT_GEOMETRY ||
            state->pair_consumer[p] < LINK_SLOT_TESS_CONTROL || state->pair_consumer[p] > LINK_SLOT_FRAGMENT)
            return 0;
    return 1;
}

int link_program_link_core(cctx_context *ctx, link_program *program, link_state *state,
                           const cutils_dict *attrib_bindings, const link_xfb_request *varyings,
                           const link_limits *limits, link_log *log, uint8_t force_one_view, int validating)
{
    (void)attrib_bindings;
    (void)varyings;
    (void)limits;
    if (validating && (state->hw_core != cmpbe_chunk_VEHW_core_kq4 || state->hw_major != LINK_TARGET_MAJOR ||
                       state->hw_minor != LINK_TARGET_MINOR)) {
        link_log_add(log, "", "Shader is compiled for incompatible hardware version.");
        return 3;
    }
    int status = linkp_import(ctx, state, log);
    if (status == 0)
        status = linkp_merge(ctx, state);
    if (status == 0)
        status = linkp_order(ctx, state);
    if (status == 0)
        status = linkp_interface_lists(ctx, state);
    if (status != 0)
        return status;
    linkp_varying_precision(state);
    link_program_take_stage_values(program, state, force_one_view);
    if (link_program_copy_lists(ctx, program, state) != 0)
        return 2;
    status = linkp_locations(ctx, program, state, log);
    if (status == 0)
        status = link_resource_summary_build(ctx, program->summary, program);
    if (status != 0)
        return status;
    if (!linkp_pairs_allowed(state))
        return 3;
    link_program_set_image_units(program);
    link_program_size_stage_tables(program);
    if (link_program_build_uniform_buffer_tables(ctx, program, state) != 0)
        return 2;
    const uint32_t language = program->language;
    if (link_mask_first_stage(program->stage_mask) == LINK_SLOT_COMPUTE &&
        (language == 1 || language == 2 || language == 4 || language == 8) && !program->local_size_declared) {
        link_log_add(log, "",
                     "Program object contains compute shader without an input layout qualifier specifying  a fixed "
                     "local size.");
        return 3;
    }
    if (validating && (program->stage_mask & (1u << LINK_SLOT_TESS_EVALUATION)) && program->tes_primitive_mode == 0) {
        link_log_add(log, "L0002", "No primitive mode specified in tessellation evaluation shader");
        return 3;
    }
    if (program->stage_mask & (1u << LINK_SLOT_FRAGMENT))
        link_program_fill_alpha_sources(program, state);
    if (program->stage_mask & (1u << LINK_SLOT_GEOMETRY)) {
        status = link_program_build_stream_table(ctx, program, state);
        if (status != 0)
            return status;
    }
    link_program_set_boundary_values(program, state);
    return 0;
}

int link_program_link_driver(cctx_context *ctx, link_program *program, uint8_t stage_mask,
                             const void *const containers[LINK_SLOT_COUNT], const uint64_t sizes[LINK_SLOT_COUNT],
                             const cutils_dict *attrib_bindings, const link_xfb_request *varyings,
                             const link_limits *limits, link_log *log, uint8_t force_one_view)
{
    cmem_linear_chunk *chunk = cmem_linear_chunk_begin(&ctx->cpom.linear);
    if (!chunk)
        return 2;
    link_state state;
    memset(&state, 0, sizeof(state));
    state.stage_mask = (uint8_t)(stage_mask & ((1u << LINK_SLOT_COUNT) - 1u));
    link_log local;
    link_log *target = log;
    if (!log) {
        link_log_init(&local, ctx);
        target = &local;
    }
    cmpbe_chunk_QCF2 *roots[LINK_SLOT_COUNT];
    int status = link_stage_containers_read(ctx, state.stage_mask, containers, sizes, roots, target);
    if (status == 0)
        status = link_stage_containers_check(roots, &state, target);
    if (status == 0)
        status = link_stage_blocks_check(&state, target);
    /* Everything the link reads of the stages' code lives in its own chunk. */
    link_stage_code_list codes[LINK_SLOT_COUNT];
    memset(codes, 0, sizeof(codes));
    for (uint32_t s = 0; status == 0 && s < LINK_SLOT_COUNT; ++s) {
        const cmpbe_chunk_CMMN *common = link_stage_common(&state, s);
        if (common)
            status = link_stage_code_copy_all(ctx, &codes[s], common->ebin, common->ebin ? common->nof_ebin : 0);
    }
    if (status == 0)
        status = link_program_link_core(ctx, program, &state, attrib_bindings, varyings, limits, target,
                                        force_one_view, log && limits);
    /* Symbol memory not handed to the program dies with the link. */
    cmem_heap_free(state.symbol_memory);
    if (!log)
        link_log_clear(&local);
    cmem_linear_chunk_release(chunk);
    return status;
}
