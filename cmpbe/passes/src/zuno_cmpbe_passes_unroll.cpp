/* Loop unrolling: innermost loops whose number of rounds is known at
 * compile time are copied out, completely when the copies are expected to
 * fold down to little, by two otherwise. Nothing is folded here: the copies
 * are chained and their exit tests kept or forced, and the constant_fold_blocks
 * pass that follows removes the tests and the counter arithmetic. */
#include "cmpbe/passes/zuno_cmpbe_passes.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"

namespace {

/* One loop being unrolled. */
struct cmpbepp_unroll {
    cmpbep_shader *shader;
    cmpbep_pool *arena;
    cmpbep_function *function;
    cmpbep_loop *loop;
    cmpbep_ptrset blocks;   /* the loop's blocks, header included */
    cmpbep_block *header, *pre, *latch, *exiting;
    cmpbep_ptrset *children; /* dominator-tree children by post-order number */
    cutils_ptrdict copies;   /* block -> its newest copy */
    cutils_ptrdict previous; /* U: a header PHI input -> its copy of the round before */
    cmpbep_ptrset exit_phis; /* E: PHIs of the blocks outside the loop that it jumps to */
    uint32_t node_mark;
};

/* One PHI input, taken before inputs are added to the same PHI. */
struct cmpbepp_phi_input {
    cmpbep_node *value;
    cmpbep_block *pred;
};

} // namespace

static int cmpbepp_in(const cmpbepp_unroll *u, const cmpbep_block *b) { return cmpbep_ptrset_contains(&u->blocks, b); }

static cmpbep_node *cmpbepp_newest(const cmpbepp_unroll *u, cmpbep_node *n)
{
    if (!n || !cmpbep_graph_has_mark(&n->hdr, u->node_mark))
        return n;
    return reinterpret_cast<cmpbep_node *>((uintptr_t)n->scratch[0]);
}

static cmpbep_block *cmpbepp_block_copy(const cmpbepp_unroll *u, cmpbep_block *b)
{
    void *copy = nullptr;
    return cutils_ptrdict_lookup(&u->copies, (uintptr_t)b, &copy) == 0 ? static_cast<cmpbep_block *>(copy) : nullptr;
}

/* The inputs of a PHI with their predecessor blocks, in list order. */
static cmpbepp_phi_input *cmpbepp_inputs(cmpbep_pool *arena, const cmpbep_node *phi, uint32_t *count)
{
    uint32_t n = 0;
    for (cmpbep_graph_edge *e = phi->operands; e; e = e->next_to)
        n += cmpbep_node_edge_of(e)->form == CMPBEP_EDGE_PHI_INPUT;
    cmpbepp_phi_input *in =
        static_cast<cmpbepp_phi_input *>(cmpbep_pool_alloc(arena, sizeof(cmpbepp_phi_input) * (n ? n : 1)));
    if (!in)
        return nullptr;
    n = 0;
    for (cmpbep_graph_edge *e = phi->operands; e; e = e->next_to) {
        const cmpbep_node_edge *ne = cmpbep_node_edge_of(e);
        if (ne->form != CMPBEP_EDGE_PHI_INPUT)
            continue;
        in[n++] = {cmpbep_edge_from(e), ne->pred ? cmpbep_cf_edge_from(&ne->pred->hdr) : nullptr};
    }
    *count = n;
    return in;
}

/* ---- The size model ------------------------------------------------------------------------------ */

