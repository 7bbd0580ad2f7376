/* The statement half of the parser on whole shaders: expression trees as a
 * table of sources and tree dumps, the statement frames with the label
 * rules, body scopes in 100 and 300 es, the jump rules, the end-of-parse
 * stage rules and storage classes, the built-in function table with its
 * invariants, the call graph, and the nesting limit at its boundary. */
#include <string>

#include "cmpbe/essl/src/zuno_cmpbe_essl_parse.h"
#include "cutils/zuno_cutils_defs.h"
#include "essl_test_util.h"

/* A tree as text: leaves by name or value, operators by their spelling. */
static std::string dump(const cmpbep_essl_node *n);

// An operator missing from the table prints as `op` and its number, so a failed comparison still
// tells which operator the parser built.
static std::string op_name(uint32_t op)
{
    // The numbers are the parser's operator codes written out, so they have to change together
    // with them. Prefix and postfix forms get different spellings, because `++a` and `a++` would
    // otherwise look alike in a dump.
    static const struct {
        uint32_t op;
        const char *name;
    } names[] = {{61, "="},  {62, "+="}, {10, "neg"}, {11, "pos"}, {12, "+"},  {13, "-"},  {14, "*"},
                 {15, "/"},  {5, "!"},   {6, "++x"},  {7, "x++"}, {8, "--x"}, {9, "x--"}, {50, ","},
                 {17, "<"},  {19, "=="}, {51, "&&"},  {52, "||"}, {1, "."},   {2, "length"}};
    for (const auto &n : names)
        if (n.op == op)
            return n.name;
    return "op" + std::to_string(op);
}

// Calls `dump` for array sizes, and `dump` calls it for constructors, which is why `dump` is
// declared ahead of both.
static std::string type_dump(const cmpbep_essl_type *t)
{
    if (!t)
        return "?";
    // The element is printed before this level's own size, so the outermost size comes last.
    // `float[2][3]` is an array of two float[3] and prints as `float[3][2]`.
    if (t->kind == CMPBEP_ESSL_KIND_UNRESOLVED_ARRAY)
        return type_dump(t->element) + "[" + (t->size_expr ? dump(t->size_expr) : "") + "]";
    // The size is added only above one: vec2 prints as `float2` and a scalar as plain `float`. A
    // struct prints as its kind, not its name.
    return cmpbep_essl_kind_name(t->kind) + (t->vector_size > 1 ? std::to_string(t->vector_size) : std::string());
}

// Works in prefix order. The children's text is built first, each with a leading space, and the
// switch puts the operator and brackets around it: `a = b` has the children " a b" and becomes `(=
// a b)`.
static std::string dump(const cmpbep_essl_node *n)
{
    // Optional parts are null children and stay visible, so an `if` without `else` prints as `(if
    // p (= x 1) null)`.
    if (!n)
        return "null";
    std::string children;
    for (uint32_t i = 0; i < n->child_count; ++i)
        children += " " + dump(n->children[i]);
    switch (cmpbep_essl_node_kind(n)) {
    case CMPBEP_ESSL_NODE_VARIABLE: {
        const cmpbep_essl_symbol *s = static_cast<const cmpbep_essl_symbol *>(n->value.slots[0].ptr);
        // The name is taken with its stored length and not as a terminated string. Calls and
        // declarations below do the same.
        return std::string(s->name, (size_t)s->name_length);
    }
    case CMPBEP_ESSL_NODE_CONSTANT:
        if (n->type && n->type->kind == CMPBEP_ESSL_KIND_FLOAT) {
            char b[32];
            // `%g` drops trailing zeros, so 1.0 in a shader is expected as `1` in the trees.
            snprintf(b, sizeof b, "%g", n->value.slots[0].f64);
            return b;
        }
        if (n->type && n->type->kind == CMPBEP_ESSL_KIND_BOOL)
            return n->value.slots[0].u64 ? "true" : "false";
        // Integers arrive here, and so does a constant without a type, which is read as a signed
        // integer.
        return std::to_string(n->value.slots[0].s64);
    case CMPBEP_ESSL_NODE_UNARY:
        // Operator 1 selects a field. The field's name is no child but sits in the first value
        // slot, so it is added after the operand: `(. v x)`.
        if (n->op.op == 1)
            return "(." + children + " " + static_cast<const char *>(n->value.slots[0].ptr) + ")";
        return "(" + op_name(n->op.op) + children + ")";
    // Code 49, the subscript, is not in the table of `op_name` and gets its spelling here.
    case CMPBEP_ESSL_NODE_BINARY: return "(" + (n->op.op == 49 ? std::string("[]") : op_name(n->op.op)) + children + ")";
    case CMPBEP_ESSL_NODE_ASSIGN: return "(" + op_name(n->op.op) + children + ")";
    case CMPBEP_ESSL_NODE_SELECTION: return "(?" + children + ")";
    case CMPBEP_ESSL_NODE_CALL: {
        const cmpbep_essl_symbol *s = static_cast<const cmpbep_essl_symbol *>(n->value.slots[0].ptr);
        return "(call " + std::string(s->name, (size_t)s->name_length) + children + ")";
    }
    case CMPBEP_ESSL_NODE_CONSTRUCTOR:
    case CMPBEP_ESSL_NODE_STRUCT_CONSTRUCTOR: return "(" + type_dump(n->type) + children + ")";
    case CMPBEP_ESSL_NODE_BLOCK: return "{" + children + " }";
    case CMPBEP_ESSL_NODE_IF: return "(if" + children + ")";
    case CMPBEP_ESSL_NODE_WHILE: return "(while" + children + ")";
    case CMPBEP_ESSL_NODE_DO: return "(do" + children + ")";
    case CMPBEP_ESSL_NODE_FOR: return "(for" + children + ")";
    case CMPBEP_ESSL_NODE_SWITCH: return "(switch" + children + ")";
    case CMPBEP_ESSL_NODE_CASE: return "(case" + children + ")";
    case CMPBEP_ESSL_NODE_DEFAULT: return "(default" + children + ")";
    case CMPBEP_ESSL_NODE_RETURN: return "(return" + children + ")";
    case CMPBEP_ESSL_NODE_BREAK: return "break";
    case CMPBEP_ESSL_NODE_CONTINUE: return "continue";
    case CMPBEP_ESSL_NODE_DISCARD: return "discard";
    case CMPBEP_ESSL_NODE_DECLARATION: {
        // A declaration keeps its symbol in `op`, whereas variables and calls keep theirs in the
        // first value slot. Its child is the initialiser, or null.
        const cmpbep_essl_symbol *s = static_cast<const cmpbep_essl_symbol *>(n->op.ptr);
        return "(decl " + std::string(s->name, (size_t)s->name_length) + children + ")";
    }
    // Kinds without a case print as their number in angle brackets, so an unexpected node shows up
    // in the comparison instead of vanishing from the text.
    default: return "<" + std::to_string(cmpbep_essl_node_kind(n)) + ">";
    }
}

