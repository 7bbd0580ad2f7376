/* The surface module keeps no per-context state yet: its common-context
 * row brings nothing up. */
#include "surface/include/zuno_cobj_module.h"

#include "cutils/zuno_cutils_defs.h"

int cobj_module_init(cctx_context *ctx)
{
    ZUNO_UNUSED(ctx);
    return 1;
}

void cobj_module_term(cctx_context *ctx)
{
    ZUNO_UNUSED(ctx);
}
