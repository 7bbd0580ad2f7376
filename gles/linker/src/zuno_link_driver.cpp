/* The link driver: reads a program's stage containers in one linear chunk
 * and runs the link's steps in order into a linked program. The first
 * failing step ends the link; the caller releases the partial program. */
#include <string.h>

#include "cutils/cstr/zuno_cutils_cstr.h"
#include "gles/linker/src/zuno_link_attributes.h"
#include "gles/linker/src/zuno_link_interface.h"
#include "gles/linker/src/zuno_link_limits.h"
#include "gles/linker/src/zuno_link_xfb.h"
#include "gles/linker/src/zuno_link_program.h"
#include "gles/linker/src/zuno_link_record.h"


// Gives the highest set slot, the counterpart of link_mask_first_stage. A mask of 0b101 gives 2; a
// mask without any stage bit gives LINK_SLOT_NONE, which callers have to rule out before they
// index a stage array with the result.
static uint32_t linkp_last_stage(uint32_t mask)
{
    // The test runs before the decrement, so the body sees LINK_SLOT_COUNT - 1 down to 0 and the
    // unsigned counter never indexes with a wrapped value.
    for (uint32_t s = LINK_SLOT_COUNT; s-- > 0;)
        if (mask & (1u << s))
            return s;
    return LINK_SLOT_NONE;
}

static int linkp_is_builtin(const link_symbol *s)
{
    // A symbol without a name counts as a user symbol. The comparison covers just the three prefix
    // characters, so "gl_Position" matches and "glow" does not.
    return s->name && cutils_cstr_strncmp(s->name, "gl_", 3) == 0;
}

/* The arena stays open after the fill pass: the forwarding links take
 * the room the count pass set aside for them. */
static int linkp_import_passes(cctx_context *ctx, link_arena *arena, link_state *state, link_log *log)
{
    // The same import runs twice around the commit: first against an empty arena to count the room
    // needed, then to fill the memory the commit obtained. Both runs have to request the same
    // amounts, so the import must not depend on anything the first run changed.
    link_arena_reset(arena, ctx);
    int status = link_import_stage_symbols(ctx, arena, state, log);
    if (status == 0)
        status = link_arena_commit(ctx, arena, &state->symbol_memory);
    // The commit stored its block in state->symbol_memory, so a failure in this second pass leaks
    // nothing: linkp_drive frees whatever is still there when it ends.
    if (status == 0)
        status = link_import_stage_symbols(ctx, arena, state, log);
    return status;
}

static int linkp_import(cctx_context *ctx, link_arena *arena, link_state *state, link_log *log)
{
    // The length before the passes shows afterwards whether they wrote a line. Just status 3 gets
    // the generic line; a memory failure (2) returns without one.
    const size_t logged = link_log_get_length(log);
    const int status = linkp_import_passes(ctx, arena, state, log);
    /* A type the linker cannot represent fails without a line of its own:
     * the program's log still says why it did not link. */
    if (status == 3 && link_log_get_length(log) == logged)
        link_log_add(log, "L0001", "Invalid shader type loaded");
    return status;
}

// Fills the program's lists from the stage lists and records the pairs of neighbouring stages.
// Validation, ordering and layout all work on these results, so nothing that reads a program list
// or a pair may run earlier.
static int linkp_merge(cctx_context *ctx, link_state *state)
{
    // These kinds are merged across all the program's stages at once. Varyings are merged in the
    // second loop instead, because they are shared by two neighbouring stages and not by the whole
    // program.
    static const uint32_t kinds[] = { 0, 1, 2, 3, 4, 5, 7, 8 };
    for (uint32_t kind : kinds) {
        const int status = link_resource_list_merge(ctx, state, kind, state->stage_mask);
        if (status != 0)
            return status;
    }
    state->pair_count = 0;
    // LINK_SLOT_NONE marks that no stage has been seen yet, so the first present stage forms no
    // pair. With slots 0, 3 and 4 present the pairs are (0,3) and (3,4); a program of one stage
    // has none.
    uint32_t previous = LINK_SLOT_NONE;
    for (uint32_t s = 0; s < LINK_SLOT_COUNT; ++s) {
        if (!(state->stage_mask & (1u << s)))
            continue;
        // The bound keeps the writes inside the pair arrays, which hold LINK_PAIR_MAX entries.
        if (previous != LINK_SLOT_NONE && state->pair_count < LINK_PAIR_MAX) {
            const uint32_t p = state->pair_count++;
            state->pair_producer[p] = previous;
            state->pair_consumer[p] = s;
            // The two-bit mask is the key of the pair's list: linkp_varying_precision and
            // linkp_vertex_fragment_varyings build the same mask to find it again.
            const int status = link_resource_list_merge(ctx, state, LINK_RESOURCE_VARYINGS,
                                                        (uint8_t)((1u << previous) | (1u << s)));
            if (status != 0)
                return status;
        }
        // Moves on for each present stage and not for absent slots, which is what joins two stages
        // across a gap.
        previous = s;
    }
    return 0;
}

