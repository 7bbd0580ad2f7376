/* Minimum and maximum, the four-lane dot product with its fixed-width
 * accumulator, the vector scaling ops REDUCE4 and DOT3R, ldexp in its
 * three exponent-range flavours, and the small value filters. */
#include "cmpbe/emul/src/zuno_cmpbe_emul_priv.h"


/* ---- Minimum and maximum ---------------------------------------------------- */

/* `nan_wins`: a single NaN operand gives that NaN (quieted); otherwise it
 * is ignored. Two NaNs give the NaN choice either way. Among numbers the
 * total order decides, b on equal keys, so -0 is below +0. */
template <int W> static uint64_t emup_minmax(uint64_t a, uint64_t b, bool want_max, bool nan_wins)
{
    typedef emup<W> F;
    bool na = F::is_nan(a), nb = F::is_nan(b);
    if (na || nb) {
        // This test comes before nan_wins is looked at, so two NaNs give a NaN even in the forms
        // that ignore a single one.
        if (na && nb)
            return F::nan_choice(a, b);
        if (nan_wins)
            return F::quieted(na ? a : b);
        return na ? b : a;
    }
    // No NaN gets this far, so key() only has to rank numbers and infinities. The strict
    // comparison is what hands equal keys to b.
    if (want_max)
        return F::key(a) > F::key(b) ? a : b;
    return F::key(a) < F::key(b) ? a : b;
}

// The families below differ only in the two flags, want_max then nan_wins: with 1.0 and one NaN
// the _nan_ forms return the NaN, the plain forms 1.0. Binary16 operands go through EMUP_H16
// because their upper bits may hold anything.
uint32_t cmpbep_emu_fmin_nan_f16(uint32_t a, uint32_t b) { return (uint32_t)emup_minmax<16>(EMUP_H16(a), EMUP_H16(b), false, true); }
uint32_t cmpbep_emu_fmin_nan_f32(uint32_t a, uint32_t b) { return (uint32_t)emup_minmax<32>(a, b, false, true); }
uint64_t cmpbep_emu_fmin_nan_f64(uint64_t a, uint64_t b) { return emup_minmax<64>(a, b, false, true); }
uint32_t cmpbep_emu_fmax_nan_f16(uint32_t a, uint32_t b) { return (uint32_t)emup_minmax<16>(EMUP_H16(a), EMUP_H16(b), true, true); }
uint32_t cmpbep_emu_fmax_nan_f32(uint32_t a, uint32_t b) { return (uint32_t)emup_minmax<32>(a, b, true, true); }
uint64_t cmpbep_emu_fmax_nan_f64(uint64_t a, uint64_t b) { return emup_minmax<64>(a, b, true, true); }
uint32_t cmpbep_emu_fmin_f16(uint32_t a, uint32_t b) { return (uint32_t)emup_minmax<16>(EMUP_H16(a), EMUP_H16(b), false, false); }
uint32_t cmpbep_emu_fmin_f32(uint32_t a, uint32_t b) { return (uint32_t)emup_minmax<32>(a, b, false, false); }
uint64_t cmpbep_emu_fmin_f64(uint64_t a, uint64_t b) { return emup_minmax<64>(a, b, false, false); }
uint32_t cmpbep_emu_fmax_f16(uint32_t a, uint32_t b) { return (uint32_t)emup_minmax<16>(EMUP_H16(a), EMUP_H16(b), true, false); }
uint32_t cmpbep_emu_fmax_f32(uint32_t a, uint32_t b) { return (uint32_t)emup_minmax<32>(a, b, true, false); }
uint64_t cmpbep_emu_fmax_f64(uint64_t a, uint64_t b) { return emup_minmax<64>(a, b, true, false); }

/* NaN choice over n lanes in order, quieted; a later lane wins a tie. */
template <int W> static uint64_t emup_nan_over(const uint64_t *v, int n)
{
    typedef emup<W> F;
    // This zero comes back if no lane is a NaN, so callers check for one first.
    uint64_t w = 0;
    bool have = false;
    for (int i = 0; i < n; ++i) {
        if (!F::is_nan(v[i]))
            continue;
        // Quieting before the comparison makes a signaling and a quiet NaN with otherwise equal
        // bits tie, and the later one then wins.
        uint64_t q = F::quieted(v[i]);
        // The have flag is needed because w starts as +0, whose key lies above that of a negative
        // NaN; without it such a NaN would lose to the start value.
        if (!have || F::key(q) >= F::key(w))
            w = q;
        have = true;
    }
    return w;
}

