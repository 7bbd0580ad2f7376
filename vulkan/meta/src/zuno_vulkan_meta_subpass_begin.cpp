/* Subpass begin: what is decided once per tile pass when a render pass is
 * created (render-target descriptions, resolves in the tile or in a pass of
 * their own, CRC targets, the worst-case memory of one begin), and what one
 * begin records: chains per view, each view's framebuffer, the job that
 * prepares each view's tiler heap, and the growable regions they need. */
#include <string.h>

#include "vulkan/meta/vkp_meta_iface.h"
#include "vulkan/src/zuno_vulkan_command.h"
#include "vulkan/src/zuno_vulkan_priv.h"

namespace {

/* Internal program of the begin job. */
const vkp_internal_shader_id BEGIN_SUBPASS_PROGRAM = 0;

/* JIT regions: each view's tiler heap and the pass's shared region. */
const uint32_t PASS_REGION_BYTES = 0xB900000;
const uint32_t PASS_REGION_PAGES = 1;
const uint32_t PASS_REGION_GROWTH = 4;
// Worst case for the shared region: up to 63 bytes are skipped to reach the boundary, and 63 + 40
// = 103 fits in 104.
const uint32_t PASS_REGION_RESERVE = 104;   /* 40 bytes at a 64-byte boundary */
const uint32_t CHAIN_RESERVE = 256;         /* one chain in host memory */

/* Chain stream words: the side of the render pass and a wait. */
const uint32_t SIDE_VERTEX = 1;
const uint32_t SIDE_FRAGMENT = 2;
const uint32_t WAIT_CHAIN = 16;

uint32_t popcount8(uint8_t mask) { return (uint32_t)__builtin_popcount(mask); }

uint64_t address_of(const void *p) { return (uint64_t)reinterpret_cast<uintptr_t>(p); }

// A store value of 1 means no write-back; prepare sets 0 for a colour whose tile contents must
// reach memory. An unused colour slot keeps this description, so target n still stands for colour
// n.
vkp_meta_attachment_desc absent_desc()
{
    vkp_meta_attachment_desc d = {};
    d.store = 1;
    d.stencil_store = 1;
    d.resolve_target = VKP_META_NO_TARGET;
    d.tile_alias = VKP_META_NO_TARGET;
    return d;
}

/* The attachment's image has one sample while the pass renders with more. */
bool single_sample(const vkp_attachment_entry &e, uint32_t pass_samples)
{
    // A sample count of 0 is treated like 1 here.
    return e.samples < 2 && pass_samples > 1;
}

} // namespace

