/* Node expansion: composite operations rebuilt from primitive ones, so the
 * folder, the rules and the lowering only ever see the primitive forms.
 * Every step is simplified as it is built unless said otherwise. */
#include "cmpbe/passes/src/zuno_cmpbe_passes_simplify_priv.h"

namespace {

/* The node being expanded and where its steps go. */
struct cmpbepp_expansion {
    cmpbep_shader *shader;
    cmpbep_node *node;
    cmpbep_block *block;
    cmpbe_type type; /* T */
    uint32_t size;   /* s */
    uint32_t lanes;  /* n */

    cmpbep_node *op(cmpbe_op o, cmpbe_type t, std::initializer_list<cmpbep_node *> ops, uint32_t attribute = 0)
    {
        return cmpbep_simp_build(shader, block, o, t, attribute, ops);
    }
    cmpbep_node *made(cmpbe_op o, cmpbe_type t, std::initializer_list<cmpbep_node *> ops, uint32_t attribute = 0)
    {
        return cmpbep_simp_make(block, o, t, attribute, ops);
    }
    /* A float constant of T's element size with `count` lanes. */
    cmpbep_node *fconst(double v, uint32_t count)
    {
        return cmpbep_node_new_const_float(shader, block, count, size, v);
    }
    /* The value with `count` lanes: itself, or lane 0 repeated. */
    cmpbep_node *resize(cmpbep_node *x, uint32_t count)
    {
        if (!x || cmpbep_lanes(x) == count)
            return x;
        cmpbe_swizzle sel = cmpbep_swizzle_init();
        for (uint32_t i = 0; i < count && i < 16; ++i)
            sel.lanes[i] = 0;
        return cmpbep_simp_swizzle(shader, block, cmpbep_type_with_vector_size(x->type, count), sel, x, 1);
    }
    /* SWIZZLE of x to the lanes given, typed with x's element and their count. */
    cmpbep_node *pick(cmpbep_node *x, std::initializer_list<uint8_t> lanes)
    {
        if (!x)
            return nullptr;
        cmpbe_swizzle sel = cmpbep_swizzle_init();
        uint32_t i = 0;
        for (uint8_t l : lanes)
            sel.lanes[i++] = l;
        return cmpbep_simp_swizzle(shader, block, cmpbep_type_with_vector_size(x->type, i), sel, x, 1);
    }
    cmpbe_type bool_type(uint32_t count) const { return cmpbep_type_make(CMPBEP_TYPE_KIND_BOOL, size, count); }
    cmpbe_type float_type(uint32_t code, uint32_t count) const
    {
        return cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, code, count);
    }
};

cmpbep_node *cmpbepp_expand_smoothstep(cmpbepp_expansion &e, cmpbep_node *e0, cmpbep_node *e1, cmpbep_node *x)
{
    if (e.lanes > cmpbep_lanes(e0)) {
        e0 = e.resize(e0, e.lanes);
        e1 = e.resize(e1, e.lanes);
    }
    cmpbep_node *a = e.op(CMPBE_OP_FSUB, e.type, {x, e0});
    cmpbep_node *b = a && e0 ? e.op(CMPBE_OP_FSUB, e0->type, {e1, e0}) : nullptr;
    if (!b)
        return nullptr;
    /* The division runs one size up and rounds back to nearest even; a
     * 64-bit element has no wider format and divides as it is. */
    cmpbep_node *t;
    if (e.size < CMPBEP_SIZE_CODE_64) {
        cmpbep_node *aw = e.op(CMPBE_OP_FPEXT, cmpbep_type_with_element_size(a->type, e.size + 1), {a});
        cmpbep_node *bw = aw ? e.op(CMPBE_OP_FPEXT, cmpbep_type_with_element_size(b->type, e.size + 1), {b}) : nullptr;
        cmpbep_node *q = bw ? e.op(CMPBE_OP_FDIV_FAST, aw->type, {aw, bw}) : nullptr;
        t = q ? e.op(CMPBE_OP_FPTRUNC, e.type, {q}, CMPBEP_ROUNDING_NEAREST) : nullptr;
    } else {
        t = e.op(CMPBE_OP_FDIV_FAST, e.type, {a, b});
    }
    cmpbep_node *lo = t ? e.fconst(0.0, e.lanes) : nullptr;
    cmpbep_node *hi = lo ? e.fconst(1.0, e.lanes) : nullptr;
    cmpbep_node *c = hi ? e.op(CMPBE_OP_FCLAMP, e.type, {t, lo, hi}) : nullptr;
    cmpbep_node *two = c ? e.fconst(2.0, e.lanes) : nullptr;
    cmpbep_node *c2 = two ? e.op(CMPBE_OP_FMUL, e.type, {c, two}) : nullptr;
    cmpbep_node *three = c2 ? e.fconst(3.0, e.lanes) : nullptr;
    cmpbep_node *u = three ? e.op(CMPBE_OP_FSUB, e.type, {three, c2}) : nullptr;
    cmpbep_node *cc = u ? e.op(CMPBE_OP_FMUL, e.type, {c, c}) : nullptr;
    return cc ? e.op(CMPBE_OP_FMUL, e.type, {cc, u}) : nullptr;
}

