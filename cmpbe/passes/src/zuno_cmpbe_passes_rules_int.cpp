/* Integer arithmetic, pointer arithmetic, shift, saturating and lane-index
 * rules, the factoring step they share with the bitwise rules, and the
 * combine identity every arithmetic family ends with. Shift amounts count
 * modulo the element width, as the hardware takes them. */
#include <string.h>

#include "cmpbe/passes/src/zuno_cmpbe_passes_simplify_priv.h"

/* ---- Shared steps ------------------------------------------------------------------------------------------------ */

namespace {

/* The swizzles met walking down from a value, outermost first. */
struct cmpbepp_swizzle_path {
    // Holds at most 8 swizzles. On a longer chain strip() stops at a node that is still a SWIZZLE,
    // so the callers' tests for ADD or SUB fail and they leave the chain alone.
    const cmpbep_node *s[8];
    // strip() appends from the current depth and does not reset it, so one path object serves one
    // chain.
    uint32_t depth = 0;

    // Returns the first value below the chain that is not a swizzle, or null where an operand is
    // missing. The recorded nodes stay untouched; apply() reads their selectors and lane counts
    // later.
    cmpbep_node *strip(cmpbep_node *x)
    {
        while (x && x->op == CMPBE_OP_SWIZZLE && depth < 8) {
            s[depth++] = x;
            x = cmpbep_op0(x);
        }
        return x;
    }
    /* The swizzles rebuilt on another value, innermost first. */
    cmpbep_node *apply(cmpbep_shader *shader, cmpbep_block *b, cmpbep_node *x) const
    {
        // Runs from s[depth - 1] back to s[0], so with s[0] outermost and s[1] below it, s[1] is
        // rebuilt first and s[0] wraps it. A failed build makes x null, which ends the loop and is
        // what the caller gets. With depth 0 the value comes back unchanged.
        for (uint32_t i = depth; x && i-- > 0;)
            x = cmpbep_simp_swizzle(shader, b, cmpbep_type_with_vector_size(x->type, cmpbep_lanes(s[i])),
                                    s[i]->attrs.swizzle, x, 1);
        return x;
    }
};

} // namespace

static int cmpbepp_is_shift(cmpbe_op op)
{
    return op == CMPBE_OP_ASHR || op == CMPBE_OP_LSHR || op == CMPBE_OP_SHL;
}

/* Whether inner node x belongs to the class (and y matches its op). */
static int cmpbepp_factor_class_fits(cmpbep_factor_class cls, const cmpbep_node *x, const cmpbep_node *y)
{
    // Only x's op is tested here, and the ICMP classes read words[0] of both nodes as a condition.
    // That makes sense only when y has the same op, which cmpbepp_factor_fits checks first.
    switch (cls) {
    case CMPBEP_FACTOR_AND: return x->op == CMPBE_OP_AND;
    case CMPBEP_FACTOR_OR: return x->op == CMPBE_OP_OR;
    case CMPBEP_FACTOR_MUL: return x->op == CMPBE_OP_MUL;
    case CMPBEP_FACTOR_ICMP_EQ:
        return x->op == CMPBE_OP_ICMP && x->attrs.words[0] == CMPBEP_COND_EQ && y->attrs.words[0] == CMPBEP_COND_EQ;
    case CMPBEP_FACTOR_ICMP_GE:
        /* Mixed signed and unsigned tests do not factor. */
        return x->op == CMPBE_OP_ICMP && x->attrs.words[0] == y->attrs.words[0] &&
               (x->attrs.words[0] == CMPBEP_COND_SGE || x->attrs.words[0] == CMPBEP_COND_UGE);
    // Any of the three shifts fits, but since the caller demands equal ops, an LSHR is not paired
    // with an ASHR or a SHL.
    case CMPBEP_FACTOR_SHIFT: return cmpbepp_is_shift(x->op);
    case CMPBEP_FACTOR_ASHR: return x->op == CMPBE_OP_ASHR;
    }
    return 0;
}

/* The ops and the class are read before any operand list is walked: most
 * pairs of operands fail there. */
static int cmpbepp_factor_fits(cmpbep_factor_class cls, const cmpbep_node *x, const cmpbep_node *y)
{
    return x->op == y->op && cmpbepp_factor_class_fits(cls, x, y) && cmpbep_has_operands(x, 2) &&
           cmpbep_has_operands(y, 2);
}

// Says whether p and q can serve as the shared operand. SAME accepts one node or two constants of
// one type with equal lanes; ZEROS and ONES accept constants by value alone and do not compare
// their types.
static int cmpbepp_operands_match(cmpbep_factor_match match, const cmpbep_node *p, const cmpbep_node *q)
{
    switch (match) {
    case CMPBEP_MATCH_SAME:
        if (p == q)
            return 1;
        if (!cmpbep_is_const(p) || !cmpbep_is_const(q) || p->type != q->type)
            return 0;
        if (cmpbep_kind(p) == CMPBEP_TYPE_KIND_FLOAT) {
            for (uint32_t i = 0; i < cmpbep_lanes(p); ++i) {
                const double a = cmpbep_node_const_lane_double(p, i), b = cmpbep_node_const_lane_double(q, i);
                // a != a holds only for a NaN, so two NaN lanes count as equal although == says
                // they differ.
                if (!(a == b || (a != a && b != b)))
                    return 0;
            }
            return 1;
        }
        return cmpbep_node_const_equal(p, q);
    case CMPBEP_MATCH_ZEROS: return cmpbep_is_const_zero(p) && cmpbep_is_const_zero(q);
    case CMPBEP_MATCH_ONES: return cmpbep_is_const_ones(p) && cmpbep_is_const_ones(q);
    }
    return 0;
}

