/* The translation unit and statement parser: the outer loop over the
 * top-level declarations, function bodies with their scopes, the statement
 * grammar on the frame stack with its jump rules, and what is settled once
 * the whole input has been read (the shader-level layout defaults and
 * checks, the storage class of every global).
 *
 * Statements never recurse: a nested statement is a frame on the stack, so
 * the depth of the source costs heap, bounded by the nesting limit. */
#include <string.h>

#include "cmpbe/essl/src/zuno_cmpbe_essl_parse.h"

/* How a function body ended. */
enum cmpbepp_body_end {
    CMPBEPP_BODY_DONE = 1,  /* its closing brace was read */
    CMPBEPP_BODY_ABORT = 0, /* the parse ends here (reported, or out of memory) */
};

// Carries what the statement functions share while one function body is parsed. Frames and switch
// records come from `arena`, which cmpbep_essl_parse resets after a top-level declaration, so no
// pointer to them may outlive the body. Syntax nodes made here come from the parser's own arenas
// instead.
struct cmpbepp_statements {
    cmpbep_essl_parser *parser;
    cmpbep_pool *arena;     /* the parse arena: frames and switch records */
    cmpbep_essl_node *body; /* the function's body block, once closed */
};

// Returns 0 so that a caller can record the failure and leave in one statement. The 0 also equals
// CMPBEPP_BODY_ABORT, which cmpbepp_close_block relies on when it returns this value directly.
static int cmpbepp_oom(cmpbep_essl_parser *parser)
{
    cmpbep_log_set_out_of_memory(parser->log);
    return 0;
}

// Tells a memory failure from an ordinary 0. cmpbep_essl_parse builds the frame arena on the same
// allocator as parser->arena, so this one flag covers both pools.
static int cmpbepp_out_of_memory(const cmpbep_essl_parser *parser)
{
    return cmpbep_pool_get_allocator(parser->arena)->out_of_memory != 0;
}

// Stamps the node with the parser's position at the time of the call, so it matters when it is
// called. Where an expression is parsed in between, the callers save position, line and column
// beforehand.
static void cmpbepp_here(const cmpbep_essl_parser *parser, cmpbep_essl_node *node)
{
    node->source_offset = parser->position;
    node->source_word2 = parser->line;
    node->source_word3 = parser->column;
}

// Makes a child of the current scope current. Nothing changes on failure, and there is no matching
// pop function: callers leave a scope by assigning its parent or a pointer they saved earlier.
static int cmpbepp_push_scope(cmpbep_essl_parser *parser)
{
    cmpbep_symtab_scope *scope = cmpbep_symtab_push_scope(parser->scope);
    if (!scope)
        return cmpbepp_oom(parser);
    parser->scope = scope;
    return 1;
}

// The frame records parser->scope as it is now. With a scope_flag of 1 the recorded scope belongs
// to the statement, and cmpbepp_close_block leaves it for its parent; with 0 the recorded scope is
// the outer one to return to. A header scope must therefore be pushed before its frame.
static int cmpbepp_push(cmpbepp_statements *s, uint32_t kind, uint32_t scope_flag, cmpbep_essl_node *list,
                        uint32_t position, uint32_t line, uint32_t column)
{
    cmpbep_essl_parser *parser = s->parser;
    return cmpbep_essl_parser_push_frame(parser, s->arena, scope_flag, list, kind, parser->scope, position, line,
                                         column);
}

/* `( condition )` of if, while and switch; null after a report. */
static cmpbep_essl_node *cmpbepp_parenthesised_condition(cmpbep_essl_parser *parser)
{
    // No scope is opened here. The while statement pushes one before calling, whereas if and
    // switch evaluate their condition in the surrounding scope.
    if (!cmpbep_essl_parser_expect(parser, CMPBEP_ESSL_TOK_LPAREN))
        return nullptr;
    cmpbep_essl_node *condition = cmpbep_essl_parse_condition(parser);
    if (!condition || !cmpbep_essl_parser_expect(parser, CMPBEP_ESSL_TOK_RPAREN))
        return nullptr;
    return condition;
}

