/* What the job builders share: the bound program instance as the linker
 * declares it, field constants of the job descriptors and small helpers. */
#ifndef ZUNO_CFRAME_JOBS_H
#define ZUNO_CFRAME_JOBS_H

#include "cframe/src/zuno_cframe_priv.h"
#include "gles/linker/zuno_link.h"

/* Draw-descriptor word 0. */
enum : uint32_t {
    CSTATE_DCD_FRAGMENT = 1u << 0,
    CSTATE_DCD_ALWAYS = 1u << 1,
    CSTATE_DCD_BIT11 = 1u << 11,
};

/* Fields of gpu_primitive_data::primitive_flags. */
enum : uint32_t {
    CSTATE_DRAW_MODE_POINTS = 1,
    CSTATE_DRAW_MODE_STRIPS = 10,
    CSTATE_PRIM_MODE_SHIFT = 0,
    CSTATE_PRIM_INDEX_TYPE_SHIFT = 8,
    CSTATE_PRIM_POINT_SIZE_SHIFT = 11,
    CSTATE_PRIM_INDEX_SHIFT = 13,
    CSTATE_PRIM_RESTART_SHIFT = 19,
    CSTATE_PRIM_TASK_SHIFT = 26,
};

/* Replaces the `width` bits at `shift` of *word by `value`. */
static inline void cstatep_set_bits(uint32_t *word, uint32_t shift, uint32_t width, uint32_t value)
{
    const uint32_t mask = (width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1u) << shift;
    *word = (*word & ~mask) | (value << shift & mask);
}

/* The request with the pointers a kept job is compared without cleared
 * (the ranges and index range compare by value). */
static inline void cstatep_memo_request(const cstate_job_request *r, cstate_job_request *out)
{
    memcpy(out, r, sizeof(*out));
    out->ranges = nullptr;
    out->index_info = nullptr;
    out->job_slots = nullptr;
}

/* The bits of `stages` (a bit a stage slot) in each of the four stage
 * dirty bytes. */
static inline uint32_t cstatep_stage_dirty_bits(const cstate_draw_state *s, uint32_t stages)
{
    uint32_t stale;
    memcpy(&stale, s->stage_dirty, sizeof(stale));
    return stale & stages * 0x01010101u;
}

/* job_dims_split from its two halves (field boundaries of size y, size z and
 * work-group x; work-group y, work-group z and the split). */
static inline uint32_t cstatep_dims_split(uint32_t low, uint32_t high)
{
    return (low & 0xFFFFu) | (high & 0xFFFFu) << 16;
}

/* The common 32-byte header every job starts with. */
static_assert(sizeof(cframe_job_header) == sizeof(gpu_compute_job::job_desc), "job header");
static inline cframe_job_header *cstatep_header(void *job)
{
    return reinterpret_cast<cframe_job_header *>(job);
}

static inline void cstatep_put(gpu_uvec2 *field, uint64_t address)
{
    *field = gpu_uvec2_make(address);
}

/* Draw states hold the instance by its leading reference count. */
static_assert(offsetof(link_program_instance, ref) == 0, "the instance leads with its count");

static inline link_program_instance *cstatep_program(const cstate_draw_state *s)
{
    return reinterpret_cast<link_program_instance *>(s->program);
}

static inline link_stage_record *cstatep_stage(const cstate_draw_state *s, uint32_t stage)
{
    link_program_instance *program = cstatep_program(s);
    return program && stage < LINK_SLOT_COUNT ? program->stages[stage] : nullptr;
}

/* Whether a fragment stage run per instance has a push block of its own
 * for each of `instances` (512 bytes apart): only its pre-job fills them,
 * so without one every instance's tiler job reads the one block. */
static inline bool cstatep_push_per_instance(const link_stage_record *fragment, uint32_t instances)
{
    const uint32_t prejob = LINK_STAGE_POINT_PREJOB | LINK_STAGE_POINT_PUSH;
    return fragment && (fragment->flags2 & LINK_STAGE_PER_INSTANCE) && (fragment->flags & prejob) == prejob &&
           instances >= 2;
}

