/* Buffer mapping, copies between buffers as copy jobs, and the pixel-buffer
 * side of transfers: where an upload reads from, whether a transfer fits
 * and is aligned, and buffer ranges seen as images. */
#include <string.h>

#include "gles/src/zuno_gles_buffer_priv.h"
#include "gles/src/zuno_gles_transfer.h"
#include "surface/include/zuno_cobj_copy.h"
#include "surface/include/zuno_cobj_surface.h"

// Gives the CPU pointers into buffer storage, and copies bytes between buffers and from images
// into buffers. Unless a mapping is unsynchronized, a write first asks the instance's dependency
// tracker for a write instance, which may be new memory, so that earlier work can keep the old
// one. Copies then run as queued jobs that hold their own storage references, while the shared
// gles_buffer is published with the changed range. A mapping is recorded in that gles_buffer from
// gles_buffer_map_range until glesp_buffer_reset_map. The entry points change the record under the
// buffer's lock, and helpers that return with the lock held leave the unlocking to their caller.
#define GLESP_MAP_ACCESS_MASK 0xFFu

/* ---- Mapping ---- */

void *gles_buffer_map_range(gles_buffer_instance *instance, uint32_t access, uint64_t offset, uint64_t length)
{
    // The callers below hold the buffer's lock and have checked that nothing is mapped yet. On
    // failure the error is set here and null comes back with the mapping record untouched. The
    // map_access, map_offset, map_length and map_pointer fields are left to the caller.
    gles_context *ctx = instance->base.ctx;
    gles_buffer *b = gles_buffer_of(instance);
    if (!b->storage) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_ZERO_SIZED);
        return nullptr;
    }
    // Two paths follow. The unsynchronized one maps just the requested range of the current
    // storage, so its pointer already starts at the offset. The other maps the whole storage, and
    // `whole` makes the return add the offset.
    cobj_surface_instance *w = nullptr;
    cobj_surface_mapping *m = nullptr;
    int status = 0;
    int whole = 1;
    if (access & GL_MAP_UNSYNCHRONIZED_BIT) {
        /* The application orders its writes with the GPU itself. */
        w = instance->storage;
        // The mapping record owns one reference on its storage. The tracker calls of the other
        // path hand one over with w, so here it has to be taken by hand.
        cobj_surface_instance_retain(w);
        whole = 0;
        status = cobj_surface_map(&m, w, &w->planes[0].memory, offset, length);
    } else {
        status = gles_context_add_wait_dependency(ctx, &instance->tracker);
        if (status == 0 && (access & GL_MAP_PERSISTENT_BIT_EXT)) {
            /* The mapped memory stays the buffer's storage for good. */
            cobj_surface_template *t = b->storage;
            // The template's mutex is taken only when the template is marked as locking. Clearing
            // next_instance comes before the write instance is requested below, so that request
            // already sees it gone.
            if (t->locking)
                pthread_mutex_lock(&t->mutex);
            t->next_instance = nullptr;
            if (t->locking)
                pthread_mutex_unlock(&t->mutex);
        }
        // With the whole buffer invalidated the old bytes need not survive, so no copy is
        // requested. Otherwise the null region asks for all old contents to be carried over,
        // because the application may write only part of what it mapped.
        if (status == 0 && (access & GL_MAP_INVALIDATE_BUFFER_BIT))
            status = cdeps_tracker_get_write_instance(&instance->tracker, b->storage, &w);
        else if (status == 0)
            status = cdeps_tracker_get_write_instance_copy(&instance->tracker, b->storage, &w, nullptr);
        // The CPU must not touch the memory before the tracked work is done, so the wait precedes
        // the mapping.
        if (status == 0)
            status = gles_tracker_wait_all(ctx, &instance->tracker);
        if (status == 0)
            status = cobj_surface_map(&m, w, &w->planes[0].memory, UINT64_MAX, UINT64_MAX);
    }
    if (status != 0) {
        cobj_surface_instance_release(w);
        gles_set_error_from_result(ctx, status);
        return nullptr;
    }
    // Marking the mapping as written is what makes the unmap hand the CPU's bytes to the GPU. A
    // read-only mapping skips it, and a write-only one skips the sync towards the CPU.
    if (access & GL_MAP_WRITE_BIT)
        cobj_surface_mapping_mark_written(m);
    if (access & GL_MAP_READ_BIT)
        cmem_mapping_sync_to_cpu(&m->mapping);
    // The record takes over both the mapping and the reference in w. From here a non-null
    // mapped_storage is the sign that the buffer is mapped, and glesp_buffer_reset_map gives both
    // up.
    b->mapping = m;
    b->mapped_storage = w;
    glesp_buffer_publish(b, offset, length);
    gles_buffer_instance_refresh(instance);
    return static_cast<uint8_t *>(m->mapping.cpu) + (whole ? offset : 0);
}

