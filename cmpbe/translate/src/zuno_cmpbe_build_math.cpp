/* Expansions of the floating-point built-ins without an IR op of their
 * own: hyperbolic functions and their inverses, min/max/clamp/mix,
 * smoothstep, frexp/ldexp, isnan and the packing functions. */
#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"

namespace {

/* A float splat of x's shape. */
cmpbep_node *fc(cmpbep_shader *shader, cmpbep_block *block, const cmpbep_node *x, double value)
{
    // Width and lane count come from x, so the constant can meet x in an op without a conversion:
    // a three-lane 16-bit x gives three 16-bit floats.
    return cmpbep_node_new_const_float(shader, block, cmpbep_type_vector_size(x->type),
                                       cmpbep_type_element_size_code(x->type), value);
}

/* An integer splat of x's width and lane count. */
cmpbep_node *ic(cmpbep_shader *shader, cmpbep_block *block, const cmpbep_node *x, int64_t value)
{
    // x may be a float, since its kind is not used. That lets frexp and ldexp derive their integer
    // masks from the float operand.
    return cmpbep_node_new_const_int(shader, block, value, cmpbep_type_vector_size(x->type),
                                     cmpbep_type_element_size_code(x->type));
}

cmpbe_type int_of(cmpbe_type t) { return cmpbep_type_with_kind(t, CMPBEP_TYPE_KIND_INT); }
// The bools have the width of the compared values, so they can select between values of that same
// width.
cmpbe_type bool_of(cmpbe_type t) { return cmpbep_type_with_kind(t, CMPBEP_TYPE_KIND_BOOL); }

cmpbep_node *op1(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type, cmpbep_node *a)
{
    // A null operand gives a null result, so a chain of steps can run on after a failure and be
    // tested once at its end.
    return a ? cmpbe_build_op1(shader, block, op, type, a) : nullptr;
}

cmpbep_node *op2(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type, cmpbep_node *a,
                 cmpbep_node *b)
{
    return a && b ? cmpbe_build_op2(shader, block, op, type, a, b) : nullptr;
}

cmpbep_node *op3(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type, cmpbep_node *a,
                 cmpbep_node *b, cmpbep_node *c)
{
    return a && b && c ? cmpbe_build_op3(shader, block, op, type, a, b, c) : nullptr;
}

/* The plain creators for frexp's and ldexp's integer steps. */
cmpbep_node *raw1(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type, cmpbep_node *a)
{
    // Follows the same null rule as op1, but creates the node through cmpbep_node_new_op1.
    return a ? cmpbep_node_new_op1(shader, block, op, type, a) : nullptr;
}

cmpbep_node *raw2(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type, cmpbep_node *a,
                  cmpbep_node *b)
{
    return a && b ? cmpbep_node_new_op2(shader, block, op, type, a, b) : nullptr;
}

cmpbep_node *raw3(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type, cmpbep_node *a,
                  cmpbep_node *b, cmpbep_node *c)
{
    return a && b && c ? cmpbep_node_new_op3(shader, block, op, type, a, b, c) : nullptr;
}

cmpbep_node *raw_compare(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, uint32_t condition, cmpbep_node *a,
                         cmpbep_node *b)
{
    return a && b ? cmpbep_node_new_op2_int(shader, block, op, bool_of(a->type), condition, a, b) : nullptr;
}

/* EXP_FAST(x) and EXP_FAST(-x). */
void exponentials(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *x, cmpbep_node **up, cmpbep_node **down)
{
    *up = op1(shader, block, CMPBE_OP_EXP_FAST, x->type, x);
    *down = op1(shader, block, CMPBE_OP_EXP_FAST, x->type, op1(shader, block, CMPBE_OP_FNEG, x->type, x));
}

/* The pack scale: 127, 255, 32767 or 65535. */
double norm_scale(bool four_by_eight, bool is_snorm)
{
    // The largest value of a lane: 2^7 - 1 or 2^8 - 1 for 8 bits, 2^15 - 1 or 2^16 - 1 for 16.
    // Packing multiplies by it and unpacking divides by it, so both must take it from here to stay
    // inverse.
    return four_by_eight ? (is_snorm ? 127.0 : 255.0) : (is_snorm ? 32767.0 : 65535.0);
}

} // namespace

