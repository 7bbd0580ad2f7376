/* Recording draws beside memcpy: 10,000 vkCmdDraw of one pipeline inside a
 * render pass with nothing changed between them, with a descriptor-set
 * bind before each draw (the bound set again), and with two sets bound in
 * turn (each draw merges its tables anew), against a memcpy of the bytes
 * one draw writes (its GPU and host records) with one bump allocation per
 * draw; and 10,000 vkCmdDrawIndexed of the pipeline with nothing changed
 * (each with its index scan) against a memcpy of what one of them writes.
 * Beginning and ending the command buffer and the render pass is untimed;
 * the rows report bytes per draw. This is the cost every Vulkan draw pays
 * on the CPU. Then the 64th draw of a render pass and the pass's end (the
 * scheduler closes and finishes the batch, the subpass writes its layer's
 * end) against a memcpy of what they write; that row reports the bytes and
 * the bytes per draw slot. The last row times the end of a pass of 63
 * draws alone (the open batch closed and finished, the layer's end of
 * subpass), with no draw in its timed region. A whole batch (64 draws, the
 * close, the finish and the end) against a memcpy of all it writes weighs
 * those fixed costs with the bytes of the draw slots they hand over.
 *
 * Stage emulation: 1,000 draws of a pipeline with tessellation and a
 * geometry stage (the chains of both recorded around every draw) against
 * 1,000 draws of the plain pipeline above. The emulated stages are
 * container fixtures given by a stand-in compiler, and their passes and
 * the tessellation chain are taken to have GPU code (they have none yet):
 * only the recording is timed. */
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/bench_vulkan_device.h"
#include "vulkan/meta/emulation/zuno_vulkan_emul.h"
#include "vulkan/meta/vkp_meta_iface.h"
#include "vulkan/src/zuno_vulkan_command.h"
/* The loader programs' C set-up of the pass and pipeline, with its { 0 }
 * initialisers. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "vulkan/tests/vk_loader_passthrough.h"
#pragma GCC diagnostic pop
#include "vulkan/tests/vk_stage_fixtures.h"
#include "vk_loader_triangle_frag.h"
#include "vk_loader_triangle_vert.h"

enum { DRAWS = 10000, SIZE = 64, BATCH = 64, EMULATED_DRAWS = 1000 };

namespace {

struct draw_bench {
    VkDevice device = VK_NULL_HANDLE;
    VkImage image = VK_NULL_HANDLE;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory[2] = {};
    VkImageView view = VK_NULL_HANDLE;
    VkRenderPass pass = VK_NULL_HANDLE;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    VkShaderModule modules[2] = {};
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkDescriptorSet other_set = VK_NULL_HANDLE; /* of the same layout, bound in turn with `set` */
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkPipeline emulated = VK_NULL_HANDLE; /* tessellation and a geometry stage */
    VkCommandPool command_pool = VK_NULL_HANDLE;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    uint64_t draw_bytes = 0;
    uint64_t indexed_bytes = 0;  /* what an indexed draw of three indices writes */
    uint64_t emulated_bytes = 0;
    uint64_t end_bytes = 0;      /* what ending a pass of one full batch writes */
    uint64_t pass_end_bytes = 0; /* what ending a pass of 63 draws writes */
    uint64_t batch_bytes = 0;    /* what a pass of one full batch writes, draws to end */
};

draw_bench bench;

