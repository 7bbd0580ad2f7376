/* Declaration checks on whole shaders: the storage-qualifier rules as a
 * table of (version, stage, declarations) and the message they give; the
 * atomic-counter offsets, bindings at their limits, block members and
 * pixel local storage, interpolation and outputs; the whole-program rules
 * (per-vertex array sizes, undefined functions, component limits at the
 * boundary); interface locations; the uniform split by opaque class. */
#include <string>

#include "cmpbe/essl/src/zuno_cmpbe_essl_check.h"
#include "essl_test_util.h"

// Fixture for the tests below. It adds two ways into the front end: shader() builds a source whose
// line numbers are predictable, and compile() runs the full compile for the tests that need the
// resulting program. The other tests go through check() and then read its outcome from checked,
// log_text(), global() and ctx.
class essl_decl_rules : public essl_front_test {
protected:
    /* The shader of a version, extensions and declarations before an
     * empty main. */
    static std::string shader(const char *version, const std::string &declarations, const char *extensions = "")
    {
        return std::string("#version ") + version + "\n" + extensions + "precision highp float;\n" + declarations +
               "\nvoid main() {}\n";
    }
    // Returns the program of a single source, or null when make() fails, so callers assert on the
    // pointer before they walk its symbol lists.
    const cmpbep_essl_program *compile(const std::string &source, uint32_t stage_kind)
    {
        if (!make(stage_kind, {source}))
            return nullptr;
        return cmpbep_essl_compile(ctx);
    }
};

struct decl_case {
    const char *version;
    uint32_t stage;
    const char *declarations;
    // Compared as a whole, including the final newline, so a second unexpected message fails the
    // row just as a wrong one does.
    const char *message; /* the whole log; "" when accepted */
};

