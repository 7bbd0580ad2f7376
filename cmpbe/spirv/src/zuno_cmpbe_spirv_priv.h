/* What the SPIR-V parser's files share: the opcode handlers of the table and
 * the checks they have in common. Nothing here locks: a parser belongs to one
 * compile on one thread. */
#ifndef ZUNO_CMPBE_SPIRV_PRIV_H
#define ZUNO_CMPBE_SPIRV_PRIV_H

#include "cmpbe/spirv/zuno_cmpbe_spirv.h"

#define CMPBEP_SPIRV_HANDLER(name) int name(SpirvParser *parser, const uint32_t *operands);
CMPBEP_SPIRV_HANDLER(spirv_handle_name)
CMPBEP_SPIRV_HANDLER(spirv_handle_member_name)
CMPBEP_SPIRV_HANDLER(spirv_handle_extension)
CMPBEP_SPIRV_HANDLER(spirv_handle_ext_inst_import)
CMPBEP_SPIRV_HANDLER(spirv_handle_ext_inst)
CMPBEP_SPIRV_HANDLER(spirv_handle_memory_model)
CMPBEP_SPIRV_HANDLER(spirv_handle_entry_point)
CMPBEP_SPIRV_HANDLER(spirv_handle_execution_mode)
CMPBEP_SPIRV_HANDLER(spirv_handle_capability)
CMPBEP_SPIRV_HANDLER(spirv_handle_type)
CMPBEP_SPIRV_HANDLER(spirv_handle_variable)
CMPBEP_SPIRV_HANDLER(spirv_handle_decorate)
CMPBEP_SPIRV_HANDLER(spirv_handle_member_decorate)
CMPBEP_SPIRV_HANDLER(spirv_handle_group_decorate)
CMPBEP_SPIRV_HANDLER(spirv_handle_group_member_decorate)
CMPBEP_SPIRV_HANDLER(spirv_handle_function)
CMPBEP_SPIRV_HANDLER(spirv_handle_function_parameter)
CMPBEP_SPIRV_HANDLER(spirv_handle_function_end)
CMPBEP_SPIRV_HANDLER(spirv_handle_function_call)
CMPBEP_SPIRV_HANDLER(spirv_handle_access_chain)
CMPBEP_SPIRV_HANDLER(spirv_handle_phi)
CMPBEP_SPIRV_HANDLER(spirv_handle_label)
CMPBEP_SPIRV_HANDLER(spirv_handle_branch)
CMPBEP_SPIRV_HANDLER(spirv_handle_branch_conditional)
CMPBEP_SPIRV_HANDLER(spirv_handle_switch)
CMPBEP_SPIRV_HANDLER(spirv_handle_kill)
CMPBEP_SPIRV_HANDLER(spirv_handle_return)
CMPBEP_SPIRV_HANDLER(spirv_handle_return_value)
CMPBEP_SPIRV_HANDLER(spirv_handle_unreachable)
#undef CMPBEP_SPIRV_HANDLER

