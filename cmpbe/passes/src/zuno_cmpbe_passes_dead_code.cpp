/* Dead code: stores into function-local memory nobody reads, ordered nodes
 * nothing needs and values only dead nodes read are removed; stores and
 * blend writes of undefined values go. */
#include "cmpbe/passes/zuno_cmpbe_passes.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"

/* Ordered nodes that stay whether or not anything reads them. */
static int cmpbepp_is_kept_effect(const cmpbep_node *n)
{
    return !cmpbep_node_effect_is_removable(n) || n->op == CMPBE_OP_WRITEOUT_BLEND_JUMP;
}

/* Memory reads that have no effect of their own. */
static int cmpbepp_is_pure_read(const cmpbep_node *n)
{
    switch (n->op) {
    case CMPBE_OP_ALOAD:
    case CMPBE_OP_ALOAD_EI:
    case CMPBE_OP_FLOAD:
    case CMPBE_OP_FLOAD_EI:
    case CMPBE_OP_LD_UNIFORM:
    case CMPBE_OP_LOAD:
    case CMPBE_OP_SLOAD:
    case CMPBE_OP_SLOAD_EI:
    case CMPBE_OP_ULOAD:
    case CMPBE_OP_ULOAD_EI:
    case CMPBE_OP_VOLATILE_LOAD:
    case CMPBE_OP_KTN_LD_TILE:
    case CMPBE_OP_LOAD16_SEXT32:
    case CMPBE_OP_LOAD16_ZEXT32:
    case CMPBE_OP_LOAD8_SEXT32:
    case CMPBE_OP_LOAD8_ZEXT32:
        return 1;
    default:
        return 0;
    }
}

/* An ordered node the shader's result depends on by itself. */
static int cmpbepp_is_root(const cmpbep_node *n)
{
    if (!cmpbep_node_is_pinned(n))
        return 0;
    return cmpbepp_is_kept_effect(n) || (cmpbep_node_is_memory_op(n) && !cmpbepp_is_pure_read(n));
}

namespace {

/* The loads and stores of one function-local area that never escapes. */
struct cmpbepp_local_area {
    cmpbep_node_cell *stores;
    uint32_t read; /* a needed load reads it */
};

struct cmpbepp_liveness {
    cmpbep_pool *arena;
    uint32_t mark;            /* needed */
    cmpbep_node **stack;
    uint32_t size, capacity;
    cutils_ptrdict load_area;  /* LOAD -> its area */
    cutils_ptrdict store_area; /* STORE -> its area */
};

} // namespace

static int cmpbepp_push(cmpbepp_liveness *lv, cmpbep_node *n)
{
    if (lv->size == lv->capacity) {
        const uint32_t capacity = lv->capacity ? lv->capacity * 2 : 256;
        auto *grown = static_cast<cmpbep_node **>(cmpbep_pool_alloc(lv->arena, (uint64_t)capacity * sizeof(cmpbep_node *)));
        if (!grown)
            return 0;
        for (uint32_t i = 0; i < lv->size; ++i)
            grown[i] = lv->stack[i];
        lv->stack = grown;
        lv->capacity = capacity;
    }
    lv->stack[lv->size++] = n;
    return 1;
}

/* Marks the node needed and queues it once. */
static int cmpbepp_need(cmpbepp_liveness *lv, cmpbep_node *n)
{
    if (!n || cmpbep_graph_has_mark(&n->hdr, lv->mark))
        return 1;
    cmpbep_graph_set_mark(&n->hdr, lv->mark);
    return cmpbepp_push(lv, n);
}

/* Everything the queued nodes read, and the stores of a local area once one
 * of its loads is needed: one worklist over all areas. */
