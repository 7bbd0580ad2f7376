/* Dominance and post-dominance: the cached analysis kept in the blocks and
 * the dominator-tree analysis with its two halves. Both find immediate
 * dominators with the iterative algorithm of Cooper, Harvey and Kennedy
 * over a depth-first post-order.
 *
 * The IR text and passes in progress can hand these analyses control flow
 * that breaks their rules (an edge into the entry block, unreachable
 * blocks, blocks that never reach the exit). They check for it and answer
 * 0, and no walk follows a dominator that was never set. */
#include "cmpbe/ir/src/zuno_cmpbe_ir_priv.h"

/* ---- The walk both analyses share --------------------------------------------------------- */

namespace {

/* How one direction of the analysis sees a block: its order number, its
 * immediate dominator and the edges it is reached over. */
struct cmpbepp_dom_view {
    uint32_t half; /* CMPBEP_DOMTREE_*, or 2 for the cached analysis */
    int32_t &number(cmpbep_block *b) const
    {
        return half == 2 ? b->postorder_number : b->domtree->half[half].order;
    }
    cmpbep_block *&idom(cmpbep_block *b) const { return half == 2 ? b->idom : b->domtree->half[half].idom; }
    cmpbep_ptrset *frontier(cmpbep_block *b) const
    {
        return half == 2 ? &b->frontier : &b->domtree->half[half].frontier;
    }
    /* Forward (and cached): predecessor edges; backward: successor edges. */
    cmpbep_graph_edge *preds(const cmpbep_block *b) const { return half == 1 ? b->succs : b->preds; }
    cmpbep_graph_edge *next(const cmpbep_graph_edge *e) const { return half == 1 ? e->next_from : e->next_to; }
    cmpbep_block *pred(const cmpbep_graph_edge *e) const
    {
        return half == 1 ? cmpbep_cf_edge_to(e) : cmpbep_cf_edge_from(e);
    }
};

cmpbep_block *cmpbepp_intersect(const cmpbepp_dom_view &v, cmpbep_block *a, cmpbep_block *b)
{
    while (a != b) {
        while (v.number(a) < v.number(b))
            a = v.idom(a);
        while (v.number(b) < v.number(a))
            b = v.idom(b);
    }
    return a;
}

/* The index of a block in the walk of this view, or -1 for a block the
 * walk did not reach (its number may be stale: only the walk's own slot
 * counts). */
int32_t cmpbepp_index(const cmpbepp_dom_view &v, cmpbep_block *b, cmpbep_block *const *order, uint32_t count)
{
    if (v.half != 2 && !b->domtree)
        return -1;
    const int32_t i = v.number(b);
    return i >= 0 && (uint32_t)i < count && order[i] == b ? i : -1;
}

/* Immediate dominators (unless `keep_idoms` says the stored ones hold) and
 * frontiers of blocks order[0..count-1], a post-order with the start last
 * and each block numbered by its place, stored through the view. The
 * solver works on indices in arrays of its own: walking the blocks'
 * records would spend most of its time in cache misses. 1, or 0 on out of
 * memory. */
int cmpbepp_solve(cmpbep_pool *arena, const cmpbepp_dom_view &v, cmpbep_block *const *order, uint32_t count,
                  int keep_idoms)
{
    if (!count)
        return 1;
    uint64_t edges = 0;
    for (uint32_t i = 0; i < count; ++i)
        for (cmpbep_graph_edge *e = v.preds(order[i]); e; e = v.next(e))
            ++edges;
    cmpbep_pool scratch;
    if (!cmpbep_pool_init(&scratch, (3 * (uint64_t)count + 1 + edges) * sizeof(int32_t) + 64,
                          cmpbep_pool_get_allocator(arena)))
        return 0;
    int32_t *first = static_cast<int32_t *>(cmpbep_pool_alloc(&scratch, ((uint64_t)count + 1) * sizeof(int32_t)));
    int32_t *preds = static_cast<int32_t *>(cmpbep_pool_alloc(&scratch, (edges ? edges : 1) * sizeof(int32_t)));
    int32_t *idom = static_cast<int32_t *>(cmpbep_pool_alloc(&scratch, (uint64_t)count * sizeof(int32_t)));
    int32_t *stamp = static_cast<int32_t *>(cmpbep_pool_alloc(&scratch, (uint64_t)count * sizeof(int32_t)));
    if (!first || !preds || !idom || !stamp) {
        cmpbep_pool_free_all(&scratch);
        return 0;
    }
    /* Predecessors by index; ones the walk did not reach have no say. */
    uint32_t fill = 0;
    for (uint32_t i = 0; i < count; ++i) {
        first[i] = (int32_t)fill;
        for (cmpbep_graph_edge *e = v.preds(order[i]); e; e = v.next(e)) {
            const int32_t p = cmpbepp_index(v, v.pred(e), order, count);
            if (p >= 0)
                preds[fill++] = p;
        }
        idom[i] = keep_idoms && v.idom(order[i]) ? cmpbepp_index(v, v.idom(order[i]), order, count) : -1;
        stamp[i] = -1;
    }
    first[count] = (int32_t)fill;
    const int32_t start = (int32_t)count - 1;
    idom[start] = start;
    for (int changed = !keep_idoms; changed;) {
        changed = 0;
        for (int32_t i = start - 1; i >= 0; --i) {
            int32_t candidate = -1;
            for (int32_t k = first[i]; k < first[i + 1]; ++k) {
                int32_t p = preds[k];
                if (idom[p] < 0)
                    continue;
                if (candidate < 0) {
                    candidate = p;
                    continue;
                }
                while (p != candidate) { /* the nearest common dominator */
                    while (p < candidate)
                        p = idom[p];
                    while (candidate < p)
                        candidate = idom[candidate];
                }
            }
            if (candidate >= 0 && candidate != idom[i]) {
                idom[i] = candidate;
                changed = 1;
            }
        }
    }
    for (uint32_t i = 0; i < count; ++i)
        v.idom(order[i]) = idom[i] >= 0 ? order[idom[i]] : nullptr;
    /* Frontiers: up from each predecessor of a join to the join's
     * dominator. A walk that meets a block already holding the join has
     * met the rest of its path before. */
    int ok = 1;
    for (int32_t i = 0; i < (int32_t)count && ok; ++i) {
        if (first[i + 1] - first[i] < 2 || idom[i] < 0)
            continue;
        for (int32_t k = first[i]; k < first[i + 1] && ok; ++k)
            for (int32_t r = preds[k]; ok && r != idom[i] && stamp[r] != i; r = idom[r]) {
                stamp[r] = i;
                ok = cmpbep_ptrset_insert(v.frontier(order[r]), order[i]);
            }
    }
    cmpbep_pool_free_all(&scratch);
    return ok;
}

uint32_t cmpbepp_block_count(const cmpbep_cfg *cfg)
{
    uint32_t count = 0;
    for (cmpbep_graph_node *g = cfg->graph->node_list; g; g = g->next)
        ++count;
    return count;
}

} // namespace

