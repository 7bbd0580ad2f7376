/* The vkCmd entry points of render passes, binds, dynamic state, push
 * constants, draws, dispatches and secondary command buffers, each with its
 * recorded form for simultaneous-use command buffers. They translate the
 * call once and hand it to the recorder; a failing recorder operation is
 * remembered in the command buffer for vkEndCommandBuffer. Arguments are
 * read only inside the application's arrays and written only inside the
 * recorder's tables. */
#include <string.h>

#include "cdbg/zuno_cdbg.h"
#include "vulkan/src/zuno_vulkan_command.h"

// Turns vkCmd calls into recorder operations at once or, while the command buffer has a deferred
// list, into records that own copies of the arguments. A record's execute function later issues
// the same call on a target command buffer, so the checks and the translation run again there.
// Render passes carry state between calls: begin stores the pass, its area and the clear blocks,
// next-subpass walks the tile passes, and end closes the last one and clears the state. Draws try
// the cheapest path first and fall back to the fully checked one. Secondary command buffers are
// linked by their recorders or, if deferred, replayed into the primary.
#define VKPP_LOCATION "In file: vulkan/src/zuno_vulkan_pass_commands"

/* ---- Clear blocks ------------------------------------------------------------- */

#define VKPP_CLEAR_BLOCK_STEP 64u

// Returns the blocks to the allocator that vkpp_clear_blocks_reserve took them from. Pointer,
// count and capacity are reset together, so a second call does nothing and a later reserve starts
// from an empty array.
void vkp_command_buffer_free_clear_blocks(vkp_command_buffer *cb)
{
    if (cb->clear_blocks)
        cb->allocator->pfnFree(cb->allocator->pUserData, cb->clear_blocks);
    cb->clear_blocks = nullptr;
    cb->clear_block_count = 0;
    cb->clear_block_capacity = 0;
}

/* Room for `count` blocks, the ones in use kept: false without memory. */
static bool vkpp_clear_blocks_reserve(vkp_command_buffer *cb, uint32_t count)
{
    if (count > cb->clear_block_capacity) {
        // Rounds up to whole steps of 64, so that passes of similar size reuse one allocation: 1
        // to 64 blocks give a capacity of 64, and 65 blocks give 128.
        const uint32_t capacity = (count + VKPP_CLEAR_BLOCK_STEP - 1) / VKPP_CLEAR_BLOCK_STEP *
                                  VKPP_CLEAR_BLOCK_STEP;
        const vkp_host_allocator *a = cb->allocator;
        auto *blocks = static_cast<vkp_clear_values *>(
            a->pfnAllocation(a->pUserData, sizeof(vkp_clear_values) * capacity, 4, a->scope));
        if (!blocks)
            return false;
        // Only a fresh allocation is zeroed. Blocks reused within the present capacity keep the
        // values of the pass before.
        memset(blocks, 0, sizeof(vkp_clear_values) * capacity);
        if (cb->clear_blocks) {
            // The old blocks are copied before they are freed, and the members change only after
            // the new allocation succeeded, so a failure leaves the old array intact and usable.
            memcpy(blocks, cb->clear_blocks, sizeof(vkp_clear_values) * cb->clear_block_count);
            a->pfnFree(a->pUserData, cb->clear_blocks);
        }
        cb->clear_blocks = blocks;
        cb->clear_block_capacity = capacity;
    }
    cb->clear_block_count = count;
    return true;
}

/* A clear value of the application's array, zero past its end. */
static VkClearValue vkpp_clear_value(const VkRenderPassBeginInfo *info, uint32_t index)
{
    VkClearValue v;
    memset(&v, 0, sizeof(v));
    if (info->pClearValues && index < info->clearValueCount)
        v = info->pClearValues[index];
    return v;
}

// Fills one tile pass's block from the application's clear values. Each slot names its attachment,
// and that attachment number, not the slot number, indexes pClearValues: slot 0 with attachment 3
// takes pClearValues[3]. Colour slots that do not load by clearing are left as they are, whereas
// depth and stencil are written every time.
static void vkpp_fill_clear_block(vkp_clear_values *block, const vkp_tile_pass *pass,
                                  const VkRenderPassBeginInfo *info)
{
    const uint32_t colours = pass->color_count < VKP_TILE_SLOTS ? pass->color_count : VKP_TILE_SLOTS;
    for (uint32_t k = 0; k < colours; ++k) {
        const vkp_tile_slot &slot = pass->colors[k];
        if (slot.entry.valid && slot.entry.load == VKP_LOAD_CLEAR) {
            const VkClearValue v = vkpp_clear_value(info, slot.attachment);
            // Copies the 16 raw bytes of the colour union, so float, signed and unsigned clear
            // colours all arrive with their bits unchanged.
            memcpy(block->color[k], v.color.uint32, 16);
        }
    }
    const vkp_tile_slot &d = pass->depth;
    const VkClearValue v = d.entry.valid ? vkpp_clear_value(info, d.attachment) : VkClearValue{};
    // Depth and stencil share one attachment and one clear value but have separate load
    // operations, so each is tested on its own. A pass may clear stencil and load depth, in which
    // case depth is stored as 0.
    block->depth = d.entry.valid && d.entry.load == VKP_LOAD_CLEAR ? v.depthStencil.depth : 0.0f;
    block->stencil =
        d.entry.valid && d.entry.stencil_load == VKP_LOAD_CLEAR ? v.depthStencil.stencil : 0u;
}

/* ---- Render passes ---------------------------------------------------------------- */

namespace {

// A deferred vkCmdBeginRenderPass. The clear values lie in their own copied array with their own
// count, and the info is put back together from these parts at replay.
struct recorded_begin_render_pass {
    vkp_recorded_command base;
    uint32_t clear_count;
    const VkClearValue *clears;
    VkRenderPassBeginInfo info;
    uint32_t contents;
};

struct recorded_next_subpass {
    vkp_recorded_command base;
    uint32_t contents;
};

struct recorded_end_render_pass {
    vkp_recorded_command base;
};

// Works on a local copy of the info, because the record is const and has to stay as recorded for
// further replays. The copied clear array is put back into it before the normal entry point runs
// on the target.
void execute_begin_render_pass(const recorded_begin_render_pass *c, VkCommandBuffer target)
{
    VkRenderPassBeginInfo info = c->info;
    info.clearValueCount = c->clear_count;
    info.pClearValues = c->clears;
    vkCmdBeginRenderPass(target, &info, (VkSubpassContents)c->contents);
}

void execute_next_subpass(const recorded_next_subpass *c, VkCommandBuffer target)
{
    vkCmdNextSubpass(target, (VkSubpassContents)c->contents);
}

void execute_end_render_pass(const recorded_end_render_pass *, VkCommandBuffer target)
{
    vkCmdEndRenderPass(target);
}

// Packs the stored area in the order the recorder takes it: left, top, right, bottom, with the
// last two inclusive as vkCmdBeginRenderPass computes them.
vkp_rect area_of(const vkp_command_buffer *cb)
{
    return vkp_rect{ cb->render_area[0], cb->render_area[1], cb->render_area[2],
                     cb->render_area[3] };
}

} // namespace

