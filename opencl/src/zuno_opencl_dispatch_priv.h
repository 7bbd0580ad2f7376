/* What the dispatch files share: the layout of a kernel's GPU block, its
 * binding table, the dispatch states and their pool, and the NDRange
 * record. A pool's mutex is a leaf: argument writes, taking and returning
 * states run under it and call nothing that locks. */
#ifndef ZUNO_OPENCL_DISPATCH_PRIV_H
#define ZUNO_OPENCL_DISPATCH_PRIV_H

#include <string.h>

#include "opencl/src/zuno_opencl_priv.h"

struct gles_binary_shader;

enum : uint32_t {
    ZCL_JOB_HEADER_BYTES = 192,
    ZCL_LOCAL_STORAGE_BYTES = 48,
    ZCL_SHADER_STATE_BYTES = 64,
    ZCL_JOB_TYPE_COMPUTE = 9,
    ZCL_MAX_UNIFORM_BUFFERS = 16,
    ZCL_BUILTIN_ROWS = 20,
};

/* Little-endian fields of GPU blocks (every host this builds for is
 * little-endian), and bit counts. */
static inline void zcl_put16(uint8_t *at, uint16_t v) { memcpy(at, &v, 2); }
static inline void zcl_put32(uint8_t *at, uint32_t v) { memcpy(at, &v, 4); }
static inline void zcl_put64(uint8_t *at, uint64_t v) { memcpy(at, &v, 8); }
static inline uint16_t zcl_get16(const uint8_t *at)
{
    uint16_t v;
    memcpy(&v, at, 2);
    return v;
}
static inline uint32_t zcl_get32(const uint8_t *at)
{
    uint32_t v;
    memcpy(&v, at, 4);
    return v;
}
static inline uint64_t zcl_get64(const uint8_t *at)
{
    uint64_t v;
    memcpy(&v, at, 8);
    return v;
}
/* Bits needed to write v (0 for 0). */
static inline uint32_t zcl_bit_length(uint64_t v)
{
    return v ? 64u - (uint32_t)__builtin_clzll(v) : 0u;
}

/* Built-in rows after the argument rows. */
enum : uint32_t {
    ZCL_BUILTIN_GLOBAL_OFFSET_PLUS = 0,
    ZCL_BUILTIN_GROUP_OFFSET = 1,
    ZCL_BUILTIN_GLOBAL_OFFSET = 2,
    ZCL_BUILTIN_GLOBAL_SIZE = 3,
    ZCL_BUILTIN_LOCAL_SIZE = 4,
    ZCL_BUILTIN_ENQUEUED_LOCAL_SIZE = 5,
    ZCL_BUILTIN_NUM_GROUPS = 6,
    ZCL_BUILTIN_WORK_DIM = 7,
    ZCL_BUILTIN_LOCAL_MEM_SIZE = 8,
    ZCL_BUILTIN_PRIVATE_MEM_SIZE = 9,
    ZCL_BUILTIN_IMAGE_PROPERTIES_RO = 10,
    ZCL_BUILTIN_IMAGE_PROPERTIES_W = 11,
    ZCL_BUILTIN_SAMPLER_ARRAY = 12,
    ZCL_BUILTIN_PRINTF_BUFFER = 13,
    ZCL_BUILTIN_EVENT_BUFFER = 14,
    ZCL_BUILTIN_PSV_STRUCT_PTR = 15,
    ZCL_BUILTIN_PSV_CONST_INIT = 16,
    ZCL_BUILTIN_DEFAULT_QUEUE = 17,
    ZCL_BUILTIN_OWNER_PAYLOAD = 18,
    ZCL_BUILTIN_DSE_COMMIT_PTR = 19,
};
/* The first attribute slot of image argument `index` (a writable image's
 * descriptor index; for a read-only image, whose reads without a sampler
 * go through the slot after its handle, the slot past every writable slot
 * the arguments take, plus its descriptor index and 1). The compiler
 * places these reads the same way. */
uint32_t zcl_image_attribute_slot(const gles_binary_shader *compiled, uint32_t index);
/* The name of built-in row `index` (0 to 19), or null. */
const char *zcl_builtin_symbol_name(uint32_t index);

