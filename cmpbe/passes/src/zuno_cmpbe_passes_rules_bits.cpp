/* Bitwise and boolean rules: AND, ANDN, OR, ORN, XOR, XNOR, NAND, NOR over
 * integers and booleans. NOT is NAND(x, x) throughout the IR. */
#include "cmpbe/passes/src/zuno_cmpbe_passes_simplify_priv.h"

namespace {

/* The BITCASTs met walking down from a value, outermost first. */
struct cmpbepp_cast_chain {
    const cmpbep_node *c[8];
    uint32_t depth = 0;

    cmpbep_node *strip(cmpbep_node *x)
    {
        while (x && x->op == CMPBE_OP_BITCAST && depth < 8) {
            c[depth++] = x;
            x = cmpbep_op0(x);
        }
        return x;
    }
    /* The casts rebuilt on another value, innermost first. */
    cmpbep_node *apply(cmpbep_shader *shader, cmpbep_block *b, cmpbep_node *x) const
    {
        for (uint32_t i = depth; x && i-- > 0;)
            x = cmpbep_simp_build(shader, b, CMPBE_OP_BITCAST, c[i]->type, 0, {x});
        return x;
    }
};

} // namespace

/* NAND(u, v) with u and v one node through BITCAST chains: its u. */
static cmpbep_node *cmpbepp_not_operand(cmpbep_node *x)
{
    if (!cmpbep_is(x, CMPBE_OP_NAND) || !cmpbep_has_operands(x, 2))
        return nullptr;
    return cmpbep_skip_bitcasts(cmpbep_op0(x)) == cmpbep_skip_bitcasts(cmpbep_op1(x)) ? cmpbep_op0(x) : nullptr;
}

static cmpbep_node *cmpbepp_not(cmpbep_shader *shader, cmpbep_node *node, cmpbep_node *x, int simplify)
{
    return simplify ? cmpbep_simp_build(shader, node->block, CMPBE_OP_NAND, node->type, 0, {x, x})
                    : cmpbep_simp_make(node->block, CMPBE_OP_NAND, node->type, 0, {x, x});
}

static cmpbep_node *cmpbepp_and(cmpbep_shader *shader, cmpbep_node *node, cmpbep_node *p, cmpbep_node *q)
{
    cmpbep_node *x = p, *c = q;
    cmpbep_block *b = node->block;
    if (cmpbep_is_const(x) && !cmpbep_is_const(c)) {
        cmpbep_node *t = x;
        x = c;
        c = t;
    }
    if (cmpbep_is_const(c)) {
        if (cmpbep_is_const_zero(c))
            return c;
        if (cmpbep_is_const_ones(c))
            return x;
        const uint32_t size = cmpbep_size(node);
        if (cmpbep_kind(node) == CMPBEP_TYPE_KIND_INT && size >= CMPBEP_SIZE_CODE_16 &&
            cmpbep_node_is_const_bits(c, (int64_t)((1ull << (cmpbep_width_bits(node) / 2)) - 1))) {
            cmpbep_node *t = cmpbep_simp_build(shader, b, CMPBE_OP_ITRUNC,
                                               cmpbep_type_with_element_size(node->type, size - 1), 0, {x});
            return t ? cmpbep_simp_build(shader, b, CMPBE_OP_ZEXT, node->type, 0, {t}) : nullptr;
        }
    }
    for (int side = 0; side < 2; ++side) {
        cmpbep_node *keep = side ? q : p, *other = side ? p : q;
        cmpbepp_cast_chain chain;
        cmpbep_node *u = cmpbepp_not_operand(chain.strip(other));
        if (!u)
            continue;
        u = chain.apply(shader, b, u);
        if (!u)
            return nullptr;
        if (u->type == node->type && keep->type == node->type)
            return cmpbep_simp_build(shader, b, CMPBE_OP_ANDN, node->type, 0, {keep, u});
    }
    static const struct {
        cmpbe_op outer;
        cmpbep_factor_class cls;
        cmpbep_factor_match match;
        int any_position;
    } steps[] = {
        {CMPBE_OP_OR, CMPBEP_FACTOR_ICMP_EQ, CMPBEP_MATCH_ZEROS, 1},  /* x == 0 && y == 0: (x | y) == 0 */
        {CMPBE_OP_AND, CMPBEP_FACTOR_ICMP_EQ, CMPBEP_MATCH_ONES, 1},  /* x == ~0 && y == ~0: (x & y) == ~0 */
        {CMPBE_OP_OR, CMPBEP_FACTOR_ICMP_GE, CMPBEP_MATCH_ZEROS, 0},  /* x >= 0 && y >= 0: (x | y) >= 0 */
        {CMPBE_OP_AND, CMPBEP_FACTOR_SHIFT, CMPBEP_MATCH_SAME, 0},
        {CMPBE_OP_AND, CMPBEP_FACTOR_OR, CMPBEP_MATCH_SAME, 1},
    };
    /* Every step factors two operands of one op. */
    for (uint32_t i = 0; p->op == q->op && i < sizeof(steps) / sizeof(steps[0]); ++i) {
        cmpbep_node *r = cmpbep_factor_common_operand(shader, node, steps[i].outer, steps[i].cls, steps[i].match,
                                                      steps[i].any_position);
        if (r != node)
            return r;
    }
    return cmpbep_split_over_vector_combine(shader, node);
}