// Starts a pass in one of three ways: deferred as a record, skipped when nothing can be drawn, or
// recorded by storing the pass state and opening the tile pass of subpass 0. The later subpass and
// end calls depend on the members set here.
VKP_EXPORT void VKAPI_CALL vkCmdBeginRenderPass(VkCommandBuffer commandBuffer,
                                                const VkRenderPassBeginInfo *pRenderPassBegin,
                                                VkSubpassContents contents)
{
    vkp_command_buffer *cb = vkp_command_buffer_from_handle(commandBuffer);
    if (!vkp_command_buffer_accepts(cb, VKP_CHECK_E))
        return;
    const vkp_framebuffer *fb = vkp_framebuffer_from_handle(pRenderPassBegin->framebuffer);
    cb->framebuffer = fb;
    if (cb->deferred_list) {
        auto *c = vkp_deferred_new<recorded_begin_render_pass>(cb, execute_begin_render_pass);
        const void *clears = nullptr;
        // The record is appended only after the clear values were copied, so a failed copy leaves
        // no half-filled command in the list. A null array is copied with count 0, whatever
        // clearValueCount says.
        if (c && vkp_deferred_copy(cb, pRenderPassBegin->pClearValues,
                                   pRenderPassBegin->pClearValues ? pRenderPassBegin->clearValueCount
                                                                  : 0,
                                   sizeof(VkClearValue), &clears)) {
            c->clear_count = clears ? pRenderPassBegin->clearValueCount : 0;
            c->clears = static_cast<const VkClearValue *>(clears);
            c->info = *pRenderPassBegin;
            // The application's pointers are valid only during this call, so none of them stays in
            // the record.
            c->info.pNext = nullptr;
            c->info.clearValueCount = 0;
            c->info.pClearValues = nullptr;
            c->contents = contents;
            vkp_deferred_list_append(cb->deferred_list, &c->base);
        }
        return;
    }

    // The skip decision belongs to one pass, so it is cleared before this pass makes its own.
    cb->render_pass_skipped = 0;
    VkRect2D area = pRenderPassBegin->renderArea;
    bool masked_out = false;
    if (const auto *group = static_cast<const VkDeviceGroupRenderPassBeginInfoKHR *>(vkp_chain_find(
            pRenderPassBegin->pNext, VK_STRUCTURE_TYPE_DEVICE_GROUP_RENDER_PASS_BEGIN_INFO_KHR))) {
        // A zero device mask means that no device takes part, which skips the pass. With a single
        // device in the group, only the first of the per-device areas can apply, and it replaces
        // renderArea.
        if (group->deviceMask == 0)
            masked_out = true;
        else if (group->pDeviceRenderAreas)
            area = group->pDeviceRenderAreas[0];
    }
    if (area.extent.width == 0 || area.extent.height == 0 || fb->layers == 0 || masked_out) {
        /* Nothing of the pass is recorded; work after it still waits for
         * the work before it. */
        cb->render_pass_skipped = 1;
        // vkCmdDraw tries the recorder's copied draw block before it looks at render_pass_skipped,
        // so the recorder's draw state is marked too; setting the flag alone would not reach that
        // path.
        vkp_draw_state_mark_changed(&cb->recorder->draw, VKP_DRAW_CHANGED_PASS);
        (void)vkp_command_recorder_pipeline_barrier(cb->recorder, 0xFFFFFFFFu, 0xFFFFFFFFu, 1, 1);
        return;
    }
    const vkp_render_pass *pass = vkp_render_pass_from_handle(pRenderPassBegin->renderPass);
    cb->render_pass = pass;
    cb->render_area[0] = area.offset.x;
    cb->render_area[1] = area.offset.y;
    // Right and bottom are the last pixels inside the area: offset 10 with width 100 gives 109.
    // The skip above has removed zero extents, so the subtraction cannot put the edge before the
    // offset.
    cb->render_area[2] = area.offset.x + (int32_t)area.extent.width - 1;
    cb->render_area[3] = area.offset.y + (int32_t)area.extent.height - 1;
    // The blocks must exist before any tile pass begins, since the recorder is handed pointers
    // into them. Without memory the failure is noted and no subpass is started.
    if (!vkpp_clear_blocks_reserve(cb, pass->tile_pass_count)) {
        vkp_command_buffer_note_status(cb, VKP_ERROR_HOST_MEMORY);
        return;
    }
    // The blocks of all tile passes are filled now, because the begin info may be gone when
    // vkCmdNextSubpass needs the later ones.
    for (uint32_t t = 0; t < pass->tile_pass_count; ++t)
        vkpp_fill_clear_block(&cb->clear_blocks[t], &pass->tile_passes[t], pRenderPassBegin);
    cb->subpass = 0;
    if (pass->tile_pass_count == 0 || pass->subpass_count == 0)
        return;
    const vkp_rect r = area_of(cb);
    // Subpasses map onto tile passes, so the index comes from the subpass table. The same index
    // picks the clear block, which keeps the pass and its clear values paired.
    const uint32_t first = pass->subpasses[0].tile_pass;
    vkp_command_buffer_note_status(
        cb, vkp_command_recorder_begin_subpass(cb->recorder, &pass->tile_passes[first], fb,
                                               fb->width, fb->height, fb->layers, 0, &r,
                                               &cb->clear_blocks[first]));
}

// Moves to the next subpass and switches tile passes only when the two subpasses lie in different
// ones. Beyond the last subpass, or without a current pass, it changes nothing.
VKP_EXPORT void VKAPI_CALL vkCmdNextSubpass(VkCommandBuffer commandBuffer,
                                            VkSubpassContents contents)
{
    vkp_command_buffer *cb = vkp_command_buffer_from_handle(commandBuffer);
    if (!vkp_command_buffer_accepts(cb, VKP_CHECK_E))
        return;
    if (cb->deferred_list) {
        if (auto *c = vkp_deferred_new<recorded_next_subpass>(cb, execute_next_subpass)) {
            c->contents = contents;
            vkp_deferred_list_append(cb->deferred_list, &c->base);
        }
        return;
    }
    // This check follows the deferred branch because a deferred command buffer does not know yet
    // whether the pass will be skipped; that is decided when the begin is replayed.
    if (!vkp_command_buffer_accepts(cb, VKP_CHECK_S))
        return;
    const vkp_render_pass *pass = static_cast<const vkp_render_pass *>(cb->render_pass);
    const uint32_t i = cb->subpass;
    if (!pass || i + 1 >= pass->subpass_count)
        return;
    // The index advances even if no tile pass changes, since the next call compares against the
    // subpass it leaves.
    cb->subpass = i + 1;
    const uint32_t t = pass->subpasses[i + 1].tile_pass;
    // Subpasses merged into one tile pass need no end and begin between them. With tile passes 0,
    // 0, 1, the first call returns here and the second closes tile pass 0 and opens 1. The bound
    // keeps t inside the blocks that begin filled.
    if (pass->subpasses[i].tile_pass == t || t >= cb->clear_block_count)
        return;
    const vkp_framebuffer *fb = static_cast<const vkp_framebuffer *>(cb->framebuffer);
    const vkp_rect r = area_of(cb);
    // The open tile pass must end before the next begins, and a failed end suppresses the begin.
    // No tile layers are passed here; they are handed over only at the end of the whole pass.
    int status = vkp_command_recorder_end_subpass(cb->recorder, fb, &r, 0, nullptr);
    if (status == VKP_OK)
        status = vkp_command_recorder_begin_subpass(cb->recorder, &pass->tile_passes[t], fb,
                                                    fb->width, fb->height, fb->layers, 0, &r,
                                                    &cb->clear_blocks[t]);
    vkp_command_buffer_note_status(cb, status);
}

