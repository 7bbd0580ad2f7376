/* The GLES module keeps no shared objects in the common context yet: its
 * common-context row brings nothing up. */
#include "gles/zuno_gles.h"

#include "cutils/zuno_cutils_defs.h"

int gles_cctx_init(cctx_context *ctx)
{
    ZUNO_UNUSED(ctx);
    return 1;
}

void gles_cctx_term(cctx_context *ctx)
{
    ZUNO_UNUSED(ctx);
}
