/* Relational functions. Scalars answer 1 or 0, vectors -1 or 0 per
 * element, which is what the comparisons of each form give. */
#include "bifl.h"

/* BITS reads x's bits as a signed integer; MAG masks off the sign, EXP is
 * the exponent field. */
#define __BIFL_RELATIONAL_FORM(X, IX, BITS, MAG, EXP)                                            \
    IX __OVL isequal(X x, X y) { return x == y; }                                               \
    IX __OVL isnotequal(X x, X y) { return x != y; }                                            \
    IX __OVL isgreater(X x, X y) { return x > y; }                                              \
    IX __OVL isgreaterequal(X x, X y) { return x >= y; }                                        \
    IX __OVL isless(X x, X y) { return x < y; }                                                 \
    IX __OVL islessequal(X x, X y) { return x <= y; }                                           \
    IX __OVL islessgreater(X x, X y) { return (x < y) | (x > y); }                              \
    IX __OVL isordered(X x, X y) { return (x == x) & (y == y); }                                \
    IX __OVL isunordered(X x, X y) { return (x != x) | (y != y); }                              \
    IX __OVL isnan(X x) { return x != x; }                                                      \
    IX __OVL isfinite(X x) { return (BITS(x) & MAG) < EXP; }                                    \
    IX __OVL isinf(X x) { return (BITS(x) & MAG) == EXP; }                                      \
    IX __OVL isnormal(X x) { return ((BITS(x) & EXP) != 0) & ((BITS(x) & EXP) != EXP); }        \
    IX __OVL signbit(X x) { return BITS(x) < 0; }

#define __BIFL_FLOAT_BITS_S(x) __builtin_astype((x), int)
#define __BIFL_FLOAT_BITS_V(x) ((__bifl_int5)(x))
#define __BIFL_HALF_BITS_S(x) __builtin_astype((x), short)
#define __BIFL_HALF_BITS_V(x) ((__bifl_short5)(x))
__BIFL_RELATIONAL_FORM(float, int, __BIFL_FLOAT_BITS_S, 0x7fffffff, 0x7f800000)
__BIFL_RELATIONAL_FORM(__bifl_float5, __bifl_int5, __BIFL_FLOAT_BITS_V, 0x7fffffff, 0x7f800000)
__BIFL_RELATIONAL_FORM(half, int, __BIFL_HALF_BITS_S, 0x7fff, 0x7c00)
__BIFL_RELATIONAL_FORM(__bifl_half5, __bifl_short5, __BIFL_HALF_BITS_V, 0x7fff, 0x7c00)

/* select: b where c is set (a scalar c) or where its top bit is set (a
 * vector c), else a. bitselect: the bits of b where c's bits are set. */
#define __BIFL_SELECT_S(X, IX, C)                                                                \
    X __OVL select(X a, X b, C c) { return c ? b : a; }
#define __BIFL_SELECT_V(X, IX, C, IC)                                                            \
    X __OVL select(X a, X b, C c) { return (X)__BIFL_PICK((IX)((IC)c < 0), (IX)b, (IX)a); }
#define __BIFL_BITSELECT(X, IX)                                                                  \
    X __OVL bitselect(X a, X b, X c) { return (X)(((IX)a & ~(IX)c) | ((IX)b & (IX)c)); }

#define __BIFL_SELECTS(T, V, IT, IV, ST, SV, UT, UV)                                             \
    __BIFL_SELECT_S(T, IT, ST)                                                                  \
    __BIFL_SELECT_S(T, IT, UT)                                                                  \
    __BIFL_SELECT_V(V, IV, SV, SV)                                                              \
    __BIFL_SELECT_V(V, IV, UV, SV)                                                              \
    __BIFL_BITSELECT(T, IT)                                                                     \
    __BIFL_BITSELECT(V, IV)

__BIFL_SELECTS(char, __bifl_char5, char, __bifl_char5, char, __bifl_char5, uchar, __bifl_uchar5)
__BIFL_SELECTS(uchar, __bifl_uchar5, uchar, __bifl_uchar5, char, __bifl_char5, uchar, __bifl_uchar5)
__BIFL_SELECTS(short, __bifl_short5, short, __bifl_short5, short, __bifl_short5, ushort, __bifl_ushort5)
__BIFL_SELECTS(ushort, __bifl_ushort5, ushort, __bifl_ushort5, short, __bifl_short5, ushort, __bifl_ushort5)
__BIFL_SELECTS(int, __bifl_int5, int, __bifl_int5, int, __bifl_int5, uint, __bifl_uint5)
__BIFL_SELECTS(uint, __bifl_uint5, uint, __bifl_uint5, int, __bifl_int5, uint, __bifl_uint5)
__BIFL_SELECTS(long, __bifl_long5, long, __bifl_long5, long, __bifl_long5, ulong, __bifl_ulong5)
__BIFL_SELECTS(ulong, __bifl_ulong5, ulong, __bifl_ulong5, long, __bifl_long5, ulong, __bifl_ulong5)
__BIFL_SELECTS(float, __bifl_float5, int, __bifl_int5, int, __bifl_int5, uint, __bifl_uint5)
__BIFL_SELECTS(half, __bifl_half5, short, __bifl_short5, short, __bifl_short5, ushort, __bifl_ushort5)

/* any and all: the top bit of a scalar, of any or of every element of a
 * vector. A reduction has no element-wise width-5 form, so each width has
 * its own. */
#define __BIFL_ANY_ALL_V(V, N)                                                                   \
    int __OVL any(V x)                                                                          \
    {                                                                                           \
        int r = 0;                                                                              \
        for (int i = 0; i < N; ++i)                                                             \
            r |= x[i] < 0;                                                                      \
        return r;                                                                               \
    }                                                                                           \
    int __OVL all(V x)                                                                          \
    {                                                                                           \
        int r = 1;                                                                              \
        for (int i = 0; i < N; ++i)                                                             \
            r &= x[i] < 0;                                                                      \
        return r;                                                                               \
    }
#define __BIFL_ANY_ALL(T)                                                                        \
    int __OVL any(T x) { return x < 0; }                                                        \
    int __OVL all(T x) { return x < 0; }                                                        \
    __BIFL_ANY_ALL_V(T##2, 2)                                                                   \
    __BIFL_ANY_ALL_V(T##3, 3)                                                                   \
    __BIFL_ANY_ALL_V(T##4, 4)                                                                   \
    __BIFL_ANY_ALL_V(T##8, 8)                                                                   \
    __BIFL_ANY_ALL_V(T##16, 16)
__BIFL_ANY_ALL(char)
__BIFL_ANY_ALL(short)
__BIFL_ANY_ALL(int)
__BIFL_ANY_ALL(long)
