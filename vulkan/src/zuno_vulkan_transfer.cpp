/* Transfers: vkCmdCopyBuffer, vkCmdFillBuffer, vkCmdUpdateBuffer and the
 * recorder operations behind them, the image-buffer copies,
 * vkCmdCopyImage, vkCmdResolveImage, vkCmdBlitImage and the image clears. Each recorded
 * unit (a fill, one copied region, one cleared slice) is reserved, written
 * by its meta operation and committed on its own, so a failed reservation
 * leaves earlier units recorded. */
#include <string.h>

#include "cdbg/zuno_cdbg.h"
#include "vulkan/src/zuno_vulkan_command.h"

// Records buffer and image transfers into a command buffer, each entry point checking the command
// buffer first and then taking one of two paths. With a deferred list, the arguments go into a
// recorded_ struct and their arrays are copied through the command buffer; an execute_ function
// later issues the same command on a target. Otherwise handles are resolved, a
// vkp_command_recorder_ function records jobs or tile passes, and in most cases its status is
// noted on the command buffer, since Vulkan commands return nothing. Buffer work is cut into jobs
// of limited size, while image clears and blits run one pass per slice or layer.
#define VKPP_LOCATION "In file: vulkan/src/zuno_vulkan_transfer"

/* The most bytes one copy or fill job moves: its views hold their size
 * (plus the address's offset in its 64-byte line) and its element counts
 * in 32 bits. A multiple of 64, so that every piece after the first keeps
 * the first one's alignment and element size. Longer ranges are recorded
 * as several jobs. */
static const uint64_t vkpp_max_job_bytes = 0xFFFFFFC0ull;

/* One copied range of at most vkpp_max_job_bytes in its own reservation. */
static int vkpp_copy_range(vkp_command_recorder *recorder, uint64_t source, uint64_t destination,
                           uint64_t size)
{
    // The source and destination are plain GPU addresses by now, and size must already be within
    // one job's limit. Callers with longer ranges split them first, as
    // vkp_command_recorder_copy_buffer does.
    vkp_meta_copy_buffer_state *op = &recorder->copy_buffer;
    if (!op->binding.program)
        return VKP_ERROR_GPU_MEMORY;     /* the library program was never built */
    vkp_job_builder builder;
    vkp_job_builder_init(&builder, recorder->memory, recorder->device);
    // The copy's space request is fixed in the operation state, so it can be reserved without
    // looking at the range. Nothing may be written through the builder unless this succeeds.
    const int status = vkp_job_reserve(&builder, &op->request, recorder);
    if (status == VKP_OK)
        vkp_meta_copy_buffer(op, &builder, &recorder->draw, recorder, source, destination, size);
    // Commit runs on both outcomes, so a builder that was initialised is closed even when its
    // reservation failed and nothing was written. The other reservations here follow the same
    // shape.
    vkp_job_commit(&builder);
    return status;
}

// Writes the 32-bit word data over whole words from buffer + offset. Bytes past the last full word
// are left alone: a size of 10 is cut to 8 and fills two words, and a size of 3 fills none. The
// program check comes before the size is looked at, so without a program even an empty fill
// returns an error.
int vkp_command_recorder_fill_buffer(vkp_command_recorder *recorder, uint64_t buffer,
                                     uint64_t offset, uint64_t size, uint32_t data)
{
    vkp_meta_fill_buffer_state *op = &recorder->fill;
    if (!op->binding.program)
        return VKP_ERROR_GPU_MEMORY;
    /* A fill of no words records nothing; a long one a job per piece. */
    const uint64_t bytes = size / 4 * 4;
    for (uint64_t done = 0; done < bytes; done += vkpp_max_job_bytes) {
        // The last piece takes what is left. For 4 GiB, 0x100000000 bytes, the first piece is
        // 0xFFFFFFC0 bytes and the second 0x40. Dividing by 4 below gives at most 0x3FFFFFF0
        // words, which fits the 32-bit count.
        const uint64_t piece = bytes - done < vkpp_max_job_bytes ? bytes - done : vkpp_max_job_bytes;
        vkp_job_builder builder;
        vkp_job_builder_init(&builder, recorder->memory, recorder->device);
        const int status = vkp_job_reserve(&builder, &op->request, recorder);
        if (status == VKP_OK)
            vkp_meta_fill_buffer(op, &builder, &recorder->draw, recorder, buffer + offset + done,
                                 (uint32_t)(piece / 4), data, 1);
        vkp_job_commit(&builder);
        // Stops at the first piece that can't be reserved, so the pieces before it stay recorded
        // and the rest of the range is not filled.
        if (status != VKP_OK)
            return status;
    }
    return VKP_OK;
}

// Records the regions in array order, each as one or more jobs. Source and destination advance by
// the same amount within a region, so the pieces together cover exactly the range the region
// names.
int vkp_command_recorder_copy_buffer(vkp_command_recorder *recorder, uint64_t source,
                                     uint64_t destination, uint32_t count,
                                     const VkBufferCopy *regions)
{
    for (uint32_t i = 0; i < count; ++i) {
        const VkBufferCopy &r = regions[i];
        uint64_t done = 0;
        // The test is at the end, so a region passes through at least once. A region of size 0
        // makes one copy call with a piece of 0 and then leaves, because done is not below r.size.
        do {
            const uint64_t piece = r.size - done < vkpp_max_job_bytes ? r.size - done : vkpp_max_job_bytes;
            // Both offsets are added in 64 bits before the call. For a region of 0x100000000 bytes
            // the second call copies 0x40 bytes starting 0xFFFFFFC0 past each region offset.
            const int status = vkpp_copy_range(recorder, source + r.srcOffset + done,
                                               destination + r.dstOffset + done, piece);
            if (status != VKP_OK)
                return status;
            done += piece;
        } while (done < r.size);
    }
    return VKP_OK;
}

// Takes a snapshot of the data while recording, then records a GPU copy from the snapshot to the
// buffer. The caller may change or release its data once this returns, although the copy itself
// runs later.
int vkp_command_recorder_update_buffer(vkp_command_recorder *recorder, uint64_t buffer,
                                       uint64_t offset, uint64_t size, const void *data)
{
    // The staging block comes from the recorder's command memory and is not released here, because
    // the recorded copy still reads it when the GPU executes.
    void *staging = vkp_command_memory_alloc_gpu(recorder->memory, size, 64);
    if (!staging)
        return VKP_ERROR_GPU_MEMORY;
    memcpy(staging, data, (size_t)size);
    // One pointer serves both as the CPU address written by memcpy and as the GPU source address,
    // so this needs memory with the same address on both sides. The range is not split: Vulkan
    // limits an update to 65536 bytes, far below one job's maximum.
    return vkpp_copy_range(recorder, reinterpret_cast<uintptr_t>(staging), buffer + offset, size);
}

/* ---- Image clears ---------------------------------------------------------- */

/* A one-layer framebuffer over one slice of an image: its one
 * attachment, the surface's size. */
static void vkpp_slice_framebuffer(const vkp_surface_record *surface, const vkp_image_view_part **attachments,
                                   vkp_framebuffer *fb)
{
    // Zeroed first, so the fields not set below hold zero instead of stack contents.
    memset(fb, 0, sizeof(*fb));
    // The framebuffer keeps a pointer to the caller's array. That array, and the view it points
    // to, must stay alive until the pass using the framebuffer has been recorded.
    fb->attachments = attachments;
    fb->attachment_count = 1;
    fb->width = surface->width;
    fb->height = surface->height;
    fb->layers = 1;
}

