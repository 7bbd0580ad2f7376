/* The expression parser: an operator-precedence pass that turns the tokens
 * of one expression into a postfix list, driven by the binding levels of
 * the token table, and a pass that builds the syntax tree from that list.
 *
 * Neither pass recurses, so parentheses and operator chains of any length
 * cost heap, not stack. The tree's nesting is measured as it is built and
 * refused past the nesting limit: operands inside operands count, while a
 * left-deep chain (a sum, a swizzle chain, a comma list) stays at one
 * level however long it is, and later phases walk such chains without a
 * stack frame per term. Both passes' lists live in a temporary arena per
 * expression, released on every way out. */
#include <string.h>

#include "cmpbe/essl/src/zuno_cmpbe_essl_parse.h"

/* Levels and element classes the parser adds to the token table's. */
enum : int32_t {
    // Levels share one scale with the `role` column of the token table, and a higher number binds
    // tighter. The parser tests them by range, so the order matters: 3 to 13 are the binary
    // operators, 14 the prefix ones, 15 the postfix ones. Levels from 17 up lie above the `<= 16`
    // bound of the reducing loops, so these records wait for their closing bracket.
    CMPBEPP_LEVEL_COMMA = 0,
    CMPBEPP_LEVEL_ASSIGN = 1,
    CMPBEPP_LEVEL_CONDITIONAL = 2,
    CMPBEPP_LEVEL_UNARY = 14,
    CMPBEPP_LEVEL_POSTFIX = 15,
    CMPBEPP_LEVEL_CALL = 17,
    CMPBEPP_LEVEL_SUBSCRIPT = 18,
    CMPBEPP_LEVEL_LENGTH = 19,
    CMPBEPP_LEVEL_CONSTRUCTOR = 20,
    CMPBEPP_LEVEL_ARRAY_UNSIZED = 21,
    CMPBEPP_LEVEL_ARRAY_SIZED = 22,
    /* Markers on the operator stack: never reduced as operators. */
    CMPBEPP_MARK_PAREN = -5,
    // Being negative, the markers fail the tests for a minimum level, so a loop that reduces by
    // level stops at an open bracket without a check of its own.
    CMPBEPP_MARK_BRACKET = -3,
    /* Element classes of leaves. */
    CMPBEPP_CLASS_CONSTANT = -1,
    CMPBEPP_CLASS_VARIABLE = -6,
    // A token that cannot be part of an expression. The first pass records it as a leaf and stops;
    // the error is reported when the second pass reaches the leaf.
    CMPBEPP_CLASS_STRAY = -7,
};

/* Array-constructor dimensions after the first, in source order. */
struct cmpbepp_dimension {
    cmpbepp_dimension *next;
    // Nonzero when an expression stands between the brackets, so that a size value waits in the
    // postfix list; zero for `[]`.
    uint32_t sized;
};

/* One element of the postfix list. */
struct cmpbepp_element {
    uint32_t token;
    int32_t level; /* operators; leaves carry their class */
    // Set for variables and calls; null on other elements.
    cmpbep_essl_symbol *symbol;
    // The 64 bits that go into the constant node's first slot, already widened by the literal or
    // constant code.
    uint64_t value;
    // How many values the second pass takes from its stack for this element; -1 on leaves.
    int32_t arity;
    uint32_t position, line, column;
    // The type of a constant, or the type named by a constructor before its array dimensions are
    // applied.
    cmpbep_essl_type *type;
    const char *text;
    uint32_t text_length;
    uint32_t prefix;
    cmpbepp_dimension *dimensions; /* array constructors: the further levels */
};

/* One record of the operator stack. */
struct cmpbepp_operator {
    uint32_t token;
    int32_t level;
    cmpbep_essl_symbol *symbol;
    uint32_t position, line, column;
    cmpbep_essl_type *type;
    const char *text;
    uint32_t text_length;
    uint32_t prefix;
    uint32_t group; /* open parentheses, this record's included */
    cmpbepp_dimension *dimensions, **dimension_tail;
};

// One call, length() or constructor whose `)` has not been seen. While it is open, `arguments`
// counts separating commas, so it is one short until cmpbepp_finish_call adds the last argument.
// `depth` is 0 until the opening `(` is read and 1 directly between the arguments.
struct cmpbepp_call {
    uint32_t arguments;
    uint32_t depth; /* parentheses open inside the call */
};

// One `?` not yet emitted. `matched` is set when its `:` arrives, but the record stays until the
// conditional moves to the output. `group` is the parenthesis count at the `?`, which tells a
// comma inside this conditional from one inside a call nested in it.
struct cmpbepp_conditional {
    uint32_t matched;
    uint32_t position; /* of the `?` */
    uint32_t group;
};

/* A growable stack of records in the temporary arena. */
template <typename T> struct cmpbepp_stack {
    T *items = nullptr;
    uint32_t count = 0, capacity = 0;

    // Returns a zeroed record, or null when the arena is out of memory, in which case the stack is
    // unchanged.
    T *push(cmpbep_pool *arena)
    {
        // Capacity goes 16, 32, 64 and so on. The records are copied with memcpy, so T must be
        // trivially copyable. The old block is not freed here; it stays in the arena until the
        // whole pool is released.
        if (count == capacity) {
            const uint32_t grown = capacity ? capacity * 2 : 16;
            T *more = static_cast<T *>(cmpbep_pool_alloc(arena, (uint64_t)grown * sizeof(T)));
            if (!more)
                return nullptr;
            if (count)
                memcpy(more, items, (uint64_t)count * sizeof(T));
            items = more;
            capacity = grown;
        }
        T *t = &items[count++];
        // Popped slots are reused, so the old contents are cleared. Callers rely on this and set
        // only the fields that differ from zero or null.
        memset(t, 0, sizeof(T));
        return t;
    }
    T *top() { return count ? &items[count - 1] : nullptr; }
    T *below_top() { return count > 1 ? &items[count - 2] : nullptr; }
    // There is no test for an empty stack: the caller must know that a record exists, or `count`
    // wraps round.
    void pop() { count--; }
};

// The state of one expression. The first pass fills `output` and uses the other three stacks; the
// second pass reads `output` only. The scalar members have no initialisers and must be set before
// use.
struct cmpbepp_expr {
    cmpbep_essl_parser *parser;
    cmpbep_pool *temp;
    uint32_t mode, terminator;
    cmpbepp_stack<cmpbepp_element> output;
    cmpbepp_stack<cmpbepp_operator> operators;
    cmpbepp_stack<cmpbepp_call> calls;
    cmpbepp_stack<cmpbepp_conditional> conditionals;
    // Set after a `:` has been popped and until its `?` is popped. The `:` leaves no element in
    // the output, so this flag is the only trace that the conditional below it is complete.
    uint32_t pending_colon;
    uint32_t previous; /* the kind of the token consumed last, NONE at the start */
};

// Gives 0 so that a failing function can report and return in one statement. Functions that return
// pointers call it and then return null themselves.
static int cmpbepp_oom(cmpbepp_expr *e)
{
    cmpbep_log_set_out_of_memory(e->parser->log);
    return 0;
}

// Like cmpbepp_oom, the result is always 0, the failure value of the first pass.
static int cmpbepp_syntax(cmpbepp_expr *e, uint32_t position, const char *format, const char *a, const char *b)
{
    cmpbep_log_report(e->parser->log, CMPBEP_ESSL_LOG_L0001, position, format, a, b);
    return 0;
}

static int cmpbepp_no_matching(cmpbepp_expr *e, uint32_t position, uint32_t kind)
{
    return cmpbepp_syntax(e, position, "No matching '%s'\n", cmpbep_essl_token_name(kind), nullptr);
}

// Reports at the parser's current position, so callers consume the offending token first.
static int cmpbepp_expected(cmpbepp_expr *e, uint32_t expected, uint32_t found)
{
    return cmpbepp_syntax(e, e->parser->position, "Expected token '%s', found '%s'\n",
                          cmpbep_essl_token_name(expected), cmpbep_essl_token_name(found));
}

