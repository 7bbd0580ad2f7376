/* Pipeline barriers. A barrier never waits on the host and never becomes a
 * command of its own: outside a render pass it marks the dependency words
 * of a chain, which submission turns into waits between stage classes, and
 * appends a null job where source and destination work share that chain;
 * inside a render pass it becomes a by-region job or ends the draw
 * scheduler's batch. */
#include <string.h>

#include "cdbg/zuno_cdbg.h"
#include "vulkan/src/zuno_vulkan_command.h"

/* ---- Stage masks ------------------------------------------------------------ */

uint32_t vkp_stage_bits(VkPipelineStageFlags mask, vkp_stage_side side)
{
    // ALL_COMMANDS, and below it BOTTOM_OF_PIPE as a source or TOP_OF_PIPE as a destination, stand
    // for the whole pipeline, so they answer with every bit set. The opposite ends (TOP_OF_PIPE as
    // a source, BOTTOM_OF_PIPE as a destination) add no bit: alone they give 0, and a chain
    // barrier with a 0 side records nothing.
    if (mask & VK_PIPELINE_STAGE_ALL_COMMANDS_BIT)
        return 0xFFFFFFFFu;
    if (side == VKP_STAGE_SOURCE ? (mask & VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT)
                                 : (mask & VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT))
        return 0xFFFFFFFFu;
    uint32_t bits = 0;
    // 0x7E spans DRAW_INDIRECT (0x2) to GEOMETRY_SHADER (0x40).
    if (mask & 0x7Eu)
        bits |= 1u;
    // 0x780 spans FRAGMENT_SHADER (0x80) to COLOR_ATTACHMENT_OUTPUT (0x400), with both fragment
    // test stages between them.
    if (mask & 0x780u)
        bits |= 2u;
    // COMPUTE_SHADER (0x800) together with DRAW_INDIRECT, because dispatches read indirect
    // arguments too: a mask of DRAW_INDIRECT alone gives 1 | 4 = 5.
    if (mask & 0x802u)
        bits |= 4u;
    if (mask & VK_PIPELINE_STAGE_TRANSFER_BIT)
        bits |= 8u;
    // ALL_GRAPHICS is a bit of its own (0x8000) that the range tests above miss, so it is expanded
    // to vertex and fragment here.
    if (mask & VK_PIPELINE_STAGE_ALL_GRAPHICS_BIT)
        bits |= 3u;
    return bits;
}

/* ---- Barrier state ------------------------------------------------------------ */

/* The null job, and what the default request reserves for it: 32 bytes at
 * a 64-byte boundary behind its 16-byte prefix, with the worst alignment
 * gap, and a new chain in host memory. */
#define VKPP_NULL_JOB_BYTES 32u
#define VKPP_NULL_JOB_RESERVE 112u
#define VKPP_NEW_CHAIN_RESERVE 256u
// The 7 is the largest gap in front of an 8-aligned record: a chain that grows past 249 bytes
// needs a larger reservation.
static_assert(sizeof(vkp_job_chain) + 7 <= VKPP_NEW_CHAIN_RESERVE, "a chain fits its reservation");
static_assert(VKPP_NULL_JOB_BYTES + VKP_JOB_PREFIX_BYTES + 64 <= VKPP_NULL_JOB_RESERVE,
              "a null job fits its reservation");

/* Per further view of a by-region barrier: its 256-byte job and the worst
 * placement. */
#define VKPP_VIEW_JOB_BYTES 256u
// 256 bytes of job, 16 of prefix and 64 for the alignment gap make 336.
#define VKPP_VIEW_JOB_RESERVE 336u
#define VKPP_BY_REGION_BLOCK 208u
// The 208-byte block and a gap of at most 63 bytes need 271. The template covers the first 201
// bytes of the block.
#define VKPP_BY_REGION_RESERVE 272u

void vkp_barrier_state_init(vkp_barrier_state *state, vkp_device_backend *backend)
{
    state->backend = backend;
    // The rectangle state set up next is handed the same request, since the by-region barrier
    // writes its block and its rectangle job from one reservation.
    vkp_job_request_part_grow(&state->request.gpu, 64, VKPP_BY_REGION_RESERVE);
    vkp_meta_rect_job_init(&state->rect, &state->request, 0);
    memset(state->template_block, 0, sizeof(state->template_block));
    state->template_block[17] = (uint8_t)((state->template_block[17] & ~3u) | 2u);
    state->template_block[35] |= 7u;
}