/* The tile pass clearing the range's aspects of an image: cleared
 * aspects start from the clear value, a depth/stencil aspect left out is
 * loaded, and everything is written back. Null with a debug message for
 * a format the tile cannot hold. */
static const vkp_tile_pass *vkpp_clear_pass(vkp_command_recorder *recorder, const vkp_image *image,
                                            VkImageAspectFlags aspects)
{
    const vkp_format_id format = image->format_id;
    vkp_internal_pass_desc desc = {};
    vkp_attachment_entry e = {};
    // The sample count is the image's own, so a multisampled image is cleared through a pass with
    // the same count.
    e.samples = image->tmpl.samples;
    e.format = format;
    e.valid = 1;
    e.layout_optimal = 1;
    const char *refusal = nullptr;
    // Colour is tested first: a mask with the colour bit takes this branch, and depth or stencil
    // bits beside it are not looked at.
    if (aspects & VK_IMAGE_ASPECT_COLOR_BIT) {
        if (vkp_format_is_depth_stencil(format) || !vkp_format_is_color_renderable(format))
            refusal = "clearing colour images of this format is not supported";
        e.load = VKP_LOAD_CLEAR;
        e.store = VKP_STORE_NEEDED;
        e.stencil_store = VKP_STORE_DISCARD;
        desc.color = e;
    } else if (aspects & (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)) {
        if (!vkp_format_is_depth_stencil(format))
            refusal = "clearing depth or stencil of a colour image is not supported";
        /* An aspect the format lacks is neither loaded nor written. */
        auto aspect = [&](bool present, VkImageAspectFlags bit, uint8_t *load, uint8_t *store) {
            *load = !present ? (uint8_t)VKP_LOAD_UNDEFINED : (aspects & bit) ? (uint8_t)VKP_LOAD_CLEAR
                                                                             : (uint8_t)VKP_LOAD_NEEDED;
            *store = present ? (uint8_t)VKP_STORE_NEEDED : (uint8_t)VKP_STORE_DISCARD;
        };
        // For a format with both aspects and a mask naming depth alone, depth gets CLEAR and
        // stencil gets LOAD_NEEDED, and both are stored, so stencil survives the clear. For a
        // stencil-only format the depth part is UNDEFINED and DISCARD whatever the mask says.
        aspect(vkp_format_has_depth(format), VK_IMAGE_ASPECT_DEPTH_BIT, &e.load, &e.store);
        aspect(vkp_format_has_stencil(format), VK_IMAGE_ASPECT_STENCIL_BIT, &e.stencil_load, &e.stencil_store);
        desc.depth = e;
    } else {
        refusal = "the clear names no aspect it can clear";
    }
    // A refusal skips the pass lookup, so an entry filled in for an unsuitable format never
    // reaches it. A null result then has two causes, and the warning below picks its text by
    // whether a refusal was set.
    const vkp_tile_pass *pass = refusal ? nullptr : vkp_command_recorder_internal_pass(recorder, &desc);
    if (!pass)
        cdbg_print_error(CDBG_CHANNEL_WARN, "WARNING", "VK", VKPP_LOCATION, "vkp_command_recorder_clear_image",
                         "%s\n", refusal ? refusal : "the clear pass of the format cannot be prepared");
    return pass;
}

// Clears by running a tile pass over each slice with no draw inside: the pass's load operation
// fills the tiles with the clear value and its store writes them back. For a volume, slices are
// depth slices; for other images they are array layers.
int vkp_command_recorder_clear_image(vkp_command_recorder *recorder, const vkp_image *image,
                                     const vkp_clear_values *clear, uint32_t count,
                                     const VkImageSubresourceRange *ranges)
{
    const vkp_image_template &t = image->tmpl;
    // A dimensionality of 2 marks a volume, whose slices come from its depth. The range's layer
    // fields are then not used for choosing slices.
    const bool volume = t.dimensionality == 2;
    for (uint32_t i = 0; i < count; ++i) {
        const VkImageSubresourceRange &r = ranges[i];
        /* Ranges reaching past the image are clamped, which also reads
         * the REMAINING counts. */
        const uint32_t levels = r.baseMipLevel < t.levels ? t.levels - r.baseMipLevel : 0;
        // The count is clamped before it is added, so a REMAINING count of 0xFFFFFFFF can't wrap.
        // With 5 levels and a base of 2, levels is 3 and level_end is 5. With a base of 7, levels
        // is 0 and level_end stays 7, which marks the range as empty.
        const uint32_t level_end = r.baseMipLevel + (r.levelCount < levels ? r.levelCount : levels);
        const uint32_t layers = r.baseArrayLayer < t.layers ? t.layers - r.baseArrayLayer : 0;
        const uint32_t layer_count = r.layerCount < layers ? r.layerCount : layers;
        // An empty range is skipped before a pass is requested, so it gives neither a warning nor
        // an error, and the later ranges still run.
        if (level_end == r.baseMipLevel || (!volume && layer_count == 0))
            continue;
        // Looked up per range because each range carries its own aspect mask, and the mask decides
        // which aspects are cleared and which are loaded.
        const vkp_tile_pass *pass = vkpp_clear_pass(recorder, image, r.aspectMask);
        if (!pass)
            return VKP_ERROR_GPU_MEMORY;
        for (uint32_t level = r.baseMipLevel; level < level_end; ++level) {
            const uint32_t first = volume ? 0 : r.baseArrayLayer;
            // Depth halves with each level and stops at 1. A depth of 8 gives 2 slices at level 2,
            // and at level 4 the shift yields 0, so one slice is used.
            const uint32_t slices = volume ? (t.depth >> level ? t.depth >> level : 1u) : layer_count;
            for (uint32_t s = 0; s < slices; ++s) {
                const vkp_surface_record *surface;
                vkp_image_view_part view;
                // Fills in both the surface and the view for this slice. It has to come before the
                // framebuffer is built, which reads the surface's size and points at the view.
                vkp_image_slice_view(image, level, first + s, r.aspectMask, &surface, &view);
                const vkp_image_view_part *attachments[1] = { &view };
                vkp_framebuffer fb;
                vkpp_slice_framebuffer(surface, attachments, &fb);
                // The rectangle's right and bottom edges are inclusive: a level 256 wide ends at
                // 255, and a 1 by 1 level gives 0, 0, 0, 0.
                const vkp_rect area = { 0, 0, (int32_t)fb.width - 1, (int32_t)fb.height - 1 };
                const int status = vkp_command_recorder_transfer_pass(recorder, pass, &fb, &area, clear);
                if (status != VKP_OK)
                    return status;
            }
        }
    }
    return VKP_OK;
}

