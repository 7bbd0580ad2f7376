/* What the translator's files share: the opcodes and decorations they read
 * and small readers of the parser's id records. */
#ifndef ZUNO_CMPBE_SPIRV_TRANSLATOR_PRIV_H
#define ZUNO_CMPBE_SPIRV_TRANSLATOR_PRIV_H

#include "cmpbe/spirv/zuno_cmpbe_spirv_translator.h"
#include "compiler/qcf2/zuno_qcf2.h"

enum : uint32_t {
    SPIRVT_OP_UNDEF = 1,
    SPIRVT_OP_TYPE_VOID = 19,
    SPIRVT_OP_TYPE_BOOL = 20,
    SPIRVT_OP_TYPE_INT = 21,
    SPIRVT_OP_TYPE_FLOAT = 22,
    SPIRVT_OP_TYPE_VECTOR = 23,
    SPIRVT_OP_TYPE_MATRIX = 24,
    SPIRVT_OP_TYPE_IMAGE = 25,
    SPIRVT_OP_TYPE_SAMPLER = 26,
    SPIRVT_OP_TYPE_SAMPLED_IMAGE = 27,
    SPIRVT_OP_TYPE_ARRAY = 28,
    SPIRVT_OP_TYPE_RUNTIME_ARRAY = 29,
    SPIRVT_OP_TYPE_STRUCT = 30,
    SPIRVT_OP_TYPE_POINTER = 32,
    SPIRVT_OP_CONSTANT_TRUE = 41,
    SPIRVT_OP_CONSTANT_FALSE = 42,
    SPIRVT_OP_CONSTANT = 43,
    SPIRVT_OP_CONSTANT_COMPOSITE = 44,
    SPIRVT_OP_CONSTANT_SAMPLER = 45,
    SPIRVT_OP_CONSTANT_NULL = 46,
    SPIRVT_OP_SPEC_CONSTANT_TRUE = 48,
    SPIRVT_OP_SPEC_CONSTANT_FALSE = 49,
    SPIRVT_OP_SPEC_CONSTANT = 50,
    SPIRVT_OP_SPEC_CONSTANT_COMPOSITE = 51,
    SPIRVT_OP_SPEC_CONSTANT_OP = 52,
    SPIRVT_OP_COMPOSITE_EXTRACT = 81,
    SPIRVT_OP_COMPOSITE_INSERT = 82,
};

enum : uint32_t {
    SPIRVT_DEC_RELAXED_PRECISION = 0,
    SPIRVT_DEC_SPEC_ID = 1,
    SPIRVT_DEC_BLOCK = 2,
    SPIRVT_DEC_BUFFER_BLOCK = 3,
    SPIRVT_DEC_ROW_MAJOR = 4,
    SPIRVT_DEC_ARRAY_STRIDE = 6,
    SPIRVT_DEC_MATRIX_STRIDE = 7,
    SPIRVT_DEC_BUILTIN = 11,
    SPIRVT_DEC_NO_PERSPECTIVE = 13,
    SPIRVT_DEC_FLAT = 14,
    SPIRVT_DEC_CENTROID = 16,
    SPIRVT_DEC_SAMPLE = 17,
    SPIRVT_DEC_LOCATION = 30,
    SPIRVT_DEC_COMPONENT = 31,
    SPIRVT_DEC_OFFSET = 35,
    SPIRVT_DEC_FP_ROUNDING_MODE = 39,
    SPIRVT_DEC_NO_CONTRACTION = 42,
};

/* One SPV01 message through the parser's report; 0. */
int spirvt_fail(SpirvTranslator *t, const char *format, ...) CUTILS_PRINTF(2, 3);

/* The id's parser record when the id is in bounds and defined, else null. */
static inline const cmpbe_spirv_id *spirvt_record(const SpirvTranslator *t, uint32_t id)
{
    return id < t->id_bound && t->ids[id].opcode != 0 ? &t->ids[id] : nullptr;
}

/* Operand `i` of the id's defining instruction, or 0 past its end. */
static inline uint32_t spirvt_operand(const cmpbe_spirv_id *rec, uint32_t i)
{
    return rec && i < rec->operand_count ? rec->operands[i] : 0;
}

/* True when `earlier` is defined before `later` in the module: constant
 * and type walks only ever step backwards, so no malformed module can make
 * them loop. */
static inline bool spirvt_defined_before(const SpirvTranslator *t, uint32_t earlier, uint32_t later)
{
    const cmpbe_spirv_id *a = spirvt_record(t, earlier), *b = spirvt_record(t, later);
    return a && b && a->operands < b->operands;
}

/* The scalar-or-vector part of a type id's description, or null. */
const cmpbe_chunk_TPGE *spirvt_scalar_of(const SpirvTranslator *t, uint32_t type_id);

#endif
