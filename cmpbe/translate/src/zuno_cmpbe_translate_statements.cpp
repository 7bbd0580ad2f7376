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

/* The continue block of a loop body: entered when anything continues. */
int continue_block(cmpbep_essl2ir_context *ctx, cmpbep_block *K)
{
    if (!cmpbep_essl2ir_has_predecessor(K))
        return cmpbep_block_delete(ctx->function->cfg, K);
    return jump_unless_terminated(ctx, K) && cmpbep_essl2ir_set_block(K, ctx);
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

/* The dispatch of a switch whose body is translated: one equality test
 * per label, in source order, then the exit. */
int switch_dispatch(cmpbep_essl_node *node, cmpbep_essl2ir_context *ctx, switch_state *sw, cmpbep_node *selector,
                    cmpbep_block *X)
{
    if (ctx->block != sw->dispatch && !jump_unless_terminated(ctx, X))
        return 0;
    cmpbep_essl_node *selector_node = node->children[0];
    const int is_unsigned = selector_node->type && selector_node->type->is_unsigned;
    cmpbep_essl2ir_set_block(sw->dispatch, ctx);
    for (case_entry *e = sw->first; e; e = e->next) {
        cmpbep_node *label = label_value(ctx, e->label, selector, is_unsigned);
        cmpbep_node *equal = label ? cmpbe_build_op2_int(ctx->shader, ctx->block, CMPBE_OP_ICMP,
                                                         cmpbep_type_with_kind(selector->type, CMPBEP_TYPE_KIND_BOOL),
                                                         0, selector, label)
                                   : nullptr;
        cmpbep_block *next = equal && e->next ? cmpbep_essl2ir_new_block(ctx) : nullptr;
        cmpbep_block *otherwise = e->next ? next : (sw->default_block ? sw->default_block : X);
        if (!equal || !otherwise || !cmpbep_essl2ir_branch_on(ctx, equal, e->block, otherwise))
            return 0;
        if (next)
            cmpbep_essl2ir_set_block(next, ctx);
    }
    if (!sw->first && !cmpbep_essl2ir_jump(ctx, sw->default_block ? sw->default_block : X))
        return 0;
    return join(ctx, X);
}

/* A case or default label inside a switch body: a new block, reached by
 * falling through from the statements before it. */
int label_block(cmpbep_essl_node *node, cmpbep_essl2ir_context *ctx, switch_state *sw)
{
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
    return cmpbep_essl2ir_set_block(C, ctx);
}

int simple_statement(cmpbep_essl_node *node, cmpbep_essl2ir_context *ctx, const targets &t)
{
    const uint32_t kind = cmpbep_essl_node_kind(node);
    if (kind >= 32 && kind <= 63)
        return cmpbep_essl2ir_value_flag(node, ctx, 0, 1) != nullptr;
    switch (kind) {
    case CMPBEP_ESSL_NODE_DECLARATION: {
        cmpbep_essl_symbol *symbol = static_cast<cmpbep_essl_symbol *>(node->op.ptr);
        cmpbep_essl_node *init = node->child_count ? node->children[0] : nullptr;
        if (!init)
            return 1;
        if (cmpbep_essl2ir_ir_symbol(ctx, symbol)) {
            cmpbep_essl_node *ref = cmpbep_essl_node_new_variable(ctx->arena, symbol);
            if (ref)
                ref->type = symbol->type;
            return ref && cmpbep_essl2ir_assign(ctx, ref, init);
        }
        cmpbep_essl_node *variable = cmpbep_essl2ir_memory_variable(ctx, symbol);
        return variable && cmpbep_essl2ir_assign(ctx, variable, init);
    }
    case CMPBEP_ESSL_NODE_CONTINUE: return cmpbep_essl2ir_jump(ctx, t.continue_target);
    case CMPBEP_ESSL_NODE_BREAK:
        if (t.sw)
            t.sw->reachable_exit = 1;
        return cmpbep_essl2ir_jump(ctx, t.break_target);
    case CMPBEP_ESSL_NODE_DISCARD: return cmpbep_essl2ir_discard(ctx, t.next);
    case CMPBEP_ESSL_NODE_RETURN: return return_statement(node, ctx);
    case CMPBEP_ESSL_NODE_PRECISION:
    case CMPBEP_ESSL_NODE_FUNCTION_DEFINITION: return 1;
    default: return cmpbep_essl2ir_unsupported(ctx, "this statement kind") != nullptr;
    }
}

/* A statement being translated: its targets, how far it has come and the
 * blocks it made. Statements nest as deep as the front end allows, so
 * the walk keeps these on a stack of its own. */
struct frame {
    cmpbep_essl_node *node;
    targets t;
    uint32_t phase;
    uint32_t index;
    cmpbep_block *b[4]; /* body, continue, exit, header (then, join, else for if) */
    switch_state *sw;   /* of a switch statement */
    cmpbep_node *selector;
};

/* The part of a statement up to its next nested statement, which it
 * hands back in *child with its targets (null: the statement is done). */
int step(frame &f, cmpbep_essl2ir_context *ctx, cmpbep_essl_node **child, targets *ct)
{
    cmpbep_essl_node *node = f.node;
    cmpbep_essl_node **c = node->children;
    const uint32_t n = node->child_count;
    const uint32_t kind = cmpbep_essl_node_kind(node);
    const targets &t = f.t;
    cmpbep_block *&B = f.b[0], *&K = f.b[1], *&X = f.b[2], *&H = f.b[3];
    auto next = [&](cmpbep_essl_node *s, const targets &to) {
        *child = s;
        *ct = to;
        f.phase++;
        return 1;
    };
    auto done = [&](int ok) {
        f.phase = UINT32_MAX;
        return ok;
    };
    if (f.phase == 0) {
        const int label = kind == CMPBEP_ESSL_NODE_CASE || kind == CMPBEP_ESSL_NODE_DEFAULT;
        if ((cmpbep_essl2ir_is_terminated(ctx->block) || (t.sw && ctx->block == t.sw->dispatch)) &&
            !(t.sw && (label || kind == CMPBEP_ESSL_NODE_BLOCK)))
            return done(1); /* dead code */
    }
    switch (kind) {
    case CMPBEP_ESSL_NODE_BLOCK:
        if (f.index < n)
            return next(c[f.index++], t);
        return done(1);
    case CMPBEP_ESSL_NODE_CASE:
    case CMPBEP_ESSL_NODE_DEFAULT:
        if (f.phase == 0) {
            if (!label_block(node, ctx, t.sw))
                return 0;
            f.index = kind == CMPBEP_ESSL_NODE_CASE ? 1 : 0;
        }
        if (f.index < n)
            return next(c[f.index++], t);
        return done(1);
    case CMPBEP_ESSL_NODE_IF: {
        cmpbep_block *&T = f.b[0], *&J = f.b[1], *&E = f.b[2];
        cmpbep_essl_node *else_ = n > 2 ? c[2] : nullptr;
        switch (f.phase) {
        case 0:
            T = cmpbep_essl2ir_new_block(ctx);
            J = T ? cmpbep_essl2ir_new_block(ctx) : nullptr;
            E = J && else_ ? cmpbep_essl2ir_new_block(ctx) : J;
            if (!E || !cmpbep_essl2ir_branch(c[0], ctx, T, E))
                return 0;
            cmpbep_essl2ir_set_block(T, ctx);
            return next(n > 1 ? c[1] : nullptr, {t.continue_target, t.break_target, J, t.sw});
        case 1:
            if (!jump_unless_terminated(ctx, J))
                return 0;
            if (!else_)
                return done(join(ctx, J));
            cmpbep_essl2ir_set_block(E, ctx);
            return next(else_, {t.continue_target, t.break_target, J, t.sw});
        default: return done(jump_unless_terminated(ctx, J) && join(ctx, J));
        }
    }
    case CMPBEP_ESSL_NODE_SWITCH:
        if (f.phase == 0) {
            f.selector = cmpbep_essl2ir_value(c[0], ctx);
            X = f.selector ? cmpbep_essl2ir_new_block(ctx) : nullptr;
            f.sw = X ? static_cast<switch_state *>(cmpbep_pool_alloc(ctx->temp, sizeof(switch_state))) : nullptr;
            if (!f.sw)
                return 0;
            f.sw->dispatch = ctx->block;
            return next(n > 1 ? c[1] : nullptr, {t.continue_target, X, X, f.sw});
        }
        return done(switch_dispatch(node, ctx, f.sw, f.selector, X));
    case CMPBEP_ESSL_NODE_WHILE: /* condition, body; K is the header */
    case CMPBEP_ESSL_NODE_ROTATED_WHILE: /* entry condition, body, loop condition */
    case CMPBEP_ESSL_NODE_DO:            /* body, condition */
    case CMPBEP_ESSL_NODE_FOR:           /* init, condition, step, body */
    case CMPBEP_ESSL_NODE_ROTATED_FOR: { /* init, entry condition, body, step, loop condition */
        if (f.phase == 0) {
            B = cmpbep_essl2ir_new_block(ctx);
            K = B ? cmpbep_essl2ir_new_block(ctx) : nullptr;
            X = K ? cmpbep_essl2ir_new_block(ctx) : nullptr;
            if (!X)
                return 0;
        }
        const targets init = {nullptr, nullptr, X, t.sw}, update = {nullptr, nullptr, X, nullptr};
        const targets in_body = {K, X, X, nullptr};
        if (kind == CMPBEP_ESSL_NODE_WHILE) {
            if (f.phase == 0) {
                if (!cmpbep_essl2ir_jump(ctx, K))
                    return 0;
                cmpbep_essl2ir_set_block(K, ctx);
                if (!cmpbep_essl2ir_branch(c[0], ctx, B, X))
                    return 0;
                cmpbep_essl2ir_set_block(B, ctx);
                return next(n > 1 ? c[1] : nullptr, in_body);
            }
            return done(jump_unless_terminated(ctx, K) && join(ctx, X));
        }
        if (kind == CMPBEP_ESSL_NODE_DO || kind == CMPBEP_ESSL_NODE_ROTATED_WHILE) {
            const int is_do = kind == CMPBEP_ESSL_NODE_DO;
            if (f.phase == 0) {
                if (is_do ? !cmpbep_essl2ir_jump(ctx, B) : !cmpbep_essl2ir_branch(c[0], ctx, B, X))
                    return 0;
                cmpbep_essl2ir_set_block(B, ctx);
                return next(is_do ? c[0] : (n > 1 ? c[1] : nullptr), in_body);
            }
            cmpbep_essl_node *again = is_do ? (n > 1 ? c[1] : nullptr) : (n > 2 ? c[2] : nullptr);
            if (!continue_block(ctx, K) ||
                (!cmpbep_essl2ir_is_terminated(ctx->block) && !cmpbep_essl2ir_branch(again, ctx, B, X)))
                return 0;
            return done(join(ctx, X));
        }
        /* The two for forms: H is the header of the plain form and the
         * loop-condition block of the rotated one. */
        const int rotated = kind == CMPBEP_ESSL_NODE_ROTATED_FOR;
        switch (f.phase) {
        case 0:
            if (!(H = cmpbep_essl2ir_new_block(ctx)))
                return 0;
            return next(c[0], init);
        case 1:
            if (rotated) {
                if (!cmpbep_essl2ir_branch(c[1], ctx, B, X))
                    return 0;
            } else {
                if (!cmpbep_essl2ir_jump(ctx, H))
                    return 0;
                cmpbep_essl2ir_set_block(H, ctx);
                if (c[1] ? !cmpbep_essl2ir_branch(c[1], ctx, B, X) : !cmpbep_essl2ir_jump(ctx, B))
                    return 0;
            }
            cmpbep_essl2ir_set_block(B, ctx);
            return next(rotated ? (n > 2 ? c[2] : nullptr) : (n > 3 ? c[3] : nullptr), in_body);
        case 2:
            if (!continue_block(ctx, K))
                return 0;
            return next(rotated ? (n > 3 ? c[3] : nullptr) : (n > 2 ? c[2] : nullptr), update);
        default:
            if (!jump_unless_terminated(ctx, H))
                return 0;
            if (rotated) {
                if (cmpbep_essl2ir_has_predecessor(H)) {
                    cmpbep_essl2ir_set_block(H, ctx);
                    if (!cmpbep_essl2ir_branch(n > 4 ? c[4] : nullptr, ctx, B, X))
                        return 0;
                } else if (!cmpbep_block_delete(ctx->function->cfg, H)) {
                    return 0;
                }
            }
            return done(join(ctx, X));
        }
    }
    default: return done(simple_statement(node, ctx, t));
    }
}

int push_frame(cmpbep_essl2ir_context *ctx, frame *&stack, uint32_t &count, uint32_t &capacity,
               cmpbep_essl_node *node, const targets &t)
{
    if (!cmpbep_essl2ir_stack_room(ctx->temp, stack, count, capacity))
        return 0;
    stack[count++] = frame{node, t, 0, 0, {nullptr, nullptr, nullptr, nullptr}, nullptr, nullptr};
    return 1;
}

} // namespace

