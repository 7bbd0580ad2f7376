/* Buffer objects: names and generic bindings, the shared buffer and its
 * per-context instances, storage specification and range updates without
 * stalling on GPU readers, versions and refreshes, preparation for GPU
 * writes, parameter queries and labels, and the share-group and context
 * steps. */
#include <string.h>

#include "gles/src/zuno_gles_buffer_priv.h"
#include "surface/include/zuno_cobj_surface.h"

/* Pools of buffer records and instances are accounted as "GLES HMEM". */
#define GLESP_BUFFER_CHANNEL CMEM_CHANNEL(22)

/* ---- Versions and refreshing ---- */

void glesp_buffer_publish(gles_buffer *b, uint64_t offset, uint64_t length)
{
    // The old version is kept because refreshes compare against it: an instance still at that
    // version has missed only this one write. It cannot be worked out as version minus one, since
    // all buffers of the share group draw from one counter. With a buffer at 5 and the counter at
    // 7, this call leaves previous_version 5 and version 8.
    b->previous_version = b->base.version;
    b->last_write_offset = offset;
    b->last_write_length = length;
    uint32_t next = __atomic_add_fetch(&b->share_group->buffers.version_counter, 1, __ATOMIC_ACQ_REL);
    // The version goes in last, with release order, so a thread that acquires the new number also
    // sees the write range and previous version stored above it.
    __atomic_store_n(&b->base.version, next, __ATOMIC_RELEASE);
}

// Nonzero means some access is still pending. Readers are asked about only when the writers are
// idle and the caller cares about them, so one busy writer settles the answer.
int glesp_buffer_tracker_busy(cdeps_tracker *tracker, int writes_only)
{
    uint32_t idle = 1;
    cdeps_tracker_writers_idle(tracker, &idle);
    if (idle && !writes_only)
        cdeps_tracker_readers_idle(tracker, &idle);
    return !idle;
}

// Copies the shared buffer's state into one context's instance, so that most later checks can read
// the instance without a lock. The callers here hold the buffer's mutex, which keeps storage, size
// and version consistent with each other while they are copied.
void gles_buffer_instance_refresh(gles_buffer_instance *instance)
{
    gles_buffer *b = gles_buffer_of(instance);
    gles_context *ctx = instance->base.ctx;
    instance->size = b->storage ? b->size : 0;
    if (b->storage) {
        instance->storage = cobj_surface_template_swap_instance(b->storage, instance->storage);
        if (instance->index_ranges) {
            /* Only the latest change is known: anything older drops all. */
            const int partial = b->last_write_offset != 0 || b->last_write_length < b->size;
            // Take an instance at version 5 and a write of 64 bytes at 256 that moved the buffer
            // from 5 to 8: only that range is invalidated. An instance still at 3 has missed an
            // earlier write whose range is overwritten by now, so its whole cache goes. A write
            // published as offset 0 with length UINT64_MAX is not partial and clears the cache
            // too.
            if (instance->base.version == b->previous_version && partial)
                gles_buffer_range_cache_invalidate(instance, b->last_write_offset, b->last_write_length);
            else
                gles_buffer_range_cache_clear(instance);
        }
    } else {
        // A buffer respecified with size 0 has no storage, so this context gives up its hold on
        // the old memory, and index ranges computed from it no longer describe anything.
        cobj_surface_instance_release(instance->storage);
        instance->storage = nullptr;
        if (instance->index_ranges)
            gles_buffer_range_cache_clear(instance);
    }
    gles_vertex_array_note_buffer_changed(ctx, instance);
    if (ctx->api_kind == GLES_API_ES2 && instance->uniform_bindings)
        gles_buffer_rebind_uniform(ctx, instance);
    instance->flags = glesp_buffer_flags(b);
    instance->usage = b->usage;
    instance->mapped = b->mapped_storage != nullptr;
    instance->storage_flags = b->storage_flags;
    // This must stay the last step: the range cache decision above compares the instance's old
    // version with the buffer's previous one.
    instance->base.version = b->base.version;
}

void gles_buffer_sync_instance_slow(gles_buffer_instance *instance)
{
    // Taking the lock is what brings the instance up to date, as it is given the instance; nothing
    // needs doing between lock and unlock.
    glesp_buffer_unlock(glesp_buffer_lock(instance));
}

/* ---- Objects and instances ---- */

static void glesp_buffer_destroy(cutils_refcount *ref)
{
    // Runs when the last reference to the shared buffer goes. A mapping that is still open is
    // ended before the memory it covers is released, and the record returns to the pool last
    // because the object base lies inside it.
    gles_buffer *b = CUTILS_CONTAINER_OF(ref, gles_buffer, base.ref);
    if (b->mapped_storage) {
        cobj_surface_unmap(b->mapping);
        cobj_surface_instance_release(b->mapped_storage);
    }
    if (b->storage)
        cobj_surface_template_release(b->storage);
    gles_shared_object_term(&b->base);
    cmem_pool_free(b);
}

static gles_shared_object *glesp_buffer_create(gles_context *ctx, uint32_t name)
{
    gles_share_group *group = ctx->share_group;
    gles_buffer *b = static_cast<gles_buffer *>(cmem_pool_alloc(&group->buffers.pool));
    if (!b)
        return nullptr;
    // Zeroing makes a new buffer one without storage, size, mapping or flags, which is the state
    // the other functions test for until storage is specified.
    memset(b, 0, sizeof(*b));
    if (!gles_shared_object_init(&b->base, name, glesp_buffer_destroy)) {
        cmem_pool_free(b);
        return nullptr;
    }
    b->share_group = group;
    // Even a new buffer takes a fresh number from the group's counter, so one that reuses a pooled
    // record does not start with a version its predecessor had.
    b->base.version = __atomic_add_fetch(&group->buffers.version_counter, 1, __ATOMIC_ACQ_REL);
    b->usage = GL_STATIC_DRAW;
    return &b->base;
}

