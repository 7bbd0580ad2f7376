/* Index ranges of indexed draws: the scanner, the per-element-buffer cache
 * of scanned ranges, and the preparation of an indexed draw's vertex input.
 *
 * Index type codes: 1 GL_UNSIGNED_BYTE, 2 GL_UNSIGNED_SHORT, 3
 * GL_UNSIGNED_INT; 9, 10 and 11 the same while primitive restart with the
 * fixed index is on, where the type's all-ones value is a restart marker
 * and no vertex. */
#ifndef ZUNO_GLES_INDEX_RANGE_H
#define ZUNO_GLES_INDEX_RANGE_H

#include <stdint.h>

#include "cutils/dict/zuno_cutils_dict.h"
#include "cutils/list/zuno_cutils_list.h"

struct cmem_heap;
struct gles_buffer_instance;
struct gles_context;
struct gles_draw_request;

#define GLES_INDEX_RANGE_CACHE_MAX 1024u

/* One cached range: its key and what the scan found. */
struct gles_index_range_entry {
    cutils_dlist_item link; /* in the use list, most recently used first */
    uint32_t key;           /* 0: empty */
    uint32_t kind;          /* index type code */
    uint32_t offset;        /* bytes */
    uint32_t length;        /* bytes */
    uint32_t base_vertex;
    uint32_t min, max;      /* with the base vertex added */
    uint32_t range_count;   /* 0 until scanned */
};

/* Lives at a fixed place (the map points into itself). */
struct gles_index_range_cache {
    cmem_heap *heap;
    gles_index_range_entry *entries;
    uint32_t count; /* 2, then doubling, at most 1024 */
    cutils_ptrdict map; /* key -> entry */
    cutils_dlist use;
    gles_index_range_entry *last; /* the latest found: repeated draws skip the hash */
};

/* The cache key of a range (never 0). */
uint32_t glesp_index_range_key(uint32_t kind, uint32_t offset, uint32_t length, uint32_t base_vertex);

/* The smallest and largest index of `count` indices of type `kind`, with
 * the base vertex added: 1 with the range (min > max: no index but restart
 * markers), or 0 after recording GL_INVALID_OPERATION (308) when the base
 * vertex makes an index negative. 32-bit indices that the base vertex
 * carries past 2^32 wrap. */
int glesp_index_scan(gles_context *ctx, const void *indices, uint32_t count, uint32_t kind, int32_t base_vertex,
                     uint32_t *min, uint32_t *max);

/* The bytes `count` indices of `kind` take at `offset` of the buffer: 0
 * without storage, when they do not fit, or after recording
 * GL_INVALID_VALUE (60) for a misaligned offset. */
uint64_t glesp_index_buffer_span(gles_context *ctx, gles_buffer_instance *buffer, uint64_t offset, uint32_t count,
                                 uint32_t kind);
/* The cache entry holding the range of those indices, scanned when the
 * cache had none; null when the draw cannot go on (an error may have been
 * recorded). */
gles_index_range_entry *glesp_index_buffer_find_range(gles_context *ctx, gles_buffer_instance *buffer,
                                                      uint64_t offset, uint32_t count, uint32_t kind,
                                                      int32_t base_vertex);

/* Readies an indexed draw: finds its index range (given by the caller
 * when `range_given`, else scanned or taken from the cache), makes the
 * index buffer the draw reads (the element buffer, or a copy of client
 * indices) and prepares the vertex input for that range. 1 when the draw
 * can go on with *min and *max its range; 0 when it is dropped (an error
 * may or may not have been recorded). */
int gles_vertex_array_prepare_indexed_draw(gles_context *ctx, gles_draw_request *request, const void *indices,
                                           uint32_t count, uint32_t kind, uint32_t *min, uint32_t *max,
                                           int range_given, uint32_t instance_count, uint32_t *padding_code,
                                           uint32_t *range_list, int32_t base_vertex);

#endif
