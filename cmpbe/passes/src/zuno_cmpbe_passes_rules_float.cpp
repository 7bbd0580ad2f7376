/* Floating-point rules. "unsafe_math" allows re-association and
 * cancellation, "finite_math" rules that are wrong for infinities and NaN,
 * and "signed_zeros" forbids rules that could change the sign of a zero. */
#include <math.h>

#include "cmpbe/passes/src/zuno_cmpbe_passes_simplify_priv.h"

/* ---- Value classes and the special-value identity ---------------------------------------------------------------- */

enum : uint32_t {
    CMPBEP_CLASS_NAN = 1,
    CMPBEP_CLASS_ZERO = 2,
    CMPBEP_CLASS_POS_INF = 4,
    CMPBEP_CLASS_NEG_INF = 8,
    CMPBEP_CLASS_FINITE = 16, /* finite and not zero */
    CMPBEP_CLASS_ALL = 31,
};

static uint32_t cmpbepp_value_classes(const cmpbep_node *n, int depth)
{
    if (!n || depth > 8)
        return CMPBEP_CLASS_ALL;
    switch (n->op) {
    case CMPBE_OP_CONSTANT: {
        if (cmpbep_kind(n) != CMPBEP_TYPE_KIND_FLOAT || cmpbep_size(n) == CMPBEP_SIZE_CODE_8)
            return CMPBEP_CLASS_ALL;
        uint32_t classes = 0;
        for (uint32_t i = 0; i < cmpbep_lanes(n); ++i) {
            const double v = cmpbep_node_const_lane_double(n, i);
            classes |= v != v ? CMPBEP_CLASS_NAN
                       : v == 0.0      ? CMPBEP_CLASS_ZERO
                       : v == INFINITY  ? CMPBEP_CLASS_POS_INF
                       : v == -INFINITY ? CMPBEP_CLASS_NEG_INF
                                        : CMPBEP_CLASS_FINITE;
        }
        return classes;
    }
    case CMPBE_OP_FPEXT:
    case CMPBE_OP_SWIZZLE:
        return cmpbepp_value_classes(cmpbep_op0(n), depth + 1);
    case CMPBE_OP_FPTRUNC:
        /* Rounding to the narrower format may make zeros and infinities. */
        return cmpbepp_value_classes(cmpbep_op0(n), depth + 1) | CMPBEP_CLASS_ZERO | CMPBEP_CLASS_POS_INF |
               CMPBEP_CLASS_NEG_INF;
    case CMPBE_OP_VECTOR_COMBINE: {
        uint32_t classes = 0;
        const uint32_t count = cmpbep_node_operand_count(n);
        for (uint32_t i = 0; i < count; ++i)
            classes |= cmpbepp_value_classes(cmpbep_node_get_operand(n, i), depth + 1);
        return count ? classes : CMPBEP_CLASS_ALL;
    }
    case CMPBE_OP_MUX:
        return cmpbepp_value_classes(cmpbep_op0(n), depth + 1) | cmpbepp_value_classes(cmpbep_op1(n), depth + 1);
    default:
        return CMPBEP_CLASS_ALL;
    }
}

/* The node applied to a splat of `value` in place of operand 0, folded;
 * 1 when it gives the value back in every lane (NaN matching NaN), 0 when
 * not, -1 on out of memory. */
static int cmpbepp_maps_to_itself(cmpbep_shader *shader, cmpbep_node *node, double value)
{
    cmpbep_node *x = cmpbep_op0(node);
    cmpbep_node *k = cmpbep_node_new_const_float(shader, node->block, cmpbep_lanes(x), cmpbep_size(x), value);
    cmpbep_node *copy = k ? cmpbep_node_clone(node) : nullptr;
    if (!copy)
        return -1;
    cmpbep_node_replace_operand(copy, 0, k);
    cmpbep_node *r = cmpbep_simplify_node(shader, copy);
    if (!r)
        return -1;
    if (!cmpbep_is_const(r) || cmpbep_lanes(r) != cmpbep_lanes(k))
        return 0;
    for (uint32_t i = 0; i < cmpbep_lanes(k); ++i) {
        const uint64_t a = cmpbep_node_const_lane_bits(r, i), b = cmpbep_node_const_lane_bits(k, i);
        const double da = cmpbep_node_const_lane_double(r, i), db = cmpbep_node_const_lane_double(k, i);
        if (a != b && !(da != da && db != db))
            return 0;
    }
    return 1;
}

/* N removed when it maps every value its operand 0 can take to itself. */
static cmpbep_node *cmpbepp_identity_on_specials(cmpbep_shader *shader, cmpbep_node *node)
{
    cmpbep_node *x = cmpbep_op0(node);
    if (!x || x->type != node->type)
        return node;
    /* Most values can be finite: that test, read from x alone, goes first. */
    const uint32_t classes = cmpbepp_value_classes(x, 0);
    if (classes & CMPBEP_CLASS_FINITE)
        return node;
    for (uint32_t i = 1, count = cmpbep_node_operand_count(node); i < count; ++i)
        if (!cmpbep_is_const(cmpbep_node_get_operand(node, i)))
            return node;
    static const struct {
        uint32_t cls;
        double value;
    } specials[] = {{CMPBEP_CLASS_POS_INF, INFINITY}, {CMPBEP_CLASS_NEG_INF, -INFINITY}, {CMPBEP_CLASS_NAN, NAN}};
    for (const auto &s : specials) {
        if (!(classes & s.cls))
            continue;
        const int same = cmpbepp_maps_to_itself(shader, node, s.value);
        if (same <= 0)
            return same < 0 ? nullptr : node;
    }
    if (classes & CMPBEP_CLASS_ZERO) {
        const int same = cmpbepp_maps_to_itself(shader, node, 0.0);
        if (same <= 0)
            return same < 0 ? nullptr : node;
        /* With signed zeros a zero result may have lost its sign. */
        if (cmpbep_signed_zeros(shader))
            return node;
    }
    return x;
}

