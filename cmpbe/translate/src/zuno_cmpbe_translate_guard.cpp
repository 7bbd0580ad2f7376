/* Side-effect guards for helper invocations. */
#include "cmpbe/translate/zuno_cmpbe_translate.h"

cmpbep_node *cmpbep_build_side_effect_guard(cmpbep_shader *shader, cmpbep_node *node)
{
    (void)shader;
    return node;
}
