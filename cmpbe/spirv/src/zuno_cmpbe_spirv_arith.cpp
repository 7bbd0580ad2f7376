/* Arithmetic, comparisons and conversions: one IR node (or a short
 * sequence) per instruction, the operands fetched at the result's width;
 * conversions read their operand at its own width. */
#include <string.h>

#include <algorithm>

#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/spirv/src/zuno_cmpbe_spirv_translator_priv.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"

namespace {

/* How a row translates. */
enum : uint8_t {
    SPIRVA_UNARY = 1,   /* op(a) */
    SPIRVA_BINARY = 2,  /* op(a, b) */
    SPIRVA_COMPARE = 3, /* op_int(cond, a, b), operands at their own width */
    SPIRVA_NOT_COMPARE = 4, /* NOT of the comparison: the unordered forms */
    SPIRVA_SHIFT = 5,   /* op(a, b), b at a's width */
    SPIRVA_CONVERT = 6, /* op(a), a at its own width */
    // op is the division; the remainder is built from its quotient, and condition 1 asks for a
    // result with the divisor's sign.
    SPIRVA_REMAINDER = 7,
};

// One table row per opcode. What condition means depends on form: the comparison to make, the
// signedness of an integer resize, the extra integer of other conversions, or the divisor-sign
// flag of a remainder.
struct spirva_row {
    uint16_t opcode;
    uint8_t form;
    uint8_t condition;
    cmpbe_op op;
};

/* Comparison conditions. */
enum : uint8_t {
    // These numbers go unchanged into the comparison nodes, so they must agree with the IR's own
    // condition codes.
    C_EQ = 0, C_NE = 1, C_SGE = 2, C_SGT = 3, C_SLE = 4, C_SLT = 5, C_UGE = 6, C_UGT = 7, C_ULE = 8, C_ULT = 9,
    C_OEQ = 10, C_UNE = 11, C_OGE = 12, C_OGT = 13, C_OLE = 14, C_OLT = 15,
};

const spirva_row spirva_rows[] = {
#define SPIRV_ARITH_ROW(opcode, form, condition, op) {opcode, SPIRVA_##form, condition, CMPBE_OP_##op},
#include "cmpbe/spirv/src/zuno_cmpbe_spirv_arith.def"
#undef SPIRV_ARITH_ROW
};

// Null is no error here: it sends the opcode on to spirva_special. An opcode listed in the table
// is therefore never handled there.
const spirva_row *spirva_find(uint32_t opcode)
{
    for (const spirva_row &r : spirva_rows)
        if (r.opcode == opcode)
            return &r;
    return nullptr;
}

int spirva_missing(SpirvTranslator *t, uint32_t id)
{
    return spirvp_fail(t, "Operand %u has no value\n", id);
}

/* Opcodes translated case by case. */
enum : uint32_t {
    // The values are the SPIR-V opcode numbers. spirva_special also tests ranges of them, 156 to
    // 163 for the float tests and 201 to 203 for the bit-field operations, so an opcode added
    // inside a range takes on that range's operand rules.
    A_TRANSPOSE = 84, A_QUANTIZE_TO_F16 = 116, A_FREM = 140, A_FMOD = 141, A_VECTOR_TIMES_SCALAR = 142,
    A_MATRIX_TIMES_SCALAR = 143, A_VECTOR_TIMES_MATRIX = 144, A_MATRIX_TIMES_VECTOR = 145,
    A_MATRIX_TIMES_MATRIX = 146, A_OUTER_PRODUCT = 147, A_DOT = 148, A_IADD_CARRY = 149, A_ISUB_BORROW = 150,
    A_UMUL_EXTENDED = 151, A_SMUL_EXTENDED = 152, A_ANY = 154, A_ALL = 155, A_IS_NAN = 156, A_IS_INF = 157,
    A_IS_FINITE = 158, A_SIGN_BIT_SET = 160, A_ORDERED = 162, A_UNORDERED = 163, A_FUNORD_EQUAL = 181,
    A_FORD_NOT_EQUAL = 182, A_BIT_FIELD_INSERT = 201, A_BIT_FIELD_SEXTRACT = 202, A_BIT_FIELD_UEXTRACT = 203,
    A_BIT_REVERSE = 204, A_BIT_COUNT = 205, A_DPDX = 207, A_DPDY = 208, A_FWIDTH = 209, A_DPDX_FINE = 210,
    A_DPDY_FINE = 211, A_FWIDTH_FINE = 212, A_DPDX_COARSE = 213, A_DPDY_COARSE = 214, A_FWIDTH_COARSE = 215,
};

/* The boolean of `a`'s width and lanes. */
cmpbe_type spirva_bool_like(const cmpbep_node *a)
{
    // A boolean here has an element width of its own. Comparing two vectors of three 16-bit floats
    // gives three 16-bit booleans, which the callers then bring to the result's width.
    return cmpbep_type_make(CMPBEP_TYPE_KIND_BOOL, cmpbep_type_element_size_code(a->type),
                            cmpbep_type_vector_size(a->type));
}

/* The columns of a matrix operand at `code`, or a vector operand as its
 * one column. */
bool spirva_columns(SpirvTranslator *t, uint32_t id, uint32_t code, cmpbep_node **out, uint32_t *n)
{
    // The operand's record starts with its result type id; that declared type, not the translated
    // value, decides between matrix and vector.
    const cmpbe_chunk_TYPE *d = spirv_type_of(t, spirvt_operand(spirvt_record(t, id), 0));
    if (d && d->tpma)
        return spirv_columns_at_size(t, id, code, out, n) && *n >= 1;
    *n = 1;
    return (out[0] = spirv_node_at_size(t, id, code)) != nullptr;
}

/* The sum over k of columns[k] times lane k of `vector`: one column of a
 * matrix product. */
cmpbep_node *spirva_column_sum(SpirvTranslator *t, cmpbep_node *const *columns, uint32_t n, cmpbep_node *vector)
{
    cmpbep_shader *sh = t->shader;
    cmpbep_block *b = t->current_block;
    // Pairs columns with lanes and stops at the shorter side, so no lane past the vector's end is
    // read.
    const uint32_t k_count = std::min(n, cmpbep_type_vector_size(vector->type));
    cmpbep_node *sum = nullptr;
    for (uint32_t k = 0; k < k_count; ++k) {
        const cmpbe_type type = columns[k]->type;
        // Spreads lane k over a whole column's width, so one multiply scales the column. For two
        // columns and a vector (x, y) the sum is c0 * x + c1 * y.
        cmpbep_node *lane = cmpbep_node_new_splat(sh, vector, type, k);
        cmpbep_node *term = lane ? cmpbe_build_op2(sh, b, CMPBE_OP_FMUL, type, columns[k], lane) : nullptr;
        // The first term becomes the sum itself, which saves an addition with zero.
        sum = !term ? nullptr : sum ? cmpbe_build_op2(sh, b, CMPBE_OP_FADD, type, sum, term) : term;
        if (!sum)
            return nullptr;
    }
    return sum;
}

/* The result of a product: a column set for a matrix result type, else
 * the one column as a node. */
int spirva_set_columns(SpirvTranslator *t, uint32_t id, bool is_matrix, cmpbep_node *const *columns, uint32_t n)
{
    // The loops in spirva_matrix break at the first node that cannot be made and leave its entry
    // null; this check turns that into the out-of-memory report.
    for (uint32_t i = 0; i < n; ++i)
        if (!columns[i])
            return spirv_report_out_of_memory(t);
    if (!is_matrix)
        return spirv_set_node(t, id, columns[0]) ? 1 : 0;
    SpirvValue v{};
    v.kind = SPIRV_VALUE_COLUMNS;
    v.count = n;
    for (uint32_t i = 0; i < n; ++i)
        v.columns[i] = columns[i];
    // A matrix stays a set of column nodes, one value with n entries, which later products read
    // back column by column.
    t->values[id] = v;
    return 1;
}

/* The products with a matrix operand or result, the outer product and
 * the transpose. */
int spirva_matrix(SpirvTranslator *t, uint32_t opcode, const uint32_t *o)
{
    const cmpbe_chunk_TYPE *d = spirv_type_of(t, o[0]);
    // The result must be a matrix or have a scalar or vector type; the column type or that type
    // then gives the width at which both operands are fetched.
    if (!d || (!d->tpma && !d->tpge))
        return spirv_report_internal_error(t);
    const bool is_matrix = d->tpma != nullptr;
    // A relaxed-precision result makes this type 16 bits wide, and the operands follow through
    // code.
    const cmpbe_type type =
        spirv_relaxed_type(t, o[1], spirv_ir_scalar_type(is_matrix ? &d->tpma->column_type : d->tpge));
    const uint32_t code = cmpbep_type_element_size_code(type);
    cmpbep_shader *sh = t->shader;
    cmpbep_block *b = t->current_block;
    cmpbep_node *left[4] = {}, *right[4] = {}, *out[4] = {};
    uint32_t nl = 0, nr = 0;
    if (!spirva_columns(t, o[2], code, left, &nl) ||
        (opcode != A_TRANSPOSE && !spirva_columns(t, o[3], code, right, &nr)))
        return spirva_missing(t, left[0] ? o[3] : o[2]);
    switch (opcode) {
    case A_TRANSPOSE: {
        /* Column i gathers lane i of every column. */
        const uint32_t n = cmpbep_type_vector_size(left[0]->type);
        // Two columns of three lanes become three columns of two: out[i] joins lane i of both
        // inputs.
        for (uint32_t i = 0; i < n && i < 4; ++i) {
            cmpbep_node *lanes[4] = {};
            for (uint32_t k = 0; k < nl; ++k)
                if (!(lanes[k] = spirv_lane(t, left[k], i)))
                    return spirv_report_out_of_memory(t);
            out[i] = spirv_join_lanes(t, type, lanes, nl);
        }
        return spirva_set_columns(t, o[1], is_matrix, out, std::min(n, 4u));
    }
    case A_MATRIX_TIMES_SCALAR: {
        for (uint32_t i = 0; i < nl; ++i) {
            // The scalar sits in right[0] as the one column of a vector operand and is widened to
            // the column's lane count for the multiply.
            cmpbep_node *s = cmpbep_node_resize_vector(sh, right[0], cmpbep_type_vector_size(left[i]->type));
            if (!(out[i] = s ? cmpbe_build_op2(sh, b, CMPBE_OP_FMUL, left[i]->type, left[i], s) : nullptr))
                break;
        }
        return spirva_set_columns(t, o[1], is_matrix, out, nl);
    }
    case A_VECTOR_TIMES_MATRIX: {
        cmpbep_node *lanes[4] = {};
        // Lane j of the result is the dot product of the vector with column j, so the result has
        // as many lanes as the matrix has columns.
        for (uint32_t j = 0; j < nr; ++j)
            if (!(lanes[j] = cmpbe_build_op2(sh, b, CMPBE_OP_DOT, cmpbep_type_with_vector_size(left[0]->type, 1),
                                             left[0], right[j])))
                return spirv_report_out_of_memory(t);
        out[0] = spirv_join_lanes(t, type, lanes, nr);
        return spirva_set_columns(t, o[1], false, out, 1);
    }
    case A_OUTER_PRODUCT: {
        const uint32_t n = cmpbep_type_vector_size(right[0]->type);
        // Column i is the left vector scaled by lane i of the right one, giving one column per
        // lane of the right operand.
        for (uint32_t i = 0; i < n && i < 4; ++i) {
            cmpbep_node *lane = cmpbep_node_new_splat(sh, right[0], left[0]->type, i);
            if (!(out[i] = lane ? cmpbe_build_op2(sh, b, CMPBE_OP_FMUL, left[0]->type, left[0], lane) : nullptr))
                break;
        }
        return spirva_set_columns(t, o[1], is_matrix, out, std::min(n, 4u));
    }
    default: /* matrix times vector, matrix times matrix */
        // A vector on the right counts as one column, so matrix times vector is the same loop run
        // once.
        for (uint32_t j = 0; j < nr; ++j)
            if (!(out[j] = spirva_column_sum(t, left, nl, right[j])))
                break;
        return spirva_set_columns(t, o[1], is_matrix, out, nr);
    }
}

/* Class tests of a float by its bits: (bits & mask) compared with the
 * mask, ne for the finite test and eq for the sign test. */
cmpbep_node *spirva_float_bits_test(SpirvTranslator *t, cmpbep_node *a, bool sign, uint32_t condition)
{
    cmpbep_shader *sh = t->shader;
    cmpbep_block *b = t->current_block;
    const uint32_t size = cmpbep_type_element_size_code(a->type);
    // The exponent field or the sign bit of each float width; a size that is neither 16 nor 64
    // bits uses the 32-bit masks.
    const uint64_t mask = size == CMPBEP_SIZE_CODE_16   ? (sign ? 0x8000u : 0x7C00u)
                          : size == CMPBEP_SIZE_CODE_64 ? (sign ? 0x8000000000000000ull : 0x7FF0000000000000ull)
                                                        : (sign ? 0x80000000u : 0x7F800000u);
    const cmpbe_type it = cmpbep_type_with_kind(a->type, CMPBEP_TYPE_KIND_INT);
    cmpbep_node *bits = cmpbe_build_op1(sh, b, CMPBE_OP_BITCAST, it, a);
    cmpbep_node *m = bits ? cmpbep_node_new_const_splat_typed(sh, b, it, mask) : nullptr;
    cmpbep_node *masked = m ? cmpbe_build_op2(sh, b, CMPBE_OP_AND, it, bits, m) : nullptr;
    // A full exponent field means infinity or NaN, so "not equal" is the finite test: 1.0 is
    // 0x3F800000, masks to itself, differs from 0x7F800000 and is finite. For the sign test, -0.0
    // is 0x80000000, equals the mask and counts as set.
    return masked ? cmpbe_build_op2_int(sh, b, CMPBE_OP_ICMP, spirva_bool_like(a), condition, masked, m) : nullptr;
}

/* The instructions of this family that are not a row of the table; -1
 * for an opcode outside the family. */
int spirva_special(SpirvTranslator *t, uint32_t opcode, const uint32_t *o, uint32_t count)
{
    // Also fixes how many operands the fetch loop below reads, need minus the two leading words,
    // so each opcode must be listed with its exact count.
    uint32_t need = 0; /* words, result type and id included */
    switch (opcode) {
    case A_TRANSPOSE: case A_QUANTIZE_TO_F16: case A_ANY: case A_ALL: case A_IS_NAN: case A_IS_INF: case A_IS_FINITE:
    case A_SIGN_BIT_SET: case A_BIT_REVERSE: case A_BIT_COUNT: case A_DPDX: case A_DPDY: case A_FWIDTH:
    case A_DPDX_FINE: case A_DPDY_FINE: case A_FWIDTH_FINE: case A_DPDX_COARSE: case A_DPDY_COARSE:
    case A_FWIDTH_COARSE: need = 3; break;
    case A_FREM: case A_FMOD: case A_VECTOR_TIMES_SCALAR: case A_MATRIX_TIMES_SCALAR: case A_VECTOR_TIMES_MATRIX:
    case A_MATRIX_TIMES_VECTOR: case A_MATRIX_TIMES_MATRIX: case A_OUTER_PRODUCT: case A_DOT: case A_IADD_CARRY:
    case A_ISUB_BORROW: case A_UMUL_EXTENDED: case A_SMUL_EXTENDED: case A_ORDERED: case A_UNORDERED:
    case A_FUNORD_EQUAL: case A_FORD_NOT_EQUAL: need = 4; break;
    case A_BIT_FIELD_SEXTRACT: case A_BIT_FIELD_UEXTRACT: need = 5; break;
    case A_BIT_FIELD_INSERT: need = 6; break;
    default: return -1;
    }
    // Checked before any operand is touched, since the code below indexes o up to need - 1.
    if (count < need)
        return spirv_report_internal_error(t);
    cmpbep_shader *sh = t->shader;
    cmpbep_block *b = t->current_block;
    if (!b)
        return spirvp_fail(t, "Function body instruction outside a block\n");
    switch (opcode) {
    case A_TRANSPOSE: case A_MATRIX_TIMES_SCALAR: case A_VECTOR_TIMES_MATRIX: case A_MATRIX_TIMES_VECTOR:
    case A_MATRIX_TIMES_MATRIX: case A_OUTER_PRODUCT: return spirva_matrix(t, opcode, o);
    // These return a structure of two members, so they finish here, before the lookup of a scalar
    // or vector result type. Their operands are taken at 32 bits.
    case A_IADD_CARRY: case A_ISUB_BORROW: case A_UMUL_EXTENDED: case A_SMUL_EXTENDED: {
        cmpbep_node *x = spirv_node_at_size(t, o[2], CMPBEP_SIZE_CODE_32);
        cmpbep_node *y = spirv_node_at_size(t, o[3], CMPBEP_SIZE_CODE_32);
        if (!x || !y)
            return spirva_missing(t, x ? o[3] : o[2]);
        cmpbep_node *first = nullptr, *second = nullptr;
        if (opcode == A_IADD_CARRY)
            first = cmpbep_build_uadd_carry(sh, b, x, y, &second);
        else if (opcode == A_ISUB_BORROW)
            first = cmpbep_build_usub_borrow(sh, b, x, y, &second);
        else if (!cmpbep_build_mul_extended(sh, b, opcode == A_SMUL_EXTENDED, x, y, &second, &first))
            first = nullptr;
        return spirv_set_pair(t, o[1], first, second) ? 1 : 0;
    }
    default: break;
    }
    cmpbe_type type;
    if (!spirv_result_type(t, o[0], o[1], &type))
        return spirv_report_internal_error(t);
    const uint32_t code = cmpbep_type_element_size_code(type);
    /* Tests and comparisons read their operands at their own width; the
     * rest at the result's. */
    const bool own_width = opcode == A_ANY || opcode == A_ALL || (opcode >= A_IS_NAN && opcode <= A_UNORDERED) ||
                           opcode == A_FUNORD_EQUAL || opcode == A_FORD_NOT_EQUAL || opcode == A_BIT_COUNT ||
                           opcode == A_QUANTIZE_TO_F16;
    cmpbep_node *a[4] = {};
    for (uint32_t i = 0; i + 2 < need; ++i) {
        // The offset and count of a bit-field operation may differ in width from the value, so
        // they are fetched as they are: operands 2 and 3 of an insert, 1 and 2 of an extract.
        const bool count_operand = opcode >= A_BIT_FIELD_INSERT && opcode <= A_BIT_FIELD_UEXTRACT &&
                                   i >= (opcode == A_BIT_FIELD_INSERT ? 2u : 1u);
        a[i] = own_width || count_operand ? spirv_node_of(t, o[2 + i], nullptr) : spirv_node_at_size(t, o[2 + i], code);
        if (!a[i])
            return spirva_missing(t, o[2 + i]);
    }
    cmpbep_node *r = nullptr;
    switch (opcode) {
    case A_QUANTIZE_TO_F16: {
        /* The value rounded to half precision and back; magnitudes below
         * the smallest normal half become a zero of the same sign. */
        cmpbep_node *x = spirv_convert_width(t, a[0], CMPBEP_SIZE_CODE_32, false);
        cmpbep_node *q = x ? cmpbe_build_op1(sh, b, CMPBE_OP_FTO16, x->type, x) : nullptr;
        cmpbep_node *mag = q ? cmpbe_build_op1(sh, b, CMPBE_OP_FABS, q->type, q) : nullptr;
        // 1/16384 is 2 to the power -14, the smallest normal half. The comparison is strict, so
        // that value itself is kept, while 2 to the power -15 becomes zero.
        cmpbep_node *limit = mag ? cmpbep_node_new_const_float(sh, b, cmpbep_type_vector_size(q->type),
                                                                CMPBEP_SIZE_CODE_32, 1.0 / 16384.0)
                                 : nullptr;
        // An ordered comparison is false for NaN, so a NaN passes through instead of being
        // flushed.
        cmpbep_node *tiny = limit ? cmpbe_build_op2_int(sh, b, CMPBE_OP_FCMP, spirva_bool_like(q), C_OLT, mag, limit)
                                  : nullptr;
        const cmpbe_type it = q ? cmpbep_type_with_kind(q->type, CMPBEP_TYPE_KIND_INT) : 0;
        cmpbep_node *bits = tiny ? cmpbe_build_op1(sh, b, CMPBE_OP_BITCAST, it, q) : nullptr;
        cmpbep_node *sign_mask = bits ? cmpbep_node_new_const_splat_typed(sh, b, it, 0x80000000u) : nullptr;
        // Keeps only the sign bit of each lane; read back as a float it is +0.0 or -0.0, which
        // gives the flushed value its sign.
        cmpbep_node *sign = sign_mask ? cmpbe_build_op2(sh, b, CMPBE_OP_AND, it, bits, sign_mask) : nullptr;
        cmpbep_node *zero = sign ? cmpbe_build_op1(sh, b, CMPBE_OP_BITCAST, q->type, sign) : nullptr;
        r = zero ? spirv_convert_width(t, cmpbep_build_mix(sh, b, q, zero, tiny), code, false) : nullptr;
        break;
    }
    case A_FREM:
    case A_FMOD: {
        // Computes a - b * whole(a / b). For -5 and 3 the quotient is about -1.67: truncation
        // gives -1 and the remainder -2, with the dividend's sign; the floor gives -2 and the
        // result 1, with the divisor's sign.
        cmpbep_node *q = cmpbe_build_op2(sh, b, CMPBE_OP_FDIV_FAST, type, a[0], a[1]);
        const cmpbe_op whole = opcode == A_FREM ? CMPBE_OP_TRUNC : CMPBE_OP_FLOOR;
        cmpbep_node *w = q ? cmpbe_build_op1(sh, b, whole, type, q) : nullptr;
        cmpbep_node *m = w ? cmpbe_build_op2(sh, b, CMPBE_OP_FMUL, type, a[1], w) : nullptr;
        r = m ? cmpbe_build_op2(sh, b, CMPBE_OP_FSUB, type, a[0], m) : nullptr;
        break;
    }
    case A_VECTOR_TIMES_SCALAR: {
        cmpbep_node *s = cmpbep_node_resize_vector(sh, a[1], cmpbep_type_vector_size(type));
        r = s ? cmpbe_build_op2(sh, b, CMPBE_OP_FMUL, type, a[0], s) : nullptr;
        break;
    }
    case A_DOT:
        r = cmpbe_build_op2(sh, b, CMPBE_OP_DOT, cmpbep_type_with_vector_size(a[0]->type, 1), a[0], a[1]);
        break;
    case A_ANY:
    case A_ALL:
        r = cmpbe_build_op1(sh, b, opcode == A_ANY ? CMPBE_OP_ANY : CMPBE_OP_ALL,
                            cmpbep_type_with_vector_size(a[0]->type, 1), a[0]);
        break;
    case A_IS_NAN: r = cmpbep_build_isnan(sh, b, a[0]); break;
    case A_IS_INF: {
        // Taking the magnitude first lets one comparison catch both infinities; NaN compares false
        // and so is not reported.
        cmpbep_node *mag = cmpbe_build_op1(sh, b, CMPBE_OP_FABS, a[0]->type, a[0]);
        cmpbep_node *inf = mag ? cmpbep_node_new_const_infinity(sh, b, cmpbep_type_vector_size(a[0]->type),
                                                                cmpbep_type_element_size_code(a[0]->type))
                               : nullptr;
        r = inf ? cmpbe_build_op2_int(sh, b, CMPBE_OP_FCMP, spirva_bool_like(a[0]), C_OEQ, mag, inf) : nullptr;
        break;
    }
    case A_IS_FINITE: r = spirva_float_bits_test(t, a[0], false, C_NE); break;
    case A_SIGN_BIT_SET: r = spirva_float_bits_test(t, a[0], true, C_EQ); break;
    case A_ORDERED:
    case A_UNORDERED: {
        /* x == x holds for every x but NaN. */
        const cmpbe_type bt = spirva_bool_like(a[0]);
        // Each operand is compared with itself and the two answers are joined, so the result is
        // true only where neither side is NaN.
        cmpbep_node *x = cmpbe_build_op2_int(sh, b, CMPBE_OP_FCMP, bt, C_OEQ, a[0], a[0]);
        cmpbep_node *y = x ? cmpbe_build_op2_int(sh, b, CMPBE_OP_FCMP, bt, C_OEQ, a[1], a[1]) : nullptr;
        r = y ? cmpbe_build_op2(sh, b, CMPBE_OP_AND, bt, x, y) : nullptr;
        if (r && opcode == A_UNORDERED)
            r = cmpbe_build_op1(sh, b, CMPBE_OP_NOT, bt, r);
        break;
    }
    case A_FUNORD_EQUAL:
    case A_FORD_NOT_EQUAL: {
        /* Ordered and different is less or greater. */
        const cmpbe_type bt = spirva_bool_like(a[0]);
        // With a NaN operand both comparisons are false, so the OR is false, as ordered-not-equal
        // needs, and its inverse is true, as unordered-equal needs. For 1 and 2 the first
        // comparison holds: different, not equal.
        cmpbep_node *lt = cmpbe_build_op2_int(sh, b, CMPBE_OP_FCMP, bt, C_OLT, a[0], a[1]);
        cmpbep_node *gt = lt ? cmpbe_build_op2_int(sh, b, CMPBE_OP_FCMP, bt, C_OGT, a[0], a[1]) : nullptr;
        r = gt ? cmpbe_build_op2(sh, b, CMPBE_OP_OR, bt, lt, gt) : nullptr;
        if (r && opcode == A_FUNORD_EQUAL)
            r = cmpbe_build_op1(sh, b, CMPBE_OP_NOT, bt, r);
        break;
    }
    case A_BIT_FIELD_INSERT: r = cmpbep_build_bitfield_insert(sh, b, a[0], a[1], a[2], a[3]); break;
    case A_BIT_FIELD_SEXTRACT:
    case A_BIT_FIELD_UEXTRACT:
        r = cmpbep_build_bitfield_extract(sh, b, opcode == A_BIT_FIELD_SEXTRACT, a[0], a[1], a[2]);
        break;
    case A_BIT_REVERSE: r = cmpbep_build_bitfield_reverse(sh, b, a[0]); break;
    case A_BIT_COUNT: {
        // Counted at the operand's own width, because narrowing first would lose set bits; the
        // count is then resized, as unsigned, to the result's width.
        cmpbep_node *n = cmpbe_build_op1(sh, b, CMPBE_OP_POPCNT, a[0]->type, a[0]);
        r = n ? cmpbep_build_int_resize(sh, b, code, 0, n) : nullptr;
        break;
    }
    default: { /* derivatives and their widths: axis 1 is y */
        const bool fwidth = opcode == A_FWIDTH || opcode == A_FWIDTH_FINE || opcode == A_FWIDTH_COARSE;
        // Only the Fine opcodes set this; the plain and the Coarse forms build the same nodes.
        const uint32_t fine = opcode == A_DPDX_FINE || opcode == A_DPDY_FINE || opcode == A_FWIDTH_FINE;
        const uint32_t axis = opcode == A_DPDY || opcode == A_DPDY_FINE || opcode == A_DPDY_COARSE;
        if (!fwidth) {
            r = cmpbep_build_screen_derivative(sh, b, type, a[0], axis, fine);
            break;
        }
        // The width is |d/dx| + |d/dy|, both derivatives taken with the same fineness.
        cmpbep_node *dx = cmpbep_build_screen_derivative(sh, b, type, a[0], 0, fine);
        cmpbep_node *dy = dx ? cmpbep_build_screen_derivative(sh, b, type, a[0], 1, fine) : nullptr;
        cmpbep_node *ax = dy ? cmpbe_build_op1(sh, b, CMPBE_OP_FABS, type, dx) : nullptr;
        cmpbep_node *ay = ax ? cmpbe_build_op1(sh, b, CMPBE_OP_FABS, type, dy) : nullptr;
        r = ay ? cmpbe_build_op2(sh, b, CMPBE_OP_FADD, type, ax, ay) : nullptr;
        break;
    }
    }
    /* Booleans come back at the result's width. */
    if (r && cmpbep_type_kind(r->type) == CMPBEP_TYPE_KIND_BOOL)
        r = spirv_convert_width(t, r, code, false);
    // A null r from any failed step above ends here, where spirv_set_node reports it; that is why
    // the chains only pass null along.
    return spirv_set_node(t, o[1], r) ? 1 : 0;
}

} // namespace

