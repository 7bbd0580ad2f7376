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
int cmpbep_ir_flags_test(const cmpbep_shader *shader, uint32_t mask);
/* With `set`, ORs the bits in; otherwise clears them. */
void cmpbep_ir_flags_update(cmpbep_shader *shader, uint32_t bits, int set);
/* Whether a lane map (selector bytes 0-7 in `low`, 8-15 in `high`) is
 * allowed after swizzle legalisation for values of `type`: always for
 * elements wider than 8 bits or a single lane; for 8-bit lanes only when
 * lanes 2k and 2k+1 select the same source below the vector size. */
int cmpbep_swizzle_is_legal(uint64_t low, uint64_t high, cmpbe_type type);

#endif
