/* GLSL ES stages translated to IR: a table of small shaders that must
 * translate and verify, the constructs refused by name, the metadata read
 * back from the module, overloads, wide signatures, deep nesting and out
 * of memory at every allocation. */
#include <gtest/gtest.h>
#include <ucontext.h>

#include <functional>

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
    const std::string tesc = "#version 320 es\nlayout(vertices = 3) out;\n";
    const std::string tese = "#version 320 es\nlayout(triangles) in;\n";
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
        /* atomicMin and atomicMax keep their sense and their signedness
         * (they were swapped: every minimum became a maximum). */
        {"atomic_minimum_and_maximum", CMPBE_API_STAGE_COMPUTE,
         compute("layout(std430, binding = 0) buffer B { highp uint u; highp int s; } b;\n"
                 "void main() { ou = atomicMin(b.u, ou); oi = atomicMax(b.s, oi); }"),
         {"atomic_umin", "atomic_smax"}},
        {"uniforms", CMPBE_API_STAGE_COMPUTE,
         compute("uniform highp vec4 u; uniform highp float arr[4]; void main() { int i = oi; o = u.x + arr[i] + arr[2]; }"),
         {"ld_uniform", "buffer_of", "offset_of"}},
        {"builtins_with_out_parameters", CMPBE_API_STAGE_COMPUTE,
         compute("void main() { highp int e; float m = frexp(o, e); highp uint c; highp uint s = uaddCarry(ou, 3u, c);"
                 " highp uint b; s += usubBorrow(s, c, b); highp uint hi, lo; umulExtended(s, b, hi, lo);"
                 " highp int shi, slo; imulExtended(oi, e, shi, slo); o = m + float(e); ou = s + hi + lo + uint(shi + slo); }"),
         {"ret"}},
        {"pack_and_unpack", CMPBE_API_STAGE_COMPUTE,
         compute("void main() { highp vec2 v = vec2(o, 0.5); ou = packHalf2x16(v) + packSnorm2x16(v) + packUnorm2x16(v)"
                 " + packUnorm4x8(vec4(o)) + packSnorm4x8(vec4(o)); highp vec2 h = unpackHalf2x16(ou);"
                 " highp vec4 n = unpackUnorm4x8(ou) + unpackSnorm4x8(ou); o = h.x + n.y + unpackSnorm2x16(ou).x"
                 " + unpackUnorm2x16(ou).y; }"),
         {"fptrunc", "fpext"}},
        /* A storage buffer's base comes from the buffer table entry of its
         * binding point, which the address pass numbers. */
        {"storage_buffers", CMPBE_API_STAGE_COMPUTE,
         compute("layout(std430, binding = 0) buffer B { float x; uint v[]; } b;\n"
                 "void main() { b.x = b.x + 1.0; b.v[gl_GlobalInvocationID.x] = 2u; }"),
         {"addr_of p32 addrspace(_ssbo) @b", "bitcast <1 x i32>", "ld_uniform p64 addrspace(_global)",
          "load align(4) <1 x f32>", "store align(4)"}},
        {"uniform_blocks", CMPBE_API_STAGE_COMPUTE,
         compute("uniform Camera { mat4 mvp; vec3 eye; bool on; } camera;\nuniform Plain { highp float k; };\n"
                 "void main() { ov = camera.mvp * vec4(camera.eye, k); if (camera.on) o = camera.mvp[1][2]; }"),
         {"ld_uniform", "itob"}},
        {"discard_free_return_paths", CMPBE_API_STAGE_COMPUTE,
         compute("float f(float a) { if (a > 0.0) return 1.0; else return 2.0; }\n"
                 "float g(float a) { return a; o = 3.0; }\n"
                 "void main() { o = f(o) + g(o); }"),
         {"ret"}},
        {"mediump_values", CMPBE_API_STAGE_COMPUTE,
         compute("void main() { mediump float m = 0.1; mediump vec2 v = vec2(m, 0.5); o = v.x + v.y; mediump int k = 3;"
                 " oi = k; }"),
         {"f16", "fpext", "sext"}},
        {"fragment_with_one_output", CMPBE_API_STAGE_FRAGMENT,
         "#version 300 es\nprecision mediump float;\nout vec4 c;\nvoid main() { c = vec4(1.0); }\n",
         {"ktn_atest", "ktn_blend", "@entry_point_output_syms=@c$.$.$.$.$.$.$."}},
        {"tile_buffer_reads", CMPBE_API_STAGE_FRAGMENT,
         "#version 310 es\n#extension GL_QXR_shader_framebuffer_fetch_raw_explicit : enable\nprecision highp float;\n"
         "layout(location = 0) out vec4 c;\nvoid main() { c = tileBufferReadRGBA16QXR(0, 1) + tileBufferReadRGBA32QXR(1, 0)"
         " + vec4(tileBufferReadRG11B10QXR(2, 3), 1.0); }\n",
         {"ktn_ld_tile", "bitcast", "swizzle", "fpext"}},
        {"vertex_with_output_rewrites", CMPBE_API_STAGE_VERTEX, "#version 300 es\nvoid main() { gl_Position = vec4(1.0); }\n",
         {"viewport_transform", "@gl_zuno_XFB_Position"}},
        /* From 3.20 on the two outputs are members of gl_PerVertex: the
         * entry's copy of the block reaches the same rewrites. */
        {"vertex_per_vertex_block", CMPBE_API_STAGE_VERTEX,
         "#version 320 es\nprecision highp float;\nuniform U { float x; vec4 y; };\nout B { vec4 z; };\n"
         "invariant gl_Position;\nvoid main() { z = y; gl_Position = vec4(x); { float x = 2.0; x; } x; }\n",
         {"viewport_transform", "fclamp"}},
        {"vertex_without_output_rewrites", CMPBE_API_STAGE_VERTEX,
         "#version 300 es\n#pragma disable_vertex_shader_output_rewrites\nin vec4 p; out vec4 v;\n"
         "void main() { v = p * 2.0; gl_Position = p; }\n",
         {"fload", "fstore"}},
        /* Tessellation and geometry stages: arrayed inputs, patch values and
         * system values read at their vertex numbers. */
        {"control: inputs through the index buffer, outputs at the patch's vertex", CMPBE_API_STAGE_TESS_CONTROL,
         tesc + "in highp vec4 a[];\nout highp vec4 b[];\n"
                "void main() { b[gl_InvocationID] = a[gl_InvocationID] * float(gl_PatchVerticesIn); }\n",
         {"uload_ei <1 x i32>", "@gl_zuno_IndexBuffer", "@gl_zuno_PatchVerticesInTessCtrl", "fload_ei <4 x f32>",
          "fstore_ei <4 x f32>"}},
        {"control: patch outputs at the patch", CMPBE_API_STAGE_TESS_CONTROL,
         tesc + "patch out highp float p;\nvoid main() { p = float(gl_PrimitiveID); gl_TessLevelOuter[0] = 1.0; }\n",
         {"@__primitive_id_func", "palvane_get_group_id"}},
        {"evaluation: the coordinate in fixed point, patch inputs at the primitive", CMPBE_API_STAGE_TESS_EVALUATION,
         tese + "in highp vec4 c[];\npatch in highp float p;\n"
                "void main() { gl_Position = c[1] * gl_TessCoord.x * p; }\n",
         {"@gl_zuno_TessCoord", "uitofp", "ktn_vertex_id", "@gl_zuno_PatchVerticesInTessEval", "sload_ei"}},
        {"geometry: inputs through the primitive's indices", CMPBE_API_STAGE_GEOMETRY,
         "#version 320 es\nlayout(triangles) in;\nlayout(points, max_vertices = 3) out;\nin highp vec4 v[];\n"
         "out highp vec4 o;\nvoid main() { for (int i = 0; i < 3; ++i) { o = v[i]; gl_PrimitiveID = gl_PrimitiveIDIn;"
         " EmitVertex(); } }\n",
         {"@gl_zuno_IndexBufferInGeometry", "index <1 x i32>", "@__primitive_id_func", "sstore_ei <1 x i32>"}},
    };
    for (const shader_case &c : cases) {
        SCOPED_TRACE(c.name);
        const translated t = translate_stage(c.stage, c.source);
        ASSERT_EQ(t.status, 0) << t.log;
        EXPECT_EQ(t.verifier, "") << t.ir;
        for (const char *word : c.holds)
            EXPECT_NE(t.ir.find(word), std::string::npos) << word << "\n" << t.ir;
        /* One primitive-id function however often it is read. */
        const size_t first = t.ir.find("define <1 x i32> @__primitive_id_func");
        if (first != std::string::npos) {
            EXPECT_EQ(t.ir.find("define <1 x i32> @__primitive_id_func", first + 1), std::string::npos);
        }
    }
}

} // namespace