// Covers either outcome outside a render pass, a new chain or a null job, without deciding which.
// What the emit leaves untouched is not consumed, because the commit advances the memory by the
// distance the cursors moved.
static vkp_job_request vkpp_default_request(void)
{
    vkp_job_request r = {};
    r.host = { VKPP_NEW_CHAIN_RESERVE, 8, 0, {} };
    r.gpu = { VKPP_NULL_JOB_RESERVE, 64, 0, {} };
    return r;
}

static uint32_t vkpp_popcount(uint32_t v)
{
    return (uint32_t)__builtin_popcount(v);
}

/* The number of views a by-region barrier covers; 0 when neither the draw
 * state nor the view mask says (a secondary recording without a mask). */
static uint32_t vkpp_view_count(const vkp_draw_state *draw, const vkp_barrier_args *args)
{
    // A primary inside a subpass without a view mask covers one view per framebuffer layer; with a
    // mask the set bits count, so 0x3 gives 2.
    if (draw->subpass_fragment_chain)
        return args->view_mask ? vkpp_popcount(args->view_mask) : draw->fb_layers;
    return args->view_mask ? vkpp_popcount(args->view_mask) : 0;
}

// Bit 0 is the vertex class: a current chain carrying vertex work means a render pass is being
// recorded. The request and the emit both ask this, so they take the same branch.
static bool vkpp_in_render_pass_chain(const vkp_command_recorder *recorder)
{
    return recorder->current_chain && (recorder->current_chain->stream_mask & 1u);
}

// Sizes what vkp_barrier_emit will write and must follow the same cases: a case changed in one has
// to change in the other, or the emit writes past its reservation. An empty request stands for a
// barrier that writes no new memory.
vkp_job_request vkp_barrier_request(vkp_barrier_state *state, vkp_command_recorder *recorder,
                                    vkp_draw_state *draw, const vkp_barrier_args *args)
{
    const vkp_job_request zero = {};
    if (args->src_classes == 0 || args->dst_classes == 0)
        return zero;
    if (!vkpp_in_render_pass_chain(recorder))
        return vkpp_default_request();
    if (args->flag2 == 0)
        return zero;
    // Fragment to fragment is tested first, so a barrier naming both vertex and fragment work on
    // both sides is sized, and later emitted, as a by-region job.
    if ((args->src_classes & 2u) && (args->dst_classes & 2u)) {
        vkp_job_request r = state->request;
        const uint32_t views = vkpp_view_count(draw, args);
        if (views == 0) {
            // The entry takes at most 24 bytes and its alignment at most 7, which fits the 32.
            vkp_job_request_part_grow(&r.gpu, 8, 32);          /* the duplication entry */
            return r;
        }
        // The stored request already holds view 0's job, so three views add 2 * 336 = 672 bytes.
        if (views >= 2)
            vkp_job_request_part_grow(&r.gpu, 64, (views - 1) * VKPP_VIEW_JOB_RESERVE);
        return r;
    }
    if ((args->src_classes & 1u) && (args->dst_classes & 1u))
        return vkpp_default_request();
    return zero;
}

// Puts a job without work of its own into the chain, between what is linked already and what
// follows. The caller must have reserved VKPP_NULL_JOB_RESERVE bytes.
static void vkpp_append_null_job(vkp_job_builder *builder, vkp_job_chain *chain, uint8_t flag1)
{
    uint8_t *job = vkp_job_builder_place_job(builder, VKPP_NULL_JOB_BYTES, 1);
    job[VKP_JOB_TYPE_BYTE] = 3;                  /* type 1, 64-bit next pointer */
    // Gives 1, or 3 when flag1 is set; flag1 must be 0 or 1 for the other bits to stay clear.
    job[VKP_JOB_FLAGS_BYTE] = (uint8_t)(1u + 2u * flag1);
    vkp_job_chain_link(chain, job);
}

static void vkpp_emit_vertex(vkp_job_builder *builder, vkp_command_recorder *recorder,
                             vkp_draw_state *draw, const vkp_barrier_args *args)
{
    vkp_job_chain *c = recorder->current_chain;
    // The scheduler holds the draws' jobs back until a finish moves them into the current chain.
    // It has to run before the null job is linked, or those draws would land behind the barrier,
    // and before first_job is read, which the finish may be the first to set.
    vkp_draw_scheduler_finish(&draw->scheduler, recorder, draw);
    if (c && (args->src_classes & c->stream_mask) && (args->dst_classes & c->stream_mask) &&
        c->first_job)
        vkpp_append_null_job(builder, c, args->flag1);
}

