/* Compilation of pipeline stages through a stand-in compiler: the variants
 * and options each pipeline shape asks for, the cache key's inputs, the
 * blob through the cache (a hit compiles nothing) and damaged blobs, which
 * are compiled instead of trusted; compute pipelines made from a container
 * fixture, with and without a pipeline cache. */
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "cmpbe/zuno_cmpbe.h"
#include "cmpbe/spirv/tests/spirv_test_tools.h"
#include "compiler/qcf2/tests/fixtures/qcf2_fixtures.h"
#include "vk_test_util.h"

namespace {

/* What the stand-in compiler saw of its last call, and what it answers. */
struct seen_call {
    int calls = 0;
    uint32_t stage_count = 0;
    std::vector<uint32_t> kinds;
    std::vector<uint32_t> variants;
    std::vector<std::string> entries;
    bool subpass = false;
    std::vector<int32_t> inputs, formats; /* the subpass's input sources and physical formats */
    bool layout = false;
    uint32_t robustness = 0, workgroup_offset = 0, register_uniforms = 0;
    int status = 0;
    bool no_results = false;
    // Indexed by position among the requested stages, not by stage number: with stages 0 and 4,
    // the second entry belongs to stage 4. A stage without an entry gets a null binary.
    std::vector<std::vector<uint8_t>> binaries; /* by stage order */
    uint32_t hw_rev = 0;
};
seen_call seen;

// Records the request first and then builds an answer the way the compiler would, through the
// caller's allocator. The code pointers and lengths are ignored, so the modules in these tests
// need no real code.
int stand_in(const cmpbe_compile_context *context, uint32_t stage_count, const void *const *,
             const uint64_t *, const cmpbe_stage_input *inputs, const uint32_t *kinds,
             uint32_t flags, uint32_t variant_count, const cmpbe_variant_request *variants,
             cmpbe_compile_result **results_out)
{
    ++seen.calls;
    EXPECT_EQ(flags, 7u);
    EXPECT_EQ(context->spirv, 1u);
    seen.stage_count = stage_count;
    seen.kinds.assign(kinds, kinds + stage_count);
    seen.variants.clear();
    for (uint32_t i = 0; i < variant_count; ++i)
        seen.variants.push_back(variants[i].flags);
    seen.entries.clear();
    for (uint32_t i = 0; i < stage_count; ++i)
        seen.entries.push_back(inputs[i].text ? inputs[i].text : "");
    // The subpass contents are copied out and not kept by pointer, since the tests look at them
    // after the compile has returned.
    seen.subpass = context->spirv_state->subpass_info != nullptr;
    seen.inputs.clear();
    seen.formats.clear();
    if (const cmpbe_subpass_info *info = context->spirv_state->subpass_info)
        for (uint32_t i = 0; i < CMPBE_SPIRV_RENDER_TARGETS; ++i) {
            seen.inputs.push_back(info->input_physical_render_target[i]);
            seen.formats.push_back(info->physical_format[i]);
        }
    seen.layout = context->spirv_state->resource_layout != nullptr;
    // The options are taken from the first stage only; the tests do not look at those of later
    // stages.
    seen.robustness = inputs[0].options->enable_robustness;
    seen.workgroup_offset = inputs[0].options->workgroup_offset;
    seen.register_uniforms = inputs[0].options->enable_register_uniform;
    seen.hw_rev = context->hw_rev;
    *results_out = nullptr;
    // results_out is already null here, so a test can ask for a failure, or a success, that comes
    // with no results at all.
    if (seen.no_results)
        return seen.status;
    auto *r = static_cast<cmpbe_compile_result *>(
        context->alloc(static_cast<uint32_t>(sizeof(cmpbe_compile_result) * stage_count)));
    // Zeroing matters for stages beyond the end of seen.binaries: their binary stays null and
    // their size 0, which compiler_answers relies on.
    memset(r, 0, sizeof(cmpbe_compile_result) * stage_count);
    for (uint32_t i = 0; i < stage_count; ++i) {
        // The array, the log and the binary are separate allocations from context->alloc, and each
        // record carries the matching free function so that the receiver can release them.
        r[i].free = context->free;
        r[i].info_log = static_cast<char *>(context->alloc(1));
        r[i].info_log[0] = '\0';
        if (i < seen.binaries.size()) {
            r[i].binary = context->alloc(static_cast<uint32_t>(seen.binaries[i].size()));
            memcpy(r[i].binary, seen.binaries[i].data(), seen.binaries[i].size());
            r[i].binary_size = seen.binaries[i].size();
        }
    }
    // The number of records is put into the first one only.
    r[0].count = stage_count;
    *results_out = r;
    // A failing status can still come with a result array, so the caller has something to release
    // on that path too.
    return seen.status;
}

/* A cache of blobs under keys, as a pipeline cache answers. */
struct test_cache {
    // Must remain the first member: of() turns a pointer to the interface back into the cache with
    // a plain cast.
    vkp_program_cache_iface iface;
    std::map<std::string, std::vector<uint8_t>> blobs;
    int loads = 0;