/* Section offsets in a job block (0: the section is absent). */
struct zcl_dispatch_layout {
    uint32_t ubo_count;
    uint32_t read_only_count;       /* read-only images (property records) */
    uint32_t writable_count;        /* writable image slots (property records) */
    uint32_t read_only_descriptors; /* descriptor slots: one past the highest index */
    uint32_t writable_descriptors;
    uint32_t sampler_count;
    uint32_t ubo_table;
    uint32_t ubo_data;
    uint32_t push;
    uint32_t push_bytes;
    uint32_t local_storage;
    uint32_t read_only;
    uint32_t samplers;
    uint32_t writable;
    uint32_t attributes;
    uint32_t read_only_properties;
    uint32_t writable_properties;
    uint32_t shader_state;
    uint32_t total;
    uint32_t ubo_offsets[ZCL_MAX_UNIFORM_BUFFERS]; /* each buffer inside the uniform data */
};
/* The layout of a compiled kernel's block: 0, or 34 for uniform buffers of
 * unknown size (or more than the block can address). */
uint32_t zcl_dispatch_layout_compute(const gles_binary_shader *compiled, zcl_dispatch_layout *out);

/* Row types of the binding table. */
enum : uint8_t {
    ZCL_ROW_SAMPLER = 0,
    ZCL_ROW_READ_IMAGE = 16,
    ZCL_ROW_WRITE_IMAGE = 17,
    ZCL_ROW_VALUE = 25,
};
struct zcl_scatter {
    uint32_t destination;   /* offset in the block */
    uint32_t source_offset; /* in the value */
    uint32_t length;
};
struct zcl_binding_row {
    uint8_t used;
    uint8_t type;
    uint8_t slots;          /* attribute slots: 1 read-only or write-only, 2 read-write */
    uint8_t padding;
    uint32_t offset;        /* values: where the value goes (0: push only) */
    uint32_t size;
    uint32_t descriptor[2];
    uint32_t attribute[2];
    uint32_t properties;
    uint32_t scatter_count;
    const zcl_scatter *scatter; /* in the table's own block */
};
/* One row per argument, then the built-in rows, then the rows' push
 * pieces; shared by a pool's states. */
struct zcl_binding_table {
    uint32_t count; /* atomic */
    uint32_t arg_count;
    zcl_binding_row rows[1];
};
uint32_t zcl_binding_table_build(cctx_context *ctx, const zcl_dispatch_layout &layout,
                                 const gles_binary_shader *compiled, zcl_binding_table **out);
void zcl_binding_table_release(zcl_binding_table *table);
struct zcl_job_block;
/* Writes `size` bytes through row `row_index` into one job block (nothing
 * past the block's end). */
void zcl_binding_row_write(const zcl_binding_table *table, uint32_t row_index, zcl_job_block *job, const void *bytes,
                           uint32_t size);

/* GPU memory of the context's heap, mapped for the CPU. */
struct zcl_gpu_block {
    cmem_hmem_handle handle;
    cmem_mapping mapping;
    uint8_t *cpu;
    uint64_t gpu;
    uint64_t length;
};
/* Zeroed, aligned to 2^align_log2: 0 or 1. */
uint32_t zcl_gpu_block_alloc(zcl_context *context, uint64_t length, uint32_t align_log2, zcl_gpu_block *out);
void zcl_gpu_block_free(zcl_gpu_block *block);

struct zcl_job_block {
    zcl_gpu_block block;
    zcl_job_block *next;
};

/* Work-group local storage: size (2 mantissa + 1) x 2^(exponent - 1) per
 * work-group instance, 2^instance_exponent instances per core. */
struct zcl_wls {
    zcl_gpu_block block;
    uint64_t size;
    uint32_t mantissa;
    uint32_t exponent;
    uint32_t instance_exponent;
    uint32_t pending_instances; /* the exponent the next resize sizes for */
};
struct zcl_tls {
    zcl_gpu_block block;
    uint32_t size_code;
    uint32_t padding;
};

struct zcl_dispatch_pool;
struct zcl_dispatch_state {
    zcl_dispatch_state *next;
    zcl_dispatch_pool *pool;
    zcl_device_kernel *dk;
    zcl_dispatch_layout layout;
    zcl_binding_table *bindings; /* one reference */
    zcl_job_block first;         /* extra jobs chain from it */
    zcl_wls wls;
    zcl_tls tls;
};