// Rewrites outer(inner(x, r), inner(y, r)) as inner(outer(x, y), r), which saves one inner
// operation: p * r + q * r becomes (p + q) * r. Returns the node itself when nothing matches and
// null when a build fails, so callers have to tell the two apart.
cmpbep_node *cmpbep_factor_common_operand(cmpbep_shader *shader, cmpbep_node *node, cmpbe_op outer,
                                          cmpbep_factor_class cls, cmpbep_factor_match match, int any_position)
{
    cmpbep_node *X = cmpbep_op0(node), *Y = cmpbep_op1(node);
    if (!X || !Y || X->op != Y->op || !cmpbep_has_operands(node, 2) || !cmpbepp_factor_fits(cls, X, Y))
        return node;
    // Operand positions to compare, as {index in X, index in Y}. The first pair, both right
    // operands, is the one tried without any_position, as needed for inner operations whose sides
    // are not interchangeable, such as shifts.
    static const uint32_t pairs[4][2] = {{1, 1}, {0, 1}, {0, 0}, {1, 0}};
    for (uint32_t k = 0; k < (any_position ? 4u : 1u); ++k) {
        const uint32_t i = pairs[k][0], j = pairs[k][1];
        cmpbep_node *r = cmpbep_node_get_operand(X, i);
        if (!cmpbepp_operands_match(match, r, cmpbep_node_get_operand(Y, j)))
            continue;
        // x comes from X and y from Y, in that order, so an outer SUB keeps its sign: p * r - q *
        // r gives (p - q) * r, not (q - p) * r.
        cmpbep_node *x = cmpbep_node_get_operand(X, 1 - i), *y = cmpbep_node_get_operand(Y, 1 - j);
        if (x->type != y->type)
            continue;
        // The outer operation is built in the type of x, not of the node: for the ICMP classes the
        // compared values have another type than the result of the comparison.
        cmpbep_node *o = cmpbep_simp_build(shader, node->block, outer, x->type, 0, {x, y});
        if (!o)
            return nullptr;
        /* The common operand keeps its side of the inner operation. */
        return i == 1 ? cmpbep_simp_build(shader, node->block, X->op, node->type, X->attrs.words[0], {o, r})
                      : cmpbep_simp_build(shader, node->block, X->op, node->type, X->attrs.words[0], {r, o});
    }
    return node;
}

/* Whether constant s is an identity (1) or absorbing (2) value of the
 * node's op with the combine on side `side` (0 or 1), else 0. */
static int cmpbepp_combine_role(cmpbep_shader *shader, const cmpbep_node *node, uint32_t side, const cmpbep_node *s)
{
    if (!cmpbep_is_const(s))
        return 0;
    // Both float settings decide below whether a zero may absorb: x * 0.0 is NaN for an infinite
    // or NaN x, and -0.0 for a negative x.
    const int zeros = cmpbep_signed_zeros(shader), finite = cmpbep_finite_math(shader);
    switch (node->op) {
    // The shifted constant has the sign bit as its lowest set bit and ones above it. For 32 bits
    // it is 0xffffffff80000000, whose low 32 bits are the pattern of -0.0, the value that leaves x
    // unchanged under addition whatever its sign.
    case CMPBE_OP_FADD:
        /* x + (+0.0) is +0.0 for x = -0.0. */
        return cmpbep_node_is_const_bits(s, (int64_t)(~0ull << (cmpbep_width_bits(s) - 1))) ||
                       (!zeros && cmpbep_node_is_const_float(s, 0.0))
                   ? 1
                   : 0;
    case CMPBE_OP_FMUL:
        if (cmpbep_node_is_const_float(s, 1.0))
            return 1;
        return finite && !zeros && cmpbep_node_is_const_float(s, 0.0) ? 2 : 0;
    case CMPBE_OP_FDIV:
        if (side == 1 && cmpbep_node_is_const_float(s, 1.0))
            return 1;
        // A zero dividend gives zero unless the divisor is zero or NaN, cases that finite math
        // rules out, and the sign of the result has to be irrelevant too.
        return side == 0 && finite && !zeros && cmpbep_node_is_const_float(s, 0.0) ? 2 : 0;
    case CMPBE_OP_MUL:
        return cmpbep_node_is_const_bits(s, 1) ? 1 : cmpbep_node_is_const_bits(s, 0) ? 2 : 0;
    case CMPBE_OP_SDIV:
    case CMPBE_OP_UDIV:
        if (side == 1 && cmpbep_node_is_const_bits(s, 1))
            return 1;
        return side == 0 && cmpbep_node_is_const_bits(s, 0) ? 2 : 0;
    case CMPBE_OP_ADD: return cmpbep_node_is_const_bits(s, 0) ? 1 : 0;
    // Zero is an identity only on the right: x - 0 is x, but 0 - x is a negation.
    case CMPBE_OP_SUB: return side == 1 && cmpbep_node_is_const_bits(s, 0) ? 1 : 0;
    case CMPBE_OP_AND: return cmpbep_is_const_ones(s) ? 1 : cmpbep_is_const_zero(s) ? 2 : 0;
    case CMPBE_OP_OR: return cmpbep_is_const_zero(s) ? 1 : cmpbep_is_const_ones(s) ? 2 : 0;
    case CMPBE_OP_XOR: return cmpbep_is_const_zero(s) ? 1 : 0;
    case CMPBE_OP_ANDN: return side == 1 && cmpbep_is_const_zero(s) ? 1 : 0;
    case CMPBE_OP_ORN: return side == 1 && cmpbep_is_const_ones(s) ? 1 : 0;
    default: return 0;
    }
}

/* A constant none of whose lanes is zero. */
static int cmpbepp_const_nonzero(const cmpbep_node *c)
{
    // An unknown divisor counts as possibly zero, so the caller does not absorb it.
    if (!cmpbep_is_const(c))
        return 0;
    for (uint32_t i = 0; i < cmpbep_lanes(c); ++i)
        if (!cmpbep_node_const_lane_bits(c, i))
            return 0;
    return 1;
}

