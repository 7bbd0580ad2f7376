/* Recorder operations of render passes and of the state draws and
 * dispatches read: subpass begin and end with the attachment resolves done
 * in passes of their own, pipeline, descriptor-set, vertex- and
 * index-buffer binds, dynamic state, push constants, and the reserve and
 * emit frame around the draw and dispatch writers. */
#include <math.h>
#include <string.h>

#include "cdbg/zuno_cdbg.h"
#include "vulkan/meta/vkp_meta_iface.h"
#include "vulkan/meta/emulation/zuno_vulkan_emul.h"
#include "vulkan/src/zuno_vulkan_command.h"

// Turns recorder calls into jobs and draw state. Binds and dynamic-state setters mostly store
// values in the recorder's one vkp_draw_state and mark what changed, and draws read that state
// later. Whatever needs memory follows one frame: initialise a vkp_job_builder, ask for a
// requirement, reserve it, write only if the reserve succeeded, then commit whether it did or not.
// A subpass begin publishes the pass in active_subpass, and the matching end reads it from there,
// runs the leftover resolves and clears it. Requests that cannot be honoured are logged and
// returned as errors before anything is reserved for them.
#define VKPP_LOCATION "In file: vulkan/src/zuno_vulkan_recorder_pass"

namespace {

/* The format whose stencil aspect is a plane of its own. */
const vkp_format_id VKPP_SEPARATE_STENCIL = 155;

/* Attachment records of a subpass begin: eight colours, eight resolves,
 * depth and stencil. */
const uint32_t VKPP_ATTACHMENT_RECORDS = 2 * VKP_TILE_SLOTS + 2;

// A multiview pass counts its views by the set bits of the mask and ignores layers: mask 0b1010
// gives 2 views even when layers is 1. With a zero mask the layer count is used as it stands, zero
// included, so the caller must clamp it.
uint32_t vkpp_views(const vkp_tile_pass *pass, uint32_t layers)
{
    return pass->view_mask ? (uint32_t)__builtin_popcount(pass->view_mask) : layers;
}

/* The layer of view j: the j-th lowest set bit of the mask, or j. */
uint32_t vkpp_view_layer(uint8_t mask, uint32_t j)
{
    // Without multiview the views are consecutive layers, so view j is layer j.
    if (!mask)
        return j;
    uint32_t m = mask;
    // Each step clears the lowest set bit. For mask 0b10110 and j = 1, one step leaves 0b10100,
    // whose lowest bit is 2, so view 1 is layer 2. When j reaches past the last set bit, m becomes
    // zero and j itself is returned, which keeps __builtin_ctz from being called on zero, where
    // its result is undefined.
    for (uint32_t i = 0; i < j && m; ++i)
        m &= m - 1;
    return m ? (uint32_t)__builtin_ctz(m) : j;
}

// Returns null for a missing framebuffer, a missing attachment array or an index past its end. An
// unused Vulkan attachment, index 0xffffffff, also ends up as null this way. The result may be
// null for a valid index too, so users test it.
const vkp_image_view_part *vkpp_attachment(const vkp_framebuffer *fb, uint32_t index)
{
    return fb && fb->attachments && index < fb->attachment_count ? fb->attachments[index]
                                                                  : nullptr;
}

// Selects the plane in vkpp_fill_surface. Colour and depth both read plane 0; stencil differs only
// for the separate-stencil format.
enum vkpp_aspect { VKPP_COLOUR = 0, VKPP_DEPTH = 1, VKPP_STENCIL = 2 };

/* Fills `views` per-view surface records of one attachment and describes
 * its surface for the framebuffer writer. */
void vkpp_fill_surface(const vkp_image_view_part *view, vkpp_aspect aspect, uint8_t mask,
                       uint32_t views, vkp_meta_surface_layer *out, vkp_meta_surface_desc *desc)
{
    // With nothing to describe, neither out nor desc is touched. The subpass begin
    // zero-initialises its descriptor, so such a slot keeps a null layers pointer.
    if (!view || !view->surfaces || view->surface_count == 0)
        return;
    const vkp_image_template *tmpl = view->tmpl;
    const bool volume = tmpl && tmpl->dimensionality == 2;
    // A range that lists no layers is treated as one layer, so the clamp below never computes 0 -
    // 1 from it.
    const uint64_t listed = view->range.layer_count ? view->range.layer_count : 1;
    for (uint32_t j = 0; j < views; ++j) {
        const uint32_t layer = vkpp_view_layer(mask, j);
        // A 3D view has a single surface record for the level and reaches its slices by address,
        // so it stays at record 0. Other views index the record of their layer.
        uint64_t index = volume ? 0 : layer;
        // A layer past the view's range or its record array falls back to the last usable record.
        // With 4 listed layers, 6 records and layer 5, the index becomes 3.
        if (index >= listed || index >= view->surface_count)
            index = (listed < view->surface_count ? listed : view->surface_count) - 1;
        const vkp_surface_record *r = view->surfaces[index];
        // Stencil moves to plane 1 only when the record's own format keeps it apart; a combined
        // format has its stencil in plane 0 with the depth.
        const uint32_t plane =
            aspect == VKPP_STENCIL && r->format_id == VKPP_SEPARATE_STENCIL ? 1u : 0u;
        vkp_meta_surface_layer &l = out[j];
        // The output may be uninitialised stack or heap memory, so the record is reset first;
        // otherwise second_address and payload_size would hold garbage for layouts that do not set
        // them below.
        l = vkp_meta_surface_layer{};
        l.address = r->planes[plane].address;
        l.row_stride = r->planes[plane].row_stride;
        l.layer_stride = (uint32_t)r->planes[plane].layer_stride;
        /* A 3D level keeps its slices layer_stride apart; slice_size is
         * the whole level's. */
        if (volume)
            l.address += (uint64_t)(layer + view->range.base_layer) * (uint32_t)r->planes[plane].layer_stride;
        // The compressed layout spans two planes: the row and layer strides come from plane 0,
        // while the payload address and size come from plane 1.
        if (tmpl && tmpl->layout_code == VKP_IMAGE_LAYOUT_COMPRESSED) {
            l.second_address = r->planes[1].address;
            l.payload_size = r->planes[1].slice_size;
        }
    }
    // Size and compression flags are taken from the first record and stand for every view of the
    // attachment. desc keeps a pointer to out, so the records must outlive the use of the
    // descriptor.
    const vkp_surface_record *first = view->surfaces[0];
    desc->layers = out;
    desc->width = first->width;
    desc->height = first->height;
    desc->layout_kind = tmpl ? tmpl->layout_code : 0;
    desc->layout_flags = first->compression_flags;
}

/* Why the attachments the tile pass loads from memory cannot be loaded, or
 * null: those outside the compressed-framebuffer layout are, but for
 * depth and stencil of separate planes. */
const char *vkpp_preload_refusal(const vkp_tile_pass *pass, const vkp_framebuffer *framebuffer)
{
    // Every layout other than linear and tiled counts as compressed. An attachment without a view
    // or template does not, so it never causes a refusal.
    auto compressed = [framebuffer](uint32_t attachment) {
        const vkp_image_view_part *view = vkpp_attachment(framebuffer, attachment);
        return view && view->tmpl && view->tmpl->layout_code != VKP_IMAGE_LAYOUT_LINEAR &&
               view->tmpl->layout_code != VKP_IMAGE_LAYOUT_TILED;
    };
    static const char *const compressed_layout =
        "loading attachments in the compressed-framebuffer layout is not supported yet";
    for (uint32_t k = 0; k < pass->color_count && k < VKP_TILE_SLOTS; ++k) {
        // Only valid entries whose contents must be loaded matter; a cleared or discarded
        // attachment may have any layout.
        const vkp_attachment_entry &c = pass->colors[k].entry;
        if (c.valid && c.load == VKP_LOAD_NEEDED && compressed(pass->colors[k].attachment))
            return compressed_layout;
    }
    const vkp_attachment_entry &d = pass->depth.entry;
    // Depth and stencil share one entry but have separate load operations, and either one needing
    // a load is enough to require the checks.
    if (d.valid && (d.load == VKP_LOAD_NEEDED || d.stencil_load == VKP_LOAD_NEEDED)) {
        // Tested before the layout, so a separate-plane attachment is refused in any layout and
        // gets the message that names the real obstacle.
        if (d.format == VKPP_SEPARATE_STENCIL)
            return "loading a depth/stencil attachment of separate planes is not supported yet";
        if (compressed(pass->depth.attachment))
            return compressed_layout;
    }
    return nullptr;
}

// Logs a refusal under the name of the calling function. It does not change the recorder or choose
// the error; the caller returns that itself.
void vkpp_note(const char *what, uint64_t value)
{
    cdbg_print_error(CDBG_CHANNEL_WARN, "WARNING", "VK", VKPP_LOCATION, what,
                     "refused (attachment or slot %llu)\n", (unsigned long long)value);
}

} // namespace

