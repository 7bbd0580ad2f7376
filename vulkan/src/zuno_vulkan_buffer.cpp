/* Buffers: a host record with the buffer's size and usage and, once bound,
 * its GPU address. The memory it is bound to owns the GPU block. Buffer
 * views: a formatted window on a bound buffer whose texture descriptor and
 * storage-image record are written once, at creation. */
#include "vulkan/src/zuno_vulkan_priv.h"

#include "vulkan/vkp_boundary.h"

/* Uniform buffers are read in 16-byte units; descriptors and storage need
 * 256-byte alignment, everything else 64. Lazily allocated memory (type 2)
 * is never offered to buffers. */
#define VKPP_UNIFORM_UNIT 16u
#define VKPP_DESCRIPTOR_ALIGNMENT 256u
#define VKPP_BUFFER_ALIGNMENT 64u
// A bit mask of memory type indices: 3 offers types 0 and 1, while type 2 would be bit value 4.
#define VKPP_BUFFER_MEMORY_TYPES 3u

// Makes the host record alone; the buffer has no usable GPU address until a bind stores one.
VKP_EXPORT VkResult VKAPI_CALL vkCreateBuffer(VkDevice device, const VkBufferCreateInfo *pCreateInfo,
                                              const VkAllocationCallbacks *pAllocator,
                                              VkBuffer *pBuffer)
{
    /* No external memory is imported or exported. */
    auto *external = static_cast<const VkExternalMemoryBufferCreateInfo *>(
        vkp_chain_find(pCreateInfo->pNext, VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO));
    // Refused before anything is allocated, so there is nothing to undo. A chained structure with
    // handleTypes 0 asks for nothing and is accepted.
    if (external && external->handleTypes)
        return VK_ERROR_INVALID_EXTERNAL_HANDLE;
    auto *b = static_cast<vkp_buffer *>(
        vkp_object_alloc(device, pAllocator, sizeof(vkp_buffer), VKP_KIND_BUFFER, nullptr));
    if (!b)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    b->size = pCreateInfo->size;
    b->usage = pCreateInfo->usage;
    b->flags = pCreateInfo->flags;
    *pBuffer = reinterpret_cast<VkBuffer>(b);
    return VK_SUCCESS;
}

// Frees the host record. The device memory the buffer was bound to is left alone and may still
// serve other buffers.
VKP_EXPORT void VKAPI_CALL vkDestroyBuffer(VkDevice device, VkBuffer buffer,
                                           const VkAllocationCallbacks *pAllocator)
{
    vkp_object_free(device, pAllocator, vkp_buffer_from_handle(buffer));
}

// Shared by both query entry points, so they report the same values for a buffer.
static void vkpp_buffer_requirements(const vkp_buffer *b, VkMemoryRequirements *r)
{
    r->size = b->size;
    // Rounds up to whole 16-byte units, so that reading the last unit stays inside the buffer's
    // memory: 100 becomes (100 + 15) & ~15 = 112, and 112 stays 112.
    if (b->usage & VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT)
        r->size = (b->size + VKPP_UNIFORM_UNIT - 1) & ~uint64_t(VKPP_UNIFORM_UNIT - 1);
    const VkBufferUsageFlags descriptor_usage = VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT |
                                                VK_BUFFER_USAGE_STORAGE_TEXEL_BUFFER_BIT |
                                                VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    // One usage bit from the descriptor set is enough for 256, whatever else the buffer is used
    // for; a buffer with uniform usage alone gets 64.
    r->alignment = (b->usage & descriptor_usage) ? VKPP_DESCRIPTOR_ALIGNMENT : VKPP_BUFFER_ALIGNMENT;
    r->memoryTypeBits = VKPP_BUFFER_MEMORY_TYPES;
}

VKP_EXPORT void VKAPI_CALL vkGetBufferMemoryRequirements(VkDevice device, VkBuffer buffer,
                                                         VkMemoryRequirements *pMemoryRequirements)
{
    (void)device;
    vkpp_buffer_requirements(vkp_buffer_from_handle(buffer), pMemoryRequirements);
}

