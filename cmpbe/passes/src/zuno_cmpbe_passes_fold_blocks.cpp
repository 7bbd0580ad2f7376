/* Branch folding: the values that decide control flow (branch conditions
 * and what PHIs receive) are folded, a conditional jump on a constant
 * becomes a plain jump, and the blocks nothing reaches any more go. This is
 * what removes the branches of an unrolled loop or of a test on a constant
 * before the back end sees them: LLVM's GVN splits an edge for every
 * constant branch it meets and renumbers the whole function after each
 * split, which makes a shader of a thousand such tests take seconds. */
#include "cmpbe/fold/zuno_cmpbe_fold.h"
#include "cmpbe/passes/zuno_cmpbe_passes.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"

namespace {

struct cmpbepp_fold_blocks {
    cmpbep_shader *shader;
    cmpbep_pool *arena;
    cmpbep_cfg *cfg;
    cmpbep_ptrset to_exit;         /* blocks that reached the exit before the pass */
    int64_t last_back_target;      /* the highest post-order position a back edge enters, or -1 */
    cutils_ptrdict folded; /* node -> the node it folds to */
    cmpbep_node **stack;   /* the nodes whose operands are being folded */
    uint32_t size, capacity;
};

} // namespace

static int cmpbepp_push(cmpbepp_fold_blocks *st, cmpbep_node *n)
{
    if (st->size == st->capacity) {
        const uint32_t capacity = st->capacity ? st->capacity * 2 : 64;
        cmpbep_node **stack =
            static_cast<cmpbep_node **>(cmpbep_pool_alloc(st->arena, (uint64_t)capacity * sizeof(cmpbep_node *)));
        if (!stack)
            return 0;
        for (uint32_t i = 0; i < st->size; ++i)
            stack[i] = st->stack[i];
        st->stack = stack;
        st->capacity = capacity;
    }
    st->stack[st->size++] = n;
    return 1;
}

static cmpbep_node *cmpbepp_result(const cmpbepp_fold_blocks *st, cmpbep_node *n)
{
    void *r = nullptr;
    return cutils_ptrdict_lookup(&st->folded, (uintptr_t)n, &r) == 0 ? static_cast<cmpbep_node *>(r) : nullptr;
}

/* The value of a PHI's only input, or null when it has none or several. */
static cmpbep_node *cmpbepp_single_input(const cmpbep_node *phi)
{
    cmpbep_node *value = nullptr;
    for (cmpbep_graph_edge *e = phi->operands; e; e = e->next_to) {
        if (cmpbep_node_edge_of(e)->form != CMPBEP_EDGE_PHI_INPUT)
            continue;
        if (value)
            return nullptr;
        value = cmpbep_edge_from(e);
    }
    return value;
}

/* The node `root` folds to: every operand folded first (and its uses
 * replaced), then the node itself when all its operands are constants. A
 * PHI with one input is that input (and goes); other PHIs are their own
 * result, their inputs not followed, which also keeps loops from being
 * walked round. An explicit stack: operand chains can be as long as the
 * shader. Null only when memory runs out. */
static cmpbep_node *cmpbep_fold_value_rec(cmpbepp_fold_blocks *st, cmpbep_node *root)
{
    if (cmpbep_node *r = cmpbepp_result(st, root))
        return r;
    if (!cmpbepp_push(st, root))
        return nullptr;
    while (st->size) {
        cmpbep_node *n = st->stack[st->size - 1];
        if (cmpbepp_result(st, n)) {
            st->size--;
            continue;
        }
        cmpbep_node *r = n;
        if (n->op == CMPBE_OP_PHI) {
            if (cmpbep_node *value = cmpbepp_single_input(n)) {
                r = value;
                cmpbep_node_replace_uses(n, value);
                cmpbep_node_make_undef(n);
            }
        } else {
            const uint32_t count = cmpbep_node_operand_count(n);
            const uint32_t before = st->size;
            for (uint32_t i = 0; i < count; ++i) {
                cmpbep_node *q = cmpbep_node_get_operand(n, i);
                if (q && !cmpbepp_result(st, q) && !cmpbepp_push(st, q))
                    return nullptr;
            }
            if (st->size != before)
                continue; /* back here once the operands are done */
            for (uint32_t i = 0; i < count; ++i) {
                cmpbep_node *q = cmpbep_node_get_operand(n, i);
                cmpbep_node *folded = q ? cmpbepp_result(st, q) : nullptr;
                if (folded && folded != q)
                    cmpbep_node_replace_uses(q, folded);
            }
            if (count) {
                r = cmpbep_constant_fold_node(st->shader, n);
                if (!r) {
                    if (!cmpbep_fold_op_refused(n->op))
                        return nullptr;
                    r = n;
                }
            }
        }
        if (cutils_ptrdict_insert(&st->folded, (uintptr_t)n, r) != 0)
            return nullptr;
        st->size--;
    }
    return cmpbepp_result(st, root);
}