// Sizes the array that the subpass begin fills, so it must count the way that walk advances: every
// colour slot whether or not it has a view, only valid resolves, and one or two records for depth
// and stencil. Two colours, one resolve and separate depth and stencil over 2 views give (2 + 1 +
// 2) * 2 = 10.
uint32_t vkp_subpass_surface_record_count(const vkp_tile_pass *pass, uint32_t views)
{
    uint32_t count = pass->color_count < VKP_TILE_SLOTS ? pass->color_count : VKP_TILE_SLOTS;
    uint32_t resolves = 0;
    for (uint32_t k = 0; k < count; ++k)
        resolves += pass->resolves[k].entry.valid ? 1u : 0u;
    uint32_t depth = 0;
    if (pass->depth.entry.valid)
        depth = pass->depth.entry.format == VKPP_SEPARATE_STENCIL ? 2u : 1u;
    return (count + resolves + depth) * views;
}

// Works in three stages: refuse passes whose loads cannot be done, describe the attachments as
// per-view surface records, then reserve and record the begin work. On a refusal active_subpass is
// null again, which makes the matching end return without doing anything.
int vkp_command_recorder_begin_subpass(vkp_command_recorder *recorder, const vkp_tile_pass *pass,
                                       const vkp_framebuffer *framebuffer, uint32_t width,
                                       uint32_t height, uint32_t layers, uint8_t extra,
                                       const vkp_rect *area, const vkp_clear_values *clear)
{
    // Marked before any early return, so even a refused begin counts as a change of pass.
    vkp_draw_state_mark_changed(&recorder->draw, VKP_DRAW_CHANGED_PASS);
    recorder->active_subpass = pass;
    recorder->active_view_mask = pass->view_mask;
    if (const char *why = vkpp_preload_refusal(pass, framebuffer)) {
        /* Drawing over tiles that were never loaded would lose the
         * attachment's contents. */
        cdbg_print_error(CDBG_CHANNEL_WARN, "WARNING", "VK", VKPP_LOCATION, __func__, "%s\n", why);
        recorder->active_subpass = nullptr;
        return VKP_ERROR_GPU_MEMORY;
    }

    vkp_subpass_begin_desc begin = {};
    vkp_meta_framebuffer_desc &fb = begin.framebuffer;
    fb.width = width;
    fb.height = height;
    // The corners are inclusive: the subpass end derives its resolve extent as x1 - x0 + 1. They
    // are stored unsigned, so the area must not have negative corners.
    fb.bounds[0] = (uint32_t)area->x0;
    fb.bounds[1] = (uint32_t)area->y0;
    fb.bounds[2] = (uint32_t)area->x1;
    fb.bounds[3] = (uint32_t)area->y1;
    if (clear)
        fb.clear = *clear;
    begin.layers = layers;
    begin.flags = extra;
    if (framebuffer && framebuffer->imported_address_count) {
        begin.wait_slots = framebuffer->imported_addresses;
        begin.wait_slot_count = (uint32_t)framebuffer->imported_address_count;
    }

    /* The writer reads the records of the views it writes: at most
     * VKP_META_VIEWS of them. */
    uint32_t views = vkpp_views(pass, layers);
    // Zero views become one, so the record arithmetic below always has a view to fill, and larger
    // counts are cut to VKP_META_VIEWS.
    views = views == 0 ? 1 : views > VKP_META_VIEWS ? VKP_META_VIEWS : views;
    vkp_meta_surface_layer local[VKPP_ATTACHMENT_RECORDS];
    vkp_meta_surface_layer *records = local;
    // The stack array holds the worst case of a single view: eight colours, eight resolves, depth
    // and stencil. Only more views need the host allocator.
    if (views > 1) {
        const uint32_t n = vkp_subpass_surface_record_count(pass, views);
        records = static_cast<vkp_meta_surface_layer *>(recorder->host.pfnAllocation(
            recorder->host.pUserData, sizeof(vkp_meta_surface_layer) * (n ? n : 1), 8,
            recorder->host.scope));
        if (!records)
            return VKP_ERROR_HOST_MEMORY;
    }
    uint32_t next = 0;
    const uint32_t colours = pass->color_count < VKP_TILE_SLOTS ? pass->color_count : VKP_TILE_SLOTS;
    // The slot index k is kept in fb.colors even where an attachment is missing, and next advances
    // regardless, so the walk stays in step with the record count computed for the allocation.
    for (uint32_t k = 0; k < colours; ++k) {
        const vkp_image_view_part *view = vkpp_attachment(framebuffer, pass->colors[k].attachment);
        vkpp_fill_surface(view, VKPP_COLOUR, pass->view_mask, views, records + next, &fb.colors[k]);
        next += views;
    }
    for (uint32_t k = 0; k < colours; ++k) {
        // Resolves that are not valid take no records, as in vkp_subpass_surface_record_count;
        // advancing here would run past the allocation.
        if (!pass->resolves[k].entry.valid)
            continue;
        const vkp_image_view_part *view =
            vkpp_attachment(framebuffer, pass->resolves[k].attachment);
        vkpp_fill_surface(view, VKPP_COLOUR, pass->view_mask, views, records + next,
                          &fb.resolves[k]);
        next += views;
    }
    if (pass->depth.entry.valid) {
        const vkp_image_view_part *view = vkpp_attachment(framebuffer, pass->depth.attachment);
        vkpp_fill_surface(view, VKPP_DEPTH, pass->view_mask, views, records + next, &fb.depth);
        next += views;
        // Separate planes need a second set of records from the same view, this time aimed at
        // plane 1.
        if (pass->depth.entry.format == VKPP_SEPARATE_STENCIL) {
            vkpp_fill_surface(view, VKPP_STENCIL, pass->view_mask, views, records + next,
                              &fb.stencil);
            next += views;
        } else {
            // A combined format has one surface for both, so stencil points at the depth records
            // and uses none of its own.
            fb.stencil = fb.depth;
        }
    }

    vkp_draw_state *draw = &recorder->draw;
    draw->subpass_word = 0;
    // The begin work is state kept inside the pass itself; the cast is needed because the pass
    // arrives const while the begin functions take a mutable pointer.
    vkp_subpass_begin_state *state = const_cast<vkp_subpass_begin_state *>(&pass->start_work);
    vkp_job_builder builder;
    vkp_job_builder_init(&builder, recorder->memory, recorder->device);
    vkp_job_request request = vkp_subpass_begin_requirements(state, &begin);
    const uint32_t chains = vkp_subpass_begin_views(state, &begin);
    // The geometry fixups add their needs to the same request before the reserve, so one
    // reservation covers both the begin work and vkp_geom_fixups_complete below. The number of
    // chains is capped at VKP_META_VIEWS.
    vkp_geom_fixups_request(draw->geom_fixups, chains < VKP_META_VIEWS ? chains : VKP_META_VIEWS, &request);
    const int status = vkp_job_reserve(&builder, &request, recorder);
    // The state changes that announce an open pass happen only after a successful reserve, so a
    // failed begin does not set render_pass_active.
    if (status == VKP_OK) {
        (void)vkp_subpass_begin(state, &begin, &builder, draw, recorder);
        draw->render_pass_active = 1;
        vkp_geom_fixups_complete(draw, &builder);
        /* The subpass's draws allocate their vertex buffers from the pass's
         * growable region, which submission fills in. */
        if (draw->pass.pass_jit_region) {
            // The draw state and the recorder each hold this pointer and are set together so that
            // they name the same region.
            draw->render_pass_block = draw->pass.pass_jit_region;
            recorder->render_pass_block = draw->render_pass_block;
        }
    }
    // begin.framebuffer points into these records, so they can go only after vkp_subpass_begin has
    // run. This line is also reached when the reserve failed, so the array is released on both
    // paths.
    if (records != local)
        recorder->host.pfnFree(recorder->host.pUserData, records);
    vkp_job_commit(&builder);
    return status;
}

