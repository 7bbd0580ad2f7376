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

/* Immediate dominators over blocks order[0..count-1] (post-order, the start
 * last), the start already its own. Blocks outside the order have no
 * dominator and are passed over wherever they appear as predecessors. */
void cmpbepp_solve(const cmpbepp_dom_view &v, cmpbep_block *const *order, uint32_t count)
{
    for (int changed = 1; changed;) {
        changed = 0;
        for (uint32_t i = count; i-- > 0;) {
            cmpbep_block *b = order[i];
            cmpbep_graph_edge *e = v.preds(b);
            if (!e || v.idom(b) == b)
                continue;
            cmpbep_block *candidate = v.pred(e);
            for (e = v.next(e); e; e = v.next(e)) {
                cmpbep_block *p = v.pred(e);
                if (!v.idom(candidate))
                    candidate = p;
                else if (v.idom(p))
                    candidate = cmpbepp_intersect(v, p, candidate);
            }
            if (v.idom(candidate) && candidate != v.idom(b)) {
                v.idom(b) = candidate;
                changed = 1;
            }
        }
    }
}

/* Frontiers from the immediate dominators; 1, or 0 on out of memory. */
int cmpbepp_frontiers(const cmpbepp_dom_view &v, cmpbep_block *const *order, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        cmpbep_block *b = order[i];
        cmpbep_graph_edge *e = v.preds(b);
        if (!e || !v.next(e) || !v.idom(b))
            continue;
        for (; e; e = v.next(e))
            for (cmpbep_block *runner = v.pred(e); runner && v.idom(runner) && runner != v.idom(b);
                 runner = v.idom(runner))
                if (!cmpbep_ptrset_insert(v.frontier(runner), b))
                    return 0;
    }
    return 1;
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
    const cmpbepp_dom_view v{2};
    cfg->entry->idom = cfg->entry;
    cmpbepp_solve(v, cfg->postorder, cfg->numbered_blocks);
    if (!cmpbepp_frontiers(v, cfg->postorder, cfg->numbered_blocks))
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
    return cmpbepp_frontiers(cmpbepp_dom_view{2}, cfg->postorder, cfg->numbered_blocks);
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
    const uint32_t mark = cmpbep_graph_new_mark(cfg->graph);
    if (mark == CMPBEP_GRAPH_MARK_NONE)
        return 0;
    uint32_t count = block_count;
    cmpbep_graph_node **order = cmpbep_graph_order(arena, cfg->graph, 0, &start->hdr,
                                                   direction == CMPBEP_DOMTREE_FORWARD ? CMPBEP_GRAPH_OUT
                                                                                       : CMPBEP_GRAPH_IN,
                                                   mark, &count);
    cmpbep_graph_release_mark(cfg->graph, mark);
    if (!order || count > block_count)
        return 0;
    const cmpbepp_dom_view v{direction};
    cmpbep_block **blocks = reinterpret_cast<cmpbep_block **>(order);
    for (cmpbep_graph_node *g = cfg->graph->node_list; g; g = g->next) {
        cmpbep_domtree_half *h = &reinterpret_cast<cmpbep_block *>(g)->domtree->half[direction];
        h->order = 0;
        h->idom = nullptr;
        cmpbep_ptrset_init(&h->frontier, arena);
        cmpbep_ptrset_init(&h->children, arena);
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (!blocks[i]->domtree)
            return 0; /* reached over an edge into a block outside the list */
        blocks[i]->domtree->half[direction].order = (int32_t)i;
    }
    start->domtree->half[direction].idom = start;
    cmpbepp_solve(v, blocks, count);
    if (direction == CMPBEP_DOMTREE_BACKWARD)
        /* A block the entry reaches but that never reaches the exit has no
         * post-dominator: the function breaks the analysis's rule. */
        for (cmpbep_graph_node *g = cfg->graph->node_list; g; g = g->next) {
            const cmpbep_domtree *t = reinterpret_cast<cmpbep_block *>(g)->domtree;
            if (t->half[CMPBEP_DOMTREE_FORWARD].idom && !t->half[CMPBEP_DOMTREE_BACKWARD].idom)
                return 0;
        }
    if (!cmpbepp_frontiers(v, blocks, count))
        return 0;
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
