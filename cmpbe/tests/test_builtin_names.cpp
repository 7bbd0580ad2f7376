/* Per-stage built-in names, colour-conversion matrices and bit helpers. */
#include <math.h>

#include <string>

#include "cmpbe_test_util.h"

// Compares three groups of small helpers with expected values: built-in names made of a base and a
// stage suffix, colour-conversion matrices, and bit functions. The matrices are twelve doubles
// stored as three rows of four, the fourth column being the constant offset, and expect_row checks
// one row at a time.
TEST(cmpbe_builtin_names, by_stage_kind)
{
    struct fn_case {
        const char *(*fn)(uint32_t);
        const char *base;
        bool null_for_others;
    };
    // For a kind outside the stage list the image-sizes name is null, so its callers must test for
    // that; the others fall back to the Compute name.
    static const fn_case fns[] = {
        {cmpbep_image_sizes_name, "gl_zuno_ImageSizes", true},
        {cmpbep_texture_gather_mirror_name, "gl_zuno_TextureGatherMirror", false},
        {cmpbep_texture_sizes_name, "gl_zuno_TextureSizes", false},
        {cmpbep_ssbo_name, "gl_zuno_SSBO", false},
        {cmpbep_color_space_coeff_name, "gl_zuno_ColorSpaceCoeff", false},
    };
    static const std::pair<uint32_t, const char *> stages[] = {
        {1, "Vertex"}, {2, "Fragment"}, {4, "Compute"}, {5, "TessCtrl"}, {6, "TessEval"}, {7, "Geometry"},
    };
    for (const fn_case &f : fns) {
        for (const auto &st : stages)
            EXPECT_EQ(f.fn(st.first), std::string(f.base) + st.second);
        for (uint32_t other : {0u, 3u, 8u}) {
            if (f.null_for_others)
                EXPECT_EQ(f.fn(other), nullptr) << f.base << " " << other;
            else
                EXPECT_EQ(f.fn(other), std::string(f.base) + "Compute") << other;
        }
    }
}

static void expect_row(const double *m, int row, std::initializer_list<double> want, const char *what)
{
    int i = 0;
    for (double w : want) {
        EXPECT_NEAR(m[row * 4 + i], w, 1e-12) << what << " row " << row << " column " << i;
        ++i;
    }
}

TEST(cmpbe_yuv, ycbcr_to_rgb)
{
    double m[12];
    cmpbep_yuv_to_rgb_coefficients(m, 1, 0, 8); /* BT.601 full range */
    // The chroma centre is folded into the offset: 1.402 * (Cr - 128/255) leaves -1.402 * 128 /
    // 255 as the constant.
    expect_row(m, 0, {1, 0, 1.402, -1.402 * 128 / 255}, "601 full");
    expect_row(m, 2, {1, 1.772, 0, -1.772 * 128 / 255}, "601 full");

    cmpbep_yuv_to_rgb_coefficients(m, 0, 0, 10); /* BT.601 narrow, 10 bits */
    // Ten-bit narrow luma spans 876 codes and chroma 896, hence the scales. The offsets do not
    // change with the depth, since 64/876 equals 16/219, so yo and co serve the 8-bit rows below
    // as well.
    double ys = 1023.0 / 876, cs = 1023.0 / 896, yo = -16.0 / 219, co = -128.0 / 224;
    expect_row(m, 0, {ys, 0, 1.402 * cs, 1.402 * co + yo}, "601 narrow");
    expect_row(m, 1,
               {ys, -0.34413628620102216 * cs, -0.7141362862010222 * cs,
                -0.7141362862010222 * co + -0.34413628620102216 * co + yo},
               "601 narrow");

    cmpbep_yuv_to_rgb_coefficients(m, 6, 0, 8); /* BT.2020 full */
    expect_row(m, 0, {1, 0, 1.4746, -1.4746 * 128 / 255}, "2020");
    cmpbep_yuv_to_rgb_coefficients(m, 2, 0, 8); /* BT.709 narrow */
    expect_row(m, 2, {255.0 / 219, 1.8556 * 255 / 224, 0, 1.8556 * co + yo}, "709");

    cmpbep_yuv_to_rgb_coefficients(m, 3, 0, 8); /* identity, full range */
    expect_row(m, 0, {1, 0, 0, 0}, "identity");
    // Only the mixing is an identity: this chroma row is still moved by its centre, and the narrow
    // variant below is scaled too.
    expect_row(m, 1, {0, 1, 0, -128.0 / 255}, "identity");
    cmpbep_yuv_to_rgb_coefficients(m, 7, 0, 8); /* identity, narrow range */
    expect_row(m, 2, {0, 0, 255.0 / 224, co}, "identity narrow");
}

TEST(cmpbe_yuv, rgb_to_ycbcr)
{
    double m[12];
    cmpbep_yuv_to_rgb_coefficients(m, 0, 1, 10); /* rows do not depend on the bits */
    // The tolerance in expect_row is finer than these nine decimals, so the function has to return
    // the rounded constants themselves; values worked out to full precision would fail.
    expect_row(m, 0, {0.256788235, 0.504129412, 0.097905882, 0.062745098}, "601 narrow");
    cmpbep_yuv_to_rgb_coefficients(m, 1, 2, 8);
    expect_row(m, 1, {-0.168735892, -0.331264108, 0.5, 0.501960784}, "601 full");
    cmpbep_yuv_to_rgb_coefficients(m, 9, 1, 8);
    expect_row(m, 2, {0.439215686, -0.398942163, -0.040273524, 0.501960784}, "709");
}

TEST(cmpbe_bits, mask_and_popcount)
{
    EXPECT_EQ(cmpbep_mode_to_mask(0), 0u);
    EXPECT_EQ(cmpbep_mode_to_mask(1), 0xffffffffu);
    EXPECT_EQ(cmpbep_mode_to_mask(2), 0xfffffffeu);
    // A mode other than 0 and 1 gives the same mask as 2, with all bits but the lowest.
    EXPECT_EQ(cmpbep_mode_to_mask(77), 0xfffffffeu);
    EXPECT_EQ(cmpbep_popcount(0), 0u);
    EXPECT_EQ(cmpbep_popcount(0xffffffffu), 32u);
    EXPECT_EQ(cmpbep_popcount(0x80000101u), 3u);
}
