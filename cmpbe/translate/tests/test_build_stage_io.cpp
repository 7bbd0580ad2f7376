/* The stage inputs and outputs with fixed-function meaning: the screen
 * rotation of gl_FragCoord and gl_PointCoord and the vertex outputs'
 * viewport transform and point-size clamp evaluated on the host from the
 * built nodes; the fragment epilogue's nodes and the fragment input loads
 * in translated shaders. */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "build_test_util.h"
#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/tests/irtext_test_util.h"
#include "cmpbe/zuno_cmpbe_shader.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"
#include "translate_test_util.h"

namespace {

const cmpbe_type F32 = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_32, 1);
const cmpbe_type F32X2 = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_32, 2);
const cmpbe_type F32X4 = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_32, 4);

struct stage : entry_stage {
    explicit stage(const char *kind, const char *globals = "") : entry_stage(kind, 0x130000, globals) {}
};

/* Float lanes of built nodes on the host: inputs are constants, varying
 * loads (`varying`) and uniform loads (`uniforms`, by symbol name, the
 * lanes from byte 0 at the loaded element width). */
struct host {
    std::vector<double> varying;
    std::map<std::string, std::vector<double>> uniforms;

    static uint32_t uniform_offset(const cmpbep_node *n)
    {
        if (n->op == CMPBE_OP_OFFSET_OF)
            return 0;
        EXPECT_EQ(n->op, CMPBE_OP_ADD);
        return (uint32_t)cmpbep_node_const_lane_bits(cmpbep_node_get_operand(n, 1), 0);
    }

    double constant(const cmpbep_node *n, uint32_t lane) const
    {
        const uint64_t bits = cmpbep_node_const_lane_bits(n, lane);
        switch (cmpbep_type_element_size_code(n->type)) {
        case CMPBEP_SIZE_CODE_16: return cmpbep_fp16_bits_to_double((uint16_t)bits);
        case CMPBEP_SIZE_CODE_32: {
            float f;
            const uint32_t w = (uint32_t)bits;
            memcpy(&f, &w, sizeof(f));
            return f;
        }
        default: ADD_FAILURE() << "constant width"; return 0;
        }
    }

    bool truth(const cmpbep_node *n, uint32_t lane) const
    {
        EXPECT_EQ(n->op, CMPBE_OP_FCMP);
        const double a = eval(cmpbep_node_get_operand(n, 0), lane), b = eval(cmpbep_node_get_operand(n, 1), lane);
        switch (n->attrs.value) {
        case 13: return a > b;
        case 15: return a < b;
        default: ADD_FAILURE() << "condition " << n->attrs.value; return false;
        }
    }

    double eval(const cmpbep_node *n, uint32_t lane) const
    {
        EXPECT_TRUE(n);
        if (!n)
            return 0;
        auto in = [&](uint32_t i, uint32_t l) { return eval(cmpbep_node_get_operand(n, i), l); };
        switch (n->op) {
        case CMPBE_OP_CONSTANT: return constant(n, lane);
        case CMPBE_OP_FLD_VAR: return varying.at(lane);
        case CMPBE_OP_LD_UNIFORM: {
            const cmpbep_node *buffer = cmpbep_node_get_operand(n, 0);
            const std::string name = static_cast<const cmpbep_symbol *>(buffer->attrs.symbol)->name;
            const uint32_t bytes = cmpbep_size_code_bytes(cmpbep_type_element_size_code(n->type));
            return uniforms.at(name).at(uniform_offset(cmpbep_node_get_operand(n, 1)) / bytes + lane);
        }
        case CMPBE_OP_SWIZZLE: return in(0, n->attrs.swizzle.lanes[lane]);
        case CMPBE_OP_VECTOR_COMBINE: return in((uint32_t)n->attrs.combine[lane], lane);
        case CMPBE_OP_FPEXT:
        case CMPBE_OP_FPTRUNC: return in(0, lane);
        case CMPBE_OP_FADD: return in(0, lane) + in(1, lane);
        case CMPBE_OP_FMUL: return in(0, lane) * in(1, lane);
        case CMPBE_OP_KTN_FMA: return in(0, lane) * in(1, lane) + in(2, lane);
        case CMPBE_OP_FMAX: return fmax(in(0, lane), in(1, lane));
        case CMPBE_OP_FABS: return fabs(in(0, lane));
        case CMPBE_OP_FNEG: return -in(0, lane);
        case CMPBE_OP_FRCP: return 1.0 / in(0, lane);
        case CMPBE_OP_FCLAMP: return fmin(fmax(in(0, lane), in(1, lane)), in(2, lane));
        case CMPBE_OP_FCLAMP_M1_1: return fmin(fmax(in(0, lane), -1.0), 1.0);
        case CMPBE_OP_MUX: return truth(cmpbep_node_get_operand(n, 2), lane) ? in(0, lane) : in(1, lane);
        default: ADD_FAILURE() << "op " << n->op; return 0;
        }
    }