/* ---- Cached analysis ------------------------------------------------------------------------ */

int cmpbep_cfg_number_postorder(cmpbep_cfg *cfg, cmpbep_pool *arena)
{
    struct frame {
        cmpbep_block *block;
        cmpbep_graph_edge *next;
    };
    const uint32_t count = cmpbepp_block_count(cfg);
    for (cmpbep_graph_node *g = cfg->graph->node_list; g; g = g->next)
        reinterpret_cast<cmpbep_block *>(g)->postorder_number = -1;
    cfg->numbered_blocks = 0;
    cfg->postorder = static_cast<cmpbep_block **>(cmpbep_pool_alloc(arena, (count ? count : 1) * sizeof(void *)));
    if (!cfg->postorder)
        return 0;
    if (!cfg->entry)
        return 1;
    cmpbep_pool scratch;
    if (!cmpbep_pool_init(&scratch, 0, cmpbep_pool_get_allocator(arena)))
        return 0;
    frame *stack = static_cast<frame *>(cmpbep_pool_alloc(&scratch, (uint64_t)(count ? count : 1) * sizeof(frame)));
    if (!stack) {
        cmpbep_pool_free_all(&scratch);
        return 0;
    }
    uint32_t depth = 0, n = 0, seen = 1;
    stack[depth++] = {cfg->entry, cfg->entry->succs};
    cfg->entry->postorder_number = 1; /* seen */
    while (depth) {
        frame &top = stack[depth - 1];
        if (cmpbep_graph_edge *e = top.next) {
            top.next = e->next_from;
            cmpbep_block *s = cmpbep_cf_edge_to(e);
            /* Edges into blocks outside the list must not overrun the
             * array sized by it. */
            if (s->postorder_number == -1 && seen < count) {
                ++seen;
                s->postorder_number = 1;
                stack[depth++] = {s, s->succs};
            }
            continue;
        }
        top.block->postorder_number = (int32_t)n;
        cfg->postorder[n++] = top.block;
        --depth;
    }
    cmpbep_pool_free_all(&scratch);
    cfg->numbered_blocks = n;
    return 1;
}