/* Orders a block list and numbers its blocks: an array of blocks takes as
 * many indices as it has elements. */
static int linkp_order_blocks(cctx_context *ctx, link_symbol_list *list, uint32_t kind)
{
    // Sorting has to come first, since the indices handed out below follow the position in the
    // list.
    const int status = link_symbol_list_order_by_activity(ctx, list);
    if (status != 0)
        return status;
    // Kept in 64 bits so that large arrays add up without wrapping. Blocks with 1, 3 and 1
    // elements get the indices 0, 1 and 4, and the next block would get 5.
    uint64_t index = 0;
    for (uint64_t i = 0; i < list->count; ++i) {
        link_symbol *s = list->entries[i].symbol;
        uint64_t elements;
        // The call returns the type beneath the arrays and writes the element count. The cast is
        // needed because active_variables is written to that block below. An entry that is no
        // block is skipped and uses up no index.
        link_symbol *block = const_cast<link_symbol *>(link_symbol_element_count(s, &elements));
        if (!block || block->kind != LINK_TYPE_BLOCK)
            continue;
        // The index goes on the listed symbol, which may be an array, while the count of active
        // variables goes on the block beneath it. An index that does not fit a signed 32-bit value
        // is stored as -1.
        link_symbol_set_block_index(s, index <= INT32_MAX ? (int32_t)index : -1);
        block->block.active_variables = (uint32_t)link_symbols_entry_count(block, kind);
        index += elements;
    }
    return 0;
}

// Sorts the merged program lists and numbers the two kinds of blocks. It has to follow
// linkp_merge, which fills the lists, and precede link_program_copy_lists, which takes them into
// the program in this order.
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
    // For a program of one stage, first and last are the same slot, so a lone geometry stage has
    // both its inputs and its outputs marked.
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
        // For an empty mask linkp_last_stage gives LINK_SLOT_NONE, which differs from fragment and
        // would pass as an open end. The range test stops it before it is used as a shift count.
        if (!end.open || end.stage >= LINK_SLOT_COUNT)
            continue;
        for (uint64_t i = 0; i < end.list->count; ++i) {
            link_symbol *s = end.list->entries[i].symbol;
            if (linkp_is_builtin(s))
                continue;
            // Nothing in the program consumes or produces these symbols, so the merge alone would
            // not show them as used. Built-ins are left as they were.
            s->active_stages |= (uint8_t)(1u << end.stage);
            link_symbol_propagate_stage_masks(s);
        }
        // Just the open ends are sorted by location; a list at a closed end keeps the order it
        // had.
        const int status = link_symbol_list_order_by_location(ctx, end.list);
        if (status != 0)
            return status;
    }
    return 0;
}

// Brings the precision of both sides of a pair together in the program's symbol. Runs before
// link_program_copy_lists, so the program receives the merged precision.
static void linkp_varying_precision(link_state *state)
{
    for (uint32_t p = 0; p < state->pair_count && p < LINK_PAIR_MAX; ++p) {
        link_resource_iter it;
        // The iterator walks the stage lists of this pair alone, and its program list is the one
        // linkp_merge made for the same mask.
        link_resource_iter_init(&it, state, LINK_RESOURCE_VARYINGS,
                                (uint8_t)((1u << state->pair_producer[p]) | (1u << state->pair_consumer[p])));
        link_symbol_list *program = link_resource_iter_program_list(&it);
        while (link_resource_iter_valid(&it)) {
            const link_symbol_list *list = link_resource_iter_next(&it, nullptr);
            for (uint64_t i = 0; i < list->count; ++i) {
                const link_symbol_ref &entry = list->entries[i];
                if (!entry.symbol)
                    continue;
                // The stage's entry is looked up in the merged list; a negative result means that
                // the merge kept no match for it.
                const int64_t found = link_symbol_list_find(program, &entry, 1);
                // The program's entry can be the very symbol of one of the stages. Merging it with
                // itself would add nothing, so just the other stage's symbol is merged in.
                if (found >= 0 && program->entries[found].symbol != entry.symbol)
                    link_symbol_merge_precision(program->entries[found].symbol, entry.symbol);
            }
        }
    }
}

