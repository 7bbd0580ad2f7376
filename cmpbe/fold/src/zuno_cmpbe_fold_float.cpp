/* Float arithmetic folds: sign changes, add and the multiplies, fused
 * multiply-add, the minimum/maximum family, the fixed clamps, DOT and the
 * vector scalings. Every lane goes through the arithmetic models with
 * rounding to nearest-even and a default-NaN payload of 0 (the FMA forms
 * choose their own mode), so the host's floating point never decides a bit. */
#include "cmpbe/fold/src/zuno_cmpbe_fold_priv.h"

namespace {

/* One float format: its lane code, its constants and its models. */
struct fp16 {
    static constexpr uint32_t code = CMPBEP_SIZE_CODE_16;
    static constexpr uint64_t sign = 0x8000u, inf = 0x7c00u, one = 0x3c00u;
    static uint64_t add(uint64_t a, uint64_t b) { return cmpbep_emu_fadd_f16((uint32_t)a, (uint32_t)b, CMPBEP_ROUND_NEAREST, 0); }
    static uint64_t mul(uint64_t a, uint64_t b) { return cmpbep_emu_fmul_f16((uint32_t)a, (uint32_t)b, CMPBEP_ROUND_NEAREST, 0); }
    static uint64_t fma(uint64_t a, uint64_t b, uint64_t c, uint32_t mode)
    {
        return cmpbep_emu_fma_f16((uint32_t)a, (uint32_t)b, (uint32_t)c, mode, 0, 0);
    }
    static int lt(uint64_t a, uint64_t b) { return cmpbep_emu_flt_f16((uint32_t)a, (uint32_t)b) != 0; }
    static uint64_t max_nan(uint64_t a, uint64_t b) { return cmpbep_emu_fmax_nan_f16((uint32_t)a, (uint32_t)b); }
    static uint64_t min_nan(uint64_t a, uint64_t b) { return cmpbep_emu_fmin_nan_f16((uint32_t)a, (uint32_t)b); }
};
struct fp32 {
    static constexpr uint32_t code = CMPBEP_SIZE_CODE_32;
    static constexpr uint64_t sign = 0x80000000u, inf = 0x7f800000u, one = 0x3f800000u;
    static uint64_t add(uint64_t a, uint64_t b) { return cmpbep_emu_fadd_f32((uint32_t)a, (uint32_t)b, CMPBEP_ROUND_NEAREST, 0); }
    /* The exact binary64 product rounded once. */
    static uint64_t mul(uint64_t a, uint64_t b)
    {
        return cmpbep_emu_cvt_f64_to_f32(cmpbep_emu_fmul_f32_wide((uint32_t)a, (uint32_t)b, 0), CMPBEP_ROUND_NEAREST);
    }
    static uint64_t fma(uint64_t a, uint64_t b, uint64_t c, uint32_t mode)
    {
        return cmpbep_emu_fma_f32((uint32_t)a, (uint32_t)b, (uint32_t)c, mode, 0, 0);
    }
    static int lt(uint64_t a, uint64_t b) { return cmpbep_emu_flt_f32((uint32_t)a, (uint32_t)b) != 0; }
    static uint64_t max_nan(uint64_t a, uint64_t b) { return cmpbep_emu_fmax_nan_f32((uint32_t)a, (uint32_t)b); }
    static uint64_t min_nan(uint64_t a, uint64_t b) { return cmpbep_emu_fmin_nan_f32((uint32_t)a, (uint32_t)b); }
};
struct fp64 {
    static constexpr uint32_t code = CMPBEP_SIZE_CODE_64;
    static constexpr uint64_t sign = 0x8000000000000000ull, inf = 0x7ff0000000000000ull, one = 0x3ff0000000000000ull;
    static uint64_t add(uint64_t a, uint64_t b) { return cmpbep_emu_fadd_f64(a, b, CMPBEP_ROUND_NEAREST, 0); }
    static uint64_t mul(uint64_t a, uint64_t b) { return cmpbep_emu_fmul_f64(a, b, CMPBEP_ROUND_NEAREST, 0); }
    static uint64_t fma(uint64_t a, uint64_t b, uint64_t c, uint32_t mode) { return cmpbep_emu_fma_f64(a, b, c, mode, 0, 0); }
    static int lt(uint64_t a, uint64_t b) { return cmpbep_emu_flt_f64(a, b) != 0; }
    static uint64_t max_nan(uint64_t a, uint64_t b) { return cmpbep_emu_fmax_nan_f64(a, b); }
    static uint64_t min_nan(uint64_t a, uint64_t b) { return cmpbep_emu_fmin_nan_f64(a, b); }
};

template <typename F> bool is_nan(uint64_t v) { return (v & ~F::sign) > F::inf; }
template <typename F> bool is_zero(uint64_t v) { return (v & ~F::sign) == 0; }
template <typename F> bool is_inf(uint64_t v) { return (v & ~F::sign) == F::inf; }

/* The same-width lane loop over `count` operands, calling f(format, a, b)
 * with the format of the node's code; a node of 8-bit lanes is left alone. */
template <typename G>
cmpbep_node *fold_float(cmpbep_shader *shader, cmpbep_node *node, uint32_t count, G f)
{
    switch (cmpbepp_fold_float_code(node->type)) {
    case CMPBEP_SIZE_CODE_16:
        return cmpbepp_fold_lanewise(shader, node, fp16::code, count,
                                     [&](uint64_t a, uint64_t b, uint64_t) { return f(fp16{}, a, b); });
    case CMPBEP_SIZE_CODE_32:
        return cmpbepp_fold_lanewise(shader, node, fp32::code, count,
                                     [&](uint64_t a, uint64_t b, uint64_t) { return f(fp32{}, a, b); });
    case CMPBEP_SIZE_CODE_64:
        return cmpbepp_fold_lanewise(shader, node, fp64::code, count,
                                     [&](uint64_t a, uint64_t b, uint64_t) { return f(fp64{}, a, b); });
    default:
        return node;
    }
}

/* How a member of the minimum/maximum family picks between a and b. */
enum minmax_rule : uint32_t {
    NAN_GIVES_OTHER = 0, /* a NaN gives b; else a NaN b gives a */
    NAN_WINS = 1,        /* a NaN gives a; else a NaN b gives b */
    MAGNITUDE = 2,       /* compare the patterns with their sign bits cleared */
};

/* The member's result: `take_b_when_lt` false gives a when lt(x, y) holds
 * and b otherwise; true gives b when it holds and a otherwise. x and y are
 * a and b, swapped with `swap`. */
template <typename F>
uint64_t minmax(uint64_t a, uint64_t b, uint32_t rule, int swap, int take_b_when_lt)
{
    if (is_nan<F>(a))
        return (rule & NAN_WINS) ? a : b;
    if (is_nan<F>(b))
        return (rule & NAN_WINS) ? b : a;
    uint64_t x = a, y = b;
    if (rule & MAGNITUDE) {
        x &= ~F::sign;
        y &= ~F::sign;
    }
    const int holds = swap ? F::lt(y, x) : F::lt(x, y);
    return holds == take_b_when_lt ? b : a;
}

cmpbep_node *fold_minmax(cmpbep_shader *shader, cmpbep_node *node, uint32_t rule, int swap, int take_b_when_lt)
{
    return fold_float(shader, node, 2, [=](auto fmt, uint64_t a, uint64_t b) {
        return minmax<decltype(fmt)>(a, b, rule, swap, take_b_when_lt);
    });
}

} // namespace