static void glesp_buffer_instance_destroy(cutils_refcount *ref)
{
    gles_buffer_instance *instance = CUTILS_CONTAINER_OF(ref, gles_buffer_instance, base.ref);
    // The buffer link can be null here. The term step reaches the share group's name mutex through
    // the buffer, so it is skipped in that case, while storage, tracker, range cache and record
    // are given up either way.
    gles_buffer *b = gles_buffer_of(instance);
    if (b)
        gles_object_instance_term(&instance->base, &b->share_group->buffers.names.mutex);
    cobj_surface_instance_release(instance->storage);
    cdeps_tracker_detach(&instance->tracker);
    gles_buffer_range_cache_destroy(instance);
    cmem_pool_free(instance);
}

/* Called with the buffer's mutex held. */
static gles_object_instance *glesp_buffer_instance_create(gles_context *ctx, gles_shared_object *object)
{
    gles_buffer_instance *instance =
        static_cast<gles_buffer_instance *>(cmem_pool_alloc(&ctx->buffers.instance_pool));
    if (!instance)
        return nullptr; /* the lookup records it */
    memset(instance, 0, sizeof(*instance));
    if (cdeps_tracker_init(&instance->tracker, ctx->cctx) != 0) {
        cmem_pool_free(instance);
        return nullptr;
    }
    gles_object_instance_init(&instance->base, ctx, object, glesp_buffer_instance_destroy);
    // The refresh reads the context and the buffer through the base, so it has to follow the
    // base's initialisation. It finds null storage and version 0 from the memset and fills in
    // everything the context needs.
    gles_buffer_instance_refresh(instance);
    return &instance->base;
}

// With `create` zero the lookup gets no function for making a buffer, so an unknown name stays
// unknown. The cast back relies on the object instance being the first member of
// gles_buffer_instance.
gles_buffer_instance *gles_buffer_lookup_or_create(gles_context *ctx, uint32_t name, int create)
{
    return reinterpret_cast<gles_buffer_instance *>(
        gles_object_lookup_or_create(ctx, &ctx->share_group->buffers.names, &ctx->buffers.cache, name,
                                     create ? glesp_buffer_create : nullptr, glesp_buffer_instance_create));
}

// For callers that already hold a shared buffer instead of a name. This path bypasses the lookup
// that records a failed instance creation, so the error is recorded here, after the mutex is
// dropped.
gles_buffer_instance *gles_buffer_get_instance(gles_context *ctx, gles_buffer *buffer)
{
    gles_object_namespace *ns = &ctx->share_group->buffers.names;
    pthread_mutex_lock(&ns->mutex);
    gles_object_instance *instance = gles_object_get_instance(&buffer->base, ctx, glesp_buffer_instance_create);
    pthread_mutex_unlock(&ns->mutex);
    if (!instance)
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
    return reinterpret_cast<gles_buffer_instance *>(instance);
}

/* ---- Names ---- */

void gles_gen_buffers(gles_context *ctx, GLsizei n, GLuint *buffers)
{
    if (!gles_object_names_args(ctx, n, buffers, 1))
        return;
    gles_object_namespace *ns = &ctx->share_group->buffers.names;
    pthread_mutex_lock(&ns->mutex);
    int done = gles_object_namespace_gen(ns, (uint32_t)n, buffers);
    pthread_mutex_unlock(&ns->mutex);
    if (!done)
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
}

void gles_delete_buffers(gles_context *ctx, GLsizei n, const GLuint *buffers)
{
    if (!gles_object_names_args(ctx, n, buffers, 0))
        return;
    gles_object_namespace *ns = &ctx->share_group->buffers.names;
    pthread_mutex_lock(&ns->mutex);
    for (GLsizei i = 0; i < n; ++i) {
        // Name 0 is no object and is skipped silently, so the rest of the array is still
        // processed.
        if (buffers[i] == 0)
            continue;
        gles_shared_object *object = nullptr;
        gles_object_namespace_lookup(ns, buffers[i], &object);
        // The bindings go before the name does, and only those of the calling context are given
        // up. Other contexts keep theirs and notice the deletion through the object's name-deleted
        // flag. A name that was generated but never bound has no object, so only the name itself
        // is removed.
        if (object)
            gles_object_foreach_instance(object, ctx, gles_buffer_unbind_everywhere);
        gles_object_namespace_delete(ns, buffers[i]);
    }
    pthread_mutex_unlock(&ns->mutex);
}

GLboolean gles_is_buffer(gles_context *ctx, GLuint buffer)
{
    if (buffer == 0)
        return GL_FALSE;
    gles_object_namespace *ns = &ctx->share_group->buffers.names;
    pthread_mutex_lock(&ns->mutex);
    gles_shared_object *object = nullptr;
    gles_object_namespace_lookup(ns, buffer, &object);
    pthread_mutex_unlock(&ns->mutex);
    // A name from gles_gen_buffers becomes a buffer only when it is first bound; until then there
    // is no object behind it and the answer is GL_FALSE.
    return object ? GL_TRUE : GL_FALSE;
}

void gles_buffer_label(gles_context *ctx, GLuint name, gles_label_args *args, gles_label_fn fn)
{
    gles_object_namespace_label(&ctx->share_group->buffers.names, ctx, name, args, fn);
}

/* ---- Binding points ---- */

