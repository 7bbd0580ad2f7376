/* The GPU's floating-point arithmetic on raw bit patterns, bit for bit: what
 * constant folding, the built-in constant evaluator and the IR evaluator
 * compute instead of using the host's floating-point unit.
 *
 * Patterns: binary16 in the low 16 bits of a 32-bit word (upper bits ignored
 * on input, results zero-extended), binary32 in a 32-bit word, binary64 in a
 * 64-bit word. Rounding modes: 0 toward +infinity, 1 toward -infinity,
 * 2 toward zero, 3 nearest-even, 4 nearest-away, 5 to odd (only where a
 * function says so). Models return NaNs quieted; with several NaN operands
 * the one whose quieted pattern has the greater total-order key wins, the
 * later operand on a tie. Denormals are accepted and produced.
 *
 * Every function is pure: no state, no allocation, no host floating point,
 * the same results on every host. Results for a mode outside a function's
 * range are unspecified but never undefined behaviour. */
#ifndef ZUNO_CMPBE_EMUL_H
#define ZUNO_CMPBE_EMUL_H

#include <stdint.h>

enum : uint32_t {
    CMPBEP_ROUND_UP = 0,        /* toward +infinity */
    CMPBEP_ROUND_DOWN = 1,      /* toward -infinity */
    CMPBEP_ROUND_ZERO = 2,      /* toward zero */
    CMPBEP_ROUND_NEAREST = 3,   /* to nearest, ties to even */
    CMPBEP_ROUND_AWAY = 4,      /* to nearest, ties away from zero */
    CMPBEP_ROUND_ODD = 5,       /* truncate, set the last kept bit if inexact */
};

/* ---- Compares: 1 or 0; +0 equals -0; any NaN operand compares false ---- */
uint32_t cmpbep_emu_feq_f16(uint32_t a, uint32_t b);
uint32_t cmpbep_emu_feq_f32(uint32_t a, uint32_t b);
uint32_t cmpbep_emu_feq_f64(uint64_t a, uint64_t b);
uint32_t cmpbep_emu_flt_f16(uint32_t a, uint32_t b);
uint32_t cmpbep_emu_flt_f32(uint32_t a, uint32_t b);
uint32_t cmpbep_emu_flt_f64(uint64_t a, uint64_t b);
uint32_t cmpbep_emu_fle_f16(uint32_t a, uint32_t b);
uint32_t cmpbep_emu_fle_f32(uint32_t a, uint32_t b);
uint32_t cmpbep_emu_fle_f64(uint64_t a, uint64_t b);
/* IEEE totalOrder(a, b): -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN. */
uint32_t cmpbep_emu_total_order_f16(uint32_t a, uint32_t b);
uint32_t cmpbep_emu_total_order_f32(uint32_t a, uint32_t b);
uint32_t cmpbep_emu_total_order_f64(uint64_t a, uint64_t b);
/* 1 when both are NaNs (any payloads) or the patterns are equal. */
uint32_t cmpbep_emu_identical_f16(uint32_t a, uint32_t b);
uint32_t cmpbep_emu_identical_f32(uint32_t a, uint32_t b);
uint32_t cmpbep_emu_identical_f64(uint64_t a, uint64_t b);
/* b unless a is a NaN and b is not; of two NaNs the one with the greater
 * key once quieted (b on a tie). Returned as stored, not quieted. */
uint32_t cmpbep_emu_nan_pick_f16(uint32_t a, uint32_t b);
uint32_t cmpbep_emu_nan_pick_f32(uint32_t a, uint32_t b);

/* ---- Conversions between float formats ----------------------------- */
/* Exact widenings; a NaN keeps sign and payload and is quieted. */
uint32_t cmpbep_emu_cvt_f16_to_f32(uint32_t a);
uint64_t cmpbep_emu_cvt_f32_to_f64(uint32_t a);
/* Widening times 2^14 or 2^10 (exact: every binary16 ends normal). */
uint32_t cmpbep_emu_cvt_f16_to_f32_scale14(uint32_t a);
uint32_t cmpbep_emu_cvt_f16_to_f32_scale10(uint32_t a);
/* Narrowings in modes 0 to 4; NaN payloads keep their top bits. */
uint32_t cmpbep_emu_cvt_f32_to_f16(uint32_t a, uint32_t mode);
uint32_t cmpbep_emu_cvt_f64_to_f32(uint64_t a, uint32_t mode);
uint32_t cmpbep_emu_cvt_f64_to_f16(uint64_t a, uint32_t mode);
uint32_t cmpbep_emu_cvt_f64_to_f32_rto(uint64_t a);

/* Round to an integral value in the same format, modes 0 to 4. */
uint32_t cmpbep_emu_round_f16(uint32_t a, uint32_t mode);
uint32_t cmpbep_emu_round_f32(uint32_t a, uint32_t mode);
uint64_t cmpbep_emu_round_f64(uint64_t a, uint32_t mode);

