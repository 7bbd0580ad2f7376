/* The rewrite-rule dispatcher: UNDEF operands, the conversion rules,
 * operand canonicalisation, constant re-association and the dispatch to
 * the rule families. */
#include "cmpbe/passes/src/zuno_cmpbe_passes_simplify_priv.h"

/* ---- UNDEF operands ----------------------------------------------------------------------------------------- */

static int cmpbepp_has_undef_operand(const cmpbep_node *node)
{
    for (cmpbep_graph_edge *e = node->operands; e; e = e->next_to)
        if (cmpbep_node_edge_of(e)->form == CMPBEP_EDGE_OPERAND && cmpbep_edge_from(e)->op == CMPBE_OP_UNDEF)
            return 1;
    return 0;
}

/* ---- Conversion rules ------------------------------------------------------------------------------------------ */

/* Whether the low `bits` bits of the node are known to be zero. */
static int cmpbepp_low_bits_zero(const cmpbep_node *n, uint32_t bits)
{
    if (n->op == CMPBE_OP_MUL) {
        const cmpbep_node *c = cmpbep_op1(n);
        if (!cmpbep_is_const(c))
            c = cmpbep_op0(n);
        if (!cmpbep_is_const(c))
            return 0;
        for (uint32_t i = 0; i < cmpbep_lanes(c); ++i) {
            const uint64_t v = cmpbep_node_const_lane_bits(c, i);
            if (!v || (v & (v - 1)) || (bits < 64 && v < (1ull << bits)) || bits >= 64)
                return 0;
        }
        return 1;
    }
    if (n->op == CMPBE_OP_IEXT_LSHIFT) {
        const cmpbep_node *x = cmpbep_op0(n);
        return x && cmpbep_width_bits(n) - cmpbep_width_bits(x) >= bits;
    }
    return 0;
}

static int cmpbepp_is_bool_resize(const cmpbep_node *n)
{
    return cmpbep_is(n, CMPBE_OP_BEXT) || cmpbep_is(n, CMPBE_OP_BTRUNC);
}

/* BEXT/BTRUNC of a single-use MUX of a constant and a resized boolean,
 * selected by a resized boolean: the MUX at the target width. */
static cmpbep_node *cmpbepp_resize_mux(cmpbep_shader *shader, cmpbep_node *node, cmpbep_node *mux)
{
    if (!cmpbep_is(mux, CMPBE_OP_MUX) || cmpbep_node_user_count(mux) != 1 || !cmpbep_has_operands(mux, 3))
        return node;
    cmpbep_node *ops[3] = {cmpbep_op0(mux), cmpbep_op1(mux), cmpbep_op2(mux)};
    const int k = cmpbep_is_const(ops[0]) ? 0 : cmpbep_is_const(ops[1]) ? 1 : -1;
    if (k < 0)
        return node;
    cmpbep_node *other = ops[1 - k], *sel = ops[2];
    if (!cmpbepp_is_bool_resize(other) || !cmpbepp_is_bool_resize(sel))
        return node;
    cmpbep_node *o = cmpbep_op0(other), *s = cmpbep_op0(sel);
    if (!o || !s || cmpbep_size(o) != cmpbep_size(node) || cmpbep_size(s) != cmpbep_size(node))
        return node;
    const cmpbep_node *c = ops[k];
    const uint32_t lanes = cmpbep_lanes(c);
    const cmpbe_type t = cmpbep_type_make(CMPBEP_TYPE_KIND_BOOL, cmpbep_size(node), lanes);
    uint32_t truth[16] = {};
    for (uint32_t i = 0; i < lanes && i < 16; ++i)
        truth[i] = cmpbep_node_const_lane_bits(c, i) != 0;
    cmpbep_node *nc = cmpbep_node_new_const_bool(shader, node->block, truth, lanes, cmpbep_size(node));
    if (!nc)
        return nullptr;
    return k == 0 ? cmpbep_simp_build(shader, node->block, CMPBE_OP_MUX, t, 0, {nc, o, s})
                  : cmpbep_simp_build(shader, node->block, CMPBE_OP_MUX, t, 0, {o, nc, s});
}

