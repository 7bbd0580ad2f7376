/* The table-function unit: one-step functions that pick a cubic segment
 * with the argument's top bits and evaluate it in fixed point, and the
 * first and second iterations of division, square root, pow, atan2 and the
 * sine and cosine of any argument. Where the unit uses ordinary binary32
 * or binary64 arithmetic (compares, power-of-two scalings, integer
 * conversions, two divisions) it is the round-to-nearest-even models of
 * this library, never the host's floating point, so every host computes
 * the same bits. */
#include "cmpbe/emul/src/zuno_cmpbe_emul_priv.h"

typedef emup<32> F32;
typedef emup<64> F64;

/* ---- The segment tables (partly fitted; see CMPBEP_EMU_LUT_*_PROVISIONAL) -------- */

struct emup_seg {
    // Coefficients from the cubic term down to the constant. Their scales differ between tables,
    // so a row is meaningful only to the evaluator of its own table.
    int64_t c0, c1, c2, c3;
};

/* The two data files hold the five tables one after the other, in this
 * order: the hardware's coefficient rows first, then the fitted rest. */
#define EMUP_COEF(e, a, b, c, d) {a, b, c, d},
#define EMUP_LOG(e, a, b, c, d) {a, b, c, d},
#define EMUP_ATAN_RAD(e, a, b, c, d) {a, b, c, d},
#define EMUP_ATAN_TURN(e, a, b, c, d) {a, b, c, d},
#define EMUP_SIN(e, a, b, c, d) {a, b, c, d},
// Expands to nothing in the first pass, so these rows do not shift the offsets used below. The
// second pass swaps the roles: EMUP_COEF becomes empty and EMUP_FLOGD yields rows. The first macro
// argument is dropped throughout, so a row's index comes from its place in the file alone.
#define EMUP_FLOGD(e, a, b, c, d)
static const emup_seg emup_rows[] = {
#include "cmpbe/emul/src/zuno_cmpbe_emul_lut_rows.def"
#include "cmpbe/emul/src/zuno_cmpbe_emul_lut_fitted.def"
};
#undef EMUP_COEF
#undef EMUP_FLOGD
#define EMUP_COEF(e, a, b, c, d)
#define EMUP_FLOGD(e, a, b, c, d) {a, b, c, d},
static const emup_seg emup_flogd[16] = {
#include "cmpbe/emul/src/zuno_cmpbe_emul_lut_rows.def"
};
#undef EMUP_FLOGD
#undef EMUP_COEF
#undef EMUP_LOG
#undef EMUP_ATAN_RAD
#undef EMUP_ATAN_TURN
#undef EMUP_SIN

// The sub-tables are found by fixed offsets, so a missing or extra row would shift all tables
// behind it. The assertion checks the total of 571, not the order.
static_assert(sizeof(emup_rows) / sizeof(emup_rows[0]) == 304 + 127 + 38 + 38 + 64, "segment tables");
// Rows 0-63 serve the reciprocal, 64-127 the reciprocal square root, 128-191 2^x, 192-255 the
// square root and 256-303 the cube root.
static const emup_seg *const emup_coef = emup_rows;
static const emup_seg *const emup_log = emup_rows + 304;
static const emup_seg *const emup_atan_rad = emup_rows + 304 + 127;
static const emup_seg *const emup_atan_turn = emup_rows + 304 + 127 + 38;
static const emup_seg *const emup_sin = emup_rows + 304 + 127 + 38 + 38;

/* The leading bits of 1/(2 pi), most significant first (bit 1 of the first
 * word weighs 2^-1): enough for the turn fraction of every binary32. */
static const uint32_t emup_inv_2pi[7] = {0x28be60db, 0x9391054a, 0x7f09d5f4, 0x7d4d3770,
                                         0x36d8a566, 0x4f10e410, 0x7f9458ea};

/* ---- Helpers ------------------------------------------------------------------- */

uint32_t cmpbep_emu_clz32(uint32_t v) { return v ? (uint32_t)__builtin_clz(v) : 32; }
uint32_t cmpbep_emu_clz64(uint64_t v) { return v ? (uint32_t)__builtin_clzll(v) : 64; }
uint32_t cmpbep_emu_isnan_f32(uint32_t a) { return F32::is_nan(a); }
uint32_t cmpbep_emu_isinf_f32(uint32_t a) { return F32::is_inf(a); }
uint32_t cmpbep_emu_isnan_f64(uint64_t a) { return F64::is_nan(a); }
uint32_t cmpbep_emu_isinf_f64(uint64_t a) { return F64::is_inf(a); }
uint32_t cmpbep_emu_fabs_bits_f32(uint32_t a) { return a & 0x7fffffff; }
uint64_t cmpbep_emu_fabs_bits_f64(uint64_t a) { return a & F64::mag_mask; }
uint64_t cmpbep_emu_copysign_f64(uint64_t magnitude, uint64_t sign) { return (magnitude & F64::mag_mask) | (sign & F64::sign); }
uint32_t cmpbep_emu_quiet_f32(uint32_t a) { return F32::is_nan(a) ? a | 0x400000 : a; }
uint32_t cmpbep_emu_vlut_quiet_alt_f32(uint32_t a) { return cmpbep_emu_quiet_f32(a); }
uint64_t cmpbep_emu_quiet_f64(uint64_t a) { return F64::is_nan(a) ? F64::quieted(a) : a; }
uint32_t cmpbep_emu_is_denormal_f32(uint32_t a) { return (a & 0x7fffffff) != 0 && (a & 0x7fffffff) <= 0x7fffff; }
uint32_t cmpbep_emu_is_denormal_f64(uint64_t a) { return F64::mag(a) != 0 && F64::mag(a) <= F64::frac_mask; }
uint32_t cmpbep_emu_total_order_float_f32(uint32_t a, uint32_t b) { return cmpbep_emu_total_order_f32(a, b); }

// Unlike emup_nan_pick, the operands are ordered as they stand, so here the quiet bit takes part
// in the choice between two NaNs. With no NaN at all, b is returned.
uint32_t cmpbep_emu_nan_pick_float_f32(uint32_t a, uint32_t b)
{
    if (!F32::is_nan(a))
        return b;
    if (!F32::is_nan(b))
        return a;
    return cmpbep_emu_total_order_f32(a, b) ? b : a;
}

uint32_t cmpbep_emu_nan_choice_quiet_f32(uint32_t a, uint32_t b)
{
    return cmpbep_emu_quiet_f32(cmpbep_emu_nan_pick_float_f32(a, b));
}

// A first operand that is not a NaN is returned unchanged, even if b is one; b matters only once a
// is a NaN.
uint32_t cmpbep_emu_nan_prefer_first_f32(uint32_t a, uint32_t b)
{
    if (!F32::is_nan(a))
        return a;
    return cmpbep_emu_nan_choice_quiet_f32(a, b);
}

int32_t cmpbep_emu_iadd_sat_s32(int32_t a, int32_t b)
{
    // The sum of two 32-bit values fits in 64 bits, so the clamp sees the exact result.
    int64_t s = (int64_t)a + b;
    return s > INT32_MAX ? INT32_MAX : s < INT32_MIN ? INT32_MIN : (int32_t)s;
}

/* IEEE comparisons and arithmetic in round-to-nearest-even, on patterns. */
static inline bool emup_lt(uint32_t a, uint32_t b) { return cmpbep_emu_flt_f32(a, b) != 0; }
static inline bool emup_eq(uint32_t a, uint32_t b) { return cmpbep_emu_feq_f32(a, b) != 0; }
// The host multiplies when emup_host_exact_f32 accepts the pair; otherwise the product is formed
// wide and narrowed. Two 24-bit significands give at most 48 bits, which fit in binary64's 53, so
// the narrowing can be the one rounding. Both paths must yield the same bits.
static inline uint32_t emup_mul(uint32_t a, uint32_t b)
{
    if (emup_host_exact_f32(a, b))
        return emup_host_bits(emup_host_f32(a) * emup_host_f32(b));
    return cmpbep_emu_cvt_f64_to_f32(cmpbep_emu_fmul_f32_wide(a, b, 0), CMPBEP_ROUND_NEAREST);
}

/* A signed 64-bit integer rounded once to binary32 (nearest even): round
 * to odd into binary64 keeps the sticky bit the second rounding needs. */
static uint32_t emup_s64_to_f32(int64_t v)
{
    // Rounding to odd first is harmless because binary64 has more than two bits beyond binary32's
    // 24. Two roundings to nearest could instead turn a near-tie into a tie.
    return cmpbep_emu_cvt_f64_to_f32(cmpbep_emu_cvt_s64_to_f64_rto(v), CMPBEP_ROUND_NEAREST);
}

/* Moves a positive normal pattern's exponent field down by adj (the
 * fixed-point scalings of the unit's results). */
static inline uint32_t emup_exp_down(uint32_t v, uint32_t adj)
{
    // Zero has no exponent to lower. For the rest, adj must be smaller than the exponent field, or
    // the subtraction borrows into the sign.
    return v ? v - (adj << 23) : 0;
}

/* IEEE binary32 division, round to nearest even. Of two NaNs the
 * dividend is returned (quieted). */
