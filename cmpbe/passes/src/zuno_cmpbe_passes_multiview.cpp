/* Multiview expansion. A vertex shader written for one view becomes one
 * that runs its body once per rendered view of the draw: reads of the view
 * index become the loop's view counter, outputs whose value depends on the
 * view become per-view arrays written by the view-dependent stores, and
 * the other outputs are written once. */
#include <string.h>

#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "compiler/qcf2/zuno_qcf2.h"

namespace {

// Both numbers are passed to cmpbep_pass_names_builtin: this one recognises the base of a
// storage-buffer address, the next one finds the reads of the view index.
constexpr uint32_t builtin_ssbo = 1;
constexpr uint32_t builtin_view_id = 22;
/* The view counters are 16-bit: no more views than bits in them. */
constexpr uint32_t max_views = 16;
// Condition word of the loop's ICMP. An unsigned compare fits because the view counter starts at 0
// and only counts up to the view count.
constexpr uint32_t compare_unsigned_less = 9;

// One-lane types of the loop's counters, masks and conditions. A view load of any other type gets
// a conversion from I16 when it is replaced.
const cmpbe_type I16 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_16, 1);
const cmpbe_type B16 = cmpbep_type_make(CMPBEP_TYPE_KIND_BOOL, CMPBEP_SIZE_CODE_16, 1);

/* A growable list of nodes on the pass's arena. */
struct node_list {
    // Must be set before the first push. It also owns the item array, so an outgrown array is
    // simply left to the arena.
    cmpbep_pool *arena = nullptr;
    cmpbep_node **items = nullptr;
    uint32_t count = 0, capacity = 0;

    // Appends in order and returns false only when the arena cannot supply a larger array.
    // Capacity goes 0, 16, 32, 64, so a push may move `items`; callers index through the list
    // rather than keep a pointer into it.
    bool push(cmpbep_node *n)
    {
        if (count == capacity) {
            const uint32_t grown = capacity ? capacity * 2 : 16;
            auto *fresh = static_cast<cmpbep_node **>(cmpbep_pool_alloc(arena, (uint64_t)grown * sizeof(*items)));
            if (!fresh)
                return false;
            // The first growth has no old array, and memcpy must not be given a null source even
            // for zero bytes.
            if (count)
                memcpy(fresh, items, count * sizeof(*items));
            items = fresh;
            capacity = grown;
        }
        items[count++] = n;
        return true;
    }
};

// Recognises a store by its op and by the address space of operand 0. The check for two operands
// matters later, when the rewrite reads the stored value as operand 1.
bool is_output_store(const cmpbep_node *n)
{
    if (n->op != CMPBE_OP_FSTORE && n->op != CMPBE_OP_SSTORE && n->op != CMPBE_OP_USTORE)
        return false;
    const cmpbep_node *address = cmpbep_node_operand_count(n) >= 2 ? cmpbep_node_get_operand(n, 0) : nullptr;
    return address && cmpbep_type_address_space(address->type) == CMPBEP_AS_ATTRIBUTE_SECONDARY;
}

/* The start of an address: operand 0 through ADDs. */
cmpbep_node *address_base(cmpbep_node *n)
{
    // The step limit bounds the walk. When it runs out, the result is still an ADD, which callers
    // treat as an address with no known base.
    for (uint32_t steps = 0; n && n->op == CMPBE_OP_ADD && steps < 1024; ++steps)
        n = cmpbep_node_get_operand(n, 0);
    return n;
}

// Gives null when the address does not lead back to an ADDR_OF. Callers must test for that, since
// such a store has no symbol to widen.
cmpbep_symbol *output_symbol(cmpbep_node *store)
{
    cmpbep_node *base = address_base(cmpbep_node_get_operand(store, 0));
    return base && base->op == CMPBE_OP_ADDR_OF ? static_cast<cmpbep_symbol *>(base->attrs.symbol) : nullptr;
}

// Finds what depends on the view index by a forward walk from its loads. Nodes enter the worklist
// once, guarded by a graph mark, and the walk spreads along users, through memory and through
// control flow. What the rest of the pass uses is `widen`, together with the two lists filled
// before the walk.
struct multiview {
    cmpbep_pass_context *ctx;
    cmpbep_function *f;
    uint32_t node_mark = CMPBEP_GRAPH_MARK_NONE;
    node_list output_stores, view_loads, worklist, ssbo_addresses;
    bool ssbo_addresses_collected = false;
    cmpbep_ptrset widen; /* output symbols that become per-view arrays */

