/* The IR optimisation passes: what the IR core calls of them so far. */
#ifndef ZUNO_CMPBE_PASSES_H
#define ZUNO_CMPBE_PASSES_H

#include <stdint.h>

#include "cmpbe/ir/zuno_cmpbe_ir.h"

/* The node to use instead of a freshly completed node: the node itself, an
 * equivalent existing node, or a rewritten one; null on out of memory.
 * No rewrite rules exist yet, so every node stands for itself. */
cmpbep_node *cmpbep_simplify_node(cmpbep_shader *shader, cmpbep_node *node);
/* Non-zero when any bit of `mask` is set in the shader's IR stage flags. */
int cmpbep_variant_flags_test(const cmpbep_shader *shader, uint32_t mask);
/* With `set`, ORs the bits in; otherwise flips them when any is set (for a
 * single bit: clears it). */
void cmpbep_variant_flags_update(cmpbep_shader *shader, uint32_t bits, int set);

#endif
