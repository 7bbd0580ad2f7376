/* If-conversion: a small diamond or triangle whose branch blocks only
 * compute values becomes straight-line code, each PHI of the join a MUX on
 * the branch condition. */
#include "cmpbe/passes/src/zuno_cmpbe_passes_simplify_priv.h"
#include "cmpbe/passes/zuno_cmpbe_passes.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"

/* The one block `b` jumps to without a condition, or null. */
static cmpbep_block *cmpbepp_plain_jump_target(const cmpbep_block *b)
{
    if (b->term_kind != CMPBE_TERM_KIND_JUMP || cmpbep_block_terminator_value(b) ||
        cmpbep_graph_list_length(b->succs, CMPBEP_GRAPH_OUT) != 1)
        return nullptr;
    return cmpbep_cf_edge_to(b->succs);
}

/* A branch block: entered from `s` alone, no PHIs, a plain jump to `j`,
 * and nothing in it that must stay behind the condition. */
static int cmpbepp_is_branch_block(const cmpbep_function *f, const cmpbep_block *b, const cmpbep_block *s,
                                   const cmpbep_block *j)
{
    if (b == s || b == j || b == f->cfg->entry || b->phis || b->keep_alive || b->preallocated_defs ||
        cmpbepp_plain_jump_target(b) != j || cmpbep_graph_list_length(b->preds, CMPBEP_GRAPH_IN) != 1 ||
        cmpbep_cf_edge_from(b->preds) != s)
        return 0;
    return 1;
}

/* Nothing in the branch block must stay behind the condition. */
static int cmpbepp_is_pure_block(const cmpbep_block *b)
{
    if (!b)
        return 1;
    for (const cmpbep_node *n = b->head; n; n = n->next)
        if (cmpbep_node_is_pinned(n) || cmpbep_node_is_texture_op(n) || n->op == CMPBE_OP_PHI)
            return 0;
    return 1;
}

/* A discard or kill the branch block does unconditionally becomes one in S
 * on S's condition (negated for the false side), ordered after S's side
 * effects. A kill of zero operands leaves the branch's outcome settled:
 * S's condition becomes that constant and `*settled` is set. 1, or 0 on
 * out of memory. */
int cmpbep_hoist_branch_discard(cmpbep_shader *shader, cmpbep_block *s, cmpbep_block *branch, int on_false,
                                int *settled)
{
    *settled = 0;
    if (!branch)
        return 1;
    cmpbep_node *discard = nullptr;
    for (cmpbep_node *n = branch->head; n; n = n->next) {
        if (n->op == CMPBE_OP_UNDEF || n->op == CMPBE_OP_CONSTANT)
            continue;
        if (discard || (n->op != CMPBE_OP_DISCARD && n->op != CMPBE_OP_KILL))
            return 1;
        discard = n;
    }
    cmpbep_node *always = discard ? cmpbep_node_get_operand(discard, 0) : nullptr;
    if (!always || always->op != CMPBE_OP_CONSTANT || !cmpbep_node_is_const_bits(always, -1))
        return 1;
    cmpbep_node *condition = cmpbep_block_terminator_value(s);
    if (on_false)
        condition = cmpbep_node_new_op1(shader, s, CMPBE_OP_NOT, condition->type, condition);
    condition = condition ? cmpbep_convert_bool_to_type(shader, s, condition, always->type) : nullptr;
    if (!condition)
        return 0;
    cmpbep_node_replace_operand(discard, 0, condition);
    /* Operands 1 and 2 are the branch's constants: copies in S. */
    cmpbep_node *first = cmpbep_node_get_operand(discard, 1), *second = cmpbep_node_get_operand(discard, 2);
    cmpbep_node *first_copy = first && first->block == branch ? cmpbep_node_clone(first) : first;
    cmpbep_node *second_copy = second == first ? first_copy
                               : second && second->block == branch ? cmpbep_node_clone(second)
                                                                   : second;
    if ((first && !first_copy) || (second && !second_copy))
        return 0;
    if (first_copy && first_copy != first)
        cmpbep_node_move_to_block_end(first_copy, s);
    if (second_copy && second_copy != second && second_copy != first_copy)
        cmpbep_node_move_to_block_end(second_copy, s);
    if (first)
        cmpbep_node_replace_operand(discard, 1, first_copy);
    if (second)
        cmpbep_node_replace_operand(discard, 2, second_copy);
    /* After every side effect of S that nothing else follows yet. */
    cmpbep_function *f = s->function;
    cmpbep_graph_remove_edges(f->nodes, &discard->hdr, CMPBEP_GRAPH_IN, 1u << 1);
    cmpbep_graph_remove_edges(f->nodes, &discard->hdr, CMPBEP_GRAPH_OUT, 1u << 1);
    cmpbep_node_schedule_in_block(discard, s);
    for (cmpbep_node *n = s->head; n; n = n->next)
        if (n != discard && cmpbep_node_is_pinned(n) && !n->dependents &&
            !cmpbep_node_add_dependency(f, n, discard))
            return 0;
    if (discard->op == CMPBE_OP_KILL && first_copy && second_copy && cmpbep_node_is_constant_zero(first_copy) &&
        cmpbep_node_is_constant_zero(second_copy)) {
        cmpbep_node *settled_value =
            cmpbep_node_new_const_bool_splat(shader, s, on_false ? 1 : 0, 1, cmpbep_type_element_size_code(
                                                                                 cmpbep_block_terminator_value(s)->type));
        if (!settled_value || !cmpbep_block_set_terminator_value(s, settled_value))
            return 0;
        *settled = 1;
    }
    return 1;
}