cmpbep_node *cmpbepp_expand_refract(cmpbepp_expansion &e, cmpbep_node *i, cmpbep_node *n, cmpbep_node *eta)
{
    const cmpbe_type st = eta->type;
    cmpbep_node *d = e.op(CMPBE_OP_DOT, st, {n, i});
    cmpbep_node *d2 = d ? e.op(CMPBE_OP_FMUL, st, {d, d}) : nullptr;
    cmpbep_node *e2 = d2 ? e.op(CMPBE_OP_FMUL, st, {eta, eta}) : nullptr;
    cmpbep_node *one = e2 ? e.fconst(1.0, 1) : nullptr;
    cmpbep_node *s = one ? e.op(CMPBE_OP_FSUB, st, {one, d2}) : nullptr;
    cmpbep_node *m = s ? e.op(CMPBE_OP_FMUL, st, {s, e2}) : nullptr;
    cmpbep_node *k = m ? e.op(CMPBE_OP_FSUB, st, {one, m}) : nullptr;
    cmpbep_node *zero = k ? e.fconst(0.0, 1) : nullptr;
    cmpbep_node *c = zero ? e.op(CMPBE_OP_FCMP, e.bool_type(1), {k, zero}, CMPBEP_COND_OLT) : nullptr;
    cmpbep_node *cv = c ? cmpbep_convert_bool_to_type(e.shader, e.block, c, e.type) : nullptr;
    cmpbep_node *r1 = cv ? e.op(CMPBE_OP_SQRT_FAST, st, {k}) : nullptr;
    cmpbep_node *de = r1 ? e.op(CMPBE_OP_FMUL, st, {d, eta}) : nullptr;
    cmpbep_node *t = de ? e.op(CMPBE_OP_FADD, st, {r1, de}) : nullptr;
    cmpbep_node *ie = t ? e.op(CMPBE_OP_FMUL, e.type, {i, e.resize(eta, e.lanes)}) : nullptr;
    cmpbep_node *nt = ie ? e.op(CMPBE_OP_FMUL, e.type, {n, e.resize(t, e.lanes)}) : nullptr;
    cmpbep_node *v = nt ? e.op(CMPBE_OP_FSUB, e.type, {ie, nt}) : nullptr;
    cmpbep_node *z = v ? e.fconst(0.0, e.lanes) : nullptr;
    return z ? e.op(CMPBE_OP_MUX, e.type, {z, v, cv}) : nullptr;
}

