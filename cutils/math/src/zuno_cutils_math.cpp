/* Narrow float conversions and bit counting. */
#include "cutils/math/zuno_cutils_math.h"

#include <string.h>

// Converts between 32-bit floats and three narrow formats (half, and unsigned floats with 6 and 5
// mantissa bits), and counts bits in integers. Conversions work on bit patterns with integer
// arithmetic, so the floating-point rounding mode plays no part. Widening goes through
// cmathp_widen; the narrowing functions settle NaN, infinity, zero and float subnormals first,
// then pass the magnitude to cmathp_narrow and clamp its result. No state is kept between calls.
static uint32_t cmathp_bits(float f)
{
    uint32_t u;
    memcpy(&u, &f, sizeof(u));
    return u;
}

int cmath_f32_is_nan(const float *v)
{
    uint32_t u = cmathp_bits(*v);
    return (u & 0x7f800000u) == 0x7f800000u && (u & 0x7fffffu) != 0;
}

int cmath_f16_is_nan(const uint16_t *v)
{
    return (*v & 0x7c00u) == 0x7c00u && (*v & 0x3ffu) != 0;
}

int cmath_uf11_is_nan(const uint16_t *v)
{
    return (*v & 0x7c0u) == 0x7c0u && (*v & 0x3fu) != 0;
}

int cmath_uf10_is_nan(const uint16_t *v)
{
    return (*v & 0x3e0u) == 0x3e0u && (*v & 0x1fu) != 0;
}

/* Widens a narrow float with a 5-bit exponent (bias 15) and `mbits`
 * mantissa bits; `sign` is already in float position. */
static uint32_t cmathp_widen(uint32_t sign, uint32_t exp, uint32_t mant, int mbits)
{
    if (exp == 31)
        return sign | (mant ? 0x7fc00000u : 0x7f800000u);
    if (exp == 0) {
        if (!mant)
            return sign;
        /* Subnormal: normalise; every one is a normal float. */
        int e = 1;
        // Ends because mant is nonzero here. Half 0x0001 shifts ten times, so e becomes -9 and the
        // float exponent 103, which is 2^-24.
        while (!(mant & (1u << mbits))) {
            mant <<= 1;
            e--;
        }
        // The leading one is implicit in a normal float, so it must not reach the exponent field.
        mant &= (1u << mbits) - 1;
        exp = (uint32_t)(e + 112);
        return sign | (exp << 23) | (mant << (23 - mbits));
    }
    // 112 is the bias difference 127 - 15: half 0x3c00 has exponent 15, which becomes 127 and
    // gives 0x3f800000.
    return sign | ((exp + 112) << 23) | (mant << (23 - mbits));
}

uint32_t cmath_half_to_float(const uint16_t *v)
{
    return cmathp_widen((uint32_t)(*v & 0x8000u) << 16, (*v >> 10) & 0x1fu, *v & 0x3ffu, 10);
}

uint32_t cmath_uf11_to_float(const uint16_t *v)
{
    return cmathp_widen(0, (*v >> 6) & 0x1fu, *v & 0x3fu, 6);
}

uint32_t cmath_uf10_to_float(const uint16_t *v)
{
    return cmathp_widen(0, (*v >> 5) & 0x1fu, *v & 0x1fu, 5);
}

/* Rounds the magnitude of a finite, normal float to a narrow format with a
 * 5-bit exponent (bias 15) and `mbits` mantissa bits. The result may carry
 * into the exponent (to the smallest normal, or to all-ones = infinity).
 * `ties_up`: ties round away from zero, else to even. */
static uint32_t cmathp_narrow(uint32_t u, int mbits, int ties_up)
{
    uint32_t exp = (u >> 23) & 0xffu;
    // The implicit one is made explicit for the subnormal branch, which shifts it into the result.
    // In the normal branch it lies above the remainder mask and changes nothing.
    uint32_t m = (u & 0x7fffffu) | 0x800000u;
    int e = (int)exp - 112; /* narrow biased exponent */
    if (e >= 31)
        return 31u << mbits; /* too large for any finite value */
    int shift;
    uint32_t r;
    if (e >= 1) {
        shift = 23 - mbits;
        r = ((uint32_t)e << mbits) | ((u & 0x7fffffu) >> shift);
    } else {
        // Each step of e below 1 costs one more mantissa bit. For a half, e = 0 shifts by 14 and e
        // = -10 by 24, where r is 0 and only rounding can produce the smallest subnormal.
        shift = 23 - mbits + 1 - e;
        if (shift > 24)
            return 0; /* below half of the smallest subnormal */
        r = m >> shift;
    }
    uint32_t rem = m & ((1u << shift) - 1);
    uint32_t half = 1u << (shift - 1);
    // 65520 as a half gives r = 0x7bff with rem equal to half; r is odd, so it becomes 0x7c00,
    // infinity. An input of 2^-25 is also a tie: to even gives 0, ties_up gives 1.
    if (rem > half || (rem == half && (ties_up || (r & 1))))
        r++;
    return r;
}

