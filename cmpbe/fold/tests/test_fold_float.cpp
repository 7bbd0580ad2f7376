/* Float folds against references written from the rules: the arithmetic
 * models where a lane is rounded, the host only for exact tests (compares
 * and classes of exactly widened values). Operands come from the edge
 * lattice (signed zeros, denormals, infinities, NaNs with payloads) and
 * seeded random patterns, at binary16, 32 and 64. */
#include <math.h>
#include <string.h>

#include "cmpbe/emul/zuno_cmpbe_emul.h"
#include "cmpbe/fold/tests/fold_test_util.h"
#include "cmpbe/tests/emul_patterns.h"

namespace {

/* A lane of the code's float format widened exactly to a host double
 * (NaNs stay NaNs). */
double host_of(uint64_t v, uint32_t code)
{
    uint64_t bits = v;
    if (code == 1)
        bits = cmpbep_emu_cvt_f32_to_f64(cmpbep_emu_cvt_f16_to_f32((uint32_t)v));
    else if (code == 2)
        bits = cmpbep_emu_cvt_f32_to_f64((uint32_t)v);
    double d;
    memcpy(&d, &bits, 8);
    return d;
}

uint64_t sign_of(uint32_t code) { return 1ull << ((8u << code) - 1); }

/* Operand lanes for a width: the lattice, then random patterns and
 * partners of them, `count` in all. */
template <int W> std::vector<uint64_t> float_lanes(rng &r, size_t count)
{
    std::vector<uint64_t> v = lattice<W>(W == 16 ? 1 : W == 32 ? 16 : 128);
    while (v.size() < count)
        v.push_back(r.below(2) ? random_pattern<W>(r) : partner<W>(r, v[r.below((uint32_t)v.size())]));
    return v;
}
std::vector<uint64_t> float_lanes_of(rng &r, uint32_t code, size_t count)
{
    return code == 1 ? float_lanes<16>(r, count) : code == 2 ? float_lanes<32>(r, count) : float_lanes<64>(r, count);
}

/* Reference lane rules, one per op, at the node's code. */
uint64_t ref_mul(uint64_t a, uint64_t b, uint32_t code)
{
    switch (code) {
    case 1: return cmpbep_emu_fmul_f16((uint32_t)a, (uint32_t)b, 3, 0);
    case 2: return cmpbep_emu_cvt_f64_to_f32(cmpbep_emu_fmul_f32_wide((uint32_t)a, (uint32_t)b, 0), 3);
    default: return cmpbep_emu_fmul_f64(a, b, 3, 0);
    }
}
uint64_t ref_add(uint64_t a, uint64_t b, uint32_t code)
{
    switch (code) {
    case 1: return cmpbep_emu_fadd_f16((uint32_t)a, (uint32_t)b, 3, 0);
    case 2: return cmpbep_emu_fadd_f32((uint32_t)a, (uint32_t)b, 3, 0);
    default: return cmpbep_emu_fadd_f64(a, b, 3, 0);
    }
}
uint64_t ref_max_nan(uint64_t a, uint64_t b, uint32_t code)
{
    switch (code) {
    case 1: return cmpbep_emu_fmax_nan_f16((uint32_t)a, (uint32_t)b);
    case 2: return cmpbep_emu_fmax_nan_f32((uint32_t)a, (uint32_t)b);
    default: return cmpbep_emu_fmax_nan_f64(a, b);
    }
}
uint64_t ref_min_nan(uint64_t a, uint64_t b, uint32_t code)
{
    switch (code) {
    case 1: return cmpbep_emu_fmin_nan_f16((uint32_t)a, (uint32_t)b);
    case 2: return cmpbep_emu_fmin_nan_f32((uint32_t)a, (uint32_t)b);
    default: return cmpbep_emu_fmin_nan_f64(a, b);
    }
}
uint64_t one_of(uint32_t code) { return code == 1 ? 0x3c00 : code == 2 ? 0x3f800000 : 0x3ff0000000000000; }

/* The minimum/maximum family by its table: which operand a NaN selects,
 * whether magnitudes are compared, and which side a held compare takes. */
uint64_t ref_minmax(uint64_t a, uint64_t b, uint32_t code, bool nan_wins, bool magnitude, bool max)
{
    const double x = host_of(a, code), y = host_of(b, code);
    if (isnan(x))
        return nan_wins ? a : b;
    if (isnan(y))
        return nan_wins ? b : a;
    const double p = magnitude ? fabs(x) : x, q = magnitude ? fabs(y) : y;
    if (max)
        return magnitude ? (q < p ? a : b) : (p < q ? b : a);
    return p < q ? a : b;
}

struct float_op {
    cmpbe_op op;
    uint32_t arity;
    uint64_t (*ref)(uint64_t a, uint64_t b, uint32_t code);
};

#define FREF [](uint64_t a, uint64_t b, uint32_t code) -> uint64_t
const float_op float_ops[] = {
    {CMPBE_OP_FNEG, 1, FREF { (void)b; return a ^ sign_of(code); }},
    {CMPBE_OP_FABS, 1, FREF { (void)b; return a & ~sign_of(code); }},
    {CMPBE_OP_FADD, 2, ref_add},
    {CMPBE_OP_FMUL, 2, ref_mul},
    {CMPBE_OP_FMULN, 2, FREF {
         const double x = host_of(a, code), y = host_of(b, code);
         if (isnan(x) && y == 0)
             return b;
         if (x == 0 && isnan(y))
             return a;
         if (isinf(x) && y == 0)
             return signbit(x) ? b ^ sign_of(code) : b;
         if (x == 0 && isinf(y))
             return signbit(y) ? a ^ sign_of(code) : a;
         return ref_mul(a, b, code);
     }},
    {CMPBE_OP_FMAX, 2, FREF { return ref_minmax(a, b, code, false, false, true); }},
    {CMPBE_OP_FMIN, 2, FREF { return ref_minmax(a, b, code, false, false, false); }},
    {CMPBE_OP_FABSMAX, 2, FREF { return ref_minmax(a, b, code, false, true, true); }},
    {CMPBE_OP_FABSMIN, 2, FREF { return ref_minmax(a, b, code, false, true, false); }},
    {CMPBE_OP_FMAX_NAN, 2, FREF { return ref_minmax(a, b, code, true, false, true); }},
    {CMPBE_OP_FMIN_NAN, 2, FREF { return ref_minmax(a, b, code, true, false, false); }},
    {CMPBE_OP_FABSMAX_NAN, 2, FREF { return ref_minmax(a, b, code, true, true, true); }},
    {CMPBE_OP_FABSMIN_NAN, 2, FREF { return ref_minmax(a, b, code, true, true, false); }},
    {CMPBE_OP_FCLAMP_0_INF, 1, FREF { (void)b; return ref_max_nan(a, 0, code); }},
    {CMPBE_OP_FCLAMP_0_1, 1, FREF { (void)b; return ref_min_nan(ref_max_nan(a, 0, code), one_of(code), code); }},
    {CMPBE_OP_FCLAMP_M1_1, 1, FREF {
         (void)b;
         return ref_min_nan(ref_max_nan(a, one_of(code) | sign_of(code), code), one_of(code), code);
     }},
};
#undef FREF

/* The float condition from exact host compares of the widened lanes. */
bool ref_fcond(uint32_t cond, double x, double y)
{
    switch (cond) {
    case 10: return x == y;
    case 11: return !(x == y);
    case 12: return x >= y;
    case 13: return x > y;
    case 14: return x <= y;
    default: return x < y;
    }
}

class fold_float_test : public fold_test {};

} // namespace

