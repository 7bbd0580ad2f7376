/* Comparison and select rules: per-lane comparisons (BCMP, FCMP, ICMP),
 * their reductions over all lanes and over lane halves, and MUX(a, b, c),
 * which yields a where c is true and b elsewhere. */
#include "cmpbe/passes/src/zuno_cmpbe_passes_simplify_priv.h"

static cmpbe_op cmpbepp_family_of(cmpbe_op op)
{
    if (op >= CMPBE_OP_BCMP && op <= CMPBE_OP_BCMP_ANY_2H)
        return CMPBE_OP_BCMP;
    if (op >= CMPBE_OP_FCMP && op <= CMPBE_OP_FCMP_ANY_2H)
        return CMPBE_OP_FCMP;
    if (op >= CMPBE_OP_ICMP && op <= CMPBE_OP_ICMP_ANY_2H)
        return CMPBE_OP_ICMP;
    return CMPBE_OP_COUNT;
}

static int cmpbepp_is_lane_compare(const cmpbep_node *n)
{
    return n && (n->op == CMPBE_OP_BCMP || n->op == CMPBE_OP_FCMP || n->op == CMPBE_OP_ICMP);
}

/* x op x of integers or booleans: a constant. */
static cmpbep_node *cmpbepp_self_compare(cmpbep_shader *shader, cmpbep_node *node)
{
    cmpbep_node *a = cmpbep_op0(node);
    if (a != cmpbep_op1(node) || (cmpbep_kind(a) != CMPBEP_TYPE_KIND_INT && cmpbep_kind(a) != CMPBEP_TYPE_KIND_BOOL))
        return node;
    const uint32_t cond = node->attrs.words[0];
    const int truth = cond == CMPBEP_COND_EQ || cond == CMPBEP_COND_SGE || cond == CMPBEP_COND_SLE ||
                      cond == CMPBEP_COND_UGE || cond == CMPBEP_COND_ULE;
    return truth ? cmpbep_simp_const_ones(shader, node->block, node->type)
                 : cmpbep_simp_const_zero(shader, node->block, node->type);
}

static int cmpbepp_is_zero_value(const cmpbep_node *n) { return cmpbep_is_const(n) && cmpbep_node_is_const_zero_value(n); }

/* A comparison against a zero of a negated value compares the value with
 * the operands' order reversed. 0 - x wraps for the most negative integer,
 * so integer comparisons move only for eq and ne. */
static cmpbep_node *cmpbepp_negated_operand(cmpbep_shader *shader, cmpbep_node *node)
{
    (void)shader;
    for (uint32_t zside = 0; zside < 2; ++zside) {
        cmpbep_node *z = cmpbep_node_get_operand(node, zside), *o = cmpbep_node_get_operand(node, 1 - zside);
        if (!cmpbepp_is_zero_value(z) || !o || !cmpbep_has_operands(o, o->op == CMPBE_OP_FNEG ? 1 : 2))
            continue;
        cmpbep_node *x = nullptr;
        if (o->op == CMPBE_OP_FNEG)
            x = cmpbep_op0(o);
        else if (o->op == CMPBE_OP_SUB && cmpbepp_is_zero_value(cmpbep_op0(o)))
            x = cmpbep_op1(o);
        if (!x || x->type != o->type)
            continue;
        uint32_t cond = node->attrs.words[0];
        const int integer = o->op == CMPBE_OP_SUB;
        if (cond == CMPBEP_COND_EQ || cond == CMPBEP_COND_NE || cond == CMPBEP_COND_OEQ || cond == CMPBEP_COND_UNE)
            ;
        else if (!integer && cond >= CMPBEP_COND_OGE && cond <= CMPBEP_COND_OLT)
            cond = cmpbep_cond_swap(cond);
        else
            return node;
        return zside == 1 ? cmpbep_simp_make(node->block, node->op, node->type, cond, {x, z})
                          : cmpbep_simp_make(node->block, node->op, node->type, cond, {z, x});
    }
    return node;
}

/* The value resized to the node's element width (BEXT or BTRUNC). */
static cmpbep_node *cmpbepp_to_node_width(cmpbep_shader *shader, cmpbep_node *node, cmpbep_node *v)
{
    if (!v || cmpbep_size(v) == cmpbep_size(node))
        return v;
    return cmpbep_simp_build(shader, node->block, cmpbep_size(node) > cmpbep_size(v) ? CMPBE_OP_BEXT : CMPBE_OP_BTRUNC,
                             cmpbep_type_with_element_size(v->type, cmpbep_size(node)), 0, {v});
}