// Clears rectangles of the attachments inside the pass that is already open, by a recorded job and
// not by a pass of its own. The checks run from cheap to costly, and nothing is reserved until the
// layers are known to be reachable and the program is ready.
int vkp_command_recorder_clear_attachments(vkp_command_recorder *recorder,
                                           vkp_clear_request *request, uint32_t color_count,
                                           uint32_t samples, const vkp_format_id *color_formats,
                                           uint32_t depth_stencil_format)
{
    // Set before the checks below, so the draw state is marked even when the clear is then
    // refused.
    vkp_draw_state_mark_changed(&recorder->draw, VKP_DRAW_CHANGED_PASS_WORK);
    if (!vkp_meta_clear_layers_reachable(&recorder->draw, request)) {
        cdbg_print_error(CDBG_CHANNEL_WARN, "WARNING", "VK", VKPP_LOCATION, "vkCmdClearAttachments",
                         "attachment clears of a layer past the recorder's per-layer chains are not built yet\n");
        return VKP_ERROR_GPU_MEMORY;
    }
    vkp_meta_clear_attachments_state *op = &recorder->clear_attachments;
    // Must run before the size is computed and the job written, since both use the operation state
    // that is prepared here for these formats, sample count and view mask.
    int status = vkp_meta_clear_attachments_prepare(op, request, color_count, recorder->active_view_mask,
                                                    samples, color_formats, depth_stencil_format);
    if (status != VKP_OK) {
        cdbg_print_error(CDBG_CHANNEL_WARN, "WARNING", "VK", VKPP_LOCATION, "vkCmdClearAttachments",
                         "the clear program of the attachments cannot be built\n");
        return status;
    }
    vkp_job_builder builder;
    vkp_job_builder_init(&builder, recorder->memory, recorder->device);
    // Unlike buffer copies and fills, the space needed depends on the request and on the current
    // draw state, so it is computed for each call.
    const vkp_job_request request_size =
        vkp_meta_clear_attachments_requirements(op, &recorder->draw, request);
    status = vkp_job_reserve(&builder, &request_size, recorder);
    if (status == VKP_OK)
        vkp_meta_clear_attachments(op, &builder, recorder, &recorder->draw, request);
    vkp_job_commit(&builder);
    return status;
}

/* ---- Image blits ------------------------------------------------------------ */

