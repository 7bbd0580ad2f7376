/* The blend module is not built yet: its common-context row brings nothing
 * up. */
#include "gles/zuno_gles.h"

#include "cutils/zuno_cutils_defs.h"

int cblend_cctx_init(cctx_context *ctx)
{
    ZUNO_UNUSED(ctx);
    return 1;
}

void cblend_cctx_term(cctx_context *ctx)
{
    ZUNO_UNUSED(ctx);
}
