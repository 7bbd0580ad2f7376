/* Whole shaders against the language's accept and refuse rules where a
 * version, a stage or an extension decides: one row per rule, with the
 * whole log the front end gives (empty when the shader is accepted). */
#include <string>

#include "essl_test_util.h"

// One row pairs a complete shader with the exact log text expected for it. There is no separate
// accept or refuse flag, because the test derives the verdict from whether log is empty. A row
// therefore cannot describe a shader that is accepted with a message or refused without one. The
// members are filled by position, so reordering them means reordering every row of the table.
struct language_rule {
    // Used only as the trace label when a row fails and never compared with anything. Keep it
    // distinct from the other rows, since it is what tells the reader which shader broke.
    const char *rule;
    // The stage can decide the verdict by itself: a struct input is refused in the VERT row `in S
    // s;` but accepted as `in S s_in[];` in the TESC, TESE and GEOM rows.
    uint32_t stage;
    // The text is one string whose line ends are written out as \n, and those line ends fix the
    // line numbers expected in log. Without a #version line the shader is a 1.00 one, which the
    // row on 1.00 array constructors relies on.
    const char *source;
    // Must not be null, as the test reads its first character. Each message is written in full
    // with its position prefix and closing \n, because the comparison is for equality and not for
    // a matching part.
    const char *log; /* the whole log; "" when the shader is accepted */
};

