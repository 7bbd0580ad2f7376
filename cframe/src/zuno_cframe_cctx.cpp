/* The frame manager is not built yet: its common-context row brings
 * nothing up. */
#include "cframe/zuno_cframe.h"

#include "cutils/zuno_cutils_defs.h"

int cframe_cctx_init(cctx_context *ctx)
{
    ZUNO_UNUSED(ctx);
    return 1;
}

void cframe_cctx_term(cctx_context *ctx)
{
    ZUNO_UNUSED(ctx);
}