/* ---- Float to integer: saturating, NaN gives 0, modes 0 to 4 -------- */
int32_t cmpbep_emu_cvt_f16_to_s16(uint32_t a, uint32_t mode); /* sign-extended */
int32_t cmpbep_emu_cvt_f32_to_s32(uint32_t a, uint32_t mode);
int64_t cmpbep_emu_cvt_f64_to_s64(uint64_t a, uint32_t mode);
uint32_t cmpbep_emu_cvt_f16_to_u16(uint32_t a, uint32_t mode);
uint32_t cmpbep_emu_cvt_f32_to_u32(uint32_t a, uint32_t mode);
uint64_t cmpbep_emu_cvt_f64_to_u64(uint64_t a, uint32_t mode);

/* ---- Integer to float, modes 0 to 4 (the _rto forms round to odd) --- */
uint32_t cmpbep_emu_cvt_s16_to_f16(uint32_t v, uint32_t mode); /* low half, signed */
uint32_t cmpbep_emu_cvt_s32_to_f32(int32_t v, uint32_t mode);
uint64_t cmpbep_emu_cvt_s64_to_f64(int64_t v, uint32_t mode);
uint32_t cmpbep_emu_cvt_u16_to_f16(uint32_t v, uint32_t mode); /* low half */
uint32_t cmpbep_emu_cvt_u32_to_f32(uint32_t v, uint32_t mode);
uint64_t cmpbep_emu_cvt_u64_to_f64(uint64_t v, uint32_t mode);
uint32_t cmpbep_emu_cvt_s32_to_f32_rto(int32_t v);
uint64_t cmpbep_emu_cvt_s64_to_f64_rto(int64_t v);
uint32_t cmpbep_emu_cvt_u32_to_f32_rto(uint32_t v);
uint64_t cmpbep_emu_cvt_u64_to_f64_rto(uint64_t v);

/* Class 0 to 17 of |a| / |b| from exponents and leading digits, for the
 * first step of the two-argument arctangent. */
uint32_t cmpbep_emu_atan2_ratio_class_f32(uint32_t a, uint32_t b);

/* ---- Multiply, add, fused multiply-add -------------------------------
 * `payload` is ORed into the format's canonical quiet NaN for the NaN an
 * invalid operation creates; a multiply's invalid NaN also takes the
 * product's sign, an add's is always positive. A binary32 multiply is
 * cmpbep_emu_cvt_f64_to_f32(cmpbep_emu_fmul_f32_wide(a, b, payload << 29), mode),
 * which cmpbep_emu_fmul_f32 gives (the host's multiply where that is the
 * same). */
uint32_t cmpbep_emu_fmul_f16_wide(uint32_t a, uint32_t b, uint32_t payload);
uint64_t cmpbep_emu_fmul_f32_wide(uint32_t a, uint32_t b, uint64_t payload);
uint32_t cmpbep_emu_fmul_f32(uint32_t a, uint32_t b, uint32_t mode, uint32_t payload); /* modes 0-4 */
uint32_t cmpbep_emu_fmul_f16(uint32_t a, uint32_t b, uint32_t mode, uint32_t payload); /* modes 0-4 */
uint64_t cmpbep_emu_fmul_f64(uint64_t a, uint64_t b, uint32_t mode, uint64_t payload); /* modes 0-5 */
/* Modes 0 to 5. */
uint32_t cmpbep_emu_fadd_f16(uint32_t a, uint32_t b, uint32_t mode, uint32_t payload);
uint32_t cmpbep_emu_fadd_f32(uint32_t a, uint32_t b, uint32_t mode, uint32_t payload);
uint64_t cmpbep_emu_fadd_f64(uint64_t a, uint64_t b, uint32_t mode, uint64_t payload);
/* Sum of two wider operands rounded once to the narrower format, modes 0-4. */
uint32_t cmpbep_emu_fadd_f32_to_f16(uint32_t a, uint32_t b, uint32_t mode, uint32_t payload);
uint32_t cmpbep_emu_fadd_f64_to_f32(uint64_t a, uint64_t b, uint32_t mode, uint32_t payload);
/* a * b + c rounded once, modes 0 to 4. */
uint32_t cmpbep_emu_fma_f16(uint32_t a, uint32_t b, uint32_t c, uint32_t mode,
                            uint32_t mul_payload, uint32_t add_payload);
uint32_t cmpbep_emu_fma_f32(uint32_t a, uint32_t b, uint32_t c, uint32_t mode,
                            uint32_t mul_payload, uint32_t add_payload);
uint64_t cmpbep_emu_fma_f64(uint64_t a, uint64_t b, uint64_t c, uint32_t mode,
                            uint64_t mul_payload, uint64_t add_payload);
/* Rounded to odd (from the results toward +infinity and -infinity). */
uint32_t cmpbep_emu_fma_rto_f32(uint32_t a, uint32_t b, uint32_t c, uint32_t payload);
uint64_t cmpbep_emu_fma_rto_f64(uint64_t a, uint64_t b, uint64_t c, uint64_t payload);
uint32_t cmpbep_emu_fadd_rto_f32(uint32_t a, uint32_t b, uint32_t payload);
uint64_t cmpbep_emu_fadd_rto_f64(uint64_t a, uint64_t b, uint64_t payload);

