/* A Vulkan compute application in C through the loader: it compiles nothing
 * itself (the shader is glslangValidator's SPIR-V, made at build time),
 * creates a compute pipeline with and without a pipeline cache, binds
 * storage buffers (the destination with a dynamic offset), pushes
 * constants, dispatches twice in one command buffer with a barrier between
 * them and once indirectly from a command in a buffer, waits for a fence
 * and checks every output word against the same computation on the CPU. Exits 0 when every word is as expected. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <vulkan/vulkan.h>

/* Must be a string literal, because CHECK joins it to its format string at compile time. */
#define LOADER_PROGRAM "vk_loader_compute"
#include "vk_loader_check.h"
#include "vk_loader_device.h"
#include "vk_loader_compute_shader.h" /* vk_loader_compute_spirv */
#include "vk_loader_mapped.h"

/* WORDS is 8 * 6 = 48, the words one dispatch writes. SPARE adds at least 8 words behind them that
   the shader must leave alone, so a write past the end shows up. */
enum { LOCAL = 8, GROUPS = 6, WORDS = LOCAL * GROUPS, SPARE = 8 };

/* Makes compute shader writes available and visible to the given stage and access. It is a global
   memory barrier, so it names no buffer and covers all of them. run uses it both between
   dispatches and before the host reads. */
static void barrier(VkCommandBuffer b, VkPipelineStageFlags dst_stage, VkAccessFlags dst_access)
{
    VkMemoryBarrier mb = { .sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER };
    mb.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    mb.dstAccessMask = dst_access;
    vkCmdPipelineBarrier(b, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, dst_stage, 0, 1, &mb, 0, NULL,
                         0, NULL);
}

/* Word g of the shader's output (fixtures/dispatch.comp). */
static uint32_t expected(const uint32_t *source, uint32_t g, uint32_t scale, uint32_t add)
{
    /* Each workgroup w reads its own 8 source words in reverse order. For g = 10, w is 1 and l is
       2, so the word comes from source[13], and with scale 3 and add 7 the result is source[13] *
       3 + 7 + 1000. The arithmetic is unsigned and wraps modulo 2^32. */
    const uint32_t w = g / LOCAL, l = g % LOCAL;
    return source[w * LOCAL + LOCAL - 1 - l] * scale + add + 1000u * w;
}

/* Builds all the objects, records three dispatches into one command buffer, and compares the
   mapped results with expected(). storage_alignment is used as a divisor, so it must not be zero. */
