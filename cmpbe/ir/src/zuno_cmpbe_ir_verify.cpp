/* The IR verifier: the rules every IR-changing step leaves intact, checked
 * over one function, reporting the first broken rule. Debug and sanitizer
 * builds run it after every such step (cmpbep_ir_verify_step), so a pass
 * that breaks the IR fails where it broke it, not in some later pass.
 *
 * It reads the lists through their raw links, not the iteration helpers,
 * since checking the links is its job, and it bounds every walk so that a
 * list that loops is reported instead of followed forever. Its sets live in
 * a scratch arena on the function's allocator, given back before it
 * returns, so verifying leaves the compile arena as it was. */
#include <stdarg.h>
#include <string.h>

#include "cdbg/zuno_cdbg.h"
#include "cmpbe/ir/src/zuno_cmpbe_ir_priv.h"

namespace {

// Carries one run's state from check to check. The block walk fills `live` and `blocks`, and every
// later check leans on them, so it has to come first. `scratch_set` serves two checks in turn and
// is cleared by each before use. The checks return 1 when their rules hold and 0 when one is
// broken, with the reason already written to `message`.
struct cmpbepp_verifier {
    cmpbep_function *fn;
    char *message;
    size_t size;
    cmpbep_ptrset live;   /* nodes in a block list, and terminator holders */
    cmpbep_ptrset blocks; /* blocks in the function's list */
    cmpbep_ptrset scratch_set; /* a block's predecessor edges; the unused list */
    cmpbep_ptrset phi_inputs;  /* the predecessor edges of one PHI's inputs */
    cmpbep_ptrset kept; /* nodes the blocks keep alive, when the shader keeps any */
    uint64_t node_bound, edge_bound, cf_edge_bound; /* no list is longer */
};

} // namespace

static int cmpbepp_verify_fail(cmpbepp_verifier *v, const char *format, ...) CUTILS_PRINTF(2, 3);
// Returns 0 so that a check can report and stop in one return statement. Callers pass that 0
// straight up, which is why the message left in the buffer is that of the first broken rule. With
// a `size` of 0 the buffer is not touched, so a caller may pass a null message.
static int cmpbepp_verify_fail(cmpbepp_verifier *v, const char *format, ...)
{
    if (v->size) {
        va_list ap;
        va_start(ap, format);
        cutils_cstr_vsnprintf(v->message, v->size, format, ap);
        va_end(ap);
    }
    return 0;
}

// Running out of memory gives the same 0 as a broken rule. A caller that needs to tell them apart
// has to look at the allocator's `out_of_memory`, as cmpbep_ir_verify_or_die does.
static int cmpbepp_verify_oom(cmpbepp_verifier *v)
{
    return cmpbepp_verify_fail(v, "out of memory while verifying");
}

static uint32_t cmpbepp_block_id(const cmpbep_block *b)
{
    return b->hdr.id;
}

/* ---- Blocks and their ordered lists ------------------------------------------------------ */

static int cmpbepp_verify_block_nodes(cmpbepp_verifier *v, cmpbep_block *b)
{
    const uint32_t id = cmpbepp_block_id(b);
    uint32_t count = 0;
    cmpbep_node *p = nullptr;
    int phis_done = 0;
    for (cmpbep_node *n = b->head; n; p = n, n = n->next) {
        // This test also ends the walk on a looping list, since the repeated node is already in
        // the set. The set is shared by all blocks, so a node linked into two blocks is caught as
        // well, when the second block is walked.
        if (cmpbep_ptrset_contains(&v->live, n))
            return cmpbepp_verify_fail(v, "block %u: node %u is listed twice", id, n->hdr.id);
        if (!cmpbep_ptrset_insert(&v->live, n))
            return cmpbepp_verify_oom(v);
        ++count;
        // `p` is still null at the head, so the first node must have a null `prev`.
        if (n->prev != p)
            return cmpbepp_verify_fail(v, "node %u: bad prev link", n->hdr.id);
        if (n->block != b)
            return cmpbepp_verify_fail(v, "node %u: in block %u but names another", n->hdr.id, id);
        // DETACHED is refused here: that state belongs to terminator holders, which hang off
        // `term_holder` and not off the block's list.
        if (n->state != CMPBEP_NODE_UNUSED && n->state != CMPBEP_NODE_USED)
            return cmpbepp_verify_fail(v, "node %u: bad state %d", n->hdr.id, (int)n->state);
        if (cmpbep_node_memory_flags(n) && !cmpbep_node_is_memory_op(n))
            return cmpbepp_verify_fail(v, "node %u (%s): memory flags 0x%x on an op without memory access",
                                       n->hdr.id, cmpbep_op_token(n->op), cmpbep_node_memory_flags(n));
        // PHIs lead the block and share position 0, and all other nodes have a nonzero position.
        // The edge check relies on this when it compares positions to see which of two nodes in a
        // block comes first.
        if (n->op == CMPBE_OP_PHI) {
            if (phis_done)
                return cmpbepp_verify_fail(v, "PHI %u after a non-PHI node", n->hdr.id);
            if (n->position != 0)
                return cmpbepp_verify_fail(v, "PHI %u at position %llu", n->hdr.id,
                                           (unsigned long long)n->position);
        } else {
            if (n->position == 0)
                return cmpbepp_verify_fail(v, "node %u: non-PHI at position 0", n->hdr.id);
            // Compared from the second non-PHI on, where `p` is sure to be a non-PHI node.
            // Positions 0, 0, 4, 8 pass; 0, 4, 4 fail at the third node, because equal positions
            // would leave the order of the two undecided.
            if (phis_done && n->position <= p->position)
                return cmpbepp_verify_fail(v, "node %u: position does not increase", n->hdr.id);
            phis_done = 1;
        }
    }
    // An empty block leaves `p` null and `count` 0, so its `tail` must be null and its
    // `node_count` 0.
    if (b->tail != p)
        return cmpbepp_verify_fail(v, "block %u: bad tail", id);
    if (b->node_count != count)
        return cmpbepp_verify_fail(v, "block %u: count %u for %u nodes", id, b->node_count, count);
    // The holder stands outside the block's list but has edges like any node. Putting it in `live`
    // gets its own edge lists checked, and keeps the edge from a terminator's value to its holder
    // from being reported as an edge to a dead node.
    if (cmpbep_node *h = b->term_holder) {
        if (h->state != CMPBEP_NODE_DETACHED || h->op != CMPBE_OP_GRAPH_BOUNDARY || h->block != b)
            return cmpbepp_verify_fail(v, "block %u: bad terminator holder", id);
        if (!cmpbep_block_terminator_value(b))
            return cmpbepp_verify_fail(v, "block %u: holder without value", id);
        if (!cmpbep_ptrset_insert(&v->live, h))
            return cmpbepp_verify_oom(v);
    }
    return 1;
}

