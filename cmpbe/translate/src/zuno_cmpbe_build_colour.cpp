/* Colour matrices: a 3x4 matrix (three coefficient rows and an offset)
 * applied to a colour, for rgb_2_yuv and yuv_2_rgb with known or run-time
 * colour standards, and for samples of external textures through the
 * per-sampler coefficients the driver supplies. */
#include <stdio.h>

#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"
#include "cmpbe/zuno_cmpbe_support.h"

namespace {

/* The standards a run-time value may select: 0 to 2. */
constexpr uint32_t last_standard = 2;

// A type whose vector size reads 0 counts as one lane, so byte sizes worked out from it never come
// to zero.
uint32_t lanes_of(cmpbe_type t) { return cmpbep_type_vector_size(t) ? cmpbep_type_vector_size(t) : 1; }

// The element size code serves as a power-of-two shift: three 32-bit lanes give 3 << 2 = 12 bytes,
// four 16-bit lanes 4 << 1 = 8.
uint32_t type_bytes(cmpbe_type t) { return lanes_of(t) << cmpbep_type_element_size_code(t); }

// Passes a null operand on as a null result, so a chain of calls needs only one check at its end.
cmpbep_node *op2(cmpbep_shader *sh, cmpbep_block *b, cmpbe_op op, cmpbe_type type, cmpbep_node *a, cmpbep_node *c)
{
    return a && c ? cmpbe_build_op2(sh, b, op, type, a, c) : nullptr;
}

/* Lane `lane` of v over the lanes of `type`. */
cmpbep_node *splat(cmpbep_shader *sh, cmpbep_block *b, cmpbe_type type, cmpbep_node *v, uint32_t lane)
{
    if (!v)
        return nullptr;
    // One byte per result lane, 0xff where the type has no lane. Lane 2 spread over three lanes
    // gives 0xffffffffff020202. The loop stops at eight lanes because a shift by 64 bits would be
    // undefined.
    uint64_t pattern = ~0ull;
    for (uint32_t i = 0; i < lanes_of(type) && i < 8; ++i) {
        pattern &= ~(0xffull << (8 * i));
        pattern |= (uint64_t)lane << (8 * i);
    }
    return cmpbep_node_new_swizzle(sh, b, type, pattern, ~0ull, v);
}

} // namespace

// Emits the matrix turned on its side: rows[0] to rows[2] each hold the factors of one input
// component for all the result lanes, and rows[3] holds the offsets. A return of 0 leaves the
// array partly filled, so callers must drop it.
int cmpbep_build_colour_matrix_rows(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint32_t standard,
                                    uint32_t direction, uint32_t bits, cmpbep_node *rows[4])
{
    double c[12];
    cmpbep_yuv_to_rgb_coefficients(c, standard, direction, bits);
    // Coefficients are rounded here to the element's own width; anything but 16-bit takes the
    // 32-bit form.
    const int half = cmpbep_type_element_size_code(type) == CMPBEP_SIZE_CODE_16;
    const uint32_t lanes = lanes_of(type) < 3 ? lanes_of(type) : 3;
    for (uint32_t r = 0; r < 4; ++r) {
        uint16_t h[3] = {};
        uint32_t w[3] = {};
        for (uint32_t k = 0; k < lanes; ++k) {
            // c is laid out by result component, four values apiece, so rows[1] collects c[1],
            // c[5] and c[9].
            const double v = c[4 * k + r];
            if (half)
                h[k] = cmpbep_double_to_fp16_bits(v);
            else
                w[k] = cmpbep_fp32_round(v);
        }
        rows[r] = half ? cmpbep_node_new_const_u16(shader, block, type, lanes, h)
                       : cmpbep_node_new_const_u32(shader, block, type, lanes, w);
        if (!rows[r])
            return 0;
    }
    return 1;
}

// Result lane j becomes x * c[4j] + y * c[4j+1] + z * c[4j+2] + c[4j+3], computed for all lanes at
// once. The colour needs at least three lanes, since lanes 0 to 2 are read. A null row or a failed
// step comes out as null.
cmpbep_node *cmpbep_build_colour_matrix_apply(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                              cmpbep_node *const rows[4], cmpbep_node *colour)
{
    if (!colour)
        return nullptr;
    cmpbep_node *terms[3];
    for (uint32_t k = 0; k < 3; ++k)
        terms[k] = op2(shader, block, CMPBE_OP_FMUL, type, splat(shader, block, type, colour, k), rows[k]);
    cmpbep_node *sum = op2(shader, block, CMPBE_OP_FADD, type, terms[0], terms[1]);
    sum = op2(shader, block, CMPBE_OP_FADD, type, sum, terms[2]);
    return op2(shader, block, CMPBE_OP_FADD, type, sum, rows[3]);
}

