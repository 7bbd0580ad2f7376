/* Tile passes: one pass of the GPU over the tiles for a run of subpasses
 * that share the tile buffer, with its colour slots, resolve targets and
 * depth/stencil attachment, the jobs it waits for, and its start- and
 * end-of-pass work prepared once, at render-pass creation. */
#include "vulkan/src/zuno_vulkan_priv.h"

#include <string.h>

#define VKPP_LIST_STEP 64u
// Matches no real allocation scope; it stays until vkp_tile_pass_init copies in the caller's
// allocator.
#define VKPP_SCOPE_UNSET 0x7FFFFFFF

// Sets only the allocator and step: data, count and capacity must already be zero, which
// vkp_tile_pass_construct provides. The allocator is kept by pointer and has to outlive the list.
static void vkpp_list_init(vkp_u32_list *list, const vkp_host_allocator *allocator)
{
    list->allocator = allocator;
    list->step = VKPP_LIST_STEP;
}

/* Appends a value: 0, or 2 when the list cannot grow (it is unchanged). */
static int vkpp_list_append(vkp_u32_list *list, uint32_t value)
{
    if (list->count + 1 > list->capacity) {
        // Rounds up to the next multiple of the step: an empty list gets 64 entries, and a full
        // one of 64 gets (64 + 64) / 64 * 64 = 128.
        const uint64_t capacity = (list->count + list->step) / list->step * list->step;
        const vkp_host_allocator *a = list->allocator;
        auto *data = static_cast<uint32_t *>(
            a->pfnAllocation(a->pUserData, capacity * sizeof(uint32_t), 4, a->scope));
        // The old array is untouched until the new one exists, so a failed growth loses nothing.
        if (!data)
            return VKP_ERROR_HOST_MEMORY;
        if (list->data) {
            memcpy(data, list->data, list->count * sizeof(uint32_t));
            a->pfnFree(a->pUserData, list->data);
        }
        list->data = data;
        list->capacity = capacity;
    }
    list->data[list->count++] = value;
    return VKP_OK;
}

static bool vkpp_list_contains(const vkp_u32_list *list, uint32_t value)
{
    for (uint64_t i = 0; i < list->count; ++i)
        if (list->data[i] == value)
            return true;
    return false;
}

// Resetting the fields makes a second call harmless and lets a later append start again from an
// empty list.
static void vkpp_list_free(vkp_u32_list *list)
{
    if (list->data)
        list->allocator->pfnFree(list->allocator->pUserData, list->data);
    list->data = nullptr;
    list->capacity = list->count = 0;
}

// Marks a slot empty through its valid flag and attachment index; the other fields of the entry
// keep their old contents.
static void vkpp_slot_clear(vkp_tile_slot *slot)
{
    slot->entry.valid = 0;
    slot->attachment = VKP_NO_ATTACHMENT;
}

// Must run before vkp_tile_pass_init, which fills in only some fields and relies on the rest being
// zero. A constructed pass can be destroyed even if init was not reached or failed midway.
void vkp_tile_pass_construct(vkp_tile_pass *pass)
{
    /* Zero is the empty state of the tracking allocator and of both work
     * records: destroying them then releases nothing. */
    memset(pass, 0, sizeof(*pass));
    pass->allocator.scope = (VkSystemAllocationScope)VKPP_SCOPE_UNSET;
}

int vkp_tile_pass_init(vkp_tile_pass *pass, vkp_device *device,
                       const vkp_host_allocator *allocator, uint32_t index)
{
    pass->device = device;
    // Copied before the lists are set up, because they and the tracking allocator keep a pointer
    // to this copy. The pass must therefore stay at the same address from here on.
    pass->allocator = *allocator;
    pass->index = index;
    vkpp_list_init(&pass->vertex_waits, &pass->allocator);
    vkpp_list_init(&pass->first_use_other, &pass->allocator);
    vkpp_list_init(&pass->fragment_waits, &pass->allocator);
    vkpp_list_init(&pass->first_use_attachment, &pass->allocator);
    // Jobs are numbered 2 * pass for vertex work and 2 * pass + 1 for fragment work. The fragment
    // job thus starts out waiting for the vertex job of its own pass: job 6 for pass 3.
    if (vkpp_list_append(&pass->fragment_waits, 2 * index) != VKP_OK)
        return VKP_ERROR_HOST_MEMORY;
    for (uint32_t i = 0; i < VKP_TILE_SLOTS; ++i) {
        vkpp_slot_clear(&pass->colors[i]);
        vkpp_slot_clear(&pass->resolves[i]);
    }
    vkpp_slot_clear(&pass->depth);
    return vkp_tracking_allocator_init_with_gpu_pool(&pass->allocator_memory, device,
                                                     &pass->allocator, nullptr, 0);
}