// Collects the blocks and, through cmpbepp_verify_block_nodes, their nodes. It must finish for the
// whole function before edges are looked at, since an edge may lead to a node in a block further
// down the list.
static int cmpbepp_verify_blocks(cmpbepp_verifier *v)
{
    cmpbep_cfg *cfg = v->fn->cfg;
    cmpbep_graph_node *prev = nullptr;
    for (cmpbep_graph_node *g = cfg->graph->node_list; g; prev = g, g = g->next) {
        // The cast needs the graph node to be the first member of the block;
        // cmpbepp_verify_block_nodes relies on the same layout for nodes.
        cmpbep_block *b = reinterpret_cast<cmpbep_block *>(g);
        if (cmpbep_ptrset_contains(&v->blocks, b))
            return cmpbepp_verify_fail(v, "block list loops");
        if (!cmpbep_ptrset_insert(&v->blocks, b))
            return cmpbepp_verify_oom(v);
        if (g->prev != prev)
            return cmpbepp_verify_fail(v, "block %u: bad list link", g->id);
        if (b->function != v->fn)
            return cmpbepp_verify_fail(v, "block %u: wrong function", g->id);
        if (!cmpbepp_verify_block_nodes(v, b))
            return 0;
    }
    // A function may lack an entry or an exit block, but one that is set must be in the list. The
    // entry's place there matters later: the dominance walk starts from it and sizes its arrays by
    // the number of listed blocks.
    if (cfg->entry && !cmpbep_ptrset_contains(&v->blocks, cfg->entry))
        return cmpbepp_verify_fail(v, "entry block not in the list");
    if (cfg->exit && (!cmpbep_ptrset_contains(&v->blocks, cfg->exit) || cfg->exit->term_kind != CMPBE_TERM_KIND_EXIT))
        return cmpbepp_verify_fail(v, "exit block not an exit in the list");
    return 1;
}

/* ---- Edges -------------------------------------------------------------------------------- */

/* One edge list of a live node: links, ends, the edge in its other end's
 * list, and values and dependencies standing before their users. */
static int cmpbepp_verify_edge_list(cmpbepp_verifier *v, cmpbep_node *n, uint32_t kind, uint32_t dir)
{
    cmpbep_graph_edge **head = cmpbep_graph_list_head(&n->hdr, kind, dir);
    // `link` is the address of the pointer that leads to the current edge: the list head at first,
    // then the previous edge's next field. Each edge's back pointer must equal it, or unlinking
    // that edge would write to the wrong place.
    cmpbep_graph_edge **link = head;
    uint64_t length = 0;
    for (cmpbep_graph_edge *e = *head; e; e = cmpbep_graph_edge_next(e, dir)) {
        // Edges are counted against the bound instead of being put in a set. With a bound of 5,
        // five edges pass and the sixth step is reported as a loop.
        if (++length > v->edge_bound)
            return cmpbepp_verify_fail(v, "node %u: edge list loops", n->hdr.id);
        cmpbep_graph_edge **pprev = dir == CMPBEP_GRAPH_IN ? e->pprev_to : e->pprev_from;
        if (pprev != link)
            return cmpbepp_verify_fail(v, "node %u: bad edge back link", n->hdr.id);
        link = dir == CMPBEP_GRAPH_IN ? &e->next_to : &e->next_from;
        if (e->kind != kind)
            return cmpbepp_verify_fail(v, "node %u: edge of kind %u in list %u", n->hdr.id, (unsigned)e->kind, kind);
        cmpbep_graph_node *near = dir == CMPBEP_GRAPH_IN ? e->to : e->from;
        cmpbep_graph_node *far = dir == CMPBEP_GRAPH_IN ? e->from : e->to;
        if (near != &n->hdr)
            return cmpbepp_verify_fail(v, "node %u: edge end does not match its list", n->hdr.id);
        // Must come before `far` is read as a node below: membership in `live` shows that it is
        // one the block walk reached.
        if (!cmpbep_ptrset_contains(&v->live, far))
            return cmpbepp_verify_fail(v, "node %u: edge to a dead node", n->hdr.id);
        cmpbep_graph_edge **other = dir == CMPBEP_GRAPH_IN ? e->pprev_from : e->pprev_to;
        // The slot that leads to this edge in the other end's list must really point at it. This
        // catches an edge unlinked from one end while the other end still lists it.
        if (!other || *other != e)
            return cmpbepp_verify_fail(v, "node %u: edge missing at its other end", n->hdr.id);
        const cmpbep_node *fn = reinterpret_cast<const cmpbep_node *>(far);
        if (kind == 1 && fn->block != n->block)
            return cmpbepp_verify_fail(v, "ordering edge %u->%u leaves its block", e->from->id, e->to->id);
        // Position order is tested from the user's side, so one edge is not judged twice. Users in
        // another block are left to the dominance check. A PHI is exempt because its inputs arrive
        // over predecessor edges: in a loop of one block, the value it takes is defined after it.
        // A holder has no place in the list to compare.
        if (dir != CMPBEP_GRAPH_IN || n->block != fn->block || n->op == CMPBE_OP_PHI ||
            n->state == CMPBEP_NODE_DETACHED)
            continue;
        // Equal positions fail too, so a node that is its own operand is reported: at position 8
        // it would need 8 to be less than 8.
        if ((kind == 1 || fn->op != CMPBE_OP_PHI) && fn->position >= n->position)
            return cmpbepp_verify_fail(v, "node %u stands before its %s %u", n->hdr.id,
                                       kind ? "dependency" : "operand", fn->hdr.id);
    }
    return 1;
}