/* Declarations start on line 3 of the shader. */
static const decl_case decl_cases[] = {
    /* Initialisers by storage. */
    {"300 es", FRAG, "uniform float u = 1.0;", "0:3: S0052: Uniform or storage buffer variable 'u' with initializer\n"},
    {"100", VERT, "attribute vec4 a = vec4(1.0);", "0:3: S0050: Attribute variable 'a' with initializer\n"},
    {"100", VERT, "varying vec4 v = vec4(1.0);", "0:3: S0051: Varying variable 'v' with initializer\n"},
    {"300 es", FRAG, "in vec4 v = vec4(1.0);", "0:3: S0050: Input variable 'v' with initializer\n"},
    {"300 es", FRAG, "out vec4 o = vec4(1.0);", "0:3: S0051: Output variable 'o' with initializer\n"},
    {"300 es", FRAG, "const float c;", "0:3: S0031: const variable 'c' does not have an initializer\n"},
    {"300 es", FRAG, "uniform float u; const float c = u;",
     "0:3: S0013: Initializer for const variable 'c' must be a constant expression.\n"},
    {"300 es", FRAG, "const float c = (1.0, 2.0);",
     "0:3: S0013: Initializer for const variable 'c' must be a constant expression.\n"},
    {"100", FRAG, "const float c = (1.0, 2.0);", ""},
    {"300 es", FRAG, "uniform float u; float g = u;", "0:3: S0012: Global variable initializer must be a constant expression\n"},
    {"300 es", FRAG, "const float c = 2.0; float g = c * 3.0 + sin(c);", ""},
    {"300 es", FRAG, "float g = 1;", "0:3: S0001: Type mismatch, cannot convert from 'int' to 'float'\n"},
    /* Types by storage. */
    {"100", VERT, "attribute int a;", "0:3: S0049: Illegal type for attribute variable 'a'\n"},
    {"100", VERT, "attribute vec4 a[2];", "0:3: S0049: Illegal type for attribute variable 'a'\n"},
    {"100", FRAG, "attribute vec4 a;", "0:3: S0044: Attribute qualifier only allowed in vertex shaders\n"},
    {"100", VERT, "varying bool v;", "0:3: S0048: Illegal type for varying variable 'v'\n"},
    {"300 es", FRAG, "in bool b;", "0:3: S0048: Illegal type for input variable 'b'\n"},
    {"300 es", VERT, "in vec4 a[2];", "0:3: S0049: Illegal type for input variable 'a'\n"},
    {"300 es", FRAG, "out mat2 o;", "0:3: S0058: Illegal type for fragment output variable 'o'\n"},
    {"300 es", VERT, "out bool o;", "0:3: S0048: Illegal type for vertex output variable 'o'\n"},
    {"300 es", FRAG, "void v;", "0:3: L0001: Cannot declare a variable of type void\n"},
    {"300 es", FRAG, "sampler2D s;", "0:3: P0001: Sampler variable 's' declared without uniform qualifier\n"},
    {"310 es", FRAG, "struct S { float f; }; in S s; in int i;",
     "0:3: S0056: Integer fragment input variable 'i' must be qualified with 'flat' qualifier.\n"},
    /* Interpolation. */
    {"300 es", FRAG, "flat in int i; in float f;", ""},
    {"300 es", FRAG, "smooth in int i[4];",
     "0:3: S0056: Integer fragment input variable 'i' must be qualified with 'flat' qualifier.\n"},
    {"300 es", FRAG, "flat out vec4 o;",
     "0:3: L0001: Interpolation qualifiers can't be used for fragment shader output variable 'o'.\n"},
    {"300 es", FRAG, "centroid out vec4 o;",
     "0:3: L0001: 'centroid out' qualifier can't be used in fragment shaders (variable 'o').\n"},
    {"300 es", VERT, "flat in vec4 a;",
     "0:3: L0001: Interpolation qualifiers can't be used for vertex shader input variable 'a'\n"},
    {"300 es", VERT, "centroid in vec4 a;",
     "0:3: L0001: 'centroid in' qualifier can't be used in vertex shaders (variable a)\n"},
    {"300 es", FRAG, "flat uniform vec4 u;",
     "0:3: L0001: Interpolation qualifiers can be used only for fragment inputs or vertex outputs, found for 'u'\n"},
    {"300 es", FRAG, "struct S { int i; float f; }; in S s;",
     "0:3: L0001: Integer member 'i' of struct variable 's' must be qualified with 'flat' qualifier\n"},
    {"300 es", FRAG, "struct S { int i; float f; }; flat in S s;", ""},
    {"300 es", FRAG, "layout(location = 1) in vec4 v;",
     "0:3: S0060: Qualifier 'location' is not allowed on fragment input variable 'v'.\n"},
    {"310 es", FRAG, "layout(location = 1) in vec4 v;", ""},
    {"300 es", VERT, "layout(location = 1) out vec4 v;",
     "0:3: S0060: Qualifier 'location' is not allowed on vertex output variable 'v'.\n"},
    {"310 es", VERT, "layout(location = 1) out vec4 v;", ""},
    /* Bindings at their limits. */
    {"310 es", FRAG, "layout(binding = 71) uniform B { vec4 x; } b;", ""},
    {"310 es", FRAG, "layout(binding = 72) uniform B { vec4 x; } b;",
     "0:3: S0059: Binding point for variable 'b' (binding = 72) exceeds the number of uniform buffer bindings "
     "(maximum allowed is 71).\n"},
    {"310 es", FRAG, "layout(binding = 69) uniform B { vec4 x; } b[3];", ""},
    {"310 es", FRAG, "layout(binding = 70) uniform B { vec4 x; } b[3];",
     "0:3: S0059: Binding point for variable 'b' (binding = 70) exceeds the number of uniform buffer bindings "
     "(maximum allowed is 71).\n"},
    {"310 es", FRAG, "layout(binding = 69) buffer B { vec4 x; } b;", ""},
    {"310 es", FRAG, "layout(binding = 70) buffer B { vec4 x; } b;",
     "0:3: S0059: Binding point for variable 'b' (binding = 70) exceeds the number of storage buffer bindings "
     "(maximum allowed is 69).\n"},
    {"310 es", FRAG, "layout(binding = 95) uniform sampler2D s;", ""},
    {"310 es", FRAG, "layout(binding = 94) uniform sampler2D s[3];",
     "0:3: S0059: Binding point for variable 's' (binding = 94) exceeds the number of texture image units (maximum "
     "allowed is 95).\n"},
    {"310 es", FRAG, "layout(binding = 8, rgba8) uniform highp readonly image2D i;",
     "0:3: S0059: Binding point for variable 'i' (binding = 8) exceeds the number of image units (maximum allowed is "
     "7).\n"},
    {"310 es", FRAG, "layout(binding = 1) uniform vec4 u;",
     "0:3: L0001: 'binding' qualifier can be used only for interface blocks, samplers, atomic_uint and image "
     "variables, found for 'u'\n"},
    /* Atomic counters. */
    {"310 es", FRAG, "layout(binding = 0, offset = 4) uniform atomic_uint a; layout(binding = 0, offset = 4) uniform atomic_uint b;",
     "0:3: S0060: 'offset' qualifier (4) has to be unique for a given binding (0), found in variable 'b'\n"},
    {"310 es", FRAG, "layout(binding = 0, offset = 0) uniform atomic_uint a[9];",
     "0:3: S0060: 'offset' qualifier has to be less than the maximum allowed buffer size (32) for a given binding "
     "(0), found in variable 'a'\n"},
    {"310 es", FRAG, "layout(binding = 0, offset = 0) uniform atomic_uint a[8];", ""},
    {"310 es", FRAG, "layout(binding = 0, offset = 2) uniform atomic_uint a;",
     "0:3: S0060: 'offset' qualifier (2) has to be a multiple of 4, found in variable 'a'\n"},
    /* Shared variables and memory qualifiers. */
    {"310 es", FRAG, "shared float s;", "0:3: L0001: Shared variables can be used only in compute shaders ('s').\n"},
    {"310 es", COMP, "layout(local_size_x = 1) in; shared float s = 1.0;",
     "0:3: L0001: Shared variable s can't have initializer.\n"},
    {"310 es", FRAG, "coherent uniform vec4 u;",
     "0:3: L0001: Memory access qualifiers are allowed only for image variables and buffer variables.\n"},
    /* Invariance. */
    {"300 es", FRAG, "invariant in vec4 v;", "0:3: S0034: Variables of this kind cannot be declared invariant\n"},
    {"300 es", VERT, "invariant out vec4 v;", ""},
    /* Block members. */
    {"300 es", FRAG, "uniform B { sampler2D s; } b;",
     "0:3: L0001: Sampler type 'sampler2D' is used inside interface block 'B'\n"},
    {"320 es", FRAG, "in B { int i; } b;",
     "0:3: S0056: Integer fragment input variable 'i' inside interface block 'B' must be qualified with 'flat' "
     "qualifier.\n"},
    /* A flat structure member makes every integer inside it flat. */
    {"320 es", FRAG, "struct S { int i; vec2 v; }; in B { flat S s; flat int j; } b;", ""},
    {"320 es", FRAG, "struct S { int i; }; in B { S s[2]; } b;",
     "0:3: S0056: Integer fragment input variable 'i' inside interface block 'B' must be qualified with 'flat' "
     "qualifier.\n"},
    {"320 es", FRAG, "out B { vec4 c; } b;", "0:3: L0001: Output blocks are forbidden in fragment shaders, found 'b' \n"},
    {"320 es", VERT, "in B { vec4 c; } b;", "0:3: L0001: Input blocks are forbidden in vertex shaders, found 'b' \n"},
};

