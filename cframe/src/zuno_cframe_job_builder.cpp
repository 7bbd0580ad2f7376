/* The job descriptor builder: one draw, compute dispatch or rectangle list
 * becomes GPU job descriptors in the attached frame's memory, appended to a
 * job list that the frame manager later links into its chains. This file
 * holds the request dispatch, the list operations (append, dependencies,
 * reorder, blend references, bounds), the invocation encodings and the
 * compute and rectangle-list jobs. Nothing is submitted here. */
#include "cframe/src/zuno_cframe_priv.h"
#include "cframe/src/zuno_cframe_jobs.h"
#include "cutils/math/zuno_cutils_math.h"

#include <string.h>

namespace {

constexpr uint32_t NO_JOB = 0xFFFFFFFFu;
constexpr uint32_t TASK_SPLIT_SHIFT = 26;
constexpr uint32_t MAX_TASKS = 7;
constexpr uint64_t MAX_TASK_SIZE = 63;
constexpr uint32_t SPLIT_VERTEX = 2;        /* 4-bit split of vertex-style jobs */
constexpr uint32_t WG_Z_WHOLE = 32;         /* work-group-z shift: no instances */
constexpr uint32_t RECT_VERTICES = 4;
constexpr uint16_t RESTART_INDEX = 0xFFFF;

void set_task_split(gpu_compute_job *job, uint32_t value)
{
    cstatep_set_bits(&job->job_task_split, TASK_SPLIT_SHIFT, 6, value);
}

/* Raises the task split from `split` + 1 until the job falls into at most
 * seven tasks (then one step back), or a task would hold more than 63
 * invocations, or no invocation bits remain above the split. */
void search_task_split(gpu_compute_job *job, uint32_t split)
{
    /* One invocation is one task at every split: the search would stop
     * at its first step. */
    if (job->job_dims == 0) {
        set_task_split(job, split);
        return;
    }
    for (uint32_t v = split + 1;; ++v) {
        set_task_split(job, v);
        uint64_t tasks = 0, size = 0;
        cutils_extent_block_count(job, &tasks, &size);
        if (tasks <= MAX_TASKS) {
            set_task_split(job, v - 1);
            return;
        }
        if (size > MAX_TASK_SIZE || v >= 32 || (job->job_dims >> v) == 0)
            return;
    }
}

/* ---- The kept dispatch ---- */

constexpr uint32_t COMPUTE_STAGE = 1u << LINK_SLOT_COMPUTE;

/* Whether the kept dispatch is what a full build of `r` would write, but
 * for the storage built-ins of the system-value slots set since. */
bool compute_memo_fits(const cstate_draw_state *s, const cstate_job_request *r, const link_stage_record *stage)
{
    const cstate_compute_memo &m = s->compute_memo;
    if (!m.valid || m.program != s->program || m.frame_identity != s->frame_identity ||
        m.changes != s->changes - s->sysval_changes || cstatep_stage_dirty_bits(s, COMPUTE_STAGE) != m.stage_dirty ||
        stage->layout.generation != m.generations[0] || stage->layout.uniform_generation != m.generations[1])
        return false;
    cstate_job_request key;
    cstatep_memo_request(r, &key);
    return memcmp(&key, m.request, sizeof(key)) == 0;
}

/* Keeps the dispatch just built in full when a copy can stand for its
 * next build: it built no attribute tables and has no pre-job (each
 * reads more than the slots), and left every table of its stage current. */
void compute_memo_keep(cstate_draw_state *s, const cstate_job_request *r, const link_stage_record *stage,
                       const link_variant *variant, const gpu_compute_job *job, bool attributes)
{
    cstate_compute_memo &m = s->compute_memo;
    m.valid = 0;
    if (attributes || (stage->flags & LINK_STAGE_COMPUTE_PREJOB) ||
        !cstatep_stage_tables_current(s, LINK_SLOT_COMPUTE, variant))
        return;
    m.reads[0] = m.reads[1] = 0;
    const link_resource_layout &layout = stage->layout;
    for (uint32_t i = 0; i < layout.storage_count && layout.storage; ++i) {
        const link_storage_binding_entry &e = layout.storage[i];
        if (e.builtin_index >= 0 && e.slot < CSTATE_SYSVAL_SLOTS)
            m.reads[e.slot / 64] |= 1ull << (e.slot % 64);
    }
    if (!cstatep_storage_form_find(s, LINK_SLOT_COMPUTE, variant, &m.form))
        return;
    m.program = s->program;
    m.variant = variant;
    m.frame_identity = s->frame_identity;
    m.changes = s->changes - s->sysval_changes;
    m.stage_dirty = cstatep_stage_dirty_bits(s, COMPUTE_STAGE);
    m.generations[0] = layout.generation;
    m.generations[1] = layout.uniform_generation;
    cstatep_memo_request(r, reinterpret_cast<cstate_job_request *>(m.request));
    memcpy(m.job, job, sizeof(m.job));
    s->sysvals_set[0] = s->sysvals_set[1] = 0;
    m.valid = 1;
}

/* The kept dispatch copied into a job of this build; the storage built-ins
 * of the slots set since it was kept that it reads walked again, and its
 * tables patched where they changed. The copy is kept in its place. */
int copy_kept_dispatch(cstate_draw_state *s, const cstate_job_request *r, cstate_job_list *list,
                       cstate_job_slots *slots)
{
    cstate_compute_memo &m = s->compute_memo;
    cmem_hmem_handle h;
    int status = cstatep_alloc(cstatep_job_allocator(s, r), &h, GPU_COMPUTE_JOB_BYTES, 6);
    if (status != CFRAME_OK)
        return status;
    gpu_compute_job *job = cstatep_at<gpu_compute_job>(h.gpu_va);
    memcpy(job, m.job, GPU_COMPUTE_JOB_BYTES);
    const uint64_t set[2] = { s->sysvals_set[0] & m.reads[0], s->sysvals_set[1] & m.reads[1] };
    if (set[0] | set[1]) {
        status = cstatep_refresh_stage_storage(s, &s->frame_memory->gpu_alloc_1, LINK_SLOT_COMPUTE, m.variant, m.form,
                                               set, &job->dcd);
        if (status != CFRAME_OK)
            return status;
        memcpy(m.job, job, GPU_COMPUTE_JOB_BYTES);
    }
    s->sysvals_set[0] = s->sysvals_set[1] = 0;
    m.stage_dirty = cstatep_stage_dirty_bits(s, COMPUTE_STAGE);
    uint32_t sizes[3];
    cstatep_variant_sizes(m.variant, sizes);
    const uint32_t index = cstate_job_list_append(list, CSTATE_KIND_COMPUTE, reinterpret_cast<uint8_t *>(job),
                                                  r->second_pool, sizes[0], sizes[1], sizes[2], slots);
    if (index == NO_JOB)
        return CFRAME_ERROR_OUT_OF_MEMORY;
    /* A kept dispatch has no pre-job: nothing to wait for. */
    return CFRAME_OK;
}

int cstate_build_compute_job(cstate_draw_state *s, const cstate_job_request *r, cstate_job_list *list,
                      cstate_job_slots *slots)
{
    for (uint32_t c : r->counts)
        if (c == 0)
            return CFRAME_OK;
    link_program_instance *program = cstatep_program(s);
    link_stage_record *stage = program ? program->stages[LINK_SLOT_COMPUTE] : nullptr;
    if (!stage || !program->local_size_declared)
        return CFRAME_ERROR_INVALID;
    uint32_t bits = 0;
    for (uint32_t i = 0; i < 3; ++i) {
        if (program->local_size[i] == 0)
            return CFRAME_ERROR_INVALID;
        bits += cstatep_bits(program->local_size[i]) + cstatep_bits(r->counts[i]);
    }
    if (bits > 32)
        return CFRAME_ERROR_INVALID;
    if (compute_memo_fits(s, r, stage)) {
        ++s->copied_dispatches;
        return copy_kept_dispatch(s, r, list, slots);
    }
    s->compute_memo.valid = 0;
    const link_variant *variant = cstate_compute_variant(s);
    if (!variant || !variant->shader)
        return CFRAME_ERROR_INVALID;

    cmem_hmem_handle h;
    int status = cstate_alloc_descriptor(GPU_COMPUTE_JOB_BYTES, 6, cstatep_job_allocator(s, r), &h);
    if (status != CFRAME_OK)
        return status;
    gpu_compute_job *job = cstatep_at<gpu_compute_job>(h.gpu_va);
    cstatep_header(job)->type = CSTATE_JOB_COMPUTE;
    job->dcd.flags |= CSTATE_DCD_ALWAYS;

    status = cstate_build_stage_resources(s, &s->frame_memory->gpu_alloc_1, LINK_SLOT_COMPUTE, variant, 0,
                                          &job->dcd);
    if (status != CFRAME_OK)
        return status;
    cstatep_put(&job->dcd.rsd_address, cstatep_address(variant->shader));
    const int keep_whole = variant->sizes[2] != 0 || (variant->shader[17] & 8u) != 0;
    cstate_encode_workgroup(job, program->local_size, r->counts, keep_whole);

    /* Tables the caller writes are left to it, unless a pre-job copies the
     * descriptor before the caller could. */
    const bool caller_attributes = r->caller_attributes && !(stage->flags & LINK_STAGE_COMPUTE_PREJOB);
    const bool attributes = stage->layout.attribute_count && !caller_attributes;
    if (attributes) {
        cmem_transient2 *attributes = r->attribute_pool ? &s->frame_memory->gpu_alloc_3 : &s->frame_memory->gpu_alloc_1;
        const cstate_vertex_input *images = static_cast<const cstate_vertex_input *>(s->slots[CSTATE_RESOURCE_SLOTS].second);
        status = cstate_build_attribute_tables(s, attributes, images, LINK_SLOT_COMPUTE, &job->dcd);
        if (status != CFRAME_OK)
            return status;
    }
    status = cstate_build_compute_prejob(s, list, slots, &job->dcd);
    if (status != CFRAME_OK)
        return status;
    uint32_t sizes[3];
    cstatep_variant_sizes(variant, sizes);
    const uint32_t index = cstate_job_list_append(list, CSTATE_KIND_COMPUTE, reinterpret_cast<uint8_t *>(job),
                                                  r->second_pool, sizes[0], sizes[1], sizes[2], slots);
    if (index == NO_JOB)
        return CFRAME_ERROR_OUT_OF_MEMORY;
    if (!r->unchained &&
        (status = cstate_job_add_dependency(list, index, (int32_t)slots->slots[CSTATE_KIND_COMPUTE_PREJOB])) !=
            CFRAME_OK)
        return status;
    compute_memo_keep(s, r, stage, variant, job, attributes);
    return CFRAME_OK;
}

/* Rectangles of four vertices drawn as strips, each strip ended by the
 * restart index; one rectangle needs no index list. */
int cstate_build_list_job(cstate_draw_state *s, const cstate_job_request *r, cstate_job_list *list,
                   cstate_job_slots *slots)
{
    const uint32_t n = r->instance_count;
    if (n == 0)
        return CFRAME_OK;
    /* The 16-bit indices reach 4n - 1, below the restart index. */
    if (n > RESTART_INDEX / RECT_VERTICES)
        return CFRAME_ERROR_INVALID;
    link_program_instance *program = cstatep_program(s);
    if (!program || !program->stages[LINK_SLOT_FRAGMENT])
        return CFRAME_ERROR_INVALID;
    const uint32_t copies = s->single_pass_multiview ? 1u : (r->view_count ? r->view_count : 1u);
    cmem_transient2 *first = &s->frame_memory->gpu_alloc_1;
    cmem_hmem_handle h;
    int status = cstate_alloc_descriptor((uint64_t)GPU_TILER_JOB_BYTES * copies, 6, first, &h);
    if (status != CFRAME_OK)
        return status;
    gpu_tiler_job *job = cstatep_at<gpu_tiler_job>(h.gpu_va);
    cstatep_header(job)->type = CSTATE_JOB_TILER;
    gpu_primitive_data &p = job->shared_primitive_data;
    p.primitive_flags = CSTATE_DRAW_MODE_STRIPS << CSTATE_PRIM_MODE_SHIFT | 3u << CSTATE_PRIM_RESTART_SHIFT |
                        6u << CSTATE_PRIM_TASK_SHIFT;
    p.primitive_restart_index = RESTART_INDEX;
    p.num_indices_minus_1 = 5 * n - 2;
    job->job_dims = 5 * n - 2;
    job->job_dims_split = cstatep_dims_split(0, WG_Z_WHOLE << 6 | SPLIT_VERTEX << 12);
    gpu_dcd &d = job->dcd;
    d.flags = CSTATE_DCD_FRAGMENT | CSTATE_DCD_ALWAYS | (r->descriptor_bit ? CSTATE_DCD_BIT11 : 0u);
    cstatep_put(&d.vertex_position_array_address, r->positions);
    cstatep_put(&d.secondary_attr_array_address, r->varyings);
    cstatep_put(&d.secondary_attr_buffer_array_address, r->varying_buffers);
    if (n > 1) {
        const uint64_t count = 5ull * n - 1;
        cmem_hmem_handle ih;
        status = cstatep_alloc(first, &ih, count * 2, 6);
        if (status != CFRAME_OK)
            return status;
        uint16_t *indices = cstatep_at<uint16_t>(ih.gpu_va);
        for (uint32_t i = 0; i < n; ++i) {
            uint16_t *rect = indices + 5u * i;
            for (uint32_t v = 0; v < RECT_VERTICES; ++v)
                rect[v] = (uint16_t)(RECT_VERTICES * i + v);
            if (i + 1 < n)
                rect[RECT_VERTICES] = RESTART_INDEX;
        }
        cstatep_set_bits(&p.primitive_flags, CSTATE_PRIM_INDEX_TYPE_SHIFT, 3, 2);
        cstatep_put(&p.index_array_address, ih.gpu_va);
    }
    status = cstatep_build_fragment_side(s, first, &d, n);
    if (status != CFRAME_OK)
        return status;
    status = cstate_build_point_prejob(s, n, list, slots, &d);
    if (status != CFRAME_OK)
        return status;
    const uint32_t index = cstate_job_list_append(list, r->tiler_kind, reinterpret_cast<uint8_t *>(job), 0,
                                                  s->shader_maxima[0], s->shader_maxima[1], 0, slots);
    if (index == NO_JOB)
        return CFRAME_ERROR_OUT_OF_MEMORY;
    list->jobs[index].view = r->list_value;
    if (!r->unchained) {
        status = cstate_job_add_dependency(list, index, (int32_t)list->last_job);
        if (status != CFRAME_OK)
            return status;
        list->last_job = index;
    }
    status = cstate_job_list_add_blends(s, list);
    if (status == CFRAME_OK)
        cstate_job_list_set_bounds(s, list);
    return status;
}

} // namespace