    std::vector<double> lanes(const cmpbep_node *n) const
    {
        std::vector<double> out;
        for (uint32_t i = 0; n && i < cmpbep_type_vector_size(n->type); ++i)
            out.push_back(eval(n, i));
        return out;
    }
};

cmpbep_node *varying(const stage &s, cmpbe_type type)
{
    cmpbep_node *address = cmpbep_node_new_const_int(s.shader, s.block, 0, 1, CMPBEP_SIZE_CODE_32);
    cmpbep_node *mode = cmpbep_node_new_const_int(s.shader, s.block, 0x10, 1, CMPBEP_SIZE_CODE_32);
    return cmpbe_build_op2(s.shader, s.block, CMPBE_OP_FLD_VAR, type, address, mode);
}

void expect_lanes(const std::vector<double> &got, const std::vector<double> &want)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR(got[i], want[i], 1e-6 * (1.0 + fabs(want[i]))) << "lane " << i;
}

/* gl_FragCoord turns by the driver's matrix in x and y; z and w pass. */
TEST(build_stage_io, frag_coord_rotation)
{
    struct rotation {
        std::vector<double> m, want;
    };
    const rotation cases[] = {
        {{1, 0, 0, 1}, {3, 5, 7, 9}},   /* no rotation: unchanged */
        {{0, -1, 1, 0}, {-5, 3, 7, 9}}, /* a quarter turn */
        {{-1, 0, 0, -1}, {-3, -5, 7, 9}},
    };
    for (const rotation &c : cases) {
        stage s("fragment_shader");
        ASSERT_TRUE(s.shader);
        host h;
        h.varying = {3, 5, 7, 9};
        h.uniforms["gl_zuno_rotate"] = c.m;
        expect_lanes(h.lanes(cmpbep_essl2ir_rotate_frag_coord(s.shader, varying(s, F32X4))), c.want);
    }
}

/* gl_PointCoord turns about the point's centre (0.5, 0.5) by the point
 * matrix, whose lanes are read transposed. */
TEST(build_stage_io, point_coord_rotation)
{
    struct rotation {
        std::vector<double> m, want;
    };
    const double x = 0.75, y = 0.25, dx = x - 0.5, dy = y - 0.5;
    const rotation cases[] = {
        {{1, 0, 0, 1}, {x, y}},
        {{0, 1, -1, 0}, {-dy + 0.5, dx + 0.5}},
        {{2, 3, 5, 7}, {2 * dx + 5 * dy + 0.5, 3 * dx + 7 * dy + 0.5}},
    };
    for (const rotation &c : cases) {
        stage s("fragment_shader");
        ASSERT_TRUE(s.shader);
        host h;
        h.varying = {x, y};
        h.uniforms["gl_zuno_rotate_point_coord"] = c.m;
        expect_lanes(h.lanes(cmpbep_essl2ir_rotate_point_coord(s.shader, varying(s, F32X2))), c.want);
    }
}

/* The window-space position: x and y scaled and offset by the viewport
 * after a divide by the guarded w, depth clamped while inside the range,
 * lane 3 the guarded reciprocal. */