int gles_buffer_target_slot(gles_context *ctx, GLenum target, uint32_t *slot)
{
    // Outside ES2 only the array and element-array targets exist, and glesp_buffer_any_slot
    // handles those before it calls here. On a 0 result `slot` is left unwritten, so callers must
    // not read it.
    if (ctx->api_kind != GLES_API_ES2)
        return 0;
    switch (target) {
    case GL_PIXEL_PACK_BUFFER: *slot = GLES_BUFFER_SLOT_PIXEL_PACK; return 1;
    case GL_PIXEL_UNPACK_BUFFER: *slot = GLES_BUFFER_SLOT_PIXEL_UNPACK; return 1;
    case GL_COPY_READ_BUFFER: *slot = GLES_BUFFER_SLOT_COPY_READ; return 1;
    case GL_COPY_WRITE_BUFFER: *slot = GLES_BUFFER_SLOT_COPY_WRITE; return 1;
    case GL_TRANSFORM_FEEDBACK_BUFFER: *slot = GLES_BUFFER_SLOT_TRANSFORM_FEEDBACK; return 1;
    case GL_DRAW_INDIRECT_BUFFER: *slot = GLES_BUFFER_SLOT_DRAW_INDIRECT; return 1;
    case GL_DISPATCH_INDIRECT_BUFFER: *slot = GLES_BUFFER_SLOT_DISPATCH_INDIRECT; return 1;
    case GL_UNIFORM_BUFFER: *slot = GLES_BUFFER_SLOT_UNIFORM; return 1;
    case GL_ATOMIC_COUNTER_BUFFER: *slot = GLES_BUFFER_SLOT_ATOMIC_COUNTER; return 1;
    case GL_SHADER_STORAGE_BUFFER: *slot = GLES_BUFFER_SLOT_SHADER_STORAGE; return 1;
    case GL_TEXTURE_BUFFER: *slot = GLES_BUFFER_SLOT_TEXTURE; return 1;
    default: return 0;
    }
}

/* Every API knows the array and element-array targets. */
static int glesp_buffer_any_slot(gles_context *ctx, GLenum target, uint32_t *slot)
{
    if (target == GL_ARRAY_BUFFER) {
        *slot = GLES_BUFFER_SLOT_ARRAY;
        return 1;
    }
    if (target == GL_ELEMENT_ARRAY_BUFFER) {
        *slot = GLES_BUFFER_SLOT_ELEMENT_ARRAY;
        return 1;
    }
    return gles_buffer_target_slot(ctx, target, slot);
}

/* The element-array binding belongs to the bound vertex array, the
 * transform-feedback one to the bound transform feedback object. */
gles_buffer_instance *gles_buffer_slot_get(gles_context *ctx, uint32_t slot)
{
    if (slot == GLES_BUFFER_SLOT_ELEMENT_ARRAY)
        return gles_vertex_array_get_element_buffer(ctx);
    if (slot == GLES_BUFFER_SLOT_TRANSFORM_FEEDBACK)
        return gles_xfb_get_generic_buffer(ctx);
    return ctx->buffers.slots[slot];
}

// The slot takes over the caller's reference to `instance`, hence no retain here, and gives up the
// one it held. Null empties the slot.
void gles_buffer_bind_slot(gles_context *ctx, uint32_t slot, gles_buffer_instance *instance)
{
    if (slot == GLES_BUFFER_SLOT_ELEMENT_ARRAY) {
        gles_vertex_array_set_element_buffer(ctx, instance);
        return;
    }
    if (slot == GLES_BUFFER_SLOT_TRANSFORM_FEEDBACK) {
        gles_xfb_set_generic_buffer(ctx, instance);
        return;
    }
    gles_buffer_instance *previous = ctx->buffers.slots[slot];
    // The new instance is stored before the old one is released, so the slot does not point at an
    // instance that the release may destroy.
    ctx->buffers.slots[slot] = instance;
    if (previous)
        gles_object_release(previous);
}

// Returns a borrowed pointer that is good while the binding lasts; callers do not release it. A
// null result has already been recorded as an error, either a bad target or an empty binding, so
// callers just return.
gles_buffer_instance *gles_buffer_get_bound(gles_context *ctx, GLenum target)
{
    uint32_t slot;
    if (!glesp_buffer_any_slot(ctx, target, &slot)) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_TARGET);
        return nullptr;
    }
    gles_buffer_instance *instance = gles_buffer_slot_get(ctx, slot);
    if (!instance)
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_NOTHING_BOUND);
    return instance;
}

// Unlike gles_buffer_get_bound this records no error: an unknown target and an empty binding both
// give 0.
GLuint gles_buffer_get_binding_name(gles_context *ctx, GLenum target)
{
    uint32_t slot;
    if (!glesp_buffer_any_slot(ctx, target, &slot))
        return 0;
    gles_buffer_instance *instance = gles_buffer_slot_get(ctx, slot);
    return instance ? gles_shared_object_get_name(instance->base.object) : 0;
}

static int glesp_buffer_name_deleted(const gles_buffer_instance *instance)
{
    return (glesp_buffer_flags(gles_buffer_of(instance)) & GLES_OBJECT_NAME_DELETED) != 0;
}

void gles_bind_buffer(gles_context *ctx, GLenum target, GLuint buffer)
{
    uint32_t slot;
    if (!glesp_buffer_any_slot(ctx, target, &slot)) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_TARGET);
        return;
    }
    gles_buffer_instance *current = gles_buffer_slot_get(ctx, slot);
    if (buffer == 0) {
        if (current)
            gles_buffer_bind_slot(ctx, slot, nullptr);
        return;
    }
    // The name alone does not prove it is the same buffer. If another context deleted buffer 7 and
    // 7 was then generated again, this binding still holds the old object, so the deleted flag
    // sends the call on to a fresh lookup. Otherwise the binding and its reference stay as they
    // are, and only changes made elsewhere are picked up.
    if (current && current->base.object->name == buffer && !glesp_buffer_name_deleted(current)) {
        gles_buffer_sync_instance(current);
        return;
    }
    // The reference this returns passes straight into the slot. When the lookup fails, the
    // previous binding stays in place.
    gles_buffer_instance *instance = gles_buffer_lookup_for_bind(ctx, buffer);
    if (instance)
        gles_buffer_bind_slot(ctx, slot, instance);
}

gles_buffer_instance *gles_buffer_lookup_for_bind(gles_context *ctx, uint32_t name)
{
    /* The cached instance first: the usual bind takes no lock. */
    gles_buffer_instance *instance = reinterpret_cast<gles_buffer_instance *>(
        gles_object_cache_lookup(&ctx->buffers.cache, &ctx->share_group->buffers.names, name));
    if (!instance)
        instance = gles_buffer_lookup_or_create(ctx, name, 1);
    // Both paths end in a sync, because a cached instance may lag behind writes or new storage
    // from another context, and binding is where this context takes them over.
    if (instance)
        gles_buffer_sync_instance(instance);
    return instance;
}

