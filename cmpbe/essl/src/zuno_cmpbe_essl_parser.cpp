/* The parser's shared state: setting it up, the token table every
 * sub-parser classifies tokens with, token access through two lookahead
 * slots, the predicates that decide what a statement starts with, the
 * type-specifier readers, the name rules and the recovery after an error.
 *
 * Tokens are read only through peek, peek-second and consume, so a
 * sub-parser that fails leaves the rest of the statement to
 * cmpbep_essl_parser_skip_statement. */
#include <string.h>

#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"

/* Identifiers from 300 es on may have at most this many characters. */
#define CMPBEPP_IDENTIFIER_LIMIT 1024u

// Marks the log out of memory and hands back 0, so an allocating function can return the result of
// this call directly as its own failure value.
static int cmpbepp_parser_oom(cmpbep_essl_parser *parser)
{
    cmpbep_log_set_out_of_memory(parser->log);
    return 0;
}

// A slot is empty when its kind is CMPBEP_ESSL_TOK_NONE. The readers test the kind alone, so the
// text here is just filler.
static const cmpbep_essl_lookahead cmpbepp_empty_slot = {CMPBEP_ESSL_TOK_NONE, {"$$", 2}};

// Has to run before cmpbep_essl_parser_build_token_table, which reads the arena and language
// version stored here, and whose table pointer the memset below would wipe. Besides the parser it
// writes to two objects of the caller: it resets four counts of the shader layout and stores the
// global scope in the language context. On 0 the parser is partly set up and must not be used.
int cmpbep_essl_parser_init(cmpbep_essl_parser *parser, cmpbep_pool *arena, cmpbep_pool *private_arena,
                            cmpbep_essl_pp *pp, cmpbep_log *log, cmpbep_essl_type_cache *types,
                            cmpbep_shader_desc *stage, cmpbep_essl_lang_context *lang,
                            cmpbep_essl_shader_layout *layout)
{
    // Clearing also zeroes `started`, which makes the first token read pick up the preprocessor's
    // output.
    memset(parser, 0, sizeof(*parser));
    parser->arena = arena;
    parser->private_arena = private_arena;
    parser->pp = pp;
    parser->log = log;
    parser->types = types;
    parser->stage = stage;
    parser->lang = lang;
    parser->layout = layout;
    // Must follow the memset, because an empty slot is recognised by its kind and not by being all
    // zero bytes.
    parser->slots[0] = parser->slots[1] = cmpbepp_empty_slot;
    // Stands for no position yet. The first token fetched replaces it with a real offset.
    parser->position = UINT32_MAX;
    parser->global_scope =
        static_cast<cmpbep_symtab_scope *>(cmpbep_pool_alloc(private_arena, sizeof(cmpbep_symtab_scope)));
    if (!parser->global_scope || !cmpbep_symtab_init(parser->global_scope, private_arena))
        return cmpbepp_parser_oom(parser);
    parser->scope = parser->global_scope;
    // The loop variable is a reference to the array element, so each new dictionary is stored in
    // the parser itself.
    for (cmpbep_strdict *&names : parser->block_names)
        if (!(names = cmpbep_strdict_new(private_arena)))
            return cmpbepp_parser_oom(parser);
    // The four counts do not start alike: two begin at 0 and two at CMPBEP_ESSL_UNSET_COUNT. Code
    // that asks whether a value has been given must compare with the right start value.
    layout->vertices = 0;
    layout->invocations = CMPBEP_ESSL_UNSET_COUNT;
    layout->max_vertices = CMPBEP_ESSL_UNSET_COUNT;
    layout->num_views = 0;
    // The same scope object is shared, not copied, so symbols added through the parser are visible
    // through the language context too.
    lang->global_scope = parser->global_scope;
    return 1;
}

/* ---- Token table -------------------------------------------------------------------- */

