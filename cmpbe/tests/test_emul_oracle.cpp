/* The arithmetic models against independent references, bit for bit:
 * exhaustive over binary16 for the unary operations, an edge lattice and
 * seeded random operands for the binary ones. NaN results are checked
 * against the models' NaN rules (the host's own NaN choices differ).
 *
 * ZUNO_EMUL_SWEEP=<factor> in the environment multiplies the random counts
 * (the "sweep" CTest label runs with a large factor). */
#include <math.h>
#include <stdlib.h>

#include <vector>

#include <gtest/gtest.h>

#include "cmpbe/emul/zuno_cmpbe_emul.h"
#include "emul_oracle.h"
#include "emul_patterns.h"

namespace {

// Unset, non-numeric, zero and negative settings all count as 1, so the environment can enlarge a
// run but not shrink it.
uint64_t sweep_factor()
{
    const char *s = getenv("ZUNO_EMUL_SWEEP");
    long f = s ? atol(s) : 1;
    return f > 0 ? (uint64_t)f : 1;
}

// The primary template has no definition, so a width other than 16, 32 or 64 fails to compile.
// Each specialisation adds o(), the oracle's description of the same format, to the constants it
// inherits from pattern_fmt.
template <int W> struct fmt;
template <> struct fmt<16> : pattern_fmt<16> {
    static const oracle_fmt &o() { return oracle_f16; }
};
template <> struct fmt<32> : pattern_fmt<32> {
    static const oracle_fmt &o() { return oracle_f32; }
};
template <> struct fmt<64> : pattern_fmt<64> {
    static const oracle_fmt &o() { return oracle_f64; }
};

// The mask drops the sign and anything above W bits; what remains is a NaN when it exceeds the
// pattern of infinity. Width 64 has its own arm because shifting a 64-bit one by 64 is undefined.
// For binary16, 0x7c00 is infinity and 0x7c01 a NaN.
template <int W> bool is_nan(uint64_t v)
{
    uint64_t mag = v & ((W == 64 ? ~0ull : (1ull << W) - 1) >> 1);
    return mag > ((1ull << fmt<W>::eb) - 1) << fmt<W>::fb;
}
// Sets the top fraction bit and keeps sign and payload: 0x200 for binary16, 0x400000 for binary32.
template <int W> uint64_t quiet(uint64_t v) { return v | 1ull << (fmt<W>::fb - 1); }
// Maps a pattern to a signed integer that orders by sign and magnitude. Negative patterns get
// their magnitude bits inverted, then bit W - 1 is extended to 64 bits. For W = 32, 0xffc00001
// becomes 0x803ffffe and 0xffc00002 becomes 0x803ffffd, so the larger negative magnitude sorts
// lower and every positive pattern sorts above both.
template <int W> int64_t key(uint64_t v)
{
    uint64_t sign = 1ull << (W - 1);
    uint64_t k = (v & sign) ? v ^ (sign - 1) : v;
    return (int64_t)(k << (64 - W)) >> (64 - W);
}
/* The NaN the models must return: the quieted NaN operands, the greatest
 * key winning and later operands winning ties. */
template <int W> uint64_t expected_nan(std::initializer_list<uint64_t> ops)
{
    // have is needed because the key of the initial w is 0: a negative NaN has a negative key and
    // could never replace it. With no NaN among the operands the result is 0, so callers test for
    // one first.
    bool have = false;
    uint64_t w = 0;
    for (uint64_t v : ops)
        if (is_nan<W>(v) && (!have || key<W>(quiet<W>(v)) >= key<W>(w))) {
            w = quiet<W>(v);
            have = true;
        }
    return w;
}

// GTEST_SKIP returns from the function it stands in, so the macro has to be used directly in a
// test body; in a helper it would leave just the helper.
#define SKIP_WITHOUT_HOST_UNITS()                                                                  \
    if (!host_has_fma_f16c())                                                                      \
    GTEST_SKIP() << "host lacks FMA or F16C"

/* ---- binary16 unary operations, every pattern ---------------------------- */

TEST(cmpbe_emul_oracle, f16_unary_exhaustive)
{
    SKIP_WITHOUT_HOST_UNITS();
    exact x;
    // The counter is wider than 16 bits so that it can reach 0x10000 and end the loop.
    for (uint32_t h = 0; h < 0x10000; ++h) {
        bool nan = is_nan<16>(h);
        uint32_t w = host_cvt_f16_to_f32(h);
        // The upper half is filled with 0x1234 to prove that the model reads the low 16 bits
        // alone. For a NaN the host's result is quieted before the comparison.
        ASSERT_EQ(cmpbep_emu_cvt_f16_to_f32(h | 0x12340000), nan ? (uint32_t)quiet<32>(w) : w) << h;
        if (!nan) {
            // The factors are 2^14 and 2^10. A binary16 value has 11 significant bits and stays
            // far inside the binary32 range after either, so the host multiplication is exact.
            ASSERT_EQ(cmpbep_emu_cvt_f16_to_f32_scale14(h), bits_of(f32_of(w) * 16384.0f)) << h;
            ASSERT_EQ(cmpbep_emu_cvt_f16_to_f32_scale10(h), bits_of(f32_of(w) * 1024.0f)) << h;
        }
        for (uint32_t mode = 0; mode <= 4; ++mode) {
            /* Round to integral through the host's binary32 rounding, then
             * the integer conversions from that integral value. */
            float r;
            if (mode == 4) {
                r = roundf(f32_of(w));
            } else {
                // hr lives in a block with nearbyintf alone, so the conversions and comparisons
                // that follow run after its lifetime has ended.
                host_rounding hr(mode);
                r = nearbyintf(f32_of(w));
            }
            if (nan) {
                ASSERT_EQ(cmpbep_emu_round_f16(h, mode), h | 0x200) << h;
                ASSERT_EQ(cmpbep_emu_cvt_f16_to_s16(h, mode), 0) << h;
                ASSERT_EQ(cmpbep_emu_cvt_f16_to_u16(h, mode), 0u) << h;
            } else {
                // r is an integer that binary16 can hold: from 1024 up the inputs are integers
                // already, and below that every integer fits. The narrowing is therefore exact,
                // and its mode argument 3 cannot alter the expected value.
                ASSERT_EQ(cmpbep_emu_round_f16(h, mode), host_cvt_f32_to_f16(bits_of(r), 3)) << h << " " << mode;
                // The limits are tested before the cast because converting an out-of-range float
                // to an integer is undefined. 65504, the greatest finite input, gives 32767.
                int32_t s = r >= 32767.0f ? 32767 : r <= -32768.0f ? -32768 : (int32_t)r;
                ASSERT_EQ(cmpbep_emu_cvt_f16_to_s16(h, mode), s) << h << " " << mode;
                // A set sign bit gives 0 whatever the magnitude. As finite inputs end at 65504,
                // only infinity takes the 65535 arm.
                uint32_t u = (h & 0x8000) || r <= 0.0f ? 0 : r >= 65535.0f ? 65535 : (uint32_t)r;
                ASSERT_EQ(cmpbep_emu_cvt_f16_to_u16(h, mode), u) << h << " " << mode;
            }
            /* The pattern read as an integer. */
            int32_t sv = (int16_t)h;
            uint32_t want_s, want_u;
            // The host narrowing takes modes 0 to 3, so ties-away goes through the oracle. Below,
            // the casts to float are exact, since 16 bits fit in a 24-bit significand, which
            // leaves the narrowing as the one rounding. 65535 lies above 65520, the midpoint
            // between 65504 and 65536, so it overflows when rounded to nearest.
            if (mode == 4) {
                mpfr_set_si(x.v, sv, MPFR_RNDN);
                want_s = (uint32_t)oracle_round(x, oracle_f16, 4);
                mpfr_set_ui(x.v, h, MPFR_RNDN);
                want_u = (uint32_t)oracle_round(x, oracle_f16, 4);
            } else {
                want_s = host_cvt_f32_to_f16(bits_of((float)sv), mode);
                want_u = host_cvt_f32_to_f16(bits_of((float)h), mode);
            }
            // The signed conversion gets 0xabcd in its upper half, which must not reach the
            // result.
            ASSERT_EQ(cmpbep_emu_cvt_s16_to_f16(h | 0xabcd0000, mode), want_s) << h << " " << mode;
            ASSERT_EQ(cmpbep_emu_cvt_u16_to_f16(h, mode), want_u) << h << " " << mode;
        }
    }
}

TEST(cmpbe_emul_oracle, f16_ldexp_exhaustive)
{
    SKIP_WITHOUT_HOST_UNITS();
    // Even the least denormal, 2^-24, times 2^-40 is a normal binary32 number, and 65504 * 2^31 is
    // far from overflow. ldexpf is thus exact for all these counts, and the narrowing does the
    // only rounding.
    const int counts[] = {-40, -25, -24, -14, -11, -1, 1, 5, 15, 29, 31};
    for (uint32_t h = 0; h < 0x10000; ++h) {
        bool nan = is_nan<16>(h);
        float w = f32_of(host_cvt_f16_to_f32(h));
        for (int n : counts)
            for (uint32_t mode = 0; mode <= 3; ++mode) {
                // A NaN keeps its sign and payload, gains the quiet bit 0x200 and ignores the
                // count.
                uint32_t want = nan ? h | 0x200 : host_cvt_f32_to_f16(bits_of(ldexpf(w, n)), mode);
                ASSERT_EQ(cmpbep_emu_ldexp_f16(h, n, mode), want) << h << " " << n << " " << mode;
            }
    }
}

/* ---- Narrowing and widening conversions ----------------------------------- */

TEST(cmpbe_emul_oracle, f32_to_f16_against_f16c)
{
    SKIP_WITHOUT_HOST_UNITS();
    rng r{1};
    // The inputs come from the lattice, from random patterns and from a grid over biased exponents
    // 90 to 145, that is 2^-37 to 2^18. The grid passes both ends of binary16, 2^-24 and 2^16,
    // with about a thousand fractions per binade.
    std::vector<uint64_t> in = lattice<32>(1);
    for (uint64_t i = 0, n = 1000000 * sweep_factor(); i < n; ++i)
        in.push_back(random_pattern<32>(r));
    /* Every binade a binary16 result can come from, densely. */
    for (uint32_t e = 90; e <= 145; ++e)
        for (uint32_t f = 0; f < 0x800000; f += 0x1ff1)
            in.push_back(e << 23 | f);
    exact x;
    uint64_t mode4 = 0;
    for (uint64_t v : in) {
        uint32_t a = (uint32_t)v;
        for (uint32_t mode = 0; mode <= 3; ++mode)
            ASSERT_EQ(cmpbep_emu_cvt_f32_to_f16(a, mode), host_cvt_f32_to_f16(a, mode)) << a << " " << mode;
        // The counter advances for non-NaN inputs alone, as || stops at the first true operand.
        // One such input in eight goes on to the oracle, and so does every pattern up to 0xffff.
        if (is_nan<32>(a) || (mode4++ % 8 && v > 0xffff))
            continue; /* ties-away through the oracle on a subset */
        exact_set(x, a, oracle_f32);
        ASSERT_EQ(cmpbep_emu_cvt_f32_to_f16(a, 4), oracle_round(x, oracle_f16, 4)) << a;
    }
}

TEST(cmpbe_emul_oracle, f64_conversions)
{
    rng r{2};
    // The last group of inputs takes biased exponents 990 to 1289, or 2^-33 to 2^266. It crosses
    // the least binary16 denormal, 2^-24, and the overflow limits of binary16 and binary32, 2^16
    // and 2^128, which random 64-bit patterns seldom come near.
    std::vector<uint64_t> in = lattice<64>(7);
    for (uint64_t i = 0, n = 200000 * sweep_factor(); i < n; ++i)
        in.push_back(random_pattern<64>(r));
    /* Inputs in and around the binary32 and binary16 ranges. */
    for (uint64_t i = 0; i < 200000; ++i)
        in.push_back((uint64_t)(r.below(2)) << 63 | (uint64_t)(990 + r.below(300)) << 52 | (r.next() >> 12));
    exact x;
    for (size_t k = 0; k < in.size(); ++k) {
        uint64_t a = in[k];
        for (uint32_t mode = 0; mode <= 3; ++mode) {
            host_rounding hr(mode);
            // The host conversion gets no mode argument, so it has to run while hr is alive. NaN
            // inputs are compared too: for this narrowing, and for the widening below, the model
            // must give the host's NaN.
            ASSERT_EQ(cmpbep_emu_cvt_f64_to_f32(a, mode), host_cvt_f64_to_f32(a)) << a << " " << mode;
        }
        ASSERT_EQ(cmpbep_emu_cvt_f32_to_f64((uint32_t)a), host_cvt_f32_to_f64((uint32_t)a)) << a;
        if (is_nan<64>(a)) {
            // The narrowed NaN takes its sign from bit 63, its payload from the top ten fraction
            // bits, and is made quiet by 0x7e00. 0xfff4000000000000 gives 0x8000 | 0x7e00 | 0x100
            // = 0xff00.
            ASSERT_EQ(cmpbep_emu_cvt_f64_to_f16(a, 2), (a >> 48 & 0x8000) | 0x7e00 | (a >> 42 & 0x3ff));
            ASSERT_EQ(cmpbep_emu_round_f64(a, 1), quiet<64>(a));
            continue;
        }
        if (k % 4 == 0) { /* the oracle on a quarter of the inputs */
            exact_set(x, a, oracle_f64);
            for (uint32_t mode = 0; mode <= 4; ++mode)
                ASSERT_EQ(cmpbep_emu_cvt_f64_to_f16(a, mode), oracle_round(x, oracle_f16, mode)) << a << " " << mode;
            ASSERT_EQ(cmpbep_emu_cvt_f64_to_f32(a, 4), oracle_round(x, oracle_f32, 4)) << a;
            // Round to odd truncates and then sets the last bit if anything was lost. That keeps a
            // trace of the lost part, so a second rounding to a format at least two bits narrower
            // comes out as if done once.
            ASSERT_EQ(cmpbep_emu_cvt_f64_to_f32_rto(a), oracle_round(x, oracle_f32, 5, true)) << a;
        }
        /* Round to integral against the host's nearbyint / round. */
        double d = f64_of(a);
        for (uint32_t mode = 0; mode <= 4; ++mode) {
            double want;
            if (mode == 4) {
                want = round(d);
            } else {
                host_rounding hr(mode);
                want = nearbyint(d);
            }
            // Comparing patterns rather than values also checks the sign of zero: -0.25 rounds to
            // -0 in the ties-away mode.
            ASSERT_EQ(cmpbep_emu_round_f64(a, mode), bits_of(want)) << a << " " << mode;
            // The upper half of the same input serves as a separate binary32 operand. It can be a
            // NaN although a is not: 0x7f90000000000000 is a finite binary64 number, while
            // 0x7f900000 is a binary32 NaN.
            uint32_t a32 = (uint32_t)(a >> 32);
            float want32;
            if (is_nan<32>(a32)) {
                ASSERT_EQ(cmpbep_emu_round_f32(a32, mode), (uint32_t)quiet<32>(a32));
                continue;
            }
            if (mode == 4) {
                want32 = roundf(f32_of(a32));
            } else {
                host_rounding hr(mode);
                want32 = nearbyintf(f32_of(a32));
            }
            ASSERT_EQ(cmpbep_emu_round_f32(a32, mode), bits_of(want32)) << a32 << " " << mode;
        }
    }
}

TEST(cmpbe_emul_oracle, float_integer_conversions)
{
    rng r{3};
    exact x;
    for (uint64_t i = 0, n = 200000 * sweep_factor(); i < n; ++i) {
        uint64_t a = random_pattern<64>(r);
        uint32_t a32 = (uint32_t)random_pattern<32>(r);
        // The random shift spreads the integers over all bit lengths. Without it half of them
        // would have bit 63 set and short ones, which convert exactly, would hardly occur.
        uint64_t iv = r.next() >> r.below(64);
        uint32_t mode = (uint32_t)(i % 5);
        /* Float to integer: the host's rounding to integral, then saturation. */
        double d = f64_of(a), rd;
        float f = f32_of(a32), rf;
        if (mode == 4) {
            rd = round(d);
            rf = roundf(f);
        } else {
            host_rounding hr(mode);
            rd = nearbyint(d);
            rf = nearbyintf(f);
        }
        // The bounds are powers of two because INT64_MAX has no binary64 value; it would round up
        // to 2^63. The lower test is strict, since -2^63 itself converts exactly. NaN gives 0, and
        // the range tests come before the cast, which is undefined outside them.
        int64_t s64 = isnan(rd) ? 0 : rd >= 0x1p63 ? INT64_MAX : rd < -0x1p63 ? INT64_MIN : (int64_t)rd;
        // Negative inputs give 0 through the sign bit, so a value such as -0.3 that rounds to -0
        // needs no case of its own.
        uint64_t u64 = isnan(rd) || (a >> 63) || rd <= 0 ? 0 : rd >= 0x1p64 ? ~0ull : (uint64_t)rd;
        int32_t s32 = isnan(rf) ? 0 : rf >= 0x1p31f ? INT32_MAX : rf < -0x1p31f ? INT32_MIN : (int32_t)rf;
        uint32_t u32 = isnan(rf) || (a32 >> 31) || rf <= 0 ? 0 : rf >= 0x1p32f ? ~0u : (uint32_t)rf;
        ASSERT_EQ(cmpbep_emu_cvt_f64_to_s64(a, mode), s64) << a << " " << mode;
        ASSERT_EQ(cmpbep_emu_cvt_f64_to_u64(a, mode), u64) << a << " " << mode;
        ASSERT_EQ(cmpbep_emu_cvt_f32_to_s32(a32, mode), s32) << a32 << " " << mode;
        ASSERT_EQ(cmpbep_emu_cvt_f32_to_u32(a32, mode), u32) << a32 << " " << mode;

        /* Integer to float through the exact oracle. */
        int64_t sv = (int64_t)iv;
        mpfr_set_sj(x.v, sv, MPFR_RNDN);
        ASSERT_EQ(cmpbep_emu_cvt_s64_to_f64(sv, mode), oracle_round(x, oracle_f64, mode)) << sv;
        // The round-to-odd conversion takes no mode, so it is tied to one value of i % 5 and runs
        // on a fifth of the inputs. The three other integer conversions below do the same with
        // modes 1 to 3.
        if (mode == 0) {
            ASSERT_EQ(cmpbep_emu_cvt_s64_to_f64_rto(sv), oracle_round(x, oracle_f64, 5)) << sv;
        }
        mpfr_set_uj(x.v, iv, MPFR_RNDN);
        ASSERT_EQ(cmpbep_emu_cvt_u64_to_f64(iv, mode), oracle_round(x, oracle_f64, mode)) << iv;
        if (mode == 1) {
            ASSERT_EQ(cmpbep_emu_cvt_u64_to_f64_rto(iv), oracle_round(x, oracle_f64, 5)) << iv;
        }
        // The low 32 bits of iv are used twice, as a signed number here and as an unsigned one
        // further down.
        int32_t sv32 = (int32_t)iv;
        mpfr_set_si(x.v, sv32, MPFR_RNDN);
        ASSERT_EQ(cmpbep_emu_cvt_s32_to_f32(sv32, mode), oracle_round(x, oracle_f32, mode)) << sv32;
        if (mode == 2) {
            ASSERT_EQ(cmpbep_emu_cvt_s32_to_f32_rto(sv32), oracle_round(x, oracle_f32, 5)) << sv32;
        }
        mpfr_set_ui(x.v, (uint32_t)iv, MPFR_RNDN);
        ASSERT_EQ(cmpbep_emu_cvt_u32_to_f32((uint32_t)iv, mode), oracle_round(x, oracle_f32, mode)) << iv;
        if (mode == 3) {
            ASSERT_EQ(cmpbep_emu_cvt_u32_to_f32_rto((uint32_t)iv), oracle_round(x, oracle_f32, 5)) << iv;
        }
    }
}

/* ---- Add, multiply, fused multiply-add: host modes 0 to 3 ------------------- */

/* The models' NaN rules for one operation on operands that produced a NaN. */
struct nan_rules {
    static uint64_t add32(uint32_t a, uint32_t b, uint32_t payload)
    {
        if (is_nan<32>(a) || is_nan<32>(b))
            return expected_nan<32>({a, b});
        return 0x7fc00000 | payload; /* inf - inf: positive */
    }
    static uint64_t mul32(uint32_t a, uint32_t b, uint32_t payload)
    {
        if (is_nan<32>(a) || is_nan<32>(b))
            return expected_nan<32>({a, b});
        return 0x7fc00000 | payload | ((a ^ b) & 0x80000000); /* 0 * inf: the product's sign */
    }
};

// Checks add and multiply of both widths against the host. With all_modes each pair runs in modes
// 0 to 3; otherwise the loop starts and ends at k % 4, giving each pair one mode and the list all
// four in rotation.
template <int W> void binary_host_pairs(const std::vector<std::pair<uint64_t, uint64_t>> &pairs, bool all_modes)
{
    for (size_t k = 0; k < pairs.size(); ++k) {
        uint64_t a = pairs[k].first, b = pairs[k].second;
        for (uint32_t mode = all_modes ? 0 : (uint32_t)(k % 4); mode <= (all_modes ? 3 : k % 4); ++mode) {
            uint64_t add, mul, want_add, want_mul;
            if (W == 32) {
                // The last argument is the payload for a NaN that the operation itself creates.
                // 0x7fc00000 | 0x480000 is 0x7fc80000, the value expected for inf - inf below.
                add = cmpbep_emu_fadd_f32((uint32_t)a, (uint32_t)b, mode, 0x480000);
                // A product of two 24-bit significands has at most 48 bits and fits binary64
                // exactly, so the conversion back does the one rounding. The payload moves up by
                // 29, the difference between 52 and 23 fraction bits, and the narrowing returns it
                // to 0x440000.
                mul = cmpbep_emu_cvt_f64_to_f32(cmpbep_emu_fmul_f32_wide((uint32_t)a, (uint32_t)b, 0x440000ull << 29), mode);
                // hr is made after the model calls, so its lifetime covers the host's reference
                // operations but not the model.
                host_rounding hr(mode);
                want_add = host_add_f32((uint32_t)a, (uint32_t)b);
                want_mul = host_mul_f32((uint32_t)a, (uint32_t)b);
            } else {
                add = cmpbep_emu_fadd_f64(a, b, mode, 0x9000000000000ull >> 4);
                mul = cmpbep_emu_fmul_f64(a, b, mode, 0x8800000000000ull >> 4);
                host_rounding hr(mode);
                want_add = host_add_f64(a, b);
                want_mul = host_mul_f64(a, b);
            }
            if (is_nan<W>(want_add)) {
                // A NaN operand takes precedence over the default NaN. Without one, the sum can
                // only have been inf - inf, whose NaN is positive with the add payload.
                uint64_t w = is_nan<W>(a) || is_nan<W>(b) ? expected_nan<W>({a, b})
                             : W == 32 ? 0x7fc80000 : 0x7ff8000000000000ull | 0x9000000000000ull >> 4;
                ASSERT_EQ(add, w) << a << " + " << b;
            } else {
                ASSERT_EQ(add, want_add) << std::hex << a << " + " << b << " mode " << mode;
            }
            if (is_nan<W>(want_mul)) {
                // For 0 * inf the NaN carries the product's sign: -0 * inf is expected as
                // 0xffc40000 in binary32.
                uint64_t sign = (a ^ b) & 1ull << (W - 1);
                uint64_t w = is_nan<W>(a) || is_nan<W>(b) ? expected_nan<W>({a, b})
                             : (W == 32 ? 0x7fc40000 : 0x7ff8000000000000ull | 0x8800000000000ull >> 4) | sign;
                ASSERT_EQ(mul, w) << a << " * " << b;
            } else {
                ASSERT_EQ(mul, want_mul) << std::hex << a << " * " << b << " mode " << mode;
            }
        }
    }
}

// Builds every ordered pair, each value with itself included, so the list grows with the square of
// the lattice size. Both orders matter because the operands take different paths through an
// addition.
template <int W> std::vector<std::pair<uint64_t, uint64_t>> lattice_pairs(int stride)
{
    std::vector<uint64_t> l = lattice<W>(stride);
    std::vector<std::pair<uint64_t, uint64_t>> p;
    for (uint64_t a : l)
        for (uint64_t b : l)
            p.push_back({a, b});
    return p;
}

template <int W> std::vector<std::pair<uint64_t, uint64_t>> random_pairs(uint64_t seed, uint64_t n)
{
    rng r{seed};
    std::vector<std::pair<uint64_t, uint64_t>> p;
    // The whole list is held in memory at 16 bytes a pair. With a million pairs per unit of the
    // sweep factor, a factor of 100 needs about 1.6 GB.
    p.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t a = random_pattern<W>(r);
        p.push_back({a, partner<W>(r, a)});
    }
    return p;
}

