/* Graphics pipelines as an application makes them through the Vulkan
 * loader: a vertex stage compiled by glslangValidator at build time with a
 * specialization constant and the driver's own fragment stage, a render
 * pass with a colour attachment, full fixed-function state with dynamic
 * viewport and scissor, created without a cache, then twice with one, and
 * the cache's data read back. Every creation must succeed and the cache
 * must fill. A second run puts the Khronos validation layer in between,
 * which must have nothing to say. Exits 0 when every call answers as
 * expected. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <vulkan/vulkan.h>

/* Builds one graphics pipeline description and creates a pipeline from it three times, once
   without a cache and twice through the same one, comparing the size of the cache data before and
   after. main opens the device, hands it to run and closes it again; run gets its render pass from
   make_pass and destroys its objects before the device goes away. Results travel through the
   shared failures counter, which run reads before it uses the first handles and main turns into
   the exit status. */
#define LOADER_PROGRAM "vk_loader_graphics"
#include "vk_loader_check.h"
#include "vk_loader_device.h"

#include "vk_loader_graphics_shader.h" /* vk_loader_graphics_spirv */

/* Makes a pass with one subpass and one colour attachment. The handle starts null and a failure is
   counted, so the caller learns of it from failures. The descriptions can be locals because Vulkan
   reads them only during the create call. */
static VkRenderPass make_pass(VkDevice device)
{
    VkAttachmentDescription a = { 0 };
    a.format = VK_FORMAT_R8G8B8A8_UNORM;
    a.samples = VK_SAMPLE_COUNT_1_BIT;
    a.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    a.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    /* An undefined initial layout lets the old contents be dropped, which fits an attachment that
       is cleared on load. */
    a.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    a.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    /* The 0 is an index into pAttachments, and the layout is the one used during the subpass. */
    const VkAttachmentReference ref = { 0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL };
    VkSubpassDescription subpass = { 0 };
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &ref;
    VkRenderPassCreateInfo info = { .sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO };
    info.attachmentCount = 1;
    info.pAttachments = &a;
    info.subpassCount = 1;
    info.pSubpasses = &subpass;
    VkRenderPass pass = VK_NULL_HANDLE;
    CHECK(vkCreateRenderPass(device, &info, NULL, &pass) == VK_SUCCESS);
    return pass;
}

