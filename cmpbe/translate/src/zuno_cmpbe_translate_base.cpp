/* The variable an expression is rooted in. */
#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"

cmpbep_essl_symbol *cmpbep_essl2ir_base_variable(const cmpbep_essl_node *node)
{
    while (node && node->child_count &&
           ((cmpbep_essl_node_kind(node) == CMPBEP_ESSL_NODE_UNARY && node->op.op == CMPBEP_ESSL_OP_MEMBER) ||
            (cmpbep_essl_node_kind(node) == CMPBEP_ESSL_NODE_BINARY && node->op.op == CMPBEP_ESSL_OP_INDEX)))
        node = node->children[0];
    if (!node || cmpbep_essl_node_kind(node) == CMPBEP_ESSL_NODE_CHECKER_REFERENCE)
        return nullptr;
    if (cmpbep_essl_node_kind(node) == CMPBEP_ESSL_NODE_VARIABLE)
        return static_cast<cmpbep_essl_symbol *>(node->value.slots[0].ptr);
    /* Callers pass access chains (swizzles, assignments): the recursion is
     * as deep as the chain. */
    for (uint32_t i = 0; i < node->child_count; ++i)
        if (cmpbep_essl_symbol *s = cmpbep_essl2ir_base_variable(node->children[i]))
            return s;
    return nullptr;
}
