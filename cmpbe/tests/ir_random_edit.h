/* A seeded random editor over one function, for tests that need IR shaped
 * by many edits: the IR verifier's step test and the IR text round trips. */
#ifndef ZUNO_CMPBE_IR_RANDOM_EDIT_H
#define ZUNO_CMPBE_IR_RANDOM_EDIT_H

#include <cmath>
#include <map>
#include <random>
#include <vector>

#include "ir_test_util.h"

/* A random editor over one function: a diamond of blocks with a join PHI,
 * then steps of node creation, operand edits, replacement, taking the
 * place of pinned nodes, block splits, deletion and sweeps. Every value
 * carries a rank, and edges only ever run from a lower rank to a higher
 * one, so the IR stays acyclic as the editing operations require. */
class random_editor {
public:
    random_editor(ir_test *t, cmpbep_shader *s, cmpbep_function *f, uint32_t seed)
        : test(t), shader(s), fn(f), rng(seed)
    {
    }

    std::map<const cmpbep_node *, double> rank;
    ir_test *test;
    cmpbep_shader *shader;
    cmpbep_function *fn;
    std::mt19937 rng;
    double next_rank = 1;
    const cmpbe_type i32 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, 2, 1);
    /* The ops it makes: plain values, the branch condition, the two pinned
     * memory ops; the operands a RET gets and the most any node gets. */
    cmpbe_op value_op = CMPBE_OP_ADD;
    cmpbe_op condition_op = CMPBE_OP_ICMP;
    cmpbe_op pinned_ops[2] = {CMPBE_OP_STORE, CMPBE_OP_LOAD};
    int ret_operands = 1;
    uint32_t max_operands = UINT32_MAX;
    /* Keep every operand in its user's block or the entry block, and nodes
     * in their blocks, so values are defined before their uses in block
     * order (as a printed and re-read function needs). */
    bool local_values = false;
    /* Add no operand past the op's own range, and leave the RET alone (its
     * values are the function's results). */
    bool op_ranges = false;

    uint32_t pick(size_t n) { return (uint32_t)(rng() % n); }

    std::vector<cmpbep_block *> blocks()
    {
        std::vector<cmpbep_block *> v;
        for (cmpbep_graph_node *g = fn->cfg->graph->node_list; g; g = g->next)
            v.push_back(reinterpret_cast<cmpbep_block *>(g));
        return v;
    }
    std::vector<cmpbep_node *> nodes(bool phis)
    {
        std::vector<cmpbep_node *> v;
        for (cmpbep_block *b : blocks())
            for (cmpbep_node *n = b->head; n; n = n->next)
                if ((phis || n->op != CMPBE_OP_PHI) && !(op_ranges && n->op == CMPBE_OP_RET))
                    v.push_back(n);
        return v;
    }
    /* A value ranked below `limit` that may be used in `user_block` (any
     * block when null), or null. */
    cmpbep_node *value_below(double limit, const cmpbep_block *user_block = nullptr)
    {
        std::vector<cmpbep_node *> v;
        for (cmpbep_node *n : nodes(true))
            if (rank[n] < limit && usable_in(n, user_block))
                v.push_back(n);
        return v.empty() ? nullptr : v[pick(v.size())];
    }
    bool usable_in(const cmpbep_node *value, const cmpbep_block *user_block) const
    {
        return !local_values || !user_block || value->block == user_block || value->block == fn->cfg->entry;
    }
    cmpbep_node *last_pinned(cmpbep_block *b)
    {
        cmpbep_node *last = nullptr;
        for (cmpbep_node *n = b->head; n; n = n->next)
            if (cmpbep_node_is_pinned(n))
                last = n;
        return last;
    }
    cmpbep_node *make(cmpbep_block *b, cmpbe_op op, int operands, double r)
    {
        cmpbep_node *n = cmpbep_node_new(b, op, i32);
        rank[n] = r;
        for (int i = 0; i < operands; ++i)
            if (cmpbep_node *v = value_below(r, b))
                cmpbep_node_set_operand(n, (uint32_t)i, v);
        return n;
    }
    /* A pinned node chained after the block's last pinned one. */
    cmpbep_node *make_pinned(cmpbep_block *b, cmpbe_op op)
    {
        cmpbep_node *before = last_pinned(b);
        cmpbep_node *n = make(b, op, 2, next_rank++);
        cmpbep_node_schedule_in_block(n, b);
        if (before)
            cmpbep_node_add_dependency(fn, before, n);
        return n;
    }

    void build()
    {
        cmpbep_block *e = cmpbep_block_new(shader, fn), *l = cmpbep_block_new(shader, fn);
        cmpbep_block *r = cmpbep_block_new(shader, fn), *j = cmpbep_block_new(shader, fn);
        for (cmpbep_block *b : {e, l, r, j})
            for (int i = 0; i < 4; ++i)
                make(b, value_op, 2, next_rank++);
        cmpbep_node *cond = make(e, condition_op, 2, next_rank++);
        cmpbep_block_set_terminator(shader, e, CMPBE_TERM_KIND_BRD, cond, l, r);
        cmpbep_block_set_terminator(shader, l, CMPBE_TERM_KIND_JUMP, nullptr, j, nullptr);
        cmpbep_block_set_terminator(shader, r, CMPBE_TERM_KIND_JUMP, nullptr, j, nullptr);
        cmpbep_node *phi = cmpbep_node_new_phi(shader, j, i32);
        rank[phi] = next_rank++;
        cmpbep_node_add_phi_input(shader, j, phi, value_below(rank[phi]), l);
        cmpbep_node_add_phi_input(shader, j, phi, value_below(rank[phi]), r);
        cmpbep_node *ret = make(j, CMPBE_OP_RET, ret_operands, next_rank++);
        cmpbep_block_set_terminator(shader, j, CMPBE_TERM_KIND_EXIT, ret, nullptr, nullptr);
    }

    /* One random edit; returns its name for failure messages. */
    const char *step()
    {
        std::vector<cmpbep_node *> all = nodes(false);
        std::vector<cmpbep_block *> bs = blocks();
        switch (pick(13)) {
        case 12: {
            /* A PHI with one input per incoming edge, or the end of one. */
            std::vector<cmpbep_node *> phis;
            for (cmpbep_node *n : nodes(true))
                if (n->op == CMPBE_OP_PHI)
                    phis.push_back(n);
            if (!phis.empty() && pick(3) == 0) {
                cmpbep_node_make_undef(phis[pick(phis.size())]);
                return "make undef of a PHI";
            }
            cmpbep_block *b = bs[pick(bs.size())];
            if (!b->preds)
                return "new PHI (no predecessors)";
            cmpbep_node *phi = cmpbep_node_new_phi(shader, b, i32);
            rank[phi] = next_rank++;
            for (cmpbep_graph_edge *e = b->preds; e; e = e->next_to)
                cmpbep_node_add_phi_input_by_edge(fn, value_below(rank[phi]), phi,
                                                  reinterpret_cast<cmpbep_cf_edge *>(e));
            return "new PHI";
        }
        case 10: {
            /* Move a node earlier (operands follow it forward) or later
             * (users follow it back) within its block. */
            cmpbep_node *n = all[pick(all.size())];
            if (local_values)
                return "move within block (skipped)";
            std::vector<cmpbep_node *> before, after;
            for (cmpbep_node *m = n->block->head; m; m = m->next)
                if (m->op != CMPBE_OP_PHI && m != n)
                    (m->position < n->position ? before : after).push_back(m);
            if (!before.empty() && (after.empty() || pick(2)))
                cmpbep_node_place_before(before[pick(before.size())], n);
            else if (!after.empty())
                cmpbep_node_place_after(after[pick(after.size())], n);
            return "move within block";
        }
        case 11: {
            cmpbep_node *n = all[pick(all.size())];
            if (!cmpbep_node_is_pinned(n) && !local_values)
                cmpbep_node_move_to_block_end(n, bs[pick(bs.size())]);
            return "move to block end";
        }
        case 0:
        case 1:
            make(bs[pick(bs.size())], value_op, 2, next_rank++);
            return "create";
        case 2:
            make_pinned(bs[pick(bs.size())], pinned_ops[pick(2)]);
            return "create pinned";
        case 3: {
            cmpbep_node *n = all[pick(all.size())];
            cmpbep_node *v = value_below(rank[n], n->block);
            const uint32_t count = cmpbep_node_operand_count(n);
            if (v && count < max_operands && (!op_ranges || (count < cmpbep_op_max_operands(n->op) && n->op != CMPBE_OP_RET)))
                cmpbep_node_set_operand(n, count, v);
            return "set operand";
        }
        case 4: {
            cmpbep_node *n = all[pick(all.size())];
            uint32_t count = cmpbep_node_operand_count(n);
            cmpbep_node *v = value_below(rank[n], n->block);
            if (count && v)
                cmpbep_node_replace_operand(n, pick(count), v);
            return "replace operand";
        }
        case 5: {
            cmpbep_node *old_n = all[pick(all.size())];
            cmpbep_node *v = value_below(rank[old_n], old_n->block);
            bool fits = v && v->op != CMPBE_OP_PHI && !(op_ranges && old_n->op == CMPBE_OP_RET);
            for (cmpbep_graph_edge *e = old_n->users; fits && e; e = e->next_from)
                fits = cmpbep_edge_to(e)->op == CMPBE_OP_PHI || usable_in(v, cmpbep_edge_to(e)->block);
            if (fits)
                cmpbep_node_replace_uses(old_n, v);
            return "replace uses";
        }
        case 6: {
            std::vector<cmpbep_node *> pins;
            for (cmpbep_node *n : all)
                if (cmpbep_node_is_pinned(n))
                    pins.push_back(n);
            if (pins.empty())
                return "take place (none)";
            cmpbep_node *old_n = pins[pick(pins.size())];
            /* The replacement ranks just above the old node: below every
             * node that depends on it. */
            cmpbep_node *nw = make(old_n->block, old_n->op, 2, rank[old_n]);
            rank[nw] = std::nextafter(rank[old_n], 1e300);
            cmpbep_node_take_place(old_n, nw);
            cmpbep_node_replace_uses(old_n, nw);
            cmpbep_node_bridge_order(old_n);
            cmpbep_node_make_undef(old_n);
            return "take place";
        }
        case 7: {
            cmpbep_node *n = all[pick(all.size())];
            cmpbep_block *b = n->block;
            if (!cmpbep_block_split(b, n, 1))
                ADD_FAILURE() << "split failed";
            return "split block";
        }
        case 8: {
            cmpbep_node *n = all[pick(all.size())];
            if (pick(2) && !n->users && n->state == CMPBEP_NODE_UNUSED) {
                cmpbep_node_free(n);
                rank.erase(n);
                return "free";
            }
            if (!cmpbep_node_is_pinned(n))
                cmpbep_node_make_undef(n);
            return "make undef";
        }
        default:
            if (!cmpbep_function_sweep_unused_nodes(fn))
                ADD_FAILURE() << "sweep failed";
            return "sweep";
        }
    }
};


#endif