uint16_t cmath_float_to_half(float v)
{
    uint32_t u = cmathp_bits(v);
    uint16_t sign = (uint16_t)((u >> 16) & 0x8000u);
    uint32_t exp = (u >> 23) & 0xffu;
    if (exp == 0xff) {
        // 0x7e00 includes the quiet bit, so a NaN whose kept bits are all zero does not turn into
        // infinity.
        if (u & 0x7fffffu)
            return (uint16_t)(sign | 0x7e00u | ((u >> 13) & 0x1ffu));
        return (uint16_t)(sign | 0x7c00u);
    }
    // Float subnormals lie far below half of the smallest half subnormal, so they become a signed
    // zero.
    if (exp == 0)
        return sign;
    uint32_t r = cmathp_narrow(u, 10, 0);
    if (r > 0x7c00u)
        r = 0x7c00u;
    return (uint16_t)(sign | r);
}

uint16_t cmath_float_to_half_saturate(const float *v)
{
    uint32_t u = cmathp_bits(*v);
    uint16_t sign = (uint16_t)((u >> 16) & 0x8000u);
    uint32_t exp = (u >> 23) & 0xffu;
    if (exp == 0xff)
        return (uint16_t)(sign | ((u & 0x7fffffu) ? 0x7e00u : 0x7c00u));
    if (exp == 0)
        return sign;
    uint32_t r = cmathp_narrow(u, 10, 1);
    // Also catches the infinity pattern that rounding or a large exponent yields: 65520 rounds to
    // 0x7c00 and is stored as 0x7bff. A true infinity has already returned above.
    if (r > 0x7bffu)
        r = 0x7bffu;
    return (uint16_t)(sign | r);
}

static uint16_t cmathp_to_unsigned(const float *v, int mbits)
{
    uint32_t u = cmathp_bits(*v);
    uint32_t exp = (u >> 23) & 0xffu;
    uint32_t inf = 31u << mbits;
    // NaN is tested before the sign, so a negative NaN stays NaN while -infinity becomes 0.
    if (exp == 0xff) {
        if (u & 0x7fffffu)
            return (uint16_t)(inf | (1u << (mbits - 1)));
        return (uint16_t)((u >> 31) ? 0 : inf);
    }
    if ((u >> 31) || exp == 0)
        return 0;
    uint32_t r = cmathp_narrow(u, mbits, 1);
    if (r >= inf)
        r = inf - 1;
    return (uint16_t)r;
}

uint16_t cmath_float_to_uf11(const float *v)
{
    return cmathp_to_unsigned(v, 6);
}

uint16_t cmath_float_to_uf10(const float *v)
{
    return cmathp_to_unsigned(v, 5);
}

/* Leading zeros of a byte. */
static const uint8_t cmathp_clz8[256] = {
    8, 7, 6, 6, 5, 5, 5, 5, 4, 4, 4, 4, 4, 4, 4, 4,
    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

int cutils_clz32(uint32_t v)
{
    // Each branch leaves an index below 256 for the table: 0x00010000 gives 8 + 7 = 15, and 0
    // gives 24 + 8 = 32.
    if (v >> 16)
        return v >> 24 ? cmathp_clz8[v >> 24] : 8 + cmathp_clz8[v >> 16];
    return v >> 8 ? 16 + cmathp_clz8[v >> 8] : 24 + cmathp_clz8[v];
}

int cutils_clz64(uint64_t v)
{
    uint32_t hi = (uint32_t)(v >> 32);
    return hi ? cutils_clz32(hi) : 32 + cutils_clz32((uint32_t)v);
}

int cutils_popcount32(uint32_t v)
{
    // Leaves in each bit pair its own count: 11 minus 01 is 10, two. The next steps add pairs into
    // nibbles and nibbles into bytes.
    v = v - ((v >> 1) & 0x55555555u);
    v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
    v = (v + (v >> 4)) & 0x0f0f0f0fu;
    // The multiplication sums the four byte counts in the top byte; the sum is at most 32, so it
    // cannot overflow.
    return (int)((v * 0x01010101u) >> 24);
}

int cutils_ctz32(uint32_t v)
{
    static const uint8_t debruijn[32] = {
        0,  1,  28, 2,  29, 14, 24, 3, 30, 22, 20, 15, 25, 17, 4,  8,
        31, 27, 13, 23, 21, 19, 16, 7, 26, 12, 18, 6,  11, 5,  10, 9,
    };
    if (!v)
        return 0;
    // v & -v keeps the lowest set bit, and multiplying by it shifts the constant so that its top
    // five bits are a distinct index per position. For v = 12 the bit is 4, the index 3 and the
    // result 2.
    return debruijn[((v & (0u - v)) * 0x077cb531u) >> 27];
}