/* The `for` header after `for`, in the scope it opened; pushes the frame. */
static int cmpbepp_for_header(cmpbepp_statements *s, uint32_t position, uint32_t line, uint32_t column)
{
    cmpbep_essl_parser *parser = s->parser;
    if (!cmpbep_essl_parser_expect(parser, CMPBEP_ESSL_TOK_LPAREN))
        return 0;
    cmpbep_essl_node *init = nullptr, *condition = nullptr, *iteration = nullptr;
    if (cmpbep_essl_parser_peek(parser, nullptr) != CMPBEP_ESSL_TOK_SEMICOLON) {
        // Neither form takes the semicolon, which is expected separately below. The declaration
        // gets no list to append to, because its node has to end up in the frame's first part.
        init = cmpbep_essl_parser_at_declaration(parser)
                   ? cmpbep_essl_parse_external_declaration(parser, nullptr)
                   : cmpbep_essl_parse_expression(parser, CMPBEP_ESSL_EXPR_PLAIN, CMPBEP_ESSL_TOK_RPAREN);
        if (!init)
            return 0;
    }
    if (!cmpbep_essl_parser_expect(parser, CMPBEP_ESSL_TOK_SEMICOLON))
        return 0;
    if (cmpbep_essl_parser_peek(parser, nullptr) == CMPBEP_ESSL_TOK_SEMICOLON) {
        /* An empty condition is always true. */
        if (!(condition = cmpbep_essl_node_new_constant(parser->private_arena, 1)))
            return cmpbepp_oom(parser);
        // The constant stands in for a written condition, so it needs the same things an
        // expression would have: a scalar bool type, the value 1 and a source position. Later code
        // then never meets a `for` frame with a null condition.
        condition->type =
            cmpbep_essl_type_basic(parser->types, CMPBEP_ESSL_KIND_BOOL, 1, CMPBEP_ESSL_PRECISION_HIGHP, 0);
        condition->value.slots[0].u64 = 1;
        cmpbepp_here(parser, condition);
    } else if (!(condition = cmpbep_essl_parse_condition(parser))) {
        return 0;
    }
    if (!cmpbep_essl_parser_expect(parser, CMPBEP_ESSL_TOK_SEMICOLON))
        return 0;
    if (cmpbep_essl_parser_peek(parser, nullptr) != CMPBEP_ESSL_TOK_RPAREN &&
        !(iteration = cmpbep_essl_parse_expression(parser, CMPBEP_ESSL_EXPR_PLAIN, CMPBEP_ESSL_TOK_RPAREN)))
        return 0;
    if (!cmpbep_essl_parser_expect(parser, CMPBEP_ESSL_TOK_RPAREN))
        return 0;
    // The frame is pushed only after the whole header has been read, so a syntax error in the
    // header leaves the frame stack as it was and the caller only has to restore the scope.
    if (!cmpbepp_push(s, CMPBEP_ESSL_TOK_FOR, 1, nullptr, position, line, column))
        return 0;
    cmpbep_essl_frame *frame = parser->frames;
    frame->parts[0] = init;
    frame->parts[1] = condition;
    frame->parts[2] = iteration;
    // The flags say that a part has been dealt with, not that its pointer is set. For `for (;;)`
    // the parts are null, the constant 1 and null, yet all three flags are 1; without them an
    // omitted part would look like one still to come.
    frame->has[0] = frame->has[1] = frame->has[2] = 1;
    return 1;
}

/* A case or default label. */
static int cmpbepp_label(cmpbepp_statements *s, uint32_t kind)
{
    cmpbep_essl_parser *parser = s->parser;
    // A label ends the statements of the label before it. In `case 1: case 2: x;` the second label
    // closes the frame of the first, which is then on top and has no statements, before it opens
    // its own.
    if (parser->frames->kind == CMPBEP_ESSL_TOK_CASE || parser->frames->kind == CMPBEP_ESSL_TOK_DEFAULT)
        if (!cmpbep_essl_parser_close_top_frame(parser))
            return 0;
    cmpbep_essl_parser_consume(parser);
    const uint32_t position = parser->position, line = parser->line, column = parser->column;
    cmpbep_essl_node *value = nullptr;
    if (kind == CMPBEP_ESSL_TOK_CASE &&
        !(value = cmpbep_essl_parse_expression(parser, CMPBEP_ESSL_EXPR_PLAIN, CMPBEP_ESSL_TOK_COLON)))
        return 0;
    if (!cmpbep_essl_parser_expect(parser, CMPBEP_ESSL_TOK_COLON))
        return 0;
    // The new frame takes over the list of the frame that encloses the label. This has to follow
    // the close above, since otherwise the list would be taken from the previous label.
    if (!cmpbepp_push(s, kind, 0, parser->frames->list, position, line, column))
        return 0;
    cmpbep_essl_node *label = kind == CMPBEP_ESSL_TOK_CASE ? cmpbep_essl_node_new_case(parser->private_arena, value)
                                                           : cmpbep_essl_node_new_default(parser->private_arena);
    if (!label)
        return cmpbepp_oom(parser);
    cmpbepp_here(parser, label);
    // The label node is made after the push and hung on the new top frame. If its allocation fails
    // the frame stays without a label, which does no harm because running out of memory ends the
    // body.
    parser->frames->label = label;
    return 1;
}

/* A statement that is no compound: declaration, jump, empty or expression
 * statement, up to and including its `;`. */
