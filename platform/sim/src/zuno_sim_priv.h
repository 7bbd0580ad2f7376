/* What the simulated kernel device's files share.
 *
 * One process-wide mutex (simp_lock) guards every record below; the
 * operations take it for the whole request and never call back into the
 * driver while holding it. */
#ifndef ZUNO_SIM_PRIV_H
#define ZUNO_SIM_PRIV_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/types.h>

#include "platform/sim/zuno_sim.h"

#define SIMP_PAGE 4096ull
#define SIMP_MAX_FILES 64
#define SIMP_ATOMS 256
/* The most jobs one chain runs. */
#define SIMP_CHAIN_JOBS 65536u
#define SIMP_JOB_TYPES 128 /* type codes: bits 1..7 of a job's type byte */

enum simp_alloc_kind {
    SIMP_ALLOC_NORMAL = 0,
    SIMP_ALLOC_DMA_BUF = 1,
    SIMP_ALLOC_USER = 2,
    SIMP_ALLOC_ALIAS = 3,
};

struct simp_file;

struct simp_alloc {
    simp_file *owner;
    int kind;
    uint64_t va;            /* GPU address; 0 while a cookie is pending */
    uint64_t cookie;        /* pending mapping cookie, or 0 */
    uint64_t va_pages;
    uint64_t commit_pages;
    uint64_t flags;
    int backing_fd;         /* shared memory file (the store, or the dma-buf's) */
    uint64_t file_off;      /* where the allocation starts in it */
    uint64_t user_ptr;      /* host-memory import */
    base_kernel_alias_entry *entries; /* alias: copied entries */
    uint64_t nents;
    uint64_t stride;
    void *creation_map;     /* same-VA: the mapping that names it */
    uint8_t *view;          /* the device's own mapping of a normal allocation,
                             * made at its first GPU access (null: none yet) */
    uint64_t view_bytes;    /* how much of it the view covers */
    bool view_refused;      /* too large or could not be mapped: read and
                             * write through the descriptor */
};

/* A live CPU mapping of device memory. */
struct simp_mapping {
    uintptr_t cpu;
    size_t length;
    simp_alloc *alloc;      /* null for the special pages */
    uint64_t alloc_off;     /* byte offset into the allocation */
};

struct simp_atom {
    bool in_flight;
    bool released;          /* held mode */
    bool dep_pending[2];
    uint64_t seq;
    uint32_t fail_code;     /* non-zero: complete with this code */
    base_jd_atom atom;
    int wait_fence_fd;      /* 0x223: our duplicate of the awaited fence, or -1 */
    int signal_fence_wr;    /* 0x222: write end of the fence to signal, or -1 */
};

struct simp_file {
    bool used;
    int fd;                 /* read end of the event pipe: the device descriptor */
    int event_wr;           /* write end */
    uint32_t context_id;
    uint32_t create_flags;
    bool term_requested;
    bool term_delivered;
    uint64_t next_seq;
    uint64_t atoms_submitted;
    uint64_t events_delivered;
    uint32_t injected_fail[SIMP_ATOMS]; /* next atom with the number fails with it */
    simp_atom atoms[SIMP_ATOMS];
    char *mem_profile;
    size_t mem_profile_len;
    bool jit_set_up;
    uint64_t jit_regions[256];  /* GPU address of each growable-memory id's region, or 0 */
    /* Jobs walked, by type code, with and without a model run. */
    uint64_t jobs_modelled[SIMP_JOB_TYPES];
    uint64_t jobs_unmodelled[SIMP_JOB_TYPES];
    /* Unmodelled jobs by reason (ZUNO_SIM_REASON_*). */
    uint64_t unmodelled_reasons[ZUNO_SIM_REASON_COUNT];
    /* Tiler contexts that received tiler work since their last fragment job. */
    uint64_t *tiler_marks;
    size_t tiler_mark_count, tiler_mark_cap;
    /* The primitives binned into tiler contexts (zuno_sim_tiler.cpp). */
    struct simp_tiler_lists *tiler_lists;
};