// Copies the prepared block, points a rectangle job at it and puts that job in order among the
// draws. The other views then get copies of the job at once, or a duplication entry when their
// number is unknown. The steps consume the builder in the order and sizes vkp_barrier_request
// counted.
static void vkpp_emit_by_region(vkp_barrier_state *state, vkp_job_builder *builder,
                                vkp_command_recorder *recorder, vkp_draw_state *draw,
                                const vkp_barrier_args *args)
{
    // Rounds up to a 64-byte boundary: an address ending 16 past one moves by 48. The outer
    // remainder keeps an aligned address in place instead of moving it by 64.
    builder->gpu += (64 - reinterpret_cast<uintptr_t>(builder->gpu) % 64) % 64;
    uint8_t *block = builder->gpu;
    memcpy(block, state->template_block, sizeof(state->template_block));
    builder->gpu += VKPP_BY_REGION_BLOCK;
    vkp_meta_rect_job_args rect = {};
    rect.meta = state->backend;
    rect.block = reinterpret_cast<uintptr_t>(block);
    // A secondary may not know its framebuffer's size yet. The maxima are inclusive, so a width of
    // 1920 gives 1919, and an unknown size takes the largest 16-bit coordinate.
    const bool sized = draw->fb_width != 0 && draw->fb_height != 0;
    rect.x1 = sized ? draw->fb_width - 1 : 65535;
    rect.y1 = sized ? draw->fb_height - 1 : 65535;
    uint8_t *job = vkp_meta_rect_job_emit(&state->rect, &rect, builder);
    job[129] |= 4u;
    vkp_job_set_view_words(job, draw->views[0]);
    // Ordering through the scheduler keeps the job behind the draws recorded before it and ahead
    // of later ones; linking it to a chain directly would lose that place.
    vkp_draw_scheduler_add_ordered_job(&draw->scheduler, job);
    if (!sized) {
        /* Clipped when the secondary is executed inside a framebuffer: the
         * box asked for is the one written, and the list runs through the
         * records' next words. */
        auto *box = static_cast<uint8_t *>(rect.bounding_box);
        memcpy(box + VKP_BOX_REQUESTED, box + VKP_BOX_EFFECTIVE, 8);
        // The new record becomes the head and points at the old one, so the list runs from the
        // latest box to the first.
        const uint64_t next = reinterpret_cast<uintptr_t>(recorder->bounding_boxes);
        memcpy(box + VKP_BOX_NEXT, &next, 8);
        recorder->bounding_boxes = box;
    }
    const uint32_t views = vkpp_view_count(draw, args);
    // Kind 0 asks for a copy per view when a primary executes this secondary. The entry lives in
    // command memory beside the job it names, so both last as long as the recording.
    if (views == 0) {
        builder->gpu += (8 - reinterpret_cast<uintptr_t>(builder->gpu) % 8) % 8;
        auto *entry = reinterpret_cast<vkp_view_duplication *>(builder->gpu);
        builder->gpu += sizeof(vkp_view_duplication);
        entry->kind = 0;
        entry->view = 0;
        entry->job = job;
        vkp_recorder_add_duplication(recorder, entry);
        return;
    }
    // View 0 has its job from the scheduler, so the copies start at view 1. A view without a chain
    // is passed over, which leaves part of the reservation unused.
    for (uint32_t v = 1; v < views && v < VKP_MAX_VIEWS; ++v) {
        vkp_job_chain *chain = draw->views[v].chain;
        if (!chain)
            continue;
        uint8_t *copy = vkp_job_builder_place_job(builder, VKPP_VIEW_JOB_BYTES, 7);
        // The copy is taken once view 0's job is complete, so it shares the block and the
        // rectangle. What differs per view, the render-target words, the dependency and the links,
        // is rewritten afterwards.
        memcpy(copy, job, VKPP_VIEW_JOB_BYTES);
        vkp_job_set_view_words(copy, draw->views[v]);
        const uint16_t dependency = chain->next_job_index;
        memcpy(copy + VKP_JOB_DEP1, &dependency, 2);
        vkp_job_chain_link(chain, copy);
    }
}

