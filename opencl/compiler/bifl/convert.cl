/* Explicit conversions between the integer types, float and half, with
 * saturation and every rounding mode, for scalars and width-5 templates.
 * The rewriters turn most calls into casts or GPU conversions; these are
 * the definitions of the forms a rewriter declines. double has none (the
 * GPU has no double). */
#include "convert_forms.h"

/* The math library's roundings (math.cl). */
float __OVL rint(float x);
float __OVL ceil(float x);
float __OVL floor(float x);

/* The scalar forms stay whole in the library, so each vector form is a
 * few calls; the build tool drops the attribute and programs inline them. */
#define __BIFL_APART __attribute__((noinline))

/* ---- half bits ---- */
ushort __OVL __bifl_f32_to_f16(float x, int mode) { __BIFL_F32_TO_F16_BODY(S, x, mode) }
float __OVL __bifl_f16_to_f32(ushort bits) { __BIFL_F16_TO_F32_BODY(S, bits) }

/* ---- the ranges of the integer destinations ----
 * __BIFL_LO_<W>_<D>, __BIFL_HI_<W>_<D>: D's range as values of the wide
 * type W of a source's signedness (long for signed, ulong for unsigned),
 * where W can hold them; __BIFL_FLO_<D>: D's least value as a float,
 * __BIFL_FHI_<D>: one past its greatest (a power of two, exact). */
#define __BIFL_LO_long_char (-128l)
#define __BIFL_HI_long_char 127l
#define __BIFL_LO_long_uchar 0l
#define __BIFL_HI_long_uchar 255l
#define __BIFL_LO_long_short (-32768l)
#define __BIFL_HI_long_short 32767l
#define __BIFL_LO_long_ushort 0l
#define __BIFL_HI_long_ushort 65535l
#define __BIFL_LO_long_int (-2147483648l)
#define __BIFL_HI_long_int 2147483647l
#define __BIFL_LO_long_uint 0l
#define __BIFL_HI_long_uint 4294967295l
#define __BIFL_LO_long_long LONG_MIN
#define __BIFL_HI_long_long LONG_MAX
#define __BIFL_LO_long_ulong 0l
#define __BIFL_HI_long_ulong LONG_MAX
#define __BIFL_LO_ulong_char 0ul
#define __BIFL_HI_ulong_char 127ul
#define __BIFL_LO_ulong_uchar 0ul
#define __BIFL_HI_ulong_uchar 255ul
#define __BIFL_LO_ulong_short 0ul
#define __BIFL_HI_ulong_short 32767ul
#define __BIFL_LO_ulong_ushort 0ul
#define __BIFL_HI_ulong_ushort 65535ul
#define __BIFL_LO_ulong_int 0ul
#define __BIFL_HI_ulong_int 2147483647ul
#define __BIFL_LO_ulong_uint 0ul
#define __BIFL_HI_ulong_uint 4294967295ul
#define __BIFL_LO_ulong_long 0ul
#define __BIFL_HI_ulong_long 9223372036854775807ul
#define __BIFL_LO_ulong_ulong 0ul
#define __BIFL_HI_ulong_ulong ULONG_MAX
#define __BIFL_FLO_char (-0x1p7f)
#define __BIFL_FHI_char 0x1p7f
#define __BIFL_FLO_uchar 0.0f
#define __BIFL_FHI_uchar 0x1p8f
#define __BIFL_FLO_short (-0x1p15f)
#define __BIFL_FHI_short 0x1p15f
#define __BIFL_FLO_ushort 0.0f
#define __BIFL_FHI_ushort 0x1p16f
#define __BIFL_FLO_int (-0x1p31f)
#define __BIFL_FHI_int 0x1p31f
#define __BIFL_FLO_uint 0.0f
#define __BIFL_FHI_uint 0x1p32f
#define __BIFL_FLO_long (-0x1p63f)
#define __BIFL_FHI_long 0x1p63f
#define __BIFL_FLO_ulong 0.0f
#define __BIFL_FHI_ulong 0x1p64f
/* One past the greatest value of a source's wide type, as a float. */
#define __BIFL_WLIM_long 0x1p63f
#define __BIFL_WLIM_ulong 0x1p64f

