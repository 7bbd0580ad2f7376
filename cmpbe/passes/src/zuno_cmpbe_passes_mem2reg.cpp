/* Alloca promotion: an ALLOCA that is only loaded from and stored to at its
 * start, always with one value type, becomes SSA values, with PHIs on the
 * iterated dominance frontier of its stores. Allocas accessed in pieces,
 * at offsets or through copies stay in memory for now. */
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "cutils/dict/zuno_cutils_dict.h"

namespace {
struct cmpbepp_promotion {
    cmpbep_shader *shader;
    cmpbep_node *alloca_node;
    cutils_ptrdict phis; /* block -> its PHI for the alloca */
    /* The accesses and the blocks holding them carry these marks, so the
     * renaming skips other blocks and tests nodes without looking at
     * operands; CMPBEP_GRAPH_MARK_NONE when no slot was free. */
    uint32_t access_mark, block_mark;
};
} // namespace

/* The one type every access uses, or 0 when the alloca must stay in memory. */
static cmpbe_type cmpbepp_promotable_type(const cmpbep_node *a)
{
    const uint32_t users = cmpbep_node_user_count(a);
    cmpbe_type type = 0;
    for (uint32_t u = 0; u < users; ++u) {
        const cmpbep_node *access = cmpbep_node_get_user(a, u);
        if (access->op != CMPBE_OP_LOAD && access->op != CMPBE_OP_STORE)
            return 0;
        if (cmpbep_node_get_operand(access, 0) != a ||
            (access->op == CMPBE_OP_STORE && cmpbep_node_get_operand(access, 1) == a))
            return 0;
        const cmpbe_type t = access->op == CMPBE_OP_STORE ? cmpbep_node_get_operand(access, 1)->type : access->type;
        if (type && t != type)
            return 0;
        type = t;
    }
    return type;
}

static cmpbep_node *cmpbepp_phi_of(cmpbepp_promotion *p, cmpbep_block *b)
{
    void *phi = nullptr;
    return cutils_ptrdict_lookup(&p->phis, (uintptr_t)b, &phi) == 0 ? static_cast<cmpbep_node *>(phi) : nullptr;
}

/* Replaces the accesses of one block by the value reaching them and feeds
 * the successors' PHIs; the value leaving the block, or null on out of
 * memory. */
static cmpbep_node *cmpbepp_rename_block(cmpbepp_promotion *p, cmpbep_block *b, cmpbep_node *current)
{
    if (cmpbep_node *phi = cmpbepp_phi_of(p, b))
        current = phi;
    const bool marked = p->access_mark != CMPBEP_GRAPH_MARK_NONE && p->block_mark != CMPBEP_GRAPH_MARK_NONE;
    cmpbep_node *first = !marked || cmpbep_graph_has_mark(&b->hdr, p->block_mark) ? b->head : nullptr;
    for (cmpbep_node *n = first, *next; n; n = next) {
        next = n->next;
        if (marked ? !cmpbep_graph_has_mark(&n->hdr, p->access_mark)
                   : (n->op != CMPBE_OP_LOAD && n->op != CMPBE_OP_STORE) ||
                         cmpbep_node_get_operand(n, 0) != p->alloca_node)
            continue;
        if (n->op == CMPBE_OP_LOAD)
            cmpbep_node_replace_uses(n, current);
        else
            current = cmpbep_node_get_operand(n, 1);
        if (!cmpbep_node_bridge_order(n))
            return nullptr;
        cmpbep_node_free(n);
    }
    for (cmpbep_graph_edge *e = b->succs; e; e = e->next_from) {
        cmpbep_block *s = cmpbep_cf_edge_to(e);
        if (cmpbep_node *phi = cmpbepp_phi_of(p, s))
            if (!cmpbep_node_add_phi_input_by_edge(b->function, current, phi, reinterpret_cast<cmpbep_cf_edge *>(e)))
                return nullptr;
    }
    return current;
}

/* Renames over the dominator tree from the entry, preorder, with an
 * explicit stack: a chain of thousands of blocks must not exhaust a small
 * thread stack. 1, or 0 on out of memory. */
static int cmpbepp_rename(cmpbepp_promotion *p, cmpbep_pool *scratch, cmpbep_block *entry, cmpbep_node *undef,
                          uint32_t block_count)
{
    struct frame {
        cmpbep_block *block;
        cmpbep_node *value; /* reaching the block's entry */
    };
    frame *stack = static_cast<frame *>(cmpbep_pool_alloc(scratch, (uint64_t)(block_count + 1) * sizeof(frame)));
    if (!stack)
        return 0;
    uint32_t depth = 0;
    stack[depth++] = {entry, undef};
    while (depth) {
        const frame top = stack[--depth];
        cmpbep_node *out = cmpbepp_rename_block(p, top.block, top.value);
        if (!out)
            return 0;
        cmpbep_ptrset_iter it;
        cmpbep_ptrset_iter_init(&it, cmpbep_domtree_children(top.block));
        while (cmpbep_block *child = static_cast<cmpbep_block *>(cmpbep_ptrset_iter_next(&it))) {
            if (depth > block_count)
                return 0;
            stack[depth++] = {child, out};
        }
    }
    return 1;
}

