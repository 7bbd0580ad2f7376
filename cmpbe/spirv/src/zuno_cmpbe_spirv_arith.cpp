/* Arithmetic, comparisons and conversions: one IR node (or a short
 * sequence) per instruction, the operands fetched at the result's width;
 * conversions read their operand at its own width. */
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
    SPIRVA_REMAINDER = 7,
};

struct spirva_row {
    uint16_t opcode;
    uint8_t form;
    uint8_t condition;
    cmpbe_op op;
};

/* Comparison conditions. */
enum : uint8_t {
    C_EQ = 0, C_NE = 1, C_SGE = 2, C_SGT = 3, C_SLE = 4, C_SLT = 5, C_UGE = 6, C_UGT = 7, C_ULE = 8, C_ULT = 9,
    C_OEQ = 10, C_UNE = 11, C_OGE = 12, C_OGT = 13, C_OLE = 14, C_OLT = 15,
};

const spirva_row spirva_rows[] = {
#define SPIRV_ARITH_ROW(opcode, form, condition, op) {opcode, SPIRVA_##form, condition, CMPBE_OP_##op},
#include "cmpbe/spirv/src/zuno_cmpbe_spirv_arith.def"
#undef SPIRV_ARITH_ROW
};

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

} // namespace

bool spirv_set_node(SpirvTranslator *t, uint32_t id, cmpbep_node *node)
{
    if (!node)
        return spirv_report_out_of_memory(t) != 0;
    SpirvValue &v = t->values[id];
    v = SpirvValue{};
    v.kind = SPIRV_VALUE_NODE;
    v.value = node;
    return true;
}

bool spirv_result_type(SpirvTranslator *t, uint32_t type_id, uint32_t result_id, cmpbe_type *type)
{
    const cmpbe_chunk_TPGE *g = spirvt_scalar_of(t, type_id);
    if (!g)
        return false;
    *type = spirv_relaxed_type(t, result_id, spirv_ir_scalar_type(g));
    return true;
}

cmpbe_type spirv_relaxed_type(const SpirvTranslator *t, uint32_t id, cmpbe_type type)
{
    const uint32_t kind = cmpbep_type_kind(type);
    if (cmpbep_type_element_size_code(type) == CMPBEP_SIZE_CODE_32 &&
        (kind == CMPBEP_TYPE_KIND_INT || kind == CMPBEP_TYPE_KIND_FLOAT) && id < t->id_bound &&
        spirv_decorations_has(&t->ids[id].decorations, CMPBEP_SPV_DEC_RELAXED_PRECISION))
        return cmpbep_type_with_element_size(type, CMPBEP_SIZE_CODE_16);
    return type;
}

int spirv_translate_arith(SpirvTranslator *t, uint32_t opcode, const uint32_t *o, uint32_t count)
{
    const spirva_row *row = spirva_find(opcode);
    if (!row)
        return -1;
    if (count < 3)
        return spirv_report_internal_error(t);
    cmpbe_type type;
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
        cmpbep_node *m = q ? cmpbe_build_op2(sh, b, CMPBE_OP_MUL, type, q, c) : nullptr;
        r = m ? cmpbe_build_op2(sh, b, CMPBE_OP_SUB, type, a, m) : nullptr;
        if (r && row->condition == 1) {
            const cmpbe_type flags = cmpbep_type_with_kind(type, CMPBEP_TYPE_KIND_BOOL);
            cmpbep_node *zero = cmpbep_node_new_zero(sh, b, type);
            cmpbep_node *signs = zero ? cmpbe_build_op2(sh, b, CMPBE_OP_XOR, type, r, c) : nullptr;
            cmpbep_node *differ = signs ? cmpbe_build_op2_int(sh, b, CMPBE_OP_ICMP, flags, C_SLT, signs, zero) : nullptr;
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
        cmpbep_node *a = spirv_node_of(t, o[2], nullptr);
        cmpbep_node *c = spirv_node_of(t, o[3], nullptr);
        if (!a || !c)
            return spirva_missing(t, a ? o[3] : o[2]);
        /* The comparison is made at the operands' width, the boolean then
         * brought to the result's. */
        const cmpbe_type at = cmpbep_type_make(CMPBEP_TYPE_KIND_BOOL, cmpbep_type_element_size_code(a->type),
                                               cmpbep_type_vector_size(a->type));
        r = cmpbe_build_op2_int(sh, b, row->op, at, row->condition, a, c);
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
            if (code >= from || !spirv_decorations_find(&t->ids[o[1]].decorations, CMPBEP_SPV_DEC_FP_ROUNDING_MODE, &mode)) {
                r = spirv_convert_width(t, a, code, false);
                break;
            }
            /* The decoration's RTE, RTZ, RTP, RTN as the node's rounding. */
            static const uint32_t rounding[4] = {3, 2, 0, 1};
            r = cmpbe_build_op1_int(sh, b, CMPBE_OP_FPTRUNC, type, mode <= 3 ? rounding[mode] : 2, a);
            break;
        }
        case CMPBE_OP_BITCAST:
            if (cmpbep_type_size_bytes(a->type) != cmpbep_type_size_bytes(type))
                return spirvp_fail(t, "OpBitcast %u changes the size of its value\n", o[1]);
            r = (a->type == type) ? a : cmpbe_build_op1(sh, b, CMPBE_OP_BITCAST, type, a);
            break;
        default: r = cmpbe_build_op1_int(sh, b, row->op, type, row->condition, a); break;
        }
        break;
    }
    default: return spirv_report_internal_error(t);
    }
    return spirv_set_node(t, o[1], r);
}