/* Folds `value` and puts the result in its place everywhere; the result. */
static cmpbep_node *cmpbepp_fold_in_place(cmpbepp_fold_blocks *st, cmpbep_node *value)
{
    cmpbep_node *r = cmpbep_fold_value_rec(st, value);
    if (r && r != value)
        cmpbep_node_replace_uses(value, r);
    return r;
}

/* The PHIs of a block, gathered: folding a value can delete a PHI, which
 * edits the block's list. */
static cmpbep_node **cmpbepp_phis(cmpbepp_fold_blocks *st, const cmpbep_block *b, uint32_t *count)
{
    uint32_t n = 0;
    for (cmpbep_node_cell *c = b->phis; c; c = c->next)
        ++n;
    *count = n;
    cmpbep_node **phis = static_cast<cmpbep_node **>(cmpbep_pool_alloc(st->arena, (uint64_t)(n ? n : 1) * sizeof(void *)));
    n = 0;
    for (cmpbep_node_cell *c = b->phis; phis && c; c = c->next)
        phis[n++] = c->node;
    return phis;
}

/* The values the block hands its successors' PHIs. */
static int cmpbepp_fold_outgoing_phi_inputs(cmpbepp_fold_blocks *st, cmpbep_block *b)
{
    for (cmpbep_graph_edge *s = b->succs; s; s = s->next_from) {
        const cmpbep_cf_edge *edge = reinterpret_cast<cmpbep_cf_edge *>(s);
        uint32_t count = 0;
        cmpbep_node **phis = cmpbepp_phis(st, cmpbep_cf_edge_to(s), &count);
        if (!phis)
            return 0;
        for (uint32_t i = 0; i < count; ++i) {
            if (phis[i]->op != CMPBE_OP_PHI)
                continue; /* went with an earlier fold */
            cmpbep_node *value = nullptr;
            for (cmpbep_graph_edge *e = phis[i]->operands; e && !value; e = e->next_to) {
                const cmpbep_node_edge *in = cmpbep_node_edge_of(e);
                if (in->form == CMPBEP_EDGE_PHI_INPUT && in->pred == edge)
                    value = cmpbep_edge_from(e);
            }
            if (value && !cmpbepp_fold_in_place(st, value))
                return 0;
        }
    }
    return 1;
}

/* Whether the exit is reached from `from` without crossing `skipped`: a
 * depth-first walk with a mark of the CFG for the blocks seen, on the top
 * of the folding stack. -1 when memory or marks run out. */
static int cmpbepp_reaches_exit(cmpbepp_fold_blocks *st, cmpbep_block *from, const cmpbep_graph_edge *skipped)
{
    cmpbep_graph *graph = st->cfg->graph;
    const uint32_t mark = cmpbep_graph_new_mark(graph);
    if (mark == CMPBEP_GRAPH_MARK_NONE)
        return -1;
    const uint32_t base = st->size;
    int found = 0;
    cmpbep_graph_set_mark(&from->hdr, mark);
    if (!cmpbepp_push(st, reinterpret_cast<cmpbep_node *>(from)))
        found = -1;
    while (st->size > base && found == 0) {
        cmpbep_block *b = reinterpret_cast<cmpbep_block *>(st->stack[--st->size]);
        if (b == st->cfg->exit) {
            found = 1;
            break;
        }
        for (cmpbep_graph_edge *e = b->succs; e && found == 0; e = e->next_from) {
            cmpbep_block *to = cmpbep_cf_edge_to(e);
            if (e == skipped || cmpbep_graph_has_mark(&to->hdr, mark))
                continue;
            cmpbep_graph_set_mark(&to->hdr, mark);
            if (!cmpbepp_push(st, reinterpret_cast<cmpbep_node *>(to)))
                found = -1;
        }
    }
    st->size = base;
    cmpbep_graph_release_mark(graph, mark);
    return found;
}

/* Whether the exit stays reachable when block b (at post-order position
 * `order`) keeps only its edge to `kept`, losing `lost`. A block that did
 * not reach the exit before the pass does not now. Otherwise a way from
 * `kept` to the exit that crossed `lost` would come back to b, which needs
 * a back edge into b or a block before it; without one the way it had
 * stands. Every edge the pass removes keeps this so (each block that
 * reached the exit still does), so only the blocks in loops need the walk.
 * -1 when memory or marks run out. */