/* Ends the mapping record (handing CPU writes to the GPU) under a new
 * version. */
static void glesp_buffer_reset_map(gles_buffer *b)
{
    // The mapping ends before the reference is dropped, since that reference keeps the mapped
    // memory alive.
    cobj_surface_unmap(b->mapping);
    cobj_surface_instance_release(b->mapped_storage);
    b->mapping = nullptr;
    b->mapped_storage = nullptr;
    b->map_access = 0;
    b->map_offset = 0;
    b->map_length = 0;
    b->map_pointer = nullptr;
    // The range of the last recorded write is published again: nothing here tells which of the
    // mapped bytes the CPU really changed.
    glesp_buffer_publish(b, b->last_write_offset, b->last_write_length);
}

// Expects the buffer's lock to be held and a mapping to exist, as gles_unmap_buffer ensures. The
// result is always 1, so that function returns GL_FALSE only when no buffer is bound or nothing is
// mapped.
int gles_buffer_unmap(gles_buffer_instance *instance)
{
    glesp_buffer_reset_map(gles_buffer_of(instance));
    gles_buffer_instance_refresh(instance);
    return 1;
}

void *gles_map_buffer_oes(gles_context *ctx, GLenum target, GLenum access)
{
    if (access != GL_WRITE_ONLY_OES) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_ACCESS);
        return nullptr;
    }
    gles_buffer_instance *instance = gles_buffer_get_bound(ctx, target);
    if (!instance)
        return nullptr;
    gles_buffer *b = glesp_buffer_lock(instance);
    void *pointer = nullptr;
    if (b->mapped_storage) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_MAPPED);
    } else {
        // The length UINT64_MAX stands for the whole buffer; the true size goes into map_length
        // afterwards.
        pointer = gles_buffer_map_range(instance, GL_MAP_WRITE_BIT, 0, UINT64_MAX);
        // An access of 0 lacks the explicit-flush bit, so gles_flush_mapped_buffer_range refuses a
        // mapping made here.
        b->map_access = 0;
        b->map_length = pointer ? instance->size : 0;
        b->map_offset = 0;
        b->map_pointer = pointer;
    }
    glesp_buffer_unlock(b);
    return pointer;
}

