/* The IR optimisation passes: what the IR core calls of them so far. */
#ifndef ZUNO_CMPBE_PASSES_H
#define ZUNO_CMPBE_PASSES_H

#include <stdint.h>

#include "cmpbe/ir/zuno_cmpbe_ir.h"

/* The node that now stands for `node`: expanded when its op is a composite
 * one, else folded when its operands are constants, else rewritten by the
 * algebraic rules; the first stage that changes it wins and its result
 * takes over every use of the node. The node itself when nothing applied.
 * Null on out of memory, or (with a message in the shader's log) for an
 * op the folder cannot evaluate on constants. */
cmpbep_node *cmpbep_simplify_node(cmpbep_shader *shader, cmpbep_node *node);
/* The first stage alone: the composite ops (FSUB, FDIV_FAST, FMOD, MIX,
 * CROSS, ...) built from primitive ones, each step simplified; the node
 * itself for any other op; null on out of memory. Uses are not moved. */
cmpbep_node *cmpbep_expand_node(cmpbep_shader *shader, cmpbep_node *node);
/* The third stage alone: UNDEF operands, conversion rules, operand order,
 * constant re-association and the rule families under the stage's float
 * options. Uses are not moved. */
cmpbep_node *cmpbep_simplify_node_rules(cmpbep_shader *shader, cmpbep_node *node);
/* Constants of commutative ops and comparisons moved to the right (a
 * comparison's condition follows); the node itself when nothing moved. */
cmpbep_node *cmpbep_canonicalize_operands(cmpbep_shader *shader, cmpbep_node *node);
/* Deletes every block of the function's CFG that does not carry `mark`
 * (set by the caller's reachability walk, cmpbep_graph_order), except the
 * exit block, with its nodes and the PHI inputs its edges carried. 1. */
int cmpbep_function_remove_unmarked_blocks(cmpbep_pool *arena, cmpbep_cfg *cfg, uint32_t mark);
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
