/* Lowering of aggregate operations: the rewritten trees of whole shaders,
 * printed compactly (essl_tree_text). */
#include <gtest/gtest.h>

#include "essl_test_util.h"

namespace {

// Compiles small fragment shaders and compares the lowered function bodies, printed as text, with
// expected strings. compile() wraps a statement and its globals in a complete shader and leaves
// the result in program; function() then searches that program's function list, and body() prints
// the tree it finds, so compile() has to run before either of them. A table of single statements
// goes through a parameterized test, while calls, the definition map, compound targets and failing
// allocations have tests with shaders of their own.
class essl_lower : public essl_front_test {
protected:
    cmpbep_essl_program *program = nullptr;

    void compile(const std::string &body, const std::string &globals = "")
    {
        // #version has to be the first line, and a fragment shader has no default precision for
        // float, so both go ahead of the globals, which may declare float uniforms and outputs.
        ASSERT_TRUE(make(FRAG, {"#version 300 es\nprecision highp float;\nprecision highp int;\n" + globals +
                                "\nvoid main() {\n" + body + "\n}\n"}));
        program = cmpbep_essl_compile(ctx);
        ASSERT_NE(program, nullptr) << log_text();
    }
    cmpbep_essl_symbol *function(const char *name)
    {
        // Names are built from their stored length and compared whole, so looking for f1 does not
        // stop at f10 or f1999. The first match in list order is returned.
        for (const cmpbep_essl_symbol_cell *c = program->lists[CMPBEP_ESSL_LIST_FUNCTIONS]; c; c = c->next)
            if (std::string(c->symbol->name, (size_t)c->symbol->name_length) == name)
                return c->symbol;
        return nullptr;
    }
    std::string body(const char *name = "main")
    {
        const cmpbep_essl_symbol *f = function(name);
        // A missing function gives a text such as "no f", which fails the comparison with a
        // readable message instead of following a null symbol.
        return f ? essl_tree_text(static_cast<const cmpbep_essl_node *>(f->body)) : "no " + std::string(name);
    }
};

/* One statement of main() and what it becomes. */
struct lower_case {
    const char *globals;
    const char *statement;
    // The whole body as body() prints it, with the braces of main() included.
    const char *lowered;
};

// In the expected text, digits after a dot are component numbers: v.1.000 takes component 1 of v
// and repeats it three times, so a[1] * v.1.000 scales column 1 of a mat3. The same holds for
// constants, where 2.00 is the value 2 repeated for two components, not a decimal fraction. An
// underscore is a place left unfilled, as in m[1]._0, or an absent child of a statement. Equality
// joins its parts with && and bi129, inequality with || and bi128.
const lower_case lower_cases[] = {
    /* matrix products */
    {"uniform mat2 a, b;", "mat2 m = a * b;",
     "{decl m = ctor(((a[0] * b[0].0.00) + (a[1] * b[0].1.00)), ((a[0] * b[1].0.00) + (a[1] * b[1].1.00)))}"},
    {"uniform mat3 a; uniform vec3 v;", "vec3 r = a * v;",
     "{decl r = (((a[0] * v.0.000) + (a[1] * v.1.000)) + (a[2] * v.2.000))}"},
    {"uniform mat2 a; uniform vec2 v;", "vec2 r = v * a;",
     "{decl r = ctor(bi114(a[0], v), bi114(a[1], v))}"},
    {"uniform mat2 a;", "mat2 m = a * 2.0;",
     "{decl m = ctor((a[0] * 2.00), (a[1] * 2.00))}"},
    {"uniform mat2 a, b;", "mat2 m = a + b;",
     "{decl m = ctor((a[0] + b[0]), (a[1] + b[1]))}"},
    {"uniform mat2 a;", "mat2 m = -a;",
     "{decl m = ctor((u10 a[0]), (u10 a[1]))}"},
    /* compound assignments and widening */
    {"uniform float f;", "vec3 v = vec3(f); v += 1.0;",
     "{decl v = ctor(f); (v = (v + 1.000))}"},
    {"uniform vec4 u;", "vec4 v = u; v.yx *= 2.0;",
     "{decl v = u; (v.10 = (v.10 * 2.00))}"},
    {"uniform int i, j;", "int k = i % j;",
     "{decl k = (i - (j * (i / j)))}"},
    {"uniform vec2 x; out vec4 o;", "o.xy = fwidth(x);",
     "{(o.01 = (bi95(bi188(x)) + bi95(bi189(x))))}"},
    {"uniform vec3 x, y;", "vec3 r = min(x, 1.0) + clamp(y, 0.0, 1.0);",
     "{decl r = (bi101(x, 1.000) + bi103(y, 0.000, 1.000))}"},
    /* comparisons */
    {"uniform vec3 x, y;", "bool e = x == y;",
     "{decl e = cvt(bi129((x ==f y)))}"},
    {"uniform ivec2 x, y;", "bool e = x != y;",
     "{decl e = cvt(bi128((x != y)))}"},
    {"uniform mat2 a, b;", "bool e = a == b;",
     "{decl e = cvt((bi129((a[0] ==f b[0])) && bi129((a[1] ==f b[1]))))}"},
    {"struct S { float a; vec2 b; }; uniform S s1, s2;", "bool e = s1 != s2;",
     "{decl e = (cvt((s1.a !=f s2.a)) || cvt(bi128((s1.b !=f s2.b))))}"},
    {"uniform float a[3]; uniform float b[3];", "bool e = a == b;",
     "{decl e = cvt((3 == (for(decl Loop-comparer = 0; ((Loop-comparer < 3) && (a[Loop-comparer] ==f b[Loop-comparer])); (u7 Loop-comparer); _) , Loop-comparer)))}"},
    /* built-ins */
    {"uniform vec2 c; uniform vec3 r;", "mat3x2 m = outerProduct(c, r);",
     "{decl m = ctor((c * r.00), (c * r.11), (c * r.22))}"},
    {"uniform mat2x3 m;", "mat3x2 t = transpose(m);",
     "{decl t = ctor(combine(m[0].0, m[1]._0), combine(m[0].1, m[1]._1), combine(m[0].2, m[1]._2))}"},
    {"uniform mat3 m;", "float d = determinant(m);",
     "{decl d = bi185(m[0], m[1], m[2])}"},
    {"uniform float x;", "float i; float f = modf(x, i);",
     "{decl i; decl f = ((i = bi187(x)) , (x - bi187(x)))}"},
    {"", "const mat2 k = mat2(1.0, 2.0, 3.0, 4.0); mat2 m = k;",
     "{decl k = ctor(<1,2>, <3,4>); decl m = ctor(<1,2>, <3,4>)}"},
};

// Joins the compiling fixture with the parameter source, so that one test body can call compile(),
// body() and GetParam().
class essl_lower_rule : public essl_lower, public ::testing::WithParamInterface<lower_case> {};

TEST_P(essl_lower_rule, rewrites_the_statement)
{
    const lower_case &c = GetParam();
    compile(c.statement, c.globals);
    EXPECT_EQ(body(), c.lowered);
}

// Each row becomes a test with a fixture of its own, so no program is carried over from one row to
// the next.
INSTANTIATE_TEST_SUITE_P(cases, essl_lower_rule, ::testing::ValuesIn(lower_cases));

} // namespace