/* Sync timeline streams, the kernel timeline and fences: pipes. */
struct simp_pipe_obj {
    int kind;               /* 1 stream, 2 kernel timeline, 3 fence */
    dev_t dev;
    ino_t ino;              /* identifies the pipe through duplicates */
    int read_fd;            /* as handed out (streams); -1 for fences */
    int write_fd;
};

struct simp_config {
    int node_kind;
    uint16_t version_major;
    uint16_t version_minor;
    uint8_t *prop_list;     /* raw override, or null */
    size_t prop_list_size;
    uint64_t budget_pages;  /* when budget_set; else the reported memory size */
    bool budget_set;
    uint64_t va_base;
    int mode;
    int chain_check;
    char version_text[64];
    uint32_t disjoint;
    int timeline_busy;
    uint64_t step_budget;   /* instructions one compute job of clauses may run */
    int relaxed_timing;     /* message results visible at once instead of at their wait */
};

struct simp_fail_rule {
    bool active;
    unsigned nr;
    uint64_t first;         /* request ordinal (per number) of the first failure */
    uint64_t last;
    int err;
};

struct simp_state {
    bool initialised;
    simp_config cfg;
    uint64_t request_counts[256];
    simp_fail_rule fail_rules[8];
    simp_file files[SIMP_MAX_FILES];
    int last_file_fd;
    int wake_rd, wake_wr;   /* wakes pollers when new fences are to be watched */
    uint32_t next_context_id;
    /* GPU memory */
    int store_fd;
    uint64_t store_next;
    uint64_t next_va;
    uint64_t next_cookie;
    simp_alloc **allocs;
    simp_alloc *last_alloc; /* the one the last lookup found, or null */
    size_t alloc_count, alloc_cap;
    simp_mapping *maps;
    size_t map_count, map_cap;
    uint64_t committed_pages;
    uint64_t syncs_to_gpu, syncs_to_cpu;
    /* Atoms whose own run failed (not an injected failure, not a failed
     * dependency), over the process's life: zuno_sim_reset keeps them. */
    uint64_t run_faults;
    uint32_t last_run_fault_code;
    /* pipes */
    simp_pipe_obj *pipes;
    size_t pipe_count, pipe_cap;
    bool timeline_held;
    /* property overrides */
    struct { uint32_t id; uint64_t value; } prop_overrides[64];
    size_t prop_override_count;
};

extern pthread_mutex_t simp_lock;
extern simp_state simp;

/* Brings the state up on first use; caller holds simp_lock. */
void simp_ensure_init(void);
simp_file *simp_file_by_fd(int fd);
simp_file *simp_file_for_control(int fd);
/* Makes polls on devices pick up newly awaited fences. */
void simp_wake_pollers(void);

/* Growable arrays of plain records (malloc/realloc). 0 on success. */
int simp_grow(void **array, size_t *cap, size_t count, size_t elem);
/* Frees an array that has become empty, so that a library unloaded with no
 * device, stream or mapping open leaves nothing allocated behind. */
void simp_trim(void **array, size_t *cap, size_t count);

/* Memory (zuno_sim_mem.cpp). */
int simp_mem_ioctl(simp_file *f, unsigned nr, void *arg);
void *simp_mem_mmap(simp_file *f, void *addr, size_t length, int prot, int flags, uint64_t offset);
int simp_mem_munmap(void *addr, size_t length);
void simp_mem_file_closed(simp_file *f);
/* Fork child: drops every allocation record and the shared store without
 * touching the memory, which the parent still uses. */
void simp_mem_forget_all(void);
/* GPU memory access by GPU address; 0 or -1. */
int simp_gpu_access(uint64_t gpu_addr, void *buffer, size_t size, bool write);
/* A growable-memory region of the file (GPU only): its GPU address, or 0
 * when the pages cannot be had. */
