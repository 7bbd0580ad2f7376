/* The semantic checker on whole shaders: operand rules as a table of
 * expressions and their result types, comparison codes or codes; the
 * statement, swizzle, unary, assignment and ternary checks; l-values; the
 * walk going on after an error and its depth; the type printer. */
#include <string>

#include "cmpbe/essl/src/zuno_cmpbe_essl_check.h"
#include "essl_test_util.h"

// Feeds small shaders through the front end up to the check phase and compares three results with
// tables: the text of the log, the pass flag, and the tree that the checker has annotated. Most
// tests build a source from a fixed prelude, one row's snippet and a closing brace, then read
// `checked`, `log_text()` and `global()`, which reflect the latest `check()` call. Two tests call
// `make()` and run the phases by hand so they can alter options or extension state in between. The
// depth test stands apart from the fixture, with its own allocator, pool and context on a small
// stack. The conversion test builds constant nodes directly, without a shader.
class essl_check : public essl_front_test {
protected:
    /* The last statement of main's body. */
    const cmpbep_essl_node *last_statement()
    {
        // Looked up by name, so functions written after main in a source don't change which body
        // is read.
        const cmpbep_essl_symbol *main_fn = global("main");
        const cmpbep_essl_node *body = main_fn ? static_cast<const cmpbep_essl_node *>(main_fn->body) : nullptr;
        // Null covers a main that is absent, has no body or has an empty one. The tests that use
        // the result assert that it is non-null before they read its type or operator.
        return body && body->child_count ? body->children[body->child_count - 1] : nullptr;
    }
    std::string type_text(const cmpbep_essl_type *type)
    {
        // A null type or a null name turns into a placeholder, because building a std::string from
        // a null pointer is undefined. The comparison in the test then fails with readable text.
        const char *text = type ? cmpbep_essl_type_name(&pool, type) : nullptr;
        return text ? text : "<none>";
    }
};

/* ---- Operand rules --------------------------------------------------------------------- */

static const char *const operand_prelude =
    "#version 310 es\nprecision highp float;\nprecision highp int;\n"
    "float f; vec2 v2; vec3 v3; vec4 v4; int i; uint u; ivec2 iv2; ivec3 iv3; uvec2 uv2; bool b; bvec2 bv2;\n"
    "mat2 m2; mat3 m3; mat3x2 m32; mat2x3 m23; float fa[4]; struct S { float x; }; S s1, s2;\n"
    "void main() {\n";

struct operand_case {
    const char *expression;
    // The first character decides how the row is read: a capital S means an error code. That works
    // because type texts begin in lower case, even for structures, which print as "struct ...".
    const char *result; /* the type's text, with " code N" for comparisons; or the code reported */
};

// Matrix names give columns, then rows. `m32 * v3` has 3 columns against 3 components and leaves 2
// rows, so vec2; `v2 * m32` matches 2 components with 2 rows and leaves 3 columns, so vec3; `m23 *
// m23` sets 2 columns against 3 rows and fails. Comparison codes depend on the operand kind as
// well as the operator: `>` is 32 for uint, while `==` is 23 for int and 35 for float. Boolean
// vectors, structures and arrays take the integer equality codes.
static const operand_case operand_cases[] = {
    {"v3 * m3", "vec3"},
    {"m32 * v3", "vec2"},
    {"m23 * m23", "S0001"},
    {"m2 * m3", "S0001"},
    {"m3 * m3", "mat3"},
    {"m32 * m23", "mat2"},
    {"m23 * m32", "mat3"},
    {"f * m3", "mat3"},
    {"m3 / f", "mat3"},
    {"v2 * m32", "vec3"},
    {"f + v4", "vec4"},
    {"v4 - f", "vec4"},
    {"i + u", "S0001"},
    {"i * iv2", "ivec2"},
    {"v2 + v3", "S0001"},
    {"b + b", "S0004"},
    {"s1 + s2", "S0004"},
    {"iv2 << u", "ivec2"},
    {"i << iv2", "S0001"},
    {"iv2 >> iv3", "S0001"},
    {"f << i", "S0004"},
    {"i % u", "S0001"},
    {"iv2 % iv3", "S0001"},
    {"iv2 % i", "ivec2"},
    {"f % f", "S0004"},
    {"uv2 & 1u", "uvec2"},
    {"i | u", "S0001"},
    {"f < f", "bool code 33"},
    {"i <= i", "bool code 26"},
    {"u > u", "bool code 32"},
    {"i >= i", "bool code 27"},
    {"b < b", "S0004"},
    {"v2 < v2", "S0004"},
    {"f < i", "S0001"},
    {"f == f", "bool code 35"},
    {"v3 != v3", "bool code 36"},
    {"i == i", "bool code 23"},
    {"bv2 != bv2", "bool code 24"},
    {"s1 == s2", "bool code 23"},
    {"fa == fa", "bool code 23"},
    {"b && b", "bool"},
    {"b ^^ bv2", "S0004"},
    {"i || b", "S0004"},
    {"v3[2]", "float"},
    {"v3[3]", "S0020"},
    {"m32[1]", "vec2"},
    {"m32[3]", "S0020"},
    {"fa[4]", "S0020"},
    {"fa[i]", "float"},
    {"fa[f]", "S0002"},
    {"f[0]", "S0001"},
};

TEST_F(essl_check, operand_rules)
{
    // Each row is compiled as a shader of its own, so an error in one can't affect the next.
    for (const operand_case &c : operand_cases) {
        SCOPED_TRACE(c.expression);
        // The expression becomes the sole statement of main, which is how last_statement() finds
        // it afterwards. Its value goes unused; what matters is the type and operator left on the
        // node.
        check(std::string(operand_prelude) + c.expression + ";\n}\n");
        const std::string log = log_text();
        if (c.result[0] == 'S') {
            EXPECT_EQ(checked, 0);
            // The code is searched for with its separators, as in ": S0001: ", so it matches the
            // code field and the wording after it stays free. The exact wording is pinned by the
            // message tables further down.
            EXPECT_NE(log.find(std::string(": ") + c.result + ": "), std::string::npos) << log;
            continue;
        }
        // A fatal assertion leaves the whole test, not just this row, since the tree of a refused
        // shader isn't fit to inspect. Rows after it are then not run.
        ASSERT_EQ(checked, 1) << log;
        const cmpbep_essl_node *n = last_statement();
        ASSERT_TRUE(n);
        std::string got = type_text(n->type);
        // The operator code is added for comparisons alone. `f < f` gives "bool" plus " code 33",
        // while `b && b` stays plain "bool", so logical operators don't need a code in the table.
        if (cmpbep_essl_node_is_comparison(n))
            got += " code " + std::to_string(n->op.op);
        EXPECT_EQ(got, c.result);
    }
}

/* ---- Statements, unary expressions, assignments, the ternary operator ---------------------- */

struct message_case {
    // The tables for return rules and for refused array sizes put global declarations here
    // instead, and their tests add an empty main after them.
    const char *body;    /* main's body after the prelude's declarations */
    // An empty string also states that the shader must pass, since the statement and call tests
    // derive the expected flag from it.
    const char *message; /* the whole log; "" for none */
};

// The prelude takes seven lines, so a body starts on the eighth line of the shader and its errors
// read "0:8:". Adding or removing a newline here shifts the expected position in the whole table.
static const char *const statement_prelude =
    "#version 300 es\nprecision highp float;\n"
    "uniform float uf; in vec4 vin; out vec4 o; const float k = 1.0; uniform sampler2D smp;\n"
    "float f; vec2 v2; vec4 v; int i; uint u; bool b; float fa[2];\n"
    "struct S { float x; vec2 y; }; S s;\n"
    "float fn(float a) { return a; } bool bv() { return true; }\n"
    "void main() {\n";

