/* The jobs of a draw: a vertex job and a tiler job that rasterises with the
 * fragment stage, laid out in one block, with their resource tables and
 * the varyings between them; tiler copies per instance (each with its own
 * push block) and per view; vertex and tiler copies per draw range.
 * Programs with tessellation or geometry stages, layered vertex inputs and
 * the combined vertex-and-tiler job are not built here yet: such draws
 * return 3, or take the separate vertex and tiler jobs. */
#include "cframe/src/zuno_cframe_jobs.h"
#include "cdbg/zuno_cdbg.h"

#include <string.h>

namespace {

constexpr uint32_t NO_JOB = 0xFFFFFFFFu;
constexpr uint32_t VERTEX_SLOT = 192;
constexpr uint32_t TILER_BYTES = 256;
constexpr uint32_t INSTANCE_PUSH_STRIDE = 512;
constexpr uint32_t KEY_LAYERED = 1u << 5;
constexpr uint32_t EMULATED_STAGES = 1u << LINK_SLOT_TESS_CONTROL | 1u << LINK_SLOT_TESS_EVALUATION |
                                     1u << LINK_SLOT_GEOMETRY;

uint32_t index_bytes(uint32_t type)
{
    static const uint32_t bytes[4] = { 0, 1, 2, 4 };
    return type < 4 ? bytes[type] : 0u;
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

void set_byte(uint32_t *word, uint32_t byte, uint32_t value)
{
    *word = (*word & ~(0xFFu << (8 * byte))) | (value & 0xFFu) << (8 * byte);
}

int build_vertex_job(cstate_draw_state *s, const cstate_job_request *r, cstate_draw_build *b, uint32_t next)
{
    const cstate_draw_range &range = r->ranges[0];
    if (range.last < range.first)
        return CFRAME_ERROR_INVALID;
    b->vertex_count = range.last - range.first + 1;
    b->invocations = cstate_padded_invocations(r);
    if (b->invocations > 0xFFFFFFFFull)
        return CFRAME_ERROR_INVALID;
    cstate_compute_job *job = reinterpret_cast<cstate_compute_job *>(b->first_block);
    b->vertex_job = job;
    memset(job, 0, sizeof(*job));
    job->header.type = CSTATE_JOB_VERTEX;
    job->task_split = 5u << 26;
    job->draw.flags |= CSTATE_DCD_ALWAYS;
    job->draw.first_vertex = range.first;
    int status = cstate_invocation_encode(&job->invocation, b->vertex_count, r->instance_count);
    if (status != CFRAME_OK)
        return status;
    if (r->instance_count)
        set_byte(&job->draw.flags, 2, r->padded_count);
    const cstate_vertex_input *attributes = static_cast<const cstate_vertex_input *>(s->slots[CSTATE_RESOURCE_SLOTS].first);
    status = cstate_build_attribute_tables(s, b->tables, attributes, LINK_SLOT_VERTEX, &job->draw);
    if (status != CFRAME_OK)
        return status;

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
    status = cstate_build_varyings(s, &v, b);
    if (status != CFRAME_OK)
        return status;
    job->draw.varyings = b->producer_varyings;
    job->draw.varying_buffers = b->varying_buffers;

    const link_variant *variant = cstate_stage_variant(s, LINK_SLOT_VERTEX, s->variant_key & KEY_LAYERED);
    if (!variant || !variant->shader)
        return CFRAME_ERROR_INVALID;
    job->draw.shader = cstatep_address(variant->shader);
    status = cstate_build_stage_resources(s, b->tables, LINK_SLOT_VERTEX, variant, r->instance_count, &job->draw);
    if (status == CFRAME_OK)
        status = cstate_build_vertex_prejob(s, b->list, b->slots, &job->draw);
    if (status != CFRAME_OK)
        return status;
    b->vertex_index = cstate_job_list_append(b->list, CSTATE_KIND_VERTEX, reinterpret_cast<uint8_t *>(job),
                                             r->second_pool, variant->sizes[0], variant->sizes[1], 0, b->slots);
    if (b->vertex_index == NO_JOB)
        return CFRAME_ERROR_OUT_OF_MEMORY;
    if (!r->unchained) {
        status = cstate_job_add_dependency(b->list, b->vertex_index, (int32_t)b->slots->slots[CSTATE_KIND_VERTEX_PREJOB]);
        if (status != CFRAME_OK)
            return status;
    }

    /* Further ranges: a copy of the job each, attributes rebased. */
    for (uint32_t i = 1; i < r->range_count; ++i) {
        const cstate_draw_range &ri = r->ranges[i];
        if (ri.last < ri.first)
            return CFRAME_ERROR_INVALID;
        cmem_hmem_handle h;
        status = cstatep_alloc(b->tables, &h, sizeof(cstate_compute_job), 6);
        if (status != CFRAME_OK)
            return status;
        cstate_compute_job *copy = cstatep_at<cstate_compute_job>(h.gpu_va);
        *copy = *job;
        copy->draw.first_vertex = ri.first;
        status = cstate_invocation_encode(&copy->invocation, ri.last - ri.first + 1, r->instance_count);
        const link_stage_record *vertex = cstatep_stage(s, LINK_SLOT_VERTEX);
        const uint32_t a = vertex->layout.attribute_count;
        if (status == CFRAME_OK && a && job->draw.attributes) {
            status = cstatep_alloc(b->tables, &h, 8ull * a, 5);
            if (status == CFRAME_OK) {
                uint32_t(*rebased)[2] = cstatep_at<uint32_t[2]>(h.gpu_va);
                memcpy(rebased, cframep_cpu(job->draw.attributes), 8ull * a);
                cstate_rebase_attributes(a, rebased, cframep_cpu(job->draw.attribute_buffers),
                                         (int64_t)ri.first - (int64_t)range.first);
                copy->draw.attributes = h.gpu_va;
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

int build_tiler_job(cstate_draw_state *s, const cstate_job_request *r, cstate_draw_build *b)
{
    cstate_tiler_job *job = reinterpret_cast<cstate_tiler_job *>(b->second_block);
    cstate_draw_descriptor &d = job->draw;
    memcpy(&d, &s->raster_word, 8);
    d.raster_tail = s->raster_word_high;
    const bool per_instance = fragment_per_instance(s) && r->instance_count > 1;
    const uint32_t span_first = r->ranges[0].first, span_last = r->ranges[r->range_count - 1].last;
    if (span_last < span_first)
        return CFRAME_ERROR_INVALID;
    int status = cstate_invocation_encode(&job->invocation, span_last - span_first + 1,
                                          per_instance ? 0u : r->instance_count);
    if (status != CFRAME_OK)
        return status;
    if (r->instance_count && !per_instance)
        set_byte(&d.flags, 2, r->padded_count);
    cstate_primitive &p = job->primitive;
    static_assert(sizeof(s->primitive_template) == sizeof(cstate_primitive), "primitive template");
    memcpy(&p, s->primitive_template, sizeof(p));
    if (!per_instance && b->fragment_input) {
        set_byte(&d.flags, 3, b->padded_count);
        p.index_flags |= 0x60u;
    }
    job->header.type = CSTATE_JOB_TILER;
    d.flags |= CSTATE_DCD_ALWAYS;
    p.flags = (uint16_t)((p.flags & ~(0x3Fu << CSTATE_PRIM_TASK_SHIFT)) | 6u << CSTATE_PRIM_TASK_SHIFT);
    d.occlusion = s->occlusion_address;
    d.first_vertex = r->ranges[0].first;
    const cstate_vertex_input *vertex_record = static_cast<const cstate_vertex_input *>(s->slots[CSTATE_RESOURCE_SLOTS].first);
    const bool indexed = r->index_type && r->index_info;
    if (indexed) {
        const uint64_t base = vertex_record ? vertex_record->address : 0u;
        p.indices = base + (uint64_t)r->index_info->first * index_bytes(r->index_type);
        if (r->index_info->count == 0)
            return CFRAME_ERROR_INVALID;
        p.index_count_m1 = r->index_info->count - 1;
        p.flags = (uint16_t)((p.flags & ~(3u << CSTATE_PRIM_RESTART_SHIFT)) | (r->restart_mode & 3u) << CSTATE_PRIM_RESTART_SHIFT);
        p.base_vertex = r->base_index - r->ranges[0].first;
    } else {
        p.base_vertex = 0;
        p.index_count_m1 = b->vertex_count - 1;
    }
    p.draw_mode = (uint8_t)r->draw_mode;
    p.index_flags = (uint8_t)((p.index_flags & ~7u) | (r->index_type & 7u));
    if (r->descriptor_bit)
        d.flags |= CSTATE_DCD_BIT11;
    d.position = b->positions[0];
    d.flags |= CSTATE_DCD_FRAGMENT;
    p.index_flags = (uint8_t)((p.index_flags & ~0x18u) | (b->point_size_format & 3u) << 3);
    job->point_size = b->point_size_format ? b->point_sizes[0] : (uint32_t)b->point_sizes[0];
    d.varyings = b->consumer_varyings;
    d.varying_buffers = b->varying_buffers;

    const cstate_vertex_input *images = static_cast<const cstate_vertex_input *>(s->slots[CSTATE_RESOURCE_SLOTS].second);
    const link_stage_record *fragment = cstatep_stage(s, LINK_SLOT_FRAGMENT);
    if (fragment && fragment->layout.attribute_count) {
        status = cstate_build_attribute_tables(s, b->tables, images, LINK_SLOT_FRAGMENT, &d);
        if (status != CFRAME_OK)
            return status;
    }
    status = cstatep_build_fragment_side(s, b->tables, &d, r->instance_count);
    if (status == CFRAME_OK)
        status = cstate_build_point_prejob(s, r->instance_count, b->list, b->slots, &d);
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

    /* Further draw ranges (or index ranges): a copy of the job each. */
    const uint32_t ranges = indexed ? r->index_range_count : r->range_count;
    for (uint32_t k = 1; k < ranges; ++k) {
        cmem_hmem_handle h;
        status = cstatep_alloc(b->tables, &h, TILER_BYTES, 6);
        if (status != CFRAME_OK)
            return status;
        cstate_tiler_job *copy = cstatep_at<cstate_tiler_job>(h.gpu_va);
        *copy = *job;
        if (indexed) {
            const cstate_index_info &ik = r->index_info[k];
            if (ik.count == 0)
                return CFRAME_ERROR_INVALID;
            copy->primitive.indices = p.indices + ((int64_t)ik.first - (int64_t)r->index_info[0].first) *
                                                      (int64_t)index_bytes(r->index_type);
            copy->primitive.index_count_m1 = ik.count - 1;
        } else {
            const cstate_draw_range &rk = r->ranges[k];
            copy->primitive.base_vertex = rk.first;
            copy->primitive.index_count_m1 = rk.last - rk.first;
        }
        if (k == 1)
            job->header.flags |= CFRAME_JOB_FLAG_BARRIER;
        status = append_tiler(s, r, b, reinterpret_cast<uint8_t *>(copy), r->tiler_kind, -1, true, &index);
        if (status != CFRAME_OK)
            return status;
    }

    /* One job per instance, each with its own 512-byte push block. */
    if (per_instance) {
        const uint64_t bytes = (uint64_t)(r->instance_count - 1) * TILER_BYTES;
        cmem_hmem_handle h;
        status = cstatep_alloc(b->tables, &h, bytes, 6);
        if (status != CFRAME_OK)
            return status;
        const uint32_t padded = (2u * (r->padded_count >> 5) + 1) << (r->padded_count & 31u);
        for (uint32_t i = 1; i < r->instance_count; ++i) {
            cstate_tiler_job *copy = cstatep_at<cstate_tiler_job>(h.gpu_va + (uint64_t)(i - 1) * TILER_BYTES);
            *copy = *job;
            if (job->draw.push) /* a per-instance push block: one 512-byte slot each */
                copy->draw.push = job->draw.push + (uint64_t)INSTANCE_PUSH_STRIDE * i;
            const uint32_t shift = i * padded;
            copy->primitive.base_vertex = (indexed ? r->base_index - r->ranges[0].first : 0u) + shift;
            copy->invocation.word = b->vertex_count - 1 + shift;
            copy->invocation.shifts_a = 0;
            copy->invocation.shifts_b = 0x2800;
            status = append_tiler(s, r, b, reinterpret_cast<uint8_t *>(copy), r->tiler_kind, -1, true, &index);
            if (status != CFRAME_OK)
                return status;
        }
    }

    /* One tiler job per view reads its view's positions and varyings. */
    const uint32_t views = views_of(s, r);
    for (uint32_t v = 1; v < views && v < CSTATE_MAX_VIEWS; ++v) {
        cstate_tiler_job *copy = reinterpret_cast<cstate_tiler_job *>(b->second_block + (size_t)TILER_BYTES * v);
        *copy = *reinterpret_cast<const cstate_tiler_job *>(b->list->jobs[index].descriptor);
        copy->draw.position = b->positions[v];
        if (b->point_size_format)
            copy->point_size = b->point_sizes[v];
        if (copy->draw.varyings)
            copy->draw.varyings += 8ull * b->consumer_count * v;
        status = append_tiler(s, r, b, reinterpret_cast<uint8_t *>(copy), CSTATE_KIND_TILER, -1, false, &index);
        if (status != CFRAME_OK)
            return status;
        b->list->jobs[index].view = v;
    }
    return CFRAME_OK;
}

} // namespace

int cstatep_build_draw_jobs(cstate_draw_state *s, const cstate_job_request *r, cstate_job_list *list,
                            cstate_job_slots *slots)
{
    const link_program_instance *program = cstatep_program(s);
    if (!program || !r->ranges || r->range_count == 0)
        return CFRAME_ERROR_INVALID;
    if ((program->stage_mask & EMULATED_STAGES) || (s->variant_key & KEY_LAYERED)) {
        cdbg_print_module_info("CFRAME", " draws with tessellation, geometry or layered inputs are not built\n");
        return CFRAME_ERROR_INVALID;
    }
    uint32_t mask = program->stage_mask | 1u << 6;
    if (r->no_fragment || !(program->flags & LINK_PROGRAM_RASTERISES) ||
        (r->combined_allowed && (program->flags & LINK_PROGRAM_COMBINED_TESS)))
        mask &= ~(1u << LINK_SLOT_FRAGMENT);
    const uint32_t views = views_of(s, r);
    if (views > CSTATE_MAX_VIEWS)
        return CFRAME_ERROR_INVALID;

    cstate_draw_build b = {};
    b.list = list;
    b.slots = slots;
    b.tables = &s->frame_memory->gpu_alloc_1;
    b.jobs = cstatep_job_allocator(s, r);
    b.vertex_index = NO_JOB;
    const float line_width = s->line_width;
    uint32_t width_bits;
    memcpy(&width_bits, &line_width, sizeof(width_bits));
    b.point_sizes[0] = width_bits;
    cmem_hmem_handle h;
    const uint64_t tiler_bytes = (uint64_t)TILER_BYTES * views;
    int status = cstatep_alloc(b.jobs, &h, VERTEX_SLOT + tiler_bytes, 6);
    if (status != CFRAME_OK)
        return status;
    b.first_block = cframep_cpu(h.gpu_va);
    b.second_block = b.first_block + VERTEX_SLOT;
    memset(b.second_block, 0, tiler_bytes);

    const uint32_t next = (mask >> LINK_SLOT_FRAGMENT) & 1u ? (uint32_t)LINK_SLOT_FRAGMENT : 6u;
    status = build_vertex_job(s, r, &b, next);
    if (status == CFRAME_OK && next == LINK_SLOT_FRAGMENT)
        status = build_tiler_job(s, r, &b);
    if (r->second_pool)
        list->extended = 1;
    if (status == CFRAME_OK)
        cstate_job_list_set_bounds(s, list);
    return status;
}
