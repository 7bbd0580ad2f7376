/* Node ordering and editing: positions in a block's ordered list, pinned
 * side-effect nodes, PHIs, operands, replacing uses, deleting, freeing and
 * sweeping nodes, terminator values and the block node walks. */
#include <string.h>

#include "cmpbe/ir/src/zuno_cmpbe_ir_priv.h"

/* ---- Positions ------------------------------------------------------------------------- */

/* Gives the non-PHI nodes positions 1, 2, 3 ... steps apart. */
static void cmpbep_block_renumber(cmpbep_block *b)
{
    // The walk runs from head to tail, so the order is kept and only the gaps widen again. PHIs
    // are skipped and keep whatever position they had. Position values read before this call are
    // stale afterwards, which is why the callers read the anchor and its neighbour again before
    // computing a midpoint.
    uint64_t pos = 0;
    for (cmpbep_node *n = b->head; n; n = n->next)
        if (n->op != CMPBE_OP_PHI)
            n->position = pos += CMPBEP_POSITION_STEP;
}

// Links n only into the list and the block's count; its position must be set separately, as the
// place functions do just before calling this. When the anchor was the head, n becomes the new
// head.
static void cmpbep_link_before(cmpbep_node *anchor, cmpbep_node *n)
{
    cmpbep_block *b = anchor->block;
    n->block = b;
    n->next = anchor;
    n->prev = anchor->prev;
    if (anchor->prev)
        anchor->prev->next = n;
    else
        b->head = n;
    anchor->prev = n;
    b->node_count++;
}

static void cmpbep_link_after(cmpbep_node *anchor, cmpbep_node *n)
{
    cmpbep_block *b = anchor->block;
    n->block = b;
    n->prev = anchor;
    n->next = anchor->next;
    if (anchor->next)
        anchor->next->prev = n;
    else
        b->tail = n;
    anchor->next = n;
    b->node_count++;
}

/* A node of the ordered list (holders and PHIs never move this way). */
static int cmpbep_node_movable(const cmpbep_node *n)
{
    return n->op != CMPBE_OP_PHI && n->state != CMPBEP_NODE_DETACHED;
}

// Moves node directly in front of anchor, also from another block, and then drags along whatever
// it needs. The anchor itself stays where it is. Detached nodes and PHIs are left alone, as is a
// node placed before itself.
void cmpbep_node_place_before(cmpbep_node *anchor, cmpbep_node *node)
{
    if (anchor == node || !cmpbep_node_movable(node))
        return;
    // The unlink comes before anchor->prev is read: if node already stood right before anchor,
    // prev would otherwise be node itself and the list would link to itself.
    cmpbep_block_list_unlink(node);
    cmpbep_block *b = anchor->block;
    cmpbep_node *p = anchor->prev;
    if (p && p->op != CMPBE_OP_PHI) {
        // The new position is the midpoint: neighbours at 10 and 20 give 15. With 10 and 11 half
        // the gap is 0, so node would share its neighbour's position and later order tests could
        // not tell them apart; renumbering opens the gap first.
        if (anchor->position - p->position <= 1)
            cmpbep_block_renumber(b);
        node->position = p->position + (anchor->position - p->position) / 2;
    } else {
        /* First non-PHI node: the gap is the one below it. */
        if (anchor->position < 2)
            cmpbep_block_renumber(b);
        // Here the gap starts at 0: an anchor at 8 gives 4. An anchor at 1 would give 0 and leave
        // no room below, hence the renumbering for anything under 2.
        node->position = anchor->position >> 1;
    }
    cmpbep_link_before(anchor, node);
    /* Pull operands and dependencies that now stand after the node. */
    for (cmpbep_graph_edge *e = node->operands; e; e = e->next_to) {
        // An operand in the same block that stands later is put right before node, and the
        // recursion then does the same for that operand's own operands. Values from other blocks
        // are not touched, and PHIs stop the descent because they are not movable.
        cmpbep_node *v = cmpbep_edge_value(e);
        if (v->block == b && cmpbep_node_movable(v) && v->position > node->position)
            cmpbep_node_place_before(node, v);
    }
    for (cmpbep_graph_edge *e = node->dependencies; e; e = e->next_to) {
        cmpbep_node *v = cmpbep_edge_value(e);
        if (v->block == b && cmpbep_node_movable(v) && v->position > node->position)
            cmpbep_node_place_before(node, v);
    }
}

