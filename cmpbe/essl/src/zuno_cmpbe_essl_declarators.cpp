/* Declarators: array dimensions, the declared names of a variable
 * declaration with their initialisers, the redeclaration of the built-ins
 * a shader may redeclare, the pending atomic-counter offsets, and the
 * declaration form of a condition. */
#include <string.h>

#include "cmpbe/essl/src/zuno_cmpbe_essl_parse.h"

// Records that memory ran out and gives null. The return type is a node pointer so that node
// parsers can return the call directly; the array parser casts the same null to its own type.
static cmpbep_essl_node *cmpbepp_oom(cmpbep_essl_parser *parser)
{
    cmpbep_log_set_out_of_memory(parser->log);
    return nullptr;
}

// Compares the lengths first, so memcmp stays inside the token's text and a longer name with the
// same start does not match: "gl_FragCoordX" is not "gl_FragCoord".
static int cmpbepp_is(const cmpbep_essl_token_value &text, const char *name)
{
    return strlen(name) == text.length && memcmp(name, text.text, text.length) == 0;
}

/* One `[size]` group as read, newest first. */
struct cmpbepp_dimension {
    // Links to the group read before this one, so a walk from the newest record meets the groups
    // from right to left.
    cmpbepp_dimension *next;
    cmpbep_essl_node *size; /* null: unsized */
};

// Reads one or more bracket groups and wraps the element type in one unresolved array per group.
// The caller must already have seen the opening bracket, as the first token is consumed without a
// test. Null means that a size or bracket did not parse, the nesting limit was passed or memory
// ran out.
cmpbep_essl_type *cmpbep_essl_parse_array_dimensions(cmpbep_essl_parser *parser, cmpbep_essl_type *element)
{
    cmpbepp_dimension *last = nullptr;
    // Counting starts from the nesting the element already has, so an array of an array type is
    // held to the same limit as one written with all its brackets together. An element of nesting
    // 1 followed by [2][3] reaches 3.
    uint32_t levels = element->nesting;
    do {
        cmpbep_essl_parser_consume(parser); /* [ */
        // Tested before the size is parsed, so a long run of brackets stops at the limit instead
        // of building records for groups that will be refused.
        if (++levels > CMPBEP_ESSL_NESTING_LIMIT) {
            cmpbep_essl_parser_report_nesting(parser);
            return nullptr;
        }
        // Stays null for [], which is how an unsized dimension is told from a sized one further
        // on.
        cmpbep_essl_node *size = nullptr;
        if (cmpbep_essl_parser_peek(parser, nullptr) != CMPBEP_ESSL_TOK_RBRACKET &&
            !(size = cmpbep_essl_parse_expression(parser, CMPBEP_ESSL_EXPR_PLAIN, CMPBEP_ESSL_TOK_RBRACKET)))
            return nullptr;
        if (!cmpbep_essl_parser_expect(parser, CMPBEP_ESSL_TOK_RBRACKET))
            return nullptr;
        // The record is scratch: it is needed just until the wrapping loop below has run, so it
        // comes from the private arena.
        cmpbepp_dimension *d =
            static_cast<cmpbepp_dimension *>(cmpbep_pool_alloc(parser->private_arena, sizeof(cmpbepp_dimension)));
        if (!d)
            return reinterpret_cast<cmpbep_essl_type *>(cmpbepp_oom(parser));
        *d = {last, size};
        last = d;
    } while (cmpbep_essl_parser_peek(parser, nullptr) == CMPBEP_ESSL_TOK_LBRACKET);

    /* [2][3] is an array of 2 arrays of 3: the last group is innermost. */
    cmpbep_essl_type *type = element;
    // Works from the newest group outwards. For float with [2][3] the first pass gives float[3]
    // and the second an array of 2 of those.
    for (const cmpbepp_dimension *d = last; d; d = d->next) {
        // Taken from the inner type before the variable is overwritten with the new array, which
        // then carries one level more than what it wraps.
        const uint32_t nesting = type->nesting + 1;
        type = cmpbep_essl_type_unresolved_array(parser->private_arena, type, d->size);
        if (!type)
            return reinterpret_cast<cmpbep_essl_type *>(cmpbepp_oom(parser));
        type->nesting = nesting;
    }
    return type;
}