// Turns offset and extent into inclusive corners, hence the - 1: an offset of 8 and a width of 16
// give 8 to 23. Source and destination share the extent, so the two rectangles have the same size.
// The extent must not be zero, or the last corner would lie before the first.
vkp_resolve_rects vkp_resolve_region_rects(const VkImageResolve *region)
{
    vkp_resolve_rects r;
    r.source = { region->srcOffset.x, region->srcOffset.y,
                 region->srcOffset.x + (int32_t)region->extent.width - 1,
                 region->srcOffset.y + (int32_t)region->extent.height - 1 };
    r.destination = { region->dstOffset.x, region->dstOffset.y,
                      region->dstOffset.x + (int32_t)region->extent.width - 1,
                      region->dstOffset.y + (int32_t)region->extent.height - 1 };
    return r;
}

// Records the end work first and the separate resolves after it, because those read what the pass
// has written. The pass is closed at the bottom even when a step failed, so the recorder does not
// stay inside it.
int vkp_command_recorder_end_subpass(vkp_command_recorder *recorder,
                                     const vkp_framebuffer *framebuffer, const vkp_rect *area,
                                     uint32_t layer_count, const vkp_surface_record *const *layers)
{
    vkp_draw_state_mark_changed(&recorder->draw, VKP_DRAW_CHANGED_PASS);
    const vkp_tile_pass *pass = static_cast<const vkp_tile_pass *>(recorder->active_subpass);
    vkp_draw_state *draw = &recorder->draw;
    // No subpass is open, for instance because its begin was refused: there is nothing to end, and
    // that is not an error.
    if (!pass)
        return VKP_OK;
    vkp_subpass_end_state *state = const_cast<vkp_subpass_end_state *>(&pass->end_work);
    vkp_job_builder builder;
    vkp_job_builder_init(&builder, recorder->memory, recorder->device);
    const vkp_job_request request = vkp_subpass_end_requirements(state, draw, recorder, layer_count);
    int status = vkp_job_reserve(&builder, &request, recorder);
    if (status == VKP_OK) {
        const uint32_t bounds[4] = { (uint32_t)area->x0, (uint32_t)area->y0, (uint32_t)area->x1,
                                     (uint32_t)area->y1 };
        vkp_subpass_end_record(state, bounds, &builder, draw, recorder, layer_count,
                               const_cast<vkp_surface_record **>(layers));
    }
    vkp_job_commit(&builder);

    /* Resolves the tile could not do, over the render area. */
    const uint32_t colours = pass->color_count < VKP_TILE_SLOTS ? pass->color_count : VKP_TILE_SLOTS;
    // Bit i of the mask selects colour slot i, so mask 0b101 resolves slots 0 and 2. The status
    // test in the loop condition skips all of them if the end work failed and stops at the first
    // resolve that fails.
    for (uint32_t i = 0; status == VKP_OK && i < colours; ++i) {
        if (!(pass->start_work.separate_resolve_mask & (1u << i)))
            continue;
        VkImageResolve region = {};
        region.srcSubresource = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1 };
        region.dstSubresource = region.srcSubresource;
        // Both sides use the same offset, so pixels keep their position. The extent converts the
        // inclusive area back to a size: x0 = 16 and x1 = 79 give 64.
        region.srcOffset = { area->x0, area->y0, 0 };
        region.dstOffset = region.srcOffset;
        region.extent = { (uint32_t)(area->x1 - area->x0 + 1), (uint32_t)(area->y1 - area->y0 + 1),
                          1 };
        status = vkp_command_recorder_resolve_attachment(
            recorder, vkpp_attachment(framebuffer, pass->resolves[i].attachment),
            vkpp_attachment(framebuffer, pass->colors[i].attachment), &region);
    }
    /* Work behind the pass starts chains of its own: left current, the
     * view-0 chain would make a later barrier, event or timestamp record as
     * if it were inside the pass. */
    recorder->current_chain = nullptr;
    // Cleared only after the resolves, which still take their attachments from this pass.
    recorder->active_subpass = nullptr;
    recorder->active_view_mask = 0;
    draw->render_pass_active = 0;
    return status;
}