struct cmpbepp_token_table {
    // Indexed directly by token kind, so a lookup is a single array access and needs a kind below
    // CMPBEP_ESSL_TOKEN_COUNT.
    cmpbep_essl_token_info rows[CMPBEP_ESSL_TOKEN_COUNT];
    constexpr cmpbepp_token_table() : rows()
    {
        // Fills every row first, so a token that the included list does not name is still
        // classified: category OTHER, no role, value -1.
        for (cmpbep_essl_token_info &r : rows)
            r = {CMPBEP_ESSL_TOKCAT_OTHER, CMPBEP_ESSL_ROLE_NONE, 0, 0, 0, 0, -1};
// The macro's argument order differs from the field order of a row: `value` is the fourth argument
// but the last field. Swapping small integers here would still compile, so compare both orders
// when a column is added.
#define CMPBEP_ESSL_TOKEN_INFO(token, category, role, value, kind, uns, size, columns)                           \
    rows[CMPBEP_ESSL_TOK_##token] = {CMPBEP_ESSL_TOKCAT_##category, (int8_t)(role), CMPBEP_ESSL_KIND_##kind, uns,  \
                                     size, columns, value};
#include "cmpbe/essl/src/zuno_cmpbe_essl_token_info.def"
#undef CMPBEP_ESSL_TOKEN_INFO
    }
};
// The constant master table. Parsers work on copies because some rows depend on the language
// version.
static constexpr cmpbepp_token_table cmpbepp_token_rows;

// Gives the parser its own copy of the table to adapt. It must succeed before anything classifies
// a token, since the predicates and type readers below index parser->token_table without testing
// it for null.
int cmpbep_essl_parser_build_token_table(cmpbep_essl_parser *parser)
{
    cmpbep_essl_token_info *table = static_cast<cmpbep_essl_token_info *>(
        cmpbep_pool_alloc(parser->private_arena, sizeof(cmpbepp_token_rows.rows)));
    if (!table)
        return cmpbepp_parser_oom(parser);
    memcpy(table, cmpbepp_token_rows.rows, sizeof(cmpbepp_token_rows.rows));
    /* From 300 es on attribute and varying are no storage qualifiers. */
    if (parser->lang->version > CMPBEP_ESSL_VERSION_100) {
        // Only the value changes, the category stays. cmpbepp_starts_type therefore treats these
        // two tokens as before, and a caller of cmpbep_essl_parse_qualifier_keyword recognises
        // them by the -1 it gets.
        table[CMPBEP_ESSL_TOK_ATTRIBUTE].value = -1;
        table[CMPBEP_ESSL_TOK_VARYING].value = -1;
    }
    parser->token_table = table;
    return 1;
}

/* ---- Token access --------------------------------------------------------------------- */

uint32_t cmpbep_essl_parser_next_token(cmpbep_essl_parser *parser, cmpbep_essl_token_value *text)
{
    // The start of the token list is fetched at the first read and not in cmpbep_essl_parser_init,
    // so the preprocessor's output has to be in place by then, but not earlier.
    if (!parser->started) {
        parser->cursor = parser->pp->output;
        parser->started = 1;
    }
    const cmpbep_essl_token *t = parser->cursor;
    // Covers an empty list and one that ends without an end-of-input token. The position is left
    // where it was, so a later report still points at the last real token.
    if (!t) {
        if (text)
            *text = {"", 0};
        return CMPBEP_ESSL_TOK_EOF;
    }
    if (t->kind != CMPBEP_ESSL_TOK_EOF)
        parser->cursor = t->next; /* the end of the input is read again and again */
    // This is the position of the token fetched last, which may be ahead of the token the parser
    // is working on. With tokens A and B both in the slots, reports are placed at B.
    parser->position = t->offset;
    parser->line = t->line;
    parser->column = t->column;
    if (text)
        *text = t->value;
    // A name of 1024 characters passes and one of 1025 is reported, yet the token is still
    // returned and parsing goes on. Because the slots keep fetched tokens, peeking at the same
    // name again does not repeat the report.
    if (t->kind == CMPBEP_ESSL_TOK_IDENTIFIER && parser->lang->version >= CMPBEP_ESSL_VERSION_300 &&
        t->value.length > CMPBEPP_IDENTIFIER_LIMIT)
        cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0004, parser->position,
                          "Identifier name '%.*s' is too long (%d characters, allowed %d in %s) \n",
                          (int)t->value.length, t->value.text, (int)t->value.length, (int)CMPBEPP_IDENTIFIER_LIMIT,
                          cmpbep_essl_version_name(parser->lang->version));
    return t->kind;
}

