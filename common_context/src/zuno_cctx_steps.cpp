/* The common context's step runner for modules with step tables of their
 * own, and its default executor. */
#include "common_context/zuno_cctx.h"

int cctx_run_init_steps(cctx_context *ctx, const cctx_step *steps, uint32_t count)
{
    int result = 1;
    for (uint32_t i = 0; i < count; ++i) {
        result = steps[i].init(ctx);
        if (!result) {
            while (i-- > 0) /* undo what succeeded, newest first */
                steps[i].term(ctx);
            return 0;
        }
    }
    return result;
}

void cctx_run_term_steps(cctx_context *ctx, const cctx_step *steps, uint32_t count)
{
    while (count-- > 0)
        steps[count].term(ctx);
}

cmar_executor *cctx_get_executor(cctx_context *ctx)
{
    return ctx->default_executor;
}
