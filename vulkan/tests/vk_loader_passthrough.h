/* What the loader programs that draw share: a render pass of one cleared
 * and stored colour attachment the host reads afterwards, and a pipeline
 * of the position-and-colour pass-through shaders over one vertex buffer
 * of {vec4 position, vec4 colour} vertices. Null handles on failure. */
#ifndef ZUNO_VK_LOADER_PASSTHROUGH_H
#define ZUNO_VK_LOADER_PASSTHROUGH_H

#include <string.h>
#include <vulkan/vulkan.h>

/* A render pass of the `count` attachments `a` and the one subpass
 * `subpass` (with the chain `next` on its create info), whose colour writes
 * are made visible to the host reading after it; null on failure. */
static inline VkRenderPass loader_host_read_pass(VkDevice device, uint32_t count, const VkAttachmentDescription *a,
                                                 const VkSubpassDescription *subpass, const void *next)
{
    /* The dependency runs from the only subpass to whatever follows the pass. It makes the colour
       writes available to host reads, but the host still has to wait for the submission to
       complete before it looks. */
    VkSubpassDependency after = { 0 };
    after.srcSubpass = 0;
    after.dstSubpass = VK_SUBPASS_EXTERNAL;
    after.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    after.dstStageMask = VK_PIPELINE_STAGE_HOST_BIT;
    after.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    after.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    VkRenderPassCreateInfo ri = { .sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO };
    /* May be null; otherwise the chain only has to stay valid during this call, as do the
       attachment and subpass pointers. */
    ri.pNext = next;
    ri.attachmentCount = count;
    ri.pAttachments = a;
    ri.subpassCount = 1;
    ri.pSubpasses = subpass;
    ri.dependencyCount = 1;
    ri.pDependencies = &after;
    VkRenderPass pass = VK_NULL_HANDLE;
    /* Turns any error code into a null handle, so callers test the handle and do not see the
       reason. */
    if (vkCreateRenderPass(device, &ri, NULL, &pass) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return pass;
}

/* One single-sample colour attachment of `format`, loaded as `load` says
 * (from layout GENERAL when it keeps the contents) and stored, left in
 * GENERAL for the host. */
static inline VkAttachmentDescription loader_colour_attachment(VkFormat format, VkAttachmentLoadOp load)
{
    /* Zeroing leaves the flags empty; the stencil operations are set to don't-care because a
       colour format has no stencil. */
    VkAttachmentDescription a = { 0 };
    a.format = format;
    a.samples = VK_SAMPLE_COUNT_1_BIT;
    a.loadOp = load;
    a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    a.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    /* Starting from UNDEFINED allows the old contents to be thrown away, which suits clearing but
       not loading. GENERAL is also the final layout, so a clearing pass can be followed by a
       loading pass on the same image with no layout change between them. */
    a.initialLayout = load == VK_ATTACHMENT_LOAD_OP_LOAD ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_UNDEFINED;
    a.finalLayout = VK_IMAGE_LAYOUT_GENERAL;
    return a;
}

/* Common body of the clearing and the loading pass. The descriptions are locals, which is enough
   because the render pass is created before this returns. */
static inline VkRenderPass loader_colour_pass_with(VkDevice device, VkFormat format, VkAttachmentLoadOp load)
{
    const VkAttachmentDescription a = loader_colour_attachment(format, load);
    /* The attachment is in this layout only during the subpass. The pass itself moves it there
       from the initial layout and to GENERAL at the end, so callers need no barrier for either. */
    const VkAttachmentReference ref = { 0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL };
    VkSubpassDescription subpass = { 0 };
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &ref;
    return loader_host_read_pass(device, 1, &a, &subpass, NULL);
}

static inline VkRenderPass loader_colour_pass(VkDevice device, VkFormat format)
{
    /* The clear load operation means that beginning this pass takes one clear value. */
    return loader_colour_pass_with(device, format, VK_ATTACHMENT_LOAD_OP_CLEAR);
}

/* The same pass keeping the attachment's contents (from layout GENERAL). */
static inline VkRenderPass loader_colour_pass_loading(VkDevice device, VkFormat format)
{
    /* The image must already be in GENERAL with contents worth keeping, for instance left so by
       loader_colour_pass. Load operations do not change render pass compatibility, so pipelines
       made for one of the two passes also work in the other. */
    return loader_colour_pass_with(device, format, VK_ATTACHMENT_LOAD_OP_LOAD);
}

/* A pipeline of `stage_count` stages in subpass `subpass` over a width x
 * height viewport, culling nothing, of `samples` samples, with the depth
 * test and writes `depth` asks for (null: none), reading its vertices as
 * `vertex_input` says, with `tessellation` (null: none). */
static inline VkPipeline loader_pipeline_of_stages(VkDevice device, VkRenderPass pass, uint32_t subpass,
                                                   VkPipelineLayout layout, uint32_t stage_count,
                                                   const VkPipelineShaderStageCreateInfo *stages,
                                                   const VkPipelineVertexInputStateCreateInfo *vertex_input,
                                                   VkPrimitiveTopology topology, VkBool32 restart,
                                                   const VkPipelineTessellationStateCreateInfo *tessellation,
                                                   uint32_t width, uint32_t height, VkSampleCountFlagBits samples,
                                                   const VkPipelineDepthStencilStateCreateInfo *depth)
{
    /* The other pipeline builders here all end in this function. The create info and its state
       structures are locals that only need to last until vkCreateGraphicsPipelines returns. */
    VkPipelineInputAssemblyStateCreateInfo assembly = {
        .sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO };
    assembly.topology = topology;
    assembly.primitiveRestartEnable = restart;
    /* No dynamic state is given to the pipeline, so viewport and scissor are fixed at creation;
       drawing to a target of another size takes another pipeline. */
    const VkViewport viewport = { 0.0f, 0.0f, (float)width, (float)height, 0.0f, 1.0f };
    const VkRect2D scissor = { { 0, 0 }, { width, height } };
    VkPipelineViewportStateCreateInfo viewports = {
        .sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO };
    viewports.viewportCount = 1;
    viewports.pViewports = &viewport;
    viewports.scissorCount = 1;
    viewports.pScissors = &scissor;
    /* Fields left at zero keep depth clamp, rasterizer discard and depth bias off. */
    VkPipelineRasterizationStateCreateInfo raster = {
        .sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO };
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    /* Has to be set although it looks like a default: zero is not a valid width, and 1.0 works
       without the wide-lines feature. */
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample = {
        .sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO };
    /* Has to equal the sample count of the attachments in the subpass the pipeline is used in. */
    multisample.rasterizationSamples = samples;
    /* Blending stays disabled through the zeroed structure, so the fragment colour replaces what
       is there. */
    VkPipelineColorBlendAttachmentState blend_target = { 0 };
    /* All four channel bits, red 1, green 2, blue 4 and alpha 8, add up to 0xF. Left at zero, the
       mask would let no colour through. */
    blend_target.colorWriteMask = 0xF;
    VkPipelineColorBlendStateCreateInfo blend = {
        .sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO };
    /* Must match the number of colour attachments in the subpass, so this builder suits subpasses
       with exactly one. */
    blend.attachmentCount = 1;
    blend.pAttachments = &blend_target;
    VkGraphicsPipelineCreateInfo gi = { .sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO };
    gi.stageCount = stage_count;
    gi.pStages = stages;
    gi.pVertexInputState = vertex_input;
    gi.pInputAssemblyState = &assembly;
    /* Needed only when `stages` contains tessellation shaders, which in turn need the patch-list
       topology. */
    gi.pTessellationState = tessellation;
    gi.pViewportState = &viewports;
    gi.pRasterizationState = &raster;
    gi.pMultisampleState = &multisample;
    gi.pColorBlendState = &blend;
    /* Null is fine for a subpass without a depth or stencil attachment; one that has such an
       attachment needs real state here. */
    gi.pDepthStencilState = depth;
    gi.layout = layout;
    gi.renderPass = pass;
    gi.subpass = subpass;
    VkPipeline pipeline = VK_NULL_HANDLE;
    /* No pipeline cache is used, and a failure gives a null handle as in loader_host_read_pass. */
    if (vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &gi, NULL, &pipeline) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return pipeline;
}

/* The infos of `count` stages of `kinds` from `modules`, entry "main". */
static inline void loader_stage_infos(uint32_t count, const VkShaderStageFlagBits *kinds,
                                      const VkShaderModule *modules, VkPipelineShaderStageCreateInfo *out)
{
    /* `out` must have room for `count` entries. Clearing them first leaves pNext, flags and the
       specialization info null, so only the fields below need setting. */
    memset(out, 0, count * sizeof(*out));
    /* kinds[k] and modules[k] describe the same stage, so both arrays must have the same order and
       at least `count` entries. */
    for (uint32_t k = 0; k < count; ++k) {
        out[k].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        out[k].stage = kinds[k];
        /* Only the handle is stored; the modules have to exist until the pipeline has been created
           and may be destroyed afterwards. */
        out[k].module = modules[k];
        /* A string literal lives as long as the program, so the entries stay usable after this
           returns. */
        out[k].pName = "main";
    }
}

/* A pipeline of `count` stages over a `size` x `size` viewport of one
 * sample, its vertices a vec4 position and a vec4 colour (locations 0
 * and 1) of one 32-byte binding. */
static inline VkPipeline loader_position_colour_pipeline(VkDevice device, VkRenderPass pass, VkPipelineLayout layout,
                                                         uint32_t count, const VkPipelineShaderStageCreateInfo *stages,
                                                         VkPrimitiveTopology topology,
                                                         const VkPipelineTessellationStateCreateInfo *tessellation,
                                                         uint32_t size)
{
    /* The stride of 32 is two vec4s of 16 bytes each, which puts the colour at offset 16. The
       vertex buffer has to be packed in just this way. */
    const VkVertexInputBindingDescription binding = { 0, 32, VK_VERTEX_INPUT_RATE_VERTEX };
    const VkVertexInputAttributeDescription attributes[2] = { { 0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0 },
                                                              { 1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 16 } };
    VkPipelineVertexInputStateCreateInfo input = { .sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO };
    input.vertexBindingDescriptionCount = 1;
    input.pVertexBindingDescriptions = &binding;
    input.vertexAttributeDescriptionCount = 2;
    input.pVertexAttributeDescriptions = attributes;
    /* Fixes subpass 0, no primitive restart, one sample and no depth state, so it fits a pass such
       as loader_colour_pass makes. Unlike the two-stage builders below, it can take tessellation
       stages along with their state. */
    return loader_pipeline_of_stages(device, pass, 0, layout, count, stages, &input, topology, VK_FALSE, tessellation,
                                     size, size, VK_SAMPLE_COUNT_1_BIT, NULL);
}

/* The same of a vertex and a fragment stage. */
static inline VkPipeline loader_pipeline_in_subpass(VkDevice device, VkRenderPass pass, uint32_t subpass,
                                                    VkPipelineLayout layout, VkShaderModule vs, VkShaderModule fs,
                                                    const VkPipelineVertexInputStateCreateInfo *vertex_input,
                                                    VkPrimitiveTopology topology, VkBool32 restart, uint32_t width,
                                                    uint32_t height, VkSampleCountFlagBits samples,
                                                    const VkPipelineDepthStencilStateCreateInfo *depth)
{
    /* Both modules have to use "main" as their entry point, and neither gets specialization
       constants. */
    VkPipelineShaderStageCreateInfo stages[2] = {
        { .sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
          .stage = VK_SHADER_STAGE_VERTEX_BIT, .module = vs, .pName = "main" },
        { .sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
          .stage = VK_SHADER_STAGE_FRAGMENT_BIT, .module = fs, .pName = "main" },
    };
    /* The null is the tessellation state, which rules out the patch-list topology for this
       function and those built on it. */
    return loader_pipeline_of_stages(device, pass, subpass, layout, 2, stages, vertex_input, topology, restart, NULL,
                                     width, height, samples, depth);
}

/* The same in the pass's first subpass. */
static inline VkPipeline loader_pipeline_with_input(VkDevice device, VkRenderPass pass, VkPipelineLayout layout,
                                                    VkShaderModule vs, VkShaderModule fs,
                                                    const VkPipelineVertexInputStateCreateInfo *vertex_input,
                                                    VkPrimitiveTopology topology, VkBool32 restart, uint32_t width,
                                                    uint32_t height, VkSampleCountFlagBits samples,
                                                    const VkPipelineDepthStencilStateCreateInfo *depth)
{
    /* Subpass 0 is the only one in the passes made by this header; a later subpass needs
       loader_pipeline_in_subpass directly. */
    return loader_pipeline_in_subpass(device, pass, 0, layout, vs, fs, vertex_input, topology, restart, width, height,
                                      samples, depth);
}

/* The same pipeline whose vertices are `vec4s` vec4 attributes (locations
 * 0 and up) of one buffer. */
static inline VkPipeline loader_vec4_pipeline(VkDevice device, VkRenderPass pass, VkPipelineLayout layout,
                                              VkShaderModule vs, VkShaderModule fs, VkPrimitiveTopology topology,
                                              VkBool32 restart, uint32_t width, uint32_t height,
                                              VkSampleCountFlagBits samples,
                                              const VkPipelineDepthStencilStateCreateInfo *depth, uint32_t vec4s)
{
    /* The stride grows with the number of vec4s: 1 gives 16 bytes, 2 gives 32 and 3 gives 48. */
    const VkVertexInputBindingDescription binding = { 0, vec4s * 4 * (uint32_t)sizeof(float),
                                                      VK_VERTEX_INPUT_RATE_VERTEX };
    /* Locations 0 and 1 both read from binding 0, at bytes 0 and 16 of each vertex. */
    const VkVertexInputAttributeDescription attributes[2] = {
        { 0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0 },
        { 1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 16 },
    };
    VkPipelineVertexInputStateCreateInfo vertex_input = {
        .sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO };
    vertex_input.vertexBindingDescriptionCount = 1;
    vertex_input.pVertexBindingDescriptions = &binding;
    /* Keeps the count within the two-entry array. With 1 only location 0 is described; with 3
       there are still two attributes, and the 48-byte stride steps over the third vec4. */
    vertex_input.vertexAttributeDescriptionCount = vec4s < 2 ? vec4s : 2;
    vertex_input.pVertexAttributeDescriptions = attributes;
    return loader_pipeline_with_input(device, pass, layout, vs, fs, &vertex_input, topology, restart, width, height,
                                      samples, depth);
}

/* The pass-through pipeline: position and colour. */
static inline VkPipeline loader_passthrough_pipeline_depth(VkDevice device, VkRenderPass pass,
                                                    VkPipelineLayout layout, VkShaderModule vs,
                                                    VkShaderModule fs, VkPrimitiveTopology topology,
                                                    VkBool32 restart, uint32_t width, uint32_t height,
                                                    VkSampleCountFlagBits samples,
                                                    const VkPipelineDepthStencilStateCreateInfo *depth)
{
    /* Two vec4s give a 32-byte stride with both attributes in use, the same vertex format as
       loader_position_colour_pipeline. */
    return loader_vec4_pipeline(device, pass, layout, vs, fs, topology, restart, width, height, samples, depth, 2);
}

/* For multisampled passes without depth: `samples` has to match the attachments, and the null
   depth state means the subpass may not have a depth attachment. */
static inline VkPipeline loader_passthrough_pipeline_samples(VkDevice device, VkRenderPass pass,
                                                      VkPipelineLayout layout, VkShaderModule vs,
                                                      VkShaderModule fs, VkPrimitiveTopology topology,
                                                      VkBool32 restart, uint32_t width, uint32_t height,
                                                      VkSampleCountFlagBits samples)
{
    return loader_passthrough_pipeline_depth(device, pass, layout, vs, fs, topology, restart, width, height, samples,
                                             NULL);
}

/* The shortest way in. Each step adds one default: one sample here, then no depth state, two vec4s
   per vertex, subpass 0 and no tessellation, until loader_pipeline_of_stages creates the pipeline.
   To vary one of these, call the function further down the chain that takes it as a parameter. */
static inline VkPipeline loader_passthrough_pipeline(VkDevice device, VkRenderPass pass, VkPipelineLayout layout,
                                              VkShaderModule vs, VkShaderModule fs,
                                              VkPrimitiveTopology topology, VkBool32 restart, uint32_t width,
                                              uint32_t height)
{
    return loader_passthrough_pipeline_samples(device, pass, layout, vs, fs, topology, restart, width, height,
                                               VK_SAMPLE_COUNT_1_BIT);
}

#endif
