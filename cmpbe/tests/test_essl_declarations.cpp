/* The declaration half of the parser on preprocessed shaders: layout
 * lists and the values that must agree across a shader, qualifier rules in
 * the four declaration contexts, declarators, struct bodies and interface
 * blocks with the gl_PerVertex redeclarations, standalone layout
 * declarations, invariant and precise lists and function headers. Each
 * case runs the declarations the way the unit loop does at global scope:
 * reports that leave the structure intact go on, and a failed declaration
 * ends the parse with what was declared before it kept. */
#include <string>

#include "cmpbe/essl/src/zuno_cmpbe_essl_parse.h"
#include "cutils/zuno_cutils_defs.h"
#include "essl_test_util.h"

/* Stage, source and the whole expected log. */
struct decl_case {
    // Handed unchanged to parse(), so the stage decides which built-ins, layout names and storage
    // rules the source meets. The same text can be right in one stage and reported in another, as
    // layout(max_vertices) is outside a geometry shader.
    uint32_t stage;
    const char *source;
    // Compared for equality with everything logged, so a surplus report fails a case just as a
    // missing one does. Codes, the 0:line prefix and the line ends all count.
    const char *log;
};

// Fixture for global-scope declarations. Every parse() goes through start(), which sets up the
// context, parser and unit again, so symbols, types and nodes fetched after one parse belong to
// that parse. Look names up again after the next one instead of keeping pointers.
class essl_decl : public essl_front_test {
protected:
    cmpbep_essl_parser *parser = nullptr;
    cmpbep_essl_node *unit = nullptr;

    /* The declarations of the source at global scope as the unit loop
     * reads them: a failed one, or a missing `;`, ends the parse. */
    void parse(const std::string &source, uint32_t stage_kind = FRAG)
    {
        start(source, stage_kind);
        // A fatal assertion inside start() returns from start() only, not from here. The null unit
        // it leaves behind is what stops this function from running on a parser that was not set
        // up.
        ASSERT_TRUE(unit);
        while (cmpbep_essl_parser_peek(parser, nullptr) != CMPBEP_ESSL_TOK_EOF) {
            // The failed declaration has already been reported. Returning here leaves the unit and
            // the global scope with whatever was declared so far, which the tests on partial
            // failure look up afterwards.
            if (!cmpbep_essl_parse_external_declaration(parser, unit))
                return;
            // Read after the declaration has been parsed, since that call appends its nodes to the
            // unit. The last child is then the one this declaration made, if the unit has any.
            const uint32_t count = cmpbep_essl_node_child_count(unit);
            // A prototype makes a FUNCTION_DEFINITION node too, so the node kind alone does not
            // show a body; the opening brace must follow as well. Testing count first keeps count
            // - 1 from wrapping to 4294967295 on an empty unit. A brace after anything else falls
            // through to the semicolon check and is reported there.
            if (cmpbep_essl_parser_peek(parser, nullptr) == CMPBEP_ESSL_TOK_LBRACE && count &&
                cmpbep_essl_node_kind(cmpbep_essl_node_child(unit, count - 1)) ==
                    CMPBEP_ESSL_NODE_FUNCTION_DEFINITION) {
                // The body is stepped over unread, so nothing inside it reaches the log or the
                // tree in this fixture. No semicolon follows a body, hence the continue past the
                // check below.
                cmpbep_essl_parser_skip_statement(parser); /* the body */
                continue;
            }
            // Source of the "Expected token ';'" reports in the tables: a declaration can succeed
            // and stop early, as `float c[2] = x;` does in version 1.00, and the leftover token is
            // then found here.
            if (!cmpbep_essl_parser_expect(parser, CMPBEP_ESSL_TOK_SEMICOLON))
                return;
        }
    }
    /* The parser over the preprocessed source with the built-ins declared. */
    void start(const std::string &source, uint32_t stage_kind)
    {
        // Cleared before the first assertion, so that leaving early at any step below shows as a
        // null unit and not as the unit of the previous parse.
        unit = nullptr;
        ASSERT_TRUE(make(stage_kind, {source}));
        // The preprocessor must finish first: it handles the #version and #extension lines that
        // the built-ins and the parser depend on. The log is attached so that a failing run shows
        // its report.
        ASSERT_EQ(cmpbep_essl_pp_run(&ctx->pp), 1) << log_text();
        // Taken only after make(), because the parser is a part of the context that make() sets
        // up.
        parser = &ctx->parser;
        ASSERT_EQ(cmpbep_essl_builtin_functions_init(parser), 1);
        ASSERT_EQ(cmpbep_essl_declare_builtins(ctx->lang, ctx->layout.block_members), 1);
        ASSERT_EQ(cmpbep_essl_parser_build_token_table(parser), 1);
        // Made last and tied to the parser's global scope, the same scope that sym() searches.
        // Built-ins are declared without a unit, so children() counts only nodes that come from
        // the source.
        unit = cmpbep_essl_node_new_translation_unit(&pool, parser->global_scope);
    }
    // Finds a name in the global scope and gives null when it is not there, which many tests use
    // to prove that nothing was declared. Where a function name has several declarations, the
    // latest is returned and the earlier ones hang off its link.
    cmpbep_essl_symbol *sym(const char *name)
    {
        return static_cast<cmpbep_essl_symbol *>(
            cmpbep_symtab_lookup(parser->global_scope, name, (int32_t)strlen(name)));
    }
    // Reads one packed layout field of a global symbol. Callers pass a single CMPBEP_ESSL_LAYOUT_
    // macro for the last two parameters, so that macro has to expand to two arguments, the first
    // bit and the bit count.
    uint32_t field(const char *name, uint32_t first, uint32_t count)
    {
        cmpbep_essl_symbol *s = sym(name);
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. The all-ones result below equals none of the values the tests expect,
        // so the caller's comparison fails too instead of passing by chance.
        EXPECT_TRUE(s) << name;
        return s ? cmpbep_essl_layout_get(&s->layout, first, count) : ~0u;
    }
    // Parses each row from scratch, so rows do not affect one another and may be reordered. What
    // remains afterwards is the state of the last row only, which is why tests parse again before
    // they look at symbols or layout values.
    void run_cases(const decl_case *cases, size_t count)
    {
        for (size_t i = 0; i < count; ++i) {
            parse(cases[i].source, cases[i].stage);
            // The source is printed with a mismatch, since the line number of the failing check is
            // the same for every row.
            EXPECT_EQ(log_text(), cases[i].log) << cases[i].source;
        }
    }
    uint32_t children() { return cmpbep_essl_node_child_count(unit); }
    cmpbep_essl_node *child(uint32_t i) { return cmpbep_essl_node_child(unit, i); }
    // Joins the names of a member or parameter list with commas, in list order, so one string
    // comparison covers count, order and spelling. Names are copied by their stored length, and a
    // null list gives an empty string.
    static std::string member_names(const cmpbep_essl_member *m)
    {
        std::string s;
        for (; m; m = m->next)
            s += std::string(m->name, m->name_length) + (m->next ? "," : "");
        return s;
    }
};

// Needs the array itself, not a pointer to it, because the row count is taken from the array's
// size.
#define RUN_CASES(cases) run_cases(cases, ARRAY_SIZE(cases))

/* ---- Layout lists ---------------------------------------------------------------------- */