    static test_cache *of(vkp_program_cache_iface *i) { return reinterpret_cast<test_cache *>(i); }
    static void store(vkp_program_cache_iface *i, const char *key, const void *data, uint64_t size)
    {
        const uint8_t *p = static_cast<const uint8_t *>(data);
        of(i)->blobs[key].assign(p, p + size);
    }
    // Answers in two steps: size 0 asks how large the blob is, and a second call with a buffer
    // copies it. 0 means no such key or too small a buffer, and an empty blob gives 0 as well, so
    // it looks like a miss.
    static uint64_t load(vkp_program_cache_iface *i, const char *key, void *to, uint64_t size)
    {
        auto it = of(i)->blobs.find(key);
        if (it == of(i)->blobs.end())
            return 0;
        if (!size)
            return it->second.size();
        ++of(i)->loads;
        if (size < it->second.size())
            return 0;
        memcpy(to, it->second.data(), it->second.size());
        return it->second.size();
    }
    test_cache()
    {
        static const vkp_program_cache_ops ops = { store, load };
        iface.ops = &ops;
        iface.cache = nullptr;
    }
};

void *host_alloc(void *, size_t size, size_t alignment, VkSystemAllocationScope)
{
    // Alignments below 8 are raised to 8 and sizes rounded up to a multiple of 8, so 13 bytes
    // become 16.
    return aligned_alloc(alignment < 8 ? 8 : alignment, (size + 7) & ~size_t(7));
}
void host_free(void *, void *p)
{
    free(p);
}

// Runs the stage compiler directly, without a device. add() puts a stage into the table, compile()
// hands the table over, and the results land in out under the same stage index.
class vk_pipeline_compile : public ::testing::Test {
protected:
    vkp_host_allocator host = { host_alloc, host_free, nullptr, VK_SYSTEM_ALLOCATION_SCOPE_COMMAND };
    vkp_tracking_allocator scratch = {};
    const uint32_t words[5] = { 0x07230203u, 0x00010000u, 0, 8, 0 };
    vkp_shader_stage_source sources[6];
    // Points into sources; a null entry means that the pipeline does not have this stage.
    const vkp_shader_stage_source *table[6] = {};
    vkp_stage_binary *out[6] = {};
    vkp_compile_environment env = {};

    void SetUp() override
    {
        vkp_tracking_allocator_init_host(&scratch, &host, nullptr);
        vkp_compile_program_seam = stand_in;
        seen = seen_call();
    }
    void TearDown() override
    {
        // The seam is global, so the real compiler has to be put back for the tests that run
        // afterwards.
        vkp_compile_program_seam = cmpbe_compile_program;
        vkp_tracking_allocator_term(&scratch);
    }
    void add(uint32_t stage, const char *entry = "main", const VkSpecializationInfo *spec = nullptr)
    {
        vkp_shader_stage_source_init(&sources[stage], stage, words, sizeof(words), entry, spec);
        table[stage] = &sources[stage];
    }
    int compile(uint32_t flags = 0, vkp_program_cache_iface *cache = nullptr)
    {
        return vkp_compile_pipeline_stages(flags, table, out, 0, &env, cache, &scratch);
    }
};

} // namespace

TEST(vk_pipeline_compile_stages, flags_map_to_stage_indexes)
{
    struct c { uint32_t flag, index; };
    // A single flag gives its bit position, 0x10 for instance 4. Two flags at once, the unknown
    // 0x40 and 0 all give 6, one past the last stage.
    const c cases[] = { { 0x1, 0 }, { 0x2, 1 }, { 0x4, 2 }, { 0x8, 3 }, { 0x10, 4 },
                        { 0x20, 5 }, { 0x3, 6 }, { 0x40, 6 }, { 0, 6 } };
    for (const c &x : cases)
        EXPECT_EQ(vkp_stage_index_from_flag(x.flag), x.index) << x.flag;
}

/* Compute gets one plain variant and no subpass; vertex and fragment ask
 * for the position and attribute shaders with pilots (draws run them ahead
 * of their jobs), not with tessellation, without register uniforms or with
 * one view forced; a geometry stage asks for the normal and geometry-count
 * variants. */