TEST_F(fold_float_test, arithmetic_against_the_rules)
{
    rng r{0xf10a7};
    for (uint32_t code = 1; code <= 3; ++code) {
        const std::vector<uint64_t> a = float_lanes_of(r, code, 1200);
        std::vector<uint64_t> b = a;
        for (size_t i = 0; i < b.size(); ++i)
            b[i] = a[(i * 7919 + r.below(16)) % a.size()];
        for (const float_op &o : float_ops)
            for (size_t base = 0; base < a.size(); base += 16) {
                const uint32_t n = (uint32_t)(a.size() - base < 16 ? a.size() - base : 16);
                std::vector<uint64_t> la(a.begin() + base, a.begin() + base + n),
                    lb(b.begin() + base, b.begin() + base + n);
                std::vector<cmpbep_node *> ops = {k(tf(code, n), la)};
                if (o.arity == 2)
                    ops.push_back(k(tf(code, n), lb));
                std::vector<uint64_t> got = fold(mk(o.op, tf(code, n), ops));
                ASSERT_EQ(got.size(), n);
                for (uint32_t i = 0; i < n; ++i)
                    ASSERT_EQ(got[i], o.ref(la[i], lb[i], code))
                        << cmpbep_op_token(o.op) << " code " << code << std::hex << ": " << la[i] << ", " << lb[i];
            }
    }
}

