/* GL error recording, the message table, and context loss with the reset
 * status. */
#include <memory>
#include <string.h>

#include "gles_test_util.h"

namespace {

// Exercises the error slot of a context, which holds one code and its message id, and the loss
// state a context shares with its group. gles_set_error fills the slot only while it is empty but
// reports each call, so the recorded error and the latest report can differ. glGetError empties
// the slot again, which the next record needs. An execution failure can also mark a context and
// its group lost, and the reset status queries then answer once per context.
TEST_F(gles_test, first_error_wins_and_every_error_is_reported)
{
    gles_test_context t(GLES_API_ES2);
    gles_test_set_current_context(&t.ctx);
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR); /* a fresh context */

    gles_set_error(&t.ctx, GLES_INVALID_ENUM, 11);
    gles_set_error(&t.ctx, GLES_INVALID_VALUE, 17);
    EXPECT_EQ(t.reports.count, 2u); /* both reach debug output */
    EXPECT_EQ(t.reports.id, 17u);
    EXPECT_EQ(gles_test_recorded(t.ctx), (gles_test_error{ GLES_INVALID_ENUM, 11 }));

    EXPECT_EQ(glGetError(), (GLenum)GL_INVALID_ENUM);
    EXPECT_EQ(gles_test_recorded(t.ctx), (gles_test_error{ 0, 0 }));
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);

    gles_set_error(&t.ctx, GLES_CONTEXT_LOST, GLES_MSG_CONTEXT_LOST);
    EXPECT_EQ(glGetError(), (GLenum)0x0507);
}

TEST_F(gles_test, every_code_maps_to_its_gl_error)
{
    // Indexed by code - 1, so the order is the contract: code 1 gives GL_INVALID_ENUM and code 8
    // GL_CONTEXT_LOST. Code 0 has no entry because it stands for an empty slot.
    static const GLenum gl_errors[] = {
        GL_INVALID_ENUM,     GL_INVALID_VALUE,    GL_INVALID_OPERATION,
        GL_STACK_OVERFLOW,   GL_STACK_UNDERFLOW,  GL_OUT_OF_MEMORY,
        GL_INVALID_FRAMEBUFFER_OPERATION,         GL_CONTEXT_LOST,
    };
    gles_test_context t(GLES_API_ES1);
    // One context serves all eight codes since each gles_get_error empties the slot; otherwise
    // code 2 would still read back as GL_INVALID_ENUM.
    for (uint32_t code = 1; code <= 8; ++code) {
        gles_set_error(&t.ctx, code, 0);
        EXPECT_EQ(gles_get_error(&t.ctx), gl_errors[code - 1]) << code;
    }
}

TEST_F(gles_test, error_state_save_and_restore_reports_nothing)
{
    gles_test_context t(GLES_API_ES2);
    gles_set_error(&t.ctx, GLES_INVALID_OPERATION, 8);
    t.reports.count = 0;

    uint32_t code, message;
    gles_get_error_state(&t.ctx, &code, &message);
    // Emptying the slot lets the inner error be recorded; with INVALID_OPERATION left in it, the
    // first error would win and the inner one would show only as a report.
    gles_set_error_state(&t.ctx, 0, 0);
    gles_set_error(&t.ctx, GLES_OUT_OF_MEMORY, 1); /* an inner operation's error */
    uint32_t inner_code, inner_message;
    gles_get_error_state(&t.ctx, &inner_code, &inner_message);
    EXPECT_EQ(inner_code, (uint32_t)GLES_OUT_OF_MEMORY);
    EXPECT_EQ(inner_message, 1u);
    gles_set_error_state(&t.ctx, code, message);

    EXPECT_EQ(t.reports.count, 1u); /* only the inner error's report */
    EXPECT_EQ(gles_test_recorded(t.ctx), (gles_test_error{ GLES_INVALID_OPERATION, 8 }));
}

// The first three fields are inputs: the internal result, whether the context may be lost, and
// whether its group already is. The last two are the expected slot and whether this context itself
// becomes lost.
struct result_case {
    int result;
    bool lose_on_reset;
    bool group_lost;
    gles_test_error recorded;
    bool marked_lost;
};

// Of these results only 3 can lose a context: 4 stays an out-of-memory error even with
// lose_on_reset set, and 77 gets the same execution-failed message.
TEST_F(gles_test, internal_results_become_gl_errors)
{
    static const result_case cases[] = {
        { 1, false, false, { GLES_OUT_OF_MEMORY, GLES_MSG_GPU_MEMORY }, false },
        { 2, false, false, { GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY }, false },
        { 4, true, false, { GLES_OUT_OF_MEMORY, GLES_MSG_EXECUTION_FAILED }, false },
        { 77, false, false, { GLES_OUT_OF_MEMORY, GLES_MSG_EXECUTION_FAILED }, false },
        /* an execution failure on a context that cannot be lost */
        { 3, false, false, { GLES_OUT_OF_MEMORY, GLES_MSG_EXECUTION_FAILED }, false },
        { 3, true, false, { GLES_CONTEXT_LOST, GLES_MSG_CONTEXT_LOST }, true },
        /* another context of the group was lost before */
        { 3, false, true, { GLES_CONTEXT_LOST, GLES_MSG_CONTEXT_LOST }, false },
    };
    for (const result_case &c : cases) {
        // A new context per row, because an error left by the row before would win over the one
        // under test.
        gles_test_context t(GLES_API_ES2, false, c.lose_on_reset);
        t.group.lost = c.group_lost;
        gles_set_error_from_result(&t.ctx, c.result);
        EXPECT_EQ(gles_test_recorded(t.ctx), c.recorded) << c.result;
        EXPECT_EQ(t.ctx.lost != 0, c.marked_lost) << c.result;
        // The counter moves with a new loss only: the last row records a lost context but adds no
        // reset, as its group was lost already.
        EXPECT_EQ(t.group.reset_counter, c.marked_lost ? 1u : 0u) << c.result;
    }
}

