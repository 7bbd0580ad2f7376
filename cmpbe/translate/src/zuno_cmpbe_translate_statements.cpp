/* Statements and control flow: blocks and JUMP terminators for every
 * statement form, boolean conditions as branches, and switch statements
 * as chains of comparisons. */
#include "cmpbe/translate/src/zuno_cmpbe_translate_priv.h"

namespace {

struct case_entry {
    case_entry *next;
    cmpbep_essl_node *label;
    cmpbep_block *block;
};

struct switch_state {
    int reachable_exit;
    cmpbep_block *dispatch;
    cmpbep_block *default_block;
    case_entry *first, *last;
};

struct targets {
    cmpbep_block *continue_target;
    cmpbep_block *break_target;
    cmpbep_block *next;
    switch_state *sw;
};

int statement(cmpbep_essl_node *node, cmpbep_essl2ir_context *ctx, const targets &t);

/* A statement of a fresh context (loop bodies and their parts). */
int child(cmpbep_essl_node *node, cmpbep_essl2ir_context *ctx, cmpbep_block *continue_target,
          cmpbep_block *break_target, cmpbep_block *next, switch_state *sw)
{
    if (!node)
        return 1;
    const targets t = {continue_target, break_target, next, sw};
    return statement(node, ctx, t);
}

int jump_unless_terminated(cmpbep_essl2ir_context *ctx, cmpbep_block *target)
{
    return cmpbep_essl2ir_is_terminated(ctx->block) || cmpbep_essl2ir_jump(ctx, target);
}

/* Makes the join block current when anything reaches it; otherwise the
 * block is given back and the walk stays in a terminated block, so what
 * follows is skipped. */
int join(cmpbep_essl2ir_context *ctx, cmpbep_block *block)
{
    if (cmpbep_essl2ir_has_predecessor(block))
        return cmpbep_essl2ir_set_block(block, ctx);
    return cmpbep_block_delete(ctx->function->cfg, block);
}

int return_statement(cmpbep_essl_node *node, cmpbep_essl2ir_context *ctx)
{
    cmpbep_essl_node *value = node->child_count ? node->children[0] : nullptr;
    if (value) {
        if (!ctx->output_allocas[0])
            return cmpbep_essl2ir_unsupported(ctx, "a return value of this function form") != nullptr;
        cmpbep_node *v = cmpbep_essl2ir_value(value, ctx);
        if (!v || !cmpbe_build_access_op(ctx->shader, ctx->block, CMPBE_OP_STORE, CMPBEP_TYPE_VOID,
                                         (uint32_t)ctx->output_allocas[0]->attrs.alloca_.size, ctx->output_allocas[0], v))
            return 0;
    }
    return cmpbep_essl2ir_jump(ctx, ctx->exit);
}

int if_statement(cmpbep_essl_node *node, cmpbep_essl2ir_context *ctx, const targets &t)
{
    cmpbep_essl_node *then_ = node->child_count > 1 ? node->children[1] : nullptr;
    cmpbep_essl_node *else_ = node->child_count > 2 ? node->children[2] : nullptr;
    cmpbep_block *T = cmpbep_essl2ir_new_block(ctx);
    cmpbep_block *J = T ? cmpbep_essl2ir_new_block(ctx) : nullptr;
    cmpbep_block *E = J && else_ ? cmpbep_essl2ir_new_block(ctx) : J;
    if (!E || !cmpbep_essl2ir_branch(node->children[0], ctx, T, E))
        return 0;
    cmpbep_essl2ir_set_block(T, ctx);
    if (!child(then_, ctx, t.continue_target, t.break_target, J, t.sw) || !jump_unless_terminated(ctx, J))
        return 0;
    if (else_) {
        cmpbep_essl2ir_set_block(E, ctx);
        if (!child(else_, ctx, t.continue_target, t.break_target, J, t.sw) || !jump_unless_terminated(ctx, J))
            return 0;
    }
    return join(ctx, J);
}

/* The continue block of a loop body: entered when anything continues. */
int continue_block(cmpbep_essl2ir_context *ctx, cmpbep_block *K)
{
    if (!cmpbep_essl2ir_has_predecessor(K))
        return cmpbep_block_delete(ctx->function->cfg, K);
    return jump_unless_terminated(ctx, K) && cmpbep_essl2ir_set_block(K, ctx);
}

int loop_statement(cmpbep_essl_node *node, cmpbep_essl2ir_context *ctx, const targets &t)
{
    const uint32_t kind = cmpbep_essl_node_kind(node);
    cmpbep_essl_node **c = node->children;
    const uint32_t n = node->child_count;
    cmpbep_block *B = cmpbep_essl2ir_new_block(ctx);
    cmpbep_block *K = B ? cmpbep_essl2ir_new_block(ctx) : nullptr;
    cmpbep_block *X = K ? cmpbep_essl2ir_new_block(ctx) : nullptr;
    if (!X)
        return 0;
    switch (kind) {
    case CMPBEP_ESSL_NODE_WHILE: /* condition, body; K is the header */
        if (!cmpbep_essl2ir_jump(ctx, K))
            return 0;
        cmpbep_essl2ir_set_block(K, ctx);
        if (!cmpbep_essl2ir_branch(c[0], ctx, B, X))
            return 0;
        cmpbep_essl2ir_set_block(B, ctx);
        if (!child(n > 1 ? c[1] : nullptr, ctx, K, X, X, nullptr) || !jump_unless_terminated(ctx, K))
            return 0;
        break;
    case CMPBEP_ESSL_NODE_ROTATED_WHILE: /* entry condition, body, loop condition */
    case CMPBEP_ESSL_NODE_DO: {          /* body, condition */
        cmpbep_essl_node *body = kind == CMPBEP_ESSL_NODE_DO ? c[0] : (n > 1 ? c[1] : nullptr);
        cmpbep_essl_node *again = kind == CMPBEP_ESSL_NODE_DO ? (n > 1 ? c[1] : nullptr) : (n > 2 ? c[2] : nullptr);
        if (kind == CMPBEP_ESSL_NODE_DO ? !cmpbep_essl2ir_jump(ctx, B) : !cmpbep_essl2ir_branch(c[0], ctx, B, X))
            return 0;
        cmpbep_essl2ir_set_block(B, ctx);
        if (!child(body, ctx, K, X, X, nullptr) || !continue_block(ctx, K))
            return 0;
        if (!cmpbep_essl2ir_is_terminated(ctx->block) && !cmpbep_essl2ir_branch(again, ctx, B, X))
            return 0;
        break;
    }
    case CMPBEP_ESSL_NODE_FOR: { /* init, condition, step, body */
        cmpbep_block *H = cmpbep_essl2ir_new_block(ctx);
        if (!H || !child(c[0], ctx, nullptr, nullptr, X, t.sw) || !cmpbep_essl2ir_jump(ctx, H))
            return 0;
        cmpbep_essl2ir_set_block(H, ctx);
        if (c[1] ? !cmpbep_essl2ir_branch(c[1], ctx, B, X) : !cmpbep_essl2ir_jump(ctx, B))
            return 0;
        cmpbep_essl2ir_set_block(B, ctx);
        if (!child(n > 3 ? c[3] : nullptr, ctx, K, X, X, nullptr) || !continue_block(ctx, K) ||
            !child(n > 2 ? c[2] : nullptr, ctx, nullptr, nullptr, X, nullptr) || !jump_unless_terminated(ctx, H))
            return 0;
        break;
    }
    case CMPBEP_ESSL_NODE_ROTATED_FOR: { /* init, entry condition, body, step, loop condition */
        cmpbep_block *L = cmpbep_essl2ir_new_block(ctx);
        if (!L || !child(c[0], ctx, nullptr, nullptr, X, t.sw) || !cmpbep_essl2ir_branch(c[1], ctx, B, X))
            return 0;
        cmpbep_essl2ir_set_block(B, ctx);
        if (!child(n > 2 ? c[2] : nullptr, ctx, K, X, X, nullptr) || !continue_block(ctx, K) ||
            !child(n > 3 ? c[3] : nullptr, ctx, nullptr, nullptr, X, nullptr) || !jump_unless_terminated(ctx, L))
            return 0;
        if (cmpbep_essl2ir_has_predecessor(L)) {
            cmpbep_essl2ir_set_block(L, ctx);
            if (!cmpbep_essl2ir_branch(n > 4 ? c[4] : nullptr, ctx, B, X))
                return 0;
        } else if (!cmpbep_block_delete(ctx->function->cfg, L)) {
            return 0;
        }
        break;
    }
    }
    return join(ctx, X);
}

cmpbep_node *label_value(cmpbep_essl2ir_context *ctx, cmpbep_essl_node *label, cmpbep_node *selector, int is_unsigned)
{
    cmpbep_node *v = cmpbep_essl2ir_value(label, ctx);
    if (!v)
        return nullptr;
    if (cmpbep_type_element_size_code(v->type) == cmpbep_type_element_size_code(selector->type))
        return v;
    return cmpbep_essl2ir_int_resize(ctx, v, cmpbep_type_element_size_code(selector->type), !is_unsigned);
}

int switch_statement(cmpbep_essl_node *node, cmpbep_essl2ir_context *ctx, const targets &t)
{
    (void)t;
    cmpbep_essl_node *selector_node = node->children[0];
    cmpbep_node *selector = cmpbep_essl2ir_value(selector_node, ctx);
    cmpbep_block *X = selector ? cmpbep_essl2ir_new_block(ctx) : nullptr;
    if (!X)
        return 0;
    switch_state sw = {0, ctx->block, nullptr, nullptr, nullptr};
    if (!child(node->child_count > 1 ? node->children[1] : nullptr, ctx, t.continue_target, X, X, &sw))
        return 0;
    if (ctx->block != sw.dispatch && !jump_unless_terminated(ctx, X))
        return 0;
    /* The dispatch: one equality test per label, in source order. */
    const int is_unsigned = selector_node->type && selector_node->type->is_unsigned;
    cmpbep_essl2ir_set_block(sw.dispatch, ctx);
    for (case_entry *e = sw.first; e; e = e->next) {
        cmpbep_node *label = label_value(ctx, e->label, selector, is_unsigned);
        cmpbep_node *equal = label ? cmpbe_build_op2_int(ctx->shader, ctx->block, CMPBE_OP_ICMP,
                                                         cmpbep_type_with_kind(selector->type, CMPBEP_TYPE_KIND_BOOL),
                                                         0, selector, label)
                                   : nullptr;
        cmpbep_block *next = equal && e->next ? cmpbep_essl2ir_new_block(ctx) : nullptr;
        cmpbep_block *otherwise = e->next ? next : (sw.default_block ? sw.default_block : X);
        if (!equal || !otherwise || !cmpbep_essl2ir_branch_on(ctx, equal, e->block, otherwise))
            return 0;
        if (next)
            cmpbep_essl2ir_set_block(next, ctx);
    }
    if (!sw.first && !cmpbep_essl2ir_jump(ctx, sw.default_block ? sw.default_block : X))
        return 0;
    return join(ctx, X);
}

/* A case or default label inside a switch body: a new block, reached by
 * falling through from the statements before it. */
int label_statement(cmpbep_essl_node *node, cmpbep_essl2ir_context *ctx, const targets &t)
{
    switch_state *sw = t.sw;
    const int is_case = cmpbep_essl_node_kind(node) == CMPBEP_ESSL_NODE_CASE;
    if (!sw)
        return cmpbep_essl2ir_unsupported(ctx, "a case label outside a switch") != nullptr;
    cmpbep_block *C = cmpbep_essl2ir_new_block(ctx);
    if (!C)
        return 0;
    if (ctx->block != sw->dispatch && !jump_unless_terminated(ctx, C))
        return 0;
    if (is_case) {
        case_entry *e = static_cast<case_entry *>(cmpbep_pool_alloc(ctx->temp, sizeof(case_entry)));
        if (!e)
            return 0;
        e->label = node->children[0];
        e->block = C;
        if (sw->last)
            sw->last->next = e;
        else
            sw->first = e;
        sw->last = e;
    } else {
        sw->default_block = C;
    }
    cmpbep_essl2ir_set_block(C, ctx);
    for (uint32_t i = is_case ? 1 : 0; i < node->child_count; ++i)
        if (!child(node->children[i], ctx, t.continue_target, t.break_target, t.next, sw))
            return 0;
    return 1;
}

int statement(cmpbep_essl_node *node, cmpbep_essl2ir_context *ctx, const targets &t)
{
    if (!node)
        return 1;
    const uint32_t kind = cmpbep_essl_node_kind(node);
    const int label = kind == CMPBEP_ESSL_NODE_CASE || kind == CMPBEP_ESSL_NODE_DEFAULT;
    if ((cmpbep_essl2ir_is_terminated(ctx->block) || (t.sw && ctx->block == t.sw->dispatch)) &&
        !(t.sw && (label || kind == CMPBEP_ESSL_NODE_BLOCK)))
        return 1; /* dead code */
    if (!cmpbep_essl2ir_may_descend(ctx))
        return cmpbep_essl2ir_unsupported(ctx, "statements nested this deep") != nullptr;
    ctx->depth++;
    int ok = 1;
    if (kind >= 32 && kind <= 63) {
        ok = cmpbep_essl2ir_value_flag(node, ctx, 0, 1) != nullptr;
    } else {
        switch (kind) {
        case CMPBEP_ESSL_NODE_DECLARATION: {
            cmpbep_essl_symbol *symbol = static_cast<cmpbep_essl_symbol *>(node->op.ptr);
            cmpbep_essl_node *init = node->child_count ? node->children[0] : nullptr;
            if (init) {
                if (cmpbep_essl2ir_ir_symbol(ctx, symbol)) {
                    cmpbep_essl_node *ref = cmpbep_essl_node_new_variable(ctx->arena, symbol);
                    if (ref)
                        ref->type = symbol->type;
                    ok = ref && cmpbep_essl2ir_assign(ctx, ref, init);
                } else {
                    cmpbep_essl_node *variable = cmpbep_essl2ir_memory_variable(ctx, symbol);
                    ok = variable && cmpbep_essl2ir_assign(ctx, variable, init);
                }
            }
            break;
        }
        case CMPBEP_ESSL_NODE_BLOCK:
            for (uint32_t i = 0; ok && i < node->child_count; ++i)
                ok = statement(node->children[i], ctx, t);
            break;
        case CMPBEP_ESSL_NODE_CONTINUE: ok = cmpbep_essl2ir_jump(ctx, t.continue_target); break;
        case CMPBEP_ESSL_NODE_BREAK:
            if (t.sw)
                t.sw->reachable_exit = 1;
            ok = cmpbep_essl2ir_jump(ctx, t.break_target);
            break;
        case CMPBEP_ESSL_NODE_DISCARD: ok = cmpbep_essl2ir_discard(ctx, t.next); break;
        case CMPBEP_ESSL_NODE_RETURN: ok = return_statement(node, ctx); break;
        case CMPBEP_ESSL_NODE_IF: ok = if_statement(node, ctx, t); break;
        case CMPBEP_ESSL_NODE_WHILE:
        case CMPBEP_ESSL_NODE_ROTATED_WHILE:
        case CMPBEP_ESSL_NODE_DO:
        case CMPBEP_ESSL_NODE_FOR:
        case CMPBEP_ESSL_NODE_ROTATED_FOR: ok = loop_statement(node, ctx, t); break;
        case CMPBEP_ESSL_NODE_SWITCH: ok = switch_statement(node, ctx, t); break;
        case CMPBEP_ESSL_NODE_CASE:
        case CMPBEP_ESSL_NODE_DEFAULT: ok = label_statement(node, ctx, t); break;
        case CMPBEP_ESSL_NODE_PRECISION:
        case CMPBEP_ESSL_NODE_FUNCTION_DEFINITION: break;
        default: ok = cmpbep_essl2ir_unsupported(ctx, "this statement kind") != nullptr; break;
        }
    }
    ctx->depth--;
    return ok;
}

} // namespace