    // Null and already marked nodes count as success, so false means only that the list could not
    // grow. Marking before pushing is what ends the walk on cyclic data flow such as a loop's
    // PHIs.
    bool enqueue(cmpbep_node *n)
    {
        if (!n || cmpbep_graph_has_mark(&n->hdr, node_mark))
            return true;
        cmpbep_graph_set_mark(&n->hdr, node_mark);
        return worklist.push(n);
    }

    /* Every ADDR_OF of the storage-buffer space in the function, once. */
    bool collect_ssbo_addresses()
    {
        // The scan of the whole function is done at most once, on the first dependent
        // storage-buffer store, since many stores may ask for it.
        if (ssbo_addresses_collected)
            return true;
        ssbo_addresses_collected = true;
        cmpbep_block_iter it;
        if (!cmpbep_function_blocks_in_order(ctx->scratch_arena, f, &it))
            return false;
        for (cmpbep_block *b; (b = cmpbep_block_iter_next(&it));)
            for (cmpbep_node *n = b->head; n; n = n->next)
                if (n->op == CMPBE_OP_ADDR_OF && cmpbep_type_address_space(n->type) == CMPBEP_AS_SSBO &&
                    !ssbo_addresses.push(n))
                    return false;
        return true;
    }

    /* A store under view dependence makes the memory it writes dependent:
     * a local variable's base, or every address of the same storage
     * buffer. */
    bool store_makes_memory_dependent(cmpbep_node *store)
    {
        // False means out of memory, not "independent". A store whose target is not recognised
        // returns true and adds nothing to the worklist.
        cmpbep_node *address = cmpbep_node_get_operand(store, 0);
        if (!address)
            return true;
        const uint32_t space = cmpbep_type_address_space(address->type);
        cmpbep_node *base = address_base(address);
        // Marking the variable's base makes each user of that address dependent, loads included,
        // whatever their order relative to this store.
        if (space == CMPBEP_AS_THREAD_LOCAL)
            return enqueue(base);
        if (space != CMPBEP_AS_GLOBAL || !base || base->op != CMPBE_OP_LD_UNIFORM ||
            !cmpbep_pass_names_builtin(cmpbep_node_get_operand(base, 0), CMPBE_OP_BUFFER_OF, builtin_ssbo))
            return true;
        // From the loaded buffer address, the symbol is reached through operand 1 of the load,
        // operand 1 of that node, then down the chain of first operands to an ADDR_OF in the
        // storage-buffer space.
        cmpbep_node *n = cmpbep_node_get_operand(base, 1);
        n = n ? cmpbep_node_get_operand(n, 1) : nullptr;
        for (uint32_t steps = 0; n && n->op != CMPBE_OP_ADDR_OF && steps < 1024; ++steps)
            n = cmpbep_node_operand_count(n) ? cmpbep_node_get_operand(n, 0) : nullptr;
        if (!n || n->op != CMPBE_OP_ADDR_OF || cmpbep_type_address_space(n->type) != CMPBEP_AS_SSBO)
            return true;
        if (!collect_ssbo_addresses())
            return false;
        // The same buffer may be named by several ADDR_OF nodes, so they are matched by symbol,
        // not by node. Without this, a load through another ADDR_OF would be taken as equal on all
        // views.
        for (uint32_t i = 0; i < ssbo_addresses.count; ++i)
            if (ssbo_addresses.items[i]->attrs.symbol == n->attrs.symbol && !enqueue(ssbo_addresses.items[i]))
                return false;
        return true;
    }

    // One dependent store is enough to widen the symbol: the other stores to it are then rewritten
    // as per-view stores too, even those with an equal value on each view. The set keeps a symbol
    // once however many stores reach it.
    bool mark_output(cmpbep_node *store)
    {
        cmpbep_symbol *s = output_symbol(store);
        return !s || (cmpbep_meta_set_int(s->metadata, "gles.is_view_dependent", 1) && cmpbep_ptrset_insert(&widen, s));
    }

