/* Operators whose IR form depends on the operand types: arithmetic by
 * kind, division, typed comparisons, right shifts, logical xor and the
 * dynamic component of a vector. */
#include "cmpbe/translate/src/zuno_cmpbe_translate_priv.h"

// Picks an IR opcode for operands that are already translated and builds the node in the given
// block. The operator functions take the result type from the AST node and build into the
// context's current block; the packed ones take shader and block directly and go by IR types
// alone. Packed functions first check the argument's shape with packed_words, then reinterpret or
// resize lanes around the real operation. Null is the failure result throughout and nothing is
// logged here, so a caller has to test what it gets.
static int cmpbepp_is_float(const cmpbep_essl_type *type)
{
    return type && cmpbep_essl_type_innermost_kind(type) == CMPBEP_ESSL_KIND_FLOAT;
}

// Looks at the innermost type, so a vector answers for its components. A null type counts as
// signed.
static int cmpbepp_is_unsigned(const cmpbep_essl_type *type)
{
    const cmpbep_essl_type *t = type ? cmpbep_essl_type_innermost(type) : nullptr;
    return t && t->is_unsigned;
}

// The result type picks between the two opcodes and the child count picks the builder, so operands
// must hold at least child_count entries.
cmpbep_node *cmpbep_essl2ir_op_arith(cmpbep_essl2ir_context *ctx, const cmpbep_essl_node *node,
                                     cmpbep_node *const *operands, cmpbe_op float_op, cmpbe_op int_op)
{
    const cmpbe_op op = cmpbepp_is_float(node->type) ? float_op : int_op;
    const cmpbe_type type = cmpbep_essl2ir_type(node->type);
    switch (node->child_count) {
    case 1: return cmpbe_build_op1(ctx->shader, ctx->block, op, type, operands[0]);
    case 2: return cmpbe_build_op2(ctx->shader, ctx->block, op, type, operands[0], operands[1]);
    case 3: return cmpbe_build_op3(ctx->shader, ctx->block, op, type, operands[0], operands[1], operands[2]);
    // Zero children or more than three have no builder.
    default: return nullptr;
    }
}

cmpbep_node *cmpbep_essl2ir_op_divide(cmpbep_essl2ir_context *ctx, const cmpbep_essl_node *node,
                                      cmpbep_node *const *operands)
{
    cmpbe_op op = CMPBE_OP_FDIV_FAST;
    // Signedness matters only for integers, so it is looked up after float is ruled out.
    if (!cmpbepp_is_float(node->type))
        op = cmpbepp_is_unsigned(node->type) ? CMPBE_OP_UDIV : CMPBE_OP_SDIV;
    return cmpbe_build_op2(ctx->shader, ctx->block, op, cmpbep_essl2ir_type(node->type), operands[0], operands[1]);
}

// The result type says nothing about what is compared, so the opcode comes from the operator code
// and the type of the first operand.
cmpbep_node *cmpbep_essl2ir_op_compare(cmpbep_essl2ir_context *ctx, const cmpbep_essl_node *node,
                                       cmpbep_node *const *operands)
{
    // Indexed by operator code minus 23: code 23 reads entry 0, code 33 entry 10 and code 38 entry
    // 15. The order must follow the operator numbering.
    static const uint8_t conditions[16] = {0, 1, 5, 4, 2, 3, 9, 8, 6, 7, 15, 14, 10, 11, 12, 13};
    const uint32_t code = node->op.op;
    // This range check keeps the table index within 0 to 15; a wider range needs more entries.
    if (code < 23 || code > 38)
        return nullptr;
    cmpbep_node *a = operands[0], *b = operands[1];
    // Pointers are compared as integers. Only the first operand's kind is tested, and both are
    // cast to the integer type derived from it.
    if (cmpbep_type_kind(a->type) == CMPBEP_TYPE_KIND_POINTER) {
        const cmpbe_type bits = cmpbep_type_with_kind(a->type, CMPBEP_TYPE_KIND_INT);
        a = cmpbe_build_op1(ctx->shader, ctx->block, CMPBE_OP_BITCAST, bits, a);
        // Skipped when the first cast failed, so the one test of b below covers both casts.
        b = a ? cmpbe_build_op1(ctx->shader, ctx->block, CMPBE_OP_BITCAST, bits, b) : nullptr;
        if (!b)
            return nullptr;
    }
    cmpbe_op op = CMPBE_OP_FCMP;
    // Codes 23 to 32 are integer or boolean comparisons, told apart by operand kind; 33 to 38 stay
    // FCMP. Cast pointers have integer kind by now and so take ICMP.
    if (code < 33)
        op = cmpbep_type_kind(a->type) == CMPBEP_TYPE_KIND_INT ? CMPBE_OP_ICMP : CMPBE_OP_BCMP;
    return cmpbe_build_op2_int(ctx->shader, ctx->block, op, cmpbep_essl2ir_type(node->type), conditions[code - 23], a,
                               b);
}

