/* YUV images on the simulated device: buffers of GBM imported as NV12,
 * NV21, NV16, YV12 and YUYV dma-bufs and sampled through external
 * textures, drawn and read back against a CPU model of the conversion
 * (BT.601 and BT.709, narrow and full range, the chroma siting of each
 * layout). */
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES/gl.h>
#include <GLES3/gl3.h>
#include <GLES2/gl2ext.h>
#include <drm_fourcc.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common_context/zuno_cctx.h"
#include "egl/src/zuno_egl_priv.h"
#include "egl/tests/egl_image_util.h"
#include "egl/tests/egl_test_util.h"
#include "gles/linker/src/zuno_link_instance.h"
#include "gles/src/zuno_gles_priv.h"
#include "platform/sim/zuno_sim.h"
#include "surface/include/zuno_cobj_surface.h"
#include "tests/zuno_test_faults.h"

namespace {

using bytes = std::vector<uint8_t>;

/* A seed from ZUNO_TEST_SEED, else a fixed one. */
uint32_t test_seed()
{
    const char *text = getenv("ZUNO_TEST_SEED");
    return text ? (uint32_t)strtoul(text, nullptr, 0) : 0x5EED175u;
}

uint32_t next_random(uint32_t &state)
{
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

/* The planes of an image: luma W x H, chroma on a grid of W / sx by
 * H / sy, and how they lie in memory. */
enum class layout { nv12, nv21, nv16, yv12, yuyv };

struct yuv_planes {
    uint32_t w, h, sx, sy;
    bytes y, cb, cr; /* row by row */
    uint8_t luma(int32_t x, int32_t yy) const { return y[(size_t)yy * w + x]; }
};

/* What a layout's fourcc, subsampling and chroma sites are: chroma
 * sample i lies at luma position sx i + 1/2 (on the even luma samples)
 * or sx i + sx / 2 (midway), along each axis. */
struct layout_row {
    layout l;
    uint32_t fourcc, sx, sy;
    bool mid_x, mid_y;
};
constexpr layout_row layouts[] = {
    { layout::nv12, DRM_FORMAT_NV12, 2, 2, true, true },  { layout::nv21, DRM_FORMAT_NV21, 2, 2, true, true },
    { layout::nv16, DRM_FORMAT_NV16, 2, 1, false, false }, { layout::yv12, DRM_FORMAT_YVU420, 2, 2, true, true },
    { layout::yuyv, DRM_FORMAT_YUYV, 2, 1, false, false },
};

/* One chroma component at luma pixel (x, y), filtered on its grid the
 * way the sampler's filter says, its edges clamped. */
double chroma_at(const yuv_planes &p, const bytes &c, const layout_row &r, int32_t x, int32_t y, bool linear)
{
    const int32_t cw = (int32_t)(p.w / r.sx), ch = (int32_t)(p.h / r.sy);
    const auto texel = [&](int32_t i, int32_t j) {
        i = i < 0 ? 0 : i >= cw ? cw - 1 : i;
        j = j < 0 ? 0 : j >= ch ? ch - 1 : j;
        return (double)c[(size_t)j * cw + i];
    };
    /* The position in chroma samples of the luma pixel's centre. */
    const auto position = [](int32_t luma, uint32_t s, bool mid) {
        const double site = mid ? s / 2.0 : 0.5;
        return (luma + 0.5 - site) / s;
    };
    const double tx = position(x, r.sx, r.mid_x), ty = position(y, r.sy, r.mid_y);
    if (!linear)
        return texel((int32_t)floor(tx + 0.5), (int32_t)floor(ty + 0.5));
    const int32_t i = (int32_t)floor(tx), j = (int32_t)floor(ty);
    const double fx = tx - i, fy = ty - j;
    return (1 - fy) * ((1 - fx) * texel(i, j) + fx * texel(i + 1, j)) +
           fy * ((1 - fx) * texel(i, j + 1) + fx * texel(i + 1, j + 1));
}

/* R'G'B' of 8-bit Y'CbCr samples under a matrix (its luma weights kr,
 * kb) and a range. */
void to_rgb(double y, double cb, double cr, double kr, double kb, bool full, double rgb[3])
{
    const double luma = full ? y / 255.0 : (y - 16.0) / 219.0;
    const double pb = (cb - 128.0) / (full ? 255.0 : 224.0), pr = (cr - 128.0) / (full ? 255.0 : 224.0);
    const double kg = 1.0 - kr - kb;
    rgb[0] = luma + 2.0 * (1.0 - kr) * pr;
    rgb[1] = luma - 2.0 * (1.0 - kb) * kb / kg * pb - 2.0 * (1.0 - kr) * kr / kg * pr;
    rgb[2] = luma + 2.0 * (1.0 - kb) * pb;
}

/* The bytes of the planes in the layout's memory order, and the plane
 * offsets and pitches of its import. */
bytes pack(const yuv_planes &p, layout l, uint32_t offsets[3], uint32_t pitches[3])
{
    const uint32_t n = p.w * p.h, cn = (uint32_t)p.cb.size();
    bytes m;
    if (l == layout::yuyv) {
        m.resize((size_t)n * 2);
        for (uint32_t i = 0; i < n / 2; ++i) {
            m[4 * i] = p.y[2 * i];
            m[4 * i + 1] = p.cb[i];
            m[4 * i + 2] = p.y[2 * i + 1];
            m[4 * i + 3] = p.cr[i];
        }
        offsets[0] = 0;
        pitches[0] = p.w * 2;
        return m;
    }
    m = p.y;
    offsets[0] = 0;
    pitches[0] = p.w;
    offsets[1] = n;
    if (l == layout::yv12) {
        /* V's plane, then U's, each of their own pitch. */
        m.insert(m.end(), p.cr.begin(), p.cr.end());
        m.insert(m.end(), p.cb.begin(), p.cb.end());
        pitches[1] = pitches[2] = p.w / p.sx;
        offsets[2] = n + cn;
        return m;
    }
    pitches[1] = p.w;
    for (uint32_t i = 0; i < cn; ++i) {
        m.push_back(l == layout::nv21 ? p.cr[i] : p.cb[i]);
        m.push_back(l == layout::nv21 ? p.cb[i] : p.cr[i]);
    }
    return m;
}

/* Planes of W x H for layout row `r` filled with random bytes. */
yuv_planes random_planes(const layout_row &r, uint32_t w, uint32_t h, uint32_t &state)
{
    yuv_planes p{ w, h, r.sx, r.sy, {}, {}, {} };
    p.y.resize((size_t)w * h);
    p.cb.resize((size_t)(w / r.sx) * (h / r.sy));
    p.cr.resize(p.cb.size());
    for (bytes *plane : { &p.y, &p.cb, &p.cr })
        for (uint8_t &b : *plane)
            b = (uint8_t)next_random(state);
    return p;
}

/* The pixels of `out` (W x H) whose colour is not the CPU's conversion
 * of the planes under `space` and `range`, within three steps; the first
 * ones reported. */
size_t conversion_mismatches(const yuv_planes &p, const layout_row &r, EGLint space, EGLint range, bool linear,
                             const bytes &out)
{
    const bool full = range == EGL_YUV_FULL_RANGE_EXT;
    const double kr = space == EGL_ITU_REC709_EXT ? 0.2126 : 0.299;
    const double kb = space == EGL_ITU_REC709_EXT ? 0.0722 : 0.114;
    size_t wrong = 0;
    for (int32_t y = 0; y < (int32_t)p.h; ++y)
        for (int32_t x = 0; x < (int32_t)p.w; ++x) {
            double rgb[3];
            to_rgb(p.luma(x, y), chroma_at(p, p.cb, r, x, y, linear), chroma_at(p, p.cr, r, x, y, linear), kr, kb,
                   full, rgb);
            const uint8_t *got = &out[((size_t)y * p.w + x) * 4];
            for (uint32_t ch = 0; ch < 3; ++ch) {
                const double want = 255.0 * (rgb[ch] < 0 ? 0 : rgb[ch] > 1 ? 1 : rgb[ch]);
                if (fabs(got[ch] - want) > 3.0 && wrong++ < 4)
                    ADD_FAILURE() << "(" << x << ", " << y << ") channel " << ch << ": " << (int)got[ch] << ", want "
                                  << want;
            }
        }
    return wrong;
}

class egl_yuv_test : public egl_display_test, protected egl_image_calls {
protected:
    static constexpr EGLint W = 16, H = 8;
    EGLContext ctx = EGL_NO_CONTEXT;
    EGLSurface pbuffer = EGL_NO_SURFACE;

    void SetUp() override
    {
        egl_display_test::SetUp();
        const EGLint config_attributes[] = { EGL_RED_SIZE,   8, EGL_GREEN_SIZE,   8,
                                             EGL_BLUE_SIZE,  8, EGL_ALPHA_SIZE,   8,
                                             EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_NONE };
        EGLConfig config = nullptr;
        EGLint n = 0;
        ASSERT_EQ(eglChooseConfig(dpy, config_attributes, &config, 1, &n), EGL_TRUE);
        const EGLint size[] = { EGL_WIDTH, W, EGL_HEIGHT, H, EGL_NONE };
        pbuffer = eglCreatePbufferSurface(dpy, config, size);
        const EGLint version[] = { EGL_CONTEXT_CLIENT_VERSION, 3, EGL_NONE };
        ctx = eglCreateContext(dpy, config, EGL_NO_CONTEXT, version);
        ASSERT_TRUE(pbuffer != EGL_NO_SURFACE && ctx != EGL_NO_CONTEXT) << std::hex << eglGetError();
        ASSERT_EQ(eglMakeCurrent(dpy, pbuffer, pbuffer, ctx), EGL_TRUE);
        ASSERT_TRUE(load_image_calls());
    }
    void TearDown() override
    {
        eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        eglDestroySurface(dpy, pbuffer);
        eglDestroyContext(dpy, ctx);
        if (es1 != EGL_NO_CONTEXT) {
            eglDestroySurface(dpy, es1_pbuffer);
            eglDestroyContext(dpy, es1);
        }
        egl_display_test::TearDown();
    }
    /* An OpenGL ES 1.1 context over a pbuffer of its own made current
     * (made once), or the fixture's ES 3 context again. */
    EGLContext es1 = EGL_NO_CONTEXT;
    EGLSurface es1_pbuffer = EGL_NO_SURFACE;
    bool use_es1()
    {
        if (es1 == EGL_NO_CONTEXT) {
            const EGLint attributes[] = { EGL_RED_SIZE,     8, EGL_GREEN_SIZE,      8,
                                          EGL_BLUE_SIZE,    8, EGL_ALPHA_SIZE,      8,
                                          EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES_BIT,
                                          EGL_NONE };
            EGLConfig config = nullptr;
            EGLint n = 0;
            const EGLint size[] = { EGL_WIDTH, W, EGL_HEIGHT, H, EGL_NONE };
            const EGLint version[] = { EGL_CONTEXT_CLIENT_VERSION, 1, EGL_NONE };
            if (eglChooseConfig(dpy, attributes, &config, 1, &n) != EGL_TRUE || n != 1)
                return false;
            es1_pbuffer = eglCreatePbufferSurface(dpy, config, size);
            es1 = eglCreateContext(dpy, config, EGL_NO_CONTEXT, version);
        }
        return es1 != EGL_NO_CONTEXT && es1_pbuffer != EGL_NO_SURFACE &&
               eglMakeCurrent(dpy, es1_pbuffer, es1_pbuffer, es1) == EGL_TRUE;
    }
    void use_es3() { EXPECT_EQ(eglMakeCurrent(dpy, pbuffer, pbuffer, ctx), EGL_TRUE); }
    /* An external texture over the dma-buf image of `attributes` (the
     * image keeps its own copy of the caller's fd, which is closed),
     * filtered by `filter`; *image is EGL_NO_IMAGE_KHR when refused. */
    GLuint external_texture(const EGLint *attributes, int fd, GLint filter, EGLImageKHR *image)
    {
        *image = create_image(dpy, EGL_NO_CONTEXT, EGL_LINUX_DMA_BUF_EXT, nullptr, attributes);
        close(fd);
        EXPECT_NE(*image, EGL_NO_IMAGE_KHR) << std::hex << eglGetError();
        GLuint t = 0;
        glGenTextures(1, &t);
        glBindTexture(GL_TEXTURE_EXTERNAL_OES, t);
        target_texture(GL_TEXTURE_EXTERNAL_OES, *image);
        glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_MIN_FILTER, filter);
        glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_MAG_FILTER, filter);
        return t;
    }
    /* The planes packed in layout `l` into `bo` and imported with the
     * colour-space and range hints as an external texture filtered by
     * `filter`; *image is EGL_NO_IMAGE_KHR when refused. */
    GLuint import_yuv(gbm_bo *bo, const yuv_planes &p, layout l, EGLint space, EGLint range, GLint filter,
                      EGLImageKHR *image)
    {
        *image = EGL_NO_IMAGE_KHR;
        uint32_t offsets[3] = {}, pitches[3] = {};
        const bytes memory = pack(p, l, offsets, pitches);
        EXPECT_EQ(gbm_bo_write(bo, memory.data(), memory.size()), 0);
        const int fd = gbm_bo_get_fd(bo);
        EXPECT_GE(fd, 0);
        std::vector<EGLint> attributes = { EGL_WIDTH,     W, EGL_HEIGHT, H, EGL_LINUX_DRM_FOURCC_EXT,
                                           (EGLint)layouts[(int)l].fourcc, EGL_YUV_COLOR_SPACE_HINT_EXT, space,
                                           EGL_SAMPLE_RANGE_HINT_EXT, range };
        const uint32_t planes = l == layout::yuyv ? 1 : l == layout::yv12 ? 3 : 2;
        for (uint32_t i = 0; i < planes; ++i) {
            const EGLint plane[] = { EGL_DMA_BUF_PLANE0_FD_EXT + 3 * (EGLint)i, fd,
                                     EGL_DMA_BUF_PLANE0_OFFSET_EXT + 3 * (EGLint)i, (EGLint)offsets[i],
                                     EGL_DMA_BUF_PLANE0_PITCH_EXT + 3 * (EGLint)i, (EGLint)pitches[i] };
            attributes.insert(attributes.end(), plane, plane + 6);
        }
        attributes.push_back(EGL_NONE);
        return fd < 0 ? 0 : external_texture(attributes.data(), fd, filter, image);
    }
    zuno_sim_job_counts fragment_jobs()
    {
        return zuno_sim_get_job_counts(eglp_display_get_cctx(dpy)->base.fd, ZUNO_SIM_JOB_FRAGMENT);
    }
    /* An ABGR8888 buffer of W x H whose byte i is i * mul + add, imported
     * as a nearest-filtered external texture. */
    struct rgb_image {
        gbm_bo *bo = nullptr;
        uint32_t stride = 0;
        bytes rows;
        EGLImageKHR image = EGL_NO_IMAGE_KHR;
        GLuint texture = 0;
    };
    void import_rgb(uint32_t mul, uint32_t add, rgb_image *out)
    {
        out->bo = gbm_bo_create(dev.gbm, W, H, GBM_FORMAT_ABGR8888, GBM_BO_USE_RENDERING);
        ASSERT_NE(out->bo, nullptr);
        out->stride = gbm_bo_get_stride(out->bo);
        out->rows.assign((size_t)out->stride * H, 0);
        for (size_t i = 0; i < out->rows.size(); ++i)
            out->rows[i] = (uint8_t)(i * mul + add);
        ASSERT_EQ(gbm_bo_write(out->bo, out->rows.data(), out->rows.size()), 0);
        const int fd = gbm_bo_get_fd(out->bo);
        const EGLint attributes[] = { EGL_WIDTH, W, EGL_HEIGHT, H, EGL_LINUX_DRM_FOURCC_EXT, (EGLint)GBM_FORMAT_ABGR8888,
                                      EGL_DMA_BUF_PLANE0_FD_EXT, fd, EGL_DMA_BUF_PLANE0_OFFSET_EXT, 0,
                                      EGL_DMA_BUF_PLANE0_PITCH_EXT, (EGLint)out->stride, EGL_NONE };
        out->texture = external_texture(attributes, fd, GL_NEAREST, &out->image);
        ASSERT_NE(out->image, EGL_NO_IMAGE_KHR);
    }
    /* The first `channels` channels of each read-back pixel against the
     * image's bytes, within one step; the first mismatches reported. */
    static size_t rgb_mismatches(const rgb_image &in, const bytes &out, uint32_t channels)
    {
        size_t wrong = 0;
        for (int32_t y = 0; y < H; ++y)
            for (int32_t x = 0; x < W; ++x)
                for (uint32_t ch = 0; ch < channels; ++ch) {
                    const int want = in.rows[(size_t)y * in.stride + 4 * x + ch];
                    const int got = out[((size_t)y * W + x) * 4 + ch];
                    if (abs(got - want) > 1 && wrong++ < 4)
                        ADD_FAILURE() << "(" << x << ", " << y << ") channel " << ch << ": " << got << ", want "
                                      << want;
                }
        return wrong;
    }
    void release(rgb_image &in)
    {
        glDeleteTextures(1, &in.texture);
        EXPECT_EQ(destroy_image(dpy, in.image), EGL_TRUE);
        gbm_bo_destroy(in.bo);
    }
};

