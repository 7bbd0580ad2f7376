/* The context's current program: glUseProgram, the current link result the
 * uniform and draw paths read, and the current-program query. */
#include "gles/src/zuno_gles_priv.h"

/* Makes `result` (a reference the caller hands over, or null) the context's
 * current link result, releasing the previous one. */
static void glesp_set_current_result(gles_context *ctx, gles_program_link_result *result)
{
    gles_program_context_state *s = &ctx->program;
    if (s->current_result)
        gles_object_release(s->current_result);
    s->current_result = result;
}

void gles_use_program(gles_context *ctx, GLuint program)
{
    if (gles_xfb_is_active(ctx) && !gles_xfb_is_paused(ctx)) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLES_PROGRAM_MSG_XFB_CHANGE);
        return;
    }
    gles_program_context_state *s = &ctx->program;
    if (program == 0) {
        cstate_bind_program(&ctx->draw_state, nullptr);
        if (s->current)
            gles_object_release(&s->current->base);
        s->current = nullptr;
        glesp_set_current_result(ctx, nullptr);
        return;
    }
    gles_program_instance *instance = gles_program_instance_lookup(ctx, program, 1);
    if (!instance)
        return;
    gles_program_object *object = gles_program_of(instance);
    if (instance->base.version != __atomic_load_n(&object->base.version, __ATOMIC_ACQUIRE)) {
        /* A failed relink leaves the instance without a result here. */
        pthread_mutex_lock(&object->base.mutex);
        gles_program_instance_refresh(instance);
        pthread_mutex_unlock(&object->base.mutex);
    }
    gles_program_link_result *result = instance->link_result;
    if (!result) {
        gles_object_release(&instance->base);
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLES_PROGRAM_MSG_NOT_LINKED);
        return;
    }
    if (instance == s->current && result == s->current_result) {
        gles_object_release(&instance->base); /* already current with this link */
        return;
    }
    if (s->current)
        gles_object_release(&s->current->base);
    s->current = instance; /* keeps the lookup's reference */
    cutils_refcount_retain(&result->ref);
    glesp_set_current_result(ctx, result);
}

void gles_program_get_state(gles_context *ctx, GLenum pname, uint32_t *value)
{
    if (pname == GL_CURRENT_PROGRAM && ctx->program.current)
        *value = gles_program_of(ctx->program.current)->base.name;
}
