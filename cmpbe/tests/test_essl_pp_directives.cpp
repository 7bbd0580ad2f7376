/* Preprocessing directives by their effect on the token stream and the log:
 * macro definitions and expansion, conditional sections and their
 * expressions, #error, #line and #extension, and the errors that end
 * preprocessing. Each case is a source, the parser's tokens as text and
 * the whole log. */
#include <string>

#include "essl_test_util.h"

namespace {

struct pp_case {
    const char *source;
    const char *tokens; /* texts joined by blanks; "@N" after a text checks its line */
    const char *log;
    int completes = 1; /* 0: an error ends preprocessing */
};

/* Macros. */
const pp_case macro_cases[] = {
    /* Function-like only without a blank before "(". */
    {"#define F (x) x\nF(1)", "( x ) x ( 1 )", ""},
    {"#define F(x) x+1\nF(2)", "2 + 1", ""},
    {"#define F(x, y) y x\nF((1, 2), [3])", "[ 3 ] ( 1 , 2 )", ""},
    {"#define E\nE x E", "x", ""},
    /* Redefinitions: the same one is silent, blanks count. */
    {"#define A 1+2\n#define A 1+2\nA", "1 + 2", ""},
    {"#define A 1+2\n#define A 1 + 2\nA", "1 + 2", "0:2: P0001: Macro 'A' redefined\n"},
    {"#define A 1\n#define A 1 \nA", "1", "0:2: P0001: Macro 'A' redefined\n"},
    {"#define A /* c */ 1\n#define A 1\nA", "1", ""},
    {"#define A 1 // c\n#define A 1\nA", "1", "0:2: P0001: Macro 'A' redefined\n"},
    {"#define F(a) a\n#define F(b) b\n", "", "0:2: P0001: Macro 'F' redefined\n"},
    {"#define __LINE__ 5\n__LINE__", "2", "0:1: P0001: Macro '__LINE__' redefined\n"},
    /* Malformed definitions: reported, the line dropped, the rest goes on. */
    {"#define F(a,a) a\nF", "F@2", "0:1: P0001: Token 'a' repeated in argument list\n"},
    {"#define F(a,) a\nF", "F@2", "0:1: P0001: Unexpected token ')' at the end of argument list\n"},
    {"#define F(a b) a\nF", "F@2", "0:1: P0001: Unexpected token 'b' in argument list\n"},
    {"#define F(1) a\nF", "F@2", "0:1: P0001: Expected identifier, found '1'\n"},
    {"#define F(a\nF", "F@2", "0:1: P0001: Unexpected token '' at the end of argument list\n"},
    {"#define 1 2\nx", "x", "0:1: P0001: Invalid identifier '1'\n"},
    {"#define\nx", "x", "0:1: P0001: Invalid identifier ''\n"},
    /* Invocations. */
    {"#define F() 5\nF() F", "5 F", ""},
    {"#define G(a,b) a b\nG(1,)", "1", ""},
    {"#define G(a,b) a b\nG(,2) G(  ,  )", "2", ""},
    {"#define F(a) a\nF\n(\n1\n)\nx", "1@5 x@6", ""},
    {"#define F(a) a __LINE__\nF(__LINE__,\n)", "2@3 3@3", ""}, /* an extra empty argument is dropped */
    {"#define F(a) a __LINE__\nF(__LINE__\n)", "2@3 3@3", ""},
    {"#define F(a) (a)\n#define G(a) F(a) F(a)\nG(F(1))", "( ( 1 ) ) ( ( 1 ) )", ""},
    {"#define F(a) a\n#define G F\nG(2) G", "2 F", ""},
    {"#define X X\nX", "X", ""},
    {"#define A B\n#define B A\nA B", "A B", ""},
    {"#define F(a) a F\nF(F)(1)", "F F ( 1 )", ""},
    /* Invocation errors end preprocessing. */
    {"#define F() 5\nF(x) y\nz", "", "0:2: P0001: Too many arguments for 'F' macro invocation\n", 0},
    {"#define G(a,b) a b\nG(1)\nz", "", "0:2: P0001: Unexpected end of macro invocation\n", 0},
    {"#define F(a) a\nF(1", "", "0:2: P0001: Unexpected token '' at the end of file found\n", 0},
    /* #undef. */
    {"#define A 1\n#undef A\nA", "A", ""},
    {"#undef NEVER\nx", "x", ""},
    {"#undef __LINE__\n__LINE__", "2", "0:1: P0001: Cannot undefine a predefined macro '__LINE__'\n"},
    {"#undef A B\nx", "x", "0:1: P0001: Unexpected text found after #undef directive\n"},
    {"#undef GL_FOO\nx", "x", "0:1: P0001: Macro name 'GL_FOO' reserved\n"},
    {"#undef 3\nx", "x", "0:1: P0001: Invalid identifier '3'\n"},
    /* A reserved name ends preprocessing. */
    {"#define GL_FOO 1\nx", "", "0:1: P0001: Macro name 'GL_FOO' reserved\n", 0},
    {"#define A__B 1\nA__B", "1", ""},
};

/* Conditional sections and their expressions. */
const pp_case conditional_cases[] = {
    {"#if 1 || U\na\n#endif", "a", ""},
    {"#if 2 || U\na\n#endif", "a", "0:1: P0001: Error parsing constant expression\n"},
    {"#if 0 || U\na\n#endif", "a", "0:1: P0001: Error parsing constant expression\n"},
    {"#if U || 1\na\n#endif", "a",
     "0:1: P0001: Error parsing constant expression, unknown identifier 'U'\n"
     "0:1: P0001: Error parsing constant expression\n"},
    {"#version 300 es\n#if U\na\n#endif", "a",
     "0:2: P0008: Error parsing constant expression, unknown identifier 'U'\n"
     "0:2: P0001: Error parsing constant expression\n"},
    {"#if 0 && U\na\n#endif\nb", "b", ""},
    {"#if 1 && (0 || U)\na\n#endif", "a", "0:1: P0001: Error parsing constant expression\n"},
    {"#if 7 / 0\na\n#endif", "a", "0:1: P0001: Error parsing constant expression\n"},
    {"#if 7 % 0\na\n#endif", "a", "0:1: P0001: Error parsing constant expression\n"},
    {"#if -7 / 2 == -3 && -7 % 2 == -1 && 7 % -2 == 1\na\n#endif", "a", ""},
    {"#if (1 << 33) == 2\na\n#endif", "a", ""},
    {"#version 300 es\n#if (1 >> -1) == 0 && (-8 >> 1) == -4 && (0x80000000u >> 31) == 1\na\n#endif", "a",
     "0:2: P0001: Warning: Right operand of shift has negative value\n"},
    {"#if defined(X) && X > 2\na\n#endif\nb", "b", ""},
    {"#define X 3\n#if defined X && X > 2\na\n#endif", "a", ""},
    {"#if 1 2\na\n#endif", "a", "0:1: P0001: Error parsing constant expression\n"},
    {"#if\na\n#endif", "a", "0:1: P0001: Error parsing constant expression\n"},
    {"#if 1 +\na\n#endif", "a", "0:1: P0001: Error parsing constant expression\n"},
    {"#if (1\na\n#endif", "a",
     "0:1: P0001: No matching right parenthesis found\n0:1: P0001: Error parsing constant expression\n"},
    {"#if 1)\na\n#endif", "a",
     "0:1: P0001: No matching left parenthesis found\n0:1: P0001: Error parsing constant expression\n"},
    {"#if 1.5\na\n#endif", "a", "0:1: P0001: Error parsing constant expression\n"},
    {"#if 08\na\n#endif", "a",
     "0:1: P0001: Error while parsing integer literal '08'\n0:1: P0001: Error parsing constant expression\n"},
    {"#version 300 es\n#if 4294967296\na\n#endif", "a",
     "0:2: L0005: Integer literal '4294967296' is too long\n0:2: P0001: Error parsing constant expression\n"},
    {"#if 4294967296 == -1\na\n#endif", "a", ""},
    {"#if !0 && ~0 == -1 && -(-2) == +2 && - - 1 == 1 && 2 * 3 + 1 == 7 && (1 | 2 ^ 3 & 1) == 3\na\n#endif",
     "a", ""},
    {"#version 300 es\n#if 1 < 2 && 2 > 1 && 1 <= 1 && 1 >= 1 && 1 != 2 && 0xffffffffu < 0\na\n#endif", "a", ""},
    {"#if true && !false\na\n#endif", "a", ""},
    {"#if 0\na\n#elif 0\nb\n#elif 1\nc\n#else\nd\n#endif", "c", ""},
    {"#if 1\na\n#elif 1 / 0\nb\n#else\nc\n#endif", "a", ""},
    {"#if 0\na\n#elif 1 / 0\nb\n#endif", "b", "0:3: P0001: Error parsing constant expression\n"},
    {"#if 1\n#else\n#else\nb\n#endif", "", "0:3: P0001: Illegal use of else\n"},
    {"#if 0\n#else\n#else\nb\n#endif", "b", "0:3: P0001: Illegal use of else\n"},
    {"#if 0\n#else\n#elif 1\nb\n#endif", "b", "0:3: P0001: Illegal use of elif\n"},
    {"#if 0\n#else x\nb\n#endif y\nc", "b c",
     "0:2: P0001: Unexpected text found after #else directive\n"
     "0:4: P0001: Unexpected text found after #endif directive\n"},
    {"#if 1\n#else x\nb\n#endif", "", "0:2: P0001: Unexpected text found after #else directive\n"},
    /* Nested in a skipped group: only the nesting counts, extra text is
     * not reported, lexer errors are. */
    {"#if 0\n#if 1\na\n#else junk\nb\n#endif junk\n$\n#elif 1\nc\n#endif", "c",
     "0:7: L0001: Unknown character '$'(36)\n"},
    {"#ifdef X\na\n#else\nb\n#endif", "b", ""},
    {"#ifndef X\na\n#endif", "a", ""},
    {"#define X\n#ifdef X\na\n#endif", "a", ""},
    {"#ifdef 1\na\n#endif", "a", "0:1: P0001: Invalid identifier '1'\n"},
    {"#ifdef X Y\na\n#endif\nb", "b", "0:1: P0001: Unexpected text found after #ifdef directive\n"},
    {"#else\na", "a", "0:1: P0001: #else directive found outside if-section\n"},
    {"#elif 1\na", "a", "0:1: P0001: #elif directive found outside if-section\n"},
    {"#endif\na", "a", "0:1: P0001: #endif directive found outside if-section\n"},
    {"#if 1\na", "a", "0:2: P0001: Unterminated #if/#ifdef/#ifndef\n"},
    {"#if 0\na", "", "0:2: P0001: Unterminated #if/#ifdef/#ifndef\n"},
    /* Macros in conditions; defined is not expanded. */
    {"#define F(x) x\n#if F(1) && F(0) == 0\na\n#endif", "a", ""},
    {"#define F(x) x\n#define D defined(F)\n#if D\na\n#endif", "a", ""},
    {"#define F(x) x\n#if F(defined F)\na\n#endif", "a", ""},
    {"#define F(x) x\n#if F\na\n#endif", "a",
     "0:2: P0001: Error parsing constant expression, unknown identifier 'F'\n"
     "0:2: P0001: Error parsing constant expression\n"},
    {"#define F(x) x\n#if F(1\na\n#endif", "", "0:2: P0001: Unterminated argument list\n", 0},
    {"#if defined\na\n#endif", "", "0:1: P0001: Identifier required after 'defined' operator\n", 0},
    {"#if defined(X\na\n#endif", "", "0:1: P0001: Illegal use of 'defined' operator\n", 0},
};

/* #error, #line, #extension, #pragma and the rest of the table. */
const pp_case directive_cases[] = {
    {"#error some  text /* c */ here\nx", "x", "0:1: P0002: #error: some text here\n"},
    {"#error\nx", "x", "0:1: P0002: #error:\n"},
    {"#line 10\nx\n__LINE__", "x@10 11@11", ""},
    {"#line 10 2\n__FILE__ __LINE__", "2@10 10@10", ""},
    {"#define L 20\n#line L + 1\n__LINE__", "21", ""},
    {"#line\nx", "x", "0:1: P0006: Wrong #line parameters\n"},
    {"#line 1 2 3\nx", "x", "0:1: P0006: Wrong #line parameters\n"},
    {"#line X\nx", "x", "0:1: P0006: Wrong #line parameters\n"},
    {"#line defined(X)\nx", "x", "0:1: P0006: Wrong #line parameters\n"},
    {"#extension all : warn\n#extension all : disable\nx", "x", ""},
    {"#extension all : warn x\ny", "y", "0:1: P0001: Unexpected text found after #extension directive\n"},
    {"#extension all : enable\nx", "x",
     "0:1: P0003: Enabled extensions need to be listed explicitly, 'all' is not allowed\n"},
    {"#extension all : require\nx", "x",
     "0:1: P0003: Required extensions need to be listed explicitly, 'all' is not allowed\n"},
    {"#extension GL_FOO : enable\nx", "x", "0:1: P0003: Warning: Extension 'GL_FOO' not supported\n"},
    {"#extension GL_FOO : warn\n#extension GL_FOO : disable\nx", "x",
     "0:1: P0003: Warning: Extension 'GL_FOO' not supported\n"
     "0:2: P0003: Warning: Extension 'GL_FOO' not supported\n"},
    {"#extension GL_FOO : require\nx", "x", "0:1: P0003: Extension 'GL_FOO' not supported\n"},
    {"#extension GL_FOO : bogus\nx", "x",
     "0:1: P0001: Unknown extension behavior 'bogus', expected one of: require, enable, warn, disable\n"},
    {"#extension GL_FOO :\nx", "x",
     "0:1: P0001: Unknown extension behavior '', expected one of: require, enable, warn, disable\n"},
    {"#extension GL_FOO enable\nx", "x", "0:1: P0001: Expected ':' in #extension directive, found 'enable'\n"},
    {"#extension : enable\nx", "x", "0:1: P0001: Expected extension name after #extension directive, found ':'\n"},
    {"#extension int : enable\nx", "x",
     "0:1: P0001: Expected extension name after #extension directive, found 'int'\n"},
    {"#extension\nx", "x", "0:1: P0001: Expected extension name after #extension directive, found ''\n"},
    {"#extension G\xc3\xa9 : enable\nx", "x", "0:1: P0001: Invalid extension 'G\xc3\xa9'\n"},
    {"#extension GL_FOO : disable x\ny", "y",
     "0:1: P0003: Warning: Extension 'GL_FOO' not supported\n"
     "0:1: P0001: Unexpected text found after #extension directive\n"},
    {"x;\n#extension all : warn\n", "x ;",
     "0:2: P0001: Extension directive must occur before any non-preprocessor tokens\n"},
    {"#pragma debug(sometimes) /* c */ \nx", "x",
     "0:1: P0001: Warning: '#pragma debug (on/off)' is specified incorrectly\n"},
    {"#pragma anything at all\nx", "x", ""},
    {"#foo bar\nx", "x", "0:1: P0001: Unknown preprocessing directive 'foo'\n"},
};

class essl_pp_directives : public essl_test {
protected:
    void check(const pp_case &c)
    {
        SCOPED_TRACE(c.source);
        cmpbep_pool_free_all(&pool);
        ASSERT_EQ(cmpbep_pool_init(&pool, 0, &allocator), 1);
        language = {};
        language.log = &log;
        ASSERT_EQ(start({c.source}), 1);
        const int completed = cmpbep_essl_pp_run(&pp);
        EXPECT_EQ(completed, c.completes);
        EXPECT_EQ(log_text(), c.log);
        EXPECT_EQ(log.out_of_memory, 0u) << "a source error is not out of memory";
        if (!completed) {
            EXPECT_EQ(pp.ended, 1u);
            return;
        }
        /* Expected texts, each with an optional line. */
        std::vector<essl_tok> got = tokens();
        std::vector<std::string> want;
        for (const char *p = c.tokens; *p;) {
            while (*p == ' ')
                ++p;
            const char *q = p;
            while (*q && *q != ' ')
                ++q;
            if (q > p)
                want.emplace_back(p, q);
            p = q;
        }
        ASSERT_EQ(got.size(), want.size()) << "got " << ::testing::PrintToString(got);
        for (size_t i = 0; i < got.size(); ++i) {
            const size_t at = want[i].find('@', 1);
            EXPECT_EQ(got[i].text, want[i].substr(0, at));
            if (at != std::string::npos) {
                EXPECT_EQ(std::to_string(got[i].line), want[i].substr(at + 1)) << got[i].text;
            }
        }
    }
};

} // namespace