static int cmpbepp_verify_edges(cmpbepp_verifier *v)
{
    cmpbep_ptrset_iter it;
    cmpbep_ptrset_iter_init(&it, &v->live);
    while (cmpbep_node *n = static_cast<cmpbep_node *>(cmpbep_ptrset_iter_next(&it))) {
        for (uint32_t kind = 0; kind < 2; ++kind)
            for (uint32_t dir = 0; dir < 2; ++dir)
                if (!cmpbepp_verify_edge_list(v, n, kind, dir))
                    return 0;
        // The form and the op must agree both ways: all operand edges of a PHI are PHI inputs, and
        // no other op has one. The dominance check picks the block to measure from by this form
        // alone.
        for (cmpbep_graph_edge *e = n->operands; e; e = e->next_to)
            if ((cmpbep_node_edge_of(e)->form == CMPBEP_EDGE_PHI_INPUT) != (n->op == CMPBE_OP_PHI))
                return cmpbepp_verify_fail(v, "node %u: edge form does not match the op", n->hdr.id);
    }
    return 1;
}

/* ---- PHIs and terminators ------------------------------------------------------------------ */

/* Every PHI of the block's list: a PHI of the block with one input over
 * each predecessor edge. */
static int cmpbepp_verify_phis(cmpbepp_verifier *v, cmpbep_block *b)
{
    const uint32_t id = cmpbepp_block_id(b);
    // The set holds edges, not blocks, because one block can reach this one twice. If a branch
    // sends both successors here, `npreds` is 2 and each PHI needs two inputs, one per edge,
    // though both come from the same block.
    cmpbep_ptrset *preds = &v->scratch_set;
    cmpbep_ptrset_clear(preds);
    uint64_t npreds = 0;
    for (cmpbep_graph_edge *e = b->preds; e; e = e->next_to) {
        if (++npreds > v->cf_edge_bound)
            return cmpbepp_verify_fail(v, "block %u: predecessor list loops", id);
        if (!cmpbep_ptrset_insert(preds, e))
            return cmpbepp_verify_oom(v);
    }
    uint64_t listed = 0;
    for (cmpbep_node_cell *c = b->phis; c; c = c->next) {
        if (++listed > v->node_bound)
            return cmpbepp_verify_fail(v, "block %u: PHI list loops", id);
        cmpbep_node *phi = c->node;
        if (!phi || phi->op != CMPBE_OP_PHI || phi->block != b || !cmpbep_ptrset_contains(&v->live, phi))
            return cmpbepp_verify_fail(v, "block %u: PHI list names a non-PHI", id);
        /* Inputs and predecessor edges pair off one to one. */
        cmpbep_ptrset *seen = &v->phi_inputs;
        cmpbep_ptrset_clear(seen);
        uint64_t inputs = 0;
        // No length bound is needed: a looping operand list brings back an edge whose `pred` is
        // already in `seen`, and that is reported.
        for (cmpbep_graph_edge *e = phi->operands; e; e = e->next_to) {
            ++inputs;
            const cmpbep_cf_edge *pred = cmpbep_node_edge_of(e)->pred;
            if (!pred || !cmpbep_ptrset_contains(preds, pred) || cmpbep_ptrset_contains(seen, pred))
                return cmpbepp_verify_fail(v, "PHI %u: an input without its own predecessor edge", phi->hdr.id);
            if (!cmpbep_ptrset_insert(seen, pred))
                return cmpbepp_verify_oom(v);
        }
        // The loop has shown that the inputs use distinct predecessor edges of this block, so
        // equal counts complete the pairing. With 3 predecessors, a PHI with 2 good inputs passes
        // the loop and fails here.
        if (inputs != npreds)
            return cmpbepp_verify_fail(v, "PHI %u: %llu inputs for %llu predecessors", phi->hdr.id,
                                       (unsigned long long)inputs, (unsigned long long)npreds);
    }
    return 1;
}

// Checks that a block's successors fit the way it ends. The dominance walk depends on the test
// against `blocks`: it has one stack slot per listed block, and a successor from outside the list
// could overrun it.
static int cmpbepp_verify_terminator(cmpbepp_verifier *v, cmpbep_block *b)
{
    const uint32_t id = cmpbepp_block_id(b);
    const cmpbep_cf_edge *succs[2] = {};
    uint64_t count = 0;
    for (cmpbep_graph_edge *e = b->succs; e; e = e->next_from) {
        if (++count > v->cf_edge_bound)
            return cmpbepp_verify_fail(v, "block %u: successor list loops", id);
        if (!cmpbep_ptrset_contains(&v->blocks, cmpbep_cf_edge_to(e)))
            return cmpbepp_verify_fail(v, "block %u: successor not in the list", id);
        // The first two successors are kept, but the counting goes on, so that a third one or a
        // loop is still noticed.
        if (count <= 2)
            succs[count - 1] = reinterpret_cast<const cmpbep_cf_edge *>(e);
    }
    switch (b->term_kind) {
    case CMPBE_TERM_KIND_BRD:
    case CMPBE_TERM_KIND_BRND:
    case CMPBE_TERM_KIND_BRNDOUT:
    case CMPBE_TERM_KIND_BRNDOUT_BLEND:
    case CMPBE_TERM_KIND_JUMP:
        // A jump comes in two forms. Without a terminator value it has one successor, with
        // attribute 0; with a value it is held to the branch rule below. The count is tested first
        // because `succs[0]` is null when there are no successors.
        if (b->term_kind == CMPBE_TERM_KIND_JUMP && !cmpbep_block_terminator_value(b)) {
            if (count != 1 || succs[0]->attribute != 0)
                return cmpbepp_verify_fail(v, "block %u: jump without one attribute-0 successor", id);
        } else if (count != 2 || succs[0]->attribute != 0 || succs[1]->attribute != 1) {
            // The order in the list matters as well as the attributes: two successors listed with
            // attributes 1, 0 are refused.
            return cmpbepp_verify_fail(v, "block %u: branch without successors [0, 1]", id);
        }
        return 1;
    case CMPBE_TERM_KIND_EXIT:
        if (count)
            return cmpbepp_verify_fail(v, "block %u: exit with successors", id);
        return 1;
    default:
        return cmpbepp_verify_fail(v, "block %u: no terminator (kind %u)", id, b->term_kind);
    }
}