/* The ITRUNC-to-32-bit pushes, applied while the result is such an ITRUNC. */
static cmpbep_node *cmpbepp_itrunc32_step(cmpbep_shader *shader, cmpbep_node *node)
{
    cmpbep_node *x = cmpbep_op0(node);
    cmpbep_block *b = node->block;
    if (!x)
        return node;
    auto trunc = [&](cmpbep_node *v) {
        return cmpbep_simp_build(shader, b, CMPBE_OP_ITRUNC, cmpbep_type_with_vector_size(node->type, cmpbep_lanes(v)),
                                 0, {v});
    };
    if (x->op == CMPBE_OP_SHL && cmpbep_has_operands(x, 2) && cmpbep_is_const(cmpbep_op1(x))) {
        const cmpbep_node *c = cmpbep_op1(x);
        for (uint32_t i = 0; i < cmpbep_lanes(c); ++i)
            if (cmpbep_node_const_lane_bits(c, i) > 31)
                return node;
        cmpbep_node *a = trunc(cmpbep_op0(x)), *s = a ? trunc(cmpbep_op1(x)) : nullptr;
        return s ? cmpbep_simp_build(shader, b, CMPBE_OP_SHL, node->type, 0, {a, s}) : nullptr;
    }
    if (x->op == CMPBE_OP_SWIZZLE && cmpbep_op0(x)) {
        cmpbep_node *y = cmpbep_op0(x);
        if (cmpbep_type_wider_than_register(y->type))
            return node;
        cmpbep_node *t = trunc(y);
        return t ? cmpbep_simp_swizzle(shader, b, node->type, x->attrs.swizzle, t, 1) : nullptr;
    }
    if ((x->op == CMPBE_OP_MUL || x->op == CMPBE_OP_ADD) && cmpbep_has_operands(x, 2)) {
        cmpbep_node *a = trunc(cmpbep_op0(x)), *c = a ? trunc(cmpbep_op1(x)) : nullptr;
        return c ? cmpbep_simp_build(shader, b, x->op, node->type, 0, {a, c}) : nullptr;
    }
    return node;
}

/* ZEXT(ADD(MUL(x, c1), c2)) with c2 below c1's lowest set bit: the ADD
 * cannot carry, so it widens as an OR would. */
static cmpbep_node *cmpbepp_zext_of_scaled_add(cmpbep_shader *shader, cmpbep_node *node, cmpbep_node *x)
{
    if (cmpbep_lanes(node) != 1 || !cmpbep_is(x, CMPBE_OP_ADD) || !cmpbep_has_operands(x, 2))
        return node;
    cmpbep_node *m = cmpbep_op0(x), *c2 = cmpbep_op1(x);
    if (!cmpbep_is(m, CMPBE_OP_MUL) || !cmpbep_has_operands(m, 2) || !cmpbep_is_const(c2) ||
        !cmpbep_is_const(cmpbep_op1(m)))
        return node;
    const uint64_t c1v = cmpbep_node_const_lane_bits(cmpbep_op1(m), 0), c2v = cmpbep_node_const_lane_bits(c2, 0);
    if (!c1v || c2v >= (c1v & (~c1v + 1)))
        return node;
    cmpbep_node *z = cmpbep_simp_build(shader, node->block, CMPBE_OP_ZEXT, node->type, 0, {m});
    cmpbep_node *k = z ? cmpbep_simp_const_bits(shader, node->block, node->type, c2v) : nullptr;
    return k ? cmpbep_simp_build(shader, node->block, CMPBE_OP_ADD, node->type, 0, {z, k}) : nullptr;
}

/* LD_UNIFORM read as 32-bit halves: the low half of each 64-bit lane. */
static cmpbep_node *cmpbepp_itrunc_uniform(cmpbep_shader *shader, cmpbep_node *node, cmpbep_node *x)
{
    const uint32_t n = cmpbep_lanes(x);
    if (n * 2 > 16)
        return node;
    const cmpbe_type t = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 2 * n);
    cmpbep_node *cast = cmpbep_simp_build(shader, node->block, CMPBE_OP_BITCAST, t, 0, {x});
    if (!cast)
        return nullptr;
    cmpbe_swizzle sel = cmpbep_swizzle_init();
    for (uint32_t i = 0; i < n; ++i)
        sel.lanes[i] = (uint8_t)(2 * i);
    return cmpbep_simp_swizzle(shader, node->block, node->type, sel, cast, 1);
}