TEST_F(vk_pipeline_compile, variants_and_options_follow_the_pipeline)
{
    /* Input attachments: depth/stencil, from memory, tile slot 1, unused. */
    const uint8_t targets[16] = { 0, 1, 255, 255, 255, 255, 255, 255,
                                  254, 253, 1, 255, 255, 255, 255, 255 };
    // The second half of targets describes the inputs: 254 becomes -1, 253 and 255 become -3, and
    // slot 1 stays 1. The formats are expected to arrive unchanged.
    const int32_t formats[8] = { 0, 16, -1, -1, -1, -1, -1, -1 };
    struct c {
        std::vector<uint32_t> stages;
        uint32_t flags;
        std::vector<uint32_t> variants;
        std::vector<uint32_t> kinds;
    };
    // Bit 0x80 tells the pilot cases apart: stages 0 and 4 alone give 0x180 and 0x81, while
    // tessellation, one forced view or no register uniforms give 0x100 and 0x1. Kinds are the
    // stage index plus one, so compute, stage 5, is kind 6.
    const c cases[] = {
        { { 5 }, 0, { 0x0 }, { 6 } },
        { { 5 }, VKP_COMPILE_ROBUST_ACCESS | VKP_COMPILE_WORKGROUP_OFFSET, { 0x0 }, { 6 } },
        { { 0, 4 }, 0, { 0x180, 0x81 }, { 1, 5 } },
        { { 0, 4 }, VKP_COMPILE_ROBUST_ACCESS, { 0x180, 0x81 }, { 1, 5 } },
        { { 0, 4 }, VKP_COMPILE_NO_REGISTER_UNIFORMS, { 0x100, 0x1 }, { 1, 5 } },
        { { 0, 4 }, VKP_COMPILE_FORCE_ONE_VIEW, { 0x100, 0x1 }, { 1, 5 } },
        { { 0, 1, 2, 4 }, 0, { 0x100, 0x1 }, { 1, 2, 3, 5 } },  /* tessellation: no pilots */
        { { 0, 3, 4 }, 0, { 0x0, 0x4 }, { 1, 4, 5 } },
        { { 0 }, 0, { 0x0 }, { 1 } },
    };
    for (const c &x : cases) {
        // The table is shared by all cases, and without this the stages of the previous case would
        // be compiled again.
        for (auto &t : table)
            t = nullptr;
        for (uint32_t s : x.stages)
            add(s);
        // Stage 5 marks the compute cases, which have no render targets; the check on seen.subpass
        // below expects no subpass info for them.
        env.render_targets = x.stages[0] == 5 ? nullptr : targets;
        env.physical_formats = x.stages[0] == 5 ? nullptr : formats;
        seen.binaries.assign(x.stages.size(), std::vector<uint8_t>{ 1, 2, 3 });
        ASSERT_EQ(compile(x.flags), 0);
        EXPECT_EQ(seen.variants, x.variants) << x.flags;
        EXPECT_EQ(seen.kinds, x.kinds);
        EXPECT_EQ(seen.subpass, x.stages[0] != 5);
        if (seen.subpass) {
            /* The depth tile (-1), a texel fetch of the descriptor (-3)
             * for attachments in memory and unused ones, or the slot. */
            EXPECT_EQ(seen.inputs, (std::vector<int32_t>{ -1, -3, 1, -3, -3, -3, -3, -3 }));
            EXPECT_EQ(seen.formats, std::vector<int32_t>(formats, formats + 8));
        }
        EXPECT_EQ(seen.robustness, (x.flags & VKP_COMPILE_ROBUST_ACCESS) ? 1u : 0u);
        EXPECT_EQ(seen.workgroup_offset, (x.flags & VKP_COMPILE_WORKGROUP_OFFSET) ? 1u : 0u);
        for (uint32_t s = 0; s < 6; ++s) {
            const bool present = table[s] != nullptr;
            // out is not cleared between cases, so this also requires the compile to null the
            // entries of absent stages: out[5] was filled by the compute cases and must be null
            // for stages 0 and 4.
            ASSERT_EQ(out[s] != nullptr, present) << s;
            if (present) {
                EXPECT_EQ(out[s]->stage, s);
                EXPECT_EQ(out[s]->format, VKP_BINARY_CONTAINER);
                EXPECT_EQ(out[s]->size, 3u);
            }
        }
    }
}

/* Two stages of 5 and 8 bytes make a 36-byte blob; the second compile of
 * the same stages is answered from it without the compiler. */
TEST_F(vk_pipeline_compile, a_second_compile_hits_the_cache)
{
    test_cache cache;
    add(0);
    add(4);
    // The blob is a count word, then for each stage its index, its size and the bytes padded to a
    // multiple of 4: 4 + (8 + 8) + (8 + 8) = 36. The second record therefore starts at byte 20.
    seen.binaries = { { 1, 2, 3, 4, 5 }, { 9, 8, 7, 6, 5, 4, 3, 2 } };
    ASSERT_EQ(compile(0, &cache.iface), 0);
    ASSERT_EQ(cache.blobs.size(), 1u);
    // 28 characters ending in one '=' is the length of 20 bytes in base64: 18 bytes make 24
    // characters, and the last 2 make three more and the padding.
    EXPECT_EQ(cache.blobs.begin()->first.size(), 28u);
    EXPECT_EQ(cache.blobs.begin()->first.back(), '=');
    EXPECT_EQ(cache.blobs.begin()->second.size(), 36u);
    EXPECT_EQ(seen.calls, 1);

    // A separate array, so that what is checked below can only come from the second compile.
    vkp_stage_binary *again[6] = {};
    ASSERT_EQ(vkp_compile_pipeline_stages(0, table, again, 0, &env, &cache.iface, &scratch), 0);
    EXPECT_EQ(seen.calls, 1);
    ASSERT_TRUE(again[0] && again[4]);
    EXPECT_EQ(again[0]->size, 5u);
    EXPECT_EQ(again[4]->size, 8u);
    EXPECT_EQ(memcmp(again[4]->data, seen.binaries[1].data(), 8), 0);
    EXPECT_EQ(memcmp(again[0]->data, seen.binaries[0].data(), 5), 0);
}

