/* The SPIR-V shader object and the map of the SPIR-V built-ins the
 * variable translation does not map itself. */
#include "cmpbe/spirv/src/zuno_cmpbe_spirv_translator_priv.h"
#include "cmpbe/zuno_cmpbe_shader.h"

cmpbep_shader *cmpbep_spirv_new_shader(const cmpbep_shader_request *request)
{
    cmpbep_shader *shader = cmpbep_essl_new_shader(request);
    if (!shader)
        return nullptr;
    shader->source_language = CMPBEP_BACKEND_SPIRV;
    cmpbe_options *options = cmpbep_shader_get_options(shader);
    options->aggregated_pilot = 1;
    if (options->essl_on_spirv) {
        options->spirv_input = 0;
    } else {
        options->spirv_input = 1;
        options->essl_input = 0;
    }
    return shader;
}

uint32_t spirv_builtin_variable_id(uint32_t builtin)
{
    switch (builtin) {
    case 19: return 56;   /* SamplePosition: gl_SamplePosition */
    case 20: return 57;   /* SampleMask: gl_SampleMaskIn */
    case 22: return 68;   /* FragDepth: gl_FragDepth */
    case 23: return 52;   /* HelperInvocation: gl_HelperInvocation */
    case 24: return 46;   /* NumWorkgroups: gl_NumWorkGroups */
    case 25: return 47;   /* WorkgroupSize: gl_WorkGroupSize */
    case 26: return 48;   /* WorkgroupId: gl_WorkGroupID */
    case 27: return 49;   /* LocalInvocationId: gl_LocalInvocationID */
    case 28: return 50;   /* GlobalInvocationId: gl_GlobalInvocationID */
    case 29: return 51;   /* LocalInvocationIndex: gl_LocalInvocationIndex */
    case 36: return 82;   /* SubgroupSize: gl_SubgroupSize */
    case 38: return 84;   /* NumSubgroups: gl_NumSubgroups */
    case 40: return 83;   /* SubgroupId: gl_SubgroupID */
    case 41: return 78;   /* SubgroupLocalInvocationId: gl_SubgroupInvocationID */
    case 4424: return 79; /* BaseVertex: gl_BaseVertex */
    case 4425: return 80; /* BaseInstance: gl_BaseInstance */
    case 4426: return 81; /* DrawIndex: gl_DrawID */
    case 4438: return 85; /* DeviceIndex: gl_DeviceIndex */
    /* ViewIndex: the view index system value, which reads the driver's
     * gl_zuno_ViewID (the view's entry of the per-view data). */
    case 4440: return 72;
    default: return 0;
    }
}