void *gles_map_buffer_range(gles_context *ctx, GLenum target, GLintptr offset, GLsizeiptr length,
                            GLbitfield access)
{
    // Unknown bits are tested before bad combinations, because the two raise different errors:
    // GLES_INVALID_VALUE here, GLES_INVALID_OPERATION below.
    if (access & ~(GLbitfield)GLESP_MAP_ACCESS_MASK) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_ACCESS);
        return nullptr;
    }
    const GLbitfield no_read = GL_MAP_INVALIDATE_RANGE_BIT | GL_MAP_INVALIDATE_BUFFER_BIT | GL_MAP_UNSYNCHRONIZED_BIT;
    // Three combinations are refused: neither read nor write, read together with an invalidating
    // or unsynchronized bit (the bytes to read could be lost or still in flight), and explicit
    // flushing without write.
    if (!(access & (GL_MAP_READ_BIT | GL_MAP_WRITE_BIT)) || ((access & GL_MAP_READ_BIT) && (access & no_read)) ||
        ((access & GL_MAP_FLUSH_EXPLICIT_BIT) && !(access & GL_MAP_WRITE_BIT))) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_ACCESS);
        return nullptr;
    }
    gles_buffer_instance *instance = gles_buffer_get_bound(ctx, target);
    if (!instance)
        return nullptr;
    const GLbitfield needs_storage_flag =
        GL_MAP_READ_BIT | GL_MAP_WRITE_BIT | GL_MAP_PERSISTENT_BIT_EXT | GL_MAP_COHERENT_BIT_EXT;
    // Immutable storage allows only the access it was created with. For storage made with the
    // write bit alone, a request for read and write leaves the read bit over after masking and
    // fails. The invalidate, flush and unsynchronized bits are not part of this test.
    if ((instance->flags & GLES_BUFFER_IMMUTABLE) &&
        (access & needs_storage_flag & ~(GLbitfield)instance->storage_flags)) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_ACCESS);
        return nullptr;
    }
    if (offset < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_OFFSET_NEGATIVE);
        return nullptr;
    }
    if (length < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_SIZE_NEGATIVE);
        return nullptr;
    }
    // An empty range has its own error, GLES_INVALID_OPERATION, unlike the negative lengths caught
    // above.
    if (length == 0) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_LENGTH_ZERO);
        return nullptr;
    }
    gles_buffer *b = glesp_buffer_lock(instance);
    void *pointer = nullptr;
    if (b->mapped_storage) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_MAPPED);
    } else if (!glesp_buffer_range_fits((uint64_t)offset, (uint64_t)length, instance->size)) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_RANGE);
    } else {
        // For a 256-byte buffer, offset 0 and length 256 with the range-invalidate bit take the
        // cheaper path. Length 128 does not, as the other 128 bytes must survive.
        uint32_t effective = access;
        /* Invalidating every byte is invalidating the buffer: no copy of
         * contents about to be overwritten. */
        if (offset == 0 && (uint64_t)length == instance->size && (access & GL_MAP_INVALIDATE_RANGE_BIT))
            effective |= GL_MAP_INVALIDATE_BUFFER_BIT;
        pointer = gles_buffer_map_range(instance, effective, (uint64_t)offset, (uint64_t)length);
        if (pointer) {
            // The application's own bits are stored, not `effective`, so the invalidate bit added
            // here does not show up in the record.
            b->map_access = access;
            b->map_length = (uint64_t)length;
            b->map_offset = (uint64_t)offset;
        }
        b->map_pointer = pointer;
    }
    glesp_buffer_unlock(b);
    return pointer;
}

GLboolean gles_unmap_buffer(gles_context *ctx, GLenum target)
{
    gles_buffer_instance *instance = gles_buffer_get_bound(ctx, target);
    if (!instance)
        return GL_FALSE;
    gles_buffer *b = glesp_buffer_lock(instance);
    GLboolean result = GL_FALSE;
    if (!b->mapped_storage)
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_NOT_MAPPED);
    else if (gles_buffer_unmap(instance))
        result = GL_TRUE;
    glesp_buffer_unlock(b);
    return result;
}

// Checks its arguments and the mapping's state, and moves no data. The offset counts from the
// start of the mapping, not of the buffer: with 64 bytes mapped at buffer offset 256, offset 48
// with length 16 fits, while length 32 is a range error.
void gles_flush_mapped_buffer_range(gles_context *ctx, GLenum target, GLintptr offset, GLsizeiptr length)
{
    if (offset < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_OFFSET_NEGATIVE);
        return;
    }
    if (length < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_SIZE_NEGATIVE);
        return;
    }
    gles_buffer_instance *instance = gles_buffer_get_bound(ctx, target);
    if (!instance)
        return;
    gles_buffer *b = glesp_buffer_lock(instance);
    if (!b->mapped_storage)
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_NOT_MAPPED);
    else if (!glesp_buffer_range_fits((uint64_t)offset, (uint64_t)length, b->map_length))
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_RANGE);
    else if (!(b->map_access & GL_MAP_FLUSH_EXPLICIT_BIT))
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_ACCESS);
    /* The bytes reach the GPU when the buffer is unmapped. */
    glesp_buffer_unlock(b);
}

