/* Graphics and compute pipelines: the stages are compiled (through the
 * pipeline cache) and linked into a program record the pipeline owns
 * through its own tracking allocator, and the pipeline holds a reference on
 * its layout until it goes. A compute pipeline also keeps the dispatch
 * template its binds hand to vkCmdDispatch; a graphics pipeline keeps its
 * fixed-function state groups, its vertex-input state and the attribute
 * layout built from it for the draws. */
#include "cdbg/zuno_cdbg.h"
#include "gles/zuno_gles_render_state.h"
#include "vulkan/meta/emulation/zuno_vulkan_emul.h"
#include "vulkan/meta/vkp_meta_iface.h"
#include "vulkan/src/zuno_vulkan_command.h"
#include "vulkan/vkp_pipeline_state.h"

#define VKPP_LOCATION "In file: vulkan/src/zuno_vulkan_pipeline"

// Zeroed by create_pipelines, filled by one of the two create functions, and read-only for the
// draws and accessors afterwards. It is defined in this source file, so other code reaches its
// parts through the vkp_pipeline_* functions below. The pointers those functions return lead into
// this record and end with vkDestroyPipeline.
struct vkp_pipeline {
    uint8_t kind;                   /* VKP_KIND_PIPELINE */
    // Kept by value because vkDestroyPipeline frees the record with it and ignores the allocator
    // passed there. The tracking allocator is also set up on top of it, so it must be filled
    // before a create function runs.
    vkp_host_allocator object_allocator; /* allocated the record; frees it */
    // Backs the scratch allocator that holds the stage binaries while they are compiled and
    // linked. Nothing allocated from it stays reachable from the pipeline after creation.
    vkp_host_allocator command_allocator; /* scratch memory of creation */
    vkp_tracking_allocator tracking; /* owns the program and its GPU memory */
    // Tells pipeline_term whether tracking was ever initialised. Creation can be refused before
    // that point, and then the allocator must not be terminated.
    uint8_t tracking_ready;
    // Read only while the stages are compiled. The handle is stored as given and no reference is
    // taken on it here.
    VkPipelineCache cache;
    vkp_pipeline_layout *layout;    /* referenced */
    vkp_program_record program;
    vkp_dispatch_template dispatch; /* compute pipelines */
    // Written as the last step of a successful creation. The accessors compare it before handing
    // out parts that only one kind of pipeline fills in.
    uint32_t bind_point;            /* VKP_BIND_POINT_* */
    uint64_t serial;                /* vkp_pipeline_draw_parts::serial */
    /* Graphics pipelines. */
    vkp_pipeline_fixed_state fixed;
    vkp_vertex_input_state vertex_input;
    vkp_vertex_input_layout vertex_layout;
    uint8_t renderer_state[VKP_RENDERER_STATE_IMAGE_BYTES]; /* what each draw's descriptor starts from */
    vkp_pipeline_fixed_function function; /* what the draws read of the fixed state */
    vkp_pipeline_emulation emulation; /* what every draw reserves and runs before its jobs */
};

namespace {

// Undoes whatever part of the creation was reached, so it serves failed creations as well as
// vkDestroyPipeline. It relies on the record having been zeroed: a null layout and a clear
// tracking_ready mean there is nothing to give back. Both are reset, which makes a second call do
// nothing. The record itself stays allocated and is freed by the caller.
void pipeline_term(vkp_pipeline *p)
{
    if (p->layout) {
        vkp_pipeline_layout_release(p->layout);
        p->layout = nullptr;
    }
    if (p->tracking_ready) {
        vkp_tracking_allocator_term(&p->tracking);
        p->tracking_ready = 0;
    }
}

uint32_t compile_flags(const vkp_device *device)
{
    /* Register uniforms are always on for devices made by vkCreateDevice. */
    uint32_t flags = 0;
    if (device->context.robustBufferAccess)
        flags |= VKP_COMPILE_ROBUST_ACCESS;
    return flags;
}

// Compiles the single stage into scratch memory, links it into p->tracking, then derives the
// dispatch template from the linked program. It may return at any failure without undoing p,
// because create_pipelines then calls pipeline_term; only the local scratch allocator has to be
// ended here.
VkResult compute_pipeline_create(vkp_pipeline *p, vkp_device *device,
                                 const VkComputePipelineCreateInfo *info)
{
    int status = vkp_tracking_allocator_init_with_gpu_pool(&p->tracking, device,
                                                           &p->object_allocator,
                                                           &p->object_allocator, 0);
    // Set before the status is looked at, so that pipeline_term also terminates an allocator whose
    // initialisation failed part of the way.
    p->tracking_ready = 1;
    if (status != VKP_OK)
        return vkp_result_from_status(status);
    vkp_tracking_allocator scratch = {};
    vkp_tracking_allocator_init_host(&scratch, &p->command_allocator, nullptr);
    // The reference keeps the layout's resource maps alive for later binds, even if the
    // application destroys its layout handle first. pipeline_term drops it, on the failure paths
    // too.
    p->layout = vkp_pipeline_layout_from_handle(info->layout);
    if (p->layout)
        vkp_pipeline_layout_retain(p->layout);

    const vkp_shader_module *module = vkp_shader_module_from_handle(info->stage.module);
    vkp_shader_stage_source source;
    vkp_shader_stage_source_init(&source, VKP_STAGE_COMPUTE, module->code, module->code_size,
                                 info->stage.pName, info->stage.pSpecializationInfo);
    // The compiler takes one entry for each stage index and null for an absent stage, so a compute
    // pipeline fills a single slot of the six.
    const vkp_shader_stage_source *stages[6] = {};
    stages[VKP_STAGE_COMPUTE] = &source;
    uint32_t flags = compile_flags(device);
    // Without this flag in the create info, the shader is compiled without support for a base
    // workgroup offset.
    if (info->flags & VK_PIPELINE_CREATE_DISPATCH_BASE)
        flags |= VKP_COMPILE_WORKGROUP_OFFSET;
    vkp_compile_environment environment = {};
    environment.resource_maps = p->layout ? &p->layout->maps : nullptr;
    // This lies outside the codes 0 to 11 that topology_code gives, so it matches no primitive
    // topology.
    environment.topology = 12;
    environment.hw_rev = vkp_device_hw_rev(device);

    vkp_stage_binary *binaries[6] = {};
    status = vkp_compile_pipeline_stages(flags, stages, binaries, 0, &environment,
                                         vkp_pipeline_cache_iface(p->cache), &scratch);
    // A successful status does not by itself prove that there is a binary. The slot is checked as
    // well, and an empty one becomes a failure before the linker can run on it.
    if (status == VKP_OK && !binaries[VKP_STAGE_COMPUTE]) {
        cdbg_print_error(CDBG_CHANNEL_WARN, "WARNING", "VK", VKPP_LOCATION, __func__,
                         "the compute stage gave no binary\n");
        status = VKP_ERROR_FAILED;
    }
    if (status == VKP_OK) {
        vkp_link_capture capture;
        memset(&capture, 0, sizeof(capture));
        vkp_link_request request = {};
        request.backend = device->context.backend;
        request.binaries = binaries;
        request.environment = &environment;
        request.capture = &capture;
        // The binaries are read from scratch while the program record and its memory come from
        // p->tracking. That split is what lets scratch be ended right after the link while the
        // program lives as long as the pipeline.
        status = vkp_link_pipeline(&request, &p->tracking, &scratch, &p->program);
        vkp_tracking_allocator_sync_transient(&p->tracking);
    }
    vkp_tracking_allocator_term(&scratch);
    if (status == VKP_OK) {
        // Without a layout there are no resource maps, and the template is built with a null map.
        const vkp_stage_resource_map *map =
            p->layout ? vkp_stage_maps_map(&p->layout->maps, VKP_STAGE_COMPUTE) : nullptr;
        status = vkp_dispatch_template_init(&p->dispatch, &p->program, device->context.backend,
                                            map);
    }
    if (status != VKP_OK)
        return vkp_result_from_status(status);
    // Reached only when compiling, linking and building the template have all succeeded; a program
    // left by an earlier failure keeps the zero from the memset.
    p->program.valid = 1;
    p->bind_point = VKP_BIND_POINT_COMPUTE;
    return VK_SUCCESS;
}

} // namespace