// Writes the barrier into memory reserved from vkp_barrier_request with the same arguments and an
// unchanged recorder. Inside a render pass it orders jobs within the pass; outside one it picks
// the chain that later work will join and records there which classes wait for which.
void vkp_barrier_emit(vkp_barrier_state *state, vkp_job_builder *builder,
                      vkp_command_recorder *recorder, vkp_draw_state *draw,
                      const vkp_barrier_args *args)
{
    const uint32_t src = args->src_classes, dst = args->dst_classes;
    if (src == 0 || dst == 0)
        return;
    vkp_job_chain *c = recorder->current_chain;
    if (vkpp_in_render_pass_chain(recorder)) {
        // Without a shader write made visible to shader reads, a barrier inside a render pass
        // records nothing.
        if (args->flag2 == 0)
            return;
        if ((src & 2u) && (dst & 2u))
            vkpp_emit_by_region(state, builder, recorder, draw, args);
        else if ((src & 1u) && (dst & 1u))
            vkpp_emit_vertex(builder, recorder, draw, args);
        return;
    }

    // Chooses the chain that carries the dependency: the current one where that is possible,
    // otherwise a new one.
    vkp_job_chain *m = nullptr;
    if (c && (dst & c->stream_mask)) {
        // The current chain does work the barrier guards, and the source names classes the chain
        // neither runs nor has noted in flags_mask. Its recorded jobs must not be made to wait for
        // them, so a new chain starts. Example: a compute chain (4) with empty flags and a barrier
        // from transfer (8) to compute gives 8 & ~4 = 8, and the chain is left.
        if ((src & ~c->stream_mask) && (src & ~c->flags_mask)) {
            recorder->current_chain = nullptr;
        } else if (c->kind == VKP_CHAIN_GPU) {
            m = c;
            // Remembers the source classes, so a later barrier from the same ones stays in this
            // chain.
            m->flags_mask |= src;
        }
    } else if (c && c->kind == VKP_CHAIN_GPU) {
        // None of the chain's own work is guarded, so it can carry the dependency for other
        // classes: on a compute chain, compute (4) to fragment (2) sets bit 4 in the fragment
        // word.
        m = c;
    }
    // Reached without a current chain, after leaving one above, or when the current one is not of
    // the GPU kind.
    if (!m) {
        m = vkp_job_builder_new_chain(builder, VKP_CHAIN_GPU, 0);
        vkp_command_recorder_append_chain(recorder, m);
    }

    // Dependency words order whole chains, so when both sides run in this chain a job inside it
    // must separate them. A chain just created has no job and stream mask 0, and gets none.
    if (m->first_job && (src & m->stream_mask) && (dst & m->stream_mask))
        vkpp_append_null_job(builder, m, args->flag1);
    // One word per destination class, collecting the source classes it waits for. Barriers
    // accumulate by OR, so an earlier one is not lost.
    for (uint32_t j = 0; j < VKP_STAGE_CLASS_COUNT; ++j)
        if (dst & (1u << j))
            m->dependency_words[j] |= src;
    m->flags[0] = 1;
}

/* ---- The recorder operation and the entry point ---------------------------------- */

int vkp_command_recorder_pipeline_barrier(vkp_command_recorder *recorder, uint32_t src,
                                          uint32_t dst, uint32_t flag1, uint32_t flag2)
{
    // Makes the next draw take the full path: a copy of the last draw's block would ignore what
    // the barrier records.
    vkp_draw_state_mark_changed(&recorder->draw, VKP_DRAW_CHANGED_PASS_WORK);
    // Classes are cut to 8 bits, so 0xFFFFFFFF becomes 255, which still holds every class bit
    // tested here.
    const vkp_barrier_args args = { (uint8_t)src, (uint8_t)dst, (uint8_t)flag1, (uint8_t)flag2,
                                    recorder->active_subpass ? recorder->active_view_mask
                                                             : (uint8_t)0 };
    vkp_job_builder builder;
    vkp_job_builder_init(&builder, recorder->memory, recorder->device);
    const vkp_job_request request =
        vkp_barrier_request(&recorder->barrier, recorder, &recorder->draw, &args);
    int status = vkp_job_reserve(&builder, &request, recorder);
    if (status == VKP_OK)
        vkp_barrier_emit(&recorder->barrier, &builder, recorder, &recorder->draw, &args);
    // Runs after a failed reservation too, as the job-building protocol asks; the cursors have not
    // moved then.
    vkp_job_commit(&builder);
    return status;
}

