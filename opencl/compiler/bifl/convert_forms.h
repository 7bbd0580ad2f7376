/* The helpers that let one conversion body serve a scalar and a width-5
 * template: a form is S (scalar) or V (width 5), pasted onto each helper.
 * Masks are all ones or zero in the element type; comparisons become masks
 * through MK, and masks of another element width through RM. */
#ifndef CONVERT_FORMS_H
#define CONVERT_FORMS_H

#include "bifl.h"

#define __TY_S(X) X
#define __TY_V(X) __bifl_##X##5
#define __CV_S(T, x) ((T)(x))
#define __CV_V(T, x) __builtin_convertvector((x), T)
#define __MK_S(T, c) __BIFL_SMASK(T, c)
#define __MK_V(T, c) __builtin_convertvector((c), T)
#define __RM_S(T, m) ((T)(m))
#define __RM_V(T, m) __builtin_convertvector((m), T)
#define __SP_S(T, v) ((T)(v))
#define __SP_V(T, v) ((v) - (T){})
#define __AI_S(x) __builtin_astype((x), int)
#define __AI_V(x) ((__bifl_int5)(x))
#define __AU_S(x) __builtin_astype((x), uint)
#define __AU_V(x) ((__bifl_uint5)(x))
#define __AF_S(x) __builtin_astype((x), float)
#define __AF_V(x) ((__bifl_float5)(x))

/* Float bits rounded to half bits (0 nearest even, 1 toward zero, 2 toward
 * +inf, 3 toward -inf), in integer arithmetic: the exact value's bits
 * below the half's last place decide the increment. NaNs stay quiet NaNs
 * with their payload's top bits. */
#define __BIFL_F32_TO_F16_BODY(F, x, mode)                                                         \
    const __TY_##F(uint) u = __AU_##F(x);                                                         \
    const __TY_##F(uint) sign = (u >> 16) & 0x8000u;                                              \
    const __TY_##F(uint) a = u & 0x7fffffffu;                                                     \
    const __TY_##F(uint) e = a >> 23;                                                             \
    const __TY_##F(uint) normal = __MK_##F(__TY_##F(uint), e >= 113u);                            \
    /* Below the half's normals the implicit bit joins the mantissa. */                        \
    const __TY_##F(uint) mant = (a & 0x7fffffu) | __BIFL_PICK(__MK_##F(__TY_##F(uint), e != 0u),  \
                                                              __SP_##F(__TY_##F(uint), 0x800000u), \
                                                              __SP_##F(__TY_##F(uint), 0u));       \
    const __TY_##F(uint) far = __MK_##F(__TY_##F(uint), e < 102u);                                \
    const __TY_##F(uint) shift = __BIFL_PICK(                                                     \
        normal, __SP_##F(__TY_##F(uint), 13u),                                                   \
        __BIFL_PICK(far, __SP_##F(__TY_##F(uint), 25u), (__TY_##F(uint))(126u - e)));              \
    const __TY_##F(uint) body = __BIFL_PICK(normal, a - (112u << 23), mant);                     \
    const __TY_##F(uint) truncated = body >> shift;                                               \
    const __TY_##F(uint) rem = body & ((__SP_##F(__TY_##F(uint), 1u) << shift) - 1u);             \
    const __TY_##F(uint) halfway = __SP_##F(__TY_##F(uint), 1u) << (shift - 1u);                  \
    const __TY_##F(uint) negative = __MK_##F(__TY_##F(uint), sign != 0u);                         \
    const __TY_##F(uint) inexact = __MK_##F(__TY_##F(uint), rem != 0u);                           \
    __TY_##F(uint) up;                                                                            \
    if ((mode) == 0)                                                                              \
        up = __MK_##F(__TY_##F(uint), rem > halfway) |                                           \
             (__MK_##F(__TY_##F(uint), rem == halfway) & -(truncated & 1u));                      \
    else if ((mode) == 1)                                                                         \
        up = __SP_##F(__TY_##F(uint), 0u);                                                        \
    else if ((mode) == 2)                                                                         \
        up = inexact & ~negative;                                                                 \
    else                                                                                          \
        up = inexact & negative;                                                                  \
    __TY_##F(uint) h = truncated + (up & 1u);                                                     \
    /* Finite values past the half's range: infinity when rounding goes                        \
     * away from zero, else the largest half. */                                               \
    __TY_##F(uint) away;                                                                          \
    if ((mode) == 0)                                                                              \
        away = __SP_##F(__TY_##F(uint), ~0u);                                                     \
    else if ((mode) == 1)                                                                         \
        away = __SP_##F(__TY_##F(uint), 0u);                                                      \
    else if ((mode) == 2)                                                                         \
        away = ~negative;                                                                         \
    else                                                                                          \
        away = negative;                                                                          \
    h = __BIFL_PICK(__MK_##F(__TY_##F(uint), e >= 143u),                                         \
                    __BIFL_PICK(away, __SP_##F(__TY_##F(uint), 0x7c00u), __SP_##F(__TY_##F(uint), 0x7bffu)), h); \
    h = __BIFL_PICK(__MK_##F(__TY_##F(uint), a == 0x7f800000u), __SP_##F(__TY_##F(uint), 0x7c00u), h); \
    h = __BIFL_PICK(__MK_##F(__TY_##F(uint), a > 0x7f800000u), 0x7e00u | ((a >> 13) & 0x3ffu), h);   \
    return __CV_##F(__TY_##F(ushort), sign | h);

/* Half bits widened to float: the half's exponent and mantissa moved into
 * a float's place and scaled by 2^112 (exact for normals and subnormals);
 * infinities keep their sign and NaNs their payload, made quiet. */
#define __BIFL_F16_TO_F32_BODY(F, bits)                                                           \
    const __TY_##F(uint) h = __CV_##F(__TY_##F(uint), bits);                                       \
    const __TY_##F(uint) sign = (h & 0x8000u) << 16;                                              \
    const __TY_##F(uint) magnitude = h & 0x7fffu;                                                 \
    const __TY_##F(float) scaled = __AF_##F(magnitude << 13) * 0x1p112f;                         \
    const __TY_##F(uint) special = 0x7f800000u | ((h & 0x3ffu) << 13) |                            \
                                   __BIFL_PICK(__MK_##F(__TY_##F(uint), (h & 0x3ffu) != 0u),       \
                                               __SP_##F(__TY_##F(uint), 0x400000u),                \
                                               __SP_##F(__TY_##F(uint), 0u));                      \
    return __AF_##F(sign | __BIFL_PICK(__MK_##F(__TY_##F(uint), magnitude >= 0x7c00u), special,   \
                                       __AU_##F(scaled)));

ushort __OVL __bifl_f32_to_f16(float x, int mode);
__bifl_ushort5 __OVL __bifl_f32_to_f16(__bifl_float5 x, int mode);
float __OVL __bifl_f16_to_f32(ushort bits);
__bifl_float5 __OVL __bifl_f16_to_f32(__bifl_ushort5 bits);

#endif