/* ---- Hyperbolic and inverse functions ------------------------------------------------------------ */

/* (e^x -+ e^-x) / 2 */
static cmpbep_node *cmpbepp_build_half_sum(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *x,
                                           cmpbe_op add_or_sub)
{
    // x is tested before anything else because exponentials reads x->type.
    if (!x)
        return nullptr;
    cmpbep_node *up, *down;
    exponentials(shader, block, x, &up, &down);
    // The operand order matters for FSUB. x = 1 gives (2.718 - 0.368) x 0.5 = 1.175, its sinh, and
    // with FADD 1.543, its cosh.
    cmpbep_node *d = op2(shader, block, add_or_sub, x->type, up, down);
    return op2(shader, block, CMPBE_OP_FMUL, x->type, d, fc(shader, block, x, 0.5));
}

cmpbep_node *cmpbep_build_sinh(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *x)
{
    return cmpbepp_build_half_sum(shader, block, x, CMPBE_OP_FSUB);
}

cmpbep_node *cmpbep_build_cosh(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *x)
{
    return cmpbepp_build_half_sum(shader, block, x, CMPBE_OP_FADD);
}

cmpbep_node *cmpbep_build_tanh(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *x)
{
    if (!x)
        return nullptr;
    cmpbep_node *up, *down;
    exponentials(shader, block, x, &up, &down);
    // The halves in sinh and cosh cancel, so the bare difference is divided by the bare sum: x = 1
    // gives 2.350 / 3.086 = 0.762.
    cmpbep_node *n = op2(shader, block, CMPBE_OP_FSUB, x->type, up, down);
    cmpbep_node *d = op2(shader, block, CMPBE_OP_FADD, x->type, up, down);
    return op2(shader, block, CMPBE_OP_FDIV, x->type, n, d);
}

/* log(x + sqrt(x * x + sign)) */
static cmpbep_node *cmpbepp_build_arc_hyperbolic(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *x,
                                                 cmpbe_op add_or_sub)
{
    if (!x)
        return nullptr;
    cmpbep_node *t = op2(shader, block, CMPBE_OP_FMUL, x->type, x, x);
    // FADD gives asinh and FSUB acosh. asinh(0.75) goes 0.5625 + 1 = 1.5625, root 1.25, plus 0.75
    // is 2, log 0.693. acosh(1.25) goes 1.5625 - 1 = 0.5625, root 0.75, and reaches the same 2.
    t = op2(shader, block, add_or_sub, x->type, t, fc(shader, block, x, 1.0));
    t = op1(shader, block, CMPBE_OP_SQRT_FAST, x->type, t);
    t = op2(shader, block, CMPBE_OP_FADD, x->type, t, x);
    return op1(shader, block, CMPBE_OP_LOG, x->type, t);
}

cmpbep_node *cmpbep_build_asinh(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *x)
{
    return cmpbepp_build_arc_hyperbolic(shader, block, x, CMPBE_OP_FADD);
}

// Needs x >= 1: between -1 and 1, x * x - 1 is negative and has no real root.
cmpbep_node *cmpbep_build_acosh(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *x)
{
    return cmpbepp_build_arc_hyperbolic(shader, block, x, CMPBE_OP_FSUB);
}

cmpbep_node *cmpbep_build_atanh(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *x)
{
    if (!x)
        return nullptr;
    // Half the log of (1 + x) / (1 - x), for x strictly between -1 and 1, as the divisor is 0 at x
    // = 1. x = 0.6 gives 1.6 / 0.4 = 4, log 1.386, halved 0.693.
    cmpbep_node *q = op2(shader, block, CMPBE_OP_FSUB, x->type, fc(shader, block, x, 1.0), x);
    cmpbep_node *p = op2(shader, block, CMPBE_OP_FADD, x->type, fc(shader, block, x, 1.0), x);
    p = op2(shader, block, CMPBE_OP_FDIV_FAST, x->type, p, q);
    p = op1(shader, block, CMPBE_OP_LOG, x->type, p);
    return op2(shader, block, CMPBE_OP_FMUL, x->type, p, fc(shader, block, x, 0.5));
}

cmpbep_node *cmpbep_build_asin(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *x)
{
    // The test on x is needed although op1 has its own, because x->type is read while the
    // arguments are formed.
    return x ? op1(shader, block, CMPBE_OP_ASIN, x->type, x) : nullptr;
}

