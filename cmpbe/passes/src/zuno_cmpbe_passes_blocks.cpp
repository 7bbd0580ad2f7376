/* Block size control: blocks longer than "max_nodes_in_bb" are cut into a
 * chain of jumps so block-local work stays bounded, and straight chains of
 * blocks are fused again while they fit. */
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
    /* The blocks as they are now: the new ones are not visited. */
    uint32_t count = 0;
    cmpbep_block_iter it;
    cmpbep_block_iter_begin(f, &it);
    while (cmpbep_block_iter_next(&it))
        ++count;
    if (!count)
        return 1;
    cmpbep_block **blocks =
        static_cast<cmpbep_block **>(cmpbep_pool_alloc(ctx->scratch_arena, (uint64_t)count * sizeof(*blocks)));
    if (!blocks)
        return 0;
    cmpbep_block_iter_begin(f, &it);
    for (uint32_t i = 0; i < count; ++i)
        blocks[i] = cmpbep_block_iter_next(&it);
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
    cmpbep_block_iter it;
    cmpbep_block_iter_begin(f, &it);
    /* The iterator survives the removal of the block it returned only, so
     * the chain is fused into its first block and the later ones, which
     * the walk may still reach, are known by their missing predecessor. */
    cmpbep_ptrset fused;
    cmpbep_ptrset_init(&fused, ctx->scratch_arena);
    uint32_t count = 0;
    while (cmpbep_block_iter_next(&it))
        ++count;
    cmpbep_block **blocks =
        static_cast<cmpbep_block **>(cmpbep_pool_alloc(ctx->scratch_arena, (uint64_t)(count ? count : 1) * sizeof(*blocks)));
    if (!blocks)
        return 0;
    cmpbep_block_iter_begin(f, &it);
    for (uint32_t i = 0; i < count; ++i)
        blocks[i] = cmpbep_block_iter_next(&it);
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
