/* Lane-movement rules (SWIZZLE, VECTOR_COMBINE, SUBVECTOR_UPDATE), bit
 * casts, derivative reads of varyings, and loads and stores. After swizzle
 * legalisation no rule may make a lane pattern the hardware cannot move. */
#include <string.h>

#include "cmpbe/passes/src/zuno_cmpbe_passes_simplify_priv.h"

uint32_t cmpbep_log2_u64(uint64_t value)
{
    return value > 1 ? 63u - (uint32_t)__builtin_clzll(value) : 0u;
}

static int cmpbepp_legalized(const cmpbep_shader *shader)
{
    return cmpbep_ir_flags_test(shader, CMPBEP_IR_AFTER_LEGALIZE_SWIZZLE);
}

static int cmpbepp_pattern_ok(const cmpbep_shader *shader, cmpbe_swizzle sel, cmpbe_type type, uint32_t source_lanes)
{
    return !cmpbepp_legalized(shader) ||
           cmpbep_swizzle_pattern_supported(cmpbep_swizzle_low(sel), cmpbep_swizzle_high(sel), type, source_lanes);
}

/* Every used lane of the first n selects its own index. */
static int cmpbepp_selects_in_place(cmpbe_swizzle sel, uint32_t n)
{
    for (uint32_t i = 0; i < n && i < 16; ++i)
        if (sel.lanes[i] != CMPBEP_SWIZZLE_UNUSED && sel.lanes[i] != i)
            return 0;
    return 1;
}

/* Lane i of the result reads lane inner[outer[i]]. */
static cmpbe_swizzle cmpbepp_compose(cmpbe_swizzle outer, cmpbe_swizzle inner, uint32_t n)
{
    cmpbe_swizzle r = cmpbep_swizzle_init();
    for (uint32_t i = 0; i < n && i < 16; ++i)
        if (outer.lanes[i] != CMPBEP_SWIZZLE_UNUSED && outer.lanes[i] < 16)
            r.lanes[i] = inner.lanes[outer.lanes[i]];
    return r;
}

/* A SWIZZLE over a VECTOR_COMBINE that reads only lanes taken from one
 * CONSTANT or UNDEF operand: a SWIZZLE of that operand. */
static cmpbep_node *cmpbepp_select_operand(cmpbep_shader *shader, cmpbep_node *node, cmpbep_node *combine,
                                           cmpbe_type type)
{
    const cmpbe_swizzle sel = node->attrs.swizzle;
    const uint32_t n = cmpbep_lanes(node);
    int k = -1;
    for (uint32_t i = 0; i < n && i < 16; ++i) {
        const uint8_t l = sel.lanes[i];
        if (l == CMPBEP_SWIZZLE_UNUSED)
            continue;
        const int from = l < 16 ? combine->attrs.combine[l] : -1;
        if (from < 0 || (k >= 0 && from != k))
            return node;
        k = from;
    }
    cmpbep_node *o = k >= 0 ? cmpbep_node_get_operand(combine, (uint32_t)k) : nullptr;
    if (!o || (o->op != CMPBE_OP_CONSTANT && o->op != CMPBE_OP_UNDEF) || !cmpbep_type_same_element(o->type, type))
        return node;
    return cmpbep_simp_swizzle(shader, node->block, type, sel, o, 0);
}

/* One step of the SWIZZLE rule: a replacement (not yet simplified), or the
 * node. */
