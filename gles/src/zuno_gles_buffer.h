/* Buffer objects: the shared buffer of a share group and each context's
 * instance of it, the generic binding points, storage and its updates,
 * mapping, copies and the pixel-buffer checks of transfers; and the draw
 * request's resource lists with the CPU waits on a resource's tracker.
 *
 * A buffer's storage is a surface template whose current instance is the
 * memory new work uses. A CPU writer never touches an instance that
 * pending GPU work may read: the instance's tracker hands out a fresh one
 * (the old one lives on with the jobs that hold it), filled with the old
 * contents by a copy job when only part is rewritten. The CPU waits only
 * for pending GPU writes before a partial update or a read, and for storage
 * that cannot be renewed (a persistent mapping).
 *
 * Lock order: the buffer namespace's mutex, then a buffer's mutex (lookups);
 * every storage, update, mapping and refresh takes the buffer's mutex alone.
 * An instance's copies of the buffer's fields are written under that mutex
 * only, and read by its own context without it. */
#ifndef ZUNO_GLES_BUFFER_H
#define ZUNO_GLES_BUFFER_H

#include <stdint.h>

#include "cmar/zuno_cmar.h"
#include "gles/dependency_tracker/zuno_cdeps.h"
#include "gles/src/zuno_gles_format.h"
#include "gles/src/zuno_gles_gl.h"
#include "gles/src/zuno_gles_names.h"
#include "memory/zuno_cmem.h"

struct cctx_context;
struct cobj_image_desc;
struct cobj_surface_instance;
struct cobj_surface_mapping;
struct cobj_surface_template;
struct cobj_surface_view;
struct gles_context;
struct gles_copy_job;
struct gles_share_group;

/* Generic binding points. The element-array binding lives in the bound
 * vertex array; the others in the context. */
enum gles_buffer_slot : uint32_t {
    GLES_BUFFER_SLOT_ARRAY = 0,
    GLES_BUFFER_SLOT_ELEMENT_ARRAY = 1,
    GLES_BUFFER_SLOT_PIXEL_PACK = 2,
    GLES_BUFFER_SLOT_PIXEL_UNPACK = 3,
    GLES_BUFFER_SLOT_COPY_READ = 4,
    GLES_BUFFER_SLOT_COPY_WRITE = 5,
    GLES_BUFFER_SLOT_TRANSFORM_FEEDBACK = 6,
    GLES_BUFFER_SLOT_DRAW_INDIRECT = 7,
    GLES_BUFFER_SLOT_DISPATCH_INDIRECT = 8,
    GLES_BUFFER_SLOT_UNIFORM = 9,
    GLES_BUFFER_SLOT_ATOMIC_COUNTER = 10,
    GLES_BUFFER_SLOT_SHADER_STORAGE = 11,
    GLES_BUFFER_SLOT_TEXTURE = 12,
    GLES_BUFFER_SLOT_COUNT = 13,
};

/* Bits of a buffer's shared-object flags (besides the name-deleted bit). */
#define GLES_BUFFER_GPU_WRITABLE (1u << 18) /* the storage was made for GPU writes */
#define GLES_BUFFER_IMMUTABLE (1u << 19)

/* Bytes every storage allocation has beyond the buffer's size, and its
 * alignment (log2). */
#define GLES_BUFFER_STORAGE_SLACK 63u
#define GLES_BUFFER_STORAGE_ALIGN_LOG2 6u

/* The shared state of one buffer object, from the share group's pool. Every
 * field below the base is guarded by base.mutex. */
struct gles_buffer {
    gles_shared_object base;
    gles_share_group *share_group;
    cobj_surface_template *storage; /* null: size 0 or never specified */
    uint64_t size;
    uint32_t usage;
    uint32_t storage_flags;  /* of glBufferStorageEXT */
    uint32_t map_access;     /* as the application gave it; 0 for glMapBufferOES */
    uint32_t previous_version;
    uint64_t map_offset;
    uint64_t map_length;
    void *map_pointer;
    cobj_surface_instance *mapped_storage; /* one reference while mapped */
    cobj_surface_mapping *mapping;
    uint64_t last_write_offset;            /* the range of the latest change */
    uint64_t last_write_length;            /* UINT64_MAX: the whole buffer */
};

struct gles_index_range_cache;

