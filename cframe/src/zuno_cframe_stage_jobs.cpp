/* The jobs of a draw: a vertex job and a tiler job that rasterises with the
 * fragment stage, laid out in one block, with their resource tables and
 * the varyings between them; tiler copies per instance (each with its own
 * push block) and per view; vertex and tiler copies per draw range.
 * Programs with a geometry stage or with tessellation stages (or both)
 * run them as jobs between the vertex and tiler jobs. Draws of a vertex
 * stage with a position half run as one combined vertex-and-tiler job; with variant-key bit 5, the fragment varyings the vertex stage
 * passes on unchanged read its attributes. */
#include "cframe/src/zuno_cframe_jobs.h"
#include "cdbg/zuno_cdbg.h"
#include "gles/zuno_gles_render_state.h"

#include <string.h>

namespace {

constexpr uint32_t NO_JOB = 0xFFFFFFFFu;
constexpr uint32_t VERTEX_SLOT = 192;
constexpr uint32_t INSTANCE_PUSH_STRIDE = 512;
constexpr uint32_t KEY_LAYERED = 1u << 5;
constexpr uint32_t KEY_GEOMETRY_COUNT = 0x1000u;
/* The frame's layer bitsets hold 256 layers. */
constexpr uint32_t MAX_LAYERED_TILERS = 256;
constexpr uint32_t TESS_STAGES = 1u << LINK_SLOT_TESS_CONTROL | 1u << LINK_SLOT_TESS_EVALUATION;
constexpr uint32_t EMULATED_STAGES = TESS_STAGES | 1u << LINK_SLOT_GEOMETRY;

uint32_t index_bytes(uint32_t type)
{
    static const uint32_t bytes[4] = { 0, 1, 2, 4 };
    return type < 4 ? bytes[type] : 0u;
}

bool indexed_request(const cstate_job_request *r)
{
    return r->index_type && r->index_info;
}

uint32_t views_of(const cstate_draw_state *s, const cstate_job_request *r)
{
    return s->single_pass_multiview || r->view_count == 0 ? 1u : r->view_count;
}

bool fragment_per_instance(const cstate_draw_state *s)
{
    const link_stage_record *fragment = cstatep_stage(s, LINK_SLOT_FRAGMENT);
    return fragment && (fragment->flags2 & LINK_STAGE_PER_INSTANCE);
}

/* The draw's line width as the tiler job's constant size (f32 bits). */
uint64_t line_width_bits(const cstate_draw_state *s)
{
    const float width = s->line_width;
    uint32_t bits;
    memcpy(&bits, &width, sizeof(bits));
    return bits;
}

void set_byte(uint32_t *word, uint32_t byte, uint32_t value)
{
    *word = (*word & ~(0xFFu << (8 * byte))) | (value & 0xFFu) << (8 * byte);
}

/* The vertex stage's attribute tables, just built into `dcd`, for the
 * fragment varyings that read them. */
void pass_through_tables(const cstate_draw_state *s, const gpu_dcd *dcd, uint32_t first, cstate_varying_request *v)
{
    const cstate_vertex_input *record = static_cast<const cstate_vertex_input *>(s->slots[CSTATE_RESOURCE_SLOTS].first);
    const link_stage_record *vertex = cstatep_stage(s, LINK_SLOT_VERTEX);
    v->layered = 1;
    v->attributes = gpu_uvec2_get(dcd->primary_attr_array_address);
    v->attribute_buffers = gpu_uvec2_get(dcd->primary_attr_buffer_array_address);
    v->attribute_count = vertex ? vertex->layout.attribute_count : 0u;
    v->attribute_buffer_count = record ? record->buffer_count & 0x0FFFFFFFu : 0u;
    v->first_vertex = first;
}

/* The vertex stage's hand-over to `next`, of every vertex it runs for. */
cstate_varying_request vertex_outputs(const cstate_draw_state *s, const cstate_job_request *r,
                                      const cstate_draw_build *b, uint32_t next)
{
    cstate_varying_request v = {};
    v.producer = LINK_SLOT_VERTEX;
    v.consumer = next;
    v.vertex_count = (uint32_t)b->invocations;
    v.pad_base = r->instance_count;
    v.instance_count = r->instance_count;
    v.given_padded = r->padded_count;
    v.choose_pad = fragment_per_instance(s);
    v.view_count = views_of(s, r);
    v.view_index = s->single_pass_multiview ? r->view_count : 0u;
    return v;
}

/* Range 0's vertex count and the vertex invocations of every instance;
 * 3 when they do not fit. */
int count_vertices(const cstate_job_request *r, cstate_draw_build *b)
{
    const cstate_draw_range &range = r->ranges[0];
    if (range.last < range.first)
        return CFRAME_ERROR_INVALID;
    b->vertex_count = range.last - range.first + 1;
    b->invocations = cstate_padded_invocations(r);
    return b->invocations > 0xFFFFFFFFull ? CFRAME_ERROR_INVALID : CFRAME_OK;
}

/* Each draw range after the first: a copy of the vertex job, its
 * attributes rebased to the range's first vertex. */
int cstate_build_range_vertex_jobs(cstate_draw_state *s, const cstate_job_request *r, cstate_draw_build *b,
                                   const gpu_compute_job *job)
{
    const cstate_draw_range &range = r->ranges[0];
    int status;
    for (uint32_t i = 1; i < r->range_count; ++i) {
        const cstate_draw_range &ri = r->ranges[i];
        if (ri.last < ri.first)
            return CFRAME_ERROR_INVALID;
        cmem_hmem_handle h;
        status = cstatep_alloc(b->tables, &h, GPU_COMPUTE_JOB_BYTES, 6);
        if (status != CFRAME_OK)
            return status;
        gpu_compute_job *copy = cstatep_at<gpu_compute_job>(h.gpu_va);
        memcpy(copy, job, GPU_COMPUTE_JOB_BYTES);
        copy->dcd.primary_attr_offset = (int32_t)ri.first;
        status = cstate_invocation_encode(&copy->job_dims, &copy->job_dims_split, ri.last - ri.first + 1, r->instance_count);
        const link_stage_record *vertex = cstatep_stage(s, LINK_SLOT_VERTEX);
        const uint32_t a = vertex->layout.attribute_count;
        const uint64_t attributes = gpu_uvec2_get(job->dcd.primary_attr_array_address);
        if (status == CFRAME_OK && a && attributes) {
            status = cstatep_alloc(b->tables, &h, 8ull * a, 5);
            if (status == CFRAME_OK) {
                uint32_t(*rebased)[2] = cstatep_at<uint32_t[2]>(h.gpu_va);
                memcpy(rebased, cframep_cpu(attributes), 8ull * a);
                cstate_rebase_attributes(a, rebased,
                                         cframep_cpu(gpu_uvec2_get(job->dcd.primary_attr_buffer_array_address)),
                                         (int64_t)ri.first - (int64_t)range.first);
                cstatep_put(&copy->dcd.primary_attr_array_address, h.gpu_va);
            }
        }
        if (status != CFRAME_OK)
            return status;
        const uint32_t index = cstate_job_list_append(b->list, CSTATE_KIND_VERTEX, reinterpret_cast<uint8_t *>(copy),
                                                      r->second_pool, 0, 0, 0, b->slots);
        if (index == NO_JOB)
            return CFRAME_ERROR_OUT_OF_MEMORY;
        if (!r->unchained) {
            status = cstate_job_add_dependency(b->list, index, (int32_t)b->slots->slots[CSTATE_KIND_VERTEX_PREJOB]);
            if (status != CFRAME_OK)
                return status;
        }
    }
    return CFRAME_OK;
}

int cstate_build_vertex_job(cstate_draw_state *s, const cstate_job_request *r, cstate_draw_build *b, uint32_t next)
{
    int status = count_vertices(r, b);
    if (status != CFRAME_OK)
        return status;
    const cstate_draw_range &range = r->ranges[0];
    gpu_compute_job *job = reinterpret_cast<gpu_compute_job *>(b->first_block);
    b->vertex_job = job;
    memset(job, 0, GPU_COMPUTE_JOB_BYTES);
    cstatep_header(job)->type = CSTATE_JOB_VERTEX;
    job->job_task_split = 5u << 26;
    job->dcd.flags |= CSTATE_DCD_ALWAYS;
    job->dcd.primary_attr_offset = (int32_t)range.first;
    status = cstate_invocation_encode(&job->job_dims, &job->job_dims_split, b->vertex_count, r->instance_count);
    if (status != CFRAME_OK)
        return status;
    if (r->instance_count)
        set_byte(&job->dcd.flags, 2, r->padded_count);
    const cstate_vertex_input *attributes = static_cast<const cstate_vertex_input *>(s->slots[CSTATE_RESOURCE_SLOTS].first);
    status = cstate_build_attribute_tables(s, b->tables, attributes, LINK_SLOT_VERTEX, &job->dcd);
    if (status != CFRAME_OK)
        return status;

    /* With key bit 5, the stage's form that leaves its pass-through
     * varyings to the attributes, when it has one; else the plain form,
     * which writes them. */
    const link_variant *variant = cstate_stage_variant(s, LINK_SLOT_VERTEX, 0);
    const bool layered = (s->variant_key & KEY_LAYERED) && variant && next == LINK_SLOT_FRAGMENT;
    if (!variant && (s->variant_key & KEY_LAYERED))
        variant = cstate_stage_variant_for(s, LINK_SLOT_VERTEX, ~KEY_LAYERED, 0);
    if (!variant || !variant->shader)
        return CFRAME_ERROR_INVALID;
    cstate_varying_request v = vertex_outputs(s, r, b, next);
    if (layered)
        pass_through_tables(s, &job->dcd, range.first, &v);
    if (next == LINK_SLOT_GEOMETRY && r->geometry) {
        v.index_address = r->geometry->input;
        v.index_count = r->geometry->input_count;
        v.geometry_vertices = r->geometry->per_primitive;
    } else if (next == LINK_SLOT_TESS_CONTROL && r->tessellation) {
        v.index_address = r->tessellation->input;
        v.index_count = r->tessellation->input_count;
        v.index_type = r->tessellation->input_type;
    }
    status = cstate_build_varyings(s, &v, b);
    if (status != CFRAME_OK)
        return status;
    cstatep_put(&job->dcd.secondary_attr_array_address, b->producer_varyings);
    cstatep_put(&job->dcd.secondary_attr_buffer_array_address, b->varying_buffers);
    /* The viewport transform stores each vertex's window position where
     * the tiler job reads it (the first view's buffer). */
    cstatep_put(&job->dcd.vertex_position_array_address, b->positions[0]);

    cstatep_put(&job->dcd.rsd_address, cstatep_address(variant->shader));
    status = cstate_build_stage_resources(s, b->tables, LINK_SLOT_VERTEX, variant, r->instance_count, &job->dcd);
    if (status == CFRAME_OK)
        status = cstate_build_vertex_prejob(s, b->list, b->slots, &job->dcd);
    if (status != CFRAME_OK)
        return status;
    b->job_sizes[0] = variant->sizes[0];
    b->job_sizes[1] = variant->sizes[1];
    b->vertex_variant = variant;
    b->vertex_index = cstate_job_list_append(b->list, CSTATE_KIND_VERTEX, reinterpret_cast<uint8_t *>(job),
                                             r->second_pool, variant->sizes[0], variant->sizes[1], 0, b->slots);
    if (b->vertex_index == NO_JOB)
        return CFRAME_ERROR_OUT_OF_MEMORY;
    if (!r->unchained) {
        status = cstate_job_add_dependency(b->list, b->vertex_index, (int32_t)b->slots->slots[CSTATE_KIND_VERTEX_PREJOB]);
        if (status != CFRAME_OK)
            return status;
    }

    return r->range_count > 1 ? cstate_build_range_vertex_jobs(s, r, b, job) : CFRAME_OK;
}

/* Appends a tiler job after the list's last job (and `also`), making it
 * the last job. */
int append_tiler(cstate_draw_state *s, const cstate_job_request *r, cstate_draw_build *b, uint8_t *job, uint32_t kind,
                 int32_t also, bool with_slots, uint32_t *out)
{
    const uint32_t index = with_slots ? cstate_job_list_append(b->list, kind, job, 0, s->shader_maxima[0],
                                                               s->shader_maxima[1], 0, b->slots)
                                      : cstate_job_list_append_free(b->list, kind, job, 0, s->shader_maxima[0],
                                                                    s->shader_maxima[1], 0);
    if (index == NO_JOB)
        return CFRAME_ERROR_OUT_OF_MEMORY;
    *out = index;
    if (r->unchained)
        return CFRAME_OK;
    int status = cstate_job_add_dependency(b->list, index, also);
    if (status == CFRAME_OK)
        status = cstate_job_add_dependency(b->list, index, (int32_t)b->list->last_job);
    if (status == CFRAME_OK)
        b->list->last_job = index;
    return status;
}

/* The indices of an indexed draw's primitive record, read from `base`:
 * their address, count and restart, and the base-vertex offset. */
int index_primitive(const cstate_job_request *r, uint64_t base, gpu_primitive_data *p)
{
    cstatep_put(&p->index_array_address, base + (uint64_t)r->index_info->first * index_bytes(r->index_type));
    if (r->index_info->count == 0)
        return CFRAME_ERROR_INVALID;
    p->num_indices_minus_1 = r->index_info->count - 1;
    cstatep_set_bits(&p->primitive_flags, CSTATE_PRIM_RESTART_SHIFT, 2, r->restart_mode);
    /* Fixed-index restart: all ones of the index width. */
    if (r->restart_mode == 2 && index_bytes(r->index_type))
        p->primitive_restart_index = 0xFFFFFFFFu >> (32u - 8u * index_bytes(r->index_type));
    p->base_vertex_offset = (int32_t)(r->base_index - r->ranges[0].first);
    return CFRAME_OK;
}

/* Bit 11 of a draw descriptor's word 0 carries the request's descriptor
 * bit; it is only ever set. */
void cstate_set_descriptor_bit11(gpu_dcd *dcd, const cstate_job_request *r)
{
    if (r->descriptor_bit)
        dcd->flags |= CSTATE_DCD_BIT11;
}

/* The fragment side of a tiler or combined job whose primitive record is
 * written: its positions, point sizes and varyings, the fragment stage's
 * tables and state, and the point pre-job. */
int build_fragment_side(cstate_draw_state *s, const cstate_job_request *r, cstate_draw_build *b, gpu_tiler_job *job)
{
    gpu_dcd &d = job->dcd;
    gpu_primitive_data &p = job->shared_primitive_data;
    cstate_set_descriptor_bit11(&d, r);
    cstatep_put(&d.vertex_position_array_address, b->positions[0]);
    d.flags |= CSTATE_DCD_FRAGMENT;
    /* Only points read sizes per vertex: the lines of a program that
     * writes gl_PointSize keep the draw's width. */
    if (b->point_size_format &&
        ((p.primitive_flags >> CSTATE_PRIM_MODE_SHIFT) & 0xFFu) != CSTATE_DRAW_MODE_POINTS) {
        b->point_size_format = 0;
        b->point_sizes[0] = line_width_bits(s);
    }
    cstatep_set_bits(&p.primitive_flags, CSTATE_PRIM_POINT_SIZE_SHIFT, 2, b->point_size_format);
    cstatep_put(&job->point_size_array_pointer,
                b->point_size_format ? b->point_sizes[0] : (uint32_t)b->point_sizes[0]);
    cstatep_put(&d.secondary_attr_array_address, b->consumer_varyings);
    cstatep_put(&d.secondary_attr_buffer_array_address, b->varying_buffers);

    const cstate_vertex_input *images = static_cast<const cstate_vertex_input *>(s->slots[CSTATE_RESOURCE_SLOTS].second);
    const link_stage_record *fragment = cstatep_stage(s, LINK_SLOT_FRAGMENT);
    int status = CFRAME_OK;
    if (fragment && fragment->layout.attribute_count) {
        status = cstate_build_attribute_tables(s, b->tables, images, LINK_SLOT_FRAGMENT, &d);
        if (status != CFRAME_OK)
            return status;
    }
    status = cstatep_build_fragment_side(s, b->tables, &d, r->instance_count);
    if (status == CFRAME_OK)
        status = cstate_build_point_prejob(s, r->instance_count, b->list, b->slots, &d);
    return status;
}

/* A copy of the draw's first tiler job. Only the first waits at the
 * barrier (for the vertex jobs of the further ranges, which no
 * dependency names); each copy follows the tiler job before it. */
void copy_tiler_job(gpu_tiler_job *copy, const gpu_tiler_job *job)
{
    *copy = *job;
    cstatep_header(copy)->flags &= (uint8_t)~CFRAME_JOB_FLAG_BARRIER;
}

/* Each further draw range (the index ranges of an indexed draw): a copy
 * of the tiler job, chained after it. `index` is left on the last one. */
int cstate_build_range_tiler_jobs(cstate_draw_state *s, const cstate_job_request *r, cstate_draw_build *b,
                                  gpu_tiler_job *job, uint32_t *index)
{
    const bool indexed = indexed_request(r);
    int status;
    const uint32_t ranges = indexed ? r->index_range_count : r->range_count;
    for (uint32_t k = 1; k < ranges; ++k) {
        cmem_hmem_handle h;
        status = cstatep_alloc(b->tables, &h, GPU_TILER_JOB_BYTES, 6);
        if (status != CFRAME_OK)
            return status;
        gpu_tiler_job *copy = cstatep_at<gpu_tiler_job>(h.gpu_va);
        copy_tiler_job(copy, job);
        if (indexed) {
            const cstate_index_info &ik = r->index_info[k];
            if (ik.count == 0)
                return CFRAME_ERROR_INVALID;
            cstatep_put(&copy->shared_primitive_data.index_array_address,
                        gpu_uvec2_get(job->shared_primitive_data.index_array_address) +
                            (uint64_t)(((int64_t)ik.first - (int64_t)r->index_info[0].first) *
                                       (int64_t)index_bytes(r->index_type)));
            copy->shared_primitive_data.num_indices_minus_1 = ik.count - 1;
        } else {
            const cstate_draw_range &rk = r->ranges[k];
            copy->shared_primitive_data.base_vertex_offset = (int32_t)rk.first;
            copy->shared_primitive_data.num_indices_minus_1 = rk.last - rk.first;
        }
        if (k == 1)
            cstatep_header(job)->flags |= CFRAME_JOB_FLAG_BARRIER;
        status = append_tiler(s, r, b, reinterpret_cast<uint8_t *>(copy), r->tiler_kind, -1, true, index);
        if (status != CFRAME_OK)
            return status;
    }
    return CFRAME_OK;
}

int cstate_build_tiler_job(cstate_draw_state *s, const cstate_job_request *r, cstate_draw_build *b)
{
    gpu_tiler_job *job = reinterpret_cast<gpu_tiler_job *>(b->second_block);
    gpu_dcd &d = job->dcd;
    memcpy(&d, &s->raster_word, 8);
    d.primitive_index_base_value = s->raster_word_high;
    const bool per_instance = fragment_per_instance(s) && r->instance_count > 1;
    const uint32_t span_first = r->ranges[0].first, span_last = r->ranges[r->range_count - 1].last;
    if (span_last < span_first)
        return CFRAME_ERROR_INVALID;
    /* Several tiler jobs (an instance and view) and the point pre-job:
     * the list grows in the frame's host memory when a caller's few
     * entries do not hold them; a single job keeps the caller's list. A
     * draw of more jobs than job indices number is refused before its
     * fragment side (a push block an instance) is built. */
    const uint32_t views = views_of(s, r);
    const uint64_t jobs = (uint64_t)(per_instance ? r->instance_count : 1u) *
                          (views < CSTATE_MAX_VIEWS ? views : CSTATE_MAX_VIEWS);
    if (jobs > 1 && jobs + 1 > b->list->job_capacity - b->list->job_count &&
        (jobs + 1 > 0xFFFFu || !s->frame_memory ||
         cframep_job_list_reserve(b->list, (uint32_t)(jobs + 1), &s->frame_memory->host_alloc) != CFRAME_OK))
        return CFRAME_ERROR_OUT_OF_MEMORY;
    int status = cstate_invocation_encode(&job->job_dims, &job->job_dims_split, span_last - span_first + 1,
                                          per_instance ? 0u : r->instance_count);
    if (status != CFRAME_OK)
        return status;
    if (r->instance_count && !per_instance)
        set_byte(&d.flags, 2, r->padded_count);
    gpu_primitive_data &p = job->shared_primitive_data;
    static_assert(sizeof(s->primitive_template) == sizeof(gpu_primitive_data), "primitive template");
    memcpy(&p, s->primitive_template, sizeof(p));
    if (!per_instance && b->fragment_input) {
        set_byte(&d.flags, 3, b->padded_count);
        p.primitive_flags |= 3u << CSTATE_PRIM_INDEX_SHIFT;
    }
    cstatep_header(job)->type = CSTATE_JOB_TILER;
    d.flags |= CSTATE_DCD_ALWAYS;
    cstatep_set_bits(&p.primitive_flags, CSTATE_PRIM_TASK_SHIFT, 6, 6);
    cstatep_put(&d.occlusion_query_result_address, s->occlusion_address);
    d.primary_attr_offset = (int32_t)r->ranges[0].first;
    const cstate_vertex_input *vertex_record = static_cast<const cstate_vertex_input *>(s->slots[CSTATE_RESOURCE_SLOTS].first);
    const bool indexed = indexed_request(r);
    if (indexed) {
        const uint64_t base = b->index_address ? b->index_address : vertex_record ? vertex_record->address : 0u;
        if ((status = index_primitive(r, base, &p)) != CFRAME_OK)
            return status;
    } else {
        p.base_vertex_offset = 0;
        p.num_indices_minus_1 = b->vertex_count - 1;
    }
    cstatep_set_bits(&p.primitive_flags, CSTATE_PRIM_MODE_SHIFT, 8, r->draw_mode);
    cstatep_set_bits(&p.primitive_flags, CSTATE_PRIM_INDEX_TYPE_SHIFT, 3, r->index_type);
    status = build_fragment_side(s, r, b, job);
    if (status != CFRAME_OK)
        return status;
    uint32_t index;
    status = append_tiler(s, r, b, reinterpret_cast<uint8_t *>(job), CSTATE_KIND_TILER, (int32_t)b->vertex_index, true,
                          &index);
    if (status != CFRAME_OK)
        return status;
    if (s->single_pass_multiview)
        b->list->jobs[index].view = r->view_count;
    status = cstate_job_list_add_blends(s, b->list);
    if (status != CFRAME_OK)
        return status;

    if ((indexed ? r->index_range_count : r->range_count) > 1 &&
        (status = cstate_build_range_tiler_jobs(s, r, b, job, &index)) != CFRAME_OK)
        return status;

    /* One job per instance, each with its own 512-byte push block; with
     * several views every view draws every instance, the copies of view v
     * (instances 1 on) following view 0's in the one block. */
    uint64_t instance_copies = 0;
    if (per_instance) {
        const uint64_t bytes = (uint64_t)(r->instance_count - 1) * GPU_TILER_JOB_BYTES *
                               (views < CSTATE_MAX_VIEWS ? views : CSTATE_MAX_VIEWS);
        cmem_hmem_handle h;
        status = cstatep_alloc(b->tables, &h, bytes, 6);
        if (status != CFRAME_OK)
            return status;
        instance_copies = h.gpu_va;
        const uint32_t padded = (2u * (r->padded_count >> 5) + 1) << (r->padded_count & 31u);
        const bool own_push = cstatep_push_per_instance(cstatep_stage(s, LINK_SLOT_FRAGMENT), r->instance_count);
        for (uint32_t i = 1; i < r->instance_count; ++i) {
            gpu_tiler_job *copy = cstatep_at<gpu_tiler_job>(h.gpu_va + (uint64_t)(i - 1) * GPU_TILER_JOB_BYTES);
            copy_tiler_job(copy, job);
            const uint64_t push = gpu_uvec2_get(job->dcd.register_mapped_uniform_data_address);
            if (push && own_push) /* a per-instance push block: one 512-byte slot each */
                cstatep_put(&copy->dcd.register_mapped_uniform_data_address,
                            push + (uint64_t)INSTANCE_PUSH_STRIDE * i);
            const uint32_t shift = i * padded;
            copy->shared_primitive_data.base_vertex_offset =
                (int32_t)((indexed ? r->base_index - r->ranges[0].first : 0u) + shift);
            copy->job_dims = b->vertex_count - 1 + shift;
            copy->job_dims_split = cstatep_dims_split(0, 0x2800);
            status = append_tiler(s, r, b, reinterpret_cast<uint8_t *>(copy), r->tiler_kind, -1, true, &index);
            if (status != CFRAME_OK)
                return status;
        }
    }

    /* One tiler job per view reads its view's positions and varyings. Each
     * is a copy of the job view 0 draws with: the list's last job moves on
     * with every copy appended, and a copy of a copy would step its
     * varyings past its own view's list. Per instance, view 0's first job
     * and then its copies of the other instances. */
    const gpu_tiler_job *view_0 =
        per_instance ? job : reinterpret_cast<const gpu_tiler_job *>(b->list->jobs[index].descriptor);
    const uint32_t per_view = per_instance ? r->instance_count : 1u;
    const auto instance_copy = [&](uint32_t v, uint32_t i) {
        return cstatep_at<gpu_tiler_job>(instance_copies +
                                         (uint64_t)GPU_TILER_JOB_BYTES * ((uint64_t)v * (per_view - 1) + i - 1));
    };
    for (uint32_t v = 1; v < views && v < CSTATE_MAX_VIEWS; ++v) {
        for (uint32_t i = 0; i < per_view; ++i) {
            gpu_tiler_job *copy =
                i == 0 ? reinterpret_cast<gpu_tiler_job *>(b->second_block + (size_t)GPU_TILER_JOB_BYTES * v)
                       : instance_copy(v, i);
            copy_tiler_job(copy, i == 0 ? view_0 : instance_copy(0, i));
            cstatep_put(&copy->dcd.vertex_position_array_address, b->positions[v]);
            if (b->point_size_format)
                cstatep_put(&copy->point_size_array_pointer, b->point_sizes[v]);
            if (const uint64_t varyings = gpu_uvec2_get(copy->dcd.secondary_attr_array_address))
                cstatep_put(&copy->dcd.secondary_attr_array_address, varyings + 8ull * b->consumer_count * v);
            status = append_tiler(s, r, b, reinterpret_cast<uint8_t *>(copy), CSTATE_KIND_TILER, -1, false, &index);
            if (status != CFRAME_OK)
                return status;
            b->list->jobs[index].view = v;
        }
    }
    return CFRAME_OK;
}

/* The outputs of an emulated stage's job: the varyings `v` asks for, built
 * into tables of their own and named in the job's secondary attribute
 * words. */
int build_stage_outputs(cstate_draw_state *s, const cstate_varying_request *v, cstate_draw_build *b,
                        gpu_compute_job *job)
{
    b->varying_table = nullptr;
    b->varying_table_bytes = 0;
    const int status = cstate_build_varyings(s, v, b);
    if (status != CFRAME_OK)
        return status;
    cstatep_put(&job->dcd.secondary_attr_array_address, b->producer_varyings);
    cstatep_put(&job->dcd.secondary_attr_buffer_array_address, b->varying_buffers);
    return CFRAME_OK;
}

/* The tiler job of an emulated stage's output: the `vertices` points job
 * `vertex_job` wrote, drawn through `index_count` 32-bit indices with
 * restart at `indices`, every instance in them. `tiler_job` gets the first
 * tiler job made. */
int build_emitted_tiler_job(cstate_draw_state *s, const cstate_job_request *r, cstate_draw_build *b,
                            uint32_t vertex_job, uint32_t vertices, uint32_t index_count, uint64_t indices,
                            uint32_t draw_mode, uint32_t *tiler_job)
{
    cstate_job_request t = *r;
    const cstate_draw_range range = { 0, vertices - 1 };
    const cstate_index_info index_info = { 0, index_count };
    t.ranges = &range;
    t.range_count = 1;
    t.index_info = &index_info;
    t.index_range_count = 1;
    t.index_type = 3;
    t.restart_mode = 2;
    t.base_index = 0;
    t.draw_mode = draw_mode;
    t.instance_count = 0;
    t.padded_count = 0;
    b->vertex_index = vertex_job;
    b->vertex_count = vertices;
    b->index_address = indices;
    const uint32_t first_tiler = b->list->job_count;
    const int status = cstate_build_tiler_job(s, &t, b);
    if (status == CFRAME_OK)
        for (uint32_t j = first_tiler; j < b->list->job_count && *tiler_job == NO_JOB; ++j)
            if (b->list->jobs[j].kind == CSTATE_KIND_TILER)
                *tiler_job = j;
    return status;
}

/* A window-position buffer of `vertices` for `job`, a vertex job whose
 * consumer is an emulated stage: that stage reads the clip positions the
 * producer captures, and the window positions the producer also writes
 * go to a buffer of their own. */
int give_positions(cstate_draw_build *b, gpu_compute_job *job, uint64_t vertices)
{
    if (b->positions[0])
        return CFRAME_OK;
    cmem_hmem_handle h;
    const int status = cstatep_alloc(b->tables, &h, 16ull * vertices, 6);
    if (status == CFRAME_OK)
        cstatep_put(&job->dcd.vertex_position_array_address, h.gpu_va);
    return status;
}

/* The compute job of `stage` at byte `at` of the first block over
 * `counts` work groups of `local` invocations, reading what the job
 * before it handed it (the build's consumer varyings). */
int build_compute_stage_job(cstate_draw_state *s, cstate_draw_build *b, uint32_t stage, uint32_t at,
                            const uint32_t local[3], const uint32_t counts[3], gpu_compute_job **out,
                            const link_variant **variant_out)
{
    int status;
    gpu_compute_job *job = reinterpret_cast<gpu_compute_job *>(b->first_block + at);
    memset(job, 0, GPU_COMPUTE_JOB_BYTES);
    cstatep_header(job)->type = CSTATE_JOB_COMPUTE;
    job->dcd.flags |= CSTATE_DCD_ALWAYS;
    const link_variant *variant = cstate_stage_variant(s, stage, 0);
    if (!variant || !variant->shader)
        return CFRAME_ERROR_INVALID;
    cstatep_put(&job->dcd.rsd_address, cstatep_address(variant->shader));
    status = cstate_build_stage_resources(s, b->tables, stage, variant, 0, &job->dcd);
    if (status != CFRAME_OK)
        return status;
    uint32_t bits = 0;
    for (uint32_t i = 0; i < 3; ++i)
        bits += cstatep_bits(local[i]) + cstatep_bits(counts[i]);
    if (bits > 32)
        return CFRAME_ERROR_INVALID;
    cstate_encode_workgroup(job, local, counts, 0);
    cstatep_put(&job->dcd.primary_attr_array_address, b->consumer_varyings);
    cstatep_put(&job->dcd.primary_attr_buffer_array_address, b->varying_buffers);
    *out = job;
    *variant_out = variant;
    return CFRAME_OK;
}

/* The vertex job handing its outputs to `stage`, then that stage's
 * compute job at the first block's second slot. */
int build_stage_compute_job(cstate_draw_state *s, const cstate_job_request *r, cstate_draw_build *b, uint32_t stage,
                            const uint32_t local[3], const uint32_t counts[3], gpu_compute_job **out,
                            const link_variant **variant_out)
{
    int status = cstate_build_vertex_job(s, r, b, stage);
    if (status == CFRAME_OK)
        status = give_positions(b, b->vertex_job, b->invocations);
    if (status != CFRAME_OK)
        return status;
    return build_compute_stage_job(s, b, stage, VERTEX_SLOT, local, counts, out, variant_out);
}

int build_tess_draw(cstate_draw_state *s, const cstate_job_request *r, cstate_draw_build *b, uint32_t next);
int cstate_build_combined_tess_job(cstate_draw_state *s, const cstate_job_request *r, cstate_draw_build *b,
                            cstate_tess_draw &g);

/* Whether a tessellated draw's evaluation stage and tiler run as one
 * combined job: the request allows the combined path with its fragment
 * stage, and the program's evaluation stage has the position half the
 * job's vertex side runs (never with a geometry stage after it: the
 * linker then leaves the flag clear, and such draws take the geometry
 * path). The stage loop leaves the fragment stage to this job. */
bool combined_tess_qualifies(const cstate_job_request *r, const link_program_instance *program)
{
    return r->combined_allowed && !r->no_fragment && (program->flags & LINK_PROGRAM_COMBINED_TESS) &&
           (program->flags & LINK_PROGRAM_RASTERISES) && program->stages[LINK_SLOT_FRAGMENT] &&
           !(program->stage_mask & 1u << LINK_SLOT_GEOMETRY);
}

/* A draw through a geometry stage: the vertex job hands its outputs to the
 * geometry job, a compute job of one work group per input primitive and
 * instance (the stage's invocations each), whose vertices and indices the
 * tiler job draws as an indexed draw of 32-bit indices with restart. When
 * only the shader's run tells its output counts, the count variant's job
 * runs first over the same inputs and work groups, leaving what each
 * invocation emits where the driver words say. */
int cstate_build_geometry_jobs(cstate_draw_state *s, const cstate_job_request *r, cstate_draw_build *b, uint32_t next)
{
    cstate_geometry_draw &g = *r->geometry;
    g.count_job = g.output_job = g.tiler_job = NO_JOB;
    const uint32_t invocations = g.invocations ? g.invocations : 1u;
    if (g.vertices == 0 || g.index_count == 0 || !g.indices || !g.input || g.groups[0] == 0 || g.groups[1] == 0)
        return CFRAME_ERROR_INVALID;
    /* A row field wider than the rows: built for 2^row_bits, then set to
     * the rows (the field's place stays). */
    const uint32_t rows = g.row_bits && g.row_bits < 32 && (1u << g.row_bits) > g.groups[1] ? 1u << g.row_bits
                                                                                           : g.groups[1];
    const uint32_t local[3] = { invocations, 1, 1 }, counts[3] = { g.groups[0], rows, 1 };
    gpu_compute_job *job = nullptr;
    const link_variant *variant = nullptr;
    /* After tessellation the stage reads the evaluation job's outputs
     * through the domain's indices; its jobs follow the control and
     * evaluation jobs in the first block. */
    uint32_t at = VERTEX_SLOT;
    int status;
    if (r->tessellation) {
        status = build_tess_draw(s, r, b, LINK_SLOT_GEOMETRY);
        if (status != CFRAME_OK)
            return status;
        b->vertex_index = r->tessellation->evaluation_job;
        at += 2 * GPU_COMPUTE_JOB_BYTES;
        status = build_compute_stage_job(s, b, LINK_SLOT_GEOMETRY, at, local, counts, &job, &variant);
    } else {
        status = build_stage_compute_job(s, r, b, LINK_SLOT_GEOMETRY, local, counts, &job, &variant);
    }
    if (status != CFRAME_OK)
        return status;
    if (rows != g.groups[1]) {
        const uint32_t y = cstatep_bits(local[0]) + cstatep_bits(counts[0]), width = cstatep_bits(rows);
        const uint32_t mask = ((1u << width) - 1u) << y;
        job->job_dims = (job->job_dims & ~mask) | ((g.groups[1] - 1u) << y & mask);
    }

    cstate_varying_request v = {};
    v.producer = LINK_SLOT_GEOMETRY;
    v.consumer = next;
    v.vertex_count = g.vertices;
    v.pad_base = 0xFFFFFFFFu;
    v.view_count = 1;
    b->point_size_format = 0;
    b->point_sizes[0] = line_width_bits(s);
    if ((status = build_stage_outputs(s, &v, b, job)) != CFRAME_OK)
        return status;

    int32_t after = (int32_t)b->vertex_index;
    if (g.counted) {
        /* The count job: the output job's tables and work groups with the
         * count variant's shader and a push block of its own (the stage's
         * cached block is laid out for the output variant). */
        const link_variant *counting = cstate_stage_variant(s, LINK_SLOT_GEOMETRY, KEY_GEOMETRY_COUNT);
        if (!counting || !counting->shader)
            return CFRAME_ERROR_INVALID;
        gpu_compute_job *count = reinterpret_cast<gpu_compute_job *>(b->first_block + at + GPU_COMPUTE_JOB_BYTES);
        memcpy(count, job, GPU_COMPUTE_JOB_BYTES);
        cstatep_put(&count->dcd.rsd_address, cstatep_address(counting->shader));
        const link_stage_record *rec = cstatep_stage(s, LINK_SLOT_GEOMETRY);
        if (!rec->layout.push_in_default && counting->push_count && counting->push_layout) {
            cmem_hmem_handle h;
            status = cstatep_alloc(b->tables, &h, counting->push_size ? counting->push_size : 8u, 3);
            if (status == CFRAME_OK)
                status = cstate_fill_push_block(&rec->layout, counting, cframep_cpu(h.gpu_va));
            if (status != CFRAME_OK)
                return status;
            cstatep_put(&count->dcd.register_mapped_uniform_data_address, h.gpu_va);
        }
        uint32_t sizes[3];
        cstatep_variant_sizes(counting, sizes);
        g.count_job = cstate_job_list_append(b->list, CSTATE_KIND_COMPUTE, reinterpret_cast<uint8_t *>(count),
                                             r->second_pool, sizes[0], sizes[1], sizes[2], b->slots);
        if (g.count_job == NO_JOB)
            return CFRAME_ERROR_OUT_OF_MEMORY;
        if (!r->unchained && (status = cstate_job_add_dependency(b->list, g.count_job, after)) != CFRAME_OK)
            return status;
        after = (int32_t)g.count_job;
    }
    uint32_t sizes[3];
    cstatep_variant_sizes(variant, sizes);
    const uint32_t index = cstate_job_list_append(b->list, CSTATE_KIND_COMPUTE, reinterpret_cast<uint8_t *>(job),
                                                  r->second_pool, sizes[0], sizes[1], sizes[2], b->slots);
    if (index == NO_JOB)
        return CFRAME_ERROR_OUT_OF_MEMORY;
    g.output_job = index;
    if (!r->unchained && (status = cstate_job_add_dependency(b->list, index, (int32_t)b->vertex_index)) != CFRAME_OK)
        return status;
    if (after != (int32_t)b->vertex_index && !r->unchained &&
        (status = cstate_job_add_dependency(b->list, index, after)) != CFRAME_OK)
        return status;
    if (next != LINK_SLOT_FRAGMENT)
        return CFRAME_OK;

    /* The tiler draws the geometry job's output, every instance in it. */
    status = build_emitted_tiler_job(s, r, b, index, g.vertices, g.index_count, g.indices, g.draw_mode, &g.tiler_job);
    if (status != CFRAME_OK || g.layers < 2)
        return status;
    /* A layered framebuffer: the tiler job once per layer, each given its
     * layer's tiler context when the frame is submitted. */
    if (g.tiler_job == NO_JOB || b->list->jobs[g.tiler_job].descriptor != b->second_block)
        return CFRAME_ERROR_INVALID;
    for (uint32_t l = 1; l < g.layers; ++l)
        memcpy(b->second_block + (size_t)GPU_TILER_JOB_BYTES * l, b->second_block, GPU_TILER_JOB_BYTES);
    b->list->jobs[g.tiler_job].view = 0;
    b->list->jobs[g.tiler_job].count = g.layers;
    return CFRAME_OK;
}

/* The 16-byte buffer entry at `d`: a buffer of `stride`-byte elements. */
void put_buffer(uint8_t *d, uint64_t address, uint32_t stride, uint64_t size)
{
    const uint64_t top = cframep_get64(d, 0) & 0xFF00000000000000ull;
    cframep_put64(d, 0, top | (address & 0x00FFFFFFFFFFFFC0ull) | 1u);
    cframep_put32(d, 8, stride);
    cframep_put32(d, 12, (uint32_t)size);
}

/* The control job: one work group per patch and instance, its outputs
 * laid out for the evaluation stage. */
int cstate_build_tess_control_job(cstate_draw_state *s, const cstate_job_request *r, cstate_draw_build *b)
{
    cstate_tess_draw &g = *r->tessellation;
    g.control_job = g.evaluation_job = g.tiler_job = NO_JOB;
    g.levels = 0;
    g.level_stride = 0;
    if (!g.input || g.input_count == 0 || g.input_type == 0 || g.input_type > 3 || g.patches == 0 ||
        g.instances == 0 || g.invocations == 0 || g.vertices == 0 || g.index_count == 0 || !g.indices || !g.coords ||
        !g.patch_ids)
        return CFRAME_ERROR_INVALID;
    const uint64_t patches = (uint64_t)g.patches * g.instances, outputs = patches * g.invocations;
    if (outputs > 0xFFFFFFFFull)
        return CFRAME_ERROR_INVALID;
    /* The control job: one work group per patch and instance. */
    const uint32_t local[3] = { g.invocations, 1, 1 }, counts[3] = { g.patches, g.instances, 1 };
    gpu_compute_job *control = nullptr;
    const link_variant *variant = nullptr;
    int status = build_stage_compute_job(s, r, b, LINK_SLOT_TESS_CONTROL, local, counts, &control, &variant);
    if (status != CFRAME_OK)
        return status;

    cstate_varying_request v = {};
    v.producer = LINK_SLOT_TESS_CONTROL;
    v.consumer = LINK_SLOT_TESS_EVALUATION;
    const uint64_t laid = g.output_patches ? g.output_patches : patches;
    v.vertex_count = (uint32_t)(laid * g.invocations);
    v.instance_count = (uint32_t)laid;
    v.pad_base = 0xFFFFFFFFu;
    v.view_count = 1;
    if ((status = build_stage_outputs(s, &v, b, control)) != CFRAME_OK)
        return status;
    /* The levels the tessellating jobs read, and the evaluation stage's
     * per-point inputs: its coordinate and its patch. */
    const link_stage_record *rec = cstatep_stage(s, LINK_SLOT_TESS_CONTROL);
    uint8_t *buffers = b->varying_buffers ? cframep_cpu(b->varying_buffers) : nullptr;
    for (uint32_t i = 0; buffers && rec->output_buffers && i < rec->output_buffer_count; ++i) {
        uint8_t *d = buffers + 16ull * i;
        switch (rec->output_buffers[i].kind) {
        case 12:
            g.levels = cframep_get64(d, 0) & 0x00FFFFFFFFFFFFC0ull;
            g.level_stride = cframep_get32(d, 8);
            break;
        case 13: put_buffer(d, g.coords, 4, 4ull * g.vertices); break;
        case 7: put_buffer(d, g.patch_ids, 4, 4ull * g.vertices); break;
        default: break;
        }
    }
    /* The variant's stage word is the output vertex count; the work
     * group's storage is the program's. */
    uint32_t sizes[3];
    cstatep_variant_sizes(variant, sizes);
    sizes[2] = g.shared_bytes;
    g.control_job = cstate_job_list_append(b->list, CSTATE_KIND_COMPUTE, reinterpret_cast<uint8_t *>(control),
                                           r->second_pool, sizes[0], sizes[1], sizes[2], b->slots);
    if (g.control_job == NO_JOB)
        return CFRAME_ERROR_OUT_OF_MEMORY;
    if (!r->unchained &&
        (status = cstate_job_add_dependency(b->list, g.control_job, (int32_t)b->vertex_index)) != CFRAME_OK)
        return status;
    return CFRAME_OK;
}

/* The evaluation stage over the domain points and the tiler job over
 * their indices, or the combined job that is both. */
int cstate_build_tess_eval_job(cstate_draw_state *s, const cstate_job_request *r, cstate_draw_build *b, uint32_t next)
{
    cstate_tess_draw &g = *r->tessellation;
    int status;
    /* The evaluation stage and the tiler in one job. */
    if (next != LINK_SLOT_GEOMETRY && combined_tess_qualifies(r, cstatep_program(s)))
        return cstate_build_combined_tess_job(s, r, b, g);

    /* The evaluation stage: a vertex job over the domain points. */
    gpu_compute_job *evaluation =
        reinterpret_cast<gpu_compute_job *>(b->first_block + VERTEX_SLOT + GPU_COMPUTE_JOB_BYTES);
    memset(evaluation, 0, GPU_COMPUTE_JOB_BYTES);
    cstatep_header(evaluation)->type = CSTATE_JOB_VERTEX;
    evaluation->job_task_split = 5u << 26;
    evaluation->dcd.flags |= CSTATE_DCD_ALWAYS;
    status = cstate_invocation_encode(&evaluation->job_dims, &evaluation->job_dims_split, g.vertices, 0);
    if (status != CFRAME_OK)
        return status;
    cstatep_put(&evaluation->dcd.primary_attr_array_address, b->consumer_varyings);
    cstatep_put(&evaluation->dcd.primary_attr_buffer_array_address, b->varying_buffers);
    const link_variant *eval = cstate_stage_variant(s, LINK_SLOT_TESS_EVALUATION, 0);
    if (!eval || !eval->shader)
        return CFRAME_ERROR_INVALID;
    cstatep_put(&evaluation->dcd.rsd_address, cstatep_address(eval->shader));
    status = cstate_build_stage_resources(s, b->tables, LINK_SLOT_TESS_EVALUATION, eval, 0, &evaluation->dcd);
    if (status != CFRAME_OK)
        return status;
    cstate_varying_request v = {};
    v.producer = LINK_SLOT_TESS_EVALUATION;
    v.consumer = next;
    v.vertex_count = g.output_vertices ? g.output_vertices : g.vertices;
    v.pad_base = 0xFFFFFFFFu;
    v.view_count = 1;
    /* A geometry stage reads its primitives' vertex numbers: the domain's
     * indices, as the primitive job copies them. */
    if (next == LINK_SLOT_GEOMETRY && r->geometry) {
        v.index_address = r->geometry->input;
        v.index_count = r->geometry->input_count;
        v.geometry_vertices = r->geometry->per_primitive;
    }
    b->point_size_format = 0;
    b->point_sizes[0] = line_width_bits(s);
    b->positions[0] = 0;
    if ((status = build_stage_outputs(s, &v, b, evaluation)) != CFRAME_OK)
        return status;
    cstatep_put(&evaluation->dcd.vertex_position_array_address, b->positions[0]);
    /* Laid out for one point, the counting jobs place them with the rest. */
    if (next == LINK_SLOT_GEOMETRY &&
        (status = give_positions(b, evaluation, g.output_vertices ? g.output_vertices : g.vertices)) != CFRAME_OK)
        return status;
    /* A geometry stage numbers its primitives in their instance from the
     * points' patch numbers: its view of them is the domain's own. */
    const link_stage_record *evaluated = cstatep_stage(s, LINK_SLOT_TESS_EVALUATION);
    uint8_t *table = next == LINK_SLOT_GEOMETRY && b->varying_buffers ? cframep_cpu(b->varying_buffers) : nullptr;
    for (uint32_t i = 0; table && evaluated->output_buffers && i < evaluated->output_buffer_count; ++i)
        if (evaluated->output_buffers[i].kind == 7)
            put_buffer(table + 16ull * i, g.patch_ids, 4, 4ull * g.vertices);
    g.evaluation_job = cstate_job_list_append(b->list, CSTATE_KIND_VERTEX, reinterpret_cast<uint8_t *>(evaluation),
                                              r->second_pool, eval->sizes[0], eval->sizes[1], 0, b->slots);
    if (g.evaluation_job == NO_JOB)
        return CFRAME_ERROR_OUT_OF_MEMORY;
    if (!r->unchained &&
        (status = cstate_job_add_dependency(b->list, g.evaluation_job, (int32_t)g.control_job)) != CFRAME_OK)
        return status;
    if (next != LINK_SLOT_FRAGMENT)
        return CFRAME_OK;

    /* The tiler draws the domain points' indices. */
    return build_emitted_tiler_job(s, r, b, g.evaluation_job, g.vertices, g.index_count, g.indices, g.draw_mode,
                                   &g.tiler_job);
}

/* A draw through tessellation stages (cstate_tess_draw): the vertex job,
 * the control job over patches and instances, the evaluation stage as a
 * vertex job over the domain points the caller's jobs write, and the
 * tiler job over their indices. */
int build_tess_draw(cstate_draw_state *s, const cstate_job_request *r, cstate_draw_build *b, uint32_t next)
{
    const int status = cstate_build_tess_control_job(s, r, b);
    return status != CFRAME_OK ? status : cstate_build_tess_eval_job(s, r, b, next);
}

/* A combined vertex-and-tiler job: a tiler job's 256 bytes, then the
 * vertex side's draw descriptor. */
struct combined_job {
    gpu_tiler_job tiler;
    gpu_dcd vertex;
    gpu_uvec2 padding;
};
static_assert(sizeof(combined_job) == 384, "combined job");
static_assert(offsetof(combined_job, vertex) == 256, "combined job");

constexpr uint32_t REQUEST_BIT_5 = 1u << 5;
constexpr uint32_t KEY_POSITION = 0x100u;
constexpr uint32_t KEY_VARYING_HALVES = 0x60u; /* attribute half without pass-through outputs */
constexpr uint32_t PRIM_SECOND_SHADER = 1u << 18;
constexpr uint32_t SHADER_SECOND_CODE = 56;

/* Whether a draw runs as one combined job: the request allows it for one
 * view with its fragment stage, and the program allows it: its vertex
 * stage has the position half the GPU runs ahead of the rest (for
 * requests of bit 5, GLES's indexed draws, the varying programs too).
 * The job draws one range of indices, or the vertices of a non-indexed
 * draw in order, over one vertex range and has no tiler copies, so
 * several ranges, a fragment stage run per instance and stages between
 * vertex and fragment take the separate jobs. */
bool combined_qualifies(const cstate_draw_state *s, const cstate_job_request *r, const link_program_instance *program)
{
    if (!r->combined_allowed || r->view_count > 1 || s->single_pass_multiview || r->no_fragment)
        return false;
    if (!(program->flags & (r->flags & REQUEST_BIT_5 ? LINK_PROGRAM_COMBINED_ALT : LINK_PROGRAM_COMBINED)))
        return false;
    /* An indexed draw names its one index range; a non-indexed one names
     * none and no index type. */
    const bool indices = indexed_request(r) ? r->index_range_count == 1 : r->index_type == 0 && !r->index_info;
    return indices && r->range_count == 1 && (program->flags & LINK_PROGRAM_RASTERISES) &&
           program->stages[LINK_SLOT_FRAGMENT] && !(program->stage_mask & EMULATED_STAGES) &&
           !(fragment_per_instance(s) && r->instance_count > 1);
}

/* A combined job's sizes: the first two the larger of its vertex side's
 * and the draw state's maxima, the third its vertex side's. */
void combined_sizes(const cstate_draw_state *s, const link_variant *variant, cstate_draw_build *b)
{
    b->job_sizes[0] = variant->sizes[0] > s->shader_maxima[0] ? variant->sizes[0] : s->shader_maxima[0];
    b->job_sizes[1] = variant->sizes[1] > s->shader_maxima[1] ? variant->sizes[1] : s->shader_maxima[1];
    b->job_sizes[2] = variant->sizes[2];
}

int cstate_build_combined_job(cstate_draw_state *s, const cstate_job_request *r, cstate_draw_build *b)
{
    int status = count_vertices(r, b);
    if (status != CFRAME_OK)
        return status;
    cmem_hmem_handle h;
    if ((status = cstatep_alloc(b->jobs, &h, sizeof(combined_job), 6)) != CFRAME_OK)
        return status;
    combined_job *job = cstatep_at<combined_job>(h.gpu_va);
    memset(job, 0, sizeof(*job));
    gpu_tiler_job &t = job->tiler;
    gpu_dcd &v = job->vertex, &d = t.dcd;
    const cstate_draw_range &range = r->ranges[0];
    cstatep_header(job)->type = CSTATE_JOB_COMBINED;
    status = cstate_invocation_encode(&t.job_dims, &t.job_dims_split, b->vertex_count, r->instance_count);
    if (status != CFRAME_OK)
        return status;

    gpu_primitive_data &p = t.shared_primitive_data;
    memcpy(&p, s->primitive_template, sizeof(p));
    cstatep_set_bits(&p.primitive_flags, CSTATE_PRIM_MODE_SHIFT, 8, r->draw_mode);
    cstatep_set_bits(&p.primitive_flags, CSTATE_PRIM_INDEX_TYPE_SHIFT, 3, r->index_type);
    cstatep_set_bits(&p.primitive_flags, CSTATE_PRIM_TASK_SHIFT, 6, 5);
    const cstate_vertex_input *vertex_record = static_cast<const cstate_vertex_input *>(s->slots[CSTATE_RESOURCE_SLOTS].first);
    if (indexed_request(r)) {
        if ((status = index_primitive(r, vertex_record ? vertex_record->address : 0u, &p)) != CFRAME_OK)
            return status;
    } else {
        /* The range's vertices in order, as a non-indexed tiler job
         * draws them. */
        p.base_vertex_offset = 0;
        p.num_indices_minus_1 = b->vertex_count - 1;
    }

    /* The vertex side: its attributes, its outputs for the fragment side,
     * its position half and tables. */
    v.flags = CSTATE_DCD_ALWAYS;
    v.primary_attr_offset = (int32_t)range.first;
    if (r->instance_count)
        set_byte(&v.flags, 2, r->padded_count);
    if ((status = cstate_build_attribute_tables(s, b->tables, vertex_record, LINK_SLOT_VERTEX, &v)) != CFRAME_OK)
        return status;
    /* With key bit 5, the varying half without the pass-through
     * varyings, whose fragment side reads them from the attributes. */
    const bool layered = (s->variant_key & KEY_LAYERED) != 0;
    const link_variant *variant =
        cstate_stage_variant(s, LINK_SLOT_VERTEX, layered ? KEY_VARYING_HALVES : KEY_POSITION);
    if (!variant || !variant->shader)
        return CFRAME_ERROR_INVALID;
    cstate_varying_request outputs = vertex_outputs(s, r, b, LINK_SLOT_FRAGMENT);
    outputs.deferred = outputs.third_pool = r->second_pool;
    outputs.align64 = 1;
    if (layered)
        pass_through_tables(s, &v, range.first, &outputs);
    if ((status = cstate_build_varyings(s, &outputs, b)) != CFRAME_OK)
        return status;
    cstatep_put(&v.secondary_attr_array_address, b->producer_varyings);
    cstatep_put(&v.secondary_attr_buffer_array_address, b->varying_buffers);
    cstatep_put(&v.rsd_address, cstatep_address(variant->shader));
    uint64_t second_code;
    memcpy(&second_code, variant->shader + SHADER_SECOND_CODE, sizeof(second_code));
    if (second_code)
        p.primitive_flags |= PRIM_SECOND_SHADER;
    status = cstate_build_stage_resources(s, b->tables, LINK_SLOT_VERTEX, variant, r->instance_count, &v);
    if (status == CFRAME_OK)
        status = cstate_build_vertex_prejob(s, b->list, b->slots, &v);
    if (status != CFRAME_OK)
        return status;

    /* The fragment side, as a tiler job's. */
    memcpy(&d, &s->raster_word, 8);
    d.primitive_index_base_value = s->raster_word_high;
    d.flags |= CSTATE_DCD_ALWAYS;
    set_byte(&d.flags, 2, v.flags >> 16);
    if (b->fragment_input) {
        set_byte(&d.flags, 3, b->padded_count);
        p.primitive_flags |= 3u << CSTATE_PRIM_INDEX_SHIFT;
    }
    cstatep_put(&d.occlusion_query_result_address, s->occlusion_address);
    d.primary_attr_offset = (int32_t)range.first;
    if ((status = build_fragment_side(s, r, b, &t)) != CFRAME_OK)
        return status;

    combined_sizes(s, variant, b);
    b->vertex_variant = variant;
    const uint32_t index = cstate_job_list_append(b->list, CSTATE_KIND_COMBINED, reinterpret_cast<uint8_t *>(job),
                                                  r->second_pool, b->job_sizes[0], b->job_sizes[1], b->job_sizes[2],
                                                  b->slots);
    if (index == NO_JOB)
        return CFRAME_ERROR_OUT_OF_MEMORY;
    if (!r->unchained) {
        status = cstate_job_add_dependency(b->list, index, (int32_t)b->list->last_job);
        if (status == CFRAME_OK)
            status = cstate_job_add_dependency(b->list, index, (int32_t)b->slots->slots[CSTATE_KIND_VERTEX_PREJOB]);
        if (status != CFRAME_OK)
            return status;
        b->list->last_job = index;
    }
    return cstate_job_list_add_blends(s, b->list);
}

constexpr uint32_t KEY_EVALUATION_POSITION = 0x400u;

/* The combined job of a tessellated draw (kind 13), in place of the
 * evaluation job and the tiler job: its vertex side runs the evaluation
 * stage's position half (and the varying half its shader state names
 * after it) over the domain's points, reading the control stage's outputs
 * as the separate evaluation job does, and its tiler side draws the
 * domain's 32-bit indices with restart. Tessellation runs as compute jobs
 * here, so the job's invocation counts the domain's points and its
 * primitive names the domain's index list (the final tessellation job
 * writes both counts into the words it writes for the separate jobs). */
int cstate_build_combined_tess_job(cstate_draw_state *s, const cstate_job_request *r, cstate_draw_build *b,
                            cstate_tess_draw &g)
{
    cmem_hmem_handle h;
    int status = cstatep_alloc(b->jobs, &h, sizeof(combined_job), 6);
    if (status != CFRAME_OK)
        return status;
    combined_job *job = cstatep_at<combined_job>(h.gpu_va);
    memset(job, 0, sizeof(*job));
    gpu_tiler_job &t = job->tiler;
    gpu_dcd &v = job->vertex, &d = t.dcd;
    cstatep_header(job)->type = CSTATE_JOB_COMBINED;
    if ((status = cstate_invocation_encode(&t.job_dims, &t.job_dims_split, g.vertices, 0)) != CFRAME_OK)
        return status;

    gpu_primitive_data &p = t.shared_primitive_data;
    memcpy(&p, s->primitive_template, sizeof(p));
    cstatep_set_bits(&p.primitive_flags, CSTATE_PRIM_MODE_SHIFT, 8, g.draw_mode);
    cstatep_set_bits(&p.primitive_flags, CSTATE_PRIM_INDEX_TYPE_SHIFT, 3, 3);
    cstatep_set_bits(&p.primitive_flags, CSTATE_PRIM_RESTART_SHIFT, 2, 2);
    cstatep_set_bits(&p.primitive_flags, CSTATE_PRIM_TASK_SHIFT, 6, 5);
    p.primitive_restart_index = 0xFFFFFFFFu;
    p.base_vertex_offset = 0;
    p.num_indices_minus_1 = g.index_count - 1;
    cstatep_put(&p.index_array_address, g.indices);

    /* The vertex side: the position half over the control outputs. */
    const link_variant *variant = cstate_stage_variant(s, LINK_SLOT_TESS_EVALUATION, KEY_EVALUATION_POSITION);
    if (!variant || !variant->shader)
        return CFRAME_ERROR_INVALID;
    v.flags = CSTATE_DCD_ALWAYS;
    cstatep_put(&v.primary_attr_array_address, b->consumer_varyings);
    cstatep_put(&v.primary_attr_buffer_array_address, b->varying_buffers);
    cstatep_put(&v.rsd_address, cstatep_address(variant->shader));
    if ((status = cstate_build_stage_resources(s, b->tables, LINK_SLOT_TESS_EVALUATION, variant, 1, &v)) != CFRAME_OK)
        return status;
    cstate_varying_request outputs = {};
    outputs.producer = LINK_SLOT_TESS_EVALUATION;
    outputs.consumer = LINK_SLOT_FRAGMENT;
    outputs.vertex_count = g.output_vertices ? g.output_vertices : g.vertices;
    outputs.pad_base = 0xFFFFFFFFu;
    outputs.view_count = 1;
    outputs.align64 = 1;
    b->varying_table = nullptr;
    b->varying_table_bytes = 0;
    b->point_size_format = 0;
    b->point_sizes[0] = line_width_bits(s);
    b->positions[0] = 0;
    if ((status = cstate_build_varyings(s, &outputs, b)) != CFRAME_OK)
        return status;
    cstatep_put(&v.secondary_attr_array_address, b->producer_varyings);
    cstatep_put(&v.secondary_attr_buffer_array_address, b->varying_buffers);
    cstatep_put(&v.vertex_position_array_address, b->positions[0]);
    uint64_t second_code;
    memcpy(&second_code, variant->shader + SHADER_SECOND_CODE, sizeof(second_code));
    if (second_code)
        p.primitive_flags |= PRIM_SECOND_SHADER;

    /* The fragment side, as the separate tiler job's over the points. */
    memcpy(&d, &s->raster_word, 8);
    d.primitive_index_base_value = s->raster_word_high;
    d.flags |= CSTATE_DCD_ALWAYS;
    if (b->fragment_input) {
        set_byte(&d.flags, 3, b->padded_count);
        p.primitive_flags |= 3u << CSTATE_PRIM_INDEX_SHIFT;
    }
    cstatep_put(&d.occlusion_query_result_address, s->occlusion_address);
    cstate_job_request points = *r;
    points.instance_count = 0;
    if ((status = build_fragment_side(s, &points, b, &t)) != CFRAME_OK)
        return status;

    combined_sizes(s, variant, b);
    const uint32_t index =
        cstate_job_list_append(b->list, CSTATE_KIND_COMBINED_TESS, reinterpret_cast<uint8_t *>(job), r->second_pool,
                               b->job_sizes[0], b->job_sizes[1], b->job_sizes[2], b->slots);
    if (index == NO_JOB)
        return CFRAME_ERROR_OUT_OF_MEMORY;
    g.evaluation_job = g.tiler_job = index;
    if (!r->unchained) {
        status = cstate_job_add_dependency(b->list, index, (int32_t)g.control_job);
        if (status == CFRAME_OK)
            status = cstate_job_add_dependency(b->list, index, (int32_t)b->list->last_job);
        if (status != CFRAME_OK)
            return status;
        b->list->last_job = index;
    }
    return cstate_job_list_add_blends(s, b->list);
}

/* ---- Copying the previous draw ----
 *
 * An unchanged draw builds the bytes the draw before it built, except for
 * what it allocates for itself: its job block, its varying table when that
 * is an allocation of its own, its varying buffers and its vertex attribute
 * tables. So a draw keeps a snapshot of its jobs, and the next equal draw
 * copies it into allocations of its own, moves the addresses that point
 * into the snapshot's allocations into the new ones, and builds only the
 * attribute tables afresh (they copy the vertex record, which its holder
 * edits in place), and with them the copies of attribute buffers that
 * pass-through varyings read from the varying table.
 *
 * A kept draw is copied only while all of these hold; anything else builds
 * in full and keeps the new draw instead:
 *  - the draw state's change count is the one it was built at. Every setter
 *    counts: program, texture, sampler, buffer and block bindings, targets,
 *    raster and pipeline words, line width, discard, occlusion address,
 *    capture state, sysvals, built-in words, counter addresses, each unmap
 *    of a block or sampler that changed, the frame memory and a change of
 *    frame; a holder that edits a record in place past its generations calls
 *    cstate_note_change;
 *  - the request is byte-equal, its range and index information by value;
 *  - the vertex record's index address is the one it read;
 *  - the vertex and fragment layouts' generations (textures and samplers;
 *    uniforms, blocks and the push block) are the ones it read: uniform,
 *    sampler and block-binding changes move them;
 *  - no dirty mark the build consumes is set: the render-state and viewport
 *    bits are clear, the vertex and fragment stages' table bits are the ones
 *    it left (it kept the draw only with every table current; only setters,
 *    which count, and builds set them), and every target's render state is
 *    clean.
 * Only draws whose every allocation is known are kept: one range, one view,
 * a vertex and a fragment stage and nothing else, no pre-jobs, no tiler jobs
 * per instance, no fragment attribute tables, and
 * varying buffers of positions, point sizes, general outputs (capture
 * buffers too while they are built as general ones) or the kinds that take
 * nothing (no index, per-instance or per-view buffers).
 * The kept draw is also the last thing built on the draw state: every other
 * build (a dispatch, a rectangle list, another draw, a stage's tables, a
 * fragment state, varyings built for another caller) drops it, so the
 * caches it names and the values it read from them (blend descriptors,
 * size maxima) are its own. A build that fails keeps nothing. */

constexpr uint32_t MEMO_BLOCK = 0, MEMO_TABLE = 1, MEMO_BUFFERS = 2;
constexpr uint32_t MEMO_STAGES = 1u << LINK_SLOT_VERTEX | 1u << LINK_SLOT_FRAGMENT;
constexpr uint32_t MEMO_PREJOB_FLAGS = 0x3Fu; /* pre-job and pre-job push bits */
constexpr uint64_t MEMO_ADDRESS_BITS = 0x00FFFFFFFFFFFFC0ull;

inline const cstate_vertex_input *vertex_record_of(const cstate_draw_state *s)
{
    return static_cast<const cstate_vertex_input *>(s->slots[CSTATE_RESOURCE_SLOTS].first);
}

bool memo_fits(const cstate_draw_state *s, const cstate_job_request *r)
{
    const cstate_draw_memo &m = s->memo;
    if (!m.valid || m.changes != s->changes || m.frame_identity != s->frame_identity || m.program != s->program)
        return false;
    if (r->range_count != 1 || r->ranges[0].first != m.range[0] || r->ranges[0].last != m.range[1])
        return false;
    if ((r->index_info != nullptr) != (m.has_index != 0) ||
        (r->index_info && (r->index_info->first != m.index[0] || r->index_info->count != m.index[1])))
        return false;
    cstate_job_request key;
    cstatep_memo_request(r, &key);
    if (memcmp(&key, m.request, sizeof(key)) != 0)
        return false;
    if ((s->dirty & (CSTATE_DIRTY_RENDER | CSTATE_DIRTY_VIEWPORT)) ||
        cstatep_stage_dirty_bits(s, MEMO_STAGES) != m.stage_dirty)
        return false;
    const cstate_vertex_input *record = vertex_record_of(s);
    if (record != m.vertex_record || (record && record->address != m.index_address))
        return false;
    const link_program_instance *program = cstatep_program(s);
    const link_stage_record *stages[2] = { program->stages[LINK_SLOT_VERTEX], program->stages[LINK_SLOT_FRAGMENT] };
    for (uint32_t i = 0; i < 2; ++i)
        if (stages[i]->layout.generation != m.generations[i][0] ||
            stages[i]->layout.uniform_generation != m.generations[i][1])
            return false;
    const uint32_t targets = s->target_count < CSTATE_TARGETS ? s->target_count : CSTATE_TARGETS;
    for (uint32_t t = 0; t < targets; ++t) {
        const render_state *state = static_cast<const render_state *>(s->render_states[t]);
        if (state && state->dirty)
            return false;
    }
    return true;
}

/* Whether a draw just built may be kept: every allocation it made is one
 * the copy makes too. */
bool memo_keepable(const cstate_draw_state *s, const cstate_job_request *r, const link_program_instance *program,
                   const cstate_draw_build *b)
{
    if (r->kind != CSTATE_REQUEST_DRAW || r->range_count != 1 || r->geometry || r->tessellation ||
        views_of(s, r) != 1 || s->single_pass_multiview || b->index_address ||
        (program->stage_mask & ~MEMO_STAGES) != 0 || r->no_fragment ||
        !(program->flags & LINK_PROGRAM_RASTERISES))
        return false;
    const link_stage_record *vertex = program->stages[LINK_SLOT_VERTEX];
    const link_stage_record *fragment = program->stages[LINK_SLOT_FRAGMENT];
    if (!vertex || !fragment || ((vertex->flags | fragment->flags) & MEMO_PREJOB_FLAGS) ||
        (fragment->flags2 & (LINK_STAGE_PER_INSTANCE | LINK_STAGE_SHADER_PREJOB)) || fragment->layout.attribute_count)
        return false;
    for (uint32_t i = 0; vertex->output_buffers && i < vertex->output_buffer_count; ++i)
        switch (vertex->output_buffers[i].kind) {
        case 0: case 1: case 2: case 3: case 4: case 8: break;
        /* Capture buffers are general ones while a capture job copies
         * them (the flag counts as a change). */
        case 9: case 10:
            if (!s->xfb_overflow)
                return false;
            break;
        default: return false;
        }
    return true;
}

/* Which per-draw allocation `value` points into, or -1. */
int memo_target(const cstate_draw_memo &m, const uint64_t old[3], uint64_t value)
{
    if (value - old[MEMO_BLOCK] < m.block_bytes)
        return MEMO_BLOCK;
    if (m.table_bytes && value - old[MEMO_TABLE] < m.table_bytes)
        return MEMO_TABLE;
    /* A buffer of no bytes sits at the block's end. */
    if (m.buffer_bytes && value - old[MEMO_BUFFERS] <= m.buffer_bytes)
        return MEMO_BUFFERS;
    return -1;
}

/* Records the address field at snapshot offset `at` when it points into one
 * of the draw's allocations; false when the patches are full. */
bool memo_patch(cstate_draw_memo &m, const uint64_t old[3], uint32_t at, uint64_t mask)
{
    uint64_t value;
    memcpy(&value, m.bytes + at, sizeof(value));
    const int target = memo_target(m, old, value & mask);
    if (target < 0)
        return true;
    if (m.patch_count == CSTATE_MEMO_PATCHES)
        return false;
    m.patches[m.patch_count++] = { (uint16_t)at, (uint8_t)target, 0 };
    return true;
}

bool memo_patch_dcd(cstate_draw_memo &m, const uint64_t old[3], uint32_t dcd)
{
    return memo_patch(m, old, dcd + offsetof(gpu_dcd, vertex_position_array_address), ~0ull) &&
           memo_patch(m, old, dcd + offsetof(gpu_dcd, secondary_attr_buffer_array_address), ~0ull) &&
           memo_patch(m, old, dcd + offsetof(gpu_dcd, secondary_attr_array_address), ~0ull);
}

/* Keeps the draw just built: `block` of `block_bytes` holds its jobs (the
 * tiler job at `tiler_at`, the vertex side's descriptor at `vertex_dcd`). */
void memo_keep(cstate_draw_state *s, const cstate_job_request *r, const cstate_draw_build *b, const uint8_t *block,
               uint32_t block_bytes, uint32_t tiler_at, uint32_t vertex_dcd, bool combined, const uint32_t sizes[3])
{
    cstate_draw_memo &m = s->memo;
    const bool own_table = b->table && b->table_bytes &&
                           (b->table < block || b->table >= block + block_bytes);
    const uint64_t table_bytes = own_table ? b->table_bytes : 0u;
    if (block_bytes + table_bytes > CSTATE_MEMO_BYTES)
        return;
    m.combined = combined;
    m.table_pool = combined && r->second_pool;
    m.patch_count = 0;
    m.block_bytes = block_bytes;
    m.table_bytes = (uint32_t)table_bytes;
    m.buffer_bytes = b->buffer_bytes;
    m.tiler_at = tiler_at;
    m.vertex_dcd = vertex_dcd;
    memcpy(m.sizes, sizes, sizeof(m.sizes));
    memcpy(m.tiler_sizes, s->shader_maxima, sizeof(m.tiler_sizes));
    memcpy(m.bytes, block, block_bytes);
    if (table_bytes)
        memcpy(m.bytes + block_bytes, b->table, table_bytes);
    const uint64_t old[3] = { cstatep_address(block), cstatep_address(b->table), b->buffer_memory };
    memcpy(m.old, old, sizeof(m.old));
    /* The vertex side's outputs, the tiler's inputs, and the buffer
     * descriptors' addresses. */
    bool fits = memo_patch_dcd(m, old, vertex_dcd) && memo_patch_dcd(m, old, tiler_at + offsetof(gpu_tiler_job, dcd));
    if (fits && b->point_size_format)
        fits = memo_patch(m, old, tiler_at + offsetof(gpu_tiler_job, point_size_array_pointer), ~0ull);
    const link_stage_record *vertex = cstatep_stage(s, LINK_SLOT_VERTEX);
    const uint32_t buffers = vertex->output_buffers ? vertex->output_buffer_count : 0u;
    const uint32_t table_at = own_table ? block_bytes : (uint32_t)(b->table - block);
    for (uint32_t i = 0; fits && b->table && i < buffers; ++i)
        fits = memo_patch(m, old, table_at + 16 * i, MEMO_ADDRESS_BITS);
    if (!fits)
        return;
    m.table_at = table_at;
    m.pass_through = b->pass_through;
    cstatep_memo_request(r, reinterpret_cast<cstate_job_request *>(m.request));
    m.range[0] = r->ranges[0].first;
    m.range[1] = r->ranges[0].last;
    m.has_index = r->index_info != nullptr;
    m.index[0] = r->index_info ? r->index_info->first : 0u;
    m.index[1] = r->index_info ? r->index_info->count : 0u;
    const cstate_vertex_input *record = vertex_record_of(s);
    m.vertex_record = record;
    const cstate_fragment_link &link = s->fragment_link;
    m.variants[0] = b->vertex_variant;
    m.variants[1] = s->fragment_variant == &link.variants[1] ? link.selected[1] : link.selected[0];
    if (!cstatep_stage_tables_current(s, LINK_SLOT_VERTEX, m.variants[0]) ||
        !cstatep_stage_tables_current(s, LINK_SLOT_FRAGMENT, m.variants[1]))
        return;
    m.stage_dirty = cstatep_stage_dirty_bits(s, MEMO_STAGES);
    m.index_address = record ? record->address : 0u;
    const link_program_instance *program = cstatep_program(s);
    const link_stage_record *stages[2] = { program->stages[LINK_SLOT_VERTEX], program->stages[LINK_SLOT_FRAGMENT] };
    for (uint32_t i = 0; i < 2; ++i) {
        m.generations[i][0] = stages[i]->layout.generation;
        m.generations[i][1] = stages[i]->layout.uniform_generation;
    }
    m.program = s->program;
    m.frame_identity = s->frame_identity;
    m.changes = s->changes;
    m.valid = 1;
}

/* The kept draw copied into allocations of this draw, its jobs appended as
 * the build appends them (no pre-job is due: a kept draw has none). */
int copy_kept_draw(cstate_draw_state *s, const cstate_job_request *r, cstate_job_list *list, cstate_job_slots *slots)
{
    const cstate_draw_memo &m = s->memo;
    cframe_frame_memory *memory = s->frame_memory;
    cmem_hmem_handle h;
    int status = cstatep_alloc(cstatep_job_allocator(s, r), &h, m.block_bytes, 6);
    if (status != CFRAME_OK)
        return status;
    uint8_t *block = cframep_cpu(h.gpu_va);
    int64_t delta[3] = { (int64_t)(h.gpu_va - m.old[MEMO_BLOCK]), 0, 0 };
    uint8_t *table = nullptr;
    if (m.table_bytes) {
        if ((status = cstatep_alloc(m.table_pool ? &memory->gpu_alloc_3 : &memory->gpu_alloc_1, &h, m.table_bytes,
                                    5)) != CFRAME_OK)
            return status;
        table = cframep_cpu(h.gpu_va);
        delta[MEMO_TABLE] = (int64_t)(h.gpu_va - m.old[MEMO_TABLE]);
    }
    if (m.buffer_bytes) {
        if ((status = cstatep_alloc(&memory->gpu_alloc_2, &h, m.buffer_bytes, 6)) != CFRAME_OK)
            return status;
        delta[MEMO_BUFFERS] = (int64_t)(h.gpu_va - m.old[MEMO_BUFFERS]);
    }
    const uint32_t block_bytes = m.block_bytes;
    memcpy(block, m.bytes, block_bytes);
    if (table)
        memcpy(table, m.bytes + block_bytes, m.table_bytes);
    /* Offsets past the block are the table's. */
    const cstate_memo_patch *patches = m.patches;
    for (uint32_t i = 0, n = m.patch_count; i < n; ++i) {
        const cstate_memo_patch p = patches[i];
        uint8_t *at = p.at < block_bytes ? block + p.at : table + (p.at - block_bytes);
        uint64_t value;
        memcpy(&value, at, sizeof(value));
        value += (uint64_t)delta[p.target];
        memcpy(at, &value, sizeof(value));
    }
    gpu_dcd *vertex = reinterpret_cast<gpu_dcd *>(block + m.vertex_dcd);
    if ((status = cstate_build_attribute_tables(s, &memory->gpu_alloc_1, vertex_record_of(s), LINK_SLOT_VERTEX,
                                                vertex)) != CFRAME_OK)
        return status;
    /* Pass-through varyings read the attribute buffers, which the vertex
     * record names as it is now. */
    if (m.pass_through) {
        cstate_varying_request v = {};
        pass_through_tables(s, vertex, m.range[0], &v);
        if ((status = cstatep_copy_pass_through(s, &v, table ? table : block + m.table_at)) != CFRAME_OK)
            return status;
    }

    const uint32_t last = list->last_job;
    const uint32_t first = cstate_job_list_append(list, m.combined ? CSTATE_KIND_COMBINED : CSTATE_KIND_VERTEX, block,
                                                  r->second_pool, m.sizes[0], m.sizes[1], m.sizes[2], slots);
    if (first == NO_JOB)
        return CFRAME_ERROR_OUT_OF_MEMORY;
    uint32_t final = first;
    if (!m.combined) {
        final = cstate_job_list_append(list, CSTATE_KIND_TILER, block + m.tiler_at, 0, m.tiler_sizes[0],
                                       m.tiler_sizes[1], 0, slots);
        if (final == NO_JOB)
            return CFRAME_ERROR_OUT_OF_MEMORY;
    }
    if (!r->unchained) {
        if (!m.combined && (status = cstate_job_add_dependency(list, final, (int32_t)first)) != CFRAME_OK)
            return status;
        if ((status = cstate_job_add_dependency(list, final, (int32_t)last)) != CFRAME_OK)
            return status;
        list->last_job = final;
    }
    return cstate_job_list_add_blends(s, list);
}

} // namespace