/* The tile-buffer layers the end of the pass clears: the layers of the
 * attachments whose contents the pass converts at its end, all counted,
 * the first `room` of them written to `out`. */
static uint32_t vkpp_tile_layers(const vkp_render_pass *pass, const vkp_framebuffer *fb,
                                 const vkp_surface_record **out, uint32_t room)
{
    // Counts past room on purpose, so that one call both fills a small list and tells how long a
    // full one must be. With room 8 and 11 layers, 8 are written and 11 is returned.
    uint32_t n = 0;
    for (uint64_t j = 0; j < fb->attachment_count; ++j) {
        if (j >= pass->end_conversion_flag_count || !pass->end_conversion_flags[j])
            continue;
        const vkp_image_view_part *view = fb->attachments ? fb->attachments[j] : nullptr;
        if (!view || !view->surfaces)
            continue;
        // The smaller count bounds the walk, so a range that names more layers than the view has
        // surfaces stops at the last surface.
        const uint64_t layers = view->range.layer_count < view->surface_count
                                    ? view->range.layer_count
                                    : view->surface_count;
        for (uint64_t l = 0; l < layers; ++l)
            if (view->surfaces[l]->tile_buffer_address != 0) {
                if (n < room)
                    out[n] = view->surfaces[l];
                ++n;
            }
    }
    return n;
}

// Closes the open tile pass with the layers to clear, then adds the transitions of attachments to
// be presented, and finally forgets the pass. A skipped pass opened nothing, so for it only the
// stored state is reset.
static void vkpp_end_render_pass(vkp_command_buffer *cb)
{
    const vkp_render_pass *pass = static_cast<const vkp_render_pass *>(cb->render_pass);
    const vkp_framebuffer *fb = static_cast<const vkp_framebuffer *>(cb->framebuffer);
    if (!cb->render_pass_skipped && pass && fb) {
        /* One walk when the layers fit the local list (the usual case), a
         * second into a list of their count otherwise. */
        const vkp_surface_record *local[VKP_SCRATCH_LOCAL];
        const uint32_t count = vkpp_tile_layers(pass, fb, local, VKP_SCRATCH_LOCAL);
        auto **layers = static_cast<const vkp_surface_record **>(
            vkp_scratch_list_get(cb, local, count, sizeof(*local), 8));
        if (!layers)
            return;
        // A different pointer means the local list was too short and holds only part of the
        // layers, so the walk is repeated. The render pass and framebuffer are unchanged in
        // between, which makes the second walk find the same count.
        if (layers != local)
            vkpp_tile_layers(pass, fb, layers, count);
        const vkp_rect r = area_of(cb);
        int status = vkp_command_recorder_end_subpass(cb->recorder, fb, &r, count,
                                                      count ? layers : nullptr);
        // The first transition passes 2 and the following ones 0, so that value is given once
        // however many attachments are presented.
        uint32_t wait = 2;
        // Stops at the first failure, so the status noted below is that of the operation that
        // failed. The two attachment bounds keep the index inside both framebuffer arrays.
        for (uint64_t j = 0; status == VKP_OK && fb->imported_address_count &&
                             j < fb->attachment_count && j < fb->imported_address_count;
             ++j) {
            if (!fb->imported_addresses[j] || j >= pass->present_flag_count ||
                !pass->present_flags[j])
                continue;
            status = vkp_command_recorder_present_transition(cb->recorder, wait, 0, 1,
                                                             &fb->imported_addresses[j], 0);
            wait = 0;
        }
        vkp_command_buffer_note_status(cb, status);
        vkp_scratch_list_free(cb, layers, local);
    }
    // From here on vkCmdNextSubpass finds no pass and returns, and draws are no longer held back
    // by a skipped pass.
    cb->render_pass = nullptr;
    cb->framebuffer = nullptr;
    cb->render_pass_skipped = 0;
}

// The deferred record needs no arguments: the replayed begin has already put the pass and
// framebuffer into the target by the time this end runs.
VKP_EXPORT void VKAPI_CALL vkCmdEndRenderPass(VkCommandBuffer commandBuffer)
{
    vkp_command_buffer *cb = vkp_command_buffer_from_handle(commandBuffer);
    if (!vkp_command_buffer_accepts(cb, VKP_CHECK_E))
        return;
    if (cb->deferred_list) {
        if (auto *c = vkp_deferred_new<recorded_end_render_pass>(cb, execute_end_render_pass))
            vkp_deferred_list_append(cb->deferred_list, &c->base);
        return;
    }
    vkpp_end_render_pass(cb);
}

/* ---- Binds ---------------------------------------------------------------------- */

namespace {

struct recorded_bind_pipeline {
    vkp_recorded_command base;
    uint32_t bind_point;
    VkPipeline pipeline;
};

// A deferred vkCmdBindDescriptorSets. The set handles and dynamic offsets are arrays of varying
// length, so they are copied beside the record and only pointed to from here.
struct recorded_bind_sets {
    vkp_recorded_command base;
    uint32_t bind_point;
    uint32_t first;
    uint32_t count;
    const VkDescriptorSet *sets;
    uint32_t dynamic_count;
    const uint32_t *dynamic;
    VkPipelineLayout layout;
};

// Holds fixed arrays of the full slot count, which saves separate copies for the lists. The
// buffers are already translated from their handles, so the replay goes to the recorder and not
// through the entry point.
struct recorded_bind_vertex_buffers {
    vkp_recorded_command base;
    uint32_t first;
    uint32_t count;
    const vkp_buffer *buffers[VKP_VERTEX_BUFFER_SLOTS];
    VkDeviceSize offsets[VKP_VERTEX_BUFFER_SLOTS];
};

struct recorded_bind_index_buffer {
    vkp_recorded_command base;
    VkBuffer buffer;
    VkDeviceSize offset;
    uint32_t index_type;
};

// Replays through the public entry point, so the target's own remembered pipeline decides whether
// the bind is redundant there.
void execute_bind_pipeline(const recorded_bind_pipeline *c, VkCommandBuffer target)
{
    vkCmdBindPipeline(target, (VkPipelineBindPoint)c->bind_point, c->pipeline);
}

void execute_bind_sets(const recorded_bind_sets *c, VkCommandBuffer target)
{
    vkCmdBindDescriptorSets(target, (VkPipelineBindPoint)c->bind_point, c->layout, c->first,
                            c->count, c->sets, c->dynamic_count, c->dynamic);
}

void execute_bind_index_buffer(const recorded_bind_index_buffer *c, VkCommandBuffer target)
{
    vkCmdBindIndexBuffer(target, c->buffer, c->offset, (VkIndexType)c->index_type);
}

void execute_bind_vertex_buffers(const recorded_bind_vertex_buffers *c, VkCommandBuffer target);

/* The bindings of a call that fit the 16 slots; the rest is dropped with a
 * message. */
uint32_t vertex_binding_count(uint32_t first, uint32_t count)
{
    // Testing first before subtracting avoids an unsigned wrap for bindings that start past the
    // table. With 16 slots, first 14 and count 4 leave room for 2, and bindings 16 to 17 are
    // reported; first 20 leaves room for none.
    const uint32_t room = first < VKP_VERTEX_BUFFER_SLOTS ? VKP_VERTEX_BUFFER_SLOTS - first : 0u;
    if (count <= room)
        return count;
    cdbg_print_error(CDBG_CHANNEL_WARN, "WARNING", "VK", VKPP_LOCATION, "vkCmdBindVertexBuffers",
                     "vertex bindings %u to %u are beyond the %u bindings and are dropped\n",
                     first + room, first + count - 1, VKP_VERTEX_BUFFER_SLOTS);
    return room;
}

} // namespace