namespace {

/* Aggregate results go through a last out parameter and one temporary per
 * call, declared at the start of the caller (the later call first). */
TEST_F(essl_lower, aggregate_results_return_through_a_parameter)
{
    compile("mat3 a = f(1.0); mat3 b = f(2.0); vec4 c = g(); a = b;",
            "mat3 f(float x) { if (x > 1.0) return mat3(x); return mat3(0.0); }\n"
            "vec4 g() { return vec4(1.0); }");
    // f now returns nothing, so the comma expression runs the call first and then yields the
    // temporary as its value. g() needs no such pair, and the plain matrix assignment a = b keeps
    // its form.
    EXPECT_EQ(body(), "{decl %temp002; decl %temp001; decl a = (f(1, %temp001) , %temp001); "
                      "decl b = (f(2, %temp002) , %temp002); decl c = g(); (a = b)}");
    // A return with a value turns into a store to %retval and a bare return. The two sit in a
    // block of their own, so the if still governs both.
    EXPECT_EQ(body("f"), "{if((x b38 1); {(%retval = ctor(x)); return}; _); "
                         "{(%retval = ctor(<0,0,0>, <0,0,0>, <0,0,0>)); return}}");
    const cmpbep_essl_symbol *f = function("f");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->type->kind, (uint32_t)CMPBEP_ESSL_KIND_VOID);
    // The result parameter comes after the declared x, so the singly linked list is followed to
    // its end.
    const cmpbep_essl_member *last = static_cast<const cmpbep_essl_member *>(f->parameters);
    while (last && last->next)
        last = last->next;
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(std::string(last->name, last->name_length), "%retval");
    EXPECT_EQ(last->type->kind, (uint32_t)CMPBEP_ESSL_KIND_MATRIX);
    EXPECT_EQ(cmpbep_essl_layout_get(&last->symbol->layout, CMPBEP_ESSL_LAYOUT_DIRECTION), 2u);
    /* vec4 is returned as it is. */
    EXPECT_EQ(function("g")->type->kind, (uint32_t)CMPBEP_ESSL_KIND_FLOAT);
}

/* Every defined function maps to its definition in one walk over the
 * declarations, and the definition holds the function's lowered body: a
 * chain of functions each calling the one before, with prototypes first
 * and aggregate results in between. */