/* The factoring step with an ASHR of the same amount on both sides. */
static cmpbep_node *cmpbepp_factor_ashr(cmpbep_shader *shader, cmpbep_node *node)
{
    return cmpbep_factor_common_operand(shader, node, node->op, CMPBEP_FACTOR_ASHR, CMPBEP_MATCH_SAME, 0);
}

/* OR(MUL(y, c1), c2) with every lane of c2 below c1's lowest set bit: the
 * OR cannot meet a set bit, so it adds. */
static int cmpbepp_or_is_add(const cmpbep_node *m, const cmpbep_node *c2)
{
    if (!cmpbep_is(m, CMPBE_OP_MUL) || !cmpbep_has_operands(m, 2) || !cmpbep_is_const(c2))
        return 0;
    const cmpbep_node *c1 = cmpbep_op1(m);
    if (!cmpbep_is_const(c1) || cmpbep_lanes(c1) != cmpbep_lanes(c2))
        return 0;
    for (uint32_t i = 0; i < cmpbep_lanes(c1); ++i) {
        const uint64_t v1 = cmpbep_node_const_lane_bits(c1, i), v2 = cmpbep_node_const_lane_bits(c2, i);
        if (!v1 || v2 >= (v1 & (~v1 + 1)))
            return 0;
    }
    return 1;
}

static cmpbep_node *cmpbepp_or(cmpbep_shader *shader, cmpbep_node *node, cmpbep_node *p, cmpbep_node *q)
{
    cmpbep_block *b = node->block;
    cmpbep_node *u = cmpbepp_not_operand(q);
    if (u && u->type == node->type)
        return cmpbep_simp_build(shader, b, CMPBE_OP_ORN, node->type, 0, {p, u});
    u = cmpbepp_not_operand(p);
    if (u && u->type == node->type)
        return cmpbep_simp_build(shader, b, CMPBE_OP_ORN, node->type, 0, {q, u});
    if (cmpbep_is_const_ones(q) || cmpbep_is_const_zero(p))
        return q;
    if (cmpbep_is_const_zero(q) || cmpbep_is_const_ones(p))
        return p;
    if (cmpbep_kind(node) == CMPBEP_TYPE_KIND_INT && cmpbepp_or_is_add(p, q))
        return cmpbep_simp_build(shader, b, CMPBE_OP_ADD, node->type, 0, {p, q});
    cmpbep_node *r = cmpbep_factor_common_operand(shader, node, node->op, CMPBEP_FACTOR_SHIFT, CMPBEP_MATCH_SAME, 0);
    if (r == node)
        r = cmpbep_factor_common_operand(shader, node, node->op, CMPBEP_FACTOR_AND, CMPBEP_MATCH_SAME, 1);
    return r != node ? r : cmpbep_split_over_vector_combine(shader, node);
}