namespace {

struct cmpbepp_shape {
    cmpbep_block *s, *j;
    cmpbep_block *on_false, *on_true; /* branch blocks, or null for a direct edge */
    cmpbep_cf_edge *false_edge, *true_edge; /* S's own edges */
};

} // namespace

/* The PHI input arriving from the given side. */
static cmpbep_node *cmpbepp_side_value(const cmpbep_node *phi, const cmpbepp_shape &sh, int side_true)
{
    cmpbep_block *branch = side_true ? sh.on_true : sh.on_false;
    const cmpbep_cf_edge *direct = side_true ? sh.true_edge : sh.false_edge;
    for (cmpbep_graph_edge *e = phi->operands; e; e = e->next_to) {
        const cmpbep_node_edge *in = cmpbep_node_edge_of(e);
        if (in->form != CMPBEP_EDGE_PHI_INPUT || !in->pred)
            continue;
        if (branch ? cmpbep_cf_edge_from(&in->pred->hdr) == branch : in->pred == direct)
            return cmpbep_edge_from(e);
    }
    return nullptr;
}

static int cmpbepp_match(cmpbep_function *f, cmpbep_block *s, uint32_t limit, cmpbepp_shape *sh)
{
    if (s->term_kind != CMPBE_TERM_KIND_JUMP || !cmpbep_block_terminator_value(s) ||
        cmpbep_graph_list_length(s->succs, CMPBEP_GRAPH_OUT) != 2)
        return 0;
    cmpbep_cf_edge *a = reinterpret_cast<cmpbep_cf_edge *>(s->succs);
    cmpbep_cf_edge *b = reinterpret_cast<cmpbep_cf_edge *>(s->succs->next_from);
    sh->s = s;
    sh->false_edge = a->attribute ? b : a;
    sh->true_edge = a->attribute ? a : b;
    if (sh->false_edge->attribute || !sh->true_edge->attribute)
        return 0;
    cmpbep_block *fb = cmpbep_cf_edge_to(&sh->false_edge->hdr), *tb = cmpbep_cf_edge_to(&sh->true_edge->hdr);
    sh->on_false = sh->on_true = nullptr;
    if (fb == tb) {
        sh->j = fb;
    } else if (cmpbepp_plain_jump_target(fb) && cmpbepp_plain_jump_target(fb) == cmpbepp_plain_jump_target(tb)) {
        sh->j = cmpbepp_plain_jump_target(fb);
        sh->on_false = fb;
        sh->on_true = tb;
    } else if (cmpbepp_plain_jump_target(tb) == fb) {
        sh->j = fb;
        sh->on_true = tb;
    } else if (cmpbepp_plain_jump_target(fb) == tb) {
        sh->j = tb;
        sh->on_false = fb;
    } else {
        return 0;
    }
    cmpbep_block *j = sh->j;
    if (j == s || j == f->cfg->entry || cmpbep_graph_list_length(j->preds, CMPBEP_GRAPH_IN) != 2 || j->preallocated_defs)
        return 0;
    if ((sh->on_false && !cmpbepp_is_branch_block(f, sh->on_false, s, j)) ||
        (sh->on_true && !cmpbepp_is_branch_block(f, sh->on_true, s, j)))
        return 0;
    uint64_t nodes = (uint64_t)cmpbep_block_node_count(s) + cmpbep_block_node_count(j);
    if (sh->on_false)
        nodes += cmpbep_block_node_count(sh->on_false);
    if (sh->on_true)
        nodes += cmpbep_block_node_count(sh->on_true);
    if (nodes > limit)
        return 0;
    for (cmpbep_node_cell *c = j->phis; c; c = c->next)
        if (!cmpbepp_side_value(c->node, *sh, 1) || !cmpbepp_side_value(c->node, *sh, 0))
            return 0;
    return 1;
}