static cmpbep_node *cmpbepp_skip_bool_resizes(cmpbep_node *x)
{
    while (x && (x->op == CMPBE_OP_BEXT || x->op == CMPBE_OP_BTRUNC))
        x = cmpbep_op0(x);
    return x;
}

/* BCMP_ALL/BCMP_ANY of a per-lane comparison against all true or all
 * false: the matching reduction of that comparison. */
static cmpbep_node *cmpbepp_bool_reduction(cmpbep_shader *shader, cmpbep_node *node)
{
    const uint32_t cond = node->attrs.words[0];
    if (cond != CMPBEP_COND_EQ && cond != CMPBEP_COND_NE)
        return node;
    for (uint32_t side = 0; side < 2; ++side) {
        cmpbep_node *k = cmpbep_node_get_operand(node, 1 - side);
        cmpbep_node *r = cmpbepp_skip_bool_resizes(cmpbep_node_get_operand(node, side));
        const cmpbep_node *swz = nullptr;
        if (cmpbep_is(r, CMPBE_OP_SWIZZLE)) {
            swz = r;
            r = cmpbepp_skip_bool_resizes(cmpbep_op0(r));
        }
        k = cmpbepp_skip_bool_resizes(k);
        if (cmpbep_is(k, CMPBE_OP_SWIZZLE))
            k = cmpbepp_skip_bool_resizes(cmpbep_op0(k));
        const int ones = cmpbep_is_const(k) && cmpbep_node_is_const_bool(k, 1);
        const int zeros = cmpbep_is_const(k) && cmpbep_node_is_const_bool(k, 0);
        if (!cmpbepp_is_lane_compare(r) || (!ones && !zeros) || !cmpbep_has_operands(r, 2))
            continue;
        uint32_t rc = r->attrs.words[0];
        if ((ones && cond == CMPBEP_COND_NE) || (zeros && cond == CMPBEP_COND_EQ)) {
            rc = cmpbep_cond_invert(rc, 0);
            if (rc == CMPBEP_COND_NONE)
                return node;
        }
        const int all = node->op == CMPBE_OP_BCMP_ALL;
        cmpbe_op op = node->op;
        if (r->op == CMPBE_OP_ICMP)
            op = all ? CMPBE_OP_ICMP_ALL : CMPBE_OP_ICMP_ANY;
        else if (r->op == CMPBE_OP_FCMP)
            op = all ? CMPBE_OP_FCMP_ALL : CMPBE_OP_FCMP_ANY;
        cmpbep_node *x = cmpbep_op0(r), *y = cmpbep_op1(r);
        const uint32_t n = cmpbep_lanes(node);
        if (swz && !cmpbep_swizzle_is_exact_prefix(swz->attrs.swizzle, n)) {
            x = cmpbep_simp_swizzle(shader, node->block, cmpbep_type_with_vector_size(x->type, n), swz->attrs.swizzle, x, 1);
            y = x ? cmpbep_simp_swizzle(shader, node->block, cmpbep_type_with_vector_size(y->type, n), swz->attrs.swizzle,
                                        y, 1)
                  : nullptr;
            if (!y)
                return nullptr;
        }
        if (cmpbep_lanes(x) != n)
            return node;
        cmpbep_node *red = cmpbep_simp_build(shader, node->block, op, cmpbep_type_with_vector_size(r->type, n), rc, {x, y});
        return cmpbepp_to_node_width(shader, node, red);
    }
    return node;
}

/* ICMP of zero against BTOI(b) or BITCAST(b) of a boolean: b or NOT b. */
static cmpbep_node *cmpbepp_icmp_of_bool(cmpbep_shader *shader, cmpbep_node *node)
{
    const uint32_t cond = node->attrs.words[0];
    for (uint32_t zside = 0; zside < 2; ++zside) {
        cmpbep_node *z = cmpbep_node_get_operand(node, zside), *B = cmpbep_node_get_operand(node, 1 - zside);
        if (!cmpbepp_is_zero_value(z) || (B->op != CMPBE_OP_BTOI && B->op != CMPBE_OP_BITCAST))
            continue;
        cmpbep_node *b = cmpbep_op0(B);
        if (!b || cmpbep_kind(b) != CMPBEP_TYPE_KIND_BOOL || cmpbep_lanes(b) != cmpbep_lanes(node))
            continue;
        /* BTOI(true) is 1 (above zero); a cast true is all ones (below). */
        const int btoi = B->op == CMPBE_OP_BTOI, zero_right = zside == 1;
        cmpbep_node *r;
        if (cond == CMPBEP_COND_EQ)
            r = cmpbep_simp_build(shader, node->block, CMPBE_OP_NAND, b->type, 0, {b, b});
        else if (cond == CMPBEP_COND_NE || (cond == CMPBEP_COND_SGT && btoi == zero_right) ||
                 (cond == CMPBEP_COND_SLT && btoi != zero_right))
            r = b;
        else
            return node;
        return cmpbepp_to_node_width(shader, node, r);
    }
    return node;
}