/* One context's view of a buffer, from the context's instance pool. */
struct gles_buffer_instance {
    gles_object_instance base;
    cobj_surface_instance *storage; /* one reference, or null */
    cdeps_tracker tracker;          /* this context's GPU work on the storage */
    gles_index_range_cache *index_ranges; /* made on the first element-array bind */
    uint64_t size;                  /* 0 without storage */
    uint32_t usage;
    uint32_t flags;
    uint32_t storage_flags;
    uint8_t uniform_bindings;       /* indexed uniform bindings holding it */
    uint8_t mapped;
    uint8_t padding[2];
};

static inline gles_buffer *gles_buffer_of(const gles_buffer_instance *instance)
{
    return reinterpret_cast<gles_buffer *>(instance->base.object);
}

/* The buffer state of a share group and of a context. */
struct gles_buffer_share_state {
    gles_object_namespace names;
    cmem_pool pool;           /* gles_buffer records */
    uint32_t version_counter; /* atomic; every change takes its next value */
};

/* Numbered binding points of the indexed targets. */
#define GLES_UNIFORM_BUFFER_BINDINGS 72u
#define GLES_ATOMIC_COUNTER_BUFFER_BINDINGS 8u
#define GLES_SHADER_STORAGE_BUFFER_BINDINGS 70u
#define GLES_TRANSFORM_FEEDBACK_BUFFER_BINDINGS 4u

/* One numbered binding: glBindBufferBase binds the whole buffer (its size
 * follows the storage), glBindBufferRange a range as given. */
struct gles_indexed_binding {
    gles_buffer_instance *instance; /* one reference, or null */
    uint64_t offset;
    uint64_t size;
    uint32_t whole;
    uint32_t padding;
};

struct gles_buffer_context_state {
    gles_object_cache cache;
    cmem_pool instance_pool;
    gles_buffer_instance *slots[GLES_BUFFER_SLOT_COUNT]; /* one reference each; slot 1 unused */
    gles_indexed_binding uniform[GLES_UNIFORM_BUFFER_BINDINGS];
    gles_indexed_binding atomic_counter[GLES_ATOMIC_COUNTER_BUFFER_BINDINGS];
    gles_indexed_binding shader_storage[GLES_SHADER_STORAGE_BUFFER_BINDINGS];
    /* The transform-feedback bindings belong to the bound transform
     * feedback object (zuno_gles_transform_feedback.h). */
};

/* The GPU address of an instance's storage (0 without storage). */
uint64_t gles_buffer_gpu_address(const gles_buffer_instance *instance);

/* ---- Draw resource lists ----
 * What one draw or dispatch reads and writes, committed to the frame
 * manager with its jobs. The selector tells the frame manager which of the
 * draw's jobs use the resource (1: every job). */
#define GLES_READ_LIST_CAPACITY 7053u
#define GLES_WRITE_LIST_CAPACITY 130u
#define GLES_EXTRA_LIST_CAPACITY 17u

enum gles_resource_list_kind : uint32_t {
    GLES_RESOURCE_READ = 0,
    GLES_RESOURCE_WRITE = 1,
};

struct gles_resource_entry {
    cobj_surface_instance *instance;
    cdeps_tracker *tracker;
    uint32_t selector;
};

/* Flags of a draw request. */
#define GLES_DRAW_REQUEST_NO_TEXTURE_STATE 0x10000u /* no sampled texture uses its own sampling state */
/* The fragment stage takes its fast external-sampler variant (the
 * variant key bit of the same value). */
#define GLES_DRAW_REQUEST_FAST_EXTERNAL 0x1000000u
/* The fragment stage takes its variant without the external samplers'
 * transforms (the variant key bit of the same value). */
#define GLES_DRAW_REQUEST_NATIVE_EXTERNAL 0x20000u

struct gles_draw_request {
    uint32_t counts[2];     /* read, write */
    uint32_t capacities[2]; /* the lists' room (tests lower it) */
    uint32_t extra_count;
    uint32_t flags;         /* GLES_DRAW_REQUEST_* */
    gles_resource_entry reads[GLES_READ_LIST_CAPACITY];
    gles_resource_entry writes[GLES_WRITE_LIST_CAPACITY];
    /* Objects the draw's jobs use beyond the listed resources (layered
     * image views), one reference each: kept alive with the frame at the
     * commit, released then or at the next reset. */
    cutils_refcount *extra[GLES_EXTRA_LIST_CAPACITY];
};

