/* Descriptors as an application uses them through the Vulkan loader: set
 * layouts with every descriptor type of Vulkan 1.0 and immutable samplers,
 * a pool sized for exactly what it holds, sets written from real buffers,
 * image views and samplers, copies between sets, an update template, pipeline layouts with
 * push constants, and everything destroyed in an order the application may
 * choose (set layouts before the sets and pipeline layouts made from them).
 * The test runs it plain and under the Khronos validation layer, which must
 * have nothing to say. Exits 0 when every answer is as expected. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <vulkan/vulkan.h>

/* Descriptor handling is driven from main through one large set layout, allocated twice, plus a
   layout with a single input attachment and an empty one. Set 0 is filled by direct writes. Set 1
   gets one direct write, then copies from set 0, then a template update, so those steps depend on
   their order. The helpers create the samplers, buffer and image view that the descriptors name,
   and main owns these until the teardown. No commands are recorded in main: calls that return a
   result are checked, while the update calls return nothing. */
#define LOADER_PROGRAM "vk_loader_descriptors"
#include "vk_loader_check.h"
#include "vk_loader_device.h"
#include "vk_loader_mapped.h"

/* The immutable pointer is stored, not the samplers behind it, so the array must stay alive until
   the set layout is created and must hold at least count handles. NULL leaves the samplers to be
   supplied by descriptor writes. Every shader stage may see the binding. */
static VkDescriptorSetLayoutBinding binding(uint32_t number, VkDescriptorType type,
                                            uint32_t count, const VkSampler *immutable)
{
    VkDescriptorSetLayoutBinding b = { number, type, count, VK_SHADER_STAGE_ALL, immutable };
    return b;
}

/* Fields left at zero give nearest mipmap selection, repeat addressing and a minimum LOD of 0, so
   the samplers differ only in max_lod. The caller destroys the result. */
static VkSampler make_sampler(VkDevice device, float max_lod)
{
    VkSamplerCreateInfo info = { .sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO };
    info.magFilter = VK_FILTER_LINEAR;
    info.minFilter = VK_FILTER_LINEAR;
    info.maxLod = max_lod;
    /* Ignored by Vulkan here, because anisotropyEnable stays false. */
    info.maxAnisotropy = 1.0f;
    VkSampler s = VK_NULL_HANDLE;
    CHECK(vkCreateSampler(device, &info, NULL, &s) == VK_SUCCESS);
    return s;
}

/* A buffer of `size` bytes bound to host-visible memory. */
static VkBuffer make_buffer(VkDevice device, VkPhysicalDevice pd, VkDeviceSize size,
                            VkDeviceMemory *memory)
{
    VkBufferCreateInfo bi = { .sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO };
    bi.size = size;
    bi.usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    CHECK(vkCreateBuffer(device, &bi, NULL, &buffer) == VK_SUCCESS);
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(device, buffer, &req);
    /* UINT32_MAX is the answer for no matching type; any other value indexes the device's memory
       types and goes straight into the allocation. */
    const uint32_t type = loader_memory_type(pd, req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT);
    CHECK(type != UINT32_MAX);
    VkMemoryAllocateInfo ai = { .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO };
    /* The requirement may exceed the buffer's own size through padding or alignment, so the
       allocation uses req.size rather than size. */
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = type;
    CHECK(vkAllocateMemory(device, &ai, NULL, memory) == VK_SUCCESS);
    /* Once bound, the memory has to outlive the buffer's use, which is why the caller receives
       both handles and releases the buffer first. */
    CHECK(vkBindBufferMemory(device, buffer, *memory, 0) == VK_SUCCESS);
    return buffer;
}

/* A 2D image usable as every kind of image descriptor, bound to memory,
 * and a view of it. */
