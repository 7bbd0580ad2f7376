/* The kernel GPU driver's request numbers and records, as the driver and the
 * kernel exchange them. Every record is little-endian with natural alignment
 * and the same layout in 32-bit and 64-bit processes: addresses always travel
 * as u64, and the sizes and offsets below are asserted so that neither build
 * can drift. Shared by the kernel interface (base/) and by the simulated
 * kernel device (platform/sim/), which serves the same requests. */
#ifndef ZUNO_BASE_KERNEL_H
#define ZUNO_BASE_KERNEL_H

#include <stddef.h>
#include <stdint.h>

/* Request encoding: direction in bits 30..31 (1 the process writes the record,
 * 2 the kernel writes it back, 3 both), record size in bits 16..29, type in
 * bits 8..15, number in bits 0..7. */
#define BASE_IOC_NONE 0u
#define BASE_IOC_WRITE 1u
#define BASE_IOC_READ 2u
#define BASE_IOC_BOTH 3u
#define BASE_IOC_ENCODE(dir, type, nr, size)                                              \
    ((unsigned long)(((uint32_t)(dir) << 30) | ((uint32_t)(size) << 16) |                 \
                     ((uint32_t)(type) << 8) | (uint32_t)(nr)))
#define BASE_IOC_TYPE 0x80u
#define BASE_IOC(dir, nr, size) BASE_IOC_ENCODE(dir, BASE_IOC_TYPE, nr, size)
#define BASE_IOC_NR(request) ((unsigned)((request) & 0xffu))
#define BASE_IOC_TYPE_OF(request) ((unsigned)(((request) >> 8) & 0xffu))
#define BASE_IOC_SIZE(request) ((unsigned)(((request) >> 16) & 0x3fffu))
#define BASE_IOC_DIR(request) ((unsigned)(((request) >> 30) & 0x3u))

/* ---- Records ---------------------------------------------------------- */

struct base_kernel_version {        /* request 0 */
    uint16_t major;
    uint16_t minor;
};

struct base_kernel_set_flags {      /* request 1 */
    uint32_t create_flags;
};

struct base_kernel_job_submit {     /* request 2 */
    uint64_t addr;                  /* first atom */
    uint32_t nr_atoms;
    uint32_t stride;                /* always 48 */
};

struct base_kernel_gpu_props {      /* request 3 */
    uint64_t buffer;
    uint32_t size;
    uint32_t flags;
};

union base_kernel_mem_alloc {       /* request 5 */
    struct {
        uint64_t va_pages;
        uint64_t commit_pages;
        uint64_t extent;
        uint64_t flags;
    } in;
    struct {
        uint64_t flags;
        uint64_t gpu_va;            /* GPU address, or a mapping cookie */
    } out;
};

/* Queries of request 6. */
enum {
    BASE_MEM_QUERY_COMMIT_SIZE = 1,
    BASE_MEM_QUERY_VA_SIZE = 2,
    BASE_MEM_QUERY_FLAGS = 3,
};

union base_kernel_mem_query {       /* request 6 */
    struct {
        uint64_t gpu_addr;
        uint64_t query;
    } in;
    struct {
        uint64_t value;
    } out;
};

struct base_kernel_mem_free {       /* request 7 */
    uint64_t gpu_addr;
};

struct base_kernel_hwcnt_reader_setup { /* request 8 */
    uint32_t buffer_count;
    uint32_t jm_bm;
    uint32_t shader_bm;
    uint32_t tiler_bm;
    uint32_t mmu_l2_bm;
};

struct base_kernel_hwcnt_enable {   /* request 9; all zero disables */
    uint64_t dump_buffer;
    uint32_t jm_bm;
    uint32_t shader_bm;
    uint32_t tiler_bm;
    uint32_t mmu_l2_bm;
};

struct base_kernel_disjoint_query { /* request 12 */
    uint32_t counter;
};

struct base_kernel_get_ddk_version { /* request 13; the result is the length */
    uint64_t version_buffer;
    uint32_t size;
    uint32_t padding;
};

