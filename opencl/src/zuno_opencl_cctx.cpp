/* The OpenCL runtime keeps no per-context state yet: its common-context row
 * brings nothing up. */
#include "opencl/zuno_opencl.h"

#include "cutils/zuno_cutils_defs.h"

int zcl_cctx_init(cctx_context *ctx)
{
    ZUNO_UNUSED(ctx);
    return 1;
}

void zcl_cctx_term(cctx_context *ctx)
{
    ZUNO_UNUSED(ctx);
}
