/* What the IR core's files share. No locks: a shader's IR belongs to the
 * thread compiling it. */
#ifndef ZUNO_CMPBE_IR_PRIV_H
#define ZUNO_CMPBE_IR_PRIV_H

#include "cmpbe/ir/zuno_cmpbe_ir.h"

#define CMPBEP_POSITION_STEP (1ull << 32)

static inline cmpbep_node *cmpbep_edge_value(const cmpbep_graph_edge *e) { return cmpbep_edge_from(e); }
static inline cmpbep_node *cmpbep_edge_user(const cmpbep_graph_edge *e) { return cmpbep_edge_to(e); }
static inline cmpbep_pool *cmpbep_function_arena(const cmpbep_function *f) { return f->nodes->arena; }

/* The control flow changed: no dominance result of the function holds. */
static inline void cmpbep_function_cfg_changed(cmpbep_function *f)
{
    f->dominance_valid = 0;
    f->dominators_valid = 0;
    f->postdominators_valid = 0;
}

/* Block list primitives: link at the head or tail, after or before a
 * neighbour, unlink; each keeps the block's node count. */
void cmpbep_block_list_unlink(cmpbep_node *node);
void cmpbep_block_list_append(cmpbep_block *block, cmpbep_node *node);
/* Unused-list primitives. */
void cmpbep_unused_push_front(cmpbep_function *function, cmpbep_node *node);
void cmpbep_unused_unlink(cmpbep_function *function, cmpbep_node *node);
/* The same-block user (not PHI, not GRAPH_BOUNDARY) or dependent with the
 * lowest position, or null. */
cmpbep_node *cmpbep_node_earliest_successor(const cmpbep_node *node);
/* The same-block operand (not PHI) or dependency with the highest
 * position, or null. */
cmpbep_node *cmpbep_node_latest_predecessor(const cmpbep_node *node);
/* Moves the node before its earliest same-block user or dependent when that
 * one stands before it. */
void cmpbep_node_fix_before_successors(cmpbep_node *node);
/* Moves the node after its latest same-block operand or dependency when
 * that one stands after it. */
void cmpbep_node_fix_after_predecessors(cmpbep_node *node);
/* ADDR_OF, BUFFER_OF, OFFSET_OF and SPV_SAMPLER_ADDR_OF_IMAGESAMPLER: the
 * nodes whose value is a symbol's. */
static inline int cmpbep_op_is_symbol_reference(cmpbe_op op)
{
    return op == CMPBE_OP_ADDR_OF || op == CMPBE_OP_BUFFER_OF || op == CMPBE_OP_OFFSET_OF ||
           op == CMPBE_OP_SPV_SAMPLER_ADDR_OF_IMAGESAMPLER;
}

/* The simplify step every creator ends with: when the shader's stage asks
 * for it, the node the simplifier gives for the complete node, with the
 * module's builder flag set meanwhile; null when the simplifier fails (the
 * flag then stays set: the compile is abandoned). */
cmpbep_node *cmpbep_node_simplify_step(cmpbep_shader *shader, cmpbep_node *node);
/* Whether the node builders simplify what they make (the stage flags and
 * the parser's switch as cmpbep_node_simplify_step reads them). */
static inline int cmpbep_builders_simplify(const cmpbep_shader *shader)
{
    return !shader->no_simplify &&
           (shader->ir_stage_flags & (CMPBEP_IR_AFTER_EXPAND | CMPBEP_IR_AFTER_LEGALIZE_SWIZZLE)) == CMPBEP_IR_AFTER_EXPAND;
}
/* The builders' simplification of an existing value, under the builder
 * marker as cmpbep_node_simplify_step runs it for a node just made. */
cmpbep_node *cmpbep_node_simplify_value(cmpbep_shader *shader, cmpbep_node *value);
/* A node of the op with the operands attached as 0, 1, ..., before the
 * simplify step; null for a null operand or one of another function
 * (nothing made) or on out of memory. */
cmpbep_node *cmpbep_node_new_with_operands(cmpbep_block *block, cmpbe_op op, cmpbe_type type, uint32_t count,
                                           cmpbep_node *const *operands);
/* A {next, node} cell at the front of `*head`; 0 on out of memory. */
int cmpbep_node_cell_push(cmpbep_pool *arena, cmpbep_node_cell **head, cmpbep_node *node);
/* Puts a saved entry of the key back in place (none: removes the key),
 * without allocating, so a failed rewrite can always be undone. */
void cmpbep_meta_restore(cmpbep_meta_dict *dict, const char *key, const cmpbep_meta_entry *saved);

#endif
