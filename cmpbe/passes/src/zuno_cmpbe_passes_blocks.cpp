/* Block size control: blocks longer than "max_nodes_in_bb" are cut into a
 * chain of jumps so block-local work stays bounded, straight chains of
 * blocks are fused again while they fit, and blocks that only forward a
 * few pure values into a join are folded into their predecessors. */
#include "cmpbe/passes/zuno_cmpbe_passes.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"

uint32_t cmpbep_max_nodes_in_bb(const cmpbep_module *m)
{
    const int64_t limit = cmpbep_meta_get_int(m->metadata, "max_nodes_in_bb");
    if (limit < 1)
        return 1;
    return limit > 0x7fffffff ? 0x7fffffffu : (uint32_t)limit;
}

int cmpbep_block_take_terminator(cmpbep_cfg *cfg, cmpbep_block *from, cmpbep_block *to)
{
    cmpbep_graph_move_edges(cfg->graph, &from->hdr, &to->hdr, CMPBEP_GRAPH_OUT, ~0u);
    to->term_kind = from->term_kind;
    to->term_holder = from->term_holder;
    if (to->term_holder)
        to->term_holder->block = to;
    to->keep_alive = from->keep_alive;
    from->term_kind = CMPBE_TERM_KIND_UNKNOWN;
    from->term_holder = nullptr;
    from->keep_alive = nullptr;
    if (cfg->exit == from)
        cfg->exit = to;
    return cmpbep_block_move_phi_preds(from, to);
}

int cmpbep_node_move_into_block(cmpbep_control_dep_state *st, cmpbep_node *n, cmpbep_block *to)
{
    if (!cmpbep_node_is_pinned(n)) {
        cmpbep_node_move_to_block_end(n, to);
        return 1;
    }
    cmpbep_node_schedule_in_block(n, to);
    to->last_side_effect = n;
    return cmpbep_control_dep_add_node(st, n);
}

/* The function's blocks as they are now (later ones are not visited), or
 * null on out of memory. */
static cmpbep_block **cmpbepp_list_blocks(cmpbep_pass_context *ctx, uint32_t *count)
{
    cmpbep_block_iter it;
    cmpbep_block_iter_begin(ctx->function, &it);
    uint32_t n = 0;
    while (cmpbep_block_iter_next(&it))
        ++n;
    cmpbep_block **blocks =
        static_cast<cmpbep_block **>(cmpbep_pool_alloc(ctx->scratch_arena, (uint64_t)(n ? n : 1) * sizeof(*blocks)));
    if (!blocks)
        return nullptr;
    cmpbep_block_iter_begin(ctx->function, &it);
    for (uint32_t i = 0; i < n; ++i)
        blocks[i] = cmpbep_block_iter_next(&it);
    *count = n;
    return blocks;
}

/* ---- Splitting -------------------------------------------------------------------------------------- */

static int cmpbepp_split_block(cmpbep_pass_context *ctx, cmpbep_block *b, uint32_t total, uint32_t limit)
{
    cmpbep_shader *shader = ctx->shader;
    cmpbep_function *f = ctx->function;
    uint32_t chunk = total;
    do
        chunk >>= 1;
    while (chunk > limit);
    if (chunk == 0)
        chunk = 1;
    cmpbep_block *current = cmpbep_block_new(shader, f);
    if (!current)
        return 0;
    cmpbep_block *first = current;
    cmpbep_control_dep_state st;
    cmpbep_control_dep_init(&st, shader, f, ctx->scratch_arena);
    cmpbep_control_dep_init_chain(&st);
    uint32_t counter = chunk;
    for (cmpbep_node *n = b->head, *next; n; n = next) {
        next = n->next;
        if (n->op == CMPBE_OP_PHI)
            continue;
        if (counter == 1) {
            cmpbep_block *further = cmpbep_block_new(shader, f);
            if (!further || !cmpbep_block_set_terminator(shader, current, CMPBE_TERM_KIND_JUMP, nullptr, further,
                                                         nullptr))
                return 0;
            current = further;
            cmpbep_control_dep_init_chain(&st);
            counter = chunk;
        } else {
            --counter;
        }
        if (!cmpbep_node_move_into_block(&st, n, current))
            return 0;
    }
    b->last_side_effect = nullptr;
    if (!cmpbep_block_take_terminator(f->cfg, b, current))
        return 0;
    return cmpbep_block_set_terminator(shader, b, CMPBE_TERM_KIND_JUMP, nullptr, first, nullptr) != nullptr;
}