// Consumes a token and remembers its kind. `previous` later decides whether `-` or `++` is a
// prefix operator and whether a `)` directly follows its `(`, so calling the parser's own consume
// function instead would leave it stale. The direct calls in the first pass are on paths that end
// in an error.
static void cmpbepp_consume(cmpbepp_expr *e, uint32_t kind)
{
    cmpbep_essl_parser_consume(e->parser);
    e->previous = kind;
}

// Appends an operand to the postfix list. The position comes from the parser, so literals and
// identifiers are consumed before their leaf is made. Operands go straight to the output; only
// operators wait on a stack.
static cmpbepp_element *cmpbepp_leaf(cmpbepp_expr *e, uint32_t token, int32_t klass)
{
    cmpbepp_element *el = e->output.push(e->temp);
    if (!el)
        return nullptr;
    el->token = token;
    el->level = klass;
    el->arity = -1;
    el->position = e->parser->position;
    el->line = e->parser->line;
    el->column = e->parser->column;
    return el;
}

static cmpbepp_operator *cmpbepp_push_operator(cmpbepp_expr *e, uint32_t token, int32_t level)
{
    // The group is worked out before the push, while `below` is still the top record. A record
    // inherits the count beneath it and a parenthesis marker adds one: in `f((a + b))` the `+` has
    // group 2.
    const cmpbepp_operator *below = e->operators.top();
    const uint32_t group = (below ? below->group : 0) + (level == CMPBEPP_MARK_PAREN);
    cmpbepp_operator *op = e->operators.push(e->temp);
    if (!op)
        return nullptr;
    op->token = token;
    op->level = level;
    op->group = group;
    op->position = e->parser->position;
    op->line = e->parser->line;
    op->column = e->parser->column;
    return op;
}

/* Moves the top operator to the output with `arity` operands. */
static int cmpbepp_emit(cmpbepp_expr *e, int32_t arity)
{
    // The operator stack must not be empty. The operands are already in the output ahead of the
    // operator, so appending the record here is what makes the list postfix: `a + b` becomes a, b,
    // +.
    const cmpbepp_operator op = *e->operators.top();
    e->operators.pop();
    cmpbepp_element *el = e->output.push(e->temp);
    if (!el)
        return cmpbepp_oom(e);
    el->token = op.token;
    el->level = op.level;
    el->symbol = op.symbol;
    el->arity = arity;
    el->position = op.position;
    el->line = op.line;
    el->column = op.column;
    el->type = op.type;
    el->text = op.text;
    el->text_length = op.text_length;
    el->prefix = op.prefix;
    el->dimensions = op.dimensions;
    return 1;
}

/* Moves one operator from the stack to the output: a `:` only sets the
 * pending-colon flag, a `?` needs it and emits the conditional. */
static int cmpbep_essl_expr_reduce_operator(cmpbepp_expr *e, int *pending)
{
    // The caller guarantees a record on the stack. `a ? b : c` leaves `?` and `:` stacked with a,
    // b, c in the output; popping `:` sets the flag, and popping `?` then emits one element with
    // three operands.
    const cmpbepp_operator *op = e->operators.top();
    if (op->token == CMPBEP_ESSL_TOK_COLON) {
        // With no conditional open, the `:` has no `?` to belong to.
        if (!e->conditionals.count)
            return cmpbepp_no_matching(e, op->position, CMPBEP_ESSL_TOK_QUESTION);
        e->operators.pop();
        *pending = 1;
        return 1;
    }
    // A `?` reached without the flag means that its `:` never came, as in `(a ? b)`.
    if (op->token == CMPBEP_ESSL_TOK_QUESTION && op->level == CMPBEPP_LEVEL_CONDITIONAL) {
        if (!*pending)
            return cmpbepp_no_matching(e, op->position, CMPBEP_ESSL_TOK_COLON);
        *pending = 0;
        // The conditional's record goes together with its operator, so the count of records keeps
        // step with the `?` operators still stacked. The `:` branch in cmpbepp_operator_token
        // relies on that count.
        if (e->conditionals.count)
            e->conditionals.pop();
        return cmpbepp_emit(e, 3);
    }
    return cmpbepp_emit(e, cmpbep_essl_operator_arity((uint32_t)op->level));
}

// Reduces the top operator and carries the pending-colon flag from one call to the next. The flag
// has to survive between calls because `:` and its `?` are popped by separate ones.
static int cmpbepp_reduce(cmpbepp_expr *e)
{
    int pending = (int)e->pending_colon;
    const int ok = cmpbep_essl_expr_reduce_operator(e, &pending);
    e->pending_colon = (uint32_t)pending;
    return ok;
}

// Levels whose operands end at a `)`. The subscript level, 18, lies inside the range but is left
// out, since a `]` completes it.
static int cmpbepp_is_call_level(int32_t level)
{
    return level == CMPBEPP_LEVEL_CALL || (level >= CMPBEPP_LEVEL_LENGTH && level <= CMPBEPP_LEVEL_ARRAY_SIZED);
}

/* Operators whose first operand continues a left-deep chain: the comma,
 * the left-associative binary operators, selections, subscripts and
 * .length(). */
static int cmpbepp_continues_chain(int32_t level)
{
    return level == CMPBEPP_LEVEL_COMMA || (level > CMPBEPP_LEVEL_CONDITIONAL && level < CMPBEPP_LEVEL_UNARY) ||
           level == CMPBEPP_LEVEL_POSTFIX || level == CMPBEPP_LEVEL_SUBSCRIPT || level == CMPBEPP_LEVEL_LENGTH;
}

static int cmpbepp_is_array_level(int32_t level)
{
    return level == CMPBEPP_LEVEL_ARRAY_UNSIZED || level == CMPBEPP_LEVEL_ARRAY_SIZED;
}

/* Reduces operators down to the nearest marker; 1 with *found set to that
 * marker's kind (0 for an empty stack). */
static int cmpbepp_reduce_to_marker(cmpbepp_expr *e, int32_t *found)
{
    // The marker stays on the stack, so the caller can check its kind before popping it. A `]`
    // that meets a parenthesis marker is refused this way.
    for (;;) {
        const cmpbepp_operator *top = e->operators.top();
        if (!top) {
            *found = 0;
            return 1;
        }
        if (top->level == CMPBEPP_MARK_PAREN || top->level == CMPBEPP_MARK_BRACKET) {
            *found = top->level;
            return 1;
        }
        if (!cmpbepp_reduce(e))
            return 0;
    }
}

/* A completed call, length() or constructor below a closed `(`. */
static int cmpbepp_finish_call(cmpbepp_expr *e, uint32_t previous)
{
    // Must run after the parenthesis marker is popped, when the call's own operator record is on
    // top.
    cmpbepp_call *call = e->calls.top();
    uint32_t arguments = call ? call->arguments : 0;
    // Commas separate arguments, so there is one more argument than commas unless the list is
    // empty. `f(a, b)` has one comma and yields 2; `f()` and `f(void)` yield 0.
    if (previous != CMPBEP_ESSL_TOK_LPAREN && previous != CMPBEP_ESSL_TOK_VOID)
        arguments++;
    if (call)
        e->calls.pop();
    // `a.length()` is emitted with one operand, the object. `a.length(x)` gets two, and
    // cmpbepp_build_node refuses it by that count.
    const int32_t level = e->operators.top()->level;
    /* length() applies to the object before it: one operand besides any
     * (wrong) arguments. */
    return cmpbepp_emit(e, level == CMPBEPP_LEVEL_LENGTH ? (int32_t)arguments + 1 : (int32_t)arguments);
}

/* A closing parenthesis: closes a group, completes a call, or (with `)`
 * as terminator and nothing open) ends the expression, setting *ends. */
