/* Basic blocks: creation and removal, terminators and successor edges, the
 * three block orders, splitting, and the PHI fix-ups of moved edges. */
#include "cmpbe/ir/src/zuno_cmpbe_ir_priv.h"

// Set-up shared by both ways of creating a block. The frontier set draws on the function's arena,
// and the change of the flow graph is reported at once.
static void cmpbep_block_init(cmpbep_block *b, cmpbep_function *f)
{
    b->function = f;
    cmpbep_ptrset_init(&b->frontier, cmpbep_function_arena(f));
    cmpbep_function_cfg_changed(f);
}

// The block is not put on the graph's node list here and does not become the entry; both are done
// by cmpbep_block_new.
cmpbep_block *cmpbep_block_new_detached(cmpbep_function *function)
{
    cmpbep_block *b = reinterpret_cast<cmpbep_block *>(cmpbep_graph_node_new(function->cfg->graph));
    if (b)
        cmpbep_block_init(b, function);
    return b;
}

cmpbep_block *cmpbep_block_new(cmpbep_shader *shader, cmpbep_function *function)
{
    (void)shader;
    cmpbep_block *b = cmpbep_block_new_detached(function);
    if (!b)
        return nullptr;
    cmpbep_graph_link_head(function->cfg->graph, &b->hdr);
    // The first block created while there is no entry becomes the entry. This also applies after
    // the old entry was deleted, so the order of creation matters then.
    if (!function->cfg->entry)
        function->cfg->entry = b;
    return b;
}

// The attribute tells the two edges of a branch apart: nonzero for the taken one, 0 for the other.
// The position in the successor list carries the same meaning, so the two have to stay in step.
cmpbep_cf_edge *cmpbep_block_add_edge(cmpbep_cfg *cfg, cmpbep_block *from, cmpbep_block *to, uint32_t attribute)
{
    cmpbep_graph_edge *e = cmpbep_graph_add_edge(cfg->graph, &from->hdr, &to->hdr, 0);
    if (!e)
        return nullptr;
    cmpbep_cf_edge *ce = reinterpret_cast<cmpbep_cf_edge *>(e);
    ce->attribute = attribute;
    /* A taken (nonzero) edge goes behind the first one. */
    if (attribute && e->next_from)
        cmpbep_graph_swap_out_edges(e, e->next_from);
    cmpbep_function_cfg_changed(from->function);
    return ce;
}

cmpbep_function *cmpbep_block_remove_edge(cmpbep_cf_edge *edge)
{
    cmpbep_block *from = cmpbep_cf_edge_from(&edge->hdr);
    // When the first edge goes, the one behind it moves to the front and must become the edge with
    // attribute 0. This has to happen before detaching, while next_from still leads to it. The
    // terminator kind and value are left as they were.
    if (from->succs == &edge->hdr && edge->hdr.next_from)
        reinterpret_cast<cmpbep_cf_edge *>(edge->hdr.next_from)->attribute = 0;
    cmpbep_graph_detach_edge(&edge->hdr);
    cmpbep_function_cfg_changed(from->function);
    return from->function;
}

// Returns the first match, so if both edges of a branch lead to the same target, the second one
// cannot be found this way.
cmpbep_cf_edge *cmpbep_block_find_edge(const cmpbep_block *block, const cmpbep_block *target)
{
    for (cmpbep_graph_edge *e = block->succs; e; e = e->next_from)
        if (e->to == &target->hdr)
            return reinterpret_cast<cmpbep_cf_edge *>(e);
    return nullptr;
}

cmpbep_function *cmpbep_block_set_terminator(cmpbep_shader *shader, cmpbep_block *block, uint32_t kind,
                                             cmpbep_node *value, cmpbep_block *t1, cmpbep_block *t2)
{
    (void)shader;
    cmpbep_function *f = block->function;
    cmpbep_cfg *cfg = f->cfg;
    // The old successor edges go first, so the block never carries edges of two terminators. A
    // null result therefore does not mean that the block is unchanged.
    cmpbep_graph_remove_edges(cfg->graph, &block->hdr, CMPBEP_GRAPH_OUT, 1);
    block->term_kind = kind;
    cmpbep_function_cfg_changed(f);
    if (kind < CMPBE_TERM_KIND_BRD || kind > CMPBE_TERM_KIND_EXIT)
        return nullptr;
    if (kind == CMPBE_TERM_KIND_EXIT) {
        // The latest block given this terminator becomes the function's exit. It gets no successor
        // edges.
        cfg->exit = block;
        return cmpbep_block_set_terminator_value(block, value) ? f : nullptr;
    }
    // A jump without a value has one successor and ignores t2. A jump with a value falls through
    // to the two-way case below.
    if (kind == CMPBE_TERM_KIND_JUMP && !value) {
        if (!cmpbep_block_set_terminator_value(block, nullptr) || !cmpbep_block_add_edge(cfg, block, t1, 0))
            return nullptr;
        return f;
    }
    // The edge to t1 is the taken one, with attribute 1, and t2 gets attribute 0. Both targets are
    // needed here.
    if (!cmpbep_block_set_terminator_value(block, value) || !cmpbep_block_add_edge(cfg, block, t1, 1) ||
        !cmpbep_block_add_edge(cfg, block, t2, 0))
        return nullptr;
    return f;
}