    /* A branch on a dependent value: the PHIs of the blocks up to its
     * immediate post-dominator join, and so do the stores on the way. */
    bool branch_region(cmpbep_block *branch)
    {
        // Past the join both outcomes of the branch have met again, so control dependence on this
        // branch ends there. This needs the post-dominator analysis run before propagate().
        cmpbep_block *join = cmpbep_domtree_ipdom(branch);
        cmpbep_graph *cfg = f->cfg->graph;
        const uint32_t mark = cmpbep_graph_new_mark(cfg);
        if (mark == CMPBEP_GRAPH_MARK_NONE)
            return false;
        // Failures are carried in `ok` instead of returned at once, so that the block mark taken
        // above is released on each path out.
        bool ok = true;
        /* Blocks wait in a node list, cast. */
        node_list pending;
        pending.arena = ctx->scratch_arena;
        // The walk starts at the successors, not at the branch block, whose own nodes run
        // whichever way the branch goes. Marked blocks are not pushed again, so a loop inside the
        // region ends.
        for (cmpbep_graph_edge *e = branch->succs; e && ok; e = e->next_from) {
            cmpbep_block *s = cmpbep_cf_edge_to(e);
            if (!cmpbep_graph_has_mark(&s->hdr, mark)) {
                cmpbep_graph_set_mark(&s->hdr, mark);
                ok = pending.push(reinterpret_cast<cmpbep_node *>(s));
            }
        }
        while (ok && pending.count) {
            cmpbep_block *b = reinterpret_cast<cmpbep_block *>(pending.items[--pending.count]);
            // A PHI picks its value by the path taken, so it depends on the view even if its
            // inputs do not. With `x = view == 0 ? 1 : 2`, both constants are independent, but the
            // PHI at the join is not.
            for (cmpbep_node_cell *c = b->phis; c && ok; c = c->next)
                ok = enqueue(c->node);
            // The join contributes its PHIs only: its stores run whichever side was taken, and its
            // successors lie outside the region.
            if (!ok || b == join)
                continue;
            for (cmpbep_node *n = b->head; n && ok; n = n->next) {
                if (n->op == CMPBE_OP_STORE)
                    ok = store_makes_memory_dependent(n);
                else if (is_output_store(n))
                    ok = mark_output(n); /* written on some views only */
            }
            for (cmpbep_graph_edge *e = b->succs; e && ok; e = e->next_from) {
                cmpbep_block *s = cmpbep_cf_edge_to(e);
                if (!cmpbep_graph_has_mark(&s->hdr, mark)) {
                    cmpbep_graph_set_mark(&s->hdr, mark);
                    ok = pending.push(reinterpret_cast<cmpbep_node *>(s));
                }
            }
        }
        cmpbep_graph_release_mark(cfg, mark);
        return ok;
    }

    // Runs the worklist to its fixed point. False means an allocation or a helper failed, in which
    // case the sets are incomplete and the pass must stop.
    bool propagate()
    {
        // Entries are not removed and the list grows while it is walked, so the bound and `items`
        // are read afresh on each round.
        for (uint32_t i = 0; i < worklist.count; ++i) {
            cmpbep_node *n = worklist.items[i];
            if (is_output_store(n) && !mark_output(n))
                return false;
            if (n->op == CMPBE_OP_STORE && !store_makes_memory_dependent(n))
                return false;
            for (cmpbep_graph_edge *e = n->users; e; e = e->next_from) {
                cmpbep_node *user = cmpbep_edge_to(e);
                // A boundary user is no computation of its own. If it is the holder of its block's
                // terminator, the dependent value steers a branch, and the dependence moves on
                // through control flow instead of through users.
                if (user->op != CMPBE_OP_GRAPH_BOUNDARY) {
                    if (!enqueue(user))
                        return false;
                } else if (user->block && user->block->term_holder == user && !branch_region(user->block)) {
                    return false;
                }
            }
        }
        return true;
    }
};

// Reports the reason with the function's name and returns 0, so a caller can log and fail in one
// statement.
int refuse(cmpbep_pass_context *ctx, const char *message)
{
    cmpbep_log_report(ctx->shader->log, CMPBEP_LOG_KIND_INTERNAL, 0, "%s in function '%s'\n", message,
                      ctx->function->name);
    return 0;
}

