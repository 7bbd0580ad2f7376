/* The variable an expression is rooted in. */
#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"

cmpbep_essl_symbol *cmpbep_essl2ir_base_variable(const cmpbep_essl_node *node)
{
    /* Access chains (selections, subscripts, swizzles, conversions) are
     * followed by the loop, however long; only a node with several
     * operands recurses, into all but its last one. */
    while (node) {
        const uint32_t kind = cmpbep_essl_node_kind(node);
        if (kind == CMPBEP_ESSL_NODE_CHECKER_REFERENCE)
            return nullptr;
        if (kind == CMPBEP_ESSL_NODE_VARIABLE)
            return static_cast<cmpbep_essl_symbol *>(node->value.slots[0].ptr);
        if (!node->child_count)
            return nullptr;
        const int base_first = (kind == CMPBEP_ESSL_NODE_UNARY && node->op.op == CMPBEP_ESSL_OP_MEMBER) ||
                               (kind == CMPBEP_ESSL_NODE_BINARY && node->op.op == CMPBEP_ESSL_OP_INDEX);
        if (base_first || node->child_count == 1) {
            node = node->children[0];
            continue;
        }
        for (uint32_t i = 0; i + 1 < node->child_count; ++i)
            if (cmpbep_essl_symbol *s = cmpbep_essl2ir_base_variable(node->children[i]))
                return s;
        node = node->children[node->child_count - 1];
    }
    return nullptr;
}