// A failing operand yields one message and no follow-on: `b = !f;` reports the operand of `!` and
// says nothing about the assignment around it. The duplicate label row spreads over three lines to
// show the order of its pair, with the second label (0:10) first and then the earlier one (0:9).
// The nested switch row repeats `case 1` without an error, because labels are compared within
// their own switch. `v.stpq.q` applies a swizzle to the result of a swizzle.
static const message_case statement_cases[] = {
    {"if (b) f = 1.0;", ""},
    {"if (f) f = 1.0;", "0:8: S0003: if() condition must be of boolean type.\n"},
    {"while (i) {}", "0:8: S0003: while() condition must be of boolean type.\n"},
    {"do {} while (v2);", "0:8: S0003: while() condition must be of boolean type.\n"},
    {"for (;bv();) {}", ""},
    {"for (;f;) {}", "0:8: S0003: for() condition must be of boolean type.\n"},
    {"while (bool c = f > 0.0) {}", ""},
    {"switch (f) { default: break; }", "0:8: S0057: switch() condition must be a scalar integer.\n"},
    {"switch (i) { case 1: break; case 2: break; }", ""},
    {"switch (u) { case 1u: break; }", ""},
    {"switch (i) { case 1u: break; }",
     "0:8: S0001: Switch condition and case label must be of same type, cannot convert from 'uint' to 'int'\n"},
    {"switch (i) { case 1.0: break; }", "0:8: S0001: case label must be a scalar integer.\n"},
    {"switch (i) { case i: break; }", "0:8: S0012: case label must be a constant integer expression.\n"},
    {"switch (i) {\ncase 1: break;\ncase 1: break; }",
     "0:10: L0001: Duplicate case label\n0:9: L0001: previously used here\n"},
    {"switch (i) { case 1: switch (i) { case 1: break; } break; }", ""},
    {"discard;", ""},
    {"return;", ""},
    {"return 1.0;", "0:8: S0039: Function is declared void but return statement has an argument.\n"},
    {"f = !b ? 1.0 : 0.0;", ""},
    {"b = !f;", "0:8: S0004: Operand to ! must have boolean type.\n"},
    {"i = ~i;", ""},
    {"f = ~f;", "0:8: S0004: The one's complement operator operands must be of signed/unsigned integer types.\n"},
    {"b = -b;", "0:8: S0004: Arithmetic unary operations only work with integer and floating-point values.\n"},
    {"f++; --i;", ""},
    {"b++;", "0:8: S0004: Arithmetic unary operations only work with integer and floating-point values.\n"},
    {"f = b ? 1.0 : 2.0;", ""},
    {"f = f ? 1.0 : 2.0;", "0:8: S0005: ?: parameter must be of boolean type.\n"},
    {"f = bvec2(b) ? 1.0 : 2.0;", "0:8: S0005: ?: parameter must be of scalar type.\n"},
    {"f = b ? 1.0 : 2;", "0:8: S0006: 2nd and 3rd parameters of ?: must have the same type.\n"},
    {"f = i;", "0:8: S0001: Type mismatch, cannot convert from 'int' to 'float'\n"},
    {"fa = fa;", ""},
    {"v2 += 1.0; v2 *= v2;", ""},
    {"f += v2;", "0:8: S0001: Type mismatch in arithmetic operation between 'float' and 'vec2'\n"},
    {"i <<= u;", ""},
    {"f = v.x + v.rg.y + v.stpq.q;", ""},
    {"v2 = v.rgz;", "0:8: S0025: Vector swizzle \"rgz\" mixes components from different sets\n"},
    {"v = v.xyzwx;", "0:8: S0026: Vector swizzle \"xyzwx\" is bigger than 4.\n"},
    {"f = v2.z;", "0:8: S0026: Swizzle field selector out of range\n"},
    {"f = v2.k;", "0:8: S0026: Swizzle field selector 'k' unknown\n"},
    {"f = f.x;", "0:8: S0004: Member reference or swizzle attempted on non-structure and non-vector\n"},
    {"v2 = s.y; f = s.y.x;", ""},
    {"f = s.z;", "0:8: S0026: Struct \"S\" has no member named \"z\".\n"},
    {"f = fa.x;", "0:8: S0004: Request for member \"x\" of an array\n"},
    {"i = fa.length();", ""},
    {"i = f.length();", "0:8: S0004: .length() operator can be used only on an array object.\n"},
    /* L-values. */
    {"v.xy = vec2(1.0); v.wx = v.xw;", ""},
    {"v.xx = vec2(1.0);", "0:8: S0037: L-value swizzle contains duplicate components.\n"},
    {"uf = 1.0;", "0:8: S0027: Cannot modify a uniform variable\n"},
    {"vin = v;", "0:8: S0027: Cannot modify an input variable\n"},
    {"vin.x += 1.0;", "0:8: S0027: Cannot modify an input variable\n"},
    {"k = 2.0;", "0:8: S0027: L-value is constant.\n"},
    {"gl_FragCoord = v;", "0:8: S0027: L-value is constant.\n"},
    {"1.0 = f;", "0:8: S0027: L-value is constant.\n"},
    {"f + f = f;", "0:8: S0027: Operand is not an lvalue.\n"},
    {"-f = f;", "0:8: S0027: Operand is not an lvalue.\n"},
    {"fn(f) = f;", "0:8: S0027: Operand is not an lvalue.\n"},
    {"smp = smp;", "0:8: S0027: Cannot modify a uniform variable\n"},
    {"s.x = 1.0; fa[1] = 2.0; o.xyz = v.xyz;", ""},
};

TEST_F(essl_check, statement_and_expression_rules)
{
    for (const message_case &c : statement_cases) {
        SCOPED_TRACE(c.body);
        check(std::string(statement_prelude) + c.body + "\n}\n");
        // The whole log is compared, so a second message caused by the first error would fail the
        // row too.
        EXPECT_EQ(log_text(), c.message);
        // The comparison yields 1 for an empty message and 0 otherwise, so the pass flag has to be
        // exactly 0 or 1 and has to agree with the log.
        EXPECT_EQ(checked, *c.message == '\0');
    }
}

TEST_F(essl_check, return_rules_and_missing_return)
{
    // The function under test sits on the third line, after the version and precision lines. One
    // return statement anywhere in the body is enough: `if (true) { return 1.0; }` is accepted
    // without tracing the paths. A bare `return;` in a float function gives S0038 and not S0040 as
    // well, and a prototype has no body to examine.
    static const message_case cases[] = {
        {"float g() { return 1.0; }", ""},
        {"float g() { return; }",
         "0:3: S0038: Function is declared with a return value but return statement has no argument.\n"},
        {"float g() { return 1; }", "0:3: S0042: Type mismatch, cannot convert from 'int' to 'float'\n"},
        {"vec2 g() { return vec2(1.0); }", ""},
        {"float g() { }", "0:3: S0040: Function 'g' has non-void return type but no return statement.\n"},
        {"float g() { if (true) { return 1.0; } }", ""},
        {"float g();", ""},
    };
    for (const message_case &c : cases) {
        SCOPED_TRACE(c.body);
        check(std::string("#version 300 es\nprecision highp float;\n") + c.body + "\nvoid main() {}\n");
        EXPECT_EQ(log_text(), c.message);
    }
}

TEST_F(essl_check, discard_outside_fragment_shaders)
{
    // The source has no version line, so the statement is on the first line. The stage has to be
    // given here because the statement table accepts `discard;` under the default stage.
    check("void main() { discard; }\n", VERT);
    EXPECT_EQ(log_text(), "0:1: L0001: 'discard' can only be used in fragment shaders.\n");
}

/* Every error of a shader is reported: a failed expression fails only its
 * statement, and the walk goes on with the next one and the next function. */