/* ---- Helpers ------------------------------------------------------------------------------------------------------- */

static cmpbep_node *cmpbepp_fconst_like(cmpbep_shader *shader, const cmpbep_node *node, double v)
{
    return cmpbep_simp_const_float(shader, node->block, node->type, v);
}

static int cmpbepp_is_float(const cmpbep_node *n, double v) { return cmpbep_is_const(n) && cmpbep_node_is_const_float(n, v); }

/* Every lane the float with only the sign bit set (-0.0). */
static int cmpbepp_is_negative_zero(const cmpbep_node *n)
{
    return cmpbep_is_const(n) && cmpbep_node_is_const_bits(n, (int64_t)(~0ull << (cmpbep_width_bits(n) - 1)));
}

static cmpbep_node *cmpbepp_strip_swizzle(cmpbep_node *x)
{
    return cmpbep_is(x, CMPBE_OP_SWIZZLE) ? cmpbep_op0(x) : x;
}

/* x·x, (x·x)·x, ... for the small powers. */
static cmpbep_node *cmpbepp_power(cmpbep_shader *shader, cmpbep_node *node, cmpbep_node *x, int64_t n)
{
    cmpbep_block *b = node->block;
    const cmpbe_type t = node->type;
    auto mul = [&](cmpbep_node *p, cmpbep_node *q) {
        return p && q ? cmpbep_simp_build(shader, b, CMPBE_OP_FMUL, t, 0, {p, q}) : nullptr;
    };
    switch (n) {
    case 0: return cmpbep_node_new_const_float(shader, b, cmpbep_lanes(x), cmpbep_size(x), 1.0);
    case 1: return x;
    case 2: return mul(x, x);
    case 3: return mul(mul(x, x), x);
    case 4: {
        cmpbep_node *x2 = mul(x, x);
        return mul(x2, x2);
    }
    case 5: {
        cmpbep_node *x2 = mul(x, x);
        return mul(x2, mul(x2, x));
    }
    case 6: {
        cmpbep_node *x3 = mul(mul(x, x), x);
        return mul(x3, x3);
    }
    case 8: {
        cmpbep_node *x2 = mul(x, x);
        cmpbep_node *x4 = mul(x2, x2);
        return mul(x4, x4);
    }
    default: return node;
    }
}

/* ---- Rules --------------------------------------------------------------------------------------------------------- */

static cmpbep_node *cmpbepp_fneg(cmpbep_shader *shader, cmpbep_node *node)
{
    cmpbep_node *x = cmpbep_op0(node);
    if (cmpbep_builder_marker(shader) || !x)
        return node;
    if (x->op == CMPBE_OP_FNEG && cmpbep_op0(x) && cmpbep_op0(x)->type == node->type)
        return cmpbep_op0(x);
    /* Kept for fusion into a negated multiply. */
    if ((x->op == CMPBE_OP_FMUL || x->op == CMPBE_OP_FMULN || x->op == CMPBE_OP_FWMUL) && x->block == node->block &&
        cmpbep_node_user_count(x) == 1)
        return node;
    return cmpbepp_identity_on_specials(shader, node);
}

/* Operand `side` of a two-operand FMUL, or null. */
static cmpbep_node *cmpbepp_factor(cmpbep_node *n, uint32_t side)
{
    return cmpbep_is(n, CMPBE_OP_FMUL) && cmpbep_has_operands(n, 2) ? cmpbep_node_get_operand(n, side) : nullptr;
}

/* The BTOFP under SWIZZLE(BTOFP(h)), or null. */
static cmpbep_node *cmpbepp_swizzled_btofp(cmpbep_node *n)
{
    cmpbep_node *f = cmpbep_is(n, CMPBE_OP_SWIZZLE) ? cmpbep_op0(n) : nullptr;
    return cmpbep_is(f, CMPBE_OP_BTOFP) && cmpbep_has_operands(f, 1) && cmpbep_kind(cmpbep_op0(f)) == CMPBEP_TYPE_KIND_BOOL
               ? f
               : nullptr;
}

/* The h of SWIZZLE(FADD(FNEG(BTOFP(h)), 1.0)), 1 - float(h), or null. */
static cmpbep_node *cmpbepp_swizzled_complement(cmpbep_node *n)
{
    cmpbep_node *d = cmpbep_is(n, CMPBE_OP_SWIZZLE) ? cmpbep_op0(n) : nullptr;
    if (!cmpbep_is(d, CMPBE_OP_FADD) || !cmpbep_has_operands(d, 2) || !cmpbepp_is_float(cmpbep_op1(d), 1.0) ||
        !cmpbep_is(cmpbep_op0(d), CMPBE_OP_FNEG) || !cmpbep_has_operands(cmpbep_op0(d), 1))
        return nullptr;
    cmpbep_node *b = cmpbep_op0(cmpbep_op0(d));
    return cmpbep_is(b, CMPBE_OP_BTOFP) && cmpbep_has_operands(b, 1) ? cmpbep_op0(b) : nullptr;
}

/* b*c + (1-b)*f*k with b = float(h), 0.0 or 1.0 per lane: MUX(c, f*k, h).
 * The dropped 0*c and 0*f*k are NaN for infinite operands and may turn a
 * -0.0 into +0.0, so this needs finite math without signed zeros; and the
 * two weights must read the same lanes of h, or they are no complement. */