/* ---- Minimum and maximum (-0 below +0; b on equal keys) -------------- */
/* A NaN operand gives a NaN. */
uint32_t cmpbep_emu_fmin_nan_f16(uint32_t a, uint32_t b);
uint32_t cmpbep_emu_fmin_nan_f32(uint32_t a, uint32_t b);
uint64_t cmpbep_emu_fmin_nan_f64(uint64_t a, uint64_t b);
uint32_t cmpbep_emu_fmax_nan_f16(uint32_t a, uint32_t b);
uint32_t cmpbep_emu_fmax_nan_f32(uint32_t a, uint32_t b);
uint64_t cmpbep_emu_fmax_nan_f64(uint64_t a, uint64_t b);
/* A single NaN operand is ignored. */
uint32_t cmpbep_emu_fmin_f16(uint32_t a, uint32_t b);
uint32_t cmpbep_emu_fmin_f32(uint32_t a, uint32_t b);
uint64_t cmpbep_emu_fmin_f64(uint64_t a, uint64_t b);
uint32_t cmpbep_emu_fmax_f16(uint32_t a, uint32_t b);
uint32_t cmpbep_emu_fmax_f32(uint32_t a, uint32_t b);
uint64_t cmpbep_emu_fmax_f64(uint64_t a, uint64_t b);

/* ---- Dot products and vector scaling (arrays of four lanes) ---------
 * The dot products accumulate in a fixed-width register that drops the bits
 * of small products below its floor, then round once to nearest-even. The
 * three-lane forms read lanes 0 to 2 and take lane 3 as +0. */
uint32_t cmpbep_emu_dot_v4f16(const uint16_t a[4], const uint16_t b[4]);
uint32_t cmpbep_emu_dot_v4f32(const uint32_t a[4], const uint32_t b[4]);
uint32_t cmpbep_emu_dot_v3f16(const uint16_t a[4], const uint16_t b[4]);
uint32_t cmpbep_emu_dot_v3f32(const uint32_t a[4], const uint32_t b[4]);
/* REDUCE4 and DOT3R: scale a vector by one power of two so its largest
 * lane lands in a fixed exponent range (DOT3R also writes the scaled
 * vector's squared length to lane 3). `out` may alias `in`. */
void cmpbep_emu_reduce4_f16(const uint16_t in[4], uint16_t out[4]);
void cmpbep_emu_reduce4_f32(const uint32_t in[4], uint32_t out[4]);
void cmpbep_emu_dot3r_f16(const uint16_t in[4], uint16_t out[4]);
void cmpbep_emu_dot3r_f32(const uint32_t in[4], uint32_t out[4]);
/* The scaling alone, for four finite lanes. */
void cmpbep_emu_reduce4_core_f16(const uint16_t in[4], uint16_t out[4]);
void cmpbep_emu_reduce4_core_f32(const uint32_t in[4], uint32_t out[4]);

/* ---- ldexp: a * 2^n rounded once in modes 0 to 4 --------------------
 * The plain forms use the low 32 bits of n. _clamped: n below -16384 gives
 * a quieted NaN, +-1.0 for an infinity, else the signed zero. _wide also
 * saturates n of 16384 and above: +-1.0 for a zero, else the signed
 * infinity (NaNs quieted). */
uint32_t cmpbep_emu_ldexp_f16(uint32_t a, int64_t n, uint32_t mode);
uint32_t cmpbep_emu_ldexp_f32(uint32_t a, int64_t n, uint32_t mode);
uint64_t cmpbep_emu_ldexp_f64(uint64_t a, int64_t n, uint32_t mode);
uint32_t cmpbep_emu_ldexp_f16_clamped(uint32_t a, int32_t n, uint32_t mode);
uint32_t cmpbep_emu_ldexp_f32_clamped(uint32_t a, int32_t n, uint32_t mode);
uint64_t cmpbep_emu_ldexp_f64_clamped(uint64_t a, int32_t n, uint32_t mode);
uint32_t cmpbep_emu_ldexp_f16_wide(uint32_t a, int32_t n, uint32_t mode);
uint32_t cmpbep_emu_ldexp_f32_wide(uint32_t a, int32_t n, uint32_t mode);
uint64_t cmpbep_emu_ldexp_f64_wide(uint64_t a, int32_t n, uint32_t mode);