// Extracts one lane as a scalar. Only the first pattern entry names a source lane; the others stay
// 0xFF, as the result has one lane.
cmpbep_node *spirv_lane(SpirvTranslator *t, cmpbep_node *column, uint32_t lane)
{
    uint8_t pick[16];
    memset(pick, 0xFF, sizeof pick);
    pick[0] = (uint8_t)lane;
    return cmpbep_node_new_swizzle(t->shader, t->current_block, cmpbep_type_with_vector_size(column->type, 1),
                                   spirvt_pattern(pick, false), spirvt_pattern(pick, true), column);
}

// The inverse of spirv_lane: builds a vector of n scalars, at most four, since placed holds no
// more.
cmpbep_node *spirv_join_lanes(SpirvTranslator *t, cmpbe_type type, cmpbep_node *const *lanes, uint32_t n)
{
    // A single lane is already the result and is returned as it is, without a new node.
    if (n == 1)
        return lanes[0];
    cmpbep_node *placed[4];
    uint8_t pick[16];
    memset(pick, 0xFF, sizeof pick);
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t place[16];
        memset(place, 0xFF, sizeof place);
        // Moves scalar i into lane i of a vector of the result type. With three lanes, place[0],
        // place[1] and place[2] are set in turn, and pick ends as 0, 1, 2, so the combine takes
        // each lane from where it was put.
        place[i] = 0;
        pick[i] = (uint8_t)i;
        placed[i] = cmpbep_node_new_swizzle(t->shader, t->current_block, type, spirvt_pattern(place, false),
                                            spirvt_pattern(place, true), lanes[i]);
        if (!placed[i])
            return nullptr;
    }
    return cmpbep_node_new_vector_combine(t->shader, t->current_block, type, spirvt_pattern(pick, false),
                                          spirvt_pattern(pick, true), n, placed);
}