/* ICMP_ALL/ICMP_ANY of BTOI(r) against zero: the reduction of r itself. */
static cmpbep_node *cmpbepp_int_reduction_of_bool(cmpbep_shader *shader, cmpbep_node *node)
{
    const uint32_t cond = node->attrs.words[0];
    for (uint32_t zside = 0; zside < 2; ++zside) {
        cmpbep_node *z = cmpbep_node_get_operand(node, zside), *B = cmpbep_node_get_operand(node, 1 - zside);
        if (!cmpbepp_is_zero_value(z) || B->op != CMPBE_OP_BTOI)
            continue;
        cmpbep_node *r = cmpbep_op0(B);
        if (!r || (r->op != CMPBE_OP_ICMP && r->op != CMPBE_OP_FCMP) || !cmpbep_has_operands(r, 2) ||
            cmpbep_lanes(r) != cmpbep_lanes(node))
            continue;
        const int right = zside == 1;
        uint32_t rc = r->attrs.words[0];
        if ((right && (cond == CMPBEP_COND_EQ || cond == CMPBEP_COND_SLE || cond == CMPBEP_COND_ULE)) ||
            (!right && (cond == CMPBEP_COND_EQ || cond == CMPBEP_COND_SGE || cond == CMPBEP_COND_UGE))) {
            if (rc > CMPBEP_COND_ULT)
                return node;
            rc = cmpbep_cond_invert(rc, 0);
        } else if (!((right && (cond == CMPBEP_COND_NE || cond == CMPBEP_COND_SGT || cond == CMPBEP_COND_UGT)) ||
                     (!right && (cond == CMPBEP_COND_NE || cond == CMPBEP_COND_SLT || cond == CMPBEP_COND_ULT)))) {
            return node;
        }
        const int any = node->op == CMPBE_OP_ICMP_ANY;
        const cmpbe_op op = r->op == CMPBE_OP_ICMP ? node->op : any ? CMPBE_OP_FCMP_ANY : CMPBE_OP_FCMP_ALL;
        return cmpbep_simp_build(shader, node->block, op, node->type, rc, {cmpbep_op0(r), cmpbep_op1(r)});
    }
    return node;
}

static cmpbep_node *cmpbepp_compare(cmpbep_shader *shader, cmpbep_node *node, const cmpbep_rule_operands &o)
{
    if (!cmpbep_rule_has_two(node, o))
        return node;
    /* The negated-operand and boolean rules compare against a zero. */
    const int constant = cmpbep_is_const(o.a) || cmpbep_is_const(o.b);
    const cmpbe_op op = node->op, family = cmpbepp_family_of(op);
    cmpbep_node *r = node;
    if (op == CMPBE_OP_BCMP) {
        cmpbep_node *a = cmpbep_op0(node), *c = cmpbep_op1(node);
        const uint32_t cond = node->attrs.words[0];
        if (cmpbep_is_const(c) && a->type == node->type && (cond == CMPBEP_COND_EQ || cond == CMPBEP_COND_NE)) {
            const int ones = cmpbep_node_is_const_bool(c, 1), zeros = cmpbep_node_is_const_bool(c, 0);
            if ((cond == CMPBEP_COND_NE && zeros) || (cond == CMPBEP_COND_EQ && ones))
                return a;
            if (ones || zeros)
                return cmpbep_simp_build(shader, node->block, CMPBE_OP_NAND, node->type, 0, {a, a});
        }
        return cmpbepp_self_compare(shader, node);
    }
    if (op == CMPBE_OP_BCMP_ALL || op == CMPBE_OP_BCMP_ANY) {
        r = cmpbepp_bool_reduction(shader, node);
        return r != node ? r : cmpbepp_self_compare(shader, node);
    }
    if (family == CMPBE_OP_BCMP)
        return cmpbepp_self_compare(shader, node);
    r = constant ? cmpbepp_negated_operand(shader, node) : node;
    if (r != node)
        return r;
    if (op == CMPBE_OP_FCMP) {
        const uint32_t cond = node->attrs.words[0];
        cmpbep_node *d = cmpbep_op0(node);
        if ((cond == CMPBEP_COND_OGT || cond == CMPBEP_COND_OLT) && cmpbepp_is_zero_value(cmpbep_op1(node)) &&
            cmpbep_is(d, CMPBE_OP_FADD) && cmpbep_has_operands(d, 2) && cmpbep_is(cmpbep_op1(d), CMPBE_OP_FNEG) &&
            cmpbep_op0(cmpbep_op1(d)) && cmpbep_op0(d)->type == cmpbep_op0(cmpbep_op1(d))->type)
            return cmpbep_simp_build(shader, node->block, op, node->type, cond, {cmpbep_op0(d), cmpbep_op0(cmpbep_op1(d))});
        return node;
    }
    if (op == CMPBE_OP_ICMP) {
        r = constant ? cmpbepp_icmp_of_bool(shader, node) : node;
        return r != node ? r : cmpbepp_self_compare(shader, node);
    }
    if (op == CMPBE_OP_ICMP_ALL || op == CMPBE_OP_ICMP_ANY) {
        r = cmpbepp_int_reduction_of_bool(shader, node);
        if (r != node)
            return r;
    }
    return family == CMPBE_OP_ICMP ? cmpbepp_self_compare(shader, node) : node;
}