// Runs after the edge check, so the operand lists that the PHI rule reads are known to be well
// linked.
static int cmpbepp_verify_control_flow(cmpbepp_verifier *v)
{
    for (cmpbep_graph_node *g = v->fn->cfg->graph->node_list; g; g = g->next) {
        cmpbep_block *b = reinterpret_cast<cmpbep_block *>(g);
        if (!cmpbepp_verify_phis(v, b) || !cmpbepp_verify_terminator(v, b))
            return 0;
    }
    return 1;
}

/* ---- The unused list ---------------------------------------------------------------------------- */

/* The unused list holds exactly the nodes that may die: no users, and not
 * pinned unless a pinned node of that op may die. A node its block keeps
 * alive may stay off the list. */
static int cmpbepp_verify_unused(cmpbepp_verifier *v)
{
    cmpbep_function *fn = v->fn;
    // `kept` stays empty when the shader lacks the flag, and the list then has to be exact. The
    // length starts again at 0 for each block.
    if (fn->module->shader->ir_stage_flags & CMPBEP_IR_KEEP_ALIVE)
        for (cmpbep_graph_node *g = fn->cfg->graph->node_list; g; g = g->next) {
            uint64_t length = 0;
            for (cmpbep_node_cell *c = reinterpret_cast<cmpbep_block *>(g)->keep_alive; c; c = c->next) {
                if (++length > v->node_bound)
                    return cmpbepp_verify_fail(v, "block %u: keep-alive list loops", g->id);
                if (!cmpbep_ptrset_insert(&v->kept, c->node))
                    return cmpbepp_verify_oom(v);
            }
        }

    cmpbep_ptrset *unused = &v->scratch_set;
    // The set still holds the predecessor edges of the last block checked; without the clear they
    // would mix with the unused nodes.
    cmpbep_ptrset_clear(unused);
    cmpbep_node *p = nullptr;
    for (cmpbep_node *n = fn->unused_head; n; p = n, n = n->unused_next) {
        if (cmpbep_ptrset_contains(unused, n))
            return cmpbepp_verify_fail(v, "unused list loops");
        if (!cmpbep_ptrset_insert(unused, n))
            return cmpbepp_verify_oom(v);
        if (n->unused_prev != p)
            return cmpbepp_verify_fail(v, "unused list: bad prev link");
        // A node taken out of its block but left on this list shows up here, since `live` holds
        // just what the blocks still reach.
        if (!cmpbep_ptrset_contains(&v->live, n))
            return cmpbepp_verify_fail(v, "unused list holds a dead node");
    }
    if (fn->unused_tail != p)
        return cmpbepp_verify_fail(v, "unused list: bad tail");

    cmpbep_ptrset_iter it;
    cmpbep_ptrset_iter_init(&it, &v->live);
    while (const cmpbep_node *n = static_cast<const cmpbep_node *>(cmpbep_ptrset_iter_next(&it))) {
        // Holders stand for the end of a block and take no part in the unused list.
        if (n->state == CMPBEP_NODE_DETACHED)
            continue;
        const int listed = cmpbep_ptrset_contains(unused, n);
        // Worked out afresh from the users and the op, so a pass that dropped the last use of a
        // node and did not update the list is found. The list and `state` are then both held
        // against the result.
        const int may_die = !n->users && (!cmpbep_node_is_pinned(n) || cmpbep_node_is_removable_pinned(n));
        if (may_die && !listed && !cmpbep_ptrset_contains(&v->kept, n))
            return cmpbepp_verify_fail(v, "node %u (%s): unused but not listed", n->hdr.id, cmpbep_op_token(n->op));
        if (!may_die && listed)
            return cmpbepp_verify_fail(v, "node %u (%s): listed but not unused", n->hdr.id, cmpbep_op_token(n->op));
        // Compares a 0 or 1 with `listed`, so the set must answer exactly 0 or 1. A node without
        // users that its block keeps alive, and that is off the list, must therefore be in state
        // USED.
        if ((n->state == CMPBEP_NODE_UNUSED) != listed)
            return cmpbepp_verify_fail(v, "node %u: state %d disagrees with the unused list", n->hdr.id,
                                       (int)n->state);
    }
    return 1;
}

/* ---- Dominance ------------------------------------------------------------------------------------ */

/* The verifier's own dominator tree, in its scratch arena: the function's
 * cached analysis may be stale, and verifying must not change it. Blocks
 * get indices in post-order of an explicit-stack walk (no recursion, so a
 * long chain of blocks costs no thread stack); the tree is then numbered
 * by entry and leave times, so one dominance query is two comparisons. */
struct cmpbepp_dominance {
    // The stored value is the index plus 1, so that 0 from cmpbepp_dom_index can mean "not
    // reached". Users of that function subtract 1 before they index an array.
    cutils_ptrdict index; /* block -> post-order index + 1; unreached blocks absent */
    cmpbep_block **order; /* by post-order index */
    uint32_t *idom;       /* by post-order index */
    uint32_t *enter, *leave;
    uint32_t count;
};

static uint32_t cmpbepp_dom_index(const cmpbepp_dominance *d, const cmpbep_block *b)
{
    void *value = nullptr;
    return cutils_ptrdict_lookup(&d->index, reinterpret_cast<uintptr_t>(b), &value) == 0 ? (uint32_t)(uintptr_t)value : 0;
}