TEST_F(essl_lower, a_chain_of_functions_maps_each_to_its_definition)
{
    // f0 has a prototype as well as a definition; f1 to f1999 each call the function before them
    // and scale its matrix.
    const int n = 2000;
    std::string globals = "mat2 f0(float x);\n";
    globals += "mat2 f0(float x) { return mat2(x); }\n";
    for (int i = 1; i < n; ++i)
        globals += "mat2 f" + std::to_string(i) + "(float x) { return f" + std::to_string(i - 1) + "(x) * 2.0; }\n";
    compile("o = f" + std::to_string(n - 1) + "(1.0)[0].x;", "out float o;\n" + globals);
    cmpbep_essl_lower_context ctx = {};
    ctx.program = program;
    // The dictionary must be initialised before the mapping call below fills it; its memory comes
    // from the test's pool.
    cutils_ptrdict_init(&ctx.definitions, &pool, cmpbep_pool_alloc_cb, nullptr);
    ASSERT_EQ(cmpbep_essl_lower_map_definitions(&ctx), 1);
    int defined = 0;
    for (const cmpbep_essl_symbol_cell *c = program->lists[CMPBEP_ESSL_LIST_FUNCTIONS]; c; c = c->next) {
        // A symbol without a body has no definition to look up.
        if (!c->symbol->body)
            continue;
        ++defined;
        void *value = nullptr;
        // The key is the address of the symbol, and 0 means that it was found.
        ASSERT_EQ(cutils_ptrdict_lookup(&ctx.definitions, (uintptr_t)c->symbol, &value), 0)
            << std::string(c->symbol->name, c->symbol->name_length);
        const cmpbep_essl_node *definition = static_cast<const cmpbep_essl_node *>(value);
        ASSERT_EQ(cmpbep_essl_node_kind(definition), (uint32_t)CMPBEP_ESSL_NODE_FUNCTION_DEFINITION);
        EXPECT_EQ(definition->op.ptr, c->symbol);
        ASSERT_GE(definition->child_count, 1u);
        // Pointers are compared here, so the definition must hold the very tree the symbol points
        // to; an equal copy would fail.
        EXPECT_EQ(definition->children[0], c->symbol->body) << std::string(c->symbol->name, c->symbol->name_length);
    }
    // f0 to f1999 are 2000 functions, and main makes 2001.
    EXPECT_GE(defined, n + 1); /* the chain and main */
    // The product with 2.0 is built column by column, so the call appears under both columns, each
    // time with the same %temp001.
    EXPECT_EQ(body("f1"), "{decl %temp001; {(%retval = ctor(((f0(x, %temp001) , %temp001)[0] * 2.00), "
                          "((f0(x, %temp001) , %temp001)[1] * 2.00))); return}}");
}

/* A compound assignment through a vector index reads the component again
 * with the vector-index operator; the array index is shared. */
TEST_F(essl_lower, compound_targets_are_copied_down_to_the_variable)
{
    compile("vec2 v[2]; v[1] = u; v[k][1] -= 1.0; o = v[0].x;", "uniform vec2 u; uniform int k; out float o;");
    // Only the compound assignment gains a second read of its target; v[1] = u stays a plain
    // store, and v[0].x is merely printed as v[0].0.
    EXPECT_EQ(body(), "{decl v; (v[1] = u); (v[k][1] = ((v[k] b60 1) - 1)); (o = v[0].0)}");
}

} // namespace

namespace {

/* Memory running out anywhere in the entry functions or the lowering fails
 * the compile as out of memory, never as an invalid shader or a crash; with
 * enough memory the same shader compiles. */
TEST_F(essl_lower, running_out_of_memory_fails_cleanly)
{
    // One shader brings together a matrix result, a matrix product, a compound assignment, struct,
    // array and matrix comparisons and several outputs, so that the failing allocation can fall
    // into the lowering of each.
    const std::string source = "#version 300 es\nprecision highp float;\nstruct S { float a; vec2 b; };\n"
                               "uniform mat3 u; uniform S s1, s2; uniform float fa[3], fb[3];\n"
                               "layout(location = 0) out vec4 o;\nlayout(location = 1) out vec4 p[2];\n"
                               "mat3 twice(mat3 m) { return m * 2.0; }\n"
                               "void main() { mat3 m = twice(u) * u; m += mat3(1.0);\n"
                               "  bool e = s1 == s2 || fa != fb || m == u;\n"
                               "  o = vec4(m[0], float(e)); p[1] = o; gl_FragDepth = 0.5; }\n";
    int programs = 0;
    EXPECT_TRUE(compile_failing_at_every_step(FRAG, {source}, 400, [&](cmpbep_essl_program *p, int completed) {
        if (!completed) {
            EXPECT_EQ(p, nullptr);
            return;
        }
        EXPECT_NE(p, nullptr) << log_text();
        programs += p != nullptr;
    }));
    // Only the run that completes may hand over a program, so the count is exactly one.
    EXPECT_EQ(programs, 1);
}

} // namespace