// The mirror of cmpbep_node_place_before: node goes behind anchor, and the nodes that read it or
// depend on it are pushed further down instead of its inputs being pulled up.
void cmpbep_node_place_after(cmpbep_node *anchor, cmpbep_node *node)
{
    if (anchor == node || !cmpbep_node_movable(node))
        return;
    cmpbep_block_list_unlink(node);
    cmpbep_block *b = anchor->block;
    /* Nothing goes between PHIs: after a PHI means after the last PHI. */
    while (anchor->op == CMPBE_OP_PHI && anchor->next && anchor->next->op == CMPBE_OP_PHI)
        anchor = anchor->next;
    cmpbep_node *s = anchor->next;
    if (s) {
        // Same midpoint rule as in front of an anchor: 10 and 20 give 15, while a gap of 1 or less
        // needs new positions before it can be halved.
        if (s->position - anchor->position <= 1)
            cmpbep_block_renumber(b);
        node->position = anchor->position + (s->position - anchor->position) / 2;
    } else {
        // At the tail there is no upper neighbour, so a whole step is added and no renumbering is
        // needed.
        node->position = anchor->position + CMPBEP_POSITION_STEP;
    }
    cmpbep_link_after(anchor, node);
    /* Push users and dependents that now stand before the node. */
    for (cmpbep_graph_edge *e = node->users; e; e = e->next_from) {
        // A user now standing too early moves right behind node, and its own users follow by
        // recursion. Terminator holders are no part of the ordered list and must not be given a
        // place in it.
        cmpbep_node *u = cmpbep_edge_user(e);
        if (u->block == b && cmpbep_node_movable(u) && u->op != CMPBE_OP_GRAPH_BOUNDARY &&
            u->position < node->position)
            cmpbep_node_place_after(node, u);
    }
    for (cmpbep_graph_edge *e = node->dependents; e; e = e->next_from) {
        cmpbep_node *u = cmpbep_edge_user(e);
        if (u->block == b && cmpbep_node_movable(u) && u->position < node->position)
            cmpbep_node_place_after(node, u);
    }
}

/* ---- Unused state ------------------------------------------------------------------------ */

void cmpbep_node_update_unused(cmpbep_node *node)
{
    cmpbep_function *f = cmpbep_node_function(node);
    if (node->state == CMPBEP_NODE_UNUSED) {
        if (node->users)
            cmpbep_unused_unlink(f, node);
    } else if (node->state == CMPBEP_NODE_USED && !node->users &&
               (!cmpbep_node_is_pinned(node) || cmpbep_node_is_removable_pinned(node))) {
        cmpbep_unused_push_front(f, node);
    }
}

/* ---- Scheduling pinned nodes -------------------------------------------------------------------- */

void cmpbep_node_schedule_in_block(cmpbep_node *node, cmpbep_block *block)
{
    // The move comes first and the pin second: pinning fixes the node where it stands and does not
    // choose a place.
    cmpbep_node_move_to_block_end(node, block);
    cmpbep_node_pin_in_place(node);
}

void cmpbep_node_pin_in_place(cmpbep_node *node)
{
    // The flag must be set before the closing update, because cmpbep_node_update_unused asks
    // whether the node is pinned: an ordinary pinned node without users then stays off the unused
    // list, a removable one goes back on it.
    node->flags |= CMPBEP_NODE_PINNED;
    if (node->state == CMPBEP_NODE_UNUSED)
        cmpbep_unused_unlink(cmpbep_node_function(node), node);
    node->state = CMPBEP_NODE_USED;
    /* A removable pinned op without users stays sweepable. */
    cmpbep_node_update_unused(node);
}

void cmpbep_node_move_to_block_end(cmpbep_node *node, cmpbep_block *block)
{
    cmpbep_block_list_unlink(node);
    cmpbep_block_list_append(block, node);
    // Appending at the end may leave the node behind nodes that already read it or depend on it,
    // so it is moved up in front of them where needed.
    cmpbep_node_fix_before_successors(node);
}

