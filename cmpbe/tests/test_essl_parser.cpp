/* The parser's shared state on real token lists: lookahead, the identifier
 * length rule, recovery, the declaration predicates, the type-specifier
 * readers, the name rules and the token table. */
#include <string>

#include "essl_test_util.h"

// Each test feeds a source to start(), which runs the preprocess phase and no more, and then calls
// parser functions directly on the tokens left to read. A test may call start() again for another
// source; what declare_struct() put in scope before belongs to the earlier parser and has to be
// declared anew.
class essl_parser : public essl_front_test {
protected:
    // Borrowed from ctx and not freed here. It is null until start() has run its phases, so the
    // helpers below may be called only after it.
    cmpbep_essl_parser *parser = nullptr;

    /* The parser over the preprocessed source, with its token table. */
    void start(const std::string &source, uint32_t stage_kind = CMPBEP_STAGE_FRAGMENT,
               const std::vector<uint32_t> &enabled = {})
    {
        // ASSERT leaves start() alone, not the test that called it: after a failure here the test
        // goes on with the previous parser, or with null on a first call.
        ASSERT_TRUE(make(stage_kind, {source}));
        cmpbep_essl_program *program;
        ASSERT_EQ(cmpbep_essl_run_phases(ctx, CMPBEP_ESSL_PHASE_PREPROCESS, &program), 1) << log_text();
        // The behaviours are indexed by extension number and set directly, so a test can enable an
        // extension without an #extension line in its source. This is done before the token table
        // is built.
        for (uint32_t e : enabled)
            ctx->lang->behaviours[e] = CMPBEP_ESSL_BEHAVIOUR_ENABLE;
        parser = &ctx->parser;
        ASSERT_EQ(cmpbep_essl_parser_build_token_table(parser), 1);
    }
    // Text of the next token, which stays in place. A token's text is a pointer with a length, so
    // the string is built from both; at the end of input the text is not read and "<eof>" stands
    // in for it.
    std::string peek_text()
    {
        cmpbep_essl_token_value t;
        const uint32_t kind = cmpbep_essl_parser_peek(parser, &t);
        return kind == CMPBEP_ESSL_TOK_EOF ? "<eof>" : std::string(t.text, t.length);
    }
    // Text of the token after the one peek_text() shows. Neither of the two is consumed.
    std::string second_text()
    {
        cmpbep_essl_token_value t;
        const uint32_t kind = cmpbep_essl_parser_peek_second(parser, &t);
        return kind == CMPBEP_ESSL_TOK_EOF ? "<eof>" : std::string(t.text, t.length);
    }
    /* A struct type S { float a; vec2 b; } declared in the global scope. */
    cmpbep_essl_symbol *declare_struct(const char *name)
    {
        cmpbep_essl_type *s = cmpbep_essl_type_alloc(&pool);
        s->kind = CMPBEP_ESSL_KIND_STRUCT;
        // The pointer itself is stored, so the name has to outlive the type; the tests pass
        // literals.
        s->name = name;
        s->name_length = (uint32_t)strlen(name);
        s->scope = parser->global_scope;
        s->members = cmpbep_essl_member_new(&pool, cmpbep_essl_type_basic_highp(ctx->types, 1, 1), nullptr, "a", 1, s, 3);
        s->members->next =
            cmpbep_essl_member_new(&pool, cmpbep_essl_type_basic_highp(ctx->types, 1, 2), nullptr, "b", 1, s, 4);
        // The members are linked by hand, so the second one's index is set by hand too. The struct
        // name test compares indices member by member.
        s->members->next->index = 1;
        cmpbep_essl_symbol *sym = cmpbep_essl_symbol_new_kind7(&pool, name, s->name_length, s, 0);
        // Inserting the symbol makes the name resolve to a type: with it "S s;" counts as a
        // declaration, while "U u;" with an undeclared U does not.
        cmpbep_symtab_insert(parser->global_scope, name, s->name_length, sym);
        return sym;
    }
};