namespace {

/* Colour formats a blit draws into (every uncompressed, single-plane
 * colour format: the draw's target takes any of them) and samples from
 * (those and the block-compressed ones, which the texture decodes). */
bool vkpp_blit_colour_format(vkp_format_id format, bool source)
{
    // A format id of 0 is refused for both roles. Compression is the one difference between them:
    // a block-compressed format passes as a source and fails as a destination.
    return format && (source || !vkp_format_is_compressed(format)) && !vkp_format_is_ycbcr(format) &&
           !vkp_format_is_depth_stencil(format);
}

uint32_t vkpp_level_extent(uint32_t extent, uint32_t level)
{
    // Each extent is halved per level and never drops below 1: 100 at level 3 gives 12, and at
    // level 7 the shift gives 0, so 1 is returned.
    return extent >> level ? extent >> level : 1u;
}

/* Whether the subresource's level and layers exist in the image. */
bool vkpp_blit_subresource(const vkp_image *image, const VkImageSubresourceLayers &s)
{
    const vkp_image_template &t = image->tmpl;
    if (s.mipLevel >= t.levels || s.layerCount == 0)
        return false;
    // A volume must name layer 0 and a count of 1. For other images the count is compared with
    // what remains after the base, which avoids the overflow of base plus count: with 6 layers,
    // base 4 and count 3 fail because only 2 remain.
    return t.dimensionality == 2 ? s.baseArrayLayer == 0 && s.layerCount == 1
                                 : s.baseArrayLayer < t.layers && s.layerCount <= t.layers - s.baseArrayLayer;
}

/* The aspects a depth/stencil format holds. */
VkImageAspectFlags vkpp_depth_stencil_aspects(vkp_format_id format)
{
    return (vkp_format_has_depth(format) ? (VkImageAspectFlags)VK_IMAGE_ASPECT_DEPTH_BIT : 0u) |
           (vkp_format_has_stencil(format) ? (VkImageAspectFlags)VK_IMAGE_ASPECT_STENCIL_BIT : 0u);
}

/* Why a region cannot be blitted, or null. */
const char *vkpp_blit_refusal(const vkp_image *source, const vkp_image *destination, const VkImageBlit &r,
                              const vkp_blit_box &box, VkFilter filter)
{
    // The checks go from formats and aspects to samples, then levels and layers, then the box. The
    // first failure decides the message, and later checks rely on earlier ones having passed.
    const VkImageAspectFlags aspects = r.srcSubresource.aspectMask;
    if (vkp_format_is_depth_stencil(source->format_id) || vkp_format_is_depth_stencil(destination->format_id)) {
        /* Depth and stencil are copied between images of one format,
         * each aspect the region names on its own, sampled at the nearest
         * texel. */
        if (source->format_id != destination->format_id || aspects != r.dstSubresource.aspectMask ||
            aspects == 0 || (aspects & ~vkpp_depth_stencil_aspects(source->format_id)) != 0)
            return "the blit's depth and stencil aspects do not match its images";
        if (filter != VK_FILTER_NEAREST)
            return "depth and stencil are blitted only with the nearest filter";
    } else {
        // The masks must equal the colour bit exactly, so a colour blit can't carry further aspect
        // bits into the loop that draws one aspect at a time.
        if (aspects != VK_IMAGE_ASPECT_COLOR_BIT || r.dstSubresource.aspectMask != VK_IMAGE_ASPECT_COLOR_BIT)
            return "the blit's aspects do not match its images";
        if (!vkpp_blit_colour_format(destination->format_id, false))
            return "blitting into images of this format is not supported";
        if (!vkpp_blit_colour_format(source->format_id, true))
            return "blitting from images of this format is not supported";
        /* Integers move between formats of one signedness, sampled at the
         * nearest texel. */
        const uint32_t from = vkp_format_class(source->format_id), to = vkp_format_class(destination->format_id);
        // Class 0 stands for formats that are not integers. Two formats of class 0 pass, and two
        // of the same integer class pass, but a pair such as 0 and an integer class, or two
        // different integer classes, is refused.
        if ((from != 0 || to != 0) && from != to)
            return "the blit's formats are not both float, both signed or both unsigned integers";
        if (from != 0 && filter != VK_FILTER_NEAREST)
            return "integer formats are blitted only with the nearest filter";
        if (filter != VK_FILTER_NEAREST && filter != VK_FILTER_LINEAR)
            return "the blit's filter is not supported";
    }
    // The blit pass is set up with a sample count of 1, so both images have to match that.
    if (source->tmpl.samples != 1 || destination->tmpl.samples != 1)
        return "blitting multisampled images is not supported";
    // Level numbers are checked before the extents are computed below, where the level is a shift
    // count and a value of 32 or more would be undefined in C++. Layer counts need to match only
    // when the destination is not a volume.
    if (!vkpp_blit_subresource(source, r.srcSubresource) || !vkpp_blit_subresource(destination, r.dstSubresource) ||
        (destination->tmpl.dimensionality != 2 && r.srcSubresource.layerCount != r.dstSubresource.layerCount))
        return "the blit names levels or layers the images do not have";
    const vkp_image_template &t = destination->tmpl;
    const uint32_t level = r.dstSubresource.mipLevel;
    // The third extent is 1 for a destination that is not a volume, so its box must cover z from 0
    // to 0, as destination offsets of 0 and 1 give.
    const uint32_t extent[3] = { vkpp_level_extent(t.width, level), vkpp_level_extent(t.height, level),
                                 t.dimensionality == 2 ? vkpp_level_extent(t.depth, level) : 1u };
    // The maximum is inclusive, so for a level 64 wide a box ending at 63 passes and one ending at
    // 64 fails. The minimum is tested first; the maximum is never below it, so the cast to
    // unsigned sees no negative value. The source box is not checked here.
    for (int axis = 0; axis < 3; ++axis)
        if (box.dst_min[axis] < 0 || (uint32_t)box.dst_max[axis] >= extent[axis])
            return "the blit's destination box lies outside the image";
    return nullptr;
}

/* The slice's draw inside its pass; `context` is the blit request. */
int vkpp_blit_draw(vkp_command_recorder *recorder, void *context)
{
    // The request belongs to vkpp_blit_aspect, which changes its layer and slice fields between
    // passes. This draw therefore has to run within the pass call it was given to.
    const vkp_blit_request *request = static_cast<const vkp_blit_request *>(context);
    vkp_meta_blit_state *op = &recorder->blit;
    vkp_job_builder builder;
    vkp_job_builder_init(&builder, recorder->memory, recorder->device);
    // The size comes from the operation state, which vkp_meta_blit_prepare set up before the first
    // pass was opened.
    const vkp_job_request size = vkp_meta_blit_requirements(op, recorder);
    const int status = vkp_job_reserve(&builder, &size, recorder);
    if (status == VKP_OK)
        vkp_meta_blit_slice(op, &builder, recorder, request);
    vkp_job_commit(&builder);
    return status;
}

void vkpp_blit_warn(const char *why)
{
    cdbg_print_error(CDBG_CHANNEL_WARN, "WARNING", "VK", VKPP_LOCATION, "vkCmdBlitImage", "%s\n", why);
}

/* One aspect of a region: a pass per destination layer and slice. */
int vkpp_blit_aspect(vkp_command_recorder *recorder, const vkp_image *source, const vkp_image *destination,
                     const VkImageBlit &r, const vkp_blit_box &box, VkFilter filter, VkImageAspectFlags aspect)
{
    /* The destination is loaded: the pixels of its tiles outside the box,
     * and the aspect not blitted, keep their contents. */
    vkp_internal_pass_desc desc = {};
    vkp_attachment_entry e = {};
    e.samples = 1;
    e.format = destination->format_id;
    e.valid = 1;
    e.layout_optimal = 1;
    // The aspects the destination view exposes. Colour keeps this value; depth and stencil replace
    // it below with everything the format holds.
    VkImageAspectFlags attached = VK_IMAGE_ASPECT_COLOR_BIT;
    if (aspect == VK_IMAGE_ASPECT_COLOR_BIT) {
        e.load = VKP_LOAD_NEEDED;
        e.store = VKP_STORE_NEEDED;
        e.stencil_store = VKP_STORE_DISCARD;
        desc.color = e;
    } else {
        /* An aspect the format lacks is neither loaded nor written. */
        const bool depth = vkp_format_has_depth(e.format), stencil = vkp_format_has_stencil(e.format);
        e.load = depth ? (uint8_t)VKP_LOAD_NEEDED : (uint8_t)VKP_LOAD_UNDEFINED;
        e.store = depth ? (uint8_t)VKP_STORE_NEEDED : (uint8_t)VKP_STORE_DISCARD;
        e.stencil_load = stencil ? (uint8_t)VKP_LOAD_NEEDED : (uint8_t)VKP_LOAD_UNDEFINED;
        e.stencil_store = stencil ? (uint8_t)VKP_STORE_NEEDED : (uint8_t)VKP_STORE_DISCARD;
        desc.depth = e;
        // Both aspects are attached although one is drawn, because the pass loads and stores both.
        // The aspect that is not blitted passes through the tile unchanged.
        attached = vkpp_depth_stencil_aspects(e.format);
    }
    // One pass serves all slices of this aspect, since they share a format and the load and store
    // choices.
    const vkp_tile_pass *pass = vkp_command_recorder_internal_pass(recorder, &desc);
    if (!pass) {
        vkpp_blit_warn("the blit pass of the format cannot be prepared");
        return VKP_ERROR_GPU_MEMORY;
    }

    vkp_blit_request request = {};
    request.source = source;
    request.source_level = r.srcSubresource.mipLevel;
    request.source_format = source->format_id;
    request.destination_format = destination->format_id;
    request.aspect = aspect;
    request.nearest = filter == VK_FILTER_NEAREST;
    // Packed as x, y, z of the first corner and then of the second: corner 1 goes to indices 3, 4
    // and 5. A first corner larger than the second is kept as it is, since that order makes the
    // blit mirror.
    for (int c = 0; c < 2; ++c) {
        request.source_offsets[3 * c + 0] = (float)box.src[c].x;
        request.source_offsets[3 * c + 1] = (float)box.src[c].y;
        request.source_offsets[3 * c + 2] = (float)box.src[c].z;
    }
    // The minimum fills indices 0 to 2 and the inclusive maximum indices 3 to 5.
    for (int axis = 0; axis < 3; ++axis) {
        request.destination_bounds[axis] = box.dst_min[axis];
        request.destination_bounds[3 + axis] = box.dst_max[axis];
    }
    // Done once per aspect, before any pass opens, so a program that can't be built leaves none of
    // this aspect's slices recorded. The layer and slice set later in the loop play no part in
    // this step.
    int status = vkp_meta_blit_prepare(&recorder->blit, &request, recorder);
    if (status != VKP_OK) {
        vkpp_blit_warn("the blit program cannot be built");
        return status;
    }

    const bool volume = destination->tmpl.dimensionality == 2;
    const uint32_t layers = volume ? 1u : r.dstSubresource.layerCount;
    // Inclusive bounds, so 1 is added. Destination z offsets of 2 and 6 give a box of 2 to 5 and 4
    // slices.
    const uint32_t slices = (uint32_t)(box.dst_max[2] - box.dst_min[2] + 1);
    const vkp_rect area = { box.dst_min[0], box.dst_min[1], box.dst_max[0], box.dst_max[1] };
    for (uint32_t l = 0; l < layers; ++l) {
        // Source and destination layers advance together from their own base layers. A volume
        // destination has one round here, which uses the source's base layer.
        request.source_layer = r.srcSubresource.baseArrayLayer + l;
        for (uint32_t k = 0; k < slices; ++k) {
            request.slice = k;
            // request.slice counts from 0 within the box, while this is the absolute slice or
            // layer of the destination. For a box of z 2 to 5, k = 1 is drawn into slice 3.
            // Without a volume, k stays 0 and the layer selects the target.
            const uint32_t slice = volume ? (uint32_t)box.dst_min[2] + k : r.dstSubresource.baseArrayLayer + l;
            const vkp_surface_record *surface;
            vkp_image_view_part view;
            vkp_image_slice_view(destination, r.dstSubresource.mipLevel, slice, attached, &surface, &view);
            const vkp_image_view_part *attachments[1] = { &view };
            vkp_framebuffer fb;
            vkpp_slice_framebuffer(surface, attachments, &fb);
            // Zeros are enough, as no aspect of the blit pass uses the clear load: each is either
            // loaded or undefined.
            const vkp_clear_values clear = {};
            status = vkp_command_recorder_transfer_pass(recorder, pass, &fb, &area, &clear, vkpp_blit_draw,
                                                        &request);
            if (status != VKP_OK)
                return status;
        }
    }
    return VKP_OK;
}

} // namespace