static int cmpbepp_exit_stays_reachable(cmpbepp_fold_blocks *st, uint32_t order, cmpbep_block *kept,
                                        const cmpbep_graph_edge *lost)
{
    if (!cmpbep_ptrset_contains(&st->to_exit, kept))
        return 0;
    if (st->last_back_target < (int64_t)order)
        return 1;
    return cmpbepp_reaches_exit(st, kept, lost);
}

/* The blocks from which the exit is reached, walking back from it. */
static int cmpbepp_collect_to_exit(cmpbepp_fold_blocks *st)
{
    cmpbep_ptrset_init(&st->to_exit, st->arena);
    cmpbep_block *exit = st->cfg->exit;
    if (!exit)
        return 1;
    if (!cmpbep_ptrset_insert(&st->to_exit, exit) || !cmpbepp_push(st, reinterpret_cast<cmpbep_node *>(exit)))
        return 0;
    while (st->size) {
        cmpbep_block *b = reinterpret_cast<cmpbep_block *>(st->stack[--st->size]);
        for (cmpbep_graph_edge *e = b->preds; e; e = e->next_to) {
            cmpbep_block *from = cmpbep_cf_edge_from(e);
            if (cmpbep_ptrset_contains(&st->to_exit, from))
                continue;
            if (!cmpbep_ptrset_insert(&st->to_exit, from) || !cmpbepp_push(st, reinterpret_cast<cmpbep_node *>(from)))
                return 0;
        }
    }
    return 1;
}

/* A conditional jump on a constant becomes a plain jump when the edge it
 * takes leads forward (to a block later in reverse post-order). A taken
 * back edge keeps both: the loop's exit edge is what lets post-dominance
 * stay defined. So does a taken edge into blocks that never come back to
 * the exit (a loop without a way out): the function's exit must stay
 * reachable for its blocks to be numbered. 0 when memory ran out. */
static int cmpbepp_fold_jump(cmpbepp_fold_blocks *st, cmpbep_block *b, const cmpbep_node *condition, uint32_t order,
                             const cutils_ptrdict *postorder)
{
    if (b->term_kind != CMPBE_TERM_KIND_JUMP || condition->op != CMPBE_OP_CONSTANT || !b->succs ||
        !b->succs->next_from)
        return 1;
    const uint32_t taken_attribute = cmpbep_node_const_lane_bits(condition, 0) != 0;
    cmpbep_graph_edge *taken = b->succs, *other = b->succs->next_from;
    if (reinterpret_cast<cmpbep_cf_edge *>(taken)->attribute != taken_attribute) {
        taken = b->succs->next_from;
        other = b->succs;
    }
    void *target_order = nullptr;
    if (cutils_ptrdict_lookup(postorder, (uintptr_t)taken->to, &target_order) != 0 ||
        (uint32_t)(uintptr_t)target_order >= order)
        return 1;
    const int stays = cmpbepp_exit_stays_reachable(st, order, cmpbep_cf_edge_to(taken), other);
    if (stays <= 0)
        return stays == 0;
    cmpbep_edge_remove_phi_inputs(reinterpret_cast<cmpbep_cf_edge *>(other));
    cmpbep_block_remove_edge(reinterpret_cast<cmpbep_cf_edge *>(other));
    cmpbep_block_set_terminator_value(b, nullptr);
    if (b->succs)
        reinterpret_cast<cmpbep_cf_edge *>(b->succs)->attribute = 0;
    return 1;
}

/* A block no longer reached: what it hands its successors' PHIs and its
 * outgoing edges go now, so that later blocks see only the predecessors
 * that remain; its nodes go with the block at the end of the pass. The
 * exit block stays, without its PHIs. */
static void cmpbepp_cut_unreached(cmpbep_block *b)
{
    while (cmpbep_graph_edge *e = b->succs) {
        cmpbep_edge_remove_phi_inputs(reinterpret_cast<cmpbep_cf_edge *>(e));
        cmpbep_block_remove_edge(reinterpret_cast<cmpbep_cf_edge *>(e));
    }
    while (cmpbep_node_cell *c = b->phis) {
        cmpbep_node *phi = c->node;
        cmpbep_node_make_undef(phi); /* takes it out of the list */
    }
}

/* PHIs whose inputs are all one node, or all UNDEFs, are that node (an
 * UNDEF from another block is made anew in the PHI's block); the PHIs
 * themselves are left to the sweep. */
