/* The linker's program memory: the five allocators the common context's
 * CPOM row creates. */
#include "gles/linker/src/zuno_link_priv.h"

// Sets up and tears down five allocators inside ctx->cpom by walking one table of init and term
// pairs. cpom_init runs the pairs in table order and, at the first failure, undoes the finished
// ones in reverse; cpom_term runs every term half in table order. The init wrappers turn a cmem
// status, where 0 is success, into the nonzero-on-success result the loop tests.
int cpomp_fail_step;

#define CPOMP_SCRATCH_FLAGS CMEM_CHANNEL(11)           /* "Channel: CPOM HMEM" */
#define CPOMP_DESCRIPTOR_FLAGS (CMEM_CHANNEL(12) | 0x7u) /* "Channel: CPOM PMEM", CPU rw, GPU read */
#define CPOMP_CODE_FLAGS (CMEM_CHANNEL(1) | 0x7u)      /* "Channel: Default Heap" */

static int cpomp_linear_init(cctx_context *ctx)
{
    return cmem_linear_init(&ctx->cpom.linear, ctx, 10, CPOMP_SCRATCH_FLAGS) == 0;
}

static void cpomp_linear_term(cctx_context *ctx)
{
    cmem_linear_term(&ctx->cpom.linear);
}

static int cpomp_descriptors_init(cctx_context *ctx)
{
    return cmem_tagged_heap_init(&ctx->cpom.descriptors, ctx, 64, CPOMP_DESCRIPTOR_FLAGS) == 0;
}

static void cpomp_descriptors_term(cctx_context *ctx)
{
    cmem_tagged_heap_term(&ctx->cpom.descriptors);
}

static int cpomp_fragment_descriptors_init(cctx_context *ctx)
{
    return cmem_tagged_heap_init(&ctx->cpom.fragment_descriptors, ctx, 128, CPOMP_DESCRIPTOR_FLAGS) == 0;
}

static void cpomp_fragment_descriptors_term(cctx_context *ctx)
{
    cmem_tagged_heap_term(&ctx->cpom.fragment_descriptors);
}

static int cpomp_heap_init(cctx_context *ctx)
{
    return cmem_heap_init(&ctx->cpom.heap, ctx, 10, CPOMP_SCRATCH_FLAGS) == 0;
}

static void cpomp_heap_term(cctx_context *ctx)
{
    cmem_heap_term(&ctx->cpom.heap);
}

static int cpomp_code_heap_init(cctx_context *ctx)
{
    return cmem_hmem_heap_init(&ctx->cpom.code_heap, ctx, 12, CPOMP_CODE_FLAGS) == 0;
}

static void cpomp_code_heap_term(cctx_context *ctx)
{
    cmem_hmem_heap_term(&ctx->cpom.code_heap);
}

static const cctx_step cpomp_steps[] = {
    { cpomp_linear_init, cpomp_linear_term },
    { cpomp_descriptors_init, cpomp_descriptors_term },
    { cpomp_fragment_descriptors_init, cpomp_fragment_descriptors_term },
    { cpomp_heap_init, cpomp_heap_term },
    { cpomp_code_heap_init, cpomp_code_heap_term },
};

int cpom_init(cctx_context *ctx)
{
    size_t done = 0;
    for (; done < ARRAY_SIZE(cpomp_steps); ++done) {
        // The step number is one-based: 3 makes the third step fail without running, so the first
        // two are unwound. It is cleared when it fires, so the next cpom_init runs normally, and 0
        // matches no step.
        if (cpomp_fail_step == (int)done + 1) {
            cpomp_fail_step = 0;
            break;
        }
        if (!cpomp_steps[done].init(ctx))
            break;
    }
    if (done == ARRAY_SIZE(cpomp_steps))
        return 1;
    // The step that failed is not terminated. If the third step fails, done is 2 and the terms run
    // for indices 1 and 0.
    while (done-- > 0) /* unwind what succeeded, newest first */
        cpomp_steps[done].term(ctx);
    return 0;
}

void cpom_term(cctx_context *ctx)
{
    if (!ctx)
        return;
    /* The linear allocator first, the GPU heap last: the creation order. */
    for (const cctx_step &step : cpomp_steps)
        step.term(ctx);
}