/* ---- Draws and dispatches ----------------------------------------------------- */

int vkp_command_recorder_draw(vkp_command_recorder *recorder, const vkp_draw_params *params)
{
    const vkp_pipeline *pipeline = static_cast<const vkp_pipeline *>(recorder->graphics_state);
    // Draws need a graphics pipeline bound first. Like the other refusals here, this one returns
    // VKP_ERROR_GPU_MEMORY whatever the cause, so the log message is what tells them apart.
    if (!pipeline) {
        vkpp_note(__func__, 0);
        return VKP_ERROR_GPU_MEMORY;
    }
    vkp_draw_state *draw = &recorder->draw;
    /* Whether the pipeline can be drawn follows from it and the device
     * only: asked again once another pipeline is bound. */
    if (draw->pipeline_changed || draw->accepted_pipeline != pipeline) {
        // Cleared before the checks and set again only when both pass. A refused pipeline is
        // therefore never remembered as accepted, and the next draw with it is checked and refused
        // again.
        draw->accepted_pipeline = nullptr;
        if (const char *why = vkp_draw_unsupported_reason(pipeline, params)) {
            /* Recording it would report a draw that draws nothing. */
            cdbg_print_error(CDBG_CHANNEL_WARN, "WARNING", "VK", VKPP_LOCATION, __func__, "%s\n", why);
            return VKP_ERROR_GPU_MEMORY;
        }
        /* A pilotee drawn without its pilot would read uniforms nothing wrote. */
        if (const char *why =
                vkp_draw_scheduler_pilot_refusal(&draw->scheduler, vkp_pipeline_draw_parts_of(pipeline).program)) {
            cdbg_print_error(CDBG_CHANNEL_WARN, "WARNING", "VK", VKPP_LOCATION, __func__, "%s\n", why);
            return VKP_ERROR_GPU_MEMORY;
        }
        draw->accepted_pipeline = pipeline;
    }
    // An index size of zero means that no index buffer is bound. This is tested for each draw,
    // outside the cached acceptance, because it depends on the draw and the binds and not on the
    // pipeline.
    if (params->indexed && !draw->index_buffer.index_size) {
        cdbg_print_error(CDBG_CHANNEL_WARN, "WARNING", "VK", VKPP_LOCATION, __func__,
                         "an indexed draw without a bound index buffer\n");
        return VKP_ERROR_GPU_MEMORY;
    }
    vkp_job_request request;
    // The short path for repeated draws. It tries the cheapest reservation first, GPU memory alone
    // from the current block, then the whole kept requirement in the block, and last a full
    // reserve.
    if (vkp_draw_state_unchanged(draw, params)) {
        /* The last draw again but for its parameters (a direct draw): its
         * requirement (with a batch's when none is open), and its images
         * copied. */
        vkp_job_builder builder;
        vkp_job_builder_init(&builder, recorder->memory, recorder->device);
        int status = VKP_OK;
        // The value 2 in request_gpu_only says that an earlier repeat already passed the heap
        // flags, so they are left out from then on.
        const uint8_t heap_flags = draw->request_gpu_only == 2 ? 0u : (uint8_t)draw->draw_request.heap.flags;
        // The order matters: the GPU-only reserve is tried only with a batch open and a
        // requirement known to need GPU memory alone. If one of these fails, or the block has no
        // room, the complete requirement is worked out instead.
        if (!draw->scheduler.batch || !draw->request_gpu_only ||
            !vkp_job_reserve_gpu_in_block(&builder, draw->draw_request.gpu, heap_flags)) {
            vkp_draw_requirements_kept(draw, params, &request);
            status = vkp_job_reserve_in_block(&builder, &request) ? VKP_OK
                                                                   : vkp_job_reserve(&builder, &request, recorder);
        } else if (heap_flags) {
            draw->request_gpu_only = 2;     /* its stack classes are filled */
        }
        if (status == VKP_OK)
            vkp_emulation_record_copied_draw(pipeline, &builder, draw, recorder, params);
        vkp_job_commit_inline(&builder);
        return status;
    }
    /* An indirect draw of n commands records n draws, each reading its own
     * command: the scheduler's program completes one draw per record. */
    vkp_draw_params one = *params;
    // An indirect count of zero skips the loop and returns success with nothing recorded.
    const uint32_t draws = params->is_indirect ? params->indirect.draw_count : 1u;
    if (params->is_indirect)
        one.indirect.draw_count = 1;
    for (uint32_t i = 0; i < draws; ++i) {
        vkp_job_builder builder;
        vkp_job_builder_init(&builder, recorder->memory, recorder->device);
        // Asked for again in each round, as the draw state passed in may have been altered by the
        // draw recorded just before. The current block is tried first, and only when it is too
        // full does the general reserve run.
        request = vkp_draw_requirements(pipeline, draw, &one, recorder);
        const int status =
            vkp_job_reserve_in_block(&builder, &request) ? VKP_OK : vkp_job_reserve(&builder, &request, recorder);
        if (status == VKP_OK)
            vkp_emulation_record_draw(pipeline, &builder, draw, recorder, &one);
        vkp_job_commit_inline(&builder);
        // Stops at the first failure; draws committed in earlier rounds stay recorded.
        if (status != VKP_OK)
            return status;
        // Moves to the next command: offset 100 and stride 20 read commands at 100, 120 and 140
        // for three draws.
        if (params->is_indirect)
            one.indirect.offset += params->indirect.stride;
    }
    return VKP_OK;
}

