/* The shared fixture of the frame module's tests. */
#include "cframe/tests/cframe_test_util.h"

static void cframe_test_object_destroy(cutils_refcount *ref)
{
    ++*CUTILS_CONTAINER_OF(ref, cframe_test_object, ref)->destroyed;
}

void cframe_test_object_init(cframe_test_object *object, int *destroyed)
{
    cutils_refcount_init(&object->ref, cframe_test_object_destroy);
    object->destroyed = destroyed;
}

/* The frame module's part on top of command marshalling's test context. */
static bool cframe_test_add(cctx_context *c, uint32_t flags, bool with_frame)
{
    c->flags = flags;
    c->default_executor = cmar_gl_executor_create(c, cmar_gl_executor, nullptr);
    return c->default_executor && (!with_frame || cframe_cctx_init(c));
}

void cframe_test::SetUp()
{
    cmar_test::SetUp();
    ASSERT_TRUE(cframe_test_add(ctx, 3, true));
}

void cframe_test::TearDown()
{
    if (ctx)
        cframe_cctx_term(ctx);
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    cmar_test::TearDown();
}

cctx_context *cframe_test::make_frame_context(uint32_t flags, bool with_frame)
{
    cctx_context *c = make_context();
    if (c && !cframe_test_add(c, flags, with_frame)) {
        destroy_context(c);
        c = nullptr;
    }
    return c;
}

void cframe_test::destroy_frame_context(cctx_context *c, bool with_frame)
{
    if (with_frame)
        cframe_cctx_term(c);
    destroy_context(c);
}
