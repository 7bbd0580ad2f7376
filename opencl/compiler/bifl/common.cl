/* Common functions for float and half, written once for a scalar and for a
 * width-5 template. */
#include "bifl.h"

/* a where c holds, else b: a plain choice for scalars, a mask over the bits
 * for vectors. */
#define __BIFL_FSEL_S(T, IT, c, a, b) ((c) ? (T)(a) : (T)(b))
#define __BIFL_FSEL_V(T, IT, c, a, b) ((T)__BIFL_PICK((IT)(c), (IT)(T)(a), (IT)(T)(b)))

/* S is the scalar element type: constants are made of it before they meet
 * a vector. */
#define __BIFL_COMMON_FORM(X, S, IX, SEL, SP)                                                    \
    X __OVL max(X x, X y) { return SEL(X, IX, x > y, x, y); }                                   \
    X __OVL min(X x, X y) { return SEL(X, IX, x < y, x, y); }                                   \
    X __OVL clamp(X x, X lo, X hi) { return min(max(x, lo), hi); }                              \
    X __OVL mix(X x, X y, X a) { return x + (y - x) * a; }                                      \
    X __OVL step(X edge, X x) { return SEL(X, IX, x < edge, SP(X, (S)0.0f), SP(X, (S)1.0f)); }   \
    X __OVL smoothstep(X edge0, X edge1, X x)                                                   \
    {                                                                                           \
        const X t = clamp((x - edge0) / (edge1 - edge0), SP(X, (S)0.0f), SP(X, (S)1.0f));        \
        return t * t * (SP(X, (S)3.0f) - SP(X, (S)2.0f) * t);                                   \
    }                                                                                           \
    X __OVL sign(X x)                                                                           \
    {                                                                                           \
        const X nonzero =                                                                       \
            SEL(X, IX, x < SP(X, (S)0.0f), SP(X, (S)-1.0f), SEL(X, IX, x != x, SP(X, (S)0.0f), x)); \
        return SEL(X, IX, x > SP(X, (S)0.0f), SP(X, (S)1.0f), nonzero);                         \
    }                                                                                           \
    X __OVL degrees(X radians) { return radians * SP(X, (S)57.295779513082320876798f); }        \
    X __OVL radians(X degrees) { return degrees * SP(X, (S)0.017453292519943295769f); }

__BIFL_COMMON_FORM(float, float, int, __BIFL_FSEL_S, __BIFL_SSPLAT)
__BIFL_COMMON_FORM(__bifl_float5, float, __bifl_int5, __BIFL_FSEL_V, __BIFL_VSPLAT)
__BIFL_COMMON_FORM(half, half, short, __BIFL_FSEL_S, __BIFL_SSPLAT)
__BIFL_COMMON_FORM(__bifl_half5, half, __bifl_short5, __BIFL_FSEL_V, __BIFL_VSPLAT)

/* The vector forms with scalar operands. */
#define __BIFL_COMMON_MIXED(V, S)                                                                \
    V __OVL max(V x, S y) { return max(x, __BIFL_VSPLAT(V, y)); }                               \
    V __OVL min(V x, S y) { return min(x, __BIFL_VSPLAT(V, y)); }                               \
    V __OVL clamp(V x, S lo, S hi) { return clamp(x, __BIFL_VSPLAT(V, lo), __BIFL_VSPLAT(V, hi)); } \
    V __OVL mix(V x, V y, S a) { return mix(x, y, __BIFL_VSPLAT(V, a)); }                       \
    V __OVL step(S edge, V x) { return step(__BIFL_VSPLAT(V, edge), x); }

__BIFL_COMMON_MIXED(__bifl_float5, float)
__BIFL_COMMON_MIXED(__bifl_half5, half)

/* half alone has smoothstep with scalar edges. */
__bifl_half5 __OVL smoothstep(half edge0, half edge1, __bifl_half5 x)
{
    return smoothstep(__BIFL_VSPLAT(__bifl_half5, edge0), __BIFL_VSPLAT(__bifl_half5, edge1), x);
}