TEST(cmpbe_emul_oracle, f32_add_mul_host)
{
    // The lattice pairs run in all four modes, the far more numerous random pairs in one mode
    // each.
    binary_host_pairs<32>(lattice_pairs<32>(16), true);
    binary_host_pairs<32>(random_pairs<32>(4, 1000000 * sweep_factor()), false);
}

TEST(cmpbe_emul_oracle, f64_add_mul_host)
{
    binary_host_pairs<64>(lattice_pairs<64>(128), true);
    binary_host_pairs<64>(random_pairs<64>(5, 1000000 * sweep_factor()), false);
}

template <int W> void fma_host(uint64_t seed, uint64_t n)
{
    rng r{seed};
    std::vector<uint64_t> l = lattice<W>(W == 32 ? 40 : 400);
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t a, b, c;
        // The first eight passes over the lattice take a from it in order. c alternates from pass
        // to pass between another lattice value and a partner of a.
        if (i < l.size() * 8) { /* lattice a and c against a random b */
            a = l[i % l.size()];
            b = random_pattern<W>(r);
            c = (i / l.size()) % 2 ? l[r.below((uint32_t)l.size())] : partner<W>(r, a);
        } else {
            a = random_pattern<W>(r);
            b = random_pattern<W>(r);
            c = r.below(2) ? random_pattern<W>(r) : partner<W>(r, a);
            /* Product and addend of similar size, for cancellation. */
            if (r.below(3) == 0 && W == 32)
                c = cmpbep_emu_cvt_f64_to_f32(cmpbep_emu_fmul_f32_wide((uint32_t)a, (uint32_t)b, 0), 2) ^
                    0x80000000 ^ r.below(4);
            // c becomes the product rounded in mode 2, with its sign flipped and its lowest two
            // bits changed at random. a * b + c then leaves little more than the rounding error of
            // the product, so a model that rounded the product before adding would be far off. The
            // binary32 case above does the same.
            if (r.below(3) == 0 && W == 64)
                c = cmpbep_emu_fmul_f64(a, b, 2, 0) ^ 0x8000000000000000ull ^ r.below(4);
        }
        uint32_t mode = (uint32_t)(i % 4);
        uint64_t got, want;
        if (W == 32) {
            // The two payloads differ, so the expected NaN also shows which step was found
            // invalid: 0x440000 for the product, 0x480000 for the sum.
            got = cmpbep_emu_fma_f32((uint32_t)a, (uint32_t)b, (uint32_t)c, mode, 0x440000, 0x480000);
            host_rounding hr(mode);
            want = host_fma_f32((uint32_t)a, (uint32_t)b, (uint32_t)c);
        } else {
            got = cmpbep_emu_fma_f64(a, b, c, mode, 0x11, 0x22);
            host_rounding hr(mode);
            want = host_fma_f64(a, b, c);
        }
        if (is_nan<W>(want)) {
            /* Invalid product: positive, multiply payload; inf - inf: add payload. */
            uint64_t mag = ~0ull >> (65 - W), inf = ((1ull << fmt<W>::eb) - 1) << fmt<W>::fb;
            // An invalid product is zero times infinity in either order, whatever the signs. NaN
            // operands are looked at first below, so 0 * inf + NaN is expected to return the
            // addend's NaN and not the default one.
            bool invalid_product = ((a & mag) == 0 && (b & mag) == inf) || ((a & mag) == inf && (b & mag) == 0);
            uint64_t w;
            if (is_nan<W>(a) || is_nan<W>(b) || is_nan<W>(c))
                w = expected_nan<W>({a, b, c});
            else if (W == 32)
                w = invalid_product ? 0x7fc40000 : 0x7fc80000;
            else
                w = 0x7ff8000000000000ull | (invalid_product ? 0x11 : 0x22);
            ASSERT_EQ(got, w) << std::hex << a << " " << b << " " << c;
        } else {
            ASSERT_EQ(got, want) << std::hex << a << " * " << b << " + " << c << " mode " << mode;
        }
    }
}