/* The view loop around the old body E0 .. X0. `v` is the view, `k` the
 * number of rendered views before it (the store index). */
struct view_loop {
    // `exit` is the block after the loop. `v` and `k` are the same node when no view is disabled;
    // otherwise they are two PHIs of the loop's test block.
    cmpbep_block *exit = nullptr;
    cmpbep_node *v = nullptr, *k = nullptr;
};

// Adds a new entry O and exit P around the old body. The test is at the bottom, so the first view
// is entered unconditionally; the caller has ruled out zero views. False leaves the graph half
// built, and the pass must then fail.
bool build_loop(cmpbep_pass_context *ctx, uint32_t views, uint32_t disabled, view_loop *loop)
{
    cmpbep_shader *shader = ctx->shader;
    cmpbep_function *f = ctx->function;
    cmpbep_cfg *cfg = f->cfg;
    cmpbep_block *e0 = cfg->entry, *x0 = cfg->exit;
    // The old exit block X0 gets a jump below and stops being the exit. P takes that role once its
    // terminator is set.
    cfg->exit = nullptr;
    cmpbep_block *o = cmpbep_block_new(shader, f), *p = cmpbep_block_new(shader, f);
    if (!o || !p)
        return false;
    // The constants live in the new entry, which dominates the whole loop and the block after it.
    cmpbep_node *zero = cmpbep_node_new_const_int(shader, o, 0, 1, CMPBEP_SIZE_CODE_16);
    cmpbep_node *one = cmpbep_node_new_const_int(shader, o, 1, 1, CMPBEP_SIZE_CODE_16);
    cmpbep_node *count = cmpbep_node_new_const_int(shader, o, views, 1, CMPBEP_SIZE_CODE_16);
    if (!zero || !one || !count)
        return false;
    // With no view disabled the old entry itself is the loop header. For two views: v = 0 runs,
    // next = 1 is below 2 and jumps back to E0; v = 1 runs, next = 2 is not below 2 and control
    // leaves for P.
    if (!disabled) {
        cmpbep_node *v = cmpbep_node_new_phi(shader, e0, I16);
        cmpbep_node *next = v ? cmpbep_node_new_op2(shader, x0, CMPBE_OP_ADD, I16, v, one) : nullptr;
        cmpbep_node *more =
            next ? cmpbep_node_new_op2_int(shader, x0, CMPBE_OP_ICMP, B16, compare_unsigned_less, next, count) : nullptr;
        if (!more || !cmpbep_block_set_terminator(shader, x0, CMPBE_TERM_KIND_JUMP, more, e0, p) ||
            !cmpbep_block_set_terminator(shader, o, CMPBE_TERM_KIND_JUMP, nullptr, e0, nullptr) ||
            !cmpbep_node_add_phi_input(shader, e0, v, zero, o) || !cmpbep_node_add_phi_input(shader, e0, v, next, x0))
            return false;
        loop->v = loop->k = v;
    } else {
        // With disabled views the header T tests the view and the latch L advances it. For three
        // views and mask 0b010: v = 0 runs with k = 0, v = 1 goes straight to L with k = 1
        // unchanged, v = 2 runs with k = 1. The two rendered views thus store at indices 0 and 1.
        cmpbep_block *t = cmpbep_block_new(shader, f), *l = cmpbep_block_new(shader, f);
        cmpbep_node *mask = cmpbep_node_new_const_int(shader, o, disabled, 1, CMPBEP_SIZE_CODE_16);
        if (!t || !l || !mask)
            return false;
        cmpbep_node *v = cmpbep_node_new_phi(shader, t, I16);
        cmpbep_node *k = v ? cmpbep_node_new_phi(shader, t, I16) : nullptr;
        cmpbep_node *bit = k ? cmpbep_node_new_op2(shader, t, CMPBE_OP_SHL, I16, one, v) : nullptr;
        cmpbep_node *off = bit ? cmpbep_node_new_op2(shader, t, CMPBE_OP_AND, I16, bit, mask) : nullptr;
        cmpbep_node *skip = off ? cmpbep_node_new_op1(shader, t, CMPBE_OP_ITOB, B16, off) : nullptr;
        cmpbep_node *k_next = skip ? cmpbep_node_new_op2(shader, x0, CMPBE_OP_ADD, I16, k, one) : nullptr;
        // L is reached from T when the view is skipped and from X0 when it ran. The PHI keeps `k`
        // on the first path and takes `k + 1` on the second.
        cmpbep_node *k_latch = k_next ? cmpbep_node_new_phi(shader, l, I16) : nullptr;
        cmpbep_node *v_next = k_latch ? cmpbep_node_new_op2(shader, l, CMPBE_OP_ADD, I16, v, one) : nullptr;
        cmpbep_node *more = v_next ? cmpbep_node_new_op2_int(shader, l, CMPBE_OP_ICMP, B16, compare_unsigned_less,
                                                             v_next, count)
                                   : nullptr;
        // The nodes above are chained so that a failed one leaves the later ones null; testing
        // `more` covers them all.
        if (!more || !cmpbep_block_set_terminator(shader, t, CMPBE_TERM_KIND_JUMP, skip, l, e0) ||
            !cmpbep_block_set_terminator(shader, x0, CMPBE_TERM_KIND_JUMP, nullptr, l, nullptr) ||
            !cmpbep_block_set_terminator(shader, l, CMPBE_TERM_KIND_JUMP, more, t, p) ||
            !cmpbep_block_set_terminator(shader, o, CMPBE_TERM_KIND_JUMP, nullptr, t, nullptr) ||
            !cmpbep_node_add_phi_input(shader, l, k_latch, k, t) ||
            !cmpbep_node_add_phi_input(shader, l, k_latch, k_next, x0) ||
            !cmpbep_node_add_phi_input(shader, t, v, zero, o) || !cmpbep_node_add_phi_input(shader, t, v, v_next, l) ||
            !cmpbep_node_add_phi_input(shader, t, k, zero, o) || !cmpbep_node_add_phi_input(shader, t, k, k_latch, l))
            return false;
        loop->v = v;
        loop->k = k;
    }
    if (!cmpbep_block_set_terminator(shader, p, CMPBE_TERM_KIND_EXIT, nullptr, nullptr, nullptr))
        return false;
    cfg->entry = o;
    cfg->exit = p;
    // New blocks and edges make the dominance facts computed on the old body stale.
    f->dominance_valid = 0;
    loop->exit = p;
    return true;
}

