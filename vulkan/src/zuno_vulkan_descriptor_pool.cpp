/* Descriptor pools and sets: a fixed array of set records handed out through
 * a stack of free indices (freed records are reused last in, first out),
 * per-type budgets with no fragmentation, and one GPU heap from which every
 * set's memory is carved at the size its layout's summary gives (a freed
 * record keeps its block for the next set of that size). A set starts with
 * the default sampler and its layout's immutable samplers; everything else
 * waits for updates. */
#include <string.h>

#include "vulkan/src/zuno_vulkan_priv.h"

/* Sets are carved from blocks of 2^14 bytes. */
#define VKPP_SET_HEAP_EXPONENT 14u
#define VKPP_SET_HEAP_FLAGS 0x3007u

static uint8_t *vkpp_set_memory(const vkp_descriptor_set *set)
{
    return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(set->address));
}

bool vkp_descriptor_set_write_immutable_samplers(vkp_descriptor_set_layout *layout,
                                                 vkp_descriptor_set *set)
{
    if (!layout->immutable_binding_count)
        return false;
    const vkp_resource_class_area &area = set->summary->classes[VKP_CLASS_SAMPLER];
    uint8_t *descriptors = vkpp_set_memory(set) + area.offset;
    uint8_t *mip_classes =
        descriptors + vkp_resource_sub_array_offset(VKP_CLASS_SAMPLER, area.count, 1);
    for (uint32_t r = 0; r < layout->immutable_binding_count; ++r) {
        const vkp_immutable_binding &ib = layout->immutable_bindings[r];
        vkp_resource_binding &entry = layout->summary.bindings[ib.entry];
        for (uint32_t j = 0; j < entry.count; ++j) {
            const vkp_sampler_words *w = layout->immutable_samplers[ib.first + j];
            vkp_sampler_place(descriptors, mip_classes, entry.base + j, w);
            /* The pipeline layout reads the conversion from the list entry;
             * writers of one layout store the same pointers. */
            __atomic_store_n(&entry.ycbcr, reinterpret_cast<const uint8_t *>(w->desc.conversion),
                             __ATOMIC_RELAXED);
        }
    }
    return layout->immutable_binding_count != 0;
}

uint32_t vkp_descriptor_generation_next()
{
    static uint32_t counter;
    uint32_t g = __atomic_add_fetch(&counter, 1u, __ATOMIC_RELAXED);
    while (g == 0)
        g = __atomic_add_fetch(&counter, 1u, __ATOMIC_RELAXED);
    return g;
}

int vkp_descriptor_set_init(vkp_descriptor_set *set, vkp_descriptor_set_layout *layout)
{
    set->layout = layout;
    set->generation = vkp_descriptor_generation_next();
    vkp_descriptor_set_layout_retain(layout);
    const vkp_resource_layout &summary = layout->summary;
    if (summary.classes[VKP_CLASS_SAMPLER].count) {
        uint8_t descriptor[32];
        vkp_default_sampler_init(descriptor);
        memcpy(vkpp_set_memory(set) + summary.classes[VKP_CLASS_SAMPLER].offset, descriptor, 32);
    }
    if (summary.size && vkp_descriptor_set_write_immutable_samplers(layout, set)) {
        cmem_mapping mapping;
        if (cmem_hmem_map(&set->block, &mapping) != 0)
            return VKP_ERROR_HOST_MEMORY;
        cmem_mapping_sync_to_gpu(&mapping);
        cmem_mapping_unmap(&mapping);
    }
    return VKP_OK;
}

void vkp_descriptor_set_sync(vkp_descriptor_set *set)
{
    if (!set->block.record)
        return;
    cmem_mapping mapping;
    if (cmem_hmem_map(&set->block, &mapping) != 0)
        return;
    cmem_mapping_sync_to_gpu(&mapping);
    cmem_mapping_unmap(&mapping);
}

uint32_t vkp_descriptor_set_dynamic_count(const vkp_descriptor_set *set)
{
    return set->layout->dynamic_count;
}

uint32_t vkp_descriptor_set_binding_is_dynamic(const vkp_descriptor_set *set, uint32_t binding)
{
    return set->layout->binding_info[binding].dynamic;
}

