/* A common-context record with the steps the surface objects stand on: the
 * base context over the simulated device, the memory channels and step, and
 * the surface module's own step. Tear-down checks that every kernel
 * allocation and CPU mapping was given back. */
#ifndef ZUNO_SURFACE_TEST_CONTEXT_H
#define ZUNO_SURFACE_TEST_CONTEXT_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/zuno_base_platform.h"
#include "common_context/zuno_cctx.h"
#include "platform/sim/zuno_sim.h"
#include "surface/include/zuno_cobj_surface.h"

class SurfaceContext : public ::testing::Test {
protected:
    cctx_context *ctx = nullptr;

    void SetUp() override
    {
        base_platform_set_ops(zuno_sim_ops());
        zuno_sim_reset();
        ctx = static_cast<cctx_context *>(calloc(1, sizeof(cctx_context)));
        ASSERT_NE(ctx, nullptr);
        ASSERT_NE(base_context_create(&ctx->base, 1), 0);
        cmem_cctx_channels_init(ctx);
        ASSERT_EQ(cmem_cctx_init(ctx), 1);
        ASSERT_NE(cobj_module_init(ctx), 0);
    }

    void TearDown() override
    {
        if (ctx) {
            cobj_module_term(ctx);
            cmem_cctx_term(ctx);
            EXPECT_EQ(zuno_sim_get_mem_stats().live_allocations, 0u);
            EXPECT_EQ(zuno_sim_get_mem_stats().cpu_mappings, 0u);
            base_context_term(&ctx->base);
            free(ctx);
        }
        base_platform_set_ops(nullptr);
    }

    int64_t channel_bytes(uint32_t channel)
    {
        int64_t sum = 0;
        for (const cmem_histogram_bucket &b : ctx->channel_histograms[channel].buckets)
            sum += __atomic_load_n(&b.bytes, __ATOMIC_SEQ_CST);
        return sum;
    }

    static uint32_t refs(const cobj_surface_instance *inst) { return __atomic_load_n(&inst->ref.count, __ATOMIC_SEQ_CST); }
};

#endif
