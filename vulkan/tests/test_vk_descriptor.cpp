/* Descriptor set layouts, pools and sets, updates, copies, templates and
 * pipeline layouts: binding lists and summaries, budgets and record reuse,
 * the words updates place in set memory (read back at the set's address,
 * which the CPU shares with the GPU), and the stage maps of pipeline
 * layouts. Views are stood in for by records holding recognisable words. */
#include <math.h>
#include <string.h>

#include "vk_test_util.h"

namespace {

// The type and the immutable pointer pass through unchecked, so tests can pair samplers with a
// type that takes none and see them ignored. The sampler array is not copied here: it has to stay
// alive until the layout is created. With all stages set, stage visibility never drops a binding.
VkDescriptorSetLayoutBinding binding(uint32_t number, VkDescriptorType type, uint32_t count,
                                     const VkSampler *immutable = nullptr)
{
    VkDescriptorSetLayoutBinding b = {};
    b.binding = number;
    b.descriptorType = type;
    b.descriptorCount = count;
    b.stageFlags = VK_SHADER_STAGE_ALL;
    b.pImmutableSamplers = immutable;
    return b;
}

/* A view record with recognisable words: every byte of its texture and
 * storage records derives from `seed`. */
struct fake_view {
    // The handle given out is the address of this member, so the object must stay in place and
    // alive while an update reads through it; a copy would have a different handle.
    vkp_image_view record = {};
    explicit fake_view(uint8_t seed, bool ycbcr = false, uint8_t model = 0, uint8_t range = 0)
    {
        record.kind = VKP_KIND_IMAGE_VIEW;
        auto *bytes = reinterpret_cast<uint8_t *>(&record.descriptors);
        // The pattern wraps at 256: with seed 0x10, byte 0 holds 0x10, byte 239 holds 0xFF and
        // byte 240 holds 0x00.
        for (size_t i = 0; i < sizeof(record.descriptors); ++i)
            bytes[i] = uint8_t(seed + i);
        // These assignments come after the fill because the pattern covers these fields too; set
        // earlier, they would be overwritten and a plain view could look as if it had a
        // conversion.
        record.descriptors.ycbcr_model = model;
        record.descriptors.ycbcr_range = range;
        record.descriptors.ycbcr_present = ycbcr;
        // All nine low bits start as ones, so if an update merged its own index in without
        // clearing them first, the comparison with (word & ~0x1FF) | index would fail.
        record.descriptors.storage.attribute[0] = 0xABCDE000u | 0x1FFu; /* index bits set */
    }
    VkImageView handle() { return reinterpret_cast<VkImageView>(&record); }
};

/* A bound buffer as updates read it. */
vkp_buffer fake_buffer(uint64_t address, uint64_t size)
{
    // No memory stands behind the address. The tests compare the words computed from address and
    // size, and nothing reads through them.
    vkp_buffer b = {};
    b.kind = VKP_KIND_BUFFER;
    b.gpu_address = address;
    b.size = size;
    return b;
}

// Decodes binary16 by hand. Exponent 0 gives m x 2^-24; other exponents add the implied leading
// bit, 1024, and scale by 2^(e - 25). For 0x3C00, e is 15 and m is 0, so 1024 x 2^-10 = 1.
// Exponent 31 gets no special case, so the input has to be finite.
float half_to_float(uint16_t h)
{
    const int e = (h >> 10) & 0x1F, m = h & 0x3FF;
    const float v = e == 0 ? ldexpf(float(m), -24) : ldexpf(float(m + 1024), e - 25);
    return (h & 0x8000) ? -v : v;
}

} // namespace

// Fixture whose make_ helpers create objects and remember their handles for TearDown. Pools are
// created with the callbacks in cb, layouts and samplers with null, and destruction has to match.
// A test that destroys a layout itself creates it directly with the Vulkan call, because a handle
// from make_layout would be destroyed a second time in TearDown.
class vk_descriptor : public vk_device_test {
protected:
    // Failures are reported with EXPECT because gtest's ASSERT macros return without a value and
    // do not compile in a function that returns a handle. After a failure the null handle is still
    // remembered, which is harmless, as destroying a null handle does nothing in Vulkan.
    VkDescriptorSetLayout make_layout(const std::vector<VkDescriptorSetLayoutBinding> &bindings)
    {
        VkDescriptorSetLayoutCreateInfo ci = {};
        ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        ci.bindingCount = uint32_t(bindings.size());
        ci.pBindings = bindings.data();
        VkDescriptorSetLayout l = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateDescriptorSetLayout(device, &ci, nullptr, &l), VK_SUCCESS);
        layouts.push_back(l);
        return l;
    }
    // The reference points at the live record, so it holds only as long as the layout does;
    // layouts from make_layout last until TearDown.
    static const vkp_descriptor_set_layout &L(VkDescriptorSetLayout l)
    {
        return *vkp_descriptor_set_layout_from_handle(l);
    }
    // The budget is exactly what the caller lists: a type left out of `sizes` has no descriptors
    // to give, which pool_budgets relies on for plain samplers.
    VkDescriptorPool make_pool(uint32_t max_sets, const std::vector<VkDescriptorPoolSize> &sizes)
    {
        VkDescriptorPoolCreateInfo ci = {};
        ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        ci.maxSets = max_sets;
        ci.poolSizeCount = uint32_t(sizes.size());
        ci.pPoolSizes = sizes.data();
        VkDescriptorPool p = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateDescriptorPool(device, &ci, &cb, &p), VK_SUCCESS);
        pools.push_back(p);
        return p;
    }
    /* A pool with room for anything the tests allocate. */
    VkDescriptorPool big_pool(uint32_t max_sets = 8)
    {
        // 64 descriptors of each core type leave max_sets as the limit that runs out first in
        // these tests: with max_sets 2, two sets of three uniform buffers use 6 of 64, and a third
        // set is refused for want of a set.
        std::vector<VkDescriptorPoolSize> sizes;
        for (uint32_t t = 0; t < VKP_DESCRIPTOR_TYPE_COUNT; ++t)
            sizes.push_back({ VkDescriptorType(t), 64 });
        return make_pool(max_sets, sizes);
    }
    // The result is returned, not checked, so tests can expect failures. `sets` must have room for
    // as many handles as there are layouts, since the count comes from the vector.
    VkResult allocate(VkDescriptorPool pool, const std::vector<VkDescriptorSetLayout> &l,
                      VkDescriptorSet *sets)
    {
        VkDescriptorSetAllocateInfo ai = {};
        ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        ai.descriptorPool = pool;
        ai.descriptorSetCount = uint32_t(l.size());
        ai.pSetLayouts = l.data();
        return vkAllocateDescriptorSets(device, &ai, sets);
    }
    VkDescriptorSet allocate_one(VkDescriptorPool pool, VkDescriptorSetLayout l)
    {
        VkDescriptorSet s = VK_NULL_HANDLE;
        EXPECT_EQ(allocate(pool, { l }, &s), VK_SUCCESS);
        return s;
    }
    // Everything not set stays zero, which in Vulkan means nearest filtering, repeat addressing
    // and a minimum LOD of 0. The two parameters are what the tests vary to get different mip
    // class bytes: maximum LOD 0 gives 0 and linear mipmaps give 2.
    VkSampler make_sampler(float max_lod, VkSamplerMipmapMode mode = VK_SAMPLER_MIPMAP_MODE_NEAREST)
    {
        VkSamplerCreateInfo i = {};
        i.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
        i.maxLod = max_lod;
        i.maxAnisotropy = 1.0f;
        i.mipmapMode = mode;
        VkSampler s = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateSampler(device, &i, nullptr, &s), VK_SUCCESS);
        samplers.push_back(s);
        return s;
    }
    // Returns a reference into the sampler's own record, so a test can compare addresses to show
    // that a layout points at a sampler's words, as well as compare contents.
    static const vkp_sampler_words &words(VkSampler s)
    {
        return reinterpret_cast<const vkp_sampler *>(s)->words;
    }
    /* Element `index` of sub-array j of class c in the set's memory. */
    static const uint8_t *at(VkDescriptorSet s, uint32_t c, uint32_t j, uint32_t index)
    {
        // Set memory is split into one area per class, and each area into sub-arrays, so the
        // pieces of one descriptor are not adjacent. The sub-array's offset depends on the class's
        // total count. `index` runs across all bindings of the class, not within one: where
        // binding 0 has 3 uniform buffers and binding 2 follows, element 0 of binding 2 is index
        // 3.
        const vkp_descriptor_set *set = vkp_descriptor_set_from_handle(s);
        const vkp_resource_class_area &a = set->summary->classes[c];
        return reinterpret_cast<const uint8_t *>(uintptr_t(set->address)) + a.offset +
            vkp_resource_sub_array_offset(c, a.count, j) +
            uint64_t(index) * vkp_resource_sub_array_size(c, j);
    }
    // memcpy reads the word without assuming alignment and without reading bytes through a pointer
    // of another type.
    static uint64_t u64_at(VkDescriptorSet s, uint32_t c, uint32_t j, uint32_t index)
    {
        uint64_t v;
        memcpy(&v, at(s, c, j, index), 8);
        return v;
    }
    /* Fills the set's memory with a byte so that untouched descriptors show. */
    static void poison(VkDescriptorSet s, uint8_t byte = 0xEE)
    {
        // The fill covers the whole set, including samplers written at allocation. A test about
        // initial samplers therefore must not call this between allocating and checking, while a
        // test about updates calls it first so that a skipped write shows as 0xEE.
        const vkp_descriptor_set *set = vkp_descriptor_set_from_handle(s);
        memset(reinterpret_cast<void *>(uintptr_t(set->address)), byte, set->summary->size);
    }
    // Layouts go before samplers because their immutable tables point into the sampler records.
    // The base class comes last, as the calls above still need the device.
    void TearDown() override
    {
        for (VkDescriptorPool p : pools)
            vkDestroyDescriptorPool(device, p, &cb);
        for (VkDescriptorSetLayout l : layouts)
            vkDestroyDescriptorSetLayout(device, l, nullptr);
        for (VkSampler s : samplers)
            vkDestroySampler(device, s, nullptr);
        vk_device_test::TearDown();
    }
    std::vector<VkDescriptorSetLayout> layouts;
    std::vector<VkDescriptorPool> pools;
    std::vector<VkSampler> samplers;
};