void gles_get_buffer_pointerv(gles_context *ctx, GLenum target, GLenum pname, void **params)
{
    gles_buffer_instance *instance = gles_buffer_get_bound(ctx, target);
    if (!instance)
        return;
    if (!params) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_OUTPUT_NULL);
        return;
    }
    if (pname != GL_BUFFER_MAP_POINTER) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_PNAME);
        return;
    }
    gles_buffer *b = gles_buffer_of(instance);
    // The test and the pointer are read under one hold of the mutex, so that both describe the
    // same mapping.
    pthread_mutex_lock(&b->base.mutex);
    *params = b->mapped_storage ? b->map_pointer : nullptr;
    pthread_mutex_unlock(&b->base.mutex);
}

// On success the buffer comes back locked and the caller must unlock it. Null means that the error
// is set and the lock is not held. A persistently mapped buffer passes, since its mapping is meant
// to coexist with other use.
gles_buffer *gles_buffer_lock_range(gles_buffer_instance *instance, int64_t offset, int64_t size)
{
    gles_context *ctx = instance->base.ctx;
    if (size < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_SIZE_NEGATIVE);
        return nullptr;
    }
    if (offset < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_OFFSET_NEGATIVE);
        return nullptr;
    }
    gles_buffer *b = glesp_buffer_lock(instance);
    if (glesp_buffer_mapped_without_persistence(b)) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_MAPPED);
    } else if (!glesp_buffer_range_fits((uint64_t)offset, (uint64_t)size, instance->size)) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_RANGE);
    } else {
        return b;
    }
    glesp_buffer_unlock(b);
    return nullptr;
}

/* ---- Copies between buffers ---- */

struct glesp_buffer_copy_payload {
    // Must stay the first member: the run function receives a gles_copy_job pointer and casts it
    // to the payload.
    gles_copy_job job;
    cobj_surface_instance *source;      /* one reference */
    cobj_surface_instance *destination; /* one reference */
    uint64_t source_offset;
    uint64_t destination_offset;
    uint64_t size;
};

int gles_buffer_copy_job_run_buffer(gles_copy_job *job)
{
    glesp_buffer_copy_payload *p = reinterpret_cast<glesp_buffer_copy_payload *>(job);
    cobj_surface_mapping *to = nullptr, *from = nullptr;
    int status = cobj_surface_map(&to, p->destination, &p->destination->planes[0].memory, p->destination_offset,
                                  p->size);
    if (status == 0)
        status = cobj_surface_map(&from, p->source, &p->source->planes[0].memory, p->source_offset, p->size);
    if (status == 0)
        status = cobj_surface_mapping_copy(from, to);
    // Cleanup runs on success and failure alike. The job's two references end here, so once the
    // job has run, whoever submitted it must not release them again.
    cobj_surface_unmap(from);
    cobj_surface_unmap(to);
    cobj_surface_instance_release(p->source);
    cobj_surface_instance_release(p->destination);
    p->source = p->destination = nullptr;
    return status;
}

/* Queues the copy of `size` bytes from `source` to `destination` after the
 * work on both trackers; the job's failure reaches the context's deferred
 * error. 0 or the status (nothing queued). */
static int glesp_buffer_queue_copy(gles_context *ctx, cobj_surface_instance *source, cdeps_tracker *source_tracker,
                                   uint64_t source_offset, cobj_surface_instance *destination,
                                   cdeps_tracker *destination_tracker, uint64_t destination_offset, uint64_t size)
{
    gles_copy_job *job = gles_copy_job_new(ctx, sizeof(glesp_buffer_copy_payload), gles_buffer_copy_job_run_buffer, 0);
    if (!job)
        return 2;
    int status = gles_copy_job_add_dependencies(source_tracker, destination_tracker, job);
    if (status != 0) {
        gles_copy_job_delete(job);
        return 2;
    }
    // References are taken only once the dependencies are in place, so the early exits above can
    // delete the job without releasing anything.
    glesp_buffer_copy_payload *p = reinterpret_cast<glesp_buffer_copy_payload *>(job);
    cobj_surface_instance_retain(source);
    cobj_surface_instance_retain(destination);
    p->source = source;
    p->destination = destination;
    p->source_offset = source_offset;
    p->destination_offset = destination_offset;
    p->size = size;
    // The event gets its own reference before submission, because a submitted job may run and be
    // gone by the time its event is tracked below.
    cmar_event *event = job->user_event;
    cmar_event_retain(event);
    uint32_t submitted = 0;
    status = gles_copy_job_submit(ctx, job, &submitted);
    // `submitted`, not the status, decides who cleans up. A job that was not queued never runs, so
    // its references are dropped here. A queued one drops them itself, even when the status
    // reports an error.
    if (!submitted) {
        cobj_surface_instance_release(p->source);
        cobj_surface_instance_release(p->destination);
        gles_copy_job_delete(job);
        cmar_event_release(event);
        return 2;
    }
    int tracked = gles_context_track_event(ctx, event);
    cmar_event_release(event);
    return status != 0 ? status : tracked;
}

