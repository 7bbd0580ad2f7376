/* Integer functions for the eight integer types: each body is written once
 * for a scalar and for a width-5 template, which the linker instantiates
 * at the widths programs call. */
#include "bifl.h"

/* The forms both signed and unsigned types have; X is the scalar or the
 * width-5 type, UX its unsigned counterpart, MK and SP the mask and splat
 * helpers of its form. */
#define __BIFL_INTEGER_FORM(X, UX, MK, SP, IN)                                                    \
    X __OVL max(X x, X y) { return __BIFL_PICK(MK(X, x > y), x, y); }                           \
    X __OVL min(X x, X y) { return __BIFL_PICK(MK(X, x < y), x, y); }                           \
    X __OVL clamp(X x, X lo, X hi) { return min(max(x, lo), hi); }                              \
    X __OVL hadd(X x, X y) { return (X)((x >> 1) + (y >> 1) + (x & y & 1)); }                   \
    X __OVL rhadd(X x, X y) { return (X)((x >> 1) + (y >> 1) + ((x | y) & 1)); }                \
    UX __OVL abs_diff(X x, X y)                                                                 \
    {                                                                                           \
        return __BIFL_PICK(MK(UX, x > y), (UX)((UX)x - (UX)y), (UX)((UX)y - (UX)x));            \
    }                                                                                           \
    X __bifl_ctpop_##X(X) __asm("llvm.ctpop." #IN);                                            \
    X __OVL popcount(X x) { return __bifl_ctpop_##X(x); }                                      \
    X __bifl_ctlz_##X(X, bool) __asm("llvm.ctlz." #IN);                                        \
    X __OVL clz(X x) { return __bifl_ctlz_##X(x, false); }                                     \
    X __bifl_cttz_##X(X, bool) __asm("llvm.cttz." #IN);                                         \
    X __OVL ctz(X x) { return __bifl_cttz_##X(x, false); }                                      \
    X __bifl_fshl_##X(X, X, X) __asm("llvm.fshl." #IN);                                        \
    X __OVL rotate(X x, X n) { return __bifl_fshl_##X(x, x, n); }

#define __BIFL_SIGNED_FORM(X, UX, MK, SP, IN, MIN, MAX)                                          \
    __BIFL_INTEGER_FORM(X, UX, MK, SP, IN)                                                      \
    UX __OVL abs(X x) { return __BIFL_PICK(MK(UX, x < 0), (UX)(SP(UX, 0) - (UX)x), (UX)x); }       \
    X __OVL add_sat(X x, X y)                                                                   \
    {                                                                                           \
        const X r = (X)((UX)x + (UX)y);                                                         \
        const X saturated = __BIFL_PICK(MK(X, x < 0), SP(X, MIN), SP(X, MAX));                  \
        return __BIFL_PICK(MK(X, ((x ^ r) & (y ^ r)) < 0), saturated, r);                       \
    }                                                                                           \
    X __OVL sub_sat(X x, X y)                                                                   \
    {                                                                                           \
        const X r = (X)((UX)x - (UX)y);                                                         \
        const X saturated = __BIFL_PICK(MK(X, x < 0), SP(X, MIN), SP(X, MAX));                  \
        return __BIFL_PICK(MK(X, ((x ^ y) & (x ^ r)) < 0), saturated, r);                       \
    }

#define __BIFL_UNSIGNED_FORM(X, MK, SP, IN, MAX)                                                 \
    __BIFL_INTEGER_FORM(X, X, MK, SP, IN)                                                       \
    X __OVL abs(X x) { return x; }                                                              \
    X __OVL add_sat(X x, X y)                                                                   \
    {                                                                                           \
        const X r = (X)(x + y);                                                                 \
        return __BIFL_PICK(MK(X, r < x), SP(X, MAX), r);                                        \
    }                                                                                           \
    X __OVL sub_sat(X x, X y) { return __BIFL_PICK(MK(X, x < y), SP(X, 0), (X)(x - y)); }

/* The vector forms that take a scalar for some operands. */
#define __BIFL_MIXED_FORM(V, T)                                                                  \
    V __OVL max(V x, T y) { return max(x, __BIFL_VSPLAT(V, y)); }                               \
    V __OVL min(V x, T y) { return min(x, __BIFL_VSPLAT(V, y)); }                               \
    V __OVL clamp(V x, T lo, T hi) { return clamp(x, __BIFL_VSPLAT(V, lo), __BIFL_VSPLAT(V, hi)); }

#define __BIFL_SIGNED(T, V, UT, UV, IN, MIN, MAX)                                                \
    __BIFL_SIGNED_FORM(T, UT, __BIFL_SMASK, __BIFL_SSPLAT, IN, MIN, MAX)                        \
    __BIFL_SIGNED_FORM(V, UV, __BIFL_VMASK, __BIFL_VSPLAT, v5##IN, MIN, MAX)                    \
    __BIFL_MIXED_FORM(V, T)

#define __BIFL_UNSIGNED(T, V, IN, MAX)                                                           \
    __BIFL_UNSIGNED_FORM(T, __BIFL_SMASK, __BIFL_SSPLAT, IN, MAX)                               \
    __BIFL_UNSIGNED_FORM(V, __BIFL_VMASK, __BIFL_VSPLAT, v5##IN, MAX)                           \
    __BIFL_MIXED_FORM(V, T)

__BIFL_SIGNED(char, __bifl_char5, uchar, __bifl_uchar5, i8, CHAR_MIN, CHAR_MAX)
__BIFL_UNSIGNED(uchar, __bifl_uchar5, i8, UCHAR_MAX)
__BIFL_SIGNED(short, __bifl_short5, ushort, __bifl_ushort5, i16, SHRT_MIN, SHRT_MAX)
__BIFL_UNSIGNED(ushort, __bifl_ushort5, i16, USHRT_MAX)
__BIFL_SIGNED(int, __bifl_int5, uint, __bifl_uint5, i32, INT_MIN, INT_MAX)
__BIFL_UNSIGNED(uint, __bifl_uint5, i32, UINT_MAX)
__BIFL_SIGNED(long, __bifl_long5, ulong, __bifl_ulong5, i64, LONG_MIN, LONG_MAX)
__BIFL_UNSIGNED(ulong, __bifl_ulong5, i64, ULONG_MAX)

/* 24-bit multiplies: the operands are known to fit in 24 bits, so the
 * full multiply gives the result. */
#define __BIFL_MUL24(X)                                                                          \
    X __OVL mul24(X x, X y) { return x * y; }                                                   \
    X __OVL mad24(X x, X y, X z) { return x * y + z; }
__BIFL_MUL24(int)
__BIFL_MUL24(uint)
__BIFL_MUL24(__bifl_int5)
__BIFL_MUL24(__bifl_uint5)


/* The high half of a product, the saturating multiply-add and upsample,
 * for the types with a wider type: the product is formed in the wider
 * type. CV widens a value of the form (a cast or a vector conversion). */
#define __BIFL_CV_S(W, x) ((W)(x))
#define __BIFL_CV_V(W, x) __builtin_convertvector((x), W)

#define __BIFL_WIDE_FORM(X, WX, UX, WUX, MK, SP, CV, BITS, MIN, MAX)                             \
    X __OVL mul_hi(X x, X y) { return CV(X, (CV(WX, x) * CV(WX, y)) >> BITS); }                  \
    X __OVL mad_hi(X x, X y, X z) { return mul_hi(x, y) + z; }                                  \
    X __OVL mad_sat(X x, X y, X z)                                                              \
    {                                                                                           \
        const WX r = CV(WX, x) * CV(WX, y) + CV(WX, z);                                         \
        const WX low = __BIFL_PICK(MK(WX, r < SP(WX, MIN)), SP(WX, MIN), r);                    \
        return CV(X, __BIFL_PICK(MK(WX, low > SP(WX, MAX)), SP(WX, MAX), low));                 \
    }                                                                                           \
    WX __OVL upsample(X hi, UX lo) { return (WX)((CV(WUX, hi) << BITS) | CV(WUX, lo)); }

#define __BIFL_WIDE(T, V, WT, WV, UT, UV, WUT, WUV, BITS, MIN, MAX)                              \
    __BIFL_WIDE_FORM(T, WT, UT, WUT, __BIFL_SMASK, __BIFL_SSPLAT, __BIFL_CV_S, BITS, MIN, MAX)  \
    __BIFL_WIDE_FORM(V, WV, UV, WUV, __BIFL_VMASK, __BIFL_VSPLAT, __BIFL_CV_V, BITS, MIN, MAX)

__BIFL_WIDE(char, __bifl_char5, short, __bifl_short5, uchar, __bifl_uchar5, ushort, __bifl_ushort5, 8,
            CHAR_MIN, CHAR_MAX)
__BIFL_WIDE(uchar, __bifl_uchar5, ushort, __bifl_ushort5, uchar, __bifl_uchar5, ushort, __bifl_ushort5, 8, 0,
            UCHAR_MAX)
__BIFL_WIDE(short, __bifl_short5, int, __bifl_int5, ushort, __bifl_ushort5, uint, __bifl_uint5, 16, SHRT_MIN,
            SHRT_MAX)
__BIFL_WIDE(ushort, __bifl_ushort5, uint, __bifl_uint5, ushort, __bifl_ushort5, uint, __bifl_uint5, 16, 0,
            USHRT_MAX)
__BIFL_WIDE(int, __bifl_int5, long, __bifl_long5, uint, __bifl_uint5, ulong, __bifl_ulong5, 32, INT_MIN, INT_MAX)
__BIFL_WIDE(uint, __bifl_uint5, ulong, __bifl_ulong5, uint, __bifl_uint5, ulong, __bifl_ulong5, 32, 0, UINT_MAX)

/* 64-bit operands have no wider type: the high half of the 128-bit
 * product is put together from 32-bit halves, into a new variable r of
 * unsigned type UX (a statement, so that templates call no helper). */
#define __BIFL_UMUL_HI(UX, r, x, y)                                                              \
    UX r;                                                                                       \
    {                                                                                           \
        const UX xl = (x) & 0xffffffffu, xh = (x) >> 32, yl = (y) & 0xffffffffu, yh = (y) >> 32; \
        const UX lo_lo = xl * yl, lo_hi = xl * yh, hi_lo = xh * yl;                             \
        const UX middle = (lo_lo >> 32) + (lo_hi & 0xffffffffu) + (hi_lo & 0xffffffffu);         \
        r = xh * yh + (lo_hi >> 32) + (hi_lo >> 32) + (middle >> 32);                           \
    }

/* The signed high half: the unsigned one less each operand where the
 * other is negative. */
#define __BIFL_SMUL_HI(X, UX, MK, SP, r, x, y)                                                   \
    __BIFL_UMUL_HI(UX, r, (UX)(x), (UX)(y))                                                     \
    r = r - __BIFL_PICK(MK(UX, (x) < 0), (UX)(y), SP(UX, 0)) - __BIFL_PICK(MK(UX, (y) < 0), (UX)(x), SP(UX, 0));

#define __BIFL_ULONG_OPS(X, MK, SP)                                                              \
    X __OVL mul_hi(X x, X y)                                                                    \
    {                                                                                           \
        __BIFL_UMUL_HI(X, high, x, y)                                                           \
        return high;                                                                            \
    }                                                                                           \
    X __OVL mad_hi(X x, X y, X z) { return mul_hi(x, y) + z; }                                  \
    X __OVL mad_sat(X x, X y, X z)                                                              \
    {                                                                                           \
        __BIFL_UMUL_HI(X, high, x, y)                                                           \
        const X low = x * y, sum = low + z;                                                     \
        high += __BIFL_PICK(MK(X, sum < low), SP(X, 1), SP(X, 0));                              \
        return __BIFL_PICK(MK(X, high != 0), SP(X, ULONG_MAX), sum);                            \
    }

/* The signed sum is in range where its high half is the sign of its low
 * half. */
#define __BIFL_SLONG_OPS(X, UX, MK, SP)                                                          \
    X __OVL mul_hi(X x, X y)                                                                    \
    {                                                                                           \
        __BIFL_SMUL_HI(X, UX, MK, SP, high, x, y)                                               \
        return (X)high;                                                                         \
    }                                                                                           \
    X __OVL mad_hi(X x, X y, X z) { return mul_hi(x, y) + z; }                                  \
    X __OVL mad_sat(X x, X y, X z)                                                              \
    {                                                                                           \
        __BIFL_SMUL_HI(X, UX, MK, SP, high, x, y)                                               \
        const UX low = (UX)x * (UX)y, sum = low + (UX)z;                                        \
        high += __BIFL_PICK(MK(UX, sum < low), SP(UX, 1), SP(UX, 0));                           \
        high += __BIFL_PICK(MK(UX, z < 0), SP(UX, ULONG_MAX), SP(UX, 0));                       \
        const X saturated = __BIFL_PICK(MK(X, (X)high < 0), SP(X, LONG_MIN), SP(X, LONG_MAX));   \
        return __BIFL_PICK(MK(X, (X)high != ((X)sum >> 63)), saturated, (X)sum);                \
    }

__BIFL_ULONG_OPS(ulong, __BIFL_SMASK, __BIFL_SSPLAT)
__BIFL_ULONG_OPS(__bifl_ulong5, __BIFL_VMASK, __BIFL_VSPLAT)
__BIFL_SLONG_OPS(long, ulong, __BIFL_SMASK, __BIFL_SSPLAT)
__BIFL_SLONG_OPS(__bifl_long5, __bifl_ulong5, __BIFL_VMASK, __BIFL_VSPLAT)
