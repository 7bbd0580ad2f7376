/* The semantic checker on whole shaders: operand rules as a table of
 * expressions and their result types, comparison codes or codes; the
 * statement, swizzle, unary, assignment and ternary checks; l-values; the
 * walk going on after an error and its depth; the type printer. */
#include <string>

#include "cmpbe/essl/src/zuno_cmpbe_essl_check.h"
#include "essl_test_util.h"

class essl_check : public essl_front_test {
protected:
    int checked = 0;

    /* Parses and checks a whole shader; the log holds what it reported. */
    void check(const std::string &source, uint32_t stage_kind = FRAG)
    {
        checked = 0;
        ASSERT_TRUE(make(stage_kind, {source}));
        cmpbep_essl_program *program;
        checked = cmpbep_essl_run_phases(ctx, CMPBEP_ESSL_PHASE_CHECK, &program);
    }
    /* The last statement of main's body. */
    const cmpbep_essl_node *last_statement()
    {
        const cmpbep_essl_symbol *main_fn = global("main");
        const cmpbep_essl_node *body = main_fn ? static_cast<const cmpbep_essl_node *>(main_fn->body) : nullptr;
        return body && body->child_count ? body->children[body->child_count - 1] : nullptr;
    }
    std::string type_text(const cmpbep_essl_type *type)
    {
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
    const char *result; /* the type's text, with " code N" for comparisons; or the code reported */
};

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
    for (const operand_case &c : operand_cases) {
        SCOPED_TRACE(c.expression);
        check(std::string(operand_prelude) + c.expression + ";\n}\n");
        const std::string log = log_text();
        if (c.result[0] == 'S') {
            EXPECT_EQ(checked, 0);
            EXPECT_NE(log.find(std::string(": ") + c.result + ": "), std::string::npos) << log;
            continue;
        }
        ASSERT_EQ(checked, 1) << log;
        const cmpbep_essl_node *n = last_statement();
        ASSERT_TRUE(n);
        std::string got = type_text(n->type);
        if (cmpbep_essl_node_is_comparison(n))
            got += " code " + std::to_string(n->op.op);
        EXPECT_EQ(got, c.result);
    }
}

/* ---- Statements, unary expressions, assignments, the ternary operator ---------------------- */

struct message_case {
    const char *body;    /* main's body after the prelude's declarations */
    const char *message; /* the whole log; "" for none */
};

static const char *const statement_prelude =
    "#version 300 es\nprecision highp float;\n"
    "uniform float uf; in vec4 vin; out vec4 o; const float k = 1.0; uniform sampler2D smp;\n"
    "float f; vec2 v2; vec4 v; int i; uint u; bool b; float fa[2];\n"
    "struct S { float x; vec2 y; }; S s;\n"
    "float fn(float a) { return a; } bool bv() { return true; }\n"
    "void main() {\n";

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
        EXPECT_EQ(log_text(), c.message);
        EXPECT_EQ(checked, *c.message == '\0');
    }
}

TEST_F(essl_check, return_rules_and_missing_return)
{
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
    check("void main() { discard; }\n", VERT);
    EXPECT_EQ(log_text(), "0:1: L0001: 'discard' can only be used in fragment shaders.\n");
}

/* Every error of a shader is reported: a failed expression fails only its
 * statement, and the walk goes on with the next one and the next function. */
TEST_F(essl_check, walk_reports_every_error)
{
    check("#version 300 es\nprecision highp float;\n"
          "float g() { float f = 1.0; f = true; return f; }\n"
          "void main() {\n"
          "  int i = 1;\n"
          "  i = 1.0 + i;\n"
          "  if (i) { i = i.x; }\n"
          "  i = i + 1;\n"
          "  while (i) {}\n"
          "}\n");
    EXPECT_EQ(log_text(), "0:3: S0001: Type mismatch, cannot convert from 'bool' to 'float'\n"
                          "0:6: S0001: Type mismatch in arithmetic operation between 'float' and 'int'\n"
                          "0:7: S0004: Member reference or swizzle attempted on non-structure and non-vector\n"
                          "0:7: S0003: if() condition must be of boolean type.\n"
                          "0:9: S0003: while() condition must be of boolean type.\n");
    EXPECT_EQ(checked, 0);
}

TEST_F(essl_check, tessellation_control_outputs_take_gl_invocation_id)
{
    const std::string head = "#version 320 es\nlayout(vertices = 3) out;\nout float o[];\n"
                             "patch out float p[2];\nvoid main() {\n";
    check(head + "o[gl_InvocationID] = 1.0; p[1] = 2.0;\n}\n", TESC);
    EXPECT_EQ(log_text(), "");
    check(head + "o[0] = 1.0;\n}\n", TESC);
    EXPECT_EQ(log_text(), "0:6: S0027: Per-vertex output used as L-value should be indexed by gl_InvocationID.\n");
}