/* A pipeline compiles for the device's GPU revision, and a cache never
 * hands one GPU's binaries to another. */
TEST_F(vk_pipeline_compile, the_devices_revision_reaches_the_compiler_and_the_key)
{
    test_cache cache;
    add(5);
    seen.binaries = { { 1, 2, 3, 4 } };
    // The same stage and the same cache in each round: the revision alone has to cause the miss,
    // and the map ends up with three entries.
    for (uint32_t hw_rev : { 0x130000u, 0x100000u, 0x140000u }) {
        SCOPED_TRACE(hw_rev);
        env.hw_rev = hw_rev;
        const int calls = seen.calls;
        ASSERT_EQ(compile(0, &cache.iface), 0);
        EXPECT_EQ(seen.calls, calls + 1);
        EXPECT_EQ(seen.hw_rev, hw_rev);
    }
    EXPECT_EQ(cache.blobs.size(), 3u);
}

/* Specialization data, the entry point's first 1,024 characters, the flags
 * and alpha to coverage change the key; characters past 1,024 do not. */
TEST_F(vk_pipeline_compile, the_key_covers_what_shapes_the_binary)
{
    const uint32_t data_a = 1, data_b = 2;
    const VkSpecializationMapEntry entry = { 7, 0, 4 };
    const VkSpecializationInfo spec_a = { 1, &entry, 4, &data_a };
    const VkSpecializationInfo spec_b = { 1, &entry, 4, &data_b };
    // The long names differ in character 1,025 and the short ones in character 1,024, so the two
    // pairs lie on either side of the limit.
    const std::string long_a = std::string(1024, 'x') + "a";
    const std::string long_b = std::string(1024, 'x') + "b";
    const std::string short_a = std::string(1023, 'x') + "a";
    const std::string short_b = std::string(1023, 'x') + "b";
    auto key = [&](const char *name, const VkSpecializationInfo *spec, uint32_t flags,
                   uint8_t coverage) {
        // A new cache for each key, so that the one blob it holds afterwards is the one just
        // compiled and begin() gives its key.
        test_cache cache;
        for (auto &t : table)
            t = nullptr;
        add(4, name, spec);
        env.alpha_to_coverage = coverage;
        seen.binaries = { { 1 } };
        EXPECT_EQ(compile(flags, &cache.iface), 0);
        return cache.blobs.empty() ? std::string() : cache.blobs.begin()->first;
    };
    const std::string base = key("main", &spec_a, 0, 0);
    EXPECT_NE(base, key("main", &spec_b, 0, 0));
    // The control: equal inputs must give an equal key again, otherwise the differences around it
    // would prove nothing.
    EXPECT_EQ(base, key("main", &spec_a, 0, 0));
    EXPECT_NE(base, key("main", &spec_a, VKP_COMPILE_ROBUST_ACCESS, 0));
    EXPECT_NE(base, key("main", &spec_a, 0, 1));
    EXPECT_NE(base, key("main", nullptr, 0, 0));
    EXPECT_EQ(key(long_a.c_str(), nullptr, 0, 0), key(long_b.c_str(), nullptr, 0, 0));
    EXPECT_NE(key(short_a.c_str(), nullptr, 0, 0), key(short_b.c_str(), nullptr, 0, 0));
}

/* A blob that does not describe the requested stages wholly inside itself
 * is compiled over, never read past its end. */