// Climbs from two blocks to their nearest common dominator. A block's dominator has a higher
// post-order index, so the side with the lower index moves up until both meet, at the root at the
// latest. Both blocks must already have an `idom`; the caller skips predecessors that have none.
static uint32_t cmpbepp_dom_intersect(const cmpbepp_dominance *d, uint32_t a, uint32_t b)
{
    while (a != b) {
        while (a < b)
            a = d->idom[a];
        while (b < a)
            b = d->idom[b];
    }
    return a;
}

static int cmpbepp_build_dominance(cmpbepp_verifier *v, cmpbep_pool *scratch, cmpbepp_dominance *d)
{
    cmpbep_cfg *cfg = v->fn->cfg;
    cutils_ptrdict_init(&d->index, scratch, cmpbep_pool_alloc_cb, nullptr);
    uint32_t blocks = cmpbep_ptrset_count(&v->blocks);
    d->count = 0;
    // Without an entry nothing is reached: the index stays empty, the arrays stay null, and the
    // dominance check passes over every use.
    if (!cfg->entry || !blocks)
        return 1;
    const size_t words = sizeof(uint32_t) * blocks;
    d->order = static_cast<cmpbep_block **>(cmpbep_pool_alloc(scratch, sizeof(cmpbep_block *) * blocks));
    d->idom = static_cast<uint32_t *>(cmpbep_pool_alloc(scratch, words));
    d->enter = static_cast<uint32_t *>(cmpbep_pool_alloc(scratch, words));
    d->leave = static_cast<uint32_t *>(cmpbep_pool_alloc(scratch, words));
    struct frame {
        cmpbep_block *block;
        cmpbep_graph_edge *next; /* the successor edge to follow next */
    };
    // One slot per listed block is enough: `seen` lets a block be pushed once, and the
    // control-flow check has shown that successors are in the list. As the array does not move,
    // `top` stays valid across a push.
    frame *stack = static_cast<frame *>(cmpbep_pool_alloc(scratch, sizeof(frame) * blocks));
    cutils_ptrdict seen;
    cutils_ptrdict_init(&seen, scratch, cmpbep_pool_alloc_cb, nullptr);
    if (!d->order || !d->idom || !d->enter || !d->leave || !stack ||
        cutils_ptrdict_insert(&seen, reinterpret_cast<uintptr_t>(cfg->entry), nullptr) != 0)
        return cmpbepp_verify_oom(v);
    uint32_t depth = 0;
    stack[depth++] = frame{cfg->entry, cfg->entry->succs};
    while (depth) {
        frame *top = &stack[depth - 1];
        if (cmpbep_graph_edge *e = top->next) {
            // Advance before the push, so that the walk goes on with the next successor when it
            // comes back to this block.
            top->next = e->next_from;
            cmpbep_block *s = cmpbep_cf_edge_to(e);
            if (cutils_ptrdict_contains(&seen, reinterpret_cast<uintptr_t>(s)))
                continue;
            if (cutils_ptrdict_insert(&seen, reinterpret_cast<uintptr_t>(s), nullptr) != 0)
                return cmpbepp_verify_oom(v);
            stack[depth++] = frame{s, s->succs};
            continue;
        }
        // A block gets its index when its successors are used up, so the entry comes last and has
        // the highest. For E to A and B, both to M, with A followed first: M is 0, A is 1, B is 2,
        // E is 3.
        d->order[d->count] = top->block;
        if (cutils_ptrdict_insert(&d->index, reinterpret_cast<uintptr_t>(top->block),
                                  reinterpret_cast<void *>((uintptr_t)(d->count + 1))) != 0)
            return cmpbepp_verify_oom(v);
        ++d->count;
        --depth;
    }
    /* Immediate dominators by the iterative two-finger method over reverse
     * post-order; the entry has the highest index and is its own. */
    const uint32_t none = ~0u, root = d->count - 1;
    for (uint32_t i = 0; i < d->count; ++i)
        d->idom[i] = none;
    d->idom[root] = root;
    for (int changed = 1; changed;) {
        changed = 0;
        // Runs from `root - 1` down to 0, leaving out the root, whose `idom` is fixed. With the
        // entry as the one reached block, the body does not run.
        for (uint32_t i = root; i-- > 0;) {
            uint32_t best = none;
            for (cmpbep_graph_edge *e = d->order[i]->preds; e; e = e->next_to) {
                const uint32_t p = cmpbepp_dom_index(d, cmpbep_cf_edge_from(e));
                // Skips predecessors that are unreached, and those not yet given a dominator in
                // the first round, such as the source of a loop's back edge. A later round takes
                // the latter in, which is why the loop repeats until nothing changes.
                if (!p || d->idom[p - 1] == none)
                    continue;
                // In the example above, M has predecessors A (1) and B (2). `best` starts as 1,
                // and the intersection climbs from both to 3, so E is the immediate dominator of
                // M.
                best = best == none ? p - 1 : cmpbepp_dom_intersect(d, best, p - 1);
            }
            if (best != none && d->idom[i] != best) {
                d->idom[i] = best;
                changed = 1;
            }
        }
    }
    /* Entry and leave times of a walk of the tree: children listed by
     * parent in one array (counting sort), walked with an explicit stack. */
    uint32_t *first = static_cast<uint32_t *>(cmpbep_pool_alloc(scratch, sizeof(uint32_t) * (d->count + 1)));
    uint32_t *children = static_cast<uint32_t *>(cmpbep_pool_alloc(scratch, words));
    uint32_t *cursor = static_cast<uint32_t *>(cmpbep_pool_alloc(scratch, words));
    if (!first || !children || !cursor)
        return cmpbepp_verify_oom(v);
    memset(first, 0, sizeof(uint32_t) * (d->count + 1));
    // The count for parent k goes to slot k + 1, so after the running sum the children of k lie
    // from `first[k]` up to `first[k + 1]`. In the example the root has the range 0 to 3. The root
    // is left out: as its own `idom` it would become its own child, and the walk would push it
    // without end.
    for (uint32_t i = 0; i < root; ++i)
        ++first[d->idom[i] + 1];
    for (uint32_t i = 0; i < d->count; ++i)
        first[i + 1] += first[i];
    // The fill moves `cursor` and leaves `first` as it is, because the walk still needs it for the
    // start and end of each range.
    for (uint32_t i = 0; i < d->count; ++i)
        cursor[i] = first[i];
    for (uint32_t i = 0; i < root; ++i)
        children[cursor[d->idom[i]]++] = i;
    uint32_t *walk = cursor; /* reused: the walk's stack of tree nodes */
    uint32_t *next_child = static_cast<uint32_t *>(cmpbep_pool_alloc(scratch, words));
    if (!next_child)
        return cmpbepp_verify_oom(v);
    uint32_t clock = 0, top = 0;
    walk[top++] = root;
    next_child[root] = first[root];
    // One clock serves both times, so a subtree's times lie inside its parent's. In the example
    // the root gets 0 and 7, M 1 and 2, A 3 and 4, B 5 and 6.
    d->enter[root] = clock++;
    while (top) {
        const uint32_t n = walk[top - 1];
        if (next_child[n] < first[n + 1]) {
            const uint32_t c = children[next_child[n]++];
            next_child[c] = first[c];
            d->enter[c] = clock++;
            walk[top++] = c;
        } else {
            d->leave[n] = clock++;
            --top;
        }
    }
    return 1;
}