TEST_F(essl_check, walk_reports_every_error)
{
    // The errors are spread over two functions and two nesting levels, with a correct statement,
    // `i = i + 1;`, between them to show that a failure before it doesn't spoil later uses of `i`.
    check("#version 300 es\nprecision highp float;\n"
          "float g() { float f = 1.0; f = true; return f; }\n"
          "void main() {\n"
          "  int i = 1;\n"
          "  i = 1.0 + i;\n"
          "  if (i) { i = i.x; }\n"
          "  i = i + 1;\n"
          "  while (i) {}\n"
          "}\n");
    // The order of the two messages for the seventh line matters. The error inside the if's body
    // comes before the one about its condition, so the body has been walked by the time the
    // condition is judged.
    EXPECT_EQ(log_text(), "0:3: S0001: Type mismatch, cannot convert from 'bool' to 'float'\n"
                          "0:6: S0001: Type mismatch in arithmetic operation between 'float' and 'int'\n"
                          "0:7: S0004: Member reference or swizzle attempted on non-structure and non-vector\n"
                          "0:7: S0003: if() condition must be of boolean type.\n"
                          "0:9: S0003: while() condition must be of boolean type.\n");
    // Errors from different statements add up to a single failed result, even though the walk ran
    // to the end of the shader.
    EXPECT_EQ(checked, 0);
}

TEST_F(essl_check, tessellation_control_outputs_take_gl_invocation_id)
{
    // Five lines of prelude put the body on the sixth. `o` is a per-vertex output and `p` a
    // per-patch one, which lets the first shader write `p[1]` with a constant index while `o`
    // needs gl_InvocationID.
    const std::string head = "#version 320 es\nlayout(vertices = 3) out;\nout float o[];\n"
                             "patch out float p[2];\nvoid main() {\n";
    check(head + "o[gl_InvocationID] = 1.0; p[1] = 2.0;\n}\n", TESC);
    EXPECT_EQ(log_text(), "");
    // A constant index is refused even though 0 lies within the three vertices. The rule looks at
    // the index expression and not at its range.
    check(head + "o[0] = 1.0;\n}\n", TESC);
    EXPECT_EQ(log_text(), "0:6: S0027: Per-vertex output used as L-value should be indexed by gl_InvocationID.\n");
}

TEST_F(essl_check, a_successful_write_marks_the_variable_assigned)
{
    // Writing one component, `o.x`, marks the whole variable, because the flag belongs to the
    // symbol at the root of the l-value. The bare statement `t;` only reads its variable and
    // leaves the flag clear.
    check("#version 300 es\nprecision highp float;\nout vec4 o; vec4 t;\nvoid main() { o.x = 1.0; t; }\n");
    EXPECT_EQ(log_text(), "");
    EXPECT_TRUE(cmpbep_essl_symbol_assigned(global("o")));
    EXPECT_FALSE(cmpbep_essl_symbol_assigned(global("t")));
}

TEST_F(essl_check, sample_id_turns_on_sample_shading)
{
    // This first shader differs from the second by not naming gl_SampleID. The value 0 here shows
    // that the 1 below comes from the use of the built-in and not from the version or the stage.
    check("#version 320 es\nprecision highp float;\nout vec4 o;\nvoid main() { o = vec4(1.0); }\n");
    EXPECT_EQ(ctx->layout.sample_shading, 0u);
    check("#version 320 es\nprecision highp float;\nout vec4 o;\nvoid main() { o = vec4(float(gl_SampleID)); }\n");
    EXPECT_EQ(log_text(), "");
    EXPECT_EQ(ctx->layout.sample_shading, 1u);
}

/* Extension-only types and built-ins are noted where a shader uses them,
 * only under the warn behaviour, and without failing the shader. */
TEST_F(essl_check, extension_use_notices)
{
    // The first row fixes the order of notices on one line: `s` is visited as an argument before
    // the call to texture2D is resolved, so the variable's notice precedes the function's. The
    // declaration of `s` gets a notice of its own, separate from the one for its use.
    static const struct {
        const char *source;
        const char *log;
    } cases[] = {
        {"#version 100\n#extension GL_OES_EGL_image_external : warn\nprecision mediump float;\n"
         "precision lowp samplerExternalOES;\nuniform samplerExternalOES s;\nvarying vec2 t;\n"
         "void main() { gl_FragColor = texture2D(s, t); }\n",
         "0:4: Warning: Extension 'GL_OES_EGL_image_external' used, default precision set\n"
         "0:5: Warning: Extension 'GL_OES_EGL_image_external' used, variable 's' with type 'samplerExternalOES' "
         "referred\n"
         "0:7: Warning: Extension 'GL_OES_EGL_image_external' used, variable 's' with type 'samplerExternalOES' "
         "referred\n"
         "0:7: Warning: Extension 'GL_OES_EGL_image_external' used, function call to 'texture2D'\n"},
        /* enable: no notices */
        {"#version 100\n#extension GL_OES_EGL_image_external : enable\nprecision mediump float;\n"
         "precision lowp samplerExternalOES;\nuniform samplerExternalOES s;\nvarying vec2 t;\n"
         "void main() { gl_FragColor = texture2D(s, t); }\n",
         ""},
        /* the core overloads of a name an extension extends are not noted */
        {"#version 100\n#extension GL_OES_EGL_image_external : warn\nprecision mediump float;\n"
         "uniform sampler2D s;\nvarying vec2 t;\nvoid main() { gl_FragColor = texture2D(s, t); }\n",
         ""},
        {"#version 100\n#extension GL_OES_standard_derivatives : warn\nprecision mediump float;\nvarying float t;\n"
         "void main() { gl_FragColor = vec4(dFdx(t)); }\n",
         "0:5: Warning: Extension 'GL_OES_standard_derivatives' used, function call to 'dFdx'\n"},
        /* core precision statements stay quiet */
        {"#version 100\n#extension GL_OES_standard_derivatives : warn\nprecision mediump float;\n"
         "void main() {}\n",
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.source);
        check(c.source);
        // Notices are warnings, so the pass flag has to stay 1 whether or not the log is empty.
        EXPECT_EQ(checked, 1);
        EXPECT_EQ(log_text(), c.log);
    }
}

/* The interpolation functions take an input variable or an element of an
 * input array: a component picked by a swizzle or by an index into a
 * vector, or a structure member, is refused. */
TEST_F(essl_check, interpolation_functions_take_an_input_or_an_element_of_an_input_array)
{
    // Nine lines come before the body, hence "0:10:" in the refusal. The inputs cover the shapes
    // the rule tells apart: a vector, an array of vectors and a structure.
    static const char *const head = "#version 320 es\nprecision highp float;\nstruct S { float f; vec3 g; };\n"
                                    "in vec4 v;\nin vec2 a[2];\nin S s;\nuniform int k;\nout vec4 o;\nvoid main() {\n";
    static const char *const refused =
        "0:10: L0001: Parameter 1 in function 'interpolateAtOffset' must be a variable or array element qualified "
        "with 'in'.\n";
    // What the subscript is applied to decides the outcome, not whether it is constant. `a[k]`
    // picks an array element and passes with a uniform index, but `v[1]` picks a vector component
    // and fails with a constant one. `a[1][k]` fails at its second subscript, which goes into the
    // vec2 element.
    static const struct {
        const char *body;
        const char *log;
    } cases[] = {
        {"o = interpolateAtOffset(v, vec2(0.25)) + interpolateAtCentroid(v) + interpolateAtSample(v, 0);", ""},
        {"o = vec4(interpolateAtOffset(a[1], vec2(0.25)), interpolateAtOffset(a[k], vec2(0.0)));", ""},
        {"o = vec4(interpolateAtOffset(v.y, vec2(0.25)));", refused},
        {"o = vec4(interpolateAtOffset(v[1], vec2(0.25)));", refused},
        {"o = vec4(interpolateAtOffset(v[k], vec2(0.25)));", refused},
        {"o = vec4(interpolateAtOffset(a[1][k], vec2(0.25)));", refused},
        {"o = vec4(interpolateAtOffset(a[k].x, vec2(0.25)));", refused},
        {"o = vec4(interpolateAtOffset(s.g, vec2(0.25)), 1.0);", refused},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        check(std::string(head) + c.body + "\n}\n", FRAG);
        EXPECT_EQ(log_text(), c.log);
        // An empty log expects 1 and a refusal expects 0.
        EXPECT_EQ(checked, !*c.log);
    }
}

