/* Math functions for half, as a scalar and as a width-5 template (math.cl
 * includes this file after the float functions): each
 * computes in float and rounds once to half. Float carries 13 more bits,
 * so a float result within a few float ulps rounds to the half result of
 * the float bounds; the exact functions stay exact. fma and nextafter
 * work on half itself. */
#define __BIFL_TOF_S(x) ((float)(x))
/* The only rounding step in the wrapped functions. A float of 65520 or more becomes infinity here,
   since the largest finite half is 65504. */
#define __BIFL_TOH_S(x) ((half)(x))
/* The scalar form needs no widening, so this passes the constant through; it exists so the shared
   template can name one splat operation for both widths. */
#define __BIFL_SSPLAT_F(v) (v)
/* A plain vector cast would reinterpret bits, and half and float vectors differ in size, so each
   lane has to be converted by value. */
#define __BIFL_TOF_V(x) __builtin_convertvector((x), __bifl_float5)
#define __BIFL_TOH_V(x) __builtin_convertvector((x), __bifl_half5)
/* Subtracting a zero vector makes the compiler broadcast the scalar to all five lanes. Subtraction
   is used because v - 0 keeps the sign of v = -0, while -0 + 0 would give +0. */
#define __BIFL_VSPLAT_F(v) ((v) - (__bifl_float5){})

/* The inner call has the same name but a float argument, so overload resolution picks the float
   function and there is no recursion. That float overload must already be declared when the macro
   is expanded. */
#define __BIFL_H1(H, TF, TH, name) H __OVL name(H x) { return TH(name(TF(x))); }
#define __BIFL_H2(H, TF, TH, name) H __OVL name(H x, H y) { return TH(name(TF(x), TF(y))); }

/* H is the half type, IH the integer type for exponents and quotients, F and IF the float type and
   the integer type of its bits; TF, TH and SPF convert and splat. Every subnormal half is a normal
   float, so ilogb(2^-24) gives -24 with no special case. A product of two halves needs at most 22
   bits and is exact in float. mad then rounds twice, in the float sum and in the conversion, while
   fma recovers the sum's error in e and uses it to avoid the second rounding going wrong. */
#define __BIFL_HALF_FORM(H, IH, F, IF, TF, TH, SPF)                                                   \
    __BIFL_H1(H, TF, TH, acos) __BIFL_H1(H, TF, TH, acosh) __BIFL_H1(H, TF, TH, acospi)          \
    __BIFL_H1(H, TF, TH, asin) __BIFL_H1(H, TF, TH, asinh) __BIFL_H1(H, TF, TH, asinpi)          \
    __BIFL_H1(H, TF, TH, atan) __BIFL_H1(H, TF, TH, atanh) __BIFL_H1(H, TF, TH, atanpi)          \
    __BIFL_H1(H, TF, TH, cbrt) __BIFL_H1(H, TF, TH, ceil) __BIFL_H1(H, TF, TH, cos)              \
    __BIFL_H1(H, TF, TH, cosh) __BIFL_H1(H, TF, TH, cospi) __BIFL_H1(H, TF, TH, erfc)            \
    __BIFL_H1(H, TF, TH, erf) __BIFL_H1(H, TF, TH, exp) __BIFL_H1(H, TF, TH, exp2)               \
    __BIFL_H1(H, TF, TH, exp10) __BIFL_H1(H, TF, TH, expm1) __BIFL_H1(H, TF, TH, fabs)           \
    __BIFL_H1(H, TF, TH, floor) __BIFL_H1(H, TF, TH, lgamma) __BIFL_H1(H, TF, TH, log)           \
    __BIFL_H1(H, TF, TH, log2) __BIFL_H1(H, TF, TH, log10) __BIFL_H1(H, TF, TH, log1p)           \
    __BIFL_H1(H, TF, TH, logb) __BIFL_H1(H, TF, TH, rint) __BIFL_H1(H, TF, TH, round)            \
    __BIFL_H1(H, TF, TH, rsqrt) __BIFL_H1(H, TF, TH, sin) __BIFL_H1(H, TF, TH, sinh)             \
    __BIFL_H1(H, TF, TH, sinpi) __BIFL_H1(H, TF, TH, sqrt) __BIFL_H1(H, TF, TH, tan)             \
    __BIFL_H1(H, TF, TH, tanh) __BIFL_H1(H, TF, TH, tanpi) __BIFL_H1(H, TF, TH, tgamma)          \
    __BIFL_H1(H, TF, TH, trunc)                                                                 \
    __BIFL_H2(H, TF, TH, atan2) __BIFL_H2(H, TF, TH, atan2pi) __BIFL_H2(H, TF, TH, copysign)     \
    __BIFL_H2(H, TF, TH, fdim) __BIFL_H2(H, TF, TH, fmax) __BIFL_H2(H, TF, TH, fmin)             \
    __BIFL_H2(H, TF, TH, fmod) __BIFL_H2(H, TF, TH, hypot) __BIFL_H2(H, TF, TH, maxmag)          \
    __BIFL_H2(H, TF, TH, minmag) __BIFL_H2(H, TF, TH, pow) __BIFL_H2(H, TF, TH, powr)            \
    __BIFL_H2(H, TF, TH, remainder)                                                             \
    H __OVL mad(H a, H b, H c) { return TH(TF(a) * TF(b) + TF(c)); }                            \
    IH __OVL ilogb(H x) { return ilogb(TF(x)); }                                                \
    H __OVL ldexp(H x, IH n) { return TH(ldexp(TF(x), n)); }                                    \
    H __OVL pown(H x, IH n) { return TH(pown(TF(x), n)); }                                      \
    H __OVL rootn(H x, IH n) { return TH(rootn(TF(x), n)); }                                    \
    H __OVL frexp(H x, __private IH *e) { return TH(frexp(TF(x), e)); }                         \
    H __OVL lgamma_r(H x, __private IH *s) { return TH(lgamma_r(TF(x), s)); }                   \
    H __OVL remquo(H x, H y, __private IH *q) { return TH(remquo(TF(x), TF(y), q)); }           \
    H __OVL fract(H x, __private H *i)                                                          \
    {                                                                                           \
        F k;                                                                                    \
        const F r = fract(TF(x), &k);                                                           \
        *i = TH(k);                                                                             \
        /* below 1 in half too */                                                               \
        return TH(fmin(r, SPF(0x1.ffcp-1f)));                                         \
    }                                                                                           \
    H __OVL modf(H x, __private H *i)                                                           \
    {                                                                                           \
        F k;                                                                                    \
        const F r = modf(TF(x), &k);                                                            \
        *i = TH(k);                                                                             \
        return TH(r);                                                                           \
    }                                                                                           \
    H __OVL sincos(H x, __private H *c)                                                         \
    {                                                                                           \
        F k;                                                                                    \
        const F r = sincos(TF(x), &k);                                                          \
        *c = TH(k);                                                                             \
        return TH(r);                                                                           \
    }                                                                                           \
    /* The float sum of the exact product and c, rounded to odd, rounds to  \
     * half as the exact sum does. */                                                           \
    H __OVL fma(H a, H b, H c)                                                                  \
    {                                                                                           \
        const F p = TF(a) * TF(b), z = TF(c);                                                   \
        const F s = p + z;                                                                      \
        const F bb = s - p;                                                                     \
        const F e = (p - (s - bb)) + (z - bb);                                                  \
        const IF bits = (IF)__BIFL_BITS(s);                                                     \
        const IF even = __BIFL_MASK(IF, ((bits & 1) == 0) & (e != 0.0f) & (s == s) & ((bits & 0x7fffffff) < 0x7f800000)); \
        const IF step = (__BIFL_MASK(IF, (e > 0.0f) == (s > 0.0f)) & 2) - 1;                     \
        const IF odd = bits + (step & even);                                                    \
        return TH(__BIFL_FROM_BITS(odd));                                                       \
    }