static int cmpbepp_propagate(cmpbepp_liveness *lv)
{
    while (lv->size) {
        cmpbep_node *n = lv->stack[--lv->size];
        for (cmpbep_graph_edge *e = n->operands; e; e = e->next_to)
            if (!cmpbepp_need(lv, cmpbep_edge_from(e)))
                return 0;
        if (n->op != CMPBE_OP_LOAD)
            continue;
        void *found = nullptr;
        if (cutils_ptrdict_lookup(&lv->load_area, (uintptr_t)n, &found) != 0)
            continue;
        auto *area = static_cast<cmpbepp_local_area *>(found);
        if (area->read)
            continue;
        area->read = 1;
        for (cmpbep_node_cell *c = area->stores; c; c = c->next)
            if (!cmpbepp_need(lv, c->node))
                return 0;
    }
    return 1;
}

/* Collects the loads and stores reached from the ALLOCA through ADDs of
 * its address; 0 when the address escapes (stored, or read by anything
 * else), -1 on out of memory. */
static int cmpbepp_collect_area(cmpbepp_liveness *lv, cmpbep_node *alloca_node, cmpbepp_local_area *area,
                                cmpbep_node_cell **loads)
{
    const uint32_t base = lv->size;
    if (!cmpbepp_push(lv, alloca_node))
        return -1;
    int result = 1;
    while (lv->size > base && result == 1) {
        cmpbep_node *address = lv->stack[--lv->size];
        for (cmpbep_graph_edge *e = address->users; e && result == 1; e = e->next_from) {
            cmpbep_node *u = cmpbep_edge_to(e);
            const cmpbep_node_edge *use = cmpbep_node_edge_of(e);
            const int as_address = use->form == CMPBEP_EDGE_OPERAND && use->index == 0;
            if (u->op == CMPBE_OP_ADD && as_address) {
                if (!cmpbepp_push(lv, u))
                    result = -1;
            } else if ((u->op == CMPBE_OP_LOAD || u->op == CMPBE_OP_STORE) && as_address &&
                       (u->op == CMPBE_OP_LOAD || cmpbep_node_get_operand(u, 1) != address)) {
                auto *cell = static_cast<cmpbep_node_cell *>(cmpbep_pool_alloc(lv->arena, sizeof(cmpbep_node_cell)));
                if (!cell) {
                    result = -1;
                    break;
                }
                cell->node = u;
                cmpbep_node_cell **list = u->op == CMPBE_OP_LOAD ? loads : &area->stores;
                cell->next = *list;
                *list = cell;
            } else {
                result = 0;
            }
        }
    }
    lv->size = base;
    return result;
}

static int cmpbepp_register_areas(cmpbepp_liveness *lv, cmpbep_function *f)
{
    cmpbep_ptrset_iter it;
    cmpbep_ptrset_iter_init(&it, &f->allocas);
    while (cmpbep_node *a = static_cast<cmpbep_node *>(cmpbep_ptrset_iter_next(&it))) {
        auto *area = static_cast<cmpbepp_local_area *>(cmpbep_pool_alloc(lv->arena, sizeof(cmpbepp_local_area)));
        if (!area)
            return 0;
        area->stores = nullptr;
        area->read = 0;
        cmpbep_node_cell *loads = nullptr;
        const int kept = cmpbepp_collect_area(lv, a, area, &loads);
        if (kept < 0)
            return 0;
        if (!kept)
            continue;
        for (cmpbep_node_cell *c = loads; c; c = c->next)
            if (cutils_ptrdict_insert(&lv->load_area, (uintptr_t)c->node, area) != 0)
                return 0;
        for (cmpbep_node_cell *c = area->stores; c; c = c->next)
            if (cutils_ptrdict_insert(&lv->store_area, (uintptr_t)c->node, area) != 0)
                return 0;
    }
    return 1;
}

