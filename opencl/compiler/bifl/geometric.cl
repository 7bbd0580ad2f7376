/* Geometric functions for float and half and their vectors of 2, 3 and 4;
 * the fast_ forms are float only. */
#include "bifl.h"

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

/* Floats on the GPU's own length and unit vector, which scale the
 * components by a power of two before they square them: a square above
 * 2^64 would overflow and one below 2^-64 vanish. A zero vector
 * normalises to itself. */
float __bifl_length2(float2 x) __asm("llvm.kestrin.length.f32.v2f32");
float __bifl_length3(float3 x) __asm("llvm.kestrin.length.f32.v3f32");
float __bifl_length4(float4 x) __asm("llvm.kestrin.length.f32.v4f32");
float2 __bifl_normalize2(float2 x) __asm("llvm.kestrin.normalize.v2f32");
float3 __bifl_normalize3(float3 x) __asm("llvm.kestrin.normalize.v3f32");
float4 __bifl_normalize4(float4 x) __asm("llvm.kestrin.normalize.v4f32");
float __OVL length(float x) { return fabs(x); }
float __OVL distance(float x, float y) { return fabs(x - y); }
float __OVL normalize(float x) { return x == 0.0f || x != x ? x : copysign(1.0f, x); }
#define __BIFL_FLOAT_GEOMETRIC(N)                                                                \
    float __OVL length(float##N x) { return __bifl_length##N(x); }                              \
    float __OVL distance(float##N x, float##N y) { return __bifl_length##N(x - y); }            \
    float##N __OVL normalize(float##N x) { return all(x == 0.0f) ? x : __bifl_normalize##N(x); }
__BIFL_FLOAT_GEOMETRIC(2)
__BIFL_FLOAT_GEOMETRIC(3)
__BIFL_FLOAT_GEOMETRIC(4)
#define __BIFL_FAST_GEOMETRIC(T)                                                                 \
    float __OVL fast_length(T x) { return length(x); }                                          \
    float __OVL fast_distance(T x, T y) { return distance(x, y); }                              \
    T __OVL fast_normalize(T x) { return normalize(x); }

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