TEST_F(essl_pp_directives, macros)
{
    for (const pp_case &c : macro_cases)
        check(c);
}

TEST_F(essl_pp_directives, conditional_sections)
{
    for (const pp_case &c : conditional_cases)
        check(c);
}

TEST_F(essl_pp_directives, other_directives)
{
    for (const pp_case &c : directive_cases)
        check(c);
}

/* Names over 1024 characters are refused from ESSL 3.00 on. */
TEST_F(essl_pp_directives, long_macro_names)
{
    const std::string name(1025, 'N');
    const std::string define = "#define " + name + " 1\n" + name;
    const pp_case accepted = {define.c_str(), "1", ""};
    check(accepted);
    const std::string es3 = "#version 300 es\n" + define;
    const std::string message =
        "0:2: P0009: Macro name '" + name + "' is too long (1025 characters, allowed 1024) \n";
    const pp_case refused = {es3.c_str(), "", message.c_str(), 0};
    check(refused);
    const std::string ok = "#version 300 es\n#define " + name.substr(1) + " 1\n" + name.substr(1);
    const pp_case limit = {ok.c_str(), "1", ""};
    check(limit);
}

/* What a shader can make expansion do is bounded: nested invocations,
 * chains of macros and the tokens made; each bound ends the compile with
 * its message, quickly. */
