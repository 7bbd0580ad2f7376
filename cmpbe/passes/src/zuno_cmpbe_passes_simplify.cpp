/* The node simplifier's entry, the shader's IR stage flags and the legal
 * swizzle test. */
#include "cmpbe/passes/zuno_cmpbe_passes.h"

cmpbep_node *cmpbep_simplify_node(cmpbep_shader *shader, cmpbep_node *node)
{
    (void)shader;
    return node;
}

int cmpbep_ir_flags_test(const cmpbep_shader *shader, uint32_t mask)
{
    return (shader->ir_stage_flags & mask) != 0;
}

void cmpbep_ir_flags_update(cmpbep_shader *shader, uint32_t bits, int set)
{
    if (set)
        shader->ir_stage_flags |= bits;
    else
        shader->ir_stage_flags &= ~bits;
}

int cmpbep_swizzle_is_legal(uint64_t low, uint64_t high, cmpbe_type type)
{
    const uint32_t lanes = cmpbep_type_vector_size(type);
    if (cmpbep_type_element_size_code(type) != CMPBEP_SIZE_CODE_8 || lanes <= 1)
        return 1;
    const cmpbe_swizzle s = cmpbep_swizzle_from_halves(low, high);
    for (uint32_t k = 0; 2 * k + 1 < lanes && 2 * k + 1 < 16; ++k)
        if (s.lanes[2 * k] != s.lanes[2 * k + 1])
            return 0;
    return 1;
}