int cmpbep_essl2ir_statement(cmpbep_essl_node *node, cmpbep_essl2ir_context *ctx, cmpbep_block *continue_target,
                             cmpbep_block *break_target, cmpbep_block *next, void *switch_state)
{
    const targets t = {continue_target, break_target, next, static_cast<struct switch_state *>(switch_state)};
    return statement(node, ctx, t);
}

int cmpbep_essl2ir_branch(cmpbep_essl_node *node, cmpbep_essl2ir_context *ctx, cmpbep_block *if_true,
                          cmpbep_block *if_false)
{
    if (!node)
        return cmpbep_essl2ir_jump(ctx, if_true);
    if (!cmpbep_essl2ir_may_descend(ctx))
        return cmpbep_essl2ir_unsupported(ctx, "conditions nested this deep") != nullptr;
    ctx->depth++;
    int ok;
    const uint32_t kind = cmpbep_essl_node_kind(node);
    const uint32_t op = node->op.op;
    if (kind == CMPBEP_ESSL_NODE_UNARY && op == CMPBEP_ESSL2IR_OP_NOT) {
        ok = cmpbep_essl2ir_branch(node->children[0], ctx, if_false, if_true);
    } else if (kind == CMPBEP_ESSL_NODE_BINARY && (op == CMPBEP_ESSL2IR_OP_AND || op == CMPBEP_ESSL2IR_OP_OR)) {
        cmpbep_block *middle = cmpbep_essl2ir_new_block(ctx);
        ok = middle && (op == CMPBEP_ESSL2IR_OP_AND ? cmpbep_essl2ir_branch(node->children[0], ctx, middle, if_false)
                                                   : cmpbep_essl2ir_branch(node->children[0], ctx, if_true, middle)) &&
             cmpbep_essl2ir_set_block(middle, ctx) && cmpbep_essl2ir_branch(node->children[1], ctx, if_true, if_false);
    } else {
        cmpbep_node *value = cmpbep_essl2ir_value(node, ctx);
        ok = value && cmpbep_essl2ir_branch_on(ctx, value, if_true, if_false);
    }
    ctx->depth--;
    return ok;
}

int cmpbep_essl2ir_lower_switches(cmpbep_essl2ir_context *ctx)
{
    /* Switches are lowered as soon as their body is translated. */
    cmpbep_ptrset_clear(&ctx->switches);
    return 1;
}
