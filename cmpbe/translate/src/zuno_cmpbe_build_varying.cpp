/* Varying loads with their interpolation mode words, interpolateAtCentroid,
 * the inverse screen rotation of an interpolation offset, the sample-mode
 * constant and the DISCARD and KILL nodes. */
#include <initializer_list>

#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/llvm/zuno_cmpbe_hw_rev.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"

namespace {

// Builds IR for reading interpolated inputs, for rotating an interpolation offset and for ending a
// shader conditionally. Both load builders pick a row of the mode-word table through the values
// below, turn the word into a 32-bit constant node and pass it to load(), which chooses the opcode
// from the element kind. The hardware revision in the shader's options steers the default sampling
// position and the sample-mode constant. A null node from a failed step is passed on as a null
// result, so callers must test what they get.
enum sampling { AT_CENTRE, AT_CENTROID, AT_SAMPLE };

/* The hardware's interpolation mode word by sampling and qualifier. */
uint32_t mode_word(uint32_t sampling, uint32_t interpolation)
{
    // Rows follow the order of the sampling enum, which is used directly as the index: reordering
    // one without the other selects wrong words.
    static const uint32_t words[3][3] = {
        /* smooth, flat, no perspective */
        {0x10, 0x18, 0x00}, /* pixel centre */
        {0x30, 0x38, 0x20}, /* centroid */
        {0x50, 0x58, 0x40}, /* per sample, at a sample or an offset */
    };
    // A qualifier other than flat or no-perspective falls into the smooth column. Centroid with
    // flat reads words[1][1], which is 0x38.
    const uint32_t column = interpolation == CMPBEP_INTERP_FLAT ? 1 : interpolation == CMPBEP_INTERP_NOPERSPECTIVE ? 2 : 0;
    return words[sampling][column];
}

cmpbep_node *const_i32(cmpbep_shader *shader, cmpbep_block *block, int64_t value)
{
    return cmpbep_node_new_const_int(shader, block, value, 1, CMPBEP_SIZE_CODE_32);
}

/* The varying load op for `type` with the mode word; 8- and 16-bit
 * integers are read as 32-bit lanes and truncated. */
cmpbep_node *load(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, int is_signed, cmpbep_node *address,
                  cmpbep_node *mode)
{
    // Callers pass the mode node unchecked, so a constant or OR that could not be built ends here.
    if (!address || !mode)
        return nullptr;
    // Floats leave before signedness is looked at, so is_signed matters for the other kinds only.
    if (cmpbep_type_kind(type) == CMPBEP_TYPE_KIND_FLOAT)
        return cmpbe_build_op2(shader, block, CMPBE_OP_FLD_VAR, type, address, mode);
    const cmpbe_op op = is_signed ? CMPBE_OP_SLD_VAR : CMPBE_OP_ULD_VAR;
    if (cmpbep_type_kind(type) != CMPBEP_TYPE_KIND_INT || cmpbep_type_element_size_code(type) >= CMPBEP_SIZE_CODE_32)
        return cmpbe_build_op2(shader, block, op, type, address, mode);
    // The lane count is kept and only the element width changes: four 16-bit integers are read as
    // four 32-bit ones, then truncated back to `type`.
    cmpbep_node *wide = cmpbe_build_op2(shader, block, op, cmpbep_type_with_element_size(type, CMPBEP_SIZE_CODE_32),
                                        address, mode);
    return wide ? cmpbe_build_op1(shader, block, CMPBE_OP_ITRUNC, type, wide) : nullptr;
}

cmpbe_swizzle lanes_of(std::initializer_list<uint8_t> sources)
{
    // Lanes past the end of the list stay undefined, so {0, 2} sets result lanes 0 and 1 only. The
    // list must fit the swizzle's lane array.
    cmpbe_swizzle s = cmpbep_swizzle_init_undef();
    uint32_t i = 0;
    for (uint8_t source : sources)
        s.lanes[i++] = source;
    return s;
}

} // namespace