// The slot must be empty, otherwise the token it holds is overwritten and lost.
static void cmpbepp_fill(cmpbep_essl_parser *parser, cmpbep_essl_lookahead *slot)
{
    slot->kind = cmpbep_essl_parser_next_token(parser, &slot->text);
}

static uint32_t cmpbepp_give(const cmpbep_essl_lookahead *slot, cmpbep_essl_token_value *text)
{
    if (text)
        *text = slot->text;
    return slot->kind;
}

// Slot 0, when full, holds the older token and so comes first. A single token of lookahead sits in
// slot 1, which is why that is the slot filled here.
uint32_t cmpbep_essl_parser_peek(cmpbep_essl_parser *parser, cmpbep_essl_token_value *text)
{
    if (parser->slots[0].kind != CMPBEP_ESSL_TOK_NONE)
        return cmpbepp_give(&parser->slots[0], text);
    if (parser->slots[1].kind == CMPBEP_ESSL_TOK_NONE)
        cmpbepp_fill(parser, &parser->slots[1]);
    return cmpbepp_give(&parser->slots[1], text);
}

// Starting with both slots empty and input A B, slot 1 takes A, A moves to slot 0, and slot 1
// takes B, which is returned. If A had been peeked before, only the move and the second read
// happen. When A is the end of the input, the second token is the end of the input again.
uint32_t cmpbep_essl_parser_peek_second(cmpbep_essl_parser *parser, cmpbep_essl_token_value *text)
{
    if (parser->slots[1].kind == CMPBEP_ESSL_TOK_NONE)
        cmpbepp_fill(parser, &parser->slots[1]);
    if (parser->slots[0].kind == CMPBEP_ESSL_TOK_NONE) {
        parser->slots[0] = parser->slots[1];
        cmpbepp_fill(parser, &parser->slots[1]);
    }
    return cmpbepp_give(&parser->slots[1], text);
}

// Slot 0 is emptied before slot 1 to keep the tokens in source order. Dropping a token from a slot
// leaves parser->position alone; it changes only in the last branch, where a token is read and
// discarded unseen.
void cmpbep_essl_parser_consume(cmpbep_essl_parser *parser)
{
    if (parser->slots[0].kind != CMPBEP_ESSL_TOK_NONE)
        parser->slots[0] = cmpbepp_empty_slot;
    else if (parser->slots[1].kind != CMPBEP_ESSL_TOK_NONE)
        parser->slots[1] = cmpbepp_empty_slot;
    else
        cmpbep_essl_parser_next_token(parser, nullptr);
}

// The token is consumed whether or not it matches, so after a 0 the caller will not find it again.
// It is peeked first because consuming does not return a kind.
int cmpbep_essl_parser_expect(cmpbep_essl_parser *parser, uint32_t kind)
{
    const uint32_t found = cmpbep_essl_parser_peek(parser, nullptr);
    cmpbep_essl_parser_consume(parser);
    if (found == kind)
        return 1;
    cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0001, parser->position, "Expected token '%s', found '%s'\n",
                      cmpbep_essl_token_name(kind), cmpbep_essl_token_name(found));
    return 0;
}

// Works like cmpbep_essl_parser_expect but does not say which of the two kinds was found. A caller
// that needs to know has to peek beforehand.
int cmpbep_essl_parser_expect_either(cmpbep_essl_parser *parser, uint32_t first, uint32_t second)
{
    const uint32_t found = cmpbep_essl_parser_peek(parser, nullptr);
    cmpbep_essl_parser_consume(parser);
    if (found == first || found == second)
        return 1;
    cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0001, parser->position, "Expected token '%s', or '%s' found '%s'\n",
                      cmpbep_essl_token_name(first), cmpbep_essl_token_name(second), cmpbep_essl_token_name(found));
    return 0;
}

/* ---- Classification -------------------------------------------------------------------- */