static int cmpbepp_promote(cmpbep_pass_context *ctx, cmpbep_node *a, cmpbe_type type)
{
    cmpbep_function *f = ctx->function;
    cmpbepp_promotion p;
    p.shader = ctx->shader;
    p.alloca_node = a;
    cutils_ptrdict_init(&p.phis, ctx->scratch_arena, cmpbep_pool_alloc_cb, nullptr);
    /* PHIs on the iterated dominance frontier of the blocks that store. */
    cmpbep_ptrset work;
    cmpbep_ptrset_init(&work, ctx->scratch_arena);
    for (uint32_t u = 0, users = cmpbep_node_user_count(a); u < users; ++u) {
        const cmpbep_node *access = cmpbep_node_get_user(a, u);
        if (access->op == CMPBE_OP_STORE && !cmpbep_ptrset_insert(&work, access->block))
            return 0;
    }
    while (cmpbep_ptrset_count(&work)) {
        cmpbep_ptrset_iter it;
        cmpbep_ptrset_iter_init(&it, &work);
        cmpbep_block *b = static_cast<cmpbep_block *>(cmpbep_ptrset_iter_next(&it));
        cmpbep_ptrset_remove(&work, b);
        cmpbep_ptrset_iter fi;
        cmpbep_ptrset_iter_init(&fi, cmpbep_domtree_frontier(b));
        while (cmpbep_block *d = static_cast<cmpbep_block *>(cmpbep_ptrset_iter_next(&fi))) {
            if (cmpbepp_phi_of(&p, d))
                continue;
            cmpbep_node *phi = cmpbep_node_new_phi(ctx->shader, d, type);
            if (!phi || cutils_ptrdict_insert(&p.phis, (uintptr_t)d, phi) != 0 || !cmpbep_ptrset_insert(&work, d))
                return 0;
        }
    }
    /* A path without a store reads an undefined value. */
    cmpbep_block *entry = f->cfg->entry;
    cmpbep_node *undef = cmpbep_node_new(entry, CMPBE_OP_UNDEF, type);
    if (!undef)
        return 0;
    if (entry->head != undef)
        cmpbep_node_place_before(entry->head, undef);
    uint32_t blocks = 0;
    cmpbep_block_iter bi;
    cmpbep_block_iter_begin(f, &bi);
    while (cmpbep_block_iter_next(&bi))
        ++blocks;
    p.access_mark = cmpbep_graph_new_mark(f->nodes);
    p.block_mark = cmpbep_graph_new_mark(f->cfg->graph);
    if (p.access_mark != CMPBEP_GRAPH_MARK_NONE && p.block_mark != CMPBEP_GRAPH_MARK_NONE)
        for (cmpbep_graph_edge *e = a->users; e; e = e->next_from) {
            cmpbep_node *access = cmpbep_edge_to(e);
            cmpbep_graph_set_mark(&access->hdr, p.access_mark);
            cmpbep_graph_set_mark(&access->block->hdr, p.block_mark);
        }
    const int ok = cmpbepp_rename(&p, ctx->scratch_arena, entry, undef, blocks);
    if (p.block_mark != CMPBEP_GRAPH_MARK_NONE)
        cmpbep_graph_release_mark(f->cfg->graph, p.block_mark);
    if (p.access_mark != CMPBEP_GRAPH_MARK_NONE)
        cmpbep_graph_release_mark(f->nodes, p.access_mark);
    if (!ok)
        return 0;
    cmpbep_node_free(a);
    return 1;
}

int cmpbep_run_mem2reg(cmpbep_pass_context *ctx)
{
    cmpbep_function *f = ctx->function;
    if (!f->cfg->entry || !cmpbep_ptrset_count(&f->allocas))
        return 1;
    /* Snapshot: promotion removes allocas from the set. */
    const uint32_t count = cmpbep_ptrset_count(&f->allocas);
    cmpbep_node **allocas = static_cast<cmpbep_node **>(cmpbep_pool_alloc(ctx->scratch_arena, count * sizeof(void *)));
    if (!allocas)
        return 0;
    uint32_t n = 0;
    cmpbep_ptrset_iter it;
    cmpbep_ptrset_iter_init(&it, &f->allocas);
    while (cmpbep_node *a = static_cast<cmpbep_node *>(cmpbep_ptrset_iter_next(&it)))
        allocas[n++] = a;
    int analysed = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const cmpbe_type type = cmpbepp_promotable_type(allocas[i]);
        if (!type)
            continue;
        if (!analysed && !cmpbep_function_domtree_analyze(ctx->scratch_arena, f, 0))
            return 0;
        analysed = 1;
        if (!cmpbepp_promote(ctx, allocas[i], type))
            return 0;
    }
    if (analysed)
        cmpbep_function_domtree_invalidate(f);
    return 1;
}
