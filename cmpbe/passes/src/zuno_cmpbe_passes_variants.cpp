/* The variant passes: each rewrites a clone of the function for one draw
 * case and says through `changed` whether the clone differs, so that the
 * runner keeps it only then. */
#include "cmpbe/passes/zuno_cmpbe_passes.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"

namespace {

/* Built-in ids the variants look for. */
constexpr uint32_t builtin_non_rmu_buffer = 8;
constexpr uint32_t builtin_index_buffer = 62;
/* The driver word of the non-RMU buffer that only an indexed draw sets. */
constexpr uint64_t index_word_offset = 24;

} // namespace

bool cmpbep_pass_names_builtin(const cmpbep_node *n, cmpbe_op op, uint32_t id)
{
    return n && n->op == op && n->attrs.symbol &&
           static_cast<const cmpbep_symbol *>(n->attrs.symbol)->semantics == id;
}

int cmpbep_pass_replace_and_free(cmpbep_node *n, cmpbep_node *value)
{
    cmpbep_node_replace_uses(n, value);
    if (cmpbep_node_is_pinned(n) && !cmpbep_node_bridge_dependencies(n, nullptr))
        return 0;
    cmpbep_node_free(n);
    return 1;
}

/* Without an index buffer the vertex index is the index itself, and the
 * driver word telling an indexed draw is 0. */
int cmpbep_run_no_index_buffer_variant(cmpbep_pass_context *ctx)
{
    cmpbep_block_iter blocks;
    if (!cmpbep_function_blocks_in_order(ctx->scratch_arena, ctx->function, &blocks))
        return 0;
    for (uint32_t i = 0; i < blocks.count; ++i) {
        cmpbep_block *b = reinterpret_cast<cmpbep_block *>(blocks.items[i]);
        for (cmpbep_node *n = b->head, *next; n; n = next) {
            next = n->next;
            cmpbep_node *value = nullptr;
            if (n->op == CMPBE_OP_ULOAD_EI && cmpbep_node_operand_count(n) >= 2 &&
                cmpbep_pass_names_builtin(cmpbep_node_get_operand(n, 0), CMPBE_OP_ADDR_OF, builtin_index_buffer)) {
                value = cmpbep_node_get_operand(n, 1);
            } else if (n->op == CMPBE_OP_LD_UNIFORM && cmpbep_node_operand_count(n) >= 2 &&
                       cmpbep_pass_names_builtin(cmpbep_node_get_operand(n, 0), CMPBE_OP_BUFFER_OF, builtin_non_rmu_buffer)) {
                const cmpbep_node *offset = cmpbep_node_get_operand(n, 1);
                if (offset && offset->op == CMPBE_OP_CONSTANT &&
                    cmpbep_node_const_lane_bits(offset, 0) == index_word_offset) {
                    /* Zero lanes of the load's own type: the same bits the
                     * word reads, and every user keeps its operand type. */
                    value = cmpbep_node_new_const_splat_typed(ctx->shader, b, n->type, 0);
                    if (!value)
                        return 0;
                }
            }
            if (!value)
                continue;
            if (!cmpbep_pass_replace_and_free(n, value))
                return 0;
            ctx->changed = 1;
        }
    }
    return 1;
}

/* Without the external samplers' transforms: every transform gives its
 * input unchanged (the transform node is left to dead-code removal). */
int cmpbep_run_rewrite_sampler_transform_variant(cmpbep_pass_context *ctx)
{
    cmpbep_block_iter blocks;
    if (!cmpbep_function_blocks_in_order(ctx->scratch_arena, ctx->function, &blocks))
        return 0;
    for (uint32_t i = 0; i < blocks.count; ++i) {
        cmpbep_block *b = reinterpret_cast<cmpbep_block *>(blocks.items[i]);
        for (cmpbep_node *n = b->head; n; n = n->next) {
            if (n->op != CMPBE_OP_EXTERNAL_TRANSFORM)
                continue;
            cmpbep_node *input = cmpbep_node_operand_count(n) ? cmpbep_node_get_operand(n, 0) : nullptr;
            if (!input) {
                cmpbep_log_report(ctx->shader->log, CMPBEP_LOG_KIND_INTERNAL, 0,
                                  "an external sampler transform in function '%s' has no input\n",
                                  ctx->function->name);
                return 0;
            }
            cmpbep_node_replace_uses(n, input);
            ctx->changed = 1;
        }
    }
    return 1;
}