/* Empty lists with their full room, on memory in any state (nothing in it
 * is released). */
void gles_draw_request_init(gles_draw_request *request);
/* Empties the lists (at the start of every draw), releasing the extra
 * objects. */
void gles_draw_request_reset(gles_draw_request *request);
/* Appends an object to keep alive with the draw's jobs (one reference
 * taken): 1, or 0 when the list is full. */
int gles_draw_request_keep(gles_draw_request *request, cutils_refcount *object);
/* Appends {instance, tracker, selector} to list 0 (reads) or 1 (writes)
 * unless the list's last entry is the same; any other list does nothing.
 * 1, or 0 when the list is full (nothing is written past its room). */
int gles_resource_list_add(gles_draw_request *request, uint32_t selector, uint32_t list,
                           cobj_surface_instance *instance, cdeps_tracker *tracker);
/* A draw reads (or writes) the buffer: 1 to go on, 0 after recording an
 * error (a live mapping without persistence: message 141; a full list:
 * GL_OUT_OF_MEMORY). A buffer without storage adds nothing. */
int gles_buffer_track_read(gles_buffer_instance *instance, gles_draw_request *request, uint32_t selector,
                           uint32_t list);
int gles_buffer_track_write(gles_draw_request *request, gles_buffer_instance *instance, uint32_t selector);

/* CPU waits before the CPU writes a resource in place (every pending read
 * and write) or reads it (pending writes); 0 or the first failing status
 * (3 when a waited job failed). */
int gles_tracker_wait_all(gles_context *ctx, cdeps_tracker *tracker);
int gles_tracker_wait_writes(gles_context *ctx, cdeps_tracker *tracker);
/* The wait before the CPU reads or copies what the GPU rendered into a
 * target (a read-back, a copy's source, contents moved to new storage):
 * the writers still running are handed to the context's completion
 * tracking, so that a failed one is its batch's failure, reported once
 * with its own class at the next glFinish, and the read goes on with what
 * the target holds. 0, or the internal result of flushing or tracking the
 * writers. */
int gles_tracker_wait_rendered(gles_context *ctx, cdeps_tracker *tracker);

/* ---- Internal operations ---- */

/* The context's instance of buffer `name` with one reference; created when
 * `create` allows (else null for a name without buffer, nothing recorded);
 * null after recording GL_OUT_OF_MEMORY. */
gles_buffer_instance *gles_buffer_lookup_or_create(gles_context *ctx, uint32_t name, int create);
/* The instance a bind of buffer `name` takes, up to date, with one
 * reference; null after recording GL_OUT_OF_MEMORY. */
gles_buffer_instance *gles_buffer_lookup_for_bind(gles_context *ctx, uint32_t name);
/* The calling context's instance of a buffer the caller holds, with one
 * reference; null after recording GL_OUT_OF_MEMORY. */
gles_buffer_instance *gles_buffer_get_instance(gles_context *ctx, gles_buffer *buffer);
/* The instance bound to a generic target (no new reference), or null after
 * recording 53 (unknown target) or 94 (nothing bound). */
gles_buffer_instance *gles_buffer_get_bound(gles_context *ctx, GLenum target);
/* The slot of a target other than the array and element-array ones in an
 * ES 2.0+ context: 1 with *slot set, else 0. */
int gles_buffer_target_slot(gles_context *ctx, GLenum target, uint32_t *slot);
/* Binds `instance` (the caller's reference is taken over; null unbinds). */
void gles_buffer_bind_slot(gles_context *ctx, uint32_t slot, gles_buffer_instance *instance);
/* The instance in a slot (no new reference), or null. */
gles_buffer_instance *gles_buffer_slot_get(gles_context *ctx, uint32_t slot);
/* The name bound to a generic target, 0 for none or an unknown target
 * (state queries). */
GLuint gles_buffer_get_binding_name(gles_context *ctx, GLenum target);
/* Brings the instance up to date when another context or call changed the
 * buffer (one comparison when nothing changed). */