/* ---- Filters --------------------------------------------------------- */
/* [-1, 1]; a NaN gives -1.0. */
uint32_t cmpbep_emu_fclamp_m1_1_f16(uint32_t a);
uint32_t cmpbep_emu_fclamp_m1_1_f32(uint32_t a);
uint64_t cmpbep_emu_fclamp_m1_1_f64(uint64_t a);
/* [0, +inf]; every pattern with the sign set (-0 too) and every NaN give +0. */
uint32_t cmpbep_emu_fclamp_0_inf_f16(uint32_t a);
uint32_t cmpbep_emu_fclamp_0_inf_f32(uint32_t a);
uint64_t cmpbep_emu_fclamp_0_inf_f64(uint64_t a);
uint32_t cmpbep_emu_inf_to_max_f16(uint32_t a);
uint32_t cmpbep_emu_inf_to_max_f32(uint32_t a);
uint64_t cmpbep_emu_inf_to_max_f64(uint64_t a);
uint32_t cmpbep_emu_nan_to_zero_f16(uint32_t a);
uint32_t cmpbep_emu_nan_to_zero_f32(uint32_t a);
uint64_t cmpbep_emu_nan_to_zero_f64(uint64_t a);
/* 1 when a is finite, non-zero and not an integer. */
uint32_t cmpbep_emu_is_fractional_f16(uint32_t a);
uint32_t cmpbep_emu_is_fractional_f32(uint32_t a);
uint32_t cmpbep_emu_is_fractional_f64(uint64_t a);

/* ---- Scaled operations: (op) x 2^n with one rounding -----------------
 * n is clamped to [-72, 72] for binary16 and [-512, 512] for binary32 (the
 * scale is applied exactly in the wider format); the binary64 forms take
 * any n and repair the double rounding of a separate scale. */
uint32_t cmpbep_emu_fma_mscale_f16(uint32_t a, uint32_t b, uint32_t c, int32_t n, uint32_t mode, uint32_t payload);
uint32_t cmpbep_emu_fma_mscale_f32(uint32_t a, uint32_t b, uint32_t c, int32_t n, uint32_t mode, uint32_t payload);
uint64_t cmpbep_emu_fma_mscale_f64(uint64_t a, uint64_t b, uint64_t c, int32_t n, uint32_t mode, uint64_t payload);
uint32_t cmpbep_emu_fmul_scale_f16(uint32_t a, uint32_t b, int32_t n, uint32_t mode, uint32_t payload);
uint32_t cmpbep_emu_fmul_scale_f32(uint32_t a, uint32_t b, int32_t n, uint32_t mode, uint32_t payload);
uint64_t cmpbep_emu_fmul_scale_f64(uint64_t a, uint64_t b, int32_t n, uint32_t mode, uint64_t payload);
uint32_t cmpbep_emu_fadd_ascale_f16(uint32_t a, uint32_t b, int32_t n, uint32_t mode, uint32_t payload);
uint32_t cmpbep_emu_fadd_ascale_f32(uint32_t a, uint32_t b, int32_t n, uint32_t mode, uint32_t payload);
uint64_t cmpbep_emu_fadd_ascale_f64(uint64_t a, uint64_t b, int32_t n, uint32_t mode, uint64_t payload);
/* b is ignored (a x 2^n, n unclamped) when it is a zero, infinity or NaN. */
uint32_t cmpbep_emu_fadd_ascale_legacy_f32(uint32_t a, uint32_t b, int32_t n, uint32_t mode, uint32_t payload);
uint64_t cmpbep_emu_fadd_ascale_legacy_f64(uint64_t a, uint64_t b, int32_t n, uint32_t mode, uint64_t payload);
/* Legacy zero rules: zero times infinity returns a; a zero factor makes
 * the fused multiply-add a plain add of a signed zero and c. */
uint32_t cmpbep_emu_fmul_legacy_f32(uint32_t a, uint32_t b, uint32_t mode, uint32_t payload);
uint64_t cmpbep_emu_fmul_legacy_f64(uint64_t a, uint64_t b, uint32_t mode, uint64_t payload);
uint32_t cmpbep_emu_fmul_mscale_f32(uint32_t a, uint32_t b, int32_t n, uint32_t mode, uint32_t payload);
uint64_t cmpbep_emu_fmul_mscale_f64(uint64_t a, uint64_t b, int32_t n, uint32_t mode, uint64_t payload);
uint32_t cmpbep_emu_fma_legacy_f32(uint32_t a, uint32_t b, uint32_t c, uint32_t mode, uint32_t payload);
uint64_t cmpbep_emu_fma_legacy_f64(uint64_t a, uint64_t b, uint64_t c, uint32_t mode, uint64_t payload);
uint32_t cmpbep_emu_fma_mscale_legacy_f32(uint32_t a, uint32_t b, uint32_t c, int32_t n, uint32_t mode,
                                          uint32_t payload);
uint64_t cmpbep_emu_fma_mscale_legacy_f64(uint64_t a, uint64_t b, uint64_t c, int32_t n, uint32_t mode,
                                          uint64_t payload);

/* ---- Range reduction: mantissa and exponent steps ---------------------
 * Mantissas keep the operand's format; zeros and infinities pass the
 * [0.5, 1) steps unchanged. Exponents are 0 for zeros, infinities and NaNs
 * (binary16: a 16-bit value, sign-extended). */