TEST(cmpbe_emul_oracle, f32_fma_host)
{
    SKIP_WITHOUT_HOST_UNITS();
    fma_host<32>(6, 1000000 * sweep_factor());
}

TEST(cmpbe_emul_oracle, f64_fma_host)
{
    SKIP_WITHOUT_HOST_UNITS();
    fma_host<64>(7, 1000000 * sweep_factor());
}

/* ---- Ties-away, round-to-odd and binary16 arithmetic: the exact oracle ------ */

template <int W> uint64_t emu_add(uint64_t a, uint64_t b, uint32_t mode)
{
    // The payload is 0 in this and the next two wrappers because oracle_ops compares no NaN
    // results. All three arms are compiled for each width, hence the casts to 32 bits, but just
    // the arm for W runs.
    return W == 16 ? cmpbep_emu_fadd_f16((uint32_t)a, (uint32_t)b, mode, 0)
           : W == 32 ? cmpbep_emu_fadd_f32((uint32_t)a, (uint32_t)b, mode, 0)
                     : cmpbep_emu_fadd_f64(a, b, mode, 0);
}

template <int W> uint64_t emu_mul(uint64_t a, uint64_t b, uint32_t mode)
{
    // For binary32 the exact binary64 product is narrowed once in the wanted mode, as in the host
    // comparison.
    return W == 16 ? cmpbep_emu_fmul_f16((uint32_t)a, (uint32_t)b, mode, 0)
           : W == 32 ? cmpbep_emu_cvt_f64_to_f32(cmpbep_emu_fmul_f32_wide((uint32_t)a, (uint32_t)b, 0), mode)
                     : cmpbep_emu_fmul_f64(a, b, mode, 0);
}

