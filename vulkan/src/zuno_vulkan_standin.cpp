/* Stand-ins for the recording layer's side of the Vulkan boundary, listed in
 * vulkan/zuno_vulkan_standins.def. Until the component named above each
 * group is built, an init stores what it is given, a sizing function asks
 * for nothing, a writer writes nothing and a query answers "none". */
#include "vulkan/meta/vkp_meta_iface.h"
#include "vulkan/src/zuno_vulkan_command.h"
#include "vulkan/src/zuno_vulkan_priv.h"
#include "vulkan/vkp_boundary.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

/* ---- Replaced by the draw scheduler -------------------------------------- */

void vkp_draw_scheduler_init(vkp_draw_scheduler *scheduler, vkp_meta_device_state *meta) {}
void vkp_draw_scheduler_reset(vkp_draw_scheduler *scheduler) {}
uint8_t *vkp_draw_scheduler_draw_slot(vkp_draw_scheduler *scheduler, vkp_job_builder *builder,
                                      vkp_draw_state *draw)
{
    return nullptr;
}
void vkp_draw_scheduler_set_draw_program(vkp_draw_scheduler *scheduler,
                                         const vkp_program_record *program, uint32_t stage_slot,
                                         void *descriptor)
{
}
void vkp_draw_scheduler_add_draw(vkp_draw_scheduler *scheduler, vkp_command_recorder *recorder,
                                 vkp_draw_state *draw, uint8_t *index_scan_job,
                                 uint8_t *order_job, uint8_t *main_job,
                                 uint8_t *dependent_chain, uint8_t *second_chain,
                                 uint8_t *third_chain)
{
}
void vkp_draw_scheduler_add_pre_job(vkp_draw_scheduler *scheduler, uint8_t *job) {}
void vkp_draw_scheduler_add_ordered_job(vkp_draw_scheduler *scheduler, uint8_t *job) {}
void vkp_draw_scheduler_finish(vkp_draw_scheduler *scheduler, vkp_command_recorder *recorder,
                               vkp_draw_state *draw)
{
}
void vkp_draw_scheduler_push_pending(vkp_draw_scheduler *scheduler, void *pointer,
                                     const uint64_t *value, uint32_t value1, uint32_t value2)
{
}
void vkp_draw_scheduler_add_stack_request(vkp_draw_scheduler *scheduler, vkp_job_request *holder)
{
}
void vkp_draw_scheduler_scan_helper_call(vkp_draw_scheduler *scheduler, vkp_job_builder *builder)
{
}

/* ---- Replaced by the per-stage resource tables --------------------------- */

void vkp_multiview_replicate_jobs(vkp_draw_state *draw, void *owner, uint32_t view_count) {}

/* ---- Replaced by the command recorder's draw state ------------------------ */

/* The descriptor work is vkp_fragment_descriptor_patch and
 * vkp_stage_programs_flag_query; these read the draw state for them. */

int vkp_fragment_properties_patch(vkp_draw_state *draw, uint32_t variant) { return 0; }
void vkp_stage_flag_query(vkp_draw_state *draw, uint32_t *needs_vertex_job, uint32_t *uses_idvs,
                          uint32_t *secondary_bit)
{
    *needs_vertex_job = 0;
    *uses_idvs = 0;
    *secondary_bit = 0;
}

/* ---- Replaced by the attribute and varying tables ------------------------ */

int vkp_vertex_input_build(vkp_vertex_input_layout *layout, const void *vertex_input_state,
                           const void *special_input_state)
{
    return VKP_OK;
}
vkp_job_request vkp_vertex_input_memory_req(const vkp_vertex_input_layout *layout)
{
    return vkp_job_request{};
}
void vkp_vertex_input_emit(vkp_vertex_input_layout *layout, vkp_job_builder *builder,
                           vkp_draw_state *draw, void *vertex_record)
{
}
vkp_job_request vkp_varying_table_memory_req(const vkp_varying_table *table)
{
    return vkp_job_request{};
}
void *vkp_varying_table_instantiate(const vkp_varying_table *table, vkp_job_builder *builder)
{
    return nullptr;
}
void *vkp_varying_special_record(const vkp_varying_table *table, void *copies) { return nullptr; }
void *vkp_varying_special_buffer(const vkp_varying_table *table, void *copies) { return nullptr; }
void vkp_varying_special_set(const vkp_varying_table *table, void *copies, uint32_t size_log2,
                             uint32_t components, uint64_t address, uint32_t extra_offset)
{
}
void vkp_varying_special_set_indirect(const vkp_varying_table *table, void *copies,
                                      uint32_t stride)
{
}
int vkp_xfb_capture_emit(vkp_varying_table *table, vkp_job_builder *builder, vkp_draw_state *draw,
                         void *capture_output, void *output_tables, uint32_t shifted)
{
    return VKP_OK;
}

/* ---- Replaced by the graphics and compute pipelines ------------------------ */

vkp_pipeline_binding vkp_pipeline_bind_info(const vkp_pipeline *pipeline, uint32_t bind_point)
{
    return vkp_pipeline_binding{};
}