/* The float bits of a value of either form, and back. */
#define __BIFL_BITS(x) __bifl_float_bits(x)
/* Serves the round-to-odd step of fma. Take a = 3, b = 683/2048, c = 2^-24: p is 1 + 2^-11, s
   rounds back to p and e is 2^-24. The bits of s are even, so step adds 1 and s becomes 1 + 2^-11
   + 2^-23, which converts to 1 + 2^-10. Left alone, s would sit exactly between two halves and
   convert to 1. */
int __OVL __bifl_float_bits(float x) { return __builtin_astype(x, int); }
/* A cast between vectors of equal size keeps the bits, so this matches the scalar astype above. */
__bifl_int5 __OVL __bifl_float_bits(__bifl_float5 x) { return (__bifl_int5)x; }
/* Takes back the adjusted bits. Adding 1 to them moves a float away from zero and subtracting 1
   moves it towards zero, whatever its sign, which is why fma compares the signs of e and s to
   choose the step. */
float __OVL __bifl_float_of(int x) { return __builtin_astype(x, float); }
__bifl_float5 __OVL __bifl_float_of(__bifl_int5 x) { return (__bifl_float5)x; }
#define __BIFL_FROM_BITS(x) __bifl_float_of(x)

/* The template body looks this name up when it is expanded, so the definition in force at each
   expansion decides the form. Scalar comparisons yield 0 or 1 and vector ones 0 or -1 per lane,
   yet fma needs an all-ones mask for both "& 2" and "step & even". */
#define __BIFL_MASK(T, c) __BIFL_SMASK(T, c)
__BIFL_HALF_FORM(half, int, float, int, __BIFL_TOF_S, __BIFL_TOH_S, __BIFL_SSPLAT_F)
#undef __BIFL_MASK
#define __BIFL_MASK(T, c) __BIFL_VMASK(T, c)
__BIFL_HALF_FORM(__bifl_half5, __bifl_int5, __bifl_float5, __bifl_int5, __BIFL_TOF_V, __BIFL_TOH_V, __BIFL_VSPLAT_F)
#undef __BIFL_MASK

__bifl_half5 __OVL ldexp(__bifl_half5 x, int n) { return ldexp(x, n - (__bifl_int5){}); }
/* The scalar bound is broadcast, so the call resolves to the two-vector overload from the
   template. */
