/* Graphics pipelines from glslangValidator's SPIR-V: the state groups a
 * create info turns into, the vertex-input layout, the varying tables
 * between the stages, the built-in fragment stage, the pipeline cache and
 * the refusals. The compiler cannot translate stage input and output
 * accesses yet, so the stages are container fixtures with the varyings of
 * the GLSL sources; specialization constants go through the compiler. */
#include <string.h>

#include <array>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <type_traits>
#include <string>
#include <algorithm>
#include <vector>

#include "cmpbe/spirv/tests/spirv_test_tools.h"
#include "cmpbe/zuno_cmpbe.h"
#include "common_context/zuno_cctx.h"
#include "compiler/qcf2/tests/fixtures/qcf2_fixtures.h"
#include "tests/zuno_test_address_space.h"
#include "tests/zuno_test_tess_mesh.h"
#include "vulkan/meta/vkp_meta_iface.h"
#include "vulkan/src/zuno_vulkan_command.h"
#include "vulkan/src/zuno_vulkan_priv.h"
#include "vulkan/tests/vk_stage_fixtures.h"
#include "vulkan/tests/vk_test_util.h"
#include "vulkan/meta/emulation/zuno_vulkan_emul.h"
#include "vulkan/vkp_pipeline_state.h"

namespace {

/* One pipeline layout with a dynamic uniform buffer (set 0, both stages)
 * and 64 bytes of push constants, and one 4096-byte buffer that serves as
 * vertex buffer and as the set's uniform buffer. */
struct vk_uniform_draws {
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPushConstantRange range = {};
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDescriptorPool descriptor_pool = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
};

/* Pipelines ask the compiler for vertex and fragment pilots, which draws
 * run ahead of their jobs. The pair of gfx_pilot stages has uniform-only
 * work in both stages: with robust access (through a seam that adds it)
 * the compiler moves that work into pilot programs, which the linker
 * keeps; without it the compiler builds none and the stages do the work
 * themselves. */
int pilot_requests;
bool force_pilots;
int counting_pilot_requests(const cmpbe_compile_context *context, uint32_t stage_count,
                       const void *const *sources, const uint64_t *lengths,
                       const cmpbe_stage_input *inputs, const uint32_t *kinds, uint32_t flags,
                       uint32_t variant_count, const cmpbe_variant_request *variants,
                       cmpbe_compile_result **results_out)
{
    std::vector<cmpbe_variant_request> asked(variants, variants + variant_count);
    for (cmpbe_variant_request &v : asked) {
        pilot_requests += (v.flags & 0x80u) != 0;
        if (force_pilots)
            v.flags |= 0x80u;
    }
    std::vector<cmpbe_options> options(stage_count);
    std::vector<cmpbe_stage_input> robust(inputs, inputs + stage_count);
    for (uint32_t i = 0; i < stage_count; ++i) {
        options[i] = *inputs[i].options;
        options[i].enable_robustness |= force_pilots ? 1u : 0u;
        robust[i].options = &options[i];
    }
    return cmpbe_compile_program(context, stage_count, sources, lengths, robust.data(), kinds,
                                 flags, variant_count, asked.data(), results_out);
}

class vk_graphics_pipeline : public vk_device_test {
protected:
    std::map<std::string, VkShaderModule> modules;
    VkRenderPass pass = VK_NULL_HANDLE;
    VkRenderPass depth_pass = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    std::vector<VkPipeline> pipelines;

    void SetUp() override
    {
        vk_device_test::SetUp();
        if (!spirv_have_tool("glslangValidator"))
            GTEST_SKIP() << "glslangValidator is not installed";
        compiles = 0;
        set_stages({ var("v_colour", 0) });
        vkp_compile_program_seam = fixture_compiler;
        pass = make_pass(true, false);
        depth_pass = make_pass(true, true);
        VkPipelineLayoutCreateInfo layout_info = {};
        layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        ASSERT_EQ(vkCreatePipelineLayout(device, &layout_info, &cb, &layout), VK_SUCCESS);
    }
    void TearDown() override
    {
        vkp_compile_program_seam = cmpbe_compile_program;
        if (device) {
            for (VkPipeline p : pipelines)
                vkDestroyPipeline(device, p, &cb);
            for (auto &m : modules)
                vkDestroyShaderModule(device, m.second, &cb);
            vkDestroyPipelineLayout(device, layout, &cb);
            vkDestroyRenderPass(device, pass, &cb);
            vkDestroyRenderPass(device, depth_pass, &cb);
        }
        vk_device_test::TearDown();
    }

    /* A 64 x 64 RGBA8 colour target of some layers and its framebuffer in
     * `pass`; a linear one can be mapped. */
    struct colour_target {
        VkImage image = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        VkImageView view = VK_NULL_HANDLE;
        VkFramebuffer framebuffer = VK_NULL_HANDLE;
    };
    void make_target(uint32_t layers, colour_target *t, VkImageTiling tiling = VK_IMAGE_TILING_OPTIMAL)
    {
        const VkImageCreateInfo ii =
            vk_image_2d_info(VK_FORMAT_R8G8B8A8_UNORM, 64, 64, layers, tiling, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
        ASSERT_EQ(vkCreateImage(device, &ii, &cb, &t->image), VK_SUCCESS);
        VkMemoryRequirements req;
        vkGetImageMemoryRequirements(device, t->image, &req);
        ASSERT_EQ(allocate_for(req, &t->memory), VK_SUCCESS);
        ASSERT_EQ(vkBindImageMemory(device, t->image, t->memory, 0), VK_SUCCESS);
        VkImageViewCreateInfo vi = {};
        vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        vi.image = t->image;
        vi.viewType = layers > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
        vi.format = ii.format;
        vi.subresourceRange = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, layers };
        ASSERT_EQ(vkCreateImageView(device, &vi, &cb, &t->view), VK_SUCCESS);
        VkFramebufferCreateInfo fi = {};
        fi.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
        fi.renderPass = pass;
        fi.attachmentCount = 1;
        fi.pAttachments = &t->view;
        fi.width = 64;
        fi.height = 64;
        fi.layers = layers;
        ASSERT_EQ(vkCreateFramebuffer(device, &fi, &cb, &t->framebuffer), VK_SUCCESS);
    }
    void destroy_target(const colour_target &t)
    {
        vkDestroyFramebuffer(device, t.framebuffer, &cb);
        vkDestroyImageView(device, t.view, &cb);
        vkDestroyImage(device, t.image, &cb);
        vkFreeMemory(device, t.memory, &cb);
    }

    /* A pass of one subpass, of the views in `view_mask` when it is not 0. */
    VkRenderPass make_pass(bool colour, bool depth, uint32_t view_mask = 0)
    {
        VkAttachmentDescription a[2] = {};
        a[0].format = VK_FORMAT_R8G8B8A8_UNORM;
        a[1].format = VK_FORMAT_D24_UNORM_S8_UINT;
        for (VkAttachmentDescription &d : a) {
            d.samples = VK_SAMPLE_COUNT_1_BIT;
            d.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
            d.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
            d.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
            d.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
            d.finalLayout = VK_IMAGE_LAYOUT_GENERAL;
        }
        const VkAttachmentReference colour_ref = { 0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL };
        const VkAttachmentReference depth_ref = {
            1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL
        };
        VkSubpassDescription subpass = {};
        subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        subpass.colorAttachmentCount = colour ? 1 : 0;
        subpass.pColorAttachments = &colour_ref;
        subpass.pDepthStencilAttachment = depth ? &depth_ref : nullptr;
        VkRenderPassMultiviewCreateInfo multiview = {};
        multiview.sType = VK_STRUCTURE_TYPE_RENDER_PASS_MULTIVIEW_CREATE_INFO;
        multiview.subpassCount = 1;
        multiview.pViewMasks = &view_mask;
        VkRenderPassCreateInfo info = {};
        info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
        info.pNext = view_mask ? &multiview : nullptr;
        info.attachmentCount = 2;
        info.pAttachments = a;
        info.subpassCount = 1;
        info.pSubpasses = &subpass;
        VkRenderPass rp = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateRenderPass(device, &info, &cb, &rp), VK_SUCCESS);
        return rp;
    }

    VkShaderModule module(const std::string &name)
    {
        auto it = modules.find(name);
        if (it != modules.end())
            return it->second;
        const std::vector<uint32_t> words =
            spirv_compile_fixture(std::string(ZUNO_VULKAN_TEST_FIXTURES) + "/" + name);
        EXPECT_FALSE(words.empty()) << name;
        return keep_module(name, words);
    }
    /* A module of the words, kept under `name` until the fixture ends. */
    VkShaderModule keep_module(const std::string &name, const std::vector<uint32_t> &words)
    {
        VkShaderModuleCreateInfo info = {};
        info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
        info.codeSize = words.size() * 4;
        info.pCode = words.data();
        VkShaderModule m = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateShaderModule(device, &info, &cb, &m), VK_SUCCESS);
        modules[name] = m;
        return m;
    }

    /* A module of GLSL text, compiled as a fixture file of `name` (whose
     * extension names the stage) would be. */
    VkShaderModule module_from_text(const std::string &name, const std::string &text)
    {
        auto it = modules.find(name);
        if (it != modules.end())
            return it->second;
        spirv_scratch_dir dir;
        const std::string path = dir.file("stage" + name.substr(name.rfind('.')));
        FILE *f = fopen(path.c_str(), "w");
        EXPECT_NE(f, nullptr) << path;
        if (!f)
            return VK_NULL_HANDLE;
        fputs(text.c_str(), f);
        fclose(f);
        const std::vector<uint32_t> words = spirv_compile_fixture(path);
        EXPECT_FALSE(words.empty()) << text;
        return keep_module(name, words);
    }

    /* A create info whose parts the tests change before creating. */
    struct description {
        std::vector<VkPipelineShaderStageCreateInfo> stages;
        std::vector<VkVertexInputBindingDescription> bindings;
        std::vector<VkVertexInputAttributeDescription> attributes;
        std::vector<VkDynamicState> dynamic;
        VkPipelineVertexInputStateCreateInfo vertex_input = {};
        VkPipelineInputAssemblyStateCreateInfo input_assembly = {
            VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO, nullptr, 0,
            VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, VK_FALSE
        };
        VkViewport viewport = { 0, 0, 64, 64, 0, 1 };
        VkRect2D scissor = { { 0, 0 }, { 64, 64 } };
        VkPipelineViewportStateCreateInfo viewport_state = {};
        VkPipelineRasterizationStateCreateInfo rasterization = {};
        VkPipelineMultisampleStateCreateInfo multisample = {};
        VkPipelineDepthStencilStateCreateInfo depth_stencil = {};
        VkPipelineColorBlendAttachmentState blend_attachment = {};
        VkPipelineColorBlendStateCreateInfo blend = {};
        VkPipelineDynamicStateCreateInfo dynamic_state = {};
        VkGraphicsPipelineCreateInfo info = {};
    };

    void add_stage(description &d, VkShaderStageFlagBits stage, const std::string &name,
                   const VkSpecializationInfo *spec = nullptr)
    {
        VkPipelineShaderStageCreateInfo s = {};
        s.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        s.stage = stage;
        s.module = module(name);
        s.pName = "main";
        s.pSpecializationInfo = spec;
        d.stages.push_back(s);
    }

    /* New memory for `req`, of the first type it allows. */
    VkResult allocate_for(const VkMemoryRequirements &req, VkDeviceMemory *memory)
    {
        VkMemoryAllocateInfo ai = {};
        ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        ai.allocationSize = req.size;
        ai.memoryTypeIndex = (uint32_t)__builtin_ctz(req.memoryTypeBits);
        return vkAllocateMemory(device, &ai, &cb, memory);
    }

    /* The passthrough pair with one vertex buffer of position and colour. */
    void passthrough(description &d)
    {
        add_stage(d, VK_SHADER_STAGE_VERTEX_BIT, "gfx_passthrough.vert");
        add_stage(d, VK_SHADER_STAGE_FRAGMENT_BIT, "gfx_passthrough.frag");
        d.bindings = { { 0, 32, VK_VERTEX_INPUT_RATE_VERTEX } };
        d.attributes = { { 0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0 },
                         { 1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 16 } };
    }

    /* The compiler's own passthrough vertex stage (a vector, a pair and a
     * flat integer in, one binding of 28 bytes) before its fixture
     * fragment stage `fragment`. */
    void compiled_passthrough(description &d, const std::string &fragment)
    {
        const std::string compiler_fixtures = "../../../cmpbe/spirv/tests/fixtures/";
        add_stage(d, VK_SHADER_STAGE_VERTEX_BIT, compiler_fixtures + "passthrough.vert");
        add_stage(d, VK_SHADER_STAGE_FRAGMENT_BIT, compiler_fixtures + fragment);
        d.bindings = { { 0, 28, VK_VERTEX_INPUT_RATE_VERTEX } };
        d.attributes = { { 0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0 },
                         { 1, 0, VK_FORMAT_R32G32_SFLOAT, 16 },
                         { 2, 0, VK_FORMAT_R32_SINT, 24 } };
    }

    /* A pipeline of the passthrough pair, all its other state the
     * description's own. */
    VkPipeline passthrough_pipeline()
    {
        description d;
        passthrough(d);
        return create_ok(d);
    }

    const VkGraphicsPipelineCreateInfo *finish(description &d, VkRenderPass rp = VK_NULL_HANDLE)
    {
        d.vertex_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
        d.vertex_input.vertexBindingDescriptionCount = (uint32_t)d.bindings.size();
        d.vertex_input.pVertexBindingDescriptions = d.bindings.data();
        d.vertex_input.vertexAttributeDescriptionCount = (uint32_t)d.attributes.size();
        d.vertex_input.pVertexAttributeDescriptions = d.attributes.data();
        d.input_assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
        d.viewport_state.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
        d.viewport_state.viewportCount = 1;
        d.viewport_state.pViewports = &d.viewport;
        d.viewport_state.scissorCount = 1;
        d.viewport_state.pScissors = &d.scissor;
        d.rasterization.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
        d.rasterization.lineWidth = 1.0f;
        d.multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
        d.multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
        d.depth_stencil.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
        if (!d.blend_attachment.colorWriteMask)
            d.blend_attachment.colorWriteMask = 0xF;
        d.blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
        d.blend.attachmentCount = 1;
        d.blend.pAttachments = &d.blend_attachment;
        d.dynamic_state.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
        d.dynamic_state.dynamicStateCount = (uint32_t)d.dynamic.size();
        d.dynamic_state.pDynamicStates = d.dynamic.data();
        VkGraphicsPipelineCreateInfo &i = d.info;
        i.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
        i.stageCount = (uint32_t)d.stages.size();
        i.pStages = d.stages.data();
        i.pVertexInputState = &d.vertex_input;
        i.pInputAssemblyState = &d.input_assembly;
        i.pViewportState = &d.viewport_state;
        i.pRasterizationState = &d.rasterization;
        i.pMultisampleState = &d.multisample;
        i.pDepthStencilState = &d.depth_stencil;
        i.pColorBlendState = &d.blend;
        i.pDynamicState = &d.dynamic_state;
        i.layout = layout;
        i.renderPass = rp ? rp : pass;
        return &d.info;
    }

    VkResult create(description &d, VkPipeline *out, VkRenderPass rp = VK_NULL_HANDLE,
                    VkPipelineCache cache = VK_NULL_HANDLE)
    {
        *out = VK_NULL_HANDLE;
        const VkResult r = vkCreateGraphicsPipelines(device, cache, 1, finish(d, rp), &cb, out);
        if (*out)
            pipelines.push_back(*out);
        return r;
    }

    static constexpr VkShaderStageFlags PILOT_CONSTANT_STAGES =
        VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
    /* Replaces the fixture's pipeline layout with one of `size` bytes of
     * push constants for the vertex and fragment stages. */
    void use_push_constants(uint32_t size)
    {
        const VkPushConstantRange range = { PILOT_CONSTANT_STAGES, 0, size };
        replace_layout(0, nullptr, &range);
    }
    /* Replaces the fixture's pipeline layout with one of `set_count` sets
     * and at most one push-constant range. */
    void replace_layout(uint32_t set_count, const VkDescriptorSetLayout *sets, const VkPushConstantRange *range)
    {
        VkPipelineLayoutCreateInfo layout_info = {};
        layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        layout_info.setLayoutCount = set_count;
        layout_info.pSetLayouts = sets;
        layout_info.pushConstantRangeCount = range ? 1 : 0;
        layout_info.pPushConstantRanges = range;
        vkDestroyPipelineLayout(device, layout, &cb);
        layout = VK_NULL_HANDLE;
        ASSERT_EQ(vkCreatePipelineLayout(device, &layout_info, &cb, &layout), VK_SUCCESS);
    }
    /* The stages whose work the compiler can move into pilots (when asked
     * to), reading one vec4 attribute. */
    void pilot_stages(description &d)
    {
        add_stage(d, VK_SHADER_STAGE_VERTEX_BIT, "gfx_pilot.vert");
        add_stage(d, VK_SHADER_STAGE_FRAGMENT_BIT, "gfx_pilot.frag");
        d.bindings = { { 0, 16, VK_VERTEX_INPUT_RATE_VERTEX } };
        d.attributes = { { 0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0 } };
    }
    /* A buffer of `size` bytes for `usage` with memory of its own, bound
     * and mapped: the mapping, or null. */
    void *mapped_buffer(VkDeviceSize size, VkBufferUsageFlags usage, VkBuffer *buffer, VkDeviceMemory *memory)
    {
        VkBufferCreateInfo bi = {};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = size;
        bi.usage = usage;
        *buffer = VK_NULL_HANDLE;
        *memory = VK_NULL_HANDLE;
        if (vkCreateBuffer(device, &bi, &cb, buffer) != VK_SUCCESS)
            return nullptr;
        VkMemoryRequirements req;
        vkGetBufferMemoryRequirements(device, *buffer, &req);
        void *mapped = nullptr;
        if (allocate_for(req, memory) != VK_SUCCESS ||
            vkBindBufferMemory(device, *buffer, *memory, 0) != VK_SUCCESS ||
            vkMapMemory(device, *memory, 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS)
            return nullptr;
        return mapped;
    }
    /* Begins the fixture's render pass over a 64 x 64 framebuffer, its
     * colour cleared to zero. */
    void begin_pass(VkCommandBuffer buffer, VkFramebuffer framebuffer,
                    VkSubpassContents contents = VK_SUBPASS_CONTENTS_INLINE, uint32_t height = 64)
    {
        VkClearValue clear = {};
        VkRenderPassBeginInfo rb = {};
        rb.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
        rb.renderPass = pass;
        rb.framebuffer = framebuffer;
        rb.renderArea = { { 0, 0 }, { 64, height } };
        rb.clearValueCount = 1;
        rb.pClearValues = &clear;
        vkCmdBeginRenderPass(buffer, &rb, contents);
    }
    /* A secondary command buffer of `pool` begun to continue the fixture's
     * render pass over `framebuffer`, with the usage `flags` besides. */
    void begin_secondary(VkCommandPool pool, VkFramebuffer framebuffer, VkCommandBuffer *out,
                         VkCommandBufferUsageFlags flags = 0)
    {
        VkCommandBufferAllocateInfo ai = {};
        ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        ai.commandPool = pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_SECONDARY;
        ai.commandBufferCount = 1;
        ASSERT_EQ(vkAllocateCommandBuffers(device, &ai, out), VK_SUCCESS);
        VkCommandBufferInheritanceInfo inherit = {};
        inherit.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO;
        inherit.renderPass = pass;
        inherit.framebuffer = framebuffer;
        VkCommandBufferBeginInfo bi = {};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        bi.flags = VK_COMMAND_BUFFER_USAGE_RENDER_PASS_CONTINUE_BIT | flags;
        bi.pInheritanceInfo = &inherit;
        ASSERT_EQ(vkBeginCommandBuffer(*out, &bi), VK_SUCCESS);
    }
    VkQueue device_queue()
    {
        VkQueue queue = VK_NULL_HANDLE;
        vkGetDeviceQueue(device, 0, 0, &queue);
        return queue;
    }
    /* One indirect draw of the command at `command` in `buffer`, of its
     * indices of `type` at `indices` when `indexed`. */
    static void draw_indirect(VkCommandBuffer b, VkBuffer buffer, VkDeviceSize command, bool indexed,
                              VkDeviceSize indices, VkIndexType type)
    {
        if (indexed) {
            vkCmdBindIndexBuffer(b, buffer, indices, type);
            vkCmdDrawIndexedIndirect(b, buffer, command, 1, 20);
        } else {
            vkCmdDrawIndirect(b, buffer, command, 1, 16);
        }
    }
    /* The passthrough pipeline of a topology. */
    VkPipeline topology_pipeline(VkPrimitiveTopology t, bool restart)
    {
        description d;
        passthrough(d);
        d.input_assembly.topology = t;
        d.input_assembly.primitiveRestartEnable = restart;
        return create_ok(d);
    }
    /* The adjacency pixel tests' scene: the plain line and triangle list
     * pipelines, two mapped linear targets of one layer (the plain draw's,
     * the adjacency draw's) and a mapped buffer of 2048 bytes for `usage`
     * whose first ZIGZAG_VERTICES vertices (position, colour) zigzag across
     * the target, each of its own colour. */
    static constexpr uint32_t ZIGZAG_VERTICES = 14;
    struct zigzag_scene {
        VkPipeline lines = VK_NULL_HANDLE, triangles = VK_NULL_HANDLE;
        colour_target targets[2];
        VkMemoryRequirements reqs[2] = {};
        uint8_t *pixels[2] = {};
        VkBuffer vertices = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        uint8_t *mapped = nullptr;
    };
    void begin_zigzag(zigzag_scene *z, VkBufferUsageFlags usage)
    {
        z->lines = topology_pipeline(VK_PRIMITIVE_TOPOLOGY_LINE_LIST, false);
        z->triangles = topology_pipeline(VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, false);
        ASSERT_NE(z->lines, VK_NULL_HANDLE);
        ASSERT_NE(z->triangles, VK_NULL_HANDLE);
        for (uint32_t t = 0; t < 2; ++t) {
            ASSERT_NO_FATAL_FAILURE(make_target(1, &z->targets[t], VK_IMAGE_TILING_LINEAR));
            vkGetImageMemoryRequirements(device, z->targets[t].image, &z->reqs[t]);
            ASSERT_EQ(vkMapMemory(device, z->targets[t].memory, 0, VK_WHOLE_SIZE, 0,
                                  reinterpret_cast<void **>(&z->pixels[t])),
                      VK_SUCCESS);
        }
        z->mapped = static_cast<uint8_t *>(mapped_buffer(2048, usage, &z->vertices, &z->memory));
        ASSERT_NE(z->mapped, nullptr);
        const float ys[ZIGZAG_VERTICES] = { -0.7f, 0.5f, -0.2f, 0.8f, -0.6f, 0.3f, -0.9f,
                                            0.7f,  0.1f, -0.4f, 0.9f, -0.8f, 0.6f, -0.3f };
        for (uint32_t i = 0; i < ZIGZAG_VERTICES; ++i) {
            const float v[8] = { -0.9f + 0.14f * (float)i, ys[i], 0.5f, 1.0f, (float)(i * 18) / 255.0f,
                                 (float)(255 - i * 18) / 255.0f, (float)((i * 37) % 256) / 255.0f, 1.0f };
            memcpy(z->mapped + 32 * i, v, sizeof(v));
        }
    }
    /* Compares the adjacency draw's target with the plain draw's, pixel
     * for pixel: the pixels that differ (the first four reported); in
     * `covered` those the plain draw coloured. */
    uint32_t compare_zigzag(const zigzag_scene &z, uint32_t *covered)
    {
        VkSubresourceLayout rows = {};
        const VkImageSubresource sub = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 0 };
        vkGetImageSubresourceLayout(device, z.targets[0].image, &sub, &rows);
        uint32_t wrong = 0;
        *covered = 0;
        for (uint32_t y = 0; y < 64; ++y)
            for (uint32_t x = 0; x < 64; ++x) {
                const uint8_t *want = z.pixels[0] + rows.offset + y * rows.rowPitch + 4 * x;
                const uint8_t *got = z.pixels[1] + rows.offset + y * rows.rowPitch + 4 * x;
                *covered += want[3] != 0;
                if (memcmp(want, got, 4) != 0 && wrong++ < 4)
                    ADD_FAILURE() << "pixel (" << x << ", " << y << ")";
            }
        return wrong;
    }
    void destroy_zigzag(const zigzag_scene &z)
    {
        vkDestroyBuffer(device, z.vertices, &cb);
        vkFreeMemory(device, z.memory, &cb);
        for (const colour_target &t : z.targets) {
            vkUnmapMemory(device, t.memory);
            destroy_target(t);
        }
    }
    /* A points-to-quads pipeline (the counted one unless named), a mapped
     * linear target of `layers` layers, a mapped buffer of `bytes` for
     * `usage` (bound as the vertex buffer of an inline pass), and a primary
     * of a new pool that has begun the fixture's pass over the target with
     * `contents`. */
    struct counted_quads {
        VkPipeline pipeline = VK_NULL_HANDLE;
        colour_target target;
        VkMemoryRequirements req = {};
        uint8_t *pixels = nullptr;
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        uint8_t *mapped = nullptr;
        VkCommandPool pool = VK_NULL_HANDLE;
        VkCommandBuffer primary = VK_NULL_HANDLE;
        vkp_command_recorder *recorder = nullptr;
    };
    void begin_counted_quads(counted_quads *q, VkDeviceSize bytes, VkBufferUsageFlags usage,
                             const char *shader = "gfx_point_quads_counted.geom",
                             VkPrimitiveTopology topology = VK_PRIMITIVE_TOPOLOGY_POINT_LIST, bool restart = false,
                             VkSubpassContents contents = VK_SUBPASS_CONTENTS_INLINE, uint32_t layers = 1,
                             VkCommandBufferUsageFlags primary_usage = 0)
    {
        vkp_compile_program_seam = cmpbe_compile_program;
        description d;
        passthrough(d);
        add_stage(d, VK_SHADER_STAGE_GEOMETRY_BIT, shader);
        std::swap(d.stages[1], d.stages[2]);
        d.input_assembly.topology = topology;
        d.input_assembly.primitiveRestartEnable = restart;
        const VkPipeline p = create_ok(d);
        ASSERT_NE(p, VK_NULL_HANDLE);
        q->pipeline = p;
        ASSERT_NO_FATAL_FAILURE(make_target(layers, &q->target, VK_IMAGE_TILING_LINEAR));
        vkGetImageMemoryRequirements(device, q->target.image, &q->req);
        ASSERT_EQ(vkMapMemory(device, q->target.memory, 0, VK_WHOLE_SIZE, 0, reinterpret_cast<void **>(&q->pixels)),
                  VK_SUCCESS);
        q->mapped = static_cast<uint8_t *>(mapped_buffer(bytes, usage, &q->buffer, &q->memory));
        ASSERT_NE(q->mapped, nullptr);
        q->recorder = begin_drawing(p, &q->pool, &q->primary, primary_usage);
        ASSERT_NE(q->primary, nullptr);
        begin_pass(q->primary, q->target.framebuffer, contents);
        const VkDeviceSize offset = 0;
        if (contents == VK_SUBPASS_CONTENTS_INLINE)
            vkCmdBindVertexBuffers(q->primary, 0, 1, &q->buffer, &offset);
    }
    void destroy_counted_quads(const counted_quads &q)
    {
        vkDestroyCommandPool(device, q.pool, &cb);
        vkDestroyBuffer(device, q.buffer, &cb);
        vkFreeMemory(device, q.memory, &cb);
        vkUnmapMemory(device, q.target.memory);
        destroy_target(q.target);
    }
    /* A pipeline of the fixture's tessellation stages (passthrough in
     * every place, a geometry stage after them when asked) of the domain
     * (MTES numbering) and point mode given, three control points a
     * patch; `tess` is the state the create info points at. */
    void describe_tessellation(description &d, VkPipelineTessellationStateCreateInfo &tess, uint32_t domain,
                               uint32_t point_mode, bool geometry)
    {
        set_tessellation(domain, point_mode);
        set_geometry(false);
        const VkShaderModule stand_in = module("gfx_passthrough.vert");
        describe_compiled_tessellation(d, tess, stand_in, nullptr, stand_in, 3,
                                       geometry ? stand_in : VK_NULL_HANDLE);
    }
    /* The passthrough vertex and fragment stages around the control
     * stage `control` (specialized by `spec`), the evaluation stage
     * `evaluation` and the geometry stage `geometry` (none when null),
     * patches of `points` control points; `tess` is the state the create
     * info points at. */
    void describe_compiled_tessellation(description &d, VkPipelineTessellationStateCreateInfo &tess,
                                        VkShaderModule control, const VkSpecializationInfo *spec,
                                        VkShaderModule evaluation, uint32_t points = 4,
                                        VkShaderModule geometry = VK_NULL_HANDLE)
    {
        passthrough(d);
        const VkPipelineShaderStageCreateInfo fragment = d.stages[1];
        d.stages.pop_back();
        VkPipelineShaderStageCreateInfo s = fragment;
        s.stage = VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT;
        s.module = control;
        s.pSpecializationInfo = spec;
        d.stages.push_back(s);
        s.stage = VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT;
        s.module = evaluation;
        s.pSpecializationInfo = nullptr;
        d.stages.push_back(s);
        if (geometry) {
            s.stage = VK_SHADER_STAGE_GEOMETRY_BIT;
            s.module = geometry;
            d.stages.push_back(s);
        }
        d.stages.push_back(fragment);
        d.input_assembly.topology = VK_PRIMITIVE_TOPOLOGY_PATCH_LIST;
        tess = {};
        tess.sType = VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_STATE_CREATE_INFO;
        tess.patchControlPoints = points;
        finish(d);
        d.info.pTessellationState = &tess;
    }
    /* The fixture's pass begun inline over `framebuffer`, width x height,
     * cleared to `clear`. */
    void begin_pass_on(VkCommandBuffer cb, VkFramebuffer framebuffer, uint32_t width, uint32_t height,
                       const VkClearValue &clear)
    {
        VkRenderPassBeginInfo rb = {};
        rb.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
        rb.renderPass = pass;
        rb.framebuffer = framebuffer;
        rb.renderArea.extent = { width, height };
        rb.clearValueCount = 1;
        rb.pClearValues = &clear;
        vkCmdBeginRenderPass(cb, &rb, VK_SUBPASS_CONTENTS_INLINE);
    }
    /* A quad patch of the fixtures' control and evaluation stages with
     * every level `level`, into `geometry` (null: none); `q` holds the
     * levels its description points at. */
    struct quad_patch {
        float levels[6];
        VkSpecializationMapEntry entries[6];
        VkSpecializationInfo spec;
        description d;
        VkPipelineTessellationStateCreateInfo tess;
    };
    void describe_quad_patch(quad_patch &q, float level, VkShaderModule geometry)
    {
        for (uint32_t k = 0; k < 6; ++k) {
            q.levels[k] = level;
            q.entries[k] = { k, 4 * k, 4 };
        }
        q.spec = { 6, q.entries, sizeof(q.levels), q.levels };
        describe_compiled_tessellation(q.d, q.tess, module("gfx_tess_levels.tesc"), &q.spec,
                                       module("gfx_tess_quad.tese"), 4, geometry);
    }
    /* A mapped linear target of one layer and the layout of its rows. */
    struct mapped_target {
        colour_target target;
        VkMemoryRequirements req = {};
        uint8_t *pixels = nullptr;
        VkSubresourceLayout rows = {};
    };
    void make_mapped_target(mapped_target *t)
    {
        ASSERT_NO_FATAL_FAILURE(make_target(1, &t->target, VK_IMAGE_TILING_LINEAR));
        vkGetImageMemoryRequirements(device, t->target.image, &t->req);
        ASSERT_EQ(vkMapMemory(device, t->target.memory, 0, VK_WHOLE_SIZE, 0, reinterpret_cast<void **>(&t->pixels)),
                  VK_SUCCESS);
        const VkImageSubresource sub = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 0 };
        vkGetImageSubresourceLayout(device, t->target.image, &sub, &t->rows);
    }
    /* The pixels of `t` more than one step off `want` in any channel,
     * the first few reported with `what` (what a wrong channel means). */
    uint32_t pixels_off(const mapped_target &t, const int want[4], const char *what)
    {
        uint32_t wrong = 0;
        for (uint32_t y = 0; y < 64; ++y)
            for (uint32_t x = 0; x < 64; ++x) {
                const uint8_t *got = t.pixels + t.rows.offset + y * t.rows.rowPitch + 4 * x;
                bool off = false;
                for (int k = 0; k < 4; ++k)
                    off |= abs(got[k] - want[k]) > 1;
                if (off && wrong++ < 5)
                    ADD_FAILURE() << "pixel " << x << ", " << y << " is " << (int)got[0] << " " << (int)got[1] << " "
                                  << (int)got[2] << " " << (int)got[3] << " (" << what << ")";
            }
        return wrong;
    }
    void destroy_mapped_target(const mapped_target &t)
    {
        vkUnmapMemory(device, t.target.memory);
        destroy_target(t.target);
    }
    /* Two triangles over the whole viewport in the passthrough vertex
     * layout (position, then a colour of (0, 0, 0, 1)), in a mapped buffer
     * of their own. */
    void whole_view_vertices(VkBuffer *vertices, VkDeviceMemory *memory)
    {
        auto *v = static_cast<float *>(mapped_buffer(6 * 32, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, vertices, memory));
        ASSERT_NE(v, nullptr);
        const float corners[6][2] = { { -1, -1 }, { 1, -1 }, { -1, 1 }, { -1, 1 }, { 1, -1 }, { 1, 1 } };
        for (uint32_t k = 0; k < 6; ++k) {
            const float vertex[8] = { corners[k][0], corners[k][1], 0, 1, 0, 0, 0, 1 };
            memcpy(v + 8 * k, vertex, sizeof(vertex));
        }
    }
    /* Draws two triangles over the 64 x 64 target with `p` (the
     * passthrough vertex layout, position in the first four floats) and
     * expects every pixel (0, 0, 128, 255): the fragment stage's checks
     * draw a failed one as a bit of red or green (`what`). */
    void expect_checks_pass(VkPipeline p, const char *what)
    {
        mapped_target mt;
        ASSERT_NO_FATAL_FAILURE(make_mapped_target(&mt));
        VkBuffer vertices = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        ASSERT_NO_FATAL_FAILURE(whole_view_vertices(&vertices, &memory));
        draw_and_wait(p, mt.target.framebuffer, vertices, 6);
        if (!HasFatalFailure()) {
            const int want[4] = { 0, 0, 128, 255 };
            EXPECT_EQ(pixels_off(mt, want, what), 0u);
        }
        vkDestroyBuffer(device, vertices, &cb);
        vkFreeMemory(device, memory, &cb);
        destroy_mapped_target(mt);
    }
    /* Submits one command buffer to the device's queue. */
    VkResult submit(VkCommandBuffer buffer)
    {
        VkSubmitInfo si = {};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        si.commandBufferCount = 1;
        si.pCommandBuffers = &buffer;
        return vkQueueSubmit(device_queue(), 1, &si, VK_NULL_HANDLE);
    }
    /* Submits one command buffer and waits for it. */
    void submit_and_wait(VkCommandBuffer buffer)
    {
        ASSERT_EQ(submit(buffer), VK_SUCCESS);
        ASSERT_EQ(vkQueueWaitIdle(device_queue()), VK_SUCCESS);
    }
    /* One draw of `count` vertices (`instances` instances) of the bound
     * vertex buffer `vertices` with `p` in the fixture's pass over
     * `framebuffer`, submitted and waited for. */
    void draw_and_wait(VkPipeline p, VkFramebuffer framebuffer, VkBuffer vertices, uint32_t count,
                       uint32_t instances = 1)
    {
        VkCommandPool pool = VK_NULL_HANDLE;
        VkCommandBuffer primary = VK_NULL_HANDLE;
        ASSERT_NE(begin_drawing(p, &pool, &primary), nullptr);
        begin_pass(primary, framebuffer);
        const VkDeviceSize offset = 0;
        vkCmdBindVertexBuffers(primary, 0, 1, &vertices, &offset);
        vkCmdDraw(primary, count, instances, 0, 0);
        vkCmdEndRenderPass(primary);
        ASSERT_EQ(vkEndCommandBuffer(primary), VK_SUCCESS);
        submit_and_wait(primary);
        vkDestroyCommandPool(device, pool, &cb);
    }
    /* A pipeline of the pilot stages compiled with their pilots forced. */
    VkPipeline create_with_pilots()
    {
        vkp_compile_program_seam = counting_pilot_requests;
        force_pilots = true;
        description d;
        pilot_stages(d);
        const VkPipeline p = create_ok(d);
        force_pilots = false;
        return p;
    }
    VkPipeline create_ok(description &d, VkRenderPass rp = VK_NULL_HANDLE)
    {
        VkPipeline p = VK_NULL_HANDLE;
        EXPECT_EQ(create(d, &p, rp), VK_SUCCESS);
        EXPECT_NE(p, VK_NULL_HANDLE);
        return p;
    }
    /* Replaces the fixture's pipeline layout with `r`'s (see vk_uniform_draws). */
    void uniform_draws_set_up(vk_uniform_draws &r)
    {
        VkDescriptorSetLayout &set_layout = r.set_layout;
        VkPushConstantRange &range = r.range;
        VkBuffer &buffer = r.buffer;
        VkDeviceMemory &memory = r.memory;
        VkDescriptorPool &descriptor_pool = r.descriptor_pool;
        VkDescriptorSet &set = r.set;
        const VkDescriptorSetLayoutBinding binding = { 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1,
                                                       VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT,
                                                       nullptr };
        VkDescriptorSetLayoutCreateInfo set_info = {};
        set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        set_info.bindingCount = 1;
        set_info.pBindings = &binding;
        ASSERT_EQ(vkCreateDescriptorSetLayout(device, &set_info, &cb, &set_layout), VK_SUCCESS);
        range = { VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, 64 };
        ASSERT_NO_FATAL_FAILURE(replace_layout(1, &set_layout, &range));

        /* One buffer serves as vertex buffer and uniform buffer. */
        VkBufferCreateInfo bi = {};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = 4096;
        bi.usage = VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
        ASSERT_EQ(vkCreateBuffer(device, &bi, &cb, &buffer), VK_SUCCESS);
        VkMemoryRequirements req;
        vkGetBufferMemoryRequirements(device, buffer, &req);
        ASSERT_EQ(allocate_for(req, &memory), VK_SUCCESS);
        ASSERT_EQ(vkBindBufferMemory(device, buffer, memory, 0), VK_SUCCESS);
        const VkDescriptorPoolSize size = { VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1 };
        VkDescriptorPoolCreateInfo pool_info = {};
        pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        pool_info.maxSets = 1;
        pool_info.poolSizeCount = 1;
        pool_info.pPoolSizes = &size;
        ASSERT_EQ(vkCreateDescriptorPool(device, &pool_info, &cb, &descriptor_pool), VK_SUCCESS);
        VkDescriptorSetAllocateInfo alloc = {};
        alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        alloc.descriptorPool = descriptor_pool;
        alloc.descriptorSetCount = 1;
        alloc.pSetLayouts = &set_layout;
        ASSERT_EQ(vkAllocateDescriptorSets(device, &alloc, &set), VK_SUCCESS);
        const VkDescriptorBufferInfo ub = { buffer, 0, 256 };
        VkWriteDescriptorSet w = {};
        w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w.dstSet = set;
        w.descriptorCount = 1;
        w.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
        w.pBufferInfo = &ub;
        vkUpdateDescriptorSets(device, 1, &w, 0, nullptr);
    }
    void uniform_draws_tear_down(vk_uniform_draws &r)
    {
        vkDestroyDescriptorPool(device, r.descriptor_pool, &cb);
        vkDestroyDescriptorSetLayout(device, r.set_layout, &cb);
        vkDestroyBuffer(device, r.buffer, &cb);
        vkFreeMemory(device, r.memory, &cb);
    }
    /* A pool of one query of `type`; the caller destroys it. */
    VkQueryPool one_query(VkQueryType type)
    {
        VkQueryPoolCreateInfo qi = {};
        qi.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
        qi.queryType = type;
        qi.queryCount = 1;
        VkQueryPool queries = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateQueryPool(device, &qi, &cb, &queries), VK_SUCCESS);
        return queries;
    }
    /* Begins `pass` inline over the whole of the target's framebuffer. */
    void begin_target_pass(VkCommandBuffer cmd, const colour_target &target)
    {
        VkClearValue clear = {};
        VkRenderPassBeginInfo rb = {};
        rb.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
        rb.renderPass = pass;
        rb.framebuffer = target.framebuffer;
        rb.renderArea.extent = { 64, 64 };
        rb.clearValueCount = 1;
        rb.pClearValues = &clear;
        vkCmdBeginRenderPass(cmd, &rb, VK_SUBPASS_CONTENTS_INLINE);
    }
    /* Records `cmd` anew: reset, begun and in the target's pass. */
    void record_anew(VkCommandBuffer cmd, const colour_target &target)
    {
        vkResetCommandBuffer(cmd, 0);
        VkCommandBufferBeginInfo bi = {};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        vkBeginCommandBuffer(cmd, &bi);
        begin_target_pass(cmd, target);
    }
    /* The buffer begun again after a reset of its pool, `pipeline` bound. */
    void restart_drawing(VkCommandPool pool, VkCommandBuffer buffer, VkPipeline pipeline)
    {
        ASSERT_EQ(vkResetCommandPool(device, pool, 0), VK_SUCCESS);
        VkCommandBufferBeginInfo bi = {};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        ASSERT_EQ(vkBeginCommandBuffer(buffer, &bi), VK_SUCCESS);
        vkCmdBindPipeline(buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    }
    /* A primary command buffer of a new pool (the caller destroys it),
     * begun with `pipeline` bound, and its recorder; null on failure. */
    vkp_command_recorder *begin_drawing(VkPipeline pipeline, VkCommandPool *pool, VkCommandBuffer *out = nullptr,
                                        VkCommandBufferUsageFlags usage = 0)
    {
        VkCommandPoolCreateInfo pi = {};
        pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        if (vkCreateCommandPool(device, &pi, &cb, pool) != VK_SUCCESS)
            return nullptr;
        VkCommandBufferAllocateInfo ai = {};
        ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        ai.commandPool = *pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        VkCommandBuffer buffer = VK_NULL_HANDLE;
        VkCommandBufferBeginInfo bi = {};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        bi.flags = usage;
        if (vkAllocateCommandBuffers(device, &ai, &buffer) != VK_SUCCESS ||
            vkBeginCommandBuffer(buffer, &bi) != VK_SUCCESS)
            return nullptr;
        vkCmdBindPipeline(buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        if (out)
            *out = buffer;
        return vkp_command_buffer_from_handle(buffer)->recorder;
    }
    /* The varying table of the last stage interface of `pipeline`'s
     * program, writable so that a test can add captures to it. */
    static vkp_varying_table &last_table(VkPipeline pipeline)
    {
        const vkp_program_record *program = vkp_pipeline_program(pipeline);
        return const_cast<vkp_varying_table &>(program->varyings[program->interface_count - 1]);
    }
    /* Captures the first two words of `pipeline`'s colour output into
     * buffer 0 (of `stride` bytes a vertex) through `xfb_records`, read
     * through a capture record written at `record` bytes into the buffer
     * mapped at `mapped` (GPU address `gpu`). The table as it was goes to
     * `saved`, for the caller to put back. */
    static void capture_colour(VkPipeline pipeline, uint8_t *mapped, uint64_t gpu, VkDeviceSize record,
                               vkp_attribute_record *xfb_records, uint32_t stride, vkp_varying_table *saved)
    {
        vkp_varying_table &table = last_table(pipeline);
        int colour = -1;
        constexpr uint32_t POSITION_KIND = 1;   /* the buffer of the positions */
        for (uint32_t i = 0; i < table.output_count; ++i)
            if (table.kinds[table.outputs[i].buffer_format & 0x1FFu] != POSITION_KIND)
                colour = (int)i;
        ASSERT_GE(colour, 0);
        const vkp_attribute_record capture = {
            (table.outputs[colour].buffer_format & 0x1FFu) | vkp_format_uint_word(2) << 10, table.outputs[colour].offset
        };
        memcpy(mapped + record, &capture, sizeof(capture));
        *saved = table;
        table.captures = reinterpret_cast<vkp_attribute_record *>((uintptr_t)(gpu + record));
        table.xfb = xfb_records;
        table.xfb_count = 1;
        table.xfb_used = 1;
        table.xfb_buffer_count = 1;
        table.xfb_strides[0] = stride;
    }
};

/* A draw's two calls: the vertex call of its vertex job (of its tiler job
 * where an IDVS draw has none) and the fragment call of its tiler job;
 * both null where the draw has no tiler job. */
struct draw_calls {
    const gpu_dcd *vertex, *fragment;
};
draw_calls calls_of(const drawcall_description &dc)
{
    const auto *vertex = reinterpret_cast<const uint8_t *>((uintptr_t)gpu_uvec2_get(dc.vertex_job_address));
    const auto *tiler = reinterpret_cast<const uint8_t *>((uintptr_t)gpu_uvec2_get(dc.tiler_job_address));
    if (!tiler)
        return { nullptr, nullptr };
    return { reinterpret_cast<const gpu_dcd *>(vertex ? vertex + 64 : tiler + VKP_IDVS_VERTEX_CALL),
             reinterpret_cast<const gpu_dcd *>(tiler + 128) };
}

/* The matched varying of the first interface of a name, or null. */
const vkp_varying *varying_named(const vkp_program_record *program, const char *name)
{
    const vkp_link_interface &i = program->interfaces[0];
    for (uint32_t r = 0; r < i.count; ++r)
        if (i.records[r].name && strcmp(i.records[r].name, name) == 0)
            return &i.records[r];
    return nullptr;
}

const vkp_varying *varying_of_kind(const vkp_program_record *program, uint8_t kind)
{
    const vkp_link_interface &i = program->interfaces[0];
    for (uint32_t r = 0; r < i.count; ++r)
        if (i.records[r].kind == kind)
            return &i.records[r];
    return nullptr;
}

uint32_t slot_of(const vkp_attribute_record &r) { return r.buffer_format & 0x1FF; }
uint32_t format_of(const vkp_attribute_record &r) { return r.buffer_format >> 10; }

} // namespace

/* ---- Stages and the varying tables ------------------------------------------- */

/* The passthrough pair links vertex to fragment: the colour varying sits at
 * offset 0 of the packed buffer on both sides and the position has a buffer
 * of its own. */
TEST_F(vk_graphics_pipeline, passthrough_links_its_varyings)
{
    const VkPipeline p = passthrough_pipeline();
    ASSERT_NE(p, VK_NULL_HANDLE);
    EXPECT_EQ(compiles, 1);
    const vkp_program_record *program = vkp_pipeline_program(p);
    ASSERT_TRUE(program->programs[VKP_CODE_VERTEX] || program->programs[VKP_CODE_VERTEX_PILOT]);
    ASSERT_TRUE(program->programs[VKP_CODE_FRAGMENT]);
    ASSERT_EQ(program->interface_count, 1u);
    ASSERT_NE(program->varyings, nullptr);
    const vkp_varying_table &t = program->varyings[0];

    const vkp_varying *colour = varying_named(program, "v_colour");
    ASSERT_NE(colour, nullptr);
    ASSERT_GE(colour->output_index, 0);
    ASSERT_GE(colour->input_index, 0);
    const vkp_attribute_record out = t.outputs[colour->output_index];
    const vkp_attribute_record in = t.inputs[colour->input_index];
    EXPECT_EQ(out.buffer_format, in.buffer_format);
    EXPECT_EQ(out.offset, 0u);
    /* The fixture's varyings are 32-bit floats. */
    EXPECT_EQ(format_of(out), vkp_format_float_attribute(5, 4));
    const uint32_t packed = slot_of(out);
    ASSERT_LT(packed, t.buffer_count);
    EXPECT_EQ(t.kinds[packed], 3u);
    EXPECT_EQ(t.buffers[packed].stride, 16u);

    const vkp_varying *position = varying_of_kind(program, 4);
    ASSERT_NE(position, nullptr);
    const vkp_attribute_record pos = t.outputs[position->output_index];
    EXPECT_EQ(format_of(pos), 0x5E000u);
    EXPECT_EQ(t.kinds[slot_of(pos)], 1u);
    EXPECT_EQ(t.buffers[slot_of(pos)].stride, 16u);
    EXPECT_NE(slot_of(pos), packed);
}

/* Varyings of mixed types and interpolation qualifiers pack by element
 * size in output order, each with its type's format, and match their
 * inputs by location. */
TEST_F(vk_graphics_pipeline, mixed_varyings_pack_by_type)
{
    description d;
    add_stage(d, VK_SHADER_STAGE_VERTEX_BIT, "gfx_varyings.vert");
    add_stage(d, VK_SHADER_STAGE_FRAGMENT_BIT, "gfx_varyings.frag");
    d.bindings = { { 0, 20, VK_VERTEX_INPUT_RATE_VERTEX }, { 1, 24, VK_VERTEX_INPUT_RATE_INSTANCE } };
    d.attributes = { { 0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0 },
                     { 1, 0, VK_FORMAT_R32G32_SFLOAT, 12 },
                     { 2, 1, VK_FORMAT_R32G32_UINT, 0 },
                     { 3, 1, VK_FORMAT_R32G32B32A32_SFLOAT, 8 } };
    d.input_assembly.topology = VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
    const uint32_t S = cmpbe_chunk_TPGE_scalar_type_SINT, U = cmpbe_chunk_TPGE_scalar_type_UINT;
    set_stages({ mediump(var("v_uv", 0, 2)), var("v_id", 1, 1, S), mediump(var("v_screen", 2, 3)),
                 var("v_ids", 3, 2, U), mediump(var("v_fade", 4, 1)), mediump(var("v_tint", 5, 4)) },
               true);
    const VkPipeline p = create_ok(d);
    ASSERT_NE(p, VK_NULL_HANDLE);
    const vkp_program_record *program = vkp_pipeline_program(p);
    ASSERT_EQ(program->interface_count, 1u);
    const vkp_varying_table &t = program->varyings[0];

    /* Packed in output order, each entry at its element size's multiple:
     * 16-bit floats and 32-bit integers. */
    struct expect { const char *name; uint32_t format; uint32_t offset; };
    const expect cases[] = {
        { "v_uv", vkp_format_float_attribute(4, 2), 0 },
        { "v_id", vkp_format_integer_attribute(5, 1, 0), 4 },
        { "v_screen", vkp_format_float_attribute(4, 3), 8 },
        { "v_ids", vkp_format_integer_attribute(5, 2, 1), 16 },
        { "v_fade", vkp_format_float_attribute(4, 1), 24 },
        { "v_tint", vkp_format_float_attribute(4, 4), 26 },
    };
    int32_t slot = -1;
    for (const expect &c : cases) {
        const vkp_varying *v = varying_named(program, c.name);
        ASSERT_NE(v, nullptr) << c.name;
        ASSERT_GE(v->output_index, 0) << c.name;
        ASSERT_GE(v->input_index, 0) << c.name;
        const vkp_attribute_record out = t.outputs[v->output_index];
        EXPECT_EQ(out.buffer_format, t.inputs[v->input_index].buffer_format) << c.name;
        EXPECT_EQ(out.offset, t.inputs[v->input_index].offset) << c.name;
        EXPECT_EQ(format_of(out), c.format) << c.name;
        EXPECT_EQ(out.offset, c.offset) << c.name;
        if (slot < 0)
            slot = (int32_t)slot_of(out);
        EXPECT_EQ(slot_of(out), (uint32_t)slot) << c.name;
    }
    EXPECT_EQ(t.kinds[slot], 3u);
    EXPECT_EQ(t.buffers[slot].stride, 36u);    /* 34 rounded to the 4-byte elements */

    /* Drawing points, the point size has a 2-byte buffer of its own. */
    const vkp_varying *size = varying_of_kind(program, 5);
    ASSERT_NE(size, nullptr);
    const vkp_attribute_record ps = t.outputs[size->output_index];
    EXPECT_EQ(t.kinds[slot_of(ps)], 2u);
    EXPECT_EQ(t.buffers[slot_of(ps)].stride, 2u);
    EXPECT_EQ(format_of(ps), vkp_format_float_attribute(4, 1));

    /* Two bindings: per vertex in slot 0, per instance in slots 2 and 3. */
    const vkp_vertex_input_layout *l = vkp_pipeline_vertex_layout(p);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->slot_count, 4u);
    EXPECT_EQ(l->record_count, 4u);
    EXPECT_EQ(l->bindings[0].slot, 0u);
    EXPECT_EQ(l->bindings[0].type, VKP_ATTRIBUTE_BUFFER_LINEAR);
    EXPECT_EQ(l->bindings[0].stride, 20u);
    EXPECT_EQ(l->bindings[1].slot, 2u);
    EXPECT_EQ(l->bindings[1].type, VKP_ATTRIBUTE_BUFFER_DIVISOR);
    EXPECT_EQ(l->bindings[1].stride, 24u);
    EXPECT_TRUE(l->divisor);
    const struct { uint32_t slot, offset; VkFormat format; } records[4] = {
        { 0, 0, VK_FORMAT_R32G32B32_SFLOAT }, { 0, 12, VK_FORMAT_R32G32_SFLOAT },
        { 2, 0, VK_FORMAT_R32G32_UINT }, { 2, 8, VK_FORMAT_R32G32B32A32_SFLOAT },
    };
    for (uint32_t i = 0; i < 4; ++i) {
        const vkp_attribute_record &r = l->templates[i];
        EXPECT_EQ(slot_of(r), records[i].slot) << i;
        EXPECT_TRUE(r.buffer_format & VKP_ATTRIBUTE_OFFSET_ENABLE) << i;
        EXPECT_EQ(format_of(r), vkp_format_hw_format(vkp_format_from_vk(records[i].format))) << i;
        EXPECT_EQ(r.offset, records[i].offset) << i;
    }
    const vkp_vertex_input_state *vi = vkp_pipeline_vertex_input(p);
    EXPECT_EQ(vi->bindings[1].input_rate, 1);
    EXPECT_EQ(vi->attributes[3].offset, 8u);
    EXPECT_EQ(vi->attributes[3].format, vkp_format_from_vk(VK_FORMAT_R32G32B32A32_SFLOAT));

    /* Triangles have no point size buffer. */
    description tri;
    add_stage(tri, VK_SHADER_STAGE_VERTEX_BIT, "gfx_varyings.vert");
    add_stage(tri, VK_SHADER_STAGE_FRAGMENT_BIT, "gfx_varyings.frag");
    tri.bindings = d.bindings;
    tri.attributes = d.attributes;
    const VkPipeline q = create_ok(tri);
    ASSERT_NE(q, VK_NULL_HANDLE);
    const vkp_varying_table &u = vkp_pipeline_program(q)->varyings[0];
    for (uint32_t b = 0; b < u.buffer_count; ++b)
        EXPECT_NE(u.kinds[b], 2u) << b;
}

/* A matrix varying takes one slot per column, packed one after another. */
TEST_F(vk_graphics_pipeline, matrix_varyings_place_every_column)
{
    variable basis = mediump(var("v_basis", 1, 3));
    basis.columns = 3;
    set_stages({ mediump(var("v_colour", 0)), basis });
    const VkPipeline p = passthrough_pipeline();
    ASSERT_NE(p, VK_NULL_HANDLE);
    const vkp_program_record *program = vkp_pipeline_program(p);
    const vkp_varying_table &t = program->varyings[0];
    const vkp_varying *v = varying_named(program, "v_basis");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->columns, 3u);
    ASSERT_GE(v->output_index, 0);
    ASSERT_GE(v->input_index, 0);
    for (uint32_t c = 0; c < 3; ++c) {
        const vkp_attribute_record out = t.outputs[v->output_index + c];
        EXPECT_EQ(out.buffer_format, t.inputs[v->input_index + c].buffer_format) << c;
        EXPECT_EQ(out.offset, 8u + 6u * c) << c;   /* 16-bit columns after the vec4 */
        EXPECT_EQ(format_of(out), vkp_format_float_attribute(4, 3)) << c;
    }
    EXPECT_EQ(t.buffers[slot_of(t.outputs[v->output_index])].stride, 26u);
}

/* Interfaces that do not agree are refused, and nothing of the pipeline
 * is left. */
TEST_F(vk_graphics_pipeline, mismatched_interfaces_are_refused)
{
    description d;
    add_stage(d, VK_SHADER_STAGE_VERTEX_BIT, "gfx_passthrough.vert");
    add_stage(d, VK_SHADER_STAGE_FRAGMENT_BIT, "gfx_mismatch.frag");
    d.bindings = { { 0, 32, VK_VERTEX_INPUT_RATE_VERTEX } };
    d.attributes = { { 0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0 },
                     { 1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 16 } };
    const std::vector<variable> integers = { var("v_colour", 0, 4,
                                                 cmpbe_chunk_TPGE_scalar_type_SINT) };
    set_stages({ var("v_colour", 0) }, false, &integers);
    VkPipeline p = VK_NULL_HANDLE;
    EXPECT_EQ(create(d, &p), VK_ERROR_INITIALIZATION_FAILED);
    EXPECT_EQ(p, VK_NULL_HANDLE);
    /* More components read than written: refused too. */
    const std::vector<variable> wider = { var("v_colour", 0, 4) };
    set_stages({ var("v_colour", 0, 2) }, false, &wider);
    EXPECT_EQ(create(d, &p), VK_ERROR_INITIALIZATION_FAILED);
    EXPECT_EQ(p, VK_NULL_HANDLE);
}

/* A vertex stage alone gets the built-in fragment stage, a valid module. */
TEST_F(vk_graphics_pipeline, depth_only_pipelines_get_the_builtin_fragment_stage)
{
    if (!spirv_have_tool("spirv-val"))
        GTEST_SKIP() << "spirv-val is not installed";
    const std::string path = testing::TempDir() + "vk_builtin_fragment.spv";
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(vkp_builtin_fragment_spirv, 4, 45, f);
    fclose(f);
    EXPECT_EQ(system(("spirv-val --target-env vulkan1.0 " + path + " 2>&1").c_str()), 0);
    remove(path.c_str());

    description d;
    add_stage(d, VK_SHADER_STAGE_VERTEX_BIT, "gfx_specialized.vert");
    d.bindings = { { 0, 16, VK_VERTEX_INPUT_RATE_VERTEX } };
    d.attributes = { { 0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0 } };
    d.blend.attachmentCount = 0;
    const VkPipeline p = create_ok(d, depth_pass);
    ASSERT_NE(p, VK_NULL_HANDLE);
    const vkp_program_record *program = vkp_pipeline_program(p);
    EXPECT_TRUE(program->programs[VKP_CODE_FRAGMENT]);
    EXPECT_EQ(program->stage_mask & (1u << VKP_STAGE_FRAGMENT), 1u << VKP_STAGE_FRAGMENT);

    /* In a subpass without colour attachments it writes nothing and has no
     * side effects: the draws run without it (the template names no
     * program). */
    const VkRenderPass no_colour = make_pass(false, true);
    const VkPipeline q = create_ok(d, no_colour);
    ASSERT_NE(q, VK_NULL_HANDLE);
    const vkp_pipeline_fixed_function *part = vkp_pipeline_function(q);
    ASSERT_NE(part->templates[0], nullptr);
    uint64_t address;
    memcpy(&address, part->templates[0], 8);
    EXPECT_EQ(address, 0u);
    vkDestroyRenderPass(device, no_colour, &cb);
}

/* Every pipeline binds the five index-scan programs once, at creation, and
 * an indexed draw reserves the worst of their jobs beyond what a direct
 * draw reserves; a fragment stage that writes colour keeps its program. */
TEST_F(vk_graphics_pipeline, creation_binds_the_index_scans_and_sizes_both_kinds_of_draw)
{
    const VkPipeline p = passthrough_pipeline();
    ASSERT_NE(p, VK_NULL_HANDLE);
    const vkp_pipeline_draw_parts parts = vkp_pipeline_draw_parts_of(reinterpret_cast<const vkp_pipeline *>(p));
    ASSERT_NE(parts.emulation, nullptr);
    const vkp_meta_device_state *meta = vkp_device_from_handle(device)->context.backend;
    ASSERT_NE(meta, nullptr);
    for (uint32_t k = 0; k < VKP_EMUL_SLOTS; ++k) {
        const vkp_meta_program_binding &b = parts.emulation->bindings[k];
        if (k < VKP_EMUL_INDEX_SCANS) {
            EXPECT_EQ(b.program, meta->programs[VKP_INDEX_SCAN_FIRST_PROGRAM + k]) << k;
            EXPECT_NE(b.program, nullptr) << k;
            EXPECT_EQ(b.needs_thread_storage, 1u) << k;
        } else if (k == VKP_EMUL_SLOT_PG_PREPARE || k == VKP_EMUL_SLOT_PG_QUERY) {
            /* Without a counting geometry stage a primitives-generated
             * query counts through its own pair of jobs. */
            EXPECT_EQ(b.program, meta->programs[k == VKP_EMUL_SLOT_PG_PREPARE ? VKP_PROGRAM_pg_query_prepare
                                                                               : VKP_PROGRAM_pg_query]) << k;
            EXPECT_EQ(b.needs_thread_storage, 1u) << k;
        } else {
            EXPECT_EQ(b.program, nullptr) << k;
        }
    }
    const vkp_job_request &direct = parts.emulation->req_direct, &indexed = parts.emulation->req_indexed;
    /* At least the scan's buffer record and its two attribute records. */
    EXPECT_GE(indexed.gpu.size, direct.gpu.size + 32u);
    EXPECT_GE(indexed.gpu.alignment, direct.gpu.alignment);
    EXPECT_GE(indexed.host.size, direct.host.size);

    uint64_t address;
    memcpy(&address, parts.function->templates[0], 8);
    EXPECT_NE(address, 0u);
}

/* Specialization constants reach the compiler: values that change the code
 * give other binaries, the defaults given explicitly the same. */
TEST_F(vk_graphics_pipeline, specialization_constants_change_the_code)
{
    vkp_compile_program_seam = cmpbe_compile_program;
    vkp_device *dev = vkp_device_from_handle(device);
    const std::vector<uint32_t> words =
        spirv_compile_fixture(std::string(ZUNO_VULKAN_TEST_FIXTURES) + "/gfx_specialized.vert");
    ASSERT_FALSE(words.empty());
    struct values { int32_t mode; float scale; };
    const VkSpecializationMapEntry entries[2] = { { 0, 0, 4 }, { 1, 4, 4 } };
    auto compile = [&](const values *v) {
        VkSpecializationInfo spec = { 2, entries, sizeof(values), v };
        vkp_shader_stage_source source;
        vkp_shader_stage_source_init(&source, VKP_STAGE_VERTEX, words.data(), words.size() * 4,
                                     "main", v ? &spec : nullptr);
        const vkp_shader_stage_source *stages[6] = { &source };
        vkp_stage_binary *out[6] = {};
        vkp_tracking_allocator scratch = {};
        vkp_tracking_allocator_init_host(&scratch, &dev->context.objectAllocator, nullptr);
        std::vector<uint8_t> bytes;
        EXPECT_EQ(vkp_compile_pipeline_stages(0, stages, out, 0, nullptr, nullptr, &scratch), 0);
        if (out[0])
            bytes.assign(static_cast<const uint8_t *>(out[0]->data),
                         static_cast<const uint8_t *>(out[0]->data) + out[0]->size);
        vkp_tracking_allocator_term(&scratch);
        return bytes;
    };
    const std::vector<uint8_t> plain = compile(nullptr);
    ASSERT_FALSE(plain.empty());
    const values defaults = { 0, 1.0f }, mirrored = { 1, 1.0f }, scaled = { 0, 2.0f };
    EXPECT_EQ(compile(&defaults), plain);
    EXPECT_NE(compile(&mirrored), plain);
    EXPECT_NE(compile(&scaled), plain);
    EXPECT_NE(compile(&scaled), compile(&mirrored));
}

/* A second creation with the same cache compiles nothing. */
TEST_F(vk_graphics_pipeline, the_cache_answers_a_second_creation)
{
    VkPipelineCacheCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
    VkPipelineCache cache = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreatePipelineCache(device, &info, &cb, &cache), VK_SUCCESS);
    description a, b;
    passthrough(a);
    passthrough(b);
    VkPipeline p = VK_NULL_HANDLE, q = VK_NULL_HANDLE;
    EXPECT_EQ(create(a, &p, VK_NULL_HANDLE, cache), VK_SUCCESS);
    EXPECT_EQ(compiles, 1);
    EXPECT_EQ(create(b, &q, VK_NULL_HANDLE, cache), VK_SUCCESS);
    EXPECT_EQ(compiles, 1);
    ASSERT_TRUE(p && q);
    EXPECT_EQ(vkp_pipeline_program(q)->interface_count, 1u);
    vkDestroyPipelineCache(device, cache, &cb);
}

/* ---- Fixed-function state ------------------------------------------------------ */

TEST_F(vk_graphics_pipeline, state_groups_take_the_create_info)
{
    description d;
    passthrough(d);
    d.viewport = { 10, 200, 300, -150, 0.25f, 0.75f };
    d.scissor = { { 5, 6 }, { 70000, 100 } };
    d.rasterization.cullMode = VK_CULL_MODE_BACK_BIT;
    d.rasterization.frontFace = VK_FRONT_FACE_CLOCKWISE;
    d.rasterization.depthBiasEnable = VK_TRUE;
    d.rasterization.depthBiasSlopeFactor = 2.5f;
    d.depth_stencil.depthTestEnable = VK_TRUE;
    d.depth_stencil.depthCompareOp = VK_COMPARE_OP_LESS_OR_EQUAL;
    d.depth_stencil.stencilTestEnable = VK_TRUE;
    d.depth_stencil.front = { VK_STENCIL_OP_INCREMENT_AND_CLAMP, VK_STENCIL_OP_REPLACE,
                              VK_STENCIL_OP_INVERT, VK_COMPARE_OP_ALWAYS, 0x1F0, 0x3F, 0x105 };
    d.blend_attachment.blendEnable = VK_TRUE;
    d.blend_attachment.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
    d.blend_attachment.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    d.blend_attachment.colorBlendOp = VK_BLEND_OP_REVERSE_SUBTRACT;
    d.blend_attachment.colorWriteMask = 0x7;
    d.dynamic = { VK_DYNAMIC_STATE_LINE_WIDTH, VK_DYNAMIC_STATE_STENCIL_REFERENCE,
                  VK_DYNAMIC_STATE_BLEND_CONSTANTS };
    d.multisample.alphaToCoverageEnable = VK_TRUE;
    const VkPipeline p = create_ok(d, depth_pass);
    ASSERT_NE(p, VK_NULL_HANDLE);
    const vkp_pipeline_fixed_state *f = vkp_pipeline_fixed(p);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->group_mask, 0x17Fu);
    EXPECT_EQ(f->dynamic_mask, VKP_DYNAMIC_STENCIL_REFERENCE | VKP_DYNAMIC_BLEND_CONSTANTS);
    EXPECT_EQ(f->input_assembly.topology, 4u);
    EXPECT_EQ(f->rasterization.cull_mode, 2u);
    EXPECT_EQ(f->rasterization.front_face, 0u);
    EXPECT_EQ(f->rasterization.depth_bias_slope, 2.5f);
    EXPECT_EQ(f->rasterization.line_width, 1.0f);

    const float given[4] = { 10, 200, 300, -150 }, flipped[4] = { 10, 50, 300, 150 };
    EXPECT_EQ(memcmp(f->viewport.viewport, given, sizeof(given)), 0);
    EXPECT_TRUE(f->viewport.flipped_set);
    EXPECT_EQ(memcmp(f->viewport.flipped, flipped, sizeof(flipped)), 0);
    EXPECT_EQ(f->viewport.min_depth, 0.25f);
    const uint32_t scissor[4] = { 5, 6, 65535, 100 };
    EXPECT_EQ(memcmp(f->viewport.scissor, scissor, sizeof(scissor)), 0);

    EXPECT_TRUE(f->has_depth);
    EXPECT_EQ(f->depth_format, vkp_format_from_vk(VK_FORMAT_D24_UNORM_S8_UINT));
    EXPECT_TRUE(f->depth_stencil.depth_test);
    EXPECT_EQ(f->depth_stencil.depth_compare_op, 3u);
    EXPECT_EQ(f->depth_stencil.front.fail_op, 6u);
    EXPECT_EQ(f->depth_stencil.front.pass_op, 1u);
    EXPECT_EQ(f->depth_stencil.front.depth_fail_op, 3u);
    EXPECT_EQ(f->depth_stencil.front.compare_mask_byte, 0xF0u);
    EXPECT_EQ(f->depth_stencil.front.reference, 0x105u);
    EXPECT_EQ(f->depth_stencil.front.reference_byte, 0x05u);
    EXPECT_EQ(f->depth_stencil.back.compare_op, 0u);

    EXPECT_TRUE(f->multisample.alpha_to_coverage);
    EXPECT_EQ(f->multisample.sample_mask, 0xFFFFFFFFu);
    const vkp_blend_slot_state &s = f->colour_blend.slots[0];
    EXPECT_TRUE(s.enable);
    EXPECT_EQ(s.src_colour, (uint8_t)VK_BLEND_FACTOR_SRC_ALPHA);
    EXPECT_EQ(s.colour_op, (uint8_t)VK_BLEND_OP_REVERSE_SUBTRACT);
    EXPECT_EQ(s.write_mask, 0x7u);
    EXPECT_EQ(s.one, 1u);
    EXPECT_EQ(f->colour_blend.slots[1].enable, 0u);
    EXPECT_EQ(f->colour_blend.slots[1].one, 1u);
    /* The renderer-state image: less-or-equal without writes, depth clip
     * on, target 0's blend record behind the head. */
    const uint8_t *image = vkp_pipeline_renderer_state(p);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image[35], 0x33u);
    EXPECT_EQ(memcmp(image + 64, f->blend.records[0], 16), 0);
    EXPECT_NE(f->blend.records[0][1] & 2u, 0u) << "target 0 enabled";

    /* Without a depth attachment the depth/stencil group keeps its
     * defaults; a discarding rasterizer keeps every later group's. */
    description e;
    passthrough(e);
    e.depth_stencil.depthTestEnable = VK_TRUE;
    e.rasterization.rasterizerDiscardEnable = VK_TRUE;
    e.viewport = { 1, 2, 3, -4, 0, 1 };
    e.multisample.alphaToCoverageEnable = VK_TRUE;
    e.blend_attachment.blendEnable = VK_TRUE;
    const VkPipeline q = create_ok(e);
    ASSERT_NE(q, VK_NULL_HANDLE);
    const vkp_pipeline_fixed_state *g = vkp_pipeline_fixed(q);
    EXPECT_TRUE(g->rasterization.discard);
    EXPECT_FALSE(g->depth_stencil.depth_test);
    EXPECT_EQ(g->depth_stencil.front.compare_op, 7u);
    EXPECT_FALSE(g->multisample.alpha_to_coverage);
    EXPECT_FALSE(g->viewport.viewport_set);
    EXPECT_FALSE(g->viewport.flipped_set);
    EXPECT_EQ(g->viewport.max_depth, 1.0f);
    EXPECT_FALSE(g->colour_blend.slots[0].enable);

    /* What the draws read: a dynamic stencil reference builds the renderer
     * state per draw; without dynamic state the draws take a template. */
    const vkp_pipeline_fixed_function *pf = vkp_pipeline_function(p);
    ASSERT_NE(pf, nullptr);
    EXPECT_EQ(pf->dynamic_state, VKP_DYNAMIC_STENCIL_REFERENCE >> 2);
    EXPECT_EQ(pf->templates[0], nullptr);
    EXPECT_EQ(memcmp(pf->viewport.positive, flipped, sizeof(flipped)), 0);
    EXPECT_EQ(pf->image, image);
    const vkp_pipeline_fixed_function *qf = vkp_pipeline_function(q);
    ASSERT_NE(qf, nullptr);
    EXPECT_EQ(qf->discard, 1u);
    ASSERT_NE(qf->templates[0], nullptr);
    ASSERT_NE(qf->templates[1], nullptr);
    EXPECT_EQ((uintptr_t)qf->templates[0] % 64, 0u);
    /* The template is the image with its kill and depth-update modes
     * patched for the blend records and the fragment program. */
    uint8_t expected[VKP_RENDERER_STATE_TEMPLATE_BYTES];
    vkp_pipeline_renderer_state_template_write(vkp_pipeline_renderer_state(q), qf->blend_record_count, 0, expected);
    (void)vkp_fragment_descriptor_patch(expected, expected + 64, qf->blend_record_count, qf->fragment_flags, 0);
    EXPECT_EQ(memcmp(qf->templates[0], expected, sizeof(expected)), 0);
    EXPECT_EQ(memcmp(qf->templates[1] + 192, vkp_pipeline_renderer_state(q) + 192, 9), 0);
}

/* ---- Creation and its failures -------------------------------------------------- */

/* The second of three records fails to allocate: the others are made. */
TEST_F(vk_graphics_pipeline, a_failed_record_leaves_the_others)
{
    description d[3];
    VkGraphicsPipelineCreateInfo infos[3];
    for (uint32_t i = 0; i < 3; ++i) {
        passthrough(d[i]);
        infos[i] = *finish(d[i]);
    }
    const uint32_t before = counter.allocations;
    VkPipeline one = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, infos, &cb, &one), VK_SUCCESS);
    const uint32_t per_pipeline = counter.allocations - before;
    vkDestroyPipeline(device, one, &cb);

    VkPipeline out[3];
    counter.fail_at = counter.allocations + per_pipeline + 1;
    EXPECT_EQ(vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 3, infos, &cb, out),
              VK_ERROR_OUT_OF_HOST_MEMORY);
    counter.fail_at = 0;
    EXPECT_NE(out[0], VK_NULL_HANDLE);
    EXPECT_EQ(out[1], VK_NULL_HANDLE);
    EXPECT_NE(out[2], VK_NULL_HANDLE);
    for (VkPipeline p : out)
        vkDestroyPipeline(device, p, &cb);
}

/* The pipeline keeps its layout alive after the application destroys it. */
TEST_F(vk_graphics_pipeline, the_layout_lives_as_long_as_the_pipeline)
{
    const VkPipeline p = passthrough_pipeline();
    ASSERT_NE(p, VK_NULL_HANDLE);
    const size_t live = counter.live.size();
    vkDestroyPipelineLayout(device, layout, &cb);
    layout = VK_NULL_HANDLE;
    EXPECT_EQ(counter.live.size(), live);
    vkDestroyPipeline(device, p, &cb);
    pipelines.clear();
    EXPECT_LT(counter.live.size(), live);
}

/* Create infos the driver cannot build are refused with nothing left. */
TEST_F(vk_graphics_pipeline, unbuildable_create_infos_are_refused)
{
    struct refusal {
        const char *what;
        void (*change)(description &d);
    };
    const refusal cases[] = {
        { "no vertex stage", [](description &d) { d.stages.erase(d.stages.begin()); } },
        { "a compute stage",
          [](description &d) { d.stages[1].stage = VK_SHADER_STAGE_COMPUTE_BIT; } },
        { "an attribute of a binding not described",
          [](description &d) { d.attributes[1].binding = 3; } },
        { "a location beyond the device's",
          [](description &d) { d.attributes[1].location = 16; } },
        { "more attributes than the device has",
          [](description &d) { d.attributes.resize(17, d.attributes[0]); } },
        { "a subpass the render pass does not have", [](description &d) { d.info.subpass = 1; } },
        /* The fragment module compiled as a geometry stage gives no binary. */
        { "a geometry stage", [](description &d) { d.stages[1].stage = VK_SHADER_STAGE_GEOMETRY_BIT; } },
        /* An evaluation stage without a control stage. */
        { "a tessellation stage",
          [](description &d) { d.stages[1].stage = VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT; } },
    };
    for (const refusal &c : cases) {
        description d;
        passthrough(d);
        finish(d);
        c.change(d);
        VkPipeline p = VK_NULL_HANDLE;
        EXPECT_EQ(create(d, &p), VK_ERROR_INITIALIZATION_FAILED) << c.what;
        EXPECT_EQ(p, VK_NULL_HANDLE) << c.what;
    }
}

/* A pipeline whose emulation chains would run a library program without
 * GPU code is refused with the reason and keeps nothing; once the
 * programs have code the same create info makes its pipeline. */
TEST_F(vk_graphics_pipeline, a_chain_program_without_code_refuses_the_pipeline)
{
    for (const bool geometry : { false, true }) {
        SCOPED_TRACE(geometry ? "a geometry stage drawing strips" : "an adjacency topology");
        set_geometry(false);
        description d;
        passthrough(d);
        if (geometry) {
            /* A strip's primitives are reordered by a library program. */
            add_stage(d, VK_SHADER_STAGE_GEOMETRY_BIT, "gfx_passthrough.vert");
            std::swap(d.stages[1], d.stages[2]);
            d.input_assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
        } else {
            d.input_assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST_WITH_ADJACENCY;
        }
        vkp_internal_program_code_seam = [](uint32_t) { return false; };
        const size_t live = counter.live.size();
        VkPipeline p = VK_NULL_HANDLE;
        testing::internal::CaptureStderr();
        const VkResult refused = create(d, &p);
        const std::string said = testing::internal::GetCapturedStderr();
        vkp_internal_program_code_seam = vkp_internal_program_has_code;
        EXPECT_EQ(refused, VK_ERROR_INITIALIZATION_FAILED);
        EXPECT_EQ(p, VK_NULL_HANDLE);
        EXPECT_NE(said.find("the passes that emulate the pipeline's geometry or tessellation stages or its "
                            "adjacency topology have no GPU code on this device"),
                  std::string::npos)
            << said;
        EXPECT_EQ(counter.live.size(), live) << "no host memory kept";
        EXPECT_NE(create_ok(d), VK_NULL_HANDLE);
    }
}

/* ---- Tables built directly ---------------------------------------------------------- */

/* Bindings {per vertex, per instance, per vertex} take slots 0, 2 and 3,
 * and 4; a special input gets a slot of its own without an address. */
TEST(vk_vertex_input, slots_follow_the_binding_types)
{
    vkp_vertex_input_state state = {};
    state.binding_count = 3;
    state.bindings[0] = { 0, 16, 0 };
    state.bindings[1] = { 1, 8, 1 };
    state.bindings[2] = { 2, 4, 0 };
    state.attribute_count = 2;
    state.attributes[0] = { 0, vkp_format_from_vk(VK_FORMAT_R32G32B32A32_SFLOAT), 0, 0 };
    state.attributes[1] = { 3, vkp_format_from_vk(VK_FORMAT_R32_UINT), 2, 0 };
    vkp_special_input_state special = {};
    special.count = 1;
    special.inputs[0] = { 5, 0 };
    vkp_vertex_input_layout layout;
    ASSERT_EQ(vkp_vertex_input_build(&layout, &state, &special), 0);
    EXPECT_EQ(layout.bindings[0].slot, 0u);
    EXPECT_EQ(layout.bindings[1].slot, 2u);
    EXPECT_EQ(layout.bindings[1].type, VKP_ATTRIBUTE_BUFFER_DIVISOR);
    EXPECT_EQ(layout.bindings[1].divisor, 1u);
    EXPECT_EQ(layout.bindings[2].slot, 4u);
    EXPECT_EQ(layout.binding_count, 4u);
    EXPECT_EQ(layout.bindings[3].slot, 5u);
    EXPECT_TRUE(layout.bindings[3].special);
    EXPECT_EQ(layout.slot_count, 6u);
    EXPECT_EQ(layout.record_count, 6u);
    EXPECT_EQ(slot_of(layout.templates[3]), 4u);
    EXPECT_EQ(slot_of(layout.templates[5]), 5u);
    EXPECT_FALSE(layout.templates[5].buffer_format & VKP_ATTRIBUTE_OFFSET_ENABLE);
    const vkp_job_request r = vkp_vertex_input_memory_req(&layout);
    EXPECT_EQ(r.gpu.size, 16u * 6 + 8 * 6 + 40 + 8 * 6 + 8);
    EXPECT_EQ(r.gpu.alignment, 32u);
}

/* A multiview table repeats its records once per view with the buffer
 * slots moved past the previous view's buffers; a captured item gets its
 * transform-feedback and capture records. */
class vk_varying_table_test : public vk_device_test {};

TEST_F(vk_varying_table_test, copies_move_the_buffer_slots)
{
    vkp_device *dev = vkp_device_from_handle(device);
    vkp_tracking_allocator a = {};
    ASSERT_EQ(vkp_tracking_allocator_init_with_gpu_pool(&a, dev, &dev->context.objectAllocator,
                                                        &dev->context.objectAllocator, 0),
              0);
    vkp_varying_table t;
    vkp_varying_table_init(&t, 2, 0);
    vkp_varying_item items[2] = { { 0, 0, -1, 0, 4, 3 }, { 1, -1, 1, 8, 3, 1 } };
    for (const vkp_varying_item &i : items)
        vkp_varying_table_count(&t, &i);
    EXPECT_EQ(t.output_count, 2u);
    EXPECT_EQ(t.input_count, 1u);
    EXPECT_EQ(t.capture_count, 1u);
    ASSERT_EQ(vkp_varying_table_alloc(&t, &a), 0);
    EXPECT_EQ(t.outputs[1].buffer_format, vkp_format_constant_word() << 10);
    const int32_t packed = vkp_varying_table_add_buffer(&t, 3);
    const int32_t own = vkp_varying_table_add_buffer(&t, 1);
    EXPECT_EQ(packed, 0);
    EXPECT_EQ(own, 1);
    EXPECT_EQ(t.kind_slot[3], 0);
    EXPECT_EQ(t.buffers[1].address_kind[0], 1u);
    vkp_varying_table_place(&t, &items[0], 0x123, packed, 0);
    vkp_varying_table_place(&t, &items[1], 0x5E000, own, 4);
    EXPECT_EQ(t.inputs[0].buffer_format, 0u | 0x123u << 10);
    EXPECT_EQ(t.kind_input[3], 0);
    EXPECT_EQ(t.xfb_used, 1u);
    EXPECT_EQ(t.xfb[0].buffer_format, 1u | vkp_format_uint_word(3) << 10);
    EXPECT_EQ(t.xfb[0].offset, 8u);
    EXPECT_EQ(t.captures[0].buffer_format, 1u | vkp_format_uint_word(3) << 10);
    EXPECT_EQ(t.captures[0].offset, 4u);
    EXPECT_EQ(t.xfb_strides[1], 20u);
    EXPECT_EQ(t.xfb_buffer_count, 2u);
    vkp_varying_table_replicate(&t);
    /* Copy 1 starts after copy 0's three records: buffers 2 and 3. */
    EXPECT_EQ(t.outputs[3].buffer_format, 2u | 0x123u << 10);
    EXPECT_EQ(t.outputs[4].buffer_format, 3u | 0x5E000u << 10);
    EXPECT_EQ(t.outputs[4].offset, 4u);
    EXPECT_EQ(t.outputs[5].buffer_format, 2u | 0x123u << 10);
    /* The capture records follow the last copy and stay. */
    EXPECT_EQ(t.captures[0].buffer_format, 1u | vkp_format_uint_word(3) << 10);
    vkp_tracking_allocator_term(&a);
}

/* Through the compiler itself: a vertex stage without a stage interface
 * and the built-in fragment stage. */
TEST_F(vk_graphics_pipeline, the_compiler_builds_a_pipeline)
{
    vkp_compile_program_seam = cmpbe_compile_program;
    description d;
    const int32_t mode = 1;
    const VkSpecializationMapEntry entry = { 0, 0, 4 };
    const VkSpecializationInfo spec = { 1, &entry, 4, &mode };
    add_stage(d, VK_SHADER_STAGE_VERTEX_BIT, "gfx_loader.vert", &spec);
    VkPipeline p = VK_NULL_HANDLE;
    ASSERT_EQ(create(d, &p), VK_SUCCESS);
    const vkp_program_record *program = vkp_pipeline_program(p);
    EXPECT_EQ(program->stage_mask, (1u << VKP_STAGE_VERTEX) | (1u << VKP_STAGE_FRAGMENT));
    EXPECT_TRUE(program->programs[VKP_CODE_FRAGMENT]);
}

/* Through the compiler: a passthrough vertex stage with varyings of four
 * shapes (a vector, a pair, a flat integer, a matrix of two columns) and a
 * fragment stage writing render targets 0 and 2. The vector, pair and
 * matrix varyings the compiled vertex stage writes meet their fragment
 * inputs at the same place of the same buffer; the position has its own.
 * One-component varyings do not reach the containers' symbol tables yet,
 * so the flat integer is not checked here. */
TEST_F(vk_graphics_pipeline, compiled_stages_match_the_varying_table)
{
    vkp_compile_program_seam = cmpbe_compile_program;
    description d;
    compiled_passthrough(d, "all_varyings.frag");
    const VkPipeline p = create_ok(d);
    ASSERT_NE(p, VK_NULL_HANDLE);
    const vkp_program_record *program = vkp_pipeline_program(p);
    ASSERT_TRUE(program->programs[VKP_CODE_FRAGMENT]);
    ASSERT_EQ(program->interface_count, 1u);
    const vkp_varying_table &t = program->varyings[0];
    const vkp_link_interface &links = program->interfaces[0];
    struct expect { int32_t location; uint8_t components; uint8_t columns; };
    const expect cases[] = { { 0, 4, 1 }, { 1, 2, 1 }, { 2, 1, 1 }, { 3, 2, 2 } };
    for (const expect &c : cases) {
        SCOPED_TRACE(c.location);
        const vkp_varying *v = nullptr;
        for (uint32_t r = 0; r < links.count; ++r)
            if (links.records[r].location == c.location)
                v = &links.records[r];
        ASSERT_NE(v, nullptr);
        ASSERT_GE(v->output_index, 0);
        ASSERT_GE(v->input_index, 0);
        EXPECT_EQ(v->components, c.components);
        EXPECT_EQ(v->columns, c.columns);
        const vkp_attribute_record out = t.outputs[v->output_index];
        const vkp_attribute_record in = t.inputs[v->input_index];
        EXPECT_EQ(out.buffer_format, in.buffer_format);
        EXPECT_EQ(out.offset, in.offset);
        EXPECT_EQ(t.kinds[slot_of(out)], 3u);
    }
    const vkp_varying *position = varying_of_kind(program, 4);
    ASSERT_NE(position, nullptr);
    ASSERT_GE(position->output_index, 0);
    EXPECT_EQ(t.kinds[slot_of(t.outputs[position->output_index])], 1u);
    /* The compiler split the vertex stage into its position and attribute
     * halves: its draws are IDVS jobs, without a vertex job. */
    uint32_t needs_vertex_job = 1, uses_idvs = 0, secondary = 0;
    vkp_stage_programs_flag_query(program->programs, &needs_vertex_job, &uses_idvs, &secondary);
    EXPECT_EQ(uses_idvs, 1u);
    EXPECT_EQ(needs_vertex_job, 0u);
}

/* The flat integer feeds only an output at location 2, which the
 * one-target subpass has no render target for: the link drops the output,
 * then the varying in both stages, then the vertex input. */
TEST_F(vk_graphics_pipeline, a_varying_only_an_unused_output_reads_is_removed)
{
    vkp_compile_program_seam = cmpbe_compile_program;
    description d;
    compiled_passthrough(d, "two_colours.frag");
    const VkPipeline p = create_ok(d);
    ASSERT_NE(p, VK_NULL_HANDLE);
    const vkp_link_interface &links = vkp_pipeline_program(p)->interfaces[0];
    uint32_t kept = 0;
    for (uint32_t r = 0; r < links.count; ++r) {
        const vkp_varying &v = links.records[r];
        if (v.location == 2) {
            EXPECT_LT(v.output_index, 0);
            EXPECT_LT(v.input_index, 0);
        }
        kept += v.location == 1 && v.output_index >= 0 && v.input_index >= 0;
    }
    EXPECT_EQ(kept, 1u);
}

/* A draw's tables: each binding's buffer from the bound vertex buffer
 * (an unaligned one read from the boundary below, its low bytes added to
 * the attribute offsets), continuation slots between, and the divisor
 * pairs of a pipeline with a per-instance binding. */
TEST(vk_vertex_input, emit_reads_the_bound_buffers)
{
    vkp_vertex_input_state state = {};
    state.binding_count = 3;
    state.bindings[0] = { 0, 16, 0 };
    state.bindings[1] = { 1, 8, 1 };
    state.bindings[2] = { 2, 4, 0 };
    state.attribute_count = 3;
    state.attributes[0] = { 0, vkp_format_from_vk(VK_FORMAT_R32G32B32A32_SFLOAT), 0, 0 };
    state.attributes[1] = { 3, vkp_format_from_vk(VK_FORMAT_R32_UINT), 2, 4 };
    state.attributes[2] = { 1, vkp_format_from_vk(VK_FORMAT_R16G16_SFLOAT), 1, 2 };
    vkp_vertex_input_layout layout;
    ASSERT_EQ(vkp_vertex_input_build(&layout, &state, nullptr), 0);

    auto draw = std::make_unique<vkp_draw_state>();
    draw->vertex_buffers[0] = { 0x10000, 256, 0 };
    draw->vertex_buffers[1] = { 0x20000, 100, 0x24 };
    draw->vertex_buffers[2] = { 0x30040, 64, 0 };
    alignas(64) static uint8_t memory[1024];
    memset(memory, 0xEE, sizeof(memory));
    vkp_job_builder builder = {};
    builder.gpu = memory;
    vkp_vertex_input_tables out = {};
    vkp_vertex_input_emit(&layout, &builder, draw.get(), &out);

    ASSERT_EQ(out.slot_count, 5u);
    const vkp_attribute_buffer_record *b = out.buffers;
    EXPECT_EQ(b[0].address_kind[0], 0x10000u | 1u);
    EXPECT_EQ(b[0].stride, 16u);
    EXPECT_EQ(b[0].size, 256u);
    EXPECT_EQ(b[1].address_kind[0], 0x20u);
    EXPECT_EQ(b[2].address_kind[0], 0x20000u | 4u);
    EXPECT_EQ(b[2].stride, 8u);
    EXPECT_EQ(b[2].size, 100u);
    EXPECT_EQ(b[3].address_kind[0], 0x20u);
    EXPECT_EQ(b[4].address_kind[0], 0x30040u | 1u);
    EXPECT_EQ(b[4].size, 64u);
    ASSERT_EQ(out.record_count, 4u);
    EXPECT_EQ(out.records[0].offset, 0u);
    EXPECT_EQ(out.records[1].offset, 2u + 0x24u);
    EXPECT_EQ(slot_of(out.records[1]), 2u);
    EXPECT_EQ(out.records[3].offset, 4u);
    EXPECT_EQ(draw->tables[VKP_STAGE_VERTEX].attributes, reinterpret_cast<uintptr_t>(out.records));
    ASSERT_NE(out.divisors, nullptr);
    EXPECT_EQ(out.divisors[2 * 1], 2u + 0x24u);
    EXPECT_EQ(out.divisors[2 * 2 + 1], 1u);
    EXPECT_EQ(out.divisors[2 * 0 + 1], 0u);
    const vkp_job_request r = vkp_vertex_input_memory_req(&layout);
    EXPECT_LE(static_cast<size_t>(builder.gpu - memory), r.gpu.size + 64u);
}

/* ---- Draws ------------------------------------------------------------------- */

/* A draw of the passthrough pipeline writes its drawcall record, its
 * vertex-input views, its vertex and tiler jobs with both call descriptors
 * and hands them to the scheduler, within what it reserved. Indexed and
 * indirect draws are still refused, each with its reason. */
TEST_F(vk_graphics_pipeline, a_draw_writes_its_jobs)
{
    const VkPipeline p = passthrough_pipeline();
    ASSERT_NE(p, VK_NULL_HANDLE);
    VkCommandPool pool = VK_NULL_HANDLE;
    vkp_command_recorder *recorder = begin_drawing(p, &pool);
    ASSERT_NE(recorder, nullptr);
    vkp_draw_state *draw = &recorder->draw;
    draw->vertex_buffers[0] = { 0x10000, 3 * 32, 0 };
    /* A flipped framebuffer and an active occlusion query. */
    draw->fb_extra = 4;
    vkp_query query = {};
    query.result = 0x7000;
    draw->active_query = &query;
    draw->active_query_views = 1;
    draw->active_query_mode = 3;
    vkp_draw_params params = {};
    params.direct.count = 3;
    params.direct.instance_count = 1;
    const auto *pipeline = reinterpret_cast<const vkp_pipeline *>(p);
    /* Indexed and indirect draws record as direct ones do. */
    for (const uint8_t kind : { 0, 1, 2, 3 }) {
        vkp_draw_params q = params;
        q.indexed = kind & 1;
        q.is_indirect = kind >> 1;
        EXPECT_EQ(vkp_draw_unsupported_reason(pipeline, &q), nullptr) << int(kind);
    }

    vkp_job_builder builder;
    vkp_job_builder_init(&builder, recorder->memory, recorder->device);
    const vkp_job_request request = vkp_draw_requirements(pipeline, draw, &params, recorder);
    ASSERT_EQ(vkp_job_reserve(&builder, &request, recorder), VKP_OK);
    uint8_t *start = builder.gpu;
    vkp_emulation_record_draw(pipeline, &builder, draw, recorder, &params);
    EXPECT_LE((uint64_t)(builder.gpu - start), (uint64_t)request.gpu.size + request.gpu.alignment)
        << "the draw wrote past its reservation";
    vkp_job_commit(&builder);

    const vkp_draw_batch *batch = draw->scheduler.batch;
    ASSERT_NE(batch, nullptr);
    EXPECT_EQ(batch->draw_count, 1u);
    const auto *dc = reinterpret_cast<const drawcall_description *>((uintptr_t)batch->draw_records);
    const auto *vertex = reinterpret_cast<const uint8_t *>((uintptr_t)gpu_uvec2_get(dc->vertex_job_address));
    const auto *tiler = reinterpret_cast<const uint8_t *>((uintptr_t)gpu_uvec2_get(dc->tiler_job_address));
    /* A vertex program compiled for IDVS runs inside the IDVS job. */
    const vkp_program_record *program = vkp_pipeline_program(p);
    const bool idvs = program->programs[VKP_CODE_VERTEX]->flags & (1u << 11);
    ASSERT_NE(tiler, nullptr);
    ASSERT_EQ(vertex == nullptr, idvs);
    EXPECT_EQ(tiler[16], idvs ? 21u : 15u);
    if (vertex) {
        EXPECT_EQ(vertex[16], 11u);
    }
    uint32_t primitive_flags;
    memcpy(&primitive_flags, tiler + 40, 4);
    EXPECT_EQ(primitive_flags & 0xFFu, 8u) << "triangles";

    const auto *vdcd = reinterpret_cast<const gpu_dcd *>(vertex ? vertex + 64 : tiler + VKP_IDVS_VERTEX_CALL);
    EXPECT_EQ(vdcd->flags & 1u, 1u);
    EXPECT_EQ(gpu_uvec2_get(vdcd->rsd_address), program->programs[VKP_CODE_VERTEX]->descriptor_address);
    EXPECT_EQ(gpu_uvec2_get(vdcd->primary_attr_array_address), gpu_uvec2_get(dc->vertex_in_ad_address));
    EXPECT_EQ(gpu_uvec2_get(vdcd->primary_attr_buffer_array_address), gpu_uvec2_get(dc->vertex_in_abd_address));
    EXPECT_EQ(gpu_uvec2_get(vdcd->secondary_attr_buffer_array_address), gpu_uvec2_get(dc->vertex_out_abd_address));
    EXPECT_EQ(dc->vertex_out_abd_count, program->varyings[0].buffer_count);
    ASSERT_NE(gpu_uvec2_get(dc->vertex_in_abd_address), 0u);
    const auto *view = reinterpret_cast<const vkp_attribute_buffer_record *>(
        (uintptr_t)gpu_uvec2_get(dc->vertex_in_abd_address));
    EXPECT_EQ(view->address_kind[0] & ~0x3Fu, 0x10000u);
    EXPECT_EQ(view->stride, 32u);
    EXPECT_EQ(view->size, 96u);

    const auto *fdcd = reinterpret_cast<const gpu_dcd *>(tiler + 128);
    EXPECT_EQ(fdcd->flags & 3u, 3u);
    EXPECT_EQ((fdcd->flags >> 3) & 3u, 3u) << "a precise occlusion query";
    EXPECT_EQ((fdcd->flags >> 5) & 1u, 1u) << "counter-clockwise front faces, flipped";
    EXPECT_EQ(gpu_uvec2_get(fdcd->occlusion_query_result_address), 0x7000u);
    EXPECT_NE(gpu_uvec2_get(fdcd->rsd_address), 0u);
    EXPECT_NE(gpu_uvec2_get(fdcd->viewport_desc_address), 0u);
    uint32_t count;
    memcpy(&count, reinterpret_cast<const void *>((uintptr_t)gpu_uvec2_get(dc->param_buffer_address)), 4);
    EXPECT_EQ(count, 3u);

    /* An indexed draw adds its index scan: the scan's fields of the
     * drawcall description, a job on the scheduler's scan list reading the
     * bound indices through two views, all inside the reservation. */
    vkp_draw_state_set_index_buffer(draw, 0x20000, 116, 8, 2);
    vkp_draw_params indexed = params;
    indexed.indexed = 1;
    indexed.direct.count = 300;
    indexed.direct.first = 1;
    indexed.direct.vertex_offset = 3;
    vkp_job_builder_init(&builder, recorder->memory, recorder->device);
    const vkp_job_request indexed_request = vkp_draw_requirements(pipeline, draw, &indexed, recorder);
    EXPECT_GT(indexed_request.gpu.size, vkp_draw_requirements(pipeline, draw, &params, recorder).gpu.size);
    ASSERT_EQ(vkp_job_reserve(&builder, &indexed_request, recorder), VKP_OK);
    start = builder.gpu;
    vkp_emulation_record_draw(pipeline, &builder, draw, recorder, &indexed);
    EXPECT_LE((uint64_t)(builder.gpu - start), (uint64_t)indexed_request.gpu.size + indexed_request.gpu.alignment)
        << "the indexed draw wrote past its reservation";
    vkp_job_commit(&builder);
    ASSERT_EQ(batch->draw_count, 2u);
    const drawcall_description &idc = dc[1];
    EXPECT_EQ(idc.index_size, 2u);
    EXPECT_EQ(gpu_uvec2_get(idc.index_buffer_address), 0x20008u);
    EXPECT_EQ(idc.index_buffer_size, 54u) << "108 bound bytes of 2-byte indices";
    EXPECT_EQ(idc.index_scan_work_groups_log2, 1u) << "300 indices: two work groups";
    EXPECT_EQ(idc.index_scan_minimum, 0xFFFFFFFFu);
    EXPECT_EQ(idc.index_scan_maximum, 0u);
    EXPECT_EQ(idc.index_scan_restart_index, 0u);
    const uint8_t *scan = draw->scheduler.scan_jobs.last;
    ASSERT_NE(scan, nullptr);
    EXPECT_EQ(scan, draw->scheduler.scan_jobs.first) << "only the indexed draw scans";
    EXPECT_EQ(scan[16], 9u) << "a compute job";
    const auto *sdcd = reinterpret_cast<const gpu_dcd *>(scan + 64);
    const auto *index_view = reinterpret_cast<const vkp_attribute_buffer_record *>(
        (uintptr_t)gpu_uvec2_get(sdcd->primary_attr_buffer_array_address));
    const auto *index_records = reinterpret_cast<const vkp_attribute_record *>(
        (uintptr_t)gpu_uvec2_get(sdcd->primary_attr_array_address));
    EXPECT_EQ(index_view->address_kind[0], 0x20000u | 1u);
    EXPECT_EQ(index_view->stride, 2u);
    EXPECT_EQ(index_view->size, 8u + 108u);
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(index_records[k].buffer_format & 0x1FFu, 0u);
        EXPECT_EQ(index_records[k].offset, 8u);
    }
    EXPECT_NE(index_records[0].buffer_format, index_records[1].buffer_format) << "four and one components";

    draw->active_query = nullptr;
    vkDestroyCommandPool(device, pool, &cb);
}

/* One draw recorded into what vkp_draw_requirements reserved for it, which
 * it must not pass. */
void record_reserved_draw(const vkp_pipeline *pipeline, vkp_command_recorder *recorder, const vkp_draw_params &params)
{
    vkp_draw_state *draw = &recorder->draw;
    vkp_job_builder builder;
    vkp_job_builder_init(&builder, recorder->memory, recorder->device);
    const vkp_job_request request = vkp_draw_requirements(pipeline, draw, &params, recorder);
    ASSERT_EQ(vkp_job_reserve(&builder, &request, recorder), VKP_OK);
    const uint8_t *gpu = builder.gpu, *host = builder.host;
    vkp_emulation_record_draw(pipeline, &builder, draw, recorder, &params);
    ASSERT_LE((uint64_t)(builder.gpu - gpu), (uint64_t)request.gpu.size);
    if (host) {
        ASSERT_LE((uint64_t)(builder.host - host), (uint64_t)request.host.size);
    }
    vkp_job_commit(&builder);
}

/* What a draw reserves covers what it writes: a thousand draws of each
 * shape (direct, 16- and 32-bit indexed, indirect, indexed indirect, an
 * instanced one), across batch boundaries, each checked against its own
 * reservation in both parts of the command memory. */
TEST_F(vk_graphics_pipeline, a_thousand_draws_of_each_shape_stay_inside_their_reservations)
{
    const VkPipeline p = passthrough_pipeline();
    ASSERT_NE(p, VK_NULL_HANDLE);
    VkCommandPool pool = VK_NULL_HANDLE;
    vkp_command_recorder *recorder = begin_drawing(p, &pool);
    ASSERT_NE(recorder, nullptr);
    vkp_draw_state *draw = &recorder->draw;
    draw->vertex_buffers[0] = { 0x10000, 3 * 32, 0 };
    const auto *pipeline = reinterpret_cast<const vkp_pipeline *>(p);
    struct shape {
        const char *name;
        uint8_t indexed, indirect, index_size;
        uint32_t instances;
    } shapes[] = {
        { "direct", 0, 0, 0, 1 },         { "indexed 16-bit", 1, 0, 2, 1 }, { "indexed 32-bit", 1, 0, 4, 1 },
        { "indirect", 0, 1, 0, 1 },       { "indexed indirect", 1, 1, 4, 1 },
        { "instanced", 0, 0, 0, 7 },
    };
    for (const shape &s : shapes) {
        SCOPED_TRACE(s.name);
        draw->index_buffer = {};
        if (s.indexed)
            draw->index_buffer = { 0x20000, 64, 4096, s.index_size, {} };
        for (uint32_t n = 0; n < 1000; ++n) {
            vkp_draw_params params = {};
            params.indexed = s.indexed;
            params.is_indirect = s.indirect;
            if (s.indirect) {
                params.indirect.address = 0x30000;
                params.indirect.offset = 20ull * (n % 8);
                params.indirect.draw_count = 1;
                params.indirect.stride = 20;
            } else {
                params.direct.count = 3 + n % 5;
                params.direct.instance_count = s.instances;
                params.direct.first = n % 3;
            }
            ASSERT_NO_FATAL_FAILURE(record_reserved_draw(pipeline, recorder, params)) << "draw " << n;
        }
    }
    draw->index_buffer = {};
    vkDestroyCommandPool(device, pool, &cb);
}

uint16_t job_index(const uint8_t *job) { uint16_t v; memcpy(&v, job + VKP_JOB_INDEX, 2); return v; }
uint16_t job_dependency(const uint8_t *job) { uint16_t v; memcpy(&v, job + VKP_JOB_DEP1, 2); return v; }
const uint8_t *job_next(const uint8_t *job)
{
    uint64_t v;
    memcpy(&v, job + VKP_JOB_NEXT, 8);
    return reinterpret_cast<const uint8_t *>((uintptr_t)v);
}
const uint8_t *at_address(gpu_uvec2 a) { return reinterpret_cast<const uint8_t *>((uintptr_t)gpu_uvec2_get(a)); }

/* Geometry stages and adjacency topologies draw through the chain of jobs
 * that stands in for them between the vertex and the tiler job. For each
 * shape: the programs the pipeline binds, the static count table, and over
 * 200 draws (which must each stay inside what vkp_draw_requirements
 * reserved) the chain's jobs in order, all waiting on the geometry index,
 * the tiler job waiting on it, and the description's addresses. */
TEST_F(vk_graphics_pipeline, emulated_stages_record_their_chain_around_each_draw)
{
    vkp_internal_program_code_seam = [](uint32_t) { return true; };
    struct shape {
        const char *name;
        bool geometry, counting;
        VkPrimitiveTopology topology;
        bool restart, indexed;
        uint32_t jobs;                  /* the chain's */
        bool reorder;
    } shapes[] = {
        { "triangle list", true, false, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, false, false, 1, false },
        { "indexed triangle list", true, false, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, false, true, 1, false },
        { "triangle strip", true, false, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP, false, false, 2, true },
        { "restarted indexed strip", true, false, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP, true, true, 2, true },
        { "counted triangle list", true, true, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, false, false, 6, false },
        { "counted indexed fan", true, true, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN, false, true, 7, true },
        { "line strip with adjacency", false, false, VK_PRIMITIVE_TOPOLOGY_LINE_STRIP_WITH_ADJACENCY, false, false,
          1, false },
        { "indexed triangles with adjacency", false, false, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST_WITH_ADJACENCY,
          false, true, 1, false },
    };
    const vkp_meta_device_state *meta = vkp_device_from_handle(device)->context.backend;
    for (const shape &c : shapes) {
        SCOPED_TRACE(c.name);
        set_geometry(c.counting);
        description d;
        passthrough(d);
        if (c.geometry) {
            add_stage(d, VK_SHADER_STAGE_GEOMETRY_BIT, "gfx_passthrough.vert");
            std::swap(d.stages[1], d.stages[2]);
        }
        d.input_assembly.topology = c.topology;
        d.input_assembly.primitiveRestartEnable = c.restart;
        const VkPipeline p = create_ok(d);
        ASSERT_NE(p, VK_NULL_HANDLE);
        const auto *pipeline = reinterpret_cast<const vkp_pipeline *>(p);
        const vkp_pipeline_emulation &e = *vkp_pipeline_draw_parts_of(pipeline).emulation;
        EXPECT_EQ(e.stages.count_variant, c.counting);
        const struct { uint32_t slot, id; bool bound; } bindings[] = {
            { VKP_EMUL_SLOT_GEOM_REORDER, VKP_PROGRAM_geom_reorder, c.reorder },
            { VKP_EMUL_SLOT_GEOM_LAYER, VKP_PROGRAM_geom_layer, c.counting },
            { VKP_EMUL_SLOT_GEOM_BLOCK, VKP_PROGRAM_geom_block, c.counting },
            { VKP_EMUL_SLOT_GEOM_SUM, VKP_PROGRAM_geom_sum, c.counting },
            { VKP_EMUL_SLOT_GEOM_ALLOCATOR, VKP_PROGRAM_geom_allocator, c.counting },
            { VKP_EMUL_SLOT_REMOVE_ADJACENCY, VKP_PROGRAM_remove_adjacency, !c.geometry },
            { VKP_EMUL_SLOT_PG_PREPARE, VKP_PROGRAM_pg_query_prepare, !c.counting },
            { VKP_EMUL_SLOT_PG_QUERY, VKP_PROGRAM_pg_query, !c.counting },
        };
        for (const auto &b : bindings)
            EXPECT_EQ(e.bindings[b.slot].program, b.bound ? meta->programs[b.id] : nullptr) << "slot " << b.slot;
        if (c.geometry && !c.counting) {
            ASSERT_NE(e.static_counts, nullptr);
            EXPECT_EQ((uintptr_t)e.static_counts % 64, 0u);
            const uint32_t expected[6] = { 9, 2, 9, 5, 3, 6 };
            EXPECT_EQ(memcmp(e.static_counts, expected, sizeof(expected)), 0);
            /* The draws' passes read the table on the GPU. */
            uint32_t seen[6] = {};
            ASSERT_EQ(zuno_sim_gpu_read((uintptr_t)e.static_counts, seen, sizeof(seen)), 0) << "in GPU memory";
            EXPECT_EQ(memcmp(seen, expected, sizeof(expected)), 0);
        } else {
            EXPECT_EQ(e.static_counts, nullptr);
        }

        VkCommandPool pool = VK_NULL_HANDLE;
        vkp_command_recorder *recorder = begin_drawing(p, &pool);
        ASSERT_NE(recorder, nullptr);
        vkp_draw_state *draw = &recorder->draw;
        draw->vertex_buffers[0] = { 0x10000, 3 * 32, 0 };
        if (c.indexed)
            draw->index_buffer = { 0x20000, 72, 4096, 2, {} };
        /* A primitives-generated query is active (no entry point starts
         * one: the state is set here). */
        draw->capture.pg_result = 0x9000;
        for (uint32_t n = 0; n < 200; ++n) {
            vkp_draw_params params = {};
            params.indexed = c.indexed;
            params.direct.count = 6 + n % 7;
            params.direct.instance_count = 1 + n % 2;
            ASSERT_NO_FATAL_FAILURE(record_reserved_draw(pipeline, recorder, params)) << "draw " << n;
            if (n != 0 && n != 199)
                continue;

            const vkp_draw_batch *batch = draw->scheduler.batch;
            ASSERT_NE(batch, nullptr);
            const auto &dc = reinterpret_cast<const drawcall_description *>(
                (uintptr_t)batch->draw_records)[batch->draw_count - 1];
            const uint8_t *tiler = at_address(dc.tiler_job_address);
            EXPECT_EQ(job_dependency(tiler), VKP_EMUL_JOB_GEOMETRY);
            EXPECT_EQ(gpu_uvec2_get(dc.pg_query_address) != 0, !c.counting)
                << "a counting copy counts for the query itself";
            uint32_t primitive_flags;
            memcpy(&primitive_flags, tiler + 40, 4);
            const uint8_t *head = nullptr;
            if (c.geometry) {
                const auto *g = reinterpret_cast<const geom_description *>(at_address(dc.geom_address));
                ASSERT_NE(g, nullptr);
                EXPECT_EQ(at_address(g->first_tiler_job_address), tiler);
                EXPECT_EQ(gpu_uvec2_get(g->reorder_job_address) != 0, c.reorder);
                for (gpu_uvec2 a : { g->count_job_address, g->layer_job_address, g->block_job_address,
                                     g->sum_job_address })
                    EXPECT_EQ(gpu_uvec2_get(a) != 0, c.counting);
                EXPECT_EQ(gpu_uvec2_get(g->static_count_address), (uintptr_t)e.static_counts);
                EXPECT_EQ(g->invocations_per_primitive, 2u);
                EXPECT_EQ(g->input_primitive_type, e.geom_input_type);
                /* No subpass is begun: the description waits on the fix-up
                 * list for the layers of the next subpass. */
                EXPECT_EQ(g->layer_count, 0u);
                EXPECT_EQ(gpu_uvec2_get(g->tiler_job_array_address), 0u);
                ASSERT_NE(draw->geom_fixups, 0u);
                const auto *fixup = reinterpret_cast<const vkp_geom_fixup *>((uintptr_t)draw->geom_fixups);
                EXPECT_EQ(fixup->drawcall, (uintptr_t)&dc);
                EXPECT_EQ(fixup->kind, (uint32_t)VKP_GEOM_FIXUP_LAYERS);
                head = c.reorder ? at_address(g->reorder_job_address)
                       : c.counting ? at_address(g->count_job_address)
                                    : at_address(g->output_job_address);
                /* The stage jobs: one work group of the stage's two
                 * invocations, whose size the scheduler keeps when it
                 * sets the counts to (primitives, instances). */
                for (gpu_uvec2 a : { g->output_job_address, g->count_job_address }) {
                    if (!gpu_uvec2_get(a))
                        continue;
                    const auto *stage = reinterpret_cast<const gpu_compute_job *>(at_address(a));
                    EXPECT_EQ(stage->job_dims, 1u) << "size 2 x 1 x 1, counts 1 x 1 x 1";
                    EXPECT_EQ(stage->job_dims_split & 0x1Fu, 1u) << "the size's x field is one bit wide";
                    /* It reads the layout before it as its attributes
                     * and writes the last layout as its varyings. */
                    const gpu_dcd &call = stage->dcd;
                    EXPECT_NE(gpu_uvec2_get(call.primary_attr_array_address), 0u);
                    EXPECT_NE(gpu_uvec2_get(call.secondary_attr_array_address), 0u);
                    EXPECT_NE(gpu_uvec2_get(call.primary_attr_buffer_array_address), 0u);
                    EXPECT_NE(gpu_uvec2_get(call.secondary_attr_buffer_array_address),
                              gpu_uvec2_get(call.primary_attr_buffer_array_address));
                }
                /* The scan jobs' workgroup storage reaches the subpass's
                 * maximum, which the end of the subpass sizes. */
                EXPECT_EQ(draw->scheduler.workgroup_storage_max,
                          c.counting ? meta->programs[VKP_PROGRAM_geom_layer]->facts.compute_local_memory : 0u);
                if (c.counting) {
                    EXPECT_EQ(draw->scheduler.workgroup_storage_max, 128u);
                }
                EXPECT_EQ(primitive_flags & 0xFFu, 10u) << "the stage's triangle strips";
                if (c.indexed) {
                    /* The bound offset when the stage reads an index, not
                     * an address. */
                    const vkp_program_record *program = vkp_pipeline_program(p);
                    const bool reads_index = program->varyings[0].kind_input[VKP_VARYING_KIND_SPECIAL] >= 0;
                    EXPECT_EQ(dc.index_buffer_address.lo, reads_index || c.reorder ? 72u : 0u);
                    EXPECT_EQ(dc.index_buffer_address.hi, 1u);
                }
            } else {
                EXPECT_EQ(gpu_uvec2_get(dc.geom_address), 0u);
                EXPECT_EQ(primitive_flags & 0xFFu, c.topology == VK_PRIMITIVE_TOPOLOGY_LINE_STRIP_WITH_ADJACENCY
                                                       ? 2u : 8u) << "a plain list";
            }
            /* The chain follows the vertex job on the scheduler's list, the
             * counting pair after it. */
            if (!c.geometry) {
                for (head = draw->scheduler.ordered.first; head && job_index(head) != VKP_EMUL_JOB_GEOMETRY;)
                    head = job_next(head);
            }
            ASSERT_NE(head, nullptr);
            const uint8_t *job = head;
            for (uint32_t k = 0; k < c.jobs; ++k, job = job_next(job)) {
                ASSERT_NE(job, nullptr) << "job " << k;
                EXPECT_EQ(job_index(job), VKP_EMUL_JOB_GEOMETRY) << "job " << k;
                EXPECT_EQ(job[16], 9u) << "a compute job";
                if (k) {
                    EXPECT_EQ(job_dependency(job), VKP_EMUL_JOB_GEOMETRY) << "job " << k;
                }
                if (n == 0 && k == c.jobs - 1) {
                    const uint8_t *after = job_next(job);
                    EXPECT_TRUE(!after || job_index(after) != VKP_EMUL_JOB_GEOMETRY)
                        << "the chain has " << c.jobs << " jobs";
                }
            }
            if (!c.geometry) {
                EXPECT_TRUE(head[17] & 0x8) << "the removal pass gets bit 3";
            }
            if (n == 199 && c.geometry) {
                const auto *g = reinterpret_cast<const geom_description *>(at_address(dc.geom_address));
                const uint32_t views = draw->pass.view_records;
                draw->pass.view_records = 3;
                vkp_job_builder builder;
                vkp_job_builder_init(&builder, recorder->memory, recorder->device);
                vkp_job_request request = {};
                vkp_geom_fixups_request(draw->geom_fixups, 3, &request);
                EXPECT_GT(request.gpu.size, 0u);
                ASSERT_EQ(vkp_job_reserve(&builder, &request, recorder), VKP_OK);
                const uint8_t *gpu = builder.gpu;
                vkp_geom_fixups_complete(draw, &builder);
                EXPECT_LE((uint64_t)(builder.gpu - gpu), (uint64_t)request.gpu.size);
                vkp_job_commit(&builder);
                draw->pass.view_records = views;
                /* A counted stage that writes no layer keeps its one; the
                 * layers without a chain get no copy. */
                EXPECT_EQ(g->layer_count, c.counting ? 1u : 3u);
                const auto *array = reinterpret_cast<const uint64_t *>(at_address(g->tiler_job_array_address));
                ASSERT_NE(array, nullptr);
                EXPECT_EQ(array[0] | array[1], 0u);
                EXPECT_EQ(draw->geom_fixups, 0u);
            }
        }
        draw->index_buffer = {};
        vkDestroyCommandPool(device, pool, &cb);
    }
    vkp_internal_program_code_seam = vkp_internal_program_has_code;
}

/* A geometry draw into a framebuffer of three layers: the description
 * takes the layer count, and layers 1 and 2 each draw a copy of the tiler
 * job in their own chain, with their own render-target words, the array
 * naming the copies. A stage with a counting copy that writes no layer
 * has its scan sized for one layer: it keeps one, and its copies are null
 * jobs. */
TEST_F(vk_graphics_pipeline, a_layered_geometry_draw_reaches_every_layer)
{
    vkp_internal_program_code_seam = [](uint32_t) { return true; };
    for (const bool counting : { false, true }) {
        SCOPED_TRACE(counting ? "counting copy, no layer written" : "static counts");
        set_geometry(counting);
        description d;
        passthrough(d);
        add_stage(d, VK_SHADER_STAGE_GEOMETRY_BIT, "gfx_passthrough.vert");
        std::swap(d.stages[1], d.stages[2]);
        const VkPipeline p = create_ok(d);
        ASSERT_NE(p, VK_NULL_HANDLE);

        colour_target target;
        ASSERT_NO_FATAL_FAILURE(make_target(3, &target));
        const VkFramebuffer framebuffer = target.framebuffer;

        VkCommandPool pool = VK_NULL_HANDLE;
        VkCommandBuffer buffer = VK_NULL_HANDLE;
        vkp_command_recorder *recorder = begin_drawing(p, &pool, &buffer);
        ASSERT_NE(recorder, nullptr);
        begin_pass(buffer, framebuffer);
        vkCmdBindPipeline(buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, p);
        vkp_draw_state *draw = &recorder->draw;
        ASSERT_EQ(draw->pass.view_records, 3u);
        vkCmdDraw(buffer, 3, 1, 0, 0);
        const vkp_draw_batch *batch = draw->scheduler.batch;
        ASSERT_NE(batch, nullptr);
        const auto &dc = reinterpret_cast<const drawcall_description *>((uintptr_t)batch->draw_records)[0];
        const auto *g = reinterpret_cast<const geom_description *>(at_address(dc.geom_address));
        ASSERT_NE(g, nullptr);
        ASSERT_EQ(gpu_uvec2_get(g->count_job_address) != 0, counting);
        EXPECT_EQ(g->layer_count, counting ? 1u : 3u);
        EXPECT_EQ(draw->geom_fixups, 0u) << "layer 0 had its chain";
        const auto *array = reinterpret_cast<const uint64_t *>(at_address(g->tiler_job_array_address));
        ASSERT_NE(array, nullptr);
        const uint8_t *tiler = at_address(dc.tiler_job_address);
        for (uint32_t k = 1; k < 3; ++k) {
            const auto *copy = reinterpret_cast<const uint8_t *>((uintptr_t)array[k - 1]);
            ASSERT_NE(copy, nullptr) << k;
            EXPECT_EQ(copy[16], counting ? 3u : tiler[16]) << "a copy of the tiler job, or a null job";
            EXPECT_EQ(memcmp(copy + 128, tiler + 128, 64), 0) << "the same fragment call";
            EXPECT_EQ(memcmp(copy + 240, &draw->views[k].target_words[0], 8), 0) << "layer " << k << "'s target";
            EXPECT_EQ((uintptr_t)draw->views[k].chain->last_job, (uintptr_t)copy) << "in layer " << k << "'s chain";
        }
        vkCmdEndRenderPass(buffer);
        EXPECT_EQ(vkEndCommandBuffer(buffer), VK_SUCCESS);
        vkDestroyCommandPool(device, pool, &cb);
        destroy_target(target);
    }
    vkp_internal_program_code_seam = vkp_internal_program_has_code;
}

// }

/* The control stage's six levels (four outer, two inner) as its
 * specialization constants 0..5. */
static VkSpecializationInfo tess_level_spec(const float (&levels)[6], VkSpecializationMapEntry (&entries)[6])
{
    for (uint32_t k = 0; k < 6; ++k)
        entries[k] = { k, 4 * k, 4 };
    return { 6, entries, sizeof(levels), levels };
}

/* The points (position, colour) the geometry-stage pixel tests draw: a
 * depth of 0.5 gives the counted stages one quad a point. */
const float QUAD_POINTS[4][8] = {
    { -0.5f, -0.5f, 0.5f, 1.0f, 1.0f, 0.0f, 0.5f, 1.0f },
    { 0.5f, 0.25f, 0.5f, 1.0f, 0.0f, 0.0f, 1.0f, 1.0f },
    { -0.5f, 0.5f, 0.5f, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f },
    { 0.5f, -0.75f, 0.5f, 1.0f, 1.0f, 1.0f, 0.0f, 1.0f },
};

/* Pixels through the geometry stage: the real compiler's points-to-strips
 * shaders (one with static counts, which size its outputs, and one whose
 * counts its counting copy finds at draw time) turn the
 * points of a draw into 16 x 16 pixel quads of their colours on a linear
 * target. A direct draw reads the implicit index view, an indexed one a
 * view on the index buffer, whose values name vertex-output slots counted
 * from the draw's lowest index. The quads' edges lie on pixel boundaries,
 * so every pixel is wholly a quad's or the clear colour's; the row padding
 * and the memory after the image keep their guard bytes, and every job
 * ran. A stage that writes no layer, drawn into three layers, draws layer
 * 0 alone: the others keep the clear colour. Two stages write layers, one
 * with static counts (every point's quad in each layer, moved right by
 * four pixels a layer) and one counted (a point's quads in the layer its
 * colour names); they draw into three layers only, also from a secondary
 * command buffer, which learns the framebuffer's layers when the primary
 * executes it. Line strips and triangle strips that restart reach their
 * stages as the lines and triangles they make (the reorder pass), each
 * drawn as a quad at its first vertex in its last vertex's colour (a
 * triangle with adjacency in its third edge's neighbour's), through static
 * counts and counted ones. The four points as one tessellated patch
 * (levels 1, point mode) reach both layered stages as the same points,
 * also from a secondary. */
TEST_F(vk_graphics_pipeline, a_geometry_stage_draws_its_quads)
{
    vkp_compile_program_seam = cmpbe_compile_program;
    /* `static_counts` is the count table of a stage without a counting
     * copy (four vertices and five indices, the strip and its restart, a
     * layer; SPIR-V stages give no primitive count); `layers` the mask of
     * layers each point's quads reach, `shift` the pixels a quad moves
     * right a layer. */
    struct pipeline_case {
        const char *name, *shader;
        VkPrimitiveTopology topology;
        bool restart, counted;
        uint32_t static_counts[7];
        uint32_t layers[4] = { 1, 1, 1, 1 };
        uint32_t shift = 0;
        /* The points as one patch at levels 1 through a point-mode
         * evaluation stage (gfx_tess_quad_corners.tese), which gives the
         * four control points back in their colours. */
        bool tessellated = false;
    };
    const pipeline_case pipelines[] = {
        { "static counts", "gfx_point_quads.geom", VK_PRIMITIVE_TOPOLOGY_POINT_LIST, false, false,
          { 4, 1, 5, 0, 5 } },
        /* Its quads the point's depth counts: its counting copy, the scan
         * and the allocator size the outputs. */
        { "counted", "gfx_point_quads_counted.geom", VK_PRIMITIVE_TOPOLOGY_POINT_LIST, false, true, {} },
        { "static counts, every layer", "gfx_point_quads_layers.geom", VK_PRIMITIVE_TOPOLOGY_POINT_LIST, false,
          false, { 12, 3, 15, 0, 5, 5, 5 }, { 7, 7, 7, 7 }, 4 },
        { "counted, the colour's layer", "gfx_point_quads_layer_counted.geom", VK_PRIMITIVE_TOPOLOGY_POINT_LIST,
          false, true, {}, { 2, 1, 2, 4 } },
        { "line strip", "gfx_line_quads.geom", VK_PRIMITIVE_TOPOLOGY_LINE_STRIP, false, false, { 4, 1, 5, 0, 5 } },
        { "triangle strip with restart", "gfx_triangle_quads.geom", VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP, true,
          false, { 4, 1, 5, 0, 5 } },
        { "counted triangle strip with restart", "gfx_triangle_quads_counted.geom",
          VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP, true, true, {} },
        { "triangle strip with adjacency", "gfx_adjacency_quads.geom",
          VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP_WITH_ADJACENCY, false, false, { 4, 1, 5, 0, 5 } },
        { "triangle fan", "gfx_triangle_quads.geom", VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN, false, false,
          { 4, 1, 5, 0, 5 } },
        { "tessellated points, every layer", "gfx_point_quads_layers.geom", VK_PRIMITIVE_TOPOLOGY_PATCH_LIST, false,
          false, { 12, 3, 15, 0, 5, 5, 5 }, { 7, 7, 7, 7 }, 4, true },
        { "tessellated points, counted, the colour's layer", "gfx_point_quads_layer_counted.geom",
          VK_PRIMITIVE_TOPOLOGY_PATCH_LIST, false, true, {}, { 2, 1, 2, 4 }, 0, true },
    };
    for (const pipeline_case &pc : pipelines) {
        SCOPED_TRACE(pc.name);
        const bool counted = pc.counted;
        const bool layered = pc.layers[0] != 1;
        description d;
        VkPipelineTessellationStateCreateInfo tess;
        const float levels[6] = { 1, 1, 1, 1, 1, 1 };
        VkSpecializationMapEntry entries[6];
        const VkSpecializationInfo spec = tess_level_spec(levels, entries);
        if (pc.tessellated) {
            describe_compiled_tessellation(d, tess, module("gfx_tess_levels.tesc"), &spec,
                                           module("gfx_tess_quad_corners.tese"), 4, module(pc.shader));
        } else {
            passthrough(d);
            add_stage(d, VK_SHADER_STAGE_GEOMETRY_BIT, pc.shader);
            std::swap(d.stages[1], d.stages[2]);
            d.input_assembly.topology = pc.topology;
            d.input_assembly.primitiveRestartEnable = pc.restart;
        }
        const VkPipeline p = create_ok(d);
        ASSERT_NE(p, VK_NULL_HANDLE);
        const vkp_pipeline_emulation &e = *vkp_pipeline_draw_parts_of(reinterpret_cast<const vkp_pipeline *>(p)).emulation;
        ASSERT_EQ(e.stages.count_variant, counted);
        if (!counted) {
            ASSERT_NE(e.static_counts, nullptr);
            const uint32_t words = 4 + pc.static_counts[1];
            EXPECT_EQ(memcmp(e.static_counts, pc.static_counts, 4 * words), 0);
        }

        constexpr uint32_t SIZE = 64;
        constexpr uint8_t GUARD = 0xA5;
        constexpr VkDeviceSize INDICES = 256;
        /* One target of one layer, one of three. */
        colour_target targets[2];
        VkMemoryRequirements reqs[2];
        uint8_t *mapped_pixels[2] = {};
        for (uint32_t t = 0; t < 2; ++t) {
            ASSERT_NO_FATAL_FAILURE(make_target(t ? 3 : 1, &targets[t], VK_IMAGE_TILING_LINEAR));
            vkGetImageMemoryRequirements(device, targets[t].image, &reqs[t]);
            ASSERT_EQ(vkMapMemory(device, targets[t].memory, 0, VK_WHOLE_SIZE, 0,
                                  reinterpret_cast<void **>(&mapped_pixels[t])),
                      VK_SUCCESS);
        }

        /* The points (position, colour) and their quads' corners; the indices
         * follow at byte 256. */
        VkBuffer vertices;
        VkDeviceMemory memory;
        uint8_t *mapped = static_cast<uint8_t *>(mapped_buffer(
            512, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT, &vertices, &memory));
        ASSERT_NE(mapped, nullptr);
        memcpy(mapped, QUAD_POINTS, sizeof(QUAD_POINTS));
        const uint8_t colours[4][4] = {
            { 0xFF, 0x00, 0x80, 0xFF }, { 0x00, 0x00, 0xFF, 0xFF }, { 0x00, 0xFF, 0x00, 0xFF }, { 0xFF, 0xFF, 0x00, 0xFF },
        };
        const uint32_t corners[4][2] = { { 8, 8 }, { 40, 32 }, { 8, 40 }, { 40, 0 } };
        const uint8_t clear[4] = {};

        /* index_type 0 draws directly from `first`; the others draw `count`
         * indices from `first` with `vertex_offset` added. `drawn` is the
         * mask of points whose quads appear (in the stage's layers of a
         * target of `layers` layers; none for an empty draw, which loses
         * nothing to its unfilled layer copies), in their colours; or
         * `quads` are the quads (in layer 0), each {at the point, in the
         * colour of the point}. A draw from a secondary command buffer when
         * `secondary`. */
        struct draw_case {
            const char *name;
            VkIndexType index_type;
            bool indexed;
            uint32_t indices[8];
            uint32_t count, first;
            int32_t vertex_offset;
            uint32_t drawn;
            uint32_t layers = 1;
            std::vector<std::array<uint32_t, 2>> quads = {};
            uint32_t instances = 1; /* each draws the same quads */
            bool secondary = false;
            VkCommandBufferUsageFlags secondary_usage = 0;
        };
        const draw_case point_cases[] = {
            { "direct", VK_INDEX_TYPE_UINT16, false, {}, 2, 0, 0, 0x3 },
            { "direct from vertex 2", VK_INDEX_TYPE_UINT16, false, {}, 2, 2, 0, 0xC },
            { "u16, two vertices", VK_INDEX_TYPE_UINT16, true, { 1, 0 }, 2, 0, 0, 0x3 },
            { "u16, two vertices in order", VK_INDEX_TYPE_UINT16, true, { 0, 1 }, 2, 0, 0, 0x3 },
            { "u16, one vertex", VK_INDEX_TYPE_UINT16, true, { 0, 0 }, 2, 0, 0, 0x1 },
            { "u16, lowest index 2", VK_INDEX_TYPE_UINT16, true, { 3, 2 }, 2, 0, 0, 0xC },
            { "u16, from index 2", VK_INDEX_TYPE_UINT16, true, { 0, 0, 3, 1 }, 2, 2, 0, 0xA },
            { "u32, one vertex, lowest index 1", VK_INDEX_TYPE_UINT32, true, { 1, 1 }, 2, 0, 0, 0x2 },
            { "u32, two vertices", VK_INDEX_TYPE_UINT32, true, { 0, 3 }, 2, 0, 0, 0x9 },
            { "u32, base vertex 1", VK_INDEX_TYPE_UINT32, true, { 1, 2 }, 2, 0, 1, 0xC },
            { "u16, base vertex 2 from index 1", VK_INDEX_TYPE_UINT16, true, { 1, 0, 1 }, 2, 1, 2, 0xC },
            { "direct into three layers", VK_INDEX_TYPE_UINT16, false, {}, 2, 0, 0, 0x3, 3 },
            { "four points into three layers", VK_INDEX_TYPE_UINT16, false, {}, 4, 0, 0, 0xF, 3 },
            { "nothing into three layers", VK_INDEX_TYPE_UINT16, false, {}, 0, 0, 0, 0x0, 3 },
            { "four points into three layers, in a secondary", VK_INDEX_TYPE_UINT16, false, {}, 4, 0, 0, 0xF, 3, {}, 1,
              true },
            { "u32 into three layers, in a secondary", VK_INDEX_TYPE_UINT32, true, { 3, 0, 2 }, 3, 0, 0, 0xD, 3, {}, 1,
              true },
            /* Recorded again for each submission. */
            { "four points into three layers, in a simultaneous-use secondary", VK_INDEX_TYPE_UINT16, false, {}, 4,
              0, 0, 0xF, 3, {}, 1, true, VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT },
        };
        /* Line strip k is (k, k + 1); triangle strip k (k, k + 1, k + 2)
         * for even k, (k, k + 2, k + 1) for odd k, in each run between
         * restarts. */
        constexpr uint32_t R16 = 0xFFFF, R32 = 0xFFFFFFFFu;
        const draw_case line_cases[] = {
            { "direct", VK_INDEX_TYPE_UINT16, false, {}, 4, 0, 0, 0, 1, { { 0, 1 }, { 1, 2 }, { 2, 3 } } },
            { "u16", VK_INDEX_TYPE_UINT16, true, { 3, 1, 0 }, 3, 0, 0, 0, 1, { { 3, 1 }, { 1, 0 } } },
            { "u32 from index 1", VK_INDEX_TYPE_UINT32, true, { 2, 0, 2, 3 }, 3, 1, 0, 0, 1, { { 0, 2 }, { 2, 3 } } },
        };
        const draw_case strip_cases[] = {
            { "direct", VK_INDEX_TYPE_UINT16, false, {}, 4, 0, 0, 0, 1, { { 0, 2 }, { 1, 2 } } },
            { "u16, two runs", VK_INDEX_TYPE_UINT16, true, { 0, 1, 2, 3, R16, 3, 2, 0 }, 8, 0, 0, 0, 1,
              { { 0, 2 }, { 1, 2 }, { 3, 0 } } },
            { "u32, a run too short, then one", VK_INDEX_TYPE_UINT32, true, { 2, R32, 3, 1, 0 }, 5, 0, 0, 0, 1,
              { { 3, 0 } } },
            { "u16, base vertex 1, restarts only", VK_INDEX_TYPE_UINT16, true, { R16, 0, 2, R16, 2, 1, 0, R16 }, 8,
              0, 1, 0, 1, { { 3, 1 } } },
            { "u16, two runs, three instances", VK_INDEX_TYPE_UINT16, true, { 0, 1, 2, 3, R16, 3, 2, 0 }, 8, 0, 0, 0,
              1, { { 0, 2 }, { 1, 2 }, { 3, 0 } }, 3 },
        };
        /* Strip triangle k: (a, a - 2, a + 2, a + 6, a + 4, a + 3) for even
         * k, a = 2k (1 for a - 2 of the first, a + 5 for a + 6 of the
         * last), and (a, a + 3, a + 4, a + 6, a + 2, a - 2) for odd k. */
        const draw_case adjacency_cases[] = {
            { "u16, two triangles", VK_INDEX_TYPE_UINT16, true, { 0, 1, 2, 3, 1, 0, 3, 2 }, 8, 0, 0, 0, 1,
              { { 0, 3 }, { 2, 0 } } },
            { "u32, one triangle", VK_INDEX_TYPE_UINT32, true, { 1, 2, 3, 0, 2, 1 }, 6, 0, 0, 0, 1, { { 1, 0 } } },
        };
        /* Fan triangle k: (k + 1, k + 2, 0). */
        const draw_case fan_cases[] = {
            { "direct", VK_INDEX_TYPE_UINT16, false, {}, 4, 0, 0, 0, 1, { { 1, 0 }, { 2, 0 } } },
            { "u16", VK_INDEX_TYPE_UINT16, true, { 3, 0, 1, 2 }, 4, 0, 0, 0, 1, { { 0, 3 }, { 1, 3 } } },
        };
        const auto listed = [](const auto &from) { return std::vector<draw_case>(std::begin(from), std::end(from)); };
        const std::vector<draw_case> cases =
            pc.topology == VK_PRIMITIVE_TOPOLOGY_POINT_LIST || pc.tessellated ? listed(point_cases)
            : pc.topology == VK_PRIMITIVE_TOPOLOGY_LINE_STRIP ? listed(line_cases)
            : pc.topology == VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN ? listed(fan_cases)
            : pc.restart ? listed(strip_cases)
                         : listed(adjacency_cases);

        const int fd = vkp_device_from_handle(device)->context.context->base.fd;
        const uint32_t kinds[] = { ZUNO_SIM_JOB_COMPUTE, ZUNO_SIM_JOB_VERTEX, ZUNO_SIM_JOB_TILER,
                                   ZUNO_SIM_JOB_FRAGMENT };
        for (const draw_case &c : cases) {
            SCOPED_TRACE(c.name);
            if (layered && c.layers != 3)
                continue;
            /* A patch is the four points of a direct draw. */
            if (pc.tessellated && (c.indexed || c.count != 4 || c.first != 0))
                continue;
            if (c.indexed) {
                for (uint32_t i = 0; i < 8; ++i) {
                    if (c.index_type == VK_INDEX_TYPE_UINT16) {
                        const uint16_t v = (uint16_t)c.indices[i];
                        memcpy(mapped + INDICES + 2 * i, &v, 2);
                    } else {
                        memcpy(mapped + INDICES + 4 * i, &c.indices[i], 4);
                    }
                }
            }
            const colour_target &target = targets[c.layers > 1];
            const VkMemoryRequirements &req = reqs[c.layers > 1];
            uint8_t *const pixels = mapped_pixels[c.layers > 1];
            memset(pixels, GUARD, (size_t)req.size);
            VkCommandPool pool = VK_NULL_HANDLE;
            VkCommandBuffer buffer = VK_NULL_HANDLE;
            ASSERT_NE(begin_drawing(p, &pool, &buffer), nullptr);
            VkCommandBuffer secondary = VK_NULL_HANDLE;
            VkCommandBuffer drawing = buffer;
            if (c.secondary) {
                ASSERT_NO_FATAL_FAILURE(begin_secondary(pool, target.framebuffer, &secondary, c.secondary_usage));
                vkCmdBindPipeline(secondary, VK_PIPELINE_BIND_POINT_GRAPHICS, p);
                drawing = secondary;
            } else {
                begin_pass(buffer, target.framebuffer);
            }
            const VkDeviceSize offset = 0;
            vkCmdBindVertexBuffers(drawing, 0, 1, &vertices, &offset);
            if (c.indexed) {
                vkCmdBindIndexBuffer(drawing, vertices, INDICES, c.index_type);
                vkCmdDrawIndexed(drawing, c.count, c.instances, c.first, c.vertex_offset, 0);
            } else {
                vkCmdDraw(drawing, c.count, c.instances, c.first, 0);
            }
            const auto execute = [&](VkCommandBuffer primary) {
                begin_pass(primary, target.framebuffer, VK_SUBPASS_CONTENTS_SECONDARY_COMMAND_BUFFERS);
                vkCmdExecuteCommands(primary, 1, &secondary);
            };
            if (c.secondary) {
                ASSERT_EQ(vkEndCommandBuffer(secondary), VK_SUCCESS);
                execute(buffer);
            }
            vkCmdEndRenderPass(buffer);
            ASSERT_EQ(vkEndCommandBuffer(buffer), VK_SUCCESS);
            /* A secondary's draws are submitted twice (the copies its
             * execution made keep their kinds), then executed by a primary
             * recorded anew, which the secondary's descriptions now
             * follow: every run draws the same pixels. */
            VkCommandPool other_pool = VK_NULL_HANDLE;
            for (uint32_t run = 0; run < (c.secondary ? 3u : 1u); ++run) {
                SCOPED_TRACE(run == 0 ? "first submission" : run == 1 ? "submitted again" : "another primary");
                if (run)
                    memset(pixels, GUARD, (size_t)req.size);
                if (run == 2) {
                    ASSERT_NE(begin_drawing(p, &other_pool, &buffer), nullptr);
                    execute(buffer);
                    vkCmdEndRenderPass(buffer);
                    ASSERT_EQ(vkEndCommandBuffer(buffer), VK_SUCCESS);
                }
                std::vector<zuno_sim_job_counts> before;
                for (const uint32_t kind : kinds)
                    before.push_back(zuno_sim_get_job_counts(fd, kind));
                ASSERT_NO_FATAL_FAILURE(submit_and_wait(buffer));
                for (size_t i = 0; i < before.size(); ++i) {
                    const zuno_sim_job_counts after = zuno_sim_get_job_counts(fd, kinds[i]);
                    EXPECT_EQ(after.unmodelled, before[i].unmodelled) << "job type " << kinds[i];
                    /* An empty draw's vertex and tiler jobs are null jobs. */
                    const bool drawing = kinds[i] == ZUNO_SIM_JOB_VERTEX || kinds[i] == ZUNO_SIM_JOB_TILER;
                    if (c.drawn || !c.quads.empty() || !drawing) {
                        EXPECT_GT(after.modelled, before[i].modelled) << "job type " << kinds[i];
                    }
                }

                uint32_t wrong = 0, covered = 0;
                VkSubresourceLayout rows = {};
                for (uint32_t layer = 0; layer < c.layers; ++layer) {
                    const VkImageSubresource sub = { VK_IMAGE_ASPECT_COLOR_BIT, 0, layer };
                    vkGetImageSubresourceLayout(device, target.image, &sub, &rows);
                    for (uint32_t y = 0; y < SIZE; ++y) {
                        const uint8_t *row = pixels + rows.offset + y * rows.rowPitch;
                        for (uint32_t x = 0; x < SIZE; ++x) {
                            const uint8_t *want = clear;
                            for (uint32_t q = 0; q < 4; ++q)
                                if ((c.drawn >> q & 1) && (pc.layers[q] >> layer & 1) &&
                                    x - corners[q][0] - pc.shift * layer < 16 && y - corners[q][1] < 16)
                                    want = colours[q];
                            for (const std::array<uint32_t, 2> &quad : c.quads)
                                if (layer == 0 && x - corners[quad[0]][0] < 16 && y - corners[quad[0]][1] < 16)
                                    want = colours[quad[1]];
                            covered += want != clear;
                            if (memcmp(row + 4 * x, want, 4) != 0 && wrong++ < 4)
                                ADD_FAILURE() << "layer " << layer << " pixel (" << x << ", " << y << ") is "
                                              << std::hex
                                              << (uint32_t)row[4 * x] << " " << (uint32_t)row[4 * x + 1] << " "
                                              << (uint32_t)row[4 * x + 2] << " " << (uint32_t)row[4 * x + 3];
                        }
                        for (VkDeviceSize i = 4 * SIZE; i < rows.rowPitch && y + 1 < SIZE; ++i)
                            wrong += row[i] != GUARD;
                    }
                }
                /* The memory after the last layer. */
                for (VkDeviceSize i = rows.offset + rows.size; i < req.size; ++i)
                    wrong += pixels[i] != GUARD;
                EXPECT_EQ(wrong, 0u);
                uint32_t quads = (uint32_t)c.quads.size();
                for (uint32_t q = 0; q < 4; ++q)
                    quads += (c.drawn >> q & 1) *
                             (uint32_t)__builtin_popcount(pc.layers[q] & ((1u << c.layers) - 1));
                EXPECT_EQ(covered, quads * 16 * 16);
            }
            vkDestroyCommandPool(device, other_pool, &cb);
            vkDestroyCommandPool(device, pool, &cb);
        }

        vkDestroyBuffer(device, vertices, &cb);
        vkFreeMemory(device, memory, &cb);
        for (const colour_target &t : targets) {
            vkUnmapMemory(device, t.memory);
            destroy_target(t);
        }
    }
}


/* The device offers neither multiview geometry nor multiview tessellation:
 * a pipeline with either stage in a subpass of two views is refused (its
 * emulating passes would run once for both views and fault the queue),
 * while the same subpass takes a pipeline without them. */
TEST_F(vk_graphics_pipeline, geometry_and_tessellation_in_a_multiview_subpass_are_refused)
{
    vkp_compile_program_seam = cmpbe_compile_program;
    const VkRenderPass rp = make_pass(true, false, 0x3);
    ASSERT_NE(rp, VK_NULL_HANDLE);

    description plain, geometry;
    passthrough(plain);
    passthrough(geometry);
    add_stage(geometry, VK_SHADER_STAGE_GEOMETRY_BIT, "gfx_point_quads.geom");
    std::swap(geometry.stages[1], geometry.stages[2]);
    geometry.input_assembly.topology = VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
    quad_patch patch;
    describe_quad_patch(patch, 2.0f, VK_NULL_HANDLE);
    const struct {
        const char *name;
        description *d;
        VkResult result;
    } cases[] = { { "no emulated stage", &plain, VK_SUCCESS },
                  { "a geometry stage", &geometry, VK_ERROR_INITIALIZATION_FAILED },
                  { "tessellation stages", &patch.d, VK_ERROR_INITIALIZATION_FAILED } };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VkPipeline p = VK_NULL_HANDLE;
        EXPECT_EQ(create(*c.d, &p, rp), c.result);
        EXPECT_EQ(p == VK_NULL_HANDLE, c.result != VK_SUCCESS);
    }
    /* The fixture's single-view pass takes the same geometry pipeline. */
    VkPipeline single = VK_NULL_HANDLE;
    EXPECT_EQ(create(geometry, &single), VK_SUCCESS);
    vkDestroyRenderPass(device, rp, &cb);
}

/* An indirect draw through a counted geometry stage, submitted again with
 * other counts: each run draws its own points' quads, a run with no
 * vertex none (its allocator sizes nothing from the run before), and the
 * run after it draws again. */
TEST_F(vk_graphics_pipeline, an_indirect_geometry_draw_follows_each_run_s_counts)
{
    /* The points, then the draw's command at byte 256. */
    constexpr VkDeviceSize COMMAND = 256;
    counted_quads q;
    ASSERT_NO_FATAL_FAILURE(
        begin_counted_quads(&q, COMMAND + 16, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT));
    memcpy(q.mapped, QUAD_POINTS, sizeof(QUAD_POINTS));
    vkCmdDrawIndirect(q.primary, q.buffer, COMMAND, 1, 16);
    vkCmdEndRenderPass(q.primary);
    ASSERT_EQ(vkEndCommandBuffer(q.primary), VK_SUCCESS);
    /* The quads' colours, as the stage writes them. */
    const uint32_t colours[4] = { 0xFF8000FFu, 0xFFFF0000u, 0xFF00FF00u, 0xFF00FFFFu };
    for (const uint32_t count : { 4u, 0u, 2u }) {
        SCOPED_TRACE(count);
        const uint32_t command[4] = { count, 1, 0, 0 };
        memcpy(q.mapped + COMMAND, command, sizeof(command));
        memset(q.pixels, 0xA5, (size_t)q.req.size);
        ASSERT_NO_FATAL_FAILURE(submit_and_wait(q.primary));
        uint32_t seen[4] = {}, clear = 0;
        VkSubresourceLayout rows = {};
        const VkImageSubresource sub = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 0 };
        vkGetImageSubresourceLayout(device, q.target.image, &sub, &rows);
        for (uint32_t y = 0; y < 64; ++y)
            for (uint32_t x = 0; x < 64; ++x) {
                uint32_t pixel;
                memcpy(&pixel, q.pixels + rows.offset + y * rows.rowPitch + 4 * x, 4);
                clear += pixel == 0;
                for (uint32_t k = 0; k < 4; ++k)
                    seen[k] += pixel == colours[k];
            }
        for (uint32_t k = 0; k < 4; ++k)
            EXPECT_EQ(seen[k], k < count ? 256u : 0u) << "point " << k;
        EXPECT_EQ(clear, 64 * 64 - 256 * count);
    }
    destroy_counted_quads(q);
}

/* Indirect draws through each geometry path, one command buffer submitted
 * again with other parameters: a run that draws, one with nothing to draw
 * (an empty draw, whose jobs the draw scheduler nulls, or indices whose
 * restarts leave no primitive, whose jobs the reorder pass nulls), and
 * one that draws again. After each run every pixel is its quad's colour
 * or the clear colour, and no job went unmodelled: a job an earlier run
 * nulled does its work again. */
TEST_F(vk_graphics_pipeline, indirect_geometry_draws_submitted_again_draw_after_an_empty_run)
{
    constexpr uint32_t R32 = 0xFFFFFFFFu;
    constexpr VkDeviceSize INDICES = 128, COMMAND = 256;
    /* A run's indirect command (vertex or index count, instances, first
     * vertex or index, vertex offset) and its quads, {at the point, in the
     * colour of the point}. */
    struct run {
        uint32_t command[4];
        std::vector<std::array<uint32_t, 2>> quads;
    };
    struct path_case {
        const char *name, *shader;
        VkPrimitiveTopology topology;
        bool restart, indexed;
        uint32_t indices[8];
        std::vector<run> runs;
        /* Drawn from a secondary command buffer of these usage flags. */
        bool secondary = false;
        VkCommandBufferUsageFlags secondary_usage = 0;
        /* A target of `layers` layers; `masks` the layers each point's
         * quads reach, `shift` the pixels a quad moves right a layer. */
        uint32_t layers = 1;
        uint32_t masks[4] = { 1, 1, 1, 1 };
        uint32_t shift = 0;
        /* The primary's usage flags. */
        VkCommandBufferUsageFlags primary_usage = 0;
    };
    const std::vector<std::array<uint32_t, 2>> all = { { 0, 0 }, { 1, 1 }, { 2, 2 }, { 3, 3 } }, none = {};
    const path_case cases[] = {
        { "static counts, direct", "gfx_point_quads.geom", VK_PRIMITIVE_TOPOLOGY_POINT_LIST, false, false, {},
          { { { 4, 1, 0, 0 }, all }, { { 0, 1, 0, 0 }, none }, { { 2, 1, 2, 0 }, { { 2, 2 }, { 3, 3 } } } } },
        { "static counts, no instance", "gfx_point_quads.geom", VK_PRIMITIVE_TOPOLOGY_POINT_LIST, false, false, {},
          { { { 4, 0, 0, 0 }, none }, { { 4, 1, 0, 0 }, all } } },
        { "static counts, u32", "gfx_point_quads.geom", VK_PRIMITIVE_TOPOLOGY_POINT_LIST, false, true,
          { 3, 1, 0, 2 },
          { { { 4, 1, 0, 0 }, all }, { { 0, 1, 0, 0 }, none }, { { 2, 1, 1, 0 }, { { 1, 1 }, { 0, 0 } } } } },
        { "counted, u32", "gfx_point_quads_counted.geom", VK_PRIMITIVE_TOPOLOGY_POINT_LIST, false, true,
          { 3, 1, 0, 2 },
          { { { 4, 1, 0, 0 }, all }, { { 0, 1, 0, 0 }, none }, { { 2, 1, 1, 0 }, { { 1, 1 }, { 0, 0 } } } } },
        /* Strip triangle k is (k, k + 1, k + 2) for even k, drawn at its
         * first vertex in its last vertex's colour. */
        { "static counts, strip restarts", "gfx_triangle_quads.geom", VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP, true,
          true, { 0, 1, 2, 3, R32, 0, 2, R32 },
          { { { 4, 1, 0, 0 }, { { 0, 2 }, { 1, 2 } } }, { { 4, 1, 4, 0 }, none }, { { 3, 1, 1, 0 }, { { 1, 3 } } } } },
        { "counted, strip restarts", "gfx_triangle_quads_counted.geom", VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP, true,
          true, { 0, 1, 2, 3, R32, 0, 2, R32 },
          { { { 4, 1, 0, 0 }, { { 0, 2 }, { 1, 2 } } }, { { 4, 1, 4, 0 }, none }, { { 3, 1, 1, 0 }, { { 1, 3 } } } } },
        { "static counts, in a secondary", "gfx_point_quads.geom", VK_PRIMITIVE_TOPOLOGY_POINT_LIST, false, false, {},
          { { { 4, 1, 0, 0 }, all }, { { 0, 1, 0, 0 }, none }, { { 2, 1, 2, 0 }, { { 2, 2 }, { 3, 3 } } } }, true },
        { "counted, in a simultaneous-use secondary", "gfx_point_quads_counted.geom",
          VK_PRIMITIVE_TOPOLOGY_POINT_LIST, false, false, {},
          { { { 4, 1, 0, 0 }, all }, { { 0, 1, 0, 0 }, none }, { { 2, 1, 2, 0 }, { { 2, 2 }, { 3, 3 } } } }, true,
          VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT },
        { "static counts, strip restarts, in a secondary", "gfx_triangle_quads.geom",
          VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP, true, true, { 0, 1, 2, 3, R32, 0, 2, R32 },
          { { { 4, 1, 0, 0 }, { { 0, 2 }, { 1, 2 } } }, { { 4, 1, 4, 0 }, none }, { { 3, 1, 1, 0 }, { { 1, 3 } } } },
          true },
        { "static counts, every layer", "gfx_point_quads_layers.geom", VK_PRIMITIVE_TOPOLOGY_POINT_LIST, false, false,
          {}, { { { 4, 1, 0, 0 }, all }, { { 0, 1, 0, 0 }, none }, { { 2, 1, 2, 0 }, { { 2, 2 }, { 3, 3 } } } }, false,
          0, 3, { 7, 7, 7, 7 }, 4 },
        { "counted, the colour's layer, in a secondary", "gfx_point_quads_layer_counted.geom",
          VK_PRIMITIVE_TOPOLOGY_POINT_LIST, false, false, {},
          { { { 4, 1, 0, 0 }, all }, { { 0, 1, 0, 0 }, none }, { { 2, 1, 2, 0 }, { { 2, 2 }, { 3, 3 } } } }, true, 0,
          3, { 2, 1, 2, 4 } },
        { "counted, u32, a simultaneous-use primary", "gfx_point_quads_counted.geom",
          VK_PRIMITIVE_TOPOLOGY_POINT_LIST, false, true, { 3, 1, 0, 2 },
          { { { 4, 1, 0, 0 }, all }, { { 0, 1, 0, 0 }, none }, { { 2, 1, 1, 0 }, { { 1, 1 }, { 0, 0 } } } }, false, 0,
          1, { 1, 1, 1, 1 }, 0, VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT },
    };
    const uint32_t colours[4] = { 0xFF8000FFu, 0xFFFF0000u, 0xFF00FF00u, 0xFF00FFFFu };
    const uint32_t corners[4][2] = { { 8, 8 }, { 40, 32 }, { 8, 40 }, { 40, 0 } };
    const int fd = vkp_device_from_handle(device)->context.context->base.fd;
    const uint32_t kinds[] = { ZUNO_SIM_JOB_COMPUTE, ZUNO_SIM_JOB_VERTEX, ZUNO_SIM_JOB_TILER, ZUNO_SIM_JOB_FRAGMENT };
    for (const path_case &c : cases) {
        SCOPED_TRACE(c.name);
        counted_quads q;
        ASSERT_NO_FATAL_FAILURE(begin_counted_quads(
            &q, COMMAND + 32,
            VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT,
            c.shader, c.topology, c.restart,
            c.secondary ? VK_SUBPASS_CONTENTS_SECONDARY_COMMAND_BUFFERS : VK_SUBPASS_CONTENTS_INLINE, c.layers,
            c.primary_usage));
        memcpy(q.mapped, QUAD_POINTS, sizeof(QUAD_POINTS));
        memcpy(q.mapped + INDICES, c.indices, sizeof(c.indices));
        VkCommandBuffer drawing = q.primary;
        if (c.secondary) {
            ASSERT_NO_FATAL_FAILURE(begin_secondary(q.pool, q.target.framebuffer, &drawing, c.secondary_usage));
            vkCmdBindPipeline(drawing, VK_PIPELINE_BIND_POINT_GRAPHICS, q.pipeline);
            const VkDeviceSize offset = 0;
            vkCmdBindVertexBuffers(drawing, 0, 1, &q.buffer, &offset);
        }
        draw_indirect(drawing, q.buffer, COMMAND, c.indexed, INDICES, VK_INDEX_TYPE_UINT32);
        if (c.secondary) {
            ASSERT_EQ(vkEndCommandBuffer(drawing), VK_SUCCESS);
            vkCmdExecuteCommands(q.primary, 1, &drawing);
        }
        vkCmdEndRenderPass(q.primary);
        ASSERT_EQ(vkEndCommandBuffer(q.primary), VK_SUCCESS);
        for (size_t r = 0; r < c.runs.size(); ++r) {
            SCOPED_TRACE("run " + std::to_string(r));
            const run &u = c.runs[r];
            /* An indexed command's fourth word is its first index. */
            const uint32_t command[5] = { u.command[0], u.command[1], u.command[2], u.command[3], 0 };
            memcpy(q.mapped + COMMAND, command, sizeof(command));
            memset(q.pixels, 0xA5, (size_t)q.req.size);
            std::vector<zuno_sim_job_counts> before;
            for (const uint32_t kind : kinds)
                before.push_back(zuno_sim_get_job_counts(fd, kind));
            ASSERT_NO_FATAL_FAILURE(submit_and_wait(q.primary));
            for (size_t i = 0; i < before.size(); ++i)
                EXPECT_EQ(zuno_sim_get_job_counts(fd, kinds[i]).unmodelled, before[i].unmodelled) << "kind " << i;
            uint32_t wrong = 0;
            for (uint32_t layer = 0; layer < c.layers; ++layer) {
                VkSubresourceLayout rows = {};
                const VkImageSubresource sub = { VK_IMAGE_ASPECT_COLOR_BIT, 0, layer };
                vkGetImageSubresourceLayout(device, q.target.image, &sub, &rows);
                for (uint32_t y = 0; y < 64; ++y)
                    for (uint32_t x = 0; x < 64; ++x) {
                        uint32_t want = 0, pixel;
                        for (const auto &quad : u.quads)
                            if ((c.masks[quad[0]] >> layer & 1) &&
                                x - corners[quad[0]][0] - c.shift * layer < 16 && y - corners[quad[0]][1] < 16)
                                want = colours[quad[1]];
                        memcpy(&pixel, q.pixels + rows.offset + y * rows.rowPitch + 4 * x, 4);
                        if (pixel != want && wrong++ < 4)
                            ADD_FAILURE() << "layer " << layer << " pixel (" << x << ", " << y << ") is " << std::hex
                                          << pixel << ", not " << want;
                    }
            }
            EXPECT_EQ(wrong, 0u);
        }
        destroy_counted_quads(q);
    }
}

/* A draw whose geometry outputs the render pass's JIT region cannot hold
 * (its size cut down here): the draw's own outputs fit, the counted
 * stage's allocator finds no room for the stage's, sets the region's
 * error word and draws nothing, and the queue's completion reports the
 * device lost with a warning naming the region, not the partial work as
 * done; the queue takes no more work. The device offers no debug
 * messenger, so the warning goes to the log. */
TEST_F(vk_graphics_pipeline, an_exhausted_jit_region_loses_the_queue)
{
    /* 32 points: their vertex outputs and the scan's arrays fit in one
     * page, their 160 vertex slots of the stage's outputs do not. */
    constexpr uint32_t POINTS = 32;
    counted_quads q;
    ASSERT_NO_FATAL_FAILURE(
        begin_counted_quads(&q, POINTS / 4 * sizeof(QUAD_POINTS), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT));
    memset(q.pixels, 0, (size_t)q.req.size);
    for (uint32_t i = 0; i < POINTS / 4; ++i)
        memcpy(q.mapped + i * sizeof(QUAD_POINTS), QUAD_POINTS, sizeof(QUAD_POINTS));
    vkCmdDraw(q.primary, POINTS, 1, 0, 0);
    ASSERT_NE(q.recorder, nullptr);
    const vkp_draw_batch *batch = q.recorder->draw.scheduler.batch;
    ASSERT_NE(batch, nullptr);
    const auto &dc = reinterpret_cast<const drawcall_description *>((uintptr_t)batch->draw_records)[0];
    const uint64_t geom = gpu_uvec2_get(dc.geom_address);
    ASSERT_NE(geom, 0u);
    auto *region = reinterpret_cast<jit_memory_region *>((uintptr_t)q.recorder->draw.pass.pass_jit_region);
    ASSERT_NE(region, nullptr);
    vkCmdEndRenderPass(q.primary);
    ASSERT_EQ(vkEndCommandBuffer(q.primary), VK_SUCCESS);
    region->size_in_bytes = 4096;

    testing::internal::CaptureStderr();
    EXPECT_EQ(submit(q.primary), VK_SUCCESS);
    EXPECT_EQ(vkQueueWaitIdle(device_queue()), VK_ERROR_DEVICE_LOST);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("the render pass's JIT memory region was exhausted"), std::string::npos) << said;
    /* The draw's outputs were taken: an invocation a point. */
    uint32_t invocations = 0;
    ASSERT_EQ(zuno_sim_gpu_read(geom + offsetof(geom_description, invocation_count), &invocations, 4), 0);
    EXPECT_EQ(invocations, POINTS);
    uint32_t drawn = 0;
    for (VkDeviceSize i = 0; i < q.req.size; ++i)
        drawn += q.pixels[i] != 0;
    EXPECT_EQ(drawn, 0u) << "no quad reached the target";
    EXPECT_EQ(submit(q.primary), VK_ERROR_DEVICE_LOST);
    destroy_counted_quads(q);
}

/* Adjacency topologies without a geometry stage draw the primitives'
 * vertices without the adjacent ones, provoking vertex first: every pixel
 * of each draw (direct, 16- and 32-bit indexed, a vertex offset, strips
 * that restart, instances) equals that of the same vertices drawn as a plain line or
 * triangle list, listed here from the topology rules; the adjacency
 * removal ran on the GPU and no job went unmodelled. */
TEST_F(vk_graphics_pipeline, adjacency_topologies_draw_their_plain_primitives)
{
    vkp_compile_program_seam = cmpbe_compile_program;
    constexpr uint32_t R16 = 0xFFFF, R32 = 0xFFFFFFFFu;
    constexpr VkDeviceSize INDICES = 1024, PLAIN = 1536;
    struct draw_case {
        const char *name;
        VkPrimitiveTopology topology;
        VkIndexType index_type;
        bool indexed;
        std::vector<uint32_t> indices; /* or, direct, {count, first vertex} */
        int32_t vertex_offset;
        uint32_t instances = 1;        /* each draws the same primitives */
    };
    const VkPrimitiveTopology LIST = VK_PRIMITIVE_TOPOLOGY_LINE_LIST_WITH_ADJACENCY,
                              LSTRIP = VK_PRIMITIVE_TOPOLOGY_LINE_STRIP_WITH_ADJACENCY,
                              TLIST = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST_WITH_ADJACENCY,
                              TSTRIP = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP_WITH_ADJACENCY;
    const VkIndexType U16 = VK_INDEX_TYPE_UINT16, U32 = VK_INDEX_TYPE_UINT32;
    const draw_case cases[] = {
        { "lines, direct", LIST, U16, false, { 10, 1 }, 0 },
        { "lines, u16", LIST, U16, true, { 3, 0, 5, 9, 2, 7, 1, 4 }, 0 },
        { "line strip, direct", LSTRIP, U16, false, { 9, 2 }, 0 },
        { "line strip, u32 with a restart", LSTRIP, U32, true, { 0, 4, 8, 12, 2, R32, 1, 5, 9, 13 }, 0 },
        { "line strip, u16, vertex offset 2", LSTRIP, U16, true, { 0, 3, 6, 9, 1 }, 2 },
        { "triangles, direct", TLIST, U16, false, { 13, 0 }, 0 },
        { "triangles, u32", TLIST, U32, true, { 0, 1, 6, 2, 12, 3, 4, 5, 9, 6, 13, 7 }, 0 },
        { "triangle strip, direct", TSTRIP, U16, false, { 12, 1 }, 0 },
        { "triangle strip, u16 with restarts", TSTRIP, U16, true,
          { 0, 1, 4, 2, 8, 3, 12, R16, 5, 6, 9, 7, 13, 10, R16, 2 }, 0 },
        { "triangle strip, u32, vertex offset 1", TSTRIP, U32, true, { 0, 2, 4, 6, 8, 10, 12 }, 1 },
        { "line strip, direct, three instances", LSTRIP, U16, false, { 9, 2 }, 0, 3 },
        { "triangles, u32, two instances", TLIST, U32, true, { 0, 1, 6, 2, 12, 3, 4, 5, 9, 6, 13, 7 }, 0, 2 },
    };
    /* Run positions kept, by the Vulkan topology rules. */
    const auto plain = [](VkPrimitiveTopology t, const std::vector<uint32_t> &values, uint32_t restart) {
        std::vector<std::vector<uint32_t>> runs(1);
        for (uint32_t v : values) {
            if (v == restart)
                runs.emplace_back();
            else
                runs.back().push_back(v);
        }
        std::vector<uint32_t> out;
        for (const std::vector<uint32_t> &r : runs) {
            const size_t m = r.size();
            if (t == VK_PRIMITIVE_TOPOLOGY_LINE_LIST_WITH_ADJACENCY)
                for (size_t i = 0; i + 4 <= m; i += 4)
                    out.insert(out.end(), { r[i + 1], r[i + 2] });
            if (t == VK_PRIMITIVE_TOPOLOGY_LINE_STRIP_WITH_ADJACENCY)
                for (size_t i = 0; i + 4 <= m; ++i)
                    out.insert(out.end(), { r[i + 1], r[i + 2] });
            if (t == VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST_WITH_ADJACENCY)
                for (size_t i = 0; i + 6 <= m; i += 6)
                    out.insert(out.end(), { r[i], r[i + 2], r[i + 4] });
            if (t == VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP_WITH_ADJACENCY)
                for (size_t k = 0; m >= 6 && k < (m - 4) / 2; ++k) {
                    const size_t a = 2 * k;
                    if (k % 2)
                        out.insert(out.end(), { r[a], r[a + 4], r[a + 2] });
                    else
                        out.insert(out.end(), { r[a], r[a + 2], r[a + 4] });
                }
        }
        return out;
    };

    /* A pipeline for each adjacency topology (strips restart), drawn
     * beside the scene's plain lists. */
    zigzag_scene z;
    ASSERT_NO_FATAL_FAILURE(begin_zigzag(&z, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT));
    const VkPipeline lines = z.lines, triangles = z.triangles;
    const colour_target(&targets)[2] = z.targets;
    const VkMemoryRequirements(&reqs)[2] = z.reqs;
    uint8_t *const(&pixels)[2] = z.pixels;
    const VkBuffer vertices = z.vertices;
    uint8_t *const mapped = z.mapped;

    const int fd = vkp_device_from_handle(device)->context.context->base.fd;
    for (const draw_case &c : cases) {
        SCOPED_TRACE(c.name);
        const bool line = c.topology == LIST || c.topology == LSTRIP;
        const bool strip = c.topology == LSTRIP || c.topology == TSTRIP;
        const VkPipeline p = topology_pipeline(c.topology, strip);
        ASSERT_NE(p, VK_NULL_HANDLE);
        /* The vertices the draw names, and its plain list. */
        std::vector<uint32_t> named;
        if (c.indexed) {
            for (uint32_t i = 0; i < c.indices.size(); ++i) {
                if (c.index_type == U16) {
                    const uint16_t v = (uint16_t)c.indices[i];
                    memcpy(mapped + INDICES + 2 * i, &v, 2);
                } else {
                    memcpy(mapped + INDICES + 4 * i, &c.indices[i], 4);
                }
                const bool restarts = strip && c.indices[i] == (c.index_type == U16 ? R16 : R32);
                named.push_back(restarts ? R32 : c.indices[i] + (uint32_t)c.vertex_offset);
            }
        } else {
            for (uint32_t i = 0; i < c.indices[0]; ++i)
                named.push_back(c.indices[1] + i);
        }
        const std::vector<uint32_t> want = plain(c.topology, named, R32);
        ASSERT_FALSE(want.empty());
        memcpy(mapped + PLAIN, want.data(), 4 * want.size());

        for (uint32_t t = 0; t < 2; ++t) {
            memset(pixels[t], 0xA5, (size_t)reqs[t].size);
            VkCommandPool pool = VK_NULL_HANDLE;
            VkCommandBuffer buffer = VK_NULL_HANDLE;
            ASSERT_NE(begin_drawing(t ? p : line ? lines : triangles, &pool, &buffer), nullptr);
            begin_pass(buffer, targets[t].framebuffer);
            const VkDeviceSize offset = 0;
            vkCmdBindVertexBuffers(buffer, 0, 1, &vertices, &offset);
            if (!t) {
                vkCmdBindIndexBuffer(buffer, vertices, PLAIN, U32);
                vkCmdDrawIndexed(buffer, (uint32_t)want.size(), c.instances, 0, 0, 0);
            } else if (c.indexed) {
                vkCmdBindIndexBuffer(buffer, vertices, INDICES, c.index_type);
                vkCmdDrawIndexed(buffer, (uint32_t)c.indices.size(), c.instances, 0, c.vertex_offset, 0);
            } else {
                vkCmdDraw(buffer, c.indices[0], c.instances, c.indices[1], 0);
            }
            vkCmdEndRenderPass(buffer);
            ASSERT_EQ(vkEndCommandBuffer(buffer), VK_SUCCESS);
            const zuno_sim_job_counts before = zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE);
            ASSERT_NO_FATAL_FAILURE(submit_and_wait(buffer));
            const zuno_sim_job_counts after = zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE);
            EXPECT_EQ(after.unmodelled, before.unmodelled);
            EXPECT_GE(after.modelled, before.modelled + (t ? 2u : 1u)) << "drawcalls and the removal";
            vkDestroyCommandPool(device, pool, &cb);
        }
        uint32_t covered = 0;
        EXPECT_EQ(compare_zigzag(z, &covered), 0u);
        EXPECT_GT(covered, line ? 20u : 100u) << "the plain list draws something";
    }
    destroy_zigzag(z);
}

/* Indirect adjacency draws without a geometry stage, one command buffer
 * submitted again: runs that draw, then one whose vertices give no
 * primitive (the removal nulls the tiler job) or none at all (the draw
 * scheduler nulls it), then one that draws again. After each run every
 * pixel equals that of the run's plain list drawn directly, or the clear
 * colour for a run with nothing to draw. */
TEST_F(vk_graphics_pipeline, indirect_adjacency_draws_submitted_again_draw_after_an_empty_run)
{
    vkp_compile_program_seam = cmpbe_compile_program;
    constexpr uint16_t R16 = 0xFFFF;
    constexpr VkDeviceSize INDICES = 512, PLAIN = 768, COMMAND = 1024;
    struct run {
        uint32_t command[4]; /* vertex or index count, instances, first vertex or index, vertex offset */
        std::vector<uint32_t> plain;
    };
    struct path_case {
        const char *name;
        VkPrimitiveTopology topology;
        bool indexed;
        std::vector<run> runs;
    };
    /* u16 indices: one strip of seven, one of three between restarts. */
    const uint16_t indices[12] = { 0, 1, 4, 2, 8, 3, 12, R16, 5, 6, 9, R16 };
    const path_case cases[] = {
        { "triangles, direct", VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST_WITH_ADJACENCY, false,
          { { { 12, 1, 1, 0 }, { 1, 3, 5, 7, 9, 11 } },
            { { 4, 1, 0, 0 }, {} },
            { { 0, 1, 0, 0 }, {} },
            { { 6, 1, 7, 0 }, { 7, 9, 11 } } } },
        { "line strip, direct", VK_PRIMITIVE_TOPOLOGY_LINE_STRIP_WITH_ADJACENCY, false,
          { { { 5, 1, 0, 0 }, { 1, 2, 2, 3 } }, { { 3, 1, 0, 0 }, {} }, { { 6, 1, 4, 0 }, { 5, 6, 6, 7, 7, 8 } } } },
        { "triangle strip, u16 with restarts", VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP_WITH_ADJACENCY, true,
          { { { 7, 1, 0, 0 }, { 0, 4, 8 } },
            { { 5, 1, 7, 0 }, {} },
            { { 0, 1, 0, 0 }, {} },
            { { 6, 1, 1, 0 }, { 1, 2, 3 } } } },
    };
    zigzag_scene z;
    ASSERT_NO_FATAL_FAILURE(begin_zigzag(&z, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT |
                                                 VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT));
    memcpy(z.mapped + INDICES, indices, sizeof(indices));
    const int fd = vkp_device_from_handle(device)->context.context->base.fd;
    const VkDeviceSize offset = 0;
    for (const path_case &c : cases) {
        SCOPED_TRACE(c.name);
        const bool line = c.topology == VK_PRIMITIVE_TOPOLOGY_LINE_STRIP_WITH_ADJACENCY;
        const VkPipeline p = topology_pipeline(c.topology, c.indexed);
        ASSERT_NE(p, VK_NULL_HANDLE);
        VkCommandPool pool = VK_NULL_HANDLE;
        VkCommandBuffer buffer = VK_NULL_HANDLE;
        ASSERT_NE(begin_drawing(p, &pool, &buffer), nullptr);
        begin_pass(buffer, z.targets[1].framebuffer);
        vkCmdBindVertexBuffers(buffer, 0, 1, &z.vertices, &offset);
        draw_indirect(buffer, z.vertices, COMMAND, c.indexed, INDICES, VK_INDEX_TYPE_UINT16);
        vkCmdEndRenderPass(buffer);
        ASSERT_EQ(vkEndCommandBuffer(buffer), VK_SUCCESS);
        for (size_t r = 0; r < c.runs.size(); ++r) {
            SCOPED_TRACE("run " + std::to_string(r));
            const run &u = c.runs[r];
            memset(z.pixels[0], 0, (size_t)z.reqs[0].size);
            if (!u.plain.empty()) {
                memcpy(z.mapped + PLAIN, u.plain.data(), 4 * u.plain.size());
                VkCommandPool plain_pool = VK_NULL_HANDLE;
                VkCommandBuffer plain = VK_NULL_HANDLE;
                ASSERT_NE(begin_drawing(line ? z.lines : z.triangles, &plain_pool, &plain), nullptr);
                begin_pass(plain, z.targets[0].framebuffer);
                vkCmdBindVertexBuffers(plain, 0, 1, &z.vertices, &offset);
                vkCmdBindIndexBuffer(plain, z.vertices, PLAIN, VK_INDEX_TYPE_UINT32);
                vkCmdDrawIndexed(plain, (uint32_t)u.plain.size(), 1, 0, 0, 0);
                vkCmdEndRenderPass(plain);
                ASSERT_EQ(vkEndCommandBuffer(plain), VK_SUCCESS);
                ASSERT_NO_FATAL_FAILURE(submit_and_wait(plain));
                vkDestroyCommandPool(device, plain_pool, &cb);
            }
            const uint32_t command[5] = { u.command[0], u.command[1], u.command[2], u.command[3], 0 };
            memcpy(z.mapped + COMMAND, command, sizeof(command));
            memset(z.pixels[1], 0xA5, (size_t)z.reqs[1].size);
            const zuno_sim_job_counts before = zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE);
            ASSERT_NO_FATAL_FAILURE(submit_and_wait(buffer));
            EXPECT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE).unmodelled, before.unmodelled);
            uint32_t covered = 0;
            EXPECT_EQ(compare_zigzag(z, &covered), 0u);
            if (!u.plain.empty()) {
                EXPECT_GT(covered, line ? 20u : 50u) << "the plain list draws something";
            }
        }
        vkDestroyCommandPool(device, pool, &cb);
    }
    destroy_zigzag(z);
}

/* A pipeline made to capture while this lives (no entry point asks for
 * it): the capture's jobs and their share of every draw's requirement, and
 * its last layout capturing into two buffers of strides 12 and 8, through
 * the captured outputs' records `captures` (raw words from the varyings'
 * own buffers, apart from the stage's outputs). */
struct capturing_pipeline {
    vkp_attribute_record captures[VKP_XFB_RECORDS] = {};
    vkp_varying_table *table;
    vkp_varying_table saved;
    capturing_pipeline(VkPipeline p, const vkp_meta_device_state *meta)
    {
        auto &e = const_cast<vkp_pipeline_emulation &>(
            *vkp_pipeline_draw_parts_of(reinterpret_cast<const vkp_pipeline *>(p)).emulation);
        e.stages.xfb = 1;
        vkp_pipeline_prepare_xfb(&e, meta);
        e.req_indexed = e.req_direct;
        vkp_index_scan_requirements(&e.bindings[VKP_EMUL_SLOT_INDEX_SCAN], meta, &e.req_indexed);
        const vkp_program_record *program = vkp_pipeline_program(p);
        table = const_cast<vkp_varying_table *>(&program->varyings[program->interface_count - 1]);
        saved = *table;
        table->xfb_buffer_count = 2;
        table->xfb_strides[0] = 12;
        table->xfb_strides[1] = 8;
        table->captures = captures;
    }
    ~capturing_pipeline() { *table = saved; }
};

/* Capture into two bound buffers of 1,000 and 600 bytes (the first at
 * `first`) with counting active, over the vertex buffer and indices the
 * tests bind. */
void capture_into_two_buffers(vkp_draw_state *draw, uint64_t first)
{
    draw->vertex_buffers[0] = { 0x10000, 3 * 32, 0 };
    draw->index_buffer = { 0x20000, 8, 4096, 4, {} };
    draw->capture.xfb_buffers = 0x40000;
    draw->capture.xfb_bound[0][0] = first;
    draw->capture.xfb_bound[0][1] = 1000;
    draw->capture.xfb_bound[1][0] = 0x60000;
    draw->capture.xfb_bound[1][1] = 600;
    draw->capture.xfb_mode = 2;
    draw->capture.pg_result = 0x9000;
}

/* Capture and counting of a plain pipeline, their state set here (no
 * entry point turns either on): the prepare job waits for the previous
 * draw's capture, the capture job for its prepare job; lists take the fast
 * program, indexed draws the slow one; each buffer's view holds whole
 * primitives up to the smallest buffer's capacity; the counting pair reads
 * vertex numbers for a plain draw. */
TEST_F(vk_graphics_pipeline, captured_and_counted_draws_record_their_pairs)
{
    const VkPipeline p = passthrough_pipeline();
    ASSERT_NE(p, VK_NULL_HANDLE);
    const auto *pipeline = reinterpret_cast<const vkp_pipeline *>(p);
    const auto &e = *vkp_pipeline_draw_parts_of(pipeline).emulation;
    const vkp_meta_device_state *meta = vkp_device_from_handle(device)->context.backend;
    const capturing_pipeline capturing(p, meta);

    VkCommandPool pool = VK_NULL_HANDLE;
    vkp_command_recorder *recorder = begin_drawing(p, &pool);
    ASSERT_NE(recorder, nullptr);
    vkp_draw_state *draw = &recorder->draw;
    capture_into_two_buffers(draw, 0x50008);
    for (const uint8_t indexed : { 0, 1 }) {
        SCOPED_TRACE(indexed ? "indexed" : "plain");
        vkp_draw_params params = {};
        params.indexed = indexed;
        params.direct.count = 6;
        params.direct.instance_count = 1;
        vkp_job_builder builder;
        vkp_job_builder_init(&builder, recorder->memory, recorder->device);
        const vkp_job_request request = vkp_draw_requirements(pipeline, draw, &params, recorder);
        ASSERT_EQ(vkp_job_reserve(&builder, &request, recorder), VKP_OK);
        const uint8_t *gpu = builder.gpu;
        vkp_emulation_record_draw(pipeline, &builder, draw, recorder, &params);
        ASSERT_LE((uint64_t)(builder.gpu - gpu), (uint64_t)request.gpu.size);
        vkp_job_commit(&builder);

        const vkp_draw_batch *batch = draw->scheduler.batch;
        const auto &dc =
            reinterpret_cast<const drawcall_description *>((uintptr_t)batch->draw_records)[batch->draw_count - 1];
        const auto *x = reinterpret_cast<const xfb_description *>(at_address(dc.xfb_address));
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(x->buffer_strides[0], 12u);
        EXPECT_EQ(x->buffer_strides[1], 8u);
        EXPECT_EQ(x->max_primitives, 0u) << "left to the GPU";
        const uint8_t *capture = at_address(x->xfb_capture_job_address);
        ASSERT_NE(capture, nullptr);
        EXPECT_EQ(job_index(capture), VKP_EMUL_JOB_XFB_CAPTURE);
        EXPECT_EQ(job_dependency(capture), VKP_EMUL_JOB_XFB_PREPARE);
        const auto *call = reinterpret_cast<const gpu_dcd *>(capture + 64);
        const vkp_program_record *chosen =
            e.bindings[indexed ? VKP_EMUL_SLOT_XFB_SLOW : VKP_EMUL_SLOT_XFB_FAST].program;
        EXPECT_EQ(gpu_uvec2_get(call->rsd_address), chosen->descriptor_address) << "fast or slow program";
        EXPECT_EQ(gpu_uvec2_get(call->primary_attr_array_address), (uint64_t)(uintptr_t)capturing.captures)
            << "the capture reads the captured outputs' records, not the stage's output records";
        const auto *views = reinterpret_cast<const vkp_attribute_buffer_record *>(
            at_address(call->secondary_attr_buffer_array_address));
        /* 83 and 75 elements: 75 vertices, 25 triangles. */
        EXPECT_EQ(views[0].address_kind[0], 0x50000u | 1u);
        EXPECT_EQ(views[0].size, 75u * 12u + 8u);
        EXPECT_EQ(views[1].size, 75u * 8u);
        if (indexed) {
            EXPECT_EQ(views[2].address_kind[0], 0x20000u | 1u) << "the spare record views the indices";
            EXPECT_EQ(views[2].stride, 4u);
        }
        const auto *pg = reinterpret_cast<const pg_query_description *>(at_address(dc.pg_query_address));
        ASSERT_NE(pg, nullptr);
        EXPECT_EQ((uintptr_t)pg % 64, 0u);
    }
    /* The prepare jobs and the counting pair follow the tiler job's waits;
     * find them on the scheduler's list. */
    uint32_t prepares = 0, queries = 0;
    for (const uint8_t *job = draw->scheduler.ordered.first; job; job = job_next(job)) {
        if (job_index(job) == VKP_EMUL_JOB_XFB_PREPARE) {
            ++prepares;
            uint16_t wait;
            memcpy(&wait, job + VKP_JOB_DEP2, 2);
            EXPECT_EQ(wait, VKP_EMUL_JOB_XFB_CAPTURE) << "the previous draw's capture";
            EXPECT_TRUE(job[17] & 0x8);
            EXPECT_EQ(job_index(job_next(job)), VKP_EMUL_JOB_XFB_CAPTURE);
        }
        if (job_index(job) == VKP_EMUL_JOB_PG_QUERY) {
            ++queries;
            EXPECT_EQ(job_dependency(job), VKP_EMUL_JOB_PG_PREPARE);
            const auto *call = reinterpret_cast<const gpu_dcd *>(job + 64);
            const auto *record = reinterpret_cast<const vkp_attribute_record *>(
                at_address(call->primary_attr_array_address));
            if (queries == 1) {
                EXPECT_EQ(record->buffer_format >> 10, vkp_format_constant_word()) << "vertex numbers";
            }
        }
    }
    EXPECT_EQ(prepares, 2u);
    EXPECT_EQ(queries, 2u);
    draw->capture = {};
    draw->index_buffer = {};
    vkDestroyCommandPool(device, pool, &cb);
}

/* The capture's prepare job binds the description, the buffer records,
 * the capture records and the counter (bindings 0-3) for every draw; after
 * an emulated stage also the draw's tiler job and the index view (4, 5),
 * and after a geometry stage its description (6): seven buffers with a
 * geometry stage, six with tessellation alone, four without either. */
TEST_F(vk_graphics_pipeline, the_capture_prepare_job_binds_what_its_stages_need)
{
    vkp_compile_program_seam = cmpbe_compile_program;
    description plain, geometry;
    passthrough(plain);
    passthrough(geometry);
    add_stage(geometry, VK_SHADER_STAGE_GEOMETRY_BIT, "gfx_triangle_quads.geom");
    std::swap(geometry.stages[1], geometry.stages[2]);
    quad_patch patch;
    describe_quad_patch(patch, 2.0f, VK_NULL_HANDLE);
    const struct {
        const char *name;
        description *d;
        uint32_t bound;
    } cases[] = { { "no emulated stage", &plain, 4 }, { "tessellation", &patch.d, 6 }, { "geometry", &geometry, 7 } };
    const vkp_meta_device_state *meta = vkp_device_from_handle(device)->context.backend;
    colour_target target;
    ASSERT_NO_FATAL_FAILURE(make_target(1, &target));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const VkPipeline p = create_ok(*c.d);
        ASSERT_NE(p, VK_NULL_HANDLE);
        const auto *pipeline = reinterpret_cast<const vkp_pipeline *>(p);
        auto &e = const_cast<vkp_pipeline_emulation &>(*vkp_pipeline_draw_parts_of(pipeline).emulation);
        e.stages.xfb = 1;
        vkp_pipeline_prepare_xfb(&e, meta);
        ASSERT_NE(e.bindings[VKP_EMUL_SLOT_XFB_PREPARE].program, nullptr);
        ASSERT_GE(e.bindings[VKP_EMUL_SLOT_XFB_PREPARE].program->facts.storage_block_count[VKP_STAGE_COMPUTE], 7u);
        const vkp_program_record *program = vkp_pipeline_program(p);
        auto &table = const_cast<vkp_varying_table &>(program->varyings[program->interface_count - 1]);
        const vkp_varying_table saved = table;
        table.xfb_buffer_count = 1;
        table.xfb_strides[0] = 16;

        VkCommandPool pool = VK_NULL_HANDLE;
        VkCommandBuffer buffer = VK_NULL_HANDLE;
        vkp_command_recorder *recorder = begin_drawing(p, &pool, &buffer);
        ASSERT_NE(recorder, nullptr);
        begin_pass(buffer, target.framebuffer);
        vkp_draw_state *draw = &recorder->draw;
        draw->capture.xfb_buffers = 0x40000;
        draw->capture.xfb_bound[0][0] = 0x50000;
        draw->capture.xfb_bound[0][1] = 4096;
        draw->capture.xfb_mode = 2;
        draw->capture.xfb_counter = 0x60000;
        vkCmdDraw(buffer, 4, 1, 0, 0);
        draw->capture = {};
        uint32_t prepares = 0;
        for (const uint8_t *job = draw->scheduler.ordered.first; job; job = job_next(job)) {
            if (job_index(job) != VKP_EMUL_JOB_XFB_PREPARE)
                continue;
            ++prepares;
            const auto *call = reinterpret_cast<const gpu_dcd *>(job + 64);
            const auto *uniforms = reinterpret_cast<const uint64_t *>(at_address(call->uniform_remap_table_address));
            ASSERT_NE(uniforms, nullptr);
            const uint64_t descriptor = uniforms[VKP_SLOT_STORAGE_ADDRESSES];
            const auto *addresses = reinterpret_cast<const uint64_t *>((uintptr_t)((descriptor >> 12) << 4));
            ASSERT_NE(addresses, nullptr);
            for (uint32_t b = 0; b < 7; ++b)
                EXPECT_EQ(addresses[b] != 0, b < c.bound) << "binding " << b;
        }
        EXPECT_EQ(prepares, 1u);
        vkCmdEndRenderPass(buffer);
        vkEndCommandBuffer(buffer);
        table = saved;
        vkDestroyCommandPool(device, pool, &cb);
    }
    destroy_target(target);
}

/* Captured draws, their state set here (no entry point turns capture on),
 * with counting active too: for a plain list (fast path, and slow when
 * indexed), a strip, a geometry stage and tessellation with and without a
 * geometry stage after it, 200 draws of other counts, direct and indexed,
 * each stay inside what vkp_draw_requirements reserved, and every draw
 * records its capture job with the program of its path. */
TEST_F(vk_graphics_pipeline, captured_draws_stay_inside_their_reservations)
{
    vkp_internal_program_code_seam = [](uint32_t) { return true; };
    enum kind { PLAIN, STRIP, GEOMETRY, TESSELLATION, TESSELLATION_GEOMETRY };
    const struct { const char *name; kind k; } shapes[] = {
        { "triangle list", PLAIN },
        { "triangle strip", STRIP },
        { "geometry", GEOMETRY },
        { "tessellation", TESSELLATION },
        { "tessellation into geometry", TESSELLATION_GEOMETRY },
    };
    const vkp_meta_device_state *meta = vkp_device_from_handle(device)->context.backend;
    for (const auto &c : shapes) {
        SCOPED_TRACE(c.name);
        description d;
        VkPipelineTessellationStateCreateInfo tess;
        if (c.k == TESSELLATION || c.k == TESSELLATION_GEOMETRY) {
            describe_tessellation(d, tess, 2, 0, c.k == TESSELLATION_GEOMETRY);
        } else {
            set_geometry(false);
            passthrough(d);
            if (c.k == GEOMETRY) {
                add_stage(d, VK_SHADER_STAGE_GEOMETRY_BIT, "gfx_passthrough.vert");
                std::swap(d.stages[1], d.stages[2]);
            }
            if (c.k == STRIP)
                d.input_assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
        }
        const VkPipeline p = create_ok(d);
        ASSERT_NE(p, VK_NULL_HANDLE);
        const auto *pipeline = reinterpret_cast<const vkp_pipeline *>(p);
        const auto &e = *vkp_pipeline_draw_parts_of(pipeline).emulation;
        const capturing_pipeline capturing(p, meta);

        VkCommandPool pool = VK_NULL_HANDLE;
        vkp_command_recorder *recorder = begin_drawing(p, &pool);
        ASSERT_NE(recorder, nullptr);
        vkp_draw_state *draw = &recorder->draw;
        capture_into_two_buffers(draw, 0x50000);
        draw->capture.xfb_counter = 0x70000;
        uint32_t fast = 0, slow_draws = 0;
        for (uint32_t n = 0; n < 200; ++n) {
            vkp_draw_params params = {};
            params.indexed = n % 3 == 2;
            params.direct.count = 3 * (1 + n % 5);
            params.direct.instance_count = 1 + n % 2;
            ASSERT_NO_FATAL_FAILURE(record_reserved_draw(pipeline, recorder, params)) << "draw " << n;

            /* (A draw that fills its batch closes it.) */
            const vkp_draw_batch *batch = draw->scheduler.batch;
            if (!batch)
                continue;
            const auto &dc = reinterpret_cast<const drawcall_description *>(
                (uintptr_t)batch->draw_records)[batch->draw_count - 1];
            const auto *x = reinterpret_cast<const xfb_description *>(at_address(dc.xfb_address));
            ASSERT_NE(x, nullptr) << "draw " << n;
            const uint8_t *capture = at_address(x->xfb_capture_job_address);
            ASSERT_NE(capture, nullptr) << "draw " << n;
            const bool slow = c.k != PLAIN || params.indexed;
            const auto *call = reinterpret_cast<const gpu_dcd *>(capture + 64);
            EXPECT_EQ(gpu_uvec2_get(call->rsd_address),
                      e.bindings[slow ? VKP_EMUL_SLOT_XFB_SLOW : VKP_EMUL_SLOT_XFB_FAST].program->descriptor_address)
                << "draw " << n;
            fast += !slow;
            slow_draws += slow;
        }
        EXPECT_GT(fast + slow_draws, 190u) << "draws checked";
        EXPECT_EQ(fast != 0, c.k == PLAIN);
        EXPECT_NE(slow_draws, 0u);
        draw->capture = {};
        draw->index_buffer = {};
        vkDestroyCommandPool(device, pool, &cb);
    }
}

/* What the bound buffers hold: whole primitives of the capture mode at
 * each buffer's stride, the smallest buffer deciding; a zero stride holds
 * nothing and divides nothing. The slow path takes every draw that is not
 * a plain list. */
TEST(vk_xfb_capture, capacity_and_path_follow_the_buffers_and_the_draw)
{
    const vkp_xfb_bound_buffer two[2] = { { 0x1000, 1000 }, { 0x2000, 600 } };
    const uint32_t strides[2] = { 12, 8 }, zero[2] = { 12, 0 };
    const struct { const uint32_t *strides; uint32_t count, mode, primitives, vertices; } cases[] = {
        { strides, 2, 2, 25, 75 }, { strides, 2, 1, 37, 74 }, { strides, 2, 0, 75, 75 },
        { zero, 2, 2, 0, 0 },      { strides, 0, 2, 0xFFFFFFFFu, 0 }, { strides, 2, 3, 0xFFFFFFFFu, 75 },
    };
    for (const auto &c : cases) {
        EXPECT_EQ(vkp_xfb_max_primitives(two, c.strides, c.count, c.mode), c.primitives) << c.count << " " << c.mode;
        EXPECT_EQ(vkp_xfb_capacity(two, c.strides, c.count, c.mode), c.vertices) << c.count << " " << c.mode;
    }
    const struct { uint8_t topology, tess, geometry, indexed; bool slow; } paths[] = {
        { 4, 0, 0, 0, false }, { 0, 0, 0, 0, false }, { 1, 0, 0, 0, false }, { 9, 0, 0, 0, false },
        { 5, 0, 0, 0, true },  { 6, 0, 0, 0, true },  { 2, 0, 0, 0, true },  { 4, 0, 0, 1, true },
        { 4, 1, 0, 0, true },  { 4, 0, 1, 0, true },
    };
    for (const auto &c : paths) {
        vkp_emulation_stages s = {};
        s.topology = c.topology;
        s.tess_evaluation = c.tess;
        s.geometry = c.geometry;
        EXPECT_EQ(vkp_xfb_slow_path(&s, c.indexed), c.slow) << int(c.topology) << int(c.tess) << int(c.geometry)
                                                             << int(c.indexed);
    }
}

/* Tessellated draws: the programs bound by domain, point mode and a
 * geometry stage after them, and over 200 draws inside their reservations
 * the chain from the control job to the evaluation job with its indices
 * and waits, each pass-4 job waiting on its own pass-3 job, the tiler job
 * (or the geometry chain) waiting on the tessellation index. */
TEST_F(vk_graphics_pipeline, tessellated_draws_record_the_tessellation_chain)
{
    vkp_internal_program_code_seam = [](uint32_t) { return true; };
    struct shape {
        const char *name;
        uint32_t domain, point_mode;
        bool geometry;
        uint32_t pass1, allocator, pass3_index, pass3_point, pass4_index;
    } shapes[] = {
        { "triangles", 2, 0, false, VKP_PROGRAM_tess_pass1_TRIANGLE, VKP_PROGRAM_tess_pass2_allocator,
          VKP_PROGRAM_tess_pass3_index_TRIANGLE_TRIANGLEOUT, VKP_PROGRAM_tess_pass3_point_TRIANGLE,
          VKP_PROGRAM_tess_pass4_index },
        { "quads", 3, 0, false, VKP_PROGRAM_tess_pass1_QUAD, VKP_PROGRAM_tess_pass2_allocator,
          VKP_PROGRAM_tess_pass3_index_QUAD_TRIANGLEOUT, VKP_PROGRAM_tess_pass3_point_QUAD,
          VKP_PROGRAM_tess_pass4_index },
        { "isolines", 1, 0, false, VKP_PROGRAM_tess_pass1_ISOLINE, VKP_PROGRAM_tess_pass2_allocator,
          VKP_PROGRAM_tess_pass3_index_ISOLINE, VKP_PROGRAM_tess_pass3_point_ISOLINE, VKP_PROGRAM_tess_pass4_index },
        { "quad points", 3, 1, false, VKP_PROGRAM_tess_pass1_QUAD, VKP_PROGRAM_tess_pass2_allocator,
          VKP_PROGRAM_tess_pass3_index_QUAD, VKP_PROGRAM_tess_pass3_point_QUAD, VKP_PROGRAM_tess_pass4_index },
        { "triangles into geometry", 2, 0, true, VKP_PROGRAM_tess_pass1_GEOMETRY_TRIANGLE,
          VKP_PROGRAM_tess_pass2_allocator_GEOMETRY, VKP_PROGRAM_tess_pass3_index_GEOMETRY_TRIANGLE_TRIANGLEOUT,
          VKP_PROGRAM_tess_pass3_point_TRIANGLE, VKP_PROGRAM_tess_pass4_index_GEOMETRY },
        { "quads into geometry", 3, 0, true, VKP_PROGRAM_tess_pass1_GEOMETRY_QUAD,
          VKP_PROGRAM_tess_pass2_allocator_GEOMETRY, VKP_PROGRAM_tess_pass3_index_GEOMETRY_QUAD_TRIANGLEOUT,
          VKP_PROGRAM_tess_pass3_point_QUAD, VKP_PROGRAM_tess_pass4_index_GEOMETRY },
        { "isolines into geometry", 1, 0, true, VKP_PROGRAM_tess_pass1_ISOLINE,
          VKP_PROGRAM_tess_pass2_allocator_GEOMETRY, VKP_PROGRAM_tess_pass3_index_ISOLINE,
          VKP_PROGRAM_tess_pass3_point_ISOLINE, VKP_PROGRAM_tess_pass4_index },
    };
    const auto create_shape = [&](const shape &c, VkPipeline *p) {
        description d;
        VkPipelineTessellationStateCreateInfo tess;
        describe_tessellation(d, tess, c.domain, c.point_mode, c.geometry);
        return create(d, p);
    };
    const vkp_meta_device_state *meta = vkp_device_from_handle(device)->context.backend;
    for (const shape &c : shapes) {
        SCOPED_TRACE(c.name);
        VkPipeline p = VK_NULL_HANDLE;
        ASSERT_EQ(create_shape(c, &p), VK_SUCCESS);
        const auto *pipeline = reinterpret_cast<const vkp_pipeline *>(p);
        const vkp_pipeline_emulation &e = *vkp_pipeline_draw_parts_of(pipeline).emulation;
        /* Without a geometry stage the IDVS job runs an evaluation stage
         * compiled for it: no evaluation job, its own allocator. */
        const bool idvs = e.stages.idvs_evaluation && !c.geometry;
        const struct { uint32_t slot, id; } bindings[] = {
            { VKP_EMUL_SLOT_TESS_PASS1, c.pass1 },
            { VKP_EMUL_SLOT_TESS_PATCH, VKP_PROGRAM_tess_pass2_patch },
            { VKP_EMUL_SLOT_TESS_BLOCK, VKP_PROGRAM_tess_pass2_block },
            { VKP_EMUL_SLOT_TESS_SUM, VKP_PROGRAM_tess_pass2_sum },
            { VKP_EMUL_SLOT_TESS_ALLOCATOR, idvs ? VKP_PROGRAM_tess_pass2_allocator_IDVS : c.allocator },
            { VKP_EMUL_SLOT_TESS_PASS3_INDEX, c.pass3_index },
            { VKP_EMUL_SLOT_TESS_PASS3_POINT, c.pass3_point },
            { VKP_EMUL_SLOT_TESS_PASS4_INDEX, c.pass4_index },
            { VKP_EMUL_SLOT_TESS_PASS4_POINT, VKP_PROGRAM_tess_pass4_point },
        };
        for (const auto &b : bindings)
            EXPECT_EQ(e.bindings[b.slot].program, meta->programs[b.id]) << "slot " << b.slot;
        if (c.geometry) {
            EXPECT_EQ(e.geom_input_type, c.point_mode ? 0u : c.domain == 1 ? 2u : 4u);
        }

        VkCommandPool pool = VK_NULL_HANDLE;
        vkp_command_recorder *recorder = begin_drawing(p, &pool);
        ASSERT_NE(recorder, nullptr);
        vkp_draw_state *draw = &recorder->draw;
        draw->vertex_buffers[0] = { 0x10000, 3 * 32, 0 };
        for (uint32_t n = 0; n < 200; ++n) {
            vkp_draw_params params = {};
            params.indexed = n % 2;
            if (params.indexed)
                draw->index_buffer = { 0x20000, 8, 4096, 4, {} };
            params.direct.count = 3 * (1 + n % 4);
            params.direct.instance_count = 1;
            ASSERT_NO_FATAL_FAILURE(record_reserved_draw(pipeline, recorder, params)) << "draw " << n;
            if (n > 1)
                continue;

            const vkp_draw_batch *batch = draw->scheduler.batch;
            ASSERT_NE(batch, nullptr);
            const auto &dc = reinterpret_cast<const drawcall_description *>(
                (uintptr_t)batch->draw_records)[batch->draw_count - 1];
            const auto *t = reinterpret_cast<const tess_description *>(at_address(dc.tess_address));
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(gpu_uvec2_get(t->geom_address), gpu_uvec2_get(dc.geom_address));
            EXPECT_EQ(t->input_points_per_patch, 3u);
            EXPECT_EQ(t->output_points_per_patch, 4u);
            const uint8_t *tiler = at_address(dc.tiler_job_address);
            const uint16_t E = VKP_EMUL_JOB_TESS, I = VKP_EMUL_JOB_TESS_PASS3_INDEX, P = VKP_EMUL_JOB_TESS_PASS3_POINT;
            /* control, pass 1, three scan passes, allocator, pass 3 index
             * and point, pass 4 index and point, evaluation. */
            const uint16_t indices[11] = { E, E, E, E, E, E, I, P, E, E, E };
            const uint16_t waits[11] = { 0, E, E, E, E, E, E, E, I, P, E };
            const uint8_t *job = at_address(t->ctrl_job_address);
            EXPECT_EQ(job, at_address(t->ctrl_job_address));
            const gpu_uvec2 named[7] = { t->ctrl_job_address, t->pass1_job_address, t->pass2_patch_job_address,
                                         t->pass2_block_job_address, t->pass2_sum_job_address, {},
                                         t->pass3_index_job_address };
            const uint32_t jobs = idvs ? 10 : 11;
            for (uint32_t k = 0; k < jobs; ++k, job = job_next(job)) {
                ASSERT_NE(job, nullptr) << "job " << k;
                EXPECT_EQ(job_index(job), indices[k]) << "job " << k;
                if (k) {
                    EXPECT_EQ(job_dependency(job), waits[k]) << "job " << k;
                }
                if (k < 7 && k != 5) {
                    EXPECT_EQ(job, at_address(named[k])) << "job " << k;
                }
                if (k == 5) {
                    EXPECT_TRUE(job[17] & 0x8) << "the allocator gets bit 3";
                }
            }
            if (c.geometry) {
                const auto *g = reinterpret_cast<const geom_description *>(at_address(dc.geom_address));
                ASSERT_NE(g, nullptr);
                EXPECT_EQ(job, at_address(gpu_uvec2_get(g->reorder_job_address) ? g->reorder_job_address : g->output_job_address))
                    << "the geometry chain follows the evaluation job";
                EXPECT_EQ(job_dependency(job), E);
                EXPECT_EQ(job_dependency(tiler), VKP_EMUL_JOB_GEOMETRY);
            } else {
                EXPECT_EQ(job_dependency(tiler), E);
            }
        }
        draw->index_buffer = {};
        vkDestroyCommandPool(device, pool, &cb);
    }
    vkp_internal_program_code_seam = vkp_internal_program_has_code;
    /* With the device's own programs every shape is made. */
    for (const shape &c : shapes) {
        SCOPED_TRACE(c.name);
        VkPipeline p = VK_NULL_HANDLE;
        EXPECT_EQ(create_shape(c, &p), VK_SUCCESS);
        EXPECT_NE(p, VK_NULL_HANDLE);
    }
}

/* The layout between the tessellation stages: a buffer of kind 7 for the
 * evaluation stage's coordinates (its hidden input of semantics 0x37) and
 * one of kind 8 for its patch numbers (0x21), one word a point each,
 * stride 4 (the allocator points them at the chain's buffers 13 and 14,
 * drawcalls leaves them alone), beside the levels' buffer (kind 10, 24
 * bytes a patch) that pass 1 reads. */
TEST_F(vk_graphics_pipeline, the_tessellation_layout_has_coordinate_and_patch_number_records)
{
    description d;
    VkPipelineTessellationStateCreateInfo tess;
    describe_tessellation(d, tess, 2, 0, false);
    set_tessellation(2, 0, { var("gl_zuno_TessCoord", 0, 2, cmpbe_chunk_TPGE_scalar_type_UINT, 0x37),
                             var("gl_zuno_PrimitiveID", 0, 1, cmpbe_chunk_TPGE_scalar_type_UINT, 0x21) });
    VkPipeline p = VK_NULL_HANDLE;
    const VkResult r = create(d, &p);
    ASSERT_EQ(r, VK_SUCCESS);
    const vkp_varying_table &layout = vkp_pipeline_program(p)->varyings[1];
    uint32_t found[VKP_VARYING_KINDS + 1] = {}, stride[VKP_VARYING_KINDS + 1] = {};
    for (uint32_t k = 0; k < layout.buffer_count; ++k)
        if (layout.kinds[k] <= VKP_VARYING_KINDS) {
            ++found[layout.kinds[k]];
            stride[layout.kinds[k]] = layout.buffers[k].stride;
        }
    EXPECT_EQ(found[7], 1u) << "the coordinates";
    EXPECT_EQ(stride[7], 4u);
    EXPECT_EQ(found[8], 1u) << "the patch numbers";
    EXPECT_EQ(stride[8], 4u);
}

/* A tessellated draw whose chain outputs the render pass's JIT region
 * cannot hold (its size cut down here): the allocator, bound as the draw
 * records it and run as its compiled code, finds no room for the totals,
 * sets the region's error word (the queue's fault word) and makes every
 * job after it a null job; the queue's completion reports the device
 * lost, not the partial work as done, and takes no more work. The jobs
 * before the allocator would run the fixture's stand-in stages: they are
 * made null jobs here and the description given the totals a scan of a
 * million points would leave. */
TEST_F(vk_graphics_pipeline, an_exhausted_region_at_the_tessellation_allocator_loses_the_queue)
{
    description d;
    VkPipelineTessellationStateCreateInfo tess;
    describe_tessellation(d, tess, 2, 0, false);
    const VkPipeline p = create_ok(d);
    ASSERT_NE(p, VK_NULL_HANDLE);

    colour_target target;
    ASSERT_NO_FATAL_FAILURE(make_target(1, &target, VK_IMAGE_TILING_LINEAR));
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(device, target.image, &req);
    uint8_t *pixels = nullptr;
    ASSERT_EQ(vkMapMemory(device, target.memory, 0, VK_WHOLE_SIZE, 0, reinterpret_cast<void **>(&pixels)), VK_SUCCESS);
    memset(pixels, 0, (size_t)req.size);
    VkBuffer vertices = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    ASSERT_NE(mapped_buffer(3 * 32, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, &vertices, &memory), nullptr);
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer primary = VK_NULL_HANDLE;
    vkp_command_recorder *recorder = begin_drawing(p, &pool, &primary);
    ASSERT_NE(recorder, nullptr);
    begin_pass(primary, target.framebuffer);
    const VkDeviceSize offset = 0;
    vkCmdBindVertexBuffers(primary, 0, 1, &vertices, &offset);
    vkCmdDraw(primary, 3, 1, 0, 0);
    const vkp_draw_batch *batch = recorder->draw.scheduler.batch;
    ASSERT_NE(batch, nullptr);
    const drawcall_description dc = reinterpret_cast<const drawcall_description *>((uintptr_t)batch->draw_records)[0];
    auto *pilot_entry = reinterpret_cast<uint8_t *>((uintptr_t)batch->stage0_table);
    auto *t = reinterpret_cast<tess_description *>((uintptr_t)gpu_uvec2_get(dc.tess_address));
    ASSERT_NE(t, nullptr);
    auto *region = reinterpret_cast<jit_memory_region *>((uintptr_t)recorder->draw.pass.pass_jit_region);
    ASSERT_NE(region, nullptr);
    vkCmdEndRenderPass(primary);
    ASSERT_EQ(vkEndCommandBuffer(primary), VK_SUCCESS);
    const gpu_uvec2 before[] = { dc.vertex_job_address, t->ctrl_job_address, t->pass1_job_address,
                                 t->pass2_patch_job_address, t->pass2_block_job_address,
                                 t->pass2_sum_job_address };
    for (const gpu_uvec2 &job : before) {
        ASSERT_NE(gpu_uvec2_get(job), 0u);
        const_cast<uint8_t *>(at_address(job))[16] = 3;
    }
    /* Nor does the fixture's vertex pilot, which the batch job enters. */
    memset(pilot_entry + 8, 0, 8);
    t->total_sum[0] = 4, t->total_sum[1] = 1, t->total_sum[2] = 12, t->total_sum[3] = 1u << 20;
    region->size_in_bytes = 4096;

    testing::internal::CaptureStderr();
    EXPECT_EQ(submit(primary), VK_SUCCESS);
    EXPECT_EQ(vkQueueWaitIdle(device_queue()), VK_ERROR_DEVICE_LOST);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("the render pass's JIT memory region was exhausted"), std::string::npos) << said;
    EXPECT_EQ(at_address(t->pass3_index_job_address)[16], 3u) << "pass 3 made a null job";
    EXPECT_EQ(at_address(t->pass3_point_job_address)[16], 3u) << "pass 3 made a null job";
    EXPECT_EQ(at_address(dc.tiler_job_address)[16], 3u) << "the tiler job made a null job";
    uint32_t drawn = 0;
    for (VkDeviceSize i = 0; i < req.size; ++i)
        drawn += pixels[i] != 0;
    EXPECT_EQ(drawn, 0u) << "nothing reached the target";
    EXPECT_EQ(submit(primary), VK_ERROR_DEVICE_LOST);
    vkDestroyCommandPool(device, pool, &cb);
    vkDestroyBuffer(device, vertices, &cb);
    vkFreeMemory(device, memory, &cb);
    vkUnmapMemory(device, target.memory);
    destroy_target(target);
}

/* The passes' parameter block: the output primitive by point mode, domain
 * and vertex order, the spacing as the passes number it. */
TEST(vk_tess_parameters, follow_the_stages)
{
    const struct { uint8_t domain, point_mode; uint32_t order, spacing; int32_t output, partitioning; } cases[] = {
        { 1, 0, 0, 0, 2, 0 }, { 1, 0, 1, 1, 3, 3 }, { 2, 0, 0, 2, 2, 2 }, { 2, 1, 1, 3, 0, 1 },
        { 0, 0, 1, 3, 1, 1 }, { 0, 1, 0, 9, 0, 0 },
    };
    for (const auto &c : cases) {
        vkp_emulation_stages s = {};
        s.tessellation = 1;
        s.tess_domain = c.domain;
        s.point_mode = c.point_mode;
        tess_parameters p;
        vkp_tess_parameters_build(&s, c.order, c.spacing, &p);
        EXPECT_EQ(p.output_primitive, c.output) << int(c.domain) << " " << int(c.point_mode) << " " << c.order;
        EXPECT_EQ(p.partitioning, c.partitioning) << c.spacing;
        EXPECT_EQ(p.bbox_test_enabled, 0u);
        EXPECT_EQ(p.viewport_size[0], 0);
    }
}

TEST_F(vk_graphics_pipeline, pipelines_ask_for_pilots_the_compiler_builds_with_robust_access)
{
    use_push_constants(64);
    for (const bool forced : { true, false }) {
        SCOPED_TRACE(forced);
        vkp_compile_program_seam = counting_pilot_requests;
        force_pilots = forced;
        pilot_requests = 0;
        description d;
        pilot_stages(d);
        const VkPipeline p = create_ok(d);
        ASSERT_NE(p, VK_NULL_HANDLE);
        EXPECT_EQ(pilot_requests, 2) << "both variants with their pilots";
        const vkp_program_record *program = vkp_pipeline_program(p);
        EXPECT_TRUE(program->programs[VKP_CODE_VERTEX]);
        EXPECT_TRUE(program->programs[VKP_CODE_FRAGMENT]);
        EXPECT_EQ(program->programs[VKP_CODE_VERTEX_PILOT] != nullptr, forced);
        EXPECT_EQ(program->programs[VKP_CODE_FRAGMENT_PILOT] != nullptr, forced);
    }
}

/* A pipeline with pilots on a device that cannot run them (no pilot pass
 * here) refuses its draws before anything is recorded: no batch opens and
 * the command buffer's memory is untouched. */
TEST_F(vk_graphics_pipeline, a_draw_whose_pilots_cannot_run_records_nothing)
{
    use_push_constants(64);
    const VkPipeline p = create_with_pilots();
    ASSERT_NE(p, VK_NULL_HANDLE);
    ASSERT_TRUE(vkp_pipeline_program(p)->programs[VKP_CODE_FRAGMENT_PILOT]);

    VkCommandPool pool = VK_NULL_HANDLE;
    vkp_command_recorder *recorder = begin_drawing(p, &pool);
    ASSERT_NE(recorder, nullptr);
    vkp_draw_scheduler &scheduler = recorder->draw.scheduler;
    vkp_pilot_pass *pilot = scheduler.pilot;
    scheduler.pilot = nullptr;
    const uint8_t *gpu = recorder->memory->gpu.cursor;
    vkp_draw_params params = {};
    params.direct.count = 4;
    params.direct.instance_count = 1;
    EXPECT_EQ(vkp_command_recorder_draw(recorder, &params), VKP_ERROR_GPU_MEMORY);
    EXPECT_EQ(scheduler.batch, nullptr) << "no batch opened";
    EXPECT_EQ(recorder->memory->gpu.cursor, gpu) << "nothing written";
    scheduler.pilot = pilot;
    vkDestroyCommandPool(device, pool, &cb);
}

/* A draw's requirement is kept by its pipeline's serial: the same pipeline
 * bound again in the next recording takes the kept one, and a pipeline
 * made after another was destroyed (where the allocator reuses the block,
 * at its address) has its own serial and gets its own requirement. */
TEST_F(vk_graphics_pipeline, a_draws_requirement_is_kept_by_its_pipelines_serial)
{
    use_push_constants(64);
    const VkPipeline plain = passthrough_pipeline();
    ASSERT_NE(plain, VK_NULL_HANDLE);
    const uint64_t plain_serial = vkp_pipeline_draw_parts_of(reinterpret_cast<const vkp_pipeline *>(plain)).serial;
    EXPECT_NE(plain_serial, 0u);

    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer buffer = VK_NULL_HANDLE;
    vkp_command_recorder *recorder = begin_drawing(plain, &pool, &buffer);
    ASSERT_NE(recorder, nullptr);
    vkp_draw_state *draw = &recorder->draw;
    vkp_draw_params params = {};
    params.direct.count = 4;
    params.direct.instance_count = 1;
    auto requirement = [&](VkPipeline p) {
        return vkp_draw_requirements(reinterpret_cast<const vkp_pipeline *>(p), draw, &params, recorder);
    };
    auto same = [](const vkp_job_request &a, const vkp_job_request &b) { return memcmp(&a, &b, sizeof(a)) == 0; };
    const vkp_job_request first = requirement(plain);
    EXPECT_EQ(draw->request_serial, plain_serial);
    /* A mark on the kept requirement shows whether the next draw takes it. */
    draw->draw_request.gpu.size += 4096;
    auto record_again = [&](VkPipeline p) {
        ASSERT_EQ(vkEndCommandBuffer(buffer), VK_SUCCESS);
        ASSERT_EQ(vkResetCommandPool(device, pool, 0), VK_SUCCESS);
        VkCommandBufferBeginInfo bi = {};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        ASSERT_EQ(vkBeginCommandBuffer(buffer, &bi), VK_SUCCESS);
        vkCmdBindPipeline(buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, p);
    };
    record_again(plain);
    vkp_job_request kept = requirement(plain);
    EXPECT_EQ(kept.gpu.size, first.gpu.size + 4096) << "the same pipeline takes the kept requirement";

    /* Another pipeline, with pilots, made once the first is gone. */
    pipelines.erase(std::find(pipelines.begin(), pipelines.end(), plain));
    vkDestroyPipeline(device, plain, &cb);
    const VkPipeline pilots = create_with_pilots();
    ASSERT_NE(pilots, VK_NULL_HANDLE);
    const uint64_t pilots_serial = vkp_pipeline_draw_parts_of(reinterpret_cast<const vkp_pipeline *>(pilots)).serial;
    EXPECT_NE(pilots_serial, plain_serial);
    if (pilots != plain)
        printf("note: the new pipeline lies at another address\n");
    record_again(pilots);
    const vkp_job_request own = requirement(pilots);
    EXPECT_EQ(draw->request_serial, pilots_serial);
    EXPECT_FALSE(same(own, kept)) << "not the destroyed pipeline's requirement";
    EXPECT_FALSE(same(own, first));
    draw->request_serial = 0;           /* forgotten: worked out anew */
    EXPECT_TRUE(same(requirement(pilots), own));
    vkDestroyCommandPool(device, pool, &cb);
}

/* Two draws of a pipeline with vertex and fragment pilots, with new push
 * constants for the second: the batch's stage-0 and stage-9 entries name
 * each draw's own vertex and fragment call with the stage's pilot, each
 * call reaches its own draw's push constants through its uniform table,
 * and each has its own register-mapped area for the pilot's results. The
 * batch has its pilot job. */
TEST_F(vk_graphics_pipeline, pilots_of_two_draws_read_their_own_push_constants)
{
    use_push_constants(64);
    const VkPipeline p = create_with_pilots();
    ASSERT_NE(p, VK_NULL_HANDLE);
    const vkp_program_record *program = vkp_pipeline_program(p);
    const vkp_stage_program *vertex_pilot = program->programs[VKP_CODE_VERTEX_PILOT];
    const vkp_stage_program *fragment_pilot = program->programs[VKP_CODE_FRAGMENT_PILOT];
    ASSERT_TRUE(vertex_pilot && fragment_pilot);

    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer buffer = VK_NULL_HANDLE;
    vkp_command_recorder *recorder = begin_drawing(p, &pool, &buffer);
    ASSERT_NE(recorder, nullptr);
    vkp_draw_state *draw = &recorder->draw;
    draw->vertex_buffers[0] = { 0x10000, 4 * 16, 0 };
    const auto *pipeline = reinterpret_cast<const vkp_pipeline *>(p);
    vkp_draw_params params = {};
    params.direct.count = 4;
    params.direct.instance_count = 1;

    float constants[2][16];
    for (int i = 0; i < 2; ++i) {
        for (int k = 0; k < 16; ++k)
            constants[i][k] = float(100 * (i + 1) + k);
        vkCmdPushConstants(buffer, layout, PILOT_CONSTANT_STAGES, 0, sizeof(constants[i]), constants[i]);
        vkp_job_builder builder;
        vkp_job_builder_init(&builder, recorder->memory, recorder->device);
        const vkp_job_request request = vkp_draw_requirements(pipeline, draw, &params, recorder);
        ASSERT_EQ(vkp_job_reserve(&builder, &request, recorder), VKP_OK);
        vkp_emulation_record_draw(pipeline, &builder, draw, recorder, &params);
        vkp_job_commit(&builder);
    }
    const vkp_draw_batch *batch = draw->scheduler.batch;
    ASSERT_NE(batch, nullptr);
    ASSERT_EQ(batch->draw_count, 2u);
    EXPECT_NE(batch->pilot_words[0], 0u) << "the batch's pilot job";

    auto u64 = [](uint64_t address, uint32_t offset) {
        uint64_t v;
        memcpy(&v, reinterpret_cast<const uint8_t *>((uintptr_t)address) + offset, 8);
        return v;
    };
    /* Whether one of the call's uniform buffers holds `values`. */
    auto reaches = [&](const gpu_dcd *call, const float *values) {
        const uint64_t table = gpu_uvec2_get(call->uniform_remap_table_address);
        for (uint32_t k = 0; table && k < 16; ++k) {
            const uint64_t entry = u64(table, 8 * k);
            const uint64_t bytes = ((entry & 0xFFFu) + 1) * 16;
            if (entry && bytes >= 64 &&
                memcmp(reinterpret_cast<const void *>((uintptr_t)((entry >> 12) << 4)), values, 64) == 0)
                return true;
        }
        return false;
    };
    const auto *dc = reinterpret_cast<const drawcall_description *>((uintptr_t)batch->draw_records);
    uint64_t areas[2][2];
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const draw_calls calls = calls_of(dc[i]);
        ASSERT_NE(calls.fragment, nullptr) << "a tiler job";
        const gpu_dcd *vcall = calls.vertex, *fcall = calls.fragment;
        EXPECT_EQ(u64(batch->stage0_table, 16 * i), (uint64_t)(uintptr_t)vcall);
        EXPECT_EQ(u64(batch->stage0_table, 16 * i + 8), vertex_pilot->descriptor_address);
        EXPECT_EQ(u64(batch->stage9_table, 16 * i), (uint64_t)(uintptr_t)fcall);
        EXPECT_EQ(u64(batch->stage9_table, 16 * i + 8), fragment_pilot->descriptor_address);
        EXPECT_TRUE(reaches(vcall, constants[i])) << "the vertex pilot reads this draw's constants";
        EXPECT_TRUE(reaches(fcall, constants[i])) << "the fragment pilot reads this draw's constants";
        EXPECT_FALSE(reaches(vcall, constants[1 - i]));
        areas[i][0] = gpu_uvec2_get(vcall->register_mapped_uniform_data_address);
        areas[i][1] = gpu_uvec2_get(fcall->register_mapped_uniform_data_address);
        EXPECT_NE(areas[i][0], 0u);
        EXPECT_NE(areas[i][1], 0u);
    }
    EXPECT_NE(areas[0][0], areas[1][0]) << "each draw has its own vertex results";
    EXPECT_NE(areas[0][1], areas[1][1]) << "each draw has its own fragment results";
    vkDestroyCommandPool(device, pool, &cb);
}

/* The code addresses of every program of a pipeline. */
std::vector<uint64_t> code_addresses(const vkp_program_record *program)
{
    std::vector<uint64_t> out;
    for (const vkp_stage_program *stage : program->programs)
        if (stage && stage->code_address)
            out.push_back(stage->code_address);
    return out;
}

/* Pipelines with vertex and fragment pilots made once the 4 GiB window
 * that holds the device's code has no room left for anything else (so any
 * new reservation would open a second window): their code still shares
 * that window with the batch program and the pilot pass, since the
 * device's code has one reservation of its own. Each draws, none is
 * refused, and every job of the submission runs on the simulated GPU. */
TEST_F(vk_graphics_pipeline, pilots_made_once_the_code_window_is_full_still_draw)
{
    constexpr int PIPELINES = 6;
    use_push_constants(64);
    const vkp_meta_device_state *meta = vkp_device_from_handle(device)->context.backend;
    const uint64_t batch_code = meta->programs[20]->programs[VKP_CODE_COMPUTE]->code_address;
    const uint64_t high = batch_code >> 32;
    const int fd = vkp_device_from_handle(device)->context.context->base.fd;
    zuno_test_device_fill fill = { fd, {} };
    if (sizeof(void *) == 8) {
        fill.window(high);
        /* The fill worked: the device's next memory lies in other 4 GiB. */
        void *probe = fill.map(4096);
        ASSERT_NE(probe, nullptr);
        EXPECT_NE((uint64_t)(uintptr_t)probe >> 32, high);
    }

    std::vector<VkPipeline> pipelines;
    for (int i = 0; i < PIPELINES; ++i) {
        pipelines.push_back(create_with_pilots());
        ASSERT_NE(pipelines.back(), VK_NULL_HANDLE);
        const vkp_program_record *program = vkp_pipeline_program(pipelines.back());
        ASSERT_TRUE(program->programs[VKP_CODE_VERTEX_PILOT] && program->programs[VKP_CODE_FRAGMENT_PILOT]);
        for (const uint64_t address : code_addresses(program))
            EXPECT_EQ(address >> 32, high) << "pipeline " << i << " code at 0x" << std::hex << address;
    }

    colour_target target;
    ASSERT_NO_FATAL_FAILURE(make_target(1, &target));
    VkBuffer vertices;
    VkDeviceMemory memory;
    float *mapped = static_cast<float *>(mapped_buffer(4096, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, &vertices, &memory));
    ASSERT_NE(mapped, nullptr);
    for (uint32_t c = 0; c < 4; ++c) {
        const float at[4] = { c & 1 ? 0.5f : -0.5f, c & 2 ? 0.5f : -0.5f, 0.5f, 1.0f };
        memcpy(mapped + 4 * c, at, sizeof(at));
    }
    vkUnmapMemory(device, memory);

    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer buffer = VK_NULL_HANDLE;
    ASSERT_NE(begin_drawing(pipelines[0], &pool, &buffer), nullptr);
    begin_pass(buffer, target.framebuffer);
    const VkDeviceSize offset = 0;
    vkCmdBindVertexBuffers(buffer, 0, 1, &vertices, &offset);
    const float constants[16] = { 0, 0, 0, 0, 1, 1, 0, 0, 1.0f, 0.25f, 0, 1, 0, 0, 0, 0 };
    vkCmdPushConstants(buffer, layout, PILOT_CONSTANT_STAGES, 0, sizeof(constants), constants);
    for (const VkPipeline p : pipelines) {
        vkCmdBindPipeline(buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, p);
        vkCmdDraw(buffer, 4, 1, 0, 0);
    }
    vkCmdEndRenderPass(buffer);
    ASSERT_EQ(vkEndCommandBuffer(buffer), VK_SUCCESS) << "every draw was recorded";

    const uint32_t kinds[] = { ZUNO_SIM_JOB_COMPUTE, ZUNO_SIM_JOB_VERTEX, ZUNO_SIM_JOB_TILER,
                               ZUNO_SIM_JOB_FRAGMENT, ZUNO_SIM_JOB_VERTEX_TILER };
    std::vector<zuno_sim_job_counts> before;
    for (const uint32_t kind : kinds)
        before.push_back(zuno_sim_get_job_counts(fd, kind));
    const uint64_t faults = zuno_sim_run_faults(nullptr);
    ASSERT_NO_FATAL_FAILURE(submit_and_wait(buffer));
    EXPECT_EQ(zuno_sim_run_faults(nullptr), faults);
    uint64_t ran = 0;
    for (size_t i = 0; i < before.size(); ++i) {
        const zuno_sim_job_counts after = zuno_sim_get_job_counts(fd, kinds[i]);
        EXPECT_EQ(after.unmodelled, before[i].unmodelled) << "job type " << kinds[i];
        ran += after.modelled - before[i].modelled;
    }
    EXPECT_GT(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_FRAGMENT).modelled, before[3].modelled);
    EXPECT_GE(ran, 3u) << "the batch, the pilot frame and the pass ran";

    vkDestroyCommandPool(device, pool, &cb);
    destroy_target(target);
    vkDestroyBuffer(device, vertices, &cb);
    vkFreeMemory(device, memory, &cb);
}

/* The device's code has one reservation: once it is full, creating a
 * pipeline is refused as out of device memory and leaves nothing behind;
 * pipelines made before keep their code, and with room again the same
 * creation succeeds. */
TEST_F(vk_graphics_pipeline, a_full_code_reservation_refuses_new_pipelines_and_loses_nothing)
{
    use_push_constants(64);
    const VkPipeline kept = create_with_pilots();
    ASSERT_NE(kept, VK_NULL_HANDLE);
    const vkp_stage_program *kept_vertex = vkp_pipeline_program(kept)->programs[VKP_CODE_VERTEX];
    const std::vector<uint8_t> kept_code(
        reinterpret_cast<const uint8_t *>((uintptr_t)kept_vertex->code_address),
        reinterpret_cast<const uint8_t *>((uintptr_t)kept_vertex->code_address) + kept_vertex->code_size);

    /* Everything the reservation has left, largest blocks first. */
    cmem_hmem_heap *code = cmem_cctx_program_heap(vkp_device_from_handle(device)->context.context);
    std::vector<cmem_hmem_handle> taken;
    for (uint64_t bytes = CMEM_GROWABLE_RESERVE; bytes >= 128; bytes /= 2) {
        cmem_hmem_handle h;
        while (cmem_hmem_alloc(code, &h, bytes, 7) == 0)
            taken.push_back(h);
    }
    ASSERT_FALSE(taken.empty());

    description second;
    passthrough(second);
    VkPipeline refused = VK_NULL_HANDLE;
    const uint64_t live = counter.live.size();
    EXPECT_EQ(create(second, &refused), VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(refused, VK_NULL_HANDLE);
    EXPECT_EQ(counter.live.size(), live) << "no host memory kept";
    cmem_hmem_handle h;
    EXPECT_NE(cmem_hmem_alloc(code, &h, 128, 7), 0) << "no code kept";
    EXPECT_EQ(memcmp(reinterpret_cast<const void *>((uintptr_t)kept_vertex->code_address), kept_code.data(),
                     kept_code.size()),
              0);

    for (cmem_hmem_handle &t : taken)
        cmem_hmem_free(&t);
    EXPECT_NE(create_ok(second), VK_NULL_HANDLE);
}

/* Draws recorded back to back reuse what did not change; whatever did
 * change between them (a vertex buffer, a dynamic offset of a bound set,
 * push constants, the dynamic viewport) must reach the second draw's own
 * records, and the first draw's must keep their values. */
TEST_F(vk_graphics_pipeline, a_change_between_two_draws_reaches_the_second)
{
    vk_uniform_draws r;
    ASSERT_NO_FATAL_FAILURE(uniform_draws_set_up(r));
    const VkPushConstantRange &range = r.range;
    VkBuffer buffer = r.buffer;
    VkDescriptorSet set = r.set;

    description d;
    passthrough(d);
    d.dynamic = { VK_DYNAMIC_STATE_VIEWPORT };
    const VkPipeline p = create_ok(d);
    ASSERT_NE(p, VK_NULL_HANDLE);
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    vkp_command_recorder *recorder = begin_drawing(p, &pool, &cmd);
    ASSERT_NE(recorder, nullptr);
    const uint64_t base = vkp_buffer_from_handle(buffer)->gpu_address;

    /* Per draw: the vertex-buffer offset, the set's dynamic offset, the
     * constants' first value and the viewport's width. */
    struct change {
        VkDeviceSize vertex_offset;
        uint32_t dynamic_offset;
        float constant;
        float width;
    };
    const change draws[2] = { { 0, 0, 1.0f, 16.0f }, { 512, 256, 2.0f, 8.0f } };
    float constants[2][16] = {};
    uint64_t uniform_tables[2] = {};
    vkp_draw_params params = {};
    params.direct.count = 3;
    params.direct.instance_count = 1;
    for (int i = 0; i < 2; ++i) {
        vkCmdBindVertexBuffers(cmd, 0, 1, &buffer, &draws[i].vertex_offset);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 1,
                                &draws[i].dynamic_offset);
        for (float &c : constants[i])
            c = draws[i].constant;
        vkCmdPushConstants(cmd, layout, range.stageFlags, 0, sizeof(constants[i]), constants[i]);
        const VkViewport viewport = { 0, 0, draws[i].width, draws[i].width, 0, 1 };
        vkCmdSetViewport(cmd, 0, 1, &viewport);
        ASSERT_EQ(vkp_command_recorder_draw(recorder, &params), VKP_OK) << i;
        const vkp_draw_state *draw = &recorder->draw;
        const vkp_stage_resource_maps *maps = draw->bound[VKP_BIND_POINT_GRAPHICS].maps;
        ASSERT_NE(maps, nullptr);
        uniform_tables[i] =
            vkp_draw_state_stage_tables(&recorder->draw, maps, VKP_STAGE_VERTEX)->uniform_buffers;
    }

    const vkp_draw_batch *batch = recorder->draw.scheduler.batch;
    ASSERT_NE(batch, nullptr);
    ASSERT_EQ(batch->draw_count, 2u);
    const auto *dc = reinterpret_cast<const drawcall_description *>((uintptr_t)batch->draw_records);
    auto u64 = [](uint64_t address, uint64_t offset) {
        uint64_t v;
        memcpy(&v, reinterpret_cast<const uint8_t *>((uintptr_t)address) + offset, 8);
        return v;
    };
    /* Whether a table of uniform-buffer descriptors names `address`. */
    auto names = [&](uint64_t table, uint32_t entries, uint64_t address) {
        for (uint32_t k = 0; table && k < entries; ++k)
            if (((u64(table, 8 * k) >> 12) << 4) == address)
                return true;
        return false;
    };
    /* Whether the call's push-constant entry names a block holding `values`. */
    auto reaches = [&](const gpu_dcd *call, const float *values) {
        const uint64_t table = gpu_uvec2_get(call->uniform_remap_table_address);
        const uint64_t entry = table ? u64(table, 8 * VKP_SLOT_PUSH_CONSTANTS) : 0;
        return entry && ((entry & 0xFFFu) + 1) * 16 >= 64 &&
               memcmp(reinterpret_cast<const void *>((uintptr_t)((entry >> 12) << 4)), values, 64) == 0;
    };
    uint16_t rects[2][4];
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const draw_calls calls = calls_of(dc[i]);
        ASSERT_NE(calls.fragment, nullptr) << "a tiler job";
        const gpu_dcd *vcall = calls.vertex, *fcall = calls.fragment;

        const auto *in = reinterpret_cast<const vkp_attribute_buffer_record *>(
            (uintptr_t)gpu_uvec2_get(dc[i].vertex_in_abd_address));
        ASSERT_NE(in, nullptr);
        const uint64_t in_address = ((uint64_t)in->address_kind[1] << 32 | in->address_kind[0]) & ~0x3Full;
        EXPECT_EQ(in_address, base + draws[i].vertex_offset) << "the draw's vertex buffer";

        const uint64_t bound = base + draws[i].dynamic_offset, other = base + draws[1 - i].dynamic_offset;
        EXPECT_TRUE(names(uniform_tables[i], 32, bound)) << "the set's buffer at this draw's dynamic offset";
        EXPECT_FALSE(names(uniform_tables[i], 32, other));

        EXPECT_TRUE(reaches(vcall, constants[i])) << "the vertex call reads this draw's constants";
        EXPECT_TRUE(reaches(fcall, constants[i])) << "the fragment call reads this draw's constants";
        EXPECT_FALSE(reaches(vcall, constants[1 - i]));

        const uint64_t viewport = gpu_uvec2_get(dc[i].vpd_address);
        ASSERT_NE(viewport, 0u);
        memcpy(rects[i], reinterpret_cast<const uint8_t *>((uintptr_t)viewport) + 24, 8);
    }
    EXPECT_NE(uniform_tables[0], uniform_tables[1]);
    EXPECT_EQ(rects[0][2], 15u) << "16 pixels wide";
    EXPECT_EQ(rects[1][2], 7u) << "the second viewport, 8 pixels wide";

    vkDestroyCommandPool(device, pool, &cb);
    uniform_draws_tear_down(r);
}

/* The first draw of a recording copies the system values of the last
 * block built, in this recording or one before, while their inputs compare
 * equal. Recordings of one command buffer that differ only in the dynamic
 * viewport (left half, right half, left half again) each draw where their
 * own viewport says on the simulator; the repeated one takes the memo. */
TEST_F(vk_graphics_pipeline, system_values_kept_across_recordings_follow_the_viewport)
{
    vkp_compile_program_seam = cmpbe_compile_program;
    description d;
    passthrough(d);
    d.dynamic = { VK_DYNAMIC_STATE_VIEWPORT };
    const VkPipeline p = create_ok(d);
    ASSERT_NE(p, VK_NULL_HANDLE);
    colour_target target;
    ASSERT_NO_FATAL_FAILURE(make_target(1, &target, VK_IMAGE_TILING_LINEAR));
    VkMemoryRequirements req = {};
    vkGetImageMemoryRequirements(device, target.image, &req);
    uint8_t *pixels = nullptr;
    ASSERT_EQ(vkMapMemory(device, target.memory, 0, VK_WHOLE_SIZE, 0, reinterpret_cast<void **>(&pixels)),
              VK_SUCCESS);
    VkBuffer vertices = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    auto *mapped = static_cast<uint8_t *>(mapped_buffer(256, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, &vertices, &memory));
    ASSERT_NE(mapped, nullptr);
    /* One red triangle over the whole viewport: (position, colour) each. */
    const float triangle[3][8] = { { -1, -1, 0.5f, 1, 1, 0, 0, 1 },
                                   { 3, -1, 0.5f, 1, 1, 0, 0, 1 },
                                   { -1, 3, 0.5f, 1, 1, 0, 0, 1 } };
    memcpy(mapped, triangle, sizeof(triangle));
    VkSubresourceLayout rows = {};
    const VkImageSubresource sub = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 0 };
    vkGetImageSubresourceLayout(device, target.image, &sub, &rows);

    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer buffer = VK_NULL_HANDLE;
    vkp_command_recorder *recorder = begin_drawing(p, &pool, &buffer);
    ASSERT_NE(recorder, nullptr);
    const float lefts[] = { 0, 32, 0 };
    for (uint32_t r = 0; r < 3; ++r) {
        SCOPED_TRACE("recording " + std::to_string(r));
        if (r) {
            ASSERT_NO_FATAL_FAILURE(restart_drawing(pool, buffer, p));
        }
        begin_pass(buffer, target.framebuffer);
        const VkDeviceSize offset = 0;
        vkCmdBindVertexBuffers(buffer, 0, 1, &vertices, &offset);
        const VkViewport viewport = { lefts[r], 0, 32, 64, 0, 1 };
        vkCmdSetViewport(buffer, 0, 1, &viewport);
        vkCmdDraw(buffer, 3, 1, 0, 0);
        vkCmdEndRenderPass(buffer);
        ASSERT_EQ(vkEndCommandBuffer(buffer), VK_SUCCESS);
        const auto &memo = vkp_command_buffer_from_handle(buffer)->recorder->draw.sysval_memo;
        ASSERT_TRUE(memo.valid) << "the block is remembered";
        float kept[6];
        memcpy(kept, memo.inputs, sizeof(kept));
        EXPECT_EQ(kept[0], lefts[r]) << "the memo holds this recording's viewport";
        memset(pixels, 0xA5, (size_t)req.size);
        ASSERT_NO_FATAL_FAILURE(submit_and_wait(buffer));
        uint32_t wrong = 0;
        for (uint32_t y = 0; y < 64; ++y)
            for (uint32_t x = 0; x < 64; ++x) {
                const uint8_t *px = pixels + rows.offset + y * rows.rowPitch + 4 * x;
                const bool inside = x >= (uint32_t)lefts[r] && x < (uint32_t)lefts[r] + 32;
                const uint8_t want[4] = { (uint8_t)(inside ? 255 : 0), 0, 0, (uint8_t)(inside ? 255 : 0) };
                if (memcmp(px, want, 4) != 0 && wrong++ < 4)
                    ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << (int)px[0] << ", " << (int)px[1]
                                  << ", " << (int)px[2] << ", " << (int)px[3];
            }
        EXPECT_EQ(wrong, 0u);
    }
    vkDestroyCommandPool(device, pool, &cb);
    vkDestroyBuffer(device, vertices, &cb);
    vkFreeMemory(device, memory, &cb);
    vkUnmapMemory(device, target.memory);
    destroy_target(target);
}

/* A render pass that records nothing (a render area of 0 x 0) and a
 * recording that failed record no draw, copied (from the block the entry
 * point copies, or the last draw's images) or full; the recording keeps
 * its first error. */
TEST_F(vk_graphics_pipeline, draws_in_a_skipped_pass_or_after_a_failure_record_nothing)
{
    vkp_compile_program_seam = cmpbe_compile_program;   /* programs without pilots: their draws keep blocks */
    const VkPipeline p = passthrough_pipeline();
    ASSERT_NE(p, VK_NULL_HANDLE);
    colour_target target;
    ASSERT_NO_FATAL_FAILURE(make_target(1, &target));
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer buffer = VK_NULL_HANDLE;
    vkp_command_recorder *recorder = begin_drawing(p, &pool, &buffer);
    ASSERT_NE(recorder, nullptr);
    const auto kept_a_block = [&] {
        for (int i = 0; i < 3; ++i)
            vkCmdDraw(buffer, 3, 1, 0, 0);
        return recorder->draw.block.source != nullptr;
    };
    begin_pass(buffer, target.framebuffer);
    ASSERT_TRUE(kept_a_block());
    vkCmdEndRenderPass(buffer);
    VkRenderPassBeginInfo empty = {};
    empty.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    empty.renderPass = pass;
    empty.framebuffer = target.framebuffer;
    vkCmdBeginRenderPass(buffer, &empty, VK_SUBPASS_CONTENTS_INLINE);
    const uint8_t *cursor = recorder->memory->gpu.cursor;
    vkCmdDraw(buffer, 3, 1, 0, 0);
    EXPECT_EQ(recorder->memory->gpu.cursor, cursor) << "a draw of the skipped pass";
    vkCmdEndRenderPass(buffer);

    begin_pass(buffer, target.framebuffer);
    ASSERT_TRUE(kept_a_block());
    ASSERT_NE(recorder->draw.scheduler.batch, nullptr);
    ASSERT_EQ(recorder->draw.scheduler.batch->draw_count, 3u);
    /* As a failing command reports. */
    vkp_command_buffer_note_status(vkp_command_buffer_from_handle(buffer), VKP_ERROR_GPU_MEMORY);
    const uint64_t remaining = recorder->memory->gpu.remaining;
    vkCmdDraw(buffer, 3, 1, 0, 0);      /* would be copied */
    vkCmdDraw(buffer, 3, 1, 1, 0);      /* would copy the last draw's images */
    const VkViewport viewport = { 0, 0, 8, 8, 0, 1 };
    vkCmdSetViewport(buffer, 0, 1, &viewport);
    vkCmdDraw(buffer, 3, 1, 0, 0);      /* would take the full path */
    EXPECT_EQ(recorder->draw.scheduler.batch->draw_count, 3u);
    EXPECT_EQ(recorder->memory->gpu.remaining, remaining);
    vkCmdEndRenderPass(buffer);
    EXPECT_EQ(vkEndCommandBuffer(buffer), VK_ERROR_OUT_OF_DEVICE_MEMORY);
    vkDestroyCommandPool(device, pool, &cb);
    destroy_target(target);
}

/* The kept system values follow every input between recordings: the
 * dynamic blend constants and the framebuffer's height change, one at a
 * time, between recordings of one command buffer (the viewport the same),
 * and each recording's block is the one its own inputs build. */
TEST_F(vk_graphics_pipeline, system_values_kept_across_recordings_follow_blend_constants_and_height)
{
    vkp_compile_program_seam = cmpbe_compile_program;
    description d;
    passthrough(d);
    d.dynamic = { VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_BLEND_CONSTANTS };
    d.blend_attachment.blendEnable = VK_TRUE;
    d.blend_attachment.srcColorBlendFactor = VK_BLEND_FACTOR_CONSTANT_COLOR;
    d.blend_attachment.dstColorBlendFactor = VK_BLEND_FACTOR_ZERO;
    const VkPipeline p = create_ok(d);
    ASSERT_NE(p, VK_NULL_HANDLE);
    colour_target target;
    ASSERT_NO_FATAL_FAILURE(make_target(1, &target));
    VkFramebuffer lower = VK_NULL_HANDLE;   /* the same view, 32 rows */
    VkFramebufferCreateInfo fi = {};
    fi.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
    fi.renderPass = pass;
    fi.attachmentCount = 1;
    fi.pAttachments = &target.view;
    fi.width = 64;
    fi.height = 32;
    fi.layers = 1;
    ASSERT_EQ(vkCreateFramebuffer(device, &fi, &cb, &lower), VK_SUCCESS);
    VkBuffer vertices = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    ASSERT_NE(mapped_buffer(256, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, &vertices, &memory), nullptr);

    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer buffer = VK_NULL_HANDLE;
    ASSERT_NE(begin_drawing(p, &pool, &buffer), nullptr);
    struct recording {
        float constants[4];
        uint32_t height;
    } recordings[] = {
        { { 1, 0, 0, 1 }, 64 }, { { 0, 1, 0, 1 }, 64 }, { { 0, 1, 0, 1 }, 32 }, { { 1, 0, 0, 1 }, 64 },
    };
    for (uint32_t k = 0; k < 4; ++k) {
        const recording &r = recordings[k];
        SCOPED_TRACE("recording " + std::to_string(k));
        if (k) {
            ASSERT_NO_FATAL_FAILURE(restart_drawing(pool, buffer, p));
        }
        begin_pass(buffer, r.height == 64 ? target.framebuffer : lower, VK_SUBPASS_CONTENTS_INLINE, r.height);
        const VkDeviceSize offset = 0;
        vkCmdBindVertexBuffers(buffer, 0, 1, &vertices, &offset);
        const VkViewport viewport = { 0, 0, 32, 32, 0, 1 };
        vkCmdSetViewport(buffer, 0, 1, &viewport);
        vkCmdSetBlendConstants(buffer, r.constants);
        vkCmdDraw(buffer, 3, 1, 0, 0);
        const vkp_draw_state &draw = vkp_command_buffer_from_handle(buffer)->recorder->draw;
        ASSERT_TRUE(draw.sysval_memo.valid);
        ASSERT_NE(draw.sysval_block, nullptr);
        vkp_sysval_inputs kept;
        memcpy(&kept, draw.sysval_memo.inputs, sizeof(kept));
        EXPECT_EQ(memcmp(kept.blend_constants, r.constants, sizeof(r.constants)), 0)
            << "the memo holds this recording's constants";
        EXPECT_EQ(kept.fb_height, r.height) << "and its framebuffer's height";
        uint8_t want[VKP_SYSVAL_BLOCK_BYTES];
        vkp_draw_sysvals_build(&kept, want);
        EXPECT_EQ(memcmp(draw.sysval_block, want, sizeof(want)), 0) << "the draw reads the block they build";
        vkCmdEndRenderPass(buffer);
        ASSERT_EQ(vkEndCommandBuffer(buffer), VK_SUCCESS);
    }
    vkDestroyCommandPool(device, pool, &cb);
    vkDestroyBuffer(device, vertices, &cb);
    vkFreeMemory(device, memory, &cb);
    vkDestroyFramebuffer(device, lower, &cb);
    destroy_target(target);
}

/* Two sets with uniform buffers merge into one table per draw that binds
 * them: the draw's requirement grows by that table while a bind left it
 * dirty, and every such draw stays inside its reservation. */
TEST_F(vk_graphics_pipeline, merged_tables_of_a_set_bind_are_in_the_draws_reservation)
{
    vk_uniform_draws r;
    ASSERT_NO_FATAL_FAILURE(uniform_draws_set_up(r));
    const VkDescriptorSetLayout two[2] = { r.set_layout, r.set_layout };
    ASSERT_NO_FATAL_FAILURE(replace_layout(2, two, nullptr));
    const VkPipeline p = passthrough_pipeline();
    ASSERT_NE(p, VK_NULL_HANDLE);
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    vkp_command_recorder *recorder = begin_drawing(p, &pool, &cmd);
    ASSERT_NE(recorder, nullptr);
    vkp_draw_state *draw = &recorder->draw;
    const auto *pipeline = reinterpret_cast<const vkp_pipeline *>(p);
    vkp_draw_params params = {};
    params.direct.count = 3;
    params.direct.instance_count = 1;
    const VkDescriptorSet sets[2] = { r.set, r.set };
    for (uint32_t n = 0; n < 200; ++n) {
        const uint32_t offsets[2] = { 256 * (n % 2), 512 };
        if (n % 4 != 3)   /* every fourth draw binds nothing: its tables are clean */
            vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 2, sets, 2, offsets);
        vkp_job_builder builder;
        vkp_job_builder_init(&builder, recorder->memory, recorder->device);
        const vkp_job_request request = vkp_draw_requirements(pipeline, draw, &params, recorder);
        const vkp_stage_resource_maps *maps = draw->bound[VKP_BIND_POINT_GRAPHICS].maps;
        ASSERT_NE(maps, nullptr);
        const vkp_resource_tables *t = vkp_draw_state_stage_tables(draw, maps, VKP_STAGE_VERTEX);
        const uint64_t merged = vkp_stage_maps_map(maps, VKP_STAGE_VERTEX)->merge[VKP_CLASS_UNIFORM_BUFFER].table_size;
        ASSERT_NE(merged, 0u) << "two sets of uniform buffers need a merged table";
        if (n == 2) {
            /* The same draw with the tables clean asks for less by at least
             * the merged table. */
            const uint16_t dirty = t->dirty_classes;
            ASSERT_NE(dirty & (1u << VKP_CLASS_UNIFORM_BUFFER), 0u);
            const_cast<vkp_resource_tables *>(t)->dirty_classes = 0;
            const vkp_job_request clean = vkp_draw_requirements(pipeline, draw, &params, recorder);
            const_cast<vkp_resource_tables *>(t)->dirty_classes = dirty;
            EXPECT_GE(request.gpu.size, clean.gpu.size + merged);
        }
        ASSERT_EQ(vkp_job_reserve(&builder, &request, recorder), VKP_OK);
        const uint8_t *gpu = builder.gpu;
        vkp_emulation_record_draw(pipeline, &builder, draw, recorder, &params);
        ASSERT_LE((uint64_t)(builder.gpu - gpu), (uint64_t)request.gpu.size) << "draw " << n;
        vkp_job_commit(&builder);
    }
    vkDestroyCommandPool(device, pool, &cb);
    uniform_draws_tear_down(r);
}

/* A second draw shares the first draw's driver words, system values and
 * uniform table while their bytes would be the same, and gets its own the
 * moment one thing they hold changes: the drawcalls program writes the
 * first vertex and first instance into the words, so two draws differing
 * there sharing them would both read the later draw's. */
TEST_F(vk_graphics_pipeline, a_second_draw_shares_the_per_draw_blocks_only_while_they_match)
{
    vk_uniform_draws r;
    ASSERT_NO_FATAL_FAILURE(uniform_draws_set_up(r));
    description d;
    passthrough(d);
    d.dynamic = { VK_DYNAMIC_STATE_VIEWPORT };
    const VkPipeline p = create_ok(d);
    ASSERT_NE(p, VK_NULL_HANDLE);
    const uint64_t base = vkp_buffer_from_handle(r.buffer)->gpu_address;

    struct draw_values {
        uint32_t first_vertex;
        uint32_t first_instance;
        uint32_t dynamic_offset;
        float constant;
        float width;
    };
    const draw_values first = { 0, 0, 0, 1.0f, 16.0f };
    struct row {
        const char *name;
        draw_values second;
        bool same_words, same_values, same_table;
    };
    const row rows[] = {
        { "nothing changes (the viewport set again)", first, true, true, true },
        { "the first vertex", { 3, 0, 0, 1.0f, 16.0f }, false, true, false },
        { "the first instance", { 0, 1, 0, 1.0f, 16.0f }, false, true, false },
        { "the dynamic offset", { 0, 0, 256, 1.0f, 16.0f }, true, true, false },
        { "the push constants", { 0, 0, 0, 2.0f, 16.0f }, true, true, false },
        { "the viewport", { 0, 0, 0, 1.0f, 8.0f }, true, false, false },
    };
    auto u64 = [](uint64_t address, uint64_t offset) {
        uint64_t v;
        memcpy(&v, reinterpret_cast<const uint8_t *>((uintptr_t)address) + offset, 8);
        return v;
    };
    auto entry = [&](uint64_t table, uint32_t k) { return (u64(table, 8 * k) >> 12) << 4; };
    for (const row &row : rows) {
        SCOPED_TRACE(row.name);
        VkCommandPool pool = VK_NULL_HANDLE;
        VkCommandBuffer cmd = VK_NULL_HANDLE;
        vkp_command_recorder *recorder = begin_drawing(p, &pool, &cmd);
        ASSERT_NE(recorder, nullptr);
        const draw_values values[2] = { first, row.second };
        float constants[2][16];
        uint64_t uniform_buffers[2] = {};
        const VkDeviceSize offset = 0;
        vkCmdBindVertexBuffers(cmd, 0, 1, &r.buffer, &offset);
        for (int i = 0; i < 2; ++i) {
            /* The constants and the viewport are set again for every draw,
             * the set only with a new offset. */
            if (i == 0 || values[1].dynamic_offset != values[0].dynamic_offset)
                vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &r.set, 1,
                                        &values[i].dynamic_offset);
            for (float &c : constants[i])
                c = values[i].constant;
            vkCmdPushConstants(cmd, layout, r.range.stageFlags, 0, sizeof(constants[i]), constants[i]);
            const VkViewport viewport = { 0, 0, values[i].width, values[i].width, 0, 1 };
            vkCmdSetViewport(cmd, 0, 1, &viewport);
            vkp_draw_params params = {};
            params.direct.count = 3;
            params.direct.instance_count = 1;
            params.direct.first = values[i].first_vertex;
            params.direct.vertex_offset = (int32_t)values[i].first_instance;
            ASSERT_EQ(vkp_command_recorder_draw(recorder, &params), VKP_OK) << i;
            const vkp_stage_resource_maps *maps = recorder->draw.bound[VKP_BIND_POINT_GRAPHICS].maps;
            ASSERT_NE(maps, nullptr);
            uniform_buffers[i] = vkp_draw_state_stage_tables(&recorder->draw, maps, VKP_STAGE_VERTEX)->uniform_buffers;
        }
        const vkp_draw_batch *batch = recorder->draw.scheduler.batch;
        ASSERT_NE(batch, nullptr);
        ASSERT_EQ(batch->draw_count, 2u);
        const auto *dc = reinterpret_cast<const drawcall_description *>((uintptr_t)batch->draw_records);
        uint64_t words[2], tables[2], sysvals[2];
        for (int i = 0; i < 2; ++i) {
            const draw_calls calls = calls_of(dc[i]);
            ASSERT_NE(calls.fragment, nullptr) << "a tiler job";
            const gpu_dcd *vcall = calls.vertex, *fcall = calls.fragment;
            words[i] = gpu_uvec2_get(dc[i].non_rmu_buffer_address);
            tables[i] = gpu_uvec2_get(vcall->uniform_remap_table_address);
            ASSERT_NE(tables[i], 0u);
            EXPECT_EQ(gpu_uvec2_get(fcall->uniform_remap_table_address), tables[i]);
            /* What the shaders reach through the draw's table: its own
             * driver words, its constants, its set's buffer. */
            EXPECT_EQ(entry(tables[i], 7), words[i]) << i;
            EXPECT_EQ(memcmp(reinterpret_cast<const void *>((uintptr_t)entry(tables[i], VKP_SLOT_PUSH_CONSTANTS)),
                             constants[i], 64),
                      0)
                << i;
            bool names_buffer = false;
            for (uint32_t k = 0; uniform_buffers[i] && k < 32; ++k)
                names_buffer = names_buffer || entry(uniform_buffers[i], k) == base + values[i].dynamic_offset;
            EXPECT_TRUE(names_buffer) << i;
            sysvals[i] = entry(tables[i], 9);
        }
        EXPECT_EQ(words[0] == words[1], row.same_words);
        EXPECT_EQ(sysvals[0] == sysvals[1], row.same_values);
        if (!row.same_values) {
            EXPECT_NE(memcmp(reinterpret_cast<const void *>((uintptr_t)sysvals[0]),
                             reinterpret_cast<const void *>((uintptr_t)sysvals[1]), VKP_SYSVAL_BLOCK_BYTES),
                      0);
        }
        EXPECT_EQ(tables[0] == tables[1], row.same_table);
        vkDestroyCommandPool(device, pool, &cb);
    }
    uniform_draws_tear_down(r);
}

/* Primitives-generated counting on the GPU, the query's state set here (no
 * entry point starts one): each counted draw's chain (the description
 * drawcalls fills, then pg_query_prepare and pg_query, compiled code or,
 * switched to models, their models) adds the draw's primitives to the
 * result word, and the submission completes without a fault. A triangle
 * list of 9 vertices in 2 instances, an uncounted list, a strip of 7
 * vertices and an indexed strip restarted twice (the indices walked); the
 * same strip through a geometry stage counts its output triangles, and a
 * run too short for a triangle counts none. */
TEST_F(vk_graphics_pipeline, counted_draws_add_their_primitives_to_the_query_on_the_gpu)
{
    vkp_compile_program_seam = cmpbe_compile_program;
    description list, strip, restarting;
    passthrough(list);
    passthrough(strip);
    passthrough(restarting);
    strip.input_assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    restarting.input_assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    restarting.input_assembly.primitiveRestartEnable = VK_TRUE;
    /* A restarting strip through a geometry stage: a strip of two output
     * triangles for every input triangle. */
    description geometry = restarting;
    add_stage(geometry, VK_SHADER_STAGE_GEOMETRY_BIT, "gfx_triangle_quads.geom");
    std::swap(geometry.stages[1], geometry.stages[2]);
    const VkPipeline list_pipeline = create_ok(list), strip_pipeline = create_ok(strip);
    const VkPipeline restart_pipeline = create_ok(restarting), geometry_pipeline = create_ok(geometry);
    ASSERT_NE(geometry_pipeline, VK_NULL_HANDLE);
    ASSERT_NE(list_pipeline, VK_NULL_HANDLE);
    ASSERT_NE(strip_pipeline, VK_NULL_HANDLE);
    ASSERT_NE(restart_pipeline, VK_NULL_HANDLE);
    /* One quad patch at levels 2 (8 triangles), alone and through a
     * geometry stage passing each triangle on. */
    quad_patch tess_patch, geometry_patch;
    describe_quad_patch(tess_patch, 2.0f, VK_NULL_HANDLE);
    describe_quad_patch(geometry_patch, 2.0f, module("gfx_tess_pass_triangles.geom"));
    const VkPipeline tess_pipeline = create_ok(tess_patch.d), tess_geometry_pipeline = create_ok(geometry_patch.d);
    ASSERT_NE(tess_pipeline, VK_NULL_HANDLE);
    ASSERT_NE(tess_geometry_pipeline, VK_NULL_HANDLE);

    colour_target target;
    ASSERT_NO_FATAL_FAILURE(make_target(1, &target));
    const VkFramebuffer framebuffer = target.framebuffer;

    /* Vertices (position, colour) and, at RESULT, the query's result. */
    constexpr VkDeviceSize RESULT = 2048;
    VkBuffer vertices;
    VkDeviceMemory memory;
    float *mapped = static_cast<float *>(mapped_buffer(
        4096, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
        &vertices, &memory));
    ASSERT_NE(mapped, nullptr);
    for (uint32_t v = 0; v < 12; ++v) {
        const float at[8] = { -0.9f + 0.15f * v, v % 2 ? 0.8f : -0.8f, 0.5f, 1.0f, 1.0f, 0.0f, 0.0f, 1.0f };
        memcpy(mapped + 8 * v, at, sizeof(at));
    }
    /* 16-bit indices at INDICES: two before the draw's first, then strips
     * of 4 and 3 vertices and a lone one, cut at 0xFFFF. */
    constexpr VkDeviceSize INDICES = 1024;
    const uint16_t indices[11] = { 9, 9, 0, 1, 2, 3, 0xFFFF, 4, 5, 6, 0xFFFF };
    memcpy(reinterpret_cast<uint8_t *>(mapped) + INDICES, indices, sizeof(indices));
    uint32_t *result = reinterpret_cast<uint32_t *>(reinterpret_cast<uint8_t *>(mapped) + RESULT);
    *result = 5;
    const uint64_t result_address =
        vkp_gpu_allocation_address(&vkp_device_memory_from_handle(memory)->allocation) + RESULT;

    /* The draws, counted while their own recorder's query address is
     * set: the same inline and from a secondary command buffer executed
     * once (its jobs linked into the primary's chains), and from a
     * simultaneous-use one executed twice into the same pass (its calls
     * replayed, each execution adding its primitives); each primary
     * submitted twice. The tessellated patch is a quad at levels 2: 2 x 2
     * quads of 2 triangles. */
    const auto record = [&](VkCommandBuffer buffer) {
        vkp_draw_state *draw = &vkp_command_buffer_from_handle(buffer)->recorder->draw;
        const VkDeviceSize offset = 0;
        vkCmdBindVertexBuffers(buffer, 0, 1, &vertices, &offset);
        vkCmdBindPipeline(buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, list_pipeline);
        draw->capture.pg_result = result_address;
        vkCmdDraw(buffer, 9, 2, 0, 0);              /* 3 triangles, twice */
        draw->capture.pg_result = 0;
        vkCmdDraw(buffer, 6, 1, 0, 0);              /* not counted */
        vkCmdBindPipeline(buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, strip_pipeline);
        draw->capture.pg_result = result_address;
        vkCmdDraw(buffer, 7, 1, 2, 0);              /* 5 triangles */
        vkCmdBindPipeline(buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, restart_pipeline);
        vkCmdBindIndexBuffer(buffer, vertices, INDICES, VK_INDEX_TYPE_UINT16);
        vkCmdDrawIndexed(buffer, 9, 1, 2, 0, 0);     /* 2 + 1 triangles */
        vkCmdBindPipeline(buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, geometry_pipeline);
        vkCmdDrawIndexed(buffer, 9, 1, 2, 0, 0);     /* 2 x (2 + 1) triangles */
        vkCmdDrawIndexed(buffer, 3, 1, 8, 0, 0);     /* a run too short: none */
        vkCmdBindPipeline(buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, tess_pipeline);
        vkCmdDraw(buffer, 4, 1, 0, 0);              /* 8 tessellated triangles */
        vkCmdBindPipeline(buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, tess_geometry_pipeline);
        vkCmdDraw(buffer, 4, 1, 4, 0);              /* 8, through the geometry stage */
        draw->capture.pg_result = 0;
    };
    constexpr uint32_t ONE_RECORDING = 6u + 5u + 3u + 6u + 8u + 8u;
    for (uint32_t executions = 0; executions < 3; ++executions) {
        SCOPED_TRACE(executions ? "executed " + std::to_string(executions) + " times" : std::string("inline"));
        VkCommandPool pool = VK_NULL_HANDLE;
        VkCommandBuffer buffer = VK_NULL_HANDLE;
        ASSERT_NE(begin_drawing(list_pipeline, &pool, &buffer), nullptr);
        VkCommandBuffer secondary = VK_NULL_HANDLE;
        if (executions) {
            begin_pass(buffer, framebuffer, VK_SUBPASS_CONTENTS_SECONDARY_COMMAND_BUFFERS);
            ASSERT_NO_FATAL_FAILURE(begin_secondary(pool, framebuffer, &secondary,
                                                    executions > 1 ? VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT : 0));
            record(secondary);
            ASSERT_EQ(vkEndCommandBuffer(secondary), VK_SUCCESS);
            /* A simultaneous-use secondary's calls are replayed into the
             * primary, whose own query address counts them, the draw the
             * secondary left uncounted (2 triangles) too. */
            vkp_draw_state *primary_draw = &vkp_command_buffer_from_handle(buffer)->recorder->draw;
            primary_draw->capture.pg_result = executions > 1 ? result_address : 0;
            for (uint32_t e = 0; e < executions; ++e)
                vkCmdExecuteCommands(buffer, 1, &secondary);
            primary_draw->capture.pg_result = 0;
        } else {
            begin_pass(buffer, framebuffer);
            record(buffer);
        }
        vkCmdEndRenderPass(buffer);
        ASSERT_EQ(vkEndCommandBuffer(buffer), VK_SUCCESS);
        for (uint32_t run = 0; run < 2; ++run) {
            *result = 5;
            ASSERT_NO_FATAL_FAILURE(submit_and_wait(buffer));
            const uint32_t per_execution = ONE_RECORDING + (executions > 1 ? 2u : 0u);
            EXPECT_EQ(*result, 5u + per_execution * (executions ? executions : 1)) << "submission " << run;
        }
        vkDestroyCommandPool(device, pool, &cb);
    }

    vkUnmapMemory(device, memory);
    destroy_target(target);
    vkDestroyBuffer(device, vertices, &cb);
    vkFreeMemory(device, memory, &cb);
}

/* Transform feedback on the GPU, its state set here (the device offers no
 * entry point for it): the passthrough pipeline's colour output, a
 * half-precision varying, is captured as the two words it takes in its
 * buffer into one buffer of 8-byte vertices. A triangle list of 6
 * vertices takes the fast path (the compiled xfb_prepare, then the
 * compiled fast capture), an indexed list of 3 vertices the compiled slow
 * one; each captures
 * whole triangles up to the buffer's room, advancing the write position
 * and the counter {written, needed}; a command buffer submitted again
 * captures the same, and one whose first submission found its buffer full
 * captures everything once there is room. Draws of a secondary command
 * buffer executed by the primary capture as the primary's own would. */
TEST_F(vk_graphics_pipeline, captured_draws_write_their_outputs_on_the_gpu)
{
    vkp_compile_program_seam = cmpbe_compile_program;
    description d, strip_description;
    passthrough(d);
    passthrough(strip_description);
    strip_description.input_assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    const VkPipeline p = create_ok(d), strip = create_ok(strip_description);
    ASSERT_NE(p, VK_NULL_HANDLE);
    ASSERT_NE(strip, VK_NULL_HANDLE);
    const vkp_meta_device_state *meta = vkp_device_from_handle(device)->context.backend;
    for (const VkPipeline q : { p, strip }) {
        const auto *pipeline = reinterpret_cast<const vkp_pipeline *>(q);
        auto &e = const_cast<vkp_pipeline_emulation &>(*vkp_pipeline_draw_parts_of(pipeline).emulation);
        e.stages.xfb = 1;
        vkp_pipeline_prepare_xfb(&e, meta);
        e.req_indexed = e.req_direct;
        vkp_index_scan_requirements(&e.bindings[VKP_EMUL_SLOT_INDEX_SCAN], meta, &e.req_indexed);
    }

    colour_target target;
    ASSERT_NO_FATAL_FAILURE(make_target(1, &target));
    const VkFramebuffer framebuffer = target.framebuffer;

    /* One buffer: vertices (position, colour), indices, the xfb_buffer
     * record, the counter, the capture records and the captured bytes. */
    constexpr VkDeviceSize INDICES = 1024, XFB_BUFFERS = 1536, COUNTER = 1600, CAPTURES = 2048, CAPTURED = 4096;
    VkBuffer buffer_object;
    VkDeviceMemory memory;
    uint8_t *mapped = static_cast<uint8_t *>(mapped_buffer(
        8192, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
        &buffer_object, &memory));
    ASSERT_NE(mapped, nullptr);
    memset(mapped, 0, 8192);
    const uint64_t gpu = vkp_gpu_allocation_address(&vkp_device_memory_from_handle(memory)->allocation);
    float vertices[6][8];
    for (uint32_t v = 0; v < 6; ++v) {
        const float at[8] = { -0.8f + 0.3f * v, v % 2 ? 0.7f : -0.7f, 0.5f, 1.0f,
                              0.125f * v, 1.0f - 0.125f * v, 0.25f, 1.0f };
        memcpy(vertices[v], at, sizeof(at));
    }
    memcpy(mapped, vertices, sizeof(vertices));
    const uint16_t indices[3] = { 5, 3, 4 };
    memcpy(mapped + INDICES, indices, sizeof(indices));

    /* The colour output, captured as two raw words at offset 0 of buffer
     * 0 (stride 8), read through a capture record at its place. */
    /* Each pipeline's program (the strip's has its own) gets the one
     * capture, its record 64 bytes after the other's. */
    const VkPipeline captured_pipelines[2] = { p, strip };
    vkp_attribute_record xfb_records[VKP_XFB_RECORDS] = {};
    xfb_records[0] = { 0u | vkp_format_uint_word(2) << 10, 0 };
    vkp_varying_table saved[2];
    for (uint32_t k = 0; k < 2; ++k)
        ASSERT_NO_FATAL_FAILURE(
            capture_colour(captured_pipelines[k], mapped, gpu, CAPTURES + 64 * k, xfb_records, 8, &saved[k]));

    /* Room for 8 vertices: the second draw's one triangle does not fit
     * after the first draw's two. Room for 9: it does, at vertex 6, the
     * records of its capture moved there by xfb_prepare. Each command
     * buffer is submitted twice, the position and counter reset between
     * as a new start of capture resets them: the second submission moves
     * the records from the same place, so it captures the same bytes to
     * the same place (moving them again would put the second draw's
     * vertices past the buffer). Without a stream query the counter is
     * the none address, through which neither pass reads or writes. */
    struct room_case {
        uint32_t room;              /* vertices the capture buffer holds */
        uint32_t written;           /* triangles */
        bool counter;
        /* Drawn from a secondary command buffer the primary executes. */
        bool secondary = false;
    };
    const room_case rooms[] = { { 8, 2, true }, { 9, 3, true }, { 9, 3, false }, { 8, 2, true, true },
                                { 9, 3, true, true } };
    /* The two words: the colour's first two components (v / 8, 1 - v / 8)
     * as 32-bit floats. */
    const uint32_t captured_vertex[9] = { 0, 1, 2, 3, 4, 5, 5, 3, 4 };     /* the list's, then the indices' */
    /* A command buffer of `pipeline` whose draws (`draws` records them,
     * in a secondary it executes when `secondary`) capture into `room`
     * vertices, counted unless `counter` is false; the caller destroys its
     * pool. */
    auto record_captures = [&](VkPipeline pipeline, uint32_t room, bool counter, VkCommandPool *pool,
                               auto draws, bool secondary = false) -> VkCommandBuffer {
        VkCommandBuffer buffer = VK_NULL_HANDLE;
        if (!begin_drawing(pipeline, pool, &buffer))
            return VK_NULL_HANDLE;
        VkCommandBuffer drawing = buffer;
        if (secondary) {
            begin_pass(buffer, framebuffer, VK_SUBPASS_CONTENTS_SECONDARY_COMMAND_BUFFERS);
            drawing = VK_NULL_HANDLE;
            begin_secondary(*pool, framebuffer, &drawing);
            if (drawing == VK_NULL_HANDLE)
                return VK_NULL_HANDLE;
            vkCmdBindPipeline(drawing, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        } else {
            begin_pass(buffer, framebuffer);
        }
        const VkDeviceSize offset = 0;
        vkCmdBindVertexBuffers(drawing, 0, 1, &buffer_object, &offset);
        vkCmdBindIndexBuffer(drawing, buffer_object, INDICES, VK_INDEX_TYPE_UINT16);
        vkp_draw_state *draw = &vkp_command_buffer_from_handle(drawing)->recorder->draw;
        draw->capture.xfb_buffers = gpu + XFB_BUFFERS;
        draw->capture.xfb_bound[0][0] = gpu + CAPTURED;
        draw->capture.xfb_bound[0][1] = room * 8;
        draw->capture.xfb_mode = 2;
        draw->capture.xfb_counter = counter ? gpu + COUNTER : 0;
        draws(drawing);
        draw->capture = {};
        if (secondary) {
            if (vkEndCommandBuffer(drawing) != VK_SUCCESS)
                return VK_NULL_HANDLE;
            vkCmdExecuteCommands(buffer, 1, &drawing);
        }
        vkCmdEndRenderPass(buffer);
        return vkEndCommandBuffer(buffer) == VK_SUCCESS ? buffer : VK_NULL_HANDLE;
    };
    for (const room_case &c : rooms) {
        SCOPED_TRACE("room for " + std::to_string(c.room) + " vertices" + (c.counter ? "" : ", no stream query") +
                     (c.secondary ? ", in a secondary" : ""));
        VkCommandPool pool = VK_NULL_HANDLE;
        const VkCommandBuffer buffer = record_captures(
            p, c.room, c.counter, &pool,
            [](VkCommandBuffer b) {
                vkCmdDraw(b, 6, 1, 0, 0);
                vkCmdDrawIndexed(b, 3, 1, 0, 0, 0);
            },
            c.secondary);
        ASSERT_NE(buffer, nullptr);

        for (int submission = 0; submission < 2; ++submission) {
            SCOPED_TRACE(submission ? "second submission" : "first submission");
            const uint32_t xfb_buffer[2] = { c.room * 8, 0 };
            memcpy(mapped + XFB_BUFFERS, xfb_buffer, sizeof(xfb_buffer));
            memset(mapped + COUNTER, 0, 8);
            memset(mapped + CAPTURED, 0, 16 * 8);
            ASSERT_NO_FATAL_FAILURE(submit_and_wait(buffer));
            for (uint32_t v = 0; v < 3 * c.written; ++v) {
                const uint32_t from = captured_vertex[v];
                const float want[2] = { 0.125f * (float)from, 1.0f - 0.125f * (float)from };
                EXPECT_EQ(memcmp(mapped + CAPTURED + 8 * v, want, 8), 0) << "captured vertex " << v;
            }
            const uint8_t zeros[8] = {};
            for (uint32_t v = 3 * c.written; v < 16; ++v)
                EXPECT_EQ(memcmp(mapped + CAPTURED + 8 * v, zeros, 8), 0) << "vertex " << v << " is past what fits";
            uint32_t words[2];
            memcpy(words, mapped + XFB_BUFFERS, 8);
            EXPECT_EQ(words[1], 3u * c.written * 8u) << "the write position";
            memcpy(words, mapped + COUNTER, 8);
            EXPECT_EQ(words[0], c.counter ? c.written : 0u) << "primitives written";
            EXPECT_EQ(words[1], c.counter ? 3u : 0u) << "primitives needed";
        }
        vkDestroyCommandPool(device, pool, &cb);
    }

    /* Submitted first with its buffer already full (the write position at
     * its end: the prepare jobs null both capture jobs), then with room
     * again: the second submission captures everything, as a first one
     * would. */
    {
        VkCommandPool pool = VK_NULL_HANDLE;
        const VkCommandBuffer buffer = record_captures(p, 9, true, &pool, [](VkCommandBuffer b) {
            vkCmdDraw(b, 6, 1, 0, 0);
            vkCmdDrawIndexed(b, 3, 1, 0, 0, 0);
        });
        ASSERT_NE(buffer, nullptr);
        for (const uint32_t start : { 9u * 8u, 0u }) {
            SCOPED_TRACE(start ? "the buffer full" : "room again");
            const uint32_t written = start ? 0 : 3;
            const uint32_t xfb_buffer[2] = { 9 * 8, start };
            memcpy(mapped + XFB_BUFFERS, xfb_buffer, sizeof(xfb_buffer));
            memset(mapped + COUNTER, 0, 8);
            memset(mapped + CAPTURED, 0, 16 * 8);
            ASSERT_NO_FATAL_FAILURE(submit_and_wait(buffer));
            for (uint32_t v = 0; v < 3 * written; ++v) {
                const uint32_t from = captured_vertex[v];
                const float want[2] = { 0.125f * (float)from, 1.0f - 0.125f * (float)from };
                EXPECT_EQ(memcmp(mapped + CAPTURED + 8 * v, want, 8), 0) << "captured vertex " << v;
            }
            const uint8_t zeros[8] = {};
            for (uint32_t v = 3 * written; v < 16; ++v)
                EXPECT_EQ(memcmp(mapped + CAPTURED + 8 * v, zeros, 8), 0) << "vertex " << v << " was not captured";
            uint32_t words[2];
            memcpy(words, mapped + XFB_BUFFERS, 8);
            EXPECT_EQ(words[1], start + 3u * written * 8u) << "the write position";
            memcpy(words, mapped + COUNTER, 8);
            EXPECT_EQ(words[0], written) << "primitives written";
            EXPECT_EQ(words[1], 3u) << "primitives needed";
        }
        vkDestroyCommandPool(device, pool, &cb);
    }

    /* A strip of 5 vertices takes the slow path without an index buffer:
     * its 3 triangles, the odd one as (1, 3, 2) to keep the first one's
     * winding. */
    {
        VkCommandPool pool = VK_NULL_HANDLE;
        const VkCommandBuffer buffer =
            record_captures(strip, 16, true, &pool, [](VkCommandBuffer b) { vkCmdDraw(b, 5, 1, 0, 0); });
        ASSERT_NE(buffer, nullptr);
        const uint32_t xfb_buffer[2] = { 16 * 8, 0 };
        memcpy(mapped + XFB_BUFFERS, xfb_buffer, sizeof(xfb_buffer));
        memset(mapped + COUNTER, 0, 8);
        memset(mapped + CAPTURED, 0, 16 * 8);
        ASSERT_NO_FATAL_FAILURE(submit_and_wait(buffer));
        const uint32_t strip_vertex[9] = { 0, 1, 2, 1, 3, 2, 2, 3, 4 };
        for (uint32_t v = 0; v < 9; ++v) {
            const uint32_t from = strip_vertex[v];
            const float want[2] = { 0.125f * (float)from, 1.0f - 0.125f * (float)from };
            EXPECT_EQ(memcmp(mapped + CAPTURED + 8 * v, want, 8), 0) << "strip vertex " << v;
        }
        uint32_t words[2];
        memcpy(words, mapped + XFB_BUFFERS, 8);
        EXPECT_EQ(words[1], 9u * 8u) << "the strip's write position";
        memcpy(words, mapped + COUNTER, 8);
        EXPECT_EQ(words[0], 3u) << "strip triangles written";
        EXPECT_EQ(words[1], 3u) << "strip triangles needed";
        vkDestroyCommandPool(device, pool, &cb);
    }

    for (uint32_t k = 0; k < 2; ++k)
        last_table(captured_pipelines[k]) = saved[k];
    vkUnmapMemory(device, memory);
    destroy_target(target);
    vkDestroyBuffer(device, buffer_object, &cb);
    vkFreeMemory(device, memory, &cb);
}

/* Transform feedback through emulated stages on the GPU, its state set
 * here (no entry point starts it): the capture records go on the last
 * stage's varying table (the evaluation or geometry program's), and the
 * slow path walks the index list the stage's chain wrote (the capture
 * job's index record). Each captured vertex is the first two words of its
 * colour. Two quad patches at levels 2 in two instances make 32
 * triangles, each vertex coloured by its domain point (u, v): the chain's
 * order is its own, so the host model checks that every captured
 * triangle is half a cell of the domain's 2 x 2 grid, all of one winding,
 * and that the 32 tile each cell four times. Two triangles in two
 * instances through a geometry stage making a strip of two triangles of
 * each, in the input's third colour, make 8 whose order is the draw's.
 * With room for fewer primitives the first that fit are written, and the
 * counter says {written, needed}. */
TEST_F(vk_graphics_pipeline, captures_through_tessellation_and_geometry_stages_write_what_a_host_model_says)
{
    vkp_compile_program_seam = cmpbe_compile_program;
    quad_patch patch;
    describe_quad_patch(patch, 2.0f, VK_NULL_HANDLE);
    description geometry;
    passthrough(geometry);
    add_stage(geometry, VK_SHADER_STAGE_GEOMETRY_BIT, "gfx_triangle_quads.geom");
    std::swap(geometry.stages[1], geometry.stages[2]);
    const VkPipeline tess_pipeline = create_ok(patch.d), geometry_pipeline = create_ok(geometry);
    ASSERT_NE(tess_pipeline, VK_NULL_HANDLE);
    ASSERT_NE(geometry_pipeline, VK_NULL_HANDLE);
    const vkp_meta_device_state *meta = vkp_device_from_handle(device)->context.backend;

    constexpr VkDeviceSize XFB_BUFFERS = 1536, COUNTER = 1600, CAPTURES = 2048, CAPTURED = 4096;
    constexpr uint32_t STRIDE = 8, MOST = 128;
    VkBuffer buffer_object;
    VkDeviceMemory memory;
    uint8_t *mapped = static_cast<uint8_t *>(
        mapped_buffer(8192, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, &buffer_object,
                      &memory));
    ASSERT_NE(mapped, nullptr);
    memset(mapped, 0, 8192);
    const uint64_t gpu = vkp_gpu_allocation_address(&vkp_device_memory_from_handle(memory)->allocation);
    /* Vertices (position, colour): two patches of four corners, side by
     * side; the geometry draw takes the first six as two triangles. */
    float vertices[8][8];
    const float corner[4][2] = { { 0, 0 }, { 1, 0 }, { 1, 1 }, { 0, 1 } };
    for (uint32_t v = 0; v < 8; ++v) {
        const float x = (v < 4 ? -0.9f : 0.1f) + 0.7f * corner[v % 4][0], y = -0.8f + 1.5f * corner[v % 4][1];
        const float at[8] = { x, y, 0.5f, 1.0f, 0.0625f * (float)(v + 1), 1.0f - 0.0625f * (float)v, 0.25f, 1.0f };
        memcpy(vertices[v], at, sizeof(at));
    }
    memcpy(mapped, vertices, sizeof(vertices));

    /* The capture on each pipeline's last table: the colour's first two
     * words, into buffer 0. */
    const VkPipeline pipelines[2] = { tess_pipeline, geometry_pipeline };
    vkp_attribute_record xfb_records[VKP_XFB_RECORDS] = {};
    xfb_records[0] = { 0u | vkp_format_uint_word(2) << 10, 0 };
    vkp_varying_table saved[2];
    for (uint32_t k = 0; k < 2; ++k) {
        const auto *pipeline = reinterpret_cast<const vkp_pipeline *>(pipelines[k]);
        auto &e = const_cast<vkp_pipeline_emulation &>(*vkp_pipeline_draw_parts_of(pipeline).emulation);
        e.stages.xfb = 1;
        vkp_pipeline_prepare_xfb(&e, meta);
        ASSERT_NE(e.bindings[VKP_EMUL_SLOT_XFB_SLOW].program, nullptr);
        ASSERT_NO_FATAL_FAILURE(
            capture_colour(pipelines[k], mapped, gpu, CAPTURES + 64 * k, xfb_records, STRIDE, &saved[k]));
    }

    colour_target target;
    ASSERT_NO_FATAL_FAILURE(make_target(1, &target));
    struct captured_vertex {
        float c[2];
    };
    auto captured = [&](uint32_t v) {
        captured_vertex out;
        memcpy(&out, mapped + CAPTURED + STRIDE * v, sizeof(out));
        return out;
    };
    /* Runs `pipeline`'s draw of `count` vertices in 2 instances into room
     * for `room` vertices; returns the triangles captured. */
    auto run = [&](VkPipeline pipeline, uint32_t count, uint32_t room, uint32_t needed) -> uint32_t {
        VkCommandPool pool = VK_NULL_HANDLE;
        VkCommandBuffer buffer = VK_NULL_HANDLE;
        vkp_command_recorder *recorder = begin_drawing(pipeline, &pool, &buffer);
        if (!recorder) {
            ADD_FAILURE() << "no command buffer";
            return 0;
        }
        begin_pass(buffer, target.framebuffer);
        const VkDeviceSize offset = 0;
        vkCmdBindVertexBuffers(buffer, 0, 1, &buffer_object, &offset);
        vkp_draw_state *draw = &recorder->draw;
        draw->capture.xfb_buffers = gpu + XFB_BUFFERS;
        draw->capture.xfb_bound[0][0] = gpu + CAPTURED;
        draw->capture.xfb_bound[0][1] = room * STRIDE;
        draw->capture.xfb_mode = 2;
        draw->capture.xfb_counter = gpu + COUNTER;
        vkCmdDraw(buffer, count, 2, 0, 0);
        draw->capture = {};
        vkCmdEndRenderPass(buffer);
        EXPECT_EQ(vkEndCommandBuffer(buffer), VK_SUCCESS);
        const uint32_t xfb_buffer[2] = { room * STRIDE, 0 };
        memcpy(mapped + XFB_BUFFERS, xfb_buffer, sizeof(xfb_buffer));
        memset(mapped + COUNTER, 0, 8);
        memset(mapped + CAPTURED, 0, MOST * STRIDE);
        submit_and_wait(buffer);
        vkDestroyCommandPool(device, pool, &cb);
        const uint32_t written = room / 3 < needed ? room / 3 : needed;
        uint32_t words[2];
        memcpy(words, mapped + XFB_BUFFERS, 8);
        EXPECT_EQ(words[1], 3u * written * STRIDE) << "the write position";
        memcpy(words, mapped + COUNTER, 8);
        EXPECT_EQ(words[0], written) << "primitives written";
        EXPECT_EQ(words[1], needed) << "primitives needed";
        const uint8_t zeros[STRIDE] = {};
        for (uint32_t v = 3 * written; v < MOST; ++v)
            EXPECT_EQ(memcmp(mapped + CAPTURED + STRIDE * v, zeros, STRIDE), 0) << "vertex " << v << " is past what fits";
        return written;
    };

    /* The tessellated patches: 2 patches x 2 instances x 8 triangles. */
    for (const uint32_t room : { MOST, 3u * 20u + 2u }) {
        SCOPED_TRACE("tessellation, room for " + std::to_string(room) + " vertices");
        const uint32_t written = run(tess_pipeline, 8, room, 32);
        /* Per cell, how many triangles leave out each of its corners (a
         * cell split along either diagonal leaves out two opposite
         * corners once each). */
        uint32_t left_out[4][4] = {};
        int winding = 0;
        for (uint32_t t = 0; t < written; ++t) {
            SCOPED_TRACE("triangle " + std::to_string(t));
            captured_vertex tri[3];
            for (uint32_t i = 0; i < 3; ++i)
                tri[i] = captured(3 * t + i);
            bool on_grid = true;
            for (uint32_t i = 0; i < 3; ++i)
                for (uint32_t j = 0; j < 2; ++j)
                    on_grid = on_grid && (tri[i].c[j] == 0.0f || tri[i].c[j] == 0.5f || tri[i].c[j] == 1.0f);
            if (!on_grid) {
                ADD_FAILURE() << "a vertex off the domain's points: " << tri[0].c[0] << ", " << tri[0].c[1];
                continue;
            }
            const float du1 = tri[1].c[0] - tri[0].c[0], dv1 = tri[1].c[1] - tri[0].c[1];
            const float du2 = tri[2].c[0] - tri[0].c[0], dv2 = tri[2].c[1] - tri[0].c[1];
            const float area = 0.5f * (du1 * dv2 - du2 * dv1);
            if (fabsf(area) != 0.125f) {
                ADD_FAILURE() << "not half a cell";
                continue;
            }
            const int sign = area > 0 ? 1 : -1;
            if (!winding)
                winding = sign;
            EXPECT_EQ(sign, winding) << "the other winding";
            const float cu = (tri[0].c[0] + tri[1].c[0] + tri[2].c[0]) / 3;
            const float cv = (tri[0].c[1] + tri[1].c[1] + tri[2].c[1]) / 3;
            const uint32_t cx = cu < 0.5f ? 0 : 1, cy = cv < 0.5f ? 0 : 1;
            uint32_t present = 0;
            bool in_cell = true;
            for (uint32_t i = 0; i < 3; ++i) {
                const float lu = tri[i].c[0] - 0.5f * (float)cx, lv = tri[i].c[1] - 0.5f * (float)cy;
                in_cell = in_cell && (lu == 0.0f || lu == 0.5f) && (lv == 0.0f || lv == 0.5f);
                present |= 1u << (lu == 0.0f ? (lv == 0.0f ? 0 : 3) : (lv == 0.0f ? 1 : 2));
            }
            if (!in_cell) {
                ADD_FAILURE() << "a triangle across cells";
                continue;
            }
            for (uint32_t c = 0; c < 4; ++c)
                if (!(present & (1u << c)))
                    ++left_out[2 * cy + cx][c];
        }
        if (written < 32)
            continue;
        for (uint32_t cell = 0; cell < 4; ++cell) {
            const uint32_t *n = left_out[cell];
            EXPECT_EQ(n[0] + n[1] + n[2] + n[3], 8u) << "cell " << cell;
            EXPECT_TRUE(n[0] == n[2] && n[1] == n[3]) << "cell " << cell << " is not tiled";
        }
    }

    /* The geometry draw: each input triangle (a, b, c) becomes a strip
     * of two triangles in c's colour, input after input, instance after
     * instance. */
    for (const uint32_t room : { MOST, 3u * 5u + 1u }) {
        SCOPED_TRACE("geometry, room for " + std::to_string(room) + " vertices");
        const uint32_t written = run(geometry_pipeline, 6, room, 8);
        for (uint32_t v = 0; v < 3 * written; ++v) {
            const float *c = vertices[3 * ((v / 6) % 2) + 2];
            const captured_vertex got = captured(v);
            EXPECT_TRUE(got.c[0] == c[4] && got.c[1] == c[5])
                << "vertex " << v << " is " << got.c[0] << ", " << got.c[1] << " for " << c[4] << ", " << c[5];
        }
    }

    for (uint32_t k = 0; k < 2; ++k)
        last_table(pipelines[k]) = saved[k];
    vkUnmapMemory(device, memory);
    destroy_target(target);
    vkDestroyBuffer(device, buffer_object, &cb);
    vkFreeMemory(device, memory, &cb);
}

/* The GPU command memory a recording has used so far: every block it
 * started, as far as it was used (the end of the recording forgets them). */
struct used_block {
    uint8_t *base;
    std::vector<uint8_t> bytes;
};
std::vector<used_block> recorded_gpu_bytes(const vkp_command_recorder *recorder)
{
    const vkp_command_memory_gpu &gpu = recorder->memory->gpu;
    std::vector<used_block> blocks;
    for (uint32_t i = 0; i < gpu.blocks && i < VKP_COMMAND_RING; ++i) {
        auto *base = reinterpret_cast<uint8_t *>((uintptr_t)gpu.ring[i].base);
        blocks.push_back({ base, std::vector<uint8_t>(base, base + gpu.ring[i].used) });
    }
    return blocks;
}

/* Ends the pass and the recording: the GPU bytes it left. */
std::vector<used_block> end_recording_read(const vkp_command_recorder *recorder, VkCommandBuffer cmd)
{
    vkCmdEndRenderPass(cmd);
    auto blocks = recorded_gpu_bytes(recorder);
    EXPECT_EQ(vkEndCommandBuffer(cmd), VK_SUCCESS);
    return blocks;
}

/* Whether two recordings of the same commands into other blocks differ at
 * byte i of block b only by where their blocks lie: a 64-bit word over the
 * byte is, in both, an address into the same offset of one of their
 * blocks, plain, in an attribute-buffer record (kind in the low six bits)
 * or in a uniform-table entry (address / 16 above a 12-bit size). */
/* Memory of a recording outside its blocks that a second recording has
 * elsewhere: an address in each, words within 64 KiB of which may differ
 * by the same offset. */
struct moved_memory {
    uint64_t a, b;
};

bool only_the_blocks_differ(const std::vector<used_block> &a, const std::vector<used_block> &b, size_t block,
                            size_t i, const std::vector<moved_memory> &moved = {})
{
    for (size_t at = i & ~size_t(3); at + 8 > i && at + 8 <= a[block].bytes.size(); at -= 4) {
        uint64_t va, vb;
        memcpy(&va, a[block].bytes.data() + at, 8);
        memcpy(&vb, b[block].bytes.data() + at, 8);
        for (size_t k = 0; k < a.size(); ++k) {
            const uint64_t base_a = (uint64_t)(uintptr_t)a[k].base, base_b = (uint64_t)(uintptr_t)b[k].base;
            const auto same = [&](uint64_t x, uint64_t y) {
                return x >= base_a && x - base_a < a[k].bytes.size() && y >= base_b && x - base_a == y - base_b;
            };
            if (same(va, vb) || ((va & 63) == (vb & 63) && same(va & ~63ull, vb & ~63ull)) ||
                ((va & 0xFFF) == (vb & 0xFFF) && same((va >> 12) << 4, (vb >> 12) << 4)))
                return true;
        }
        for (const moved_memory &m : moved) {
            const auto near = [](uint64_t x, uint64_t anchor) { return x - anchor + 0x10000u < 0x20000u; };
            const auto moved_by = [&](uint64_t xa, uint64_t xb) {
                return near(xa, m.a) && near(xb, m.b) && xa - m.a == xb - m.b;
            };
            if (((va & 63) == (vb & 63) && moved_by(va & ~63ull, vb & ~63ull)) ||
                ((va & 0xFFF) == (vb & 0xFFF) && moved_by((va >> 12) << 4, (vb >> 12) << 4)))
                return true;
        }
        if (at < 4)
            break;
    }
    return false;
}

/* Two recordings of the same commands left the same GPU bytes, but for
 * where their blocks lie. */
void expect_the_same_bytes(const std::vector<used_block> &full, const std::vector<used_block> &copied,
                           const std::vector<moved_memory> &moved = {})
{
    ASSERT_EQ(full.size(), copied.size()) << "blocks";
    ASSERT_FALSE(full.empty());
    for (size_t b = 0; b < full.size(); ++b) {
        ASSERT_EQ(full[b].bytes.size(), copied[b].bytes.size()) << "bytes of block " << b;
        size_t differing = 0, first = 0;
        for (size_t i = 0; i < full[b].bytes.size(); ++i)
            if (full[b].bytes[i] != copied[b].bytes[i] && !only_the_blocks_differ(full, copied, b, i, moved) &&
                differing++ == 0)
                first = i;
        EXPECT_EQ(differing, 0u) << "block " << b << ", first at byte " << first;
    }
}

/* Draws of unchanged state copy the last draw's drawcall and jobs and
 * write only their own words. The same commands, with a change of every
 * kind between draws (binds, dynamic state, push constants, queries, a
 * clear, other draw parameters, indexed draws, another pipeline, a batch
 * boundary), recorded once so and once with every draw taking the full
 * path, leave the same GPU bytes, byte for byte. */
TEST_F(vk_graphics_pipeline, draws_of_unchanged_state_write_what_the_full_path_writes)
{
    vk_uniform_draws r;
    ASSERT_NO_FATAL_FAILURE(uniform_draws_set_up(r));
    description d;
    passthrough(d);
    d.dynamic = { VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR, VK_DYNAMIC_STATE_BLEND_CONSTANTS,
                  VK_DYNAMIC_STATE_STENCIL_REFERENCE, VK_DYNAMIC_STATE_DEPTH_BIAS };
    d.blend_attachment.blendEnable = VK_TRUE;
    d.blend_attachment.srcColorBlendFactor = VK_BLEND_FACTOR_CONSTANT_COLOR;
    d.blend_attachment.dstColorBlendFactor = VK_BLEND_FACTOR_ONE;
    d.rasterization.depthBiasEnable = VK_TRUE;
    const VkPipeline p = create_ok(d);
    const VkPipeline other = passthrough_pipeline();
    ASSERT_NE(p, VK_NULL_HANDLE);
    ASSERT_NE(other, VK_NULL_HANDLE);
    colour_target target;
    ASSERT_NO_FATAL_FAILURE(make_target(1, &target));
    const VkQueryPool queries = one_query(VK_QUERY_TYPE_OCCLUSION);
    ASSERT_NE(queries, VK_NULL_HANDLE);

    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    vkp_command_recorder *recorder = begin_drawing(p, &pool, &cmd);
    ASSERT_NE(recorder, nullptr);
    VkBuffer buffer = r.buffer;
    const float constants[2][16] = { { 1.0f }, { 2.0f } };

    /* Every draw through the entry points; `full` marks everything changed
     * before each one. */
    uint32_t copies = 0; /* draws that found nothing changed since a draw that left its images */
    auto record = [&](bool full) {
        record_anew(cmd, target);
        const auto mark = [&] {
            if (full)
                vkp_draw_state_mark_changed(&recorder->draw, VKP_DRAW_CHANGED_ALL);
        };
        const auto draws = [&](int n, uint32_t count = 3, uint32_t instances = 1, uint32_t first = 0,
                               uint32_t first_instance = 0) {
            for (int i = 0; i < n; ++i) {
                mark();
                copies += !recorder->draw.changed && recorder->draw.last.valid;
                vkCmdDraw(cmd, count, instances, first, first_instance);
            }
        };
        const auto indexed = [&](int n, int32_t vertex_offset) {
            for (int i = 0; i < n; ++i) {
                mark();
                vkCmdDrawIndexed(cmd, 3, 1, 0, vertex_offset, 0);
            }
        };
        const VkDeviceSize offsets[2] = { 0, 512 };
        const uint32_t dynamic[2] = { 0, 256 };
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, p);
        vkCmdBindVertexBuffers(cmd, 0, 1, &buffer, &offsets[0]);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &r.set, 1, &dynamic[0]);
        vkCmdPushConstants(cmd, layout, r.range.stageFlags, 0, 64, constants[0]);
        const VkViewport viewports[2] = { { 0, 0, 64, 64, 0, 1 }, { 8, 8, 16, 16, 0.25f, 0.75f } };
        const VkRect2D scissors[2] = { { { 0, 0 }, { 64, 64 } }, { { 4, 4 }, { 20, 30 } } };
        vkCmdSetViewport(cmd, 0, 1, &viewports[0]);
        vkCmdSetScissor(cmd, 0, 1, &scissors[0]);
        draws(3);
        draws(2, 6, 2, 3, 1); /* other parameters: other driver words */
        draws(2);
        vkCmdBindVertexBuffers(cmd, 0, 1, &buffer, &offsets[1]);
        draws(2);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &r.set, 1, &dynamic[1]);
        draws(2);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &r.set, 1, &dynamic[1]);
        draws(2); /* a repeated bind */
        vkCmdPushConstants(cmd, layout, r.range.stageFlags, 0, 64, constants[1]);
        draws(2);
        vkCmdSetViewport(cmd, 0, 1, &viewports[1]);
        draws(2);
        vkCmdSetScissor(cmd, 0, 1, &scissors[1]);
        draws(2);
        const float blend[4] = { 0.5f, 0.25f, 1.0f, 0.0f };
        vkCmdSetBlendConstants(cmd, blend);
        draws(2);
        vkCmdSetStencilReference(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, 7);
        draws(2);
        vkCmdSetDepthBias(cmd, 1.0f, 0.0f, 2.0f);
        draws(2);
        vkCmdBindIndexBuffer(cmd, buffer, 1024, VK_INDEX_TYPE_UINT16);
        indexed(2, 0);
        indexed(2, 1);
        draws(2);
        vkCmdBindIndexBuffer(cmd, buffer, 2048, VK_INDEX_TYPE_UINT32);
        indexed(2, 0);
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, other);
        draws(2);
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, p);
        draws(2);
        vkCmdBeginQuery(cmd, queries, 0, 0);
        draws(2);
        vkCmdEndQuery(cmd, queries, 0);
        draws(2);
        VkClearAttachment ca = {};
        ca.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
        const VkClearRect rect = { { { 0, 0 }, { 16, 16 } }, 0, 1 };
        vkCmdClearAttachments(cmd, 1, &ca, 1, &rect);
        draws(2);
        draws(70); /* across a batch's end */
        return end_recording_read(recorder, cmd);
    };

    const auto full = record(true);
    copies = 0;
    const auto copied = record(false);
    EXPECT_GE(copies, 80u) << "the unchanged draws copy the last one's images";
    expect_the_same_bytes(full, copied);

    vkDestroyCommandPool(device, pool, &cb);
    vkDestroyQueryPool(device, queries, &cb);
    destroy_target(target);
    uniform_draws_tear_down(r);
}

/* A copied draw takes its varying buffer tables from what the last draw
 * of the full path kept of its program's layouts. Pipelines bound in turn
 * between draws are each seen with their own layouts, and so is a program
 * that has come to the address of the last one drawn (as one made after
 * another was destroyed may) in the next recording, which forgets what the
 * last kept: here the points pipeline's program takes the triangle
 * program's layouts between two recordings. Each recording once with
 * every draw taking the full path and once copying leaves the same bytes. */
TEST_F(vk_graphics_pipeline, copied_draws_take_the_varying_buffers_of_the_program_bound)
{
    vk_uniform_draws r;
    ASSERT_NO_FATAL_FAILURE(uniform_draws_set_up(r));
    description triangles;
    passthrough(triangles);
    description points;
    passthrough(points);
    points.input_assembly.topology = VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
    const VkPipeline p = create_ok(triangles);
    set_stages({ var("v_colour", 0) }, true);   /* a point size buffer beside the colour's */
    const VkPipeline q = create_ok(points);
    ASSERT_NE(p, VK_NULL_HANDLE);
    ASSERT_NE(q, VK_NULL_HANDLE);
    auto *tp = const_cast<vkp_program_record *>(vkp_pipeline_program(p));
    auto *pp = const_cast<vkp_program_record *>(vkp_pipeline_program(q));
    ASSERT_EQ(tp->interface_count, pp->interface_count);
    ASSERT_NE(tp->varyings[0].buffer_count, pp->varyings[0].buffer_count) << "the point size buffer";
    colour_target target;
    ASSERT_NO_FATAL_FAILURE(make_target(1, &target));

    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    vkp_command_recorder *recorder = begin_drawing(p, &pool, &cmd);
    ASSERT_NE(recorder, nullptr);
    VkBuffer buffer = r.buffer;
    uint32_t copies = 0;
    auto record = [&](bool full) {
        record_anew(cmd, target);
        const VkDeviceSize offset = 0;
        const uint32_t dynamic = 0;
        vkCmdBindVertexBuffers(cmd, 0, 1, &buffer, &offset);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &r.set, 1, &dynamic);
        for (VkPipeline with : { q, p, q }) {
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, with);
            for (int i = 0; i < 3; ++i) {
                if (full)
                    vkp_draw_state_mark_changed(&recorder->draw, VKP_DRAW_CHANGED_ALL);
                copies += !recorder->draw.changed && recorder->draw.last.valid;
                vkCmdDraw(cmd, 3, 1, 0, 0);
            }
        }
        return end_recording_read(recorder, cmd);
    };
    const auto full = record(true);
    copies = 0;
    const auto copied = record(false);
    EXPECT_EQ(copies, 6u) << "two of every three draws copy";
    expect_the_same_bytes(full, copied);

    /* The copying recording comes first: the last draw it kept is of the
     * program whose layouts change. */
    std::swap(pp->varyings, tp->varyings);
    const auto copied_after = record(false);
    const auto full_after = record(true);
    std::swap(pp->varyings, tp->varyings);
    expect_the_same_bytes(full_after, copied_after);

    vkDestroyCommandPool(device, pool, &cb);
    destroy_target(target);
    uniform_draws_tear_down(r);
}

/* A program without pilots (the compiler's passthrough stages): the draws
 * after the first copy copy that copy's GPU bytes as one block and write
 * their own words into it (an indexed draw then builds its index scan
 * behind the copy, from the held scan). Draws of other vertex (index) and
 * instance counts and first indices, now and then of another first vertex
 * or vertex offset (other driver words: the full path) or behind an
 * indirect draw (which keeps no images), across two batch ends, recorded
 * once so and once with every draw taking the full path and building its
 * scan anew, leave the same GPU bytes, and each draw clears its stage-0
 * entry's program word. */
TEST_F(vk_graphics_pipeline, draws_copied_as_one_block_write_what_the_full_path_writes)
{
    vkp_compile_program_seam = cmpbe_compile_program;
    const VkPipeline p = topology_pipeline(VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, false);
    ASSERT_NE(p, VK_NULL_HANDLE);
    colour_target target;
    ASSERT_NO_FATAL_FAILURE(make_target(1, &target));
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    auto *mapped = static_cast<uint8_t *>(mapped_buffer(
        2048, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT,
        &buffer, &memory));
    ASSERT_NE(mapped, nullptr);
    constexpr VkDeviceSize INDICES = 1536;
    for (uint32_t i = 0; i < 128; ++i) {
        const uint16_t index = (uint16_t)((i * 5 + 3) % 14);
        memcpy(mapped + INDICES + 2 * i, &index, 2);
    }
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    vkp_command_recorder *recorder = begin_drawing(p, &pool, &cmd);
    ASSERT_NE(recorder, nullptr);
    for (const bool indexed : { false, true }) {
        SCOPED_TRACE(indexed ? "indexed draws" : "draws");
        uint32_t blocks = 0; /* draws that found a block to copy */
        auto record = [&](bool full) {
            record_anew(cmd, target);
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, p);
            const VkDeviceSize offset = 0;
            vkCmdBindVertexBuffers(cmd, 0, 1, &buffer, &offset);
            if (indexed)
                vkCmdBindIndexBuffer(cmd, buffer, INDICES, VK_INDEX_TYPE_UINT16);
            for (uint32_t i = 0; i < 150; ++i) {
                /* The first batch's stage-0 entries not yet written are
                 * filled with one value: each draw must clear its program
                 * word (the table is not cleared when its batch starts). */
                const vkp_draw_batch *batch = recorder->draw.scheduler.batch;
                auto *stage0 = batch ? reinterpret_cast<uint8_t *>((uintptr_t)batch->stage0_table) : nullptr;
                if (i == 1 && stage0)
                    memset(stage0 + 16 * batch->draw_count, 0xA5,
                           16 * (VKP_SCHEDULER_BATCH_DRAWS - batch->draw_count));
                if (i == 40 && stage0)
                    for (uint32_t k = 0; k < batch->draw_count; ++k) {
                        uint64_t program;
                        memcpy(&program, stage0 + 16 * k + 8, 8);
                        EXPECT_EQ(program, 0u) << "draw " << k << (full ? ", full path" : ", copying");
                    }
                /* The full path also builds each index scan anew, not as
                 * a copy of the held one. */
                if (full) {
                    vkp_draw_state_mark_changed(&recorder->draw, VKP_DRAW_CHANGED_ALL);
                    vkp_meta_job_template_reset(&recorder->draw.scan_memo.pattern);
                }
                const uint32_t first = i / 50;
                const vkp_draw_block &kept = recorder->draw.block;
                blocks += (indexed ? kept.indexed_source : kept.source) && !recorder->draw.changed && i % 50;
                /* A draw that leaves no images between two that would copy. */
                if (i % 50 == 25) {
                    if (indexed)
                        vkCmdDrawIndexedIndirect(cmd, buffer, 1024, 1, 20);
                    else
                        vkCmdDrawIndirect(cmd, buffer, 1024, 1, 16);
                }
                if (indexed)
                    vkCmdDrawIndexed(cmd, 3 * (1 + i % 4), 1 + i % 3, i % 5, (int32_t)first, 0);
                else
                    vkCmdDraw(cmd, 3 * (1 + i % 4), 1 + i % 3, first, 0);
            }
            return end_recording_read(recorder, cmd);
        };
        const auto full = record(true);
        blocks = 0;
        const auto copied = record(false);
        EXPECT_GE(blocks, 140u) << "the draws after the first copy copy its block";
        expect_the_same_bytes(full, copied);
    }

    vkDestroyCommandPool(device, pool, &cb);
    vkDestroyBuffer(device, buffer, &cb);
    vkFreeMemory(device, memory, &cb);
    destroy_target(target);
}

/* A tessellated draw's chain from its description to the allocator copies
 * the last full build of its pipeline where the cursor has the build's
 * place within 64 bytes, bound to the draw's own memory, and its stage jobs
 * start from the last of their stage and pipeline: draws of other
 * patch and instance counts, direct and indexed, alone and through a
 * geometry stage, recorded once with every draw building its chain in full
 * and once copying it (a full build now and then, and the last draw copying
 * a chain held in another command buffer's pass), leave the same GPU bytes.
 * On the GPU every draw of the copying recording counts its triangles. */
TEST_F(vk_graphics_pipeline, tessellation_chains_copied_from_their_pattern_write_what_full_builds_write)
{
    vkp_compile_program_seam = cmpbe_compile_program;
    quad_patch alone, geometry;
    describe_quad_patch(alone, 2.0f, VK_NULL_HANDLE);
    describe_quad_patch(geometry, 2.0f, module("gfx_tess_pass_triangles.geom"));
    colour_target target;
    ASSERT_NO_FATAL_FAILURE(make_target(1, &target));
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    constexpr VkDeviceSize RESULT = 512, INDICES = 640;
    auto *mapped = static_cast<uint8_t *>(mapped_buffer(
        1024, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
        &buffer, &memory));
    ASSERT_NE(mapped, nullptr);
    for (uint32_t v = 0; v < 12; ++v) {
        const float at[8] = { -0.9f + 0.15f * (float)v, v % 4 < 2 ? -0.8f : 0.8f, 0.5f, 1.0f, 1, 0, 0, 1 };
        memcpy(mapped + 32 * v, at, sizeof(at));
        const uint16_t index = (uint16_t)(11 - v);
        memcpy(mapped + INDICES + 2 * v, &index, 2);
    }
    const uint64_t result_address = vkp_gpu_allocation_address(&vkp_device_memory_from_handle(memory)->allocation) + RESULT;
    /* Both pipelines' recordings are compared before either runs: a block
     * the GPU wrote into would come back with bytes neither recording
     * writes. */
    VkCommandPool pools[2] = {}, other_pools[2] = {};
    VkCommandBuffer cmds[2] = {}, other_cmds[2] = {};
    uint32_t expected[2] = {};
    for (uint32_t n = 0; n < 2; ++n) {
        SCOPED_TRACE(n == 0 ? "tessellation" : "tessellation and geometry");
        const VkPipeline p = create_ok((n == 0 ? alone : geometry).d);
        ASSERT_NE(p, VK_NULL_HANDLE);
        VkCommandBuffer &cmd = cmds[n];
        vkp_command_recorder *recorder = begin_drawing(p, &pools[n], &cmd);
        ASSERT_NE(recorder, nullptr);
        vkp_command_recorder *other = begin_drawing(p, &other_pools[n], &other_cmds[n]);
        ASSERT_NE(other, nullptr);
        using held_chain = std::remove_reference_t<decltype(recorder->draw.tess_memo)>;
        uint32_t copies = 0, triangles = 0;
        bool crossed = false;
        uint64_t region = 0, thread_storage = 0;
        /* The draws into `c`; `last` (when given) is held before the last
         * draw, which copies it. */
        auto record = [&](VkCommandBuffer c, vkp_command_recorder *r, bool full, const held_chain *last) {
            vkp_draw_state &draw = r->draw;
            auto &memo = draw.tess_memo;
            record_anew(c, target);
            vkCmdBindPipeline(c, VK_PIPELINE_BIND_POINT_GRAPHICS, p);
            const VkDeviceSize offset = 0;
            vkCmdBindVertexBuffers(c, 0, 1, &buffer, &offset);
            vkCmdBindIndexBuffer(c, buffer, INDICES, VK_INDEX_TYPE_UINT16);
            draw.capture.pg_result = result_address;
            region = draw.render_pass_block;
            thread_storage = draw.pass.views[0].fb.thread_storage;
            copies = triangles = 0;
            for (uint32_t i = 0; i < 24; ++i) {
                if (full || i % 8 == 0)
                    memo.serial = 0;
                /* A full build starts its stage jobs anew too. */
                if (full)
                    for (auto &kept : draw.stage_jobs)
                        kept.serial = 0;
                if (last && i == 23)
                    memo = *last;
                const uint64_t held = memo.serial ? memo.start : 0;
                const uint32_t patches = 1 + i % 3, instances = 1 + i % 2;
                if (i % 4 == 3)
                    vkCmdDrawIndexed(c, 4 * patches, instances, 0, 0, 0);
                else
                    vkCmdDraw(c, 4 * patches, instances, 0, 0);
                triangles += 8 * patches * instances;
                copies += held && memo.start == held;
                crossed |= last && i == 23 && held && memo.start == held;
            }
            draw.capture.pg_result = 0;
            /* Every block is still in the ring. */
            EXPECT_LE(r->memory->gpu.blocks, VKP_COMMAND_RING);
            return end_recording_read(r, c);
        };
        /* The last draw of the copying recording copies the chain another
         * command buffer held in its own pass: its region block and thread
         * storage are not this pass's. */
        (void)record(other_cmds[n], other, true, nullptr);
        const auto held_elsewhere = std::make_unique<held_chain>(other->draw.tess_memo);
        const auto built = record(cmd, recorder, true, nullptr);
        const uint64_t built_region = region, built_storage = thread_storage;
        EXPECT_EQ(copies, 0u);
        const auto copied = record(cmd, recorder, false, held_elsewhere.get());
        EXPECT_GE(copies, 12u) << "the draws copy the held pattern";
        EXPECT_TRUE(crossed) << "the last draw copies the chain held in the other pass";
        /* The pass's own memory is each recording's: its region block and
         * the stacks its thread storage names (taken at its end). */
        const auto stacks = [](const std::vector<used_block> &blocks, uint64_t storage) {
            for (const used_block &b : blocks) {
                const uint64_t base = (uint64_t)(uintptr_t)b.base;
                if (storage >= base && storage + 24 <= base + b.bytes.size()) {
                    uint64_t v;
                    memcpy(&v, b.bytes.data() + (storage - base) + 16, 8);
                    return v;
                }
            }
            return uint64_t(0);
        };
        expect_the_same_bytes(built, copied,
                              { { built_region, region },
                                { stacks(built, built_storage), stacks(copied, thread_storage) } });
        expected[n] = triangles;
    }
    for (uint32_t n = 0; n < 2; ++n) {
        memset(mapped + RESULT, 0, 8);
        ASSERT_NO_FATAL_FAILURE(submit_and_wait(cmds[n]));
        uint32_t counted;
        memcpy(&counted, mapped + RESULT, 4);
        EXPECT_EQ(counted, expected[n]) << (n == 0 ? "tessellation" : "tessellation and geometry");
        vkDestroyCommandPool(device, pools[n], &cb);
        vkDestroyCommandPool(device, other_pools[n], &cb);
    }
    vkUnmapMemory(device, memory);
    vkDestroyBuffer(device, buffer, &cb);
    vkFreeMemory(device, memory, &cb);
    destroy_target(target);
}

/* One command buffer recorded, submitted, then recorded again with the
 * vertex buffer (and for indexed draws the index buffer, of other indices
 * there) bound at another offset and submitted again: in each recording
 * the draws after the first copy copy a block (of that recording: the
 * reset forgets the last one's), each of its own vertex or index count,
 * and every pixel equals that of the same draws each taking the full
 * path. */
TEST_F(vk_graphics_pipeline, block_copies_recorded_again_with_another_binding_draw_their_own_vertices)
{
    vkp_compile_program_seam = cmpbe_compile_program;
    zigzag_scene z;
    ASSERT_NO_FATAL_FAILURE(begin_zigzag(&z, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT));
    /* Two index runs: in order, and pairs swapped with every fourth index
     * repeated. */
    constexpr VkDeviceSize INDICES[2] = { 1024, 1088 };
    for (uint32_t i = 0; i < ZIGZAG_VERTICES; ++i) {
        const uint16_t runs[2] = { (uint16_t)i, (uint16_t)(i % 4 == 3 ? i - 1 : i ^ 1u) };
        for (uint32_t k = 0; k < 2; ++k)
            memcpy(z.mapped + INDICES[k] + 2 * i, &runs[k], 2);
    }
    /* Each recording's vertex-buffer offset and vertex counts, all from
     * vertex 0: the block is the second draw's, the later counts are not. */
    struct recording {
        VkDeviceSize offset;
        std::vector<uint32_t> counts;
    };
    const recording recordings[2] = { { 0, { 3, 3, 12, 6, 3 } }, { 96, { 3, 3, 6, 3, 3 } } };
    for (const bool indexed : { false, true }) {
        SCOPED_TRACE(indexed ? "indexed draws" : "draws");
        VkCommandPool pools[2] = {};
        VkCommandBuffer buffers[2] = {};
        vkp_command_recorder *recorders[2] = {};
        for (uint32_t t = 0; t < 2; ++t) {
            recorders[t] = begin_drawing(z.triangles, &pools[t], &buffers[t]);
            ASSERT_NE(recorders[t], nullptr);
        }
        uint32_t covered[2] = {};
        for (uint32_t r = 0; r < 2; ++r) {
            SCOPED_TRACE(r);
            for (uint32_t t = 0; t < 2; ++t) {
                const VkCommandBuffer b = buffers[t];
                memset(z.pixels[t], 0xA5, (size_t)z.reqs[t].size);
                if (r) {
                    ASSERT_NO_FATAL_FAILURE(restart_drawing(pools[t], b, z.triangles));
                }
                begin_pass(b, z.targets[t].framebuffer);
                vkCmdBindVertexBuffers(b, 0, 1, &z.vertices, &recordings[r].offset);
                if (indexed)
                    vkCmdBindIndexBuffer(b, z.vertices, INDICES[r], VK_INDEX_TYPE_UINT16);
                for (uint32_t count : recordings[r].counts) {
                    if (!t)
                        vkp_draw_state_mark_changed(&recorders[t]->draw, VKP_DRAW_CHANGED_ALL);
                    if (indexed)
                        vkCmdDrawIndexed(b, count, 1, 0, 0, 0);
                    else
                        vkCmdDraw(b, count, 1, 0, 0);
                }
                if (t) {
                    const vkp_draw_block &kept = recorders[t]->draw.block;
                    EXPECT_NE(indexed ? kept.indexed_source : kept.source, nullptr)
                        << "the later draws copied a block";
                }
                vkCmdEndRenderPass(b);
                ASSERT_EQ(vkEndCommandBuffer(b), VK_SUCCESS);
                ASSERT_NO_FATAL_FAILURE(submit_and_wait(b));
            }
            EXPECT_EQ(compare_zigzag(z, &covered[r]), 0u);
            EXPECT_GT(covered[r], 100u) << "the draws draw something";
        }
        EXPECT_NE(covered[0], covered[1]) << "the recordings draw other triangles";
        for (VkCommandPool pool : pools)
            vkDestroyCommandPool(device, pool, &cb);
    }
    destroy_zigzag(z);
}

/* Every command that changes what a draw reads marks its kind in the draw
 * state, so that the next draw takes the full path, and forgets the block
 * the entry point copies; a draw clears the marks. A setter that forgot
 * its mark would let the next draw copy a stale image. */
TEST_F(vk_graphics_pipeline, every_setter_marks_the_next_draw_changed)
{
    vkp_compile_program_seam = cmpbe_compile_program;   /* programs without pilots: their draws keep blocks */
    vk_uniform_draws r;
    ASSERT_NO_FATAL_FAILURE(uniform_draws_set_up(r));
    description d;
    passthrough(d);
    d.dynamic = { VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR };
    const VkPipeline p = create_ok(d);
    const VkPipeline other = passthrough_pipeline();
    ASSERT_NE(p, VK_NULL_HANDLE);
    ASSERT_NE(other, VK_NULL_HANDLE);
    colour_target target;
    ASSERT_NO_FATAL_FAILURE(make_target(1, &target));
    const VkQueryPool queries = one_query(VK_QUERY_TYPE_OCCLUSION);
    const VkQueryPool timestamps = one_query(VK_QUERY_TYPE_TIMESTAMP);
    ASSERT_NE(queries, VK_NULL_HANDLE);
    ASSERT_NE(timestamps, VK_NULL_HANDLE);
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    vkp_command_recorder *recorder = begin_drawing(p, &pool, &cmd);
    ASSERT_NE(recorder, nullptr);
    begin_target_pass(cmd, target);
    VkBuffer buffer = r.buffer;
    const VkDeviceSize zero = 0;
    const uint32_t offsets[2] = { 0, 256 };
    vkCmdBindVertexBuffers(cmd, 0, 1, &buffer, &zero);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &r.set, 1, &offsets[0]);

    const float values[16] = { 1.0f };
    const VkViewport viewport = { 0, 0, 32, 32, 0, 1 };
    const VkRect2D scissor = { { 0, 0 }, { 32, 32 } };
    const float blend[4] = { 1, 1, 1, 1 };
    VkClearAttachment ca = {};
    ca.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    const VkClearRect rect = { { { 0, 0 }, { 16, 16 } }, 0, 1 };
    struct setter {
        const char *name;
        uint32_t kind;
        std::function<void()> run;
    };
    const setter setters[] = {
        { "bind another pipeline", VKP_DRAW_CHANGED_PIPELINE,
          [&] { vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, other); } },
        { "bind the first pipeline again", VKP_DRAW_CHANGED_PIPELINE,
          [&] { vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, p); } },
        { "bind sets", VKP_DRAW_CHANGED_SETS,
          [&] { vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &r.set, 1, &offsets[1]); } },
        { "bind vertex buffers", VKP_DRAW_CHANGED_VERTEX_BUFFERS,
          [&] { vkCmdBindVertexBuffers(cmd, 0, 1, &buffer, &zero); } },
        { "bind index buffer", VKP_DRAW_CHANGED_INDEX_BUFFER,
          [&] { vkCmdBindIndexBuffer(cmd, buffer, 0, VK_INDEX_TYPE_UINT16); } },
        { "viewport", VKP_DRAW_CHANGED_DYNAMIC, [&] { vkCmdSetViewport(cmd, 0, 1, &viewport); } },
        { "scissor", VKP_DRAW_CHANGED_DYNAMIC, [&] { vkCmdSetScissor(cmd, 0, 1, &scissor); } },
        { "depth bias", VKP_DRAW_CHANGED_DYNAMIC, [&] { vkCmdSetDepthBias(cmd, 1, 0, 1); } },
        { "blend constants", VKP_DRAW_CHANGED_DYNAMIC, [&] { vkCmdSetBlendConstants(cmd, blend); } },
        { "stencil compare mask", VKP_DRAW_CHANGED_DYNAMIC,
          [&] { vkCmdSetStencilCompareMask(cmd, VK_STENCIL_FACE_FRONT_BIT, 3); } },
        { "stencil write mask", VKP_DRAW_CHANGED_DYNAMIC,
          [&] { vkCmdSetStencilWriteMask(cmd, VK_STENCIL_FACE_BACK_BIT, 3); } },
        { "stencil reference", VKP_DRAW_CHANGED_DYNAMIC,
          [&] { vkCmdSetStencilReference(cmd, VK_STENCIL_FACE_FRONT_BIT, 3); } },
        { "push constants", VKP_DRAW_CHANGED_PUSH_CONSTANTS,
          [&] { vkCmdPushConstants(cmd, layout, r.range.stageFlags, 0, 64, values); } },
        { "begin query", VKP_DRAW_CHANGED_QUERY, [&] { vkCmdBeginQuery(cmd, queries, 0, 0); } },
        { "end query", VKP_DRAW_CHANGED_QUERY, [&] { vkCmdEndQuery(cmd, queries, 0); } },
        { "clear attachments", VKP_DRAW_CHANGED_PASS_WORK, [&] { vkCmdClearAttachments(cmd, 1, &ca, 1, &rect); } },
        { "barrier", VKP_DRAW_CHANGED_PASS_WORK,
          [&] {
              vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                                   VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_DEPENDENCY_BY_REGION_BIT, 0, nullptr,
                                   0, nullptr, 0, nullptr);
          } },
        { "timestamp", VKP_DRAW_CHANGED_PASS_WORK,
          [&] { vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, timestamps, 0); } },
    };
    uint32_t blocks = 0;
    for (const setter &s : setters) {
        SCOPED_TRACE(s.name);
        vkCmdDraw(cmd, 3, 1, 0, 0);
        vkCmdDraw(cmd, 3, 1, 0, 0);     /* the full draw's images again: a block kept */
        ASSERT_EQ(recorder->draw.changed, 0u) << "a draw clears the marks";
        blocks += recorder->draw.block.source != nullptr;
        s.run();
        EXPECT_NE(recorder->draw.changed & s.kind, 0u);
        EXPECT_EQ(recorder->draw.block.source, nullptr) << "the copied block forgotten";
    }
    EXPECT_EQ(blocks, (uint32_t)(sizeof(setters) / sizeof(setters[0]))) << "each setter followed a kept block";
    vkCmdDraw(cmd, 3, 1, 0, 0);
    vkCmdEndRenderPass(cmd);
    EXPECT_NE(recorder->draw.changed & VKP_DRAW_CHANGED_PASS, 0u) << "the end of the pass";
    EXPECT_EQ(vkEndCommandBuffer(cmd), VK_SUCCESS);

    vkDestroyCommandPool(device, pool, &cb);
    vkDestroyQueryPool(device, queries, &cb);
    vkDestroyQueryPool(device, timestamps, &cb);
    destroy_target(target);
    uniform_draws_tear_down(r);
}



/* A vertex stage that moves each instance one clip unit (half a 64-pixel
 * target) right. */
const char *const INSTANCED_VERTEX = R"(#version 450
layout(location = 0) in vec4 position;
layout(location = 1) in vec4 colour;
layout(location = 0) out vec4 v_colour;
void main()
{
    v_colour = colour;
    gl_Position = position + vec4(float(gl_InstanceIndex), 0.0, 0.0, 0.0);
}
)";

/* Compiled stages of tessellation into a geometry stage link: the
 * evaluation stage, compiled for the geometry stage after it, has only its
 * plain program, which the link takes for its evaluation program. */
TEST_F(vk_graphics_pipeline, compiled_tessellation_links_into_a_geometry_stage)
{
    vkp_compile_program_seam = cmpbe_compile_program;
    quad_patch q;
    describe_quad_patch(q, 3, module("gfx_tess_pass_triangles.geom"));
    description &d = q.d;
    const VkPipeline p = create_ok(d);
    ASSERT_NE(p, VK_NULL_HANDLE);
    const vkp_program_record &program =
        *vkp_pipeline_draw_parts_of(reinterpret_cast<const vkp_pipeline *>(p)).program;
    EXPECT_NE(program.programs[VKP_CODE_TESS_EVALUATION], nullptr);
    EXPECT_NE(program.programs[VKP_CODE_GEOMETRY], nullptr);
    EXPECT_NE(program.programs[VKP_CODE_FRAGMENT], nullptr);
}

/* Tessellated draws of the compiled stages against a CPU tessellator of
 * the patch. The control stage (gfx_tess_levels.tesc) copies its four
 * control points and takes its levels from specialization constants.
 * Each surface case draws twice: as triangles, the evaluation stage
 * mapping the domain onto its patch (a triangle's corners, a quad's
 * bilinearly) and colouring each point by its coordinates, so that every
 * pixel of the patch has the colour of its place in the domain whatever
 * triangles join the points (their choice is the implementation's); and
 * in point mode, each point put where the model's point falls (the
 * domain 55 pixels wide from pixel 4), so that the pixels drawn are
 * exactly the model's points. Two patches side by side (also from an
 * indirect command); a patch through indices as two instances (also
 * indirect); isolines, whose pixels are exactly the domain's lines
 * (v = j / lines across the target), and their points. Some of each
 * again through a geometry stage that passes on the points, lines or
 * triangles the chain makes (the triangles also through a stage that
 * counts them first): the same pixels. */
TEST_F(vk_graphics_pipeline, tessellated_patches_draw_the_points_their_levels_make)
{
    using namespace tess_mesh;
    vkp_compile_program_seam = cmpbe_compile_program;
    constexpr uint32_t W = 64, H = 64;
    struct draw_case {
        tess_case c;
        uint32_t patches; /* side by side; 0: isolines over the target */
        /* The patches as instances of one patch (moved right a patch
         * each), its vertices read through 16-bit indices. */
        bool indexed_instances = false;
        bool indirect = false; /* the draw's counts from a buffer */
        /* Through a geometry stage passing its primitives on (1), one
         * whose count is not fixed, so that it counts them first (2), or
         * one of two invocations a primitive, each passing on half of
         * them (3). */
        uint32_t geometry = 0;
    };
    /* The chain keeps a fractional level to a sixteenth (rounding up):
     * the fractional rows' levels are sixteenths, which the model takes
     * as they are. */
    const draw_case cases[] = {
        { { "triangles, all levels 1", false, 0, { 1, 1, 1, 1 }, { 1, 1 } }, 1 },
        { { "triangles, equal 3", false, 0, { 3, 3, 3, 1 }, { 3, 1 } }, 1 },
        { { "triangles, equal outer 2 4 5 inner 4", false, 0, { 2, 4, 5, 1 }, { 4, 1 } }, 1 },
        { { "triangles, inner 1 outer 3", false, 0, { 3, 2, 1, 1 }, { 1, 1 } }, 1 },
        { { "triangles, fractional odd 2.5 inner 3.75", false, 2, { 2.5f, 1.0f, 4.25f, 1 }, { 3.75f, 1 } }, 1 },
        { { "triangles, fractional even 3.3125 inner 5.125", false, 3, { 3.3125f, 2.0f, 4.9375f, 1 }, { 5.125f, 1 } }, 1 },
        { { "quads, equal 2 3 4 5 inner 3 2", true, 0, { 2, 3, 4, 5 }, { 3, 2 } }, 1 },
        { { "quads, all levels 1", true, 0, { 1, 1, 1, 1 }, { 1, 1 } }, 1 },
        { { "quads, fractional odd", true, 2, { 1.5f, 3.375f, 2.25f, 5.0f }, { 2.625f, 4.3125f } }, 1 },
        { { "quads, fractional even", true, 3, { 2.5f, 3.375f, 4.25f, 2.0f }, { 3.625f, 2.125f } }, 1 },
        { { "quads, two patches", true, 0, { 2, 3, 4, 5 }, { 3, 2 } }, 2 },
        { { "triangles, two indexed instances", false, 0, { 3, 2, 4, 1 }, { 3, 1 } }, 2, true },
        { { "quads, two patches, indirect", true, 0, { 3, 2, 2, 4 }, { 2, 3 } }, 2, false, true },
        { { "triangles, two indexed instances, indirect", false, 0, { 2, 3, 3, 1 }, { 2, 1 } }, 2, true, true },
        { { "isolines, equal 4", false, 0, { 4, 5, 1, 1 }, { 1, 1 } }, 0 },
        { { "isolines, fractional odd 2.2", false, 2, { 2.2f, 3.5f, 1, 1 }, { 1, 1 } }, 0 },
        /* Through a geometry stage that passes each primitive on. */
        { { "triangles, equal 3, into a geometry stage", false, 0, { 3, 3, 3, 1 }, { 3, 1 } }, 1, false, false, 1 },
        { { "triangles, fractional odd, into a geometry stage", false, 2, { 2.5f, 1.0f, 4.25f, 1 }, { 3.75f, 1 } },
          1, false, false, 1 },
        { { "quads, equal 2 3 4 5 inner 3 2, into a geometry stage", true, 0, { 2, 3, 4, 5 }, { 3, 2 } },
          1, false, false, 1 },
        { { "quads, fractional even, into a geometry stage", true, 3, { 2.5f, 3.375f, 4.25f, 2.0f }, { 3.625f, 2.125f } },
          1, false, false, 1 },
        { { "quads, two patches, into a geometry stage", true, 0, { 2, 3, 4, 5 }, { 3, 2 } }, 2, false, false, 1 },
        { { "triangles, two indexed instances, into a geometry stage", false, 0, { 3, 2, 4, 1 }, { 3, 1 } },
          2, true, false, 1 },
        { { "quads, two patches, indirect, into a geometry stage", true, 0, { 3, 2, 2, 4 }, { 2, 3 } },
          2, false, true, 1 },
        { { "isolines, equal 4, into a geometry stage", false, 0, { 4, 5, 1, 1 }, { 1, 1 } }, 0, false, false, 1 },
        { { "isolines, fractional odd 2.2, into a geometry stage", false, 2, { 2.2f, 3.5f, 1, 1 }, { 1, 1 } },
          0, false, false, 1 },
        { { "triangles, equal 3, into a counted geometry stage", false, 0, { 3, 3, 3, 1 }, { 3, 1 } },
          1, false, false, 2 },
        { { "quads, two patches, into a counted geometry stage", true, 0, { 2, 3, 4, 5 }, { 3, 2 } },
          2, false, false, 2 },
        { { "quads, two patches, into two geometry invocations", true, 0, { 2, 3, 4, 5 }, { 3, 2 } },
          2, false, false, 3 },
    };
    mapped_target mt;
    ASSERT_NO_FATAL_FAILURE(make_mapped_target(&mt));
    const colour_target &target = mt.target;
    const VkMemoryRequirements &req = mt.req;
    uint8_t *const mapped = mt.pixels;
    const VkSubresourceLayout &rows = mt.rows;
    VkBuffer vertices = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    auto *v = static_cast<float *>(mapped_buffer(8 * 32, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, &vertices, &memory));
    ASSERT_NE(v, nullptr);
    const int fd = vkp_device_from_handle(device)->context.context->base.fd;
    const uint8_t clear[4] = { 51, 102, 153, 255 };
    /* Draws `patches` patches of the evaluation stage `evaluation` (GLSL
     * after its layout line) in `layout`; the pixels in `pixels`. */
    VkBuffer indices = VK_NULL_HANDLE;
    VkDeviceMemory index_memory = VK_NULL_HANDLE;
    auto *index_data = static_cast<uint16_t *>(mapped_buffer(8, VK_BUFFER_USAGE_INDEX_BUFFER_BIT, &indices,
                                                             &index_memory));
    ASSERT_NE(index_data, nullptr);
    const uint16_t second_patch[4] = { 4, 5, 6, 7 };
    memcpy(index_data, second_patch, sizeof(second_patch));
    /* The indirect commands: two patches, or an indexed patch twice. */
    VkBuffer commands = VK_NULL_HANDLE;
    VkDeviceMemory command_memory = VK_NULL_HANDLE;
    auto *command_data = static_cast<uint32_t *>(mapped_buffer(64, VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT, &commands,
                                                               &command_memory));
    ASSERT_NE(command_data, nullptr);
    const uint32_t direct_command[4] = { 8, 1, 0, 0 }, indexed_command[5] = { 4, 2, 0, 0, 0 };
    memcpy(command_data, direct_command, sizeof(direct_command));
    memcpy(command_data + 8, indexed_command, sizeof(indexed_command));
    bool instanced = false, cull_back = false, indirect = false, into_geometry = false, counted = false;
    bool two_invocations = false;
    bool adding = false; /* colours added to the target's */
    /* A geometry stage passing on what the chain makes of the layout:
     * points in point mode, lines of isolines, else triangles (counted
     * ones for the counted rows). */
    const auto passing_geometry = [&](const std::string &layout) {
        if (layout.find("point_mode") != std::string::npos)
            return module("gfx_tess_pass_points.geom");
        if (layout.compare(0, 8, "isolines") == 0)
            return module("gfx_tess_pass_lines.geom");
        return module(two_invocations ? "gfx_tess_pass_triangles_invocations.geom"
                      : counted       ? "gfx_tess_pass_triangles_counted.geom"
                                      : "gfx_tess_pass_triangles.geom");
    };
    const auto draw = [&](const tess_case &c, uint32_t patches, const std::string &layout,
                          const std::string &evaluation, std::vector<uint8_t> *pixels) {
        const std::string text = "#version 450\nlayout(" + layout +
                                 ") in;\nlayout(location = 0) in vec4 c_colour[];\n"
                                 "layout(location = 0) out vec4 v_colour;\n" +
                                 evaluation;
        const float levels[6] = { c.outer[0], c.outer[1], c.outer[2], c.outer[3], c.inner[0], c.inner[1] };
        VkSpecializationMapEntry entries[6];
        const VkSpecializationInfo spec = tess_level_spec(levels, entries);
        description d;
        VkPipelineTessellationStateCreateInfo tess;
        describe_compiled_tessellation(d, tess, module("gfx_tess_levels.tesc"), &spec,
                                       module_from_text(layout + evaluation + ".tese", text), 4,
                                       into_geometry ? passing_geometry(layout) : VK_NULL_HANDLE);
        if (instanced)
            d.stages[0].module = module_from_text("instanced.vert", INSTANCED_VERTEX);
        if (cull_back) {
            d.rasterization.cullMode = VK_CULL_MODE_BACK_BIT;
            d.rasterization.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
        }
        if (adding) {
            d.blend_attachment.blendEnable = VK_TRUE;
            d.blend_attachment.srcColorBlendFactor = VK_BLEND_FACTOR_ONE;
            d.blend_attachment.dstColorBlendFactor = VK_BLEND_FACTOR_ONE;
            d.blend_attachment.colorBlendOp = VK_BLEND_OP_ADD;
        }
        const VkPipeline p = create_ok(d);
        ASSERT_NE(p, VK_NULL_HANDLE);
        const vkp_pipeline_emulation &e = *vkp_pipeline_draw_parts_of(reinterpret_cast<const vkp_pipeline *>(p)).emulation;
        ASSERT_EQ(e.stages.count_variant, counted && layout.find("point_mode") == std::string::npos);

        memset(mapped, 0xA5, (size_t)req.size);
        VkCommandPool pool = VK_NULL_HANDLE;
        VkCommandBuffer primary = VK_NULL_HANDLE;
        ASSERT_NE(begin_drawing(p, &pool, &primary), nullptr);
        VkClearValue value = {};
        for (uint32_t k = 0; k < 4; ++k)
            value.color.float32[k] = clear[k] / 255.0f;
        begin_pass_on(primary, target.framebuffer, W, H, value);
        const VkDeviceSize offset = 0;
        vkCmdBindVertexBuffers(primary, 0, 1, &vertices, &offset);
        if (instanced) {
            vkCmdBindIndexBuffer(primary, indices, 0, VK_INDEX_TYPE_UINT16);
            if (indirect)
                vkCmdDrawIndexedIndirect(primary, commands, 32, 1, 20);
            else
                vkCmdDrawIndexed(primary, 4, patches, 0, 0, 0);
        } else if (indirect) {
            vkCmdDrawIndirect(primary, commands, 0, 1, 16);
        } else {
            vkCmdDraw(primary, 4 * patches, 1, 0, 0);
        }
        vkCmdEndRenderPass(primary);
        ASSERT_EQ(vkEndCommandBuffer(primary), VK_SUCCESS);
        /* Into a geometry stage the chain ends in the geometry passes and a
         * plain tiler job, not the combined evaluation and tiler job. */
        const uint32_t kinds[] = { ZUNO_SIM_JOB_COMPUTE, ZUNO_SIM_JOB_VERTEX,
                                   into_geometry ? ZUNO_SIM_JOB_TILER : ZUNO_SIM_JOB_VERTEX_TILER,
                                   ZUNO_SIM_JOB_FRAGMENT };
        std::vector<zuno_sim_job_counts> before;
        for (const uint32_t kind : kinds)
            before.push_back(zuno_sim_get_job_counts(fd, kind));
        ASSERT_NO_FATAL_FAILURE(submit_and_wait(primary));
        for (size_t i = 0; i < before.size(); ++i) {
            const zuno_sim_job_counts after = zuno_sim_get_job_counts(fd, kinds[i]);
            EXPECT_EQ(after.unmodelled, before[i].unmodelled) << "job type " << kinds[i];
            EXPECT_GT(after.modelled, before[i].modelled) << "job type " << kinds[i];
        }
        pixels->assign(4 * W * H, 0);
        for (uint32_t y = 0; y < H; ++y)
            memcpy(&(*pixels)[4 * W * y], mapped + rows.offset + y * rows.rowPitch, 4 * W);
        vkDestroyCommandPool(device, pool, &cb);
    };
    uint32_t checked = 0, points_seen = 0;
    for (const draw_case &dc : cases) {
        const tess_case &c = dc.c;
        SCOPED_TRACE(c.name);
        const bool isolines = dc.patches == 0;
        const uint32_t patches = isolines ? 1u : dc.patches;
        instanced = dc.indexed_instances;
        indirect = dc.indirect;
        into_geometry = dc.geometry != 0;
        counted = dc.geometry >= 2;
        two_invocations = dc.geometry == 3;
        /* Each patch's corners in the order the evaluation stage mixes
         * them (a triangle's fourth unused); instances draw the second
         * (indexed) one where the first would be, the first a target
         * away. */
        for (uint32_t p = 0; p < patches; ++p) {
            const float x0 = instanced ? p ? -1.0f : 2.0f : -1.0f + 2.0f * (float)p / (float)patches;
            const float x1 = x0 + 2.0f / (float)patches;
            const float corners[4][2] = { { x0, -1 }, { x1, -1 }, { c.quads || isolines ? x1 : x0, 1 }, { x0, 1 } };
            for (uint32_t k = 0; k < 4; ++k) {
                const float vertex[8] = { corners[k][0], corners[k][1], 0, 1, 0, 1, 0, 1 };
                memcpy(v + 8 * (4 * p + k), vertex, sizeof(vertex));
            }
        }
        const std::string spacing = spacing_name(c.spacing);
        std::vector<uint8_t> pixels;
        if (isolines) {
            ASSERT_NO_FATAL_FAILURE(draw(c, 1, "isolines, " + spacing, R"(void main()
{
    vec2 t = gl_TessCoord.xy;
    gl_Position = vec4(t.x * 2.0 - 1.0, (64.0 * t.y + 0.5) / 32.0 - 1.0, 0.0, 1.0);
    v_colour = c_colour[0];
}
)",
                                         &pixels));
            /* Lines at v = j / n of the line count n (rounded up whatever
             * the spacing), 64 v + 0.5 down; the last column may be left
             * out by the line rule. */
            const uint32_t n = (uint32_t)ceilf(c.outer[0]);
            uint32_t wrong = 0;
            for (uint32_t y = 0; y < H; ++y)
                for (uint32_t x = 0; x + 1 < W; ++x) {
                    const uint8_t *got = &pixels[4 * (y * W + x)];
                    const bool green = got[0] == 0 && got[1] == 255 && got[2] == 0;
                    bool want = false;
                    for (uint32_t j = 0; j < n; ++j)
                        want |= y == (uint32_t)floor(64.0 * j / n + 0.5);
                    if (green != want || (!green && memcmp(got, clear, 4) != 0))
                        if (wrong++ < 5)
                            ADD_FAILURE() << "pixel " << x << ", " << y << (want ? " is not" : " is") << " on a line";
                }
            EXPECT_EQ(wrong, 0u);
            /* In point mode: each line's points, 4.5 + 55 (u, v), each
             * once: their colour added to the clear colour once. */
            adding = true;
            ASSERT_NO_FATAL_FAILURE(draw(c, 1, "isolines, " + spacing + ", point_mode", R"(void main()
{
    gl_Position = vec4((4.5 + 55.0 * gl_TessCoord.xy) / 32.0 - 1.0, 0.0, 1.0);
    v_colour = vec4(0.25, 0.25, 0.25, 0.0);
}
)",
                                         &pixels));
            adding = false;
            const level segments = level_of(c.outer[1], c.spacing);
            std::vector<uint8_t> lit(W * H, 0);
            for (uint32_t j = 0; j < n; ++j)
                for (uint32_t k = 0; k <= segments.n; ++k)
                    lit[(uint32_t)(4.5 + 55.0 * j / n) * W + (uint32_t)(4.5 + 55 * cut_at(k, segments))] = 1;
            wrong = 0;
            for (uint32_t i = 0; i < W * H; ++i) {
                bool once = true, clear_there = true;
                for (int k = 0; k < 3; ++k) {
                    once &= abs(pixels[4 * i + k] - (clear[k] + 64)) <= 1;
                    clear_there &= pixels[4 * i + k] == clear[k];
                }
                if ((lit[i] ? !once : !clear_there) && wrong++ < 5)
                    ADD_FAILURE() << "point mode: pixel " << i % W << ", " << i / W << " is " << int(pixels[4 * i])
                                  << " " << int(pixels[4 * i + 1]) << " " << int(pixels[4 * i + 2])
                                  << (lit[i] ? ", not a point drawn once" : ", not clear");
            }
            EXPECT_EQ(wrong, 0u);
            continue;
        }

        /* Triangles: every pixel of a patch has its domain place's colour
         * (u, v, w, or u, v, 0 for quads), clear outside the patches. */
        const std::string domain = c.quads ? "quads" : "triangles";
        const std::string body = c.quads ? R"(void main()
{
    vec2 t = gl_TessCoord.xy;
    gl_Position = mix(mix(gl_in[0].gl_Position, gl_in[1].gl_Position, t.x),
                      mix(gl_in[3].gl_Position, gl_in[2].gl_Position, t.x), t.y);
    v_colour = vec4(t, 0.0, 1.0);
}
)"
                                         : R"(void main()
{
    vec3 t = gl_TessCoord;
    gl_Position = t.x * gl_in[0].gl_Position + t.y * gl_in[1].gl_Position + t.z * gl_in[2].gl_Position;
    v_colour = vec4(t, 1.0);
}
)";
        ASSERT_NO_FATAL_FAILURE(draw(c, patches, domain + ", " + spacing + ", ccw", body, &pixels));
        uint32_t wrong = 0;
        const uint32_t pw = W / patches;
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x) {
                /* (u, v, w) of the pixel centre in its patch: quads u
                 * right, v down; triangles v right, w down. */
                const double px = (x % pw + 0.5) / pw, py = (y + 0.5) / H;
                const double u = c.quads ? px : 1 - px - py, vv = c.quads ? py : px, w = c.quads ? 0 : py;
                const double margin = 0.7 / pw;
                if (!c.quads && fabs(u) < margin)
                    continue; /* on the diagonal edge */
                const bool inside = c.quads || u > 0;
                double want[3] = { clear[0] / 255.0, clear[1] / 255.0, clear[2] / 255.0 };
                if (inside) {
                    want[0] = u;
                    want[1] = vv;
                    want[2] = w;
                }
                ++checked;
                const uint8_t *got = &pixels[4 * (y * W + x)];
                for (int k = 0; k < 3; ++k)
                    if (fabs(got[k] - want[k] * 255) > 2.5) {
                        if (wrong++ < 5)
                            ADD_FAILURE() << "pixel " << x << ", " << y << " channel " << k << " is " << (int)got[k]
                                          << ", the domain gives " << want[k] * 255;
                        break;
                    }
            }
        EXPECT_EQ(wrong, 0u);

        if (instanced)
            continue;
        /* The winding: with the back faces culled (counter-clockwise in
         * front), the same draw in the other vertex order leaves the
         * target clear, and in its own order draws what it drew. */
        if (c.spacing == 0 && patches == 1 && !into_geometry) {
            cull_back = true;
            std::vector<uint8_t> culled, kept;
            ASSERT_NO_FATAL_FAILURE(draw(c, 1, domain + ", " + spacing + ", cw", body, &culled));
            ASSERT_NO_FATAL_FAILURE(draw(c, 1, domain + ", " + spacing + ", ccw", body, &kept));
            cull_back = false;
            uint32_t drawn = 0;
            for (uint32_t i = 0; i < W * H; ++i)
                drawn += memcmp(&culled[4 * i], clear, 4) != 0;
            EXPECT_EQ(drawn, 0u) << "clockwise triangles are back faces";
            EXPECT_TRUE(kept == pixels) << "counter-clockwise triangles are front faces";
        }
        /* Points: the pixels drawn are those of the model's points (the
         * pixel containing 4.5 + 55 (x, y), x, y = v, w for triangles, u,
         * v for quads); a point within a hundredth of a pixel of a pixel
         * edge may light either side. */
        if (patches != 1)
            continue;
        ASSERT_NO_FATAL_FAILURE(draw(c, 1, domain + ", " + spacing + ", point_mode",
                                     std::string("void main()\n{\n    vec2 t = ") +
                                         (c.quads ? "gl_TessCoord.xy" : "gl_TessCoord.yz") + R"(;
    gl_Position = vec4((4.5 + 55.0 * t) / 32.0 - 1.0, 0.0, 1.0);
    v_colour = vec4(1.0, 1.0, 1.0, 1.0);
}
)",
                                     &pixels));
        /* A fractional triangle's inner rings: the chain's model of the
         * fractional rule (the GL ES model spaces them evenly). */
        const std::vector<std::array<double, 2>> points =
            !c.quads && c.spacing
                ? reference_points(1, { c.outer[0], c.outer[1], c.outer[2], c.outer[3], c.inner[0], c.inner[1] },
                                   (int)c.spacing, false)
                : (c.quads ? quad_model(c.outer, c.inner, c.spacing) : triangle_model(c.outer, c.inner, c.spacing))
                      .points;
        std::vector<uint8_t> want(W * H, 0); /* 0 unlit, 1 lit, 2 either */
        for (const auto &at : points) {
            const double x = 4.5 + 55 * (c.quads ? at[0] : at[1]);
            const double y = 4.5 + 55 * (c.quads ? at[1] : 1 - at[0] - at[1]);
            const bool edge = fabs(x - floor(x + 0.5)) < 0.01 || fabs(y - floor(y + 0.5)) < 0.01;
            if (!edge) {
                want[(uint32_t)y * W + (uint32_t)x] = 1;
                continue;
            }
            for (const double dy : { -0.02, 0.02 })
                for (const double dx : { -0.02, 0.02 })
                    want[(uint32_t)(y + dy) * W + (uint32_t)(x + dx)] = 2;
        }
        wrong = 0;
        for (uint32_t i = 0; i < W * H; ++i) {
            const uint8_t *got = &pixels[4 * i];
            const bool lit = got[0] == 255 && got[1] == 255 && got[2] == 255;
            if (!lit && memcmp(got, clear, 4) != 0 && wrong++ < 5)
                ADD_FAILURE() << "pixel " << i % W << ", " << i / W << " is neither clear nor a point";
            points_seen += lit;
            if (want[i] != 2 && lit != (want[i] == 1) && wrong++ < 5)
                ADD_FAILURE() << "pixel " << i % W << ", " << i / W << (lit ? " is" : " is not") << " a point";
        }
        EXPECT_EQ(wrong, 0u);
    }
    EXPECT_GT(checked, 11u * W * H / 2);
    EXPECT_GT(points_seen, 100u);
    vkDestroyBuffer(device, vertices, &cb);
    vkFreeMemory(device, memory, &cb);
    vkDestroyBuffer(device, indices, &cb);
    vkFreeMemory(device, index_memory, &cb);
    vkDestroyBuffer(device, commands, &cb);
    vkFreeMemory(device, command_memory, &cb);
    destroy_mapped_target(mt);
}

/* Two patches side by side, each all of its own colour: a per-patch
 * output of the control stage (its patch number in a colour) reaches its
 * own patch's evaluation stage; a control stage of three output vertices
 * over patches of four (the evaluation stage reads its patch at 3 p + i,
 * the control stage at 4 p + i), each triangle patch over half the
 * target; and one patch drawn as two instances, which number their
 * patch 0 in both stages. */
TEST_F(vk_graphics_pipeline, per_patch_outputs_reach_their_patch_s_evaluation)
{
    vkp_compile_program_seam = cmpbe_compile_program;
    struct patch_case {
        const char *name;
        uint32_t outputs;   /* the control stage's vertices */
        const char *domain; /* quads or triangles */
        /* One patch drawn twice (each instance moved a half right), the
         * evaluation stage's colour half its own patch number's: an
         * instance numbers its patches from 0 in both stages. */
        bool instances = false;
    };
    const patch_case cases[] = { { "a per-patch colour", 4, "quads" },
                                 { "three of four points", 3, "triangles" },
                                 { "two instances of a patch", 4, "quads", true } };
    for (const patch_case &c : cases) {
        SCOPED_TRACE(c.name);
        const bool quads = strcmp(c.domain, "quads") == 0;
        const std::string control = "#version 450\nlayout(vertices = " + std::to_string(c.outputs) + R"() out;
layout(location = 0) in vec4 v_colour[];
layout(location = 0) out vec4 c_colour[];
layout(location = 1) patch out vec4 p_colour;
void main()
{
    gl_out[gl_InvocationID].gl_Position = gl_in[gl_InvocationID].gl_Position;
    c_colour[gl_InvocationID] = v_colour[gl_InvocationID];
    p_colour = vec4(0.25 + 0.5 * float(gl_PrimitiveID), 0.5, 0.75, 1.0);
    gl_TessLevelOuter[0] = 2.0;
    gl_TessLevelOuter[1] = 3.0;
    gl_TessLevelOuter[2] = 2.0;
    gl_TessLevelOuter[3] = 3.0;
    gl_TessLevelInner[0] = 2.0;
    gl_TessLevelInner[1] = 2.0;
}
)";
        const std::string evaluation = std::string("#version 450\nlayout(") + c.domain + R"(, equal_spacing, ccw) in;
layout(location = 0) in vec4 c_colour[];
layout(location = 1) patch in vec4 p_colour;
layout(location = 0) out vec4 v_colour;
void main()
{
)" + (quads ? R"(    vec2 t = gl_TessCoord.xy;
    gl_Position = mix(mix(gl_in[0].gl_Position, gl_in[1].gl_Position, t.x),
                      mix(gl_in[3].gl_Position, gl_in[2].gl_Position, t.x), t.y);
)"
                       : R"(    vec3 t = gl_TessCoord;
    gl_Position = t.x * gl_in[0].gl_Position + t.y * gl_in[1].gl_Position + t.z * gl_in[2].gl_Position;
)") + (c.instances ? "    v_colour = 0.5 * p_colour + 0.5 * vec4(0.25 + 0.5 * float(gl_PrimitiveID), 0.5, 0.75, 1.0);\n"
                           : "    v_colour = p_colour;\n") + "}\n";
        description d;
        VkPipelineTessellationStateCreateInfo tess;
        describe_compiled_tessellation(d, tess, module_from_text(std::string(c.name) + ".tesc", control), nullptr,
                                       module_from_text(std::string(c.name) + ".tese", evaluation));
        if (c.instances)
            d.stages[0].module = module_from_text("instanced.vert", INSTANCED_VERTEX);
        const VkPipeline p = create_ok(d);
        ASSERT_NE(p, VK_NULL_HANDLE);

        mapped_target mt;
        ASSERT_NO_FATAL_FAILURE(make_mapped_target(&mt));
        const uint8_t *const pixels = mt.pixels;
        const VkSubresourceLayout &rows = mt.rows;
        VkBuffer vertices = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        auto *v = static_cast<float *>(mapped_buffer(8 * 32, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, &vertices, &memory));
        ASSERT_NE(v, nullptr);
        /* A triangle patch's corners: its half's bottom two and top left. */
        for (uint32_t q = 0; q < 2; ++q) {
            const float x0 = q ? 0.0f : -1.0f, x1 = x0 + 1.0f;
            const float corners[4][2] = { { x0, -1 }, { x1, -1 }, { quads ? x1 : x0, 1 }, { x0, 1 } };
            for (uint32_t k = 0; k < 4; ++k) {
                const float vertex[8] = { corners[k][0], corners[k][1], 0, 1, 0, 0, 0, 1 };
                memcpy(v + 8 * (4 * q + k), vertex, sizeof(vertex));
            }
        }
        ASSERT_NO_FATAL_FAILURE(draw_and_wait(p, mt.target.framebuffer, vertices, c.instances ? 4 : 8,
                                              c.instances ? 2 : 1));
        uint32_t wrong = 0;
        for (uint32_t y = 0; y < 64; ++y)
            for (uint32_t x = 0; x < 64; ++x) {
                /* A triangle covers its half above the diagonal from its
                 * top right to its bottom left corner (2 x + y < 64 of the
                 * pixel centre in the half); the pixels the diagonal
                 * crosses are not checked. */
                const double along = 2.0 * (x % 32 + 0.5) + (y + 0.5) - 64.0;
                if (!quads && fabs(along) < 2.5)
                    continue;
                const bool inside = quads || along < 0;
                const uint8_t *got = pixels + rows.offset + y * rows.rowPitch + 4 * x;
                const int red = c.instances || x < 32 ? 64 : 191;
                const int want[4] = { inside ? red : 0, inside ? 128 : 0, inside ? 191 : 0, inside ? 255 : 0 };
                for (int k = 0; k < 4; ++k)
                    if (abs(got[k] - want[k]) > 1) {
                        if (wrong++ < 5)
                            ADD_FAILURE() << "pixel " << x << ", " << y << " channel " << k << " is " << (int)got[k]
                                          << ", want " << want[k];
                        break;
                    }
            }
        EXPECT_EQ(wrong, 0u);
        vkDestroyBuffer(device, vertices, &cb);
        vkFreeMemory(device, memory, &cb);
        destroy_mapped_target(mt);
    }
}

/* A vertex stage's structure, arrays of scalars and of vectors, an array
 * of structures and a matrix reach the fragment stage member by member and
 * element by element, each at its own location (the fragment stage checks
 * every one and draws a wrong one as a bit of red): two triangles over the
 * target, every pixel (0, 0, 128, 255). */
TEST_F(vk_graphics_pipeline, structure_and_array_varyings_reach_the_fragment_stage)
{
    vkp_compile_program_seam = cmpbe_compile_program;
    description d;
    passthrough(d);
    d.stages[0].module = module_from_text("aggregates.vert", R"(#version 450
struct S { vec2 a; float b[2]; mat2 m; };
layout(location = 0) in vec4 position;
layout(location = 1) in vec4 colour;
layout(location = 0) flat out S v_s;
layout(location = 5) flat out int v_k[3];
layout(location = 8) flat out vec3 v_c[2];
layout(location = 10) flat out S v_t[2];
void main()
{
    gl_Position = position;
    v_s.a = vec2(1.0, 2.0);
    v_s.b[0] = 3.0;
    v_s.b[1] = 4.0;
    v_s.m = mat2(5.0, 6.0, 7.0, 8.0);
    for (int i = 0; i < 3; ++i)
        v_k[i] = 10 * i + 1;
    v_c[0] = vec3(9.0, 10.0, 11.0);
    v_c[1] = vec3(12.0, 13.0, 14.0);
    for (int i = 0; i < 2; ++i) {
        v_t[i].a = vec2(20.0 + float(i));
        v_t[i].b[0] = 30.0 + float(i);
        v_t[i].b[1] = 40.0 + float(i);
        v_t[i].m = mat2(50.0 + float(i));
    }
}
)");
    d.stages[1].module = module_from_text("aggregates.frag", R"(#version 450
struct S { vec2 a; float b[2]; mat2 m; };
layout(location = 0) flat in S v_s;
layout(location = 5) flat in int v_k[3];
layout(location = 8) flat in vec3 v_c[2];
layout(location = 10) flat in S v_t[2];
layout(location = 0) out vec4 result;
void main()
{
    int bad = 0;
    if (v_s.a != vec2(1.0, 2.0) || v_s.b[0] != 3.0 || v_s.b[1] != 4.0)
        bad |= 1;
    if (v_s.m != mat2(5.0, 6.0, 7.0, 8.0))
        bad |= 2;
    if (v_k[0] != 1 || v_k[1] != 11 || v_k[2] != 21)
        bad |= 4;
    if (v_c[0] != vec3(9.0, 10.0, 11.0) || v_c[1] != vec3(12.0, 13.0, 14.0))
        bad |= 8;
    for (int i = 0; i < 2; ++i)
        if (v_t[i].a != vec2(20.0 + float(i)) || v_t[i].b[0] != 30.0 + float(i) || v_t[i].b[1] != 40.0 + float(i) ||
            v_t[i].m != mat2(50.0 + float(i)))
            bad |= 16 << i;
    result = vec4(float(bad * 4) / 255.0, 0.0, 0.5, 1.0);
}
)");
    finish(d);
    const VkPipeline p = create_ok(d);
    ASSERT_NE(p, VK_NULL_HANDLE);
    expect_checks_pass(p, "red: the bits of the fragment stage's checks");
}

/* interpolateAtOffset, interpolateAtCentroid and interpolateAtSample of
 * one lane of an input (each lane of a vector, one chosen at run time, a
 * lane of a structure member and of an array element) interpolate that
 * lane: every input is a different linear function of the pixel
 * position, so a lane read from another lane or another location, or the
 * offset lost, is off. Failed checks draw as bits of red and green; every
 * pixel (0, 0, 128, 255). */
TEST_F(vk_graphics_pipeline, interpolation_functions_of_one_lane_interpolate_that_lane)
{
    vkp_compile_program_seam = cmpbe_compile_program;
    description d;
    passthrough(d);
    d.stages[0].module = module_from_text("lanes_at.vert", R"(#version 450
struct S { float f; vec3 g; };
layout(location = 0) in vec4 position;
layout(location = 0) out vec4 v;
layout(location = 1) out S s;
layout(location = 3) out vec2 a[2];
void main()
{
    gl_Position = position;
    /* In pixels of the 64 x 64 target: the fragment's own position. */
    vec2 p = (position.xy + 1.0) * 32.0;
    v = vec4(p.x, p.y, p.x + 2.0 * p.y, 3.0 * p.x - p.y);
    s.f = -p.x;
    s.g = vec3(p.y, 2.0 * p.x, p.x + p.y);
    a[0] = vec2(p.x, -p.x);
    a[1] = vec2(2.0 * p.y, p.x - p.y);
}
)");
    d.stages[1].module = module_from_text("lanes_at.frag", R"(#version 450
struct S { float f; vec3 g; };
layout(location = 0) in vec4 v;
layout(location = 1) in S s;
layout(location = 3) in vec2 a[2];
layout(location = 0) out vec4 result;
bool off(float got, float want) { return abs(got - want) > 0.01; }
void main()
{
    const vec2 o = vec2(0.25, -0.375);
    vec2 c = gl_FragCoord.xy;
    vec2 p = c + o;
    vec4 at = vec4(p.x, p.y, p.x + 2.0 * p.y, 3.0 * p.x - p.y);
    int bad = 0;
    if (off(interpolateAtOffset(v.x, o), at.x)) bad |= 1;
    if (off(interpolateAtOffset(v.y, o), at.y)) bad |= 2;
    if (off(interpolateAtOffset(v.z, o), at.z)) bad |= 4;
    if (off(interpolateAtOffset(v.w, o), at.w)) bad |= 8;
    int i = int(c.x) & 3;
    if (off(interpolateAtOffset(v[i], o), at[i]) || any(greaterThan(abs(interpolateAtOffset(v, o) - at), vec4(0.01))))
        bad |= 16;
    if (off(interpolateAtOffset(s.g.z, o), p.x + p.y) || off(interpolateAtOffset(s.g.y, o), 2.0 * p.x) ||
        off(interpolateAtOffset(s.f, o), -p.x))
        bad |= 32;
    if (off(interpolateAtOffset(a[1].y, o), p.x - p.y) || off(interpolateAtOffset(a[0].y, o), -p.x) ||
        off(interpolateAtOffset(a[1][i & 1], o), (i & 1) != 0 ? p.x - p.y : 2.0 * p.y))
        bad |= 64;
    /* One sample a pixel: the centroid and sample 0 are the centre. */
    if (off(interpolateAtCentroid(v.w), 3.0 * c.x - c.y) || off(interpolateAtSample(v.z, 0), c.x + 2.0 * c.y) ||
        off(interpolateAtCentroid(s.g.x), c.y) || off(interpolateAtSample(a[1].x, 0), 2.0 * c.y))
        bad |= 128;
    result = vec4(float((bad & 15) * 16) / 255.0, float((bad >> 4) * 16) / 255.0, 0.5, 1.0);
}
)");
    finish(d);
    const VkPipeline p = create_ok(d);
    ASSERT_NE(p, VK_NULL_HANDLE);
    expect_checks_pass(p, "red: bits 0-3 (the lanes of a vector), green: bits 4-7 (a lane chosen at run time, a "
                          "structure member, an array element, the centroid and a sample)");
}

/* The tessellation and geometry stages' interfaces in the forms GLSL
 * gives them: whole per-vertex arrays read at once (through a function
 * parameter), per-vertex blocks with integers and arrays, structures read
 * and written whole at a vertex, per-patch arrays and structures, and a
 * control stage reading other invocations' outputs after a barrier. The
 * evaluation and geometry stages check what they read for their patch and
 * draw any wrong form as a bit of red or green: two quad patches, every
 * pixel (0, 0, 128, 255). */
TEST_F(vk_graphics_pipeline, tessellation_and_geometry_interfaces_of_every_form_reach_their_stages)
{
    vkp_compile_program_seam = cmpbe_compile_program;
    description d;
    VkPipelineTessellationStateCreateInfo tess;
    describe_compiled_tessellation(d, tess, module("gfx_tess_interfaces.tesc"), nullptr,
                                   module("gfx_tess_interfaces.tese"), 4, module("gfx_tess_interfaces.geom"));
    const VkPipeline p = create_ok(d);
    ASSERT_NE(p, VK_NULL_HANDLE);
    mapped_target mt;
    ASSERT_NO_FATAL_FAILURE(make_mapped_target(&mt));
    VkBuffer vertices = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    auto *v = static_cast<float *>(mapped_buffer(8 * 32, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, &vertices, &memory));
    ASSERT_NE(v, nullptr);
    /* Patch q's corner k has the colour (c, 10 + c, 20 + c, 30 + c), c = 4 q + k. */
    for (uint32_t q = 0; q < 2; ++q) {
        const float x0 = q ? 0.0f : -1.0f, x1 = x0 + 1.0f;
        const float corners[4][2] = { { x0, -1 }, { x1, -1 }, { x1, 1 }, { x0, 1 } };
        for (uint32_t k = 0; k < 4; ++k) {
            const float c = (float)(4 * q + k);
            const float vertex[8] = { corners[k][0], corners[k][1], 0, 1, c, 10 + c, 20 + c, 30 + c };
            memcpy(v + 8 * (4 * q + k), vertex, sizeof(vertex));
        }
    }
    ASSERT_NO_FATAL_FAILURE(draw_and_wait(p, mt.target.framebuffer, vertices, 8));
    const int want[4] = { 0, 0, 128, 255 };
    EXPECT_EQ(pixels_off(mt, want, "red and green: the bits of the evaluation and geometry stages' checks"), 0u);
    vkDestroyBuffer(device, vertices, &cb);
    vkFreeMemory(device, memory, &cb);
    destroy_mapped_target(mt);
}

/* A geometry stage after tessellation numbers the primitives it is given
 * from 0, across the patches of the draw and again in each instance: quad
 * patches at levels 2 make 8 triangles each, and the stage writes each
 * triangle's id + 1 as its red. The order the tessellator makes the
 * triangles in is its own, so the rows check the ids seen: each of 0 to 8
 * n - 1 for n patches, and nothing else (the patch's number would give
 * only 0 to n - 1); two instances of a patch over the left half (the
 * second moved to the right half) each 0 to 7 (not 8 to 15 in the
 * second). */
TEST_F(vk_graphics_pipeline, a_geometry_stage_after_tessellation_numbers_its_primitives)
{
    vkp_compile_program_seam = cmpbe_compile_program;
    constexpr uint32_t W = 64, H = 64;
    mapped_target mt;
    ASSERT_NO_FATAL_FAILURE(make_mapped_target(&mt));
    VkBuffer vertices = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    auto *v = static_cast<float *>(mapped_buffer(8 * 32, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, &vertices, &memory));
    ASSERT_NE(v, nullptr);
    quad_patch patch;
    describe_quad_patch(patch, 2, module_from_text("primitive_ids.geom", R"(#version 450
layout(triangles) in;
layout(triangle_strip, max_vertices = 3) out;
layout(location = 0) out vec4 g_colour;
void main()
{
    for (int i = 0; i < 3; ++i) {
        gl_Position = gl_in[i].gl_Position;
        g_colour = vec4(float(gl_PrimitiveIDIn + 1) / 255.0, 0.0, 0.0, 1.0);
        EmitVertex();
    }
    EndPrimitive();
}
)"));
    description &d = patch.d;
    const VkPipeline plain = create_ok(d);
    ASSERT_NE(plain, VK_NULL_HANDLE);
    d.stages[0].module = module_from_text("instanced.vert", INSTANCED_VERTEX);
    const VkPipeline instanced = create_ok(d);
    ASSERT_NE(instanced, VK_NULL_HANDLE);
    struct draw_case {
        uint32_t patches, instances;
    };
    for (const draw_case dc : { draw_case{ 1, 1 }, draw_case{ 2, 1 }, draw_case{ 1, 2 } }) {
        SCOPED_TRACE(testing::Message() << dc.patches << " patches, " << dc.instances << " instances");
        const uint32_t patches = dc.patches, columns = dc.patches * dc.instances;
        const VkPipeline p = dc.instances > 1 ? instanced : plain;
        for (uint32_t q = 0; q < patches; ++q) {
            const float x0 = -1.0f + 2.0f * (float)q / (float)columns, x1 = x0 + 2.0f / (float)columns;
            const float corners[4][2] = { { x0, -1 }, { x1, -1 }, { x1, 1 }, { x0, 1 } };
            for (uint32_t k = 0; k < 4; ++k) {
                const float vertex[8] = { corners[k][0], corners[k][1], 0, 1, 0, 1, 0, 1 };
                memcpy(v + 8 * (4 * q + k), vertex, sizeof(vertex));
            }
        }
        memset(mt.pixels, 0xA5, (size_t)mt.req.size);
        VkCommandPool pool = VK_NULL_HANDLE;
        VkCommandBuffer primary = VK_NULL_HANDLE;
        ASSERT_NE(begin_drawing(p, &pool, &primary), nullptr);
        VkClearValue value = {};
        begin_pass_on(primary, mt.target.framebuffer, W, H, value);
        const VkDeviceSize offset = 0;
        vkCmdBindVertexBuffers(primary, 0, 1, &vertices, &offset);
        vkCmdDraw(primary, 4 * patches, dc.instances, 0, 0);
        vkCmdEndRenderPass(primary);
        ASSERT_EQ(vkEndCommandBuffer(primary), VK_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(submit_and_wait(primary));
        /* The ids seen in each instance's part of the target. */
        std::vector<std::set<uint32_t>> seen(dc.instances);
        uint32_t odd = 0;
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x) {
                const uint8_t *px = mt.pixels + mt.rows.offset + y * mt.rows.rowPitch + 4 * x;
                seen[x * dc.instances / W].insert(px[0]);
                odd += px[1] != 0 || px[2] != 0 || px[3] != 255;
            }
        EXPECT_EQ(odd, 0u);
        std::set<uint32_t> want;
        for (uint32_t k = 1; k <= 8 * patches; ++k)
            want.insert(k);
        for (uint32_t i = 0; i < dc.instances; ++i)
            EXPECT_EQ(seen[i], want) << "instance " << i;
        vkDestroyCommandPool(device, pool, &cb);
    }
    vkDestroyBuffer(device, vertices, &cb);
    vkFreeMemory(device, memory, &cb);
    destroy_mapped_target(mt);
}

/* The subpass's vertex total, which decides its tiler hierarchy at the
 * end: each direct draw adds its vertex count (not its instances), a draw
 * recorded again from the last one's records too; an indirect draw adds
 * nothing; the next pass starts from 0. */
TEST_F(vk_graphics_pipeline, direct_draws_count_their_vertices_into_the_subpass)
{
    const VkPipeline p = passthrough_pipeline();
    ASSERT_NE(p, VK_NULL_HANDLE);
    colour_target target;
    ASSERT_NO_FATAL_FAILURE(make_target(1, &target));
    VkBuffer commands = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    auto *command = static_cast<uint32_t *>(mapped_buffer(64, VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT, &commands, &memory));
    ASSERT_NE(command, nullptr);
    const uint32_t draw_command[4] = { 3000, 1, 0, 0 };
    memcpy(command, draw_command, sizeof(draw_command));

    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer buffer = VK_NULL_HANDLE;
    vkp_command_recorder *recorder = begin_drawing(p, &pool, &buffer);
    ASSERT_NE(recorder, nullptr);
    const vkp_draw_state *draw = &recorder->draw;
    begin_pass(buffer, target.framebuffer);
    vkCmdBindPipeline(buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, p);
    EXPECT_EQ(draw->vertex_total, 0u);
    vkCmdDraw(buffer, 3, 1, 0, 0);
    vkCmdDraw(buffer, 3, 1, 0, 0);      /* the last draw again */
    vkCmdDraw(buffer, 6, 5, 3, 0);
    EXPECT_EQ(draw->vertex_total, 12u);
    vkCmdDrawIndirect(buffer, commands, 0, 1, 16);
    EXPECT_EQ(draw->vertex_total, 12u) << "the GPU reads an indirect draw's count";
    vkCmdEndRenderPass(buffer);
    begin_pass(buffer, target.framebuffer);
    EXPECT_EQ(draw->vertex_total, 0u);
    vkCmdEndRenderPass(buffer);
    EXPECT_EQ(vkEndCommandBuffer(buffer), VK_SUCCESS);
    vkDestroyCommandPool(device, pool, &cb);
    vkDestroyBuffer(device, commands, &cb);
    vkFreeMemory(device, memory, &cb);
    destroy_target(target);
}

/* A subpass without attachments renders with the sample count of the
 * pipeline that draws in it: the end of the subpass gives its framebuffer
 * that count, so a precise occlusion query over a 16 x 16 quad counts one
 * sample per pixel at 1 and four at 4. The second of two passes draws with
 * the pipeline still bound from the first and takes the count too. */
TEST_F(vk_graphics_pipeline, a_subpass_without_attachments_runs_at_the_pipelines_sample_count)
{
    vkp_compile_program_seam = cmpbe_compile_program;
    VkSubpassDescription subpass = {};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    VkRenderPassCreateInfo ri = {};
    ri.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    ri.subpassCount = 1;
    ri.pSubpasses = &subpass;
    VkRenderPass empty = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateRenderPass(device, &ri, &cb, &empty), VK_SUCCESS);
    VkFramebufferCreateInfo fi = {};
    fi.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
    fi.renderPass = empty;
    fi.width = 16;
    fi.height = 16;
    fi.layers = 1;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateFramebuffer(device, &fi, &cb, &framebuffer), VK_SUCCESS);
    VkBuffer vertices = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(whole_view_vertices(&vertices, &memory));
    const VkQueryPool queries = one_query(VK_QUERY_TYPE_OCCLUSION);
    ASSERT_NE(queries, VK_NULL_HANDLE);
    const vkp_meta_device_state *meta = vkp_device_from_handle(device)->context.backend;

    for (const VkSampleCountFlagBits samples : { VK_SAMPLE_COUNT_1_BIT, VK_SAMPLE_COUNT_4_BIT }) {
        SCOPED_TRACE(samples);
        description d;
        passthrough(d);
        d.stages.pop_back();    /* no fragment stage: nothing to write, the samples still count */
        d.viewport = { 0, 0, 16, 16, 0, 1 };
        d.scissor = { { 0, 0 }, { 16, 16 } };
        finish(d, empty);
        d.multisample.rasterizationSamples = samples;
        d.blend.attachmentCount = 0;
        VkPipeline p = VK_NULL_HANDLE;
        ASSERT_EQ(vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &d.info, &cb, &p), VK_SUCCESS);
        pipelines.push_back(p);

        VkCommandPool pool = VK_NULL_HANDLE;
        VkCommandBuffer cmd = VK_NULL_HANDLE;
        vkp_command_recorder *recorder = begin_drawing(p, &pool, &cmd);
        ASSERT_NE(recorder, nullptr);
        const VkDeviceSize offset = 0;
        vkCmdBindVertexBuffers(cmd, 0, 1, &vertices, &offset);
        for (int pass_index = 0; pass_index < 2; ++pass_index) {
            if (pass_index == 1) {
                vkCmdResetQueryPool(cmd, queries, 0, 1);
                vkCmdBeginQuery(cmd, queries, 0, VK_QUERY_CONTROL_PRECISE_BIT);
            }
            VkRenderPassBeginInfo rb = {};
            rb.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
            rb.renderPass = empty;
            rb.framebuffer = framebuffer;
            rb.renderArea.extent = { 16, 16 };
            vkCmdBeginRenderPass(cmd, &rb, VK_SUBPASS_CONTENTS_INLINE);
            vkCmdDraw(cmd, 6, 1, 0, 0);
            EXPECT_EQ(recorder->draw.sample_count, (uint32_t)samples);
            vkCmdEndRenderPass(cmd);
            if (pass_index == 1)
                vkCmdEndQuery(cmd, queries, 0);
            const uint8_t *fbd = reinterpret_cast<const uint8_t *>((uintptr_t)recorder->draw.pass.views[0].fb.fbd);
            ASSERT_NE(fbd, nullptr);
            uint32_t word = 0;
            uint64_t positions = 0;
            memcpy(&word, fbd + 44, 4);
            memcpy(&positions, fbd + 16, 8);
            const uint32_t code = vkp_sample_count_code(samples);
            EXPECT_EQ(word & 0x3Fu, vkp_sample_code_index(code) << 3 | code);
            EXPECT_EQ(word >> 9 & 0xFu, 8u) << "256-pixel tiles up to 4 samples";
            EXPECT_EQ(positions, meta->sample_positions[vkp_sample_code_index(code)].gpu_va);
        }
        ASSERT_EQ(vkEndCommandBuffer(cmd), VK_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(submit_and_wait(cmd));
        uint64_t passed = 0;
        ASSERT_EQ(vkGetQueryPoolResults(device, queries, 0, 1, sizeof(passed), &passed, sizeof(passed),
                                        VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT),
                  VK_SUCCESS);
        EXPECT_EQ(passed, 256u * samples) << "every sample of every pixel";
        vkDestroyCommandPool(device, pool, &cb);
    }
    vkDestroyQueryPool(device, queries, &cb);
    vkDestroyBuffer(device, vertices, &cb);
    vkFreeMemory(device, memory, &cb);
    vkDestroyFramebuffer(device, framebuffer, &cb);
    vkDestroyRenderPass(device, empty, &cb);
}
