/* Buffers: a host record with the buffer's size and usage and, once bound,
 * its GPU address. The memory it is bound to owns the GPU block. */
#include "vulkan/src/zuno_vulkan_priv.h"

/* Uniform buffers are read in 16-byte units; descriptors and storage need
 * 256-byte alignment, everything else 64. Lazily allocated memory (type 2)
 * is never offered to buffers. */
#define VKPP_UNIFORM_UNIT 16u
#define VKPP_DESCRIPTOR_ALIGNMENT 256u
#define VKPP_BUFFER_ALIGNMENT 64u
#define VKPP_BUFFER_MEMORY_TYPES 3u

VKP_EXPORT VkResult VKAPI_CALL vkCreateBuffer(VkDevice device, const VkBufferCreateInfo *pCreateInfo,
                                              const VkAllocationCallbacks *pAllocator,
                                              VkBuffer *pBuffer)
{
    /* No external memory is imported or exported. */
    auto *external = static_cast<const VkExternalMemoryBufferCreateInfo *>(
        vkp_chain_find(pCreateInfo->pNext, VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO));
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

VKP_EXPORT void VKAPI_CALL vkDestroyBuffer(VkDevice device, VkBuffer buffer,
                                           const VkAllocationCallbacks *pAllocator)
{
    vkp_object_free(device, pAllocator, vkp_buffer_from_handle(buffer));
}

static void vkpp_buffer_requirements(const vkp_buffer *b, VkMemoryRequirements *r)
{
    r->size = b->size;
    if (b->usage & VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT)
        r->size = (b->size + VKPP_UNIFORM_UNIT - 1) & ~uint64_t(VKPP_UNIFORM_UNIT - 1);
    const VkBufferUsageFlags descriptor_usage = VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT |
                                                VK_BUFFER_USAGE_STORAGE_TEXEL_BUFFER_BIT |
                                                VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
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

void vkp_requirements_no_dedicated(VkMemoryRequirements2 *requirements)
{
    auto *dedicated = static_cast<VkMemoryDedicatedRequirements *>(const_cast<void *>(
        vkp_chain_find(requirements, VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS)));
    if (dedicated) {
        dedicated->prefersDedicatedAllocation = VK_FALSE;
        dedicated->requiresDedicatedAllocation = VK_FALSE;
    }
}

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
    for (uint32_t i = 0; i < bindInfoCount; ++i)
        vkpp_bind(pBindInfos[i].buffer, pBindInfos[i].memory, pBindInfos[i].memoryOffset);
    return VK_SUCCESS;
}
