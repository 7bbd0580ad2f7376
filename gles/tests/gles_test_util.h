/* Shared fixtures of the GLES tests: a context record with its share group,
 * made current through the stand-in for EGL's current-context lookup. */
#ifndef ZUNO_GLES_TEST_UTIL_H
#define ZUNO_GLES_TEST_UTIL_H

#include <gtest/gtest.h>
#include <string.h>
#include <string>

#include "base/zuno_base_platform.h"
#include "egl/src/zuno_egl_priv.h"
#include "gles/src/zuno_gles1_state.h"
#include "gles/src/zuno_gles_placeholders.h"
#include "gles/src/zuno_gles_priv.h"
#include "memory/zuno_cmem.h"
#include "platform/sim/zuno_sim.h"

/* Blocks the heap holds now (blocks freed into this thread's cache go back
 * first, so they do not count). */
static inline uint32_t gles_test_live_blocks(cmem_heap *heap)
{
    cmem_heap_flush_thread_cache(heap);
    uint32_t n = 0;
    for (cutils_dlist_item *s = heap->core.segments.first; s; s = s->next)
        n += CUTILS_CONTAINER_OF(s, cmem_heap_segment, link)->allocated;
    return n;
}

/* The config EGL hands the default framebuffer for a window surface with
 * 8-bit colour channels (`alpha` 0: none) and `samples` samples. */
static inline eglp_config gles_test_colour8_config(EGLint alpha = 8, EGLint samples = 0)
{
    eglp_config c;
    memset(&c, 0, sizeof(c));
    for (EGLint a : { EGL_RED_SIZE, EGL_GREEN_SIZE, EGL_BLUE_SIZE })
        eglp_config_set_attribute(&c, a, 8);
    eglp_config_set_attribute(&c, EGL_ALPHA_SIZE, alpha);
    eglp_config_set_attribute(&c, EGL_SAMPLES, samples);
    return c;
}

/* What a fixture context's debug output delivered: the number of messages
 * and the last one. */
struct gles_test_debug_report {
    uint32_t count = 0;
    GLenum source = 0;
    GLenum type = 0;
    GLuint id = 0;
    GLenum severity = 0;
    std::string text;
};

static inline void GL_APIENTRY gles_test_record_debug(GLenum source, GLenum type, GLuint id,
                                                      GLenum severity, GLsizei length,
                                                      const GLchar *message, const void *user)
{
    gles_test_debug_report *r = static_cast<gles_test_debug_report *>(const_cast<void *>(user));
    ++r->count;
    r->source = source;
    r->type = type;
    r->id = id;
    r->severity = severity;
    r->text.assign(message, (size_t)length);
}

/* A context as the entry-point layer sees it, without the state of the
 * object modules: a debug context whose messages the fixture records (the
 * record is large, so it lives on the heap). */
struct gles_test_context {
    gles_share_group &group;
    gles_context &ctx;
    gles_test_debug_report reports;
    gles_vertex_array vertex_array{}; /* what a context always has bound */