TEST(build_stage_io, viewport_transform)
{
    const double eps = 2.68e-8;
    struct position {
        std::vector<double> p;
        double divisor; /* the guarded |w| the transform divides by, with w's sign */
        bool clamped;   /* |z| <= |w|: depth clamped to [-1, 1] */
    };
    const position cases[] = {
        {{1, 2, 0.5, 2}, 2, true},
        {{1, 2, 0.5, -4}, -4, true},                    /* a negative w keeps its sign */
        {{1, 2, 3, 0}, eps * 6, false},                 /* w = 0: the guard's share of |x| + |y| + |z| */
        {{0, 0, 0, 0}, eps, false},                     /* nothing but the guard */
        {{1e-9, 0, 0, 1e-12}, eps, false},              /* a tiny w never under the guard */
        {{4, -2, 8, 2}, 2, false},                      /* |z| > |w|: the depth is not clamped */
    };
    const std::vector<double> v0 = {100, 50, 0.5, 0}, v1 = {110, 60, 0.5, 0};
    for (const position &c : cases) {
        SCOPED_TRACE(c.p[3]);
        stage s("vertex_shader");
        ASSERT_TRUE(s.shader);
        host h;
        h.varying = c.p;
        std::vector<double> both = v0;
        both.insert(both.end(), v1.begin(), v1.end());
        h.uniforms["gl_zuno_ViewportTransform"] = both;
        const cmpbep_node *r = cmpbep_build_viewport_transform(s.shader, varying(s, F32X4));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->type, F32X4);
        const double inv = 1.0 / c.divisor;
        double z = c.p[2] * v0[2] * inv;
        if (c.clamped)
            z = fmin(fmax(z, -1.0), 1.0);
        const std::vector<double> got = h.lanes(r);
        expect_lanes(got, {c.p[0] * v0[0] * inv + v1[0], c.p[1] * v0[1] * inv + v1[1], z + v1[2], inv});
        for (double lane : got)
            EXPECT_TRUE(std::isfinite(lane));
    }
}

/* The point size is captured as written and clamped to the driver's
 * range; without a capture output only the clamp is built. */
TEST(build_stage_io, point_size_clamp_and_capture)
{
    for (bool captured : {true, false}) {
        SCOPED_TRACE(captured);
        stage s("vertex_shader", captured ? "@gl_zuno_XFB_PointSize = addrspace(_attribute_secondary), size(1), align(1)\n" : "");
        ASSERT_TRUE(s.shader);
        host h;
        h.uniforms["gl_zuno_PointSizeParameters"] = {1, 64, 0, 0};
        cmpbep_node *size = cmpbep_node_new_const_float(s.shader, s.block, 1, CMPBEP_SIZE_CODE_32, 1000.0);
        const cmpbep_node *clamped = cmpbep_build_point_size_output(s.shader, s.block, size, nullptr);
        ASSERT_TRUE(clamped);
        EXPECT_EQ(clamped->type, F32);
        EXPECT_EQ(h.eval(clamped, 0), 64.0);
        std::vector<const cmpbep_node *> stores;
        for (const cmpbep_node *n = s.block->head; n; n = n->next)
            if (n->op == CMPBE_OP_FSTORE)
                stores.push_back(n);
        ASSERT_EQ(stores.size(), captured ? 1u : 0u);
        if (captured) {
            EXPECT_EQ(h.eval(cmpbep_node_get_operand(stores[0], 1), 0), 1000.0);
        }
        EXPECT_EQ(cmpbep_build_xfb_position_store(s.shader, s.block, size, nullptr), 1);
    }
}

/* Depth and stencil: nothing without either; an absent one undefined,
 * the stencil cut to 8 bits. */
TEST(build_stage_io, depth_and_stencil_emit)
{
    stage s("fragment_shader");
    ASSERT_TRUE(s.shader);
    cmpbep_node *depth = cmpbep_node_new_const_float(s.shader, s.block, 1, CMPBEP_SIZE_CODE_32, 0.25);
    cmpbep_node *stencil = cmpbep_node_new_const_int(s.shader, s.block, 0x1ff, 1, CMPBEP_SIZE_CODE_32);
    auto emits = [&] {
        std::vector<const cmpbep_node *> found;
        for (const cmpbep_node *n = s.block->head; n; n = n->next)
            if (n->op == CMPBE_OP_KTN_ZS_EMIT)
                found.push_back(n);
        return found;
    };
    ASSERT_EQ(cmpbep_build_zs_emit(s.shader, s.block, nullptr, nullptr), 1);
    EXPECT_TRUE(emits().empty());
    ASSERT_EQ(cmpbep_build_zs_emit(s.shader, s.block, depth, nullptr), 1);
    ASSERT_EQ(cmpbep_build_zs_emit(s.shader, s.block, nullptr, stencil), 1);
    const std::vector<const cmpbep_node *> found = emits();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(cmpbep_node_get_operand(found[0], 0), depth);
    EXPECT_EQ(cmpbep_node_get_operand(found[0], 1)->op, CMPBE_OP_UNDEF);
    EXPECT_EQ(cmpbep_node_get_operand(found[1], 0)->op, CMPBE_OP_UNDEF);
    const cmpbep_node *cut = cmpbep_node_get_operand(found[1], 1);
    EXPECT_EQ(cut->op, CMPBE_OP_ITRUNC);
    EXPECT_EQ(cmpbep_type_element_size_code(cut->type), CMPBEP_SIZE_CODE_8);
    EXPECT_EQ(cmpbep_node_get_operand(cut, 0), stencil);
}