static int cmpbep_essl_expr_close_paren(cmpbepp_expr *e, uint32_t previous, int *ends)
{
    *ends = 0;
    // Undoes the increment made at the matching `(`. For a grouping parenthesis inside a call the
    // depth drops from 2 to 1, and commas separate arguments again.
    if (cmpbepp_call *call = e->calls.top())
        if (call->depth)
            call->depth--;
    int32_t marker;
    if (!cmpbepp_reduce_to_marker(e, &marker))
        return 0;
    if (marker != CMPBEPP_MARK_PAREN) {
        // The terminator is left unconsumed, so the caller of the parser still finds the `)` as
        // its next token.
        if (!marker && e->terminator == CMPBEP_ESSL_TOK_RPAREN) {
            *ends = 1;
            return 1;
        }
        cmpbep_essl_parser_consume(e->parser);
        return cmpbepp_no_matching(e, e->parser->position, CMPBEP_ESSL_TOK_LPAREN);
    }
    e->operators.pop();
    // With the marker gone, the record beneath tells whether the parenthesis held arguments or was
    // a plain group. A plain group needs no element of its own, as its contents are already
    // reduced.
    const cmpbepp_operator *below = e->operators.top();
    if (below && cmpbepp_is_call_level(below->level)) {
        if (!cmpbepp_finish_call(e, previous))
            return 0;
    } else if (previous == CMPBEP_ESSL_TOK_LPAREN) {
        /* () with nothing to call: there is no operand. */
        cmpbep_essl_parser_consume(e->parser);
        return cmpbepp_syntax(e, e->parser->position, "Expected literal or '(', got '%s'\n", ")", nullptr);
    }
    cmpbepp_consume(e, CMPBEP_ESSL_TOK_RPAREN);
    return 1;
}

/* The function symbol for a call of `name`: a lazily declared built-in is
 * made in the scope that holds its placeholder. Null after reporting. */
static cmpbep_essl_symbol *cmpbepp_resolve_builtin(cmpbepp_expr *e, cmpbep_essl_symbol *symbol,
                                                   const cmpbep_essl_token_value &name, const char *message)
{
    // Symbols other than the two placeholder kinds pass through unchanged.
    const uint32_t kind = cmpbep_essl_symbol_kind(symbol);
    if (kind != CMPBEP_ESSL_SYMBOL_BUILTIN_PLACEHOLDER && kind != CMPBEP_ESSL_SYMBOL_BUILTIN_CALL_PLACEHOLDER)
        return symbol;
    cmpbep_essl_parser *parser = e->parser;
    cmpbep_essl_symbol *made = nullptr;
    if (!cmpbep_essl_declare_builtin_function(parser, name.text, name.length, &made, symbol->link)) {
        cmpbepp_oom(e);
        return nullptr;
    }
    // The call succeeded but made no symbol, so the name has no declaration to offer here. The
    // caller's message is used because a call and a variable reference word this differently.
    if (!made) {
        cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0002, parser->position, message, name.text);
        return nullptr;
    }
    // The placeholder may sit in an outer scope. Comparing pointers finds the scope that holds
    // this very symbol, and the new one is inserted there, not in the current scope, where it
    // would vanish with a local block.
    for (cmpbep_symtab_scope *s = parser->scope; s; s = s->parent)
        if (cmpbep_symtab_lookup_local(s, name.text, (int32_t)name.length) == symbol) {
            if (!cmpbep_symtab_insert(s, name.text, (int32_t)name.length, made)) {
                cmpbepp_oom(e);
                return nullptr;
            }
            break;
        }
    return made;
}

// Compares the length and then the bytes, so the symbol's name need not end in a null character. A
// null symbol gives false.
static int cmpbepp_name_is(const cmpbep_essl_symbol *symbol, const char *name)
{
    const size_t n = strlen(name);
    return symbol && (size_t)symbol->name_length == n && memcmp(symbol->name, name, n) == 0;
}

/* barrier() in a tessellation control shader: only straight in main. */
static int cmpbepp_check_barrier(cmpbepp_expr *e)
{
    cmpbep_essl_parser *parser = e->parser;
    const char *message = nullptr;
    // The tests run in order and the first that fails supplies the message. `conditionals.count`
    // covers a call in an operand of `?:`, and the frame walk covers enclosing statements at any
    // distance.
    if (!cmpbepp_name_is(parser->function, "main"))
        message = "barrier() call from a function that is not 'main'\n";
    else if (parser->return_seen)
        message = "barrier() call after a return statement\n";
    else if (e->conditionals.count)
        message = "barrier() used as operand in a selection operation\n";
    else
        for (const cmpbep_essl_frame *f = parser->frames; f && !message; f = f->below)
            switch (f->kind) {
            case CMPBEP_ESSL_TOK_IF:
            case CMPBEP_ESSL_TOK_ELSE:
            case CMPBEP_ESSL_TOK_FOR:
            case CMPBEP_ESSL_TOK_WHILE:
            case CMPBEP_ESSL_TOK_DO:
            case CMPBEP_ESSL_TOK_SWITCH: message = "barrier() call within control flow\n"; break;
            default: break;
            }
    if (!message)
        return 1;
    cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_S0001, parser->position, "%s", message);
    return 0;
}

/* After a constructor's type: `(` or `[` must follow. */
static int cmpbepp_open_constructor(cmpbepp_expr *e, cmpbep_essl_type *type)
{
    cmpbep_essl_parser *parser = e->parser;
    // The token is only peeked at. A `(` is left for the main loop, which pushes the parenthesis
    // marker on top of the constructor record; that is how the closing `)` finds the record
    // directly below.
    const uint32_t next = cmpbep_essl_parser_peek(parser, nullptr);
    if (next != CMPBEP_ESSL_TOK_LPAREN && next != CMPBEP_ESSL_TOK_LBRACKET) {
        cmpbep_essl_parser_expect_either(parser, CMPBEP_ESSL_TOK_LPAREN, CMPBEP_ESSL_TOK_LBRACKET);
        return 0;
    }
    int32_t level = CMPBEPP_LEVEL_CONSTRUCTOR;
    // The second token ahead separates `float[](...)` from `float[3](...)`. The level chosen here
    // tells the second pass whether a size value precedes the arguments.
    if (next == CMPBEP_ESSL_TOK_LBRACKET)
        level = cmpbep_essl_parser_peek_second(parser, nullptr) == CMPBEP_ESSL_TOK_RBRACKET
                    ? CMPBEPP_LEVEL_ARRAY_UNSIZED
                    : CMPBEPP_LEVEL_ARRAY_SIZED;
    cmpbepp_operator *op = cmpbepp_push_operator(e, CMPBEP_ESSL_TOK_NONE, level);
    if (!op)
        return cmpbepp_oom(e);
    op->type = type;
    op->dimension_tail = &op->dimensions;
    if (next == CMPBEP_ESSL_TOK_LBRACKET) {
        cmpbepp_consume(e, CMPBEP_ESSL_TOK_LBRACKET);
        if (!cmpbepp_push_operator(e, CMPBEP_ESSL_TOK_LBRACKET, CMPBEPP_MARK_BRACKET))
            return cmpbepp_oom(e);
    }
    // The call record is needed for both forms, since the arguments are counted in the same way
    // once their `(` arrives.
    return e->calls.push(e->temp) ? 1 : cmpbepp_oom(e);
}

// Tells whether a `?` still lacks its `:`, either in one parenthesis group or, with `any_group`
// set, anywhere in the expression.
static int cmpbepp_open_conditional_waits(const cmpbepp_expr *e, uint32_t group, int any_group)
{
    for (uint32_t i = e->conditionals.count; i-- > 0;)
        if (!e->conditionals.items[i].matched && (any_group || e->conditionals.items[i].group == group))
            return 1;
    return 0;
}

static uint32_t cmpbepp_current_group(cmpbepp_expr *e)
{
    const cmpbepp_operator *top = e->operators.top();
    return top ? top->group : 0;
}

/* An identifier: a call, a subscripted or plain variable, or a built-in
 * constant. */
