/* Constant folding and constant arithmetic: folded values of const
 * initialisers as a table of expressions and their component words, the
 * arithmetic against the GPU's arithmetic models on random operands, the
 * precision widths, non-constant expressions where a constant is required,
 * and the texture arguments that must be constant. */
#include <math.h>

#include <cmath>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "cmpbe/emul/zuno_cmpbe_emul.h"
#include "cmpbe/essl/src/zuno_cmpbe_essl_check.h"
#include "cmpbe/ir/zuno_cmpbe_ir.h"
#include "essl_test_util.h"

namespace {

// Floats are compared as binary64 bit patterns, not as numbers, so -0.0 and 0.0 count as different
// values. f(0) is the word 0, which is why the tables write a plain 0 for a zero component.
uint64_t f(double d)
{
    return cmpbep_double_bits(d);
}
/* A double rounded to single, as a word. */
uint64_t single(double d)
{
    // Narrowing rounds to the nearest single and widening back is exact, so the result is a
    // binary64 word with a single's value. Decimals such as 0.0001 need this: their double pattern
    // has fraction bits that a single cannot hold, and a bitwise comparison with f(0.0001) would
    // fail.
    return cmpbep_emu_cvt_f32_to_f64(cmpbep_emu_cvt_f64_to_f32(f(d), CMPBEP_ROUND_NEAREST));
}
// This is the pattern of a signed -1. Signed results are expected sign-extended to 64 bits, so -1
// fills the whole slot, while an unsigned result of all ones is expected as 0xffffffff with the
// upper half clear.
constexpr uint64_t all_ones = ~(uint64_t)0;

} // namespace

// Runs whole shaders through the front end and reads the result back from the symbol table. A test
// passes declarations that define a global `k` to fold(), tests `checked`, and then hands the node
// to words() for comparison.
class essl_fold : public essl_front_test {
protected:
    /* Checks the shader and gives the folded initialiser of `k`. */
    const cmpbep_essl_node *fold(const std::string &declarations, const char *version = "#version 310 es\n",
                                 uint32_t stage_kind = FRAG)
    {
        // The order of the pieces matters. #version has to come first, and #extension lines travel
        // in the `version` argument because they must precede the precision statements. Those
        // statements make unqualified floats and ints highp, and a precision statement inside
        // `declarations` comes later and so overrides them.
        check(std::string(version) + "precision highp float;\nprecision highp int;\n" + declarations +
                  "\nvoid main() {}\n",
              stage_kind);
        // The symbol is looked up only after a successful check, so a refused shader gives null.
        // Tests that expect a refusal ignore the return value and look at `checked` and the log
        // instead.
        const cmpbep_essl_symbol *k = checked ? global("k") : nullptr;
        return k ? static_cast<const cmpbep_essl_node *>(k->body) : nullptr;
    }
    // Gives one word per component, in component order, with matrices column by column. A null
    // node or an initialiser that was not folded gives an empty vector, so it shows up as a
    // mismatch with the expected words and its slots are not read.
    std::vector<uint64_t> words(const cmpbep_essl_node *n)
    {
        std::vector<uint64_t> w;
        // The kind is tested before value.slots is touched, since the slots are meaningful for a
        // constant node. The count covers aggregates as well: a mat2 gives 4 words.
        if (n && cmpbep_essl_node_kind(n) == CMPBEP_ESSL_NODE_CONSTANT)
            for (uint32_t i = 0; i < cmpbep_essl_type_component_count(n->type); ++i)
                w.push_back(n->value.slots[i].u64);
        return w;
    }
};

// Pairs one shader fragment with the exact words of `k`: floats as binary64 patterns, signed ints
// sign-extended, unsigned ints zero-extended, bools as 0 or 1.
struct fold_case {
    const char *declarations; /* declares const k */
    std::vector<uint64_t> expected;
};

