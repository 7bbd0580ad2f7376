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
/* A boolean vector reduced to one lane: every lane true (any 0) or some
 * lane true (any 1); vectors under 4 lanes are read over 4, the extra lanes
 * repeating lane 0. Null on out of memory. */
cmpbep_node *cmpbep_bool_reduce(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *value, int any);
/* The cost of the part of the node's expression inside `block`, each node
 * counted once under `mark` (3 a one-operand node, 2 a two-operand one, 1
 * any other; conversions of the ops they ride on free). */
uint32_t cmpbep_node_block_cost(cmpbep_node *node, const cmpbep_block *block, uint32_t mark);
/* Fills the empty lanes (0xFF) of the first `lanes` selector bytes with
 * the lanes the hardware's lane moves take anyway for that element size. */
void cmpbep_swizzle_fill_empty(uint8_t *lanes, uint32_t size_code, uint32_t count);
/* Whether the hardware can move lanes as the selector says for a result
 * of `type` from a source of `source_lanes` lanes (8- and 16-bit elements
 * move within register halves, bytes in pairs). */
int cmpbep_swizzle_pattern_supported(uint64_t low, uint64_t high, cmpbe_type type, uint32_t source_lanes);
/* The same for a SWIZZLE node over its operand. */
int cmpbep_swizzle_node_supported(const cmpbep_node *swizzle);
/* 1 unless an 8-bit SWIZZLE of several lanes has an odd lane that differs
 * from the even lane before it. */
int cmpbep_swizzle_pairs_replicated(const cmpbep_node *swizzle);
/* The SWIZZLE rule alone (the dispatcher's, also for passes that edit
 * swizzles); null on out of memory. */
cmpbep_node *cmpbep_simplify_swizzle(cmpbep_shader *shader, cmpbep_node *node);
/* The index of the highest set bit; 0 for 0 and 1. */
uint32_t cmpbep_log2_u64(uint64_t value);

#endif
