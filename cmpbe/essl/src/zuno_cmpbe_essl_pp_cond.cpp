/* Conditional sections: #if, #ifdef, #ifndef, #elif, #else and #endif, the
 * constant expressions of #if and #line (collected macro-expanded, turned
 * to postfix by precedence and evaluated on 32-bit values), the defined
 * operator, and the skipping of groups that are not taken.
 *
 * Two stacks track nesting: one entry per open conditional (whether its
 * #else was seen), and while groups are skipped one entry per conditional
 * being skipped (whether a group of it may still be taken). Skipping reads
 * line by line and looks only at these directives. */
#include <string.h>

#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"

static uint32_t cmpbepp_here(const cmpbep_essl_pp *pp)
{
    return cmpbep_essl_lexer_position(pp->lexer);
}

static int cmpbepp_ends_line(uint32_t kind)
{
    return kind == CMPBEP_ESSL_TOK_NEWLINE || kind == CMPBEP_ESSL_TOK_EOF;
}

/* ---- Stacks --------------------------------------------------------------------- */

/* Makes room for one more item in an arena array of `count` items: the
 * array itself, or a copy twice as large. Null on out of memory. */
static void *cmpbepp_room(cmpbep_essl_pp *pp, cmpbep_pool *pool, void *items, uint32_t count, uint32_t *capacity,
                          size_t size)
{
    if (count < *capacity)
        return items;
    const uint32_t grown = *capacity ? *capacity * 2 : 16;
    void *copy = cmpbep_pool_alloc(pool, (uint64_t)grown * size);
    if (!copy) {
        cmpbep_essl_pp_oom(pp);
        return nullptr;
    }
    if (count)
        memcpy(copy, items, count * size);
    *capacity = grown;
    return copy;
}

static int cmpbepp_push(cmpbep_essl_pp *pp, cmpbep_essl_pp_stack *stack, uint32_t entry)
{
    uint32_t *entries = static_cast<uint32_t *>(
        cmpbepp_room(pp, pp->arena, stack->entries, stack->depth, &stack->capacity, sizeof(uint32_t)));
    if (!entries)
        return 0;
    stack->entries = entries;
    stack->entries[stack->depth++] = entry;
    return 1;
}

static uint32_t *cmpbepp_top(cmpbep_essl_pp_stack *stack)
{
    return stack->depth ? &stack->entries[stack->depth - 1] : nullptr;
}

static void cmpbepp_pop(cmpbep_essl_pp_stack *stack)
{
    if (stack->depth)
        stack->depth--;
}

/* ---- The defined operator ------------------------------------------------------------ */

int cmpbep_essl_pp_defined(cmpbep_essl_pp *pp, cmpbep_essl_pp_token *result)
{
    cmpbep_essl_pp_token t;
    uint32_t kind = cmpbep_essl_pp_fetch_token(pp, &t);
    const int parenthesised = kind == CMPBEP_ESSL_TOK_LPAREN;
    if (parenthesised)
        kind = cmpbep_essl_pp_fetch_token(pp, &t);
    if (!cmpbep_essl_token_is_word(kind)) {
        cmpbep_log_report(pp->log, CMPBEP_ESSL_LOG_P0001, cmpbepp_here(pp),
                          "Identifier required after 'defined' operator\n");
        if (!cmpbepp_ends_line(kind))
            cmpbep_essl_pp_skip_line(pp);
        return cmpbep_essl_pp_end(pp);
    }
    const int defined = cmpbep_essl_pp_find_macro(pp, t.value.text, t.value.length) != nullptr;
    if (parenthesised && (kind = cmpbep_essl_pp_fetch_token(pp, &t)) != CMPBEP_ESSL_TOK_RPAREN) {
        cmpbep_log_report(pp->log, CMPBEP_ESSL_LOG_P0001, cmpbepp_here(pp), "Illegal use of 'defined' operator\n");
        if (!cmpbepp_ends_line(kind))
            cmpbep_essl_pp_skip_line(pp);
        return cmpbep_essl_pp_end(pp);
    }
    result->kind = CMPBEP_ESSL_TOK_INT_LITERAL;
    result->value.text = defined ? "1" : "0";
    result->value.length = 1;
    result->hide_set = nullptr;
    return 1;
}