/* How the fragment shader hands the external sample on. */
enum class sample_use {
    rgb,    /* its colour with alpha 1 */
    behind, /* its colour with the alpha of a 2D sampler of unit 1 before it,
             * so that the external one takes a later texture slot */
    direct, /* the sample itself, straight to the output */
};

/* The fragment variant key bits of the fast external-sampler variant and
 * of the one without the samplers' transforms. */
constexpr uint32_t fast_external_key = 0x1000000u, no_transform_key = 0x20000u;

/* The fragment variant key the last draw's fragment stage ran with. */
uint32_t drawn_fragment_key()
{
    const gles_context *gles = eglp_get_current_gles_context();
    return gles ? gles->draw_state.fragment_key : 0u;
}

/* A quad over the whole pbuffer sampling unit 0's external texture at
 * each pixel's centre; its pixels as read back. `key` (when not null)
 * gets the draw's fragment variant key. */
/* A program whose fragment stage hands unit 0's external sample on as
 * `use` says, made current. */
GLuint use_external_program(sample_use use)
{
    const char *const sources[4] = {
        "attribute vec2 p;\nvarying highp vec2 uv;\n"
        "void main() { uv = p * 0.5 + 0.5; gl_Position = vec4(p, 0.0, 1.0); }\n",
        "#extension GL_OES_EGL_image_external : require\nprecision mediump float;\n"
        "uniform samplerExternalOES s;\nvarying highp vec2 uv;\n"
        "void main() { gl_FragColor = vec4(texture2D(s, uv).rgb, 1.0); }\n",
        "#extension GL_OES_EGL_image_external : require\nprecision mediump float;\n"
        "uniform sampler2D a;\nuniform samplerExternalOES s;\nvarying highp vec2 uv;\n"
        "void main() { gl_FragColor = vec4(texture2D(s, uv).rgb, texture2D(a, uv).a); }\n",
        "#extension GL_OES_EGL_image_external : require\nprecision mediump float;\n"
        "uniform samplerExternalOES s;\nvarying highp vec2 uv;\n"
        "void main() { gl_FragColor = texture2D(s, uv); }\n",
    };
    const GLuint program = glCreateProgram();
    for (uint32_t i = 0; i < 2; ++i) {
        const GLuint shader = glCreateShader(i ? GL_FRAGMENT_SHADER : GL_VERTEX_SHADER);
        glShaderSource(shader, 1, &sources[i == 0 ? 0 : 1 + (uint32_t)use], nullptr);
        glCompileShader(shader);
        glAttachShader(program, shader);
        glDeleteShader(shader);
    }
    glBindAttribLocation(program, 0, "p");
    glLinkProgram(program);
    GLint linked = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    EXPECT_EQ(linked, 1);
    glUseProgram(program);
    return program;
}