/* ---- MUX ------------------------------------------------------------------------------------------------------ */

static int cmpbepp_same_value(const cmpbep_node *x, const cmpbep_node *y)
{
    return x == y || cmpbep_node_equal(x, y, 5, nullptr);
}

/* MUX(a, b, x ? y) with x, y the selected values: one of them, or a min
 * or max. */
static cmpbep_node *cmpbepp_mux_of_compare(cmpbep_shader *shader, cmpbep_node *node, cmpbep_node *a, cmpbep_node *b,
                                           cmpbep_node *c)
{
    if ((c->op != CMPBE_OP_FCMP && c->op != CMPBE_OP_ICMP) || !cmpbep_has_operands(c, 2))
        return node;
    const int same = cmpbepp_same_value(cmpbep_op0(c), a) && cmpbepp_same_value(cmpbep_op1(c), b);
    const int swapped = !same && cmpbepp_same_value(cmpbep_op0(c), b) && cmpbepp_same_value(cmpbep_op1(c), a);
    if (!same && !swapped)
        return node;
    const uint32_t cond = c->attrs.words[0];
    /* Equal floats may still differ in the sign of a zero. */
    const int exact_equal = cond <= CMPBEP_COND_ULT || !cmpbep_signed_zeros(shader);
    if ((cond == CMPBEP_COND_EQ || cond == CMPBEP_COND_OEQ) && exact_equal)
        return b;
    if ((cond == CMPBEP_COND_NE || cond == CMPBEP_COND_UNE) && exact_equal)
        return a;
    cmpbe_op max, min;
    switch (cond) {
    case CMPBEP_COND_SGE: case CMPBEP_COND_SGT: case CMPBEP_COND_SLE: case CMPBEP_COND_SLT:
        max = CMPBE_OP_SMAX, min = CMPBE_OP_SMIN;
        break;
    case CMPBEP_COND_UGE: case CMPBEP_COND_UGT: case CMPBEP_COND_ULE: case CMPBEP_COND_ULT:
        max = CMPBE_OP_UMAX, min = CMPBE_OP_UMIN;
        break;
    case CMPBEP_COND_OGE: case CMPBEP_COND_OGT: case CMPBEP_COND_OLE: case CMPBEP_COND_OLT:
        if (!cmpbep_finite_math(shader) || cmpbep_signed_zeros(shader))
            return node;
        max = CMPBE_OP_FMAX, min = CMPBE_OP_FMIN;
        break;
    default:
        return node;
    }
    const int greater = cond == CMPBEP_COND_SGE || cond == CMPBEP_COND_SGT || cond == CMPBEP_COND_UGE ||
                        cond == CMPBEP_COND_UGT || cond == CMPBEP_COND_OGE || cond == CMPBEP_COND_OGT;
    const cmpbe_op op = (greater == same) ? max : min;
    /* A select nothing refers to yet becomes the min or max in place: the
     * same two operands in the same order, the compare left to its own
     * users (or to the dead-node flush). */
    if (cmpbep_node_is_fresh(node)) {
        cmpbep_node_narrow_fresh(node, op);
        return cmpbep_simplify_node(shader, node);
    }
    return cmpbep_simp_build(shader, node->block, op, node->type, 0, {a, b});
}