cmpbep_node *cmpbep_build_acos(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *x)
{
    return x ? op1(shader, block, CMPBE_OP_ACOS, x->type, x) : nullptr;
}

cmpbep_node *cmpbep_build_pow(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *x, cmpbep_node *y)
{
    // The result takes x's type, and a null y is caught in op2.
    return x ? op2(shader, block, CMPBE_OP_POW, x->type, x, y) : nullptr;
}

cmpbep_node *cmpbep_build_sqrt(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *x)
{
    return x ? op1(shader, block, CMPBE_OP_SQRT_FAST, x->type, x) : nullptr;
}

cmpbep_node *cmpbep_build_isnan(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *x)
{
    // The bools keep x's width: a 16-bit x gives 16-bit bools, not 32-bit ones.
    return x ? op1(shader, block, CMPBE_OP_KTN_ISNAN, bool_of(x->type), x) : nullptr;
}

/* ---- Selection ------------------------------------------------------------------------------------ */

cmpbep_node *cmpbep_build_min_max(cmpbep_shader *shader, cmpbep_block *block, int is_max, int is_signed,
                                  cmpbep_node *x, cmpbep_node *y)
{
    if (!x || !y)
        return nullptr;
    const uint32_t lanes = cmpbep_type_vector_size(y->type);
    x = cmpbep_node_resize_vector(shader, x, lanes);
    y = cmpbep_node_resize_vector(shader, y, lanes);
    // A resize can fail, so both operands are tested again before y->type is read.
    if (!x || !y)
        return nullptr;
    cmpbe_op op;
    // The kind is read from y, and is_signed has no effect on floats.
    if (cmpbep_type_kind(y->type) == CMPBEP_TYPE_KIND_FLOAT)
        op = is_max ? CMPBE_OP_FMAX : CMPBE_OP_FMIN;
    else if (is_signed)
        op = is_max ? CMPBE_OP_SMAX : CMPBE_OP_SMIN;
    else
        op = is_max ? CMPBE_OP_UMAX : CMPBE_OP_UMIN;
    return op2(shader, block, op, y->type, x, y);
}

cmpbep_node *cmpbep_build_clamp(cmpbep_shader *shader, cmpbep_block *block, int is_signed, cmpbep_node *x,
                                cmpbep_node *low, cmpbep_node *high)
{
    if (!x || !low || !high)
        return nullptr;
    const uint32_t lanes = cmpbep_type_vector_size(low->type);
    x = cmpbep_node_resize_vector(shader, x, lanes);
    low = cmpbep_node_resize_vector(shader, low, lanes);
    high = cmpbep_node_resize_vector(shader, high, lanes);
    if (!x || !low || !high)
        return nullptr;
    // `low` decides the kind, and is_signed again matters for integers alone. The operands go in
    // as value, lower bound, upper bound.
    const cmpbe_op op = cmpbep_type_kind(low->type) == CMPBEP_TYPE_KIND_FLOAT ? CMPBE_OP_FCLAMP
                        : is_signed                                          ? CMPBE_OP_SCLAMP
                                                                             : CMPBE_OP_UCLAMP;
    return op3(shader, block, op, low->type, x, low, high);
}

cmpbep_node *cmpbep_build_mix(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *x, cmpbep_node *y,
                              cmpbep_node *a)
{
    if (!x || !y || !a)
        return nullptr;
    /* The selector at the values' width: widened when narrower, narrowed
     * when wider (a 32-bit bvec selecting between mediump values). */
    const uint32_t want = cmpbep_type_element_size_code(x->type), have = cmpbep_type_element_size_code(a->type);
    const bool boolean = cmpbep_type_kind(a->type) == CMPBEP_TYPE_KIND_BOOL;
    // Bool selectors change width with BEXT or BTRUNC, float weights with FPEXT or FPTRUNC. The
    // lane count of `a` stays as it is, and a failed conversion leaves a null that op3 catches.
    if (have != want) {
        const cmpbe_op op = have < want ? (boolean ? CMPBE_OP_BEXT : CMPBE_OP_FPEXT)
                                        : (boolean ? CMPBE_OP_BTRUNC : CMPBE_OP_FPTRUNC);
        a = op1(shader, block, op, cmpbep_type_with_element_size(a->type, want), a);
    }
    // MUX yields its first value where the selector is true, so y goes ahead of x: mix(x, y, true)
    // is y. MIX below takes x, y and the weight in the built-in's own order: mix(2, 6, 0.25) = 3.
    if (boolean)
        return op3(shader, block, CMPBE_OP_MUX, x->type, y, x, a);
    return op3(shader, block, CMPBE_OP_MIX, x->type, x, y, a);
}