void gles_buffer_unbind_everywhere(gles_object_instance *object_instance, gles_context *ctx)
{
    gles_buffer_instance *instance = reinterpret_cast<gles_buffer_instance *>(object_instance);
    // Going through the slot accessors covers the element-array and transform-feedback bindings
    // too, although they are kept outside the context's slot array. One buffer may sit in several
    // slots, so the loop does not stop at the first match.
    for (uint32_t slot = 0; slot < GLES_BUFFER_SLOT_COUNT; ++slot)
        if (gles_buffer_slot_get(ctx, slot) == instance)
            gles_buffer_bind_slot(ctx, slot, nullptr);
    if (ctx->api_kind == GLES_API_ES2) {
        gles_buffer_indexed_unbind(ctx, GLES_BUFFER_SLOT_UNIFORM, instance);
        gles_buffer_indexed_unbind(ctx, GLES_BUFFER_SLOT_ATOMIC_COUNTER, instance);
        gles_buffer_indexed_unbind(ctx, GLES_BUFFER_SLOT_SHADER_STORAGE, instance);
        gles_buffer_indexed_unbind(ctx, GLES_BUFFER_SLOT_TRANSFORM_FEEDBACK, instance);
    }
    gles_vertex_array_detach_buffer(ctx, instance);
}

/* ---- Storage ---- */

/* The memory flags of a buffer's storage: pixel-unpack buffers are read by
 * the CPU's upload paths, shader-storage buffers written by the GPU. */
static uint32_t glesp_buffer_surface_flags(GLenum target, int immutable, uint32_t storage_flags)
{
    // Persistent and coherent count only for immutable storage, so a mutable unpack buffer ends at
    // 0x100F, while an immutable one that is both persistent and coherent gets 0x040F. For the
    // other targets persistence alone changes nothing.
    const int persistent = immutable && (storage_flags & GL_MAP_PERSISTENT_BIT_EXT);
    const int coherent = immutable && (storage_flags & GL_MAP_COHERENT_BIT_EXT);
    if (target == GL_PIXEL_UNPACK_BUFFER) {
        if (persistent && coherent)
            return 0x040F;
        if (persistent)
            return 0x000F;
        return coherent ? 0x140F : 0x100F;
    }
    if (target == GL_SHADER_STORAGE_BUFFER)
        return coherent ? 0x0C0F : 0x080F;
    return coherent ? 0x040F : 0x000F;
}

/* Copies `size` bytes of `data` into the whole writable instance `w`, after
 * every pending access when the storage could not be renewed. */
static int glesp_buffer_fill(gles_context *ctx, gles_buffer_instance *instance, cobj_surface_instance *w,
                             const void *data, uint64_t size)
{
    cobj_surface_mapping *m = nullptr;
    int status = cobj_surface_map(&m, w, &w->planes[0].memory, UINT64_MAX, UINT64_MAX);
    if (status != 0)
        return status;
    cobj_surface_mapping_mark_written(m);
    if (glesp_buffer_tracker_busy(&instance->tracker, 0))
        status = gles_tracker_wait_all(ctx, &instance->tracker);
    if (status == 0)
        memcpy(m->mapping.cpu, data, (size_t)size);
    // The mapping is ended even when the wait failed; in that case nothing was copied and the
    // status tells the caller.
    cobj_surface_unmap(m);
    return status;
}

/* Gives the buffer `size` bytes of storage (none for 0) filled from `data`; buffer mutex held. A failure is recorded and
 * leaves the previous storage, size and version. */
static void glesp_buffer_set_storage(gles_context *ctx, gles_buffer_instance *instance, uint64_t size,
                                     uint32_t usage_or_flags, const void *data, GLenum target, int immutable)
{
    gles_buffer *b = gles_buffer_of(instance);
    cobj_surface_template *storage = nullptr; /* the buffer's next storage, one reference */
    int renewed = 1;
    if (size != 0) {
        if (b->storage) {
            instance->storage = cobj_surface_template_swap_instance(b->storage, instance->storage);
            // Existing memory is kept only when its size matches exactly, slack included.
            // Respecifying 1000 bytes as 1000 reuses it, while 999 or 1001 creates a new template.
            // Size 0 never gets here and counts as renewed, which clears the GPU-writable flag
            // below.
            renewed = instance->storage->planes[0].size != size + GLES_BUFFER_STORAGE_SLACK;
        }
        int status = 0;
        if (!renewed) {
            status = gles_context_add_wait_dependency(ctx, &instance->tracker);
            if (status != 0) {
                gles_set_error_from_result(ctx, status);
                return;
            }
            storage = b->storage;
            // The extra reference makes both branches alike: `storage` carries one reference of
            // its own, so releasing the buffer's old one further down is right even when the two
            // are the same template.
            cobj_surface_template_retain(storage);
        } else {
            storage = cobj_buffer_template_create(
                ctx->cctx, glesp_buffer_surface_flags(target, immutable, immutable ? usage_or_flags : 0),
                size + GLES_BUFFER_STORAGE_SLACK, GLES_BUFFER_STORAGE_ALIGN_LOG2);
            if (!storage) {
                gles_set_error_from_result(ctx, 2);
                return;
            }
            /* No job has touched the new memory. */
            cdeps_tracker_reset(&instance->tracker);
        }
        cobj_surface_instance *w = nullptr;
        status = cdeps_tracker_get_write_instance(&instance->tracker, storage, &w);
        // Null data is valid and leaves the contents undefined, so nothing is mapped or copied for
        // it.
        if (status == 0 && data)
            status = glesp_buffer_fill(ctx, instance, w, data, size);
        cobj_surface_instance_release(w);
        if (status != 0) {
            // The buffer's own storage, size and version have not been assigned yet, so dropping
            // the local reference is enough to undo the specification.
            cobj_surface_template_release(storage);
            gles_set_error_from_result(ctx, status);
            return;
        }
    }
    if (b->storage)
        cobj_surface_template_release(b->storage);
    b->storage = storage;
    // The size seen by queries and range checks leaves out the slack: for 100 bytes this is 100,
    // although the memory holds 100 plus GLES_BUFFER_STORAGE_SLACK.
    b->size = storage ? size : 0;
    if (immutable) {
        // The flags word also carries the name-deleted bit, which binding reads without the
        // buffer's mutex, so bits are set and cleared atomically even though the mutex is held
        // here.
        __atomic_fetch_or(&b->base.flags, GLES_BUFFER_IMMUTABLE, __ATOMIC_RELAXED);
        b->storage_flags = usage_or_flags;
        b->usage = GL_DYNAMIC_DRAW;
    } else {
        b->usage = usage_or_flags;
    }
    // The GPU-writable flag describes the memory, not the call, so storage that was kept also
    // keeps its flag whatever the target is this time.
    if (renewed) {
        if (target == GL_SHADER_STORAGE_BUFFER && storage)
            __atomic_fetch_or(&b->base.flags, GLES_BUFFER_GPU_WRITABLE, __ATOMIC_RELAXED);
        else
            __atomic_fetch_and(&b->base.flags, ~GLES_BUFFER_GPU_WRITABLE, __ATOMIC_RELAXED);
    }
    // Offset 0 with the largest length marks everything as changed, so each context that catches
    // up drops its cached index ranges entirely.
    glesp_buffer_publish(b, 0, UINT64_MAX);
    gles_buffer_instance_refresh(instance);
}

