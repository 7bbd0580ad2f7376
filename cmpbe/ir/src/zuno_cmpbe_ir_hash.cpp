/* Node hashing: the leaf hashes of symbol references and constants, the
 * contribution of a conversion, and the string hash they share. Nodes that
 * compare equal hash equal; a hash of 0 marks a value never merged. */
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