TEST_F(gles_test, result_keeps_an_earlier_error)
{
    gles_test_context t(GLES_API_ES2, true, true);
    gles_set_error(&t.ctx, GLES_INVALID_VALUE, 17);
    gles_set_error_from_result(&t.ctx, 3);
    EXPECT_EQ(gles_test_recorded(t.ctx), (gles_test_error{ GLES_INVALID_VALUE, 17 }));
    EXPECT_EQ(t.ctx.lost, 1u); /* the loss itself is not dropped */
    EXPECT_EQ(t.reports.count, 2u);
    EXPECT_EQ(t.reports.id, (uint32_t)GLES_MSG_CONTEXT_LOST);
}

TEST(gles_messages, table)
{
    struct known { uint32_t id; const char *text; };
    static const known texts[] = {
        { 0, "no error" },
        { 1, "failed to allocate CPU memory" },
        { 2, "failed to allocate GPU memory" },
        { 3, "execution failed" },
        { 11, "<pname> is not an accepted value" },
        { 58, "OpenGL ES API version mismatch" },
        { 206, "invalid buffer" },
        { 307, "The GLES context has been lost" },
        { 311, "Element array buffer is too large for our implementation." },
    };
    for (const known &k : texts)
        EXPECT_STREQ(gles_get_error_message(k.id), k.text) << k.id;
    // Each id below the count needs a text; the strict length limit leaves room for the
    // terminating zero in a buffer of GLES_MESSAGE_MAX_LENGTH bytes.
    for (uint32_t id = 0; id < GLES_MESSAGE_COUNT; ++id) {
        const char *text = gles_get_error_message(id);
        ASSERT_NE(text, nullptr) << id;
        EXPECT_GT(strlen(text), 0u) << id;
        EXPECT_LT(strlen(text), GLES_MESSAGE_MAX_LENGTH) << id;
    }
}

TEST_F(gles_test, wrong_api_error_without_context_does_nothing)
{
    glesp_wrong_api_error(nullptr);
    EXPECT_EQ(glesp_placeholder_reached_count(), 0u);
}

TEST_F(gles_test, reset_status_guilty_then_unknown_for_the_group)
{
    gles_test_context guilty(GLES_API_ES2, true, true);
    /* A second context of the same group. */
    std::unique_ptr<gles_context> other_ctx(new gles_context(guilty.ctx));
    // The copy is taken before the failure, so nothing the failure writes into the first context
    // is in it; it learns of the loss through the group.
    gles_context &other = *other_ctx;
    gles_set_error_from_result(&guilty.ctx, 3);
    EXPECT_EQ(guilty.group.lost, 1u);

    gles_test_set_current_context(&guilty.ctx);
    EXPECT_EQ(glGetGraphicsResetStatus(), (GLenum)GL_GUILTY_CONTEXT_RESET);
    // The entry points share one pending status, so the query above already consumed it.
    EXPECT_EQ(glGetGraphicsResetStatusKHR(), (GLenum)GL_NO_ERROR);
    /* the unchecked entry points run on the lost context */
    EXPECT_EQ(glGetError(), (GLenum)GL_CONTEXT_LOST);

    other.reset_guilty = 0;
    other.lost = 0;
    gles_test_set_current_context(&other);
    EXPECT_EQ(glGetGraphicsResetStatusEXT(), (GLenum)GL_UNKNOWN_CONTEXT_RESET);
    EXPECT_EQ(glGetGraphicsResetStatus(), (GLenum)GL_NO_ERROR);
    EXPECT_EQ(guilty.group.reset_counter, 1u);
}

TEST_F(gles_test, context_joining_a_reset_group_sees_one_unknown_reset)
{
    gles_test_context t(GLES_API_ES2);
    t.group.reset_counter = 2;
    t.group.lost = 1;
    // Two resets passed before this context asked, yet it gets one unknown reset: a query catches
    // up with the counter in one go.
    EXPECT_EQ(gles_get_graphics_reset_status(&t.ctx), (GLenum)GL_UNKNOWN_CONTEXT_RESET);
    EXPECT_EQ(gles_get_graphics_reset_status(&t.ctx), (GLenum)GL_NO_ERROR);
}

TEST_F(gles_test, mark_lost_needs_the_lose_on_reset_strategy)
{
    // The third argument is left out, and without it the context cannot be lost, so marking it
    // must change neither the context nor its group.
    gles_test_context t(GLES_API_ES1, true);
    gles_context_mark_lost(&t.ctx);
    EXPECT_EQ(t.ctx.lost, 0u);
    EXPECT_EQ(t.group.lost, 0u);
    EXPECT_EQ(gles_get_graphics_reset_status(&t.ctx), (GLenum)GL_NO_ERROR);
}

} // namespace
