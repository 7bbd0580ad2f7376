/* The kernel interface: the only code that talks to the kernel GPU driver.
 * It opens the device node, agrees the interface version, reads the GPU
 * properties and wraps each kernel request (memory, job submission and job
 * events, fences and timeline streams, the small requests).
 *
 * Status codes: BASE_OK 0, BASE_ERROR_GPU_MEMORY 1 (out of GPU memory, or a
 * handle-returning allocation failed), BASE_ERROR_OUT_OF_MEMORY 2 (also: a
 * value does not fit), BASE_ERROR_FAILED 3. Fence and stream descriptors use
 * BASE_FD_NONE (-9) for none. */
#ifndef ZUNO_BASE_H
#define ZUNO_BASE_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "base/zuno_base_kernel.h"

enum {
    BASE_OK = 0,
    BASE_ERROR_GPU_MEMORY = 1,
    BASE_ERROR_OUT_OF_MEMORY = 2,
    BASE_ERROR_FAILED = 3,
};

/* Results of base_device_open. */
enum {
    BASE_DEVICE_OPENED = 0,
    BASE_DEVICE_VERSION_MISMATCH = 1,
    BASE_DEVICE_FAILED = 2,
};

#define BASE_FD_NONE (-9)
#define BASE_PAGE_SIZE 4096ull
#define BASE_DEVICE_PATH "/dev/zuno"
#define BASE_UK_VERSION_MAJOR 11
#define BASE_UK_VERSION_MINOR 7

/* ---- GPU properties --------------------------------------------------- */

#define BASE_MAX_CORE_GROUPS 16

struct base_core_group {
    uint64_t core_mask;
    uint16_t core_count;            /* set bits of core_mask */
};

/* The GPU properties block, filled from the kernel's property list. Fields
 * named prop_<id> carry the kernel property id that fills them. */
struct base_gpu_props {
    uint32_t gpu_id;                /* 1: product id */
    uint16_t version_status;        /* 2 */
    uint16_t minor_revision;        /* 3 */
    uint16_t major_revision;        /* 4 */
    uint32_t prop_6;
    uint32_t prop_8;
    uint32_t prop_9;
    uint32_t prop_10;
    uint32_t prop_11;
    uint32_t prop_80;
    uint64_t prop_12;
    uint8_t prop_82;
    uint8_t prop_13;
    uint8_t prop_14;
    uint8_t prop_15;                /* L2 slices */
    uint32_t prop_16;
    uint32_t prop_17;
    uint32_t prop_18;
    uint32_t prop_19;
    uint32_t prop_20;
    uint16_t prop_21;
    uint8_t prop_22;
    uint8_t prop_23;
    uint8_t prop_24;
    uint32_t prop_84;
    uint64_t prop_25;
    uint64_t prop_26;
    uint64_t prop_27;
    uint64_t prop_28;
    uint32_t prop_29_54[26];        /* properties 29 .. 54 in id order */
    uint32_t prop_81;
    uint32_t prop_55;
    uint32_t prop_56;
    uint32_t prop_57;
    uint32_t prop_58;
    uint32_t prop_59;
    uint32_t prop_60;
    uint32_t prop_83;
    uint32_t group_count;           /* 61 */
    uint32_t core_group_count;      /* 62 */
    uint32_t prop_63;
    base_core_group core_groups[BASE_MAX_CORE_GROUPS]; /* masks from 64 .. 79 */
    uint32_t tiler_levels;          /* 85: levels of the tiler's bin hierarchy (8 or 2) */
};

/* ---- The base context ------------------------------------------------- */

/* One open device. Embedded at the very start of the common context. */
struct base_context {
    uint64_t aux_page_count;        /* pages of the auxiliary mapping */
    void *aux_mapping;              /* or null */
    pthread_mutex_t dispatch_mutex; /* the job dispatch context's mutex */
    int32_t fd;                     /* the device descriptor */
    uint32_t term_notice_sent;      /* written by base_jd_event_term */
    uint32_t counters_enabled;      /* a counter dump buffer is enabled */
    uint32_t events_read;           /* written by every job-event read */
    uint32_t flags;                 /* creation flags; bit 1 goes to the kernel */
    base_gpu_props gpu_props;
    void *tracking_page;            /* the 4096-byte tracking mapping */
};

/* Creation flag bit 31: the job-chain walk is switched off. */
#define BASE_CONTEXT_FLAG_NO_CHAIN_WALK 0x80000000u

struct base_uk_version {
    uint16_t major;
    uint16_t minor;
};

/* Opens /dev/zuno<device_nr> and agrees the interface version; returns
 * BASE_DEVICE_OPENED (version's minor becomes the kernel's, *fd set),
 * BASE_DEVICE_VERSION_MISMATCH (version becomes the kernel's, *fd = -1) or
 * BASE_DEVICE_FAILED. Opened descriptors are closed in forked children. */