int cmpbep_run_split_blocks(cmpbep_pass_context *ctx)
{
    cmpbep_function *f = ctx->function;
    const uint32_t limit = cmpbep_max_nodes_in_bb(ctx->module);
    uint32_t count = 0;
    cmpbep_block **blocks = cmpbepp_list_blocks(ctx, &count);
    if (!blocks)
        return 0;
    int split = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t total = cmpbep_block_node_count(blocks[i]);
        if (total <= limit)
            continue;
        if (!cmpbepp_split_block(ctx, blocks[i], total, limit))
            return 0;
        split = 1;
    }
    if (split && !cmpbep_meta_set_int(f->metadata, "disable_fbb", 1))
        return 0;
    cmpbep_ir_verify_step(f, "split_blocks");
    return 1;
}

/* ---- Fusing straight chains ------------------------------------------------------------------------- */

/* The block that may join the chain ending in `s`, or null. */
static cmpbep_block *cmpbepp_chain_next(const cmpbep_function *f, cmpbep_block *s)
{
    if (s->term_kind != CMPBE_TERM_KIND_JUMP || cmpbep_graph_list_length(s->succs, CMPBEP_GRAPH_OUT) != 1 ||
        s->keep_alive || cmpbep_block_terminator_value(s))
        return nullptr;
    cmpbep_block *t = cmpbep_cf_edge_to(s->succs);
    if (t == s || t == f->cfg->entry || cmpbep_graph_list_length(t->preds, CMPBEP_GRAPH_IN) != 1 || t->preallocated_defs)
        return nullptr;
    return t;
}

/* Empties `t`, the only successor of `s`, into `s`. */
static int cmpbepp_fuse(cmpbep_control_dep_state *st, cmpbep_cfg *cfg, cmpbep_block *s, cmpbep_block *t)
{
    /* A PHI of a block with one predecessor is its one input. */
    while (cmpbep_node_cell *cell = t->phis) {
        cmpbep_node *phi = cell->node;
        cmpbep_node *value = phi->operands ? cmpbep_edge_from(phi->operands) : nullptr;
        if (value && value != phi)
            cmpbep_node_replace_uses(phi, value);
        else if (phi->users)
            return 0;
        cmpbep_node_free(phi);
    }
    cmpbep_block_remove_edge(reinterpret_cast<cmpbep_cf_edge *>(s->succs));
    for (cmpbep_node *n = t->head, *next; n; n = next) {
        next = n->next;
        if (!cmpbep_node_move_into_block(st, n, s))
            return 0;
    }
    if (cmpbep_node *holder = s->term_holder) {
        s->term_holder = nullptr;
        cmpbep_node_free(holder);
    }
    if (!cmpbep_block_take_terminator(cfg, t, s))
        return 0;
    if (cfg->entry == t)
        cfg->entry = s;
    cmpbep_block_delete(cfg, t);
    return 1;
}

int cmpbep_run_optimize_basic_block_sequences(cmpbep_pass_context *ctx)
{
    if (cmpbep_pass_function_single_block(ctx))
        return 1;
    cmpbep_function *f = ctx->function;
    const uint32_t limit = cmpbep_max_nodes_in_bb(ctx->module);
    /* A chain is fused into its first block; the later ones leave the
     * function but stay in the list, so the walk skips what it fused. */
    cmpbep_ptrset fused;
    cmpbep_ptrset_init(&fused, ctx->scratch_arena);
    uint32_t count = 0;
    cmpbep_block **blocks = cmpbepp_list_blocks(ctx, &count);
    if (!blocks)
        return 0;
    for (uint32_t i = 0; i < count; ++i) {
        cmpbep_block *s = blocks[i];
        if (cmpbep_ptrset_contains(&fused, s))
            continue;
        uint32_t nodes = cmpbep_block_node_count(s);
        cmpbep_block *t = cmpbepp_chain_next(f, s);
        if (!t || nodes + cmpbep_block_node_count(t) > limit)
            continue;
        cmpbep_control_dep_state st;
        cmpbep_control_dep_init(&st, ctx->shader, f, ctx->scratch_arena);
        for (cmpbep_node *n = s->head; n; n = n->next)
            if (cmpbep_node_is_pinned(n) && !cmpbep_control_dep_add_node(&st, n))
                return 0;
        while (t) {
            const uint32_t more = cmpbep_block_node_count(t);
            if (nodes + more > limit)
                break;
            nodes += more;
            if (!cmpbep_ptrset_insert(&fused, t) || !cmpbepp_fuse(&st, f->cfg, s, t))
                return 0;
            t = cmpbepp_chain_next(f, s);
        }
    }
    cmpbep_ir_verify_step(f, "optimize_basic_block_sequences");
    return cmpbep_function_renumber(ctx->shader->arena, f);
}

/* ---- Removing forwarding blocks in front of joins ---------------------------------------------------- */