// Binds a pipeline to its graphics or compute slot; any other bind point is ignored when the call
// is recorded directly. The recorder gets the pieces that vkp_pipeline_bind_info extracts for the
// chosen bind point.
VKP_EXPORT void VKAPI_CALL vkCmdBindPipeline(VkCommandBuffer commandBuffer,
                                             VkPipelineBindPoint pipelineBindPoint,
                                             VkPipeline pipeline)
{
    vkp_command_buffer *cb = vkp_command_buffer_from_handle(commandBuffer);
    if (!vkp_command_buffer_accepts(cb, VKP_CHECK_E))
        return;
    if (cb->deferred_list) {
        if (auto *c = vkp_deferred_new<recorded_bind_pipeline>(cb, execute_bind_pipeline)) {
            c->bind_point = pipelineBindPoint;
            c->pipeline = pipeline;
            vkp_deferred_list_append(cb->deferred_list, &c->base);
        }
        return;
    }
    const vkp_pipeline *p = reinterpret_cast<const vkp_pipeline *>(pipeline);
    if (pipelineBindPoint == VK_PIPELINE_BIND_POINT_GRAPHICS) {
        // Skips rebinding what is bound already. This is right only while the member matches the
        // recorder's pipeline, so code that changes one has to change the other.
        if (cb->graphics_pipeline == p)
            return;
        cb->graphics_pipeline = p;
        const vkp_pipeline_binding b = vkp_pipeline_bind_info(p, VKP_BIND_POINT_GRAPHICS);
        vkp_command_recorder_bind_graphics_pipeline(
            cb->recorder, static_cast<const vkp_pipeline *>(b.state), b.maps, b.program);
    } else if (pipelineBindPoint == VK_PIPELINE_BIND_POINT_COMPUTE) {
        if (cb->compute_pipeline == p)
            return;
        cb->compute_pipeline = p;
        const vkp_pipeline_binding b = vkp_pipeline_bind_info(p, VKP_BIND_POINT_COMPUTE);
        // The state pointer is untyped in the binding: for compute it is a dispatch template, for
        // graphics above it is the pipeline itself. The bind point given to vkp_pipeline_bind_info
        // and this cast must therefore agree.
        vkp_command_recorder_bind_compute_pipeline(
            cb->recorder, static_cast<const vkp_dispatch_template *>(b.state), b.maps, b.program);
    }
}

// Binds the sets to consecutive indices from firstSet and deals the flat list of dynamic offsets
// out among them in order. At the first failure it notes the status and stops; sets bound before
// it stay bound.
VKP_EXPORT void VKAPI_CALL vkCmdBindDescriptorSets(VkCommandBuffer commandBuffer,
                                                   VkPipelineBindPoint pipelineBindPoint,
                                                   VkPipelineLayout layout, uint32_t firstSet,
                                                   uint32_t descriptorSetCount,
                                                   const VkDescriptorSet *pDescriptorSets,
                                                   uint32_t dynamicOffsetCount,
                                                   const uint32_t *pDynamicOffsets)
{
    vkp_command_buffer *cb = vkp_command_buffer_from_handle(commandBuffer);
    if (!vkp_command_buffer_accepts(cb, VKP_CHECK_E))
        return;
    if (!pDynamicOffsets)
        dynamicOffsetCount = 0;
    if (cb->deferred_list) {
        auto *c = vkp_deferred_new<recorded_bind_sets>(cb, execute_bind_sets);
        const void *sets = nullptr, *offsets = nullptr;
        // Both arrays must be copied before the record is filled and appended. The offset count
        // was set to 0 above for a null array, so that copy asks for no elements.
        if (c && vkp_deferred_copy(cb, pDescriptorSets, descriptorSetCount,
                                   sizeof(VkDescriptorSet), &sets) &&
            vkp_deferred_copy(cb, pDynamicOffsets, dynamicOffsetCount, sizeof(uint32_t),
                              &offsets)) {
            c->bind_point = pipelineBindPoint;
            c->first = firstSet;
            c->count = descriptorSetCount;
            c->sets = static_cast<const VkDescriptorSet *>(sets);
            c->dynamic_count = dynamicOffsetCount;
            c->dynamic = static_cast<const uint32_t *>(offsets);
            c->layout = layout;
            vkp_deferred_list_append(cb->deferred_list, &c->base);
        }
        return;
    }
    // The recorder numbers the bind points itself: 0 for graphics, 1 for compute and 2 for
    // anything else.
    const uint32_t bind_point = pipelineBindPoint == VK_PIPELINE_BIND_POINT_GRAPHICS ? 0u
                                : pipelineBindPoint == VK_PIPELINE_BIND_POINT_COMPUTE ? 1u
                                                                                      : 2u;
    const vkp_pipeline_layout *pl = vkp_pipeline_layout_from_handle(layout);
    uint32_t consumed = 0;
    for (uint32_t n = 0; n < descriptorSetCount; ++n) {
        const vkp_descriptor_set *set = vkp_descriptor_set_from_handle(pDescriptorSets[n]);
        const uint32_t wanted = vkp_descriptor_set_dynamic_count(set);
        /* Offsets the application did not pass read as 0. */
        const uint32_t left = consumed < dynamicOffsetCount ? dynamicOffsetCount - consumed : 0u;
        const uint32_t *offsets = wanted && dynamicOffsetCount ? pDynamicOffsets + consumed
                                                               : nullptr;
        // Passes no more offsets than remain. With 4 offsets and sets that want 2 and 3, the first
        // set gets offsets 0 and 1, and the second gets offsets 2 and 3 with a count of 2, not 3.
        const int status = vkp_command_recorder_bind_descriptor_set(
            cb->recorder, bind_point, &pl->maps, firstSet + n, set,
            offsets ? offsets : nullptr, offsets ? (wanted < left ? wanted : left) : 0u);
        // Advances by what the set wants, not by what it got, so each later set starts at its
        // proper place in the application's list.
        consumed += wanted;
        if (status != VKP_OK) {
            vkp_command_buffer_note_status(cb, status);
            return;
        }
    }
}