int cmpbep_node_uniform_in_loop(cmpbep_node *node, uint32_t mark, uint32_t varying_mark)
{
    /* An explicit stack of (node, next operand); a node is decided once its
     * operands are: marked when uniform, marked varying otherwise. */
    struct frame {
        cmpbep_node *node;
        uint32_t next;
    };
    frame stack[64];
    uint32_t depth = 0;
    auto leaf = [&](cmpbep_node *n) -> int {
        /* 1 uniform, 0 varying, -1 decided by its operands. */
        if (cmpbep_graph_has_mark(&n->hdr, mark))
            return 1;
        if (cmpbep_graph_has_mark(&n->hdr, varying_mark))
            return 0;
        switch (n->op) {
        case CMPBE_OP_CONSTANT:
        case CMPBE_OP_ADDR_OF:
        case CMPBE_OP_BUFFER_OF:
        case CMPBE_OP_OFFSET_OF:
            return 1;
        case CMPBE_OP_PHI:
            return 0;
        case CMPBE_OP_LD_UNIFORM: {
            const cmpbep_node *buffer = cmpbep_node_get_operand(n, 0);
            const cmpbep_symbol *symbol =
                buffer && buffer->op == CMPBE_OP_BUFFER_OF ? static_cast<const cmpbep_symbol *>(buffer->attrs.symbol)
                                                           : nullptr;
            if (!symbol || cmpbep_meta_get_int(symbol->metadata, "disallow_rmu") != 0)
                return 0;
            return -1;
        }
        default:
            return cmpbep_node_is_memory_op(n) ? 0 : -1;
        }
    };
    auto decide = [&](cmpbep_node *n, int uniform) {
        cmpbep_graph_set_mark(&n->hdr, uniform ? mark : varying_mark);
        return uniform;
    };
    int r = leaf(node);
    if (r >= 0)
        return decide(node, r);
    stack[depth++] = {node, node->op == CMPBE_OP_LD_UNIFORM ? 1u : 0u};
    int result = 1;
    while (depth) {
        frame &f = stack[depth - 1];
        const uint32_t count = cmpbep_node_operand_count(f.node);
        if (result && f.next < count) {
            cmpbep_node *q = cmpbep_node_get_operand(f.node, f.next++);
            if (!q)
                continue;
            r = leaf(q);
            if (r == 0)
                result = 0;
            else if (r < 0) {
                if (depth == sizeof(stack) / sizeof(stack[0])) {
                    result = 0; /* deeper than the model looks: counted as varying */
                    continue;
                }
                stack[depth++] = {q, q->op == CMPBE_OP_LD_UNIFORM ? 1u : 0u};
            } else
                decide(q, 1);
            continue;
        }
        /* Decided: uniform when every operand was. A varying operand makes
         * every node on the stack varying. */
        decide(f.node, result);
        --depth;
    }
    return decide(node, result);
}

uint32_t cmpbep_unroll_decide(uint32_t j, uint32_t ak, uint32_t o, uint32_t t, int has_exiting, int exiting_is_latch,
                              int latch_counted)
{
    if (t <= 2)
        return CMPBEP_UNROLL_FULL;
    const float q1 = (float)ak / (float)j;
    const float q2 = (float)((uint64_t)o * o) / (float)((uint64_t)j * j);
    const float l = (float)(1.0 - (double)q1 - (double)q2);
    /* A body of uniform values alone (L = 0) passes the model at any count:
     * the copies made are bounded too, or a loop of a hundred million
     * rounds would exhaust the compile. */
    if (l * (float)((uint64_t)t + 1) <= 8.0f && (float)j * l <= 68.0f &&
        ((uint64_t)t + 1) * j <= CMPBEP_UNROLL_MAX_NODES)
        return CMPBEP_UNROLL_FULL;
    if (t == 3 || !has_exiting)
        return CMPBEP_UNROLL_SKIP;
    if (latch_counted && exiting_is_latch && j <= 340)
        return (t + 1) & 1 ? CMPBEP_UNROLL_BY_TWO_PEELED : CMPBEP_UNROLL_BY_TWO;
    /* Two copies leave only where the exit test stays: at the latch of the
     * second, which needs an even number of rounds, or elsewhere in the
     * first, which needs an odd number. */
    const int rounds_fit = exiting_is_latch ? (t & 1) != 0 : (t & 1) == 0;
    if (!rounds_fit || (float)j * l > 68.0f)
        return CMPBEP_UNROLL_SKIP;
    return CMPBEP_UNROLL_BY_TWO;
}