TEST_F(essl_fold, constant_initialisers_fold_to_the_gpus_values)
{
    // Matrix rows are read column by column: mat2(1,2,3,4) has columns (1,2) and (3,4), so its
    // product with (1,1) is (1+3, 2+4) = (4,6). Packing puts the first component in the low bits:
    // packSnorm2x16(-1, 1) gives 0x8001 low and 0x7fff high. In packUnorm4x8, 0.5 * 255 = 127.5
    // rounds to 128, hence the byte 0x80 above 0xff.
    static const fold_case cases[] = {
        {"const int k = 2 + 3;", {5}},
        {"const vec3 k = vec3(1.0) * 2.0;", {f(2), f(2), f(2)}},
        {"const mat2 k = mat2(2.0);", {f(2), 0, 0, f(2)}},
        {"const mat3 k = mat3(mat2(1.0, 2.0, 3.0, 4.0));",
         {f(1), f(2), 0, f(3), f(4), 0, 0, 0, f(1)}},
        {"const vec2 k = vec4(1.0, 2.0, 3.0, 4.0).zx;", {f(3), f(1)}},
        {"const float a[3] = float[3](1.0, 2.0, 3.0);\nconst float k = a[1];", {f(2)}},
        {"const vec3 v = vec3(1.0, 2.0, 3.0);\nconst float k = v[1];", {f(2)}},
        {"const vec3 v = vec3(1.0, 2.0, 3.0);\nconst vec3 k = v;", {f(1), f(2), f(3)}},
        {"const mat2 m = mat2(1.0, 2.0, 3.0, 4.0);\nconst vec2 k = m[1];", {f(3), f(4)}},
        {"const vec2 k = mat2(1.0, 2.0, 3.0, 4.0) * vec2(1.0, 1.0);", {f(4), f(6)}},
        /* division and remainder by zero: all ones at the result width */
        {"const int k = 7 / 0;", {all_ones}},
        {"const int k = 7 % 0;", {all_ones}},
        {"const uint k = 7u / 0u;", {0xffffffffu}},
        {"const int k = -7 / 2;", {(uint64_t)-3}},
        /* shift counts modulo 32 */
        {"const int k = 1 << 33;", {2}},
        {"const int k = -8 >> 1;", {(uint64_t)-4}},
        {"const uint k = 0x80000000u >> 31;", {1}},
        {"const float k = 1.0 + 0.0001;", {single(1.0 + (double)0.0001f)}},
        {"const uint k = packSnorm2x16(vec2(-1.0, 1.0));", {0x7fff8001u}},
        {"const uint k = packUnorm4x8(vec4(1.0, 0.5, 0.0, 0.0));", {0x80ffu}},
        {"const vec2 k = unpackHalf2x16(0x3c00c000u);", {f(-2), f(1)}},
        {"const vec4 k = unpackUnorm4x8(0xff00u);", {0, f(1), 0, 0}},
        {"const int k = findMSB(-1);", {all_ones}},
        {"const int k = findMSB(0x10);", {4}},
        {"const int k = findLSB(0);", {all_ones}},
        {"const int k = bitfieldExtract(5, 0, 0);", {0}},
        {"const int k = bitfieldExtract(0x70, 4, 4);", {7}},
        {"const uint k = bitfieldExtract(0xf0u, 4, 4);", {15}},
        {"const int k = bitfieldExtract(-16, 4, 4);", {all_ones}},
        {"const uint k = bitfieldInsert(0u, 3u, 4, 2);", {0x30}},
        {"const uint k = bitfieldReverse(1u);", {0x80000000u}},
        {"const int k = bitCount(0xff);", {8}},
        {"const float k = ldexp(1.5, 2);", {f(6)}},
        {"const float k = min(0.0 / 0.0, 1.0);", {f(1)}},
        {"const float k = sign(0.0 / 0.0);", {0}},
        {"const float k = sign(-3.0);", {f(-1)}},
        {"const int k = abs(-3);", {3}},
        {"const float k = clamp(5.0, 0.0, 1.0);", {f(1)}},
        {"const int k = clamp(-5, 0, 3);", {0}},
        {"const float k = mix(2.0, 4.0, 0.5);", {f(3)}},
        {"const float k = mix(2.0, 4.0, true);", {f(4)}},
        {"const float k = step(1.0, 0.5);", {0}},
        {"const float k = floor(-1.5) + ceil(1.25) + trunc(-2.5) + round(2.5) + roundEven(2.5);",
         {f(-2 + 2 - 2 + 3 + 2)}},
        {"const float k = fract(-1.25);", {f(0.75)}},
        {"const int k = floatBitsToInt(1.0);", {0x3f800000}},
        {"const float k = intBitsToFloat(0x40000000);", {f(2)}},
        {"const bool k = isnan(0.0 / 0.0);", {1}},
        {"const float k = radians(180.0);", {single(M_PI)}},
        {"const bool k = any(bvec2(false, true)) && !all(bvec2(false, true));", {1}},
        {"const bool k = lessThan(vec2(1.0, 2.0), vec2(2.0, 2.0)) == bvec2(true, false);", {1}},
        {"const float k = determinant(mat2(1.0, 2.0, 3.0, 4.0));", {f(-2)}},
        {"const mat2 k = transpose(mat2(1.0, 2.0, 3.0, 4.0));", {f(1), f(3), f(2), f(4)}},
        {"const mat2 k = matrixCompMult(mat2(1.0, 2.0, 3.0, 4.0), mat2(2.0));", {f(2), 0, 0, f(8)}},
        {"const mat2x3 k = matrixCompMult(mat2x3(1.0, 2.0, 3.0, 4.0, 5.0, 6.0), mat2x3(2.0));",
         {f(2), 0, 0, 0, f(10), 0}},
        {"const mat4x2 k = matrixCompMult(mat4x2(1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0), mat4x2(-1.0, 1.0, -1.0, 1.0, "
         "-1.0, 1.0, -1.0, 1.0));",
         {f(-1), f(2), f(-3), f(4), f(-5), f(6), f(-7), f(8)}},
        {"const float k = dot(vec3(1.0, 2.0, 3.0), vec3(4.0, 5.0, 6.0));", {f(32)}},
        {"const int k = true ? 1 : 2;", {1}},
        {"const int k = int(3.7) + int(-3.7);", {0}},
        {"const uint k = uint(-1.0);", {0}},
        {"const uint k = uint(3e9);", {3000000000u}},
        {"const uint k = uint(2147483648.0);", {2147483648u}},
        {"const bool k = 0.0 / 0.0 == 0.0 / 0.0;", {0}},
        {"const bool k = -0.0 == 0.0;", {1}},
        {"const bool k = ivec2(1, 2) != ivec2(1, 2);", {0}},
        {"const bool k = vec2(1.0, -0.0) == vec2(1.0, 0.0);", {1}},
        {"struct S { float x; int y; };\nconst bool k = S(1.0, 2) == S(1.0, 2);", {1}},
        {"struct S { float x; int y; };\nconst bool k = S(1.0, 2) != S(1.0, 3);", {1}},
        {"const bool k = float[2](1.0, 2.0) == float[2](1.0, 3.0);", {0}},
        {"const bool k = float[2](1.0, 2.0) != float[2](1.0, 3.0);", {1}},
        {"struct S { float x; int y; };\nconst S s = S(1.0, 2);\nconst int k = s.y;", {2}},
        {"struct S { float x; };\nconst S a[2] = S[2](S(1.0), S(2.0));\nconst float k = a[1].x;", {f(2)}},
        {"const int n = 3;\nconst int k = n * n;", {9}},
        {"const float k = sin(0.0) + cos(0.0);", {f(1)}},
    };
    for (const fold_case &c : cases) {
        // All cases share one loop body, so the trace is what names the failing declaration in the
        // output.
        SCOPED_TRACE(c.declarations);
        const cmpbep_essl_node *k = fold(c.declarations);
        // A shader that does not compile ends the whole test here, with the log. A wrong value
        // below lets the remaining cases run.
        ASSERT_EQ(checked, 1) << log_text();
        EXPECT_EQ(words(k), c.expected);
    }
}