/* ---- Expressions ----------------------------------------------------------------------- */

/* One item of an expression: an operand (a literal's value, or undef_const
 * and other tokens that are no number) or an operator with its
 * precedence. */
struct cmpbepp_item {
    uint32_t kind;
    int32_t precedence; /* operators; 10 marks a prefix operator */
    uint32_t value;
    uint32_t number;   /* operands: 1 for a number */
    uint32_t operator_; /* 1 for an operator or "(" */
};

/* A growable array of items in the compile pool. */
struct cmpbepp_items {
    cmpbepp_item *items;
    uint32_t count;
    uint32_t capacity;
};

static int cmpbepp_add(cmpbep_essl_pp *pp, cmpbepp_items *list, const cmpbepp_item &item)
{
    cmpbepp_item *items = static_cast<cmpbepp_item *>(
        cmpbepp_room(pp, pp->pool, list->items, list->count, &list->capacity, sizeof(cmpbepp_item)));
    if (!items)
        return 0;
    list->items = items;
    list->items[list->count++] = item;
    return 1;
}

/* The precedence of a binary operator, -1 for a token that is none. */
static int32_t cmpbepp_binary_precedence(uint32_t kind)
{
    switch (kind) {
    case CMPBEP_ESSL_TOK_STAR:
    case CMPBEP_ESSL_TOK_SLASH:
    case CMPBEP_ESSL_TOK_PERCENT: return 9;
    case CMPBEP_ESSL_TOK_PLUS:
    case CMPBEP_ESSL_TOK_MINUS: return 8;
    case CMPBEP_ESSL_TOK_SHR:
    case CMPBEP_ESSL_TOK_SHL: return 7;
    case CMPBEP_ESSL_TOK_LT:
    case CMPBEP_ESSL_TOK_GT:
    case CMPBEP_ESSL_TOK_LE:
    case CMPBEP_ESSL_TOK_GE: return 6;
    case CMPBEP_ESSL_TOK_EQ:
    case CMPBEP_ESSL_TOK_NE: return 5;
    case CMPBEP_ESSL_TOK_AMP: return 4;
    case CMPBEP_ESSL_TOK_CARET: return 3;
    case CMPBEP_ESSL_TOK_BAR: return 2;
    case CMPBEP_ESSL_TOK_AND_AND: return 1;
    case CMPBEP_ESSL_TOK_OR_OR: return 0;
    default: return -1;
    }
}

#define CMPBEPP_PREFIX 10
#define CMPBEPP_OPEN_PAREN (-3)

/* Conversion to postfix (shunting-yard) of the collected tokens, reading
 * each literal's value, then evaluation in place. */
struct cmpbepp_expression {
    cmpbep_essl_pp *pp;
    cmpbepp_items postfix;
    cmpbepp_items stack; /* operators while converting, values while evaluating */
    int valid;
};

static int cmpbepp_flush_operators(cmpbepp_expression *e)
{
    while (e->stack.count) {
        const cmpbepp_item op = e->stack.items[--e->stack.count];
        if (op.precedence == CMPBEPP_OPEN_PAREN) {
            cmpbep_log_report(e->pp->log, CMPBEP_ESSL_LOG_P0001, cmpbepp_here(e->pp),
                              "No matching right parenthesis found\n");
            e->valid = 0;
            continue;
        }
        if (!cmpbepp_add(e->pp, &e->postfix, op))
            return 0;
    }
    return 1;
}