/* The counts of the size model over the loop's nodes, the header first. */
static int cmpbepp_measure(cmpbepp_unroll *u, cmpbep_node *phi, uint32_t *j, uint32_t *ak, uint32_t *o)
{
    cmpbep_graph *nodes = u->function->nodes;
    const uint32_t mark = cmpbep_graph_new_mark(nodes);
    const uint32_t varying = mark == CMPBEP_GRAPH_MARK_NONE ? mark : cmpbep_graph_new_mark(nodes);
    if (varying == CMPBEP_GRAPH_MARK_NONE) {
        if (mark != CMPBEP_GRAPH_MARK_NONE)
            cmpbep_graph_release_mark(nodes, mark);
        return 0;
    }
    cmpbep_graph_set_mark(&phi->hdr, mark);
    *j = *ak = *o = 0;
    auto count = [&](cmpbep_block *b) {
        cmpbep_node_iter it;
        cmpbep_block_nodes_iter_init_live(b, &it);
        while (cmpbep_node *n = cmpbep_block_nodes_iter_next(&it)) {
            ++*j;
            if (n->op == CMPBE_OP_LD_UNIFORM)
                *ak += (uint32_t)cmpbep_node_uniform_in_loop(n, mark, varying);
            else if (!cmpbep_node_is_texture_op(n))
                *o += (uint32_t)cmpbep_node_uniform_in_loop(n, mark, varying);
        }
    };
    count(u->header);
    cmpbep_ptrset_iter it;
    cmpbep_ptrset_iter_init(&it, &u->loop->blocks);
    while (cmpbep_block *b = static_cast<cmpbep_block *>(cmpbep_ptrset_iter_next(&it)))
        count(b);
    cmpbep_graph_release_mark(nodes, varying);
    cmpbep_graph_release_mark(nodes, mark);
    return 1;
}

/* ---- Copying ---------------------------------------------------------------------------------------- */

/* Copies the header and the loop blocks below it in the dominator tree. */
static int cmpbep_loop_clone_blocks(cmpbepp_unroll *u)
{
    return cmpbep_function_copy_region(u->shader, &u->copies, u->node_mark, u->children, &u->blocks, u->header);
}

/* Where a copied edge leads: the header's copy goes on to `next`, other
 * loop blocks to their copies, blocks outside stay. */
static cmpbep_block *cmpbepp_map_target(const cmpbepp_unroll *u, cmpbep_block *to, cmpbep_block *next)
{
    if (to == u->header)
        return next;
    return cmpbepp_in(u, to) ? cmpbepp_block_copy(u, to) : to;
}

/* One copy of the whole loop whose edges back to the header go to `next`,
 * with its terminators and PHI inputs, and the inputs its exits hand the
 * PHIs after the loop. */