/* The work the MUXes pull out of the branch blocks stays small. */
static int cmpbepp_cost_fits(cmpbep_function *f, const cmpbepp_shape &sh, uint32_t limit)
{
    for (int side = 0; side < 2; ++side) {
        cmpbep_block *branch = side ? sh.on_true : sh.on_false;
        if (!branch)
            continue;
        const uint32_t mark = cmpbep_graph_new_mark(f->nodes);
        if (mark == CMPBEP_GRAPH_MARK_NONE)
            return 0;
        uint32_t cost = 0;
        for (cmpbep_node_cell *c = sh.j->phis; c; c = c->next)
            cost += cmpbep_node_block_cost(cmpbepp_side_value(c->node, sh, side), branch, mark);
        cmpbep_graph_release_mark(f->nodes, mark);
        if (cost >= limit)
            return 0;
    }
    return 1;
}

/* Each PHI of J becomes a MUX in S on S's condition. 1, or 0 on out of
 * memory. */
static int cmpbepp_phis_to_muxes(cmpbep_shader *shader, const cmpbepp_shape &sh)
{
    cmpbep_block *s = sh.s, *j = sh.j;
    cmpbep_node *condition = cmpbep_block_terminator_value(s);
    while (cmpbep_node_cell *c = j->phis) {
        cmpbep_node *phi = c->node;
        cmpbep_node *if_true = cmpbepp_side_value(phi, sh, 1), *if_false = cmpbepp_side_value(phi, sh, 0);
        cmpbep_node *select = cmpbep_convert_bool_to_type(shader, s, condition, phi->type);
        cmpbep_node *mux = select ? cmpbep_node_new_op3(shader, s, CMPBE_OP_MUX, phi->type, if_true, if_false, select)
                                  : nullptr;
        if (!mux)
            return 0;
        cmpbep_node_replace_uses(phi, mux);
        cmpbep_node_free(phi);
    }
    return 1;
}

/* S's conditional jump goes: its condition, its holder and its edges. 1, or
 * 0 on out of memory. */
static int cmpbepp_drop_branch(cmpbep_block *s)
{
    if (!cmpbep_block_set_terminator_value(s, nullptr))
        return 0;
    if (cmpbep_node *holder = s->term_holder) {
        s->term_holder = nullptr;
        cmpbep_node_free(holder);
    }
    while (s->succs)
        cmpbep_block_remove_edge(reinterpret_cast<cmpbep_cf_edge *>(s->succs));
    return 1;
}

/* Rebuilds the shape as one block: S keeps its PHIs and takes the branch
 * blocks' and J's nodes and J's terminator. 1, or 0 on out of memory. */
static int cmpbepp_convert(cmpbep_pass_context *ctx, const cmpbepp_shape &sh)
{
    cmpbep_shader *shader = ctx->shader;
    cmpbep_function *f = ctx->function;
    cmpbep_block *s = sh.s, *j = sh.j;
    if (!cmpbepp_phis_to_muxes(shader, sh))
        return 0;
    /* The ordering of S's side effects, then J's after them. */
    cmpbep_control_dep_state st;
    cmpbep_control_dep_init(&st, shader, f, ctx->scratch_arena);
    for (cmpbep_node *n = s->head; n; n = n->next)
        if (cmpbep_node_is_pinned(n) && !cmpbep_control_dep_add_node(&st, n))
            return 0;
    if (!cmpbepp_drop_branch(s))
        return 0;
    cmpbep_block *const order[3] = {sh.on_false, sh.on_true, j};
    for (cmpbep_block *b : order) {
        if (!b)
            continue;
        if (b != j)
            while (b->succs)
                cmpbep_block_remove_edge(reinterpret_cast<cmpbep_cf_edge *>(b->succs));
        for (cmpbep_node *n = b->head, *next; n; n = next) {
            next = n->next;
            if (!cmpbep_node_move_into_block(&st, n, s))
                return 0;
        }
    }
    s->term_kind = CMPBE_TERM_KIND_UNKNOWN;
    if (!cmpbep_block_take_terminator(f->cfg, j, s))
        return 0;
    for (cmpbep_block *b : order)
        if (b)
            cmpbep_block_delete(f->cfg, b);
    return 1;
}

