/* The OPENCL row of the common context: the heap, pools and linear
 * allocator every OpenCL object of the common context comes from, the
 * reference on the queue-operations object with this common context's
 * executors, and the module mutex. */
#include <string.h>

#include "common_context/zuno_cctx.h"
#include "opencl/src/zuno_opencl_priv.h"

zcl_module_state *zcl_module(cctx_context *ctx)
{
    return &ctx->cl;
}

static int zclp_heap_init(cctx_context *ctx)
{
    return cmem_heap_init(&ctx->cl.heap, ctx, 12, 0) == 0;
}
static void zclp_heap_term(cctx_context *ctx)
{
    cmem_heap_term(&ctx->cl.heap);
}

static int zclp_context_pool_init(cctx_context *ctx)
{
    return cmem_pool_init(&ctx->cl.context_pool, ctx, sizeof(zcl_context), 0) == 0;
}
static void zclp_context_pool_term(cctx_context *ctx)
{
    cmem_pool_term(&ctx->cl.context_pool);
}

/* Events and queues keep their pools' memory: a released handle's record
 * stays readable, with its count at 0, until a new object reuses it, so the
 * entry points can refuse it. */
static int zclp_event_pool_init(cctx_context *ctx)
{
    return cmem_pool_init(&ctx->cl.event_pool, ctx, sizeof(zcl_event), CMEM_FLAG_KEEP) == 0;
}
static void zclp_event_pool_term(cctx_context *ctx)
{
    cmem_pool_term(&ctx->cl.event_pool);
}

static int zclp_mem_pool_init(cctx_context *ctx)
{
    return cmem_pool_init(&ctx->cl.mem_pool, ctx, sizeof(zcl_mem), 0) == 0;
}
static void zclp_mem_pool_term(cctx_context *ctx)
{
    cmem_pool_term(&ctx->cl.mem_pool);
}

static int zclp_allocation_pool_init(cctx_context *ctx)
{
    return cmem_pool_init(&ctx->cl.allocation_pool, ctx, sizeof(zcl_mem_allocation), 0) == 0;
}
static void zclp_allocation_pool_term(cctx_context *ctx)
{
    cmem_pool_term(&ctx->cl.allocation_pool);
}

static int zclp_queue_pool_init(cctx_context *ctx)
{
    return cmem_pool_init(&ctx->cl.queue_pool, ctx, sizeof(zcl_command_queue), CMEM_FLAG_KEEP) == 0;
}
static void zclp_queue_pool_term(cctx_context *ctx)
{
    cmem_pool_term(&ctx->cl.queue_pool);
}

static int zclp_linear_init(cctx_context *ctx)
{
    return cmem_linear_init(&ctx->cl.linear, ctx, 10, 0) == 0;
}
static void zclp_linear_term(cctx_context *ctx)
{
    cmem_linear_term(&ctx->cl.linear);
}

static int zclp_queue_ops_init(cctx_context *ctx)
{
    return zcl_queue_ops_acquire(ctx) == ZCL_OK;
}
/* The executors stay in command marshalling's list (its row, later in the
 * teardown, destroys them); only this area forgets them. */
static void zclp_queue_ops_term(cctx_context *ctx)
{
    ctx->cl.host_executor = nullptr;
    for (cmar_executor *&e : ctx->cl.gpu_executors)
        e = nullptr;
    zcl_queue_ops_put();
}

static int zclp_module_mutex_init(cctx_context *ctx)
{
    if (pthread_mutex_init(&ctx->cl.mutex, nullptr) != 0)
        return 0;
    ctx->cl.compiler = nullptr;
    ctx->cl.context_count = 0;
    return 1;
}
static void zclp_module_mutex_term(cctx_context *ctx)
{
    pthread_mutex_destroy(&ctx->cl.mutex);
}

static const cctx_step zclp_steps[] = {
    { zclp_heap_init, zclp_heap_term },
    { zclp_context_pool_init, zclp_context_pool_term },
    { zclp_event_pool_init, zclp_event_pool_term },
    { zclp_mem_pool_init, zclp_mem_pool_term },
    { zclp_allocation_pool_init, zclp_allocation_pool_term },
    { zclp_queue_pool_init, zclp_queue_pool_term },
    { zclp_linear_init, zclp_linear_term },
    { zclp_queue_ops_init, zclp_queue_ops_term },
    { zclp_module_mutex_init, zclp_module_mutex_term },
};

int zclp_cctx_fail_step;

/* Test seam: zclp_cctx_fail_step = n makes step n (from 1) fail once. */
static int zclp_failing_step(cctx_context *ctx)
{
    ZUNO_UNUSED(ctx);
    return 0;
}

int zcl_cctx_init(cctx_context *ctx)
{
    int fail = zclp_cctx_fail_step;
    zclp_cctx_fail_step = 0;
    if (fail > 0 && (size_t)fail <= ARRAY_SIZE(zclp_steps)) {
        cctx_step steps[ARRAY_SIZE(zclp_steps)];
        memcpy(steps, zclp_steps, sizeof(steps));
        steps[fail - 1].init = zclp_failing_step;
        return cctx_run_init_steps(ctx, steps, (uint32_t)fail) != 0;
    }
    return cctx_run_init_steps(ctx, zclp_steps, ARRAY_SIZE(zclp_steps)) != 0;
}

void zcl_cctx_term(cctx_context *ctx)
{
    cctx_run_term_steps(ctx, zclp_steps, ARRAY_SIZE(zclp_steps));
}
