/* CFG legalisation: unreached blocks go, the reachable ones are numbered in
 * post-order, and every latch that can only jump back gets an edge to the
 * exit block so that every block reaches the exit and post-dominance is
 * defined for loops that never end. */
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"

#include "cmpbe/passes/zuno_cmpbe_passes.h"


void cmpbep_block_delete_with_nodes(cmpbep_cfg *cfg, cmpbep_block *b)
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
            cmpbep_block_delete_with_nodes(cfg, b);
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
            cmpbep_block_delete_with_nodes(f->cfg, b);
    cmpbep_block_iter_begin(f, &it);
    for (cmpbep_block *b; (b = cmpbep_block_iter_next(&it));)
        if (!cmpbep_block_connect_back_jump(shader->arena, f, b))
            return 0;
    cmpbep_ir_verify_step(f, "legalize_cfg");
    return cmpbep_function_renumber(shader->arena, f);
}