int cmpbep_essl2ir_statement(cmpbep_essl_node *node, cmpbep_essl2ir_context *ctx, cmpbep_block *continue_target,
                             cmpbep_block *break_target, cmpbep_block *next, void *switch_state)
{
    frame first[16];
    frame *stack = first;
    uint32_t count = 0, capacity = 16;
    const targets t = {continue_target, break_target, next, static_cast<struct switch_state *>(switch_state)};
    if (node && !push_frame(ctx, stack, count, capacity, node, t))
        return 0;
    while (count) {
        cmpbep_essl_node *child = nullptr;
        targets ct = {};
        frame &f = stack[count - 1];
        if (!step(f, ctx, &child, &ct))
            return 0;
        if (f.phase == UINT32_MAX)
            count--;
        else if (child && !push_frame(ctx, stack, count, capacity, child, ct))
            return 0;
    }
    return 1;
}

int cmpbep_essl2ir_branch(cmpbep_essl_node *node, cmpbep_essl2ir_context *ctx, cmpbep_block *if_true,
                          cmpbep_block *if_false)
{
    /* Conditions nest as deep as expressions: the work left is kept on a
     * stack of its own, each entry a condition with its targets and the
     * block it starts in (null: the current one). */
    struct work {
        cmpbep_essl_node *node;
        cmpbep_block *if_true, *if_false, *start;
    };
    work first[16];
    work *stack = first;
    uint32_t count = 0, capacity = 16;
    auto push = [&](const work &w) {
        if (!cmpbep_essl2ir_stack_room(ctx->temp, stack, count, capacity))
            return 0;
        stack[count++] = w;
        return 1;
    };
    int ok = push({node, if_true, if_false, nullptr});
    while (ok && count) {
        const work w = stack[--count];
        if (w.start)
            cmpbep_essl2ir_set_block(w.start, ctx);
        if (!w.node) {
            ok = cmpbep_essl2ir_jump(ctx, w.if_true);
            continue;
        }
        const uint32_t kind = cmpbep_essl_node_kind(w.node);
        const uint32_t op = w.node->op.op;
        if (kind == CMPBEP_ESSL_NODE_UNARY && op == CMPBEP_ESSL2IR_OP_NOT) {
            ok = push({w.node->children[0], w.if_false, w.if_true, nullptr});
        } else if (kind == CMPBEP_ESSL_NODE_BINARY && (op == CMPBEP_ESSL2IR_OP_AND || op == CMPBEP_ESSL2IR_OP_OR)) {
            /* The right side starts in a block of its own, after the left. */
            cmpbep_block *middle = cmpbep_essl2ir_new_block(ctx);
            ok = middle && push({w.node->children[1], w.if_true, w.if_false, middle}) &&
                 push(op == CMPBEP_ESSL2IR_OP_AND ? work{w.node->children[0], middle, w.if_false, nullptr}
                                                  : work{w.node->children[0], w.if_true, middle, nullptr});
        } else {
            cmpbep_node *value = cmpbep_essl2ir_value(w.node, ctx);
            ok = value && cmpbep_essl2ir_branch_on(ctx, value, w.if_true, w.if_false);
        }
    }
    return ok;
}

int cmpbep_essl2ir_lower_switches(cmpbep_essl2ir_context *ctx)
{
    /* Switches are lowered as soon as their body is translated. */
    cmpbep_ptrset_clear(&ctx->switches);
    return 1;
}
