/* What the fold families share: reading operand lanes safely, checking that
 * the operands have the shape the node implies, and turning a lane buffer
 * into the result node. No locks: folds keep no state. */
#ifndef ZUNO_CMPBE_FOLD_PRIV_H
#define ZUNO_CMPBE_FOLD_PRIV_H

#include <string.h>

#include "cmpbe/emul/zuno_cmpbe_emul.h"
#include "cmpbe/eval/zuno_cmpbe_eval.h"
#include "cmpbe/fold/zuno_cmpbe_fold.h"

/* Integer folds: codes 0, 1, 2 and every other code as 64-bit lanes. */
static inline uint32_t cmpbepp_fold_int_code(cmpbe_type type)
{
    const uint32_t code = cmpbep_type_element_size_code(type);
    return code > CMPBEP_SIZE_CODE_64 ? CMPBEP_SIZE_CODE_64 : code;
}

/* Float folds: 1 binary16, 2 binary32, every other code binary64, except
 * code 0, which no float format has: CMPBEP_FOLD_NO_FLOAT. */
#define CMPBEP_FOLD_NO_FLOAT 0xffffffffu
static inline uint32_t cmpbepp_fold_float_code(cmpbe_type type)
{
    const uint32_t code = cmpbep_type_element_size_code(type);
    if (code == CMPBEP_SIZE_CODE_8)
        return CMPBEP_FOLD_NO_FLOAT;
    return code > CMPBEP_SIZE_CODE_64 ? CMPBEP_SIZE_CODE_64 : code;
}

static inline uint32_t cmpbepp_bits_of_code(uint32_t code) { return 8u << code; }
static inline uint64_t cmpbepp_mask_of_code(uint32_t code)
{
    return code >= CMPBEP_SIZE_CODE_64 ? ~0ull : (1ull << (8u << code)) - 1;
}
/* The low bits of `v` read as a signed number of the code's width. */
static inline int64_t cmpbepp_sext(uint64_t v, uint32_t code)
{
    const uint32_t shift = 64 - (8u << code);
    return (int64_t)(v << shift) >> shift;
}

/* Lane `lane` of a CONSTANT at the width of `code`, zero-extended; 0 past
 * the node's stored lane data, so no caller ever reads beyond it. */
static inline uint64_t cmpbepp_lane(const cmpbep_node *constant, uint32_t code, uint32_t lane)
{
    const uint32_t width = 1u << code;
    const uint64_t start = (uint64_t)lane * width;
    const uint8_t *data = static_cast<const uint8_t *>(constant->attrs.constant.lanes);
    if (!data || start + width > constant->attrs.constant.bytes)
        return 0;
    switch (code) {
    case CMPBEP_SIZE_CODE_8: return data[start];
    case CMPBEP_SIZE_CODE_16: { uint16_t v; memcpy(&v, data + start, 2); return v; }
    case CMPBEP_SIZE_CODE_32: { uint32_t v; memcpy(&v, data + start, 4); return v; }
    default: { uint64_t v; memcpy(&v, data + start, 8); return v; }
    }
}

static inline void cmpbepp_lane_set(cmpbep_lane_buffer *buffer, uint32_t code, uint32_t lane, uint64_t value)
{
    switch (code) {
    case CMPBEP_SIZE_CODE_8: buffer->u8[lane] = (uint8_t)value; break;
    case CMPBEP_SIZE_CODE_16: buffer->u16[lane] = (uint16_t)value; break;
    case CMPBEP_SIZE_CODE_32: buffer->u32[lane] = (uint32_t)value; break;
    default: buffer->u64[lane] = value; break;
    }
}

/* Operand `index` of the node. While the evaluator runs the node
 * (shader->eval_node), the evaluator's CONSTANT view of that operand's
 * value instead, so that every lane rule below serves both folding and
 * evaluation. */
static inline const cmpbep_node *cmpbepp_fold_get_operand(const cmpbep_shader *shader, const cmpbep_node *node,
                                                          uint32_t index)
{
    if (__builtin_expect(shader->eval_node == node, 0))
        return cmpbep_eval_operand_view(shader, index);
    return cmpbep_node_get_operand(node, index);
}

