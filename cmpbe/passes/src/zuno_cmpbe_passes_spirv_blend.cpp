/* spirv_inline_blend_shader: a render target whose blend the blend unit
 * cannot do in fixed function has its blend shader built into the module
 * and called from the fragment shader in place of the KTN_BLEND. Targets
 * the unit blends itself keep their KTN_BLEND for the back end. */
#include <string.h>

#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "cmpbe/shadergen/zuno_cmpbe_shadergen.h"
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

/* The colour as the blend function's parameter type: widened (a signed
 * integer output, letter 'C', sign-extends), then bit-cast when the kind
 * still differs. Null with a message when the colour cannot become it. */
cmpbep_node *cmpbepp_as_parameter(cmpbep_pass_context *ctx, cmpbep_block *block, cmpbep_node *colour,
                                  cmpbe_type parameter, uint32_t target)
{
    cmpbep_shader *shader = ctx->shader;
    cmpbep_node *c = colour;
    const uint32_t have = cmpbep_type_element_size_code(c->type), want = cmpbep_type_element_size_code(parameter);
    if (have < want) {
        cmpbe_op op = CMPBE_OP_FPEXT;
        if (cmpbep_type_kind(c->type) != CMPBEP_TYPE_KIND_FLOAT) {
            const char *types = cmpbep_meta_get_string(shader->module->metadata, "spirv.spdf_scalar_types");
            op = types && strlen(types) > target && types[target] == 'C' ? CMPBE_OP_SEXT : CMPBE_OP_ZEXT;
        }
        c = cmpbe_build_op1(shader, block, op, cmpbep_type_with_element_size(c->type, want), c);
        if (!c)
            return nullptr;
    }
    if (c->type == parameter)
        return c;
    if (cmpbep_type_vector_size(c->type) != cmpbep_type_vector_size(parameter) ||
        cmpbep_type_element_size_code(c->type) != want) {
        cmpbep_log_report(shader->log, CMPBEP_LOG_KIND_INTERNAL, 0,
                          "the colour of render target %u does not fit its blend shader's input\n", target);
        return nullptr;
    }
    return cmpbe_build_op1(shader, block, CMPBE_OP_BITCAST, parameter, c);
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
    /* Each target's blend function, built once for the run. */
    cmpbep_function *built[CMPBE_SPIRV_RENDER_TARGETS] = {};
    for (cmpbep_function_cell *fc = ctx->module->functions; fc; fc = fc->next) {
        if (!fc->function->entry_point)
            continue;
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
                cmpbep_function *blend = built[target];
                if (!blend) {
                    /* The function blends the target it is called for,
                     * whatever index the pipeline's record holds. */
                    blend_shader_state s{};
                    if (state->blend_state[target]) {
                        s = *state->blend_state[target];
                        s.target_index = (uint16_t)target;
                    }
                    blend = state->blend_state[target] ? cmpbep_blend_build_inline(ctx->shader, &s, ctx->shader->arena)
                                                       : nullptr;
                    if (!blend || blend->param_count != 1 || !blend->param_types) {
                        cmpbep_log_report(ctx->shader->log, CMPBEP_LOG_KIND_INTERNAL, 0,
                                          "the blend shader of render target %u cannot be built\n", target);
                        return 0;
                    }
                    built[target] = blend;
                }
                cmpbep_node *colour = cmpbep_node_get_operand(n, 0);
                cmpbep_node *argument =
                    colour ? cmpbepp_as_parameter(ctx, b, colour, blend->param_types[0], target) : nullptr;
                cmpbep_node *call = argument ? cmpbep_node_new_call(ctx->shader, b, blend, 1, &argument) : nullptr;
                /* The call takes the blend's place among the shader's
                 * ordered effects. */
                if (!call || !cmpbep_node_take_place(n, call))
                    return 0;
                cmpbep_node_free(n);
            }
        }
    }
    return 1;
}
