/* Stage pre-jobs: a job a compiled stage needs once before its jobs of a
 * frame (after the program is bound or its pre-job block rebuilt). Point
 * pre-jobs draw one point (or one per instance) into successive cells of
 * an 8 x 8 grid of 16-pixel cells; vertex-stage and compute pre-jobs run
 * the pre-job shader over the main job's descriptor. Each is appended as a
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
int build_shader_prejob(cstate_draw_state *s, uint32_t stage, uint32_t stage_bit, uint32_t pending, uint32_t kind,
                        cstate_job_list *list, cstate_job_slots *slots, const cstate_draw_descriptor *main)
{
    const link_variant *v = nullptr;
    const int state = due(s, stage, stage_bit, pending, &v);
    if (state != 1)
        return state;
    cmem_hmem_handle h;
    const int status = cstate_alloc_descriptor(sizeof(cstate_compute_job), 6, &s->frame_memory->gpu_alloc_1, &h);
    if (status != CFRAME_OK)
        return status;
    cstate_compute_job *job = cstatep_at<cstate_compute_job>(h.gpu_va);
    job->header.type = CSTATE_JOB_COMPUTE;
    job->task_split = 0x14000000u;
    job->invocation.word = 0;
    job->invocation.shifts_b = 64; /* work-group-z shift 1 */
    job->draw = *main;
    job->draw.shader = cstatep_address(v->shader);
    if (append_prejob(list, kind, reinterpret_cast<uint8_t *>(job), v, slots) == NO_JOB)
        return CFRAME_ERROR_OUT_OF_MEMORY;
    s->pending_prejobs &= ~pending;
    return CFRAME_OK;
}

} // namespace

int cstate_build_point_prejob(cstate_draw_state *s, uint32_t instance_count, cstate_job_list *list,
                              cstate_job_slots *slots, const cstate_draw_descriptor *fragment)
{
    const link_variant *v = nullptr;
    const int state = due(s, LINK_SLOT_FRAGMENT, LINK_STAGE_POINT_PREJOB, CSTATE_PREJOB_POINT, &v);
    if (state != 1)
        return state;
    const link_stage_record *rec = cstatep_stage(s, LINK_SLOT_FRAGMENT);
    const bool per_instance = (rec->flags2 & LINK_STAGE_PER_INSTANCE) != 0;
    const uint32_t points = per_instance && instance_count ? instance_count : 1u;
    cmem_transient2 *first = &s->frame_memory->gpu_alloc_1;
    cmem_hmem_handle h, ph;
    int status = cstatep_alloc(first, &h, sizeof(cstate_tiler_job), 6);
    if (status == CFRAME_OK)
        status = cstatep_alloc(first, &ph, (uint64_t)POSITION_BYTES * points, 4);
    if (status != CFRAME_OK)
        return status;
    cstate_tiler_job *job = cstatep_at<cstate_tiler_job>(h.gpu_va);
    if (!s->template_valid) {
        static_assert(sizeof(s->prejob_template) == sizeof(cstate_tiler_job), "pre-job template");
        cstate_tiler_job t;
        memset(&t, 0, sizeof(t));
        t.draw.flags |= CSTATE_DCD_ALWAYS;
        t.primitive.draw_mode = CSTATE_DRAW_MODE_POINTS;
        t.primitive.index_flags &= (uint8_t)~0x1Fu;
        t.header.type = CSTATE_JOB_TILER;
        t.primitive.index_count_m1 = 0;
        const float one = 1.0f;
        uint32_t bits;
        memcpy(&bits, &one, sizeof(bits));
        t.point_size = bits;
        cstate_invocation_encode(&t.invocation, 1, 0);
        memcpy(s->prejob_template, &t, sizeof(t));
        s->template_valid = 1;
    }
    memcpy(job, s->prejob_template, sizeof(*job));
    if (per_instance) {
        job->primitive.index_flags |= 0x60u;
        cstate_invocation_encode(&job->invocation, 1, points);
    }
    const uint32_t cell = s->point_counter;
    const float position[4] = { (float)(CELL * (cell & (GRID - 1))) + 0.25f,
                                (float)(CELL * ((cell >> 3) & (GRID - 1))) + 0.25f, 0.0f, 1.0f };
    uint8_t *positions = cframep_cpu(ph.gpu_va);
    for (uint32_t i = 0; i < points; ++i)
        memcpy(positions + POSITION_BYTES * i, position, POSITION_BYTES);
    s->point_counter += 1;

    cstate_draw_descriptor &d = job->draw;
    d.shader = cstatep_address(v->shader);
    d.viewport = cstatep_address(v->shader + PREJOB_VIEWPORT);
    d.position = ph.gpu_va;
    d.flags = (d.flags | CSTATE_DCD_FRAGMENT | CSTATE_DCD_ALWAYS | CSTATE_DCD_BIT11) & ~(3u << 3);
    d.uniform_buffers = fragment->uniform_buffers;
    d.push = fragment->push;
    d.textures = fragment->textures;
    d.samplers = fragment->samplers;
    if (per_instance) {
        d.varyings = fragment->varyings;
        d.varying_buffers = fragment->varying_buffers;
    }
    if (append_prejob(list, CSTATE_KIND_POINT_PREJOB, reinterpret_cast<uint8_t *>(job), v, slots) == NO_JOB)
        return CFRAME_ERROR_OUT_OF_MEMORY;
    s->pending_prejobs &= ~CSTATE_PREJOB_POINT;
    return CFRAME_OK;
}

int cstate_build_vertex_prejob(cstate_draw_state *s, cstate_job_list *list, cstate_job_slots *slots,
                               const cstate_draw_descriptor *vertex)
{
    return build_shader_prejob(s, LINK_SLOT_VERTEX, LINK_STAGE_VERTEX_PREJOB, CSTATE_PREJOB_VERTEX,
                               CSTATE_KIND_VERTEX_PREJOB, list, slots, vertex);
}

int cstate_build_compute_prejob(cstate_draw_state *s, cstate_job_list *list, cstate_job_slots *slots,
                                const cstate_draw_descriptor *compute)
{
    return build_shader_prejob(s, LINK_SLOT_COMPUTE, LINK_STAGE_COMPUTE_PREJOB, CSTATE_PREJOB_COMPUTE,
                               CSTATE_KIND_COMPUTE_PREJOB, list, slots, compute);
}