/* A new variable symbol of the declaration, declared in the current scope
 * unless its name is one the parser made up. */
static cmpbep_essl_symbol *cmpbepp_declare(cmpbep_essl_parser *parser, const cmpbep_essl_token_value &name,
                                           cmpbep_essl_type *type, const cmpbep_essl_layout *layout,
                                           cmpbep_essl_node *initializer)
{
    cmpbep_essl_symbol *symbol =
        cmpbep_essl_symbol_new(parser->arena, name.text, (int32_t)name.length, type, layout,
                               CMPBEP_ESSL_CATEGORY_VARIABLE, 0, 0, (int32_t)parser->position);
    if (!symbol)
        return nullptr;
    // The symbol keeps the initialiser as its body, besides the declaration node that the callers
    // build from the same expression.
    symbol->body = initializer;
    // A made-up name skips the insertion and still yields a symbol. For other names a failed
    // insertion returns null, which the callers treat as memory having run out, so a clash in the
    // current scope has to be ruled out before the call.
    if (!cmpbep_essl_name_is_internal(symbol) &&
        !cmpbep_symtab_insert(parser->scope, name.text, (int32_t)name.length, symbol))
        return nullptr;
    return symbol;
}

/* Appends a declaration node of the symbol at the current position. */
static int cmpbepp_append_declaration(cmpbep_essl_parser *parser, cmpbep_essl_node *list, cmpbep_essl_symbol *symbol,
                                      cmpbep_essl_node *initializer)
{
    // The node comes from the private arena, unlike the symbol it refers to, which was made in the
    // parser's main arena.
    cmpbep_essl_node *node = cmpbep_essl_node_new_declaration(parser->private_arena, symbol, initializer);
    if (!node) {
        cmpbep_log_set_out_of_memory(parser->log);
        return 0;
    }
    cmpbep_essl_parser_stamp(parser, node);
    return cmpbep_essl_node_append_child(parser->log, list, node, parser->private_arena);
}

// Creates the symbol and then appends its declaration node to the list. It makes no check for an
// existing name itself; cmpbepp_declarator does that before calling.
int cmpbep_essl_parser_declare_variable(cmpbep_essl_parser *parser, cmpbep_essl_node *list,
                                        const cmpbep_essl_token_value &name, cmpbep_essl_type *type,
                                        const cmpbep_essl_layout *layout, cmpbep_essl_node *initializer,
                                        cmpbep_essl_symbol **out)
{
    cmpbep_essl_symbol *symbol = cmpbepp_declare(parser, name, type, layout, initializer);
    if (!symbol) {
        cmpbep_log_set_out_of_memory(parser->log);
        return 0;
    }
    // Filled before the node is appended, so the caller can hold a symbol even when the result is
    // 0.
    if (out)
        *out = symbol;
    return cmpbepp_append_declaration(parser, list, symbol, initializer);
}

/* The fragment-shader built-ins that a declaration at global scope may
 * redeclare with a new precision, and their extensions. */
static uint32_t cmpbepp_fetch_builtin(const cmpbep_essl_parser *parser, const cmpbep_essl_token_value &name)
{
    // Outside the fragment stage these names get no special treatment and fall through to the
    // ordinary declaration rules.
    if (parser->stage->kind != CMPBEP_STAGE_FRAGMENT)
        return 0;
    uint32_t extension = 0;
    if (cmpbepp_is(name, "gl_LastFragColorQXR"))
        extension = CMPBEP_ESSL_EXT_QXR_shader_framebuffer_fetch;
    else if (cmpbepp_is(name, "gl_LastFragDepthQXR") || cmpbepp_is(name, "gl_LastFragStencilQXR"))
        extension = CMPBEP_ESSL_EXT_QXR_shader_framebuffer_fetch_depth_stencil;
    // Yields 0 when the extension is not usable, so the caller handles the name like any other
    // one.
    return extension && cmpbep_essl_extension_usable(parser->lang, extension) ? extension : 0;
}