static int cmpbepp_simple_statement(cmpbepp_statements *s, uint32_t kind)
{
    cmpbep_essl_parser *parser = s->parser;
    cmpbep_essl_frame *top = parser->frames;
    const uint32_t top_kind = top->kind;
    /* The single-statement branch of if, else and do gets a scope. */
    const int branch = top_kind == CMPBEP_ESSL_TOK_IF || top_kind == CMPBEP_ESSL_TOK_ELSE ||
                       top_kind == CMPBEP_ESSL_TOK_DO;
    // Without this scope, the declaration in `if (a) int x = 1;` would land in the scope around
    // the if. Bodies in braces do not come this way; cmpbepp_open_block gives them their scope.
    if (branch && !cmpbepp_push_scope(parser))
        return 0;
    cmpbep_essl_node *statement = nullptr;
    // Only a block or the bottom frame offers its list for direct appending. Under any other frame
    // the list is null, and the statement is attached to the frame at the end of this function.
    cmpbep_essl_node *list = top_kind == CMPBEP_ESSL_TOK_LBRACE || top_kind == CMPBEP_ESSL_TOK_NONE ? top->list : nullptr;
    if (cmpbep_essl_parser_at_declaration(parser)) {
        if (!(statement = cmpbep_essl_parse_external_declaration(parser, list)))
            return 0;
    } else {
        switch (kind) {
        case CMPBEP_ESSL_TOK_DISCARD:
        case CMPBEP_ESSL_TOK_CONTINUE:
        case CMPBEP_ESSL_TOK_BREAK: {
            cmpbep_essl_parser_consume(parser);
            // `continue` needs an enclosing loop, while `break` is also accepted when the list of
            // switches is not empty. A `continue` in a switch outside any loop is therefore
            // reported, but a `break` there is not.
            if (kind == CMPBEP_ESSL_TOK_CONTINUE && !parser->loop_depth) {
                cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0001, parser->position,
                                  "continue used outside of loop body\n");
                return 0;
            }
            if (kind == CMPBEP_ESSL_TOK_BREAK && !parser->loop_depth && !parser->switches) {
                cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0001, parser->position,
                                  "break statement not within loop or switch\n");
                return 0;
            }
            const uint32_t node_kind = kind == CMPBEP_ESSL_TOK_DISCARD    ? CMPBEP_ESSL_NODE_DISCARD
                                       : kind == CMPBEP_ESSL_TOK_CONTINUE ? CMPBEP_ESSL_NODE_CONTINUE
                                                                          : CMPBEP_ESSL_NODE_BREAK;
            if (!(statement = cmpbep_essl_node_new_jump(parser->private_arena, node_kind, nullptr)))
                return cmpbepp_oom(parser);
            cmpbepp_here(parser, statement);
            break;
        }
        case CMPBEP_ESSL_TOK_RETURN: {
            cmpbep_essl_parser_consume(parser);
            const uint32_t position = parser->position, line = parser->line, column = parser->column;
            cmpbep_essl_symbol *function = parser->function;
            // The length is compared first, so memcmp reads four bytes only from a name that has
            // four. The flag is raised for `main` alone and is cleared at the start of each
            // function body.
            if (function && function->name_length == 4 && memcmp(function->name, "main", 4) == 0)
                parser->return_seen = 1;
            cmpbep_essl_node *value = nullptr;
            // A bare `return;` leaves the value null. The semicolon is only looked at here, since
            // the common code after the switch consumes it.
            if (cmpbep_essl_parser_peek(parser, nullptr) != CMPBEP_ESSL_TOK_SEMICOLON &&
                !(value = cmpbep_essl_parse_expression(parser, CMPBEP_ESSL_EXPR_PLAIN, CMPBEP_ESSL_TOK_NONE)))
                return 0;
            if (!(statement = cmpbep_essl_node_new_jump(parser->private_arena, CMPBEP_ESSL_NODE_RETURN, value)))
                return cmpbepp_oom(parser);
            statement->type = function ? function->type : nullptr;
            // Uses the position saved before the value was parsed, so that for `return a + b;` the
            // node points to the start of the statement and not to its end.
            statement->source_offset = position;
            statement->source_word2 = line;
            statement->source_word3 = column;
            break;
        }
        // An empty statement becomes an empty block, so that `while (a);` still has a node to
        // attach as its body. The semicolon itself is left for the shared check below.
        case CMPBEP_ESSL_TOK_SEMICOLON:
            if (!(statement = cmpbep_essl_node_new_block(parser->private_arena)))
                return cmpbepp_oom(parser);
            cmpbepp_here(parser, statement);
            statement->op.ptr = parser->scope;
            break;
        default:
            if (!(statement = cmpbep_essl_parse_expression(parser, CMPBEP_ESSL_EXPR_PLAIN, CMPBEP_ESSL_TOK_NONE)))
                return 0;
            break;
        }
    }
    if (!cmpbep_essl_parser_expect(parser, CMPBEP_ESSL_TOK_SEMICOLON))
        return 0;
    // Leaves the branch scope on success. The failing returns above skip this step, and
    // cmpbepp_statement undoes the scope for them.
    if (branch)
        parser->scope = parser->scope->parent;
    /* A loop whose body was this one statement: the scope of its header
     * ends with it. */
    if (top_kind == CMPBEP_ESSL_TOK_FOR || top_kind == CMPBEP_ESSL_TOK_WHILE)
        parser->scope = top->scope->parent;
    // Getting the list itself back means that the declarations were already appended to it, so
    // attaching would add the list to its own frame. A null list cannot match here, because the
    // statement is not null.
    if (statement == list)
        return 1;
    return cmpbep_essl_parser_attach_to_frame(parser, top_kind, statement) ? 1 : cmpbepp_oom(parser);
}

/* `else`: closes what the if's then-branch finished, then turns the if
 * frame into an else frame. */
static int cmpbepp_else(cmpbep_essl_parser *parser)
{
    for (;;) {
        cmpbep_essl_frame *top = parser->frames;
        // Stops at the innermost if whose then-branch is filled, which binds a dangling else to
        // the nearest if. In `if (a) while (b) c; else d;` the finished while is closed first, and
        // only then does the if have its branch.
        if (top->kind == CMPBEP_ESSL_TOK_IF && top->has[1])
            break;
        // An if still without a then-branch, or any other frame that is not complete, means that
        // this else has no partner. Finished frames fall through and are closed one at a time.
        if (top->kind == CMPBEP_ESSL_TOK_IF || !cmpbep_essl_frame_complete(top)) {
            cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0001, parser->position, "else statement not preceded by if\n");
            return 0;
        }
        if (!cmpbep_essl_parser_close_top_frame(parser))
            return 0;
    }
    cmpbep_essl_parser_consume(parser);
    // Changing the kind in place keeps the condition and the then-branch that the frame already
    // holds, so the next statement can be attached as the else part.
    parser->frames->kind = CMPBEP_ESSL_TOK_ELSE;
    return 1;
}