/* The colour conversions fold with the standard's coefficients: black
 * gives the offsets exactly, and a round trip comes back. */
TEST_F(essl_fold, colour_conversions_fold_with_the_standards_coefficients)
{
    const char *yuv = "#version 300 es\n#extension GL_EXT_YUV_target : require\n";
    // With black input the matrix terms vanish and just the offsets remain, 16/255 for luma and
    // 128/255 for both chroma components. Nothing accumulates rounding error, so the words can be
    // compared exactly.
    const cmpbep_essl_node *k = fold("const vec3 k = rgb_2_yuv(vec3(0.0), itu_601);", yuv);
    ASSERT_EQ(checked, 1) << log_text();
    EXPECT_EQ(words(k), (std::vector<uint64_t>{single(0.062745098), single(0.501960784), single(0.501960784)}));
    // Two matrix products in single precision do not cancel bit for bit, so the round trip is
    // compared with a tolerance. The inputs 0.25, 0.5 and 0.75 are what 0.25 * (i + 1) yields in
    // the loop below.
    k = fold("const vec3 k = yuv_2_rgb(rgb_2_yuv(vec3(0.25, 0.5, 0.75), itu_709), itu_709);", yuv);
    ASSERT_EQ(checked, 1) << log_text();
    const std::vector<uint64_t> w = words(k);
    // The loop indexes three words, so a shorter vector from an unfolded initialiser has to stop
    // the test first.
    ASSERT_EQ(w.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_NEAR(cmpbep_bits_to_double(w[i]), 0.25 * (i + 1), 2e-3) << i;
}

/* Built-ins the GPU computes through its table functions fold the same
 * way, with the GPU's own edge behaviour. */
TEST_F(essl_fold, table_function_built_ins_fold_as_the_gpu_computes)
{
    constexpr uint64_t plus_infinity = 0x7ff0000000000000ull;
    // For refract, 1 - 2*2 * (1 - 0*0) = -3 is negative, which means total reflection and a zero
    // vector. For inverse, the determinant is 8 and the signed cofactors are 4, -0, -0 and 2, so
    // multiplying by 1/8 gives 0.5, -0, -0 and 0.25. Results with no short decimal form are
    // written as single-precision words and widened, because the slots hold doubles.
    static const fold_case cases[] = {
        {"const float k = pow(-2.0, 2.0);", {0}}, /* a negative base counts as +0 */
        {"const float k = pow(2.0, 10.0);", {f(1024)}},
        {"const float k = atanh(1.0);", {plus_infinity}}, /* not clamped: 1 / 0 */
        {"const float k = acosh(0.5);", {0}},             /* raised to acosh(1.0) */
        {"const vec3 k = normalize(vec3(0.0));", {0, 0, 0}},
        {"const vec2 k = refract(vec2(1.0, 0.0), vec2(0.0, 1.0), 2.0);", {0, 0}},
        {"const float k = length(vec2(3.0, 4.0));", {f(5)}},
        {"const float k = mod(7.0, 3.0);", {f(1)}},
        /* cofactors signed before the reciprocal multiplies: -0 off the diagonal */
        {"const mat2 k = inverse(mat2(2.0, 0.0, 0.0, 4.0));", {f(0.5), f(-0.0), f(-0.0), f(0.25)}},
        /* The GPU's single-precision sequences, not the host's libm. */
        {"const float k = cos(1.0);", {cmpbep_emu_cvt_f32_to_f64(0x3f0a5133u)}},
        {"const float k = 1.0 / 3.0;", {cmpbep_emu_cvt_f32_to_f64(0x3eaaaaabu)}},
        {"const float k = atan(1e30);", {cmpbep_emu_cvt_f32_to_f64(0x3fc90fdbu)}},
    };
    for (const fold_case &c : cases) {
        SCOPED_TRACE(c.declarations);
        const cmpbep_essl_node *k = fold(c.declarations);
        ASSERT_EQ(checked, 1) << log_text();
        EXPECT_EQ(words(k), c.expected);
    }
    /* -1 moves inside the domain: a large but finite negative value. */
    const std::vector<uint64_t> w = words(fold("const float k = atanh(-1.0);"));
    ASSERT_EQ(w.size(), 1u);
    // The mathematical value is minus infinity, so a finite result shows that the argument was
    // moved.
    EXPECT_TRUE(std::isfinite(cmpbep_bits_to_double(w[0])));
    // This bounds how far the argument may move: atanh falls below -5 only for arguments below
    // about -0.99991, so a shift much larger than 0.0001 would fail here.
    EXPECT_LT(cmpbep_bits_to_double(w[0]), -5.0);
    /* sinh and cosh from the same exponentials. */
    const std::vector<uint64_t> h = words(fold("const vec2 k = vec2(sinh(1.0), cosh(1.0));"));
    ASSERT_EQ(h.size(), 2u);
    // The host's sinh and cosh serve as references here, so the match is approximate. Singles
    // between 1 and 2 are about 1.2e-7 apart, which makes the tolerance roughly eight steps.
    EXPECT_NEAR(cmpbep_bits_to_double(h[0]), sinh(1.0), 1e-6);
    EXPECT_NEAR(cmpbep_bits_to_double(h[1]), cosh(1.0), 1e-6);
}

TEST_F(essl_fold, folded_results_take_the_type_and_precision_of_the_expression)
{
    /* The provisional evaluator's results are checked for their shape: a
     * constant of the expression's type, rounded to single precision. */
    const cmpbep_essl_node *k = fold("const float k = 1.0 / 3.0;");
    ASSERT_EQ(checked, 1) << log_text();
    ASSERT_EQ(words(k).size(), 1u);
    EXPECT_EQ(k->type->kind, CMPBEP_ESSL_KIND_FLOAT);
    // Rounding a value that is already at its type's precision leaves it unchanged, so equality
    // shows that the folder rounded its result. An unrounded double 1/3 would lose its low 29
    // fraction bits here and differ.
    EXPECT_EQ(k->value.slots[0].u64, cmpbep_essl_round_to_precision(k->value.slots[0].u64, k->type));
    EXPECT_NEAR(k->value.slots[0].f64, 1.0 / 3.0, 1e-7);
    k = fold("const vec3 k = normalize(vec3(3.0, 0.0, 4.0));");
    ASSERT_EQ(checked, 1) << log_text();
    ASSERT_EQ(words(k).size(), 3u);
    // The vector (3, 0, 4) has length 5, so the last component is 4/5.
    EXPECT_NEAR(k->value.slots[2].f64, 0.8, 1e-7);
    k = fold("const mat2 k = inverse(mat2(2.0, 0.0, 0.0, 4.0));");
    ASSERT_EQ(checked, 1) << log_text();
    ASSERT_EQ(words(k).size(), 4u);
    EXPECT_EQ(k->value.slots[0].f64, 0.5);
    // Compared as a double, -0.0 equals 0.0. The off-diagonal zeros may therefore carry either
    // sign here, while the table of words above requires the negative one.
    EXPECT_EQ(k->value.slots[1].f64, 0.0);
    EXPECT_EQ(k->value.slots[2].f64, 0.0);
    EXPECT_EQ(k->value.slots[3].f64, 0.25);
}

TEST_F(essl_fold, sizes_case_labels_and_comma_need_folded_constants)
{
    /* Sizes and labels made of constant expressions fold and are accepted. */
    check("#version 300 es\nprecision highp float;\nconst int N = 2;\nuniform float u[N * 2];\n"
          "void main() { int x = 0; switch (x) { case N + 1: break; } }\n");
    EXPECT_EQ(checked, 1) << log_text();
    EXPECT_EQ(global("u")->type->kind, CMPBEP_ESSL_KIND_ARRAY);
    // N * 2 has to be folded to 4 by the time the array type is built, since the count is stored
    // in the type.
    EXPECT_EQ(global("u")->type->count, 4u);

    /* The comma folds to its right operand in 1.00 only. */
    const cmpbep_essl_node *k = fold("const float k = (1.0, 2.0);", "#version 100\n");
    ASSERT_EQ(checked, 1) << log_text();
    EXPECT_EQ(words(k), std::vector<uint64_t>{f(2)});
    // GLSL ES 3.00 excludes the comma operator from constant expressions, so the same initialiser
    // is refused although both operands are literals.
    fold("const float k = (1.0, 2.0);", "#version 300 es\n");
    EXPECT_EQ(checked, 0);
    EXPECT_NE(log_text().find("constant"), std::string::npos) << log_text();

    // Each source uses a non-constant value in a different place: a uniform as an array size, a
    // uniform in a const initialiser, and a mutable local as a case label. `message` is searched
    // for as a substring, so it may be a full sentence or one word.
    static const struct {
        const char *source;
        const char *message;
    } refused[] = {
        {"uniform int n;\nfloat a[n];", "Array size must be a constant integral expression."},
        {"uniform float x;\nconst float k = x + 1.0;", "constant"},
        {"void g() { int i = 1; switch (i) { case i: break; } }", "case label must be a constant integer expression."},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.source);
        // None of these sources yields a usable `k`. fold() is called for the version, precision
        // and main() text it wraps around them, and its result is dropped.
        fold(r.source, "#version 300 es\n");
        EXPECT_EQ(checked, 0);
        EXPECT_NE(log_text().find(r.message), std::string::npos) << log_text();
    }
}

