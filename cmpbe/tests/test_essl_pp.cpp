/* The preprocessor's token stream: the first-line `#version` scan, the
 * predefined macros, hide sets, directives at line starts, positions mapped
 * to the application's lines, and failure handling. */
#include <string>

#include "essl_test_util.h"

enum : uint32_t { ID = 53, INT = 2, UINT = 3, FLT = 1 };

struct stream_case {
    std::vector<std::string> sources;
    uint32_t version; /* after the run */
    std::vector<essl_tok> tokens;
    const char *log;
};

static const stream_case stream_cases[] = {
    /* No #version: ESSL 1.00. */
    {{"int x;"}, 1, {{72, "int", 1}, {ID, "x", 1}, {7, ";", 1}}, ""},
    {{"__VERSION__"}, 1, {{INT, "100", 1}}, ""},
    {{""}, 1, {}, ""},
    /* #version on the first line, after comments, after blank lines. */
    {{"#version 300 es\n__VERSION__ packed"}, 2, {{INT, "300", 2}, {ID, "packed", 2}}, ""},
    {{"#version 310 es\nbuffer"}, 4, {{233, "buffer", 2}}, ""},
    {{"  #  version 320 es // fine\nx"}, 8, {{ID, "x", 2}}, ""},
    {{"#version 100\n1.5f"}, 1, {{FLT, "1.5", 2}, {ID, "f", 2}}, ""},
    {{"\n\n#version 100\nx"}, 1, {{ID, "x", 4}}, ""},
    {{"/* c */\n#version 300 es\nx"},
     2,
     {{ID, "x", 3}},
     "0:2: P0005: #version must be on the first line in a program and only whitespace are allowed in the "
     "declaration\n"},
    {{"// c\n#version 300 es\nx"},
     2,
     {{ID, "x", 3}},
     "0:2: P0005: #version must be on the first line in a program and only whitespace are allowed in the "
     "declaration\n"},
    {{"#version /* c */ 300 es\nx"},
     2,
     {{ID, "x", 2}},
     "0:1: P0005: #version must be on the first line in a program and only whitespace are allowed in the "
     "declaration\n"},
    {{"#\n#version 100\nx"}, 1, {{ID, "x", 3}}, ""},
    /* The version search reads ahead over lines without tokens; what the
     * scanner reported there is reported once. */
    {{"@\n/* c */ $\nx"}, 1, {{ID, "x", 3}}, "0:1: L0001: Unknown character '@'(64)\n0:2: L0001: Unknown character '$'(36)\n"},
    {{"\n/* open"}, 1, {}, "0:2: L0001: Unterminated comment\n"},
    /* Refused after a token: reported, and the vocabulary stays 1.00. */
    {{"x;\n#version 300 es\n"},
     2,
     {{ID, "x", 1}, {7, ";", 1}},
     "0:2: P0005: #version must be the first directive/statement in a program\n"
     "0:2: P0005: #version must be on the first line in a program and only whitespace are allowed in the "
     "declaration\n"},
    {{"#version 300 es\n#version 300 es\n"},
     2,
     {},
     "0:2: P0005: #version must be the first directive/statement in a program\n"
     "0:2: P0005: #version must be on the first line in a program and only whitespace are allowed in the "
     "declaration\n"},
    /* Malformed version lines. */
    {{"#version 300\nx"},
     0,
     {{ID, "x", 2}},
     "0:1: P0007: Language version '300' unknown, this compiler only supports up to version '320 es'\n"},
    {{"#version 330 es\nx"},
     0,
     {{ID, "x", 2}},
     "0:1: P0007: Language version '330' unknown, this compiler only supports up to version '320 es'\n"
     "0:1: P0007: Unexpected text found after #version directive\n"},
    {{"#version\nx"}, 0, {{ID, "x", 2}}, "0:1: P0001: Missing version after #version directive\n"},
    {{"#version 300 es /* c */\nx"}, 2, {{ID, "x", 2}}, "0:1: P0007: Unexpected text found after #version directive\n"},
    {{"#version 300 es x y\nz"}, 2, {{ID, "z", 2}}, "0:1: P0007: Unexpected text found after #version directive\n"},
    /* Reserved operators lex as their kinds in 1.00 (the parser refuses them). */
    {{"a % b << 2u"}, 1, {{ID, "a", 1}, {42, "%", 1}, {ID, "b", 1}, {48, "<<", 1}, {INT, "2", 1}, {ID, "u", 1}}, ""},
    {{"#version 300 es\na % b << 2u"},
     2,
     {{ID, "a", 2}, {42, "%", 2}, {ID, "b", 2}, {48, "<<", 2}, {UINT, "2u", 2}},
     ""},
    /* Line continuations only in 3.x; lines map to what the application wrote. */
    {{"#version 300 es\nfloat a\\\nb;\nint c; $"},
     2,
     {{66, "float", 2}, {ID, "ab", 2}, {7, ";", 3}, {72, "int", 4}, {ID, "c", 4}, {7, ";", 4}},
     "0:4: L0001: Unknown character '$'(36)\n"},
    {{"float a\\\nb;"}, 1, {{66, "float", 1}, {ID, "a", 1}, {23, "\\", 1}, {ID, "b", 2}, {7, ";", 2}}, ""},
    /* Predefined macros. */
    {{"GL_ES GL_FRAGMENT_PRECISION_HIGH __QXR_ZUNO__ __QXR_ZUNO_HW_REV_MAJOR__ __QXR_ZUNO_HW_REV_MINOR__"},
     1,
     {{INT, "1", 1}, {INT, "1", 1}, {INT, "2", 1}, {INT, "7", 1}, {INT, "3", 1}},
     ""},
    {{"a\n__LINE__\n", "x\ny\n__LINE__ __FILE__"},
     1,
     {{ID, "a", 1}, {INT, "2", 2}, {ID, "x", 1}, {ID, "y", 2}, {INT, "3", 3}, {INT, "1", 3}},
     ""},
    /* Directives only at the start of a line; # elsewhere goes to the parser. */
    {{"a # b\n#\n  # \nc"}, 1, {{ID, "a", 1}, {4, "#", 1}, {ID, "b", 1}, {ID, "c", 4}}, ""},
    {{"#foo bar\nx\n#1"},
     1,
     {{ID, "x", 2}},
     "0:1: P0001: Unknown preprocessing directive 'foo'\n0:3: P0001: Unknown preprocessing directive '1'\n"},
    /* A NUL byte ends the shader; other bytes above 127 are identifier characters. */
    {{std::string("a\0b", 3)}, 1, {{ID, "a", 1}}, ""},
    {{"\xc3\xa9l\xc3\xa8ve = 1;"}, 1, {{ID, "\xc3\xa9l\xc3\xa8ve", 1}, {12, "=", 1}, {INT, "1", 1}, {7, ";", 1}}, ""},
};

