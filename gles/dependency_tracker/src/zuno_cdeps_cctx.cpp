/* The dependency tracker's copy service is not built yet: its
 * common-context row brings nothing up. */
#include "gles/zuno_gles.h"

#include "cutils/zuno_cutils_defs.h"

int cdeps_cctx_init(cctx_context *ctx)
{
    ZUNO_UNUSED(ctx);
    return 1;
}

void cdeps_cctx_term(cctx_context *ctx)
{
    ZUNO_UNUSED(ctx);
}