static cmpbep_node *cmpbepp_blend(cmpbep_shader *shader, cmpbep_node *node)
{
    if (!cmpbep_finite_math(shader) || cmpbep_signed_zeros(shader))
        return node;
    cmpbep_node *lhs = cmpbep_op0(node), *rhs = cmpbep_op1(node);
    for (uint32_t i = 0; i < 8; ++i) {
        cmpbep_node *ws = cmpbepp_factor(lhs, i & 1), *c = cmpbepp_factor(lhs, 1 - (i & 1));
        cmpbep_node *inner = cmpbepp_factor(rhs, (i >> 1) & 1), *k = cmpbepp_factor(rhs, 1 - ((i >> 1) & 1));
        cmpbep_node *cs = cmpbepp_factor(inner, i >> 2), *f = cmpbepp_factor(inner, 1 - (i >> 2));
        cmpbep_node *b = cmpbepp_swizzled_btofp(ws);
        if (!b || !cs || cmpbepp_swizzled_complement(cs) != cmpbep_op0(b))
            continue;
        if (ws->type != node->type || cs->type != node->type || c->type != node->type || f->type != node->type ||
            k->type != node->type)
            return node;
        for (uint32_t l = 0; l < cmpbep_lanes(node); ++l)
            if (ws->attrs.swizzle.lanes[l] != cs->attrs.swizzle.lanes[l])
                return node;
        cmpbep_node *h = cmpbep_op0(b);
        cmpbep_block *bl = node->block;
        cmpbep_node *fk = cmpbep_simp_build(shader, bl, CMPBE_OP_FMUL, node->type, 0, {f, k});
        const cmpbe_type st = cmpbep_type_with_vector_size(h->type, cmpbep_lanes(node));
        cmpbep_node *sel = fk ? cmpbep_simp_swizzle(shader, bl, st, ws->attrs.swizzle, h, 1) : nullptr;
        sel = sel ? cmpbep_convert_bool_to_type(shader, bl, sel, node->type) : nullptr;
        return sel ? cmpbep_simp_build(shader, bl, CMPBE_OP_MUX, node->type, 0, {c, fk, sel}) : nullptr;
    }
    return node;
}

static cmpbep_node *cmpbepp_fadd(cmpbep_shader *shader, cmpbep_node *node, cmpbep_node *x, cmpbep_node *c)
{
    cmpbep_block *b = node->block;
    if (x->type != node->type || c->type != node->type)
        return node;
    if (cmpbep_is_const(c) &&
        ((cmpbepp_is_float(c, 0.0) && !cmpbep_signed_zeros(shader)) || cmpbepp_is_negative_zero(c)))
        return x;
    if (cmpbep_unsafe_math(shader)) {
        for (int side = 0; side < 2; ++side) {
            cmpbep_node *s = side ? c : x, *o = side ? x : c;
            if (s->op == CMPBE_OP_FADD && cmpbep_has_operands(s, 2) && o->op == CMPBE_OP_FNEG) {
                cmpbep_node *z = cmpbep_op0(o);
                if (z == cmpbep_op0(s))
                    return cmpbep_op1(s);
                if (z == cmpbep_op1(s))
                    return cmpbep_op0(s);
            }
            if (s->op == CMPBE_OP_FNEG && cmpbep_is(cmpbep_op0(s), CMPBE_OP_FADD) &&
                cmpbep_has_operands(cmpbep_op0(s), 2)) {
                cmpbep_node *f = cmpbep_op0(cmpbep_op0(s)), *g = cmpbep_op1(cmpbep_op0(s));
                if (o == f || o == g)
                    return cmpbep_simp_build(shader, b, CMPBE_OP_FNEG, node->type, 0, {o == f ? g : f});
            }
        }
    }
    for (int side = 0; side < 2; ++side) {
        cmpbep_node *m = side ? c : x, *n = side ? x : c;
        if (!cmpbep_is(n, CMPBE_OP_FNEG) || cmpbep_op0(n) != m || m->op != CMPBE_OP_MUX || !cmpbep_has_operands(m, 3) ||
            !cmpbep_is_const(cmpbep_op0(m)) || !cmpbep_is_const(cmpbep_op1(m)))
            continue;
        cmpbep_node *r[2];
        for (int k = 0; k < 2; ++k) {
            cmpbep_node *ck = cmpbep_node_get_operand(m, k);
            cmpbep_node *neg = cmpbep_simp_build(shader, b, CMPBE_OP_FNEG, ck->type, 0, {ck});
            r[k] = neg ? cmpbep_simp_build(shader, b, CMPBE_OP_FADD, node->type, 0, {ck, neg}) : nullptr;
            if (!r[k])
                return nullptr;
        }
        int equal = cmpbep_is_const(r[0]) && cmpbep_is_const(r[1]) && cmpbep_node_const_equal(r[0], r[1]);
        if (equal && cmpbep_signed_zeros(shader))
            for (uint32_t i = 0; i < cmpbep_lanes(r[0]); ++i)
                equal &= cmpbep_node_const_lane_double(r[0], i) != 0.0;
        return equal ? r[0] : cmpbep_simp_build(shader, b, CMPBE_OP_MUX, node->type, 0, {r[0], r[1], cmpbep_op2(m)});
    }
    if (c->op == CMPBE_OP_FADD && x->op != CMPBE_OP_FADD) {
        cmpbep_node *s = cmpbep_simp_make(b, CMPBE_OP_FADD, node->type, 0, {c, x});
        if (!s)
            return nullptr;
        cmpbep_node_replace_uses(node, s);
        return s;
    }
    cmpbep_node *r = cmpbepp_identity_on_specials(shader, node);
    if (r == node)
        r = cmpbepp_blend(shader, node);
    return r != node ? r : cmpbep_split_over_vector_combine(shader, node);
}

/* A 32-bit FRCP, possibly under an FPTRUNC: its operand, and the FPTRUNC's
 * rounding (-1 without one); null when n is neither. */
static cmpbep_node *cmpbepp_reciprocal_of(cmpbep_node *n, int32_t *rounding)
{
    *rounding = -1;
    if (cmpbep_is(n, CMPBE_OP_FPTRUNC) && cmpbep_has_operands(n, 1)) {
        *rounding = n->attrs.value;
        n = cmpbep_op0(n);
    }
    return cmpbep_is(n, CMPBE_OP_FRCP) && cmpbep_size(n) == CMPBEP_SIZE_CODE_32 && cmpbep_has_operands(n, 1) &&
                   cmpbep_op0(n)->type == n->type
               ? cmpbep_op0(n)
               : nullptr;
}