struct base_kernel_jit_init {       /* request 14 */
    uint64_t va_pages;
    uint8_t max_allocations;
    uint8_t trim_level;
    uint8_t padding[6];
};

/* Directions of request 15. */
enum {
    BASE_SYNC_TO_DEVICE = 1,
    BASE_SYNC_TO_CPU = 2,
};

struct base_kernel_sync {           /* request 15 */
    uint64_t handle;                /* page-aligned handle address */
    uint64_t user_addr;
    uint64_t size;
    uint8_t type;
    uint8_t padding[7];
};

union base_kernel_find_cpu_offset { /* request 16 */
    struct {
        uint64_t gpu_addr;
        uint64_t cpu_addr;
        uint64_t size;
    } in;
    struct {
        uint64_t offset;
    } out;
};

struct base_kernel_get_context_id { /* request 17 */
    uint32_t id;
};

struct base_kernel_tlstream_acquire { /* request 18; the result is a descriptor */
    uint32_t flags;
};

struct base_kernel_mem_commit {     /* request 20 */
    uint64_t gpu_addr;
    uint64_t pages;
};

union base_kernel_mem_alias {       /* request 21 */
    struct {
        uint64_t flags;
        uint64_t stride;
        uint64_t nents;
        uint64_t aliasing_info;     /* address of the alias entries */
    } in;
    struct {
        uint64_t flags;
        uint64_t gpu_va;
        uint64_t va_pages;
    } out;
};

/* One alias entry: `length` pages taken from `offset` pages into the
 * allocation named by `handle`, or backed by nothing when the handle is
 * BASE_MEM_ALIAS_NO_BACKING. */
struct base_kernel_alias_entry {
    uint64_t handle;
    uint64_t offset;
    uint64_t length;
};
#define BASE_MEM_ALIAS_NO_BACKING 0x4000ull

/* Import types of request 22. */
enum {
    BASE_MEM_IMPORT_TYPE_DMA_BUF = 2,   /* source: the i32 descriptor */
    BASE_MEM_IMPORT_TYPE_USER_BUFFER = 3, /* source: base_kernel_import_user_buffer */
};

struct base_kernel_import_user_buffer {
    uint64_t ptr;
    uint64_t length;
};

union base_kernel_mem_import {      /* request 22 */
    struct {
        uint64_t flags;
        uint64_t phandle;           /* address of the import source */
        uint32_t type;
        uint32_t extra_pages;
    } in;
    struct {
        uint64_t flags;
        uint64_t gpu_va;
        uint64_t va_pages;
    } out;
};

struct base_kernel_mem_flags_change { /* request 23 */
    uint64_t gpu_va;
    uint64_t flags;
    uint64_t mask;
};

struct base_kernel_stream_create {  /* request 24; the result is a descriptor */
    char name[32];
};

struct base_kernel_fence_validate { /* request 25 */
    int32_t fd;
};

struct base_kernel_mem_profile_add { /* request 27 */
    uint64_t buffer;
    uint32_t len;
    uint32_t padding;
};

struct base_kernel_soft_event_update { /* request 28 */
    uint64_t event;
    uint32_t new_status;            /* 1 set, 0 reset */
    uint32_t flags;
};

struct base_kernel_sticky_resource { /* requests 29 and 30 */
    uint64_t count;
    uint64_t address;               /* array of `count` u64 GPU addresses */
};

union base_kernel_mem_find_gpu_start { /* request 31 */
    struct {
        uint64_t gpu_addr;
        uint64_t size;
    } in;
    struct {
        uint64_t start;
        uint64_t offset;
    } out;
};

/* ---- Requests --------------------------------------------------------- */