/* ---- Presentable and tile-buffer image transitions ------------------------------- */

uint32_t vkp_barrier_collect_presentable(uint32_t count, const VkImageMemoryBarrier *barriers,
                                         vkp_presentable_transition *out)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const VkImageMemoryBarrier &b = barriers[i];
        const VkImageSubresourceRange &r = b.subresourceRange;
        const vkp_image *image = vkp_image_from_handle(b.image);
        if (!r.aspectMask || !r.levelCount || !r.layerCount || !image || !image->imported_address)
            continue;
        // Tested first, so UNDEFINED to PRESENT_SRC counts as a release, not as an acquire.
        // PRESENT_SRC to PRESENT_SRC matches neither branch and adds nothing.
        if (b.newLayout == VK_IMAGE_LAYOUT_PRESENT_SRC_KHR &&
            b.oldLayout != VK_IMAGE_LAYOUT_PRESENT_SRC_KHR)
            out[n++] = { image->imported_address, 0, {} };
        else if ((b.oldLayout == VK_IMAGE_LAYOUT_UNDEFINED ||
                  b.oldLayout == VK_IMAGE_LAYOUT_PRESENT_SRC_KHR) &&
                 b.newLayout != b.oldLayout)
            out[n++] = { image->imported_address, 1, {} };
    }
    return n;
}

/* Layouts whose contents a tile buffer may still hold. */
static bool vkpp_tile_readable(VkImageLayout layout)
{
    return layout == VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL ||
           layout == VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL ||
           layout == VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL ||
           layout == VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
}

// Runs twice per command, first with a null out to size the list and then to fill it. Both passes
// must see the same barriers and image records, or the second could write past the list.
uint32_t vkp_barrier_collect_tile_buffers(uint32_t count, const VkImageMemoryBarrier *barriers,
                                          const vkp_surface_record **out)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const VkImageMemoryBarrier &b = barriers[i];
        const VkImageSubresourceRange &r = b.subresourceRange;
        const vkp_image *image = vkp_image_from_handle(b.image);
        // A move between two readable layouts, such as COLOR_ATTACHMENT_OPTIMAL to
        // SHADER_READ_ONLY_OPTIMAL, keeps the tile buffer; one from TRANSFER_SRC_OPTIMAL to
        // TRANSFER_DST_OPTIMAL is collected.
        if (!image || r.baseMipLevel != 0 || !vkpp_tile_readable(b.oldLayout) ||
            vkpp_tile_readable(b.newLayout))
            continue;
        const uint32_t layers = image->tmpl.layers;
        if (r.baseArrayLayer >= layers)
            continue;
        // The check above keeps this subtraction from wrapping. With 6 layers and base layer 2,
        // VK_REMAINING_ARRAY_LAYERS or any count above 4 becomes 4.
        const uint32_t left = layers - r.baseArrayLayer;
        const uint32_t wanted = r.layerCount == VK_REMAINING_ARRAY_LAYERS || r.layerCount > left
                                    ? left : r.layerCount;
        for (uint32_t k = 0; k < wanted; ++k) {
            // The records of a layer's levels lie together, so level 0 of layer 2 in an image of 3
            // levels is record 6.
            const vkp_surface_record *layer =
                &image->surfaces[(uint64_t)(r.baseArrayLayer + k) * image->tmpl.levels];
            if (!layer->tile_buffer_address)
                continue;
            if (out)
                out[n] = layer;
            ++n;
        }
    }
    return n;
}