/* The same rebuild with J as the block that stays: S's PHIs become J's,
 * S's predecessors lead to J, and S's and the branch blocks' nodes move in
 * front of J's. A chain of diamonds is converted from its end, so J is the
 * block that has grown: moving S's few nodes into it keeps the pass linear
 * where moving J's nodes into S made it quadratic. Ordering edges are
 * rebuilt only when S has side effects (J's among themselves hold, and
 * branch blocks have none). 1, or 0 on out of memory. */
static int cmpbepp_convert_into_join(cmpbep_pass_context *ctx, const cmpbepp_shape &sh)
{
    cmpbep_shader *shader = ctx->shader;
    cmpbep_function *f = ctx->function;
    cmpbep_block *s = sh.s, *j = sh.j;
    /* The MUXes and their conditions come after S's own nodes; they read
     * the branch blocks' values, so they move after those. */
    cmpbep_node *s_last = s->tail;
    if (!cmpbepp_phis_to_muxes(shader, sh))
        return 0;
    cmpbep_node *s_added = s_last ? s_last->next : s->head;
    while (s_added && s_added->op == CMPBE_OP_PHI)
        s_added = s_added->next;
    int side_effects = 0;
    for (cmpbep_node *n = s->head; n && !side_effects; n = n->next)
        side_effects = cmpbep_node_is_pinned(n);
    if (!cmpbepp_drop_branch(s))
        return 0;
    cmpbep_block *const branches[2] = {sh.on_false, sh.on_true};
    for (cmpbep_block *b : branches)
        if (b)
            while (b->succs)
                cmpbep_block_remove_edge(reinterpret_cast<cmpbep_cf_edge *>(b->succs));
    cmpbep_graph_move_edges(f->cfg->graph, &s->hdr, &j->hdr, CMPBEP_GRAPH_IN, ~0u);
    cmpbep_block_move_phis(s, j);
    cmpbep_node *anchor = j->head;
    while (anchor && anchor->op == CMPBE_OP_PHI)
        anchor = anchor->next;
    auto move = [&](cmpbep_node *from, cmpbep_node *stop) {
        for (cmpbep_node *n = from, *next; n && n != stop; n = next) {
            next = n->next;
            if (anchor)
                cmpbep_node_place_before(anchor, n);
            if (n->block != j)
                cmpbep_node_move_to_block_end(n, j);
        }
    };
    move(s->head, s_added);
    for (cmpbep_block *b : branches)
        if (b)
            move(b->head, nullptr);
    move(s_added, nullptr);
    cmpbep_block *const order[3] = {s, sh.on_false, sh.on_true};
    if (side_effects) {
        cmpbep_control_dep_state st;
        cmpbep_control_dep_init(&st, shader, f, ctx->scratch_arena);
        cmpbep_node *last = nullptr;
        for (cmpbep_node *n = j->head; n; n = n->next)
            if (cmpbep_node_is_pinned(n)) {
                if (!cmpbep_control_dep_add_node(&st, n))
                    return 0;
                last = n;
            }
        j->last_side_effect = last;
    }
    if (f->cfg->entry == s)
        f->cfg->entry = j;
    for (cmpbep_block *b : order)
        if (b)
            cmpbep_block_delete(f->cfg, b);
    return 1;
}

/* ---- Branch combining ------------------------------------------------------------------------------ */

/* The successor of `b` over its edge of that attribute, or null. */
static cmpbep_cf_edge *cmpbepp_edge_of(const cmpbep_block *b, uint32_t attribute)
{
    for (cmpbep_graph_edge *e = b->succs; e; e = e->next_from)
        if (reinterpret_cast<cmpbep_cf_edge *>(e)->attribute == attribute)
            return reinterpret_cast<cmpbep_cf_edge *>(e);
    return nullptr;
}

static int cmpbepp_is_conditional(const cmpbep_block *b)
{
    return b->term_kind == CMPBE_TERM_KIND_JUMP && cmpbep_block_terminator_value(b) &&
           cmpbep_graph_list_length(b->succs, CMPBEP_GRAPH_OUT) == 2 && cmpbepp_edge_of(b, 0) && cmpbepp_edge_of(b, 1);
}

