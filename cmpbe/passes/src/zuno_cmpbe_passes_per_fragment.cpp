/* per_fragment_interpolation_variant: the variant of a fragment shader in
 * which varyings asked for per sample are interpolated once per fragment,
 * built where the hardware and the shader's shape make that worth a
 * variant of its own. */
#include "cmpbe/llvm/zuno_cmpbe_hw_rev.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"

namespace {

/* Bit of an FLD_VAR's interpolation word asking for per-sample values. */
constexpr uint64_t per_sample_bit = 0x40;
/* Built-in id of gl_FragCoord: with per-sample interpolation in the
 * hardware only its reads drop to per fragment. */
constexpr uint32_t builtin_frag_coord = 42;
/* A texture fetch's dimension attribute for 2D. */
constexpr uint32_t dimension_2d = 2;
/* Above this cost a per-fragment copy is not worth its own variant. */
constexpr uint64_t cost_limit = 80;

bool is_per_sample_fetch(const cmpbep_node *n)
{
    if (n->op != CMPBE_OP_FLD_VAR)
        return false;
    const cmpbep_node *word = cmpbep_node_get_operand(n, 1);
    return word && word->op == CMPBE_OP_CONSTANT && (cmpbep_node_const_lane_bits(word, 0) & per_sample_bit);
}

/* A 2D fetch whose coordinate comes from a per-sample varying through
 * conversions and lane-keeping swizzles nothing else reads. */
bool is_fed_by_per_sample(const cmpbep_node *n)
{
    if (n->op != CMPBE_OP_TEX_TEX || n->attrs.words[2] != dimension_2d)
        return false;
    const cmpbep_node *c = cmpbep_node_get_operand(n, 2);
    while (c && cmpbep_node_user_count(c) == 1 &&
           (c->op == CMPBE_OP_FPEXT || c->op == CMPBE_OP_FPTRUNC ||
            (c->op == CMPBE_OP_SWIZZLE && cmpbep_swizzle_is_identity_prefix(c->attrs.swizzle, 2))))
        c = cmpbep_node_get_operand(c, 0);
    return c && is_per_sample_fetch(c) && cmpbep_node_user_count(c) == 1;
}

bool addresses_frag_coord(const cmpbep_node *fetch)
{
    const cmpbep_node *a = cmpbep_node_get_operand(fetch, 0);
    return a && a->op == CMPBE_OP_ADDR_OF && a->attrs.symbol &&
           static_cast<const cmpbep_symbol *>(a->attrs.symbol)->semantics == builtin_frag_coord;
}

} // namespace

int cmpbep_run_per_fragment_interpolation_variant(cmpbep_pass_context *ctx)
{
    const uint32_t rev = cmpbep_shader_get_options(ctx->shader)->hw_rev;
    const bool f50 = cmpbe_hw_has_feature(rev, 50) > 0;
    const cmpbep_symbol *frag_coord = cmpbep_symbol_find(ctx->shader, "gl_FragCoord", CMPBEP_AS_ATTRIBUTE_SECONDARY);
    const bool used = frag_coord && frag_coord->metadata &&
                      cmpbep_meta_get_int32(frag_coord->metadata, "gles.is_used") != 0;
    cmpbep_block_iter blocks;
    if (!cmpbep_function_blocks_in_order(ctx->scratch_arena, ctx->function, &blocks))
        return 0;

    bool rewrite = used;
    if (!f50 && !rewrite) {
        uint64_t j = 0, i = 0, m = 0, n = 0;
        for (uint32_t k = 0; k < blocks.count; ++k)
            for (const cmpbep_node *x = reinterpret_cast<cmpbep_block *>(blocks.items[k])->head; x; x = x->next) {
                if (is_per_sample_fetch(x))
                    ++j;
                else if (is_fed_by_per_sample(x))
                    ++i;
                else if (cmpbep_node_reads_memory(x) || cmpbep_node_writes_memory(x) || cmpbep_node_is_texture_op(x))
                    ++m;
                else
                    ++n;
            }
        if (i)
            rewrite = true; /* a fetch fed per sample is worth it at any cost */
        else if (cmpbe_hw_has_feature(rev, 53) > 0 && j) {
            const uint64_t cost = 5 * (m + (j > 2 ? j - 2 : 0) + (i > 2 ? i - 2 : 0)) + n;
            rewrite = cost <= cost_limit;
        }
    }
    if (!rewrite)
        return 1;

    const cmpbe_type word_type = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1);
    uint32_t rewritten = 0;
    for (uint32_t k = 0; k < blocks.count; ++k)
        for (cmpbep_node *x = reinterpret_cast<cmpbep_block *>(blocks.items[k])->head; x; x = x->next) {
            if (!is_per_sample_fetch(x) || (f50 && !addresses_frag_coord(x)))
                continue;
            cmpbep_node *word = cmpbep_node_get_operand(x, 1);
            cmpbep_node *cleared = cmpbep_node_new_const_int(
                ctx->shader, word->block, (int64_t)(cmpbep_node_const_lane_bits(word, 0) & ~per_sample_bit), 1,
                cmpbep_type_element_size_code(word_type));
            if (!cleared)
                return 0;
            /* Only this fetch: a constant shared with a fetch that keeps
             * its per-sample word (with per-sample hardware, any varying
             * but gl_FragCoord) stays as it is for that one. */
            cmpbep_node_replace_operand(x, 1, cleared);
            ++rewritten;
        }
    /* A copy with nothing rewritten would be the function again. */
    if (!rewritten)
        return 1;
    if (!cmpbep_function_sweep_unused_nodes(ctx->function))
        return 0;
    ctx->changed = 1;
    return 1;
}