VKP_EXPORT void VKAPI_CALL vkGetBufferMemoryRequirements2KHR(
    VkDevice device, const VkBufferMemoryRequirementsInfo2 *pInfo,
    VkMemoryRequirements2 *pMemoryRequirements)
{
    (void)device;
    vkpp_buffer_requirements(vkp_buffer_from_handle(pInfo->buffer),
                             &pMemoryRequirements->memoryRequirements);
    vkp_requirements_no_dedicated(pMemoryRequirements);
}

// Answers a chained dedicated-allocation query with no on both counts; without one in the chain it
// does nothing.
void vkp_requirements_no_dedicated(VkMemoryRequirements2 *requirements)
{
    // The search may start at the structure itself, because it begins with sType and pNext like
    // the other chain members. The cast drops the const that the search adds: the structure found
    // is the caller's output.
    auto *dedicated = static_cast<VkMemoryDedicatedRequirements *>(const_cast<void *>(
        vkp_chain_find(requirements, VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS)));
    if (dedicated) {
        dedicated->prefersDedicatedAllocation = VK_FALSE;
        dedicated->requiresDedicatedAllocation = VK_FALSE;
    }
}

// Stores the sum of the allocation's address and the offset, so an allocation at 0x10000 with
// offset 0x100 gives 0x10100. The memory handle is not kept, so the memory has to outlive the
// GPU's use of the buffer.
static void vkpp_bind(VkBuffer buffer, VkDeviceMemory memory, VkDeviceSize offset)
{
    vkp_buffer_from_handle(buffer)->gpu_address =
        vkp_gpu_allocation_address(&vkp_device_memory_from_handle(memory)->allocation) + offset;
}

VKP_EXPORT VkResult VKAPI_CALL vkBindBufferMemory(VkDevice device, VkBuffer buffer,
                                                  VkDeviceMemory memory, VkDeviceSize memoryOffset)
{
    (void)device;
    vkpp_bind(buffer, memory, memoryOffset);
    return VK_SUCCESS;
}

VKP_EXPORT VkResult VKAPI_CALL vkBindBufferMemory2KHR(VkDevice device, uint32_t bindInfoCount,
                                                      const VkBindBufferMemoryInfo *pBindInfos)
{
    (void)device;
    // A bind is plain address arithmetic that cannot fail, so there is no partly bound result to
    // report.
    for (uint32_t i = 0; i < bindInfoCount; ++i)
        vkpp_bind(pBindInfos[i].buffer, pBindInfos[i].memory, pBindInfos[i].memoryOffset);
    return VK_SUCCESS;
}

/* ---- Buffer views ---------------------------------------------------------- */

/* A uniform texel buffer's texture descriptor points at one 16-byte surface
 * record. */
#define VKPP_BUFFER_VIEW_PAYLOAD 16u

// Brings a new view to a state in which its payload can be released, even when the build stops
// before filling it.
void vkp_buffer_view_clear(vkp_buffer_view *view)
{
    memset(&view->descriptors, 0, sizeof(view->descriptors));
    view->gpu_address = 0;
    view->format_id = 0;
    view->range = 0;
    memset(&view->payload, 0, sizeof(view->payload));
}

