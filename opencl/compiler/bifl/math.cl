/* Math functions for float, as a scalar and as a width-5 template (the
 * bodies are in math_body.h), their forms over each pointer address space,
 * the native_ and half_ forms, and the half functions (math_half.h). */
#include "bifl.h"

#pragma OPENCL FP_CONTRACT OFF



/* ---- the scalar form ---- */
#define F float
#define I int
#define U uint
#define L long
#define UL ulong
#define SMASK(T, c) __BIFL_SMASK(T, c)
#define SMASK_L(c) ((long) - (long)(c))
#define SELF(m, a, b) ((m) ? (float)(a) : (float)(b))
#define SELI(m, a, b) ((m) ? (int)(a) : (int)(b))
#define SELU(m, a, b) ((m) ? (uint)(a) : (uint)(b))
#define SELUL(m, a, b) ((m) ? (ulong)(a) : (ulong)(b))
#define SPF(v) ((float)(v))
#define SPI(v) ((int)(v))
#define SPU(v) ((uint)(v))
#define SPUL(v) ((ulong)(v))
#define AS_I(x) __builtin_astype((x), int)
#define AS_U(x) __builtin_astype((x), uint)
#define AS_F(x) __builtin_astype((x), float)
#define AS_L(x) __builtin_astype((x), long)
#define CVT_F(x) ((float)(x))
#define CVT_I(x) ((int)(x))
#define CVT_UL(x) ((ulong)(x))
#define CVT_I_UL(x) ((int)(x))
#define CVT_F_L(x) ((float)(x))
#define CVT_L_F(x) ((long)(x))
#include "math_body.h"
#undef F
#undef I
#undef U
#undef L
#undef UL
#undef SMASK
#undef SMASK_L
#undef SELF
#undef SELI
#undef SELU
#undef SELUL
#undef SPF
#undef SPI
#undef SPU
#undef SPUL
#undef AS_I
#undef AS_U
#undef AS_F
#undef AS_L
#undef CVT_F
#undef CVT_I
#undef CVT_UL
#undef CVT_I_UL
#undef CVT_F_L
#undef CVT_L_F

/* ---- the width-5 template ---- */
#define F __bifl_float5
#define I __bifl_int5
#define U __bifl_uint5
#define L __bifl_long5
#define UL __bifl_ulong5
#define SMASK(T, c) ((T)(c))
#define SMASK_L(c) ((__bifl_long5)(c))
#define SELF(m, a, b) ((F)__BIFL_PICK((I)(m), (I)(F)(a), (I)(F)(b)))
#define SELI(m, a, b) ((I)__BIFL_PICK((I)(m), (I)(a), (I)(b)))
#define SELU(m, a, b) ((U)__BIFL_PICK((U)(m), (U)(a), (U)(b)))
#define SELUL(m, a, b) ((UL)__BIFL_PICK((UL)(m), (UL)(a), (UL)(b)))
#define SPF(v) ((float)(v) - (F){})
#define SPI(v) ((int)(v) - (I){})
#define SPU(v) ((uint)(v) - (U){})
#define SPUL(v) ((ulong)(v) - (UL){})
#define AS_I(x) ((I)(x))
#define AS_U(x) ((U)(x))
#define AS_F(x) ((F)(x))
#define AS_L(x) ((L)(x))
#define CVT_F(x) __builtin_convertvector((x), F)
#define CVT_I(x) __builtin_convertvector((x), I)
#define CVT_UL(x) __builtin_convertvector((x), UL)
#define CVT_I_UL(x) __builtin_convertvector((x), I)
#define CVT_F_L(x) __builtin_convertvector((x), F)
#define CVT_L_F(x) __builtin_convertvector((x), L)
#include "math_body.h"

/* The vector forms with a scalar operand. */
F __OVL ldexp(F x, int n) { return ldexp(x, SPI(n)); }
F __OVL fmax(F x, float y) { return fmax(x, SPF(y)); }
F __OVL fmin(F x, float y) { return fmin(x, SPF(y)); }
#undef F
#undef I
#undef U
#undef L
#undef UL
#undef SMASK
#undef SMASK_L
#undef SELF
#undef SELI
#undef SELU
#undef SELUL
#undef SPF
#undef SPI
#undef SPU
#undef SPUL
#undef AS_I
#undef AS_U
#undef AS_F
#undef AS_L
#undef CVT_F
#undef CVT_I
#undef CVT_UL
#undef CVT_I_UL
#undef CVT_F_L
#undef CVT_L_F

/* ---- the forms over the other address spaces: through a private copy ---- */
#define __BIFL_MATH_POINTERS(F, I, AS)                                                           \
    F __OVL frexp(F x, AS I *e) { I k; const F r = frexp(x, &k); *e = k; return r; }             \
    F __OVL fract(F x, AS F *i) { F k; const F r = fract(x, &k); *i = k; return r; }             \
    F __OVL modf(F x, AS F *i) { F k; const F r = modf(x, &k); *i = k; return r; }               \
    F __OVL sincos(F x, AS F *c) { F k; const F r = sincos(x, &k); *c = k; return r; }           \
    F __OVL remquo(F x, F y, AS I *q) { I k; const F r = remquo(x, y, &k); *q = k; return r; }   \
    F __OVL lgamma_r(F x, AS I *s) { I k; const F r = lgamma_r(x, &k); *s = k; return r; }

#define __BIFL_MATH_ALL_POINTERS(F, I)                                                           \
    __BIFL_MATH_POINTERS(F, I, __global)                                                        \
    __BIFL_MATH_POINTERS(F, I, __local)                                                         \
    __BIFL_MATH_POINTERS(F, I, __generic)

__BIFL_MATH_ALL_POINTERS(float, int)
__BIFL_MATH_ALL_POINTERS(__bifl_float5, __bifl_int5)

/* ---- native_ and half_ forms: the full-accuracy functions ---- */
#define __BIFL_RELAXED(P, F)                                                                     \
    F __OVL P##cos(F x) { return __bifl_full_cos(x); }                                          \
    F __OVL P##sin(F x) { return __bifl_full_sin(x); }                                          \
    F __OVL P##tan(F x) { return __bifl_full_tan(x); }                                          \
    F __OVL P##exp(F x) { return __bifl_full_exp(x); }                                          \
    F __OVL P##exp2(F x) { return __bifl_full_exp2(x); }                                        \
    F __OVL P##exp10(F x) { return __bifl_full_exp10(x); }                                      \
    F __OVL P##log(F x) { return __bifl_full_log(x); }                                          \
    F __OVL P##log2(F x) { return __bifl_full_log2(x); }                                        \
    F __OVL P##log10(F x) { return __bifl_full_log10(x); }                                      \
    F __OVL P##powr(F x, F y) { return __bifl_full_powr(x, y); }                                \
    F __OVL P##sqrt(F x) { return __bifl_full_sqrt(x); }                                        \
    F __OVL P##rsqrt(F x) { return __bifl_full_rsqrt(x); }                                      \
    F __OVL P##recip(F x) { return 1.0f / x; }                                                  \
    F __OVL P##divide(F x, F y) { return x / y; }

__BIFL_RELAXED(native_, float)
__BIFL_RELAXED(native_, __bifl_float5)
__BIFL_RELAXED(half_, float)
__BIFL_RELAXED(half_, __bifl_float5)

#include "math_half.h"