/* R's condition joins its only predecessor P's when both jump to B on the
 * same outcome: P || R when B is both true targets, P && R when both
 * false ones. R's work then runs in P unconditionally, so R must hold
 * nothing ordered and load only from memory every invocation may read.
 * 1 when combined, 0 when R does not qualify, -1 on out of memory. */
static int cmpbepp_combine(cmpbep_pass_context *ctx, cmpbep_block *r, uint32_t limit)
{
    cmpbep_function *f = ctx->function;
    if (r == f->cfg->entry || r == f->cfg->exit || cmpbep_graph_list_length(r->preds, CMPBEP_GRAPH_IN) != 1 ||
        !cmpbepp_is_conditional(r) || r->keep_alive || r->preallocated_defs)
        return 0;
    cmpbep_cf_edge *into_r = reinterpret_cast<cmpbep_cf_edge *>(r->preds);
    cmpbep_block *p = cmpbep_cf_edge_from(&into_r->hdr);
    if (p == r || !cmpbepp_is_conditional(p))
        return 0;
    /* Only boolean conditions of one lane join: a block may also branch on
     * an integer's first byte, which no boolean operation combines. */
    const cmpbep_node *tp = cmpbep_block_terminator_value(p), *tr = cmpbep_block_terminator_value(r);
    if (!tp || !tr || cmpbep_type_kind(tp->type) != CMPBEP_TYPE_KIND_BOOL ||
        cmpbep_type_kind(tr->type) != CMPBEP_TYPE_KIND_BOOL || cmpbep_type_vector_size(tp->type) != 1 ||
        cmpbep_type_vector_size(tr->type) != 1)
        return 0;
    /* R on P's false side combines by OR over the true target; on the true
     * side by AND over the false target. */
    const uint32_t shared = into_r->attribute ? 0u : 1u;
    cmpbep_block *b = cmpbep_cf_edge_to(&cmpbepp_edge_of(p, shared)->hdr);
    if (cmpbep_cf_edge_to(&cmpbepp_edge_of(r, shared)->hdr) != b || b == r)
        return 0;
    cmpbep_cf_edge *r_to_x = cmpbepp_edge_of(r, shared ? 0u : 1u);
    cmpbep_block *x = cmpbep_cf_edge_to(&r_to_x->hdr);
    if (x == b || x == r)
        return 0;
    for (const cmpbep_node *n = r->head; n; n = n->next) {
        if (cmpbep_node_is_pinned(n))
            return 0;
        if (n->op == CMPBE_OP_LOAD) {
            const cmpbep_node *a = cmpbep_node_get_operand(n, 0);
            const uint32_t space = a ? cmpbep_type_address_space(a->type) : ~0u;
            if (space != CMPBEP_AS_ATTRIBUTE_PRIMARY && space != CMPBEP_AS_ATTRIBUTE_SECONDARY &&
                space != CMPBEP_AS_UNIFORM)
                return 0;
        }
    }
    for (cmpbep_node_cell *c = b->phis; c; c = c->next) {
        const cmpbep_node *from_p = cmpbep_phi_input_from(c->node, p), *from_r = cmpbep_phi_input_from(c->node, r);
        if (from_p && from_r &&
            (from_p->op != CMPBE_OP_CONSTANT || from_r->op != CMPBE_OP_CONSTANT ||
             from_p->type != from_r->type || !cmpbep_node_const_equal(from_p, from_r)))
            return 0;
    }
    const uint64_t nodes = (uint64_t)cmpbep_block_node_count(p) + cmpbep_block_node_count(r) +
                           cmpbep_block_node_count(b) + cmpbep_block_node_count(x);
    if (nodes > limit)
        return 0;

    cmpbep_shader *shader = ctx->shader;
    while (cmpbep_node_cell *c = r->phis) {
        cmpbep_node *phi = c->node;
        cmpbep_node *value = cmpbep_phi_input_from(phi, p);
        if (!value || value == phi)
            return -1;
        cmpbep_node_replace_uses(phi, value);
        cmpbep_node_free(phi);
    }
    for (cmpbep_node *n = r->head, *next; n; n = next) {
        next = n->next;
        cmpbep_node_move_to_block_end(n, p);
    }
    cmpbep_node *cp = cmpbep_block_terminator_value(p), *cr = cmpbep_block_terminator_value(r);
    const uint32_t wp = cmpbep_type_element_size_code(cp->type), wr = cmpbep_type_element_size_code(cr->type);
    if (wp < wr)
        cp = cmpbep_convert_bool_to_type(shader, p, cp, cr->type);
    else if (wr < wp)
        cr = cmpbep_convert_bool_to_type(shader, p, cr, cp->type);
    cmpbep_node *joined =
        cp && cr ? cmpbep_node_new_op2(shader, p, shared ? CMPBE_OP_OR : CMPBE_OP_AND, cp->type, cp, cr) : nullptr;
    if (!joined || !cmpbep_block_set_terminator_value(p, joined))
        return -1;
    /* B keeps P's input (equal to R's); X's inputs over R's edge now come
     * over P's edge, which leads to X instead of R. */
    cmpbep_edge_remove_phi_inputs(cmpbepp_edge_of(r, shared));
    cmpbep_graph_edge_set_end(&into_r->hdr, CMPBEP_GRAPH_END_TO, &x->hdr);
    if (!cmpbep_block_rename_phi_preds(x, r, p))
        return -1;
    cmpbep_block_set_terminator_value(r, nullptr);
    while (r->succs)
        cmpbep_block_remove_edge(reinterpret_cast<cmpbep_cf_edge *>(r->succs));
    cmpbep_block_delete(f->cfg, r);
    return 1;
}

