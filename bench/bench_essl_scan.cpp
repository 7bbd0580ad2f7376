/* The GLSL ES front end's first stage over 1 MB of shader text: the raw
 * scanner alone, and the full token stream (first-line scan, line splicing,
 * the preprocessor's main loop, the parser's token list), beside a plain
 * memchr line count of the same bytes, the least any pass over the text
 * can cost; and the token stream over 1 MB of macro- and conditional-heavy
 * text (an uber-shader's shape), to be read against the plain one. Read the
 * rows as ratios within one run (bytes per second). */
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"

static void *bench_alloc(uint32_t size)
{
    return malloc(size);
}

/* Real-looking shader code: declarations, arithmetic with every number
 * form, comments of both kinds, swizzles and calls, repeated to 1 MB
 * under one #version line. */
static const std::string &bench_text()
{
    static std::string text;
    if (!text.empty())
        return text;
    static const char body[] =
        "// Blinn-Phong with a normal map and two lights\n"
        "uniform highp mat4 u_model_view_%d;\n"
        "uniform mediump vec4 u_light_color[2];\n"
        "in highp vec3 v_normal_%d; in mediump vec2 v_uv;\n"
        "/* The light directions are in view space;\n"
        "   the normal map's green channel points down. */\n"
        "mediump vec3 shade_%d(mediump vec3 n, mediump vec3 l, mediump vec3 v, mediump float shininess)\n"
        "{\n"
        "    mediump vec3 h = normalize(l + v);\n"
        "    mediump float diffuse = max(dot(n, l), 0.0);\n"
        "    mediump float specular = pow(max(dot(n, h), 0.0), shininess) * 0.25e1;\n"
        "    int mask = 0x1F & 017; uint bits = 3u << 2;\n"
        "    return u_light_color[0].rgb * diffuse + vec3(specular) * 1.5f + vec3(.5, 0.125, 1e-3);\n"
        "}\n"
        "\n";
    text = "#version 300 es\nprecision mediump float;\n";
    char chunk[sizeof(body) + 64];
    for (int i = 0; text.size() < (1u << 20); ++i) {
        snprintf(chunk, sizeof(chunk), body, i, i, i);
        text += chunk;
    }
    return text;
}

/* The same kind of code written the way uber-shaders are: object- and
 * function-like macros in every expression, nested conditional sections
 * of which about half are skipped, #ifdef feature switches. */
static const std::string &bench_macro_text()
{
    static std::string text;
    if (!text.empty())
        return text;
    static const char body[] =
        "#define LIGHT_%d(n, l, c) (max(dot(n, l), 0.0) * (c))\n"
        "#if defined(FEATURE_%d) || %d %% 3 == 0\n"
        "#ifdef USE_SPECULAR\n"
        "mediump vec3 spec_%d(mediump vec3 n, mediump vec3 h) { return LCOL * pow(SAT(dot(n, h)), SHININESS); }\n"
        "#else\n"
        "mediump vec3 spec_%d(mediump vec3 n, mediump vec3 h) { return vec3(0.0); }\n"
        "#endif\n"
        "#elif %d %% 3 == 1 && QUALITY > 1\n"
        "/* A cheaper path for the middle quality. */\n"
        "mediump vec3 spec_%d(mediump vec3 n, mediump vec3 h) { return LCOL * SAT(dot(n, h)); }\n"
        "#else\n"
        "mediump vec3 spec_%d(mediump vec3 n, mediump vec3 h) { return MIX3(LCOL, vec3(0.0), 0.5); }\n"
        "#endif\n"
        "mediump vec3 shade_%d(mediump vec3 n, mediump vec3 l, mediump vec3 v)\n"
        "{\n"
        "    mediump vec3 h = normalize(l + v);\n"
        "    return LIGHT_%d(n, LDIR, LCOL) + spec_%d(n, h) + SCALE(n.xyz) * AMBIENT;\n"
        "}\n"
        "#undef LIGHT_%d\n"
        "\n";
    text = "#version 300 es\nprecision mediump float;\n"
           "#define USE_SPECULAR\n#define QUALITY 2\n#define SHININESS 16.0\n#define AMBIENT 0.125\n"
           "#define LDIR vec3(0.0, 0.0, 1.0)\n#define LCOL u_light_color.rgb\n"
           "#define SAT(x) clamp((x), 0.0, 1.0)\n#define SCALE(v) ((v) * 0.5 + 0.5)\n"
           "#define MIX3(a, b, t) mix((a), (b), (t))\n#define FEATURE_7\n"
           "uniform mediump vec4 u_light_color;\n";
    char chunk[sizeof(body) + 256];
    for (int i = 0; text.size() < (1u << 20); ++i) {
        snprintf(chunk, sizeof(chunk), body, i, i, i, i, i, i, i, i, i, i, i, i);
        text += chunk;
    }
    return text;
}