TEST_F(essl_fold, non_constant_indexes_keep_the_reference_and_bad_indexes_stay_unfolded)
{
    // `a` is a constant array but `i` is a uniform, so no element can be chosen while folding.
    check("#version 300 es\nprecision highp float;\nconst float a[3] = float[3](1.0, 2.0, 3.0);\nuniform int i;\n"
          "out vec4 o;\nvoid main() { o = vec4(a[i]); }\n");
    ASSERT_EQ(checked, 1) << log_text();
    // The same `body` field that holds a const variable's initialiser holds a function's statement
    // block, here that of main.
    const cmpbep_essl_symbol *main_fn = global("main");
    const cmpbep_essl_node *body = static_cast<const cmpbep_essl_node *>(main_fn->body);
    /* o = vec4(a[i]): the index still reads the variable a */
    const cmpbep_essl_node *assign = body->children[body->child_count - 1];
    // children[1] is the right-hand side, the vec4 constructor, and its first child is the
    // argument a[i]. The walk relies on that exact tree shape, so a wrapper node added around
    // either one would break it.
    const cmpbep_essl_node *index = assign->children[1]->children[0];
    // Checked with ASSERT because the next line reads the node's children.
    ASSERT_EQ(cmpbep_essl_node_kind(index), CMPBEP_ESSL_NODE_BINARY);
    // Reading a constant variable as a whole folds to its value, as `const vec3 k = v` does above.
    // Under a run-time index the name has to survive, or the array would no longer be there to
    // index.
    EXPECT_EQ(cmpbep_essl_node_kind(index->children[0]), CMPBEP_ESSL_NODE_VARIABLE);

    /* A constant index past the end is reported by the checker; the folder
     * never reads past the constant. */
    check("#version 300 es\nprecision highp float;\nconst float a[3] = float[3](1.0, 2.0, 3.0);\n"
          "out vec4 o;\nvoid main() { o = vec4(a[3]); o.x = vec3(1.0)[5]; }\n");
    // Both accesses are out of range: a[3] in an array of three elements, and component 5 of a
    // vec3.
    EXPECT_EQ(checked, 0);
    EXPECT_NE(log_text().find("S002"), std::string::npos) << log_text();
}