// Runs the table above. Its limit rows come in pairs. A block array at binding 69 with three
// elements takes 69, 70 and 71 and is accepted against a maximum of 71; at binding 70 it would
// reach 72 and is refused. The message then gives the declared binding, 70, and not the one past
// the end. In the same way sampler2D s[3] at 94 would reach 96, over the maximum of 95, and is
// reported as 94.
TEST_F(essl_decl_rules, declaration_rules)
{
    // The atomic counter rows count in bytes, four to a counter. From offset 0, a[8] fills exactly
    // the 32 bytes allowed and passes, while a[9] needs 36 and fails. Offset 2 fails for another
    // reason, alignment to 4. Version matters in other pairs: the comma expression is a constant
    // initialiser in 100 but not in 300 es, and a location on a fragment input is refused in 300
    // es but accepted in 310 es.
    for (const decl_case &c : decl_cases) {
        // Names the row in a failure. The checks inside the loop are EXPECTs, so one bad row
        // doesn't hide the rows after it.
        SCOPED_TRACE(std::string(c.version) + ": " + c.declarations);
        check(shader(c.version, c.declarations), c.stage);
        EXPECT_EQ(log_text(), c.message);
        // Ties the result to the log in both directions: an empty message demands 1, a message
        // demands 0. This works because no row expects a warning; a warning leaves text in the log
        // of a shader that still passes, as in the extension test below.
        EXPECT_EQ(checked, *c.message == '\0');
    }
}

/* Every bad declaration is reported, not only the first. */
TEST_F(essl_decl_rules, every_bad_declaration_is_reported)
{
    // One declaration to a line, so the positions 3, 4 and 5 show which declaration each message
    // belongs to. Equality on the full log also fixes the order and rules out follow-on errors
    // from a declaration that was already refused. No stage is passed; the expected text "fragment
    // output variable" shows which one check() then uses.
    check(shader("300 es", "uniform float u = 1.0;\nout mat2 o;\nsampler2D s;"));
    EXPECT_EQ(log_text(), "0:3: S0052: Uniform or storage buffer variable 'u' with initializer\n"
                          "0:4: S0058: Illegal type for fragment output variable 'o'\n"
                          "0:5: P0001: Sampler variable 's' declared without uniform qualifier\n");
}

/* A variable of a type an extension brings is a use of the extension. */
TEST_F(essl_decl_rules, extension_types_note_their_use_under_warn)
{
    check(shader("310 es", "uniform highp sampler2DMSArray s;",
                 "#extension GL_OES_texture_storage_multisample_2d_array : warn\n"));
    // With warn the shader is still accepted, so success can't be read from an empty log here.
    EXPECT_EQ(checked, 1) << log_text();
    // Searches the log instead of comparing all of it, so the test depends on this one warning and
    // not on whatever else warn may print.
    EXPECT_NE(log_text().find("0:4: Warning: Extension 'GL_OES_texture_storage_multisample_2d_array' used, variable 's' "
                              "with type 'sampler2DMSArray' referred\n"),
              std::string::npos)
        << log_text();
    // The same declaration under enable must leave no text at all, which shows that the warning
    // comes from the warn behaviour and not from the type.
    check(shader("310 es", "uniform highp sampler2DMSArray s;",
                 "#extension GL_OES_texture_storage_multisample_2d_array : enable\n"));
    EXPECT_EQ(log_text(), "");
}

