/* Compute dispatches: the workgroup-storage sizing of the dispatch template,
 * and a GLSL compute shader (storage buffers, one of them dynamic, push
 * constants, shared memory and a barrier) compiled by glslangValidator and the
 * driver's compiler, dispatched over several workgroups and run by the
 * simulated GPU from the recorded bytes; its output is checked word by
 * word against the same computation on the host. */
#include <cmath>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "cmpbe/spirv/tests/spirv_test_tools.h"
#include "cmpbe/zuno_cmpbe.h"
#include "vulkan/meta/vkp_meta_iface.h"
#include "vulkan/tests/vk_transfer_fixture.h"
#include "tests/zuno_test_faults.h"

namespace {

/* ---- Workgroup storage -------------------------------------------------- */

struct storage_case {
    const char *what;
    uint32_t shared;               /* the program's shared bytes */
    bool indirect;
    uint32_t x, y, z;
    uint32_t size;                 /* template: bytes per workgroup */
    uint8_t small;
    uint32_t log2_instances;
    uint64_t bytes;                /* the dispatch's, for 4 cores */
};

TEST(vk_dispatch_template, workgroup_storage_follows_the_per_core_budget)
{
    const storage_case cases[] = {
        { "no shared memory", 0, false, 8, 1, 1, 0, 0, 0, 0 },
        { "no shared memory, indirect", 0, true, 0, 0, 0, 0, 0, 0, 0 },
        { "64 bytes: the shared buffer", 64, false, 100, 1, 1, 64, 1, 0, 0 },
        { "1 byte: the shared buffer", 1, true, 0, 0, 0, 64, 1, 0, 0 },
        { "65 bytes round to 128", 65, true, 0, 0, 0, 128, 0, 6, 128ull * 64 * 4 },
        { "1024, indirect", 1024, true, 0, 0, 0, 1024, 0, 5, 1024ull * 32 * 4 },
        { "1024, 8 workgroups", 1024, false, 2, 2, 2, 1024, 0, 3, 1024ull * 8 * 4 },
        { "1024, 100 workgroups", 1024, false, 10, 5, 2, 1024, 0, 5, 1024ull * 32 * 4 },
        { "1024, 1 workgroup", 1024, false, 1, 1, 1, 1024, 0, 0, 1024ull * 4 },
        { "32768, direct", 32768, false, 50, 1, 1, 32768, 0, 0, 32768ull * 4 },
        { "40000, indirect", 40000, true, 0, 0, 0, 40960, 0, 0, 40960ull * 4 },
        { "40000, direct", 40000, false, 7, 1, 1, 40960, 0, 0, 40960ull * 4 },
        { "no workgroups", 1024, false, 0, 4, 4, 1024, 0, 0, 0 },
    };
    vkp_meta_device_state meta = {};
    meta.core_range = 4;
    uint32_t rounded = 0;
    ASSERT_EQ(vkp_encode_shared_size(64, &rounded, &meta.shared_size_m, &meta.shared_size_s), 0);
    for (const storage_case &c : cases) {
        SCOPED_TRACE(c.what);
        vkp_program_record program = {};
        program.facts.compute_local_memory = c.shared;
        program.workgroup_size[0] = program.workgroup_size[1] = program.workgroup_size[2] = 1;
        vkp_dispatch_template d;
        ASSERT_EQ(vkp_dispatch_template_init(&d, &program, &meta, nullptr), VKP_OK);
        EXPECT_EQ(d.wls_size, c.size);
        EXPECT_EQ(d.wls_small, c.small);
        if (c.small) {
            EXPECT_EQ(d.wls_base_code, meta.shared_size_m);
            EXPECT_EQ(d.wls_scale_code, meta.shared_size_s);
        } else if (c.size) {
            /* The codes describe (2m + 1) x 2^(s - 1) bytes. */
            EXPECT_EQ((2u * d.wls_base_code + 1) << (d.wls_scale_code - 1), c.size);
        }
        vkp_dispatch_params params = {};
        params.is_indirect = c.indirect;
        params.direct.x = c.x;
        params.direct.y = c.y;
        params.direct.z = c.z;
        const vkp_workgroup_storage s = vkp_dispatch_workgroup_storage(&d, &params);
        EXPECT_EQ(s.log2_instances, c.log2_instances);
        EXPECT_EQ(s.bytes, c.bytes);
    }
}

/* A size the thread-storage descriptor cannot express refuses the
 * pipeline rather than sizing the storage short. */
TEST(vk_dispatch_template, shared_memory_beyond_the_encoding_is_refused)
{
    vkp_meta_device_state meta = {};
    vkp_program_record program = {};
    program.facts.compute_local_memory = 0xFFFFFFC1u;
    vkp_dispatch_template d;
    EXPECT_EQ(vkp_dispatch_template_init(&d, &program, &meta, nullptr), VKP_ERROR_FAILED);
}

/* ---- Dispatches on the simulated GPU ------------------------------------ */

constexpr uint32_t LOCAL = 8;       /* the shader's workgroup size */
constexpr uint32_t REGION = 256;    /* bytes between the dynamic destinations */
constexpr uint32_t SOURCE_RANGE = 256; /* bytes of a uniform-buffer source: 16 uvec4 */

class vk_dispatch_test : public vk_transfer_test {
protected:
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkDescriptorPool descriptor_pool = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkShaderModule module = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    const char *shader = "dispatch.comp";
    const char *fixtures = ZUNO_VULKAN_TEST_FIXTURES;
    /* The source's descriptor: a storage buffer, or a dynamic uniform
     * buffer of SOURCE_RANGE bytes. */
    VkDescriptorType source_type = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    /* An assembly fixture that Vulkan's validation rules refuse is
     * assembled without them. */
    bool validate = true;