/* ---- Graphics pipelines ------------------------------------------------------ */

/* The stage a graphics pipeline without a fragment stage runs: an empty
 * fragment entry point "main". */
const uint32_t vkp_builtin_fragment_spirv[45] = {
    0x07230203, 0x00010000, 0, 6, 0,
    0x00020011, 1,                                          /* OpCapability Shader */
    0x0006000B, 5, 0x4C534C47, 0x6474732E, 0x3035342E, 0,   /* OpExtInstImport "GLSL.std.450" */
    0x0003000E, 0, 1,                                       /* OpMemoryModel Logical GLSL450 */
    0x0005000F, 4, 1, 0x6E69616D, 0,                        /* OpEntryPoint Fragment %1 "main" */
    0x00030010, 1, 7,                                       /* OpExecutionMode %1 OriginUpperLeft */
    0x00030003, 2, 450,                                     /* OpSource GLSL 450 */
    0x00040005, 1, 0x6E69616D, 0,                           /* OpName %1 "main" */
    0x00020013, 2,                                          /* %2 = OpTypeVoid */
    0x00030021, 3, 2,                                       /* %3 = OpTypeFunction %2 */
    0x00050036, 2, 1, 0, 3,                                 /* %1 = OpFunction %2 None %3 */
    0x000200F8, 4,                                          /* OpLabel */
    0x000100FD,                                             /* OpReturn */
    0x00010038,                                             /* OpFunctionEnd */
};
// The module's size is passed to the compiler in bytes: 45 words of 4 bytes make 180. Adding or
// dropping a word without changing the array length shows up here or as a compile error.
static_assert(sizeof(vkp_builtin_fragment_spirv) == 180, "built-in fragment module");