// Limits the count and translates the handles before choosing between recording now and later, so
// both ways receive the same two arrays.
VKP_EXPORT void VKAPI_CALL vkCmdBindVertexBuffers(VkCommandBuffer commandBuffer,
                                                  uint32_t firstBinding, uint32_t bindingCount,
                                                  const VkBuffer *pBuffers,
                                                  const VkDeviceSize *pOffsets)
{
    vkp_command_buffer *cb = vkp_command_buffer_from_handle(commandBuffer);
    if (!vkp_command_buffer_accepts(cb, VKP_CHECK_E))
        return;
    // The application's arrays are read only up to this count, which also keeps the writes to the
    // local arrays within their slots. The warning comes when the call is made and is not repeated
    // at replay.
    const uint32_t count = vertex_binding_count(firstBinding, bindingCount);
    const vkp_buffer *buffers[VKP_VERTEX_BUFFER_SLOTS] = {};
    VkDeviceSize offsets[VKP_VERTEX_BUFFER_SLOTS] = {};
    for (uint32_t i = 0; i < count; ++i) {
        buffers[i] = vkp_buffer_from_handle(pBuffers[i]);
        offsets[i] = pOffsets[i];
    }
    if (cb->deferred_list) {
        auto *c = vkp_deferred_new<recorded_bind_vertex_buffers>(cb, execute_bind_vertex_buffers);
        if (c) {
            c->first = firstBinding;
            c->count = count;
            // Copies the whole arrays, including the entries past count, which are zero from their
            // initialisation.
            memcpy(c->buffers, buffers, sizeof(buffers));
            memcpy(c->offsets, offsets, sizeof(offsets));
            vkp_deferred_list_append(cb->deferred_list, &c->base);
        }
        return;
    }
    vkp_command_buffer_note_status(cb, vkp_command_recorder_bind_vertex_buffers(
                                           cb->recorder, firstBinding, count, buffers, offsets));
}

namespace {

// Does what the direct branch of vkCmdBindVertexBuffers does, with the pointers and the limited
// count taken from the record. The target may have failed since the list was recorded, so it is
// checked here again.
void execute_bind_vertex_buffers(const recorded_bind_vertex_buffers *c, VkCommandBuffer target)
{
    vkp_command_buffer *cb = vkp_command_buffer_from_handle(target);
    if (!vkp_command_buffer_accepts(cb, VKP_CHECK_E))
        return;
    vkp_command_buffer_note_status(cb, vkp_command_recorder_bind_vertex_buffers(
                                           cb->recorder, c->first, c->count, c->buffers,
                                           c->offsets));
}

} // namespace

VKP_EXPORT void VKAPI_CALL vkCmdBindIndexBuffer(VkCommandBuffer commandBuffer, VkBuffer buffer,
                                                VkDeviceSize offset, VkIndexType indexType)
{
    vkp_command_buffer *cb = vkp_command_buffer_from_handle(commandBuffer);
    if (!vkp_command_buffer_accepts(cb, VKP_CHECK_E))
        return;
    if (cb->deferred_list) {
        if (auto *c = vkp_deferred_new<recorded_bind_index_buffer>(cb, execute_bind_index_buffer)) {
            c->buffer = buffer;
            c->offset = offset;
            c->index_type = indexType;
            vkp_deferred_list_append(cb->deferred_list, &c->base);
        }
        return;
    }
    // The recorder takes the size of an index in bytes: 2 for 16-bit indices, 4 for any other type
    // given.
    vkp_command_recorder_bind_index_buffer(cb->recorder, vkp_buffer_from_handle(buffer), offset,
                                           indexType == VK_INDEX_TYPE_UINT16 ? 2u : 4u);
}

/* ---- Draws and dispatches ------------------------------------------------------------ */

namespace {

// A deferred draw of any kind, direct or indirect, indexed or not; the params tell which. The
// buffer handle is kept beside them because its GPU address is filled in only when the draw is
// really recorded.
struct recorded_draw {
    vkp_recorded_command base;
    vkp_draw_params params;
    VkBuffer buffer;                /* indirect draws */
};

struct recorded_dispatch {
    vkp_recorded_command base;
    vkp_dispatch_params params;
    VkBuffer buffer;                /* indirect dispatches */
};

/* The replay takes the direct path with the description as the call
 * built it; an indirect one reads the buffer's address again. */
void execute_draw(const recorded_draw *c, VkCommandBuffer target);
// Declared ahead because dispatch stores this function in its record, while its definition calls
// dispatch in turn.
void execute_dispatch(const recorded_dispatch *c, VkCommandBuffer target);

// The common checked path of the draws. It defers, drops or records the draw, and for an indirect
// one it also writes the buffer's address into params, so the caller has to pass a description it
// may change.
void draw(vkp_command_buffer *cb, vkp_draw_params *params, VkBuffer buffer)
{
    if (!vkp_command_buffer_accepts(cb, VKP_CHECK_E))
        return;
    // An indirect draw of zero commands is legal and does nothing. Leaving here also keeps it away
    // from the fit test, which counts at least one command.
    if (params->is_indirect && params->indirect.draw_count == 0)
        return;
    if (cb->deferred_list) {
        if (auto *c = vkp_deferred_new<recorded_draw>(cb, execute_draw)) {
            c->params = *params;
            c->buffer = buffer;
            vkp_deferred_list_append(cb->deferred_list, &c->base);
        }
        return;
    }
    // Draws inside a skipped pass are dropped here. The test comes after deferral because only the
    // replay knows if the pass was skipped.
    if (!vkp_command_buffer_accepts(cb, VKP_CHECK_S))
        return;
    if (params->is_indirect) {
        const vkp_buffer *b = vkp_buffer_from_handle(buffer);
        if (!vkp_indirect_commands_fit(params, b->size)) {
            /* The GPU would read commands from beyond the buffer, or one
             * call would record more draws than a command buffer holds. */
            cdbg_print_error(CDBG_CHANNEL_WARN, "WARNING", "VK", VKPP_LOCATION, __func__,
                             "%u indirect commands at offset %llu, stride %u do not fit the buffer\n",
                             params->indirect.draw_count, (unsigned long long)params->indirect.offset,
                             params->indirect.stride);
            vkp_command_buffer_note_status(cb, VKP_ERROR_GPU_MEMORY);
            return;
        }
        // The address is that of the buffer's start; the offset travels separately in params and
        // is not added here.
        params->indirect.address = b->gpu_address;
    }
    // Any nonzero status counts as a failure, which relies on VKP_OK being zero.
    if (const int status = vkp_command_recorder_draw(cb->recorder, params))
        vkp_command_buffer_note_status(cb, status);
}

// Like draw, but without the test for a skipped pass, as a dispatch does not belong to a render
// pass. An indirect dispatch gets its buffer's address just before it is recorded.
void dispatch(vkp_command_buffer *cb, vkp_dispatch_params *params, VkBuffer buffer)
{
    if (!vkp_command_buffer_accepts(cb, VKP_CHECK_E))
        return;
    if (cb->deferred_list) {
        if (auto *c = vkp_deferred_new<recorded_dispatch>(cb, execute_dispatch)) {
            c->params = *params;
            c->buffer = buffer;
            vkp_deferred_list_append(cb->deferred_list, &c->base);
        }
        return;
    }
    if (params->is_indirect)
        params->indirect.address = vkp_buffer_from_handle(buffer)->gpu_address;
    vkp_command_buffer_note_status(cb, vkp_command_recorder_dispatch(cb->recorder, params));
}

// The params are copied because draw may write an address into them, and the record has to stay
// unchanged for the next replay.
void execute_draw(const recorded_draw *c, VkCommandBuffer target)
{
    vkp_draw_params params = c->params;
    draw(vkp_command_buffer_from_handle(target), &params, c->buffer);
}

void execute_dispatch(const recorded_dispatch *c, VkCommandBuffer target)
{
    vkp_dispatch_params params = c->params;
    dispatch(vkp_command_buffer_from_handle(target), &params, c->buffer);
}

// Builds the description shared by indexed and plain draws. The fourth argument goes into
// vertex_offset in both cases: an indexed draw puts its vertex offset there and its first instance
// in the fifth, while a plain draw puts its first instance there and leaves the fifth 0.
vkp_draw_params direct_draw(uint32_t count, uint32_t instances, uint32_t first, int32_t fourth,
                            uint32_t fifth, uint8_t indexed)
{
    vkp_draw_params p;
    // Zeroing leaves is_indirect at 0, which is what marks the draw as direct.
    memset(&p, 0, sizeof(p));
    p.direct.count = count;
    p.direct.instance_count = instances;
    p.direct.first = first;
    p.direct.vertex_offset = fourth;
    p.direct.first_instance = fifth;
    p.indexed = indexed;
    return p;
}

/* A direct draw: recorded at once when the frame's checks all pass (the
 * recording has not failed, records now and is not inside a skipped
 * pass), else through the frame. */
inline void direct(vkp_command_buffer *cb, vkp_draw_params *params)
{
    if (cb->error == VK_SUCCESS && !cb->deferred_list && !cb->render_pass_skipped) {
        if (const int status = vkp_command_recorder_draw(cb->recorder, params))
            vkp_command_buffer_note_status(cb, status);
        return;
    }
    // At least one of the conditions failed, so draw sorts out which: a failed recording and a
    // skipped pass drop the call, a deferred list stores it.
    draw(cb, params, VK_NULL_HANDLE);
}

// Builds an indirect description with the address left at 0. It cannot be recorded as it stands;
// draw looks up the buffer and fills the address in.
vkp_draw_params indirect_draw(VkDeviceSize offset, uint32_t count, uint32_t stride,
                              uint8_t indexed)
{
    vkp_draw_params p;
    memset(&p, 0, sizeof(p));
    p.indirect.offset = offset;
    p.indirect.draw_count = count;
    p.indirect.stride = stride;
    p.indexed = indexed;
    p.is_indirect = 1;
    return p;
}

/* vkCmdDraw's full path, out of line: its parameter record and calls stay
 * out of the copied draw's frame, and the entry point reaches it by a jump. */
__attribute__((noinline)) void draw_full(vkp_command_buffer *cb, uint32_t vertexCount, uint32_t instanceCount,
                                         uint32_t firstVertex, uint32_t firstInstance)
{
    // firstInstance passes through a signed member, which keeps its 32 bits as they are.
    vkp_draw_params p = direct_draw(vertexCount, instanceCount, firstVertex, (int32_t)firstInstance, 0, 0);
    direct(cb, &p);
}

} // namespace