// A constant standard gets its matrix as constants in the current block. A run-time one indexes a
// constant table that holds the matrices of all the standards, built on first use and found again
// by name.
cmpbep_node *cmpbep_essl2ir_yuv_convert(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *colour,
                                        cmpbep_node *standard, uint32_t direction)
{
    if (!colour || !standard)
        return nullptr;
    const cmpbe_type t = colour->type;
    cmpbep_node *rows[4];
    if (standard->op == CMPBE_OP_CONSTANT) {
        const int64_t s = cmpbep_node_const_lane_int(standard, 0);
        // Out-of-range values, negative ones included, select the last standard: both -1 and 7
        // give 2. The run-time path must clamp the same way.
        const uint32_t chosen = s >= 0 && s <= (int64_t)last_standard ? (uint32_t)s : last_standard;
        if (!cmpbep_build_colour_matrix_rows(shader, block, t, chosen, direction, 8, rows))
            return nullptr;
        return cmpbep_build_colour_matrix_apply(shader, block, t, rows, colour);
    }
    const int half = cmpbep_type_element_size_code(t) == CMPBEP_SIZE_CODE_16;
    char name[16];
    // The name is the table's key, so it has to differ by direction and element width, or one
    // conversion would read the other's coefficients. The longest form, such as $$rgb2yuv_32, is
    // 12 characters and fits with its terminator.
    const int written = snprintf(name, sizeof(name), "$$%s_%d", direction ? "rgb2yuv" : "yuv2rgb", half ? 16 : 32);
    if (written <= 0 || (size_t)written >= sizeof(name))
        return nullptr;
    const uint32_t row_bytes = type_bytes(t);
    cmpbep_symbol *table = cmpbep_symbol_find(shader, name, CMPBEP_AS_CONSTANT);
    if (!table) {
        // The table's constants go into the shader's init block, not the block being translated,
        // since later conversions share the table.
        cmpbep_block *init = cmpbep_shader_init_block(shader);
        if (!init)
            return nullptr;
        // Standard s fills entries 4s to 4s + 3, so standard 1 takes 4 to 7. The byte offsets
        // computed below rely on this order.
        cmpbep_node *all[12];
        for (uint32_t s = 0; s <= last_standard; ++s)
            if (!cmpbep_build_colour_matrix_rows(shader, init, t, s, direction, 8, all + 4 * s))
                return nullptr;
        table = cmpbep_symbol_create_aggregate(shader, name, CMPBEP_AS_CONSTANT, 12ull * row_bytes,
                                               half ? 2u : 4u, 12, all);
        if (!table)
            return nullptr;
    }
    const cmpbe_type pointer = cmpbe_type_make_pointer(shader, CMPBEP_SIZE_CODE_64, CMPBEP_AS_CONSTANT);
    const cmpbe_type i32 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1);
    const cmpbe_type i64 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_64, 1);
    cmpbep_node *base = cmpbe_build_addr_of(shader, block, pointer, table);
    cmpbep_node *index = standard;
    // UMIN works on 32 bits, so narrower values are widened first. A 16-bit -1 becomes 0xffffffff,
    // which the unsigned minimum turns into 2, as for a constant.
    if (cmpbep_type_element_size_code(index->type) < CMPBEP_SIZE_CODE_32)
        index = cmpbe_build_op1(shader, block, CMPBE_OP_SEXT, i32, index);
    /* A value past the table's standards reads the last one, never past
     * the table. */
    index = op2(shader, block, CMPBE_OP_UMIN, i32, index,
                cmpbep_node_new_const_int(shader, block, last_standard, 1, CMPBEP_SIZE_CODE_32));
    // Four rows per standard: with 12-byte rows, standard 2 starts at byte 96 and its last row
    // ends at 144, the table's full size.
    index = op2(shader, block, CMPBE_OP_MUL, i32, index,
                cmpbep_node_new_const_int(shader, block, 4 * row_bytes, 1, CMPBEP_SIZE_CODE_32));
    // The clamped offset cannot be negative, so sign extension to the pointer's width leaves its
    // value alone.
    index = index ? cmpbe_build_op1(shader, block, CMPBE_OP_SEXT, i64, index) : nullptr;
    cmpbep_node *first = op2(shader, block, CMPBE_OP_ADD, pointer, base, index);
    for (uint32_t k = 0; k < 4; ++k) {
        cmpbep_node *at =
            k == 0 ? first
                   : op2(shader, block, CMPBE_OP_ADD, pointer, first,
                         cmpbep_node_new_const_int(shader, block, (int64_t)k * row_bytes, 1, CMPBEP_SIZE_CODE_64));
        rows[k] = at ? cmpbe_build_memory_op(shader, block, CMPBE_OP_LOAD, t, 1, at) : nullptr;
        if (!rows[k])
            return nullptr;
    }
    return cmpbep_build_colour_matrix_apply(shader, block, t, rows, colour);
}