int cmpbep_essl_parser_keyword_reserved(const cmpbep_essl_parser *parser, uint32_t kind)
{
    // This test is wider than the one in cmpbepp_refuse_reserved, since it also counts `precise`
    // as reserved while its extension is not usable. Like the other predicates without side
    // effects, it neither consumes nor reports.
    if (cmpbep_essl_token_is_reserved(parser->pp->lexer, kind))
        return 1;
    /* The other extension words are refused by the rule that reads them. */
    return kind == CMPBEP_ESSL_TOK_PRECISE &&
           !cmpbep_essl_extension_usable(parser->lang, cmpbep_essl_token_extension(parser->pp->lexer, kind));
}

// `text` must be the caller's own copy and not a reference into a lookahead slot, because
// consuming resets the slot before the text is printed.
static void cmpbepp_take_reserved(cmpbep_essl_parser *parser, const cmpbep_essl_token_value &text)
{
    cmpbep_essl_parser_consume(parser);
    cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0003, parser->position, "Keyword '%.*s' is reserved\n",
                      (int)text.length, text.text);
}

/* A reserved keyword is consumed and reported: 1 when `kind` was one. */
static int cmpbepp_refuse_reserved(cmpbep_essl_parser *parser, uint32_t kind, const cmpbep_essl_token_value &text)
{
    if (!cmpbep_essl_token_is_reserved(parser->pp->lexer, kind))
        return 0;
    cmpbepp_take_reserved(parser, text);
    return 1;
}

// The caller must already know that the next token is a qualifier. Other kinds are not refused
// here and would yield whatever value their row holds, -1 by default. On 0 the reserved keyword
// has been consumed and reported, and *value is not written.
int cmpbep_essl_parse_qualifier_keyword(cmpbep_essl_parser *parser, int32_t *value)
{
    cmpbep_essl_token_value text;
    const uint32_t kind = cmpbep_essl_parser_peek(parser, &text);
    if (cmpbep_essl_parser_keyword_reserved(parser, kind)) {
        cmpbepp_take_reserved(parser, text);
        return 0;
    }
    cmpbep_essl_extension_notice(parser->lang, "Extension '%s' used, qualifier '%s' referred\n",
                                 cmpbep_essl_token_extension(parser->pp->lexer, kind), text.text, nullptr,
                                 parser->position);
    *value = parser->token_table[kind].value;
    cmpbep_essl_parser_consume(parser);
    return 1;
}

static int cmpbepp_in(uint32_t kind, std::initializer_list<uint32_t> kinds)
{
    for (uint32_t k : kinds)
        if (k == kind)
            return 1;
    return 0;
}

/* The symbol of a struct type name visible from the current scope, or null. */
static cmpbep_essl_symbol *cmpbepp_struct_name(const cmpbep_essl_parser *parser, const cmpbep_essl_token_value &text)
{
    // The single symbol found decides the answer. If the name currently means a variable or
    // function, the result is null and no struct of that name is searched for further out, so the
    // name reads as an expression.
    cmpbep_essl_symbol *symbol =
        static_cast<cmpbep_essl_symbol *>(cmpbep_symtab_lookup(parser->scope, text.text, (int32_t)text.length));
    if (!symbol || cmpbep_essl_symbol_kind(symbol) != CMPBEP_ESSL_SYMBOL_TYPE_NAME || !symbol->type ||
        symbol->type->kind != CMPBEP_ESSL_KIND_STRUCT)
        return nullptr;
    return symbol;
}

/* Whether a token starts a type: a type keyword, an interpolation,
 * auxiliary, storage or precision qualifier, `struct`, or a struct name. */
static int cmpbepp_starts_type(const cmpbep_essl_parser *parser, uint32_t kind, const cmpbep_essl_token_value &text)
{
    // The answer for an identifier depends on parser->scope at the time of the call, so the same
    // name can start a type in one scope and not in another.
    switch (parser->token_table[kind].category) {
    case CMPBEP_ESSL_TOKCAT_TYPE:
    case CMPBEP_ESSL_TOKCAT_INTERPOLATION:
    case CMPBEP_ESSL_TOKCAT_AUXILIARY:
    case CMPBEP_ESSL_TOKCAT_STORAGE:
    case CMPBEP_ESSL_TOKCAT_PRECISION:
        return 1;
    default:
        return kind == CMPBEP_ESSL_TOK_STRUCT ||
               (kind == CMPBEP_ESSL_TOK_IDENTIFIER && cmpbepp_struct_name(parser, text) != nullptr);
    }
}