TEST_F(essl_decl, layout_value_checks)
{
    // Limits are tested at their edges: location 65534 passes and 65535 is reported, vertices
    // fails at 0 and 33 around the range 1 to 32. Two rows fix what the list syntax tolerates: a
    // missing comma between qualifiers and a trailing comma both pass with no report.
    static const decl_case cases[] = {
        {FRAG, "#version 300 es\nlayout(location = 65534) out vec4 c;", ""},
        {FRAG, "#version 300 es\nlayout(location = 65535) out vec4 c;",
         "0:2: S0059: Value for 'location' qualifier should be smaller than 65535.\n"},
        {TESC, "#version 320 es\nlayout(vertices = 0) out;",
         "0:2: S0059: Value for 'vertices' qualifier should be in the range 1 to 32.\n"},
        {TESC, "#version 320 es\nlayout(vertices = 33) out;",
         "0:2: S0059: Value for 'vertices' qualifier should be in the range 1 to 32.\n"},
        {VERT, "#version 300 es\n#extension GL_OVR_multiview2 : enable\nlayout(num_views = 5) in;",
         "0:3: S0059: Value for 'num_views' qualifier should be in the range 1 to 4.\n"},
        {COMP, "#version 310 es\nlayout(local_size_x = 0) in;",
         "0:2: S0059: Value for 'local_size_x' qualifier cannot be 0.\n"},
        {FRAG, "#version 300 es\nlayout(binding = 1) uniform sampler2D s;",
         "0:2: S0059: 'binding' qualifier is not allowed in language version 300 es\n"},
        {FRAG, "#version 300 es\nlayout(std430) uniform B { float f; };",
         "0:2: S0059: Expected layout qualifier identifier, got 'std430'\n"},
        {FRAG, "#version 310 es\nlayout(location = 1 binding = 2) uniform sampler2D s;", ""},
        {FRAG, "#version 300 es\nlayout(location = 1,) out vec4 c;", ""},
        {FRAG, "#version 300 es\nlayout(location = x) out vec4 c;",
         "0:2: L0001: Expected token 'signed integer literal', or 'unsigned integer literal' found 'identifier'\n"},
        {FRAG, "#version 300 es\nlayout(location 1) out vec4 c;", "0:2: L0001: Expected token '=', found 'signed integer literal'\n"},
    };
    RUN_CASES(cases);

    parse("#version 300 es\nlayout(location = 65535) out vec4 c;");
    EXPECT_EQ(sym("c")->layout.location, 65535u); /* reported, still stored */
    parse("#version 300 es\nlayout(binding = 1) uniform sampler2D s;");
    // A qualifier that the language version does not allow is reported, yet its value is stored as
    // if it were allowed.
    EXPECT_EQ(sym("s")->layout.binding, 1u);
    parse("#version 310 es\nlayout(location = 1 binding = 2) uniform sampler2D s;");
    // Both values are checked, so the missing comma is shown to lose neither of the two
    // qualifiers.
    EXPECT_EQ(sym("s")->layout.location, 1u);
    EXPECT_EQ(sym("s")->layout.binding, 2u);
    // 70000 is 65536 + 4464, so the 16-bit field keeps 4464. A wider field would change this
    // result.
    parse("#version 320 es\nlayout(triangles, invocations = 70000) in;", GEOM);
    EXPECT_EQ(ctx->layout.invocations, 4464u); /* the low 16 bits */
}

TEST_F(essl_decl, primitive_agreement)
{
    static const decl_case cases[] = {
        {GEOM, "#version 320 es\nlayout(lines) in;\nlayout(points) in;",
         "0:3: S0060: Redeclaration of input primitive mode layout qualifier with contradictory value between layout "
         "declarations\n"},
        {GEOM, "#version 320 es\nlayout(lines, triangles) in;",
         "0:2: S0060: Redeclaration of input primitive mode layout qualifier with contradictory value in the same "
         "layout declaration\n"},
        {GEOM, "#version 320 es\nlayout(points, max_vertices = 4) out;\nlayout(max_vertices = 5) out;",
         "0:3: S0060: Redeclaration of 'max_vertices' layout qualifier with contradictory value between layout "
         "declarations\n"},
        {TESE, "#version 320 es\nlayout(quads) in;\nlayout(quads, cw) in;\nlayout(ccw) in;",
         "0:4: S0060: Redeclaration of ordering layout qualifier with contradictory value between layout "
         "declarations\n"},
    };
    RUN_CASES(cases);

    // The name points is used on both sides on purpose. Input and output primitives are kept in
    // separate fields, so each becomes 1 and they cannot contradict each other.
    parse("#version 320 es\nlayout(points) in;\nlayout(points, max_vertices = 4) out;", GEOM);
    EXPECT_EQ(log_text(), "");
    EXPECT_EQ(ctx->layout.geometry_input, 1u);
    EXPECT_EQ(ctx->layout.geometry_output, 1u);
    EXPECT_EQ(ctx->layout.max_vertices, 4u);
    /* triangles is the geometry input even while tessellation is usable. */
    parse("#version 320 es\nlayout(triangles) in;", GEOM);
    EXPECT_EQ(ctx->layout.geometry_input, 3u);
    // Zero shows that the tessellation mode was left unset. The stage picks the field for
    // triangles: geometry stores 3 in geometry_input, while the evaluation shader below stores 1
    // in tess_primitive_mode.
    EXPECT_EQ(ctx->layout.tess_primitive_mode, 0u);
    parse("#version 320 es\nlayout(triangles, fractional_odd_spacing, point_mode) in;", TESE);
    EXPECT_EQ(log_text(), "");
    EXPECT_EQ(ctx->layout.tess_primitive_mode, 1u);
    EXPECT_EQ(ctx->layout.vertex_spacing, 3u);
    EXPECT_EQ(ctx->layout.point_mode, 1u);
}

TEST_F(essl_decl, image_and_local_storage_formats)
{
    // A format has to fit the image type: r32ui on image2D and r32f on iimage2D are both refused.
    // The memory qualifier rule depends on the format, since r32f passes with neither readonly nor
    // writeonly while rgba8 needs at least one of them.
    static const decl_case cases[] = {
        {FRAG, "#version 310 es\nlayout(r32f) uniform highp image2D img;", ""},
        {FRAG, "#version 310 es\nlayout(rgba8) uniform highp image2D img;",
         "0:2: S0001: Image has to be qualified as 'readonly', 'writeonly' or both.\n"},
        {FRAG, "#version 310 es\nlayout(r32ui) uniform highp image2D img;",
         "0:2: S0060: Invalid format qualifier used with floating-point image type\n"},
        {FRAG, "#version 310 es\nlayout(r32f) uniform highp iimage2D img;",
         "0:2: S0060: Invalid format qualifier used with integer image type\n"},
        {FRAG, "#version 310 es\nuniform highp image2D img;", "0:2: S0001: Image must specify a format layout qualifier.\n"},
        {FRAG, "#version 310 es\nlayout(r32f, rgba32f) uniform highp image2D img;",
         "0:2: S0060: Duplicate image format qualifier\n"},
        {FRAG, "#version 310 es\nlayout(rgba32f) uniform highp float f;",
         "0:2: S0060: Image format qualifiers can't be used for non-image types\n"},
        {FRAG, "#version 310 es\nlayout(location = 2, rgba32f) writeonly uniform highp image2D img;",
         ""}, /* location is allowed on images; the checker judges it */
        {FRAG, "#version 310 es\nlayout(offset = 4) uniform highp float f;",
         "0:2: S0060: 'offset' layout qualifier is only allowed for 'atomic_uint' type\n"},
    };
    RUN_CASES(cases);

    parse("#version 310 es\nlayout(rgba8) readonly uniform highp image2D img;");
    EXPECT_EQ(log_text(), "");
    // One name fills two fields with different numbering: rgba8 is 5 as an image format and 7 as a
    // local-storage format. The second is read with a bare shift and no mask, which works only
    // while that format is the topmost field of the qualifiers word.
    EXPECT_EQ(field("img", CMPBEP_ESSL_LAYOUT_IMAGE_FORMAT), 5u);
    EXPECT_EQ(sym("img")->layout.qualifiers >> CMPBEP_ESSL_QUALIFIER_FORMAT_SHIFT, 7u); /* also a local-storage format */
    // Compared whole and not masked, so readonly must be the only flag set in this word of the
    // type.
    EXPECT_EQ(sym("img")->type->qualifiers[0], CMPBEP_ESSL_TYPE_READONLY_MEMORY);
    parse("#version 310 es\nlayout(r32f, rgba32f) uniform highp image2D img;");
    // The repeat is recorded on the parser besides being reported, so the fact outlives the layout
    // list that caused it.
    EXPECT_EQ(parser->duplicate_image_format, 1u);
    /* A refused type fails its declaration: nothing is declared. */
    parse("#version 310 es\nlayout(r32ui) uniform highp image2D img;");
    EXPECT_EQ(sym("img"), nullptr);
}

/* ---- Qualifier rules ------------------------------------------------------------------ */