// Lets new_node stand in for old_node in the side-effect order: it is pinned and takes on
// old_node's order edges. Operand uses are not handed over here; that is the work of
// cmpbep_node_replace_uses.
int cmpbep_node_take_place(cmpbep_node *old_node, cmpbep_node *new_node)
{
    cmpbep_function *f = cmpbep_node_function(new_node);
    new_node->flags |= CMPBEP_NODE_PINNED;
    if (new_node->state == CMPBEP_NODE_UNUSED)
        cmpbep_unused_unlink(f, new_node);
    cmpbep_block *b = new_node->block;
    cmpbep_block_list_unlink(new_node);
    cmpbep_block_list_append(b, new_node);
    new_node->state = CMPBEP_NODE_USED;
    cmpbep_node_fix_before_successors(new_node);
    // The outgoing order edges are copied first and new_node is moved before the nodes they lead
    // to. Only then do the incoming ones arrive, and the last fix puts it behind the nodes it must
    // follow. Each fix acts on the edges present at that moment, so it has to come after its copy.
    cmpbep_graph_copy_kind_edges(f->nodes, &old_node->hdr, &new_node->hdr, 1, CMPBEP_GRAPH_OUT);
    cmpbep_node_fix_before_successors(new_node);
    cmpbep_graph_copy_kind_edges(f->nodes, &old_node->hdr, &new_node->hdr, 1, CMPBEP_GRAPH_IN);
    cmpbep_node_fix_after_predecessors(new_node);
    cmpbep_node_update_unused(new_node);
    return 1;
}

// Keeps the order that ran through node when node is about to go: if A must precede node and node
// must precede B, A gets a direct edge to B. Two dependencies and three dependents give up to six
// edges. It must run while node still has its order edges, so the sweep calls it before
// cmpbep_node_free.
int cmpbep_node_bridge_order(cmpbep_node *node)
{
    cmpbep_function *f = cmpbep_node_function(node);
    for (cmpbep_graph_edge *d = node->dependencies; d; d = d->next_to) {
        cmpbep_node *before = cmpbep_edge_value(d);
        for (cmpbep_graph_edge *t = node->dependents; t; t = t->next_from) {
            cmpbep_node *after = cmpbep_edge_user(t);
            // Pairs already linked are passed over, which keeps repeated sweeps from piling up
            // parallel edges, and a node never gets an edge to itself.
            if (before == after || cmpbep_node_has_dependency_edge(before, after))
                continue;
            if (!cmpbep_graph_add_edge(f->nodes, &before->hdr, &after->hdr, 1))
                return 0;
            // The new edge may demand an order the list does not have yet. A PHI already stands
            // ahead of the ordered nodes and must not move.
            if (before->op != CMPBE_OP_PHI)
                cmpbep_node_fix_before_successors(before);
        }
    }
    return 1;
}

/* ---- PHIs ------------------------------------------------------------------------------------ */

cmpbep_node *cmpbep_node_new_phi(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type)
{
    cmpbep_node *n = cmpbep_node_new(block, CMPBE_OP_PHI, type);
    // The block's phis list is a second record of the PHI beside the node list;
    // cmpbep_node_make_undef takes the entry out again.
    if (!n || !cmpbep_node_cell_push(shader->arena, &block->phis, n))
        return nullptr;
    return n;
}

cmpbep_node *cmpbep_node_add_phi_input(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *phi,
                                       cmpbep_node *value, cmpbep_block *pred)
{
    (void)shader;
    if (!value || !pred || cmpbep_node_function(value) != block->function)
        return nullptr;
    // The input is tied to the control-flow edge from pred to block and not to pred itself, so
    // that edge has to be in place before the input is added.
    cmpbep_cf_edge *cf = cmpbep_block_find_edge(pred, block);
    return cmpbep_node_add_phi_input_by_edge(block->function, value, phi, cf) ? phi : nullptr;
}

/* ---- Operands and uses ---------------------------------------------------------------------------- */