/* The whole pbuffer's pixels as read back. */
bytes read_back(GLint width, GLint height)
{
    bytes out((size_t)width * height * 4, 0xEE);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    return out;
}

/* A quad over the whole pbuffer with the current program. */
void draw_quad()
{
    const float quad[4][2] = { { -1, -1 }, { 1, -1 }, { -1, 1 }, { 1, 1 } };
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, quad);
    glEnableVertexAttribArray(0);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glDisableVertexAttribArray(0);
}

bytes draw_external(GLint width, GLint height, sample_use use = sample_use::rgb, uint32_t *key = nullptr)
{
    const GLuint program = use_external_program(use);
    GLuint opaque = 0;
    if (use == sample_use::behind) {
        const uint8_t white[4] = { 0xFF, 0xFF, 0xFF, 0xFF };
        glGenTextures(1, &opaque);
        glActiveTexture(GL_TEXTURE1);
        glBindTexture(GL_TEXTURE_2D, opaque);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, white);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glActiveTexture(GL_TEXTURE0);
        glUniform1i(glGetUniformLocation(program, "a"), 1);
        glUniform1i(glGetUniformLocation(program, "s"), 0);
    }
    draw_quad();
    if (key)
        *key = drawn_fragment_key();
    const bytes out = read_back(width, height);
    glUseProgram(0);
    glDeleteProgram(program);
    glDeleteTextures(1, &opaque);
    return out;
}