TEST_F(essl_decl, qualifier_order_repetition_and_context)
{
    // Version 3.00 fixes the order of qualifiers and 3.10 lifts that, so `highp out` and `out
    // const` each appear under both versions with opposite results. A source without a #version
    // line is read as version 100, which is why plain `in` is refused at global scope there but
    // accepted on a parameter.
    static const decl_case cases[] = {
        {FRAG, "#version 300 es\nout highp vec4 c;", ""},
        {FRAG, "#version 300 es\nhighp out vec4 c;",
         "0:2: L0001: Qualifiers specified in incorrect order or the qualifier is not allowed for the specified "
         "type\n"},
        {FRAG, "#version 310 es\nhighp out vec4 c;", ""},
        {FRAG, "uniform uniform float f;", "0:1: L0001: Variable qualifier specified twice\n"},
        {FRAG, "#version 300 es\nflat smooth in vec4 v;", "0:2: L0001: Interpolation qualifier specified twice\n"},
        {FRAG, "precision mediump float;\nin float x;", "0:2: L0001: Storage qualifier not allowed in GLSL ES version 100\n"},
        {FRAG, "void f(in float x);", ""},
        {FRAG, "#version 300 es\nvoid f(out const float x);", "0:2: L0001: 'const' qualifier must be specified first\n"},
        {FRAG, "#version 310 es\nvoid f(out const float x);", ""},
        {FRAG, "#version 300 es\nvoid f(uniform float x);", "0:2: L0001: Storage qualifier not allowed in parameter declaration\n"},
        {FRAG, "#version 310 es\nvoid f(buffer float x);", "0:2: L0001: Storage qualifier not allowed in parameter declaration\n"},
        {FRAG, "#version 300 es\nvoid f(centroid in float x);",
         "0:2: L0001: Qualifier 'centroid' not allowed in parameter declaration\n"},
        {FRAG, "#version 300 es\nlayout(location = 0) vec4 v;",
         "0:2: L0001: Unexpected layout qualifier on non-interface variable\n"},
        {FRAG, "#version 300 es\ncentroid vec4 v;",
         "0:2: L0001: 'centroid' qualifier can be used only with 'in' and 'out' qualifiers\n"},
        {FRAG, "#version 300 es\ninvariant invariant out vec4 v;", "0:2: L0001: invariant qualifier specified twice\n"},
        {FRAG, "#version 300 es\nlowp highp float f;", "0:2: L0001: Precision specified twice\n"},
        {FRAG, "#version 300 es\nin out vec4 v;", "0:2: L0001: Multiple variable qualifiers specified\n"},
        {FRAG, "#version 300 es\nlowp bool b;", "0:2: S0028: Boolean variable can't have a precision qualifier\n"},
        {FRAG, "#version 300 es\nlayout(early_fragment_tests) out vec4 v;",
         "0:2: S0059: Expected layout qualifier identifier, got 'early_fragment_tests'\n"},
        {FRAG, "#version 310 es\nlayout(early_fragment_tests) out vec4 v;",
         "0:2: S0060: 'early_fragment_tests' layout qualifier is only allowed for standalone interface qualifier "
         "'in'\n"},
        {FRAG, "#version 310 es\nlayout(std140) uniform highp float f;",
         "0:2: S0060: Interface block layout qualifiers can't be used for non-block declarations\n"},
        {FRAG, "#version 310 es\nbuffer highp float f;", "0:2: L0001: Buffer variable declared outside buffer storage block\n"},
        {VERT, "#version 300 es\nlayout(location = 0, std140) in vec4 v;",
         "0:2: L0001: Unexpected qualifier on input/output variable\n"},
    };
    RUN_CASES(cases);

    parse("#version 300 es\nout highp vec4 c;\nvoid f(inout float a, const in float b, float c);");
    EXPECT_EQ(cmpbep_essl_layout_storage(&sym("c")->layout), CMPBEP_ESSL_STORAGE_OUT);
    // The symbol holds its parameters as an untyped pointer to a member list in source order: a,
    // then b, then c. The assertion below makes sure all three exist before the checks walk along
    // next.
    const cmpbep_essl_member *p = static_cast<const cmpbep_essl_member *>(sym("f")->parameters);
    ASSERT_TRUE(p && p->next && p->next->next);
    // The direction field reads 3 for inout and 1 for in. A parameter without a direction, like c,
    // also reads 1, so an omitted direction cannot be told from a written in.
    EXPECT_EQ(cmpbep_essl_layout_get(&p->layout, CMPBEP_ESSL_LAYOUT_DIRECTION), 3u);
    EXPECT_EQ(cmpbep_essl_layout_get(&p->next->layout, CMPBEP_ESSL_LAYOUT_DIRECTION), 1u);
    // const on a parameter ends up as a read-only flag on its type. Code that asks whether a
    // parameter may be written has to look at the type, not at the layout storage.
    EXPECT_EQ(p->next->type->qualifiers[0] & CMPBEP_ESSL_TYPE_READ_ONLY, CMPBEP_ESSL_TYPE_READ_ONLY);
    EXPECT_EQ(cmpbep_essl_layout_storage(&p->next->layout), 0u); /* const and the direction leave the set */
    EXPECT_EQ(cmpbep_essl_layout_get(&p->next->next->layout, CMPBEP_ESSL_LAYOUT_DIRECTION), 1u);
}

/* ---- Structs, blocks and declarators ------------------------------------------------- */

TEST_F(essl_decl, structs)
{
    static const decl_case cases[] = {
        {FRAG, "struct S { float x; float x; };", "0:1: S0024: Duplicate struct member 'x'\n"},
        {FRAG, "struct S { vec4 gl_Position; };", "0:1: L0006: Illegal identifier name 'gl_Position'\n"},
        {FRAG, "struct S { };", "0:1: L0001: Struct 'S' has no members\n"},
        {FRAG, "struct S { float a; };\nstruct S { float b; };", "0:2: S0024: Symbol 'S' redeclared\n"},
        {FRAG, "#version 300 es\nstruct S { uniform float a; };",
         "0:2: L0001: Unexpected storage qualifier for struct member\n"},
        {FRAG, "#version 300 es\nstruct S { float a[]; } s;", "0:2: L0001: Struct 'S' contains unsized array 'a'\n"},
    };
    RUN_CASES(cases);

    /* An embedded definition is reported once and still read. */
    parse("struct S { struct T { float a; } t; float b; } s;");
    EXPECT_EQ(log_text(), "0:1: L0001: Embedded structure definition is not allowed\n");
    // T is found at global scope although it was defined inside S, so a nested definition does not
    // get a scope of its own for its name.
    ASSERT_TRUE(sym("S") && sym("T") && sym("s"));
    EXPECT_EQ(member_names(sym("S")->type->members), "t,b");
    // The member refers to the very type that T names; it is not a copy. Compare the variables
    // further down, whose member lists are separate from that of the struct they name.
    EXPECT_EQ(sym("S")->type->members->type, sym("T")->type);
    EXPECT_EQ(sym("s")->type->kind, CMPBEP_ESSL_KIND_STRUCT);
    // Each struct or array level adds one. The float counts nothing, T makes 1 and S around it
    // makes 2.
    EXPECT_EQ(sym("S")->type->nesting, 2u);

    /* The member declaration that defines a struct goes on after it. */
    parse("#version 300 es\nstruct S { float a; struct T { float b; } t[2], u; lowp float c; } s;");
    ASSERT_TRUE(sym("S") && sym("T"));
    // After the closing brace of T the same member declaration still has declarators to read, so
    // t[2] and u come between a and c in the list.
    EXPECT_EQ(member_names(sym("S")->type->members), "a,t,u,c");
    const cmpbep_essl_member *t = sym("S")->type->members->next;
    // The array size is still an expression at this stage, so the kind is the unresolved one even
    // for a plain literal such as [2].
    EXPECT_EQ(t->type->kind, CMPBEP_ESSL_KIND_UNRESOLVED_ARRAY);
    EXPECT_EQ(t->type->element, sym("T")->type);
    EXPECT_EQ(t->next->type, sym("T")->type);
    // Member indexes run on across declarators and past the nested definition: a is 0, t is 1, u
    // is 2 and c is 3.
    EXPECT_EQ(t->next->next->index, 3u);
    EXPECT_EQ(cmpbep_essl_layout_get(&t->next->next->layout, CMPBEP_ESSL_LAYOUT_PRECISION), 1u);
    // Must be back at 0 once the outermost struct has closed. Were it left set, later declarations
    // would be taken as standing inside a struct.
    EXPECT_EQ(parser->struct_definition, 0u);
    /* A definition that fails inside a nested one leaves no struct open. */
    parse("struct S { struct T { float x; float x; } t; } s;");
    EXPECT_EQ(parser->struct_definition, 0u);
    // The duplicate x is in T, yet S is not declared either: a failed inner definition takes the
    // enclosing one down with it.
    EXPECT_EQ(sym("S"), nullptr);

    /* A struct used by name gets fresh member copies; the nameless struct
     * declaration makes one node without entering a name. */
    parse("struct S { float a; vec2 b; };\nS u, v;");
    EXPECT_EQ(log_text(), "");
    // The three nodes are the nameless one for the struct declaration, then one each for u and v.
    ASSERT_EQ(children(), 3u);
    const cmpbep_essl_symbol *nameless = static_cast<const cmpbep_essl_symbol *>(child(0)->op.ptr);
    EXPECT_EQ(std::string(nameless->name, (size_t)nameless->name_length), "<with no name>");
    EXPECT_EQ(member_names(sym("u")->type->members), "a,b");
    // Only the pointers have to differ, as the names were just shown to match. Separate lists keep
    // what is set on the members of one variable away from the struct and from other variables of
    // that type.
    EXPECT_NE(sym("u")->type->members, sym("S")->type->members);
}