// In GLSL ES a shift has the type of its left operand, so the node's type decides whether zeros or
// sign bits come in; the signedness of the shift amount plays no part.
cmpbep_node *cmpbep_essl2ir_op_shift_right(cmpbep_essl2ir_context *ctx, const cmpbep_essl_node *node,
                                           cmpbep_node *const *operands)
{
    const cmpbe_op op = cmpbepp_is_unsigned(node->type) ? CMPBE_OP_LSHR : CMPBE_OP_ASHR;
    return cmpbe_build_op2(ctx->shader, ctx->block, op, cmpbep_essl2ir_type(node->type), operands[0], operands[1]);
}

// Built as a comparison with condition 1, the same condition the compare table gives for operator
// code 24.
cmpbep_node *cmpbep_essl2ir_op_logical_xor(cmpbep_essl2ir_context *ctx, const cmpbep_essl_node *node,
                                           cmpbep_node *const *operands)
{
    const cmpbe_op op = cmpbep_type_kind(operands[0]->type) == CMPBEP_TYPE_KIND_INT ? CMPBE_OP_ICMP : CMPBE_OP_BCMP;
    return cmpbe_build_op2_int(ctx->shader, ctx->block, op, cmpbep_essl2ir_type(node->type), 1, operands[0],
                               operands[1]);
}

cmpbep_node *cmpbep_essl2ir_int_resize(cmpbep_essl2ir_context *ctx, cmpbep_node *value, uint32_t size_code,
                                       int is_signed)
{
    const uint32_t from = cmpbep_type_element_size_code(value->type);
    // A value already of the right width comes back as the same node, so callers must not expect a
    // fresh one.
    if (from == size_code)
        return value;
    const cmpbe_type t = cmpbep_type_with_element_size(value->type, size_code);
    // Relies on size codes growing with width. The signed flag matters only when widening.
    const cmpbe_op op = from > size_code ? CMPBE_OP_ITRUNC : is_signed ? CMPBE_OP_SEXT : CMPBE_OP_ZEXT;
    return cmpbe_build_op1(ctx->shader, ctx->block, op, t, value);
}

cmpbep_node *cmpbep_essl2ir_op_vector_index(cmpbep_essl2ir_context *ctx, const cmpbep_essl_node *node,
                                            cmpbep_node *const *operands)
{
    const uint32_t size = cmpbep_essl2ir_precision_size_code(node->type ? node->type->precision : 0);
    // The index takes the width of the result's precision and widens with zeros: a 16-bit 0xFFFF
    // becomes 65535, not -1.
    cmpbep_node *index = cmpbep_essl2ir_int_resize(ctx, operands[1], size, 0);
    return index ? cmpbe_build_op2(ctx->shader, ctx->block, CMPBE_OP_INDEX, cmpbep_essl2ir_type(node->type),
                                   operands[0], index)
                 : nullptr;
}