static cmpbep_node *cmpbepp_mux(cmpbep_shader *shader, cmpbep_node *node, cmpbep_node *a, cmpbep_node *b)
{
    if (!cmpbep_has_operands(node, 3))
        return node;
    cmpbep_node *c = cmpbep_op2(node);
    cmpbep_block *bl = node->block;
    if (a->type != node->type || b->type != node->type)
        return node;
    if (a == b)
        return a;
    if ((a->op == CMPBE_OP_FADD || a->op == CMPBE_OP_ADD) && cmpbep_has_operands(a, 2) && cmpbep_op0(a) == b &&
        cmpbep_op1(a)->type == b->type) {
        /* x + (-0.0) is x for every x, x + (+0.0) is not for -0.0. */
        cmpbep_node *zero = a->op == CMPBE_OP_FADD ? cmpbep_simp_const_float(shader, bl, node->type, -0.0)
                                                   : cmpbep_simp_const_zero(shader, bl, node->type);
        cmpbep_node *m = zero ? cmpbep_simp_build(shader, bl, CMPBE_OP_MUX, node->type, 0, {cmpbep_op1(a), zero, c})
                              : nullptr;
        return m ? cmpbep_simp_build(shader, bl, a->op, node->type, 0, {b, m}) : nullptr;
    }
    if (c->op == CMPBE_OP_BITCAST && cmpbep_op0(c) && cmpbep_kind(cmpbep_op0(c)) != CMPBEP_TYPE_KIND_POINTER &&
        cmpbep_lanes(cmpbep_op0(c)) == cmpbep_lanes(c))
        return cmpbep_simp_build(shader, bl, CMPBE_OP_MUX, node->type, 0, {a, b, cmpbep_op0(c)});
    if (cmpbep_is_const(c) && cmpbep_kind(c) == CMPBEP_TYPE_KIND_BOOL) {
        if (cmpbep_node_is_const_bool(c, 1))
            return a;
        if (cmpbep_node_is_const_bool(c, 0))
            return b;
        int8_t map[16];
        for (uint32_t i = 0; i < 16; ++i)
            map[i] = i < cmpbep_lanes(node) ? (cmpbep_node_const_lane_bits(c, i) ? 0 : 1) : -1;
        cmpbep_node *ops[2] = {a, b};
        return cmpbep_simp_combine(shader, bl, node->type, map, 2, ops, 1);
    }
    cmpbep_node *r = cmpbepp_mux_of_compare(shader, node, a, b, c);
    /* A select made a min or max in place is that node now. */
    if (r != node || node->op != CMPBE_OP_MUX)
        return r;
    /* A select against zero is a mask. */
    if (cmpbep_lanes(a) != cmpbep_lanes(c) || cmpbep_kind(c) != CMPBEP_TYPE_KIND_BOOL)
        return node;
    const int a_zero = cmpbep_node_is_constant_zero(a), b_zero = cmpbep_node_is_constant_zero(b);
    if (!a_zero && !b_zero)
        return node;
    cmpbep_node *v = b_zero ? a : b;
    if (cmpbep_size(v) != cmpbep_size(c))
        return node;
    const cmpbe_type it = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, cmpbep_size(c), cmpbep_lanes(c));
    cmpbep_node *m = cmpbep_simp_build(shader, bl, CMPBE_OP_BITCAST, it, 0, {c});
    if (m && !b_zero)
        m = cmpbep_simp_build(shader, bl, CMPBE_OP_NAND, it, 0, {m, m});
    if (!m)
        return nullptr;
    if (cmpbep_kind(v) == CMPBEP_TYPE_KIND_INT && cmpbep_is_const(v) && cmpbep_node_is_const_bits(v, 1))
        return cmpbep_simp_build(shader, bl, CMPBE_OP_NEG, it, 0, {m});
    cmpbep_node *vi = v->type == it ? v : cmpbep_simp_build(shader, bl, CMPBE_OP_BITCAST, it, 0, {v});
    cmpbep_node *and_ = vi ? cmpbep_simp_build(shader, bl, CMPBE_OP_AND, it, 0, {m, vi}) : nullptr;
    if (!and_ || v->type == it)
        return and_;
    return cmpbep_simp_build(shader, bl, CMPBE_OP_BITCAST, v->type, 0, {and_});
}

cmpbep_node *cmpbep_rules_compare(cmpbep_shader *shader, cmpbep_node *node, const cmpbep_rule_operands &o)
{
    return node->op == CMPBE_OP_MUX ? cmpbepp_mux(shader, node, o.a, o.b) : cmpbepp_compare(shader, node, o);
}