bool open_objects(VkDevice device)
{
    bench.device = device;
    VkImageCreateInfo ii = {};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = VK_FORMAT_R8G8B8A8_UNORM;
    ii.extent = { SIZE, SIZE, 1 };
    ii.mipLevels = 1;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_LINEAR;
    ii.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    VkMemoryRequirements req;
    if (vkCreateImage(device, &ii, nullptr, &bench.image) != VK_SUCCESS)
        return false;
    vkGetImageMemoryRequirements(device, bench.image, &req);
    if (!bench_vulkan_allocate(device, req, &bench.memory[0]) ||
        vkBindImageMemory(device, bench.image, bench.memory[0], 0) != VK_SUCCESS)
        return false;
    VkBufferCreateInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = 4096;
    bi.usage = VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
    if (vkCreateBuffer(device, &bi, nullptr, &bench.buffer) != VK_SUCCESS)
        return false;
    vkGetBufferMemoryRequirements(device, bench.buffer, &req);
    if (!bench_vulkan_allocate(device, req, &bench.memory[1]) ||
        vkBindBufferMemory(device, bench.buffer, bench.memory[1], 0) != VK_SUCCESS)
        return false;
    VkImageViewCreateInfo vi = {};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = bench.image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = ii.format;
    vi.subresourceRange = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1 };
    if (vkCreateImageView(device, &vi, nullptr, &bench.view) != VK_SUCCESS)
        return false;
    bench.pass = loader_colour_pass(device, ii.format);
    VkFramebufferCreateInfo fi = {};
    fi.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
    fi.renderPass = bench.pass;
    fi.attachmentCount = 1;
    fi.pAttachments = &bench.view;
    fi.width = SIZE;
    fi.height = SIZE;
    fi.layers = 1;
    if (!bench.pass || vkCreateFramebuffer(device, &fi, nullptr, &bench.framebuffer) != VK_SUCCESS)
        return false;

    /* Two sets of one uniform buffer, bound between draws in the second
     * and third rows. */
    const VkDescriptorSetLayoutBinding b = { 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_ALL,
                                             nullptr };
    VkDescriptorSetLayoutCreateInfo li = {};
    li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    li.bindingCount = 1;
    li.pBindings = &b;
    if (vkCreateDescriptorSetLayout(device, &li, nullptr, &bench.set_layout) != VK_SUCCESS)
        return false;
    const VkDescriptorPoolSize size = { VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2 };
    const VkDescriptorSetLayout set_layouts[2] = { bench.set_layout, bench.set_layout };
    VkDescriptorSet sets[2];
    if (!bench_vulkan_descriptor_sets(device, &size, 1, set_layouts, 2, &bench.pool, sets))
        return false;
    bench.set = sets[0];
    bench.other_set = sets[1];
    for (int k = 0; k < 2; ++k) {
        const VkDescriptorBufferInfo ub = { bench.buffer, 256 * (VkDeviceSize)k, 256 };
        VkWriteDescriptorSet w = {};
        w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w.dstSet = sets[k];
        w.descriptorCount = 1;
        w.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        w.pBufferInfo = &ub;
        vkUpdateDescriptorSets(device, 1, &w, 0, nullptr);
    }
    VkPipelineLayoutCreateInfo pli = {};
    pli.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    pli.setLayoutCount = 1;
    pli.pSetLayouts = &bench.set_layout;
    if (vkCreatePipelineLayout(device, &pli, nullptr, &bench.layout) != VK_SUCCESS)
        return false;

    const uint32_t *code[2] = { vk_loader_triangle_vert, vk_loader_triangle_frag };
    const size_t bytes[2] = { sizeof(vk_loader_triangle_vert), sizeof(vk_loader_triangle_frag) };
    for (int s = 0; s < 2; ++s) {
        VkShaderModuleCreateInfo mi = {};
        mi.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
        mi.codeSize = bytes[s];
        mi.pCode = code[s];
        if (vkCreateShaderModule(device, &mi, nullptr, &bench.modules[s]) != VK_SUCCESS)
            return false;
    }
    bench.pipeline = loader_passthrough_pipeline(device, bench.pass, bench.layout, bench.modules[0],
                                                 bench.modules[1], VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST,
                                                 VK_FALSE, SIZE, SIZE);
    if (!bench.pipeline)
        return false;
    return bench_vulkan_command_buffer(device, &bench.command_pool, &bench.cmd);
}

/* Triangle patches of three points through control, evaluation and
 * geometry stages (fixtures), drawn like the plain pipeline. */
