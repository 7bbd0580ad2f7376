/* Functions: creation and lookup, the nodes that connect functions (RET,
 * CALL, GETPARAM, GETRESULT), the call graph with the callee-first order
 * of the module, and the release of a function's nodes. */
#include "cmpbe/ir/src/zuno_cmpbe_ir_priv.h"
#include "cmpbe/llvm/zuno_cmpbe_hw_rev.h"

// Builds an empty function as a node of the module's call graph, with its own graphs for blocks
// and nodes. It does not enter the function in module->functions, so cmpbep_function_find and the
// ordering do not see it until it is listed there. Returns null when an allocation fails.
cmpbep_function *cmpbep_function_new(cmpbep_shader *shader, uint32_t result_count, const cmpbe_type *result_types,
                                     const char *name, uint32_t entry_point, uint32_t param_count,
                                     const cmpbe_type *param_types)
{
    cmpbep_pool *arena = shader->arena;
    cmpbep_module *m = shader->module;
    cmpbep_cfg *cfg = static_cast<cmpbep_cfg *>(cmpbep_pool_alloc(arena, sizeof(cmpbep_cfg)));
    if (!cfg)
        return nullptr;
    // Block ids, and node ids further down, are drawn from counters in the module, so the
    // functions of one module share a single numbering.
    cfg->graph = cmpbep_graph_new(arena, &m->block_counter, nullptr, sizeof(cmpbep_block), sizeof(cmpbep_cf_edge), 1);
    if (!cfg->graph)
        return nullptr;
    cmpbep_function *f = reinterpret_cast<cmpbep_function *>(cmpbep_graph_node_new(m->call_graph));
    if (!f)
        return nullptr;
    if (!name)
        name = "";
    f->name = cmpbep_str_dup_n(arena, name, (int32_t)strlen(name));
    f->module = m;
    cmpbep_ptrset_init(&f->allocas, arena);
    f->nodes = cmpbep_graph_new(arena, &m->node_counter, nullptr, sizeof(cmpbep_node), sizeof(cmpbep_node_edge), 2);
    f->cfg = cfg;
    f->metadata = cmpbep_meta_dict_new(arena);
    f->param_count = param_count;
    f->result_count = result_count;
    if (!f->name || !f->nodes || !f->metadata)
        return nullptr;
    // The type arrays are copied, so the caller's may go away afterwards. With a count of zero the
    // source pointer is not read and may be null.
    if (param_count) {
        f->param_types = static_cast<cmpbe_type *>(cmpbep_pool_alloc(arena, param_count * sizeof(cmpbe_type)));
        f->getparams = static_cast<cmpbep_node **>(cmpbep_pool_alloc(arena, param_count * sizeof(cmpbep_node *)));
        if (!f->param_types || !f->getparams)
            return nullptr;
        memcpy(f->param_types, param_types, param_count * sizeof(cmpbe_type));
    }
    if (result_count) {
        f->result_types = static_cast<cmpbe_type *>(cmpbep_pool_alloc(arena, result_count * sizeof(cmpbe_type)));
        if (!f->result_types)
            return nullptr;
        memcpy(f->result_types, result_types, result_count * sizeof(cmpbe_type));
    }
    f->entry_point = entry_point;
    return f;
}

void cmpbep_function_reset_pass_marks(cmpbep_function *function)
{
    function->pass_marks[0] = 0;
    function->pass_marks[1] = 0;
}

cmpbep_function *cmpbep_function_find(const cmpbep_shader *shader, const char *name)
{
    // The length takes in the terminating zero, which turns the prefix comparison into an exact
    // one: "main" compares five characters and so does not match "main2".
    const size_t length = strlen(name) + 1;
    for (cmpbep_function_cell *c = shader->module->functions; c; c = c->next)
        if (cutils_cstr_strncmp(c->function->name, name, length) == 0)
            return c->function;
    return nullptr;
}

/* ---- Nodes that connect functions ------------------------------------------------------------------ */

cmpbep_function *cmpbep_node_new_return(cmpbep_shader *shader, cmpbep_block *block, uint32_t count,
                                        cmpbep_node *const *values)
{
    // With no values there is no RET node at all, and the block simply ends in an exit without
    // successors.
    cmpbep_node *ret = nullptr;
    if (count) {
        /* The RET's own type is never read; it carries a 4 x i32 word. */
        ret = cmpbep_node_new_opn(shader, block, CMPBE_OP_RET,
                                  cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 4), count, values);
        if (!ret)
            return nullptr;
    }
    return cmpbep_block_set_terminator(shader, block, CMPBE_TERM_KIND_EXIT, ret, nullptr, nullptr);
}