#define BASE_IOCTL_VERSION_CHECK        BASE_IOC(BASE_IOC_BOTH, 0, sizeof(base_kernel_version))
#define BASE_IOCTL_SET_FLAGS            BASE_IOC(BASE_IOC_WRITE, 1, sizeof(base_kernel_set_flags))
#define BASE_IOCTL_JOB_SUBMIT           BASE_IOC(BASE_IOC_WRITE, 2, sizeof(base_kernel_job_submit))
#define BASE_IOCTL_GET_GPUPROPS         BASE_IOC(BASE_IOC_WRITE, 3, sizeof(base_kernel_gpu_props))
#define BASE_IOCTL_POST_TERM            BASE_IOC(BASE_IOC_NONE, 4, 0)
#define BASE_IOCTL_MEM_ALLOC            BASE_IOC(BASE_IOC_BOTH, 5, sizeof(base_kernel_mem_alloc))
#define BASE_IOCTL_MEM_QUERY            BASE_IOC(BASE_IOC_BOTH, 6, sizeof(base_kernel_mem_query))
#define BASE_IOCTL_MEM_FREE             BASE_IOC(BASE_IOC_WRITE, 7, sizeof(base_kernel_mem_free))
#define BASE_IOCTL_HWCNT_READER_SETUP   BASE_IOC(BASE_IOC_WRITE, 8, sizeof(base_kernel_hwcnt_reader_setup))
#define BASE_IOCTL_HWCNT_ENABLE         BASE_IOC(BASE_IOC_WRITE, 9, sizeof(base_kernel_hwcnt_enable))
#define BASE_IOCTL_HWCNT_DUMP           BASE_IOC(BASE_IOC_NONE, 10, 0)
#define BASE_IOCTL_HWCNT_CLEAR          BASE_IOC(BASE_IOC_NONE, 11, 0)
#define BASE_IOCTL_DISJOINT_QUERY       BASE_IOC(BASE_IOC_READ, 12, sizeof(base_kernel_disjoint_query))
#define BASE_IOCTL_GET_DDK_VERSION      BASE_IOC(BASE_IOC_WRITE, 13, sizeof(base_kernel_get_ddk_version))
#define BASE_IOCTL_MEM_JIT_INIT         BASE_IOC(BASE_IOC_WRITE, 14, sizeof(base_kernel_jit_init))
#define BASE_IOCTL_MEM_SYNC             BASE_IOC(BASE_IOC_WRITE, 15, sizeof(base_kernel_sync))
#define BASE_IOCTL_MEM_FIND_CPU_OFFSET  BASE_IOC(BASE_IOC_BOTH, 16, sizeof(base_kernel_find_cpu_offset))
#define BASE_IOCTL_GET_CONTEXT_ID       BASE_IOC(BASE_IOC_READ, 17, sizeof(base_kernel_get_context_id))
#define BASE_IOCTL_TLSTREAM_ACQUIRE     BASE_IOC(BASE_IOC_WRITE, 18, sizeof(base_kernel_tlstream_acquire))
#define BASE_IOCTL_TLSTREAM_FLUSH       BASE_IOC(BASE_IOC_NONE, 19, 0)
#define BASE_IOCTL_MEM_COMMIT           BASE_IOC(BASE_IOC_WRITE, 20, sizeof(base_kernel_mem_commit))
#define BASE_IOCTL_MEM_ALIAS            BASE_IOC(BASE_IOC_BOTH, 21, sizeof(base_kernel_mem_alias))
#define BASE_IOCTL_MEM_IMPORT           BASE_IOC(BASE_IOC_BOTH, 22, sizeof(base_kernel_mem_import))
#define BASE_IOCTL_MEM_FLAGS_CHANGE     BASE_IOC(BASE_IOC_WRITE, 23, sizeof(base_kernel_mem_flags_change))
#define BASE_IOCTL_STREAM_CREATE        BASE_IOC(BASE_IOC_WRITE, 24, sizeof(base_kernel_stream_create))
#define BASE_IOCTL_FENCE_VALIDATE       BASE_IOC(BASE_IOC_WRITE, 25, sizeof(base_kernel_fence_validate))
#define BASE_IOCTL_MEM_PROFILE_ADD      BASE_IOC(BASE_IOC_WRITE, 27, sizeof(base_kernel_mem_profile_add))
#define BASE_IOCTL_SOFT_EVENT_UPDATE    BASE_IOC(BASE_IOC_WRITE, 28, sizeof(base_kernel_soft_event_update))
#define BASE_IOCTL_STICKY_RESOURCE_MAP  BASE_IOC(BASE_IOC_WRITE, 29, sizeof(base_kernel_sticky_resource))
#define BASE_IOCTL_STICKY_RESOURCE_UNMAP BASE_IOC(BASE_IOC_WRITE, 30, sizeof(base_kernel_sticky_resource))
#define BASE_IOCTL_MEM_FIND_GPU_START_AND_OFFSET \
    BASE_IOC(BASE_IOC_BOTH, 31, sizeof(base_kernel_mem_find_gpu_start))