int cmpbep_run_conditional_select(cmpbep_pass_context *ctx)
{
    if (cmpbep_pass_function_single_block(ctx))
        return 1;
    cmpbep_function *f = ctx->function;
    const uint32_t limit = cmpbep_max_nodes_in_bb(ctx->module);
    const uint32_t cost_limit = cmpbep_shader_kind(ctx->shader) == CMPBEP_STAGE_COMPUTE ? 8u : 20u;
    cmpbep_block_iter it;
    if (!cmpbep_function_blocks_in_order(ctx->scratch_arena, f, &it))
        return 0;
    /* Combining: after each combination the scan resumes at the block that
     * took the other one in, which may now combine with its own
     * predecessor, instead of starting over. */
    int combined = 0;
    while (cmpbep_block *r = cmpbep_block_iter_next(&it)) {
        if (!r->succs)
            continue; /* combined into its predecessor */
        while (r) {
            cmpbep_block *p = r->preds ? cmpbep_cf_edge_from(r->preds) : nullptr;
            const int done = cmpbepp_combine(ctx, r, limit);
            if (!done)
                break;
            if (done < 0)
                return 0;
            combined = 1;
            r = p;
        }
    }
    if (combined && !cmpbep_function_renumber(ctx->shader->arena, f))
        return 0;
    if (!cmpbep_function_blocks_postorder(ctx->scratch_arena, f, &it))
        return 0;
    cmpbep_ptrset gone;
    cmpbep_ptrset_init(&gone, ctx->scratch_arena);
    int changed = 0;
    /* Inner shapes first, so an outer one sees them as straight code. */
    while (cmpbep_block *s = cmpbep_block_iter_next(&it)) {
        if (cmpbep_ptrset_contains(&gone, s))
            continue;
        cmpbepp_shape sh;
        if (!cmpbepp_match(f, s, limit, &sh))
            continue;
        int settled = 0;
        if (!cmpbep_hoist_branch_discard(ctx->shader, s, sh.on_true, 0, &settled))
            return 0;
        if (!settled && !cmpbep_hoist_branch_discard(ctx->shader, s, sh.on_false, 1, &settled))
            return 0;
        if (settled || !cmpbepp_is_pure_block(sh.on_true) || !cmpbepp_is_pure_block(sh.on_false) ||
            !cmpbepp_cost_fits(f, sh, cost_limit))
            continue;
        const int into_join = !s->keep_alive && !s->preallocated_defs;
        if ((sh.on_false && !cmpbep_ptrset_insert(&gone, sh.on_false)) ||
            (sh.on_true && !cmpbep_ptrset_insert(&gone, sh.on_true)) ||
            !cmpbep_ptrset_insert(&gone, into_join ? s : sh.j) ||
            !(into_join ? cmpbepp_convert_into_join(ctx, sh) : cmpbepp_convert(ctx, sh)))
            return 0;
        changed = 1;
    }
    cmpbep_ir_verify_step(f, "conditional_select");
    return changed || combined ? cmpbep_function_renumber(ctx->shader->arena, f) : 1;
}