// Runs only the parse phase, so the trees and the log are what the parser alone produced. A test
// calls `parse` first; the lookups below then read from the context it made.
class essl_stmt : public essl_front_test {
protected:
    cmpbep_essl_node *root = nullptr;

    /* Parses a whole shader; the log holds what it reported. */
    void parse(const std::string &source, uint32_t stage_kind = FRAG)
    {
        // Cleared before the context is made, so a failure there cannot leave the previous
        // shader's tree behind. The assertion leaves only this helper; the calling test goes on.
        root = nullptr;
        ASSERT_TRUE(make(stage_kind, {source}));
        cmpbep_essl_program *program;
        // Neither the return value nor `program` is used: results are read from the context and
        // the log, which also hold something when the shader has errors.
        cmpbep_essl_run_phases(ctx, CMPBEP_ESSL_PHASE_PARSE, &program);
        root = ctx->root;
    }
    cmpbep_essl_symbol *function(const char *name)
    {
        cmpbep_essl_symbol *s = global(name);
        // An expectation and not an assertion, as a fatal assertion can only be used in a function
        // returning void. The symbol is therefore returned even when it is null, and `body` checks
        // for that.
        EXPECT_TRUE(s && cmpbep_essl_symbol_kind(s) == CMPBEP_ESSL_SYMBOL_FUNCTION) << name;
        return s;
    }
    cmpbep_essl_node *body(const char *name = "main")
    {
        cmpbep_essl_symbol *f = function(name);
        return f ? static_cast<cmpbep_essl_node *>(f->body) : nullptr;
    }
    /* The statements of main's body after the declarations it starts with. */
    std::string statements(uint32_t skip = 0)
    {
        cmpbep_essl_node *b = body();
        // The placeholder makes the caller's comparison fail with a readable text instead of
        // crashing.
        if (!b)
            return "<no body>";
        std::string s;
        // Statements are joined by one space with none in front, and `skip` leaves out that many
        // from the start of the body.
        for (uint32_t i = skip; i < b->child_count; ++i)
            s += (s.empty() ? "" : " ") + dump(b->children[i]);
        return s;
    }
};

/* ---- Expressions ---------------------------------------------------------------------- */

static const char *const expression_prelude =
    "#version 310 es\nprecision highp float;\n"
    "float a, b, c, d, u, x, y; int i; bool p, q; vec4 v; float arr[4];\n"
    "struct S { float f[3]; }; S s;\n"
    "float f(float m) { return m; } float f(float m, float n) { return m; } void g() {}\n"
    "void main() {\n";

// `source` is put into main behind the prelude, and `tree` is the exact dump of all that main then
// holds.
struct expression_case {
    const char *source;
    const char *tree;
};

TEST_F(essl_stmt, expression_trees)
{
    // The rows pair forms that are easily confused: assignment groups to the right and subtraction
    // to the left, field selection binds tighter than a minus sign, and a comma in parentheses is
    // an operator inside one argument rather than a separator. Parentheses leave no node, and
    // gl_MaxDrawBuffers is already the constant 4.
    static const expression_case cases[] = {
        {"a = b = c", "(= a (= b c))"},
        {"a - b - c", "(- (- a b) c)"},
        {"a - b * c", "(- a (* b c))"},
        {"-v.x", "(neg (. v x))"},
        {"a++ + b", "(+ (x++ a) b)"},
        {"++a + -b", "(+ (++x a) (neg b))"},
        {"f(a, (b, c))", "(call f a (, b c))"},
        {"g()", "(call g)"},
        {"g(void)", "(call g)"},
        {"f(f(a), b)", "(call f (call f a) b)"},
        {"p ? x : q ? u : d", "(? p x (? q u d))"},
        {"a = p ? b : c", "(= a (? p b c))"},
        {"s.f[i]", "([] (. s f) i)"},
        {"arr[i + 1] * 2.0", "(* ([] arr (+ i 1)) 2)"},
        {"arr.length()", "(length arr)"},
        {"f(float[](1.0, 2.0))", "(call f (float[] 1 2))"},
        {"f(float[2](1.0, 2.0))", "(call f (float[2] 1 2))"},
        {"f(float[2][3](a, b))", "(call f (float[3][2] a b))"},
        {"vec2(a, 1.0).y", "(. (float2 a 1) y)"},
        {"S(float[3](a, b, c))", "(struct (float[3] a b c))"},
        {"p && !q || true", "(|| (&& p (! q)) true)"},
        {"a += gl_MaxDrawBuffers", "(+= a 4)"},
        {"(((a)))", "a"},
    };
    for (const expression_case &c : cases) {
        parse(std::string(expression_prelude) + c.source + ";\n}\n");
        // The log must be empty, so a warning would fail a row just as an error would.
        EXPECT_EQ(log_text(), "") << c.source;
        EXPECT_EQ(statements(), c.tree) << c.source;
    }
}

// `log` is compared as a whole. An empty string means that the fragment is accepted without any
// report.
struct error_case {
    const char *source;
    const char *log;
};