// These words open a declaration statement without naming a type, so
// cmpbep_essl_parser_at_declaration has to test for them separately.
static int cmpbepp_declaration_keyword(uint32_t kind)
{
    return cmpbepp_in(kind, {CMPBEP_ESSL_TOK_PRECISION, CMPBEP_ESSL_TOK_INVARIANT, CMPBEP_ESSL_TOK_PRECISE});
}

// Tells `float[2](1.0, 2.0)`, an expression, from `float[2] a`, a declaration. It does not check
// that the first token is a type, which the caller must have done. Nothing is consumed, but the
// second token may be fetched, which moves parser->position.
int cmpbep_essl_parser_at_array_constructor(cmpbep_essl_parser *parser)
{
    /* 1.00 has no array constructors. */
    if (parser->lang->version < CMPBEP_ESSL_VERSION_300 ||
        cmpbep_essl_parser_peek_second(parser, nullptr) != CMPBEP_ESSL_TOK_LBRACKET)
        return 0;
    /* Both lookahead slots are full: the cursor is the token after the
     * first `[`. The sizes hold no braces or semicolons, so the look
     * ends within the statement. */
    uint32_t depth = 1;
    // Walks the token list without moving the cursor. For `float[2](` the slots hold `float` and
    // `[`, so depth starts at 1; `]` brings it to 0 and the `(` after it gives 1. In
    // `float[2][3](` the second `[` raises the depth again and the walk continues.
    for (const cmpbep_essl_token *t = parser->cursor; t && t->kind != CMPBEP_ESSL_TOK_EOF; t = t->next) {
        // Has to come before the counting below: at depth 0 a further `[` opens another dimension,
        // and any other token settles the answer.
        if (!depth && t->kind != CMPBEP_ESSL_TOK_LBRACKET)
            return t->kind == CMPBEP_ESSL_TOK_LPAREN;
        if (t->kind == CMPBEP_ESSL_TOK_LBRACKET)
            depth++;
        else if (t->kind == CMPBEP_ESSL_TOK_RBRACKET)
            depth--;
        else if (t->kind == CMPBEP_ESSL_TOK_SEMICOLON || t->kind == CMPBEP_ESSL_TOK_LBRACE ||
                 t->kind == CMPBEP_ESSL_TOK_RBRACE)
            return 0;
    }
    return 0;
}

// A 0 can mean that a token is gone: a reserved keyword is consumed and reported here. Otherwise
// the next token stays unread.
int cmpbep_essl_parser_at_type(cmpbep_essl_parser *parser)
{
    cmpbep_essl_token_value text;
    const uint32_t kind = cmpbep_essl_parser_peek(parser, &text);
    if (cmpbepp_refuse_reserved(parser, kind, text))
        return 0;
    return cmpbepp_starts_type(parser, kind, text);
}

// A type followed by `(` or by array sizes and `(` is a constructor call, so `vec4(1.0);` gives 0
// and `vec4 v;` gives 1. As in cmpbep_essl_parser_at_type, a reserved keyword is consumed and
// reported.
int cmpbep_essl_parser_at_declaration(cmpbep_essl_parser *parser)
{
    cmpbep_essl_token_value text;
    const uint32_t kind = cmpbep_essl_parser_peek(parser, &text);
    // After a refused keyword the token behind it is judged by the declaration keywords alone. A
    // type name there gives 0.
    if (cmpbepp_refuse_reserved(parser, kind, text))
        return cmpbepp_declaration_keyword(cmpbep_essl_parser_peek(parser, nullptr));
    if (cmpbepp_starts_type(parser, kind, text))
        return (cmpbep_essl_parser_peek_second(parser, nullptr) != CMPBEP_ESSL_TOK_LPAREN &&
                !cmpbep_essl_parser_at_array_constructor(parser)) ||
               cmpbepp_declaration_keyword(kind);
    return cmpbepp_declaration_keyword(kind);
}

/* ---- Type specifiers ------------------------------------------------------------------- */