/* ---- Encodings ---- */

int cstate_invocation_encode(uint32_t *job_dims, uint32_t *job_dims_split, uint32_t vertices, uint32_t instances)
{
    if (vertices == 0)
        return CFRAME_ERROR_INVALID;
    if (instances == 0) {
        *job_dims = vertices - 1;
        *job_dims_split = cstatep_dims_split(0, WG_Z_WHOLE << 6 | SPLIT_VERTEX << 12);
        return CFRAME_OK;
    }
    const uint32_t shift = cstatep_bits(vertices);
    if (shift + cstatep_bits(instances) > 32)
        return CFRAME_ERROR_INVALID;
    *job_dims = (uint32_t)((uint64_t)(vertices - 1) | (uint64_t)(instances - 1) << shift);
    *job_dims_split = cstatep_dims_split(0, shift << 6 | SPLIT_VERTEX << 12);
    return CFRAME_OK;
}

void cstate_encode_workgroup(gpu_compute_job *job, const uint32_t local[3], const uint32_t counts[3],
                             int keep_whole)
{
    const uint32_t size_y = cstatep_bits(local[0]);
    const uint32_t size_z = size_y + cstatep_bits(local[1]);
    const uint32_t wg_x = size_z + cstatep_bits(local[2]);
    const uint32_t wg_y = wg_x + cstatep_bits(counts[0]);
    const uint32_t wg_z = wg_y + cstatep_bits(counts[1]);
    const uint64_t word = (uint64_t)(local[0] - 1) | (uint64_t)(local[1] - 1) << size_y |
                          (uint64_t)(local[2] - 1) << size_z | (uint64_t)(counts[0] - 1) << wg_x |
                          (uint64_t)(counts[1] - 1) << wg_y | (uint64_t)(counts[2] - 1) << wg_z;
    job->job_dims = (uint32_t)word;
    const uint32_t low = size_y | size_z << 5 | wg_x << 10;
    uint32_t split;
    if (keep_whole) {
        split = wg_x;
    } else {
        split = wg_x > 2 ? wg_x : 2;
    }
    const uint32_t field = split < 15 ? split : 15;
    job->job_dims_split = cstatep_dims_split(low, wg_y | wg_z << 6 | field << 12);
    if (keep_whole && wg_z == 0)
        return;
    search_task_split(job, split);
}