/* A PHI input of `s` arriving from `b`: the value and the PHI. */
struct cmpbepp_join_input {
    cmpbep_node *phi;
    cmpbep_node *value;
};

static int cmpbepp_is_phi_input_from(const cmpbep_graph_edge *use, const cmpbep_block *s, const cmpbep_block *b)
{
    const cmpbep_node_edge *e = reinterpret_cast<const cmpbep_node_edge *>(use);
    const cmpbep_node *user = cmpbep_edge_to(use);
    return user->op == CMPBE_OP_PHI && user->block == s && e->form == CMPBEP_EDGE_PHI_INPUT && e->pred &&
           cmpbep_cf_edge_from(&e->pred->hdr) == b;
}

/* Whether `b`, which only jumps to the join `s`, can be removed: it holds
 * no ordered node (its work would run on every path into `s`), its values
 * reach only the PHIs of `s`, a value the PHIs take from it reads nothing
 * of it (so a copy can go into each predecessor), its predecessors are
 * distinct and none already reaches `s` (one edge could not carry two
 * values), and the copies cost little. */
static int cmpbepp_join_removable(const cmpbep_function *f, cmpbep_block *b, cmpbep_block *s, uint32_t limit,
                                  uint32_t mark)
{
    if (b == f->cfg->entry || s == b || b->keep_alive || b->preallocated_defs || !b->preds ||
        cmpbep_block_terminator_value(b) || cmpbep_graph_list_length(s->preds, CMPBEP_GRAPH_IN) == 1)
        return 0;
    if (cmpbep_block_node_count(b) + cmpbep_block_node_count(s) > limit)
        return 0;
    for (cmpbep_graph_edge *e = b->preds; e; e = e->next_to) {
        cmpbep_block *p = cmpbep_cf_edge_from(e);
        if (p == b || p == s || cmpbep_block_find_edge(p, s))
            return 0;
        for (cmpbep_graph_edge *o = e->next_to; o; o = o->next_to)
            if (cmpbep_cf_edge_from(o) == p)
                return 0;
    }
    for (cmpbep_node_cell *c = b->phis; c; c = c->next)
        for (cmpbep_graph_edge *u = c->node->users; u; u = u->next_from)
            if (!cmpbepp_is_phi_input_from(u, s, b))
                return 0;
    for (cmpbep_node *n = b->head; n; n = n->next) {
        if (n->op == CMPBE_OP_PHI)
            continue;
        if (cmpbep_node_is_pinned(n) || cmpbep_node_writes_memory(n) || n->dependencies || n->dependents)
            return 0;
        int inside = 0, outside = 0;
        for (cmpbep_graph_edge *u = n->users; u; u = u->next_from) {
            if (cmpbep_edge_to(u)->block == b && cmpbep_edge_to(u)->op != CMPBE_OP_PHI)
                inside = 1;
            else if (cmpbepp_is_phi_input_from(u, s, b))
                outside = 1;
            else
                return 0;
        }
        if (inside && outside)
            return 0;
        for (cmpbep_graph_edge *o = n->operands; o; o = o->next_to) {
            const cmpbep_block *at = cmpbep_edge_from(o)->block;
            if (at == b ? outside || cmpbep_edge_from(o)->op == CMPBE_OP_PHI
                        : at == s || !cmpbep_block_dominates(at, s))
                return 0;
        }
    }
    uint32_t cost = 0;
    for (cmpbep_node_cell *c = s->phis; c; c = c->next)
        for (cmpbep_graph_edge *o = c->node->operands; o; o = o->next_to) {
            const cmpbep_node_edge *e = cmpbep_node_edge_of(o);
            /* A PHI of `b` is spread, not copied. */
            if (e->pred && cmpbep_cf_edge_from(&e->pred->hdr) == b && cmpbep_edge_from(o)->op != CMPBE_OP_PHI)
                cost += cmpbep_node_block_cost(cmpbep_edge_from(o), b, mark);
        }
    return cost <= 3;
}

/* The value a PHI input from `b` carries when `b`'s predecessor edge `in`
 * is taken; a value of `b` is copied into the predecessor. */
static cmpbep_node *cmpbepp_value_over(cmpbep_node *value, cmpbep_block *b, cmpbep_graph_edge *in)
{
    if (value->block != b)
        return value;
    if (value->op == CMPBE_OP_PHI) {
        for (cmpbep_graph_edge *o = value->operands; o; o = o->next_to)
            if (&cmpbep_node_edge_of(o)->pred->hdr == in)
                return cmpbep_edge_from(o);
        return nullptr;
    }
    cmpbep_node *copy = cmpbep_node_clone(value);
    if (copy)
        cmpbep_node_move_to_block_end(copy, cmpbep_cf_edge_from(in));
    return copy;
}