/* ---- Set layouts ---------------------------------------------------------- */

/* Binding lists and summaries: no bindings, one binding with a gap before
 * it, combined image samplers out of order with their companions, and the
 * layout whose areas are worked out by hand. */
TEST_F(vk_descriptor, layout_binding_lists_and_summaries)
{
    // With no bindings the size is 0, but the alignment is 1 and not 0, so it remains usable as an
    // alignment.
    const vkp_descriptor_set_layout &empty = L(make_layout({}));
    EXPECT_EQ(empty.summary.size, 0u);
    EXPECT_EQ(empty.summary.alignment, 1u);
    EXPECT_EQ(empty.summary.class_mask, 0u);

    const vkp_descriptor_set_layout &seven =
        L(make_layout({ binding(7, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 2) }));
    // The list is indexed by binding number, so its length is the highest number plus one, here 7
    // + 1. The unused numbers stay as entries of count 0.
    ASSERT_EQ(seven.summary.binding_count, 8u);
    for (uint32_t b = 0; b < 7; ++b)
        EXPECT_EQ(seven.summary.bindings[b].count, 0u) << b;
    // The seven empty entries take no room in the class, so the first real binding starts at
    // element 0.
    EXPECT_EQ(seven.summary.bindings[7].base, 0u);
    EXPECT_EQ(seven.summary.classes[VKP_CLASS_STORAGE_BUFFER].count, 2u);

    const vkp_descriptor_set_layout &cis =
        L(make_layout({ binding(5, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 3),
                        binding(2, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2),
                        binding(0, VK_DESCRIPTOR_TYPE_SAMPLER, 1) }));
    const vkp_resource_binding *list = cis.summary.bindings;
    // Numbers 0 to 5 need six entries, and each of the two combined bindings adds a companion
    // entry for its sampler half: 6 + 2 = 8.
    ASSERT_EQ(cis.summary.binding_count, 8u);
    // Companions are numbered in the order the bindings were given, not by binding number: binding
    // 5 comes first in the array and gets entry 6, binding 2 gets entry 7.
    EXPECT_EQ(list[5].companion, 6u);
    EXPECT_EQ(list[2].companion, 7u);
    /* Textures in binding order, sampler halves after every plain sampler
     * in the order the bindings were given. */
    EXPECT_EQ(list[2].base, 0u);
    // Binding 2 takes textures 0 and 1, so binding 5 starts at 2.
    EXPECT_EQ(list[5].base, 2u);
    EXPECT_EQ(list[0].base, 0u);
    // The plain sampler of binding 0 takes element 0, entry 6 takes 1 to 3 and entry 7 starts at 1
    // + 3 = 4.
    EXPECT_EQ(list[6].base, 1u);
    EXPECT_EQ(list[7].base, 4u);
    EXPECT_EQ(list[6].resource_class, VKP_CLASS_SAMPLER);
    EXPECT_EQ(list[6].count, 3u);
    // These totals are per Vulkan type and feed the pool budgets: 3 + 2 combined descriptors count
    // once under their own type and add nothing to the sampler or sampled-image totals.
    EXPECT_EQ(cis.type_counts[VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER], 5u);
    EXPECT_EQ(cis.type_counts[VK_DESCRIPTOR_TYPE_SAMPLER], 1u);
    EXPECT_EQ(cis.type_counts[VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE], 0u);

    const vkp_descriptor_set_layout &worked =
        L(make_layout({ binding(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1),
                        binding(1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2),
                        binding(3, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1) }));
    const vkp_resource_layout &s = worked.summary;
    // Numbers 0 to 3 make four entries, with the unused number 2 among them, and the companion of
    // binding 1 is the fifth, at index 4.
    EXPECT_EQ(s.binding_count, 5u);
    EXPECT_EQ(s.bindings[2].count, 0u);
    EXPECT_EQ(s.bindings[1].companion, 4u);
    EXPECT_EQ(s.classes[0].offset, 0u);
    EXPECT_EQ(s.classes[1].offset, 96u);
    EXPECT_EQ(s.classes[3].offset, 264u);
    EXPECT_EQ(s.classes[4].offset, 272u);
    EXPECT_EQ(s.size, 304u);
    EXPECT_EQ(s.alignment, 32u);
    // One bit per class in use: 0x1B is binary 11011, so classes 0, 1, 3 and 4, the same four
    // whose offsets are checked above, and not class 2.
    EXPECT_EQ(s.class_mask, 0x1Bu);
}

/* Dynamic buffers and immutable samplers: the per-binding table, the
 * dynamic count, immutable tables only for sampler types with a count. */
TEST_F(vk_descriptor, layout_dynamic_and_immutable_tables)
{
    // Three samplers with different maximum LODs. Binding 2 is given `s + 1`, so it takes s[1] and
    // s[2], and the order in the table below shows where each one came from.
    const VkSampler s[3] = { make_sampler(4.0f), make_sampler(0.0f), make_sampler(2.0f) };
    const vkp_descriptor_set_layout &l = L(make_layout({
        binding(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 2),
        binding(1, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 2, s),          /* ignored */
        binding(2, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2, s + 1),
        binding(3, VK_DESCRIPTOR_TYPE_SAMPLER, 0, s),                /* nothing */
        binding(4, VK_DESCRIPTOR_TYPE_SAMPLER, 1, s),
        binding(5, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC, 3),
    }));
    // Counts descriptors, not bindings: 2 uniform plus 3 storage buffers.
    EXPECT_EQ(l.dynamic_count, 5u);
    EXPECT_EQ(l.binding_info[0].dynamic, 1u);
    EXPECT_EQ(l.binding_info[5].dynamic, 1u);
    EXPECT_EQ(l.binding_info[4].dynamic, 0u);
    EXPECT_EQ(l.summary.bindings[5].dynamic, 1u);
    // Binding 2 gives two samplers and binding 4 gives one. Binding 1 has a type without samplers
    // and binding 3 has no descriptors, so both leave the table alone although they pass an array.
    ASSERT_EQ(l.immutable_sampler_count, 3u);
    ASSERT_EQ(l.immutable_binding_count, 2u);
    // The table holds pointers to the samplers' words, hence the comparison of addresses. A layout
    // does not own its samplers' data.
    EXPECT_EQ(l.immutable_samplers[0], &words(s[1]));
    EXPECT_EQ(l.immutable_samplers[1], &words(s[2]));
    EXPECT_EQ(l.immutable_samplers[2], &words(s[0]));
    /* The combined binding's samplers go to its companion entry (6). */
    EXPECT_EQ(l.immutable_bindings[0].entry, 6u);
    // `first` is where an entry's run starts in immutable_samplers: the combined binding has 0 and
    // 1, so binding 4 starts at 2.
    EXPECT_EQ(l.immutable_bindings[0].first, 0u);
    EXPECT_EQ(l.immutable_bindings[1].entry, 4u);
    EXPECT_EQ(l.immutable_bindings[1].first, 2u);
    // VKP_NO_INDEX marks a binding without immutable samplers. It has to differ from 0, which is a
    // valid first index, as the next line shows.
    EXPECT_EQ(l.binding_info[1].first_immutable, VKP_NO_INDEX);
    EXPECT_EQ(l.binding_info[2].first_immutable, 0u);
    EXPECT_EQ(l.binding_info[3].first_immutable, VKP_NO_INDEX);
    EXPECT_EQ(l.binding_info[4].first_immutable, 2u);
}

/* Refusals and failures: an extension's descriptor type is refused before
 * anything is allocated; a failed allocation at each step returns
 * everything. */
TEST_F(vk_descriptor, layout_refusals_and_failed_allocations)
{
    const VkSampler s = make_sampler(1.0f);
    // The immutable sampler is needed here: it gives the layout its immutable tables, and the loop
    // below counts on five allocations being made.
    const std::vector<VkDescriptorSetLayoutBinding> bindings = {
        binding(0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, &s),
        binding(2, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1),
    };
    VkDescriptorSetLayoutCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    ci.bindingCount = uint32_t(bindings.size());
    ci.pBindings = bindings.data();

    std::vector<VkDescriptorSetLayoutBinding> bad = bindings;
    bad.push_back(binding(3, VkDescriptorType(1000138000), 1)); /* inline uniform block */
    VkDescriptorSetLayoutCreateInfo bad_ci = ci;
    bad_ci.bindingCount = uint32_t(bad.size());
    bad_ci.pBindings = bad.data();
    // The allocation count is taken before the call and compared afterwards. Comparing live blocks
    // alone would miss something allocated and then freed again.
    const uint32_t before = counter.allocations;
    VkDescriptorSetLayout l = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateDescriptorSetLayout(device, &bad_ci, nullptr, &l),
              VK_ERROR_INITIALIZATION_FAILED);
    EXPECT_EQ(counter.allocations, before);
    EXPECT_EQ(l, VK_NULL_HANDLE);

    /* Record, binding list, two immutable tables, per-binding table. */
    for (uint32_t step = 1; step <= 5; ++step) {
        const size_t live = counter.live.size();
        // fail_at names an allocation by its running number, so adding `step` to the current count
        // makes the step-th allocation of the next call fail. It is worked out again on each pass
        // because the count moves on.
        counter.fail_at = counter.allocations + step;
        EXPECT_EQ(vkCreateDescriptorSetLayout(device, &ci, nullptr, &l),
                  VK_ERROR_OUT_OF_HOST_MEMORY)
            << step;
        // An equal number of live blocks shows that the step - 1 allocations that did succeed were
        // given back.
        EXPECT_EQ(counter.live.size(), live) << step;
    }
    // 0 switches the failures off, so that the calls in TearDown are not affected.
    counter.fail_at = 0;
}

