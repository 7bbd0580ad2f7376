/* Precision resolution: the stage's default precisions and the precision
 * statements of nested scopes, declarations without any precision, function
 * signatures, uniform block members, and the total size of shared
 * variables. */
#include <string>

#include "essl_test_util.h"

class essl_precision : public essl_front_test {
protected:
    // Looks only at global symbols. A name that is not found, or a symbol without a type, gives 99
    // instead of a null dereference.
    uint32_t precision_of(const char *name)
    {
        const cmpbep_essl_symbol *s = global(name);
        return s && s->type ? cmpbep_essl_type_innermost_precision(s->type) : 99;
    }
};

TEST_F(essl_precision, declarations_take_declared_or_default_precisions)
{
    // Each row is a whole shader. The nested block rows show both sides of the scope rule: `b`
    // sits after the inner block has closed and finds no float default, while `a`, one block
    // deeper than the statement, does.
    static const struct {
        const char *source;
        uint32_t stage;
        const char *message; /* "" when accepted */
    } cases[] = {
        {"#version 300 es\nfloat x;\nvoid main() {}\n", FRAG,
         "0:2: S0032: no default precision defined for variable 'x'\n"},
        {"#version 100\nvoid main() { float a[2]; }\n", FRAG, "S0032: no default precision defined for variable 'a'"},
        {"#version 300 es\nstruct S { float m; };\nuniform S s;\nvoid main() {}\n", FRAG,
         "S0032: no default precision defined for member 'm'"},
        {"#version 300 es\nfloat f() { return 1.0; }\nvoid main() {}\n", FRAG,
         "S0033: no default precision defined for function 'f'"},
        {"#version 300 es\nvoid g(float p) {}\nvoid main() {}\n", FRAG,
         "S0032: no default precision defined for parameter 'p'"},
        /* a precision statement holds in its block and the blocks inside it */
        {"#version 300 es\nvoid main() { { precision mediump float; { float a; } } float b; }\n", FRAG,
         "S0032: no default precision defined for variable 'b'"},
        {"#version 300 es\nvoid main() { { precision mediump float; { float a; } } }\n", FRAG, ""},
        /* vertex shaders default to highp, ints of fragment shaders to mediump */
        {"#version 300 es\nfloat f(float p) { return p; }\nvoid main() { float x = f(1.0); }\n", VERT, ""},
        {"#version 300 es\nint i;\nvoid main() {}\n", FRAG, ""},
        {"#version 300 es\nlowp float x;\nvoid main() {}\n", FRAG, ""},
        {"#version 100\n#extension GL_EXT_shadow_samplers : enable\nuniform sampler2DShadow s;\nvoid main() {}\n",
         FRAG, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.source);
        check(c.source, c.stage);
        // An empty message has the terminator as its first character, so the row expects success.
        // Otherwise the shader must be refused and the message must occur in the log.
        if (!*c.message) {
            EXPECT_EQ(checked, 1) << log_text();
        } else {
            EXPECT_EQ(checked, 0);
            // A substring search lets rows leave out the position. The first row gives `0:2:` and
            // the newline as well, which pins the error to the declaration's line.
            EXPECT_NE(log_text().find(c.message), std::string::npos) << log_text();
        }
    }
}