/* ---- Dot product ----------------------------------------------------------- */

/* Accumulator shape by format: the width of the accumulator word, how far
 * each exact product moves up in it, how many low bits of each aligned
 * product are cut, and the offset from the accumulator's exponent to the
 * result's biased exponent. NaN constants: zero times infinity, mixed
 * infinities. */
template <int W> struct emup_dot;
// Two 11-bit significands multiply to less than 2^22, so a product moved up by 7 stays under 2^29
// and four of them under 2^31, which fits a signed 32-bit word. As cut is 2 less than up, a
// product shifted right by at most 2 loses nothing.
template <> struct emup_dot<16> {
    static constexpr int acc_bits = 32, up = 7, cut = 5, offset = 11;
    static constexpr uint64_t nan_invalid = 0x7e20, nan_mixed = 0x7e40;
};
// The same layout at double width: 24-bit significands give products under 2^48, under 2^61 once
// moved up by 13, and four of them stay under 2^63. The int64_t sum therefore can't overflow.
template <> struct emup_dot<32> {
    static constexpr int acc_bits = 64, up = 13, cut = 11, offset = 123;
    static constexpr uint64_t nan_invalid = 0x7fc40000, nan_mixed = 0x7fc80000;
};

// Settles NaNs, invalid products and infinities first, in that order of precedence, then adds the
// four exact integer products in fixed point and rounds once at the end.
template <int W> static uint64_t emup_dot4(const uint64_t a[4], const uint64_t b[4])
{
    typedef emup<W> F;
    typedef emup_dot<W> D;
    bool any_nan = false, invalid = false, any_inf = false, inf_pos = false, inf_neg = false;
    for (int i = 0; i < 4; ++i) {
        any_nan |= F::is_nan(a[i]) || F::is_nan(b[i]);
        invalid |= (F::is_inf(a[i]) && F::is_zero(b[i])) || (F::is_zero(a[i]) && F::is_inf(b[i]));
        if (F::is_inf(a[i]) || F::is_inf(b[i])) {
            any_inf = true;
            // The sign of an infinite product is the XOR of its factors' signs. Lanes that also
            // hold a NaN may set these flags wrongly, which does no harm because any_nan returns
            // first.
            if ((a[i] ^ b[i]) & F::sign)
                inf_neg = true;
            else
                inf_pos = true;
        }
    }
    if (any_nan) {
        // Lanes of b follow those of a, so on equal keys a NaN from b wins.
        uint64_t all[8] = {a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3]};
        return emup_nan_over<W>(all, 8);
    }
    if (invalid)
        return D::nan_invalid;
    if (any_inf)
        return inf_pos && inf_neg ? D::nan_mixed : (inf_neg ? F::sign : 0) | F::inf;

    uint64_t prod[4];
    int32_t lane_exp[4];
    bool neg[4];
    int32_t max_exp = 0;
    bool all_negative_zero = true;
    for (int i = 0; i < 4; ++i) {
        neg[i] = ((a[i] ^ b[i]) & F::sign) != 0;
        uint32_t ea = F::exp_field(a[i]), eb = F::exp_field(b[i]);
        // A denormal has no implicit bit and uses exponent 1 instead of its field value 0, so both
        // kinds share one scale.
        uint64_t ma = (a[i] & F::frac_mask) | (ea ? F::implicit : 0);
        uint64_t mb = (b[i] & F::frac_mask) | (eb ? F::implicit : 0);
        prod[i] = ma * mb;
        // A non-zero product has an exponent sum of at least 2, which leaves 0 free to mark a zero
        // product. max_exp == 0 below thus means that all four products are zero.
        lane_exp[i] = prod[i] ? (int32_t)((ea ? ea : 1) + (eb ? eb : 1)) : 0;
        if (lane_exp[i] > max_exp)
            max_exp = lane_exp[i];
        // The zero result is negative only if all four products are -0; a single +0 product makes
        // it +0.
        all_negative_zero &= prod[i] == 0 && neg[i];
    }
    if (max_exp == 0)
        return all_negative_zero ? F::sign : 0;

    /* Each product aligned to the largest one in a fixed-width word, the
     * bits under the word's floor cut before the single rounding. */
    int64_t sum = 0;
    for (int i = 0; i < 4; ++i) {
        int32_t shift = max_exp - lane_exp[i];
        // Binary32 exponent sums can differ by about 500, and shifting a 64-bit value by 64 or
        // more is undefined. The capped shift still clears the product completely, since it is
        // below 2^61 (2^29 for binary16).
        if (shift > D::acc_bits - 1)
            shift = D::acc_bits - 1;
        // The cut works on the magnitude before the sign is applied, so it goes toward zero for
        // both signs. In binary16 a product's lowest bit sits at position 7: a shift of 2 leaves
        // it at 5, where it survives, and a shift of 3 puts it at 4, where it is dropped.
        uint64_t w = ((prod[i] << D::up) >> shift) & ~((1ull << D::cut) - 1);
        sum += neg[i] ? -(int64_t)w : (int64_t)w;
    }
    // Exact cancellation gives +0, and the normalisation below needs a non-zero m.
    if (sum == 0)
        return 0;
    uint64_t s = sum < 0 ? F::sign : 0;
    uint64_t m = sum < 0 ? 0 - (uint64_t)sum : (uint64_t)sum;
    int lz = emup_clz64(m);
    // For binary16 1.0 * 1.0 as the only non-zero lane, max_exp is 30 and m is 2^27, so lz is 36
    // and lead is 30 - (36 - 32) = 26. Subtracting the offset 11 gives 15, the biased exponent of
    // 1.0.
    int64_t lead = max_exp - (lz - (64 - D::acc_bits));
    // The shift puts the leading one at bit 62. m is below 2^63, so lz is at least 1 and the shift
    // count is never negative.
    return emup_round_pack<W>(s, lead - D::offset, m << (lz - 1), CMPBEP_ROUND_NEAREST);
}