TEST_F(essl_parser, lookahead_slots)
{
    start("a b c d");
    EXPECT_EQ(peek_text(), "a");
    EXPECT_EQ(second_text(), "b");
    // Reading the second token must not disturb the first, and repeated peeks must give the same
    // answers.
    EXPECT_EQ(peek_text(), "a");
    EXPECT_EQ(second_text(), "b");
    // With both slots full, consuming drops "a" and moves "b" up, so the next second token is
    // freshly read: "c".
    cmpbep_essl_parser_consume(parser);
    EXPECT_EQ(peek_text(), "b");
    EXPECT_EQ(second_text(), "c");
    cmpbep_essl_parser_consume(parser);
    EXPECT_EQ(peek_text(), "c");
    cmpbep_essl_parser_consume(parser);
    /* Consuming with both slots empty reads and drops a token. */
    cmpbep_essl_parser_consume(parser);
    // The "d" was never peeked; the consume before this line read it and dropped it, which leaves
    // the end of input.
    EXPECT_EQ(peek_text(), "<eof>");
    EXPECT_EQ(second_text(), "<eof>");
    // The end of input can be consumed without harm: the next peek reports it again.
    cmpbep_essl_parser_consume(parser);
    EXPECT_EQ(peek_text(), "<eof>");

    /* The current position is the most recently read token's. */
    start("x\n  y");
    // No token has been read yet, and UINT32_MAX marks that state.
    EXPECT_EQ(parser->position, UINT32_MAX);
    peek_text();
    EXPECT_EQ(parser->line, 1u);
    second_text();
    EXPECT_EQ(parser->line, 2u);
    EXPECT_EQ(parser->column, 3u);
}

TEST_F(essl_parser, expected_tokens)
{
    start("; x");
    EXPECT_EQ(cmpbep_essl_parser_expect(parser, CMPBEP_ESSL_TOK_SEMICOLON), 1);
    // A mismatch returns 0 but still takes the token: "x" is gone afterwards, which is why the
    // next call reports the end of the file. The message names the token's kind, 'identifier', and
    // not its text.
    EXPECT_EQ(cmpbep_essl_parser_expect(parser, CMPBEP_ESSL_TOK_SEMICOLON), 0);
    EXPECT_EQ(cmpbep_essl_parser_expect_either(parser, CMPBEP_ESSL_TOK_LPAREN, CMPBEP_ESSL_TOK_LBRACKET), 0);
    EXPECT_EQ(log_text(), "0:1: L0001: Expected token ';', found 'identifier'\n"
                          "0:1: L0001: Expected token '(', or '[' found 'end of file'\n");
}

/* From 300 es on an identifier has at most 1024 characters; the token is
 * kept all the same. */
TEST_F(essl_parser, identifier_length)
{
    // One name exactly at the limit and one a single character over it; the log must hold a
    // message for the second alone.
    const std::string longest(1024, 'a'), too_long(1025, 'b');
    start("#version 300 es\n" + longest + " " + too_long + ";");
    cmpbep_essl_token_value t;
    EXPECT_EQ(cmpbep_essl_parser_next_token(parser, &t), CMPBEP_ESSL_TOK_IDENTIFIER);
    EXPECT_EQ(cmpbep_essl_parser_next_token(parser, &t), CMPBEP_ESSL_TOK_IDENTIFIER);
    EXPECT_EQ(t.length, 1025u);
    EXPECT_EQ(log_text(),
              "0:2: L0004: Identifier name '" + too_long + "' is too long (1025 characters, allowed 1024 in 300) \n");

    // Without a #version line the source is version 100, where the same 1025 characters pass. The
    // empty log also shows that start() begins a new one, since the first half of the test left a
    // message.
    start(too_long + ";");
    EXPECT_EQ(cmpbep_essl_parser_next_token(parser, &t), CMPBEP_ESSL_TOK_IDENTIFIER);
    EXPECT_EQ(log_text(), "");
}

TEST_F(essl_parser, skip_statement)
{
    // Skipping ends at a semicolon outside braces or at the brace that brings the depth back to
    // zero. In "{ { x; } y; } z" the semicolons lie at depths 2 and 1 and do not end it; the last
    // brace does, leaving "z". Input that has neither is read to its end.
    struct skip_case {
        const char *source, *next;
    } cases[] = {
        {"int x = ; y", "y"},                  /* stops after the semicolon */
        {"float m = ; float n; }", "float"},   /* inside a struct body: after the member */
        {"} z", "z"},                          /* a brace closing nothing of its own */
        {"if (c) { a; b; } z", "z"},           /* the block's closing brace */
        {"{ { x; } y; } z", "z"},
        {"a } z", "z"},
        {"x y", "<eof>"},
        {"", "<eof>"},
    };
    for (const skip_case &c : cases) {
        start(c.source);
        cmpbep_essl_parser_skip_statement(parser);
        EXPECT_EQ(peek_text(), c.next) << c.source;
    }
}