static uint32_t emup_div_f32(uint32_t a, uint32_t b)
{
    uint32_t s = (a ^ b) & 0x80000000;
    if (F32::is_nan(a))
        return a | 0x400000;
    if (F32::is_nan(b))
        return b | 0x400000;
    // The two invalid forms are settled first, so the infinity and zero tests after them may each
    // look at one operand.
    if ((F32::is_inf(a) && F32::is_inf(b)) || (F32::is_zero(a) && F32::is_zero(b)))
        return 0x7fc00000;
    if (F32::is_inf(a) || F32::is_zero(b))
        return s | 0x7f800000;
    if (F32::is_inf(b) || F32::is_zero(a))
        return s;
    int64_t ea, eb;
    uint64_t ma, mb;
    emup_unpack<32>(a, &ea, &ma);
    emup_unpack<32>(b, &eb, &mb);
    ma >>= 62 - 23; /* 24-bit significands */
    mb >>= 62 - 23;
    // A 24-bit significand shifted by 39 fits in 63 bits, and the quotient has far more bits than
    // binary32 needs for rounding.
    uint64_t num = ma << 39; /* quotient of 39 or 40 bits */
    uint64_t q = num / mb, r = num % mb;
    int lead = 63 - emup_clz64(q);
    // The quotient's leading one goes to bit 62 and a nonzero remainder becomes the sticky bit.
    // The shift leaves the low bits empty, so the OR disturbs no quotient bit.
    uint64_t sig = (q << (62 - lead)) | (r != 0);
    // 1 / 1 has lead 39 and exponent 127. 1 / 1.5 has lead 38 and exponent 126, since the quotient
    // lies in [0.5, 1).
    return (uint32_t)emup_round_pack<32>(s, ea - eb + 127 + (lead - 39), sig, CMPBEP_ROUND_NEAREST);
}

/* ---- Cubic segments and result assembly ---------------------------------------------- */

static int64_t emup_cubic(const emup_seg &c, uint32_t t)
{
    // b is a 20-bit offset into the segment, and the other bits of t are ignored. Its powers are
    // truncated at each step, so the order and sizes of the shifts are part of the result and
    // cannot be merged. At b = 0 the sum is c3 * 2^18 and the function returns c3.
    int64_t b = t & 0xfffff;
    int64_t q = ((b >> 10) * c.c0) >> 5;
    int64_t s = ((b >> 5) * (b >> 5)) >> 12;
    return (s * (q + c.c1 * 16) + (b * c.c2) * 2 + c.c3 * (1 << 18)) >> 18;
}

int64_t cmpbep_emu_vlut_cubic_eval(uint32_t t, uint32_t entry)
{
    // An index past the shared table yields 0 instead of reading into the logarithm rows that
    // follow it.
    return entry < 304 ? emup_cubic(emup_coef[entry], t) : 0;
}

/* 2^n times the cubic's value in [1, 2): the implicit bit's carry into the
 * exponent field supplies the bias's last unit; below the normal range the
 * value is shifted into a denormal, truncated. */
static uint32_t emup_assemble(int32_t n, int64_t p)
{
    // p carries its implicit one at bit 28, so p >> 5 has it at bit 23. For n = 0 and p = 2^28 the
    // sum is (126 << 23) + 0x800000 = 0x3f800000, which is 1.0.
    if (n >= -126)
        return (uint32_t)(((uint32_t)(n + 126) << 23) + (uint32_t)(p >> 5));
    // At n = -127 the shift is 6 and p = 2^28 gives 0x400000, or 2^-127; at n = -149 the shift is
    // 28 and leaves the lowest denormal bit.
    uint32_t shift = (uint32_t)(-121 - n);
    return shift >= 63 ? 0 : (uint32_t)(p >> shift);
}

/* The alignment of a denormal: z places below the top fraction bit, and
 * the fraction with its leading one moved to the implicit position. */
static inline uint32_t emup_denormal_z(uint32_t x) { return cmpbep_emu_clz32(x & 0x7fffff) - 9; }
static inline uint32_t emup_denormal_frac(uint32_t x, uint32_t z) { return (x << (z + 1)) & 0x7fffff; }

// Looks up the reciprocal of the fraction and negates the exponent. The fraction is complemented
// first, so fractions near 0 read row 63 and those near the top read row 0.
uint32_t cmpbep_emu_vlut_rcp_f32(uint32_t x)
{
    uint32_t sign = x & 0x80000000, mag = x & 0x7fffffff;
    if (mag == 0)
        return sign | 0x7f800000;
    if (mag == 0x7f800000)
        return sign;
    if (mag > 0x7f800000)
        return x | 0x400000;
    // 0x200000 is 2^-128, so from there down the reciprocal is at least 2^128 and overflows. It
    // also means that a denormal reaching the alignment below has a z of 0 or 1.
    if (mag <= 0x200000)
        return sign | 0x7f800000;
    uint32_t f = x & 0x7fffff, c;
    if (x & 0x7f800000) {
        // The table value's implicit one adds the last exponent unit. For 1.5 the field is 127, c
        // is 125, and the sum gives 126, the exponent of 0.666.
        c = 252 - (mag >> 23);
    } else {
        uint32_t z = emup_denormal_z(x);
        f = emup_denormal_frac(x, z);
        c = z > 0 ? 253 : 252;
    }
    // Above 2^126 (0x7e800000) the reciprocal is denormal: the exponent part is dropped and the
    // significand is shifted by one or two places, truncating.
    uint32_t k = mag <= 0x7e800000 ? 0 : mag <= 0x7effffff ? 1 : 2;
    uint32_t base = k == 0 ? c << 23 : 0;
    uint32_t g = ~f;
    int64_t p = cmpbep_emu_vlut_cubic_eval((g & 0x1ffff) << 3, (g >> 17) & 0x3f);
    return sign | (base + (uint32_t)((p >> 5) >> k));
}

/* The square-root groups' argument: x's low 24 bits (the exponent's
 * parity in bit 23), a denormal aligned with its parity; E and z as the
 * functions use them. */
static uint32_t emup_root_prepare(uint32_t x, int32_t *e, int32_t *z)
{
    uint32_t field = (x >> 23) & 0xff;
    if (field) {
        *e = (int32_t)field;
        *z = 0;
        return x & 0xffffff;
    }
    // For a denormal, both outputs hold z. Its equivalent exponent field is -z, which has the same
    // parity as z, so z & 1 selects the right half of the table.
    uint32_t zz = emup_denormal_z(x);
    *z = (int32_t)zz;
    *e = (int32_t)zz;
    return emup_denormal_frac(x, zz) | (zz & 1) << 23;
}

// Splits x by exponent parity: the parity and five fraction bits choose one of 64 rows, and the
// remaining 18 bits, scaled to 20, are the offset. The zeros must be handled before the sign test
// so that -0 gives -infinity and not a NaN.
uint32_t cmpbep_emu_vlut_rsq_f32(uint32_t x)
{
    if (F32::is_nan(x))
        return x | 0x400000;
    if (x == 0)
        return 0x7f800000;
    if (x == 0x80000000)
        return 0xff800000;
    if (x & 0x80000000)
        return 0x7fd00000;
    if (x == 0x7f800000)
        return 0;
    int32_t e, z;
    uint32_t v = emup_root_prepare(x, &e, &z);
    int64_t p = cmpbep_emu_vlut_cubic_eval((v & 0x3ffff) << 2, 64 + ((v >> 18) & 0x3f));
    // For x = 2 the field is 128 and (378 - 128) >> 1 = 125; the implicit one makes it 126, the
    // exponent of 0.707. For a denormal, z + ((378 - z) >> 1) equals (378 + z) >> 1, the same rule
    // with a field of -z.
    return (uint32_t)(p >> 4) + ((uint32_t)(z + ((378 - e) >> 1)) << 23);
}

uint32_t cmpbep_emu_vlut_sqrt_f32(uint32_t x)
{
    if (F32::is_nan(x))
        return x | 0x400000;
    // Both zeros return themselves, which has to precede the sign test or -0 would become a NaN.
    if (F32::is_zero(x))
        return x;
    if (x & 0x80000000)
        return 0x7fcc0000;
    if (x == 0x7f800000)
        return x;
    int32_t e, z;
    uint32_t v = emup_root_prepare(x, &e, &z);
    int64_t p = cmpbep_emu_vlut_cubic_eval((v & 0x3ffff) << 2, 192 + ((v >> 18) & 0x3f));
    // For x = 4 the field is 129, (129 + 125) >> 1 = 127, and the implicit one gives 128, the
    // exponent of 2. For a denormal the subtraction of z turns the formula into that of an
    // equivalent field of -z.
    return (uint32_t)(p >> 4) + ((uint32_t)(((e + 125) >> 1) - z) << 23);
}

uint32_t cmpbep_emu_vlut_cbrt_f32(uint32_t x)
{
    // Offset of the 16-row block for each remainder of the exponent modulo 3; the blocks are not
    // stored in remainder order.
    static const uint32_t group[3] = {0, 32, 16};
    if (F32::is_zero(x) || F32::is_inf(x))
        return x;
    if (F32::is_nan(x))
        return x | 0x400000;
    uint32_t f = x & 0x7fffff;
    int32_t e = (int32_t)((x >> 23) & 0xff), z = 0;
    if (e == 0) {
        z = (int32_t)emup_denormal_z(x);
        f = emup_denormal_frac(x, (uint32_t)z);
        // The equivalent field is -z, and 2z has the same remainder modulo 3 while staying
        // nonnegative. Subtracting z from the divided exponent at the end undoes the added 3z.
        e = 2 * z;
    }
    /* floor((E' - 1) / 3) for E' of 0 to 255 (-1 at 0). */
    int32_t xe = 84 + (e == 0 ? -1 : (e - 1) / 3);
    int64_t p = cmpbep_emu_vlut_cubic_eval((f & 0x7ffff) << 1, 256 + group[e % 3] + ((f >> 19) & 0xf));
    // For 8.0 the field is 130, so xe = 84 + 43 = 127, and the implicit one gives 128, the
    // exponent of 2. The sign is copied because the cube root is odd.
    return (x & 0x80000000) | ((uint32_t)(p >> 4) + ((uint32_t)(xe - z) << 23));
}