cmpbep_node *cmpbepp_expand_cross(cmpbepp_expansion &e, cmpbep_node *a, cmpbep_node *b)
{
    if (e.size != CMPBEP_SIZE_CODE_16) {
        /* The products take the CROSS node's operand places as they are
         * built, so nothing but the new nodes keeps a and b alive. */
        cmpbep_node *p0 = e.op(CMPBE_OP_FMUL, e.type, {e.pick(a, {1, 2, 0}), e.pick(b, {2, 0, 1})});
        if (!p0)
            return nullptr;
        cmpbep_node_replace_operand(e.node, 0, p0);
        cmpbep_node *p1 = e.op(CMPBE_OP_FMUL, e.type, {e.pick(a, {2, 0, 1}), e.pick(b, {1, 2, 0})});
        if (!p1)
            return nullptr;
        cmpbep_node_replace_operand(e.node, 1, p1);
        return e.op(CMPBE_OP_FSUB, e.type, {p0, p1});
    }
    const cmpbe_type h1 = e.float_type(CMPBEP_SIZE_CODE_16, 1), h2 = e.float_type(CMPBEP_SIZE_CODE_16, 2);
    cmpbep_node *A = e.pick(a, {0, 1}), *B = e.pick(b, {1, 0}), *A2 = e.pick(a, {1, 0});
    cmpbep_node *P = A && B && A2 ? e.made(CMPBE_OP_FMUL, h2, {A, B}) : nullptr;
    cmpbep_node *z = P ? e.made(CMPBE_OP_FSUB, h1, {e.pick(P, {0}), e.pick(P, {1})}) : nullptr;
    cmpbep_node *Q1 = z ? e.op(CMPBE_OP_FMUL, h2, {e.pick(a, {2, 2}), B}) : nullptr;
    cmpbep_node *Q2 = Q1 ? e.op(CMPBE_OP_FMUL, h2, {e.pick(b, {2, 2}), A2}) : nullptr;
    cmpbep_node *R = Q2 ? e.op(CMPBE_OP_FSUB, h2, {Q2, Q1}) : nullptr;
    cmpbep_node *NR = R ? e.op(CMPBE_OP_FNEG, h2, {R}) : nullptr;
    if (!NR)
        return nullptr;
    const uint8_t u = CMPBEP_SWIZZLE_UNUSED;
    cmpbep_node *parts[3] = {e.pick(R, {0, u, u}), e.pick(NR, {u, 1, u}), e.pick(z, {u, u, 0})};
    if (!parts[0] || !parts[1] || !parts[2])
        return nullptr;
    int8_t map[16];
    for (int i = 0; i < 16; ++i)
        map[i] = i < 3 ? (int8_t)i : (int8_t)-1;
    return cmpbep_simp_combine(e.shader, e.block, e.type, map, 3, parts, 1);
}

/* ACOS, ASIN, ATAN and ATAN2 of 16-bit floats run at 32 bits. */
cmpbep_node *cmpbepp_expand_widened(cmpbepp_expansion &e)
{
    if (e.size != CMPBEP_SIZE_CODE_16)
        return e.node;
    cmpbep_node *clone = cmpbep_node_clone(e.node);
    if (!clone)
        return nullptr;
    clone->type = cmpbep_type_with_element_size(e.type, CMPBEP_SIZE_CODE_32);
    for (uint32_t i = 0, count = cmpbep_node_operand_count(clone); i < count; ++i) {
        cmpbep_node *o = cmpbep_node_get_operand(clone, i);
        cmpbep_node *w = o ? e.op(CMPBE_OP_FPEXT, cmpbep_type_with_element_size(o->type, CMPBEP_SIZE_CODE_32), {o})
                           : nullptr;
        if (!w)
            return nullptr;
        cmpbep_node_replace_operand(clone, i, w);
    }
    cmpbep_node *r = cmpbep_simplify_node(e.shader, clone);
    return r ? e.op(CMPBE_OP_FPTRUNC, e.type, {r}, CMPBEP_ROUNDING_NEAREST) : nullptr;
}

/* Whether the folder negates the constant: 16-, 32- or 64-bit lanes, no
 * more than it folds, each lane held in the data. */
int cmpbepp_folds_negated(const cmpbep_node *b)
{
    const uint32_t code = cmpbep_size(b), n = cmpbep_lanes(b);
    return cmpbep_is_const(b) && code >= CMPBEP_SIZE_CODE_16 && code <= CMPBEP_SIZE_CODE_64 && n >= 1 &&
           n <= CMPBEP_FOLD_MAX_LANES && b->attrs.constant.lanes && b->attrs.constant.bytes >= (uint64_t)n << code;
}

