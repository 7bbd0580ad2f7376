/* GL error recording: the first error since the last glGetError is kept with
 * its message id; every error, kept or not, goes to debug output. */
#include "cutils/cstr/zuno_cutils_cstr.h"
#include "gles/src/zuno_gles_priv.h"

// Too few rows would leave null pointers at the end of the table, which glesp_report_error would
// dereference. The compile-time checks below rule that out.
static const char *const glesp_messages[GLES_MESSAGE_COUNT] = {
#define GLES_MESSAGE(id, text) text,
#include "gles/src/zuno_gles_messages.def"
#undef GLES_MESSAGE
};

/* The rows must be numbered 0, 1, 2, ... so that the index is the id. */
#define GLES_MESSAGE(id, text) static_assert(id < GLES_MESSAGE_COUNT, "message id");
#include "gles/src/zuno_gles_messages.def"
#undef GLES_MESSAGE
// The array has no written size, so its length is the real number of rows.
static constexpr uint32_t glesp_message_ids[] = {
#define GLES_MESSAGE(id, text) id,
#include "gles/src/zuno_gles_messages.def"
#undef GLES_MESSAGE
};
// Row i must carry id i: ids 0, 1, 3 fail at i = 2. The final count comparison catches rows
// missing from the end.
static constexpr bool glesp_message_ids_in_order(void)
{
    for (uint32_t i = 0; i < ARRAY_SIZE(glesp_message_ids); ++i)
        if (glesp_message_ids[i] != i)
            return false;
    return ARRAY_SIZE(glesp_message_ids) == GLES_MESSAGE_COUNT;
}
static_assert(glesp_message_ids_in_order(), "message rows are numbered 0 to 311 in order");

const char *gles_get_error_message(uint32_t message_id)
{
    // There is no range check, so the id must be below GLES_MESSAGE_COUNT.
    return glesp_messages[message_id];
}

void glesp_report_error(gles_context *ctx, uint32_t message_id)
{
    const char *text = glesp_messages[message_id];
    uint32_t length = 0;
    // Text beyond GLES_MESSAGE_MAX_LENGTH is cut off, and the length excludes the terminating NUL.
    while (length < GLES_MESSAGE_MAX_LENGTH && text[length] != '\0')
        ++length;
    glesp_debug_report_error(ctx, message_id, length, text);
}

// The code is the compact form, not the GL enum: GL_INVALID_ENUM, 0x500, is passed as 1, and
// gles_get_error adds the base back.
void gles_set_error(gles_context *ctx, uint32_t code, uint32_t message_id)
{
    if (ctx->error_code == GLES_NO_ERROR) {
        ctx->error_code = code;
        ctx->error_message = message_id;
    }
    glesp_report_error(ctx, message_id);
}

void gles_set_error_unavailable(gles_context *ctx, const char *operation)
{
    if (ctx->error_code == GLES_NO_ERROR) {
        ctx->error_code = GLES_INVALID_OPERATION;
        ctx->error_message = GLES_MSG_NOT_SUPPORTED;
    }
    char text[GLES_MESSAGE_MAX_LENGTH];
    int n = cutils_cstr_snprintf(text, sizeof(text), "%s: %s is not available",
                                 glesp_messages[GLES_MSG_NOT_SUPPORTED], operation);
    // On truncation snprintf returns the length the full text would have had, so the value is
    // limited to what the buffer holds; a negative return reports an empty text.
    uint32_t length = n < 0 ? 0 : (uint32_t)n < sizeof(text) ? (uint32_t)n : sizeof(text) - 1;
    glesp_debug_report_error(ctx, GLES_MSG_NOT_SUPPORTED, length, text);
}

GLenum gles_get_error(gles_context *ctx)
{
    uint32_t code = ctx->error_code;
    // No error needs its own return, because adding the base to 0 would yield a nonzero value.
    if (code == GLES_NO_ERROR)
        return GL_NO_ERROR;
    ctx->error_code = GLES_NO_ERROR;
    ctx->error_message = 0;
    return (GLenum)(code + GLES_ERROR_BASE);
}

// Call this only for a failure, since result 0 would also record an error.
void gles_set_error_from_result(gles_context *ctx, int result)
{
    if (result == 3) {
        gles_context_mark_lost(ctx);
        // Result 3 counts as a lost context only if the context or its share group is marked lost
        // after the call above. Otherwise it falls through and is recorded as out of memory with
        // the execution-failed message.
        if (ctx->lost != 0 || __atomic_load_n(&ctx->share_group->lost, __ATOMIC_RELAXED) != 0) {
            gles_set_error(ctx, GLES_CONTEXT_LOST, GLES_MSG_CONTEXT_LOST);
            return;
        }
    }
    uint32_t message = result == 1   ? GLES_MSG_GPU_MEMORY
                       : result == 2 ? GLES_MSG_CPU_MEMORY
                                     : GLES_MSG_EXECUTION_FAILED;
    gles_set_error(ctx, GLES_OUT_OF_MEMORY, message);
}

void gles_get_error_state(const gles_context *ctx, uint32_t *code, uint32_t *message_id)
{
    *code = ctx->error_code;
    *message_id = ctx->error_message;
}

// Overwrites the pair even when an error is already held, and sends nothing to debug output. It
// can put back what gles_get_error_state read.
void gles_set_error_state(gles_context *ctx, uint32_t code, uint32_t message_id)
{
    ctx->error_code = code;
    ctx->error_message = message_id;
}

void glesp_wrong_api_error(gles_context *ctx)
{
    if (ctx != nullptr)
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLES_MSG_API_MISMATCH);
}

void glesp_context_lost_error(gles_context *ctx)
{
    gles_set_error(ctx, GLES_CONTEXT_LOST, GLES_MSG_CONTEXT_LOST);
}