TEST_F(essl_fold, texture_offsets_and_gather_components_must_be_constant)
{
    // Argument numbers in the messages count from 1 and include the sampler, so `iv` in
    // textureOffset(s, v2, iv) is #3. The first row pins a complete message, and its 0:7 depends
    // on six lines standing ahead of main in the generated shader. Version 3.20 and
    // GL_OES_gpu_shader5 lift the constant rule for the gather offset, but the component must
    // still lie between 0 and 3.
    static const struct {
        const char *version;
        const char *call;
        const char *message; /* "" when accepted */
    } cases[] = {
        {"#version 300 es\n", "textureOffset(s, v2, iv)", "0:7: S0012: Texture operation argument #3 must be a constant expression\n"},
        {"#version 300 es\n", "textureOffset(s, v2, ivec2(1, 2))", ""},
        {"#version 300 es\n", "textureLodOffset(s, v2, 0.0, iv)", "argument #4 must be a constant expression"},
        {"#version 300 es\n", "textureGradOffset(s, v2, v2, v2, iv)", "argument #5 must be a constant expression"},
        {"#version 310 es\n", "textureGather(s, v2, 4)", "Texture operation argument #3 must be between 0 and 3\n"},
        {"#version 310 es\n", "textureGather(s, v2, -1)", "argument #3 must be between 0 and 3"},
        {"#version 310 es\n", "textureGather(s, v2, 3)", ""},
        {"#version 310 es\n", "textureGather(s, v2, n)", "argument #3 must be a constant expression"},
        {"#version 310 es\n", "textureGatherOffset(s, v2, iv)", "argument #3 must be a constant expression"},
        {"#version 320 es\n", "textureGatherOffset(s, v2, iv)", ""},
        {"#version 310 es\n#extension GL_OES_gpu_shader5 : enable\n", "textureGatherOffset(s, v2, iv)", ""},
        {"#version 320 es\n", "textureGatherOffset(s, v2, iv, 5)", "argument #4 must be between 0 and 3"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.call);
        // The uniforms `iv`, `v2` and `n` supply the non-constant arguments. A row that adds an
        // #extension line moves main down by one, so an exact position in its message would
        // differ.
        check(std::string(c.version) + "precision highp float;\nuniform highp sampler2D s;\nuniform ivec2 iv;\n"
                                       "uniform vec2 v2;\nuniform int n;\nvoid main() { vec4 r = " + c.call + "; }\n");
        // An empty message marks a call that must be accepted.
        if (!*c.message) {
            EXPECT_EQ(checked, 1) << log_text();
        } else {
            EXPECT_EQ(checked, 0);
            EXPECT_NE(log_text().find(c.message), std::string::npos) << log_text();
        }
    }
}

/* ---- The arithmetic itself ---------------------------------------------------------- */

class essl_const_arith : public arena_test {
protected:
    // Makes a scalar type in the fixture's pool; the tests do not free it. Signedness is a
    // separate flag, because signed and unsigned integers share one kind.
    cmpbep_essl_type *type(uint32_t kind, uint32_t precision, uint32_t is_unsigned = 0)
    {
        return cmpbep_essl_type_new(&pool, kind, 1, precision, is_unsigned);
    }
};

// Compares the evaluator with the hardware arithmetic models, operation by operation, bit for bit.
// The models work on single or half words and the evaluator on binary64 words, so operands and
// expected results are widened, which is exact.
TEST_F(essl_const_arith, float_operations_match_the_models_at_each_precision)
{
    // The fixed seed makes a failure repeatable.
    std::mt19937 rng(0x5eed);
    const cmpbep_essl_type *highp = type(CMPBEP_ESSL_KIND_FLOAT, CMPBEP_ESSL_PRECISION_HIGHP);
    const cmpbep_essl_type *mediump = type(CMPBEP_ESSL_KIND_FLOAT, CMPBEP_ESSL_PRECISION_MEDIUMP);
    for (int i = 0; i < 20000; ++i) {
        // Raw 32-bit patterns are used as operands, so subnormals, infinities and NaNs can turn up
        // along with ordinary numbers.
        const uint32_t a32 = rng(), b32 = rng();
        const uint64_t a = cmpbep_emu_cvt_f32_to_f64(a32), b = cmpbep_emu_cvt_f32_to_f64(b32);
        const uint32_t sum = cmpbep_emu_fadd_f32(a32, b32, CMPBEP_ROUND_NEAREST, 0);
        // Subtraction is modelled as an addition with the sign bit of b flipped.
        const uint32_t difference = cmpbep_emu_fadd_f32(a32, b32 ^ 0x80000000u, CMPBEP_ROUND_NEAREST, 0);
        // Two 24-bit significands multiply to at most 48 bits, which a double holds exactly, so
        // the narrowing is the one step that rounds.
        const uint32_t product = cmpbep_emu_cvt_f64_to_f32(cmpbep_emu_fmul_f32_wide(a32, b32, 0), CMPBEP_ROUND_NEAREST);
        // With the sign masked off, a pattern above 0x7f800000 is a NaN, while infinity itself
        // passes and is compared. The `continue` also skips the mediump half of this round and its
        // two random draws.
        if ((sum & 0x7fffffffu) > 0x7f800000u)
            continue; /* NaN payloads differ between the two paths */
        EXPECT_EQ(cmpbep_essl_fold_scalar_op(highp, CMPBEP_ESSL_OP_ADD, a, b, 0, highp, nullptr, 0),
                  cmpbep_emu_cvt_f32_to_f64(sum));
        // Needs its own NaN test, because a valid sum does not imply a valid difference: infinity
        // + infinity is infinity, but infinity - infinity is NaN.
        if ((difference & 0x7fffffffu) <= 0x7f800000u) {
            EXPECT_EQ(cmpbep_essl_fold_scalar_op(highp, CMPBEP_ESSL_OP_SUB, a, b, 0, highp, nullptr, 0),
                      cmpbep_emu_cvt_f32_to_f64(difference));
        }
        // The same holds for the product: 0 + infinity is infinity, but 0 * infinity is NaN.
        if ((product & 0x7fffffffu) <= 0x7f800000u) {
            EXPECT_EQ(cmpbep_essl_fold_scalar_op(highp, CMPBEP_ESSL_OP_MUL, a, b, 0, highp, nullptr, 0),
                      cmpbep_emu_cvt_f32_to_f64(product));
        }

        /* mediump: half operands, the binary16 product */
        const uint32_t a16 = rng() & 0xffffu, b16 = rng() & 0xffffu;
        // Half to single to double is exact at both steps, so `ah` has the same value as `a16`.
        const uint64_t ah = cmpbep_emu_cvt_f32_to_f64(cmpbep_emu_cvt_f16_to_f32(a16));
        const uint64_t bh = cmpbep_emu_cvt_f32_to_f64(cmpbep_emu_cvt_f16_to_f32(b16));
        const uint32_t product16 = cmpbep_emu_fmul_f16(a16, b16, CMPBEP_ROUND_NEAREST, 0);
        // The half-precision form of the NaN test: 0x7c00 is infinity, and larger magnitudes are
        // NaNs.
        if ((product16 & 0x7fffu) <= 0x7c00u) {
            EXPECT_EQ(cmpbep_essl_fold_scalar_op(mediump, CMPBEP_ESSL_OP_MUL, ah, bh, 0, mediump, nullptr, 0),
                      cmpbep_emu_cvt_f32_to_f64(cmpbep_emu_cvt_f16_to_f32(product16)));
        }
        const uint32_t sum16 = cmpbep_emu_fadd_f16(a16, b16, CMPBEP_ROUND_NEAREST, 0);
        // Bits 10 to 14 are the exponent of a half. With 11-bit significands and a gap of 12, the
        // sum spans at most 11 + 12 bits plus a carry, 24 in all, which is just what a single
        // holds. Beyond that, a sum formed in single could round once there and again to half, and
        // differ from the model's one rounding.
        const int exponent_gap = abs((int)((a16 >> 10) & 0x1f) - (int)((b16 >> 10) & 0x1f));
        if ((sum16 & 0x7fffu) <= 0x7c00u && exponent_gap <= 12) { /* the sum is exact in single */
            EXPECT_EQ(cmpbep_essl_fold_scalar_op(mediump, CMPBEP_ESSL_OP_ADD, ah, bh, 0, mediump, nullptr, 0),
                      cmpbep_emu_cvt_f32_to_f64(cmpbep_emu_cvt_f16_to_f32(sum16)));
        }
        // EXPECT does not stop the loop, so without this one broken operation could report
        // thousands of failures.
        if (HasFailure())
            break;
    }
}