static int cmpbepp_remove_join_block(cmpbep_pass_context *ctx, cmpbep_block *b, cmpbep_block *s)
{
    cmpbep_function *f = ctx->function;
    const uint32_t preds = cmpbep_graph_list_length(b->preds, CMPBEP_GRAPH_IN);
    uint32_t inputs = 0;
    for (cmpbep_node_cell *c = s->phis; c; c = c->next)
        for (cmpbep_graph_edge *o = c->node->operands; o; o = o->next_to)
            if (cmpbep_node_edge_of(o)->pred && cmpbep_cf_edge_from(&cmpbep_node_edge_of(o)->pred->hdr) == b)
                ++inputs;
    cmpbep_block **from = static_cast<cmpbep_block **>(
        cmpbep_pool_alloc(ctx->scratch_arena, (uint64_t)preds * sizeof(*from)));
    cmpbepp_join_input *spread = static_cast<cmpbepp_join_input *>(
        cmpbep_pool_alloc(ctx->scratch_arena, (uint64_t)(inputs ? inputs : 1) * preds * sizeof(*spread)));
    if (!from || !spread)
        return 0;
    /* Every value first, while the predecessors' edges still name `b`. */
    uint32_t k = 0, count = 0;
    for (cmpbep_graph_edge *in = b->preds; in; in = in->next_to, ++k) {
        from[k] = cmpbep_cf_edge_from(in);
        for (cmpbep_node_cell *c = s->phis; c; c = c->next)
            for (cmpbep_graph_edge *o = c->node->operands; o; o = o->next_to) {
                const cmpbep_node_edge *e = cmpbep_node_edge_of(o);
                if (!e->pred || cmpbep_cf_edge_from(&e->pred->hdr) != b)
                    continue;
                cmpbep_node *value = cmpbepp_value_over(cmpbep_edge_from(o), b, in);
                if (!value)
                    return 0;
                spread[count++] = {c->node, value};
            }
    }
    cmpbep_cf_edge *out = reinterpret_cast<cmpbep_cf_edge *>(b->succs);
    cmpbep_edge_remove_phi_inputs(out);
    cmpbep_block_remove_edge(out);
    cmpbep_graph_move_edges(f->cfg->graph, &b->hdr, &s->hdr, CMPBEP_GRAPH_IN, ~0u);
    f->dominance_valid = 0;
    const uint32_t per_pred = count / preds;
    for (uint32_t i = 0; i < count; ++i)
        if (!cmpbep_node_add_phi_input(ctx->shader, s, spread[i].phi, spread[i].value, from[i / per_pred]))
            return 0;
    /* What is left of `b` read only `b` or fed the inputs just moved. */
    while (cmpbep_node_cell *c = b->phis)
        cmpbep_node_free(c->node);
    if (cmpbep_node *holder = b->term_holder) {
        b->term_holder = nullptr;
        cmpbep_node_free(holder);
    }
    while (cmpbep_node *n = b->tail)
        cmpbep_node_free(n);
    cmpbep_block_delete(f->cfg, b);
    return 1;
}

int cmpbep_run_optimize_basic_block_joins(cmpbep_pass_context *ctx)
{
    if (cmpbep_pass_function_single_block(ctx))
        return 1;
    cmpbep_function *f = ctx->function;
    const uint32_t limit = cmpbep_max_nodes_in_bb(ctx->module);
    uint32_t count = 0;
    cmpbep_block **blocks = cmpbepp_list_blocks(ctx, &count);
    if (!blocks)
        return 0;
    /* A removed block is only ever the one being looked at, so the later
     * entries of the list stay live. */
    for (uint32_t i = 0; i < count; ++i) {
        cmpbep_block *b = blocks[i];
        if (b->term_kind != CMPBE_TERM_KIND_JUMP || cmpbep_graph_list_length(b->succs, CMPBEP_GRAPH_OUT) != 1)
            continue;
        if (!cmpbep_function_renumber(ctx->shader->arena, f))
            return 0;
        const uint32_t mark = cmpbep_graph_new_mark(f->nodes);
        if (mark == CMPBEP_GRAPH_MARK_NONE)
            return 0;
        cmpbep_block *s = cmpbep_cf_edge_to(b->succs);
        const int removable = cmpbepp_join_removable(f, b, s, limit, mark);
        cmpbep_graph_release_mark(f->nodes, mark);
        if (removable && !cmpbepp_remove_join_block(ctx, b, s))
            return 0;
    }
    cmpbep_ir_verify_step(f, "optimize_basic_block_joins");
    return cmpbep_function_renumber(ctx->shader->arena, f);
}
