/* The IR evaluator: runs one function of the IR on values it computes
 * itself, block by block and node by node, with the same lane rules as the
 * constant folder, so an evaluated loop and a folded constant agree bit for
 * bit. Loop unrolling learns trip counts with it.
 *
 * A node's value is a zero-filled arena buffer of its type size (twice that
 * for a PHI: current value, then the value staged on block entry), reached
 * through the node's `scratch[1]` while the evaluation that made it is the
 * latest. Lanes lie in lane order in the host's little-endian form. Each
 * evaluation claims a traversal slot of the function's node graph; a node
 * whose mark in that slot is stale has no value in this evaluation. */
#ifndef ZUNO_CMPBE_EVAL_H
#define ZUNO_CMPBE_EVAL_H

#include <stdint.h>

#include "cmpbe/ir/zuno_cmpbe_ir.h"

/* Views an evaluation keeps: operand views while a node is dispatched,
 * result views once it ends. */
#define CMPBEP_EVAL_VIEWS 16u
/* Operands a dispatched node's handler can read through views. */
#define CMPBEP_EVAL_OPERAND_VIEWS 16u
/* The highest op number the dispatcher knows; every op above is not
 * evaluated. */
#define CMPBEP_EVAL_LAST_OP 297u

/* Node callback: evaluates a node the evaluator does not (writing its value
 * buffer, already allocated) and returns nonzero, or returns 0 to stop.
 * After-node callback: called after each evaluated node; 0 stops. */
typedef int (*cmpbep_eval_callback)(cmpbep_node *node, void *argument);

/* Runs `function` from its entry block with at most `budget` nodes
 * evaluated. `*not_finished` is set to 1 and cleared only when a RET node,
 * or a block ending in an exit or return terminator, is reached; then the
 * first min(max_results, result count, 16) returned values are CONSTANT
 * views in results[] (readable until the arena is released). Returns 0
 * when an arena allocation failed, else 1, also when the run stopped: on
 * the budget, on a node neither evaluated nor accepted by the callback, on
 * a callback's 0, on a terminator other than jump, exit and return, on a
 * PHI or jump without the edge it needs, or without a free traversal slot. */
int cmpbep_eval_function(cmpbep_shader *shader, cmpbep_pool *arena, cmpbep_function *function, uint32_t max_results,
                         cmpbep_node **results, uint32_t budget, uint32_t *not_finished,
                         cmpbep_eval_callback node_callback, void *node_argument,
                         cmpbep_eval_callback after_callback, void *after_argument);

/* Evaluates one node whose operands hold values of the running evaluation:
 * nonzero when the node's value buffer now holds its value, 0 when the op
 * has no handler or the handler declines the node (malformed, a width it
 * has no rule for, an operand without a value). */
int cmpbep_eval_node(cmpbep_shader *shader, cmpbep_node *node);

/* Whether the op has a handler in the dispatcher (ops the driver evaluates
 * itself, CONSTANT, PHI, UNDEF and RET, have none). */
int cmpbep_eval_op_has_handler(cmpbe_op op);

/* The value buffer of a node in the latest evaluation that reached it. */
static inline uint8_t *cmpbep_eval_value(const cmpbep_node *node)
{
    return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(node->scratch[1]));
}

/* View i of the running evaluation set up as a CONSTANT of operand i of
 * the node (its type word, data = its value buffer); null when the operand
 * is missing, i is 16 or above, or the operand has no value in the running
 * evaluation. */
cmpbep_node *cmpbep_eval_result_view(cmpbep_shader *shader, const cmpbep_node *node, uint32_t i);

/* For the folder's lane rules: operand view `index` of the node being
 * dispatched (null past the operand views or for a missing operand), and
 * the store of a rule's result lanes (at most the node's type size of
 * `bytes`) into that node's value buffer, returning the view of it. */
const cmpbep_node *cmpbep_eval_operand_view(const cmpbep_shader *shader, uint32_t index);
cmpbep_node *cmpbep_eval_store_lanes(cmpbep_shader *shader, const cmpbep_node *node, uint64_t bytes,
                                     const uint8_t *lanes);

#endif