int cmpbep_node_set_operand(cmpbep_node *node, uint32_t index, cmpbep_node *value)
{
    if (value) {
        // This adds an edge and does not look for an earlier one with the same index; to change an
        // operand that exists, use cmpbep_node_replace_operand. The cast holds because the
        // function's node graph is created with edge records of cmpbep_node_edge size.
        cmpbep_node_edge *e = reinterpret_cast<cmpbep_node_edge *>(
            cmpbep_graph_add_edge(cmpbep_node_function(node)->nodes, &value->hdr, &node->hdr, 0));
        if (!e)
            return 0;
        e->form = CMPBEP_EDGE_OPERAND;
        e->index = index;
        cmpbep_node_update_unused(value);
    }
    // A null value adds nothing, yet the node is still brought behind its predecessors and the
    // call succeeds.
    if (cmpbep_node_movable(node))
        cmpbep_node_fix_after_predecessors(node);
    return 1;
}

// Moves one existing use from its old value to another, keeping the edge with its form and index.
// The edge leaves the old value's user list, so a loop over that list must fetch the next edge
// before calling this.
void cmpbep_node_retarget_use(cmpbep_node_edge *edge, cmpbep_node *value)
{
    cmpbep_node *old = cmpbep_edge_value(&edge->hdr);
    cmpbep_graph_edge_set_end(&edge->hdr, CMPBEP_GRAPH_END_FROM, &value->hdr);
    cmpbep_node_update_unused(old);
    cmpbep_node_update_unused(value);
    cmpbep_node *user = cmpbep_edge_user(&edge->hdr);
    // Within one block the value must stand before its reader. If it stands later, the value moves
    // up and brings its own operands along; the user keeps its place.
    if (cmpbep_node_movable(value) && cmpbep_node_movable(user) && user->op != CMPBE_OP_GRAPH_BOUNDARY &&
        value->block == user->block && value->position > user->position)
        cmpbep_node_place_before(user, value);
}

void cmpbep_node_replace_operand(cmpbep_node *node, uint32_t index, cmpbep_node *value)
{
    cmpbep_node_edge *e = cmpbep_node_find_operand_edge(node, index);
    // A node without an operand at this index is left unchanged, and the caller is not told.
    if (!e)
        return;
    cmpbep_node_retarget_use(e, value);
    if (cmpbep_node_movable(node))
        cmpbep_node_fix_after_predecessors(node);
}

void cmpbep_node_replace_uses(cmpbep_node *old_node, cmpbep_node *new_node)
{
    if (old_node == new_node)
        return;
    cmpbep_function *f = cmpbep_node_function(old_node);
    /* A node nothing reads yet (most often one just built) hands over no
     * use, so the new node's place needs no check. */
    const int moved = old_node->users != nullptr;
    // Only operand uses move. Dependency edges stay with old_node, so a pinned node needs
    // cmpbep_node_take_place or cmpbep_node_bridge_order to pass on its order.
    if (moved)
        cmpbep_graph_move_out_edges(f->nodes, &old_node->hdr, &new_node->hdr, 0);
    cmpbep_node_update_unused(old_node);
    cmpbep_node_update_unused(new_node);
    if (moved && cmpbep_node_movable(new_node))
        cmpbep_node_fix_before_successors(new_node);
    // Keep-alive cells hold plain node pointers and not graph edges, so moving the edges does not
    // reach them. Left alone they would still name old_node, which may be swept and its record
    // reused.
    if (f->module->shader->ir_stage_flags & CMPBEP_IR_KEEP_ALIVE) {
        cmpbep_block_iter it;
        cmpbep_block_iter_begin(f, &it);
        while (cmpbep_block *b = cmpbep_block_iter_next(&it))
            for (cmpbep_node_cell *c = b->keep_alive; c; c = c->next)
                if (c->node == old_node)
                    c->node = new_node;
    }
}

/* ---- Fresh nodes ------------------------------------------------------------------------------------- */