static void run(VkDevice device)
{
    VkShaderModuleCreateInfo mi = { .sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO };
    mi.codeSize = sizeof(vk_loader_graphics_spirv);
    mi.pCode = vk_loader_graphics_spirv;
    VkShaderModule module = VK_NULL_HANDLE;
    CHECK(vkCreateShaderModule(device, &mi, NULL, &module) == VK_SUCCESS);
    VkPipelineLayoutCreateInfo li = { .sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO };
    VkPipelineLayout layout = VK_NULL_HANDLE;
    CHECK(vkCreatePipelineLayout(device, &li, NULL, &layout) == VK_SUCCESS);
    const VkRenderPass pass = make_pass(device);
    /* The module, layout and pass all go into the pipeline description, so nothing may continue
       with a null one. */
    if (failures)
        return;

    const int32_t mode = 1;
    /* Constant ID 0 takes its value from offset 0 and is four bytes long, the size of mode. The
       stage keeps only pointers to this data, so mode, entry and spec must live until the last
       pipeline is created. */
    const VkSpecializationMapEntry entry = { 0, 0, sizeof(mode) };
    const VkSpecializationInfo spec = { 1, &entry, sizeof(mode), &mode };
    VkPipelineShaderStageCreateInfo stage = {
        .sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO
    };
    stage.stage = VK_SHADER_STAGE_VERTEX_BIT;
    stage.module = module;
    stage.pName = "main";
    stage.pSpecializationInfo = &spec;
    /* Left without bindings or attributes, so the vertex stage receives no vertex buffer data. */
    VkPipelineVertexInputStateCreateInfo vertex_input = {
        .sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO
    };
    VkPipelineInputAssemblyStateCreateInfo assembly = {
        .sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO
    };
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    VkPipelineViewportStateCreateInfo viewport = {
        .sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO
    };
    /* The counts are still fixed in the pipeline although the values are dynamic, which is why the
       viewport and scissor pointers can stay null. */
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo raster = {
        .sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO
    };
    raster.cullMode = VK_CULL_MODE_BACK_BIT;
    raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample = {
        .sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO
    };
    /* Has to agree with the sample count of the attachment in make_pass. */
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState blend_attachment = { 0 };
    blend_attachment.blendEnable = VK_TRUE;
    /* Colour is source times alpha plus destination times one minus alpha: at alpha 0.25, a
       quarter of the source and three quarters of the destination. The alpha factors one and zero
       store the source alpha unchanged. */
    blend_attachment.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
    blend_attachment.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend_attachment.colorBlendOp = VK_BLEND_OP_ADD;
    blend_attachment.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    blend_attachment.dstAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
    blend_attachment.alphaBlendOp = VK_BLEND_OP_ADD;
    /* The four low bits enable writing red, green, blue and alpha. */
    blend_attachment.colorWriteMask = 0xF;
    VkPipelineColorBlendStateCreateInfo blend = {
        .sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO
    };
    /* Must equal the colour attachment count of the subpass, which is 1. */
    blend.attachmentCount = 1;
    blend.pAttachments = &blend_attachment;
    const VkDynamicState dynamic[2] = { VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR };
    VkPipelineDynamicStateCreateInfo dynamic_state = {
        .sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO
    };
    dynamic_state.dynamicStateCount = 2;
    dynamic_state.pDynamicStates = dynamic;
    VkGraphicsPipelineCreateInfo gi = { .sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO };
    /* Only the vertex stage is passed in. The depth-stencil pointer also stays null, which is
       allowed as the subpass has no such attachment. */
    gi.stageCount = 1;
    gi.pStages = &stage;
    gi.pVertexInputState = &vertex_input;
    gi.pInputAssemblyState = &assembly;
    gi.pViewportState = &viewport;
    gi.pRasterizationState = &raster;
    gi.pMultisampleState = &multisample;
    gi.pColorBlendState = &blend;
    gi.pDynamicState = &dynamic_state;
    gi.layout = layout;
    gi.renderPass = pass;
    /* No base pipeline is used, since the derivative flag is not set. */
    gi.basePipelineIndex = -1;

    /* Null at the start, so the loop below can tell a pipeline that was never produced. */
    VkPipeline pipelines[3] = { VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE };
    const VkResult first =
        vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &gi, NULL, &pipelines[0]);
    CHECK(first == VK_SUCCESS);
    VkPipelineCacheCreateInfo ci = { .sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO };
    VkPipelineCache cache = VK_NULL_HANDLE;
    CHECK(vkCreatePipelineCache(device, &ci, NULL, &cache) == VK_SUCCESS);
    /* Passing no buffer asks for the size alone. Cache data begins with a header, so an empty
       cache can report more than zero and the baseline is measured, not assumed. */
    size_t empty = 0;
    CHECK(vkGetPipelineCacheData(device, cache, &empty, NULL) == VK_SUCCESS);
    CHECK(vkCreateGraphicsPipelines(device, cache, 1, &gi, NULL, &pipelines[1]) == VK_SUCCESS);
    /* Repeats the same description with a cache that has already seen it. The test asks for
       success and does not check whether the entry was reused. */
    CHECK(vkCreateGraphicsPipelines(device, cache, 1, &gi, NULL, &pipelines[2]) == VK_SUCCESS);
    size_t filled = 0;
    CHECK(vkGetPipelineCacheData(device, cache, &filled, NULL) == VK_SUCCESS);
    /* Only growth is required, as the size of an entry is up to the driver. */
    CHECK(filled > empty);
    for (int i = 0; i < 3; ++i) {
        CHECK(pipelines[i] != VK_NULL_HANDLE);
        /* Destroying a null handle is permitted, so the loop needs no branch after a failed
           creation. */
        vkDestroyPipeline(device, pipelines[i], NULL);
    }
    printf("vk_loader_graphics: graphics pipelines created and cached\n");
    vkDestroyPipelineCache(device, cache, NULL);
    vkDestroyRenderPass(device, pass, NULL);
    vkDestroyPipelineLayout(device, layout, NULL);
    vkDestroyShaderModule(device, module, NULL);
}

int main(void)
{
    struct loader_device d;
    /* When opening fails there is nothing to run, and the program leaves without calling the close
       function. */
    if (!loader_device_open("vk_loader_graphics", &d))
        return 1;
    run(d.device);
    loader_device_close(&d);
    if (failures)
        return 1;
    return 0;
}