// The three steps build on one another: the maps are created, the stage records are made from
// them, and then locations are assigned. The program's lists must already be copied, as the
// assignment works on the program.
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
    // The range tests rely on the slots being numbered in pipeline order. A program without pairs,
    // such as a lone compute stage, passes.
    for (uint32_t p = 0; p < state->pair_count; ++p)
        if (state->pair_producer[p] < LINK_SLOT_VERTEX || state->pair_producer[p] > LINK_SLOT_GEOMETRY ||
            state->pair_consumer[p] < LINK_SLOT_TESS_CONTROL || state->pair_consumer[p] > LINK_SLOT_FRAGMENT)
            return 0;
    return 1;
}

/* ---- Varying layout (steps 14 and 15) ---- */

/* The symbols of a stage list as one array in the link's chunk. */
static link_symbol **linkp_list_symbols(cctx_context *ctx, const link_symbol_list *list)
{
    // Null is also the answer for an empty list, so a caller must look at the count before it
    // takes null as a failure.
    if (list->count == 0)
        return nullptr;
    // Keeps the byte size below from wrapping to a small allocation that the copy loop would
    // overrun.
    if (list->count > SIZE_MAX / sizeof(link_symbol *))
        return nullptr;
    // The array comes from the link's linear chunk and is released with it at the end of
    // linkp_drive. Nothing frees it here, and the program must not keep a pointer to it.
    link_symbol **out = static_cast<link_symbol **>(linkp_linear_alloc(ctx, sizeof(link_symbol *) * list->count));
    if (out)
        for (uint64_t i = 0; i < list->count; ++i)
            out[i] = list->entries[i].symbol;
    return out;
}

// Lays out the varyings between stages p and c. It matches the two stages' own lists, not the
// merged one, into a map and turns that map into the slot tables of both stages. Returns 2 when
// memory runs out and 3 when the program lacks one of the stages.
static int linkp_layout_pair(cctx_context *ctx, link_program *program, link_state *state, uint32_t p, uint32_t c,
                             const link_xfb_varyings *xfb, uint8_t force_one_view)
{
    const link_symbol_list &outputs = state->stage_lists[p].outputs;
    const link_symbol_list &inputs = state->stage_lists[c].inputs;
    link_symbol **out = linkp_list_symbols(ctx, &outputs);
    link_symbol **in = linkp_list_symbols(ctx, &inputs);
    if ((outputs.count && !out) || (inputs.count && !in))
        return 2;
    link_stage *producer = program->stages[p];
    link_stage *consumer = program->stages[c];
    if (!producer || !consumer)
        return 3;
    link_varying_map map;
    // At least one view is always laid out: a num_views of 0 counts as 1, and force_one_view
    // overrides any larger number.
    const uint32_t views = force_one_view ? 1u : (program->num_views ? program->num_views : 1u);
    int status = link_varying_map_build(ctx, &map, p, c, out, outputs.count, in, inputs.count, views,
                                        program->language);
    if (status == 0) {
        // A fragment consumer keeps its incoming varyings in varying_slots, another consumer in
        // input_slots, because its varying_slots describe what it passes on. With vertex, geometry
        // and fragment, the first pair fills vertex varying_slots and geometry input_slots, the
        // second geometry varying_slots and fragment varying_slots.
        link_remap_table *target = c == LINK_SLOT_FRAGMENT ? &consumer->varying_slots : &consumer->input_slots;
        // Both tables are emptied before the build writes them, so whatever they held before is
        // given up first.
        link_remap_table_term(&producer->varying_slots);
        link_remap_table_term(target);
        // The fragment layout is written just for a pair that ends in the fragment stage. The last
        // argument is true only when vertex feeds fragment directly.
        status = link_varying_layout_build(ctx, &producer->varying_slots, target,
                                           c == LINK_SLOT_FRAGMENT ? &program->fragment_varying_layout : nullptr,
                                           &map, xfb, p == LINK_SLOT_VERTEX && c == LINK_SLOT_FRAGMENT);
    }
    // Reached after a failed map build too, so link_varying_map_build has to leave a map that can
    // be freed even when it fails.
    link_varying_map_free(&map);
    return status;
}

