/* Stage pre-jobs: a job a compiled stage needs once before its jobs of a
 * frame (after the program is bound or its pre-job block rebuilt). Point
 * pre-jobs draw one point (or one per instance) into successive cells of
 * an 8 x 8 grid of 16-pixel cells; vertex-stage, compute and fragment
 * shader pre-jobs (pilots) run the pre-job shader once over the main
 * job's descriptor. Each is appended as a
 * job that is not live and clears its pending bit; the main job depends on
 * it through its job slot. */
#include "cframe/src/zuno_cframe_jobs.h"

#include <string.h>

namespace {

constexpr uint32_t POSITION_BYTES = 16;
constexpr uint32_t GRID = 8, CELL = 16;
constexpr uint32_t PREJOB_VIEWPORT = 96;
constexpr uint32_t NO_JOB = 0xFFFFFFFFu;

/* What is due: 0 nothing, 1 build, or 3. */
int due(const cstate_draw_state *s, uint32_t stage, uint32_t stage_bit, uint32_t pending,
        const link_variant **variant)
{
    if (!s->program)
        return CFRAME_ERROR_INVALID;
    const link_stage_record *rec = cstatep_stage(s, stage);
    if (!rec)
        return CFRAME_ERROR_INVALID;
    if (!(rec->flags & stage_bit) || !(s->pending_prejobs & pending))
        return 0;
    *variant = rec->prejob;
    return *variant && (*variant)->shader ? 1 : CFRAME_ERROR_INVALID;
}

uint32_t append_prejob(cstate_job_list *list, uint32_t kind, uint8_t *job, const link_variant *v,
                       cstate_job_slots *slots)
{
    uint32_t sizes[3];
    cstatep_variant_sizes(v, sizes);
    const uint32_t index = cstate_job_list_append(list, kind, job, 0, sizes[0], sizes[1], sizes[2], slots);
    if (index != NO_JOB)
        list->jobs[index].live = 0;
    return index;
}

/* Vertex-stage and compute pre-jobs: the main job's descriptor with the
 * pre-job shader, as one compute-style job of one invocation. */
__attribute__((noinline)) int emit_shader_prejob(cstate_draw_state *s, const link_variant *v, uint32_t pending,
                                                 uint32_t kind, cstate_job_list *list, cstate_job_slots *slots,
                                                 const gpu_dcd *main)
{
    cmem_hmem_handle h;
    const int status = cstate_alloc_descriptor(GPU_COMPUTE_JOB_BYTES, 6, &s->frame_memory->gpu_alloc_1, &h);
    if (status != CFRAME_OK)
        return status;
    gpu_compute_job *job = cstatep_at<gpu_compute_job>(h.gpu_va);
    cstatep_header(job)->type = CSTATE_JOB_COMPUTE;
    job->job_task_split = 0x14000000u;
    job->job_dims = 0;
    job->job_dims_split = cstatep_dims_split(0, 64); /* work-group-z shift 1 */
    job->dcd = *main;
    cstatep_put(&job->dcd.rsd_address, cstatep_address(v->shader));
    if (append_prejob(list, kind, reinterpret_cast<uint8_t *>(job), v, slots) == NO_JOB)
        return CFRAME_ERROR_OUT_OF_MEMORY;
    s->pending_prejobs &= ~pending;
    return CFRAME_OK;
}

/* Most draws have none due: the test stays inline, the job out of line. */
inline int build_shader_prejob(cstate_draw_state *s, uint32_t stage, uint32_t stage_bit, uint32_t pending,
                               uint32_t kind, cstate_job_list *list, cstate_job_slots *slots, const gpu_dcd *main)
{
    const link_variant *v = nullptr;
    const int state = due(s, stage, stage_bit, pending, &v);
    return state != 1 ? state : emit_shader_prejob(s, v, pending, kind, list, slots, main);
}

__attribute__((noinline)) int emit_point_prejob(cstate_draw_state *s, const link_variant *v, uint32_t instance_count,
                                                cstate_job_list *list, cstate_job_slots *slots,
                                                const gpu_dcd *fragment)
{
    const link_stage_record *rec = cstatep_stage(s, LINK_SLOT_FRAGMENT);
    /* A pilot runs once before the jobs that read what it stores: a point
     * would run it only when the fragment job reaches the point's cell,
     * which may lie outside the framebuffer or in a tile shaded after
     * those that need it. */
    if (rec->flags2 & LINK_STAGE_SHADER_PREJOB)
        return build_shader_prejob(s, LINK_SLOT_FRAGMENT, LINK_STAGE_POINT_PREJOB, CSTATE_PREJOB_POINT,
                                   CSTATE_KIND_POINT_PREJOB, list, slots, fragment);
    const bool per_instance = (rec->flags2 & LINK_STAGE_PER_INSTANCE) != 0;
    const uint32_t points = per_instance && instance_count ? instance_count : 1u;
    cmem_transient2 *first = &s->frame_memory->gpu_alloc_1;
    cmem_hmem_handle h, ph;
    int status = cstatep_alloc(first, &h, GPU_TILER_JOB_BYTES, 6);
    if (status == CFRAME_OK)
        status = cstatep_alloc(first, &ph, (uint64_t)POSITION_BYTES * points, 4);
    if (status != CFRAME_OK)
        return status;
    gpu_tiler_job *job = cstatep_at<gpu_tiler_job>(h.gpu_va);
    if (!s->template_valid) {
        static_assert(sizeof(s->prejob_template) == sizeof(gpu_tiler_job), "pre-job template");
        gpu_tiler_job t;
        memset(&t, 0, sizeof(t));
        t.dcd.flags |= CSTATE_DCD_ALWAYS;
        cstatep_set_bits(&t.shared_primitive_data.primitive_flags, CSTATE_PRIM_MODE_SHIFT, 8, CSTATE_DRAW_MODE_POINTS);
        cstatep_set_bits(&t.shared_primitive_data.primitive_flags, CSTATE_PRIM_INDEX_TYPE_SHIFT, 5, 0);
        cstatep_header(&t)->type = CSTATE_JOB_TILER;
        t.shared_primitive_data.num_indices_minus_1 = 0;
        const float one = 1.0f;
        uint32_t bits;
        memcpy(&bits, &one, sizeof(bits));
        cstatep_put(&t.point_size_array_pointer, bits);
        cstate_invocation_encode(&t.job_dims, &t.job_dims_split, 1, 0);
        memcpy(s->prejob_template, &t, sizeof(t));
        s->template_valid = 1;
    }
    memcpy(job, s->prejob_template, sizeof(*job));
    if (per_instance) {
        job->shared_primitive_data.primitive_flags |= 3u << CSTATE_PRIM_INDEX_SHIFT;
        cstate_invocation_encode(&job->job_dims, &job->job_dims_split, 1, points);
    }
    const uint32_t cell = s->point_counter;
    const float position[4] = { (float)(CELL * (cell & (GRID - 1))) + 0.25f,
                                (float)(CELL * ((cell >> 3) & (GRID - 1))) + 0.25f, 0.0f, 1.0f };
    uint8_t *positions = cframep_cpu(ph.gpu_va);
    for (uint32_t i = 0; i < points; ++i)
        memcpy(positions + POSITION_BYTES * i, position, POSITION_BYTES);
    s->point_counter += 1;

    gpu_dcd &d = job->dcd;
    cstatep_put(&d.rsd_address, cstatep_address(v->shader));
    cstatep_put(&d.viewport_desc_address, cstatep_address(v->shader + PREJOB_VIEWPORT));
    cstatep_put(&d.vertex_position_array_address, ph.gpu_va);
    d.flags = (d.flags | CSTATE_DCD_FRAGMENT | CSTATE_DCD_ALWAYS | CSTATE_DCD_BIT11) & ~(3u << 3);
    d.uniform_remap_table_address = fragment->uniform_remap_table_address;
    d.register_mapped_uniform_data_address = fragment->register_mapped_uniform_data_address;
    d.image_desc_ptr_table_address = fragment->image_desc_ptr_table_address;
    d.sample_array_address = fragment->sample_array_address;
    if (per_instance) {
        d.secondary_attr_array_address = fragment->secondary_attr_array_address;
        d.secondary_attr_buffer_array_address = fragment->secondary_attr_buffer_array_address;
    }
    if (append_prejob(list, CSTATE_KIND_POINT_PREJOB, reinterpret_cast<uint8_t *>(job), v, slots) == NO_JOB)
        return CFRAME_ERROR_OUT_OF_MEMORY;
    s->pending_prejobs &= ~CSTATE_PREJOB_POINT;
    return CFRAME_OK;
}

} // namespace