/* Qualifier groups a redeclaration must keep: all but precision. */
#define CMPBEPP_REDECLARE_GROUPS 0x3ff7u

/* One declared name; 1 to go on with the next, 0 after a report that ends
 * the declaration. */
static int cmpbepp_declarator(cmpbep_essl_parser *parser, cmpbep_essl_type *type, const cmpbep_essl_layout *layout,
                              const cmpbep_essl_token_value &name, cmpbep_essl_node *list, int *first_atomic)
{
    const uint32_t version = parser->lang->version;
    cmpbep_essl_node *initializer = nullptr;
    // Taken before the dimensions are parsed, because that consumes the brackets and the
    // initialiser test below still has to know about them.
    const int bracketed = cmpbep_essl_parser_peek(parser, nullptr) == CMPBEP_ESSL_TOK_LBRACKET;
    // The type parameter is this call's own copy of the pointer. In "float a[2], b" the array
    // wraps a's type, while b starts again from plain float.
    if (bracketed && !(type = cmpbep_essl_parse_array_dimensions(parser, type)))
        return 0;
    /* Arrays take initialisers from 300 es on. */
    if ((version >= CMPBEP_ESSL_VERSION_300 || !bracketed) &&
        cmpbep_essl_parser_peek(parser, nullptr) == CMPBEP_ESSL_TOK_ASSIGN) {
        cmpbep_essl_parser_consume(parser);
        // Parsed before the name is declared, so in "int x = x" the new x is not yet in the scope,
        // whereas in "int x = 1, y = x" the first x already is.
        if (!(initializer = cmpbep_essl_parse_expression(parser, CMPBEP_ESSL_EXPR_INITIALIZER, CMPBEP_ESSL_TOK_COMMA)))
            return 0;
    }

    if (cmpbepp_fetch_builtin(parser, name)) {
        // Reported, but the result is 1, so the remaining names of the declaration are still
        // parsed and checked.
        if (parser->scope != parser->global_scope) {
            cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_S0024, parser->position,
                              "Symbol '%.*s' redeclared outside of the global scope\n", (int)name.length, name.text);
            return 1;
        }
        // The built-in is looked up in the global scope itself, and the redeclaration reuses that
        // symbol rather than making a second one.
        cmpbep_essl_symbol *builtin = static_cast<cmpbep_essl_symbol *>(
            cmpbep_symtab_lookup_local(parser->global_scope, name.text, (int32_t)name.length));
        // The type must match and so must the qualifier groups in the mask. 0x3ff7 has bit 3 clear
        // among its low 14 bits, and that group may differ.
        if (builtin && cmpbep_essl_type_equal(type, builtin->type, CMPBEP_ESSL_TYPE_EQ_SIGNEDNESS) &&
            cmpbep_essl_layout_equal(layout, &builtin->layout, CMPBEPP_REDECLARE_GROUPS)) {
            // The whole layout is replaced, which is harmless for the groups just found equal and
            // is what brings in the new precision.
            builtin->layout = *layout;
            return cmpbepp_append_declaration(parser, list, builtin, initializer);
        }
        cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_S0022, parser->position, "Symbol '%.*s' redeclared\n",
                          (int)name.length, name.text);
        return 1;
    }

    // Looks in the current scope alone, so a name declared in an outer scope can be hidden by an
    // inner declaration.
    cmpbep_essl_symbol *existing = static_cast<cmpbep_essl_symbol *>(
        cmpbep_symtab_lookup_local(parser->scope, name.text, (int32_t)name.length));
    if (!existing) {
        // A clash with a named constant is reported but the variable is declared all the same, so
        // later uses of the name find a symbol and parsing goes on.
        if (cmpbep_strdict_contains(&parser->lang->constants, name.text, (int32_t)name.length))
            cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_S0022, parser->position, "Symbol '%.*s' redeclared\n",
                              (int)name.length, name.text);
        // A copy, because the layout is shared by all names of the declaration and the offset set
        // below belongs to this one alone.
        cmpbep_essl_layout own = *layout;
        // The binding is the index into atomic_offsets, so a binding of 8 or more leaves the table
        // alone and keeps the offset as written.
        if (cmpbep_essl_type_innermost_kind(type) == CMPBEP_ESSL_KIND_ATOMIC_UINT && layout->binding < 8) {
            /* The first counter of the declaration takes the binding's
             * pending offset when it names none; the later ones have none. */
            int32_t &pending = parser->atomic_offsets[layout->binding];
            // Here -1 stands for no offset. With 4 pending, "a, b" without an offset of their own
            // gives a the 4 and b -1. If the declaration names offset 12, a keeps 12 and b still
            // gets -1, since the shared layout would otherwise hand 12 to both.
            if (!*first_atomic)
                own.offset = -1;
            else if (own.offset == -1)
                own.offset = pending;
            // The pending offset is used up even when the counter named its own, so the next
            // declaration with this binding does not take it again.
            pending = -1;
            *first_atomic = 0;
        }
        return cmpbep_essl_parser_declare_variable(parser, list, name, type, &own, initializer, nullptr);
    }

    /* gl_FragCoord and gl_FragDepth may be redeclared once with shader io
     * blocks; the redeclaration makes no node. */
    if (parser->stage->kind == CMPBEP_STAGE_FRAGMENT &&
        cmpbep_essl_extension_usable(parser->lang, CMPBEP_ESSL_EXT_OES_shader_io_blocks) &&
        (cmpbepp_is(name, "gl_FragCoord") || cmpbepp_is(name, "gl_FragDepth")) &&
        cmpbep_essl_type_equal(type, existing->type, CMPBEP_ESSL_TYPE_EQ_SIGNEDNESS) &&
        cmpbep_essl_layout_equal(layout, &existing->layout, CMPBEPP_REDECLARE_GROUPS)) {
        // The flag is set on the first accepted redeclaration. It is tested after the type and
        // layout, so a mismatching second one gets the plain message below instead.
        if (existing->kind_bits & CMPBEP_ESSL_SYMBOL_REDECLARED) {
            cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_S0022, parser->position,
                              "Symbol '%.*s' redeclared more than once\n", (int)name.length, name.text);
            return 1;
        }
        existing->layout = *layout;
        existing->kind_bits |= CMPBEP_ESSL_SYMBOL_REDECLARED;
        return 1;
    }
    cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_S0022, parser->position, "Symbol '%.*s' redeclared\n",
                      (int)name.length, name.text);
    return 1;
}