/* The stage that captures transform feedback: geometry, else tessellation
 * evaluation, else vertex; 6 when the program has none of them. */
static uint32_t linkp_capturing_stage(uint8_t mask)
{
    static const uint32_t order[] = { LINK_SLOT_GEOMETRY, LINK_SLOT_TESS_EVALUATION, LINK_SLOT_VERTEX };
    for (uint32_t s : order)
        if (mask & (1u << s))
            return s;
    return LINK_SLOT_NONE;
}

// Lays out the recorded pairs, then sizes the tables no pair reached, and last copies the slot
// counts into the stages. The order matters, because the final copy must see the finished tables.
static int linkp_varying_layout(cctx_context *ctx, link_program *program, link_state *state, uint8_t force_one_view)
{
    // Filled by linkp_transform_feedback, which therefore has to run before this step.
    const link_xfb_varyings *xfb = &program->summary->xfb;
    const uint32_t capturing = linkp_capturing_stage(program->stage_mask);
    for (uint32_t i = 0; i < state->pair_count && i < LINK_PAIR_MAX; ++i) {
        const uint32_t p = state->pair_producer[i], c = state->pair_consumer[i];
        if (p < LINK_SLOT_VERTEX || p > LINK_SLOT_GEOMETRY || c < LINK_SLOT_TESS_CONTROL || c > LINK_SLOT_FRAGMENT)
            return 3;
        // Captured varyings are passed just for the pair whose producer is the capturing stage,
        // and only when there are some; other pairs get null. With vertex, geometry and fragment
        // that is the pair from geometry to fragment.
        const int status =
            linkp_layout_pair(ctx, program, state, p, c, p == capturing && xfb->count ? xfb : nullptr, force_one_view);
        if (status != 0)
            return status;
    }
    /* The program's open ends are sized only: no pair covers them. */
    const uint32_t views = force_one_view ? 1u : (program->num_views ? program->num_views : 1u);
    const uint32_t first = link_mask_first_stage(program->stage_mask);
    const uint32_t last = linkp_last_stage(program->stage_mask);
    /* Counts the descriptors and draws read: a container's location past
     * what they hold is refused. */
    int status = 0;
    // The first stage is nobody's consumer, so its incoming table is still unsized. A program that
    // starts with fragment uses varying_slots here, matching the choice in linkp_layout_pair.
    if (first < LINK_SLOT_COUNT && program->stages[first]) {
        link_stage *stage = program->stages[first];
        link_remap_table *table = first == LINK_SLOT_FRAGMENT ? &stage->varying_slots : &stage->input_slots;
        status = link_remap_table_size(table, first, program->inputs.symbols, program->inputs.count, views);
    }
    // Likewise the last stage produces for nobody. Fragment is left out because its varying_slots
    // already hold its incoming varyings.
    if (status == 0 && last < LINK_SLOT_COUNT && last != LINK_SLOT_FRAGMENT && program->stages[last])
        status = link_remap_table_size(&program->stages[last]->varying_slots, last, program->outputs.symbols,
                                       program->outputs.count, views);
    // Fragment keeps its varyings in varying_slots, which leaves its input_slots free for the
    // images. Without a fragment stage the compute stage takes that role.
    const uint32_t image_stage = program->stages[LINK_SLOT_FRAGMENT] ? (uint32_t)LINK_SLOT_FRAGMENT
                                                                     : (uint32_t)LINK_SLOT_COMPUTE;
    // The count test keeps the table if an earlier step already gave it slots, as the sizing of
    // the first stage's inputs can do for compute.
    if (link_stage *stage = program->stages[image_stage])
        if (status == 0 && stage->input_slots.count == 0)
            status = link_remap_table_size(&stage->input_slots, image_stage, program->images.symbols,
                                           program->images.count, views);
    if (status != 0)
        return status;
    // Runs only once all the sizing has succeeded, so the location counts in the stages agree with
    // their tables.
    for (link_stage *stage : program->stages)
        if (stage) {
            stage->input_locations = stage->input_slots.count;
            stage->varying_locations = stage->varying_slots.count;
        }
    return 0;
}