uint64_t simp_jit_region_alloc(simp_file *f, uint64_t va_pages, uint64_t commit_pages);
void simp_jit_region_free(simp_file *f, uint64_t gpu_addr);
simp_alloc *simp_alloc_containing(uint64_t gpu_addr);

/* Jobs, events, fences and streams (zuno_sim_jobs.cpp). */
int simp_jobs_ioctl(simp_file *f, unsigned nr, void *arg);
void simp_jobs_progress(simp_file *f);
/* Drops the file's atoms; signals no fence and writes no event, so it is
 * also safe in a forked child. */
void simp_jobs_file_closed(simp_file *f);
int simp_write_event(simp_file *f, uint32_t code, uint8_t atom, uint64_t u0, uint64_t u1);
/* Descriptors of fences that in-flight atoms wait for (up to max); count. */
size_t simp_jobs_wait_fds(int *fds, simp_file **owners, size_t max);
simp_pipe_obj *simp_pipe_find_fd(int fd);
void simp_pipe_forget_read_fd(int fd);
/* Now on the GPU's clock: nanoseconds of the raw monotonic clock. */
uint64_t simp_now_ns(void);

/* Job models (zuno_sim_fragment.cpp). */
/* Runs one job of a walked chain (the kinds with a model do their work) and
 * counts it: BASE_JD_EVENT_DONE, or the fault code of a job that faulted or
 * that the simulator did not run (ZUNO_SIM_CODE_*). */
uint32_t simp_job_run(simp_file *f, uint64_t job, const uint8_t *header);
/* Counts a walked job that is not run as unmodelled for `reason` (said once
 * per cause on standard error): the atom's fault code. */
uint32_t simp_job_not_run(simp_file *f, const uint8_t *header, uint32_t reason);
/* The event code of the running job's fault, when it is more precise than
 * ZUNO_SIM_CODE_JOB_FAULT; caller holds simp_lock. */
void simp_job_set_fault(uint32_t code);
/* Compute jobs (zuno_sim_compute.cpp): runs the model of the job's program
 * when it has one; SIMP_COMPUTE_NO_MODEL for an internal program's
 * placeholder code that has no model, which is not run. */
enum { SIMP_COMPUTE_DONE = 0, SIMP_COMPUTE_UNMODELLED = 1, SIMP_COMPUTE_FAULT = 2, SIMP_COMPUTE_NO_MODEL = 3 };
uint32_t simp_compute_run(simp_file *f, uint64_t job);
/* Work-group size and counts of a compute job's packed invocation space
 * (job bytes from offset 0); false when its field boundaries are out of
 * order. */
bool simp_compute_dims(const uint8_t *job, uint64_t local[3], uint64_t groups[3]);
/* The clause interpreter (zuno_sim_clauses.cpp): runs a compute job whose
 * code is compiled clauses (job bytes from offset 0, at least 184). */
uint32_t simp_clauses_run(uint64_t job, const uint8_t *job_bytes);
/* The same for a vertex job (zuno_sim_vertex.cpp has read its invocation
 * space and tables): `vertices` threads for each of `instances`. */
struct simp_vertex_tables;
/* With `secondary` the shader state's second program (code at 56, its
 * preload word at 52: the varying shader of a combined job) runs in place
 * of the first; SIMP_COMPUTE_DONE at once when the state names none. */
uint32_t simp_clauses_run_vertex(const uint8_t *job_bytes, const simp_vertex_tables &tables, uint32_t vertices,
                                 uint32_t instances, bool secondary = false);
/* Runs a pilot program (the program descriptor at `shader_state`) once for
 * the draw whose call descriptor is at `call`, entered by a jump from a
 * job whose 128-byte draw descriptor is `caller`: SIMP_COMPUTE_DONE with
 * its stores committed, _UNMODELLED or _FAULT. */
uint32_t simp_clauses_run_pilot(const uint8_t *caller, uint64_t shader_state, uint64_t call);
/* Why the last job of clauses was refused or faulted ("" when it ran);
 * caller holds simp_lock. */