int base_device_open(uint32_t device_nr, base_uk_version *version, int32_t *fd);
/* Closes a descriptor that base_device_open returned; others are left alone. */
void base_device_close(int32_t *fd);
/* The fork child handler: closes every open device descriptor. */
void base_device_fork_child(void);
/* Number of descriptors in the process device list (for tests). */
uint32_t base_device_list_count(void);

/* Advisory: prints the incompatibility message when verbose; always true. */
bool base_gpu_compat_check(const base_gpu_props *props, bool verbose, uint32_t device_nr);
/* Product key of a GPU id. */
uint32_t base_gpu_product_key(uint32_t gpu_id);

/* Creates the context on device 0; non-zero on success, 0 on failure (after
 * a reporting pass that says which stage failed). */
int base_context_create(base_context *ctx, uint32_t flags);
void base_context_term(base_context *ctx);
const base_gpu_props *base_get_gpu_props(const base_context *ctx);
/* A constant string; "UNKNOWN" for ids the driver does not know. */
const char *base_get_gpu_model_name(const base_context *ctx);

/* Reads the kernel's property list into *props; 0 or 3. */
int base_gpu_props_read(base_context *ctx, base_gpu_props *props);
/* Parses a property list (little-endian, unaligned entries) into *props and
 * computes the core counts; unknown ids are skipped. */
void base_gpu_props_parse(base_gpu_props *props, const uint8_t *list, size_t size);

/* ---- Memory ----------------------------------------------------------- */

/* Bits 12..63: a page-aligned address; bits 0..11: the tag below. 0 = none. */
typedef uint64_t base_mem_handle;

#define BASE_MEM_HANDLE_IMPORTED 0x001u
#define BASE_MEM_HANDLE_SAME_VA 0x002u     /* GPU address is the CPU mapping address */
#define BASE_MEM_HANDLE_MAPPABLE 0x004u    /* may go to base_mem_map_cpu */
#define BASE_MEM_HANDLE_CPU_MAPPED 0x008u  /* address part is a creation mapping */
#define BASE_MEM_HANDLE_CPU_RD 0x010u
#define BASE_MEM_HANDLE_CPU_WR 0x020u
#define BASE_MEM_HANDLE_COHERENT 0x040u
#define BASE_MEM_HANDLE_VALID 0x800u
#define BASE_MEM_HANDLE_TAG_MASK 0xfffull
#define BASE_MEM_HANDLE_ADDRESS(h) ((h) & ~BASE_MEM_HANDLE_TAG_MASK)

/* Kernel memory flags (request and result). */
#define BASE_MEM_PROT_CPU_RD 0x1u
#define BASE_MEM_PROT_CPU_WR 0x2u
#define BASE_MEM_PROT_GPU_RD 0x4u
#define BASE_MEM_PROT_GPU_WR 0x8u
#define BASE_MEM_PROT_GPU_EX 0x10u
#define BASE_MEM_COHERENT_SYSTEM 0x400u
#define BASE_MEM_SAME_VA 0x2000u           /* result: GPU address = mapping address */
#define BASE_MEM_NEED_MMAP 0x4000u         /* result: an import or alias to map */
#define BASE_MEM_COHERENT_LOCAL 0x8000u
#define BASE_MEM_EXTERNAL_FD 0x10000u      /* request: allocate through a shareable descriptor */
#define BASE_MEM_FLAGS_KERNEL_MASK 0x1fffffu

base_mem_handle base_mem_alloc(base_context *ctx, uint64_t va_pages, uint64_t commit_pages,
                               uint64_t extent, uint32_t flags);
/* type: BASE_MEM_IMPORT_TYPE_*; source: the descriptor or the host record. */
base_mem_handle base_mem_import(base_context *ctx, uint32_t type, void *source, uint32_t flags,
                                uint32_t extra_pages, uint64_t *va_pages);
base_mem_handle base_mem_alias(base_context *ctx, uint32_t flags, uint64_t stride, uint64_t nents,
                               const base_kernel_alias_entry *entries, uint64_t *va_pages);
void base_mem_free(base_context *ctx, base_mem_handle handle, uint64_t pages);
/* 0, -2 (the kernel refused for lack of memory) or -4 (other failure). */
int base_mem_commit(base_context *ctx, base_mem_handle handle, uint64_t pages);
int base_mem_query_commit(base_context *ctx, base_mem_handle handle, uint64_t *pages);
int base_mem_query_va_size(base_context *ctx, base_mem_handle handle, uint64_t *pages);
int base_mem_query_flags(base_context *ctx, base_mem_handle handle, uint32_t *flags);
int base_mem_flags_change(base_context *ctx, base_mem_handle handle, uint32_t flags, uint32_t mask);
/* A CPU pointer to `pages` pages from `first_page`, or null. */
void *base_mem_map_cpu(base_context *ctx, base_mem_handle handle, uint64_t first_page, uint64_t pages);
void base_mem_unmap_cpu(base_context *ctx, base_mem_handle handle, void *ptr, uint64_t pages);
void base_mem_sync_to_gpu(base_context *ctx, base_mem_handle handle, void *cpu_addr, uint64_t size);
void base_mem_sync_to_cpu(base_context *ctx, base_mem_handle handle, void *cpu_addr, uint64_t size);
int base_mem_find_cpu_offset(base_context *ctx, uint64_t gpu_addr, void *cpu_addr, uint64_t size,
                             uint64_t *offset);