uint32_t cmpbep_emu_vlut_exp2_f32(uint32_t x)
{
    if ((x & 0x7f800000) == 0)
        return 0x3f800000; /* zeros and denormals */
    if (F32::is_nan(x))
        return x | 0x400000;
    // +infinity leaves here and -infinity at the next test, so only finite values reach the
    // fixed-point conversion.
    if (!emup_lt(x, 0x43000000))
        return 0x7f800000; /* x >= 128 */
    if (emup_lt(x, 0xc3150000))
        return 0; /* x < -149 */
    // Turns x into fixed point with 26 fraction bits: six to choose the segment and 20 for the
    // offset. Truncation toward zero sends tiny arguments of either sign to 0, hence to 2^0.
    uint64_t scaled = cmpbep_emu_ldexp_f64(cmpbep_emu_cvt_f32_to_f64(x), 26, CMPBEP_ROUND_NEAREST);
    int64_t f = cmpbep_emu_cvt_f64_to_s64(scaled, CMPBEP_ROUND_ZERO);
    // The arithmetic shift floors, so the fraction is nonnegative. For x = -0.5, f is -2^25, n is
    // -1 and the segment bits are 32: the result is 2^-1 times 2^0.5.
    int64_t n = f >> 26;
    if (n > 127)
        return 0x7f800000;
    if (n < -149)
        return 0;
    int64_t p = cmpbep_emu_vlut_cubic_eval((uint32_t)(f & 0xfffff), 128 + (uint32_t)((f >> 20) & 0x3f));
    return emup_assemble((int32_t)n, p);
}

// Evaluates 2^(hi + lo / 2^32). x is the original argument and serves only to recognize a NaN or
// infinity, for which the fixed-point pair carries no usable value; those tests therefore come
// before the range checks on hi.
uint32_t cmpbep_emu_exp2_split_f32(uint32_t lo, int32_t hi, uint32_t x)
{
    if (F32::is_nan(x))
        return x | 0x400000;
    if (F32::is_inf(x))
        return (x & 0x80000000) ? 0 : 0x7f800000;
    if (hi > 127)
        return 0x7f800000;
    if (hi < -149)
        return 0;
    int64_t f = (int64_t)((uint64_t)(uint32_t)hi << 32 | lo);
    // The top six bits of lo select the row, the next 20 are the offset, and the low six are
    // dropped.
    int64_t p = cmpbep_emu_vlut_cubic_eval((uint32_t)((f >> 6) & 0xfffff), 128 + (uint32_t)((f >> 26) & 0x3f));
    return emup_assemble(hi, p);
}

uint32_t cmpbep_emu_fexp_fixed_f32(uint32_t i, uint32_t x)
{
    if (F32::is_nan(x))
        return x | 0x400000;
    // i is signed fixed point with 24 fraction bits. Results below the normal range become 0 here,
    // although cmpbep_emu_exp2_split_f32 would produce denormals down to n = -149.
    int32_t n = (int32_t)i >> 24;
    if (n > 127)
        return 0x7f800000;
    if (n < -126)
        return 0;
    /* The top of the last segment carries into the infinity pattern. */
    return cmpbep_emu_exp2_split_f32((i & 0xffffff) << 8, n, 0);
}

uint32_t cmpbep_emu_flogd_f32(uint32_t x)
{
    if (F32::is_nan(x))
        return x | 0x400000;
    if ((x & 0x7f800000) == 0 || x == 0x7f800000)
        return 0x7f800000; /* zeros, denormals, +infinity */
    if (x & 0x80000000)
        return 0x7fd80000;
    // The top four fraction bits choose one of 16 rows, and the other 19 are scaled to the cubic's
    // 20-bit offset. x's exponent plays no part.
    int64_t p = emup_cubic(emup_flogd[(x >> 19) & 0xf], (x & 0x7ffff) << 1);
    // The exponent field is fixed at 127, so the result lies in [1, 2).
    return (uint32_t)((p >> 5) & 0x7fffff) | 0x3f800000;
}

/* ---- log2 ------------------------------------------------------------------------------ */

int64_t cmpbep_emu_vlut_log2_fx(uint32_t x)
{
    // Returns log2 of a positive finite x as a signed integer with 55 fraction bits: the exponent
    // supplies the integer part and a segment cubic the fraction. Segments are narrow at both ends
    // of the fraction range, since log2 passes through zero at x = 1, where m is near 0 with e = 0
    // or near the top with e = -1.
    int32_t e;
    uint32_t m;
    if (x & 0x7f800000) {
        e = (int32_t)((x >> 23) & 0xff) - 127;
        m = x & 0x7fffff;
    } else {
        uint32_t lz = cmpbep_emu_clz32(x & 0x7fffffff);
        if (lz == 32)
            return 0; /* not a valid argument */
        // A denormal's leading one is bit 31 - lz, worth 2^(-118 - lz). For the pattern 1, lz is
        // 31 and e is -149.
        e = -118 - (int32_t)lz;
        m = (x << (lz - 8)) & 0x7fffff;
    }
    uint32_t entry, h;
    int64_t t;
    bool complement = false;
    // Whatever the segment's width, the offset is scaled to 19 bits; h is the extra right shift
    // that goes with the row's scale.
    if (m <= 0x7fff) {
        entry = m >> 13, t = (int64_t)(m & 0x1fff) << 6, h = 4;
    } else if (m <= 0x19ffff) {
        entry = (m >> 15) + 4, t = (int64_t)(m & 0x7fff) << 4, h = 2;
    } else if (m <= 0x75ffff) {
        entry = (m >> 17) + 44, t = (int64_t)(m & 0x1ffff) << 2, h = 0;
    } else if (m <= 0x7f7fff) {
        entry = ((m >> 15) & 0x1f) + 92, t = (int64_t)(m & 0x7fff) << 4, h = 2;
    } else if (m <= 0x7fcfff) {
        entry = ((m >> 13) & 3) + 124, t = (int64_t)(m & 0x1fff) << 6, h = 4;
    } else if (m <= 0x7ffe00) {
        // Just below a power of two the fraction is close to 1, so the table gives the small
        // distance to 1 instead, measured from the upper end.
        entry = 4, t = (int64_t)((0x800000 - m) & 0x3fff) << 5, h = 4, complement = true;
    } else {
        entry = 56, t = (int64_t)((0x800000 - m) & 0x1ff) << 10, h = 9, complement = true;
    }
    const emup_seg &c = emup_log[entry];
    int64_t s = (t * t) >> 10;
    // The intermediate is cut to 32 bits with wraparound before the multiplication, and c1 is
    // subtracted, unlike in emup_cubic.
    int64_t u = (int64_t)(int32_t)(uint32_t)(((c.c0 * t) >> 18) - c.c1);
    int64_t r = t * c.c2 + ((s * u) >> 12);
    r = (r >> h) + c.c3 * 4;
    const int64_t frac_mask = ((int64_t)1 << 55) - 1;
    // Flipping the 55 bits gives the all-ones value minus r, one unit short of 1 - r.
    if (complement)
        r ^= frac_mask;
    r &= frac_mask;
    // The fraction stays nonnegative, so negative logs come from the exponent: for 0.75, -1 +
    // 0.585 = -0.415. Working unsigned avoids shifting a negative value.
    return (int64_t)((uint64_t)r + ((uint64_t)(int64_t)e << 55));
}

uint32_t cmpbep_emu_vlut_log2_f32(uint32_t x)
{
    if (F32::is_nan(x))
        return x | 0x400000;
    // An exact 1 returns +0 without consulting the table.
    if (x == 0x3f800000)
        return 0;
    if (F32::is_zero(x))
        return 0xff800000;
    if (x & 0x80000000)
        return 0x7fd80000;
    if (x == 0x7f800000)
        return x;
    // Both conversions round to nearest here, so emup_s64_to_f32, which goes through round-to-odd,
    // is no bit-for-bit replacement.
    uint64_t l = cmpbep_emu_cvt_s64_to_f64(cmpbep_emu_vlut_log2_fx(x), CMPBEP_ROUND_NEAREST);
    return cmpbep_emu_cvt_f64_to_f32(cmpbep_emu_ldexp_f64(l, -55, CMPBEP_ROUND_NEAREST), CMPBEP_ROUND_NEAREST);
}

uint32_t cmpbep_emu_vlut_rcp_clamp_f32(uint32_t a, uint32_t b)
{
    uint32_t r = cmpbep_emu_vlut_rcp_f32(a), c = b & 0x7fffffff;
    // The reciprocal is limited to [-|b|, |b|]. A NaN in a alone gives the lower bound -|b|; a NaN
    // in b alone leaves the reciprocal unlimited.
    if (F32::is_nan(a))
        return F32::is_nan(b) ? cmpbep_emu_nan_choice_quiet_f32(a, b) : c | 0x80000000;
    if (F32::is_nan(c))
        return r;
    if (emup_lt(r, c | 0x80000000))
        return c | 0x80000000;
    return emup_lt(c, r) ? c : r;
}

/* ---- pow ------------------------------------------------------------------------------- */

static inline void emup_record(uint32_t out[4], uint32_t code, uint32_t value, uint32_t p, uint32_t q)
{
    // The record links the two iterations. Code 0 means that `value` is the finished result; 1 is
    // a division, 2 a square root, 8-23 arctangents, 32-35 a general power and 43-46 powers with a
    // shortcut. For the multi-step codes p and q are usually the factors to be multiplied in
    // between.
    out[0] = code, out[1] = value, out[2] = p, out[3] = q;
}

/* y's integer class: 0 not an integer, 1 even, 2 odd. */
static uint32_t emup_integer_class(uint32_t y)
{
    uint32_t e = (y >> 23) & 0xff;
    if (e <= 126)
        return 0;
    // From 2^25 up, the lowest stored bit is worth at least 4, so the number is even. Infinities
    // also fall in this class.
    if (e > 151)
        return 1;
    uint32_t sh = e - 127;
    if (y & (0x7fffffu >> sh))
        return 0;
    // Tests the bit worth one unit. For 3.0, sh is 1 and bit 22 is set, so it is odd. For 1.0 the
    // tested bit is the lowest exponent bit, which is set since 127 is odd.
    return (sh <= 23 && (y & (0x800000u >> sh))) ? 2 : 1;
}