cmpbep_node *cmpbep_rules_conversion(cmpbep_shader *shader, cmpbep_node *node)
{
    cmpbep_node *x = cmpbep_op0(node);
    if (!x || cmpbep_node_operand_count(node) != 1)
        return node;
    const cmpbe_op op = node->op;
    cmpbep_block *b = node->block;

    if (op == CMPBE_OP_FPEXT) {
        /* Rounding to the narrower format loses bits: dropping the round
         * trip is a re-association of precision, allowed only unsafely. */
        if (!cmpbep_unsafe_math(shader))
            return node;
        if (x->op == CMPBE_OP_FPTRUNC && cmpbep_op0(x) && cmpbep_op0(x)->type == node->type)
            return cmpbep_op0(x);
        if (x->op == CMPBE_OP_SWIZZLE && cmpbep_is(cmpbep_op0(x), CMPBE_OP_FPTRUNC)) {
            cmpbep_node *y = cmpbep_op0(cmpbep_op0(x));
            if (y && cmpbep_type_same_element(y->type, node->type))
                return cmpbep_simp_swizzle(shader, b, node->type, x->attrs.swizzle, y, 1);
        }
        return node;
    }
    if ((op == CMPBE_OP_FPTOSI || op == CMPBE_OP_FPTOUI) && node->attrs.words[0] == CMPBEP_ROUNDING_ZERO &&
        (x->op == CMPBE_OP_FLOOR || x->op == CMPBE_OP_CEIL) && cmpbep_op0(x))
        return cmpbep_simp_build(shader, b, op, node->type,
                                 x->op == CMPBE_OP_FLOOR ? CMPBEP_ROUNDING_DOWN : CMPBEP_ROUNDING_UP, {cmpbep_op0(x)});
    if (op == CMPBE_OP_ITRUNC && x->op == CMPBE_OP_OR && cmpbep_has_operands(x, 2)) {
        const uint32_t kept = cmpbep_width_bits(node);
        if (cmpbepp_low_bits_zero(cmpbep_op0(x), kept))
            return cmpbep_simp_build(shader, b, op, node->type, 0, {cmpbep_op1(x)});
        if (cmpbepp_low_bits_zero(cmpbep_op1(x), kept))
            return cmpbep_simp_build(shader, b, op, node->type, 0, {cmpbep_op0(x)});
    }
    if (op != CMPBE_OP_ITRUNC_SSAT && op != CMPBE_OP_ITRUNC_USAT && node->type == x->type)
        return x;
    if ((op == CMPBE_OP_ITRUNC && (x->op == CMPBE_OP_ZEXT || x->op == CMPBE_OP_SEXT)) ||
        (op == CMPBE_OP_BEXT && x->op == CMPBE_OP_BTRUNC) || (op == CMPBE_OP_BTRUNC && x->op == CMPBE_OP_BEXT) ||
        (op == CMPBE_OP_FPTRUNC && x->op == CMPBE_OP_FPEXT)) {
        cmpbep_node *y = cmpbep_op0(x);
        if (y && y->type == node->type)
            return y;
    }
    if (op == CMPBE_OP_ITRUNC_KEEPHI)
        return x->op == CMPBE_OP_ZEXT ? cmpbep_simp_const_zero(shader, b, node->type) : node;
    if (op == CMPBE_OP_ITRUNC && (x->op == CMPBE_OP_ASHR || x->op == CMPBE_OP_LSHR) && cmpbep_has_operands(x, 2) &&
        cmpbep_size(node) + 1 == cmpbep_size(x) && cmpbep_size(x) >= CMPBEP_SIZE_CODE_16 &&
        cmpbep_is_const(cmpbep_op1(x)) && cmpbep_node_is_const_bits(cmpbep_op1(x), cmpbep_width_bits(x) / 2))
        return cmpbep_simp_build(shader, b, CMPBE_OP_ITRUNC_KEEPHI, node->type, 0, {cmpbep_op0(x)});
    if ((op == CMPBE_OP_BEXT || op == CMPBE_OP_BTRUNC) && !cmpbep_builder_marker(shader))
        return cmpbepp_resize_mux(shader, node, x);
    if (op == CMPBE_OP_ITRUNC && cmpbep_size(node) == CMPBEP_SIZE_CODE_32) {
        if (x->op == CMPBE_OP_LD_UNIFORM && cmpbep_size(x) == CMPBEP_SIZE_CODE_64 &&
            cmpbep_lanes(x) == cmpbep_lanes(node))
            return cmpbepp_itrunc_uniform(shader, node, x);
        cmpbep_node *r = node;
        while (r && r->op == CMPBE_OP_ITRUNC && cmpbep_size(r) == CMPBEP_SIZE_CODE_32) {
            cmpbep_node *next = cmpbepp_itrunc32_step(shader, r);
            if (next == r)
                break;
            r = next;
        }
        return r;
    }
    if (op == CMPBE_OP_ZEXT)
        return cmpbepp_zext_of_scaled_add(shader, node, x);
    if (op == CMPBE_OP_BTOI && !shader->late_expansion && cmpbepp_is_bool_resize(x) && cmpbep_op0(x))
        return cmpbep_simp_build(shader, b, CMPBE_OP_BTOI, node->type, 0, {cmpbep_op0(x)});
    return node;
}