int vkp_command_recorder_dispatch(vkp_command_recorder *recorder,
                                  const vkp_dispatch_params *params)
{
    const vkp_dispatch_template *dispatch =
        static_cast<const vkp_dispatch_template *>(recorder->compute_state);
    if (!dispatch) {
        vkpp_note(__func__, 0);
        return VKP_ERROR_GPU_MEMORY;
    }
    if (params->is_indirect && !dispatch->indirect.program) {
        /* Without the patch job that reads the command, a dispatch of one
         * workgroup would report work not done. */
        cdbg_print_error(CDBG_CHANNEL_WARN, "WARNING", "VK", VKPP_LOCATION, __func__,
                         "no program patches indirect dispatches\n");
        return VKP_ERROR_GPU_MEMORY;
    }
    /* No workgroups, no job: its count field would pack (0 - 1) and run
     * about 2^32 workgroups. The patch job makes an indirect dispatch of
     * no workgroups a null job. */
    const vkp_workgroup_count count = params->is_indirect
                                          ? vkp_workgroup_count{ 1, 1, 1 }
                                          : vkp_workgroup_count{ params->direct.x,
                                                                 params->direct.y,
                                                                 params->direct.z };
    if (count.x == 0 || count.y == 0 || count.z == 0)
        return VKP_OK;
    // Takes the workgroup count multiplied out with the workgroup size. An indirect dispatch is
    // tested as 1 x 1 x 1, since its real count is not known while recording.
    if (vkp_job_dims_too_wide(dispatch->program->workgroup_size, &count)) {
        /* The invocation space does not fit the job's 32-bit packing. */
        cdbg_print_error(CDBG_CHANNEL_WARN, "WARNING", "VK", VKPP_LOCATION, __func__,
                         "%u x %u x %u workgroups do not fit one compute job\n", count.x,
                         count.y, count.z);
        return VKP_ERROR_GPU_MEMORY;
    }
    // Computed once and passed to both the requirement and the recording, so the space reserved
    // and the space used are based on the same figures.
    const vkp_workgroup_storage storage = vkp_dispatch_workgroup_storage(dispatch, params);
    vkp_job_builder builder;
    vkp_job_builder_init(&builder, recorder->memory, recorder->device);
    const vkp_job_request request = vkp_dispatch_requirements(dispatch, recorder, params, storage);
    const int status = vkp_job_reserve(&builder, &request, recorder);
    if (status == VKP_OK) {
        vkp_dispatch_record(dispatch, &builder, recorder, params, storage);
        // The dispatch now refers to the current push-constant block. With no writable block left,
        // a later push has to take a new one and cannot change values under the recorded job.
        recorder->draw.push.writable = nullptr;
    }
    vkp_job_commit(&builder);
    return status;
}