// Handles the regions in order and stops at the first refusal or failure, so passes of earlier
// regions stay recorded. All checks of a region are made before its first pass, so a refused
// region adds nothing.
int vkp_command_recorder_blit_image(vkp_command_recorder *recorder, const vkp_image *source,
                                    const vkp_image *destination, uint32_t count, const VkImageBlit *regions,
                                    VkFilter filter)
{
    for (uint32_t i = 0; i < count; ++i) {
        const VkImageBlit &r = regions[i];
        vkp_blit_box box;
        // A region with no destination extent on some axis is skipped before the refusal checks,
        // so it raises no warning even if its formats or aspects would be refused. The box is not
        // read in that case.
        if (!vkp_blit_region_box(&r, &box))
            continue;
        if (const char *why = vkpp_blit_refusal(source, destination, r, box, filter)) {
            vkpp_blit_warn(why);
            return VKP_ERROR_GPU_MEMORY;
        }
        /* Each aspect is drawn on its own, colour into a colour pass, depth
         * or stencil into a pass over the destination's depth/stencil
         * attachment. */
        const VkImageAspectFlags aspects = r.dstSubresource.aspectMask;
        // Walks the bits 1, 2 and 4, which are colour, depth and stencil. A mask of 6 gives two
        // rounds, depth first and then stencil, each with its own passes. The refusal check has
        // already turned away masks holding other bits.
        for (VkImageAspectFlags aspect = 1; aspect <= VK_IMAGE_ASPECT_STENCIL_BIT; aspect <<= 1) {
            if (!(aspects & aspect))
                continue;
            const int status = vkpp_blit_aspect(recorder, source, destination, r, box, filter, aspect);
            if (status != VKP_OK)
                return status;
        }
    }
    return VKP_OK;
}

/* ---- Recorded forms (simultaneous-use command buffers) ------------------------ */

namespace {

// The base is what the deferred list links and what leads back to the execute function. The other
// fields are the arguments needed to issue the command again.
struct recorded_fill {
    vkp_recorded_command base;
    VkBuffer buffer;
    // The size is never VK_WHOLE_SIZE here, since vkCmdFillBuffer replaces that value before it
    // creates the record.
    VkDeviceSize offset, size;
    uint32_t data;
};

struct recorded_copy {
    vkp_recorded_command base;
    uint32_t count;
    // Points to the array obtained from vkp_deferred_copy and not to the caller's, which need not
    // outlive the recording call. The array pointers in the other records follow the same rule.
    const VkBufferCopy *regions;
    VkBuffer source, destination;
};

struct recorded_image_copy {
    vkp_recorded_command base;
    uint32_t count;
    const VkBufferImageCopy *regions;
    VkImage image;
    VkBuffer buffer;
    VkImageLayout layout;
    // 1 copies from the image to the buffer and 0 the other way. It picks the command issued on
    // replay, so one record serves both directions.
    uint32_t to_buffer;
};

/* vkCmdCopyImage and vkCmdResolveImage: regions between two images. */
template <typename Region> struct recorded_images {
    vkp_recorded_command base;
    uint32_t count;
    const Region *regions;
    VkImage source, destination;
    VkImageLayout source_layout, destination_layout;
};

struct recorded_update {
    vkp_recorded_command base;
    // Held in 32 bits, matching the count that vkp_deferred_copy is given. Vulkan's limit of 65536
    // bytes for an update fits easily.
    uint32_t size;
    const void *data;
    VkBuffer buffer;
    VkDeviceSize offset;
};

// Replays through the public command, so the target gets the same state check as a direct call. If
// the target has a deferred list of its own, the fill is recorded again there instead of being
// executed.
void execute_fill(const recorded_fill *c, VkCommandBuffer target)
{
    vkCmdFillBuffer(target, c->buffer, c->offset, c->size, c->data);
}

void execute_copy(const recorded_copy *c, VkCommandBuffer target)
{
    vkCmdCopyBuffer(target, c->source, c->destination, c->count, c->regions);
}

void execute_image_copy(const recorded_image_copy *c, VkCommandBuffer target)
{
    if (c->to_buffer)
        vkCmdCopyImageToBuffer(target, c->image, c->layout, c->buffer, c->count, c->regions);
    else
        vkCmdCopyBufferToImage(target, c->buffer, c->image, c->layout, c->count, c->regions);
}

/* Both directions of image-buffer copies: recorded for later in a deferred
 * list, else copied now. */
void copy_image_buffer(VkCommandBuffer commandBuffer, VkImage image, VkImageLayout layout, VkBuffer buffer,
                       uint32_t count, const VkBufferImageCopy *regions, uint32_t to_buffer)
{
    vkp_command_buffer *cb = vkp_command_buffer_from_handle(commandBuffer);
    if (!vkp_command_buffer_accepts(cb, VKP_CHECK_E))
        return;
    // Handles and layout are stored unresolved; the image and buffer are looked up when the
    // command is replayed.
    if (cb->deferred_list) {
        recorded_image_copy *c = vkp_deferred_new<recorded_image_copy>(cb, execute_image_copy);
        const void *copy = nullptr;
        // The record is appended last, once its array has been copied and its fields are set. If
        // either allocation fails the list is left as it was, so a replay never meets a
        // half-filled record.
        if (c && vkp_deferred_copy(cb, regions, count, sizeof(VkBufferImageCopy), &copy)) {
            c->count = count;
            c->regions = static_cast<const VkBufferImageCopy *>(copy);
            c->image = image;
            c->buffer = buffer;
            c->layout = layout;
            c->to_buffer = to_buffer;
            vkp_deferred_list_append(cb->deferred_list, &c->base);
        }
        return;
    }
    // The layout is not passed on: the immediate copy works without it, and it is stored above
    // just so that the replayed command can be given the same arguments.
    vkp_command_buffer_note_status(
        cb, vkp_command_recorder_copy_image_buffer(cb->recorder, vkp_image_from_handle(image),
                                                   vkp_buffer_from_handle(buffer), count, regions, to_buffer));
}

// Shares its name with the image-buffer version above and differs in the record type.
// vkCmdCopyImage passes the name to images_command, and the region type selects this overload.
void execute_image_copy(const recorded_images<VkImageCopy> *c, VkCommandBuffer target)
{
    vkCmdCopyImage(target, c->source, c->source_layout, c->destination, c->destination_layout, c->count,
                   c->regions);
}

void execute_resolve(const recorded_images<VkImageResolve> *c, VkCommandBuffer target)
{
    vkCmdResolveImage(target, c->source, c->source_layout, c->destination, c->destination_layout, c->count,
                      c->regions);
}

/* An image-to-image command: recorded for later in a deferred list
 * (replayed by `execute`), else recorded now by `record`. */
template <typename Region>
void images_command(VkCommandBuffer commandBuffer, VkImage source, VkImageLayout source_layout, VkImage destination,
                    VkImageLayout destination_layout, uint32_t count, const Region *regions,
                    void (*execute)(const recorded_images<Region> *, VkCommandBuffer),
                    int (*record)(vkp_command_recorder *, const vkp_image *, const vkp_image *, uint32_t,
                                  const Region *))
{
    // Region is the one type that varies between copy and resolve. It sets the size of the copied
    // array and ties execute and record to the same kind of region, so a mismatched pair does not
    // compile.
    vkp_command_buffer *cb = vkp_command_buffer_from_handle(commandBuffer);
    if (!vkp_command_buffer_accepts(cb, VKP_CHECK_E))
        return;
    if (cb->deferred_list) {
        auto *c = vkp_deferred_new<recorded_images<Region>>(cb, execute);
        const void *copy = nullptr;
        if (c && vkp_deferred_copy(cb, regions, count, sizeof(Region), &copy)) {
            c->count = count;
            c->regions = static_cast<const Region *>(copy);
            c->source = source;
            c->destination = destination;
            c->source_layout = source_layout;
            c->destination_layout = destination_layout;
            vkp_deferred_list_append(cb->deferred_list, &c->base);
        }
        return;
    }
    // The recording function gets no layouts, so these matter to the replayed command alone.
    vkp_command_buffer_note_status(cb, record(cb->recorder, vkp_image_from_handle(source),
                                              vkp_image_from_handle(destination), count, regions));
}

// Separate from recorded_images because a blit also carries a filter, which the shared helper has
// no parameter for.
struct recorded_blit {
    vkp_recorded_command base;
    uint32_t count;
    const VkImageBlit *regions;
    VkImage source, destination;
    VkImageLayout source_layout, destination_layout;
    VkFilter filter;
};

void execute_blit(const recorded_blit *c, VkCommandBuffer target)
{
    vkCmdBlitImage(target, c->source, c->source_layout, c->destination, c->destination_layout, c->count,
                   c->regions, c->filter);
}

void execute_update(const recorded_update *c, VkCommandBuffer target)
{
    vkCmdUpdateBuffer(target, c->buffer, c->offset, c->size, c->data);
}

/* vkCmdClearColorImage and vkCmdClearDepthStencilImage, with the clear
 * values they built. */
struct recorded_clear {
    // One record for both image clears: by this point the colour or the depth and stencil values
    // are already in a vkp_clear_values, which is held by value and needs no separate copy.
    vkp_recorded_command base;
    uint32_t count;
    const VkImageSubresourceRange *ranges;
    VkImage image;
    vkp_clear_values clear;
};

// Declared ahead because the two functions refer to each other: clear_image stores this one for
// replay, and this one calls clear_image.
void execute_clear(const recorded_clear *c, VkCommandBuffer target);

// Shared end of the two image clear commands. The aspect mask of each range, not the command that
// was called, decides which of the clear values are used.
void clear_image(VkCommandBuffer commandBuffer, VkImage image, const vkp_clear_values &clear, uint32_t count,
                 const VkImageSubresourceRange *ranges)
{
    vkp_command_buffer *cb = vkp_command_buffer_from_handle(commandBuffer);
    if (!vkp_command_buffer_accepts(cb, VKP_CHECK_E))
        return;
    if (cb->deferred_list) {
        auto *c = vkp_deferred_new<recorded_clear>(cb, execute_clear);
        const void *copy = nullptr;
        if (c && vkp_deferred_copy(cb, ranges, count, sizeof(VkImageSubresourceRange), &copy)) {
            c->count = count;
            c->ranges = static_cast<const VkImageSubresourceRange *>(copy);
            c->image = image;
            c->clear = clear;
            vkp_deferred_list_append(cb->deferred_list, &c->base);
        }
        return;
    }
    vkp_command_buffer_note_status(
        cb, vkp_command_recorder_clear_image(cb->recorder, vkp_image_from_handle(image), &clear, count, ranges));
}

void execute_clear(const recorded_clear *c, VkCommandBuffer target)
{
    // Calls the shared helper and not a public command, as the values are already converted and
    // the record doesn't say which command they came from.
    clear_image(target, c->image, c->clear, c->count, c->ranges);
}

/* vkCmdClearAttachments of a secondary recorded for simultaneous use. */
struct recorded_clear_attachments {
    // Holds two arrays of independent length, both of which have to be copied before the record
    // may join the list.
    vkp_recorded_command base;
    uint32_t attachment_count, rect_count;
    const VkClearAttachment *attachments;
    const VkClearRect *rects;
};

void execute_clear_attachments(const recorded_clear_attachments *c, VkCommandBuffer target)
{
    vkCmdClearAttachments(target, c->attachment_count, c->attachments, c->rect_count, c->rects);
}

/* The request of the active subpass: colour positions without an
 * attachment, rectangles without area or layers and aspects the subpass
 * lacks clear nothing. False when nothing is left to clear. */
bool clear_request_of(const vkp_subpass_info &subpass, uint32_t attachment_count,
                      const VkClearAttachment *attachments, vkp_clear_request *request)
{
    // The request starts with no attachment marked as cleared and with full write masks: 15 has
    // all four colour component bits set and 255 all eight stencil bits.
    memset(request, 0, sizeof(*request));
    request->color_write_mask = 15;
    request->stencil_write_mask = 255;
    bool any = false;
    for (uint32_t a = 0; a < attachment_count; ++a) {
        const VkClearAttachment &c = attachments[a];
        if (c.aspectMask & VK_IMAGE_ASPECT_COLOR_BIT) {
            // Checked against both limits before it is used as an index. VK_ATTACHMENT_UNUSED is
            // the largest 32-bit value, so it fails the first comparison and the entry is skipped.
            const uint32_t j = c.colorAttachment;
            if (j >= subpass.color_count || j >= VKP_META_DRAW_TARGETS ||
                subpass.color_slot[j] == VKP_SLOT_UNUSED)
                continue;
            // The colour is copied as raw bytes, so float, signed and unsigned clear values all
            // keep their bits, whichever member of the union the caller filled.
            memcpy(&request->colors[j], &c.clearValue.color, sizeof(request->colors[j]));
            request->color_cleared[j] = 1;
            any = true;
        }
        // has_depth stands for the whole depth/stencil attachment here: without it, the stencil
        // bit is passed over as well.
        if (!subpass.has_depth)
            continue;
        // When two entries name the same aspect, the later one overwrites the value, so the last
        // in the array wins. The same holds for two entries with one colour position.
        if (c.aspectMask & VK_IMAGE_ASPECT_DEPTH_BIT) {
            request->depth = c.clearValue.depthStencil.depth;
            request->depth_cleared = 1;
            any = true;
        }
        if (c.aspectMask & VK_IMAGE_ASPECT_STENCIL_BIT) {
            request->stencil = c.clearValue.depthStencil.stencil;
            request->stencil_cleared = 1;
            any = true;
        }
    }
    return any;
}

} // namespace