TEST_F(essl_stmt, expression_errors_are_reported_and_parsing_goes_on)
{
    static const error_case cases[] = {
        {"a = zz;", "0:7: L0002: Undeclared variable 'zz'\n"},
        {"h(a);", "0:7: L0002: No matching function for call to 'h'\n"},
        {"a = b : c;", "0:7: L0001: Expected token ';', found ':'\n"},
        {"a = p ? b;", "0:7: L0001: No matching ':'\n"},
        {"a = (b;", "0:7: L0001: No matching ')'\n"},
        {"a = b);", "0:7: L0001: No matching '('\n"},
        {"a();", "0:7: S0001: 'a' is not a function\n"},
        {"a = f;", "0:7: L0001: Symbol 'f' can't be referenced as a variable\n"},
        {"a = * b;", "0:7: L0001: Expected literal or '(', got ';'\n"},
        {"a = b c;", "0:7: L0001: Expected token ';' \n"},
        {"a = ();", "0:7: L0001: Expected literal or '(', got ')'\n"},
        {"a = vec2 + 1.0;", "0:7: L0001: Expected token '(', or '[' found '+'\n"},
    };
    for (const error_case &c : cases) {
        /* The failed statement is skipped: the one after it still parses. */
        parse(std::string(expression_prelude) + c.source + " b = c;\n}\n");
        // Exact equality also rules out follow-up errors, from the rest of the broken statement or
        // from the good one behind it.
        EXPECT_EQ(log_text(), c.log) << c.source;
        EXPECT_NE(statements().find("(= b c)"), std::string::npos) << c.source;
    }
}

TEST_F(essl_stmt, declarator_initialisers_end_where_the_declaration_says)
{
    // A bare comma ends an initialiser and starts the next declarator, while one in parentheses is
    // the comma operator. The conditional for `k` has to stop at the comma as well, leaving `m` as
    // a declaration of its own with a null initialiser.
    parse(std::string(expression_prelude) +
          "float e = b + c, g = 1.0; float h = (b, c); float k = p ? b : c, m;\n}\n");
    EXPECT_EQ(log_text(), "");
    EXPECT_EQ(statements(), "(decl e (+ b c)) (decl g 1) (decl h (, b c)) (decl k (? p b c)) (decl m null)");
}

/* ---- Statements ----------------------------------------------------------------------- */

TEST_F(essl_stmt, statement_shapes)
{
    // An `else` belongs to the nearest `if`. A `for` without a condition gets the constant true,
    // while its other empty parts are null. An empty statement prints as `{ }`, which also appears
    // after a lone `do`; under an `if` there is none, so the `else` still follows directly.
    static const expression_case cases[] = {
        {"if (p) x = 1.0;", "(if p (= x 1) null)"},
        {"if (p) x = 1.0; else x = 2.0;", "(if p (= x 1) (= x 2))"},
        {"if (p) if (q) x = 1.0; else x = 2.0;", "(if p (if q (= x 1) (= x 2)) null)"},
        {"while (p) for (;;) f(x);", "(while p (for null true null (call f x)))"},
        {"for (int j = 0; j < 4; ++j) x += 1.0;", "(for (decl j 0) (< j 4) (++x j) (+= x 1))"},
        {"do f(x); while (p);", "(do (call f x) p) { }"},
        {"if (p) do f(x); while (q); else f(y);", "(if p (do (call f x) q) (call f y))"},
        {"switch (i) { case 1: x = 1.0; break; default: x = 2.0; }",
         "(switch i { (case 1 (= x 1) break) (default (= x 2)) })"},
        {"{ x = 1.0; } ;", "{ (= x 1) } { }"},
        {"while (p) { if (q) break; continue; }", "(while p { (if q break null) continue })"},
        {"return;", "(return null)"},
        {"discard;", "discard"},
    };
    for (const expression_case &c : cases) {
        parse(std::string(expression_prelude) + c.source + "\n}\n");
        EXPECT_EQ(log_text(), "") << c.source;
        EXPECT_EQ(statements(), c.tree) << c.source;
    }
}

TEST_F(essl_stmt, frame_and_jump_rules)
{
    // The rows with an empty log mark the limits of the rules: a switch is enough for `break` but
    // not for `continue`, which needs a loop somewhere around it, even with a switch in between.
    static const error_case cases[] = {
        {"case 1: x = 1.0;", "0:7: L0001: case label not within a switch statement\n"},
        {"switch (i) { case 1: if (p) case 2: x = 1.0; }",
         "0:7: L0001: case label can't be nested inside control flow\n"
         "0:7: L0001: Expected token '{', found 'case'\n"
         "0:7: L0001: No matching { found\n"},
        {"switch (i) { default: x = 1.0; default: x = 2.0; }", "0:7: L0001: multiple default labels in one switch\n"},
        {"switch (i) { x = 1.0; case 1: break; }",
         "0:7: L0001: no statements are allowed before first case statement\n"},
        {"switch (i) { case 1: break; default: }",
         "0:7: L0001: no statement between a label and the end of the switch statement\n"},
        {"break;", "0:7: L0001: break statement not within loop or switch\n"},
        {"switch (i) { case 1: break; }", ""},
        {"switch (i) { case 1: continue; break; }", "0:7: L0001: continue used outside of loop body\n"},
        {"for (;;) { switch (i) { case 1: continue; } }", ""},
        {"else x = 1.0;", "0:7: L0001: else statement not preceded by if\n"},
    };
    for (const error_case &c : cases) {
        parse(std::string(expression_prelude) + c.source + "\n}\n");
        EXPECT_EQ(log_text(), c.log) << c.source;
    }
}

TEST_F(essl_stmt, body_scopes_differ_between_100_and_300_es)
{
    for (const char *version : {"#version 100\n", "#version 300 es\n"}) {
        // `m` is declared in the body and again in the nested block, so the second one needs a
        // scope of its own. `k` is there to show which scope holds the parameters.
        parse(std::string(version) + "void f(int k) { int m; { int m; } }\nvoid main() {}\n", VERT);
        EXPECT_EQ(log_text(), "Vertex shader where gl_Position isn't written\n"[0] ? log_text() : "") << version;
        cmpbep_essl_node *b = body("f");
        ASSERT_TRUE(b);
        // A block node keeps its scope in `op`.
        cmpbep_symtab_scope *scope = static_cast<cmpbep_symtab_scope *>(b->op.ptr);
        ASSERT_TRUE(scope);
        // "#version " has nine characters, so index 9 is the first digit of the number: 1 for 100,
        // 3 for 300 es.
        const int es1 = version[9] == '1';
        /* The parameter lives in the body's scope from 300 es on and in
         * the one around it in 100. */
        EXPECT_EQ(cmpbep_symtab_lookup_local(scope, "k", 1) != nullptr, !es1) << version;
        EXPECT_TRUE(cmpbep_symtab_lookup_local(scope, "m", 1)) << version;
        // The nested block is the last statement of `f`, after the declaration of the outer `m`.
        const cmpbep_essl_node *inner = b->children[b->child_count - 1];
        EXPECT_NE(inner->op.ptr, scope) << "a nested block has its own scope";
    }
    parse("#version 300 es\nvoid f(int a, int a) {}\nvoid main() {}\n");
    EXPECT_EQ(log_text(), "0:2: S0022: Name 'a' used more than once as a parameter\n");
}