template <int W> uint64_t emu_fma(uint64_t a, uint64_t b, uint64_t c, uint32_t mode)
{
    return W == 16 ? cmpbep_emu_fma_f16((uint32_t)a, (uint32_t)b, (uint32_t)c, mode, 0, 0)
           : W == 32 ? cmpbep_emu_fma_f32((uint32_t)a, (uint32_t)b, (uint32_t)c, mode, 0, 0)
                     : cmpbep_emu_fma_f64(a, b, c, mode, 0, 0);
}

/* Modes that each operation accepts: add 0-5, binary64 multiply 0-5,
 * everything else 0-4. For round-to-odd the binary64 multiply's results
 * more than 63 places below the normal range are zeros. */
template <int W> void oracle_ops(uint64_t a, uint64_t b, uint64_t c, uint32_t first_mode)
{
    // NaN operands are left out, and so is each operation whose exact result is a NaN; what
    // follows compares numbers and infinities.
    if (is_nan<W>(a) || is_nan<W>(b) || is_nan<W>(c))
        return;
    const oracle_fmt &f = fmt<W>::o();
    exact xa, xb, xc, sum, prod, fma;
    exact_set(xa, a, f);
    exact_set(xb, b, f);
    exact_set(xc, c, f);
    mpfr_add(sum.v, xa.v, xb.v, MPFR_RNDN);
    mpfr_mul(prod.v, xa.v, xb.v, MPFR_RNDN);
    mpfr_fma(fma.v, xa.v, xb.v, xc.v, MPFR_RNDN);
    /* Exact zeros: +0 unless rounding down (the sign rules of IEEE 754),
     * which MPFR applies in the mode it is given; redo them in the mode. */
    bool add_nan = mpfr_nan_p(sum.v), mul_nan = mpfr_nan_p(prod.v), fma_nan = mpfr_nan_p(fma.v);
    // first_mode 0 runs everything, as binary16 needs; 4 leaves ties-away and round-to-odd, the
    // modes that the host comparisons do not reach.
    for (uint32_t mode = first_mode; mode <= 5; ++mode) {
        if (!add_nan) {
            // 1 + (-1) is -0 when rounding down and +0 in the other modes. The redone sum stays a
            // zero, so this runs again in each mode, and mode 2 replaces the -0 that mode 1 left
            // behind.
            if (mpfr_zero_p(sum.v))
                mpfr_add(sum.v, xa.v, xb.v, mode == 1 ? MPFR_RNDD : MPFR_RNDN);
            ASSERT_EQ(emu_add<W>(a, b, mode), oracle_round(sum, f, mode)) << std::hex << a << " + " << b << " mode " << mode;
        }
        // Round to odd has entry points of its own for the fused operation, so mode 5 is handled
        // apart and ends the loop before the calls for modes 0 to 4.
        if (mode == 5) {
            if (W != 16 && !fma_nan) {
                if (mpfr_zero_p(fma.v)) /* exact zeros are +0 when rounding to odd */
                    mpfr_fma(fma.v, xa.v, xb.v, xc.v, MPFR_RNDN);
                uint64_t got = W == 32 ? cmpbep_emu_fma_rto_f32((uint32_t)a, (uint32_t)b, (uint32_t)c, 0)
                                       : cmpbep_emu_fma_rto_f64(a, b, c, 0);
                ASSERT_EQ(got, oracle_round(fma, f, 5, true)) << std::hex << a << " * " << b << " + " << c;
                uint64_t got_add = W == 32 ? cmpbep_emu_fadd_rto_f32((uint32_t)a, (uint32_t)b, 0)
                                           : cmpbep_emu_fadd_rto_f64(a, b, 0);
                if (!add_nan) {
                    ASSERT_EQ(got_add, oracle_round(sum, f, 5, true)) << std::hex << a << " + " << b;
                }
            }
            if (W == 64 && !mul_nan) {
                uint64_t want = oracle_round(prod, f, 5);
                // MPFR keeps significands in [0.5, 1), so its exponent less 1 is the weight of the
                // leading bit. Normal numbers end at 2^-1022; a product at 2^-1086 or below is
                // expected as a signed zero, where true round to odd would give the least
                // denormal.
                if (mpfr_regular_p(prod.v) && mpfr_get_exp(prod.v) - 1 <= -1086)
                    want = (a ^ b) & 0x8000000000000000ull;
                ASSERT_EQ(cmpbep_emu_fmul_f64(a, b, 5, 0), want) << std::hex << a << " * " << b;
            }
            break;
        }
        if (!mul_nan) {
            ASSERT_EQ(emu_mul<W>(a, b, mode), oracle_round(prod, f, mode)) << std::hex << a << " * " << b << " mode " << mode;
        }
        if (!fma_nan) {
            if (mpfr_zero_p(fma.v))
                mpfr_fma(fma.v, xa.v, xb.v, xc.v, mode == 1 ? MPFR_RNDD : MPFR_RNDN);
            ASSERT_EQ(emu_fma<W>(a, b, c, mode), oracle_round(fma, f, mode))
                << std::hex << a << " * " << b << " + " << c << " mode " << mode;
        }
    }
}