TEST_F(fold_float_test, compares_against_host_compares)
{
    rng r{0xc3b};
    static const cmpbe_op forms[] = {CMPBE_OP_FCMP, CMPBE_OP_FCMP_ALL, CMPBE_OP_FCMP_ANY, CMPBE_OP_FCMP_ALL_2H,
                                     CMPBE_OP_FCMP_ANY_2H};
    for (uint32_t code = 1; code <= 3; ++code) {
        const std::vector<uint64_t> pool_lanes = float_lanes_of(r, code, 400);
        const uint64_t ones = code == 3 ? ~0ull : (1ull << (8u << code)) - 1;
        for (uint32_t cond = 0; cond <= 16; ++cond)
            for (uint32_t round = 0; round < 40; ++round) {
                const uint32_t n = 1 + r.below(8);
                std::vector<uint64_t> a, b;
                std::vector<bool> t;
                for (uint32_t i = 0; i < n; ++i) {
                    a.push_back(pool_lanes[r.below((uint32_t)pool_lanes.size())]);
                    b.push_back(r.below(4) ? pool_lanes[r.below((uint32_t)pool_lanes.size())] : a.back());
                    t.push_back(ref_fcond(cond, host_of(a[i], code), host_of(b[i], code)));
                }
                for (uint32_t f = 0; f < 5; ++f) {
                    const cmpbe_op form = forms[f];
                    const std::vector<uint64_t> want = compare_form_lanes((compare_form)f, t, ones);
                    cmpbep_node *node = mk(form, tb(code, n), {k(tf(code, n), a), k(tf(code, n), b)}, cond);
                    ASSERT_EQ(fold(node), want) << cmpbep_op_token(form) << " cond " << cond << " code " << code;
                }
            }
    }
}

/* A float lane to an integer of width d: rounded to integral in the mode
 * (through the binary64 model after an exact widening), then clamped by
 * exact host compares; NaN gives 0. */
uint64_t ref_float_to_int(uint64_t x, uint32_t s, uint32_t d, uint32_t m, bool is_signed)
{
    uint64_t wide = x;
    if (s == 1)
        wide = cmpbep_emu_cvt_f32_to_f64(cmpbep_emu_cvt_f16_to_f32((uint32_t)x));
    else if (s == 2)
        wide = cmpbep_emu_cvt_f32_to_f64((uint32_t)x);
    const double v = host_of(cmpbep_emu_round_f64(wide, m), 3);
    const uint64_t dmask = d == 3 ? ~0ull : (1ull << (8u << d)) - 1;
    if (isnan(v))
        return 0;
    if (is_signed) {
        const double limit = ldexp(1.0, (8 << d) - 1);
        if (v >= limit)
            return dmask >> 1;
        if (v < -limit)
            return (dmask >> 1) + 1;
        return (uint64_t)(int64_t)v & dmask;
    }
    if (v >= ldexp(1.0, 8 << d))
        return dmask;
    return v <= 0 ? 0 : (uint64_t)v;
}

/* Float to integer over every width pair and rounding attribute (above 3
 * the attribute rounds toward zero). */