// Derives the state in dependent steps: the sample count first, then the colour targets and their
// resolves, then the framebuffer state built from them, and last the memory one view needs. The
// result is that of the preload preparation, the only step here whose failure is reported. The
// state keeps pointers into the arrays of desc, so those must outlive it.
int vkp_subpass_begin_prepare(vkp_subpass_begin_state *state, const vkp_render_target_desc *desc,
                              vkp_meta_device_state *meta, vkp_tracking_allocator *allocator)
{
    // The clamp keeps n inside descs[8] and inside the eight bits that the resolve masks are
    // counted over.
    const uint32_t count = desc->color_count > 8 ? 8 : desc->color_count;
    uint32_t samples = 0;
    for (uint32_t n = 0; n < count; ++n)
        if (desc->colors[n].valid)
            samples = desc->colors[n].samples;
    // Depth decides the sample count only when no valid colour gave one.
    if (!samples && desc->depth.valid)
        samples = desc->depth.samples;
    // Without attachments the framebuffer is built for one sample; the end of the subpass writes
    // the pipelines' count into it when the draws supplied one.
    if (!samples)
        samples = 1;
    state->samples = samples;

    /* Images keep no CRC buffers of their own here, so no target asks for
     * one; the mask stays for the framebuffer state's rule. */
    vkp_meta_attachment_desc descs[8];
    // Bit n is set when colour n is written back with its samples and also has a stored resolve.
    // Its own target cannot do both, so the resolve needs an extra target or a separate pass.
    uint32_t candidates = 0;
    bool float_resolve = false;
    state->crc_mask = 0;
    for (uint32_t n = 0; n < count; ++n) {
        const vkp_attachment_entry &c = desc->colors[n];
        const vkp_attachment_entry &r = desc->resolves[n];
        vkp_meta_attachment_desc &d = descs[n];
        d = absent_desc();
        if (!c.valid)
            continue;
        const bool stored_resolve = r.valid && r.store == VKP_STORE_NEEDED;
        const bool single = single_sample(c, samples);
        d.format = c.format;
        d.present = 1;
        d.load = c.load;
        /* The write-back cannot average float samples: unless the pass's
         * own draws average them in the tile (a resolve operation's pass),
         * such a colour is written back whole, even when the pass does not
         * store it, and resolved by a pass of its own after the subpass. */
        const bool float_samples = stored_resolve && !single && vkp_format_is_float(c.format) && !r.tile_averaged;
        // Example: a 4-sample integer colour that is stored and has a stored resolve gets store 0,
        // resolve 0 and no resolve target, and its bit goes into candidates. A single-sampled
        // image in a 4-sample pass gets resolve 1 instead and is never a candidate.
        if (c.store == VKP_STORE_NEEDED || float_samples) {
            d.store = 0;
            d.resolve = single;
            d.resolve_target = single && stored_resolve ? (uint8_t)n : (uint8_t)VKP_META_NO_TARGET;
            if (stored_resolve && !single)
                candidates |= 1u << n;
        } else if (stored_resolve) {
            // Only the resolved result is wanted, so the colour's own target writes it to the
            // resolve attachment and no extra target is spent.
            d.store = 0;
            d.resolve = 1;
            d.resolve_target = (uint8_t)n;
        }
        // Both kinds of resolve count here: the one done by the colour's own target and the one
        // still waiting as a candidate.
        if ((d.resolve == 1 || (candidates & (1u << n))) && vkp_format_is_float(c.format))
            float_resolve = true;
    }
    /* Resolves are done in the tile by extra targets that share the colour's
     * tile storage, unless the formats or the eight targets forbid it. */
    const uint32_t extra = popcount8((uint8_t)candidates);
    uint32_t total = count;
    state->separate_resolve_mask = 0;
    state->extra_targets = 0;
    // The choice is made for the candidates together, not one by one: a single float resolve sends
    // them all to separate passes. So does the limit: 5 colours with 3 candidates make 8 targets
    // and stay in the tile, while 5 with 4 would make 9 and do not.
    if (float_resolve || count + extra > 8) {
        state->separate_resolve_mask = candidates;
    } else {
        // Extra targets follow the colours in ascending order. With 3 colours and candidates
        // 0b101, target 3 aliases colour 0 and target 4 aliases colour 2. The test above
        // guarantees total ends at 8 or less, so descs is not overrun.
        for (uint32_t l = 0; l < count; ++l) {
            if (!(candidates & (1u << l)))
                continue;
            vkp_meta_attachment_desc d = descs[l];
            d.resolve = 1;
            d.resolve_target = (uint8_t)l;
            d.tile_alias = (uint8_t)l;
            descs[total++] = d;
        }
        state->extra_targets = extra;
    }

    vkp_meta_attachment_desc ds = {};
    ds.resolve_target = VKP_META_NO_TARGET;
    ds.tile_alias = VKP_META_NO_TARGET;
    if (desc->depth.valid) {
        const vkp_attachment_entry &e = desc->depth;
        ds.format = e.format;
        ds.present = 1;
        ds.store = e.store;
        ds.stencil_store = e.stencil_store;
        ds.load = e.load;
        ds.stencil_load = e.stencil_load;
        ds.resolve = e.store == VKP_STORE_NEEDED && single_sample(e, samples);
    }

    // Total includes unused colour slots and the extra resolve targets, so one colour with an
    // in-tile resolve does not count as a single target.
    state->single_target = total == 1 && !desc->depth.valid;
    state->view_mask = desc->view_mask;
    // Two consecutive numbers per subpass, the even one for the vertex side and the odd one for
    // the fragment side: index 3 gives 6 and 7. The chains carry them as their event index.
    state->batch_ids[0] = 2 * desc->index;
    state->batch_ids[1] = 2 * desc->index + 1;
    // From here on index 0 is the vertex side and index 1 the fragment side, the same numbering
    // side_chains uses. The wait lists are kept by pointer, not copied.
    state->waits[0] = desc->vertex_waits;
    state->wait_counts[0] = desc->vertex_wait_count;
    state->wait_objects[0] = desc->first_use_other;
    state->wait_object_counts[0] = desc->first_use_other_count;
    state->source_masks[0] = desc->vertex_external_waits;
    state->destination_masks[0] = desc->vertex_external_signals;
    state->waits[1] = desc->fragment_waits;
    state->wait_counts[1] = desc->fragment_wait_count;
    state->wait_objects[1] = desc->first_use_attachment;
    state->wait_object_counts[1] = desc->first_use_attachment_count;
    state->source_masks[1] = desc->fragment_external_waits;
    state->destination_masks[1] = desc->fragment_external_signals;

    vkp_meta_framebuffer_build(&state->framebuffer, meta, total, descs, &ds, samples,
                               state->crc_mask != 0);
    // The built framebuffer state has the last word on CRC. Clearing the mask makes
    // vkp_subpass_crc_target find no target, which keeps the mask and the crc flag in agreement.
    if (!state->framebuffer.crc)
        state->crc_mask = 0;
    state->crc = state->crc_mask != 0;
    state->framebuffer.variant = VKP_FB_VARIANT_JIT;

    // Collects what one view needs; vkp_subpass_begin_requirements multiplies it by the view
    // count. The reset must come before the reservations below, which add to it.
    state->per_view = vkp_job_request{};
    vkp_meta_framebuffer_reserve(meta, VKP_FB_VARIANT_JIT, &state->per_view);
    // Without a device state or the program the binding holds no program, and vkpp_begin_job then
    // records nothing.
    const vkp_program_record *program = meta ? meta->programs[BEGIN_SUBPASS_PROGRAM] : nullptr;
    vkp_meta_program_binding_init(&state->begin_binding, program, 1);
    if (program) {
        const vkp_job_request resources = vkp_meta_storage_memory_req(program, 8);
        vkp_job_request_add(&state->per_view, &resources);
        (void)vkp_meta_job_add_requirements(&state->begin_binding, &state->per_view, meta);
    }

    return vkp_meta_preload_prepare(&state->preload, meta, desc, &state->per_view,
                                    vkp_sample_count_code(samples), samples, allocator);
}

