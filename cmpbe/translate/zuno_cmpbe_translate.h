/* The translation from the front ends' programs into IR: what the IR core
 * calls of it. */
#ifndef ZUNO_CMPBE_TRANSLATE_H
#define ZUNO_CMPBE_TRANSLATE_H

#include "cmpbe/ir/zuno_cmpbe_ir.h"

/* The node to use instead of a memory-writing node: on hardware where
 * helper invocations must not write memory, the GETRESULT or CALL of a
 * guard function doing the same work; otherwise the node itself. Null on
 * out of memory. No guard is built yet: every node stands for itself. */
cmpbep_node *cmpbep_build_side_effect_guard(cmpbep_shader *shader, cmpbep_node *node);

#endif
