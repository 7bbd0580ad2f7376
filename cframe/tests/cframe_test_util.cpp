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

void cframe_test::SetUp()
{
    base_platform_set_ops(zuno_sim_ops());
    zuno_sim_reset();
    ctx = make_context(3, true);
    ASSERT_NE(ctx, nullptr);
}

void cframe_test::TearDown()
{
    if (ctx)
        destroy_context(ctx, true);
    ctx = nullptr;
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    base_platform_set_ops(nullptr);
}

cctx_context *cframe_test::make_context(uint32_t flags, bool with_frame)
{
    cctx_context *c = static_cast<cctx_context *>(calloc(1, sizeof(cctx_context)));
    if (!c)
        return nullptr;
    c->flags = flags;
    if (!base_context_create(&c->base, 1)) {
        free(c);
        return nullptr;
    }
    cmem_cctx_channels_init(c);
    if (!cmem_cctx_init(c)) {
        base_context_term(&c->base);
        free(c);
        return nullptr;
    }
    if (!cmar_context_init(c)) {
        cmem_cctx_term(c);
        base_context_term(&c->base);
        free(c);
        return nullptr;
    }
    c->default_executor = cmar_gl_executor_create(c, cmar_gl_executor, nullptr);
    if (!c->default_executor || (with_frame && !cframe_cctx_init(c))) {
        cmar_context_term(c);
        cmem_cctx_term(c);
        base_context_term(&c->base);
        free(c);
        return nullptr;
    }
    return c;
}

void cframe_test::destroy_context(cctx_context *c, bool with_frame)
{
    if (with_frame)
        cframe_cctx_term(c);
    cmar_context_term(c);
    cmem_cctx_term(c);
    base_context_term(&c->base);
    free(c);
}
