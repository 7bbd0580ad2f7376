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

#include "essl_test_util.h"

struct peer_shader {
    const char *file; /* the extension names the stage */
    const char *source;
};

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

static std::string read_command(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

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
    static const char *const long_ops[] = {"<<=", ">>=", "++", "--", "<<", ">>", "<=", ">=", "==", "!=", "&&",
                                           "||",  "^^",  "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^="};
    std::vector<peer_row> out;
    uint32_t line = 1;
    bool line_start = true;
    for (size_t i = 0; i < text.size();) {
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
            i = end == std::string::npos ? text.size() : end;
        } else if (isalpha(c) || c == '_') {
            size_t j = i;
            while (j < text.size() && (isalnum((unsigned char)text[j]) || text[j] == '_'))
                ++j;
            out.push_back(row("word", text.substr(i, j - i), line));
            i = j;
            line_start = false;
        } else if (isdigit(c) || (c == '.' && i + 1 < text.size() && isdigit((unsigned char)text[i + 1]))) {
            const bool hex = c == '0' && i + 1 < text.size() && (text[i + 1] | 0x20) == 'x';
            size_t j = i;
            while (j < text.size() &&
                   (isalnum((unsigned char)text[j]) || text[j] == '.' ||
                    (!hex && (text[j] == '+' || text[j] == '-') && (text[j - 1] | 0x20) == 'e')))
                ++j;
            const std::string n = text.substr(i, j - i);
            const char last = (char)(n.back() | 0x20);
            const char *cls = "int";
            if (last == 'u')
                cls = "uint";
            else if (!hex && (n.find_first_of(".eE") != std::string::npos || last == 'f'))
                cls = "float";
            out.push_back(row(cls, n, line));
            i = j;
            line_start = false;
        } else {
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
            if (peer_keywords.count(t.text)) {
                EXPECT_NE(t.kind, (uint32_t)CMPBEP_ESSL_TOK_IDENTIFIER) << t.text << " is a keyword";
            }
        }
        EXPECT_EQ(log_text(), "") << text;
        return out;
    }
};

TEST_F(essl_peer, token_streams_match_glslang)
{
    if (system("command -v glslangValidator >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "glslangValidator is not installed";
    char dir[] = "/tmp/zuno_essl_peer_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    for (const peer_shader &s : peer_shaders) {
        SCOPED_TRACE(s.file);
        std::string path = std::string(dir) + "/" + s.file;
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(s.source, f);
        fclose(f);
        std::string peer = read_command("glslangValidator -E " + path + " 2>/dev/null");
        unlink(path.c_str());
        ASSERT_FALSE(peer.empty());
        cmpbep_pool_free_all(&pool);
        ASSERT_EQ(cmpbep_pool_init(&pool, 0, &allocator), 1);
        language = {};
        std::vector<peer_row> ours = stream(s.source);
        EXPECT_EQ(ours, peer_tokens(peer)) << peer;
        EXPECT_GT(ours.size(), 20u);
    }
    rmdir(dir);
}
