/* Geometric functions for float and its vectors of 2, 3 and 4. */
#include "bifl.h"

float __bifl_sqrt(float x) __asm("llvm.sqrt.f32");

float __OVL dot(float x, float y) { return x * y; }
float __OVL dot(float2 x, float2 y) { return x.x * y.x + x.y * y.y; }
float __OVL dot(float3 x, float3 y) { return x.x * y.x + x.y * y.y + x.z * y.z; }
float __OVL dot(float4 x, float4 y) { return x.x * y.x + x.y * y.y + x.z * y.z + x.w * y.w; }

float3 __OVL cross(float3 x, float3 y)
{
    return (float3)(x.y * y.z - x.z * y.y, x.z * y.x - x.x * y.z, x.x * y.y - x.y * y.x);
}
float4 __OVL cross(float4 x, float4 y)
{
    return (float4)(x.y * y.z - x.z * y.y, x.z * y.x - x.x * y.z, x.x * y.y - x.y * y.x, 0.0f);
}

/* A zero vector normalises to itself. */
#define __BIFL_GEOMETRIC(T)                                                                      \
    float __OVL length(T x) { return __bifl_sqrt(dot(x, x)); }                                  \
    float __OVL distance(T x, T y) { return length(x - y); }                                    \
    T __OVL normalize(T x)                                                                      \
    {                                                                                           \
        const float l = length(x);                                                              \
        return l == 0.0f ? x : x / l;                                                           \
    }                                                                                           \
    float __OVL fast_length(T x) { return length(x); }                                          \
    float __OVL fast_distance(T x, T y) { return distance(x, y); }                              \
    T __OVL fast_normalize(T x) { return normalize(x); }

__BIFL_GEOMETRIC(float)
__BIFL_GEOMETRIC(float2)
__BIFL_GEOMETRIC(float3)
__BIFL_GEOMETRIC(float4)
