/* The end of every fragment shader: the alpha-test node with the coverage,
 * the depth and stencil emit, and one output node per colour target (the
 * blend unit's, or a raw tile store when the shader writes pixel local
 * storage). */
#include "cmpbe/translate/src/zuno_cmpbe_translate_priv.h"

namespace {

const cmpbe_type I32 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1);

/* The driver's sample-buffer count, read as a 16-bit integer. */
constexpr uint32_t sample_buffers_uniform = 18;

/* Colour targets of the blend path and of the raw tile path. */
constexpr uint32_t blend_targets = 8;
constexpr uint32_t tile_targets = 4;

/* The first word of gl_SampleMask ORed with the complement of the
 * sign-extended sample-buffer count: with one sample buffer (-1 after
 * extension) the mask the shader wrote, without one all samples. */
cmpbep_node *written_coverage(cmpbep_shader *shader, cmpbep_block *block)
{
    cmpbep_symbol *mask = cmpbep_symbol_find(shader, "gl_SampleMask", CMPBEP_AS_THREAD_LOCAL);
    if (!mask)
        return nullptr;
    cmpbep_node *address =
        cmpbe_build_addr_of(shader, block, cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_64, CMPBEP_AS_THREAD_LOCAL), mask);
    cmpbep_node *word = address ? cmpbe_build_memory_op(shader, block, CMPBE_OP_LOAD, I32, 4, address) : nullptr;
    cmpbep_node *buffers = word ? cmpbep_essl2ir_load_builtin_uniform(
                                      shader, block, sample_buffers_uniform, nullptr,
                                      cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_16, 1))
                                : nullptr;
    buffers = buffers ? cmpbe_build_op1(shader, block, CMPBE_OP_SEXT, I32, buffers) : nullptr;
    return buffers ? cmpbe_build_op2(shader, block, CMPBE_OP_ORN, I32, word, buffers) : nullptr;
}

/* A colour value as the four lanes an output node takes: lanes past the
 * value's repeat its lane 0. */
cmpbep_node *four_lanes(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *value)
{
    const uint32_t lanes = cmpbep_type_vector_size(value->type);
    if (lanes >= 4)
        return value;
    return cmpbe_build_swizzle(shader, block, cmpbep_type_with_vector_size(value->type, 4),
                               cmpbep_swizzle_identity_padded(lanes, 4), value);
}

/* The value of colour slot `slot` in the current block, or null with
 * `*failed` set when its translation fails; null for an empty slot. */
cmpbep_node *slot_value(cmpbep_essl2ir_context *ctx, uint32_t slot, int *failed)
{
    cmpbep_essl_node *output = ctx->output_variables[slot];
    if (!output)
        return nullptr;
    cmpbep_node *value = cmpbep_essl2ir_value(output, ctx);
    *failed = value == nullptr;
    return value;
}

/* Whether an output is a member (or a member's element) of a
 * pixel-local-storage block. */
bool is_local_storage_member(const cmpbep_essl_node *node)
{
    if (node && cmpbep_essl_node_kind(node) == CMPBEP_ESSL_NODE_BINARY && node->op.op == CMPBEP_ESSL_OP_INDEX &&
        node->child_count)
        node = node->children[0];
    if (!node || cmpbep_essl_node_kind(node) != CMPBEP_ESSL_NODE_UNARY || node->op.op != CMPBEP_ESSL_OP_MEMBER ||
        !node->child_count)
        return false;
    const cmpbep_essl_node *root = cmpbep_essl2ir_lvalue_root(const_cast<cmpbep_essl_node *>(node));
    const cmpbep_essl_symbol *s = root ? cmpbep_essl2ir_variable_symbol(root) : nullptr;
    return s && (cmpbep_essl_layout_storage(&s->layout) &
                 (CMPBEP_ESSL_STORAGE_PIXEL_LOCAL | CMPBEP_ESSL_STORAGE_PIXEL_LOCAL_OUT));
}

} // namespace

int cmpbep_build_blend(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *value, uint32_t slot)
{
    cmpbep_node *four = value ? four_lanes(shader, block, value) : nullptr;
    cmpbep_node *target = four ? cmpbep_node_new_const_int(shader, block, slot, 1, CMPBEP_SIZE_CODE_32) : nullptr;
    return target && cmpbe_build_op2(shader, block, CMPBE_OP_KTN_BLEND, CMPBEP_TYPE_VOID, four, target) != nullptr;
}

int cmpbep_build_atest(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *alpha)
{
    if (!alpha)
        alpha = cmpbep_node_new_const_float(shader, block, 1, CMPBEP_SIZE_CODE_16, 0.0);
    if (!alpha)
        return 0;
    cmpbep_node *coverage = cmpbep_meta_get_int32(shader->module->metadata, "coverage_modified")
                                ? written_coverage(shader, block)
                                : cmpbe_build_op0(shader, block, CMPBE_OP_UNDEF, CMPBEP_TYPE_VOID);
    return coverage &&
           cmpbe_build_op2(shader, block, CMPBE_OP_KTN_ATEST, CMPBEP_TYPE_VOID, coverage, alpha) != nullptr;
}

