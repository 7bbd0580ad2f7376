/* Program instances: per-stage uniform storage, sampler units and block
 * bindings of one linked program. Created on the linking thread; the set
 * operations run on the thread that owns the program, the reference count
 * is atomic. */
#ifndef ZUNO_LINK_INSTANCE_H
#define ZUNO_LINK_INSTANCE_H

#include <string.h>

#include "gles/linker/src/zuno_link_program.h"

/* How a value's elements become the stage's stored elements. */
enum : uint32_t {
    LINK_CONVERT_RAW = 0,            /* the same bytes */
    LINK_CONVERT_HALF_FLOAT = 1,     /* float to 16-bit float, nearest even */
    LINK_CONVERT_INT_16 = 2,         /* signed integer to its low 16 bits */
    LINK_CONVERT_UINT_16 = 3,        /* unsigned integer to its low 16 bits */
    LINK_CONVERT_INT_BOOL_16 = 4,    /* integer to 16-bit boolean */
    LINK_CONVERT_FLOAT_BOOL_16 = 5,  /* float to 16-bit boolean */
    LINK_CONVERT_INT_BOOL_32 = 6,    /* integer to 32-bit boolean (all ones) */
};

/* `count` zeroed records from the context heap; null for none, for a size
 * past the address space, or without memory. */
template <typename T> T *linkp_zeroed(cctx_context *ctx, uint64_t count)
{
    if (count == 0 || count > SIZE_MAX / sizeof(T))
        return nullptr;
    T *p = static_cast<T *>(linkp_heap_alloc(&ctx->cpom.heap, (size_t)count * sizeof(T)));
    if (p)
        memset(p, 0, (size_t)count * sizeof(T));
    return p;
}

/* One plain uniform buffer inside a stage's host block. */
struct link_host_buffer {
    uint32_t index;
    uint32_t units;  /* size in 16-byte units */
    uint32_t offset; /* bytes into the host block */
};

struct link_block_binding {
    int32_t buffer; /* the stage's buffer index, -1 until known */
    uint32_t binding;
};

/* One storage block of a compute or fragment stage: where its buffer comes
 * from and what the draw path needs to tell the shader its extent. */
struct link_storage_binding {
    uint32_t binding;      /* the block's binding point */
    uint32_t index;        /* stage-local block index: its entry in the stage's address table */
    uint32_t size;         /* block bytes (an unsized last array counted with one element) */
    uint32_t stride;       /* element stride of an unsized last array, else 0 */
};
static_assert(sizeof(link_storage_binding) == 16, "storage binding entry");

struct link_stage_storage {
    uint32_t buffer_count;
    uint8_t *host_block; /* the plain buffers, zeroed at creation; or null */
    uint32_t host_buffer_count;
    uint32_t host_block_size;
    link_host_buffer *host_buffers;
    uint32_t uniform_serial; /* moves on with every value or binding stored */
    uint32_t *sampler_units;
    uint32_t sampler_count;
    uint32_t sampler_serial;
    link_block_binding *block_bindings;
    uint32_t block_binding_count;
    link_storage_binding *storage_bindings;
    uint32_t storage_binding_count;
    /* Map entries (indices into the summary's uniform table) of the
     * built-ins that carry the storage-block and atomic-counter tables. */
    int32_t storage_builtin_location;
    int32_t atomic_builtin_location;
    uint8_t host_block_borrowed;
};

/* A new instance of `program` with one reference in *out, with its
 * storage and the stage record of every stage: 0; 2 without memory; 3 for
 * a compute or fragment stage with storage blocks but no storage-block
 * table uniform, or whose code reads a storage-block or counter table the
 * draw path cannot write. */
int link_program_instance_create(cctx_context *ctx, link_program *program, link_program_instance **out);
void link_program_instance_retain(link_program_instance *instance);
/* The last release frees the storage and releases the program. Null does
 * nothing. */
void link_program_instance_release(link_program_instance *instance);

/* Finds the uniform, sampler or image `name` of a linked program: 1 with
 * its location entry in *entry (null when no stage uses it), 0 when the
 * program has no such name. */
int link_program_get_uniform_location(const link_program *program, const char *name,
                                      const link_location_entry **entry);
/* The stages in which a uniform location keeps a value. */
uint32_t link_program_instance_active_stage_count(const link_location_entry *entry);
/* Converts `bytes` of source (4 per element for every type but raw) into
 * `destination` (which may be the source itself). */
void link_convert_elements(uint32_t type, void *destination, const void *source, uint32_t bytes);
/* Stores a value (`length` source bytes; matrices take their whole shape)
 * into every stage copy of the location; the last stage serial written. */
uint32_t link_program_instance_set_uniform(link_program_instance *instance, const link_location_entry *entry,
                                           uint32_t type, uint32_t length, const void *source);
/* Copies scalar `element` of the location's stored value from its first
 * stage: 1 with the symbol's kind and the scalar's size, 0 without one. */
int link_program_instance_get_uniform(const link_program_instance *instance, const link_location_entry *entry,
                                      uint32_t element, void *destination, uint32_t *kind, uint32_t *size);
void link_program_instance_set_uniform_int(link_program_instance *instance, const link_location_entry *entry,
                                           uint32_t unit);
uint32_t link_program_instance_get_sampler_unit(const link_program_instance *instance,
                                                const link_location_entry *entry);
void link_program_instance_set_block_binding(link_program_instance *instance, const link_location_entry *entry,
                                             uint32_t binding);

/* The draw-time record of stage `s` over storage `g` (built at creation;
 * its tables point into `g`): 0; 2 without memory; 3 when the stage's
 * storage-block address table lies where its words cannot be written. */
int link_stage_record_create(cctx_context *ctx, const link_program *program, uint32_t s, link_stage_storage *g,
                             link_stage_record **out);
void link_stage_record_free(link_stage_record *record);

/* The producer varying that stores gl_PointSize in a stage's output
 * table, UINT32_MAX for none. */
uint32_t link_point_size_varying(const link_remap_table &outputs);

/* A draw-ready instance over stages of separable programs: stage s of
 * sources[s] (null: none), each source retained, the varyings between
 * neighbouring stages of different programs laid out between them. 0;
 * 2 without memory; 3 for stages that cannot be joined. */
int link_pipeline_create(cctx_context *ctx, link_program_instance *const sources[LINK_SLOT_COUNT],
                         link_program_instance **out);
/* An instance's variant_flags_union, fragment layout (unless a join
 * already made it) and feature bits, over the program holding each stage
 * slot (null: none). */
void link_instance_set_features(link_program_instance *instance, const link_program *const programs[LINK_SLOT_COUNT]);
/* Takes the sources' stage records into the joined instance again: call
 * after refreshing the sources' stages, before building a job from it. */
void link_pipeline_refresh(link_program_instance *pipeline);

#endif