VKP_EXPORT void VKAPI_CALL vkCmdCopyBuffer(VkCommandBuffer commandBuffer, VkBuffer srcBuffer,
                                           VkBuffer dstBuffer, uint32_t regionCount,
                                           const VkBufferCopy *pRegions)
{
    vkp_command_buffer *cb = vkp_command_buffer_from_handle(commandBuffer);
    if (!vkp_command_buffer_accepts(cb, VKP_CHECK_E))
        return;
    if (cb->deferred_list) {
        recorded_copy *c = vkp_deferred_new<recorded_copy>(cb, execute_copy);
        const void *regions = nullptr;
        if (c && vkp_deferred_copy(cb, pRegions, regionCount, sizeof(VkBufferCopy), &regions)) {
            c->count = regionCount;
            c->regions = static_cast<const VkBufferCopy *>(regions);
            c->source = srcBuffer;
            c->destination = dstBuffer;
            vkp_deferred_list_append(cb->deferred_list, &c->base);
        }
        return;
    }
    // The handles become GPU addresses at this point, for a direct call as well as for a replay,
    // because the deferred branch above keeps the handles themselves.
    vkp_command_buffer_note_status(
        cb, vkp_command_recorder_copy_buffer(cb->recorder,
                                             vkp_buffer_from_handle(srcBuffer)->gpu_address,
                                             vkp_buffer_from_handle(dstBuffer)->gpu_address,
                                             regionCount, pRegions));
}

VKP_EXPORT void VKAPI_CALL vkCmdCopyBufferToImage(VkCommandBuffer commandBuffer, VkBuffer srcBuffer,
                                                  VkImage dstImage, VkImageLayout dstImageLayout,
                                                  uint32_t regionCount, const VkBufferImageCopy *pRegions)
{
    // The helper takes the image before the buffer in both directions. The final 0 makes the
    // buffer the source.
    copy_image_buffer(commandBuffer, dstImage, dstImageLayout, srcBuffer, regionCount, pRegions, 0);
}

VKP_EXPORT void VKAPI_CALL vkCmdCopyImageToBuffer(VkCommandBuffer commandBuffer, VkImage srcImage,
                                                  VkImageLayout srcImageLayout, VkBuffer dstBuffer,
                                                  uint32_t regionCount, const VkBufferImageCopy *pRegions)
{
    copy_image_buffer(commandBuffer, srcImage, srcImageLayout, dstBuffer, regionCount, pRegions, 1);
}