TEST_F(essl_parser, declaration_predicates)
{
    // The type predicate looks at the start of the statement; the declaration predicate also needs
    // what follows. "vec4 v;" and "vec4(1.0);" both begin with a type, but the parenthesis makes
    // the second a constructor call. "precision" and "invariant" open a declaration without being
    // at a type.
    struct decl_case {
        const char *source;
        int declaration, at_type;
    } cases[] = {
        {"precision mediump float;", 1, 0},
        {"invariant gl_Position;", 1, 0},
        {"vec4(1.0);", 0, 1},
        {"float(1.0);", 0, 1},
        {"vec4 v;", 1, 1},
        {"highp float f;", 1, 1},
        {"uniform float f;", 1, 1},
        {"flat in int i;", 1, 1},
        {"struct T { float a; } t;", 1, 1},
        {"S s;", 1, 1}, /* S names a struct in scope */
        {"U u;", 0, 0},
        {"x = 1;", 0, 0},
        {"layout(location = 0) out vec4 c;", 0, 0},
    };
    for (const decl_case &c : cases) {
        start(std::string("#version 300 es\n") + c.source);
        // Has to follow start(), because the symbol goes into the global scope of the parser just
        // set up.
        declare_struct("S");
        EXPECT_EQ(cmpbep_essl_parser_at_type(parser), c.at_type) << c.source;
        // Asked on the same parser right after the other predicate, so this also checks that the
        // first question consumed nothing.
        EXPECT_EQ(cmpbep_essl_parser_at_declaration(parser), c.declaration) << c.source;
        // Asking is silent: even the unknown name U leaves no message.
        EXPECT_EQ(log_text(), "") << c.source;
    }
    /* A reserved keyword is consumed and reported; what follows decides. */
    start("asm precision mediump float;");
    EXPECT_EQ(cmpbep_essl_parser_at_declaration(parser), 1);
    // The reserved word is gone, but the token that decided the answer is still there to be
    // parsed.
    EXPECT_EQ(peek_text(), "precision");
    start("asm int x;");
    EXPECT_EQ(cmpbep_essl_parser_at_declaration(parser), 0);
    EXPECT_EQ(log_text(), "0:1: L0003: Keyword 'asm' is reserved\n");
}

TEST_F(essl_parser, type_specifiers)
{
    // Five names read in turn from one source: three valid types, an identifier that names no
    // type, and a reserved keyword.
    start("#version 300 es\nmat2x3 uvec4 bvec2 foo sampler1D");
    cmpbep_essl_type *t = cmpbep_essl_type_alloc(&pool);
    // Set before the call because the reader fills in a type that already carries its precision;
    // for a matrix that precision must reach the element type.
    t->precision = CMPBEP_ESSL_PRECISION_MEDIUMP;
    ASSERT_EQ(cmpbep_essl_parse_type_specifier(parser, t), 1);
    EXPECT_EQ(t->kind, CMPBEP_ESSL_KIND_MATRIX);
    // mat2x3 has 2 columns of 3 rows: the count holds the columns and the element is a float
    // vector of size 3.
    EXPECT_EQ(t->count, 2u);
    ASSERT_NE(t->element, nullptr);
    EXPECT_EQ(t->element->kind, CMPBEP_ESSL_KIND_FLOAT);
    EXPECT_EQ(t->element->vector_size, 3u);
    EXPECT_EQ(t->element->precision, (uint32_t)CMPBEP_ESSL_PRECISION_MEDIUMP);
    t = cmpbep_essl_type_alloc(&pool);
    ASSERT_EQ(cmpbep_essl_parse_type_specifier(parser, t), 1);
    EXPECT_EQ(t->kind, CMPBEP_ESSL_KIND_INT);
    EXPECT_EQ(t->vector_size, 4u);
    EXPECT_EQ(t->is_unsigned, 1u);
    // The type that just held uvec4 is used again on purpose: the reader must overwrite the
    // unsigned flag, or bvec2 would come out with it still set.
    ASSERT_EQ(cmpbep_essl_parse_type_specifier(parser, t), 1);
    EXPECT_EQ(t->kind, CMPBEP_ESSL_KIND_BOOL);
    EXPECT_EQ(t->is_unsigned, 0u);
    EXPECT_EQ(cmpbep_essl_parse_type_specifier(parser, t), 0);
    EXPECT_EQ(cmpbep_essl_parse_type_specifier(parser, t), 0);
    // Both refused names were consumed, so an error does not leave the parser standing on the same
    // token.
    EXPECT_EQ(peek_text(), "<eof>");
    EXPECT_EQ(log_text(), "0:2: L0001: Typename expected, found 'foo'\n"
                          "0:2: L0003: Keyword 'sampler1D' is reserved\n");
}

