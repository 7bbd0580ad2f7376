/* The special functions with constant operands: reciprocals, reciprocal
 * square root, the natural and decimal exponentials and the
 * texture-derivative node (the table-function folds of exp2, log2, the fast
 * square root and the power are with the float folds). Each folds to what the GPU's own instruction or
 * sequence gives, bit for bit, through the arithmetic models: a folded
 * shader computes exactly what the unfolded one would have. Most exist
 * for binary32 only; the other widths come back unchanged, which is exact
 * as well because the GPU then computes them at run time. */
#include "cmpbe/fold/src/zuno_cmpbe_fold_priv.h"
#include "cmpbe/llvm/zuno_cmpbe_hw_rev.h"
#include "compiler/backend/cfold/zuno_cfold.h"

namespace {

/* The table-function unit's modifier: round to nearest, ties to even. */
constexpr uint32_t lut_round_nearest = 3;

/* Function codes of the table-function unit the folds use. */
constexpr int32_t lut_rcp_clamped = 26;

/* One table-function call on lane values a and b: the first output word. */
uint32_t lut(int32_t code, uint32_t a, uint32_t b)
{
    const uint32_t in_a[4] = {a, 0, 0, 0}, in_b[4] = {b, 0, 0, 0};
    uint32_t out[4] = {0, 0, 0, 0};
    cmpbep_emu_lut_eval(code, in_a, in_b, out, lut_round_nearest);
    return out[0];
}

/* Whether the shader's GPU has the single-instruction reciprocal forms. */
int fast_reciprocals(const cmpbep_shader *shader)
{
    const cmpbe_options *options = cmpbep_shader_get_options(shader);
    return cmpbe_hw_has_feature(options ? options->hw_rev : 0, 48) != 0;
}

/* A binary32 node's lanes through f; other widths unchanged. */
template <typename F>
cmpbep_node *fold_f32_only(cmpbep_shader *shader, cmpbep_node *node, uint32_t count, F f)
{
    if (cmpbepp_fold_float_code(node->type) != CMPBEP_SIZE_CODE_32)
        return node;
    return cmpbepp_fold_lanewise(shader, node, CMPBEP_SIZE_CODE_32, count,
                                 [&](uint64_t a, uint64_t b, uint64_t) { return (uint64_t)f((uint32_t)a, (uint32_t)b); });
}

/* e^x or 10^x: x times log2 of the base in 32.32 fixed point, rounded,
 * then the exponential step on it (x itself decides the special cases). */
uint32_t exp_of_base(uint32_t x, uint64_t log2_base_scaled)
{
    const uint64_t d = cmpbep_emu_cvt_f32_to_f64(x);
    const uint64_t p = cmpbep_emu_fmul_f64(d, log2_base_scaled, lut_round_nearest, 1);
    const uint64_t r = cmpbep_emu_round_f64(p, lut_round_nearest);
    double v;
    memcpy(&v, &r, sizeof(v));
    int64_t k;
    if (v != v)
        k = 0;
    else if (v >= 9223372036854775808.0)
        k = INT64_MAX;
    else if (v < -9223372036854775808.0)
        k = INT64_MIN;
    else
        k = (int64_t)v;
    return cmpbep_emu_exp2_split_f32((uint32_t)(uint64_t)k, (int32_t)((uint64_t)k >> 32), x);
}

} // namespace

cmpbep_node *cmpbep_fold_frcp(cmpbep_shader *shader, cmpbep_node *node)
{
    switch (cmpbepp_fold_float_code(node->type)) {
    case CMPBEP_SIZE_CODE_16:
        return cmpbepp_fold_lanewise(shader, node, CMPBEP_SIZE_CODE_16, 1,
                                     [](uint64_t a, uint64_t, uint64_t) { return (uint64_t)cmpbep_emu_frcp_f16((uint32_t)a); });
    case CMPBEP_SIZE_CODE_32: {
        const int fast = fast_reciprocals(shader);
        return cmpbepp_fold_lanewise(shader, node, CMPBEP_SIZE_CODE_32, 1, [=](uint64_t a, uint64_t, uint64_t) {
            return (uint64_t)cfold_kestrin_recip_fast_f32((uint32_t)a, fast);
        });
    }
    case CMPBEP_SIZE_CODE_64:
        return cmpbepp_fold_lanewise(shader, node, CMPBEP_SIZE_CODE_64, 1,
                                     [](uint64_t a, uint64_t, uint64_t) { return cmpbep_emu_frcp_f64(a); });
    default:
        return node;
    }
}