TEST_F(essl_const_arith, integer_widths_follow_the_precision)
{
    const cmpbep_essl_type *mint = type(CMPBEP_ESSL_KIND_INT, CMPBEP_ESSL_PRECISION_MEDIUMP);
    const cmpbep_essl_type *muint = type(CMPBEP_ESSL_KIND_INT, CMPBEP_ESSL_PRECISION_MEDIUMP, 1);
    const cmpbep_essl_type *huint = type(CMPBEP_ESSL_KIND_INT, CMPBEP_ESSL_PRECISION_HIGHP, 1);
    const cmpbep_essl_type *mfloat = type(CMPBEP_ESSL_KIND_FLOAT, CMPBEP_ESSL_PRECISION_MEDIUMP);
    /* shift counts modulo 16 at mediump, results kept to 16 bits */
    EXPECT_EQ(cmpbep_essl_fold_scalar_op(mint, CMPBEP_ESSL_OP_SHL, 1, 17, 0, mint, nullptr, 0), 2u);
    // 1 << 15 is 0x8000, which is -32768 as a signed 16-bit value, and it is then sign-extended to
    // the 64-bit slot.
    EXPECT_EQ(cmpbep_essl_fold_scalar_op(mint, CMPBEP_ESSL_OP_SHL, 1, 15, 0, mint, nullptr, 0), (uint64_t)-32768);
    // 0xffff + 1 is 0x10000, and the low 16 bits that remain are zero.
    EXPECT_EQ(cmpbep_essl_fold_scalar_op(muint, CMPBEP_ESSL_OP_ADD, 0xffff, 1, 0, muint, nullptr, 0), 0u);
    // Division by zero gives all ones at the width of the result: 16 bits here, 32 bits for the
    // highp type below.
    EXPECT_EQ(cmpbep_essl_fold_scalar_op(muint, CMPBEP_ESSL_OP_DIV, 5, 0, 0, muint, nullptr, 0), 0xffffu);
    EXPECT_EQ(cmpbep_essl_fold_scalar_op(huint, CMPBEP_ESSL_OP_DIV, 5, 0, 0, huint, nullptr, 0), 0xffffffffu);
    EXPECT_EQ(cmpbep_essl_fold_scalar_op(huint, CMPBEP_ESSL_OP_SUB, 0, 1, 0, huint, nullptr, 0), 0xffffffffu);
    /* INT_MIN / -1 wraps instead of trapping */
    const cmpbep_essl_type *hint = type(CMPBEP_ESSL_KIND_INT, CMPBEP_ESSL_PRECISION_HIGHP);
    // The operand is the 64-bit minimum, for which a signed 64-bit division by -1 overflows in
    // C++. The low 32 bits of 0x8000000000000000 are zero, so the highp result is 0.
    EXPECT_EQ(cmpbep_essl_fold_scalar_op(hint, CMPBEP_ESSL_OP_DIV, (uint64_t)INT64_MIN, (uint64_t)-1, 0, hint,
                                         nullptr, 0),
              0u);
    /* a mediump float result is a half: 1.0 + 0.0001 is 1.0 */
    EXPECT_EQ(cmpbep_essl_fold_scalar_op(mfloat, CMPBEP_ESSL_OP_ADD, f(1.0), f(0.0001), 0, mfloat, nullptr, 0),
              f(1.0));
    // 65520 lies midway between 65504, the largest finite half, and 65536. The tie rounds up and
    // overflows to infinity.
    EXPECT_EQ(cmpbep_essl_round_to_precision(f(65520.0), mfloat), f(INFINITY));
    /* mediump mod rounds 1/b and the quotient to half before the floor:
     * 10.7265625 / 5.36328125 is exactly 2, but the half quotient is
     * 1.999, so the remainder is b itself; in highp it is 0. */
    const cmpbep_essl_type *hfloat = type(CMPBEP_ESSL_KIND_FLOAT, CMPBEP_ESSL_PRECISION_HIGHP);
    // Both operands are exact halves, 1373/128 and 1373/256, so the difference between the two
    // precisions comes from the intermediate steps and not from rounding the inputs.
    EXPECT_EQ(cmpbep_essl_fold_scalar_op(mfloat, CMPBEP_ESSL_BI_MOD, f(10.7265625), f(5.36328125), 0, mfloat, nullptr,
                                         0),
              f(5.36328125));
    EXPECT_EQ(cmpbep_essl_fold_scalar_op(hfloat, CMPBEP_ESSL_BI_MOD, f(10.7265625), f(5.36328125), 0, hfloat, nullptr,
                                         0),
              0u);
    // Integers are cut to their low bits and not clamped: 0x12345678 becomes 0x5678.
    EXPECT_EQ(cmpbep_essl_round_to_precision(0x12345678, muint), 0x5678u);
}