static cmpbep_node *cmpbepp_swizzle_step(cmpbep_shader *shader, cmpbep_node *node)
{
    cmpbep_node *x = cmpbep_op0(node);
    if (!x || cmpbep_node_operand_count(node) != 1)
        return node;
    cmpbep_block *b = node->block;
    const cmpbe_swizzle sel = node->attrs.swizzle;
    const uint32_t n = cmpbep_lanes(node), m = cmpbep_lanes(x);
    const int legal = cmpbepp_legalized(shader);
    if (n == m && node->type == x->type && cmpbepp_selects_in_place(sel, n))
        return x;
    if (x->op == CMPBE_OP_SWIZZLE && cmpbep_op0(x)) {
        cmpbep_node *y = cmpbep_op0(x);
        const cmpbe_swizzle comp = cmpbepp_compose(sel, x->attrs.swizzle, n);
        if (!cmpbepp_pattern_ok(shader, comp, node->type, cmpbep_lanes(y)))
            return node;
        if (n == cmpbep_lanes(y) && y->type == node->type && cmpbepp_selects_in_place(comp, n))
            return y;
        return cmpbep_simp_swizzle(shader, b, node->type, comp, y, 0);
    }
    const int same_size_cast = x->op == CMPBE_OP_BITCAST && cmpbep_op0(x) && cmpbep_size(cmpbep_op0(x)) == cmpbep_size(x);
    if ((cmpbep_node_is_conversion(x) || same_size_cast) && cmpbep_is(cmpbep_op0(x), CMPBE_OP_SWIZZLE) &&
        cmpbep_op0(cmpbep_op0(x))) {
        cmpbep_node *z = cmpbep_op0(x), *y = cmpbep_op0(z);
        const cmpbep_node *only = cmpbep_node_user_count(node) == 1 ? cmpbep_node_get_user(node, 0) : nullptr;
        const cmpbe_type t = cmpbep_type_with_vector_size(z->type, n);
        if (!(only && only->op == x->op) && !cmpbep_type_wider_than_register(t) && cmpbep_lanes(z) > n) {
            const cmpbe_swizzle comp = cmpbepp_compose(sel, z->attrs.swizzle, n);
            if (!cmpbepp_pattern_ok(shader, comp, t, cmpbep_lanes(y)))
                return node;
            cmpbep_node *src = n == cmpbep_lanes(y) && y->type == t && cmpbepp_selects_in_place(comp, n)
                                   ? y
                                   : cmpbep_simp_swizzle(shader, b, cmpbep_type_with_vector_size(y->type, n), comp, y, 1);
            return src ? cmpbep_simp_make(b, x->op, node->type, x->attrs.words[0], {src}) : nullptr;
        }
    }
    if (cmpbep_swizzle_is_empty(sel) || x->op == CMPBE_OP_UNDEF)
        return cmpbep_node_new_op0(shader, b, CMPBE_OP_UNDEF, node->type);
    if (!legal && (cmpbep_node_is_conversion(x) || same_size_cast) && cmpbep_is(cmpbep_op0(x), CMPBE_OP_VECTOR_COMBINE)) {
        cmpbep_node *v = cmpbep_op0(x);
        const cmpbe_type t = cmpbep_type_with_vector_size(v->type, n);
        if (!cmpbep_type_wider_than_register(t) && cmpbep_lanes(v) == m) {
            cmpbep_node *s = cmpbepp_select_operand(shader, node, v, t);
            if (s != node)
                return s ? cmpbep_simp_make(b, x->op, node->type, x->attrs.words[0], {s}) : nullptr;
        }
    }
    if (x->op == CMPBE_OP_VECTOR_COMBINE) {
        cmpbep_node *s = cmpbepp_select_operand(shader, node, x, node->type);
        if (s != node)
            return s;
        if (!legal && n <= m && node->type == x->type && cmpbepp_selects_in_place(sel, n))
            return x;
    }
    if (x->op == CMPBE_OP_BTRUNC && cmpbep_op0(x)) {
        cmpbep_node *y = cmpbep_op0(x);
        const uint32_t wn = cmpbep_width_bits(node), wy = cmpbep_width_bits(y);
        if (wy > wn && n * wn == cmpbep_lanes(y) * wy) {
            const uint32_t r = wy / wn;
            int repeats = 1;
            for (uint32_t i = 0; i < n && i < 16; ++i)
                repeats &= sel.lanes[i] == i / r;
            if (repeats)
                return cmpbep_simp_make(b, CMPBE_OP_BITCAST, node->type, 0, {y});
        }
    }
    return node;
}

