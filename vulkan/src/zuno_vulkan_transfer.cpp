/* Transfers: vkCmdCopyBuffer, vkCmdFillBuffer, vkCmdUpdateBuffer and the
 * recorder operations behind them, the image-buffer copies,
 * vkCmdCopyImage and vkCmdResolveImage. Each recorded unit (a fill, one copied region) is reserved, written by its meta operation and committed
 * on its own, so a failed reservation leaves earlier units recorded. */
#include <string.h>

#include "vulkan/src/zuno_vulkan_command.h"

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
    vkp_meta_copy_buffer_state *op = &recorder->copy_buffer;
    if (!op->binding.program)
        return VKP_ERROR_GPU_MEMORY;     /* the library program was never built */
    vkp_job_builder builder;
    vkp_job_builder_init(&builder, recorder->memory, recorder->device);
    const int status = vkp_job_reserve(&builder, &op->request, recorder);
    if (status == VKP_OK)
        vkp_meta_copy_buffer(op, &builder, &recorder->draw, recorder, source, destination, size);
    vkp_job_commit(&builder);
    return status;
}

int vkp_command_recorder_fill_buffer(vkp_command_recorder *recorder, uint64_t buffer,
                                     uint64_t offset, uint64_t size, uint32_t data)
{
    vkp_meta_fill_buffer_state *op = &recorder->fill;
    if (!op->binding.program)
        return VKP_ERROR_GPU_MEMORY;
    /* A fill of no words records nothing; a long one a job per piece. */
    const uint64_t bytes = size / 4 * 4;
    for (uint64_t done = 0; done < bytes; done += vkpp_max_job_bytes) {
        const uint64_t piece = bytes - done < vkpp_max_job_bytes ? bytes - done : vkpp_max_job_bytes;
        vkp_job_builder builder;
        vkp_job_builder_init(&builder, recorder->memory, recorder->device);
        const int status = vkp_job_reserve(&builder, &op->request, recorder);
        if (status == VKP_OK)
            vkp_meta_fill_buffer(op, &builder, &recorder->draw, recorder, buffer + offset + done,
                                 (uint32_t)(piece / 4), data, 1);
        vkp_job_commit(&builder);
        if (status != VKP_OK)
            return status;
    }
    return VKP_OK;
}

int vkp_command_recorder_copy_buffer(vkp_command_recorder *recorder, uint64_t source,
                                     uint64_t destination, uint32_t count,
                                     const VkBufferCopy *regions)
{
    for (uint32_t i = 0; i < count; ++i) {
        const VkBufferCopy &r = regions[i];
        uint64_t done = 0;
        do {
            const uint64_t piece = r.size - done < vkpp_max_job_bytes ? r.size - done : vkpp_max_job_bytes;
            const int status = vkpp_copy_range(recorder, source + r.srcOffset + done,
                                               destination + r.dstOffset + done, piece);
            if (status != VKP_OK)
                return status;
            done += piece;
        } while (done < r.size);
    }
    return VKP_OK;
}

int vkp_command_recorder_update_buffer(vkp_command_recorder *recorder, uint64_t buffer,
                                       uint64_t offset, uint64_t size, const void *data)
{
    void *staging = vkp_command_memory_alloc_gpu(recorder->memory, size, 64);
    if (!staging)
        return VKP_ERROR_GPU_MEMORY;
    memcpy(staging, data, (size_t)size);
    return vkpp_copy_range(recorder, reinterpret_cast<uintptr_t>(staging), buffer + offset, size);
}

/* ---- Recorded forms (simultaneous-use command buffers) ------------------------ */

namespace {

struct recorded_fill {
    vkp_recorded_command base;
    VkBuffer buffer;
    VkDeviceSize offset, size;
    uint32_t data;
};

struct recorded_copy {
    vkp_recorded_command base;
    uint32_t count;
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
    uint32_t size;
    const void *data;
    VkBuffer buffer;
    VkDeviceSize offset;
};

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
    if (cb->deferred_list) {
        recorded_image_copy *c = vkp_deferred_new<recorded_image_copy>(cb, execute_image_copy);
        const void *copy = nullptr;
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
    vkp_command_buffer_note_status(
        cb, vkp_command_recorder_copy_image_buffer(cb->recorder, vkp_image_from_handle(image),
                                                   vkp_buffer_from_handle(buffer), count, regions, to_buffer));
}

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
    vkp_command_buffer_note_status(cb, record(cb->recorder, vkp_image_from_handle(source),
                                              vkp_image_from_handle(destination), count, regions));
}

void execute_update(const recorded_update *c, VkCommandBuffer target)
{
    vkCmdUpdateBuffer(target, c->buffer, c->offset, c->size, c->data);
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

VKP_EXPORT void VKAPI_CALL vkCmdFillBuffer(VkCommandBuffer commandBuffer, VkBuffer dstBuffer,
                                           VkDeviceSize dstOffset, VkDeviceSize size,
                                           uint32_t data)
{
    vkp_command_buffer *cb = vkp_command_buffer_from_handle(commandBuffer);
    if (!vkp_command_buffer_accepts(cb, VKP_CHECK_E))
        return;
    const vkp_buffer *buffer = vkp_buffer_from_handle(dstBuffer);
    /* Resolved now: a recorded fill keeps the size the call computed. */
    if (size == VK_WHOLE_SIZE)
        size = buffer->size > dstOffset ? buffer->size - dstOffset : 0;
    if (cb->deferred_list) {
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