/* ---- Pools and sets ------------------------------------------------------- */

/* Budgets: sets and descriptors per type run out with the pool unchanged,
 * freeing gives them back, and a combined image sampler counts only under
 * its own type. */
TEST_F(vk_descriptor, pool_budgets)
{
    VkDescriptorSetLayout ub3 = make_layout({ binding(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 3) });
    VkDescriptorPool two = big_pool(2);
    // Left uninitialised, so the null found in sets[2] below must have been written by the failing
    // call.
    VkDescriptorSet sets[3];
    EXPECT_EQ(allocate(two, { ub3, ub3 }, sets), VK_SUCCESS);
    EXPECT_EQ(allocate(two, { ub3 }, sets + 2), VK_ERROR_OUT_OF_POOL_MEMORY_KHR);
    EXPECT_EQ(sets[2], VK_NULL_HANDLE);

    // Four uniform buffers hold one set of three, and the single one left cannot serve a second,
    // although 7 sets and 100 storage buffers remain. The last entry has a type outside the core
    // range and must not make pool creation fail.
    VkDescriptorPool four = make_pool(8, { { VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 4 },
                                           { VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 100 },
                                           { VkDescriptorType(1000138000), 5 } });
    VkDescriptorSet a = allocate_one(four, ub3), b = VK_NULL_HANDLE;
    EXPECT_EQ(allocate(four, { ub3 }, &b), VK_ERROR_OUT_OF_POOL_MEMORY_KHR);
    // Freeing returns three descriptors to the one left over, so the same request now succeeds
    // with 4 available.
    EXPECT_EQ(vkFreeDescriptorSets(device, four, 1, &a), VK_SUCCESS);
    EXPECT_EQ(allocate(four, { ub3 }, &b), VK_SUCCESS);

    VkDescriptorSetLayout cis =
        make_layout({ binding(0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2) });
    // The pool lists no plain samplers at all. The allocation below can succeed only if the
    // sampler halves are not drawn from that budget.
    VkDescriptorPool only_cis = make_pool(4, { { VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2 } });
    VkDescriptorSet c = allocate_one(only_cis, cis);
    EXPECT_NE(c, VK_NULL_HANDLE);
    const vkp_descriptor_pool *p = vkp_descriptor_pool_from_handle(only_cis);
    EXPECT_EQ(p->remaining[VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER], 0u);
    EXPECT_EQ(p->remaining[VK_DESCRIPTOR_TYPE_SAMPLER], 0u);
    EXPECT_EQ(allocate(only_cis, { cis }, &c), VK_ERROR_OUT_OF_POOL_MEMORY_KHR);
}

/* Record reuse: a failed batch frees what it made and nulls every handle,
 * freed records come back last in, first out, and a reset starts again at
 * record 0. Empty layouts take no memory. */
TEST_F(vk_descriptor, pool_record_reuse_and_reset)
{
    VkDescriptorSetLayout ub = make_layout({ binding(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1) });
    VkDescriptorSetLayout empty = make_layout({});
    VkDescriptorPool pool = make_pool(4, { { VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2 } });
    const vkp_descriptor_pool *p = vkp_descriptor_pool_from_handle(pool);

    VkDescriptorSet sets[3] = {};
    // The pool allows four sets but has two uniform buffers, so the third set of the batch is the
    // one that fails. The two before it have to be undone, and their handles nulled as well.
    EXPECT_EQ(allocate(pool, { ub, ub, ub }, sets), VK_ERROR_OUT_OF_POOL_MEMORY_KHR);
    for (VkDescriptorSet s : sets)
        EXPECT_EQ(s, VK_NULL_HANDLE);
    EXPECT_EQ(p->allocated, 0u);
    EXPECT_EQ(p->remaining[VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER], 2u);

    ASSERT_EQ(allocate(pool, { ub, ub }, sets), VK_SUCCESS);
    // Records are handed out from the start of the pool's array when nothing has been freed, so
    // the handles map to records 0 and 1 in order.
    EXPECT_EQ(vkp_descriptor_set_from_handle(sets[0]), &p->sets[0]);
    EXPECT_EQ(vkp_descriptor_set_from_handle(sets[1]), &p->sets[1]);
    EXPECT_NE(vkp_descriptor_set_from_handle(sets[0])->address, 0u);
    // Record 0 is freed first and record 1 last, so record 1 is the next one out. The null handle
    // freed in between must be ignored and must not disturb that order.
    vkFreeDescriptorSets(device, pool, 1, &sets[0]);
    const VkDescriptorSet none = VK_NULL_HANDLE;
    vkFreeDescriptorSets(device, pool, 1, &none);
    vkFreeDescriptorSets(device, pool, 1, &sets[1]);
    VkDescriptorSet again = allocate_one(pool, ub);
    EXPECT_EQ(vkp_descriptor_set_from_handle(again), &p->sets[1]);

    // Needs a record but no descriptor, so it succeeds although the uniform budget has just one
    // left. Address 0 with no heap block is the valid state of a set with an empty layout.
    VkDescriptorSet e = allocate_one(pool, empty);
    EXPECT_EQ(vkp_descriptor_set_from_handle(e)->address, 0u);
    EXPECT_EQ(vkp_descriptor_set_from_handle(e)->block.record, nullptr);

    EXPECT_EQ(vkResetDescriptorPool(device, pool, 0), VK_SUCCESS);
    // After a reset the high-water mark is back at 0 and no record holds a layout any more, which
    // also drops the references that the sets had on their layouts.
    EXPECT_EQ(p->allocated, 0u);
    EXPECT_EQ(p->high_water, 0u);
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(p->sets[i].layout, nullptr);
    EXPECT_EQ(vkp_descriptor_set_from_handle(allocate_one(pool, ub)), &p->sets[0]);

    /* Creation failures return everything: record, set array, stack. */
    VkDescriptorPoolCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    ci.maxSets = 2;
    // The three allocations fail in turn. As in the layout test, the number of live blocks has to
    // return to its starting value each time.
    for (uint32_t step = 1; step <= 3; ++step) {
        const size_t live = counter.live.size();
        counter.fail_at = counter.allocations + step;
        VkDescriptorPool failed = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateDescriptorPool(device, &ci, &cb, &failed), VK_ERROR_OUT_OF_HOST_MEMORY);
        EXPECT_EQ(counter.live.size(), live) << step;
    }
    counter.fail_at = 0;
}

/* A new set's first sampler holds the default sampler; immutable samplers
 * are in place with their mip class bytes; the layout lives on while a set
 * uses it. */
TEST_F(vk_descriptor, set_initial_samplers_and_layout_lifetime)
{
    // Chosen for different mip class bytes: the first has a maximum LOD of 0, the second mipmaps
    // linearly over a range up to 4.
    const VkSampler imm[2] = { make_sampler(0.0f), make_sampler(4.0f, VK_SAMPLER_MIPMAP_MODE_LINEAR) };
    VkDescriptorSetLayoutCreateInfo ci = {};
    const VkDescriptorSetLayoutBinding b[] = {
        binding(0, VK_DESCRIPTOR_TYPE_SAMPLER, 2),
        binding(1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2, imm),
    };
    ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    ci.bindingCount = 2;
    ci.pBindings = b;
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    // Created directly and not through make_layout, because this test destroys the layout itself.
    ASSERT_EQ(vkCreateDescriptorSetLayout(device, &ci, nullptr, &layout), VK_SUCCESS);
    VkDescriptorPool pool = big_pool();
    VkDescriptorSet set = allocate_one(pool, layout);
    // Destroyed before the set's memory is examined, so the checks below also cover reads through
    // a layout that the application has given up.
    vkDestroyDescriptorSetLayout(device, layout, nullptr);

    uint8_t def[32];
    vkp_default_sampler_init(def);
    // Sampler 0 of the class belongs to binding 0, which has no immutable samplers, yet it already
    // holds valid words before any update.
    EXPECT_EQ(memcmp(at(set, VKP_CLASS_SAMPLER, 0, 0), def, 32), 0);
    /* The companion's samplers follow the two plain ones. */
    EXPECT_EQ(memcmp(at(set, VKP_CLASS_SAMPLER, 0, 2), words(imm[0]).descriptor, 32), 0);
    EXPECT_EQ(memcmp(at(set, VKP_CLASS_SAMPLER, 0, 3), words(imm[1]).descriptor, 32), 0);
    EXPECT_EQ(*at(set, VKP_CLASS_SAMPLER, 1, 2), 0u); /* max LOD 0 */
    EXPECT_EQ(*at(set, VKP_CLASS_SAMPLER, 1, 3), 2u); /* linear mipmaps: bits 30-31 set */
    EXPECT_EQ(vkp_descriptor_set_binding_has_immutable_samplers(
                  vkp_descriptor_set_from_handle(set), 1), 1u);
    EXPECT_EQ(vkp_descriptor_set_binding_has_immutable_samplers(
                  vkp_descriptor_set_from_handle(set), 0), 0u);

    /* The layout was destroyed by the application but the set still reads
     * it; freeing the set frees it (the device's counter sees it go). */
    const vkp_descriptor_set_layout *kept = vkp_descriptor_set_from_handle(set)->layout;
    // Two bindings plus the companion of binding 1. Reading this is valid because the set still
    // holds a reference to the layout.
    EXPECT_EQ(kept->summary.binding_count, 3u);
    EXPECT_EQ(counter.live.count((void *)kept), 1u);
    // The set held the last reference, so freeing it frees the layout record. After this `kept` is
    // used as an address to look up and is not dereferenced.
    vkFreeDescriptorSets(device, pool, 1, &set);
    EXPECT_EQ(counter.live.count((void *)kept), 0u);
}

/* A freed record keeps its memory for the next set of the same size: that
 * set gets the same address with its samplers written again. A set of
 * another size gets a block of its own size, and when the heap has no room
 * left, the blocks other free records keep go back to it first. */