static int cmpbep_loop_copy_iteration(cmpbepp_unroll *u, cmpbep_block *next)
{
    if (!cmpbep_loop_clone_blocks(u))
        return 0;
    cmpbep_ptrset_iter it;
    cmpbep_ptrset_iter_init(&it, &u->blocks);
    while (cmpbep_block *b = static_cast<cmpbep_block *>(cmpbep_ptrset_iter_next(&it))) {
        cmpbep_block *copy = cmpbepp_block_copy(u, b);
        if (!copy)
            return 0;
        cmpbep_block *targets[2] = {};
        uint32_t count = 0;
        for (cmpbep_graph_edge *e = b->succs; e && count < 2; e = e->next_from, ++count) {
            const uint32_t attribute = reinterpret_cast<cmpbep_cf_edge *>(e)->attribute ? 1u : 0u;
            if (!(targets[attribute] = cmpbepp_map_target(u, cmpbep_cf_edge_to(e), next)))
                return 0;
        }
        cmpbep_node *value = cmpbepp_newest(u, cmpbep_block_terminator_value(b));
        if (count == 2 ? !cmpbep_block_set_terminator(u->shader, copy, b->term_kind, value, targets[1], targets[0])
                       : !cmpbep_block_set_terminator(u->shader, copy, CMPBE_TERM_KIND_JUMP, nullptr, targets[0],
                                                      nullptr))
            return 0;
    }
    /* PHI inputs of the copies (the header's are the caller's), then those
     * the copies hand the blocks after the loop. */
    cmpbep_ptrset_iter_init(&it, &u->blocks);
    while (cmpbep_block *b = static_cast<cmpbep_block *>(cmpbep_ptrset_iter_next(&it))) {
        if (b == u->header)
            continue;
        cmpbep_block *copy = cmpbepp_block_copy(u, b);
        for (cmpbep_node_cell *c = b->phis; c; c = c->next) {
            uint32_t n = 0;
            cmpbepp_phi_input *in = cmpbepp_inputs(u->arena, c->node, &n);
            if (!in)
                return 0;
            for (uint32_t i = 0; i < n; ++i) {
                cmpbep_block *pred = in[i].pred && cmpbepp_in(u, in[i].pred) ? cmpbepp_block_copy(u, in[i].pred)
                                                                             : in[i].pred;
                if (!cmpbep_node_add_phi_input(u->shader, copy, cmpbepp_newest(u, c->node),
                                               cmpbepp_newest(u, in[i].value), pred))
                    return 0;
            }
        }
    }
    cmpbep_ptrset_iter_init(&it, &u->exit_phis);
    while (cmpbep_node *phi = static_cast<cmpbep_node *>(cmpbep_ptrset_iter_next(&it))) {
        uint32_t n = 0;
        cmpbepp_phi_input *in = cmpbepp_inputs(u->arena, phi, &n);
        if (!in)
            return 0;
        for (uint32_t i = 0; i < n; ++i)
            if (in[i].pred && cmpbepp_in(u, in[i].pred) &&
                !cmpbep_node_add_phi_input(u->shader, phi->block, phi, cmpbepp_newest(u, in[i].value),
                                           cmpbepp_block_copy(u, in[i].pred)))
                return 0;
    }
    return 1;
}

/* U: each header PHI input's newest copy, before the next round is made. */
static int cmpbepp_fill_previous(cmpbepp_unroll *u)
{
    for (cmpbep_node_cell *c = u->header->phis; c; c = c->next)
        for (cmpbep_graph_edge *e = c->node->operands; e; e = e->next_to) {
            cmpbep_node *v = cmpbep_edge_from(e);
            if (cmpbep_node_edge_of(e)->form == CMPBEP_EDGE_PHI_INPUT &&
                cutils_ptrdict_insert(&u->previous, (uintptr_t)v, cmpbepp_newest(u, v)) != 0)
                return 0;
        }
    return 1;
}

static cmpbep_node *cmpbepp_previous(const cmpbepp_unroll *u, cmpbep_node *v)
{
    void *copy = nullptr;
    return v && cutils_ptrdict_lookup(&u->previous, (uintptr_t)v, &copy) == 0 ? static_cast<cmpbep_node *>(copy)
                                                                               : v;
}

/* Each header PHI's newest copy gets, from `pred`, the copy its input from
 * the latch had in the round before. */
static int cmpbepp_header_inputs(cmpbepp_unroll *u, cmpbep_block *pred)
{
    cmpbep_block *head = cmpbepp_block_copy(u, u->header);
    for (cmpbep_node_cell *c = u->header->phis; c; c = c->next) {
        cmpbep_node *value = cmpbepp_previous(u, cmpbep_phi_input_from(c->node, u->latch));
        if (!value || !cmpbep_node_add_phi_input(u->shader, head, cmpbepp_newest(u, c->node), value, pred))
            return 0;
    }
    return 1;
}

/* The block jumps to the function's exit, with an UNDEF for each of the
 * exit's PHIs: an edge never taken when the count is right. */
static int cmpbepp_jump_to_exit(cmpbepp_unroll *u, cmpbep_block *b)
{
    cmpbep_block *exit = u->function->cfg->exit;
    if (!cmpbep_block_set_terminator(u->shader, b, CMPBE_TERM_KIND_JUMP, nullptr, exit, nullptr))
        return 0;
    for (cmpbep_node_cell *c = exit->phis; c; c = c->next) {
        cmpbep_node *undef = cmpbep_node_new(b, CMPBE_OP_UNDEF, c->node->type);
        if (!undef || !cmpbep_node_add_phi_input(u->shader, exit, c->node, undef, b))
            return 0;
    }
    return 1;
}