struct bench_front {
    cmpbep_allocator allocator;
    cmpbep_pool pool;
    cmpbep_log log;
    cmpbep_essl_lang_context language;
    cmpbep_essl_lexer lexer;
    cmpbep_essl_pp pp;
    int32_t length;

    int start(const std::string &text)
    {
        cmpbep_allocator_init(&allocator, bench_alloc, free);
        language = {};
        length = (int32_t)text.size();
        return cmpbep_pool_init(&pool, 0, &allocator) &&
               cmpbep_log_init(&log, &pool, nullptr, nullptr, 0) &&
               cmpbep_essl_lexer_init(&lexer, &pool, &pool, &log, &language, text.data(), &length, 1);
    }
};

static void bench_token_stream(benchmark::State &state, const std::string &text)
{
    size_t tokens = 0;
    for (auto _ : state) {
        bench_front f;
        if (!f.start(text) || !cmpbep_essl_pp_init(&f.pp, &f.pool, &f.pool, &f.log, &f.lexer, &f.language, nullptr, 0) ||
            !cmpbep_essl_pp_run(&f.pp) || f.log.errors) {
            state.SkipWithError("token stream failed");
            break;
        }
        tokens = 0;
        for (const cmpbep_essl_token *t = f.pp.output; t; t = t->next)
            tokens++;
        benchmark::DoNotOptimize(tokens);
        cmpbep_pool_free_all(&f.pool);
    }
    state.counters["tokens"] = (double)tokens;
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}

static void BM_essl_token_stream(benchmark::State &state)
{
    bench_token_stream(state, bench_text());
}

static void BM_essl_token_stream_macros(benchmark::State &state)
{
    bench_token_stream(state, bench_macro_text());
}

static void BM_essl_scanner(benchmark::State &state)
{
    const std::string &text = bench_text();
    for (auto _ : state) {
        bench_front f;
        if (!f.start(text)) {
            state.SkipWithError("lexer init failed");
            break;
        }
        f.language.version = CMPBEP_ESSL_VERSION_300;
        cmpbep_essl_lexer_enable_es3_keywords(&f.lexer);
        cmpbep_essl_token_value v;
        while (cmpbep_essl_lexer_next(&f.lexer, &v) != CMPBEP_ESSL_TOK_EOF)
            benchmark::DoNotOptimize(v.text);
        cmpbep_pool_free_all(&f.pool);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}

static void BM_memchr_line_count(benchmark::State &state)
{
    const std::string &text = bench_text();
    for (auto _ : state) {
        size_t lines = 0;
        const char *p = text.data(), *end = p + text.size();
        while ((p = static_cast<const char *>(memchr(p, '\n', (size_t)(end - p))))) {
            ++lines;
            ++p;
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}

BENCHMARK(BM_memchr_line_count);
BENCHMARK(BM_essl_scanner);
BENCHMARK(BM_essl_token_stream);
BENCHMARK(BM_essl_token_stream_macros);
BENCHMARK_MAIN();