/* NOT of a comparison: the comparison with the inverted condition (the
 * reductions also swap ALL and ANY); null when none exists. */
static cmpbep_node *cmpbepp_inverted_compare(cmpbep_shader *shader, cmpbep_node *node, cmpbep_node *x)
{
    cmpbe_op op = x->op;
    switch (op) {
    case CMPBE_OP_BCMP: case CMPBE_OP_FCMP: case CMPBE_OP_ICMP: break;
    case CMPBE_OP_BCMP_ALL: op = CMPBE_OP_BCMP_ANY; break;
    case CMPBE_OP_BCMP_ANY: op = CMPBE_OP_BCMP_ALL; break;
    case CMPBE_OP_FCMP_ALL: op = CMPBE_OP_FCMP_ANY; break;
    case CMPBE_OP_FCMP_ANY: op = CMPBE_OP_FCMP_ALL; break;
    case CMPBE_OP_ICMP_ALL: op = CMPBE_OP_ICMP_ANY; break;
    case CMPBE_OP_ICMP_ANY: op = CMPBE_OP_ICMP_ALL; break;
    default: return node;
    }
    const uint32_t cond = cmpbep_cond_invert(x->attrs.words[0], cmpbep_finite_math(shader));
    if (cond == CMPBEP_COND_NONE || !cmpbep_has_operands(x, 2) || x->type != node->type)
        return node;
    return cmpbep_simp_build(shader, node->block, op, node->type, cond, {cmpbep_op0(x), cmpbep_op1(x)});
}

static cmpbep_node *cmpbepp_nand(cmpbep_shader *shader, cmpbep_node *node, cmpbep_node *p, cmpbep_node *q)
{
    cmpbep_block *b = node->block;
    if (p == q) {
        cmpbep_node *r = cmpbepp_inverted_compare(shader, node, p);
        if (r != node)
            return r;
    }
    if (cmpbep_is_const_zero(p) || cmpbep_is_const_zero(q))
        return cmpbep_simp_const_ones(shader, b, node->type);
    if (cmpbep_is_const_ones(p))
        return cmpbepp_not(shader, node, q, 0);
    if (cmpbep_is_const_ones(q))
        return cmpbepp_not(shader, node, p, 0);
    cmpbepp_cast_chain chain;
    cmpbep_node *ps = chain.strip(p), *qs = cmpbep_skip_bitcasts(q);
    if (ps && qs && ps->op == qs->op && cmpbep_has_operands(ps, 2) && cmpbep_has_operands(qs, 2) &&
        cmpbep_skip_bitcasts(cmpbep_op0(ps)) == cmpbep_skip_bitcasts(cmpbep_op0(qs)) &&
        cmpbep_skip_bitcasts(cmpbep_op1(ps)) == cmpbep_skip_bitcasts(cmpbep_op1(qs)) &&
        (ps->op == CMPBE_OP_AND || ps->op == CMPBE_OP_OR || ps->op == CMPBE_OP_XOR)) {
        const cmpbe_op op = ps->op == CMPBE_OP_AND ? CMPBE_OP_NAND : ps->op == CMPBE_OP_OR ? CMPBE_OP_NOR : CMPBE_OP_XNOR;
        cmpbep_node *x = chain.apply(shader, b, cmpbep_op0(ps));
        cmpbep_node *y = x ? chain.apply(shader, b, cmpbep_op1(ps)) : nullptr;
        if (!y)
            return nullptr;
        if (x->type == node->type && y->type == node->type)
            return cmpbep_simp_build(shader, b, op, node->type, 0, {x, y});
    }
    return cmpbepp_factor_ashr(shader, node);
}