/* `{`: a block frame, with a scope of its own unless it is the body that
 * shares the scope its header (or the function) opened. */
static int cmpbepp_open_block(cmpbepp_statements *s)
{
    cmpbep_essl_parser *parser = s->parser;
    cmpbep_essl_parser_consume(parser);
    cmpbep_essl_node *block = cmpbep_essl_node_new_block(parser->private_arena);
    if (!block)
        return cmpbepp_oom(parser);
    cmpbepp_here(parser, block);
    const cmpbep_essl_frame *top = parser->frames;
    // A block directly inside a block gets its own scope. Under `for` and `while` the flag is 1,
    // so `for (int i = 0; i < 4; i++) { }` has `i` and the body's names in one scope. The
    // function's bottom frame also has the flag set.
    const uint32_t flag = top->kind == CMPBEP_ESSL_TOK_LBRACE ? 0 : top->scope_flag;
    // The push has to come before the new scope is opened. With a flag of 0 the frame must record
    // the outer scope, since that is what the closing brace returns to.
    if (!cmpbepp_push(s, CMPBEP_ESSL_TOK_LBRACE, flag, block, parser->position, parser->line, parser->column))
        return 0;
    if (!flag && !cmpbepp_push_scope(parser))
        return 0;
    block->op.ptr = parser->scope;
    return 1;
}

/* `}`: DONE (with *done and s->body set when it closed the function's
 * body), or ABORT when the parse ends. */
static int cmpbepp_close_block(cmpbepp_statements *s, int *done)
{
    cmpbep_essl_parser *parser = s->parser;
    // Here a 0 is an error even with memory left, because a statement still waits for a part, as
    // in `{ if (a) }`. The statement loop calls the same function before a new statement, where an
    // unfinished frame is normal.
    if (!cmpbep_essl_parser_close_frames(parser)) {
        if (cmpbepp_out_of_memory(parser))
            return CMPBEPP_BODY_ABORT;
        cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0001, parser->position, "Expected literal or '(', got '%s'\n",
                          cmpbep_essl_token_name(CMPBEP_ESSL_TOK_RBRACE));
        return CMPBEPP_BODY_ABORT;
    }
    /* The last label of a switch body ends with the body's brace. */
    const uint32_t top_kind = parser->frames->kind;
    if ((top_kind == CMPBEP_ESSL_TOK_CASE || top_kind == CMPBEP_ESSL_TOK_DEFAULT) &&
        !cmpbep_essl_parser_close_top_frame(parser))
        return CMPBEPP_BODY_ABORT;
    cmpbep_essl_parser_consume(parser);
    cmpbep_essl_frame *frame = parser->frames;
    // The bottom frame of kind NONE takes part in this test, so a surplus brace is reported
    // instead of running off the stack. It also guarantees that the frame below a block is not
    // null.
    if (frame->kind != CMPBEP_ESSL_TOK_LBRACE) {
        cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0001, parser->position, "No matching %s found\n",
                          cmpbep_essl_token_name(CMPBEP_ESSL_TOK_LBRACE));
        return CMPBEPP_BODY_ABORT;
    }
    cmpbep_essl_node *block = frame->list;
    block->op.ptr = parser->scope;
    // Mirrors cmpbepp_open_block. A block that shared its header's scope ends that scope too and
    // moves to its parent, while a block with its own scope goes back to the one recorded before
    // it was opened.
    parser->scope = frame->scope_flag ? frame->scope->parent : frame->scope;
    parser->frames = frame->below;
    // Reaching the bottom frame means that this was the function's outer brace. The block is
    // handed over through s->body, as no enclosing statement is left to attach it to.
    if (parser->frames->kind == CMPBEP_ESSL_TOK_NONE) {
        s->body = block;
        *done = 1;
        return CMPBEPP_BODY_DONE;
    }
    return cmpbep_essl_parser_attach_to_frame(parser, parser->frames->kind, block) ? CMPBEPP_BODY_DONE
                                                                                  : cmpbepp_oom(parser);
}