/* ---- Packed 16-bit arithmetic ---- */

namespace {

cmpbe_type packed_int(uint32_t size_code, uint32_t lanes)
{
    return cmpbep_type_make(CMPBEP_TYPE_KIND_INT, size_code, lanes);
}

/* The lanes of a 32-bit integer argument: 1 to 4, else 0. */
uint32_t packed_words(const cmpbep_node *a)
{
    // The null test must come first, since the others read the type.
    if (!a || cmpbep_type_kind(a->type) != CMPBEP_TYPE_KIND_INT ||
        cmpbep_type_element_size_code(a->type) != CMPBEP_SIZE_CODE_32)
        return 0;
    const uint32_t n = cmpbep_type_vector_size(a->type);
    return n >= 1 && n <= 4 ? n : 0;
}

/* a, b and c (those given) seen as pairs of 16-bit lanes, combined by the
 * ops given (MUL then ADD for a fused multiply-add), back as words. */
cmpbep_node *packed_halves(cmpbep_shader *sh, cmpbep_block *b, cmpbe_op first, cmpbe_op second,
                           cmpbep_node *const *o, uint32_t count)
{
    // The first argument sets the word count that the others must match.
    const uint32_t n = packed_words(o[0]);
    if (!n)
        return nullptr;
    const cmpbe_type h = packed_int(CMPBEP_SIZE_CODE_16, 2 * n);
    // The count must be 2 or 3: the first operation reads entries 0 and 1 unconditionally, and
    // there is room for three.
    cmpbep_node *halves[3] = {nullptr, nullptr, nullptr};
    for (uint32_t i = 0; i < count; ++i)
        if (packed_words(o[i]) != n || !(halves[i] = cmpbe_build_op1(sh, b, CMPBE_OP_BITCAST, h, o[i])))
            return nullptr;
    cmpbep_node *r = cmpbe_build_op2(sh, b, first, h, halves[0], halves[1]);
    // With two arguments the second opcode is ignored.
    if (r && count == 3)
        r = cmpbe_build_op2(sh, b, second, h, r, halves[2]);
    return r ? cmpbe_build_op1(sh, b, CMPBE_OP_BITCAST, o[0]->type, r) : nullptr;
}

} // namespace

cmpbep_node *cmpbep_essl2ir_packed_fma(cmpbep_shader *sh, cmpbep_block *b, cmpbep_node *a, cmpbep_node *x,
                                       cmpbep_node *c)
{
    cmpbep_node *const o[3] = {a, x, c};
    return packed_halves(sh, b, CMPBE_OP_MUL, CMPBE_OP_ADD, o, 3);
}

// Borrows stay inside a half: 0x00010000 minus 0x00000001 gives 0x0001FFFF, where a plain 32-bit
// subtraction gives 0x0000FFFF.
cmpbep_node *cmpbep_essl2ir_packed_sub(cmpbep_shader *sh, cmpbep_block *b, cmpbep_node *a, cmpbep_node *x)
{
    cmpbep_node *const o[2] = {a, x};
    return packed_halves(sh, b, CMPBE_OP_SUB, CMPBE_OP_SUB, o, 2);
}