static VkImageView make_view(VkDevice device, VkPhysicalDevice pd, VkImage *image,
                             VkDeviceMemory *memory)
{
    VkImageCreateInfo ii = { .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO };
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = VK_FORMAT_R8G8B8A8_UNORM;
    ii.extent = (VkExtent3D){ 64, 64, 1 };
    ii.mipLevels = 1;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    /* A view inherits the usage of its image, and each image descriptor type written in main needs
       its matching bit here: sampled, storage or input attachment. */
    ii.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT |
               VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT;
    CHECK(vkCreateImage(device, &ii, NULL, image) == VK_SUCCESS);
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(device, *image, &req);
    /* Takes the lowest permitted memory type, whatever its properties, since the host never maps
       this image. With memoryTypeBits 0x6, bit 0 is clear and bit 1 is set, so type becomes 1. The
       bound of 32 also keeps the shift defined. */
    uint32_t type = 0;
    while (type < 32 && !(req.memoryTypeBits & (1u << type)))
        ++type;
    VkMemoryAllocateInfo ai = { .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO };
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = type;
    (void)pd;
    CHECK(vkAllocateMemory(device, &ai, NULL, memory) == VK_SUCCESS);
    CHECK(vkBindImageMemory(device, *image, *memory, 0) == VK_SUCCESS);
    VkImageViewCreateInfo vi = { .sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO };
    vi.image = *image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = ii.format;
    /* Covers the colour aspect of mip level 0 and array layer 0, which is the whole image. */
    vi.subresourceRange = (VkImageSubresourceRange){ VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1 };
    VkImageView view = VK_NULL_HANDLE;
    CHECK(vkCreateImageView(device, &vi, NULL, &view) == VK_SUCCESS);
    return view;
}

