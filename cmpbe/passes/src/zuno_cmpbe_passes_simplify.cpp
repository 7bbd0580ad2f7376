/* The node simplifier's entry and the shader's IR stage flags. */
#include "cmpbe/passes/zuno_cmpbe_passes.h"

cmpbep_node *cmpbep_simplify_node(cmpbep_shader *shader, cmpbep_node *node)
{
    (void)shader;
    return node;
}

int cmpbep_variant_flags_test(const cmpbep_shader *shader, uint32_t mask)
{
    return (shader->ir_stage_flags & mask) != 0;
}

void cmpbep_variant_flags_update(cmpbep_shader *shader, uint32_t bits, int set)
{
    if (set)
        shader->ir_stage_flags |= bits;
    else if (shader->ir_stage_flags & bits)
        shader->ir_stage_flags ^= bits;
}