/* Takes one token of the expression; `previous` is the kind before it. */
static int cmpbepp_convert(cmpbepp_expression *e, const cmpbep_essl_pp_token *t, uint32_t previous)
{
    cmpbep_essl_pp *pp = e->pp;
    const uint32_t kind = t->kind;
    if (kind == CMPBEP_ESSL_TOK_INT_LITERAL || kind == CMPBEP_ESSL_TOK_UINT_LITERAL ||
        kind == CMPBEP_ESSL_TOK_UNDEF_CONST) {
        cmpbepp_item operand = {kind, 0, 0, kind != CMPBEP_ESSL_TOK_UNDEF_CONST, 0};
        if (operand.number &&
            !cmpbep_essl_parse_int_literal(pp->pool, pp->log, CMPBEP_ESSL_LOG_P0001, pp->language->version,
                                           t->position, t->value.text, t->value.length, &operand.value)) {
            if (pp->log->out_of_memory)
                return 0;
            e->valid = 0;
        }
        /* Two values in a row start a new expression (#line takes two). */
        if ((previous == CMPBEP_ESSL_TOK_INT_LITERAL || previous == CMPBEP_ESSL_TOK_UINT_LITERAL) &&
            !cmpbepp_flush_operators(e))
            return 0;
        return cmpbepp_add(pp, &e->postfix, operand);
    }
    if (kind == CMPBEP_ESSL_TOK_LPAREN)
        return cmpbepp_add(pp, &e->stack, {kind, CMPBEPP_OPEN_PAREN, 0, 0, 1});
    if (kind == CMPBEP_ESSL_TOK_RPAREN) {
        while (e->stack.count && e->stack.items[e->stack.count - 1].precedence != CMPBEPP_OPEN_PAREN)
            if (!cmpbepp_add(pp, &e->postfix, e->stack.items[--e->stack.count]))
                return 0;
        if (!e->stack.count) {
            cmpbep_log_report(pp->log, CMPBEP_ESSL_LOG_P0001, cmpbepp_here(pp), "No matching left parenthesis found\n");
            e->valid = 0;
            return 1;
        }
        e->stack.count--; /* the "(" */
        return 1;
    }
    if (kind == CMPBEP_ESSL_TOK_BANG || kind == CMPBEP_ESSL_TOK_TILDE ||
        ((kind == CMPBEP_ESSL_TOK_MINUS || kind == CMPBEP_ESSL_TOK_PLUS) &&
         cmpbep_essl_token_is_prefix_unary(kind, previous)))
        return cmpbepp_add(pp, &e->stack, {kind, CMPBEPP_PREFIX, 0, 0, 1});
    const int32_t precedence = cmpbepp_binary_precedence(kind);
    if (precedence < 0) {
        e->valid = 0;
        return 1;
    }
    while (e->stack.count && e->stack.items[e->stack.count - 1].precedence >= precedence)
        if (!cmpbepp_add(pp, &e->postfix, e->stack.items[--e->stack.count]))
            return 0;
    return cmpbepp_add(pp, &e->stack, {kind, precedence, 0, 0, 1});
}

/* One operator on its operands; a result keeps its left operand's kind. A
 * result is a number only when its operands were, except that 1 || x is 1
 * and 0 && x is 0 whatever x is. */
static cmpbepp_item cmpbepp_apply(cmpbepp_expression *e, const cmpbepp_item &op, const cmpbepp_item &l,
                                  const cmpbepp_item &r)
{
    cmpbepp_item out = {l.kind, 0, 0, 1, 0};
    if (op.kind == CMPBEP_ESSL_TOK_OR_OR && l.number && l.value == 1) {
        out.value = 1;
        return out;
    }
    if (op.kind == CMPBEP_ESSL_TOK_AND_AND && l.number && l.value == 0)
        return out;
    if (!l.number || !r.number) {
        out.number = 0;
        return out;
    }
    const uint32_t a = l.value, b = r.value;
    const int32_t sa = (int32_t)a, sb = (int32_t)b;
    /* Division on magnitudes, then signed: toward zero, and the remainder
     * takes the sign of the left operand. */
    const uint32_t ma = sa < 0 ? 0u - a : a, mb = sb < 0 ? 0u - b : b;
    switch (op.kind) {
    case CMPBEP_ESSL_TOK_STAR: out.value = a * b; break;
    case CMPBEP_ESSL_TOK_SLASH:
    case CMPBEP_ESSL_TOK_PERCENT:
        if (b == 0) {
            e->valid = 0;
            break;
        }
        if (op.kind == CMPBEP_ESSL_TOK_SLASH)
            out.value = ((sa < 0) != (sb < 0)) ? 0u - ma / mb : ma / mb;
        else
            out.value = sa < 0 ? 0u - ma % mb : ma % mb;
        break;
    case CMPBEP_ESSL_TOK_PLUS: out.value = a + b; break;
    case CMPBEP_ESSL_TOK_MINUS: out.value = a - b; break;
    case CMPBEP_ESSL_TOK_SHL:
    case CMPBEP_ESSL_TOK_SHR:
        if (l.kind == CMPBEP_ESSL_TOK_INT_LITERAL && sb < 0)
            cmpbep_log_report_warning(e->pp->log, CMPBEP_ESSL_LOG_P0001, cmpbepp_here(e->pp),
                                      "Right operand of shift has negative value\n");
        if (op.kind == CMPBEP_ESSL_TOK_SHL)
            out.value = a << (b & 31);
        else if (l.kind == CMPBEP_ESSL_TOK_UINT_LITERAL)
            out.value = a >> (b & 31);
        else
            out.value = (uint32_t)(sa >> (b & 31));
        break;
    case CMPBEP_ESSL_TOK_LT: out.value = sa < sb; break;
    case CMPBEP_ESSL_TOK_GT: out.value = sa > sb; break;
    case CMPBEP_ESSL_TOK_LE: out.value = sa <= sb; break;
    case CMPBEP_ESSL_TOK_GE: out.value = sa >= sb; break;
    case CMPBEP_ESSL_TOK_EQ: out.value = a == b; break;
    case CMPBEP_ESSL_TOK_NE: out.value = a != b; break;
    case CMPBEP_ESSL_TOK_AMP: out.value = a & b; break;
    case CMPBEP_ESSL_TOK_CARET: out.value = a ^ b; break;
    case CMPBEP_ESSL_TOK_BAR: out.value = a | b; break;
    case CMPBEP_ESSL_TOK_AND_AND: out.value = a && b; break;
    default: out.value = a || b; break; /* || */
    }
    return out;
}