// Records a node as the value of an id. Null means that a build step failed: it is reported as out
// of memory and no value is recorded, so callers can hand over a result unchecked.
bool spirv_set_node(SpirvTranslator *t, uint32_t id, cmpbep_node *node)
{
    if (!node)
        return spirv_report_out_of_memory(t) != 0;
    SpirvValue &v = t->values[id];
    // Clears the slot first, so no columns or count of an earlier value remain beside the node.
    v = SpirvValue{};
    v.kind = SPIRV_VALUE_NODE;
    v.value = node;
    return true;
}

// Gives the IR type of a scalar or vector result, already narrowed if the id is relaxed. False
// means that the type id has no scalar description; each caller chooses its own report.
bool spirv_result_type(SpirvTranslator *t, uint32_t type_id, uint32_t result_id, cmpbe_type *type)
{
    const cmpbe_chunk_TPGE *g = spirvt_scalar_of(t, type_id);
    if (!g)
        return false;
    *type = spirv_relaxed_type(t, result_id, spirv_ir_scalar_type(g));
    return true;
}

bool spirv_set_pair(SpirvTranslator *t, uint32_t id, cmpbep_node *first, cmpbep_node *second)
{
    // The members live in the parse pool, because the id's value keeps a pointer to them after
    // this call returns.
    SpirvValue *members =
        first && second ? static_cast<SpirvValue *>(cmpbep_pool_alloc(t->parse_pool, 2 * sizeof(SpirvValue))) : nullptr;
    if (!members)
        return spirv_report_out_of_memory(t) != 0;
    members[0] = SpirvValue{};
    members[0].kind = SPIRV_VALUE_NODE;
    members[0].value = first;
    members[1] = members[0];
    members[1].value = second;
    SpirvValue &v = t->values[id];
    v = SpirvValue{};
    v.kind = SPIRV_VALUE_COMPOSITE;
    v.value = members;
    v.count = 2;
    return true;
}