uint32_t cmpbep_emu_dot_v4f16(const uint16_t a[4], const uint16_t b[4])
{
    uint64_t x[4] = {a[0], a[1], a[2], a[3]}, y[4] = {b[0], b[1], b[2], b[3]};
    return (uint32_t)emup_dot4<16>(x, y);
}

uint32_t cmpbep_emu_dot_v4f32(const uint32_t a[4], const uint32_t b[4])
{
    uint64_t x[4] = {a[0], a[1], a[2], a[3]}, y[4] = {b[0], b[1], b[2], b[3]};
    return (uint32_t)emup_dot4<32>(x, y);
}

uint32_t cmpbep_emu_dot_v3f16(const uint16_t a[4], const uint16_t b[4])
{
    // The filler lane multiplies to +0, so the three-lane forms can't return -0, even when their
    // three products are all -0.
    uint64_t x[4] = {a[0], a[1], a[2], 0}, y[4] = {b[0], b[1], b[2], 0};
    return (uint32_t)emup_dot4<16>(x, y);
}

uint32_t cmpbep_emu_dot_v3f32(const uint32_t a[4], const uint32_t b[4])
{
    uint64_t x[4] = {a[0], a[1], a[2], 0}, y[4] = {b[0], b[1], b[2], 0};
    return (uint32_t)emup_dot4<32>(x, y);
}

/* ---- Vector scaling ---------------------------------------------------------- */

/* a * 2^n for a finite a, rounded toward zero, with a denormal result
 * replaced by the zero of its sign. */
template <int W> static uint64_t emup_scale_tz(uint64_t a, int32_t n)
{
    typedef emup<W> F;
    uint64_t s = a & F::sign;
    if (F::is_zero(a))
        return a;
    int64_t be;
    uint64_t sig;
    emup_unpack<W>(a, &be, &sig);
    uint64_t r = emup_round_pack<W>(s, be + n, sig, CMPBEP_ROUND_ZERO);
    // A result with exponent field 0 is a denormal or already zero, and both become the signed
    // zero.
    return F::exp_field(r) == 0 ? s : r;
}