/* ---- Canonical operand order ------------------------------------------------------------------------------------ */

static constexpr int cmpbepp_is_commutative(cmpbe_op op)
{
    switch (op) {
    case CMPBE_OP_ADD: case CMPBE_OP_FADD: case CMPBE_OP_FMUL: case CMPBE_OP_FMULN: case CMPBE_OP_MUL:
    case CMPBE_OP_AND: case CMPBE_OP_NAND: case CMPBE_OP_NOR: case CMPBE_OP_OR: case CMPBE_OP_XNOR:
    case CMPBE_OP_XOR: case CMPBE_OP_SABSDIFF: case CMPBE_OP_SAVG: case CMPBE_OP_SAVGR: case CMPBE_OP_SMAX:
    case CMPBE_OP_SMIN: case CMPBE_OP_SSATADD: case CMPBE_OP_UABSDIFF: case CMPBE_OP_UAVG: case CMPBE_OP_UAVGR:
    case CMPBE_OP_UMAX: case CMPBE_OP_UMIN: case CMPBE_OP_USATADD: case CMPBE_OP_FMAX: case CMPBE_OP_FMAX_NAN:
    case CMPBE_OP_FMIN: case CMPBE_OP_FMIN_NAN: case CMPBE_OP_DOT3R: case CMPBE_OP_FWMUL: case CMPBE_OP_SWMUL:
    case CMPBE_OP_UWMUL:
        return 1;
    default:
        return 0;
    }
}

static int cmpbepp_is_float_min_max(cmpbe_op op)
{
    return op == CMPBE_OP_FMAX || op == CMPBE_OP_FMIN || op == CMPBE_OP_FMAX_NAN || op == CMPBE_OP_FMIN_NAN;
}

/* The GPU's float min and max pick between -0.0 and +0.0 by operand
 * position: with signed zeros their operands may not move past a zero. */
static int cmpbepp_zero_order_matters(const cmpbep_shader *shader, cmpbe_op op, const cmpbep_node *c)
{
    if (!cmpbepp_is_float_min_max(op) || !cmpbep_signed_zeros(shader))
        return 0;
    for (uint32_t i = 0; i < cmpbep_lanes(c); ++i)
        if (cmpbep_node_const_lane_double(c, i) == 0.0)
            return 1;
    return 0;
}

static constexpr int cmpbepp_is_compare(cmpbe_op op)
{
    return (op >= CMPBE_OP_BCMP && op <= CMPBE_OP_BCMP_ANY_2H) || (op >= CMPBE_OP_FCMP && op <= CMPBE_OP_ICMP_ANY_2H);
}

/* Whether the operands swap places, and the attribute word the swapped
 * node gets, for a node whose operand 0 is the constant o.a (o as the
 * dispatcher reads it). */
static int cmpbepp_swaps_constant_left(const cmpbep_shader *shader, const cmpbep_node *node,
                                       const cmpbep_rule_operands &o, uint32_t *attribute)
{
    if (!cmpbep_rule_has_two(node, o))
        return 0;
    cmpbep_node *a = o.a, *c = o.b;
    if (cmpbep_is_const(c) || cmpbepp_zero_order_matters(shader, node->op, a))
        return 0;
    *attribute = node->attrs.words[0];
    if (cmpbepp_is_compare(node->op)) {
        *attribute = cmpbep_cond_swap(*attribute);
        if (*attribute == CMPBEP_COND_NONE)
            return 0;
    } else if (!cmpbepp_is_commutative(node->op)) {
        return 0;
    }
    return !(node->op == CMPBE_OP_ADD && cmpbep_kind(node) == CMPBEP_TYPE_KIND_POINTER &&
             cmpbep_kind(a) == CMPBEP_TYPE_KIND_POINTER && cmpbep_kind(c) != CMPBEP_TYPE_KIND_POINTER);
}

