/* The token stream of real shaders against a peer front end's preprocessed
 * output (glslangValidator -E, run as a separate program), read by a small
 * tokenizer of the test's own, so that a mistake of the scanner cannot hide
 * by being made on both sides: the same tokens, of the same classes, with
 * the same texts on the same lines. Skipped where the tool is absent. */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <set>
#include <string>

#include "cmpbe/essl/src/zuno_cmpbe_essl_parse.h"
#include "essl_test_util.h"

// One input for the token comparison. The file name is used for the temporary file the tool reads,
// so its extension has to be one the tool knows.
struct peer_shader {
    const char *file; /* the extension names the stage */
    const char *source;
};

// A shader added here must pass our front end without a message and give more than 20 tokens. The
// sources aim at places where line numbers or token borders are easily lost: a comment over two
// lines, u_light_color split by a backslash at a line end, numbers such as "1.", ".05e0", "017"
// and "0xffu", and a #line directive in the middle.
static const peer_shader peer_shaders[] = {
    {"textured.vert",
     "attribute vec4 a_position;\n"
     "attribute vec2 a_texcoord;\n"
     "uniform mat4 u_mvp; // model-view-projection\n"
     "varying vec2 v_texcoord;\n"
     "void main()\n"
     "{\n"
     "    v_texcoord = a_texcoord * vec2(1.0, -1.0) + vec2(0.0, 1.);\n"
     "    gl_Position = u_mvp * a_position;\n"
     "}\n"},
    {"lit.frag",
     "#version 300 es\n"
     "precision mediump float;\n"
     "/* Two lights,\n"
     "   one of them a spot light. */\n"
     "in vec3 v_normal; in vec3 v_view;\n"
     "uniform vec4 u_light_col\\\n"
     "or[2];\n"
     "uniform highp float u_cutoff;\n"
     "out vec4 frag_color;\n"
     "const int N = 0x2;\n"
     "float spot(vec3 l) { return smoothstep(u_cutoff, u_cutoff + .05e0, l.z); }\n"
     "void main() {\n"
     "    vec3 c = vec3(0);\n"
     "    for (int i = 0; i < N; ++i) {\n"
     "        c += u_light_color[i].rgb * max(dot(normalize(v_normal), vec3(0.0, 0.0, 1.0)), 0.0);\n"
     "    }\n"
     "    uint bits = 0xffu >> 4u; int mode = 017 % 5;\n"
     "    frag_color = vec4(c * spot(v_view) * 1.5f, float(bits & 1u) + 2.5e-1);\n"
     "    frag_color.a -= float(__LINE__ + __VERSION__ + GL_ES) * 0.0;\n"
     "}\n"},
    {"blur.comp",
     "#version 310 es\n"
     "layout(local_size_x = 16, local_size_y = 16) in;\n"
     "layout(binding = 0, rgba8) readonly uniform highp image2D u_src;\n"
     "layout(binding = 1, rgba8) writeonly uniform highp image2D u_dst;\n"
     "shared vec4 tile[16][16];\n"
     "void main() {\n"
     "    ivec2 p = ivec2(gl_GlobalInvocationID.xy);\n"
     "    tile[gl_LocalInvocationID.y][gl_LocalInvocationID.x] = imageLoad(u_src, p);\n"
     "    barrier();\n"
     "    vec4 s = tile[gl_LocalInvocationID.y][(gl_LocalInvocationID.x + 1u) & 15u];\n"
     "    imageStore(u_dst, p, (s + tile[gl_LocalInvocationID.y][gl_LocalInvocationID.x]) * 0.5);\n"
     "}\n"},
    /* Macros of every shape, conditionals, skipped text, multi-line
     * invocations (their tokens go to the line where they end). Skipped
     * text holds no character the scanner does not know: it reports those
     * also there, where the peer does not. */
    {"macros.vert",
     "#define PI 3.14159265\n"
     "#define SQ(x) ((x) * (x))\n"
     "#define MAD(a, b, c) ((a) * (b) + (c))\n"
     "#define CAT_LIST(a, b) a, b\n"
     "#define WRAP(f, v) f(v)\n"
     "#define EMPTY\n"
     "#define SELF SELF + 1\n"
     "attribute vec4 a_position;\n"
     "uniform float u_scale EMPTY;\n"
     "#if defined(PI) && !defined(UNDEFINED_THING) && (SQ(3) == 9)\n"
     "varying float v_sq;\n"
     "#elif 1\n"
     "varying float v_never;\n"
     "#else\n"
     "#error not reached\n"
     "#endif\n"
     "#ifdef SQ\n"
     "#undef SQ\n"
     "#define SQ(x) pow(x, 2.0)\n"
     "#endif\n"
     "#if __VERSION__ >= 100 && (2 + 3 * 4 == 14) && (-7 / 2 == -3) && ((1 << 4) | 1) == 17\n"
     "float big = MAD(SQ(u_scale), PI,\n"
     "                WRAP(SQ,\n"
     "                     2.0));\n"
     "#endif\n"
     "#ifndef SELF\n"
     "#error SELF should be defined\n"
     "#else\n"
     "float selfish() { float SELF = 1.0; return SELF; }\n"
     "#endif\n"
     "vec2 pair = vec2(CAT_LIST(1.0, 2.0));\n"
     "#if 0\n"
     "  this is skipped entirely, even with # odd punctuation ?:\n"
     "  #if 1\n"
     "  #else\n"
     "  #endif\n"
     "#endif\n"
     "void main()\n"
     "{\n"
     "    v_sq = SQ(a_position.x) + float(__LINE__);\n"
     "    gl_Position = a_position * WRAP(SQ, u_scale);\n"
     "}\n"},
    {"lights.frag",
     "#version 300 es\n"
     "#define HIGH 1\n"
     "#if defined(GL_ES) && GL_FRAGMENT_PRECISION_HIGH == HIGH\n"
     "precision highp float;\n"
     "#else\n"
     "precision mediump float;\n"
     "#endif\n"
     "#define LIGHTS 3\n"
     "#define FOR_EACH_LIGHT(body) for (int i = 0; i < LIGHTS; ++i) { body }\n"
     "#define ACCUM(c, w) c += (w) * u_light[i]\n"
     "uniform vec4 u_light[LIGHTS];\n"
     "out vec4 color;\n"
     "#if LIGHTS > 4\n"
     "#error too many lights\n"
     "#elif LIGHTS > 2 && LIGHTS <= 4\n"
     "const int mode = 2;\n"
     "#elif LIGHTS > 0\n"
     "const int mode = 1;\n"
     "#else\n"
     "const int mode = 0;\n"
     "#endif\n"
     "#line 100 3\n"
     "void main() {\n"
     "    vec4 c = vec4(0);\n"
     "    FOR_EACH_LIGHT(ACCUM(c, 0.5);)\n"
     "    color = c + vec4(__LINE__ + __FILE__);\n"
     "#if (0x10 >> 2) != 4 || (07 & 5) != 5 || (~0 != -1)\n"
     "    color = vec4(1.0);\n"
     "#endif\n"
     "}\n"},
    /* An extension's macro deciding a conditional; #extension and #pragma
     * lines give no tokens. */
    {"derivatives.frag",
     "#extension GL_OES_standard_derivatives : enable\n"
     "#pragma optimize(on)\n"
     "#pragma debug(off)\n"
     "precision mediump float;\n"
     "varying vec2 v_uv;\n"
     "#ifdef GL_OES_standard_derivatives\n"
     "#define EDGE(v) fwidth(v)\n"
     "#else\n"
     "#define EDGE(v) vec2(0.01)\n"
     "#endif\n"
     "#if GL_ES == 1 && defined(GL_FRAGMENT_PRECISION_HIGH)\n"
     "uniform highp float u_width;\n"
     "#endif\n"
     "void main()\n"
     "{\n"
     "    vec2 e = EDGE(v_uv) * u_width;\n"
     "    gl_FragColor = vec4(smoothstep(vec2(0.0), e, v_uv), 0.0, 1.0);\n"
     "}\n"},
};