/* The vendor built-ins the driver's own generated shaders call: the raw
 * tile-buffer reads of resolve shaders and the explicit attribute access
 * of transform feedback capture, with their argument rules. */
TEST_F(essl_check, vendor_builtins_and_their_argument_rules)
{
    // Both preludes take six lines, so the two groups of rows share the position "0:7:" although
    // their stages and extensions differ.
    static const char *const fetch =
        "#version 300 es\n#extension GL_QXR_shader_framebuffer_fetch_raw_explicit : enable\nprecision highp float;\n"
        "out vec4 o;\nuniform int k;\nvoid main() {\n";
    static const char *const capture =
        "#version 310 es\n#extension GL_QXR_explicit_attribute_access : require\nlayout(local_size_x = 1) in;\n"
        "layout(location = 0) in vec4 v;\nlayout(location = 1) out uint w[2];\nvoid main() {\n";
    // Overloads are resolved before the rule on constants applies: passing 0.0 reports a missing
    // overload, while a uniform `k` has the right type and gets the message about constant
    // parameters. For the attribute access, `v * 2.0` produces two errors, one because the
    // argument is no variable and one because `v` is read outside a direct argument.
    // gl_NumWorkGroups is refused because it isn't user defined.
    static const struct {
        const char *head;
        uint32_t stage;
        const char *body;
        const char *log;
    } cases[] = {
        {fetch, FRAG, "o = tileBufferReadRGBA16QXR(0, 1) + vec4(tileBufferReadRG11B10QXR(1, 0), 1.0);", ""},
        {fetch, FRAG, "o = tileBufferReadRGBA32QXR(k, 0);",
         "0:7: L0001: Both parameters of function 'tileBufferReadRGBA32QXR' must be constant.\n"},
        {fetch, FRAG, "o = tileBufferReadRGBA16QXR(0, k);",
         "0:7: L0001: Both parameters of function 'tileBufferReadRGBA16QXR' must be constant.\n"},
        {fetch, FRAG, "o = tileBufferReadRGBA16QXR(0.0, 1);",
         "0:7: S0001: No matching overload for function 'tileBufferReadRGBA16QXR' found\n"},
        {capture, COMP, "uint i = 1u; storeExplicitQXR(w[i], 0u, loadExplicitQXR(w[0], 1u)); vec4 x = loadExplicitQXR(v, 2u);",
         ""},
        {capture, COMP, "vec4 t = vec4(0.0); t = loadExplicitQXR(t, 0u);",
         "0:7: L0001: Parameter 1 in function 'loadExplicitQXR' must be a user defined variable or array element "
         "qualified with 'in' or 'out'.\n"},
        {capture, COMP, "uvec3 g = loadExplicitQXR(gl_NumWorkGroups, 0u);",
         "0:7: L0001: Parameter 1 in function 'loadExplicitQXR' must be a user defined variable or array element "
         "qualified with 'in' or 'out'.\n"},
        {capture, COMP, "vec4 x = loadExplicitQXR(v * 2.0, 0u);",
         "0:7: L0001: Parameter 1 in function 'loadExplicitQXR' must be a variable or array element qualified with "
         "'in' or 'out'.\n"
         "0:7: L0001: User declared in/out variables in compute shaders only allowed with functions "
         "'loadExplicitQXR' and 'storeExplicitQXR'\n"},
        /* a subscript of the attribute is an ordinary expression */
        {capture, COMP, "storeExplicitQXR(w[w[0]], 0u, 1u);",
         "0:7: L0001: User declared in/out variables in compute shaders only allowed with functions "
         "'loadExplicitQXR' and 'storeExplicitQXR'\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        // The stage is part of the row, since the first prelude is for fragment shaders and the
        // second declares a compute work group.
        check(std::string(c.head) + c.body + "\n}\n", c.stage);
        EXPECT_EQ(log_text(), c.log);
        EXPECT_EQ(checked, !*c.log);
    }
}

/* bufferAddressQXR names a buffer variable (a member or an element of
 * one); a local or a shared variable has no buffer address. */
TEST_F(essl_check, a_buffer_address_is_a_buffer_variables)
{
    // Six lines precede the body. The buffer block has no instance name, so `pair` and `words` are
    // used directly and must still be recognised as buffer variables, including an element of the
    // unsized array.
    static const char *const head =
        "#version 310 es\n#extension GL_QXR_explicit_memory_access : require\nlayout(local_size_x = 1) in;\n"
        "layout(std430, binding = 0) buffer b_ { uvec2 pair; uint words[]; };\nshared uint s;\nvoid main() {\n";
    static const char *const refused =
        "0:7: L0001: In function 'bufferAddressQXR' parameter 1 must be a buffer variable.\n";
    // The two refused rows cover a local variable and a shared one. Both are of type uint, like
    // the elements of `words`, so the refusal comes from the storage and not from the type.
    static const struct {
        const char *body;
        const char *log;
    } cases[] = {
        {"uvec2 a = bufferAddressQXR(pair) + bufferAddressQXR(words[3]);", ""},
        {"uint t = 0u; uvec2 a = bufferAddressQXR(t);", refused},
        {"uvec2 a = bufferAddressQXR(s);", refused},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        // The context is made first and the phases are run separately, which leaves room to change
        // an option in between. The assertion is fatal because the lines after it use the context.
        ASSERT_TRUE(make(COMP, {std::string(head) + c.body + "\n}\n"}));
        options.gfx_hal = 1;
        cmpbep_essl_program *program;
        const int passed = cmpbep_essl_run_phases(ctx, CMPBEP_ESSL_PHASE_CHECK, &program);
        EXPECT_EQ(log_text(), c.log);
        // The result is reduced to zero or non-zero before the comparison, as it is held in a
        // local here and not in `checked`.
        EXPECT_EQ(passed != 0, !*c.log);
    }
}

/* A scalar store value is for single-channel image formats only; four
 * components suit every format. */
TEST_F(essl_check, image_store_values_follow_the_format_channels)
{
    // A single-channel format takes either a scalar or a vec4. For rgba8 the scalar `v.x` is
    // refused, and so is the two-component `v.xy`, which leaves the vec4 form.
    static const struct {
        const char *format;
        const char *value;
        int accepted;
    } cases[] = {
        {"r8", "v.x", 1}, {"r32f", "v.x", 1}, {"rgba8", "v.x", 0},
        {"r8", "v", 1},   {"r32f", "v", 1},   {"rgba8", "v", 1},   {"rgba8", "v.xy", 0},
    };
    for (const auto &c : cases) {
        const std::string source = std::string("#version 310 es\nprecision highp float;\nlayout(") + c.format +
                                   ", binding = 1) uniform writeonly highp image2D img;\nout vec4 o;\n"
                                   "void main() { vec4 v = vec4(1.0); imageStore(img, ivec2(0), " +
                                   c.value + "); }\n";
        SCOPED_TRACE(source);
        // The shader is prepared without being checked, because the extension's behaviour is
        // stored in the language state of the context and has to be in place before the phases
        // run.
        ASSERT_TRUE(make(FRAG, {source}));
        /* the internal r8 layout is turned on by the driver, never by a shader */
        ctx->lang->behaviours[CMPBEP_ESSL_EXT_QXR_internal_r8_layout] = CMPBEP_ESSL_BEHAVIOUR_ENABLE;
        cmpbep_essl_program *program;
        checked = cmpbep_essl_run_phases(ctx, CMPBEP_ESSL_PHASE_CHECK, &program);
        EXPECT_EQ(checked, c.accepted) << log_text();
        if (!c.accepted) {
            // A value of the wrong width is refused during overload resolution, so the error is a
            // missing overload of imageStore. The message is searched for within the log, not
            // compared with all of it.
            EXPECT_NE(log_text().find("No matching overload for function 'imageStore' found"), std::string::npos)
                << log_text();
        }
    }
}

/* Members of blocks without an instance name are named on their own but
 * read and written through their block. */
TEST_F(essl_check, unnamed_block_members_are_selected_from_their_block)
{
    // The body of main has four statements that the checks below address by index: the copy from
    // `y` to `z` at 0, the write to gl_Position at 1, the inner scope at 2 and the lone `x;` at 3.
    check("#version 320 es\nprecision highp float;\nuniform U { float x; vec4 y; };\nout B { vec4 z; };\n"
          "invariant gl_Position;\n"
          "void main() { z = y; gl_Position = vec4(1.0); { float x = 2.0; x; } x; }\n",
          VERT);
    ASSERT_EQ(checked, 1) << log_text();
    const cmpbep_essl_symbol *u = global("U"), *b = global("B"), *per_vertex = global("gl_PerVertex");
    ASSERT_TRUE(u && b && per_vertex);
    const cmpbep_essl_node *body = static_cast<const cmpbep_essl_node *>(global("main")->body);
    // The count guards the indexing that follows. If a statement were split or dropped, the later
    // checks would look at the wrong nodes.
    ASSERT_EQ(body->child_count, 4u);
    /* `x` names the member of U: a selection of that member from U */
    const auto selects = [](const cmpbep_essl_node *n, const cmpbep_essl_symbol *block, const char *member) {
        // The node must be a unary member operator before its slots are read, since the meaning of
        // `value.slots` depends on the node's kind. In a member node slot 1 holds the member, and
        // in a variable node slot 0 holds the symbol.
        if (!n || cmpbep_essl_node_kind(n) != CMPBEP_ESSL_NODE_UNARY || n->op.op != CMPBEP_ESSL_OP_MEMBER)
            return false;
        const cmpbep_essl_member *m = static_cast<const cmpbep_essl_member *>(n->value.slots[1].ptr);
        const cmpbep_essl_node *r = n->children[0];
        // The block is compared by pointer, so a symbol that merely has the same name isn't
        // accepted.
        return m && m->named && strcmp(m->name, member) == 0 && cmpbep_essl_node_kind(r) == CMPBEP_ESSL_NODE_VARIABLE &&
               r->value.slots[0].ptr == block;
    };
    EXPECT_TRUE(selects(body->children[3], u, "x"));
    EXPECT_EQ(type_text(body->children[3]->type), "float");
    const cmpbep_essl_node *copy = body->children[0];
    ASSERT_EQ(cmpbep_essl_node_kind(copy), CMPBEP_ESSL_NODE_ASSIGN);
    EXPECT_TRUE(selects(copy->children[0], b, "z"));
    EXPECT_TRUE(selects(copy->children[1], u, "y"));
    // gl_Position is treated like a user's unnamed block member: the target of the assignment
    // selects it from gl_PerVertex.
    EXPECT_TRUE(selects(body->children[1]->children[0], per_vertex, "gl_Position"));
    /* the write marks the block; its member's invariance is the block's */
    EXPECT_TRUE(cmpbep_essl_symbol_assigned(b));
    // Reading `x` and `y` counts as a reference to the block U, which is the variable that the two
    // selections go through.
    EXPECT_TRUE(cmpbep_essl_symbol_referenced(u));
    // `invariant gl_Position;` names a member, yet the flag is looked up on gl_PerVertex. U serves
    // as the contrast, so a flag set on unrelated blocks would be caught.
    EXPECT_EQ(cmpbep_essl_layout_get(&per_vertex->layout, CMPBEP_ESSL_LAYOUT_INVARIANT), 1u);
    EXPECT_EQ(cmpbep_essl_layout_get(&u->layout, CMPBEP_ESSL_LAYOUT_INVARIANT), 0u);
    /* a local of a member's name is the local */
    const cmpbep_essl_node *inner = body->children[2];
    // The last child is the statement `x;`, whatever nodes the declaration before it leaves in the
    // scope. A plain variable node shows that the local hides the block member, since the member
    // would have appeared as a unary selection.
    const cmpbep_essl_node *local = inner->children[inner->child_count - 1];
    EXPECT_EQ(cmpbep_essl_node_kind(local), CMPBEP_ESSL_NODE_VARIABLE);
}

/* length() of a sized array folds to its size, also where the size is an
 * expression in a struct or block member (the members keep their array
 * types unresolved); a member size that is no positive constant is
 * refused like any other. */
TEST_F(essl_check, length_of_a_sized_array_becomes_a_constant)
{
    struct length_case {
        const char *declarations;
        const char *array;
        int64_t length;
    };
    // The expected values are worked out from the size expressions: `n * 3` with n = 2 is 6, `8 *
    // 8 * 6` is 384, and `int[2](1, 2).length() + 1` is 2 + 1 = 3. That last row needs one length
    // folded to obtain the size for another. `s.t.x` reaches the array through two levels of
    // structure.
    static const length_case cases[] = {
        {"float a[3];", "a", 3},
        {"const int n = 2; float a[n * 3];", "a", 6},
        {"uniform U { int a[8 * 8 * 6]; };", "a", 384},
        {"uniform U { int b[4 + 1]; } u;", "u.b", 5},
        {"struct S { vec2 x[2 * 3]; }; S s;", "s.x", 6},
        {"struct T { int x[2 * 3]; }; struct S { T t; }; uniform S s;", "s.t.x", 6},
        {"struct S { float y[int[2](1, 2).length() + 1]; }; S s;", "s.y", 3},
    };
    for (const length_case &c : cases) {
        SCOPED_TRACE(c.declarations);
        check(std::string("#version 300 es\nprecision highp float;\n") + c.declarations + "\nvoid main() { " +
              c.array + ".length(); }\n");
        ASSERT_EQ(checked, 1) << log_text();
        const cmpbep_essl_node *n = last_statement();
        ASSERT_TRUE(n);
        // The call itself must be gone from the tree, replaced by a constant node whose first slot
        // holds the length as a signed integer.
        EXPECT_EQ(cmpbep_essl_node_kind(n), CMPBEP_ESSL_NODE_CONSTANT);
        EXPECT_EQ(n->value.slots[0].s64, c.length);
        EXPECT_EQ(type_text(n->type), "int");
    }
    /* the block layout reads the folded size */
    check("#version 300 es\nprecision highp float;\nlayout(std140) uniform U { int a[8 * 8 * 6]; float b; };\n"
          "void main() { b; }\n");
    ASSERT_EQ(checked, 1) << log_text();
    // Array dimensions are stripped from the variable's type to reach the block type, whose
    // members form a linked list: `a` first, then `b`.
    const cmpbep_essl_type *block = cmpbep_essl_strip_arrays(global("U")->type);
    ASSERT_TRUE(block->members && block->members->next);
    // Under std140 an element of an int array takes 16 bytes, so 384 elements put `b` at 384 * 16
    // = 6144. If the layout used an unfolded size, the offset of the member after the array would
    // be wrong.
    EXPECT_EQ(cmpbep_essl_member_offset(block->members->next, CMPBEP_ESSL_CLASS_UNIFORM, 0, CMPBEP_ESSL_PACKING_STD140),
              384 * 16);
    // The rows separate three reasons: a uniform isn't constant, `1 - 2` is constant but gives -1,
    // and `2.0 * 2.0` is constant and positive but not an integer. The first and third share a
    // message.
    static const message_case refused[] = {
        {"uniform int n; struct S { float y[n]; }; uniform S s;",
         "0:3: S0015: Array size must be a constant integral expression.\n"},
        {"struct S { float y[1 - 2]; }; S s;", "0:3: S0017: Array size must be greater than zero.\n"},
        {"uniform U { float y[2.0 * 2.0]; };", "0:3: S0015: Array size must be a constant integral expression.\n"},
    };
    for (const message_case &c : refused) {
        SCOPED_TRACE(c.body);
        check(std::string("#version 300 es\nprecision highp float;\n") + c.body + "\nvoid main() {}\n");
        EXPECT_EQ(checked, 0);
        EXPECT_EQ(log_text(), c.message);
    }
}

TEST_F(essl_check, swizzle_records_its_lanes)
{
    // The lanes run backwards and leave out x, so a checker that stored them in ascending order or
    // counted them wrongly would be noticed.
    check("#version 300 es\nprecision highp float;\nvec4 v;\nvoid main() { v.wzy; }\n");
    ASSERT_EQ(checked, 1) << log_text();
    const cmpbep_essl_node *n = last_statement();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->op.op, 4u);
    EXPECT_EQ(type_text(n->type), "vec3");
    // Lanes number the components from x = 0, so w, z, y become 3, 2, 1. The 13 entries that the
    // swizzle doesn't use hold 0xff, and the comparison covers them too.
    const uint8_t want[16] = {3, 2, 1, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(memcmp(n->value.lanes, want, 16), 0);
}

/* ---- The walk's depth ----------------------------------------------------------------- */

struct deep_check {
    // The caller fills in the source; the other two fields carry results back from the small
    // stack.
    std::string source;
    std::string log;
    int checked;
};

// Works without the fixture and keeps its bulk data in the pool and the heap, so the stack it runs
// on has to hold little more than the descriptors declared here. Early failure returns without
// touching the results, and the caller's initial -1 then shows up as a mismatch.
static void *check_deep(deep_check *run)
{
    cmpbep_allocator allocator;
    // A request for zero bytes is raised to one, because malloc(0) may return null, which would
    // look like an exhausted heap.
    cmpbep_allocator_init(&allocator, [](uint32_t size) { return malloc(size ? size : 1); }, free);
    cmpbep_pool pool;
    if (!cmpbep_pool_init(&pool, 0, &allocator))
        return nullptr;
    cmpbe_options options;
    cmpbe_options_init(&options);
    cmpbep_shader_desc *stage = cmpbep_shader_desc_new(&pool, FRAG, &options);
    cmpbep_log log;
    // The array points into run->source, so that string must not change while the context uses it.
    const char *strings[] = {run->source.c_str()};
    cmpbep_essl_context *ctx = stage ? cmpbep_essl_context_new(&pool, stage, &log, strings, nullptr, 1, nullptr, 0)
                                     : nullptr;
    if (ctx) {
        cmpbep_essl_program *program;
        run->checked = cmpbep_essl_run_phases(ctx, CMPBEP_ESSL_PHASE_CHECK, &program);
        // The buffer gets the log's length first and is then cut to the count that the copy
        // returns, so the text compares equal without stray trailing zeros.
        std::string s(cmpbep_log_get_length(&log), '\0');
        s.resize(cmpbep_log_copy_text(&log, s.data(), s.size()));
        run->log = s;
        // The context was made from the pool, so it is released before the pool gives its memory
        // back.
        cmpbep_essl_context_release(ctx);
    }
    cmpbep_pool_free_all(&pool);
    return nullptr;
}

/* A shader at the nesting limit in expressions and in statements is
 * checked on a small thread stack: the walk's frames are not the thread's. */
TEST(essl_check_depth, walk_at_the_nesting_limit_on_a_small_stack)
{
    // Each round wraps the sum once more: "x", "x+(x)", "x+(x+(x))". The 1021 rounds give 1021
    // nested parentheses.
    std::string sum = "x";
    for (uint32_t i = 1; i < 1022; ++i)
        sum = "x+(" + sum + ")";
    // The 1020 opening braces sit inside the body of main. Both nestings are built with loops, so
    // the source grows without recursion in the test itself.
    std::string open, close;
    for (uint32_t i = 0; i < 1020; ++i)
        open += "{", close += "}";
    // The faulty assignment is in the innermost scope, on the sixth line of the shader. Its
    // message proves that the walk reached the bottom, which a silent pass would not. The flag
    // starts at -1 to tell a run that never got to the check from one that failed it.
    deep_check run{"#version 300 es\nprecision highp float;\nout vec4 o;\nvoid main() { float x = 1.0;\n"
                   "o = vec4(" + sum + ");\n" + open + "o.x = true;" + close + "\n}\n",
                   "", -1};
    // 64 KiB spread over about 1020 levels leaves some 64 bytes for each, too little for a walk
    // that recursed through ordinary call frames.
    essl_run_on_stack(64 * 1024, [&] { check_deep(&run); });
    EXPECT_EQ(run.log, "0:6: S0001: Type mismatch, cannot convert from 'bool' to 'float'\n");
    EXPECT_EQ(run.checked, 0);
}

/* ---- Type names ------------------------------------------------------------------------ */

TEST_F(essl_check, type_names)
{
    check("#version 310 es\nprecision highp float;\n"
          "struct S { float a; }; struct A_very_long_structure_name_indeed { float a; };\n"
          "vec4 v[3]; mat2x3 m; mat4 m4; S s; uvec3 u; bvec2 b; A_very_long_structure_name_indeed l;\n"
          "A_very_long_structure_name_indeed la[2]; float ff[2][3]; uniform highp sampler2D smp;\n"
          "void main() {}\n");
    ASSERT_EQ(checked, 1) << log_text();
    // Array lengths follow the element type, and `ff`, declared `[2][3]`, prints as "float[3][2]".
    // The long structure name prints in full for `l`, but for the array `la` the text is cut after
    // 27 characters and shows no length.
    static const struct {
        const char *variable, *name;
    } cases[] = {
        {"v", "vec4[3]"},
        {"m", "mat2x3"},
        {"m4", "mat4"},
        {"s", "struct S"},
        {"u", "uvec3"},
        {"b", "bvec2"},
        {"l", "struct A_very_long_structure_name_indeed"},
        {"la", "struct A_very_long_structur"},
        {"ff", "float[3][2]"},
        {"smp", "sampler2D"},
    };
    for (const auto &c : cases) {
        const cmpbep_essl_symbol *symbol = global(c.variable);
        ASSERT_TRUE(symbol) << c.variable;
        EXPECT_EQ(type_text(symbol->type), c.name) << c.variable;
    }
    // States the length of the cut text: 7 characters for "struct " and 20 of the name. It checks
    // the expected string in the table, not the printer.
    EXPECT_EQ(strlen("struct A_very_long_structur"), 27u);
}

/* ---- Constant scalar conversions ------------------------------------------------------- */

static uint64_t dbits(double d)
{
    uint64_t b;
    // Copying the bytes gives the bit pattern of the double without the undefined behaviour of
    // reading it through a pointer of another type.
    memcpy(&b, &d, sizeof b);
    return b;
}

TEST_F(essl_check, constant_conversions_round_like_the_gpu)
{
    // Short names keep a row readable: target kind, precision and signedness, then the same three
    // for the source.
    enum : uint32_t { F = CMPBEP_ESSL_KIND_FLOAT, I = CMPBEP_ESSL_KIND_INT, B = CMPBEP_ESSL_KIND_BOOL };
    enum : uint32_t { M = CMPBEP_ESSL_PRECISION_MEDIUMP, H = CMPBEP_ESSL_PRECISION_HIGHP };
    // Conversion to float rounds to the target precision: 16777217 is 2^24 + 1 and becomes
    // 16777216, while 0.1 in mediump becomes 0.0999755859375. Float to integer truncates and
    // clamps: -5.7 gives -5, 70000.0 stops at 65535 for an unsigned mediump target, and -1.0 stops
    // at 0 for an unsigned one. Integer to integer keeps the low bits instead, so -1 becomes
    // 4294967295 as uint and that value becomes -1 again as mediump int. NaN converts to true,
    // -0.0 to false.
    static const struct {
        uint32_t to_kind, to_precision, to_unsigned;
        uint32_t from_kind, from_precision, from_unsigned;
        // Both are raw 64-bit slots: floats of either precision as the bits of a double, signed
        // integers sign-extended, unsigned ones zero-extended. A row for -5 therefore needs the
        // cast of the negative value.
        uint64_t value, expected;
    } cases[] = {
        {F, H, 0, I, H, 0, 16777217, dbits(16777216.0)},
        {F, H, 0, I, H, 1, 4294967295u, dbits(4294967296.0)},
        {F, M, 0, F, H, 0, dbits(0.1), dbits(0.0999755859375)},
        {F, H, 0, F, H, 0, dbits(0.1), dbits((double)0.1f)},
        {F, H, 0, B, H, 0, 1, dbits(1.0)},
        {I, M, 1, F, H, 0, dbits(70000.0), 65535},
        {I, M, 0, F, H, 0, dbits(-70000.0), (uint64_t)-32768},
        {I, M, 0, F, H, 0, dbits(-5.7), (uint64_t)-5},
        {I, H, 1, F, H, 0, dbits(-1.0), 0},
        {I, H, 0, F, H, 0, dbits(3e9), 2147483647},
        /* unsigned targets convert unsigned: in-range values stay exact */
        {I, H, 1, F, H, 0, dbits(3e9), 3000000000u},
        {I, H, 1, F, H, 0, dbits(2147483648.0), 2147483648u},
        {I, H, 1, F, H, 0, dbits(4294967040.0), 4294967040u},
        {I, H, 1, F, H, 0, dbits(5e9), 4294967295u},
        {I, H, 1, F, H, 0, dbits(-3e9), 0},
        {I, H, 1, I, M, 0, (uint64_t)-1, 4294967295u},
        {I, M, 0, I, H, 1, 4294967295u, (uint64_t)-1},
        {I, H, 0, B, H, 0, 1, 1},
        {B, H, 0, F, H, 0, dbits(__builtin_nan("")), 1},
        {B, H, 0, F, H, 0, dbits(-0.0), 0},
        {B, H, 0, I, H, 0, (uint64_t)-7, 1},
    };
    for (const auto &c : cases) {
        cmpbep_essl_node *node = cmpbep_essl_node_new_constant(&pool, 1);
        ASSERT_TRUE(node);
        // The target is the node's own type, so it has to be set before the conversion; the source
        // type is passed separately.
        node->type = cmpbep_essl_type_new(&pool, c.to_kind, 1, c.to_precision, c.to_unsigned);
        const cmpbep_essl_type *from = cmpbep_essl_type_new(&pool, c.from_kind, 1, c.from_precision, c.from_unsigned);
        ASSERT_TRUE(node->type && from);
        EXPECT_EQ(cmpbep_essl_constant_convert(node, c.value, from), c.expected)
            << c.to_kind << "/" << c.to_precision << " from " << c.from_kind << " " << std::hex << c.value;
    }
    const cmpbep_essl_type *f = cmpbep_essl_type_new(&pool, F, 1, H, 0);
    // Reading a float constant as an integer drops the fraction towards zero, so -2.9 gives -2 and
    // not -3.
    EXPECT_EQ(cmpbep_essl_constant_to_int(f, dbits(-2.9)), -2);
    // The sign bit of -0.0 is set, so a test of the raw bits would wrongly call it non-zero. The
    // value has to be compared as a number.
    EXPECT_EQ(cmpbep_essl_constant_is_nonzero(f, dbits(-0.0)), 0);
    EXPECT_EQ(cmpbep_essl_constant_is_nonzero(f, dbits(__builtin_nan(""))), 1);
}

/* ---- Calls, constructors, function declarations, arrays ------------------------------------ */

static const char *const call_prelude =
    "#version 310 es\nprecision highp float;\nprecision highp int;\n"
    "float f; vec2 v2; vec3 v3; vec4 v4; int i; ivec2 iv2; uvec2 uv2; mat2 m2; float fa[3];\n"
    "struct S { float a; int b; }; struct T { float a; int b; vec2 c; };\n"
    "float h(float x) { return x; } float h(vec2 x) { return x.x; }\n"
    "void o(out float x) { x = 1.0; } uniform float uf;\n"
    "void main() {\n";

// Eight lines of prelude put a body on the ninth line. An argument for an `out` parameter goes
// through the l-value rules, so `o(uf);` fails like an assignment to a uniform. A constructor may
// drop spare components, as in `vec3(v4)`, but not a whole argument: in `vec4(v2, v2, f)` the
// first two fill all four, so `f` is unused. `S(1, 2.0)` has the right types in swapped places and
// gets the order message, whereas `S(1.0, 2.0)` has no int at all and gets a mismatch for argument
// 2.
static const message_case call_cases[] = {
    {"f = h(f) + h(v2);", ""},
    {"f = h(i);", "0:9: S0001: No matching overload for function 'h' found\n"},
    {"o(f);", ""},
    {"o(uf);", "0:9: S0027: Cannot modify a uniform variable\n"},
    {"o(1.0);", "0:9: S0027: L-value is constant.\n"},
    {"f = max(f, 1.0); v3 = cross(v3, v3); f = length(v4);", ""},
    {"f = max(f, 1);", "0:9: S0001: No matching overload for function 'max' found\n"},
    {"f = dot(v2, v3);", "0:9: S0001: No matching overload for function 'dot' found\n"},
    {"v3 = vec3(v4); v4 = vec4(v2, v2); v4 = vec4(f); v2 = vec2(iv2); f = float(v3);", ""},
    {"v4 = vec4(v2, v2, f);", "0:9: S0008: Argument unused in constructor\n"},
    {"v4 = vec4(v2, f);", "0:9: S0009: Too few arguments for constructor\n"},
    {"m2 = mat2(m2); m2 = mat2(f); m2 = mat2(v4); m2 = mat2(v2, v2);", ""},
    {"m2 = mat2(m2, f);", "0:9: S0010: Cannot construct a matrix from more than one matrix\n"},
    {"v2 = vec2(S(1.0, 2));", "0:9: S0001: Cannot use arguments of type 'struct S' for built-in constructors\n"},
    {"S s = S(1.0, 2);", ""},
    {"S s = S(1, 2.0);", "0:9: S0011: Arguments in wrong order for structure constructor\n"},
    {"T t = T(1, 2.0, v2);", "0:9: S0011: Arguments in wrong order for structure constructor\n"},
    {"S s = S(1.0, 2.0);", "0:9: S0007: Type mismatch, cannot convert argument #2 from 'float' to 'int'\n"},
    {"S s = S(1.0);", "0:9: S0009: Too few arguments for struct constructor\n"},
    {"S s = S(1.0, 2, 3);", "0:9: S0008: Too many arguments for struct constructor\n"},
    {"float a[] = float[](1.0, 2.0); f = a[1];", ""},
    {"float a[2] = float[2](1.0, 2.0, 3.0);", "0:9: L0001: Too many elements in the array initializer\n"},
    {"fa = float[3](1.0, 2.0);", "0:9: S0009: Too few arguments for constructor\n"},
    {"fa = float[3](1.0, 2, 3.0);",
     "0:9: S0001: Array constructor argument (#2) type doesn't match the element type of the array (float).\n"},
    {"float a[0];", "0:9: S0017: Array size must be greater than zero.\n"},
    {"float a[i];", "0:9: S0015: Array size must be a constant integral expression.\n"},
    {"float a[];", "0:9: S0018: Array size must be defined.\n"},
    {"const int n = 2; float a[n];", ""},
    {"float a[2][3]; a[1][2] = 1.0;", ""},
    {"float a[fa.length()]; i = a.length();", ""},
    {"bvec2 b = greaterThan(iv2, iv2); b = lessThan(uv2, uv2); b = equal(v2, v2); b = not(b);", ""},
};

TEST_F(essl_check, calls_constructors_and_arrays)
{
    for (const message_case &c : call_cases) {
        SCOPED_TRACE(c.body);
        check(std::string(call_prelude) + c.body + "\n}\n", VERT);
        EXPECT_EQ(log_text(), c.message);
        // As in the statement table, an empty message requires a result of 1.
        EXPECT_EQ(checked, *c.message == '\0');
    }
}

TEST_F(essl_check, relational_builtins_become_typed_comparisons)
{
    // A relational function takes the same code as the scalar operator for its operand kind:
    // `lessThanEqual` on vec2 is 34 from the float range, `greaterThanEqual` on uvec2 is 31 from
    // the unsigned one. `not` becomes a unary node. max and texture are here for contrast, as they
    // keep two different node kinds for built-ins.
    static const struct {
        const char *call;
        uint32_t kind, op;
    } cases[] = {
        {"greaterThan(iv2, iv2)", CMPBEP_ESSL_NODE_BINARY, 28},
        {"lessThanEqual(v2, v2)", CMPBEP_ESSL_NODE_BINARY, 34},
        {"greaterThanEqual(uv2, uv2)", CMPBEP_ESSL_NODE_BINARY, 31},
        {"notEqual(iv2, iv2)", CMPBEP_ESSL_NODE_BINARY, 24},
        {"not(b2)", CMPBEP_ESSL_NODE_UNARY, 5},
        {"max(f, f)", CMPBEP_ESSL_NODE_BUILTIN_OP, 0},
        {"texture(smp, v2)", CMPBEP_ESSL_NODE_BUILTIN_CALL, 145},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.call);
        check(std::string("#version 300 es\nprecision highp float;\nuniform sampler2D smp;\n"
                          "float f; vec2 v2; ivec2 iv2; uvec2 uv2; bvec2 b2;\nvoid main() {\n") +
              c.call + ";\n}\n");
        ASSERT_EQ(checked, 1) << log_text();
        const cmpbep_essl_node *n = last_statement();
        ASSERT_TRUE(n);
        EXPECT_EQ(cmpbep_essl_node_kind(n), c.kind);
        // A code of 0 in the table means that the operator isn't compared. The row for max uses it
        // and checks the node kind alone.
        if (c.op) {
            EXPECT_EQ(n->op.op, c.op);
        }
    }
}