TEST_F(fold_float_test, float_to_integer_against_the_rules)
{
    rng r{0xc0417};
    for (uint32_t s = 1; s <= 3; ++s)
        for (uint32_t d = 0; d <= 3; ++d)
            for (uint32_t attribute : {0u, 1u, 2u, 3u, 4u, 7u})
                for (bool is_signed : {true, false}) {
                    std::vector<uint64_t> in = float_lanes_of(r, s, 16);
                    std::vector<uint64_t> lanes;
                    for (int i = 0; i < 16; ++i) /* lattice and random values, and integral values near the ranges */
                        lanes.push_back(i < 6 ? (s == 1 ? 0x57f8 + r.below(0x800) : s == 2 ? 0x4f000000 - 8 + r.below(16)
                                                                                   : 0x43dfffffffffffffull - r.below(16))
                                              : in[r.below((uint32_t)in.size())]);
                    std::vector<uint64_t> want;
                    for (uint64_t x : lanes)
                        want.push_back(ref_float_to_int(x, s, d, attribute > 3 ? 2 : attribute, is_signed));
                    cmpbep_node *node =
                        mk(is_signed ? CMPBE_OP_FPTOSI : CMPBE_OP_FPTOUI, ti(d, 16), {k(tf(s, 16), lanes)}, attribute);
                    ASSERT_EQ(fold(node), want) << (is_signed ? "FPTOSI " : "FPTOUI ") << s << " to " << d
                                                << " attribute " << attribute;
                }
}

TEST_F(fold_float_test, arithmetic_edge_cases)
{
    const uint64_t inf32 = 0x7f800000, one32 = 0x3f800000;
    run({
        {CMPBE_OP_FNEG, tf(2), {{tf(2), {0x7fc00000}}}, {0xffc00000}},
        {CMPBE_OP_FABS, tf(3), {{tf(3), {0xfff0000000000000}}}, {0x7ff0000000000000}},
        {CMPBE_OP_FADD, tf(2), {{tf(2), {one32}}, {tf(2), {0x33800000}}}, {one32}}, /* 1 + 2^-24: a tie kept even */
        {CMPBE_OP_FMUL, tf(1), {{tf(1), {0x3c00}}, {tf(1), {0x7c00}}}, {0x7c00}},
        /* A zero factor wins over infinity and NaN; a denormal is no zero. */
        {CMPBE_OP_FMULN, tf(2, 7),
         {{tf(2, 7), {0, 0x80000000, inf32, 0x7fc00000, 0, 1, 0x40000000}},
          {tf(2, 7), {inf32, inf32, 0x80000000, 0x80000000, 0x7fc00000, inf32, 0x40400000}}},
         {0, 0x80000000, 0x80000000, 0x80000000, 0, inf32, 0x40c00000}},
        /* 65504 squared, exact in binary32. */
        {CMPBE_OP_FWMUL, tf(2), {{tf(1), {0x7bff}}, {tf(1), {0x7bff}}}, {0x4f7fc004}},
        {CMPBE_OP_FWMUL, tf(3), {{tf(2), {0x3f800001}}, {tf(2), {0x3f800001}}}, {0x3ff0000040000040}},
        /* One lane from two factors and an addend, rounded once. */
        {CMPBE_OP_FMA, tf(2, 4), {{tf(2, 2), {0x40000000, 0x40400000}}, {tf(2, 1), {one32}}}, {0x40e00000}},
        {CMPBE_OP_FMA, tf(2), {{tf(2, 2), {0x3f800800, 0x3f800800}}, {tf(2, 1), {0xbf800000}}}, {0x3a000400}},
        {CMPBE_OP_FMA_UP, tf(2), {{tf(2, 2), {one32, 0x33800001}}, {tf(2, 1), {one32}}}, {0x3f800001}},
        {CMPBE_OP_FMA_DOWN, tf(2), {{tf(2, 2), {one32, 0x33800001}}, {tf(2, 1), {one32}}}, {one32}},
        {CMPBE_OP_FMAX, tf(2, 2), {{tf(2, 2), {0, 0x80000000}}, {tf(2, 2), {0x80000000, 0}}}, {0, 0x80000000}},
        {CMPBE_OP_FMIN, tf(2, 2), {{tf(2, 2), {0, 0x80000000}}, {tf(2, 2), {0x80000000, 0}}}, {0x80000000, 0}},
        {CMPBE_OP_FMAX, tf(2), {{tf(2), {0x7f800001}}, {tf(2), {one32}}}, {one32}},
        {CMPBE_OP_FMAX_NAN, tf(2, 2), {{tf(2, 2), {0x7f800001, one32}}, {tf(2, 2), {one32, 0xffc00000}}},
         {0x7f800001, 0xffc00000}},
        {CMPBE_OP_FABSMAX, tf(2), {{tf(2), {0xc0400000}}, {tf(2), {0x40000000}}}, {0xc0400000}},
        {CMPBE_OP_FABSMIN, tf(2), {{tf(2), {0xc0400000}}, {tf(2), {0x40400000}}}, {0x40400000}},
        {CMPBE_OP_FCLAMP_M1_1, tf(2, 2), {{tf(2, 2), {0xc0000000, inf32}}}, {0xbf800000, one32}},
        {CMPBE_OP_FCLAMP_0_1, tf(2), {{tf(2), {0x80000000}}}, {0}},
        {CMPBE_OP_FCLAMP_0_INF, tf(2, 2), {{tf(2, 2), {0x80000000, 0x7f800001}}}, {0, 0x7fc00001}},
        /* Every product and partial sum rounded, from +0. */
        {CMPBE_OP_DOT, tf(2), {{tf(2, 3), {one32, 0x40000000, 0x40400000}}, {tf(2, 3), {0x40800000, 0x40a00000, 0x40c00000}}},
         {0x42000000}},
        {CMPBE_OP_DOT, tf(2), {{tf(2, 1), {0x80000000}}, {tf(2, 1), {one32}}}, {0}},
        {CMPBE_OP_DOT, tf(1), {{tf(1, 2), {0x3c00, 0x4000}}, {tf(1, 2), {0x4000, 0x4000}}}, {0x4600}},
    });
}

