/* Built only into the test copy of the library: the common context's
 * constructor and release under names a test can look up after loading the
 * library, as the API entry points would reach them, and a use of its heap
 * and of a pool, as every API call makes. */
#include <stdlib.h>

#include "common_context/tests/dltest_cmem_calls.h"
#include "common_context/zuno_cctx.h"
#include "memory/zuno_cmem.h"

#define ZUNO_DLTEST_EXPORT extern "C" __attribute__((visibility("default")))

ZUNO_DLTEST_EXPORT cctx_context *zuno_dltest_cctx_create(uint32_t flags)
{
    return cctx_create(flags);
}

ZUNO_DLTEST_EXPORT cctx_context *zuno_dltest_cctx_get_or_create(void)
{
    return cctx_get_or_create();
}

ZUNO_DLTEST_EXPORT void zuno_dltest_cctx_release(cctx_context *ctx)
{
    cctx_release(ctx);
}

ZUNO_DLTEST_EXPORT void zuno_dltest_cctx_request_memory_dump(cctx_context *ctx)
{
    cctx_request_memory_dump(ctx);
}

/* Allocates and frees on the context's default heap and on a pool of its
 * own, so that the calling thread caches blocks and objects of both. 1 when
 * every allocation succeeded. */
ZUNO_DLTEST_EXPORT int zuno_dltest_cmem_churn(cctx_context *ctx)
{
    cmem_heap *heap = cmem_cctx_default_heap(ctx);
    cmem_pool pool;
    if (cmem_pool_init(&pool, ctx, 48, CMEM_CHANNEL(1)) != 0)
        return 0;
    enum { N = 40 };
    void *blocks[N], *objects[N];
    int ok = 1;
    for (int i = 0; i < N; ++i) {
        blocks[i] = cmem_heap_alloc(heap, 16 + 24 * (size_t)i);
        objects[i] = cmem_pool_alloc(&pool);
        ok &= blocks[i] && objects[i];
    }
    for (int i = 0; i < N; ++i) {
        cmem_heap_free(blocks[i]);
        cmem_pool_free(objects[i]);
    }
    cmem_pool_term(&pool);
    return ok;
}

/* The heap and pool calls of this copy of the library, for the memory
 * benchmark's rows through the shared object. */
static cmem_pool *zuno_dltest_pool_new(void *ctx, size_t object_size)
{
    cmem_pool *pool = static_cast<cmem_pool *>(calloc(1, sizeof(cmem_pool)));
    if (pool && cmem_pool_init(pool, static_cast<cctx_context *>(ctx), object_size, CMEM_CHANNEL(1)) != 0) {
        free(pool);
        return nullptr;
    }
    return pool;
}

ZUNO_DLTEST_EXPORT int zuno_dltest_cmem_calls(void *ctx, zuno_dltest_cmem_calls *calls)
{
    calls->heap = cmem_cctx_default_heap(static_cast<cctx_context *>(ctx));
    calls->heap_alloc = cmem_heap_alloc;
    calls->heap_free = cmem_heap_free;
    calls->pool_new = zuno_dltest_pool_new;
    calls->pool_alloc = cmem_pool_alloc;
    calls->pool_free = cmem_pool_free;
    return calls->heap != nullptr;
}