static const language_rule language_rules[] = {
    /* Arrays of arrays arrive in 3.10, in blocks and structs as anywhere. */
    {"array of arrays in a 3.00 uniform block", VERT,
     "#version 300 es\nuniform B { float a[2][3]; };\nvoid main() { gl_Position = vec4(a[1][2]); }\n",
     "0:2: L0001: Arrays of arrays are prohibited.\n"},
    {"array type of arrays in a 3.00 uniform block", VERT,
     "#version 300 es\nuniform B { float[2] a[3]; } b;\nvoid main() { gl_Position = vec4(b.a[1][0]); }\n",
     "0:2: L0001: Arrays of arrays are prohibited.\n"},
    {"array of arrays in a 3.00 struct", VERT,
     "#version 300 es\nstruct S { float a[2][3]; };\nuniform S s;\nvoid main() { gl_Position = vec4(s.a[1][2]); }\n",
     "0:2: L0001: Arrays of arrays are prohibited.\n"},
    {"array of arrays in a 3.10 uniform block", VERT,
     "#version 310 es\nuniform B { float a[2][3]; };\nvoid main() { gl_Position = vec4(a[1][2]); }\n", ""},
    /* matrixCompMult takes every matrix shape from 3.00 on. */
    {"matrixCompMult of every non-square shape", FRAG,
     "#version 300 es\nprecision highp float;\nout vec4 o;\n"
     "uniform mat2x3 a; uniform mat3x2 b; uniform mat2x4 c; uniform mat4x2 d; uniform mat3x4 e; uniform mat4x3 f;\n"
     "void main() { o = vec4(matrixCompMult(a, a)[1][2] + matrixCompMult(b, b)[2][1] + matrixCompMult(c, c)[1][3] +\n"
     "  matrixCompMult(d, d)[3][1] + matrixCompMult(e, e)[2][3] + matrixCompMult(f, f)[3][2]); }\n",
     ""},
    {"matrixCompMult of two shapes", FRAG,
     "#version 300 es\nprecision highp float;\nout vec4 o;\nuniform mat2x3 a; uniform mat3x2 b;\n"
     "void main() { o = vec4(matrixCompMult(a, b)[0][0]); }\n",
     "0:5: S0001: No matching overload for function 'matrixCompMult' found\n"},
    /* The shadow image names are not reserved in any 3.x version. */
    {"shadow image names are identifiers", FRAG,
     "#version 300 es\nprecision highp float;\nout vec4 o;\n"
     "float image1DShadow, image2DShadow, image1DArrayShadow, image2DArrayShadow;\n"
     "void main() { o = vec4(image2DShadow + image2DArrayShadow); }\n",
     ""},
    {"shadow image names are identifiers in 3.10", FRAG,
     "#version 310 es\nprecision highp float;\nout vec4 o;\nint image1DShadow;\n"
     "void main() { o = vec4(image1DShadow); }\n",
     ""},
    {"image1D stays reserved", FRAG,
     "#version 300 es\nprecision highp float;\nout vec4 o;\nint image1D;\nvoid main() { o = vec4(0.0); }\n",
     "0:4: L0003: Keyword 'image1D' is reserved\n"},
    /* `precise` needs a gpu_shader5 extension in 3.10; 3.20 has it. */
    {"precise reserved in 3.10", VERT, "#version 310 es\nprecise float x;\nvoid main() { gl_Position = vec4(x); }\n",
     "0:2: L0003: Keyword 'precise' is reserved\n"},
    {"precise reserved in a 3.10 function", VERT,
     "#version 310 es\nvoid main() { precise float y = 1.0; gl_Position = vec4(y); }\n",
     "0:2: L0003: Keyword 'precise' is reserved\n"},
    {"precise under the EXT extension", VERT,
     "#version 310 es\n#extension GL_EXT_gpu_shader5 : require\nprecise out float x;\n"
     "void main() { x = 1.0; gl_Position = vec4(x); }\n",
     ""},
    {"precise on a struct member under the OES extension", VERT,
     "#version 310 es\n#extension GL_OES_gpu_shader5 : enable\nstruct S { precise float a; };\n"
     "void main() { precise float y = 1.0; gl_Position = vec4(y); }\n",
     ""},
    {"precise in 3.20", VERT, "#version 320 es\nprecise out float x;\nvoid main() { x = 1.0; gl_Position = vec4(x); }\n",
     ""},
    /* A block's instance name follows the rules of every declared name:
     * "gl_" starts the implementation's names; a double underscore is
     * reserved without being an error, as for variables. */
    {"gl_ instance name", VERT,
     "#version 300 es\nuniform B { float a; } gl_b;\nvoid main() { gl_Position = vec4(gl_b.a); }\n",
     "0:2: L0006: Illegal identifier name 'gl_b'\n"},
    {"gl_ instance name of an output block", VERT,
     "#version 320 es\nout B { float a; } gl_Out;\nvoid main() { gl_Out.a = 1.0; }\n",
     "0:2: L0006: Illegal identifier name 'gl_Out'\n"},
    {"double underscore instance name", VERT,
     "#version 300 es\nuniform B { float a; } x__y;\nvoid main() { gl_Position = vec4(x__y.a); }\n", ""},
    /* A block member may repeat its block's storage qualifier. */
    {"uniform block member repeats uniform", VERT,
     "#version 300 es\nuniform B { uniform highp float a; };\nvoid main() { gl_Position = vec4(a); }\n", ""},
    {"output block member repeats out", VERT,
     "#version 320 es\nout O { out float b; } o;\nvoid main() { o.b = 1.0; gl_Position = vec4(0.0); }\n", ""},
    {"input and buffer block members repeat theirs", FRAG,
     "#version 320 es\nprecision highp float;\nin I { in float c; };\n"
     "layout(std430, binding = 0) buffer S { buffer float d; };\nout vec4 o;\nvoid main() { o = vec4(c + d); }\n",
     ""},
    {"a member's own repetition", VERT,
     "#version 320 es\nuniform B { uniform uniform float a; };\nvoid main() { gl_Position = vec4(a); }\n",
     "0:2: L0001: Variable qualifier specified twice\n"},
    {"a member of another storage", VERT,
     "#version 300 es\nuniform B { in float b; };\nvoid main() { gl_Position = vec4(b); }\n",
     "0:2: L0001: Multiple variable qualifiers specified\n"},
    /* Interpolation and auxiliary qualifiers on I/O block members. */
    {"interpolation on input block members", FRAG,
     "#version 320 es\nprecision highp float;\nin B { flat int x; smooth float y; centroid vec2 z; flat sample int w; };\n"
     "out vec4 o;\nvoid main() { o = vec4(float(x + w) + y + z.x); }\n",
     ""},
    {"interpolation on output block members under the extension", VERT,
     "#version 310 es\n#extension GL_EXT_shader_io_blocks : require\n"
     "out B { flat int x; centroid smooth float y; };\nvoid main() { x = 1; y = 1.0; gl_Position = vec4(0.0); }\n",
     ""},
    {"a member's interpolation where the block has one", FRAG,
     "#version 320 es\nprecision highp float;\nflat in B { flat int x; } b;\nout vec4 o;\n"
     "void main() { o = vec4(float(b.x)); }\n",
     ""},
    {"a member's own interpolation twice", FRAG,
     "#version 320 es\nprecision highp float;\nin B { flat smooth float x; };\nout vec4 o;\nvoid main() { o = vec4(x); }\n",
     "0:3: L0001: Interpolation qualifier specified twice\n"},
    /* Only outputs may be invariant: never a uniform or buffer block or
     * one of its members. */
    {"invariant uniform block", VERT,
     "#version 300 es\ninvariant uniform B { float a; };\nvoid main() { gl_Position = vec4(a); }\n",
     "0:2: S0034: Variables of this kind cannot be declared invariant\n"},
    {"invariant uniform block member", VERT,
     "#version 300 es\nuniform B { invariant float a; };\nvoid main() { gl_Position = vec4(a); }\n",
     "0:2: S0034: Variables of this kind cannot be declared invariant\n"},
    {"invariant buffer block member", VERT,
     "#version 310 es\nlayout(std430, binding = 0) buffer B { invariant float p; } b;\n"
     "void main() { gl_Position = vec4(b.p); }\n",
     "0:2: S0034: Variables of this kind cannot be declared invariant\n"},
    {"invariant redeclaration of a uniform block member", VERT,
     "#version 300 es\nuniform B { float a; };\ninvariant a;\nvoid main() { gl_Position = vec4(a); }\n",
     "0:3: S0034: Variables of this kind cannot be declared invariant\n"},
    {"invariant output block member", VERT,
     "#version 320 es\nout B { invariant vec4 p; } b;\nvoid main() { b.p = vec4(1.0); gl_Position = vec4(0.0); }\n",
     ""},
    /* Tessellation and geometry stages pass structs per vertex. */
    {"struct I/O of a 3.20 tessellation control shader", TESC,
     "#version 320 es\nlayout(vertices = 3) out;\nstruct S { vec4 a; float b; };\nin S s_in[];\nout S s_out[];\n"
     "patch out S p;\nvoid main() { s_out[gl_InvocationID] = s_in[gl_InvocationID]; p = s_in[0]; }\n",
     ""},
    {"struct I/O of a 3.10 tessellation control shader", TESC,
     "#version 310 es\n#extension GL_OES_tessellation_shader : require\nlayout(vertices = 3) out;\n"
     "struct S { vec4 a; float b; };\nin S s_in[];\nout S s_out[];\n"
     "void main() { s_out[gl_InvocationID] = s_in[gl_InvocationID]; }\n",
     ""},
    {"struct I/O of a 3.10 tessellation evaluation shader", TESE,
     "#version 310 es\n#extension GL_EXT_tessellation_shader : require\nlayout(triangles) in;\n"
     "struct S { vec4 a; float b; };\nin S s_in[];\nout S s_out;\nvoid main() { s_out = s_in[0]; }\n",
     ""},
    {"struct I/O of a 3.10 geometry shader", GEOM,
     "#version 310 es\n#extension GL_EXT_geometry_shader : require\nlayout(points) in;\n"
     "layout(points, max_vertices = 1) out;\nstruct S { vec4 a; float b; };\nin S s_in[];\nout S s_out;\n"
     "void main() { s_out = s_in[0]; EmitVertex(); }\n",
     ""},
    {"arrays of structs per vertex", TESC,
     "#version 320 es\nlayout(vertices = 3) out;\nstruct S { vec4 a; float b; };\nin S s_in[][2];\nvoid main() {}\n",
     "0:4: S0049: Illegal type for input variable 's_in'\n"},
    {"struct vertex inputs", VERT,
     "#version 320 es\nstruct S { vec4 a; };\nin S s;\nvoid main() { gl_Position = s.a; }\n",
     "0:3: S0049: Illegal type for input variable 's'\n"},
    /* A statement or condition that starts with an array constructor is an
     * expression; a type with sizes and a name still declares. */
    {"array constructors start statements and conditions", FRAG,
     "#version 300 es\nprecision highp float;\nuniform float g4[4];\nout vec4 o;\nvoid main() {\n"
     "  float[4](1.0, 2.0, 3.0, 4.0);\n"
     "  if (float[4](1.0, 2.0, 3.0, 4.0) == g4) o = vec4(1.0);\n"
     "  while (float[4](1.0, 2.0, 3.0, 4.0) != g4) { o = vec4(2.0); break; }\n"
     "  do {} while (float[4](1.0, 2.0, 3.0, 4.0) != g4);\n"
     "  for (float[1](1.0)[0]; float[1](1.0) != float[1](2.0);) break;\n"
     "  float[4] a = float[4](1.0, 2.0, 3.0, 4.0); float[2](a[0], a[1])[1];\n}\n",
     ""},
    {"struct and nested array constructors start statements", FRAG,
     "#version 310 es\nprecision highp float;\nstruct S { float x; };\nvoid main() {\n"
     "  S[2](S(1.0), S(2.0));\n  float[2][2](float[2](1.0, 2.0), float[2](3.0, 4.0));\n}\n",
     ""},
    {"1.00 has no array constructors", FRAG,
     "precision highp float;\nvoid main() { float[2](1.0, 2.0); gl_FragColor = vec4(0.0); }\n",
     "0:2: L0001: Expected identifier, found '['\n"},
    {"an array type without a name", FRAG,
     "#version 300 es\nprecision highp float;\nvoid main() { float[2] = 1.0; }\n",
     "0:3: L0001: Expected identifier, found '='\n"},
    /* Memory qualifiers bind image arguments only; a buffer variable is
     * passed by value, and writing it through out stays an l-value error. */
    {"readonly buffer members passed by value", COMP,
     "#version 310 es\nlayout(local_size_x = 1) in;\n"
     "layout(std430, binding = 0) readonly buffer B { float v; vec4 w[2]; } b;\n"
     "layout(std430, binding = 1) buffer C { float r; } c;\n"
     "float f(float x) { return x * 2.0; }\nfloat g(vec4 x[2]) { return x[0].x; }\n"
     "void main() { c.r = f(b.v) + g(b.w); }\n",
     ""},
    {"a readonly buffer member to an out parameter", COMP,
     "#version 310 es\nlayout(local_size_x = 1) in;\nlayout(std430, binding = 0) readonly buffer B { float v; } b;\n"
     "void f(out float x) { x = 1.0; }\nvoid main() { f(b.v); }\n",
     "0:5: S0027: Cannot modify a readonly variable\n"},
    {"a readonly image to an unqualified image parameter", COMP,
     "#version 310 es\nlayout(local_size_x = 1) in;\nlayout(binding = 0, r32f) readonly uniform highp image2D img;\n"
     "float f(highp image2D i) { return imageLoad(i, ivec2(0)).x; }\nvoid main() { f(img); }\n",
     "0:5: S0001: Function call discards 'readonly' access qualifier.\n"},
};