TEST_F(fold_float_test, conversion_edge_cases)
{
    run({
        {CMPBE_OP_FPTOSI, ti(0, 3), {{tf(2, 3), {0x43960000, 0xc3960000, 0x7fc00000}}}, {0x7f, 0x80, 0}},
        {CMPBE_OP_FPTOSI, ti(1), {{tf(1), {0x7c00}}}, {0x7fff}},
        {CMPBE_OP_FPTOUI, ti(2), {{tf(3), {0xbff0000000000000}}}, {0}},
        {CMPBE_OP_FPTOUI, ti(1), {{tf(3), {0x40f1170000000000}}}, {0xffff}},
        /* -2.5 under the rounding attributes; 7 acts as toward zero. */
        {CMPBE_OP_FPTOSI, ti(2, 1), {{tf(2), {0xc0200000}}}, {0xfffffffe}, 2},
        {CMPBE_OP_FPTOSI, ti(2, 1), {{tf(2), {0xc0200000}}}, {0xfffffffd}, 1},
        {CMPBE_OP_FPTOSI, ti(2, 1), {{tf(2), {0xc0200000}}}, {0xfffffffe}, 3},
        {CMPBE_OP_FPTOSI, ti(2, 1), {{tf(2), {0xc0200000}}}, {0xfffffffe}, 7},
        /* 2^60 + 2^36 + 1 rounds twice: to a binary64 tie, then to even. */
        {CMPBE_OP_SITOFP, tf(2), {{ti(3), {(1ull << 60) + (1ull << 36) + 1}}}, {0x5d800000}, 3},
        {CMPBE_OP_SITOFP, tf(2), {{ti(0), {0xff}}}, {0xbf800000}, 3},
        {CMPBE_OP_UITOFP, tf(2), {{ti(0), {0xff}}}, {0x437f0000}, 3},
        {CMPBE_OP_FPEXT, tf(3), {{tf(1), {0x3c00}}}, {0x3ff0000000000000}},
        {CMPBE_OP_FPEXT, tf(2), {{tf(1), {0x0001}}}, {0x33800000}},
        {CMPBE_OP_FPTRUNC, tf(1, 2), {{tf(2, 2), {0x3f800000, 0x33000001}}}, {0x3c00, 0x0001}, 0},
        {CMPBE_OP_FPTOB, tb(2, 3), {{tf(1, 3), {0x8000, 0x7e00, 0x0001}}}, {0, 0xffffffff, 0xffffffff}},
        {CMPBE_OP_BTOFP, tf(2, 2), {{tb(0, 2), {0x01, 0}}}, {0x3f800000, 0}},
        {CMPBE_OP_ROUND, tf(2), {{tf(2), {0x40200000}}}, {0x40400000}},
        {CMPBE_OP_RINT, tf(2), {{tf(2), {0x40200000}}}, {0x40000000}},
        {CMPBE_OP_CEIL, tf(2), {{tf(2), {0xbe800000}}}, {0x80000000}},
        {CMPBE_OP_FLOOR, tf(2), {{tf(2), {0xbe800000}}}, {0xbf800000}},
        {CMPBE_OP_TRUNC, tf(2), {{tf(2), {0xbf400000}}}, {0x80000000}},
    });
}

