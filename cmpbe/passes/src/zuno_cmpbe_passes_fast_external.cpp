/* fast_external_sampler_transform_variant: a fragment shader that only
 * hands the colour transform of an external texture through the alpha test
 * to the blend unit gets a variant without the alpha test, whose transform
 * reads the colour-space coefficients at their offset directly. */
#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"

namespace {

/* Built-in id of "gl_zuno_ColorSpaceCoeff". */
constexpr uint32_t builtin_colour_space = 6;

/* The module keys that tell the shader touches depth, stencil or coverage:
 * the alpha test then matters beyond the colour. */
const char *const kept_by[] = {"buffer_usage.depth_write", "buffer_usage.depth_read", "buffer_usage.stencil_write",
                               "buffer_usage.stencil_read", "coverage_modified"};

/* The four-lane 16-bit float type the fast transform gives. */
bool is_half4(cmpbe_type t)
{
    return cmpbep_type_kind(t) == CMPBEP_TYPE_KIND_FLOAT && cmpbep_type_element_size_code(t) == CMPBEP_SIZE_CODE_16 &&
           cmpbep_type_vector_size(t) == 4;
}

} // namespace

int cmpbep_run_fast_external_sampler_transform_variant(cmpbep_pass_context *ctx)
{
    for (const char *key : kept_by)
        if (cmpbep_meta_get_int32(ctx->module->metadata, key) != 0)
            return 1;
    cmpbep_block_iter blocks;
    if (!cmpbep_function_blocks_in_order(ctx->scratch_arena, ctx->function, &blocks))
        return 0;
    cmpbep_node *transform = nullptr, *atest = nullptr, *blend = nullptr;
    for (uint32_t i = 0; i < blocks.count; ++i) {
        cmpbep_block *b = reinterpret_cast<cmpbep_block *>(blocks.items[i]);
        for (cmpbep_node *n = b->head; n; n = n->next) {
            if (cmpbep_node_is_atomic_access(n) || n->op == CMPBE_OP_KILL)
                return 1;
            cmpbep_node **slot = n->op == CMPBE_OP_EXTERNAL_TRANSFORM ? &transform
                                 : n->op == CMPBE_OP_KTN_ATEST        ? &atest
                                 : n->op == CMPBE_OP_KTN_BLEND        ? &blend
                                                                      : nullptr;
            if (!slot)
                continue;
            if (*slot)
                return 1;
            *slot = n;
        }
    }
    if (!transform || !atest || !blend)
        return 1;

    /* Anything but the one shape leaves the copy unchanged, so the runner
     * drops it. */
    const uint32_t users = cmpbep_node_user_count(transform);
    cmpbep_node *colour = cmpbep_node_get_operand(blend, 0);
    cmpbep_node *alpha = cmpbep_node_get_operand(atest, 1);
    bool shape = is_half4(transform->type) && users >= 1 && users <= 2 && colour && alpha &&
                 cmpbep_node_operand_count(transform) >= 1;
    if (shape && users == 1)
        shape = colour == transform || ((colour->op == CMPBE_OP_FPEXT || colour->op == CMPBE_OP_FPTRUNC) &&
                                        cmpbep_node_get_operand(colour, 0) == transform);
    else if (shape)
        shape = colour == transform;
    if (shape) {
        const uint32_t colour_users = cmpbep_node_user_count(colour);
        shape = (alpha->op == CMPBE_OP_SWIZZLE && cmpbep_node_get_operand(alpha, 0) == colour && colour_users == 2) ||
                (cmpbep_node_is_const_zero_value(alpha) && colour_users == 1);
    }
    if (!shape) {
        ctx->changed = 0;
        return 1;
    }

    /* The alpha test goes; its ordering passes on to what came after it. */
    if (!cmpbep_node_bridge_dependencies(atest, nullptr))
        return 0;
    cmpbep_node_free(atest);
    cmpbep_shader *shader = ctx->shader;
    cmpbep_block *block = transform->block;
    cmpbep_symbol *coefficients = cmpbep_module_get_builtin(shader, builtin_colour_space);
    if (!coefficients)
        return 0;
    cmpbep_node *offset = cmpbe_build_offset_of(
        shader, block, cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1), coefficients);
    cmpbep_node *input = cmpbep_node_get_operand(transform, 0);
    cmpbep_node *fast = offset && input ? cmpbe_build_op2(shader, block, CMPBE_OP_EXTERNAL_TRANSFORM, transform->type,
                                                          input, offset)
                                        : nullptr;
    if (!fast)
        return 0;
    cmpbep_node_replace_uses(transform, fast);
    ctx->changed = 1;
    return 1;
}