/* ---- Sign, add, multiply ------------------------------------------------------------ */

cmpbep_node *cmpbep_fold_fneg(cmpbep_shader *shader, cmpbep_node *node)
{
    return fold_float(shader, node, 1, [](auto fmt, uint64_t a, uint64_t) { return a ^ decltype(fmt)::sign; });
}

cmpbep_node *cmpbep_fold_fabs(cmpbep_shader *shader, cmpbep_node *node)
{
    return fold_float(shader, node, 1, [](auto fmt, uint64_t a, uint64_t) { return a & ~decltype(fmt)::sign; });
}

cmpbep_node *cmpbep_fold_fadd(cmpbep_shader *shader, cmpbep_node *node)
{
    return fold_float(shader, node, 2, [](auto fmt, uint64_t a, uint64_t b) { return decltype(fmt)::add(a, b); });
}

cmpbep_node *cmpbep_fold_fmul(cmpbep_shader *shader, cmpbep_node *node)
{
    return fold_float(shader, node, 2, [](auto fmt, uint64_t a, uint64_t b) { return decltype(fmt)::mul(a, b); });
}

cmpbep_node *cmpbep_fold_fmuln(cmpbep_shader *shader, cmpbep_node *node)
{
    return fold_float(shader, node, 2, [](auto fmt, uint64_t a, uint64_t b) {
        using F = decltype(fmt);
        if (is_nan<F>(a) && is_zero<F>(b))
            return b;
        if (is_zero<F>(a) && is_nan<F>(b))
            return a;
        if (is_inf<F>(a) && is_zero<F>(b))
            return b ^ (a & F::sign);
        if (is_zero<F>(a) && is_inf<F>(b))
            return a ^ (b & F::sign);
        return F::mul(a, b);
    });
}