/* The power of two that brings the largest of four finite lanes to an
 * unbiased exponent in a fixed window: bands of 32 (binary32) or 4
 * (binary16) exponents, one scale per band. */
static int32_t emup_reduce_scale_f32(int32_t e)
{
    // Each band lands on exponents 31 to 62: e = 97 gives 31 and e = 96 gives 62. Lanes then stay
    // below 2^63 and their squares below 2^126, so the three squares DOT3R adds can't overflow.
    if (e > 96) return -66;
    if (e > 64) return -34;
    if (e > 32) return -2;
    if (e > 0) return 30;
    if (e > -32) return 62;
    if (e > -64) return 94;
    if (e > -96) return 126;
    return 158;
}

static int32_t emup_reduce_scale_f16(int32_t h)
{
    // Here the window is 3 to 6: h = 13 gives 3 and h = 12 gives 6. Lanes stay below 2^7, so three
    // squares sum to less than 49152, within binary16's range.
    if (h > 12) return -10;
    if (h > 8) return -6;
    if (h > 4) return -2;
    if (h > 0) return 2;
    if (h > -4) return 6;
    if (h > -8) return 10;
    if (h > -12) return 14;
    return 18;
}

// Scales all lanes by one power of two chosen from the largest magnitude, so their ratios hold
// except where a small lane is truncated or flushed to zero. The lanes must be finite, as an
// infinity or NaN would be read as an ordinary exponent.
template <int W> static void emup_reduce_core(const uint64_t in[4], uint64_t out[4])
{
    typedef emup<W> F;
    // Sign-free patterns order like the magnitudes they encode, so integer comparison finds the
    // largest lane.
    uint64_t m01 = F::mag(in[0]) > F::mag(in[1]) ? F::mag(in[0]) : F::mag(in[1]);
    uint64_t m23 = F::mag(in[2]) > F::mag(in[3]) ? F::mag(in[2]) : F::mag(in[3]);
    uint64_t m = m01 > m23 ? m01 : m23;
    uint32_t field = F::exp_field(m);
    // Zeros and denormals count as exponent -bias and fall in the last band. A vector whose
    // largest lane is denormal can therefore end below the window: 2^-149 times 2^158 is 2^9.
    int32_t e = (field ? (int32_t)field : 0) - F::bias;
    int32_t n = W == 32 ? emup_reduce_scale_f32(e) : emup_reduce_scale_f16(e);
    for (int i = 0; i < 4; ++i)
        out[i] = emup_scale_tz<W>(in[i], n);
}

/* REDUCE4 (lanes = 4) and the lane handling DOT3R shares with it (lanes = 3):
 * returns 0 when the vector is finite and the scaling core has to run. */
template <int W> static bool emup_reduce_special(const uint64_t in[4], int lanes, uint64_t out[4],
                                                 int *inf_count)
{
    typedef emup<W> F;
    bool nan = false;
    int infs = 0;
    for (int i = 0; i < lanes; ++i) {
        nan |= F::is_nan(in[i]);
        infs += F::is_inf(in[i]);
    }
    *inf_count = infs;
    if (nan) {
        uint64_t q = emup_nan_over<W>(in, lanes);
        // All four output lanes get the NaN, also when only three were examined.
        for (int i = 0; i < 4; ++i)
            out[i] = q;
        return true;
    }
    if (infs) {
        // Infinite lanes become +-1.0 and finite ones signed zeros. With lanes = 3, out[3] is not
        // written here and the caller has to fill it.
        for (int i = 0; i < lanes; ++i)
            out[i] = (in[i] & F::sign) | (F::is_inf(in[i]) ? F::one : 0);
        return true;
    }
    return false;
}

template <int W> static void emup_reduce4(uint64_t v[4])
{
    int infs;
    uint64_t out[4];
    if (!emup_reduce_special<W>(v, 4, out, &infs))
        emup_reduce_core<W>(v, out);
    for (int i = 0; i < 4; ++i)
        v[i] = out[i];
}