int cmpbep_block_delete(cmpbep_cfg *cfg, cmpbep_block *block)
{
    cmpbep_block_set_terminator_value(block, nullptr);
    cmpbep_graph_remove_node(cfg->graph, &block->hdr);
    // Entry and exit are cleared so that they do not point at a removed block. Until a new entry
    // exists, the ordered walks yield no blocks.
    if (cfg->entry == block)
        cfg->entry = nullptr;
    if (cfg->exit == block)
        cfg->exit = nullptr;
    cmpbep_function_cfg_changed(block->function);
    return 1;
}

int cmpbep_block_is_unconditional_jump(const cmpbep_block *block)
{
    // The kind alone does not decide this, because a jump that holds a value has two successors.
    return block->term_kind == CMPBE_TERM_KIND_JUMP && !block->term_holder;
}

uint32_t cmpbep_block_node_count(const cmpbep_block *block)
{
    /* Kept by every list edit (the verifier checks it against the list). */
    return block->node_count;
}

/* ---- Orders -------------------------------------------------------------------------- */

static int cmpbep_function_blocks_order(cmpbep_pool *arena, cmpbep_function *function, cmpbep_block_iter *iter,
                                        uint32_t mode)
{
    // Fills the iterator with an array of blocks in postorder, which mode 1 reads forwards and
    // mode 0 backwards. The array is a snapshot in the arena, so blocks created during the walk do
    // not show up. Without an entry the call succeeds with an empty iterator.
    cmpbep_cfg *cfg = function->cfg;
    *iter = cmpbep_block_iter{};
    iter->mode = mode;
    if (!cfg->entry)
        return 1;
    uint32_t capacity = 0;
    // The number of listed blocks bounds how many the ordering can return; a larger result is
    // treated as a failure below.
    for (cmpbep_graph_node *b = cfg->graph->node_list; b; b = b->next)
        ++capacity;
    uint32_t count = capacity;
    uint32_t mark = cmpbep_graph_new_mark(cfg->graph);
    if (mark == CMPBEP_GRAPH_MARK_NONE)
        return 0;
    cmpbep_graph_node **items =
        cmpbep_graph_order(arena, cfg->graph, 0, &cfg->entry->hdr, CMPBEP_GRAPH_OUT, mark, &count);
    // Released before the result is checked, so the failure path does not keep the mark either.
    cmpbep_graph_release_mark(cfg->graph, mark);
    if (!items || count > capacity)
        return 0;
    iter->items = items;
    iter->count = count;
    // Mode 0 decrements before it reads, so it starts one past the last item.
    iter->position = mode == 0 ? count : 0;
    return 1;
}

int cmpbep_function_blocks_in_order(cmpbep_pool *arena, cmpbep_function *function, cmpbep_block_iter *iter)
{
    return cmpbep_function_blocks_order(arena, function, iter, 0);
}

int cmpbep_function_blocks_postorder(cmpbep_pool *arena, cmpbep_function *function, cmpbep_block_iter *iter)
{
    return cmpbep_function_blocks_order(arena, function, iter, 1);
}

// Walks the graph's own list, needs no arena or mark, and also visits blocks that the entry does
// not reach. The order says nothing about control flow.
void cmpbep_block_iter_begin(cmpbep_function *function, cmpbep_block_iter *iter)
{
    *iter = cmpbep_block_iter{};
    iter->mode = 2;
    iter->current = reinterpret_cast<cmpbep_block *>(function->cfg->graph->node_list);
}

cmpbep_block *cmpbep_block_iter_next(cmpbep_block_iter *iter)
{
    switch (iter->mode) {
    case 0:
        return iter->position ? reinterpret_cast<cmpbep_block *>(iter->items[--iter->position]) : nullptr;
    case 1:
        return iter->position < iter->count ? reinterpret_cast<cmpbep_block *>(iter->items[iter->position++])
                                            : nullptr;
    default: {
        // The iterator steps on before the block is returned, so the caller may unlink that block,
        // but not the one after it.
        cmpbep_block *b = iter->current;
        if (b)
            iter->current = reinterpret_cast<cmpbep_block *>(b->hdr.next);
        return b;
    }
    }
}

/* ---- Splitting ---------------------------------------------------------------------------------- */

