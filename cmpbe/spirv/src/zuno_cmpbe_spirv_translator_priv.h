/* What the translator's files share: small readers of the parser's id
 * records (the opcodes and decorations are the parser's). */
#ifndef ZUNO_CMPBE_SPIRV_TRANSLATOR_PRIV_H
#define ZUNO_CMPBE_SPIRV_TRANSLATOR_PRIV_H

#include <string.h>

#include "cmpbe/spirv/src/zuno_cmpbe_spirv_priv.h"
#include "cmpbe/spirv/zuno_cmpbe_spirv_translator.h"
#include "compiler/qcf2/zuno_qcf2.h"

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

/* The id's value becomes the pointer `path`, made for the function being
 * translated. 1. */
static inline int spirvt_set_pointer(SpirvTranslator *t, uint32_t id, SpirvAccessPath *path)
{
    path->function = t->ir_function;
    SpirvValue &v = t->values[id];
    v = SpirvValue{};
    v.kind = SPIRV_VALUE_POINTER;
    v.path = path;
    v.value = path;
    return 1;
}

/* Eight lane-selector bytes of a 16-byte swizzle or combine pattern: the
 * low half, or the high half. */
static inline uint64_t spirvt_pattern(const uint8_t *pick, bool high)
{
    uint64_t v;
    memcpy(&v, pick + (high ? 8 : 0), 8);
    return v;
}

/* The byte size of one lane of `g` in memory (relaxed values take 4). */
static inline uint32_t spirvt_lane_bytes(const cmpbe_chunk_TPGE &g)
{
    return g.precision == cmpbe_chunk_TPGE_precision_MEDIUMP ? 4u : 1u << (uint32_t)g.scalar_size;
}

/* The scalar-or-vector part of a type id's description, or null. */
const cmpbe_chunk_TPGE *spirvt_scalar_of(const SpirvTranslator *t, uint32_t type_id);

#endif