uint32_t cmpbep_emu_frexp_mant_f16(uint32_t a);       /* [0.5, 1) */
uint32_t cmpbep_emu_frexp_mant_f32(uint32_t a);
uint64_t cmpbep_emu_frexp_mant_f64(uint64_t a);
uint32_t cmpbep_emu_frexp_mant_sqrt_f16(uint32_t a);  /* [0.5, 1) or [0.25, 0.5): even power left */
uint32_t cmpbep_emu_frexp_mant_sqrt_f32(uint32_t a);
uint64_t cmpbep_emu_frexp_mant_sqrt_f64(uint64_t a);
uint32_t cmpbep_emu_mant_1_2_f16(uint32_t a);         /* [0.75, 1.5) */
uint32_t cmpbep_emu_mant_1_2_f32(uint32_t a);
uint64_t cmpbep_emu_mant_1_2_f64(uint64_t a);
int32_t cmpbep_emu_frexp_exp_plain_f16(uint32_t a);   /* pairs with frexp_mant */
int32_t cmpbep_emu_frexp_exp_plain_f32(uint32_t a);
int32_t cmpbep_emu_frexp_exp_plain_f64(uint64_t a);
int32_t cmpbep_emu_frexp_exp_f16(uint32_t a);         /* pairs with mant_1_2 */
int32_t cmpbep_emu_frexp_exp_f32(uint32_t a);
int32_t cmpbep_emu_frexp_exp_f64(uint64_t a);
int32_t cmpbep_emu_exp_half_f16(uint32_t a);          /* pairs with frexp_mant_sqrt */
int32_t cmpbep_emu_exp_half_f32(uint32_t a);
int32_t cmpbep_emu_exp_half_f64(uint64_t a);
int32_t cmpbep_emu_exp_neg_f16(uint32_t a);           /* reciprocal */
int32_t cmpbep_emu_exp_neg_f32(uint32_t a);
int32_t cmpbep_emu_exp_neg_f64(uint64_t a);
int32_t cmpbep_emu_exp_neg_half_f16(uint32_t a);      /* reciprocal square root */
int32_t cmpbep_emu_exp_neg_half_f32(uint32_t a);
int32_t cmpbep_emu_exp_neg_half_f64(uint64_t a);
/* Rounded half away from zero to a multiple of 2^k (k modulo the width);
 * infinities and NaNs unchanged. */
uint32_t cmpbep_emu_round_bits_f32(uint32_t a, uint32_t k);
uint64_t cmpbep_emu_round_bits_f64(uint64_t a, uint32_t k);

/* ---- Table steps of the special-function sequences --------------------
 * Each reads a small constant table with the top significand bits of its
 * argument; the calling sequence refines the estimate. */
uint32_t cmpbep_emu_frcp_lut_f32(uint32_t x);                   /* ~2/m, x's sign */
uint32_t cmpbep_emu_frsq_lut_f32(uint32_t x, uint32_t selector); /* ~2/sqrt(m or 2m) */
uint32_t cmpbep_emu_frcp_lut2_f32(uint32_t x);                  /* ~2 m^(-1/3), x's sign */
/* (r0 + (1 - m r0) r0) 2^-e around the estimate r0 of a normal x's
 * significand m, on the host's arithmetic: true with the bits in *r when the
 * host gives the steps' bits, false when the general steps must run. */
bool cmpbep_emu_recip_normal_f32(uint32_t x, uint32_t *r);
uint32_t cmpbep_emu_frcp_lut_f16(uint32_t h);
uint32_t cmpbep_emu_frsq_lut_f16(uint32_t h, uint32_t selector);
uint32_t cmpbep_emu_frcp_f16(uint32_t h);
uint32_t cmpbep_emu_cbrt_scale_f32(uint32_t x);
int32_t cmpbep_emu_cbrt_exp_f32(uint32_t x);
uint32_t cmpbep_emu_atan2_class_f32(uint32_t a, uint32_t b);
uint32_t cmpbep_emu_atan2_class_table_f32(uint32_t a, uint32_t b);
/* Both steps of one pair at once (the class computed once): the class
 * step's word, the table's base angle in *base. */
uint32_t cmpbep_emu_atan2_class_both_f32(uint32_t a, uint32_t b, uint32_t *base);
uint32_t cmpbep_emu_flog_reduce_f32(uint32_t x);
uint32_t cmpbep_emu_flog2_lut_a_f32(uint32_t x); /* -log2 r: full, high part, correction */
/* The table instruction's full -log2 r: lut_a's values, but a negative
 * argument (or -infinity) gives 0x7fd80000 as the high output does. */
