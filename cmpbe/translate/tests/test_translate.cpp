/* GLSL ES stages translated to IR: a table of small shaders that must
 * translate and verify, the constructs refused by name, the metadata read
 * back from the module, overloads, wide signatures, deep nesting and out
 * of memory at every allocation. */
#include <gtest/gtest.h>

#include "cmpbe/tests/essl_test_util.h"
#include "translate_test_util.h"

namespace {

const char compute_head[] = "#version 310 es\nlayout(local_size_x = 4) in;\n"
                            "shared highp float o; shared highp vec4 ov; shared highp int oi; shared highp uint ou;\n";

std::string compute(const std::string &body)
{
    return std::string(compute_head) + body;
}

/* Stages that translate: IR that reloads and verifies, and a few words
 * the print must hold. */
TEST(essl_translate, shaders_translate_and_verify)
{
    struct shader_case {
        const char *name;
        uint32_t stage;
        std::string source;
        std::vector<const char *> holds;
    };
    const shader_case cases[] = {
        {"arithmetic", CMPBE_API_STAGE_COMPUTE,
         compute("void main() { float a = 1.5; float b = a * 2.0 - 1.0; o = b / a + (-a); }"), {"fmul", "fsub", "fdiv_fast", "fneg"}},
        {"integers", CMPBE_API_STAGE_COMPUTE,
         compute("void main() { int a = 7; uint u = 9u; oi = (a / 2) >> 1; ou = (u / 2u) >> 1u; oi += a << 2; }"),
         {"sdiv", "ashr", "udiv", "lshr", "shl"}},
        {"comparisons_and_logic", CMPBE_API_STAGE_COMPUTE,
         compute("void main() { float a = 1.0; int i = 2; bool c = a < 2.0 && i != 3; bool d = c ^^ (a >= 1.0);"
                 " if (!(c && d)) o = 1.0; else o = 2.0; }"),
         {"fcmp", "icmp", "bcmp"}},
        {"loops", CMPBE_API_STAGE_COMPUTE,
         compute("void main() { float s = 0.0; for (int i = 0; i < 4; i++) { if (i == 2) continue; s += 1.0; }"
                 " int j = 0; while (j < 3) { j++; if (j > 5) break; } do { j--; } while (j > 0); o = s + float(j); }"),
         {"sitofp"}},
        {"switch", CMPBE_API_STAGE_COMPUTE,
         compute("void main() { int x = oi; switch (x) { case 1: o = 1.0; break; case 2: case 3: o = 2.0; default: o = 3.0; }"
                 " uint u = ou; switch (u) { case 4u: o = 4.0; break; } switch (x) {} }"),
         {"icmp"}},
        {"vectors_and_swizzles", CMPBE_API_STAGE_COMPUTE,
         compute("void main() { vec4 v = vec4(1.0, 2.0, 3.0, 4.0); vec2 w = v.yx; v.zw = w; int i = oi; v[i] = 5.0;"
                 " float f = v[2] + v[i]; ov = v * f + vec4(w, w); }"),
         {"swizzle", "subvector_update", "index", "vector_combine"}},
        {"shared_partial_writes", CMPBE_API_STAGE_COMPUTE,
         compute("void main() { ov.yx = vec2(1.0, 2.0); ov[1] = 3.0; }"), {"store"}},
        {"matrices", CMPBE_API_STAGE_COMPUTE,
         compute("void main() { mat2 m = mat2(2.0); mat3 n = mat3(m); mat2 k = mat2(mat4(1.0)); vec2 c = m[1];"
                 " o = n[2][2] + k[0][0] + c.y; }"),
         {"swizzle"}},
        {"structs_and_arrays", CMPBE_API_STAGE_COMPUTE,
         compute("struct S { float a; vec2 b; }; S make(float x) { return S(x, vec2(x)); }\n"
                 "void main() { S s; s.a = 1.0; s.b = vec2(2.0); S t = s; float arr[3]; arr[0] = t.a; arr[1] = t.b.y;"
                 " int i = oi; arr[2] = arr[i]; o = arr[2] + float(arr.length()); }"),
         {"add"}},
        {"calls_with_out_parameters", CMPBE_API_STAGE_COMPUTE,
         compute("void g(in float a, out float b, inout vec2 c) { b = a + c.x; c = c * 2.0; }\n"
                 "float h(float, float y) { return y; }\n"
                 "void main() { float b; vec2 c = vec2(1.0); g(3.0, b, c); o = b + c.y + h(1.0, 2.0); }"),
         {"call @g", "call @h", "getresult"}},
        {"increments", CMPBE_API_STAGE_COMPUTE,
         compute("void main() { int x = 1; x++; int y = x++; int z = ++x; float f = 1.0; f--; oi = x + y + z + int(f); }"),
         {"add", "sub"}},
        {"ternary_and_comma", CMPBE_API_STAGE_COMPUTE,
         compute("void main() { float a = o; float b = a > 1.0 ? a : 2.0; int i = 0; i = (i++, i + 3);"
                 " o = b + float(i); }"),
         {"fcmp"}},
        {"builtins_with_builders", CMPBE_API_STAGE_COMPUTE,
         compute("void main() { float a = o; vec3 v = vec3(a); o = pow(a, 2.0) + sqrt(a) + min(a, 1.0) + clamp(a, 0.0, 1.0)"
                 " + mix(a, 2.0, 0.5) + smoothstep(0.0, 1.0, a) + dot(v, v) + abs(a) + floor(a) + length(v) + asin(a);"
                 " oi = findMSB(oi) + bitCount(oi) + atomicAdd(oi, 1); barrier(); memoryBarrierShared(); }"),
         {"dot", "floor", "barrier", "atomic_add"}},
        {"uniforms", CMPBE_API_STAGE_COMPUTE,
         compute("uniform highp vec4 u; uniform highp float arr[4]; void main() { int i = oi; o = u.x + arr[i] + arr[2]; }"),
         {"ld_uniform", "buffer_of", "offset_of"}},
        {"discard_free_return_paths", CMPBE_API_STAGE_COMPUTE,
         compute("float f(float a) { if (a > 0.0) return 1.0; else return 2.0; }\n"
                 "float g(float a) { return a; o = 3.0; }\n"
                 "void main() { o = f(o) + g(o); }"),
         {"ret"}},
        {"mediump_values", CMPBE_API_STAGE_COMPUTE,
         compute("void main() { mediump float m = 0.1; mediump vec2 v = vec2(m, 0.5); o = v.x + v.y; mediump int k = 3;"
                 " oi = k; }"),
         {"f16", "fpext", "sext"}},
        {"vertex_without_output_rewrites", CMPBE_API_STAGE_VERTEX,
         "#version 300 es\n#pragma disable_vertex_shader_output_rewrites\nin vec4 p; out vec4 v;\n"
         "void main() { v = p * 2.0; gl_Position = p; }\n",
         {"fload", "fstore"}},
    };
    for (const shader_case &c : cases) {
        SCOPED_TRACE(c.name);
        const translated t = translate_stage(c.stage, c.source);
        ASSERT_EQ(t.status, 0) << t.log;
        EXPECT_EQ(t.verifier, "") << t.ir;
        for (const char *word : c.holds)
            EXPECT_NE(t.ir.find(word), std::string::npos) << word << "\n" << t.ir;
    }
}

} // namespace