/* Every stage's binaries uploaded as variants behind their descriptors,
 * the sorted tables draws scan, then the program's auxiliary bits. */
static int linkp_build_variants(cctx_context *ctx, link_program *program, const link_state *state)
{
    // Without stage codes the loop does not run at all. A slot is skipped when either the program
    // has no stage there or its container has no common block.
    for (uint32_t s = 0; state->stage_codes && s < LINK_SLOT_COUNT; ++s) {
        link_stage *stage = program->stages[s];
        const cmpbe_chunk_CMMN *common = link_stage_common(state, s);
        if (!stage || !common)
            continue;
        const int status = link_stage_build(ctx, stage, &state->stage_codes[s], state->stage_containers[s], common);
        if (status != 0)
            return status;
    }
    // Comes after the loop because it looks at the program as a whole, once the variants of its
    // stages exist.
    link_program_set_aux_info(program);
    return 0;
}

/* ---- Attributes, limits and captured varyings (steps 7, 11, 13, 16) ---- */

/* Vertex then fragment as the first two stages: the pair whose varyings
 * may pass vertex inputs on. */
static bool linkp_vertex_fragment_first(uint8_t mask)
{
    const uint32_t first = link_mask_first_stage(mask);
    // Clearing the first stage's bit makes the next one the first. Vertex with fragment passes;
    // vertex, geometry and fragment does not, as geometry comes second.
    const uint32_t second = link_mask_first_stage(mask & ~(1u << first));
    return first == LINK_SLOT_VERTEX && second == LINK_SLOT_FRAGMENT;
}

static link_symbol_list *linkp_vertex_fragment_varyings(link_state *state)
{
    const uint8_t pair = (1u << LINK_SLOT_VERTEX) | (1u << LINK_SLOT_FRAGMENT);
    return link_state_program_list(state, LINK_RESOURCE_VARYINGS, link_pair_list_index(state, pair));
}

// Takes its room from the arena that linkp_import left open, so it has to run on the same arena
// and after the import. A program without a direct vertex to fragment pair needs no links and
// succeeds at once.
static int linkp_forwarding_links(link_arena *arena, link_state *state)
{
    if (!linkp_vertex_fragment_first(state->stage_mask))
        return 0;
    link_symbol_list *varyings = linkp_vertex_fragment_varyings(state);
    if (!varyings)
        return 0;
    return link_attribute_forwarding_links(arena, &state->stage_lists[LINK_SLOT_VERTEX].inputs, varyings);
}

static int linkp_check_limits(cctx_context *ctx, link_program *program, link_state *state,
                              const cutils_dict *attrib_bindings, const link_limits *limits, link_log *log)
{
    // Limits are optional: without them the program links unchecked.
    if (!limits)
        return 0;
    int status = 0;
    // Attribute locations are checked on the vertex stage's own inputs together with the
    // application's bindings. The resource check that follows reads the program, so its lists and
    // locations must be in place.
    if (program->stage_mask & (1u << LINK_SLOT_VERTEX))
        status = link_check_attribute_locations(ctx, &state->stage_lists[LINK_SLOT_VERTEX].inputs, attrib_bindings,
                                                log, program->language, limits);
    if (status == 0)
        status = link_check_resource_limits(program, limits, log, program->language);
    return status;
}

static int linkp_transform_feedback(cctx_context *ctx, link_program *program, const link_xfb_request *varyings,
                                    const link_limits *limits, link_log *log)
{
    // A program with no stage that can capture, such as compute alone, succeeds here and leaves
    // the summary's feedback data as it was.
    const uint32_t stage = linkp_capturing_stage(program->stage_mask);
    if (stage >= LINK_SLOT_COUNT)
        return 0;
    link_symbol *const *symbols = nullptr;
    uint64_t count = 0;
    // A capturing stage that ends the program has its outputs in the program's output list.
    // Otherwise they are the varyings of the pair it produces for: with vertex and fragment,
    // capture reads the vertex to fragment pair.
    if (stage == linkp_last_stage(program->stage_mask)) {
        symbols = program->outputs.symbols;
        count = program->outputs.count;
    } else {
        for (uint64_t p = 0; p < program->pair_count && p < LINK_PAIR_MAX; ++p)
            if (program->varyings[p].producer == stage) {
                symbols = program->varyings[p].symbols;
                count = program->varyings[p].count;
                break;
            }
    }
    return link_xfb_varyings_build(ctx, &program->summary->xfb, symbols, count, stage, varyings, limits, log);
}