/* The shared steps of the three storage calls once their own checks
 * passed: the immutable check, the unmap, then the storage. */
static void glesp_buffer_specify(gles_context *ctx, GLenum target, uint64_t size, uint32_t usage_or_flags,
                                 const void *data, int immutable, int external)
{
    gles_buffer_instance *instance = gles_buffer_get_bound(ctx, target);
    if (!instance)
        return;
    gles_buffer *b = glesp_buffer_lock(instance);
    // Tested with the mutex held, so two contexts specifying the same buffer cannot both get past
    // it and replace storage that has just become immutable.
    if (glesp_buffer_flags(b) & GLES_BUFFER_IMMUTABLE) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_IMMUTABLE);
    } else if (external) {
        /* No client buffer can be imported: the extension is not offered. */
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_NO_EXTENSION);
    } else if (!b->mapped_storage || gles_buffer_unmap(instance)) {
        // A mapped buffer is unmapped first, and if that fails the specification is given up and
        // the old storage stays.
        glesp_buffer_set_storage(ctx, instance, size, usage_or_flags, data, target, immutable);
    }
    glesp_buffer_unlock(b);
}

static int glesp_buffer_usage_valid(gles_context *ctx, GLenum usage)
{
    switch (usage) {
    case GL_STREAM_DRAW:
    case GL_STATIC_DRAW:
    case GL_DYNAMIC_DRAW: return 1;
    case GL_STREAM_READ:
    case GL_STREAM_COPY:
    case GL_STATIC_READ:
    case GL_STATIC_COPY:
    case GL_DYNAMIC_READ:
    // The read and copy hints exist only in ES2 contexts; elsewhere they are refused like an
    // unknown value.
    case GL_DYNAMIC_COPY: return ctx->api_kind == GLES_API_ES2;
    default: return 0;
    }
}

void gles_buffer_data(gles_context *ctx, GLenum target, GLsizeiptr size, const void *data, GLenum usage)
{
    // Size and usage are checked before the target is looked at, so a call with size -1 and a bad
    // target records the invalid value and not the invalid enum.
    if (size < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_SIZE_NEGATIVE);
        return;
    }
    if (!glesp_buffer_usage_valid(ctx, usage)) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_USAGE);
        return;
    }
    glesp_buffer_specify(ctx, target, (uint64_t)size, usage, data, 0, 0);
}

/* The size and flags checks both storage calls make. */
static int glesp_buffer_storage_args_valid(gles_context *ctx, GLsizeiptr size, GLbitfield flags)
{
    if (size <= 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_SIZE_NOT_POSITIVE);
        return 0;
    }
    const int persistent = (flags & GL_MAP_PERSISTENT_BIT_EXT) != 0;
    // Persistent needs read or write beside it, and coherent needs persistent. Persistent with
    // write passes, persistent alone fails, and coherent with write but without persistent fails
    // as well.
    if ((flags & ~(GLbitfield)GLESP_STORAGE_FLAG_MASK) ||
        (persistent && !(flags & (GL_MAP_READ_BIT | GL_MAP_WRITE_BIT))) ||
        ((flags & GL_MAP_COHERENT_BIT_EXT) && !persistent)) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_STORAGE_FLAGS);
        return 0;
    }
    return 1;
}

void gles_buffer_storage(gles_context *ctx, GLenum target, GLsizeiptr size, const void *data, GLbitfield flags)
{
    if (glesp_buffer_storage_args_valid(ctx, size, flags))
        glesp_buffer_specify(ctx, target, (uint64_t)size, flags, data, 1, 0);
}

// Each path through this call ends in a recorded error and no storage is created. The order
// decides which error: offset, size and flags, target and binding, immutability, and last the
// extension itself.
void gles_buffer_storage_external(gles_context *ctx, GLenum target, GLintptr offset, GLsizeiptr size,
                                  GLeglClientBufferEXT clientBuffer, GLbitfield flags)
{
    ZUNO_UNUSED(clientBuffer);
    if (offset != 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_OFFSET_INVALID);
        return;
    }
    if (glesp_buffer_storage_args_valid(ctx, size, flags))
        glesp_buffer_specify(ctx, target, (uint64_t)size, flags, nullptr, 1, 1);
}

/* ---- Range updates ---- */