TEST_F(vk_descriptor, freed_records_keep_their_memory)
{
    const VkSampler imm[1] = { make_sampler(4.0f, VK_SAMPLER_MIPMAP_MODE_LINEAR) };
    VkDescriptorSetLayout with_samplers =
        make_layout({ binding(0, VK_DESCRIPTOR_TYPE_SAMPLER, 1),
                      binding(1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, imm) });
    VkDescriptorPool pool = big_pool();
    const vkp_descriptor_pool *p = vkp_descriptor_pool_from_handle(pool);
    VkDescriptorSet s = allocate_one(pool, with_samplers);
    const uint64_t address = vkp_descriptor_set_from_handle(s)->address;
    // Overwriting the samplers before the free means that the correct words seen after the second
    // allocation were written by that allocation, not left over in the reused block.
    poison(s);
    vkFreeDescriptorSets(device, pool, 1, &s);
    s = allocate_one(pool, with_samplers);
    EXPECT_EQ(vkp_descriptor_set_from_handle(s)->address, address);
    uint8_t def[32];
    vkp_default_sampler_init(def);
    EXPECT_EQ(memcmp(at(s, VKP_CLASS_SAMPLER, 0, 0), def, 32), 0);
    EXPECT_EQ(memcmp(at(s, VKP_CLASS_SAMPLER, 0, 1), words(imm[0]).descriptor, 32), 0);
    EXPECT_EQ(*at(s, VKP_CLASS_SAMPLER, 1, 1), 2u);
    vkFreeDescriptorSets(device, pool, 1, &s);

    /* Two sets of 64 fill most of a 16 KiB heap block; freed newest first,
     * the next set takes the older record, whose block is too small for 80
     * and is not beside the free tail. */
    VkDescriptorSetLayout small =
        make_layout({ binding(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1),
                      binding(1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 64) });
    // Needs more room than `small` in total, which the size assertion below confirms; otherwise
    // the large set would fit into the kept block and nothing would have to be given back.
    VkDescriptorSetLayout large =
        make_layout({ binding(0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 80) });
    VkDescriptorPool cis = make_pool(4, { { VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 256 },
                                          { VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 4 } });
    const vkp_descriptor_pool *c = vkp_descriptor_pool_from_handle(cis);
    VkDescriptorSet two[2];
    ASSERT_EQ(allocate(cis, { small, small }, two), VK_SUCCESS);
    ASSERT_LT(L(small).summary.size, L(large).summary.size);
    // Records come back last in, first out, so freeing record 1 and then record 0 makes the large
    // set take record 0 while record 1 stays free and keeps its block.
    vkFreeDescriptorSets(device, cis, 1, &two[1]);
    vkFreeDescriptorSets(device, cis, 1, &two[0]);
    EXPECT_NE(c->sets[1].block.record, nullptr);
    // Setting the budget to the pages already committed stops the heap from growing. The large set
    // can then be placed only in memory that is already there, which forces the kept block of
    // record 1 to be returned.
    zuno_sim_set_memory_budget(zuno_sim_get_mem_stats().committed_pages);
    VkDescriptorSet big = VK_NULL_HANDLE;
    EXPECT_EQ(allocate(cis, { large }, &big), VK_SUCCESS);
    // Restored before the assertion that can leave the test, so a failure here does not carry the
    // tight budget into later tests.
    zuno_sim_default_memory_budget();
    ASSERT_NE(big, VK_NULL_HANDLE);
    EXPECT_EQ(vkp_descriptor_set_from_handle(big), &c->sets[0]);
    // The block has the large layout's exact size, so record 0 gave up its smaller block for a new
    // one.
    EXPECT_EQ(cmem_hmem_get_size(&c->sets[0].block), L(large).summary.size);
    EXPECT_EQ(c->sets[1].block.record, nullptr);
    EXPECT_EQ(p->allocated, 0u);
}

/* ---- Updates -------------------------------------------------------------- */

/* Buffer descriptors: a write running across bindings (skipping an empty
 * binding number), the uniform-buffer word, VK_WHOLE_SIZE for both kinds. */
TEST_F(vk_descriptor, buffer_writes)
{
    // Uniform buffers of bindings 0 and 2 share one class area: binding 0 has elements 0 to 2 and
    // binding 2 has 3 to 7. Binding 1 does not exist, and the storage buffers of binding 3 are
    // counted from 0 in their own class.
    VkDescriptorSetLayout l = make_layout({ binding(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 3),
                                            binding(2, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 5),
                                            binding(3, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 2) });
    VkDescriptorSet set = allocate_one(big_pool(), l);
    poison(set);

    vkp_buffer small = fake_buffer(0x400, 100), big = fake_buffer(0x10000, 0x1000);
    VkDescriptorBufferInfo infos[4];
    for (uint32_t i = 0; i < 4; ++i)
        infos[i] = { reinterpret_cast<VkBuffer>(&big), 0x100u * i, 0x40 };
    // Replaces the first entry made by the loop. The small buffer's 100 bytes are not a multiple
    // of 16, so this entry shows how the size is rounded.
    infos[0] = { reinterpret_cast<VkBuffer>(&small), 0, VK_WHOLE_SIZE };
    VkWriteDescriptorSet w = {};
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w.dstSet = set;
    w.dstBinding = 0;
    // Starting at element 2 of binding 0, one descriptor fits there and the other three run on
    // into binding 2, landing at class elements 2 to 5. Elements 1 and 6 must keep the poison.
    w.dstArrayElement = 2;
    w.descriptorCount = 4;
    w.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    w.pBufferInfo = infos;
    vkUpdateDescriptorSets(device, 1, &w, 0, nullptr);

    const uint64_t untouched = 0xEEEEEEEEEEEEEEEEull;
    EXPECT_EQ(u64_at(set, VKP_CLASS_UNIFORM_BUFFER, 0, 1), untouched);
    // The word holds the address in 16-byte units from bit 12 up and the size in 16-byte units,
    // less one, below. 0x400 >> 4 = 0x40, shifted by 12 gives 0x40000; 100 bytes round up to 7
    // units, stored as 6.
    EXPECT_EQ(u64_at(set, VKP_CLASS_UNIFORM_BUFFER, 0, 2), 0x40006u);
    // For i = 1 the address is 0x10100, so the upper part is 0x1010 << 12 = 0x1010000, and 0x40
    // bytes are 4 units, stored as 3: 0x1010003.
    for (uint32_t i = 1; i < 4; ++i)
        EXPECT_EQ(u64_at(set, VKP_CLASS_UNIFORM_BUFFER, 0, 2 + i),
                  (((0x10000u + 0x100u * i) >> 4) << 12) | 3u) << i;
    EXPECT_EQ(u64_at(set, VKP_CLASS_UNIFORM_BUFFER, 0, 6), untouched);

    VkDescriptorBufferInfo whole[2] = { { reinterpret_cast<VkBuffer>(&big), 0x30, VK_WHOLE_SIZE },
                                        { reinterpret_cast<VkBuffer>(&big), 0x10, 0x20 } };
    // The same structure serves again, so all fields that differ are set anew; a stale
    // dstArrayElement of 2 would start beyond this binding's two elements.
    w.dstBinding = 3;
    w.dstArrayElement = 0;
    w.descriptorCount = 2;
    w.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    w.pBufferInfo = whole;
    vkUpdateDescriptorSets(device, 1, &w, 0, nullptr);
    // A storage buffer keeps its full byte address in one sub-array and its byte size in another,
    // with no rounding: 0x10000 + 0x30.
    EXPECT_EQ(u64_at(set, VKP_CLASS_STORAGE_BUFFER, 0, 0), 0x10030u);
    uint32_t size;
    memcpy(&size, at(set, VKP_CLASS_STORAGE_BUFFER, 1, 0), 4);
    // VK_WHOLE_SIZE becomes the rest of the buffer after the offset, 0x1000 - 0x30 = 0xFD0 bytes.
    EXPECT_EQ(size, 0x1000u - 0x30u);
    memcpy(&size, at(set, VKP_CLASS_STORAGE_BUFFER, 1, 1), 4);
    EXPECT_EQ(size, 0x20u);
}

/* Image descriptors: texture pieces and flag bytes, samplers into the
 * companion unless immutable, YCbCr records only with a conversion, and the
 * storage-image buffer index renumbered on writes and on copies. */