/* The nodes of every block (PHIs too), for deleting while walking. */
static cmpbep_node **cmpbepp_all_nodes(cmpbep_pool *arena, cmpbep_function *f, uint32_t *count)
{
    uint32_t n = 0;
    cmpbep_block_iter it;
    cmpbep_block_iter_begin(f, &it);
    while (cmpbep_block *b = cmpbep_block_iter_next(&it))
        n += cmpbep_block_node_count(b);
    auto *nodes = static_cast<cmpbep_node **>(cmpbep_pool_alloc(arena, (uint64_t)(n ? n : 1) * sizeof(cmpbep_node *)));
    if (!nodes)
        return nullptr;
    uint32_t k = 0;
    cmpbep_block_iter_begin(f, &it);
    while (cmpbep_block *b = cmpbep_block_iter_next(&it))
        for (cmpbep_node *x = b->head; x && k < n; x = x->next)
            nodes[k++] = x;
    *count = k;
    return nodes;
}

/* ---- Dead lanes ----------------------------------------------------------------------------------- */

/* Which lanes of each live node something needs (in the node's scratch[1]
 * during the pass: bit i lane i), from the roots (every lane) through each
 * op's demand on its operands. Nodes whose lanes are partly dead are then
 * narrowed or lose the work for those lanes. */

/* The worklist of nodes whose lanes grew is the liveness one's stack. */
using cmpbepp_lanes = cmpbepp_liveness;

static uint32_t cmpbepp_lane_count(const cmpbep_node *n)
{
    const uint32_t lanes = cmpbep_type_vector_size(n->type);
    return lanes > 1 ? (lanes < 16 ? lanes : 16) : 1;
}

static uint32_t cmpbepp_all_lanes(const cmpbep_node *n) { return (1u << cmpbepp_lane_count(n)) - 1; }

static uint32_t cmpbepp_popcount(uint32_t v)
{
    uint32_t n = 0;
    for (; v; v &= v - 1)
        ++n;
    return n;
}

static int cmpbepp_demand(cmpbepp_lanes *ln, cmpbep_node *n, uint32_t lanes)
{
    if (!n)
        return 1;
    lanes &= cmpbepp_all_lanes(n);
    if ((n->scratch[1] | lanes) == n->scratch[1])
        return 1;
    n->scratch[1] |= lanes;
    return cmpbepp_push(ln, n);
}

/* Ops whose result lane i reads lane i of each operand of as many lanes
 * (and lane 0 of a one-lane operand). */
static int cmpbepp_lanes_follow(const cmpbep_node *n)
{
    return cmpbep_op_has_class(n->op, CMPBEP_OPC_SCALARISABLE) && n->op < CMPBE_OP_UDECODE &&
           n->op != CMPBE_OP_SWIZZLE && n->op != CMPBE_OP_VECTOR_COMBINE && n->op != CMPBE_OP_FTO16;
}

/* The operand lanes the node's live lanes `m` need. */
static uint32_t cmpbepp_operand_demand(const cmpbep_node *n, const cmpbep_node_edge *edge, const cmpbep_node *v,
                                       uint32_t m)
{
    const uint32_t all = cmpbepp_all_lanes(v);
    if (n->op == CMPBE_OP_PHI)
        return m;
    if (edge->form != CMPBEP_EDGE_OPERAND)
        return all;
    switch (n->op) {
    case CMPBE_OP_SWIZZLE: {
        uint32_t need = 0;
        for (uint32_t i = 0; i < cmpbepp_lane_count(n); ++i)
            if ((m >> i & 1) && n->attrs.swizzle.lanes[i] != CMPBEP_SWIZZLE_UNUSED && n->attrs.swizzle.lanes[i] < 16)
                need |= 1u << n->attrs.swizzle.lanes[i];
        return need;
    }
    case CMPBE_OP_VECTOR_COMBINE: {
        uint32_t need = 0;
        for (uint32_t i = 0; i < cmpbepp_lane_count(n); ++i)
            if ((m >> i & 1) && n->attrs.combine[i] == (int8_t)edge->index)
                need |= 1u << i;
        return need;
    }
    case CMPBE_OP_BITCAST: {
        /* Byte for byte: a live result lane needs the operand lanes
         * holding its bytes. */
        const uint32_t wr = cmpbep_size_code_bytes(cmpbep_type_element_size_code(n->type));
        const uint32_t wo = cmpbep_size_code_bytes(cmpbep_type_element_size_code(v->type));
        if (!wr || !wo)
            return all;
        uint32_t need = 0;
        for (uint32_t i = 0; i < cmpbepp_lane_count(n); ++i)
            if (m >> i & 1)
                for (uint32_t b = i * wr; b < (i + 1) * wr; ++b)
                    need |= 1u << (b / wo < 16 ? b / wo : 15);
        return need;
    }
    default:
        break;
    }
    if (!cmpbepp_lanes_follow(n))
        return all;
    const uint32_t lanes = cmpbepp_lane_count(v);
    if (lanes == 1)
        return 1;
    return lanes == cmpbepp_lane_count(n) ? m : all;
}

