/* Compares, conversions between the float formats and to and from integers,
 * round-to-integral and the arctangent's magnitude-ratio class. */
#include "cmpbe/emul/src/zuno_cmpbe_emul_priv.h"

/* ---- Compares ----------------------------------------------------------- */

template <int W> static uint32_t emup_feq(uint64_t a, uint64_t b)
{
    typedef emup<W> F;
    // A NaN is unequal to everything, itself included, so it must be ruled out before the pattern
    // test below, which would call two identical NaNs equal.
    if (F::is_nan(a) || F::is_nan(b))
        return 0;
    // Apart from NaNs, +0 and -0 are the one pair of different patterns that hold the same number,
    // hence the extra zero test.
    return a == b || (F::is_zero(a) && F::is_zero(b));
}

template <int W> static uint32_t emup_flt(uint64_t a, uint64_t b)
{
    typedef emup<W> F;
    // Two zeros leave here whatever their signs, so -0 < +0 is false and does not depend on how
    // the keys order the two patterns.
    if (F::is_nan(a) || F::is_nan(b) || (F::is_zero(a) && F::is_zero(b)))
        return 0;
    return F::key(a) < F::key(b);
}

// Not the negation of emup_flt with the operands swapped: with a NaN on either side both functions
// return 0.
template <int W> static uint32_t emup_fle(uint64_t a, uint64_t b)
{
    typedef emup<W> F;
    if (F::is_nan(a) || F::is_nan(b))
        return 0;
    return (F::is_zero(a) && F::is_zero(b)) || F::key(a) <= F::key(b);
}

// Sameness of results, not numeric equality: +0 and -0 differ here, while two NaNs match whatever
// their signs and payloads.
template <int W> static uint32_t emup_identical(uint64_t a, uint64_t b)
{
    typedef emup<W> F;
    return a == b || (F::is_nan(a) && F::is_nan(b));
}

// Picks the operand that supplies a NaN result. If a is not a NaN, b is returned even when b is a
// number too, so callers that need a NaN must know that one is present.
template <int W> static uint64_t emup_nan_pick(uint64_t a, uint64_t b)
{
    typedef emup<W> F;
    if (!F::is_nan(a))
        return b;
    if (!F::is_nan(b))
        return a;
    // The keys are taken after quieting, so the quiet bit does not influence the choice; on equal
    // keys b wins. The chosen operand itself is returned as it came, not quieted.
    return F::key(F::quieted(a)) > F::key(F::quieted(b)) ? a : b;
}


uint32_t cmpbep_emu_feq_f16(uint32_t a, uint32_t b) { return emup_feq<16>(EMUP_H16(a), EMUP_H16(b)); }
uint32_t cmpbep_emu_feq_f32(uint32_t a, uint32_t b) { return emup_feq<32>(a, b); }
uint32_t cmpbep_emu_feq_f64(uint64_t a, uint64_t b) { return emup_feq<64>(a, b); }
uint32_t cmpbep_emu_flt_f16(uint32_t a, uint32_t b) { return emup_flt<16>(EMUP_H16(a), EMUP_H16(b)); }
uint32_t cmpbep_emu_flt_f32(uint32_t a, uint32_t b) { return emup_flt<32>(a, b); }
uint32_t cmpbep_emu_flt_f64(uint64_t a, uint64_t b) { return emup_flt<64>(a, b); }
uint32_t cmpbep_emu_fle_f16(uint32_t a, uint32_t b) { return emup_fle<16>(EMUP_H16(a), EMUP_H16(b)); }
uint32_t cmpbep_emu_fle_f32(uint32_t a, uint32_t b) { return emup_fle<32>(a, b); }
uint32_t cmpbep_emu_fle_f64(uint64_t a, uint64_t b) { return emup_fle<64>(a, b); }

uint32_t cmpbep_emu_total_order_f16(uint32_t a, uint32_t b)
{
    // The key alone decides, with no case for NaNs or zeros, so two NaNs can be ordered as well.
    // emup_flt and emup_fle differ from this by their special cases.
    return emup<16>::key(EMUP_H16(a)) <= emup<16>::key(EMUP_H16(b));
}
uint32_t cmpbep_emu_total_order_f32(uint32_t a, uint32_t b)
{
    return emup<32>::key(a) <= emup<32>::key(b);
}
uint32_t cmpbep_emu_total_order_f64(uint64_t a, uint64_t b)
{
    return emup<64>::key(a) <= emup<64>::key(b);
}