/* Rounding a float to an integral value in each mode; the plain
 * conversion truncates, so toward zero needs nothing. */
#define __BIFL_ROUND_(x) (x)
#define __BIFL_ROUND__rtz(x) (x)
#define __BIFL_ROUND__rte(x) rint(x)
#define __BIFL_ROUND__rtp(x) ceil(x)
#define __BIFL_ROUND__rtn(x) floor(x)
/* The half-rounding mode of each suffix (the default is nearest even). */
#define __BIFL_MODE_ 0
#define __BIFL_MODE__rte 0
#define __BIFL_MODE__rtz 1
#define __BIFL_MODE__rtp 2
#define __BIFL_MODE__rtn 3

#define __BIFL_EACH_ROUNDING(M, ...)                                                             \
    M(, __VA_ARGS__) M(_rte, __VA_ARGS__) M(_rtz, __VA_ARGS__) M(_rtp, __VA_ARGS__) M(_rtn, __VA_ARGS__)

/* ---- integer to integer: a cast, or clamped through the source's wide type ---- */
#define __BIFL_CVT_II_R(R, F, D, S, W)                                                           \
    __TY_##F(D) __OVL __BIFL_APART convert_##D##R(__TY_##F(S) x) { return __CV_##F(__TY_##F(D), x); }       \
    __TY_##F(D) __OVL __BIFL_APART convert_##D##_sat##R(__TY_##F(S) x)                                       \
    {                                                                                           \
        __TY_##F(W) w = __CV_##F(__TY_##F(W), x);                                               \
        w = __BIFL_PICK(__MK_##F(__TY_##F(W), w < __BIFL_LO_##W##_##D),                          \
                        __SP_##F(__TY_##F(W), __BIFL_LO_##W##_##D), w);                          \
        w = __BIFL_PICK(__MK_##F(__TY_##F(W), w > __BIFL_HI_##W##_##D),                          \
                        __SP_##F(__TY_##F(W), __BIFL_HI_##W##_##D), w);                          \
        return __CV_##F(__TY_##F(D), w);                                                        \
    }

/* ---- float to integer: rounded in the mode, then converted; saturated
 * forms clamp to the range and give 0 for NaN ---- */
#define __BIFL_CVT_FI_R(R, F, D, S)                                                              \
    __TY_##F(D) __OVL __BIFL_APART convert_##D##R(__TY_##F(S) x)                                             \
    {                                                                                           \
        return __CV_##F(__TY_##F(D), __BIFL_ROUND_##R(__CV_##F(__TY_##F(float), x)));           \
    }                                                                                           \
    __TY_##F(D) __OVL __BIFL_APART convert_##D##_sat##R(__TY_##F(S) x)                                       \
    {                                                                                           \
        const __TY_##F(float) r = __BIFL_ROUND_##R(__CV_##F(__TY_##F(float), x));               \
        const __TY_##F(int) below = __MK_##F(__TY_##F(int), r < __BIFL_FLO_##D);                \
        const __TY_##F(int) above = __MK_##F(__TY_##F(int), r >= __BIFL_FHI_##D);               \
        const __TY_##F(int) nan = __MK_##F(__TY_##F(int), r != r);                              \
        /* Only in-range values reach the conversion. */                                       \
        const __TY_##F(float) safe =                                                            \
            __AF_##F(__BIFL_PICK(below | above | nan, __SP_##F(__TY_##F(int), 0), __AI_##F(r)));  \
        __TY_##F(D) d = __CV_##F(__TY_##F(D), safe);                                             \
        d = __BIFL_PICK(__RM_##F(__TY_##F(D), below), __SP_##F(__TY_##F(D), __BIFL_LO_long_##D), d); \
        return __BIFL_PICK(__RM_##F(__TY_##F(D), above), __SP_##F(__TY_##F(D), __BIFL_HI_ulong_##D), d); \
    }

/* ---- integer to float in a directed mode: the nearest float, stepped
 * one place where it lies on the wrong side of the exact value (compared
 * in the source's wide type; a float past that type's range is above) ---- */
#define __BIFL_INT_TO_FLOAT_BODY(F, W, x, mode)                                                  \
    const __TY_##F(float) f = __CV_##F(__TY_##F(float), x);                                     \
    const __TY_##F(W) wx = __CV_##F(__TY_##F(W), x);                                            \
    const __TY_##F(int) over = __MK_##F(__TY_##F(int), f >= __BIFL_WLIM_##W);                   \
    const __TY_##F(W) back =                                                                    \
        __CV_##F(__TY_##F(W), __AF_##F(__BIFL_PICK(over, __SP_##F(__TY_##F(int), 0), __AI_##F(f)))); \
    const __TY_##F(int) above = over | __MK_##F(__TY_##F(int), back > wx);                      \
    const __TY_##F(int) below = ~over & __MK_##F(__TY_##F(int), back < wx);                     \
    const __TY_##F(int) positive = __MK_##F(__TY_##F(int), f > 0.0f);                          \
    __TY_##F(int) step;                                                                         \
    if ((mode) == 1)                                                                            \
        step = (positive & above) | (~positive & below);                                        \
    else if ((mode) == 2)                                                                       \
        step = __BIFL_PICK(positive, -below, below);                                            \
    else                                                                                        \
        step = __BIFL_PICK(positive, above, -above);                                            \
    return __AF_##F(__AI_##F(f) + step);

#define __BIFL_CVT_IF(F, S, W)                                                                   \
    __TY_##F(float) __OVL __bifl_int_to_float(__TY_##F(S) x, int mode)                          \
    {                                                                                           \
        __BIFL_INT_TO_FLOAT_BODY(F, W, x, mode)                                                 \
    }                                                                                           \
    __TY_##F(float) __OVL __BIFL_APART convert_float(__TY_##F(S) x) { return __CV_##F(__TY_##F(float), x); } \
    __TY_##F(float) __OVL __BIFL_APART convert_float_rte(__TY_##F(S) x) { return __CV_##F(__TY_##F(float), x); } \
    __TY_##F(float) __OVL __BIFL_APART convert_float_rtz(__TY_##F(S) x) { return __bifl_int_to_float(x, 1); } \
    __TY_##F(float) __OVL __BIFL_APART convert_float_rtp(__TY_##F(S) x) { return __bifl_int_to_float(x, 2); } \
    __TY_##F(float) __OVL __BIFL_APART convert_float_rtn(__TY_##F(S) x) { return __bifl_int_to_float(x, 3); } \
    /* A directed rounding to float, then to half in the same direction,                     \
     * rounds once. */                                                                      \
    __TY_##F(half) __OVL __BIFL_APART convert_half(__TY_##F(S) x) { return __CV_##F(__TY_##F(half), x); }   \
    __TY_##F(half) __OVL __BIFL_APART convert_half_rte(__TY_##F(S) x) { return __CV_##F(__TY_##F(half), x); } \
    __TY_##F(half) __OVL __BIFL_APART convert_half_rtz(__TY_##F(S) x)                                        \
    {                                                                                           \
        return __builtin_astype(__bifl_f32_to_f16(__bifl_int_to_float(x, 1), 1), __TY_##F(half)); \
    }                                                                                           \
    __TY_##F(half) __OVL __BIFL_APART convert_half_rtp(__TY_##F(S) x)                                        \
    {                                                                                           \
        return __builtin_astype(__bifl_f32_to_f16(__bifl_int_to_float(x, 2), 2), __TY_##F(half)); \
    }                                                                                           \
    __TY_##F(half) __OVL __BIFL_APART convert_half_rtn(__TY_##F(S) x)                                        \
    {                                                                                           \
        return __builtin_astype(__bifl_f32_to_f16(__bifl_int_to_float(x, 3), 3), __TY_##F(half)); \
    }

/* ---- float and half to float and half ---- */
#define __BIFL_CVT_FF_R(R, F)                                                                    \
    __TY_##F(float) __OVL __BIFL_APART convert_float##R(__TY_##F(float) x) { return x; }                     \
    __TY_##F(float) __OVL __BIFL_APART convert_float##R(__TY_##F(half) x) { return __CV_##F(__TY_##F(float), x); } \
    __TY_##F(half) __OVL __BIFL_APART convert_half##R(__TY_##F(half) x) { return x; }                        \
    __TY_##F(half) __OVL __BIFL_APART convert_half##R(__TY_##F(float) x)                                     \
    {                                                                                           \
        return __builtin_astype(__bifl_f32_to_f16(x, __BIFL_MODE_##R), __TY_##F(half));         \
    }

/* Every source for one destination; a form F, a destination D. */
#define __BIFL_CVT_TO(F, D)                                                                      \
    __BIFL_EACH_ROUNDING(__BIFL_CVT_II_R, F, D, char, long)                                     \
    __BIFL_EACH_ROUNDING(__BIFL_CVT_II_R, F, D, uchar, ulong)                                   \
    __BIFL_EACH_ROUNDING(__BIFL_CVT_II_R, F, D, short, long)                                    \
    __BIFL_EACH_ROUNDING(__BIFL_CVT_II_R, F, D, ushort, ulong)                                  \
    __BIFL_EACH_ROUNDING(__BIFL_CVT_II_R, F, D, int, long)                                      \
    __BIFL_EACH_ROUNDING(__BIFL_CVT_II_R, F, D, uint, ulong)                                    \
    __BIFL_EACH_ROUNDING(__BIFL_CVT_II_R, F, D, long, long)                                     \
    __BIFL_EACH_ROUNDING(__BIFL_CVT_II_R, F, D, ulong, ulong)                                   \
    __BIFL_EACH_ROUNDING(__BIFL_CVT_FI_R, F, D, float)                                          \
    __BIFL_EACH_ROUNDING(__BIFL_CVT_FI_R, F, D, half)

#define __BIFL_CVT_FORM(F)                                                                       \
    __BIFL_CVT_TO(F, char)                                                                      \
    __BIFL_CVT_TO(F, uchar)                                                                     \
    __BIFL_CVT_TO(F, short)                                                                     \
    __BIFL_CVT_TO(F, ushort)                                                                    \
    __BIFL_CVT_TO(F, int)                                                                       \
    __BIFL_CVT_TO(F, uint)                                                                      \
    __BIFL_CVT_TO(F, long)                                                                      \
    __BIFL_CVT_TO(F, ulong)                                                                     \
    __BIFL_CVT_IF(F, char, long)                                                                \
    __BIFL_CVT_IF(F, uchar, ulong)                                                              \
    __BIFL_CVT_IF(F, short, long)                                                               \
    __BIFL_CVT_IF(F, ushort, ulong)                                                             \
    __BIFL_CVT_IF(F, int, long)                                                                 \
    __BIFL_CVT_IF(F, uint, ulong)                                                               \
    __BIFL_CVT_IF(F, long, long)                                                                \
    __BIFL_CVT_IF(F, ulong, ulong)                                                              \
    __BIFL_EACH_ROUNDING(__BIFL_CVT_FF_R, F)

__BIFL_CVT_FORM(S)

/* ---- vectors: element by element through the scalar forms (kept apart
 * here; programs inline them) ---- */
#define __BIFL_VEC_2(X) X##2
#define __BIFL_VEC_3(X) X##3
#define __BIFL_VEC_4(X) X##4
#define __BIFL_VEC_8(X) X##8
#define __BIFL_VEC_16(X) X##16
#define __BIFL_LANES_2(E, a) E(0, a) E(1, a)
#define __BIFL_LANES_3(E, a) __BIFL_LANES_2(E, a) E(2, a)
#define __BIFL_LANES_4(E, a) __BIFL_LANES_3(E, a) E(3, a)
#define __BIFL_LANES_8(E, a) __BIFL_LANES_4(E, a) E(4, a) E(5, a) E(6, a) E(7, a)
#define __BIFL_LANES_16(E, a) __BIFL_LANES_8(E, a) E(8, a) E(9, a) E(10, a) E(11, a) E(12, a) E(13, a) E(14, a) E(15, a)

#define __BIFL_LANE(k, NAME) r[k] = NAME(x[k]);

#define __BIFL_CVT_VECTOR(SUFFIX, N, D, S)                                                       \
    __BIFL_VEC_##N(D) __OVL convert_##D##N##SUFFIX(__BIFL_VEC_##N(S) x)                         \
    {                                                                                           \
        __BIFL_VEC_##N(D) r;                                                                    \
        __BIFL_LANES_##N(__BIFL_LANE, convert_##D##SUFFIX)                                      \
        return r;                                                                               \
    }

#define __BIFL_EACH_INT_SUFFIX(M, ...)                                                           \
    __BIFL_EACH_ROUNDING(M, __VA_ARGS__)                                                        \
    M(_sat, __VA_ARGS__) M(_sat_rte, __VA_ARGS__) M(_sat_rtz, __VA_ARGS__) M(_sat_rtp, __VA_ARGS__) \
    M(_sat_rtn, __VA_ARGS__)

#define __BIFL_CVT_VECTORS_FROM(EACH, N, D)                                                      \
    EACH(__BIFL_CVT_VECTOR, N, D, char)                                                         \
    EACH(__BIFL_CVT_VECTOR, N, D, uchar)                                                        \
    EACH(__BIFL_CVT_VECTOR, N, D, short)                                                        \
    EACH(__BIFL_CVT_VECTOR, N, D, ushort)                                                       \
    EACH(__BIFL_CVT_VECTOR, N, D, int)                                                          \
    EACH(__BIFL_CVT_VECTOR, N, D, uint)                                                         \
    EACH(__BIFL_CVT_VECTOR, N, D, long)                                                         \
    EACH(__BIFL_CVT_VECTOR, N, D, ulong)                                                        \
    EACH(__BIFL_CVT_VECTOR, N, D, float)                                                        \
    EACH(__BIFL_CVT_VECTOR, N, D, half)

#define __BIFL_CVT_WIDTH(N)                                                                      \
    __BIFL_CVT_VECTORS_FROM(__BIFL_EACH_INT_SUFFIX, N, char)                                    \
    __BIFL_CVT_VECTORS_FROM(__BIFL_EACH_INT_SUFFIX, N, uchar)                                   \
    __BIFL_CVT_VECTORS_FROM(__BIFL_EACH_INT_SUFFIX, N, short)                                   \
    __BIFL_CVT_VECTORS_FROM(__BIFL_EACH_INT_SUFFIX, N, ushort)                                  \
    __BIFL_CVT_VECTORS_FROM(__BIFL_EACH_INT_SUFFIX, N, int)                                     \
    __BIFL_CVT_VECTORS_FROM(__BIFL_EACH_INT_SUFFIX, N, uint)                                    \
    __BIFL_CVT_VECTORS_FROM(__BIFL_EACH_INT_SUFFIX, N, long)                                    \
    __BIFL_CVT_VECTORS_FROM(__BIFL_EACH_INT_SUFFIX, N, ulong)                                   \
    __BIFL_CVT_VECTORS_FROM(__BIFL_EACH_ROUNDING, N, float)                                 \
    __BIFL_CVT_VECTORS_FROM(__BIFL_EACH_ROUNDING, N, half)

__BIFL_CVT_WIDTH(2)
__BIFL_CVT_WIDTH(3)
__BIFL_CVT_WIDTH(4)
__BIFL_CVT_WIDTH(8)
__BIFL_CVT_WIDTH(16)