static int cmpbepp_propagate_lanes(cmpbepp_lanes *ln)
{
    while (ln->size) {
        cmpbep_node *n = ln->stack[--ln->size];
        const uint32_t m = (uint32_t)n->scratch[1];
        for (cmpbep_graph_edge *e = n->operands; e; e = e->next_to) {
            cmpbep_node *v = cmpbep_edge_from(e);
            if (!cmpbepp_demand(ln, v, cmpbepp_operand_demand(n, cmpbep_node_edge_of(e), v, m)))
                return 0;
        }
    }
    return 1;
}

/* Ops narrowed to their live lanes: lane-wise, attributes kept as they are. */
static int cmpbepp_narrowable(const cmpbep_node *n)
{
    switch (n->op) {
    case CMPBE_OP_ADD: case CMPBE_OP_SUB: case CMPBE_OP_MUL: case CMPBE_OP_NEG:
    case CMPBE_OP_FADD: case CMPBE_OP_FSUB: case CMPBE_OP_FMUL: case CMPBE_OP_FNEG:
    case CMPBE_OP_AND: case CMPBE_OP_OR: case CMPBE_OP_XOR:
    case CMPBE_OP_SHL: case CMPBE_OP_LSHR: case CMPBE_OP_ASHR:
    case CMPBE_OP_FMIN: case CMPBE_OP_FMAX: case CMPBE_OP_SMIN: case CMPBE_OP_SMAX:
    case CMPBE_OP_UMIN: case CMPBE_OP_UMAX: case CMPBE_OP_FABS: case CMPBE_OP_MUX:
    case CMPBE_OP_ICMP: case CMPBE_OP_FCMP: case CMPBE_OP_BCMP:
    case CMPBE_OP_FPEXT: case CMPBE_OP_FPTRUNC: case CMPBE_OP_SEXT: case CMPBE_OP_ZEXT:
    case CMPBE_OP_SITOFP: case CMPBE_OP_UITOFP: case CMPBE_OP_FPTOSI: case CMPBE_OP_FPTOUI:
        break;
    default:
        return 0;
    }
    if (cmpbep_node_is_pinned(n) || n->dependencies || n->dependents)
        return 0;
    /* Operands of the node's lanes, or of one. */
    for (uint32_t i = 0; i < cmpbep_node_operand_count(n); ++i) {
        const uint32_t lanes = cmpbepp_lane_count(cmpbep_node_get_operand(n, i));
        if (lanes != 1 && lanes != cmpbepp_lane_count(n))
            return 0;
    }
    return 1;
}

static cmpbep_node *cmpbepp_lane_swizzle(cmpbep_block *b, cmpbe_type type, cmpbep_node *value, const uint8_t *lanes)
{
    cmpbep_node *s = cmpbep_node_new(b, CMPBE_OP_SWIZZLE, type);
    if (!s || !cmpbep_node_set_operand(s, 0, value))
        return nullptr;
    s->attrs.swizzle = cmpbep_swizzle_init();
    for (uint32_t i = 0; i < cmpbep_type_vector_size(type) && i < 16; ++i)
        s->attrs.swizzle.lanes[i] = lanes[i];
    return s;
}