cmpbep_node *cmpbep_canonicalize_operands(cmpbep_shader *shader, cmpbep_node *node)
{
    /* Most nodes have no constant on the left: that test goes first. */
    cmpbep_node *a = cmpbep_op0(node);
    uint32_t attribute;
    if (!cmpbep_is_const(a) || !cmpbepp_swaps_constant_left(shader, node, {a, cmpbep_op1(node), 0}, &attribute))
        return node;
    return cmpbep_simp_make(node->block, node->op, node->type, attribute, {cmpbep_op1(node), cmpbep_op0(node)});
}

/* ---- Constant re-association -------------------------------------------------------------------------------------- */

/* Whether constants re-associate over the op: 1 always, 2 with unsafe
 * math only (float sums and products), 0 never. */
static constexpr uint32_t cmpbepp_reassociation(cmpbe_op op)
{
    switch (op) {
    case CMPBE_OP_ADD: case CMPBE_OP_MUL: case CMPBE_OP_AND: case CMPBE_OP_OR: case CMPBE_OP_XOR:
    case CMPBE_OP_SMAX: case CMPBE_OP_SMIN: case CMPBE_OP_UMAX: case CMPBE_OP_UMIN: case CMPBE_OP_FMAX:
    case CMPBE_OP_FMAX_NAN: case CMPBE_OP_FMIN: case CMPBE_OP_FMIN_NAN:
        return 1;
    case CMPBE_OP_FADD: case CMPBE_OP_FMUL: case CMPBE_OP_FMULN:
        return 2;
    default:
        return 0;
    }
}

/* The rule table: one row per op, read once per node in place of a switch
 * per question. */
enum : uint8_t {
    CMPBEPP_FAMILY_NONE,
    CMPBEPP_FAMILY_FLOAT,
    CMPBEPP_FAMILY_INTEGER,
    CMPBEPP_FAMILY_BITWISE,
    CMPBEPP_FAMILY_COMPARE,
    CMPBEPP_FAMILY_LANES,
    CMPBEPP_ROW_FAMILY = 7,        /* the family's bits */
    CMPBEPP_ROW_REASSOCIATES = 8,  /* constants re-associate over the op */
    CMPBEPP_ROW_UNSAFE_ONLY = 16,  /* ... with unsafe math only */
    CMPBEPP_ROW_UNDEF = 32,        /* an UNDEF operand makes the node UNDEF */
    CMPBEPP_ROW_NO_RULES = 64,     /* no phase has anything for the op (unless it is a conversion) */
    CMPBEPP_ROW_BUILT_AS_IS = 128, /* no phase has anything for a node being built */
};