int cmpbep_build_zs_emit(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *depth, cmpbep_node *stencil)
{
    if (!depth && !stencil)
        return 1;
    cmpbep_node *undefined = cmpbe_build_op0(shader, block, CMPBE_OP_UNDEF, CMPBEP_TYPE_VOID);
    if (!undefined)
        return 0;
    if (stencil)
        stencil = cmpbe_build_op1(shader, block, CMPBE_OP_ITRUNC,
                                  cmpbep_type_with_element_size(stencil->type, CMPBEP_SIZE_CODE_8), stencil);
    else
        stencil = undefined;
    if (!stencil)
        return 0;
    return cmpbe_build_op2(shader, block, CMPBE_OP_KTN_ZS_EMIT, CMPBEP_TYPE_VOID, depth ? depth : undefined,
                           stencil) != nullptr;
}

int cmpbep_build_fragment_epilogue(cmpbep_essl2ir_context *ctx, cmpbep_node *depth, cmpbep_node *stencil)
{
    cmpbep_shader *shader = ctx->shader;
    int failed = 0;
    cmpbep_node *first = slot_value(ctx, 0, &failed);
    if (failed)
        return 0;
    cmpbep_node *alpha = nullptr;
    if (first) {
        first = four_lanes(shader, ctx->block, first);
        if (!first)
            return 0;
        if (cmpbep_type_kind(first->type) == CMPBEP_TYPE_KIND_FLOAT &&
            !(alpha = cmpbe_build_swizzle(shader, ctx->block, cmpbep_type_with_vector_size(first->type, 1),
                                          cmpbep_swizzle_init_scalar(3), first)))
            return 0;
    }
    /* With early fragment tests the coverage is settled before the shader
     * runs: the test goes first, and its alpha cannot depend on the
     * shader. */
    const cmpbep_essl_lang_context *lang = ctx->program->lang;
    if (ctx->program->early_fragment_tests) {
        if (!(lang && lang->disable_alpha_to_coverage) && !cmpbep_build_atest(shader, ctx->entry, nullptr))
            return 0;
    } else if (!cmpbep_build_atest(shader, ctx->block, alpha)) {
        return 0;
    }
    if (!cmpbep_build_zs_emit(shader, ctx->block, depth, stencil))
        return 0;
    if (first && !cmpbep_build_blend(shader, ctx->block, first, 0))
        return 0;
    for (uint32_t slot = 1; slot < blend_targets; ++slot) {
        cmpbep_node *value = slot_value(ctx, slot, &failed);
        if (failed || (value && !cmpbep_build_blend(shader, ctx->block, value, slot)))
            return 0;
    }
    return 1;
}

int cmpbep_build_fragment_epilogue_tile(cmpbep_essl2ir_context *ctx, cmpbep_node *depth, cmpbep_node *stencil)
{
    if (!cmpbep_build_atest(ctx->shader, ctx->block, nullptr) ||
        !cmpbep_build_zs_emit(ctx->shader, ctx->block, depth, stencil))
        return 0;
    /* Each output goes to its word of the pixel's storage in the format
     * its layout names: a pixel-local member to the word the loads read
     * it from (a member array's elements one word each), any other
     * output to its slot. */
    for (uint32_t slot = 0; slot < tile_targets; ++slot) {
        int failed = 0;
        cmpbep_essl_node *output = ctx->output_variables[slot];
        cmpbep_node *value = slot_value(ctx, slot, &failed);
        if (failed)
            return 0;
        if (!value)
            continue;
        uint32_t word = slot;
        if (is_local_storage_member(output)) {
            cmpbep_node *w = cmpbep_essl2ir_local_storage_word(ctx, output);
            if (!w || w->op != CMPBE_OP_CONSTANT)
                return 0;
            word = (uint32_t)cmpbep_node_const_lane_int(w, 0);
        }
        const uint32_t code = cmpbep_essl2ir_tile_format(output);
        const bool elements = value->op == CMPBE_OP_BUILTIN_CONSTRUCTOR;
        const uint32_t count = elements ? cmpbep_node_operand_count(value) : 1;
        for (uint32_t i = 0; i < count && word + i < tile_targets; ++i) {
            cmpbep_node *part = elements ? cmpbep_node_get_operand(value, i) : value;
            if (!part || !cmpbep_build_output_tile_store(ctx->shader, ctx->block, code, part, word + i))
                return 0;
        }
        ctx->program->local_storage_write = 1;
    }
    return 1;
}