// Narrows a 32-bit integer or float type to 16 bits when the id is decorated RelaxedPrecision;
// booleans and other widths come back unchanged. The id is checked against the bound before the id
// table is indexed.
cmpbe_type spirv_relaxed_type(const SpirvTranslator *t, uint32_t id, cmpbe_type type)
{
    const uint32_t kind = cmpbep_type_kind(type);
    if (cmpbep_type_element_size_code(type) == CMPBEP_SIZE_CODE_32 &&
        (kind == CMPBEP_TYPE_KIND_INT || kind == CMPBEP_TYPE_KIND_FLOAT) && id < t->id_bound &&
        spirv_decorations_has(&t->ids[id].decorations, CMPBEP_SPV_DEC_RELAXED_PRECISION))
        return cmpbep_type_with_element_size(type, CMPBEP_SIZE_CODE_16);
    return type;
}

// Translates one instruction, with o[0] the result type, o[1] the result id and the operands from
// o[2] on. Opcodes outside the table go to spirva_special, whose -1 for a foreign opcode is passed
// on to the caller.
int spirv_translate_arith(SpirvTranslator *t, uint32_t opcode, const uint32_t *o, uint32_t count)
{
    const spirva_row *row = spirva_find(opcode);
    if (!row)
        return spirva_special(t, opcode, o, count);
    if (count < 3)
        return spirv_report_internal_error(t);
    cmpbe_type type;
    // Only table opcodes come this far; the matrix products have their own path in spirva_special.
    if (!spirv_result_type(t, o[0], o[1], &type))
        return spirv_not_built(t, "arithmetic on matrices");
    cmpbep_shader *sh = t->shader;
    cmpbep_block *b = t->current_block;
    if (!b)
        return spirvp_fail(t, "Function body instruction outside a block\n");
    const uint32_t code = cmpbep_type_element_size_code(type);
    cmpbep_node *r = nullptr;
    switch (row->form) {
    case SPIRVA_UNARY: {
        cmpbep_node *a = spirv_node_at_size(t, o[2], code);
        if (!a)
            return spirva_missing(t, o[2]);
        r = cmpbe_build_op1(sh, b, row->op, type, a);
        break;
    }
    case SPIRVA_BINARY:
    case SPIRVA_SHIFT:
    case SPIRVA_REMAINDER: {
        if (count < 4)
            return spirv_report_internal_error(t);
        cmpbep_node *a = spirv_node_at_size(t, o[2], code);
        // SPIR-V lets a shift count differ in width from the value shifted, so it too is brought
        // to the result's width.
        cmpbep_node *c = spirv_node_at_size(t, o[3], code);
        if (!a || !c)
            return spirva_missing(t, a ? o[3] : o[2]);
        if (row->form != SPIRVA_REMAINDER) {
            r = cmpbe_build_op2(sh, b, row->op, type, a, c);
            break;
        }
        /* a - (a / c) * c, the quotient truncated toward zero; SMod then
         * takes the divisor's sign. */
        cmpbep_node *q = cmpbe_build_op2(sh, b, row->op, type, a, c);
        // For -7 and 3 the quotient is -2, the product -6 and the remainder -1, which has the
        // dividend's sign.
        cmpbep_node *m = q ? cmpbe_build_op2(sh, b, CMPBE_OP_MUL, type, q, c) : nullptr;
        r = m ? cmpbe_build_op2(sh, b, CMPBE_OP_SUB, type, a, m) : nullptr;
        if (r && row->condition == 1) {
            const cmpbe_type flags = cmpbep_type_with_kind(type, CMPBEP_TYPE_KIND_BOOL);
            cmpbep_node *zero = cmpbep_node_new_zero(sh, b, type);
            // The XOR is negative exactly when remainder and divisor differ in sign. For -7 and 3
            // they do, so the divisor is added and the result is 2.
            cmpbep_node *signs = zero ? cmpbe_build_op2(sh, b, CMPBE_OP_XOR, type, r, c) : nullptr;
            cmpbep_node *differ = signs ? cmpbe_build_op2_int(sh, b, CMPBE_OP_ICMP, flags, C_SLT, signs, zero) : nullptr;
            // A zero remainder must stay zero: for 6 and -3, 0 XOR -3 is negative, and without
            // this test the result would be -3.
            cmpbep_node *nonzero = differ ? cmpbe_build_op2_int(sh, b, CMPBE_OP_ICMP, flags, C_NE, r, zero) : nullptr;
            cmpbep_node *fix = nonzero ? cmpbe_build_op2(sh, b, CMPBE_OP_AND, flags, differ, nonzero) : nullptr;
            cmpbep_node *sum = fix ? cmpbe_build_op2(sh, b, CMPBE_OP_ADD, type, r, c) : nullptr;
            r = sum ? cmpbep_build_mix(sh, b, r, sum, fix) : nullptr;
        }
        break;
    }
    case SPIRVA_COMPARE:
    case SPIRVA_NOT_COMPARE: {
        if (count < 4)
            return spirv_report_internal_error(t);
        // Fetched at their own width, since the result is a boolean whose width says nothing about
        // the operands.
        cmpbep_node *a = spirv_node_of(t, o[2], nullptr);
        cmpbep_node *c = spirv_node_of(t, o[3], nullptr);
        if (!a || !c)
            return spirva_missing(t, a ? o[3] : o[2]);
        /* The comparison is made at the operands' width, the boolean then
         * brought to the result's. */
        const cmpbe_type at = cmpbep_type_make(CMPBEP_TYPE_KIND_BOOL, cmpbep_type_element_size_code(a->type),
                                               cmpbep_type_vector_size(a->type));
        r = cmpbe_build_op2_int(sh, b, row->op, at, row->condition, a, c);
        // An ordered comparison is false on NaN, so inverting the opposite one gives the unordered
        // form: "unordered or less" is NOT (a >= b), true when either side is NaN.
        if (r && row->form == SPIRVA_NOT_COMPARE)
            r = cmpbe_build_op1(sh, b, CMPBE_OP_NOT, at, r);
        r = spirv_convert_width(t, r, code, false);
        break;
    }
    case SPIRVA_CONVERT: {
        cmpbep_node *a = spirv_node_of(t, o[2], nullptr);
        if (!a)
            return spirva_missing(t, o[2]);
        switch (row->op) {
        case CMPBE_OP_SEXT: /* UConvert and SConvert: the width changes, by the opcode's signedness */
            r = cmpbep_build_int_resize(sh, b, code, row->condition, a);
            break;
        case CMPBE_OP_FPEXT: {
            const uint32_t from = cmpbep_type_element_size_code(a->type);
            uint32_t mode = 0;
            // A rounding mode matters only when the value gets narrower; widening, equal widths
            // and undecorated results take the plain conversion.
            if (code >= from || !spirv_decorations_find(&t->ids[o[1]].decorations, CMPBEP_SPV_DEC_FP_ROUNDING_MODE, &mode)) {
                r = spirv_convert_width(t, a, code, false);
                break;
            }
            /* The decoration's RTE, RTZ, RTP, RTN as the node's rounding. */
            static const uint32_t rounding[4] = {3, 2, 0, 1};
            // A mode past the four known ones is rounded with code 2, the same as RTZ, instead of
            // indexing past the table.
            r = cmpbe_build_op1_int(sh, b, CMPBE_OP_FPTRUNC, type, mode <= 3 ? rounding[mode] : 2, a);
            break;
        }
        case CMPBE_OP_BITCAST:
            /* A relaxed operand (held at 16 bits) is brought back to its
             * declared width first: the bits are those of that width. */
            if (cmpbep_type_size_bytes(a->type) != cmpbep_type_size_bytes(type)) {
                // The declared type comes from the operand's record, since the node's own type
                // already shows the narrowed width.
                const cmpbe_chunk_TPGE *g = spirvt_scalar_of(t, spirvt_operand(spirvt_record(t, o[2]), 0));
                // Signed integers are sign-extended: a relaxed -1 held as 0xFFFF becomes
                // 0xFFFFFFFF again, and not 0x0000FFFF, before its bits are reread.
                if (g && !(a = spirv_convert_width(t, a, cmpbep_type_element_size_code(spirv_ir_scalar_type(g)),
                                                   g->scalar_type == cmpbe_chunk_TPGE_scalar_type_SINT)))
                    return spirv_report_out_of_memory(t);
            }
            if (cmpbep_type_size_bytes(a->type) != cmpbep_type_size_bytes(type))
                return spirvp_fail(t, "OpBitcast %u changes the size of its value\n", o[1]);
            // When the types already agree the operand itself becomes the result, and no node is
            // built.
            r = (a->type == type) ? a : cmpbe_build_op1(sh, b, CMPBE_OP_BITCAST, type, a);
            break;
        // The remaining conversions are one node, with the row's condition as its integer
        // argument.
        default: r = cmpbe_build_op1_int(sh, b, row->op, type, row->condition, a); break;
        }
        break;
    }
    default: return spirv_report_internal_error(t);
    }
    return spirv_set_node(t, o[1], r);
}