// Adds nothing to its base and serves to give these tests a suite name of their own. GoogleTest
// builds a new fixture object for every TEST_F, so the two tests below share no state, while the
// rows looped over inside one test all use the same object.
class essl_language_rules : public essl_front_test {};

// Each row goes through check, and then both results it leaves behind are compared: the log text
// and the checked value. Comparing the two catches a shader that is refused silently as well as
// one that is accepted despite an error message.
TEST_F(essl_language_rules, shaders_are_accepted_or_refused_as_the_language_says)
{
    // All rows run on one fixture object, so the whole-log comparison holds only as long as check
    // starts every row with an empty log. Messages left over from a refused row would otherwise
    // make the next one fail.
    for (const language_rule &r : language_rules) {
        // The trace lasts until the end of this iteration and adds the rule to any failure
        // reported within it, including failures raised inside check. Without it a mismatch would
        // show two logs but not the row they belong to.
        SCOPED_TRACE(r.rule);
        // The source comes first and the stage second here, the reverse of the make call in the
        // recursion test.
        check(r.source, r.stage);
        // Equality also fails on additional messages, so a refused shader has to give exactly the
        // listed ones and no follow-up errors. EXPECT rather than ASSERT lets the remaining rows
        // run after a mismatch.
        EXPECT_EQ(log_text(), r.log);
        // The expected verdict is computed from the row: an empty log has '\0' as its first
        // character, which gives true, while a log starting with "0:2: L0001" has '0' there and
        // gives false.
        EXPECT_EQ(checked, *r.log == '\0');
    }
}