VkPipeline emulated_pipeline(VkDevice device)
{
    set_stages({ var("v_colour", 0) });
    set_tessellation(2, 0);
    set_geometry(false);
    vkp_compile_program_seam = fixture_compiler;
    vkp_internal_program_code_seam = [](uint32_t) { return true; };
    const VkShaderStageFlagBits kinds[5] = { VK_SHADER_STAGE_VERTEX_BIT, VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT,
                                             VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT,
                                             VK_SHADER_STAGE_GEOMETRY_BIT, VK_SHADER_STAGE_FRAGMENT_BIT };
    VkPipelineShaderStageCreateInfo stages[5] = {};
    for (int i = 0; i < 5; ++i) {
        stages[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        stages[i].stage = kinds[i];
        stages[i].module = bench.modules[0];  /* the stand-in compiler reads no source */
        stages[i].pName = "main";
    }
    const VkVertexInputBindingDescription binding = { 0, 32, VK_VERTEX_INPUT_RATE_VERTEX };
    const VkVertexInputAttributeDescription attributes[2] = { { 0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0 },
                                                              { 1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 16 } };
    VkPipelineVertexInputStateCreateInfo vertex_input = {};
    vertex_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    vertex_input.vertexBindingDescriptionCount = 1;
    vertex_input.pVertexBindingDescriptions = &binding;
    vertex_input.vertexAttributeDescriptionCount = 2;
    vertex_input.pVertexAttributeDescriptions = attributes;
    VkPipelineInputAssemblyStateCreateInfo assembly = {};
    assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_PATCH_LIST;
    VkPipelineTessellationStateCreateInfo tess = {};
    tess.sType = VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_STATE_CREATE_INFO;
    tess.patchControlPoints = 3;
    const VkViewport viewport = { 0, 0, SIZE, SIZE, 0, 1 };
    const VkRect2D scissor = { { 0, 0 }, { SIZE, SIZE } };
    VkPipelineViewportStateCreateInfo vp = {};
    vp.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    vp.viewportCount = 1;
    vp.pViewports = &viewport;
    vp.scissorCount = 1;
    vp.pScissors = &scissor;
    VkPipelineRasterizationStateCreateInfo raster = {};
    raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo ms = {};
    ms.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState target = {};
    target.colorWriteMask = 0xF;
    VkPipelineColorBlendStateCreateInfo blend = {};
    blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    blend.attachmentCount = 1;
    blend.pAttachments = &target;
    VkGraphicsPipelineCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    info.stageCount = 5;
    info.pStages = stages;
    info.pVertexInputState = &vertex_input;
    info.pInputAssemblyState = &assembly;
    info.pTessellationState = &tess;
    info.pViewportState = &vp;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &ms;
    info.pColorBlendState = &blend;
    info.layout = bench.layout;
    info.renderPass = bench.pass;
    VkPipeline p = VK_NULL_HANDLE;
    const VkResult r = vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &p);
    vkp_compile_program_seam = cmpbe_compile_program;
    return r == VK_SUCCESS ? p : VK_NULL_HANDLE;
}

void close_objects()
{
    VkDevice d = bench.device;
    vkDestroyCommandPool(d, bench.command_pool, nullptr);
    vkDestroyPipeline(d, bench.pipeline, nullptr);
    vkDestroyPipeline(d, bench.emulated, nullptr);
    for (VkShaderModule m : bench.modules)
        vkDestroyShaderModule(d, m, nullptr);
    vkDestroyPipelineLayout(d, bench.layout, nullptr);
    vkDestroyDescriptorPool(d, bench.pool, nullptr);
    vkDestroyDescriptorSetLayout(d, bench.set_layout, nullptr);
    vkDestroyFramebuffer(d, bench.framebuffer, nullptr);
    vkDestroyRenderPass(d, bench.pass, nullptr);
    vkDestroyImageView(d, bench.view, nullptr);
    vkDestroyBuffer(d, bench.buffer, nullptr);
    vkDestroyImage(d, bench.image, nullptr);
    for (VkDeviceMemory m : bench.memory)
        vkFreeMemory(d, m, nullptr);
}