/* ---- Translated fragment shaders ---------------------------------------------------------------- */

/* The nodes of `op` in the function named `function` of a printed module,
 * with the index of the block each lies in (0: the entry block). */
struct found_node {
    uint32_t block;
    const cmpbep_node *node;
};

class translated_module {
public:
    explicit translated_module(const std::string &ir) : shader_(kir_load(ir)) {}
    ~translated_module() { cmpbep_shader_destroy(shader_); }
    std::vector<found_node> nodes(const char *function, cmpbe_op op) const
    {
        std::vector<found_node> out;
        for (cmpbep_function_cell *c = shader_ ? shader_->module->functions : nullptr; c; c = c->next) {
            if (strcmp(c->function->name, function) != 0)
                continue;
            cmpbep_block_iter it;
            cmpbep_block_iter_begin(c->function, &it);
            uint32_t index = 0;
            while (cmpbep_block *b = cmpbep_block_iter_next(&it)) {
                for (const cmpbep_node *n = b->head; n; n = n->next)
                    if (n->op == op)
                        out.push_back({b == c->function->cfg->entry ? 0u : ++index, n});
            }
        }
        return out;
    }

private:
    cmpbep_shader *shader_;
};

translated fragment(const std::string &source)
{
    const translated t = translate_stage(CMPBE_API_STAGE_FRAGMENT, source);
    EXPECT_EQ(t.status, 0) << t.log;
    EXPECT_EQ(t.verifier, "") << t.ir;
    return t;
}

const char head300[] = "#version 300 es\nprecision mediump float;\n";

/* Every fragment shader ends with the alpha test, the depth and stencil
 * emit when it writes them, and a blend node per written target. */
TEST(build_stage_io, fragment_epilogue_shapes)
{
    struct shape {
        const char *name;
        std::string source;
        size_t blends;
        int alpha; /* the alpha test's alpha: 0 the constant 0.0, 3 lane 3 of target 0 */
        size_t emits;
    };
    const shape cases[] = {
        {"no_outputs", std::string(head300) + "void main() {}\n", 0, 0, 0},
        {"vec4_output", std::string(head300) + "out vec4 c;\nvoid main() { c = vec4(0.5); }\n", 1, 3, 0},
        {"integer_output", std::string(head300) + "out highp ivec4 c;\nvoid main() { c = ivec4(7); }\n", 1, 0, 0},
        {"two_targets",
         std::string(head300) + "layout(location = 0) out vec4 a;\nlayout(location = 3) out vec2 b;\n"
                                "void main() { a = vec4(1.0); b = vec2(2.0); }\n",
         2, 3, 0},
        {"depth_only", std::string(head300) + "void main() { gl_FragDepth = 0.5; }\n", 0, 0, 1},
        {"version_100", "precision mediump float;\nvoid main() { gl_FragColor = vec4(1.0); }\n", 1, 3, 0},
    };
    for (const shape &c : cases) {
        SCOPED_TRACE(c.name);
        const translated t = fragment(c.source);
        translated_module m(t.ir);
        const char *entry = strstr(t.ir.c_str(), "@__startMRT(") ? "__startMRT" : "__start";
        const std::vector<found_node> atests = m.nodes(entry, CMPBE_OP_KTN_ATEST);
        ASSERT_EQ(atests.size(), 1u) << t.ir;
        const cmpbep_node *alpha = cmpbep_node_get_operand(atests[0].node, 1);
        if (c.alpha == 0) {
            EXPECT_EQ(alpha->op, CMPBE_OP_CONSTANT) << t.ir;
            EXPECT_EQ(cmpbep_node_const_lane_bits(alpha, 0), 0u);
        } else {
            ASSERT_EQ(alpha->op, CMPBE_OP_SWIZZLE) << t.ir;
            EXPECT_EQ(alpha->attrs.swizzle.lanes[0], 3u);
        }
        /* No sample mask written: an undefined coverage. */
        EXPECT_EQ(cmpbep_node_get_operand(atests[0].node, 0)->op, CMPBE_OP_UNDEF);
        EXPECT_EQ(m.nodes(entry, CMPBE_OP_KTN_BLEND).size(), c.blends) << t.ir;
        EXPECT_EQ(m.nodes(entry, CMPBE_OP_KTN_ZS_EMIT).size(), c.emits) << t.ir;
    }
}

