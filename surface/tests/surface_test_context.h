/* A common-context record with the steps the surface objects stand on: the
 * base context over the simulated device, the memory channels and step, and
 * the surface module's own step. Tear-down checks that every kernel
 * allocation and CPU mapping was given back. */
#ifndef ZUNO_SURFACE_TEST_CONTEXT_H
#define ZUNO_SURFACE_TEST_CONTEXT_H

#include "memory/tests/cmem_test_util.h"
#include "surface/include/zuno_cobj_surface.h"

class SurfaceContext : public CmemGpuContext {
protected:
    void SetUp() override
    {
        CmemGpuContext::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_NE(cobj_module_init(ctx), 0);
    }

    void TearDown() override
    {
        /* The surface step goes first, before the memory it stands on. */
        if (ctx)
            cobj_module_term(ctx);
        CmemGpuContext::TearDown();
    }

    int64_t channel_bytes(uint32_t channel) { return cmem_test_channel_bytes(ctx, channel); }

    static uint32_t refs(const cobj_surface_instance *inst) { return __atomic_load_n(&inst->ref.count, __ATOMIC_SEQ_CST); }
};

#endif