/* One statement step; 1 to go on, 0 when it failed (the caller recovers). */
static int cmpbepp_statement(cmpbepp_statements *s, uint32_t kind)
{
    cmpbep_essl_parser *parser = s->parser;
    // Kept so that a failed statement can be undone. Scopes opened halfway through a header or
    // branch would otherwise stay current for the statements that follow.
    cmpbep_symtab_scope *scope = parser->scope;
    switch (kind) {
    case CMPBEP_ESSL_TOK_IF: {
        cmpbep_essl_parser_consume(parser);
        const uint32_t position = parser->position, line = parser->line, column = parser->column;
        cmpbep_essl_node *condition = cmpbepp_parenthesised_condition(parser);
        if (!condition || !cmpbepp_push(s, kind, 0, nullptr, position, line, column))
            return 0;
        parser->frames->parts[0] = condition;
        parser->frames->has[0] = 1;
        return 1;
    }
    case CMPBEP_ESSL_TOK_ELSE: return cmpbepp_else(parser);
    case CMPBEP_ESSL_TOK_WHILE: {
        cmpbep_essl_parser_consume(parser);
        const uint32_t position = parser->position, line = parser->line, column = parser->column;
        cmpbep_essl_frame *top = parser->frames;
        // Only a do frame that already has its body takes this `while` as its ending. In `do while
        // (a) b; while (c);` the first while finds no body and opens a nested loop; the second
        // finds that loop finished as the body and supplies the do's condition.
        if (top->kind == CMPBEP_ESSL_TOK_DO && top->has[0]) {
            cmpbep_essl_node *condition = cmpbepp_parenthesised_condition(parser);
            if (!condition)
                return 0;
            top->parts[1] = condition;
            top->has[1] = 1;
            // A 0 from closing frames counts as a failure only when memory ran out. The enclosing
            // statements may simply not be complete yet.
            return cmpbep_essl_parser_close_frames(parser) || !cmpbepp_out_of_memory(parser);
        }
        // Opened before the condition is parsed, so that a name declared in it, as in `while (bool
        // b = f())`, is visible in the body and disappears with the loop.
        if (!cmpbepp_push_scope(parser))
            return 0;
        cmpbep_essl_node *condition = cmpbepp_parenthesised_condition(parser);
        if (!condition || !cmpbepp_push(s, kind, 1, nullptr, position, line, column)) {
            parser->scope = scope;
            return 0;
        }
        parser->frames->parts[0] = condition;
        parser->frames->has[0] = 1;
        return 1;
    }
    case CMPBEP_ESSL_TOK_DO:
        cmpbep_essl_parser_consume(parser);
        // The flag is 0 because a do has no header to declare names in. A scope is opened later by
        // its body, whether that is a block or a single statement.
        return cmpbepp_push(s, kind, 0, nullptr, parser->position, parser->line, parser->column);
    case CMPBEP_ESSL_TOK_FOR: {
        cmpbep_essl_parser_consume(parser);
        const uint32_t position = parser->position, line = parser->line, column = parser->column;
        if (!cmpbepp_push_scope(parser))
            return 0;
        if (!cmpbepp_for_header(s, position, line, column)) {
            parser->scope = scope;
            return 0;
        }
        return 1;
    }
    case CMPBEP_ESSL_TOK_SWITCH: {
        cmpbep_essl_parser_consume(parser);
        const uint32_t position = parser->position, line = parser->line, column = parser->column;
        cmpbep_essl_node *selector = cmpbepp_parenthesised_condition(parser);
        if (!selector || !cmpbepp_push(s, kind, 0, nullptr, position, line, column))
            return 0;
        parser->frames->parts[0] = selector;
        parser->frames->has[0] = 1;
        cmpbep_essl_switch_record *record = static_cast<cmpbep_essl_switch_record *>(
            cmpbep_pool_alloc(s->arena, sizeof(cmpbep_essl_switch_record)));
        if (!record)
            return cmpbepp_oom(parser);
        *record = {};
        // Puts the newest switch at the head, with the enclosing one behind it. A list that is not
        // empty is also what allows `break` outside a loop.
        record->next = reinterpret_cast<cmpbep_essl_switch_record *>(parser->switches);
        parser->switches = reinterpret_cast<cmpbep_list_node *>(record);
        return 1;
    }
    case CMPBEP_ESSL_TOK_CASE:
    case CMPBEP_ESSL_TOK_DEFAULT: return cmpbepp_label(s, kind);
    default: {
        const int ok = cmpbepp_simple_statement(s, kind);
        // Restores the scope only on failure. On success the statement may have changed it on
        // purpose, by ending the header scope of a loop.
        if (!ok)
            parser->scope = scope;
        return ok;
    }
    }
}

/* Pops what is left open at the end of the input: the bottom frame and
 * each block below the innermost frame miss their closing brace. */
static void cmpbepp_unclosed(cmpbep_essl_parser *parser)
{
    // The innermost frame is passed over and the bottom frame counts in its place. If the input
    // ends after `{ if (a) {`, the stack holds block, if, block and bottom frame, which gives two
    // reports for two missing braces.
    for (const cmpbep_essl_frame *f = parser->frames; f; f = f->below)
        if (f != parser->frames && (f->kind == CMPBEP_ESSL_TOK_LBRACE || f->kind == CMPBEP_ESSL_TOK_NONE))
            cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0001, parser->position, "Expected token '%s', found '%s'\n",
                              cmpbep_essl_token_name(CMPBEP_ESSL_TOK_RBRACE),
                              cmpbep_essl_token_name(CMPBEP_ESSL_TOK_EOF));
    parser->frames = nullptr;
}