uint32_t cmpbep_emu_identical_f16(uint32_t a, uint32_t b) { return emup_identical<16>(EMUP_H16(a), EMUP_H16(b)); }
uint32_t cmpbep_emu_identical_f32(uint32_t a, uint32_t b) { return emup_identical<32>(a, b); }
uint32_t cmpbep_emu_identical_f64(uint64_t a, uint64_t b) { return emup_identical<64>(a, b); }
uint32_t cmpbep_emu_nan_pick_f16(uint32_t a, uint32_t b) { return (uint32_t)emup_nan_pick<16>(EMUP_H16(a), EMUP_H16(b)); }
uint32_t cmpbep_emu_nan_pick_f32(uint32_t a, uint32_t b) { return (uint32_t)emup_nan_pick<32>(a, b); }

/* ---- Conversions between float formats ------------------------------------ */

/* Exact widening, the exponent raised by `extra` (every value of the narrow
 * format stays normal in the wide one, so the scale is exact). */
template <int N, int W> static uint64_t emup_widen(uint64_t a, int extra)
{
    typedef emup<N> S;
    typedef emup<W> D;
    // Distance between the two fraction fields: 13 bits from binary16 to binary32, 29 from
    // binary32 to binary64.
    constexpr int up = D::frac_bits - S::frac_bits;
    uint64_t s = (a & S::sign) ? D::sign : 0;
    // Infinities and NaNs skip the rebias, so `extra` leaves them alone. The quiet bit is added
    // only for a nonzero fraction, as it would turn an infinity into a NaN.
    if (S::exp_field(a) == S::exp_max) {
        uint64_t frac = a & S::frac_mask;
        return s | D::inf | (frac << up) | (frac ? D::quiet : 0);
    }
    if (S::is_zero(a))
        return s;
    int64_t be;
    uint64_t sig;
    emup_unpack<N>(a, &be, &sig);
    // Binary16 1.0 has the biased exponent 15 and becomes 15 + 112 = 127; with an `extra` of 14 it
    // becomes 141, which is 2^14. The smallest denormal, 2^-24, unpacks to -9 and lands on 103, a
    // normal number.
    be += D::bias - S::bias + extra;
    // The significand has its leading one at bit 62. The shift brings that one to the implicit
    // position and the mask drops it.
    return s | ((uint64_t)be << D::frac_bits) | ((sig >> (62 - D::frac_bits)) & D::frac_mask);
}

uint32_t cmpbep_emu_cvt_f16_to_f32(uint32_t a) { return (uint32_t)emup_widen<16, 32>(EMUP_H16(a), 0); }
uint64_t cmpbep_emu_cvt_f32_to_f64(uint32_t a) { return emup_widen<32, 64>(a, 0); }
uint32_t cmpbep_emu_cvt_f16_to_f32_scale14(uint32_t a) { return (uint32_t)emup_widen<16, 32>(EMUP_H16(a), 14); }
uint32_t cmpbep_emu_cvt_f16_to_f32_scale10(uint32_t a) { return (uint32_t)emup_widen<16, 32>(EMUP_H16(a), 10); }

/* Narrowing in one rounding; a NaN keeps its sign and the top bits of its
 * payload and is quieted. */
template <int W, int N> static uint64_t emup_narrow(uint64_t a, uint32_t mode)
{
    typedef emup<W> S;
    typedef emup<N> D;
    uint64_t s = (a & S::sign) ? D::sign : 0;
    if (S::exp_field(a) == S::exp_max) {
        uint64_t frac = a & S::frac_mask;
        // Setting the quiet bit also keeps a NaN a NaN when its surviving payload bits are all
        // zero: binary32 0x7f800001 shifts to a zero fraction and would otherwise read as a
        // binary16 infinity.
        return s | D::inf | (frac >> (S::frac_bits - D::frac_bits)) | (frac ? D::quiet : 0);
    }
    if (S::is_zero(a))
        return s;
    int64_t be;
    uint64_t sig;
    emup_unpack<W>(a, &be, &sig);
    // The rebased exponent may lie outside the narrow format's range. It goes to the packer
    // together with the unrounded significand, so overflow, denormal results and ordinary values
    // share a single rounding.
    return emup_round_pack<N>(s, be - S::bias + D::bias, sig, mode);
}