cmpbep_node *cmpbep_fold_fwmul(cmpbep_shader *shader, cmpbep_node *node)
{
    const cmpbep_node *a = cmpbepp_fold_get_operand(shader, node, 0);
    const uint32_t d = cmpbepp_fold_float_code(node->type);
    if (!a || d == CMPBEP_FOLD_NO_FLOAT)
        return node;
    const uint32_t s = cmpbepp_fold_int_code(a->type);
    if (s == d)
        return cmpbep_fold_fmul(shader, node);
    /* binary16 x binary16 to binary32, or binary32 x binary32 to binary64:
     * both products are exact in the wider format. */
    if (s + 1 != d || s == CMPBEP_SIZE_CODE_8)
        return node;
    const uint32_t n = cmpbep_type_vector_size(node->type);
    const cmpbep_node *b = cmpbepp_fold_operand(shader, node, 1, s, n, 1);
    if (n > CMPBEP_FOLD_MAX_LANES || !b || !cmpbepp_fold_operand(shader, node, 0, s, n, 1))
        return node;
    cmpbep_lane_buffer buffer;
    memset(&buffer, 0, sizeof(buffer));
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t x = cmpbepp_lane(a, s, i), y = cmpbepp_lane(b, s, i);
        if (d == CMPBEP_SIZE_CODE_32)
            buffer.u32[i] = (uint32_t)fp32::mul(cmpbep_emu_cvt_f16_to_f32((uint32_t)x), cmpbep_emu_cvt_f16_to_f32((uint32_t)y));
        else
            buffer.u64[i] = fp64::mul(cmpbep_emu_cvt_f32_to_f64((uint32_t)x), cmpbep_emu_cvt_f32_to_f64((uint32_t)y));
    }
    return cmpbepp_fold_emit(shader, node, d, n, &buffer);
}

/* ---- Fused multiply-add --------------------------------------------------------------- */

/* Operand 0 holds the two factors in lanes 0 and 1, operand 1 the addend
 * in lane 0; a node of any other operand layout is left alone. */
template <typename F>
static cmpbep_node *cmpbepp_fold_fma_in(cmpbep_shader *shader, cmpbep_node *node, uint32_t mode)
{
    if (cmpbep_node_operand_count(node) != 2)
        return node;
    const cmpbep_node *f = cmpbepp_fold_operand(shader, node, 0, F::code, 2, 0);
    const cmpbep_node *c = cmpbepp_fold_operand(shader, node, 1, F::code, 1, 0);
    if (!f || !c)
        return node;
    cmpbep_lane_buffer buffer;
    memset(&buffer, 0, sizeof(buffer));
    cmpbepp_lane_set(&buffer, F::code, 0,
                     F::fma(cmpbepp_lane(f, F::code, 0), cmpbepp_lane(f, F::code, 1), cmpbepp_lane(c, F::code, 0), mode));
    return cmpbepp_fold_emit(shader, node, F::code, 1, &buffer);
}

cmpbep_node *cmpbep_fold_fma(cmpbep_shader *shader, cmpbep_node *node, uint32_t mode)
{
    switch (cmpbepp_fold_float_code(node->type)) {
    case CMPBEP_SIZE_CODE_16: return cmpbepp_fold_fma_in<fp16>(shader, node, mode);
    case CMPBEP_SIZE_CODE_32: return cmpbepp_fold_fma_in<fp32>(shader, node, mode);
    case CMPBEP_SIZE_CODE_64: return cmpbepp_fold_fma_in<fp64>(shader, node, mode);
    default: return node;
    }
}

/* ---- Minimum and maximum ------------------------------------------------------------------ */