// Releases the draw states first and the tracking allocator last, since the start work was
// prepared with memory from that allocator. Draw states that were not created are still null from
// construction and are skipped.
void vkp_tile_pass_destroy(vkp_tile_pass *pass)
{
    if (pass->end_work.draw_state)
        vkp_meta_draw_state_term(pass->end_work.draw_state);
    if (pass->start_work.preload.draw_state)
        vkp_meta_draw_state_term(pass->start_work.preload.draw_state);
    if (pass->start_work.preload.zs_draw_state)
        vkp_meta_draw_state_term(pass->start_work.preload.zs_draw_state);
    vkpp_list_free(&pass->first_use_attachment);
    vkpp_list_free(&pass->fragment_waits);
    vkpp_list_free(&pass->first_use_other);
    vkpp_list_free(&pass->vertex_waits);
    vkp_tracking_allocator_term(&pass->allocator_memory);
}

// Returns the first colour slot that uses the attachment, or -1. Empty slots hold
// VKP_NO_ATTACHMENT, so searching for that value finds the first of them.
int32_t vkp_tile_pass_find_color(const vkp_tile_pass *pass, uint32_t attachment)
{
    for (uint32_t i = 0; i < pass->color_count && i < VKP_TILE_SLOTS; ++i)
        if (pass->colors[i].attachment == attachment)
            return (int32_t)i;
    return -1;
}

// Appends the next colour slot, with no resolve target. color_count must be below VKP_TILE_SLOTS
// on entry. A resolve target has to be set after this call, which marks the slot's resolve entry
// invalid.
void vkp_tile_pass_add_color(vkp_tile_pass *pass, const vkp_attachment_entry *entry,
                             uint32_t attachment)
{
    const uint32_t slot = pass->color_count;
    pass->colors[slot].entry = *entry;
    pass->colors[slot].attachment = attachment;
    pass->resolves[slot].entry.valid = 0;
    pass->color_count++;
}

// Takes up a slot without an attachment, so that the colours added after it keep their positions.
// The same limit on color_count applies as for vkp_tile_pass_add_color.
void vkp_tile_pass_add_empty_color(vkp_tile_pass *pass)
{
    const uint32_t slot = pass->color_count;
    vkpp_slot_clear(&pass->colors[slot]);
    vkpp_slot_clear(&pass->resolves[slot]);
    pass->color_count++;
}

// The slot is an index returned by vkp_tile_pass_find_color or counted by the caller; it is not
// checked, so -1 must be filtered out first.
void vkp_tile_pass_set_resolve(vkp_tile_pass *pass, uint32_t slot,
                               const vkp_attachment_entry *entry, uint32_t attachment)
{
    pass->resolves[slot].entry = *entry;
    pass->resolves[slot].attachment = attachment;
}

void vkp_tile_pass_set_depth(vkp_tile_pass *pass, const vkp_attachment_entry *entry,
                             uint32_t attachment)
{
    pass->depth.entry = *entry;
    pass->depth.attachment = attachment;
}

// Records an attachment in the list chosen by kind, and any other kind fails with
// VKP_ERROR_FAILED. Repeats are not filtered, unlike in vkp_tile_pass_add_wait, so adding an
// attachment twice lists it twice.
int vkp_tile_pass_add_first_use(vkp_tile_pass *pass, uint32_t attachment, uint32_t kind)
{
    if (kind == VKP_FIRST_USE_OTHER)
        return vkpp_list_append(&pass->first_use_other, attachment);
    if (kind == VKP_FIRST_USE_ATTACHMENT)
        return vkpp_list_append(&pass->first_use_attachment, attachment);
    return VKP_ERROR_FAILED;
}

// Turns a dependency between passes into a job number on one wait list. In both masks bit 0 stands
// for vertex work and bit 1 for fragment work. Source pass 3 with mask 3 and destination mask 1
// puts job 7 on the vertex list. A mask with neither bit adds nothing and still returns VKP_OK.
int vkp_tile_pass_add_wait(vkp_tile_pass *pass, uint32_t source_pass, uint32_t source_mask,
                           uint32_t destination_mask)
{
    uint32_t job;
    // Fragment is tested first: that job itself waits for the vertex job of its pass, so waiting
    // for it covers both.
    if (source_mask & 2u)
        job = 2 * source_pass + 1;
    else if (source_mask & 1u)
        job = 2 * source_pass;
    else
        return VKP_OK;
    vkp_u32_list *list;
    // Here vertex is tested first, for the mirrored reason: once the vertex job waits, the
    // fragment job is held back too, through the wait added at init.
    if (destination_mask & 1u)
        list = &pass->vertex_waits;
    else if (destination_mask & 2u)
        list = &pass->fragment_waits;
    else
        return VKP_OK;
    // Several dependencies can name the same job, so a job already in the list is accepted without
    // a second entry.
    if (vkpp_list_contains(list, job))
        return VKP_OK;
    return vkpp_list_append(list, job);
}