/* Whether block a dominates block b (both reached). */
static int cmpbepp_dominates(const cmpbepp_dominance *d, uint32_t a, uint32_t b)
{
    // Takes zero-based indices. In the example E dominates M, as 0 <= 1 and 2 <= 7, but A does
    // not, as 3 <= 1 is false. A block dominates itself.
    return d->enter[a] <= d->enter[b] && d->leave[b] <= d->leave[a];
}

/* Every operand is defined in a block that dominates its user's block (the
 * order inside one block is checked with the edges); a PHI input in a block
 * that dominates the end of its predecessor. Uses in unreached blocks are
 * not checked: nothing runs them. */
static int cmpbepp_verify_dominance(cmpbepp_verifier *v, cmpbep_pool *scratch)
{
    cmpbepp_dominance d = {};
    if (!cmpbepp_build_dominance(v, scratch, &d))
        return 0;
    cmpbep_ptrset_iter it;
    cmpbep_ptrset_iter_init(&it, &v->live);
    while (cmpbep_node *n = static_cast<cmpbep_node *>(cmpbep_ptrset_iter_next(&it))) {
        for (cmpbep_graph_edge *e = n->operands; e; e = e->next_to) {
            cmpbep_node_edge *in = cmpbep_node_edge_of(e);
            const cmpbep_node *value = cmpbep_edge_from(e);
            const cmpbep_block *at = n->block;
            if (in->form == CMPBEP_EDGE_PHI_INPUT) {
                if (!in->pred)
                    continue;
                // A PHI input is used at the end of its predecessor, not in the PHI's block. A
                // loop counter shows why: the value added up in the loop body need not dominate
                // the header that holds the PHI, but it must be there when the body jumps back.
                at = cmpbep_cf_edge_from(&in->pred->hdr);
            }
            // For a PHI input this is the case of a value defined in the predecessor itself, which
            // is there by the block's end.
            if (value->block == at)
                continue;
            const uint32_t use = cmpbepp_dom_index(&d, at);
            if (!use)
                continue;
            const uint32_t def = cmpbepp_dom_index(&d, value->block);
            // A `def` of 0 fails: a value from an unreached block cannot be there for a use in a
            // reached one.
            if (def && cmpbepp_dominates(&d, def - 1, use - 1))
                continue;
            if (in->form == CMPBEP_EDGE_PHI_INPUT)
                return cmpbepp_verify_fail(v, "PHI %u: input %u from block %u does not dominate the end of block %u",
                                           n->hdr.id, value->hdr.id, value->block->hdr.id, at->hdr.id);
            return cmpbepp_verify_fail(v, "node %u: operand %u from block %u does not dominate block %u", n->hdr.id,
                                       value->hdr.id, value->block->hdr.id, at->hdr.id);
        }
    }
    return 1;
}

/* ---- Signatures and operand types (strict) --------------------------------------------------------------- */

/* The type as the IR text writes it, for messages. */
static const char *cmpbepp_type_text(cmpbe_type type, char *text, size_t size)
{
    const uint32_t kind = cmpbep_type_kind(type), code = cmpbep_type_element_size_code(type);
    // The size code is a power of two in bytes: 0 to 3 give 8, 16, 32 and 64 bits, and higher
    // codes are written as 64. A float type with 4 lanes and code 2 comes out as "<4 x f32>".
    const unsigned bits = 8u << (code > 3 ? 3 : code);
    switch (kind) {
    case CMPBEP_TYPE_KIND_VOID:
        cutils_cstr_snprintf(text, size, "void");
        break;
    case CMPBEP_TYPE_KIND_POINTER:
        cutils_cstr_snprintf(text, size, "p%u addrspace(%u)", bits, cmpbep_type_address_space(type));
        break;
    case CMPBEP_TYPE_KIND_BOOL:
    case CMPBEP_TYPE_KIND_INT:
    case CMPBEP_TYPE_KIND_FLOAT:
        cutils_cstr_snprintf(text, size, "<%u x %c%u>", cmpbep_type_vector_size(type),
                             kind == CMPBEP_TYPE_KIND_BOOL ? 'b' : kind == CMPBEP_TYPE_KIND_INT ? 'i' : 'f', bits);
        break;
    default:
        cutils_cstr_snprintf(text, size, "type 0x%08x", type);
        break;
    }
    return text;
}

