/* IR invariant checker for tests: every IR test runs it after each step.
 * It returns the broken invariants as text, empty when the function is
 * sound:
 * - block lists: links, head/tail, node counts, PHIs first at position 0,
 *   strictly increasing positions after them;
 * - edges: every operand edge is also its value's use edge (and the other
 *   way round), between live nodes, and every list is well linked;
 * - order: inside a block every non-PHI operand and every dependency stands
 *   before its user; ordering edges stay within a block;
 * - PHIs: the block's PHI list names PHI nodes of the block, each with one
 *   input per predecessor edge;
 * - terminators: a kind of 1..6 with the successors it carries, the value
 *   held by a detached GRAPH_BOUNDARY of the block, the exit block an exit;
 * - the unused list holds exactly the nodes without users that may die. */
#ifndef ZUNO_CMPBE_IR_VERIFY_H
#define ZUNO_CMPBE_IR_VERIFY_H

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cmpbe/ir/zuno_cmpbe_ir.h"

/* Checks a function in four passes and gathers one line of text for each broken rule. The first
   pass walks the block list and each block's nodes, filling the sets that the later passes use to
   tell whether a pointer still belongs to the function. The edge pass, the PHI and terminator pass
   and the unused list pass then compare links against those sets, so they must run after it. Most
   faults are noted and the walk goes on, but a looping list returns at once with the text gathered
   so far. */