TEST_F(vk_pipeline_compile, damaged_blobs_are_compiled_instead)
{
    add(0);
    add(4);
    seen.binaries = { { 1, 2, 3, 4, 5 }, { 9, 8, 7, 6, 5, 4, 3, 2 } };
    test_cache good;
    ASSERT_EQ(compile(0, &good.iface), 0);
    // The key depends on the inputs alone, so blobs planted under it are found when the same two
    // stages are compiled again.
    const std::string key = good.blobs.begin()->first;
    const std::vector<uint8_t> blob = good.blobs.begin()->second;
    // Overwrites one word in a copy of the good blob. Word 0 is the count, 4 and 20 are the stage
    // indexes, 8 and 24 the sizes.
    auto with_word = [&](size_t at, uint32_t v) {
        std::vector<uint8_t> b = blob;
        memcpy(&b[at], &v, 4);
        return b;
    };
    struct c { const char *what; std::vector<uint8_t> blob; };
    // The first record covers bytes 4 to 19 and the second 20 to 35. A cut at 22 falls between the
    // second index and its size, and a cut at 30 leaves 2 of the last 8 bytes. Stage 5 is a valid
    // index that was not requested, and 6 is past the last one.
    const c cases[] = {
        { "empty", {} },
        { "count only", std::vector<uint8_t>(blob.begin(), blob.begin() + 4) },
        { "cut in a record header", std::vector<uint8_t>(blob.begin(), blob.begin() + 22) },
        { "cut in the last binary", std::vector<uint8_t>(blob.begin(), blob.begin() + 30) },
        { "one stage counted", with_word(0, 1) },
        { "three stages counted", with_word(0, 3) },
        { "stage index 6", with_word(4, 6) },
        { "stage index not asked for", with_word(4, 5) },
        { "the same stage twice", with_word(20, 0) },
        { "a size past the end", with_word(8, 0xFFFFFFF0u) },
        { "a count of 2^32 - 1", with_word(0, 0xFFFFFFFFu) },
        { "stage index 2^32 - 1", with_word(20, 0xFFFFFFFFu) },
        { "an empty last record", with_word(24, 0) },
    };
    for (const c &x : cases) {
        test_cache cache;
        cache.blobs[key] = x.blob;
        const int before = seen.calls;
        // Cleared so that the binaries of the previous round cannot stand in for missing ones.
        for (auto &o : out)
            o = nullptr;
        ASSERT_EQ(compile(0, &cache.iface), 0) << x.what;
        EXPECT_EQ(seen.calls, before + 1) << x.what;
        ASSERT_TRUE(out[0] && out[4]) << x.what;
        EXPECT_EQ(out[0]->size, 5u) << x.what;
        // The compile must also replace the damaged blob. Whole blobs are compared, so the three
        // padding bytes behind the 5-byte binary have to come out the same each time.
        EXPECT_EQ(cache.blobs[key], blob) << x.what;
    }
}

/* The compiler's failure passes through and leaves nothing behind; a
 * success without a binary for every stage is a failure. */
TEST_F(vk_pipeline_compile, compiler_answers)
{
    struct c { int status; bool no_results; size_t binaries; int expected; };
    // Failing statuses 3 and 2 are passed on with or without results. Status 0 with no results at
    // all returns 0 and leaves out[5] null, while status 0 with a record whose binary is null is
    // turned into 3.
    const c cases[] = {
        { 3, false, 0, 3 }, { 2, true, 0, 2 }, { 0, true, 0, 0 }, { 0, false, 0, 3 },
    };
    add(5);
    for (const c &x : cases) {
        seen.status = x.status;
        seen.no_results = x.no_results;
        seen.binaries.assign(x.binaries, std::vector<uint8_t>{ 1 });
        EXPECT_EQ(compile(), x.expected) << x.status;
        EXPECT_EQ(out[5], nullptr);
    }
}

/* Without the stand-in the compiler's own entry runs: a module it cannot
 * read fails with its status, with specialization constants or without. */
TEST_F(vk_pipeline_compile, the_default_seam_is_the_compiler)
{
    vkp_compile_program_seam = cmpbe_compile_program;
    add(5);
    EXPECT_EQ(compile(), 3);
    const uint32_t data = 1;
    const VkSpecializationMapEntry entry = { 0, 0, 4 };
    const VkSpecializationInfo spec = { 1, &entry, 4, &data };
    add(5, "main", &spec);
    EXPECT_EQ(compile(), 3);
    EXPECT_EQ(seen.calls, 0);
}

/* ---- Compute pipelines ------------------------------------------------------ */

namespace {

class vk_compute_pipeline : public vk_device_test {
protected:
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkShaderModule module = VK_NULL_HANDLE;
    qcf2fx::arena arena;