void cmpbep_node_swap_fresh_operands(cmpbep_node *node, uint32_t attribute)
{
    cmpbep_graph *g = cmpbep_node_function(node)->nodes;
    cmpbep_node_edge *e0 = cmpbep_node_find_operand_edge(node, 0), *e1 = cmpbep_node_find_operand_edge(node, 1);
    /* The ids the new node and its edges would have taken, so later ids do
     * not move; it would take operand 0 (the old operand 1) first, so that
     * edge ends up last in the operand list. */
    cmpbep_graph_renumber_node(g, &node->hdr);
    e0->index = 1;
    e1->index = 0;
    // With the edge counter at 40, the old operand 1 gets id 41 and the old operand 0 gets 42.
    // Both edges keep their values, so the values' user lists and unused states need no update.
    e1->hdr.id = ++*g->edge_counter;
    e0->hdr.id = ++*g->edge_counter;
    node->operands = &e0->hdr;
    // Each pprev_to holds the address of the pointer that leads to its edge, so the list head and
    // both back links have to be rewritten together or a later removal would write to the wrong
    // place.
    e0->hdr.pprev_to = &node->operands;
    e0->hdr.next_to = &e1->hdr;
    e1->hdr.pprev_to = &e0->hdr.next_to;
    e1->hdr.next_to = nullptr;
    node->flags = 0;
    memset(&node->attrs, 0, sizeof(node->attrs));
    node->attrs.words[0] = attribute;
}

/* The remake of a fresh two-operand node into op(value0, value1); a null
 * value0 keeps operand 0. */
static void cmpbepp_node_remake_fresh(cmpbep_node *node, cmpbe_op op, cmpbep_node *value0, cmpbep_node *value1)
{
    // The node goes to the block's end, behind anything there that would read it, so callers must
    // pass one that has no reader yet.
    cmpbep_graph *g = cmpbep_node_function(node)->nodes;
    cmpbep_node_edge *e0 = cmpbep_node_find_operand_edge(node, 0), *e1 = cmpbep_node_find_operand_edge(node, 1);
    cmpbep_node *old0 = cmpbep_edge_value(&e0->hdr), *old1 = cmpbep_edge_value(&e1->hdr);
    /* A new node would stand after its values and take the next ids, its
     * operand 0 edge first; each edge joins the front of its value's users
     * as add_edge puts it, operand 1's at the front of the operand list.
     * The node's own edges are those edges, moved at both ends: nothing is
     * made. */
    cmpbep_block_list_unlink(node);
    cmpbep_block_list_append(node->block, node);
    cmpbep_graph_renumber_node(g, &node->hdr);
    e0->hdr.id = ++*g->edge_counter;
    e1->hdr.id = ++*g->edge_counter;
    if (value0)
        cmpbep_graph_edge_set_end(&e0->hdr, CMPBEP_GRAPH_END_FROM, &value0->hdr);
    cmpbep_graph_edge_set_end(&e1->hdr, CMPBEP_GRAPH_END_FROM, &value1->hdr);
    if (node->operands != &e1->hdr)
        cmpbep_graph_edge_set_end(&e1->hdr, CMPBEP_GRAPH_END_TO, &node->hdr);
    // The old values are checked only after both edges have moved. Remaking op(a, b) into op(c, a)
    // leaves a with a use throughout; a check between the two moves would see it without users and
    // put it on the unused list.
    if (value0)
        cmpbep_node_update_unused(old0);
    cmpbep_node_update_unused(old1);
    node->op = op;
    node->flags = 0;
    memset(&node->attrs, 0, sizeof(node->attrs));
    if (value0)
        cmpbep_node_update_unused(value0);
    cmpbep_node_update_unused(value1);
    if (cmpbep_node_movable(node))
        cmpbep_node_fix_after_predecessors(node);
}

int cmpbep_node_remake_fresh(cmpbep_node *node, cmpbe_op op, cmpbep_node *value)
{
    cmpbepp_node_remake_fresh(node, op, nullptr, value);
    return 1;
}

void cmpbep_node_remake_fresh_pair(cmpbep_node *node, cmpbe_op op, cmpbep_node *value0, cmpbep_node *value1)
{
    cmpbepp_node_remake_fresh(node, op, value0, value1);
}

