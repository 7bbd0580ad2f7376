/* Shared fixtures of the GLES tests: a context record with its share group,
 * made current through the stand-in for EGL's current-context lookup. */
#ifndef ZUNO_GLES_TEST_UTIL_H
#define ZUNO_GLES_TEST_UTIL_H

#include <gtest/gtest.h>

#include "gles/src/zuno_gles_placeholders.h"
#include "gles/src/zuno_gles_priv.h"

/* A context as the entry-point layer sees it, without the state of the
 * object modules. */
struct gles_test_context {
    gles_share_group group = {};
    gles_context ctx = {};

    explicit gles_test_context(uint32_t api_kind, bool robust = false, bool lose_on_reset = false)
    {
        group.ref.count = 1;
        ctx.api_kind = api_kind;
        ctx.minor_version = api_kind == GLES_API_ES1 ? 1 : 2;
        ctx.api_ops = api_kind == GLES_API_ES1 ? glesp_get_es1_api_ops() : glesp_get_es2_api_ops();
        ctx.robust_access = robust;
        ctx.lose_context_on_reset = lose_on_reset;
        ctx.share_group = &group;
    }
};

/* Every test starts with nothing current and an empty placeholder trace, and
 * leaves nothing current behind. */
class gles_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        gles_test_set_current_context(nullptr);
        glesp_placeholder_reset_trace();
    }
    void TearDown() override { gles_test_set_current_context(nullptr); }
};

/* The recorded error pair of a context. */
struct gles_test_error {
    uint32_t code;
    uint32_t message;
    bool operator==(const gles_test_error &o) const
    {
        return code == o.code && message == o.message;
    }
};
static inline gles_test_error gles_test_recorded(const gles_context &ctx)
{
    return { ctx.error_code, ctx.error_message };
}
static inline std::ostream &operator<<(std::ostream &os, const gles_test_error &e)
{
    return os << "{code " << e.code << ", message " << e.message << "}";
}

#endif