static int glesp_buffer_note_writer(cdeps_access_entry *entry, void *data)
{
    gles_context *ctx = static_cast<gles_context *>(data);
    return gles_context_track_event(ctx, entry->event);
}

// When the write landed in the memory the context already uses, there is nothing new to follow.
// Otherwise the tracker's pending writers, such as a copy job filling the fresh memory, are
// entered in the context's own event tracking.
int glesp_buffer_follow_renewal(gles_context *ctx, gles_buffer_instance *instance, cobj_surface_instance *w)
{
    if (w == instance->storage)
        return 0;
    return cdeps_tracker_for_each_writer(&instance->tracker, glesp_buffer_note_writer, ctx);
}

/* Up to this many bytes left unchanged by a partial write are carried
 * into fresh memory on the calling thread: below it a CPU copy costs less
 * than handing a copy job to a worker and waking it. */
#define GLESP_BUFFER_CPU_CARRY_MAX (1u << 20)

/* Writes `length` bytes at `offset` (inside the size, buffer mutex held):
 * a whole rewrite takes idle or fresh memory; a partial one waits for
 * pending GPU writes, then takes idle memory or fresh memory that gets
 * the rest of the old contents, copied here when it is small, else by a
 * copy job. The old memory stays with the pending readers, so work
 * already recorded reads the old bytes. *written says whether the bytes
 * went in (a later step may still fail). */
static int glesp_buffer_write_range(gles_context *ctx, gles_buffer_instance *instance, uint64_t offset,
                                    uint64_t length, const void *data, int *written)
{
    gles_buffer *b = gles_buffer_of(instance);
    const int whole = offset == 0 && length == instance->size;
    // What counts is the part left unwritten, slack included. Writing 64 KiB into a 4 MiB buffer
    // leaves far more than 1 MiB and goes to a copy job, while writing 1 MiB into 1.5 MiB leaves
    // 512 KiB plus slack. The storage must exist here; the caller's nonzero length within the size
    // ensures it.
    const int carry_here = !whole && b->storage->current->planes[0].size - length <= GLESP_BUFFER_CPU_CARRY_MAX;
    cobj_surface_instance *w = nullptr;
    int status = 0;
    *written = 0;
    // A partial write keeps bytes from the old memory, and they are final only when the GPU
    // writers are done. A whole rewrite keeps none of them and can go on without this wait.
    if (!whole && glesp_buffer_tracker_busy(&instance->tracker, 1))
        status = gles_tracker_wait_all(ctx, &instance->tracker);
    if (status == 0)
        status = gles_context_add_wait_dependency(ctx, &instance->tracker);
    if (status == 0 && whole) {
        status = cdeps_tracker_get_write_instance(&instance->tracker, b->storage, &w);
    } else if (status == 0 && carry_here) {
        /* No GPU write is pending (waited for above), so the old memory
         * holds its final bytes and only readers remain on it. */
        const cobj_byte_range skip = { offset, length };
        // The range about to be written is left out of the carry, as its old bytes would be
        // overwritten right afterwards.
        const cdeps_copy_region region = { { offset, length, 0 } };
        status = cdeps_tracker_get_write_instance_carry(&instance->tracker, b->storage, &w, &region, &skip);
    } else if (status == 0) {
        cdeps_copy_region region = { { offset, length, 0 } };
        status = cdeps_tracker_get_write_instance_copy(&instance->tracker, b->storage, &w, &region);
    }
    /* Memory that cannot be renewed (a persistent mapping) is written in
     * place only once its readers are done. */
    if (status == 0 && w == instance->storage && glesp_buffer_tracker_busy(&instance->tracker, 0))
        status = gles_tracker_wait_all(ctx, &instance->tracker);
    cobj_surface_mapping *m = nullptr;
    if (status == 0)
        status = cobj_surface_map(&m, w, &w->planes[0].memory, offset, length);
    if (status == 0) {
        // A partial write can share cache lines with bytes it must preserve, so the CPU's view is
        // brought up to date first. A whole rewrite has no old bytes to protect.
        if (!whole)
            cmem_mapping_sync_to_cpu(&m->mapping);
        cobj_surface_mapping_mark_written(m);
        memcpy(m->mapping.cpu, data, (size_t)length);
        cobj_surface_unmap(m);
        *written = 1;
        status = glesp_buffer_follow_renewal(ctx, instance, w);
    }
    cobj_surface_instance_release(w);
    return status;
}

void gles_buffer_sub_data(gles_context *ctx, GLenum target, GLintptr offset, GLsizeiptr size, const void *data)
{
    gles_buffer_instance *instance = gles_buffer_get_bound(ctx, target);
    if (!instance)
        return;
    // Immutable storage accepts updates from the client only if it was created with the dynamic
    // storage flag. Both values are the instance's copies, so the test needs no lock.
    if ((instance->flags & GLES_BUFFER_IMMUTABLE) && !(instance->storage_flags & GL_DYNAMIC_STORAGE_BIT_EXT)) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_STORAGE_FLAGS);
        return;
    }
    if (size < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_SIZE_NEGATIVE);
        return;
    }
    if (offset < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_OFFSET_NEGATIVE);
        return;
    }
    gles_buffer *b = glesp_buffer_lock(instance);
    // Only a mapping that is not persistent blocks the update; a persistent one may stay open
    // while the range is written.
    if (glesp_buffer_mapped_without_persistence(b)) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_MAPPED);
    } else if (!glesp_buffer_range_fits((uint64_t)offset, (uint64_t)size, instance->size)) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_RANGE);
    } else if (size != 0 && !data) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_INPUT_NULL);
    } else if (size != 0) {
        // An update of zero bytes that passes the checks above does not get here, so it publishes
        // no version and leaves the cached index ranges of other contexts alone.
        int written;
        int status = glesp_buffer_write_range(ctx, instance, (uint64_t)offset, (uint64_t)size, data, &written);
        if (status != 0)
            gles_set_error_from_result(ctx, status);
        // Tested apart from the status, because following the renewed memory can fail after the
        // bytes went in. The contents have changed by then, so the version must still move on.
        // Passing the exact range lets a context that is one version behind keep its index ranges
        // outside it.
        if (written) {
            glesp_buffer_publish(b, (uint64_t)offset, (uint64_t)size);
            gles_buffer_instance_refresh(instance);
        }
    }
    glesp_buffer_unlock(b);
}