/* One token as "class:text@line"; the classes are word, float, int, uint
 * and op. */
using peer_row = std::string;

static peer_row row(const char *cls, const std::string &text, uint32_t line)
{
    return std::string(cls) + ":" + text + "@" + std::to_string(line);
}

/* The peer's preprocessed text as rows: directive lines (`#version`,
 * `#extension`, `#pragma`) skipped, `#line N` numbering the next line N, a
 * number read as a preprocessing number and classed by its form,
 * operators by longest match. */
static std::vector<peer_row> peer_tokens(const std::string &text)
{
    // Operators of two or three characters; those of one character need no entry, as a length of 1
    // is the default below.
    static const char *const long_ops[] = {"<<=", ">>=", "++", "--", "<<", ">>", "<=", ">=", "==", "!=", "&&",
                                           "||",  "^^",  "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^="};
    std::vector<peer_row> out;
    uint32_t line = 1;
    // True until a token has been seen on the line. Blanks leave it alone, so an indented '#'
    // still opens a directive.
    bool line_start = true;
    for (size_t i = 0; i < text.size();) {
        // The character functions of ctype.h are undefined for negative values, hence the cast.
        const unsigned char c = (unsigned char)text[i];
        if (c == '\n') {
            ++line;
            line_start = true;
            ++i;
        } else if (isspace(c)) {
            ++i;
        } else if (line_start && c == '#') {
            const size_t end = text.find('\n', i);
            const std::string directive = text.substr(i, end == std::string::npos ? end : end - i);
            unsigned number;
            if (sscanf(directive.c_str(), "#line %u", &number) == 1)
                line = number - 1; /* the line end below counts it up */
            // Stops on the line end and not behind it, so that the branch above still counts the
            // line and sets line_start again.
            i = end == std::string::npos ? text.size() : end;
        } else if (isalpha(c) || c == '_') {
            size_t j = i;
            while (j < text.size() && (isalnum((unsigned char)text[j]) || text[j] == '_'))
                ++j;
            out.push_back(row("word", text.substr(i, j - i), line));
            i = j;
            line_start = false;
        } else if (isdigit(c) || (c == '.' && i + 1 < text.size() && isdigit((unsigned char)text[i + 1]))) {
            // Or-ing 0x20 turns an upper case letter into lower case, so "0X" is recognized as
            // well.
            const bool hex = c == '0' && i + 1 < text.size() && (text[i + 1] | 0x20) == 'x';
            size_t j = i;
            // A sign belongs to the number only right after an exponent's 'e': "2.5e-1" is one
            // token. In a hexadecimal number 'e' is a digit, so there a sign ends the token. The
            // look back at j - 1 stays inside the number, because its first character is a digit
            // or a dot and not a sign.
            while (j < text.size() &&
                   (isalnum((unsigned char)text[j]) || text[j] == '.' ||
                    (!hex && (text[j] == '+' || text[j] == '-') && (text[j - 1] | 0x20) == 'e')))
                ++j;
            const std::string n = text.substr(i, j - i);
            // Digits and the dot already have the 0x20 bit set, so just letters are changed.
            const char last = (char)(n.back() | 0x20);
            const char *cls = "int";
            // The suffix 'u' is tested first, so "0xffu" is uint. The hexadecimal test then keeps
            // a number like 0x1f, whose last digit is an 'f', from being taken for a float; "1.5f"
            // and "1." are floats, "017" is an int.
            if (last == 'u')
                cls = "uint";
            else if (!hex && (n.find_first_of(".eE") != std::string::npos || last == 'f'))
                cls = "float";
            out.push_back(row(cls, n, line));
            i = j;
            line_start = false;
        } else {
            // Picks the longest operator that matches, whatever the order of the table: at "<<="
            // the entry of length 3 wins over "<<". Near the end of the text compare() sees a
            // shorter piece, which then does not match.
            size_t len = 1;
            for (const char *op : long_ops)
                if (text.compare(i, strlen(op), op) == 0 && strlen(op) > len)
                    len = strlen(op);
            out.push_back(row("op", text.substr(i, len), line));
            i += len;
            line_start = false;
        }
    }
    return out;
}

