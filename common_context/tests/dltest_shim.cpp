/* Built only into the test copy of the library: the common context's
 * constructor and release under names a test can look up after loading the
 * library, as the API entry points would reach them. */
#include "common_context/zuno_cctx.h"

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