cmpbep_node *cmpbep_essl2ir_packed_swizzle(cmpbep_shader *sh, cmpbep_block *b, cmpbep_node *a, cmpbep_node *pattern)
{
    const uint32_t n = packed_words(a);
    // The lanes are fixed while translating, so a pattern known only at run time is refused.
    if (!n || !pattern || pattern->op != CMPBE_OP_CONSTANT)
        return nullptr;
    // Only lane 0 of the pattern is read; even four words need just eight fields, 32 bits.
    const uint64_t fields = cmpbep_node_const_lane_bits(pattern, 0);
    cmpbe_swizzle s = cmpbep_swizzle_init();
    for (uint32_t i = 0; i < 2 * n; ++i) {
        // Field i names the source of result lane i. For one word, pattern 0x01 makes lane 0 take
        // lane 1 and lane 1 take lane 0, so 0x12345678 becomes 0x56781234; a field of 2 or more
        // names no lane there.
        const uint32_t from = (uint32_t)(fields >> (4 * i)) & 15u;
        s.lanes[i] = from < 2 * n ? (uint8_t)from : (uint8_t)CMPBEP_SWIZZLE_UNUSED;
    }
    const cmpbe_type h = packed_int(CMPBEP_SIZE_CODE_16, 2 * n);
    cmpbep_node *halves = cmpbe_build_op1(sh, b, CMPBE_OP_BITCAST, h, a);
    cmpbep_node *moved = halves ? cmpbe_build_swizzle(sh, b, h, s, halves) : nullptr;
    return moved ? cmpbe_build_op1(sh, b, CMPBE_OP_BITCAST, a->type, moved) : nullptr;
}

cmpbep_node *cmpbep_essl2ir_packed_narrow16(cmpbep_shader *sh, cmpbep_block *b, cmpbep_node *a)
{
    const uint32_t n = packed_words(a);
    // Two halves fill a word, so one or three words would leave a half over.
    if (n != 2 && n != 4)
        return nullptr;
    // Truncation drops the high bits without clamping: 0x00012345 becomes 0x2345.
    cmpbep_node *narrow = cmpbe_build_op1(sh, b, CMPBE_OP_ITRUNC, packed_int(CMPBEP_SIZE_CODE_16, n), a);
    return narrow ? cmpbe_build_op1(sh, b, CMPBE_OP_BITCAST, packed_int(CMPBEP_SIZE_CODE_32, n / 2), narrow) : nullptr;
}

cmpbep_node *cmpbep_essl2ir_packed_narrow8(cmpbep_shader *sh, cmpbep_block *b, cmpbep_node *a)
{
    // Four bytes make exactly one word, hence no other lane count.
    if (packed_words(a) != 4)
        return nullptr;
    cmpbep_node *narrow = cmpbe_build_op1(sh, b, CMPBE_OP_ITRUNC, packed_int(CMPBEP_SIZE_CODE_8, 4), a);
    return narrow ? cmpbe_build_op1(sh, b, CMPBE_OP_BITCAST, packed_int(CMPBEP_SIZE_CODE_32, 1), narrow) : nullptr;
}

cmpbep_node *cmpbep_essl2ir_packed_zext16(cmpbep_shader *sh, cmpbep_block *b, cmpbep_node *a)
{
    /* Two words give the four lanes a shader's widest vector holds. */
    const uint32_t n = packed_words(a);
    if (!n || n > 2)
        return nullptr;
    // One word gives two result lanes and two give four. Widening is unsigned, so a half of 0x8000
    // becomes 0x00008000.
    cmpbep_node *halves = cmpbe_build_op1(sh, b, CMPBE_OP_BITCAST, packed_int(CMPBEP_SIZE_CODE_16, 2 * n), a);
    return halves ? cmpbe_build_op1(sh, b, CMPBE_OP_ZEXT, packed_int(CMPBEP_SIZE_CODE_32, 2 * n), halves) : nullptr;
}

// Undoes packed_narrow8 for values up to 255; larger ones have already lost their high bits.
cmpbep_node *cmpbep_essl2ir_packed_zext8(cmpbep_shader *sh, cmpbep_block *b, cmpbep_node *a)
{
    if (packed_words(a) != 1)
        return nullptr;
    cmpbep_node *bytes = cmpbe_build_op1(sh, b, CMPBE_OP_BITCAST, packed_int(CMPBEP_SIZE_CODE_8, 4), a);
    return bytes ? cmpbe_build_op1(sh, b, CMPBE_OP_ZEXT, packed_int(CMPBEP_SIZE_CODE_32, 4), bytes) : nullptr;
}