/* DOT3R: lanes 0 to 2 scaled, lane 3 the scaled vector's dot with itself
 * (with an infinite lane: the count of infinite lanes; all zeros: 1.0). */
template <int W> static void emup_dot3r(uint64_t v[4])
{
    typedef emup<W> F;
    int infs;
    uint64_t out[4];
    // Clearing lane 3 first keeps the caller's value out of both the choice of scale and the dot
    // product.
    v[3] = 0;
    if (emup_reduce_special<W>(v, 3, out, &infs)) {
        // The infinity count is set even when a NaN was found, so NaNs are tested again to keep
        // the one already in out[3].
        if (infs && !(F::is_nan(v[0]) || F::is_nan(v[1]) || F::is_nan(v[2]))) {
            uint64_t count = 0;
            // The count is built as a float by adding 1.0: lanes (+inf, 5.0, -inf) give (1.0, +0,
            // -1.0, 2.0). Lane 3 still equals the squared length of the other three.
            for (int i = 0; i < infs; ++i)
                count = W == 32 ? cmpbep_emu_fadd_f32((uint32_t)count, (uint32_t)F::one, CMPBEP_ROUND_NEAREST, 0)
                                : cmpbep_emu_fadd_f16((uint32_t)count, (uint32_t)F::one, CMPBEP_ROUND_NEAREST, 0);
            out[3] = count;
        }
    } else if (F::is_zero(v[0]) && F::is_zero(v[1]) && F::is_zero(v[2])) {
        // The zeros keep their signs, and the scaling and dot product, which would put 0 in lane
        // 3, are bypassed.
        out[0] = v[0];
        out[1] = v[1];
        out[2] = v[2];
        out[3] = F::one;
    } else {
        emup_reduce_core<W>(v, out);
        // out[3] is still the scaled +0 while the dot product reads it, and is overwritten only
        // afterwards.
        out[3] = emup_dot4<W>(out, out);
    }
    for (int i = 0; i < 4; ++i)
        v[i] = out[i];
}

// The body works in place on the local v. All of in is read before out is written, which is what
// lets the two arrays alias.
#define EMUP_VEC(fn, W, T, body)                                                                  \
    void fn(const T in[4], T out[4])                                                              \
    {                                                                                             \
        uint64_t v[4] = {in[0], in[1], in[2], in[3]};                                             \
        body;                                                                                     \
        for (int i = 0; i < 4; ++i)                                                               \
            out[i] = (T)v[i];                                                                     \
    }

EMUP_VEC(cmpbep_emu_reduce4_f16, 16, uint16_t, emup_reduce4<16>(v))
EMUP_VEC(cmpbep_emu_reduce4_f32, 32, uint32_t, emup_reduce4<32>(v))
EMUP_VEC(cmpbep_emu_dot3r_f16, 16, uint16_t, emup_dot3r<16>(v))
EMUP_VEC(cmpbep_emu_dot3r_f32, 32, uint32_t, emup_dot3r<32>(v))
EMUP_VEC(cmpbep_emu_reduce4_core_f16, 16, uint16_t, { uint64_t r[4]; emup_reduce_core<16>(v, r); for (int i = 0; i < 4; ++i) v[i] = r[i]; })
EMUP_VEC(cmpbep_emu_reduce4_core_f32, 32, uint32_t, { uint64_t r[4]; emup_reduce_core<32>(v, r); for (int i = 0; i < 4; ++i) v[i] = r[i]; })

/* ---- ldexp --------------------------------------------------------------------- */