static void linkp_attribute_masks(link_program *program, link_state *state)
{
    // Attributes exist only where the vertex stage comes first; for other programs both masks stay
    // untouched.
    if (link_mask_first_stage(program->stage_mask) != LINK_SLOT_VERTEX)
        return;
    const link_symbol_list &inputs = state->stage_lists[LINK_SLOT_VERTEX].inputs;
    program->attribute_mask = link_attribute_mask(&inputs);
    if (!linkp_vertex_fragment_first(program->stage_mask))
        return;
    const link_symbol_list *varyings = linkp_vertex_fragment_varyings(state);
    if (varyings)
        link_attribute_forwarding_masks(program, &inputs, varyings);
}

/* The steps after the symbol work that read its products and the stages'
 * code: image units, stage tables, uniform buffer tables and variants. */
static int linkp_code_steps(cctx_context *ctx, link_program *program, const link_state *state)
{
    // Variants come last because the descriptors they sit behind read table sizes and uniform
    // buffer counts, which the steps before them settle. Both the full link and the link from a
    // record pass through here.
    link_program_set_image_units(program);
    link_program_size_stage_tables(program);
    // Whatever the failure was, it is reported as 2.
    if (link_program_build_uniform_buffer_tables(ctx, program, state) != 0)
        return 2;
    return linkp_build_variants(ctx, program, state);
}

/* The program values the stage blocks give last: alpha sources, the
 * geometry stream table and the boundary values. */
static int linkp_stage_block_values(cctx_context *ctx, link_program *program, const link_state *state)
{
    if (program->stage_mask & (1u << LINK_SLOT_FRAGMENT))
        link_program_fill_alpha_sources(program, state);
    // The stream table is the one step here that can fail; on failure the boundary values are not
    // set.
    if (program->stage_mask & (1u << LINK_SLOT_GEOMETRY)) {
        const int status = link_program_build_stream_table(ctx, program, state);
        if (status != 0)
            return status;
    }
    link_program_set_boundary_values(program, state);
    return 0;
}

// The full link from symbols to variants. The statuses seen here are 0 for success, 2 when memory
// runs out and 3 when the program is refused. A failure can leave the program partly filled.
int link_program_link_core(cctx_context *ctx, link_program *program, link_state *state,
                           const cutils_dict *attrib_bindings, const link_xfb_request *varyings,
                           const link_limits *limits, link_log *log, uint8_t force_one_view, int validating)
{
    // The hardware version is compared only when validating; other links go on with whatever
    // version the containers name.
    if (validating && (state->hw_core != cmpbe_chunk_VEHW_core_kq4 || state->hw_major != LINK_TARGET_MAJOR ||
                       state->hw_minor != LINK_TARGET_MINOR)) {
        link_log_add(log, "", "Shader is compiled for incompatible hardware version.");
        return 3;
    }
    // The arena itself lives on the stack, but the block it hands out belongs to
    // state->symbol_memory, so symbols outlive this function.
    link_arena arena;
    int status = linkp_import(ctx, &arena, state, log);
    if (status == 0)
        status = linkp_merge(ctx, state);
    // Validation needs the merged lists and comes before ordering, so a program it refuses is
    // never numbered.
    if (status == 0 && validating)
        status = link_validate_all_resources(ctx, state, log);
    if (status == 0)
        status = linkp_order(ctx, state);
    if (status == 0)
        status = linkp_interface_lists(ctx, state);
    if (status != 0)
        return status;
    status = linkp_forwarding_links(&arena, state);
    if (status != 0)
        return status;
    linkp_varying_precision(state);
    link_program_take_stage_values(program, state, force_one_view);
    // From here on the steps read the program's own lists, such as inputs, outputs, images and
    // varyings, so changes to the state's lists after this point would no longer reach them.
    if (link_program_copy_lists(ctx, program, state) != 0)
        return 2;
    status = linkp_locations(ctx, program, state, log);
    if (status == 0 && validating)
        status = linkp_check_limits(ctx, program, state, attrib_bindings, limits, log);
    // The summary has to exist before transform feedback is built, as the captured varyings are
    // stored inside it.
    if (status == 0)
        status = link_resource_summary_build(ctx, program->summary, program);
    // Feedback is built even without validation; null limits then stand for no limit check.
    if (status == 0)
        status = linkp_transform_feedback(ctx, program, varyings, validating ? limits : nullptr, log);
    if (status != 0)
        return status;
    // No line is logged here. linkp_drive sees status 3 with an unchanged log and adds the generic
    // one.
    if (!linkp_pairs_allowed(state))
        return 3;
    status = linkp_varying_layout(ctx, program, state, force_one_view);
    if (status != 0)
        return status;
    linkp_attribute_masks(program, state);
    status = linkp_code_steps(ctx, program, state);
    if (status != 0)
        return status;
    const uint32_t language = program->language;
    // Only these four language values require a declared local size; with any other value the
    // program links on. The test does not depend on validating.
    if (link_mask_first_stage(program->stage_mask) == LINK_SLOT_COMPUTE &&
        (language == 1 || language == 2 || language == 4 || language == 8) && !program->local_size_declared) {
        link_log_add(log, "",
                     "Program object contains compute shader without an input layout qualifier specifying  a fixed "
                     "local size.");
        return 3;
    }
    // A mode of 0 means none was declared. This is checked only when validating, and by now the
    // variants are already built, so a refusal here leaves them for the caller's release of the
    // program.
    if (validating && (program->stage_mask & (1u << LINK_SLOT_TESS_EVALUATION)) && program->tes_primitive_mode == 0) {
        link_log_add(log, "L0002", "No primitive mode specified in tessellation evaluation shader");
        return 3;
    }
    return linkp_stage_block_values(ctx, program, state);
}