/* p / c / e as p / (c * e): one reciprocal instead of two (unsafe). When
 * the reciprocals were rounded to a narrower type, the merged one is, the
 * same way. */
static cmpbep_node *cmpbepp_merge_reciprocals(cmpbep_shader *shader, cmpbep_node *node)
{
    int32_t re, rc;
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t side = i & 1, outer = i >> 1;
        cmpbep_node *inner = cmpbep_node_get_operand(node, outer);
        cmpbep_node *e = cmpbepp_reciprocal_of(cmpbep_node_get_operand(node, 1 - outer), &re);
        if (!e || !cmpbep_is(inner, CMPBE_OP_FMUL) || !cmpbep_has_operands(inner, 2) || inner->type != node->type)
            continue;
        cmpbep_node *c = cmpbepp_reciprocal_of(cmpbep_node_get_operand(inner, side), &rc);
        cmpbep_node *p = cmpbep_node_get_operand(inner, 1 - side);
        if (!c || c->type != e->type || (rc >= 0 && re >= 0 && rc != re))
            continue;
        const int32_t rounding = rc >= 0 ? rc : re >= 0 ? re : (int32_t)CMPBEP_ROUNDING_NEAREST;
        cmpbep_block *b = node->block;
        cmpbep_node *ce = cmpbep_simp_build(shader, b, CMPBE_OP_FMUL, c->type, 0, {c, e});
        cmpbep_node *r = ce ? cmpbep_simp_build(shader, b, CMPBE_OP_FRCP, c->type, 0, {ce}) : nullptr;
        if (r && r->type != node->type)
            r = cmpbep_simp_build(shader, b, CMPBE_OP_FPTRUNC, node->type, (uint32_t)rounding, {r});
        return r ? cmpbep_simp_build(shader, b, CMPBE_OP_FMUL, node->type, 0, {p, r}) : nullptr;
    }
    return node;
}

/* p * (1/y.L splatted) * k with k a splat: p * splat(1/y.L * k), the
 * reciprocal and the product on one lane (unsafe). */
static cmpbep_node *cmpbepp_merge_splat_reciprocal(cmpbep_shader *shader, cmpbep_node *node)
{
    cmpbep_node *inner = cmpbep_op0(node), *k = cmpbep_op1(node);
    const uint32_t n = cmpbep_lanes(node);
    int64_t kv;
    if (n < 2 || !cmpbep_const_splat(k, &kv) || !cmpbep_is(inner, CMPBE_OP_FMUL) || !cmpbep_has_operands(inner, 2) ||
        inner->type != node->type)
        return node;
    for (uint32_t side = 0; side < 2; ++side) {
        cmpbep_node *r = cmpbep_node_get_operand(inner, side), *p = cmpbep_node_get_operand(inner, 1 - side);
        cmpbep_node *s = cmpbep_is(r, CMPBE_OP_FRCP) && cmpbep_has_operands(r, 1) ? cmpbep_op0(r) : nullptr;
        if (!cmpbep_is(s, CMPBE_OP_SWIZZLE) || !cmpbep_has_operands(s, 1) || r->type != node->type ||
            s->type != node->type)
            continue;
        const uint8_t lane = s->attrs.swizzle.lanes[0];
        uint32_t same = lane != CMPBEP_SWIZZLE_UNUSED;
        for (uint32_t i = 1; i < n; ++i)
            same &= s->attrs.swizzle.lanes[i] == lane;
        if (!same)
            continue;
        cmpbep_block *b = node->block;
        const cmpbe_type one = cmpbep_type_with_vector_size(node->type, 1);
        cmpbep_node *y = cmpbep_simp_swizzle(shader, b, one, cmpbep_swizzle_init_scalar(lane), cmpbep_op0(s), 1);
        cmpbep_node *ry = y ? cmpbep_simp_build(shader, b, CMPBE_OP_FRCP, one, 0, {y}) : nullptr;
        cmpbep_node *k1 = ry ? cmpbep_simp_const_bits(shader, b, one, (uint64_t)kv) : nullptr;
        cmpbep_node *m = k1 ? cmpbep_simp_build(shader, b, CMPBE_OP_FMUL, one, 0, {ry, k1}) : nullptr;
        cmpbe_swizzle splat = cmpbep_swizzle_init();
        for (uint32_t i = 0; i < n; ++i)
            splat.lanes[i] = 0;
        cmpbep_node *sm = m ? cmpbep_simp_swizzle(shader, b, node->type, splat, m, 1) : nullptr;
        return sm ? cmpbep_simp_build(shader, b, CMPBE_OP_FMUL, node->type, 0, {p, sm}) : nullptr;
    }
    return node;
}

/* Every lane of the constant is finite and at least `least` (and above 0). */
static int cmpbepp_lanes_positive_finite(const cmpbep_node *c, double least)
{
    if (!cmpbep_is_const(c))
        return 0;
    for (uint32_t i = 0; i < cmpbep_lanes(c); ++i) {
        const double v = cmpbep_node_const_lane_double(c, i);
        if (!(v > 0.0 && v >= least && isfinite(v)))
            return 0;
    }
    return 1;
}

/* A value clamped into [0, hi] or [lo, hi] (0 < lo, hi finite) times +inf
 * is +inf where it is above zero and NaN elsewhere (0 * inf, and a NaN the
 * clamp passes on). So only the sign of the clamped s matters: seen through
 * a product with a constant of at least 1.0 (which keeps a positive s
 * positive, where a smaller factor may round it to zero); a sum with a
 * positive constant is no such view (t in (-c, 0] gives s > 0). */