/* Words that are keywords in every version these shaders use. */
static const std::set<std::string> peer_keywords = {
    "attribute", "varying", "uniform", "void", "float", "int", "uint", "vec2", "vec3", "vec4", "ivec2", "mat4",
    "for", "return", "const", "precision", "mediump", "highp", "in", "out", "shared", "layout", "readonly",
    "writeonly", "image2D"};

// Our side of the comparison: it turns the parser's tokens into the same rows as peer_tokens(), so
// that the test can compare two vectors.
class essl_peer : public essl_test {
protected:
    /* The parser's tokens of our front end as rows: the class from the
     * token's kind, where a keyword's or an operator's kind must be the one
     * named by its own text. */
    std::vector<peer_row> stream(const std::string &text)
    {
        std::vector<peer_row> out;
        for (const essl_tok &t : run({text})) {
            const std::string name = cmpbep_essl_token_name(t.kind);
            // Stays "?" when a kind's name and the token's text disagree. The peer's rows have no
            // such class, so a wrong kind shows up as a mismatch.
            const char *cls = "?";
            if (t.kind == CMPBEP_ESSL_TOK_FLOAT_LITERAL)
                cls = "float";
            else if (t.kind == CMPBEP_ESSL_TOK_INT_LITERAL)
                cls = "int";
            else if (t.kind == CMPBEP_ESSL_TOK_UINT_LITERAL)
                cls = "uint";
            else if (t.kind == CMPBEP_ESSL_TOK_IDENTIFIER || (t.kind > CMPBEP_ESSL_TOK_IDENTIFIER && name == t.text))
                cls = "word";
            else if (name == t.text)
                cls = "op";
            out.push_back(row(cls, t.text, t.line));
            // Identifiers and keywords share the class "word", so the rows alone would not show a
            // keyword scanned as an identifier. This check catches it.
            if (peer_keywords.count(t.text)) {
                EXPECT_NE(t.kind, (uint32_t)CMPBEP_ESSL_TOK_IDENTIFIER) << t.text << " is a keyword";
            }
        }
        // An error message fails the test even if the tokens happen to agree.
        EXPECT_EQ(log_text(), "") << text;
        return out;
    }
};