/* The statement loop of one body, from its `{`. */
static int cmpbepp_statement_loop(cmpbepp_statements *s)
{
    cmpbep_essl_parser *parser = s->parser;
    for (;;) {
        uint32_t kind = cmpbep_essl_parser_peek(parser, nullptr);
        if (kind == CMPBEP_ESSL_TOK_EOF) {
            cmpbepp_unclosed(parser);
            return CMPBEPP_BODY_ABORT;
        }
        // Finished frames are closed before an ordinary statement starts. Braces and else are left
        // out because they close frames by their own rules: closing a finished if here would take
        // it away before its else is seen.
        if (kind != CMPBEP_ESSL_TOK_LBRACE && kind != CMPBEP_ESSL_TOK_RBRACE && kind != CMPBEP_ESSL_TOK_ELSE) {
            // Covers `if (a) do x; while (c); else y;`. Taken as an empty statement, the semicolon
            // after the condition would come between the if and its else, so it is dropped and the
            // else is handled at once. The else token itself is consumed by cmpbepp_else.
            if (kind == CMPBEP_ESSL_TOK_SEMICOLON && parser->frames->kind == CMPBEP_ESSL_TOK_DO &&
                cmpbep_essl_parser_peek_second(parser, nullptr) == CMPBEP_ESSL_TOK_ELSE) {
                cmpbep_essl_parser_consume(parser);
                kind = CMPBEP_ESSL_TOK_ELSE;
            } else if (!cmpbep_essl_parser_close_frames(parser) && cmpbepp_out_of_memory(parser)) {
                return CMPBEPP_BODY_ABORT;
            }
        }
        int ok;
        if (kind == CMPBEP_ESSL_TOK_LBRACE) {
            ok = cmpbepp_open_block(s);
        } else if (kind == CMPBEP_ESSL_TOK_RBRACE) {
            int done = 0;
            if (cmpbepp_close_block(s, &done) == CMPBEPP_BODY_ABORT)
                return CMPBEPP_BODY_ABORT;
            if (done)
                return CMPBEPP_BODY_DONE;
            continue;
        } else {
            ok = cmpbepp_statement(s, kind);
        }
        if (ok)
            continue;
        /* A frame that could not be pushed (memory, nesting) ends the body;
         * any other failed statement is skipped. */
        if (cmpbepp_out_of_memory(parser) || cmpbep_log_error_count(parser->log) == 0)
            return CMPBEPP_BODY_ABORT;
        // At the limit, a failed push cannot be told from another error, so either ends the body.
        // Skipping on would only hit the same limit again with the next nested statement.
        if (parser->frames && parser->frames->depth >= CMPBEP_ESSL_NESTING_LIMIT)
            return CMPBEPP_BODY_ABORT;
        // Recovery lets later mistakes in the same body be reported too. The body can then still
        // end as DONE, so that result does not mean that it had no errors.
        cmpbep_essl_parser_skip_statement(parser);
    }
}

/* The body of the function just declared (the next token is its `{`). */
static int cmpbepp_function_body(cmpbep_essl_parser *parser, cmpbep_pool *arena, cmpbep_essl_node *definition)
{
    // The definition node carries the function's symbol in op.ptr. The parameters are read from
    // that symbol, and the finished body is stored in both places.
    cmpbep_essl_symbol *function = static_cast<cmpbep_essl_symbol *>(definition->op.ptr);
    cmpbep_symtab_scope *outside = parser->scope;
    if (!cmpbepp_push_scope(parser))
        return 0;
    cmpbep_symtab_scope *parameters = parser->scope;
    for (cmpbep_essl_member *m = static_cast<cmpbep_essl_member *>(function->parameters); m; m = m->next) {
        // Unnamed parameters get no symbol, so several of them in one function do not count as
        // duplicates.
        if (!m->name || !m->name_length || (m->name_length >= 2 && m->name[0] == '$' && m->name[1] == '$'))
            continue; /* unnamed */
        // Looks in the parameter scope alone, so a parameter may hide a global of the same name.
        // In `float f(float a, int a)` the first `a` is inserted and the second is reported.
        if (cmpbep_symtab_lookup_local(parameters, m->name, (int32_t)m->name_length)) {
            cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_S0022, parser->position,
                              "Name '%.*s' used more than once as a parameter\n", (int)m->name_length, m->name);
            // Reads on through a closing brace or to the end of the input. The 0 returned
            // afterwards makes cmpbep_essl_parse stop at this function.
            for (uint32_t k; (k = cmpbep_essl_parser_peek(parser, nullptr)) != CMPBEP_ESSL_TOK_EOF;) {
                cmpbep_essl_parser_consume(parser);
                if (k == CMPBEP_ESSL_TOK_RBRACE)
                    break;
            }
            parser->scope = outside;
            return 0;
        }
        cmpbep_essl_symbol *symbol = cmpbep_essl_symbol_new(parser->arena, m->name, (int32_t)m->name_length, m->type,
                                                            &m->layout, CMPBEP_ESSL_CATEGORY_PARAMETER, 0, 0,
                                                            (int32_t)parser->position);
        if (!symbol || !cmpbep_symtab_insert(parameters, m->name, (int32_t)m->name_length, symbol))
            return cmpbepp_oom(parser);
        m->symbol = symbol;
    }
    /* In 100 the body's declarations live in a scope inside the
     * parameters'; from 300 es on they share it. */
    if (parser->lang->version <= CMPBEP_ESSL_VERSION_100 && !cmpbepp_push_scope(parser))
        return 0;
    cmpbep_symtab_scope *body_scope = parser->scope;
    parser->function = function;
    parser->return_seen = 0;
    parser->frames = nullptr;
    parser->switches = nullptr;
    parser->loop_depth = 0;
    cmpbepp_statements s = {parser, arena, nullptr};
    // Calls the parser's function directly because the bottom frame must record the parameter
    // scope, which in 100 is not the current one. Its flag of 1 passes to the opening brace, so
    // the body does not open yet another scope.
    if (!cmpbep_essl_parser_push_frame(parser, arena, 1, nullptr, CMPBEP_ESSL_TOK_NONE, parameters, parser->position,
                                       parser->line, parser->column))
        return 0;
    const int done = cmpbepp_statement_loop(&s) == CMPBEPP_BODY_DONE;
    // Cleared on success and failure alike. The frames and switch records live in the arena that
    // is about to be reset or freed, and the next declaration must start at the outer scope with
    // no current function.
    parser->frames = nullptr;
    parser->switches = nullptr;
    parser->loop_depth = 0;
    parser->scope = outside;
    parser->function = nullptr;
    if (!done)
        return 0;
    s.body->op.ptr = body_scope;
    definition->children[0] = s.body;
    function->body = s.body;
    return 1;
}

/* ---- After the last token ------------------------------------------------------------- */

