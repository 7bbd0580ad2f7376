/* The vendor metadata pool: the chunked pool in which the back end keeps the
 * container records that travel with an LLVM module, and which every
 * LLVMContext of the system reaches (KestrinContext,
 * zuno_backend_metadata.h).
 *
 * It is the compilers' arena (cmpbep_pool, cmpbe/zuno_cmpbe_support.h)
 * under the names the back end uses, so the shader compiler can hand its
 * own arena to its LLVM context and keep the records of both in one pool:
 * chunks of 4096 usable bytes behind a 32-byte header from a caller's
 * 32-bit allocation callback; small requests bumped, zero-filled and
 * 8-byte aligned; a request larger than the chunk size or than what the
 * current chunk has used gets a chunk of its own behind the current one;
 * a failing callback sets the allocator's sticky error flag, after which
 * every request of every pool on that allocator returns null until the
 * allocator is initialised again. A request whose size with the header
 * does not fit the callback's 32-bit count fails the same way. Nothing is
 * freed before the pool; nothing locks.
 *
 * C++ (the arena's header is). */
#ifndef ZUNO_BACKEND_MEMPOOL_H
#define ZUNO_BACKEND_MEMPOOL_H

#include <stdint.h>

#include "cmpbe/zuno_cmpbe_support.h"

typedef cmpbep_pool mempool;
typedef cmpbep_allocator mempool_allocator;

/* Stores the callbacks (the allocation takes a 32-bit byte count) and
 * clears the error flag. */
static inline void mempool_allocator_init(mempool_allocator *allocator, void *(*alloc)(uint32_t size),
                                          void (*free_fn)(void *ptr))
{
    cmpbep_allocator_init(allocator, alloc, free_fn);
}

/* Takes the first chunk (`size` usable bytes, 0 meaning 4096): 1, or 0 with
 * the allocator's flag set and the pool left without chunks. */
static inline int mempool_init(mempool *pool, uint64_t size, mempool_allocator *allocator)
{
    return cmpbep_pool_init(pool, size, allocator);
}

/* `size` zero-filled, 8-byte aligned bytes that live until the pool is
 * terminated; null once the allocator has failed or the pool has no chunk. */
static inline void *kestrin_pool_alloc(mempool *pool, uint64_t size)
{
    return cmpbep_pool_alloc(pool, size);
}

/* Gives every chunk back to the allocator; nothing for null or a pool
 * without chunks. */
static inline void mempool_term(mempool *pool)
{
    cmpbep_pool_free_all(pool);
}

/* How an LLVM context reaches its pool. `owned`: 1 when the context made the
 * pool and the allocator and terminates the pool with it; 0 when they are
 * the caller's, who terminates the pool after the context is gone. */
struct mempool_holder {
    mempool *pool;
    mempool_allocator *allocator;
    uint8_t owned;
};

#endif