    void SetUp() override
    {
        vk_device_test::SetUp();
        seen = seen_call();
        qcf2fx::compute_desc d;
        d.x = 8;
        // The pipeline links what the compiler returns, so the answer has to be a well-formed
        // container here and not a few arbitrary bytes as in the tests above.
        seen.binaries = { qcf2fx::write(qcf2fx::compute(arena, d)) };
        vkp_compile_program_seam = stand_in;
        VkDescriptorSetLayoutBinding binding = {};
        binding.binding = 0;
        binding.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        binding.descriptorCount = 1;
        binding.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
        VkDescriptorSetLayoutCreateInfo set_info = {};
        set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        set_info.bindingCount = 1;
        set_info.pBindings = &binding;
        ASSERT_EQ(vkCreateDescriptorSetLayout(device, &set_info, nullptr, &set_layout), VK_SUCCESS);
        VkPipelineLayoutCreateInfo layout_info = {};
        layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        layout_info.setLayoutCount = 1;
        layout_info.pSetLayouts = &set_layout;
        ASSERT_EQ(vkCreatePipelineLayout(device, &layout_info, nullptr, &layout), VK_SUCCESS);
        static const uint32_t words[5] = { 0x07230203u, 0x00010000u, 0, 8, 0 };
        VkShaderModuleCreateInfo module_info = {};
        module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
        module_info.codeSize = sizeof(words);
        module_info.pCode = words;
        ASSERT_EQ(vkCreateShaderModule(device, &module_info, nullptr, &module), VK_SUCCESS);
    }
    void TearDown() override
    {
        vkp_compile_program_seam = cmpbe_compile_program;
        // These go before the base class tears down, since they belong to its device. Handles that
        // are null, as when a test has destroyed one itself, are ignored by Vulkan.
        vkDestroyShaderModule(device, module, nullptr);
        vkDestroyPipelineLayout(device, layout, nullptr);
        vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
        vk_device_test::TearDown();
    }
    VkComputePipelineCreateInfo info() const { return vk_compute_pipeline_info(module, layout); }
};

} // namespace

/* The stage is compiled once for compute and linked into the pipeline's
 * program; a second pipeline through the same cache compiles nothing. The
 * pipeline keeps its layout alive after the application destroys it. */
TEST_F(vk_compute_pipeline, created_compiled_linked_and_cached)
{
    VkPipelineCacheCreateInfo cache_info = {};
    cache_info.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
    VkPipelineCache cache = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreatePipelineCache(device, &cache_info, nullptr, &cache), VK_SUCCESS);
    const VkComputePipelineCreateInfo ci = info();
    VkPipeline first = VK_NULL_HANDLE, second = VK_NULL_HANDLE, uncached = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateComputePipelines(device, cache, 1, &ci, &cb, &first), VK_SUCCESS);
    EXPECT_NE(first, VK_NULL_HANDLE);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.kinds, std::vector<uint32_t>{ 6 });
    EXPECT_EQ(seen.variants, std::vector<uint32_t>{ 0 });
    EXPECT_TRUE(seen.layout);
    EXPECT_FALSE(seen.subpass);
    EXPECT_EQ(seen.entries, std::vector<std::string>{ "main" });
    size_t size = 0;
    ASSERT_EQ(vkGetPipelineCacheData(device, cache, &size, nullptr), VK_SUCCESS);
    // The data must hold more than the binary, as the cache's header, the entry's head and key and
    // the blob's own words come on top.
    EXPECT_GT(size, seen.binaries[0].size());

    ASSERT_EQ(vkCreateComputePipelines(device, cache, 1, &ci, &cb, &second), VK_SUCCESS);
    EXPECT_EQ(seen.calls, 1);
    // Without a cache handle the same create info has to compile again, which shows that the hit
    // before came from the cache object.
    ASSERT_EQ(vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &ci, &cb, &uncached),
              VK_SUCCESS);
    EXPECT_EQ(seen.calls, 2);
    vkDestroyPipelineLayout(device, layout, nullptr);
    // Nulled because TearDown destroys this handle too. The pipelines are destroyed only after
    // their layout, which is the order under test.
    layout = VK_NULL_HANDLE;
    vkDestroyPipeline(device, first, &cb);
    vkDestroyPipeline(device, second, &cb);
    vkDestroyPipeline(device, uncached, &cb);
    vkDestroyPipeline(device, VK_NULL_HANDLE, &cb);
    vkDestroyPipelineCache(device, cache, nullptr);
}

/* The application's cache data reaches the blob unpack: the data a pipeline
 * wrote is a hit that compiles nothing, and each broken copy of its blob is
 * compiled over as on a miss, leaving the cache with the good blob. */