static constexpr uint8_t cmpbepp_family_code(cmpbe_op op)
{
    switch (op) {
    case CMPBE_OP_FADD: case CMPBE_OP_FMUL: case CMPBE_OP_FMULN: case CMPBE_OP_FWMUL: case CMPBE_OP_FNEG:
    case CMPBE_OP_FRCP: case CMPBE_OP_FDIV: case CMPBE_OP_FMA: case CMPBE_OP_FMA_DOWN: case CMPBE_OP_FMA_TRUNC:
    case CMPBE_OP_FMA_UP: case CMPBE_OP_FMAX: case CMPBE_OP_FMIN: case CMPBE_OP_CEIL: case CMPBE_OP_FLOOR:
    case CMPBE_OP_ROUND: case CMPBE_OP_TRUNC: case CMPBE_OP_FCLAMP_0_1: case CMPBE_OP_FCLAMP_0_INF:
    case CMPBE_OP_FCLAMP_M1_1: case CMPBE_OP_FABS: case CMPBE_OP_SIGN: case CMPBE_OP_POW: case CMPBE_OP_POWR:
    case CMPBE_OP_POWN: case CMPBE_OP_DOT:
        return CMPBEPP_FAMILY_FLOAT;
    case CMPBE_OP_ADD: case CMPBE_OP_SUB: case CMPBE_OP_MUL: case CMPBE_OP_SWMUL: case CMPBE_OP_UWMUL:
    case CMPBE_OP_SDIV: case CMPBE_OP_UDIV: case CMPBE_OP_ASHR: case CMPBE_OP_LSHR: case CMPBE_OP_SHL:
    case CMPBE_OP_SSATADD: case CMPBE_OP_USATADD: case CMPBE_OP_SSATSUB: case CMPBE_OP_USATSUB: case CMPBE_OP_UMAX:
    case CMPBE_OP_UMIN: case CMPBE_OP_INDEX:
        return CMPBEPP_FAMILY_INTEGER;
    case CMPBE_OP_AND: case CMPBE_OP_ANDN: case CMPBE_OP_OR: case CMPBE_OP_ORN: case CMPBE_OP_XOR:
    case CMPBE_OP_XNOR: case CMPBE_OP_NAND: case CMPBE_OP_NOR:
        return CMPBEPP_FAMILY_BITWISE;
    case CMPBE_OP_MUX:
        return CMPBEPP_FAMILY_COMPARE;
    case CMPBE_OP_SWIZZLE: case CMPBE_OP_VECTOR_COMBINE: case CMPBE_OP_SUBVECTOR_UPDATE: case CMPBE_OP_BITCAST:
    case CMPBE_OP_MOVDY: case CMPBE_OP_MOVDZ: case CMPBE_OP_MOVDW: case CMPBE_OP_LOAD: case CMPBE_OP_STORE:
        return CMPBEPP_FAMILY_LANES;
    default:
        return cmpbepp_is_compare(op) ? CMPBEPP_FAMILY_COMPARE : CMPBEPP_FAMILY_NONE;
    }
}

struct cmpbepp_rule_table {
    uint8_t row[CMPBE_OP_COUNT];
};

static constexpr cmpbepp_rule_table cmpbepp_make_rule_table()
{
    cmpbepp_rule_table t{};
    for (uint32_t op = 0; op < CMPBE_OP_COUNT; ++op) {
        const uint32_t reassociation = cmpbepp_reassociation(op);
        t.row[op] = (uint8_t)((op <= CMPBEP_FOLD_LAST_OP ? cmpbepp_family_code(op) : (uint8_t)CMPBEPP_FAMILY_NONE) |
                              (reassociation ? (uint32_t)CMPBEPP_ROW_REASSOCIATES : 0u) |
                              (reassociation == 2 ? (uint32_t)CMPBEPP_ROW_UNSAFE_ONLY : 0u) |
                              (op == CMPBE_OP_BITCAST || op == CMPBE_OP_FCLAMP || op == CMPBE_OP_SWIZZLE
                                   ? (uint32_t)CMPBEPP_ROW_UNDEF
                                   : 0u));
        /* No UNDEF rule, no operand order, no re-association, no family:
         * the rules give such a node back as it is. */
        if (!(t.row[op] & (CMPBEPP_ROW_FAMILY | CMPBEPP_ROW_REASSOCIATES | CMPBEPP_ROW_UNDEF)) &&
            !cmpbepp_is_commutative(op) && !cmpbepp_is_compare(op))
            t.row[op] |= CMPBEPP_ROW_NO_RULES;
    }
    /* A negation's rules wait until a pass revisits it (the builder marker
     * is clear then), and it takes part in no other phase. */
    t.row[CMPBE_OP_FNEG] |= CMPBEPP_ROW_BUILT_AS_IS;
    return t;
}

static constexpr cmpbepp_rule_table cmpbepp_rules = cmpbepp_make_rule_table();
static_assert(cmpbepp_rules.row[CMPBE_OP_FADD] ==
                  (CMPBEPP_FAMILY_FLOAT | CMPBEPP_ROW_REASSOCIATES | CMPBEPP_ROW_UNSAFE_ONLY),
              "float sums re-associate with unsafe math only");
static_assert(cmpbepp_rules.row[CMPBE_OP_XOR] == (CMPBEPP_FAMILY_BITWISE | CMPBEPP_ROW_REASSOCIATES),
              "XOR is bitwise and re-associates");
static_assert(cmpbepp_rules.row[CMPBE_OP_ICMP] == CMPBEPP_FAMILY_COMPARE, "comparisons take the compare rules");
static_assert(cmpbepp_rules.row[CMPBE_OP_SWIZZLE] == (CMPBEPP_FAMILY_LANES | CMPBEPP_ROW_UNDEF),
              "a swizzle of UNDEF is UNDEF");