/* ---- Preparation for GPU writes and CPU reads ---- */

/* Gives the buffer a private storage made for GPU writes, with its
 * contents. */
static int glesp_buffer_make_private_copy(gles_context *ctx, gles_buffer_instance *instance)
{
    if (instance->flags & GLES_BUFFER_GPU_WRITABLE)
        return 1;
    // The CPU copy below needs the final bytes of pending GPU writes. The wait comes before the
    // buffer's mutex is taken, so other contexts are not held up by it.
    int status = gles_tracker_wait_writes(ctx, &instance->tracker);
    if (status != 0) {
        gles_set_error_from_result(ctx, status);
        return 0;
    }
    /* Without storage there is nothing to write: the draw leaves it out. */
    gles_buffer *b = glesp_buffer_lock(instance);
    int done = 1;
    // The flag is read again from the shared buffer, since another context may have made the copy
    // after this instance was last refreshed. Mapped storage is left in place because the client's
    // pointer refers to that memory.
    if (b->storage && !(glesp_buffer_flags(b) & GLES_BUFFER_GPU_WRITABLE) && !b->mapped_storage) {
        cobj_surface_instance *old = instance->storage;
        const uint64_t bytes = old->planes[0].size;
        cobj_surface_template *fresh = cobj_buffer_template_create(ctx->cctx, 0x080F, bytes,
                                                                   GLES_BUFFER_STORAGE_ALIGN_LOG2);
        status = fresh ? cobj_buffer_copy(old, fresh->current, nullptr) : 2;
        if (status == 2 && fresh) {
            /* Less to map at once: the two halves one after the other. */
            const cobj_byte_range second = { bytes / 2, bytes - bytes / 2 }, first = { 0, bytes / 2 };
            status = cobj_buffer_copy(old, fresh->current, &second);
            if (status == 0)
                status = cobj_buffer_copy(old, fresh->current, &first);
        }
        if (status == 0) {
            // The buffer takes over the reference to the fresh template, and publishing makes the
            // other contexts switch to it when they next sync.
            cobj_surface_template_release(b->storage);
            b->storage = fresh;
            __atomic_fetch_or(&b->base.flags, GLES_BUFFER_GPU_WRITABLE, __ATOMIC_RELAXED);
            glesp_buffer_publish(b, 0, UINT64_MAX);
        } else {
            // On failure the fresh memory is dropped and the buffer keeps its old storage and
            // version, so the caller can give up the draw with the contents intact.
            if (fresh)
                cobj_surface_template_release(fresh);
            gles_set_error_from_result(ctx, status);
            done = 0;
        }
    }
    gles_buffer_instance_refresh(instance);
    glesp_buffer_unlock(b);
    return done;
}

/* A tracker tagged 1 asks the next GPU writer for fresh memory with the
 * contents. */
static int glesp_buffer_begin_gpu_write(gles_context *ctx, gles_buffer_instance *instance)
{
    int status = 0;
    gles_buffer *b = glesp_buffer_lock(instance);
    if (instance->tracker.tag == 1 && b->storage) {
        cobj_surface_instance *w = nullptr;
        status = cdeps_tracker_get_write_instance_copy(&instance->tracker, b->storage, &w, nullptr);
        // Only the renewal is wanted here, not the pointer. The refresh below moves the instance
        // over to the template's current memory.
        cobj_surface_instance_release(w);
        if (status == 0)
            glesp_buffer_publish(b, 0, UINT64_MAX);
        else
            gles_set_error_from_result(ctx, status);
    }
    gles_buffer_instance_refresh(instance);
    glesp_buffer_unlock(b);
    return status;
}

int gles_buffer_prepare_gpu_write(gles_buffer_instance *instance)
{
    gles_context *ctx = instance->base.ctx;
    // The order matters: the storage is first made fit for GPU writes, then renewed if the tracker
    // asks for it. The result is 1 when both steps succeeded; on 0 the second step is skipped if
    // the first one failed.
    return glesp_buffer_make_private_copy(ctx, instance) && glesp_buffer_begin_gpu_write(ctx, instance) == 0;
}

// On success `storage` is borrowed from the instance without a new reference, and it is null when
// the buffer has no storage. It is null after each failure too, so callers must look at the status
// to tell the cases apart. Only writers are waited for, since other readers do no harm to a read.
int gles_buffer_prepare_read(gles_buffer_instance *instance, cobj_surface_instance **storage)
{
    gles_context *ctx = instance->base.ctx;
    *storage = nullptr;
    if (instance->mapped && !(instance->storage_flags & GL_MAP_PERSISTENT_BIT_EXT)) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_MAPPED);
        return 3;
    }
    int status = gles_context_add_wait_dependency(ctx, &instance->tracker);
    if (status == 0)
        status = gles_tracker_wait_writes(ctx, &instance->tracker);
    if (status == 0)
        *storage = instance->storage;
    return status;
}

/* ---- Parameter queries ---- */

