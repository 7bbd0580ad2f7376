/* Geometric functions for float and half and their vectors of 2, 3 and 4;
 * the fast_ forms are float only. */
#include "bifl.h"

float __bifl_sqrt(float x) __asm("llvm.sqrt.f32");

#define __BIFL_DOT_CROSS(S)                                                                      \
    S __OVL dot(S x, S y) { return x * y; }                                                     \
    S __OVL dot(S##2 x, S##2 y) { return x.x * y.x + x.y * y.y; }                               \
    S __OVL dot(S##3 x, S##3 y) { return x.x * y.x + x.y * y.y + x.z * y.z; }                   \
    S __OVL dot(S##4 x, S##4 y) { return x.x * y.x + x.y * y.y + x.z * y.z + x.w * y.w; }       \
    S##3 __OVL cross(S##3 x, S##3 y)                                                            \
    {                                                                                           \
        return (S##3)(x.y * y.z - x.z * y.y, x.z * y.x - x.x * y.z, x.x * y.y - x.y * y.x);     \
    }                                                                                           \
    S##4 __OVL cross(S##4 x, S##4 y)                                                            \
    {                                                                                           \
        return (S##4)(x.y * y.z - x.z * y.y, x.z * y.x - x.x * y.z, x.x * y.y - x.y * y.x, (S)0.0f); \
    }
__BIFL_DOT_CROSS(float)
__BIFL_DOT_CROSS(half)

/* A zero vector normalises to itself. */
#define __BIFL_GEOMETRIC(S, T, SQRT)                                                             \
    S __OVL length(T x) { return SQRT(dot(x, x)); }                                             \
    S __OVL distance(T x, T y) { return length(x - y); }                                        \
    T __OVL normalize(T x)                                                                      \
    {                                                                                           \
        const S l = length(x);                                                                  \
        return l == (S)0.0f ? x : x / l;                                                        \
    }
#define __BIFL_FAST_GEOMETRIC(T)                                                                 \
    float __OVL fast_length(T x) { return length(x); }                                          \
    float __OVL fast_distance(T x, T y) { return distance(x, y); }                              \
    T __OVL fast_normalize(T x) { return normalize(x); }

#define __BIFL_GEOMETRIC_WIDTHS(S, SQRT)                                                         \
    __BIFL_GEOMETRIC(S, S, SQRT)                                                                \
    __BIFL_GEOMETRIC(S, S##2, SQRT)                                                             \
    __BIFL_GEOMETRIC(S, S##3, SQRT)                                                             \
    __BIFL_GEOMETRIC(S, S##4, SQRT)
__BIFL_GEOMETRIC_WIDTHS(float, __bifl_sqrt)

/* Halves in single precision: the square of a half above 2^8 overflows
 * a half, and every sum of four half squares is a single. The result is
 * rounded to the nearest half once. */
#define __BIFL_HALF_GEOMETRIC(N)                                                                 \
    half __OVL length(half##N x)                                                                \
    {                                                                                           \
        const float##N w = convert_float##N(x);                                                 \
        return convert_half(sqrt(dot(w, w)));                                                   \
    }                                                                                           \
    half __OVL distance(half##N x, half##N y)                                                   \
    {                                                                                           \
        const float##N w = convert_float##N(x) - convert_float##N(y);                           \
        return convert_half(sqrt(dot(w, w)));                                                   \
    }                                                                                           \
    half##N __OVL normalize(half##N x)                                                          \
    {                                                                                           \
        const float##N w = convert_float##N(x);                                                 \
        const float l = sqrt(dot(w, w));                                                        \
        return l == 0.0f ? x : convert_half##N(w / l);                                          \
    }
__BIFL_HALF_GEOMETRIC()
__BIFL_HALF_GEOMETRIC(2)
__BIFL_HALF_GEOMETRIC(3)
__BIFL_HALF_GEOMETRIC(4)
__BIFL_FAST_GEOMETRIC(float)
__BIFL_FAST_GEOMETRIC(float2)
__BIFL_FAST_GEOMETRIC(float3)
__BIFL_FAST_GEOMETRIC(float4)