TEST_F(essl_parser, struct_type_names)
{
    start("S float x");
    cmpbep_essl_symbol *s = declare_struct("S");
    cmpbep_essl_type *t = cmpbep_essl_type_alloc(&pool);
    ASSERT_EQ(cmpbep_essl_parse_struct_type_name(parser, t), 1);
    // Naming a struct as a type counts as a use of its symbol.
    EXPECT_TRUE(cmpbep_essl_symbol_referenced(s));
    EXPECT_EQ(t->kind, CMPBEP_ESSL_KIND_STRUCT);
    EXPECT_TRUE(cmpbep_essl_type_equal(t, s->type, 0));
    /* Fresh members: the same names, types and indices, owned by the new type. */
    const cmpbep_essl_member *a = t->members, *b = s->type->members;
    for (; a && b; a = a->next, b = b->next) {
        EXPECT_NE(a, b);
        // Pointer equality: the member nodes are new, while the types they point to are shared.
        EXPECT_EQ(a->type, b->type);
        EXPECT_EQ(a->index, b->index);
        EXPECT_EQ(a->line, b->line);
        EXPECT_EQ(std::string(a->name, a->name_length), std::string(b->name, b->name_length));
        EXPECT_EQ(a->owner, t);
    }
    // The loop stops at the end of the shorter list. Both pointers being null here shows that the
    // two lists have the same length.
    EXPECT_EQ(a, b);
    // Two ways to fail, each using up one token: "float" is a keyword where an identifier is
    // required, then "x" is an identifier that names no type. The messages differ accordingly.
    EXPECT_EQ(cmpbep_essl_parse_struct_type_name(parser, t), 0);
    EXPECT_EQ(cmpbep_essl_parse_struct_type_name(parser, t), 0);
    EXPECT_EQ(log_text(), "0:1: L0001: Expected token 'identifier', found 'float'\n"
                          "0:1: L0001: Typename expected, found 'x'\n");
}

TEST_F(essl_parser, qualifier_keywords_and_token_table)
{
    start("#version 310 es\ncentroid uniform highp readonly");
    int32_t value = 0;
    // The expected values in source order: centroid gives 1, uniform 8, highp 3 and readonly 16.
    for (int32_t want : {1, 8, 3, 16}) {
        ASSERT_EQ(cmpbep_essl_parse_qualifier_keyword(parser, &value), 1);
        EXPECT_EQ(value, want);
    }
    // An empty source is version 100, so this table holds attribute and varying as qualifiers. The
    // table depends on the language version and is built anew by each start().
    start("");
    const cmpbep_essl_token_info *table = parser->token_table;
    EXPECT_EQ(table[CMPBEP_ESSL_TOK_ATTRIBUTE].value, 2);
    EXPECT_EQ(table[CMPBEP_ESSL_TOK_VARYING].value, 4);
    // mat3x2 is stored as 3 columns of vectors of size 2, the order in which the type reader uses
    // the numbers.
    EXPECT_EQ(table[CMPBEP_ESSL_TOK_MAT3X2].columns, 3);
    EXPECT_EQ(table[CMPBEP_ESSL_TOK_MAT3X2].vector_size, 2);
    EXPECT_EQ(table[CMPBEP_ESSL_TOK_SAMPLEROESEXTERNAL].kind, CMPBEP_ESSL_KIND_SAMPLEREXTERNALOES);
    EXPECT_EQ(table[CMPBEP_ESSL_TOK_IMAGE1D].category, CMPBEP_ESSL_TOKCAT_OTHER);
    EXPECT_EQ(table[CMPBEP_ESSL_TOK_SHARED].vector_size, 1);
    EXPECT_EQ(table[CMPBEP_ESSL_TOK_NONE].role, CMPBEP_ESSL_ROLE_NONE);
    // Rules for the whole table, written as "not A, or B": an operator has a role from 0 to 16, a
    // constructor role occurs on type tokens, and a column count on float kinds.
    for (uint32_t k = 0; k < CMPBEP_ESSL_TOKEN_COUNT; ++k) {
        const cmpbep_essl_token_info &r = table[k];
        EXPECT_TRUE(r.category != CMPBEP_ESSL_TOKCAT_OPERATOR || (r.role >= 0 && r.role <= 16)) << k;
        EXPECT_TRUE(r.role != CMPBEP_ESSL_ROLE_CONSTRUCTOR || r.category == CMPBEP_ESSL_TOKCAT_TYPE) << k;
        EXPECT_TRUE(!r.columns || r.kind == CMPBEP_ESSL_KIND_FLOAT) << k;
    }
    /* From 300 es attribute and varying are no storage qualifiers. */
    start("#version 300 es\n");
    EXPECT_EQ(parser->token_table[CMPBEP_ESSL_TOK_ATTRIBUTE].value, -1);
    EXPECT_EQ(parser->token_table[CMPBEP_ESSL_TOK_VARYING].value, -1);
    EXPECT_EQ(parser->token_table[CMPBEP_ESSL_TOK_UNIFORM].value, 8);
}