// Tells whether the GPU would read all commands from inside a buffer of the given size. It reads
// only the description, so it can be called before the address is known.
bool vkp_indirect_commands_fit(const vkp_draw_params *p, uint64_t size)
{
    // A plain command has four 32-bit members, 16 bytes, and an indexed one five, 20 bytes.
    const uint64_t bytes = p->indexed ? sizeof(VkDrawIndexedIndirectCommand) : sizeof(VkDrawIndirectCommand);
    const uint32_t n = p->indirect.draw_count;
    // The stride matters only from the second command on, so a single command may come with any
    // stride, even 0. A shorter stride with several commands would make them overlap and is
    // refused.
    if (n > VKP_MAX_INDIRECT_DRAWS || (n > 1 && p->indirect.stride < bytes))
        return false;
    // The last command needs its own size, not a full stride. Three plain commands at offset 64
    // with stride 32 end at 64 + 2 * 32 + 16 = 144, so a buffer of 144 bytes just fits. The cast
    // makes the product 64 bits wide.
    const uint64_t end = p->indirect.offset + (uint64_t)(n ? n - 1 : 0) * p->indirect.stride + bytes;
    // The offset is compared on its own as well, since an offset near the top of the 64-bit range
    // could wrap the end round to a small number.
    return p->indirect.offset <= size && end <= size;
}

VKP_EXPORT void VKAPI_CALL vkCmdDraw(VkCommandBuffer commandBuffer, uint32_t vertexCount,
                                     uint32_t instanceCount, uint32_t firstVertex,
                                     uint32_t firstInstance)
{
    vkp_command_buffer *cb = vkp_command_buffer_from_handle(commandBuffer);
    /* First as a copy of the last copied draw's block, which is there only
     * while the frame's checks pass (a failed recording, a deferred one and
     * a skipped pass have none). */
    switch (vkp_command_recorder_draw_block(cb->recorder, vertexCount, instanceCount, firstVertex, firstInstance)) {
    case VKP_DRAW_BLOCK_COPIED:
        return;
    // The draw itself is already written; what remains is to close the batch it filled. Going on
    // to draw_full instead would record the draw twice.
    case VKP_DRAW_BLOCK_FILLED:
        vkp_draw_scheduler_close_full_batch(&cb->recorder->draw.scheduler, cb->recorder, &cb->recorder->draw);
        return;
    case VKP_DRAW_BLOCK_NONE:
        break;
    }
    draw_full(cb, vertexCount, instanceCount, firstVertex, firstInstance);
}

// Starts with the shorter checks in direct, without trying a copied block as vkCmdDraw does. The
// vertex offset stays signed, since it may be negative.
VKP_EXPORT void VKAPI_CALL vkCmdDrawIndexed(VkCommandBuffer commandBuffer, uint32_t indexCount,
                                            uint32_t instanceCount, uint32_t firstIndex,
                                            int32_t vertexOffset, uint32_t firstInstance)
{
    vkp_draw_params p = direct_draw(indexCount, instanceCount, firstIndex, vertexOffset,
                                    firstInstance, 1);
    direct(vkp_command_buffer_from_handle(commandBuffer), &p);
}

// The indirect draws go straight to draw, because they need the buffer's size and address, which
// the short path in direct does not look up.
VKP_EXPORT void VKAPI_CALL vkCmdDrawIndirect(VkCommandBuffer commandBuffer, VkBuffer buffer,
                                             VkDeviceSize offset, uint32_t drawCount,
                                             uint32_t stride)
{
    vkp_draw_params p = indirect_draw(offset, drawCount, stride, 0);
    draw(vkp_command_buffer_from_handle(commandBuffer), &p, buffer);
}

VKP_EXPORT void VKAPI_CALL vkCmdDrawIndexedIndirect(VkCommandBuffer commandBuffer,
                                                    VkBuffer buffer, VkDeviceSize offset,
                                                    uint32_t drawCount, uint32_t stride)
{
    vkp_draw_params p = indirect_draw(offset, drawCount, stride, 1);
    draw(vkp_command_buffer_from_handle(commandBuffer), &p, buffer);
}

// Zeroes the description first, so is_indirect stays 0 and dispatch ignores the null buffer.
VKP_EXPORT void VKAPI_CALL vkCmdDispatch(VkCommandBuffer commandBuffer, uint32_t groupCountX,
                                         uint32_t groupCountY, uint32_t groupCountZ)
{
    vkp_dispatch_params p;
    memset(&p, 0, sizeof(p));
    p.direct.x = groupCountX;
    p.direct.y = groupCountY;
    p.direct.z = groupCountZ;
    dispatch(vkp_command_buffer_from_handle(commandBuffer), &p, VK_NULL_HANDLE);
}

