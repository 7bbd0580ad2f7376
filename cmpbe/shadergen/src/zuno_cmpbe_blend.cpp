/* The blend shader generator: one render target's blend state turned into
 * IR, either as a standalone blend-stage module ("__start", compiled to a
 * container) or as a "__blendN" function inside a module being compiled.
 * Both share one body: read and condition the source colour, then write it
 * through the logic operation, the blend equations or the plain store,
 * once or per sample as the sample mode says. */
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "cmpbe/shadergen/src/zuno_cmpbe_blend_priv.h"
#include "cmpbe/shadergen/src/zuno_cmpbe_shadergen_priv.h"
#include "cmpbe/zuno_cmpbe.h"
#include "cmpbe/zuno_cmpbe_shader.h"

namespace {

/* Samples loaded per mode (before one invocation per sample overrides). */
const uint8_t samples_by_mode[8] = {1, 4, 4, 8, 8, 16, 16, 16};

int is_averaging(uint32_t mode) { return mode == 2 || mode == 4; }

int is_raw(uint32_t format) { return format == 44 || format >= 46; }

/* States the generator does not define: the second source of sample mode
 * 6, an average over the one sample a per-sample invocation sees, and
 * blending into a raw layout. */
int is_refused(const blend_shader_state *state)
{
    const uint32_t format = state->bits[0] & 0x3fu;
    const uint32_t mode = state->bits[1] >> 8 & 7u;
    const int per_sample = state->bits[1] >> 17 & 1u;
    const int logic = state->bits[1] & 1u;
    const int blend = state->bits[0] >> 6 & 1u;
    return format >= CMPBE_BLEND_FORMATS || mode == 6 || (per_sample && is_averaging(mode)) ||
           (blend && !logic && is_raw(format));
}

cmpbe_type source_type(const blend_shader_state *state, int declared)
{
    const uint32_t format = state->bits[0] & 0x3fu;
    const int half = !declared && (state->bits[1] >> 22 & 1u);
    const uint32_t kind = cmpbep_blend_format_is_integer(format, nullptr) ? CMPBEP_TYPE_KIND_INT : CMPBEP_TYPE_KIND_FLOAT;
    return cmpbep_type_make(kind, half ? CMPBEP_SIZE_CODE_16 : CMPBEP_SIZE_CODE_32, 4);
}

/* Writes one value per destination: loads each sample (or the average of
 * the samples), blends the source with it when `blend` is set, and stores
 * the result under the write mask. */
int write_samples(cmpbep_blend_ctx *ctx, cmpbep_node *source, int blend)
{
    const uint32_t mode = cmpbep_blend_sample_mode(ctx);
    if (mode == 7)
        return 1;
    const uint32_t count = cmpbep_blend_per_sample(ctx) ? 1u : samples_by_mode[mode];
    const uint32_t format = cmpbep_blend_format(ctx);
    if (is_averaging(mode) && !cmpbep_blend_format_is_integer(format, nullptr)) {
        cmpbep_node *sum = nullptr;
        for (uint32_t i = 0; i < count; ++i) {
            cmpbep_node *d = cmpbep_blend_load_dst(ctx, i);
            sum = sum ? cmpbep_blend_op2(ctx, CMPBE_OP_FADD, sum, d) : d;
        }
        cmpbep_node *average = cmpbep_blend_op2(ctx, CMPBE_OP_FMUL, sum, cmpbep_blend_fconst(ctx, sum, 1.0 / count));
        cmpbep_node *value = blend && average ? cmpbep_blend_combine(ctx, source, average) : source;
        return cmpbep_blend_store(ctx, value, average, 0);
    }
    /* Integer values have no average: an averaging mode keeps sample 0's
     * value for the write mask. */
    const uint32_t stores = is_averaging(mode) ? 1u : count;
    for (uint32_t i = 0; i < stores; ++i) {
        cmpbep_node *d = cmpbep_blend_load_dst(ctx, i);
        cmpbep_node *value = blend && d ? cmpbep_blend_combine(ctx, source, d) : source;
        if (!cmpbep_blend_store(ctx, value, d, i))
            return 0;
    }
    return 1;
}

cmpbep_node *to_half(cmpbep_blend_ctx *ctx, cmpbep_node *v)
{
    return cmpbep_blend_convert(ctx, v, CMPBEP_TYPE_KIND_FLOAT, 4, CMPBEP_SIZE_CODE_16, 1);
}

} // namespace

int cmpbep_blend_build_body(cmpbep_blend_ctx *ctx, int standalone)
{
    const uint32_t format = cmpbep_blend_format(ctx);
    uint32_t is_unsigned = 0;
    const int integer = cmpbep_blend_format_is_integer(format, &is_unsigned);
    const int wide = cmpbep_blend_format_is_wide(format);
    /* The inline function's parameter is declared 32-bit whatever the
     * source's width, and is read as declared. */
    cmpbep_node *source = cmpbe_build_getparam(ctx->shader, ctx->block, source_type(ctx->state, !standalone), 0);
    if (integer)
        source = cmpbep_blend_convert(ctx, source, CMPBEP_TYPE_KIND_INT, 4, CMPBEP_SIZE_CODE_32, !is_unsigned);
    else if (wide)
        source = cmpbep_blend_convert(ctx, source, CMPBEP_TYPE_KIND_FLOAT, 4, CMPBEP_SIZE_CODE_32, 1);
    source = cmpbep_blend_clamp_to_format(ctx, source);
    if (source && cmpbep_blend_field(ctx, 1, 7, 1)) {
        cmpbep_node *one = integer ? cmpbep_blend_iconst(ctx, 1, 4, CMPBEP_SIZE_CODE_32)
                                   : cmpbep_blend_fconst(ctx, source, 1.0);
        source = cmpbep_blend_merge(ctx, source, one, 0x8);
    }
    if (!source)
        return 0;
    if (cmpbep_blend_field(ctx, 1, 0, 1)) {
        cmpbep_node *packed = cmpbep_blend_pack_for_logic_op(ctx, format, to_half(ctx, source));
        return packed && cmpbep_blend_logic_op_write(ctx, packed, cmpbep_blend_field(ctx, 1, 1, 4));
    }
    if (!integer && cmpbep_blend_field(ctx, 0, 6, 1))
        return write_samples(ctx, wide ? source : to_half(ctx, source), 1);
    /* A raw packed layout takes its colour through the packing, as a copy. */
    if (is_raw(format) && !integer) {
        cmpbep_node *packed = cmpbep_blend_pack_for_logic_op(ctx, format, to_half(ctx, source));
        return packed && cmpbep_blend_logic_op_write(ctx, packed, 3);
    }
    return write_samples(ctx, integer || wide ? source : to_half(ctx, source), 0);
}