/* Static recursion is reported at the definition of the function whose
 * call closes the cycle, not at the start of the source. */
TEST_F(essl_language_rules, static_recursion_is_reported_at_the_function)
{
    // Two shapes of cycle: a function that calls itself, and two functions that call each other
    // through a prototype. Neither depends on run-time values. In the first, f(1.0) calls f(0.0),
    // which returns at once, yet the shader is still refused because the call graph contains a
    // cycle.
    static const struct {
        const char *source;
        const char *log;
    } cases[] = {
        {"#version 300 es\nprecision highp float;\nout vec4 o;\n"
         "float f(float x) { return x > 0.0 ? f(x - 1.0) : x; }\nvoid main() { o = vec4(f(1.0)); }\n",
         "0:4: S0053: Shader contains static recursion\n"},
        {"#version 300 es\nprecision highp float;\nout vec4 o;\nfloat g(float x);\n"
         "float f(float x) { return g(x); }\n\nfloat g(float x) { return f(x); }\n"
         "void main() { o = vec4(f(1.0)); }\n",
         "0:5: S0053: Shader contains static recursion\n"},
    };
    // The row type has no name, so auto is needed to bind a reference to it.
    for (const auto &c : cases) {
        // These rows carry no label, so the shader text itself identifies the failing case.
        SCOPED_TRACE(c.source);
        // A failed ASSERT leaves the whole test, so later cases are skipped too. That is stricter
        // than the EXPECT lines below because the phases run on ctx, which is of no use if the
        // setup did not succeed.
        ASSERT_TRUE(make(FRAG, {c.source}));
        // Only an output argument for the call below. It starts without a value and is not read
        // afterwards, since every case here expects the run to be refused.
        cmpbep_essl_program *program;
        // Runs all phases directly instead of going through check as the table test does. The
        // result 0 is fixed for every case, as this table has no accepted shader.
        EXPECT_EQ(cmpbep_essl_run_phases(ctx, CMPBEP_ESSL_PHASE_ALL, &program), 0);
        // The return value alone would also be 0 for an unrelated error, so the log is what proves
        // that recursion was the reason. It must hold the message once, even when two functions
        // take part in the cycle.
        EXPECT_EQ(log_text(), c.log);
    }
}
