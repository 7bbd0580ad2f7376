/* What a graphics pipeline's draws need that does not depend on the draw,
 * settled once at creation: the fixed-function part, the internal programs
 * its emulation passes run (today the five index scans: geometry,
 * tessellation, adjacency removal, transform feedback and primitives-
 * generated counting are refused at creation until their passes exist) and
 * the worst command memory of one non-indexed and one indexed draw, which
 * every draw reserves before it writes, and the draws' job templates. */
#include <string.h>

#include "vulkan/meta/emulation/zuno_vulkan_emul.h"
#include "vulkan/meta/vkp_meta_gpu.h"
#include "vulkan/src/zuno_vulkan_priv.h"

namespace {

/* The draw's own writes: its parameter copy and jobs, the renderer-state
 * copy a dynamic state or a rebase may take, and the view list's copy. */
void vkpp_draw_job_share(const vkp_pipeline_fixed_function *part, vkp_job_request *request)
{
    const uint32_t views = part->view_count ? part->view_count : 1u;
    vkp_job_request_part_grow(&request->gpu, 64, 20 + 4 + vkp_draw_jobs_bytes(views));
    vkp_job_request_part_grow(&request->gpu, 64, VKP_RENDERER_STATE_TEMPLATE_BYTES + 16 * part->extra_targets + 64);
    if (part->view_list)
        vkp_job_request_part_grow(&request->gpu, 16, VKP_VIEW_LIST_ENTRY_BYTES * part->view_count + 16);
}

} // namespace

int vkp_pipeline_prepare_emulation(vkp_pipeline *pipeline, const vkp_pipeline_creation_context *context)
{
    (void)pipeline; /* the context names the records this pipeline keeps */
    vkp_pipeline_emulation *e = context->emulation;
    memset(e, 0, sizeof(*e));
    if (vkp_pipeline_fixed_function_init(context->function, context->fixed_function, context->allocator,
                                         &e->req_direct) != 0)
        return 1;
    vkpp_draw_job_share(context->function, &e->req_direct);
    vkp_pipeline_draw_job_template_build(context->function, context->program, context->topology,
                                         context->primitive_restart, &e->jobs);

    e->req_indexed = e->req_direct;
    for (uint32_t k = 0; k < VKP_EMUL_INDEX_SCANS; ++k) {
        const vkp_program_record *scan =
            context->meta ? context->meta->programs[VKP_INDEX_SCAN_FIRST_PROGRAM + k] : nullptr;
        vkp_meta_program_binding_init(&e->bindings[VKP_EMUL_SLOT_INDEX_SCAN + k], scan, 1);
    }
    vkp_index_scan_requirements(&e->bindings[VKP_EMUL_SLOT_INDEX_SCAN], context->meta, &e->req_indexed);
    return 0;
}