// With a view mask the number of set bits counts and the layer count is ignored: mask 0b1001 gives
// 2 views.
uint32_t vkp_subpass_begin_views(const vkp_subpass_begin_state *state,
                                 const vkp_subpass_begin_desc *begin)
{
    return state->view_mask ? popcount8(state->view_mask) : begin->layers;
}

vkp_job_request vkp_subpass_begin_requirements(const vkp_subpass_begin_state *state,
                                               const vkp_subpass_begin_desc *begin)
{
    const uint32_t v = vkp_subpass_begin_views(state, begin);
    // Uses the same test as side_chains, which makes one wait chain per object that passes it. The
    // two must stay in step, or the reserved host memory would not match the chains recorded.
    uint32_t w = 0;
    for (uint32_t side = 0; side < 2; ++side)
        for (uint32_t k = 0; k < state->wait_object_counts[side]; ++k) {
            const uint32_t object = state->wait_objects[side][k];
            if (object < begin->wait_slot_count && begin->wait_slots[object])
                ++w;
        }
    const vkp_job_request &p = state->per_view;
    vkp_job_request r = p;
    // Begin makes two chains per view plus the wait chains, and one more is reserved. Two views
    // with one wait give 2 * 2 + 1 + 1 = 6 chains, or 1536 bytes, on top of the views' own host
    // memory.
    r.host.size = v * p.host.size + CHAIN_RESERVE * (2 * v + 1 + w);
    if (r.host.alignment < 8)
        r.host.alignment = 8;
    // The shared region is added once per pass, outside the multiplication by views. The 64-byte
    // alignment below is what the descriptors and regions placed in this memory start on.
    r.gpu.size = v * p.gpu.size + PASS_REGION_RESERVE;
    if (r.gpu.alignment < 64)
        r.gpu.alignment = 64;
    r.heap.size = v * p.heap.size;
    return r;
}