/* The block's condition becomes a 32-bit constant, all bits set or none. */
static int cmpbepp_force(cmpbepp_unroll *u, cmpbep_block *b, int taken)
{
    const cmpbe_type b32 = cmpbep_type_make(CMPBEP_TYPE_KIND_BOOL, CMPBEP_SIZE_CODE_32, 1);
    const uint32_t bits = taken ? 0xffffffffu : 0u;
    cmpbep_node *c = cmpbep_node_new_const_u32(u->shader, b, b32, 1, &bits);
    return c && cmpbep_block_set_terminator_value(b, c);
}

/* The attribute of the block's edge that leaves the loop. */
static uint32_t cmpbepp_exit_attribute(const cmpbepp_unroll *u, const cmpbep_block *b)
{
    for (cmpbep_graph_edge *e = b->succs; e; e = e->next_from)
        if (!cmpbepp_in(u, cmpbep_cf_edge_to(e)))
            return reinterpret_cast<cmpbep_cf_edge *>(e)->attribute ? 1u : 0u;
    return 0;
}

/* The peeled last round of a partial unroll by two of a counted latch:
 * the second copy's test, against the limit less one, leaves one round
 * early into one more copy of the loop, whose own test then leaves.
 * `back` is the block that takes the second copy round again. */
static int cmpbepp_peel(cmpbepp_unroll *u, cmpbep_block *back)
{
    if (!cmpbepp_fill_previous(u))
        return 0;
    cmpbep_block *v = cmpbepp_block_copy(u, u->latch);
    cmpbep_node *cond = v ? cmpbep_block_terminator_value(v) : nullptr;
    cmpbep_node *limit = cond ? cmpbep_node_get_operand(cond, 1) : nullptr;
    if (!limit || limit->op != CMPBE_OP_CONSTANT)
        return 0;
    cmpbep_node *lower = cmpbep_node_new_const_int(u->shader, v, cmpbep_node_const_lane_int(limit, 0) - 1, 1,
                                                   cmpbep_type_element_size_code(limit->type));
    cmpbep_node *test = lower ? cmpbep_node_new(v, cond->op, cond->type) : nullptr;
    if (!test)
        return 0;
    test->attrs = cond->attrs;
    if (!cmpbep_node_set_operand(test, 0, cmpbep_node_get_operand(cond, 0)) ||
        !cmpbep_node_set_operand(test, 1, lower) || !cmpbep_block_set_terminator_value(v, test))
        return 0;
    cmpbep_block *d = cmpbep_block_new(u->shader, u->function);
    if (!d || !cmpbep_loop_copy_iteration(u, d))
        return 0;
    /* The adjusted test's way out now enters the peeled round. */
    cmpbep_cf_edge *out = nullptr;
    for (cmpbep_graph_edge *e = v->succs; e && !out; e = e->next_from)
        if (cmpbep_cf_edge_to(e) != back)
            out = reinterpret_cast<cmpbep_cf_edge *>(e);
    cmpbep_block *head = cmpbepp_block_copy(u, u->header);
    if (!out || !head)
        return 0;
    cmpbep_edge_remove_phi_inputs(out);
    cmpbep_graph_edge_set_end(&out->hdr, CMPBEP_GRAPH_END_TO, &head->hdr);
    if (!cmpbepp_header_inputs(u, v))
        return 0;
    /* The peeled round's test always leaves. */
    return cmpbepp_jump_to_exit(u, d) &&
           cmpbepp_force(u, cmpbepp_block_copy(u, u->latch), cmpbepp_exit_attribute(u, u->latch) == 1);
}

/* ---- One loop ---------------------------------------------------------------------------------------- */

/* The trip count t (rounds that go back to the header) and its PHI. 1 with
 * a count, 0 when the loop has none, -1 on out of memory. */