void gles_copy_buffer_sub_data(gles_context *ctx, GLenum readTarget, GLenum writeTarget, GLintptr readOffset,
                               GLintptr writeOffset, GLsizeiptr size)
{
    gles_buffer_instance *src = gles_buffer_get_bound(ctx, readTarget);
    if (!src)
        return;
    gles_buffer_instance *dst = gles_buffer_get_bound(ctx, writeTarget);
    if (!dst)
        return;
    gles_buffer *sb = gles_buffer_lock_range(src, readOffset, size);
    if (!sb)
        return;
    /* The source's memory as it is now: later writes renew it. */
    cobj_surface_instance *source = src->storage;
    // This reference keeps the source memory alive once the lock is gone. Each exit below has to
    // drop it.
    if (source)
        cobj_surface_instance_retain(source);
    // The source is unlocked before the destination is locked, so the two locks are never held
    // together and a copy within one buffer does not lock it twice.
    glesp_buffer_unlock(sb);

    const uint64_t read = (uint64_t)readOffset, write = (uint64_t)writeOffset, bytes = (uint64_t)size;
    int status = 0;
    // Within one buffer the ranges must not overlap, taken as half-open. Reading at 0 and writing
    // at 16 is fine for 16 bytes (16 < 16 fails) but not for 17 (16 < 17 holds). The wait
    // dependency is skipped here, as the destination's below is on the same tracker.
    if (src == dst) {
        if (bytes != 0 && read < write + bytes && write < read + bytes) {
            gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_OVERLAP);
            cobj_surface_instance_release(source);
            return;
        }
    } else if ((status = gles_context_add_wait_dependency(ctx, &src->tracker)) != 0) {
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
        cobj_surface_instance_release(source);
        return;
    }

    gles_buffer *db = gles_buffer_lock_range(dst, writeOffset, size);
    // A null buffer has already raised its error. A zero-byte copy ends here without one, after
    // both ranges have been checked.
    if (!db || bytes == 0) {
        if (db)
            glesp_buffer_unlock(db);
        cobj_surface_instance_release(source);
        return;
    }
    cobj_surface_instance *w = nullptr;
    status = gles_context_add_wait_dependency(ctx, &dst->tracker);
    if (status != 0) {
        glesp_buffer_unlock(db);
        cobj_surface_instance_release(source);
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
        return;
    }
    // A copy that fills the destination needs none of its old bytes. Otherwise the region names
    // the bytes about to be overwritten, which need no carrying over: for 256 bytes written at 512
    // into a 1024-byte buffer, 0 to 511 and 768 to 1023 must survive.
    if (bytes == dst->size) {
        status = cdeps_tracker_get_write_instance(&dst->tracker, db->storage, &w);
    } else {
        cdeps_copy_region region = { { write, bytes, 0 } };
        status = cdeps_tracker_get_write_instance_copy(&dst->tracker, db->storage, &w, &region);
    }
    if (status == 0)
        status = glesp_buffer_follow_renewal(ctx, dst, w);
    if (status != 0) {
        cobj_surface_instance_release(w);
        glesp_buffer_unlock(db);
        cobj_surface_instance_release(source);
        gles_set_error_from_result(ctx, status);
        return;
    }
    glesp_buffer_publish(db, write, bytes);
    gles_buffer_instance_refresh(dst);
    glesp_buffer_unlock(db);

    // For a copy within one buffer the source tracker is null, so that the shared tracker is
    // passed once. The job works on w and `source` directly, so the buffer's lock is not needed
    // any more.
    status = glesp_buffer_queue_copy(ctx, source, src == dst ? nullptr : &src->tracker, read, w, &dst->tracker,
                                     write, bytes);
    // The job took references of its own, so the local ones go whether or not it was queued.
    cobj_surface_instance_release(w);
    cobj_surface_instance_release(source);
    if (status != 0)
        gles_set_error_from_result(ctx, status);
}

