/* Node hashing: the depth-bounded structural hash that common-subexpression
 * elimination keys its tables with, the leaf hashes of symbol references and
 * constants, the contribution of a conversion, and the string hash they
 * share. Nodes that cmpbep_node_equal calls equal hash equal; a hash of 0
 * marks a value never merged. All arithmetic wraps on 32 bits. */
#include "cmpbe/ir/src/zuno_cmpbe_ir_priv.h"

uint32_t cmpbep_str_hash(const char *text)
{
    uint32_t sum = 1;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p)
        sum += *p;
    return sum ? sum : 1u;
}

uint32_t cmpbep_node_leaf_hash(const cmpbep_node *node)
{
    if (cmpbep_op_is_symbol_reference(node->op)) {
        const cmpbep_symbol *symbol = static_cast<const cmpbep_symbol *>(node->attrs.symbol);
        return symbol ? cmpbep_str_hash(symbol->name) : 1u;
    }
    switch (node->op) {
    case CMPBE_OP_CONSTANT: {
        uint32_t sum = 0;
        for (uint32_t i = 0; i < cmpbep_type_vector_size(node->type); ++i)
            sum += (uint32_t)cmpbep_node_const_lane_bits(node, i);
        return sum ? sum : 1u;
    }
    case CMPBE_OP_UNDEF:
    case CMPBE_OP_ALLOCA:
        return 789;
    default:
        return 0;
    }
}

uint32_t cmpbep_conversion_hash(const cmpbep_node *conversion)
{
    const cmpbep_node *src = cmpbep_node_get_operand(conversion, 0);
    uint32_t h = conversion->op + (src ? src->type : 0u);
    if (conversion->op != CMPBE_OP_BITCAST)
        h += conversion->attrs.words[0];
    return h;
}

cmpbep_conversion_key_pair cmpbep_conversion_key(const cmpbep_node *conversion)
{
    const cmpbep_node *src = cmpbep_node_get_operand(conversion, 0);
    const uint32_t op_attr = conversion->op + conversion->attrs.words[0];
    return {op_attr + (src ? src->type : 0u), op_attr};
}

/* A lane selector byte read as signed: an unused lane (0xFF) counts -1. */
static uint32_t cmpbepp_lane_sum(const cmpbep_node *node, int with_lane)
{
    uint32_t h = 0;
    for (uint32_t i = 0, n = cmpbep_type_vector_size(node->type); i < n && i < 16; ++i) {
        const uint32_t s = (uint32_t)(int32_t)(int8_t)node->attrs.bytes[i];
        h += (with_lane ? i : 0u) + i * s;
    }
    return h;
}

/* What the op's attributes add to the hash; only attributes that
 * cmpbep_node_equal compares may take part. */
static uint32_t cmpbepp_attribute_hash(const cmpbep_node *n)
{
    const uint32_t *w = n->attrs.words;
    if (cmpbep_node_is_conversion(n))
        return w[0] * 7u;
    switch (n->op) {
    case CMPBE_OP_ADDR_OF:
    case CMPBE_OP_BUFFER_OF:
    case CMPBE_OP_CONSTANT:
    case CMPBE_OP_OFFSET_OF:
    case CMPBE_OP_PHI:
    case CMPBE_OP_ALLOCA:
    case CMPBE_OP_SPV_SAMPLER_ADDR_OF_IMAGESAMPLER:
        return cmpbep_node_leaf_hash(n);
    case CMPBE_OP_SWIZZLE:
        return cmpbepp_lane_sum(n, 1);
    case CMPBE_OP_VECTOR_COMBINE:
        return cmpbepp_lane_sum(n, 0);
    case CMPBE_OP_TEX_DELTA:
        return w[2] * 3u + w[1] * 2u + w[4] * 5u + w[5] * 7u + w[0];
    case CMPBE_OP_TEX_GRDESC:
    case CMPBE_OP_TEX_GRDESC_DER:
        return w[2] * 3u + w[1] * 2u + w[5] * 5u + w[6] * 7u + w[0];
    case CMPBE_OP_TEX_TEX:
    case CMPBE_OP_TEX_TEX_INDEX:
    case CMPBE_OP_TEX_MOV_TEX:
        return w[2] * 3u + w[1] * 2u + w[0] + w[5] * 5u;
    case CMPBE_OP_TEX_TEX_GRD:
        return w[6] * 9u + w[7] * 11u + w[2] * 3u + w[1] * 2u + w[0] + w[5] * 5u;
    case CMPBE_OP_BARRIER:
    case CMPBE_OP_MEMORY_FENCE:
        return w[0] + 1u;
    case CMPBE_OP_LOAD:
        return w[0];
    default:
        return 0;
    }
}

uint32_t cmpbep_node_hash(const cmpbep_node *node, uint32_t depth, uint32_t depth_limit)
{
    if (depth_limit < depth)
        return 17;
    uint32_t h = node->type ? node->type + node->op + 1u : 0u;
    h += cmpbepp_attribute_hash(node);
    if (node->op == CMPBE_OP_PHI)
        return h; /* a PHI's inputs are not part of it */
    for (uint32_t i = 0, count = cmpbep_node_operand_count(node); i < count; ++i) {
        const cmpbep_node *operand = cmpbep_node_get_operand(node, i);
        const uint32_t f = operand ? cmpbep_node_hash(operand, depth + 1, depth_limit) : 0u;
        h = f && h ? h + f : 0u;
    }
    return h;
}

uint32_t cmpbep_node_hash_root(const cmpbep_node *node, uint32_t depth_limit)
{
    return cmpbep_node_hash(node, 0, depth_limit);
}