static int cmpbepp_trip_count(cmpbepp_unroll *u, uint32_t *t, cmpbep_node **phi, int *latch_counted)
{
    int32_t runs = 0;
    int64_t start = 0, end = 0;
    *latch_counted = cmpbep_loop_match_counted_latch(u->loop, u->latch, phi, &start, &end) && end - start >= 2;
    if (cmpbep_loop_header_trip_count(u->loop, phi, &runs)) {
        if (runs < 2)
            return 0;
        *t = (uint32_t)runs - 1;
        return 1;
    }
    if (*latch_counted) {
        *t = (uint32_t)(end - start - 1);
        return 1;
    }
    if (!cmpbep_loop_simulate_trip_count(u->shader, u->arena, u->loop, t, phi))
        return -1;
    return *phi && *t != 0 && *t != 0xffffffffu ? 1 : 0;
}

static int cmpbepp_unroll_loop(cmpbepp_unroll *u, uint32_t shape, uint32_t t)
{
    cmpbep_function *f = u->function;
    /* Loop-closed form and the exit block's values through its PHIs, so
     * that new ways into the blocks after the loop keep every use
     * dominated. */
    if (!cmpbep_loop_close_ssa(u->shader, u->loop, u->arena) ||
        !cmpbep_exit_route_outside_values(u->shader, f, u->arena))
        return 0;
    cmpbep_function_domtree_invalidate(f);
    f->dominance_valid = 0;
    if (!cmpbep_function_renumber(u->shader->arena, f) || !(u->children = cmpbep_cfg_dominator_children(u->arena, f->cfg)))
        return 0;
    cmpbep_ptrset_init(&u->exit_phis, u->arena);
    cmpbep_ptrset_iter it;
    cmpbep_ptrset_iter_init(&it, &u->blocks);
    while (cmpbep_block *b = static_cast<cmpbep_block *>(cmpbep_ptrset_iter_next(&it)))
        for (cmpbep_graph_edge *e = b->succs; e; e = e->next_from)
            if (!cmpbepp_in(u, cmpbep_cf_edge_to(e)))
                for (cmpbep_node_cell *c = cmpbep_cf_edge_to(e)->phis; c; c = c->next)
                    if (!cmpbep_ptrset_insert(&u->exit_phis, c->node))
                        return 0;
    cutils_ptrdict_init(&u->copies, u->arena, cmpbep_pool_alloc_cb, nullptr);
    cutils_ptrdict_init(&u->previous, u->arena, cmpbep_pool_alloc_cb, nullptr);

    const uint32_t n = shape == CMPBEP_UNROLL_FULL ? t + 1 : 2;
    /* The header PHIs' first inputs, from the preheader. */
    uint32_t phi_count = 0;
    for (cmpbep_node_cell *c = u->header->phis; c; c = c->next)
        ++phi_count;
    cmpbep_node **initial =
        static_cast<cmpbep_node **>(cmpbep_pool_alloc(u->arena, sizeof(cmpbep_node *) * (phi_count ? phi_count : 1)));
    cmpbep_node **first_copies =
        static_cast<cmpbep_node **>(cmpbep_pool_alloc(u->arena, sizeof(cmpbep_node *) * (phi_count ? phi_count : 1)));
    if (!initial || !first_copies)
        return 0;
    uint32_t i = 0;
    for (cmpbep_node_cell *c = u->header->phis; c; c = c->next)
        if (!(initial[i++] = cmpbep_phi_input_from(c->node, u->pre)))
            return 0;
    cmpbep_block *before = nullptr;
    cmpbep_block *first_head = nullptr;
    for (uint32_t k = 0; k < n; ++k) {
        if (!cmpbepp_fill_previous(u))
            return 0;
        cmpbep_block *next = cmpbep_block_new(u->shader, f);
        if (!next || !cmpbep_loop_copy_iteration(u, next))
            return 0;
        cmpbep_block *head = cmpbepp_block_copy(u, u->header);
        if (k == 0) {
            first_head = head;
            cmpbep_cf_edge *in = cmpbep_block_find_edge(u->pre, u->header);
            if (!in)
                return 0;
            cmpbep_edge_remove_phi_inputs(in);
            cmpbep_graph_edge_set_end(&in->hdr, CMPBEP_GRAPH_END_TO, &head->hdr);
            i = 0;
            for (cmpbep_node_cell *c = u->header->phis; c; c = c->next, ++i) {
                first_copies[i] = cmpbepp_newest(u, c->node);
                if (!cmpbep_node_add_phi_input(u->shader, head, first_copies[i], initial[i], u->pre))
                    return 0;
            }
        } else {
            if (!cmpbep_block_set_terminator(u->shader, before, CMPBE_TERM_KIND_JUMP, nullptr, head, nullptr) ||
                !cmpbepp_header_inputs(u, before))
                return 0;
        }
        if (shape != CMPBEP_UNROLL_FULL) {
            /* The exit test stays in one copy only; the other stays in the
             * loop. */
            const int forced = u->exiting == u->latch ? k + 1 < n : k + 1 == n;
            if (forced) {
                const cmpbep_block *not_taken = cmpbep_cf_edge_to(u->exiting->succs);
                if (!cmpbepp_force(u, cmpbepp_block_copy(u, u->exiting), !cmpbepp_in(u, not_taken)))
                    return 0;
            }
        }
        before = next;
    }
    if (shape == CMPBEP_UNROLL_FULL) {
        if (!cmpbepp_jump_to_exit(u, before))
            return 0;
    } else {
        if (!cmpbep_block_set_terminator(u->shader, before, CMPBE_TERM_KIND_JUMP, nullptr, first_head, nullptr))
            return 0;
        i = 0;
        for (cmpbep_node_cell *c = u->header->phis; c; c = c->next, ++i)
            if (!cmpbep_node_add_phi_input(u->shader, first_head, first_copies[i],
                                           cmpbepp_newest(u, cmpbep_phi_input_from(c->node, u->latch)), before))
                return 0;
    }
    if (shape == CMPBEP_UNROLL_BY_TWO_PEELED && !cmpbepp_peel(u, before))
        return 0;
    /* The source loop goes: first what it hands the blocks after it, then
     * its nodes and blocks. */
    cmpbep_ptrset_iter_init(&it, &u->blocks);
    while (cmpbep_block *b = static_cast<cmpbep_block *>(cmpbep_ptrset_iter_next(&it)))
        for (cmpbep_graph_edge *e = b->succs; e; e = e->next_from)
            if (!cmpbepp_in(u, cmpbep_cf_edge_to(e)))
                cmpbep_edge_remove_phi_inputs(reinterpret_cast<cmpbep_cf_edge *>(e));
    cmpbep_ptrset_iter_init(&it, &u->blocks);
    while (cmpbep_block *b = static_cast<cmpbep_block *>(cmpbep_ptrset_iter_next(&it)))
        cmpbep_block_delete_with_nodes(f->cfg, b);
    cmpbep_function_domtree_invalidate(f);
    f->dominance_valid = 0;
    return 1;
}