namespace {

/* The hardware's codes of the API's enumerations; values the API does not
 * define get the code one past the last. */
uint8_t topology_code(VkPrimitiveTopology t)
{
    static const uint8_t codes[11] = { 0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11 };
    return static_cast<uint32_t>(t) < 11 ? codes[t] : 4;
}

// The order differs from the API's, so the values cannot be passed through: VK_STENCIL_OP_ZERO is
// 1 and gives 2, VK_STENCIL_OP_REPLACE is 2 and gives 1. Anything from 8 up gives 8.
uint8_t stencil_op_code(VkStencilOp op)
{
    static const uint8_t codes[8] = { 0, 2, 1, 6, 7, 3, 4, 5 };
    return static_cast<uint32_t>(op) < 8 ? codes[op] : 8;
}

uint8_t below(uint32_t value, uint32_t limit, uint8_t other)
{
    return value < limit ? static_cast<uint8_t>(value) : other;
}

uint8_t compare_code(VkCompareOp op)
{
    return below(op, 8, 8);
}

// Collects the dynamic states as bits, so a state listed twice counts once. A null info gives 0,
// which means that everything is static.
uint32_t dynamic_mask(const VkPipelineDynamicStateCreateInfo *info)
{
    uint32_t mask = 0;
    for (uint32_t i = 0; info && i < info->dynamicStateCount; ++i) {
        switch (info->pDynamicStates[i]) {
        case VK_DYNAMIC_STATE_VIEWPORT: mask |= VKP_DYNAMIC_VIEWPORT; break;
        case VK_DYNAMIC_STATE_SCISSOR: mask |= VKP_DYNAMIC_SCISSOR; break;
        case VK_DYNAMIC_STATE_DEPTH_BIAS: mask |= VKP_DYNAMIC_DEPTH_BIAS; break;
        case VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK: mask |= VKP_DYNAMIC_STENCIL_COMPARE_MASK; break;
        case VK_DYNAMIC_STATE_STENCIL_WRITE_MASK: mask |= VKP_DYNAMIC_STENCIL_WRITE_MASK; break;
        case VK_DYNAMIC_STATE_STENCIL_REFERENCE: mask |= VKP_DYNAMIC_STENCIL_REFERENCE; break;
        case VK_DYNAMIC_STATE_BLEND_CONSTANTS: mask |= VKP_DYNAMIC_BLEND_CONSTANTS; break;
        default: break;     /* line width and depth bounds change nothing here */
        }
    }
    return mask;
}

// Each mask and the reference are stored twice, in full and cut to their low 8 bits: a compare
// mask of 0x1FF is kept as 0x1FF and as the byte 0xFF. Both copies must be changed together. The
// values are copied even when the matching state is dynamic.
void stencil_face(vkp_stencil_face_state *out, const VkStencilOpState &in)
{
    out->fail_op = stencil_op_code(in.failOp);
    out->pass_op = stencil_op_code(in.passOp);
    out->depth_fail_op = stencil_op_code(in.depthFailOp);
    out->compare_op = compare_code(in.compareOp);
    out->compare_mask = in.compareMask;
    out->write_mask = in.writeMask;
    out->reference = in.reference;
    out->compare_mask_byte = static_cast<uint8_t>(in.compareMask);
    out->write_mask_byte = static_cast<uint8_t>(in.writeMask);
    out->reference_byte = static_cast<uint8_t>(in.reference);
}

// Clears the whole structure and then sets the fields whose neutral value is not zero. Since it
// wipes everything, it has to run before any other field of the fixed state is written. The colour
// slots end up with a zero write mask, so a slot that is not translated later writes nothing.
void fixed_state_defaults(vkp_pipeline_fixed_state *f)
{
    memset(f, 0, sizeof(*f));
    // In the encodings used by translate_fixed_state these two stand for culling back faces and
    // for counter-clockwise front faces.
    f->rasterization.cull_mode = 2;
    f->rasterization.front_face = 1;
    // translate_fixed_state does not copy the create info's line width, so this default stays in
    // the group.
    f->rasterization.line_width = 1.0f;
    f->multisample.samples = 1;
    f->multisample.sample_mask = 0xFFFFFFFFu;
    for (vkp_stencil_face_state *face : { &f->depth_stencil.front, &f->depth_stencil.back }) {
        // 7 is VK_COMPARE_OP_ALWAYS, which compare_code passes through unchanged: with no
        // depth-stencil state given, the comparisons let every fragment pass.
        face->compare_op = 7;
        face->compare_mask = face->write_mask = 0xFFFFFFFFu;
        face->compare_mask_byte = face->write_mask_byte = 0xFF;
    }
    f->depth_stencil.depth_compare_op = 7;
    f->viewport.max_depth = 1.0f;
    for (vkp_blend_slot_state &slot : f->colour_blend.slots)
        slot.one = 1;
}

/* The targets of the pipeline's blend records: every colour slot of the
 * tile pass, in slot order. The slots this subpass does not write keep
 * the zero write mask the colour-blend group left them. */
void blend_targets(vkp_pipeline_blend_records *b, const vkp_tile_pass &tile)
{
    // The count follows the tile pass and not the subpass, so a slot used only by another subpass
    // of the same tile pass still gets a record. It is capped at VKP_BLEND_TARGETS, the bound for
    // the formats array.
    b->blend_count = tile.color_count < VKP_BLEND_TARGETS ? tile.color_count : VKP_BLEND_TARGETS;
    for (uint32_t i = 0; i < b->blend_count; ++i)
        b->formats[i] = tile.colors[i].entry.format;
    b->pipeline_owned = 1;
    render_state_init_default_words(b->default_record);
}

/* The render-target format id of each tile slot, which subpass reads of
 * the slot load with: -1 for an empty slot or a format without one (the
 * compiler refuses to read those from the tile). */
void tile_formats(const vkp_tile_pass &tile, int32_t out[8])
{
    // With two colour slots in the tile, entries 0 and 1 hold their format ids and entries 2 to 7
    // hold -1. The count is tested first, so slots past it are not read.
    for (uint32_t i = 0; i < 8; ++i)
        out[i] = i < tile.color_count && tile.colors[i].entry.format
                     ? render_state_format_output_type(vkp_format_pixel_format(tile.colors[i].entry.format, 0), 0, 1)
                     : -1;
}

/* The fixed-function state groups of the create info, in the order the
 * draw code merges them; a discarding rasterizer leaves every group after
 * rasterization at its defaults. */
void translate_fixed_state(vkp_pipeline_fixed_state *f, const VkGraphicsPipelineCreateInfo *info,
                           const vkp_subpass_info &subpass, uint32_t tessellation)
{
    // This must come first because it clears f. It also means that a group whose create info
    // pointer is null keeps usable defaults.
    fixed_state_defaults(f);
    f->dynamic_mask = dynamic_mask(info->pDynamicState);
    f->has_colour = subpass.color_count != 0;
    f->has_depth = subpass.has_depth;

    if (const VkPipelineInputAssemblyStateCreateInfo *ia = info->pInputAssemblyState) {
        f->input_assembly.topology = topology_code(ia->topology);
        f->input_assembly.primitive_restart = ia->primitiveRestartEnable != 0;
        // marks starts at zero and is raised only when the group was really filled from the create
        // info, which tells a translated group from one left at its defaults. The other groups do
        // the same.
        ++f->input_assembly.marks;
    }
    // Rasterization is translated ahead of the depth-stencil, multisample, viewport and
    // colour-blend groups because they test this flag. Without a rasterization state it stays 0
    // and they are translated normally.
    uint8_t discard = 0;
    if (const VkPipelineRasterizationStateCreateInfo *rs = info->pRasterizationState) {
        vkp_rasterization_group &r = f->rasterization;
        r.depth_clamp = rs->depthClampEnable == 1;
        r.discard = discard = rs->rasterizerDiscardEnable != 0;
        r.cull_mode = below(rs->cullMode, 4, 4);
        // The codes are the reverse of the API's values: counter-clockwise is 0 there and 1 here,
        // clockwise is 1 there and 0 here. An undefined value gives 2.
        r.front_face = rs->frontFace == VK_FRONT_FACE_COUNTER_CLOCKWISE ? 1
                       : rs->frontFace == VK_FRONT_FACE_CLOCKWISE       ? 0
                                                                        : 2;
        r.depth_bias = rs->depthBiasEnable != 0;
        r.depth_bias_constant = rs->depthBiasConstantFactor;
        r.depth_bias_clamp = rs->depthBiasClamp;
        r.depth_bias_slope = rs->depthBiasSlopeFactor;
        ++r.marks;
    }
    const VkPipelineDepthStencilStateCreateInfo *ds = info->pDepthStencilState;
    // A depth-stencil state is ignored when the subpass has no depth attachment, so the tests stay
    // off whatever the create info says.
    if (subpass.has_depth && !discard && ds) {
        vkp_depth_stencil_group &d = f->depth_stencil;
        d.depth_test = ds->depthTestEnable != 0;
        d.depth_write = ds->depthWriteEnable != 0;
        d.stencil_test = ds->stencilTestEnable != 0;
        d.depth_compare_op = compare_code(ds->depthCompareOp);
        stencil_face(&d.front, ds->front);
        stencil_face(&d.back, ds->back);
        ++d.marks;
    }
    if (const VkPipelineMultisampleStateCreateInfo *ms = info->pMultisampleState; ms && !discard) {
        vkp_multisample_group &m = f->multisample;
        m.multisample = ms->rasterizationSamples > 1;
        m.alpha_to_coverage = ms->alphaToCoverageEnable == 1;
        m.samples = ms->rasterizationSamples;
        // Sample shading is taken over only with more than one sample; a single-sampled pipeline
        // keeps 0 from the defaults.
        if (m.multisample)
            m.sample_shading = static_cast<uint8_t>(ms->sampleShadingEnable);
        // Only the first mask word is read, which covers samples 0 to 31. A null mask means that
        // all samples are enabled.
        m.sample_mask = ms->pSampleMask ? ms->pSampleMask[0] : 0xFFFFFFFFu;
        ++m.marks;
    }
    if (const VkPipelineViewportStateCreateInfo *vs = info->pViewportState; vs && !discard) {
        vkp_viewport_group &v = f->viewport;
        // Only the first viewport is used. When the viewport is dynamic, the create info's array
        // is not read at all: viewport_set stays 0 and the depth range stays at 0 to 1.
        if (!(f->dynamic_mask & VKP_DYNAMIC_VIEWPORT) && vs->viewportCount && vs->pViewports) {
            const VkViewport &in = vs->pViewports[0];
            const float given[4] = { in.x, in.y, in.width, in.height };
            memcpy(v.viewport, given, sizeof(given));
            v.viewport_set = 1;
            // A negative height is kept as given and also stored as the equal rectangle with a
            // positive height: y 1080 with height -1080 becomes y 0 with height 1080. flipped_set
            // tells whether that second form exists.
            if (in.height < 0) {
                const float flipped[4] = { in.x, in.y + in.height, in.width, -in.height };
                memcpy(v.flipped, flipped, sizeof(flipped));
                v.flipped_set = 1;
            }
            v.min_depth = in.minDepth;
            v.max_depth = in.maxDepth;
        }
        if (!(f->dynamic_mask & VKP_DYNAMIC_SCISSOR) && vs->scissorCount && vs->pScissors) {
            const VkRect2D &in = vs->pScissors[0];
            const uint32_t given[4] = { static_cast<uint32_t>(in.offset.x),
                                        static_cast<uint32_t>(in.offset.y), in.extent.width,
                                        in.extent.height };
            // Each value is limited to 65535, so an extent of 0x7FFFFFFF, a common way to ask for
            // no scissoring, becomes 65535.
            for (uint32_t i = 0; i < 4; ++i)
                v.scissor[i] = given[i] < 65535u ? given[i] : 65535u;
            v.scissor_set = 1;
        }
        ++v.marks;
    }
    const VkPipelineColorBlendStateCreateInfo *cb = info->pColorBlendState;
    if (!discard && subpass.color_count && cb) {
        vkp_colour_blend_group &b = f->colour_blend;
        b.logic_op_enable = cb->logicOpEnable != 0;
        if (b.logic_op_enable)
            b.logic_op = below(cb->logicOp, 16, 16);
        // Blend attachments are indexed by the subpass's colour references, while the group is
        // indexed by tile slot. With color_slot starting 2, 0, attachment 0 fills slot 2 and
        // attachment 1 fills slot 0. A slot number of 8 or more marks a reference without a tile
        // slot and is skipped, which also keeps the write inside the array.
        for (uint32_t j = 0; j < cb->attachmentCount && j < 8 && cb->pAttachments; ++j) {
            const uint8_t slot = subpass.color_slot[j];
            if (slot >= 8)
                continue;
            const VkPipelineColorBlendAttachmentState &a = cb->pAttachments[j];
            vkp_blend_slot_state &out = b.slots[slot];
            // The API's factors 0 to 14 keep their value. Those from 15 up, which include the ones
            // reading a second source colour, all become 15.
            out.src_colour = below(a.srcColorBlendFactor, 15, 15);
            out.dst_colour = below(a.dstColorBlendFactor, 15, 15);
            // The five basic operations, 0 to 4, keep their value; here the code for anything else
            // is 20, not the next free number.
            out.colour_op = below(a.colorBlendOp, 5, 20);
            out.src_alpha = below(a.srcAlphaBlendFactor, 15, 15);
            out.dst_alpha = below(a.dstAlphaBlendFactor, 15, 15);
            out.alpha_op = below(a.alphaBlendOp, 5, 20);
            out.write_mask = static_cast<uint8_t>(a.colorWriteMask & 0xF);
            out.enable = a.blendEnable != 0;
        }
        // Dynamic constants leave the zeros of the defaults in place.
        if (!(f->dynamic_mask & VKP_DYNAMIC_BLEND_CONSTANTS))
            memcpy(b.constants, cb->blendConstants, sizeof(b.constants));
        ++b.marks;
    }
    if (tessellation) {
        if (info->pTessellationState)
            f->input_assembly.patch_control_points = info->pTessellationState->patchControlPoints;
        // Walks the extension chain for the domain origin; structures of other types are passed
        // over. If it is not found, lower_left_origin stays 0, the API's default of an upper-left
        // origin.
        for (auto *next = info->pTessellationState
                              ? static_cast<const VkBaseInStructure *>(info->pTessellationState->pNext)
                              : nullptr;
             next; next = next->pNext)
            if (next->sType == VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_DOMAIN_ORIGIN_STATE_CREATE_INFO)
                f->lower_left_origin =
                    reinterpret_cast<const VkPipelineTessellationDomainOriginStateCreateInfo *>(next)
                        ->domainOrigin == VK_TESSELLATION_DOMAIN_ORIGIN_LOWER_LEFT;
    }
    // All seven groups are named, including those still at their defaults, so merging this state
    // replaces every one of them.
    f->group_mask = VKP_GROUP_VERTEX_INPUT | VKP_GROUP_INPUT_ASSEMBLY | VKP_GROUP_DEPTH_STENCIL |
                    VKP_GROUP_RASTERIZATION | VKP_GROUP_MULTISAMPLE | VKP_GROUP_VIEWPORT |
                    VKP_GROUP_COLOUR_BLEND;
}

/* The vertex-input records of the create info; false for more attributes
 * or bindings than the device has. */
bool translate_vertex_input(vkp_vertex_input_state *out,
                            const VkPipelineVertexInputStateCreateInfo *in)
{
    memset(out, 0, sizeof(*out));
    if (!in)
        return true;
    // Checked before the loops because both arrays have a fixed size and would be overrun.
    if (in->vertexAttributeDescriptionCount > VKP_VERTEX_INPUTS ||
        in->vertexBindingDescriptionCount > VKP_VERTEX_INPUTS)
        return false;
    for (uint32_t i = 0; i < in->vertexAttributeDescriptionCount; ++i) {
        const VkVertexInputAttributeDescription &a = in->pVertexAttributeDescriptions[i];
        out->attributes[i] = { a.location, vkp_format_from_vk(a.format), a.binding, a.offset };
        ++out->marks;
    }
    for (uint32_t i = 0; i < in->vertexBindingDescriptionCount; ++i) {
        const VkVertexInputBindingDescription &b = in->pVertexBindingDescriptions[i];
        // An input rate the API does not define is stored as -1.
        const int32_t rate = b.inputRate == VK_VERTEX_INPUT_RATE_VERTEX     ? 0
                             : b.inputRate == VK_VERTEX_INPUT_RATE_INSTANCE ? 1
                                                                            : -1;
        out->bindings[i] = { b.binding, b.stride, rate };
        ++out->marks;
    }
    out->attribute_count = in->vertexAttributeDescriptionCount;
    out->binding_count = in->vertexBindingDescriptionCount;
    return true;
}

// Logs the reason under the API call's name and gives the result to return. It releases nothing:
// the caller must have ended its scratch allocator already, and create_pipelines undoes the rest.
VkResult refuse(const char *why)
{
    cdbg_print_error(CDBG_CHANNEL_WARN, "WARNING", "VK", VKPP_LOCATION, "vkCreateGraphicsPipelines",
                     "%s\n", why);
    return VK_ERROR_INITIALIZATION_FAILED;
}

// Runs in three phases. The create info is first checked and translated, with nothing yet to
// release. Then the stages are compiled and linked, which needs the translated state for its
// environment. Last, the records the draws read are built from the linked program and the fixed
// state. Once scratch exists, every way out has to terminate it.
VkResult graphics_pipeline_create(vkp_pipeline *p, vkp_device *device,
                                  const VkGraphicsPipelineCreateInfo *info)
{
    const vkp_render_pass *pass = vkp_render_pass_from_handle(info->renderPass);
    // The subpass index is checked here because it indexes the pass's array straight afterwards.
    if (!pass || info->subpass >= pass->subpass_count)
        return refuse("the pipeline names no subpass of a render pass");
    const vkp_subpass_info &subpass = pass->subpasses[info->subpass];
    const vkp_tile_pass &tile = pass->tile_passes[subpass.tile_pass];

    /* The stage table: a later entry of a stage replaces an earlier one. */
    vkp_shader_stage_source sources[6];
    // sources is left uninitialised; a non-null pointer here is what marks a source as filled in.
    const vkp_shader_stage_source *stages[6] = {};
    for (uint32_t i = 0; i < info->stageCount; ++i) {
        const VkPipelineShaderStageCreateInfo &stage = info->pStages[i];
        const uint32_t index = vkp_stage_index_from_flag(stage.stage);
        const vkp_shader_module *module = vkp_shader_module_from_handle(stage.module);
        // Also guards the array writes below: an index from VKP_STAGE_COMPUTE up is turned away
        // before it is used.
        if (index >= VKP_STAGE_COMPUTE || !module)
            return refuse("a stage is not a graphics stage with a shader module");
        vkp_shader_stage_source_init(&sources[index], index, module->code, module->code_size,
                                     stage.pName, stage.pSpecializationInfo);
        stages[index] = &sources[index];
    }
    if (!stages[VKP_STAGE_VERTEX])
        return refuse("the pipeline has no vertex stage");
    /* The two tessellation stages come together: the chain runs both. */
    if (!stages[VKP_STAGE_TESS_CONTROL] != !stages[VKP_STAGE_TESS_EVALUATION])
        return refuse("a tessellation stage without the other");
    /* The device offers neither multiview geometry nor multiview
     * tessellation: the emulating passes would run once for all views and
     * write outside the views' buffers, so such a pipeline is refused
     * rather than left to fault the queue. */
    if (tile.view_mask && (stages[VKP_STAGE_GEOMETRY] || stages[VKP_STAGE_TESS_CONTROL]))
        return refuse("geometry and tessellation stages in a multiview subpass are not offered by this device");
    // Declared outside the block because stages keeps a pointer to it until the compilation and
    // the stage mask further down are done.
    vkp_shader_stage_source builtin_fragment;
    if (!stages[VKP_STAGE_FRAGMENT]) {
        vkp_shader_stage_source_init(&builtin_fragment, VKP_STAGE_FRAGMENT,
                                     vkp_builtin_fragment_spirv, sizeof(vkp_builtin_fragment_spirv),
                                     "main", nullptr);
        stages[VKP_STAGE_FRAGMENT] = &builtin_fragment;
    }
    const uint32_t tessellation =
        stages[VKP_STAGE_TESS_CONTROL] != nullptr || stages[VKP_STAGE_TESS_EVALUATION] != nullptr;

    if (!translate_vertex_input(&p->vertex_input, info->pVertexInputState))
        return refuse("more vertex attributes or bindings than the device has");
    // Needs the translated records of the call above and fills the layout that the draws use.
    if (vkp_vertex_input_build(&p->vertex_layout, &p->vertex_input, nullptr) != VKP_OK)
        return refuse("a vertex attribute names a location or binding the device does not have");
    translate_fixed_state(&p->fixed, info, subpass, tessellation);
    // The next fields come from the render pass and not from the create info. They must be set
    // after translate_fixed_state, which clears the whole structure first.
    p->fixed.depth_format = subpass.has_depth ? tile.depth.entry.format : 0;
    blend_targets(&p->fixed.blend, tile);
    p->fixed.depth_written_later = !vkp_render_pass_depth_unwritten_from(pass, info->subpass);

    int status = vkp_tracking_allocator_init_with_gpu_pool(&p->tracking, device,
                                                           &p->object_allocator,
                                                           &p->object_allocator, 0);
    p->tracking_ready = 1;
    if (status != VKP_OK)
        return vkp_result_from_status(status);
    vkp_tracking_allocator scratch = {};
    vkp_tracking_allocator_init_host(&scratch, &p->command_allocator, nullptr);
    p->layout = vkp_pipeline_layout_from_handle(info->layout);
    if (p->layout)
        vkp_pipeline_layout_retain(p->layout);

    // Sixteen bytes in two halves: the tile slots of the subpass's colour outputs, then those of
    // its input attachments. The environment only points to this array and to physical_formats, so
    // both must outlive the compile and link calls.
    uint8_t render_targets[16];
    memcpy(render_targets, subpass.color_slot, 8);
    memcpy(render_targets + 8, subpass.input_slot, 8);
    int32_t physical_formats[8];
    tile_formats(tile, physical_formats);
    vkp_compile_environment environment = {};
    environment.render_targets = render_targets;
    environment.physical_formats = physical_formats;
    environment.resource_maps = p->layout ? &p->layout->maps : nullptr;
    // This is the hardware code from topology_code, not the API's value.
    environment.topology = p->fixed.input_assembly.topology;
    environment.alpha_to_coverage = p->fixed.multisample.alpha_to_coverage;
    environment.view_mask = tile.view_mask;
    environment.lower_left_origin = p->fixed.lower_left_origin;
    environment.hw_rev = vkp_device_hw_rev(device);
    uint32_t flags = compile_flags(device);
    if (tile.view_mask)
        flags |= VKP_COMPILE_FORCE_ONE_VIEW;

    vkp_stage_binary *binaries[6] = {};
    status = vkp_compile_pipeline_stages(flags, stages, binaries, 0, &environment,
                                         vkp_pipeline_cache_iface(p->cache), &scratch);
    if (status == VKP_OK) {
        vkp_link_capture capture;
        memset(&capture, 0, sizeof(capture));
        vkp_link_request request = {};
        request.backend = device->context.backend;
        request.binaries = binaries;
        request.environment = &environment;
        request.capture = &capture;
        status = vkp_link_pipeline(&request, &p->tracking, &scratch, &p->program);
        if (status != VKP_OK && request.failure_kind == 2)
            cdbg_print_error(CDBG_CHANNEL_WARN, "WARNING", "VK", VKPP_LOCATION, __func__,
                             "the outputs of a stage do not match the inputs of the next\n");
    }
    if (status == VKP_OK) {
        // Comes before the renderer state is built, as that step takes the same fixed state as its
        // input.
        status = vkp_pipeline_build_render_states(&p->fixed, device->context.backend);
        if (status != VKP_OK)
            cdbg_print_error(CDBG_CHANNEL_WARN, "WARNING", "VK", VKPP_LOCATION, __func__,
                             "a colour target's blending needs a blend shader that could not be built\n");
    }
    if (status == VKP_OK) {
        // Stands in when there is no linked fragment program or it has no descriptor, so the build
        // below starts from 64 zero bytes and not from a null pointer.
        static const uint8_t no_template[64] = {};
        const vkp_stage_program *fragment = p->program.programs[VKP_CODE_FRAGMENT];
        vkp_pipeline_renderer_state_build(&p->fixed, fragment && fragment->descriptor ? fragment->descriptor
                                                                                      : no_template,
                                          (uint64_t)(uintptr_t)fragment, fragment ? fragment->flags : 0,
                                          p->renderer_state);
        // The memory request of a draw is the sum of what the vertex inputs need and what the
        // views of the varyings need. It is handed on through in.stage_request, which points to
        // this local.
        vkp_job_request stage_request = vkp_vertex_input_memory_req(&p->vertex_layout);
        const vkp_job_request views = vkp_draw_varying_views_memory_req(&p->program);
        vkp_job_request_add(&stage_request, &views);
        vkp_fixed_function_inputs in = {};
        in.fixed = &p->fixed;
        in.image = p->renderer_state;
        // One bit for each stage present. The built-in fragment stage counts too, so the fragment
        // bit is set for every pipeline that gets here.
        for (uint32_t i = 0; i < 6; ++i)
            if (stages[i])
                in.stages |= 1u << i;
        in.fragment_flags = fragment ? fragment->flags : 0;
        in.extra_targets = tile.start_work.extra_targets;
        in.view_mask = (uint8_t)tile.view_mask;
        const vkp_meta_device_state *meta = device->context.backend;
        in.device_option = meta ? meta->options.bytes[4] : 0;
        in.stage_request = &stage_request;
        in.tess_output_vertices = p->program.facts.tess_output_vertices;
        vkp_pipeline_creation_context context = {};
        context.fixed_function = &in;
        context.meta = meta;
        // What the preparation allocates belongs to the pipeline and goes with it in
        // pipeline_term, unlike the binaries in scratch.
        context.allocator = &p->tracking;
        context.function = &p->function;
        context.emulation = &p->emulation;
        context.program = &p->program;
        context.topology = p->fixed.input_assembly.topology;
        context.primitive_restart = p->fixed.input_assembly.primitive_restart;
        // Any non-zero result is reported as running out of host memory, whatever the cause was.
        if (vkp_pipeline_prepare_emulation(p, &context) != 0) {
            status = VKP_ERROR_HOST_MEMORY;
        } else if (p->emulation.chain_without_code) {
            // This path returns early, so it repeats the sync and the end of scratch that the
            // common exit does below.
            vkp_tracking_allocator_sync_transient(&p->tracking);
            vkp_tracking_allocator_term(&scratch);
            return refuse("the passes that emulate the pipeline's geometry or tessellation stages or its "
                          "adjacency topology have no GPU code on this device");
        }
    }
    // Reached by success and by most failures after the allocators were set up. The status is
    // tested only afterwards so that a failure does not leave scratch behind.
    vkp_tracking_allocator_sync_transient(&p->tracking);
    vkp_tracking_allocator_term(&scratch);
    if (status != VKP_OK)
        return vkp_result_from_status(status);
    p->program.valid = 1;
    p->bind_point = VKP_BIND_POINT_GRAPHICS;
    return VK_SUCCESS;
}

/* Every create info is attempted; the first failure's result is kept, but
 * a record allocation failure always reports running out of host memory. */
template <typename Info, typename Create>
VkResult create_pipelines(VkDevice device, VkPipelineCache pipelineCache, uint32_t count,
                          const Info *infos, const VkAllocationCallbacks *pAllocator,
                          VkPipeline *pPipelines, Create create)
{
    vkp_device *d = vkp_device_from_handle(device);
    const vkp_host_allocator object =
        vkp_choose_allocator(&d->context.objectAllocator, pAllocator,
                             VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    const vkp_host_allocator command =
        vkp_choose_allocator(&d->context.objectAllocator, pAllocator,
                             VK_SYSTEM_ALLOCATION_SCOPE_COMMAND);
    VkResult result = VK_SUCCESS;
    for (uint32_t i = 0; i < count; ++i) {
        // Cleared before anything can fail, so a failed entry leaves a null handle that
        // vkDestroyPipeline accepts.
        pPipelines[i] = VK_NULL_HANDLE;
        auto *p = static_cast<vkp_pipeline *>(object.pfnAllocation(
            object.pUserData, sizeof(vkp_pipeline), 8, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT));
        if (!p) {
            // Assigned without a test, so it replaces an earlier error; a later failure of create
            // cannot replace it in turn.
            result = VK_ERROR_OUT_OF_HOST_MEMORY;
            continue;
        }
        // The allocation's contents are undefined, and pipeline_term decides from zero fields what
        // there is to release.
        memset(p, 0, sizeof(*p));
        p->kind = VKP_KIND_PIPELINE;
        p->object_allocator = object;
        p->command_allocator = command;
        p->cache = pipelineCache;
        // The atomic increment gives concurrent creations on one device different numbers. Relaxed
        // order is enough because only the number matters and no other memory is published through
        // it. A failed creation uses up its number. Unlike the record's address, a number does not
        // come back when a pipeline is destroyed and another is created.
        p->serial = __atomic_add_fetch(&d->pipelineSerials, 1, __ATOMIC_RELAXED);
        const VkResult r = create(p, d, &infos[i]);
        if (r == VK_SUCCESS) {
            pPipelines[i] = reinterpret_cast<VkPipeline>(p);
            continue;
        }
        // The contents go first, because the tracking allocator inside the record is needed to
        // release them; only then is the record freed.
        pipeline_term(p);
        object.pfnFree(object.pUserData, p);
        if (result == VK_SUCCESS)
            result = r;
    }
    return result;
}

} // namespace

VKP_EXPORT VkResult VKAPI_CALL vkCreateComputePipelines(VkDevice device,
    VkPipelineCache pipelineCache, uint32_t createInfoCount,
    const VkComputePipelineCreateInfo* pCreateInfos, const VkAllocationCallbacks* pAllocator,
    VkPipeline* pPipelines)
{
    return create_pipelines(device, pipelineCache, createInfoCount, pCreateInfos, pAllocator,
                            pPipelines, compute_pipeline_create);
}

VKP_EXPORT VkResult VKAPI_CALL vkCreateGraphicsPipelines(VkDevice device,
    VkPipelineCache pipelineCache, uint32_t createInfoCount,
    const VkGraphicsPipelineCreateInfo* pCreateInfos, const VkAllocationCallbacks* pAllocator,
    VkPipeline* pPipelines)
{
    return create_pipelines(device, pipelineCache, createInfoCount, pCreateInfos, pAllocator,
                            pPipelines, graphics_pipeline_create);
}

VKP_EXPORT void VKAPI_CALL vkDestroyPipeline(VkDevice device, VkPipeline pipeline,
    const VkAllocationCallbacks* pAllocator)
{
    (void)device;
    (void)pAllocator;
    auto *p = reinterpret_cast<vkp_pipeline *>(pipeline);
    // Destroying VK_NULL_HANDLE is allowed by the API and does nothing.
    if (!p)
        return;
    // Copied out because the allocator is stored in the very record that it frees.
    const vkp_host_allocator a = p->object_allocator;
    pipeline_term(p);
    a.pfnFree(a.pUserData, p);
}

// Serves both kinds of pipeline, so unlike the accessors below it does not test the bind point.
const vkp_program_record *vkp_pipeline_program(VkPipeline pipeline)
{
    const auto *p = reinterpret_cast<const vkp_pipeline *>(pipeline);
    return p ? &p->program : nullptr;
}

// The first member of the result depends on the bind point: the dispatch template for compute, the
// pipeline itself for graphics. The receiver has to read it by the bind point it asked for. The
// maps belong to the layout and stay valid through the pipeline's reference on it.
vkp_pipeline_binding vkp_pipeline_bind_info(const vkp_pipeline *pipeline, uint32_t bind_point)
{
    /* A pipeline of the other bind point binds nothing. Graphics binds
     * hand over the pipeline itself: its draws read every part of it. */
    if (!pipeline || pipeline->bind_point != bind_point)
        return vkp_pipeline_binding{};
    const vkp_stage_resource_maps *maps = pipeline->layout ? &pipeline->layout->maps : nullptr;
    if (bind_point == VKP_BIND_POINT_COMPUTE)
        return vkp_pipeline_binding{ &pipeline->dispatch, maps, &pipeline->program };
    return vkp_pipeline_binding{ pipeline, maps, &pipeline->program };
}

// Gives null for a compute pipeline, whose fixed state is only the zeros of the memset and not a
// usable default. The four accessors after it follow the same rule.
const vkp_pipeline_fixed_state *vkp_pipeline_fixed(VkPipeline pipeline)
{
    const auto *p = reinterpret_cast<const vkp_pipeline *>(pipeline);
    return p && p->bind_point == VKP_BIND_POINT_GRAPHICS ? &p->fixed : nullptr;
}

const uint8_t *vkp_pipeline_renderer_state(VkPipeline pipeline)
{
    const auto *p = reinterpret_cast<const vkp_pipeline *>(pipeline);
    return p && p->bind_point == VKP_BIND_POINT_GRAPHICS ? p->renderer_state : nullptr;
}

const vkp_pipeline_fixed_function *vkp_pipeline_function(VkPipeline pipeline)
{
    const auto *p = reinterpret_cast<const vkp_pipeline *>(pipeline);
    return p && p->bind_point == VKP_BIND_POINT_GRAPHICS ? &p->function : nullptr;
}

const vkp_vertex_input_state *vkp_pipeline_vertex_input(VkPipeline pipeline)
{
    const auto *p = reinterpret_cast<const vkp_pipeline *>(pipeline);
    return p && p->bind_point == VKP_BIND_POINT_GRAPHICS ? &p->vertex_input : nullptr;
}

const vkp_vertex_input_layout *vkp_pipeline_vertex_layout(VkPipeline pipeline)
{
    const auto *p = reinterpret_cast<const vkp_pipeline *>(pipeline);
    return p && p->bind_point == VKP_BIND_POINT_GRAPHICS ? &p->vertex_layout : nullptr;
}

// Gathers what a draw needs in one call: pointers into the pipeline for the large records, copies
// for the small values. A null or compute pipeline gives an all-zero result, so callers can test
// one of the pointers.
vkp_pipeline_draw_parts vkp_pipeline_draw_parts_of(const vkp_pipeline *pipeline)
{
    vkp_pipeline_draw_parts parts = {};
    if (!pipeline || pipeline->bind_point != VKP_BIND_POINT_GRAPHICS)
        return parts;
    // The members of the result are pointers to non-const, hence the cast. The records are still
    // shared by all draws with this pipeline.
    vkp_pipeline *p = const_cast<vkp_pipeline *>(pipeline);
    parts.function = &p->function;
    parts.vertex_layout = &p->vertex_layout;
    parts.program = &p->program;
    parts.emulation = &p->emulation;
    parts.topology = p->fixed.input_assembly.topology;
    parts.primitive_restart = p->fixed.input_assembly.primitive_restart;
    parts.line_width = p->fixed.rasterization.line_width;
    parts.serial = p->serial;
    return parts;
}