TEST_F(essl_precision, resolved_types_carry_their_storage_precision)
{
    // `m` and the return type of `f` rely on the precision statement, `l`, `h` and the block
    // members declare their own, and `i` has neither, so it gets the mediump default that ints
    // have in fragment shaders.
    check("#version 300 es\nprecision mediump float;\nfloat m;\nlowp float l;\nhighp float h;\nint i;\n"
          "uniform U { mediump float x; lowp vec2 y; } u;\nfloat f(lowp float p) { return p; }\n"
          "void main() {}\n",
          FRAG);
    // The lines below dereference the looked-up globals without a check, so the test has to stop
    // here when the shader is refused.
    ASSERT_EQ(checked, 1) << log_text();
    EXPECT_EQ(precision_of("m"), CMPBEP_ESSL_PRECISION_MEDIUMP);
    EXPECT_EQ(precision_of("l"), CMPBEP_ESSL_PRECISION_MEDIUMP); /* lowp is stored as mediump */
    EXPECT_EQ(precision_of("h"), CMPBEP_ESSL_PRECISION_HIGHP);
    EXPECT_EQ(precision_of("i"), CMPBEP_ESSL_PRECISION_MEDIUMP);
    /* every member of a uniform block instance is highp */
    const cmpbep_essl_type *block = global("u")->type;
    // Walking `members` makes sense only for a block type, hence an assertion that ends the test
    // rather than an expectation.
    ASSERT_EQ(block->kind, CMPBEP_ESSL_KIND_INTERFACE_BLOCK);
    // The shader declares `x` mediump and `y` lowp, so neither member may keep what it was given.
    for (const cmpbep_essl_member *m = block->members; m; m = m->next)
        EXPECT_EQ(cmpbep_essl_type_innermost_precision(m->type), CMPBEP_ESSL_PRECISION_HIGHP);
    const cmpbep_essl_symbol *f = global("f");
    EXPECT_EQ(cmpbep_essl_type_innermost_precision(f->type), CMPBEP_ESSL_PRECISION_MEDIUMP);
    // `parameters` is an untyped pointer to the first entry of a list linked like a block's
    // members. `p` is declared lowp and, like the variable `l`, must come back as mediump.
    const cmpbep_essl_member *p = static_cast<const cmpbep_essl_member *>(f->parameters);
    ASSERT_TRUE(p);
    EXPECT_EQ(cmpbep_essl_type_innermost_precision(p->type), CMPBEP_ESSL_PRECISION_MEDIUMP);

    // No precision statement here: `v` can only get highp from the default of the vertex stage.
    // The lookup comes after the second check, so it is answered for this shader and not for the
    // previous one.
    check("#version 300 es\nfloat v;\nvoid main() { gl_Position = vec4(v); }\n", VERT);
    ASSERT_EQ(checked, 1) << log_text();
    EXPECT_EQ(precision_of("v"), CMPBEP_ESSL_PRECISION_HIGHP);
}

TEST_F(essl_precision, shared_variables_fit_in_32768_bytes)
{
    // A highp vec4 takes 16 bytes, so 2048 of them make exactly 32768 and the limit itself is
    // still accepted. One more float gives 32772 and is refused. Mediump halves the element to 8
    // bytes, so 4096 of them reach the same 32768.
    static const struct {
        const char *declarations;
        int accepted;
    } cases[] = {
        {"shared vec4 a[2048];", 1},                      /* 32768 bytes */
        {"shared vec4 a[2048];\nshared float b;", 0},     /* 32772 */
        {"shared vec4 a[4096];\nshared vec4 b[4096];", 0}, /* 65536 each */
        {"shared mediump vec4 a[4096];", 1},               /* 8 bytes each */
        {"shared vec3 a[1024];\nshared vec3 b;", 1},       /* 16384 padded + 12 as a last element */
        {"shared vec4 a[268435456];", 0},                  /* 2^32 bytes, never wrapped to 0 */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.declarations);
        // The highp default gives unqualified rows 4 bytes per component. The one mediump row
        // overrides it in its own declaration.
        check(std::string("#version 310 es\nlayout(local_size_x = 1) in;\nprecision highp float;\n") +
                  c.declarations + "\nvoid main() {}\n",
              COMP);
        EXPECT_EQ(checked, c.accepted) << log_text();
        if (!c.accepted) {
            // The search includes the newline but no position, so rows with one and with two
            // declarations can share the text.
            EXPECT_NE(log_text().find("L0001: Too many shared variables declared\n"), std::string::npos)
                << log_text();
        }
    }
}

/* A member of a shared struct that an atomic function works on makes the
 * whole variable, and every access through it, highp. */
TEST_F(essl_precision, atomics_on_a_shared_struct_member_make_the_struct_highp)
{
    // `d` is only the value operand of atomicMax and must stay untouched, while `s` is reached
    // through its member. The lone `s.m;` at the end has no effect; it is there so that main's
    // last statement is an access whose precision can be read.
    check("#version 310 es\nlayout(local_size_x = 1) in;\nstruct S { mediump int m; };\nshared S s;\n"
          "shared mediump int d;\nvoid main() { d = 2; atomicMax(s.m, d); s.m; }\n",
          COMP);
    ASSERT_EQ(checked, 1) << log_text();
    EXPECT_TRUE(global("s")->shared_atomic);
    EXPECT_FALSE(global("d")->shared_atomic);
    // The member was declared mediump in S, so highp here means the variable's own type was
    // changed, not just a flag on the symbol.
    EXPECT_EQ(cmpbep_essl_type_innermost_precision(global("s")->type->members->type), CMPBEP_ESSL_PRECISION_HIGHP);
    const cmpbep_essl_node *body = static_cast<const cmpbep_essl_node *>(global("main")->body);
    // `child_count` is unsigned: with an empty body, the index `child_count - 1` below would wrap
    // to a huge value.
    ASSERT_GE(body->child_count, 1u);
    EXPECT_EQ(cmpbep_essl_node_precision(body->children[body->child_count - 1]), CMPBEP_ESSL_PRECISION_HIGHP);
}