// Returns the lowest target in the CRC mask that has a CRC buffer for view 0 and whose render area
// is acceptable, or -1 when there is none. Only one target per pass can have its CRCs kept up to
// date.
int32_t vkp_subpass_crc_target(const vkp_subpass_begin_state *state,
                               const vkp_subpass_begin_desc *begin)
{
    const vkp_meta_framebuffer_desc &fb = begin->framebuffer;
    const uint32_t *area = fb.bounds;
    for (uint32_t i = 0; i < 8; ++i) {
        if (!(state->crc_mask & (1u << i)))
            continue;
        const vkp_meta_surface_desc *s = vkp_meta_framebuffer_surface(&state->framebuffer, &fb, i);
        if (s->crc[0].address == 0)
            continue;
        // Bounds are inclusive, hence the + 1: an area of 0, 0, 1919, 1079 covers a 1920 by 1080
        // surface completely.
        const bool whole = area[0] == 0 && area[1] == 0 && area[2] + 1 == s->width &&
                           area[3] + 1 == s->height;
        // Example: 16, 32, 47, 63 is aligned, since 16, 32, 48 and 64 are multiples of 16; an end
        // of 50 instead of 47 would not be.
        const bool tile_aligned = area[0] % 16 == 0 && area[1] % 16 == 0 &&
                                  (area[2] + 1) % 16 == 0 && (area[3] + 1) % 16 == 0;
        // A partial, unaligned area rules out only surfaces of layout kind 2; other layouts are
        // accepted with any area.
        if (whole || s->layout_kind != 2 || tile_aligned)
            return (int32_t)i;
    }
    return -1;
}

namespace {

// Creation and appending go together, so the order of calls is the order in which the recorder
// receives the chains.
vkp_job_chain *new_chain(vkp_job_builder *builder, vkp_command_recorder *recorder, uint8_t kind,
                         uint32_t stream)
{
    vkp_job_chain *chain = vkp_job_builder_new_chain(builder, kind, stream);
    vkp_command_recorder_append_chain(recorder, chain);
    return chain;
}

/* The wait chains of one side, then its main chain. */
vkp_job_chain *side_chains(const vkp_subpass_begin_state *state,
                           const vkp_subpass_begin_desc *begin, uint32_t side,
                           vkp_job_builder *builder, vkp_command_recorder *recorder)
{
    const uint32_t stream = side == 0 ? SIDE_VERTEX : SIDE_FRAGMENT;
    // The pass's dependencies and source mask go on exactly one chain of the side: the first wait
    // chain, or the main chain when no wait chain was made.
    bool waits_taken = false;
    for (uint32_t k = 0; k < state->wait_object_counts[side]; ++k) {
        const uint32_t object = state->wait_objects[side][k];
        if (object >= begin->wait_slot_count || !begin->wait_slots[object])
            continue;
        vkp_job_chain *wait = new_chain(builder, recorder, VKP_CHAIN_GPU, stream | WAIT_CHAIN);
        wait->payload = begin->wait_slots[object];
        wait->flags_mask = WAIT_CHAIN;
        if (!waits_taken) {
            // The chain borrows the state's list instead of copying it, so the list must stay
            // alive and unchanged while the chain is in use.
            wait->dependency_indices = const_cast<uint32_t *>(state->waits[side]);
            wait->dependency_index_count = state->wait_counts[side];
            wait->flags_mask |= state->source_masks[side];
            waits_taken = true;
        }
    }
    vkp_job_chain *main = new_chain(builder, recorder,
                                    side == 0 ? VKP_CHAIN_GPU : VKP_CHAIN_FRAGMENT, stream);
    main->event_index = (int32_t)state->batch_ids[side];
    if (!waits_taken) {
        main->dependency_indices = const_cast<uint32_t *>(state->waits[side]);
        main->dependency_index_count = state->wait_counts[side];
        main->flags_mask = state->source_masks[side];
    }
    // The external signals sit on the main chain for now; with several views the caller moves them
    // to the last view's chains.
    main->stage_word = state->destination_masks[side];
    return main;
}

/* The "begin_subpass" job of view i prepares the view's tiler heap: view
 * 0's runs ahead of the pass's draws, later views' in their vertex chains.
 * It binds the view's JIT region, heap descriptor and tiler descriptor as
 * its storage buffers 0-2, each with its declared size. */
void vkpp_begin_job(const vkp_subpass_begin_state *state, const vkp_view_record &view,
                    uint32_t i, vkp_job_builder *builder, vkp_draw_state *draw,
                    const vkp_meta_device_state *meta)
{
    const vkp_meta_program_binding *binding = &state->begin_binding;
    if (!binding->program)
        return;
    vkp_meta_resources resources;
    vkp_meta_storage_init(&resources, builder, binding->program, 0);
    vkp_meta_storage_bind(&resources, 0, address_of(view.fb.jit_request),
                          sizeof(jit_memory_region));
    vkp_meta_storage_bind(&resources, 1, view.fb.heap_descriptor, sizeof(gpu_hd));
    vkp_meta_storage_bind(&resources, 2, view.fb.tiler_descriptor, sizeof(gpu_td));
    const vkp_workgroup_count one = { 1, 1, 1 };
    if (i == 0)
        (void)vkp_meta_add_preload_job(binding, draw, 0, 0, meta, builder, &one,
                                       &resources.tables, "begin_subpass");
    else
        (void)vkp_meta_append_compute_job(binding, view.vertex, 0, state->view_mask != 0, 1, meta,
                                          builder, &one, &resources.tables, "begin_subpass");
}

// The list has room for two regions, a view's own and the pass's; a further one would be ignored.
void add_jit(uint64_t *list, uint8_t *count, uint64_t region)
{
    if (*count < 2)
        list[(*count)++] = region;
}

} // namespace