TEST_F(fold_float_test, compare_edge_cases)
{
    const uint64_t t = 0xffffffff;
    auto both = [](uint64_t a, uint64_t b) { return std::vector<fold_operand>{{tf(2), {a}}, {tf(2), {b}}}; };
    run({
        {CMPBE_OP_FCMP, tb(2), both(0x7fc00000, 0x3f800000), {t}, CMPBEP_FCOND_UNE},
        {CMPBE_OP_FCMP, tb(2), both(0x7fc00000, 0x7fc00000), {0}, CMPBEP_FCOND_OGE},
        {CMPBE_OP_FCMP, tb(2), both(0x80000000, 0), {t}, CMPBEP_FCOND_OEQ},
        {CMPBE_OP_FCMP, tb(2), both(0x80000000, 0), {0}, CMPBEP_FCOND_OGT},
        {CMPBE_OP_FCMP, tb(2), both(0x3f800000, 0x40000000), {t}, 5}, /* codes outside 10..14 are OLT */
        {CMPBE_OP_FCMP, tb(2), both(0x40000000, 0x3f800000), {0}, 16},
        {CMPBE_OP_FCMP, tb(1), {{tf(1), {0x7c00}}, {tf(1), {0x7bff}}}, {0xffff}, CMPBEP_FCOND_OGT},
        {CMPBE_OP_FCMP, tb(3), {{tf(3), {1}}, {tf(3), {0}}}, {~0ull}, CMPBEP_FCOND_OGT},
        {CMPBE_OP_FCMP_ALL, tb(2, 4), {{tf(2, 4), {0, 0, 0, 0x7fc00000}}, {tf(2, 4), {t, t, t, t}}}, {0, 0, 0, 0}, 15},
    });
}

/* The widening multiply, the fused multiply-adds in their four modes and
 * the dot product, over lattice and random lanes. */
TEST_F(fold_float_test, multiply_forms_against_the_rules)
{
    rng r{0x3a1};
    for (uint32_t code = 1; code <= 3; ++code) {
        const std::vector<uint64_t> in = float_lanes_of(r, code, 600);
        auto pick = [&] { return in[r.below((uint32_t)in.size())]; };
        /* FWMUL to the next wider format: the product of the exactly
         * widened lanes, rounded once (and so exact). */
        if (code < 3)
            for (uint32_t round = 0; round < 40; ++round) {
                std::vector<uint64_t> a, b, want;
                for (uint32_t i = 0; i < 16; ++i) {
                    a.push_back(pick());
                    b.push_back(pick());
                    want.push_back(code == 1 ? cmpbep_emu_cvt_f64_to_f32(cmpbep_emu_fmul_f32_wide(
                                                                            cmpbep_emu_cvt_f16_to_f32((uint32_t)a[i]),
                                                                            cmpbep_emu_cvt_f16_to_f32((uint32_t)b[i]), 0),
                                                                        3)
                                             : cmpbep_emu_fmul_f64(cmpbep_emu_cvt_f32_to_f64((uint32_t)a[i]),
                                                                   cmpbep_emu_cvt_f32_to_f64((uint32_t)b[i]), 3, 0));
                }
                ASSERT_EQ(fold(mk(CMPBE_OP_FWMUL, tf(code + 1, 16), {k(tf(code, 16), a), k(tf(code, 16), b)})), want);
            }
        /* FMA: one lane of factor 0 x factor 1 + addend in the op's mode. */
        static const struct {
            cmpbe_op op;
            uint32_t mode;
        } fmas[] = {{CMPBE_OP_FMA, 3}, {CMPBE_OP_FMA_DOWN, 1}, {CMPBE_OP_FMA_TRUNC, 2}, {CMPBE_OP_FMA_UP, 0}};
        for (const auto &f : fmas)
            for (uint32_t round = 0; round < 150; ++round) {
                const uint64_t x = pick(), y = pick(), z = pick();
                uint64_t want;
                switch (code) {
                case 1: want = cmpbep_emu_fma_f16((uint32_t)x, (uint32_t)y, (uint32_t)z, f.mode, 0, 0); break;
                case 2: want = cmpbep_emu_fma_f32((uint32_t)x, (uint32_t)y, (uint32_t)z, f.mode, 0, 0); break;
                default: want = cmpbep_emu_fma_f64(x, y, z, f.mode, 0, 0); break;
                }
                cmpbep_node *n = mk(f.op, tf(code, 1), {k(tf(code, 2), {x, y}), k(tf(code, 1), {z})});
                ASSERT_EQ(fold(n), std::vector<uint64_t>{want}) << cmpbep_op_token(f.op) << " code " << code;
            }
        /* DOT: products and partial sums rounded one by one from +0. */
        if (code < 3)
            for (uint32_t round = 0; round < 100; ++round) {
                const uint32_t n = 1 + r.below(16);
                std::vector<uint64_t> a, b;
                uint64_t acc = 0;
                for (uint32_t i = 0; i < n; ++i) {
                    a.push_back(pick());
                    b.push_back(pick());
                    acc = ref_add(acc, ref_mul(a[i], b[i], code), code);
                }
                ASSERT_EQ(fold(mk(CMPBE_OP_DOT, tf(code, 1), {k(tf(code, n), a), k(tf(code, n), b)})),
                          std::vector<uint64_t>{acc});
            }
    }
}