cmpbep_node *cmpbep_simplify_swizzle(cmpbep_shader *shader, cmpbep_node *node)
{
    cmpbep_node *r = cmpbepp_swizzle_step(shader, node);
    if (!r || r == node)
        return r;
    if (!cmpbepp_legalized(shader))
        return cmpbep_simplify_node(shader, r);
    /* After legalisation each step is checked, so the rule runs on. */
    for (int steps = 0; r->op == CMPBE_OP_SWIZZLE && steps < 16; ++steps) {
        cmpbep_node *next = cmpbepp_swizzle_step(shader, r);
        if (!next)
            return nullptr;
        if (next == r)
            break;
        r = next;
    }
    return r;
}

static cmpbep_node *cmpbepp_combine(cmpbep_shader *shader, cmpbep_node *node)
{
    const uint32_t n = cmpbep_lanes(node), count = cmpbep_node_operand_count(node);
    if (cmpbep_type_wider_than_register(node->type) || n > 16 || !count || count > 16 || !cmpbep_has_operands(node, count))
        return node;
    cmpbep_block *b = node->block;
    int order[16], renumber[16];
    uint32_t used = 0;
    for (uint32_t i = 0; i < 16; ++i)
        renumber[i] = -1;
    for (uint32_t i = 0; i < n; ++i) {
        const int k = node->attrs.combine[i];
        if (k < 0 || (uint32_t)k >= count)
            return node;
        if (renumber[k] < 0) {
            renumber[k] = (int)used;
            order[used++] = k;
        }
    }
    if (!used)
        return node;
    cmpbep_node *first = cmpbep_node_get_operand(node, (uint32_t)order[0]);
    int same = first->type == node->type;
    for (uint32_t j = 1; j < used && same; ++j)
        same = cmpbep_node_get_operand(node, (uint32_t)order[j]) == first;
    if (same)
        return first;
    if (!cmpbepp_legalized(shader)) {
        /* Lanes from several constants read one constant. */
        uint32_t constants = 0;
        for (uint32_t j = 0; j < used; ++j)
            constants += cmpbep_is_const(cmpbep_node_get_operand(node, (uint32_t)order[j]));
        if (constants >= 2 && cmpbep_kind(node) != CMPBEP_TYPE_KIND_POINTER) {
            uint64_t lanes[16] = {};
            int merged = -1;
            int8_t map[16];
            for (uint32_t i = 0; i < 16; ++i)
                map[i] = -1;
            cmpbep_node *ops[16];
            uint32_t nops = 0;
            int slot[16];
            for (uint32_t j = 0; j < used; ++j) {
                cmpbep_node *o = cmpbep_node_get_operand(node, (uint32_t)order[j]);
                if (cmpbep_is_const(o)) {
                    if (merged < 0)
                        merged = (int)nops++;
                    slot[order[j]] = merged;
                } else {
                    slot[order[j]] = (int)nops;
                    ops[nops++] = o;
                }
            }
            for (uint32_t i = 0; i < n; ++i) {
                cmpbep_node *o = cmpbep_node_get_operand(node, (uint32_t)node->attrs.combine[i]);
                if (cmpbep_is_const(o))
                    lanes[i] = cmpbep_node_const_lane_bits(o, i);
                map[i] = (int8_t)slot[node->attrs.combine[i]];
            }
            const uint32_t w = cmpbep_size_code_bytes(cmpbep_size(node));
            uint8_t bytes[128] = {};
            for (uint32_t i = 0; i < n; ++i)
                memcpy(bytes + i * w, &lanes[i], w);
            cmpbep_node *k = w == 1   ? cmpbep_node_new_const_u8(shader, b, node->type, n, bytes)
                             : w == 2 ? cmpbep_node_new_const_u16(shader, b, node->type, n, reinterpret_cast<uint16_t *>(bytes))
                             : w == 4 ? cmpbep_node_new_const_u32(shader, b, node->type, n, reinterpret_cast<uint32_t *>(bytes))
                                      : cmpbep_node_new_const_u64(shader, b, node->type, n, reinterpret_cast<uint64_t *>(bytes));
            if (!k)
                return nullptr;
            ops[merged] = k;
            return cmpbep_simp_combine(shader, b, node->type, map, nops, ops, 1);
        }
    }
    int in_order = used == count;
    for (uint32_t j = 0; j < used && in_order; ++j)
        in_order = order[j] == (int)j;
    if (in_order)
        return node;
    int8_t map[16];
    for (uint32_t i = 0; i < 16; ++i)
        map[i] = i < n ? (int8_t)renumber[node->attrs.combine[i]] : (int8_t)-1;
    cmpbep_node *ops[16];
    for (uint32_t j = 0; j < used; ++j)
        ops[j] = cmpbep_node_get_operand(node, (uint32_t)order[j]);
    return cmpbep_simp_combine(shader, b, node->type, map, used, ops, 0);
}