cmpbep_node *cmpbep_rules_bitwise(cmpbep_shader *shader, cmpbep_node *node, const cmpbep_rule_operands &o)
{
    if (!cmpbep_rule_has_two(node, o))
        return node;
    cmpbep_node *p = o.a, *q = o.b;
    if (p->type != node->type || q->type != node->type)
        return node;
    cmpbep_block *b = node->block;
    /* The constant operand of the ops whose rules take it on either side. */
    cmpbep_node *x = p, *c = q;
    if (cmpbep_is_const(x) && !cmpbep_is_const(c)) {
        x = q;
        c = p;
    }
    switch (node->op) {
    case CMPBE_OP_AND:
        return cmpbepp_and(shader, node, p, q);
    case CMPBE_OP_ANDN: {
        if (cmpbep_is_const_zero(q))
            return p;
        if (cmpbep_is_const_ones(q) || cmpbep_is_const_zero(p))
            return cmpbep_simp_const_zero(shader, b, node->type);
        cmpbep_node *r = cmpbep_factor_common_operand(shader, node, node->op, CMPBEP_FACTOR_SHIFT, CMPBEP_MATCH_SAME, 0);
        return r != node ? r : cmpbep_split_over_vector_combine(shader, node);
    }
    case CMPBE_OP_OR:
        return cmpbepp_or(shader, node, p, q);
    case CMPBE_OP_ORN: {
        if (cmpbep_is_const_zero(q))
            return cmpbep_simp_const_ones(shader, b, node->type);
        if (cmpbep_is_const_ones(q))
            return p;
        cmpbep_node *r = cmpbepp_factor_ashr(shader, node);
        return r != node ? r : cmpbep_split_over_vector_combine(shader, node);
    }
    case CMPBE_OP_XOR: {
        cmpbep_node *n = cmpbep_is_const_ones(q) ? p : cmpbep_is_const_ones(p) ? q : nullptr;
        if (n) {
            if ((n->op == CMPBE_OP_AND || n->op == CMPBE_OP_OR || n->op == CMPBE_OP_XOR) && cmpbep_has_operands(n, 2)) {
                const cmpbe_op op =
                    n->op == CMPBE_OP_AND ? CMPBE_OP_NAND : n->op == CMPBE_OP_OR ? CMPBE_OP_NOR : CMPBE_OP_XNOR;
                return cmpbep_simp_build(shader, b, op, node->type, 0, {cmpbep_op0(n), cmpbep_op1(n)});
            }
            return cmpbepp_not(shader, node, n, 1);
        }
        if (cmpbep_is_const_zero(q))
            return p;
        if (cmpbep_is_const_zero(p))
            return q;
        cmpbep_node *r = cmpbep_factor_common_operand(shader, node, node->op, CMPBEP_FACTOR_SHIFT, CMPBEP_MATCH_SAME, 0);
        return r != node ? r : cmpbep_split_over_vector_combine(shader, node);
    }
    case CMPBE_OP_XNOR:
        if (cmpbep_is_const(c) && cmpbep_is_const_zero(c))
            return cmpbepp_not(shader, node, x, 1);
        if (cmpbep_is_const(c) && cmpbep_is_const_ones(c))
            return x;
        return cmpbepp_factor_ashr(shader, node);
    case CMPBE_OP_NOR:
        if (cmpbep_is_const(c) && cmpbep_is_const_zero(c))
            return cmpbepp_not(shader, node, x, 1);
        if (cmpbep_is_const(c) && cmpbep_is_const_ones(c))
            return cmpbep_simp_const_zero(shader, b, node->type);
        return cmpbepp_factor_ashr(shader, node);
    case CMPBE_OP_NAND:
        return cmpbepp_nand(shader, node, p, q);
    default:
        return node;
    }
}