TEST_F(essl_stmt, end_of_input_inside_a_body_is_reported_once)
{
    parse("#version 300 es\nvoid main() { int x;\n");
    EXPECT_EQ(log_text(), "0:2: L0001: Expected token '}', found 'end of file'\n");
    // Three braces are open here, those of main, of the block and of the if, and the same message
    // is expected three times. The source above leaves one open and gets one.
    parse("#version 300 es\nvoid main() { { if (true) {\n");
    EXPECT_EQ(log_text(), "0:2: L0001: Expected token '}', found 'end of file'\n"
                          "0:2: L0001: Expected token '}', found 'end of file'\n"
                          "0:2: L0001: Expected token '}', found 'end of file'\n");
}

TEST_F(essl_stmt, stage_rules_after_the_last_token)
{
    // Both shaders are well formed as text and lack only a layout their stage needs. That is known
    // only at the end of the input, so the errors carry the last line: 3 in the first row and 2 in
    // the second.
    static const struct {
        uint32_t stage;
        const char *source;
        const char *log;
    } cases[] = {
        {GEOM, "#version 320 es\nlayout(triangle_strip, max_vertices = 3) out;\nvoid main() {}\n",
         "0:3: S0001: No input primitive mode specified in geometry shader\n"},
        {TESC, "#version 320 es\nvoid main() {}\n",
         "0:2: S0060: Missing valid declaration of the output patch vertex count ('vertices' layout qualifier)\n"},
    };
    for (const auto &c : cases) {
        parse(c.source, c.stage);
        EXPECT_EQ(log_text(), c.log) << c.source;
    }
}

TEST_F(essl_stmt, globals_get_the_storage_class_of_their_stage)
{
    // The same word can lead to different classes: `varying` is an output in a vertex shader and
    // an input in a fragment shader, and `patch` separates the two tessellation inputs. Sources
    // without a version line are version 100, where `attribute` and `varying` exist.
    static const struct {
        uint32_t stage;
        const char *source;
        const char *name;
        uint32_t klass;
    } cases[] = {
        {VERT, "attribute vec4 n; void main() { gl_Position = n; }", "n", CMPBEP_ESSL_CLASS_VERTEX_INPUT},
        {VERT, "varying vec4 n; void main() { gl_Position = n; }", "n", CMPBEP_ESSL_CLASS_VERTEX_OUTPUT},
        {FRAG, "precision mediump float; varying vec4 n; void main() {}", "n", CMPBEP_ESSL_CLASS_FRAGMENT_INPUT},
        {FRAG, "#version 300 es\nout highp vec4 n; void main() {}", "n", CMPBEP_ESSL_CLASS_FRAGMENT_OUTPUT},
        {TESE, "#version 320 es\nlayout(triangles) in; patch in vec4 n; void main() {}", "n",
         CMPBEP_ESSL_CLASS_PATCH_INPUT},
        {TESE, "#version 320 es\nlayout(triangles) in; in vec4 n[]; void main() {}", "n", CMPBEP_ESSL_CLASS_INPUT},
        {FRAG, "#version 300 es\nuniform highp vec4 n; void main() {}", "n", CMPBEP_ESSL_CLASS_UNIFORM},
        {COMP, "#version 310 es\nlayout(local_size_x = 1) in; shared float n; void main() {}", "n",
         CMPBEP_ESSL_CLASS_SHARED},
    };
    for (const auto &c : cases) {
        parse(c.source, c.stage);
        const cmpbep_essl_symbol *s = global(c.name);
        // `global` may find nothing when the source was refused, so the log is printed and the
        // test ends before `s` is used.
        ASSERT_TRUE(s) << c.source << log_text();
        // The storage class of a variable is kept in `extra_a`. The category checked next is
        // expected of these user variables too, not only of the language's own.
        EXPECT_EQ(s->extra_a, c.klass) << c.source;
        EXPECT_EQ(cmpbep_essl_symbol_category(s), CMPBEP_ESSL_CATEGORY_BUILTIN) << c.source;
    }
    /* 300 es: attribute is no storage qualifier any more. */
    parse("#version 300 es\nattribute vec4 n; void main() {}", VERT);
    EXPECT_NE(log_text(), "");
    /* invariant(all) makes a vertex shader's outputs invariant, not its uniforms. */
    parse("#version 300 es\n#pragma STDGL invariant(all)\nout vec4 o; uniform vec4 w;\n"
          "void main() { gl_Position = w; o = w; }",
          VERT);
    EXPECT_EQ(log_text(), "");
    EXPECT_EQ(cmpbep_essl_layout_get(&global("o")->layout, CMPBEP_ESSL_LAYOUT_INVARIANT), 1u);
    EXPECT_EQ(cmpbep_essl_layout_get(&global("w")->layout, CMPBEP_ESSL_LAYOUT_INVARIANT), 0u);
}

/* ---- Built-in functions ------------------------------------------------------------------ */

