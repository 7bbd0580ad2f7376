/* Returns from main right after releasing a private context whose last
 * reference belongs to a queued dump: the library's unload at exit must
 * finish that teardown and join the dump thread before the memory module's
 * thread keys go (the exit status, and a sanitizer's report, tell). */
#include <stdint.h>

struct cctx_context;
extern "C" cctx_context *zuno_dltest_cctx_create(uint32_t flags);
extern "C" void zuno_dltest_cctx_request_memory_dump(cctx_context *ctx);
extern "C" void zuno_dltest_cctx_release(cctx_context *ctx);

int main()
{
    cctx_context *ctx = zuno_dltest_cctx_create(0x3);
    if (!ctx)
        return 1;
    zuno_dltest_cctx_request_memory_dump(ctx);
    zuno_dltest_cctx_release(ctx);
    return 0;
}