/* Opcodes the parser and the translator look at. */
enum : uint32_t {
    CMPBEP_SPV_OP_UNDEF = 1,
    CMPBEP_SPV_OP_EXT_INST_IMPORT = 11,
    CMPBEP_SPV_OP_TYPE_VOID = 19,
    CMPBEP_SPV_OP_TYPE_BOOL = 20,
    CMPBEP_SPV_OP_TYPE_INT = 21,
    CMPBEP_SPV_OP_TYPE_FLOAT = 22,
    CMPBEP_SPV_OP_TYPE_VECTOR = 23,
    CMPBEP_SPV_OP_TYPE_MATRIX = 24,
    CMPBEP_SPV_OP_TYPE_IMAGE = 25,
    CMPBEP_SPV_OP_TYPE_SAMPLER = 26,
    CMPBEP_SPV_OP_TYPE_SAMPLED_IMAGE = 27,
    CMPBEP_SPV_OP_TYPE_ARRAY = 28,
    CMPBEP_SPV_OP_TYPE_RUNTIME_ARRAY = 29,
    CMPBEP_SPV_OP_TYPE_STRUCT = 30,
    CMPBEP_SPV_OP_TYPE_POINTER = 32,
    CMPBEP_SPV_OP_TYPE_PIPE = 38,
    CMPBEP_SPV_OP_CONSTANT_TRUE = 41,
    CMPBEP_SPV_OP_CONSTANT_FALSE = 42,
    CMPBEP_SPV_OP_CONSTANT = 43,
    CMPBEP_SPV_OP_CONSTANT_COMPOSITE = 44,
    CMPBEP_SPV_OP_CONSTANT_SAMPLER = 45,
    CMPBEP_SPV_OP_CONSTANT_NULL = 46,
    CMPBEP_SPV_OP_SPEC_CONSTANT_TRUE = 48,
    CMPBEP_SPV_OP_SPEC_CONSTANT_FALSE = 49,
    CMPBEP_SPV_OP_SPEC_CONSTANT = 50,
    CMPBEP_SPV_OP_SPEC_CONSTANT_COMPOSITE = 51,
    CMPBEP_SPV_OP_SPEC_CONSTANT_OP = 52,
    CMPBEP_SPV_OP_FUNCTION = 54,
    CMPBEP_SPV_OP_FUNCTION_END = 56,
    CMPBEP_SPV_OP_FUNCTION_CALL = 57,
    CMPBEP_SPV_OP_VARIABLE = 59,
    CMPBEP_SPV_OP_STORE = 62,
    CMPBEP_SPV_OP_COMPOSITE_EXTRACT = 81,
    CMPBEP_SPV_OP_COMPOSITE_INSERT = 82,
    CMPBEP_SPV_OP_PHI = 245,
    CMPBEP_SPV_OP_LABEL = 248,
    CMPBEP_SPV_OP_NO_LINE = 317,
};

/* Decorations the parser and the translator look at. */
enum : uint32_t {
    CMPBEP_SPV_DEC_RELAXED_PRECISION = 0,
    CMPBEP_SPV_DEC_SPEC_ID = 1,
    CMPBEP_SPV_DEC_BLOCK = 2,
    CMPBEP_SPV_DEC_BUFFER_BLOCK = 3,
    CMPBEP_SPV_DEC_ROW_MAJOR = 4,
    CMPBEP_SPV_DEC_ARRAY_STRIDE = 6,
    CMPBEP_SPV_DEC_MATRIX_STRIDE = 7,
    CMPBEP_SPV_DEC_BUILTIN = 11,
    CMPBEP_SPV_DEC_NO_PERSPECTIVE = 13,
    CMPBEP_SPV_DEC_FLAT = 14,
    CMPBEP_SPV_DEC_CENTROID = 16,
    CMPBEP_SPV_DEC_SAMPLE = 17,
    CMPBEP_SPV_DEC_LOCATION = 30,
    CMPBEP_SPV_DEC_COMPONENT = 31,
    CMPBEP_SPV_DEC_BINDING = 33,
    CMPBEP_SPV_DEC_DESCRIPTOR_SET = 34,
    CMPBEP_SPV_DEC_OFFSET = 35,
    CMPBEP_SPV_DEC_INPUT_ATTACHMENT_INDEX = 43,
    CMPBEP_SPV_DEC_FP_ROUNDING_MODE = 39,
    CMPBEP_SPV_DEC_NO_CONTRACTION = 42,
};

/* One SPV01 message; 0, so a check can `return spirvp_fail(...)`. */
int spirvp_fail(SpirvParser *parser, const char *format, ...) CUTILS_PRINTF(2, 3);
/* A report-only SPV01 message: the parse goes on. */
void spirvp_warn(SpirvParser *parser, const char *format, ...) CUTILS_PRINTF(2, 3);
/* id < id bound, else the out-of-bounds message. */
bool spirvp_check_bound(SpirvParser *parser, uint32_t id);
/* The literal string starting at operand `first`: it must end with a NUL
 * inside the instruction. Its length in words (terminator included) goes to
 * `*words` when given. Null after the message. */
const char *spirvp_string(SpirvParser *parser, const uint32_t *operands, uint32_t first, uint32_t *words);
/* Structures have at most CMPBE_SPIRV_MAX_MEMBERS members; false after the message. */
bool spirvp_check_member_count(SpirvParser *parser, uint32_t count);
/* Grows a structure's member arrays so that `count` slots are in use. */
bool spirv_grow_member_arrays(SpirvParser *parser, uint32_t struct_id, uint32_t count);

#endif
