/* spirv_inline_blend_shader: a render target whose blend the blend unit
 * cannot do in fixed function needs its blend shader run inside the
 * fragment shader. Targets the unit blends itself keep their KTN_BLEND for
 * the back end. Building the blend shader as IR is not available yet: a
 * blend that needs it fails the compile naming what is missing, never a
 * silently wrong blend. */
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "cmpbe/zuno_cmpbe.h"

namespace {

/* The render target of a KTN_BLEND: lane 0 of its index constant. */
bool cmpbepp_blend_target(const cmpbep_node *blend, uint32_t *target)
{
    const cmpbep_node *index = cmpbep_node_get_operand(blend, 1);
    if (!index || index->op != CMPBE_OP_CONSTANT)
        return false;
    *target = (uint32_t)cmpbep_node_const_lane_bits(index, 0);
    return true;
}

} // namespace

int cmpbep_run_spirv_inline_blend_shader(cmpbep_pass_context *ctx)
{
    const cmpbe_spirv_state *state = ctx->shader->spirv_state;
    if (!state)
        return 1;
    bool needed = false;
    for (uint32_t i = 0; i < CMPBE_SPIRV_RENDER_TARGETS; ++i)
        needed |= state->need_blend_shader[i] != 0;
    if (!needed)
        return 1;
    for (cmpbep_function_cell *fc = ctx->module->functions; fc; fc = fc->next) {
        cmpbep_block_iter blocks;
        if (!cmpbep_function_blocks_in_order(ctx->scratch_arena, fc->function, &blocks))
            return 0;
        while (cmpbep_block *b = cmpbep_block_iter_next(&blocks)) {
            cmpbep_node_iter nodes;
            if (!cmpbep_block_nodes_iter_init(ctx->scratch_arena, b, &nodes))
                return 0;
            while (cmpbep_node *n = cmpbep_block_nodes_iter_next(&nodes)) {
                uint32_t target = 0;
                if (n->op != CMPBE_OP_KTN_BLEND || !cmpbepp_blend_target(n, &target) ||
                    target >= CMPBE_SPIRV_RENDER_TARGETS || !state->need_blend_shader[target])
                    continue;
                cmpbep_log_report(ctx->shader->log, CMPBEP_LOG_KIND_INTERNAL, 0,
                                  "render target %u needs a blend shader inside the fragment shader, which the "
                                  "compiler cannot build yet\n",
                                  target);
                return 0;
            }
        }
    }
    return 1;
}
