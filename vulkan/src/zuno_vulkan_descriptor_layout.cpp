/* Descriptor set layouts: the application's bindings turned into a binding
 * list (one entry per binding number, gaps empty, then one companion sampler
 * entry per combined image sampler), the class summary that places every
 * descriptor in a set's memory, and the tables that pools, updates and the
 * recorder consult. Layouts are reference-counted because sets keep them. */
#include <string.h>

#include "cdbg/zuno_cdbg.h"
#include "vulkan/src/zuno_vulkan_priv.h"

// Creation rejects unknown descriptor types, allocates a zeroed layout and fills it in two passes
// over the bindings: the first counts and sizes the tables, the second writes the entries and
// immutable sampler pointers. The class summary is then built from the finished list, and the
// dynamic offset plan from that summary. A failed build leaves a partly filled layout, which the
// destroy callback can free because absent tables are null. After creation the reference count
// decides the lifetime, and the application's destroy call only drops one reference.
#define VKPP_LOCATION "In file: vulkan/src/zuno_vulkan_descriptor_layout"

/* Resource class of each VkDescriptorType 0-10. */
static const uint8_t vkpp_type_class[VKP_DESCRIPTOR_TYPE_COUNT] = { 0, 1, 1, 2, 1, 2, 3, 4, 3, 4, 1 };

// Both passes use this test, so the table sizes counted in the first match what the second writes.
// Other descriptor types may carry a meaningless sampler pointer, hence the type check.
static bool vkpp_has_immutable(const VkDescriptorSetLayoutBinding &b)
{
    return (b.descriptorType == VK_DESCRIPTOR_TYPE_SAMPLER ||
            b.descriptorType == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER) &&
        b.pImmutableSamplers && b.descriptorCount != 0;
}

// Zeroing matters: counters start at zero, gaps in the binding list stay empty and tables not yet
// allocated read as null.
static void *vkpp_alloc(const vkp_host_allocator &a, size_t size, size_t alignment)
{
    void *p = a.pfnAllocation(a.pUserData, size, alignment, a.scope);
    if (p)
        memset(p, 0, size);
    return p;
}