/* The same quad drawn by OpenGL ES 1.1's fixed function: unit 0's
 * external texture replacing the colour. */
bytes draw_fixed_function(GLint width, GLint height)
{
    glEnable(GL_TEXTURE_EXTERNAL_OES);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    const float quad[4][2] = { { -1, -1 }, { 1, -1 }, { -1, 1 }, { 1, 1 } };
    const float uv[4][2] = { { 0, 0 }, { 1, 0 }, { 0, 1 }, { 1, 1 } };
    glEnableClientState(GL_VERTEX_ARRAY);
    glVertexPointer(2, GL_FLOAT, 0, quad);
    glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    glTexCoordPointer(2, GL_FLOAT, 0, uv);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    bytes out((size_t)width * height * 4, 0xEE);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    glDisableClientState(GL_VERTEX_ARRAY);
    glDisableClientState(GL_TEXTURE_COORD_ARRAY);
    return out;
}

TEST_F(egl_yuv_test, external_yuv_images_draw_their_colours_converted)
{
    /* Each layout under one matrix and range, with either filter: luma
     * from its own grid, chroma from the coarser one at the layout's
     * sites (linear filtering shows them), then BT.601 or BT.709 in
     * narrow or full range, against the CPU's conversion. */
    struct conversion_case {
        layout l;
        EGLint space, range;
        bool linear;
        sample_use use;
        bool es1;   /* drawn by OpenGL ES 1.1's fixed function */
        GLenum on; /* a capability on for the draw (blending by the default factors keeps the source), or 0 */
    };
    const conversion_case cases[] = {
        { layout::nv12, EGL_ITU_REC601_EXT, EGL_YUV_NARROW_RANGE_EXT, true, sample_use::rgb, false, 0 },
        { layout::nv21, EGL_ITU_REC709_EXT, EGL_YUV_FULL_RANGE_EXT, false, sample_use::rgb, false, 0 },
        { layout::nv16, EGL_ITU_REC601_EXT, EGL_YUV_FULL_RANGE_EXT, true, sample_use::rgb, false, 0 },
        { layout::yv12, EGL_ITU_REC709_EXT, EGL_YUV_NARROW_RANGE_EXT, true, sample_use::rgb, false, 0 },
        { layout::yuyv, EGL_ITU_REC601_EXT, EGL_YUV_NARROW_RANGE_EXT, true, sample_use::rgb, false, 0 },
        { layout::nv12, EGL_ITU_REC709_EXT, EGL_YUV_FULL_RANGE_EXT, false, sample_use::behind, false, 0 },
        { layout::nv12, EGL_ITU_REC601_EXT, EGL_YUV_NARROW_RANGE_EXT, false, sample_use::rgb, true, 0 },
        /* The sample straight to the output takes the shader's fast
         * transform, which reads its coefficients packed. */
        { layout::nv12, EGL_ITU_REC601_EXT, EGL_YUV_NARROW_RANGE_EXT, true, sample_use::direct, false, 0 },
        { layout::yv12, EGL_ITU_REC709_EXT, EGL_YUV_FULL_RANGE_EXT, false, sample_use::direct, false, 0 },
        { layout::nv21, EGL_ITU_REC601_EXT, EGL_YUV_FULL_RANGE_EXT, true, sample_use::direct, false, 0 },
        /* Blending or alpha to coverage asks for the general transform. */
        { layout::nv12, EGL_ITU_REC709_EXT, EGL_YUV_NARROW_RANGE_EXT, true, sample_use::direct, false, GL_BLEND },
        { layout::nv12, EGL_ITU_REC601_EXT, EGL_YUV_FULL_RANGE_EXT, false, sample_use::direct, false,
          GL_SAMPLE_ALPHA_TO_COVERAGE },
    };
    const uint32_t seed = test_seed();
    SCOPED_TRACE(testing::Message() << "ZUNO_TEST_SEED=" << seed);
    uint32_t state = seed;
    gbm_bo *bo = gbm_bo_create(dev.gbm, 64, 64, GBM_FORMAT_ABGR8888, GBM_BO_USE_RENDERING);
    ASSERT_NE(bo, nullptr);
    for (const conversion_case &c : cases) {
        const layout_row &r = layouts[(int)c.l];
        SCOPED_TRACE(testing::Message() << "layout " << (int)c.l << ", space 0x" << std::hex << c.space
                                        << ", range 0x" << c.range << (c.linear ? ", linear" : ", nearest")
                                        << (c.use == sample_use::behind ? ", behind a 2D sampler"
                                            : c.use == sample_use::direct ? ", straight to the output"
                                                                          : "")
                                        << (c.es1 ? ", ES 1.1" : "") << (c.on ? ", a capability on" : ""));
        if (c.es1) {
            ASSERT_TRUE(use_es1());
        }
        const yuv_planes p = random_planes(r, W, H, state);
        EGLImageKHR image;
        const GLuint t = import_yuv(bo, p, c.l, c.space, c.range, c.linear ? GL_LINEAR : GL_NEAREST, &image);
        ASSERT_NE(image, EGL_NO_IMAGE_KHR);
        const zuno_sim_job_counts before = fragment_jobs();
        uint32_t key = 0;
        if (c.on)
            glEnable(c.on);
        const bytes out = c.es1 ? draw_fixed_function(W, H) : draw_external(W, H, c.use, &key);
        if (c.on)
            glDisable(c.on);
        EXPECT_EQ((key & fast_external_key) != 0, c.use == sample_use::direct && !c.on)
            << "the fast variant is the direct form's alone";
        EXPECT_EQ(key & no_transform_key, 0u) << "a YUV image needs its transform";
        EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
        const zuno_sim_job_counts after = fragment_jobs();
        EXPECT_EQ(after.unmodelled, before.unmodelled);
        EXPECT_GT(after.modelled, before.modelled);
        if (c.use == sample_use::direct) {
            /* The general transform's pixels, within one step, and the
             * image's alpha (1). */
            const bytes general = draw_external(W, H);
            EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
            size_t apart = 0;
            for (size_t i = 0; i < out.size(); ++i)
                if (abs(out[i] - general[i]) > 1 && apart++ < 4)
                    ADD_FAILURE() << "byte " << i << ": " << (int)out[i] << ", the general transform " << (int)general[i];
            EXPECT_EQ(apart, 0u);
        }

        EXPECT_EQ(conversion_mismatches(p, r, c.space, c.range, c.linear, out), 0u);
        glDeleteTextures(1, &t);
        EXPECT_EQ(destroy_image(dpy, image), EGL_TRUE);
        if (c.es1)
            use_es3();
    }
    gbm_bo_destroy(bo);
}