// Parses the rest of a declaration from just after its first name, which the caller has already
// read and passes in. The declaration nodes go onto the given list, or onto a new block when that
// is null. Null is returned when a declarator ends the declaration, a comma has no identifier
// after it or memory runs out.
cmpbep_essl_node *cmpbep_essl_parse_declarators(cmpbep_essl_parser *parser, cmpbep_essl_type *type,
                                                const cmpbep_essl_layout *layout, const cmpbep_essl_token_value *name,
                                                cmpbep_essl_node *list)
{
    if (!list && !(list = cmpbep_essl_node_new_block(parser->private_arena)))
        return cmpbepp_oom(parser);
    const int block = cmpbep_essl_type_innermost_kind(type) == CMPBEP_ESSL_KIND_INTERFACE_BLOCK;
    // Shared by all names of this declaration, so that just the first atomic counter in it can
    // take the pending offset.
    int first_atomic = 1;
    cmpbep_essl_token_value current = *name;
    for (;;) {
        if (!cmpbepp_declarator(parser, type, layout, current, list, &first_atomic))
            return nullptr;
        // An interface block declares a single name, so the loop ends after one round even if a
        // comma follows; the comma then stays for the caller.
        if (block || cmpbep_essl_parser_peek(parser, nullptr) != CMPBEP_ESSL_TOK_COMMA)
            return list;
        cmpbep_essl_parser_consume(parser);
        // The peek fills in the name's text before expect consumes the token.
        cmpbep_essl_parser_peek(parser, &current);
        if (!cmpbep_essl_parser_expect(parser, CMPBEP_ESSL_TOK_IDENTIFIER))
            return nullptr;
    }
}