/* FNEG(b) of such a constant as the folder makes it, each lane's sign bit
 * flipped, built as the constant at once: an FNEG would only be made to be
 * folded into it. The ids the FNEG, its operand edge and its fold took are
 * taken too, so later ids do not move. */
cmpbep_node *cmpbepp_negated_constant(cmpbepp_expansion &e, const cmpbep_node *b)
{
    const uint32_t n = cmpbep_lanes(b);
    const uint64_t sign = 1ull << (cmpbep_width_bits(b) - 1);
    uint64_t lanes[CMPBEP_FOLD_MAX_LANES];
    for (uint32_t i = 0; i < n; ++i)
        lanes[i] = cmpbep_node_const_lane_bits(b, i) ^ sign;
    cmpbep_graph *g = cmpbep_node_function(e.node)->nodes;
    cmpbep_graph_next_id(g);
    ++*g->edge_counter;
    return cmpbep_simp_const_lanes(e.shader, e.block, b->type, lanes);
}

/* op(a, b) → outer(a, inner(b)), the two-operand expansions (FSUB, and
 * FDIV_FAST). A node nothing refers to yet becomes the outer node in place,
 * with the ids a new one would have had, and is simplified as that node
 * would have been: a subtraction in a fresh build leaves no dead node. */
cmpbep_node *cmpbepp_expand_second_operand(cmpbepp_expansion &e, cmpbe_op inner, cmpbe_op outer)
{
    /* Taken before the inner node is made after it. */
    const int fresh = cmpbep_node_is_fresh(e.node);
    cmpbep_node *b = cmpbep_op1(e.node);
    cmpbep_node *m = inner == CMPBE_OP_FNEG && cmpbepp_folds_negated(b) ? cmpbepp_negated_constant(e, b)
                                                                         : e.op(inner, b->type, {b});
    if (!m)
        return nullptr;
    if (!fresh)
        return e.op(outer, e.type, {cmpbep_op0(e.node), m});
    return cmpbep_node_remake_fresh(e.node, outer, m) ? cmpbep_simplify_node(e.shader, e.node) : nullptr;
}

} // namespace