/* ---- Binds ---------------------------------------------------------------------- */

int vkp_command_recorder_bind_vertex_buffers(vkp_command_recorder *recorder, uint32_t first,
                                             uint32_t count, const vkp_buffer *const *buffers,
                                             const VkDeviceSize *offsets)
{
    // Slots outside the table are dropped silently. The test on first comes before the
    // subtraction, which therefore cannot wrap: with S slots, first = S - 2 and count = 5 bind two
    // buffers.
    if (first >= VKP_VERTEX_BUFFER_SLOTS)
        count = 0;
    else if (count > VKP_VERTEX_BUFFER_SLOTS - first)
        count = VKP_VERTEX_BUFFER_SLOTS - first;
    vkp_vertex_buffer_slot *slots = recorder->draw.vertex_buffers;
    for (uint32_t i = 0; i < count; ++i) {
        // A null entry becomes address 0 and size 0, which unbinds the slot, and its offset is
        // still read from the array.
        const uint64_t address = buffers[i] ? buffers[i]->gpu_address : 0;
        const uint64_t size = buffers[i] ? buffers[i]->size : 0;
        const uint64_t offset = offsets[i];
        const uint64_t rest = size > offset ? size - offset : 0;
        // An aligned start is folded into the address: base 0x1000 and offset 128 give address
        // 0x1080, size less 128 and offset 0. With offset 20 the sum is not a multiple of 64, so
        // the base, full size and offset are kept separately. An offset past the end leaves a size
        // of 0 in the folded case.
        if ((address + offset) % 64 == 0)
            slots[first + i] = { address + offset, rest, 0 };
        else
            slots[first + i] = { address, size, offset };
    }
    recorder->draw.vertex_input_layout = nullptr;
    vkp_draw_state_mark_changed(&recorder->draw, VKP_DRAW_CHANGED_VERTEX_BUFFERS);
    return VKP_OK;
}