inline std::string ir_verify(cmpbep_function *f)
{
    std::ostringstream err;
    std::set<const cmpbep_node *> live;
    std::set<const cmpbep_block *> blocks;
    /* Keeps the blocks in list order, since the sets above are ordered by address. Terminator
       messages therefore follow the function's own block order, while node messages from the walks
       over live come in address order. */
    std::vector<cmpbep_block *> block_list;

    /* Blocks and their ordered lists. */
    cmpbep_graph_node *prev_block = nullptr;
    for (cmpbep_graph_node *gb = f->cfg->graph->node_list; gb; gb = gb->next) {
        cmpbep_block *b = reinterpret_cast<cmpbep_block *>(gb);
        if (gb->prev != prev_block)
            err << "block " << gb->id << ": bad list link\n";
        prev_block = gb;
        /* A block seen before means the links form a cycle and the walk would never end. With A ->
           B -> A, the second visit to A usually reports its bad prev link first and then stops
           here. */
        if (!blocks.insert(b).second) {
            err << "block list loops\n";
            return err.str();
        }
        block_list.push_back(b);
        if (b->function != f)
            err << "block " << gb->id << ": wrong function\n";
        uint32_t count = 0;
        /* Trails one node behind n. It is null at the first node, so the head must have no prev,
           and after the loop it is the last node, or null for an empty block, which must then have
           a null tail. */
        cmpbep_node *p = nullptr;
        bool phis_done = false;
        for (cmpbep_node *n = b->head; n; p = n, n = n->next) {
            /* Nodes are counted against a cap, with no check for repeats, so a block of more than
               1000000 nodes would also be reported as a loop. */
            if (++count > 1000000) {
                err << "block " << gb->id << ": node list loops\n";
                return err.str();
            }
            live.insert(n);
            if (n->prev != p)
                err << "node " << n->hdr.id << ": bad prev link\n";
            if (n->block != b)
                err << "node " << n->hdr.id << ": in block " << gb->id << " but names another\n";
            /* A node in a block's list is either unused or used. The detached state belongs to the
               terminator holder, which is checked separately below. */
            if (n->state != CMPBEP_NODE_UNUSED && n->state != CMPBEP_NODE_USED)
                err << "node " << n->hdr.id << ": bad state " << n->state << "\n";
            if (n->op == CMPBE_OP_PHI) {
                if (phis_done)
                    err << "PHI " << n->hdr.id << " after a non-PHI node\n";
                if (n->position != 0)
                    err << "PHI " << n->hdr.id << " at position " << n->position << "\n";
            } else {
                /* Skipped for the first non-PHI node, which has only PHIs at position 0 before it.
                   Positions 0, 0, 8, 16 pass, while 0, 8, 8 is reported at the second 8. */
                if (phis_done && p && n->position <= p->position)
                    err << "node " << n->hdr.id << ": position does not increase\n";
                if (n->position == 0)
                    err << "node " << n->hdr.id << ": non-PHI at position 0\n";
                phis_done = true;
            }
        }
        if (b->tail != p)
            err << "block " << gb->id << ": bad tail\n";
        if (b->node_count != count)
            err << "block " << gb->id << ": count " << b->node_count << " for " << count << " nodes\n";
        /* The holder is not in the block's node list, so it joins the live set here. Without this,
           the edge from a branch condition to its holder would be reported as an edge to a dead
           node. */
        if (cmpbep_node *h = b->term_holder) {
            live.insert(h);
            if (h->state != CMPBEP_NODE_DETACHED || h->op != CMPBE_OP_GRAPH_BOUNDARY || h->block != b)
                err << "block " << gb->id << ": bad terminator holder\n";
            if (!cmpbep_block_terminator_value(b))
                err << "block " << gb->id << ": holder without value\n";
        }
    }
    /* A null entry or exit is accepted; the rules apply only once one has been set. */
    if (f->cfg->entry && !blocks.count(f->cfg->entry))
        err << "entry block not in the list\n";
    if (f->cfg->exit && (!blocks.count(f->cfg->exit) || f->cfg->exit->term_kind != CMPBE_TERM_KIND_EXIT))
        err << "exit block not an exit in the list\n";

    /* Compares addresses only and never reads through the pointer, so it can be asked about a node
       that has already been freed. */
    auto is_live = [&](const cmpbep_graph_node *n) { return live.count(reinterpret_cast<const cmpbep_node *>(n)); };

    /* Edges of every live node. */
    for (const cmpbep_node *cn : live) {
        cmpbep_node *n = const_cast<cmpbep_node *>(cn);
        for (uint32_t kind = 0; kind < 2; ++kind)
            for (uint32_t dir = 0; dir < 2; ++dir) {
                cmpbep_graph_edge **head = cmpbep_graph_list_head(&n->hdr, kind, dir);
                /* Holds the address of the pointer that should lead to the current edge: the list
                   head at first, then the next field of the edge before. Each edge's back link
                   must equal it. */
                cmpbep_graph_edge **link = head;
                int guard = 0;
                for (cmpbep_graph_edge *e = *head; e; e = cmpbep_graph_edge_next(e, dir)) {
                    if (++guard > 1000000) {
                        err << "edge list loops\n";
                        return err.str();
                    }
                    /* One edge sits in two lists at once: its target's incoming list through the
                       _to fields and its source's outgoing list through the _from fields. The
                       direction picks which pair to follow. */
                    cmpbep_graph_edge **pprev = dir == CMPBEP_GRAPH_IN ? e->pprev_to : e->pprev_from;
                    if (pprev != link)
                        err << "node " << n->hdr.id << ": bad edge back link\n";
                    link = dir == CMPBEP_GRAPH_IN ? &e->next_to : &e->next_from;
                    if (e->kind != kind)
                        err << "node " << n->hdr.id << ": edge of kind " << (int)e->kind << " in list " << kind << "\n";
                    cmpbep_graph_node *near = dir == CMPBEP_GRAPH_IN ? e->to : e->from;
                    cmpbep_graph_node *far = dir == CMPBEP_GRAPH_IN ? e->from : e->to;
                    if (near != &n->hdr)
                        err << "node " << n->hdr.id << ": edge end does not match its list\n";
                    if (!is_live(far)) {
                        err << "node " << n->hdr.id << ": edge to a dead node\n";
                        /* Everything below reads the far node, so an edge to a dead one must be
                           left here. */
                        continue;
                    }
                    /* The same edge in the other end's list. */
                    cmpbep_graph_edge **other = dir == CMPBEP_GRAPH_IN ? e->pprev_from : e->pprev_to;
                    /* Only proves that the other list still points at this edge. The rest of that
                       list is checked when the far node, itself live, has its turn. */
                    if (!other || *other != e)
                        err << "node " << n->hdr.id << ": edge missing at its other end\n";
                    /* The node at the far end of the edge, not a function. */
                    const cmpbep_node *fn = reinterpret_cast<const cmpbep_node *>(far);
                    if (kind == 1 && fn->block != n->block)
                        err << "ordering edge " << e->from->id << "->" << e->to->id << " leaves its block\n";
                    /* Order is judged from the incoming side only, so a misplaced pair is reported
                       once. Positions compare only within one block. A PHI takes its inputs along
                       predecessor edges, so a loop may feed it a value from further down its own
                       block, and a detached holder has no place in the list. */
                    if (dir != CMPBEP_GRAPH_IN || n->block != fn->block || n->op == CMPBE_OP_PHI ||
                        n->state == CMPBEP_NODE_DETACHED)
                        continue;
                    /* Values and dependencies before their users in one block. */
                    if ((kind == 1 || fn->op != CMPBE_OP_PHI) && fn->position >= n->position)
                        err << "node " << n->hdr.id << " stands before its " << (kind ? "dependency " : "operand ")
                            << fn->hdr.id << "\n";
                }
            }
        /* Keeps the last mismatch only, so a node gets one message however many of its edges have
           the wrong form. */
        const cmpbep_node_edge *bad = nullptr;
        for (cmpbep_graph_edge *e = n->operands; e; e = e->next_to) {
            const cmpbep_node_edge *ne = cmpbep_node_edge_of(e);
            if ((ne->form == CMPBEP_EDGE_PHI_INPUT) != (n->op == CMPBE_OP_PHI))
                bad = ne;
        }
        if (bad)
            err << "node " << n->hdr.id << ": edge form does not match the op\n";
    }

    /* PHIs and terminators. */
    for (cmpbep_block *b : block_list) {
        std::set<const cmpbep_node *> listed;
        for (cmpbep_node_cell *c = b->phis; c; c = c->next) {
            listed.insert(c->node);
            if (c->node->op != CMPBE_OP_PHI || c->node->block != b || !live.count(c->node))
                err << "block " << b->hdr.id << ": PHI list names a non-PHI\n";
        }
        /* Compares edges rather than blocks, so a branch with both arms to one block needs two
           inputs. A multiset also catches one edge fed twice: inputs {a, a} differ from
           predecessors {a, b}, though the message then shows 2 inputs for 2 predecessors. */
        std::multiset<const cmpbep_cf_edge *> preds;
        for (cmpbep_graph_edge *e = b->preds; e; e = e->next_to)
            preds.insert(reinterpret_cast<const cmpbep_cf_edge *>(e));
        for (cmpbep_node_cell *c = b->phis; c; c = c->next) {
            std::multiset<const cmpbep_cf_edge *> inputs;
            for (cmpbep_graph_edge *e = c->node->operands; e; e = e->next_to)
                inputs.insert(cmpbep_node_edge_of(e)->pred);
            if (inputs != preds)
                err << "PHI " << c->node->hdr.id << ": " << inputs.size() << " inputs for " << preds.size()
                    << " predecessors\n";
        }
        std::vector<const cmpbep_cf_edge *> succs;
        for (cmpbep_graph_edge *e = b->succs; e; e = e->next_from)
            succs.push_back(reinterpret_cast<const cmpbep_cf_edge *>(e));
        for (const cmpbep_cf_edge *e : succs)
            if (!blocks.count(cmpbep_cf_edge_to(&e->hdr)))
                err << "block " << b->hdr.id << ": successor not in the list\n";
        bool has_value = cmpbep_block_terminator_value(b) != nullptr;
        switch (b->term_kind) {
        case CMPBE_TERM_KIND_BRD:
        case CMPBE_TERM_KIND_BRND:
        case CMPBE_TERM_KIND_BRNDOUT:
        case CMPBE_TERM_KIND_BRNDOUT_BLEND:
        case CMPBE_TERM_KIND_JUMP:
            /* A jump that carries a value falls through to the branch rule and needs two
               successors. The size is tested before succs[0] is read, as the list may be empty.
               List order counts too: attribute 0 must come before attribute 1. */
            if (b->term_kind == CMPBE_TERM_KIND_JUMP && !has_value) {
                if (succs.size() != 1 || succs[0]->attribute != 0)
                    err << "block " << b->hdr.id << ": jump without one attribute-0 successor\n";
            } else if (succs.size() != 2 || succs[0]->attribute != 0 || succs[1]->attribute != 1) {
                err << "block " << b->hdr.id << ": branch without successors [0, 1]\n";
            }
            break;
        case CMPBE_TERM_KIND_EXIT:
            if (!succs.empty())
                err << "block " << b->hdr.id << ": exit with successors\n";
            break;
        /* Also reached by a block that was never given a terminator, so a test must end every
           block before it calls this. */
        default:
            err << "block " << b->hdr.id << ": no terminator (kind " << b->term_kind << ")\n";
        }
    }

    /* The unused list holds exactly the nodes that may die. */
    std::set<const cmpbep_node *> unused;
    cmpbep_node *p = nullptr;
    for (cmpbep_node *n = f->unused_head; n; p = n, n = n->unused_next) {
        /* The set both stops a looping list and records membership for the comparison below. */
        if (!unused.insert(n).second) {
            err << "unused list loops\n";
            return err.str();
        }
        if (n->unused_prev != p)
            err << "unused list: bad prev link\n";
        if (!live.count(n))
            err << "unused list holds a dead node\n";
    }
    if (f->unused_tail != p)
        err << "unused list: bad tail\n";
    for (const cmpbep_node *n : live) {
        /* A holder is live but never belongs in the unused list, so it is left out. */
        if (n->state == CMPBEP_NODE_DETACHED)
            continue;
        /* An ADD without users must be listed. A pinned node without users must be listed only if
           it counts as removable. */
        bool may_die = !n->users && (!cmpbep_node_is_pinned(n) || cmpbep_node_is_removable_pinned(n));
        if (may_die != (unused.count(n) != 0))
            err << "node " << n->hdr.id << " (" << cmpbep_op_token(n->op) << "): "
                << (may_die ? "unused but not listed\n" : "listed but not unused\n");
        /* The state must mirror membership, because code such as the random editor's free step
           tests the state instead of walking the list. */
        if ((n->state == CMPBEP_NODE_UNUSED) != (unused.count(n) != 0))
            err << "node " << n->hdr.id << ": state " << n->state << " disagrees with the unused list\n";
    }
    return err.str();
}

#endif