static cmpbep_node *cmpbepp_clamp_times_inf(cmpbep_shader *shader, cmpbep_node *node)
{
    cmpbep_node *x = cmpbep_op0(node), *inf = cmpbep_op1(node);
    if (!cmpbep_is_const(inf))
        return node;
    for (uint32_t i = 0; i < cmpbep_lanes(inf); ++i)
        if (cmpbep_node_const_lane_double(inf, i) != INFINITY)
            return node;
    cmpbep_node *swz = cmpbep_is(x, CMPBE_OP_SWIZZLE) && cmpbep_has_operands(x, 1) ? x : nullptr;
    cmpbep_node *clamp = swz ? cmpbep_op0(swz) : x;
    int lo_positive = 0;
    if (clamp->op == CMPBE_OP_FCLAMP && cmpbep_has_operands(clamp, 3)) {
        cmpbep_node *lo = cmpbep_op1(clamp), *hi = cmpbep_op2(clamp);
        if (!cmpbepp_lanes_positive_finite(hi, 0.0))
            return node;
        lo_positive = cmpbepp_lanes_positive_finite(lo, 0.0);
        if (!lo_positive && !cmpbepp_is_float(lo, 0.0))
            return node;
    } else if (clamp->op != CMPBE_OP_FCLAMP_0_1 || !cmpbep_has_operands(clamp, 1)) {
        return node;
    }
    cmpbep_node *s = cmpbep_op0(clamp);
    if (s->type != clamp->type)
        return node;
    cmpbep_block *b = node->block;
    cmpbep_node *r;
    if (lo_positive) {
        /* A NaN s stays NaN through the clamp. */
        if (!cmpbep_finite_math(shader))
            return node;
        r = cmpbepp_fconst_like(shader, s, INFINITY);
    } else {
        cmpbep_node *t = cmpbep_is(s, CMPBE_OP_FMUL) && cmpbep_has_operands(s, 2) ? cmpbep_op0(s) : nullptr;
        if (t && t->type == s->type && cmpbepp_lanes_positive_finite(cmpbep_op1(s), 1.0))
            s = t;
        const cmpbe_type bt = cmpbep_type_with_kind(s->type, CMPBEP_TYPE_KIND_BOOL);
        cmpbep_node *zero = cmpbepp_fconst_like(shader, s, 0.0);
        cmpbep_node *above = zero ? cmpbep_simp_build(shader, b, CMPBE_OP_FCMP, bt, CMPBEP_COND_OGT, {s, zero}) : nullptr;
        cmpbep_node *pinf = above ? cmpbepp_fconst_like(shader, s, INFINITY) : nullptr;
        cmpbep_node *nan = pinf ? cmpbepp_fconst_like(shader, s, NAN) : nullptr;
        r = nan ? cmpbep_simp_build(shader, b, CMPBE_OP_MUX, s->type, 0, {pinf, nan, above}) : nullptr;
    }
    if (r && swz)
        r = cmpbep_simp_swizzle(shader, b, node->type, swz->attrs.swizzle, r, 1);
    return r;
}

static cmpbep_node *cmpbepp_fmul(cmpbep_shader *shader, cmpbep_node *node, cmpbep_node *x, cmpbep_node *c)
{
    if (x->type != node->type || c->type != node->type)
        return node;
    if (node->op == CMPBE_OP_FMUL && cmpbep_unsafe_math(shader)) {
        cmpbep_node *r = cmpbepp_merge_reciprocals(shader, node);
        if (r == node)
            r = cmpbepp_merge_splat_reciprocal(shader, node);
        if (r != node)
            return r;
    }
    if (node->op == CMPBE_OP_FMUL && cmpbep_is_const(c)) {
        /* The options first: they are read, the lanes compared. */
        if (cmpbep_finite_math(shader) && !cmpbep_signed_zeros(shader) && cmpbepp_is_float(c, 0.0))
            return c;
        if (cmpbepp_is_float(c, 1.0))
            return x;
        if (cmpbepp_is_float(c, -1.0))
            return cmpbep_simp_build(shader, node->block, CMPBE_OP_FNEG, node->type, 0, {x});
        cmpbep_node *r = cmpbepp_clamp_times_inf(shader, node);
        if (r != node)
            return r;
    }
    cmpbep_node *r = cmpbepp_identity_on_specials(shader, node);
    return r != node ? r : cmpbep_split_over_vector_combine(shader, node);
}

/* FRCP(SQRT_FAST(s)) through a swizzle, a clamp at zero and (unsafely)
 * round trips through a narrower format: RSQ(s). */
static cmpbep_node *cmpbepp_frcp(cmpbep_shader *shader, cmpbep_node *node)
{
    cmpbep_node *x = cmpbep_op0(node), *swz = nullptr, *clamp = nullptr;
    for (int steps = 0; x && steps < 8; ++steps) {
        if (x->op == CMPBE_OP_SWIZZLE && !swz)
            swz = x;
        else if (x->op == CMPBE_OP_FCLAMP_0_INF && !clamp)
            clamp = x;
        else if (x->op == CMPBE_OP_FPEXT && cmpbep_unsafe_math(shader) && cmpbep_is(cmpbep_op0(x), CMPBE_OP_FPTRUNC) &&
                 cmpbep_op0(cmpbep_op0(x)) && cmpbep_op0(cmpbep_op0(x))->type == x->type)
            x = cmpbep_op0(x);
        else
            break;
        x = cmpbep_op0(x);
    }
    if (!cmpbep_is(x, CMPBE_OP_SQRT_FAST) || !cmpbep_op0(x))
        return node;
    cmpbep_node *s = cmpbep_op0(x);
    cmpbep_node *r = cmpbep_simp_build(shader, node->block, CMPBE_OP_RSQ, s->type, 0, {s});
    if (r && swz)
        r = cmpbep_simp_swizzle(shader, node->block, node->type, swz->attrs.swizzle, r, 1);
    if (r && clamp)
        r = cmpbep_simp_build(shader, node->block, CMPBE_OP_FCLAMP_0_INF, r->type, 0, {r});
    return r && r->type == node->type ? r : (r ? node : nullptr);
}

