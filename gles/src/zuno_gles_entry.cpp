/* The exported gl entry points. Each one is a thin dispatcher: fetch the
 * current context, record its id before any check (so errors the checks raise
 * carry its name), run the checks of its class, then hand the call to its
 * operation with the context first and its own arguments unchanged. Any
 * early stop returns the entry point's early result. */
#include "gles/src/zuno_gles_priv.h"

#define GLESP_API_OP(slot) ctx->api_ops->slot

#define GLES_ENTRY(name, cls, result, early, params, operation, args) \
    ZUNO_EXPORT result GL_APIENTRY name params                         \
    {                                                                  \
        gles_context *ctx = eglp_get_current_gles_context();           \
        if (__builtin_expect(ctx == nullptr, 0))                       \
            return early;                                              \
        ctx->entrypoint_id = GLES_ID_##name;                           \
        if (!glesp_enter_##cls(ctx))                                   \
            return early;                                              \
        return operation args;                                         \
    }
#include "gles/src/zuno_gles_entry_points.def"
#undef GLES_ENTRY