/* The new node takes the pinned old one's place in the ordered list and
 * its ordering edges; the old one leaves the list and waits for the sweep
 * (a rule never frees the node it was given). 1, or 0 on out of memory. */
static int cmpbepp_take_over_pinned(cmpbep_node *old_node, cmpbep_node *new_node)
{
    if (!cmpbep_node_is_pinned(old_node))
        return 1;
    cmpbep_function *f = cmpbep_node_function(old_node);
    if (!cmpbep_node_take_place(old_node, new_node))
        return 0;
    cmpbep_graph_remove_edges(f->nodes, &old_node->hdr, CMPBEP_GRAPH_IN, 2);
    cmpbep_graph_remove_edges(f->nodes, &old_node->hdr, CMPBEP_GRAPH_OUT, 2);
    old_node->flags &= ~CMPBEP_NODE_PINNED;
    if (old_node->block->last_side_effect == old_node)
        old_node->block->last_side_effect = new_node;
    return 1;
}

/* BITCAST of a load read by nothing else (or from uniform space): the load
 * itself, typed as the cast. */
static cmpbep_node *cmpbepp_retyped_load(cmpbep_shader *shader, cmpbep_node *node, cmpbep_node *x)
{
    (void)shader;
    if (x->op != CMPBE_OP_LOAD && x->op != CMPBE_OP_LD_UNIFORM && x->op != CMPBE_OP_VOLATILE_LOAD)
        return node;
    cmpbep_node *addr = cmpbep_op0(x);
    const int single = cmpbep_node_user_count(x) == 1;
    const int uniform = addr && cmpbep_kind(addr) == CMPBEP_TYPE_KIND_POINTER &&
                        cmpbep_type_address_space(addr->type) == CMPBEP_AS_UNIFORM;
    if (!addr || (!single && !uniform))
        return node;
    const uint32_t lanes = cmpbep_lanes(node);
    if (cmpbep_size(node) == CMPBEP_SIZE_CODE_8 && !(lanes <= 4 || lanes == 8 || lanes == 16))
        return node;
    cmpbep_node *load = cmpbep_node_clone(x);
    if (!load)
        return nullptr;
    load->type = node->type;
    if (single && !cmpbepp_take_over_pinned(x, load))
        return nullptr;
    return load;
}