int cstate_build_point_prejob(cstate_draw_state *s, uint32_t instance_count, cstate_job_list *list,
                              cstate_job_slots *slots, const gpu_dcd *fragment)
{
    const link_variant *v = nullptr;
    const int state = due(s, LINK_SLOT_FRAGMENT, LINK_STAGE_POINT_PREJOB, CSTATE_PREJOB_POINT, &v);
    return state != 1 ? state : emit_point_prejob(s, v, instance_count, list, slots, fragment);
}

int cstate_build_vertex_prejob(cstate_draw_state *s, cstate_job_list *list, cstate_job_slots *slots,
                               const gpu_dcd *vertex)
{
    return build_shader_prejob(s, LINK_SLOT_VERTEX, LINK_STAGE_VERTEX_PREJOB, CSTATE_PREJOB_VERTEX,
                               CSTATE_KIND_VERTEX_PREJOB, list, slots, vertex);
}

int cstate_build_compute_prejob(cstate_draw_state *s, cstate_job_list *list, cstate_job_slots *slots,
                                const gpu_dcd *compute)
{
    return build_shader_prejob(s, LINK_SLOT_COMPUTE, LINK_STAGE_COMPUTE_PREJOB, CSTATE_PREJOB_COMPUTE,
                               CSTATE_KIND_COMPUTE_PREJOB, list, slots, compute);
}