VKP_EXPORT void VKAPI_CALL vkCmdCopyImage(VkCommandBuffer commandBuffer, VkImage srcImage,
                                          VkImageLayout srcImageLayout, VkImage dstImage,
                                          VkImageLayout dstImageLayout, uint32_t regionCount,
                                          const VkImageCopy *pRegions)
{
    images_command(commandBuffer, srcImage, srcImageLayout, dstImage, dstImageLayout, regionCount, pRegions,
                   execute_image_copy, vkp_command_recorder_copy_image);
}

VKP_EXPORT void VKAPI_CALL vkCmdResolveImage(VkCommandBuffer commandBuffer, VkImage srcImage,
                                             VkImageLayout srcImageLayout, VkImage dstImage,
                                             VkImageLayout dstImageLayout, uint32_t regionCount,
                                             const VkImageResolve *pRegions)
{
    images_command(commandBuffer, srcImage, srcImageLayout, dstImage, dstImageLayout, regionCount, pRegions,
                   execute_resolve, vkp_command_recorder_resolve_image);
}

VKP_EXPORT void VKAPI_CALL vkCmdBlitImage(VkCommandBuffer commandBuffer, VkImage srcImage,
                                          VkImageLayout srcImageLayout, VkImage dstImage,
                                          VkImageLayout dstImageLayout, uint32_t regionCount,
                                          const VkImageBlit *pRegions, VkFilter filter)
{
    vkp_command_buffer *cb = vkp_command_buffer_from_handle(commandBuffer);
    if (!vkp_command_buffer_accepts(cb, VKP_CHECK_E))
        return;
    if (cb->deferred_list) {
        auto *c = vkp_deferred_new<recorded_blit>(cb, execute_blit);
        const void *copy = nullptr;
        // The regions are copied for the later replay; box and format checks wait until then, so a
        // region that can't be blitted is reported at replay and not here.
        if (c && vkp_deferred_copy(cb, pRegions, regionCount, sizeof(VkImageBlit), &copy)) {
            c->count = regionCount;
            c->regions = static_cast<const VkImageBlit *>(copy);
            c->source = srcImage;
            c->destination = dstImage;
            c->source_layout = srcImageLayout;
            c->destination_layout = dstImageLayout;
            c->filter = filter;
            vkp_deferred_list_append(cb->deferred_list, &c->base);
        }
        return;
    }
    vkp_command_buffer_note_status(
        cb, vkp_command_recorder_blit_image(cb->recorder, vkp_image_from_handle(srcImage),
                                            vkp_image_from_handle(dstImage), regionCount, pRegions, filter));
}

VKP_EXPORT void VKAPI_CALL vkCmdFillBuffer(VkCommandBuffer commandBuffer, VkBuffer dstBuffer,
                                           VkDeviceSize dstOffset, VkDeviceSize size,
                                           uint32_t data)
{
    vkp_command_buffer *cb = vkp_command_buffer_from_handle(commandBuffer);
    if (!vkp_command_buffer_accepts(cb, VKP_CHECK_E))
        return;
    // Looked up before the two paths part, because resolving the size below needs the buffer in
    // either case.
    const vkp_buffer *buffer = vkp_buffer_from_handle(dstBuffer);
    /* Resolved now: a recorded fill keeps the size the call computed. */
    if (size == VK_WHOLE_SIZE)
        size = buffer->size > dstOffset ? buffer->size - dstOffset : 0;
    if (cb->deferred_list) {
        // The assignment below replaces the whole record, so it lists c->base first to keep what
        // vkp_deferred_new stored there. No array has to be copied, which leaves one allocation to
        // check.
        if (recorded_fill *c = vkp_deferred_new<recorded_fill>(cb, execute_fill)) {
            *c = { c->base, dstBuffer, dstOffset, size, data };
            vkp_deferred_list_append(cb->deferred_list, &c->base);
        }
        return;
    }
    vkp_command_buffer_note_status(
        cb, vkp_command_recorder_fill_buffer(cb->recorder, buffer->gpu_address, dstOffset, size,
                                             data));
}

VKP_EXPORT void VKAPI_CALL vkCmdUpdateBuffer(VkCommandBuffer commandBuffer, VkBuffer dstBuffer,
                                             VkDeviceSize dstOffset, VkDeviceSize dataSize,
                                             const void *pData)
{
    vkp_command_buffer *cb = vkp_command_buffer_from_handle(commandBuffer);
    if (!vkp_command_buffer_accepts(cb, VKP_CHECK_E))
        return;
    if (cb->deferred_list) {
        recorded_update *c = vkp_deferred_new<recorded_update>(cb, execute_update);
        const void *copy = nullptr;
        // The data is copied as dataSize elements of one byte. On replay,
        // vkp_command_recorder_update_buffer copies it once more, into the target's own staging
        // memory.
        if (c && vkp_deferred_copy(cb, pData, (uint32_t)dataSize, 1, &copy)) {
            c->size = (uint32_t)dataSize;
            c->data = copy;
            c->buffer = dstBuffer;
            c->offset = dstOffset;
            vkp_deferred_list_append(cb->deferred_list, &c->base);
        }
        return;
    }
    vkp_command_buffer_note_status(
        cb, vkp_command_recorder_update_buffer(cb->recorder,
                                               vkp_buffer_from_handle(dstBuffer)->gpu_address,
                                               dstOffset, dataSize, pData));
}

VKP_EXPORT void VKAPI_CALL vkCmdClearColorImage(VkCommandBuffer commandBuffer, VkImage image,
                                                VkImageLayout imageLayout, const VkClearColorValue *pColor,
                                                uint32_t rangeCount, const VkImageSubresourceRange *pRanges)
{
    (void)imageLayout;
    vkp_clear_values clear = {};
    // Only colour 0 is set, as the clear pass has a single colour attachment. The bytes are copied
    // without conversion, so integer and float colours both arrive intact.
    memcpy(clear.color[0], pColor, sizeof(clear.color[0]));
    clear_image(commandBuffer, image, clear, rangeCount, pRanges);
}

VKP_EXPORT void VKAPI_CALL vkCmdClearDepthStencilImage(VkCommandBuffer commandBuffer, VkImage image,
                                                       VkImageLayout imageLayout,
                                                       const VkClearDepthStencilValue *pDepthStencil,
                                                       uint32_t rangeCount, const VkImageSubresourceRange *pRanges)
{
    (void)imageLayout;
    // Starts from zeros, so the colour entries have a defined value although a depth/stencil clear
    // doesn't use them.
    vkp_clear_values clear = {};
    clear.depth = pDepthStencil->depth;
    clear.stencil = pDepthStencil->stencil;
    clear_image(commandBuffer, image, clear, rangeCount, pRanges);
}