TEST_F(egl_yuv_test, one_program_follows_the_image_of_its_unit_and_rewrites_rows_only_on_a_change)
{
    /* One program drawn over images of other conversions in turn, and
     * with blending turned on and off (the fast transform reads its rows
     * packed, the general one not): every draw's pixels follow the image
     * bound now, and a draw whose unit asks for the rows already written
     * stores no uniform (the stages upload nothing new). */
    const uint32_t seed = test_seed();
    SCOPED_TRACE(testing::Message() << "ZUNO_TEST_SEED=" << seed);
    uint32_t state = seed;
    struct image_case {
        layout l;
        EGLint space, range;
    };
    const image_case images[2] = { { layout::nv12, EGL_ITU_REC601_EXT, EGL_YUV_NARROW_RANGE_EXT },
                                   { layout::yv12, EGL_ITU_REC709_EXT, EGL_YUV_FULL_RANGE_EXT } };
    gbm_bo *bos[2] = {};
    yuv_planes planes[2];
    GLuint textures[2] = {};
    EGLImageKHR handles[2] = { EGL_NO_IMAGE_KHR, EGL_NO_IMAGE_KHR };
    for (uint32_t i = 0; i < 2; ++i) {
        bos[i] = gbm_bo_create(dev.gbm, 64, 64, GBM_FORMAT_ABGR8888, GBM_BO_USE_RENDERING);
        ASSERT_NE(bos[i], nullptr);
        planes[i] = random_planes(layouts[(int)images[i].l], W, H, state);
        textures[i] = import_yuv(bos[i], planes[i], images[i].l, images[i].space, images[i].range, GL_NEAREST,
                                 &handles[i]);
        ASSERT_NE(handles[i], EGL_NO_IMAGE_KHR);
    }
    const GLuint program = use_external_program(sample_use::direct);
    const gles_context *gles = eglp_get_current_gles_context();
    ASSERT_NE(gles, nullptr);
    auto serial = [&]() {
        const gles_program_link_result *result = gles->program.current_result;
        const link_stage_storage *g = result && result->instance ? result->instance->stage_storage[LINK_SLOT_FRAGMENT]
                                                                 : nullptr;
        return g ? g->uniform_serial : 0u;
    };
    struct step {
        uint32_t image;
        bool blend;
        bool rewrites; /* the rows change from the last draw's */
    };
    const step steps[] = {
        { 0, false, true }, { 0, false, false }, { 1, false, true }, { 1, false, false },
        { 1, true, true },  { 1, true, false },  { 0, true, true },  { 0, false, true },
    };
    for (const step &st : steps) {
        SCOPED_TRACE(testing::Message() << "image " << st.image << (st.blend ? ", blending" : ""));
        glBindTexture(GL_TEXTURE_EXTERNAL_OES, textures[st.image]);
        if (st.blend)
            glEnable(GL_BLEND);
        const uint32_t before = serial();
        draw_quad();
        const uint32_t after = serial();
        EXPECT_EQ(drawn_fragment_key() & fast_external_key, st.blend ? 0u : fast_external_key);
        glDisable(GL_BLEND);
        EXPECT_EQ(after != before, st.rewrites);
        const bytes out = read_back(W, H);
        EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
        const image_case &c = images[st.image];
        EXPECT_EQ(conversion_mismatches(planes[st.image], layouts[(int)c.l], c.space, c.range, false, out), 0u);
    }
    glUseProgram(0);
    glDeleteProgram(program);
    for (uint32_t i = 0; i < 2; ++i) {
        glDeleteTextures(1, &textures[i]);
        EXPECT_EQ(destroy_image(dpy, handles[i]), EGL_TRUE);
        gbm_bo_destroy(bos[i]);
    }
}