/* ---- Pixel-buffer transfers ---- */

/* Offsets of formats with per-element data must be element-aligned;
 * compressed formats carry no such rule. */
static int glesp_transfer_aligned(gles_format_index format, uint64_t offset)
{
    if (gles_format_flags(format) & GLES_FORMAT_FLAG_COMPRESSED)
        return 1;
    // With 4-byte elements offset 8 passes and offset 6 (remainder 2) fails. A format reporting
    // element size 0 accepts only offset 0, which also avoids a division by zero.
    const uint32_t element = gles_format_get_element_size(format);
    return element ? offset % element == 0 : offset == 0;
}

// Returns 1 with null storage when no unpack buffer is bound, which is not an error. Otherwise it
// returns 1 with the buffer's storage and tracker, or 0 with the error set. The storage is lent
// without a reference, so a caller that keeps it must retain it.
int gles_pixel_unpack_resolve(gles_context *ctx, gles_format_index format, uint32_t width, uint32_t height,
                              uint32_t depth, cobj_surface_instance **storage, uint64_t *offset,
                              cdeps_tracker **tracker)
{
    gles_buffer_instance *instance = ctx->buffers.slots[GLES_BUFFER_SLOT_PIXEL_UNPACK];
    *tracker = nullptr;
    if (!instance) {
        *storage = nullptr;
        return 1;
    }
    // Brings the instance up to date before its storage, size and mapped state are read below.
    gles_buffer_sync_instance(instance);
    if (!instance->storage) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_INPUT_SMALL);
        return 0;
    }
    if (instance->mapped && !(instance->storage_flags & GL_MAP_PERSISTENT_BIT_EXT)) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_MAPPED);
        return 0;
    }
    gles_transfer_params params;
    gles_get_unpack_params(ctx, &params, width, height);
    gles_transfer_layout layout;
    int status = gles_transfer_layout_compute(&layout, format, width, height, depth, &params);
    if (status != 0) {
        gles_set_error_from_result(ctx, status);
        return 0;
    }
    // The leading offset of the layout counts towards the bytes needed. With *offset 128,
    // layout.offset 64 and layout.size 256, the buffer must hold at least 448 bytes.
    const uint64_t end = layout.offset + layout.size; /* both below 2^32 */
    if (!glesp_buffer_range_fits(*offset, end, instance->size)) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_INPUT_SMALL);
        return 0;
    }
    if (!glesp_transfer_aligned(format, *offset)) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_INPUT_ALIGN);
        return 0;
    }
    *storage = instance->storage;
    *tracker = &instance->tracker;
    return 1;
}

// `pack` only chooses between the output and input messages. Comparing the length alone is enough
// for *whole, because a range that fits and is as long as the buffer must start at 0. *whole stays
// unset when the range does not fit.
int gles_buffer_range_check(gles_buffer_instance *instance, uint64_t offset, gles_format_index format,
                            uint64_t length, int pack, int *whole)
{
    gles_context *ctx = instance->base.ctx;
    if (!glesp_buffer_range_fits(offset, length, instance->size)) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, pack ? GLESP_MSG_OUTPUT_SMALL : GLESP_MSG_INPUT_SMALL);
        return 0;
    }
    *whole = length == instance->size;
    if (!glesp_transfer_aligned(format, offset)) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, pack ? GLESP_MSG_OUTPUT_ALIGN : GLESP_MSG_INPUT_ALIGN);
        return 0;
    }
    return 1;
}