TEST_F(essl_decl, declarators_and_arrays)
{
    parse("#version 300 es\nfloat a[2][3];\nfloat b[];\nint x = 1, y, z = x;\nfloat[2] c[4];");
    EXPECT_EQ(log_text(), "");
    /* [2][3]: an array of 2 arrays of 3, sizes kept unresolved. */
    const cmpbep_essl_type *a = sym("a")->type;
    // Asserted and not merely expected, because the next checks follow size_expr and element,
    // which have meaning only for an array type.
    ASSERT_EQ(a->kind, CMPBEP_ESSL_KIND_UNRESOLVED_ARRAY);
    EXPECT_EQ(a->size_expr->value.slots[0].u64, 2u);
    ASSERT_EQ(a->element->kind, CMPBEP_ESSL_KIND_UNRESOLVED_ARRAY);
    EXPECT_EQ(a->element->size_expr->value.slots[0].u64, 3u);
    EXPECT_EQ(a->element->element->kind, CMPBEP_ESSL_KIND_FLOAT);
    EXPECT_EQ(a->nesting, 2u);
    // Empty brackets leave the size expression null, so code that reads a size has to test for
    // that first.
    EXPECT_EQ(sym("b")->type->size_expr, nullptr);
    /* float[2] c[4]: the declarator's groups outside the type's. */
    EXPECT_EQ(sym("c")->type->size_expr->value.slots[0].u64, 4u);
    EXPECT_EQ(sym("c")->type->element->size_expr->value.slots[0].u64, 2u);
    /* Three declarations in order, two initialisers. */
    ASSERT_EQ(children(), 6u);
    // The nodes are a, b, x, y, z, c, so x, y and z sit at 2, 3 and 4. Child 0 of a declaration
    // node is its initialiser, and asking for it on y, which has none, gives null.
    EXPECT_EQ(child(2)->op.ptr, sym("x"));
    EXPECT_NE(cmpbep_essl_node_child(child(2), 0), nullptr);
    EXPECT_EQ(cmpbep_essl_node_child(child(3), 0), nullptr);
    // The initialiser of z is a reference whose slot 0 holds the symbol of x, so the name was
    // already resolved while the declaration was being parsed.
    EXPECT_EQ(cmpbep_essl_node_child(child(4), 0)->value.slots[0].ptr, sym("x"));

    /* In 1.00 an array takes no initialiser: the declaration ends before `=`. */
    parse("float c[2] = x;");
    EXPECT_EQ(log_text(), "0:1: L0001: Expected token ';', found '='\n");
    EXPECT_TRUE(sym("c"));

    /* A declaration that fails part way keeps the names it declared. */
    parse("float before;\nint a, b, 3;");
    EXPECT_EQ(log_text(), "0:2: L0001: Expected token 'identifier', found 'signed integer literal'\n");
    EXPECT_TRUE(sym("before") && sym("a") && sym("b"));
    ASSERT_EQ(children(), 3u);
    // Each declarator is entered as soon as it is read. The literal 3 ends the declaration, but a
    // and b already have both their symbols and their nodes.
    EXPECT_EQ(child(2)->op.ptr, sym("b"));

    parse("float x;\nfloat x;\nint gl_MaxDrawBuffers;");
    EXPECT_EQ(log_text(), "0:2: S0022: Symbol 'x' redeclared\n0:3: L0006: Illegal identifier name 'gl_MaxDrawBuffers'\n"
                          "0:3: S0022: Symbol 'gl_MaxDrawBuffers' redeclared\n");
}

TEST_F(essl_decl, nesting_is_bounded)
{
    std::string deep = "#version 300 es\nfloat ok;\nfloat a";
    // 2000 groups go well past the limit of 1024. The point is that the parser stops with a
    // report, keeps ok from before and never enters a.
    for (int i = 0; i < 2000; ++i)
        deep += "[1]";
    deep += ";";
    parse(deep);
    EXPECT_NE(log_text().find("F0003: Nesting too deep. Maximum allowed depth is 1024\n"),
              std::string::npos);
    EXPECT_TRUE(sym("ok"));
    EXPECT_EQ(sym("a"), nullptr);

    /* A struct used by name brings its depth along. */
    std::string named = "#version 310 es\nstruct A { float x";
    for (int i = 0; i < 1000; ++i)
        named += "[1]";
    named += "; };\nA ok";
    for (int i = 0; i < 23; ++i)
        named += "[1]";
    named += ";\nA b";
    for (int i = 0; i < 24; ++i)
        named += "[1]";
    named += ";";
    parse(named);
    EXPECT_EQ(log_text(), "0:4: F0003: Nesting too deep. Maximum allowed depth is 1024\n");
    EXPECT_TRUE(sym("ok"));

    std::string structs;
    for (int i = 0; i < 3000; ++i)
        structs += "struct S" + std::to_string(i) + " { ";
    structs += "float x;";
    for (int i = 0; i < 3000; ++i)
        structs += " } m" + std::to_string(i) + ";";
    parse(structs);
    /* An embedded-definition report per level below the outermost, then
     * the limit ends it. */
    EXPECT_EQ(cmpbep_log_error_count(&log), 1025u);
    EXPECT_EQ(sym("S0"), nullptr);

    /* Nested struct definitions cost no stack: at the limit they are read
     * on a small compile thread's stack, one level more is refused. */
    for (const uint32_t levels : {CMPBEP_ESSL_NESTING_LIMIT, CMPBEP_ESSL_NESTING_LIMIT + 1}) {
        std::string nested;
        for (uint32_t i = 0; i < levels; ++i)
            nested += "struct S" + std::to_string(i) + " { ";
        nested += "float x;";
        // Closes the levels from the inside out; with two levels the text is `struct S0 { struct
        // S1 { float x; } m1; } m0;`. The decrement sits in the condition because i is unsigned
        // and could never be seen below 0.
        for (uint32_t i = levels; i-- > 0;)
            nested += " } m" + std::to_string(i) + ";";
        // Run on a 64 KiB stack so that one call frame per struct level would show as an overflow.
        // The same source on the large stack of a test thread could hide such recursion.
        essl_run_on_stack(64 * 1024, [&] { parse(nested); });
        /* An embedded-definition report per inner level, and the limit's. */
        const int fits = levels == CMPBEP_ESSL_NESTING_LIMIT;
        // With 1024 levels there are 1023 inner definitions and no limit report. With 1025 there
        // are 1024 of them plus the limit report, which equals levels again.
        EXPECT_EQ(cmpbep_log_error_count(&log), fits ? levels - 1 : levels) << levels;
        // m0 is the variable of the outermost struct and the last name in the text, so it exists
        // only when every level was read to its end.
        EXPECT_EQ(sym("m0") != nullptr, fits) << levels;
    }

    /* A block whose member is at the limit is one level too deep. */
    std::string block = "#version 310 es\nuniform B { float x";
    // x alone is 1024 deep, which a plain variable could be. The block around it counts as one
    // more level and makes 1025, so the whole block is refused and x stays undeclared.
    for (int i = 0; i < 1024; ++i)
        block += "[1]";
    block += "; };";
    parse(block);
    EXPECT_EQ(log_text(), "0:2: F0003: Nesting too deep. Maximum allowed depth is 1024\n");
    EXPECT_EQ(sym("x"), nullptr);
}

