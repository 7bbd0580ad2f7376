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

/* The selector over the source of a conversion or bit cast x whose
 * operand is a swizzle z (selector `inner_sel`, `z_lanes` lanes) when the
 * outer selector `sel` (n lanes) moves to below x: conversions keep the
 * lanes; a bit cast to wider elements moves each wide lane as its r narrow
 * parts; one to narrower elements needs the outer selector to move whole
 * groups of r narrow lanes, which become single wide lanes. 0 when the
 * selector cannot move (or the IR does not fit: lanes past the source,
 * sizes that do not add up). */
static int cmpbepp_compose_through_cast(cmpbe_swizzle sel, uint32_t n, const cmpbep_node *x, cmpbe_swizzle inner_sel,
                                        uint32_t z_lanes, cmpbe_swizzle *out, uint32_t *out_lanes)
{
    const cmpbep_node *z = cmpbep_op0(x);
    const uint32_t m = cmpbep_lanes(x), wx = cmpbep_width_bits(x), wz = cmpbep_width_bits(z);
    for (uint32_t i = 0; i < n && i < 16; ++i)
        if (sel.lanes[i] != CMPBEP_SWIZZLE_UNUSED && sel.lanes[i] >= m)
            return 0;
    if (x->op != CMPBE_OP_BITCAST || wx == wz) {
        *out = cmpbepp_compose(sel, inner_sel, n);
        *out_lanes = n;
        return 1;
    }
    if (m * wx != z_lanes * wz || z_lanes > 16 || cmpbep_kind(x) == CMPBEP_TYPE_KIND_POINTER ||
        cmpbep_kind(z) == CMPBEP_TYPE_KIND_POINTER)
        return 0;
    cmpbe_swizzle r = cmpbep_swizzle_init();
    if (wx > wz) {
        const uint32_t ratio = wx / wz;
        if (n * ratio > 16)
            return 0;
        for (uint32_t i = 0; i < n; ++i)
            for (uint32_t k = 0; k < ratio && sel.lanes[i] != CMPBEP_SWIZZLE_UNUSED; ++k)
                r.lanes[i * ratio + k] = inner_sel.lanes[sel.lanes[i] * ratio + k];
        *out_lanes = n * ratio;
    } else {
        const uint32_t ratio = wz / wx;
        if (n % ratio)
            return 0;
        for (uint32_t q = 0; q < n / ratio; ++q) {
            int whole = -1;
            for (uint32_t k = 0; k < ratio; ++k) {
                const uint8_t l = sel.lanes[q * ratio + k];
                if (l == CMPBEP_SWIZZLE_UNUSED)
                    continue;
                if (l % ratio != k || (whole >= 0 && (uint32_t)whole != l / ratio))
                    return 0;
                whole = (int)(l / ratio);
            }
            if (whole >= 0)
                r.lanes[q] = inner_sel.lanes[whole];
        }
        *out_lanes = n / ratio;
    }
    *out = r;
    return 1;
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
    if ((cmpbep_node_is_conversion(x) || x->op == CMPBE_OP_BITCAST) && cmpbep_is(cmpbep_op0(x), CMPBE_OP_SWIZZLE) &&
        cmpbep_op0(cmpbep_op0(x))) {
        cmpbep_node *z = cmpbep_op0(x), *y = cmpbep_op0(z);
        const cmpbep_node *only = cmpbep_node_user_count(node) == 1 ? cmpbep_node_get_user(node, 0) : nullptr;
        cmpbe_swizzle comp;
        uint32_t inner = 0; /* lanes of the pushed swizzle */
        /* A conversion rule moves some conversions back above a swizzle:
         * a swizzle whose only user is such a conversion stays put. No rule
         * moves bit casts that way. */
        if (!(only && only->op == x->op && x->op != CMPBE_OP_BITCAST) &&
            cmpbepp_compose_through_cast(sel, n, x, z->attrs.swizzle, cmpbep_lanes(z), &comp, &inner)) {
            const cmpbe_type t = cmpbep_type_with_vector_size(z->type, inner);
            if (!cmpbep_type_wider_than_register(t) && cmpbep_lanes(z) > inner) {
                if (!cmpbepp_pattern_ok(shader, comp, t, cmpbep_lanes(y)))
                    return node;
                cmpbep_node *src =
                    inner == cmpbep_lanes(y) && y->type == t && cmpbepp_selects_in_place(comp, inner)
                        ? y
                        : cmpbep_simp_swizzle(shader, b, cmpbep_type_with_vector_size(y->type, inner), comp, y, 1);
                return src ? cmpbep_simp_make(b, x->op, node->type, x->attrs.words[0], {src}) : nullptr;
            }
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

/* ---- Lane-source merging ------------------------------------------------------------------------------ */

/* Two address operands compute the same address: one node, ADDs of such
 * computations, references to one symbol, or equal constants. */
static int cmpbepp_same_computation(const cmpbep_node *a, const cmpbep_node *b, uint32_t depth)
{
    if (a == b)
        return 1;
    if (!a || !b || a->op != b->op || a->type != b->type || depth > 5)
        return 0;
    if (a->op == CMPBE_OP_ADDR_OF || a->op == CMPBE_OP_BUFFER_OF || a->op == CMPBE_OP_OFFSET_OF)
        return a->attrs.symbol == b->attrs.symbol;
    if (a->op == CMPBE_OP_CONSTANT) {
        for (uint32_t i = 0; i < cmpbep_lanes(a); ++i)
            if (cmpbep_node_const_lane_bits(a, i) != cmpbep_node_const_lane_bits(b, i))
                return 0;
        return 1;
    }
    return a->op == CMPBE_OP_ADD && cmpbep_has_operands(a, 2) && cmpbep_has_operands(b, 2) &&
           cmpbepp_same_computation(cmpbep_op0(a), cmpbep_op0(b), depth + 1) &&
           cmpbepp_same_computation(cmpbep_op1(a), cmpbep_op1(b), depth + 1);
}

/* Two memory reads that give the same lanes wherever both have them: the
 * same op without side effects over the same address computations. The
 * texture ops also compare their sampling attributes, and the other reads
 * but LOAD (whose attribute is only its alignment) all of theirs. */
static int cmpbepp_same_memory(const cmpbep_shader *shader, const cmpbep_node *a, const cmpbep_node *b)
{
    if (!cmpbep_node_is_memory_op(b) || a->op != b->op || !cmpbep_type_same_element(a->type, b->type) ||
        cmpbep_node_has_side_effects(shader, a) || cmpbep_node_has_side_effects(shader, b))
        return 0;
    const uint32_t count = cmpbep_node_operand_count(a);
    if (!count || count != cmpbep_node_operand_count(b) || !cmpbep_has_operands(a, count) ||
        !cmpbep_has_operands(b, count) || cmpbep_size(cmpbep_op0(a)) != cmpbep_size(cmpbep_op0(b)))
        return 0;
    const int differ = cmpbep_node_is_texture_op(a)
                           ? !cmpbep_node_tex_attrs_equal(a, b)
                           : a->op != CMPBE_OP_LOAD && memcmp(a->attrs.words, b->attrs.words, sizeof(a->attrs.words)) != 0;
    if (differ)
        return 0;
    for (uint32_t i = 0; i < count; ++i)
        if (!cmpbepp_same_computation(cmpbep_node_get_operand(a, i), cmpbep_node_get_operand(b, i), 0))
            return 0;
    return 1;
}

namespace {

/* The lanes of a combine that one source provides: the source node, the
 * conversion still to apply to it (or none), and for each lane of the
 * combine the source lane it reads (-1: another group's lane). */
struct cmpbepp_lane_group {
    cmpbep_node *node;
    cmpbep_node *conversion;
    int map[16];
    int removed;
};

struct cmpbepp_lane_groups {
    cmpbepp_lane_group g[16];
    int of[16]; /* the group of each lane */
    uint32_t count;
};

} // namespace

static void cmpbepp_group_move(cmpbepp_lane_groups *gs, int from, int to, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
        if (gs->of[i] == from) {
            gs->of[i] = to;
            gs->g[to].map[i] = (int)i;
        }
    gs->g[from].removed = 1;
}

/* Lane-by-lane grouping: a lane joins the first group with the same
 * pending conversion whose node is its source, holds an equal lane, or is
 * the same memory read. 0 when some lane cannot be traced to a usable
 * source (the combine stays as it is), -1 on out of memory. */
static int cmpbepp_group_lanes(cmpbep_shader *shader, cmpbep_node *node, cmpbepp_lane_groups *gs)
{
    const uint32_t n = cmpbep_lanes(node);
    cmpbep_node *src[16], *conv[16], *undef = nullptr;
    uint32_t lane[16];
    for (uint32_t i = 0; i < n; ++i) {
        lane[i] = i;
        conv[i] = nullptr;
        src[i] = cmpbep_node_trace_lane(node, &lane[i], &conv[i], nullptr, 0);
        if (!src[i]) {
            if (!undef && !(undef = cmpbep_node_new_op0(shader, node->block, CMPBE_OP_UNDEF, node->type)))
                return -1;
            src[i] = undef;
            lane[i] = i;
            conv[i] = nullptr;
            continue;
        }
        cmpbep_node *s = src[i];
        const uint32_t sl = cmpbep_lanes(s);
        /* The lanes must fit the combine's element type and a register. */
        if (!cmpbep_type_same_element(conv[i] ? conv[i]->type : s->type, node->type) || lane[i] >= sl ||
            cmpbep_type_wider_than_register(cmpbep_type_with_vector_size(s->type, sl > n ? sl : n)) ||
            cmpbep_kind(s) == CMPBEP_TYPE_KIND_VOID)
            return 0;
    }
    gs->count = 0;
    for (uint32_t i = 0; i < n; ++i) {
        cmpbep_node *s = src[i];
        const uint32_t l = lane[i];
        int found = -1;
        for (uint32_t k = 0; k < gs->count && found < 0; ++k) {
            cmpbepp_lane_group &g = gs->g[k];
            if (!cmpbep_node_same_conversion(g.conversion, conv[i]))
                continue;
            if (g.node == s) {
                g.map[i] = (int)l;
                found = (int)k;
                break;
            }
            if (cmpbep_is_const(s))
                continue;
            for (uint32_t j = 0; j < cmpbep_lanes(g.node) && j < 16; ++j)
                if (cmpbep_lane_equal(g.node, j, s, l, 5)) {
                    g.map[i] = (int)j;
                    found = (int)k;
                    break;
                }
            if (found < 0 && cmpbepp_same_memory(shader, g.node, s)) {
                /* The wider read serves the lanes of both. */
                if (l >= cmpbep_lanes(g.node))
                    g.node = s;
                g.map[i] = (int)l;
                found = (int)k;
            }
        }
        if (found < 0) {
            cmpbepp_lane_group &g = gs->g[gs->count];
            g.node = s;
            g.conversion = conv[i];
            g.removed = 0;
            for (int &m : g.map)
                m = -1;
            g.map[i] = (int)l;
            found = (int)gs->count++;
        }
        gs->of[i] = found;
    }
    return 1;
}

/* Lanes of several constants come from one new constant. */
static int cmpbepp_merge_constant_groups(cmpbep_shader *shader, cmpbep_node *node, cmpbepp_lane_groups *gs)
{
    const uint32_t n = cmpbep_lanes(node);
    int first = -1, count = 0;
    for (uint32_t k = 0; k < gs->count; ++k)
        if (cmpbep_is_const(gs->g[k].node) && !gs->g[k].conversion) {
            first = first < 0 ? (int)k : first;
            ++count;
        }
    if (count < 2)
        return 1;
    uint64_t lanes[16] = {};
    for (uint32_t i = 0; i < n; ++i) {
        const cmpbepp_lane_group &g = gs->g[gs->of[i]];
        if (cmpbep_is_const(g.node) && !g.conversion)
            lanes[i] = cmpbep_node_const_lane_bits(g.node, (uint32_t)g.map[i]);
    }
    cmpbep_node *k = cmpbep_simp_const_lanes(shader, node->block, node->type, lanes);
    if (!k)
        return 0;
    for (uint32_t j = 0; j < gs->count; ++j)
        if ((int)j != first && cmpbep_is_const(gs->g[j].node) && !gs->g[j].conversion)
            cmpbepp_group_move(gs, (int)j, first, n);
    cmpbepp_group_move(gs, first, first, n);
    gs->g[first].removed = 0;
    gs->g[first].node = k;
    return 1;
}

/* A MUX of two constants of its own element type and lane count, with a
 * selector of that lane count. */
static int cmpbepp_mux_of_constants(const cmpbep_node *m)
{
    if (!cmpbep_has_operands(m, 3) || cmpbep_lanes(cmpbep_op2(m)) != cmpbep_lanes(m))
        return 0;
    for (const cmpbep_node *k : {cmpbep_op0(m), cmpbep_op1(m)})
        if (!cmpbep_is_const(k) || !cmpbep_type_same_element(k->type, m->type) || cmpbep_lanes(k) != cmpbep_lanes(m))
            return 0;
    return 1;
}

/* A MUX of two constants and a constant group become one MUX whose
 * constants hold the constant group's lanes in both operands. 1 when done
 * or not applicable, 0 on out of memory, -1 when the combine must stay. */
static int cmpbepp_merge_mux_group(cmpbep_shader *shader, cmpbep_node *node, cmpbepp_lane_groups *gs)
{
    const uint32_t n = cmpbep_lanes(node);
    int mg = -1, kg = -1;
    for (uint32_t k = 0; k < gs->count; ++k) {
        const cmpbepp_lane_group &g = gs->g[k];
        if (g.removed)
            continue;
        if (kg < 0 && cmpbep_is_const(g.node))
            kg = (int)k;
        cmpbep_node *m = g.node;
        if (mg < 0 && !g.conversion && m->op == CMPBE_OP_MUX && cmpbepp_mux_of_constants(m))
            mg = (int)k;
    }
    if (mg < 0 || kg < 0)
        return 1;
    const cmpbepp_lane_group &kgr = gs->g[kg];
    if (cmpbep_kind(node) == CMPBEP_TYPE_KIND_BOOL && cmpbep_kind(kgr.node) != CMPBEP_TYPE_KIND_BOOL)
        return -1;
    /* A pending conversion would have to be applied to the constant's lanes
     * first; such a group is left to the building step. */
    if (kgr.conversion)
        return 1;
    cmpbep_node *mux = gs->g[mg].node, *sel = cmpbep_op2(mux);
    uint64_t a[16] = {}, b[16] = {};
    cmpbe_swizzle pick = cmpbep_swizzle_init();
    int identity = cmpbep_lanes(sel) == n;
    for (uint32_t i = 0; i < n; ++i) {
        const int g = gs->of[i];
        const int l = gs->g[g].map[i];
        pick.lanes[i] = 0;
        if (g == mg) {
            a[i] = cmpbep_node_const_lane_bits(cmpbep_op0(mux), (uint32_t)l);
            b[i] = cmpbep_node_const_lane_bits(cmpbep_op1(mux), (uint32_t)l);
            pick.lanes[i] = (uint8_t)l;
        } else if (g == kg) {
            a[i] = b[i] = cmpbep_node_const_lane_bits(kgr.node, (uint32_t)l);
        }
        identity &= pick.lanes[i] == i;
    }
    const cmpbe_type st = cmpbep_type_with_vector_size(sel->type, n);
    if (!identity && !cmpbepp_pattern_ok(shader, pick, st, cmpbep_lanes(sel)))
        return -1;
    cmpbep_block *bl = node->block;
    cmpbep_node *s = identity ? sel : cmpbep_simp_swizzle(shader, bl, st, pick, sel, 1);
    cmpbep_node *ka = s ? cmpbep_simp_const_lanes(shader, bl, node->type, a) : nullptr;
    cmpbep_node *kb = ka ? cmpbep_simp_const_lanes(shader, bl, node->type, b) : nullptr;
    cmpbep_node *m = kb ? cmpbep_simp_build(shader, bl, CMPBE_OP_MUX, node->type, mux->attrs.words[0], {ka, kb, s})
                        : nullptr;
    if (!m)
        return 0;
    cmpbepp_group_move(gs, kg, mg, n);
    cmpbepp_group_move(gs, mg, mg, n);
    gs->g[mg].removed = 0;
    gs->g[mg].node = m;
    return 1;
}

/* A group's lanes in the combine's lane order: its node swizzled, with the
 * pending conversion applied before the swizzle when that narrows the
 * elements (or widens bytes within a register), after it otherwise. */
static cmpbep_node *cmpbepp_group_value(cmpbep_shader *shader, cmpbep_node *node, const cmpbepp_lane_group &g)
{
    const uint32_t n = cmpbep_lanes(node);
    cmpbep_node *x = g.node, *c = g.conversion;
    cmpbep_block *b = node->block;
    cmpbe_swizzle sel = cmpbep_swizzle_init();
    int in_place = cmpbep_lanes(x) == n;
    for (uint32_t i = 0; i < n; ++i)
        if (g.map[i] >= 0) {
            sel.lanes[i] = (uint8_t)g.map[i];
            in_place &= g.map[i] == (int)i;
        }
    if (!c)
        return in_place ? x : cmpbep_simp_swizzle(shader, b, cmpbep_type_with_vector_size(x->type, n), sel, x, 1);
    const uint32_t from = cmpbep_size(x), to = cmpbep_size(c);
    const int first = to < from || (from == CMPBEP_SIZE_CODE_8 && to > from &&
                                    cmpbep_lanes(x) * cmpbep_size_code_bytes(to) <= 16);
    if (first) {
        cmpbep_node *y = cmpbep_simp_build(shader, b, c->op, cmpbep_type_with_vector_size(c->type, cmpbep_lanes(x)),
                                           c->attrs.words[0], {x});
        if (!y || in_place)
            return y;
        return cmpbep_simp_swizzle(shader, b, cmpbep_type_with_vector_size(c->type, n), sel, y, 1);
    }
    cmpbep_node *y = in_place ? x : cmpbep_simp_swizzle(shader, b, cmpbep_type_with_vector_size(x->type, n), sel, x, 1);
    return y ? cmpbep_simp_build(shader, b, c->op, cmpbep_type_with_vector_size(c->type, n), c->attrs.words[0], {y})
             : nullptr;
}

/* The combine rebuilt from its lanes' sources: lanes of one value (through
 * swizzles, combines and a conversion) read it once, constants merge into
 * one constant, and a MUX of constants absorbs a constant's lanes. The
 * combine itself when nothing changes, null on out of memory. */
static cmpbep_node *cmpbep_merge_combine_lanes(cmpbep_shader *shader, cmpbep_node *node)
{
    const uint32_t n = cmpbep_lanes(node), operands = cmpbep_node_operand_count(node);
    if (cmpbep_kind(node) == CMPBEP_TYPE_KIND_POINTER || cmpbep_kind(node) == CMPBEP_TYPE_KIND_VOID)
        return node;
    cmpbepp_lane_groups gs;
    const int grouped = cmpbepp_group_lanes(shader, node, &gs);
    if (grouped <= 0)
        return grouped < 0 ? nullptr : node;
    if (!cmpbepp_merge_constant_groups(shader, node, &gs))
        return nullptr;
    const int mux = cmpbepp_merge_mux_group(shader, node, &gs);
    if (mux <= 0)
        return mux < 0 ? node : nullptr;
    /* Group values in group order; the new lane map names them. */
    int index[16];
    int8_t map[16];
    uint32_t count = 0;
    for (uint32_t k = 0; k < gs.count; ++k) {
        const cmpbepp_lane_group &g = gs.g[k];
        index[k] = g.removed ? -1 : (int)count++;
        if (!g.removed &&
            cmpbep_type_with_vector_size(g.conversion ? g.conversion->type : g.node->type, n) != node->type)
            return node;
    }
    int same = count == operands;
    for (uint32_t i = 0; i < 16; ++i) {
        map[i] = i < n ? (int8_t)index[gs.of[i]] : (int8_t)-1;
        same &= i >= n || map[i] == node->attrs.combine[i];
    }
    /* Already in its merged form: nothing to build. */
    int settled = same;
    for (uint32_t k = 0; k < gs.count && settled; ++k) {
        const cmpbepp_lane_group &g = gs.g[k];
        if (g.removed)
            continue;
        settled = !g.conversion && g.node == cmpbep_node_get_operand(node, (uint32_t)index[k]);
        for (uint32_t i = 0; i < n && settled; ++i)
            settled = g.map[i] < 0 || g.map[i] == (int)i;
    }
    if (settled)
        return node;
    cmpbep_node *values[16];
    for (uint32_t k = 0; k < gs.count; ++k) {
        if (gs.g[k].removed)
            continue;
        cmpbep_node *v = cmpbepp_group_value(shader, node, gs.g[k]);
        if (!v)
            return nullptr;
        values[index[k]] = v;
        same = same && cmpbep_node_equal(v, cmpbep_node_get_operand(node, (uint32_t)index[k]), 5, nullptr);
    }
    if (count == 1)
        return values[0];
    if (same)
        return node;
    return cmpbep_simp_combine(shader, node->block, node->type, map, count, values, 0);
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
        cmpbep_node *merged = cmpbep_merge_combine_lanes(shader, node);
        if (merged != node)
            return merged;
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

cmpbep_node *cmpbep_rules_lanes(cmpbep_shader *shader, cmpbep_node *node, const cmpbep_rule_operands &)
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
