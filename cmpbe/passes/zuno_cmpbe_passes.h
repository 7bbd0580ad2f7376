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
/* Deletes the block from the CFG with its nodes, its terminator and the
 * PHI inputs its edges carried. */
void cmpbep_block_delete_with_nodes(cmpbep_cfg *cfg, cmpbep_block *b);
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

/* ---- Ordering dependencies ---------------------------------------------------------------------------- */

/* An address as base + index + constant offset (lane 0's raw bits): ADD(p,
 * k) is (p, none, k), ADD(p, ADD(x, k)) is (p, x, k), ADD(p, x) is (p, x,
 * 0), anything else (address, none, 0). */
struct cmpbep_address_parts {
    cmpbep_node *base;
    cmpbep_node *index; /* or null */
    uint64_t offset;
};

enum : uint32_t {
    CMPBEP_CONTROL_DEP_FULL = 0,  /* minimal edges between conflicting nodes */
    CMPBEP_CONTROL_DEP_CHAIN = 1, /* every ordered node after the one before */
};

struct cmpbep_control_dep_item {
    cmpbep_node *node;
    uint32_t covered;
};

/* The calculation over one block: offer its ordered nodes in block order. */
struct cmpbep_control_dep_state {
    cmpbep_pool *arena;
    cmpbep_shader *shader;
    cmpbep_function *function;
    uint32_t mode; /* CMPBEP_CONTROL_DEP_* */
    uint32_t failed; /* a lane-0 address could not be made */
    cmpbep_node *current;
    cmpbep_node *previous;        /* chain mode */
    cmpbep_node_cell *live;       /* earlier nodes nothing later stands for yet, newest first */
    cmpbep_node_cell *free_cells;
    cmpbep_node_cell *deeper;     /* conflicting nodes found under the live ones */
    cmpbep_control_dep_item *stack; /* the predecessor walk's work list */
    uint32_t stack_size, stack_capacity;
    uint32_t seen_mark, covered_mark; /* held while one node is added */
    cutils_ptrdict scalar_addresses; /* address -> its lane-0 form, for the block */
};

/* Full mode with empty lists; memory comes from `arena`. */
void cmpbep_control_dep_init(cmpbep_control_dep_state *state, cmpbep_shader *shader, cmpbep_function *function,
                             cmpbep_pool *arena);
/* Chain mode, no previous node. */
void cmpbep_control_dep_init_chain(cmpbep_control_dep_state *state);
/* Drops the node's ordering edges and gives it the ones it needs on the
 * nodes offered before it. 1, or 0 on out of memory. */
int cmpbep_control_dep_add_node(cmpbep_control_dep_state *state, cmpbep_node *node);
/* Whether the earlier ordered node `s` must stay before the later `c`. The
 * state (may be null: no lane-0 refinement) caches lane-0 addresses. */
int cmpbep_control_dep_must_order(cmpbep_control_dep_state *state, cmpbep_node *s, cmpbep_node *c);
void cmpbep_address_decompose(cmpbep_node *address, cmpbep_address_parts *out);
/* Whether the accesses of `s` at `a` and `c` at `b` may touch the same
 * bytes; unknown sizes and equal offsets always may. */
int cmpbep_addresses_may_overlap(const cmpbep_address_parts *a, const cmpbep_node *s, const cmpbep_address_parts *b,
                                 const cmpbep_node *c);
int cmpbep_memory_accesses_conflict(cmpbep_control_dep_state *state, cmpbep_node *s, cmpbep_node *c);
int cmpbep_texel_accesses_conflict(const cmpbep_node *s, const cmpbep_node *c);
int cmpbep_tile_accesses_conflict(const cmpbep_node *s, const cmpbep_node *c);
/* Tile reads and writes, alpha test, depth emit, kills, and loads of the
 * special slots that hold fragment state. */
int cmpbep_node_touches_fragment_state(const cmpbep_node *node);
/* Lane `lane` of the value as a one-lane node, rebuilt through lane-wise
 * ops at most `depth` deep, else a SWIZZLE of the lane; null on out of
 * memory. */
cmpbep_node *cmpbep_scalarize_lane(cmpbep_shader *shader, cmpbep_node *node, uint32_t lane, uint32_t depth);

/* Moves the terminator, its value, the keep-alive list and the successor
 * edges of `from` to `to` (which has none) and the exit role with them;
 * the successors' PHIs now name `to`. 1, or 0 when a PHI input finds no
 * edge. */
int cmpbep_block_take_terminator(cmpbep_cfg *cfg, cmpbep_block *from, cmpbep_block *to);
/* Moves a non-PHI node to the end of `to`: an ordered node into its order
 * with the ordering edges the state gives it. 1, or 0 on out of memory. */
int cmpbep_node_move_into_block(cmpbep_control_dep_state *state, cmpbep_node *node, cmpbep_block *to);

/* The branch block's unconditional DISCARD or KILL (beside constants and
 * UNDEFs only) moves into `s` on s's condition (negated with `on_false`),
 * after s's side effects; a KILL of two zero operands settles the branch
 * (`*settled`, s's condition made constant). 1, or 0 on out of memory. */
int cmpbep_hoist_branch_discard(cmpbep_shader *shader, cmpbep_block *s, cmpbep_block *branch, int on_false,
                                int *settled);

/* Loop unrolling's size model. A node is uniform in the loop when its value
 * depends only on constants, symbol addresses, nodes already carrying
 * `mark` (the induction PHI, marked beforehand) and LD_UNIFORM loads from
 * a BUFFER_OF of a symbol whose "disallow_rmu" is 0 at a uniform offset;
 * any other PHI or memory operation makes it vary. Each node examined gets
 * `mark` or `varying_mark`, so it is examined once. */
int cmpbep_node_uniform_in_loop(cmpbep_node *node, uint32_t mark, uint32_t varying_mark);
/* The most nodes a full unroll past three copies may make. */
#define CMPBEP_UNROLL_MAX_NODES 65536u
enum : uint32_t {
    CMPBEP_UNROLL_SKIP = 0,
    CMPBEP_UNROLL_FULL = 1,          /* t + 1 copies */
    CMPBEP_UNROLL_BY_TWO = 2,        /* two copies round the loop */
    CMPBEP_UNROLL_BY_TWO_PEELED = 3, /* two copies and the last round after them */
};
/* The unroll decision for a loop of j nodes, ak of them uniform loads and o
 * other uniform values, whose back edge is taken t times; whether it has a
 * single exiting block, whether that is its latch and whether the latch is
 * a small counted one. In single precision on every build (the i386 build
 * does its float arithmetic in SSE2), so both decide alike. */
uint32_t cmpbep_unroll_decide(uint32_t j, uint32_t ak, uint32_t o, uint32_t t, int has_exiting, int exiting_is_latch,
                              int latch_counted);

/* The module's "max_nodes_in_bb" (1024 when absent), at least 1: a limit
 * of 0 or below would let no block or chunk fit. */
uint32_t cmpbep_max_nodes_in_bb(const cmpbep_module *module);

#endif