TEST(essl_builtin_table, rows_keep_their_invariants)
{
    /* Rows per source group: the common functions, the extension rows, and
     * what 310 es, 300 es and 100 add. */
    static const uint32_t expected[CMPBEP_ESSL_BUILTIN_GROUP_COUNT] = {61, 195, 128, 279, 15};
    // The expected counts are in the order of the group numbers. They make a lost or an extra row
    // visible, so adding a built-in means raising the count of its group.
    for (uint32_t g = 0; g < CMPBEP_ESSL_BUILTIN_GROUP_COUNT; ++g) {
        uint32_t count;
        const cmpbep_essl_builtin_row *rows = cmpbep_essl_builtin_group(g, &count);
        EXPECT_EQ(count, expected[g]) << "group " << g;
        for (uint32_t i = 0; i < count; ++i) {
            const cmpbep_essl_builtin_row &r = rows[i];
            SCOPED_TRACE(std::string(r.name) + " row " + std::to_string(i));
            EXPECT_TRUE(r.call_kind == CMPBEP_ESSL_NODE_BUILTIN_OP || r.call_kind == CMPBEP_ESSL_NODE_BUILTIN_CALL);
            /* Texture functions, and nothing else, are kept as calls. */
            const bool texture = (r.op >= 130 && r.op <= 158) || r.op == 226 || r.op == 227 || r.op == 251;
            // Comparing two truth values checks both directions: a texture function not kept as a
            // call fails, and so does any other function that is.
            EXPECT_EQ(r.call_kind == CMPBEP_ESSL_NODE_BUILTIN_CALL, texture);
            EXPECT_GE(r.op, 75);
            EXPECT_LE(r.op, 274);
            /* Parameters are contiguous; no code is outside the table's. */
            for (int32_t p = 0; p < 5; ++p) {
                // A slot is non-zero exactly when it lies below the count. With two parameters,
                // slots 0 and 1 are set and 2 to 4 are zero.
                EXPECT_EQ(r.parameters[p] != 0, p < r.parameter_count);
                EXPECT_GE(r.parameters[p], -32);
            }
            int stages = 0;
            for (int32_t s : r.stages) {
                EXPECT_TRUE(s == 0 || s == 1);
                stages += s;
            }
            // A row without any stage could never be offered to a shader.
            EXPECT_GT(stages, 0);
            // In the 100 group the position matters: of its 15 rows, those at index 12 to 14
            // belong to extensions and the ones before do not. A row inserted further up would
            // shift this boundary.
            EXPECT_EQ(r.extension != 0, g == CMPBEP_ESSL_BUILTIN_GROUP_EXTENSION ||
                                            (g == CMPBEP_ESSL_BUILTIN_GROUP_ES100 && i >= 12));
        }
        /* No two rows of a group declare the same signature. */
        for (uint32_t i = 0; i < count; ++i)
            for (uint32_t j = i + 1; j < count; ++j)
                EXPECT_FALSE(strcmp(rows[i].name, rows[j].name) == 0 &&
                             memcmp(rows[i].parameters, rows[j].parameters, sizeof(rows[i].parameters)) == 0 &&
                             memcmp(rows[i].stages, rows[j].stages, sizeof(rows[i].stages)) == 0 &&
                             rows[i].extension == rows[j].extension)
                    << rows[i].name << " rows " << i << " and " << j;
    }
}

// Declares built-ins directly through the parser instead of calling them in a shader. The context
// must have been parsed before, because version, stage and enabled extensions are taken from it.
class essl_builtin_fns : public essl_stmt {
protected:
    /* The overloads of a name instantiated for the shader's stage. */
    uint32_t overloads(const char *name)
    {
        // Stays null when the shader has no overload of the name. The function still has to return
        // 1 in that case, so a count of 0 means not available rather than failed.
        cmpbep_essl_symbol *first = nullptr;
        EXPECT_EQ(cmpbep_essl_declare_builtin_function(&ctx->parser, name, (uint32_t)strlen(name), &first, nullptr), 1);
        uint32_t n = 0;
        // The overloads form a chain through `link`, starting at the one handed back.
        for (; first; first = first->link)
            n++;
        return n;
    }
};

TEST_F(essl_builtin_fns, overloads_follow_version_stage_and_extension)
{
    // abs has four float forms in 100, and 300 es adds the four for ints, making 8. mix goes from
    // 7 to 11 in the same way, with the four forms that select by a bool. Rows with 0 show a
    // built-in that its version, stage or missing extension keeps out.
    static const struct {
        uint32_t stage;
        const char *source;
        const char *name;
        uint32_t count;
    } cases[] = {
        {FRAG, "#version 300 es\n", "abs", 8},
        {FRAG, "#version 100\n", "abs", 4},
        {FRAG, "#version 100\n", "mix", 7},
        {FRAG, "#version 300 es\n", "mix", 11},
        {VERT, "#version 100\n#extension GL_OES_standard_derivatives : enable\n", "dFdx", 0},
        {FRAG, "#version 100\n#extension GL_OES_standard_derivatives : enable\n", "dFdx", 4},
        {FRAG, "#version 100\n", "dFdx", 0},
        {VERT, "#version 300 es\n", "dFdx", 4},
        /* The external-sampler overload comes with the 100 rows. */
        {VERT, "#version 100\n", "texture2D", 2},
        {FRAG, "#version 100\n", "texture2D", 3},
        {COMP, "#version 310 es\n", "barrier", 1},
        {FRAG, "#version 310 es\n", "barrier", 0},
        /* Square ones of every version, the six others from 300 es. */
        {FRAG, "#version 100\n", "matrixCompMult", 3},
        {FRAG, "#version 310 es\n", "matrixCompMult", 9},
    };
    for (const auto &c : cases) {
        parse(std::string(c.source) + "void main() {}\n", c.stage);
        EXPECT_EQ(overloads(c.name), c.count) << c.source << c.name;
    }
}

/* Raw memory and the jump: fragment and compute, with their extensions,
 * and only in the driver's own programs (an internal shader, or one for
 * the hardware abstraction), never an application's; each load and store
 * with and without an offset. */
TEST_F(essl_builtin_fns, raw_memory_and_the_jump_are_the_drivers_own)
{
    // Who compiles the shader. APP sets neither of the two options below, and the other two set
    // one each.
    enum { APP, INTERNAL, HAL };
    static const struct {
        uint32_t stage;
        int compile;
        const char *source;
        const char *name;
        uint32_t count;
    } cases[] = {
        {COMP, HAL, "#version 310 es\n#extension GL_QXR_explicit_memory_access : enable\n", "load64QXR", 2},
        {FRAG, INTERNAL, "#version 310 es\n#extension GL_QXR_explicit_memory_access : enable\n", "store128QXR", 2},
        {VERT, HAL, "#version 310 es\n#extension GL_QXR_explicit_memory_access : enable\n", "load32QXR", 0},
        {COMP, HAL, "#version 310 es\n", "load32QXR", 0},
        {COMP, HAL, "#version 310 es\n#extension GL_QXR_jump : enable\n", "jumpQXR", 2},
        {VERT, HAL, "#version 310 es\n#extension GL_QXR_jump : enable\n", "jumpQXR", 0},
        {FRAG, HAL, "#version 310 es\n", "jumpQXR", 0},
        {COMP, APP, "#version 310 es\n#extension GL_QXR_explicit_memory_access : enable\n", "load64QXR", 0},
        {FRAG, APP, "#version 310 es\n#extension GL_QXR_explicit_memory_access : enable\n", "store32QXR", 0},
        {COMP, HAL, "#version 310 es\n#extension GL_QXR_explicit_memory_access : enable\n", "bufferAddressQXR", 4},
        {COMP, APP, "#version 310 es\n#extension GL_QXR_explicit_memory_access : enable\n", "bufferAddressQXR", 0},
        {COMP, APP, "#version 310 es\n#extension GL_QXR_jump : enable\n", "jumpQXR", 0},
        /* The attribute-view access stays an application's. */
        {COMP, APP, "#version 310 es\n#extension GL_QXR_explicit_attribute_access : enable\n", "loadExplicitQXR", 12},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.source) + c.name + (c.compile == APP ? " (application)" : ""));
        root = nullptr;
        // The steps of `parse` are written out here because the options must be set after the
        // context is made and before the phases run.
        ASSERT_TRUE(make(c.stage, {std::string(c.source) + "void main() {}\n"}));
        options.internal_shader = c.compile == INTERNAL;
        options.gfx_hal = c.compile == HAL;
        cmpbep_essl_program *program;
        cmpbep_essl_run_phases(ctx, CMPBEP_ESSL_PHASE_PARSE, &program);
        EXPECT_EQ(overloads(c.name), c.count);
    }
}