// The last case stands for USTORE: callers pass only the three ops that is_output_store accepts.
cmpbe_op view_store_op(cmpbe_op op)
{
    return op == CMPBE_OP_FSTORE ? CMPBE_OP_KTN_FSTORE_VD
                                 : op == CMPBE_OP_SSTORE ? CMPBE_OP_KTN_SSTORE_VD : CMPBE_OP_KTN_USTORE_VD;
}

/* The pinned `old_node` hands its place and order to `fresh` and goes. */
bool replace_store(cmpbep_node *old_node, cmpbep_node *fresh)
{
    // The attributes and memory flags describe the access itself, so they must follow the store to
    // its new op. The flags are merged, which keeps those the new node already has.
    memcpy(&fresh->attrs, &old_node->attrs, sizeof(fresh->attrs));
    fresh->flags |= old_node->flags & CMPBEP_NODE_MEMORY_FLAGS_MASK;
    if (!cmpbep_node_take_place(old_node, fresh) || !cmpbep_node_bridge_dependencies(old_node, nullptr))
        return false;
    cmpbep_node_free(old_node);
    return true;
}

/* A per-view array of `views` elements of the symbol's type. */
bool widen_symbol(cmpbep_shader *shader, cmpbep_symbol *s, uint32_t views)
{
    // Call this once per symbol, since size and type are changed in place and a second call would
    // nest the array. `views` is the number of rendered views, the range of the store index `k`.
    s->size *= views;
    auto *type = static_cast<cmpbe_chunk_TYPE *>(s->container_type);
    if (!type)
        return true;
    auto *array = static_cast<cmpbe_chunk_TPAR *>(cmpbep_shader_alloc(shader, sizeof(cmpbe_chunk_TPAR)));
    if (!array)
        return false;
    memset(array, 0, sizeof(*array));
    array->array_size = views;
    // The type chunk is edited in place, so holders of its pointer see the array type. Its old
    // content must be copied into the element before the chunk is cleared.
    array->element_type = *type;
    memset(type, 0, sizeof(*type));
    type->tpar = array;
    return true;
}

