/* Fragment system values read through the target's special registers and
 * tables (coverage mask, sample index and position, primitive id, the
 * blend shaders' R60 word), and the varying loads at an explicit offset
 * or at a sample. */
#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"
#include "compiler/qcf2/zuno_qcf2.h"

namespace {

// Builds the IR for fragment inputs that take more than one instruction, and hands back the last
// node of the sequence. The coverage mask and the sample index are cut out of the same R61 word,
// and the sample position builds on the sample index. The explicit and sample varying loads share
// their flat case and their mode word, and differ in how they pack the last operand. A step that
// fails yields nullptr, which the following steps pass on; nodes built before it are not removed.
const cmpbe_type I32 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1);

/* R61: the coverage mask in bits 0..15, the sample index in 16..20. */
constexpr uint32_t coverage_bits = 0xffffu;
// Five bits, so the index ranges from 0 to 31.
constexpr uint32_t sample_index_bits = 0x1f0000u;
// Must equal the position of the lowest set bit of sample_index_bits, or the index comes out
// scaled.
constexpr uint32_t sample_index_shift = 16;

/* The sample position table holds 8.8 fixed-point pairs. */
constexpr double position_scale = 256.0;

/* The memory flags of the sample position table's reads. */
constexpr uint32_t sample_position_memory_flags = 64;

cmpbep_node *const_i32(cmpbep_shader *shader, cmpbep_block *block, int64_t value)
{
    return cmpbep_node_new_const_int(shader, block, value, 1, CMPBEP_SIZE_CODE_32);
}

// Accepts a null value, so callers can nest the build call that makes it without checking it
// first.
cmpbep_node *and_constant(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *value, uint32_t mask)
{
    cmpbep_node *c = const_i32(shader, block, mask);
    return value && c ? cmpbe_build_op2(shader, block, CMPBE_OP_AND, I32, value, c) : nullptr;
}

/* The explicit-position and sample forms' mode word. */
cmpbep_node *explicit_mode(cmpbep_shader *shader, cmpbep_block *block, uint32_t interpolation)
{
    // Flat never gets here, as both callers return before asking for the mode; every mode other
    // than noperspective gets 16.
    return const_i32(shader, block, interpolation == CMPBEP_INTERP_NOPERSPECTIVE ? 0 : 16);
}

/* A flat input has nothing to interpolate: its plain load. */
cmpbep_node *flat_load(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, cmpbep_node *address)
{
    // The position or sample operand is dropped, so for a flat input the callers need not have a
    // valid one.
    return cmpbep_build_varying_load(shader, block, type, 0, CMPBEP_INTERP_FLAT, 0, address, nullptr, 0);
}

} // namespace

cmpbep_node *cmpbep_essl2ir_build_r60(cmpbep_shader *shader, cmpbep_block *block)
{
    return cmpbe_build_op0(shader, block, CMPBE_OP_KTN_R60, I32);
}

cmpbep_node *cmpbep_build_coverage_mask(cmpbep_shader *shader, cmpbep_block *block)
{
    return and_constant(shader, block, cmpbe_build_op0(shader, block, CMPBE_OP_KTN_R61, I32), coverage_bits);
}

cmpbep_node *cmpbep_build_sample_id(cmpbep_shader *shader, cmpbep_block *block)
{
    // Masking first removes whatever R61 holds above bit 20, which the shift alone would leave in
    // the index. A word of 0x0005000f gives 0x50000 here and 5 after the shift.
    cmpbep_node *bits =
        and_constant(shader, block, cmpbe_build_op0(shader, block, CMPBE_OP_KTN_R61, I32), sample_index_bits);
    cmpbep_node *shift = const_i32(shader, block, sample_index_shift);
    return bits && shift ? cmpbe_build_op2(shader, block, CMPBE_OP_LSHR, I32, bits, shift) : nullptr;
}