int cstate_build_draw_jobs(cstate_draw_state *s, const cstate_job_request *r, cstate_job_list *list,
                            cstate_job_slots *slots)
{
    const link_program_instance *program = cstatep_program(s);
    if (!program || !r->ranges || r->range_count == 0)
        return CFRAME_ERROR_INVALID;
    const uint32_t emulated = program->stage_mask & EMULATED_STAGES;
    const bool single = views_of(s, r) == 1 && r->range_count == 1;
    /* Tessellation followed by a geometry stage builds as a geometry draw
     * whose input is the tessellation's. */
    const bool geometry = single && r->geometry &&
                          (emulated == 1u << LINK_SLOT_GEOMETRY ||
                           (emulated == EMULATED_STAGES && r->tessellation));
    const bool tessellation = single && !geometry && emulated == TESS_STAGES && r->tessellation;
    if ((program->stage_mask & EMULATED_STAGES) && !geometry && !tessellation) {
        cdbg_print_module_info("CFRAME", " draws with tessellation or geometry stages of this form are not built\n");
        return CFRAME_ERROR_INVALID;
    }
    uint32_t mask = program->stage_mask | 1u << 6;
    if (r->no_fragment || !(program->flags & LINK_PROGRAM_RASTERISES) ||
        (r->combined_allowed && (program->flags & LINK_PROGRAM_COMBINED_TESS)))
        mask &= ~(1u << LINK_SLOT_FRAGMENT);
    const uint32_t views = views_of(s, r);
    if (views > CSTATE_MAX_VIEWS)
        return CFRAME_ERROR_INVALID;

    if (memo_fits(s, r)) {
        ++s->copied_draws;
        const int status = copy_kept_draw(s, r, list, slots);
        if (r->second_pool)
            list->extended = 1;
        if (status == CFRAME_OK)
            cstate_job_list_set_bounds(s, list);
        return status;
    }
    s->memo.valid = 0;
    cstate_draw_build b = {};
    b.list = list;
    b.slots = slots;
    b.tables = &s->frame_memory->gpu_alloc_1;
    b.jobs = cstatep_job_allocator(s, r);
    b.vertex_index = NO_JOB;
    b.point_sizes[0] = line_width_bits(s);
    const uint32_t first_job = list->job_count;
    if (!geometry && !tessellation && combined_qualifies(s, r, program)) {
        const int status = cstate_build_combined_job(s, r, &b);
        if (r->second_pool)
            list->extended = 1;
        if (status != CFRAME_OK)
            return status;
        cstate_job_list_set_bounds(s, list);
        if (list->job_count == first_job + 1 && memo_keepable(s, r, program, &b)) {
            memo_keep(s, r, &b, list->jobs[first_job].descriptor, sizeof(combined_job), 0,
                      offsetof(combined_job, vertex), true, b.job_sizes);
        }
        return status;
    }
    const uint32_t next = (mask >> LINK_SLOT_FRAGMENT) & 1u ? (uint32_t)LINK_SLOT_FRAGMENT : 6u;
    /* The varying descriptor tables share the job block when both come from
     * the frame's first allocator (32-byte aligned after the 64-byte jobs). */
    uint64_t table_bytes = 0;
    if (b.jobs == b.tables && !geometry && !tessellation) {
        const int status = cstate_varying_table_bytes(s, LINK_SLOT_VERTEX, next, views, &table_bytes);
        if (status != CFRAME_OK)
            return status;
    }
    cmem_hmem_handle h;
    const uint32_t tilers = geometry && r->geometry->layers > 1 ? r->geometry->layers : views;
    if (tilers > MAX_LAYERED_TILERS)
        return CFRAME_ERROR_INVALID;
    const uint64_t tiler_bytes = (uint64_t)GPU_TILER_JOB_BYTES * tilers;
    /* The geometry jobs between the vertex and tiler jobs: the output
     * job, and before it the count job when counted. */
    uint32_t geometry_jobs = geometry ? (r->geometry->counted ? 2u : 1u) : tessellation ? 2u : 0u;
    if (geometry && r->tessellation)
        geometry_jobs += 2u;
    const uint32_t first_bytes = VERTEX_SLOT + geometry_jobs * GPU_COMPUTE_JOB_BYTES;
    int status = cstatep_alloc(b.jobs, &h, first_bytes + tiler_bytes + table_bytes, 6);
    if (status != CFRAME_OK)
        return status;
    b.first_block = cframep_cpu(h.gpu_va);
    b.second_block = b.first_block + first_bytes;
    memset(b.second_block, 0, tiler_bytes);
    if (table_bytes) {
        b.varying_table = b.second_block + tiler_bytes;
        b.varying_table_bytes = table_bytes;
    }

    if (geometry) {
        status = cstate_build_geometry_jobs(s, r, &b, next);
    } else if (tessellation) {
        status = build_tess_draw(s, r, &b, next);
    } else {
        status = cstate_build_vertex_job(s, r, &b, next);
        if (status == CFRAME_OK && next == LINK_SLOT_FRAGMENT)
            status = cstate_build_tiler_job(s, r, &b);
    }
    if (r->second_pool)
        list->extended = 1;
    if (status != CFRAME_OK)
        return status;
    cstate_job_list_set_bounds(s, list);
    if (!geometry && !tessellation && next == LINK_SLOT_FRAGMENT && list->job_count == first_job + 2 &&
        list->jobs[first_job].descriptor == b.first_block && memo_keepable(s, r, program, &b)) {
        memo_keep(s, r, &b, b.first_block, (uint32_t)(first_bytes + tiler_bytes + table_bytes), first_bytes,
                  offsetof(gpu_compute_job, dcd), false, b.job_sizes);
    }
    return status;
}