TEST_F(vk_descriptor, image_writes_and_copies)
{
    const VkSampler imm = make_sampler(4.0f), other = make_sampler(0.0f);
    // Element numbers used below: textures are binding 0 at 0 and 1, binding 1 at 2 and the input
    // attachment at 3. Storage images are counted separately. In the sampler class the plain
    // binding 4 comes first, then the companions.
    VkDescriptorSetLayout l = make_layout({
        binding(0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2),
        binding(1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, &imm),
        binding(2, VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT, 1),
        binding(3, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 4),
        binding(4, VK_DESCRIPTOR_TYPE_SAMPLER, 1, &imm),
    });
    VkDescriptorSetLayout l2 = make_layout({ binding(0, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 2),
                                             binding(1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1) });
    VkDescriptorPool pool = big_pool();
    VkDescriptorSet set = allocate_one(pool, l), set2 = allocate_one(pool, l2);
    poison(set);
    poison(set2);

    // `plain` has no conversion. `bt601` has one with range 1, the narrow range in Vulkan's
    // enumeration, which decides the matrix expected below.
    fake_view plain(0x10), bt601(0x40, true, VK_SAMPLER_YCBCR_MODEL_CONVERSION_YCBCR_601, 1),
        storage(0x80);
    const VkDescriptorImageInfo cis[3] = { { other, plain.handle(), VK_IMAGE_LAYOUT_GENERAL },
                                           { other, bt601.handle(), VK_IMAGE_LAYOUT_GENERAL },
                                           { other, plain.handle(), VK_IMAGE_LAYOUT_GENERAL } };
    const VkDescriptorImageInfo img = { VK_NULL_HANDLE, storage.handle(), VK_IMAGE_LAYOUT_GENERAL };
    // Zeroed, so fields not set below mean binding 0 and element 0; w[0] depends on this.
    VkWriteDescriptorSet w[4] = {};
    for (VkWriteDescriptorSet &x : w) {
        x.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        x.dstSet = set;
    }
    w[0].descriptorCount = 3; /* binding 0 elements 0-1, then binding 1 */
    w[0].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    w[0].pImageInfo = cis;
    w[1].dstBinding = 2;
    w[1].descriptorCount = 1;
    w[1].descriptorType = VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT;
    w[1].pImageInfo = cis;
    w[2].dstBinding = 3;
    w[2].dstArrayElement = 3;
    w[2].descriptorCount = 1;
    w[2].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    w[2].pImageInfo = &img;
    w[3].dstBinding = 4;
    w[3].descriptorCount = 1;
    w[3].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
    // Reuses the first image info, of which a plain sampler write needs just the sampler, `other`.
    w[3].pImageInfo = cis;
    vkUpdateDescriptorSets(device, 4, w, 0, nullptr);

    const vkp_view_descriptors &pv = plain.record.descriptors;
    EXPECT_EQ(memcmp(at(set, VKP_CLASS_TEXTURE, 0, 0), pv.texture.descriptor, 32), 0);
    EXPECT_EQ(memcmp(at(set, VKP_CLASS_TEXTURE, 1, 0), pv.texture.size_record, 16), 0);
    // A texture is spread over five sub-arrays: the 32-byte descriptor, the size record, the level
    // and sample bytes, the conversion rows and a flag byte. Each is checked by itself because
    // each has its own element size.
    EXPECT_EQ(memcmp(at(set, VKP_CLASS_TEXTURE, 2, 0), pv.texture.level_sample, 4), 0);
    EXPECT_EQ(*at(set, VKP_CLASS_TEXTURE, 3, 0), 0xEEu); /* no conversion: untouched */
    EXPECT_EQ(*at(set, VKP_CLASS_TEXTURE, 4, 0), 0u);
    // Matrix set 4 is BT.601 in narrow range, as the table test further down works out: (4 - 1) /
    // 2 = 1 and (4 - 1) % 2 = 1.
    EXPECT_EQ(memcmp(at(set, VKP_CLASS_TEXTURE, 3, 1), vkp_ycbcr_matrix_rows()[4], 24), 0);
    EXPECT_EQ(*at(set, VKP_CLASS_TEXTURE, 4, 3), 1u); /* input attachment */
    /* Sampler area (poisoned after allocation): binding 4 (immutable) at 0,
     * companions of 0 at 1-2 and of 1 at 3. */
    EXPECT_EQ(memcmp(at(set, VKP_CLASS_SAMPLER, 0, 1), words(other).descriptor, 32), 0);
    EXPECT_EQ(memcmp(at(set, VKP_CLASS_SAMPLER, 0, 2), words(other).descriptor, 32), 0);
    /* Binding 1's samplers are immutable: its write leaves them alone. */
    EXPECT_EQ(u64_at(set, VKP_CLASS_SAMPLER, 0, 3), 0xEEEEEEEEEEEEEEEEull);
    EXPECT_EQ(*at(set, VKP_CLASS_SAMPLER, 1, 3), 0xEEu);
    /* A plain sampler write replaces even an immutable one. */
    EXPECT_EQ(memcmp(at(set, VKP_CLASS_SAMPLER, 0, 0), words(other).descriptor, 32), 0);
    // The sampler that was written has a maximum LOD of 0, so the mip class byte follows the new
    // sampler; the immutable one's maximum LOD is 4.
    EXPECT_EQ(*at(set, VKP_CLASS_SAMPLER, 1, 0), 0u);

    const vkp_storage_image_view &sv = storage.record.descriptors.storage;
    EXPECT_EQ(memcmp(at(set, VKP_CLASS_STORAGE_IMAGE, 0, 3), &sv, 32), 0);
    EXPECT_EQ(memcmp(at(set, VKP_CLASS_STORAGE_IMAGE, 1, 3), sv.size_record, 16), 0);
    uint32_t attribute[2];
    memcpy(attribute, at(set, VKP_CLASS_STORAGE_IMAGE, 2, 3), 8);
    // The low nine bits are replaced by twice the element's index, 2 x 3 = 6, while the bits above
    // come from the view. The fake view had all nine set, so leftovers would show.
    EXPECT_EQ(attribute[0], (sv.attribute[0] & ~0x1FFu) | 6u);
    EXPECT_EQ(attribute[1], sv.attribute[1]);

    /* Copies: the storage image to index 1 of the other set gets buffer
     * index 2; a combined image sampler brings its sampler half along. */
    VkCopyDescriptorSet c[2] = {};
    for (VkCopyDescriptorSet &x : c) {
        x.sType = VK_STRUCTURE_TYPE_COPY_DESCRIPTOR_SET;
        x.srcSet = set;
        x.dstSet = set2;
        x.descriptorCount = 1;
    }
    // The source descriptor already carries index 6 in its word. A plain byte copy would take that
    // along, so the copy has to renumber the word for element 1 of the destination.
    c[0].srcBinding = 3;
    c[0].srcArrayElement = 3;
    c[0].dstArrayElement = 1;
    // Element 1 of binding 0 is the view with a conversion, so its matrix rows have to travel with
    // the texture pieces.
    c[1].srcBinding = 0;
    c[1].srcArrayElement = 1;
    c[1].dstBinding = 1;
    vkUpdateDescriptorSets(device, 0, nullptr, 2, c);
    memcpy(attribute, at(set2, VKP_CLASS_STORAGE_IMAGE, 2, 1), 8);
    EXPECT_EQ(attribute[0], (sv.attribute[0] & ~0x1FFu) | 2u);
    EXPECT_EQ(memcmp(at(set2, VKP_CLASS_STORAGE_IMAGE, 0, 1), &sv, 32), 0);
    EXPECT_EQ(u64_at(set2, VKP_CLASS_STORAGE_IMAGE, 0, 0), 0xEEEEEEEEEEEEEEEEull);
    EXPECT_EQ(memcmp(at(set2, VKP_CLASS_TEXTURE, 3, 0), vkp_ycbcr_matrix_rows()[4], 24), 0);
    EXPECT_EQ(memcmp(at(set2, VKP_CLASS_SAMPLER, 0, 0), words(other).descriptor, 32), 0);
}

/* A template of several entries over one data block writes what the same
 * writes through vkUpdateDescriptorSets write; the push form does nothing. */