// Passes the builder to vkp_bind_descriptor_set on both paths, but only a bind with something to
// keep in host memory reserves and commits it. If that reserve fails, the set is not bound.
int vkp_command_recorder_bind_descriptor_set(vkp_command_recorder *recorder, uint32_t bind_point,
                                             const vkp_stage_resource_maps *maps,
                                             uint32_t set_number, const vkp_descriptor_set *set,
                                             const uint32_t *dynamic, uint32_t dynamic_count)
{
    vkp_job_builder builder;
    vkp_job_builder_init(&builder, recorder->memory, recorder->device);
    const vkp_job_request request = vkp_bind_set_memory_req(set, dynamic != nullptr);
    if (request.host.size == 0) {
        /* No dynamic offsets to keep: nothing to reserve or commit. */
        vkp_bind_descriptor_set(&recorder->draw, bind_point, maps, set_number, set, dynamic, dynamic_count,
                                &builder);
        return VKP_OK;
    }
    const int status = vkp_job_reserve(&builder, &request, recorder);
    if (status == VKP_OK)
        vkp_bind_descriptor_set(&recorder->draw, bind_point, maps, set_number, set, dynamic,
                                dynamic_count, &builder);
    vkp_job_commit(&builder);
    return status;
}

// The buffer must not be null, as its address and size are read at once. An index size of zero
// would make later indexed draws fail as if nothing were bound.
void vkp_command_recorder_bind_index_buffer(vkp_command_recorder *recorder,
                                            const vkp_buffer *buffer, uint64_t offset,
                                            uint32_t index_size)
{
    vkp_draw_state_set_index_buffer(&recorder->draw, buffer->gpu_address, buffer->size, offset,
                                    index_size);
}

void vkp_command_recorder_bind_graphics_pipeline(vkp_command_recorder *recorder,
                                                 const vkp_pipeline *state,
                                                 const vkp_stage_resource_maps *maps,
                                                 const vkp_program_record *program)
{
    recorder->graphics_state = state;
    // Set even when the same pipeline is bound again, so the next draw repeats the acceptance
    // checks.
    recorder->draw.pipeline_changed = 1;
    vkp_draw_state_mark_changed(&recorder->draw, VKP_DRAW_CHANGED_PIPELINE);
    recorder->draw.vertex_input_layout = nullptr;
    recorder->draw.parts_pipeline = nullptr;
    // Without maps only the pipeline changes, and the resource bindings already in the draw state
    // are left alone.
    if (maps)
        vkp_draw_state_bind_pipeline(&recorder->draw, maps, program, VKP_BIND_POINT_GRAPHICS);
}

// Compute bindings live in the same draw state as graphics ones, told apart by the bind point, but
// the pipeline pointer is separate. Binding compute therefore leaves graphics_state in place.
void vkp_command_recorder_bind_compute_pipeline(vkp_command_recorder *recorder,
                                                const vkp_dispatch_template *state,
                                                const vkp_stage_resource_maps *maps,
                                                const vkp_program_record *program)
{
    recorder->compute_state = state;
    vkp_draw_state_mark_changed(&recorder->draw, VKP_DRAW_CHANGED_PIPELINE);
    if (maps)
        vkp_draw_state_bind_pipeline(&recorder->draw, maps, program, VKP_BIND_POINT_COMPUTE);
}

/* ---- Dynamic state and push constants --------------------------------------------- */

void vkp_command_recorder_set_viewport(vkp_command_recorder *recorder, float x, float y,
                                       float width, float height, float min_depth,
                                       float max_depth)
{
    vkp_dynamic_state &d = recorder->draw.dynamic;
    const float given[6] = { x, y, width, height, min_depth, max_depth };
    memcpy(d.viewport, given, sizeof(given));
    // Two versions are kept: the viewport as given, sign included, and one with a positive height.
    // For y = 1080 and height = -1080 the corrected one has y = 0 and height 1080, covering the
    // same rows.
    memcpy(d.viewport_corrected, given, sizeof(given));
    if (height < 0.0f) {
        d.viewport_corrected[1] = y + height;
        d.viewport_corrected[3] = -height;
    }
    d.dirty |= VKP_DIRTY_VIEWPORT;
    // A descriptor cached for the previous viewport no longer fits, so it is dropped.
    d.cached_descriptor = nullptr;
    vkp_draw_state_mark_changed(&recorder->draw, VKP_DRAW_CHANGED_DYNAMIC);
}