    explicit gles_test_context(uint32_t api_kind, bool robust = false, bool lose_on_reset = false)
        : group(*new gles_share_group()), ctx(*new gles_context())
    {
        group.ref.count = 1;
        ctx.api_kind = api_kind;
        ctx.minor_version = api_kind == GLES_API_ES1 ? 1 : 2;
        ctx.api_ops = api_kind == GLES_API_ES1 ? glesp_get_es1_api_ops() : glesp_get_es2_api_ops();
        ctx.robust_access = robust;
        ctx.lose_context_on_reset = lose_on_reset;
        ctx.share_group = &group;
        ctx.debug = 1;
        glesp_debug_init(&ctx);
        ctx.debug_state.callback = gles_test_record_debug;
        ctx.debug_state.user_param = &reports;
        cutils_refcount_init(&vertex_array.ref, [](cutils_refcount *) {});
        ctx.vertex.bound = ctx.vertex.default_array = &vertex_array;
        sem_init(&ctx.fb.idle, 0, 1); /* no GPU event is pending */
        if (api_kind == GLES_API_ES1) { /* what every ES 1.x context has */
            ctx.ff_state = new gles1_state();
            ctx.ff_state->vertex_uniforms = new uint8_t[GLES1_VERTEX_UNIFORM_BYTES]();
            ctx.ff_state->fragment_uniforms = new uint8_t[GLES1_FRAGMENT_UNIFORM_BYTES]();
            gles1_state_setup(&ctx);
        }
    }
    ~gles_test_context()
    {
        if (ctx.ff_state) {
            delete[] ctx.ff_state->vertex_uniforms;
            delete[] ctx.ff_state->fragment_uniforms;
            delete ctx.ff_state;
        }
        sem_destroy(&ctx.fb.idle);
        glesp_debug_term(&ctx);
        delete &ctx;
        delete &group;
    }
    gles_test_context(const gles_test_context &) = delete;
    gles_test_context &operator=(const gles_test_context &) = delete;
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

/* A full common context over the simulated device on which tests create
 * real GLES contexts. Restores the creation seams at the end. */
class gles_cctx_test : public gles_test {
protected:
    cctx_context *cctx = nullptr;

    void SetUp() override
    {
        gles_test::SetUp();
        base_platform_set_ops(zuno_sim_ops());
        zuno_sim_reset();
        cctx = cctx_create_default();
        ASSERT_NE(cctx, nullptr);
    }
    void TearDown() override
    {
        gles_test::TearDown();
        glesp_context_steps = gles_context_steps;
        glesp_share_steps = gles_share_steps;
        glesp_default_texture_fail_at = 0;
        cctx_release(cctx);
        base_platform_set_ops(nullptr);
    }
    /* A context of version major.minor, null on failure. */
    gles_context *create(uint32_t major, uint32_t minor = 0, gles_context *share = nullptr, int debug = 0)
    {
        return gles_context_new(cctx, share, major, minor, debug, 0, 0, 0);
    }
    cmem_heap *heap() { return cmem_cctx_default_heap(cctx); }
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
/* No error recorded, and the pair of a recorded one. */
static const gles_test_error no_error = { 0, 0 };
static inline gles_test_error err(uint32_t code, uint32_t message)
{
    return { code, message };
}
static inline gles_test_error gles_test_recorded(const gles_context &ctx)
{
    return { ctx.error_code, ctx.error_message };
}
static inline std::ostream &operator<<(std::ostream &os, const gles_test_error &e)
{
    return os << "{code " << e.code << ", message " << e.message << "}";
}

/* An ES 1.1 and an ES 3.2 context on a full common context; current()
 * makes one of them current with no error recorded and an empty
 * placeholder trace. */
class gles_two_contexts_test : public gles_cctx_test {
protected:
    gles_context *es1 = nullptr;
    gles_context *es3 = nullptr;

    void SetUp() override
    {
        gles_cctx_test::SetUp();
        es1 = create(1, 1);
        es3 = create(3, 2);
        ASSERT_NE(es1, nullptr);
        ASSERT_NE(es3, nullptr);
    }
    void TearDown() override
    {
        delete_contexts();
        gles_cctx_test::TearDown();
    }
    /* Deletes both contexts (nothing current any more). */
    void delete_contexts()
    {
        gles_test_set_current_context(nullptr);
        if (es3)
            gles_context_delete(es3);
        if (es1)
            gles_context_delete(es1);
        es1 = es3 = nullptr;
    }
    gles_context *current(uint32_t major)
    {
        gles_context *ctx = major == 1 ? es1 : es3;
        gles_test_set_current_context(ctx);
        gles_get_error(ctx);
        glesp_placeholder_reset_trace();
        return ctx;
    }
    /* The recorded error, cleared. */
    static gles_test_error take_error(gles_context *ctx)
    {
        gles_test_error e = gles_test_recorded(*ctx);
        gles_get_error(ctx);
        return e;
    }
};

#endif
