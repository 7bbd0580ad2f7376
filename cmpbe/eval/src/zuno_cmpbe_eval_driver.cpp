/* The IR evaluator's driver and dispatcher: the walk over blocks from the
 * entry (PHI staging, then the node loop, then the terminator), the value
 * buffers behind `scratch[1]`, and the per-op dispatch whose handlers are
 * the constant folder's lane rules run on CONSTANT views of the operands'
 * values. */
#include <string.h>

#include "cmpbe/emul/zuno_cmpbe_emul.h"
#include "cmpbe/eval/zuno_cmpbe_eval.h"
#include "cmpbe/fold/zuno_cmpbe_fold.h"

namespace {

/* What one evaluation allocates once: the views, the record the folder's
 * lane store returns (a view of the dispatched node's own value) and the
 * evaluation's traversal mark. */
struct cmpbepp_eval_scratch {
    cmpbep_node views[CMPBEP_EVAL_VIEWS];
    cmpbep_node self;
    uint32_t mark;
    uint32_t operand_views; /* bit k: view k holds operand k of the dispatched node */
};

cmpbepp_eval_scratch *cmpbepp_eval_scratch_of(const cmpbep_shader *shader)
{
    return reinterpret_cast<cmpbepp_eval_scratch *>(shader->eval_views);
}

typedef cmpbep_node *(*cmpbepp_eval_handler)(cmpbep_shader *, cmpbep_node *);

/* The FMA rows: the folder's rule with each row's rounding. */
cmpbep_node *cmpbepp_eval_fma_nearest(cmpbep_shader *shader, cmpbep_node *node)
{
    return cmpbep_fold_fma(shader, node, CMPBEP_ROUND_NEAREST);
}
cmpbep_node *cmpbepp_eval_fma_down(cmpbep_shader *shader, cmpbep_node *node)
{
    return cmpbep_fold_fma(shader, node, CMPBEP_ROUND_DOWN);
}
cmpbep_node *cmpbepp_eval_fma_trunc(cmpbep_shader *shader, cmpbep_node *node)
{
    return cmpbep_fold_fma(shader, node, CMPBEP_ROUND_ZERO);
}
cmpbep_node *cmpbepp_eval_fma_up(cmpbep_shader *shader, cmpbep_node *node)
{
    return cmpbep_fold_fma(shader, node, CMPBEP_ROUND_UP);
}

enum cmpbepp_eval_kind : uint8_t { CMPBEPP_EVAL_LANES, CMPBEPP_EVAL_OWN, CMPBEPP_EVAL_NONE };

struct cmpbepp_eval_row {
    cmpbepp_eval_kind kind;
    cmpbepp_eval_handler handler;
};

const cmpbepp_eval_row cmpbepp_eval_table[CMPBEP_EVAL_LAST_OP + 1] = {
#define CMPBEP_EVAL_ROW(number, token, kind, handler) {CMPBEPP_EVAL_##kind, handler},
#include "cmpbe/eval/src/zuno_cmpbe_eval_dispatch.def"
#undef CMPBEP_EVAL_ROW
};

/* The rows are in op-number order and name the IR's own tokens. */
#define CMPBEP_EVAL_ROW(number, token, kind, handler) \
    static_assert(number == (uint32_t)CMPBE_OP_##token, "dispatch rows follow the op numbers");
#include "cmpbe/eval/src/zuno_cmpbe_eval_dispatch.def"
#undef CMPBEP_EVAL_ROW

/* A CONSTANT view of `value`'s buffer in `record`; a value without a buffer
 * in this evaluation gives a view without lane data, which every lane rule
 * declines. */
void cmpbepp_eval_set_view(cmpbep_node *record, const cmpbep_node *value, uint32_t mark)
{
    /* The records come zeroed from the arena and only these fields are
     * ever written: a view is set up in a few stores, not a clear of the
     * whole record (the evaluator sets one per operand of every node). */
    record->op = CMPBE_OP_CONSTANT;
    record->type = value->type;
    if (cmpbep_graph_has_mark(&value->hdr, mark) && cmpbep_eval_value(value)) {
        record->attrs.constant.lanes = cmpbep_eval_value(value);
        record->attrs.constant.bytes = cmpbep_type_size_bytes(value->type);
    } else {
        record->attrs.constant.lanes = nullptr;
        record->attrs.constant.bytes = 0;
    }
}

/* Whether the node has a value in the evaluation of `mark`. */
int cmpbepp_eval_has_value(const cmpbep_node *node, uint32_t mark)
{
    return node && cmpbep_graph_has_mark(&node->hdr, mark) && cmpbep_eval_value(node);
}

/* Claims the node's buffer for this evaluation: kept when the node was met
 * before in it, else a fresh zeroed one of `bytes`. 0 on out of memory. */
int cmpbepp_eval_claim(cmpbep_pool *arena, cmpbep_node *node, uint32_t mark, uint64_t bytes)
{
    if (cmpbep_graph_has_mark(&node->hdr, mark))
        return 1;
    void *buffer = cmpbep_pool_alloc(arena, bytes ? bytes : 1);
    if (!buffer)
        return 0;
    node->scratch[1] = (uint64_t)(uintptr_t)buffer;
    cmpbep_graph_set_mark(&node->hdr, mark);
    return 1;
}

/* The value a PHI takes when entered from `previous`: its first input over
 * an edge from that block; null when it has none. */
cmpbep_node *cmpbepp_eval_phi_input(const cmpbep_node *phi, const cmpbep_block *previous)
{
    for (cmpbep_graph_edge *e = phi->operands; e; e = e->next_to) {
        const cmpbep_node_edge *ne = cmpbep_node_edge_of(e);
        if (ne->form == CMPBEP_EDGE_PHI_INPUT && ne->pred && cmpbep_cf_edge_from(&ne->pred->hdr) == previous)
            return cmpbep_edge_from(e);
    }
    return nullptr;
}

/* The target of the block's first outgoing edge of that attribute. */
cmpbep_block *cmpbepp_eval_successor(const cmpbep_block *block, uint32_t attribute)
{
    for (cmpbep_graph_edge *e = block->succs; e; e = e->next_from)
        if (reinterpret_cast<const cmpbep_cf_edge *>(e)->attribute == attribute)
            return cmpbep_cf_edge_to(e);
    return nullptr;
}

enum cmpbepp_eval_step { CMPBEPP_EVAL_GO, CMPBEPP_EVAL_STOP, CMPBEPP_EVAL_DONE, CMPBEPP_EVAL_FAIL };

struct cmpbepp_eval_run {
    cmpbep_shader *shader;
    cmpbep_pool *arena;
    cmpbep_function *function;
    uint32_t mark;
    uint32_t budget;
    uint32_t max_results;
    cmpbep_node **results;
    cmpbep_eval_callback node_callback, after_callback;
    void *node_argument, *after_argument;
    cmpbep_node *views;
};

/* Stages every PHI at the block's head with its input from `previous`
 * before any commits, so PHIs reading each other see the earlier values. */
cmpbepp_eval_step cmpbepp_eval_stage_phis(cmpbepp_eval_run *run, cmpbep_block *block, const cmpbep_block *previous)
{
    for (cmpbep_node *n = block->head; n && n->op == CMPBE_OP_PHI; n = n->next) {
        const uint32_t size = cmpbep_type_size_bytes(n->type);
        if (!cmpbepp_eval_claim(run->arena, n, run->mark, 2ull * size))
            return CMPBEPP_EVAL_FAIL;
        const cmpbep_node *input = previous ? cmpbepp_eval_phi_input(n, previous) : nullptr;
        if (!cmpbepp_eval_has_value(input, run->mark))
            return CMPBEPP_EVAL_STOP;
        const uint32_t have = cmpbep_type_size_bytes(input->type);
        uint8_t *staged = cmpbep_eval_value(n) + size;
        memset(staged, 0, size);
        memcpy(staged, cmpbep_eval_value(input), have < size ? have : size);
    }
    return CMPBEPP_EVAL_GO;
}

/* RET: the returned values as result views; the run is finished. */
cmpbepp_eval_step cmpbepp_eval_ret(cmpbepp_eval_run *run, const cmpbep_node *ret)
{
    uint32_t count = run->max_results < run->function->result_count ? run->max_results : run->function->result_count;
    if (count > CMPBEP_EVAL_VIEWS)
        count = CMPBEP_EVAL_VIEWS;
    for (uint32_t i = 0; i < count; ++i) {
        const cmpbep_node *value = cmpbep_node_get_operand(ret, i);
        if (!cmpbepp_eval_has_value(value, run->mark))
            return CMPBEPP_EVAL_STOP;
    }
    for (uint32_t i = 0; i < count; ++i)
        run->results[i] = cmpbep_eval_result_view(run->shader, ret, i);
    return CMPBEPP_EVAL_DONE;
}

/* One node: the dispatcher, the driver's own ops, or the node callback. */
cmpbepp_eval_step cmpbepp_eval_one(cmpbepp_eval_run *run, cmpbep_node *n)
{
    const uint32_t size = cmpbep_type_size_bytes(n->type);
    if (!cmpbepp_eval_claim(run->arena, n, run->mark, n->op == CMPBE_OP_PHI ? 2ull * size : size))
        return CMPBEPP_EVAL_FAIL;
    if (!cmpbep_eval_node(run->shader, n)) {
        uint8_t *value = cmpbep_eval_value(n);
        switch (n->op) {
        case CMPBE_OP_RET:
            return cmpbepp_eval_ret(run, n);
        case CMPBE_OP_CONSTANT: {
            const uint64_t have = n->attrs.constant.lanes ? n->attrs.constant.bytes : 0;
            memset(value, 0, size);
            memcpy(value, n->attrs.constant.lanes, have < size ? have : size);
            break;
        }
        case CMPBE_OP_PHI:
            memcpy(value, value + size, size);
            break;
        case CMPBE_OP_UNDEF:
            memset(value, 0, size);
            break;
        default:
            if (!run->node_callback)
                return CMPBEPP_EVAL_STOP;
            const int accepted = run->node_callback(n, run->node_argument);
            run->shader->eval_views = run->views; /* a nested evaluation took the field */
            if (!accepted)
                return CMPBEPP_EVAL_STOP;
            break;
        }
    }
    if (run->after_callback) {
        const int go_on = run->after_callback(n, run->after_argument);
        run->shader->eval_views = run->views;
        if (!go_on)
            return CMPBEPP_EVAL_STOP;
    }
    return CMPBEPP_EVAL_GO;
}

cmpbepp_eval_step cmpbepp_eval_walk(cmpbepp_eval_run *run)
{
    cmpbep_block *block = run->function->cfg ? run->function->cfg->entry : nullptr;
    const cmpbep_block *previous = nullptr;
    while (block) {
        cmpbepp_eval_step step = cmpbepp_eval_stage_phis(run, block, previous);
        if (step != CMPBEPP_EVAL_GO)
            return step;
        for (cmpbep_node *n = block->head; n; n = n->next) {
            if (!run->budget)
                return CMPBEPP_EVAL_STOP;
            step = cmpbepp_eval_one(run, n);
            if (step != CMPBEPP_EVAL_GO)
                return step;
            --run->budget;
        }
        switch (block->term_kind) {
        case CMPBE_TERM_KIND_EXIT:
        case CMPBE_TERM_KIND_RETURN:
            return CMPBEPP_EVAL_DONE;
        case CMPBE_TERM_KIND_JUMP: {
            const cmpbep_node *test = block->term_holder ? cmpbep_node_get_operand(block->term_holder, 0) : nullptr;
            if (test && !cmpbepp_eval_has_value(test, run->mark))
                return CMPBEPP_EVAL_STOP;
            const uint32_t taken = test && cmpbep_type_size_bytes(test->type) && cmpbep_eval_value(test)[0];
            previous = block;
            block = cmpbepp_eval_successor(block, taken);
            break;
        }
        default:
            return CMPBEPP_EVAL_STOP;
        }
    }
    return CMPBEPP_EVAL_STOP;
}

} // namespace

int cmpbep_eval_function(cmpbep_shader *shader, cmpbep_pool *arena, cmpbep_function *function, uint32_t max_results,
                         cmpbep_node **results, uint32_t budget, uint32_t *not_finished,
                         cmpbep_eval_callback node_callback, void *node_argument,
                         cmpbep_eval_callback after_callback, void *after_argument)
{
    *not_finished = 1;
    const uint32_t mark = cmpbep_graph_new_mark(function->nodes);
    if (mark == CMPBEP_GRAPH_MARK_NONE)
        return 1; /* every traversal slot is taken: not finished, not a failure */
    cmpbepp_eval_scratch *scratch =
        static_cast<cmpbepp_eval_scratch *>(cmpbep_pool_alloc(arena, sizeof(cmpbepp_eval_scratch)));
    if (!scratch) {
        cmpbep_graph_release_mark(function->nodes, mark);
        return 0;
    }
    scratch->mark = mark;
    shader->eval_views = scratch->views;
    cmpbepp_eval_run run = {shader, arena, function, mark, budget, max_results, results,
                            node_callback, after_callback, node_argument, after_argument, scratch->views};
    const cmpbepp_eval_step step = cmpbepp_eval_walk(&run);
    cmpbep_graph_release_mark(function->nodes, mark);
    shader->eval_node = nullptr;
    if (step == CMPBEPP_EVAL_DONE)
        *not_finished = 0;
    return step != CMPBEPP_EVAL_FAIL;
}

int cmpbep_eval_op_has_handler(cmpbe_op op)
{
    return (uint32_t)op <= CMPBEP_EVAL_LAST_OP && cmpbepp_eval_table[op].kind == CMPBEPP_EVAL_LANES;
}

int cmpbep_eval_node(cmpbep_shader *shader, cmpbep_node *node)
{
    cmpbepp_eval_scratch *scratch = cmpbepp_eval_scratch_of(shader);
    if (!scratch || (uint32_t)node->op > CMPBEP_EVAL_LAST_OP)
        return 0;
    const cmpbepp_eval_row &row = cmpbepp_eval_table[node->op];
    if (row.kind != CMPBEPP_EVAL_LANES || !cmpbepp_eval_has_value(node, scratch->mark))
        return 0;
    /* One walk over the operand edges; operands past the views are not
     * read by any rule, and a node with one is declined by the rule's own
     * shape checks. */
    scratch->operand_views = 0;
    for (cmpbep_graph_edge *e = node->operands; e; e = e->next_to) {
        const cmpbep_node_edge *ne = cmpbep_node_edge_of(e);
        if (ne->form != CMPBEP_EDGE_OPERAND || ne->index >= CMPBEP_EVAL_OPERAND_VIEWS ||
            (scratch->operand_views >> ne->index & 1u))
            continue;
        cmpbepp_eval_set_view(&scratch->views[ne->index], cmpbep_edge_from(e), scratch->mark);
        scratch->operand_views |= 1u << ne->index;
    }
    shader->eval_node = node;
    const cmpbep_node *result = row.handler(shader, node);
    shader->eval_node = nullptr;
    return result == &scratch->self;
}

cmpbep_node *cmpbep_eval_result_view(cmpbep_shader *shader, const cmpbep_node *node, uint32_t i)
{
    cmpbepp_eval_scratch *scratch = cmpbepp_eval_scratch_of(shader);
    const cmpbep_node *value = cmpbep_node_get_operand(node, i);
    if (!scratch || i >= CMPBEP_EVAL_VIEWS || !cmpbepp_eval_has_value(value, scratch->mark))
        return nullptr;
    cmpbepp_eval_set_view(&scratch->views[i], value, scratch->mark);
    return &scratch->views[i];
}

const cmpbep_node *cmpbep_eval_operand_view(const cmpbep_shader *shader, uint32_t index)
{
    cmpbepp_eval_scratch *scratch = cmpbepp_eval_scratch_of(shader);
    if (index >= CMPBEP_EVAL_OPERAND_VIEWS || !(scratch->operand_views >> index & 1u))
        return nullptr;
    return &scratch->views[index];
}

cmpbep_node *cmpbep_eval_store_lanes(cmpbep_shader *shader, const cmpbep_node *node, uint64_t bytes,
                                     const uint8_t *lanes)
{
    cmpbepp_eval_scratch *scratch = cmpbepp_eval_scratch_of(shader);
    const uint32_t size = cmpbep_type_size_bytes(node->type);
    uint8_t *value = cmpbep_eval_value(node);
    memset(value, 0, size);
    memcpy(value, lanes, bytes < size ? bytes : size);
    cmpbepp_eval_set_view(&scratch->self, node, scratch->mark);
    return &scratch->self;
}
