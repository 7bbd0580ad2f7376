/* The context the GLES benchmarks time their entry points on: an ES 3.2
 * context over the simulated device, current on the benchmark thread. */
#ifndef ZUNO_BENCH_GLES_CONTEXT_H
#define ZUNO_BENCH_GLES_CONTEXT_H

#include "base/zuno_base_platform.h"
#include "common_context/zuno_cctx.h"
#include "gles/src/zuno_gles_priv.h"
#include "platform/sim/zuno_sim.h"

struct bench_gles_context {
    cctx_context *cctx = nullptr;
    gles_context *ctx = nullptr;

    bench_gles_context()
    {
        base_platform_set_ops(zuno_sim_ops());
        cctx = cctx_create_default();
        ctx = cctx ? gles_context_new(cctx, nullptr, 3, 2, 0, 0, 0, 0) : nullptr;
        gles_test_set_current_context(ctx);
    }
    ~bench_gles_context()
    {
        gles_test_set_current_context(nullptr);
        if (ctx)
            gles_context_delete(ctx);
        if (cctx)
            cctx_release(cctx);
        base_platform_set_ops(nullptr);
    }
    bench_gles_context(const bench_gles_context &) = delete;
    bench_gles_context &operator=(const bench_gles_context &) = delete;
};

#endif