cmpbep_node *cmpbep_build_smoothstep(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *edge0,
                                     cmpbep_node *edge1, cmpbep_node *x)
{
    if (!edge0 || !edge1 || !x)
        return nullptr;
    const uint32_t lanes = cmpbep_type_vector_size(x->type);
    // Narrower edges are brought to x's lane count. Only edge0 is measured, so both edges must
    // arrive with the same number of lanes.
    if (cmpbep_type_vector_size(edge0->type) < lanes) {
        edge0 = cmpbep_node_resize_vector(shader, edge0, lanes);
        edge1 = edge0 ? cmpbep_node_resize_vector(shader, edge1, lanes) : nullptr;
        if (!edge0 || !edge1)
            return nullptr;
    }
    const cmpbe_type t = x->type;
    cmpbep_node *p = op2(shader, block, CMPBE_OP_FSUB, t, x, edge0);
    // edge1 must differ from edge0, since q divides the distance of x from edge0.
    cmpbep_node *q = op2(shader, block, CMPBE_OP_FSUB, t, edge1, edge0);
    cmpbep_node *s = op2(shader, block, CMPBE_OP_FDIV_FAST, t, p, q);
    cmpbep_node *zero = fc(shader, block, x, 0.0);
    // The clamp to [0, 1] makes the curve flat outside the edges.
    s = op3(shader, block, CMPBE_OP_FCLAMP, t, s, zero, fc(shader, block, x, 1.0));
    // u = 3 - 2s has to be built before s is overwritten by its square. Edges 1 and 3 with x = 1.5
    // give s = 0.25, u = 2.5 and 0.0625 x 2.5 = 0.15625.
    cmpbep_node *u = op2(shader, block, CMPBE_OP_FMUL, t, s, fc(shader, block, x, 2.0));
    u = op2(shader, block, CMPBE_OP_FSUB, t, fc(shader, block, x, 3.0), u);
    s = op2(shader, block, CMPBE_OP_FMUL, t, s, s);
    return op2(shader, block, CMPBE_OP_FMUL, t, s, u);
}

cmpbep_node *cmpbep_build_fma(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *a, cmpbep_node *b,
                              cmpbep_node *c)
{
    return a ? op3(shader, block, CMPBE_OP_KTN_FMA, a->type, a, b, c) : nullptr;
}

/* ---- Exponent and mantissa ------------------------------------------------------------------------- */