// Narrows an operation whose one operand is a combine of a neutral constant s and another value t.
// Only the lanes taken from t are computed; the others are copied from W when s is an identity, or
// from s when it absorbs. For four lanes, W + combine(0, t) with map {0, 0, 1, 1} becomes a
// two-lane ADD of lanes 2 and 3, and lanes 0 and 1 are W's own.
cmpbep_node *cmpbep_split_over_read_combine(cmpbep_shader *shader, cmpbep_node *node)
{
    if (!cmpbep_has_operands(node, 2))
        return node;
    for (uint32_t side = 0; side < 2; ++side) {
        cmpbep_node *V = cmpbep_node_get_operand(node, side), *W = cmpbep_node_get_operand(node, 1 - side);
        if (V->op != CMPBE_OP_VECTOR_COMBINE || !cmpbep_has_operands(V, 2) || V->type != node->type ||
            W->type != node->type)
            continue;
        const uint32_t n = cmpbep_lanes(V);
        for (uint32_t si = 0; si < 2; ++si) {
            cmpbep_node *s = cmpbep_node_get_operand(V, si), *t = cmpbep_node_get_operand(V, 1 - si);
            const int role = cmpbepp_combine_role(shader, node, side, s);
            if (!role)
                continue;
            /* 0 / 0 is no zero on the GPU: a zero dividend absorbs only a
             * divisor known to be nonzero. */
            if (role == 2 && (node->op == CMPBE_OP_SDIV || node->op == CMPBE_OP_UDIV) && !cmpbepp_const_nonzero(W))
                continue;
            /* The lanes the combine takes from t. */
            cmpbe_swizzle pick = cmpbep_swizzle_init(), back = cmpbep_swizzle_init();
            uint32_t k = 0;
            // The combine map names an operand, and lane i of the result reads lane i of it. pick
            // gathers the lanes of t into a dense short vector and back undoes that: for map {0,
            // 0, 1, 1} and si = 0, pick is {2, 3} while back sends lanes 2 and 3 to 0 and 1,
            // leaving the rest unused.
            for (uint32_t i = 0; i < n && i < 16; ++i)
                if (V->attrs.combine[i] == (int8_t)(1 - si)) {
                    back.lanes[i] = (uint8_t)k;
                    pick.lanes[k++] = (uint8_t)i;
                }
            // With no lane from t, or with all of them, the narrow operation would be empty or as
            // wide as before.
            if (k == 0 || k >= n)
                return node;
            cmpbep_block *b = node->block;
            const cmpbe_type tk = cmpbep_type_with_vector_size(node->type, k);
            cmpbep_node *wk = cmpbep_simp_swizzle(shader, b, tk, pick, W, 1);
            cmpbep_node *vk = wk ? cmpbep_simp_swizzle(shader, b, tk, pick, t, 1) : nullptr;
            // The operand order follows the side the combine was on, since SUB, the divisions,
            // ANDN and ORN are not commutative.
            cmpbep_node *r = vk ? (side == 1 ? cmpbep_simp_build(shader, b, node->op, tk, node->attrs.words[0], {wk, vk})
                                             : cmpbep_simp_build(shader, b, node->op, tk, node->attrs.words[0], {vk, wk}))
                                : nullptr;
            cmpbep_node *rb = r ? cmpbep_simp_swizzle(shader, b, node->type, back, r, 1) : nullptr;
            if (!rb)
                return nullptr;
            // Each value goes back to the operand position it replaces, so the lane map of V fits
            // the new combine unchanged.
            cmpbep_node *ops[2];
            ops[si] = role == 1 ? W : s;
            ops[1 - si] = rb;
            return cmpbep_simp_combine(shader, b, node->type, V->attrs.combine, 2, ops, 1);
        }
    }
    return node;
}

/* ---- Rules --------------------------------------------------------------------------------------------------------- */

/* A constant whose every lane is a power of two: log2 per lane into `out`. */
static int cmpbepp_const_log2(const cmpbep_node *c, uint64_t *out)
{
    // The callers pass arrays of 16 entries, hence the lane limit.
    if (!cmpbep_is_const(c) || cmpbep_lanes(c) > 16)
        return 0;
    for (uint32_t i = 0; i < cmpbep_lanes(c); ++i) {
        const uint64_t v = cmpbep_node_const_lane_bits(c, i);
        // v & (v - 1) clears the lowest set bit and leaves zero just for a power of two: 8 & 7 is
        // 0 and gives 3, while 12 & 11 is 8 and fails. Zero is refused separately because the
        // count of trailing zeros is undefined for it.
        if (!v || (v & (v - 1)))
            return 0;
        out[i] = (uint64_t)__builtin_ctzll(v);
    }
    return 1;
}

/* Every lane of the constant, taken modulo w. */
static int cmpbepp_const_amounts(const cmpbep_node *c, uint32_t w, uint64_t *out)
{
    if (!cmpbep_is_const(c) || cmpbep_lanes(c) > 16)
        return 0;
    // For 32-bit elements an amount of 35 is stored as 3. Later tests can then add and compare
    // amounts directly.
    for (uint32_t i = 0; i < cmpbep_lanes(c); ++i)
        out[i] = cmpbep_node_const_lane_bits(c, i) % w;
    return 1;
}

static int cmpbepp_is_zero_bits(const cmpbep_node *n) { return cmpbep_is_const(n) && cmpbep_node_is_const_bits(n, 0); }

// Matches the form 0 - v. Callers then take the second operand as v, and must check its type
// themselves.
static int cmpbepp_is_negation(const cmpbep_node *n)
{
    return cmpbep_is(n, CMPBE_OP_SUB) && cmpbep_has_operands(n, 2) && cmpbepp_is_zero_bits(cmpbep_op0(n));
}