/* Offsets of the device's special mappings. */
#define BASE_MEM_MAP_RO_OFFSET 0x1000ull        /* read-only debugging window */
#define BASE_MEM_MAP_AUX_OFFSET 0x2000ull       /* auxiliary read-only pages */
#define BASE_MEM_MAP_TRACKING_HANDLE 0x3000ull  /* the tracking page */

/* Hardware-counter reader: requests on the reader descriptor (type 0xbe). */
#define BASE_HWCNT_READER_TYPE 0xbeu

struct base_kernel_hwcnt_reader_metadata { /* get / put buffer */
    uint64_t timestamp;
    uint32_t event_id;              /* 0 requested sample, 1 periodic sample */
    uint32_t buffer_idx;
};

#define BASE_HWCNT_READER_GET_HWVER     BASE_IOC_ENCODE(BASE_IOC_READ, BASE_HWCNT_READER_TYPE, 0x00, 4)
#define BASE_HWCNT_READER_GET_BUFFER_SIZE BASE_IOC_ENCODE(BASE_IOC_READ, BASE_HWCNT_READER_TYPE, 0x01, 4)
#define BASE_HWCNT_READER_DUMP          BASE_IOC_ENCODE(BASE_IOC_WRITE, BASE_HWCNT_READER_TYPE, 0x10, 4)
#define BASE_HWCNT_READER_GET_BUFFER    \
    BASE_IOC_ENCODE(BASE_IOC_READ, BASE_HWCNT_READER_TYPE, 0x20, sizeof(base_kernel_hwcnt_reader_metadata))
#define BASE_HWCNT_READER_PUT_BUFFER    \
    BASE_IOC_ENCODE(BASE_IOC_WRITE, BASE_HWCNT_READER_TYPE, 0x21, sizeof(base_kernel_hwcnt_reader_metadata))
#define BASE_HWCNT_READER_SET_INTERVAL  BASE_IOC_ENCODE(BASE_IOC_WRITE, BASE_HWCNT_READER_TYPE, 0x30, 4)
#define BASE_HWCNT_READER_GET_API_VERSION BASE_IOC_ENCODE(BASE_IOC_WRITE, BASE_HWCNT_READER_TYPE, 0xff, 4)

/* ---- Job atoms and job events ----------------------------------------- */

/* Pre-dependency types. */
enum {
    BASE_JD_DEP_TYPE_INVALID = 0,
    BASE_JD_DEP_TYPE_DATA = 1,      /* failure propagates */
    BASE_JD_DEP_TYPE_ORDER = 2,     /* ordering only */
};

struct base_jd_dependency {
    uint8_t atom_id;                /* 0 = none */
    uint8_t dependency_type;
};

/* One job atom as the kernel reads it (stride 48). */
struct base_jd_atom {
    uint64_t jc;                    /* first job of the chain, or the kernel job's argument */
    uint64_t udata[2];
    uint64_t extres_list;
    uint16_t nr_extres;
    uint16_t padding0;
    base_jd_dependency pre_dep[2];
    uint8_t atom_number;            /* 1..255 */
    uint8_t prio;
    uint8_t device_nr;
    uint8_t padding1;
    uint32_t core_req;              /* requirement word */
};