// Records the start of the subpass into memory sized by vkp_subpass_begin_requirements. Chains
// come first because the begin jobs, the draw state and the region lists refer to them; the
// framebuffers follow, and then the CRC lists and the shared region. Returns whether the pass uses
// CRC.
uint32_t vkp_subpass_begin(vkp_subpass_begin_state *state, const vkp_subpass_begin_desc *begin,
                           vkp_job_builder *builder, vkp_draw_state *draw,
                           vkp_command_recorder *recorder)
{
    vkp_meta_device_state *meta = draw->backend;
    vkp_pass_views &pass = draw->pass;
    vkp_draw_scheduler_reset(&draw->scheduler);
    // The end of the subpass reads both values, the vertex total to choose the tiler levels and
    // the sample count to correct the framebuffers, so neither may carry over from the subpass
    // before.
    draw->vertex_total = 0;
    draw->sample_count = 0;
    // Layers without a view mask count as one view for the draws: 4 layers and mask 0 give a view
    // count of 1, but 4 view records below.
    draw->view_count = (uint8_t)(state->view_mask ? popcount8(state->view_mask) : 1);
    /* The drawcalls job fills every view's copies of the draws. */
    draw->scheduler.view_count = draw->view_count;
    draw->fb_width = begin->framebuffer.width;
    draw->fb_height = begin->framebuffer.height;
    draw->fb_layers = begin->layers;
    draw->fb_extra = begin->flags;
    pass.fb_changed = 1;
    for (uint32_t &m : recorder->summary_max)
        m = 0;
    recorder->summary_sum = 0;
    recorder->subpass_count++;

    /* Chains: view 0 with the waits, then one pair per further view. */
    uint32_t v = vkp_subpass_begin_views(state, begin);
    if (v > VKP_META_VIEWS)
        v = VKP_META_VIEWS;
    if (v == 0)
        v = 1;
    // Stored after both limits are applied; without a view mask, the end of the subpass loops over
    // this number of layers.
    pass.view_records = v;
    vkp_view_record *views = pass.views;
    views[0].vertex = side_chains(state, begin, 0, builder, recorder);
    views[0].fragment = side_chains(state, begin, 1, builder, recorder);
    for (uint32_t i = 1; i < v; ++i) {
        vkp_job_chain *vertex = new_chain(builder, recorder, VKP_CHAIN_GPU, SIDE_VERTEX);
        // Further views reuse view 0's batch numbers, so the chains of one side share a single
        // event index.
        vertex->event_index = (int32_t)state->batch_ids[0];
        vertex->flags_mask |= 1;
        vertex->layer = i;
        vkp_job_chain *fragment = new_chain(builder, recorder, VKP_CHAIN_FRAGMENT, SIDE_FRAGMENT);
        fragment->event_index = (int32_t)state->batch_ids[1];
        fragment->flags_mask |= 3;
        fragment->layer = i;
        views[i].vertex = vertex;
        views[i].fragment = fragment;
    }
    // The guard matters: with one view the last view is view 0, and clearing its words after the
    // copy would lose the signals.
    if (v > 1) {
        /* Work outside the pass waits for the last view. */
        views[v - 1].vertex->stage_word = views[0].vertex->stage_word;
        views[v - 1].fragment->stage_word = views[0].fragment->stage_word;
        views[0].vertex->stage_word = 0;
        views[0].fragment->stage_word = 0;
    }
    recorder->current_chain = views[0].vertex;
    draw->subpass_fragment_chain = views[0].fragment;

    /* Every view writes the same clear colours: pack them once. */
    const vkp_meta_framebuffer_desc *fb = &begin->framebuffer;
    vkp_meta_framebuffer_desc packed;
    // The caller's description is const, so the packing is done on a local copy. The copy must
    // stay in scope until the view loop is finished, since fb points at it.
    if (v > 1 && !fb->clears_packed) {
        packed = *fb;
        vkp_meta_framebuffer_pack_clears(&state->framebuffer, &packed);
        fb = &packed;
    }
    const int32_t crc_target = vkp_subpass_crc_target(state, begin);
    for (uint32_t i = 0; i < v; ++i) {
        vkp_view_record &view = views[i];
        uint8_t crc_write = 0;
        // A view writes CRCs only if it lies within the supported layers and the chosen target has
        // a buffer for that layer. The target was chosen by view 0's buffer alone, so later views
        // are checked here.
        if (i < VKP_META_CRC_LAYERS && crc_target >= 0) {
            const vkp_meta_surface_desc *s = vkp_meta_framebuffer_surface(
                &state->framebuffer, &begin->framebuffer, (uint32_t)crc_target);
            crc_write = s->crc[i].address != 0;
        }
        vkp_meta_framebuffer_write(&state->framebuffer, meta, fb, builder, &view.fb, i,
                                   crc_write, crc_target < 0 ? 0 : crc_target);
        vkp_meta_preload_colour_emit(&state->preload, fb, builder, &view.fb, i);
        view.current_tiler = view.fb.tiler_descriptor;
        draw->views[i].chain = view.vertex;
        /* What every job drawn into the view names: its thread storage and
         * the tiler context its primitives are binned into. */
        draw->views[i].target_words[0] = view.fb.thread_storage;
        draw->views[i].target_words[1] = view.fb.tiler_descriptor;
        // Needs the addresses that the framebuffer write leaves in view.fb, and for later views
        // the vertex chain made above.
        vkpp_begin_job(state, view, i, builder, draw, meta);
        const uint64_t region = address_of(view.fb.jit_request);
        // The region is requested by the view's vertex chain, which fills the tiler heap, and
        // released by its fragment chain, which is the last to read it.
        add_jit(view.vertex->jit_requests, &view.vertex->jit_request_count, region);
        add_jit(view.fragment->jit_releases, &view.fragment->jit_release_count, region);
    }

    /* CRC buffers: the target's are updated at the end, the others go
     * stale. */
    pass.crc_update_count = 0;
    pass.crc_invalidate_count = 0;
    const uint32_t crc_views = v < (uint32_t)VKP_META_CRC_LAYERS ? v : (uint32_t)VKP_META_CRC_LAYERS;
    for (uint32_t j = 0; j < state->framebuffer.target_count; ++j)
        for (uint32_t k = 0; k < crc_views; ++k) {
            const vkp_meta_surface_desc *s =
                vkp_meta_framebuffer_surface(&state->framebuffer, &begin->framebuffer, j);
            const vkp_meta_crc_entry &entry = s->crc[k];
            if (entry.address == 0)
                continue;
            if ((int32_t)j == crc_target) {
                const uint32_t *a = begin->framebuffer.bounds;
                const bool whole = a[0] == 0 && a[1] == 0 && a[2] + 1 == s->width &&
                                   a[3] + 1 == s->height;
                /* The view number picks the descriptor image whose load bit
                 * gates the update. */
                const bool cleared = state->framebuffer.targets[k][7] & 0x80;
                // Only one target equals crc_target, so at most crc_views updates are added. The
                // entry is kept by address, which is why the surface is looked up through the
                // caller's description and not through the local copy.
                vkp_crc_update &u = pass.crc_updates[pass.crc_update_count++];
                u.fbd = views[k].fb.fbd;
                u.entry = &entry;
                u.whole = whole && cleared;
                u.single_target = state->single_target;
            } else if (pass.crc_invalidate_count < VKP_META_CRC_INVALIDATES) {
                pass.crc_invalidates[pass.crc_invalidate_count++] = { entry.address,
                                                                      entry.row_stride };
            }
        }

    // Rounds up to 64 bytes; the outer mask turns a gap of 64 into 0. An address ending in 0x50 is
    // 16 past a boundary and moves on by 48, while an aligned one stays put.
    uint8_t *region = builder->gpu + ((64 - (reinterpret_cast<uintptr_t>(builder->gpu) & 63)) & 63);
    jit_memory_region r = {};
    r.size_in_bytes = PASS_REGION_BYTES;
    r.pages_to_initially_commit = PASS_REGION_PAGES;
    r.pages_to_grow_on_page_fault = PASS_REGION_GROWTH;
    memcpy(region, &r, sizeof(r));
    memcpy(region + sizeof(r), &builder->region, sizeof(uint64_t));
    builder->gpu = region + VKP_JIT_REQUEST_BYTES;
    pass.pass_jit_region = address_of(region);
    // The first view's vertex chain requests the shared region and the last view's fragment chain
    // releases it, so it spans the whole pass. With a single view both are view 0's chains.
    add_jit(views[0].vertex->jit_requests, &views[0].vertex->jit_request_count,
            pass.pass_jit_region);
    add_jit(views[v - 1].fragment->jit_releases, &views[v - 1].fragment->jit_release_count,
            pass.pass_jit_region);

    pass.crc = state->crc;
    return state->crc;
}