/* Target numbers and widening: a vec3 reaches the blend unit as
 * (x, y, z, x), a vec2 at location 3 as (x, y, x, x) with target 3. */
TEST(build_stage_io, fragment_outputs_widened_to_four_lanes)
{
    const translated t = fragment(std::string(head300) + "layout(location = 0) out vec3 a;\n"
                                                         "layout(location = 3) out vec2 b;\n"
                                                         "void main() { a = vec3(1.0); b = vec2(2.0); }\n");
    translated_module m(t.ir);
    const std::vector<found_node> blends = m.nodes("__startMRT", CMPBE_OP_KTN_BLEND);
    ASSERT_EQ(blends.size(), 2u) << t.ir;
    const uint8_t want[2][4] = {{0, 1, 2, 0}, {0, 1, 0, 0}};
    const uint64_t targets[2] = {0, 3};
    for (uint32_t i = 0; i < 2; ++i) {
        const cmpbep_node *value = cmpbep_node_get_operand(blends[i].node, 0);
        ASSERT_EQ(value->op, CMPBE_OP_SWIZZLE) << t.ir;
        EXPECT_EQ(cmpbep_type_vector_size(value->type), 4u);
        EXPECT_EQ(memcmp(value->attrs.swizzle.lanes, want[i], 4), 0) << "target " << targets[i];
        EXPECT_EQ(cmpbep_node_const_lane_bits(cmpbep_node_get_operand(blends[i].node, 1), 0), targets[i]);
    }
}

/* With early fragment tests the alpha test is settled in the entry block
 * before any code of main; the pragma leaves it out altogether. */
TEST(build_stage_io, early_fragment_tests)
{
    const std::string early = "#version 310 es\nprecision mediump float;\nlayout(early_fragment_tests) in;\n"
                              "out vec4 c;\nvoid main() { c = vec4(0.5); }\n";
    for (bool pragma : {false, true}) {
        SCOPED_TRACE(pragma);
        const std::string source =
            pragma ? std::string(early).insert(early.find('\n') + 1, "#pragma disable_alpha_to_coverage\n") : early;
        const translated t = fragment(source);
        translated_module m(t.ir);
        const std::vector<found_node> atests = m.nodes("__startMRT", CMPBE_OP_KTN_ATEST);
        EXPECT_EQ(m.nodes("__startMRT", CMPBE_OP_KTN_BLEND).size(), 1u);
        if (pragma) {
            EXPECT_TRUE(atests.empty()) << t.ir;
            continue;
        }
        ASSERT_EQ(atests.size(), 1u) << t.ir;
        EXPECT_EQ(atests[0].block, 0u) << t.ir;
        EXPECT_EQ(cmpbep_node_get_operand(atests[0].node, 1)->op, CMPBE_OP_CONSTANT);
    }
}

/* A shader writing gl_SampleMask: the mask's first word ORed with the
 * complement of the sign-extended sample-buffer count. */
TEST(build_stage_io, sample_mask_coverage)
{
    const translated t = fragment("#version 320 es\nprecision mediump float;\nout vec4 c;\n"
                                  "void main() { gl_SampleMask[0] = 5; c = vec4(1.0); }\n");
    EXPECT_NE(t.ir.find("@coverage_modified=true"), std::string::npos) << t.ir;
    translated_module m(t.ir);
    const std::vector<found_node> atests = m.nodes("__startMRT", CMPBE_OP_KTN_ATEST);
    ASSERT_EQ(atests.size(), 1u) << t.ir;
    const cmpbep_node *coverage = cmpbep_node_get_operand(atests[0].node, 0);
    ASSERT_EQ(coverage->op, CMPBE_OP_ORN) << t.ir;
    const cmpbep_node *mask = cmpbep_node_get_operand(coverage, 0);
    const cmpbep_node *buffers = cmpbep_node_get_operand(coverage, 1);
    ASSERT_EQ(mask->op, CMPBE_OP_LOAD);
    EXPECT_STREQ(static_cast<const cmpbep_symbol *>(cmpbep_node_get_operand(mask, 0)->attrs.symbol)->name,
                 "gl_SampleMask");
    ASSERT_EQ(buffers->op, CMPBE_OP_SEXT);
    EXPECT_EQ(cmpbep_node_get_operand(buffers, 0)->op, CMPBE_OP_LD_UNIFORM);
}