static_assert(cmpbepp_rules.row[CMPBE_OP_SMIN] == CMPBEPP_ROW_REASSOCIATES, "SMIN has no family");
static_assert(cmpbepp_rules.row[CMPBE_OP_RET] & CMPBEPP_ROW_NO_RULES, "no rule rewrites a return");
static_assert(!(cmpbepp_rules.row[CMPBE_OP_SSATSUB] & CMPBEPP_ROW_NO_RULES), "saturating sums have rules");
static_assert(!(cmpbepp_rules.row[CMPBE_OP_SAVG] & CMPBEPP_ROW_NO_RULES), "averages take constants on the right");

static uint32_t cmpbepp_rule_row(cmpbe_op op) { return op < CMPBE_OP_COUNT ? cmpbepp_rules.row[op] : 0u; }

/* op(op(y, c1) seen through swizzles (and, for the float sums and products
 * without signed zeros, negations), c2) → op(y, op(c2, c1)). For a node
 * whose op re-associates (its rule row given) and whose operand 1 is the
 * constant c2 = o.b, o as the dispatcher reads it. */
static cmpbep_node *cmpbepp_reassociate(cmpbep_shader *shader, cmpbep_node *node, uint32_t row,
                                        const cmpbep_rule_operands &o, int *in_place)
{
    if (((row & CMPBEPP_ROW_UNSAFE_ONLY) && !cmpbep_unsafe_math(shader)) || !cmpbep_rule_has_two(node, o))
        return node;
    cmpbep_node *c2 = o.b;
    const int through_neg = (node->op == CMPBE_OP_FADD || node->op == CMPBE_OP_FMUL || node->op == CMPBE_OP_FMULN) &&
                            !cmpbep_signed_zeros(shader);
    cmpbep_node *path[16];
    uint32_t depth = 0, negations = 0;
    cmpbep_node *x = o.a;
    while (x && depth < 16) {
        /* Only swizzles that move lanes: one that reads its operand's lanes
         * as another kind (a pointer's as integers) keeps the sums apart. */
        if (x->op == CMPBE_OP_SWIZZLE && cmpbep_op0(x) &&
            cmpbep_type_with_vector_size(x->type, 1) == cmpbep_type_with_vector_size(cmpbep_op0(x)->type, 1))
            path[depth++] = x;
        else if (through_neg && x->op == CMPBE_OP_FNEG)
            ++negations;
        else
            break;
        x = cmpbep_op0(x);
    }
    if (!x || x->op != node->op || !cmpbep_has_operands(x, 2) || !cmpbep_is_const(cmpbep_op1(x)))
        return node;
    cmpbep_node *y = cmpbep_op0(x), *c1 = cmpbep_op1(x);
    /* Pointer sums take offsets of either width: constants of two element
     * types do not combine. */
    if (cmpbep_type_with_vector_size(c1->type, 1) != cmpbep_type_with_vector_size(c2->type, 1))
        return node;
    if (cmpbepp_zero_order_matters(shader, node->op, c1) || cmpbepp_zero_order_matters(shader, node->op, c2))
        return node;
    cmpbep_block *b = node->block;
    /* Taken before anything is made after it: a node nothing refers to yet
     * becomes op(y, K) itself. */
    const int fresh = cmpbep_node_is_fresh(node);
    while (depth-- > 0) {
        const cmpbep_node *s = path[depth];
        y = cmpbep_simp_swizzle(shader, b, cmpbep_type_with_vector_size(y->type, cmpbep_lanes(s)), s->attrs.swizzle,
                                y, 1);
        c1 = y ? cmpbep_simp_swizzle(shader, b, cmpbep_type_with_vector_size(c1->type, cmpbep_lanes(s)),
                                     s->attrs.swizzle, c1, 1)
               : nullptr;
        if (!c1)
            return nullptr;
    }
    if (negations & 1) {
        c1 = cmpbep_simp_build(shader, b, CMPBE_OP_FNEG, c1->type, 0, {c1});
        if (c1 && node->op == CMPBE_OP_FADD)
            y = cmpbep_simp_build(shader, b, CMPBE_OP_FNEG, y->type, 0, {y});
        if (!c1 || !y)
            return nullptr;
    }
    const uint32_t attribute = node->attrs.words[0];
    cmpbep_node *k = cmpbep_simp_build(shader, b, node->op, c2->type, attribute, {c2, c1});
    if (k && fresh) {
        cmpbep_node_remake_fresh_pair(node, node->op, y, k);
        node->attrs.words[0] = attribute;
        *in_place = 1;
        return cmpbep_simplify_node(shader, node);
    }
    return k ? cmpbep_simp_build(shader, b, node->op, node->type, attribute, {y, k}) : nullptr;
}