// Expects a zeroed layout with its allocator set and descriptor types already checked. Returns -1
// on failure without freeing anything; the caller destroys the layout.
int vkp_descriptor_set_layout_init(vkp_descriptor_set_layout *layout,
                                   const VkDescriptorSetLayoutCreateInfo *info)
{
    const vkp_host_allocator &a = layout->allocator;
    if (info->bindingCount == 0) {
        vkp_resource_layout_build(&layout->summary, nullptr, 0, 1, 0);
        return 0;
    }

    uint32_t companions = 0, highest = 0, immutables = 0, immutable_bindings = 0;
    for (uint32_t i = 0; i < info->bindingCount; ++i) {
        const VkDescriptorSetLayoutBinding &b = info->pBindings[i];
        // Counts bindings, not descriptors: an array of combined image samplers needs just one
        // companion entry.
        companions += b.descriptorType == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        layout->type_counts[b.descriptorType] += b.descriptorCount;
        if (b.descriptorCount)
            layout->type_mask |= 1u << b.descriptorType;
        if (b.binding > highest)
            highest = b.binding;
        if (vkpp_has_immutable(b)) {
            immutables += b.descriptorCount;
            ++immutable_bindings;
        }
    }
    /* Binding numbers are the application's: a list that cannot be sized is
     * refused as memory that cannot be had. */
    const uint64_t entries = uint64_t(highest) + 1 + companions;
    if (entries > UINT32_MAX || entries > SIZE_MAX / sizeof(vkp_resource_binding))
        return -1;
    const uint32_t n = uint32_t(entries);
    layout->binding_number_count = highest + 1;

    auto *list = static_cast<vkp_resource_binding *>(
        vkpp_alloc(a, n * sizeof(vkp_resource_binding), 8));
    if (!list)
        return -1;
    // Attached to the layout at once, so that the early returns below leave it where the destroy
    // callback finds it.
    layout->summary.bindings = list;
    layout->summary.binding_count = n;
    if (immutables) {
        layout->immutable_samplers = static_cast<const vkp_sampler_words **>(
            vkpp_alloc(a, immutables * sizeof(void *), 8));
        if (!layout->immutable_samplers)
            return -1;
        layout->immutable_sampler_count = immutables;
        layout->immutable_bindings = static_cast<vkp_immutable_binding *>(
            vkpp_alloc(a, immutable_bindings * sizeof(vkp_immutable_binding), 4));
        if (!layout->immutable_bindings)
            return -1;
        layout->immutable_binding_count = immutable_bindings;
    }
    layout->binding_info = static_cast<vkp_binding_info *>(
        vkpp_alloc(a, n * sizeof(vkp_binding_info), 4));
    if (!layout->binding_info)
        return -1;
    // Zero is a valid index into the immutable samplers, so "none" needs its own marker.
    for (uint32_t k = 0; k < n; ++k)
        layout->binding_info[k].first_immutable = VKP_NO_INDEX;

    uint32_t next_companion = highest + 1, cursor = 0, record = 0;
    uint32_t input_attachment = 0;
    for (uint32_t i = 0; i < info->bindingCount; ++i) {
        const VkDescriptorSetLayoutBinding &b = info->pBindings[i];
        // Indexed by binding number, so the application may list its bindings in any order.
        vkp_resource_binding &e = list[b.binding];
        // Keeps the six core stages, vertex to compute; VK_SHADER_STAGE_ALL, 0x7FFFFFFF, becomes
        // 0x3F.
        const uint32_t stages = b.stageFlags & 0x3Fu;
        e = vkp_resource_binding{ vkpp_type_class[b.descriptorType], VKP_NO_INDEX,
                                  b.descriptorCount, VKP_NO_INDEX, stages, 0,
                                  uint8_t(b.descriptorType), nullptr };
        if (b.descriptorType == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC ||
            b.descriptorType == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC) {
            layout->binding_info[b.binding].dynamic = 1;
            layout->dynamic_count += b.descriptorCount;
            e.dynamic = 1;
        }
        // The entry that takes the immutable samplers: the binding itself for a plain sampler, its
        // companion for a combined image sampler.
        uint32_t receiver = b.binding;
        if (b.descriptorType == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER) {
            e.companion = next_companion;
            list[next_companion] = vkp_resource_binding{ VKP_CLASS_SAMPLER, VKP_NO_INDEX,
                                                         b.descriptorCount, VKP_NO_INDEX,
                                                         stages, 0, VKP_NO_DESCRIPTOR_TYPE,
                                                         nullptr };
            receiver = next_companion++;
        }
        input_attachment |= b.descriptorType == VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT;
        if (!vkpp_has_immutable(b))
            continue;
        // With immutable arrays of 2 and then 3 samplers, the first starts at 0 and the second at
        // 2, filling a table of 5.
        layout->binding_info[b.binding].first_immutable = cursor;
        // Stores addresses inside the sampler objects, not copies, so the samplers must outlive
        // every use of these pointers.
        for (uint32_t h = 0; h < b.descriptorCount; ++h)
            layout->immutable_samplers[cursor + h] =
                &reinterpret_cast<const vkp_sampler *>(b.pImmutableSamplers[h])->words;
        layout->immutable_bindings[record++] = vkp_immutable_binding{ receiver, cursor };
        cursor += b.descriptorCount;
    }
    // Needs the complete list, companions included, and must precede the dynamic plan, which reads
    // the summary.
    vkp_resource_layout_build(&layout->summary, list, n, 1, input_attachment);
    vkp_dynamic_offset_plan_build(&layout->dynamic_plan, &layout->summary);
    return 0;
}