// The order of the rules matters: OFFSET_OF moves to the left first, so that the regrouping after
// it can find it as the first operand of an inner ADD. Returns the node when no rule applies and
// null when a build fails.
static cmpbep_node *cmpbepp_add(cmpbep_shader *shader, cmpbep_node *node, cmpbep_node *a, cmpbep_node *b)
{
    cmpbep_block *bl = node->block;
    const int pointer = cmpbep_kind(node) == CMPBEP_TYPE_KIND_POINTER;
    // The test on a keeps a sum of two OFFSET_OFs in place; without it such a sum would match
    // again after every swap.
    if (b->op == CMPBE_OP_OFFSET_OF && a->op != CMPBE_OP_OFFSET_OF)
        return cmpbep_simp_build(shader, bl, CMPBE_OP_ADD, node->type, 0, {b, a});
    // Regroups (s + t) + b as s + (t + b), where s is an OFFSET_OF or a pointer base. (p + 16) + 8
    // becomes p + (16 + 8), so the integer parts meet in one ADD. It needs t and b of one type,
    // because the inner ADD is built in that type.
    if (a->op == CMPBE_OP_ADD && cmpbep_has_operands(a, 2) &&
        (cmpbep_op0(a)->op == CMPBE_OP_OFFSET_OF || (pointer && cmpbep_kind(a) == CMPBEP_TYPE_KIND_POINTER))) {
        cmpbep_node *s = cmpbep_op0(a), *t = cmpbep_op1(a);
        if (t->type == b->type) {
            cmpbep_node *in = cmpbep_simp_build(shader, bl, CMPBE_OP_ADD, t->type, 0, {t, b});
            return in ? cmpbep_simp_build(shader, bl, CMPBE_OP_ADD, node->type, 0, {s, in}) : nullptr;
        }
    }
    // A pointer sum may have an integer as its left operand. Returning that integer would change
    // the type of the result, so it is cast to the node's type instead.
    if (cmpbepp_is_zero_bits(b)) {
        if (pointer && cmpbep_kind(a) == CMPBEP_TYPE_KIND_INT)
            return cmpbep_simp_build(shader, bl, CMPBE_OP_BITCAST, node->type, 0, {a});
        if (a->type == node->type)
            return a;
    }
    // The rules below build SUBs and products in the node's type, which suits integer sums and not
    // addresses.
    if (pointer)
        return node;
    // (c1 - v) + b is (c1 + b) - v, so (10 - v) + 5 becomes 15 - v. The SUB may sit below
    // swizzles; as it works lane by lane, swizzling c1 and v separately gives the same lanes as
    // swizzling their difference.
    if (cmpbep_is_const(b)) {
        cmpbepp_swizzle_path path;
        cmpbep_node *sub = path.strip(a);
        if (cmpbep_is(sub, CMPBE_OP_SUB) && cmpbep_has_operands(sub, 2) && cmpbep_is_const(cmpbep_op0(sub))) {
            cmpbep_node *c1 = path.apply(shader, bl, cmpbep_op0(sub));
            cmpbep_node *v = c1 ? path.apply(shader, bl, cmpbep_op1(sub)) : nullptr;
            cmpbep_node *k = v ? cmpbep_simp_build(shader, bl, CMPBE_OP_ADD, node->type, 0, {c1, b}) : nullptr;
            return k ? cmpbep_simp_build(shader, bl, CMPBE_OP_SUB, node->type, 0, {k, v}) : nullptr;
        }
    }
    // (0 - v) + b is b - v, and the next rule does the same for a negation on the right.
    if (cmpbepp_is_negation(a) && cmpbep_op1(a)->type == node->type)
        return cmpbep_simp_build(shader, bl, CMPBE_OP_SUB, node->type, 0, {b, cmpbep_op1(a)});
    if (cmpbepp_is_negation(b) && cmpbep_op1(b)->type == node->type)
        return cmpbep_simp_build(shader, bl, CMPBE_OP_SUB, node->type, 0, {a, cmpbep_op1(b)});
    /* The factoring takes two products. */
    cmpbep_node *r = a->op == b->op ? cmpbep_factor_common_operand(shader, node, node->op, CMPBEP_FACTOR_MUL,
                                                                   CMPBEP_MATCH_SAME, 1)
                                    : node;
    // A null r also differs from the node, so a failed build is passed on and the split is not
    // tried.
    return r != node ? r : cmpbep_split_over_vector_combine(shader, node);
}