// Sets only the offset; dispatch fills in the address when the call is recorded, in a replay as
// well as now.
VKP_EXPORT void VKAPI_CALL vkCmdDispatchIndirect(VkCommandBuffer commandBuffer, VkBuffer buffer,
                                                 VkDeviceSize offset)
{
    vkp_dispatch_params p;
    memset(&p, 0, sizeof(p));
    p.indirect.offset = offset;
    p.is_indirect = 1;
    dispatch(vkp_command_buffer_from_handle(commandBuffer), &p, buffer);
}

/* ---- Dynamic state and push constants ---------------------------------------------- */

/* These check nothing first: a recorded setter acts even after a failure. */

namespace {

struct recorded_viewport {
    vkp_recorded_command base;
    VkViewport viewport;
};

struct recorded_scissor {
    vkp_recorded_command base;
    VkRect2D scissor;
};

struct recorded_depth_bias {
    vkp_recorded_command base;
    float constant, clamp, slope;
};

// One record type serves the three stencil setters. It does not say which of them it stands for;
// the execute function chosen when it was made does.
struct recorded_stencil {
    vkp_recorded_command base;
    uint32_t face_mask;
    uint32_t value;
};

struct recorded_blend_constants {
    vkp_recorded_command base;
    float constants[4];
};

// The data points to a copy of the pushed bytes made with the record, as the application may reuse
// its memory once the call returns.
struct recorded_push_constants {
    vkp_recorded_command base;
    uint32_t size;
    const void *data;
    uint32_t offset;
};

void execute_viewport(const recorded_viewport *c, VkCommandBuffer target)
{
    // Viewport and scissor are recorded singly, so the replay passes a count of 1 and the address
    // of the member as the array.
    vkCmdSetViewport(target, 0, 1, &c->viewport);
}
void execute_scissor(const recorded_scissor *c, VkCommandBuffer target)
{
    vkCmdSetScissor(target, 0, 1, &c->scissor);
}
void execute_depth_bias(const recorded_depth_bias *c, VkCommandBuffer target)
{
    vkCmdSetDepthBias(target, c->constant, c->clamp, c->slope);
}
void execute_compare_mask(const recorded_stencil *c, VkCommandBuffer target)
{
    vkCmdSetStencilCompareMask(target, c->face_mask, c->value);
}
void execute_write_mask(const recorded_stencil *c, VkCommandBuffer target)
{
    vkCmdSetStencilWriteMask(target, c->face_mask, c->value);
}
void execute_reference(const recorded_stencil *c, VkCommandBuffer target)
{
    vkCmdSetStencilReference(target, c->face_mask, c->value);
}
void execute_blend_constants(const recorded_blend_constants *c, VkCommandBuffer target)
{
    vkCmdSetBlendConstants(target, c->constants);
}
void execute_push_constants(const recorded_push_constants *c, VkCommandBuffer target)
{
    // The layout and stage flags are not in the record: vkCmdPushConstants ignores both, so null
    // and 0 stand in for them. If that function came to use them, the record would have to carry
    // them.
    vkCmdPushConstants(target, VK_NULL_HANDLE, 0, c->offset, c->size, c->data);
}

typedef void (*stencil_setter)(vkp_command_recorder *, uint32_t, uint32_t);

// The shared body of the stencil setters. The caller supplies a matching pair, the execute
// function for a deferred call and the recorder's setter for a direct one; a mismatched pair would
// set a different value at replay.
void stencil(VkCommandBuffer commandBuffer, VkStencilFaceFlags faceMask, uint32_t value,
             void (*execute)(const recorded_stencil *, VkCommandBuffer), stencil_setter set)
{
    vkp_command_buffer *cb = vkp_command_buffer_from_handle(commandBuffer);
    if (cb->deferred_list) {
        if (auto *c = vkp_deferred_new<recorded_stencil>(cb, execute)) {
            c->face_mask = faceMask;
            c->value = value;
            vkp_deferred_list_append(cb->deferred_list, &c->base);
        }
        return;
    }
    // The recorder keeps the faces apart, 0 for front and 1 for back. A mask with both bits sets
    // both, and one with neither sets nothing.
    if (faceMask & VK_STENCIL_FACE_FRONT_BIT)
        set(cb->recorder, 0, value);
    if (faceMask & VK_STENCIL_FACE_BACK_BIT)
        set(cb->recorder, 1, value);
}

} // namespace

VKP_EXPORT void VKAPI_CALL vkCmdSetViewport(VkCommandBuffer commandBuffer, uint32_t firstViewport,
                                            uint32_t viewportCount, const VkViewport *pViewports)
{
    (void)firstViewport;             /* only the first viewport is used */
    vkp_command_buffer *cb = vkp_command_buffer_from_handle(commandBuffer);
    // The test comes before the array is read, in the deferred branch too, so a count of 0 may
    // come with a null pointer.
    if (viewportCount == 0)
        return;
    if (cb->deferred_list) {
        if (auto *c = vkp_deferred_new<recorded_viewport>(cb, execute_viewport)) {
            c->viewport = pViewports[0];
            vkp_deferred_list_append(cb->deferred_list, &c->base);
        }
        return;
    }
    const VkViewport &v = pViewports[0];
    vkp_command_recorder_set_viewport(cb->recorder, v.x, v.y, v.width, v.height, v.minDepth,
                                      v.maxDepth);
}

VKP_EXPORT void VKAPI_CALL vkCmdSetScissor(VkCommandBuffer commandBuffer, uint32_t firstScissor,
                                           uint32_t scissorCount, const VkRect2D *pScissors)
{
    (void)firstScissor;
    vkp_command_buffer *cb = vkp_command_buffer_from_handle(commandBuffer);
    if (scissorCount == 0)
        return;
    if (cb->deferred_list) {
        if (auto *c = vkp_deferred_new<recorded_scissor>(cb, execute_scissor)) {
            c->scissor = pScissors[0];
            vkp_deferred_list_append(cb->deferred_list, &c->base);
        }
        return;
    }
    const VkRect2D &s = pScissors[0];
    // Vulkan requires scissor offsets to be non-negative, so the casts to unsigned keep their
    // values.
    vkp_command_recorder_set_scissor(cb->recorder, (uint32_t)s.offset.x, (uint32_t)s.offset.y,
                                     s.extent.width, s.extent.height);
}

// Keeps Vulkan's argument order of constant, clamp, slope throughout. All three are floats, so a
// swap between the record, its replay and the recorder would compile unnoticed.
VKP_EXPORT void VKAPI_CALL vkCmdSetDepthBias(VkCommandBuffer commandBuffer,
                                             float depthBiasConstantFactor, float depthBiasClamp,
                                             float depthBiasSlopeFactor)
{
    vkp_command_buffer *cb = vkp_command_buffer_from_handle(commandBuffer);
    if (cb->deferred_list) {
        if (auto *c = vkp_deferred_new<recorded_depth_bias>(cb, execute_depth_bias)) {
            c->constant = depthBiasConstantFactor;
            c->clamp = depthBiasClamp;
            c->slope = depthBiasSlopeFactor;
            vkp_deferred_list_append(cb->deferred_list, &c->base);
        }
        return;
    }
    vkp_command_recorder_set_depth_bias(cb->recorder, depthBiasConstantFactor, depthBiasClamp,
                                        depthBiasSlopeFactor);
}

VKP_EXPORT void VKAPI_CALL vkCmdSetStencilCompareMask(VkCommandBuffer commandBuffer,
                                                      VkStencilFaceFlags faceMask,
                                                      uint32_t compareMask)
{
    stencil(commandBuffer, faceMask, compareMask, execute_compare_mask,
            vkp_command_recorder_set_stencil_compare_mask);
}