// The callback receives only the reference count header; the self pointer stored directly behind
// it leads back to the layout.
void vkp_descriptor_set_layout_destroy(cutils_refcount *ref)
{
    vkp_descriptor_set_layout *layout = *reinterpret_cast<vkp_descriptor_set_layout **>(ref + 1);
    // Copied because the last free releases the layout that contains the allocator.
    const vkp_host_allocator a = layout->allocator;
    void *tables[] = { layout->summary.bindings, layout->immutable_samplers,
                       layout->immutable_bindings, layout->binding_info };
    for (void *t : tables)
        if (t)
            a.pfnFree(a.pUserData, t);
    a.pfnFree(a.pUserData, layout);
}
static_assert(offsetof(vkp_descriptor_set_layout, self) ==
                  offsetof(vkp_descriptor_set_layout, ref) + sizeof(cutils_refcount),
              "the destroy callback finds the layout right after its header");

void vkp_descriptor_set_layout_retain(vkp_descriptor_set_layout *layout)
{
    cutils_refcount_retain(&layout->ref);
}

void vkp_descriptor_set_layout_release(vkp_descriptor_set_layout *layout)
{
    cutils_refcount_release(&layout->ref);
}

/* Types above 10 belong to extensions this driver does not offer: such a
 * binding has no class and no budget slot, so the layout is refused before
 * anything is allocated. */
static bool vkpp_bindings_supported(const VkDescriptorSetLayoutCreateInfo *info)
{
    for (uint32_t i = 0; i < info->bindingCount; ++i) {
        const uint32_t type = info->pBindings[i].descriptorType;
        // Later code uses the type unchecked as an index into vkpp_type_class and type_counts and
        // as a shift count for type_mask. Bindings with a descriptor count of zero are checked
        // too.
        if (type >= VKP_DESCRIPTOR_TYPE_COUNT) {
            cdbg_print_error(CDBG_CHANNEL_WARN, "WARNING", "VK", VKPP_LOCATION, __func__,
                             "descriptor type %u of binding %u is not supported\n", type,
                             info->pBindings[i].binding);
            return false;
        }
    }
    return true;
}

VKP_EXPORT VkResult VKAPI_CALL vkCreateDescriptorSetLayout(
    VkDevice device, const VkDescriptorSetLayoutCreateInfo *pCreateInfo,
    const VkAllocationCallbacks * /*pAllocator*/, VkDescriptorSetLayout *pSetLayout)
{
    if (!vkpp_bindings_supported(pCreateInfo))
        return VK_ERROR_INITIALIZATION_FAILED;
    const vkp_host_allocator &a = vkp_device_from_handle(device)->context.objectAllocator;
    auto *layout = static_cast<vkp_descriptor_set_layout *>(
        vkpp_alloc(a, sizeof(vkp_descriptor_set_layout), 8));
    if (!layout)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    layout->kind = VKP_KIND_DESCRIPTOR_SET_LAYOUT;
    // The allocator and self must be set before initialisation, since the destroy callback reads
    // both if that fails.
    layout->allocator = a;
    cutils_refcount_init(&layout->ref, vkp_descriptor_set_layout_destroy);
    layout->self = layout;
    if (vkp_descriptor_set_layout_init(layout, pCreateInfo) != 0) {
        // Called directly instead of through a release, as nobody else can hold a reference yet.
        vkp_descriptor_set_layout_destroy(&layout->ref);
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    *pSetLayout = reinterpret_cast<VkDescriptorSetLayout>(layout);
    return VK_SUCCESS;
}

// Null is accepted. Other holders of a reference, such as descriptor sets, keep the layout alive
// after this call.
VKP_EXPORT void VKAPI_CALL vkDestroyDescriptorSetLayout(
    VkDevice /*device*/, VkDescriptorSetLayout descriptorSetLayout,
    const VkAllocationCallbacks * /*pAllocator*/)
{
    if (descriptorSetLayout != VK_NULL_HANDLE)
        vkp_descriptor_set_layout_release(vkp_descriptor_set_layout_from_handle(descriptorSetLayout));
}