static int cmpbepp_identifier(cmpbepp_expr *e, const cmpbep_essl_token_value &name)
{
    cmpbep_essl_parser *parser = e->parser;
    // Looked up before the identifier is consumed, when the token after it is still the second one
    // ahead.
    const uint32_t next = cmpbep_essl_parser_peek_second(parser, nullptr);
    cmpbepp_consume(e, CMPBEP_ESSL_TOK_IDENTIFIER);
    cmpbep_essl_symbol *symbol =
        static_cast<cmpbep_essl_symbol *>(cmpbep_symtab_lookup(parser->scope, name.text, (int32_t)name.length));

    if (cmpbep_essl_token_starts_call(CMPBEP_ESSL_TOK_IDENTIFIER, next)) {
        static const char *const no_match = "No matching function for call to '%s'\n";
        if (!symbol) {
            cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0002, parser->position, no_match, name.text);
            return 0;
        }
        // Resolving here turns a placeholder into a real function symbol before the call is
        // recorded.
        if (!(symbol = cmpbepp_resolve_builtin(e, symbol, name, no_match)))
            return 0;
        const uint32_t kind = cmpbep_essl_symbol_kind(symbol);
        // The kind is tested as well as the name, so a user function called `barrier` is not held
        // to these rules.
        if (parser->stage->kind == CMPBEP_STAGE_TESS_CONTROL && cmpbepp_name_is(symbol, "barrier") &&
            (kind == CMPBEP_ESSL_SYMBOL_BUILTIN_FUNCTION || kind == CMPBEP_ESSL_SYMBOL_BUILTIN_CALL) &&
            !cmpbepp_check_barrier(e))
            return 0;
        // The `(` is not consumed here. The main loop reads it next, puts the marker above this
        // record and raises the new call's depth to 1.
        cmpbepp_operator *op = cmpbepp_push_operator(e, CMPBEP_ESSL_TOK_IDENTIFIER, CMPBEPP_LEVEL_CALL);
        if (!op || !e->calls.push(e->temp))
            return cmpbepp_oom(e);
        op->symbol = symbol;
        op->text = name.text;
        op->text_length = name.length;
        return 1;
    }

    // The table keeps a number in the place of a pointer, and null means that the name belongs to
    // no gated extension.
    const uintptr_t gate = (uintptr_t)cmpbep_strdict_lookup(&parser->lang->gated_names, name.text,
                                                            (int32_t)name.length);
    if (gate)
        cmpbep_essl_extension_notice(parser->lang, "Extension '%s' used, variable '%s' referred\n", (uint32_t)gate,
                                     name.text, nullptr, parser->position);
    // Only a name without a subscript can be folded here, since the leaf carries a single slot.
    // The search comes before the test for a null symbol, so a name in this table needs no symbol.
    if (next != CMPBEP_ESSL_TOK_LBRACKET) {
        const cmpbep_essl_node *constant = static_cast<const cmpbep_essl_node *>(
            cmpbep_strdict_lookup(&parser->lang->constants, name.text, (int32_t)name.length));
        if (constant) {
            cmpbepp_element *el = cmpbepp_leaf(e, CMPBEP_ESSL_TOK_IDENTIFIER, CMPBEPP_CLASS_CONSTANT);
            if (!el)
                return cmpbepp_oom(e);
            el->type = constant->type;
            el->value = constant->value.slots[0].u64;
            return 1;
        }
    }
    static const char *const undeclared = "Undeclared variable '%s'\n";
    if (!symbol) {
        cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0002, parser->position, undeclared, name.text);
        return 0;
    }
    if (!(symbol = cmpbepp_resolve_builtin(e, symbol, name, undeclared)))
        return 0;
    // A type name can start a constructor, but a struct type has been taken out by the main loop
    // before this point, so what arrives here is an error.
    if (cmpbep_essl_symbol_kind(symbol) == CMPBEP_ESSL_SYMBOL_TYPE_NAME) {
        cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_S0001, parser->position, "Type '%s' referred to as a variable\n",
                          name.text);
        return 0;
    }
    cmpbepp_element *el = cmpbepp_leaf(e, CMPBEP_ESSL_TOK_IDENTIFIER, CMPBEPP_CLASS_VARIABLE);
    if (!el)
        return cmpbepp_oom(e);
    el->symbol = symbol;
    el->text = name.text;
    el->text_length = name.length;
    // The variable is already in the output, so the subscript record goes on the stack at once,
    // with the bracket marker above it. For `a[i]` the output becomes a, i, and then the subscript
    // with two operands when `]` is met.
    if (next == CMPBEP_ESSL_TOK_LBRACKET) {
        if (!cmpbepp_push_operator(e, CMPBEP_ESSL_TOK_LBRACKET, CMPBEPP_LEVEL_SUBSCRIPT))
            return cmpbepp_oom(e);
        cmpbepp_consume(e, CMPBEP_ESSL_TOK_LBRACKET);
        if (!cmpbepp_push_operator(e, CMPBEP_ESSL_TOK_LBRACKET, CMPBEPP_MARK_BRACKET))
            return cmpbepp_oom(e);
    }
    return 1;
}

// Converts a literal to a constant leaf. Integers, floats and booleans share one 64-bit value, and
// the type attached to the leaf tells how to read it.
static int cmpbepp_literal(cmpbepp_expr *e, uint32_t kind, const cmpbep_essl_token_value &text)
{
    cmpbep_essl_parser *parser = e->parser;
    cmpbepp_consume(e, kind);
    uint32_t basic = CMPBEP_ESSL_KIND_BOOL, is_unsigned = 0;
    uint64_t value = 0;
    if (kind == CMPBEP_ESSL_TOK_INT_LITERAL || kind == CMPBEP_ESSL_TOK_UINT_LITERAL) {
        uint32_t v;
        if (!cmpbep_essl_parse_int_literal(parser->arena, parser->log, CMPBEP_ESSL_LOG_L0001, parser->lang->version,
                                           parser->position, text.text, text.length, &v))
            return 0;
        basic = CMPBEP_ESSL_KIND_INT;
        is_unsigned = kind == CMPBEP_ESSL_TOK_UINT_LITERAL;
        // Signed values are sign-extended and unsigned ones zero-extended. The 32 bits 0xFFFFFFFF
        // become -1 in 64 bits for a signed literal and 4294967295 for an unsigned one.
        value = is_unsigned ? (uint64_t)v : (uint64_t)(int64_t)(int32_t)v;
    } else if (kind == CMPBEP_ESSL_TOK_FLOAT_LITERAL) {
        float f;
        if (!cmpbep_essl_parse_float_literal(parser->arena, parser->log, CMPBEP_ESSL_LOG_L0001, parser->position,
                                             text.text, text.length, &f))
            return 0;
        // Parsed at float precision first and then widened, so the slot holds a double whose value
        // is exactly a float's. A literal such as 0.1 keeps the rounding of a float.
        const double d = f;
        basic = CMPBEP_ESSL_KIND_FLOAT;
        memcpy(&value, &d, sizeof(value));
    } else {
        value = kind == CMPBEP_ESSL_TOK_TRUE;
    }
    cmpbepp_element *el = cmpbepp_leaf(e, kind, CMPBEPP_CLASS_CONSTANT);
    if (!el)
        return cmpbepp_oom(e);
    el->value = value;
    el->type = cmpbep_essl_type_basic(parser->types, basic, 1, CMPBEP_ESSL_PRECISION_HIGHP, is_unsigned);
    return el->type ? 1 : cmpbepp_oom(e);
}

/* `.`: a field selection, or the length() method. */
static int cmpbepp_selection(cmpbepp_expr *e)
{
    cmpbep_essl_parser *parser = e->parser;
    cmpbep_essl_token_value field;
    const uint32_t kind = cmpbep_essl_parser_peek(parser, &field);
    if (kind != CMPBEP_ESSL_TOK_IDENTIFIER) {
        cmpbep_essl_parser_consume(parser);
        return cmpbepp_expected(e, CMPBEP_ESSL_TOK_IDENTIFIER, kind);
    }
    cmpbepp_consume(e, CMPBEP_ESSL_TOK_IDENTIFIER);
    // Postfix operators already stacked belong to the object and must be emitted first: in `a.b.c`
    // the `.b` is applied before `.c`. A prefix operator has a lower level and stays, so `-a.x`
    // negates the selected field.
    for (const cmpbepp_operator *top; (top = e->operators.top()) && top->level >= CMPBEPP_LEVEL_POSTFIX &&
                                      top->level <= 16;)
        if (!cmpbepp_reduce(e))
            return 0;
    // Only `length` followed by `(` is the method; without the parenthesis it is an ordinary field
    // selection.
    const int length = field.length == 6 && memcmp(field.text, "length", 6) == 0 &&
                       cmpbep_essl_parser_peek(parser, nullptr) == CMPBEP_ESSL_TOK_LPAREN;
    cmpbepp_operator *op =
        cmpbepp_push_operator(e, CMPBEP_ESSL_TOK_DOT, length ? CMPBEPP_LEVEL_LENGTH : CMPBEPP_LEVEL_POSTFIX);
    if (!op)
        return cmpbepp_oom(e);
    op->text = field.text;
    op->text_length = field.length;
    if (length)
        return e->calls.push(e->temp) ? 1 : cmpbepp_oom(e);
    /* The subscript that follows applies to the selected field. */
    if (cmpbep_essl_parser_peek(parser, nullptr) == CMPBEP_ESSL_TOK_LBRACKET)
        return cmpbepp_emit(e, 1);
    return 1;
}