TEST_F(essl_precision, expressions_take_their_operands_precisions)
{
    // The precision column is what the language gives the expression, lowp included. A literal
    // such as 2.0 has none and follows the other operand, findMSB does not pass on the highp of
    // its argument, and the call of `g` takes the declared return precision, not that of `lf`.
    static const struct {
        const char *declarations; /* globals, then main declares k */
        const char *expression;
        uint32_t precision;
    } cases[] = {
        {"lowp float lf; mediump float mf; highp float hf;", "lf * mf", CMPBEP_ESSL_PRECISION_MEDIUMP},
        {"lowp float lf; mediump float mf; highp float hf;", "mf + hf", CMPBEP_ESSL_PRECISION_HIGHP},
        {"lowp float lf;", "lf * lf", CMPBEP_ESSL_PRECISION_LOWP},
        /* a lowp int operand makes a float result mediump */
        {"lowp int li; lowp float lf;", "float(li) * lf", CMPBEP_ESSL_PRECISION_MEDIUMP},
        {"lowp float lf; highp float hf; bool b;", "b ? lf : hf", CMPBEP_ESSL_PRECISION_HIGHP},
        /* members of uniform block instances are highp */
        {"uniform U { lowp float x; } u;", "u.x", CMPBEP_ESSL_PRECISION_HIGHP},
        {"lowp float lf;", "lf * 2.0", CMPBEP_ESSL_PRECISION_LOWP},
        {"", "float(bitCount(7u))", CMPBEP_ESSL_PRECISION_MEDIUMP},
        {"uniform highp int n;", "float(findMSB(n))", CMPBEP_ESSL_PRECISION_MEDIUMP},
        {"uniform highp uint n;", "float(n)", CMPBEP_ESSL_PRECISION_HIGHP},
        {"lowp float lf;\nhighp float g(lowp float p) { return p; }", "g(lf)", CMPBEP_ESSL_PRECISION_HIGHP},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expression);
        // `k` has no qualifier and so is mediump in each row. Version 310 es is needed for
        // bitCount and findMSB.
        check(std::string("#version 310 es\nprecision mediump float;\n") + c.declarations +
                  "\nvoid main() { float k = " + c.expression + "; }\n",
              FRAG);
        ASSERT_EQ(checked, 1) << log_text();
        const cmpbep_essl_symbol *main_fn = global("main");
        const cmpbep_essl_node *body = static_cast<const cmpbep_essl_node *>(main_fn->body);
        // The rows' declarations are globals, so main holds just the declaration of `k`, with the
        // initialiser as its first child.
        const cmpbep_essl_node *declaration = body->children[body->child_count - 1];
        ASSERT_EQ(cmpbep_essl_node_kind(declaration), CMPBEP_ESSL_NODE_DECLARATION);
        const cmpbep_essl_node *value = declaration->children[0];
        // For `mf + hf` the initialiser is a conversion to mediump around a highp sum. Without
        // stepping inside, the test would read the precision of `k` instead of the expression's.
        if (cmpbep_essl_node_kind(value) == CMPBEP_ESSL_NODE_CONVERSION) /* into k's mediump */
            value = value->children[0];
        EXPECT_EQ(cmpbep_essl_node_precision(value), c.precision);
        // The node keeps lowp, but its type stores only two levels. `lf * lf` therefore has node
        // precision lowp and type precision mediump, and only highp is the same in both.
        EXPECT_EQ(cmpbep_essl_type_innermost_precision(value->type),
                  c.precision == CMPBEP_ESSL_PRECISION_HIGHP ? CMPBEP_ESSL_PRECISION_HIGHP
                                                              : CMPBEP_ESSL_PRECISION_MEDIUMP);
    }
}