void gles_buffer_sync_instance_slow(gles_buffer_instance *instance);
static inline void gles_buffer_sync_instance(gles_buffer_instance *instance)
{
    if (__builtin_expect(instance->base.version != __atomic_load_n(&instance->base.object->version, __ATOMIC_ACQUIRE), 0))
        gles_buffer_sync_instance_slow(instance);
}
/* The same with the buffer's mutex held. */
void gles_buffer_instance_refresh(gles_buffer_instance *instance);
/* Makes the storage GPU-writable (a private copy made for GPU writes);
 * 1 when the GPU may now write it, 0 after recording why not. */
int gles_buffer_prepare_gpu_write(gles_buffer_instance *instance);
/* Before the CPU reads the contents: 0 with *storage the instance's storage
 * once pending GPU writes are done, else the status with no storage (3 and
 * message 141 for a live mapping without persistence). */
int gles_buffer_prepare_read(gles_buffer_instance *instance, cobj_surface_instance **storage);
/* Name deletion: unbinds the instance from every binding of the context. */
void gles_buffer_unbind_everywhere(gles_object_instance *instance, gles_context *ctx);

/* ---- Mapping ---- */

/* Maps [offset, offset + length) for the access bits, buffer mutex held:
 * the CPU pointer, or null after recording the error. */
void *gles_buffer_map_range(gles_buffer_instance *instance, uint32_t access, uint64_t offset, uint64_t length);
/* Ends the mapping, buffer mutex held: 1, or 0 after recording the error. */
int gles_buffer_unmap(gles_buffer_instance *instance);
/* The buffer of `instance` locked for a range of it: null after recording
 * 43, 103 (negative size or offset), 141 (mapped without persistence) or
 * 105 (past the size), with the mutex released. */
gles_buffer *gles_buffer_lock_range(gles_buffer_instance *instance, int64_t offset, int64_t size);

/* ---- Pixel-buffer transfers ---- */

/* Where an upload reads from: *storage null (client memory at *offset)
 * when no pixel-unpack buffer is bound, else the buffer's storage with
 * *tracker for the copy's dependencies, once the transfer of the format's
 * pixels fits (169) and is aligned (60). 1 to go on, 0 after recording. */
int gles_pixel_unpack_resolve(gles_context *ctx, gles_format_index format, uint32_t width, uint32_t height,
                              uint32_t depth, cobj_surface_instance **storage, uint64_t *offset,
                              cdeps_tracker **tracker);
/* A transfer of `length` bytes at `offset`: 1 when it fits (else 170 pack,
 * 169 unpack) and is aligned for the format (171 pack, 60 unpack), with
 * *whole set when it covers the whole buffer. */
int gles_buffer_range_check(gles_buffer_instance *instance, uint64_t offset, gles_format_index format,
                            uint64_t length, int pack, int *whole);
/* A pixel-pack write: 1 with the buffer's mutex held and the range
 * published, or 0 after recording 170, 171 or 141 (mutex released). */
int gles_buffer_begin_write(gles_buffer_instance *instance, gles_format_index format, uint64_t length,
                            uint64_t offset, int *whole);
void gles_buffer_end_write(gles_buffer_instance *instance, int refresh);
/* Queues the copy of an image view into [offset, offset + size) of the
 * buffer storage `storage`, after the image's writers and the buffer's
 * users: `layout` says where the view's pixels go (its address is the
 * first pixel's byte offset inside the range, its steps and pixel format
 * those of the destination). With `event`, *event gets a reference on
 * the job's completion. 0, or the internal result with nothing queued. */
int gles_buffer_queue_image_copy(gles_context *ctx, cobj_surface_instance *storage, uint64_t offset, uint64_t size,
                                 cdeps_tracker *buffer_tracker, const cobj_image_desc *layout,
                                 const cobj_surface_view *view, cdeps_tracker *image_tracker, cmar_event **event);
/* The copy job of gles_buffer_queue_image_copy: 0, 2 when memory ran out,
 * else 3. */
int gles_buffer_image_copy_job_run(gles_copy_job *job);
/* glReadPixels into a pixel-pack buffer without waiting for the image: a
 * writable storage of the buffer that a queued copy job fills from the
 * view once the image's writers are done. `whole`: the range is the whole
 * buffer; `every_byte`: the copy writes every byte of the range. Bytes the
 * copy does not write keep the buffer's contents. Inside
 * gles_buffer_begin_write / _end_write. 1 when the job was queued, 0 after
 * recording the failure. */