/* Any other operator. */
static int cmpbepp_operator_token(cmpbepp_expr *e, uint32_t kind)
{
    cmpbep_essl_parser *parser = e->parser;
    // Read before the token is consumed, because cmpbepp_consume overwrites it.
    const uint32_t previous = e->previous;
    int32_t level = parser->token_table[kind].role;
    cmpbepp_consume(e, kind);
    uint32_t prefix = 0;
    int unary = 0;
    if (kind == CMPBEP_ESSL_TOK_DOT)
        return cmpbepp_selection(e);
    if (kind == CMPBEP_ESSL_TOK_INC || kind == CMPBEP_ESSL_TOK_DEC) {
        // `++a` and `a++` use the same token, so the token before decides. The `prefix` flag is
        // kept because the two forms need different operation codes later.
        if (cmpbep_essl_token_is_prefix_incdec(kind, previous))
            level = CMPBEPP_LEVEL_UNARY, prefix = 1, unary = 1;
        else
            level = CMPBEPP_LEVEL_POSTFIX;
    } else if (cmpbep_essl_token_is_prefix_unary(kind, previous)) {
        level = CMPBEPP_LEVEL_UNARY;
        unary = 1;
    }
    if (kind == CMPBEP_ESSL_TOK_QUESTION) {
        // Taken before the loop reduces anything, and stored so that commas can be matched to this
        // conditional.
        const uint32_t group = cmpbepp_current_group(e);
        const uint32_t enclosing = e->conditionals.count;
        const uint32_t enclosing_group = enclosing ? e->conditionals.items[enclosing - 1].group : ~0u;
        cmpbepp_conditional *c = e->conditionals.push(e->temp);
        if (!c)
            return cmpbepp_oom(e);
        c->group = group;
        c->position = parser->position;
        for (const cmpbepp_operator *top; (top = e->operators.top());) {
            // Operators that bind tighter than the conditional form its condition: in `a + b ? c :
            // d` the sum is emitted first. A `?` already stacked is not above this level, so it
            // stays and conditionals group to the right.
            const int deeper = top->level > CMPBEPP_LEVEL_CONDITIONAL;
            const int low = (top->level == CMPBEPP_LEVEL_COMMA || top->level == CMPBEPP_LEVEL_ASSIGN) && enclosing &&
                            enclosing_group == top->group;
            if (!deeper && !low)
                break;
            if (!cmpbepp_reduce(e))
                return 0;
        }
    } else if (kind == CMPBEP_ESSL_TOK_COLON) {
        // Searches from the newest record down for a `?` without a `:`. In `a ? b ? c : d : e` the
        // first `:` takes the inner conditional and the second, finding that one matched, takes
        // the outer.
        cmpbepp_conditional *c = nullptr;
        for (uint32_t i = e->conditionals.count; i-- > 0 && !c;)
            if (!e->conditionals.items[i].matched)
                c = &e->conditionals.items[i];
        if (!c)
            return cmpbepp_expected(e, CMPBEP_ESSL_TOK_SEMICOLON, CMPBEP_ESSL_TOK_COLON);
        c->matched = 1;
        /* Down to this conditional's own `?`: inner ones complete first. */
        const uint32_t open = (uint32_t)(c - e->conditionals.items) + 1;
        // A matching `?` token is not enough, as inner conditionals may lie above the right one.
        // Each emitted conditional removes its record, so the right `?` is on top exactly when the
        // count has fallen to `open`. For the second `:` of `a ? b ? c : d : e`, `open` is 1 and
        // the count starts at 2, so the inner conditional is emitted first.
        for (;;) {
            const cmpbepp_operator *top = e->operators.top();
            // A bracket opened after the `?` is still open, so the `:` cannot reach across it.
            if (!top || top->level < 0)
                return cmpbepp_no_matching(e, parser->position, CMPBEP_ESSL_TOK_QUESTION);
            if (top->token == CMPBEP_ESSL_TOK_QUESTION && top->level == CMPBEPP_LEVEL_CONDITIONAL &&
                e->conditionals.count == open)
                break;
            if (!cmpbepp_reduce(e))
                return 0;
        }
    } else {
        /* Left-associative binary operators reduce their own level too;
         * prefix operators only what binds tighter than any of them. */
        const int32_t floor = unary ? CMPBEPP_LEVEL_UNARY + 1 : level;
        // In `a - b - c` the second `-` emits the first, giving (a - b) - c. A prefix operator
        // starts at 15, so in `a * -b` the `*` stays stacked until its right operand is complete.
        for (const cmpbepp_operator *top; (top = e->operators.top()) && top->level >= floor && top->level <= 16;)
            if (!cmpbepp_reduce(e))
                return 0;
    }
    cmpbepp_operator *op = cmpbepp_push_operator(e, kind, level);
    if (!op)
        return cmpbepp_oom(e);
    op->prefix = prefix;
    return 1;
}