bool vkp_image_transitions_collect(vkp_command_buffer *cb, uint32_t count,
                                   const VkImageMemoryBarrier *barriers, vkp_image_transitions *t)
{
    // Short lists live inside t itself, so t must stay where it is, uncopied, until
    // vkp_image_transitions_free.
    t->presentable = static_cast<vkp_presentable_transition *>(vkp_scratch_list_get(
        cb, t->local_presentable, count, sizeof(vkp_presentable_transition), 8));
    /* Sized by the layers found, however many an image barrier names. */
    const uint32_t tiles = vkp_barrier_collect_tile_buffers(count, barriers, nullptr);
    // Not attempted once the first list failed; the test below then handles either failure in one
    // place.
    t->tiles = static_cast<const vkp_surface_record **>(
        t->presentable ? vkp_scratch_list_get(cb, t->local_tiles, tiles, sizeof(void *), 8)
                       : nullptr);
    if (!t->presentable || !t->tiles) {
        vkp_image_transitions_free(cb, t);
        return false;
    }
    t->presentable_count = vkp_barrier_collect_presentable(count, barriers, t->presentable);
    t->tile_count = vkp_barrier_collect_tile_buffers(count, barriers, t->tiles);
    return true;
}

int vkp_image_transitions_record(vkp_command_recorder *recorder, const vkp_image_transitions *t,
                                 uint32_t first_wait, uint32_t signal)
{
    const uint32_t total = t->presentable_count + t->tile_count;
    int status = VKP_OK;
    for (uint32_t i = 0; i < total && status == VKP_OK; ++i) {
        /* Later operations wait for the earlier ones through the
         * synchronisation class; the last one signals the destination. */
        const uint32_t wait = i == 0 ? first_wait : VKP_SYNC_CLASS;
        // With three operations the waits are first_wait, 16, 16 and the signals 0, 0, signal. A
        // single operation carries both ends, and none at all returns VKP_OK with nothing
        // recorded.
        const uint32_t done = i + 1 == total ? signal : 0;
        if (i < t->presentable_count) {
            const vkp_presentable_transition &p = t->presentable[i];
            status = vkp_command_recorder_present_transition(recorder, wait, done, 1, &p.address,
                                                             p.acquire);
        } else {
            status = vkp_command_recorder_tile_buffer_write_value(
                recorder, wait, done, t->tiles[i - t->presentable_count]);
        }
    }
    return status;
}

void vkp_image_transitions_free(vkp_command_buffer *cb, vkp_image_transitions *t)
{
    vkp_scratch_list_free(cb, t->presentable, t->local_presentable);
    vkp_scratch_list_free(cb, t->tiles, t->local_tiles);
    t->presentable = nullptr;
    t->tiles = nullptr;
}

#define VKPP_WRITES_FOR_READS \
    (VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_MEMORY_WRITE_BIT)

// Adds to the caller's flags without clearing them, so one pair gathers the findings of all three
// barrier arrays. For buffers flag1 is not derived. A transfer write followed by a shader read in
// an image barrier sets flag1 alone; a shader write sets both.
template <typename T>
static void vkpp_scan_flags(const T *barriers, uint32_t count, bool buffer, uint32_t *flag1,
                            uint32_t *flag2)
{
    for (uint32_t i = 0; i < count; ++i) {
        // Nothing further can change once the flags this kind of barrier can set are set.
        if ((buffer || *flag1) && *flag2)
            return;
        const bool reads = barriers[i].dstAccessMask & VK_ACCESS_SHADER_READ_BIT;
        if (!buffer && reads && (barriers[i].srcAccessMask & VKPP_WRITES_FOR_READS))
            *flag1 = 1;
        if (reads && (barriers[i].srcAccessMask & VK_ACCESS_SHADER_WRITE_BIT))
            *flag2 = 1;
    }
}