void vkp_command_recorder_set_scissor(vkp_command_recorder *recorder, uint32_t x, uint32_t y,
                                      uint32_t width, uint32_t height)
{
    vkp_dynamic_state &d = recorder->draw.dynamic;
    // The scissor is stored in 16 bits per value, so each must be below 65536 to survive the cast.
    d.scissor[0] = (uint16_t)x;
    d.scissor[1] = (uint16_t)y;
    d.scissor[2] = (uint16_t)width;
    d.scissor[3] = (uint16_t)height;
    d.dirty |= VKP_DIRTY_SCISSOR;
    vkp_draw_state_mark_changed(&recorder->draw, VKP_DRAW_CHANGED_DYNAMIC);
}

void vkp_command_recorder_set_depth_bias(vkp_command_recorder *recorder, float constant,
                                         float clamp, float slope)
{
    vkp_dynamic_state &d = recorder->draw.dynamic;
    d.depth_bias[0] = constant;
    d.depth_bias[1] = clamp;
    d.depth_bias[2] = slope;
    d.dirty |= VKP_DIRTY_DEPTH_BIAS;
    vkp_draw_state_mark_changed(&recorder->draw, VKP_DRAW_CHANGED_DYNAMIC);
}

// Shared by the three stencil setters, which differ only in the array and the dirty bit. face is
// an index, 0 or 1, and not a Vulkan face mask; larger values change nothing and mark nothing.
// Only the low 8 bits are kept, so 0x1ff is stored as 0xff.
static void vkpp_set_stencil(vkp_command_recorder *recorder, uint8_t *values, uint32_t face,
                             uint32_t value, uint32_t dirty)
{
    if (face > 1)
        return;
    values[face] = (uint8_t)value;
    recorder->draw.dynamic.dirty |= dirty;
    vkp_draw_state_mark_changed(&recorder->draw, VKP_DRAW_CHANGED_DYNAMIC);
}

void vkp_command_recorder_set_stencil_compare_mask(vkp_command_recorder *recorder,
                                                   uint32_t face, uint32_t value)
{
    vkpp_set_stencil(recorder, recorder->draw.dynamic.stencil_compare, face, value,
                     VKP_DIRTY_STENCIL_COMPARE);
}

void vkp_command_recorder_set_stencil_write_mask(vkp_command_recorder *recorder, uint32_t face,
                                                 uint32_t value)
{
    vkpp_set_stencil(recorder, recorder->draw.dynamic.stencil_write, face, value,
                     VKP_DIRTY_STENCIL_WRITE);
}

void vkp_command_recorder_set_stencil_reference(vkp_command_recorder *recorder, uint32_t face,
                                                uint32_t value)
{
    vkpp_set_stencil(recorder, recorder->draw.dynamic.stencil_reference, face, value,
                     VKP_DIRTY_STENCIL_REFERENCE);
}

void vkp_command_recorder_set_blend_constants(vkp_command_recorder *recorder,
                                              const float constants[4])
{
    vkp_dynamic_state &d = recorder->draw.dynamic;
    memcpy(d.blend_constants, constants, sizeof(d.blend_constants));
    d.dirty |= VKP_DIRTY_BLEND_CONSTANTS;
    // As with the viewport, the cached descriptor must not outlive the values it was made for.
    d.cached_descriptor = nullptr;
    vkp_draw_state_mark_changed(&recorder->draw, VKP_DRAW_CHANGED_DYNAMIC);
}

// Tries to update the current block first. If that is not possible, it takes a new block, carries
// the old contents over and writes the new bytes on top, so jobs recorded earlier still see the
// old values.
int vkp_command_recorder_push_constants(vkp_command_recorder *recorder, uint32_t offset,
                                        uint32_t size, const void *data)
{
    if (vkp_command_recorder_push_constants_in_place(recorder, offset, size, data))
        return VKP_OK;
    /* A draw has read the current block (or there is none yet). */
    vkp_push_constant_state &push = recorder->draw.push;
    vkp_job_request request = {};
    request.gpu.size = VKP_PUSH_CONSTANT_BYTES + 16;
    request.gpu.alignment = 16;
    vkp_job_builder builder;
    vkp_job_builder_init(&builder, recorder->memory, recorder->device);
    const int status = vkp_job_reserve(&builder, &request, recorder);
    if (status == VKP_OK) {
        uint8_t *block = vkp_job_builder_take_gpu(&builder, 16, VKP_PUSH_CONSTANT_BYTES);
        // A push that covers the whole block needs nothing from the old one. A push of 8 bytes at
        // offset 16 does: the old block is copied first, then bytes 16 to 23 are replaced.
        const bool whole = offset == 0 && size >= VKP_PUSH_CONSTANT_BYTES;
        if (push.block && !whole)
            memcpy(block, push.block, VKP_PUSH_CONSTANT_BYTES);
        push.block = block;
        // The new block is not yet read by any job, so following pushes may write to it directly.
        push.writable = block;
        // An offset past the block writes nothing, and the pointer is not advanced beyond the
        // block's end.
        if (offset < VKP_PUSH_CONSTANT_BYTES)
            vkp_push_constants_copy(push.block + offset, data, vkp_push_constants_bytes(offset, size));
    }
    vkp_job_commit(&builder);
    return status;
}