int cmpbep_essl_parse_type_specifier(cmpbep_essl_parser *parser, cmpbep_essl_type *type)
{
    // Fills in kind, vector size and signedness and leaves the other fields of `type` as the
    // caller set them. A result of 1 does not prove that a token was read: for a keyword whose
    // extension is not usable, both the token and `type` are left untouched.
    cmpbep_essl_token_value text;
    const uint32_t kind = cmpbep_essl_parser_peek(parser, &text);
    const cmpbep_essl_token_info &row = parser->token_table[kind];
    // Tested before the reserved check, so a word that is no type at all gets just this one
    // report.
    if (row.category != CMPBEP_ESSL_TOKCAT_TYPE) {
        cmpbep_essl_parser_consume(parser);
        cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0001, parser->position, "Typename expected, found '%.*s'\n",
                          (int)text.length, text.text);
        return 0;
    }
    if (cmpbepp_refuse_reserved(parser, kind, text))
        return 0;
    /* A keyword of an extension that is not usable is left for the
     * caller's next rule to refuse. */
    if (!cmpbep_essl_extension_usable(parser->lang, cmpbep_essl_token_extension(parser->pp->lexer, kind)))
        return 1;
    cmpbep_essl_parser_consume(parser);
    type->kind = row.kind;
    type->vector_size = row.vector_size;
    type->is_unsigned = row.is_unsigned;
    if (row.columns) {
        // The copy must be taken after the fields above are set and before the kind becomes
        // MATRIX, as it serves as the column vector. A row with vector size 3 and 2 columns gives
        // a matrix of count 2 whose element is a vector of size 3, while the matrix's own vector
        // size becomes 0.
        cmpbep_essl_type *column = cmpbep_essl_type_copy(parser->arena, type);
        if (!column)
            return cmpbepp_parser_oom(parser);
        type->kind = CMPBEP_ESSL_KIND_MATRIX;
        type->element = column;
        type->count = row.columns;
        type->vector_size = 0;
    }
    return 1;
}

// Makes `type` a separate struct type with the declared fields and its own member list, so that
// each member names `type` as its owner and the declared list is left alone. The fields are copied
// one by one; a field added to the type or member structure has to be added here if uses of the
// struct need it.
int cmpbep_essl_parse_struct_type_name(cmpbep_essl_parser *parser, cmpbep_essl_type *type)
{
    cmpbep_essl_token_value text;
    uint32_t kind = cmpbep_essl_parser_peek(parser, &text);
    if (cmpbepp_refuse_reserved(parser, kind, text))
        return 0; /* reported once: the keyword alone is consumed */
    if (!cmpbepp_starts_type(parser, kind, text)) {
        cmpbep_essl_parser_consume(parser);
        cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0001, parser->position, "Typename expected, found '%.*s'\n",
                          (int)text.length, text.text);
        return 0;
    }
    cmpbep_essl_parser_consume(parser);
    // cmpbepp_starts_type also lets through keywords such as `vec3`, which cannot be struct names.
    // They get a null symbol here and are refused, already consumed.
    cmpbep_essl_symbol *symbol = kind == CMPBEP_ESSL_TOK_IDENTIFIER ? cmpbepp_struct_name(parser, text) : nullptr;
    if (!symbol) {
        cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0001, parser->position, "Expected token '%s', found '%s'\n",
                          cmpbep_essl_token_name(CMPBEP_ESSL_TOK_IDENTIFIER), cmpbep_essl_token_name(kind));
        return 0;
    }
    symbol->qualifier_bits |= CMPBEP_ESSL_SYMBOL_REFERENCED;
    const cmpbep_essl_type *declared = symbol->type;
    type->kind = CMPBEP_ESSL_KIND_STRUCT;
    type->element = nullptr;
    type->name = declared->name;
    type->name_length = declared->name_length;
    type->packed = declared->packed;
    type->instance_name = declared->instance_name;
    type->padded = declared->padded;
    type->scope = declared->scope;
    type->block_storage = declared->block_storage;
    // Carries the depth along, so a struct that has this one as a member still counts its full
    // nesting towards the limit.
    type->nesting = declared->nesting;
    // `tail` points at the link to fill next, first the head of the list and then each copy's
    // `next`. This keeps the declared order, and a struct without members ends up with a null
    // list.
    cmpbep_essl_member **tail = &type->members;
    *tail = nullptr;
    for (const cmpbep_essl_member *m = declared->members; m; m = m->next) {
        cmpbep_essl_member *copy =
            cmpbep_essl_member_new(parser->private_arena, m->type, &m->layout, m->name, m->name_length, type, m->line);
        if (!copy)
            return cmpbepp_parser_oom(parser);
        // These three are not arguments of cmpbep_essl_member_new and would otherwise be lost in
        // the copy.
        copy->index = m->index;
        copy->named = m->named;
        copy->builtin_id = m->builtin_id;
        *tail = copy;
        tail = &copy->next;
    }
    return 1;
}