// A return of 1 leaves the buffer locked and the range published, and gles_buffer_end_write must
// follow to unlock it. A return of 0 means that the error is set and the lock already released.
int gles_buffer_begin_write(gles_buffer_instance *instance, gles_format_index format, uint64_t length,
                            uint64_t offset, int *whole)
{
    gles_context *ctx = instance->base.ctx;
    gles_buffer *b = glesp_buffer_lock(instance);
    if (gles_buffer_range_check(instance, offset, format, length, 1, whole)) {
        if (!glesp_buffer_mapped_without_persistence(b)) {
            glesp_buffer_publish(b, offset, length);
            return 1;
        }
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_MAPPED);
    }
    glesp_buffer_unlock(b);
    return 0;
}

void gles_buffer_end_write(gles_buffer_instance *instance, int refresh)
{
    if (refresh)
        gles_buffer_instance_refresh(instance);
    glesp_buffer_unlock(gles_buffer_of(instance));
}

/* ---- Copies from images into buffers ---- */

struct glesp_image_copy_payload {
    // First member for the same reason as in the buffer copy's payload: the job pointer is cast
    // back to it.
    gles_copy_job job;
    cobj_surface_instance *storage; /* the buffer's, one reference */
    uint64_t offset;
    uint64_t size;
    cobj_image_desc layout; /* address: the first pixel inside the range */
    cobj_surface_view view; /* one reference on the image */
};

int gles_buffer_image_copy_job_run(gles_copy_job *job)
{
    glesp_image_copy_payload *p = reinterpret_cast<glesp_image_copy_payload *>(job);
    cobj_surface_mapping *m = nullptr;
    int status = cobj_surface_map(&m, p->storage, &p->storage->planes[0].memory, p->offset, p->size);
    if (status == 0) {
        /* The bytes between the rows keep what the buffer held. */
        cmem_mapping_sync_to_cpu(&m->mapping);
        cobj_surface_mapping_mark_written(m);
        cobj_image_desc to = p->layout;
        // The layout's address is an offset into the mapped range until the CPU address is added
        // here. An address of 16 means that the first pixel lands 16 bytes after p->offset in the
        // storage.
        to.address = (uint64_t)(uintptr_t)m->mapping.cpu + p->layout.address;
        status = cobj_surface_view_write_linear(&to, &p->view);
        cobj_surface_unmap(m);
        // Failures are folded into two codes: 1 becomes 2, and every other nonzero status becomes
        // 3. The failed mapping below is treated alike.
        if (status != 0)
            status = status == 1 ? 2 : 3;
    } else {
        status = status == 1 ? 2 : 3;
    }
    cobj_surface_instance_release(p->storage);
    cobj_surface_instance_release(p->view.instance);
    p->storage = nullptr;
    p->view.instance = nullptr;
    return status;
}

// On success *event, if asked for, carries a reference that the caller must release. On failure it
// is null, even if the job was queued.
int gles_buffer_queue_image_copy(gles_context *ctx, cobj_surface_instance *storage, uint64_t offset, uint64_t size,
                                 cdeps_tracker *buffer_tracker, const cobj_image_desc *layout,
                                 const cobj_surface_view *view, cdeps_tracker *image_tracker, cmar_event **event)
{
    if (event)
        *event = nullptr;
    gles_copy_job *job = gles_copy_job_new(ctx, sizeof(glesp_image_copy_payload), gles_buffer_image_copy_job_run, 0);
    if (!job)
        return 2;
    if (gles_copy_job_add_dependencies(image_tracker, buffer_tracker, job) != 0) {
        gles_copy_job_delete(job);
        return 2;
    }
    glesp_image_copy_payload *p = reinterpret_cast<glesp_image_copy_payload *>(job);
    cobj_surface_instance_retain(storage);
    // The view is copied by value below, instance pointer included, so the image needs a reference
    // of its own for as long as the job may run.
    cobj_surface_instance_retain(view->instance);
    p->storage = storage;
    p->offset = offset;
    p->size = size;
    p->layout = *layout;
    p->view = *view;
    cmar_event *done = job->user_event;
    cmar_event_retain(done);
    uint32_t submitted = 0;
    int status = gles_copy_job_submit(ctx, job, &submitted);
    if (!submitted) {
        cobj_surface_instance_release(p->storage);
        cobj_surface_instance_release(p->view.instance);
        gles_copy_job_delete(job);
        cmar_event_release(done);
        return 2;
    }
    const int tracked = gles_context_track_event(ctx, done);
    if (status == 0)
        status = tracked;
    // The reference taken before submission goes either to the caller or away, never both.
    if (event && status == 0)
        *event = done;
    else
        cmar_event_release(done);
    return status;
}