// Operand 0 of the sample node is the sampler, whose value picks the coefficient rows at run time.
// The sample's first three lanes are converted.
cmpbep_node *cmpbep_build_colour_space_convert(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *sample)
{
    if (!sample || cmpbep_node_operand_count(sample) < 1)
        return nullptr;
    const cmpbe_type t = sample->type;
    const cmpbe_type scalar = cmpbep_type_with_vector_size(t, 1);
    const cmpbe_type i16 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_16, 1);
    const cmpbe_type i32 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1);
    const uint32_t width = cmpbep_type_element_size_code(t);
    cmpbep_node *sampler = cmpbep_node_get_operand(sample, 0);
    cmpbep_node *s = sampler;
    if (cmpbep_type_kind(s->type) != CMPBEP_TYPE_KIND_INT)
        s = cmpbe_build_op1(shader, block, CMPBE_OP_BITCAST, cmpbep_type_with_kind(s->type, CMPBEP_TYPE_KIND_INT), s);
    s = s ? cmpbep_build_int_resize(shader, block, CMPBEP_SIZE_CODE_16, 0, s) : nullptr;
    // Each sampler owns three consecutive rows, one per converted component.
    cmpbep_node *base = op2(shader, block, CMPBE_OP_MUL, i16, s, cmpbep_node_new_const_int(shader, block, 3, 1, 1));
    /* v = (s.x, s.y, s.z, 1.0). */
    cmpbep_node *one = cmpbep_node_new_const_float(shader, block, 4, width, 1.0);
    cmpbep_node *parts[2] = {sample, one};
    // Byte i of the pattern names the part that lane i comes from: lanes 0 to 2 from the sample,
    // lane 3 from the constant.
    cmpbep_node *v = one ? cmpbe_build_vector_combine(shader, block, t, 0x01000000ull, 0, 2, parts) : nullptr;
    cmpbep_symbol *coefficients = cmpbep_module_get_builtin(shader, 6);
    if (!base || !v || !coefficients)
        return nullptr;
    cmpbep_node *buffer = cmpbe_build_buffer_of(
        shader, block, cmpbe_type_make_pointer(shader, CMPBEP_SIZE_CODE_32, CMPBEP_AS_UNIFORM), coefficients);
    cmpbep_node *start = cmpbe_build_offset_of(shader, block, i32, coefficients);
    cmpbep_node *out[4] = {};
    for (uint32_t k = 0; k < 3; ++k) {
        cmpbep_node *row_index = op2(shader, block, CMPBE_OP_ADD, i16, base, cmpbep_node_new_const_int(shader, block, k, 1, 1));
        // A row is four 16-bit floats, 8 bytes. For sampler 2 and k = 1 the row is 7, at byte 56
        // from the start. The product is 16 bits wide, which holds for sampler values up to 2729.
        cmpbep_node *bytes = op2(shader, block, CMPBE_OP_MUL, i16, row_index, cmpbep_node_new_const_int(shader, block, 8, 1, 1));
        cmpbep_node *offset = bytes ? cmpbe_build_op1(shader, block, CMPBE_OP_ZEXT, i32, bytes) : nullptr;
        offset = op2(shader, block, CMPBE_OP_ADD, i32, start, offset);
        cmpbep_node *row = op2(shader, block, CMPBE_OP_LD_UNIFORM,
                               cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_16, 4), buffer, offset);
        // Rows are stored as 16-bit floats, so they are widened to match a wider sample before the
        // multiply-adds.
        if (row && width > CMPBEP_SIZE_CODE_16)
            row = cmpbe_build_op1(shader, block, CMPBE_OP_FPEXT, cmpbep_type_with_element_size(row->type, width), row);
        if (!row)
            return nullptr;
        /* t = row.x v.x + (row.y v.y + (row.z v.z + row.w)). */
        cmpbep_node *acc = cmpbe_build_op3(shader, block, CMPBE_OP_KTN_FMA, scalar, splat(shader, block, scalar, row, 2),
                                           splat(shader, block, scalar, v, 2), splat(shader, block, scalar, row, 3));
        acc = acc ? cmpbe_build_op3(shader, block, CMPBE_OP_KTN_FMA, scalar, splat(shader, block, scalar, row, 1),
                                    splat(shader, block, scalar, v, 1), acc)
                  : nullptr;
        acc = acc ? cmpbe_build_op3(shader, block, CMPBE_OP_KTN_FMA, scalar, splat(shader, block, scalar, row, 0),
                                    splat(shader, block, scalar, v, 0), acc)
                  : nullptr;
        // The scalar is spread over every lane so that the final combine finds it in lane k.
        out[k] = acc ? splat(shader, block, t, acc, 0) : nullptr;
        if (!out[k])
            return nullptr;
    }
    // The combine takes lane i from part i, so just lane 3 of the sample is used here.
    out[3] = sample; /* alpha passes through */
    return cmpbe_build_vector_combine(shader, block, t, 0x03020100ull, 0, 4, out);
}