/* Fragment inputs: the load op by signedness, and the mode word: a plain
 * input is read at its sample unless the shader takes the interpolation
 * into its own hands with the extension; flat and centroid inputs keep
 * their own words. */
TEST(build_stage_io, fragment_input_loads)
{
    struct input {
        const char *declaration;
        const char *use;
        const char *extension;
        const char *op;
        uint64_t mode;
    };
    const input cases[] = {
        {"in vec4 v;", "v", "", "fld_var", 0x50},
        {"in vec4 v;", "v", "#extension GL_OES_shader_multisample_interpolation : enable\n", "fld_var", 0x10},
        {"centroid in vec4 v;", "v", "", "fld_var", 0x30},
        {"flat in highp uint v;", "vec4(float(v))", "", "uld_var", 0x58},
        {"flat in highp int v;", "vec4(float(v))", "", "sld_var", 0x58},
    };
    for (const input &c : cases) {
        SCOPED_TRACE(std::string(c.extension) + c.declaration);
        const translated t = fragment(std::string("#version 300 es\n") + c.extension + "precision mediump float;\n" +
                                      c.declaration + "\nout vec4 o;\nvoid main() { o = " + c.use + "; }\n");
        ASSERT_NE(t.ir.find(c.op), std::string::npos) << t.ir;
        translated_module m(t.ir);
        const cmpbe_op op = !strcmp(c.op, "fld_var")   ? CMPBE_OP_FLD_VAR
                            : !strcmp(c.op, "uld_var") ? CMPBE_OP_ULD_VAR
                                                       : CMPBE_OP_SLD_VAR;
        const std::vector<found_node> loads = m.nodes("main", op);
        ASSERT_EQ(loads.size(), 1u) << t.ir;
        EXPECT_EQ(cmpbep_node_const_lane_bits(cmpbep_node_get_operand(loads[0].node, 1), 0), c.mode) << t.ir;
    }
}

/* The interpolation built-ins read the input again at the centroid, at a
 * sample or at an offset. */
TEST(build_stage_io, interpolation_builtins)
{
    const std::string head = "#version 310 es\n#extension GL_OES_shader_multisample_interpolation : enable\n"
                             "precision mediump float;\nin vec4 v;\nout vec4 c;\n";
    const translated t = fragment(head + "void main() { c = interpolateAtCentroid(v) + interpolateAtSample(v, 2)"
                                         " + interpolateAtOffset(v, vec2(0.25)); }\n");
    translated_module m(t.ir);
    EXPECT_EQ(m.nodes("main", CMPBE_OP_KTN_FLD_VAR_SAMPLE).size(), 1u) << t.ir;
    EXPECT_EQ(m.nodes("main", CMPBE_OP_KTN_FLD_VAR_EXPLICIT).size(), 1u) << t.ir;
    bool centroid = false;
    for (const found_node &f : m.nodes("main", CMPBE_OP_FLD_VAR))
        centroid |= cmpbep_node_const_lane_bits(cmpbep_node_get_operand(f.node, 1), 0) == 0x30;
    EXPECT_TRUE(centroid) << t.ir;
    /* An array element's address reaches the builders the same way. */
    const translated element =
        fragment(std::string(head).replace(head.find("in vec4 v;"), 10, "in vec4 v[2];") +
                 "void main() { c = interpolateAtOffset(v[1], vec2(0.5)); }\n");
    EXPECT_EQ(translated_module(element.ir).nodes("main", CMPBE_OP_KTN_FLD_VAR_EXPLICIT).size(), 1u) << element.ir;
}

/* gl_FragCoord goes through the rotation uniform; a plain input does not. */
TEST(build_stage_io, frag_coord_reads_the_rotation)
{
    const translated t = fragment(std::string(head300) + "out vec4 c;\nvoid main() { c = gl_FragCoord; }\n");
    EXPECT_NE(t.ir.find("ld_uniform <4 x f16>"), std::string::npos) << t.ir;
    EXPECT_NE(t.ir.find("@gl_zuno_rotate ="), std::string::npos) << t.ir;
    const translated plain = fragment(std::string(head300) + "in vec4 v;\nout vec4 c;\nvoid main() { c = v; }\n");
    EXPECT_EQ(plain.ir.find("gl_zuno_rotate"), std::string::npos) << plain.ir;
}