uint64_t cstate_padded_invocations(const cstate_job_request *r)
{
    if (r->instance_count) {
        const uint64_t padded = (uint64_t)(2u * (r->padded_count >> 5) + 1) << (r->padded_count & 31u);
        return padded * r->instance_count;
    }
    if (!r->ranges || r->range_count == 0)
        return 0;
    const uint64_t last = r->ranges[r->range_count - 1].last;
    const uint64_t first = r->ranges[0].first;
    return last + 1 > first ? last + 1 - first : 0;
}

/* ---- Descriptor memory and the job list ---- */

int cstate_alloc_descriptor(uint64_t size, uint32_t align_log2, cmem_transient2 *allocator, cmem_hmem_handle *out)
{
    const int status = cstatep_alloc(allocator, out, size, align_log2);
    if (status == CFRAME_OK)
        memset(cframep_cpu(out->gpu_va), 0, size);
    return status;
}

uint32_t cstate_job_list_append_free(cstate_job_list *list, uint32_t kind, uint8_t *descriptor, uint8_t pool,
                                     uint32_t s1, uint32_t s2, uint32_t s3)
{
    if (!list->jobs || list->job_count >= list->job_capacity)
        return NO_JOB;
    const uint32_t index = list->job_count++;
    cstate_job_entry &e = list->jobs[index];
    e.kind = kind;
    e.view = 0;
    e.count = 1;
    e.descriptor = descriptor;
    e.awaited = nullptr;
    e.live = 1;
    e.pool = pool;
    e.done = 0;
    e.padding = 0;
    e.dependencies[0] = e.dependencies[1] = -1;
    list->maxima[0] = s1 > list->maxima[0] ? s1 : list->maxima[0];
    list->maxima[1] = s2 > list->maxima[1] ? s2 : list->maxima[1];
    list->maxima[2] = s3 > list->maxima[2] ? s3 : list->maxima[2];
    return index;
}