/* Counts the precision conversions in a tree. */
static uint32_t conversions(const cmpbep_essl_node *node)
{
    // Children can be null, for example the missing initialiser in `mediump float m;`, and count
    // as zero.
    if (!node)
        return 0;
    // The kind is tested before the operator because other nodes, such as blocks and declarations,
    // use `op` to hold a pointer. The comparison yields 0 or 1, which starts the sum for this
    // subtree.
    uint32_t n = cmpbep_essl_node_kind(node) == CMPBEP_ESSL_NODE_CONVERSION &&
                 node->op.op == CMPBEP_ESSL_OP_PRECISION_CONVERSION;
    for (uint32_t i = 0; i < node->child_count; ++i)
        n += conversions(node->children[i]);
    return n;
}

TEST_F(essl_precision, values_are_converted_where_precisions_meet)
{
    /* a mediump product assigned to a highp variable: one conversion, around the value */
    check("#version 300 es\nprecision mediump float;\nhighp float h;\nmediump float m;\n"
          "void main() { h = m * m; }\n",
          FRAG);
    ASSERT_EQ(checked, 1) << log_text();
    const cmpbep_essl_node *body = static_cast<const cmpbep_essl_node *>(global("main")->body);
    const cmpbep_essl_node *assign = body->children[body->child_count - 1];
    // Exactly one shows that the product itself is computed in mediump. Converting both factors
    // first would give two.
    EXPECT_EQ(conversions(assign), 1u);
    const cmpbep_essl_node *value = assign->children[1];
    ASSERT_EQ(cmpbep_essl_node_kind(value), CMPBEP_ESSL_NODE_CONVERSION);
    EXPECT_EQ(cmpbep_essl_type_innermost_precision(value->type), CMPBEP_ESSL_PRECISION_HIGHP);
    EXPECT_EQ(cmpbep_essl_node_kind(value->children[0]), CMPBEP_ESSL_NODE_BINARY);
    /* the target is written, never wrapped */
    EXPECT_EQ(cmpbep_essl_node_kind(assign->children[0]), CMPBEP_ESSL_NODE_VARIABLE);

    /* out arguments keep their own precision; equal precisions need nothing */
    check("#version 300 es\nprecision mediump float;\nvoid g(out highp float x) { x = 1.0; }\n"
          "void main() { mediump float m; g(m); m = m + m; }\n",
          FRAG);
    ASSERT_EQ(checked, 1) << log_text();
    body = static_cast<const cmpbep_essl_node *>(global("main")->body);
    // The whole body is counted, so it covers the declaration, the call that passes a mediump `m`
    // to a highp out parameter, and the mediump sum.
    EXPECT_EQ(conversions(body), 0u);

    /* a matrix operand is converted by a constructor of its own type */
    check("#version 300 es\nprecision mediump float;\nhighp mat2 h;\nmediump mat2 m;\n"
          "void main() { h = h * m; }\n",
          FRAG);
    ASSERT_EQ(checked, 1) << log_text();
    body = static_cast<const cmpbep_essl_node *>(global("main")->body);
    // The path is last statement, then its right side, then the product. Its right operand `m`
    // must be a constructor node, which `conversions` would not count, so the node kind is tested
    // directly.
    const cmpbep_essl_node *product = body->children[body->child_count - 1]->children[1];
    ASSERT_EQ(cmpbep_essl_node_kind(product), CMPBEP_ESSL_NODE_BINARY);
    EXPECT_EQ(cmpbep_essl_node_kind(product->children[1]), CMPBEP_ESSL_NODE_CONSTRUCTOR);
    EXPECT_EQ(cmpbep_essl_type_innermost_precision(product->children[1]->type), CMPBEP_ESSL_PRECISION_HIGHP);
}

/* Variables feeding an invariant or precise value, and shared variables an
 * atomic function works on, are computed in highp. */
