/* Function copy: a block and everything it dominates copied into another
 * function (the inliner's tool), and whole-function clones within a module
 * (the variant passes' tool). The copy is structural: every node is made
 * again with its op, type, flags and attributes, operands and ordering
 * dependencies are re-pointed through an old-to-new map, and control flow
 * is rebuilt with the same terminator kinds and edge attributes. Lists keep
 * their order (PHI inputs, dependencies, kept nodes), so a clone prints as
 * its source does. */
#include "cmpbe/ir/src/zuno_cmpbe_ir_priv.h"

namespace {

/* Where the copies are recorded: blocks always in the dictionary; nodes
 * there too, or, when a whole function is cloned, in each source node's
 * scratch slot under a mark of the source's node graph (no hashing on the
 * hot path). */
struct cmpbepp_copies {
    cutils_ptrdict *map;
    uint32_t mark; /* CMPBEP_GRAPH_MARK_NONE: nodes in the dictionary */
    /* A copy within the function (the loop unroller's): only these blocks
     * are copied, and a value without a copy, made outside them, is used
     * as it is. Null for copies into another function. */
    const cmpbep_ptrset *region;
};

void *cmpbepp_lookup_any(const cutils_ptrdict *map, const void *from)
{
    void *to = nullptr;
    if (!from || cutils_ptrdict_lookup(map, (uintptr_t)from, &to) != 0)
        return nullptr;
    return to;
}

cmpbep_block *cmpbepp_block_copy(const cmpbepp_copies *c, const cmpbep_block *from)
{
    return static_cast<cmpbep_block *>(cmpbepp_lookup_any(c->map, from));
}

cmpbep_node *cmpbepp_node_copy(const cmpbepp_copies *c, const cmpbep_node *from)
{
    if (c->mark == CMPBEP_GRAPH_MARK_NONE)
        return static_cast<cmpbep_node *>(cmpbepp_lookup_any(c->map, from));
    if (!from || !cmpbep_graph_has_mark(&from->hdr, c->mark))
        return c->region ? const_cast<cmpbep_node *>(from) : nullptr;
    return reinterpret_cast<cmpbep_node *>((uintptr_t)from->scratch[0]);
}

int cmpbepp_record_block(cmpbepp_copies *c, const cmpbep_block *from, cmpbep_block *to)
{
    return cutils_ptrdict_insert(c->map, (uintptr_t)from, to) == 0;
}

int cmpbepp_record_node(cmpbepp_copies *c, cmpbep_node *from, cmpbep_node *to)
{
    if (c->mark == CMPBEP_GRAPH_MARK_NONE)
        return cutils_ptrdict_insert(c->map, (uintptr_t)from, to) == 0;
    cmpbep_graph_set_mark(&from->hdr, c->mark);
    from->scratch[0] = (uint64_t)(uintptr_t)to;
    return 1;
}

/* The edge before `e` in the in-list whose head is `head`, through the
 * link that points at `e`; null for the first. */
cmpbep_graph_edge *cmpbepp_prev_in(cmpbep_graph_edge *e, cmpbep_graph_edge *const *head)
{
    if (e->pprev_to == head)
        return nullptr;
    return reinterpret_cast<cmpbep_graph_edge *>(reinterpret_cast<char *>(e->pprev_to) -
                                                 offsetof(cmpbep_graph_edge, next_to));
}

cmpbep_graph_edge *cmpbepp_last_in(cmpbep_graph_edge *head)
{
    while (head && head->next_to)
        head = head->next_to;
    return head;
}

/* The copy's operands (a PHI's inputs come later), then its ordering
 * dependencies, each from the copy of q's and oldest first, so both lists
 * keep q's order. */
int cmpbepp_copy_edges(const cmpbepp_copies *c, cmpbep_function *target, cmpbep_node *q, cmpbep_node *copy)
{
    cmpbep_graph_edge *operands = q->op == CMPBE_OP_PHI ? nullptr : q->operands;
    for (cmpbep_graph_edge *e = cmpbepp_last_in(operands); e; e = cmpbepp_prev_in(e, &q->operands)) {
        cmpbep_node *value = cmpbepp_node_copy(c, cmpbep_edge_from(e));
        if (!value || !cmpbep_node_set_operand(copy, cmpbep_node_edge_of(e)->index, value))
            return 0;
    }
    for (cmpbep_graph_edge *e = cmpbepp_last_in(q->dependencies); e; e = cmpbepp_prev_in(e, &q->dependencies)) {
        cmpbep_node *earlier = cmpbepp_node_copy(c, cmpbep_edge_from(e));
        if (!earlier || !cmpbep_node_add_dependency(target, earlier, copy))
            return 0;
    }
    return 1;
}

/* One node of B copied into B' (PHIs empty: their inputs come last). */
cmpbep_node *cmpbepp_copy_node(cmpbep_shader *shader, cmpbep_block *to, cmpbep_node *q, int drop_parameters)
{
    cmpbep_function *target = to->function;
    if (q->op == CMPBE_OP_PHI)
        return cmpbep_node_new_phi(shader, to, q->type);
    if (q->op == CMPBE_OP_GETPARAM && drop_parameters)
        return cmpbep_node_new_op0(shader, to, CMPBE_OP_UNDEF, q->type);
    if (q->op == CMPBE_OP_GETPARAM && (uint32_t)q->attrs.value >= target->param_count)
        return nullptr; /* the target has no such parameter */
    cmpbep_node *copy = cmpbep_node_new(to, q->op, q->type);
    if (!copy)
        return nullptr;
    copy->flags |= q->flags & 0x1fffeu; /* flag bits 1..16; the pinned bit comes with the place */
    copy->attrs = q->attrs;
    switch (q->op) {
    case CMPBE_OP_GETPARAM:
        target->getparams[q->attrs.value] = copy;
        break;
    case CMPBE_OP_ALLOCA:
        if (!cmpbep_ptrset_insert(&target->allocas, copy))
            return nullptr;
        break;
    case CMPBE_OP_CALL:
        if (q->attrs.callee)
            q->attrs.callee->call_count++; /* freeing the copy gives it back */
        break;
    default:
        break;
    }
    return copy;
}

/* A cell list of B (kept nodes, preallocated definitions) for B', in order. */
int cmpbepp_copy_cells(cmpbep_pool *arena, const cmpbepp_copies *c, const cmpbep_node_cell *from,
                       cmpbep_node_cell **to)
{
    for (; from; from = from->next) {
        cmpbep_node_cell *cell = static_cast<cmpbep_node_cell *>(cmpbep_pool_alloc(arena, sizeof(cmpbep_node_cell)));
        if (!cell || !(cell->node = cmpbepp_node_copy(c, from->node)))
            return 0;
        *to = cell;
        to = &cell->next;
    }
    return 1;
}

/* B into B' of the target, every node in B's order. */
int cmpbepp_copy_block(cmpbep_shader *shader, cmpbepp_copies *c, cmpbep_function *target, cmpbep_block *b,
                       int drop_parameters)
{
    cmpbep_block *copy = cmpbep_block_new(shader, target);
    if (!copy || !cmpbepp_record_block(c, b, copy))
        return 0;
    cmpbep_node_iter nodes;
    cmpbep_block_nodes_iter_init_live(b, &nodes);
    while (cmpbep_node *q = cmpbep_block_nodes_iter_next(&nodes)) {
        cmpbep_node *n = cmpbepp_copy_node(shader, copy, q, drop_parameters);
        if (!n || !cmpbepp_record_node(c, q, n))
            return 0;
        if (n->op != q->op) /* a dropped parameter */
            continue;
        if (!cmpbepp_copy_edges(c, target, q, n))
            return 0;
        if (cmpbep_node_is_pinned(q))
            cmpbep_node_schedule_in_block(n, copy);
    }
    if (!c->region)
        copy->postorder_number = b->postorder_number;
    for (uint32_t i = 0; i < 2; ++i)
        if (b->markers[i] && !(copy->markers[i] = cmpbepp_node_copy(c, b->markers[i])))
            return 0;
    copy->last_side_effect = cmpbepp_node_copy(c, b->last_side_effect);
    cmpbep_pool *arena = cmpbep_function_arena(target);
    return cmpbepp_copy_cells(arena, c, b->keep_alive, &copy->keep_alive) &&
           cmpbepp_copy_cells(arena, c, b->preallocated_defs, &copy->preallocated_defs);
}

/* Pre-order over the dominator tree, with an explicit stack (trees from IR
 * text can be deep): a block is copied after the block dominating it, so
 * every operand that is no PHI input has its copy when needed. */
int cmpbepp_copy_tree(cmpbep_shader *shader, cmpbepp_copies *c, cmpbep_ptrset *children, cmpbep_function *target,
                      cmpbep_block *start, int drop_parameters)
{
    struct frame {
        frame *next;
        cmpbep_block *block;
    };
    cmpbep_pool frames;
    if (!cmpbep_pool_init(&frames, 0, cmpbep_pool_get_allocator(shader->arena)))
        return 0;
    frame *top = static_cast<frame *>(cmpbep_pool_alloc(&frames, sizeof(frame)));
    if (top)
        *top = {nullptr, start};
    int ok = top != nullptr;
    while (ok && top) {
        cmpbep_block *b = top->block;
        top = top->next;
        ok = cmpbepp_copy_block(shader, c, target, b, drop_parameters);
        if (!ok || b->postorder_number < 0)
            continue;
        /* Children go on the stack last first, so they are copied in the
         * set's order. */
        cmpbep_ptrset_iter it;
        cmpbep_ptrset_iter_init_reverse(&it, &children[b->postorder_number]);
        while (cmpbep_block *child = static_cast<cmpbep_block *>(cmpbep_ptrset_iter_next_reverse(&it))) {
            if (c->region && !cmpbep_ptrset_contains(c->region, child))
                continue;
            frame *f = static_cast<frame *>(cmpbep_pool_alloc(&frames, sizeof(frame)));
            if (!f) {
                ok = 0;
                break;
            }
            *f = {top, child};
            top = f;
        }
    }
    cmpbep_pool_free_all(&frames);
    return ok;
}

/* The copy of block s's terminator: the same kind, value and targets. */
int cmpbepp_copy_terminator(cmpbep_shader *shader, const cmpbepp_copies *c, cmpbep_block *s, cmpbep_block *copy)
{
    const uint32_t kind = s->term_kind;
    cmpbep_node *value = cmpbep_block_terminator_value(s);
    cmpbep_node *value_copy = cmpbepp_node_copy(c, value);
    if (value && !value_copy)
        return 0;
    switch (kind) {
    case CMPBE_TERM_KIND_BRD:
    case CMPBE_TERM_KIND_BRND:
    case CMPBE_TERM_KIND_BRNDOUT:
    case CMPBE_TERM_KIND_BRNDOUT_BLEND:
    case CMPBE_TERM_KIND_JUMP: {
        cmpbep_block *targets[2] = {};
        uint32_t count = 0;
        for (cmpbep_graph_edge *e = s->succs; e; e = e->next_from, ++count) {
            const uint32_t attribute = reinterpret_cast<cmpbep_cf_edge *>(e)->attribute ? 1u : 0u;
            if (count == 2 || targets[attribute] ||
                !(targets[attribute] = cmpbepp_block_copy(c, cmpbep_cf_edge_to(e))))
                return 0;
        }
        if (count == 2)
            return cmpbep_block_set_terminator(shader, copy, kind, value_copy, targets[1], targets[0]) != nullptr;
        /* One successor: only a plain jump has that shape. */
        return count == 1 && kind == CMPBE_TERM_KIND_JUMP && !value && targets[0] &&
               cmpbep_block_set_terminator(shader, copy, kind, nullptr, targets[0], nullptr) != nullptr;
    }
    case CMPBE_TERM_KIND_EXIT:
        return cmpbep_block_set_terminator(shader, copy, kind, value_copy, nullptr, nullptr) != nullptr;
    default:
        return 1; /* unfinished (kind 0) or not a block terminator: left without one */
    }
}

/* The inputs of PHI b for its copy, oldest first so the copy keeps b's
 * input order. */
int cmpbepp_copy_phi_inputs(cmpbep_shader *shader, const cmpbepp_copies *c, cmpbep_block *block, cmpbep_node *b)
{
    cmpbep_block *block_copy = cmpbepp_block_copy(c, block);
    cmpbep_node *copy = cmpbepp_node_copy(c, b);
    if (!block_copy || !copy)
        return 0;
    for (cmpbep_graph_edge *e = cmpbepp_last_in(b->operands); e; e = cmpbepp_prev_in(e, &b->operands)) {
        const cmpbep_cf_edge *pred = cmpbep_node_edge_of(e)->pred;
        cmpbep_node *value = cmpbepp_node_copy(c, cmpbep_edge_from(e));
        cmpbep_block *pred_copy = pred ? cmpbepp_block_copy(c, cmpbep_cf_edge_from(&pred->hdr)) : nullptr;
        if (!value || !pred_copy || !cmpbep_node_add_phi_input(shader, block_copy, copy, value, pred_copy))
            return 0;
    }
    return 1;
}

/* Control flow and PHI inputs of F's copy, once every block is copied. */
int cmpbepp_finish_clone(cmpbep_shader *shader, const cmpbepp_copies *c, cmpbep_function *source)
{
    cmpbep_block_iter blocks;
    cmpbep_block_iter_begin(source, &blocks);
    while (cmpbep_block *s = cmpbep_block_iter_next(&blocks)) {
        cmpbep_block *copy = cmpbepp_block_copy(c, s);
        if (!copy || !cmpbepp_copy_terminator(shader, c, s, copy))
            return 0;
    }
    cmpbep_block_iter_begin(source, &blocks);
    while (cmpbep_block *s = cmpbep_block_iter_next(&blocks)) {
        cmpbep_node_iter nodes;
        cmpbep_block_nodes_iter_init_live(s, &nodes);
        while (cmpbep_node *q = cmpbep_block_nodes_iter_next(&nodes)) {
            if (q->op != CMPBE_OP_PHI)
                break; /* PHIs stand first */
            if (!cmpbepp_copy_phi_inputs(shader, c, s, q))
                return 0;
        }
    }
    return 1;
}

} // namespace