int base_mem_find_gpu_start(base_context *ctx, uint64_t gpu_addr, uint64_t size, uint64_t *start,
                            uint64_t *offset);

/* ---- Jobs and job events ---------------------------------------------- */

/* Submits `count` atoms with stride 48; a failing request aborts. */
void base_jd_submit(base_context *ctx, const void *atoms, uint32_t count);
/* The same, returning 0 or 3 instead of aborting. */
int base_jd_submit_status(base_context *ctx, const void *atoms, uint32_t count);
int base_jd_event_fd(const base_context *ctx);
/* Records read (a partial record is not counted); a failed read yields one
 * record with code 0x7000. */
uint32_t base_jd_event_read(base_context *ctx, base_jd_event *events, uint32_t capacity);
uint32_t base_jd_event_wait_v2(base_context *ctx, base_jd_event *events, uint32_t capacity);
/* Sends the termination notice; a failure is fatal. */
void base_jd_event_term(base_context *ctx);
int base_soft_event_set(base_context *ctx, uint64_t gpu_addr);
int base_soft_event_reset(base_context *ctx, uint64_t gpu_addr);

/* ---- Fences, streams and the other requests --------------------------- */

int base_stream_create(base_context *ctx, int32_t *fd, const void *object);
void base_stream_close(int32_t *fd);
int base_stream_get_fence_fd(int32_t *stream_fd, base_fence_record *fence);
void base_fence_close(int32_t *fd);
int32_t base_fence_dup(const int32_t *fd);
int base_fence_import(base_context *ctx, int32_t *fd, int32_t external_fd);
int base_tl_acquire(base_context *ctx, uint32_t flags, int32_t *fd);
int base_tl_flush(base_context *ctx);
int base_disjoint_query(base_context *ctx, uint32_t *counter);
int base_get_driver_version(base_context *ctx, char *buffer, uint64_t *length);
int base_jit_init(base_context *ctx, uint64_t va_pages, uint8_t max_allocations, uint8_t trim_level);
void base_get_context_id(base_context *ctx, uint32_t *id);
int base_mem_profile_add(base_context *ctx, const char *text, uint32_t length);
int base_sticky_resource_map(base_context *ctx, uint64_t count, const uint64_t *gpu_addrs);
int base_sticky_resource_unmap(base_context *ctx, uint64_t count, const uint64_t *gpu_addrs);

/* ---- Hardware-counter reader ------------------------------------------ */

/* One sample handed out by base_hwc_reader_wait; a null data address means
 * the wait timed out. */
struct base_hwc_sample {
    const void *data;
    uint32_t size;
    uint32_t event;                 /* 0 requested sample, 1 periodic sample */
    uint64_t timestamp;
};

struct base_hwc_reader;

/* Sets up a reader with `buffer_count` sample buffers and the four kernel
 * bitmasks (one bit per group of four counters); 0 or 3. */
int base_hwc_reader_create(base_hwc_reader **reader, base_context *ctx, uint32_t buffer_count, uint32_t jm_bm,
                           uint32_t shader_bm, uint32_t tiler_bm, uint32_t mmu_l2_bm);
/* Waits up to timeout_ms (negative: no limit) for a filled buffer; the
 * reader stays busy until base_hwc_reader_release. 3 once stopped. */
int base_hwc_reader_wait(base_hwc_reader *reader, base_hwc_sample *sample, int32_t timeout_ms);
/* Gives the buffer of the last sample back; 0 or 3 (the reader stays busy). */
int base_hwc_reader_release(base_hwc_reader *reader);
/* Wakes a waiter and waits until no sample is out (from any thread); 0 or 3. */
int base_hwc_reader_stop(base_hwc_reader *reader);
void base_hwc_reader_destroy(base_hwc_reader *reader);
/* Asks for a sample now (it arrives with event 0); 0 or 3. */
int base_hwc_reader_dump(base_hwc_reader *reader);
int base_hwc_reader_set_interval(base_hwc_reader *reader, uint32_t interval_ns);

/* Builds the name of a sync timeline stream for process `pid` and object
 * `object` into a zeroed 32-byte buffer: 0, 2 (does not fit) or 3. */
int base_stream_name(char name[32], int pid, const void *object);

/* Debugging facilities. */
int base_aux_map(base_context *ctx, uint64_t pages);
void base_aux_unmap(base_context *ctx);
void *base_ro_map(base_context *ctx, size_t bytes);
void base_ro_unmap(void *mapping, size_t bytes);
void base_job_chain_walk(base_context *ctx, uint64_t first_job);
void base_job_chain_walk_enable(base_context *ctx, bool enable);

#endif