int cmpbep_function_renumber(cmpbep_pool *arena, cmpbep_function *function)
{
    if (function->dominance_valid)
        return 1;
    cmpbep_cfg *cfg = function->cfg;
    if (!cfg || !cfg->entry || cfg->entry->preds)
        return 0;
    for (cmpbep_graph_node *g = cfg->graph->node_list; g; g = g->next) {
        cmpbep_block *b = reinterpret_cast<cmpbep_block *>(g);
        b->idom = nullptr;
        b->postorder_number = 0;
        cmpbep_ptrset_init(&b->frontier, arena);
    }
    if (!cmpbep_cfg_number_postorder(cfg, arena))
        return 0;
    /* Every listed block needs its slot: an unreachable one has none. */
    if (cfg->numbered_blocks != cmpbepp_block_count(cfg))
        return 0;
    if (!cmpbepp_solve(arena, cmpbepp_dom_view{2}, cfg->postorder, cfg->numbered_blocks, 0))
        return 0;
    function->dominance_valid = 1;
    return 1;
}

cmpbep_block *cmpbep_block_nearest_common_dominator(cmpbep_block *a, cmpbep_block *b)
{
    if (!a->idom || !b->idom)
        return nullptr;
    return cmpbepp_intersect(cmpbepp_dom_view{2}, a, b);
}

int cmpbep_block_dominates(const cmpbep_block *a, const cmpbep_block *b)
{
    for (const cmpbep_block *x = b; x; x = x->idom) {
        if (x == a)
            return 1;
        if (x->idom == x)
            return 0;
    }
    return 0;
}

cmpbep_ptrset *cmpbep_cfg_dominator_children(cmpbep_pool *arena, cmpbep_cfg *cfg)
{
    const uint32_t n = cfg->numbered_blocks;
    cmpbep_ptrset *sets = static_cast<cmpbep_ptrset *>(cmpbep_pool_alloc(arena, (n ? n : 1) * sizeof(cmpbep_ptrset)));
    if (!sets)
        return nullptr;
    for (uint32_t i = 0; i < n; ++i)
        cmpbep_ptrset_init(&sets[i], arena);
    for (uint32_t i = 0; i < n; ++i) {
        cmpbep_block *b = cfg->postorder[i];
        if (b == cfg->entry || !b->idom || b->idom->postorder_number < 0 || (uint32_t)b->idom->postorder_number >= n)
            continue;
        if (!cmpbep_ptrset_insert(&sets[b->idom->postorder_number], b))
            return nullptr;
    }
    return sets;
}

int cmpbep_cfg_dominance_frontiers(cmpbep_cfg *cfg)
{
    for (uint32_t i = 0; i < cfg->numbered_blocks; ++i)
        cmpbep_ptrset_clear(&cfg->postorder[i]->frontier);
    return cmpbepp_solve(cfg->graph->arena, cmpbepp_dom_view{2}, cfg->postorder, cfg->numbered_blocks, 1);
}

/* ---- Dominator-tree analysis ------------------------------------------------------------------- */