TEST(cmpbe_emul_oracle, f16_arithmetic_lattice_and_random)
{
    /* Binary16 has no host arithmetic: every mode through the oracle. */
    std::vector<uint64_t> l = lattice<16>(1);
    // Every test seeds its own generator with a fixed number, so the inputs of one do not depend
    // on which others ran.
    rng r{8};
    for (size_t i = 0; i < l.size(); ++i)
        for (size_t j = 0; j < l.size(); j += 3) {
            oracle_ops<16>(l[i], l[j], l[(i + j) % l.size()], 0);
            // A failing ASSERT inside oracle_ops returns from that function alone. Without this
            // check the loops would go on and repeat the failure for the following operands.
            if (HasFatalFailure())
                return;
        }
    for (uint64_t i = 0, n = 100000 * sweep_factor(); i < n; ++i) {
        uint64_t a = random_pattern<16>(r);
        oracle_ops<16>(a, partner<16>(r, a), random_pattern<16>(r), 0);
        if (HasFatalFailure())
            return;
    }
}

TEST(cmpbe_emul_oracle, ties_away_and_odd_f32)
{
    std::vector<uint64_t> l = lattice<32>(64);
    rng r{9};
    for (size_t i = 0; i < l.size(); ++i)
        for (size_t j = 0; j < l.size(); ++j) {
            // The index i * 7 + j moves c through the lattice at a different pace from a and b,
            // which gives varied triples without a third loop.
            oracle_ops<32>(l[i], l[j], l[(i * 7 + j) % l.size()], 4);
            if (HasFatalFailure())
                return;
        }
    for (uint64_t i = 0, n = 100000 * sweep_factor(); i < n; ++i) {
        uint64_t a = random_pattern<32>(r);
        oracle_ops<32>(a, partner<32>(r, a), r.below(2) ? random_pattern<32>(r) : partner<32>(r, a), 4);
        if (HasFatalFailure())
            return;
    }
}

TEST(cmpbe_emul_oracle, ties_away_and_odd_f64)
{
    std::vector<uint64_t> l = lattice<64>(512);
    rng r{10};
    for (size_t i = 0; i < l.size(); ++i)
        for (size_t j = 0; j < l.size(); ++j) {
            oracle_ops<64>(l[i], l[j], l[(i * 7 + j) % l.size()], 4);
            if (HasFatalFailure())
                return;
        }
    for (uint64_t i = 0, n = 100000 * sweep_factor(); i < n; ++i) {
        uint64_t a = random_pattern<64>(r);
        oracle_ops<64>(a, partner<64>(r, a), r.below(2) ? random_pattern<64>(r) : partner<64>(r, a), 4);
        if (HasFatalFailure())
            return;
    }
}

TEST(cmpbe_emul_oracle, narrowing_adds)
{
    rng r{11};
    exact xa, xb, s;
    for (uint64_t i = 0, n = 200000 * sweep_factor(); i < n; ++i) {
        uint32_t mode = (uint32_t)(i % 5);
        /* binary32 operands, one rounding to binary16 */
        uint32_t a = (uint32_t)random_pattern<32>(r), b = (uint32_t)partner<32>(r, a);
        // About half the pairs get biased exponents 100 to 149, or 2^-27 to 2^22, around the
        // binary16 range of 2^-24 to 2^16. Sign and fraction are kept; an exponent of 255 cannot
        // arise, so these pairs hold no NaN or infinity.
        if (r.below(2)) { /* keep them in reach of the binary16 range */
            a = (a & 0x807fffff) | (100 + r.below(50)) << 23;
            b = (b & 0x807fffff) | (100 + r.below(50)) << 23;
        }
        // Adding in binary32 and then converting would round twice. For 1 + (2^-11 + 2^-30) to
        // nearest, binary32 drops the 2^-30, and the tie left over goes to 1 in binary16; the sum
        // rounded once is 1 + 2^-10.
        uint32_t got = cmpbep_emu_fadd_f32_to_f16(a, b, mode, 0x55);
        if (is_nan<32>(a) || is_nan<32>(b)) {
            // With NaN operands the rule is applied in binary32 first, and the chosen NaN is then
            // narrowed by the model's own conversion.
            ASSERT_EQ(got, cmpbep_emu_cvt_f32_to_f16((uint32_t)expected_nan<32>({a, b}), mode));
        } else {
            exact_set(xa, a, oracle_f32);
            exact_set(xb, b, oracle_f32);
            mpfr_add(s.v, xa.v, xb.v, mode == 1 ? MPFR_RNDD : MPFR_RNDN);
            if (mpfr_nan_p(s.v)) {
                // 0x7e00 | 0x55: the payload is given in the position it has in the narrow format,
                // with no shift. The binary32 result below follows the same rule.
                ASSERT_EQ(got, 0x7e55u);
            } else {
                ASSERT_EQ(got, oracle_round(s, oracle_f16, mode)) << std::hex << a << " + " << b << " mode " << mode;
            }
        }
        /* binary64 operands, one rounding to binary32 */
        uint64_t c = random_pattern<64>(r), d = partner<64>(r, c);
        // Biased exponents 850 to 1179 stand for 2^-173 to 2^156, past both the least binary32
        // denormal at 2^-149 and the overflow limit at 2^128.
        if (r.below(2)) {
            c = (c & 0x800fffffffffffffull) | (uint64_t)(850 + r.below(330)) << 52;
            d = (d & 0x800fffffffffffffull) | (uint64_t)(850 + r.below(330)) << 52;
        }
        uint32_t got32 = cmpbep_emu_fadd_f64_to_f32(c, d, mode, 0x55);
        if (is_nan<64>(c) || is_nan<64>(d)) {
            ASSERT_EQ(got32, cmpbep_emu_cvt_f64_to_f32(expected_nan<64>({c, d}), mode));
        } else {
            exact_set(xa, c, oracle_f64);
            exact_set(xb, d, oracle_f64);
            mpfr_add(s.v, xa.v, xb.v, mode == 1 ? MPFR_RNDD : MPFR_RNDN);
            if (mpfr_nan_p(s.v)) {
                ASSERT_EQ(got32, 0x7fc00055u);
            } else {
                ASSERT_EQ(got32, oracle_round(s, oracle_f32, mode)) << std::hex << c << " + " << d << " mode " << mode;
            }
        }
    }
}

/* ---- ldexp and the dot product's lossless cases -------------------------------- */

TEST(cmpbe_emul_oracle, ldexp_f32_f64)
{
    rng r{12};
    exact x;
    for (uint64_t i = 0, n = 200000 * sweep_factor(); i < n; ++i) {
        uint32_t mode = (uint32_t)(i % 5);
        // Counts run from -350 to 349. Binary32 spans 2^-149 to 2^128, so the extremes carry any
        // finite non-zero value out of either end of the range.
        int32_t k = (int32_t)r.below(700) - 350;
        uint32_t a = (uint32_t)random_pattern<32>(r);
        uint64_t b = random_pattern<64>(r);
        // Counts from -2200 to 2199 exceed the whole span of binary64, 2^-1074 to 2^1024, so a
        // denormal can be taken to overflow and a large number to underflow.
        int32_t k64 = (int32_t)r.below(4400) - 2200;
        uint32_t got = cmpbep_emu_ldexp_f32(a, k, mode);
        uint64_t got64 = cmpbep_emu_ldexp_f64(b, k64, mode);
        if (is_nan<32>(a)) {
            ASSERT_EQ(got, (uint32_t)quiet<32>(a));
        } else if (mode < 4) {
            /* Exact in binary64 for these counts, then one host narrowing. */
            host_rounding hr(mode);
            // The scaled value lies between 2^-499 and 2^477, so ldexp is exact in binary64 and hr
            // affects just the narrowing, which takes its mode from the host.
            ASSERT_EQ(got, host_cvt_f64_to_f32(bits_of(ldexp(f64_of(host_cvt_f32_to_f64(a)), k))))
                << std::hex << a << " " << std::dec << k << " " << mode;
        } else {
            exact_set(x, a, oracle_f32);
            mpfr_mul_2si(x.v, x.v, k, MPFR_RNDN);
            ASSERT_EQ(got, oracle_round(x, oracle_f32, mode)) << std::hex << a << " " << std::dec << k;
        }
        if (is_nan<64>(b)) {
            ASSERT_EQ(got64, quiet<64>(b));
        } else {
            exact_set(x, b, oracle_f64);
            mpfr_mul_2si(x.v, x.v, k64, MPFR_RNDN);
            ASSERT_EQ(got64, oracle_round(x, oracle_f64, mode)) << std::hex << b << " " << std::dec << k64;
        }
    }
}