uint32_t cmpbep_emu_flog2_table_f32(uint32_t x);
uint32_t cmpbep_emu_flog2_lut_b_f32(uint32_t x);
uint32_t cmpbep_emu_flog2_lut_c_f32(uint32_t x);
uint32_t cmpbep_emu_flog2_lut_d_f32(uint32_t x); /* -ln r: full, high part, correction */
uint32_t cmpbep_emu_flog2_lut_e_f32(uint32_t x);
uint32_t cmpbep_emu_flog2_lut_f_f32(uint32_t x);
uint32_t cmpbep_emu_exp2_frac_lut_f32(uint32_t i);
uint32_t cmpbep_emu_exp2_frac_lut_masked_f32(uint32_t i);
uint32_t cmpbep_emu_exp2_frac_corr_lut_f32(uint32_t i);
uint32_t cmpbep_emu_fsincos_sin_lut_f32(uint32_t t);
uint32_t cmpbep_emu_fsincos_cos_lut_f32(uint32_t t);
uint32_t cmpbep_emu_fsincos_corr_f32(uint32_t t);
uint32_t cmpbep_emu_fsincos_corr_raw_f32(uint32_t t);
uint32_t cmpbep_emu_fsin_lut_f32(uint32_t t);
uint32_t cmpbep_emu_fcos_lut_f32(uint32_t t);
/* k in 0..3; an all-zero window of the table gives 0. */
uint32_t cmpbep_emu_inv_pi_chunk_f32(uint32_t x, uint32_t k);
/* mode 0 pow, 1 pown, 2 powr, 3 rootn (y an integer for 1 and 3); another
 * mode gives 0. The result is final, or a proceed marker for ulp_offset. */
uint32_t cmpbep_emu_pow_special_f32(uint32_t mode, uint32_t x, uint32_t y);
uint32_t cmpbep_emu_ulp_offset_f32(uint32_t v, uint32_t s);
uint32_t cmpbep_emu_cube_face_f32(uint32_t a, uint32_t b, uint32_t c, uint32_t *out_magnitude);
uint32_t cmpbep_emu_cube_sc_select_f32(uint32_t a, uint32_t b, uint32_t face_word);
uint32_t cmpbep_emu_cube_tc_select_f32(uint32_t a, uint32_t b, uint32_t face_word);
/* Vector scaling: a 5-bit scale code (bit 4: some component infinite or
 * NaN; bits 0-3: the largest top exponent bits), the prescale it implies,
 * and a scaled square-and-accumulate. */
uint32_t cmpbep_emu_sumsq_step_f32(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t *out_code);
uint64_t cmpbep_emu_sumsq_step_f64(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint32_t *out_code);
uint32_t cmpbep_emu_sumsq_step_v2f16(uint32_t x0, uint32_t x1, uint32_t b, uint32_t c, uint32_t d, uint32_t e,
                                     uint32_t *out0, uint32_t *out1, uint32_t *out_code);
uint32_t cmpbep_emu_apply_scale_f32(uint32_t a, uint32_t code);
uint64_t cmpbep_emu_apply_scale_f64(uint64_t a, uint32_t code);
void cmpbep_emu_apply_scale_v2f16(uint32_t a, uint32_t b, uint32_t code, uint32_t *out_a, uint32_t *out_b);
int32_t cmpbep_emu_scale_code_exp_f32(uint32_t code);
int64_t cmpbep_emu_scale_code_exp_f64(uint32_t code);
void cmpbep_emu_fadd_apply_scale_f16(uint32_t a, uint32_t b, uint32_t c, uint32_t code, uint32_t *out_c,
                                     uint32_t *out_sum);
void cmpbep_emu_fadd_scale_code_exp_f16(uint32_t a, uint32_t b, uint32_t code, int16_t *out_exponent,
                                        uint32_t *out_sum);

/* ---- The GPU's function sequences --------------------------------------
 * The bits the GPU's instruction sequences give for the transcendental
 * built-ins, step by step over the models above. `precise` picks the
 * second-order term of the accurate sine and cosine; `twice` doubles the
 * arctangent (the arcsine and arccosine use it). */
uint32_t cmpbep_emu_sin_f32(uint32_t x, int precise);
uint32_t cmpbep_emu_cos_f32(uint32_t x, int precise);
uint32_t cmpbep_emu_atan_f32(uint32_t x);
uint32_t cmpbep_emu_atan2_f32(uint32_t y, uint32_t x);
uint32_t cmpbep_emu_atan_core_f32(uint32_t x, int twice);
uint32_t cmpbep_emu_atan2_core_f32(uint32_t y, uint32_t x, int twice);
uint32_t cmpbep_emu_asin_f32(uint32_t x);
uint32_t cmpbep_emu_acos_f32(uint32_t x);
uint32_t cmpbep_emu_exp_f32(uint32_t x);
uint32_t cmpbep_emu_exp2_f32(uint32_t x);
uint32_t cmpbep_emu_log_f32(uint32_t x);
uint32_t cmpbep_emu_sqrt_f32(uint32_t x);
/* The library's further sequences: sin(pi x) (sine != 0) or cos(pi x);
 * the faster e^x and 2^x, log and log2; the faster reciprocal square root
 * and square root; the binary16 ones; the cube root; pow (pow_rules != 0)
 * or powr, whose special step settles signs, zeros, infinities and NaNs. */