TEST_F(essl_pp_directives, expansion_is_bounded)
{
    std::string nested = "#define F(x) x\n";
    for (int i = 0; i < 300; ++i)
        nested += "F(";
    nested += "1";
    for (int i = 0; i < 300; ++i)
        nested += ")";
    check({nested.c_str(), "", "0:2: F0003: Macro expansion too deep. Maximum allowed depth is 256\n", 0});

    std::string within = "#define F(x) x\n";
    for (int i = 0; i < 200; ++i)
        within += "F(";
    within += "1";
    for (int i = 0; i < 200; ++i)
        within += ")";
    check({within.c_str(), "1", ""});

    std::string chain;
    for (int i = 0; i < 300; ++i)
        chain += "#define M" + std::to_string(i) + " M" + std::to_string(i + 1) + "\n";
    chain += "M0";
    check({chain.c_str(), "", "0:301: F0003: Macro expansion too deep. Maximum allowed depth is 256\n", 0});

    /* Each level doubles: 2^40 tokens if nothing stopped it. */
    std::string doubling;
    for (int i = 0; i < 40; ++i)
        doubling += "#define D" + std::to_string(i) + " D" + std::to_string(i + 1) + " D" + std::to_string(i + 1) + "\n";
    doubling += "D0";
    check({doubling.c_str(), "",
           "0:41: F0003: Macro expansion too large. Maximum allowed number of tokens is 1000000\n", 0});
    std::string args = "#define T(x) x x x x x x x x x x\n#define U T(T(T(T(T(T(T(1)))))))\nU";
    check({args.c_str(), "",
           "0:3: F0003: Macro expansion too large. Maximum allowed number of tokens is 1000000\n", 0});
}