// Prepares y * log2(abs_x) as two 32-bit factors whose product has 55 fraction bits. The sign of
// the product goes into the code, and y's exponent is folded into the log. For y = 3 and a log of
// 2^55 (one), g is 2^25 and p is 0xc0000000, so the product is 3 * 2^55.
void cmpbep_emu_vlut_pow_log_stage_f32(uint32_t odd, uint32_t abs_x, uint32_t y, uint32_t out[4])
{
    int64_t l = cmpbep_emu_vlut_log2_fx(abs_x);
    // A negative log is replaced by its ones' complement, which is one unit less than its
    // magnitude.
    uint64_t lm = (uint64_t)(l ^ (l >> 63));
    int32_t d = (int32_t)((y >> 23) & 0xff);
    bool y_neg = (y >> 31) != 0, y_pos = !y_neg && (y & 0x7fffffff) != 0;
    uint32_t sign = odd ? 0x80000000 : 0;
    uint64_t g;
    if (d > 125) {
        uint32_t sh = (uint32_t)(d - 126);
        // If scaling pushes bits out of the 64, the exponent |y * log2| is at least 256, far
        // beyond overflow or underflow, so the result is infinity or zero at once. The tests on sh
        // avoid shift counts of 64.
        if (sh >= 64 ? lm != 0 : (sh && (lm >> (64 - sh)) != 0)) {
            bool same = (l < 0 && y_neg) || (l >= 0 && y_pos);
            emup_record(out, 0, sign | (same ? 0x7f800000u : 0u), 0, 0);
            return;
        }
        g = (lm << sh) >> 32;
    } else {
        uint32_t sh = (uint32_t)(126 - d);
        g = sh >= 64 ? 0 : (lm >> sh) >> 32;
    }
    bool positive = (l > 0 && y_pos) || (l < 0 && y_neg);
    // Codes 32 and 33 stand for a positive and a nonpositive exponent; adding 2 marks a negative
    // result.
    uint32_t code = (positive ? 32 : 33) + (odd ? 2 : 0);
    emup_record(out, code, y, ((y << 8) & 0x7fffffff) | 0x80000000, (uint32_t)g);
}

void cmpbep_emu_vlut_pow_it1_f32(uint32_t x, uint32_t y, uint32_t out[4])
{
    // A base of 1 or a zero exponent gives 1 even when the other operand is a NaN, so this must
    // precede the NaN test.
    if (x == 0x3f800000 || F32::is_zero(y))
        return emup_record(out, 0, 0x3f800000, 0, 0);
    if (F32::is_nan(x) || F32::is_nan(y))
        return emup_record(out, 0, cmpbep_emu_nan_pick_float_f32(x, y) | 0x400000, 0, 0);
    uint32_t cls = emup_integer_class(y);
    bool odd_int = cls == 2;
    uint32_t a = x & 0x7fffffff, ay = y & 0x7fffffff, xs = x & 0x80000000;
    bool y_pos = emup_lt(0, y);
    if (a == 0)
        return emup_record(out, 0, y_pos ? (odd_int ? x : 0) : (odd_int ? xs | 0x7f800000 : 0x7f800000), 0, 0);
    if (a == 0x7f800000)
        return emup_record(out, 0, y_pos ? (odd_int ? x : 0x7f800000) : (odd_int ? xs : 0), 0, 0);
    // Exponents this large are even integers or infinities, so a negative base loses its sign and
    // only the comparison of |x| with 1 matters.
    if (emup_lt(0x4f000000, ay)) { /* |y| > 2^31 */
        uint32_t v;
        if (a == 0x3f800000)
            v = 0x3f800000;
        else if (emup_lt(0x3f800000, a))
            v = y_pos ? 0x7f800000 : 0;
        else
            v = y_pos ? 0 : 0x7f800000;
        return emup_record(out, 0, v, 0, 0);
    }
    if (xs && cls == 0)
        return emup_record(out, 0, 0x7fe80000, 0, 0);
    // With +1 already handled, this is x = -1 with an integer y.
    if (a == 0x3f800000)
        return emup_record(out, 0, odd_int ? 0xbf800000 : 0x3f800000, 0, 0);
    // |log2 x| is below 2^8, so the product stays under 2^-24. Negative bases are gone by now, as
    // such a y is not an integer.
    if (emup_lt(ay, 0x2f800000)) /* |y| < 2^-32 */
        return emup_record(out, 0, 0x3f800000, 0, 0);
    // The exponents 2, 0.5, -1 and -0.5 bypass the logarithm: the second iteration answers them by
    // a multiplication, square root, reciprocal or reciprocal square root of x.
    switch (y) {
    case 0x40000000: return emup_record(out, 43, x, 0, 0);
    case 0x3f000000: return emup_record(out, 44, x, 0, 0);
    case 0xbf800000: return emup_record(out, 45, x, 0, 0);
    case 0xbf000000: return emup_record(out, 46, x, 0, 0);
    default: break;
    }
    cmpbep_emu_vlut_pow_log_stage_f32(xs && odd_int, a, y, out);
}

void cmpbep_emu_vlut_powr_it1_f32(uint32_t x, uint32_t y, uint32_t out[4])
{
    if (F32::is_nan(x))
        return emup_record(out, 0, x, 0, 0);
    // -0 is not less than zero and passes on to the zero case. A negative x is answered before y
    // is looked at, even if y is a NaN.
    if (emup_lt(x, 0))
        return emup_record(out, 0, 0x7fe80000, 0, 0);
    if (F32::is_nan(y))
        return emup_record(out, 0, y, 0, 0);
    bool y_pos = emup_lt(0, y), y_neg = emup_lt(y, 0);
    // A zero or infinite base with a zero exponent gives a NaN here, where
    // cmpbep_emu_vlut_pow_it1_f32 returns 1. The same holds for base 1 with an infinite exponent.
    if (F32::is_zero(x))
        return emup_record(out, 0, y_pos ? 0 : y_neg ? 0x7f800000 : 0x7fe80000, 0, 0);
    if (x == 0x7f800000)
        return emup_record(out, 0, y_pos ? 0x7f800000 : y_neg ? 0 : 0x7fe80000, 0, 0);
    if (x == 0x3f800000)
        return emup_record(out, 0, F32::is_inf(y) ? 0x7fe80000 : 0x3f800000, 0, 0);
    uint32_t ay = y & 0x7fffffff;
    if (emup_lt(ay, 0x2f800000))
        return emup_record(out, 0, 0x3f800000, 0, 0);
    if (!emup_lt(ay, 0x4f000000)) { /* |y| >= 2^31 */
        bool below_one = emup_lt(x, 0x3f800000);
        // x is not 1 at this point. A base below 1 with a positive exponent, or above 1 with a
        // negative one, tends to zero; the other two pairings tend to infinity.
        return emup_record(out, 0, (below_one == y_pos) ? 0 : 0x7f800000, 0, 0);
    }
    switch (y) {
    case 0x40000000: return emup_record(out, 43, x, 0, 0);
    case 0xbf800000: return emup_record(out, 45, x, 0, 0);
    case 0xbf000000: return emup_record(out, 46, x, 0, 0);
    case 0x3f000000: return emup_record(out, 44, x, 0, 0);
    default: break;
    }
    cmpbep_emu_vlut_pow_log_stage_f32(0, x, y, out);
}

void cmpbep_emu_vlut_pown_it1_f32(int32_t n, uint32_t x, uint32_t out[4])
{
    bool odd = (n & 1) != 0;
    // Covers n = 0 for a NaN base too, which is why it comes before the NaN test.
    if (x == 0x3f800000 || n == 0)
        return emup_record(out, 0, 0x3f800000, 0, 0);
    if (F32::is_nan(x))
        return emup_record(out, 0, x, 0, 0);
    if (x == 0xbf800000)
        return emup_record(out, 0, odd ? 0xbf800000 : 0x3f800000, 0, 0);
    uint32_t xs = x & 0x80000000;
    if (F32::is_zero(x))
        return emup_record(out, 0, n > 0 ? (odd ? x : 0) : (odd ? xs | 0x7f800000 : 0x7f800000), 0, 0);
    if (F32::is_inf(x))
        return emup_record(out, 0, n < 0 ? 0 : (xs && !odd) ? 0x7f800000 : x, 0, 0);
    int64_t l = cmpbep_emu_vlut_log2_fx(x & 0x7fffffff);
    bool neg_odd = odd && xs;
    // Unsigned negation gives 2^31 for the smallest n, which has no signed counterpart.
    uint32_t big_n = n < 0 ? 0u - (uint32_t)n : (uint32_t)n;
    uint32_t k = cmpbep_emu_clz32(big_n);
    uint64_t lm = (uint64_t)(l < 0 ? ~l : l);
    // n is normalized to bit 31 by k places and the log is raised by 32 - k, so the product of the
    // two factors is lm * |n| with 55 fraction bits, less what the truncation to 32 bits drops. As
    // n is nonzero, sh runs from 1 to 32.
    uint32_t sh = 32 - k;
    if (sh && (lm >> (64 - sh)) != 0) {
        bool same = (n < 0 && l < 0) || (n > 0 && l >= 0);
        return emup_record(out, 0, (neg_odd ? 0x80000000u : 0u) | (same ? 0x7f800000u : 0u), 0, 0);
    }
    uint64_t g = (lm << sh) >> 32;
    bool same = l != 0 && ((l > 0) == (n > 0));
    uint32_t code = (same ? 32 : 33) + (neg_odd ? 2 : 0);
    emup_record(out, code, (uint32_t)n, big_n << k, (uint32_t)g);
}