/* The blocks' analysis records come from the pass's arena: none may
 * outlive it, nor may an earlier pass's be read. */
struct forget_analysis {
    cmpbep_function *f;
    void clear()
    {
        cmpbep_function_domtree_invalidate(f);
        for (cmpbep_graph_node *g = f->cfg->graph->node_list; g; g = g->next)
            reinterpret_cast<cmpbep_block *>(g)->domtree = nullptr;
    }
    // Clearing on construction drops records left by an earlier pass; clearing on destruction
    // covers each early return after this object is made.
    explicit forget_analysis(cmpbep_function *function) : f(function) { clear(); }
    ~forget_analysis() { clear(); }
};

} // namespace

// Returns 1 both on success and when there is nothing to expand, 0 on failure. The order matters:
// dependence and dominance are worked out on the original body, then the loop is built, and only
// then are loads, stores and symbols rewritten.
int cmpbep_run_transform_for_multiview(cmpbep_pass_context *ctx)
{
    cmpbep_shader *shader = ctx->shader;
    cmpbep_function *f = ctx->function;
    /* Only the entry point writes the stage's outputs; a callee left
     * standing runs once per view through its caller. */
    if (!f->entry_point || !f->cfg || !f->cfg->entry || !f->cfg->exit)
        return 1;
    const uint32_t views = (uint32_t)cmpbep_meta_get_int(ctx->module->metadata, "gles.vert.num_views");
    if (views == 0)
        return 1;
    if (views > max_views) {
        cmpbep_log_report(shader->log, CMPBEP_LOG_KIND_INTERNAL, 0,
                          "a multiview vertex shader renders %u views, more than the %u supported\n", views,
                          max_views);
        return 0;
    }
    // With at most 16 views the shift is well defined. For three views `all` is 0b111, and mask
    // bits beyond the view count are dropped, so they cannot disturb the count of rendered views.
    const uint32_t all = (1u << views) - 1u;
    const uint32_t disabled =
        (uint32_t)cmpbep_meta_get_int(ctx->module->metadata, "gles.vert.disabled_views_mask") & all;
    const uint32_t rendered = cmpbep_popcount(all & ~disabled);
    // At least one view must run the body: the widened arrays get `rendered` elements, and zero
    // would leave them empty.
    if (rendered == 0)
        return refuse(ctx, "every view of the multiview vertex shader is disabled");
    // The exit block that build_loop makes is given no value to return.
    if (f->result_count)
        return refuse(ctx, "a multiview vertex shader returns values");

    forget_analysis forget(f);
    multiview m;
    m.ctx = ctx;
    m.f = f;
    // The lists have no arena of their own until here, so this must come before the first push.
    m.output_stores.arena = m.view_loads.arena = m.worklist.arena = m.ssbo_addresses.arena = ctx->scratch_arena;
    cmpbep_ptrset_init(&m.widen, ctx->scratch_arena);

    cmpbep_block_iter it;
    if (!cmpbep_function_blocks_in_order(ctx->scratch_arena, f, &it))
        return 0;
    m.node_mark = cmpbep_graph_new_mark(f->nodes);
    if (m.node_mark == CMPBEP_GRAPH_MARK_NONE)
        return 0;
    bool ok = true;
    // One walk gathers both lists and seeds the worklist with the view loads. The output stores
    // are kept in block order, which the later rewrite relies on.
    for (cmpbep_block *b; ok && (b = cmpbep_block_iter_next(&it));)
        for (cmpbep_node *n = b->head; n && ok; n = n->next) {
            if (is_output_store(n))
                ok = m.output_stores.push(n);
            else if (n->op == CMPBE_OP_LD_UNIFORM && cmpbep_node_operand_count(n) >= 1 &&
                     cmpbep_pass_names_builtin(cmpbep_node_get_operand(n, 0), CMPBE_OP_BUFFER_OF, builtin_view_id))
                ok = m.view_loads.push(n) && m.enqueue(n);
        }
    // The dominator analysis must come before propagate(), which asks for post-dominators. The
    // mark is released whether or not this succeeded.
    ok = ok && cmpbep_function_domtree_analyze(ctx->scratch_arena, f, 1) && m.propagate();
    cmpbep_graph_release_mark(f->nodes, m.node_mark);
    if (!ok || !cmpbep_meta_set_int(ctx->module->metadata, "gles.vert.multiview_disables_IDVS", 1))
        return 0;

    /* Whether a store's block runs on every pass through the body: then
     * its value is there at the loop's end. */
    cmpbep_block *old_exit = f->cfg->exit;
    node_list once;
    once.arena = ctx->scratch_arena;
    for (uint32_t i = 0; i < m.output_stores.count; ++i) {
        cmpbep_node *h = m.output_stores.items[i];
        const cmpbep_symbol *s = output_symbol(h);
        // A store can move behind the loop if its symbol is not widened and its block dominates
        // the old exit. With disabled views none may move: for two views and mask 0b10 the last
        // round goes from the test to the latch without entering the body, so body values do not
        // dominate the block after the loop.
        if (!disabled && !(s && cmpbep_ptrset_contains(&m.widen, s)) && cmpbep_domtree_dominates(h->block, old_exit) &&
            !once.push(h))
            return 0;
    }

    view_loop loop;
    if (!build_loop(ctx, views, disabled, &loop))
        return 0;
    for (uint32_t i = 0; i < m.view_loads.count; ++i) {
        cmpbep_node *load = m.view_loads.items[i];
        // Loads get the real view number, not the store index: with view 1 of three disabled, the
        // last round reads 2 while it stores at index 1.
        cmpbep_node *view = loop.v;
        if (load->type != I16) {
            const uint32_t wide = cmpbep_type_element_size_code(load->type) > CMPBEP_SIZE_CODE_16;
            // The conversion goes into the header that holds the PHI, where it dominates the uses
            // in the body.
            view = cmpbep_node_new_op1(shader, loop.v->block, wide ? CMPBE_OP_ZEXT : CMPBE_OP_ITRUNC, load->type,
                                       loop.v);
        }
        if (!view || !cmpbep_pass_replace_and_free(load, view))
            return 0;
    }
    // `once` was filled in the order of `output_stores`, so a single cursor is enough to tell
    // whether the current store is its next entry.
    uint32_t next_once = 0;
    for (uint32_t i = 0; i < m.output_stores.count; ++i) {
        cmpbep_node *h = m.output_stores.items[i];
        cmpbep_node *address = cmpbep_node_get_operand(h, 0), *value = cmpbep_node_get_operand(h, 1);
        cmpbep_symbol *s = output_symbol(h);
        if (s && cmpbep_ptrset_contains(&m.widen, s)) {
            // Operand order of the per-view store: address, store index, value.
            cmpbep_node *vd = cmpbep_node_new_op3(shader, h->block, view_store_op(h->op), h->type, address, loop.k, value);
            if (!vd || !replace_store(h, vd))
                return 0;
        } else if (next_once < once.count && once.items[next_once] == h) {
            ++next_once;
            // Stores are appended to the exit block in their old relative order, so of two stores
            // to one output the later one still comes last.
            cmpbep_node *moved = cmpbe_build_op2(shader, loop.exit, h->op, h->type, address, value);
            if (!moved)
                return 0;
            memcpy(&moved->attrs, &h->attrs, sizeof(moved->attrs));
            moved->flags |= h->flags & CMPBEP_NODE_MEMORY_FLAGS_MASK;
            if (!cmpbep_node_bridge_dependencies(h, nullptr))
                return 0;
            cmpbep_node_free(h);
        }
        /* Any other store stays in the body: it writes the same value on
         * every rendered view. */
    }
    // Symbols are widened last and from the set, not from the stores, so one with several stores
    // has its size multiplied once.
    cmpbep_ptrset_iter wi;
    cmpbep_ptrset_iter_init(&wi, &m.widen);
    for (void *s; (s = cmpbep_ptrset_iter_next(&wi));)
        if (!widen_symbol(shader, static_cast<cmpbep_symbol *>(s), rendered))
            return 0;
    return 1;
}
