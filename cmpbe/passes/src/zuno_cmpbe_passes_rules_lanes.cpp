#include "cmpbe/passes/src/zuno_cmpbe_passes_simplify_priv.h"

cmpbep_node *cmpbep_rules_lanes(cmpbep_shader *shader, cmpbep_node *node)
{
    (void)shader;
    return node;
}