/* The first pass: tokens to postfix. 1 when the list is complete. */
static int cmpbep_essl_expr_to_postfix(cmpbepp_expr *e)
{
    cmpbep_essl_parser *parser = e->parser;
    // Each turn peeks at one token, and its branch consumes it. The loop ends without consuming
    // the token that stopped it, so a `;` or a terminator is left for the caller.
    for (;;) {
        cmpbep_essl_token_value text;
        const uint32_t kind = cmpbep_essl_parser_peek(parser, &text);
        if (kind == CMPBEP_ESSL_TOK_SEMICOLON)
            break;
        const cmpbep_essl_token_info &row = parser->token_table[kind];

        if (kind == CMPBEP_ESSL_TOK_VOID) {
            // `void` is accepted only directly before `)`. It puts nothing in the output, and
            // passing its kind on lets cmpbepp_finish_call count no argument for it.
            cmpbepp_consume(e, kind);
            const uint32_t next = cmpbep_essl_parser_peek(parser, nullptr);
            if (next != CMPBEP_ESSL_TOK_RPAREN) {
                cmpbep_essl_parser_consume(parser);
                return cmpbepp_expected(e, CMPBEP_ESSL_TOK_RPAREN, next);
            }
            int ends;
            if (!cmpbep_essl_expr_close_paren(e, CMPBEP_ESSL_TOK_VOID, &ends))
                return 0;
            if (ends)
                break;
            continue;
        }
        if (cmpbep_essl_token_is_reserved(parser->pp->lexer, kind) ||
            (row.role == CMPBEP_ESSL_ROLE_NONE && kind != CMPBEP_ESSL_TOK_VOID)) {
            // The pass goes on to its closing steps after this, so an unclosed parenthesis is
            // reported ahead of the stray token.
            if (!cmpbepp_leaf(e, kind, CMPBEPP_CLASS_STRAY))
                return cmpbepp_oom(e);
            break;
        }
        if (row.role == CMPBEP_ESSL_ROLE_LITERAL) {
            if (!cmpbepp_literal(e, kind, text))
                return 0;
        } else if (row.role == CMPBEP_ESSL_ROLE_CONSTRUCTOR) {
            // In an initializer, a type keyword that cannot start a constructor ends the
            // expression and stays unconsumed. A `[` counts as a start only from version 300 on.
            if (e->mode == CMPBEP_ESSL_EXPR_INITIALIZER) {
                const uint32_t next = cmpbep_essl_parser_peek_second(parser, nullptr);
                if (next != CMPBEP_ESSL_TOK_LPAREN &&
                    !(next == CMPBEP_ESSL_TOK_LBRACKET && parser->lang->version >= CMPBEP_ESSL_VERSION_300))
                    break;
            }
            cmpbep_essl_type *type = cmpbep_essl_type_alloc(parser->arena);
            if (!type)
                return cmpbepp_oom(e);
            if (!cmpbep_essl_parse_type_specifier(parser, type) || !cmpbepp_open_constructor(e, type))
                return 0;
            e->previous = kind;
        } else if (kind == CMPBEP_ESSL_TOK_IDENTIFIER) {
            // A struct's name is an identifier token, so the symbol table has to tell `S(1, 2)`
            // from a function call.
            cmpbep_essl_symbol *symbol = static_cast<cmpbep_essl_symbol *>(
                cmpbep_symtab_lookup(parser->scope, text.text, (int32_t)text.length));
            if (symbol && cmpbep_essl_symbol_kind(symbol) == CMPBEP_ESSL_SYMBOL_TYPE_NAME && symbol->type &&
                symbol->type->kind == CMPBEP_ESSL_KIND_STRUCT) {
                cmpbep_essl_type *type = cmpbep_essl_type_alloc(parser->arena);
                if (!type)
                    return cmpbepp_oom(e);
                if (!cmpbep_essl_parse_struct_type_name(parser, type) || !cmpbepp_open_constructor(e, type))
                    return 0;
                e->previous = kind;
            } else if (!cmpbepp_identifier(e, text)) {
                return 0;
            }
        } else if (kind == CMPBEP_ESSL_TOK_LPAREN) {
            cmpbepp_consume(e, kind);
            if (!cmpbepp_push_operator(e, kind, CMPBEPP_MARK_PAREN))
                return cmpbepp_oom(e);
            // Counts parentheses for the innermost open call only. Its own `(` makes the depth 1,
            // and a group inside the arguments makes it 2.
            if (cmpbepp_call *call = e->calls.top())
                call->depth++;
        } else if (kind == CMPBEP_ESSL_TOK_RPAREN) {
            int ends;
            if (!cmpbep_essl_expr_close_paren(e, e->previous, &ends))
                return 0;
            if (ends)
                break;
        } else if (kind == CMPBEP_ESSL_TOK_LBRACKET) {
            cmpbepp_consume(e, kind);
            // A `[` directly after a constructor's first bracket pair adds a dimension. Anywhere
            // else it subscripts the value before it, as in `f(x)[0]` or `a[0][1]`.
            cmpbepp_operator *top = e->operators.top();
            const int32_t dimension = cmpbep_essl_parser_peek(parser, nullptr) == CMPBEP_ESSL_TOK_RBRACKET
                                          ? CMPBEPP_LEVEL_ARRAY_UNSIZED
                                          : CMPBEPP_LEVEL_ARRAY_SIZED;
            if (!cmpbepp_push_operator(e, kind, top && cmpbepp_is_array_level(top->level) ? dimension
                                                                                          : CMPBEPP_LEVEL_SUBSCRIPT) ||
                !cmpbepp_push_operator(e, kind, CMPBEPP_MARK_BRACKET))
                return cmpbepp_oom(e);
        } else if (kind == CMPBEP_ESSL_TOK_RBRACKET) {
            int32_t marker;
            if (!cmpbepp_reduce_to_marker(e, &marker))
                return 0;
            if (marker != CMPBEPP_MARK_BRACKET) {
                // With nothing open, a `]` terminator ends the expression and is left for the
                // caller.
                if (!marker && e->terminator == CMPBEP_ESSL_TOK_RBRACKET)
                    break;
                cmpbep_essl_parser_consume(parser);
                return cmpbepp_no_matching(e, parser->position, CMPBEP_ESSL_TOK_LBRACKET);
            }
            e->operators.pop();
            cmpbepp_operator *top = e->operators.top();
            // The subscript is emitted as soon as its bracket closes, so a further `[` or `.`
            // applies to its result.
            if (top && top->level == CMPBEPP_LEVEL_SUBSCRIPT) {
                if (!cmpbepp_emit(e, 2))
                    return 0;
            } else if (top && cmpbepp_is_array_level(top->level)) {
                cmpbepp_operator *outer = e->operators.below_top();
                if (outer && cmpbepp_is_array_level(outer->level) && outer->type) {
                    /* A further dimension of the constructor below. */
                    cmpbepp_dimension *d = static_cast<cmpbepp_dimension *>(
                        cmpbep_pool_alloc(e->temp, sizeof(cmpbepp_dimension)));
                    if (!d)
                        return cmpbepp_oom(e);
                    d->next = nullptr;
                    d->sized = top->level == CMPBEPP_LEVEL_ARRAY_SIZED;
                    *outer->dimension_tail = d;
                    outer->dimension_tail = &d->next;
                    e->operators.pop();
                }
            }
            cmpbepp_consume(e, kind);
        } else if (kind == CMPBEP_ESSL_TOK_COMMA) {
            cmpbepp_call *call = e->calls.top();
            // A comma separates arguments only directly inside a call and outside the middle part
            // of a `?:`. In `x ? f(a, b) : c` the waiting `?` has group 0 and the comma group 1,
            // so it separates. In `f(a ? b, c : d)` both have group 1 and it is the comma
            // operator.
            if (call && call->depth == 1 && !cmpbepp_open_conditional_waits(e, cmpbepp_current_group(e), 0)) {
                int32_t marker;
                if (!cmpbepp_reduce_to_marker(e, &marker))
                    return 0;
                call->arguments++;
                cmpbepp_consume(e, kind);
                if (marker != CMPBEPP_MARK_PAREN)
                    return cmpbepp_no_matching(e, parser->position, CMPBEP_ESSL_TOK_LPAREN);
                continue;
            }
            // In `a ? b : c, d` the `:` is popped first and sets the flag, so the conditional is
            // emitted and the comma joins it to d. In `a ? b, c : d` the flag is clear at the `?`,
            // and the comma stays inside the middle operand.
            for (const cmpbepp_operator *top; (top = e->operators.top()) && top->level >= 0;) {
                if (top->token == CMPBEP_ESSL_TOK_QUESTION && top->level == CMPBEPP_LEVEL_CONDITIONAL &&
                    !e->pending_colon)
                    break;
                if (!cmpbepp_reduce(e))
                    return 0;
            }
            // A comma terminator ends the expression only when no operator is left. An open
            // bracket or a `?` waiting for its `:` keeps the comma inside.
            if (!e->operators.count && e->terminator == CMPBEP_ESSL_TOK_COMMA)
                break;
            cmpbepp_consume(e, kind);
            if (!cmpbepp_push_operator(e, kind, CMPBEPP_LEVEL_COMMA))
                return cmpbepp_oom(e);
        } else if (row.role == CMPBEPP_LEVEL_ASSIGN) {
            cmpbepp_consume(e, kind);
            // Equal levels are not reduced, so `a = b = c` assigns to b first. Stopping at `?` and
            // `:` keeps an assignment inside the operand where it stands: `a ? b : c = d` reads as
            // a ? b : (c = d).
            for (const cmpbepp_operator *top; (top = e->operators.top()) && top->level > CMPBEPP_LEVEL_ASSIGN &&
                                              top->level <= 16 && top->token != CMPBEP_ESSL_TOK_QUESTION &&
                                              top->token != CMPBEP_ESSL_TOK_COLON;)
                if (!cmpbepp_reduce(e))
                    return 0;
            if (!cmpbepp_push_operator(e, kind, CMPBEPP_LEVEL_ASSIGN))
                return cmpbepp_oom(e);
        } else if (kind == CMPBEP_ESSL_TOK_COLON && e->terminator == CMPBEP_ESSL_TOK_COLON &&
                   !cmpbepp_open_conditional_waits(e, 0, 1)) {
            // Ends only when no `?` is waiting: in `x ? 1 : 2 :` the first colon belongs to the
            // conditional and the second is the terminator.
            break;
        } else if (!cmpbepp_operator_token(e, kind)) {
            return 0;
        }
    }
    /* The end: everything left is reduced. */
    while (const cmpbepp_operator *top = e->operators.top()) {
        // A marker still on the stack is a bracket that was never closed; the report points at the
        // opening one.
        if (top->level == CMPBEPP_MARK_PAREN)
            return cmpbepp_no_matching(e, top->position, CMPBEP_ESSL_TOK_RPAREN);
        if (top->level == CMPBEPP_MARK_BRACKET)
            return cmpbepp_no_matching(e, top->position, CMPBEP_ESSL_TOK_RBRACKET);
        if (!cmpbepp_reduce(e))
            return 0;
    }
    for (uint32_t i = 0; i < e->conditionals.count; ++i)
        if (!e->conditionals.items[i].matched)
            return cmpbepp_no_matching(e, e->conditionals.items[i].position, CMPBEP_ESSL_TOK_COLON);
    return 1;
}