// Gives the view a zeroed tiler descriptor and thread storage of its own from the builder's GPU
// memory, dropping whatever the record held. The builder needs room for both plus up to 63 bytes
// of alignment. The current tiler is not set here.
void vkp_view_record_reset(vkp_job_builder *builder, vkp_view_record *view)
{
    *view = vkp_view_record{};
    uint8_t *td = builder->gpu + ((64 - (reinterpret_cast<uintptr_t>(builder->gpu) & 63)) & 63);
    memset(td, 0, sizeof(gpu_td));
    uint8_t *tsd = td + sizeof(gpu_td);  /* 192 keeps the 64-byte boundary */
    memset(tsd, 0, sizeof(gpu_tsd));
    builder->gpu = tsd + sizeof(gpu_tsd);
    view->fb.tiler_descriptor = address_of(td);
    view->fb.thread_storage = address_of(tsd);
}

void vkp_execute_secondary_bind(vkp_view_record *primary, vkp_view_record *secondary,
                                vkp_resource_tables *resources)
{
    /* Bindings 0 and 1 (the JIT regions) are the job's own; the primary
     * then continues in the secondary's tiler descriptor. */
    if (resources) {
        // The primary's addresses must be bound before the assignments further down; afterwards
        // bindings 2 and 3 would both name the secondary's descriptor.
        vkp_resource_tables_bind_storage(resources, 2, primary->fb.tiler_descriptor,
                                         sizeof(gpu_td));
        vkp_resource_tables_bind_storage(resources, 3, secondary->fb.tiler_descriptor,
                                         sizeof(gpu_td));
        vkp_resource_tables_bind_storage(resources, 4, primary->fb.thread_storage,
                                         sizeof(gpu_tsd));
        vkp_resource_tables_bind_storage(resources, 5, secondary->fb.thread_storage,
                                         sizeof(gpu_tsd));
    }
    // The switch happens even without resource tables. Both fields change together, so later draws
    // and vkp_view_tiler_reset_levels work on the descriptor in use.
    const uint64_t td = secondary->fb.tiler_descriptor;
    primary->current_tiler = td;
    primary->fb.tiler_descriptor = td;
    // A framebuffer descriptor that is already written still points to the former tiler
    // descriptor, so its 8-byte pointer at offset 56 is replaced in place. A view without a
    // framebuffer has nothing to patch.
    if (primary->fb.fbd) {
        uint8_t *fbd = reinterpret_cast<uint8_t *>((uintptr_t)primary->fb.fbd);
        memcpy(fbd + 56, &td, sizeof(uint64_t));
    }
}

// Works on the current tiler, which may be a secondary's after vkp_execute_secondary_bind. A view
// without one is left alone.
void vkp_view_tiler_reset_levels(vkp_view_record *view)
{
    if (!view->current_tiler)
        return;
    uint8_t *td = reinterpret_cast<uint8_t *>((uintptr_t)view->current_tiler) +
                  offsetof(gpu_td, level_mask_and_sample_pattern);
    uint16_t word;
    memcpy(&word, td, 2);
    // Keeps the top three bits and replaces the low thirteen, the level mask, with 0xA: 0x60FF
    // becomes 0x600A. Bit 0, the finest level, is off and bits 1 and 3 are on.
    word = (uint16_t)((word & 0xE000u) | 0xAu);
    memcpy(td, &word, 2);
}