TEST_F(egl_yuv_test, an_external_rgb_image_draws_its_colours_unchanged)
{
    /* An RGB image needs no conversion: the draw takes the program's
     * variant without the samplers' transforms, its sample straight to the
     * output as well. */
    rgb_image in;
    ASSERT_NO_FATAL_FAILURE(import_rgb(37, 11, &in));
    for (const sample_use use : { sample_use::rgb, sample_use::direct }) {
        SCOPED_TRACE((int)use);
        uint32_t key = 0;
        const bytes out = draw_external(W, H, use, &key);
        EXPECT_EQ(rgb_mismatches(in, out, use == sample_use::direct ? 4 : 3), 0u);
        /* Nothing to convert: the variant without the transforms. */
        EXPECT_EQ(key & (no_transform_key | fast_external_key), no_transform_key);
    }
    release(in);
}

TEST_F(egl_yuv_test, yuv_forms_the_texture_unit_does_not_model_are_counted_never_guessed)
{
    /* Sampling positions without a model, a 16-bit layout and a tiled
     * NV12: the draw's fragment job is counted unmodelled and says why. */
    zuno_test_allow_gpu_faults();
    const cobj_pixel_format nv12 = 0x1026a88ull, layout_mask = 0xFull << 23;
    struct unmodelled_case {
        const char *what;
        cobj_pixel_format word;
        const char *reason;
    };
    const unmodelled_case cases[] = {
        { "4:2:0 of sampling code 4", (nv12 & ~0xFF000ull) | 44u << 12, "chroma siting" },
        { "P010", 0x10001036690ull, "layout the texture unit" },
        { "tiled NV12", (nv12 & ~layout_mask) | 1ull << 23, "other than rows" },
    };
    gles_context *gles = eglp_get_current_gles_context();
    cctx_context *cctx = eglp_display_get_cctx(dpy);
    for (const unmodelled_case &c : cases) {
        SCOPED_TRACE(c.what);
        cobj_surface_template *tmpl = cobj_surface_template_create(cctx, GLES_IMAGE_TEMPLATE_FLAGS, W, H, 1, c.word, 0);
        ASSERT_NE(tmpl, nullptr);
        GLuint t = 0;
        glGenTextures(1, &t);
        glBindTexture(GL_TEXTURE_EXTERNAL_OES, t);
        cobj_pixel_format row_word;
        const gles_format_index row = gles_format_row_from_pixel_format(&c.word, &row_word);
        ASSERT_EQ(gles_texture_set_external_images(gles->textures.bindings[GLES_TEXTURE_EXTERNAL][0], 0, 1, &tmpl, row,
                                                   c.word, 1, nullptr, 0, 0),
                  0);
        cobj_surface_template_release(tmpl);
        const zuno_sim_job_counts before = fragment_jobs();
        draw_external(W, H);
        glGetError();
        EXPECT_EQ(fragment_jobs().unmodelled, before.unmodelled + 1);
        char message[256] = "";
        zuno_sim_last_clause_message(message, sizeof(message));
        EXPECT_NE(strstr(message, c.reason), nullptr) << message;
        glDeleteTextures(1, &t);
    }
}