class essl_pp : public essl_test {};

TEST_F(essl_pp, token_stream_table)
{
    for (const stream_case &c : stream_cases) {
        std::string all;
        for (const std::string &s : c.sources)
            all += s + "|";
        SCOPED_TRACE("sources " + all);
        language = {};
        cmpbe_options options;
        cmpbe_options_init(&options);
        options.hw_rev = (7u << 16) | 3u; /* the halves the two macros print */
        cmpbep_shader_desc stage = {};
        stage.options = &options;
        language.stage = &stage;
        EXPECT_EQ(run(c.sources), c.tokens);
        EXPECT_EQ(language.version, c.version);
        EXPECT_EQ(log_text(), c.log);
    }
}

/* Parser tokens carry the lexer's line and column where they start. */
TEST_F(essl_pp, token_line_and_column)
{
    run({"#version 300 es\n  int  x;\n\tfoo"});
    std::vector<std::pair<uint32_t, uint32_t>> at;
    for (const cmpbep_essl_token *t = pp.output; t; t = t->next)
        at.push_back({t->line, t->column});
    std::vector<std::pair<uint32_t, uint32_t>> want = {{2, 3}, {2, 8}, {2, 9}, {3, 2}, {4, 1}};
    EXPECT_EQ(at, want);
}

/* The preamble's definitions stay, its tokens go, and it does not decide
 * the version. */
TEST_F(essl_pp, preamble_does_not_decide_the_version)
{
    EXPECT_EQ(run({"x"}, "#version 300 es\nfloat hidden;\n"), (std::vector<essl_tok>{{ID, "x", 1}}));
    EXPECT_EQ(language.version, 1u);
    EXPECT_EQ(log_text(), "");
    EXPECT_EQ(lexer.table[CMPBEP_ESSL_TOK_PACKED].state, 2u);
}

/* Macros entered directly: the extension macros' form, and hide sets that
 * stop self-reference. */
class essl_pp_macros : public essl_test {
protected:
    cmpbep_essl_macro_token *body(const std::vector<const char *> &words)
    {
        cmpbep_essl_macro_token *head = nullptr, **link = &head;
        for (const char *w : words) {
            auto *t = static_cast<cmpbep_essl_macro_token *>(cmpbep_pool_alloc(&pool, sizeof(cmpbep_essl_macro_token)));
            t->kind = strcmp(w, " ") == 0 ? CMPBEP_ESSL_TOK_WHITESPACE
                      : w[0] >= '0' && w[0] <= '9' ? CMPBEP_ESSL_TOK_INT_LITERAL
                      : w[0] == '(' ? CMPBEP_ESSL_TOK_LPAREN
                                    : CMPBEP_ESSL_TOK_IDENTIFIER;
            t->value.text = w;
            t->value.length = (uint32_t)strlen(w);
            *link = t;
            link = &t->next;
        }
        return head;
    }
    void define(const char *name, const std::vector<const char *> &words, bool function_like = false)
    {
        auto *m = static_cast<cmpbep_essl_macro *>(cmpbep_pool_alloc(&pool, sizeof(cmpbep_essl_macro)));
        m->name = cmpbep_str_dup(name);
        m->replacement = body(words);
        if (function_like)
            m->parameters = body({"p"});
        ASSERT_EQ(cmpbep_essl_pp_add_macro(&pp, m), 1);
    }
};