TEST_F(vk_descriptor, template_matches_direct_writes)
{
    VkDescriptorSetLayout l = make_layout({ binding(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2),
                                            binding(1, VK_DESCRIPTOR_TYPE_SAMPLER, 1),
                                            binding(2, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1) });
    VkDescriptorPool pool = big_pool();
    VkDescriptorSet direct = allocate_one(pool, l), templated = allocate_one(pool, l);
    poison(direct);
    poison(templated);

    vkp_buffer buffer = fake_buffer(0x20000, 0x800);
    // One block with buffer and image infos mixed, laid out by the compiler; the entries below
    // find their parts through offsetof.
    struct {
        VkDescriptorBufferInfo ub[2];
        VkDescriptorImageInfo sampler;
        VkDescriptorBufferInfo sb;
    } data = { { { reinterpret_cast<VkBuffer>(&buffer), 0x100, 0x30 },
                 { reinterpret_cast<VkBuffer>(&buffer), 0x200, VK_WHOLE_SIZE } },
               { make_sampler(3.0f), VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED },
               { reinterpret_cast<VkBuffer>(&buffer), 0x40, 0x80 } };
    // The stride matters for the first entry alone, which steps over two infos. The others have
    // one descriptor each, so their stride of 0 is never used to advance.
    const VkDescriptorUpdateTemplateEntry entries[] = {
        { 0, 0, 2, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, offsetof(decltype(data), ub),
          sizeof(VkDescriptorBufferInfo) },
        { 1, 0, 1, VK_DESCRIPTOR_TYPE_SAMPLER, offsetof(decltype(data), sampler), 0 },
        { 2, 0, 1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, offsetof(decltype(data), sb), 0 },
    };
    VkDescriptorUpdateTemplateCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_UPDATE_TEMPLATE_CREATE_INFO;
    ci.descriptorUpdateEntryCount = 3;
    ci.pDescriptorUpdateEntries = entries;
    ci.descriptorSetLayout = l;
    VkDescriptorUpdateTemplate t = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateDescriptorUpdateTemplateKHR(device, &ci, &cb, &t), VK_SUCCESS);
    vkUpdateDescriptorSetWithTemplateKHR(device, templated, t, &data);
    // Command buffer and layout are null here, so this call can succeed only by not using them.
    vkCmdPushDescriptorSetWithTemplateKHR(VK_NULL_HANDLE, t, VK_NULL_HANDLE, 0, &data);

    VkWriteDescriptorSet w[3] = {};
    // Entry i of the template targets binding i, so the direct writes can take their counts and
    // types from the same table and the two paths differ only in how they reach the infos.
    for (uint32_t i = 0; i < 3; ++i) {
        w[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w[i].dstSet = direct;
        w[i].dstBinding = i;
        w[i].descriptorCount = entries[i].descriptorCount;
        w[i].descriptorType = entries[i].descriptorType;
    }
    w[0].pBufferInfo = data.ub;
    w[1].pImageInfo = &data.sampler;
    w[2].pBufferInfo = &data.sb;
    vkUpdateDescriptorSets(device, 3, w, 0, nullptr);

    const vkp_descriptor_set *a = vkp_descriptor_set_from_handle(direct);
    const vkp_descriptor_set *b = vkp_descriptor_set_from_handle(templated);
    // Compares the whole set, padding included. That works because both sets were poisoned with
    // the same byte, so anything one path writes and the other does not shows as a difference.
    EXPECT_EQ(memcmp(reinterpret_cast<void *>(uintptr_t(a->address)),
                     reinterpret_cast<void *>(uintptr_t(b->address)), a->summary->size),
              0);
    // Guards against both paths being wrong alike: the rest of the buffer is 0x800 - 0x200 = 0x600
    // bytes, or 96 units, stored as 95 = 0x5F.
    EXPECT_EQ(u64_at(templated, VKP_CLASS_UNIFORM_BUFFER, 0, 1),
              (((0x20000u + 0x200u) >> 4) << 12) | 0x5Fu);
    vkDestroyDescriptorUpdateTemplateKHR(device, t, &cb);
    vkDestroyDescriptorUpdateTemplateKHR(device, VK_NULL_HANDLE, &cb);

    /* A failed entry copy returns the record. */
    const size_t live = counter.live.size();
    // The record is the first allocation and the copy of the entries the second, so this fails
    // with the record already made.
    counter.fail_at = counter.allocations + 2;
    EXPECT_EQ(vkCreateDescriptorUpdateTemplateKHR(device, &ci, &cb, &t),
              VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(counter.live.size(), live);
    counter.fail_at = 0;
}

/* The YCbCr rows are the BT.709 and BT.601 conversions for 8-bit full and
 * narrow ranges, rounded to binary16. */
TEST(vk_descriptor_tables, ycbcr_rows_match_the_standard_matrices)
{
    // Luma weights of red and blue, BT.709 at index 0 and BT.601 at index 1; green is what remains
    // to 1.
    const double kr[2] = { 0.2126, 0.299 }, kb[2] = { 0.0722, 0.114 };
    for (uint32_t set = 1; set < 5; ++set) {
        // Sets 1 to 4 are 709 full, 709 narrow, 601 full and 601 narrow. Set 0 is the identity,
        // checked after the loop.
        const uint32_t standard = (set - 1) / 2, narrow = (set - 1) % 2;
        const double r = kr[standard], b = kb[standard], g = 1 - r - b;
        // In narrow range luma spans 219 of the 255 steps and chroma 224, so both are stretched to
        // full scale; in full range the factors are 1.
        const double ys = narrow ? 255.0 / 219 : 1.0, cs = narrow ? 255.0 / 224 : 1.0;
        // Rows give red, green and blue; columns weigh Y, Cb and Cr. Green is solved from the luma
        // equation, hence the division by g.
        const double m[3][3] = { { ys, 0, 2 * (1 - r) * cs },
                                 { ys, -2 * (1 - b) * b / g * cs, -2 * (1 - r) * r / g * cs },
                                 { ys, 2 * (1 - b) * cs, 0 } };
        for (uint32_t row = 0; row < 3; ++row) {
            // Moves the zero points: chroma is centred on code 128, and narrow luma starts at 16.
            // For red in BT.709 full range the Cr weight is 2 x (1 - 0.2126) = 1.5748, so the
            // constant is -1.5748 x 128 / 255, about -0.7905.
            const double constant = -(narrow ? 16.0 / 255 * ys : 0) -
                (m[row][1] + m[row][2]) * 128.0 / 255;
            const double expect[4] = { m[row][0], m[row][1], m[row][2], constant };
            // The largest weights are a little over 2, where neighbouring binary16 values lie
            // 2^-9, about 0.002, apart. Rounding then costs at most about 0.001, which the
            // tolerance of 0.0025 covers.
            for (uint32_t k = 0; k < 4; ++k)
                EXPECT_NEAR(half_to_float(vkp_ycbcr_matrix_rows()[set][row * 4 + k]), expect[k],
                            2.5e-3)
                    << set << " " << row << " " << k;
        }
    }
    // Twelve values form three rows of four, so positions 0, 5 and 10 are the diagonal. 0x3C00 is
    // 1.0 in binary16.
    for (uint32_t k = 0; k < 12; ++k)
        EXPECT_EQ(vkp_ycbcr_matrix_rows()[0][k], k % 5 == 0 ? 0x3C00u : 0u);
}

/* ---- Pipeline layouts ------------------------------------------------------ */

/* Stage maps: no sets, push constants only, two sets whose second uniform
 * buffer lands at 15 after the internal ones; set layouts may go right
 * after; a pipeline's reference keeps the layout; more than four sets are
 * refused. */
TEST_F(vk_descriptor, pipeline_layouts)
{
    VkPipelineLayoutCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    VkPipelineLayout none = VK_NULL_HANDLE, push = VK_NULL_HANDLE, two = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreatePipelineLayout(device, &ci, nullptr, &none), VK_SUCCESS);
    const vkp_pipeline_layout *n = vkp_pipeline_layout_from_handle(none);
    EXPECT_EQ(n->maps.stage_mask, 1u);
    EXPECT_EQ(n->maps.maps[0].set_mask, 0u);
    EXPECT_EQ(n->maps.maps[0].push_constants, 0u);
    EXPECT_EQ(n->maps.maps[1].kind, 4u);

    const VkPushConstantRange range = { VK_SHADER_STAGE_VERTEX_BIT, 0, 16 };
    ci.pushConstantRangeCount = 1;
    ci.pPushConstantRanges = &range;
    ASSERT_EQ(vkCreatePipelineLayout(device, &ci, nullptr, &push), VK_SUCCESS);
    EXPECT_EQ(vkp_pipeline_layout_from_handle(push)->maps.maps[0].push_constants, 1u);

    VkDescriptorSetLayoutCreateInfo lci = {};
    const VkDescriptorSetLayoutBinding ub = binding(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1);
    lci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    lci.bindingCount = 1;
    lci.pBindings = &ub;
    // Made directly because the test destroys them early. Five are needed for the refused case;
    // the accepted one uses the first two.
    VkDescriptorSetLayout sl[5];
    for (VkDescriptorSetLayout &s : sl)
        ASSERT_EQ(vkCreateDescriptorSetLayout(device, &lci, nullptr, &s), VK_SUCCESS);
    ci.pushConstantRangeCount = 0;
    ci.setLayoutCount = 5;
    ci.pSetLayouts = sl;
    VkPipelineLayout refused = VK_NULL_HANDLE;
    // As with set layouts, an unchanged allocation count shows that the refusal comes before any
    // memory is taken.
    const uint32_t before = counter.allocations;
    EXPECT_EQ(vkCreatePipelineLayout(device, &ci, nullptr, &refused),
              VK_ERROR_INITIALIZATION_FAILED);
    EXPECT_EQ(counter.allocations, before);
    ci.setLayoutCount = 2;
    ASSERT_EQ(vkCreatePipelineLayout(device, &ci, nullptr, &two), VK_SUCCESS);
    for (VkDescriptorSetLayout s : sl)
        vkDestroyDescriptorSetLayout(device, s, nullptr);

    vkp_pipeline_layout *t = vkp_pipeline_layout_from_handle(two);
    const vkp_stage_resource_map &m = t->maps.maps[0];
    EXPECT_EQ(m.set_mask, 3u);
    // The first 14 slots of the uniform-buffer table are taken, so the buffers of sets 0 and 1
    // land at 14 and 15. The table then has 14 + 2 = 16 slots of 8 bytes each, while `total`
    // counts just the two from the sets.
    EXPECT_EQ(m.sets[0].binding_bases[0], 14u);
    EXPECT_EQ(m.sets[1].binding_bases[0], 15u);
    EXPECT_EQ(m.merge[VKP_CLASS_UNIFORM_BUFFER].total, 2u);
    EXPECT_EQ(m.merge[VKP_CLASS_UNIFORM_BUFFER].table_size, 16u * 8u);

    /* A pipeline's reference outlives the application's. */
    vkp_pipeline_layout_retain(t);
    // Drops the application's reference; the record can still be read on the next line because of
    // the one retained above. The release after that drops the last one, so `t` must not be used
    // from there on.
    vkDestroyPipelineLayout(device, two, nullptr);
    EXPECT_EQ(t->maps.maps[0].sets[1].binding_bases[0], 15u);
    vkp_pipeline_layout_release(t);
    vkDestroyPipelineLayout(device, none, nullptr);
    vkDestroyPipelineLayout(device, push, nullptr);
    vkDestroyPipelineLayout(device, VK_NULL_HANDLE, nullptr);

    /* Failures at each allocation return everything. */
    for (uint32_t step = 1; step <= 4; ++step) {
        // The handles in `sl` were destroyed above, so the loop has to create layouts without
        // sets.
        ci.setLayoutCount = 0;
        const size_t live = counter.live.size();
        counter.fail_at = counter.allocations + step;
        VkPipelineLayout failed = VK_NULL_HANDLE;
        const VkResult r = vkCreatePipelineLayout(device, &ci, nullptr, &failed);
        counter.fail_at = 0;
        // Creation may need fewer than four allocations, in which case the later steps succeed.
        // The layout is then destroyed, so the live count has to match on either path.
        if (r == VK_SUCCESS)
            vkDestroyPipelineLayout(device, failed, nullptr);
        else
            EXPECT_EQ(r, VK_ERROR_OUT_OF_HOST_MEMORY) << step;
        EXPECT_EQ(counter.live.size(), live) << step;
    }
}

/* ---- Texture and storage-image words ---------------------------------------- */

namespace {

// Provides a 64 x 32 view description with one layer, level and sample, backed by up to two
// surface groups; tests change single fields before emitting. `list` and d.planes point into the
// object itself, so it must not be copied or moved. The first constructor argument is not used.
struct emit_fixture {
    vkp_surface_record groups[2];
    const vkp_surface_record *list[2] = { &groups[0], &groups[1] };
    // Room for 16 records of 16 bytes: enough for two groups of 4 samples, and filled exactly by
    // one group of 16 samples.
    alignas(16) uint8_t payload[16 * 16] = {};
    vkp_view_desc d = {};