// A constant right operand turns the SUB into an ADD, which lets the rules of cmpbepp_add take
// over; the later rules therefore see a b that is not constant.
static cmpbep_node *cmpbepp_sub(cmpbep_shader *shader, cmpbep_node *node, cmpbep_node *a, cmpbep_node *b)
{
    cmpbep_block *bl = node->block;
    if (cmpbep_kind(node) != CMPBEP_TYPE_KIND_INT)
        return node;
    if (cmpbep_is_const(b)) {
        /* An integer constant is negated here, lane by lane: through NEG it
         * would expand to 0 - b and fold, three nodes left for nothing. */
        cmpbep_node *nb;
        if (cmpbep_kind(b) == CMPBEP_TYPE_KIND_INT && cmpbep_lanes(b) <= 16) {
            uint64_t lanes[16];
            // Unsigned subtraction wraps, so the low bits are the two's complement negation at the
            // element width: 5 in an 8-bit lane gives a low byte of 0xfb, and 0 stays 0.
            for (uint32_t i = 0; i < cmpbep_lanes(b); ++i)
                lanes[i] = 0 - cmpbep_node_const_lane_bits(b, i);
            /* Taken before the constant is made after it: a node nothing
             * refers to yet becomes the ADD in place and is simplified as
             * that ADD would have been, leaving no dead SUB behind. */
            const int fresh = cmpbep_node_is_fresh(node);
            nb = cmpbep_simp_const_lanes(shader, bl, b->type, lanes);
            // After the change in place the node is an ADD, so it is simplified again here. When
            // it is not fresh, nodes that refer to it still expect a SUB, and a separate ADD is
            // built below.
            if (nb && fresh)
                return cmpbep_node_remake_fresh(node, CMPBE_OP_ADD, nb) ? cmpbep_simplify_node(shader, node) : nullptr;
        } else {
            nb = cmpbep_simp_build(shader, bl, CMPBE_OP_NEG, b->type, 0, {b});
        }
        return nb ? cmpbep_simp_build(shader, bl, CMPBE_OP_ADD, node->type, 0, {a, nb}) : nullptr;
    }
    if (cmpbep_is_const(a)) {
        cmpbepp_swizzle_path path;
        cmpbep_node *inner = path.strip(b);
        if ((cmpbep_is(inner, CMPBE_OP_SUB) && cmpbep_has_operands(inner, 2) && cmpbep_is_const(cmpbep_op0(inner))) ||
            (cmpbep_is(inner, CMPBE_OP_ADD) && cmpbep_has_operands(inner, 2) && cmpbep_is_const(cmpbep_op1(inner)))) {
            const int is_sub = inner->op == CMPBE_OP_SUB;
            // The constant is the left operand of a SUB but the right operand of an ADD. For 10 -
            // (3 - v) the result is 7 + v, and for 10 - (v + 3) it is 7 - v. Both parts get the
            // stripped swizzles, as in cmpbepp_add.
            cmpbep_node *c1 = path.apply(shader, bl, is_sub ? cmpbep_op0(inner) : cmpbep_op1(inner));
            cmpbep_node *v = c1 ? path.apply(shader, bl, is_sub ? cmpbep_op1(inner) : cmpbep_op0(inner)) : nullptr;
            cmpbep_node *k = v ? cmpbep_simp_build(shader, bl, CMPBE_OP_SUB, node->type, 0, {a, c1}) : nullptr;
            /* a - (c1 - v) = (a - c1) + v; a - (v + c1) = (a - c1) - v. */
            return k ? cmpbep_simp_build(shader, bl, is_sub ? CMPBE_OP_ADD : CMPBE_OP_SUB, node->type, 0, {k, v})
                     : nullptr;
        }
    }
    // a - (0 - v) is a + v.
    if (cmpbepp_is_negation(b) && cmpbep_op1(b)->type == node->type)
        return cmpbep_simp_build(shader, bl, CMPBE_OP_ADD, node->type, 0, {a, cmpbep_op1(b)});
    /* The factoring takes two products. */
    cmpbep_node *r = a->op == b->op ? cmpbep_factor_common_operand(shader, node, node->op, CMPBEP_FACTOR_MUL,
                                                                   CMPBEP_MATCH_SAME, 1)
                                    : node;
    return r != node ? r : cmpbep_split_over_vector_combine(shader, node);
}

/* MUL(x, B) with B a BTOI(b) seen through width changes and swizzles:
 * AND of x with b as a mask. */
static cmpbep_node *cmpbepp_boolean_product(cmpbep_shader *shader, cmpbep_node *node, cmpbep_node *x, cmpbep_node *B)
{
    /* Whether the chain ends at a BTOI at all, before the selector is made. */
    const cmpbep_node *end = B;
    // This first walk builds nothing and must pass through the same ops as the second one below,
    // which composes the selector on its way down.
    while (end && (end->op == CMPBE_OP_ITRUNC || end->op == CMPBE_OP_SEXT || end->op == CMPBE_OP_ZEXT ||
                   end->op == CMPBE_OP_SWIZZLE))
        end = cmpbep_op0(end);
    if (!cmpbep_is(end, CMPBE_OP_BTOI))
        return node;
    cmpbe_swizzle sel = cmpbep_swizzle_identity(cmpbep_lanes(node));
    int swizzled = 0;
    while (B && (B->op == CMPBE_OP_ITRUNC || B->op == CMPBE_OP_SEXT || B->op == CMPBE_OP_ZEXT ||
                 B->op == CMPBE_OP_SWIZZLE)) {
        if (B->op == CMPBE_OP_SWIZZLE) {
            // The walk goes from the outermost swizzle inwards, so after each step sel maps lanes
            // of the product to lanes of the value below that swizzle.
            sel = cmpbep_swizzle_chain(sel, B->attrs.swizzle);
            swizzled = 1;
        }
        B = cmpbep_op0(B);
    }
    if (!cmpbep_is(B, CMPBE_OP_BTOI) || !cmpbep_op0(B))
        return node;
    cmpbep_block *bl = node->block;
    cmpbep_node *b = cmpbep_op0(B);
    if (swizzled || cmpbep_lanes(b) != cmpbep_lanes(node)) {
        // A selector that reads past the lanes of the bool has no meaning on it, so the product
        // stays.
        if (cmpbep_swizzle_max_source(sel) >= (int)cmpbep_lanes(b))
            return node;
        b = cmpbep_simp_swizzle(shader, bl, cmpbep_type_with_vector_size(b->type, cmpbep_lanes(node)), sel, b, 1);
    }
    // The factor is 1 or 0, so the product is x or 0. A mask of the element width gives the same:
    // all ones keeps x, and zero clears it.
    b = b ? cmpbep_convert_bool_to_type(shader, bl, b, node->type) : nullptr;
    cmpbep_node *m = b ? cmpbep_simp_build(shader, bl, CMPBE_OP_BITCAST, node->type, 0, {b}) : nullptr;
    return m ? cmpbep_simp_build(shader, bl, CMPBE_OP_AND, node->type, 0, {m, x}) : nullptr;
}