/* A lane of the FMA factor pair traced to a CONSTANT lane: its value. */
static int cmpbepp_traced_constant_lane(cmpbep_node *f, uint32_t lane, double *out)
{
    cmpbep_node *conversion = nullptr;
    uint32_t l = lane;
    cmpbep_node *src = cmpbep_node_trace_lane(f, &l, &conversion, nullptr, 0);
    if (!src || conversion || !cmpbep_is_const(src))
        return 0;
    *out = cmpbep_node_const_lane_double(src, l);
    return 1;
}

static cmpbep_node *cmpbepp_fma(cmpbep_shader *shader, cmpbep_node *node)
{
    cmpbep_node *f = cmpbep_op0(node), *a = cmpbep_op1(node);
    if (!cmpbep_has_operands(node, 2) || a->type != node->type || cmpbep_lanes(f) != 2)
        return node;
    if (!cmpbep_signed_zeros(shader)) {
        /* Zero times an infinity or NaN is NaN: the other factor must be
         * finite. */
        double v, w;
        for (uint32_t i = 0; i < 2; ++i)
            if (cmpbepp_traced_constant_lane(f, i, &v) && v == 0.0 &&
                (cmpbep_finite_math(shader) || (cmpbepp_traced_constant_lane(f, 1 - i, &w) && isfinite(w))))
                return a;
        return node;
    }
    if (!cmpbep_is_const(f))
        return node;
    /* A zero times a finite number is a zero that adds nothing to any
     * addend: -0.0 when rounding to nearest, towards zero or upwards, but
     * +0.0 when rounding downwards (there +0.0 + -0.0 is -0.0). */
    const double p = cmpbep_node_const_lane_double(f, 0), q = cmpbep_node_const_lane_double(f, 1);
    const int negative = signbit(p) != signbit(q);
    if (negative == (node->op != CMPBE_OP_FMA_DOWN) && ((p == 0.0 && isfinite(q)) || (q == 0.0 && isfinite(p))))
        return a;
    return node;
}

static int cmpbepp_is_splat_of(cmpbep_shader *shader, const cmpbep_node *k, double v)
{
    double d;
    const uint32_t mode = shader->source_language == CMPBEP_BACKEND_CL ? CMPBEP_SPLAT_BITWISE : CMPBEP_SPLAT_BY_VALUE;
    return cmpbep_is_const(k) && cmpbep_node_const_float_splat(k, mode, &d) && d == v;
}

static cmpbep_node *cmpbepp_fmax_fmin(cmpbep_shader *shader, cmpbep_node *node)
{
    cmpbep_node *p = cmpbep_op0(node), *c = cmpbep_op1(node);
    cmpbep_block *b = node->block;
    if (p->type != node->type || !cmpbep_is_const(c))
        return node;
    const int finite = cmpbep_finite_math(shader);
    if (node->op == CMPBE_OP_FMAX) {
        const int lower_unit = cmpbep_is(p, CMPBE_OP_FMIN) && cmpbep_has_operands(p, 2) && cmpbepp_is_float(cmpbep_op1(p), 1.0);
        /* The GPU's max keeps a -0.0 operand where the clamp gives +0.0,
         * and gives the zero for a NaN that the clamp passes on. */
        if (cmpbepp_is_float(c, 0.0) && !cmpbep_signed_zeros(shader) && finite) {
            if (finite && lower_unit)
                return cmpbep_simp_build(shader, b, CMPBE_OP_FCLAMP_0_1, node->type, 0, {cmpbep_op0(p)});
            return cmpbep_simp_make(b, CMPBE_OP_FCLAMP_0_INF, node->type, 0, {p});
        }
        if (cmpbepp_is_float(c, -1.0) && finite && lower_unit)
            return cmpbep_simp_build(shader, b, CMPBE_OP_FCLAMP_M1_1, node->type, 0, {cmpbep_op0(p)});
        return node;
    }
    /* The GPU's min and max give the other operand for a NaN, which the
     * clamps pass on; and max(-0.0, +0.0) keeps -0.0 where the clamp gives
     * +0.0. */
    if (!cmpbepp_is_float(c, 1.0) || !finite)
        return node;
    if (cmpbep_is(p, CMPBE_OP_FMAX) && cmpbep_has_operands(p, 2)) {
        if (cmpbepp_is_splat_of(shader, cmpbep_op1(p), 0.0) && !cmpbep_signed_zeros(shader))
            return cmpbep_simp_build(shader, b, CMPBE_OP_FCLAMP_0_1, node->type, 0, {cmpbep_op0(p)});
        if (cmpbepp_is_splat_of(shader, cmpbep_op1(p), -1.0))
            return cmpbep_simp_build(shader, b, CMPBE_OP_FCLAMP_M1_1, node->type, 0, {cmpbep_op0(p)});
    }
    if (cmpbep_is(p, CMPBE_OP_FCLAMP_0_INF) && cmpbep_op0(p))
        return cmpbep_simp_build(shader, b, CMPBE_OP_FCLAMP_0_1, node->type, 0, {cmpbep_op0(p)});
    return node;
}

static int cmpbepp_is_integral_op(cmpbe_op op)
{
    return op == CMPBE_OP_ROUND || op == CMPBE_OP_BTOFP || op == CMPBE_OP_CEIL || op == CMPBE_OP_FLOOR ||
           op == CMPBE_OP_SIGN || op == CMPBE_OP_TRUNC || op == CMPBE_OP_SITOFP || op == CMPBE_OP_UITOFP;
}