cmpbep_node *cmpbep_build_varying_load(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, int is_signed,
                                       uint32_t interpolation, uint32_t storage, cmpbep_node *address,
                                       cmpbep_node *extra_mode, int per_sample)
{
    uint32_t sampling = AT_SAMPLE;
    // Centroid storage is tested first, so per_sample does not move a centroid input to the
    // sample.
    if (storage == CMPBEP_STORAGE_CENTROID) {
        sampling = AT_CENTROID;
    } else if (storage != CMPBEP_STORAGE_SAMPLE && !per_sample) {
        /* Hardware that always shades per sample keeps interpolated
         * inputs at their sample; a flat input has no position. */
        const bool keeps_sample = cmpbe_hw_has_feature(cmpbep_shader_get_options(shader)->hw_rev, 50) &&
                                  interpolation != CMPBEP_INTERP_FLAT;
        sampling = keeps_sample ? AT_SAMPLE : AT_CENTRE;
    }
    cmpbep_node *mode = const_i32(shader, block, mode_word(sampling, interpolation));
    // The extra bits are ORed in at run time, so they can add to the table's word but not clear
    // any of it.
    if (mode && extra_mode)
        mode = cmpbe_build_op2(shader, block, CMPBE_OP_OR, mode->type, mode, extra_mode);
    return load(shader, block, type, is_signed, address, mode);
}

cmpbep_node *cmpbep_build_centroid_load(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                        uint32_t interpolation, cmpbep_node *address)
{
    // Passing 0 for is_signed makes an integer type use the unsigned load.
    return load(shader, block, type, 0, address, const_i32(shader, block, mode_word(AT_CENTROID, interpolation)));
}

cmpbep_node *cmpbep_build_offset_rotation(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *offset)
{
    if (!offset)
        return nullptr;
    // The arithmetic runs at the offset's own width; the 16-bit matrix is widened below only for a
    // 32-bit offset.
    const uint32_t code = cmpbep_type_element_size_code(offset->type);
    const cmpbe_type four = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, code, 4);
    cmpbep_node *m = cmpbep_essl2ir_load_builtin_uniform(
        shader, block, 25, nullptr, cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_16, 4));
    if (m && code == CMPBEP_SIZE_CODE_32)
        m = cmpbe_build_op1(shader, block, CMPBE_OP_FPEXT, four, m);
    // The offset is repeated as (ox, oy, ox, oy), so one four-lane multiply forms all the products
    // of the 2x2 matrix.
    cmpbep_node *d = cmpbe_build_swizzle(shader, block, four, lanes_of({0, 1, 0, 1}), offset);
    cmpbep_node *p = m && d ? cmpbe_build_op2(shader, block, CMPBE_OP_FMUL, four, m, d) : nullptr;
    if (!p)
        return nullptr;
    /* (m0 ox + m1 oy, m2 ox + m3 oy) */
    cmpbep_node *even = cmpbe_build_swizzle(shader, block, offset->type, lanes_of({0, 2}), p);
    // Adding the even and odd products sums each row. With m = (0, 1, -1, 0) and offset (0.25,
    // 0.5), the products are (0, 0.5, -0.25, 0), even is (0, -0.25), odd is (0.5, 0) and the
    // result is (0.5, -0.25).
    cmpbep_node *odd = cmpbe_build_swizzle(shader, block, offset->type, lanes_of({1, 3}), p);
    return even && odd ? cmpbe_build_op2(shader, block, CMPBE_OP_FADD, offset->type, even, odd) : nullptr;
}

cmpbep_node *cmpbep_build_sample_mode_constant(cmpbep_shader *shader, cmpbep_block *block)
{
    const int paged = cmpbe_hw_has_feature(cmpbep_shader_get_options(shader)->hw_rev, 59);
    return cmpbep_node_new_const_int(shader, block, paged ? 3 : 0, 1, CMPBEP_SIZE_CODE_16);
}

cmpbep_node *cmpbep_build_discard(cmpbep_shader *shader, cmpbep_block *block, int is_discard, cmpbep_node *condition,
                                  uint32_t code1, uint32_t code2)
{
    // No condition means an unconditional discard or kill: a constant true stands in, since the
    // node takes three operands either way.
    if (!condition)
        condition = cmpbep_node_new_const_bool_splat(shader, block, 1, 1, CMPBEP_SIZE_CODE_16);
    cmpbep_node *first = const_i32(shader, block, code1);
    // Equal codes share one constant node instead of making two.
    cmpbep_node *second = code2 == code1 ? first : const_i32(shader, block, code2);
    if (!condition || !first || !second)
        return nullptr;
    return cmpbe_build_op3(shader, block, is_discard ? CMPBE_OP_DISCARD : CMPBE_OP_KILL, CMPBEP_TYPE_VOID, condition,
                           first, second);
}
