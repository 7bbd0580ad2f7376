/* Independent references for the arithmetic models: the host's SSE and FMA
 * arithmetic under fesetround (modes 0 to 3), F16C conversions, and an
 * exact oracle on MPFR that rounds a value held exactly once into any
 * format in any mode (the only reference for ties-away and round-to-odd).
 * The file is compiled with -frounding-math so the host operations are
 * neither folded nor moved across rounding-mode changes. */
#ifndef ZUNO_CMPBE_EMUL_ORACLE_H
#define ZUNO_CMPBE_EMUL_ORACLE_H

#include <fenv.h>
#include <immintrin.h>
#include <stdint.h>
#include <string.h>

#include <mpfr.h>

/* ---- Host arithmetic ----------------------------------------------------- */

static inline float f32_of(uint32_t v)
{
    float f;
    memcpy(&f, &v, 4);
    return f;
}
static inline uint32_t bits_of(float f)
{
    uint32_t v;
    memcpy(&v, &f, 4);
    return v;
}
static inline double f64_of(uint64_t v)
{
    double d;
    memcpy(&d, &v, 8);
    return d;
}
static inline uint64_t bits_of(double d)
{
    uint64_t v;
    memcpy(&v, &d, 8);
    return v;
}

/* The host rounding mode for modes 0 to 3, restored to nearest on scope exit. */
struct host_rounding {
    explicit host_rounding(uint32_t mode)
    {
        static const int modes[4] = {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO, FE_TONEAREST};
        fesetround(modes[mode]);
    }
    ~host_rounding() { fesetround(FE_TONEAREST); }
};

static inline bool host_has_fma_f16c()
{
    return __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
}

__attribute__((noinline)) static uint32_t host_add_f32(uint32_t a, uint32_t b)
{
    return bits_of(_mm_cvtss_f32(_mm_add_ss(_mm_set_ss(f32_of(a)), _mm_set_ss(f32_of(b)))));
}
__attribute__((noinline)) static uint32_t host_mul_f32(uint32_t a, uint32_t b)
{
    return bits_of(_mm_cvtss_f32(_mm_mul_ss(_mm_set_ss(f32_of(a)), _mm_set_ss(f32_of(b)))));
}
__attribute__((noinline)) static uint64_t host_add_f64(uint64_t a, uint64_t b)
{
    return bits_of(_mm_cvtsd_f64(_mm_add_sd(_mm_set_sd(f64_of(a)), _mm_set_sd(f64_of(b)))));
}
__attribute__((noinline)) static uint64_t host_mul_f64(uint64_t a, uint64_t b)
{
    return bits_of(_mm_cvtsd_f64(_mm_mul_sd(_mm_set_sd(f64_of(a)), _mm_set_sd(f64_of(b)))));
}
__attribute__((noinline, target("fma"))) static uint32_t host_fma_f32(uint32_t a, uint32_t b, uint32_t c)
{
    return bits_of(_mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(f32_of(a)), _mm_set_ss(f32_of(b)), _mm_set_ss(f32_of(c)))));
}
__attribute__((noinline, target("fma"))) static uint64_t host_fma_f64(uint64_t a, uint64_t b, uint64_t c)
{
    return bits_of(_mm_cvtsd_f64(_mm_fmadd_sd(_mm_set_sd(f64_of(a)), _mm_set_sd(f64_of(b)), _mm_set_sd(f64_of(c)))));
}
__attribute__((noinline)) static uint32_t host_cvt_f64_to_f32(uint64_t a)
{
    return bits_of(_mm_cvtss_f32(_mm_cvtsd_ss(_mm_setzero_ps(), _mm_set_sd(f64_of(a)))));
}
__attribute__((noinline)) static uint64_t host_cvt_f32_to_f64(uint32_t a)
{
    return bits_of(_mm_cvtsd_f64(_mm_cvtss_sd(_mm_setzero_pd(), _mm_set_ss(f32_of(a)))));
}

/* F16C: binary32 to binary16 in modes 0 to 3 (the instruction's own
 * rounding immediate, independent of the host mode), and the exact widening. */
__attribute__((noinline, target("f16c"))) static uint32_t host_cvt_f32_to_f16(uint32_t a, uint32_t mode)
{
    __m128 v = _mm_set_ss(f32_of(a));
    __m128i r;
    switch (mode) {
    case 0: r = _mm_cvtps_ph(v, _MM_FROUND_TO_POS_INF); break;
    case 1: r = _mm_cvtps_ph(v, _MM_FROUND_TO_NEG_INF); break;
    case 2: r = _mm_cvtps_ph(v, _MM_FROUND_TO_ZERO); break;
    default: r = _mm_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT); break;
    }
    return (uint32_t)_mm_extract_epi16(r, 0);
}
__attribute__((noinline, target("f16c"))) static uint32_t host_cvt_f16_to_f32(uint32_t h)
{
    return bits_of(_mm_cvtss_f32(_mm_cvtph_ps(_mm_cvtsi32_si128((int)(h & 0xffff)))));
}

/* ---- Exact oracle ------------------------------------------------------------ */