namespace {

/* The lanes stored to the shared variable `name` by the module's
 * functions, as printed constants; empty when the stored value is not a
 * constant. */
std::vector<uint64_t> stored_constant(const std::string &ir, const char *name)
{
    std::vector<uint64_t> lanes;
    cmpbep_shader *shader = kir_load(ir);
    if (!shader)
        return lanes;
    for (cmpbep_function_cell *c = shader->module->functions; c; c = c->next) {
        cmpbep_block_iter it;
        cmpbep_block_iter_begin(c->function, &it);
        while (cmpbep_block *b = cmpbep_block_iter_next(&it)) {
            for (cmpbep_node *n = b->head; n; n = n->next) {
                if (n->op != CMPBE_OP_STORE)
                    continue;
                const cmpbep_node *address = cmpbep_node_get_operand(n, 0);
                const cmpbep_node *value = cmpbep_node_get_operand(n, 1);
                if (!address || address->op != CMPBE_OP_ADDR_OF ||
                    strcmp(static_cast<const cmpbep_symbol *>(address->attrs.symbol)->name, name) != 0)
                    continue;
                lanes.clear();
                if (value && value->op == CMPBE_OP_CONSTANT)
                    for (uint32_t i = 0; i < cmpbep_type_vector_size(value->type); ++i)
                        lanes.push_back(cmpbep_node_const_lane_bits(value, i));
            }
        }
    }
    cmpbep_shader_destroy(shader);
    return lanes;
}

/* The front end folds an expression over constants with the GPU's
 * arithmetic; the same expression over locals, translated and folded by
 * the early segment, must store the same bits. */
TEST(essl_translate, folded_like_the_front_end)
{
    struct expression {
        const char *target; /* o (float), oi (int), ou (uint), ov (vec4) */
        const char *text;
        int folds; /* 0: the IR folder cannot fold it yet (NOT, bool conversions, branches) */
    };
    /* Left out: mediump arithmetic, which the front end folds at 32 bits
     * and the IR computes at 16; division and the transcendental
     * built-ins, which the front end hands to its provisional host
     * evaluator. */
    const expression cases[] = {
        {"o", "a + b", 1}, {"o", "a - b", 1}, {"o", "a * b", 1}, {"o", "-a", 1}, {"o", "a * b + a", 1},
        {"o", "a > b ? a : b", 0}, {"o", "float(i)", 1}, {"o", "float(u)", 1}, {"o", "vec2(a, b).y", 1},
        {"o", "float(p)", 1}, {"o", "float(mi)", 1},
        {"oi", "i + j", 1}, {"oi", "i - j", 1}, {"oi", "i * j", 1}, {"oi", "i << 2", 1}, {"oi", "i >> 1", 1},
        {"oi", "j >> 1", 1}, {"oi", "i & j", 1}, {"oi", "i | j", 1}, {"oi", "i ^ j", 1}, {"oi", "~i", 0},
        {"oi", "-i", 1}, {"oi", "int(b)", 1}, {"oi", "int(a)", 1}, {"oi", "int(i < j)", 1}, {"oi", "int(a < b)", 1},
        {"oi", "int(i == j)", 1}, {"oi", "int(p && q)", 0}, {"oi", "int(p || q)", 0}, {"oi", "int(p ^^ q)", 1},
        {"oi", "int(!p)", 0}, {"oi", "i > j ? i : j", 0}, {"oi", "ivec3(i, j, 1)[1]", 1}, {"oi", "mi + i", 1},
        {"ou", "u + v", 1}, {"ou", "u * v", 1}, {"ou", "u >> 1u", 1}, {"ou", "u << 3u", 1}, {"ou", "uint(a)", 1},
        {"ou", "u - v", 1}, {"ou", "uint(u > v)", 1}, {"ou", "~u", 0},
        {"ov", "vec4(a, b, a * b, 1.0).zyxw", 1}, {"ov", "vec4(a)", 1}, {"ov", "vec4(vec2(a, b), vec2(b))", 1},
        {"ov", "vec4(mat2(a, b, a, b)[1], 1.0, 2.0)", 1}, {"ov", "vec4(mat3(mat2(a))[2], 1.0)", 1},
        {"ov", "vec4(mat2(mat4(a))[1], 0.0, 0.0)", 1}, {"ov", "vec4(ivec4(i, j, 3, 4))", 1},
        {"ov", "vec4(a, b, 0.0, 0.0) + vec4(1.0)", 1},
    };
    const char *declarations =
        "highp float a = 1.5; highp float b = -2.25; highp int i = 7; highp int j = -3; highp uint u = 9u;"
        " highp uint v = 4u; bool p = true; bool q = false; mediump float ma = 0.1; mediump float mb = 3.3;"
        " mediump int mi = 300;";
    for (const expression &e : cases) {
        SCOPED_TRACE(e.text);
        const std::string body = std::string(" ") + e.target + " = " + e.text + "; }";
        const std::string folded = compute(std::string("void main() {") +
                                           std::string(declarations).replace(0, 0, "") + body);
        std::string constants;
        /* Shader A: every declaration const, so the front end folds. */
        std::string decl = declarations;
        for (size_t at = 0; (at = decl.find("; ", at)) != std::string::npos; at += 8)
            decl.replace(at, 2, "; const ");
        const translated a = translate_stage(CMPBE_API_STAGE_COMPUTE,
                                             compute("void main() { const " + decl + body), 3);
        const translated b = translate_stage(CMPBE_API_STAGE_COMPUTE, folded, 3);
        ASSERT_EQ(a.status, 0) << a.log;
        ASSERT_EQ(b.status, 0) << b.log;
        EXPECT_EQ(b.verifier, "");
        if (!e.folds)
            continue;
        const std::vector<uint64_t> want = stored_constant(a.ir, e.target);
        const std::vector<uint64_t> got = stored_constant(b.ir, e.target);
        ASSERT_FALSE(want.empty()) << a.ir;
        EXPECT_EQ(got, want) << b.ir;
    }
}

} // namespace