TEST_F(essl_decl, interface_blocks)
{
    // The members of a block without an instance name become global names, hence the clash between
    // x in the block and the later `float x`. Rows with a doubled or unsuitable qualifier show
    // that blocks and their members go through qualifier checks as well.
    static const decl_case cases[] = {
        {FRAG, "#version 300 es\nuniform B { float x; };\nfloat x;", "0:3: S0022: Symbol 'x' redeclared\n"},
        {FRAG, "#version 300 es\nuniform B { float x; float x; };", "0:2: S0024: Duplicate interface block member 'x'\n"},
        {FRAG, "#version 300 es\nuniform B { };", "0:2: L0001: Interface block 'B' has no members\n"},
        {FRAG, "#version 300 es\nuniform B { float x; };\nuniform B { float y; };", "0:3: S0024: Symbol 'B' redeclared\n"},
        {FRAG, "#version 300 es\nlayout(location = 0) uniform B { float x; };",
         "0:2: L0001: Uniform blocks cannot have 'location' qualifier\n"},
        {FRAG, "#version 300 es\nin B { float x; };", "0:2: L0001: Invalid qualifier 'in' for interface block\n"},
        {FRAG, "#version 300 es\nuniform B { uniform uniform float x; };", "0:2: L0001: Variable qualifier specified twice\n"},
        {FRAG, "#version 300 es\nuniform B { struct S { float a; } s; };",
         "0:2: L0001: Structure definition is not allowed inside an interface block\n"},
        {FRAG, "#version 300 es\nuniform B { float x; } b(;", "0:2: L0001: Expected token ';', found '('\n"},
    };
    RUN_CASES(cases);

    parse("#version 310 es\nlayout(std140) uniform;\nuniform A { float a; };\nlayout(std430) buffer;\n"
          "buffer C { float c; float d[]; } inst;");
    EXPECT_EQ(log_text(), "");
    // A takes std140, stored as 2, from the standalone uniform declaration before it. The std430
    // default set for buffer blocks comes later and reads as 3 on inst, so the two keywords keep
    // separate defaults.
    EXPECT_EQ(field("A", CMPBEP_ESSL_LAYOUT_PACKING), 2u);
    EXPECT_EQ(field("a", CMPBEP_ESSL_LAYOUT_PACKING), 2u); /* members take the block's packing */
    // For a block without an instance name this table leads from a member name to its block
    // symbol, since the member is looked up as a plain global.
    EXPECT_TRUE(cmpbep_strdict_lookup(ctx->layout.block_members, "a", 1) == sym("A"));
    const cmpbep_essl_type *c = sym("inst")->type;
    EXPECT_EQ(c->kind, CMPBEP_ESSL_KIND_INTERFACE_BLOCK);
    EXPECT_EQ(c->block_storage, CMPBEP_ESSL_BLOCK_BUFFER);
    EXPECT_EQ(c->instance_name, 1u);
    // d is the last member of a buffer block and has no size, so it is marked as sized at run time
    // and not refused, unlike the unsized array in a struct.
    EXPECT_EQ(c->members->next->type->runtime_sized, 1u);
    EXPECT_EQ(field("inst", CMPBEP_ESSL_LAYOUT_PACKING), 3u);
    EXPECT_EQ(sym("c"), nullptr); /* reached through the instance only */
}

TEST_F(essl_decl, per_vertex_redeclaration)
{
    // What may be redeclared depends on the side. The geometry input has to be the array gl_in[]
    // under that exact name, while the output may have no instance name. A second redeclaration is
    // reported under the name the block is reached by, gl_in for the input and gl_PerVertex for
    // the output.
    static const decl_case cases[] = {
        {VERT, "#version 320 es\nout gl_PerVertex { vec4 gl_Position; };", ""},
        {VERT, "#version 320 es\nout gl_PerVertex { vec4 gl_Position; vec4 foo; };",
         "0:2: L0006: Member not part of the original block 'gl_PerVertex'\n"},
        {VERT, "#version 320 es\nout gl_PerVertex { vec4 gl_Position; };\nout gl_PerVertex { vec4 gl_Position; };",
         "0:3: S0022: Symbol 'gl_PerVertex' redeclared more than once\n"},
        {VERT, "#version 320 es\nout gl_PerVertex { vec3 gl_Position; };",
         "0:2: L0006: Member of the original block 'gl_PerVertex' declared with different type\n"},
        {GEOM, "#version 320 es\nin gl_PerVertex { vec4 gl_Position; } gl_in[];", ""},
        {GEOM, "#version 320 es\nin gl_PerVertex { vec4 gl_Position; } gl_in;",
         "0:2: L0001: interface block 'gl_PerVertex' redeclared with invalid type\n"},
        {GEOM, "#version 320 es\nin gl_PerVertex { vec4 gl_Position; } foo[];",
         "0:2: L0001: interface block 'gl_PerVertex' must be redeclared using its instance name\n"},
        {GEOM, "#version 320 es\nout gl_PerVertex { vec4 gl_Position; } gl_out[];",
         "0:2: L0001: Interface block 'gl_PerVertex' cannot be a named block\n"},
        {GEOM, "#version 320 es\nin gl_PerVertex { vec4 gl_Position; } gl_in[];\nin gl_PerVertex { vec4 gl_Position; } "
               "gl_in[];",
         "0:3: S0022: Symbol 'gl_in' redeclared more than once\n"},
    };
    RUN_CASES(cases);

    /* The redeclared block replaces the built-in one: gl_PointSize is gone. */
    parse("#version 320 es\nout gl_PerVertex { vec4 gl_Position; };", VERT);
    ASSERT_TRUE(sym("gl_Position") && sym("gl_PerVertex"));
    EXPECT_EQ(sym("gl_PointSize"), nullptr);
    // Marks that the one permitted redeclaration has been used. A second redeclaration has to be
    // refused, as the table above checks, while the first is accepted.
    EXPECT_EQ(sym("gl_PerVertex")->kind_bits & CMPBEP_ESSL_SYMBOL_REDECLARED, CMPBEP_ESSL_SYMBOL_REDECLARED);
    EXPECT_EQ(sym("gl_Position")->extra_c, 64);
    // The member table has to point to the redeclared block as well, or gl_Position would lead
    // back to the replaced one. 11 is the length of the name.
    EXPECT_TRUE(cmpbep_strdict_lookup(ctx->layout.block_members, "gl_Position", 11) == sym("gl_PerVertex"));

    parse("#version 320 es\nin gl_PerVertex { vec4 gl_Position; } gl_in[];", GEOM);
    const cmpbep_essl_symbol *in = sym("gl_in");
    ASSERT_TRUE(in);
    // The brackets of gl_in[] are empty, so its type is an array still to be resolved, and the
    // block with the reduced member list is the array's element.
    EXPECT_EQ(in->type->kind, CMPBEP_ESSL_KIND_UNRESOLVED_ARRAY);
    EXPECT_EQ(member_names(in->type->element->members), "gl_Position");
}

/* ---- Declaration statements ------------------------------------------------------------ */

TEST_F(essl_decl, precision_statements)
{
    parse("precision mediump float;\nprecision mediump vec4;\nprecision highp int;\nprecision foo;");
    EXPECT_EQ(log_text(), "0:2: S0028: Expected type for precision qualifier, got 'vec4'\n"
                          "0:4: L0001: Expected precision qualifier, got 'foo'\n");
    // The refused vec4 statement still makes a node, while `precision foo` fails and ends the
    // parse without one.
    ASSERT_EQ(children(), 3u);
    // Pairs of type kind and precision, held in the low and high half of slot 0. Kind 0 in the
    // second pair stands for the type that was refused; mediump reads as 2 and highp as 3.
    const uint32_t expected[][2] = {{CMPBEP_ESSL_KIND_FLOAT, 2}, {0, 2}, {CMPBEP_ESSL_KIND_INT, 3}};
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(cmpbep_essl_node_kind(child(i)), CMPBEP_ESSL_NODE_PRECISION);
        EXPECT_EQ(cmpbep_essl_node_slot_low(child(i), 0), expected[i][0]) << i;
        EXPECT_EQ(cmpbep_essl_node_slot_high(child(i), 0), expected[i][1]) << i;
    }
    parse("#version 310 es\nprecision mediump atomic_uint;");
    EXPECT_EQ(log_text(), "0:2: S0028: 'atomic_uint' type requires 'highp' precision qualifier.\n");
}