// Fills the view for the texel usages its buffer has. The view should have been cleared first: the
// descriptor of a usage that is not asked for is left as it was. After a failure the payload still
// belongs to the caller, who releases it.
int vkp_buffer_view_build(vkp_buffer_view *view, vkp_device_context *context,
                          vkp_format_id format, uint64_t gpu_address, uint32_t range,
                          bool uniform_texel, bool storage_texel)
{
    view->gpu_address = gpu_address;
    view->format_id = format;
    view->range = range;
    // Without a texel usage no shader reads through the view, so address, format and range are
    // enough.
    if (!uniform_texel && !storage_texel)
        return VKP_OK;

    /* One linear row of texels: a single surface whose plane 0 is the
     * viewed bytes. */
    vkp_surface_record surface = {};
    surface.planes[0].address = gpu_address;
    surface.planes[0].slice_size = range;
    // The description points at these locals, so it is valid during this call alone.
    const vkp_surface_record *groups[1] = { &surface };
    const uint32_t texel = vkp_format_plane_block_bytes(format, 0);
    vkp_view_desc desc = {};
    desc.view_type = 0;
    desc.layout = VKP_IMAGE_LAYOUT_LINEAR;
    desc.format = format;
    desc.image_format = format;
    // Whole texels only: 100 bytes of a 16-byte format give 6, and the last 4 bytes are out of
    // reach. A format without a block size gives width 0 instead of a division by zero.
    desc.width = texel ? range / texel : 0;
    desc.height = 1;
    desc.depth = 1;
    desc.layers = 1;
    desc.levels = 1;
    desc.samples = 1;
    desc.surface_groups = 1;
    // The identity swizzle: component c reads component c.
    for (uint8_t c = 0; c < 4; ++c)
        desc.swizzle[c] = c;
    desc.planes = groups;

    if (uniform_texel) {
        // The one step here that can fail, as it takes GPU memory for the surface record. It runs
        // before the storage record is written.
        const int status = vkp_view_texture_emit(&view->descriptors.texture, &view->payload,
                                                 context, &desc, VKPP_BUFFER_VIEW_PAYLOAD);
        if (status != VKP_OK)
            return status;
    }
    /* Format word and byte offset come from the view itself. */
    if (storage_texel)
        vkp_storage_image_emit(&view->descriptors.storage, &desc, 0, 0, 0);
    return VKP_OK;
}

// The buffer has to be bound already: its address is read here and written into the descriptors,
// and a later bind would not reach them.
VKP_EXPORT VkResult VKAPI_CALL vkCreateBufferView(VkDevice device,
                                                  const VkBufferViewCreateInfo *pCreateInfo,
                                                  const VkAllocationCallbacks *pAllocator,
                                                  VkBufferView *pView)
{
    vkp_host_allocator object;
    auto *view = static_cast<vkp_buffer_view *>(vkp_object_alloc(
        device, pAllocator, sizeof(vkp_buffer_view), VKP_KIND_BUFFER_VIEW, &object));
    if (!view)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    // Must come before the build, since the failure path below releases the payload whether or not
    // the build got as far as filling it.
    vkp_buffer_view_clear(view);
    vkp_buffer *buffer = vkp_buffer_from_handle(pCreateInfo->buffer);
    view->buffer = buffer;
    // VK_WHOLE_SIZE means from the offset to the end: a 1000-byte buffer viewed from offset 256
    // gives 744.
    const uint64_t range = pCreateInfo->range == VK_WHOLE_SIZE
                               ? buffer->size - pCreateInfo->offset : pCreateInfo->range;
    const int status = vkp_buffer_view_build(
        view, &vkp_device_from_handle(device)->context, vkp_format_from_vk(pCreateInfo->format),
        buffer->gpu_address + pCreateInfo->offset, uint32_t(range),
        (buffer->usage & VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT) != 0,
        (buffer->usage & VK_BUFFER_USAGE_STORAGE_TEXEL_BUFFER_BIT) != 0);
    // Undoes the creation in reverse: first the GPU payload, whose record lies inside the view,
    // then the view through the callbacks it was allocated with. pView is left unwritten.
    if (status != VKP_OK) {
        vkp_gpu_allocation_term(&view->payload);
        object.pfnFree(object.pUserData, view);
        return vkp_result_from_status(status);
    }
    *pView = reinterpret_cast<VkBufferView>(view);
    return VK_SUCCESS;
}

VKP_EXPORT void VKAPI_CALL vkDestroyBufferView(VkDevice device, VkBufferView bufferView,
                                               const VkAllocationCallbacks *pAllocator)
{
    // The payload is reached through the handle, so a null handle, which Vulkan allows here, has
    // to return first.
    if (bufferView == VK_NULL_HANDLE)
        return;
    // Released before the view, because the allocation's record is part of the memory freed next.
    vkp_gpu_allocation_term(&vkp_buffer_view_from_handle(bufferView)->payload);
    vkp_object_free(device, pAllocator, vkp_buffer_view_from_handle(bufferView));
}
