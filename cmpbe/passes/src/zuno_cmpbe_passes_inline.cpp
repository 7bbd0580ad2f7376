/* Function inlining: every call an entry point makes is replaced by a copy
 * of the callee's body, sweep after sweep, until the entry points call
 * nothing that may be inlined; then the functions no entry point reaches
 * leave the module. Later passes see one self-contained function per entry
 * point.
 *
 * IR text and SPIR-V are outside input, so a call cycle among inlinable
 * functions is refused before anything is rewritten: the sweeps would
 * otherwise copy bodies until memory runs out. */
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"

namespace {

/* Whether the sweeps inline this call. */
bool cmpbepp_inlinable(const cmpbep_node *call)
{
    return call->op == CMPBE_OP_CALL && call->attrs.callee && !(call->flags & CMPBEP_NODE_NO_INLINE) &&
           !call->attrs.callee->no_inline;
}

/* The CALL nodes of a function, in block-list and node order. */
struct cmpbepp_calls {
    cmpbep_node **items;
    uint32_t count;
};

int cmpbepp_collect_calls(cmpbep_pool *arena, cmpbep_function *f, bool inlinable_only, cmpbepp_calls *out)
{
    uint32_t n = 0;
    cmpbep_block_iter blocks;
    cmpbep_block_iter_begin(f, &blocks);
    while (cmpbep_block *b = cmpbep_block_iter_next(&blocks))
        for (cmpbep_node *q = b->head; q; q = q->next)
            n += q->op == CMPBE_OP_CALL && (!inlinable_only || cmpbepp_inlinable(q));
    out->count = 0;
    out->items = n ? static_cast<cmpbep_node **>(cmpbep_pool_alloc(arena, n * sizeof(cmpbep_node *))) : nullptr;
    if (n && !out->items)
        return 0;
    cmpbep_block_iter_begin(f, &blocks);
    while (cmpbep_block *b = cmpbep_block_iter_next(&blocks))
        for (cmpbep_node *q = b->head; q; q = q->next)
            if (q->op == CMPBE_OP_CALL && (!inlinable_only || cmpbepp_inlinable(q)))
                out->items[out->count++] = q;
    return 1;
}

/* Depth-first walks over the calls from the entry points, with an explicit
 * stack (call chains from outside input can be deep). */
enum cmpbepp_walk_kind {
    CMPBEPP_WALK_NOINLINE, /* marks the calls that must stay */
    CMPBEPP_WALK_CYCLES,   /* finds a cycle among inlinable calls */
};

struct cmpbepp_frame {
    cmpbepp_frame *parent;
    cmpbep_function *function;
    bool below_noinline; /* the function or one above it on the walk is noinline */
    cmpbepp_calls calls;
    uint32_t next;
};

/* 1 when the walk ended, 0 on out of memory; *cycle names a function on a
 * call cycle (cycle walk only). */
int cmpbepp_walk(cmpbep_module *m, cmpbep_pool *scratch, cmpbepp_walk_kind kind, cmpbep_function **cycle)
{
    cmpbep_graph *cg = m->call_graph;
    const uint32_t on_stack = cmpbep_graph_new_mark(cg);
    const uint32_t seen = cmpbep_graph_new_mark(cg);
    int ok = on_stack != CMPBEP_GRAPH_MARK_NONE && seen != CMPBEP_GRAPH_MARK_NONE;
    const bool cycles = kind == CMPBEPP_WALK_CYCLES;

    auto enter = [&](cmpbepp_frame *parent, cmpbep_function *f, bool below) -> cmpbepp_frame * {
        cmpbepp_frame *fr = static_cast<cmpbepp_frame *>(cmpbep_pool_alloc(scratch, sizeof(cmpbepp_frame)));
        if (!fr || !cmpbepp_collect_calls(scratch, f, cycles, &fr->calls))
            return nullptr;
        fr->parent = parent;
        fr->function = f;
        fr->below_noinline = below || f->no_inline;
        fr->next = 0;
        /* The cycle walk marks a function seen once it is done: on the
         * stack and not seen means on the current path. */
        if (cycles)
            cmpbep_graph_set_mark(&f->hdr, on_stack);
        else {
            cmpbep_graph_set_mark(&f->hdr, seen);
            for (uint32_t i = 0; i < fr->calls.count; ++i) {
                cmpbep_node *k = fr->calls.items[i];
                if (fr->below_noinline || (k->attrs.callee && k->attrs.callee->no_inline))
                    k->flags |= CMPBEP_NODE_NO_INLINE;
            }
        }
        return fr;
    };

    for (cmpbep_function_cell *c = m->functions; ok && c && !*cycle; c = c->next) {
        cmpbep_function *e = c->function;
        if (!e->entry_point || cmpbep_graph_has_mark(&e->hdr, seen))
            continue;
        cmpbepp_frame *top = enter(nullptr, e, false);
        ok = top != nullptr;
        while (ok && top && !*cycle) {
            if (top->next == top->calls.count) {
                if (cycles)
                    cmpbep_graph_set_mark(&top->function->hdr, seen);
                top = top->parent;
                continue;
            }
            cmpbep_function *callee = top->calls.items[top->next++]->attrs.callee;
            if (!callee)
                continue;
            if (cmpbep_graph_has_mark(&callee->hdr, seen))
                continue;
            if (cycles && cmpbep_graph_has_mark(&callee->hdr, on_stack)) {
                *cycle = callee;
                break;
            }
            cmpbepp_frame *child = enter(top, callee, top->below_noinline);
            ok = child != nullptr;
            top = child;
        }
    }
    if (seen != CMPBEP_GRAPH_MARK_NONE)
        cmpbep_graph_release_mark(cg, seen);
    if (on_stack != CMPBEP_GRAPH_MARK_NONE)
        cmpbep_graph_release_mark(cg, on_stack);
    return ok;
}

cmpbep_node *cmpbepp_lookup_node(cutils_ptrdict *map, const void *from)
{
    void *to = nullptr;
    return from && cutils_ptrdict_lookup(map, (uintptr_t)from, &to) == 0 ? static_cast<cmpbep_node *>(to) : nullptr;
}

/* Replaces call `k` (in an entry point) by a copy of its callee's body;
 * 1, or 0 on out of memory or a missing copy. */
int cmpbepp_inline_call(cmpbep_pass_context *ctx, cmpbep_node *k)
{
    cmpbep_shader *shader = ctx->shader;
    cmpbep_block *m = k->block;
    cmpbep_function *e = m->function;
    cmpbep_function *f = k->attrs.callee;
    cmpbep_block *f_entry = f->cfg->entry;
    cmpbep_block *f_exit = f->cfg->exit;
    if (!f_entry || !f_exit) {
        cmpbep_log_report(shader->log, CMPBEP_LOG_KIND_INTERNAL, 0,
                          "the call to function '%s' cannot be inlined: the function has no body\n", f->name);
        return 0;
    }
    cmpbep_block *v = cmpbep_block_split(m, k, 1);
    if (!v)
        return 0;
    /* Copying the callee's EXIT makes its copy the exit block for a while;
     * the caller's own exit is put back once that copy jumps onward. */
    cmpbep_block *e_exit = e->cfg->exit;

    /* The callee's blocks, dominators first so every operand has its copy
     * before its users; parameters become placeholders replaced below. */
    cutils_ptrdict map;
    cutils_ptrdict_init(&map, ctx->scratch_arena, cmpbep_pool_alloc_cb, nullptr);
    if (!cmpbep_function_renumber(shader->arena, f))
        return 0;
    cmpbep_ptrset *children = cmpbep_cfg_dominator_children(ctx->scratch_arena, f->cfg);
    if (!children || !cmpbep_function_copy_blocks(shader, &map, children, e, f_entry, 1) ||
        !cmpbep_function_copy_control(shader, &map, f))
        return 0;
    void *found = nullptr;
    if (cutils_ptrdict_lookup(&map, (uintptr_t)f_entry, &found) != 0)
        return 0;
    cmpbep_block *entry_copy = static_cast<cmpbep_block *>(found);
    if (cutils_ptrdict_lookup(&map, (uintptr_t)f_exit, &found) != 0)
        return 0;
    cmpbep_block *exit_copy = static_cast<cmpbep_block *>(found);

    for (uint32_t i = 0; i < f->param_count; ++i) {
        if (!f->getparams[i])
            continue;
        cmpbep_node *placeholder = cmpbepp_lookup_node(&map, f->getparams[i]);
        cmpbep_node *arg = cmpbep_node_get_operand(k, i);
        if (!placeholder || !arg)
            return 0;
        cmpbep_node_replace_uses(placeholder, arg);
    }

    /* Results: each GETRESULT reads the copied RET's operand. */
    cmpbep_node *ret = cmpbep_block_terminator_value(f_exit);
    cmpbep_node *ret_copy = cmpbepp_lookup_node(&map, ret);
    if (ret && !ret_copy)
        return 0;
    while (k->users) {
        cmpbep_node *g = cmpbep_edge_to(k->users);
        cmpbep_node *value = ret_copy && g->op == CMPBE_OP_GETRESULT
                                 ? cmpbep_node_get_operand(ret_copy, (uint32_t)g->attrs.value)
                                 : nullptr;
        if (!value)
            return 0;
        cmpbep_node_replace_uses(g, value);
        cmpbep_node_free(g);
    }

    if (!cmpbep_block_set_terminator(shader, m, CMPBE_TERM_KIND_JUMP, nullptr, entry_copy, nullptr) ||
        !cmpbep_block_set_terminator(shader, exit_copy, CMPBE_TERM_KIND_JUMP, nullptr, v, nullptr))
        return 0;
    e->cfg->exit = e_exit;

    cmpbep_node_bridge_order(k);
    cmpbep_node_free(k);
    /* An entry point called by another keeps its body: it is still compiled. */
    if (f->call_count == 0 && !f->entry_point)
        cmpbep_function_free_nodes(f);
    return 1;
}

/* Sweeps over one entry point until one inlines nothing. */
int cmpbepp_inline_entry(cmpbep_pass_context *ctx, cmpbep_function *e)
{
    for (;;) {
        cmpbepp_calls calls;
        if (!cmpbepp_collect_calls(ctx->scratch_arena, e, true, &calls))
            return 0;
        for (uint32_t i = 0; i < calls.count; ++i)
            if (!cmpbepp_inline_call(ctx, calls.items[i]))
                return 0;
        if (!cmpbep_function_sweep_unused_nodes(e) || !cmpbep_function_renumber(ctx->shader->arena, e))
            return 0;
        if (calls.count == 0)
            return 1;
    }
}

} // namespace

