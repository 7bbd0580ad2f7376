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