/* REDUCE4 and DOT3R hand the first four (three) lanes to the vector
 * scaling models; lanes the operand lacks read as +0. */
TEST_F(fold_float_test, vector_scalings)
{
    rng r{0x4ed};
    for (uint32_t code = 1; code <= 2; ++code)
        for (uint32_t lanes = 1; lanes <= 6; ++lanes)
            for (cmpbe_op op : {CMPBE_OP_REDUCE4, CMPBE_OP_DOT3R}) {
                std::vector<uint64_t> in = float_lanes_of(r, code, 200);
                std::vector<uint64_t> a;
                for (uint32_t i = 0; i < lanes; ++i)
                    a.push_back(in[r.below((uint32_t)in.size())]);
                const uint32_t read = op == CMPBE_OP_DOT3R ? 3 : 4;
                std::vector<uint64_t> want(4);
                if (code == 1) {
                    uint16_t x[4] = {0, 0, 0, 0}, y[4];
                    for (uint32_t i = 0; i < read && i < lanes; ++i)
                        x[i] = (uint16_t)a[i];
                    (op == CMPBE_OP_DOT3R ? cmpbep_emu_dot3r_f16 : cmpbep_emu_reduce4_f16)(x, y);
                    for (int i = 0; i < 4; ++i)
                        want[i] = y[i];
                } else {
                    uint32_t x[4] = {0, 0, 0, 0}, y[4];
                    for (uint32_t i = 0; i < read && i < lanes; ++i)
                        x[i] = (uint32_t)a[i];
                    (op == CMPBE_OP_DOT3R ? cmpbep_emu_dot3r_f32 : cmpbep_emu_reduce4_f32)(x, y);
                    for (int i = 0; i < 4; ++i)
                        want[i] = y[i];
                }
                EXPECT_EQ(fold(mk(op, tf(code, 4), {k(tf(code, lanes), a)})), want) << cmpbep_op_token(op);
            }
}

/* Integer and boolean to float, between float formats, to boolean, and
 * round to integral, by the conversion table of the rules, over every
 * width pair and rounding attribute. */