uint32_t cmpbep_emu_sincospi_f32(uint32_t x, int sine);
uint32_t cmpbep_emu_sinpi_f32(uint32_t x);
uint32_t cmpbep_emu_cospi_f32(uint32_t x);
uint32_t cmpbep_emu_exp_fast_f32(uint32_t x);
uint32_t cmpbep_emu_exp2_fast_f32(uint32_t x);
uint32_t cmpbep_emu_log_fast_f32(uint32_t x);
uint32_t cmpbep_emu_log2_f32(uint32_t x);
uint32_t cmpbep_emu_rsqrt_fast_f32(uint32_t x);
uint32_t cmpbep_emu_sqrt_fast_f32(uint32_t x);
uint32_t cmpbep_emu_rsqrt_f16(uint32_t h);
uint32_t cmpbep_emu_sqrt_f16(uint32_t h);
uint32_t cmpbep_emu_cbrt_f32(uint32_t x);
uint32_t cmpbep_emu_copysign_f32(uint32_t a, uint32_t b);
uint32_t cmpbep_emu_pow_core_f32(uint32_t x, uint32_t y, int pow_rules);
uint32_t cmpbep_emu_pow_special0_f32(uint32_t x, uint32_t y); /* pow */
uint32_t cmpbep_emu_pow_special2_f32(uint32_t x, uint32_t y); /* powr */

/* ---- The table-function unit ------------------------------------------
 * One-step table functions (a cubic segment picked by the argument's top
 * bits, evaluated in fixed point) and the first and second iterations of
 * the two-step functions. A first iteration writes a record of four lanes
 * {secondary code, value, p, q}; code 0 means the value lane is the result.
 *
 * The reciprocal, reciprocal square root and 2^x segments (coefficient
 * entries 0 to 191) are the hardware's rows, so those functions are the
 * GPU's bit for bit. The other segment tables are fitted to their functions
 * (keeping the hardware's known rows): results agree with the GPU on the
 * known values and come within the fitted error elsewhere, but are not
 * guaranteed bit for bit. Code that must present a value as the GPU's
 * (compiled-code constant folding) checks the function's flag; evaluators
 * that only need a constant may use the unit. */
enum : uint32_t {
    CMPBEP_EMU_LUT_RCP_PROVISIONAL = 0,
    CMPBEP_EMU_LUT_RSQ_PROVISIONAL = 0,
    CMPBEP_EMU_LUT_EXP2_PROVISIONAL = 0,
    CMPBEP_EMU_LUT_SQRT_PROVISIONAL = 1,
    CMPBEP_EMU_LUT_CBRT_PROVISIONAL = 1,
    CMPBEP_EMU_LUT_LOG2_PROVISIONAL = 1,
    CMPBEP_EMU_LUT_ATAN2_PROVISIONAL = 1,
    CMPBEP_EMU_LUT_SIN_PROVISIONAL = 1,
};

int32_t cmpbep_emu_iadd_sat_s32(int32_t a, int32_t b);
/* Fixed-point cubic of coefficient-table entry (0..303) at t's low 20 bits
 * (28 fraction bits); 0 for an entry outside the table. */
int64_t cmpbep_emu_vlut_cubic_eval(uint32_t t, uint32_t entry);
/* log2 of a positive finite non-zero x, 55 fraction bits. */
int64_t cmpbep_emu_vlut_log2_fx(uint32_t x);
uint32_t cmpbep_emu_vlut_rcp_f32(uint32_t x);
uint32_t cmpbep_emu_vlut_rsq_f32(uint32_t x);
uint32_t cmpbep_emu_vlut_sqrt_f32(uint32_t x);
uint32_t cmpbep_emu_vlut_cbrt_f32(uint32_t x);
uint32_t cmpbep_emu_vlut_exp2_f32(uint32_t x);
/* 2^F for F = hi * 2^32 + lo with 32 fraction bits; x gives the specials. */
uint32_t cmpbep_emu_exp2_split_f32(uint32_t lo, int32_t hi, uint32_t x);
uint32_t cmpbep_emu_vlut_log2_f32(uint32_t x);
/* The exponential step: 2^(i / 2^24) for i in signed 8.24 fixed point, x
 * the unscaled argument (a NaN x comes back quieted); an integer part
 * above 127 gives +infinity, below -126 +0 (no denormal results). */
uint32_t cmpbep_emu_fexp_fixed_f32(uint32_t i, uint32_t x);
/* The logarithm-derivative step: log2(m) / (m - 1) for the [1, 2)
 * significand m of a positive normal x; zeros, denormals and +infinity give
 * +infinity, other negatives 0x7fd80000, a NaN is quieted. */