int cmpbep_module_find_call_cycle(cmpbep_module *module, cmpbep_pool *scratch, cmpbep_function **cycle)
{
    *cycle = nullptr;
    return cmpbepp_walk(module, scratch, CMPBEPP_WALK_CYCLES, cycle);
}

int cmpbep_run_inline_functions(cmpbep_pass_context *ctx)
{
    cmpbep_shader *shader = ctx->shader;
    cmpbep_function *cycle = nullptr;
    if (shader->source_language == CMPBEP_BACKEND_CL &&
        !cmpbepp_walk(ctx->module, ctx->scratch_arena, CMPBEPP_WALK_NOINLINE, &cycle))
        return 0;
    if (!cmpbep_module_find_call_cycle(ctx->module, ctx->scratch_arena, &cycle))
        return 0;
    if (cycle) {
        cmpbep_log_report(shader->log, CMPBEP_LOG_KIND_INTERNAL, 0,
                          "recursive call to function '%s' cannot be inlined\n", cycle->name);
        return 0;
    }
    for (cmpbep_function_cell *c = ctx->module->functions; c; c = c->next)
        if (c->function->entry_point && !cmpbepp_inline_entry(ctx, c->function))
            return 0;
    if (shader->desc->entry_point)
        return cmpbep_module_remove_unreachable(shader, nullptr);
    return 1;
}
