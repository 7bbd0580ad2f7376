/* Descriptor work an application does every frame, beside its peers:
 * vkUpdateDescriptorSets writing 64 combined image samplers against memcpy
 * of the same descriptor words to the same places, and
 * vkAllocateDescriptorSets + vkFreeDescriptorSets of one set against malloc
 * and free of the set's size. The program ends with each row's time as a
 * multiple of its peer's. */
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "bench/bench_ratio.h"
#include "bench/bench_vulkan_device.h"
#include "vulkan/src/zuno_vulkan_priv.h"

// Times two pairs of rows over one set of static Vulkan objects: a descriptor write and a set
// allocation, each beside a plain C equivalent. Control starts in main, which opens the device and
// stores it in bench_device before bench_objects_create builds the sampler, layout, pool, set and
// view records that the rows read. The run then pairs rows through bench_baseline. The write rows
// both fill the memory of bench_set, while the allocation rows share only the layout, from which
// the malloc size is taken.
enum { COUNT = 64 };

static VkDevice bench_device;
static VkDescriptorSetLayout bench_layout;
static VkDescriptorPool bench_pool;
static VkDescriptorSet bench_set;
static VkSampler bench_sampler;
/* Image views stand in as records carrying their words, as views do. */
static vkp_image_view bench_views[COUNT];
static VkDescriptorImageInfo bench_infos[COUNT];

/* The peer: the words of each descriptor (texture, size record, level and
 * sample word, flag byte, sampler) copied into the set's sub-arrays. */
static void BM_memcpy_words(benchmark::State &state)
{
    const vkp_descriptor_set *set = vkp_descriptor_set_from_handle(bench_set);
    // The set's address is used directly as a CPU pointer, so this row needs descriptor memory
    // that is mapped in this process at that same address.
    uint8_t *memory = reinterpret_cast<uint8_t *>(uintptr_t(set->address));
    uint8_t *tex = memory + set->summary->classes[VKP_CLASS_TEXTURE].offset;
    uint8_t *smp = memory + set->summary->classes[VKP_CLASS_SAMPLER].offset;
    const vkp_sampler_words &sw = reinterpret_cast<const vkp_sampler *>(bench_sampler)->words;
    for (auto _ : state) {
        // Each element copies 32 + 16 + 4 + 1 + 32 = 85 bytes, so one iteration writes 64 * 85 =
        // 5440 bytes.
        for (uint32_t i = 0; i < COUNT; ++i) {
            const vkp_texture_view &t = bench_views[i].descriptors.texture;
            memcpy(tex + 32 * i, t.descriptor, 32);
            memcpy(tex + 32 * COUNT + 16 * i, t.size_record, 16);
            memcpy(tex + 48 * COUNT + 4 * i, t.level_sample, 4);
            // The sub-arrays follow one another, each COUNT elements long: descriptors from 0,
            // size records from 2048, level words from 3072 to 3328. The next 24 * 64 = 1536 bytes
            // are skipped unwritten, which puts the flag bytes at 4864.
            tex[48 * COUNT + 4 * COUNT + 24 * COUNT + i] = 0;
            memcpy(smp + 32 * i, sw.descriptor, 32);
        }
        benchmark::DoNotOptimize(memory);
        benchmark::ClobberMemory();
    }
}

static void BM_update_combined(benchmark::State &state)
{
    // dstBinding and dstArrayElement stay zero, so the write covers elements 0 to 63 of binding 0,
    // the whole set.
    VkWriteDescriptorSet w = {};
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w.dstSet = bench_set;
    w.descriptorCount = COUNT;
    w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    w.pImageInfo = bench_infos;
    for (auto _ : state) {
        vkUpdateDescriptorSets(bench_device, 1, &w, 0, nullptr);
        benchmark::ClobberMemory();
    }
}

static void BM_malloc_pair(benchmark::State &state)
{
    const size_t size = size_t(vkp_descriptor_set_layout_from_handle(bench_layout)->summary.size);
    for (auto _ : state) {
        void *p = malloc(size);
        // Without this the compiler may remove the malloc and free as a pair with no visible
        // effect.
        benchmark::DoNotOptimize(p);
        free(p);
    }
}