// The call itself is void; its results are read through GETRESULT nodes. Continue with the
// returned node and not with the one built here, because the simplify step may answer with
// another.
cmpbep_node *cmpbep_node_new_call(cmpbep_shader *shader, cmpbep_block *block, cmpbep_function *callee,
                                  uint32_t count, cmpbep_node *const *args)
{
    if (!callee)
        return nullptr;
    cmpbep_node *n = cmpbep_node_new_with_operands(block, CMPBE_OP_CALL, CMPBEP_TYPE_VOID, count, args);
    if (!n)
        return nullptr;
    n->attrs.callee = callee;
    // Counted before the simplify step: should that step delete the call, cmpbep_node_make_undef
    // takes the count back, and the two stay balanced.
    callee->call_count++;
    return cmpbep_node_simplify_step(shader, n);
}

cmpbep_node *cmpbep_node_new_getparam(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint32_t index)
{
    cmpbep_function *f = block->function;
    if (index >= f->param_count)
        return nullptr;
    cmpbep_node *n = cmpbep_node_new(block, CMPBE_OP_GETPARAM, type);
    if (!n)
        return nullptr;
    n->attrs.value = (int32_t)index;
    // The slot holds the latest GETPARAM made for this index; an earlier one stays in its block
    // but is no longer found here.
    f->getparams[index] = n;
    return cmpbep_node_simplify_step(shader, n);
}

cmpbep_node *cmpbep_node_new_getresult(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                       cmpbep_node *call, uint32_t index)
{
    // The result count comes from the callee, so the call must already carry it. A callee with two
    // results accepts index 0 and 1.
    if (!call || call->op != CMPBE_OP_CALL || !call->attrs.callee || index >= call->attrs.callee->result_count)
        return nullptr;
    cmpbep_node *n = cmpbep_node_new_with_operands(block, CMPBE_OP_GETRESULT, type, 1, &call);
    if (!n)
        return nullptr;
    n->attrs.value = (int32_t)index;
    return cmpbep_node_simplify_step(shader, n);
}

/* ---- Call graph and module order ------------------------------------------------------------------------ */

/* One edge per distinct callee of each listed function; 1, or 0. */
static int cmpbepp_build_call_graph(cmpbep_module *m)
{
    cmpbep_graph *cg = m->call_graph;
    // Old edges are cleared for the whole list before any is added. In a single loop, clearing a
    // later function would also remove the edges its callers had just received.
    for (cmpbep_function_cell *c = m->functions; c; c = c->next) {
        cmpbep_graph_remove_edges(cg, &c->function->hdr, CMPBEP_GRAPH_IN, 1);
        cmpbep_graph_remove_edges(cg, &c->function->hdr, CMPBEP_GRAPH_OUT, 1);
    }
    for (cmpbep_function_cell *c = m->functions; c; c = c->next) {
        cmpbep_function *f = c->function;
        // A fresh mark for each caller. A function that calls g three times gets one edge to g,
        // and the next caller sees g unmarked and gets an edge of its own.
        const uint32_t mark = cmpbep_graph_new_mark(cg);
        if (mark == CMPBEP_GRAPH_MARK_NONE)
            return 0;
        int ok = 1;
        cmpbep_block_iter blocks;
        cmpbep_block_iter_begin(f, &blocks);
        while (cmpbep_block *b = ok ? cmpbep_block_iter_next(&blocks) : nullptr) {
            cmpbep_node_iter nodes;
            cmpbep_block_nodes_iter_init_live(b, &nodes);
            while (cmpbep_node *n = cmpbep_block_nodes_iter_next(&nodes)) {
                // The callee attribute is meaningful only on a CALL; on another op the same
                // storage may hold something else.
                cmpbep_function *callee = n->op == CMPBE_OP_CALL ? n->attrs.callee : nullptr;
                if (!callee || cmpbep_graph_has_mark(&callee->hdr, mark))
                    continue;
                if (!cmpbep_graph_add_edge(cg, &f->hdr, &callee->hdr, 0)) {
                    ok = 0;
                    break;
                }
                cmpbep_graph_set_mark(&callee->hdr, mark);
            }
        }
        cmpbep_graph_release_mark(cg, mark);
        if (!ok)
            return 0;
    }
    return 1;
}