void cmpbep_node_mark_block_inputs(uint32_t mark, cmpbep_node *node, cmpbep_block *block)
{
    // Marks the node and whatever it needs from the same block, directly or through other nodes.
    // The mark also ends the recursion where several users share an operand.
    if (cmpbep_graph_has_mark(&node->hdr, mark))
        return;
    cmpbep_graph_set_mark(&node->hdr, mark);
    // A PHI takes its inputs over incoming edges, possibly from this very block in a loop, so they
    // are not needed ahead of it.
    if (node->op == CMPBE_OP_PHI)
        return;
    for (cmpbep_graph_edge *e = node->operands; e; e = e->next_to) {
        cmpbep_node *v = cmpbep_edge_value(e);
        if (v->block == block)
            cmpbep_node_mark_block_inputs(mark, v, block);
    }
    // Pinned nodes also have ordering dependencies, and the nodes they wait for must stay in front
    // of them.
    if (cmpbep_node_is_pinned(node))
        for (cmpbep_graph_edge *e = node->dependencies; e; e = e->next_to) {
            cmpbep_node *v = cmpbep_edge_value(e);
            if (v->block == block)
                cmpbep_node_mark_block_inputs(mark, v, block);
        }
}

/* PHI inputs of `succ` over edges from `old_pred` now come over `new_pred`'s
 * edge; predecessor entries naming `old_pred` name `new_pred`. */
static int cmpbep_block_fix_phis(cmpbep_block *succ, cmpbep_block *old_pred, cmpbep_block *new_pred)
{
    int ok = 1;
    // A PHI records its predecessors twice, as block names in phi_preds and as flow edges on its
    // operands, and both are brought up to date.
    for (cmpbep_node_cell *c = succ->phis; c; c = c->next) {
        cmpbep_node *phi = c->node;
        for (cmpbep_list_node *p = phi->attrs.phi_preds; p; p = p->next) {
            // The block pointer is stored directly behind the list node's header.
            cmpbep_block **named = reinterpret_cast<cmpbep_block **>(p + 1);
            if (*named == old_pred)
                *named = new_pred;
        }
        for (cmpbep_graph_edge *e = phi->operands; e; e = e->next_to) {
            cmpbep_node_edge *in = cmpbep_node_edge_of(e);
            if (in->form != CMPBEP_EDGE_PHI_INPUT || !in->pred || cmpbep_cf_edge_from(&in->pred->hdr) != old_pred)
                continue;
            // The edge from new_pred to succ must exist by now. If it does not, the input is left
            // without an edge and the result is 0, but the remaining PHIs are still handled.
            in->pred = cmpbep_block_find_edge(new_pred, succ);
            if (!in->pred)
                ok = 0;
        }
    }
    return ok;
}

// Cuts the block at node: node, the nodes it needs and the PHIs stay, while the rest moves to a
// new block that takes over the terminator. The old block then jumps to the new one, which is
// returned.
cmpbep_block *cmpbep_block_split(cmpbep_block *block, cmpbep_node *node, int fix)
{
    cmpbep_function *f = block->function;
    cmpbep_cfg *cfg = f->cfg;
    cmpbep_block *t = cmpbep_block_new(nullptr, f);
    if (!t)
        return nullptr;
    // The outgoing edges move before the connecting edge is added; in the other order that edge
    // would move along with them.
    cmpbep_graph_move_edges(cfg->graph, &block->hdr, &t->hdr, CMPBEP_GRAPH_OUT, ~0u);
    if (!cmpbep_block_add_edge(cfg, block, t, 0))
        return nullptr;
    t->term_kind = block->term_kind;
    t->term_holder = block->term_holder;
    // The node holding the terminator's value must name the block it now ends.
    if (t->term_holder)
        t->term_holder->block = t;
    t->keep_alive = block->keep_alive;
    block->term_kind = CMPBE_TERM_KIND_JUMP;
    block->term_holder = nullptr;
    block->keep_alive = nullptr;
    // The exit follows the terminator to the new block. The entry needs no change, since incoming
    // edges still arrive at the old block.
    if (cfg->exit == block)
        cfg->exit = t;

    uint32_t mark = cmpbep_graph_new_mark(f->nodes);
    if (mark == CMPBEP_GRAPH_MARK_NONE)
        return nullptr;
    cmpbep_node_mark_block_inputs(mark, node, block);
    cmpbep_graph_remove_edges(f->nodes, &node->hdr, CMPBEP_GRAPH_OUT, 2);
    // The successor is read first, because moving n to the other block changes its links.
    for (cmpbep_node *n = block->head, *next; n; n = next) {
        next = n->next;
        // PHIs belong to the incoming edges, which stayed with the old block.
        if (n->op == CMPBE_OP_PHI || cmpbep_graph_has_mark(&n->hdr, mark))
            continue;
        if (!cmpbep_node_is_pinned(n)) {
            cmpbep_node_move_to_block_end(n, t);
            continue;
        }
        // Dependencies on nodes that stay behind are dropped, because the jump between the two
        // blocks now gives that order.
        for (cmpbep_graph_edge *e = n->dependencies, *en; e; e = en) {
            en = e->next_to;
            if (cmpbep_graph_has_mark(e->from, mark))
                cmpbep_node_remove_use_edge(e);
        }
        cmpbep_node_schedule_in_block(n, t);
    }
    cmpbep_graph_release_mark(f->nodes, mark);
    cmpbep_function_cfg_changed(f);

    // PHIs in the successors may still name the old block as predecessor. With fix at 0 the caller
    // has to put that right, for instance with cmpbep_block_move_phi_preds.
    if (fix)
        for (cmpbep_graph_edge *e = t->succs; e; e = e->next_from)
            if (!cmpbep_block_fix_phis(cmpbep_cf_edge_to(e), block, t))
                return nullptr;
    return t;
}