    emit_fixture(const char *, VkFormat format, uint8_t view_type, uint8_t layout)
    {
        for (vkp_surface_record &g : groups) {
            vkp_surface_record_clear(&g);
            for (uint32_t p = 0; p < 3; ++p)
                g.planes[p] = { 0x100000u * (p + 1) + 0x1000u * uint32_t(&g - groups) + 0x23,
                                0x4000, 256, 0x4000, 0 };
        }
        d.view_type = view_type;
        d.aspect = VK_IMAGE_ASPECT_COLOR_BIT;
        d.layout = layout;
        d.format = d.image_format = vkp_format_from_vk(format);
        d.width = 64;
        d.height = 32;
        d.depth = 1;
        d.layers = 1;
        d.levels = 1;
        d.samples = 1;
        d.surface_groups = 1;
        for (uint8_t i = 0; i < 4; ++i)
            d.swizzle[i] = i;
        d.planes = list;
    }
    // Payload records are 16 bytes long and their first 8 hold the address.
    uint64_t record_address(uint32_t i) const
    {
        uint64_t a;
        memcpy(&a, payload + 16 * i, 8);
        return a;
    }
};

// Takes `count` bits from bit `lo` up: field(0x12345678, 8, 8) is 0x56. A count of 32 has its own
// case because shifting a 32-bit value by 32 is undefined in C++.
uint32_t field(uint32_t word, uint32_t lo, uint32_t count)
{
    return (word >> lo) & (count == 32 ? ~0u : (1u << count) - 1);
}

} // namespace

/* Texture words by view type: dimension, extents (a 1D view's width over
 * all 32 bits), levels and maximum LOD, sample codes, layers, the payload
 * address, the texel ordering of each layout and the format word. */
TEST(vk_texture_emit, descriptor_words)
{
    // The first two lines of members are inputs, the third holds the expected fields.
    struct c {
        uint8_t type, layout;
        uint32_t width, height, depth, layers, levels, samples;
        uint32_t dim, w1, ordering, sample_code, w7, size_third;
    };
    // A 1D width of 100000 does not fit 16 bits, so the word holds 99999 whole; 2D packs width and
    // height less one, 63 and 31, into its halves. The last column is the third size less one:
    // layers for arrays (3 gives 2, 12 gives 11) and depth for 3D (5 gives 4).
    const c cases[] = {
        { 0, 0, 100000, 1, 1, 1, 1, 1, 1, 99999, 2, 0, 0, 0 },
        { 1, 1, 64, 32, 1, 3, 4, 2, 2, 63 | 31u << 16, 1, 0, 0, 2 },
        { 1, 1, 64, 32, 1, 1, 1, 4, 2, 63 | 31u << 16, 1, 2, 0, 0 },
        { 2, 2, 16, 8, 5, 1, 2, 1, 3, 15 | 7u << 16, 12, 0, 4, 4 },
        { 3, 1, 32, 32, 1, 12, 1, 16, 0, 31 | 31u << 16, 1, 4, 0, 11 },
    };
    for (const c &x : cases) {
        emit_fixture f("", VK_FORMAT_R8G8B8A8_UNORM, x.type, x.layout);
        f.d.width = x.width;
        f.d.height = uint16_t(x.height);
        f.d.depth = uint16_t(x.depth);
        f.d.layers = uint16_t(x.layers);
        f.d.levels = uint8_t(x.levels);
        f.d.samples = uint8_t(x.samples);
        vkp_texture_view v;
        // A pattern instead of zeros, so a word that the emitter does not write cannot pass as a
        // correct 0.
        memset(&v, 0xCC, sizeof(v));
        vkp_texture_emit(&v, &f.d, f.payload);
        const uint32_t *w = v.descriptor;
        uint32_t swizzle[4];
        const uint32_t format = vkp_format_view_word(f.d.format, f.d.aspect, f.d.swizzle, swizzle);
        EXPECT_EQ(field(w[0], 0, 4), 2u);
        EXPECT_EQ(field(w[0], 4, 2), x.dim) << int(x.type);
        EXPECT_EQ(field(w[0], 6, 4), 0u);
        EXPECT_EQ(field(w[0], 10, 22), format & 0x3FFFFFu);
        EXPECT_EQ(w[1], x.w1) << int(x.type);
        EXPECT_EQ(field(w[2], 0, 12), 0x688u);
        EXPECT_EQ(field(w[2], 12, 4), x.ordering);
        EXPECT_EQ(field(w[2], 16, 5), x.levels - 1);
        EXPECT_EQ(field(w[3], 0, 13), 0u);
        EXPECT_EQ(field(w[3], 13, 3), x.sample_code) << x.samples;
        // The maximum LOD is in steps of 1/256: four levels give (4 - 1) x 256 = 768.
        EXPECT_EQ(field(w[3], 16, 13), (x.levels - 1) * 256);
        // The descriptor refers to the payload by address and does not contain it, so the payload
        // has to live as long as the descriptor is in use.
        EXPECT_EQ(uint64_t(w[4]) | uint64_t(w[5]) << 32, uint64_t(uintptr_t(f.payload)));
        EXPECT_EQ(w[6], x.layers - 1);
        EXPECT_EQ(w[7], x.w7);
        uint16_t size[3];
        memcpy(size, v.size_record, 6);
        // This field has 16 bits, so the wide 1D case keeps the low part alone: 99999 is 0x1869F
        // and is stored as 0x869F.
        EXPECT_EQ(size[0], uint16_t(x.width - 1));
        EXPECT_EQ(size[2], x.size_third);
        EXPECT_EQ(v.level_sample[0] | v.level_sample[1] << 8, int(x.levels));
        EXPECT_EQ(v.level_sample[2], x.samples);
    }
}

/* Surface payloads: one record per group and sample with the first layer
 * applied to every address; compression flags and block codes in the low
 * bits; YCbCr plane addresses and strides; chroma plane views halved. */
TEST(vk_texture_emit, surface_payloads)
{
    emit_fixture f("", VK_FORMAT_R8G8B8A8_UNORM, 1, VKP_IMAGE_LAYOUT_TILED);
    // Two groups of four samples make eight records, ordered by group and then by sample.
    f.d.surface_groups = 2;
    f.d.samples = 4;
    f.d.first_layer = 1;
    memset(f.payload, 0xCC, sizeof(f.payload));
    vkp_texture_view v;
    vkp_texture_emit(&v, &f.d, f.payload);
    for (uint32_t g = 0; g < 2; ++g)
        for (uint32_t s = 0; s < 4; ++s) {
            const vkp_plane_layout &pl = f.groups[g].planes[0];
            // Samples lie one layer stride apart, and first layer 1 adds one more. For group 1,
            // sample 2: 0x101023 + 3 x 0x4000 = 0x10D023.
            EXPECT_EQ(f.record_address(g * 4 + s), pl.address + (s + 1) * uint64_t(pl.layer_stride));
            uint32_t strides[2];
            memcpy(strides, f.payload + 16 * (g * 4 + s) + 8, 8);
            EXPECT_EQ(strides[0], 256u);
            EXPECT_EQ(strides[1], 0x4000u);
        }

    emit_fixture cfb("", VK_FORMAT_R8G8B8A8_UNORM, 1, VKP_IMAGE_LAYOUT_COMPRESSED);
    // An aligned address replaces the fixture's, so the low bits read back come from the
    // compression flags and not from 0x23.
    cfb.groups[0].planes[0].address = 0x200000;
    cfb.groups[0].compression_flags = 0x16;
    vkp_texture_emit(&v, &cfb.d, cfb.payload);
    EXPECT_EQ(cfb.record_address(0), 0x200007u);

    emit_fixture astc("", VK_FORMAT_ASTC_6x6_UNORM_BLOCK, 1, VKP_IMAGE_LAYOUT_LINEAR);
    vkp_texture_emit(&v, &astc.d, astc.payload);
    // The block code takes the place of the address's low six bits, so the fixture's 0x23 is
    // dropped and the base is 0x100000.
    EXPECT_EQ(astc.record_address(0), (astc.groups[0].planes[0].address & ~0x3Full) |
                                          vkp_format_astc_block_code(astc.d.format));
    EXPECT_EQ(vkp_format_astc_block_code(vkp_format_from_vk(VK_FORMAT_ASTC_4x4_UNORM_BLOCK)), 0u);

    emit_fixture nv12("", VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, 1, VKP_IMAGE_LAYOUT_LINEAR);
    memset(nv12.payload, 0xCC, sizeof(nv12.payload));
    vkp_texture_emit(&v, &nv12.d, nv12.payload);
    const vkp_plane_layout *pl = nv12.groups[0].planes;
    // A two-plane image uses two records: the luma address with the chroma row stride at byte 12,
    // then the chroma address followed by 0 where a third plane's address would go.
    uint64_t a;
    uint32_t stride;
    memcpy(&a, nv12.payload, 8);
    EXPECT_EQ(a, pl[0].address);
    memcpy(&stride, nv12.payload + 12, 4);
    EXPECT_EQ(stride, pl[1].row_stride);
    memcpy(&a, nv12.payload + 16, 8);
    EXPECT_EQ(a, pl[1].address);
    memcpy(&a, nv12.payload + 24, 8);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(nv12.payload[32], 0xCCu); /* 32 bytes only */

    /* The chroma plane of a 4:2:0 image, viewed as R8G8: half size. */
    nv12.d.aspect = VK_IMAGE_ASPECT_PLANE_1_BIT;
    // A single-plane view needs the plane's own format, while d.image_format still names the
    // two-plane image. The extent stays that of the full image, and the emitter halves it: 64 x 32
    // becomes 32 x 16, stored as 31 and 15.
    nv12.d.format = vkp_format_from_vk(VK_FORMAT_R8G8_UNORM);
    vkp_texture_emit(&v, &nv12.d, nv12.payload);
    EXPECT_EQ(v.descriptor[1], 31u | 15u << 16);
    EXPECT_EQ(nv12.record_address(0), pl[1].address);
}