static cmpbepp_item cmpbepp_apply_prefix(const cmpbepp_item &op, const cmpbepp_item &v)
{
    cmpbepp_item out = v;
    switch (op.kind) {
    case CMPBEP_ESSL_TOK_BANG: out.value = v.value == 0; break;
    case CMPBEP_ESSL_TOK_MINUS: out.value = 0u - v.value; break;
    case CMPBEP_ESSL_TOK_TILDE: out.value = ~v.value; break;
    default: break; /* + */
    }
    if (!v.number)
        out.value = 0;
    return out;
}

/* Evaluates the postfix list; what stays on the stack are the results. */
static int cmpbepp_evaluate(cmpbepp_expression *e)
{
    cmpbepp_items *values = &e->stack;
    values->count = 0;
    for (uint32_t i = 0; i < e->postfix.count; ++i) {
        const cmpbepp_item &item = e->postfix.items[i];
        if (!item.operator_) {
            if (!cmpbepp_add(e->pp, values, item))
                return 0;
            continue;
        }
        const uint32_t arity = item.precedence == CMPBEPP_PREFIX ? 1 : 2;
        if (values->count < arity) {
            e->valid = 0;
            return 1;
        }
        cmpbepp_item *top = &values->items[values->count - 1];
        if (arity == 1) {
            *top = cmpbepp_apply_prefix(item, *top);
        } else {
            top[-1] = cmpbepp_apply(e, item, top[-1], top[0]);
            values->count--;
        }
    }
    for (uint32_t i = 0; i < values->count; ++i)
        if (!values->items[i].number)
            e->valid = 0;
    if (!values->count)
        e->valid = 0;
    return 1;
}

/* Collects, converts and evaluates one expression with the work arrays of
 * `e`. */
