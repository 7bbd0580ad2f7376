/* CFG legalisation: unreached blocks go, the reachable ones are numbered in
 * post-order, and every latch that can only jump back gets an edge to the
 * exit block so that every block reaches the exit and post-dominance is
 * defined for loops that never end. */
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"

#include "cmpbe/passes/zuno_cmpbe_passes.h"


/* Deletes the block, its nodes and the PHI inputs its edges carried. */
static void cmpbepp_delete_block(cmpbep_cfg *cfg, cmpbep_block *b)
{
    for (cmpbep_graph_edge *e = b->succs; e; e = e->next_from)
        cmpbep_edge_remove_phi_inputs(reinterpret_cast<cmpbep_cf_edge *>(e));
    if (cmpbep_node *holder = b->term_holder) {
        b->term_holder = nullptr;
        cmpbep_node_free(holder);
    }
    while (b->head)
        cmpbep_node_free(b->head);
    cmpbep_block_delete(cfg, b);
}

/* Adds the never-taken edge from `x` to the exit block: a constant true
 * condition keeps the loop jumping back, while the CFG shows a way out. */
static int cmpbepp_add_exit_edge(cmpbep_shader *shader, cmpbep_block *x)
{
    cmpbep_function *f = x->function;
    cmpbep_block *exit = f->cfg->exit;
    const uint32_t all_ones = 0xffffffffu;
    cmpbep_node *yes = cmpbep_node_new_const_u32(
        shader, x, cmpbep_type_make(CMPBEP_TYPE_KIND_BOOL, CMPBEP_SIZE_CODE_32, 1), 1, &all_ones);
    if (!yes || !cmpbep_block_set_terminator_value(x, yes))
        return 0;
    cmpbep_cf_edge *edge = cmpbep_block_add_edge(f->cfg, x, exit, 0);
    if (!edge)
        return 0;
    for (cmpbep_node_cell *c = exit->phis; c; c = c->next) {
        cmpbep_node *undef = cmpbep_node_new(x, CMPBE_OP_UNDEF, c->node->type);
        if (!undef || !cmpbep_node_add_phi_input_by_edge(f, undef, c->node, edge))
            return 0;
    }
    return 1;
}

/* Gives a block that can only jump back (to its loop header or itself) an
 * edge to the exit block; 1, or 0 on out of memory. */
static int cmpbepp_legalize_latch(cmpbep_shader *shader, cmpbep_block *b)
{
    cmpbep_function *f = b->function;
    if (b == f->cfg->exit || !f->cfg->exit || b->term_kind != CMPBE_TERM_KIND_JUMP || !b->succs)
        return 1;
    for (cmpbep_graph_edge *e = b->succs; e; e = e->next_from)
        if (cmpbep_cf_edge_to(e)->postorder_number < b->postorder_number)
            return 1;
    if (!cmpbep_block_terminator_value(b)) {
        reinterpret_cast<cmpbep_cf_edge *>(b->succs)->attribute = 1;
        return cmpbepp_add_exit_edge(shader, b);
    }
    /* A conditional latch: its backward edge goes through a new block that
     * carries the exit edge instead. */
    cmpbep_cf_edge *back = reinterpret_cast<cmpbep_cf_edge *>(b->succs);
    cmpbep_cf_edge *other = reinterpret_cast<cmpbep_cf_edge *>(back->hdr.next_from);
    const uint32_t back_attribute = back->attribute;
    const uint32_t other_attribute = other ? other->attribute : 0;
    cmpbep_block *header = cmpbep_cf_edge_to(&back->hdr);
    cmpbep_block *l = cmpbep_block_new(shader, f);
    if (!l)
        return 0;
    l->postorder_number = 0;
    l->term_kind = CMPBE_TERM_KIND_JUMP;
    if (!cmpbep_block_add_edge(f->cfg, l, header, 1))
        return 0;
    cmpbep_block_rename_phi_preds(header, b, l);
    cmpbep_block_remove_edge(back);
    if (!cmpbep_block_add_edge(f->cfg, b, l, back_attribute))
        return 0;
    if (other)
        other->attribute = other_attribute;
    return cmpbepp_add_exit_edge(shader, l);
}

int cmpbep_function_remove_unmarked_blocks(cmpbep_pool *arena, cmpbep_cfg *cfg, uint32_t mark)
{
    (void)arena; /* deleting takes no memory */
    cmpbep_function *f = cfg->entry ? cfg->entry->function : nullptr;
    if (!f)
        return 1;
    cmpbep_block_iter it;
    cmpbep_block_iter_begin(f, &it);
    while (cmpbep_block *b = cmpbep_block_iter_next(&it))
        if (!cmpbep_graph_has_mark(&b->hdr, mark) && b != cfg->exit)
            cmpbepp_delete_block(cfg, b);
    return 1;
}

int cmpbep_run_legalize_cfg(cmpbep_pass_context *ctx)
{
    cmpbep_shader *shader = ctx->shader;
    cmpbep_function *f = ctx->function;
    if (!f->cfg->entry)
        return 1;
    if (!cmpbep_cfg_number_postorder(f->cfg, shader->arena))
        return 0;
    cmpbep_block_iter it;
    cmpbep_block_iter_begin(f, &it);
    while (cmpbep_block *b = cmpbep_block_iter_next(&it))
        if (b->postorder_number < 0 && b != f->cfg->exit)
            cmpbepp_delete_block(f->cfg, b);
    cmpbep_block_iter_begin(f, &it);
    for (cmpbep_block *b; (b = cmpbep_block_iter_next(&it));)
        if (!cmpbepp_legalize_latch(shader, b))
            return 0;
    cmpbep_ir_verify_step(f, "legalize_cfg");
    return cmpbep_function_renumber(shader->arena, f);
}