uint32_t cstate_job_list_append(cstate_job_list *list, uint32_t kind, uint8_t *descriptor, uint8_t pool,
                                uint32_t s1, uint32_t s2, uint32_t s3, cstate_job_slots *slots)
{
    const uint32_t index = cstate_job_list_append_free(list, kind, descriptor, pool, s1, s2, s3);
    if (index != NO_JOB && slots) {
        if (kind < CSTATE_SLOT_START)
            slots->slots[kind] = index;
        slots->slots[CSTATE_SLOT_LAST] = index;
    }
    return index;
}

int cstate_job_add_dependency(cstate_job_list *list, uint32_t job, int32_t dependency)
{
    if (dependency == -1)
        return CFRAME_OK;
    if (job >= list->job_count)
        return CFRAME_ERROR_INVALID;
    int32_t *d = list->jobs[job].dependencies;
    for (uint32_t i = 0; i < 2; ++i)
        if (d[i] == -1 || d[i] == dependency) {
            d[i] = dependency;
            return CFRAME_OK;
        }
    /* A third distinct dependency cannot be expressed: the job would run
     * before work it needs. */
    return CFRAME_ERROR_INVALID;
}

void cstate_job_list_reorder(cstate_job_list *list, const uint32_t *map, cstate_job_entry *scratch, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        cstate_job_entry e = list->jobs[i];
        for (int32_t &d : e.dependencies)
            if (d != -1 && d != -2 && (uint32_t)d < count)
                d = (int32_t)map[d];
        scratch[map[i]] = e;
    }
    memcpy(list->jobs, scratch, sizeof(*scratch) * count);
    if (list->last_job != 0xFFFFFFFEu && list->last_job < count)
        list->last_job = map[list->last_job];
}

