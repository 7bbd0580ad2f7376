/* Shader records: the stage descriptor. */
#include "cmpbe/ir/zuno_cmpbe_ir.h"

cmpbep_shader_desc *cmpbep_shader_desc_new(cmpbep_pool *arena, uint32_t kind, cmpbe_options *options)
{
    cmpbep_shader_desc *desc = static_cast<cmpbep_shader_desc *>(cmpbep_pool_alloc(arena, sizeof(*desc)));
    if (!desc)
        return nullptr;
    desc->kind = kind;
    desc->options = options;
    desc->entry_point = 1;
    return desc;
}