TEST_F(fold_float_test, conversions_against_the_table)
{
    rng r{0x7ab1e};
    auto narrow = [](uint64_t v, uint32_t from, uint32_t to, uint32_t m) -> uint64_t {
        if (from == to)
            return v;
        if (from == 2)
            return cmpbep_emu_cvt_f32_to_f16((uint32_t)v, m);
        return to == 1 ? cmpbep_emu_cvt_f64_to_f16(v, m) : cmpbep_emu_cvt_f64_to_f32(v, m);
    };
    auto widen = [](uint64_t v, uint32_t from, uint32_t to) -> uint64_t {
        if (from == 1)
            v = cmpbep_emu_cvt_f16_to_f32((uint32_t)v), from = 2;
        return from == to ? v : cmpbep_emu_cvt_f32_to_f64((uint32_t)v);
    };
    for (uint32_t s = 0; s <= 3; ++s)
        for (uint32_t d = 1; d <= 3; ++d)
            for (uint32_t attribute : {0u, 1u, 2u, 3u, 5u}) {
                const uint32_t m = attribute > 3 ? 2 : attribute;
                std::vector<uint64_t> ints, want_s, want_u, bools, want_b;
                for (uint32_t i = 0; i < 16; ++i) {
                    const uint64_t v = random_pattern<64>(r) >> (64 - (8 << s));
                    ints.push_back(v);
                    const int64_t sv = (int64_t)(v << (64 - (8 << s))) >> (64 - (8 << s));
                    /* Converted in the format of the wider side, then narrowed. */
                    const uint32_t via = s > d ? s : d;
                    uint64_t fs, fu;
                    switch (via) {
                    case 1: fs = cmpbep_emu_cvt_s16_to_f16((uint32_t)sv, m), fu = cmpbep_emu_cvt_u16_to_f16((uint32_t)v, m); break;
                    case 2: fs = cmpbep_emu_cvt_s32_to_f32((int32_t)sv, m), fu = cmpbep_emu_cvt_u32_to_f32((uint32_t)v, m); break;
                    default: fs = cmpbep_emu_cvt_s64_to_f64(sv, m), fu = cmpbep_emu_cvt_u64_to_f64(v, m); break;
                    }
                    want_s.push_back(narrow(fs, via, d, m));
                    want_u.push_back(narrow(fu, via, d, m));
                    bools.push_back(r.below(3) ? 0 : v);
                    want_b.push_back(bools.back() ? (d == 1 ? 0x3c00 : d == 2 ? 0x3f800000 : 0x3ff0000000000000) : 0);
                }
                EXPECT_EQ(fold(mk(CMPBE_OP_SITOFP, tf(d, 16), {k(ti(s, 16), ints)}, attribute)), want_s) << s << d;
                EXPECT_EQ(fold(mk(CMPBE_OP_UITOFP, tf(d, 16), {k(ti(s, 16), ints)}, attribute)), want_u) << s << d;
                EXPECT_EQ(fold(mk(CMPBE_OP_BTOFP, tf(d, 16), {k(tb(s, 16), bools)})), want_b) << s << d;
                if (s == 0)
                    continue;
                std::vector<uint64_t> fl = float_lanes_of(r, s, 16), lanes, want_conv, want_b2;
                for (uint32_t i = 0; i < 16; ++i) {
                    lanes.push_back(fl[r.below((uint32_t)fl.size())]);
                    want_conv.push_back(d > s ? widen(lanes[i], s, d) : narrow(lanes[i], s, d, m));
                    want_b2.push_back(host_of(lanes[i], s) == 0 ? 0 : ~0ull >> (64 - (8 << d)));
                }
                if (d != s) {
                    cmpbep_node *n = mk(d > s ? CMPBE_OP_FPEXT : CMPBE_OP_FPTRUNC, tf(d, 16), {k(tf(s, 16), lanes)},
                                        attribute);
                    EXPECT_EQ(fold(n), want_conv) << s << " to " << d;
                }
                EXPECT_EQ(fold(mk(CMPBE_OP_FPTOB, tb(d, 16), {k(tf(s, 16), lanes)})), want_b2) << s << d;
                if (d == s) {
                    static const struct {
                        cmpbe_op op;
                        uint32_t mode;
                    } rounds[] = {{CMPBE_OP_CEIL, 0}, {CMPBE_OP_FLOOR, 1}, {CMPBE_OP_TRUNC, 2}, {CMPBE_OP_RINT, 3},
                                  {CMPBE_OP_ROUND, 4}};
                    for (const auto &o : rounds) {
                        std::vector<uint64_t> want;
                        for (uint64_t x : lanes)
                            want.push_back(s == 1 ? cmpbep_emu_round_f16((uint32_t)x, o.mode)
                                           : s == 2 ? cmpbep_emu_round_f32((uint32_t)x, o.mode)
                                                    : cmpbep_emu_round_f64(x, o.mode));
                        EXPECT_EQ(fold(mk(o.op, tf(s, 16), {k(tf(s, 16), lanes)})), want) << cmpbep_op_token(o.op);
                    }
                }
            }
}