TEST(cmpbe_emul_oracle, dot_without_truncation_is_correctly_rounded)
{
    /* Lanes with short significands and nearby exponents lose nothing under
     * the accumulator's floor, so the model must give the correctly rounded
     * sum of the exact products. */
    rng r{13};
    exact x, p, t;
    for (uint64_t i = 0, n = 50000 * sweep_factor(); i < n; ++i) {
        uint32_t a[4], b[4];
        // a gets biased exponents base to base + 7, at most 236, and b 123 to 130, so neither a
        // product nor the sum of four can overflow. The mask 0x7ff000 leaves 12-bit significands,
        // whose products have at most 24 bits.
        uint32_t base = 20 + r.below(210);
        for (int k = 0; k < 4; ++k) {
            a[k] = (r.next() & 1) << 31 | (base + r.below(8)) << 23 | (uint32_t)(r.next() & 0x7ff000);
            b[k] = (r.next() & 1) << 31 | (127 + r.below(8) - 4) << 23 | (uint32_t)(r.next() & 0x7ff000);
            // About one lane in eight is cleared, which mixes zero products in with the others.
            if (r.below(8) == 0)
                a[k] = 0;
        }
        mpfr_set_ui(x.v, 0, MPFR_RNDN);
        for (int k = 0; k < 4; ++k) {
            exact_set(p, a[k], oracle_f32);
            exact_set(t, b[k], oracle_f32);
            mpfr_mul(p.v, p.v, t.v, MPFR_RNDN);
            mpfr_add(x.v, x.v, p.v, MPFR_RNDN);
        }
        // A sum that cancels exactly is expected as +0, without a call to the oracle. The case of
        // four zero lanes in a is skipped next.
        uint32_t want = mpfr_zero_p(x.v) ? 0 : (uint32_t)oracle_round(x, oracle_f32, 3);
        if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0)
            continue; /* signed-zero rules are covered elsewhere */
        ASSERT_EQ(cmpbep_emu_dot_v4f32(a, b), want) << i;
    }
    /* Binary16: exponents close enough that every product stays above the floor. */
    for (uint64_t i = 0, n = 50000 * sweep_factor(); i < n; ++i) {
        uint16_t a[4], b[4];
        for (int k = 0; k < 4; ++k) {
            // Biased exponents 10 to 12 and 13 to 15 with five fraction bits give products of at
            // most 12 bits, each between 2^-7 and 2^-1, so the sum of four stays below 2.
            a[k] = (uint16_t)((r.next() & 1) << 15 | (10 + r.below(3)) << 10 | (r.next() & 0x3e0));
            b[k] = (uint16_t)((r.next() & 1) << 15 | (13 + r.below(3)) << 10 | (r.next() & 0x3e0));
        }
        mpfr_set_ui(x.v, 0, MPFR_RNDN);
        for (int k = 0; k < 4; ++k) {
            exact_set(p, a[k], oracle_f16);
            exact_set(t, b[k], oracle_f16);
            mpfr_mul(p.v, p.v, t.v, MPFR_RNDN);
            mpfr_add(x.v, x.v, p.v, MPFR_RNDN);
        }
        uint32_t want = mpfr_zero_p(x.v) ? 0 : (uint32_t)oracle_round(x, oracle_f16, 3);
        ASSERT_EQ(cmpbep_emu_dot_v4f16(a, b), want) << i;
    }
}

} // namespace

/* ---- Scaled operations: the exact value times 2^n, rounded once ------------ */

namespace {

enum scaled_op { SCALED_FMA, SCALED_MUL, SCALED_ADD };

template <int W> uint64_t emu_scaled(scaled_op op, uint64_t a, uint64_t b, uint64_t c, int32_t n, uint32_t mode)
{
    // The narrow operands are cut out once for the arms that need them. The last argument in every
    // call is a payload of 0, since oracle_scaled compares no NaN results.
    uint32_t a32 = (uint32_t)a, b32 = (uint32_t)b, c32 = (uint32_t)c;
    switch (op) {
    case SCALED_FMA:
        return W == 16 ? cmpbep_emu_fma_mscale_f16(a32, b32, c32, n, mode, 0)
               : W == 32 ? cmpbep_emu_fma_mscale_f32(a32, b32, c32, n, mode, 0)
                         : cmpbep_emu_fma_mscale_f64(a, b, c, n, mode, 0);
    case SCALED_MUL:
        return W == 16 ? cmpbep_emu_fmul_scale_f16(a32, b32, n, mode, 0)
               : W == 32 ? cmpbep_emu_fmul_scale_f32(a32, b32, n, mode, 0)
                         : cmpbep_emu_fmul_scale_f64(a, b, n, mode, 0);
    default:
        return W == 16 ? cmpbep_emu_fadd_ascale_f16(a32, b32, n, mode, 0)
               : W == 32 ? cmpbep_emu_fadd_ascale_f32(a32, b32, n, mode, 0)
                         : cmpbep_emu_fadd_ascale_f64(a, b, n, mode, 0);
    }
}

/* Every scaled operation in modes 0 to 4 against the oracle: the clamped
 * scale for binary16 and binary32, any scale for binary64. */
template <int W> void oracle_scaled(uint64_t a, uint64_t b, uint64_t c, int32_t n)
{
    if (is_nan<W>(a) || is_nan<W>(b) || is_nan<W>(c))
        return;
    // The clamp does not change what a result rounds to. A non-zero binary16 product is at least
    // 2^-48, and times 2^72 it overflows; one below 2^32 times 2^-72 is under half the least
    // denormal. Larger counts would end the same way. For binary64 the limit is far beyond the
    // counts used.
    const int32_t clamp = W == 16 ? 72 : W == 32 ? 512 : 1 << 30;
    int32_t ne = n < -clamp ? -clamp : n > clamp ? clamp : n;
    const oracle_fmt &f = fmt<W>::o();
    exact xa, xb, xc, v;
    exact_set(xa, a, f);
    exact_set(xb, b, f);
    exact_set(xc, c, f);
    for (scaled_op op : {SCALED_FMA, SCALED_MUL, SCALED_ADD})
        for (uint32_t mode = 0; mode <= 4; ++mode) {
            mpfr_rnd_t zero_rnd = mode == 1 ? MPFR_RNDD : MPFR_RNDN; /* sign of an exact zero */
            if (op == SCALED_FMA)
                mpfr_fma(v.v, xa.v, xb.v, xc.v, zero_rnd);
            else if (op == SCALED_MUL)
                mpfr_mul(v.v, xa.v, xb.v, zero_rnd);
            else
                mpfr_add(v.v, xa.v, xb.v, zero_rnd);
            // Whether the result is a NaN does not depend on the rounding mode, so the break gives
            // up the remaining modes and goes on to the next operation.
            if (mpfr_nan_p(v.v))
                break;
            // Scaling by a power of two changes the exponent alone. Doing it before oracle_round
            // keeps a single rounding; scaling a rounded result would round again wherever it
            // became denormal.
            mpfr_mul_2si(v.v, v.v, ne, MPFR_RNDN);
            ASSERT_EQ(emu_scaled<W>(op, a, b, c, n, mode), oracle_round(v, f, mode))
                << "op " << op << " " << std::hex << a << " " << b << " " << c << std::dec << " n " << n
                << " mode " << mode;
        }
}

template <int W> void scaled_lattice_and_random(int stride, uint64_t seed, uint64_t count)
{
    // The list has 24 entries, and both places that index it use the literal 24, so all three must
    // change together. Several counts sit at format limits, such as -149 and -1074, the exponents
    // of the least binary32 and binary64 denormals.
    const int32_t scales[] = {0,    1,     -1,   2,     -2,   11,   -14,  24,    -25,  53,    -54,  100,
                              -149, 149,   -300, 600,   -600, 1022, -1074, 1075, 1500, -1500, 2100, -2100};
    std::vector<uint64_t> l = lattice<W>(stride);
    for (size_t i = 0; i < l.size(); ++i)
        for (size_t j = 0; j < l.size(); j += 7) {
            oracle_scaled<W>(l[i], l[j], l[(i * 5 + j) % l.size()], scales[(i + j) % 24]);
            // This is a plain function and not a test body, so the check needs its full name.
            if (::testing::Test::HasFatalFailure())
                return;
        }
    rng r{seed};
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t a = random_pattern<W>(r);
        uint64_t b = partner<W>(r, a);
        /* A third operand near -a*b now and then, so the sum cancels. */
        uint64_t c = r.below(4) == 0 ? (a ^ (1ull << (W - 1))) : random_pattern<W>(r);
        // Half the draws take a listed scale, the others any count from -2200 to 2199.
        int32_t n = r.below(2) ? scales[r.below(24)] : (int32_t)r.below(4400) - 2200;
        oracle_scaled<W>(a, b, c, n);
        if (::testing::Test::HasFatalFailure())
            return;
    }
}

TEST(cmpbe_emul_oracle, scaled_operations_f16) { scaled_lattice_and_random<16>(1, 21, 30000 * sweep_factor()); }
TEST(cmpbe_emul_oracle, scaled_operations_f32) { scaled_lattice_and_random<32>(32, 22, 30000 * sweep_factor()); }
TEST(cmpbe_emul_oracle, scaled_operations_f64) { scaled_lattice_and_random<64>(256, 23, 30000 * sweep_factor()); }

} // namespace

/* ---- The table-function unit against MPFR: error per segment ----------------
 * Each function is sampled segment by segment (the table entry its argument
 * selects); the largest error in units of the last place is taken per
 * segment, so a transcription or fitting fault shows as one segment far
 * above the rest. The division and the two-step square root must round
 * correctly. */