TEST_F(egl_yuv_test, an_external_image_is_the_texture_of_an_es1_unit)
{
    /* The fixed-function program's sampler of an external lookup is an
     * external sampler, so the unit's external texture is sampled (not its
     * 2D texture, here none). */
    ASSERT_TRUE(use_es1());
    rgb_image in;
    ASSERT_NO_FATAL_FAILURE(import_rgb(53, 7, &in));
    const zuno_sim_job_counts before = fragment_jobs();
    const bytes out = draw_fixed_function(W, H);
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    EXPECT_EQ(fragment_jobs().unmodelled, before.unmodelled);
    EXPECT_EQ(rgb_mismatches(in, out, 4), 0u);
    release(in);
    use_es3();
}

TEST_F(egl_yuv_test, an_external_unit_without_an_image_samples_black)
{
    /* The unit's dummy, of the storage-less format, reads 0, 0, 0, 1. */
    GLuint t = 0;
    glGenTextures(1, &t);
    glBindTexture(GL_TEXTURE_EXTERNAL_OES, t);
    const zuno_sim_job_counts before = fragment_jobs();
    const bytes out = draw_external(W, H);
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    const zuno_sim_job_counts after = fragment_jobs();
    EXPECT_EQ(after.unmodelled, before.unmodelled);
    EXPECT_GT(after.modelled, before.modelled);
    size_t wrong = 0;
    for (size_t i = 0; i < out.size(); i += 4)
        wrong += out[i] != 0 || out[i + 1] != 0 || out[i + 2] != 0 || out[i + 3] != 0xFF;
    EXPECT_EQ(wrong, 0u);
    glDeleteTextures(1, &t);
}