uint32_t cmpbep_emu_vlut_pow_it2_f32(uint32_t code, uint32_t value, uint32_t lo, uint32_t hi)
{
    uint64_t prod = (uint64_t)hi << 32 | lo;
    uint32_t c = code & 0x3f;
    switch (c) {
    case 32:
    case 34: {
        // The product's 55 fraction bits are cut to the 26 that the 2^x segments take, and the
        // part above them is the result's exponent.
        uint64_t v = prod >> 29; /* 26 fraction bits */
        uint64_t n = v >> 26;
        uint32_t sign = c == 34 ? 0x80000000 : 0;
        if (n > 127)
            return sign | 0x7f800000;
        int64_t p = cmpbep_emu_vlut_cubic_eval((uint32_t)(v & 0xfffff), 128 + (uint32_t)((v >> 20) & 0x3f));
        return sign | (((uint32_t)(n + 126) << 23) + (uint32_t)(p >> 5));
    }
    case 33:
    case 35: {
        // Negated before the split so that the shift floors: an exponent of -1.5 gives n = -2 and
        // the fraction 0.5, which is 2^-2 * 2^0.5. Denormal results are left to emup_assemble.
        int64_t w = -(int64_t)(prod >> 29);
        int64_t n = w >> 26;
        uint32_t sign = c == 35 ? 0x80000000 : 0;
        if (n < -149)
            return sign;
        int64_t p = cmpbep_emu_vlut_cubic_eval((uint32_t)(w & 0xfffff), 128 + (uint32_t)((w >> 20) & 0x3f));
        return sign | emup_assemble((int32_t)n, p);
    }
    case 43: return emup_mul(value, value);
    case 44: return cmpbep_emu_vlut_sqrt_f32(value);
    case 45: return cmpbep_emu_vlut_rcp_f32(value);
    case 46: return cmpbep_emu_vlut_rsq_f32(value);
    default: return 0;
    }
}

uint32_t cmpbep_emu_vlut_pow_it2_mul_f32(uint32_t code, uint32_t value, uint32_t p, uint32_t q)
{
    uint64_t prod = (uint64_t)p * q;
    return cmpbep_emu_vlut_pow_it2_f32(code, value, (uint32_t)prod, (uint32_t)(prod >> 32));
}

/* ---- Square root and division iterations ------------------------------------------------ */

void cmpbep_emu_vlut_sqrt_it1_f32(uint32_t x, uint32_t out[4])
{
    // Special cases finish here with code 0. Other arguments hand x and the table's approximation
    // to the second iteration, which corrects the last place.
    if (F32::is_nan(x))
        return emup_record(out, 0, x | 0x400000, 0, 0);
    if (F32::is_zero(x))
        return emup_record(out, 0, x, 0, 0);
    if (x & 0x80000000)
        return emup_record(out, 0, 0x7fcc0000, 0, 0);
    if (x == 0x7f800000)
        return emup_record(out, 0, 0x7f800000, 0, 0);
    emup_record(out, 2, x, cmpbep_emu_vlut_sqrt_f32(x), 0);
}

uint32_t cmpbep_emu_vlut_sqrt_it2_f32(uint32_t modifier, uint32_t x, uint32_t y)
{
    /* x's bits below the square's precision, aligned to bits 23-26. */
    uint32_t xb;
    // These shifts match the denormal range: x * 2^-149 aligned with the square is x << 25, of
    // which two bits fall below bit 27. Below 0x200000 the alignment is larger still and
    // contributes nothing there.
    if (x < 0x200000)
        xb = 0;
    else if (x < 0x800000)
        xb = (x & 3) << 25;
    else if (!(((x >> 23) & 0xff) & 1))
        xb = (x & 7) << 24;
    else
        xb = (x & 0xf) << 23;
    // y is at most about a unit away, so its square and x differ by little and the low 27 bits
    // suffice; bit 26 acts as the sign of the difference. Wraparound in the 32-bit square is
    // therefore harmless.
    uint32_t yy = (y & 0x7fffff) | 0x800000;
    // For rounding to nearest, the midpoints around y have the squares y*y - y and y*y + y, to
    // within 1/4, so yy is the margin. The directed modes test y*y itself with a margin of 1.
    uint32_t e = modifier >= 3 ? yy : 1;
    uint32_t sq = yy * yy; /* wraps */
    uint32_t r;
    // Modifier 0 can only step up, 1 and 2 can only step down, and 3 or more can do either.
    if (!((sq - e - xb) & (1u << 26)) && modifier != 0)
        r = y - 1;
    else if (((sq - xb + e) & (1u << 26)) && modifier != 1 && modifier != 2)
        r = y + 1;
    else
        r = y;
    return cmpbep_emu_quiet_f32(r);
}

void cmpbep_emu_vlut_div_it1_f32(uint32_t a, uint32_t b, uint32_t out[4])
{
    uint32_t s = (a ^ b) & 0x80000000;
    if (F32::is_nan(a) || F32::is_nan(b))
        return emup_record(out, 0, cmpbep_emu_nan_choice_quiet_f32(a, b), 0, 0);
    bool ia = F32::is_inf(a), ib = F32::is_inf(b), za = F32::is_zero(a), zb = F32::is_zero(b);
    if (ia && ib)
        return emup_record(out, 0, 0x7fe40000, 0, 0);
    if (za && zb)
        return emup_record(out, 0, 0x7fd40000, 0, 0);
    if (ia || zb)
        return emup_record(out, 0, s | 0x7f800000, 0, 0);
    if (ib || za)
        return emup_record(out, 0, s, 0, 0);
    /* A common power of two that brings operands near the ends of the range
     * (and denormals) to where the second iteration's remainder is exact. */
    int32_t ea = (int32_t)((a >> 23) & 0xff), eb = (int32_t)((b >> 23) & 0xff);
    // The exponent of the quotient, one lower when a's fraction is the smaller. The range tested
    // next is the one in which the second iteration does not decide overflow or underflow from the
    // exponents alone, so scaling matters only there.
    int32_t n = ea - eb - ((a & 0x7fffff) < (b & 0x7fffff) ? 1 : 0);
    int32_t k = 0;
    if (n >= -150 && n <= 127) {
        bool have_low = false, have_high = false;
        int32_t low = 0, high = 0;
        const uint32_t ops[2] = {a, b};
        for (uint32_t v : ops) {
            int32_t e = (int32_t)((v >> 23) & 0xff), prop;
            // Proposes a shift that brings the operand inside the range: a denormal goes to field
            // 18, a small normal to 17, a large one to 223. The pattern 1 gives 18 + 22 = 40, and
            // 2^-149 becomes 2^-109.
            if (e == 0)
                prop = 18 + (int32_t)cmpbep_emu_clz32((v & 0x7fffff) << 9);
            else if (e <= 16)
                prop = 17 - e;
            else if (e >= 224)
                prop = 223 - e;
            else
                continue;
            if (e <= 16)
                low = have_low ? (prop > low ? prop : low) : prop, have_low = true;
            else
                high = have_high ? (prop < high ? prop : high) : prop, have_high = true;
        }
        // The strongest upward scaling has precedence over any downward one. The same k goes to
        // both operands, so the quotient is unchanged.
        k = have_low ? low : have_high ? high : 0;
    }
    uint32_t as = cmpbep_emu_ldexp_f32(a, k, CMPBEP_ROUND_NEAREST);
    uint32_t bs = cmpbep_emu_ldexp_f32(b, k, CMPBEP_ROUND_NEAREST);
    emup_record(out, 1, as, bs, cmpbep_emu_vlut_rcp_f32(bs));
}

uint32_t cmpbep_emu_vlut_div_it2_f32(uint32_t m, uint32_t q, uint32_t a, uint32_t b)
{
    // Indexed by rounding mode. Mode 0 moves toward +infinity, 1 toward -infinity and 2 toward
    // zero, as the choice between infinity and the largest finite value shows; the last two
    // entries overflow to infinity.
    static const uint32_t over_pos[5] = {0x7f800000, 0x7f7fffff, 0x7f7fffff, 0x7f800000, 0x7f800000};
    static const uint32_t over_neg[5] = {0xff7fffff, 0xff800000, 0xff7fffff, 0xff800000, 0xff800000};
    static const uint32_t under_pos[5] = {0x00000001, 0, 0, 0, 0};
    static const uint32_t under_neg[5] = {0x80000000, 0x80000001, 0x80000000, 0x80000000, 0x80000000};
    if (m > 4)
        m = CMPBEP_ROUND_NEAREST;
    // The implicit one is set unconditionally, so a and b must be the scaled, normal operands
    // written by the first iteration.
    uint32_t ma = (a & 0x7fffff) | 0x800000, mb = (b & 0x7fffff) | 0x800000;
    int32_t ea = (int32_t)((a >> 23) & 0xff), eb = (int32_t)((b >> 23) & 0xff);
    // The exact quotient's exponent field, taken from the operands and not from the approximation
    // q, which may have slipped into a neighbouring power of two.
    int32_t g = ea - eb - (ma < mb ? 1 : 0) + 127;
    uint32_t s = q >> 31;
    if (g > 254)
        return s ? over_neg[m] : over_pos[m];
    if (g < -23)
        return s ? under_neg[m] : under_pos[m];
    int32_t eq = (int32_t)((q >> 23) & 0xff);
    uint32_t qp, mq;
    if (g <= 0 || eq == g) {
        qp = q;
        if (eq == 0) {
            g = 1;
            mq = q & 0x7fffff;
        } else {
            g = eq;
            mq = (q & 0x7fffff) | 0x800000;
        }
    } else {
        // If q landed in the wrong power of two, it is replaced by the nearest end of the right
        // one: fraction zero if it was too low, all ones if too high.
        qp = (q & 0x80000000) | (uint32_t)g << 23 | (eq < g ? 0 : 0x7fffff);
        mq = (qp & 0x7fffff) | 0x800000;
    }
    uint32_t p = qp & 1, d, w0, w1;
    // d shifts the remainder so that zero falls between the thresholds used below, and the weights
    // break ties. With m = 3 the parity p enters both weights, which sends a tie to the even
    // pattern.
    switch (m) {
    case 0: d = (s ? 6 : 8) * mb, w0 = w1 = s; break;
    case 1: d = (s ? 8 : 6) * mb, w0 = w1 = 1 - s; break;
    case 2: d = 6 * mb, w0 = w1 = 1; break;
    case 3: d = 7 * mb, w0 = p, w1 = 1 - p; break;
    default: d = 7 * mb, w0 = w1 = 1; break;
    }
    int32_t t = ea + 151 - eb - g;
    uint32_t at = t < 0 || t >= 64 ? 0 : (uint32_t)((uint64_t)ma << t);
    // Twice the remainder plus the offset, modulo 2^32. The true value is small, so the wraparound
    // of both products cancels. In the normal case t is 24, the doubled alignment of a 24-bit
    // quotient.
    uint32_t r = at - 2 * mb * mq + d;
    uint32_t r0 = r + w0, r1 = r + w1;
    // The two counts interleave the thresholds 2, 4, ... 12 times mb, and each step of 2 * mb is
    // one unit of the quotient. Their sum of 0 to 6 corrects qp by -3 to +3. With m = 3 and an
    // exact qp, r is 7 * mb, the counts are 1 and 2, and qp stays.
    uint32_t c0 = r0 > 12 * mb ? 3 : r0 > 8 * mb ? 2 : r0 > 4 * mb ? 1 : 0;
    uint32_t c1 = r1 > 10 * mb ? 3 : r1 > 6 * mb ? 2 : r1 > 2 * mb ? 1 : 0;
    return cmpbep_emu_quiet_f32(qp - 3 + c0 + c1);
}

