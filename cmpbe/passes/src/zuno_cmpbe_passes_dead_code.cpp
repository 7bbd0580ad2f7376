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