// Cuts a node down to its first two operands and gives it a new op, keeping its type and place.
// Operands 0 and 1 must exist.
void cmpbep_node_narrow_fresh(cmpbep_node *node, cmpbe_op op)
{
    cmpbep_graph *g = cmpbep_node_function(node)->nodes;
    /* Operands after the first two go first, each value's unused state
     * brought up to date as a removed use does. */
    for (cmpbep_graph_edge *e = node->operands, *next; e; e = next) {
        // The next edge is read first because removing e takes it out of this list.
        next = e->next_to;
        if (cmpbep_node_edge_of(e)->index >= 2)
            cmpbep_node_remove_use_edge(e);
    }
    cmpbep_node_edge *e0 = cmpbep_node_find_operand_edge(node, 0), *e1 = cmpbep_node_find_operand_edge(node, 1);
    /* The ids a new node and its edges would take, operand 0's edge first.
     * The node stands at the block's end after both operands already. */
    cmpbep_graph_renumber_node(g, &node->hdr);
    e0->hdr.id = ++*g->edge_counter;
    e1->hdr.id = ++*g->edge_counter;
    node->op = op;
    node->flags = 0;
    memset(&node->attrs, 0, sizeof(node->attrs));
}

/* ---- Deleting and freeing ------------------------------------------------------------------------------ */

static void cmpbep_node_cells_remove(cmpbep_node_cell **head, const cmpbep_node *node)
{
    // Working on the pointer that leads to each cell makes the head no special case. After a
    // removal the same pointer is tested again, so adjacent cells for one node all go.
    while (*head) {
        if ((*head)->node == node)
            *head = (*head)->next;
        else
            head = &(*head)->next;
    }
}

/* Detaches every operand edge, re-establishing each value's unused state. */
static void cmpbep_node_drop_operands(cmpbep_node *node)
{
    while (cmpbep_graph_edge *e = node->operands)
        cmpbep_node_remove_use_edge(e);
}

// Turns node into an UNDEF in place, so its users stay valid and read an undefined value. Along
// the way it takes the node out of the block and function tables that list it by its old op. That
// has to happen before op and attrs are overwritten, since both decide which table applies.
void cmpbep_node_make_undef(cmpbep_node *node)
{
    cmpbep_function *f = cmpbep_node_function(node);
    if (cmpbep_node_is_pinned(node)) {
        cmpbep_graph_remove_edges(f->nodes, &node->hdr, CMPBEP_GRAPH_IN, 2);
        cmpbep_graph_remove_edges(f->nodes, &node->hdr, CMPBEP_GRAPH_OUT, 2);
        node->flags &= ~CMPBEP_NODE_PINNED;
    }
    /* Every CALL was counted when made, pinned or not (a call whose result
     * is read needs no place of its own). */
    if (node->op == CMPBE_OP_CALL && node->attrs.callee && node->attrs.callee->call_count)
        node->attrs.callee->call_count--;
    int was_phi = node->op == CMPBE_OP_PHI;
    if (was_phi)
        cmpbep_node_cells_remove(&node->block->phis, node);
    if (node->op == CMPBE_OP_PREALLOCATED_DEF)
        cmpbep_node_cells_remove(&node->block->preallocated_defs, node);
    cmpbep_node_drop_operands(node);
    if (node->op == CMPBE_OP_ALLOCA)
        cmpbep_ptrset_remove(&f->allocas, node);
    // A later GETPARAM of the same index takes over the slot. If A and then B were made for
    // parameter 2, deleting A must leave the slot pointing at B, hence the comparison with node.
    if (node->op == CMPBE_OP_GETPARAM && node->attrs.value >= 0 && (uint32_t)node->attrs.value < f->param_count &&
        f->getparams[node->attrs.value] == node)
        f->getparams[node->attrs.value] = nullptr;
    node->op = CMPBE_OP_UNDEF;
    memset(&node->attrs, 0, sizeof(node->attrs));
    cmpbep_node_update_unused(node);
    // An UNDEF is an ordinary ordered node and may not stay among the PHIs at the block's head. It
    // is appended at the end and then moved up before its readers.
    if (was_phi && node->state != CMPBEP_NODE_DETACHED) {
        cmpbep_block *b = node->block;
        cmpbep_block_list_unlink(node);
        cmpbep_block_list_append(b, node);
        cmpbep_node_fix_before_successors(node);
    }
}