/* ---- Dispatch ---------------------------------------------------------------------------------------------------- */

typedef cmpbep_node *(*cmpbepp_family_fn)(cmpbep_shader *, cmpbep_node *, const cmpbep_rule_operands &);

/* By family code. */
static const cmpbepp_family_fn cmpbepp_families[] = {
    nullptr, cmpbep_rules_float, cmpbep_rules_integer, cmpbep_rules_bitwise, cmpbep_rules_compare, cmpbep_rules_lanes,
};
static_assert(sizeof(cmpbepp_families) / sizeof(cmpbepp_families[0]) == CMPBEPP_FAMILY_LANES + 1,
              "a rule family per code");

/* Operands 0 and 1 (null where missing), each the first edge of its index
 * as cmpbep_node_get_operand finds it. A node as built lists operand 1,
 * then operand 0: that list is read without a search. */
static inline cmpbep_rule_operands cmpbepp_first_operands(const cmpbep_node *node)
{
    const cmpbep_graph_edge *e1 = node->operands;
    const cmpbep_graph_edge *e0 = e1 ? e1->next_to : nullptr;
    if (e0 && !e0->next_to) {
        const cmpbep_node_edge *n1 = reinterpret_cast<const cmpbep_node_edge *>(e1);
        const cmpbep_node_edge *n0 = reinterpret_cast<const cmpbep_node_edge *>(e0);
        if (n1->form == CMPBEP_EDGE_OPERAND && n1->index == 1 && n0->form == CMPBEP_EDGE_OPERAND && n0->index == 0)
            return {cmpbep_edge_from(e0), cmpbep_edge_from(e1), 1};
    }
    return {cmpbep_op0(node), cmpbep_op1(node), 0};
}

cmpbep_node *cmpbep_simplify_node_rules(cmpbep_shader *shader, cmpbep_node *node)
{
    const uint32_t row = cmpbepp_rule_row(node->op);
    /* Turned away before anything is read of the node's operands. */
    if ((row & CMPBEPP_ROW_BUILT_AS_IS) && cmpbep_builder_marker(shader))
        return node;
    const int conversion = cmpbep_node_is_conversion(node);
    if ((row & CMPBEPP_ROW_NO_RULES) && !conversion)
        return node;
    if ((conversion || (row & CMPBEPP_ROW_UNDEF)) && cmpbepp_has_undef_operand(node))
        return cmpbep_node_new_op0(shader, node->block, CMPBE_OP_UNDEF, node->type);
    if (conversion)
        return cmpbep_rules_conversion(shader, node);
    /* Both the swap and the re-association start from a constant operand
     * (0 and 1): read once here, most nodes have neither and skip both. */
    cmpbep_rule_operands o = cmpbepp_first_operands(node);
    /* A swapped node has its constant on the right, so one swap is all
     * there is; a node nothing refers to yet swaps in place. */
    uint32_t attribute;
    if (cmpbep_is_const(o.a) && cmpbepp_swaps_constant_left(shader, node, o, &attribute)) {
        if (cmpbep_node_is_fresh(node)) {
            cmpbep_node_swap_fresh_operands(node, attribute);
        } else {
            node = cmpbep_simp_make(node->block, node->op, node->type, attribute, {o.b, o.a});
            if (!node)
                return nullptr;
        }
        /* Either way the node has exactly the two operands now. */
        o = {o.b, o.a, 1};
    }
    if ((row & CMPBEPP_ROW_REASSOCIATES) && cmpbep_is_const(o.b)) {
        /* A node re-associated in place was simplified as its new self. */
        int in_place = 0;
        cmpbep_node *r = cmpbepp_reassociate(shader, node, row, o, &in_place);
        if (r != node || in_place)
            return r;
    }
    /* A swap keeps the op, so the row read above still holds. */
    cmpbepp_family_fn family = cmpbepp_families[row & CMPBEPP_ROW_FAMILY];
    return family ? family(shader, node, o) : node;
}