/* Whether the loop can be copied as the unroller copies: a header entered
 * from its immediate dominator and from one latch inside, plain jumps of
 * at most two ways in every block, and no node the function keeps a table
 * of (an ALLOCA or GETPARAM has one record per function). */
static int cmpbepp_select(cmpbepp_unroll *u)
{
    cmpbep_block *h = u->header;
    uint32_t preds = 0;
    for (cmpbep_graph_edge *e = h->preds; e; e = e->next_to) {
        cmpbep_block *p = cmpbep_cf_edge_from(e);
        ++preds;
        if (p == h->idom)
            u->pre = p;
        else
            u->latch = p;
    }
    if (preds != 2 || !u->pre || !u->latch || !cmpbepp_in(u, u->latch) || cmpbepp_in(u, u->pre))
        return 0;
    cmpbep_ptrset_iter it;
    cmpbep_ptrset_iter_init(&it, &u->blocks);
    while (cmpbep_block *b = static_cast<cmpbep_block *>(cmpbep_ptrset_iter_next(&it))) {
        const uint32_t succs = cmpbep_graph_list_length(b->succs, CMPBEP_GRAPH_OUT);
        if (b->term_kind != CMPBE_TERM_KIND_JUMP || succs == 0 || succs > 2 ||
            (succs == 2) != (cmpbep_block_terminator_value(b) != nullptr))
            return 0;
        for (const cmpbep_node *n = b->head; n; n = n->next)
            if (n->op == CMPBE_OP_ALLOCA || n->op == CMPBE_OP_GETPARAM)
                return 0;
    }
    u->exiting = nullptr;
    if (!cmpbep_loop_single_exiting_block(u->loop, &u->exiting))
        u->exiting = nullptr;
    return 1;
}