static cmpbep_node *cmpbepp_rounding(cmpbep_shader *shader, cmpbep_node *node)
{
    cmpbep_node *x = cmpbep_op0(node);
    if (x->op == CMPBE_OP_SWIZZLE && cmpbep_op0(x)) {
        cmpbep_node *y = cmpbep_op0(x);
        if (cmpbep_lanes(x) >= cmpbep_lanes(y) && cmpbep_type_same_element(y->type, node->type)) {
            cmpbep_node *r = cmpbep_simp_build(shader, node->block, node->op, y->type, 0, {y});
            return r ? cmpbep_simp_swizzle(shader, node->block, node->type, x->attrs.swizzle, r, 1) : nullptr;
        }
    }
    if (x->type == node->type && cmpbepp_is_integral_op(cmpbepp_strip_swizzle(x)->op))
        return x;
    return cmpbepp_identity_on_specials(shader, node);
}

static cmpbep_node *cmpbepp_pow(cmpbep_shader *shader, cmpbep_node *node)
{
    cmpbep_node *x = cmpbep_op0(node), *y = cmpbep_op1(node);
    cmpbep_block *b = node->block;
    if (x->type != node->type)
        return node;
    if (cmpbepp_is_float(x, 1.0)) {
        if (node->op == CMPBE_OP_POWN || cmpbep_shader_kind(shader) != CMPBEP_STAGE_COMPUTE ||
            cmpbep_finite_math(shader))
            return x;
        if (cmpbep_size(y) != CMPBEP_SIZE_CODE_32)
            return node;
        /* pow(1, y) is NaN for an infinite or NaN y in a compute stage. */
        const cmpbe_type it = cmpbep_type_with_kind(y->type, CMPBEP_TYPE_KIND_INT);
        cmpbep_node *bits = cmpbep_simp_build(shader, b, CMPBE_OP_BITCAST, it, 0, {y});
        cmpbep_node *mask = bits ? cmpbep_simp_const_bits(shader, b, it, 0x7f800000u) : nullptr;
        cmpbep_node *e = mask ? cmpbep_simp_build(shader, b, CMPBE_OP_AND, it, 0, {bits, mask}) : nullptr;
        cmpbep_node *c = e ? cmpbep_simp_build(shader, b, CMPBE_OP_ICMP, cmpbep_type_with_kind(it, CMPBEP_TYPE_KIND_BOOL),
                                               CMPBEP_COND_EQ, {e, mask})
                           : nullptr;
        cmpbep_node *nan = c ? cmpbep_simp_const_bits(shader, b, node->type, 0x7f800001u) : nullptr;
        return nan ? cmpbep_simp_build(shader, b, CMPBE_OP_MUX, node->type, 0, {nan, x, c}) : nullptr;
    }
    double d;
    int64_t n;
    if (node->op == CMPBE_OP_POWN) {
        if (!cmpbep_const_splat(y, &n))
            return node;
    } else {
        if (!cmpbep_is_const(y) || !cmpbep_node_const_float_splat(y, CMPBEP_SPLAT_BY_VALUE, &d) || d != floor(d) ||
            d < 0 || d > 8)
            return node;
        n = (int64_t)d;
    }
    return cmpbepp_power(shader, node, x, n);
}

/* Whether lane `lane` of b is known to be 0.0. */
static int cmpbepp_lane_is_zero(cmpbep_node *b, uint32_t lane)
{
    for (int steps = 0; b && steps < 16; ++steps) {
        if (b->op == CMPBE_OP_CONSTANT)
            return cmpbep_node_const_lane_double(b, lane) == 0.0;
        if (b->op == CMPBE_OP_FABS) {
            b = cmpbep_op0(b);
        } else if (b->op == CMPBE_OP_SWIZZLE) {
            lane = b->attrs.swizzle.lanes[lane];
            if (lane == CMPBEP_SWIZZLE_UNUSED)
                return 0;
            b = cmpbep_op0(b);
        } else if (b->op == CMPBE_OP_VECTOR_COMBINE) {
            const int8_t k = b->attrs.combine[lane];
            if (k < 0)
                return 0;
            b = cmpbep_node_get_operand(b, (uint32_t)k);
        } else {
            return 0;
        }
    }
    return 0;
}

/* Whether every user clamps the result at zero or above. */
static int cmpbepp_users_clamp_at_zero(const cmpbep_node *node)
{
    for (cmpbep_graph_edge *e = node->users; e; e = e->next_from) {
        const cmpbep_node *u = cmpbep_edge_to(e);
        if (u->op == CMPBE_OP_FCLAMP_0_1 || u->op == CMPBE_OP_FCLAMP_0_INF)
            continue;
        if (u->op == CMPBE_OP_FCLAMP && cmpbep_node_get_operand(u, 0) == node) {
            const cmpbep_node *lo = cmpbep_node_get_operand(u, 1);
            int ok = 1;
            if (cmpbep_is_const(lo))
                for (uint32_t i = 0; i < cmpbep_lanes(lo); ++i)
                    ok &= !(cmpbep_node_const_lane_double(lo, i) < 0.0);
            if (ok)
                continue;
        }
        return 0;
    }
    return 1;
}

