/* What the frame module's files share.
 *
 * Lock order: a tiler heap entry's mutex, then the chunk-cache mutex; the
 * thread-storage mutex alone. Allocator and command-marshalling mutexes are
 * taken inside any of them, never around them. */
#ifndef ZUNO_CFRAME_PRIV_H
#define ZUNO_CFRAME_PRIV_H

#include "cframe/zuno_cframe.h"
#include "common_context/zuno_cctx.h"

/* Test seam: a row number (1..16) whose init fails on the next init. */
extern int cframep_fail_cctx_step;

static inline cframe_cctx_state *cframep_state(cctx_context *ctx)
{
    return &ctx->frame;
}

/* Smallest power of two not below v (1 for v <= 1). */
static inline uint64_t cframep_pow2_ceil(uint64_t v)
{
    if (v <= 1)
        return 1;
    return (uint64_t)1 << (64 - __builtin_clzll(v - 1));
}

/* Threads each shader core runs at once (the GPU properties' thread word). */
static inline uint32_t cframep_threads_per_core(cctx_context *ctx)
{
    return ctx->base.gpu_props.prop_16;
}

/* Width in bits of the GPU's virtual addresses. */
static inline uint32_t cframep_va_bits(cctx_context *ctx)
{
    return ctx->base.gpu_props.prop_29_54[32 - 29] & 0x3Fu;
}

#endif