TEST_F(essl_const_arith, determinants_expand_along_the_first_column)
{
    // Columns are four words apart even for a 3x3 matrix, and the fourth word of a column is
    // padding. The columns here are (2,0,1), (1,3,2) and (1,1,2).
    const uint64_t m3[16] = {f(2), f(0), f(1), 0, f(1), f(3), f(2), 0, f(1), f(1), f(2), 0};
    EXPECT_EQ(cmpbep_essl_const_determinant(m3, 3), f(6)); /* 2(6-2) - 0 + 1(1-3) */
    // Despite its name the matrix has 3 on the diagonal, at indexes 0, 5, 10 and 15, so the 4x4
    // determinant is 3 to the fourth power, 81.
    uint64_t identity[16] = {};
    for (int i = 0; i < 4; ++i)
        identity[i * 4 + i] = f(3);
    EXPECT_EQ(cmpbep_essl_const_determinant(identity, 4), f(81));
    // At order 1 the determinant is the first element alone, whatever else the array holds.
    EXPECT_EQ(cmpbep_essl_const_determinant(identity, 1), f(3));
}

/* Packed arithmetic on 16-bit lanes and bytes of 32-bit words: lanes wrap
 * on their own, and the narrowing and widening forms move lanes between
 * words and components. */
TEST_F(essl_const_arith, packed_arithmetic_works_per_lane)
{
    cmpbep_essl_type *uint2 = cmpbep_essl_type_new(&pool, CMPBEP_ESSL_KIND_INT, 2, CMPBEP_ESSL_PRECISION_HIGHP, 1);
    cmpbep_essl_type *uint4 = cmpbep_essl_type_new(&pool, CMPBEP_ESSL_KIND_INT, 4, CMPBEP_ESSL_PRECISION_HIGHP, 1);
    cmpbep_essl_type *uint1 = type(CMPBEP_ESSL_KIND_INT, CMPBEP_ESSL_PRECISION_HIGHP, 1);
    // Shared by all the calls below. A call that writes fewer components leaves old words behind
    // it, so the checks look at just the components of that call's result type.
    uint64_t out[4] = {};
    // Each word holds two lanes: a[0] is 3 in the high lane and 0xffff in the low one. The second
    // words give 2 * 1 + 0 and 1 * 3 + 0, hence 0x00020003.
    const uint64_t a[2] = {0x0003fffful, 0x00020001ul}, b[2] = {0x00050002ul, 0x00010003ul}, c[2] = {0x00010001ul, 0};
    ASSERT_TRUE(cmpbep_essl_fold_vector_op(uint2, CMPBEP_ESSL_BI_PACKEDFMA2X16, out, 2, a, b, c, nullptr, uint2, uint2, 0));
    EXPECT_EQ(out[0], 0x0010ffffu); /* low: 0xffff * 2 + 1 wraps to 0xffff; high: 3 * 5 + 1 */
    EXPECT_EQ(out[1], 0x00020003u);
    ASSERT_TRUE(cmpbep_essl_fold_vector_op(uint2, CMPBEP_ESSL_BI_PACKEDSUB2X16, out, 2, b, a, nullptr, nullptr, uint2,
                                           uint2, 0));
    // The operands are swapped, so this is b - a. The low lane is 2 - 0xffff, which wraps to 3,
    // and the high lane is 5 - 3 = 2. A plain 32-bit subtraction would borrow across the lanes and
    // give 0x00010003.
    EXPECT_EQ(out[0], 0x00020003u);
    EXPECT_EQ(out[1], 0xffff0002u); /* 1 - 2 wraps in the high lane */
    // One scalar selector serves both words, and this one leaves them unchanged.
    const uint64_t sel[1] = {0x10};
    ASSERT_TRUE(cmpbep_essl_fold_vector_op(uint2, CMPBEP_ESSL_BI_PACKEDSWIZZLE2X16, out, 2, a, sel, nullptr, nullptr,
                                           uint2, uint1, 0));
    EXPECT_EQ(out[0], 0x0003fffful);
    EXPECT_EQ(out[1], 0x00020001ul);
    // 0xabcd5678 has bits above both lane widths, to show that narrowing drops them: 0x5678
    // survives at 16 bits and 0x78 at 8.
    const uint64_t parts[4] = {0x1234, 0xabcd5678, 0x9a, 0xbc};
    // The count after `out` follows the operand and not the result: four components go in, and the
    // uint2 result takes two lanes per word, lowest first.
    ASSERT_TRUE(cmpbep_essl_fold_vector_op(uint2, CMPBEP_ESSL_BI_PACKEDNARROW32TO16, out, 4, parts, nullptr, nullptr,
                                           nullptr, uint4, nullptr, 0));
    EXPECT_EQ(out[0], 0x56781234u);
    EXPECT_EQ(out[1], 0x00bc009au);
    ASSERT_TRUE(cmpbep_essl_fold_vector_op(uint1, CMPBEP_ESSL_BI_PACKEDNARROW32TO8, out, 4, parts, nullptr, nullptr,
                                           nullptr, uint4, nullptr, 0));
    EXPECT_EQ(out[0], 0xbc9a7834u);
    const uint64_t word[2] = {0xbc9a7834u, 0x00010002u};
    ASSERT_TRUE(cmpbep_essl_fold_vector_op(uint4, CMPBEP_ESSL_BI_PACKEDZEROEXTEND16TO32, out, 2, word, nullptr, nullptr,
                                           nullptr, uint2, nullptr, 0));
    // The low lane comes out first, and 0xbc9a stays positive although its top bit is set, because
    // the lanes are extended with zeros.
    EXPECT_EQ(std::vector<uint64_t>(out, out + 4), (std::vector<uint64_t>{0x7834, 0xbc9a, 2, 1}));
    ASSERT_TRUE(cmpbep_essl_fold_vector_op(uint4, CMPBEP_ESSL_BI_PACKEDZEROEXTEND8TO32, out, 1, word, nullptr, nullptr,
                                           nullptr, uint1, nullptr, 0));
    // With a count of 1, just the first word is spread, one byte per component.
    EXPECT_EQ(std::vector<uint64_t>(out, out + 4), (std::vector<uint64_t>{0x34, 0x78, 0x9a, 0xbc}));
}