struct oracle_fmt {
    int width, prec, bias; /* prec counts the implicit bit */
};
static const oracle_fmt oracle_f16 = {16, 11, 15};
static const oracle_fmt oracle_f32 = {32, 24, 127};
static const oracle_fmt oracle_f64 = {64, 53, 1023};

/* An exact value: MPFR with enough bits for any sum or product of the
 * formats here (a binary64 fused multiply-add spans up to 2^1024 down to
 * 2^-2148). */
struct exact {
    mpfr_t v;
    exact() { mpfr_init2(v, 3300); }
    ~exact() { mpfr_clear(v); }
    exact(const exact &) = delete;
    exact &operator=(const exact &) = delete;
};

/* A finite or infinite pattern as an exact value. */
static inline void exact_set(exact &x, uint64_t bits, const oracle_fmt &f)
{
    uint64_t sign = bits >> (f.width - 1) & 1;
    int fb = f.prec - 1;
    uint64_t frac = bits & ((1ull << fb) - 1);
    uint64_t e = (bits >> fb) & ((1ull << (f.width - 1 - fb)) - 1);
    uint64_t emax = (1ull << (f.width - 1 - fb)) - 1;
    if (e == emax) {
        mpfr_set_inf(x.v, sign ? -1 : 1);
        return;
    }
    uint64_t m = e ? frac | (1ull << fb) : frac;
    mpfr_set_ui(x.v, 0, MPFR_RNDN);
    mpfr_set_uj(x.v, m, MPFR_RNDN); /* at most 53 bits: exact */
    mpfr_mul_2si(x.v, x.v, (long)(e ? e : 1) - f.bias - fb, MPFR_RNDN);
    if (sign)
        mpfr_neg(x.v, x.v, MPFR_RNDN);
    if (m == 0)
        mpfr_setsign(x.v, x.v, (int)sign, MPFR_RNDN);
}

/* Rounds the exact value once into the format. Modes 0 to 4 are IEEE 754
 * (4 by mpfr_round's ties away); mode 5 truncates and sets the last kept
 * bit when inexact, and gives infinity when the value reaches 2^(emax+1)
 * as the models' own round-to-odd mode does, or the largest finite value
 * with `odd_saturates` (the round-to-odd functions built from the two
 * directed results). */
static inline uint64_t oracle_round(const exact &x, const oracle_fmt &f, uint32_t mode,
                                    bool odd_saturates = false)
{
    int fb = f.prec - 1;
    uint64_t sign = mpfr_signbit(x.v) ? 1ull << (f.width - 1) : 0;
    uint64_t exp_max = (1ull << (f.width - 1 - fb)) - 1;
    uint64_t inf = exp_max << fb, max_finite = inf - 1;
    if (mpfr_inf_p(x.v))
        return sign | inf;
    if (mpfr_zero_p(x.v))
        return sign;
    long lead = (long)mpfr_get_exp(x.v) - 1; /* unbiased exponent of the leading bit */
    long emin = 1 - f.bias;
    long q = (lead > emin ? lead : emin) - fb; /* weight of the last kept bit */
    if (lead > (long)exp_max - 1 - f.bias) { /* beyond the largest binade */
        bool to_inf = mode == 3 || mode == 4 || (mode == 5 && !odd_saturates) || (mode == 0 && !sign) ||
                      (mode == 1 && sign);
        return sign | (to_inf ? inf : max_finite);
    }
    mpfr_t y, n;
    mpfr_init2(y, mpfr_get_prec(x.v));
    mpfr_init2(n, mpfr_get_prec(x.v));
    mpfr_abs(y, x.v, MPFR_RNDN);
    mpfr_mul_2si(y, y, -q, MPFR_RNDN); /* exact */
    bool neg = sign != 0;
    switch (mode) {
    case 0: mpfr_rint(n, y, neg ? MPFR_RNDZ : MPFR_RNDA); break;
    case 1: mpfr_rint(n, y, neg ? MPFR_RNDA : MPFR_RNDZ); break;
    case 2: mpfr_rint(n, y, MPFR_RNDZ); break;
    case 3: mpfr_rint(n, y, MPFR_RNDN); break;
    case 4: mpfr_round(n, y); break;
    default:
        mpfr_trunc(n, y);
        if (!mpfr_equal_p(n, y)) {
            mpfr_div_2ui(y, n, 1, MPFR_RNDN);
            if (mpfr_integer_p(y)) /* even: set the last bit */
                mpfr_add_ui(n, n, 1, MPFR_RNDN);
        }
        break;
    }
    uint64_t m = mpfr_get_uj(n, MPFR_RNDN);
    mpfr_clear(y);
    mpfr_clear(n);
    if (m >> f.prec) { /* carried into the next binade */
        m >>= 1;
        q += 1;
    }
    if (m < (1ull << fb)) /* denormal (or zero) */
        return sign | m;
    long field = q + fb + f.bias;
    if (field >= (long)exp_max) {
        bool to_inf = mode == 3 || mode == 4 || mode == 5 || (mode == 0 && !sign) || (mode == 1 && sign);
        return sign | (to_inf ? inf : max_finite);
    }
    return sign | ((uint64_t)field << fb) | (m - (1ull << fb));
}

#endif