TEST_F(essl_decl, standalone_layouts)
{
    // These declarations have no variable and set state for the whole shader or for later
    // declarations. Most rows name a qualifier that is valid elsewhere but not for this keyword or
    // stage. In the compute row, repeating local_size_x = 8 is fine and only the changed
    // local_size_y is reported.
    static const decl_case cases[] = {
        {FRAG, "#version 310 es\nlayout(std430) uniform;",
         "0:2: L0001: std430 layout qualifier can only be used in storage buffer layout declaration\n"},
        {FRAG, "#version 310 es\nlayout(std430) buffer;", ""},
        {FRAG, "#version 310 es\nlayout(binding = 8) uniform atomic_uint;",
         "0:2: S0059: Binding point in layout declaration (binding = 8) exceeds the number of atomic counter "
         "bindings (maximum allowed is 7)\n"},
        {FRAG, "#version 310 es\nlayout(offset = 4) uniform atomic_uint;",
         "0:2: L0001: binding layout qualifier has to be specifed for uniform atomic_uint layout declaration\n"},
        {FRAG, "#version 310 es\nlayout(local_size_x = 8) in;",
         "0:2: L0001: Work-group size qualifiers are allowed only in compute shaders\n"},
        {COMP, "#version 310 es\nlayout(local_size_x = 8, local_size_y = 2) in;\nlayout(local_size_x = 8, local_size_y "
               "= 4) in;",
         "0:3: L0001: local_size_y qualifier was not set in the first declaraton or had a different value\n"},
        {GEOM, "#version 320 es\nlayout(max_vertices = 257) out;",
         "0:2: L0001: Value of 'max_vertices' layout qualifier not allowed to exceed gl_MaxGeometryOutputVertices\n"},
        {VERT, "#version 320 es\nlayout(max_vertices = 3) out;",
         "0:2: L0001: 'max_vertices' layout qualifier is allowed only in geometry shaders\n"},
        {FRAG, "#version 300 es\nlayout(location = 1) out;", "0:2: L0001: Unexpected layout qualifier(s) found for 'out' interface\n"},
        {FRAG, "#version 310 es\nlayout(location = 1) uniform;",
         "0:2: L0001: Unexpected layout qualifier(s) found for uniform block layout declaration\n"},
    };
    RUN_CASES(cases);

    parse("#version 310 es\nlayout(early_fragment_tests) in;\nlayout(std140, row_major) uniform;\nuniform B { float f; };");
    EXPECT_EQ(log_text(), "");
    EXPECT_EQ(ctx->layout.early_fragment_tests, 1u);
    // Index 0 holds the defaults for uniform blocks. B names no layout of its own and is still
    // row-major below, so the default is copied into a block when that block is declared.
    EXPECT_EQ(parser->default_packing[0], 2u);
    EXPECT_EQ(parser->default_row_major[0], 1u);
    EXPECT_EQ(field("B", CMPBEP_ESSL_LAYOUT_ROW_MAJOR), 1u);
    // Standalone layout declarations leave nodes in the unit, and the keyword decides the kind:
    // one for in, another for uniform.
    ASSERT_EQ(cmpbep_essl_node_kind(child(0)), CMPBEP_ESSL_NODE_INPUT_LAYOUT);
    EXPECT_EQ(cmpbep_essl_node_kind(child(1)), CMPBEP_ESSL_NODE_UNIFORM_LAYOUT);

    /* Pixel local storage: a standalone declaration sets the format its
     * keyword's blocks take when they name none. */
    static const char *const pls = "#version 310 es\n#extension GL_EXT_shader_pixel_local_storage : enable\n";
    static const decl_case local_storage[] = {
        {FRAG, "layout(rgba8) __pixel_local_inEXT;\n__pixel_local_inEXT I { highp vec4 c; } i;", ""},
        {FRAG, "__pixel_localEXT L { layout(r32f) highp float a; layout(rgba8) mediump vec4 b; } l;", ""},
        {FRAG, "layout(location = 0) __pixel_localEXT;",
         "0:3: S0060: Unexpected layout qualifiers(s) found for local storage block layout declaration\n"},
        {FRAG, "layout(rgba32f) __pixel_localEXT L { highp vec4 c; } l;",
         "0:3: S0060: Image format layout qualifiers are illegal for local storage blocks\n"},
        {FRAG, "layout(location = 1) __pixel_local_outEXT L { highp vec4 c; } l;",
         "0:3: S0060: Local storage blocks cannot have 'location' qualifier\n"},
        {FRAG, "layout(binding = 0, location = 1) uniform atomic_uint;",
         "0:3: L0001: Unexpected layout qualifier(s) found for uniform atomic_uint layout declaration\n"},
    };
    for (const decl_case &c : local_storage) {
        parse(std::string(pls) + c.source, c.stage);
        EXPECT_EQ(log_text(), c.log) << c.source;
    }
    parse(std::string(pls) + "layout(r11f_g11f_b10f) __pixel_local_inEXT;\n"
                             "__pixel_local_inEXT I { highp vec3 c; } i;\n"
                             "layout(rgba8) __pixel_local_inEXT J { highp vec4 c; } j;");
    EXPECT_EQ(log_text(), "");
    EXPECT_EQ(parser->default_local_format[1], 11u);
    EXPECT_EQ(sym("i")->layout.qualifiers >> CMPBEP_ESSL_QUALIFIER_FORMAT_SHIFT, 11u);
    EXPECT_EQ(sym("j")->layout.qualifiers >> CMPBEP_ESSL_QUALIFIER_FORMAT_SHIFT, 7u);
    EXPECT_EQ(sym("j")->type->block_storage, CMPBEP_ESSL_BLOCK_LOCAL_STORAGE);
    // All local-storage blocks share one block_storage value, so the direction, here in, can be
    // told only from the layout storage.
    EXPECT_EQ(cmpbep_essl_layout_storage(&sym("j")->layout), CMPBEP_ESSL_STORAGE_PIXEL_LOCAL_IN);

    parse("#version 310 es\nlayout(local_size_x = 8, local_size_y = 2) in;", COMP);
    ASSERT_TRUE(ctx->layout.input_layout);
    EXPECT_EQ(ctx->layout.input_layout->value.slots[2].s64, 8);
    // Slot 2 holds the 8 written for local_size_x. Slot 4 reads -1 because local_size_z was left
    // out, so an omitted size stays distinct from a written one.
    EXPECT_EQ(ctx->layout.input_layout->value.slots[4].s64, -1);
}

TEST_F(essl_decl, atomic_counter_offsets)
{
    /* No standalone declaration: the first counter of a binding takes
     * offset 0, a later one none. */
    parse("#version 310 es\nlayout(binding = 3) uniform atomic_uint x;\nlayout(binding = 3) uniform atomic_uint y;");
    EXPECT_EQ(log_text(), "");
    EXPECT_EQ(sym("x")->layout.offset, 0);
    // -1 means that no offset has been given to the counter yet. Only the first counter of a
    // binding is settled here; the later ones are left open.
    EXPECT_EQ(sym("y")->layout.offset, -1);

    parse("#version 310 es\nlayout(binding = 0, offset = 8) uniform atomic_uint;\n"
          "layout(binding = 0) uniform atomic_uint a, b;\nlayout(binding = 1, offset = 4) uniform atomic_uint c, d;");
    EXPECT_EQ(log_text(), "");
    // The standalone declaration stores 8 for binding 0, the first counter declared on it takes
    // that, and b in the same list is left at -1. Binding 1 behaves alike with an offset written
    // on the variables' own declaration: c gets 4 and d none.
    EXPECT_EQ(sym("a")->layout.offset, 8);
    EXPECT_EQ(sym("b")->layout.offset, -1);
    EXPECT_EQ(sym("c")->layout.offset, 4);
    EXPECT_EQ(sym("d")->layout.offset, -1);

    parse("#version 310 es\nlayout(binding = 2, offset = 4) uniform atomic_uint;\n"
          "layout(binding = 2) uniform atomic_uint a;\nlayout(binding = 2) uniform atomic_uint b;");
    // The same holds when the two counters come in separate declarations: the stored offset is
    // used up by a and not handed out again to b.
    EXPECT_EQ(sym("a")->layout.offset, 4);
    EXPECT_EQ(sym("b")->layout.offset, -1);
}