static cmpbep_node *cmpbepp_bitcast(cmpbep_shader *shader, cmpbep_node *node)
{
    cmpbep_node *x = cmpbep_op0(node);
    if (!x || cmpbep_builder_marker(shader))
        return node;
    if (x->type == node->type)
        return x;
    if (x->op == CMPBE_OP_BITCAST && cmpbep_op0(x))
        return cmpbep_simp_build(shader, node->block, CMPBE_OP_BITCAST, node->type, 0, {cmpbep_op0(x)});
    cmpbep_node *load = cmpbepp_retyped_load(shader, node, x);
    if (load != node)
        return load;
    /* A float view of an integer with its sign bit cleared: FABS. */
    if (cmpbep_kind(node) == CMPBEP_TYPE_KIND_FLOAT && x->op == CMPBE_OP_AND && cmpbep_has_operands(x, 2) &&
        cmpbep_is_const(cmpbep_op1(x)) && cmpbep_kind(x) == CMPBEP_TYPE_KIND_INT) {
        cmpbep_node *u = cmpbep_op0(x);
        const uint32_t w = cmpbep_width_bits(x);
        const int64_t magnitude = w == 64 ? INT64_MAX : (int64_t)((1ull << (w - 1)) - 1);
        if (cmpbep_node_is_const_bits(cmpbep_op1(x), magnitude) && cmpbep_lanes(u) == cmpbep_lanes(node)) {
            cmpbep_node *f = u->op == CMPBE_OP_BITCAST && cmpbep_op0(u) && cmpbep_kind(cmpbep_op0(u)) == CMPBEP_TYPE_KIND_FLOAT
                                 ? cmpbep_op0(u)
                                 : cmpbep_simp_make(node->block, CMPBE_OP_BITCAST,
                                                    cmpbep_type_with_kind(u->type, CMPBEP_TYPE_KIND_FLOAT), 0, {u});
            if (!f)
                return nullptr;
            if (f->type == node->type)
                return cmpbep_simp_make(node->block, CMPBE_OP_FABS, node->type, 0, {f});
        }
    }
    return node;
}

static cmpbep_node *cmpbepp_derivative(cmpbep_shader *shader, cmpbep_node *node)
{
    (void)shader;
    cmpbep_node *s = cmpbep_op0(node);
    if (!cmpbep_is(s, CMPBE_OP_SWIZZLE) || !cmpbep_is(cmpbep_op0(s), CMPBE_OP_FLD_VAR))
        return node;
    cmpbep_node *v = cmpbep_op0(s);
    if (!cmpbepp_selects_in_place(s->attrs.swizzle, cmpbep_lanes(s)) || cmpbep_lanes(v) < cmpbep_lanes(s) ||
        cmpbep_node_user_count(v) != 1 || cmpbep_node_user_count(s) != 1 ||
        !cmpbep_type_same_element(v->type, node->type))
        return node;
    cmpbep_node *d = cmpbep_simp_make(node->block, node->op, v->type, node->attrs.words[0], {v});
    return d ? cmpbep_simp_swizzle(shader, node->block, node->type, s->attrs.swizzle, d, 0) : nullptr;
}

/* A load from a constant symbol whose initialiser is all constants, at a
 * constant offset: the bytes as a constant. */
static cmpbep_node *cmpbepp_constant_load(cmpbep_shader *shader, cmpbep_node *node)
{
    cmpbep_node *addr = cmpbep_op0(node);
    if (!addr || cmpbep_kind(addr) != CMPBEP_TYPE_KIND_POINTER ||
        cmpbep_type_address_space(addr->type) != CMPBEP_AS_CONSTANT || cmpbep_node_is_pinned(node))
        return node;
    uint64_t offset = 0;
    if (addr->op == CMPBE_OP_ADD && cmpbep_has_operands(addr, 2) && cmpbep_is_const(cmpbep_op1(addr))) {
        offset = (uint32_t)cmpbep_node_const_lane_bits(cmpbep_op1(addr), 0);
        addr = cmpbep_op0(addr);
    }
    if (!cmpbep_is(addr, CMPBE_OP_ADDR_OF) || !addr->attrs.symbol)
        return node;
    const cmpbep_symbol *sym = static_cast<const cmpbep_symbol *>(addr->attrs.symbol);
    const uint32_t size = cmpbep_type_size_bytes(node->type);
    if (!sym->initializer || size > 16 || size == 0)
        return node;
    uint8_t bytes[16] = {};
    uint64_t at = 0;
    for (cmpbep_node *const *e = sym->initializer; *e; ++e) {
        const cmpbep_node *c = *e;
        if (!cmpbep_is_const(c))
            return node;
        const uint32_t w = cmpbep_size_code_bytes(cmpbep_size(c));
        for (uint32_t l = 0; l < cmpbep_lanes(c); ++l) {
            const uint64_t v = cmpbep_node_const_lane_bits(c, l);
            for (uint32_t k = 0; k < w; ++k, ++at)
                if (at >= offset && at < offset + size)
                    bytes[at - offset] = (uint8_t)(v >> (8 * k));
        }
    }
    const cmpbe_type bt = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_8, size);
    cmpbep_node *k = cmpbep_node_new_const_u8(shader, node->block, bt, size, bytes);
    return k ? cmpbep_simp_build(shader, node->block, CMPBE_OP_BITCAST, node->type, 0, {k}) : nullptr;
}