/* Vertex outputs: the position captured and stored in window space, the
 * point size captured and stored clamped. */
TEST(build_stage_io, vertex_output_rewrites)
{
    const translated t = translate_stage(CMPBE_API_STAGE_VERTEX, "#version 300 es\nin vec4 p;\n"
                                                                 "void main() { gl_Position = p; gl_PointSize = 3.0; }\n");
    ASSERT_EQ(t.status, 0) << t.log;
    EXPECT_EQ(t.verifier, "") << t.ir;
    translated_module m(t.ir);
    const std::vector<found_node> stores = m.nodes("__start", CMPBE_OP_FSTORE);
    std::map<std::string, const cmpbep_node *> by_target;
    for (const found_node &f : stores)
        by_target[static_cast<const cmpbep_symbol *>(cmpbep_node_get_operand(f.node, 0)->attrs.symbol)->name] = f.node;
    ASSERT_EQ(by_target.size(), 4u) << t.ir;
    const cmpbep_node *position = cmpbep_node_get_operand(by_target.at("gl_Position"), 1);
    const cmpbep_node *size = cmpbep_node_get_operand(by_target.at("gl_PointSize"), 1);
    EXPECT_EQ(position->op, CMPBE_OP_VIEWPORT_TRANSFORM);
    EXPECT_EQ(cmpbep_node_get_operand(by_target.at("gl_zuno_XFB_Position"), 1), cmpbep_node_get_operand(position, 0));
    EXPECT_EQ(size->op, CMPBE_OP_FCLAMP);
    EXPECT_EQ(cmpbep_node_get_operand(by_target.at("gl_zuno_XFB_PointSize"), 1), cmpbep_node_get_operand(size, 0));
}

/* The front end and the translation of one fragment stage on a shader
 * made with the stage descriptor's fixed-function flag as given; the
 * printed IR, or "" when a step fails. */
std::string translate_fragment(const std::string &source, uint32_t fixed_function)
{
    cmpbe_options options;
    cmpbe_options_init(&options);
    cmpbep_shader_request request;
    memset(&request, 0, sizeof(request));
    request.alloc = [](uint32_t size) { return malloc(size ? size : 1); };
    request.free = free;
    request.options = &options;
    request.stage_kind = CMPBEP_STAGE_FRAGMENT;
    request.desc_multi_target = fixed_function;
    cmpbep_shader *shader = cmpbep_essl_new_shader(&request);
    if (!shader)
        return "";
    EXPECT_EQ(shader->desc->fixed_function, fixed_function);
    std::string ir;
    cmpbep_log log;
    const char *text = source.data();
    const int32_t length = (int32_t)source.size();
    cmpbep_essl_context *fe = cmpbep_essl_context_new(shader->arena, shader->desc, &log, &text, &length, 1, nullptr, 0);
    cmpbep_essl_program *program = fe ? cmpbep_essl_compile(fe) : nullptr;
    if (program && !cmpbep_log_error_count(&log) &&
        cmpbep_essl2ir_translate(shader->arena, &log, cmpbep_essl_context_types(fe), shader->desc, program, shader) == 1)
        ir = kir_print(shader);
    if (fe)
        cmpbep_essl_context_release(fe);
    cmpbep_shader_destroy(shader);
    return ir;
}

/* gl_PointCoord turns with the screen in a shader of the application, and
 * is read as it is in a fixed-function stage (whose points the driver
 * sets up itself); gl_FragCoord turns in both. */
TEST(build_stage_io, point_coord_stays_unturned_in_a_fixed_function_stage)
{
    const std::string source = "#version 300 es\nprecision mediump float;\nout vec4 o;\n"
                               "void main() { o = vec4(gl_PointCoord, gl_FragCoord.xy); }\n";
    for (uint32_t fixed_function : {0u, 1u}) {
        SCOPED_TRACE(fixed_function);
        const std::string ir = translate_fragment(source, fixed_function);
        ASSERT_NE(ir, "");
        EXPECT_EQ(ir.find("@gl_zuno_rotate_point_coord") != std::string::npos, fixed_function == 0) << ir;
        EXPECT_NE(ir.find("@gl_zuno_rotate = "), std::string::npos) << ir;
    }
}

} // namespace