uint32_t cmpbep_emu_vlut_div_it2_mul_f32(uint32_t modifier, uint32_t a, uint32_t b, uint32_t r)
{
    // The approximate quotient is a times the stored reciprocal. a and b are those of the record,
    // not the caller's unscaled operands.
    uint32_t q = cmpbep_emu_cvt_f64_to_f32(cmpbep_emu_fmul_f32_wide(a, r, 0x20000000), CMPBEP_ROUND_NEAREST);
    return cmpbep_emu_vlut_div_it2_f32(modifier, q, a, b);
}

/* ---- atan2 -------------------------------------------------------------------------------- */

static void emup_atan2_it1(uint32_t a, uint32_t b, uint32_t base, uint32_t out[4])
{
    // Bit 0 of the code keeps a's sign and bit 1 b's; 4 is added when |a| is larger and the ratio
    // is inverted. Bases 8 and 16 thus occupy 8-15 and 16-23, and the second iteration reads the
    // octant from these bits.
    uint32_t code = base + (a >> 31) + 2 * (b >> 31);
    uint32_t aa = a & 0x7fffffff, bb = b & 0x7fffffff;
    // Both magnitudes are below 2, so they are raised together by 2^32. This lifts denormals into
    // the normal range and keeps the reciprocal finite.
    if (!(aa & 0x40000000) && !(bb & 0x40000000)) {
        aa = cmpbep_emu_ldexp_f32(aa, 32, CMPBEP_ROUND_NEAREST); /* exact */
        bb = cmpbep_emu_ldexp_f32(bb, 32, CMPBEP_ROUND_NEAREST);
    } else if (((aa & 0x60000000) == 0x60000000 || (bb & 0x60000000) == 0x60000000) && !F32::is_nan(aa) &&
               !F32::is_nan(bb)) {
        // With a magnitude of 2^65 or more, both are lowered by 2^32 so that the reciprocal of the
        // larger stays normal. An infinity keeps its pattern, and an exponent that would drop
        // below zero is clamped to field 0.
        uint32_t *ops[2] = {&aa, &bb};
        for (uint32_t *v : ops) {
            uint32_t e = *v >> 23;
            if (e != 255)
                *v = (e > 32 ? e - 32 : 0) << 23 | (*v & 0x7fffff);
        }
    }
    // The smaller magnitude is multiplied by the reciprocal of the larger, so the ratio stays
    // within about [0, 1].
    if (emup_lt(aa, bb))
        return emup_record(out, code, 0, cmpbep_emu_vlut_rcp_f32(bb), aa);
    if (emup_lt(bb, aa))
        return emup_record(out, code + 4, 0, cmpbep_emu_vlut_rcp_f32(aa), bb);
    // Equal magnitudes, two infinities among them, give the ratio 1 without a division; two zeros
    // give 0.
    if (emup_eq(aa, bb))
        return emup_record(out, code, 0, F32::is_zero(aa) ? 0 : 0x3f800000, 0x3f800000);
    // Only a NaN fails all three comparisons. The original operands are passed on so that their
    // product is a NaN.
    emup_record(out, code, 0, b, a);
}

void cmpbep_emu_vlut_atan2_it1_f32(uint32_t a, uint32_t b, uint32_t out[4]) { emup_atan2_it1(a, b, 8, out); }
void cmpbep_emu_vlut_atan2pi_it1_f32(uint32_t a, uint32_t b, uint32_t out[4]) { emup_atan2_it1(a, b, 16, out); }

uint32_t cmpbep_emu_vlut_atan2_it2_f32(uint32_t code, uint32_t x)
{
    bool neg = code & 1, turns = (code & 0x10) != 0;
    // Octant: 0 uses atan(x) itself, 1 subtracts it from the half circle, 2 subtracts it from the
    // quarter circle and 3 adds it to that.
    uint32_t o = (code >> 1) & 3;
    // The octant bases with 53 fraction bits in radians, and with 55 in units of pi, where 2^55 is
    // 1.0.
    static const int64_t g_rad[4] = {0, 0x6487ed51200000ll, 0x3243f6a8900000ll, 0x3243f6a8900000ll};
    static const int64_t g_turn[4] = {0, 0x80000000000000ll, 0x40000000000000ll, 0x40000000000000ll};
    bool f = o == 1 || o == 2;
    int64_t g = turns ? g_turn[o] : g_rad[o];
    uint32_t flip = neg ? 0x80000000 : 0;
    if (F32::is_nan(x))
        return x | 0x400000;
    uint32_t ax = x & 0x7fffffff;
    auto finish = [&](int64_t v) {
        uint32_t r = emup_s64_to_f32(v);
        return cmpbep_emu_ldexp_f32(r, turns ? -55 : -53, CMPBEP_ROUND_NEAREST) ^ flip;
    };
    // The rounded product may reach or pass 1, which is beyond the segments, so it counts as
    // exactly 1: pi/4 or a quarter.
    if (!emup_lt(ax, 0x3f800000)) { /* |x| >= 1 */
        if (o == 0)
            return (turns ? 0x3e800000 : 0x3f490fdb) ^ flip;
        if (turns)
            return finish(f ? g - ((int64_t)1 << 53) : g + ((int64_t)1 << 53));
        return finish(f ? g - 7074237752279041ll : g + 7074237752279040ll);
    }
    if (o == 0 && ax < 0x39800000) /* |x| < 2^-12: atan(x) = x to this precision */
        return (turns ? emup_mul(x, 0x3ea2f983) : x) ^ flip;
    uint32_t e = ax >> 23, xs = (ax & 0x7fffff) | (e ? 0x800000 : 0);
    int64_t u;
    if (ax < 0x39800000) {
        uint32_t sh = 127 - e;
        // Brings x to 31 fraction bits. The factor 2^22 then gives the 53 bits of the radian
        // scale, and 5340353 is about 2^24 / pi for the other scale. atan(x) is taken as x here.
        int64_t u0 = sh > 31 ? 0 : (int64_t)(((uint64_t)xs << 8) >> sh);
        u = turns ? u0 * 5340353 : u0 * ((int64_t)1 << 22);
    } else {
        uint32_t entry, v;
        if (ax < 0x3d800000) {
            // Up to 1/16 there is one segment per power of two, entries 0 to 7. From there the
            // segments are 1/32 wide, entries 8 to 37: for 0.5, w >> 23 is 16 and the entry is 22.
            entry = e - 115, v = ax & 0x7fffff;
        } else {
            uint32_t w = xs << (e - 122);
            entry = (w >> 23) + 6, v = w & 0x7fffff;
        }
        const emup_seg &c = (turns ? emup_atan_turn : emup_atan_rad)[entry];
        int64_t s = (int64_t)(int32_t)(uint32_t)((c.c1 * ((int64_t)1 << 23) + c.c0 * (int64_t)v) >> 18);
        u = c.c3 * ((int64_t)1 << 19) + c.c2 * (int64_t)v + (((((int64_t)v * v) >> 23) * s) >> 10);
    }
    // ~u is -u - 1, so the subtracting octants come out one unit below g - u. The constants for
    // |x| >= 1 in radians follow the same convention.
    return finish(g + (f ? ~u : u));
}

uint32_t cmpbep_emu_vlut_atan2_it2_mul_f32(uint32_t code, uint32_t p, uint32_t q)
{
    return cmpbep_emu_vlut_atan2_it2_f32(code, emup_mul(p, q));
}

/* ---- Sine and cosine ------------------------------------------------------------------------- */

/* floor(2^(e - 54) / (2 pi)) modulo 2^96 as three words, low first. */
static void emup_inv_2pi_window(uint32_t e, uint32_t w[3])
{
    int32_t top = (int32_t)e - 54; /* bit i of the fraction weighs 2^-i; keep bits top-95 .. top */
    for (int k = 0; k < 3; ++k) {
        uint32_t word = 0;
        for (int bit = 0; bit < 32; ++bit) {
            int32_t i = top - (32 * k + bit); /* fraction bit index of this result bit */
            // Positions before the binary point contribute nothing, and neither do those past the
            // 224 stored bits.
            if (i < 1 || i > 7 * 32)
                continue;
            uint32_t src = emup_inv_2pi[(i - 1) / 32];
            if ((src >> (31 - (i - 1) % 32)) & 1)
                word |= 1u << bit;
        }
        w[k] = word;
    }
}

