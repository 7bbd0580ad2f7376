/* Control-flow preparation. Post-dominance needs every block to reach the
 * exit block, which a loop without a way out breaks; such a loop's latch
 * gets an extra edge to the exit block that is never taken (the latch
 * branches on the constant true). Values the exit block reads from other
 * blocks are routed through PHIs of the exit block first, so that the new
 * edge can feed them an UNDEF and every operand still dominates its user.
 * Also here: dropping those edges again, block numbering for the layout
 * and the jump blocks that give every conditional block its not-taken
 * successor as the next block of the layout. */
#include "cmpbe/ir/src/zuno_cmpbe_ir_priv.h"

static cmpbep_shader *cmpbepp_function_shader(const cmpbep_function *f)
{
    return f->module->shader;
}

/* The target's PHI inputs that came over `old_edge` come over `new_edge`.
 * Only that edge's inputs move: the old source may reach the target over
 * another edge too. */
static void cmpbepp_repoint_phi_inputs(cmpbep_block *target, const cmpbep_cf_edge *old_edge, cmpbep_cf_edge *new_edge)
{
    for (cmpbep_node_cell *c = target->phis; c; c = c->next)
        for (cmpbep_graph_edge *e = c->node->operands; e; e = e->next_to) {
            cmpbep_node_edge *in = cmpbep_node_edge_of(e);
            if (in->form == CMPBEP_EDGE_PHI_INPUT && in->pred == old_edge)
                in->pred = new_edge;
        }
}

int cmpbep_exit_route_outside_values(cmpbep_shader *shader, cmpbep_function *function, cmpbep_pool *arena)
{
    cmpbep_block *exit = function->cfg->exit;
    cmpbep_block *entry = function->cfg->entry;
    if (!exit)
        return 1;
    /* The list changes as PHIs are added at its head; walk a snapshot. */
    uint32_t count = 0;
    for (cmpbep_node *n = exit->head; n; n = n->next)
        ++count;
    if (!count)
        return 1;
    cmpbep_node **snapshot = static_cast<cmpbep_node **>(cmpbep_pool_alloc(arena, sizeof(cmpbep_node *) * count));
    if (!snapshot)
        return 0;
    uint32_t at = 0;
    for (cmpbep_node *n = exit->head; n; n = n->next)
        snapshot[at++] = n;

    cmpbep_pool scratch;
    if (!cmpbep_pool_init(&scratch, 0, cmpbep_pool_get_allocator(arena)))
        return 0;
    cutils_ptrdict routed; /* value -> its PHI in the exit block */
    cutils_ptrdict_init(&routed, &scratch, cmpbep_pool_alloc_cb, nullptr);
    int ok = 1;
    for (uint32_t i = 0; i < count && ok; ++i) {
        cmpbep_node *r = snapshot[i];
        /* A PHI's inputs are read on its incoming edges, not in the block. */
        if (r->op == CMPBE_OP_PHI)
            continue;
        for (uint32_t index = 0, operands = cmpbep_node_operand_count(r); index < operands && ok; ++index) {
            cmpbep_node *s = cmpbep_node_get_operand(r, index);
            if (!s || s->block == r->block || s->block == entry)
                continue;
            void *found = nullptr;
            cmpbep_node *phi = nullptr;
            if (cutils_ptrdict_lookup(&routed, reinterpret_cast<uintptr_t>(s), &found) == 0) {
                phi = static_cast<cmpbep_node *>(found);
            } else {
                phi = cmpbep_node_new_phi(shader, exit, s->type);
                ok = phi && cutils_ptrdict_insert(&routed, reinterpret_cast<uintptr_t>(s), phi) == 0;
                for (cmpbep_graph_edge *e = exit->preds; e && ok; e = e->next_to)
                    ok = cmpbep_node_add_phi_input_by_edge(function, s, phi, reinterpret_cast<cmpbep_cf_edge *>(e)) !=
                         nullptr;
            }
            if (ok)
                cmpbep_node_replace_operand(r, index, phi);
        }
    }
    cutils_ptrdict_term(&routed);
    cmpbep_pool_free_all(&scratch);
    return ok;
}

