/* Constants. */
#include "cmpbe/ir/src/zuno_cmpbe_ir_priv.h"

cmpbep_node *cmpbep_node_new_zero(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type)
{
    uint32_t kind = cmpbep_type_kind(type);
    uint32_t lanes = cmpbep_type_vector_size(type), code = cmpbep_type_element_size_code(type);
    if (kind == CMPBEP_TYPE_KIND_BOOL || kind == CMPBEP_TYPE_KIND_INT || kind == CMPBEP_TYPE_KIND_FLOAT)
        type = cmpbep_type_make(kind, code, lanes);
    void *data = cmpbep_pool_alloc(shader->arena, cmpbep_size_code_bytes_times(code, lanes ? lanes : 1));
    if (!data)
        return nullptr;
    cmpbep_node *n = cmpbep_node_new(block, CMPBE_OP_CONSTANT, type);
    if (n)
        n->attrs.lanes = data;
    return n;
}