namespace {

/* The function of the body: built, ended with a return and renumbered. */
cmpbep_function *build_function(cmpbep_blend_ctx *ctx, const char *name, int entry)
{
    const cmpbe_type param = source_type(ctx->state, !entry);
    ctx->function = cmpbe_build_function(ctx->shader, 0, nullptr, name, entry ? 1u : 0u, 1, &param);
    ctx->block = ctx->function ? cmpbe_build_block(ctx->shader, ctx->function) : nullptr;
    if (!ctx->block || !cmpbep_blend_build_body(ctx, entry) ||
        !cmpbe_build_return(ctx->shader, ctx->block, 0, nullptr) ||
        !cmpbep_function_renumber(ctx->shader->arena, ctx->function))
        return nullptr;
    return ctx->function;
}

} // namespace

cmpbep_shader *cmpbep_blend_build_shader(const blend_shader_state *state, uint32_t hw_rev, cmpbep_alloc_fn alloc,
                                         cmpbep_free_fn free_fn, cmpbep_log *log)
{
    if (!state || is_refused(state))
        return nullptr;
    cmpbep_shader_request request{};
    request.alloc = alloc;
    request.free = free_fn;
    request.hw_rev = hw_rev;
    request.stage_kind = CMPBEP_STAGE_BLEND;
    request.log = log;
    request.desc_multi_target = state->multi_target;
    request.desc_mode5_flag = (state->bits[1] >> 8 & 7u) == 5;
    cmpbep_shader *shader = cmpbep_essl_new_shader(&request);
    if (!shader)
        return nullptr;
    cmpbep_blend_ctx ctx{};
    ctx.state = state;
    ctx.arena = shader->arena;
    ctx.shader = shader;
    if (!build_function(&ctx, "__start", 1)) {
        cmpbep_shader_destroy(shader);
        return nullptr;
    }
    return shader;
}

void *cmpbep_blend_generate(cmpbep_pool *arena, const blend_shader_state *state, void **binary_out,
                            uint32_t *size_out, uint32_t hw_rev)
{
    if (size_out)
        *size_out = 0;
    if (binary_out)
        *binary_out = nullptr;
    cmpbep_log *log = cmpbep_shadergen_log(arena);
    cmpbep_allocator *allocator = log ? cmpbep_pool_get_allocator(arena) : nullptr;
    cmpbep_shader *shader =
        allocator ? cmpbep_blend_build_shader(state, hw_rev, allocator->alloc, allocator->free, log) : nullptr;
    if (!shader)
        return nullptr;
    /* The compile's options: GLSL ES input without register uniforms. */
    cmpbe_options *options = cmpbep_shader_get_options(shader);
    options->essl_input = 1;
    options->frontend_flag = 1;
    options->spirv_input = 0;
    options->enable_register_uniform = 0;
    options->enable_register_uniform_realloc = 0;
    void *words = cmpbep_shadergen_compile(arena, shader, size_out);
    if (binary_out)
        *binary_out = words;
    return words;
}

cmpbep_function *cmpbep_blend_build_inline(cmpbep_shader *shader, const blend_shader_state *state,
                                           cmpbep_pool *dictionary_arena)
{
    (void)dictionary_arena;
    if (!shader || !state || is_refused(state))
        return nullptr;
    shader->desc->blend_value = (state->bits[1] >> 8 & 7u) == 5;
    static const char *const names[8] = {"__blend0", "__blend1", "__blend2", "__blend3",
                                         "__blend4", "__blend5", "__blend6", "__blend7"};
    cmpbep_blend_ctx ctx{};
    ctx.state = state;
    ctx.arena = shader->arena;
    ctx.shader = shader;
    return build_function(&ctx, names[state->target_index < 7 ? state->target_index : 7], 0);
}

namespace {

void *generate_blend(cmpbep_pool *arena, const void *state, uint32_t *size_out, uint32_t hw_rev)
{
    return cmpbep_blend_generate(arena, static_cast<const blend_shader_state *>(state), nullptr, size_out, hw_rev);
}

} // namespace

/* The compile entry's blend shader: the standalone generator on an arena
 * of the caller's callbacks that lives for the call. */
void *cmpbe_blend_shader_generate(const blend_shader_state *blend_state, uint32_t *size_out, uint32_t hw_rev,
                                  cmpbe_alloc_fn alloc, cmpbe_free_fn free)
{
    return cmpbep_shadergen_on_arena(alloc, free, size_out, generate_blend, blend_state, hw_rev);
}