cmpbep_node *cmpbep_fold_fmax(cmpbep_shader *shader, cmpbep_node *node)
{
    return fold_minmax(shader, node, NAN_GIVES_OTHER, 0, 1);
}
cmpbep_node *cmpbep_fold_fmin(cmpbep_shader *shader, cmpbep_node *node)
{
    return fold_minmax(shader, node, NAN_GIVES_OTHER, 0, 0);
}
cmpbep_node *cmpbep_fold_fabsmax(cmpbep_shader *shader, cmpbep_node *node)
{
    return fold_minmax(shader, node, NAN_GIVES_OTHER | MAGNITUDE, 1, 0);
}
cmpbep_node *cmpbep_fold_fabsmin(cmpbep_shader *shader, cmpbep_node *node)
{
    return fold_minmax(shader, node, NAN_GIVES_OTHER | MAGNITUDE, 0, 0);
}
cmpbep_node *cmpbep_fold_fmax_nan(cmpbep_shader *shader, cmpbep_node *node)
{
    return fold_minmax(shader, node, NAN_WINS, 0, 1);
}
cmpbep_node *cmpbep_fold_fmin_nan(cmpbep_shader *shader, cmpbep_node *node)
{
    return fold_minmax(shader, node, NAN_WINS, 0, 0);
}
cmpbep_node *cmpbep_fold_fabsmax_nan(cmpbep_shader *shader, cmpbep_node *node)
{
    return fold_minmax(shader, node, NAN_WINS | MAGNITUDE, 1, 0);
}
cmpbep_node *cmpbep_fold_fabsmin_nan(cmpbep_shader *shader, cmpbep_node *node)
{
    return fold_minmax(shader, node, NAN_WINS | MAGNITUDE, 0, 0);
}

/* ---- Fixed clamps (NaN-propagating bounds: a NaN lane comes out quieted) -------------- */

cmpbep_node *cmpbep_fold_fclamp_0_inf(cmpbep_shader *shader, cmpbep_node *node)
{
    return fold_float(shader, node, 1, [](auto fmt, uint64_t a, uint64_t) { return decltype(fmt)::max_nan(a, 0); });
}

cmpbep_node *cmpbep_fold_fclamp_0_1(cmpbep_shader *shader, cmpbep_node *node)
{
    return fold_float(shader, node, 1, [](auto fmt, uint64_t a, uint64_t) {
        using F = decltype(fmt);
        return F::min_nan(F::max_nan(a, 0), F::one);
    });
}

cmpbep_node *cmpbep_fold_fclamp_m1_1(cmpbep_shader *shader, cmpbep_node *node)
{
    return fold_float(shader, node, 1, [](auto fmt, uint64_t a, uint64_t) {
        using F = decltype(fmt);
        return F::min_nan(F::max_nan(a, F::one | F::sign), F::one);
    });
}

/* ---- Dot product and vector scaling (binary16 and binary32 nodes) ------------------------ */

cmpbep_node *cmpbep_fold_dot(cmpbep_shader *shader, cmpbep_node *node)
{
    const uint32_t code = cmpbepp_fold_float_code(node->type);
    const cmpbep_node *a = cmpbepp_fold_get_operand(shader, node, 0);
    if ((code != CMPBEP_SIZE_CODE_16 && code != CMPBEP_SIZE_CODE_32) || !a)
        return node;
    const uint32_t n = cmpbep_type_vector_size(a->type);
    const cmpbep_node *b = cmpbepp_fold_operand(shader, node, 1, code, n, 1);
    if (n > CMPBEP_FOLD_MAX_LANES || !b || !cmpbepp_fold_operand(shader, node, 0, code, n, 1))
        return node;
    /* Every product and every partial sum rounded, starting from +0. */
    uint64_t acc = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t x = cmpbepp_lane(a, code, i), y = cmpbepp_lane(b, code, i);
        acc = code == CMPBEP_SIZE_CODE_16 ? fp16::add(acc, fp16::mul(x, y)) : fp32::add(acc, fp32::mul(x, y));
    }
    cmpbep_lane_buffer buffer;
    memset(&buffer, 0, sizeof(buffer));
    cmpbepp_lane_set(&buffer, code, 0, acc);
    return cmpbepp_fold_emit(shader, node, code, 1, &buffer);
}

/* Four result lanes from the first `read` lanes of operand 0 (lanes it
 * does not have read as +0) through the model of the width. */