static cmpbep_node *cmpbepp_dot(cmpbep_shader *shader, cmpbep_node *node)
{
    cmpbep_node *a = cmpbep_op0(node), *b = cmpbep_op1(node);
    cmpbep_block *bl = node->block;
    const uint32_t n = cmpbep_lanes(a);
    if (!cmpbep_has_operands(node, 2) || a->type != b->type || n > 16)
        return node;
    /* The dot product sums from +0.0, so a -0.0 product comes out +0.0. */
    if (n == 1 && a->type == node->type && !cmpbep_signed_zeros(shader))
        return cmpbep_simp_build(shader, bl, CMPBE_OP_FMUL, node->type, 0, {a, b});
    /* An infinite or NaN lane times a zero is NaN, so zero lanes drop only
     * when no such lane can be. */
    if (cmpbep_finite_math(shader) && !cmpbep_signed_zeros(shader)) {
        for (int side = 0; side < 2; ++side) {
            cmpbep_node *z = side ? a : b;
            cmpbe_swizzle keep = cmpbep_swizzle_init();
            uint32_t k = 0;
            for (uint32_t i = 0; i < n; ++i)
                if (!cmpbepp_lane_is_zero(z, i))
                    keep.lanes[k++] = (uint8_t)i;
            if (k == n)
                continue;
            if (k == 0)
                return cmpbepp_fconst_like(shader, node, 0.0);
            const cmpbe_type t = cmpbep_type_with_vector_size(a->type, k);
            cmpbep_node *ak = cmpbep_simp_swizzle(shader, bl, t, keep, a, 1);
            cmpbep_node *bk = ak ? cmpbep_simp_swizzle(shader, bl, t, keep, b, 1) : nullptr;
            return bk ? cmpbep_simp_build(shader, bl, CMPBE_OP_DOT, node->type, 0, {ak, bk}) : nullptr;
        }
    }
    if (cmpbep_unsafe_math(shader) && cmpbep_is_const(b) && cmpbep_is(a, CMPBE_OP_FMUL) && cmpbep_has_operands(a, 2) &&
        cmpbep_is_const(cmpbep_op1(a))) {
        cmpbep_node *pb = cmpbep_simp_build(shader, bl, CMPBE_OP_FMUL, b->type, 0, {cmpbep_op1(a), b});
        return pb ? cmpbep_simp_build(shader, bl, CMPBE_OP_DOT, node->type, 0, {cmpbep_op0(a), pb}) : nullptr;
    }
    const int na = cmpbep_is(a, CMPBE_OP_FNEG), nb = cmpbep_is(b, CMPBE_OP_FNEG);
    if (na && nb)
        return cmpbep_simp_build(shader, bl, CMPBE_OP_DOT, node->type, 0, {cmpbep_op0(a), cmpbep_op0(b)});
    if ((na || nb) && (!cmpbep_signed_zeros(shader) || cmpbepp_users_clamp_at_zero(node))) {
        cmpbep_node *d = cmpbep_simp_build(shader, bl, CMPBE_OP_DOT, node->type, 0,
                                           {na ? cmpbep_op0(a) : a, nb ? cmpbep_op0(b) : b});
        return d ? cmpbep_simp_build(shader, bl, CMPBE_OP_FNEG, node->type, 0, {d}) : nullptr;
    }
    return node;
}

cmpbep_node *cmpbep_rules_float(cmpbep_shader *shader, cmpbep_node *node, const cmpbep_rule_operands &o)
{
    const uint32_t count = o.two ? 2u : cmpbep_whole_operand_count(node);
    if (!count)
        return node;
    cmpbep_node *x = o.a;
    switch (node->op) {
    case CMPBE_OP_FNEG:
        return cmpbepp_fneg(shader, node);
    case CMPBE_OP_FADD:
        return count == 2 ? cmpbepp_fadd(shader, node, x, o.b) : node;
    case CMPBE_OP_FMUL:
    case CMPBE_OP_FMULN:
    case CMPBE_OP_FWMUL:
        return count == 2 ? cmpbepp_fmul(shader, node, x, o.b) : node;
    case CMPBE_OP_FDIV: {
        if (count != 2 || x->type != node->type)
            return node;
        cmpbep_node *b = cmpbep_op1(node);
        if (cmpbepp_is_float(b, 1.0))
            return x;
        if (cmpbepp_is_float(x, 1.0))
            return cmpbep_simp_build(shader, node->block, CMPBE_OP_FRCP, node->type, 0, {b});
        return cmpbep_split_over_vector_combine(shader, node);
    }
    case CMPBE_OP_FRCP:
        return cmpbepp_frcp(shader, node);
    case CMPBE_OP_FMA:
    case CMPBE_OP_FMA_DOWN:
    case CMPBE_OP_FMA_TRUNC:
    case CMPBE_OP_FMA_UP:
        return count == 2 ? cmpbepp_fma(shader, node) : node;
    case CMPBE_OP_FMAX:
    case CMPBE_OP_FMIN:
        return count == 2 ? cmpbepp_fmax_fmin(shader, node) : node;
    case CMPBE_OP_FCLAMP_0_1:
    case CMPBE_OP_FCLAMP_0_INF:
    case CMPBE_OP_FCLAMP_M1_1: {
        const cmpbep_node *s = cmpbepp_strip_swizzle(x);
        return x->type == node->type && s && (s->op == node->op || s->op == CMPBE_OP_FCLAMP_0_1) ? x : node;
    }
    case CMPBE_OP_CEIL:
    case CMPBE_OP_FLOOR:
    case CMPBE_OP_ROUND:
    case CMPBE_OP_TRUNC:
        return cmpbepp_rounding(shader, node);
    case CMPBE_OP_FABS:
        if ((x->op == CMPBE_OP_FABS || x->op == CMPBE_OP_FNEG) && cmpbep_op0(x) && cmpbep_op0(x)->type == node->type)
            return cmpbep_simp_build(shader, node->block, CMPBE_OP_FABS, node->type, 0, {cmpbep_op0(x)});
        return node;
    case CMPBE_OP_SIGN: {
        const cmpbep_node *s = cmpbepp_strip_swizzle(x);
        return x->type == node->type && s && (s->op == CMPBE_OP_BTOFP || s->op == CMPBE_OP_SIGN) ? x : node;
    }
    case CMPBE_OP_POW:
    case CMPBE_OP_POWR:
    case CMPBE_OP_POWN:
        return count == 2 ? cmpbepp_pow(shader, node) : node;
    case CMPBE_OP_DOT:
        return count == 2 ? cmpbepp_dot(shader, node) : node;
    default:
        return node;
    }
}