int cmpbep_run_loop_unroll(cmpbep_pass_context *ctx)
{
    cmpbep_shader *shader = ctx->shader;
    cmpbep_function *f = ctx->function;
    cmpbep_cfg *cfg = f->cfg;
    if (!cfg->entry || !cfg->exit || cfg->entry == cfg->exit)
        return 1;
    cmpbep_pool *arena = ctx->scratch_arena;
    /* Blocks nothing reaches have no dominators: they go first. */
    if (!cmpbep_cfg_number_postorder(cfg, shader->arena))
        return 0;
    cmpbep_block_iter blocks;
    cmpbep_block_iter_begin(f, &blocks);
    uint32_t unreached = 0;
    while (cmpbep_block *b = cmpbep_block_iter_next(&blocks))
        if (b->postorder_number < 0 && b != cfg->exit) {
            cmpbep_block_delete_with_nodes(cfg, b);
            ++unreached;
        }
    if (unreached) {
        f->dominance_valid = 0;
        cmpbep_function_domtree_invalidate(f);
    }
    if (!cmpbep_function_renumber(shader->arena, f))
        return 0;
    cmpbep_loop *root = cmpbep_function_find_loops(shader->arena, arena, f);
    if (!root)
        return 0;
    cmpbep_ptrset innermost;
    cmpbep_ptrset_init(&innermost, arena);
    if (!cmpbep_loop_collect_innermost(root, &innermost))
        return 0;
    int changed = unreached != 0;
    cmpbep_ptrset_iter loops;
    cmpbep_ptrset_iter_init(&loops, &innermost);
    while (cmpbep_loop *loop = static_cast<cmpbep_loop *>(cmpbep_ptrset_iter_next(&loops))) {
        if (!cmpbep_function_renumber(shader->arena, f) ||
            ((!f->dominators_valid || !f->postdominators_valid) && !cmpbep_function_domtree_analyze(arena, f, 1)))
            return 0;
        cmpbepp_unroll u{};
        u.shader = shader;
        u.arena = arena;
        u.function = f;
        u.loop = loop;
        u.header = loop->header;
        cmpbep_ptrset_init(&u.blocks, arena);
        if (!cmpbep_loop_collect_blocks(loop, &u.blocks))
            return 0;
        if (!cmpbepp_select(&u))
            continue;
        uint32_t t = 0;
        cmpbep_node *phi = nullptr;
        int latch_counted = 0;
        const int counted = cmpbepp_trip_count(&u, &t, &phi, &latch_counted);
        if (counted < 0)
            return 0;
        if (!counted || !phi)
            continue;
        uint32_t j = 0, ak = 0, o = 0;
        if (!cmpbepp_measure(&u, phi, &j, &ak, &o))
            return 0;
        const uint32_t shape = cmpbep_unroll_decide(j, ak, o, t, u.exiting != nullptr, u.exiting == u.latch,
                                                    latch_counted);
        if (shape == CMPBEP_UNROLL_SKIP)
            continue;
        u.node_mark = cmpbep_graph_new_mark(f->nodes);
        if (u.node_mark == CMPBEP_GRAPH_MARK_NONE)
            return 0;
        const int ok = cmpbepp_unroll_loop(&u, shape, t);
        cmpbep_graph_release_mark(f->nodes, u.node_mark);
        if (!ok)
            return 0;
        changed = 1;
    }
    if (!changed)
        return 1;
    f->dominance_valid = 0;
    cmpbep_function_domtree_invalidate(f);
    if (!cmpbep_function_renumber(shader->arena, f))
        return 0;
    cmpbep_ir_verify_step(f, "loop_unroll");
    return 1;
}