/* Begins the command buffer and the render pass with the pipeline, the
 * vertex and index buffers and the set bound (untimed by the callers). */
void begin_recording(VkPipeline pipeline = VK_NULL_HANDLE)
{
    vkResetCommandBuffer(bench.cmd, 0);
    VkCommandBufferBeginInfo begin = {};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    vkBeginCommandBuffer(bench.cmd, &begin);
    VkClearValue clear = {};
    VkRenderPassBeginInfo rb = {};
    rb.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    rb.renderPass = bench.pass;
    rb.framebuffer = bench.framebuffer;
    rb.renderArea.extent = { SIZE, SIZE };
    rb.clearValueCount = 1;
    rb.pClearValues = &clear;
    vkCmdBeginRenderPass(bench.cmd, &rb, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdBindPipeline(bench.cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline ? pipeline : bench.pipeline);
    const VkDeviceSize zero = 0;
    vkCmdBindVertexBuffers(bench.cmd, 0, 1, &bench.buffer, &zero);
    vkCmdBindIndexBuffer(bench.cmd, bench.buffer, 2048, VK_INDEX_TYPE_UINT16);
    vkCmdBindDescriptorSets(bench.cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, bench.layout, 0, 1, &bench.set, 0,
                            nullptr);
}

VkResult end_recording()
{
    vkCmdEndRenderPass(bench.cmd);
    return vkEndCommandBuffer(bench.cmd);
}

/* What a three-vertex (or three-index) draw of the pipeline writes once
 * its batch exists (GPU and host bytes of the second of two draws recorded
 * through the draw driver with the state begin_recording leaves). */
uint64_t bytes_per_draw(VkPipeline p, bool indexed = false)
{
    begin_recording(p);
    vkp_command_recorder *recorder = vkp_command_buffer_from_handle(bench.cmd)->recorder;
    const auto *pipeline = reinterpret_cast<const vkp_pipeline *>(p);
    vkp_draw_params params = {};
    params.direct.count = 3;
    params.direct.instance_count = 1;
    params.indexed = indexed ? 1u : 0u;
    uint64_t written = 0;
    for (int n = 0; n < 2; ++n) {
        vkp_job_builder builder;
        vkp_job_builder_init(&builder, recorder->memory, recorder->device);
        const vkp_job_request request = vkp_draw_requirements(pipeline, &recorder->draw, &params, recorder);
        if (vkp_job_reserve(&builder, &request, recorder) != VKP_OK)
            return 0;
        const uint8_t *gpu = builder.gpu, *host = builder.host;
        vkp_emulation_record_draw(pipeline, &builder, &recorder->draw, recorder, &params);
        written = (uint64_t)(builder.gpu - gpu) + (uint64_t)(builder.host - host);
        vkp_job_commit(&builder);
    }
    return end_recording() == VK_SUCCESS ? written : 0;
}

enum class bind { none, same, alternating, indexed };

/* `draws` draws of one pipeline in a pass, a descriptor set bound before
 * each when asked (the same one, or the two in turn); its bytes per draw
 * reported. */
void record_draws(benchmark::State &state, VkPipeline pipeline, uint32_t draws, bind between, uint64_t bytes)
{
    const VkDescriptorSet sets[2] = { bench.set, between == bind::alternating ? bench.other_set : bench.set };
    for (auto _ : state) {
        state.PauseTiming();
        begin_recording(pipeline);
        state.ResumeTiming();
        for (uint32_t i = 0; i < draws; ++i) {
            if (between == bind::indexed) {
                vkCmdDrawIndexed(bench.cmd, 3, 1, 0, 0, 0);
                continue;
            }
            if (between != bind::none)
                vkCmdBindDescriptorSets(bench.cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, bench.layout, 0, 1,
                                        &sets[i & 1], 0, nullptr);
            vkCmdDraw(bench.cmd, 3, 1, 0, 0);
        }
        state.PauseTiming();
        const VkResult r = end_recording();
        state.ResumeTiming();
        if (r != VK_SUCCESS) {
            state.SkipWithError("recording failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * draws);
    state.counters["bytes_per_draw"] = (double)bytes;
}

void BM_draw_plain_1000(benchmark::State &state)
{
    record_draws(state, bench.pipeline, EMULATED_DRAWS, bind::none, bench.draw_bytes);
}
void BM_draw_tess_geometry_1000(benchmark::State &state)
{
    record_draws(state, bench.emulated, EMULATED_DRAWS, bind::none, bench.emulated_bytes);
}

void BM_draw_unchanged(benchmark::State &state)
{
    record_draws(state, bench.pipeline, DRAWS, bind::none, bench.draw_bytes);
}
void BM_draw_bind_between(benchmark::State &state)
{
    record_draws(state, bench.pipeline, DRAWS, bind::same, bench.draw_bytes);
}
void BM_draw_bind_alternating(benchmark::State &state)
{
    record_draws(state, bench.pipeline, DRAWS, bind::alternating, bench.draw_bytes);
}

void BM_draw_indexed_unchanged(benchmark::State &state)
{
    record_draws(state, bench.pipeline, DRAWS, bind::indexed, bench.indexed_bytes);
}

void BM_memcpy_indexed_draw_bytes(benchmark::State &state)
{
    bench_vulkan_memcpy_bump(state, (size_t)bench.indexed_bytes, DRAWS);
    state.counters["bytes_per_draw"] = (double)bench.indexed_bytes;
}

void BM_memcpy_draw_bytes(benchmark::State &state)
{
    bench_vulkan_memcpy_bump(state, (size_t)bench.draw_bytes, DRAWS);
    state.counters["bytes_per_draw"] = (double)bench.draw_bytes;
}

/* GPU and host command-memory bytes the recording has used so far (the
 * cursors' remaining space and the blocks started). */
struct memory_mark {
    uint64_t gpu_remaining, host_remaining;
    uint32_t gpu_blocks, host_blocks;
};

memory_mark mark()
{
    const vkp_command_memory *m = vkp_command_buffer_from_handle(bench.cmd)->recorder->memory;
    return { m->gpu.remaining, m->host.remaining, m->gpu.blocks, m->host.blocks };
}

/* Records a render pass of one full batch and times its last draw, which
 * closes the batch, and the end of the pass, which finishes it and writes
 * the layer's end of subpass. */
double end_after_batch(uint64_t *written)
{
    begin_recording();
    for (uint32_t i = 0; i + 1 < BATCH; ++i)
        vkCmdDraw(bench.cmd, 3, 1, 0, 0);
    const memory_mark before = mark();
    const auto start = std::chrono::steady_clock::now();
    vkCmdDraw(bench.cmd, 3, 1, 0, 0);
    vkCmdEndRenderPass(bench.cmd);
    const auto stop = std::chrono::steady_clock::now();
    const memory_mark after = mark();
    /* Only a pass that stayed inside its blocks measures exactly. */
    *written = after.gpu_blocks == before.gpu_blocks && after.host_blocks == before.host_blocks
                   ? (before.gpu_remaining - after.gpu_remaining) + (before.host_remaining - after.host_remaining)
                   : 0;
    if (vkEndCommandBuffer(bench.cmd) != VK_SUCCESS)
        *written = 0;
    return std::chrono::duration<double>(stop - start).count();
}

/* Records a render pass of one draw short of a full batch and times its
 * end alone: the scheduler closes and finishes the open batch and the
 * subpass writes its layer's end, with no draw in the timed region. */
double end_of_pass(uint64_t *written)
{
    begin_recording();
    for (uint32_t i = 0; i + 1 < BATCH; ++i)
        vkCmdDraw(bench.cmd, 3, 1, 0, 0);
    const memory_mark before = mark();
    const auto start = std::chrono::steady_clock::now();
    vkCmdEndRenderPass(bench.cmd);
    const auto stop = std::chrono::steady_clock::now();
    const memory_mark after = mark();
    *written = after.gpu_blocks == before.gpu_blocks && after.host_blocks == before.host_blocks
                   ? (before.gpu_remaining - after.gpu_remaining) + (before.host_remaining - after.host_remaining)
                   : 0;
    if (vkEndCommandBuffer(bench.cmd) != VK_SUCCESS)
        *written = 0;
    return std::chrono::duration<double>(stop - start).count();
}

/* What the first draw of a render pass writes: its own records and the
 * batch it starts. */
uint64_t first_draw_bytes()
{
    begin_recording();
    const memory_mark before = mark();
    vkCmdDraw(bench.cmd, 3, 1, 0, 0);
    const memory_mark after = mark();
    const uint64_t written = after.gpu_blocks == before.gpu_blocks && after.host_blocks == before.host_blocks
                                 ? (before.gpu_remaining - after.gpu_remaining) +
                                       (before.host_remaining - after.host_remaining)
                                 : 0;
    return end_recording() == VK_SUCCESS ? written : 0;
}

/* Records a render pass of one full batch and times all of it but its
 * begin: the 64 draws that fill the batch, the close and finish and the
 * layer's end of subpass. Against a memcpy of everything they write (the
 * first draw with the batch it starts, 62 draws, the last draw with the
 * pass end: measured apart, the pass crosses command-memory blocks), the
 * batch's fixed costs are weighed with the bytes its draw slots hand to
 * the GPU. */
double whole_batch(uint64_t *written)
{
    begin_recording();
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < BATCH; ++i)
        vkCmdDraw(bench.cmd, 3, 1, 0, 0);
    vkCmdEndRenderPass(bench.cmd);
    const auto stop = std::chrono::steady_clock::now();
    *written = vkEndCommandBuffer(bench.cmd) == VK_SUCCESS ? bench.batch_bytes : 0;
    return std::chrono::duration<double>(stop - start).count();
}

/* A pass end timed by `end` (manual time): the bytes it wrote, as the
 * counter `name` and per batch slot. */
void time_pass_end(benchmark::State &state, double (*end)(uint64_t *), uint64_t bytes, const char *name)
{
    for (auto _ : state) {
        uint64_t written = 0;
        state.SetIterationTime(end(&written));
        if (!written) {
            state.SkipWithError("the end of the pass was not measured");
            break;
        }
    }
    state.counters[name] = (double)bytes;
    state.counters["bytes_per_slot"] = (double)bytes / BATCH;
}

/* The peer of a pass end: a memcpy of the bytes it wrote. */
void memcpy_pass_end(benchmark::State &state, uint64_t bytes, const char *name)
{
    const size_t n = (size_t)bytes;
    std::vector<uint8_t> from(n, 3), to(n);
    for (auto _ : state) {
        memcpy(to.data(), from.data(), n);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.counters[name] = (double)n;
}

void BM_end_of_pass(benchmark::State &state)
{
    time_pass_end(state, end_of_pass, bench.pass_end_bytes, "pass_end_bytes");
}
void BM_memcpy_pass_end_bytes(benchmark::State &state)
{
    memcpy_pass_end(state, bench.pass_end_bytes, "pass_end_bytes");
}
void BM_end_after_batch(benchmark::State &state)
{
    time_pass_end(state, end_after_batch, bench.end_bytes, "end_bytes");
}
void BM_memcpy_end_bytes(benchmark::State &state)
{
    memcpy_pass_end(state, bench.end_bytes, "end_bytes");
}

void BM_whole_batch(benchmark::State &state)
{
    time_pass_end(state, whole_batch, bench.batch_bytes, "batch_bytes");
}
void BM_memcpy_batch_bytes(benchmark::State &state)
{
    memcpy_pass_end(state, bench.batch_bytes, "batch_bytes");
}

std::string baseline(const std::string &run)
{
    /* The rows timed by hand run under the name with "/manual_time". */
    const std::string suffix = "/manual_time";
    const bool manual = run.size() > suffix.size() && run.compare(run.size() - suffix.size(), suffix.size(), suffix) == 0;
    const std::string name = manual ? run.substr(0, run.size() - suffix.size()) : run;
    if (name == "BM_draw_unchanged" || name == "BM_draw_bind_between" || name == "BM_draw_bind_alternating")
        return "BM_memcpy_draw_bytes";
    if (name == "BM_draw_indexed_unchanged")
        return "BM_memcpy_indexed_draw_bytes";
    if (name == "BM_end_after_batch")
        return "BM_memcpy_end_bytes";
    if (name == "BM_end_of_pass")
        return "BM_memcpy_pass_end_bytes";
    if (name == "BM_whole_batch")
        return "BM_memcpy_batch_bytes";
    if (name == "BM_draw_tess_geometry_1000")
        return "BM_draw_plain_1000";
    return "";
}

} // namespace

int main(int argc, char **argv)
{
    bench_vulkan v;
    if (!bench_vulkan_open(&v) || !open_objects(v.device))
        return 1;
    bench.draw_bytes = bytes_per_draw(bench.pipeline);
    bench.indexed_bytes = bytes_per_draw(bench.pipeline, true);
    bench.emulated = emulated_pipeline(v.device);
    bench.emulated_bytes = bench.emulated ? bytes_per_draw(bench.emulated) : 0;
    if (bench.emulated_bytes == 0)
        return 1;
    end_after_batch(&bench.end_bytes);
    end_of_pass(&bench.pass_end_bytes);
    const uint64_t first = first_draw_bytes();
    bench.batch_bytes = first && bench.end_bytes ? first + (BATCH - 2) * bench.draw_bytes + bench.end_bytes : 0;
    if (bench.draw_bytes == 0 || bench.indexed_bytes == 0 || bench.end_bytes == 0 || bench.pass_end_bytes == 0 || bench.batch_bytes == 0)
        return 1;
    benchmark::RegisterBenchmark("BM_draw_unchanged", BM_draw_unchanged);
    benchmark::RegisterBenchmark("BM_draw_bind_between", BM_draw_bind_between);
    benchmark::RegisterBenchmark("BM_draw_bind_alternating", BM_draw_bind_alternating);
    benchmark::RegisterBenchmark("BM_memcpy_draw_bytes", BM_memcpy_draw_bytes);
    benchmark::RegisterBenchmark("BM_draw_indexed_unchanged", BM_draw_indexed_unchanged);
    benchmark::RegisterBenchmark("BM_memcpy_indexed_draw_bytes", BM_memcpy_indexed_draw_bytes);
    benchmark::RegisterBenchmark("BM_end_after_batch", BM_end_after_batch)->UseManualTime();
    benchmark::RegisterBenchmark("BM_memcpy_end_bytes", BM_memcpy_end_bytes);
    benchmark::RegisterBenchmark("BM_end_of_pass", BM_end_of_pass)->UseManualTime();
    benchmark::RegisterBenchmark("BM_memcpy_pass_end_bytes", BM_memcpy_pass_end_bytes);
    benchmark::RegisterBenchmark("BM_whole_batch", BM_whole_batch)->UseManualTime();
    benchmark::RegisterBenchmark("BM_memcpy_batch_bytes", BM_memcpy_batch_bytes);
    benchmark::RegisterBenchmark("BM_draw_tess_geometry_1000", BM_draw_tess_geometry_1000);
    benchmark::RegisterBenchmark("BM_draw_plain_1000", BM_draw_plain_1000);
    const int status = bench_vulkan_run(argc, argv, baseline, 26);
    close_objects();
    bench_vulkan_close(&v);
    return status;
}