cmpbep_node *cmpbep_expand_node(cmpbep_shader *shader, cmpbep_node *node)
{
    if (!cmpbep_op_expands(node->op))
        return node;
    cmpbepp_expansion e{shader, node, node->block, node->type, cmpbep_size(node), cmpbep_lanes(node)};
    cmpbep_node *a = cmpbep_op0(node), *b = cmpbep_op1(node), *c = cmpbep_op2(node);
    const uint32_t count = cmpbep_node_operand_count(node);
    /* A node whose operands do not fit its op is left to the later stages. */
    auto takes = [&](uint32_t k) { return count == k && (k < 1 || a) && (k < 2 || b) && (k < 3 || c); };
    switch (node->op) {
    case CMPBE_OP_FDIV_FAST: {
        if (!takes(2))
            return node;
        return cmpbepp_expand_second_operand(e, CMPBE_OP_FRCP, CMPBE_OP_FMUL);
    }
    case CMPBE_OP_FSUB: {
        if (!takes(2))
            return node;
        return cmpbepp_expand_second_operand(e, CMPBE_OP_FNEG, CMPBE_OP_FADD);
    }
    case CMPBE_OP_NEG: {
        if (!takes(1))
            return node;
        cmpbep_node *z = cmpbep_node_new_const_int(shader, e.block, 0, e.lanes, e.size);
        return z ? e.op(CMPBE_OP_SUB, e.type, {z, a}) : nullptr;
    }
    case CMPBE_OP_DEGREES:
    case CMPBE_OP_RADIANS: {
        if (!takes(1))
            return node;
        /* The binary32 values nearest 180/pi and pi/180, whatever the size. */
        cmpbep_node *k = e.fconst(node->op == CMPBE_OP_DEGREES ? 57.295780181884766 : 0.01745329238474369, e.lanes);
        return k ? e.op(CMPBE_OP_FMUL, e.type, {a, k}) : nullptr;
    }
    case CMPBE_OP_FMOD: {
        if (!takes(2))
            return node;
        cmpbep_node *q = e.op(CMPBE_OP_FDIV_FAST, e.type, {a, b});
        cmpbep_node *f = q ? e.op(CMPBE_OP_FLOOR, e.type, {q}) : nullptr;
        cmpbep_node *p = f ? e.op(CMPBE_OP_FMUL, e.type, {f, b}) : nullptr;
        return p ? e.op(CMPBE_OP_FSUB, e.type, {a, p}) : nullptr;
    }
    case CMPBE_OP_MIX: {
        if (!takes(3))
            return node;
        cmpbep_node *w = e.resize(c, e.lanes);
        cmpbep_node *d = w ? e.made(CMPBE_OP_FSUB, e.type, {b, a}) : nullptr;
        return d ? e.made(CMPBE_OP_KTN_FMA, e.type, {w, d, a}) : nullptr;
    }
    case CMPBE_OP_STEP: {
        if (!takes(2))
            return node;
        cmpbep_node *edge = cmpbep_lanes(a) != e.lanes ? e.resize(a, e.lanes) : a;
        cmpbep_node *cmp = edge ? e.op(CMPBE_OP_FCMP, e.bool_type(e.lanes), {b, edge}, CMPBEP_COND_OLT) : nullptr;
        cmpbep_node *nc = cmp ? e.op(CMPBE_OP_NAND, cmp->type, {cmp, cmp}) : nullptr;
        return nc ? e.op(CMPBE_OP_BTOFP, e.type, {nc}, CMPBEP_ROUNDING_NEAREST) : nullptr;
    }
    case CMPBE_OP_SMOOTHSTEP:
        return takes(3) ? cmpbepp_expand_smoothstep(e, a, b, c) : node;
    case CMPBE_OP_DISTANCE_FAST: {
        if (!takes(2))
            return node;
        cmpbep_node *d = e.op(CMPBE_OP_FSUB, a->type, {a, b});
        return d ? e.op(CMPBE_OP_LENGTH_FAST, e.type, {d}) : nullptr;
    }
    case CMPBE_OP_REFLECT: {
        if (!takes(2))
            return node;
        cmpbep_node *d = e.op(CMPBE_OP_DOT, cmpbep_type_with_vector_size(e.type, 1), {b, a});
        cmpbep_node *dn = d ? e.op(CMPBE_OP_FMUL, e.type, {e.resize(d, e.lanes), b}) : nullptr;
        cmpbep_node *two = dn ? e.fconst(2.0, e.lanes) : nullptr;
        cmpbep_node *m = two ? e.op(CMPBE_OP_FMUL, e.type, {dn, two}) : nullptr;
        return m ? e.op(CMPBE_OP_FSUB, e.type, {a, m}) : nullptr;
    }
    case CMPBE_OP_FACEFORWARD: {
        if (!takes(3))
            return node;
        cmpbep_node *d = e.op(CMPBE_OP_DOT, cmpbep_type_with_vector_size(e.type, 1), {c, b});
        cmpbep_node *zero = d ? e.fconst(0.0, 1) : nullptr;
        cmpbep_node *cmp = zero ? e.op(CMPBE_OP_FCMP, e.bool_type(1), {d, zero}, CMPBEP_COND_OLT) : nullptr;
        cmpbep_node *cv = cmp ? cmpbep_convert_bool_to_type(shader, e.block, cmp, e.type) : nullptr;
        cmpbep_node *m = cv ? e.op(CMPBE_OP_FNEG, e.type, {a}) : nullptr;
        return m ? e.op(CMPBE_OP_MUX, e.type, {a, m, cv}) : nullptr;
    }
    case CMPBE_OP_REFRACT:
        return takes(3) ? cmpbepp_expand_refract(e, a, b, c) : node;
    case CMPBE_OP_CROSS:
        return takes(2) && e.lanes == 3 ? cmpbepp_expand_cross(e, a, b) : node;
    case CMPBE_OP_ACOS:
    case CMPBE_OP_ASIN:
    case CMPBE_OP_ATAN:
        return takes(1) ? cmpbepp_expand_widened(e) : node;
    case CMPBE_OP_ATAN2:
        return takes(2) ? cmpbepp_expand_widened(e) : node;
    default:
        return node;
    }
}
