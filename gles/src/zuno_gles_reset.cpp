/* Context loss and the reset status. A context created with the
 * lose-context-on-reset strategy is lost for good once one of its GPU jobs
 * fails, and so is its share group; every context of the group then sees one
 * reset through glGetGraphicsResetStatus: the guilty one as guilty, the
 * others as unknown. */
#include "gles/src/zuno_gles_priv.h"

void gles_context_mark_lost(gles_context *ctx)
{
    if (!ctx->lose_context_on_reset)
        return;
    gles_share_group *group = ctx->share_group;
    ctx->lost = 1;
    __atomic_store_n(&group->lost, 1, __ATOMIC_RELAXED);
    __atomic_store_n(&ctx->reset_guilty, 1, __ATOMIC_RELEASE);
    __atomic_fetch_add(&group->reset_counter, 1, __ATOMIC_ACQ_REL);
}

GLenum gles_get_graphics_reset_status(gles_context *ctx)
{
    uint32_t guilty = 1;
    uint32_t counter;
    if (__atomic_compare_exchange_n(&ctx->reset_guilty, &guilty, 0, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_RELAXED)) {
        ctx->reset_snapshot = __atomic_load_n(&ctx->share_group->reset_counter, __ATOMIC_ACQUIRE);
        return GL_GUILTY_CONTEXT_RESET;
    }
    counter = __atomic_load_n(&ctx->share_group->reset_counter, __ATOMIC_ACQUIRE);
    if (counter == ctx->reset_snapshot)
        return GL_NO_ERROR;
    ctx->reset_snapshot = counter;
    return GL_UNKNOWN_CONTEXT_RESET;
}
