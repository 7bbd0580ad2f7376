/* Shader modules: the driver's own copy of the application's SPIR-V words,
 * in host byte order. Nothing is parsed here; a malformed module surfaces
 * when a pipeline compiles it. */
#include <string.h>

#include "cmpbe/spirv/zuno_cmpbe_spirv.h"
#include "vulkan/src/zuno_vulkan_priv.h"

void vkp_shader_module_init(vkp_shader_module *module, const vkp_host_allocator *allocator,
                            uint8_t keep_byte_order)
{
    module->allocator = *allocator;
    module->keep_byte_order = keep_byte_order;
    module->code = nullptr;
    module->code_size = 0;
}

int vkp_shader_module_load_code(vkp_shader_module *module, const uint32_t *code,
                                uint64_t code_size)
{
    const vkp_host_allocator &a = module->allocator;
    if (code_size > SIZE_MAX)
        return VKP_ERROR_HOST_MEMORY;
    module->code = static_cast<uint32_t *>(a.pfnAllocation(a.pUserData, (size_t)code_size, 8, a.scope));
    if (!module->code)
        return VKP_ERROR_HOST_MEMORY;
    memcpy(module->code, code, (size_t)code_size);
    module->code_size = code_size;
    /* Only the first word decides; a module too short to hold one is kept
     * as it is. */
    if (!module->keep_byte_order && code_size >= sizeof(uint32_t) &&
        code[0] == __builtin_bswap32(CMPBE_SPIRV_MAGIC))
        cmpbe_spirv_swap_endianness(module->code, code_size / sizeof(uint32_t));
    return VKP_OK;
}

void vkp_shader_module_term(vkp_shader_module *module)
{
    if (module->code)
        module->allocator.pfnFree(module->allocator.pUserData, module->code);
    module->code = nullptr;
    module->code_size = 0;
}

VKP_EXPORT VkResult VKAPI_CALL vkCreateShaderModule(VkDevice device,
                                                    const VkShaderModuleCreateInfo *pCreateInfo,
                                                    const VkAllocationCallbacks *pAllocator,
                                                    VkShaderModule *pShaderModule)
{
    vkp_host_allocator a;
    auto *m = static_cast<vkp_shader_module *>(vkp_object_alloc(
        device, pAllocator, sizeof(vkp_shader_module), VKP_KIND_SHADER_MODULE, &a));
    if (!m)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    vkp_shader_module_init(m, &a, 0);
    const int status = vkp_shader_module_load_code(m, pCreateInfo->pCode, pCreateInfo->codeSize);
    if (status != VKP_OK) {
        vkp_shader_module_term(m);
        a.pfnFree(a.pUserData, m);
        return vkp_result_from_status(status);
    }
    *pShaderModule = reinterpret_cast<VkShaderModule>(m);
    return VK_SUCCESS;
}

/* The module goes back through the callbacks that made it, whatever
 * `pAllocator` says now. */
VKP_EXPORT void VKAPI_CALL vkDestroyShaderModule(VkDevice device, VkShaderModule shaderModule,
                                                 const VkAllocationCallbacks *pAllocator)
{
    (void)device;
    (void)pAllocator;
    if (!shaderModule)
        return;
    vkp_shader_module *m = vkp_shader_module_from_handle(shaderModule);
    const PFN_vkFreeFunction pfnFree = m->allocator.pfnFree;
    void *user = m->allocator.pUserData;
    vkp_shader_module_term(m);
    pfnFree(user, m);
}