// Walks the callees depth first and puts a function at the front of module->functions once its
// callees are finished. If main calls a and then b, and a calls c, they finish as c, a, b, main
// and the list reads main, b, a, c; cmpbep_module_remove_unreachable reverses it to get callees
// first. On failure the list is left partly built for the caller to restore.
int cmpbep_function_order_visit(cmpbep_shader *shader, cmpbep_function *function, uint32_t in_progress,
                                uint32_t done, int *recursion)
{
    struct frame {
        frame *parent;
        cmpbep_function *function;
        cmpbep_graph_edge *next; /* the next callee edge to follow */
    };
    cmpbep_module *m = shader->module;
    if (cmpbep_graph_has_mark(&function->hdr, done))
        return 1;
    if (cmpbep_graph_has_mark(&function->hdr, in_progress)) {
        if (recursion)
            *recursion = 1;
        return 1;
    }
    /* An explicit stack: call chains from IR text can be arbitrarily deep. */
    cmpbep_pool frames;
    if (!cmpbep_pool_init(&frames, 0, cmpbep_pool_get_allocator(shader->arena)))
        return 0;
    int ok = 1;
    frame *top = static_cast<frame *>(cmpbep_pool_alloc(&frames, sizeof(frame)));
    if (top) {
        *top = {nullptr, function, function->callees};
        cmpbep_graph_set_mark(&function->hdr, in_progress);
    } else {
        ok = 0;
    }
    while (top) {
        if (cmpbep_graph_edge *e = top->next) {
            // The edge is stepped past before the callee is entered, so the walk resumes with the
            // next callee when this frame is on top again.
            top->next = e->next_from;
            cmpbep_function *callee = reinterpret_cast<cmpbep_function *>(e->to);
            // The done mark has to be tested first: finished functions keep their in-progress mark
            // too, and would otherwise be reported as recursion whenever a second caller reaches
            // them.
            if (cmpbep_graph_has_mark(&callee->hdr, done))
                continue;
            // The callee is still open further down the stack, so this edge closes a cycle, a self
            // call included. It is reported but not followed, which is what lets the walk end.
            if (cmpbep_graph_has_mark(&callee->hdr, in_progress)) {
                if (recursion)
                    *recursion = 1;
                continue;
            }
            frame *f = static_cast<frame *>(cmpbep_pool_alloc(&frames, sizeof(frame)));
            if (!f) {
                ok = 0;
                break;
            }
            *f = {top, callee, callee->callees};
            cmpbep_graph_set_mark(&callee->hdr, in_progress);
            top = f;
            continue;
        }
        // List cells come from the shader's arena because they outlive the walk, while the frames
        // live in a pool that is released on the way out.
        cmpbep_function_cell *cell =
            static_cast<cmpbep_function_cell *>(cmpbep_pool_alloc(shader->arena, sizeof(cmpbep_function_cell)));
        if (!cell) {
            ok = 0;
            break;
        }
        cmpbep_graph_set_mark(&top->function->hdr, done);
        cell->function = top->function;
        cell->next = m->functions;
        m->functions = cell;
        top = top->parent;
    }
    cmpbep_pool_free_all(&frames);
    return ok;
}