static void BM_set_pair(benchmark::State &state)
{
    VkDescriptorSetAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    ai.descriptorPool = bench_pool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &bench_layout;
    for (auto _ : state) {
        VkDescriptorSet s;
        vkAllocateDescriptorSets(bench_device, &ai, &s);
        benchmark::DoNotOptimize(s);
        vkFreeDescriptorSets(bench_device, bench_pool, 1, &s);
    }
}

BENCHMARK(BM_memcpy_words);
BENCHMARK(BM_update_combined);
BENCHMARK(BM_malloc_pair);
BENCHMARK(BM_set_pair);

static std::string bench_baseline(const std::string &name)
{
    // Names must equal the registered function names exactly, so renaming a row means changing it
    // here too.
    if (name == "BM_update_combined")
        return "BM_memcpy_words";
    if (name == "BM_set_pair")
        return "BM_malloc_pair";
    return "";
}

static bool bench_objects_create()
{
    VkSamplerCreateInfo si = {};
    si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    si.maxLod = 4.0f;
    si.maxAnisotropy = 1.0f;
    if (vkCreateSampler(bench_device, &si, nullptr, &bench_sampler) != VK_SUCCESS)
        return false;
    // pImmutableSamplers stays null, so the sampler in each bench_infos element is part of what an
    // update writes.
    VkDescriptorSetLayoutBinding b = {};
    b.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    b.descriptorCount = COUNT;
    b.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    VkDescriptorSetLayoutCreateInfo li = {};
    li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    li.bindingCount = 1;
    li.pBindings = &b;
    if (vkCreateDescriptorSetLayout(bench_device, &li, nullptr, &bench_layout) != VK_SUCCESS)
        return false;
    // Room for two full sets, 2 * 64 = 128 descriptors: bench_set holds one for the whole run, and
    // the other is for BM_set_pair.
    const VkDescriptorPoolSize size = { VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2 * COUNT };
    VkDescriptorPoolCreateInfo pi = {};
    pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pi.maxSets = 2;
    pi.poolSizeCount = 1;
    pi.pPoolSizes = &size;
    if (vkCreateDescriptorPool(bench_device, &pi, nullptr, &bench_pool) != VK_SUCCESS)
        return false;
    VkDescriptorSetAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    ai.descriptorPool = bench_pool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &bench_layout;
    if (vkAllocateDescriptorSets(bench_device, &ai, &bench_set) != VK_SUCCESS)
        return false;
    for (uint32_t i = 0; i < COUNT; ++i) {
        bench_views[i].kind = VKP_KIND_IMAGE_VIEW;
        // Fills every byte with the view's index, so view 5 holds 0x05 throughout and no two views
        // share words. Indices stop at 63 and fit a byte.
        memset(&bench_views[i].descriptors, int(i), sizeof(vkp_view_descriptors));
        // The fill leaves this nonzero for every view but the first, so it is cleared again.
        bench_views[i].descriptors.ycbcr_present = 0;
        bench_infos[i] = { bench_sampler, reinterpret_cast<VkImageView>(&bench_views[i]),
                           VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL };
    }
    return true;
}

int main(int argc, char **argv)
{
    bench_vulkan v;
    if (!bench_vulkan_open(&v))
        return 1;
    bench_device = v.device;
    int status = 1;
    if (bench_objects_create())
        status = bench_vulkan_run(argc, argv, bench_baseline, 24);
    // Also reached when creation stopped halfway: the statics start as null handles, which the
    // destroy calls ignore. Destroying the pool releases bench_set with it, and the views are
    // static records with nothing to destroy.
    vkDestroyDescriptorPool(bench_device, bench_pool, nullptr);
    vkDestroyDescriptorSetLayout(bench_device, bench_layout, nullptr);
    vkDestroySampler(bench_device, bench_sampler, nullptr);
    bench_vulkan_close(&v);
    return status;
}