/* Requirement words. */
#define BASE_JD_REQ_EVENT_COALESCE 0x20u
#define BASE_JD_REQ_EXTERNAL_RESOURCES 0x100u
#define BASE_JD_REQ_SOFT_JOB 0x200u
#define BASE_JD_REQ_SOFT_DUMP_TIMESTAMP 0x221u
#define BASE_JD_REQ_SOFT_FENCE_TRIGGER 0x222u
#define BASE_JD_REQ_SOFT_FENCE_WAIT 0x223u
#define BASE_JD_REQ_SOFT_EVENT_WAIT 0x225u
#define BASE_JD_REQ_SOFT_EVENT_SET 0x226u
#define BASE_JD_REQ_SOFT_EVENT_RESET 0x227u
#define BASE_JD_REQ_SOFT_RECORD 0x229u
#define BASE_JD_REQ_SOFT_BYTE 0x22au
#define BASE_JD_REQ_SOFT_HANDLES_A 0x22bu
#define BASE_JD_REQ_SOFT_HANDLES_B 0x22cu
#define BASE_JD_REQ_SOFT_CODE_MASK 0x3ffu

/* The 64-byte record a time-stamp atom fills. */
struct base_jd_timestamp_record {
    uint64_t gpu_timestamp;
    uint64_t unused;
    uint64_t sec;
    uint32_t usec;
    uint32_t padding[9];
};

/* The 40-byte record of a growable-memory allocation job (0x229): the kernel
 * reserves `va_pages` of GPU address space under `id` (1..255), commits
 * `commit_pages` of them, grows by `extent` pages at a time, and writes the
 * region's GPU address into the 64-bit word at the GPU address `region`.
 * The one-byte job 0x22a gives the id's region back. */
struct base_jit_alloc_record {
    uint64_t region;
    uint64_t va_pages;
    uint64_t commit_pages;
    uint64_t extent;
    uint8_t id;
    uint8_t bin;                    /* size class, for reuse between ids */
    uint16_t sequence;              /* raised by every allocation of a queue */
    uint32_t padding;
};

/* The first 32 bytes of every GPU job descriptor of a job chain. */
struct base_gpu_job_header {
    uint32_t exception_status;
    uint32_t first_incomplete_task;
    uint64_t fault_pointer;
    uint8_t job_type;               /* bit 0 of the u32 at 16: 64-bit next pointer */
    uint8_t job_flags;
    uint16_t job_index;
    uint16_t job_dependency_index_1;
    uint16_t job_dependency_index_2;
    uint64_t next_job;
};

/* One job event as read from the device. */
struct base_jd_event {
    uint32_t event_code;
    uint8_t atom_number;
    uint8_t padding[3];
    uint64_t udata[2];
};

/* Event codes: the class is (code & BASE_JD_EVENT_CLASS_MASK). */
#define BASE_JD_EVENT_CLASS_MASK 0x1800u
#define BASE_JD_EVENT_CLASS_JOB 0x0000u
#define BASE_JD_EVENT_CLASS_INFO 0x0800u
#define BASE_JD_EVENT_CLASS_KERNEL 0x1000u
#define BASE_JD_EVENT_CLASS_KERNEL_ERR 0x1800u
#define BASE_JD_EVENT_DONE 0x1u
#define BASE_JD_EVENT_DRV_TERMINATED 0x7000u   /* also synthesised on a broken stream */

/* A fence embedded in commands that make or wait for a fence; a fence
 * descriptor of -1 asks the kernel for a new fence on the stream. */
struct base_fence_record {
    int32_t fence_fd;
    int32_t stream_fd;
};

/* ---- Layout checks ---------------------------------------------------- */