uint32_t cmpbep_emu_flogd_f32(uint32_t x);
uint32_t cmpbep_emu_vlut_rcp_clamp_f32(uint32_t a, uint32_t b);
void cmpbep_emu_vlut_pow_it1_f32(uint32_t x, uint32_t y, uint32_t out[4]);
void cmpbep_emu_vlut_pown_it1_f32(int32_t n, uint32_t x, uint32_t out[4]);
void cmpbep_emu_vlut_powr_it1_f32(uint32_t x, uint32_t y, uint32_t out[4]);
void cmpbep_emu_vlut_pow_log_stage_f32(uint32_t odd, uint32_t abs_x, uint32_t y, uint32_t out[4]);
uint32_t cmpbep_emu_vlut_pow_it2_f32(uint32_t code, uint32_t value, uint32_t lo, uint32_t hi);
uint32_t cmpbep_emu_vlut_pow_it2_mul_f32(uint32_t code, uint32_t value, uint32_t p, uint32_t q);
void cmpbep_emu_vlut_sqrt_it1_f32(uint32_t x, uint32_t out[4]);
uint32_t cmpbep_emu_vlut_sqrt_it2_f32(uint32_t modifier, uint32_t x, uint32_t estimate);
void cmpbep_emu_vlut_div_it1_f32(uint32_t a, uint32_t b, uint32_t out[4]);
uint32_t cmpbep_emu_vlut_div_it2_f32(uint32_t modifier, uint32_t q, uint32_t a, uint32_t b);
uint32_t cmpbep_emu_vlut_div_it2_mul_f32(uint32_t modifier, uint32_t a, uint32_t b, uint32_t r);
void cmpbep_emu_vlut_atan2_it1_f32(uint32_t a, uint32_t b, uint32_t out[4]);
void cmpbep_emu_vlut_atan2pi_it1_f32(uint32_t a, uint32_t b, uint32_t out[4]);
uint32_t cmpbep_emu_vlut_atan2_it2_f32(uint32_t code, uint32_t ratio);
uint32_t cmpbep_emu_vlut_atan2_it2_mul_f32(uint32_t code, uint32_t p, uint32_t q);
/* x as a fraction of a turn (2^64 = one turn); a pattern at most
 * 0xffffffff passes x itself through (infinities, NaNs, |x| < 2^-12). */
uint64_t cmpbep_emu_vlut_sincos_it1_f32(uint32_t x);
uint32_t cmpbep_emu_vlut_sin_it2_f32(uint64_t turns);
uint32_t cmpbep_emu_vlut_cos_it2_f32(uint64_t turns);
uint32_t cmpbep_emu_vlut_sinpi_f32(uint32_t x);
uint32_t cmpbep_emu_vlut_cospi_f32(uint32_t x);
uint32_t cmpbep_emu_vlut_sin_turn_core(uint64_t quarter_turns);

/* Helpers of the unit, on patterns. */
uint32_t cmpbep_emu_clz32(uint32_t v); /* 32 for 0 */
uint32_t cmpbep_emu_clz64(uint64_t v); /* 64 for 0 */
uint32_t cmpbep_emu_isnan_f32(uint32_t a);
uint32_t cmpbep_emu_isinf_f32(uint32_t a);
uint32_t cmpbep_emu_isnan_f64(uint64_t a);
uint32_t cmpbep_emu_isinf_f64(uint64_t a);
uint32_t cmpbep_emu_fabs_bits_f32(uint32_t a);
uint64_t cmpbep_emu_fabs_bits_f64(uint64_t a);
uint64_t cmpbep_emu_copysign_f64(uint64_t magnitude, uint64_t sign);
uint32_t cmpbep_emu_quiet_f32(uint32_t a);
uint32_t cmpbep_emu_vlut_quiet_alt_f32(uint32_t a);
uint64_t cmpbep_emu_quiet_f64(uint64_t a);
uint32_t cmpbep_emu_is_denormal_f32(uint32_t a);
uint32_t cmpbep_emu_is_denormal_f64(uint64_t a);
uint32_t cmpbep_emu_total_order_float_f32(uint32_t a, uint32_t b);
/* b unless a is a NaN and b not; of two NaNs b when totalOrder(a, b). */
uint32_t cmpbep_emu_nan_pick_float_f32(uint32_t a, uint32_t b);
/* As above, the result quieted. */
uint32_t cmpbep_emu_nan_choice_quiet_f32(uint32_t a, uint32_t b);
/* a unless a is a NaN; b when only a is; of two NaNs as above, quieted. */
uint32_t cmpbep_emu_nan_prefer_first_f32(uint32_t a, uint32_t b);

/* ---- The lane-wise table-function evaluator ---------------------------
 * Evaluates function `code` (-10..6, 14..36) on four-lane records a and b
 * into out, with `modifier` a rounding mode 0..3 for the codes that round.
 * Returns 0, or CMPBEP_EMU_LUT_INVALID for an unknown code, modifier or
 * second-iteration code: nothing is written and nothing is reported, the
 * caller treats the instruction as one it cannot evaluate. */
enum : int32_t { CMPBEP_EMU_LUT_INVALID = -1 };
int32_t cmpbep_emu_lut_eval(int32_t code, const uint32_t a[4], const uint32_t b[4], uint32_t out[4],
                            uint32_t modifier);
/* binary64 reciprocal and reciprocal square root at the unit's binary32
 * precision (the low 29 fraction bits are 0). */
uint64_t cmpbep_emu_frcp_f64(uint64_t x);
uint64_t cmpbep_emu_frsq_f64(uint64_t x);

#endif