uint32_t vkp_descriptor_set_binding_has_immutable_samplers(const vkp_descriptor_set *set,
                                                           uint32_t binding)
{
    return set->layout->binding_info[binding].first_immutable != VKP_NO_INDEX;
}

VkResult vkp_descriptor_pool_init(vkp_descriptor_pool *pool,
                                  const VkDescriptorPoolCreateInfo *info)
{
    const int status = cmem_hmem_heap_init(
        &pool->heap, pool->context->context, VKPP_SET_HEAP_EXPONENT,
        VKPP_SET_HEAP_FLAGS | vkp_device_shared_memory_flags(pool->context));
    pool->heap_ready = status == VKP_OK;
    if (status != VKP_OK)
        return vkp_result_from_status(status);

    const vkp_host_allocator &a = pool->allocator;
    /* A count whose arrays cannot be sized (32-bit builds) is memory that
     * cannot be had, not a wrapped size. */
    if (info->maxSets > SIZE_MAX / sizeof(vkp_descriptor_set))
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    pool->max_sets = info->maxSets;
    pool->sets = static_cast<vkp_descriptor_set *>(a.pfnAllocation(
        a.pUserData, size_t(info->maxSets) * sizeof(vkp_descriptor_set), 8, a.scope));
    if (!pool->sets)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    for (uint32_t i = 0; i < info->maxSets; ++i) {
        pool->sets[i] = vkp_descriptor_set{};
        pool->sets[i].kind = VKP_KIND_DESCRIPTOR_SET;
    }
    pool->free_stack = static_cast<uint32_t *>(
        a.pfnAllocation(a.pUserData, size_t(info->maxSets) * sizeof(uint32_t), 4, a.scope));
    if (!pool->free_stack) {
        a.pfnFree(a.pUserData, pool->sets);
        pool->sets = nullptr;
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    for (uint32_t i = 0; i < info->maxSets; ++i)
        pool->free_stack[i] = i;
    /* Types of extensions this driver does not offer have no budget: no
     * layout can ask for them. */
    for (uint32_t i = 0; i < info->poolSizeCount; ++i)
        if (info->pPoolSizes[i].type < VKP_DESCRIPTOR_TYPE_COUNT)
            pool->capacity[info->pPoolSizes[i].type] += info->pPoolSizes[i].descriptorCount;
    memcpy(pool->remaining, pool->capacity, sizeof(pool->remaining));
    return VK_SUCCESS;
}

/* A freed record keeps its block of set memory, so the common cycle of
 * freeing a set and allocating another of the same layout costs the heap
 * nothing. A kept block is reused only at exactly the size and alignment a
 * new block would have; otherwise it goes back to the heap first. */
static bool vkpp_block_fits(const vkp_descriptor_set *set, const vkp_resource_layout &summary)
{
    if (!set->block.record)
        return summary.size == 0;
    const uint64_t align_mask = (uint64_t(1) << vkp_alignment_exponent(summary.alignment)) - 1;
    return summary.size && cmem_hmem_get_size(&set->block) == summary.size &&
           !(set->block.gpu_va & align_mask);
}

/* Blocks kept by free records still count as used in the heap; when the
 * heap cannot serve a set they go back and the allocation is tried again. */
static int vkpp_block_alloc(vkp_descriptor_pool *pool, vkp_descriptor_set *set,
                            const vkp_resource_layout &summary)
{
    const uint32_t exponent = vkp_alignment_exponent(summary.alignment);
    int status = cmem_hmem_alloc(&pool->heap, &set->block, summary.size, exponent);
    if (status != VKP_OK) {
        bool released = false;
        for (uint32_t i = 0; i < pool->high_water; ++i) {
            vkp_descriptor_set &kept = pool->sets[i];
            if (!kept.layout && kept.block.record) {
                cmem_hmem_free(&kept.block);
                kept.block = cmem_hmem_handle{};
                kept.heap = nullptr;
                kept.address = 0;
                released = true;
            }
        }
        if (released)
            status = cmem_hmem_alloc(&pool->heap, &set->block, summary.size, exponent);
    }
    if (status == VKP_OK) {
        set->heap = &pool->heap;
        set->address = set->block.gpu_va;
    }
    return status;
}

VkResult vkp_descriptor_pool_alloc_set(vkp_descriptor_pool *pool,
                                       vkp_descriptor_set_layout *layout,
                                       vkp_descriptor_set **out)
{
    if (pool->allocated == pool->max_sets)
        return VK_ERROR_OUT_OF_POOL_MEMORY_KHR;
    for (uint32_t m = layout->type_mask; m; m &= m - 1) {
        const uint32_t t = uint32_t(__builtin_ctz(m));
        if (layout->type_counts[t] > pool->remaining[t])
            return VK_ERROR_OUT_OF_POOL_MEMORY_KHR;
    }

    const uint32_t index = pool->free_stack[pool->allocated];
    if (index + 1 > pool->high_water)
        pool->high_water = index + 1;
    vkp_descriptor_set *set = &pool->sets[index];
    set->kind = VKP_KIND_DESCRIPTOR_SET;
    set->summary = nullptr;
    set->layout = nullptr;

    const vkp_resource_layout &summary = layout->summary;
    int status = VKP_OK;
    bool counted = false;
    if (!vkpp_block_fits(set, summary)) {
        if (set->block.record)
            cmem_hmem_free(&set->block);
        set->block = cmem_hmem_handle{};
        set->heap = nullptr;
        set->address = 0;
        if (summary.size)
            status = vkpp_block_alloc(pool, set, summary);
    }
    if (status == VKP_OK) {
        set->summary = &summary;
        ++pool->allocated;
        counted = true;
        status = vkp_descriptor_set_init(set, layout);
    }
    if (status != VKP_OK) {
        if (set->layout) {
            vkp_descriptor_set_layout_release(set->layout);
            set->layout = nullptr;
        }
        if (set->block.record)
            cmem_hmem_free(&set->block);
        set->block = cmem_hmem_handle{};
        set->address = 0;
        if (counted)
            pool->free_stack[--pool->allocated] = index;
        return vkp_result_from_status(status);
    }
    for (uint32_t m = layout->type_mask; m; m &= m - 1)
        pool->remaining[__builtin_ctz(m)] -= layout->type_counts[__builtin_ctz(m)];
    *out = set;
    return VK_SUCCESS;
}

void vkp_descriptor_pool_free_set(vkp_descriptor_pool *pool, vkp_descriptor_set *set)
{
    for (uint32_t m = set->layout->type_mask; m; m &= m - 1)
        pool->remaining[__builtin_ctz(m)] += set->layout->type_counts[__builtin_ctz(m)];
    const uint32_t index = uint32_t(set - pool->sets);
    /* The record keeps its block: it goes back on top of the free stack and
     * is the next one taken, usually for a set of the same layout. */
    vkp_descriptor_set_layout_release(set->layout);
    set->layout = nullptr;
    pool->free_stack[--pool->allocated] = index;
}

void vkp_descriptor_pool_reset(vkp_descriptor_pool *pool)
{
    /* Every block goes at once, those free records keep too; the records'
     * handles are stale from here. */
    if (pool->heap_ready)
        cmem_hmem_heap_reset(&pool->heap);
    for (uint32_t i = 0; i < pool->high_water; ++i) {
        vkp_descriptor_set &set = pool->sets[i];
        if (set.layout)
            vkp_descriptor_set_layout_release(set.layout);
        set.layout = nullptr;
        set.heap = nullptr;
        set.block = cmem_hmem_handle{};
        set.address = 0;
        pool->free_stack[i] = i;
    }
    pool->allocated = 0;
    pool->high_water = 0;
    memcpy(pool->remaining, pool->capacity, sizeof(pool->remaining));
}

static void vkpp_pool_term(vkp_descriptor_pool *pool)
{
    if (pool->sets)
        vkp_descriptor_pool_reset(pool);
    const vkp_host_allocator &a = pool->allocator;
    if (pool->sets)
        a.pfnFree(a.pUserData, pool->sets);
    if (pool->free_stack)
        a.pfnFree(a.pUserData, pool->free_stack);
    if (pool->heap_ready)
        cmem_hmem_heap_term(&pool->heap);
}

VKP_EXPORT VkResult VKAPI_CALL vkCreateDescriptorPool(VkDevice device,
                                                      const VkDescriptorPoolCreateInfo *pCreateInfo,
                                                      const VkAllocationCallbacks *pAllocator,
                                                      VkDescriptorPool *pDescriptorPool)
{
    vkp_host_allocator chosen;
    auto *pool = static_cast<vkp_descriptor_pool *>(vkp_object_alloc(
        device, pAllocator, sizeof(vkp_descriptor_pool), VKP_KIND_DESCRIPTOR_POOL, &chosen));
    if (!pool)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    pool->allocator = chosen;
    pool->context = &vkp_device_from_handle(device)->context;
    const VkResult result = vkp_descriptor_pool_init(pool, pCreateInfo);
    if (result != VK_SUCCESS) {
        vkpp_pool_term(pool);
        vkp_object_free(device, pAllocator, pool);
        return result;
    }
    *pDescriptorPool = reinterpret_cast<VkDescriptorPool>(pool);
    return VK_SUCCESS;
}

VKP_EXPORT void VKAPI_CALL vkDestroyDescriptorPool(VkDevice device, VkDescriptorPool descriptorPool,
                                                   const VkAllocationCallbacks *pAllocator)
{
    if (descriptorPool == VK_NULL_HANDLE)
        return;
    vkp_descriptor_pool *pool = vkp_descriptor_pool_from_handle(descriptorPool);
    vkpp_pool_term(pool);
    vkp_object_free(device, pAllocator, pool);
}

VKP_EXPORT VkResult VKAPI_CALL vkResetDescriptorPool(VkDevice /*device*/,
                                                     VkDescriptorPool descriptorPool,
                                                     VkDescriptorPoolResetFlags /*flags*/)
{
    vkp_descriptor_pool_reset(vkp_descriptor_pool_from_handle(descriptorPool));
    return VK_SUCCESS;
}

VKP_EXPORT VkResult VKAPI_CALL vkAllocateDescriptorSets(
    VkDevice /*device*/, const VkDescriptorSetAllocateInfo *pAllocateInfo,
    VkDescriptorSet *pDescriptorSets)
{
    vkp_descriptor_pool *pool = vkp_descriptor_pool_from_handle(pAllocateInfo->descriptorPool);
    const uint32_t count = pAllocateInfo->descriptorSetCount;
    for (uint32_t i = 0; i < count; ++i) {
        vkp_descriptor_set *set = nullptr;
        const VkResult result = vkp_descriptor_pool_alloc_set(
            pool, vkp_descriptor_set_layout_from_handle(pAllocateInfo->pSetLayouts[i]), &set);
        if (result == VK_SUCCESS) {
            pDescriptorSets[i] = reinterpret_cast<VkDescriptorSet>(set);
            continue;
        }
        /* All or nothing: newest first, so the free stack is as it was. */
        for (uint32_t j = count; j-- > 0;) {
            if (j < i)
                vkp_descriptor_pool_free_set(pool, vkp_descriptor_set_from_handle(pDescriptorSets[j]));
            pDescriptorSets[j] = VK_NULL_HANDLE;
        }
        return result;
    }
    return VK_SUCCESS;
}

VKP_EXPORT VkResult VKAPI_CALL vkFreeDescriptorSets(VkDevice /*device*/,
                                                    VkDescriptorPool descriptorPool,
                                                    uint32_t descriptorSetCount,
                                                    const VkDescriptorSet *pDescriptorSets)
{
    vkp_descriptor_pool *pool = vkp_descriptor_pool_from_handle(descriptorPool);
    for (uint32_t i = 0; i < descriptorSetCount; ++i)
        if (pDescriptorSets[i] != VK_NULL_HANDLE)
            vkp_descriptor_pool_free_set(pool, vkp_descriptor_set_from_handle(pDescriptorSets[i]));
    return VK_SUCCESS;
}