static void cmpbepp_shader_layout_defaults(cmpbep_essl_parser *parser)
{
    cmpbep_essl_shader_layout *layout = parser->layout;
    if (!layout->vertex_spacing)
        layout->vertex_spacing = 1; /* equal spacing */
    if (!layout->ordering)
        layout->ordering = 2; /* counter-clockwise */
    // Compared with its own marker, unlike the fields above, for which zero means not set.
    if (layout->invocations == CMPBEP_ESSL_UNSET_COUNT)
        layout->invocations = 1;
    if (cmpbep_essl_extension_usable(parser->lang, CMPBEP_ESSL_EXT_OVR_multiview2) && !layout->num_views)
        layout->num_views = 1;
    const uint32_t position = parser->position;
    // This can be checked only once all declarations are read, because `layout(vertices = 3) out;`
    // may stand anywhere at global scope. A missing value is reported here and gets no default.
    if (parser->stage->kind == CMPBEP_STAGE_TESS_CONTROL && !layout->vertices)
        cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_S0060, position,
                          "Missing valid declaration of the output patch vertex count ('vertices' layout "
                          "qualifier)\n");
    // The three checks are independent, so a geometry shader without any layout declaration gets
    // three reports and not just the first.
    if (parser->stage->kind == CMPBEP_STAGE_GEOMETRY) {
        if (!layout->geometry_input)
            cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_S0001, position,
                              "No input primitive mode specified in geometry shader\n");
        if (!layout->geometry_output)
            cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_S0001, position,
                              "No output primitive mode specified in geometry shader\n");
        if (layout->max_vertices == CMPBEP_ESSL_UNSET_COUNT)
            cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_S0060, position,
                              "Missing valid declaration of the output max vertices ('max_vertices' layout "
                              "qualifier)\n");
    }
}

/* The storage class of a global by its storage value and the stage; -1
 * when the symbol keeps its class. */
static int32_t cmpbepp_storage_class(const cmpbep_essl_parser *parser, const cmpbep_essl_symbol *symbol)
{
    const uint32_t stage = parser->stage->kind;
    const int vertex_like = stage == CMPBEP_STAGE_VERTEX || stage == CMPBEP_STAGE_COMPUTE;
    const int fragment = stage == CMPBEP_STAGE_FRAGMENT;
    // In these stages an input or output may be per patch, so the auxiliary layout value picks
    // between two classes. For example, `patch in vec4 p;` in an evaluation shader gives the patch
    // input class, and without `patch` it gives the plain input class.
    const int pipeline = stage == CMPBEP_STAGE_TESS_CONTROL || stage == CMPBEP_STAGE_TESS_EVAL ||
                         stage == CMPBEP_STAGE_GEOMETRY;
    const int patch = cmpbep_essl_layout_get(&symbol->layout, CMPBEP_ESSL_LAYOUT_AUXILIARY) == 2;
    switch (cmpbep_essl_layout_storage(&symbol->layout)) {
    case 0:
    case CMPBEP_ESSL_STORAGE_CONST: return CMPBEP_ESSL_CLASS_LOCAL;
    case CMPBEP_ESSL_STORAGE_ATTRIBUTE: return CMPBEP_ESSL_CLASS_VERTEX_INPUT;
    case CMPBEP_ESSL_STORAGE_VARYING:
        // The same qualifier names both ends of the link: the vertex stage writes the variable,
        // and any other stage is taken to read it.
        return stage == CMPBEP_STAGE_VERTEX ? CMPBEP_ESSL_CLASS_VERTEX_OUTPUT : CMPBEP_ESSL_CLASS_FRAGMENT_INPUT;
    case CMPBEP_ESSL_STORAGE_UNIFORM:
        // Looks through arrays to the element type, so `uniform atomic_uint c[2];` is set apart
        // from ordinary uniforms just as a single counter is.
        return cmpbep_essl_type_innermost_kind(symbol->type) == CMPBEP_ESSL_KIND_ATOMIC_UINT ? CMPBEP_ESSL_CLASS_LOCAL
                                                                                            : CMPBEP_ESSL_CLASS_UNIFORM;
    case CMPBEP_ESSL_STORAGE_IN:
        if (vertex_like)
            return CMPBEP_ESSL_CLASS_VERTEX_INPUT;
        if (fragment)
            return CMPBEP_ESSL_CLASS_FRAGMENT_INPUT;
        if (pipeline)
            return patch ? CMPBEP_ESSL_CLASS_PATCH_INPUT : CMPBEP_ESSL_CLASS_INPUT;
        return -1;
    case CMPBEP_ESSL_STORAGE_OUT:
        if (vertex_like)
            return CMPBEP_ESSL_CLASS_VERTEX_OUTPUT;
        if (fragment)
            return CMPBEP_ESSL_CLASS_FRAGMENT_OUTPUT;
        if (pipeline)
            return patch ? CMPBEP_ESSL_CLASS_PATCH_OUTPUT : CMPBEP_ESSL_CLASS_OUTPUT;
        return -1;
    case CMPBEP_ESSL_STORAGE_INOUT: return CMPBEP_ESSL_CLASS_BUILTIN_INPUT;
    case CMPBEP_ESSL_STORAGE_SHARED: return CMPBEP_ESSL_CLASS_SHARED;
    case CMPBEP_ESSL_STORAGE_UNIFORM_LIST: return CMPBEP_ESSL_CLASS_LOCAL;
    case CMPBEP_ESSL_STORAGE_PIXEL_LOCAL: return CMPBEP_ESSL_CLASS_FRAGMENT_OUTPUT;
    case CMPBEP_ESSL_STORAGE_PIXEL_LOCAL_IN: return CMPBEP_ESSL_CLASS_BUILTIN_INPUT;
    case CMPBEP_ESSL_STORAGE_PIXEL_LOCAL_OUT: return CMPBEP_ESSL_CLASS_FRAGMENT_OUTPUT;
    case CMPBEP_ESSL_STORAGE_BUFFER: return CMPBEP_ESSL_CLASS_STORAGE_BUFFER;
    default: return -1;
    }
}