uint64_t cmpbep_emu_vlut_sincos_it1_f32(uint32_t x)
{
    uint32_t ax = x & 0x7fffffff;
    // NaNs, infinities and magnitudes below 2^-12 are returned as their own pattern with a zero
    // high word; the second iterations recognize them by that.
    if (ax >= 0x7f800000 || ax < 0x39800000)
        return x;
    uint32_t e = ax >> 23;
    uint64_t s = (ax & 0x7fffff) | 0x800000;
    uint32_t w[3];
    emup_inv_2pi_window(e, w);
    // The high part of a 24-bit by 96-bit product, modulo 2^64: the result is x / (2 pi) as a
    // fraction of a turn in 64 bits, and the whole turns fall off the top.
    uint64_t t = ((w[0] * s) >> 32) + w[1] * s + ((w[2] * s) << 32);
    // A negative x takes the ones' complement, one unit less than the exact negation.
    return (x >> 31) ? ~t : t;
}

uint32_t cmpbep_emu_vlut_sin_turn_core(uint64_t turns)
{
    // turns is a first-quarter angle below 2^62, with 2^64 a full turn. The low ten bits are
    // dropped before anything else, so a tiny angle counts as zero.
    uint64_t t = turns & ~(uint64_t)0x3ff;
    uint32_t k = cmpbep_emu_clz64(t);
    if (t < ((uint64_t)1 << 50)) {
        if (t == 0)
            return 0;
        uint64_t n = (t << k) >> 38;
        // For small angles the sine is the angle, so the 26 leading bits are multiplied by 2 pi,
        // held as 52707179 / 2^23. Lowering the exponent by k + 49 undoes both scalings.
        uint32_t r = emup_s64_to_f32((int64_t)(n * 52707179ull));
        return emup_exp_down(r, k + 49);
    }
    uint32_t entry, adj;
    uint64_t e;
    if (t < ((uint64_t)1 << 60)) {
        uint64_t n = t << k;
        // Four segments per power of two from 2^50 to 2^60, entries 0 to 39, keep the relative
        // precision of small results. From 2^60 on the segments are 2^57 wide, entries 40 to 63.
        entry = (13 - k) * 4 + (uint32_t)((n >> 61) & 3);
        e = (n >> 38) & 0x7fffff;
        adj = k + 49;
    } else {
        entry = 32 + (uint32_t)((t >> 57) & 0x1f);
        e = (t >> 34) & 0x7fffff;
        adj = 53;
    }
    const emup_seg &c = emup_sin[entry];
    int64_t ei = (int64_t)e;
    int64_t v = c.c3 * ((int64_t)1 << 19) + ei * c.c2 +
                ((((c.c1 * ((int64_t)1 << 23) + ei * c.c0) >> 18) * ((ei * ei) >> 23)) >> 10);
    return emup_exp_down(emup_s64_to_f32(v), adj);
}

/* Quadrant k of a turn fraction, the first-quarter argument mirrored by
 * M[k], the core's value signed by S[k]. */
static uint32_t emup_turn_eval(uint64_t t, bool cosine, bool negate, bool zero_signed, uint32_t zero_sign)
{
    const uint64_t q = 0x3fffffffffffffffull;
    uint32_t k = (uint32_t)(t >> 62);
    static const bool sin_mirror[4] = {false, true, false, true};
    static const bool sin_neg[4] = {false, false, true, true};
    static const bool cos_neg[4] = {false, true, true, false};
    // The cosine of an angle is the sine of its complement to a quarter turn, so it mirrors in
    // exactly the quadrants where the sine does not.
    bool mirror = cosine ? !sin_mirror[k] : sin_mirror[k];
    bool neg = (cosine ? cos_neg[k] : sin_neg[k]) != negate;
    uint64_t arg = ((t & q) ^ (mirror ? q : 0)) & ~(uint64_t)0x3ff;
    // Without zero_signed, a zero argument in a negated quadrant would return -0; the callers for
    // multiples of pi set the sign of zero themselves.
    if (zero_signed && arg == 0)
        return zero_sign;
    return cmpbep_emu_vlut_sin_turn_core(arg) ^ (neg ? 0x80000000 : 0);
}

uint32_t cmpbep_emu_vlut_sin_it2_f32(uint64_t t)
{
    // A zero high word marks a binary32 pattern passed through by the first iteration. The sine of
    // such a small x is x, an infinity becomes a NaN, and a NaN is quieted.
    if (t <= 0xffffffffull) {
        uint32_t x = (uint32_t)t;
        if (F32::is_inf(x))
            return 0x7fdc0000;
        return cmpbep_emu_quiet_f32(x);
    }
    return emup_turn_eval(t, false, false, false, 0);
}

uint32_t cmpbep_emu_vlut_cos_it2_f32(uint64_t t)
{
    if (t <= 0xffffffffull) {
        uint32_t x = (uint32_t)t;
        if (F32::is_inf(x))
            return 0x7fe00000;
        if (F32::is_nan(x))
            return x | 0x400000;
        // What remains is below 2^-12 in magnitude, and its cosine is returned as 1.
        return 0x3f800000;
    }
    return emup_turn_eval(t, true, false, false, 0);
}

/* |x| / 2 in turns for 2^-14 <= |x| < 2^24 (the integer part drops out). */
static uint64_t emup_half_turns(uint32_t ax)
{
    uint32_t e = ax >> 23;
    // A full turn is 2^64, so 1.0 maps to 2^23 << 40 = 2^63. The limits on |x| keep the shift
    // between 26 and 63.
    return (uint64_t)((ax & 0x7fffff) | 0x800000) << (e - 87);
}

uint32_t cmpbep_emu_vlut_sinpi_f32(uint32_t x)
{
    uint32_t ax = x & 0x7fffffff, xs = x & 0x80000000;
    if (F32::is_nan(x))
        return x | 0x400000;
    // From 2^23 up each finite value is an integer, so the result is a zero with the sign of x.
    if (ax >= 0x4b000000)
        return ax == 0x7f800000 ? 0x7fdc0000 : xs;
    if (ax < 0x38800000)
        return emup_mul(x, 0x40490fdb);
    // |x| is evaluated and the sign applied by negation. At integers the argument is 0 and the
    // zero takes x's sign: for x = 1, t is 2^63, quadrant 2, and the result is +0.
    return emup_turn_eval(emup_half_turns(ax), false, xs != 0, true, xs);
}

uint32_t cmpbep_emu_vlut_cospi_f32(uint32_t x)
{
    uint32_t ax = x & 0x7fffffff;
    if (F32::is_nan(x))
        return x | 0x400000;
    // The limit is 2^24 and not the 2^23 of the sine, because between them odd integers still
    // occur and give -1.
    if (ax >= 0x4b800000)
        return ax == 0x7f800000 ? 0x7fe00000 : 0x3f800000;
    if (ax < 0x38800000)
        return 0x3f800000;
    return emup_turn_eval(emup_half_turns(ax), true, false, true, 0);
}

/* ---- The lane-wise evaluator ------------------------------------------------------------------- */

static inline void emup_splat(uint32_t out[4], uint32_t v) { out[0] = out[1] = out[2] = out[3] = v; }

/* e^x and 10^x: x times log2(base) times 2^32, rounded to an integer, as
 * the fixed-point argument of 2^F. */
static uint32_t emup_exp_base(uint32_t x, uint64_t log2_base_2p32)
{
    uint64_t prod = cmpbep_emu_fmul_f64(cmpbep_emu_cvt_f32_to_f64(x), log2_base_2p32, CMPBEP_ROUND_NEAREST, 1);
    // A product outside the 64-bit range saturates, leaving a high word far outside -149 to 127,
    // which the split function turns into infinity or zero. It also receives x, which settles NaNs
    // and infinities.
    int64_t f = cmpbep_emu_cvt_f64_to_s64(cmpbep_emu_round_f64(prod, CMPBEP_ROUND_NEAREST), CMPBEP_ROUND_ZERO);
    return cmpbep_emu_exp2_split_f32((uint32_t)f, (int32_t)(uint32_t)((uint64_t)f >> 32), x);
}

/* asin and acos through atan2(x, sqrt(1 - x^2)); 1 - x^2 as (1 - |x|) +
 * |x| (1 - |x|) for the half-turn forms. */
static uint32_t emup_asin_acos(uint32_t x, bool acos, bool turns)
{
    uint32_t y;
    if (turns) {
        uint32_t ax = x & 0x7fffffff;
        uint32_t u = cmpbep_emu_fadd_f32(0x3f800000, ax | 0x80000000, CMPBEP_ROUND_NEAREST, 1);
        y = cmpbep_emu_fadd_f32(u, emup_mul(ax, u), CMPBEP_ROUND_NEAREST, 1);
    } else {
        y = cmpbep_emu_fadd_f32(0x3f800000, emup_mul(x, x) ^ 0x80000000, CMPBEP_ROUND_NEAREST, 1);
    }
    // For |x| > 1, y is negative and its root a NaN, which carries through both arctangent steps.
    uint32_t s = cmpbep_emu_vlut_sqrt_f32(y), r[4];
    if (turns)
        cmpbep_emu_vlut_atan2pi_it1_f32(acos ? s : x, acos ? x : s, r);
    else
        cmpbep_emu_vlut_atan2_it1_f32(acos ? s : x, acos ? x : s, r);
    return cmpbep_emu_vlut_atan2_it2_mul_f32(r[0], r[2], r[3]);
}

/* The second iteration on the record a (b holds what the caller formed
 * between the iterations); false for a code no first iteration writes. */