TEST_F(essl_check, function_declarations)
{
    // The version decides several rows: a repeated prototype, a structure holding an array as
    // return type, and an overload of a built-in each change outcome between 100 and 300 es. A
    // qualifier mismatch has two codes, S0023 when a second prototype disagrees and S0043 when the
    // definition does.
    static const struct {
        const char *version, *declarations, *message;
    } cases[] = {
        {"300 es", "float g(float x); float g(float x);", ""},
        {"100", "float g(float x); float g(float x);", "0:3: S0023: Function 'g' redeclared\n"},
        {"300 es", "float g(float x); float g(float y) { return y; }", ""},
        {"300 es", "float g(float x) { return x; } float g(float y) { return y; }", "0:3: S0023: Function 'g' redefined\n"},
        {"300 es", "float g(float x); int g(float x);", "0:3: S0023: Function 'g' redeclared with different return type\n"},
        {"300 es", "float g(in float x); float g(out float x);",
         "0:3: S0023: Function 'g' redeclared with different parameter qualifier(s)\n"},
        {"300 es", "float g(in float x); float g(inout float x) { return x; }",
         "0:3: S0043: Parameter qualifiers of function definition do not match parameter qualifiers of function "
         "declaration for function 'g'.\n"},
        {"300 es", "float max(float a, float b, float c) { return a; }",
         "0:3: S0054: Overloading built-in function 'max' not allowed\n"},
        {"100", "float max(float a, float b, float c) { return a; }", ""},
        {"100", "struct A { float a[2]; }; A g(float x);", "0:3: S0041: Function returns an array.\n"},
        {"300 es", "struct A { float a[2]; }; A g(float x); float[2] k();", ""},
        {"300 es", "void g(out sampler2D s);", "0:3: L0001: Samplers cannot have out or inout parameter qualifier.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.declarations);
        check(std::string("#version ") + c.version + "\nprecision highp float;\n" + c.declarations +
              "\nvoid main() {}\n");
        EXPECT_EQ(log_text(), c.message);
    }
}

/* A call of a prototype reaches the definition that follows it, and the
 * program is built with that function. */
TEST_F(essl_check, calls_of_a_prototype_reach_its_definition)
{
    // main stands between the prototype and the definition, so when the call is checked the
    // function has no body yet.
    check("#version 300 es\nprecision highp float;\nout vec4 o;\nfloat g(float x);\n"
          "void main() { o = vec4(g(1.0)); }\nfloat g(float x) { return x * 2.0; }\n");
    ASSERT_EQ(checked, 1) << log_text();
    const cmpbep_essl_node *assign = last_statement();
    ASSERT_TRUE(assign && assign->child_count == 2);
    // The assigned value is the vec4 constructor, and its first child is the call. The assertion
    // before this guarantees that the assignment has a second child.
    const cmpbep_essl_node *call = assign->children[1]->children[0];
    ASSERT_EQ(cmpbep_essl_node_kind(call), CMPBEP_ESSL_NODE_CALL);
    const cmpbep_essl_symbol *callee = static_cast<const cmpbep_essl_symbol *>(call->value.slots[0].ptr);
    // The symbol stored in the call must be the one that ends up with the body. A symbol left at
    // the prototype would have none, and the program would lack the function.
    EXPECT_TRUE(callee->body);
}

TEST_F(essl_check, arrays_of_arrays_by_version)
{
    // The same declaration is refused under 300 es and accepted under 310 es. The second shader
    // also writes through both subscripts, so indexing is covered along with the declaration.
    check("#version 300 es\nprecision highp float;\nvoid main() { float a[2][3]; }\n");
    EXPECT_EQ(log_text(), "0:3: L0001: Arrays of arrays are prohibited.\n");
    check("#version 310 es\nprecision highp float;\nvoid main() { float a[2][3]; a[1][2] = 1.0; }\n");
    EXPECT_EQ(log_text(), "");
}

TEST_F(essl_check, layout_declaration_limits_and_the_work_group_size)
{
    // 129 is one past the limit in the message. The next shader uses 128 exactly and must pass, so
    // the two together fix the boundary.
    check("#version 310 es\nlayout(local_size_x = 129) in;\nvoid main() {}\n", COMP);
    EXPECT_EQ(log_text(), "0:2: S0059: 'local_size_x' qualifier value (129) exceeds the maximum supported size (128).\n");
    check("#version 310 es\nlayout(local_size_x = 128, local_size_y = 2) in;\nvoid main() { uvec3 s = gl_WorkGroupSize; }\n",
          COMP);
    EXPECT_EQ(log_text(), "");
    // The layout comes after main here, and the error is placed at the use of the variable, not at
    // the late declaration. Order in the source therefore matters for built-ins that depend on the
    // work group size.
    check("#version 310 es\nvoid main() { uint i = gl_LocalInvocationIndex; }\nlayout(local_size_x = 4) in;\n", COMP);
    EXPECT_EQ(log_text(),
              "0:2: L0001: Variable 'gl_LocalInvocationIndex' is used before fixed local workgroup size is declared.\n");
    // The same kind of limit applies to geometry shaders under a different code: 33 invocations
    // are one more than the maximum of 32.
    check("#version 320 es\nlayout(triangles, invocations = 33) in;\nlayout(points, max_vertices = 1) out;\n"
          "void main() {}\n",
          GEOM);
    EXPECT_EQ(log_text(), "0:2: S0060: 'invocations' qualifier value (33) exceeds the maximum supported size (32).\n");
}