// The constant rules look at the right operand only. Widening products share the rules for 0, 1
// and -1, and only while operands and result have one type; the strength reductions after them are
// for plain MUL.
static cmpbep_node *cmpbepp_mul(cmpbep_shader *shader, cmpbep_node *node, cmpbep_node *a, cmpbep_node *c)
{
    cmpbep_block *bl = node->block;
    /* The widening products have wider results than operands. */
    if (a->type != node->type || c->type != node->type || cmpbep_kind(node) != CMPBEP_TYPE_KIND_INT)
        return node;
    if (!cmpbep_is_const(c)) {
        if (node->op == CMPBE_OP_MUL) {
            // BTOI may be on either side, so both orders are tried. A null result leaves through
            // the test below as a failure.
            cmpbep_node *r = cmpbepp_boolean_product(shader, node, a, c);
            if (r == node)
                r = cmpbepp_boolean_product(shader, node, c, a);
            if (r != node)
                return r;
        }
        return cmpbep_split_over_vector_combine(shader, node);
    }
    if (cmpbep_node_is_const_bits(c, 0))
        return c;
    if (cmpbep_node_is_const_bits(c, 1))
        return a;
    if (cmpbep_node_is_const_bits(c, -1)) {
        cmpbep_node *z = cmpbep_simp_const_zero(shader, bl, node->type);
        return z ? cmpbep_simp_build(shader, bl, CMPBE_OP_SUB, node->type, 0, {z, a}) : nullptr;
    }
    if (node->op != CMPBE_OP_MUL)
        return node;
    const uint32_t w = cmpbep_width_bits(node);
    uint64_t log2[16];
    const int powers = cmpbepp_const_log2(c, log2);
    // Byte products by powers of two become shifts: x * 8 is x << 3. cmpbepp_shift turns SHL into
    // MUL only from 16 bits up, so the two rules do not undo each other.
    if (powers && w == 8) {
        cmpbep_node *k = cmpbep_simp_const_lanes(shader, bl, node->type, log2);
        return k ? cmpbep_simp_build(shader, bl, CMPBE_OP_SHL, node->type, 0, {a, k}) : nullptr;
    }
    // An extension from half the width times 2 to that half width puts the narrow value in the
    // upper half, such as a 16-bit value extended to 32 bits and multiplied by 65536. Sign or zero
    // extension makes no difference, because the extended bits are shifted out.
    if ((a->op == CMPBE_OP_ZEXT || a->op == CMPBE_OP_SEXT) && cmpbep_op0(a) &&
        cmpbep_size(cmpbep_op0(a)) + 1 == cmpbep_size(node) &&
        cmpbep_node_is_const_bits(c, (int64_t)1 << cmpbep_width_bits(cmpbep_op0(a))))
        return cmpbep_simp_build(shader, bl, CMPBE_OP_IEXT_LSHIFT, node->type, 0, {cmpbep_op0(a)});
    if (powers && a->op == CMPBE_OP_SHL && cmpbep_has_operands(a, 2)) {
        uint64_t s[16];
        if (cmpbepp_const_amounts(cmpbep_op1(a), w, s) && cmpbep_lanes(cmpbep_op1(a)) == cmpbep_lanes(c)) {
            uint64_t sum[16];
            int fits = 1;
            for (uint32_t i = 0; i < cmpbep_lanes(c); ++i) {
                sum[i] = s[i] + log2[i];
                // The sum has to stay below the width in every lane. With 32 bits, (x << 3) * 4 is
                // x << 5, but (x << 30) * 8 would need 33, which the hardware takes as 1, while
                // the true result is 0.
                fits &= sum[i] < w;
            }
            if (fits) {
                cmpbep_node *k = cmpbep_simp_const_lanes(shader, bl, cmpbep_op1(a)->type, sum);
                return k ? cmpbep_simp_build(shader, bl, CMPBE_OP_SHL, node->type, 0, {cmpbep_op0(a), k}) : nullptr;
            }
        }
    }
    // (x + k) * c is x * c + c * k, also when it wraps, so (x + 3) * 4 becomes x * 4 + 3 * 4 and
    // the second product has two constant operands.
    if (a->op == CMPBE_OP_ADD && cmpbep_has_operands(a, 2) && cmpbep_is_const(cmpbep_op1(a)) &&
        cmpbep_op0(a)->type == node->type) {
        cmpbep_node *m = cmpbep_simp_build(shader, bl, CMPBE_OP_MUL, node->type, 0, {cmpbep_op0(a), c});
        cmpbep_node *k = m ? cmpbep_simp_build(shader, bl, CMPBE_OP_MUL, node->type, 0, {c, cmpbep_op1(a)}) : nullptr;
        return k ? cmpbep_simp_build(shader, bl, CMPBE_OP_ADD, node->type, 0, {m, k}) : nullptr;
    }
    return node;
}

