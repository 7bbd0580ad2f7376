/* Colour matrices: rows folded against a host computation, the table rows
 * a run-time standard addresses, the external-texture conversion's alpha,
 * and compute shaders converting colours and sampling external textures. */
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "build_test_util.h"
#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"
#include "cmpbe/zuno_cmpbe_support.h"
#include "translate_test_util.h"

namespace {

const cmpbe_type F32X3 = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_32, 3);
const cmpbe_type F32X4 = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_32, 4);

class build_colour : public folding_ir_test {
protected:
    cmpbep_node *colour(float r, float g, float b3)
    {
        const uint32_t bits[3] = {cmpbep_fp32_round(r), cmpbep_fp32_round(g), cmpbep_fp32_round(b3)};
        return cmpbep_node_new_const_u32(&shader, b, F32X3, 3, bits);
    }
};

/* Identity rows leave a folded colour as it is; each standard's rows fold
 * to the host's matrix product (within float rounding). */
TEST_F(build_colour, rows_fold_to_the_matrix_product)
{
    const float in[3] = {0.25f, 0.5f, 0.75f};
    const uint32_t one = cmpbep_fp32_round(1.0);
    const uint32_t identity[4][3] = {{one, 0, 0}, {0, one, 0}, {0, 0, one}, {0, 0, 0}};
    cmpbep_node *rows[4];
    for (uint32_t r = 0; r < 4; ++r)
        ASSERT_TRUE(rows[r] = cmpbep_node_new_const_u32(&shader, b, F32X3, 3, identity[r]));
    cmpbep_node *same = cmpbep_build_colour_matrix_apply(&shader, b, F32X3, rows, colour(in[0], in[1], in[2]));
    ASSERT_TRUE(same);
    ASSERT_EQ(same->op, CMPBE_OP_CONSTANT);
    for (uint32_t k = 0; k < 3; ++k)
        EXPECT_EQ(cmpbep_node_const_lane_double(same, k), (double)in[k]) << k;
    for (uint32_t direction : {0u, 1u}) {
        for (uint32_t standard : {0u, 1u, 2u}) {
            SCOPED_TRACE(standard + 10 * direction);
            ASSERT_TRUE(cmpbep_build_colour_matrix_rows(&shader, b, F32X3, standard, direction, 8, rows));
            cmpbep_node *out = cmpbep_build_colour_matrix_apply(&shader, b, F32X3, rows, colour(in[0], in[1], in[2]));
            ASSERT_TRUE(out);
            ASSERT_EQ(out->op, CMPBE_OP_CONSTANT);
            double m[12];
            cmpbep_yuv_to_rgb_coefficients(m, standard, direction, 8);
            for (uint32_t k = 0; k < 3; ++k) {
                const double want = m[4 * k] * in[0] + m[4 * k + 1] * in[1] + m[4 * k + 2] * in[2] + m[4 * k + 3];
                EXPECT_NEAR(cmpbep_node_const_lane_double(out, k), want, 1e-6) << k;
            }
        }
    }
}

/* A run-time standard addresses four rows of the shared table: standard 2
 * the last four, and a value past the last standard (or negative) the last
 * standard's rows, never bytes past the table. */
TEST_F(build_colour, runtime_standards_address_rows_inside_the_table)
{
    shader.init_block = block(); /* where the table's rows are built */
    cmpbep_symbol *variable = cmpbe_build_symbol(&shader, "standard", CMPBEP_AS_GLOBAL, 4, 4);
    ASSERT_TRUE(variable);
    cmpbep_node *standard =
        cmpbe_build_memory_op(&shader, b, CMPBE_OP_LOAD, i32, 4, cmpbe_build_addr_of(&shader, b, p32, variable));
    ASSERT_TRUE(standard);
    cmpbep_node *out = cmpbep_essl2ir_yuv_convert(&shader, b, colour(0.1f, 0.2f, 0.3f), standard, 0);
    ASSERT_TRUE(out);
    ASSERT_TRUE(cmpbep_symbol_find(&shader, "$$yuv2rgb_32", CMPBEP_AS_CONSTANT));
    /* The row loads and their addresses, evaluated with the standard's value. */
    const std::vector<const cmpbep_node *> rows =
        reached_nodes(out, [](const cmpbep_node *n) { return n->op == CMPBE_OP_LOAD && n->type == F32X3; });
    ASSERT_EQ(rows.size(), 4u);
    const struct {
        int64_t standard, first;
    } cases[] = {{0, 0}, {1, 48}, {2, 96}, {7, 96}, {-1, 96}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.standard);
        std::function<int64_t(const cmpbep_node *)> eval = [&](const cmpbep_node *n) -> int64_t {
            auto in = [&](uint32_t i) { return eval(cmpbep_node_get_operand(n, i)); };
            const uint32_t bits = 8u << cmpbep_type_element_size_code(n->type);
            auto wrap = [&](int64_t v) { return bits >= 64 ? v : (int64_t)((uint64_t)v & ((1ull << bits) - 1)); };
            switch (n->op) {
            case CMPBE_OP_CONSTANT: return cmpbep_node_const_lane_int(n, 0);
            case CMPBE_OP_LOAD: return (uint32_t)c.standard;
            case CMPBE_OP_ADDR_OF: return 0;
            case CMPBE_OP_SEXT: return (int32_t)in(0);
            case CMPBE_OP_UMIN: return std::min((uint32_t)in(0), (uint32_t)in(1));
            case CMPBE_OP_MUL: return wrap(in(0) * in(1));
            case CMPBE_OP_ADD: return wrap(in(0) + in(1));
            default: ADD_FAILURE() << "op " << n->op; return 0;
            }
        };
        std::set<int64_t> got;
        for (const cmpbep_node *row : rows)
            got.insert(eval(cmpbep_node_get_operand(row, 0)));
        EXPECT_EQ(got, (std::set<int64_t>{c.first, c.first + 12, c.first + 24, c.first + 36}));
    }
}