int gles_buffer_pack_from_image(gles_context *ctx, const cobj_surface_view *view, cdeps_tracker *image_tracker,
                                gles_buffer_instance *instance, int whole, int every_byte, uint64_t offset,
                                uint64_t size, const cobj_image_desc *layout)
{
    gles_buffer *b = gles_buffer_of(instance);
    cobj_surface_instance *w = nullptr;
    int status = gles_context_add_wait_dependency(ctx, &instance->tracker);
    // Old contents may be dropped only if the range is the entire buffer and the image fills each
    // byte of it. A full-size range with gaps between its rows still needs the copy.
    if (status == 0 && whole && every_byte) {
        status = cdeps_tracker_get_write_instance(&instance->tracker, b->storage, &w);
    } else if (status == 0) {
        /* New memory receives the old bytes the read leaves alone: all of
         * them when rows leave gaps or the rectangle was clipped. */
        cdeps_copy_region skip = { { offset, size, 0 } };
        status = cdeps_tracker_get_write_instance_copy(&instance->tracker, b->storage, &w,
                                                       every_byte ? &skip : nullptr);
    }
    // The write instance may be new memory, so the buffer has to follow it before the job that
    // fills it is queued.
    if (status == 0)
        status = glesp_buffer_follow_renewal(ctx, instance, w);
    if (status == 0)
        status = gles_buffer_queue_image_copy(ctx, w, offset, size, &instance->tracker, layout, view, image_tracker,
                                              nullptr);
    cobj_surface_instance_release(w);
    if (status != 0) {
        gles_set_error_from_result(ctx, status);
        return 0;
    }
    return 1;
}

/* The image's memory is the storage's: it holds a storage reference. */
static void glesp_buffer_image_released(uint32_t, const cobj_surface_plane *, const cobj_crc_buffer *,
                                        void *user_data)
{
    cobj_surface_instance_release(static_cast<cobj_surface_instance *>(user_data));
}

cobj_surface_template *gles_buffer_image_from_range(cctx_context *cctx, gles_buffer_instance *instance,
                                                    gles_format_index format, uint32_t width, uint64_t offset)
{
    cobj_surface_instance *storage = instance->storage;
    if (!storage)
        return nullptr;
    const cobj_pixel_format word = gles_format_get_pixel_format(format, 1, COBJ_LAYOUT_LINEAR, 0, 0);
    cobj_extent3 block;
    // The block size comes in bits. A 32-bit format gives 4 bytes, so a width of 256 needs 1024
    // bytes from `offset` on.
    const uint64_t bytes = cobj_format_get_plane_block_size(word, 0, &block) / 8;
    if (bytes == 0 || !glesp_buffer_range_fits(offset, bytes * width, storage->planes[0].size))
        return nullptr;
    cobj_surface_plane plane;
    // The image is a single row, so its pitch and its size are the same number.
    cobj_buffer_plane_record(storage, 0, (int32_t)(bytes * width), (int32_t)(bytes * width), offset, &plane);
    // The reference is taken before creation because it belongs to the new image, whose release
    // callback drops it. If creation fails there is no image to do so, hence the release below.
    // Null is returned without setting a GL error.
    cobj_surface_instance_retain(storage);
    cobj_surface_template *t = cobj_surface_template_create_external(cctx, width, 1, 1, word, 0, 0, &plane, nullptr,
                                                                     glesp_buffer_image_released, storage);
    if (!t)
        cobj_surface_instance_release(storage);
    return t;
}