/* ---- Second pass ------------------------------------------------------------------------ */

struct cmpbepp_value {
    // A finished subtree waiting on the second pass's stack to become an operand.
    cmpbep_essl_node *node;
    uint32_t depth; /* nesting, chains counted once */
};

// The counterpart of cmpbepp_syntax for the second pass, with null as the failure value.
static cmpbep_essl_node *cmpbepp_build_fail(cmpbepp_expr *e, uint32_t position, const char *format, const char *a,
                                            const char *b)
{
    cmpbep_log_report(e->parser->log, CMPBEP_ESSL_LOG_L0001, position, format, a, b);
    return nullptr;
}

// Minus and plus are one token for two operators, told apart by the operand count: `-a` gives 10
// and `a - b` gives 13. Increment and decrement use the prefix flag, and the other operators take
// their code from the token table.
static uint32_t cmpbepp_operation(const cmpbep_essl_parser *parser, const cmpbepp_element &el, uint32_t operands)
{
    switch (el.token) {
    case CMPBEP_ESSL_TOK_MINUS: return operands == 1 ? 10 : 13;
    case CMPBEP_ESSL_TOK_PLUS: return operands == 1 ? 11 : 12;
    case CMPBEP_ESSL_TOK_INC: return el.prefix ? 6 : 7;
    case CMPBEP_ESSL_TOK_DEC: return el.prefix ? 8 : 9;
    default: return (uint32_t)parser->token_table[el.token].value;
    }
}

static void cmpbepp_place(cmpbep_essl_node *node, const cmpbepp_element &el)
{
    node->source_offset = el.position;
    node->source_word2 = el.line;
    node->source_word3 = el.column;
}

/* The node of one element whose operands are `args` (count `n`). */
static cmpbep_essl_node *cmpbepp_build_node(cmpbepp_expr *e, const cmpbepp_element &el, cmpbepp_value *args,
                                            uint32_t n)
{
    cmpbep_essl_parser *parser = e->parser;
    cmpbep_pool *nodes = parser->private_arena;
    cmpbep_essl_node *node = nullptr;
    switch (el.level) {
    case CMPBEPP_LEVEL_CALL: {
        const uint32_t kind = cmpbep_essl_symbol_kind(el.symbol);
        // Whether the name can be called is tested only here; the first pass accepts the symbol of
        // another kind and records the call. The comparison needs the callable kinds to be
        // contiguous in the symbol enumeration.
        if (kind < CMPBEP_ESSL_SYMBOL_FUNCTION || kind > CMPBEP_ESSL_SYMBOL_BUILTIN_CALL_PLACEHOLDER) {
            cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_S0001, el.position, "'%.*s' is not a function\n",
                              (int)el.text_length, el.text);
            return nullptr;
        }
        el.symbol->qualifier_bits |= CMPBEP_ESSL_SYMBOL_REFERENCED;
        node = cmpbep_essl_node_new_call(nodes, el.symbol, n);
        break;
    }
    case CMPBEPP_LEVEL_SUBSCRIPT: node = cmpbep_essl_node_new_index(nodes, args[0].node, args[1].node, nullptr); break;
    case CMPBEPP_LEVEL_LENGTH:
        // One operand is the object itself. More means that something stood between the
        // parentheses.
        if (n != 1)
            return cmpbepp_build_fail(e, el.position, "Expected token '%s', found '%s'\n",
                                      cmpbep_essl_token_name(CMPBEP_ESSL_TOK_RPAREN), "expression");
        node = cmpbep_essl_node_new_unary(nodes, 2, args[0].node);
        break;
    case CMPBEPP_LEVEL_CONSTRUCTOR:
        node = el.type->kind == CMPBEP_ESSL_KIND_STRUCT ? cmpbep_essl_node_new_struct_constructor(nodes, n)
                                                        : cmpbep_essl_node_new_constructor(nodes, n);
        if (node)
            node->type = el.type;
        break;
    default:
        if (n == 1) {
            node = cmpbep_essl_node_new_unary(nodes, cmpbepp_operation(parser, el, 1), args[0].node);
            // The node keeps the pointer to the field's name, not a copy, so the token text has to
            // live as long as the tree.
            if (node && el.token == CMPBEP_ESSL_TOK_DOT)
                node->value.slots[0].ptr = const_cast<char *>(el.text);
        } else if (n == 2) {
            const uint32_t op = cmpbepp_operation(parser, el, 2);
            node = el.level == CMPBEPP_LEVEL_ASSIGN ? cmpbep_essl_node_new_assign(nodes, args[0].node, op, args[1].node)
                                                    : cmpbep_essl_node_new_binary(nodes, args[0].node, op, args[1].node);
        } else {
            // Three operands occur only for a conditional, in the order condition, value if true,
            // value if false.
            node = cmpbep_essl_node_new_selection(nodes, CMPBEP_ESSL_OP_SELECT, args[0].node, args[1].node,
                                                  args[2].node);
        }
        break;
    }
    if (!node) {
        cmpbepp_oom(e);
        return nullptr;
    }
    // These two node kinds are created with room for `n` children and filled afterwards; the
    // others received their operands on creation.
    if (el.level == CMPBEPP_LEVEL_CALL || el.level == CMPBEPP_LEVEL_CONSTRUCTOR)
        for (uint32_t i = 0; i < n; ++i)
            node->children[i] = args[i].node;
    return node;
}

/* An array constructor: the arguments, then the size of each sized
 * dimension from the values before them, innermost first. */
static cmpbep_essl_node *cmpbepp_build_array_constructor(cmpbepp_expr *e, const cmpbepp_element &el,
                                                         cmpbepp_stack<cmpbepp_value> *values, uint32_t n,
                                                         uint32_t *depth)
{
    cmpbep_essl_parser *parser = e->parser;
    cmpbep_essl_node *node = cmpbep_essl_node_new_constructor(parser->arena, n);
    if (!node) {
        cmpbepp_oom(e);
        return nullptr;
    }
    // The last `n` values are the arguments in source order. For `float[3](a, b, c)` the postfix
    // order is 3, a, b, c, so removing them brings the size to the top.
    for (uint32_t i = 0; i < n; ++i)
        node->children[i] = values->items[values->count - n + i].node;
    values->count -= n;
    /* Dimensions in source order: the element's own, then the further ones. */
    uint32_t count = 1;
    for (const cmpbepp_dimension *d = el.dimensions; d; d = d->next)
        count++;
    uint8_t *sized = static_cast<uint8_t *>(cmpbep_pool_alloc(e->temp, count));
    if (!sized) {
        cmpbepp_oom(e);
        return nullptr;
    }
    sized[0] = el.level == CMPBEPP_LEVEL_ARRAY_SIZED;
    uint32_t i = 1;
    for (const cmpbepp_dimension *d = el.dimensions; d; d = d->next)
        sized[i++] = (uint8_t)d->sized;
    cmpbep_essl_type *type = el.type;
    // Walks the dimensions from last to first, which is also the order in which their sizes come
    // off the stack. `float[2][3](...)` takes 3 first and makes an array of 3 floats, then takes 2
    // and makes an array of 2 of those.
    for (uint32_t k = count; k-- > 0;) {
        cmpbep_essl_node *size = nullptr;
        if (sized[k]) {
            // The dimension was marked as sized, but no value is left to serve as its size.
            if (!values->count)
                return cmpbepp_build_fail(e, el.position, "Unexpected token\n", nullptr, nullptr);
            const cmpbepp_value v = values->items[--values->count];
            size = v.node;
            // A size expression nests inside the constructor just as an argument does, so it
            // counts towards the limit as well.
            if (v.depth + 1 > *depth)
                *depth = v.depth + 1;
        }
        if (!(type = cmpbep_essl_type_unresolved_array(parser->arena, type, size))) {
            cmpbepp_oom(e);
            return nullptr;
        }
    }
    node->type = type;
    return node;
}