TEST_F(essl_decl, invariant_and_precise_lists)
{
    // invariant has to come before the first use, and reading o in the initialiser of y counts as
    // one. Plain globals, unknown names and functions are each refused, with wording that depends
    // on what the name turned out to be.
    static const decl_case cases[] = {
        {VERT, "#version 300 es\ninvariant gl_Position;", ""},
        {VERT, "#version 300 es\nfloat x;\ninvariant x;", "0:3: S0034: Variables of this kind cannot be declared invariant\n"},
        {VERT, "#version 300 es\nout float o;\nfloat y = o;\ninvariant o;",
         "0:4: S0001: invariant qualifier must be specified before any use of variable 'o'\n"},
        {VERT, "#version 300 es\ninvariant nothing;", "0:2: S0034: Non-variable 'nothing' declared invariant\n"},
        {VERT, "varying vec4 v;\ninvariant v;", ""},
        {FRAG, "invariant gl_FrontFacing;", "0:1: S0034: 'gl_FrontFacing' cannot be declared invariant\n"},
        {VERT, "#version 320 es\nprecise nothing;", "0:2: S0001: Non-variable 'nothing' declared precise\n"},
        {VERT, "#version 300 es\ninvariant void f();", "0:2: S0034: Only output values can be declared invariant\n"},
    };
    RUN_CASES(cases);

    parse("#version 320 es\nout vec4 a;\nout vec4 b;\ninvariant a, b;\nprecise a;", VERT);
    EXPECT_EQ(log_text(), "");
    EXPECT_EQ(field("a", CMPBEP_ESSL_LAYOUT_INVARIANT), 1u);
    EXPECT_EQ(field("b", CMPBEP_ESSL_LAYOUT_INVARIANT), 1u);
    EXPECT_EQ(field("a", CMPBEP_ESSL_LAYOUT_PRECISE), 1u);
    EXPECT_EQ(children(), 2u); /* the lists make no nodes */
    parse("#version 300 es\ninvariant out vec4 c;", VERT);
    // invariant written as a qualifier in the declaration sets the same bit as the separate list,
    // so later code need not know which form was used.
    EXPECT_EQ(field("c", CMPBEP_ESSL_LAYOUT_INVARIANT), 1u);
}

TEST_F(essl_decl, function_headers)
{
    parse("void f(float, int);\nvoid g(float, int x, int);\nvoid h(void);\nfloat f(vec2 v[2]);");
    EXPECT_EQ(log_text(), "");
    // Nameless parameters get $$ and a number that counts only the nameless ones, so x does not
    // use one up. A dollar sign cannot occur in a shader identifier, so these names never meet one
    // from the source.
    EXPECT_EQ(member_names(static_cast<cmpbep_essl_member *>(sym("g")->parameters)), "$$0,x,$$1");
    EXPECT_EQ(static_cast<cmpbep_essl_member *>(sym("g")->parameters)->line, 0u);
    EXPECT_EQ(sym("h")->parameters, nullptr);
    /* The second f is linked to the first. */
    const cmpbep_essl_symbol *f = sym("f");
    EXPECT_EQ(member_names(static_cast<cmpbep_essl_member *>(f->parameters)), "v");
    // Looking up f gives the newest declaration, here f(vec2[2]), and link leads to the older
    // f(float, int). Code that has to consider every overload must follow that chain.
    ASSERT_TRUE(f->link);
    EXPECT_EQ(member_names(static_cast<cmpbep_essl_member *>(f->link->parameters)), "$$0,$$1");
    ASSERT_EQ(children(), 4u);
    // These are prototypes without bodies, yet the node kind is the one for a definition. The
    // children count shows that each header makes a node of its own, overloads included.
    EXPECT_EQ(cmpbep_essl_node_kind(child(3)), CMPBEP_ESSL_NODE_FUNCTION_DEFINITION);
    EXPECT_EQ(child(3)->op.ptr, f);

    parse("int f;\nvoid f();");
    EXPECT_EQ(log_text(), "0:2: S0024: Symbol 'f' redeclared as a function\n");
    EXPECT_EQ(cmpbep_essl_symbol_kind(sym("f")), CMPBEP_ESSL_SYMBOL_FUNCTION); /* declared all the same */

    /* A definition's header ends before its body. */
    parse("void main() { }\nfloat after;");
    EXPECT_EQ(log_text(), "");
    EXPECT_TRUE(sym("after"));
}

TEST_F(essl_decl, reports_that_go_on)
{
    /* Value, version and name reports leave the declarations standing. */
    parse("#version 300 es\nlayout(location = 65535) out vec4 a;\nlayout(binding = 1) uniform sampler2D b;\n"
          "layout(nothing) uniform B { float c; };\nstruct gl_S { float d; };\nout vec4 e;");
    EXPECT_EQ(log_text(), "0:2: S0059: Value for 'location' qualifier should be smaller than 65535.\n"
                          "0:3: S0059: 'binding' qualifier is not allowed in language version 300 es\n"
                          "0:4: S0059: Expected layout qualifier identifier, got 'nothing'\n"
                          "0:5: L0006: Illegal identifier name 'gl_S'\n");
    // c is found as a global because B has no instance name, so the block with the unknown layout
    // name was declared with its members as well.
    EXPECT_TRUE(sym("a") && sym("b") && sym("c") && sym("gl_S") && sym("e"));
}

/* The tables the layout parser is driven by: every name it knows is
 * accepted somewhere, and the shared format names set both formats. */
TEST_F(essl_decl, layout_name_tables)
{
    static const char *const formats[] = {"r32f", "rgba8", "rgba8i", "rgba8ui", "r32ui"};
    for (const char *f : formats) {
        // Only the inside of a layout list is given, for example `r32f)`, because the function
        // under test is called directly and starts after the opening parenthesis. start() is used
        // in place of parse(), as this text is no declaration.
        start(std::string("#version 310 es\n") + f + ")", FRAG);
        cmpbep_essl_layout layout;
        cmpbep_essl_layout_init(&layout);
        uint32_t mask = 0;
        EXPECT_EQ(cmpbep_essl_parse_layout_qualifiers(parser, &layout, &mask), 1);
        // The whole mask is compared, so the format name must set this bit and no other.
        EXPECT_EQ(mask, CMPBEP_ESSL_LQ_SHARED_FORMAT) << f;
        EXPECT_NE(cmpbep_essl_layout_get(&layout, CMPBEP_ESSL_LAYOUT_IMAGE_FORMAT), 0u) << f;
        // The list ends in front of the closing parenthesis and leaves it unread, so the caller
        // has to consume it.
        EXPECT_EQ(cmpbep_essl_parser_peek(parser, nullptr), CMPBEP_ESSL_TOK_RPAREN);
    }
    parse("#version 320 es\nlayout(blend_support_multiply, blend_support_hsl_luminosity) out;");
    EXPECT_EQ(log_text(), "");
    // One bit per blend equation, combined by OR: 0x4001 is bits 0 and 14, one for each of the two
    // names.
    EXPECT_EQ(ctx->layout.blend_support, 0x4001u);
    parse("#version 310 es\nlayout(blend_support_all_equations) out;");
    EXPECT_EQ(log_text(), "0:2: S0059: Expected layout qualifier identifier, got 'blend_support_all_equations'\n");
}

/* ---- Whole shaders --------------------------------------------------------------------- */

/* Declarations where only the statement parser takes them: in function
 * bodies and in conditions, through the parse phase of a whole shader. */
class essl_decl_body : public essl_front_test {
protected:
    cmpbep_essl_node *root = nullptr;

    void parse(const std::string &source, uint32_t stage_kind = FRAG)
    {
        ASSERT_TRUE(make(stage_kind, {source}));
        cmpbep_essl_program *program;
        // Stops after the parse phase, so these tests read the tree through root and main's
        // symbol. The program pointer is only there because the call needs somewhere to put its
        // result.
        cmpbep_essl_run_phases(ctx, CMPBEP_ESSL_PHASE_PARSE, &program);
        root = ctx->root;
    }
    /* The statements of main's body. */
    cmpbep_essl_node *body()
    {
        cmpbep_essl_symbol *main_fn = global("main");
        // Null when main was never declared, so callers assert on body() before they look at its
        // statements.
        return main_fn ? static_cast<cmpbep_essl_node *>(main_fn->body) : nullptr;
    }
};

TEST_F(essl_decl_body, rules_inside_functions)
{
    // Each of these declarations is legal at global scope or in another form there, and the
    // reports come from their being inside a function. The struct row is the counterpart: a local
    // struct and a variable of it are accepted and can be used at once.
    static const decl_case cases[] = {
        {FRAG, "void main() { uniform float u; }", "0:1: S0046: Uniform variable declared inside a function\n"},
        {FRAG, "#version 300 es\nvoid main() { in vec4 v; }", "0:2: S0045: Input variable declared inside a function\n"},
        {FRAG, "#version 300 es\nvoid main() { out vec4 v; }", "0:2: S0047: Output variable declared inside a function\n"},
        {VERT, "void main() { invariant gl_Position; }", "0:1: S0035: All uses of invariant must be at global scope\n"},
        {FRAG, "void main() { void f(); }", "0:1: L0001: Function 'f' declared or defined inside function\n"},
        {FRAG, "#extension GL_QXR_shader_framebuffer_fetch : enable\nvoid main() { mediump vec4 gl_LastFragColorQXR; }",
         "0:2: S0024: Symbol 'gl_LastFragColorQXR' redeclared outside of the global scope\n"},
        {FRAG, "precision mediump float;\nvoid main() { struct S { float a; }; S s; s.a = 1.0; }", ""},
        /* The block is still read (this message has no line end). */
        {FRAG, "#version 310 es\nprecision mediump float;\nvoid main() { uniform B { float x; }; x = 1.0; }",
         "0:3: L0001: Error declaring interface block 'B', interface blocks can be declared only at global scope"},
    };
    // This fixture has its own loop because its parse() runs the real parse phase, and run_cases
    // belongs to the other class.
    for (const decl_case &c : cases) {
        parse(c.source, c.stage);
        EXPECT_EQ(log_text(), c.log) << c.source;
    }
}