TEST_F(essl_fold, constants_fold_at_the_precision_of_their_operands)
{
    /* Each initialiser is computed from const variables of precision P;
     * the folded value must be the one the evaluator gives at P, and the
     * two precisions must give different values. */
    struct case_ {
        const char *declarations; /* P stands for the precision */
        uint32_t op;
        // The operands of the last operation in the declarations. A one-operand function such as
        // sin has 0.0 for b.
        double a, b;
    };
    // At mediump, 60000 + 60000 exceeds the largest half and becomes infinity even though `k` is
    // highp: the operands decide, not the destination. Likewise 1.0 + 0.0001 stays 1.0, since
    // halves just above 1 are about 0.001 apart. In the last case the default returns to highp
    // before `k`, so the constants must remember the precision they were declared with.
    static const case_ cases[] = {
        {"const P float a = 10.7265625;\nconst P float b = 5.36328125;\nconst P float k = mod(a, b);",
         CMPBEP_ESSL_BI_MOD, 10.7265625, 5.36328125},
        {"const P float a = 1.0;\nconst float k = a + 0.0001;", CMPBEP_ESSL_OP_ADD, 1.0, 0.0001},
        {"const P float a = 60000.0;\nconst highp float k = a + a;", CMPBEP_ESSL_OP_ADD, 60000.0, 60000.0},
        {"const P float a = 1.0;\nconst P float b = 3.0;\nconst float k = a / b;", CMPBEP_ESSL_OP_DIV, 1.0, 3.0},
        {"const P float a = 1.0;\nconst float k = sin(a);", CMPBEP_ESSL_BI_SIN, 1.0, 0.0},
        {"const P vec2 v = vec2(0.0, 1.0);\nconst float k = v[1] + 0.0001;", CMPBEP_ESSL_OP_ADD, 1.0, 0.0001},
        {"const P vec2 v = vec2(0.0, 1.0);\nconst float k = v.y + 0.0001;", CMPBEP_ESSL_OP_ADD, 1.0, 0.0001},
        /* the default precision in force where the constants are declared */
        {"precision P float;\nconst float a = 10.7265625;\nconst float b = 5.36328125;\nprecision highp float;\n"
         "const float k = mod(a, b);",
         CMPBEP_ESSL_BI_MOD, 10.7265625, 5.36328125},
    };
    // The order must match `names` below, because `p` indexes both.
    const cmpbep_essl_type *precision_types[] = {
        cmpbep_essl_type_new(&pool, CMPBEP_ESSL_KIND_FLOAT, 1, CMPBEP_ESSL_PRECISION_MEDIUMP, 0),
        cmpbep_essl_type_new(&pool, CMPBEP_ESSL_KIND_FLOAT, 1, CMPBEP_ESSL_PRECISION_HIGHP, 0)};
    const char *names[] = {"mediump", "highp"};
    for (const case_ &c : cases) {
        for (int p = 0; p < 2; ++p) {
            std::string source = c.declarations;
            // Replaces every capital P, so the declarations must use that letter for nothing else.
            // The loop ends because neither replacement contains a capital P.
            for (size_t at; (at = source.find('P')) != std::string::npos;)
                source.replace(at, 1, names[p]);
            const std::vector<uint64_t> w = words(fold(source));
            uint64_t expected[2];
            // Both precisions are evaluated for each source, so that the two values can be
            // compared with each other before the folded one is checked.
            for (int q = 0; q < 2; ++q)
                expected[q] = cmpbep_essl_fold_scalar_op(precision_types[q], c.op, f(c.a), f(c.b), 0,
                                                         precision_types[q], nullptr, options.hw_rev);
            // If both precisions gave the same value, the case could not tell which of them the
            // folder had used.
            ASSERT_NE(expected[0], expected[1]) << c.declarations;
            ASSERT_EQ(w.size(), 1u) << source << "\n" << log_text();
            EXPECT_EQ(w[0], expected[p]) << source << "\ngot " << cmpbep_bits_to_double(w[0]);
        }
    }
}