struct zcl_dispatch_pool {
    pthread_mutex_t mutex;
    zcl_dispatch_state *head; /* the master */
    uint32_t length;
    uint32_t padding;
};

/* An NDRange: dimensions at or beyond work_dim hold size 1, offset 0; local
 * size 0 in x: none given. */
struct zcl_ndrange {
    uint32_t work_dim;
    uint32_t padding;
    uint64_t global[3];
    uint64_t local[3];
    uint64_t offset[3];
};
static_assert(sizeof(zcl_ndrange) == 80, "NDRange record");

/* Copies the NDRange, filling a missing local size with the default one. */
void zcl_ndrange_complete(const zcl_ndrange *source, zcl_ndrange *destination);
/* The GPU jobs an NDRange (completed) is issued as, saturating at
 * UINT64_MAX. Each job is a GPU allocation with a 16-bit job index, so an
 * NDRange needing more than ZCL_NDRANGE_MAX_JOBS is refused. */
uint64_t zcl_ndrange_job_count(const zcl_ndrange *range);
#define ZCL_NDRANGE_MAX_JOBS 4096u
/* The local size chosen for `global` within `budget` work-items. */
void zcl_default_local_size(uint64_t local[3], const uint64_t *global, uint32_t work_dim, uint64_t budget);

/* Writes an image argument's records into the master's first block: the
 * 28-byte properties, for read-only images the 32-byte texture descriptor
 * at its slot, and the row's `slots` attribute-buffer records (32 bytes)
 * and attribute words. */
void zcl_dispatch_write_image(zcl_device_kernel *dk, uint32_t index, const uint8_t properties[28],
                              const uint8_t texture[32], const uint8_t records[2][32], const uint64_t words[2]);
/* Writes through a row of the master state of dk's pool (every job block). */
void zcl_dispatch_write_row(zcl_device_kernel *dk, uint32_t row, const void *bytes, uint32_t size);
void zcl_dispatch_write_builtin(zcl_device_kernel *dk, uint32_t builtin, const void *bytes, uint32_t size);
/* Takes the master for an NDRange (completed), its jobs prepared and made
 * visible to the GPU; the pool gets a refreshed master. 0 or a status (the
 * pool unchanged). */
uint32_t zcl_dispatch_take(zcl_device_kernel *dk, const zcl_ndrange *range, zcl_dispatch_state **out);
/* The GPU device's dispatch for a kernel launch: the NDRange completed (a
 * default local size when none was given) and a prepared dispatch of the
 * per-device kernel (its compiled kernel is the only variant the compiler
 * makes). 0 or the status of taking it. */
uint32_t zcl_gpu_device_get_kernel_instance(zcl_device *device, zcl_dispatch_state **out, zcl_device_kernel *dk,
                                            const zcl_ndrange *range);
/* Gives a taken state back to its pool, behind the master. */
void zcl_dispatch_state_release(zcl_dispatch_state *state);
uint32_t zcl_dispatch_state_refresh(zcl_dispatch_state *state, zcl_dispatch_state *master);

/* The job chain of an NDRange in a state (extra jobs made as needed), with
 * invocation fields, built-in values and the thread-limit hint. */
uint32_t zcl_dispatch_prepare_jobs(zcl_dispatch_state *state, const zcl_ndrange *range);
/* Sizes the state's WLS for the NDRange and writes every job's
 * local-storage descriptor. */
uint32_t zcl_dispatch_size_wls(zcl_dispatch_state *state, const zcl_ndrange *range);
void zcl_dispatch_free_extra_jobs(zcl_dispatch_state *state);
uint32_t zcl_dispatch_add_job(zcl_dispatch_state *state, zcl_job_block *after, zcl_job_block **out);
uint32_t zcl_wls_encode(uint64_t size, uint32_t *mantissa, uint32_t *exponent, uint64_t *encoded);
uint32_t zcl_wls_resize(zcl_dispatch_state *state, uint64_t size);
uint32_t zcl_gpu_core_count(cctx_context *ctx);
void zcl_dispatch_write_local_storage(zcl_dispatch_state *state, zcl_job_block *job);

#endif