// Handles a single successor; cmpbep_block_move_phi_preds does the same for all successors of
// new_pred.
int cmpbep_block_rename_phi_preds(cmpbep_block *succ, cmpbep_block *old_pred, cmpbep_block *new_pred)
{
    return cmpbep_block_fix_phis(succ, old_pred, new_pred);
}

void cmpbep_block_move_phis(cmpbep_block *from, cmpbep_block *to)
{
    // The splice at the end looks for the last cell of this list and needs at least one.
    if (!from->phis)
        return;
    /* In their list order, ahead of the PHIs `to` has. */
    cmpbep_node *last = nullptr;
    for (cmpbep_node *n = from->head, *next; n; n = next) {
        next = n->next;
        if (n->op != CMPBE_OP_PHI)
            continue;
        cmpbep_block_list_unlink(n);
        n->block = to;
        n->position = 0;
        n->prev = last;
        // The first PHI goes to the head of the target and each later one right behind the last
        // moved. Moving P1 and P2 ahead of Q gives P1, P2, Q.
        n->next = last ? last->next : to->head;
        if (n->next)
            n->next->prev = n;
        else
            to->tail = n;
        if (last)
            last->next = n;
        else
            to->head = n;
        to->node_count++;
        last = n;
    }
    // The PHI cells are spliced in the same order as the nodes, and the source list is emptied so
    // that no cell belongs to two blocks.
    cmpbep_node_cell *tail = from->phis;
    while (tail->next)
        tail = tail->next;
    tail->next = to->phis;
    to->phis = from->phis;
    from->phis = nullptr;
}

// The edges of new_pred must already be in place, since the PHI inputs are looked up among them.
// One failure does not stop the others, but makes the result 0.
int cmpbep_block_move_phi_preds(cmpbep_block *old_pred, cmpbep_block *new_pred)
{
    int ok = 1;
    for (cmpbep_graph_edge *e = new_pred->succs; e; e = e->next_from)
        ok &= cmpbep_block_fix_phis(cmpbep_cf_edge_to(e), old_pred, new_pred);
    return ok;
}

// Drops what the PHIs of the edge's target receive over this one edge; inputs over a parallel edge
// from the same block stay. The result tells whether anything was removed.
int cmpbep_edge_remove_phi_inputs(cmpbep_cf_edge *edge)
{
    int removed = 0;
    for (cmpbep_node_cell *c = cmpbep_cf_edge_to(&edge->hdr)->phis; c; c = c->next)
        for (cmpbep_graph_edge *e = c->node->operands, *next; e; e = next) {
            next = e->next_to;
            cmpbep_node_edge *in = cmpbep_node_edge_of(e);
            if (in->form == CMPBEP_EDGE_PHI_INPUT && in->pred == edge) {
                cmpbep_node_remove_use_edge(e);
                removed = 1;
            }
        }
    return removed;
}

// Works from the other end: it looks at the PHIs in the edge's source block and drops their uses
// as PHI inputs over this edge. Values over the edge that other nodes define are not touched.
int cmpbep_edge_remove_phi_uses(cmpbep_cf_edge *edge)
{
    int removed = 0;
    for (cmpbep_node_cell *c = cmpbep_cf_edge_from(&edge->hdr)->phis; c; c = c->next)
        for (cmpbep_graph_edge *e = c->node->users, *next; e; e = next) {
            // Saved first, because removing the use takes e off the user list, which is chained
            // through next_from.
            next = e->next_from;
            cmpbep_node_edge *in = cmpbep_node_edge_of(e);
            if (in->form == CMPBEP_EDGE_PHI_INPUT && in->pred == edge) {
                cmpbep_node_remove_use_edge(e);
                removed = 1;
            }
        }
    return removed;
}
