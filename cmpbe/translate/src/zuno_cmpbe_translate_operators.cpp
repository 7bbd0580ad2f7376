/* Operators whose IR form depends on the operand types: arithmetic by
 * kind, division, typed comparisons, right shifts, logical xor and the
 * dynamic component of a vector. */
#include "cmpbe/translate/src/zuno_cmpbe_translate_priv.h"

static int cmpbepp_is_float(const cmpbep_essl_type *type)
{
    return type && cmpbep_essl_type_innermost_kind(type) == CMPBEP_ESSL_KIND_FLOAT;
}

static int cmpbepp_is_unsigned(const cmpbep_essl_type *type)
{
    const cmpbep_essl_type *t = type ? cmpbep_essl_type_innermost(type) : nullptr;
    return t && t->is_unsigned;
}

cmpbep_node *cmpbep_essl2ir_op_arith(cmpbep_essl2ir_context *ctx, const cmpbep_essl_node *node,
                                     cmpbep_node *const *operands, cmpbe_op float_op, cmpbe_op int_op)
{
    const cmpbe_op op = cmpbepp_is_float(node->type) ? float_op : int_op;
    const cmpbe_type type = cmpbep_essl2ir_type(node->type);
    switch (node->child_count) {
    case 1: return cmpbe_build_op1(ctx->shader, ctx->block, op, type, operands[0]);
    case 2: return cmpbe_build_op2(ctx->shader, ctx->block, op, type, operands[0], operands[1]);
    case 3: return cmpbe_build_op3(ctx->shader, ctx->block, op, type, operands[0], operands[1], operands[2]);
    default: return nullptr;
    }
}

cmpbep_node *cmpbep_essl2ir_op_divide(cmpbep_essl2ir_context *ctx, const cmpbep_essl_node *node,
                                      cmpbep_node *const *operands)
{
    cmpbe_op op = CMPBE_OP_FDIV_FAST;
    if (!cmpbepp_is_float(node->type))
        op = cmpbepp_is_unsigned(node->type) ? CMPBE_OP_UDIV : CMPBE_OP_SDIV;
    return cmpbe_build_op2(ctx->shader, ctx->block, op, cmpbep_essl2ir_type(node->type), operands[0], operands[1]);
}

cmpbep_node *cmpbep_essl2ir_op_compare(cmpbep_essl2ir_context *ctx, const cmpbep_essl_node *node,
                                       cmpbep_node *const *operands)
{
    static const uint8_t conditions[16] = {0, 1, 5, 4, 2, 3, 9, 8, 6, 7, 15, 14, 10, 11, 12, 13};
    const uint32_t code = node->op.op;
    if (code < 23 || code > 38)
        return nullptr;
    cmpbep_node *a = operands[0], *b = operands[1];
    if (cmpbep_type_kind(a->type) == CMPBEP_TYPE_KIND_POINTER) {
        const cmpbe_type bits = cmpbep_type_with_kind(a->type, CMPBEP_TYPE_KIND_INT);
        a = cmpbe_build_op1(ctx->shader, ctx->block, CMPBE_OP_BITCAST, bits, a);
        b = a ? cmpbe_build_op1(ctx->shader, ctx->block, CMPBE_OP_BITCAST, bits, b) : nullptr;
        if (!b)
            return nullptr;
    }
    cmpbe_op op = CMPBE_OP_FCMP;
    if (code < 33)
        op = cmpbep_type_kind(a->type) == CMPBEP_TYPE_KIND_INT ? CMPBE_OP_ICMP : CMPBE_OP_BCMP;
    return cmpbe_build_op2_int(ctx->shader, ctx->block, op, cmpbep_essl2ir_type(node->type), conditions[code - 23], a,
                               b);
}

cmpbep_node *cmpbep_essl2ir_op_shift_right(cmpbep_essl2ir_context *ctx, const cmpbep_essl_node *node,
                                           cmpbep_node *const *operands)
{
    const cmpbe_op op = cmpbepp_is_unsigned(node->type) ? CMPBE_OP_LSHR : CMPBE_OP_ASHR;
    return cmpbe_build_op2(ctx->shader, ctx->block, op, cmpbep_essl2ir_type(node->type), operands[0], operands[1]);
}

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
    if (from == size_code)
        return value;
    const cmpbe_type t = cmpbep_type_with_element_size(value->type, size_code);
    const cmpbe_op op = from > size_code ? CMPBE_OP_ITRUNC : is_signed ? CMPBE_OP_SEXT : CMPBE_OP_ZEXT;
    return cmpbe_build_op1(ctx->shader, ctx->block, op, t, value);
}

cmpbep_node *cmpbep_essl2ir_op_vector_index(cmpbep_essl2ir_context *ctx, const cmpbep_essl_node *node,
                                            cmpbep_node *const *operands)
{
    const uint32_t size = cmpbep_essl2ir_precision_size_code(node->type ? node->type->precision : 0);
    cmpbep_node *index = cmpbep_essl2ir_int_resize(ctx, operands[1], size, 0);
    return index ? cmpbe_build_op2(ctx->shader, ctx->block, CMPBE_OP_INDEX, cmpbep_essl2ir_type(node->type),
                                   operands[0], index)
                 : nullptr;
}