TEST_F(essl_check, a_successful_write_marks_the_variable_assigned)
{
    check("#version 300 es\nprecision highp float;\nout vec4 o; vec4 t;\nvoid main() { o.x = 1.0; t; }\n");
    EXPECT_EQ(log_text(), "");
    EXPECT_TRUE(cmpbep_essl_symbol_assigned(global("o")));
    EXPECT_FALSE(cmpbep_essl_symbol_assigned(global("t")));
}

TEST_F(essl_check, sample_id_turns_on_sample_shading)
{
    check("#version 320 es\nprecision highp float;\nout vec4 o;\nvoid main() { o = vec4(1.0); }\n");
    EXPECT_EQ(ctx->layout.sample_shading, 0u);
    check("#version 320 es\nprecision highp float;\nout vec4 o;\nvoid main() { o = vec4(float(gl_SampleID)); }\n");
    EXPECT_EQ(log_text(), "");
    EXPECT_EQ(ctx->layout.sample_shading, 1u);
}

TEST_F(essl_check, length_of_a_sized_array_becomes_a_constant)
{
    check("#version 300 es\nprecision highp float;\nfloat a[3];\nvoid main() { a.length(); }\n");
    ASSERT_EQ(checked, 1) << log_text();
    const cmpbep_essl_node *n = last_statement();
    ASSERT_TRUE(n);
    EXPECT_EQ(cmpbep_essl_node_kind(n), CMPBEP_ESSL_NODE_CONSTANT);
    EXPECT_EQ(n->value.slots[0].s64, 3);
    EXPECT_EQ(type_text(n->type), "int");
}

TEST_F(essl_check, swizzle_records_its_lanes)
{
    check("#version 300 es\nprecision highp float;\nvec4 v;\nvoid main() { v.wzy; }\n");
    ASSERT_EQ(checked, 1) << log_text();
    const cmpbep_essl_node *n = last_statement();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->op.op, 4u);
    EXPECT_EQ(type_text(n->type), "vec3");
    const uint8_t want[16] = {3, 2, 1, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(memcmp(n->value.lanes, want, 16), 0);
}

/* ---- The walk's depth ----------------------------------------------------------------- */

struct deep_check {
    std::string source;
    std::string log;
    int checked;
};

static void *check_deep(deep_check *run)
{
    cmpbep_allocator allocator;
    cmpbep_allocator_init(&allocator, [](uint32_t size) { return malloc(size ? size : 1); }, free);
    cmpbep_pool pool;
    if (!cmpbep_pool_init(&pool, 0, &allocator))
        return nullptr;
    cmpbe_options options;
    cmpbe_options_init(&options);
    cmpbep_shader_desc *stage = cmpbep_shader_desc_new(&pool, FRAG, &options);
    cmpbep_log log;
    const char *strings[] = {run->source.c_str()};
    cmpbep_essl_context *ctx = stage ? cmpbep_essl_context_new(&pool, stage, &log, strings, nullptr, 1, nullptr, 0)
                                     : nullptr;
    if (ctx) {
        cmpbep_essl_program *program;
        run->checked = cmpbep_essl_run_phases(ctx, CMPBEP_ESSL_PHASE_CHECK, &program);
        std::string s(cmpbep_log_get_length(&log), '\0');
        s.resize(cmpbep_log_copy_text(&log, s.data(), s.size()));
        run->log = s;
        cmpbep_essl_context_release(ctx);
    }
    cmpbep_pool_free_all(&pool);
    return nullptr;
}

/* A shader at the nesting limit in expressions and in statements is
 * checked on a small thread stack: the walk's frames are not the thread's. */
TEST(essl_check_depth, walk_at_the_nesting_limit_on_a_small_stack)
{
    std::string sum = "x";
    for (uint32_t i = 1; i < 1022; ++i)
        sum += "+x";
    std::string open, close;
    for (uint32_t i = 0; i < 1020; ++i)
        open += "{", close += "}";
    deep_check run{"#version 300 es\nprecision highp float;\nout vec4 o;\nvoid main() { float x = 1.0;\n"
                   "o = vec4(" + sum + ");\n" + open + "o.x = true;" + close + "\n}\n",
                   "", -1};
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
    EXPECT_EQ(strlen("struct A_very_long_structur"), 27u);
}