static cmpbep_node *cmpbepp_fold_scale4(cmpbep_shader *shader, cmpbep_node *node, uint32_t read,
                                        void (*model16)(const uint16_t *, uint16_t *),
                                        void (*model32)(const uint32_t *, uint32_t *))
{
    const uint32_t code = cmpbepp_fold_float_code(node->type);
    if (code != CMPBEP_SIZE_CODE_16 && code != CMPBEP_SIZE_CODE_32)
        return node;
    const cmpbep_node *a = cmpbepp_fold_operand(shader, node, 0, code, 0, 0);
    if (!a)
        return node;
    cmpbep_lane_buffer buffer;
    memset(&buffer, 0, sizeof(buffer));
    if (code == CMPBEP_SIZE_CODE_16) {
        uint16_t in[4] = {0, 0, 0, 0};
        for (uint32_t i = 0; i < read; ++i)
            in[i] = (uint16_t)cmpbepp_lane(a, code, i);
        model16(in, buffer.u16);
    } else {
        uint32_t in[4] = {0, 0, 0, 0};
        for (uint32_t i = 0; i < read; ++i)
            in[i] = (uint32_t)cmpbepp_lane(a, code, i);
        model32(in, buffer.u32);
    }
    return cmpbepp_fold_emit(shader, node, code, 4, &buffer);
}

cmpbep_node *cmpbep_fold_dot3r(cmpbep_shader *shader, cmpbep_node *node)
{
    return cmpbepp_fold_scale4(shader, node, 3, cmpbep_emu_dot3r_f16, cmpbep_emu_dot3r_f32);
}

cmpbep_node *cmpbep_fold_reduce4(cmpbep_shader *shader, cmpbep_node *node)
{
    return cmpbepp_fold_scale4(shader, node, 4, cmpbep_emu_reduce4_f16, cmpbep_emu_reduce4_f32);
}

/* ---- Table functions (binary32 lanes) --------------------------------------------------- */

/* Lane i = word 0 of the table-function step `code` (rounding to nearest)
 * on word 0 of A = lane i of operand 0 and, with two operands, word 0 of
 * B = lane i of operand 1; `pow` runs the power's two steps. Nodes of other
 * widths, and a step that refuses its input, leave the node unchanged. */
static cmpbep_node *cmpbepp_fold_table(cmpbep_shader *shader, cmpbep_node *node, int32_t code, uint32_t count,
                                       bool pow)
{
    if (cmpbepp_fold_float_code(node->type) != CMPBEP_SIZE_CODE_32 ||
        !cmpbepp_fold_operands_match(shader, node, count, CMPBEP_SIZE_CODE_32))
        return node;
    const cmpbep_node *x = cmpbepp_fold_get_operand(shader, node, 0);
    const cmpbep_node *y = count > 1 ? cmpbepp_fold_get_operand(shader, node, 1) : nullptr;
    const uint32_t n = cmpbep_type_vector_size(node->type);
    cmpbep_lane_buffer buffer;
    memset(&buffer, 0, sizeof(buffer));
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t a[4] = {(uint32_t)cmpbepp_lane(x, CMPBEP_SIZE_CODE_32, i), 0, 0, 0};
        uint32_t b[4] = {y ? (uint32_t)cmpbepp_lane(y, CMPBEP_SIZE_CODE_32, i) : 0u, 0, 0, 0};
        uint32_t out[4] = {0, 0, 0, 0};
        if (cmpbep_emu_lut_eval(code, a, b, out, CMPBEP_ROUND_NEAREST) != 0)
            return node;
        if (pow) {
            /* The first step gives the second's code, a value and two
             * factors whose 64-bit product is the second's B. */
            const uint64_t product = (uint64_t)out[2] * out[3];
            const uint32_t a2[4] = {out[0], out[1], 0, 0};
            const uint32_t b2[4] = {(uint32_t)product, (uint32_t)(product >> 32), 0, 0};
            uint32_t out2[4] = {0, 0, 0, 0};
            if (cmpbep_emu_lut_eval(0x20, a2, b2, out2, CMPBEP_ROUND_NEAREST) != 0)
                return node;
            out[0] = out2[0];
        }
        buffer.u32[i] = out[0];
    }
    return cmpbepp_fold_emit(shader, node, CMPBEP_SIZE_CODE_32, n, &buffer);
}

cmpbep_node *cmpbep_fold_exp2(cmpbep_shader *shader, cmpbep_node *node)
{
    return cmpbepp_fold_table(shader, node, 0x15, 1, false);
}

cmpbep_node *cmpbep_fold_log2(cmpbep_shader *shader, cmpbep_node *node)
{
    return cmpbepp_fold_table(shader, node, 0x10, 1, false);
}

cmpbep_node *cmpbep_fold_sqrt_fast(cmpbep_shader *shader, cmpbep_node *node)
{
    return cmpbepp_fold_table(shader, node, 0x1e, 1, false);
}

cmpbep_node *cmpbep_fold_pow(cmpbep_shader *shader, cmpbep_node *node)
{
    return cmpbepp_fold_table(shader, node, 0x17, 2, true);
}