TEST_F(essl_decl_rules, counters_without_offset_take_the_next_free_one)
{
    check(shader("310 es", "layout(binding = 0) uniform atomic_uint a;\nlayout(binding = 0) uniform atomic_uint b;"
                           "layout(binding = 0) uniform atomic_uint c[6];layout(binding = 0) uniform atomic_uint d;"));
    EXPECT_EQ(log_text(), "0:4: S0060: 'offset' qualifier has to be less than the maximum allowed buffer size (32) "
                          "for a given binding (0), found in variable 'd'\n");
    // The check has failed by now, yet the offsets given before the failing declaration can still
    // be read from the symbols.
    EXPECT_EQ(global("a")->layout.offset, 0);
    EXPECT_EQ(global("b")->layout.offset, 4);
    EXPECT_EQ(global("c")->layout.offset, 8);
}

TEST_F(essl_decl_rules, inputs_without_interpolation_get_the_default)
{
    check(shader("300 es", "in vec4 v;\nflat in ivec2 i;"));
    // An ASSERT, because the lines below read through the pointers that global() returns and mean
    // nothing if the shader was refused.
    ASSERT_EQ(checked, 1) << log_text();
    // The default is written into the symbol's layout: v has no qualifier in the source and still
    // reads back 1, while the explicit flat on i reads back 2. Later code can thus read the field
    // without a special case for an absent qualifier.
    EXPECT_EQ(cmpbep_essl_layout_get(&global("v")->layout, CMPBEP_ESSL_LAYOUT_INTERPOLATION), 1u);
    EXPECT_EQ(cmpbep_essl_layout_get(&global("i")->layout, CMPBEP_ESSL_LAYOUT_INTERPOLATION), 2u);
}

TEST_F(essl_decl_rules, pixel_local_storage_blocks)
{
    static const char *const ext = "#extension GL_EXT_shader_pixel_local_storage : enable\n";
    // Four r32ui members at 4 bytes each make 16 bytes, which is exactly the maximum. The total is
    // kept in the checker state, where the next check reads it.
    check(shader("310 es", "__pixel_localEXT L { layout(r32ui) highp uint a, b, c, d; } l;", ext));
    ASSERT_EQ(checked, 1) << log_text();
    EXPECT_EQ(ctx->checker.local_storage_size, 16u);
    check(shader("310 es", "__pixel_localEXT L { layout(r32ui) highp uint a, b, c, d, e; } l;", ext));
    EXPECT_EQ(log_text(), "0:4: L0001: Local storage block 'L' uses 20 bytes of storage, maximum allowed size is 16 "
                          "bytes.\n");
    // The component type has to agree with the format, not just the component count: rgba8 stands
    // for a vec4 of floats, so uvec4 is refused. The type printed in the message is the one the
    // format wants, and the member is named through its instance, l.a.
    check(shader("310 es", "__pixel_localEXT L { layout(rgba8) highp uvec4 a; } l;", ext));
    EXPECT_EQ(log_text(), "0:4: L0001: The type of the local storage block member 'l.a' doesn't match the type of its "
                          "format 'rgba8' (type: 'vec4').\n");
    // The matching type passes, here in a block without an instance name.
    check(shader("310 es", "__pixel_localEXT L { layout(rgba8) highp vec4 a; };", ext));
    EXPECT_EQ(log_text(), "");
    // The extension is enabled and the block is otherwise valid, so the vertex stage is the sole
    // reason for the refusal.
    check(shader("310 es", "__pixel_localEXT L { layout(rgba8) highp vec4 a; } l;", ext), VERT);
    EXPECT_EQ(log_text(), "0:4: L0001: Local storage blocks can be declared only in fragment shaders (block 'L').\n");
}

/* ---- Whole-program rules ---------------------------------------------------------------------- */

TEST_F(essl_decl_rules, per_vertex_arrays_take_the_stage_size)
{
    // Stops right after the name v, so that each shader can add its own brackets: "[];" to have
    // the size filled in, "[4];" to contradict it. These sources don't use shader(), as their
    // version and directive lines differ.
    static const char *const body = "layout(triangles) in;\nlayout(points, max_vertices = 1) out;\nin vec4 v";
    check(std::string("#version 310 es\n#extension GL_OES_geometry_shader : enable\n") + body + "[];\nvoid main() {}\n",
          GEOM);
    ASSERT_EQ(checked, 1) << log_text();
    // The kind is asserted before count is read, since count is meant as an array size here. The
    // size 3 comes from layout(triangles): three vertices to an input primitive.
    ASSERT_EQ(global("v")->type->kind, CMPBEP_ESSL_KIND_ARRAY);
    EXPECT_EQ(global("v")->type->count, 3u);
    check(std::string("#version 310 es\n#extension GL_OES_geometry_shader : warn\n") + body + "[];\nvoid main() {}\n",
          GEOM);
    EXPECT_NE(log_text().find("0:5: Warning: Extension 'GL_OES_geometry_shader' or 'GL_EXT_geometry_shader' used, "
                              "unsized array declared\n"),
              std::string::npos)
        << log_text();
    check(std::string("#version 320 es\n") + body + "[4];\nvoid main() {}\n", GEOM);
    EXPECT_EQ(log_text(), "0:4: S0001: Explicitly declared array size for 'v' should be equal to 3.\n");

    // In tessellation control the size of a per-vertex output comes from the vertices layout, so
    // o[] becomes o[4].
    check("#version 320 es\nlayout(vertices = 4) out;\nout vec4 o[];\nvoid main() {}\n", TESC);
    ASSERT_EQ(checked, 1) << log_text();
    EXPECT_EQ(global("o")->type->count, 4u);
    // The explicit size 3 disagrees with vertices = 4. The message wording differs from the
    // geometry case, so both are checked.
    check("#version 320 es\nlayout(vertices = 4) out;\nout vec4 o[3];\nvoid main() {}\n", TESC);
    EXPECT_EQ(log_text(), "0:3: S0001: 'vertices' layout declaration 4 has to match explicitly declared array size "
                          "for 'o'.\n");
}