TEST_F(essl_decl_body, a_failed_local_declaration_is_skipped_and_parsing_goes_on)
{
    parse("#version 300 es\nprecision mediump float;\nvoid main() {\n int a = 1, 3;\n int b;\n lowp bool c;\n"
          " int d;\n}\nfloat after;");
    EXPECT_EQ(log_text(), "0:4: L0001: Expected token 'identifier', found 'signed integer literal'\n"
                          "0:6: S0028: Boolean variable can't have a precision qualifier\n");
    EXPECT_TRUE(global("after"));
    ASSERT_TRUE(body());
    std::string names;
    for (uint32_t i = 0; i < body()->child_count; ++i) {
        const cmpbep_essl_node *n = body()->children[i];
        // Other statement kinds carry something else in op, so the kind is tested before op.ptr is
        // read as a symbol.
        if (cmpbep_essl_node_kind(n) == CMPBEP_ESSL_NODE_DECLARATION) {
            const cmpbep_essl_symbol *s = static_cast<const cmpbep_essl_symbol *>(n->op.ptr);
            names += std::string(s->name, (size_t)s->name_length) + " ";
        }
    }
    // a was entered before the stray 3 failed its declaration, so it stays. c is missing because
    // its qualifier was refused with the type, and d shows that parsing picked up again at the
    // next statement.
    EXPECT_EQ(names, "a b d ");
}

TEST_F(essl_decl_body, conditions_declare_or_test)
{
    parse("#version 300 es\nprecision mediump float;\nuniform float x;\n"
          "void main() { while (bool b = x > 0.0) { } if (x > 1.0) { } }");
    EXPECT_EQ(log_text(), "");
    ASSERT_TRUE(body() && body()->child_count == 2);
    const cmpbep_essl_node *loop = body()->children[0], *test = body()->children[1];
    ASSERT_EQ(cmpbep_essl_node_kind(loop), CMPBEP_ESSL_NODE_WHILE);
    // Child 0 of a while or an if is its condition. It is a declaration node when the condition
    // declares a variable and a plain expression node otherwise, so code that walks conditions has
    // to handle both.
    const cmpbep_essl_node *condition = cmpbep_essl_node_child(loop, 0);
    ASSERT_EQ(cmpbep_essl_node_kind(condition), CMPBEP_ESSL_NODE_DECLARATION);
    const cmpbep_essl_symbol *b = static_cast<const cmpbep_essl_symbol *>(condition->op.ptr);
    EXPECT_EQ(std::string(b->name, (size_t)b->name_length), "b");
    EXPECT_NE(cmpbep_essl_node_child(condition, 0), nullptr); /* the initialiser */
    EXPECT_NE(cmpbep_essl_node_kind(cmpbep_essl_node_child(test, 0)), CMPBEP_ESSL_NODE_DECLARATION);

    parse("#version 300 es\nprecision mediump float;\nuniform float x;\n"
          "void main() { bool b; while (bool b = x > 0.0) { } }");
    // b is declared in main and again in the condition without a report, so the condition has a
    // scope of its own and its variable may hide the outer one.
    EXPECT_EQ(log_text(), "");
    parse("#version 300 es\nprecision mediump float;\nuniform float x;\nvoid main() { if (bool b) { } }");
    // A variable declared in a condition must have an initialiser, since its value is what gets
    // tested.
    EXPECT_EQ(log_text(), "0:4: L0001: Expected token '=', found ')'\n");
}

/* Memory failing at every step of a parse full of declarations: no crash,
 * and a compile that could not finish says so. */
TEST_F(essl_decl_body, out_of_memory_at_every_step_of_the_declarations)
{
    // The two sources pack in many kinds of declaration, so that failing allocations land in
    // layouts, blocks, structs, arrays, counters, parameter lists and the gl_PerVertex
    // redeclarations. A new kind of declaration that allocates belongs in here too.
    static const struct {
        uint32_t stage;
        const char *source;
    } shaders[] = {
        {FRAG, "#version 310 es\nprecision highp float;\nlayout(std140, row_major) uniform;\n"
               "layout(binding = 2, offset = 4) uniform atomic_uint;\nlayout(binding = 2) uniform atomic_uint a, b;\n"
               "layout(location = 0) out vec4 color;\nlayout(r32f) uniform highp image2D img;\n"
               "uniform Block { mat4 m; vec4 v[2]; } blk;\nbuffer Data { float head; float tail[]; };\n"
               "struct T { int i; };\nstruct S { float x; T t[2]; } s;\ninvariant color;\n"
               "float f(float, int y, float[3]);\n"
               "void main() { struct L { S s; } l; while (bool c = head > 0.0) { } color = vec4(s.x); }\n"},
        {GEOM, "#version 320 es\nlayout(triangles, invocations = 2) in;\nlayout(line_strip, max_vertices = 4) out;\n"
               "in gl_PerVertex { vec4 gl_Position; } gl_in[];\nout gl_PerVertex { vec4 gl_Position; };\n"
               "void main() { gl_Position = gl_in[0].gl_Position; EmitVertex(); }\n"},
    };
    for (const auto &shader : shaders)
        EXPECT_TRUE(compile_failing_at_every_step(shader.stage, {shader.source}, 600,
                                                  [&](cmpbep_essl_program *p, int completed) {
                                                      // An unfinished compile must hand back no program,
                                                      // so that a half-built one cannot be used. For a
                                                      // finished compile nothing is asked here.
                                                      if (!completed) {
                                                          EXPECT_EQ(p, nullptr);
                                                      }
                                                  }))
            << shader.source;
}

TEST_F(essl_decl, redeclarable_builtins)
{
    static const char *const fetch = "#version 300 es\n#extension GL_QXR_shader_framebuffer_fetch : enable\n";
    static const char *const io = "#version 310 es\n#extension GL_OES_shader_io_blocks : enable\n";
    static const decl_case cases[] = {
        {FRAG, "highp vec4 gl_LastFragColorQXR;", ""},
        {FRAG, "highp vec3 gl_LastFragColorQXR;", "0:3: S0022: Symbol 'gl_LastFragColorQXR' redeclared\n"},
    };
    for (const decl_case &c : cases) {
        parse(std::string(fetch) + c.source, c.stage);
        EXPECT_EQ(log_text(), c.log) << c.source;
    }
    parse(std::string(fetch) + "highp vec4 gl_LastFragColorQXR;");
    EXPECT_EQ(field("gl_LastFragColorQXR", CMPBEP_ESSL_LAYOUT_PRECISION), 3u); /* takes the new precision */
    ASSERT_EQ(children(), 1u);
    // The node refers to the built-in's own symbol, so this redeclaration changes that symbol and
    // shows up in the tree. gl_FragDepth below behaves differently and leaves no node.
    EXPECT_EQ(child(0)->op.ptr, sym("gl_LastFragColorQXR"));

    parse(std::string(io) + "out highp float gl_FragDepth;\nout highp float gl_FragDepth;");
    EXPECT_EQ(log_text(), "0:4: S0022: Symbol 'gl_FragDepth' redeclared more than once\n");
    EXPECT_EQ(sym("gl_FragDepth")->kind_bits & CMPBEP_ESSL_SYMBOL_REDECLARED, CMPBEP_ESSL_SYMBOL_REDECLARED);
    EXPECT_EQ(children(), 0u); /* the redeclaration makes no node */
    parse("#version 310 es\nout highp float gl_FragDepth;");
    EXPECT_EQ(log_text(), "0:2: L0006: Illegal identifier name 'gl_FragDepth'\n"
                          "0:2: S0022: Symbol 'gl_FragDepth' redeclared\n");
}