uint32_t cmpbep_emu_cvt_f32_to_f16(uint32_t a, uint32_t mode) { return (uint32_t)emup_narrow<32, 16>(a, mode); }
uint32_t cmpbep_emu_cvt_f64_to_f32(uint64_t a, uint32_t mode) { return (uint32_t)emup_narrow<64, 32>(a, mode); }
uint32_t cmpbep_emu_cvt_f64_to_f16(uint64_t a, uint32_t mode) { return (uint32_t)emup_narrow<64, 16>(a, mode); }

uint32_t cmpbep_emu_cvt_f64_to_f32_rto(uint64_t a)
{
    // Rounding to odd is built from both directed roundings. They agree when the value is exact;
    // otherwise they are neighbouring patterns, exactly one of which is odd, and that one records
    // the inexactness for a later rounding.
    return (uint32_t)emup_odd_from<32>(emup_narrow<64, 32>(a, CMPBEP_ROUND_UP),
                                       emup_narrow<64, 32>(a, CMPBEP_ROUND_DOWN));
}

/* ---- Round to integral ------------------------------------------------------ */

template <int W> static uint64_t emup_round(uint64_t a, uint32_t mode)
{
    typedef emup<W> F;
    if (F::is_nan(a))
        return F::quieted(a);
    uint64_t s = a & F::sign, m = F::mag(a);
    // For binary32 the limit is the pattern of 2^23, from where a unit in the last place is at
    // least 1. Passing this test and the next leaves k between 1 and frac_bits.
    if (m >= (uint64_t)(F::bias + F::frac_bits) << F::frac_bits)
        return a; /* infinities and values that are already integral */
    // Below 1 the units place lies outside the stored significand, so the shift-and-mask method
    // further down does not apply. The result is a zero or a one with the sign of a.
    if (m < F::one) {
        constexpr uint64_t half = (uint64_t)(F::bias - 1) << F::frac_bits;
        bool to_one;
        // In a directed mode that leads away from zero for this sign, the smallest nonzero
        // magnitude already goes to 1: 0.1 rounded up gives 1.
        if (emup_rounds_up(mode, s != 0))
            to_one = m != 0;
        else if (mode == CMPBEP_ROUND_NEAREST)
            to_one = m > half; /* 0.5 itself goes to the even 0 */
        else if (mode == CMPBEP_ROUND_AWAY)
            to_one = m >= half;
        else
            to_one = false;
        // The sign survives a zero result: -0.3 to nearest gives -0.
        return s | (to_one ? F::one : 0);
    }
    uint32_t k = F::frac_bits - (F::exp_field(a) - F::bias); /* fraction bits below the units */
    // For a value in [1, 2), k equals frac_bits and this reads the lowest exponent bit. The bias
    // is odd, so the bit is 1, just as the implicit units digit is.
    uint64_t units = (m >> k) & 1;
    // A carry out of the fraction runs into the exponent field, which is the right
    // renormalization. To nearest, 3.5 (0x40600000) becomes 4.0 (0x40800000) after the mask below.
    m += emup_round_increment(mode, s != 0, k, units);
    return s | (m & ~((1ull << k) - 1));
}

uint32_t cmpbep_emu_round_f16(uint32_t a, uint32_t mode) { return (uint32_t)emup_round<16>(EMUP_H16(a), mode); }
uint32_t cmpbep_emu_round_f32(uint32_t a, uint32_t mode) { return (uint32_t)emup_round<32>(a, mode); }
uint64_t cmpbep_emu_round_f64(uint64_t a, uint32_t mode) { return emup_round<64>(a, mode); }

/* ---- Float to integer ---------------------------------------------------------- */

/* The magnitude of a finite value below 2^63 rounded to an integer in the
 * mode, the direction taken from the sign. */
template <int W> static uint64_t emup_to_int_mag(uint64_t a, uint32_t mode)
{
    typedef emup<W> F;
    // Rounding happens first, in the float format, so the right shift at the end drops zero bits
    // only.
    uint64_t r = emup_round<W>(a, mode);
    uint64_t m = F::mag(r);
    // A value that rounded to zero has no implicit one, and its exponent would give a shift count
    // beyond the word.
    if (m == 0)
        return 0;
    int e = (int)F::exp_field(r) - F::bias;
    uint64_t sig = (m & F::frac_mask) | F::implicit;
    return e >= F::frac_bits ? sig << (e - F::frac_bits) : sig >> (F::frac_bits - e);
}