int cmpbep_function_domtree_build(cmpbep_pool *arena, cmpbep_function *function, uint32_t block_count,
                                  uint32_t direction)
{
    cmpbep_cfg *cfg = function->cfg;
    if (direction > CMPBEP_DOMTREE_BACKWARD)
        return 0;
    cmpbep_block *start = direction == CMPBEP_DOMTREE_FORWARD ? cfg->entry : cfg->exit;
    /* The start must be where every path begins (ends). */
    if (!start || (direction == CMPBEP_DOMTREE_FORWARD ? start->preds : start->succs))
        return 0;
    for (cmpbep_graph_node *g = cfg->graph->node_list; g; g = g->next)
        if (!reinterpret_cast<cmpbep_block *>(g)->domtree)
            return 0;
    for (cmpbep_graph_node *g = cfg->graph->node_list; g; g = g->next) {
        cmpbep_domtree_half *h = &reinterpret_cast<cmpbep_block *>(g)->domtree->half[direction];
        h->order = -1; /* not reached, until the walk says otherwise */
        h->idom = nullptr;
        cmpbep_ptrset_init(&h->frontier, arena);
        cmpbep_ptrset_init(&h->children, arena);
    }
    /* The walk's order lives only as long as this call. */
    cmpbep_pool scratch;
    if (!cmpbep_pool_init(&scratch, ((uint64_t)block_count + 1) * sizeof(void *), cmpbep_pool_get_allocator(arena)))
        return 0;
    const uint32_t mark = cmpbep_graph_new_mark(cfg->graph);
    uint32_t count = block_count;
    cmpbep_graph_node **order =
        mark == CMPBEP_GRAPH_MARK_NONE
            ? nullptr
            : cmpbep_graph_order(&scratch, cfg->graph, 0, &start->hdr,
                                 direction == CMPBEP_DOMTREE_FORWARD ? CMPBEP_GRAPH_OUT : CMPBEP_GRAPH_IN, mark, &count);
    if (mark != CMPBEP_GRAPH_MARK_NONE)
        cmpbep_graph_release_mark(cfg->graph, mark);
    int ok = order && count <= block_count;
    cmpbep_block **blocks = reinterpret_cast<cmpbep_block **>(order);
    for (uint32_t i = 0; ok && i < count; ++i) {
        ok = blocks[i]->domtree != nullptr; /* none: reached over an edge into a block outside the list */
        if (ok)
            blocks[i]->domtree->half[direction].order = (int32_t)i;
    }
    ok = ok && cmpbepp_solve(arena, cmpbepp_dom_view{direction}, blocks, count, 0);
    cmpbep_pool_free_all(&scratch);
    for (cmpbep_graph_node *g = cfg->graph->node_list; g; g = g->next) {
        cmpbep_domtree_half *h = &reinterpret_cast<cmpbep_block *>(g)->domtree->half[direction];
        if (h->order < 0)
            h->order = 0;
    }
    if (!ok)
        return 0;
    if (direction == CMPBEP_DOMTREE_BACKWARD)
        /* A block the entry reaches but that never reaches the exit has no
         * post-dominator: the function breaks the analysis's rule. */
        for (cmpbep_graph_node *g = cfg->graph->node_list; g; g = g->next) {
            const cmpbep_domtree *t = reinterpret_cast<cmpbep_block *>(g)->domtree;
            if (t->half[CMPBEP_DOMTREE_FORWARD].idom && !t->half[CMPBEP_DOMTREE_BACKWARD].idom)
                return 0;
        }
    for (cmpbep_graph_node *g = cfg->graph->node_list; g; g = g->next) {
        cmpbep_block *b = reinterpret_cast<cmpbep_block *>(g);
        cmpbep_block *idom = b->domtree->half[direction].idom;
        if (b != start && idom && !cmpbep_ptrset_insert(&idom->domtree->half[direction].children, b))
            return 0;
    }
    return 1;
}

int cmpbep_function_domtree_analyze(cmpbep_pool *arena, cmpbep_function *function, int with_post)
{
    function->dominators_valid = 0;
    function->postdominators_valid = 0;
    cmpbep_cfg *cfg = function->cfg;
    if (!cfg)
        return 0;
    uint32_t count = 0;
    for (cmpbep_graph_node *g = cfg->graph->node_list; g; g = g->next, ++count) {
        cmpbep_block *b = reinterpret_cast<cmpbep_block *>(g);
        if (!b->domtree &&
            !(b->domtree = static_cast<cmpbep_domtree *>(cmpbep_pool_alloc(arena, sizeof(cmpbep_domtree)))))
            return 0;
        memset(b->domtree, 0, sizeof(*b->domtree));
        for (cmpbep_domtree_half &h : b->domtree->half) {
            cmpbep_ptrset_init(&h.frontier, arena);
            cmpbep_ptrset_init(&h.children, arena);
        }
    }
    if (!cmpbep_function_domtree_build(arena, function, count, CMPBEP_DOMTREE_FORWARD))
        return 0;
    if (with_post && !cmpbep_function_domtree_build(arena, function, count, CMPBEP_DOMTREE_BACKWARD))
        return 0;
    /* Only now: a failed build must not leave the flags claiming validity. */
    function->dominators_valid = 1;
    function->postdominators_valid = with_post ? 1 : 0;
    return 1;
}