/* The link's products from a stored record instead of the symbol steps:
 * the values of the stage blocks, the record's nodes, lists, locations and
 * varying tables, then every step that reads only those and the stages'
 * code. 0, or the first failure (3 for a record refused). */
static int linkp_link_from_record(cctx_context *ctx, link_program *program, link_state *state,
                                  const link_program_record_bytes *record, uint8_t force_one_view)
{
    // The reader is a begin and end pair over the caller's bytes, and each read below advances it.
    // The calls must therefore keep the record's order: symbols, then program data, then
    // addresses.
    link_blob_reader reader = { static_cast<const uint8_t *>(record->data),
                                static_cast<const uint8_t *>(record->data) + record->size };
    // These values come from the containers in the state, not from the record, which is why the
    // containers are read on this path too.
    link_program_take_stage_values(program, state, force_one_view);
    link_symbol_store store;
    if (!link_symbol_store_read(&ctx->cpom.heap, &reader, &store))
        return 3;
    // Ownership passes to the program before the next read can fail, so a record refused further
    // on is still released together with the program.
    program->symbol_memory = store.memory;
    // Bytes left over after the last read also refuse the record: it has to be used up exactly.
    if (!link_program_record_read(&ctx->cpom.heap, &reader, &store, program) ||
        !link_program_record_read_addresses(ctx, &reader, state) || link_blob_reader_remaining(&reader))
        return 3;
    int status = link_resource_summary_build(ctx, program->summary, program);
    if (status == 0)
        status = linkp_code_steps(ctx, program, state);
    return status == 0 ? linkp_stage_block_values(ctx, program, state) : status;
}