/* Signed: NaN gives 0, magnitudes of at least 2^(bits-1) saturate. */
template <int W, int BITS> static int64_t emup_to_signed(uint64_t a, uint32_t mode)
{
    typedef emup<W> F;
    if (F::is_nan(a))
        return 0;
    bool neg = (a & F::sign) != 0;
    // Infinities satisfy this test too. It can precede the rounding because values just below the
    // limit are already integral: the formats have 10, 23 and 52 fraction bits, fewer than BITS -
    // 1, so rounding does not reach the limit.
    if (F::mag(a) >= (uint64_t)(F::bias + BITS - 1) << F::frac_bits) {
        uint64_t lim = 1ull << (BITS - 1);
        return neg ? (int64_t)(0 - lim) : (int64_t)(lim - 1);
    }
    uint64_t m = emup_to_int_mag<W>(a, mode);
    // The negation is done on the unsigned value and only then converted.
    return neg ? (int64_t)(0 - m) : (int64_t)m;
}

/* Unsigned: the sign bit or a NaN gives 0, +inf and values of at least
 * 2^bits give all ones. */
template <int W, int BITS> static uint64_t emup_to_unsigned(uint64_t a, uint32_t mode)
{
    typedef emup<W> F;
    // The sign is tested before the mode matters, so -0.2 gives 0 even when rounding down, and so
    // does -infinity.
    if ((a & F::sign) || F::is_nan(a))
        return 0;
    /* For binary16 the limit is the infinity pattern itself. */
    if (a >= (uint64_t)(F::bias + BITS) << F::frac_bits)
        return BITS == 64 ? ~0ull : (1ull << BITS) - 1;
    return emup_to_int_mag<W>(a, mode);
}

int32_t cmpbep_emu_cvt_f16_to_s16(uint32_t a, uint32_t mode) { return (int32_t)emup_to_signed<16, 16>(EMUP_H16(a), mode); }
int32_t cmpbep_emu_cvt_f32_to_s32(uint32_t a, uint32_t mode) { return (int32_t)emup_to_signed<32, 32>(a, mode); }
int64_t cmpbep_emu_cvt_f64_to_s64(uint64_t a, uint32_t mode) { return emup_to_signed<64, 64>(a, mode); }
uint32_t cmpbep_emu_cvt_f16_to_u16(uint32_t a, uint32_t mode) { return (uint32_t)emup_to_unsigned<16, 16>(EMUP_H16(a), mode); }
uint32_t cmpbep_emu_cvt_f32_to_u32(uint32_t a, uint32_t mode) { return (uint32_t)emup_to_unsigned<32, 32>(a, mode); }
uint64_t cmpbep_emu_cvt_f64_to_u64(uint64_t a, uint32_t mode) { return emup_to_unsigned<64, 64>(a, mode); }

/* ---- Integer to float -------------------------------------------------------------- */

template <int W> static uint64_t emup_from_int(bool neg, uint64_t m, uint32_t mode)
{
    typedef emup<W> F;
    // Zero has no leading one to normalize and returns +0; the count below needs a set bit.
    if (m == 0)
        return 0;
    int lz = emup_clz64(m);
    uint64_t top = m << lz; /* leading one at bit 63 */
    // The leading one moves to bit 62, where the packer expects it. The bit pushed out is ORed
    // into bit 0 as a sticky bit, so inexactness is not lost for a full 64-bit integer.
    uint64_t sig = (top >> 1) | (top & 1);
    // For m = 5, lz is 61 and the exponent is bias + 2, matching 1.25 * 2^2.
    return emup_round_pack<W>(neg ? F::sign : 0, F::bias + 63 - lz, sig, mode);
}

static inline uint64_t emup_abs64(int64_t v)
{
    // Negating as unsigned gives 2^63 for the most negative value, where a signed negation would
    // overflow.
    return v < 0 ? 0 - (uint64_t)v : (uint64_t)v;
}