void cmpbep_function_domtree_invalidate(cmpbep_function *function)
{
    function->dominators_valid = 0;
    function->postdominators_valid = 0;
}

static cmpbep_domtree_half *cmpbepp_half(const cmpbep_block *block, uint32_t half)
{
    return block->domtree ? &block->domtree->half[half] : nullptr;
}

cmpbep_block *cmpbep_domtree_idom(const cmpbep_block *block)
{
    cmpbep_domtree_half *h = cmpbepp_half(block, CMPBEP_DOMTREE_FORWARD);
    return h ? h->idom : nullptr;
}

cmpbep_block *cmpbep_domtree_ipdom(const cmpbep_block *block)
{
    cmpbep_domtree_half *h = cmpbepp_half(block, CMPBEP_DOMTREE_BACKWARD);
    return h ? h->idom : nullptr;
}

cmpbep_ptrset *cmpbep_domtree_frontier(cmpbep_block *block)
{
    cmpbep_domtree_half *h = cmpbepp_half(block, CMPBEP_DOMTREE_FORWARD);
    return h ? &h->frontier : nullptr;
}

cmpbep_ptrset *cmpbep_domtree_post_frontier(cmpbep_block *block)
{
    cmpbep_domtree_half *h = cmpbepp_half(block, CMPBEP_DOMTREE_BACKWARD);
    return h ? &h->frontier : nullptr;
}

cmpbep_ptrset *cmpbep_domtree_children(cmpbep_block *block)
{
    cmpbep_domtree_half *h = cmpbepp_half(block, CMPBEP_DOMTREE_FORWARD);
    return h ? &h->children : nullptr;
}

cmpbep_ptrset *cmpbep_domtree_post_children(cmpbep_block *block)
{
    cmpbep_domtree_half *h = cmpbepp_half(block, CMPBEP_DOMTREE_BACKWARD);
    return h ? &h->children : nullptr;
}

/* a is b or on b's chain in that half; the chain ends at the start (its own
 * dominator) or at a block without one. */
static int cmpbepp_on_chain(const cmpbep_block *a, const cmpbep_block *b, uint32_t half)
{
    for (const cmpbep_block *x = b; x && x->domtree;) {
        if (x == a)
            return 1;
        const cmpbep_block *up = x->domtree->half[half].idom;
        if (up == x)
            return 0;
        x = up;
    }
    return 0;
}

int cmpbep_domtree_dominates(const cmpbep_block *a, const cmpbep_block *b)
{
    return cmpbepp_on_chain(a, b, CMPBEP_DOMTREE_FORWARD);
}

int cmpbep_domtree_postdominates(const cmpbep_block *a, const cmpbep_block *b)
{
    return cmpbepp_on_chain(a, b, CMPBEP_DOMTREE_BACKWARD);
}

static cmpbep_block *cmpbepp_common(cmpbep_block *a, cmpbep_block *b, uint32_t half)
{
    if (!a->domtree || !b->domtree || !a->domtree->half[half].idom || !b->domtree->half[half].idom)
        return nullptr;
    return cmpbepp_intersect(cmpbepp_dom_view{half}, a, b);
}

cmpbep_block *cmpbep_domtree_common_dominator(cmpbep_block *a, cmpbep_block *b)
{
    return cmpbepp_common(a, b, CMPBEP_DOMTREE_FORWARD);
}

cmpbep_block *cmpbep_domtree_common_postdominator(cmpbep_block *a, cmpbep_block *b)
{
    return cmpbepp_common(a, b, CMPBEP_DOMTREE_BACKWARD);
}

int cmpbep_domtree_control_equivalent(const cmpbep_block *a, const cmpbep_block *b)
{
    if (a == b)
        return 1;
    return cmpbep_domtree_dominates(a, b) && cmpbep_domtree_postdominates(b, a);
}