int cstate_job_list_add_blends(const cstate_draw_state *s, cstate_job_list *list)
{
    const uint32_t targets = s->target_count < CSTATE_TARGETS ? s->target_count : CSTATE_TARGETS;
    for (uint32_t n = 0; n < targets; ++n) {
        if (!s->blend_descriptors[n])
            continue;
        if (list->resource_count >= ARRAY_SIZE(list->resources))
            return CFRAME_ERROR_INVALID;
        list->resources[list->resource_count++] = s->blend_descriptors[n];
    }
    return CFRAME_OK;
}

void cstate_job_list_set_bounds(const cstate_draw_state *s, cstate_job_list *list)
{
    if (!s->viewport)
        return;
    for (uint32_t i = 0; i < 4; ++i)
        list->bounds[i] = cframep_get16(s->viewport->descriptor, 24 + 2 * i);
}

/* ---- The request ---- */

namespace {

/* The slots a build starts from: no job of any kind yet, the build's first
 * job the list's next, and the last job the list's last. */
void reset_slots(cstate_job_slots *slots, uint32_t job_count)
{
    for (uint32_t i = 0; i < CSTATE_SLOT_START; ++i)
        slots->slots[i] = NO_JOB;
    slots->slots[CSTATE_SLOT_START] = job_count;
    slots->slots[CSTATE_SLOT_LAST] = job_count - 1;
}

/* What a build changes outside the memory it allocates: a build that fails
 * puts it back, so that no job of a half-built draw (a pre-job, a vertex
 * job without its tiler job) reaches a caller that keeps its list, the
 * pre-jobs it took are due again and no capture offset moved. */
struct build_mark {
    uint32_t job_count, last_job, resource_count, maxima[3];
    uint32_t pending_prejobs, point_counter;
    uint8_t extended;
    uint64_t xfb_offsets[4];