TEST_F(essl_decl_rules, compute_stage_rules)
{
    // The version is refused before any other compute rule shows: this shader has no local size
    // either, but the log holds just the one message.
    check("#version 300 es\nvoid main() {}\n", COMP);
    EXPECT_EQ(log_text(), "0:2: L0001: Compute shaders are supported starting from language version '310 es'.\n");
    static const char *const explicit_access =
        "#version 310 es\n#extension GL_QXR_explicit_attribute_access : enable\nlayout(local_size_x = 1) in;\n";
    // Enabling the extension isn't enough by itself; the input also needs an explicit location.
    check(std::string(explicit_access) + "in vec4 a;\nvoid main() {}\n", COMP);
    EXPECT_EQ(log_text(), "0:4: L0001: User declared in/out variables in compute shaders are only allowed together "
                          "with an explicit location\n");
    check(std::string(explicit_access) + "layout(location = 0) in vec4 a;\nvoid main() { vec4 b = a; }\n", COMP);
    EXPECT_EQ(log_text(), "0:5: L0001: User declared in/out variables in compute shaders only allowed with functions "
                          "'loadExplicitQXR' and 'storeExplicitQXR'\n");
    check("#version 310 es\nlayout(local_size_x = 1) in;\nin vec4 a;\nvoid main() {}\n", COMP);
    EXPECT_EQ(log_text(), "0:3: L0001: User-defined input variables are not allowed in compute shaders, found 'a' \n");
}

TEST_F(essl_decl_rules, called_functions_must_be_defined)
{
    check("#version 300 es\nprecision highp float;\nfloat g(float x);\nfloat h(float x);\n"
          "void main() { float y = g(1.0); y = g(y); }\n");
    EXPECT_EQ(log_text(), "0:5: L0002: Function 'g' not defined\n");
    EXPECT_EQ(checked, 0);
}