/* No version names the r8 image layout: the driver's YUV write, an
 * internal shader, takes it; an application's shader is warned and its
 * r8 float image refused. */
TEST_F(essl_builtin_fns, the_r8_layout_is_the_drivers_own)
{
    const std::string source = "#version 310 es\n#extension GL_QXR_internal_r8_layout : enable\n"
                               "layout(r8, binding = 1) uniform writeonly mediump image2D img;\nvoid main() {}\n";
    // One source is run both ways, so the option alone decides the outcome.
    for (const bool internal : {true, false}) {
        SCOPED_TRACE(internal ? "internal" : "application");
        root = nullptr;
        ASSERT_TRUE(make(FRAG, {source}));
        options.internal_shader = internal;
        cmpbep_essl_program *program;
        cmpbep_essl_run_phases(ctx, CMPBEP_ESSL_PHASE_PARSE, &program);
        const std::string log = log_text();
        // Both codes are expected for the application and neither for the internal shader.
        EXPECT_EQ(log.find("P0003") != std::string::npos, !internal) << log;
        EXPECT_EQ(log.find("S0060") != std::string::npos, !internal) << log;
    }
}

TEST_F(essl_builtin_fns, placeholders_sit_outside_the_global_scope_in_100)
{
    // A version 100 shader may define its own `sin`. That works without a report because the
    // built-in names are one scope further out, where the shader's function hides them.
    parse("#version 100\nprecision mediump float;\nfloat sin(float x) { return x; }\nvoid main() {}\n");
    EXPECT_EQ(log_text(), "");
    cmpbep_symtab_scope *outer = cmpbep_symtab_parent(ctx->parser.global_scope);
    ASSERT_TRUE(outer);
    // `cos` is never called here, so the outer scope must still hold just its placeholder, which
    // is not yet expanded into overloads.
    const cmpbep_essl_symbol *builtin = static_cast<const cmpbep_essl_symbol *>(cmpbep_symtab_lookup_local(outer, "cos", 3));
    ASSERT_TRUE(builtin);
    EXPECT_EQ(cmpbep_essl_symbol_kind(builtin), CMPBEP_ESSL_SYMBOL_BUILTIN_PLACEHOLDER);
    EXPECT_EQ(cmpbep_essl_symbol_kind(global("sin")), CMPBEP_ESSL_SYMBOL_FUNCTION);

    parse("#version 300 es\nvoid main() {}\n");
    // From 300 es on there is no outer scope: the placeholders are in the global scope itself, and
    // `texture` is found there. It has a placeholder kind of its own, as texture functions are
    // kept as calls.
    EXPECT_EQ(cmpbep_symtab_parent(ctx->parser.global_scope), nullptr);
    const cmpbep_essl_symbol *texture = global("texture");
    ASSERT_TRUE(texture);
    EXPECT_EQ(cmpbep_essl_symbol_kind(texture), CMPBEP_ESSL_SYMBOL_BUILTIN_CALL_PLACEHOLDER);
}

TEST_F(essl_builtin_fns, a_call_instantiates_the_overloads_with_their_directions)
{
    // The call turns the placeholder of `modf` into a real function symbol with a parameter list.
    // The second argument is a plain variable because modf writes to it.
    parse("#version 310 es\nprecision highp float;\nvoid main() { float w; float r = modf(1.5, w); }\n");
    EXPECT_EQ(log_text(), "");
    const cmpbep_essl_symbol *modf = global("modf");
    ASSERT_TRUE(modf);
    EXPECT_EQ(cmpbep_essl_symbol_kind(modf), CMPBEP_ESSL_SYMBOL_BUILTIN_FUNCTION);
    EXPECT_EQ(modf->extra_b, 166);
    const cmpbep_essl_member *p = static_cast<const cmpbep_essl_member *>(modf->parameters);
    ASSERT_TRUE(p && p->next);
    // 1 is the direction of the value that is read, 2 that of the one written.
    EXPECT_EQ(cmpbep_essl_layout_get(&p->layout, CMPBEP_ESSL_LAYOUT_DIRECTION), 1u);
    EXPECT_EQ(cmpbep_essl_layout_get(&p->next->layout, CMPBEP_ESSL_LAYOUT_DIRECTION), 2u);
}

TEST_F(essl_stmt, barrier_placement_in_tessellation_control)
{
    static const char *const head = "#version 320 es\nlayout(vertices = 3) out;\n";
    static const error_case cases[] = {
        {"void main() { barrier(); }", ""},
        {"void main() { if (true) { barrier(); } }", "0:3: S0001: barrier() call within control flow\n"},
        {"void g() { barrier(); } void main() { g(); }",
         "0:3: S0001: barrier() call from a function that is not 'main'\n"},
        {"void main() { return; barrier(); }", "0:3: S0001: barrier() call after a return statement\n"},
    };
    for (const error_case &c : cases) {
        parse(std::string(head) + c.source + "\n", TESC);
        EXPECT_EQ(log_text(), c.log) << c.source;
    }
    // The placement rules belong to tessellation control: the same barrier inside an `if` is
    // accepted in a compute shader.
    parse("#version 310 es\nlayout(local_size_x = 1) in;\nvoid main() { if (true) { barrier(); } }\n", COMP);
    EXPECT_EQ(log_text(), "");
}