    build_mark(const cstate_draw_state *s, const cstate_job_list *list)
        : job_count(list->job_count), last_job(list->last_job), resource_count(list->resource_count),
          maxima{ list->maxima[0], list->maxima[1], list->maxima[2] }, pending_prejobs(s->pending_prejobs),
          point_counter(s->point_counter), extended(list->extended)
    {
        /* Read back only with a capture record. */
        if (s->xfb)
            for (uint32_t i = 0; i < 4; ++i)
                xfb_offsets[i] = s->xfb->buffers[i].offset;
    }
    __attribute__((noinline, cold)) void restore(cstate_draw_state *s, cstate_job_list *list,
                                                 cstate_job_slots *slots) const
    {
        list->job_count = job_count;
        list->last_job = last_job;
        list->resource_count = resource_count;
        memcpy(list->maxima, maxima, sizeof(maxima));
        list->extended = extended;
        s->pending_prejobs = pending_prejobs;
        s->point_counter = point_counter;
        if (s->xfb)
            for (uint32_t i = 0; i < 4; ++i)
                s->xfb->buffers[i].offset = xfb_offsets[i];
        reset_slots(slots, job_count);
    }
};

} // namespace

int cstate_build_job(cstate_draw_state *s, const cstate_job_request *r, cstate_job_list *list)
{
    if (r->kind > CSTATE_REQUEST_RECTANGLES)
        return CFRAME_OK;
    if (!s->frame_memory)
        return CFRAME_ERROR_INVALID;
    cstate_job_slots local;
    cstate_job_slots *slots = r->job_slots ? r->job_slots : &local;
    reset_slots(slots, list->job_count);
    cstate_check_frame_change(s);
    const link_program_instance *program = cstatep_program(s);
    s->variant_key = (program ? program->key_bits : 0u) & r->flags;
    /* Only a draw may be the copy of the kept draw. */
    if (r->kind != CSTATE_REQUEST_DRAW)
        s->memo.valid = 0;
    const build_mark mark(s, list);
    int status;
    switch (r->kind) {
    case CSTATE_REQUEST_COMPUTE: status = cstate_build_compute_job(s, r, list, slots); break;
    case CSTATE_REQUEST_RECTANGLES: status = cstate_build_list_job(s, r, list, slots); break;
    default: status = cstate_build_draw_jobs(s, r, list, slots); break;
    }
    if (status != CFRAME_OK) {
        s->compute_memo.valid = 0; /* the tables it names may be half made */
        mark.restore(s, list, slots);
    }
    return status;
}