/* The value of a parameter, or 0 after recording why there is none. */
static int glesp_buffer_parameter(gles_context *ctx, GLenum target, GLenum pname, const void *params,
                                  int64_t *value)
{
    gles_buffer_instance *instance = gles_buffer_get_bound(ctx, target);
    if (!instance)
        return 0;
    if (!params) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_OUTPUT_NULL);
        return 0;
    }
    const int es2 = ctx->api_kind == GLES_API_ES2;
    gles_buffer *b = gles_buffer_of(instance);
    switch (pname) {
    // Size and usage come from the instance as last refreshed, while the mapping state below is
    // read from the shared buffer under its mutex, because another context can map or unmap it at
    // any time.
    case GL_BUFFER_SIZE: *value = (int64_t)instance->size; return 1;
    case GL_BUFFER_USAGE: *value = instance->usage; return 1;
    case GL_BUFFER_ACCESS_OES: *value = GL_WRITE_ONLY_OES; return 1;
    case GL_BUFFER_MAPPED:
        pthread_mutex_lock(&b->base.mutex);
        *value = b->mapped_storage != nullptr;
        pthread_mutex_unlock(&b->base.mutex);
        return 1;
    case GL_BUFFER_IMMUTABLE_STORAGE_EXT:
        // Leaving the switch ends in the invalid enum error below, so outside ES2 these names are
        // treated like unknown ones.
        if (!es2)
            break;
        *value = (instance->flags & GLES_BUFFER_IMMUTABLE) != 0;
        return 1;
    case GL_BUFFER_STORAGE_FLAGS_EXT:
        if (!es2)
            break;
        *value = instance->storage_flags;
        return 1;
    case GL_BUFFER_ACCESS_FLAGS:
    case GL_BUFFER_MAP_LENGTH:
    case GL_BUFFER_MAP_OFFSET:
        if (!es2)
            break;
        pthread_mutex_lock(&b->base.mutex);
        *value = pname == GL_BUFFER_ACCESS_FLAGS ? (int64_t)b->map_access
                 : pname == GL_BUFFER_MAP_LENGTH ? (int64_t)b->map_length
                                                 : (int64_t)b->map_offset;
        pthread_mutex_unlock(&b->base.mutex);
        return 1;
    default: break;
    }
    gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_PNAME);
    return 0;
}

void gles_get_buffer_parameteriv(gles_context *ctx, GLenum target, GLenum pname, GLint *params)
{
    int64_t value;
    // The helper has already refused a null `params`, so the store below needs no check. A buffer
    // of 3 GiB, 3221225472 bytes, reads back as 2147483647 here and in full through the 64-bit
    // query.
    if (!glesp_buffer_parameter(ctx, target, pname, params, &value))
        return;
    /* A 64-bit integer read as GLint saturates. */
    *params = value > INT32_MAX ? INT32_MAX : value < INT32_MIN ? INT32_MIN : (GLint)value;
}

void gles_get_buffer_parameteri64v(gles_context *ctx, GLenum target, GLenum pname, GLint64 *params)
{
    int64_t value;
    if (glesp_buffer_parameter(ctx, target, pname, params, &value))
        *params = value;
}

/* ---- Share-group and context steps ---- */

int gles_buffer_share_group_init(gles_context *ctx, gles_share_group *group)
{
    gles_buffer_share_state *s = &group->buffers;
    int status = gles_object_namespace_init(ctx, &s->names);
    if (status != 0)
        return status;
    status = cmem_pool_init(&s->pool, ctx->cctx, sizeof(gles_buffer), GLESP_BUFFER_CHANNEL);
    if (status != 0) {
        // A failed start leaves nothing behind: the names set up just before are taken down again.
        gles_object_namespace_term(&s->names);
        return status;
    }
    // Versions are handed out after incrementing, so the first one is 2, and a zeroed instance
    // with version 0 does not look up to date.
    s->version_counter = 1;
    return 0;
}

static void glesp_buffer_drop_name(gles_shared_object *object, void *)
{
    gles_object_release(object);
}

void gles_buffer_share_group_term(gles_share_group *group)
{
    gles_buffer_share_state *s = &group->buffers;
    // Dropping the names' references can destroy buffers, and their records go back to the pool,
    // so the pool is ended last.
    gles_object_namespace_foreach(&s->names, glesp_buffer_drop_name, nullptr);
    gles_object_namespace_term(&s->names);
    cmem_pool_term(&s->pool);
}

int gles_buffer_context_init(gles_context *ctx)
{
    gles_object_cache_init(&ctx->buffers.cache);
    gles_draw_request_init(&ctx->draw_request);
    // The one step here whose failure is reported comes last.
    return cmem_pool_init(&ctx->buffers.instance_pool, ctx->cctx, sizeof(gles_buffer_instance),
                          GLESP_BUFFER_CHANNEL);
}

static void glesp_buffer_release_instance(gles_shared_object *object, void *user)
{
    gles_object_release_instance(object, static_cast<gles_context *>(user));
}

void gles_buffer_context_term(gles_context *ctx)
{
    /* What a failed draw left to keep alive goes now. */
    gles_draw_request_reset(&ctx->draw_request);
    // The element-array slot is left out because that binding is held by a vertex array and not by
    // the context's slots.
    for (uint32_t slot = 0; slot < GLES_BUFFER_SLOT_COUNT; ++slot)
        if (slot != GLES_BUFFER_SLOT_ELEMENT_ARRAY)
            gles_buffer_bind_slot(ctx, slot, nullptr);
    if (ctx->api_kind == GLES_API_ES2) {
        gles_buffer_indexed_unbind(ctx, GLES_BUFFER_SLOT_UNIFORM, nullptr);
        gles_buffer_indexed_unbind(ctx, GLES_BUFFER_SLOT_ATOMIC_COUNTER, nullptr);
        gles_buffer_indexed_unbind(ctx, GLES_BUFFER_SLOT_SHADER_STORAGE, nullptr);
        gles_buffer_indexed_unbind(ctx, GLES_BUFFER_SLOT_TRANSFORM_FEEDBACK, nullptr);
    }
    gles_object_cache_clear(&ctx->buffers.cache);
    gles_object_namespace *ns = &ctx->share_group->buffers.names;
    // The names are shared with other contexts that may be creating or deleting buffers meanwhile,
    // so the walk holds the mutex. Only this context's instances are released; the buffers live on
    // for the rest of the group.
    pthread_mutex_lock(&ns->mutex);
    gles_object_namespace_foreach(ns, glesp_buffer_release_instance, ctx);
    pthread_mutex_unlock(&ns->mutex);
    // Destroyed instances return their records to this pool, so it can end only after the
    // bindings, the cache and the walk above have let go of them.
    cmem_pool_term(&ctx->buffers.instance_pool);
}