// The rules run from special to general, and several of them match a SHL or the MUL it turns into.
// Moving one can hide a shape from another, so keep the order in mind when adding a rule.
static cmpbep_node *cmpbepp_shift(cmpbep_shader *shader, cmpbep_node *node, cmpbep_node *a, cmpbep_node *s)
{
    cmpbep_block *bl = node->block;
    const cmpbe_op op = node->op;
    if (a->type != node->type || cmpbep_kind(node) != CMPBEP_TYPE_KIND_INT)
        return node;
    if (cmpbepp_is_zero_bits(a))
        return a;
    const uint32_t w = cmpbep_width_bits(node), n = cmpbep_lanes(node);
    uint64_t amount[16];
    // The amount array is filled only when this holds. An amount with another lane count than the
    // node counts as not constant here, though the splat tests below may still accept it.
    const int constant = cmpbepp_const_amounts(s, w, amount) && cmpbep_lanes(s) == n;
    int all_zero = constant;
    for (uint32_t i = 0; constant && i < n; ++i)
        all_zero &= amount[i] == 0;
    // Amounts are already reduced, so a 32-bit shift by 32 also returns a unchanged.
    if (all_zero)
        return a;
    // One size step down is half the width. Both rules that use this type first require at least
    // 16 bits, as there is no narrower element for bytes here.
    const cmpbe_type half = cmpbep_type_with_element_size(node->type, cmpbep_size(node) - 1);
    /* Sign extension of the low half; before the half-width shift below,
     * which would take it. SHL by a constant has become MUL by its power
     * of two when it was simplified first, so both shapes count. */
    if (op == CMPBE_OP_ASHR && w >= 16 && cmpbep_is_const(s) && cmpbep_node_is_const_bits(s, w / 2) &&
        cmpbep_has_operands(a, 2) && cmpbep_is_const(cmpbep_op1(a)) &&
        ((a->op == CMPBE_OP_SHL && cmpbep_node_is_const_bits(cmpbep_op1(a), w / 2)) ||
         (a->op == CMPBE_OP_MUL && cmpbep_node_is_const_bits(cmpbep_op1(a), (int64_t)1 << (w / 2))))) {
        // For 32 bits, (x << 16) >> 16 with an arithmetic right shift keeps the low 16 bits and
        // copies bit 15 upwards, which is a truncation followed by SEXT. The MUL form of the same
        // shape has the factor 65536.
        cmpbep_node *t = cmpbep_simp_build(shader, bl, CMPBE_OP_ITRUNC, half, 0, {cmpbep_op0(a)});
        return t ? cmpbep_simp_build(shader, bl, CMPBE_OP_SEXT, node->type, 0, {t}) : nullptr;
    }
    // A right shift by half the width leaves the upper half: 0x12345678 >> 16 is 0x1234. The kind
    // of shift decides whether the upper bits are filled with zeros or with the sign.
    if (op != CMPBE_OP_SHL && w >= 16 && cmpbep_is_const(s) && cmpbep_node_is_const_bits(s, w / 2)) {
        cmpbep_node *h = cmpbep_simp_build(shader, bl, CMPBE_OP_ITRUNC_KEEPHI, half, 0, {a});
        return h ? cmpbep_simp_build(shader, bl, op == CMPBE_OP_LSHR ? CMPBE_OP_ZEXT : CMPBE_OP_SEXT, node->type, 0, {h})
                 : nullptr;
    }
    cmpbep_node *inner_amount = a->op == op && cmpbep_has_operands(a, 2) ? cmpbep_op1(a) : nullptr;
    uint64_t first[16];
    if (constant && inner_amount && cmpbep_lanes(inner_amount) == n && cmpbepp_const_amounts(inner_amount, w, first)) {
        int fits = 1;
        // Two shifts of one kind add up only below the width. Two 32-bit LSHRs by 20 give 0,
        // whereas one by 40 would count as a shift by 8.
        for (uint32_t i = 0; i < n; ++i)
            fits &= first[i] + amount[i] < w;
        if (fits) {
            // The amounts are added as written, not reduced. The width is a power of two, so the
            // result still agrees: 35 + 4 is 39, which counts as 7, the same as 3 + 4.
            cmpbep_node *k = cmpbep_simp_build(shader, bl, CMPBE_OP_ADD, s->type, 0, {s, inner_amount});
            return k ? cmpbep_simp_build(shader, bl, op, node->type, 0, {cmpbep_op0(a), k}) : nullptr;
        }
    }
    // Shifting right and back left by k only clears the low k bits, so x & (~0 << k) does the
    // same; for k = 4 in 32 bits the mask is 0xfffffff0. The right shift may be of either kind,
    // since the bits it fills in are shifted out again.
    if (op == CMPBE_OP_SHL && (a->op == CMPBE_OP_LSHR || a->op == CMPBE_OP_ASHR) && cmpbep_has_operands(a, 2) &&
        cmpbep_is_const(s) && cmpbep_is_const(cmpbep_op1(a)) && s->type == cmpbep_op1(a)->type &&
        cmpbep_node_const_equal(s, cmpbep_op1(a))) {
        cmpbep_node *ones = cmpbep_simp_const_ones(shader, bl, node->type);
        cmpbep_node *m = ones ? cmpbep_simp_build(shader, bl, CMPBE_OP_SHL, node->type, 0, {ones, s}) : nullptr;
        return m ? cmpbep_simp_make(bl, CMPBE_OP_AND, node->type, 0, {cmpbep_op0(a), m}) : nullptr;
    }
    // x << 3 becomes x * 8, which the factoring and distribution rules for products can read. It
    // stands after the rules above that need to see the SHL itself.
    if (op == CMPBE_OP_SHL && constant && w >= 16) {
        uint64_t factor[16];
        for (uint32_t i = 0; i < n; ++i)
            factor[i] = 1ull << amount[i];
        /* Taken before the constant is made after it. A node nothing
         * refers to yet becomes the MUL in place. */
        const int fresh = cmpbep_node_is_fresh(node);
        cmpbep_node *k = cmpbep_simp_const_lanes(shader, bl, node->type, factor);
        // Here the returned pointer equals the node although its op has changed, so an unchanged
        // pointer does not mean an unchanged node.
        if (k && fresh)
            return cmpbep_node_remake_fresh(node, CMPBE_OP_MUL, k) ? node : nullptr;
        return k ? cmpbep_simp_make(bl, CMPBE_OP_MUL, node->type, 0, {a, k}) : nullptr;
    }
    // A left shift or a product by 2 to the k, followed by LSHR by the same k, clears the top k
    // bits: in 32 bits, (x << 8) >> 8 is x & 0x00ffffff. The amounts must agree in every lane.
    if (op == CMPBE_OP_LSHR && constant && cmpbep_has_operands(a, 2)) {
        int shape = 0;
        uint64_t k[16];
        if (a->op == CMPBE_OP_MUL && cmpbepp_const_log2(cmpbep_op1(a), k) && cmpbep_lanes(cmpbep_op1(a)) == n) {
            shape = 1;
            for (uint32_t i = 0; i < n; ++i)
                shape &= k[i] == amount[i];
        } else if (a->op == CMPBE_OP_SHL && cmpbepp_const_amounts(cmpbep_op1(a), w, k) &&
                   cmpbep_lanes(cmpbep_op1(a)) == n) {
            shape = 1;
            for (uint32_t i = 0; i < n; ++i)
                shape &= k[i] == amount[i];
        }
        if (shape) {
            uint64_t mask[16];
            // The full mask for 64 bits is written out because shifting 1 by 64 is undefined in
            // C++.
            for (uint32_t i = 0; i < n; ++i)
                mask[i] = (w == 64 ? ~0ull : (1ull << w) - 1) >> amount[i];
            cmpbep_node *m = cmpbep_simp_const_lanes(shader, bl, node->type, mask);
            return m ? cmpbep_simp_make(bl, CMPBE_OP_AND, node->type, 0, {cmpbep_op0(a), m}) : nullptr;
        }
    }
    // LSHR by w - 1 leaves the sign bit alone, and ASHR does not change that bit, so the inner
    // shift can be dropped.
    if (op == CMPBE_OP_LSHR && a->op == CMPBE_OP_ASHR && cmpbep_has_operands(a, 2) && cmpbep_is_const(s) &&
        cmpbep_node_is_const_bits(s, w - 1))
        return cmpbep_simp_make(bl, CMPBE_OP_LSHR, node->type, 0, {cmpbep_op0(a), s});
    // The hardware reads just the low bits of an amount, so an AND that keeps them all is
    // redundant. For 32-bit elements y & 31 and y & 63 both reduce to y, while y & 15 has to stay.
    if (s->op == CMPBE_OP_AND && cmpbep_has_operands(s, 2) && cmpbep_is_const(cmpbep_op1(s))) {
        const cmpbep_node *k = cmpbep_op1(s);
        int low = 1;
        for (uint32_t i = 0; i < cmpbep_lanes(k); ++i)
            low &= (cmpbep_node_const_lane_bits(k, i) & (w - 1)) == w - 1;
        if (low)
            return cmpbep_simp_make(bl, op, node->type, 0, {a, cmpbep_op0(s)});
    }
    return node;
}