/* Operand `index` when it exists, is a CONSTANT, has lanes of the code's
 * width (its own code read like the node's: above 3 as 64 bits), at least
 * `lanes` lanes (exactly, with `exact`) and the lane data to back them;
 * else null. */
const cmpbep_node *cmpbepp_fold_operand(const cmpbep_shader *shader, const cmpbep_node *node, uint32_t index, uint32_t code, uint32_t lanes,
                                        int exact);
/* Operands 0 .. count-1 all pass cmpbepp_fold_operand with exactly the
 * node's lane count; the node has at most 16 lanes. */
int cmpbepp_fold_operands_match(const cmpbep_shader *shader, const cmpbep_node *node, uint32_t count, uint32_t code);

/* The CONSTANT of `count` lanes of the code's width from the buffer, with
 * the node's type word, in the node's block; null on out of memory. While
 * the evaluator runs the node, the lanes go into the node's value buffer
 * instead and the evaluator's view of that buffer is returned. */
cmpbep_node *cmpbepp_fold_emit(cmpbep_shader *shader, const cmpbep_node *node, uint32_t code, uint32_t count,
                               const cmpbep_lane_buffer *buffer);

/* The low 32 bits of the attribute area: compare condition or rounding mode. */
static inline uint32_t cmpbepp_fold_attribute(const cmpbep_node *node) { return node->attrs.words[0]; }

/* The shared lane loop of the same-width folds: `count` operands checked,
 * lane i of the result = f(lane i of each operand) at the node's width. */
template <typename F>
static inline cmpbep_node *cmpbepp_fold_lanewise(cmpbep_shader *shader, cmpbep_node *node, uint32_t code,
                                                 uint32_t count, F f)
{
    /* The operand checks of cmpbepp_fold_operands_match, keeping the
     * operands they find. */
    const uint32_t n = cmpbep_type_vector_size(node->type);
    if (n > CMPBEP_FOLD_MAX_LANES)
        return node;
    const cmpbep_node *op[3] = {nullptr, nullptr, nullptr};
    for (uint32_t k = 0; k < count; ++k)
        if (!(op[k] = cmpbepp_fold_operand(shader, node, k, code, n, 1)))
            return node;
    cmpbep_lane_buffer buffer;
    memset(&buffer, 0, sizeof(buffer));
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t a = cmpbepp_lane(op[0], code, i);
        const uint64_t b = op[1] ? cmpbepp_lane(op[1], code, i) : 0;
        const uint64_t c = op[2] ? cmpbepp_lane(op[2], code, i) : 0;
        cmpbepp_lane_set(&buffer, code, i, f(a, b, c));
    }
    return cmpbepp_fold_emit(shader, node, code, n, &buffer);
}

/* The conversion loop: lane i of the result at the node's width d =
 * f(lane i of operand 0 at its own width s, s, d), for the width pairs
 * ok(s, d) accepts; any other pair, or an operand without the node's lane
 * count, leaves the node unchanged. */
template <typename Ok, typename F>
static inline cmpbep_node *cmpbepp_fold_convert(cmpbep_shader *shader, cmpbep_node *node, Ok ok, F f)
{
    const cmpbep_node *source = cmpbepp_fold_get_operand(shader, node, 0);
    if (!source)
        return node;
    const uint32_t s = cmpbepp_fold_int_code(source->type), d = cmpbepp_fold_int_code(node->type);
    const uint32_t n = cmpbep_type_vector_size(node->type);
    if (!ok(s, d) || n > CMPBEP_FOLD_MAX_LANES || !cmpbepp_fold_operand(shader, node, 0, s, n, 1))
        return node;
    cmpbep_lane_buffer buffer;
    memset(&buffer, 0, sizeof(buffer));
    for (uint32_t i = 0; i < n; ++i)
        cmpbepp_lane_set(&buffer, d, i, f(cmpbepp_lane(source, s, i), s, d));
    return cmpbepp_fold_emit(shader, node, d, n, &buffer);
}

#endif