cmpbep_node *cmpbep_build_sample_position(cmpbep_shader *shader, cmpbep_block *block)
{
    const cmpbe_type address_type = cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_64, CMPBEP_AS_GLOBAL);
    const cmpbe_type i64 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_64, 1);
    const cmpbe_type i16x2 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_16, 2);
    const cmpbe_type f16x2 = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_16, 2);
    cmpbep_node *base = cmpbe_build_op0(shader, block, CMPBE_OP_KTN_SAMPLE_POSITION_ARRAY, address_type);
    cmpbep_node *sample = cmpbep_build_sample_id(shader, block);
    // The index is unsigned and is widened to 64 bits to match the address it is added to.
    sample = sample ? cmpbe_build_op1(shader, block, CMPBE_OP_ZEXT, i64, sample) : nullptr;
    cmpbep_node *address = base && sample ? cmpbe_build_op2(shader, block, CMPBE_OP_ADD, address_type, base, sample)
                                          : nullptr;
    /* Both 16-bit halves of the entry, naturally aligned. */
    cmpbep_node *entry = address ? cmpbe_build_memory_op(shader, block, CMPBE_OP_LOAD, i16x2, 4, address) : nullptr;
    // A failure in any step above ends up as a null entry, and has to stop here because the next
    // call works on the node itself.
    if (!entry)
        return nullptr;
    cmpbep_node_set_memory_flags(entry, sample_position_memory_flags);
    // The halves are converted as signed integers, then scaled: a raw 128 becomes 128.0 and,
    // divided by 256, 0.5. Half floats hold integers exactly up to 2048, so raw values up to 8.0
    // lose nothing in this step.
    cmpbep_node *position = cmpbe_build_op1_int(shader, block, CMPBE_OP_SITOFP, f16x2, 3, entry);
    cmpbep_node *scale = cmpbep_node_new_const_float(shader, block, 2, CMPBEP_SIZE_CODE_16, position_scale);
    return position && scale ? cmpbe_build_op2(shader, block, CMPBE_OP_FDIV_FAST, f16x2, position, scale) : nullptr;
}

cmpbep_node *cmpbep_build_fragment_primitive_id(cmpbep_shader *shader, cmpbep_block *block)
{
    /* The fragment stage follows the vertex stage directly: the primitive
     * counter; otherwise the id the earlier stage wrote. */
    cmpbep_node *direct = cmpbep_essl2ir_load_builtin_uniform(
        shader, block, 11, nullptr, cmpbep_type_make(CMPBEP_TYPE_KIND_BOOL, CMPBEP_SIZE_CODE_16, 1));
    // The flag is loaded as a 16-bit bool and widened so that it matches the 32-bit values it
    // selects between.
    direct = direct ? cmpbe_build_op1(shader, block, CMPBE_OP_BEXT,
                                      cmpbep_type_make(CMPBEP_TYPE_KIND_BOOL, CMPBEP_SIZE_CODE_32, 1), direct)
                    : nullptr;
    cmpbep_node *counter = cmpbe_build_op0(shader, block, CMPBE_OP_KTN_PRIMITIVE_ID, I32);
    // An existing symbol is reused with its declared type; one is created only if the name is not
    // yet in this address space.
    cmpbep_symbol *varying = cmpbep_symbol_find(shader, "gl_zuno_PrimitiveID", CMPBEP_AS_ATTRIBUTE_SECONDARY);
    if (!varying)
        varying = cmpbep_symbol_create(shader, "gl_zuno_PrimitiveID", CMPBEP_AS_ATTRIBUTE_SECONDARY, 4, 4);
    // Both candidates are built whatever the flag will say, since the choice falls at run time; so
    // all three parts must exist.
    if (!direct || !counter || !varying)
        return nullptr;
    // A symbol without a type record counts as unsigned.
    const cmpbe_chunk_TYPE *type = static_cast<const cmpbe_chunk_TYPE *>(varying->container_type);
    const bool is_signed = type && type->tpge && type->tpge->scalar_type == cmpbe_chunk_TPGE_scalar_type_SINT;
    cmpbep_node *address = cmpbe_build_addr_of(
        shader, block, cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_32, CMPBEP_AS_ATTRIBUTE_SECONDARY), varying);
    cmpbep_node *mode = const_i32(shader, block, 8);
    // Signedness changes only the opcode; the result is a 32-bit integer either way.
    cmpbep_node *written = address && mode ? cmpbe_build_op2(shader, block, is_signed ? CMPBE_OP_SLD_VAR
                                                                                         : CMPBE_OP_ULD_VAR,
                                                             I32, address, mode)
                                           : nullptr;
    // MUX yields its first operand when the condition, the last operand, is true: the counter if
    // the flag is set, else the loaded varying.
    return written ? cmpbe_build_op3(shader, block, CMPBE_OP_MUX, I32, counter, written, direct) : nullptr;
}