TEST_F(vk_compute_pipeline, application_blobs_hit_or_compile_as_on_a_miss)
{
    const VkComputePipelineCreateInfo ci = info();
    // One full round: makes a cache from the given bytes, creates and destroys one pipeline
    // through it, and returns what the cache then holds. A caller tells a hit from a miss by
    // seen.calls.
    auto create_from = [&](const std::vector<uint8_t> &data, std::vector<uint8_t> *after) {
        VkPipelineCacheCreateInfo cache_info = {};
        cache_info.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
        cache_info.initialDataSize = data.size();
        cache_info.pInitialData = data.data();
        VkPipelineCache cache = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreatePipelineCache(device, &cache_info, nullptr, &cache), VK_SUCCESS);
        VkPipeline p = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateComputePipelines(device, cache, 1, &ci, &cb, &p), VK_SUCCESS);
        EXPECT_NE(p, VK_NULL_HANDLE);
        size_t size = 0;
        EXPECT_EQ(vkGetPipelineCacheData(device, cache, &size, nullptr), VK_SUCCESS);
        after->resize(size);
        EXPECT_EQ(vkGetPipelineCacheData(device, cache, &size, after->data()), VK_SUCCESS);
        vkDestroyPipeline(device, p, &cb);
        vkDestroyPipelineCache(device, cache, nullptr);
    };
    std::vector<uint8_t> saved;
    create_from({}, &saved);
    ASSERT_EQ(seen.calls, 1);
    /* The header, one entry's three u64 and its 28-character key. */
    const size_t blob_at = 32 + 24 + 29;
    ASSERT_GT(saved.size(), blob_at + 12);
    // The cache holds a single entry, so its blob runs from here to the end of the data.
    const std::vector<uint8_t> blob(saved.begin() + blob_at, saved.end());
    const uint32_t binary = static_cast<uint32_t>(seen.binaries[0].size());
    // 12 bytes for the count, the stage index and the size, then the binary rounded up to a
    // multiple of 4, so 5 bytes would take 8.
    ASSERT_EQ(blob.size(), 12 + ((binary + 3) & ~3u));

    std::vector<uint8_t> again;
    create_from(saved, &again);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(again, saved);

    auto cut = [&](size_t n) { return std::vector<uint8_t>(blob.begin(), blob.begin() + n); };
    auto word = [&](size_t at, uint32_t v) {
        std::vector<uint8_t> b = blob;
        memcpy(&b[at], &v, 4);
        return b;
    };
    struct c { const char *what; std::vector<uint8_t> blob; };
    // Stage 0 is a valid index, but this pipeline asks for compute alone. The size one past the
    // end is the padded length plus 1, the smallest that does not fit. A size of 2^32 - 1 would
    // wrap to 0 if it were rounded up to 4 in 32 bits.
    const c cases[] = {
        { "count only", cut(4) },
        { "cut in the record header", cut(8) },
        { "cut in the binary", cut(12 + binary / 2) },
        { "no stage counted", word(0, 0) },
        { "two stages counted", word(0, 2) },
        { "a count of 2^32 - 1", word(0, 0xFFFFFFFFu) },
        { "stage index 6", word(4, 6) },
        { "stage index 2^32 - 1", word(4, 0xFFFFFFFFu) },
        { "a stage not asked for", word(4, 0) },
        { "a size one past the end", word(8, static_cast<uint32_t>(blob.size() - 12 + 1)) },
        { "a size of 2^32 - 1", word(8, 0xFFFFFFFFu) },
        { "an empty record", word(8, 0) },
    };
    for (const c &x : cases) {
        /* The entry's data size is the second u64 of its head. */
        std::vector<uint8_t> data(saved.begin(), saved.begin() + blob_at);
        const uint64_t data_size = x.blob.size();
        // The entry's length is adjusted to the broken blob so that the cache data stays
        // consistent around it and the damage reaches the blob unpack.
        memcpy(&data[32 + 8], &data_size, 8);
        data.insert(data.end(), x.blob.begin(), x.blob.end());
        const int before = seen.calls;
        std::vector<uint8_t> after;
        create_from(data, &after);
        EXPECT_EQ(seen.calls, before + 1) << x.what;
        // Equal to the first save byte for byte, so the broken blob was replaced and not kept next
        // to the new one.
        EXPECT_EQ(after, saved) << x.what;
    }
}

/* Every create info is tried: the one whose stage does not compile gets a
 * null handle and the call says why, the others are made. */
TEST_F(vk_compute_pipeline, a_failed_entry_leaves_the_others)
{
    // Static because the lambda captures nothing and could not reach a plain local. It is reset on
    // the next line, as a static keeps its value if the test runs again in the same process.
    static int call;
    call = 0;
    vkp_compile_program_seam = [](const cmpbe_compile_context *c, uint32_t n,
                                  const void *const *s, const uint64_t *l,
                                  const cmpbe_stage_input *in, const uint32_t *k, uint32_t f,
                                  uint32_t vc, const cmpbe_variant_request *v,
                                  cmpbe_compile_result **out) {
        // The count starts at 1, so the second create info is the one that fails with status 3;
        // the others get status 0 and the container from SetUp.
        seen.status = ++call == 2 ? 3 : 0;
        return stand_in(c, n, s, l, in, k, f, vc, v, out);
    };
    const VkComputePipelineCreateInfo infos[3] = { info(), info(), info() };
    VkPipeline p[3] = {};
    EXPECT_EQ(vkCreateComputePipelines(device, VK_NULL_HANDLE, 3, infos, &cb, p),
              VK_ERROR_INITIALIZATION_FAILED);
    EXPECT_NE(p[0], VK_NULL_HANDLE);
    EXPECT_EQ(p[1], VK_NULL_HANDLE);
    EXPECT_NE(p[2], VK_NULL_HANDLE);
    // p[1] is null and goes through the same call, which Vulkan allows.
    for (VkPipeline x : p)
        vkDestroyPipeline(device, x, &cb);
}