template <int W> static uint64_t emup_ldexp(uint64_t a, int32_t n, uint32_t mode)
{
    typedef emup<W> F;
    if (F::is_nan(a))
        return F::quieted(a);
    if (F::is_zero(a) || F::is_inf(a))
        return a;
    /* A normal value that stays normal only changes its exponent field:
     * exact in every mode. */
    const int64_t e = int64_t(F::exp_field(a)), scaled = e + n;
    // The sum is 64-bit, so no n can overflow it. Denormals are excluded because they have no
    // implicit bit to keep, and exp_max because that field encodes infinities and NaNs. Binary32
    // 1.5 (0x3fc00000) with n = 3 goes from field 127 to 130, giving 0x41400000, which is 12.0.
    if (e != 0 && scaled >= 1 && scaled < int64_t(F::exp_max))
        return (a & ~F::inf) | uint64_t(scaled) << F::frac_bits;
    int64_t be;
    uint64_t sig;
    emup_unpack<W>(a, &be, &sig);
    // What remains is a denormal input or a result outside the normal range; the exponent is
    // adjusted before the one rounding, so nothing is rounded twice.
    return emup_round_pack<W>(a & F::sign, be + n, sig, mode);
}

/* n below -16384: every finite value vanishes, an infinity gives +-1.0. */
template <int W> static uint64_t emup_ldexp_clamped(uint64_t a, int32_t n, uint32_t mode)
{
    typedef emup<W> F;
    if (n >= -16384)
        return emup_ldexp<W>(a, n, mode);
    if (F::is_nan(a))
        return F::quieted(a);
    // The rounding mode has no say here: a finite value becomes its signed zero even in the modes
    // that round away from it.
    return (a & F::sign) | (F::is_inf(a) ? F::one : 0);
}

/* n of 16384 and above: every non-zero value overflows, a zero gives +-1.0. */
template <int W> static uint64_t emup_ldexp_wide(uint64_t a, int32_t n, uint32_t mode)
{
    typedef emup<W> F;
    // The low end is left to the clamped form, which passes n from -16384 to 16383 on to the plain
    // one.
    if (n < 16384)
        return emup_ldexp_clamped<W>(a, n, mode);
    if (F::is_nan(a))
        return F::quieted(a);
    // The mode is ignored here too, so overflow gives infinity even when rounding toward zero.
    return (a & F::sign) | (F::is_zero(a) ? F::one : F::inf);
}

// Only the low 32 bits of n count in the plain forms: n = 2^32 + 1 acts as 1.
uint32_t cmpbep_emu_ldexp_f16(uint32_t a, int64_t n, uint32_t mode) { return (uint32_t)emup_ldexp<16>(EMUP_H16(a), (int32_t)n, mode); }
uint32_t cmpbep_emu_ldexp_f32(uint32_t a, int64_t n, uint32_t mode) { return (uint32_t)emup_ldexp<32>(a, (int32_t)n, mode); }
uint64_t cmpbep_emu_ldexp_f64(uint64_t a, int64_t n, uint32_t mode) { return emup_ldexp<64>(a, (int32_t)n, mode); }
uint32_t cmpbep_emu_ldexp_f16_clamped(uint32_t a, int32_t n, uint32_t mode) { return (uint32_t)emup_ldexp_clamped<16>(EMUP_H16(a), n, mode); }
uint32_t cmpbep_emu_ldexp_f32_clamped(uint32_t a, int32_t n, uint32_t mode) { return (uint32_t)emup_ldexp_clamped<32>(a, n, mode); }
uint64_t cmpbep_emu_ldexp_f64_clamped(uint64_t a, int32_t n, uint32_t mode) { return emup_ldexp_clamped<64>(a, n, mode); }
uint32_t cmpbep_emu_ldexp_f16_wide(uint32_t a, int32_t n, uint32_t mode) { return (uint32_t)emup_ldexp_wide<16>(EMUP_H16(a), n, mode); }
uint32_t cmpbep_emu_ldexp_f32_wide(uint32_t a, int32_t n, uint32_t mode) { return (uint32_t)emup_ldexp_wide<32>(a, n, mode); }
uint64_t cmpbep_emu_ldexp_f64_wide(uint64_t a, int32_t n, uint32_t mode) { return emup_ldexp_wide<64>(a, n, mode); }

/* ---- Filters ------------------------------------------------------------------------ */

template <int W> static uint64_t emup_clamp_m1_1(uint64_t a)
{
    typedef emup<W> F;
    // NaNs must be caught first: their magnitude pattern is above that of 1.0, so the line below
    // would turn a positive NaN into +1.0.
    if (F::is_nan(a))
        return F::sign | F::one;
    return F::mag(a) > F::one ? (a & F::sign) | F::one : a;
}