TEST_F(essl_decl_rules, block_and_redeclaration_program_rules)
{
    static const struct {
        const char *version;
        uint32_t stage;
        const char *extensions, *declarations, *message;
    } cases[] = {
        {"310 es", FRAG, "", "layout(std430) uniform B { vec4 x; } b;",
         "0:3: S0060: std430 layout is allowed for storage blocks only.\n"},
        {"310 es", FRAG, "", "layout(std430) buffer B { vec4 x; } b;", ""},
        {"310 es", FRAG, "", "uniform B { vec4 x; } b[2][2];",
         "0:3: L0001: It is not allowed to declare array of arrays of interface blocks.\n"},
        {"310 es", FRAG, "#extension GL_EXT_shader_pixel_local_storage : enable\n",
         "__pixel_local_inEXT A { layout(rgba8) vec4 a; } a; __pixel_local_inEXT B { layout(rgba8) vec4 b; } b;",
         "0:4: L0001: It is not allowed to declare more than one local input block.\n"},
        {"310 es", FRAG, "#extension GL_EXT_shader_pixel_local_storage : enable\n",
         "__pixel_local_inEXT A { layout(rgba8) vec4 a; } a; __pixel_local_outEXT B { layout(rgba8) vec4 b; } b;", ""},
        {"300 es", VERT, "", "highp float g(float x);\nmediump float g(float x) { return x; }",
         "0:4: S0023: Function 'g' redeclared with a different precision qualifier on the return type\n"},
        {"300 es", VERT, "", "highp float g(float x);\nhighp float g(float x) { return x; }", ""},
        {"320 es", FRAG, "", "out highp float gl_FragDepth;", ""},
        {"320 es", FRAG, "", "out mediump float gl_FragDepth;",
         "0:1: S0024: Symbol 'gl_FragDepth' redeclared with different precision\n"},
        {"320 es", VERT, "", "out gl_PerVertex { mediump vec4 gl_Position; };",
         "0:3: S0024: Symbol 'gl_Position' redeclared with different precision\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.declarations);
        check(shader(c.version, c.declarations, c.extensions), c.stage);
        EXPECT_EQ(log_text(), c.message);
    }
    /* A uniform block's members count only when the shader names them. */
    check(shader("300 es", "uniform B { vec4 used[4096]; vec4 unused; } b;\nout vec4 o;\nvoid f() { o = b.used[0]; }"));
    EXPECT_EQ(log_text(), "");
    check(shader("300 es", "uniform B { vec4 used[4096]; float more; } b;\nout vec4 o;\n"
                           "void f() { o = b.used[0] * b.more; }"));
    EXPECT_EQ(log_text(), "0:3: L0005: Too many used members in the uniform block 'B'\n");
}

/* The resource limits at their value and one past it, with the message of
 * each version and stage. */
TEST_F(essl_decl_rules, resource_limits_at_the_boundary)
{
    // Forty separate matrices, because version 300 es doesn't allow arrays as vertex inputs. A
    // mat4 is 16 components, so this makes 640, the most that is accepted.
    std::string mat4s;
    for (int i = 0; i < 40; ++i)
        mat4s += "in mat4 m" + std::to_string(i) + ";";
    check(shader("300 es", mat4s), VERT);
    EXPECT_EQ(log_text(), "");
    check(shader("300 es", mat4s + "\nin float x;"), VERT);
    EXPECT_EQ(log_text(), "0:4: L0003: Too many vertex input variables\n");
    // The same 640 components written as attributes, to check that version 100 has its own message
    // and code for the same limit.
    std::string attributes;
    for (int i = 0; i < 40; ++i)
        attributes += "attribute mat4 m" + std::to_string(i) + ";";
    check(shader("100", attributes + "\nattribute float x;"), VERT);
    EXPECT_EQ(log_text(), "0:4: L0004: Too many attributes\n");

    // 150 vec4 are 600 components, the limit shared by vertex outputs, fragment inputs and
    // varyings in the shaders below. Each is pushed over by one float on the next line, and the
    // wording follows the version and the stage.
    check(shader("300 es", "out vec4 v[150];"), VERT);
    EXPECT_EQ(checked, 1) << log_text();
    check(shader("300 es", "out vec4 v[150];\nout float f;"), VERT);
    EXPECT_EQ(log_text(), "0:4: L0004: Too many vertex output variables\n");
    check(shader("300 es", "in vec4 v[150];\nin float f;"), FRAG);
    EXPECT_EQ(log_text(), "0:4: L0004: Too many fragment input variables\n");
    check(shader("100", "varying vec4 v[150];\nvarying float f;"), FRAG);
    EXPECT_EQ(log_text(), "0:4: L0006: Too many varyings\n");

    // 10240 vec4 fill the uniform limit of 40960 components on their own. The samplers must not
    // count towards it, or this shader would be refused.
    check(shader("300 es", "uniform vec4 u[10240]; uniform sampler2D s[4];"));
    EXPECT_EQ(log_text(), "");
    /* Reported at the declaration that goes past the limit. */
    check(shader("300 es", "uniform vec4 u[10240];\nuniform float f;\nuniform float g;"));
    EXPECT_EQ(log_text(), "0:4: L0005: Too many uniforms\n");
    /* A size whose component count wraps 32 bits is still too many. */
    check(shader("300 es", "uniform vec4 u[1073741824];"));
    EXPECT_EQ(log_text(), "0:3: L0005: Too many uniforms\n");
}

/* ---- Interface locations ---------------------------------------------------------------------------- */

TEST_F(essl_decl_rules, fragment_output_locations)
{
    static const char *const rt = "#extension GL_QXR_increased_rt : enable\n";
    // An output array takes one location per element. From location 2, a[2] covers 2 and 3 and
    // fits, while a[3] covers 2 to 4. Without the extension that fails, and the message names 4,
    // the last location reached, not the 2 in the source. With it, a[3] fits, but b at 3 falls
    // inside its range. As soon as there are two outputs, one with a location doesn't excuse the
    // other from having one.
    static const struct {
        const char *extensions, *declarations, *message;
    } cases[] = {
        {"", "out vec4 a; out vec4 b;",
         "0:3: S0060: Multiple output variables defined. Location must be specified for all outputs.\n"},
        {"", "layout(location = 0) out vec4 a; out vec4 b;",
         "0:3: S0060: Multiple output variables defined. Location must be specified for all outputs.\n"},
        {"", "layout(location = 4) out vec4 c;",
         "0:3: S0059: Invalid layout qualifier ('location = 4', maximum allowed value is 3) for variable 'c'\n"},
        {rt, "layout(location = 4) out vec4 c;", ""},
        {rt, "layout(location = 8) out vec4 c;",
         "0:4: S0059: Invalid layout qualifier ('location = 8', maximum allowed value is 7) for variable 'c'\n"},
        {"", "layout(location = 2) out vec4 a[2]; layout(location = 0) out vec4 b;", ""},
        {rt, "layout(location = 2) out vec4 a[3]; layout(location = 3) out vec4 b;",
         "0:4: S0059: Invalid layout qualifier ('location = 3') for variable 'b'. Same location value was used "
         "earlier\n"},
        {"", "layout(location = 2) out vec4 a[3];",
         "0:3: S0059: Invalid layout qualifier ('location = 4', maximum allowed value is 3) for variable 'a'\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.extensions) + c.declarations);
        check(std::string("#version 310 es\n") + c.extensions + "precision highp float;\n" + c.declarations +
              "\nvoid main() {}\n");
        EXPECT_EQ(log_text(), c.message);
    }
    // A lone output may leave its location out, and it is then set to 0 in the symbol.
    check(shader("300 es", "out vec4 c;"));
    ASSERT_EQ(checked, 1) << log_text();
    EXPECT_EQ(global("c")->layout.location, 0u);
}

TEST_F(essl_decl_rules, yuv_and_local_storage_outputs)
{
    static const char *const yuv = "#extension GL_EXT_YUV_target : enable\n";
    check(shader("300 es", "layout(yuv) out vec4 c;", yuv));
    ASSERT_EQ(checked, 1) << log_text();
    // The qualifier is recorded for the shader as a whole in ctx->layout, not just on the output
    // that carries it.
    EXPECT_EQ(ctx->layout.yuv_output, 1u);
    // c has no location, which with two outputs is normally an error of its own. The log is
    // expected to hold the yuv message alone.
    check(shader("300 es", "layout(yuv) out vec4 c; layout(location = 1) out vec4 d;", yuv));
    EXPECT_EQ(log_text(), "0:4: S0060: Illegal to declare multiple fragment outputs when using the 'yuv' layout "
                          "qualifier.\n");

    static const char *const pls = "#version 310 es\n#extension GL_EXT_shader_pixel_local_storage : enable\n"
                                   "precision highp float;\n__pixel_localEXT L { layout(rgba8) vec4 a; } l;\n"
                                   "out vec4 o;\n";
    // Both are written, so the shader is refused, with the position of the declaration of o and
    // not of either assignment.
    check(std::string(pls) + "void main() { l.a = vec4(1.0); o = vec4(0.0); }\n");
    EXPECT_EQ(log_text(), "0:5: L0001: It is an error to write to the regular output variable 'o' and the local "
                          "storage block 'l'\n");
    // o is still declared but no longer written, and that is accepted.
    check(std::string(pls) + "void main() { l.a = vec4(1.0); }\n");
    EXPECT_EQ(log_text(), "");
}

TEST_F(essl_decl_rules, block_member_locations)
{
    // The first member settles whether the block uses member locations: after it, either all
    // members have one or none do. A location on the block itself lifts this. From location 2,
    // vec4 a takes 2, mat2 m takes 3 and 4, and c takes 5. A matrix uses one location per column,
    // so in the next row mat2 a covers 2 and 3 and the explicit 3 on c collides. In the last row
    // a[40] covers 1 to 40, which includes 12.
    static const struct {
        const char *version;
        uint32_t stage;
        const char *block, *message;
    } cases[] = {
        {"320 es", VERT, "out B { layout(location = 0) vec4 a; layout(location = 0) vec4 b; } b;",
         "0:3: S0059: Invalid layout qualifier ('location = 0' specified earlier in the block).'\n"},
        {"320 es", FRAG, "in B { layout(location = 15) vec4 a; } b;",
         "0:3: S0059: Invalid layout qualifier ('location = 15', maximum allowed value is 14)'\n"},
        {"320 es", VERT, "out B { layout(location = 0) vec4 a; vec4 b; } b;",
         "0:3: S0060: Location must be specified for all members because the first member has a location "
         "specified.\n"},
        {"320 es", VERT, "out B { vec4 a; layout(location = 1) vec4 b; } b;",
         "0:3: S0060: Location must not be specified for any of the member because the first member does not have a "
         "location specified.\n"},
        {"320 es", VERT, "layout(location = 2) out B { vec4 a; mat2 m; vec4 c; } b;", ""},
        {"320 es", VERT, "layout(location = 2) out B { mat2 a; layout(location = 3) vec4 c; } b;",
         "0:3: S0059: Invalid layout qualifier ('location = 3' specified earlier in the block).'\n"},
        /* A member covering 40 locations overlaps every later member it
         * covers, past the 32nd location too. */
        {"320 es", VERT, "out B { layout(location = 1) vec4 a[40]; layout(location = 12) vec4 c; } b;",
         "0:3: S0059: Invalid layout qualifier ('location = 12' specified earlier in the block).'\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.block);
        check(shader(c.version, c.block), c.stage);
        EXPECT_EQ(log_text(), c.message);
    }
}

/* ---- Uniform split ------------------------------------------------------------------------------------ */

/* The symbols of a program list the shader declared (built-in uniforms
 * left out). */
static std::vector<const cmpbep_essl_symbol *> user_symbols(const cmpbep_essl_program *p, uint32_t list)
{
    std::vector<const cmpbep_essl_symbol *> out;
    // Keeps the order of the list. The length is tested before strncmp, so a name shorter than the
    // prefix is kept without being compared.
    for (const cmpbep_essl_symbol_cell *c = p->lists[list]; c; c = c->next)
        if (c->symbol->name_length < 3 || strncmp(c->symbol->name, "gl_", 3) != 0)
            out.push_back(c->symbol);
    return out;
}

// Flattens the members of a structure into text such as "f#0 g#1 ", so that names, order and
// indices are compared in one step. Each entry ends in a space, the last one too, and the expected
// strings must do the same.
static std::string member_names(const cmpbep_essl_type *type)
{
    // Strips every array level, so S and S[3] give the same text. A null type ends the loop and
    // yields an empty string.
    while (type && type->kind == CMPBEP_ESSL_KIND_ARRAY)
        type = type->element;
    std::string s;
    for (const cmpbep_essl_member *m = type ? type->members : nullptr; m; m = m->next)
        s += std::string(m->name, m->name_length) + "#" + std::to_string(m->index) + " ";
    return s;
}

// Checks how a uniform is divided between the plain and the sampler list. A uniform of one class
// goes into one list; a structure that mixes both is split in two symbols, each with a reduced
// copy of the type, linked from the original through data_part and sampler_part.
TEST_F(essl_decl_rules, uniforms_split_by_opaque_class)
{
    const std::string prefix = "#version 310 es\nprecision highp float;\nout vec4 o;\n";
    const cmpbep_essl_program *p =
        compile(prefix + "uniform float plain;\nuniform sampler2D s;\nvoid main() { o = texture(s, vec2(plain)); }\n",
                FRAG);
    ASSERT_TRUE(p) << log_text();
    auto uniforms = user_symbols(p, CMPBEP_ESSL_LIST_UNIFORMS);
    auto samplers = user_symbols(p, CMPBEP_ESSL_LIST_SAMPLER_UNIFORMS);
    ASSERT_EQ(uniforms.size(), 1u);
    // Nothing needs splitting off from a plain float, so the listed symbol is the declared one
    // itself, not a copy.
    EXPECT_EQ(uniforms[0], global("plain"));
    ASSERT_EQ(samplers.size(), 1u);
    // A sampler is listed through a separate symbol even when it stands alone. The class in
    // extra_a marks it as such a part, the original points to it, and both share the same type
    // object because there is nothing to remove from it.
    EXPECT_EQ(samplers[0]->extra_a, (uint32_t)CMPBEP_ESSL_CLASS_SAMPLER_PART);
    EXPECT_EQ(global("s")->sampler_part, samplers[0]);
    EXPECT_EQ(samplers[0]->type, global("s")->type);

    // The indices are those within the reduced copy. In the second row g is the third member of S,
    // but with t taken out it becomes g#1. sampler_array is the expected array size of the sampler
    // part, 0 when it is no array, so u[3] has to keep its 3 elements after the split.
    static const struct {
        const char *declaration;
        const char *data_members, *sampler_members;
        uint32_t sampler_array;
    } cases[] = {
        {"struct S { float f; sampler2D t; }; uniform S u;", "f#0 ", "t#0 ", 0},
        {"struct S { sampler2D t; float f; vec2 g; }; uniform S u[3];", "f#0 g#1 ", "t#0 ", 3},
        /* A multisample sampler stays with the samplers. */
        {"struct S { float f; highp sampler2DMS t; }; uniform S u;", "f#0 ", "t#0 ", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.declaration);
        p = compile(prefix + c.declaration + "\nvoid main() { o = vec4(0.0); }\n", FRAG);
        ASSERT_TRUE(p) << log_text();
        // Both lists are fetched again after every compile, so that no symbol of the previous
        // shader is compared with this one.
        uniforms = user_symbols(p, CMPBEP_ESSL_LIST_UNIFORMS);
        samplers = user_symbols(p, CMPBEP_ESSL_LIST_SAMPLER_UNIFORMS);
        // The sizes are asserted before element 0 is used. Exactly one symbol in each list also
        // shows that the unsplit u isn't listed next to its parts.
        ASSERT_EQ(uniforms.size(), 1u);
        ASSERT_EQ(samplers.size(), 1u);
        const cmpbep_essl_symbol *u = global("u");
        EXPECT_EQ(u->data_part, uniforms[0]);
        EXPECT_EQ(u->sampler_part, samplers[0]);
        EXPECT_EQ(uniforms[0]->extra_a, (uint32_t)CMPBEP_ESSL_CLASS_UNIFORM);
        EXPECT_EQ(member_names(uniforms[0]->type), c.data_members);
        EXPECT_EQ(member_names(samplers[0]->type), c.sampler_members);
        EXPECT_EQ(samplers[0]->type->kind == CMPBEP_ESSL_KIND_ARRAY ? samplers[0]->type->count : 0, c.sampler_array);
        /* The original struct's data member links to its copy. */
        const cmpbep_essl_type *original = u->type->kind == CMPBEP_ESSL_KIND_ARRAY ? u->type->element : u->type;
        // Looks at the original structure, which keeps all its members. Those that went into the
        // data copy must have a link, and the sampler members must have none. vec2 g is expected
        // to be of the float kind like f, as the vector width is not part of this comparison.
        for (const cmpbep_essl_member *m = original->members; m; m = m->next)
            EXPECT_EQ(m->copy != nullptr, m->type->kind == CMPBEP_ESSL_KIND_FLOAT) << m->name;
    }
}