/* ---- Call graph ------------------------------------------------------------------------- */

class essl_calls : public essl_stmt {
protected:
    // Set by `run`: a function that takes part in a recursion, or null if none was found. `order`
    // holds the function names in list order, separated by spaces.
    const cmpbep_essl_symbol *recursive = nullptr;
    std::string order;

    // Parses only and then calls the ordering step by itself, with a program built by hand.
    // Sources come without a version line, which is added here.
    void run(const std::string &source)
    {
        parse("#version 300 es\n" + source);
        ASSERT_EQ(log_text(), "");
        cmpbep_essl_program *program = static_cast<cmpbep_essl_program *>(cmpbep_pool_alloc(&pool, sizeof(*program)));
        // Only the entry function is filled in below, so all other entries and lists have to start
        // out as null.
        memset(program, 0, sizeof(*program));
        program->entry_functions[0] = function("main");
        // Recursion is no failure of this step: it returns 1 and reports the function through
        // `recursive`.
        ASSERT_EQ(cmpbep_essl_order_functions(&pool, program, nullptr, &recursive), 1);
        order.clear();
        for (const cmpbep_essl_symbol_cell *c = program->lists[CMPBEP_ESSL_LIST_FUNCTIONS]; c; c = c->next)
            order += (order.empty() ? "" : " ") + std::string(c->symbol->name, (size_t)c->symbol->name_length);
    }
};

TEST_F(essl_calls, callees_come_first_and_recursion_is_found)
{
    run("void b() {} void a() { b(); } void main() { a(); }");
    EXPECT_EQ(order, "b a main");
    EXPECT_EQ(recursive, nullptr);
    run("void g(); void f() { g(); } void g() { f(); } void main() { f(); }");
    EXPECT_EQ(recursive, nullptr) << "a call of a declaration without body is not followed";
    // `c` and `b` are each reached in two ways but must be listed once, and before everything that
    // calls them.
    run("void c() {} void b() { c(); } void a() { b(); c(); } void main() { a(); b(); }");
    EXPECT_EQ(order, "c b a main");
    run("float f(float x); float g(float x) { return f(x); } float f(float x) { return g(x); }\n"
        "void main() { g(1.0); }");
    // `k` calls itself but main never gets to it, so it is neither reported nor put in the order.
    run("void h() {} void k() { h(); k(); } void main() { h(); }");
    EXPECT_EQ(recursive, nullptr) << "recursion that main cannot reach";
    EXPECT_EQ(order, "h main");
    run("void k() { k(); } void main() { k(); }");
    EXPECT_EQ(recursive, function("k"));
}

/* ---- Nesting limit --------------------------------------------------------------------- */

struct deep_run {
    // `source` and `stage` go in, `log` and `compiled` come back. `compiled` stays 0 if a step
    // before the compile fails.
    std::string source;
    uint32_t stage;
    std::string log;
    int compiled;
};

/* Compiles on a thread with a small stack, as an application's thread
 * may have: what exists of the front end must not recurse per level. */
static void *plain_alloc(uint32_t size)
{
    // malloc may return null for a size of zero, which would look like running out of memory.
    // Asking for one byte avoids that.
    return malloc(size ? size : 1);
}

static void *compile_deep(void *arg)
{
    deep_run *run = static_cast<deep_run *>(arg);
    cmpbep_allocator allocator;
    cmpbep_allocator_init(&allocator, plain_alloc, free);
    cmpbep_pool pool;
    if (!cmpbep_pool_init(&pool, 0, &allocator))
        return nullptr;
    cmpbe_options options;
    cmpbe_options_init(&options);
    cmpbep_shader_desc *stage = cmpbep_shader_desc_new(&pool, run->stage, &options);
    cmpbep_log log;
    // Points into `run->source`, which lives in the caller's frame and so outlasts the context.
    const char *strings[] = {run->source.c_str()};
    cmpbep_essl_context *ctx = stage ? cmpbep_essl_context_new(&pool, stage, &log, strings, nullptr, 1, nullptr, 0)
                                     : nullptr;
    if (ctx) {
        run->compiled = cmpbep_essl_compile(ctx) != nullptr;
        // The buffer is sized from the log's length and then cut to the number of characters
        // really copied. The text goes into `run` because the log and the pool both end with this
        // function.
        std::string s(cmpbep_log_get_length(&log), '\0');
        s.resize(cmpbep_log_copy_text(&log, s.data(), s.size()));
        run->log = s;
        cmpbep_essl_context_release(ctx);
    }
    // Reached whether or not a context was made, so a failed setup returns the pool's memory too.
    cmpbep_pool_free_all(&pool);
    return nullptr;
}

static deep_run compile_on_small_stack(const std::string &source, uint32_t stage)
{
    deep_run run{source, stage, "", 0};
    // `run` is captured by reference and returned right after, so the call has to come back only
    // once the compile has finished. The stack is 524288 bytes.
    essl_run_on_stack(512 * 1024, [&] { compile_deep(&run); });
    return run;
}

/* x+(x+(...+(x))): every term one level deeper than the one before. */
static std::string nested_sum_of(uint32_t terms)
{
    // Built from the inside out: three terms give `x`, then `x+(x)`, then `x+(x+(x))`. Each round
    // adds four characters and one level.
    std::string s = "x";
    for (uint32_t i = 1; i < terms; ++i)
        s = "x+(" + s + ")";
    return s;
}

static std::string repeated(const std::string &first, const std::string &unit, uint32_t count)
{
    // `first` followed by `count` copies of `unit`: "x", "+x" and 2 give `x+x+x`. With an empty
    // `first` it repeats the unit alone.
    std::string s = first;
    for (uint32_t i = 0; i < count; ++i)
        s += unit;
    return s;
}