static cmpbep_node *cmpbepp_index(cmpbep_shader *shader, cmpbep_node *node, cmpbep_node *v, cmpbep_node *i)
{
    const uint32_t n = cmpbep_lanes(v);
    if (cmpbep_is_const(i) && n) {
        // A constant index out of range wraps: with four lanes, index 5 reads lane 1. With three
        // lanes, index 7 gives 7 & 3 = 3, which is past the end and becomes lane 0.
        const uint64_t k = cmpbep_node_const_lane_bits(i, 0);
        /* A three-lane vector wraps like a four-lane one, lane 3 reading 0. */
        uint32_t lane = n == 3 ? (uint32_t)(k & 3) : (uint32_t)(k % n);
        if (lane >= n)
            lane = 0;
        return cmpbep_simp_swizzle(shader, node->block, node->type, cmpbep_swizzle_init_scalar(lane), v, 1);
    }
    int64_t value;
    // When all lanes of a constant vector hold one value, the result does not depend on the index,
    // so an unknown index is fine.
    if (cmpbep_const_splat(v, &value))
        return cmpbep_simp_const_bits(shader, node->block, node->type, (uint64_t)value);
    return node;
}

// Returns the node when no rule applies, another node as its replacement, or null when a build
// failed. The node itself may also come back changed in place from the shift rules.
cmpbep_node *cmpbep_rules_integer(cmpbep_shader *shader, cmpbep_node *node, const cmpbep_rule_operands &o)
{
    if (!cmpbep_rule_has_two(node, o))
        return node;
    cmpbep_node *a = o.a, *b = o.b;
    switch (node->op) {
    case CMPBE_OP_ADD: return cmpbepp_add(shader, node, a, b);
    case CMPBE_OP_SUB: return cmpbepp_sub(shader, node, a, b);
    case CMPBE_OP_MUL:
    case CMPBE_OP_SWMUL:
    case CMPBE_OP_UWMUL:
        return cmpbepp_mul(shader, node, a, b);
    case CMPBE_OP_SDIV:
    case CMPBE_OP_UDIV:
        if (a->type != node->type)
            return node;
        if (cmpbep_is_const(b) && cmpbep_node_is_const_bits(b, 1))
            return a;
        // Division by -1 is a negation for signed operands only; read as unsigned, the same bits
        // are the largest value.
        if (node->op == CMPBE_OP_SDIV && cmpbep_is_const(b) && cmpbep_node_is_const_bits(b, -1))
            return cmpbep_simp_build(shader, node->block, CMPBE_OP_NEG, node->type, 0, {a});
        return cmpbep_split_over_vector_combine(shader, node);
    case CMPBE_OP_ASHR:
    case CMPBE_OP_LSHR:
    case CMPBE_OP_SHL:
        return cmpbepp_shift(shader, node, a, b);
    // Only a zero on the right is neutral: x - 0 is x, but a saturating 0 - x is not.
    case CMPBE_OP_SSATSUB:
    case CMPBE_OP_USATSUB:
        return cmpbepp_is_zero_bits(b) && a->type == node->type ? a : node;
    case CMPBE_OP_SSATADD:
    case CMPBE_OP_USATADD:
    case CMPBE_OP_UMAX:
        // Zero is neutral on both sides for saturating addition and for the unsigned maximum, so
        // either operand may be returned; both must therefore have the result type.
        if (a->type != node->type || b->type != node->type)
            return node;
        return cmpbepp_is_zero_bits(b) ? a : cmpbepp_is_zero_bits(a) ? b : node;
    case CMPBE_OP_UMIN:
        // Zero is the smallest unsigned value, so the minimum with it is that zero.
        return cmpbepp_is_zero_bits(b) && b->type == node->type ? b : node;
    case CMPBE_OP_INDEX:
        return cmpbepp_index(shader, node, a, b);
    default:
        return node;
    }
}