int main(void)
{
    struct loader_device d;
    /* The extension has to be enabled on the device before its entry points can be fetched further
       down. On failure nothing has been created yet, so there is nothing to release. */
    if (!loader_device_open_extended("vk_loader_descriptors", NULL, "VK_KHR_descriptor_update_template", &d))
        return 1;
    const VkPhysicalDevice pd = d.physical;
    const VkDevice device = d.device;

    /* The layout bindings point into this array and the descriptor writes copy handles from it:
       elements 0 and 1 are immutable in binding 13, element 2 in binding 12, and elements 1 and 2
       are written to binding 0. */
    const VkSampler samplers[3] = { make_sampler(device, 0.0f), make_sampler(device, 4.0f),
                                    make_sampler(device, 8.0f) };
    /* Every descriptor type of Vulkan 1.0, with a gap at binding 11 and
     * immutable samplers on a sampler and a combined image sampler. */
    const VkDescriptorSetLayoutBinding bindings[] = {
        binding(0, VK_DESCRIPTOR_TYPE_SAMPLER, 2, NULL),
        binding(1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2, NULL),
        binding(2, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, NULL),
        binding(3, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, NULL),
        binding(4, VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, 1, NULL),
        binding(5, VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER, 1, NULL),
        binding(6, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 3, NULL),
        binding(7, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 2, NULL),
        binding(8, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1, NULL),
        binding(9, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC, 1, NULL),
        binding(12, VK_DESCRIPTOR_TYPE_SAMPLER, 1, &samplers[2]),
        binding(13, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2, samplers),
    };
    /* Kept apart from the big layout because Vulkan allows input attachments in the fragment stage
       only, while binding() asks for all stages. */
    const VkDescriptorSetLayoutBinding attachment =
        { 0, VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT, 1, VK_SHADER_STAGE_FRAGMENT_BIT, NULL };
    VkDescriptorSetLayoutCreateInfo lci = { .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO };
    lci.bindingCount = sizeof(bindings) / sizeof(bindings[0]);
    lci.pBindings = bindings;
    VkDescriptorSetLayout layout = VK_NULL_HANDLE, input = VK_NULL_HANDLE, empty = VK_NULL_HANDLE;
    CHECK(vkCreateDescriptorSetLayout(device, &lci, NULL, &layout) == VK_SUCCESS);
    lci.bindingCount = 1;
    lci.pBindings = &attachment;
    CHECK(vkCreateDescriptorSetLayout(device, &lci, NULL, &input) == VK_SUCCESS);
    /* With a count of zero pBindings is ignored, so the stale pointer to attachment does no harm. */
    lci.bindingCount = 0;
    CHECK(vkCreateDescriptorSetLayout(device, &lci, NULL, &empty) == VK_SUCCESS);

    /* Room for two sets of the big layout and the two small ones. */
    VkDescriptorPoolSize sizes[VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT + 1];
    /* The core descriptor types are numbered contiguously from 0 to INPUT_ATTACHMENT, so a type's
       value doubles as its index in sizes. Counts start at zero for the summing that follows. */
    for (uint32_t t = 0; t <= VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT; ++t) {
        sizes[t].type = (VkDescriptorType)t;
        sizes[t].descriptorCount = 0;
    }
    /* Bindings of the same type add up. Samplers take 2 at binding 0 and 1 at binding 12, so two
       sets need 6; combined image samplers take 2 at binding 1 and 2 at binding 13, so two sets
       need 8. Immutable samplers still count against the pool. */
    for (uint32_t i = 0; i < sizeof(bindings) / sizeof(bindings[0]); ++i)
        sizes[bindings[i].descriptorType].descriptorCount += 2 * bindings[i].descriptorCount;
    sizes[VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT].descriptorCount = 1;
    VkDescriptorPoolCreateInfo pci = { .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO };
    /* Without this flag the single set freed during teardown could not be returned to the pool
       individually. */
    pci.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    /* The empty set uses no descriptors but still counts as a set, which brings the total to four. */
    pci.maxSets = 4;
    pci.poolSizeCount = VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT + 1;
    pci.pPoolSizes = sizes;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    CHECK(vkCreateDescriptorPool(device, &pci, NULL, &pool) == VK_SUCCESS);

    VkDescriptorSet sets[2] = { VK_NULL_HANDLE, VK_NULL_HANDLE };
    const VkDescriptorSetLayout two[2] = { layout, layout };
    VkDescriptorSetAllocateInfo ai = { .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO };
    ai.descriptorPool = pool;
    ai.pSetLayouts = two;
    ai.descriptorSetCount = 2;
    CHECK(vkAllocateDescriptorSets(device, &ai, sets) == VK_SUCCESS);
    VkDescriptorSet extra[2] = { VK_NULL_HANDLE, VK_NULL_HANDLE };
    const VkDescriptorSetLayout others[2] = { input, empty };
    /* The count of 2 carries over from the first allocation, so extra[0] gets the input attachment
       layout and extra[1] the empty one. */
    ai.pSetLayouts = others;
    CHECK(vkAllocateDescriptorSets(device, &ai, extra) == VK_SUCCESS);

    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkBuffer buffer = make_buffer(device, pd, 4096, &memory);
    /* Both dynamic descriptors share dyn: a base offset of 256 and a range of 64 bytes, to which a
       dynamic offset would be added when the set is bound. */
    VkDescriptorBufferInfo ub[4], sb[2], dyn = { buffer, 256, 64 };
    for (uint32_t i = 0; i < 4; ++i) {
        ub[i].buffer = buffer;
        /* Steps of 256 satisfy any conforming device, since that is the largest offset alignment
           Vulkan lets one demand for uniform or storage buffers. */
        ub[i].offset = 256 * i;
        /* Elements 0 to 2 cover 100 bytes at offsets 0, 256 and 512. The last starts at 768 and
           runs to the end of the 4096-byte buffer, so it spans 3328 bytes. */
        ub[i].range = i == 3 ? VK_WHOLE_SIZE : 100;
    }
    sb[0] = (VkDescriptorBufferInfo){ buffer, 0, VK_WHOLE_SIZE };
    sb[1] = (VkDescriptorBufferInfo){ buffer, 512, 128 };
    /* Plain sampler descriptors read only the sampler field, so the view and layout can stay
       empty. */
    VkDescriptorImageInfo plain[2] = { { samplers[1], VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED },
                                       { samplers[2], VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED } };
    VkWriteDescriptorSet w[6];
    memset(w, 0, sizeof(w));
    for (uint32_t i = 0; i < 6; ++i) {
        w[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w[i].dstSet = sets[0];
        w[i].descriptorCount = 1;
    }
    w[0].dstBinding = 6;
    w[0].descriptorCount = 3;
    w[0].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    w[0].pBufferInfo = ub;
    w[1].dstBinding = 7;
    w[1].descriptorCount = 2;
    w[1].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    w[1].pBufferInfo = sb;
    w[2].dstBinding = 8;
    w[2].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
    w[2].pBufferInfo = &dyn;
    w[3].dstBinding = 9;
    w[3].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC;
    w[3].pBufferInfo = &dyn;
    w[4].dstBinding = 0;
    w[4].descriptorCount = 2;
    w[4].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
    w[4].pImageInfo = plain;
    /* Replaces the set 0 default from the loop. This write fills only array element 2 of binding 6
       in set 1, the one element that the later copy of two leaves alone. */
    w[5].dstSet = sets[1];
    w[5].dstBinding = 6;
    w[5].dstArrayElement = 2;
    w[5].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    w[5].pBufferInfo = &ub[3];
    vkUpdateDescriptorSets(device, 6, w, 0, NULL);

    /* Image descriptors from a real view: sampled, storage, combined (with
     * and without immutable samplers) and an input attachment. */
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory image_memory = VK_NULL_HANDLE;
    const VkImageView view = make_view(device, pd, &image, &image_memory);
    /* One array serves several descriptor types, each reading just the fields it needs: a sampled
       image or input attachment ignores the sampler. The layout is what the image would have to be
       in when a shader accesses it; no transition takes place here. */
    const VkDescriptorImageInfo sampled[2] = {
        { samplers[1], view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL },
        { samplers[1], view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL } };
    /* Storage images are accessed in the general layout, so they cannot share the read-only
       entries above. */
    const VkDescriptorImageInfo storage = { VK_NULL_HANDLE, view, VK_IMAGE_LAYOUT_GENERAL };
    VkWriteDescriptorSet iw[5];
    memset(iw, 0, sizeof(iw));
    for (uint32_t i = 0; i < 5; ++i) {
        iw[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        iw[i].dstSet = sets[0];
        iw[i].descriptorCount = 1;
        iw[i].pImageInfo = sampled;
    }
    iw[0].dstBinding = 1;
    iw[0].descriptorCount = 2;
    iw[0].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    iw[1].dstBinding = 2;
    iw[1].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    iw[2].dstBinding = 3;
    iw[2].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    iw[2].pImageInfo = &storage;
    /* Binding 13 has immutable samplers, so only the view and layout are taken from sampled. The
       elements keep samplers[0] and samplers[1] from the set layout, even though both entries name
       samplers[1]. Binding 12 is a pure sampler with an immutable one and therefore receives no
       write. */
    iw[3].dstBinding = 13;
    iw[3].descriptorCount = 2;
    iw[3].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    /* The input attachment exists only in the small layout, so this write goes to extra[0] instead
       of set 0. */
    iw[4].dstSet = extra[0];
    iw[4].dstBinding = 0;
    iw[4].descriptorType = VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT;
    vkUpdateDescriptorSets(device, 5, iw, 0, NULL);

    VkCopyDescriptorSet copies[4];
    memset(copies, 0, sizeof(copies));
    /* Only the first two entries are prepared here; the other two are made by copying entry 0
       complete with its type and sets. */
    for (uint32_t i = 0; i < 2; ++i) {
        copies[i].sType = VK_STRUCTURE_TYPE_COPY_DESCRIPTOR_SET;
        copies[i].srcSet = sets[0];
        copies[i].dstSet = sets[1];
    }
    copies[0].srcBinding = copies[0].dstBinding = 6;
    /* Elements 0 and 1 are copied and element 2 is not, so binding 6 of set 1 ends up with offsets
       0 and 256 from set 0 and its own descriptor at 768. */
    copies[0].descriptorCount = 2;
    copies[1].srcBinding = copies[1].dstBinding = 0;
    copies[1].descriptorCount = 2;
    copies[2] = copies[0];
    copies[2].srcBinding = copies[2].dstBinding = 1; /* texture and sampler halves */
    copies[3] = copies[0];
    copies[3].srcBinding = copies[3].dstBinding = 3; /* storage image, renumbered */
    copies[3].descriptorCount = 1;
    /* Has to follow both write calls, because the sources at bindings 0, 1, 3 and 6 of set 0 get
       their contents there. */
    vkUpdateDescriptorSets(device, 0, NULL, 4, copies);

    /* A template writing the storage buffers and the dynamic ones of set 1. */
    struct {
        VkDescriptorBufferInfo storage[2];
        VkDescriptorBufferInfo dynamic;
    } data = { { { buffer, 0, 256 }, { buffer, 1024, VK_WHOLE_SIZE } }, { buffer, 0, 64 } };
    /* Each entry gives binding, first element, count, type, byte offset into data, and stride. The
       first steps through the two storage elements by the size of one info. The other two read the
       same dynamic member, and with a count of 1 their stride is never used. */
    const VkDescriptorUpdateTemplateEntryKHR entries[3] = {
        { 7, 0, 2, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, offsetof(__typeof__(data), storage),
          sizeof(VkDescriptorBufferInfo) },
        { 8, 0, 1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, offsetof(__typeof__(data), dynamic), 0 },
        { 9, 0, 1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC, offsetof(__typeof__(data), dynamic), 0 },
    };
    VkDescriptorUpdateTemplateCreateInfoKHR tci =
        { .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_UPDATE_TEMPLATE_CREATE_INFO_KHR };
    tci.descriptorUpdateEntryCount = 3;
    tci.pDescriptorUpdateEntries = entries;
    tci.templateType = VK_DESCRIPTOR_UPDATE_TEMPLATE_TYPE_DESCRIPTOR_SET_KHR;
    /* Must match the layout set 1 was allocated with, and must still exist at this point, so the
       template is created before the set layouts are destroyed. */
    tci.descriptorSetLayout = layout;
    /* Extension commands are fetched from the device, and the lookup yields NULL when a command is
       unavailable. */
    PFN_vkCreateDescriptorUpdateTemplateKHR create_template =
        (PFN_vkCreateDescriptorUpdateTemplateKHR)vkGetDeviceProcAddr(
            device, "vkCreateDescriptorUpdateTemplateKHR");
    PFN_vkUpdateDescriptorSetWithTemplateKHR update_with_template =
        (PFN_vkUpdateDescriptorSetWithTemplateKHR)vkGetDeviceProcAddr(
            device, "vkUpdateDescriptorSetWithTemplateKHR");
    PFN_vkDestroyDescriptorUpdateTemplateKHR destroy_template =
        (PFN_vkDestroyDescriptorUpdateTemplateKHR)vkGetDeviceProcAddr(
            device, "vkDestroyDescriptorUpdateTemplateKHR");
    CHECK(create_template && update_with_template && destroy_template);
    /* Keeps a failed lookup from turning into a call through a null pointer. */
    if (create_template && update_with_template && destroy_template) {
        VkDescriptorUpdateTemplateKHR t = VK_NULL_HANDLE;
        CHECK(create_template(device, &tci, NULL, &t) == VK_SUCCESS);
        /* Reads data during the call and replaces bindings 7, 8 and 9 of set 1 without touching
           what the copies put in the others. The second storage descriptor runs from 1024 to the
           end of the buffer, 3072 bytes. */
        update_with_template(device, sets[1], t, &data);
        destroy_template(device, t, NULL);
    }

    /* Pipeline layouts: none, push constants only, and all three set
     * layouts with push constants; the set layouts go right after. */
    const VkPushConstantRange push = { VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, 64 };
    /* The position in this array is the set number: the big layout is set 0, the input attachment
       set 1 and the empty one set 2. */
    const VkDescriptorSetLayout stacked[3] = { layout, input, empty };
    VkPipelineLayoutCreateInfo plci = { .sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO };
    VkPipelineLayout pipeline_layouts[3] = { VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE };
    CHECK(vkCreatePipelineLayout(device, &plci, NULL, &pipeline_layouts[0]) == VK_SUCCESS);
    /* The same create info is extended step by step, so the range set here also applies to the
       third pipeline layout. Its 64 bytes fit within the 128 every Vulkan device must offer. */
    plci.pushConstantRangeCount = 1;
    plci.pPushConstantRanges = &push;
    CHECK(vkCreatePipelineLayout(device, &plci, NULL, &pipeline_layouts[1]) == VK_SUCCESS);
    plci.setLayoutCount = 3;
    plci.pSetLayouts = stacked;
    CHECK(vkCreatePipelineLayout(device, &plci, NULL, &pipeline_layouts[2]) == VK_SUCCESS);
    /* Pipeline layouts, sets and the template have all been created by now, and Vulkan lets a set
       layout go once nothing more needs to be created from, or updated through, it. */
    vkDestroyDescriptorSetLayout(device, layout, NULL);
    vkDestroyDescriptorSetLayout(device, input, NULL);
    vkDestroyDescriptorSetLayout(device, empty, NULL);

    /* The sets outlive their layouts. */
    CHECK(vkFreeDescriptorSets(device, pool, 1, &sets[0]) == VK_SUCCESS);
    /* Returns the three sets still allocated, sets[1] and both of extra, in one step; their
       handles are invalid afterwards. */
    CHECK(vkResetDescriptorPool(device, pool, 0) == VK_SUCCESS);

    for (uint32_t i = 0; i < 3; ++i)
        vkDestroyPipelineLayout(device, pipeline_layouts[i], NULL);
    vkDestroyDescriptorPool(device, pool, NULL);
    /* Teardown runs from user to used: the view before its image, and the image and buffer before
       the memory bound to them. */
    vkDestroyImageView(device, view, NULL);
    vkDestroyImage(device, image, NULL);
    vkFreeMemory(device, image_memory, NULL);
    vkDestroyBuffer(device, buffer, NULL);
    vkFreeMemory(device, memory, NULL);
    /* Samplers go last, after the layouts that held them as immutable and the sets that referred
       to them. */
    for (uint32_t i = 0; i < 3; ++i)
        vkDestroySampler(device, samplers[i], NULL);
    loader_device_close(&d);
    if (failures)
        fprintf(stderr, "vk_loader_descriptors: %d checks failed\n", failures);
    /* The count is reduced to 0 or 1 because an exit status usually keeps only the low 8 bits,
       where 256 failures would read as success. */
    return failures ? 1 : 0;
}