// Strips node of its edges and table entries and hands its record to the module's free list.
// Remaining users simply lose the operand, so replace the uses first if they are to live on. The
// pointer must not be used afterwards.
void cmpbep_node_free(cmpbep_node *node)
{
    cmpbep_function *f = cmpbep_node_function(node);
    cmpbep_module *m = f->module;
    cmpbep_node_drop_operands(node);
    cmpbep_graph_remove_edges(f->nodes, &node->hdr, CMPBEP_GRAPH_OUT, 3);
    cmpbep_graph_remove_edges(f->nodes, &node->hdr, CMPBEP_GRAPH_IN, 3);
    cmpbep_node_make_undef(node);
    /* The builders must not chain a later side effect to a recycled record. */
    if (node->block->last_side_effect == node)
        node->block->last_side_effect = nullptr;
    if (node->state != CMPBEP_NODE_DETACHED)
        cmpbep_block_list_unlink(node);
    // This test has to follow cmpbep_node_make_undef, which can itself put the now userless node
    // on the unused list.
    if (node->state == CMPBEP_NODE_UNUSED)
        cmpbep_unused_unlink(f, node);
    /* All ones where a stale reference would look; a reused record is
     * zeroed again. */
    memset(node, 0xff, sizeof(*node));
    node->prev = nullptr;
    node->next = m->free_head;
    m->free_head = node;
    // Records are pushed at the front, so the tail is set only by the first one freed into an
    // empty list.
    if (!m->free_tail)
        m->free_tail = node;
    m->nodes_free++;
}

// Frees the unused nodes round by round until a round frees nothing. For a chain where c reads b
// and b reads a, with only c unused, the rounds free c, then b, then a, and a fourth finds no
// work. Returns 0 when memory runs out.
int cmpbep_function_sweep_unused_nodes_within_pass(cmpbep_function *function)
{
    int keep_alive = (function->module->shader->ir_stage_flags & CMPBEP_IR_KEEP_ALIVE) != 0;
    for (int changed = 1; changed;) {
        changed = 0;
        /* The nodes the blocks keep alive, gathered once per round. */
        cmpbep_ptrset kept;
        cmpbep_ptrset_init(&kept, cmpbep_function_arena(function));
        if (keep_alive) {
            cmpbep_block_iter it;
            cmpbep_block_iter_begin(function, &it);
            while (cmpbep_block *b = cmpbep_block_iter_next(&it))
                for (cmpbep_node_cell *c = b->keep_alive; c; c = c->next)
                    if (!cmpbep_ptrset_insert(&kept, c->node))
                        return 0;
        }
        for (cmpbep_node *n = function->unused_head, *next; n; n = next) {
            // Read before anything else, as cmpbep_node_free overwrites the whole record, this
            // link included.
            next = n->unused_next;
            if (keep_alive && cmpbep_ptrset_contains(&kept, n)) {
                // A kept node leaves the unused list without counting as a change, so a round that
                // meets only kept nodes ends the loop.
                cmpbep_unused_unlink(function, n);
                continue;
            }
            /* Operand values left unused join the list's front, behind
             * the walk: the next round takes them. */
            cmpbep_node_drop_operands(n);
            if (cmpbep_node_is_pinned(n) && !cmpbep_node_bridge_order(n))
                return 0;
            cmpbep_node_free(n);
            changed = 1;
        }
    }
    return 1;
}

int cmpbep_function_sweep_unused_nodes(cmpbep_function *function)
{
    if (!cmpbep_function_sweep_unused_nodes_within_pass(function))
        return 0;
    /* The pass runner sweeps after every per-function pass. */
    cmpbep_ir_verify_step(function, "sweep of unused nodes");
    return 1;
}

/* ---- Terminator values ------------------------------------------------------------------------------------ */