TEST_F(essl_pp_macros, object_like_expansion_and_hide_sets)
{
    ASSERT_EQ(start({"ONE X A B Y\nZ"}), 1);
    ASSERT_EQ(cmpbep_essl_pp_define_one(&pp, "ONE"), 1);
    define("X", {"X"});
    define("A", {"B"});
    define("B", {"A"});
    define("Y", {"ONE", " ", "__LINE__", " ", "Y"});
    define("Z", {});
    ASSERT_EQ(cmpbep_essl_pp_run(&pp), 1);
    std::vector<essl_tok> want = {{INT, "1", 1}, {ID, "X", 1}, {ID, "A", 1}, {ID, "B", 1},
                                  {INT, "1", 1}, {INT, "1", 1}, {ID, "Y", 1}};
    EXPECT_EQ(tokens(), want);
    EXPECT_EQ(log_text(), "");
    /* Expansions from source text share the macro's own hide set. */
    const cmpbep_essl_macro *one = cmpbep_essl_pp_find_macro(&pp, "ONE", 3);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(one->own_hide_set, nullptr);
    EXPECT_EQ(one->own_hide_set->depth, 1u);
}

TEST_F(essl_pp_macros, function_like_name_without_parenthesis_is_an_identifier)
{
    /* Line ends between the name and what follows are passed; the line
     * state stays at a line start, so the # after them is a directive. */
    ASSERT_EQ(start({"F\n\n#foo\nF;"}), 1);
    define("F", {"1"}, true);
    ASSERT_EQ(cmpbep_essl_pp_run(&pp), 1);
    EXPECT_EQ(tokens(), (std::vector<essl_tok>{{ID, "F", 1}, {ID, "F", 4}, {7, ";", 4}}));
    EXPECT_EQ(log_text(), "0:3: P0001: Unknown preprocessing directive 'foo'\n");
}

/* Every allocation that can fail is met: the run either completes or
 * returns 0 with the log marked out of memory, and never crashes. */
TEST_F(essl_pp, every_allocation_failure_is_reported)
{
    const std::string shader = "#version 300 es\n// fragment\nprecision mediump float;\nout vec4 c\\\nolor;\n"
                               "#define F(a, b) ((a) * (b))\n#define G F(1, 2)\n"
                               "#if defined(G) && G == 2 && __LINE__ > 1\nint x = F(G, 3);\n#elif 1\n#else\n"
                               "#endif\n#ifdef NOPE\nbad\n#endif\n#line 20 3\n#error e\n#pragma x\n"
                               "#extension all : warn\n#undef F\n"
                               "void main() { color = vec4(__LINE__, GL_ES, 1.5, 0x10u); }\n";
    int completed = 0;
    for (int n = 0; n < 800 && !completed; ++n) {
        cmpbep_pool_free_all(&pool);
        g_test_alloc.fail_after = -1;
        allocator.out_of_memory = 0;
        ASSERT_EQ(cmpbep_pool_init(&pool, 256, &allocator), 1);
        ASSERT_EQ(cmpbep_log_init(&log, &pool, shader.data(), nullptr, 0), 1);
        language = {};
        fail_after(n);
        int32_t len = (int32_t)shader.size();
        int ok = cmpbep_essl_lexer_init(&lexer, &pool, &pool, &log, &language, shader.data(), &len, 1) &&
                 cmpbep_essl_pp_init(&pp, &pool, &pool, &log, &lexer, &language, nullptr, 0) &&
                 cmpbep_essl_pp_run(&pp);
        if (ok) {
            completed = 1;
            EXPECT_EQ(log.out_of_memory, 0u);
            EXPECT_EQ(allocator.out_of_memory, 0u);
        } else {
            EXPECT_EQ(log.out_of_memory, 1u) << "failure after " << n << " blocks";
        }
    }
    EXPECT_TRUE(completed);
    g_test_alloc.fail_after = -1;
}

TEST(essl_versions, lookup_and_texts)
{
    struct row {
        const char *text;
        uint32_t mask;
        const char *suffix;
    } rows[] = {{"100", 1, nullptr}, {"300", 2, "es"}, {"310", 4, "es"}, {"320", 8, "es"},
                {"330", 0, nullptr}, {"10", 0, nullptr}, {"1000", 0, nullptr}, {"es", 0, nullptr}};
    for (const row &r : rows) {
        const char *suffix = "unset";
        EXPECT_EQ(cmpbep_essl_version_from_text(r.text, (uint32_t)strlen(r.text), &suffix), r.mask) << r.text;
        EXPECT_STREQ(suffix, r.suffix) << r.text;
        if (r.mask) {
            EXPECT_STREQ(cmpbep_essl_version_name(r.mask), r.text);
            EXPECT_STREQ(cmpbep_essl_version_profile(r.mask), r.suffix);
        }
    }
    EXPECT_STREQ(cmpbep_essl_version_name(0), "unknown version");
    EXPECT_STREQ(cmpbep_essl_version_name(3), "unknown version");
    EXPECT_EQ(cmpbep_essl_version_profile(0), nullptr);
}