__bifl_half5 __OVL fmax(__bifl_half5 x, half y) { return fmax(x, y - (__bifl_half5){}); }
__bifl_half5 __OVL fmin(__bifl_half5 x, half y) { return fmin(x, y - (__bifl_half5){}); }

/* 0x7e00 sets the whole exponent and the quiet bit, and the low nine bits of code become the
   payload: code 0x203 gives 0x7e03. The inner cast matters because the expression is promoted to
   int, and astype needs operands of equal size. */
half __OVL nan(ushort code) { return __builtin_astype((ushort)((code & 0x1ff) | 0x7e00), half); }
__bifl_half5 __OVL nan(__bifl_ushort5 code) { return (__bifl_half5)((code & 0x1ff) | 0x7e00); }

/* The neighbour of x towards y, on half's bits ordered as integers. */
#define __BIFL_HBITS_S(x) __builtin_astype((x), short)
/* The cast to short brings a promoted int back to the 16 bits that astype requires. */
#define __BIFL_HFROM_S(x) __builtin_astype((short)(x), half)
half __OVL nextafter(half x, half y)
{
    const short ix = __BIFL_HBITS_S(x), iy = __BIFL_HBITS_S(y);
    /* Half bits are sign and magnitude, so negative values would sort backwards as integers. This
       maps them to minus their magnitude: 0x8001 becomes -1, and both zeros become 0, leaving one
       step between neighbours across zero. */
    const short ox = ix < 0 ? (short)(-32768 - ix) : ix;
    const short oy = iy < 0 ? (short)(-32768 - iy) : iy;
    const short on = ox < oy ? (short)(ox + 1) : (short)(ox - 1);
    /* Undoes the mapping. Zero has two encodings, so it takes the sign of x: stepping up from
       0x8001 gives -0, stepping down from 0x0001 gives +0. */
    const short n = on < 0 ? (short)(-32768 - on) : on == 0 ? (short)(ix & (short)0x8000) : on;
    if (x != x || y != y)
        return x + y;
    /* Equal inputs return y, so nextafter(+0, -0) is -0; n is meaningless in that case because it
       has already stepped down. */
    return x == y ? y : __BIFL_HFROM_S(n);
}
/* Same steps as the scalar form, but every lane computes all the results and masks choose among
   them, as lanes cannot branch separately. */
__bifl_half5 __OVL nextafter(__bifl_half5 x, __bifl_half5 y)
{
    const __bifl_short5 ix = (__bifl_short5)x, iy = (__bifl_short5)y;
    const __bifl_short5 ox = __BIFL_PICK((__bifl_short5)(ix < 0), (short)-32768 - ix, ix);
    const __bifl_short5 oy = __BIFL_PICK((__bifl_short5)(iy < 0), (short)-32768 - iy, iy);
    const __bifl_short5 on = __BIFL_PICK((__bifl_short5)(ox < oy), ox + (short)1, ox - (short)1);
    const __bifl_short5 n =
        __BIFL_PICK((__bifl_short5)(on < 0), (short)-32768 - on, __BIFL_PICK((__bifl_short5)(on == 0), ix & (short)0x8000, on));
    const __bifl_short5 r = __BIFL_PICK((__bifl_short5)(x == y), iy, n);
    /* The NaN choice comes last so that it overrides both the equal case and the stepped value.
       The casts carry the bits of x + y through the integer pick unchanged. */
    return (__bifl_half5)__BIFL_PICK((__bifl_short5)((x != x) | (y != y)), (__bifl_short5)(x + y), r);
}

/* The forms over the other address spaces, through a private copy. */
#define __BIFL_HALF_POINTERS(H, IH, AS)                                                          \
    H __OVL frexp(H x, AS IH *e) { IH k; const H r = frexp(x, &k); *e = k; return r; }           \
    H __OVL fract(H x, AS H *i) { H k; const H r = fract(x, &k); *i = k; return r; }             \
    H __OVL modf(H x, AS H *i) { H k; const H r = modf(x, &k); *i = k; return r; }               \
    H __OVL sincos(H x, AS H *c) { H k; const H r = sincos(x, &k); *c = k; return r; }           \
    H __OVL remquo(H x, H y, AS IH *q) { IH k; const H r = remquo(x, y, &k); *q = k; return r; } \
    H __OVL lgamma_r(H x, AS IH *s) { IH k; const H r = lgamma_r(x, &k); *s = k; return r; }
/* The private address space is left out because the template already defines those overloads;
   adding it would define them twice. */
#define __BIFL_HALF_ALL_POINTERS(H, IH)                                                          \
    __BIFL_HALF_POINTERS(H, IH, __global)                                                       \
    __BIFL_HALF_POINTERS(H, IH, __local)                                                        \
    __BIFL_HALF_POINTERS(H, IH, __generic)
/* Must come after the template expansions: &k points to private memory, so each wrapper resolves
   to the __private overload made there and stores the result only once that call has returned. */
__BIFL_HALF_ALL_POINTERS(half, int)
__BIFL_HALF_ALL_POINTERS(__bifl_half5, __bifl_int5)