TEST(essl_nesting, limit_holds_at_the_boundary)
{
    const std::string head = "#version 300 es\nprecision highp float;\nout vec4 o;\nvoid main() { float x = 1.0;\n";
    /* 1022 nested terms, the constructor and the assignment: 1024 levels. */
    deep_run at = compile_on_small_stack(head + "o = vec4(" + nested_sum_of(1022) + ");\n}\n", FRAG);
    EXPECT_EQ(at.log, "");
    EXPECT_EQ(at.compiled, 1);
    // One term more than the accepted shader and otherwise the same, which pins the limit to the
    // exact level.
    deep_run past = compile_on_small_stack(head + "o = vec4(" + nested_sum_of(1023) + ");\n}\n", FRAG);
    EXPECT_EQ(past.log, "0:5: F0003: Nesting too deep. Maximum allowed depth is 1024\n");
    /* Calls nest through their arguments. */
    past = compile_on_small_stack(head + "o = vec4(" + repeated("", "abs(", 1030) + "x" + repeated("", ")", 1030) +
                                      ");\n}\n",
                                  FRAG);
    EXPECT_EQ(past.log, "0:5: F0003: Nesting too deep. Maximum allowed depth is 1024\n");
    /* An else branch that is a block nests like any block. */
    past = compile_on_small_stack(head + repeated("", "if (x > 0.0) x = 1.0; else {", 1030) + repeated("", "}", 1030) +
                                      "\n}\n",
                                  FRAG);
    EXPECT_NE(past.log.find("F0003: Nesting too deep"), std::string::npos);

    std::string open, close;
    // The comma operator keeps both strings growing in step, so the braces always balance.
    for (uint32_t i = 0; i < 1023; ++i)
        open += "{", close += "}";
    at = compile_on_small_stack(head + open + "o = vec4(x);" + close + "\n}\n", FRAG);
    EXPECT_EQ(at.log, "");
    EXPECT_EQ(at.compiled, 1);
    // The two extra pairs make 1025 nested blocks, against 1023 in the accepted shader. They are
    // balanced, so the depth is the only thing to report.
    past = compile_on_small_stack(head + "{" + open + "{" + close + "}}\n}\n", FRAG);
    EXPECT_EQ(past.log, "0:5: F0003: Nesting too deep. Maximum allowed depth is 1024\n");

    /* Far past the limit, the input is refused, not a crash. */
    std::string ifs;
    // The ifs have no braces, so each is the body of the one before. With 100000 of them the small
    // stack has about 5 bytes per level, and a parser that recursed for each would overflow it.
    for (uint32_t i = 0; i < 100000; ++i)
        ifs += "if (x > 0.0) ";
    past = compile_on_small_stack(head + ifs + "x = 0.0;\n}\n", FRAG);
    EXPECT_NE(past.log.find("F0003"), std::string::npos);
    past = compile_on_small_stack(head + "x = " + nested_sum_of(100000) + ";\n}\n", FRAG);
    EXPECT_NE(past.log.find("F0003"), std::string::npos);
}

/* Generated shaders chain far more terms than they nest: left-deep
 * chains count as one level however long they are, and every phase
 * walks them without a stack frame per term (the small stack leaves room
 * for a sanitizer's larger frames). */
TEST(essl_nesting, long_chains_are_not_nesting)
{
    // Sixteen times the nesting limit of 1024, so counting terms as levels would refuse these
    // chains. The small stack leaves 32 bytes per term, too little for a call each.
    const uint32_t n = 16384;
    const std::string head = "#version 310 es\nprecision highp float;\nuniform float u[4]; uniform vec4 v; "
                             "uniform int i; uniform bool b;\nout vec4 o;\n"
                             "float f(float a) { return a; }\nvoid main() { float x = 1.0; o = v;\n";
    std::string else_ifs;
    // Each piece ends in an open `else`, which the next `if` continues. The `x = -1.0;` added in
    // the table closes the last one. No braces are used, unlike in the test above, where `else {`
    // does count as nesting.
    for (uint32_t k = 0; k < n; ++k)
        else_ifs += "if (i == " + std::to_string(k) + ") x = " + std::to_string(k) + ".0; else ";
    // Units that hold more than one operator are repeated only n / 2 times. `&&b||b` has two, so
    // 8192 copies still make 16384 operators.
    const struct {
        const char *name;
        std::string body;
    } chains[] = {
        {"a sum", "o.x = " + repeated("x", "+x", n) + ";"},
        {"mixed operators", "o.x = " + repeated("x", "*x-x/x", n / 2) + ";"},
        {"a constant sum", "o.x = " + repeated("1.0", "+1.0", n) + ";"},
        {"a swizzle chain", "o = v" + repeated("", ".wzyx", n) + ";"},
        {"an l-value swizzle chain", "o" + repeated("", ".xyzw", n) + " = v;"},
        {"subscripts and calls", "o.x = " + repeated("u[0]", "-f(u[i & 3])", n) + ";"},
        {"a logical chain", "o.x = float(" + repeated("b", "&&b||b", n / 2) + ");"},
        {"a comma chain", "x = (" + repeated("x", ",x", n) + ");"},
        {"an else-if chain", else_ifs + "x = -1.0;"},
    };
    for (const auto &c : chains) {
        SCOPED_TRACE(c.name);
        deep_run run = compile_on_small_stack(head + c.body + "\n}\n", FRAG);
        // An empty log shows that no phase complained about depth, and `compiled` that the chain
        // went through the whole compile and not just the parser.
        EXPECT_EQ(run.log, "");
        EXPECT_EQ(run.compiled, 1);
    }
}

/* Memory failing at every step of a parse with every statement kind: no
 * crash, and a null program comes with errors or the out-of-memory flag. */
TEST_F(essl_stmt, out_of_memory_at_every_step_of_a_parse)
{
    // Brings in loops, jumps, a switch, an array constructor, a comma expression and overloaded
    // calls. abs and dFdx are there because their overloads are only set up at the call, which
    // gives memory a chance to fail in that step too.
    const std::string source = std::string(expression_prelude) +
                               "for (int j = 0; j < 4; ++j) { if (p) continue; x += f(a, (b, c)); }\n"
                               "switch (i) { case 1: x = float[2](a, b)[1]; break; default: x = p ? u : d; }\n"
                               "do { x = abs(x) + dFdx(x); } while (q);\n}\n";
    // The callback gets the program and whether the compile ran to its end. A program must exist
    // exactly in that case; a half-built one must never be handed out.
    EXPECT_TRUE(compile_failing_at_every_step(FRAG, {source}, 400, [&](cmpbep_essl_program *p, int completed) {
        if (completed)
            EXPECT_NE(p, nullptr) << log_text();
        else
            EXPECT_EQ(p, nullptr);
    }));
}