/* The external-texture conversion keeps the sample's alpha lane and reads
 * three coefficient rows of the sampler. */
TEST_F(build_colour, external_samples_keep_their_alpha)
{
    cmpbep_node *sampler = cmpbep_node_new_const_int(&shader, b, 2, 1, CMPBEP_SIZE_CODE_32);
    cmpbep_node *coordinate = cmpbep_node_new_const_float(&shader, b, 4, CMPBEP_SIZE_CODE_32, 0.5);
    cmpbep_node *level = cmpbep_node_new_const_float(&shader, b, 1, CMPBEP_SIZE_CODE_32, 0.0);
    cmpbep_node *offset = cmpbep_node_new_const_int(&shader, b, 0, 3, CMPBEP_SIZE_CODE_16);
    cmpbep_node *sample = cmpbe_build_tex_tex(&shader, b, F32X4, 0, 0, 2, 0, sampler, sampler, coordinate, level, offset);
    ASSERT_TRUE(sample);
    cmpbep_node *out = cmpbep_build_colour_space_convert(&shader, b, sample);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->op, CMPBE_OP_VECTOR_COMBINE);
    EXPECT_EQ(out->type, F32X4);
    EXPECT_EQ(cmpbep_node_get_operand(out, (uint32_t)out->attrs.combine[3]), sample);
    EXPECT_EQ(reached_nodes(out, [](const cmpbep_node *n) { return n->op == CMPBE_OP_LD_UNIFORM; }).size(), 3u);
}

/* Compute shaders: a constant standard builds no table, run-time standards
 * of one direction and precision share one, and samples of an external
 * texture are marked for the conversion (textureSize is not). */
TEST(colour_calls, compute_shaders_translate)
{
    const std::string head = "#version 310 es\n#extension GL_EXT_YUV_target : require\n"
                             "#extension GL_OES_EGL_image_external_essl3 : require\n"
                             "layout(local_size_x = 1) in;\nprecision highp float;\n"
                             "uniform highp samplerExternalOES se;\n"
                             "shared vec3 c; shared vec4 v; shared ivec2 sz;\n";
    const std::string dynamic = "yuvCscStandardEXT s = itu_601; if (c.x > 0.5) s = itu_709; ";
    struct shader_case {
        std::string body;
        std::vector<const char *> holds;
        std::vector<const char *> lacks;
        size_t tables;
    };
    const shader_case cases[] = {
        {"c = yuv_2_rgb(c, itu_601);", {"fmul"}, {"$$yuv2rgb"}, 0},
        {dynamic + "c = yuv_2_rgb(c, s); c = yuv_2_rgb(c.zyx, s);", {"@$$yuv2rgb_32 =", "umin"}, {"$$rgb2yuv"}, 1},
        {dynamic + "c = rgb_2_yuv(c, s);", {"@$$rgb2yuv_32 ="}, {"$$yuv2rgb"}, 1},
        {"v = texture(se, v.xy);", {"external_transform", "tex_tex { 9 "}, {}, 0},
        {"sz = textureSize(se, 0);", {"ld_uniform"}, {"external_transform"}, 0},
    };
    for (const shader_case &c : cases) {
        const translated t = translate_compute_with_words(head, c.body, c.holds, c.lacks);
        size_t tables = 0;
        for (size_t at = 0; (at = t.ir.find("\n@$$", at)) != std::string::npos; ++at)
            ++tables;
        EXPECT_EQ(tables, c.tables) << t.ir;
    }
}

} // namespace