template <int W> static uint64_t emup_clamp_0_inf(uint64_t a)
{
    // One unsigned comparison is enough, because positive NaNs and all patterns with the sign bit
    // lie above +inf. In binary32 0x7f800000 is kept, while 0x7f800001 and 0x80000000 give 0.
    return a <= emup<W>::inf ? a : 0;
}

template <int W> static uint64_t emup_inf_to_max(uint64_t a)
{
    // The largest finite pattern is directly below infinity for either sign: 0x7f800000 becomes
    // 0x7f7fffff and 0xff800000 becomes 0xff7fffff.
    return emup<W>::is_inf(a) ? a - 1 : a;
}

template <int W> static uint64_t emup_nan_to_zero(uint64_t a)
{
    return emup<W>::is_nan(a) ? 0 : a;
}

template <int W> static uint32_t emup_is_fractional(uint64_t a)
{
    typedef emup<W> F;
    uint64_t m = F::mag(a);
    // From 2^frac_bits upward (2^23 for binary32) neighbouring values are at least 1 apart, so no
    // fraction can exist.
    if (m == 0 || m >= (uint64_t)(F::bias + F::frac_bits) << F::frac_bits)
        return 0; /* zeros, integers too large for a fraction, infinities, NaNs */
    // Non-zero values below 1.0, denormals included, are all fractional. Returning here also keeps
    // k below from exceeding frac_bits.
    if (m < F::one)
        return 1;
    // k is the number of stored bits below the units place. Binary32 2.5 (0x40200000) has field
    // 128, so k is 22 and the low bits 0x200000 give 1; for 3.0 (0x40400000) those bits are 0.
    uint32_t k = F::frac_bits - (F::exp_field(a) - F::bias);
    return (m & ((1ull << k) - 1)) != 0;
}

uint32_t cmpbep_emu_fclamp_m1_1_f16(uint32_t a) { return (uint32_t)emup_clamp_m1_1<16>(EMUP_H16(a)); }
uint32_t cmpbep_emu_fclamp_m1_1_f32(uint32_t a) { return (uint32_t)emup_clamp_m1_1<32>(a); }
uint64_t cmpbep_emu_fclamp_m1_1_f64(uint64_t a) { return emup_clamp_m1_1<64>(a); }
// The binary16 masking matters here, as a stray upper bit would make the pattern compare above
// +inf and turn a valid value into 0.
uint32_t cmpbep_emu_fclamp_0_inf_f16(uint32_t a) { return (uint32_t)emup_clamp_0_inf<16>(EMUP_H16(a)); }
uint32_t cmpbep_emu_fclamp_0_inf_f32(uint32_t a) { return (uint32_t)emup_clamp_0_inf<32>(a); }
uint64_t cmpbep_emu_fclamp_0_inf_f64(uint64_t a) { return emup_clamp_0_inf<64>(a); }
uint32_t cmpbep_emu_inf_to_max_f16(uint32_t a) { return (uint32_t)emup_inf_to_max<16>(EMUP_H16(a)); }
uint32_t cmpbep_emu_inf_to_max_f32(uint32_t a) { return (uint32_t)emup_inf_to_max<32>(a); }
uint64_t cmpbep_emu_inf_to_max_f64(uint64_t a) { return emup_inf_to_max<64>(a); }
uint32_t cmpbep_emu_nan_to_zero_f16(uint32_t a) { return (uint32_t)emup_nan_to_zero<16>(EMUP_H16(a)); }
uint32_t cmpbep_emu_nan_to_zero_f32(uint32_t a) { return (uint32_t)emup_nan_to_zero<32>(a); }
uint64_t cmpbep_emu_nan_to_zero_f64(uint64_t a) { return emup_nan_to_zero<64>(a); }
uint32_t cmpbep_emu_is_fractional_f16(uint32_t a) { return emup_is_fractional<16>(EMUP_H16(a)); }
uint32_t cmpbep_emu_is_fractional_f32(uint32_t a) { return emup_is_fractional<32>(a); }
uint32_t cmpbep_emu_is_fractional_f64(uint64_t a) { return emup_is_fractional<64>(a); }