/* ceil(log2 v); 0 for v <= 1. */
static inline uint32_t cstatep_bits(uint32_t v)
{
    return v <= 1 ? 0u : 32u - (uint32_t)__builtin_clz(v - 1);
}

/* A stage variant's push block from the layout's default uniform storage
 * and the variant's inline values: its push_size bytes at `block`. 0, or 3
 * for an entry outside the block or the storage. */
int cstate_fill_push_block(const link_resource_layout *layout, const link_variant *variant, uint8_t *block);

template <typename T> static inline T *cstatep_at(uint64_t gpu_va)
{
    return reinterpret_cast<T *>((uintptr_t)gpu_va);
}

static inline uint64_t cstatep_address(const void *p)
{
    return (uint64_t)(uintptr_t)p;
}

/* The allocator of a request's job descriptors. */
static inline cmem_transient2 *cstatep_job_allocator(cstate_draw_state *s, const cstate_job_request *r)
{
    return r->second_pool ? &s->frame_memory->gpu_alloc_3 : &s->frame_memory->gpu_alloc_1;
}

/* Every transient allocation of the job builders; the manager's failure
 * seam reaches them too. */
static inline int cstatep_alloc(cmem_transient2 *allocator, cmem_hmem_handle *out, uint64_t size,
                                uint32_t align_log2)
{
    if (cframep_alloc_fails())
        return CFRAME_ERROR_OUT_OF_MEMORY;
    return cmem_transient2_alloc(allocator, out, size, align_log2);
}

/* First, second (end - first) and third size of a variant. */
static inline void cstatep_variant_sizes(const link_variant *v, uint32_t out[3])
{
    out[0] = v ? v->sizes[0] : 0u;
    out[1] = v && v->sizes[1] > v->sizes[0] ? v->sizes[1] - v->sizes[0] : 0u;
    out[2] = v ? v->sizes[2] : 0u;
}

/* The fragment side of a tiler-style job: fragment state and the fragment
 * stage's resource tables for `instances` instances. */
int cstatep_build_fragment_side(cstate_draw_state *s, cmem_transient2 *allocator, gpu_dcd *dcd,
                                uint32_t instances);

/* Whether a draw of `stage` with `variant` would reuse every resource table
 * the stage has: the tests the table builds make before they rebuild. */
bool cstatep_stage_tables_current(const cstate_draw_state *s, uint32_t stage, const link_variant *variant);
/* The form of a stage whose tables are current with `variant`: what a
 * later refresh of its storage built-ins walks and makes (see
 * cstate_storage_form). False when two storage entries write the same
 * built-in words (which one holds them depends on the walk: only a full
 * build gives them). */
bool cstatep_storage_form_find(const cstate_draw_state *s, uint32_t stage, const link_variant *variant,
                               cstate_storage_form *form);
/* A stage whose tables were current, with `form` found then, when the
 * system-value slots `set` (a bit a slot) were set, and nothing else
 * changed since: the storage built-ins that read those slots walked again
 * and the push block and uniform table patched or built as a full build
 * would, into `dcd`. */
int cstatep_refresh_stage_storage(cstate_draw_state *s, cmem_transient2 *allocator, uint32_t stage,
                                  const link_variant *variant, const cstate_storage_form &form,
                                  const uint64_t set[2], gpu_dcd *dcd);
/* A copied draw's pass-through varyings (one view, the vertex stage's
 * varying table `table` as the build laid it out): the attribute buffers
 * they read copied again from the attribute tables `r` names (built for
 * the copy, from the vertex record as it is now) and the consumer words
 * that name them rewritten. 3 as the build's own step gives it. */
int cstatep_copy_pass_through(const cstate_draw_state *s, const cstate_varying_request *r, uint8_t *table);

/* The vertex and tiler jobs of a draw request. */
int cstate_build_draw_jobs(cstate_draw_state *s, const cstate_job_request *r, cstate_job_list *list,
                            cstate_job_slots *slots);

#endif