VKP_EXPORT void VKAPI_CALL vkCmdSetStencilWriteMask(VkCommandBuffer commandBuffer,
                                                    VkStencilFaceFlags faceMask,
                                                    uint32_t writeMask)
{
    stencil(commandBuffer, faceMask, writeMask, execute_write_mask,
            vkp_command_recorder_set_stencil_write_mask);
}

VKP_EXPORT void VKAPI_CALL vkCmdSetStencilReference(VkCommandBuffer commandBuffer,
                                                    VkStencilFaceFlags faceMask,
                                                    uint32_t reference)
{
    stencil(commandBuffer, faceMask, reference, execute_reference,
            vkp_command_recorder_set_stencil_reference);
}

VKP_EXPORT void VKAPI_CALL vkCmdSetBlendConstants(VkCommandBuffer commandBuffer,
                                                  const float blendConstants[4])
{
    vkp_command_buffer *cb = vkp_command_buffer_from_handle(commandBuffer);
    if (cb->deferred_list) {
        if (auto *c = vkp_deferred_new<recorded_blend_constants>(cb, execute_blend_constants)) {
            // The parameter is really a pointer in spite of its array form, so the size is taken
            // from the record's member, which is a true array of four floats.
            memcpy(c->constants, blendConstants, sizeof(c->constants));
            vkp_deferred_list_append(cb->deferred_list, &c->base);
        }
        return;
    }
    vkp_command_recorder_set_blend_constants(cb->recorder, blendConstants);
}

/* Depth bounds and line width are fixed (the device advertises neither
 * feature), and there is one device in a group. */
VKP_EXPORT void VKAPI_CALL vkCmdSetDepthBounds(VkCommandBuffer, float, float) {}
VKP_EXPORT void VKAPI_CALL vkCmdSetLineWidth(VkCommandBuffer, float) {}
VKP_EXPORT void VKAPI_CALL vkCmdSetDeviceMaskKHX(VkCommandBuffer, uint32_t) {}

/* Push constants recorded for a later replay; out of line so that the
 * direct write stays free of calls. */
static __attribute__((noinline)) void vkpp_defer_push_constants(vkp_command_buffer *cb,
                                                                uint32_t offset, uint32_t size,
                                                                const void *pValues)
{
    auto *c = vkp_deferred_new<recorded_push_constants>(cb, execute_push_constants);
    const void *data = nullptr;
    // Copies size single bytes and appends the record only if that worked, so a replay does not
    // see a record without its data.
    if (c && vkp_deferred_copy(cb, pValues, size, 1, &data)) {
        c->size = size;
        c->data = data;
        c->offset = offset;
        vkp_deferred_list_append(cb->deferred_list, &c->base);
    }
}

// The fallback for when the constants cannot be written in place. Unlike the in-place write it can
// fail, and the failure is noted in the command buffer.
static __attribute__((noinline)) void vkpp_push_constants_fresh(vkp_command_buffer *cb,
                                                                uint32_t offset, uint32_t size,
                                                                const void *pValues)
{
    const int status = vkp_command_recorder_push_constants(cb->recorder, offset, size, pValues);
    if (status != VKP_OK)
        vkp_command_buffer_note_status(cb, status);
}

VKP_EXPORT void VKAPI_CALL vkCmdPushConstants(VkCommandBuffer commandBuffer,
                                              VkPipelineLayout layout,
                                              VkShaderStageFlags stageFlags, uint32_t offset,
                                              uint32_t size, const void *pValues)
{
    (void)layout;
    (void)stageFlags;
    vkp_command_buffer *cb = vkp_command_buffer_from_handle(commandBuffer);
    // The order matters: a deferred buffer must not touch its recorder's constants now. Otherwise
    // the in-place write is tried first, and only its refusal leads to the slower call.
    if (__builtin_expect(cb->deferred_list != nullptr, 0))
        vkpp_defer_push_constants(cb, offset, size, pValues);
    else if (!vkp_command_recorder_push_constants_in_place(cb->recorder, offset, size, pValues))
        vkpp_push_constants_fresh(cb, offset, size, pValues);
}

/* ---- Secondary command buffers ------------------------------------------------------ */

namespace {

// A deferred vkCmdExecuteCommands. Only the array of handles is copied, not the secondaries'
// contents, so the secondaries must still be valid at replay.
struct recorded_execute {
    vkp_recorded_command base;
    uint32_t count;
    const VkCommandBuffer *buffers;
};

void execute_execute(const recorded_execute *c, VkCommandBuffer target)
{
    vkCmdExecuteCommands(target, c->count, c->buffers);
}

} // namespace

// Links runs of ordinary secondaries through their recorders and replays deferred ones into the
// primary, keeping the order of the application's array. For A, B, C, D with C deferred, it links
// A and B, replays C, then links D.
VKP_EXPORT void VKAPI_CALL vkCmdExecuteCommands(VkCommandBuffer commandBuffer,
                                                uint32_t commandBufferCount,
                                                const VkCommandBuffer *pCommandBuffers)
{
    vkp_command_buffer *cb = vkp_command_buffer_from_handle(commandBuffer);
    if (!vkp_command_buffer_accepts(cb, VKP_CHECK_E))
        return;
    if (cb->deferred_list) {
        auto *c = vkp_deferred_new<recorded_execute>(cb, execute_execute);
        const void *buffers = nullptr;
        if (c && vkp_deferred_copy(cb, pCommandBuffers, commandBufferCount,
                                   sizeof(VkCommandBuffer), &buffers)) {
            c->count = commandBufferCount;
            c->buffers = static_cast<const VkCommandBuffer *>(buffers);
            vkp_deferred_list_append(cb->deferred_list, &c->base);
        }
        return;
    }
    // The list has room for one recorder per secondary, so n cannot pass its end even if none of
    // them is deferred.
    vkp_command_recorder *local[VKP_SCRATCH_LOCAL];
    auto **recorders = static_cast<vkp_command_recorder **>(
        vkp_scratch_list_get(cb, local, commandBufferCount, sizeof(*local), 8));
    if (!recorders)
        return;
    uint32_t n = 0;
    for (uint32_t i = 0; i < commandBufferCount; ++i) {
        const vkp_command_buffer *secondary = vkp_command_buffer_from_handle(pCommandBuffers[i]);
        if (secondary->deferred_list) {
            /* Its calls are made here, in order with the others. */
            if (n)
                vkp_command_buffer_note_status(
                    cb, vkp_command_recorder_execute_commands(cb->recorder, n, recorders));
            // The run collected so far has been linked, so the list is filled again from the
            // start; keeping the old count would execute those secondaries twice.
            n = 0;
            // The replay targets the primary, so these calls go through the entry points above
            // with the primary's state and checks, and their failures are noted there.
            vkp_deferred_list_replay(secondary->deferred_list, commandBuffer);
        } else {
            recorders[n++] = secondary->recorder;
        }
    }
    /* A secondary that could not be linked is work not done: its failure
     * is the primary's. */
    if (n)
        vkp_command_buffer_note_status(
            cb, vkp_command_recorder_execute_commands(cb->recorder, n, recorders));
    vkp_scratch_list_free(cb, recorders, local);
}