static void run(VkDevice device, const VkPhysicalDeviceMemoryProperties *memory, VkDeviceSize storage_alignment)
{
    /* Size in bytes of one dispatch's slice of the destination: 4 * 56 = 224 rounded up to the
       alignment, since every dynamic offset must be a multiple of it. Alignment 64 gives 287 / 64
       * 64 = 256, alignment 16 gives 224, and alignment 256 is taken as it is. */
    const VkDeviceSize region = storage_alignment > 4 * (WORDS + SPARE)
                                    ? storage_alignment
                                    : (4 * (WORDS + SPARE) + storage_alignment - 1) /
                                          storage_alignment * storage_alignment;
    struct mapped src, dst;
    const VkBufferUsageFlags storage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    CHECK(make_mapped(device, memory, 4 * WORDS, storage, &src));
    CHECK(make_mapped(device, memory, 3 * region, storage, &dst));
    struct mapped command;
    CHECK(make_mapped(device, memory, 64, VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT, &command));
    /* failures counts from the start of the program, so a failed check in main before this call
       also ends the run here. Going on would write through the mapped pointers below. */
    if (failures)
        return;
    uint32_t *in = (uint32_t *)src.data;
    /* A fixed seed makes the source words the same on every run, and the multiplication wraps to
       cover large values too. */
    uint32_t state = 12345u;
    for (uint32_t i = 0; i < WORDS; ++i) {
        state = state * 1664525u + 1013904223u;
        in[i] = state;
    }
    /* Fills the destination with a known pattern, so words the shader did not write read back as
       0xA5A5A5A5 in the final check. */
    memset(dst.data, 0xA5, 3 * region);
    /* One { scale, add } pair per dispatch. Scale 0xFFFFFFFF negates the source word modulo 2^32,
       which exercises wrapping. */
    const uint32_t push[3][2] = { { 3u, 7u }, { 0xFFFFFFFFu, 0x12345u }, { 9u, 1u } };
    const VkDispatchIndirectCommand indirect = { GROUPS, 1, 1 };
    memset(command.data, 0, 64);
    /* The command sits at byte 16 with zeros around it, so a dispatch that ignored the offset
       would read zero workgroups and leave its region at the fill pattern. */
    memcpy(command.data + 16, &indirect, sizeof(indirect));

    /* The destination is a dynamic storage buffer: one region per dispatch. */
    VkDescriptorSetLayoutBinding bindings[2];
    memset(bindings, 0, sizeof(bindings));
    for (uint32_t i = 0; i < 2; ++i) {
        bindings[i].binding = i;
        bindings[i].descriptorType = i == 0 ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER
                                            : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC;
        bindings[i].descriptorCount = 1;
        bindings[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    }
    VkDescriptorSetLayoutCreateInfo sli = {
        .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO };
    sli.bindingCount = 2;
    sli.pBindings = bindings;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    CHECK(vkCreateDescriptorSetLayout(device, &sli, NULL, &set_layout) == VK_SUCCESS);
    /* 8 bytes are the two 32-bit words of one push entry. */
    VkPushConstantRange range = { VK_SHADER_STAGE_COMPUTE_BIT, 0, 8 };
    VkPipelineLayoutCreateInfo pli = { .sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO };
    pli.setLayoutCount = 1;
    pli.pSetLayouts = &set_layout;
    pli.pushConstantRangeCount = 1;
    pli.pPushConstantRanges = &range;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    CHECK(vkCreatePipelineLayout(device, &pli, NULL, &layout) == VK_SUCCESS);

    VkShaderModuleCreateInfo mi = { .sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO };
    mi.codeSize = sizeof(vk_loader_compute_spirv);
    mi.pCode = vk_loader_compute_spirv;
    VkShaderModule module = VK_NULL_HANDLE;
    CHECK(vkCreateShaderModule(device, &mi, NULL, &module) == VK_SUCCESS);

    /* Two pipelines through a cache (the second hits it) and one without. */
    VkPipelineCacheCreateInfo cci = { .sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO };
    VkPipelineCache cache = VK_NULL_HANDLE;
    CHECK(vkCreatePipelineCache(device, &cci, NULL, &cache) == VK_SUCCESS);
    VkComputePipelineCreateInfo ci = { .sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO };
    ci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    ci.stage.module = module;
    ci.stage.pName = "main";
    ci.layout = layout;
    /* pipelines[0] only fills the cache and is never bound; the dispatches use the other two. */
    VkPipeline pipelines[3] = { VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE };
    CHECK(vkCreateComputePipelines(device, cache, 1, &ci, NULL, &pipelines[0]) == VK_SUCCESS);
    CHECK(vkCreateComputePipelines(device, cache, 1, &ci, NULL, &pipelines[1]) == VK_SUCCESS);
    CHECK(vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &ci, NULL, &pipelines[2]) ==
          VK_SUCCESS);

    VkDescriptorPoolSize sizes[2] = { { VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1 },
                                      { VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC, 1 } };
    VkDescriptorPoolCreateInfo dpi = { .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO };
    dpi.maxSets = 1;
    dpi.poolSizeCount = 2;
    dpi.pPoolSizes = sizes;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    CHECK(vkCreateDescriptorPool(device, &dpi, NULL, &pool) == VK_SUCCESS);
    VkDescriptorSetAllocateInfo dai = { .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO };
    dai.descriptorPool = pool;
    dai.descriptorSetCount = 1;
    dai.pSetLayouts = &set_layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    CHECK(vkAllocateDescriptorSets(device, &dai, &set) == VK_SUCCESS);
    /* The destination's range is one region, not the whole buffer, because the dynamic offset is
       added when the set is bound. The largest offset, 2 * region, then ends exactly at the
       buffer's 3 * region. */
    VkDescriptorBufferInfo infos[2] = { { src.buffer, 0, VK_WHOLE_SIZE },
                                        { dst.buffer, 0, region } };
    VkWriteDescriptorSet writes[2];
    memset(writes, 0, sizeof(writes));
    for (uint32_t i = 0; i < 2; ++i) {
        writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[i].dstSet = set;
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
        /* Taken from the layout's bindings, since a write's type must match the type declared
           there. */
        writes[i].descriptorType = bindings[i].descriptorType;
        writes[i].pBufferInfo = &infos[i];
    }
    vkUpdateDescriptorSets(device, 2, writes, 0, NULL);

    /* The queue family index is left zero, so the command buffer can only go to a queue of family
       0. */
    VkCommandPoolCreateInfo cpi = { .sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO };
    VkCommandPool command_pool = VK_NULL_HANDLE;
    CHECK(vkCreateCommandPool(device, &cpi, NULL, &command_pool) == VK_SUCCESS);
    VkCommandBufferAllocateInfo cai = { .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO };
    cai.commandPool = command_pool;
    cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cai.commandBufferCount = 1;
    VkCommandBuffer b = VK_NULL_HANDLE;
    CHECK(vkAllocateCommandBuffers(device, &cai, &b) == VK_SUCCESS);
    if (failures)
        return;

    /* The cached pipeline, then the uncached one, in one command buffer. */
    VkCommandBufferBeginInfo bi = { .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO };
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    CHECK(vkBeginCommandBuffer(b, &bi) == VK_SUCCESS);
    const VkPipeline used[2] = { pipelines[1], pipelines[2] };
    for (uint32_t k = 0; k < 2; ++k) {
        /* Dynamic offsets are 32-bit in Vulkan, hence the cast. The same set serves every
           dispatch, and only this offset moves the output to the next region. */
        const uint32_t offset = (uint32_t)(k * region);
        vkCmdBindPipeline(b, VK_PIPELINE_BIND_POINT_COMPUTE, used[k]);
        vkCmdBindDescriptorSets(b, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 1,
                                &offset);
        vkCmdPushConstants(b, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 8, push[k]);
        vkCmdDispatch(b, GROUPS, 1, 1);
        barrier(b, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
    }
    {
        /* No pipeline is bound here: the uncached one from the loop's last pass stays bound, and
           the indirect dispatch runs with it. */
        const uint32_t offset = (uint32_t)(2 * region);
        vkCmdBindDescriptorSets(b, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 1,
                                &offset);
        vkCmdPushConstants(b, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 8, push[2]);
        vkCmdDispatchIndirect(b, command.buffer, 16);
    }
    /* Waiting for a fence does not by itself make shader writes visible to the CPU; this barrier
       to the host stage does. */
    barrier(b, VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
    /* The ull suffixes keep the product in 64 bits, as 60000000000 does not fit in 32. */
    CHECK(loader_submit_and_wait_for(device, b, 60ull * 1000000000ull) == VK_SUCCESS);

    uint32_t wrong = 0;
    for (uint32_t k = 0; k < 3; ++k) {
        const uint32_t *out = (const uint32_t *)(dst.data + k * region);
        /* Goes through the whole region, not just the 48 results: with a region of 256 bytes,
           words 48 to 63 must still hold the fill pattern. */
        for (uint32_t g = 0; g < region / 4; ++g) {
            const uint32_t want = g < WORDS ? expected(in, g, push[k][0], push[k][1]) : 0xA5A5A5A5u;
            /* wrong goes up only on a mismatch. The first 8 are printed, while later ones are
               still counted. */
            if (out[g] != want && wrong++ < 8)
                fprintf(stderr, "vk_loader_compute: dispatch %u word %u: 0x%08x, expected 0x%08x\n",
                        k, g, out[g], want);
        }
    }
    CHECK(wrong == 0);
    if (wrong == 0)
        printf("three dispatches of %u workgroups (one indirect) computed all %u words as the "
               "CPU did\n", GROUPS, 3 * WORDS);

    /* Destroying the pool also frees b, just as destroying the descriptor pool frees set. */
    vkDestroyCommandPool(device, command_pool, NULL);
    vkDestroyDescriptorPool(device, pool, NULL);
    for (uint32_t i = 0; i < 3; ++i)
        vkDestroyPipeline(device, pipelines[i], NULL);
    vkDestroyPipelineCache(device, cache, NULL);
    vkDestroyShaderModule(device, module, NULL);
    vkDestroyPipelineLayout(device, layout, NULL);
    vkDestroyDescriptorSetLayout(device, set_layout, NULL);
    free_mapped(device, &src);
    free_mapped(device, &dst);
    free_mapped(device, &command);
}

int main(void)
{
    struct loader_device d;
    if (!loader_device_open("vk_loader_compute", &d))
        return 1;
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(d.physical, &props);
    /* A mismatch is counted before run, which then stops after making its buffers. */
    CHECK(props.vendorID == 0x1D5A);
    VkPhysicalDeviceMemoryProperties memory;
    vkGetPhysicalDeviceMemoryProperties(d.physical, &memory);
    run(d.device, &memory, props.limits.minStorageBufferOffsetAlignment);
    CHECK(vkDeviceWaitIdle(d.device) == VK_SUCCESS);
    loader_device_close(&d);
    /* Reduced to 0 or 1, because a raw count such as 256 could be cut to 0 in an 8-bit exit
       status. */
    return failures ? 1 : 0;
}