// Runs after the last declaration, when the layout of each global is final. Symbols that are not
// variables, or whose category is no longer plain variable, are passed over, and so are those for
// which cmpbepp_storage_class returns -1.
static void cmpbepp_classify_globals(cmpbep_essl_parser *parser)
{
    const int invariant_all = parser->lang->invariant_all && parser->stage->kind == CMPBEP_STAGE_VERTEX;
    cmpbep_symtab_iter it;
    cmpbep_symtab_iter_init(&it, parser->global_scope);
    while (cmpbep_essl_symbol *symbol = static_cast<cmpbep_essl_symbol *>(cmpbep_symtab_iter_next(&it))) {
        if (cmpbep_essl_symbol_kind(symbol) != CMPBEP_ESSL_SYMBOL_VARIABLE ||
            cmpbep_essl_symbol_category(symbol) != CMPBEP_ESSL_CATEGORY_VARIABLE)
            continue;
        const int32_t klass = cmpbepp_storage_class(parser, symbol);
        if (klass < 0)
            continue;
        // Replaces only the bits under the mask and keeps the rest. From here on the symbol has
        // the category BUILTIN, even if the shader declared it, and extra_a tells which storage
        // class it has.
        symbol->qualifier_bits =
            (uint8_t)((symbol->qualifier_bits & ~CMPBEP_ESSL_SYMBOL_QUALIFIER_MASK) | CMPBEP_ESSL_CATEGORY_BUILTIN);
        symbol->extra_a = (uint32_t)klass;
        const uint32_t storage = cmpbep_essl_layout_storage(&symbol->layout);
        if (storage == CMPBEP_ESSL_STORAGE_UNIFORM_LIST)
            symbol->uniform_list = 1;
        // Marks vertex outputs as invariant under either spelling, so both `out vec2 uv;` and
        // `varying vec2 uv;` are covered. Inputs and uniforms are left alone.
        if (invariant_all && (storage == CMPBEP_ESSL_STORAGE_OUT || storage == CMPBEP_ESSL_STORAGE_VARYING))
            cmpbep_essl_layout_set(&symbol->layout, CMPBEP_ESSL_LAYOUT_INVARIANT, 1);
    }
}

/* ---- Translation unit ------------------------------------------------------------------- */

cmpbep_essl_node *cmpbep_essl_parse(cmpbep_essl_parser *parser)
{
    if (!cmpbep_essl_parser_build_token_table(parser))
        return nullptr;
    cmpbep_essl_node *unit = cmpbep_essl_node_new_translation_unit(parser->arena, parser->global_scope);
    cmpbep_pool arena;
    if (!unit || !cmpbep_pool_init(&arena, 0, cmpbep_pool_get_allocator(parser->arena))) {
        cmpbepp_oom(parser);
        return nullptr;
    }
    int ok = 1;
    while (cmpbep_essl_parser_peek(parser, nullptr) != CMPBEP_ESSL_TOK_EOF) {
        const uint32_t before = cmpbep_essl_node_child_count(unit);
        if (!cmpbep_essl_parse_external_declaration(parser, unit))
            break; /* no recovery at global scope */
        const uint32_t after = cmpbep_essl_node_child_count(unit);
        // A declaration may add no child, so the counts are compared to find the node it really
        // added. Otherwise an earlier function would be taken for the one just declared.
        cmpbep_essl_node *last = after > before ? cmpbep_essl_node_child(unit, after - 1) : nullptr;
        // The brace decides whether a body follows. A prototype such as `void f();` goes to the
        // other branch, which demands the semicolon.
        if (last && cmpbep_essl_node_kind(last) == CMPBEP_ESSL_NODE_FUNCTION_DEFINITION &&
            cmpbep_essl_parser_peek(parser, nullptr) == CMPBEP_ESSL_TOK_LBRACE) {
            if (!cmpbepp_function_body(parser, &arena, last))
                break;
        } else if (!cmpbep_essl_parser_expect(parser, CMPBEP_ESSL_TOK_SEMICOLON)) {
            break;
        }
        // Frames and switch records are not needed once a body is done, so the pool is reused. Its
        // size then follows the largest function rather than the whole shader.
        if (!cmpbep_pool_reset(&arena)) {
            ok = cmpbepp_oom(parser);
            break;
        }
    }
    cmpbep_pool_free_all(&arena);
    // Memory failures inside a declaration leave the loop through a plain break with `ok` still 1,
    // so the allocator flag has to be tested too.
    if (!ok || cmpbepp_out_of_memory(parser))
        return nullptr;
    // Also reached after a syntax error ended the loop, so the layout checks can add reports about
    // qualifiers that the parser never got to.
    cmpbepp_shader_layout_defaults(parser);
    cmpbepp_classify_globals(parser);
    unit->source_offset = parser->position;
    unit->source_word2 = parser->line;
    unit->source_word3 = parser->column;
    return unit;
}
