/* Instrumentation is not built yet: its common-context row brings nothing
 * up, the timeline is never enabled and its messages go nowhere. */
#include "cinstr/zuno_cinstr.h"

#include "cutils/zuno_cutils_defs.h"

int cinstr_cctx_init(cctx_context *ctx)
{
    ZUNO_UNUSED(ctx);
    return 1;
}

void cinstr_cctx_term(cctx_context *ctx)
{
    ZUNO_UNUSED(ctx);
}

bool cinstr_tl_enabled(void)
{
    return false;
}

void cinstr_tl_new_ctx(const void *ctx)
{
    ZUNO_UNUSED(ctx);
}

void cinstr_tl_attrib_ctx_ctx_nr(const void *ctx, uint32_t ctx_nr)
{
    ZUNO_UNUSED(ctx);
    ZUNO_UNUSED(ctx_nr);
}

void cinstr_tl_del_ctx(const void *ctx)
{
    ZUNO_UNUSED(ctx);
}