namespace {

// The value of an enumerator is added to the seed in the per-segment test, so reordering the list
// changes the points sampled for each function.
enum lut_fn { LUT_RCP, LUT_RSQ, LUT_SQRT, LUT_CBRT, LUT_EXP2, LUT_LOG2, LUT_SINPI, LUT_COSPI };

/* Exact value of the function at a binary32 x, rounded to 200 bits. */
void lut_exact(lut_fn fn, uint32_t x, mpfr_t r)
{
    // The result is rounded to the precision the caller gave r, which must be initialised. pi
    // carries 256 bits, so its own error is well below the last place of a 200-bit r.
    exact xv;
    exact_set(xv, x, oracle_f32);
    mpfr_t pi;
    mpfr_init2(pi, 256);
    mpfr_const_pi(pi, MPFR_RNDN);
    switch (fn) {
    case LUT_RCP: mpfr_ui_div(r, 1, xv.v, MPFR_RNDN); break;
    case LUT_RSQ: mpfr_rec_sqrt(r, xv.v, MPFR_RNDN); break;
    case LUT_SQRT: mpfr_sqrt(r, xv.v, MPFR_RNDN); break;
    case LUT_CBRT: mpfr_cbrt(r, xv.v, MPFR_RNDN); break;
    case LUT_EXP2: mpfr_exp2(r, xv.v, MPFR_RNDN); break;
    case LUT_LOG2: mpfr_log2(r, xv.v, MPFR_RNDN); break;
    // r holds the product before the sine is taken in place, as MPFR allows input and output to be
    // the same variable.
    case LUT_SINPI: mpfr_mul(r, xv.v, pi, MPFR_RNDN); mpfr_sin(r, r, MPFR_RNDN); break;
    case LUT_COSPI: mpfr_mul(r, xv.v, pi, MPFR_RNDN); mpfr_cos(r, r, MPFR_RNDN); break;
    }
    mpfr_clear(pi);
}

/* |got - exact| in units of the binary32 last place at the exact value
 * (denormal spacing below the normal range). */
double ulp_error(uint32_t got, const mpfr_t want)
{
    // No unit can be derived from an exact zero. Either signed zero then counts as exact, and
    // anything else gets 1e9, far above every bound.
    if (mpfr_zero_p(want))
        return (got & 0x7fffffff) == 0 ? 0 : 1e9;
    exact g;
    exact_set(g, got, oracle_f32);
    mpfr_t d;
    mpfr_init2(d, 256);
    mpfr_sub(d, g.v, want, MPFR_RNDN);
    long e = mpfr_get_exp(want) - 1; /* leading bit weight */
    // For an exact value of 1, MPFR's exponent is 1, so e is 0 and the unit 2^-23. The floor at
    // -126 fixes the unit at 2^-149 for tiny values; at x = 1 the reference for sinpi is such a
    // value, a residue of the rounded pi, and a result of 0 still measures almost no error.
    long q = (e < -126 ? -126 : e) - 23;
    mpfr_mul_2si(d, d, -q, MPFR_RNDN);
    double r = fabs(mpfr_get_d(d, MPFR_RNDN));
    mpfr_clear(d);
    return r;
}

// Keeps the largest error per segment, starting from 0. The size is fixed at construction and add
// does not check the index, so callers must keep seg below it.
struct segment_sweep {
    std::vector<double> worst;
    explicit segment_sweep(size_t n) : worst(n, 0) {}
    void add(size_t seg, double err)
    {
        if (err > worst[seg])
            worst[seg] = err;
    }
    double max() const
    {
        double m = 0;
        for (double w : worst)
            m = w > m ? w : m;
        return m;
    }
};

// The model's counterpart to lut_exact. A new enumerator needs a case in both, since any value
// without one here falls through to cospi.
uint32_t lut_apply(lut_fn fn, uint32_t x)
{
    switch (fn) {
    case LUT_RCP: return cmpbep_emu_vlut_rcp_f32(x);
    case LUT_RSQ: return cmpbep_emu_vlut_rsq_f32(x);
    case LUT_SQRT: return cmpbep_emu_vlut_sqrt_f32(x);
    case LUT_CBRT: return cmpbep_emu_vlut_cbrt_f32(x);
    case LUT_EXP2: return cmpbep_emu_vlut_exp2_f32(x);
    case LUT_LOG2: return cmpbep_emu_vlut_log2_f32(x);
    case LUT_SINPI: return cmpbep_emu_vlut_sinpi_f32(x);
    default: return cmpbep_emu_vlut_cospi_f32(x);
    }
}

/* Samples per segment: the segment's ends and seeded points inside. */
template <class F> void per_segment(uint32_t segments, uint64_t seed, uint64_t per, F sample)
{
    // Each segment gets its lower end, a point 2^-30 short of its upper end, and then random
    // 53-bit fractions in [0, 1). per must be at least 2 to reach both ends. The generator runs on
    // from one segment to the next, so per also determines the points of later segments.
    rng r{seed};
    for (uint32_t s = 0; s < segments; ++s)
        for (uint64_t i = 0; i < per; ++i)
            sample(s, i == 0 ? 0.0 : i == 1 ? 1.0 - 0x1p-30 : (double)(r.next() >> 11) * 0x1p-53);
}

TEST(cmpbe_emul_oracle, table_function_error_per_segment)
{
    const uint64_t per = 40 * sweep_factor();
    mpfr_t want;
    mpfr_init2(want, 200);
    const struct {
        lut_fn fn;
        const char *name;
        uint32_t segments;
        double bound;
    } fns[] = {
        {LUT_RCP, "rcp", 64, 1.0},   {LUT_RSQ, "rsq", 64, 1.0},     {LUT_SQRT, "sqrt", 64, 1.0},
        {LUT_CBRT, "cbrt", 48, 1.0}, {LUT_EXP2, "exp2", 64, 1.0},   {LUT_LOG2, "log2", 128, 1.0},
        {LUT_SINPI, "sinpi", 64, 2.0}, {LUT_COSPI, "cospi", 64, 2.0},
    };
    for (const auto &f : fns) {
        segment_sweep sw(f.segments);
        // Each case builds an argument x from the segment s and the position u within it, so that
        // s fixes the bits that select the table entry. Further exponents are mixed in through
        // remainders of s.
        per_segment(f.segments, 31 + f.fn, per, [&](uint32_t s, double u) {
            uint32_t x;
            switch (f.fn) {
            case LUT_RCP: /* entry = top bits of the inverted fraction */
                // The exponents are 87, 127 and 167 in turn. Subtracting from 0x7fffff inverts the
                // fraction, so its own top six bits equal s and the inverted ones 63 - s. For s =
                // 0 and u = 0 the fraction is 0x7fffff - 0x7e0000 = 0x01ffff.
                x = ((127u + (uint32_t)(s % 3) * 40 - 40) << 23) |
                    (0x7fffff - ((63 - s) << 17 | (uint32_t)(u * 0x1ffff)));
                break;
            case LUT_RSQ:
            case LUT_SQRT: /* parity and top five fraction bits */
                // Adding 2 * (s % 7) varies the exponent without changing its parity: segments 0
                // to 31 have even biased exponents, 32 to 63 odd ones.
                x = ((126u + (s >> 5) + 2 * (s % 7)) << 23) | (s & 31) << 18 | (uint32_t)(u * 0x3ffff);
                break;
            case LUT_CBRT:
                // 48 segments are three exponent remainders times sixteen values of the top four
                // fraction bits. Steps of 3 in the exponent preserve the remainder.
                x = ((127u + (s >> 4) + 3 * (s % 5)) << 23) | (s & 15) << 19 | (uint32_t)(u * 0x7ffff);
                break;
            case LUT_EXP2: { /* fraction (s + u) / 64 of a few integer parts */
                // n takes nine values from -124 to 124. The fraction counts upward from n for
                // negative values as well: -124 + 0.25 is -123.75, whose floor is -124, so the
                // segment stays s / 64.
                int32_t n = (int32_t)(s % 9) * 31 - 124;
                x = cmpbep_emu_cvt_f64_to_f32(bits_of((double)n + (s + u) / 64.0), 3);
                break;
            }
            case LUT_LOG2:
                // The base is 2^-8, 2^-4, 1, 2^4 or 2^8, as 0x02000000 is four steps of the
                // exponent. Its fraction is zero, so s can be put into the top seven fraction bits
                // with an OR.
                x = (0x3f800000u + (s % 5) * 0x02000000u - 0x04000000u) | s << 16 | (uint32_t)(u * 0xffff);
                break;
            default: /* [0, 2) in 64 slices */
                // 0x38800000 is 2^-14. Smaller arguments are raised to it, which among these
                // samples can only concern the first slice, where u = 0 gives x = 0.
                x = cmpbep_emu_cvt_f64_to_f32(bits_of((s + u) / 32.0), 2);
                if ((x & 0x7fffffff) < 0x38800000)
                    x = 0x38800000;
                break;
            }
            lut_exact(f.fn, x, want);
            sw.add(s, ulp_error(lut_apply(f.fn, x), want));
        });
        RecordProperty(f.name, std::to_string(sw.max()));
        printf("  %-6s max %.3f ulp over %u segments\n", f.name, sw.max(), f.segments);
        // EXPECT on each segment lists all the bad ones, so a single faulty table entry can be
        // told from a general loss of accuracy.
        for (uint32_t s = 0; s < f.segments; ++s)
            EXPECT_LE(sw.worst[s], f.bound) << f.name << " segment " << s;
    }
    mpfr_clear(want);
}

TEST(cmpbe_emul_oracle, table_function_two_step_functions)
{
    mpfr_t want, pi;
    mpfr_init2(want, 200);
    mpfr_init2(pi, 256);
    mpfr_const_pi(pi, MPFR_RNDN);
    // The one generator feeds every family of checks in turn, so an extra draw anywhere in the
    // loop shifts the inputs of all that follow.
    rng r{41};
    const uint64_t n = 20000 * sweep_factor();
    double div_ok = 0;
    /* atan2 by the arctangent table entry of the ratio (bin 0: below 2^-12,
     * where no table is read), pow by the 2^x entry of its result, sin and
     * cos by the top six bits of the turn fraction. */
    segment_sweep atan_sw(39), atanpi_sw(39), pow_sw(64), sin_sw(64), cos_sw(64);
    // Bins 1 to 8 are the binades from 2^-12 up to 2^-4. From there to 1 the bin is floor(32 *
    // ratio) + 7, which runs from 9 to 38 and fills the 39 places. For 0.5, e is 126, the shifted
    // significand gives 16 and the bin is 23. Ratios of 1 or more share bin 0 with the tiny ones.
    auto atan_bin = [](uint32_t ratio) -> size_t {
        uint32_t m = ratio & 0x7fffffff, e = m >> 23;
        if (m < 0x39800000 || m >= 0x3f800000)
            return 0;
        if (m < 0x3d800000)
            return 1 + (e - 115);
        return 1 + ((((m & 0x7fffff) | 0x800000) << (e - 122)) >> 23) + 6;
    };
    for (uint64_t i = 0; i < n; ++i) {
        /* Division and square root through both iterations: correctly
         * rounded in modes 0 to 3 for normal results. */
        uint32_t a = (uint32_t)random_pattern<32>(r), b = (uint32_t)random_pattern<32>(r);
        // rec carries the output of each first step to its second step. It is reused for every
        // function below, so each pair of calls must finish before the next begins.
        uint32_t rec[4], q;
        if (!is_nan<32>(a) && !is_nan<32>(b)) {
            exact xa, xb, xq;
            exact_set(xa, a, oracle_f32);
            exact_set(xb, b, oracle_f32);
            cmpbep_emu_vlut_div_it1_f32(a, b, rec);
            // Only operands for which the first step sets rec[0] to 1 go on to the second.
            // mpfr_regular_p leaves out zeros and infinities.
            if (rec[0] == 1 && mpfr_regular_p(xa.v) && mpfr_regular_p(xb.v)) {
                mpfr_div(xq.v, xa.v, xb.v, MPFR_RNDN);
                for (uint32_t mode = 0; mode <= 3; ++mode) {
                    q = cmpbep_emu_vlut_div_it2_mul_f32(mode, rec[1], rec[2], rec[3]);
                    uint64_t w = oracle_round(xq, oracle_f32, mode);
                    if ((w & 0x7f800000) != 0) { /* normal results */
                        ASSERT_EQ(q, w) << std::hex << a << " / " << b << " mode " << mode;
                        div_ok += 1;
                    }
                }
            }
            cmpbep_emu_vlut_sqrt_it1_f32(a & 0x7fffffff, rec);
            if (rec[0] == 2 && (a & 0x7f800000) != 0) {
                mpfr_sqrt(xq.v, xa.v, MPFR_RNDN);
                mpfr_abs(xq.v, xq.v, MPFR_RNDN);
                // xa was loaded with the sign of a, while the first step got the magnitude. It is
                // loaded again without the sign so that the reference is the root of the same
                // number.
                exact_set(xa, a & 0x7fffffff, oracle_f32);
                mpfr_sqrt(xq.v, xa.v, MPFR_RNDN);
                for (uint32_t mode = 0; mode <= 3; ++mode)
                    ASSERT_EQ(cmpbep_emu_vlut_sqrt_it2_f32(mode, rec[1], rec[2]), oracle_round(xq, oracle_f32, mode))
                        << std::hex << a << " mode " << mode;
            }
        }
        /* atan2 and atan2pi of finite non-zero operands. */
        uint32_t y = (uint32_t)(r.next() & 0x807fffff) | (uint32_t)(107 + r.below(40)) << 23;
        uint32_t x = (uint32_t)(r.next() & 0x807fffff) | (uint32_t)(107 + r.below(40)) << 23;
        exact ey, ex, pv;
        exact_set(ey, y, oracle_f32);
        exact_set(ex, x, oracle_f32);
        mpfr_atan2(want, ey.v, ex.v, MPFR_RNDN);
        cmpbep_emu_vlut_atan2_it1_f32(y, x, rec);
        // The ratio is the product of rec[2] and rec[3], narrowed to binary32 for binning. The bin
        // is taken before the next first step overwrites rec and is used for both functions, as
        // they share y and x.
        size_t bin = atan_bin(cmpbep_emu_cvt_f64_to_f32(cmpbep_emu_fmul_f32_wide(rec[2], rec[3], 0), 3));
        atan_sw.add(bin, ulp_error(cmpbep_emu_vlut_atan2_it2_mul_f32(rec[0], rec[2], rec[3]), want));
        mpfr_div(want, want, pi, MPFR_RNDN);
        cmpbep_emu_vlut_atan2pi_it1_f32(y, x, rec);
        atanpi_sw.add(bin, ulp_error(cmpbep_emu_vlut_atan2_it2_mul_f32(rec[0], rec[2], rec[3]), want));
        /* pow of a positive base with results in the normal range. */
        uint32_t px = 0x3f000000 | (uint32_t)(r.next() & 0x00ffffff);
        uint32_t py = cmpbep_emu_cvt_f64_to_f32(bits_of(((double)(r.next() >> 11) * 0x1p-53 - 0.5) * 200.0), 3);
        exact bx, by;
        exact_set(bx, px, oracle_f32);
        exact_set(by, py, oracle_f32);
        mpfr_pow(want, bx.v, by.v, MPFR_RNDN);
        if (mpfr_regular_p(want) && mpfr_get_exp(want) > -125 && mpfr_get_exp(want) < 127) {
            cmpbep_emu_vlut_pow_it1_f32(px, py, rec);
            // When rec[0] is 0, rec[1] is already the result; otherwise the second step takes all
            // four words.
            uint32_t got = rec[0] == 0 ? rec[1] : cmpbep_emu_vlut_pow_it2_mul_f32(rec[0], rec[1], rec[2], rec[3]);
            // The first factor is widened so that the full 64-bit product is formed. The negation
            // wraps in unsigned arithmetic, so bits 20 to 25 give the segment of a negative
            // argument in two's complement. Results finished in the first step are booked in
            // segment 0.
            uint64_t v = ((uint64_t)rec[2] * rec[3]) >> 29;
            if (rec[0] == 33 || rec[0] == 35)
                v = 0 - v;
            pow_sw.add(rec[0] == 0 ? 0 : (size_t)((v >> 20) & 0x3f), ulp_error(got, want));
        }
        /* sin and cos of arguments up to 2^20 in magnitude. */
        uint32_t s = (uint32_t)(r.next() & 0x807fffff) | (uint32_t)(115 + r.below(32)) << 23;
        exact sx;
        exact_set(sx, s, oracle_f32);
        // One reduced argument t serves both second steps. Its top six bits choose one of the 64
        // segments for sine and cosine alike.
        uint64_t t = cmpbep_emu_vlut_sincos_it1_f32(s);
        mpfr_sin(want, sx.v, MPFR_RNDN);
        sin_sw.add((size_t)(t >> 58), ulp_error(cmpbep_emu_vlut_sin_it2_f32(t), want));
        mpfr_cos(want, sx.v, MPFR_RNDN);
        cos_sw.add((size_t)(t >> 58), ulp_error(cmpbep_emu_vlut_cos_it2_f32(t), want));
    }
    printf("  division: %.0f correctly rounded results\n", div_ok);
    const struct {
        const char *name;
        const segment_sweep *sw;
        double bound;
    } results[] = {{"atan2", &atan_sw, 3.0}, {"atan2pi", &atanpi_sw, 3.0}, {"pow", &pow_sw, 3.0},
                   {"sin", &sin_sw, 1.5},    {"cos", &cos_sw, 1.5}};
    // The bounds are checked after all samples are in, with EXPECT, so every function's maximum is
    // printed even if an earlier one fails.
    for (const auto &res : results) {
        printf("  %-7s max %.3f ulp over %zu segments\n", res.name, res.sw->max(), res.sw->worst.size());
        for (size_t b = 0; b < res.sw->worst.size(); ++b)
            EXPECT_LE(res.sw->worst[b], res.bound) << res.name << " segment " << b;
    }
    mpfr_clear(want);
    mpfr_clear(pi);
}

} // namespace