static_assert(sizeof(base_kernel_version) == 4, "request 0 record");
static_assert(sizeof(base_kernel_set_flags) == 4, "request 1 record");
static_assert(sizeof(base_kernel_job_submit) == 16, "request 2 record");
static_assert(offsetof(base_kernel_job_submit, stride) == 12, "request 2 record");
static_assert(sizeof(base_kernel_gpu_props) == 16, "request 3 record");
static_assert(offsetof(base_kernel_gpu_props, size) == 8, "request 3 record");
static_assert(offsetof(base_kernel_gpu_props, flags) == 12, "request 3 record");
static_assert(sizeof(base_kernel_mem_alloc) == 32, "request 5 record");
static_assert(offsetof(base_kernel_mem_alloc, in.flags) == 24, "request 5 record");
static_assert(offsetof(base_kernel_mem_alloc, in.commit_pages) == 8, "request 5 record");
static_assert(offsetof(base_kernel_mem_alloc, in.extent) == 16, "request 5 record");
static_assert(offsetof(base_kernel_mem_alloc, out.gpu_va) == 8, "request 5 record");
static_assert(sizeof(base_kernel_mem_query) == 16, "request 6 record");
static_assert(offsetof(base_kernel_mem_query, in.query) == 8, "request 6 record");
static_assert(sizeof(base_kernel_mem_free) == 8, "request 7 record");
static_assert(sizeof(base_kernel_hwcnt_reader_setup) == 20, "request 8 record");
static_assert(offsetof(base_kernel_hwcnt_reader_setup, mmu_l2_bm) == 16, "request 8 record");
static_assert(sizeof(base_kernel_hwcnt_enable) == 24, "request 9 record");
static_assert(offsetof(base_kernel_hwcnt_enable, jm_bm) == 8, "request 9 record");
static_assert(offsetof(base_kernel_hwcnt_enable, mmu_l2_bm) == 20, "request 9 record");
static_assert(sizeof(base_kernel_disjoint_query) == 4, "request 12 record");
static_assert(sizeof(base_kernel_get_ddk_version) == 16, "request 13 record");
static_assert(offsetof(base_kernel_get_ddk_version, size) == 8, "request 13 record");
static_assert(sizeof(base_kernel_jit_init) == 16, "request 14 record");
static_assert(offsetof(base_kernel_jit_init, trim_level) == 9, "request 14 record");
static_assert(offsetof(base_kernel_jit_init, max_allocations) == 8, "request 14 record");
static_assert(sizeof(base_kernel_sync) == 32, "request 15 record");
static_assert(offsetof(base_kernel_sync, type) == 24, "request 15 record");
static_assert(offsetof(base_kernel_sync, user_addr) == 8, "request 15 record");
static_assert(offsetof(base_kernel_sync, size) == 16, "request 15 record");
static_assert(sizeof(base_kernel_find_cpu_offset) == 24, "request 16 record");
static_assert(offsetof(base_kernel_find_cpu_offset, in.cpu_addr) == 8, "request 16 record");
static_assert(offsetof(base_kernel_find_cpu_offset, in.size) == 16, "request 16 record");
static_assert(sizeof(base_kernel_get_context_id) == 4, "request 17 record");
static_assert(sizeof(base_kernel_tlstream_acquire) == 4, "request 18 record");
static_assert(sizeof(base_kernel_mem_commit) == 16, "request 20 record");
static_assert(offsetof(base_kernel_mem_commit, pages) == 8, "request 20 record");
static_assert(sizeof(base_kernel_mem_alias) == 32, "request 21 record");
static_assert(offsetof(base_kernel_mem_alias, in.aliasing_info) == 24, "request 21 record");
static_assert(offsetof(base_kernel_mem_alias, out.va_pages) == 16, "request 21 record");
static_assert(offsetof(base_kernel_mem_alias, in.stride) == 8, "request 21 record");
static_assert(offsetof(base_kernel_mem_alias, in.nents) == 16, "request 21 record");
static_assert(offsetof(base_kernel_mem_alias, out.gpu_va) == 8, "request 21 record");
static_assert(sizeof(base_kernel_alias_entry) == 24, "alias entry");
static_assert(offsetof(base_kernel_alias_entry, offset) == 8, "alias entry");
static_assert(offsetof(base_kernel_alias_entry, length) == 16, "alias entry");
static_assert(sizeof(base_kernel_import_user_buffer) == 16, "host import source");
static_assert(offsetof(base_kernel_import_user_buffer, length) == 8, "host import source");
static_assert(sizeof(base_kernel_mem_import) == 24, "request 22 record");
static_assert(offsetof(base_kernel_mem_import, in.type) == 16, "request 22 record");
static_assert(offsetof(base_kernel_mem_import, in.extra_pages) == 20, "request 22 record");
static_assert(offsetof(base_kernel_mem_import, in.phandle) == 8, "request 22 record");
static_assert(offsetof(base_kernel_mem_import, out.gpu_va) == 8, "request 22 record");
static_assert(offsetof(base_kernel_mem_import, out.va_pages) == 16, "request 22 record");
static_assert(sizeof(base_kernel_mem_flags_change) == 24, "request 23 record");
static_assert(offsetof(base_kernel_mem_flags_change, flags) == 8, "request 23 record");
static_assert(offsetof(base_kernel_mem_flags_change, mask) == 16, "request 23 record");
static_assert(sizeof(base_kernel_stream_create) == 32, "request 24 record");
static_assert(sizeof(base_kernel_fence_validate) == 4, "request 25 record");
static_assert(sizeof(base_kernel_mem_profile_add) == 16, "request 27 record");
static_assert(offsetof(base_kernel_mem_profile_add, len) == 8, "request 27 record");
static_assert(sizeof(base_kernel_soft_event_update) == 16, "request 28 record");
static_assert(offsetof(base_kernel_soft_event_update, new_status) == 8, "request 28 record");
static_assert(offsetof(base_kernel_soft_event_update, flags) == 12, "request 28 record");
static_assert(sizeof(base_kernel_sticky_resource) == 16, "requests 29, 30 record");
static_assert(offsetof(base_kernel_sticky_resource, address) == 8, "requests 29, 30 record");
static_assert(sizeof(base_kernel_mem_find_gpu_start) == 16, "request 31 record");
static_assert(offsetof(base_kernel_mem_find_gpu_start, in.size) == 8, "request 31 record");
static_assert(offsetof(base_kernel_mem_find_gpu_start, out.offset) == 8, "request 31 record");
static_assert(sizeof(base_kernel_hwcnt_reader_metadata) == 16, "reader buffer record");
static_assert(offsetof(base_kernel_hwcnt_reader_metadata, event_id) == 8, "reader buffer record");
static_assert(offsetof(base_kernel_hwcnt_reader_metadata, buffer_idx) == 12, "reader buffer record");
static_assert(sizeof(base_jd_atom) == 48, "job atom");
static_assert(offsetof(base_jd_atom, extres_list) == 24, "job atom");
static_assert(offsetof(base_jd_atom, udata) == 8, "job atom");
static_assert(offsetof(base_jd_atom, nr_extres) == 32, "job atom");
static_assert(sizeof(base_jd_dependency) == 2, "job atom dependency");
static_assert(offsetof(base_jd_atom, pre_dep) == 36, "job atom");
static_assert(offsetof(base_jd_atom, atom_number) == 40, "job atom");
static_assert(offsetof(base_jd_atom, prio) == 41, "job atom");
static_assert(offsetof(base_jd_atom, device_nr) == 42, "job atom");
static_assert(offsetof(base_jd_atom, core_req) == 44, "job atom");
static_assert(sizeof(base_jd_timestamp_record) == 64, "time-stamp record");
static_assert(offsetof(base_jd_timestamp_record, sec) == 16, "time-stamp record");
static_assert(offsetof(base_jd_timestamp_record, usec) == 24, "time-stamp record");
static_assert(sizeof(base_jit_alloc_record) == 40, "growable-memory record");
static_assert(offsetof(base_jit_alloc_record, id) == 32, "growable-memory record");
static_assert(offsetof(base_jit_alloc_record, sequence) == 34, "growable-memory record");
static_assert(sizeof(base_gpu_job_header) == 32, "job header");
static_assert(offsetof(base_gpu_job_header, job_type) == 16, "job header");
static_assert(offsetof(base_gpu_job_header, fault_pointer) == 8, "job header");
static_assert(offsetof(base_gpu_job_header, job_index) == 18, "job header");
static_assert(offsetof(base_gpu_job_header, next_job) == 24, "job header");
static_assert(sizeof(base_jd_event) == 24, "job event record");
static_assert(offsetof(base_jd_event, atom_number) == 4, "job event record");
static_assert(offsetof(base_jd_event, udata) == 8, "job event record");
static_assert(sizeof(base_fence_record) == 8, "fence record");
static_assert(offsetof(base_fence_record, stream_fd) == 4, "fence record");

#endif
