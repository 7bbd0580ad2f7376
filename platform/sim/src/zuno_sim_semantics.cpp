/* One function per semantics class of the instruction-set tables. */
#include "platform/sim/zuno_sim_semantics.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "cmpbe/emul/zuno_cmpbe_emul.h"
#include "compiler/backend/target/zuno_backend_isa.h"

namespace {

/* Modifier codes the classes read. */
enum : uint32_t {
    SEMP_abs = 6,
    SEMP_b1111 = 40,
    SEMP_b2222 = 47,
    SEMP_b3333 = 57,
    SEMP_clamp_0_1 = 69,
    SEMP_clamp_0_inf = 70,
    SEMP_eq = 78,
    SEMP_ge = 88,
    SEMP_gt = 89,
    SEMP_h0 = 91,
    SEMP_h00 = 92,
    SEMP_h1 = 94,
    SEMP_h10 = 95,
    SEMP_h11 = 96,
    SEMP_h3 = 97,
    SEMP_l3 = 108,
    SEMP_le = 109,
    SEMP_lt = 113,
    SEMP_m1 = 114,
    SEMP_mask = 115,
    SEMP_zero_product = 116,
    SEMP_ne = 120,
    SEMP_offset = 125,
    SEMP_scale = 153,
    SEMP_neg = 121,
    SEMP_not = 122,
    SEMP_round_down = 144,
    SEMP_round_na = 145,
    SEMP_round_odd = 146,
    SEMP_round_up = 147,
    SEMP_round_zero = 148,
    SEMP_bit = 63,
    SEMP_base2 = 62,
    SEMP_clamp_m1_1 = 71,
    SEMP_high = 98,
    SEMP_inf = 101,
    SEMP_inf0 = 102,
    SEMP_left = 110,
    SEMP_log = 111,
    SEMP_low = 112,
    SEMP_nan_propagate = 117,
    SEMP_natural = 119,
    SEMP_powr = 136,
    SEMP_small = 158,
    SEMP_sqrt = 161,
    SEMP_sat = 152,
};

bool semp_has(uint64_t list, uint32_t code)
{
    const uint32_t n = uint32_t(list >> 4) & 15;
    for (uint32_t i = 0; i < n && i < 7; ++i)
        if (((list >> (8 * (i + 1))) & 0xFF) == code)
            return true;
    return false;
}

enum semp_cond : uint32_t { SEMP_EQ, SEMP_NE, SEMP_LT, SEMP_LE, SEMP_GT, SEMP_GE };

semp_cond semp_condition(uint64_t list)
{
    if (!list)
        return SEMP_EQ;
    const uint32_t n = uint32_t(list >> 4) & 15;
    for (uint32_t i = 0; i < n && i < 7; ++i) {
        switch (uint32_t(list >> (8 * (i + 1))) & 0xFF) {
        case SEMP_eq: return SEMP_EQ;
        case SEMP_ne: return SEMP_NE;
        case SEMP_lt: return SEMP_LT;
        case SEMP_le: return SEMP_LE;
        case SEMP_gt: return SEMP_GT;
        case SEMP_ge: return SEMP_GE;
        default: break;
        }
    }
    return SEMP_EQ;
}

uint32_t semp_rounding(uint64_t list)
{
    if (!list)
        return CMPBEP_ROUND_NEAREST;
    if (semp_has(list, SEMP_round_up))
        return CMPBEP_ROUND_UP;
    if (semp_has(list, SEMP_round_down))
        return CMPBEP_ROUND_DOWN;
    if (semp_has(list, SEMP_round_zero))
        return CMPBEP_ROUND_ZERO;
    if (semp_has(list, SEMP_round_na))
        return CMPBEP_ROUND_AWAY;
    if (semp_has(list, SEMP_round_odd))
        return CMPBEP_ROUND_ODD;
    return CMPBEP_ROUND_NEAREST;
}

/* The condition on two integers in signed or unsigned order. */
template <typename T> bool semp_int_cond(semp_cond c, T a, T b)
{
    switch (c) {
    case SEMP_EQ: return a == b;
    case SEMP_NE: return a != b;
    case SEMP_LT: return a < b;
    case SEMP_LE: return a <= b;
    case SEMP_GT: return a > b;
    case SEMP_GE: return a >= b;
    }
    return false;
}

bool semp_f32_cond(semp_cond c, uint32_t a, uint32_t b)
{
    switch (c) {
    case SEMP_EQ: return cmpbep_emu_feq_f32(a, b) != 0;
    case SEMP_NE: return cmpbep_emu_feq_f32(a, b) == 0;
    case SEMP_LT: return cmpbep_emu_flt_f32(a, b) != 0;
    case SEMP_LE: return cmpbep_emu_fle_f32(a, b) != 0;
    case SEMP_GT: return cmpbep_emu_flt_f32(b, a) != 0;
    case SEMP_GE: return cmpbep_emu_fle_f32(b, a) != 0;
    }
    return false;
}

bool semp_f16_cond(semp_cond c, uint32_t a, uint32_t b)
{
    switch (c) {
    case SEMP_EQ: return cmpbep_emu_feq_f16(a, b) != 0;
    case SEMP_NE: return cmpbep_emu_feq_f16(a, b) == 0;
    case SEMP_LT: return cmpbep_emu_flt_f16(a, b) != 0;
    case SEMP_LE: return cmpbep_emu_fle_f16(a, b) != 0;
    case SEMP_GT: return cmpbep_emu_flt_f16(b, a) != 0;
    case SEMP_GE: return cmpbep_emu_fle_f16(b, a) != 0;
    }
    return false;
}

bool semp_f64_cond(semp_cond c, uint64_t a, uint64_t b)
{
    switch (c) {
    case SEMP_EQ: return cmpbep_emu_feq_f64(a, b) != 0;
    case SEMP_NE: return cmpbep_emu_feq_f64(a, b) == 0;
    case SEMP_LT: return cmpbep_emu_flt_f64(a, b) != 0;
    case SEMP_LE: return cmpbep_emu_fle_f64(a, b) != 0;
    case SEMP_GT: return cmpbep_emu_flt_f64(b, a) != 0;
    case SEMP_GE: return cmpbep_emu_fle_f64(b, a) != 0;
    }
    return false;
}

uint64_t semp_truth(bool v, uint64_t mods)
{
    return v ? (semp_has(mods, SEMP_m1) ? 0xFFFFFFFFu : 1u) : 0u;
}

/* An integer source after its list. */
uint64_t semp_int_src(const zuno_sim_sem_op &op, uint32_t i)
{
    uint64_t v = op.src[i];
    const uint64_t l = op.src_mods[i];
    if (!op.is64)
        v &= 0xFFFFFFFFu;
    if (!l)
        return v;
    if (semp_has(l, SEMP_h1))
        v = (v >> 16) & 0xFFFF;
    if (semp_has(l, SEMP_abs))
        v = op.is64 ? (int64_t(v) < 0 ? 0 - v : v) : (int32_t(v) < 0 ? uint32_t(0 - uint32_t(v)) : v);
    if (semp_has(l, SEMP_neg))
        v = 0 - v;
    if (semp_has(l, SEMP_not))
        v = ~v;
    return op.is64 ? v : (v & 0xFFFFFFFFu);
}

/* Binary64 sources read by the evaluation under way: the flush-to-zero
 * mode does not model them. */
thread_local uint32_t semp_f64_reads;

uint32_t semp_flush_f32(uint32_t v) { return (v & 0x7F800000u) ? v : v & 0x80000000u; }

/* A binary32 source after its list; in the flush-to-zero mode a denormal
 * is the zero of its sign (a widened half lane never is a denormal). */
uint32_t semp_f32_src(const zuno_sim_sem_op &op, uint32_t i)
{
    uint32_t v = uint32_t(op.src[i]);
    const uint64_t l = op.src_mods[i];
    if (op.flush_f32 && !semp_has(l, SEMP_h0) && !semp_has(l, SEMP_h1))
        v = semp_flush_f32(v);
    if (!l)
        return v;
    if (semp_has(l, SEMP_h0))
        v = cmpbep_emu_cvt_f16_to_f32(v & 0xFFFF);
    else if (semp_has(l, SEMP_h1))
        v = cmpbep_emu_cvt_f16_to_f32(v >> 16);
    if (semp_has(l, SEMP_abs))
        v &= 0x7FFFFFFFu;
    if (semp_has(l, SEMP_neg))
        v ^= 0x80000000u;
    return v;
}

/* Two binary16 lanes after their list: the sign bits of both lanes. */
/* The lanes a list picks of a two-lane word: "h00" the low lane twice,
 * "h11" the high one twice, "h10" the two swapped. */
uint32_t semp_swizzle(uint32_t v, uint64_t l)
{
    if (semp_has(l, SEMP_h00))
        return (v & 0xFFFFu) * 0x10001u;
    if (semp_has(l, SEMP_h11))
        return (v >> 16) * 0x10001u;
    if (semp_has(l, SEMP_h10))
        return v >> 16 | v << 16;
    return v;
}

uint32_t semp_v2f16_src(const zuno_sim_sem_op &op, uint32_t i)
{
    const uint64_t l = op.src_mods[i];
    uint32_t v = semp_swizzle(uint32_t(op.src[i]), l);
    if (semp_has(l, SEMP_abs))
        v &= 0x7FFF7FFFu;
    if (semp_has(l, SEMP_neg))
        v ^= 0x80008000u;
    return v;
}

/* A lane-wise operation on two half lanes: the low lanes of the sources
 * give the low lane of the result, the high lanes the high one. */
template <typename Op> uint32_t semp_per_half(uint32_t a, uint32_t b, uint32_t c, Op fn)
{
    const uint32_t lo = fn(a & 0xFFFFu, b & 0xFFFFu, c & 0xFFFFu) & 0xFFFFu;
    const uint32_t hi = fn(a >> 16, b >> 16, c >> 16) & 0xFFFFu;
    return lo | hi << 16;
}

uint64_t semp_f64_src(const zuno_sim_sem_op &op, uint32_t i)
{
    ++semp_f64_reads;
    uint64_t v = op.src[i];
    const uint64_t l = op.src_mods[i];
    if (semp_has(l, SEMP_abs))
        v &= ~(uint64_t(1) << 63);
    if (semp_has(l, SEMP_neg))
        v ^= uint64_t(1) << 63;
    return v;
}

/* The instruction list's clamps on a binary32 result (NaN gives the lower
 * bound). */
uint32_t semp_f32_clamp(uint32_t v, uint64_t mods)
{
    const bool nan = (v & 0x7FFFFFFFu) > 0x7F800000u;
    if (semp_has(mods, SEMP_clamp_0_inf))
        return nan || (v & 0x80000000u) ? 0u : v;
    if (semp_has(mods, SEMP_clamp_m1_1))
        return cmpbep_emu_fclamp_m1_1_f32(v);
    if (semp_has(mods, SEMP_clamp_0_1)) {
        if (nan || (v & 0x80000000u))
            return 0u;
        return cmpbep_emu_flt_f32(0x3F800000u, v) ? 0x3F800000u : v;
    }
    return v;
}

uint64_t semp_f64_clamp(uint64_t v, uint64_t mods)
{
    const bool nan = (v & ~(uint64_t(1) << 63)) > 0x7FF0000000000000ull;
    if (semp_has(mods, SEMP_clamp_0_inf))
        return nan || (v >> 63) ? 0u : v;
    return v;
}

/* frexp of a binary32 pattern: exponent e and mantissa m with
 * v = m * 2^e, 0.5 <= |m| < 1; zero, infinity and NaN give e = 0, m = v. */
void semp_frexp_f32(uint32_t v, int32_t *e, uint32_t *m)
{
    const uint32_t sign = v & 0x80000000u;
    uint32_t exp = (v >> 23) & 0xFF, frac = v & 0x7FFFFF;
    if (exp == 0xFF || (exp == 0 && frac == 0)) {
        *e = 0;
        *m = v;
        return;
    }
    int32_t bias = 0;
    if (exp == 0) { /* denormal: normalise */
        while (!(frac & 0x800000)) {
            frac <<= 1;
            ++bias;
        }
        frac &= 0x7FFFFF;
        exp = 1;
    }
    *e = int32_t(exp) - 126 - bias;
    *m = sign | (126u << 23) | frac;
}

/* A denormal as the zero of its sign (the single-instruction reciprocal
 * and reciprocal square root flush their input and their result). */
uint32_t semp_lane_op(uint32_t a, uint32_t b, uint32_t c, uint32_t lane, bool rsub)
{
    const uint32_t mask = lane == 16 ? 0xFFFFu : 0xFFu;
    uint32_t r = 0;
    for (uint32_t shift = 0; shift < 32; shift += lane) {
        const uint32_t x = (a >> shift) & mask, y = (b >> shift) & mask, z = (c >> shift) & mask;
        r |= ((rsub ? z - x * y : x * y) & mask) << shift;
    }
    return r;
}

uint32_t semp_clz32(uint32_t v)
{
    uint32_t n = 0;
    while (n < 32 && !(v & (0x80000000u >> n)))
        ++n;
    return n;
}

/* ---- Table and estimate steps of the function sequences ----
 * The estimates, the reciprocal and reciprocal square root, the exponential
 * step, its 2^(j/16) table, the logarithm's tables and the derivative step
 * are the GPU arithmetic library's models of the hardware. */

/* 2^(j / 16) for the low four bits j of x; "small" gives the entry 2^-64
 * smaller (for a scale past the exponent range), "low" the correction
 * table: the entry's part below its top 14 bits, which the exponential
 * sequences mask off themselves. */
uint32_t semp_exp_table(uint32_t x, uint64_t mods)
{
    if (semp_has(mods, SEMP_small))
        return cmpbep_emu_exp2_frac_lut_masked_f32(x);
    if (semp_has(mods, SEMP_low))
        return cmpbep_emu_exp2_frac_corr_lut_f32(x);
    return cmpbep_emu_exp2_frac_lut_f32(x);
}

/* The logarithm table: the reciprocal output ("red", the default) and the
 * GPU's tables of -log2 and -ln of it, full or split into a high part and
 * its correction. */
uint32_t semp_log_table(uint32_t x, uint64_t mods)
{
    const bool base2 = semp_has(mods, SEMP_base2);
    if (!base2 && !semp_has(mods, SEMP_natural))
        return cmpbep_emu_flog_reduce_f32(x);
    if (semp_has(mods, SEMP_low))
        return base2 ? cmpbep_emu_flog2_lut_c_f32(x) : cmpbep_emu_flog2_lut_f_f32(x);
    if (semp_has(mods, SEMP_high))
        return base2 ? cmpbep_emu_flog2_lut_b_f32(x) : cmpbep_emu_flog2_lut_e_f32(x);
    return base2 ? cmpbep_emu_flog2_table_f32(x) : cmpbep_emu_flog2_lut_d_f32(x);
}

uint32_t semp_float_function(const zuno_sim_sem_op &op, bool &known)
{
    const uint32_t x = semp_f32_src(op, 0);
    switch (op.sem) {
    case KS_FRSQ_APPROX: return cmpbep_emu_frsq_lut_f32(x, 1);
    case KS_FRSQ: return semp_flush_f32(cmpbep_emu_vlut_rsq_f32(semp_flush_f32(x)));
    case KS_FEXP_TABLE: return semp_exp_table(x, op.mods);
    case KS_FLOG_TABLE: return semp_log_table(x, op.mods);
    /* The logarithm-derivative step: zeros and denormals give +infinity,
     * negatives 0x7fd80000. */
    case KS_FLOGD: return cmpbep_emu_flogd_f32(x);
    case KS_FEXP: return cmpbep_emu_fexp_fixed_f32(x, semp_f32_src(op, 1));
    case KS_FADD_LSCALE: {
        const uint32_t b = semp_f32_src(op, 1);
        const uint32_t e = (b >> 23) & 0xFF;
        uint32_t bm = b;
        if (e != 0 && e != 0xFF)
            bm = (b & 0x807FFFFFu) | ((b & 0x00400000u) ? 126u << 23 : 127u << 23);
        return cmpbep_emu_fadd_f32(x, bm, CMPBEP_ROUND_NEAREST, 0);
    }
    default:
        known = false;
        return 0;
    }
}

/* x * 2^s1. The arc tangent's scaling steps read s1 as the reduction
 * word of FATAN_ASSIST: its low 16 bits, signed, are the scale, and the
 * scales past +-16384 stand for a zero or infinite pair ("inf" for the
 * numerator, "inf0" for the denominator). */
uint32_t semp_ldexp(const zuno_sim_sem_op &op, uint32_t x, uint32_t mode)
{
    const int32_t wide = int32_t(uint32_t(op.src[1]));
    const int32_t scale = int16_t(uint16_t(uint32_t(op.src[1]) & 0xFFFFu));
    if (semp_has(op.mods, SEMP_inf))
        return cmpbep_emu_ldexp_f32_clamped(x, scale, mode);
    if (semp_has(op.mods, SEMP_inf0))
        return cmpbep_emu_ldexp_f32_wide(x, scale, mode);
    return cmpbep_emu_ldexp_f32(x, wide, mode);
}

/* The cube-map steps of direction (s0, s1, s2): the major component's
 * magnitude, the face word, and the component (or its negation) the face
 * picks for s (of z and x) and for t (of y and z). */
uint32_t semp_cube(const zuno_sim_sem_op &op)
{
    const uint32_t a = semp_f32_src(op, 0), b = semp_f32_src(op, 1), c = semp_f32_src(op, 2);
    uint32_t magnitude = 0;
    switch (op.sem) {
    case KS_CUBEFACE_MAGNITUDE: cmpbep_emu_cube_face_f32(a, b, c, &magnitude); return magnitude;
    case KS_CUBEFACE_WORD: return cmpbep_emu_cube_face_f32(a, b, c, &magnitude);
    case KS_CUBE_SSEL: return cmpbep_emu_cube_sc_select_f32(a, b, uint32_t(op.src[2]));
    default: return cmpbep_emu_cube_tc_select_f32(a, b, uint32_t(op.src[2]));
    }
}

/* The low-bits branch of the correctly rounded division: it may skip the
 * fix-up block only where that block would not change the quotient, so
 * the model never takes it and always runs the fix-up: the same result
 * on every input, whatever the test the hardware makes. */
uint64_t semp_lowbits_branch_taken(const zuno_sim_sem_op &)
{
    return 0;
}

uint32_t semp_eval(const zuno_sim_sem_op &op, uint64_t *out)
{
    const uint64_t wmask = op.is64 ? ~uint64_t(0) : 0xFFFFFFFFu;
    const uint32_t bits = op.is64 ? 64 : 32;
    auto s = [&](uint32_t i) { return semp_int_src(op, i); };
    auto f = [&](uint32_t i) { return semp_f32_src(op, i); };
    auto d = [&](uint32_t i) { return semp_f64_src(op, i); };
    const semp_cond cond = semp_condition(op.mods);
    const uint32_t mode = semp_rounding(op.mods);
    uint64_t r = 0;
    switch (op.sem) {
    case KS_NOP:
        return ZUNO_SIM_SEM_NOTHING;
    case KS_MOV: r = s(0); break;
    case KS_IADD: r = (s(0) + s(1)) & wmask; break;
    case KS_IADD_S:
        if (semp_has(op.mods, SEMP_sat) && !op.is64) {
            const int64_t sum = int64_t(int32_t(uint32_t(s(0)))) + int64_t(int32_t(uint32_t(s(1))));
            r = uint32_t(int32_t(sum > INT32_MAX ? INT32_MAX : sum < INT32_MIN ? INT32_MIN : sum));
        } else {
            r = (s(0) + s(1)) & wmask;
        }
        break;
    case KS_ISUB: r = (s(0) - s(1)) & wmask; break;
    case KS_IMUL: r = (s(0) * s(1)) & wmask; break;
    case KS_LSHIFT: r = (s(0) << (s(1) & (bits - 1))) & wmask; break;
    case KS_RSHIFT: r = s(0) >> (s(1) & (bits - 1)); break;
    case KS_ARSHIFT:
        r = op.is64 ? uint64_t(int64_t(s(0)) >> (s(1) & 63)) : uint32_t(int32_t(uint32_t(s(0))) >> (s(1) & 31));
        break;
    case KS_IADDC: r = (s(0) + s(1) + (s(2) != 0)) & wmask; break;
    case KS_ISUBB: r = (s(0) - s(1) - (s(2) != 0)) & wmask; break;
    case KS_CARRY: r = ((s(0) & 0xFFFFFFFFu) + (s(1) & 0xFFFFFFFFu) + (s(2) != 0)) >> 32; break;
    case KS_AND: r = s(0) & s(1); break;
    case KS_OR: r = s(0) | s(1); break;
    case KS_XOR: r = s(0) ^ s(1); break;
    case KS_NOT: r = ~s(0) & wmask; break;
    case KS_SHADD: r = ((s(0) << (s(2) & (bits - 1))) + s(1)) & wmask; break;
    case KS_ICMP_S:
        r = semp_truth(op.is64 ? semp_int_cond<int64_t>(cond, int64_t(s(0)), int64_t(s(1)))
                               : semp_int_cond<int32_t>(cond, int32_t(s(0)), int32_t(s(1))),
                       op.mods);
        break;
    case KS_ICMP_U: r = semp_truth(semp_int_cond<uint64_t>(cond, s(0), s(1)), op.mods); break;
    case KS_FCMP: r = semp_truth(semp_f32_cond(cond, f(0), f(1)), op.mods); break;
    case KS_FCMP_F64: r = semp_truth(semp_f64_cond(cond, d(0), d(1)), op.mods); break;
    case KS_CSEL_S: {
        const bool t = op.is64 ? semp_int_cond<int64_t>(cond, int64_t(s(0)), int64_t(s(1)))
                               : semp_int_cond<int32_t>(cond, int32_t(s(0)), int32_t(s(1)));
        r = t ? s(2) : s(3);
        break;
    }
    case KS_CSEL_U: r = semp_int_cond<uint64_t>(cond, s(0), s(1)) ? s(2) : s(3); break;
    case KS_CSEL_F: r = semp_f32_cond(cond, f(0), f(1)) ? uint32_t(op.src[2]) : uint32_t(op.src[3]); break;
    case KS_FADD: r = semp_f32_clamp(cmpbep_emu_fadd_f32(f(0), f(1), mode, 0), op.mods); break;
    case KS_FMUL:
        r = semp_f32_clamp(cmpbep_emu_cvt_f64_to_f32(cmpbep_emu_fmul_f32_wide(f(0), f(1), 0), mode), op.mods);
        break;
    case KS_FMA: r = semp_f32_clamp(cmpbep_emu_fma_f32(f(0), f(1), f(2), mode, 0, 0), op.mods); break;
    case KS_FMIN: r = cmpbep_emu_fmin_f32(f(0), f(1)); break;
    case KS_FMAX:
        r = semp_has(op.mods, SEMP_nan_propagate) ? cmpbep_emu_fmax_nan_f32(f(0), f(1)) : cmpbep_emu_fmax_f32(f(0), f(1));
        break;
    case KS_FROUND: r = cmpbep_emu_round_f32(f(0), mode); break;
    case KS_CVT_F32_S32: r = uint32_t(cmpbep_emu_cvt_f32_to_s32(f(0), mode)); break;
    case KS_CVT_F32_U32: r = cmpbep_emu_cvt_f32_to_u32(f(0), mode); break;
    case KS_CVT_S32_F32: r = cmpbep_emu_cvt_s32_to_f32(int32_t(s(0)), mode); break;
    case KS_CVT_U32_F32: r = cmpbep_emu_cvt_u32_to_f32(uint32_t(s(0)), mode); break;
    case KS_SEXT: r = uint64_t(int64_t(int32_t(uint32_t(op.src[0])))); break;
    case KS_ZEXT: r = uint32_t(op.src[0]); break;
    case KS_U8_TO_U32: r = uint32_t(op.src[0]) & 0xFF; break;
    case KS_S8_TO_S32: r = uint32_t(int32_t(int8_t(uint8_t(op.src[0])))); break;
    case KS_U8_TO_F32: r = cmpbep_emu_cvt_u32_to_f32(uint32_t(op.src[0]) & 0xFF, mode); break;
    case KS_S8_TO_F32: r = cmpbep_emu_cvt_s32_to_f32(int8_t(uint8_t(op.src[0])), mode); break;
    case KS_U16_TO_U32:
    case KS_S16_TO_S32:
    case KS_U16_TO_F32:
    case KS_S16_TO_F32: {
        const uint32_t half = semp_has(op.src_mods[0], SEMP_h1) ? uint32_t(op.src[0]) >> 16 : uint32_t(op.src[0]) & 0xFFFF;
        const int32_t sh = int16_t(uint16_t(half));
        if (op.sem == KS_U16_TO_U32)
            r = half;
        else if (op.sem == KS_S16_TO_S32)
            r = uint32_t(sh);
        else if (op.sem == KS_U16_TO_F32)
            r = cmpbep_emu_cvt_u32_to_f32(half, mode);
        else
            r = cmpbep_emu_cvt_s32_to_f32(sh, mode);
        break;
    }
    case KS_CVT_F16_F32: {
        /* The half lane ("h1" the high one, the low one otherwise: the
         * lane field's zero), exactly widened, then the list's abs and neg. */
        const uint64_t l = op.src_mods[0];
        const uint32_t v = uint32_t(op.src[0]);
        uint32_t x = cmpbep_emu_cvt_f16_to_f32(semp_has(l, SEMP_h1) ? v >> 16 : v & 0xFFFF);
        if (semp_has(l, SEMP_abs))
            x &= 0x7FFFFFFFu;
        if (semp_has(l, SEMP_neg))
            x ^= 0x80000000u;
        r = x;
        break;
    }
    case KS_CVT_F16_S32:
    case KS_CVT_F16_U32: {
        /* The half lane ("h1" the high one), exactly widened, converted. */
        const uint32_t v = uint32_t(op.src[0]);
        const uint32_t x = cmpbep_emu_cvt_f16_to_f32(semp_has(op.src_mods[0], SEMP_h1) ? v >> 16 : v & 0xFFFF);
        r = op.sem == KS_CVT_F16_S32 ? uint32_t(cmpbep_emu_cvt_f32_to_s32(x, mode)) : cmpbep_emu_cvt_f32_to_u32(x, mode);
        break;
    }
    case KS_FREXPE:
    case KS_FREXPM: {
        if (op.is64) {
            /* The double forms: the same three mantissa ranges, the
             * exponent as a 64-bit integer. */
            const uint64_t x = d(0);
            uint64_t m = cmpbep_emu_frexp_mant_f64(x);
            int64_t e = cmpbep_emu_frexp_exp_plain_f64(x);
            if (semp_has(op.mods, SEMP_sqrt)) {
                m = cmpbep_emu_frexp_mant_sqrt_f64(x);
                e = cmpbep_emu_exp_half_f64(x);
            } else if (semp_has(op.mods, SEMP_log)) {
                m = cmpbep_emu_mant_1_2_f64(x);
                e = cmpbep_emu_frexp_exp_f64(x);
            }
            r = op.sem == KS_FREXPM ? m : uint64_t(semp_has(op.mods, SEMP_neg) ? -e : e);
            break;
        }
        int32_t e;
        uint32_t m;
        semp_frexp_f32(f(0), &e, &m);
        if (semp_has(op.mods, SEMP_sqrt)) {
            m = cmpbep_emu_frexp_mant_sqrt_f32(f(0));
            e = cmpbep_emu_exp_half_f32(f(0));
        } else if (semp_has(op.mods, SEMP_log)) {
            m = cmpbep_emu_mant_1_2_f32(f(0));
            e = cmpbep_emu_frexp_exp_f32(f(0));
        }
        if (op.sem == KS_FREXPM)
            r = m;
        else
            r = uint32_t(semp_has(op.mods, SEMP_neg) ? -e : e);
        break;
    }
    case KS_FADD_V2F16:
    case KS_FMUL_V2F16:
    case KS_FMA_V2F16:
    case KS_FMIN_V2F16:
    case KS_FMAX_V2F16: {
        const uint32_t a = semp_v2f16_src(op, 0), b = semp_v2f16_src(op, 1);
        const uint32_t c = op.sem == KS_FMA_V2F16 ? semp_v2f16_src(op, 2) : 0;
        r = semp_per_half(a, b, c, [&](uint32_t x, uint32_t y, uint32_t z) {
            switch (op.sem) {
            case KS_FADD_V2F16: return cmpbep_emu_fadd_f16(x, y, mode, 0);
            case KS_FMUL_V2F16: return cmpbep_emu_fmul_f16(x, y, mode, 0);
            case KS_FMA_V2F16: return cmpbep_emu_fma_f16(x, y, z, mode, 0, 0);
            case KS_FMIN_V2F16: return cmpbep_emu_fmin_f16(x, y);
            default: return cmpbep_emu_fmax_f16(x, y);
            }
        });
        break;
    }
    case KS_FCMP_V2F16:
        r = semp_per_half(semp_v2f16_src(op, 0), semp_v2f16_src(op, 1), 0, [&](uint32_t x, uint32_t y, uint32_t) {
            return uint32_t(semp_truth(semp_f16_cond(cond, x, y), op.mods));
        });
        break;
    case KS_CVT_V2F32_V2F16:
        r = cmpbep_emu_cvt_f32_to_f16(f(0), mode) | cmpbep_emu_cvt_f32_to_f16(f(1), mode) << 16;
        break;
    case KS_FADD_F64: r = semp_f64_clamp(cmpbep_emu_fadd_f64(d(0), d(1), mode, 0), op.mods); break;
    case KS_FMUL_F64: r = semp_f64_clamp(cmpbep_emu_fmul_f64(d(0), d(1), mode, 0), op.mods); break;
    case KS_FMA_F64: r = semp_f64_clamp(cmpbep_emu_fma_f64(d(0), d(1), d(2), mode, 0, 0), op.mods); break;
    case KS_FMIN_F64: r = cmpbep_emu_fmin_f64(d(0), d(1)); break;
    case KS_FMAX_F64: r = cmpbep_emu_fmax_f64(d(0), d(1)); break;
    case KS_CVT_F32_F64: r = cmpbep_emu_cvt_f32_to_f64(f(0)); break;
    case KS_CVT_F64_F32: r = cmpbep_emu_cvt_f64_to_f32(d(0), mode); break;
    case KS_CVT_S64_F64: r = cmpbep_emu_cvt_s64_to_f64(int64_t(op.src[0]), mode); break;
    case KS_CVT_U64_F64: r = cmpbep_emu_cvt_u64_to_f64(op.src[0], mode); break;
    case KS_CVT_F64_S64: r = uint64_t(cmpbep_emu_cvt_f64_to_s64(d(0), mode)); break;
    case KS_CVT_F64_U64: r = cmpbep_emu_cvt_f64_to_u64(d(0), mode); break;
    case KS_SHADD64_LO:
    case KS_SHADD64_HI: {
        const uint64_t a = (op.src[0] & 0xFFFFFFFFu) | op.src[1] << 32;
        const uint64_t b = (op.src[2] & 0xFFFFFFFFu) | op.src[3] << 32;
        const uint64_t sum = a + (b << (op.src[4] & 63));
        r = op.sem == KS_SHADD64_LO ? uint32_t(sum) : uint32_t(sum >> 32);
        break;
    }
    case KS_MUX: {
        const uint64_t sel = s(2);
        if (semp_has(op.mods, SEMP_bit))
            r = (s(0) & sel) | (s(1) & ~sel & wmask);
        else if (semp_has(op.mods, SEMP_neg))
            r = (op.is64 ? int64_t(sel) < 0 : int32_t(uint32_t(sel)) < 0) ? s(0) : s(1);
        else
            r = sel == 0 ? s(0) : s(1);
        break;
    }
    case KS_ICMPI_S:
    case KS_ICMPI_U: {
        const uint32_t a = uint32_t(s(0)), b = uint32_t(s(1));
        r = uint32_t(semp_int_cond<uint32_t>(cond, a, b)) | uint32_t(cond) << 8 |
            uint32_t(op.sem == KS_ICMPI_S) << 12 | uint32_t(semp_has(op.mods, SEMP_m1)) << 13;
        break;
    }
    case KS_ICMPF: {
        const uint32_t v = uint32_t(op.src[2]);
        const semp_cond c = semp_cond((v >> 8) & 7);
        const uint32_t a = uint32_t(s(0)), b = uint32_t(s(1));
        const bool low = v & 1;
        bool t;
        if (c == SEMP_EQ)
            t = a == b && low;
        else if (c == SEMP_NE)
            t = a != b || low;
        else if (a == b)
            t = low;
        else if (v & (1u << 12))
            t = semp_int_cond<int32_t>(c == SEMP_LE ? SEMP_LT : c == SEMP_GE ? SEMP_GT : c, int32_t(a), int32_t(b));
        else
            t = semp_int_cond<uint32_t>(c == SEMP_LE ? SEMP_LT : c == SEMP_GE ? SEMP_GT : c, a, b);
        r = t ? ((v & (1u << 13)) ? 0xFFFFFFFFu : 1u) : 0u;
        break;
    }
    case KS_IMULD: r = uint64_t(uint32_t(s(0))) * uint32_t(s(1)); break;
    case KS_IMULD_HI: r = (uint64_t(uint32_t(s(0))) * uint32_t(s(1))) >> 32; break;
    case KS_CLZ: {
        const uint32_t v = uint32_t(s(0));
        r = v == 0 && semp_has(op.mods, SEMP_mask) ? 0xFFFFFFFFu : semp_clz32(v);
        break;
    }
    case KS_RSHIFT64_LO:
    case KS_RSHIFT64_HI:
    case KS_ARSHIFT64_LO:
    case KS_ARSHIFT64_HI: {
        const uint64_t a = (op.src[0] & 0xFFFFFFFFu) | op.src[1] << 32;
        const uint32_t n = uint32_t(op.src[2] & 63);
        const uint64_t v = (op.sem == KS_RSHIFT64_LO || op.sem == KS_RSHIFT64_HI) ? a >> n
                                                                                  : uint64_t(int64_t(a) >> n);
        r = (op.sem == KS_RSHIFT64_LO || op.sem == KS_ARSHIFT64_LO) ? uint32_t(v) : uint32_t(v >> 32);
        break;
    }
    case KS_FRCP_APPROX: r = cmpbep_emu_frcp_lut_f32(f(0)); break;
    case KS_FRCP: r = semp_flush_f32(cmpbep_emu_vlut_rcp_f32(semp_flush_f32(f(0)))); break;
    case KS_FMA_RSCALE: {
        /* Scaled, then rounded once; the zero-product form ("n") takes the
         * legacy rules: a zero factor gives a zero of the product's sign
         * even against an infinity or NaN, two NaN factors the first. */
        const int32_t n = int32_t(uint32_t(op.src[3]));
        if (op.is64) {
            r = semp_has(op.mods, SEMP_zero_product) ? cmpbep_emu_fma_mscale_legacy_f64(d(0), d(1), d(2), n, mode, 0)
                                                     : cmpbep_emu_fma_mscale_f64(d(0), d(1), d(2), n, mode, 0);
            r = semp_f64_clamp(r, op.mods);
            break;
        }
        r = semp_has(op.mods, SEMP_zero_product) ? cmpbep_emu_fma_mscale_legacy_f32(f(0), f(1), f(2), n, mode, 0)
                                                 : cmpbep_emu_fma_mscale_f32(f(0), f(1), f(2), n, mode, 0);
        r = semp_f32_clamp(uint32_t(r), op.mods);
        break;
    }
    case KS_FMUL_RSCALE: {
        /* The "left" form is the legacy product: zero times infinity gives
         * the first source, so the square roots' s = m * rsqrt(m) keeps a
         * zero or an infinite m. */
        const int32_t n = int32_t(uint32_t(op.src[2]));
        r = semp_has(op.mods, SEMP_left) ? cmpbep_emu_fmul_mscale_f32(f(0), f(1), n, mode, 0)
                                         : cmpbep_emu_fmul_scale_f32(f(0), f(1), n, mode, 0);
        r = semp_f32_clamp(uint32_t(r), op.mods);
        break;
    }
    case KS_FRSQ_F16: {
        /* The estimate of the picked half into the low lane. */
        const uint32_t v = uint32_t(op.src[0]);
        const uint32_t h = semp_has(op.src_mods[0], SEMP_h1) ? v >> 16 : v & 0xFFFFu;
        r = cmpbep_emu_frsq_lut_f16(h, 0) & 0xFFFFu;
        break;
    }
    case KS_FMUL_RSCALE_V2F16: {
        /* Lane by lane, scaled, rounded once; "left" as for single
         * precision: zero times infinity gives the first source's lane. */
        const int32_t n = int32_t(uint32_t(op.src[2]));
        const bool left = semp_has(op.mods, SEMP_left);
        r = semp_per_half(semp_v2f16_src(op, 0), semp_v2f16_src(op, 1), 0, [&](uint32_t a, uint32_t b, uint32_t) {
            const bool zero_a = !(a & 0x7FFFu), zero_b = !(b & 0x7FFFu);
            const bool inf_a = (a & 0x7FFFu) == 0x7C00u, inf_b = (b & 0x7FFFu) == 0x7C00u;
            if (left && ((zero_a && inf_b) || (inf_a && zero_b)))
                return a;
            return cmpbep_emu_fmul_scale_f16(a, b, n, mode, 0);
        });
        break;
    }
    case KS_FMUL_CSLICE: {
        /* The low half widened (exact), times the single-precision s1,
         * rounded once. */
        const uint32_t v = uint32_t(op.src[0]);
        const uint32_t a = cmpbep_emu_cvt_f16_to_f32(semp_has(op.src_mods[0], SEMP_h1) ? v >> 16 : v & 0xFFFFu);
        r = cmpbep_emu_cvt_f64_to_f32(cmpbep_emu_fmul_f32_wide(a, f(1), 0), mode);
        break;
    }
    /* The vector-norm assist steps: the scale code of their components
     * (the sum's s0, s1 and s3; the others' s0, s1 and s2), then the
     * scaled sum of squares, the prescaled s0 or the prescale exponent. */
    case KS_VN_SUMSQ: {
        uint32_t code = 0;
        r = cmpbep_emu_sumsq_step_f32(f(0), f(1), f(2), f(3), &code);
        break;
    }
    case KS_VN_SCALE:
    case KS_VN_EXPONENT: {
        uint32_t code = 0;
        cmpbep_emu_sumsq_step_f32(f(0), f(1), 0, f(2), &code);
        r = op.sem == KS_VN_SCALE ? cmpbep_emu_apply_scale_f32(f(0), code) : uint32_t(cmpbep_emu_scale_code_exp_f32(code));
        break;
    }
    /* The binary16 assist steps: the lane pairs of s0 (squared), s1 (the
     * rest of the scale code) and s2 (the running sums); a source marked
     * as a third component ("h3" on s0, "l3" on s1) has a +0 high lane. */
    case KS_VN_SUMSQ_V2F16:
    case KS_VN_SCALE_V2F16:
    case KS_VN_EXPONENT_F16:
    case KS_VN_SCALE_SUM_F16: {
        uint32_t a = uint32_t(op.src[0]), b = uint32_t(op.src[1]);
        const uint32_t c = uint32_t(op.src[2]);
        if (semp_has(op.src_mods[0], SEMP_h3))
            a &= 0xFFFFu;
        if (semp_has(op.src_mods[1], SEMP_l3))
            b &= 0xFFFFu;
        uint32_t out0 = 0, out1 = 0, code = 0;
        cmpbep_emu_sumsq_step_v2f16(a & 0xFFFFu, a >> 16, b & 0xFFFFu, b >> 16, c & 0xFFFFu, c >> 16, &out0, &out1,
                                    &code);
        uint32_t lo = 0, hi = 0;
        switch (op.sem) {
        case KS_VN_SUMSQ_V2F16:
            r = out0 | out1 << 16;
            break;
        case KS_VN_SCALE_V2F16:
            cmpbep_emu_apply_scale_v2f16(a & 0xFFFFu, a >> 16, code, &lo, &hi);
            r = (lo & 0xFFFFu) | (hi & 0xFFFFu) << 16;
            break;
        case KS_VN_EXPONENT_F16: {
            int16_t e = 0;
            cmpbep_emu_fadd_scale_code_exp_f16(out0, out1, code, &e, &hi);
            r = uint32_t(uint16_t(e)) | (hi & 0xFFFFu) << 16;
            break;
        }
        default:
            cmpbep_emu_fadd_apply_scale_f16(out0, out1, a & 0xFFFFu, code, &lo, &hi);
            r = (lo & 0xFFFFu) | (hi & 0xFFFFu) << 16;
            break;
        }
        break;
    }
    case KS_SWZ_V2I16: r = semp_swizzle(uint32_t(op.src[0]), op.src_mods[0]); break;
    case KS_SWZ_V4I8: {
        /* The byte a list names in all four bytes; none: the word as it is. */
        const uint64_t l = op.src_mods[0];
        const uint32_t v = uint32_t(op.src[0]);
        const int byte = semp_has(l, SEMP_b1111) ? 1 : semp_has(l, SEMP_b2222) ? 2 : semp_has(l, SEMP_b3333) ? 3 : 0;
        r = byte ? (v >> 8 * byte & 0xFFu) * 0x01010101u : v;
        break;
    }
    case KS_FMA_RSCALE_V2F16: {
        /* Lane by lane, scaled and rounded once; "n": a zero factor gives
         * the zero of the product's sign, against an infinity or a NaN too. */
        const int32_t n = int32_t(uint32_t(op.src[3]));
        const bool zero_product = semp_has(op.mods, SEMP_zero_product);
        r = semp_per_half(semp_v2f16_src(op, 0), semp_v2f16_src(op, 1), semp_v2f16_src(op, 2),
                          [&](uint32_t a, uint32_t b, uint32_t c) {
                              if (zero_product && (!(a & 0x7FFFu) || !(b & 0x7FFFu)))
                                  return cmpbep_emu_fma_mscale_f16((a ^ b) & 0x8000u, 0x3C00u, c, n, mode, 0);
                              return cmpbep_emu_fma_mscale_f16(a, b, c, n, mode, 0);
                          });
        break;
    }
    case KS_LDEXP_V2F16: {
        /* Each lane by its own signed 16-bit count of s1. */
        const uint32_t x = semp_v2f16_src(op, 0), k = uint32_t(op.src[1]);
        const bool inf = semp_has(op.mods, SEMP_inf), inf0 = semp_has(op.mods, SEMP_inf0);
        for (uint32_t lane = 0; lane < 2; ++lane) {
            const uint32_t v = (x >> (16 * lane)) & 0xFFFFu;
            const int32_t n = int16_t(uint16_t(k >> (16 * lane)));
            const uint32_t w = inf    ? cmpbep_emu_ldexp_f16_clamped(v, n, mode)
                               : inf0 ? cmpbep_emu_ldexp_f16_wide(v, n, mode)
                                      : cmpbep_emu_ldexp_f16(v, n, mode);
            r |= uint64_t(w & 0xFFFFu) << (16 * lane);
        }
        break;
    }
    case KS_FABS: r = f(0) & 0x7FFFFFFFu; break;
    case KS_FABS_V2F16: r = semp_v2f16_src(op, 0) & 0x7FFF7FFFu; break;
    case KS_IABS:
        r = op.is64 ? (int64_t(s(0)) < 0 ? 0 - s(0) : s(0))
                    : (int32_t(uint32_t(s(0))) < 0 ? uint32_t(0 - uint32_t(s(0))) : s(0));
        break;
    case KS_IMRSUB: r = (s(2) - s(0) * s(1)) & wmask; break;
    case KS_IMRSUB_V2I16: r = semp_lane_op(uint32_t(s(0)), uint32_t(s(1)), uint32_t(s(2)), 16, true); break;
    case KS_IMRSUB_V4I8: r = semp_lane_op(uint32_t(s(0)), uint32_t(s(1)), uint32_t(s(2)), 8, true); break;
    case KS_IMUL_V2I16: r = semp_lane_op(uint32_t(s(0)), uint32_t(s(1)), 0, 16, false); break;
    case KS_IMUL_V4I8: r = semp_lane_op(uint32_t(s(0)), uint32_t(s(1)), 0, 8, false); break;
    case KS_LSHIFT64_LO:
    case KS_LSHIFT64_HI: {
        const uint64_t a = (op.src[0] & 0xFFFFFFFFu) | op.src[1] << 32;
        const uint64_t v = a << (op.src[2] & 63);
        r = op.sem == KS_LSHIFT64_LO ? uint32_t(v) : uint32_t(v >> 32);
        break;
    }
    case KS_LSHIFT_OR: r = uint32_t(uint32_t(s(0)) << (s(2) & 31)) | uint32_t(s(1)); break;
    case KS_RSHIFT_OR: r = (uint32_t(s(0)) >> (s(2) & 31)) | uint32_t(s(1)); break;
    case KS_LDEXP: r = semp_ldexp(op, f(0), mode); break;
    case KS_IADD_V2I16:
    case KS_ISUB_V2I16:
    case KS_IADD_V4I8:
    case KS_ISUB_V4I8: {
        const uint32_t lane = (op.sem == KS_IADD_V2I16 || op.sem == KS_ISUB_V2I16) ? 16 : 8;
        const bool sub = op.sem == KS_ISUB_V2I16 || op.sem == KS_ISUB_V4I8;
        const uint32_t mask = lane == 16 ? 0xFFFFu : 0xFFu;
        const uint32_t a = uint32_t(s(0)), b = uint32_t(s(1));
        for (uint32_t shift = 0; shift < 32; shift += lane)
            r |= uint64_t((((a >> shift) & mask) + (sub ? 0 - ((b >> shift) & mask) : ((b >> shift) & mask))) & mask)
                 << shift;
        break;
    }
    case KS_V2S8_TO_V2S16:
    case KS_V2U8_TO_V2U16:
    case KS_V2S8_TO_V2F16:
    case KS_V2U8_TO_V2F16: {
        /* Bytes 0 and 1 of s0, each widened into its 16-bit lane (the
         * rows carry no byte pick). */
        const bool is_signed = op.sem == KS_V2S8_TO_V2S16 || op.sem == KS_V2S8_TO_V2F16;
        const bool to_half = op.sem == KS_V2S8_TO_V2F16 || op.sem == KS_V2U8_TO_V2F16;
        for (uint32_t lane = 0; lane < 2; ++lane) {
            const uint32_t byte = (uint32_t(op.src[0]) >> (8 * lane)) & 0xFF;
            const int32_t v = is_signed ? int32_t(int8_t(uint8_t(byte))) : int32_t(byte);
            const uint32_t w = to_half ? cmpbep_emu_cvt_s16_to_f16(uint32_t(v) & 0xFFFF, CMPBEP_ROUND_NEAREST) : uint32_t(v);
            r |= uint64_t(w & 0xFFFF) << (16 * lane);
        }
        break;
    }
    case KS_MKVEC_V2I16:
        /* Each source's lane ("h1" its high half; its low half otherwise). */
        r = (s(0) & 0xFFFFu) | (s(1) & 0xFFFFu) << 16;
        break;
    case KS_FRSQ_APPROX:
    case KS_FEXP_TABLE:
    case KS_FLOG_TABLE:
    case KS_FLOGD:
    case KS_FEXP:
    case KS_FADD_LSCALE:
    case KS_FRSQ: {
        bool known = true;
        r = semp_float_function(op, known);
        if (!known)
            return ZUNO_SIM_SEM_UNSUPPORTED;
        break;
    }
    case KS_FADD_RSCALE:
        /* "n": the legacy sum, a zero, infinite or NaN s1 left out. */
        if (op.is64) {
            const int32_t n = int32_t(uint32_t(op.src[2]));
            r = semp_f64_clamp(semp_has(op.mods, SEMP_zero_product)
                                   ? cmpbep_emu_fadd_ascale_legacy_f64(d(0), d(1), n, mode, 0)
                                   : cmpbep_emu_fadd_ascale_f64(d(0), d(1), n, mode, 0),
                               op.mods);
            break;
        }
        r = semp_has(op.mods, SEMP_zero_product)
                ? cmpbep_emu_fadd_ascale_legacy_f32(f(0), f(1), int32_t(uint32_t(op.src[2])), mode, 0)
                : cmpbep_emu_fadd_ascale_f32(f(0), f(1), int32_t(uint32_t(op.src[2])), mode, 0);
        r = semp_f32_clamp(uint32_t(r), op.mods);
        break;
    /* The angle tables read a pattern counting steps of pi/32 ("offset":
     * of pi/128, for the pi-scaled functions); the offset step gives the
     * table point's residue, "scale" times 2^24. */
    case KS_FSIN_TABLE:
        r = semp_has(op.mods, SEMP_offset) ? cmpbep_emu_fsincos_sin_lut_f32(f(0)) : cmpbep_emu_fsin_lut_f32(f(0));
        break;
    case KS_FCOS_TABLE:
        r = semp_has(op.mods, SEMP_offset) ? cmpbep_emu_fsincos_cos_lut_f32(f(0)) : cmpbep_emu_fcos_lut_f32(f(0));
        break;
    case KS_FSINCOS_OFFSET:
        r = semp_has(op.mods, SEMP_scale) ? cmpbep_emu_fsincos_corr_f32(f(0)) : cmpbep_emu_fsincos_corr_raw_f32(f(0));
        break;
    /* The cube root's three estimate steps: the significand's reciprocal
     * root, the factor of the exponent's residue modulo 3, the third of the
     * exponent. */
    case KS_FRCBRT_APPROX: r = cmpbep_emu_frcp_lut2_f32(f(0)); break;
    case KS_FRCBRT_SCALE: r = cmpbep_emu_cbrt_scale_f32(f(0)); break;
    case KS_FRCBRT_EXPONENT: r = uint32_t(cmpbep_emu_cbrt_exp_f32(f(0))); break;
    case KS_FATAN_ASSIST: r = cmpbep_emu_atan2_class_f32(f(0), f(1)); break;
    case KS_FATAN_TABLE: r = cmpbep_emu_atan2_class_table_f32(f(0), f(1)); break;
    case KS_FPOW_SC_DET: r = cmpbep_emu_pow_special_f32(semp_has(op.mods, SEMP_powr) ? 2 : 0, f(0), f(1)); break;
    case KS_FPOW_SC_APPLY: r = cmpbep_emu_ulp_offset_f32(f(0), f(1)); break;
    case KS_FNEG: r = f(0) ^ 0x80000000u; break;
    case KS_CUBEFACE_MAGNITUDE:
    case KS_CUBEFACE_WORD:
    case KS_CUBE_SSEL:
    case KS_CUBE_TSEL: r = semp_cube(op); break;
    case KS_BRANCH:
        *out = semp_f32_cond(cond, f(0), f(1));
        return ZUNO_SIM_SEM_BRANCH;
    case KS_BRANCHZ:
        *out = semp_int_cond<int32_t>(cond, int32_t(s(0)), 0);
        return ZUNO_SIM_SEM_BRANCH;
    case KS_BRANCHC:
        *out = uint32_t(s(0)) != 0;
        return ZUNO_SIM_SEM_BRANCH;
    case KS_JUMP:
        *out = 1;
        return ZUNO_SIM_SEM_BRANCH;
    case KS_BRANCH_LOWBITS:
        *out = semp_lowbits_branch_taken(op);
        return ZUNO_SIM_SEM_BRANCH;
    default:
        return ZUNO_SIM_SEM_UNSUPPORTED;
    }
    *out = r;
    return ZUNO_SIM_SEM_VALUE;
}

/* An instruction in the flush-to-zero mode: its binary32 sources are
 * flushed as they are read, and the arithmetic classes' results too. */
uint32_t semp_eval_flushed(const zuno_sim_sem_op &op, uint64_t *out)
{
    if (op.sem == KS_FEXP) {
        /* Its first source is the 8.24 fixed-point argument, no float. */
        zuno_sim_sem_op fixed = op;
        fixed.flush_f32 = 0;
        return semp_eval(fixed, out);
    }
    semp_f64_reads = 0;
    const uint32_t status = semp_eval(op, out);
    if (semp_f64_reads)
        return ZUNO_SIM_SEM_UNSUPPORTED;
    switch (op.sem) {
    case KS_FADD:
    case KS_FMUL:
    case KS_FMA:
    case KS_FMIN:
    case KS_FMAX:
    case KS_FMA_RSCALE:
    case KS_FMUL_RSCALE:
    case KS_FADD_RSCALE:
    case KS_LDEXP:
        if (status == ZUNO_SIM_SEM_VALUE && !op.is64)
            *out = semp_flush_f32(uint32_t(*out));
        break;
    default: break;
    }
    return status;
}

} // namespace

bool zuno_sim_list_has(uint64_t list, uint32_t id)
{
    return semp_has(list, id);
}

uint32_t zuno_sim_sem_eval(const zuno_sim_sem_op *op, uint64_t *out)
{
    uint64_t v = 0;
    const uint32_t status = !op ? ZUNO_SIM_SEM_UNSUPPORTED
                            : op->flush_f32 ? semp_eval_flushed(*op, &v)
                                            : semp_eval(*op, &v);
    if (out)
        *out = v;
    return status;
}