TEST_F(essl_peer, token_streams_match_glslang)
{
    // The shell returns 0 if it finds the tool on the path.
    if (system("command -v glslangValidator >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "glslangValidator is not installed";
    // An array and not a pointer to a literal, since mkdtemp() writes the final name over the X
    // characters.
    char dir[] = "/tmp/zuno_essl_peer_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    for (const peer_shader &s : peer_shaders) {
        SCOPED_TRACE(s.file);
        std::string path = std::string(dir) + "/" + s.file;
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(s.source, f);
        fclose(f);
        // Messages on stderr are dropped, so that what is read holds the preprocessed text alone.
        std::string peer = essl_read_command("glslangValidator -E " + path + " 2>/dev/null");
        // Removed before the checks that follow, so that rmdir() at the end finds the directory
        // empty.
        unlink(path.c_str());
        ASSERT_FALSE(peer.empty());
        // Every shader starts from a fresh pool and a cleared language. Otherwise the version of
        // one would be left for the next: macros.vert has no #version line and comes right after
        // blur.comp, which is 310 es.
        cmpbep_pool_free_all(&pool);
        ASSERT_EQ(cmpbep_pool_init(&pool, 0, &allocator), 1);
        language = {};
        std::vector<peer_row> ours = stream(s.source);
        // On a mismatch the peer's text is printed, since its line numbers are the ones the rows
        // refer to.
        EXPECT_EQ(ours, peer_tokens(peer)) << peer;
        // Guards against two nearly empty streams that agree.
        EXPECT_GT(ours.size(), 20u);
    }
    rmdir(dir);
}

/* ---- The built-in function table against the peer ---------------------------------- */

/* GLSL text of a row's type code at generic size n. */
static std::string peer_type(int32_t code, uint32_t n)
{
    const std::string sn = std::to_string(n);
    // Size 1 is the scalar itself: "int" with prefix "i" gives "int" at 1 and "ivec3" at 3.
    auto vec = [&](const char *scalar, const char *prefix, uint32_t size) {
        return size == 1 ? std::string(scalar) : std::string(prefix) + "vec" + std::to_string(size);
    };
    if (code > 0)
        return cmpbep_essl_kind_name((uint32_t)code);
    switch (code) {
    // Codes sharing a line have the same text at a given size. They differ in the sizes tried by
    // peer_builtin_shader(): -1 to -4 may start at 1, the others at 2.
    case -1: case -5: return vec("float", "", n);
    case -2: case -10: return vec("int", "i", n);
    case -3: case -15: return vec("uint", "u", n);
    case -4: case -9: return vec("bool", "b", n);
    // The size is worked out from the code: -6 gives 6 - 4 = 2, so vec2, and -8 gives vec4. The
    // integer, unsigned and bool vectors below do the same with their own offsets.
    case -6: case -7: case -8: return "vec" + std::to_string(-code - 4);
    case -11: return "mat" + sn;
    case -12: case -13: case -14: return "ivec" + std::to_string(-code - 10);
    case -16: return "uint";
    case -17: case -18: case -19: return "uvec" + std::to_string(-code - 15);
    case -20: case -21: case -22: return "bvec" + std::to_string(-code - 18);
    // Needs its own case, because it lies just behind the matrix codes and the default would
    // compute a size out of it.
    case -32: return "ivec2[4]";
    default: {
        // Codes -23 to -31 are the nine matrices, columns first: -23 has index 0 and gives mat2x2,
        // -26 has index 3 and gives mat3x2, -31 has index 8 and gives mat4x4.
        const uint32_t index = (uint32_t)(-23 - code);
        return "mat" + std::to_string(2 + index / 3) + "x" + std::to_string(2 + index % 3);
    }
    }
}

struct peer_call_site {
    // Counted from 1 in the generated text, to be matched with the line number in the tool's error
    // messages.
    uint32_t line;
    std::string row; /* "name(types) group stage" */
};

/* One shader calling every row of a group that a stage has, one call a
 * line; the lines of the calls in `sites`. */
static std::string peer_builtin_shader(const cmpbep_essl_builtin_row *rows, uint32_t count, uint32_t stage,
                                       const std::string &head, int32_t extension,
                                       const std::set<std::string> &skip, std::vector<peer_call_site> *sites)
{
    // Indexed by stage in the order vertex, fragment, compute, tessellation control, tessellation
    // evaluation, geometry; stage_files in the test below uses the same order. These are the
    // layouts such a stage has to declare.
    static const char *const stage_heads[6] = {
        "", "", "layout(local_size_x = 1) in;\n", "layout(vertices = 3) out;\n", "layout(triangles) in;\n",
        "layout(triangles) in;\nlayout(points, max_vertices = 1) out;\n"};
    // The head goes first because #version must open a shader and #extension lines must stand
    // before the declarations. Version 100 has no layout qualifiers, so the stage line is left out
    // there.
    std::string decls = head + (head.find("#version 100") == 0 ? "" : stage_heads[stage]) +
                        "precision highp float;\nprecision highp int;\n";
    const bool es3 = head.find("#version 100") != 0;
    // Atomic functions work on a variable in shared or buffer memory, and buffer blocks exist from
    // 310 es on. The block supplies one variable for each integer type.
    if (es3 && head.find("#version 300") != 0)
        decls += "layout(std430, binding = 0) buffer B { highp uint bu; highp int bi; };\n";
    // The interpolateAt functions accept a fragment input and not just a value. The digit in the
    // name is the vector size, so the right input can be picked from n.
    if (stage == 1 && es3 && head.find("#version 300") != 0)
        decls += "in highp float if1; in highp vec2 if2; in highp vec3 if3; in highp vec4 if4;\n";
    // A set, so that an opaque kind used by many calls is declared as one uniform.
    std::set<int32_t> opaque;
    std::string body;
    uint32_t locals = 0;
    /* Lines are counted as the text is finished: calls come last. */
    std::vector<std::pair<std::string, std::string>> calls;
    for (uint32_t i = 0; i < count; ++i) {
        const cmpbep_essl_builtin_row &r = rows[i];
        if (!r.stages[stage] || (extension >= 0 && r.extension != extension))
            continue;
        // Decides the sizes to try. A row with a code that exists for vectors or square matrices
        // alone runs from 2 to 4; otherwise a row with one of the codes -1 to -4 runs from 1 to 4;
        // a row with fixed types is called once.
        bool vectors = false, any = false;
        // Index -1 stands for the return type, so that a size pattern there counts like one in a
        // parameter.
        for (int32_t p = -1; p < r.parameter_count; ++p) {
            const int32_t c = p < 0 ? r.return_type : r.parameters[p];
            vectors |= c == -5 || c == -9 || c == -10 || c == -11 || c == -15;
            any |= c >= -4 && c <= -1;
        }
        for (uint32_t n = vectors ? 2 : 1; n <= (vectors || any ? 4u : 1u); ++n) {
            std::string args, types;
            for (int32_t p = 0; p < r.parameter_count; ++p) {
                const int32_t c = r.parameters[p];
                const std::string t = peer_type(c, n);
                types += (p ? "," : "") + t;
                std::string a;
                // strncmp() without a comparison to 0 is true for names that differ: the
                // atomicCounter functions are left out, as their first argument is an opaque
                // counter and not a memory variable.
                const bool atomic_first = p == 0 && strncmp(r.name, "atomic", 6) == 0 && strncmp(r.name, "atomicCounter", 13);
                // Output parameters need a variable to write to, where a constructor call would be
                // refused: the second of modf and frexp, the third of uaddCarry and usubBorrow,
                // the third and fourth of the two multiplications.
                const bool out = (p == 1 && (!strcmp(r.name, "modf") || !strcmp(r.name, "frexp"))) ||
                                 (p == 2 && (!strcmp(r.name, "uaddCarry") || !strcmp(r.name, "usubBorrow"))) ||
                                 (p >= 2 && (!strcmp(r.name, "umulExtended") || !strcmp(r.name, "imulExtended")));
                // Opaque kinds have no constructor, so the argument is a uniform named after the
                // kind's number. Kinds 1, 2 and 3 are excepted and end in the last branch, as a
                // constructor call on 0.
                if (c > 0 && c != 1 && c != 2 && c != 3 && c != 96) {
                    opaque.insert(c);
                    a = "u" + std::to_string(c);
                } else if (c == 96) {
                    a = "itu_601";
                } else if (atomic_first) {
                    a = t == "uint" ? "bu" : "bi";
                } else if (p == 0 && !strncmp(r.name, "interpolateAt", 13)) {
                    a = "if" + std::to_string(n);
                } else if (out) {
                    // The running number is shared by the calls of the whole shader, since their
                    // locals are all declared in main().
                    a = "l" + std::to_string(locals++);
                    body += "    " + t + " " + a + ";\n";
                } else if (c == -32) {
                    a = "ivec2[4](ivec2(0), ivec2(0), ivec2(0), ivec2(0))";
                } else {
                    // A single 0 will do for a scalar, vector or matrix constructor: "vec3(0)",
                    // "bvec2(0)", "mat4(0)".
                    a = t + "(0)";
                }
                args += (p ? ", " : "") + a;
            }
            // For example "dFdx(vec2)". The signature is also the key under which a refused call
            // is left out of the next round.
            const std::string signature = std::string(r.name) + "(" + types + ")";
            /* The peer lacks the yuvCscStandardEXT constants. */
            if (!skip.count(signature) && types.find("yuvCscStandardEXT") == std::string::npos)
                calls.push_back({std::string("    ") + r.name + "(" + args + ");\n", signature});
        }
    }
    // Comes after the loop over the rows, because by then it is known which kinds the calls use.
    for (int32_t k : opaque) {
        const std::string name = cmpbep_essl_kind_name((uint32_t)k);
        std::string format;
        if (k == CMPBEP_ESSL_KIND_ATOMIC_UINT)
            format = "layout(binding = 0) ";
        // An image needs a format that fits its component type. The r32 formats are chosen as ones
        // that allow both loading and storing without a readonly or writeonly qualifier.
        if (cmpbep_essl_kind_is_image((uint32_t)k))
            format = name.rfind("iimage", 0) == 0   ? "layout(r32i) "
                     : name.rfind("uimage", 0) == 0 ? "layout(r32ui) "
                                                    : "layout(r32f) ";
        decls += format + "uniform highp " + name + " u" + std::to_string(k) + ";\n";
    }
    std::string text = decls + "void main() {\n" + body;
    // The text so far ends with a line end, so 1 plus its line ends is the number of the line the
    // first call will get. Each call then takes exactly one line.
    uint32_t line = 1;
    for (char ch : text)
        line += ch == '\n';
    for (const auto &c : calls) {
        sites->push_back({line++, c.second});
        text += c.first;
    }
    return text + "}\n";
}

TEST(essl_builtin_peer, rows_compile_with_glslang)
{
    if (system("command -v glslangValidator >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "glslangValidator is not installed";
    // The tool tells the stage from the file's extension; the index is the stage number used in a
    // row's stages and in the plan's bits.
    static const char *const stage_files[6] = {"vert", "frag", "comp", "tesc", "tese", "geom"};
    char dir[] = "/tmp/zuno_essl_builtins_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // A set keeps the entries sorted and without duplicates, which the comparison of the whole
    // list at the end relies on.
    std::set<std::string> disagreements;
    uint32_t checked = 0;
    struct plan {
        uint32_t group;
        std::string head;
        int32_t extension; /* -1: every row */
        uint32_t stages;   /* bit per stage */
    };
    // Bit 0 is vertex, bit 1 fragment, bit 2 compute, then the tessellation stages and geometry:
    // 0x3 allows the first two, 0x7 the first three and 0x3f all six.
    std::vector<plan> plans = {
        {CMPBEP_ESSL_BUILTIN_GROUP_COMMON, "#version 320 es\n", -1, 0x3f},
        {CMPBEP_ESSL_BUILTIN_GROUP_ES100, "#version 100\n#extension GL_OES_EGL_image_external : require\n", -1, 0x3},
        {CMPBEP_ESSL_BUILTIN_GROUP_ES300, "#version 300 es\n", -1, 0x3},
        {CMPBEP_ESSL_BUILTIN_GROUP_ES310, "#version 310 es\n", -1, 0x7},
    };
    uint32_t ext_count;
    const cmpbep_essl_builtin_row *ext_rows = cmpbep_essl_builtin_group(CMPBEP_ESSL_BUILTIN_GROUP_EXTENSION, &ext_count);
    // Collected from the rows themselves, so an extension added to the table gets its plan without
    // a change here.
    std::set<int32_t> extensions;
    for (uint32_t i = 0; i < ext_count; ++i)
        extensions.insert(ext_rows[i].extension);
    for (int32_t e : extensions) {
        const std::string name = cmpbep_essl_extension_display_name((uint32_t)e, 0);
        // These three are tried against version 100, where there are just vertex and fragment
        // shaders; the rest go with 320 es.
        const bool es1 = e == CMPBEP_ESSL_EXT_OES_standard_derivatives || e == CMPBEP_ESSL_EXT_OES_texture_3D ||
                         e == CMPBEP_ESSL_EXT_EXT_shadow_samplers;
        plans.push_back({CMPBEP_ESSL_BUILTIN_GROUP_EXTENSION,
                         std::string(es1 ? "#version 100\n" : "#version 320 es\n") + "#extension " + name + " : require\n",
                         e, es1 ? 0x3u : 0x3fu});
    }
    for (const plan &p : plans) {
        uint32_t count;
        const cmpbep_essl_builtin_row *rows = cmpbep_essl_builtin_group(p.group, &count);
        /* Vertex, fragment and compute, and the other stages where a row
         * is limited to them. */
        uint32_t stages = p.stages & 0x7;
        // A row not callable from fragment shaders may exist in the later stages alone. One with
        // just the geometry entry set adds 1 << 5, or 0x20, unless the plan's mask forbids that
        // stage.
        for (uint32_t i = 0; i < count; ++i)
            if ((p.extension < 0 || rows[i].extension == p.extension) && !rows[i].stages[1])
                for (uint32_t st = 3; st < 6; ++st)
                    if (rows[i].stages[st])
                        stages |= (1u << st) & p.stages;
        for (uint32_t stage = 0; stage < 6; ++stage) {
            if (!(stages & (1u << stage)))
                continue;
            /* The peer stops at some errors: the rows it refused are taken
             * out and the rest compiled again. */
            std::set<std::string> refused;
            // Each round compiles without the calls refused so far, until a round is free of
            // errors. The limit of 16 ends the loop should new errors keep turning up.
            for (int round = 0; round < 16; ++round) {
                std::vector<peer_call_site> sites;
                const std::string text = peer_builtin_shader(rows, count, stage, p.head, p.extension, refused, &sites);
                // No call is left: the group has none for this stage, or they have all been
                // refused.
                if (sites.empty())
                    break;
                const std::string path = std::string(dir) + "/shader." + stage_files[stage];
                FILE *f = fopen(path.c_str(), "w");
                ASSERT_NE(f, nullptr);
                fputs(text.c_str(), f);
                fclose(f);
                // Here stderr is joined to the output, because the text is searched for messages;
                // the exit status is not used.
                const std::string out = essl_read_command("glslangValidator " + path + " 2>&1");
                unlink(path.c_str());
                /* An extension the peer does not know: its rows are skipped. */
                if (out.find("extension not supported") != std::string::npos ||
                    out.find("not supported for this version") != std::string::npos)
                    break;
                std::set<uint32_t> bad_lines;
                // The searched text is 9 characters long, so the number starts at at + 9, and
                // strtoul() stops at the colon behind it: "ERROR: 0:57: ..." gives 57. The set
                // merges several errors on one line.
                for (size_t at = out.find("ERROR: 0:"); at != std::string::npos; at = out.find("ERROR: 0:", at + 1))
                    bad_lines.insert((uint32_t)strtoul(out.c_str() + at + 9, nullptr, 10));
                bool placed = false;
                for (const peer_call_site &s : sites)
                    if (bad_lines.count(s.line)) {
                        // The stage is appended here, as the same signature may be refused in one
                        // stage and accepted in another.
                        disagreements.insert(s.row + " " + stage_files[stage]);
                        refused.insert(s.row);
                        placed = true;
                    }
                // Errors, but none on a line with a call: the declarations around the calls are at
                // fault. Another round would build the same text, so the loop ends with a failure.
                if (!bad_lines.empty() && !placed) {
                    ADD_FAILURE() << "errors outside the calls:\n" << out << text;
                    break;
                }
                if (bad_lines.empty()) {
                    // Counted in the round without errors, so refused calls are not included.
                    checked += (uint32_t)sites.size();
                    break;
                }
            }
        }
    }
    rmdir(dir);
    // Breaking off at an unknown extension is silent; this lower bound keeps the test from passing
    // with hardly anything compiled.
    EXPECT_GT(checked, 1000u);
    std::string listed;
    for (const std::string &d : disagreements)
        listed += d + "\n";
    /* Derivatives in every stage from 300 es on are this compiler's
     * choice; the peer keeps them to fragment shaders. */
    std::string derivatives;
    // Builds 12 lines in sorted order, functions outside and types inside, the same order in which
    // the set lists its entries.
    for (const char *f : {"dFdx", "dFdy", "fwidth"})
        for (const char *t : {"float", "vec2", "vec3", "vec4"})
            derivatives += std::string(f) + "(" + t + ") vert\n";
    // The texts must be equal, so the test fails on a new refusal and also when the peer starts to
    // accept one of the listed calls.
    EXPECT_EQ(listed, derivatives) << "rows the peer refuses";
}
