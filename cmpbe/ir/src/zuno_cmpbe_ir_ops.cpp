/* The operation catalogue: tokens, classes and side-effect rules by number. */
#include "cmpbe/ir/zuno_cmpbe_ir.h"

const cmpbep_op_info cmpbep_op_table[CMPBE_OP_COUNT] = {
#define CMPBEP_OP_ROW(number, token, side_effects, classes, min_operands, max_operands, type_rule) \
    {#token, classes, CMPBEP_OP_SE_##side_effects, min_operands, max_operands, CMPBEP_OP_TYPES_##type_rule},
#include "cmpbe/ir/zuno_cmpbe_ir_ops.def"
#undef CMPBEP_OP_ROW
};

/* The table is filled by position: every row must sit at its own number. */
static constexpr uint32_t cmpbep_op_numbers[] = {
#define CMPBEP_OP_ROW(number, token, side_effects, classes, min_operands, max_operands, type_rule) number,
#include "cmpbe/ir/zuno_cmpbe_ir_ops.def"
#undef CMPBEP_OP_ROW
};
static constexpr bool cmpbep_op_rows_in_order()
{
    for (uint32_t i = 0; i < sizeof(cmpbep_op_numbers) / sizeof(cmpbep_op_numbers[0]); ++i)
        if (cmpbep_op_numbers[i] != i)
            return false;
    return sizeof(cmpbep_op_numbers) / sizeof(cmpbep_op_numbers[0]) == CMPBE_OP_COUNT;
}
static_assert(cmpbep_op_rows_in_order(), "catalogue rows 0..342 in number order");

const char *cmpbep_op_token(cmpbe_op op)
{
    return op < CMPBE_OP_COUNT ? cmpbep_op_table[op].token : nullptr;
}
