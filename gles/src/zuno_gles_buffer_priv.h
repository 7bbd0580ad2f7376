/* What the buffer code's files share: message ids, the version bump of a
 * change, and the locking helpers. Lock order in zuno_gles_buffer.h. */
#ifndef ZUNO_GLES_BUFFER_PRIV_H
#define ZUNO_GLES_BUFFER_PRIV_H

#include "gles/src/zuno_gles_priv.h"

#define GLESP_MSG_PNAME 11u           /* "<pname> is not an accepted value" */
#define GLESP_MSG_SIZE_NEGATIVE 43u   /* "<size> is less than 0" */
#define GLESP_MSG_TARGET 53u          /* "<target> is not an accepted value" */
#define GLESP_MSG_INPUT_NULL 59u      /* "input buffer pointer is NULL" */
#define GLESP_MSG_INPUT_ALIGN 60u     /* "input buffer pointer is incorrectly aligned" */
#define GLESP_MSG_OUTPUT_NULL 61u     /* "output buffer pointer is NULL" */
#define GLESP_MSG_USAGE 92u           /* "<usage> is not an accepted value" */
#define GLESP_MSG_ACCESS 93u          /* "<access> is not an accepted value" */
#define GLESP_MSG_NOTHING_BOUND 94u   /* "the reserved buffer object 0 is bound to <target>" */
#define GLESP_MSG_OFFSET_NEGATIVE 103u
#define GLESP_MSG_OFFSET_INVALID 104u /* "<offset> is not valid" */
#define GLESP_MSG_RANGE 105u          /* "<offset> + <size> define a region ... beyond the allocated buffer" */
#define GLESP_MSG_SIZE_NOT_POSITIVE 106u
#define GLESP_MSG_MAPPED 141u         /* "the buffer is already mapped" */
#define GLESP_MSG_NOT_MAPPED 142u
#define GLESP_MSG_ZERO_SIZED 143u     /* "the buffer to be mapped is zero-sized" */
#define GLESP_MSG_IMMUTABLE 154u
#define GLESP_MSG_LENGTH_ZERO 161u
#define GLESP_MSG_INPUT_SMALL 169u    /* "input buffer is too small" */
#define GLESP_MSG_OUTPUT_SMALL 170u
#define GLESP_MSG_OUTPUT_ALIGN 171u
#define GLESP_MSG_OVERLAP 239u        /* "destination equals source but ranges overlap" */
#define GLESP_MSG_NO_EXTENSION 297u   /* "This extension is not supported" */
#define GLESP_MSG_STORAGE_FLAGS 310u

/* The storage-flag bits glBufferStorageEXT accepts. */
#define GLESP_STORAGE_FLAG_MASK                                                                      \
    (GL_MAP_READ_BIT | GL_MAP_WRITE_BIT | GL_MAP_PERSISTENT_BIT_EXT | GL_MAP_COHERENT_BIT_EXT |    \
     GL_DYNAMIC_STORAGE_BIT_EXT | GL_CLIENT_STORAGE_BIT_EXT)

static inline uint32_t glesp_buffer_flags(const gles_buffer *b)
{
    return __atomic_load_n(&b->base.flags, __ATOMIC_RELAXED);
}

static inline int glesp_buffer_mapped_without_persistence(const gles_buffer *b)
{
    return b->mapped_storage != nullptr && !(b->storage_flags & GL_MAP_PERSISTENT_BIT_EXT);
}

/* Records a change of [offset, offset + length) under a new version from
 * the share group's counter (buffer mutex held). */
void glesp_buffer_publish(gles_buffer *b, uint64_t offset, uint64_t length);

/* Locks the buffer and brings the instance up to date. */
static inline gles_buffer *glesp_buffer_lock(gles_buffer_instance *instance)
{
    gles_buffer *b = gles_buffer_of(instance);
    pthread_mutex_lock(&b->base.mutex);
    if (instance->base.version != b->base.version)
        gles_buffer_instance_refresh(instance);
    return b;
}

static inline void glesp_buffer_unlock(gles_buffer *b)
{
    pthread_mutex_unlock(&b->base.mutex);
}

/* 1 while a recorded access (or write) of the tracker may still run. */
int glesp_buffer_tracker_busy(cdeps_tracker *tracker, int writes_only);

/* After a write took fresh memory `w`: the copy job filling it with the
 * old contents is followed like the context's other GPU work, so that its
 * failure is reported. 0 or the status. */
int glesp_buffer_follow_renewal(gles_context *ctx, gles_buffer_instance *instance, cobj_surface_instance *w);

/* Whether [offset, offset + length) lies inside `size` (64-bit; no wrap). */
static inline int glesp_buffer_range_fits(uint64_t offset, uint64_t length, uint64_t size)
{
    return offset <= size && length <= size - offset;
}

#endif