TEST_F(essl_precision, invariant_sources_and_atomic_shared_variables_take_highp)
{
    // Both vertex runs share this text, so the `invariant` line is the only difference between
    // them. `a` feeds gl_Position and `b` does not, although both are assigned from `u`.
    const std::string body = "uniform float u;\nfloat a;\nfloat b;\nvoid main() { b = u; a = u; gl_Position = vec4(a); }\n";
    check("#version 300 es\nprecision mediump float;\ninvariant gl_Position;\n" + body, VERT);
    ASSERT_EQ(checked, 1) << log_text();
    EXPECT_EQ(precision_of("a"), (uint32_t)CMPBEP_ESSL_PRECISION_HIGHP);
    EXPECT_EQ(precision_of("b"), (uint32_t)CMPBEP_ESSL_PRECISION_MEDIUMP);
    // The rule reaches the variable `a` but not the uniform it is read from.
    EXPECT_EQ(precision_of("u"), (uint32_t)CMPBEP_ESSL_PRECISION_MEDIUMP);
    // The same shader without `invariant` shows that highp for `a` came from that line and not
    // from being used in gl_Position.
    check("#version 300 es\nprecision mediump float;\n" + body, VERT);
    ASSERT_EQ(checked, 1) << log_text();
    EXPECT_EQ(precision_of("a"), (uint32_t)CMPBEP_ESSL_PRECISION_MEDIUMP);

    const std::string compute = "#version 310 es\nlayout(local_size_x = 1) in;\nshared mediump int s;\n"
                                "shared mediump int t;\n";
    // `s` and `t` have the same declaration and differ only in use: an atomic on one, a plain
    // store to the other.
    check(compute + "void main() { atomicAdd(s, 1); t = 1; }\n", COMP);
    ASSERT_EQ(checked, 1) << log_text();
    EXPECT_EQ(precision_of("s"), (uint32_t)CMPBEP_ESSL_PRECISION_HIGHP);
    EXPECT_EQ(precision_of("t"), (uint32_t)CMPBEP_ESSL_PRECISION_MEDIUMP);
}

/* An array constructor's type is resolved like a declaration: without a
 * default it is refused, naming the type. */
TEST_F(essl_precision, array_constructor_types_need_a_precision)
{
    // `o`, `f` and `a` all state highp, so the constructor's `float[2]` is the only type left that
    // needs a default.
    check("#version 300 es\nout highp vec4 o;\nuniform highp float f;\n"
          "void main() { highp float a[2] = float[2](f, f); o = vec4(a[0]); }\n",
          FRAG);
    EXPECT_EQ(checked, 0);
    EXPECT_NE(log_text().find("S0032: no default precision defined for variable 'float[2]'"), std::string::npos)
        << log_text();
    check("#version 300 es\nprecision mediump float;\nout vec4 o;\n"
          "void main() { float a[2] = float[2](1.0, 2.0); o = vec4(a[0]); }\n",
          FRAG);
    EXPECT_EQ(checked, 1) << log_text();
}

/* Built-ins that need full-precision arguments get them converted. */
TEST_F(essl_precision, required_argument_precisions_are_met)
{
    check("#version 310 es\nprecision mediump float;\nprecision mediump int;\nuniform int i;\nuniform float f;\n"
          "out vec4 o;\nvoid main() { o = vec4(float(findMSB(i)), intBitsToFloat(i), f, 1.0); }\n",
          FRAG);
    ASSERT_EQ(checked, 1) << log_text();
    const std::string text = essl_tree_text(static_cast<const cmpbep_essl_node *>(global("main")->body));
    // Each use of `i` must have its own `cvt`, since `i` is mediump and is passed to two different
    // built-ins.
    EXPECT_NE(text.find("bi219(cvt(i))"), std::string::npos) << text;
    EXPECT_NE(text.find("bi171(cvt(i))"), std::string::npos) << text;
}

/* Members of a block without an instance name are read from memory in
 * full precision, whatever they declare. */
TEST_F(essl_precision, unnamed_block_members_are_highp)
{
    check("#version 300 es\nprecision mediump float;\nuniform B { mediump float x; lowp vec2 y; };\nout vec4 o;\n"
          "void main() { o = vec4(x * 2.0); }\n",
          FRAG);
    ASSERT_EQ(checked, 1) << log_text();
    // Without an instance name the members are globals themselves, so they are looked up by their
    // bare names. `y` is never used and still has to be highp.
    EXPECT_EQ(precision_of("x"), (uint32_t)CMPBEP_ESSL_PRECISION_HIGHP);
    EXPECT_EQ(precision_of("y"), (uint32_t)CMPBEP_ESSL_PRECISION_HIGHP);
}