static int cmpbepp_read_expression(cmpbepp_expression *e, uint32_t mode, int *valid, uint32_t *values, uint32_t max,
                        uint32_t *count)
{
    cmpbep_essl_pp *pp = e->pp;
    *count = 0;
    *valid = 0;
    int logical_seen = 0;
    uint32_t previous = CMPBEP_ESSL_TOK_NONE;
    for (;;) {
        cmpbep_essl_pp_token t;
        const uint32_t kind = cmpbep_essl_pp_fetch_token(pp, &t);
        if (cmpbepp_ends_line(kind)) {
            if (!cmpbep_essl_pp_unread(pp, &t))
                return 0;
            break;
        }
        int expanded;
        if (!cmpbep_essl_pp_expand_token(pp, &t, CMPBEP_ESSL_EXPAND_DIRECTIVE, mode == CMPBEP_ESSL_EXPR_IF, &expanded))
            return 0;
        if (expanded)
            continue;
        if (mode == CMPBEP_ESSL_EXPR_IF && cmpbep_essl_token_is_word(t.kind)) {
            if (t.kind == CMPBEP_ESSL_TOK_TRUE || t.kind == CMPBEP_ESSL_TOK_FALSE) {
                t.value.text = t.kind == CMPBEP_ESSL_TOK_TRUE ? "1" : "0";
                t.value.length = 1;
                t.kind = CMPBEP_ESSL_TOK_INT_LITERAL;
            } else if (!logical_seen) {
                const char *name = cmpbep_essl_pp_token_text(pp, &t);
                cmpbep_log_report(pp->log,
                                  pp->language->version >= CMPBEP_ESSL_VERSION_300 ? CMPBEP_ESSL_LOG_P0008
                                                                                   : CMPBEP_ESSL_LOG_P0001,
                                  cmpbepp_here(pp), "Error parsing constant expression, unknown identifier '%s'\n",
                                  name);
                return cmpbep_essl_pp_skip_to_line_end(pp);
            } else {
                t.kind = CMPBEP_ESSL_TOK_UNDEF_CONST;
            }
        }
        logical_seen |= t.kind == CMPBEP_ESSL_TOK_AND_AND || t.kind == CMPBEP_ESSL_TOK_OR_OR;
        if (!cmpbepp_convert(e, &t, previous))
            return 0;
        previous = t.kind;
    }
    if (!cmpbepp_flush_operators(e))
        return 0;
    if (!e->valid)
        return 1;
    if (!e->postfix.count)
        return 1;
    if (!cmpbepp_evaluate(e))
        return 0;
    if (!e->valid)
        return 1;
    *valid = 1;
    for (uint32_t i = 0; i < e->stack.count && i < max; ++i)
        values[i] = e->stack.items[i].value;
    *count = e->stack.count;
    return 1;
}

int cmpbep_essl_pp_eval_expression(cmpbep_essl_pp *pp, uint32_t mode, int *valid, uint32_t *values,
                                   uint32_t max, uint32_t *count)
{
    /* The work arrays of the last expression serve again. */
    cmpbepp_expression e = {pp,
                            {static_cast<cmpbepp_item *>(pp->expression_items[0]), 0, pp->expression_capacity[0]},
                            {static_cast<cmpbepp_item *>(pp->expression_items[1]), 0, pp->expression_capacity[1]},
                            1};
    const int ok = cmpbepp_read_expression(&e, mode, valid, values, max, count);
    pp->expression_items[0] = e.postfix.items;
    pp->expression_capacity[0] = e.postfix.capacity;
    pp->expression_items[1] = e.stack.items;
    pp->expression_capacity[1] = e.stack.capacity;
    return ok;
}

/* ---- Directives in processed groups ------------------------------------------------------ */

/* The line end after a directive that is complete: anything else on the
 * line is reported with `format` (unless `quiet`) and dropped. */
static void cmpbepp_end_of_directive(cmpbep_essl_pp *pp, const char *directive, int quiet, int *consumed)
{
    cmpbep_essl_pp_token t;
    const uint32_t kind = cmpbep_essl_pp_fetch_token(pp, &t);
    if (cmpbepp_ends_line(kind)) {
        *consumed = kind == CMPBEP_ESSL_TOK_NEWLINE;
        return;
    }
    if (!quiet)
        cmpbep_log_report(pp->log, CMPBEP_ESSL_LOG_P0001, cmpbepp_here(pp), "Unexpected text found after #%s directive\n",
                          directive);
    cmpbep_essl_pp_abandon_line(pp, kind, consumed);
}

/* Evaluates the condition of #if or #elif: 1 when its group is taken (an
 * invalid expression is reported and counts as true), with the line read
 * through its end. -1 when preprocessing must end. */