/* A SWIZZLE of `value` with the node's type takes the node's place and
 * uses. 1, or 0 on out of memory. */
static int cmpbepp_replace_by_swizzle(cmpbep_node *n, cmpbep_node *value, const uint8_t *lanes)
{
    cmpbep_node *s = cmpbepp_lane_swizzle(n->block, n->type, value, lanes);
    if (!s)
        return 0;
    cmpbep_node_place_before(n, s);
    cmpbep_node_replace_uses(n, s);
    return 1;
}

/* The swizzles between a value's `lanes` lanes and its live lanes `m`
 * gathered to the front: `gather` picks the live lanes, `back` puts them
 * where they were. */
static void cmpbepp_lane_maps(uint32_t m, uint32_t lanes, uint8_t gather[16], uint8_t back[16])
{
    uint32_t at = 0;
    for (uint32_t i = 0; i < 16; ++i)
        back[i] = gather[i] = CMPBEP_SWIZZLE_UNUSED;
    for (uint32_t i = 0; i < lanes; ++i)
        if (m >> i & 1) {
            gather[at] = (uint8_t)i;
            back[i] = (uint8_t)at++;
        }
}

/* The node on its live lanes `m` (gathered to the front), read back in
 * place by a SWIZZLE of the node's type that replaces it. 1, or 0. */
static int cmpbepp_narrow(cmpbep_node *n, uint32_t m)
{
    const uint32_t k = cmpbepp_popcount(m), lanes = cmpbepp_lane_count(n);
    uint8_t gather[16], back[16];
    cmpbepp_lane_maps(m, lanes, gather, back);
    cmpbep_node *narrow = cmpbep_node_clone(n);
    if (!narrow)
        return 0;
    narrow->type = cmpbep_type_with_vector_size(n->type, k);
    for (uint32_t i = 0; i < cmpbep_node_operand_count(narrow); ++i) {
        cmpbep_node *v = cmpbep_node_get_operand(narrow, i);
        if (cmpbepp_lane_count(v) == 1)
            continue;
        cmpbep_node *g = cmpbepp_lane_swizzle(n->block, cmpbep_type_with_vector_size(v->type, k), v, gather);
        if (!g)
            return 0;
        cmpbep_node_replace_operand(narrow, i, g);
    }
    return cmpbepp_replace_by_swizzle(n, narrow, back);
}

/* A PHI on its live lanes: each input gathered at the end of its
 * predecessor, the lanes put back after the block's PHIs. 1, or 0 on out of
 * memory; a PHI with an input from no edge stays. */
static int cmpbepp_narrow_phi(cmpbep_shader *shader, cmpbep_node *phi, uint32_t m, int *changed)
{
    for (cmpbep_graph_edge *e = phi->operands; e; e = e->next_to)
        if (!cmpbep_node_edge_of(e)->pred || cmpbep_edge_from(e)->type != phi->type)
            return 1;
    const uint32_t k = cmpbepp_popcount(m), lanes = cmpbepp_lane_count(phi);
    uint8_t gather[16], back[16];
    cmpbepp_lane_maps(m, lanes, gather, back);
    const cmpbe_type type = cmpbep_type_with_vector_size(phi->type, k);
    cmpbep_node *narrow = cmpbep_node_new_phi(shader, phi->block, type);
    if (!narrow)
        return 0;
    for (cmpbep_graph_edge *e = phi->operands; e; e = e->next_to) {
        cmpbep_block *pred = cmpbep_cf_edge_from(&cmpbep_node_edge_of(e)->pred->hdr);
        cmpbep_node *g = cmpbepp_lane_swizzle(pred, type, cmpbep_edge_from(e), gather);
        if (!g || !cmpbep_node_add_phi_input(shader, phi->block, narrow, g, pred))
            return 0;
    }
    cmpbep_node *first = phi->block->head;
    while (first && first->op == CMPBE_OP_PHI)
        first = first->next;
    cmpbep_node *put_back = cmpbepp_lane_swizzle(phi->block, phi->type, narrow, back);
    if (!put_back)
        return 0;
    if (first)
        cmpbep_node_place_before(first, put_back);
    cmpbep_node_replace_uses(phi, put_back);
    *changed = 1;
    return 1;
}