    void SetUp() override
    {
        vk_transfer_test::SetUp();
        if (!spirv_have_tool("glslangValidator"))
            GTEST_SKIP() << "glslangValidator is not installed";
        const std::string path = std::string(fixtures) + "/" + shader;
        std::string text;
        if (!validate) {
            FILE *f = fopen(path.c_str(), "rb");
            ASSERT_TRUE(f) << path;
            char chunk[4096];
            for (size_t n; (n = fread(chunk, 1, sizeof(chunk), f)) > 0;)
                text.append(chunk, n);
            fclose(f);
        }
        const std::vector<uint32_t> words = validate ? spirv_compile_fixture(path) : spirv_assemble(text, false);
        ASSERT_FALSE(words.empty());
        VkShaderModuleCreateInfo module_info = {};
        module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
        module_info.codeSize = words.size() * 4;
        module_info.pCode = words.data();
        ASSERT_EQ(vkCreateShaderModule(device, &module_info, &cb, &module), VK_SUCCESS);

        /* The destination is a dynamic storage buffer. */
        VkDescriptorSetLayoutBinding bindings[2] = {};
        const VkDescriptorType types[2] = { source_type, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC };
        for (uint32_t i = 0; i < 2; ++i) {
            bindings[i].binding = i;
            bindings[i].descriptorType = types[i];
            bindings[i].descriptorCount = 1;
            bindings[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
        }
        VkDescriptorSetLayoutCreateInfo set_info = {};
        set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        set_info.bindingCount = 2;
        set_info.pBindings = bindings;
        ASSERT_EQ(vkCreateDescriptorSetLayout(device, &set_info, &cb, &set_layout), VK_SUCCESS);
        VkPushConstantRange range = { VK_SHADER_STAGE_COMPUTE_BIT, 0, 8 };
        VkPipelineLayoutCreateInfo layout_info = {};
        layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        layout_info.setLayoutCount = 1;
        layout_info.pSetLayouts = &set_layout;
        layout_info.pushConstantRangeCount = 1;
        layout_info.pPushConstantRanges = &range;
        ASSERT_EQ(vkCreatePipelineLayout(device, &layout_info, &cb, &layout), VK_SUCCESS);

        ASSERT_EQ(create_pipeline(layout, &pipeline), VK_SUCCESS);

        VkDescriptorPoolSize sizes[2] = { { source_type, 1 }, { VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC, 1 } };
        VkDescriptorPoolCreateInfo pool_info = {};
        pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        pool_info.maxSets = 1;
        pool_info.poolSizeCount = 2;
        pool_info.pPoolSizes = sizes;
        ASSERT_EQ(vkCreateDescriptorPool(device, &pool_info, &cb, &descriptor_pool), VK_SUCCESS);
        VkDescriptorSetAllocateInfo alloc = {};
        alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        alloc.descriptorPool = descriptor_pool;
        alloc.descriptorSetCount = 1;
        alloc.pSetLayouts = &set_layout;
        ASSERT_EQ(vkAllocateDescriptorSets(device, &alloc, &set), VK_SUCCESS);
    }
    void TearDown() override
    {
        if (device) {
            vkDeviceWaitIdle(device);
            vkDestroyPipeline(device, pipeline, &cb);
            vkDestroyDescriptorPool(device, descriptor_pool, &cb);
            vkDestroyPipelineLayout(device, layout, &cb);
            vkDestroyDescriptorSetLayout(device, set_layout, &cb);
            vkDestroyShaderModule(device, module, &cb);
        }
        vk_transfer_test::TearDown();
    }

    /* The shader's compute pipeline with `with` as its layout. */
    VkResult create_pipeline(VkPipelineLayout with, VkPipeline *out)
    {
        const VkComputePipelineCreateInfo ci = vk_compute_pipeline_info(module, with);
        return vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &ci, &cb, out);
    }
    /* Points the set at the source and at one REGION of the destination. */
    void write_set(const mapped_buffer &src, const mapped_buffer &dst)
    {
        VkDescriptorBufferInfo infos[2] = { { src.buffer, 0, dynamic_source() ? SOURCE_RANGE : VK_WHOLE_SIZE },
                                            { dst.buffer, 0, REGION } };
        VkWriteDescriptorSet writes[2] = {};
        for (uint32_t i = 0; i < 2; ++i) {
            writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
            writes[i].dstSet = set;
            writes[i].dstBinding = i;
            writes[i].descriptorCount = 1;
            writes[i].descriptorType = i == 0 ? source_type : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC;
            writes[i].pBufferInfo = &infos[i];
        }
        vkUpdateDescriptorSets(device, 2, writes, 0, nullptr);
    }
    bool dynamic_source() const { return source_type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC; }
    /* A source of `words` words counting from 0x1000 and a destination of
     * two regions (`dst`), bound to the set: the source's words. */
    const uint32_t *counting_buffers(uint32_t words, mapped_buffer *&dst)
    {
        mapped_buffer &src = make_buffer(4 * words);
        dst = &make_buffer(2 * REGION);
        uint32_t *in = reinterpret_cast<uint32_t *>(src.data);
        for (uint32_t i = 0; i < words; ++i)
            in[i] = 0x1000u + i;
        write_set(src, *dst);
        return in;
    }
    /* One workgroup of dispatch_out_of_bounds.comp, whose every store lands
     * far past its destination, recorded into `recorded`: the submission's
     * result, every destination word checked unchanged. */
    VkResult store_far_past(VkCommandBuffer &recorded)
    {
        mapped_buffer &src = make_buffer(4 * LOCAL);
        mapped_buffer &dst = make_buffer(2 * REGION);
        write_set(src, dst);
        recorded = begin();
        bind(recorded, 0);
        push(recorded, 3u, 7u);
        vkCmdDispatch(recorded, 1, 1, 1);
        EXPECT_EQ(vkEndCommandBuffer(recorded), VK_SUCCESS);
        const VkResult result = submit(recorded);
        const uint32_t *out = reinterpret_cast<const uint32_t *>(dst.data);
        for (uint32_t g = 0; g < 2 * REGION / 4; ++g)
            if (out[g] != 0xA5A5A5A5u) {
                ADD_FAILURE() << "word " << g << " changed to " << out[g];
                break;
            }
        return result;
    }
    /* Binds the pipeline and the set with the destination at `offset` (and
     * a dynamic source at `source_offset`). */
    void bind(VkCommandBuffer b, uint32_t offset, uint32_t source_offset = 0)
    {
        vkCmdBindPipeline(b, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
        const uint32_t offsets[2] = { source_offset, offset };
        vkCmdBindDescriptorSets(b, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set,
                                dynamic_source() ? 2 : 1, dynamic_source() ? offsets : offsets + 1);
    }
    void push(VkCommandBuffer b, uint32_t scale, uint32_t add)
    {
        const uint32_t words[2] = { scale, add };
        vkCmdPushConstants(b, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 8, words);
    }
    static void compute_barrier(VkCommandBuffer b)
    {
        VkMemoryBarrier m = {};
        m.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
        m.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
        m.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
        vkCmdPipelineBarrier(b, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                             VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &m, 0, nullptr, 0,
                             nullptr);
    }
    /* One dispatch of `groups` workgroups with the destination at offset 0
     * (a dynamic source at `source_offset`): the GPU ran it from its code. */
    void run_one(uint32_t groups, uint32_t scale, uint32_t add, uint32_t source_offset = 0)
    {
        const zuno_sim_job_counts before = compute_jobs();
        VkCommandBuffer b = begin();
        bind(b, 0, source_offset);
        push(b, scale, add);
        vkCmdDispatch(b, groups, 1, 1);
        ASSERT_EQ(vkEndCommandBuffer(b), VK_SUCCESS);
        ASSERT_EQ(submit(b), VK_SUCCESS);
        const zuno_sim_job_counts after = compute_jobs();
        EXPECT_EQ(after.modelled - before.modelled, 1u) << "the compute job ran from its code";
        EXPECT_EQ(after.unmodelled, before.unmodelled);
    }
    /* Two dispatches of groups[k] workgroups, each set up by `setup(b, k)`
     * and followed by a barrier, in one submission; the GPU ran both from
     * their code. */
    void run_two(const uint32_t groups[2], const std::function<void(VkCommandBuffer, uint32_t)> &setup)
    {
        const zuno_sim_job_counts before = compute_jobs();
        VkCommandBuffer b = begin();
        for (uint32_t k = 0; k < 2; ++k) {
            setup(b, k);
            vkCmdDispatch(b, groups[k], 1, 1);
            compute_barrier(b);
        }
        ASSERT_EQ(vkEndCommandBuffer(b), VK_SUCCESS);
        ASSERT_EQ(submit(b), VK_SUCCESS);
        const zuno_sim_job_counts after = compute_jobs();
        EXPECT_EQ(after.modelled - before.modelled, 2u) << "compute jobs run from their code";
        EXPECT_EQ(after.unmodelled, before.unmodelled);
    }
};

/* What the shader writes for word g. */
uint32_t expected(const uint32_t *source, uint32_t g, uint32_t scale, uint32_t add)
{
    const uint32_t w = g / LOCAL, l = g % LOCAL;
    return source[w * LOCAL + LOCAL - 1 - l] * scale + add + 1000u * w;
}

uint32_t seed_from_env()
{
    const char *text = getenv("ZUNO_TEST_SEED");
    return text ? (uint32_t)strtoul(text, nullptr, 0) : 20261220u;
}

/* Two dispatches in one command buffer, with different push constants and
 * dynamic offsets and a barrier between them, and a dispatch of no
 * workgroups: every output word is the host's, the GPU ran exactly the two
 * jobs from their code, and no byte outside the dispatched words changed. */
TEST_F(vk_dispatch_test, dispatches_run_on_the_gpu_and_match_the_host)
{
    const uint32_t seed = seed_from_env();
    srand(seed);
    constexpr uint32_t GROUPS = 5, WORDS = GROUPS * LOCAL;
    static_assert(4 * WORDS < REGION, "each dispatch has spare words behind it");
    mapped_buffer &src = make_buffer(4 * WORDS);
    mapped_buffer &dst = make_buffer(2 * REGION);
    uint32_t *in = reinterpret_cast<uint32_t *>(src.data);
    for (uint32_t i = 0; i < WORDS; ++i)
        in[i] = (uint32_t)rand();
    write_set(src, dst);

    const uint32_t scales[2] = { 3u, 0xFFFFFFFFu }, adds[2] = { 7u, 0x12345u };
    const zuno_sim_job_counts before = compute_jobs();
    VkCommandBuffer b = begin();
    for (uint32_t k = 0; k < 2; ++k) {
        bind(b, k * REGION);
        push(b, scales[k], adds[k]);
        vkCmdDispatch(b, GROUPS, 1, 1);
        compute_barrier(b);
    }
    vkCmdDispatch(b, 0, 1, 1);      /* no workgroups: no job */
    vkCmdDispatch(b, 4, 0, 2);
    ASSERT_EQ(vkEndCommandBuffer(b), VK_SUCCESS);
    ASSERT_EQ(submit(b), VK_SUCCESS);

    const zuno_sim_job_counts after = compute_jobs();
    EXPECT_EQ(after.modelled - before.modelled, 2u) << "compute jobs run from their code";
    EXPECT_EQ(after.unmodelled, before.unmodelled);
    for (uint32_t k = 0; k < 2; ++k) {
        const uint32_t *out = reinterpret_cast<const uint32_t *>(dst.data + k * REGION);
        for (uint32_t g = 0; g < WORDS; ++g)
            ASSERT_EQ(out[g], expected(in, g, scales[k], adds[k]))
                << "dispatch " << k << " word " << g << " (rerun with ZUNO_TEST_SEED=" << seed << ")";
        for (uint32_t g = WORDS; g < REGION / 4; ++g)
            EXPECT_EQ(out[g], 0xA5A5A5A5u) << "dispatch " << k << " wrote past its words";
    }
}

/* A shader that stores outside GPU memory: the GPU faults its job with
 * nothing written, the fence's wait reports the device lost, and so does
 * every later submission. */
class vk_dispatch_fault_test : public vk_dispatch_test {
protected:
    vk_dispatch_fault_test() { shader = "dispatch_out_of_bounds.comp"; }
};

TEST_F(vk_dispatch_fault_test, a_faulting_dispatch_loses_the_device)
{
    /* The job faults on purpose. */
    zuno_test_allow_gpu_faults();
    const zuno_sim_job_counts before = compute_jobs();
    VkCommandBuffer b = VK_NULL_HANDLE;
    EXPECT_EQ(store_far_past(b), VK_ERROR_DEVICE_LOST);
    char message[256] = "";
    zuno_sim_last_clause_message(message, sizeof(message));
    EXPECT_NE(strstr(message, "outside GPU memory"), nullptr) << message;
    const zuno_sim_job_counts after = compute_jobs();
    EXPECT_EQ(after.modelled, before.modelled) << "a faulted job is not done";
    EXPECT_EQ(after.unmodelled, before.unmodelled);
    EXPECT_EQ(submit_with(b, VK_NULL_HANDLE), VK_ERROR_DEVICE_LOST);
}

/* The same computation through 1,024 bytes of shared memory per
 * workgroup, in workgroup storage of the dispatch's own: four instances per
 * core for five workgroups. */
class vk_dispatch_wide_shared_test : public vk_dispatch_test {
protected:
    vk_dispatch_wide_shared_test() { shader = "dispatch_wide_shared.comp"; }
};

TEST_F(vk_dispatch_wide_shared_test, workgroups_get_storage_of_their_own)
{
    constexpr uint32_t GROUPS = 5, WORDS = GROUPS * LOCAL;
    mapped_buffer &src = make_buffer(4 * WORDS);
    mapped_buffer &dst = make_buffer(2 * REGION);
    uint32_t *in = reinterpret_cast<uint32_t *>(src.data);
    for (uint32_t i = 0; i < WORDS; ++i)
        in[i] = i * 40503u + 17u;
    write_set(src, dst);
    const vkp_pipeline_binding bound = vkp_pipeline_bind_info(
        reinterpret_cast<const vkp_pipeline *>(pipeline), VKP_BIND_POINT_COMPUTE);
    vkp_dispatch_params params = {};
    params.direct.x = GROUPS;
    params.direct.y = params.direct.z = 1;
    const vkp_workgroup_storage storage = vkp_dispatch_workgroup_storage(
        static_cast<const vkp_dispatch_template *>(bound.state), &params);
    EXPECT_EQ(storage.log2_instances, 2u);
    EXPECT_NE(storage.bytes, 0u);

    const zuno_sim_job_counts before = compute_jobs();
    VkCommandBuffer b = begin();
    bind(b, 0);
    push(b, 2, 3);
    vkCmdDispatch(b, GROUPS, 1, 1);
    ASSERT_EQ(vkEndCommandBuffer(b), VK_SUCCESS);
    ASSERT_EQ(submit(b), VK_SUCCESS);
    EXPECT_EQ(compute_jobs().modelled - before.modelled, 1u);
    const uint32_t *out = reinterpret_cast<const uint32_t *>(dst.data);
    for (uint32_t g = 0; g < WORDS; ++g)
        ASSERT_EQ(out[g], expected(in, g, 2, 3)) << "word " << g;
}

/* Compare-exchange retry loops on one storage word that every workgroup
 * shares and on each workgroup's shared word: every invocation leaves with
 * one ticket of each, the tickets are the counters' values in some order,
 * and each counter ends one step per invocation further on. */
class vk_dispatch_compare_exchange_test : public vk_dispatch_test {
protected:
    vk_dispatch_compare_exchange_test() { shader = "dispatch_compare_exchange.comp"; }
};

TEST_F(vk_dispatch_compare_exchange_test, retry_loops_hand_out_every_ticket_once)
{
    constexpr uint32_t GROUPS = 4, INVOCATIONS = GROUPS * LOCAL, START = 0xFFFFFFF8u, SHARED_START = 5;
    static_assert(4 * (8 + INVOCATIONS) <= REGION, "the tickets fit the destination");
    mapped_buffer &src = make_buffer(8);
    mapped_buffer &dst = make_buffer(REGION);
    uint32_t *in = reinterpret_cast<uint32_t *>(src.data);
    uint32_t *out = reinterpret_cast<uint32_t *>(dst.data);
    in[0] = START;
    in[1] = SHARED_START;
    out[0] = START;
    write_set(src, dst);

    const zuno_sim_job_counts before = compute_jobs();
    VkCommandBuffer b = begin();
    bind(b, 0);
    vkCmdDispatch(b, GROUPS, 1, 1);
    ASSERT_EQ(vkEndCommandBuffer(b), VK_SUCCESS);
    ASSERT_EQ(submit(b), VK_SUCCESS);
    EXPECT_EQ(compute_jobs().modelled - before.modelled, 1u) << "the compute job ran from its code";
    EXPECT_EQ(out[0], START + INVOCATIONS) << "the storage counter";
    std::vector<uint32_t> drawn, want;
    for (uint32_t i = 0; i < INVOCATIONS; ++i) {
        drawn.push_back(out[8 + i] & 0xFFFFu);
        want.push_back(i);
    }
    std::sort(drawn.begin(), drawn.end());
    EXPECT_EQ(drawn, want) << "storage tickets";
    for (uint32_t w = 0; w < GROUPS; ++w) {
        EXPECT_EQ(out[1 + w], SHARED_START + 3 * LOCAL) << "workgroup " << w << "'s shared counter";
        std::vector<uint32_t> shared, want_shared;
        for (uint32_t l = 0; l < LOCAL; ++l) {
            shared.push_back(out[8 + w * LOCAL + l] >> 16);
            want_shared.push_back(SHARED_START + 3 * l);
        }
        std::sort(shared.begin(), shared.end());
        EXPECT_EQ(shared, want_shared) << "workgroup " << w << "'s shared tickets";
    }
    for (uint32_t g = 1 + GROUPS; g < REGION / 4; ++g) {
        if (g == 8)
            g += INVOCATIONS;
        EXPECT_EQ(out[g], 0xA5A5A5A5u) << "word " << g << " is no one's";
    }
}

/* Indirect dispatches read their counts when they run: the patch job
 * writes the command's counts into the dispatch job, which then computes
 * as a direct one would; a command with a zero count runs no workgroup. */
TEST_F(vk_dispatch_test, indirect_dispatches_take_the_counts_from_memory)
{
    constexpr uint32_t GROUPS = 3, WORDS = GROUPS * LOCAL;
    mapped_buffer &src = make_buffer(4 * WORDS);
    mapped_buffer &dst = make_buffer(2 * REGION);
    mapped_buffer &commands = make_buffer(64, 0);
    uint32_t *in = reinterpret_cast<uint32_t *>(src.data);
    for (uint32_t i = 0; i < WORDS; ++i)
        in[i] = i * 2654435761u;
    const uint32_t command[2][3] = { { GROUPS, 1, 1 }, { 4, 0, 1 } };
    memcpy(commands.data + 4, command[0], 12);
    memcpy(commands.data + 32, command[1], 12);
    write_set(src, dst);

    const zuno_sim_job_counts before = compute_jobs();
    VkCommandBuffer b = begin();
    bind(b, 0);
    push(b, 5, 11);
    vkCmdDispatchIndirect(b, commands.buffer, 4);
    compute_barrier(b);
    bind(b, REGION);
    vkCmdDispatchIndirect(b, commands.buffer, 32);
    ASSERT_EQ(vkEndCommandBuffer(b), VK_SUCCESS);
    ASSERT_EQ(submit(b), VK_SUCCESS);

    /* Two patch jobs and one dispatch ran; the second dispatch became a
     * null job. */
    const zuno_sim_job_counts after = compute_jobs();
    EXPECT_EQ(after.modelled - before.modelled, 3u);
    EXPECT_EQ(after.unmodelled, before.unmodelled);
    const uint32_t *out = reinterpret_cast<const uint32_t *>(dst.data);
    for (uint32_t g = 0; g < WORDS; ++g)
        ASSERT_EQ(out[g], expected(in, g, 5, 11)) << "word " << g;
    for (uint32_t g = WORDS; g < 2 * REGION / 4; ++g)
        ASSERT_EQ(out[g], 0xA5A5A5A5u) << "word " << g;
}

/* A dispatch the job cannot pack fails the recording instead of running
 * the wrong work. */
TEST_F(vk_dispatch_test, a_dispatch_the_job_cannot_describe_fails_the_recording)
{
    mapped_buffer &src = make_buffer(64);
    mapped_buffer &dst = make_buffer(2 * REGION);
    write_set(src, dst);
    const zuno_sim_job_counts before = compute_jobs();
    VkCommandBuffer b = begin();
    bind(b, 0);
    push(b, 1, 0);
    vkCmdDispatch(b, 65536, 65536, 2);
    EXPECT_EQ(vkEndCommandBuffer(b), VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(compute_jobs().modelled, before.modelled);
}

} // namespace

/* isnan, isinf and length of every kind of float, from SPIR-V: quiet and
 * signalling NaNs of both signs, both infinities, zeros, denormals, the
 * largest finite values and ordinary ones; each word classified as the
 * host classifies it (the length checked on values of moderate size). */
class vk_dispatch_float_classes_test : public vk_dispatch_test {
protected:
    vk_dispatch_float_classes_test() { shader = "dispatch_float_classes.comp"; }
};

TEST_F(vk_dispatch_float_classes_test, isnan_isinf_and_length_classify_every_kind_of_float)
{
    const uint32_t words[2 * LOCAL] = { 0x7FC00000u, 0xFFC00000u, 0x7F800001u, 0xFFBFFFFFu, 0x7F800000u,
                                        0xFF800000u, 0x00000000u, 0x80000000u, 0x00000001u, 0x807FFFFFu,
                                        0x7F7FFFFFu, 0xFF7FFFFFu, 0x3F800000u, 0xC0490FDBu, 0x00800000u,
                                        0x42F60000u };
    mapped_buffer &src = make_buffer(sizeof(words));
    mapped_buffer &dst = make_buffer(2 * REGION);
    memcpy(src.data, words, sizeof(words));
    write_set(src, dst);
    VkCommandBuffer b = begin();
    bind(b, 0);
    push(b, 0, 0);
    vkCmdDispatch(b, 2, 1, 1);
    compute_barrier(b);
    ASSERT_EQ(vkEndCommandBuffer(b), VK_SUCCESS);
    ASSERT_EQ(submit(b), VK_SUCCESS);
    const uint32_t *out = reinterpret_cast<const uint32_t *>(dst.data);
    for (uint32_t g = 0; g < 2 * LOCAL; ++g) {
        float x;
        memcpy(&x, &words[g], 4);
        const uint32_t want = uint32_t(std::isnan(x)) | uint32_t(std::isinf(x)) << 1 | uint32_t(std::isfinite(x)) << 2;
        EXPECT_EQ(out[g], want) << "word " << g << " (0x" << std::hex << words[g] << ")";
    }
}

/* The relaxed-precision square root of SPIR-V on halves, at run time:
 * +infinity and the zeros are their own roots, a NaN or a negative gives a
 * NaN, and the rest are within 2 ulp of the rounded root (written down). */
class vk_dispatch_relaxed_sqrt_test : public vk_dispatch_test {
protected:
    vk_dispatch_relaxed_sqrt_test() { shader = "dispatch_relaxed_sqrt.comp"; }
};

TEST_F(vk_dispatch_relaxed_sqrt_test, half_roots_of_infinity_zeros_and_nans_are_the_gpus)
{
    const struct {
        uint16_t x, root; /* root 0xffff: any NaN */
    } cases[4 * LOCAL] = {
        { 0x7c00, 0x7c00 }, { 0x0000, 0x0000 }, { 0x8000, 0x8000 }, { 0x7bff, 0x5bff }, { 0x0001, 0x0c00 },
        { 0x03ff, 0x1fff }, { 0x7e00, 0xffff }, { 0xfe01, 0xffff }, { 0xbc00, 0xffff }, { 0xfc00, 0xffff },
        { 0x3c00, 0x3c00 }, { 0x4400, 0x4000 }, { 0x5c00, 0x4c00 }, { 0x0400, 0x2000 }, { 0x3800, 0x39a8 },
        { 0x7c00, 0x7c00 },
    };
    uint32_t words[2 * LOCAL];
    for (uint32_t g = 0; g < 2 * LOCAL; ++g)
        words[g] = cases[2 * g].x | uint32_t(cases[2 * g + 1].x) << 16;
    mapped_buffer &src = make_buffer(sizeof(words));
    mapped_buffer &dst = make_buffer(2 * REGION);
    memcpy(src.data, words, sizeof(words));
    write_set(src, dst);
    run_one(2, 0, 0);
    const uint32_t *out = reinterpret_cast<const uint32_t *>(dst.data);
    for (uint32_t k = 0; k < 4 * LOCAL; ++k) {
        const uint16_t got = uint16_t(out[k / 2] >> (16 * (k % 2)));
        const auto &c = cases[k];
        if (c.root == 0xffff)
            EXPECT_GT(got & 0x7fffu, 0x7c00u) << std::hex << "sqrt(0x" << c.x << ") = 0x" << got;
        else if ((c.x & 0x7fffu) == 0 || c.x == 0x7c00)
            EXPECT_EQ(got, c.root) << std::hex << "sqrt(0x" << c.x << ")";
        else
            EXPECT_LE(std::abs(int(got) - int(c.root)), 2) << std::hex << "sqrt(0x" << c.x << ") = 0x" << got;
    }
}

/* A uniform buffer read at run-time offsets: the shader indexes a table of
 * 16 uvec4 with a loop index through a dynamic uniform-buffer descriptor,
 * and reads gl_NumWorkGroups. Two dispatches at two dynamic offsets of the
 * table's buffer: every word is the host's, from the table each one saw. */
class vk_dispatch_uniform_test : public vk_dispatch_test {
protected:
    vk_dispatch_uniform_test()
    {
        shader = "dispatch_uniform.comp";
        source_type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
    }
};

TEST_F(vk_dispatch_uniform_test, indexed_uniform_reads_match_the_host)
{
    const uint32_t seed = seed_from_env();
    srand(seed);
    constexpr uint32_t GROUPS[2] = { 5, 3 };
    mapped_buffer &src = make_buffer(2 * SOURCE_RANGE);
    mapped_buffer &dst = make_buffer(2 * REGION);
    uint32_t *table = reinterpret_cast<uint32_t *>(src.data);
    for (uint32_t i = 0; i < 2 * SOURCE_RANGE / 4; ++i)
        table[i] = (uint32_t)rand();
    write_set(src, dst);
    run_two(GROUPS, [&](VkCommandBuffer b, uint32_t k) { bind(b, k * REGION, k * SOURCE_RANGE); });
    if (HasFatalFailure())
        return;
    for (uint32_t k = 0; k < 2; ++k) {
        const uint32_t *t = table + k * SOURCE_RANGE / 4;
        const uint32_t *out = reinterpret_cast<const uint32_t *>(dst.data + k * REGION);
        for (uint32_t g = 0; g < GROUPS[k] * LOCAL; ++g) {
            uint32_t sum = 0;
            for (uint32_t i = 0; i < (g & 7u) + 1u; ++i)
                sum += t[4 * ((g + i) & 15u)] * (i + 1u) + t[4 * i + 1];
            ASSERT_EQ(out[g], sum + GROUPS[k] * 1000u + g / LOCAL)
                << "dispatch " << k << " word " << g << " (rerun with ZUNO_TEST_SEED=" << seed << ")";
        }
    }
}

/* A pipeline whose shader uses bindings its pipeline layout does not have
 * is refused, nothing of it left: a gap in the set's binding numbers, a
 * binding of no descriptors, a binding past the set's last one, and a
 * missing set (the layout's entries must not alias another binding's
 * resource, whose table the job would then read unbound). So is one whose
 * bindings the layout declares as another descriptor type of another
 * table: the job would read that table at the binding's index. The set
 * layout that has both bindings as the shader uses them still makes the
 * pipeline, and it runs. */
TEST_F(vk_dispatch_uniform_test, bindings_the_layout_lacks_refuse_the_pipeline)
{
    struct lacking_case {
        const char *what;
        std::vector<VkDescriptorSetLayoutBinding> bindings; /* empty: no set at all */
    };
    const VkShaderStageFlags stage = VK_SHADER_STAGE_COMPUTE_BIT;
    const lacking_case cases[] = {
        { "the table's binding is a gap", { { 1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC, 1, stage, nullptr } } },
        { "the table's binding has no descriptors",
          { { 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 0, stage, nullptr },
            { 1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC, 1, stage, nullptr } } },
        { "the destination's binding is past the set's end",
          { { 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1, stage, nullptr } } },
        { "the set is missing", {} },
        { "the table's binding is a storage buffer",
          { { 0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC, 1, stage, nullptr },
            { 1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC, 1, stage, nullptr } } },
        { "the destination's binding is a uniform buffer",
          { { 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1, stage, nullptr },
            { 1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, stage, nullptr } } },
        { "the table's binding is a sampled image",
          { { 0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, stage, nullptr },
            { 1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC, 1, stage, nullptr } } },
    };
    for (const lacking_case &c : cases) {
        SCOPED_TRACE(c.what);
        VkDescriptorSetLayout lacking_set = VK_NULL_HANDLE;
        if (!c.bindings.empty()) {
            VkDescriptorSetLayoutCreateInfo set_info = {};
            set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
            set_info.bindingCount = static_cast<uint32_t>(c.bindings.size());
            set_info.pBindings = c.bindings.data();
            ASSERT_EQ(vkCreateDescriptorSetLayout(device, &set_info, &cb, &lacking_set), VK_SUCCESS);
        }
        VkPipelineLayoutCreateInfo layout_info = {};
        layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        layout_info.setLayoutCount = lacking_set ? 1 : 0;
        layout_info.pSetLayouts = &lacking_set;
        VkPipelineLayout lacking = VK_NULL_HANDLE;
        ASSERT_EQ(vkCreatePipelineLayout(device, &layout_info, &cb, &lacking), VK_SUCCESS);
        VkPipeline refused = VK_NULL_HANDLE;
        EXPECT_EQ(create_pipeline(lacking, &refused), VK_ERROR_INITIALIZATION_FAILED);
        EXPECT_EQ(refused, VK_NULL_HANDLE);
        vkDestroyPipeline(device, refused, &cb);
        vkDestroyPipelineLayout(device, lacking, &cb);
        vkDestroyDescriptorSetLayout(device, lacking_set, &cb);
    }
    mapped_buffer &src = make_buffer(2 * SOURCE_RANGE);
    mapped_buffer &dst = make_buffer(2 * REGION);
    uint32_t *table = reinterpret_cast<uint32_t *>(src.data);
    for (uint32_t i = 0; i < SOURCE_RANGE / 4; ++i)
        table[i] = i;
    write_set(src, dst);
    run_one(1, 0, 0);
    /* Invocation 0 reads t[0].x + t[0].y, then adds one workgroup's 1000. */
    const uint32_t *out = reinterpret_cast<const uint32_t *>(dst.data);
    EXPECT_EQ(out[0], table[0] + table[1] + 1000u);
}

/* A shader reading a 16-row uniform table (a dynamic uniform buffer)
 * through pointers: three workgroups with the table at a dynamic offset of
 * 256 bytes; word g must be row(g)'s word `lane(g)` * scale + add, and
 * the rest of the destination keeps its guard. */
template <const char *SHADER, bool VALIDATE> class vk_dispatch_uniform_pointers : public vk_dispatch_test {
protected:
    vk_dispatch_uniform_pointers()
    {
        shader = SHADER;
        source_type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
        validate = VALIDATE;
    }
    void check_table_reads(uint32_t scale, uint32_t add, const std::function<uint32_t(uint32_t)> &word_of)
    {
        constexpr uint32_t GROUPS = 3, WORDS = GROUPS * LOCAL, OFFSET = 256;
        mapped_buffer &src = make_buffer(OFFSET + SOURCE_RANGE);
        mapped_buffer &dst = make_buffer(2 * REGION);
        uint32_t *table = reinterpret_cast<uint32_t *>(src.data + OFFSET);
        for (uint32_t i = 0; i < SOURCE_RANGE / 4; ++i)
            table[i] = 0x100u * i + 3u;
        write_set(src, dst);
        run_one(GROUPS, scale, add, OFFSET);
        if (HasFatalFailure())
            return;
        const uint32_t *out = reinterpret_cast<const uint32_t *>(dst.data);
        for (uint32_t g = 0; g < WORDS; ++g)
            ASSERT_EQ(out[g], table[word_of(g)] * scale + add) << "word " << g;
        for (uint32_t g = WORDS; g < 2 * REGION / 4; ++g)
            ASSERT_EQ(out[g], 0xA5A5A5A5u) << "word " << g;
    }
};
constexpr char uniform_param_shader[] = "dispatch_uniform_param.spvasm";
constexpr char uniform_held_shader[] = "dispatch_uniform_held.spvasm";
constexpr char uniform_joined_shader[] = "dispatch_uniform_joined.spvasm";

/* A function handed the uniform block's pointer reads row g & 15's y.
 * (Vulkan's validation rules allow no such argument; the translator takes
 * it from other producers.) */
using vk_dispatch_uniform_param_test = vk_dispatch_uniform_pointers<uniform_param_shader, false>;

TEST_F(vk_dispatch_uniform_param_test, a_uniform_pointer_parameter_reads_its_buffer)
{
    check_table_reads(5u, 11u, [](uint32_t g) { return 4 * (g & 15u) + 1; });
}

/* The uniform block's pointer kept in a private variable and the chosen
 * row's in a function variable, both read back before row g & 15's y is. */
using vk_dispatch_uniform_held_test = vk_dispatch_uniform_pointers<uniform_held_shader, true>;

TEST_F(vk_dispatch_uniform_held_test, uniform_pointers_held_in_memory_read_their_buffer)
{
    check_table_reads(3u, 5u, [](uint32_t g) { return 4 * (g & 15u) + 1; });
}

/* Uniform pointers joined by an OpSelect (row g & 15 for odd g, its row
 * eight apart for even g) and an OpPhi (y below word 12, z from there)
 * keep their buffer's slot with their offset. */
using vk_dispatch_uniform_joined_test = vk_dispatch_uniform_pointers<uniform_joined_shader, true>;

TEST_F(vk_dispatch_uniform_joined_test, selected_and_joined_uniform_pointers_read_their_buffer)
{
    check_table_reads(2u, 9u, [](uint32_t g) {
        const uint32_t row = (g & 1u) ? (g & 15u) : ((g & 15u) ^ 8u);
        return 4 * row + (g < 12u ? 1u : 2u);
    });
}

/* A dispatch of one shader on a device with robust buffer access. */
template <const char *SHADER> class vk_dispatch_robust_shader : public vk_dispatch_test {
protected:
    vk_dispatch_robust_shader()
    {
        shader = SHADER;
        robust = true;
    }
};
constexpr char robust_shader[] = "dispatch_robust.comp";
constexpr char robust_edges_shader[] = "dispatch_robust_edges.comp";
constexpr char out_of_bounds_shader[] = "dispatch_out_of_bounds.comp";

/* A device with robust buffer access compiles its shaders with bounded
 * buffer addresses: reads inside the bound range read the words unchanged,
 * up to and including the last word. */
using vk_dispatch_robust_test = vk_dispatch_robust_shader<robust_shader>;

TEST_F(vk_dispatch_robust_test, reads_inside_the_buffer_are_unchanged)
{
    constexpr uint32_t GROUPS = 4, WORDS = GROUPS * LOCAL;
    mapped_buffer *destination = nullptr;
    const uint32_t *in = counting_buffers(WORDS, destination);
    mapped_buffer &dst = *destination;
    /* every word in order; then the last word from every invocation */
    const uint32_t scales[2] = { 1u, 0u }, adds[2] = { 0u, WORDS - 1u };
    const uint32_t groups[2] = { GROUPS, GROUPS };
    run_two(groups, [&](VkCommandBuffer b, uint32_t k) {
        bind(b, k * REGION);
        push(b, scales[k], adds[k]);
    });
    if (HasFatalFailure())
        return;
    for (uint32_t k = 0; k < 2; ++k) {
        const uint32_t *out = reinterpret_cast<const uint32_t *>(dst.data + k * REGION);
        for (uint32_t g = 0; g < WORDS; ++g)
            ASSERT_EQ(out[g], in[g * scales[k] + adds[k]]) << "dispatch " << k << " word " << g;
    }
}

/* Under robust buffer access an access that leaves its buffer goes to the
 * null address, which reads zeros and drops writes: the job runs, nothing
 * outside the bound ranges changes, and the simulator counts each such
 * access. An index below the buffer is raised to its first word. */
using vk_dispatch_robust_edges_test = vk_dispatch_robust_shader<robust_edges_shader>;

TEST_F(vk_dispatch_robust_edges_test, accesses_past_their_buffer_read_zero_and_write_nothing)
{
    /* 80 invocations, i = g - 4: i < 0 is raised to word 0; the source
     * holds 48 words, the destination's range 64 (REGION bytes). */
    constexpr uint32_t GROUPS = 10, INVOCATIONS = GROUPS * LOCAL, SOURCE_WORDS = 48, RANGE = REGION / 4;
    constexpr int32_t ADD = -4;
    mapped_buffer *destination = nullptr;
    const uint32_t *in = counting_buffers(SOURCE_WORDS, destination);
    mapped_buffer &dst = *destination;
    const uint64_t nulls = zuno_sim_null_accesses();
    run_one(GROUPS, 1u, uint32_t(ADD));
    if (HasFatalFailure())
        return;
    const uint32_t *out = reinterpret_cast<const uint32_t *>(dst.data);
    for (uint32_t w = 0; w < RANGE; ++w)
        ASSERT_EQ(out[w], w < SOURCE_WORDS ? in[w] + 1u : 1u) << "word " << w;
    for (uint32_t w = RANGE; w < 2 * RANGE; ++w)
        ASSERT_EQ(out[w], 0xA5A5A5A5u) << "word " << w << " is past the destination's range";
    /* Loads past the source (i 48-75), stores past the destination
     * (i 64-75), and every atomic (i + 68 is at least 64). */
    const uint32_t last = INVOCATIONS + ADD;
    EXPECT_EQ(zuno_sim_null_accesses() - nulls, (last - SOURCE_WORDS) + (last - RANGE) + INVOCATIONS);
}

/* The store far past its buffer that faults without robust access
 * (vk_dispatch_fault_test) writes nothing and faults nothing with it. */
using vk_dispatch_robust_far_test = vk_dispatch_robust_shader<out_of_bounds_shader>;

TEST_F(vk_dispatch_robust_far_test, a_store_far_past_its_buffer_is_dropped)
{
    const uint64_t nulls = zuno_sim_null_accesses();
    VkCommandBuffer b = VK_NULL_HANDLE;
    EXPECT_EQ(store_far_past(b), VK_SUCCESS);
    EXPECT_EQ(zuno_sim_null_accesses() - nulls, LOCAL);
}

/* Pointers held in memory: each invocation picks a storage-buffer pointer
 * by OpSelect, keeps it in a function variable and another in a private
 * array of pointers, and reads through the phi of the two it loads back,
 * directly and in a function it passes the phi to.
 * The far pointer reaches past the end of the source buffer into the
 * destination's range, so under robust buffer access a pointer that lost
 * its own buffer's bounds would read the null address and fault the job. */
class vk_dispatch_pointers_test : public vk_dispatch_test {
protected:
    vk_dispatch_pointers_test()
    {
        shader = "pointers_in_memory.spvasm";
        fixtures = ZUNO_SPIRV_FIXTURES;
    }
    void check_pointers_held_in_memory()
    {
        constexpr uint32_t GROUPS = 4, WORDS = GROUPS * LOCAL;
        static_assert(8 * WORDS <= REGION, "the far words are inside the destination's range");
        mapped_buffer &src = make_buffer(4 * WORDS);
        mapped_buffer &dst = make_buffer(2 * REGION);
        uint32_t *in = reinterpret_cast<uint32_t *>(src.data);
        uint32_t *out = reinterpret_cast<uint32_t *>(dst.data);
        for (uint32_t i = 0; i < WORDS; ++i) {
            in[i] = 0x1000u + i;
            out[WORDS + i] = 0xD000u + i;
        }
        write_set(src, dst);
        run_one(GROUPS, 0, WORDS);
        if (HasFatalFailure())
            return;
        for (uint32_t g = 0; g < WORDS; ++g) {
            const uint32_t want = 2 * ((g & 2) && (g & 1) ? in[g] : 0xD000u + g);
            ASSERT_EQ(out[g], want) << "word " << g;
        }
        for (uint32_t g = 2 * WORDS; g < 2 * REGION / 4; ++g)
            ASSERT_EQ(out[g], 0xA5A5A5A5u) << "word " << g;
    }
};

TEST_F(vk_dispatch_pointers_test, pointers_kept_in_memory_read_their_own_words)
{
    check_pointers_held_in_memory();
}

class vk_dispatch_robust_pointers_test : public vk_dispatch_pointers_test {
protected:
    vk_dispatch_robust_pointers_test() { robust = true; }
};

TEST_F(vk_dispatch_robust_pointers_test, pointers_kept_in_memory_keep_their_own_bounds)
{
    check_pointers_held_in_memory();
}