static int cmpbepp_condition(cmpbep_essl_pp *pp, int *consumed)
{
    int valid;
    uint32_t value = 0, count;
    if (!cmpbep_essl_pp_eval_expression(pp, CMPBEP_ESSL_EXPR_IF, &valid, &value, 1, &count))
        return -1;
    if (!valid || count != 1)
        cmpbep_log_report(pp->log, CMPBEP_ESSL_LOG_P0001, cmpbepp_here(pp), "Error parsing constant expression\n");
    cmpbep_essl_pp_token t;
    *consumed = cmpbep_essl_pp_fetch_token(pp, &t) == CMPBEP_ESSL_TOK_NEWLINE; /* the line end left */
    return !valid || count != 1 || value != 0;
}

/* Starts skipping the groups of the innermost conditional. */
static int cmpbepp_start_skipping(cmpbep_essl_pp *pp, uint32_t flags)
{
    return cmpbepp_push(pp, &pp->skips, flags) && cmpbep_essl_pp_skip_group(pp);
}

int cmpbep_essl_pp_conditional(cmpbep_essl_pp *pp, uint32_t id, int *consumed)
{
    const char *directive = cmpbep_essl_pp_directive_name(id);
    switch (id) {
    case CMPBEP_ESSL_DIRECTIVE_IF:
    case CMPBEP_ESSL_DIRECTIVE_IFDEF:
    case CMPBEP_ESSL_DIRECTIVE_IFNDEF: {
        if (!cmpbepp_push(pp, &pp->conditionals, CMPBEP_ESSL_COND_OPEN))
            return 0;
        int taken;
        if (id == CMPBEP_ESSL_DIRECTIVE_IF) {
            taken = cmpbepp_condition(pp, consumed);
            if (taken < 0)
                return 0;
        } else {
            cmpbep_essl_pp_token name;
            const uint32_t kind = cmpbep_essl_pp_fetch_token(pp, &name);
            if (!cmpbep_essl_token_is_word(kind)) {
                cmpbep_log_report(pp->log, CMPBEP_ESSL_LOG_P0001, cmpbepp_here(pp), "Invalid identifier '%s'\n",
                                  cmpbep_essl_pp_token_text(pp, &name));
                return cmpbep_essl_pp_abandon_line(pp, kind, consumed);
            }
            taken = (cmpbep_essl_pp_find_macro(pp, name.value.text, name.value.length) != nullptr) ==
                    (id == CMPBEP_ESSL_DIRECTIVE_IFDEF);
            cmpbepp_end_of_directive(pp, directive, 0, consumed);
        }
        return taken ? 1 : cmpbepp_start_skipping(pp, CMPBEP_ESSL_SKIP_PENDING);
    }
    case CMPBEP_ESSL_DIRECTIVE_ELIF:
    case CMPBEP_ESSL_DIRECTIVE_ELSE: {
        uint32_t *top = cmpbepp_top(&pp->conditionals);
        if (!top) {
            cmpbep_log_report(pp->log, CMPBEP_ESSL_LOG_P0001, cmpbepp_here(pp),
                              "#%s directive found outside if-section\n", directive);
            return cmpbep_essl_pp_abandon_line(pp, CMPBEP_ESSL_TOK_NONE, consumed);
        }
        if (*top == CMPBEP_ESSL_COND_ELSE_SEEN) {
            cmpbep_log_report(pp->log, CMPBEP_ESSL_LOG_P0001, cmpbepp_here(pp), "Illegal use of %s\n", directive);
            return cmpbep_essl_pp_abandon_line(pp, CMPBEP_ESSL_TOK_NONE, consumed);
        }
        /* A group was taken: an #elif is not evaluated, and the rest of the
         * conditional is skipped. */
        if (id == CMPBEP_ESSL_DIRECTIVE_ELSE) {
            *top = CMPBEP_ESSL_COND_ELSE_SEEN;
            cmpbepp_end_of_directive(pp, directive, 0, consumed);
        } else {
            cmpbep_essl_pp_abandon_line(pp, CMPBEP_ESSL_TOK_NONE, consumed);
        }
        return cmpbepp_start_skipping(pp, CMPBEP_ESSL_SKIP_DONE);
    }
    default: /* endif */
        if (!pp->conditionals.depth) {
            cmpbep_log_report(pp->log, CMPBEP_ESSL_LOG_P0001, cmpbepp_here(pp),
                              "#endif directive found outside if-section\n");
            return cmpbep_essl_pp_abandon_line(pp, CMPBEP_ESSL_TOK_NONE, consumed);
        }
        cmpbepp_pop(&pp->conditionals);
        cmpbepp_end_of_directive(pp, directive, 0, consumed);
        return 1;
    }
}

