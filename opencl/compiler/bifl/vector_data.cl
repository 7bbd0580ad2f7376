/* Half loads and stores: halves in memory as their bits, floats in the
 * program, converted in integer arithmetic (convert_forms.h) so every
 * rounding mode of a store is exact. The aligned forms step by four
 * elements for three-element vectors. */
#include "convert_forms.h"

#define __BIFL_FLOATN_1 float
#define __BIFL_FLOATN_2 float2
#define __BIFL_FLOATN_3 float3
#define __BIFL_FLOATN_4 float4
#define __BIFL_FLOATN_8 float8
#define __BIFL_FLOATN_16 float16
/* The name's width digits: none for one element. */
#define __BIFL_DIGITS_1
#define __BIFL_DIGITS_2 2
#define __BIFL_DIGITS_3 3
#define __BIFL_DIGITS_4 4
#define __BIFL_DIGITS_8 8
#define __BIFL_DIGITS_16 16
#define __BIFL_ALIGNED_STEP(N) ((N) == 3 ? 4 : (N))

#define __BIFL_PASTE3_(a, b, c) a##b##c
#define __BIFL_PASTE3(a, b, c) __BIFL_PASTE3_(a, b, c)

/* Element k of a value of N elements (a scalar is its own element). */
#define __BIFL_ELEMENT(N, v, k) (((__private float *)&(v))[k])

#define __BIFL_VLOAD_HALF(NAME, N, STEP, AS)                                                     \
    __BIFL_FLOATN_##N __OVL __BIFL_PASTE3(NAME, __BIFL_DIGITS_##N, )(size_t i, const AS half *p) \
    {                                                                                           \
        const AS ushort *q = (const AS ushort *)p + i * (STEP);                                 \
        __BIFL_FLOATN_##N r;                                                                    \
        for (int k = 0; k < (N); ++k)                                                           \
            __BIFL_ELEMENT(N, r, k) = __bifl_f16_to_f32(q[k]);                                  \
        return r;                                                                               \
    }

#define __BIFL_VSTORE_HALF_R(R, NAME, N, STEP, AS)                                               \
    void __OVL __BIFL_PASTE3(NAME, __BIFL_DIGITS_##N, R)(__BIFL_FLOATN_##N v, size_t i, AS half *p) \
    {                                                                                           \
        AS ushort *q = (AS ushort *)p + i * (STEP);                                             \
        for (int k = 0; k < (N); ++k)                                                           \
            q[k] = __bifl_f32_to_f16(__BIFL_ELEMENT(N, v, k), __BIFL_MODE_##R);                 \
    }

#define __BIFL_MODE_ 0
#define __BIFL_MODE__rte 0
#define __BIFL_MODE__rtz 1
#define __BIFL_MODE__rtp 2
#define __BIFL_MODE__rtn 3

#define __BIFL_HALF_WIDTH(N)                                                                     \
    __BIFL_VLOAD_HALF(vload_half, N, N, __private)                                              \
    __BIFL_VLOAD_HALF(vload_half, N, N, __global)                                               \
    __BIFL_VLOAD_HALF(vload_half, N, N, __local)                                                \
    __BIFL_VLOAD_HALF(vload_half, N, N, __constant)                                             \
    __BIFL_VLOAD_HALF(vload_half, N, N, __generic)                                              \
    __BIFL_VLOAD_HALF(vloada_half, N, __BIFL_ALIGNED_STEP(N), __private)                        \
    __BIFL_VLOAD_HALF(vloada_half, N, __BIFL_ALIGNED_STEP(N), __global)                         \
    __BIFL_VLOAD_HALF(vloada_half, N, __BIFL_ALIGNED_STEP(N), __local)                          \
    __BIFL_VLOAD_HALF(vloada_half, N, __BIFL_ALIGNED_STEP(N), __constant)                       \
    __BIFL_VLOAD_HALF(vloada_half, N, __BIFL_ALIGNED_STEP(N), __generic)                        \
    __BIFL_HALF_STORES(vstore_half, N, N)                                                       \
    __BIFL_HALF_STORES(vstorea_half, N, __BIFL_ALIGNED_STEP(N))

#define __BIFL_HALF_STORES(NAME, N, STEP)                                                        \
    __BIFL_HALF_STORES_R(, NAME, N, STEP)                                                       \
    __BIFL_HALF_STORES_R(_rte, NAME, N, STEP)                                                   \
    __BIFL_HALF_STORES_R(_rtz, NAME, N, STEP)                                                   \
    __BIFL_HALF_STORES_R(_rtp, NAME, N, STEP)                                                   \
    __BIFL_HALF_STORES_R(_rtn, NAME, N, STEP)

#define __BIFL_HALF_STORES_R(R, NAME, N, STEP)                                                   \
    __BIFL_VSTORE_HALF_R(R, NAME, N, STEP, __private)                                           \
    __BIFL_VSTORE_HALF_R(R, NAME, N, STEP, __global)                                            \
    __BIFL_VSTORE_HALF_R(R, NAME, N, STEP, __local)                                             \
    __BIFL_VSTORE_HALF_R(R, NAME, N, STEP, __generic)

__BIFL_HALF_WIDTH(1)
__BIFL_HALF_WIDTH(2)
__BIFL_HALF_WIDTH(3)
__BIFL_HALF_WIDTH(4)
__BIFL_HALF_WIDTH(8)
__BIFL_HALF_WIDTH(16)