static int cmpbepp_type_mismatch(cmpbepp_verifier *v, const cmpbep_node *n, const char *what, uint32_t index,
                                 cmpbe_type got, cmpbe_type want)
{
    // Both types go into one message, so each needs its own buffer.
    char a[40], b[40];
    return cmpbepp_verify_fail(v, "node %u (%s): %s %u is %s, not %s", n->hdr.id, cmpbep_op_token(n->op), what, index,
                               cmpbepp_type_text(got, a, sizeof(a)), cmpbepp_type_text(want, b, sizeof(b)));
}

/* A list of values against a list of types: the count first, then each
 * type; a VARIADIC type accepts everything from its place on. */
static int cmpbepp_verify_signature(cmpbepp_verifier *v, const cmpbep_node *n, const char *what, const cmpbe_type *types,
                                    uint32_t count)
{
    const uint32_t operands = cmpbep_node_operand_count(n);
    for (uint32_t i = 0; i < count; ++i)
        if (types[i] == CMPBEP_TYPE_VARIADIC)
            return operands >= i ? 1
                                 : cmpbepp_verify_fail(v, "node %u (%s): %u %ss for at least %u", n->hdr.id,
                                                       cmpbep_op_token(n->op), operands, what, i);
        else if (i < operands) {
            const cmpbep_node *value = cmpbep_node_get_operand(n, i);
            if (value && value->type != types[i])
                return cmpbepp_type_mismatch(v, n, what, i, value->type, types[i]);
        }
    // Reached once the operands that are present match, so when both are wrong it is the type that
    // gets reported, not the count.
    if (operands != count)
        return cmpbepp_verify_fail(v, "node %u (%s): %u %ss for %u", n->hdr.id, cmpbep_op_token(n->op), operands, what,
                                   count);
    return 1;
}

// Holds the ops that cross a function boundary against the signature they must agree with: the
// function's own for RET and GETPARAM, the callee's for CALL and GETRESULT. This is where a
// signature changed without its calls shows up.
static int cmpbepp_verify_node_signature(cmpbepp_verifier *v, const cmpbep_node *n)
{
    const cmpbep_function *f = v->fn;
    switch (n->op) {
    case CMPBE_OP_RET:
        /* Only what an exit returns: a RET copied along with a callee's
         * blocks stays behind, unused, once the caller ends the block. */
        if (n->block->term_kind != CMPBE_TERM_KIND_EXIT || cmpbep_block_terminator_value(n->block) != n)
            return 1;
        return cmpbepp_verify_signature(v, n, "value", f->result_types, f->result_count);
    case CMPBE_OP_CALL:
        if (!n->attrs.callee)
            return cmpbepp_verify_fail(v, "node %u (CALL): no callee", n->hdr.id);
        return cmpbepp_verify_signature(v, n, "argument", n->attrs.callee->param_types, n->attrs.callee->param_count);
    case CMPBE_OP_GETPARAM:
        if (n->attrs.value < 0 || (uint32_t)n->attrs.value >= f->param_count)
            return cmpbepp_verify_fail(v, "node %u (GETPARAM): parameter %d of %u", n->hdr.id, n->attrs.value,
                                       f->param_count);
        if (n->type != f->param_types[n->attrs.value])
            return cmpbepp_type_mismatch(v, n, "parameter", (uint32_t)n->attrs.value, n->type,
                                         f->param_types[n->attrs.value]);
        return 1;
    case CMPBE_OP_GETRESULT: {
        const cmpbep_node *call = cmpbep_node_get_operand(n, 0);
        // A missing operand, an operand of another op and a CALL without a callee all give null
        // here and share one message.
        const cmpbep_function *callee = call && call->op == CMPBE_OP_CALL ? call->attrs.callee : nullptr;
        if (!callee)
            return cmpbepp_verify_fail(v, "node %u (GETRESULT): operand 0 is no CALL", n->hdr.id);
        if (n->attrs.value < 0 || (uint32_t)n->attrs.value >= callee->result_count)
            return cmpbepp_verify_fail(v, "node %u (GETRESULT): result %d of %u", n->hdr.id, n->attrs.value,
                                       callee->result_count);
        if (n->type != callee->result_types[n->attrs.value])
            return cmpbepp_type_mismatch(v, n, "result", (uint32_t)n->attrs.value, n->type,
                                         callee->result_types[n->attrs.value]);
        return 1;
    }
    default:
        return 1;
    }
}

static int cmpbepp_verify_node_types(cmpbepp_verifier *v, const cmpbep_node *n)
{
    const uint32_t operands = cmpbep_node_operand_count(n);
    const cmpbep_node *first = operands ? cmpbep_node_get_operand(n, 0) : nullptr;
    switch (cmpbep_op_type_rule(n->op)) {
    case CMPBEP_OP_TYPES_SAME: {
        /* Address arithmetic: a pointer result takes integer offsets. */
        const int address = cmpbep_type_kind(n->type) == CMPBEP_TYPE_KIND_POINTER;
        for (uint32_t i = 0; i < operands; ++i)
            if (const cmpbep_node *value = cmpbep_node_get_operand(n, i))
                if (value->type != n->type && !(address && cmpbep_type_kind(value->type) == CMPBEP_TYPE_KIND_INT))
                    return cmpbepp_type_mismatch(v, n, "operand", i, value->type, n->type);
        return 1;
    }
    case CMPBEP_OP_TYPES_COMPARE: {
        if (!first)
            return 1;
        for (uint32_t i = 1; i < operands; ++i)
            if (const cmpbep_node *value = cmpbep_node_get_operand(n, i))
                if (value->type != first->type)
                    return cmpbepp_type_mismatch(v, n, "operand", i, value->type, first->type);
        // The result has the lanes and element size of what was compared: two <4 x i32> operands
        // must give <4 x b32>, not a bool of some fixed size.
        const cmpbe_type want = cmpbep_type_make(CMPBEP_TYPE_KIND_BOOL, cmpbep_type_element_size_code(first->type),
                                                 cmpbep_type_vector_size(first->type));
        if (n->type != want) {
            char a[40], b[40];
            return cmpbepp_verify_fail(v, "node %u (%s): result is %s, not %s", n->hdr.id, cmpbep_op_token(n->op),
                                       cmpbepp_type_text(n->type, a, sizeof(a)), cmpbepp_type_text(want, b, sizeof(b)));
        }
        return 1;
    }
    case CMPBEP_OP_TYPES_CONVERT:
        // A conversion may change kind and element size but not the number of lanes: <2 x i32> to
        // <2 x f64> passes, <4 x i32> to <2 x f64> does not.
        if (first && cmpbep_type_vector_size(first->type) != cmpbep_type_vector_size(n->type))
            return cmpbepp_verify_fail(v, "node %u (%s): %u lanes from %u", n->hdr.id, cmpbep_op_token(n->op),
                                       cmpbep_type_vector_size(n->type), cmpbep_type_vector_size(first->type));
        return 1;
    case CMPBEP_OP_TYPES_POINTER:
        // Just operand 0 is held to be an address; the other operands may have any type.
        if (first && cmpbep_type_kind(first->type) != CMPBEP_TYPE_KIND_POINTER) {
            char a[40];
            return cmpbepp_verify_fail(v, "node %u (%s): address is %s, not a pointer", n->hdr.id,
                                       cmpbep_op_token(n->op), cmpbepp_type_text(first->type, a, sizeof(a)));
        }
        return 1;
    default:
        return 1;
    }
}