VKP_EXPORT void VKAPI_CALL vkCmdClearAttachments(VkCommandBuffer commandBuffer, uint32_t attachmentCount,
                                                 const VkClearAttachment *pAttachments, uint32_t rectCount,
                                                 const VkClearRect *pRects)
{
    vkp_command_buffer *cb = vkp_command_buffer_from_handle(commandBuffer);
    if (!vkp_command_buffer_accepts(cb, VKP_CHECK_E))
        return;
    // Recorded with no look at the render pass: subpass, formats and rectangles are worked out on
    // replay, from the state the target command buffer has then.
    if (cb->deferred_list) {
        auto *c = vkp_deferred_new<recorded_clear_attachments>(cb, execute_clear_attachments);
        const void *attachments = nullptr, *rects = nullptr;
        if (c && vkp_deferred_copy(cb, pAttachments, attachmentCount, sizeof(VkClearAttachment), &attachments) &&
            vkp_deferred_copy(cb, pRects, rectCount, sizeof(VkClearRect), &rects)) {
            c->attachment_count = attachmentCount;
            c->rect_count = rectCount;
            c->attachments = static_cast<const VkClearAttachment *>(attachments);
            c->rects = static_cast<const VkClearRect *>(rects);
            vkp_deferred_list_append(cb->deferred_list, &c->base);
        }
        return;
    }
    // A further check that applies to the immediate path alone, since the lookups below depend on
    // the current pass state and a deferred record does not.
    if (!vkp_command_buffer_accepts(cb, VKP_CHECK_S))
        return;
    const auto *pass = static_cast<const vkp_render_pass *>(cb->render_pass);
    // Without a pass, with a subpass index past its end or without rectangles there is nothing to
    // clear, and the command ends with no status noted. The index test protects the array access
    // that follows.
    if (!pass || cb->subpass >= pass->subpass_count || rectCount == 0)
        return;
    // The subpass says which positions are used, and its tile pass holds the formats and sample
    // counts of the attachments behind them.
    const vkp_subpass_info &subpass = pass->subpasses[cb->subpass];
    const vkp_tile_pass &tile = pass->tile_passes[subpass.tile_pass];
    vkp_clear_request request;
    if (!clear_request_of(subpass, attachmentCount, pAttachments, &request))
        return;

    /* Formats and sample count by colour position; the last used colour
     * reference gives the sample count. */
    vkp_format_id formats[VKP_META_DRAW_TARGETS] = {};
    // Zero stays in place for whatever the subpass lacks: a depth format of 0 means no
    // depth/stencil attachment, and unused colour positions keep a format of 0.
    uint32_t samples = 0, depth_format = 0;
    if (subpass.has_depth) {
        samples = tile.depth.entry.samples;
        depth_format = tile.depth.entry.format;
    }
    // Limited to the size of the formats array, so the loop below can't write past it.
    const uint32_t colors = subpass.color_count < VKP_META_DRAW_TARGETS ? subpass.color_count
                                                                          : VKP_META_DRAW_TARGETS;
    for (uint32_t j = 0; j < colors; ++j) {
        const uint32_t slot = subpass.color_slot[j];
        // A position is a subpass colour index, whereas a slot is a place in the tile pass. The
        // slot is checked before it indexes tile.colors.
        if (slot == VKP_SLOT_UNUSED || slot >= VKP_TILE_SLOTS)
            continue;
        formats[j] = tile.colors[slot].entry.format;
        samples = tile.colors[slot].entry.samples;
    }

    /* Up to 16 rectangles on the stack, more from the command allocator. */
    vkp_clear_rect local[16];
    vkp_clear_rect *rects = local;
    if (rectCount > 16) {
        // Comes from the recorder's host allocator and is given back through the same allocator at
        // the end. On failure the function can return at once, since nothing else is held yet.
        rects = static_cast<vkp_clear_rect *>(cb->recorder->host.pfnAllocation(
            cb->recorder->host.pUserData, sizeof(vkp_clear_rect) * (size_t)rectCount, 8,
            VK_SYSTEM_ALLOCATION_SCOPE_COMMAND));
        if (!rects) {
            vkp_command_buffer_note_status(cb, VKP_ERROR_HOST_MEMORY);
            return;
        }
    }
    uint32_t n = 0;
    for (uint32_t r = 0; r < rectCount; ++r) {
        const VkClearRect &c = pRects[r];
        // Empty extents and counts are dropped before 1 is subtracted below, where a 0 would wrap
        // to the largest value. Negative offsets are dropped because the request holds unsigned
        // coordinates.
        if (c.rect.extent.width == 0 || c.rect.extent.height == 0 || c.layerCount == 0 ||
            c.rect.offset.x < 0 || c.rect.offset.y < 0)
            continue;
        // Turns offset and size into inclusive bounds. Offset 10, 20 with extent 30 by 40, base
        // layer 2 and 3 layers becomes 10, 20, 39, 59, 2, 4. Writing at n packs the kept
        // rectangles together, and n can't pass the array's end because it never exceeds r.
        rects[n++] = { (uint32_t)c.rect.offset.x, (uint32_t)c.rect.offset.y,
                       (uint32_t)c.rect.offset.x + c.rect.extent.width - 1,
                       (uint32_t)c.rect.offset.y + c.rect.extent.height - 1, c.baseArrayLayer,
                       c.baseArrayLayer + c.layerCount - 1 };
    }
    request.rect_count = n;
    // The request borrows the array, so the memory must stay until the recorder call below has
    // returned.
    request.rects = rects;
    // When every rectangle was dropped nothing is recorded, but control still reaches the release
    // below, so the allocated array is freed in that case too.
    if (n > 0)
        vkp_command_buffer_note_status(cb, vkp_command_recorder_clear_attachments(cb->recorder, &request, colors,
                                                                                  samples, formats, depth_format));
    if (rects != local)
        cb->recorder->host.pfnFree(cb->recorder->host.pUserData, rects);
}

// Turns a region's corner pairs into a destination box with ordered, inclusive bounds plus
// matching source corners. Returns 0 if the destination is empty on some axis; the box may then be
// partly written and must not be used. The image sizes are not known here, so bounds are left to
// vkpp_blit_refusal.
int vkp_blit_region_box(const VkImageBlit *region, vkp_blit_box *box)
{
    const VkOffset3D *d = region->dstOffsets;
    const VkOffset3D *s = region->srcOffsets;
    // Indexed by corner and then by axis, so one loop can treat x, y and z alike. The source copy
    // is not const, because its corners may be swapped below.
    const int32_t dst[2][3] = { { d[0].x, d[0].y, d[0].z }, { d[1].x, d[1].y, d[1].z } };
    int32_t src[2][3] = { { s[0].x, s[0].y, s[0].z }, { s[1].x, s[1].y, s[1].z } };
    for (int axis = 0; axis < 3; ++axis) {
        // Only the destination is tested for emptiness. Equal source corners on an axis are passed
        // through unchanged.
        if (dst[0][axis] == dst[1][axis])
            return 0;
        // Forward: corners 0 and 64 give a minimum of 0 and an inclusive maximum of 63, and the
        // source corners keep their order.
        if (dst[1][axis] > dst[0][axis]) {
            box->dst_min[axis] = dst[0][axis];
            box->dst_max[axis] = dst[1][axis] - 1;
        } else {
            /* Backwards: the texels from dst[1] up to dst[0] - 1, sampled
             * from the source corners in the opposite order. */
            box->dst_min[axis] = dst[1][axis];
            box->dst_max[axis] = dst[0][axis] - 1;
            // Swaps the source on this axis alone, so the mirroring is carried by the source
            // corners. With destination 64 to 0 and source 0 to 32, the box is 0 to 63 and the
            // source runs from 32 to 0. If the source was reversed too, 32 to 0, the swap gives 0
            // to 32 and the two mirrorings cancel.
            int32_t t = src[0][axis];
            src[0][axis] = src[1][axis];
            src[1][axis] = t;
        }
    }
    // Written after all three axes are settled, since each corner combines values from every axis.
    for (int c = 0; c < 2; ++c)
        box->src[c] = { src[c][0], src[c][1], src[c][2] };
    return 1;
}