cmpbep_node *cmpbep_block_terminator_value(const cmpbep_block *block)
{
    // The value hangs on a detached holder node as its operand. It therefore counts as used, and
    // cmpbep_node_replace_uses redirects it like any other use.
    cmpbep_node *h = block->term_holder;
    if (!h || h->op == CMPBE_OP_PHI || !h->operands)
        return nullptr;
    return cmpbep_edge_value(h->operands);
}

// Replaces the block's terminator value, or clears it when value is null. The old value is
// released first, so it may land on the unused list, and a later failure does not bring it back.
int cmpbep_block_set_terminator_value(cmpbep_block *block, cmpbep_node *value)
{
    if (cmpbep_node *h = block->term_holder) {
        cmpbep_node_drop_operands(h);
        block->term_holder = nullptr;
    }
    if (!value)
        return 1;
    cmpbep_node *h = cmpbep_node_new(block, CMPBE_OP_GRAPH_BOUNDARY, value->type);
    if (!h)
        return 0;
    // A new node starts in the block's list and on the unused list. The holder has to leave both:
    // nothing reads it, so a sweep would free it and the terminator would lose its value.
    cmpbep_block_list_unlink(h);
    cmpbep_unused_unlink(block->function, h);
    h->state = CMPBEP_NODE_DETACHED;
    block->term_holder = h;
    cmpbep_node_edge *e = reinterpret_cast<cmpbep_node_edge *>(
        cmpbep_graph_add_edge(block->function->nodes, &value->hdr, &h->hdr, 0));
    if (!e)
        return 0;
    e->form = CMPBEP_EDGE_OPERAND;
    e->index = 0;
    cmpbep_node_update_unused(value);
    return 1;
}

/* ---- Block node walks ------------------------------------------------------------------------------------ */

static int cmpbep_block_nodes_snapshot(cmpbep_pool *arena, cmpbep_block *block, cmpbep_node_iter *iter, uint32_t mode)
{
    *iter = cmpbep_node_iter{};
    iter->mode = mode;
    // An empty block still asks for one slot, so that a null result can only mean a failed
    // allocation.
    iter->items = static_cast<cmpbep_node **>(
        cmpbep_pool_alloc(arena, (uint64_t)(block->node_count ? block->node_count : 1) * sizeof(cmpbep_node *)));
    if (!iter->items)
        return 0;
    for (cmpbep_node *n = block->head; n && iter->count < block->node_count; n = n->next)
        iter->items[iter->count++] = n;
    // In reverse, next_index is one past the next item: with three nodes it starts at 3 and yields
    // items 2, 1 and 0.
    iter->next_index = mode == 2 ? iter->count : 0;
    return 1;
}

// Walks a copy of the node list, so nodes may be moved or added meanwhile; added ones are not
// visited. A node still to come must not be freed, because the copy would then hand out a recycled
// record.
int cmpbep_block_nodes_iter_init(cmpbep_pool *arena, cmpbep_block *block, cmpbep_node_iter *iter)
{
    return cmpbep_block_nodes_snapshot(arena, block, iter, 1);
}

int cmpbep_block_nodes_iter_init_reverse(cmpbep_pool *arena, cmpbep_block *block, cmpbep_node_iter *iter)
{
    return cmpbep_block_nodes_snapshot(arena, block, iter, 2);
}

void cmpbep_block_nodes_iter_init_live(cmpbep_block *block, cmpbep_node_iter *iter)
{
    *iter = cmpbep_node_iter{};
    // No copy and no allocation: the walk follows the list itself, and the mode left at zero
    // selects the default case when stepping.
    iter->cursor = block->head;
}

cmpbep_node *cmpbep_block_nodes_iter_next(cmpbep_node_iter *iter)
{
    switch (iter->mode) {
    case 1:
        return iter->next_index < iter->count ? iter->items[iter->next_index++] : nullptr;
    case 2:
        return iter->next_index ? iter->items[--iter->next_index] : nullptr;
    default: {
        cmpbep_node *n = iter->cursor;
        // The cursor moves on before n is returned, so the caller may free n itself, but not the
        // node after it.
        if (n)
            iter->cursor = n->next;
        return n;
    }
    }
}