namespace {

/* The recorded form of a barrier (dependency flags are not kept). */
struct recorded_barrier {
    // Must stay the first member: vkp_deferred_new converts between the base and the whole record.
    vkp_recorded_command base;
    VkPipelineStageFlags source, destination;
    const VkMemoryBarrier *memory;
    uint32_t memory_count;
    const VkImageMemoryBarrier *images;
    uint32_t image_count;
    const VkBufferMemoryBarrier *buffers;
    uint32_t buffer_count;
};

// The target is in direct mode, so this call records into its recorder instead of deferring again.
void execute_barrier(const recorded_barrier *c, VkCommandBuffer target)
{
    vkCmdPipelineBarrier(target, c->source, c->destination, 0, c->memory_count, c->memory,
                         c->buffer_count, c->buffers, c->image_count, c->images);
}

void defer_barrier(vkp_command_buffer *cb, VkPipelineStageFlags source,
                   VkPipelineStageFlags destination, uint32_t memory_count,
                   const VkMemoryBarrier *memory, uint32_t buffer_count,
                   const VkBufferMemoryBarrier *buffers, uint32_t image_count,
                   const VkImageMemoryBarrier *images)
{
    recorded_barrier *c = vkp_deferred_new<recorded_barrier>(cb, execute_barrier);
    const void *m = nullptr, *i = nullptr, *b = nullptr;
    // A failed allocation has already set the command buffer's error. The unfinished command is
    // left out of the list, and its memory goes with the list's chunks.
    if (!c || !vkp_deferred_copy(cb, memory, memory_count, sizeof(*memory), &m) ||
        !vkp_deferred_copy(cb, images, image_count, sizeof(*images), &i) ||
        !vkp_deferred_copy(cb, buffers, buffer_count, sizeof(*buffers), &b))
        return;
    c->source = source;
    c->destination = destination;
    c->memory = static_cast<const VkMemoryBarrier *>(m);
    c->memory_count = memory_count;
    c->images = static_cast<const VkImageMemoryBarrier *>(i);
    c->image_count = image_count;
    c->buffers = static_cast<const VkBufferMemoryBarrier *>(b);
    c->buffer_count = buffer_count;
    // Appended last, when the fields are filled, since a replay runs whatever the list holds.
    vkp_deferred_list_append(cb->deferred_list, &c->base);
}

} // namespace

// Takes one of three ways: a deferred buffer stores a copy of the arguments, image transitions
// outside a render pass are recorded as waits, signals and tile-buffer writes, and everything else
// becomes a barrier in the recorder. Failures end up in the command buffer's error, since the call
// returns nothing.
VKP_EXPORT void VKAPI_CALL vkCmdPipelineBarrier(
    VkCommandBuffer commandBuffer, VkPipelineStageFlags srcStageMask,
    VkPipelineStageFlags dstStageMask, VkDependencyFlags dependencyFlags,
    uint32_t memoryBarrierCount, const VkMemoryBarrier *pMemoryBarriers,
    uint32_t bufferMemoryBarrierCount, const VkBufferMemoryBarrier *pBufferMemoryBarriers,
    uint32_t imageMemoryBarrierCount, const VkImageMemoryBarrier *pImageMemoryBarriers)
{
    (void)dependencyFlags;
    vkp_command_buffer *cb = vkp_command_buffer_from_handle(commandBuffer);
    /* S in both modes: a barrier inside a skipped render pass is dropped. */
    if (!vkp_command_buffer_accepts(cb, VKP_CHECK_E | VKP_CHECK_S))
        return;
    // The stage masks are stored as given; the replay comes back through this function and
    // converts them then.
    if (cb->deferred_list) {
        defer_barrier(cb, srcStageMask, dstStageMask, memoryBarrierCount, pMemoryBarriers,
                      bufferMemoryBarrierCount, pBufferMemoryBarriers, imageMemoryBarrierCount,
                      pImageMemoryBarriers);
        return;
    }
    const uint32_t src = vkp_stage_bits(srcStageMask, VKP_STAGE_SOURCE);
    const uint32_t dst = vkp_stage_bits(dstStageMask, VKP_STAGE_DESTINATION);
    if (!cb->render_pass && imageMemoryBarrierCount != 0) {
        /* Transitions of presentable and tile-buffer images replace the
         * chain barrier. */
        vkp_image_transitions t;
        // On failure the error is already stored and there is nothing to free.
        if (!vkp_image_transitions_collect(cb, imageMemoryBarrierCount, pImageMemoryBarriers, &t))
            return;
        // With nothing collected, the image barriers go on to the ordinary barrier below.
        const bool any = t.presentable_count != 0 || t.tile_count != 0;
        if (any)
            vkp_command_buffer_note_status(cb, vkp_image_transitions_record(cb->recorder, &t, src, dst));
        vkp_image_transitions_free(cb, &t);
        if (any)
            return;
    }
    uint32_t flag1 = 0, flag2 = 0;
    vkpp_scan_flags(pMemoryBarriers, memoryBarrierCount, false, &flag1, &flag2);
    vkpp_scan_flags(pImageMemoryBarriers, imageMemoryBarrierCount, false, &flag1, &flag2);
    vkpp_scan_flags(pBufferMemoryBarriers, bufferMemoryBarrierCount, true, &flag1, &flag2);
    vkp_command_buffer_note_status(
        cb, vkp_command_recorder_pipeline_barrier(cb->recorder, src, dst, flag1, flag2));
}
