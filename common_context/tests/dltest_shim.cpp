/* Built only into the test copy of the library: the common context's
 * constructor and release under names a test can look up after loading the
 * library, as the API entry points would reach them, and a use of its heap
 * and of a pool, as every API call makes. */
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