/* A varying read with dead top words is read again with fewer lanes. */
static int cmpbepp_reload_varying(cmpbep_node *n, uint32_t m, int *changed)
{
    const uint32_t lanes = cmpbepp_lane_count(n);
    const uint32_t width = cmpbep_size_code_bytes(cmpbep_type_element_size_code(n->type));
    if (!width || width > 4 || cmpbep_node_is_pinned(n) || n->dependencies || n->dependents)
        return 1;
    uint32_t top = 0;
    for (uint32_t i = 0; i < lanes; ++i)
        if (m >> i & 1)
            top = i;
    uint32_t keep = top + 1;
    if (width == 2 && keep % 2)
        ++keep;
    /* Whole 32-bit words only. */
    const uint32_t per_word = 4 / width;
    if ((keep + per_word - 1) / per_word >= (lanes + per_word - 1) / per_word)
        return 1;
    cmpbep_node *narrow = cmpbep_node_clone(n);
    if (!narrow)
        return 0;
    narrow->type = cmpbep_type_with_vector_size(n->type, keep);
    uint8_t back[16];
    for (uint32_t i = 0; i < 16; ++i)
        back[i] = i < keep ? (uint8_t)i : CMPBEP_SWIZZLE_UNUSED;
    *changed = 1;
    return cmpbepp_replace_by_swizzle(n, narrow, back);
}

/* One round: lane masks from the roots, then every live node with dead
 * lanes rewritten. `*changed` when something was. 1, or 0 on out of memory. */