TEST_F(essl_parser, name_rules)
{
    // A name starting with "gl_" is refused, the bare prefix included, while "gl" passes. An
    // extension opens its own names and no others, and the stage counts as well: gl_FragDepth
    // becomes legal in a fragment shader with shader_io_blocks enabled, but stays refused in a
    // vertex shader.
    struct name_case {
        uint32_t stage;
        std::vector<uint32_t> enabled;
        const char *name;
        int legal;
    } cases[] = {
        {CMPBEP_STAGE_FRAGMENT, {}, "foo", 1},
        {CMPBEP_STAGE_FRAGMENT, {}, "gl", 1},
        {CMPBEP_STAGE_FRAGMENT, {}, "gl_", 0},
        {CMPBEP_STAGE_FRAGMENT, {}, "gl_Foo", 0},
        {CMPBEP_STAGE_FRAGMENT, {}, "gl_FragDepth", 0},
        {CMPBEP_STAGE_FRAGMENT, {CMPBEP_ESSL_EXT_OES_shader_io_blocks}, "gl_FragDepth", 1},
        {CMPBEP_STAGE_FRAGMENT, {CMPBEP_ESSL_EXT_OES_shader_io_blocks}, "gl_FragCoord", 1},
        {CMPBEP_STAGE_VERTEX, {CMPBEP_ESSL_EXT_OES_shader_io_blocks}, "gl_FragDepth", 0},
        {CMPBEP_STAGE_FRAGMENT, {CMPBEP_ESSL_EXT_QXR_shader_framebuffer_fetch}, "gl_LastFragColorQXR", 1},
        {CMPBEP_STAGE_FRAGMENT, {CMPBEP_ESSL_EXT_QXR_shader_framebuffer_fetch}, "gl_LastFragDepthQXR", 0},
        {CMPBEP_STAGE_FRAGMENT, {CMPBEP_ESSL_EXT_QXR_shader_framebuffer_fetch_depth_stencil}, "gl_LastFragStencilQXR", 1},
    };
    for (const name_case &c : cases) {
        start("", c.stage, c.enabled);
        EXPECT_EQ(cmpbep_essl_name_is_legal(parser, c.name, (uint32_t)strlen(c.name)), c.legal) << c.name;
    }
    // An internal name is told by a leading '<', which no identifier in a source can have. "x<"
    // has it in second place and does not count, and an empty name has no first character to look
    // at.
    cmpbep_essl_symbol *made_up = cmpbep_essl_symbol_new_cstr(&pool, "<with no name>", 14, nullptr, 1, 0, 0, 0);
    cmpbep_essl_symbol *plain = cmpbep_essl_symbol_new_cstr(&pool, "x<", 2, nullptr, 1, 0, 0, 0);
    cmpbep_essl_symbol *empty = cmpbep_essl_symbol_new_cstr(&pool, "", 0, nullptr, 1, 0, 0, 0);
    EXPECT_EQ(cmpbep_essl_name_is_internal(made_up), 1);
    EXPECT_EQ(cmpbep_essl_name_is_internal(plain), 0);
    EXPECT_EQ(cmpbep_essl_name_is_internal(empty), 0);
}