int cmpbep_function_copy_blocks(cmpbep_shader *shader, cutils_ptrdict *map, cmpbep_ptrset *children,
                                cmpbep_function *target, cmpbep_block *start, int drop_parameters)
{
    cmpbepp_copies c = {map, CMPBEP_GRAPH_MARK_NONE, nullptr};
    return cmpbepp_copy_tree(shader, &c, children, target, start, drop_parameters);
}

int cmpbep_function_copy_region(cmpbep_shader *shader, cutils_ptrdict *blocks, uint32_t node_mark,
                                cmpbep_ptrset *children, const cmpbep_ptrset *region, cmpbep_block *start)
{
    cmpbepp_copies c = {blocks, node_mark, region};
    return cmpbepp_copy_tree(shader, &c, children, start->function, start, 0);
}

int cmpbep_function_copy_control(cmpbep_shader *shader, cutils_ptrdict *map, cmpbep_function *source)
{
    cmpbepp_copies c = {map, CMPBEP_GRAPH_MARK_NONE, nullptr};
    return cmpbepp_finish_clone(shader, &c, source);
}

cmpbep_function *cmpbep_function_clone(cmpbep_shader *shader, const char *name, cmpbep_function *source)
{
    /* The block map and the dominator-tree children live in a scratch
     * arena: a clone leaves in the compile arena only the function it made. */
    cmpbep_pool scratch;
    if (!cmpbep_pool_init(&scratch, 0, cmpbep_pool_get_allocator(shader->arena)))
        return nullptr;
    cutils_ptrdict map;
    cutils_ptrdict_init(&map, &scratch, cmpbep_pool_alloc_cb, nullptr);
    cmpbepp_copies c = {&map, cmpbep_graph_new_mark(source->nodes), nullptr};
    cmpbep_function *copy = nullptr;
    cmpbep_ptrset *children = nullptr;
    /* A function with unreachable blocks has no current analysis and fails
     * here, before anything is made. */
    cmpbep_block *entry = source->cfg->entry;
    if (entry && cmpbep_function_renumber(shader->arena, source))
        children = cmpbep_cfg_dominator_children(&scratch, source->cfg);
    if (children || !entry) /* a function without blocks copies as one */
        copy = cmpbep_function_new(shader, source->result_count, source->result_types, name, source->entry_point,
                                   source->param_count, source->param_types);
    int ok = copy != nullptr;
    if (ok) {
        copy->no_inline = source->no_inline;
        copy->metadata = cmpbep_meta_dict_copy(shader->arena, source->metadata);
        ok = copy->metadata && (!entry || (cmpbepp_copy_tree(shader, &c, children, copy, entry, 0) &&
                                           cmpbepp_finish_clone(shader, &c, source)));
        /* A failed copy gives back what its CALL nodes counted. */
        if (!ok)
            cmpbep_function_free_nodes(copy);
    }
    if (c.mark != CMPBEP_GRAPH_MARK_NONE)
        cmpbep_graph_release_mark(source->nodes, c.mark);
    cmpbep_pool_free_all(&scratch);
    if (!ok)
        return nullptr;
    cmpbep_ir_verify_step(copy, "function clone");
    return copy;
}