static int cmpbepp_dead_lanes_round(cmpbep_pass_context *ctx, int *changed)
{
    cmpbep_function *f = ctx->function;
    cmpbepp_lanes ln{};
    ln.arena = ctx->scratch_arena;
    uint32_t count = 0;
    cmpbep_node **nodes = cmpbepp_all_nodes(ln.arena, f, &count);
    if (!nodes)
        return 0;
    for (uint32_t i = 0; i < count; ++i)
        nodes[i]->scratch[1] = 0;
    cmpbep_block_iter it;
    cmpbep_block_iter_begin(f, &it);
    while (cmpbep_block *b = cmpbep_block_iter_next(&it)) {
        if (cmpbep_node *t = cmpbep_block_terminator_value(b))
            if (!cmpbepp_demand(&ln, t, ~0u))
                return 0;
        for (cmpbep_node_cell *c = b->keep_alive; c; c = c->next)
            if (!cmpbepp_demand(&ln, c->node, ~0u))
                return 0;
        for (cmpbep_node_cell *c = b->preallocated_defs; c; c = c->next)
            if (!cmpbepp_demand(&ln, c->node, ~0u))
                return 0;
        if (b->term_holder && !cmpbepp_demand(&ln, b->term_holder, ~0u))
            return 0;
    }
    /* Every ordered node keeps every lane: roots, and the reads that
     * survived because something reads them. */
    for (uint32_t i = 0; i < count; ++i)
        if ((cmpbep_node_is_pinned(nodes[i]) || nodes[i]->dependencies || nodes[i]->dependents) &&
            !cmpbepp_demand(&ln, nodes[i], ~0u))
            return 0;
    if (!cmpbepp_propagate_lanes(&ln))
        return 0;
    const int legal_swizzles = cmpbep_ir_flags_test(ctx->shader, CMPBEP_IR_AFTER_LEGALIZE_SWIZZLE);
    for (uint32_t i = 0; i < count; ++i) {
        cmpbep_node *n = nodes[i];
        const uint32_t m = (uint32_t)n->scratch[1], lanes = cmpbepp_lane_count(n);
        if (!m || !n->users || m == cmpbepp_all_lanes(n) || lanes == 1)
            continue;
        if (n->op == CMPBE_OP_SWIZZLE && !legal_swizzles) {
            for (uint32_t l = 0; l < lanes; ++l)
                if (!(m >> l & 1) && n->attrs.swizzle.lanes[l] != CMPBEP_SWIZZLE_UNUSED) {
                    n->attrs.swizzle.lanes[l] = CMPBEP_SWIZZLE_UNUSED;
                    *changed = 1;
                }
        } else if (n->op == CMPBE_OP_VECTOR_COMBINE && !legal_swizzles) {
            /* One operand left: a SWIZZLE of it keeping the live lanes in place. */
            int32_t only = -1;
            for (uint32_t l = 0; l < lanes; ++l)
                if (m >> l & 1)
                    only = only == -1 || only == n->attrs.combine[l] ? n->attrs.combine[l] : -2;
            if (only < 0)
                continue;
            cmpbep_node *v = cmpbep_node_get_operand(n, (uint32_t)only);
            if (!v || v->type != n->type)
                continue;
            uint8_t keep[16];
            for (uint32_t l = 0; l < 16; ++l)
                keep[l] = l < lanes && (m >> l & 1) ? (uint8_t)l : CMPBEP_SWIZZLE_UNUSED;
            if (!cmpbepp_replace_by_swizzle(n, v, keep))
                return 0;
            *changed = 1;
        } else if (n->op == CMPBE_OP_PHI && !legal_swizzles) {
            if (2 * cmpbepp_popcount(m) <= lanes && !cmpbepp_narrow_phi(ctx->shader, n, m, changed))
                return 0;
        } else if (n->op == CMPBE_OP_FLD_VAR || n->op == CMPBE_OP_SLD_VAR || n->op == CMPBE_OP_ULD_VAR) {
            if (!cmpbepp_reload_varying(n, m, changed))
                return 0;
        } else if (!legal_swizzles && cmpbepp_narrowable(n) && 2 * cmpbepp_popcount(m) <= lanes) {
            if (!cmpbepp_narrow(n, m))
                return 0;
            *changed = 1;
        }
    }
    return 1;
}