cmpbep_node *cmpbep_build_frexp(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *x, cmpbep_node **exponent)
{
    if (!x)
        return nullptr;
    // Splits x by its bits so that x = mantissa x 2^exponent. 6.0 is 0x40c00000: exponent field
    // 129 - 126 = 3, mantissa 0x00400000 | 0x3f000000 = 0x3f400000 = 0.75, and 0.75 x 8 = 6. Any
    // width but 16 bits gets the 32-bit masks, so x has to be a 16- or 32-bit float.
    const bool half = cmpbep_type_element_size_code(x->type) == CMPBEP_SIZE_CODE_16;
    const cmpbe_type it = int_of(x->type);
    // Drops the exponent field but keeps the sign, so -6.0 ends as -0.75.
    cmpbep_node *sign_and_mantissa = ic(shader, block, x, half ? 0x83ff : 0x807fffff);
    // These are the bits of 0.5 in each width, with exponent field 14 or 126.
    cmpbep_node *half_exponent = ic(shader, block, x, half ? 0x3800 : 0x3f000000);
    cmpbep_node *exponent_mask = ic(shader, block, x, half ? 0x7c00 : 0x7f800000);
    cmpbep_node *mantissa_width = ic(shader, block, x, half ? 10 : 23);
    // One less than the IEEE bias of 15 or 127, because the mantissa lies in [0.5, 1) and not in
    // [1, 2).
    cmpbep_node *bias = ic(shader, block, x, half ? 14 : 126);
    cmpbep_node *zero = fc(shader, block, x, 0.0);
    cmpbep_node *int_zero = ic(shader, block, x, 0);
    cmpbep_node *b = raw1(shader, block, CMPBE_OP_BITCAST, it, x);
    cmpbep_node *is_zero = raw_compare(shader, block, CMPBE_OP_FCMP, 10, x, zero);
    /* The mantissa in [0.5, 1) with x's sign. */
    cmpbep_node *m = raw2(shader, block, CMPBE_OP_AND, it, b, sign_and_mantissa);
    m = raw2(shader, block, CMPBE_OP_OR, it, m, half_exponent);
    m = raw1(shader, block, CMPBE_OP_BITCAST, x->type, m);
    cmpbep_node *e = raw2(shader, block, CMPBE_OP_AND, it, b, exponent_mask);
    // The mask has already removed the sign bit, so the shift leaves the bare exponent field.
    e = raw2(shader, block, CMPBE_OP_LSHR, it, e, mantissa_width);
    e = raw2(shader, block, CMPBE_OP_SUB, it, e, bias);
    // For a zero x the bit steps would give exponent 0 - 126 = -126 and mantissa 0.5, so both are
    // replaced. Taking x itself as the mantissa keeps the sign of the zero.
    e = raw3(shader, block, CMPBE_OP_MUX, it, int_zero, e, is_zero);
    m = raw3(shader, block, CMPBE_OP_MUX, x->type, x, m, is_zero);
    // The exponent is stored once both results exist, so a failed step leaves no store behind.
    if (!e || !m || !cmpbep_build_store_out_param(shader, block, 0, e, exponent))
        return nullptr;
    return m;
}

// Builds 2^exp as float bits by putting exp + bias into the exponent field, then multiplies x by
// it. exp = 3 gives 130 << 23 = 0x41000000 = 8.0 in 32 bits, and 18 << 10 = 0x4800 = 8.0 in 16
// bits.
cmpbep_node *cmpbep_build_ldexp(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *x, cmpbep_node *exp)
{
    if (!x || !exp)
        return nullptr;
    const bool half = cmpbep_type_element_size_code(x->type) == CMPBEP_SIZE_CODE_16;
    const cmpbe_type it = int_of(x->type);
    /* A narrower exponent is sign-extended: a negative mediump exponent
     * must stay negative. */
    const uint32_t want = cmpbep_type_element_size_code(x->type), have = cmpbep_type_element_size_code(exp->type);
    // exp must reach x's width before the add, because the integer constants below are made at
    // that width.
    if (have != want)
        exp = raw1(shader, block, have > want ? CMPBE_OP_ITRUNC : CMPBE_OP_SEXT, cmpbep_type_with_element_size(exp->type, want),
                   exp);
    // The full IEEE bias, unlike in frexp: the factor has a mantissa of 1.0, not 0.5.
    cmpbep_node *bias = ic(shader, block, x, half ? 15 : 127);
    cmpbep_node *mantissa_width = ic(shader, block, x, half ? 10 : 23);
    cmpbep_node *int_zero = ic(shader, block, x, 0);
    cmpbep_node *zero = fc(shader, block, x, 0.0);
    cmpbep_node *s = raw2(shader, block, CMPBE_OP_ADD, it, exp, bias);
    // The comparison has to use s before the shift, which moves the sign out of it.
    cmpbep_node *negative = raw_compare(shader, block, CMPBE_OP_ICMP, 5, s, int_zero);
    s = raw2(shader, block, CMPBE_OP_SHL, it, s, mantissa_width);
    cmpbep_node *f = raw1(shader, block, CMPBE_OP_BITCAST, x->type, s);
    // A negative biased exponent does not fit the field, so the factor becomes 0: exp = -130 in 32
    // bits gives s = -3 and a zero factor.
    f = raw3(shader, block, CMPBE_OP_MUX, x->type, zero, f, negative);
    return op2(shader, block, CMPBE_OP_FMUL, x->type, x, f);
}

/* ---- Packing ---------------------------------------------------------------------------------------- */