int cmpbep_block_add_fake_exit_edge(cmpbep_pool *arena, cmpbep_function *function, cmpbep_block *block)
{
    cmpbep_shader *shader = cmpbepp_function_shader(function);
    cmpbep_block *exit = function->cfg->exit;
    if (!exit)
        return 0;
    const uint32_t all_ones = 0xffffffffu;
    cmpbep_node *yes = cmpbep_node_new_const_u32(
        shader, block, cmpbep_type_make(CMPBEP_TYPE_KIND_BOOL, CMPBEP_SIZE_CODE_32, 1), 1, &all_ones);
    if (!yes || !cmpbep_block_set_terminator_value(block, yes))
        return 0;
    if (!cmpbep_exit_route_outside_values(shader, function, arena))
        return 0;
    cmpbep_cf_edge *edge = cmpbep_block_add_edge(function->cfg, block, exit, 0);
    if (!edge)
        return 0;
    function->dominance_valid = 0;
    for (cmpbep_node_cell *c = exit->phis; c; c = c->next) {
        cmpbep_node *undef = cmpbep_node_new(block, CMPBE_OP_UNDEF, c->node->type);
        if (!undef || !cmpbep_node_add_phi_input_by_edge(function, undef, c->node, edge))
            return 0;
    }
    return 1;
}

int cmpbep_block_connect_back_jump(cmpbep_pool *arena, cmpbep_function *function, cmpbep_block *block)
{
    cmpbep_cfg *cfg = function->cfg;
    if (block == cfg->exit || !cfg->exit || block->term_kind != CMPBE_TERM_KIND_JUMP || !block->succs)
        return 1;
    for (cmpbep_graph_edge *e = block->succs; e; e = e->next_from)
        if (cmpbep_cf_edge_to(e)->postorder_number < block->postorder_number)
            return 1;
    cmpbep_cf_edge *first = reinterpret_cast<cmpbep_cf_edge *>(block->succs);
    if (!cmpbep_block_terminator_value(block)) {
        first->attribute = 1;
        return cmpbep_block_add_fake_exit_edge(arena, function, block);
    }
    /* A conditional latch keeps its branch: its first successor edge goes
     * through a new jump block, which carries the exit edge instead. */
    cmpbep_block *header = cmpbep_cf_edge_to(&first->hdr);
    cmpbep_block *jump = cmpbep_block_new(cmpbepp_function_shader(function), function);
    if (!jump)
        return 0;
    jump->term_kind = CMPBE_TERM_KIND_JUMP;
    cmpbep_graph_edge_set_end(&first->hdr, CMPBEP_GRAPH_END_TO, &jump->hdr);
    cmpbep_cf_edge *back = cmpbep_block_add_edge(cfg, jump, header, 1);
    if (!back)
        return 0;
    cmpbepp_repoint_phi_inputs(header, first, back);
    function->dominance_valid = 0;
    return cmpbep_block_add_fake_exit_edge(arena, function, jump);
}

/* Whether the edge is one the operations above made: every input it
 * carries into the exit block's PHIs is an UNDEF. */
static int cmpbepp_fake_exit_candidate(cmpbep_cf_edge *edge)
{
    cmpbep_block *target = cmpbep_cf_edge_to(&edge->hdr);
    if (target->term_kind != CMPBE_TERM_KIND_EXIT)
        return 0;
    for (cmpbep_node_cell *c = target->phis; c; c = c->next)
        for (cmpbep_graph_edge *e = c->node->operands; e; e = e->next_to)
            if (cmpbep_node_edge_of(e)->pred == edge && cmpbep_edge_from(e)->op != CMPBE_OP_UNDEF)
                return 0;
    return 1;
}

int cmpbep_function_remove_fake_exit_edges(cmpbep_pool *arena, cmpbep_function *function)
{
    cmpbep_block *exit = function->cfg->exit;
    if (!exit)
        return 1;
    cmpbep_pool scratch;
    if (!cmpbep_pool_init(&scratch, 0, cmpbep_pool_get_allocator(arena)))
        return 0;
    cmpbep_ptrset fake;
    cmpbep_ptrset_init(&fake, &scratch);
    int ok = 1;
    for (cmpbep_graph_node *g = function->cfg->graph->node_list; g && ok; g = g->next) {
        cmpbep_block *b = reinterpret_cast<cmpbep_block *>(g);
        cmpbep_node *value = cmpbep_block_terminator_value(b);
        if (b->term_kind != CMPBE_TERM_KIND_JUMP || !value || value->op != CMPBE_OP_CONSTANT ||
            cmpbep_type_vector_size(value->type) != 1 || !b->succs || !b->succs->next_from)
            continue;
        cmpbep_graph_edge *candidate = cmpbep_node_const_lane_bits(value, 0) ? b->succs : b->succs->next_from;
        if (cmpbepp_fake_exit_candidate(reinterpret_cast<cmpbep_cf_edge *>(candidate)))
            ok = cmpbep_ptrset_insert(&fake, candidate);
    }
    int all_fake = 1;
    for (cmpbep_graph_edge *e = exit->preds; e && ok; e = e->next_to)
        all_fake &= cmpbep_ptrset_contains(&fake, e);
    /* An exit reached only over such edges keeps them: without them it
     * would be reached by nothing. */
    if (ok && cmpbep_ptrset_count(&fake) && !all_fake) {
        cmpbep_ptrset_iter it;
        cmpbep_ptrset_iter_init(&it, &fake);
        while (cmpbep_cf_edge *edge = static_cast<cmpbep_cf_edge *>(cmpbep_ptrset_iter_next(&it))) {
            cmpbep_block *b = cmpbep_cf_edge_from(&edge->hdr);
            cmpbep_edge_remove_phi_inputs(edge);
            cmpbep_block_remove_edge(edge); /* the remaining successor gets attribute 0 */
            cmpbep_block_set_terminator_value(b, nullptr);
            if (b->succs)
                reinterpret_cast<cmpbep_cf_edge *>(b->succs)->attribute = 0;
        }
        function->dominance_valid = 0;
    }
    cmpbep_pool_free_all(&scratch);
    return ok;
}

