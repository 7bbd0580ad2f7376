/* Names of the driver-supplied per-stage uniforms, the YUV colour-conversion
 * matrices and two small bit helpers shared by the compiler's subsystems. */
#include <math.h>
#include <string.h>

#include "cmpbe/zuno_cmpbe_support.h"

/* Stage columns by compiler stage kind: vertex, fragment, compute,
 * tessellation control, tessellation evaluation, geometry. */
enum { CMPBEPP_COL_VERTEX, CMPBEPP_COL_FRAGMENT, CMPBEPP_COL_COMPUTE, CMPBEPP_COL_TESS_CTRL,
       CMPBEPP_COL_TESS_EVAL, CMPBEPP_COL_GEOMETRY, CMPBEPP_COL_COUNT, CMPBEPP_COL_NONE = -1 };

static int cmpbepp_stage_column(uint32_t kind)
{
    switch (kind) {
    case 1: return CMPBEPP_COL_VERTEX;
    case 2: return CMPBEPP_COL_FRAGMENT;
    case 4: return CMPBEPP_COL_COMPUTE;
    case 5: return CMPBEPP_COL_TESS_CTRL;
    case 6: return CMPBEPP_COL_TESS_EVAL;
    case 7: return CMPBEPP_COL_GEOMETRY;
    default: return CMPBEPP_COL_NONE;
    }
}

#define CMPBEPP_STAGE_NAMES(base)                                                              \
    {                                                                                          \
        base "Vertex", base "Fragment", base "Compute", base "TessCtrl", base "TessEval", \
            base "Geometry"                                                                    \
    }

static const char *const cmpbepp_image_sizes[CMPBEPP_COL_COUNT] = CMPBEPP_STAGE_NAMES("gl_zuno_ImageSizes");
static const char *const cmpbepp_gather_mirror[CMPBEPP_COL_COUNT] =
    CMPBEPP_STAGE_NAMES("gl_zuno_TextureGatherMirror");
static const char *const cmpbepp_texture_sizes[CMPBEPP_COL_COUNT] = CMPBEPP_STAGE_NAMES("gl_zuno_TextureSizes");
static const char *const cmpbepp_ssbo[CMPBEPP_COL_COUNT] = CMPBEPP_STAGE_NAMES("gl_zuno_SSBO");
static const char *const cmpbepp_color_space_coeff[CMPBEPP_COL_COUNT] =
    CMPBEPP_STAGE_NAMES("gl_zuno_ColorSpaceCoeff");

/* The stage's name, or the compute stage's for kinds without a column. */
static const char *cmpbepp_stage_name(const char *const names[CMPBEPP_COL_COUNT], uint32_t kind)
{
    int col = cmpbepp_stage_column(kind);
    return names[col == CMPBEPP_COL_NONE ? CMPBEPP_COL_COMPUTE : col];
}

const char *cmpbep_image_sizes_name(uint32_t kind)
{
    int col = cmpbepp_stage_column(kind);
    return col == CMPBEPP_COL_NONE ? nullptr : cmpbepp_image_sizes[col];
}

const char *cmpbep_texture_gather_mirror_name(uint32_t kind)
{
    return cmpbepp_stage_name(cmpbepp_gather_mirror, kind);
}

const char *cmpbep_texture_sizes_name(uint32_t kind)
{
    return cmpbepp_stage_name(cmpbepp_texture_sizes, kind);
}

const char *cmpbep_ssbo_name(uint32_t kind)
{
    return cmpbepp_stage_name(cmpbepp_ssbo, kind);
}

const char *cmpbep_color_space_coeff_name(uint32_t kind)
{
    return cmpbepp_stage_name(cmpbepp_color_space_coeff, kind);
}

/* ---- Colour conversion -------------------------------------------------- */

/* The chroma terms of one standard: R = Y + r_cr Cr; G = Y + g_cb Cb + g_cr Cr;
 * B = Y + b_cb Cb. */
struct cmpbepp_ycbcr_standard {
    double r_cr, g_cb, g_cr, b_cb;
};

static const cmpbepp_ycbcr_standard cmpbepp_bt601 = {1.402, -0.34413628620102216, -0.7141362862010222, 1.772};
static const cmpbepp_ycbcr_standard cmpbepp_bt709 = {1.5748, -0.1873242729306488, -0.46812427293064884, 1.8556};
static const cmpbepp_ycbcr_standard cmpbepp_bt2020 = {1.4746, -0.1645531268436578, -0.5713531268436577, 1.8814};

/* RGB to YCbCr rows {R, G, B, constant} for Y, Cb, Cr: BT.601 narrow, BT.601
 * full, BT.709 narrow. */
static const double cmpbepp_rgb_to_yuv[3][12] = {
    {0.256788235, 0.504129412, 0.097905882, 0.062745098, -0.148222901, -0.290992785, 0.439215686, 0.501960784,
     0.439215686, -0.367788314, -0.071427373, 0.501960784},
    {0.299, 0.587, 0.114, 0, -0.168735892, -0.331264108, 0.5, 0.501960784, 0.5, -0.418687589, -0.081312411,
     0.501960784},
    {0.182585882, 0.614230588, 0.062007059, 0.062745098, -0.100643732, -0.338571954, 0.439215686, 0.501960784,
     0.439215686, -0.398942163, -0.040273524, 0.501960784},
};

void cmpbep_yuv_to_rgb_coefficients(double matrix[12], uint32_t conversion, uint32_t direction, uint32_t bits)
{
    if (direction != 0) {
        memcpy(matrix, cmpbepp_rgb_to_yuv[conversion <= 1 ? conversion : 2], sizeof(cmpbepp_rgb_to_yuv[0]));
        return;
    }

    /* Range: narrow-range codes scale the studio swing up to 0..1. */
    double m = ldexp(1.0, (int)bits) - 1.0;
    double ys, yo, cs, co;
    if (conversion == 0 || conversion == 2 || conversion == 5 || conversion == 7) {
        double step = ldexp(1.0, (int)bits - 8);
        ys = m / (219.0 * step);
        yo = -16.0 / 219.0;
        cs = m / (224.0 * step);
        co = -128.0 / 224.0;
    } else {
        ys = 1.0;
        yo = 0.0;
        cs = 1.0;
        co = -ldexp(1.0, (int)bits - 1) / m;
    }

    const cmpbepp_ycbcr_standard *s;
    switch (conversion) {
    case 0:
    case 1: s = &cmpbepp_bt601; break;
    case 2:
    case 4: s = &cmpbepp_bt709; break;
    case 5:
    case 6: s = &cmpbepp_bt2020; break;
    default: {
        /* Identity channel mapping with only the range step. */
        const double identity[12] = {ys, 0, 0, yo, 0, cs, 0, co, 0, 0, cs, co};
        memcpy(matrix, identity, sizeof(identity));
        return;
    }
    }
    const double rows[12] = {
        ys, 0, s->r_cr * cs, s->r_cr * co + yo,
        ys, s->g_cb * cs, s->g_cr * cs, s->g_cr * co + s->g_cb * co + yo,
        ys, s->b_cb * cs, 0, s->b_cb * co + yo,
    };
    memcpy(matrix, rows, sizeof(rows));
}

uint32_t cmpbep_mode_to_mask(uint32_t mode)
{
    return mode == 0 ? 0u : mode == 1 ? 0xffffffffu : 0xfffffffeu;
}

uint32_t cmpbep_popcount(uint32_t word)
{
    return (uint32_t)__builtin_popcount(word);
}