uint32_t cmpbep_emu_cvt_s16_to_f16(uint32_t v, uint32_t mode)
{
    // Only the low 16 bits count, read as signed: 0xffff converts to -1.0 whatever the upper half
    // holds.
    int16_t x = (int16_t)(uint16_t)v;
    return (uint32_t)emup_from_int<16>(x < 0, emup_abs64(x), mode);
}
uint32_t cmpbep_emu_cvt_s32_to_f32(int32_t v, uint32_t mode) { return (uint32_t)emup_from_int<32>(v < 0, emup_abs64(v), mode); }
uint64_t cmpbep_emu_cvt_s64_to_f64(int64_t v, uint32_t mode) { return emup_from_int<64>(v < 0, emup_abs64(v), mode); }
uint32_t cmpbep_emu_cvt_u16_to_f16(uint32_t v, uint32_t mode) { return (uint32_t)emup_from_int<16>(false, v & 0xffff, mode); }
uint32_t cmpbep_emu_cvt_u32_to_f32(uint32_t v, uint32_t mode) { return (uint32_t)emup_from_int<32>(false, v, mode); }
uint64_t cmpbep_emu_cvt_u64_to_f64(uint64_t v, uint32_t mode) { return emup_from_int<64>(false, v, mode); }

uint32_t cmpbep_emu_cvt_s32_to_f32_rto(int32_t v)
{
    // Up and down follow the signed value, so both calls get the sign along with the magnitude.
    return (uint32_t)emup_odd_from<32>(emup_from_int<32>(v < 0, emup_abs64(v), CMPBEP_ROUND_UP),
                                       emup_from_int<32>(v < 0, emup_abs64(v), CMPBEP_ROUND_DOWN));
}
uint64_t cmpbep_emu_cvt_s64_to_f64_rto(int64_t v)
{
    return emup_odd_from<64>(emup_from_int<64>(v < 0, emup_abs64(v), CMPBEP_ROUND_UP),
                             emup_from_int<64>(v < 0, emup_abs64(v), CMPBEP_ROUND_DOWN));
}
uint32_t cmpbep_emu_cvt_u32_to_f32_rto(uint32_t v)
{
    return (uint32_t)emup_odd_from<32>(emup_from_int<32>(false, v, CMPBEP_ROUND_UP),
                                       emup_from_int<32>(false, v, CMPBEP_ROUND_DOWN));
}
uint64_t cmpbep_emu_cvt_u64_to_f64_rto(uint64_t v)
{
    return emup_odd_from<64>(emup_from_int<64>(false, v, CMPBEP_ROUND_UP),
                             emup_from_int<64>(false, v, CMPBEP_ROUND_DOWN));
}

/* ---- Arctangent magnitude-ratio class ------------------------------------------- */

/* Biased exponent (the equivalent one for a denormal, -32 for a zero) and
 * 16 plus the four fraction bits after the leading one. */
static void emup_ratio_digits(uint32_t a, int32_t *e, uint32_t *g)
{
    uint32_t m = a & 0x7fffffff;
    // A zero has no leading one for the unpacker. The smallest denormal has the equivalent
    // exponent -22, so the -32 stored here lies ten below it and pushes any ratio with one zero
    // past an end of the class range.
    if (m == 0) {
        *e = -32;
        *g = 16;
        return;
    }
    int64_t be;
    uint64_t sig;
    emup_unpack<32>(m, &be, &sig);
    *e = (int32_t)be;
    *g = 16 + (uint32_t)((sig >> 58) & 15);
}

// Compares the leading digits of |a| and |b| for a class within one octave, then adds two classes
// per power of two. The thresholds 7/4 and 5/4 are twice 7/8 and 5/8, so the steps continue evenly
// across octaves. For 3 and 1 the digits are 24 and 16, giving class 11, and the exponent
// difference of 1 makes it 13. Equal magnitudes give 10.
uint32_t cmpbep_emu_atan2_ratio_class_f32(uint32_t a, uint32_t b)
{
    int32_t ea, eb;
    uint32_t ga, gb;
    emup_ratio_digits(a, &ea, &ga);
    emup_ratio_digits(b, &eb, &gb);
    int32_t cls;
    if (4 * ga >= 7 * gb)
        cls = 12;
    else if (4 * ga >= 5 * gb)
        cls = 11;
    else if (8 * ga >= 7 * gb)
        cls = 10;
    else if (8 * ga >= 5 * gb)
        cls = 9;
    else
        cls = 8;
    cls += 2 * (ea - eb);
    // Results are 0 to 16 in rising ratio, plus 17 for ratios too small for class 0; 17 therefore
    // does not follow the order of the others. A zero b with a nonzero a gives 16, and the reverse
    // gives 17.
    if (cls > 16)
        return 16;
    if (cls < 0)
        return 17;
    return (uint32_t)cls;
}