int cmpbep_function_index_blocks(cmpbep_pool *arena, cmpbep_cfg *cfg)
{
    uint32_t count = 0;
    for (cmpbep_graph_node *g = cfg->graph->node_list; g; g = g->next)
        ++count;
    cmpbep_block **layout =
        static_cast<cmpbep_block **>(cmpbep_pool_alloc(arena, sizeof(cmpbep_block *) * (count ? count : 1)));
    if (!layout)
        return 0;
    uint32_t index = 0;
    for (cmpbep_graph_node *g = cfg->graph->node_list; g; g = g->next, ++index) {
        cmpbep_block *b = reinterpret_cast<cmpbep_block *>(g);
        b->layout_index = index;
        layout[index] = b;
    }
    cfg->layout = layout;
    cfg->layout_blocks = count;
    return 1;
}

int cmpbep_block_is_brndout(const cmpbep_block *block)
{
    return block->term_kind == CMPBE_TERM_KIND_BRNDOUT || block->term_kind == CMPBE_TERM_KIND_BRNDOUT_BLEND;
}

int cmpbep_function_fix_fallthrough(cmpbep_pool *arena, cmpbep_function *function)
{
    cmpbep_cfg *cfg = function->cfg;
    if (!cfg->layout)
        return 1;
    const uint32_t count = cfg->layout_blocks;
    int inserted = 0;
    for (uint32_t i = 0; i < count; ++i) {
        cmpbep_block *q = cfg->layout[i];
        if ((q->term_kind != CMPBE_TERM_KIND_BRNDOUT && q->term_kind != CMPBE_TERM_KIND_BRNDOUT_BLEND &&
             q->term_kind != CMPBE_TERM_KIND_JUMP) ||
            !cmpbep_block_terminator_value(q) || q == cfg->exit || !q->succs)
            continue;
        cmpbep_cf_edge *not_taken = reinterpret_cast<cmpbep_cf_edge *>(q->succs);
        cmpbep_block *s = cmpbep_cf_edge_to(&not_taken->hdr);
        const uint32_t next = q->layout_index + 1;
        if (s->layout_index == next)
            continue;
        if (q->term_kind == CMPBE_TERM_KIND_JUMP && q->succs->next_from &&
            cmpbep_cf_edge_to(q->succs->next_from)->layout_index == next)
            continue;
        cmpbep_block *t = cmpbep_block_new_detached(function);
        if (!t)
            return 0;
        /* Right after q in the layout: the list runs from the newest block,
         * so q's list successor is the block laid out after it. */
        cmpbep_graph_insert_node_after(&q->hdr, &t->hdr);
        cmpbep_graph_edge_set_end(&not_taken->hdr, CMPBEP_GRAPH_END_TO, &t->hdr);
        t->term_kind = CMPBE_TERM_KIND_JUMP;
        t->markers[0] = cmpbep_node_new_phi_void(t);
        t->markers[1] = cmpbep_node_new_phi_void(t);
        t->layout_word = q->layout_word;
        cmpbep_cf_edge *on = cmpbep_block_add_edge(cfg, t, s, 0);
        if (!t->markers[0] || !t->markers[1] || !on)
            return 0;
        function->dominance_valid = 0;
        cmpbepp_repoint_phi_inputs(s, not_taken, on);
        inserted = 1;
    }
    if (!inserted)
        return 1;
    return cmpbep_function_index_blocks(arena, cfg) && cmpbep_function_renumber(arena, function);
}