/* Storage-image records: buffer types by layout with the base's low bits
 * moved into the byte offset, the stencil of packed depth-stencil, cube and
 * multisampled depth fields and sizes, and the size records by view type. */
TEST(vk_storage_image_emit, records)
{
    emit_fixture lin("", VK_FORMAT_R8G8B8A8_UNORM, 1, VKP_IMAGE_LAYOUT_LINEAR);
    lin.d.layers = 3;
    lin.d.first_layer = 1;
    vkp_storage_image_view r;
    memset(&r, 0xCC, sizeof(r));
    vkp_storage_image_emit(&r, &lin.d, 0, 0, 0);
    const vkp_plane_layout &p0 = lin.groups[0].planes[0];
    // Layer 1 of the surface: 0x100023 + 0x4000 = 0x104023. The buffer word can hold 0x104000
    // alone, because its low six bits carry the type, so the remaining 0x23 goes into
    // attribute[1].
    const uint64_t base = p0.address + uint64_t(p0.layer_stride);
    EXPECT_EQ(r.buffer, (base & ~0x3Full) | 5u);
    EXPECT_EQ(r.stride, 4u);
    EXPECT_EQ(r.attribute[1], uint32_t(base & 0x3F));
    // The size is extended by the bytes moved into the offset, 3 x 0x4000 + 0x23 = 0xC023, so that
    // the end of the last layer stays in range.
    EXPECT_EQ(r.size, 3 * p0.slice_size + uint32_t(base & 0x3F));
    EXPECT_EQ(r.continuation, 0x20u | 63u << 16);
    EXPECT_EQ(r.height_minus_1, 31u);
    EXPECT_EQ(r.depth_minus_1, 2u);
    EXPECT_EQ(r.row_stride, 256u);
    EXPECT_EQ(r.slice_stride, p0.slice_size);
    uint32_t selector;
    // The format word starts at bit 10. The bits below are 0 here because they hold the buffer
    // index, which is filled in when the record is written to a set.
    EXPECT_EQ(r.attribute[0], vkp_format_aspect_word(lin.d.format, lin.d.aspect, &selector) << 10);
    EXPECT_EQ(r.size_record[0], 63u);
    EXPECT_EQ(r.size_record[1], 31u);
    EXPECT_EQ(r.size_record[2], 2u);
    // A 2D view has three sizes, so the fourth word must not be written.
    EXPECT_EQ(r.size_record[3], 0xCCCCCCCCu);

    emit_fixture ds("", VK_FORMAT_D24_UNORM_S8_UINT, 1, VKP_IMAGE_LAYOUT_TILED);
    ASSERT_EQ(ds.d.format, 154u);
    ds.d.aspect = VK_IMAGE_ASPECT_STENCIL_BIT;
    vkp_storage_image_emit(&r, &ds.d, 0, 0, 0);
    EXPECT_EQ(r.buffer & 0x3F, 6u);
    EXPECT_EQ(r.attribute[0], vkp_format_hw_format(16) << 10);
    // The stencil byte is byte 3 of the packed texel, so the offset is 3 plus the address's 0x23,
    // 38 in all.
    EXPECT_EQ(r.attribute[1], 3u + uint32_t(ds.groups[0].planes[0].address & 0x3F));
    /* A caller's format word and offset are used as they stand. */
    vkp_storage_image_emit(&r, &ds.d, 0, 0x1234, 8);
    // A format word other than 0 replaces the derived one, and the given offset 8 replaces the
    // stencil's 3; the address's low bits are still added.
    EXPECT_EQ(r.attribute[0], 0x1234u << 10);
    EXPECT_EQ(r.attribute[1], 8u + uint32_t(ds.groups[0].planes[0].address & 0x3F));

    emit_fixture cube("", VK_FORMAT_R8G8B8A8_UNORM, 3, VKP_IMAGE_LAYOUT_COMPRESSED);
    // Cube layers count whole cubes: two cubes are 12 faces, so the depth is stored as 11 and the
    // size covers 12 slices, while the size record keeps the number of cubes less one.
    cube.d.layers = 2;
    vkp_storage_image_emit(&r, &cube.d, 0, 0, 0);
    EXPECT_EQ(r.buffer & 0x3F, 0u);
    EXPECT_EQ(r.depth_minus_1, 11u);
    EXPECT_EQ(r.size, 12u * 0x4000u);
    EXPECT_EQ(r.size_record[2], 1u);

    emit_fixture ms("", VK_FORMAT_R8G8B8A8_UNORM, 1, VKP_IMAGE_LAYOUT_TILED);
    ms.d.samples = 4;
    // Made different from the slice size of 0x4000, so the check below shows that samples are
    // stepped by the layer stride.
    ms.groups[0].planes[0].layer_stride = 0x8000;
    vkp_storage_image_emit(&r, &ms.d, 0, 0, 0);
    EXPECT_EQ(r.depth_minus_1, 3u);
    EXPECT_EQ(r.slice_stride, 0x8000u);

    emit_fixture one("", VK_FORMAT_R8G8B8A8_UNORM, 0, VKP_IMAGE_LAYOUT_LINEAR);
    one.d.layers = 4;
    one.d.height = 1;
    memset(&r, 0xCC, sizeof(r));
    vkp_storage_image_emit(&r, &one.d, 0, 0, 0);
    // For a 1D array the layer count moves up to the second size, 4 - 1 = 3, and the third word is
    // left unwritten.
    EXPECT_EQ(r.size_record[1], 3u);
    EXPECT_EQ(r.size_record[2], 0xCCCCCCCCu);
}

/* Records of raw surfaces (the given size and strides, the address's low
 * bits in the byte offset, cube layers counted in cubes) and the null
 * record, whose size record is left alone. */
TEST(vk_storage_image_emit, surfaces_and_null)
{
    // `depth` counts faces for cubes. `type` is the value expected in the buffer word's low six
    // bits, `third_size` the expected third size word.
    struct c {
        const char *what;
        VkFormat format;
        uint8_t view_type, layout;
        uint64_t address;
        uint32_t depth;
        uint32_t type, third_size;
    };
    // The unaligned case splits 0x10024 into base 0x10000 and offset 0x24. Twelve faces are two
    // cubes, giving 1; a cube view of a single layer has less than one whole cube and must give 0
    // instead of wrapping below it.
    const c cases[] = {
        { "tiled 2D", VK_FORMAT_R8G8B8A8_UNORM, 1, VKP_IMAGE_LAYOUT_TILED, 0x10000, 1, 6, 0 },
        { "linear 3D, unaligned", VK_FORMAT_R32_UINT, 2, VKP_IMAGE_LAYOUT_LINEAR, 0x10024, 8, 5, 7 },
        { "cube of 12 faces", VK_FORMAT_R16G16B16A16_SFLOAT, 3, VKP_IMAGE_LAYOUT_COMPRESSED,
          0x20000, 12, 0, 1 },
        { "cube of one layer", VK_FORMAT_R8G8B8A8_UNORM, 3, VKP_IMAGE_LAYOUT_TILED, 0x20000, 1, 6,
          0 },
    };
    for (const c &x : cases) {
        vkp_storage_surface_desc d = {};
        d.view_type = x.view_type;
        d.layout = x.layout;
        d.format = vkp_format_from_vk(x.format);
        d.address = x.address;
        d.size = 0x12345;
        d.width = 40;
        d.height = 30;
        d.depth = x.depth;
        d.row_stride = 640;
        d.slice_stride = 0x5000;
        vkp_storage_image_view r;
        memset(&r, 0xCC, sizeof(r));
        vkp_storage_image_emit_surface(&r, &d);
        EXPECT_EQ(r.buffer, (x.address & ~0x3Full) | x.type) << x.what;
        EXPECT_EQ(r.stride, vkp_format_plane_block_bytes(d.format, 0)) << x.what;
        // Unlike the records made from views, the size is passed on as given, even for the
        // unaligned address.
        EXPECT_EQ(r.size, 0x12345u) << x.what;
        EXPECT_EQ(r.continuation, 0x20u | 39u << 16) << x.what;
        EXPECT_EQ(r.height_minus_1, 29u) << x.what;
        EXPECT_EQ(r.depth_minus_1, x.depth - 1) << x.what;
        EXPECT_EQ(r.row_stride, 640u) << x.what;
        EXPECT_EQ(r.slice_stride, 0x5000u) << x.what;
        uint32_t selector;
        // This call also fills in `selector`, which the next check adds to the address's low bits,
        // so the order of the two matters.
        EXPECT_EQ(r.attribute[0],
                  vkp_format_aspect_word(d.format, VK_IMAGE_ASPECT_COLOR_BIT, &selector) << 10)
            << x.what;
        EXPECT_EQ(r.attribute[1], selector + uint32_t(x.address & 0x3F)) << x.what;
        EXPECT_EQ(r.size_record[0], 39u) << x.what;
        EXPECT_EQ(r.size_record[1], 29u) << x.what;
        EXPECT_EQ(r.size_record[2], x.third_size) << x.what;
    }

    vkp_storage_image_view r;
    memset(&r, 0xCC, sizeof(r));
    vkp_storage_image_emit_null(&r);
    const uint8_t zero[32] = {};
    // The first 32 bytes are zero, but the format word after them is not: a null descriptor still
    // carries a valid format.
    EXPECT_EQ(memcmp(&r, zero, 32), 0);
    uint32_t selector;
    EXPECT_EQ(r.attribute[0],
              vkp_format_aspect_word(VKP_NULL_STORAGE_FORMAT, VK_IMAGE_ASPECT_COLOR_BIT, &selector)
                  << 10);
    EXPECT_NE(r.attribute[0], 0u);
    EXPECT_EQ(r.attribute[1], selector);
    // Checks the first and last words of the size record, which must still hold the fill pattern.
    EXPECT_EQ(r.size_record[0], 0xCCCCCCCCu);
    EXPECT_EQ(r.size_record[3], 0xCCCCCCCCu);
}