cmpbep_node *cmpbep_build_varying_load_explicit(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                                uint32_t interpolation, cmpbep_node *address, cmpbep_node *position,
                                                int rotate)
{
    if (interpolation == CMPBEP_INTERP_FLAT)
        return flat_load(shader, block, type, address);
    if (rotate)
        position = cmpbep_build_offset_rotation(shader, block, position);
    // Tested after the rotation, so that a failed rotation is caught as well.
    if (!position || !address)
        return nullptr;
    /* Offsets from the pixel's corner in 1/256 pixel, two 16-bit words. */
    const uint32_t code = cmpbep_type_element_size_code(position->type);
    // Both constants take the element size of the position, because the arithmetic below is done
    // in the position's own type.
    cmpbep_node *half = cmpbep_node_new_const_float(shader, block, 2, code, 0.5);
    cmpbep_node *scale = cmpbep_node_new_const_float(shader, block, 2, code, 256.0);
    // The incoming offset is relative to the pixel's centre, so 0.5 moves its origin to the
    // corner. An offset of 0 becomes 0.5 and then 128, 0.25 becomes 192, and -0.5 becomes 0.
    cmpbep_node *p = half ? cmpbe_build_op2(shader, block, CMPBE_OP_FADD, position->type, position, half) : nullptr;
    cmpbep_node *q = p && scale ? cmpbe_build_op2(shader, block, CMPBE_OP_FMUL, position->type, p, scale) : nullptr;
    const cmpbe_type words = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, code, 2);
    cmpbep_node *r = q ? cmpbe_build_op1_int(shader, block, CMPBE_OP_FPTOSI, words, 3, q) : nullptr;
    // Wider positions convert to wider integers, and two of those would not fit the 32-bit
    // operand. Offsets from -0.5 to 0.5 give 0 to 256, so the truncation drops no set bits.
    if (r && code > CMPBEP_SIZE_CODE_16)
        r = cmpbe_build_op1(shader, block, CMPBE_OP_ITRUNC, cmpbep_type_with_element_size(words, CMPBEP_SIZE_CODE_16),
                            r);
    // Reinterprets the pair as one word without changing a bit.
    r = r ? cmpbe_build_op1(shader, block, CMPBE_OP_BITCAST, I32, r) : nullptr;
    cmpbep_node *mode = explicit_mode(shader, block, interpolation);
    return r && mode ? cmpbe_build_op3(shader, block, CMPBE_OP_KTN_FLD_VAR_EXPLICIT, type, address, mode, r) : nullptr;
}

cmpbep_node *cmpbep_build_varying_load_sample(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                              uint32_t interpolation, cmpbep_node *address, cmpbep_node *sample)
{
    if (interpolation == CMPBEP_INTERP_FLAT)
        return flat_load(shader, block, type, address);
    if (!sample || !address)
        return nullptr;
    // Narrow indices are zero-extended so that the shift by 16 has room; a 32-bit index is used as
    // it is.
    if (cmpbep_type_element_size_code(sample->type) < CMPBEP_SIZE_CODE_32)
        sample = cmpbe_build_op1(shader, block, CMPBE_OP_ZEXT, I32, sample);
    cmpbep_node *shift = const_i32(shader, block, 16);
    // The index goes into the upper half and the lower half stays zero: sample 3 gives 0x30000.
    // The null test is repeated because the extension may have failed.
    cmpbep_node *word = sample && shift ? cmpbe_build_op2(shader, block, CMPBE_OP_SHL, I32, sample, shift) : nullptr;
    cmpbep_node *mode = explicit_mode(shader, block, interpolation);
    return word && mode ? cmpbep_node_new_op3(shader, block, CMPBE_OP_KTN_FLD_VAR_SAMPLE, type, address, mode, word)
                        : nullptr;
}