// Walks the block lists without bounds, which it can do because the block check has already shown
// that they end. Holders are not in those lists and so are not typed here.
static int cmpbepp_verify_types(cmpbepp_verifier *v)
{
    for (cmpbep_graph_node *g = v->fn->cfg->graph->node_list; g; g = g->next) {
        cmpbep_block *b = reinterpret_cast<cmpbep_block *>(g);
        for (cmpbep_node *n = b->head; n; n = n->next) {
            if (n->op == CMPBE_OP_PHI) {
                // PHI inputs have no fixed place to name, so the message gives the id of the input
                // node where other mismatches give an operand index.
                for (cmpbep_graph_edge *e = n->operands; e; e = e->next_to)
                    if (cmpbep_edge_from(e)->type != n->type)
                        return cmpbepp_type_mismatch(v, n, "input", cmpbep_edge_from(e)->hdr.id,
                                                     cmpbep_edge_from(e)->type, n->type);
                continue;
            }
            if (!cmpbepp_verify_node_signature(v, n) || !cmpbepp_verify_node_types(v, n))
                return 0;
        }
    }
    return 1;
}

/* ---- Entry points ------------------------------------------------------------------------------------ */

int cmpbep_ir_verify_function_rules(cmpbep_function *function, uint32_t rules, char *message, size_t size)
{
    // Leaves an empty string when the rules hold, so a caller can print the buffer whatever the
    // result.
    if (size)
        message[0] = '\0';
    cmpbepp_verifier v = {};
    v.fn = function;
    v.message = message;
    v.size = size;
    /* Every node and edge record carries an id of its graph's counter. */
    v.node_bound = *function->nodes->node_counter;
    v.edge_bound = *function->nodes->edge_counter;
    v.cf_edge_bound = *function->cfg->graph->edge_counter;

    cmpbep_pool scratch;
    if (!cmpbep_pool_init(&scratch, 0, cmpbep_pool_get_allocator(cmpbep_function_arena(function))))
        return cmpbepp_verify_oom(&v);
    cmpbep_ptrset_init(&v.live, &scratch);
    cmpbep_ptrset_init(&v.blocks, &scratch);
    cmpbep_ptrset_init(&v.scratch_set, &scratch);
    cmpbep_ptrset_init(&v.phi_inputs, &scratch);
    cmpbep_ptrset_init(&v.kept, &scratch);
    // The order matters, and `&&` stops at the first failure: each check follows links that the
    // ones before it have proved. Dominance, for one, walks successors and operands with no bounds
    // of its own. The two optional checks come last.
    const int sound = cmpbepp_verify_blocks(&v) && cmpbepp_verify_edges(&v) && cmpbepp_verify_control_flow(&v) &&
                      cmpbepp_verify_unused(&v) &&
                      (!(rules & CMPBEP_VERIFY_DOMINANCE) || cmpbepp_verify_dominance(&v, &scratch)) &&
                      (!(rules & CMPBEP_VERIFY_STRICT) || cmpbepp_verify_types(&v));
    // Reached on success and failure alike, as no check leaves except through the chain above. The
    // message is in the caller's buffer, so it outlives the arena.
    cmpbep_pool_free_all(&scratch);
    return sound;
}

// The plain entry point leaves out the strict signature and type rules; a caller who wants them
// passes the rules itself.
int cmpbep_ir_verify_function(cmpbep_function *function, char *message, size_t size)
{
    return cmpbep_ir_verify_function_rules(function, CMPBEP_VERIFY_DOMINANCE, message, size);
}

void cmpbep_ir_verify_or_die(cmpbep_function *function, const char *step)
{
    /* After an allocation failure the compile stops anyway, and a step cut
     * short by it may leave the IR half edited. */
    cmpbep_allocator *allocator = cmpbep_pool_get_allocator(cmpbep_function_arena(function));
    if (allocator->out_of_memory)
        return;
    char rule[160];
    // All rules apply except those the shader has relaxed, so a shader can go without dominance or
    // strict types while the structural checks still run.
    const uint32_t rules = CMPBEP_VERIFY_ALL & ~function->module->shader->ir_verify_relaxed;
    // The allocator is asked again because the verifier allocates too: if its own sets ran out of
    // memory, the 0 it returned says nothing about the IR, and aborting would blame the step for
    // it.
    if (cmpbep_ir_verify_function_rules(function, rules, rule, sizeof(rule)) ||
        allocator->out_of_memory)
        return;
    cdbg_print_error(CDBG_CHANNEL_ERROR, "ERROR", "COMP", "In file: cmpbe/ir/src/zuno_cmpbe_ir_verify", __func__,
                     "IR broken after %s in function %s: %s", step, function->name ? function->name : "<unnamed>",
                     rule);
    cdbg_fatal_abort();
}