static int cmpbepp_forward_uniform_phis(cmpbep_block *b)
{
    for (cmpbep_node_cell *c = b->phis; c; c = c->next) {
        cmpbep_node *phi = c->node;
        cmpbep_node *same = nullptr;
        int all_same = 1, all_undef = 1;
        for (cmpbep_graph_edge *e = phi->operands; e; e = e->next_to) {
            if (cmpbep_node_edge_of(e)->form != CMPBEP_EDGE_PHI_INPUT)
                continue;
            cmpbep_node *v = cmpbep_edge_from(e);
            all_undef &= v->op == CMPBE_OP_UNDEF;
            all_same &= !same || v == same;
            same = v;
        }
        if (!same || same == phi || !phi->users || !(all_same || all_undef))
            continue;
        cmpbep_node *value = same;
        if (value->op == CMPBE_OP_UNDEF && (!all_same || value->block != b)) {
            value = cmpbep_node_new(b, CMPBE_OP_UNDEF, phi->type);
            if (!value)
                return 0;
        }
        cmpbep_node_replace_uses(phi, value);
    }
    return 1;
}

int cmpbep_run_constant_fold_blocks(cmpbep_pass_context *ctx)
{
    cmpbep_function *f = ctx->function;
    cmpbep_cfg *cfg = f->cfg;
    if (!cfg->entry)
        return 1;
    cmpbepp_fold_blocks st{};
    st.shader = ctx->shader;
    st.arena = ctx->scratch_arena;
    cutils_ptrdict_init(&st.folded, st.arena, cmpbep_pool_alloc_cb, nullptr);
    cmpbep_block_iter it;
    if (!cmpbep_function_blocks_in_order(st.arena, f, &it))
        return 0;
    if (it.count < 2)
        return 1;
    /* Post-order positions: an edge to a smaller one leads forward. */
    cutils_ptrdict postorder;
    cutils_ptrdict_init(&postorder, st.arena, cmpbep_pool_alloc_cb, nullptr);
    for (uint32_t i = 0; i < it.count; ++i)
        if (cutils_ptrdict_insert(&postorder, (uintptr_t)it.items[i], (void *)(uintptr_t)i) != 0)
            return 0;
    st.cfg = cfg;
    st.last_back_target = -1;
    for (uint32_t i = 0; i < it.count; ++i)
        for (cmpbep_graph_edge *e = reinterpret_cast<cmpbep_block *>(it.items[i])->succs; e; e = e->next_from) {
            void *to = nullptr;
            if (cutils_ptrdict_lookup(&postorder, (uintptr_t)e->to, &to) == 0 && (uint32_t)(uintptr_t)to >= i &&
                (int64_t)(uintptr_t)to > st.last_back_target)
                st.last_back_target = (int64_t)(uintptr_t)to;
        }
    if (!cmpbepp_collect_to_exit(&st))
        return 0;
    cmpbep_ptrset reached;
    cmpbep_ptrset_init(&reached, st.arena);
    if (!cmpbep_ptrset_insert(&reached, cfg->entry))
        return 0;
    cmpbep_block **unreached =
        static_cast<cmpbep_block **>(cmpbep_pool_alloc(st.arena, (uint64_t)(it.count ? it.count : 1) * sizeof(void *)));
    if (!unreached)
        return 0;
    uint32_t unreached_count = 0;
    for (uint32_t k = it.count; k-- > 0;) { /* reverse post-order: the entry first */
        cmpbep_block *b = reinterpret_cast<cmpbep_block *>(it.items[k]);
        if (cmpbep_ptrset_contains(&reached, b)) {
            if (!cmpbepp_fold_outgoing_phi_inputs(&st, b))
                return 0;
            if (cmpbep_node *value = cmpbep_block_terminator_value(b)) {
                cmpbep_node *folded = cmpbepp_fold_in_place(&st, value);
                if (!folded)
                    return 0;
                if (!cmpbepp_fold_jump(&st, b, folded, k, &postorder))
                    return 0;
            }
            for (cmpbep_graph_edge *e = b->succs; e; e = e->next_from)
                if (!cmpbep_ptrset_insert(&reached, cmpbep_cf_edge_to(e)))
                    return 0;
        } else {
            cmpbepp_cut_unreached(b);
            if (b != cfg->exit)
                unreached[unreached_count++] = b;
        }
        if (!cmpbepp_forward_uniform_phis(b))
            return 0;
    }
    for (uint32_t i = 0; i < unreached_count; ++i)
        cmpbep_block_delete_with_nodes(cfg, unreached[i]);
    if (unreached_count || it.count != cmpbep_ptrset_count(&reached)) {
        f->dominance_valid = 0;
        if (!cmpbep_function_renumber(st.shader->arena, f))
            return 0;
    }
    cmpbep_ir_verify_step(f, "constant_fold_blocks");
    return 1;
}