// Parses what stands between the parentheses of a condition: either an expression or the form
// "type name = value". The result is the expression or a declaration node, or null on failure. The
// closing parenthesis is left to the caller.
cmpbep_essl_node *cmpbep_essl_parse_condition(cmpbep_essl_parser *parser)
{
    cmpbep_essl_token_value text;
    const uint32_t kind = cmpbep_essl_parser_peek(parser, &text);
    // A reserved word is reported and skipped, and the rest is parsed as an expression, so errors
    // further on can still be found.
    if (cmpbep_essl_token_is_reserved(parser->pp->lexer, kind)) {
        cmpbep_essl_parser_consume(parser);
        cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0003, parser->position, "Keyword '%.*s' is reserved\n",
                          (int)text.length, text.text);
        return cmpbep_essl_parse_expression(parser, CMPBEP_ESSL_EXPR_PLAIN, CMPBEP_ESSL_TOK_RPAREN);
    }
    // A leading type does not yet mean a declaration: "bool(x)" and "float[2](a, b)" are
    // constructor calls. Both are ruled out by looking ahead, before any token is consumed.
    if (!cmpbep_essl_parser_at_type(parser) ||
        cmpbep_essl_parser_peek_second(parser, nullptr) == CMPBEP_ESSL_TOK_LPAREN ||
        cmpbep_essl_parser_at_array_constructor(parser))
        return cmpbep_essl_parse_expression(parser, CMPBEP_ESSL_EXPR_PLAIN, CMPBEP_ESSL_TOK_RPAREN);

    cmpbep_essl_layout layout;
    cmpbep_essl_layout_init(&layout);
    cmpbep_essl_type *type = cmpbep_essl_parse_qualifiers(parser, CMPBEP_ESSL_DECL_VARIABLE, &layout);
    if (!type)
        return nullptr;
    cmpbep_essl_token_value name;
    cmpbep_essl_parser_peek(parser, &name);
    // The "=" is required here, as a variable without a value would leave the condition nothing to
    // test.
    if (!cmpbep_essl_parser_expect(parser, CMPBEP_ESSL_TOK_IDENTIFIER) ||
        !cmpbep_essl_parser_expect(parser, CMPBEP_ESSL_TOK_ASSIGN))
        return nullptr;
    cmpbep_essl_node *initializer =
        cmpbep_essl_parse_expression(parser, CMPBEP_ESSL_EXPR_INITIALIZER, CMPBEP_ESSL_TOK_RPAREN);
    if (!initializer)
        return nullptr;
    // Looked up after the initialiser has been parsed and before the symbol is made, because
    // cmpbepp_declare would take a clash in the scope for a failed allocation.
    if (cmpbep_symtab_lookup_local(parser->scope, name.text, (int32_t)name.length)) {
        cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_S0024, parser->position, "Symbol '%.*s' redeclared\n",
                          (int)name.length, name.text);
        return nullptr;
    }
    cmpbep_essl_symbol *symbol = cmpbepp_declare(parser, name, type, &layout, initializer);
    // A null symbol and a null node both end up in the one out-of-memory return below.
    cmpbep_essl_node *node = symbol ? cmpbep_essl_node_new_declaration(parser->private_arena, symbol, initializer)
                                    : nullptr;
    if (!node)
        return cmpbepp_oom(parser);
    cmpbep_essl_parser_stamp(parser, node);
    return node;
}