static bool emup_flut_it2(const uint32_t a[4], const uint32_t b[4], uint32_t modifier, bool with_mul, uint32_t *r)
{
    uint32_t k = a[0];
    bool pow_code = (k >= 32 && k <= 35) || (k >= 43 && k <= 46);
    // with_mul selects the forms that multiply the record's factors themselves. Otherwise b must
    // already hold the product: b[0] alone, or b[0] and b[1] as the low and high words for a
    // general power.
    if (with_mul) {
        if (k == 0 || pow_code)
            *r = cmpbep_emu_vlut_pow_it2_mul_f32(k, a[1], a[2], a[3]);
        else if (k == 1)
            *r = cmpbep_emu_vlut_div_it2_mul_f32(modifier, a[1], a[2], a[3]);
        else if (k >= 8 && k <= 23)
            *r = cmpbep_emu_vlut_atan2_it2_mul_f32(k, a[2], a[3]);
        else
            return false;
        return true;
    }
    if (k == 0)
        *r = a[1];
    else if (k == 1)
        *r = cmpbep_emu_vlut_div_it2_f32(modifier, b[0], a[1], a[2]);
    else if (k == 2)
        *r = cmpbep_emu_vlut_sqrt_it2_f32(modifier, a[1], a[2]);
    else if (k >= 8 && k <= 23)
        *r = cmpbep_emu_vlut_atan2_it2_f32(k, b[0]);
    else if (pow_code)
        *r = cmpbep_emu_vlut_pow_it2_f32(k, a[1], b[0], b[1]);
    else
        return false;
    return true;
}

int32_t cmpbep_emu_lut_eval(int32_t code, const uint32_t a[4], const uint32_t b[4], uint32_t out[4],
                            uint32_t modifier)
{
    if (modifier > 3)
        return CMPBEP_EMU_LUT_INVALID;
    // Accepted codes are -10 to -2, 0 to 6 and 14 to 36. Rejected calls leave `out` untouched.
    if (code < -10 || code > 36 || code == -1 || (code >= 7 && code <= 13))
        return CMPBEP_EMU_LUT_INVALID;
    uint32_t r, rec[4];
    switch (code) {
    // Codes 0 and 1 succeed without writing to `out`.
    case 0:
    case 1: return 0;
    case 2: emup_splat(out, 0); return 0;
    case 3:
        for (int i = 0; i < 4; ++i)
            out[i] = cmpbep_emu_cvt_f64_to_f32(cmpbep_emu_fmul_f32_wide(a[i], b[i], 0x20000000), modifier);
        return 0;
    case 4:
    case 5:
    case 6: {
        // Results are collected first and copied afterwards, so `out` may share storage with a or
        // b.
        uint32_t lanes[4];
        for (int i = 0; i < 4; ++i) {
            // For code 6 a zero factor of either sign gives +0, even against an infinity or a NaN.
            bool zero = code == 6 && (emup_eq(a[i], 0) || emup_eq(b[i], 0));
            lanes[i] = zero ? 0 : cmpbep_emu_cvt_f64_to_f32(cmpbep_emu_fmul_f32_wide(a[i], b[i], 0x20000000),
                                                             CMPBEP_ROUND_NEAREST);
        }
        for (int i = 0; i < 4; ++i)
            out[i] = lanes[i];
        return 0;
    }
    case 14: r = cmpbep_emu_exp2_split_f32(a[0], (int32_t)a[1], b[0]); break;
    case 15: cmpbep_emu_vlut_atan2_it1_f32(a[0], b[0], rec); goto record;
    case 16: r = cmpbep_emu_vlut_log2_f32(a[0]); break;
    case 17: r = cmpbep_emu_vlut_cospi_f32(a[0]); break;
    case 18:
    case 28: {
        uint64_t t = cmpbep_emu_vlut_sincos_it1_f32(a[0]);
        // The 64-bit turn fraction is stored low word first; codes 19 and 29 join a[0] and a[1] in
        // the same order.
        out[0] = (uint32_t)t, out[1] = (uint32_t)(t >> 32), out[2] = out[3] = 0;
        return 0;
    }
    case 19: r = cmpbep_emu_vlut_cos_it2_f32((uint64_t)a[1] << 32 | a[0]); break;
    case 20: cmpbep_emu_vlut_div_it1_f32(a[0], b[0], rec); goto record;
    case 21: r = cmpbep_emu_vlut_exp2_f32(a[0]); break;
    case 22: r = cmpbep_emu_fma_f32(a[0], a[1], b[0], CMPBEP_ROUND_NEAREST, 1, 1); break;
    case 23: cmpbep_emu_vlut_pow_it1_f32(a[0], b[0], rec); goto record;
    case 24: r = cmpbep_emu_vlut_rcp_f32(a[0]); break;
    case 25: r = cmpbep_emu_vlut_rsq_f32(a[0]); break;
    case 26: {
        uint32_t rc = cmpbep_emu_vlut_rcp_f32(a[0]), c = b[0] & 0x7fffffff;
        // Unlike cmpbep_emu_vlut_rcp_clamp_f32, there is no NaN case: comparisons with a NaN are
        // false, so the reciprocal passes through, NaN or not.
        r = emup_lt(rc, c | 0x80000000) ? c | 0x80000000 : emup_lt(c, rc) ? c : rc;
        break;
    }
    case 27: r = cmpbep_emu_vlut_sinpi_f32(a[0]); break;
    case 29: r = cmpbep_emu_vlut_sin_it2_f32((uint64_t)a[1] << 32 | a[0]); break;
    case 30: r = cmpbep_emu_vlut_sqrt_f32(a[0]); break;
    case 31: cmpbep_emu_vlut_sqrt_it1_f32(a[0], rec); goto record;
    case 32:
        if (!emup_flut_it2(a, b, modifier, false, &r))
            return CMPBEP_EMU_LUT_INVALID;
        break;
    case 33: cmpbep_emu_vlut_powr_it1_f32(a[0], b[0], rec); goto record;
    // The integer exponent arrives in b[0] and the base in a[0], the reverse of the callee's
    // parameter order.
    case 34: cmpbep_emu_vlut_pown_it1_f32((int32_t)b[0], a[0], rec); goto record;
    case 35: r = cmpbep_emu_vlut_cbrt_f32(a[0]); break;
    case 36: cmpbep_emu_vlut_atan2pi_it1_f32(a[0], b[0], rec); goto record;
    // The binary64 patterns here and in the next case are log2(e) and log2(10), each times 2^32.
    case -2: r = emup_exp_base(a[0], 0x41f71547652b82feull); break;
    case -3: r = emup_exp_base(a[0], 0x420a934f0979a371ull); break;
    case -4: {
        uint64_t t = cmpbep_emu_vlut_sincos_it1_f32(a[0]);
        // The tangent divides the sine by the cosine, both taken from the same reduced angle.
        r = emup_div_f32(cmpbep_emu_vlut_sin_it2_f32(t), cmpbep_emu_vlut_cos_it2_f32(t));
        break;
    }
    case -5: r = emup_div_f32(cmpbep_emu_vlut_sinpi_f32(a[0]), cmpbep_emu_vlut_cospi_f32(a[0])); break;
    case -6: r = emup_asin_acos(a[0], false, true); break;
    case -7: r = emup_asin_acos(a[0], true, true); break;
    case -8: r = emup_asin_acos(a[0], false, false); break;
    case -9: r = emup_asin_acos(a[0], true, false); break;
    default: /* -10 */
        if (!emup_flut_it2(a, b, modifier, true, &r))
            return CMPBEP_EMU_LUT_INVALID;
        break;
    }
    // Single results are copied to all four lanes, while the first iterations skip this and write
    // their four-word record.
    emup_splat(out, r);
    return 0;
record:
    for (int i = 0; i < 4; ++i)
        out[i] = rec[i];
    return 0;
}

/* ---- binary64 references at the unit's binary32 precision -------------------------------------- */

uint64_t cmpbep_emu_frcp_f64(uint64_t x)
{
    uint64_t sign = x & F64::sign, mag = F64::mag(x);
    if (mag == 0)
        return sign | F64::inf;
    if (mag == F64::inf)
        return sign;
    if (mag > F64::inf)
        return F64::quieted(x);
    // Denormals count as zeros and give an infinity. Above 2^1022 the reciprocal would be
    // denormal, and a signed zero is returned.
    if (mag > 0x7fd0000000000000ull || mag <= F64::frac_mask)
        return mag <= F64::frac_mask ? sign | F64::inf : sign;
    // The shift by 29 drops the lower fraction bits and leaves the upper 23 where binary32 has
    // them, so the binary32 reciprocal rows serve here too.
    uint32_t v = ~(uint32_t)(x >> 29);
    int64_t p = cmpbep_emu_vlut_cubic_eval((v & 0x1ffff) << 3, (v >> 17) & 0x3f);
    uint64_t e = F64::exp_field(x);
    // Same scheme as cmpbep_emu_vlut_rcp_f32: for 1.5 the field is 1023, 2044 - 1023 = 1021, and
    // the implicit one gives 1022.
    return sign | (((uint64_t)(p >> 5) << 29) + ((2044 - e) << 52));
}

uint64_t cmpbep_emu_frsq_f64(uint64_t x)
{
    if (F64::is_nan(x))
        return F64::quieted(x);
    uint64_t mag = F64::mag(x);
    // Tested before the sign, so negative zeros and denormals give -infinity, not a NaN.
    if (mag <= F64::frac_mask)
        return (x & F64::sign) | F64::inf; /* zeros and denormals */
    if (x & F64::sign)
        return 0x7ffa000000000000ull;
    if (mag == F64::inf)
        return 0;
    uint64_t v = x >> 29;
    int64_t p = cmpbep_emu_vlut_cubic_eval((uint32_t)(v & 0x3ffff) << 2, 64 + (uint32_t)((v >> 18) & 0x3f));
    uint64_t e = F64::exp_field(x);
    // Both formats have an odd bias, so the exponent's parity selects the same rows as in
    // binary32. For 2.0 the field is 1024, (3066 - 1024) >> 1 = 1021, and the implicit one gives
    // 1022, the exponent of 0.707.
    return ((uint64_t)(p >> 4) << 29) + ((uint64_t)((int64_t)(3066 - e) >> 1) << 52);
}
