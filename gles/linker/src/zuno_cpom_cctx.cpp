/* The program linker's pools are not built yet: its common-context row
 * brings nothing up. */
#include "gles/zuno_gles.h"

#include "cutils/zuno_cutils_defs.h"

int cpom_cctx_init(cctx_context *ctx)
{
    ZUNO_UNUSED(ctx);
    return 1;
}

void cpom_cctx_term(cctx_context *ctx)
{
    ZUNO_UNUSED(ctx);
}