/* ---- Skipping ------------------------------------------------------------------------------ */

int cmpbep_essl_pp_skip_group(cmpbep_essl_pp *pp)
{
    while (pp->skips.depth) {
        cmpbep_essl_pp_token t;
        uint32_t kind = cmpbep_essl_pp_fetch_token(pp, &t);
        if (kind == CMPBEP_ESSL_TOK_EOF)
            return 1; /* the main loop reports the open conditional */
        if (kind == CMPBEP_ESSL_TOK_NEWLINE)
            continue;
        if (kind != CMPBEP_ESSL_TOK_HASH) {
            cmpbep_essl_pp_skip_line(pp);
            continue;
        }
        kind = cmpbep_essl_pp_fetch_token(pp, &t);
        if (cmpbepp_ends_line(kind))
            continue;
        const uint32_t id =
            cmpbep_essl_token_is_word(kind) ? cmpbep_essl_pp_directive_id(t.value.text, t.value.length) : 0;
        const char *directive = cmpbep_essl_pp_directive_name(id);
        uint32_t *flags = cmpbepp_top(&pp->skips), *cond = cmpbepp_top(&pp->conditionals);
        int consumed;
        switch (id) {
        case CMPBEP_ESSL_DIRECTIVE_IF:
        case CMPBEP_ESSL_DIRECTIVE_IFDEF:
        case CMPBEP_ESSL_DIRECTIVE_IFNDEF:
            cmpbep_essl_pp_skip_line(pp);
            if (!cmpbepp_push(pp, &pp->conditionals, CMPBEP_ESSL_COND_OPEN) ||
                !cmpbepp_push(pp, &pp->skips, CMPBEP_ESSL_SKIP_NESTED))
                return 0;
            break;
        case CMPBEP_ESSL_DIRECTIVE_ELIF:
            if (!cond || *cond == CMPBEP_ESSL_COND_ELSE_SEEN) {
                if (cond)
                    cmpbep_log_report(pp->log, CMPBEP_ESSL_LOG_P0001, cmpbepp_here(pp), "Illegal use of elif\n");
                else
                    cmpbep_log_report(pp->log, CMPBEP_ESSL_LOG_P0001, cmpbepp_here(pp),
                                      "#elif directive found outside if-section\n");
                cmpbep_essl_pp_skip_line(pp);
                /* Only the conditional whose groups are being decided takes
                 * the group after such an #elif; a nested one keeps its
                 * entry, so its #endif still closes it. */
                if (pp->skips.depth == 1)
                    cmpbepp_pop(&pp->skips);
                break;
            }
            if (*flags != CMPBEP_ESSL_SKIP_PENDING) {
                cmpbep_essl_pp_skip_line(pp);
                break;
            }
            {
                const int taken = cmpbepp_condition(pp, &consumed);
                if (taken < 0)
                    return 0;
                if (taken)
                    cmpbepp_pop(&pp->skips);
            }
            break;
        case CMPBEP_ESSL_DIRECTIVE_ELSE:
            cmpbepp_end_of_directive(pp, directive, (*flags & CMPBEP_ESSL_SKIP_QUIET) != 0, &consumed);
            if (cond && *cond == CMPBEP_ESSL_COND_ELSE_SEEN)
                cmpbep_log_report(pp->log, CMPBEP_ESSL_LOG_P0001, cmpbepp_here(pp), "Illegal use of else\n");
            if (cond)
                *cond = CMPBEP_ESSL_COND_ELSE_SEEN;
            if (*flags == CMPBEP_ESSL_SKIP_PENDING)
                cmpbepp_pop(&pp->skips);
            break;
        case CMPBEP_ESSL_DIRECTIVE_ENDIF:
            cmpbepp_end_of_directive(pp, directive, (*flags & CMPBEP_ESSL_SKIP_QUIET) != 0, &consumed);
            cmpbepp_pop(&pp->conditionals);
            cmpbepp_pop(&pp->skips);
            break;
        default:
            cmpbep_essl_pp_skip_line(pp);
            break;
        }
    }
    return 1;
}