/* A STORE of a bit cast stores the value itself. */
static cmpbep_node *cmpbepp_store(cmpbep_shader *shader, cmpbep_node *node)
{
    (void)shader;
    cmpbep_node *addr = cmpbep_op0(node), *v = cmpbep_op1(node);
    if (!cmpbep_has_operands(node, 2) || !cmpbep_is(v, CMPBE_OP_BITCAST) || !cmpbep_op0(v))
        return node;
    cmpbep_node *q = cmpbep_op0(v);
    const uint32_t lanes = cmpbep_lanes(q);
    if ((cmpbep_size(q) == CMPBEP_SIZE_CODE_8 && (lanes & (lanes - 1))) ||
        (cmpbep_size(q) == CMPBEP_SIZE_CODE_16 && (lanes == 5 || lanes == 7)))
        return node;
    cmpbep_node *s = cmpbep_simp_make(node->block, CMPBE_OP_STORE, q->type, node->attrs.words[0], {addr, q});
    if (!s)
        return nullptr;
    if (!cmpbepp_take_over_pinned(node, s))
        return nullptr;
    /* Nothing uses a store: it goes with the next sweep. */
    cmpbep_node_make_undef(node);
    return s;
}

cmpbep_node *cmpbep_rules_lanes(cmpbep_shader *shader, cmpbep_node *node)
{
    switch (node->op) {
    case CMPBE_OP_SWIZZLE:
        return cmpbep_simplify_swizzle(shader, node);
    case CMPBE_OP_VECTOR_COMBINE:
        return cmpbepp_combine(shader, node);
    case CMPBE_OP_SUBVECTOR_UPDATE: {
        if (!cmpbep_has_operands(node, 3) || !cmpbep_is_const(cmpbep_op0(node)))
            return node;
        cmpbep_node *v = cmpbep_op1(node), *vec = cmpbep_op2(node);
        const uint64_t k = cmpbep_node_const_lane_bits(cmpbep_op0(node), 0);
        if (vec->type != node->type)
            return node;
        if (k >= cmpbep_lanes(vec))
            return vec;
        cmpbe_swizzle sel = cmpbep_swizzle_init();
        sel.lanes[k] = 0;
        cmpbep_node *s = cmpbep_simp_swizzle(shader, node->block, cmpbep_type_with_vector_size(v->type, cmpbep_lanes(vec)),
                                             sel, v, 1);
        if (!s)
            return nullptr;
        int8_t map[16];
        for (uint32_t i = 0; i < 16; ++i)
            map[i] = i < cmpbep_lanes(vec) ? (i == k ? 1 : 0) : -1;
        cmpbep_node *ops[2] = {vec, s};
        return cmpbep_simp_combine(shader, node->block, node->type, map, 2, ops, 1);
    }
    case CMPBE_OP_BITCAST:
        return cmpbepp_bitcast(shader, node);
    case CMPBE_OP_MOVDY:
    case CMPBE_OP_MOVDZ:
    case CMPBE_OP_MOVDW:
        return cmpbepp_derivative(shader, node);
    case CMPBE_OP_LOAD:
        return cmpbepp_constant_load(shader, node);
    case CMPBE_OP_STORE:
        return cmpbepp_store(shader, node);
    default:
        return node;
    }
}