const char *simp_clauses_message(void);
/* The unmodelled reason (ZUNO_SIM_REASON_*) of a job of clauses the
 * interpreter refused, by what it said: a memory layout, a format, a
 * table or other feature, else code it does not run. */
uint32_t simp_unmodelled_reason(const char *why);
/* Vertex jobs (zuno_sim_vertex.cpp): SIMP_COMPUTE_DONE, _UNMODELLED (its
 * reason in *reason) or _FAULT. */
uint32_t simp_vertex_run(simp_file *f, uint64_t job, uint32_t *reason);
/* The same from a vertex job's 192 bytes (the vertex side of a combined
 * job, its draw descriptor at 64). */
uint32_t simp_vertex_run_bytes(simp_file *f, const uint8_t *job_bytes, uint32_t *reason, bool secondary = false);
/* Clears the interpreter's counts and message; caller holds simp_lock. */
void simp_clauses_reset(void);
#define SIMP_OPCODE_LIMIT 8192u
/* Drops what the models remember of the file's earlier jobs. */
void simp_jobs_forget_models(simp_file *f);
void simp_jobs_reset_counts(simp_file *f);

/* Hardware-counter reader (zuno_sim_hwc.cpp). */
int simp_hwc_setup(simp_file *f, const base_kernel_hwcnt_reader_setup *setup);
bool simp_hwc_is_reader(int fd);
int simp_hwc_ioctl(int fd, unsigned long request, void *arg);
void *simp_hwc_mmap(int fd, void *addr, size_t length, int prot, int flags, uint64_t offset);
void simp_hwc_close(int fd);
/* Clears the counter values and the recorded set-up; caller holds simp_lock. */
void simp_hwc_reset(void);

/* DRM (zuno_sim_drm.cpp). */
bool simp_drm_is_file(int fd);
int simp_drm_open_locked(void);
void simp_drm_close(int fd);
int simp_drm_ioctl(int fd, unsigned long request, void *arg);

/* Reads GPU properties into the list the kernel returns. */
size_t simp_props_build(uint8_t *buffer, size_t size);
/* Pages allocations may commit in all: the budget a test set, or by default
 * the memory size the device reports (property 12). Under the lock. */
/* The threads of a warp of the simulated GPU (from its product id): the
 * lane ids of compute threads and the lanes their cross-lane reads name. */
uint32_t simp_warp_width(void);
/* How the simulated GPU's compiled vertex programs ask for their preloaded
 * registers (from its product id): with the bits of GPUs that have message
 * preload descriptors (the vertex index 0x1000, the instance index 0x2000),
 * with those of GPUs without them (the vertex index 0x2000, the instance
 * index 0x4000, and a position variant's vertex and instance in R58 and
 * R59: 0x800, 0x400), or in registers the simulator does not fill. */
enum simp_preload_layout { SIMP_PRELOAD_DESCRIPTORS, SIMP_PRELOAD_INDICES, SIMP_PRELOAD_UNMODELLED };
simp_preload_layout simp_vertex_preload_layout(void);
/* Whether the simulated GPU's varying unit samples its home position (the
 * one a message preload samples at) per sample, at the sample the
 * rasterizer's coverage word names (GPUs that preload sample locations),
 * rather than at the pixel's centre. */
bool simp_varyings_home_per_sample(void);
uint64_t simp_budget_pages(void);

/* Little helpers every model shares: a value of type T read from the
 * (unaligned) bytes at p + offset, and a float's bits both ways. */
template <typename T> inline T simp_field(const uint8_t *p, uint32_t offset)
{
    T v;
    memcpy(&v, p + offset, sizeof(v));
    return v;
}
inline float simp_as_float(uint32_t bits)
{
    float f;
    memcpy(&f, &bits, sizeof(f));
    return f;
}
inline uint32_t simp_float_bits(float f)
{
    uint32_t bits;
    memcpy(&bits, &f, sizeof(bits));
    return bits;
}

#endif