TEST_F(egl_yuv_test, a_subsampled_yuv_image_as_a_colour_attachment_is_unsupported_and_keeps_its_content)
{
    /* A render target holds one value a pixel in every plane, so an image
     * whose chroma is subsampled (4:2:0 in one or two chroma planes, packed
     * 4:2:2) cannot be rendered: the framebuffer is unsupported, with no
     * error of its own; reads, clears and draws through it are refused,
     * no fragment job runs, and the image samples as before. */
    for (layout l : { layout::nv12, layout::yv12, layout::yuyv }) {
        const layout_row &r = layouts[(int)l];
        SCOPED_TRACE((int)l);
        yuv_planes p{ (uint32_t)W, (uint32_t)H, r.sx, r.sy, {}, {}, {} };
        p.y.assign((size_t)W * H, 100);
        p.cb.assign((size_t)(W / r.sx) * (H / r.sy), 90);
        p.cr.assign(p.cb.size(), 200);
        gbm_bo *bo = gbm_bo_create(dev.gbm, 64, 64, GBM_FORMAT_ABGR8888, GBM_BO_USE_RENDERING);
        ASSERT_NE(bo, nullptr);
        EGLImageKHR image;
        const GLuint t = import_yuv(bo, p, l, EGL_ITU_REC601_EXT, EGL_YUV_FULL_RANGE_EXT, GL_NEAREST, &image);
        ASSERT_NE(image, EGL_NO_IMAGE_KHR);
        glFinish();
        const zuno_sim_job_counts before = fragment_jobs();
        GLuint fbo = 0;
        glGenFramebuffers(1, &fbo);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_EXTERNAL_OES, t, 0);
        EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
        EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_UNSUPPORTED);
        EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
        uint8_t pixel[4] = { 1, 2, 3, 4 };
        glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
        EXPECT_EQ(glGetError(), (GLenum)GL_INVALID_FRAMEBUFFER_OPERATION);
        EXPECT_EQ(pixel[0], 1u);
        glClearColor(1, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        EXPECT_EQ(glGetError(), (GLenum)GL_INVALID_FRAMEBUFFER_OPERATION);
        const GLuint program = use_external_program(sample_use::rgb);
        draw_quad();
        EXPECT_EQ(glGetError(), (GLenum)GL_INVALID_FRAMEBUFFER_OPERATION);
        glUseProgram(0);
        glDeleteProgram(program);
        glFinish();
        const zuno_sim_job_counts after = fragment_jobs();
        EXPECT_EQ(after.modelled, before.modelled);
        EXPECT_EQ(after.unmodelled, before.unmodelled);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(1, &fbo);

        double rgb[3];
        to_rgb(100, 90, 200, 0.299, 0.114, true, rgb);
        const bytes out = draw_external(W, H);
        EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
        size_t wrong = 0;
        for (size_t i = 0; i < out.size(); i += 4)
            for (uint32_t ch = 0; ch < 3; ++ch) {
                const double want = 255.0 * (rgb[ch] < 0 ? 0 : rgb[ch] > 1 ? 1 : rgb[ch]);
                if (fabs(out[i + ch] - want) > 3.0 && wrong++ < 4)
                    ADD_FAILURE() << "pixel " << i / 4 << " channel " << ch << ": " << (int)out[i + ch] << ", want "
                                  << want;
            }
        EXPECT_EQ(wrong, 0u);
        glDeleteTextures(1, &t);
        EXPECT_EQ(destroy_image(dpy, image), EGL_TRUE);
        gbm_bo_destroy(bo);
    }
}

/* The only YUV forms an application can import are subsampled: a
 * 4:4:4 packed fourcc is refused, so no renderable YUV image reaches a
 * framebuffer. */
TEST_F(egl_yuv_test, full_resolution_yuv_fourccs_are_refused_at_import)
{
    gbm_bo *bo = gbm_bo_create(dev.gbm, 64, 64, GBM_FORMAT_ABGR8888, GBM_BO_USE_RENDERING);
    ASSERT_NE(bo, nullptr);
    for (uint32_t fourcc : { (uint32_t)DRM_FORMAT_Y410, (uint32_t)DRM_FORMAT_AYUV, (uint32_t)DRM_FORMAT_XYUV8888 }) {
        SCOPED_TRACE(fourcc);
        const int fd = gbm_bo_get_fd(bo);
        ASSERT_GE(fd, 0);
        const EGLint attributes[] = { EGL_WIDTH, W, EGL_HEIGHT, H, EGL_LINUX_DRM_FOURCC_EXT, (EGLint)fourcc,
                                      EGL_DMA_BUF_PLANE0_FD_EXT, fd, EGL_DMA_BUF_PLANE0_OFFSET_EXT, 0,
                                      EGL_DMA_BUF_PLANE0_PITCH_EXT, 4 * W, EGL_NONE };
        EXPECT_EQ(create_image(dpy, EGL_NO_CONTEXT, EGL_LINUX_DMA_BUF_EXT, nullptr, attributes), EGL_NO_IMAGE_KHR);
        EXPECT_EQ(eglGetError(), EGL_BAD_MATCH);
        close(fd);
    }
    gbm_bo_destroy(bo);
}

} // namespace