/* A memory failure at any allocation of a creation fails it with nothing
 * left behind; with three create infos whose second record cannot be had,
 * entries 0 and 2 are made and the call reports the lack of memory. */
TEST_F(vk_compute_pipeline, memory_failures_leave_nothing_behind)
{
    const VkComputePipelineCreateInfo ci = info();
    const size_t live = counter.live.size();
    const uint32_t before = counter.allocations;
    VkPipeline p = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &ci, &cb, &p), VK_SUCCESS);
    // Measured on a run that succeeds and read before the pipeline is destroyed; it gives the loop
    // below its range.
    const uint32_t per_pipeline = counter.allocations - before;
    vkDestroyPipeline(device, p, &cb);
    ASSERT_EQ(counter.live.size(), live);
    for (uint32_t k = 1; k <= per_pipeline; ++k) {
        // fail_at is set relative to the running total, so k picks the k-th allocation of the next
        // creation.
        counter.fail_at = counter.allocations + k;
        p = VK_NULL_HANDLE;
        const VkResult r = vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &ci, &cb, &p);
        // Switched off at once, so that neither the destroy call nor the next round meets the
        // failure.
        counter.fail_at = 0;
        // Success is accepted too, as a creation may get by without a particular allocation; the
        // pipeline then has to be destroyed for the live count to match.
        if (r == VK_SUCCESS) {
            vkDestroyPipeline(device, p, &cb);
        } else {
            EXPECT_EQ(r, VK_ERROR_OUT_OF_HOST_MEMORY) << k;
            EXPECT_EQ(p, VK_NULL_HANDLE) << k;
        }
        EXPECT_EQ(counter.live.size(), live) << k;
    }

    const VkComputePipelineCreateInfo infos[3] = { ci, ci, ci };
    VkPipeline three[3] = {};
    // The first entry uses up per_pipeline allocations, so the next one is the first of the second
    // entry: with 10 per pipeline, the 11th fails. The third entry then allocates normally.
    counter.fail_at = counter.allocations + per_pipeline + 1;
    EXPECT_EQ(vkCreateComputePipelines(device, VK_NULL_HANDLE, 3, infos, &cb, three),
              VK_ERROR_OUT_OF_HOST_MEMORY);
    counter.fail_at = 0;
    EXPECT_NE(three[0], VK_NULL_HANDLE);
    EXPECT_EQ(three[1], VK_NULL_HANDLE);
    EXPECT_NE(three[2], VK_NULL_HANDLE);
    for (VkPipeline x : three)
        vkDestroyPipeline(device, x, &cb);
    EXPECT_EQ(counter.live.size(), live);
}

/* The compiler's own entry compiles a GLSL compute shader (shared memory and
 * a barrier, through glslangValidator) and the pipeline links its container:
 * the program is the compute stage with the shader's workgroup size. */
TEST_F(vk_compute_pipeline, the_compiler_builds_a_pipeline_from_glsl)
{
    if (!spirv_have_tool("glslangValidator") || !spirv_have_tool("spirv-val"))
        GTEST_SKIP() << "glslangValidator or spirv-val is not installed";
    const std::vector<uint32_t> words =
        spirv_compile_fixture(std::string(ZUNO_SPIRV_FIXTURES) + "/shared_barrier.comp");
    ASSERT_FALSE(words.empty());
    VkShaderModuleCreateInfo module_info = {};
    module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    // codeSize is in bytes, and a SPIR-V word has four.
    module_info.codeSize = words.size() * 4;
    module_info.pCode = words.data();
    VkShaderModule glsl = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateShaderModule(device, &module_info, nullptr, &glsl), VK_SUCCESS);
    // From here on the real compiler runs, so the fixture's container plays no part in the result.
    vkp_compile_program_seam = cmpbe_compile_program;
    VkComputePipelineCreateInfo ci = info();
    // Only the module is exchanged; the entry point name and the layout with its one storage
    // buffer at binding 0 stay as the fixture made them.
    ci.stage.module = glsl;
    VkPipeline p = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &ci, &cb, &p), VK_SUCCESS);
    const vkp_program_record *program = vkp_pipeline_program(p);
    ASSERT_NE(program, nullptr);
    // Exactly the compute bit, so no other stage may have been linked in. The workgroup size below
    // is 64 x 1 x 1, the shader's own.
    EXPECT_EQ(program->stage_mask, 1u << VKP_STAGE_COMPUTE);
    EXPECT_EQ(program->workgroup_size[0], 64u);
    EXPECT_EQ(program->workgroup_size[1], 1u);
    EXPECT_EQ(program->workgroup_size[2], 1u);
    EXPECT_NE(program->programs[VKP_CODE_COMPUTE], nullptr);
    vkDestroyPipeline(device, p, &cb);
    vkDestroyShaderModule(device, glsl, nullptr);
}