namespace {

/* With the output rewrites off, the entry copies the whole gl_PerVertex
 * block of a 3.20 vertex shader, member by member, into the output. */
TEST(essl_translate, vertex_outputs_in_the_per_vertex_block_are_copied_out)
{
    const translated t = translate_stage(CMPBE_API_STAGE_VERTEX,
                                         "#version 320 es\n#pragma disable_vertex_shader_output_rewrites\n"
                                         "void main() { gl_Position = vec4(1.0); gl_PointSize = 2.0; }\n");
    ASSERT_EQ(t.status, 0) << t.log;
    EXPECT_EQ(t.verifier, "");
    EXPECT_NE(t.ir.find("gl_PerVertex"), std::string::npos) << t.ir;
}

std::string line_of(const std::string &ir, const std::string &start)
{
    const size_t at = ir.find("\n" + start);
    return at == std::string::npos ? "" : ir.substr(at + 1, ir.find('\n', at + 1) - at - 1);
}

/* loadExplicitQXR and storeExplicitQXR become the attribute access at an
 * explicit vertex of the value's kind: float, unsigned or signed. */
TEST(essl_translate, explicit_attribute_access_takes_the_op_of_its_kind)
{
    const struct {
        const char *type, *load, *store;
    } rows[] = {
        {"vec3", "= fload_ei <3 x f32> %", "= fstore_ei <3 x f32> %"},
        {"uvec2", "= uload_ei <2 x i32> %", "= ustore_ei <2 x i32> %"},
        {"int", "= sload_ei <1 x i32> %", "= sstore_ei <1 x i32> %"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.type);
        const std::string source = std::string("#version 310 es\n#extension GL_QXR_explicit_attribute_access : "
                                               "require\nlayout(local_size_x=1) in;\n") +
                                   "layout(location=0) in highp " + r.type + " v_in;\nlayout(location=0) out highp " +
                                   r.type + " v_out;\nuniform uint n;\n" +
                                   "void main() { storeExplicitQXR(v_out, n + 1u, loadExplicitQXR(v_in, n)); }\n";
        const translated t = translate_stage(CMPBE_API_STAGE_COMPUTE, source);
        ASSERT_EQ(t.status, 0) << t.log;
        EXPECT_EQ(t.verifier, "");
        EXPECT_NE(t.ir.find(r.load), std::string::npos) << t.ir;
        EXPECT_NE(t.ir.find(r.store), std::string::npos) << t.ir;
    }
}

/* The gl_PerVertex block of a 3.20 vertex shader, built in or redeclared,
 * is described as an output block whose members carry their built-in
 * semantics (65 gl_PointSize, 64 gl_Position; the linker finds the
 * position and the point size by them); a member the shader never names
 * is inactive, as is a gl_PointSize it does not write. */
TEST(essl_translate, the_per_vertex_block_is_an_output_block_of_built_ins)
{
    /* Members are placed by output slots. */
    const auto member = [](const char *name, uint32_t slot, uint32_t flags, uint32_t semantics) {
        return std::string("qcf2_tpse(qcf2_name = @") + name + ", qcf2_offset = " + std::to_string(slot) +
               ", qcf2_flags = 0x" + std::to_string(flags) +
               ", qcf2_location = 65535, qcf2_semantics = " + std::to_string(semantics);
    };
    const struct {
        const char *source;
        std::vector<std::string> members;
    } cases[] = {
        {"void main() { gl_Position = vec4(1.0); }",
         {member("gl_PointSize", 0, 0, 65), member("gl_Position", 1, 4, 64)}},
        {"void main() { gl_PointSize = 2.0; gl_Position = vec4(1.0); }",
         {member("gl_PointSize", 0, 4, 65), member("gl_Position", 1, 4, 64)}},
        {"out gl_PerVertex { vec4 gl_Position; };\nvoid main() { gl_Position = vec4(1.0); }",
         {member("gl_Position", 0, 4, 64)}},
    };
    for (const auto &c : cases) {
        const translated t = translate_stage(CMPBE_API_STAGE_VERTEX, std::string("#version 320 es\n") + c.source);
        ASSERT_EQ(t.status, 0) << c.source << "\n" << t.log;
        EXPECT_EQ(t.verifier, "");
        const std::string block = line_of(t.ir, "@gl_PerVertex =");
        EXPECT_NE(block.find("qcf2_kind = qcf2_output_block"), std::string::npos) << block;
        EXPECT_NE(block.find("qcf2_nof_members = " + std::to_string(c.members.size())), std::string::npos) << block;
        for (const std::string &m : c.members)
            EXPECT_NE(block.find(m), std::string::npos) << m << "\n" << block;
    }
}

/* Stage inputs and outputs carry their interpolation and sampling in the
 * container's type record (1 smooth, 2 flat; 8 centre, 16 centroid, 32
 * sample), which the linker compares; a block member's own qualifier
 * overrides the block's; uniforms keep the plain centre record. */
TEST(essl_translate, varyings_record_their_interpolation)
{
    const char *vs = "void main() { v = V(1.0); gl_Position = vec4(1.0); }";
    const char *fs = "out vec4 o;\nvoid main() { o = vec4(X); }";
    const struct {
        uint32_t stage;
        const char *declaration, *main, *symbol, *aux;
    } cases[] = {
        {CMPBE_API_STAGE_VERTEX, nullptr, "varying vec4 v;\nvoid main() { v = vec4(1.0); gl_Position = v; }", "@v =",
         "qcf2_aux_qualifier = 0x8,"},
        {CMPBE_API_STAGE_VERTEX, "#define V vec4\nout vec4 v;", vs, "@v =", "qcf2_aux_qualifier = 0x9,"},
        {CMPBE_API_STAGE_VERTEX, "#define V vec4\nflat out vec4 v;", vs, "@v =", "qcf2_aux_qualifier = 0xa,"},
        {CMPBE_API_STAGE_VERTEX, "#define V mat2\nflat out mat2 v;", vs, "@v =", "qcf2_aux_qualifier = 0xa,"},
        {CMPBE_API_STAGE_VERTEX, "#define V vec4\ncentroid out vec4 v;", vs, "@v =", "qcf2_aux_qualifier = 0x11,"},
        {CMPBE_API_STAGE_VERTEX, "#define V vec4\nsample out vec4 v;", vs, "@v =", "qcf2_aux_qualifier = 0x21,"},
        {CMPBE_API_STAGE_FRAGMENT, "#define X u\nuniform vec4 u;", fs, "@u =", "qcf2_aux_qualifier = 0x8,"},
        {CMPBE_API_STAGE_FRAGMENT, "#define X v\nflat in vec4 v;", fs, "@v =", "qcf2_aux_qualifier = 0xa,"},
        {CMPBE_API_STAGE_FRAGMENT, "#define X b.v\nin Block { flat vec4 v; } b;", fs, "@b =",
         "qcf2_aux_qualifier = 0xa,"},
        {CMPBE_API_STAGE_FRAGMENT, "#define X b.v\nin Block { vec4 v; } b;", fs, "@b =", "qcf2_aux_qualifier = 0x9,"},
    };
    for (const auto &c : cases) {
        /* GLSL ES 1.00 declares no qualifier and records none. */
        const std::string source = c.declaration ? std::string("#version 320 es\nprecision highp float;\n") +
                                                       c.declaration + "\n" + c.main + "\n"
                                                 : std::string(c.main) + "\n";
        const translated t = translate_stage(c.stage, source);
        ASSERT_EQ(t.status, 0) << source << "\n" << t.log;
        const std::string line = line_of(t.ir, c.symbol);
        EXPECT_NE(line.find(c.aux), std::string::npos) << source << "\n" << line;
    }
}

TEST(essl_translate, module_function_and_symbol_metadata)
{
    const translated t = translate_stage(
        CMPBE_API_STAGE_COMPUTE,
        compute("layout(location = 3) uniform highp float located;\nuniform highp float plain;\n"
                "layout(binding = 2) uniform highp sampler2D bound;\n"
                "layout(binding = 3, r32f) uniform highp readonly image2D img;\n"
                "float f(float a) { return a; }\nfloat f(int a) { return float(a); }\nfloat f(vec2 a) { return a.x; }\n"
                "void main() { o = f(located) + f(1) + f(vec2(plain)); }"));
    ASSERT_EQ(t.status, 0) << t.log;
    EXPECT_EQ(t.verifier, "");
    /* Overloads keep the first name; the later ones are numbered. */
    for (const char *name : {"define <1 x f32> @f(", "define <1 x f32> @f$1(", "define <1 x f32> @f$2("})
        EXPECT_NE(t.ir.find(name), std::string::npos) << name << "\n" << t.ir;
    const std::string module = line_of(t.ir, "attribs = ");
    EXPECT_NE(module.find("@entry_point_output_syms=@.$.$.$.$.$.$.$."), std::string::npos) << module;
    EXPECT_NE(module.find("@gles.lang_desc=@VERSION_310_ES"), std::string::npos) << module;
    EXPECT_NE(module.find("@workgroup_size.x=0x4"), std::string::npos) << module;
    /* Zero values are not stored. */
    EXPECT_EQ(module.find("buffer_usage"), std::string::npos) << module;
    EXPECT_EQ(module.find("gles.blend_advanced"), std::string::npos) << module;
    EXPECT_EQ(module.find("coverage_modified"), std::string::npos) << module;
    const std::string located = line_of(t.ir, "@located =");
    EXPECT_NE(located.find("addrspace(_uniform)"), std::string::npos) << located;
    EXPECT_NE(located.find("@gles.location=0x3"), std::string::npos) << located;
    EXPECT_NE(located.find("@gles.is_used=true"), std::string::npos) << located;
    EXPECT_EQ(line_of(t.ir, "@plain =").find("gles.location"), std::string::npos) << t.ir;
    EXPECT_EQ(line_of(t.ir, "@plain =").find("gles.binding"), std::string::npos) << t.ir;
    EXPECT_NE(line_of(t.ir, "@img =").find("@gles.binding=0x3"), std::string::npos) << t.ir;
    EXPECT_NE(line_of(t.ir, "@bound =").find("@gles.binding=0x2"), std::string::npos) << t.ir;
    /* Globals of basic types carry the container's type record, which the
     * container's symbol tables describe them by; opaque ones have none. */
    EXPECT_NE(line_of(t.ir, "@plain =").find("tpge("), std::string::npos) << t.ir;
    EXPECT_EQ(line_of(t.ir, "@bound =").find("tpge("), std::string::npos) << t.ir;
}

/* The module keys that depend on the stage's shape: a fragment stage names
 * its one output in the first of the eight output slots and none without
 * outputs; a compute stage without a local size writes no size keys. */
TEST(essl_translate, module_keys_follow_the_stage)
{
    const struct {
        uint32_t stage;
        const char *source;
        const char *holds;
        const char *lacks;
    } cases[] = {
        {CMPBE_API_STAGE_FRAGMENT,
         "#version 300 es\nprecision mediump float;\nlayout(location = 0) out vec4 c;\nvoid main() { c = vec4(1.0); }\n",
         "@entry_point_output_syms=@c$.$.$.$.$.$.$.,", nullptr},
        {CMPBE_API_STAGE_FRAGMENT, "#version 300 es\nprecision mediump float;\nvoid main() { }\n",
         "@entry_point_output_syms=@.$.$.$.$.$.$.$.,", nullptr},
        /* A pixel-local block is the tile's storage: it takes no output slot. */
        {CMPBE_API_STAGE_FRAGMENT,
         "#version 310 es\n#extension GL_EXT_shader_pixel_local_storage : require\nprecision mediump float;\n"
         "__pixel_local_outEXT B { layout(rgba8) vec4 c; } s;\nvoid main() { s.c = vec4(1.0); }\n",
         "@entry_point_output_syms=@.$.$.$.$.$.$.$.,", nullptr},
        {CMPBE_API_STAGE_COMPUTE, "#version 310 es\nshared highp float o;\nvoid main() { o = 1.0; }\n",
         "@gles.lang_desc=@VERSION_310_ES", "workgroup_size"},
        /* Framebuffer fetch sets the read flag of what it reads. */
        {CMPBE_API_STAGE_FRAGMENT,
         "#version 310 es\n#extension GL_QXR_shader_framebuffer_fetch : require\nprecision mediump float;\n"
         "layout(location = 0) out vec4 c;\nvoid main() { c = gl_LastFragColorQXR; }\n",
         "{@buffer_usage.color_read=true, @entry_point_output_syms=@c$", "depth_read"},
        {CMPBE_API_STAGE_FRAGMENT,
         "#version 310 es\n#extension GL_QXR_shader_framebuffer_fetch_depth_stencil : require\nprecision mediump float;\n"
         "layout(location = 0) out vec4 c;\nvoid main() { c = vec4(gl_LastFragDepthQXR); }\n",
         "{@buffer_usage.depth_read=true, @entry", "stencil_read"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.source);
        const translated t = translate_stage(c.stage, c.source);
        ASSERT_EQ(t.status, 0) << t.log;
        EXPECT_EQ(t.verifier, "");
        const std::string module = line_of(t.ir, "attribs = ");
        EXPECT_NE(module.find(c.holds), std::string::npos) << module;
        if (c.lacks) {
            EXPECT_EQ(module.find(c.lacks), std::string::npos) << module;
        }
    }
}

/* Uniform blocks are described as blocks, as storage blocks are: their
 * loads take the block's own buffer, and the API knows the members of an
 * instance-named block by the block's name and theirs. */
TEST(essl_translate, uniform_blocks_carry_their_block_type)
{
    const translated t = translate_stage(
        CMPBE_API_STAGE_COMPUTE,
        compute("uniform Params { highp vec4 scale; highp mat3 m; } params;\n"
                "uniform Loose { highp float bias; };\n"
                "void main() { o = params.scale.y + params.m[1].z + bias; }"));
    ASSERT_EQ(t.status, 0) << t.log;
    EXPECT_EQ(t.verifier, "");
    const std::string named = line_of(t.ir, "@params =");
    EXPECT_NE(named.find("qcf2_tpib(qcf2_layout = 0x4, qcf2_kind = qcf2_uniform_buffer, qcf2_stride = 64"),
              std::string::npos)
        << named;
    EXPECT_NE(named.find("qcf2_instance_name = @params"), std::string::npos) << named;
    EXPECT_NE(named.find("@gles.is_named_name=@Params"), std::string::npos) << named;
    const std::string loose = line_of(t.ir, "@Loose =");
    EXPECT_NE(loose.find("qcf2_kind = qcf2_uniform_buffer"), std::string::npos) << t.ir;
    EXPECT_EQ(loose.find("qcf2_instance_name"), std::string::npos) << loose;
}

/* Signatures of any width: 40 pointer parameters. A call holds at most 32
 * arguments, so a call of the 40-parameter function is refused by name
 * (not reported as out of memory: an F0002 line, no IR) and one of 32
 * translates. */
TEST(essl_translate, wide_signatures)
{
    for (int n : {40, 32}) {
        SCOPED_TRACE(n);
        std::string params, args, sum = "0.0";
        for (int i = 0; i < n; ++i) {
            params += (i ? ", " : "") + std::string("float p") + std::to_string(i);
            args += (i ? ", " : "") + std::string("float(") + std::to_string(i) + ")";
            sum += " + p" + std::to_string(i);
        }
        const std::string function = "float f(" + params + ") { return " + sum + "; }\n";
        const translated t = translate_stage(CMPBE_API_STAGE_COMPUTE,
                                             compute(function + "void main() { o = f(" + args + "); }"));
        if (n > 32) {
            EXPECT_EQ(t.status, 3);
            EXPECT_NE(t.log.find("F0002: 'calls with more than 32 arguments' is not available"), std::string::npos)
                << t.log;
            EXPECT_NE(t.log.find("cannot be translated yet\n            Please contact "), std::string::npos) << t.log;
            EXPECT_EQ(t.ir, "");
            continue;
        }
        ASSERT_EQ(t.status, 0) << t.log;
        EXPECT_EQ(t.verifier, "");
        const size_t define = t.ir.find("define <1 x f32> @f(");
        ASSERT_NE(define, std::string::npos);
        const std::string signature = t.ir.substr(define, t.ir.find('\n', define) - define);
        size_t pointers = 0;
        for (size_t at = 0; (at = signature.find("p64", at)) != std::string::npos; ++at)
            pointers++;
        EXPECT_EQ(pointers, (size_t)n) << signature;
    }
}

/* Nesting the front end accepts (expressions up to 1024 levels deep, 500
 * nested if statements with their blocks) translates on a 64 KiB compiling
 * thread: the walkers keep their work on stacks of their own. */
TEST(essl_translate, deep_nesting_on_a_small_thread)
{
    /* The front end counts a level per operator and one per parenthesis. */
    auto nest = [](const char *open, const char *leaf, const char *close, int levels = 1024) {
        std::string e = leaf;
        for (int i = 0; i < levels; ++i)
            e = open + e + close;
        return e;
    };
    auto nest_statements = [](const char *open, const char *inner, const char *close, int levels = 500) {
        std::string s;
        for (int i = 0; i < levels; ++i)
            s += open;
        s += inner;
        for (int i = 0; i < levels; ++i)
            s += close;
        return s;
    };
    const std::string bodies[] = {
        "o = " + nest("(", "o", " + 1.0)") + ";",
        "o = " + nest("-(", "o", ")", 500) + ";",
        "oi = " + nest("(", "oi", " ^ 3)") + ";",
        "float a; o = " + nest("(a = ", "o", ")", 500) + ";",
        "if (" + nest("(", "o > 0.0", " && oi > 1)") + ") o = 1.0;",
        "if (" + nest("!(", "o > 0.0", " || oi > 1)", 500) + ") o = 1.0;",
        nest_statements("if (o > 0.0) { ", "o = 2.0;", " } else { o = 1.0; }"),
        nest_statements("while (oi > 0) { oi--; ", "if (oi == 3) continue;", " }"),
        nest_statements("switch (oi) { case 1: ", "o = 1.0; break;", " default: oi++; }", 300),
    };
    for (const std::string &body : bodies) {
        translated t;
        essl_run_on_stack(64 * 1024, [&] { t = translate_stage(CMPBE_API_STAGE_COMPUTE, compute("void main() { " + body + " }")); });
        EXPECT_EQ(t.status, 0) << body.substr(0, 60) << "\n" << t.log;
        EXPECT_EQ(t.verifier, "") << body.substr(0, 60);
    }
}

/* A translation on a stack the application made itself (a fiber of a job
 * system, here from the heap) is not measured against the thread's own
 * stack: it translates, bounded by its nesting alone. */
ucontext_t fiber_return, fiber_context;
std::function<void()> fiber_work;

void fiber_entry()
{
    fiber_work();
}

TEST(essl_translate, translates_on_a_fiber_stack)
{
    std::vector<char> stack(512 * 1024);
    translated t;
    fiber_work = [&] { t = translate_stage(CMPBE_API_STAGE_COMPUTE, compute("void main() { o = ((o + 1.0) * 2.0); }")); };
    ASSERT_EQ(getcontext(&fiber_context), 0);
    fiber_context.uc_stack.ss_sp = stack.data();
    fiber_context.uc_stack.ss_size = stack.size();
    fiber_context.uc_link = &fiber_return;
    makecontext(&fiber_context, fiber_entry, 0);
    ASSERT_EQ(swapcontext(&fiber_return, &fiber_context), 0);
    EXPECT_EQ(t.status, 0) << t.log;
    EXPECT_EQ(t.verifier, "");
}

/* Out of memory at every allocation of one compile: a failure, never a
 * crash, and nothing left allocated. */
TEST(essl_translate, out_of_memory_at_every_allocation)
{
    /* Copies of a 20-byte struct, row-major columns, lanes of swizzles in
     * memory, an element of a counter array and a 20-deep expression
     * walked on the translation's stack; a pixel-local block read from
     * the tile and written back. */
    std::string deep = "o";
    for (int i = 0; i < 20; ++i)
        deep = "(" + deep + " * 2.0 + 1.0)";
    const std::pair<uint32_t, std::string> cases[] = {
        {CMPBE_API_STAGE_COMPUTE,
         compute("struct S { float a; vec2 b; };\nstruct L { vec4 a; float b; };\n"
                 "layout(std430, binding = 0) buffer B { layout(row_major) mat3 m; ivec4 c; };\n"
                 "layout(binding = 1) uniform atomic_uint counters[2];\n"
                 "float f(inout S s) { s.a += 1.0; return s.b.y; }\nvoid g(out L l) { l.a = ov; l.b = o; }\n"
                 "void main() { S s = S(1.0, vec2(2.0)); for (int i = 0; i < 3; ++i) o += f(s);"
                 " switch (oi) { case 1: ov = vec4(s.a); break; default: ov.xy = s.b; }"
                 " L l; g(l); L k = l; m[oi] = k.a.xyz; atomicAdd(c.wzyx[oi], 1);"
                 " oi += int(atomicCounterDecrement(counters[oi])); o = " + deep + "; }")},
        {CMPBE_API_STAGE_FRAGMENT,
         "#version 310 es\n#extension GL_EXT_shader_pixel_local_storage : require\nprecision highp float;\n"
         "__pixel_localEXT B { layout(r11f_g11f_b10f) mediump vec3 c; layout(r32ui) highp uint w[2]; } s;\n"
         "in vec4 v;\nvoid main() { s.c += v.xyz; s.w[int(v.w)] += s.w[1]; }\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.second);
        const void *ptr = c.second.data();
        const uint64_t length = c.second.size();
        uint32_t stage = c.first;
        for (int64_t n = 0;; ++n) {
            cmpbe_compile_context ctx = compile_context();
            cmpbe_stage_input input;
            memset(&input, 0, sizeof(input));
            cmpbe_compile_result *results = nullptr;
            g_compile_alloc.requests = 0;
            g_compile_alloc.fail_at = n;
            const int status = cmpbe_compile_program(&ctx, 1, &ptr, &length, &input, &stage, 1, 0, nullptr, &results);
            const bool reached = g_compile_alloc.requests.load() > n;
            g_compile_alloc.fail_at = -1;
            cmpbe_free_compile_results(results);
            ASSERT_EQ(g_compile_alloc.live.load(), 0) << "failing request " << n;
            if (!reached) {
                EXPECT_EQ(status, 0);
                break;
            }
            EXPECT_NE(status, 0) << "failing request " << n;
            ASSERT_LT(n, 100000);
        }
    }
}

} // namespace

namespace {

/* Source strings as the fuzz target and glShaderSource hand them over. */
TEST(essl_translate, translates_a_stage_given_as_strings)
{
    const char *texts[2] = {"#version 310 es\n", "layout(local_size_x = 2) in;\nshared float o;\nvoid main() { o = 1.0; }\n"};
    const int32_t lengths[2] = {(int32_t)strlen(texts[0]), (int32_t)strlen(texts[1])};
    cmpbe_compile_context ctx = compile_context();
    ctx.plain_ir_text = 1;
    cmpbe_stage_input input;
    memset(&input, 0, sizeof(input));
    input.string_count = 2;
    input.string_lengths = lengths;
    cmpbe_compile_result *results = nullptr;
    ASSERT_EQ(cmpbe_compile_shader(&ctx, texts, 0, &input, CMPBE_API_STAGE_COMPUTE, CMPBE_COMPILE_FRONT_END, 0, nullptr,
                                   &results),
              0)
        << (results ? result_log(results) : "");
    ASSERT_TRUE(results && results->binary);
    EXPECT_NE(std::string(static_cast<const char *>(results->binary), results->binary_size).find("define  @main()"),
              std::string::npos);
    cmpbe_free_compile_results(results);
}

} // namespace

namespace {

/* The functions of a translated stage from the first definition on (the
 * symbol list before it depends on the built-ins the stage declares). */
std::string functions_of(const std::string &ir)
{
    const size_t at = ir.find("define ");
    return at == std::string::npos ? ir : ir.substr(at);
}

/* Whole prints of small shaders: statements after return leave no IR, an
 * if whose branches both return leaves no join block, x++ as a statement
 * is one ADD and one store, a switch with a default tests its one label
 * and falls to the default; a value increment, the logical temporary, an
 * out parameter copied back and a swizzled write of a local vector. */
TEST(essl_translate, golden_prints)
{
    const struct {
        const char *name;
        std::string source;
        uint32_t stage = CMPBE_API_STAGE_COMPUTE;
    } cases[] = {
        {"statements",
         "#version 310 es\nlayout(local_size_x = 1) in;\nshared highp int o;\n"
         "int pick(int c) { if (c > 0) return 1; else return 2; o = 3; }\n"
         "void main() { int x = o; x++; switch (x) { case 1: o = pick(x); break; default: o = x; } }\n"},
        {"expressions",
         "#version 310 es\nlayout(local_size_x = 1) in;\nshared highp int o; shared highp vec4 ov;\n"
         "void g(inout int a, out vec2 b) { a++; b = vec2(a); }\n"
         "void main() { int x = o; int y = x++; bool c = x > 1 && y < 3; vec2 w; g(x, w); vec4 v = ov;"
         " v.yx = w; ov = v; o = c ? x : y; }\n"},
        /* Elements of swizzles in memory are the lanes they name: constant
         * indices pick the lane, dynamic ones read it from a const_swz_
         * table; a one-lane swizzle is its lane's address. */
        {"swizzled_memory",
         "#version 310 es\nlayout(local_size_x = 1) in;\nshared highp int oi; shared highp ivec4 siv;\n"
         "struct T { ivec4 v; }; layout(std430, binding = 0) buffer B { T s; };\n"
         "void main() { atomicAdd(s.v.zyx[oi], 1); atomicAdd(siv.wzyx[2], 3); atomicAdd(s.v.y, 4);"
         " siv.zx[oi] = 7; }\n"},
        /* Atomic counters: the buffer's address from word `binding` of the
         * counter table plus the counter's offset; an array element's
         * offset (a run-time index kept inside the array) added by the
         * operation; a decrement's new value. */
        {"atomic_counters",
         "#version 310 es\nlayout(local_size_x = 1) in;\nshared highp uint o; shared highp uint oi;\n"
         "layout(binding = 2, offset = 8) uniform atomic_uint c;\n"
         "layout(binding = 5) uniform atomic_uint a[4];\n"
         "void main() { o = atomicCounterIncrement(c); o += atomicCounterDecrement(a[oi]);"
         " o += atomicCounter(a[3]); }\n"},
        /* Counters passed to functions: the caller stores each counter's
         * handle (binding × 32 + offset, an element's offset added) in the
         * parameter's home; the callee unpacks binding and offset from it,
         * indexes a counter-array parameter as memory inside the array and
         * passes a parameter on as its handle. */
        {"counter_parameters",
         "#version 310 es\nlayout(local_size_x = 1) in;\nshared highp uint o; shared highp uint oi;\n"
         "layout(binding = 2, offset = 8) uniform atomic_uint c;\n"
         "layout(binding = 5) uniform atomic_uint a[4];\n"
         "uint inc(atomic_uint x) { return atomicCounterIncrement(x); }\n"
         "uint dec(atomic_uint x[4], uint i) { return atomicCounterDecrement(x[i]) + inc(x[1]); }\n"
         "void main() { o = inc(c) + inc(a[oi]) + dec(a, oi); }\n"},
        /* The void conditional, a call's result indexed dynamically (spilt)
         * and by a constant (not), an unnamed parameter's argument evaluated
         * and not passed, out parameters of a 20-byte struct and frexp. */
        {"calls",
         "#version 310 es\nlayout(local_size_x = 1) in;\nshared highp float o; shared highp int oi;"
         " shared highp vec4 ov;\n"
         "struct S { vec4 a; float b; };\n"
         "void a() { o = 1.0; } void b() { o = 2.0; } vec4 g() { return ov; }\n"
         "float f(float, float y) { return y; } void h(out S s) { s.a = ov; s.b = 1.0; }\n"
         "void main() { oi > 0 ? a() : b(); o = g()[oi] + g()[2] + f(o++, 2.0); S s; h(s); int e;"
         " o += s.b + frexp(o, e); oi = e; }\n"},
        /* Writes of vector elements at another precision and of a shared
         * vector's swizzle; a column-major member of a row-major block. */
        {"element_writes",
         "#version 310 es\nlayout(local_size_x = 1) in;\nshared highp float o; shared highp int oi;"
         " shared highp vec4 ov; shared mediump vec4 omv;\n"
         "layout(std430, row_major, binding = 0) buffer B { layout(column_major) mat3 m; };\n"
         "void main() { mediump vec4 v = omv; v[oi] = o; v[2] = o; omv = v; ov.yx = vec2(o); m[1] = vec3(o);"
         " m[oi] = vec3(1.0); o = m[2][1]; }\n"},
        /* Row-major matrices, a member's own layout and the block's: a
         * column is its components one row apart, read, written whole, by
         * swizzle and by element, and a whole matrix in a product. */
        {"row_major",
         "#version 310 es\nlayout(local_size_x = 1) in;\nshared highp float o; shared highp int oi;"
         " shared highp vec3 ov;\n"
         "layout(std430, binding = 0) buffer B { float pad; layout(row_major) mat3 m; };\n"
         "layout(std140, row_major) uniform U { mat2x3 q; };\n"
         "void main() { o = m[2][1]; m[1] = vec3(o); m[oi][oi] = 5.0; ov = m[0]; m[2].yx = vec2(o);"
         " ov += q * vec2(o); }\n"},
        /* Constructors: a matrix of a smaller and of a larger matrix, a
         * vector of a matrix, a matrix of mixed arguments, conversions. */
        {"constructors",
         "#version 310 es\nlayout(local_size_x = 1) in;\nshared highp float o; shared highp vec4 ov;\n"
         "void main() { mat2 m2 = mat2(o); mat3 m3 = mat3(m2); mat2 m = mat2(mat4(o)); vec4 v = vec4(m2);"
         " mat2 q = mat2(vec3(1.0), o); ivec3 iv = ivec3(ov); bvec2 b = bvec2(ov);"
         " o = m3[0][0] + m[1][1] + v.w + q[1][1] + float(iv.x) + (b.x ? 1.0 : 0.0); }\n"},
        /* Switches on 16-bit selectors with their labels widened or
         * narrowed, loops with and without continue, a negated conjunction. */
        {"control_flow",
         "#version 310 es\nlayout(local_size_x = 1) in;\nshared highp float o; shared highp int oi;"
         " shared mediump float om;\n"
         "void main() { mediump int x = int(om); switch (x) { case 1: o = 1.0; break; case -2: o = 2.0; }"
         " lowp uint u = uint(om); switch (u) { case 3u: o = 5.0; }"
         " for (int i = 0; i < 3; ++i) o += 1.0; for (int i = 0; i < 3; ++i) { if (i == 1) continue; o += 2.0; }"
         " bool p = o > 0.0, r = oi > 1; if (!(p && r)) o = 1.0; }\n"},
        /* A vertex stage: a mediump output narrowed where it is written,
         * stored at its width by the entry, and the position stored for
         * capture and through the viewport transform. */
        {"vertex_outputs",
         "#version 300 es\nin highp vec4 a;\nout mediump vec2 v;\nvoid main() { v = a.xy; gl_Position = a; }\n",
         CMPBE_API_STAGE_VERTEX},
        /* Framebuffer fetch: the depth and stencil words of the pixel, and
         * the colour averaged over the covered samples, highest first, the
         * sum divided by at least 1. */
        {"framebuffer_fetch",
         "#version 310 es\n#extension GL_QXR_shader_framebuffer_fetch : require\n"
         "#extension GL_QXR_shader_framebuffer_fetch_depth_stencil : require\nprecision mediump float;\n"
         "layout(location = 0) out vec4 c;\n"
         "void main() { c = gl_LastFragColorQXR * 0.5 + vec4(gl_LastFragDepthQXR + float(gl_LastFragStencilQXR)); }\n",
         CMPBE_API_STAGE_FRAGMENT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const translated t = translate_stage(c.stage, c.source);
        ASSERT_EQ(t.status, 0) << t.log;
        EXPECT_EQ(t.verifier, "");
        /* The functions, with the constant tables they read. */
        std::string printed = functions_of(t.ir);
        for (size_t at = 0; (at = t.ir.find("\n@const_swz_", at)) != std::string::npos; ++at)
            printed = t.ir.substr(at + 1, t.ir.find('\n', at + 1) - at) + printed;
        EXPECT_TRUE(kir_matches_golden(printed,
                                       std::string("translate/tests/fixtures/translate_") + c.name + ".golden.kir"));
    }
}

} // namespace

#include "cmpbe/translate/src/zuno_cmpbe_translate_priv.h"

namespace {

/* Front-end types to IR type words: only mediump narrows, every sampler
 * and image kind is an integer handle (the multisample samplers too, so
 * texelFetch can read them), aggregates have no type word; pointer types
 * by storage class. */
TEST(essl_translate, type_and_pointer_mapping)
{
    struct type_case {
        uint32_t kind, precision, lanes;
        cmpbe_type want;
    };
    const type_case cases[] = {
        {CMPBEP_ESSL_KIND_FLOAT, CMPBEP_ESSL_PRECISION_HIGHP, 4, cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, 2, 4)},
        {CMPBEP_ESSL_KIND_FLOAT, CMPBEP_ESSL_PRECISION_MEDIUMP, 2, cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, 1, 2)},
        {CMPBEP_ESSL_KIND_FLOAT, CMPBEP_ESSL_PRECISION_LOWP, 1, cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, 2, 1)},
        {CMPBEP_ESSL_KIND_INT, CMPBEP_ESSL_PRECISION_NONE, 3, cmpbep_type_make(CMPBEP_TYPE_KIND_INT, 2, 3)},
        {CMPBEP_ESSL_KIND_BOOL, CMPBEP_ESSL_PRECISION_MEDIUMP, 1, cmpbep_type_make(CMPBEP_TYPE_KIND_BOOL, 1, 1)},
        {CMPBEP_ESSL_KIND_SAMPLER2D, CMPBEP_ESSL_PRECISION_MEDIUMP, 1, cmpbep_type_make(CMPBEP_TYPE_KIND_INT, 1, 1)},
        {CMPBEP_ESSL_KIND_SAMPLER2DMS, CMPBEP_ESSL_PRECISION_HIGHP, 1, cmpbep_type_make(CMPBEP_TYPE_KIND_INT, 2, 1)},
        {CMPBEP_ESSL_KIND_ISAMPLER2DMS, CMPBEP_ESSL_PRECISION_HIGHP, 1, cmpbep_type_make(CMPBEP_TYPE_KIND_INT, 2, 1)},
        {CMPBEP_ESSL_KIND_USAMPLER2DMSARRAY, CMPBEP_ESSL_PRECISION_HIGHP, 1, cmpbep_type_make(CMPBEP_TYPE_KIND_INT, 2, 1)},
        {CMPBEP_ESSL_KIND_IMAGE2D, CMPBEP_ESSL_PRECISION_HIGHP, 1, cmpbep_type_make(CMPBEP_TYPE_KIND_INT, 2, 1)},
        {CMPBEP_ESSL_KIND_STRUCT, CMPBEP_ESSL_PRECISION_HIGHP, 1, CMPBEP_TYPE_VOID},
        {CMPBEP_ESSL_KIND_VOID, CMPBEP_ESSL_PRECISION_NONE, 0, CMPBEP_TYPE_VOID},
    };
    for (const type_case &c : cases) {
        cmpbep_essl_type t = {};
        t.kind = c.kind;
        t.precision = c.precision;
        t.vector_size = c.lanes;
        EXPECT_EQ(cmpbep_essl2ir_type(&t), c.want) << "kind " << c.kind;
    }
    const struct {
        uint32_t storage, size, space;
    } pointers[] = {{0, 3, 5}, {2, 3, 6}, {4, 2, 9}, {5, 2, 0}, {6, 2, 1}, {17, 2, 1}, {20, 2, 0},
                    {21, 1, 4}, {22, 1, 3}, {26, 3, 7}, {27, 2, 2}, {1000, 2, 2}};
    for (const auto &p : pointers)
        EXPECT_EQ(cmpbep_essl2ir_pointer_type(p.storage), cmpbep_type_make_pointer(p.size, p.space)) << p.storage;
}

} // namespace