cmpbep_node *cmpbep_fold_rsq(cmpbep_shader *shader, cmpbep_node *node)
{
    switch (cmpbepp_fold_float_code(node->type)) {
    case CMPBEP_SIZE_CODE_16:
        return node;
    case CMPBEP_SIZE_CODE_32: {
        const int fast = fast_reciprocals(shader);
        return cmpbepp_fold_lanewise(shader, node, CMPBEP_SIZE_CODE_32, 1, [=](uint64_t a, uint64_t, uint64_t) {
            return (uint64_t)cfold_kestrin_rsqrt_fast_f32((uint32_t)a, fast);
        });
    }
    default: /* every other width as binary64 */
        return cmpbepp_fold_lanewise(shader, node, CMPBEP_SIZE_CODE_64, 1,
                                     [](uint64_t a, uint64_t, uint64_t) { return cmpbep_emu_frsq_f64(a); });
    }
}

cmpbep_node *cmpbep_fold_frcp_c(cmpbep_shader *shader, cmpbep_node *node)
{
    /* The reciprocal of a clamped to ±|b|, computed in binary32 whatever
     * the node's width. */
    switch (cmpbepp_fold_float_code(node->type)) {
    case CMPBEP_SIZE_CODE_16:
        return cmpbepp_fold_lanewise(shader, node, CMPBEP_SIZE_CODE_16, 2, [](uint64_t a, uint64_t b, uint64_t) {
            const uint32_t r = lut(lut_rcp_clamped, cmpbep_emu_cvt_f16_to_f32((uint32_t)a),
                                   cmpbep_emu_cvt_f16_to_f32((uint32_t)b));
            return (uint64_t)cmpbep_emu_cvt_f32_to_f16(r, lut_round_nearest);
        });
    case CMPBEP_SIZE_CODE_32:
        return cmpbepp_fold_lanewise(shader, node, CMPBEP_SIZE_CODE_32, 2, [](uint64_t a, uint64_t b, uint64_t) {
            return (uint64_t)lut(lut_rcp_clamped, (uint32_t)a, (uint32_t)b);
        });
    default:
        return cmpbepp_fold_lanewise(shader, node, CMPBEP_SIZE_CODE_64, 2, [](uint64_t a, uint64_t b, uint64_t) {
            const uint32_t r = lut(lut_rcp_clamped, cmpbep_emu_cvt_f64_to_f32(a, lut_round_nearest),
                                   cmpbep_emu_cvt_f64_to_f32(b, lut_round_nearest));
            return cmpbep_emu_cvt_f32_to_f64(r);
        });
    }
}

cmpbep_node *cmpbep_fold_exp(cmpbep_shader *shader, cmpbep_node *node)
{
    /* log2(e) * 2^32 */
    return fold_f32_only(shader, node, 1, [](uint32_t x, uint32_t) { return exp_of_base(x, 0x41f71547652b82feull); });
}

cmpbep_node *cmpbep_fold_exp10(cmpbep_shader *shader, cmpbep_node *node)
{
    /* log2(10) * 2^32 */
    return fold_f32_only(shader, node, 1, [](uint32_t x, uint32_t) { return exp_of_base(x, 0x420a934f0979a371ull); });
}

cmpbep_node *cmpbep_fold_tex_delta(cmpbep_shader *shader, cmpbep_node *node)
{
    /* No operand is read: the derivative of a constant is 0 in every lane.
     * Only the float widths the IR builds the op for. */
    const uint32_t code = cmpbepp_fold_float_code(node->type);
    const uint32_t n = cmpbep_type_vector_size(node->type);
    if ((code != CMPBEP_SIZE_CODE_16 && code != CMPBEP_SIZE_CODE_32) || n > CMPBEP_FOLD_MAX_LANES)
        return node;
    cmpbep_lane_buffer buffer;
    memset(&buffer, 0, sizeof(buffer));
    return cmpbepp_fold_emit(shader, node, code, n, &buffer);
}