// Runs through the postfix list once with a stack of finished subtrees: a leaf pushes one value,
// an operator replaces its operands with one. A well-formed list leaves a single value, the root.
// The first pass does not check that operators have operands, so that is done here.
static cmpbep_essl_node *cmpbepp_build_tree(cmpbepp_expr *e)
{
    cmpbep_essl_parser *parser = e->parser;
    cmpbepp_stack<cmpbepp_value> values;
    for (uint32_t index = 0; index < e->output.count; ++index) {
        const cmpbepp_element &el = e->output.items[index];
        cmpbep_essl_node *node = nullptr;
        uint32_t depth = 1;
        if (el.level == CMPBEPP_CLASS_STRAY) {
            if (el.token == CMPBEP_ESSL_TOK_LBRACE)
                return cmpbepp_build_fail(e, el.position, "Expected token '%s', found '%s'\n",
                                          cmpbep_essl_token_name(CMPBEP_ESSL_TOK_SEMICOLON),
                                          cmpbep_essl_token_name(CMPBEP_ESSL_TOK_LBRACE));
            return cmpbepp_build_fail(e, el.position, "Expected literal or '(', got '%s'\n",
                                      cmpbep_essl_token_name(el.token), nullptr);
        }
        if (el.level == CMPBEPP_CLASS_CONSTANT) {
            // The node gets the leaf's type and its 64-bit value unchanged.
            if (!(node = cmpbep_essl_node_new_constant(parser->private_arena, 1))) {
                cmpbepp_oom(e);
                return nullptr;
            }
            node->type = el.type;
            node->value.slots[0].u64 = el.value;
        } else if (el.level == CMPBEPP_CLASS_VARIABLE) {
            // This report does not end the pass: the node is still built, so a root that is not
            // null does not prove that nothing was logged.
            if (cmpbep_essl_symbol_kind(el.symbol) != CMPBEP_ESSL_SYMBOL_VARIABLE)
                cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0001, el.position,
                                  "Symbol '%.*s' can't be referenced as a variable\n", (int)el.text_length, el.text);
            el.symbol->qualifier_bits |= CMPBEP_ESSL_SYMBOL_REFERENCED;
            if (!(node = cmpbep_essl_node_new_variable(parser->private_arena, el.symbol))) {
                cmpbepp_oom(e);
                return nullptr;
            }
            node->type = el.symbol->type;
        } else {
            // Zero operands are valid only for a call or a constructor with an empty list. Another
            // operator with no operands cannot form a node.
            if (el.arity <= 0 && !(el.arity == 0 && (el.level == CMPBEPP_LEVEL_CALL || el.level >= CMPBEPP_LEVEL_CONSTRUCTOR)))
                return cmpbepp_build_fail(e, el.position, "Expected token '%s', found '%s'\n",
                                          cmpbep_essl_token_name(CMPBEP_ESSL_TOK_SEMICOLON),
                                          cmpbep_essl_token_name(el.token));
            const uint32_t n = (uint32_t)el.arity;
            // Catches a missing operand, as in `a +`, where the operator wants two values and one
            // is there. It also keeps the pointer to the operands below within the stack.
            if (values.count < n) {
                if (el.level == CMPBEPP_LEVEL_CALL || el.level >= CMPBEPP_LEVEL_LENGTH)
                    return cmpbepp_build_fail(e, el.position, "Expected literal or '(', got ')'\n", nullptr, nullptr);
                // Names the token found where the operand should be: the next element of the list,
                // or the parser's next token if the list has ended.
                const uint32_t next =
                    index + 1 < e->output.count ? e->output.items[index + 1].token : cmpbep_essl_parser_peek(parser, nullptr);
                return cmpbepp_build_fail(e, el.position, "Expected literal or '(', got '%s'\n",
                                          cmpbep_essl_token_name(next), nullptr);
            }
            /* Nesting, not chain length: the left operand of a
             * left-associative operator and the base of a selection or
             * subscript continue a chain at its depth. */
            cmpbepp_value *args = &values.items[values.count - n];
            const int chain = cmpbepp_continues_chain(el.level);
            // `a + b + c + d` stays at depth 2, because each sum continues its left operand's
            // depth. `a + (b + (c + d))` reaches 4, as each right operand adds one.
            for (uint32_t i = 0; i < n; ++i) {
                const uint32_t d = args[i].depth + (chain && i == 0 ? 0 : 1);
                if (d > depth)
                    depth = d;
            }
            // The array case takes the arguments and sizes off the stack itself, since the number
            // of sizes is not part of the arity. The other case removes its `n` operands here.
            if (cmpbepp_is_array_level(el.level)) {
                if (!(node = cmpbepp_build_array_constructor(e, el, &values, n, &depth)))
                    return nullptr;
            } else {
                if (!(node = cmpbepp_build_node(e, el, args, n)))
                    return nullptr;
                values.count -= n;
            }
        }
        // Checked for each node as it is made, so a tree beyond the limit is never returned to a
        // caller that walks it recursively.
        if (depth > CMPBEP_ESSL_NESTING_LIMIT) {
            cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_F0003, el.position,
                              "Nesting too deep. Maximum allowed depth is %u\n", CMPBEP_ESSL_NESTING_LIMIT);
            return nullptr;
        }
        cmpbepp_place(node, el);
        // Pushing may move the stack's storage, so `args` must not be used after this.
        cmpbepp_value *v = values.push(e->temp);
        if (!v) {
            cmpbepp_oom(e);
            return nullptr;
        }
        v->node = node;
        v->depth = depth;
    }
    // No value means an empty expression, reported at the parser's position. More than one means
    // operands with no operator between them, as in `a b`, reported at the last element.
    if (values.count != 1) {
        const uint32_t position = e->output.count ? e->output.items[e->output.count - 1].position : parser->position;
        return cmpbepp_build_fail(e, values.count ? position : parser->position,
                                  values.count ? "Expected token ';' \n" : "Expected literal or '(', got '%s'\n",
                                  cmpbep_essl_token_name(cmpbep_essl_parser_peek(parser, nullptr)), nullptr);
    }
    return values.items[0].node;
}

// Parses one expression up to `;` or the given terminator and returns its root, or null on
// failure, with the cause recorded in the log.
cmpbep_essl_node *cmpbep_essl_parse_expression(cmpbep_essl_parser *parser, uint32_t mode, uint32_t terminator)
{
    cmpbep_pool temp;
    // The temporary pool uses the same allocator as the parser's arena. Tree nodes and types are
    // allocated from the parser's own arenas, which is why they survive the release of this pool.
    if (!cmpbep_pool_init(&temp, 0, cmpbep_pool_get_allocator(parser->arena))) {
        cmpbep_log_set_out_of_memory(parser->log);
        return nullptr;
    }
    cmpbepp_expr e;
    e.parser = parser;
    e.temp = &temp;
    e.mode = mode;
    e.terminator = terminator;
    e.pending_colon = 0;
    e.previous = CMPBEP_ESSL_TOK_NONE;
    cmpbep_essl_node *root = nullptr;
    // The second pass runs only on a complete list; after a failure in the first, the root stays
    // null.
    if (cmpbep_essl_expr_to_postfix(&e))
        root = cmpbepp_build_tree(&e);
    // Reached on success and failure alike, since both passes return here instead of leaving
    // early. It frees the stacks' blocks, including those left behind by growth.
    cmpbep_pool_free_all(&temp);
    return root;
}