// Rebuilds module->functions with just the functions reachable from an entry point, callees before
// callers. The others are dropped from the list and not freed. At optimization level 0 the list
// stays as it is and *recursion is not written, so callers should set it beforehand.
int cmpbep_module_remove_unreachable(cmpbep_shader *shader, int *recursion)
{
    if (cmpbep_shader_get_options(shader)->optimization_level == 0)
        return 1;
    if (recursion)
        *recursion = 0;
    cmpbep_module *m = shader->module;
    cmpbep_graph *cg = m->call_graph;
    if (!cmpbepp_build_call_graph(m))
        return 0;
    const uint32_t in_progress = cmpbep_graph_new_mark(cg);
    const uint32_t done = cmpbep_graph_new_mark(cg);
    int ok = in_progress != CMPBEP_GRAPH_MARK_NONE && done != CMPBEP_GRAPH_MARK_NONE;
    cmpbep_function_cell *detached = m->functions;
    if (ok) {
        // The visits make new cells and leave the old ones untouched, so the old list can still be
        // walked here and put back whole after a failure. A callee shared by two entry points is
        // listed once, as both visits use the same marks.
        m->functions = nullptr;
        for (cmpbep_function_cell *c = detached; c && ok; c = c->next)
            if (c->function->entry_point)
                ok = cmpbep_function_order_visit(shader, c->function, in_progress, done, recursion);
    }
    if (done != CMPBEP_GRAPH_MARK_NONE)
        cmpbep_graph_release_mark(cg, done);
    if (in_progress != CMPBEP_GRAPH_MARK_NONE)
        cmpbep_graph_release_mark(cg, in_progress);
    if (!ok) {
        m->functions = detached; /* the module keeps every function it had */
        return 0;
    }
    m->functions = reinterpret_cast<cmpbep_function_cell *>(
        cmpbep_list_reverse(reinterpret_cast<cmpbep_list_node *>(m->functions)));
    return 1;
}

/* ---- Releasing and rewriting a function ---------------------------------------------------------------------- */

static void cmpbepp_forget_side_effects(cmpbep_function *function)
{
    // With the link cleared, the next side effect built in a block is not chained to one made
    // earlier.
    cmpbep_block_iter blocks;
    cmpbep_block_iter_begin(function, &blocks);
    while (cmpbep_block *b = cmpbep_block_iter_next(&blocks))
        b->last_side_effect = nullptr;
}

void cmpbep_module_forget_side_effects(cmpbep_module *module)
{
    for (cmpbep_function_cell *c = module->functions; c; c = c->next)
        cmpbepp_forget_side_effects(c->function);
    // The function that holds the init block need not be on the module's list, so it is handled on
    // its own; clearing it twice does no harm.
    if (cmpbep_block *init = module->shader->init_block)
        cmpbepp_forget_side_effects(init->function);
}

void cmpbep_function_free_nodes(cmpbep_function *function)
{
    cmpbep_block_iter blocks;
    cmpbep_block_iter_begin(function, &blocks);
    while (cmpbep_block *b = cmpbep_block_iter_next(&blocks)) {
        // The holder is detached and not reachable from b->head, so the loop below would miss it.
        // The block's pointer is cleared before the record is recycled.
        if (cmpbep_node *holder = b->term_holder) {
            b->term_holder = nullptr;
            cmpbep_node_free(holder);
        }
        // Each free unlinks the head, so the loop reads it anew. Nodes may go before their
        // readers, because cmpbep_node_free also cuts the edges to those.
        while (b->head)
            cmpbep_node_free(b->head);
    }
}

int cmpbep_function_allocas_to_symbols(cmpbep_shader *shader, cmpbep_function *function)
{
    cmpbep_ptrset_iter it;
    cmpbep_ptrset_iter_init(&it, &function->allocas);
    while (cmpbep_node *n = static_cast<cmpbep_node *>(cmpbep_ptrset_iter_next(&it))) {
        if (!cmpbep_alloca_to_symbol(shader, n))
            return 0;
        // Converted allocas leave the set one at a time, so after a failure it still holds those
        // not yet done.
        cmpbep_ptrset_remove(&function->allocas, n);
    }
    cmpbep_ir_verify_step(function, "allocas to symbols");
    return 1;
}

int cmpbep_shader_is_multiview_vertex(const cmpbep_shader *shader)
{
    // Any view count other than zero qualifies, so one view counts as well, unless the options
    // force a single view.
    return cmpbep_shader_kind(shader) == CMPBEP_STAGE_VERTEX &&
           cmpbep_meta_get_int(shader->module->metadata, "gles.vert.num_views") != 0 &&
           !cmpbep_shader_get_options(shader)->force_one_view;
}

uint32_t cmpbep_shader_warp_width_log2(const cmpbep_shader *shader)
{
    // The result is the exponent: a width of 16 gives 4, as 2 to the power 4 is 16. A width not
    // listed gives 0, which would also be the exponent of 1, so callers cannot tell those apart.
    switch (cmpbe_hw_warp_width(cmpbep_shader_get_options(shader)->hw_rev)) {
    case 4: return 2;
    case 8: return 3;
    case 16: return 4;
    default: return 0;
    }
}