/* ---- Names --------------------------------------------------------------------------- */

int cmpbep_essl_name_is_legal(const cmpbep_essl_parser *parser, const char *name, uint32_t length)
{
    // The length test guards the three-byte comparison. `gl` is therefore an ordinary name, while
    // `gl_` already falls under the rules below.
    if (length < 3 || memcmp(name, "gl_", 3) != 0)
        return 1;
    if (parser->stage->kind != CMPBEP_STAGE_FRAGMENT)
        return 0;
    // Built-in names a fragment shader may declare again, each only while the extension beside it
    // is usable.
    static const struct {
        const char *name;
        uint32_t extension;
    } redeclarable[] = {
        {"gl_LastFragColorQXR", CMPBEP_ESSL_EXT_QXR_shader_framebuffer_fetch},
        {"gl_LastFragDepthQXR", CMPBEP_ESSL_EXT_QXR_shader_framebuffer_fetch_depth_stencil},
        {"gl_LastFragStencilQXR", CMPBEP_ESSL_EXT_QXR_shader_framebuffer_fetch_depth_stencil},
        {"gl_FragCoord", CMPBEP_ESSL_EXT_OES_shader_io_blocks},
        {"gl_FragDepth", CMPBEP_ESSL_EXT_OES_shader_io_blocks},
    };
    // `name` comes with a length, so the lengths are compared first and a mere prefix does not
    // match: `gl_FragCoordX` has 13 characters against 12 and is refused.
    for (const auto &r : redeclarable)
        if (strlen(r.name) == length && memcmp(r.name, name, length) == 0)
            return cmpbep_essl_extension_usable(parser->lang, r.extension) != 0;
    return 0;
}

// Reports and returns nothing, so the caller carries on with the illegal name. The report is
// placed at the token fetched last, so call this before looking further ahead.
void cmpbep_essl_parser_check_name(cmpbep_essl_parser *parser, const char *name, uint32_t length)
{
    if (!cmpbep_essl_name_is_legal(parser, name, length))
        cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0006, parser->position, "Illegal identifier name '%.*s'\n",
                          (int)length, name);
}

// No identifier in source text can contain `<`, so such names cannot clash with a user's. The
// length is tested first because the name may be empty.
int cmpbep_essl_name_is_internal(const cmpbep_essl_symbol *symbol)
{
    return symbol->name_length > 0 && symbol->name[0] == '<';
}

/* ---- Recovery ----------------------------------------------------------------------- */

void cmpbep_essl_parser_skip_statement(cmpbep_essl_parser *parser)
{
    uint32_t depth = 0; /* braces opened during the skip and still open */
    for (;;) {
        // Peeking before consuming leaves the end of the input unread for the caller. Every other
        // pass consumes one token, so the loop ends.
        const uint32_t kind = cmpbep_essl_parser_peek(parser, nullptr);
        if (kind == CMPBEP_ESSL_TOK_EOF)
            return;
        cmpbep_essl_parser_consume(parser);
        if (kind == CMPBEP_ESSL_TOK_LBRACE)
            depth++;
        else if (kind == CMPBEP_ESSL_TOK_SEMICOLON && depth == 0)
            return;
        else if (kind == CMPBEP_ESSL_TOK_RBRACE) {
            // For `{ a; { b; } c; } d;` the depth goes 1, 2, 1, and the last `}` returns with `d;`
            // unread. The semicolons inside do not stop the skip because the depth is not 0 there.
            if (depth <= 1)
                return; /* closes the skip's own first brace, or one opened before it */
            depth--;
        }
    }
}
