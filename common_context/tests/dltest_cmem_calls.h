/* The loaded test copy of the library's heap and pool entry points, as a
 * benchmark calls them through the shared object (with the library's own
 * thread-local model) rather than linked into the program. */
#ifndef ZUNO_DLTEST_CMEM_CALLS_H
#define ZUNO_DLTEST_CMEM_CALLS_H

#include <stddef.h>

#include "memory/zuno_cmem.h"

struct zuno_dltest_cmem_calls {
    cmem_heap *heap; /* the context's default heap */
    void *(*heap_alloc)(cmem_heap *heap, size_t size);
    void (*heap_free)(void *ptr);
    /* A pool of `object_size` objects, null on failure; it lasts as long
     * as the library is loaded. */
    cmem_pool *(*pool_new)(void *ctx, size_t object_size);
    void *(*pool_alloc)(cmem_pool *pool);
    void (*pool_free)(void *ptr);
};

/* Fills `calls` for the context; 1, or 0 when the context has no heap. */
typedef int (*zuno_dltest_cmem_calls_fn)(void *ctx, struct zuno_dltest_cmem_calls *calls);

#endif