cmpbep_node *cmpbep_build_pack_norm(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *v, int is_snorm)
{
    if (!v)
        return nullptr;
    // Four lanes pack into 8 bits each and other counts into 16, so v needs four or two lanes to
    // fill the 32-bit result.
    const uint32_t lanes = cmpbep_type_vector_size(v->type);
    // Clamping first keeps the scaled value within its lane's range, so the integer truncation
    // further down loses nothing.
    cmpbep_node *lower = fc(shader, block, v, is_snorm ? -1.0 : 0.0);
    cmpbep_node *r = op3(shader, block, CMPBE_OP_FCLAMP, v->type, v, lower, fc(shader, block, v, 1.0));
    const cmpbe_type f32 = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_32, lanes);
    // Scaling runs in 32 bits because 65535 is beyond the largest 16-bit float, 65504.
    if (cmpbep_type_element_size_code(v->type) != CMPBEP_SIZE_CODE_32)
        r = op1(shader, block, CMPBE_OP_FPEXT, f32, r);
    cmpbep_node *scale =
        cmpbep_node_new_const_float(shader, block, lanes, CMPBEP_SIZE_CODE_32, norm_scale(lanes == 4, is_snorm));
    cmpbep_node *s = op2(shader, block, CMPBE_OP_FMUL, f32, r, scale);
    // This creator is called without one of the null-passing wrappers, so s is tested by hand.
    cmpbep_node *i = s ? cmpbe_build_op1_int(shader, block, is_snorm ? CMPBE_OP_FPTOSI : CMPBE_OP_FPTOUI,
                                             int_of(f32), 3, s)
                       : nullptr;
    const cmpbe_type narrow =
        cmpbep_type_make(CMPBEP_TYPE_KIND_INT, lanes == 4 ? CMPBEP_SIZE_CODE_8 : CMPBEP_SIZE_CODE_16, lanes);
    // A signed lane of -1.0 is -127 here and keeps its low byte 0x81; an unsigned 8-bit lane of
    // 1.0 is 255 and becomes 0xff.
    cmpbep_node *n = op1(shader, block, CMPBE_OP_ITRUNC, narrow, i);
    return op1(shader, block, CMPBE_OP_BITCAST, cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1), n);
}

cmpbep_node *cmpbep_build_unpack_norm(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *p, int is_snorm,
                                      cmpbe_type lane_type)
{
    if (!p)
        return nullptr;
    const uint32_t lanes = cmpbep_type_vector_size(lane_type);
    const cmpbe_type f32 = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_32, lanes);
    // lane_type sets how the word is split, so it must have as many bits in total as p. The floats
    // that come out are 32-bit whatever the lane width.
    cmpbep_node *q = op1(shader, block, CMPBE_OP_BITCAST, lane_type, p);
    cmpbep_node *f = q ? cmpbe_build_op1_int(shader, block, is_snorm ? CMPBE_OP_SITOFP : CMPBE_OP_UITOFP, f32, 3, q)
                       : nullptr;
    cmpbep_node *scale =
        cmpbep_node_new_const_float(shader, block, lanes, CMPBEP_SIZE_CODE_32, norm_scale(lanes == 4, is_snorm));
    cmpbep_node *r = op2(shader, block, CMPBE_OP_FDIV_FAST, f32, f, scale);
    // Unsigned lanes already end within [0, 1]. A null r also has to leave here, because fc reads
    // its type.
    if (!is_snorm || !r)
        return r;
    // Signed lanes hold one value beyond the scale: -128 / 127 = -1.008, which the clamp brings to
    // -1.
    cmpbep_node *lower = fc(shader, block, r, -1.0);
    return op3(shader, block, CMPBE_OP_FCLAMP, f32, r, lower, fc(shader, block, r, 1.0));
}

cmpbep_node *cmpbep_build_pack_half(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *v)
{
    // The bits are only relabelled, so v must already be two 16-bit floats. v needs no test of its
    // own, as its type is not read and op1 passes null on.
    return op1(shader, block, CMPBE_OP_BITCAST, cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1), v);
}

cmpbep_node *cmpbep_build_unpack_half(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *p)
{
    // The two floats stay 16 bits wide; a caller that wants 32-bit lanes has to extend them.
    return op1(shader, block, CMPBE_OP_BITCAST, cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_16, 2), p);
}
