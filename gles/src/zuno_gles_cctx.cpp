/* The GLES area of the common context: the mutex that serialises the
 * one-time creations shared by every GLES context. */
#include <pthread.h>

#include "common_context/zuno_cctx.h"
#include "gles/zuno_gles.h"

int gles_cctx_init(cctx_context *ctx)
{
    ctx->gles.copy_executor = nullptr;
    return pthread_mutex_init(&ctx->gles.mutex, nullptr) == 0;
}

/* The copy executor goes with the command-marshalling teardown. */
void gles_cctx_term(cctx_context *ctx)
{
    pthread_mutex_destroy(&ctx->gles.mutex);
    ctx->gles.copy_executor = nullptr;
}