int cmpbep_run_remove_dead_code(cmpbep_pass_context *ctx)
{
    cmpbep_function *f = ctx->function;
    /* The constant symbols' initialisers live there, read by no node. */
    if (!f->cfg->entry || f->cfg->entry == ctx->shader->init_block)
        return 1;
    cmpbepp_liveness lv{};
    lv.arena = ctx->scratch_arena;
    cutils_ptrdict_init(&lv.load_area, lv.arena, cmpbep_pool_alloc_cb, nullptr);
    cutils_ptrdict_init(&lv.store_area, lv.arena, cmpbep_pool_alloc_cb, nullptr);
    if (!cmpbepp_register_areas(&lv, f))
        return 0;
    uint32_t count = 0;
    cmpbep_node **nodes = cmpbepp_all_nodes(lv.arena, f, &count);
    if (!nodes)
        return 0;
    lv.mark = cmpbep_graph_new_mark(f->nodes);
    if (lv.mark == CMPBEP_GRAPH_MARK_NONE)
        return 0;
    int ok = 1;
    /* Roots: what the blocks keep (terminator values, value lists,
     * preallocated definitions) and the ordered nodes with effects, except
     * stores into local areas, which only a needed load of theirs needs. */
    cmpbep_block_iter it;
    cmpbep_block_iter_begin(f, &it);
    for (cmpbep_block *b; ok && (b = cmpbep_block_iter_next(&it));) {
        ok = cmpbepp_need(&lv, cmpbep_block_terminator_value(b));
        for (cmpbep_node_cell *c = b->keep_alive; ok && c; c = c->next)
            ok = cmpbepp_need(&lv, c->node);
        for (cmpbep_node_cell *c = b->preallocated_defs; ok && c; c = c->next)
            ok = cmpbepp_need(&lv, c->node);
    }
    for (uint32_t i = 0; ok && i < count; ++i)
        if (cmpbepp_is_root(nodes[i]) && !cutils_ptrdict_contains(&lv.store_area, (uintptr_t)nodes[i]))
            ok = cmpbepp_need(&lv, nodes[i]);
    ok = ok && cmpbepp_propagate(&lv);
    /* Everything else is dead: ordered nodes hand their order on to their
     * neighbours, and every dead node loses its operands, which breaks dead
     * cycles through PHIs; the pass runner's sweep then frees them. */
    for (uint32_t i = 0; ok && i < count; ++i) {
        cmpbep_node *n = nodes[i];
        if (cmpbep_graph_has_mark(&n->hdr, lv.mark) || n->op == CMPBE_OP_UNDEF)
            continue;
        if (cmpbep_node_is_pinned(n) && !cmpbep_node_bridge_dependencies(n, nullptr))
            ok = 0;
        else
            cmpbep_node_make_undef(n);
    }
    cmpbep_graph_release_mark(f->nodes, lv.mark);
    if (!ok)
        return 0;
    /* Each round narrows what the last left; a few rounds reach what
     * shaders need. */
    for (int round = 0, changed = 1; changed && round < 4; ++round) {
        changed = 0;
        if (!cmpbepp_dead_lanes_round(ctx, &changed) || !cmpbep_function_sweep_unused_nodes(f))
            return 0;
    }
    cmpbep_ir_verify_step(f, "remove_dead_code");
    return 1;
}

/* ---- Undefined values ------------------------------------------------------------------------------- */

/* The operand a store of that op writes, or -1 for nodes this pass leaves
 * alone (STORE and VOLATILE_STORE among them). */
static int32_t cmpbepp_undef_store_value(const cmpbep_node *n)
{
    switch (n->op) {
    case CMPBE_OP_SSTORE:
    case CMPBE_OP_FSTORE:
    case CMPBE_OP_USTORE:
    case CMPBE_OP_KTN_FSTORE_VD:
    case CMPBE_OP_KTN_USTORE_VD:
    case CMPBE_OP_KTN_SSTORE_VD:
        return 1;
    case CMPBE_OP_SSTORE_EI:
    case CMPBE_OP_FSTORE_EI:
    case CMPBE_OP_USTORE_EI:
        return 2;
    case CMPBE_OP_KTN_BLEND:
        return 0;
    default:
        return -1;
    }
}

int cmpbep_run_remove_undefs(cmpbep_pass_context *ctx)
{
    cmpbep_function *f = ctx->function;
    uint32_t count = 0;
    cmpbep_node **nodes = cmpbepp_all_nodes(ctx->scratch_arena, f, &count);
    if (!nodes)
        return 0;
    for (uint32_t i = 0; i < count; ++i) {
        cmpbep_node *n = nodes[i];
        const int32_t index = cmpbepp_undef_store_value(n);
        const cmpbep_node *value = index >= 0 ? cmpbep_node_get_operand(n, (uint32_t)index) : nullptr;
        if (!value || value->op != CMPBE_OP_UNDEF)
            continue;
        /* Later nodes keep their order on the earlier ones. */
        if (cmpbep_node_is_pinned(n) && !cmpbep_node_bridge_dependencies(n, nullptr))
            return 0;
        cmpbep_node_free(n);
    }
    cmpbep_ir_verify_step(f, "remove_undefs");
    return 1;
}