// Sets up the scratch memory, log and state shared by both kinds of link, reads and checks the
// containers, copies the stage code, then runs the link. After the chunk is obtained there is no
// early return: failures travel in status, so the cleanup at the end always runs.
static int linkp_drive(cctx_context *ctx, link_program *program, uint8_t stage_mask,
                       const void *const containers[LINK_SLOT_COUNT], const uint64_t sizes[LINK_SLOT_COUNT],
                       const cutils_dict *attrib_bindings, const link_xfb_request *varyings,
                       const link_limits *limits, link_log *log, uint8_t force_one_view,
                       const link_program_record_bytes *record)
{
    cmem_linear_chunk *chunk = cmem_linear_chunk_begin(&ctx->cpom.linear);
    if (!chunk)
        return 2;
    linkp_scratch scratch;
    linkp_scratch_open(ctx, &scratch);
    link_state state;
    // Zeroing leaves symbol_memory null for a link that fails before its import, so the free at
    // the end never sees a stray pointer.
    memset(&state, 0, sizeof(state));
    // Drops bits above the last slot, so that later loops over the mask stay within the stage
    // arrays.
    state.stage_mask = (uint8_t)(stage_mask & ((1u << LINK_SLOT_COUNT) - 1u));
    link_log local;
    link_log *target = log;
    // A caller without a log still gets a working link: the steps write to a local log that is
    // cleared at the end.
    if (!log) {
        link_log_init(&local, ctx);
        target = &local;
    }
    // Taken after the log is chosen, since the caller's log may already hold lines. Comparing with
    // it later shows whether this link explained its own refusal.
    const size_t logged = link_log_get_length(target);
    cmpbe_chunk_QCF2 *roots[LINK_SLOT_COUNT];
    int status = record ? link_stage_containers_read_code(ctx, state.stage_mask, containers, sizes, roots, target, 0)
                        : link_stage_containers_read(ctx, state.stage_mask, containers, sizes, roots, target);
    if (status == 0)
        status = link_stage_containers_check(roots, &state, target);
    // Needs the state that the container check just filled, so the two cannot change places.
    if (status == 0)
        status = link_stage_blocks_check(&state, target);
    /* Everything the link reads of the stages' code lives in its own chunk. */
    link_stage_code_list codes[LINK_SLOT_COUNT];
    // The lists start empty, so stages without a common block, or not reached after a failure,
    // hold no code. The array is on the stack and the state points to it, which limits that
    // pointer to this call.
    memset(codes, 0, sizeof(codes));
    for (uint32_t s = 0; status == 0 && s < LINK_SLOT_COUNT; ++s) {
        const cmpbe_chunk_CMMN *common = link_stage_common(&state, s);
        // A container without binaries passes a count of 0 whatever nof_ebin says, so null is
        // never paired with a length.
        if (common)
            status = link_stage_code_copy_all(ctx, &codes[s], common->ebin, common->ebin ? common->nof_ebin : 0);
    }
    state.stage_codes = codes;
    // A record replaces the symbol steps. Without one the full link runs, and it validates only if
    // the caller gave both a log and limits; either one alone is not enough.
    if (status == 0 && record)
        status = linkp_link_from_record(ctx, program, &state, record, force_one_view);
    else if (status == 0)
        status = link_program_link_core(ctx, program, &state, attrib_bindings, varyings, limits, target,
                                        force_one_view, log && limits);
    /* A refusal without a line of its own is container data the program
     * cannot run with (render targets, storage, locations or relocations
     * past their tables): the import's line says why it did not link. */
    if (status == 3 && link_log_get_length(target) == logged)
        link_log_add(target, "L0001", "Invalid shader type loaded");
    /* Symbol memory not handed to the program dies with the link. */
    cmem_heap_free(state.symbol_memory);
    // The local log was set up only when the caller passed none, so it is cleared under the same
    // condition.
    if (!log)
        link_log_clear(&local);
    // Released in the reverse order of opening: the scratch goes before the linear chunk.
    // Everything taken from the chunk dies here, so the program may keep only memory of its own.
    linkp_scratch_close(&scratch);
    cmem_linear_chunk_release(chunk);
    return status;
}

int link_program_link_driver(cctx_context *ctx, link_program *program, uint8_t stage_mask,
                             const void *const containers[LINK_SLOT_COUNT], const uint64_t sizes[LINK_SLOT_COUNT],
                             const cutils_dict *attrib_bindings, const link_xfb_request *varyings,
                             const link_limits *limits, link_log *log, uint8_t force_one_view)
{
    return linkp_drive(ctx, program, stage_mask, containers, sizes, attrib_bindings, varyings, limits, log,
                       force_one_view, nullptr);
}

// Relinks from a stored record. No log, limits, bindings or feedback request are passed, so
// nothing is validated against them and a failure shows in the returned status alone.
int link_program_link_record(cctx_context *ctx, link_program *program, uint8_t stage_mask,
                             const void *const containers[LINK_SLOT_COUNT], const uint64_t sizes[LINK_SLOT_COUNT],
                             const link_program_record_bytes *record, uint8_t force_one_view)
{
    return linkp_drive(ctx, program, stage_mask, containers, sizes, nullptr, nullptr, nullptr, nullptr,
                       force_one_view, record);
}