int gles_buffer_pack_from_image(gles_context *ctx, const cobj_surface_view *view, cdeps_tracker *image_tracker,
                                gles_buffer_instance *instance, int whole, int every_byte, uint64_t offset,
                                uint64_t size, const cobj_image_desc *layout);
/* A surface template showing `width` texels of the format at `offset` of
 * the buffer's storage (buffer textures); it holds a storage reference
 * until it dies. Null without storage or memory. */
cobj_surface_template *gles_buffer_image_from_range(cctx_context *cctx, gles_buffer_instance *instance,
                                                    gles_format_index format, uint32_t width, uint64_t offset);

/* ---- Indexed bindings and the index-range cache (draws) ---- */

/* Re-sends the uniform-buffer bindings holding the instance after its
 * storage changed. */
void gles_buffer_rebind_uniform(gles_context *ctx, gles_buffer_instance *instance);
/* Clears the indexed bindings of slot kind `kind` (6, 9, 10 or 11) that
 * hold the instance (every one for null). */
void gles_buffer_indexed_unbind(gles_context *ctx, uint32_t kind, gles_buffer_instance *instance);
/* The instance, offset and size of binding `index` of slot kind `kind`
 * (null and 0 for an unknown kind or index). A whole-buffer binding's size
 * is the instance's current size unless `as_bound` asks for the size as
 * bound (0). */
gles_buffer_instance *gles_buffer_indexed_get(gles_context *ctx, uint32_t kind, uint32_t index);
uint64_t gles_buffer_indexed_get_offset(gles_context *ctx, uint32_t kind, uint32_t index);
uint64_t gles_buffer_indexed_get_size(gles_context *ctx, uint32_t kind, uint32_t index, int as_bound);
/* Hands storage binding `index` of kind 10 (atomic counters) or 11 (shader
 * storage) to the context's draw state: 1 when bound; 0, with nothing
 * recorded, when it has no storage, is smaller than `minimum_size` or
 * reaches past the storage. */
int gles_buffer_bind_storage_slot(gles_context *ctx, uint32_t kind, uint32_t index, uint64_t minimum_size);
/* Hands the draw state the atomic counter buffers a stage reaches (its
 * layout's nonzero `counter_sizes`), each listed as written by the job of
 * `selector`. A binding without a buffer, or with one smaller than the
 * stage reaches, gets zeroed scratch memory of the frame: the shader's
 * counters then count in memory nobody reads, and no other memory is
 * touched. 1, or 0 after recording an error. */
int gles_buffer_bind_counter_buffers(gles_context *ctx, const uint16_t (&sizes)[8], gles_draw_request *request,
                                     uint32_t selector);

/* Per element buffer: index ranges found by earlier draws, keyed by range,
 * index type and base vertex. */
struct gles_index_range_entry;
/* Makes room for `n` entries: 1, or 0 after recording GL_OUT_OF_MEMORY. */
int gles_buffer_range_cache_grow(gles_context *ctx, gles_buffer_instance *instance, uint32_t n);
/* The entry of the key, taking the least recently used one for a new key;
 * *stale is 0 when it already holds this key's results. Null when the
 * instance has no cache. */
gles_index_range_entry *gles_buffer_range_cache_find(gles_context *ctx, gles_buffer_instance *instance,
                                                     uint32_t offset, uint32_t length, uint32_t base_vertex,
                                                     uint32_t kind, uint32_t *stale);
/* Empties one entry (it becomes the next to be reused). */
void gles_buffer_range_cache_drop(gles_buffer_instance *instance, gles_index_range_entry *entry);
/* Forgets the cached index ranges overlapping a change, or all of them. */
void gles_buffer_range_cache_invalidate(gles_buffer_instance *instance, uint64_t offset, uint64_t length);
void gles_buffer_range_cache_clear(gles_buffer_instance *instance);
/* Frees the cache with its instance. */
void gles_buffer_range_cache_destroy(gles_buffer_instance *instance);

/* The buffer copy job's body: copies the payload's range between the two
 * storages, then drops their references. 0 or the failing status. */
struct gles_copy_job;
int gles_buffer_copy_job_run_buffer(gles_copy_job *job);

#endif