// Waits on work outside the render pass are kept as accumulated source masks rather than job
// numbers. As with internal waits, the earlier destination wins: mask 3 goes to the vertex job
// alone.
void vkp_tile_pass_add_external_wait(vkp_tile_pass *pass, uint32_t source_mask,
                                     uint32_t destination_mask)
{
    if (destination_mask & 1u)
        pass->vertex_external_waits |= source_mask;
    else if (destination_mask & 2u)
        pass->fragment_external_waits |= source_mask;
}

// The counterpart for signals picks the later source: mask 3 signals from the fragment job alone,
// which finishes after the vertex job.
void vkp_tile_pass_add_external_signal(vkp_tile_pass *pass, uint32_t source_mask,
                                       uint32_t destination_mask)
{
    if (source_mask & 2u)
        pass->fragment_external_signals |= destination_mask;
    else if (source_mask & 1u)
        pass->vertex_external_signals |= destination_mask;
}

// Fills a flat description of the pass. The wait and first-use arrays are borrowed from its lists,
// so the description is valid only until one of them grows or the pass is destroyed.
void vkp_tile_pass_describe(const vkp_tile_pass *pass, vkp_render_target_desc *desc)
{
    // Slots from color_count up are not copied below and stay zero, which reads as not valid.
    memset(desc, 0, sizeof(*desc));
    desc->color_count = pass->color_count;
    desc->view_mask = pass->view_mask;
    for (uint32_t i = 0; i < pass->color_count && i < VKP_TILE_SLOTS; ++i) {
        desc->colors[i] = pass->colors[i].entry;
        desc->resolves[i] = pass->resolves[i].entry;
    }
    desc->depth = pass->depth.entry;
    desc->index = pass->index;
    desc->vertex_waits = pass->vertex_waits.data;
    desc->vertex_wait_count = (uint32_t)pass->vertex_waits.count;
    desc->first_use_other = pass->first_use_other.data;
    desc->first_use_other_count = (uint32_t)pass->first_use_other.count;
    desc->vertex_external_waits = pass->vertex_external_waits;
    desc->vertex_external_signals = pass->vertex_external_signals;
    desc->fragment_waits = pass->fragment_waits.data;
    desc->fragment_wait_count = (uint32_t)pass->fragment_waits.count;
    desc->first_use_attachment = pass->first_use_attachment.data;
    desc->first_use_attachment_count = (uint32_t)pass->first_use_attachment.count;
    desc->fragment_external_waits = pass->fragment_external_waits;
    desc->fragment_external_signals = pass->fragment_external_signals;
}

// For two views this asks for 256 * 3 = 768 bytes of host memory and 368 * 2 + 104 = 840 bytes of
// GPU memory.
void vkp_job_request_add_secondary_views(vkp_job_request *request, uint32_t n)
{
    /* A chain per view and one more in host memory; per view its records,
     * and the pass's 40-byte region at a 64-byte boundary. */
    vkp_job_request_part_grow(&request->host, 8, 256 * (n + 1));
    vkp_job_request_part_grow(&request->gpu, 64, 368 * n + 104);
}

// Prepares the start and end work and the memory requests for recording. Attachments, waits, first
// uses and the view mask must be final by now, because the work is built from a snapshot of them.
int vkp_tile_pass_finish(vkp_tile_pass *pass, uint8_t depth_input)
{
    vkp_render_target_desc desc;
    vkp_tile_pass_describe(pass, &desc);
    vkp_meta_device_state *meta = pass->device->context.backend;
    int status = vkp_subpass_begin_prepare(&pass->start_work, &desc, meta,
                                           &pass->allocator_memory);
    if (status == VKP_OK) {
        /* The depth/stencil step at the end is needed only when neither
         * aspect is written back. */
        const uint8_t modify_depth = depth_input && pass->depth.entry.store != 0 &&
                                     pass->depth.entry.stencil_store != 0;
        // The flag is set only if depth_input is nonzero and both store fields are nonzero; a zero
        // in either one means that aspect is written back and the step is left out.
        status = vkp_subpass_end_prepare(&pass->end_work, &desc, meta, modify_depth);
    }
    if (status == VKP_OK) {
        // The number of bits set in the mask, so 0b1011 gives 3; a mask of zero means no multiview
        // and counts as one view.
        const uint32_t views = pass->view_mask ? (uint32_t)__builtin_popcount(pass->view_mask) : 1;
        pass->continuation_request = vkp_job_request{};
        vkp_job_request_add_secondary_views(&pass->continuation_request, views);
        // The start work states its needs for one view, so the three sizes are multiplied in a
        // copy and the per-view figures stay as they were.
        vkp_job_request r = pass->start_work.per_view;
        r.host.size *= views;
        r.gpu.size *= views;
        r.heap.size *= views;
        pass->view_request = r;
        vkp_secondary_exec_state_init(&pass->secondary, meta, views);
    }
    // The start work may have written transient blocks through the CPU, so they are synchronised
    // before the GPU can use them. This runs after a failure as well.
    vkp_tracking_allocator_sync_transient(&pass->allocator_memory);
    return status;
}
