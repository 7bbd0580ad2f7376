/* Compute pipelines: the stage is compiled (through the pipeline cache) and
 * linked into a program record the pipeline owns through its own tracking
 * allocator, and the pipeline holds a reference on its layout until it goes.
 * A compute pipeline also keeps the dispatch template its binds hand to
 * vkCmdDispatch. */
#include "cdbg/zuno_cdbg.h"
#include "vulkan/meta/vkp_meta_iface.h"
#include "vulkan/src/zuno_vulkan_command.h"

#define VKPP_LOCATION "In file: vulkan/src/zuno_vulkan_pipeline"

struct vkp_pipeline {
    uint8_t kind;                   /* VKP_KIND_PIPELINE */
    vkp_host_allocator object_allocator; /* allocated the record; frees it */
    vkp_host_allocator command_allocator; /* scratch memory of creation */
    vkp_tracking_allocator tracking; /* owns the program and its GPU memory */
    uint8_t tracking_ready;
    VkPipelineCache cache;
    vkp_pipeline_layout *layout;    /* referenced */
    vkp_program_record program;
    vkp_dispatch_template dispatch; /* compute pipelines */
    uint32_t bind_point;            /* VKP_BIND_POINT_* */
};

namespace {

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

VkResult compute_pipeline_create(vkp_pipeline *p, vkp_device *device,
                                 const VkComputePipelineCreateInfo *info)
{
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

    const vkp_shader_module *module = vkp_shader_module_from_handle(info->stage.module);
    vkp_shader_stage_source source;
    vkp_shader_stage_source_init(&source, VKP_STAGE_COMPUTE, module->code, module->code_size,
                                 info->stage.pName, info->stage.pSpecializationInfo);
    const vkp_shader_stage_source *stages[6] = {};
    stages[VKP_STAGE_COMPUTE] = &source;
    uint32_t flags = compile_flags(device);
    if (info->flags & VK_PIPELINE_CREATE_DISPATCH_BASE)
        flags |= VKP_COMPILE_WORKGROUP_OFFSET;
    vkp_compile_environment environment = {};
    environment.resource_maps = p->layout ? &p->layout->maps : nullptr;
    environment.topology = 12;

    vkp_stage_binary *binaries[6] = {};
    status = vkp_compile_pipeline_stages(flags, stages, binaries, 0, &environment,
                                         vkp_pipeline_cache_iface(p->cache), &scratch);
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
        status = vkp_link_pipeline(&request, &p->tracking, &scratch, &p->program);
        vkp_tracking_allocator_sync_transient(&p->tracking);
    }
    vkp_tracking_allocator_term(&scratch);
    if (status == VKP_OK) {
        const vkp_stage_resource_map *map =
            p->layout ? vkp_stage_maps_map(&p->layout->maps, VKP_STAGE_COMPUTE) : nullptr;
        status = vkp_dispatch_template_init(&p->dispatch, &p->program, device->context.backend,
                                            map);
    }
    if (status != VKP_OK)
        return vkp_result_from_status(status);
    p->program.valid = 1;
    p->bind_point = VKP_BIND_POINT_COMPUTE;
    return VK_SUCCESS;
}

} // namespace

VKP_EXPORT VkResult VKAPI_CALL vkCreateComputePipelines(VkDevice device,
    VkPipelineCache pipelineCache, uint32_t createInfoCount,
    const VkComputePipelineCreateInfo* pCreateInfos, const VkAllocationCallbacks* pAllocator,
    VkPipeline* pPipelines)
{
    vkp_device *d = vkp_device_from_handle(device);
    const vkp_host_allocator object =
        vkp_choose_allocator(&d->context.objectAllocator, pAllocator,
                             VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    const vkp_host_allocator command =
        vkp_choose_allocator(&d->context.objectAllocator, pAllocator,
                             VK_SYSTEM_ALLOCATION_SCOPE_COMMAND);
    VkResult result = VK_SUCCESS;
    for (uint32_t i = 0; i < createInfoCount; ++i) {
        pPipelines[i] = VK_NULL_HANDLE;
        auto *p = static_cast<vkp_pipeline *>(object.pfnAllocation(
            object.pUserData, sizeof(vkp_pipeline), 8, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT));
        if (!p) {
            result = VK_ERROR_OUT_OF_HOST_MEMORY;
            continue;
        }
        memset(p, 0, sizeof(*p));
        p->kind = VKP_KIND_PIPELINE;
        p->object_allocator = object;
        p->command_allocator = command;
        p->cache = pipelineCache;
        const VkResult r = compute_pipeline_create(p, d, &pCreateInfos[i]);
        if (r == VK_SUCCESS) {
            pPipelines[i] = reinterpret_cast<VkPipeline>(p);
            continue;
        }
        pipeline_term(p);
        object.pfnFree(object.pUserData, p);
        if (result == VK_SUCCESS)
            result = r;
    }
    return result;
}

VKP_EXPORT void VKAPI_CALL vkDestroyPipeline(VkDevice device, VkPipeline pipeline,
    const VkAllocationCallbacks* pAllocator)
{
    (void)device;
    (void)pAllocator;
    auto *p = reinterpret_cast<vkp_pipeline *>(pipeline);
    if (!p)
        return;
    const vkp_host_allocator a = p->object_allocator;
    pipeline_term(p);
    a.pfnFree(a.pUserData, p);
}

const vkp_program_record *vkp_pipeline_program(VkPipeline pipeline)
{
    const auto *p = reinterpret_cast<const vkp_pipeline *>(pipeline);
    return p ? &p->program : nullptr;
}

vkp_pipeline_binding vkp_pipeline_bind_info(const vkp_pipeline *pipeline, uint32_t bind_point)
{
    /* Only compute pipelines exist so far; a pipeline of the other bind
     * point binds nothing. */
    if (!pipeline || bind_point != VKP_BIND_POINT_COMPUTE ||
        pipeline->bind_point != VKP_BIND_POINT_COMPUTE)
        return vkp_pipeline_binding{};
    return vkp_pipeline_binding{ &pipeline->dispatch,
                                 pipeline->layout ? &pipeline->layout->maps : nullptr,
                                 &pipeline->program };
}
