/* glBlitFramebuffer between colour textures and between rotated window
 * surfaces: pixels against a CPU model of GL's sampling at the mapped pixel
 * centres (nearest exact, linear within one step), and the error table. */
#include <fenv.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <vector>

#include "gles_buffer_test_util.h"
#include "gles_window_test_util.h"

namespace {

uint32_t test_seed()
{
    const char *s = getenv("ZUNO_TEST_SEED");
    return s ? (uint32_t)strtoul(s, nullptr, 0) : (uint32_t)std::random_device{}();
}

constexpr uint32_t SW = 24, SH = 20, DW = 40, DH = 36;

class blit_test : public gles_context_test {
public: /* the rows of the refusal table set the framebuffers up */
    GLuint fbo[2] = {}, tex[2] = {};
    std::vector<uint8_t> src;

    void SetUp() override
    {
        gles_context_test::SetUp();
        zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
        glGenFramebuffers(2, fbo);
        glGenTextures(2, tex);
    }
    int fd() const { return ctx->cctx->base.fd; }
    /* Texture `i` of `format` bound as colour 0 of framebuffer `i`. */
    void make(uint32_t i, GLenum internal, GLenum format, GLenum type, uint32_t w, uint32_t h, const void *data)
    {
        glBindTexture(GL_TEXTURE_2D, tex[i]);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexImage2D(GL_TEXTURE_2D, 0, (GLint)internal, (GLsizei)w, (GLsizei)h, 0, format, type, data);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo[i]);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex[i], 0);
        ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
    }
protected:
    void make_rgba8(std::mt19937 &rng)
    {
        src.resize((size_t)SW * SH * 4);
        for (uint8_t &b : src)
            b = (uint8_t)rng();
        make(0, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, SW, SH, src.data());
        const std::vector<uint8_t> grey((size_t)DW * DH * 4, 0x40);
        make(1, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, DW, DH, grey.data());
        glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo[0]);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo[1]);
    }
    std::vector<uint8_t> read_destination()
    {
        glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo[1]);
        std::vector<uint8_t> out((size_t)DW * DH * 4);
        glReadPixels(0, 0, DW, DH, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
        glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo[0]);
        return out;
    }
    double texel(int64_t x, int64_t y, uint32_t c) const
    {
        x = x < 0 ? 0 : (x >= (int64_t)SW ? SW - 1 : x);
        y = y < 0 ? 0 : (y >= (int64_t)SH ? SH - 1 : y);
        return src[((size_t)y * SW + (size_t)x) * 4 + c];
    }
    /* GL's blit of destination pixel (x, y): the source sampled at the
     * pixel centre mapped through the rectangles; -1 outside the written
     * area (the destination keeps its content). */
    double model(const GLint r[8], bool linear, const GLint *scissor, uint32_t x, uint32_t y, uint32_t c) const
    {
        const GLint dx0 = r[4] < r[6] ? r[4] : r[6], dx1 = r[4] < r[6] ? r[6] : r[4];
        const GLint dy0 = r[5] < r[7] ? r[5] : r[7], dy1 = r[5] < r[7] ? r[7] : r[5];
        if ((GLint)x < dx0 || (GLint)x >= dx1 || (GLint)y < dy0 || (GLint)y >= dy1)
            return -1;
        if (scissor && ((GLint)x < scissor[0] || (GLint)x >= scissor[0] + scissor[2] || (GLint)y < scissor[1] ||
                        (GLint)y >= scissor[1] + scissor[3]))
            return -1;
        const double u = r[0] + (x + 0.5 - r[4]) * (double)(r[2] - r[0]) / (r[6] - r[4]);
        const double v = r[1] + (y + 0.5 - r[5]) * (double)(r[3] - r[1]) / (r[7] - r[5]);
        if (u < 0 || u >= SW || v < 0 || v >= SH)
            return -2; /* clipped away or at the edge: not compared */
        if (!linear) {
            /* A centre on a texel edge may go either way. */
            if (fabs(u - nearbyint(u)) < 1e-3 || fabs(v - nearbyint(v)) < 1e-3)
                return -2;
            return texel((int64_t)floor(u), (int64_t)floor(v), c);
        }
        const double fu = u - 0.5, fv = v - 0.5;
        const int64_t iu = (int64_t)floor(fu), iv = (int64_t)floor(fv);
        const double a = fu - iu, b = fv - iv;
        return (1 - a) * (1 - b) * texel(iu, iv, c) + a * (1 - b) * texel(iu + 1, iv, c) +
               (1 - a) * b * texel(iu, iv + 1, c) + a * b * texel(iu + 1, iv + 1, c);
    }
    /* Every DW x DH destination pixel against the model (0x40 where the
     * blit writes nothing), linear within one step. */
    void expect_model(const std::vector<uint8_t> &got, const GLint r[8], bool linear, const GLint *scissor) const
    {
        uint32_t wrong = 0, compared = 0;
        for (uint32_t y = 0; y < DH; ++y)
            for (uint32_t x = 0; x < DW; ++x)
                for (uint32_t c = 0; c < 4; ++c) {
                    const double want = model(r, linear, scissor, x, y, c);
                    const uint8_t have = got[((size_t)y * DW + x) * 4 + c];
                    if (want == -2)
                        continue;
                    ++compared;
                    const double expected = want == -1 ? 0x40 : want;
                    if (fabs(have - expected) > (linear ? 1.0 : 0.0) && wrong++ < 4)
                        ADD_FAILURE() << "(" << x << "," << y << ") channel " << c << ": " << (int)have
                                      << " against " << expected;
                }
        EXPECT_EQ(wrong, 0u);
        EXPECT_GT(compared, 0u);
    }
};

TEST_F(blit_test, pixels_match_the_sampling_model)
{
    const uint32_t seed = test_seed();
    std::mt19937 rng(seed);
    const struct row {
        const char *name;
        GLint r[8];
        GLenum filter;
        bool scissored;
    } rows[] = {
        { "same size, moved", { 2, 3, 18, 15, 10, 12, 26, 24 }, GL_NEAREST, false },
        { "scaled up 2x", { 0, 0, 12, 10, 4, 4, 28, 24 }, GL_NEAREST, false },
        { "scaled down", { 0, 0, 24, 20, 1, 1, 13, 11 }, GL_NEAREST, false },
        { "mirrored x and y", { 20, 18, 4, 2, 0, 0, 16, 16 }, GL_NEAREST, false },
        { "destination flipped", { 0, 0, 16, 16, 30, 34, 14, 18 }, GL_NEAREST, false },
        { "scissored", { 0, 0, 24, 20, 0, 0, 24, 20 }, GL_NEAREST, true },
        { "source past the edge is clipped", { -8, 4, 16, 28, 0, 0, 24, 24 }, GL_NEAREST, false },
        { "linear scaled up", { 2, 2, 14, 12, 0, 0, 36, 30 }, GL_LINEAR, false },
        { "linear same size", { 0, 0, 24, 20, 8, 8, 32, 28 }, GL_LINEAR, false },
    };
    const GLint scissor[4] = { 5, 3, 11, 9 };
    for (const row &w : rows) {
        SCOPED_TRACE(testing::Message() << w.name << " seed " << seed);
        make_rgba8(rng);
        if (w.scissored) {
            glEnable(GL_SCISSOR_TEST);
            glScissor(scissor[0], scissor[1], scissor[2], scissor[3]);
        }
        const zuno_sim_job_counts before = zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_FRAGMENT);
        glBlitFramebuffer(w.r[0], w.r[1], w.r[2], w.r[3], w.r[4], w.r[5], w.r[6], w.r[7], GL_COLOR_BUFFER_BIT,
                          w.filter);
        glDisable(GL_SCISSOR_TEST);
        ASSERT_EQ(take_error(), no_error);
        const std::vector<uint8_t> got = read_destination();
        const zuno_sim_job_counts after = zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_FRAGMENT);
        EXPECT_EQ(after.unmodelled, before.unmodelled);
        EXPECT_GT(after.modelled, before.modelled);
        expect_model(got, w.r, w.filter == GL_LINEAR, w.scissored ? scissor : nullptr);
    }
}

/* A clipped source edge moves the destination edge to the nearest
 * integer, ties to even, under every rounding mode. */
TEST_F(blit_test, clipping_rounds_half_pixels_to_even_under_any_mode)
{
    std::mt19937 rng(1);
    for (int mode : { FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO }) {
        SCOPED_TRACE(mode);
        make_rgba8(rng);
        /* Source x -1..3 onto 0..10: the edge at x 0 lands at 2.5, so
         * pixels 0 and 1 keep their content and pixel 2 is written. */
        fesetround(mode);
        glBlitFramebuffer(-1, 0, 3, 4, 0, 0, 10, 4, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        EXPECT_EQ(fegetround(), mode);
        fesetround(FE_TONEAREST);
        ASSERT_EQ(take_error(), no_error);
        const std::vector<uint8_t> got = read_destination();
        EXPECT_EQ(got[1 * 4], 0x40);
        EXPECT_EQ(got[2 * 4], src[0]);
    }
}

/* A source rectangle wholly outside the read attachment (on any side)
 * copies nothing: the destination keeps every pixel, those next to the
 * named rectangle included, and no error is recorded. */
TEST_F(blit_test, a_source_outside_the_read_attachment_writes_nothing)
{
    std::mt19937 rng(2);
    const struct row {
        const char *name;
        GLint r[8];
    } rows[] = {
        { "right of it", { 30, 0, 40, 10, 10, 0, 20, 10 } },
        { "left of it", { -20, 0, -10, 10, 10, 0, 20, 10 } },
        { "above it, mirrored", { 0, 40, 10, 30, 0, 10, 10, 20 } },
        { "below it, scaled", { 0, -20, 10, -10, 0, 10, 10, 30 } },
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.name);
        make_rgba8(rng);
        glBlitFramebuffer(w.r[0], w.r[1], w.r[2], w.r[3], w.r[4], w.r[5], w.r[6], w.r[7], GL_COLOR_BUFFER_BIT,
                          GL_NEAREST);
        ASSERT_EQ(take_error(), no_error);
        EXPECT_EQ(read_destination(), std::vector<uint8_t>((size_t)DW * DH * 4, 0x40));
    }
}

/* A blit whose destination covers the whole draw surface loads nothing of
 * the surface's previous content into the frame; one that leaves any of
 * it alone (a smaller rectangle, a source clipped short) loads it. */
TEST_F(blit_test, only_a_blit_over_part_of_the_destination_loads_it)
{
    std::mt19937 rng(3);
    const struct row {
        const char *name;
        GLint r[8];
        uint32_t loads;
    } rows[] = {
        { "the whole surface, scaled", { 0, 0, SW, SH, 0, 0, DW, DH }, 0 },
        { "the whole surface, mirrored", { SW, SH, 0, 0, 0, 0, DW, DH }, 0 },
        { "a corner", { 0, 0, SW, SH, 0, 0, DW / 2, DH / 2 }, 1 },
        { "a source clipped short of the surface", { -(GLint)SW, 0, SW, SH, 0, 0, DW, DH }, 1 },
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.name);
        make_rgba8(rng);
        glFinish();
        glBlitFramebuffer(w.r[0], w.r[1], w.r[2], w.r[3], w.r[4], w.r[5], w.r[6], w.r[7], GL_COLOR_BUFFER_BIT,
                          GL_NEAREST);
        ASSERT_EQ(take_error(), no_error);
        EXPECT_EQ(ctx->fb.draw->manager->internal_draws, w.loads);
        glFinish();
    }
}

/* Depth renderbuffers of the two formats on the read and draw framebuffers. */
void attach_depth(const GLuint *rb, GLenum read_format, GLenum draw_format)
{
    const GLenum formats[2] = { read_format, draw_format }, targets[2] = { GL_READ_FRAMEBUFFER, GL_DRAW_FRAMEBUFFER };
    for (uint32_t i = 0; i < 2; ++i) {
        glBindRenderbuffer(GL_RENDERBUFFER, rb[i]);
        glRenderbufferStorage(GL_RENDERBUFFER, formats[i], i ? DW : SW, i ? DH : SH);
        glFramebufferRenderbuffer(targets[i], GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, rb[i]);
    }
}

/* A four-sample renderbuffer of `format` as colour 0 of the bound
 * framebuffer `target`. */
void attach_multisampled(GLenum target, GLuint rb, GLenum format)
{
    glBindRenderbuffer(GL_RENDERBUFFER, rb);
    glRenderbufferStorageMultisample(GL_RENDERBUFFER, 4, format, SW, SH);
    glFramebufferRenderbuffer(target, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rb);
}

TEST_F(blit_test, refusals_record_their_error_and_write_nothing)
{
    std::mt19937 rng(2);
    GLuint rb[2] = {};
    glGenRenderbuffers(2, rb);
    const struct row {
        const char *name;
        void (*set_up)(blit_test *t, const GLuint *rb);
        GLbitfield mask;
        GLenum filter;
        GLint r[8];
        gles_test_error expected;
    } rows[] = {
        { "a stray mask bit", [](blit_test *, const GLuint *) {}, 0x8000 | GL_COLOR_BUFFER_BIT, GL_NEAREST,
          { 0, 0, 4, 4, 0, 0, 4, 4 }, err(GLES_INVALID_VALUE, 33) },
        { "a bad filter", [](blit_test *, const GLuint *) {}, GL_COLOR_BUFFER_BIT, GL_LINEAR_MIPMAP_LINEAR,
          { 0, 0, 4, 4, 0, 0, 4, 4 }, err(GLES_INVALID_ENUM, 193) },
        { "an incomplete draw framebuffer",
          [](blit_test *t, const GLuint *) {
              glBindFramebuffer(GL_DRAW_FRAMEBUFFER, t->fbo[1]);
              glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
          },
          GL_COLOR_BUFFER_BIT, GL_NEAREST, { 0, 0, 4, 4, 0, 0, 4, 4 },
          err(GLES_INVALID_FRAMEBUFFER_OPERATION, 95) },
        { "linear with depth", [](blit_test *, const GLuint *) {}, GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT,
          GL_LINEAR, { 0, 0, 4, 4, 0, 0, 4, 4 }, err(GLES_INVALID_OPERATION, 192) },
        { "linear from an integer buffer",
          [](blit_test *t, const GLuint *) {
              t->make(0, GL_RGBA8UI, GL_RGBA_INTEGER, GL_UNSIGNED_BYTE, 8, 8, nullptr);
              t->make(1, GL_RGBA8UI, GL_RGBA_INTEGER, GL_UNSIGNED_BYTE, 8, 8, nullptr);
              glBindFramebuffer(GL_READ_FRAMEBUFFER, t->fbo[0]);
          },
          GL_COLOR_BUFFER_BIT, GL_LINEAR, { 0, 0, 4, 4, 0, 0, 4, 4 }, err(GLES_INVALID_OPERATION, 194) },
        { "integer into normalized",
          [](blit_test *t, const GLuint *) {
              t->make(0, GL_RGBA8UI, GL_RGBA_INTEGER, GL_UNSIGNED_BYTE, 8, 8, nullptr);
              glBindFramebuffer(GL_READ_FRAMEBUFFER, t->fbo[0]);
              glBindFramebuffer(GL_DRAW_FRAMEBUFFER, t->fbo[1]);
          },
          GL_COLOR_BUFFER_BIT, GL_NEAREST, { 0, 0, 4, 4, 0, 0, 4, 4 }, err(GLES_INVALID_OPERATION, 196) },
        { "the same colour buffer",
          [](blit_test *t, const GLuint *) { glBindFramebuffer(GL_DRAW_FRAMEBUFFER, t->fbo[0]); },
          GL_COLOR_BUFFER_BIT, GL_NEAREST, { 0, 0, 4, 4, 8, 8, 12, 12 }, err(GLES_INVALID_OPERATION, 198) },
        { "depth formats differ",
          [](blit_test *, const GLuint *rb) { attach_depth(rb, GL_DEPTH_COMPONENT16, GL_DEPTH_COMPONENT24); },
          GL_DEPTH_BUFFER_BIT, GL_NEAREST, { 0, 0, 4, 4, 0, 0, 4, 4 }, err(GLES_INVALID_OPERATION, 199) },
        { "a resolve into other rectangles",
          [](blit_test *, const GLuint *rb) { attach_multisampled(GL_READ_FRAMEBUFFER, rb[0], GL_RGBA8); },
          GL_COLOR_BUFFER_BIT, GL_NEAREST, { 0, 0, 4, 4, 1, 0, 5, 4 }, err(GLES_INVALID_OPERATION, 202) },
        { "a resolve into another format",
          [](blit_test *, const GLuint *rb) { attach_multisampled(GL_READ_FRAMEBUFFER, rb[0], GL_RGB565); },
          GL_COLOR_BUFFER_BIT, GL_NEAREST, { 0, 0, 4, 4, 0, 0, 4, 4 }, err(GLES_INVALID_OPERATION, 195) },
        { "a multisampled draw framebuffer",
          [](blit_test *, const GLuint *rb) { attach_multisampled(GL_DRAW_FRAMEBUFFER, rb[1], GL_RGBA8); },
          GL_COLOR_BUFFER_BIT, GL_NEAREST, { 0, 0, 4, 4, 0, 0, 4, 4 }, err(GLES_INVALID_OPERATION, 203) },
        { "an empty source rectangle", [](blit_test *, const GLuint *) {}, GL_COLOR_BUFFER_BIT, GL_NEAREST,
          { 3, 0, 3, 4, 0, 0, 4, 4 }, no_error },
        { "a read buffer of GL_NONE", [](blit_test *, const GLuint *) { glReadBuffer(GL_NONE); }, GL_COLOR_BUFFER_BIT, GL_LINEAR,
          { 0, 0, 4, 4, 0, 0, 4, 4 }, no_error },
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.name);
        make_rgba8(rng);
        w.set_up(this, rb);
        const zuno_sim_job_counts before = zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_FRAGMENT);
        glBlitFramebuffer(w.r[0], w.r[1], w.r[2], w.r[3], w.r[4], w.r[5], w.r[6], w.r[7], w.mask, w.filter);
        EXPECT_EQ(take_error(), w.expected);
        glFinish();
        const zuno_sim_job_counts after = zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_FRAGMENT);
        EXPECT_EQ(after.modelled + after.unmodelled, before.modelled + before.unmodelled);
        glReadBuffer(GL_COLOR_ATTACHMENT0);
        glFramebufferRenderbuffer(GL_READ_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, 0);
        glFramebufferRenderbuffer(GL_DRAW_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, 0);
    }
    glDeleteRenderbuffers(2, rb);
}

} // namespace

/* A read right after a frame into a texture waits for that frame: the
 * scissored clear and the uploaded texels around it in the tile it
 * touched, not the fresh memory the frame renders into. */
TEST_F(blit_test, a_read_right_after_a_frame_into_a_texture_sees_what_it_wrote)
{
    const std::vector<uint8_t> grey((size_t)DW * DH * 4, 0x40);
    make(1, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, DW, DH, grey.data());
    glBindFramebuffer(GL_FRAMEBUFFER, fbo[1]);
    gles_test_clear_rect(4, 4, 8, 8, 1, 0, 0, 1);
    std::vector<uint8_t> out((size_t)DW * DH * 4);
    glReadPixels(0, 0, DW, DH, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    ASSERT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) {
            const bool inside = x >= 4 && x < 12 && y >= 4 && y < 12;
            const uint8_t *p = &out[((size_t)y * DW + x) * 4];
            const uint8_t want[4] = { inside ? (uint8_t)255 : (uint8_t)0x40, inside ? (uint8_t)0 : (uint8_t)0x40,
                                      inside ? (uint8_t)0 : (uint8_t)0x40, inside ? (uint8_t)255 : (uint8_t)0x40 };
            ASSERT_EQ(memcmp(p, want, 4), 0) << "pixel " << x << "," << y;
        }
}

/* A copy into a texture right after a frame into the framebuffer it reads
 * copies what the frame wrote (in the tile it touched). */
TEST_F(blit_test, a_copy_right_after_a_frame_into_a_texture_copies_what_it_wrote)
{
    const std::vector<uint8_t> grey((size_t)DW * DH * 4, 0x40);
    make(1, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, DW, DH, grey.data());
    glBindFramebuffer(GL_FRAMEBUFFER, fbo[1]);
    gles_test_clear_rect(4, 4, 8, 8, 1, 0, 0, 1);
    glBindTexture(GL_TEXTURE_2D, tex[0]);
    glCopyTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 0, 0, 16, 16, 0);
    ASSERT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo[0]);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex[0], 0);
    std::vector<uint8_t> out(16 * 16 * 4);
    glReadPixels(0, 0, 16, 16, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    ASSERT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) {
            const bool inside = x >= 4 && x < 12 && y >= 4 && y < 12;
            const uint8_t *p = &out[((size_t)y * 16 + x) * 4];
            const uint8_t want[4] = { inside ? (uint8_t)255 : (uint8_t)0x40, inside ? (uint8_t)0 : (uint8_t)0x40,
                                      inside ? (uint8_t)0 : (uint8_t)0x40, inside ? (uint8_t)255 : (uint8_t)0x40 };
            ASSERT_EQ(memcmp(p, want, 4), 0) << "pixel " << x << "," << y;
        }
}

/* The draw framebuffer also holds a smaller point it does not draw to (a
 * colour 1 outside the draw buffers, a depth or stencil of a colour blit):
 * the blit fills the whole of colour 0 without the copy reaching past the
 * smaller point, and a colour 1 keeps its texels. */
TEST_F(blit_test, a_smaller_point_outside_the_blit_keeps_its_content)
{
    const uint32_t seed = test_seed();
    std::mt19937 rng(seed);
    constexpr uint32_t SMALL = 8;
    const struct row {
        const char *name;
        GLenum point, storage; /* storage 0: an RGBA8 texture */
    } rows[] = {
        { "colour 1", GL_COLOR_ATTACHMENT1, 0 },
        { "depth", GL_DEPTH_ATTACHMENT, GL_DEPTH_COMPONENT16 },
        { "stencil", GL_STENCIL_ATTACHMENT, GL_STENCIL_INDEX8 },
    };
    for (const row &w : rows) {
        SCOPED_TRACE(testing::Message() << w.name << " seed " << seed);
        make_rgba8(rng);
        GLuint small = 0;
        const std::vector<uint8_t> kept((size_t)SMALL * SMALL * 4, 0x77);
        if (w.storage == 0) {
            glGenTextures(1, &small);
            glBindTexture(GL_TEXTURE_2D, small);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, SMALL, SMALL, 0, GL_RGBA, GL_UNSIGNED_BYTE, kept.data());
            glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, w.point, GL_TEXTURE_2D, small, 0);
            const GLenum buffers[2] = { GL_COLOR_ATTACHMENT0, GL_NONE };
            glDrawBuffers(2, buffers);
        } else {
            glGenRenderbuffers(1, &small);
            glBindRenderbuffer(GL_RENDERBUFFER, small);
            glRenderbufferStorage(GL_RENDERBUFFER, w.storage, SMALL, SMALL);
            glFramebufferRenderbuffer(GL_DRAW_FRAMEBUFFER, w.point, GL_RENDERBUFFER, small);
        }
        ASSERT_EQ(glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
        const GLint r[8] = { 0, 0, (GLint)SW, (GLint)SH, 0, 0, (GLint)DW, (GLint)DH };
        glBlitFramebuffer(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], GL_COLOR_BUFFER_BIT, GL_NEAREST);
        EXPECT_EQ(take_error(), no_error);
        const std::vector<uint8_t> got = read_destination();
        EXPECT_EQ(take_error(), no_error);
        uint32_t wrong = 0, compared = 0;
        for (uint32_t y = 0; y < DH; ++y)
            for (uint32_t x = 0; x < DW; ++x)
                for (uint32_t c = 0; c < 4; ++c) {
                    const double want = model(r, false, nullptr, x, y, c);
                    if (want < 0)
                        continue;
                    ++compared;
                    if (got[((size_t)y * DW + x) * 4 + c] != want && wrong++ < 4)
                        ADD_FAILURE() << "(" << x << "," << y << ") channel " << c;
                }
        EXPECT_EQ(wrong, 0u);
        EXPECT_GT(compared, (uint32_t)(SMALL * SMALL * 4));
        if (w.storage == 0) {
            glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo[1]);
            glReadBuffer(GL_COLOR_ATTACHMENT1);
            std::vector<uint8_t> second((size_t)SMALL * SMALL * 4);
            glReadPixels(0, 0, SMALL, SMALL, GL_RGBA, GL_UNSIGNED_BYTE, second.data());
            ASSERT_EQ(take_error(), no_error);
            EXPECT_EQ(second, kept);
            glReadBuffer(GL_COLOR_ATTACHMENT0);
            glDeleteTextures(1, &small);
        } else {
            glDeleteRenderbuffers(1, &small);
        }
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo[1]);
        glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_TEXTURE_2D, 0, 0);
        glFramebufferRenderbuffer(GL_DRAW_FRAMEBUFFER, w.point, GL_RENDERBUFFER, 0);
        const GLenum one[1] = { GL_COLOR_ATTACHMENT0 };
        glDrawBuffers(1, one);
    }
}

/* A resolve from a read framebuffer that also holds a smaller colour 1
 * outside the blit: the whole of colour 0 is resolved into the draw
 * framebuffer without the read-back reaching past colour 1, which keeps
 * its content (resolved in turn by a blit of its own size). */
TEST_F(blit_test, a_resolve_past_a_smaller_read_point_keeps_it)
{
    constexpr uint32_t SMALL = 8;
    const std::vector<uint8_t> grey((size_t)DW * DH * 4, 0x40);
    make(1, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, DW, DH, grey.data());
    GLuint rb[2] = {};
    glGenRenderbuffers(2, rb);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo[0]);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    attach_multisampled(GL_FRAMEBUFFER, rb[0], GL_RGBA8);
    glBindRenderbuffer(GL_RENDERBUFFER, rb[1]);
    glRenderbufferStorageMultisample(GL_RENDERBUFFER, 4, GL_RGBA8, SMALL, SMALL);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_RENDERBUFFER, rb[1]);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
    const GLenum both[2] = { GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1 };
    glDrawBuffers(2, both);
    const GLfloat red[4] = { 1, 0, 0, 1 }, green[4] = { 0, 1, 0, 1 };
    glClearBufferfv(GL_COLOR, 0, red);
    glClearBufferfv(GL_COLOR, 1, green);
    ASSERT_EQ(take_error(), no_error);
    const zuno_sim_job_counts before = zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_FRAGMENT);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo[0]);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo[1]);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    glBlitFramebuffer(0, 0, SW, SH, 0, 0, SW, SH, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    ASSERT_EQ(take_error(), no_error);
    std::vector<uint8_t> got = read_destination();
    const uint8_t want_red[4] = { 0xFF, 0, 0, 0xFF }, want_green[4] = { 0, 0xFF, 0, 0xFF };
    for (uint32_t y = 0; y < SH; ++y)
        for (uint32_t x = 0; x < SW; ++x)
            ASSERT_EQ(memcmp(&got[((size_t)y * DW + x) * 4], want_red, 4), 0) << "pixel " << x << "," << y;
    glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo[0]);
    glReadBuffer(GL_COLOR_ATTACHMENT1);
    glBlitFramebuffer(0, 0, SMALL, SMALL, 0, 0, SMALL, SMALL, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    ASSERT_EQ(take_error(), no_error);
    got = read_destination();
    for (uint32_t y = 0; y < SMALL; ++y)
        for (uint32_t x = 0; x < SMALL; ++x)
            ASSERT_EQ(memcmp(&got[((size_t)y * DW + x) * 4], want_green, 4), 0) << "pixel " << x << "," << y;
    const zuno_sim_job_counts after = zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_FRAGMENT);
    EXPECT_EQ(after.unmodelled, before.unmodelled);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteRenderbuffers(2, rb);
}

/* A resolve's copies read what the read framebuffer's pass writes: they are
 * ordered after it on the GPU. With every job held by the simulator, the
 * blit returns while the clear and the resolving pass have not run (a wait
 * for the pass on the CPU would hang until the watchdog lets the jobs go);
 * once they run, the destination holds the resolved clear, drawn. */
TEST_F(blit_test, a_resolve_is_ordered_after_its_read_back_on_the_gpu)
{
    const std::vector<uint8_t> grey((size_t)DW * DH * 4, 0x40);
    make(1, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, DW, DH, grey.data());
    GLuint rb = 0;
    glGenRenderbuffers(1, &rb);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo[0]);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    attach_multisampled(GL_FRAMEBUFFER, rb, GL_RGBA8);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo[0]);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo[1]);
    glFinish();
    const zuno_sim_job_counts before = zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_FRAGMENT);
    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo[0]);
    glClearColor(0.2f, 0.4f, 0.6f, 0.8f);
    glClear(GL_COLOR_BUFFER_BIT);
    gles_test_clear_rect(0, 0, 8, 6, 1.0f, 0.0f, 0.0f, 1.0f);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo[1]);
    /* A region off the origin: the copies address the resolved surface from
     * the region's aligned corner. */
    EXPECT_TRUE(gles_test_returns_while_held(
        fd(), [] { glBlitFramebuffer(3, 2, SW - 1, SH, 3, 2, SW - 1, SH, GL_COLOR_BUFFER_BIT, GL_NEAREST); }))
        << "the blit waited on the CPU for the read framebuffer's pass";
    EXPECT_EQ(take_error(), no_error);
    /* The back-end thread hands the held work to the kernel on its own
     * time: wait for it there, not for it to run. */
    EXPECT_TRUE(zuno_test_poll([&] { return zuno_sim_atoms_in_flight(fd()) > 0; }, 5));
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    zuno_sim_release_all(fd());
    glFinish();
    const std::vector<uint8_t> got = read_destination();
    const uint8_t clear[4] = { 0x33, 0x66, 0x99, 0xCC }, red[4] = { 0xFF, 0, 0, 0xFF };
    const uint8_t old[4] = { 0x40, 0x40, 0x40, 0x40 };
    for (uint32_t y = 0; y < DH; ++y)
        for (uint32_t x = 0; x < DW; ++x) {
            const bool inside = x >= 3 && x < SW - 1 && y >= 2 && y < SH;
            const bool corner = inside && x < 8 && y < 6;
            ASSERT_EQ(memcmp(&got[((size_t)y * DW + x) * 4], corner ? red : inside ? clear : old, 4), 0)
                << "pixel " << x << "," << y;
        }
    const zuno_sim_job_counts after = zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_FRAGMENT);
    EXPECT_GE(after.modelled - before.modelled, 3u); /* the clear with its resolve, the copy, the read */
    EXPECT_EQ(after.unmodelled, before.unmodelled);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteRenderbuffers(1, &rb);
}

/* Within one framebuffer a smaller colour 1 scaled up into colour 0: the
 * source is an attachment of the frame that copies, so the destination
 * stops at its size and colour 0 keeps the rest. */
TEST_F(blit_test, a_small_source_scaled_within_one_framebuffer)
{
    const uint32_t seed = test_seed();
    std::mt19937 rng(seed);
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    make_rgba8(rng);
    /* Texture 0 (the SW x SH source) becomes colour 1 of framebuffer 1. */
    glBindFramebuffer(GL_FRAMEBUFFER, fbo[1]);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_TEXTURE_2D, tex[0], 0);
    glReadBuffer(GL_COLOR_ATTACHMENT1);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
    const GLint r[8] = { 0, 0, (GLint)SW, (GLint)SH, 0, 0, (GLint)DW, (GLint)DH };
    glBlitFramebuffer(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], GL_COLOR_BUFFER_BIT, GL_NEAREST);
    EXPECT_EQ(take_error(), no_error);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    std::vector<uint8_t> got((size_t)DW * DH * 4);
    glReadPixels(0, 0, DW, DH, GL_RGBA, GL_UNSIGNED_BYTE, got.data());
    EXPECT_EQ(take_error(), no_error);
    uint32_t wrong = 0;
    for (uint32_t y = 0; y < DH; ++y)
        for (uint32_t x = 0; x < DW; ++x)
            for (uint32_t c = 0; c < 4; ++c) {
                const double want = x < SW && y < SH ? model(r, false, nullptr, x, y, c) : 0x40;
                if (want >= 0 && got[((size_t)y * DW + x) * 4 + c] != want && wrong++ < 4)
                    ADD_FAILURE() << "(" << x << "," << y << ") channel " << c;
            }
    EXPECT_EQ(wrong, 0u);
}

/* Blits between two window surfaces of their own frame managers under
 * every rotation and y-inversion of each, nearest and linear: the
 * destination read upright by glReadPixels is the model of the source read
 * upright the same way (linear sampling clamps at the surface's edges).
 * The read surface is tiled and non-square, so a swapped width or height
 * or a wrong corner shows; the source rectangle runs past the read
 * surface in one row, so the clip follows the rotated bounds. */
TEST_F(blit_test, window_surfaces_blit_upright_at_every_rotation_and_inversion)
{
    const uint32_t seed = test_seed();
    std::mt19937 rng(seed);
    const uint64_t rgba8_linear = 0x200010BB000ull, rgba8_tiled = 0x200008BB000ull;
    eglp_config config;
    const uint32_t format_row = gles_test_rgba8_window_config(&config);
    /* A window of GL size w x h under `rotation`, filled with `bytes`. */
    auto make_window = [&](uint64_t layout, uint32_t w, uint32_t h, uint32_t rotation,
                           const std::vector<uint8_t> &bytes) {
        return gles_test_window_create(cctx, layout, rotation & 1u ? h : w, rotation & 1u ? w : h, bytes);
    };
    auto bind = [&](const gles_test_window &read, uint32_t rr, uint32_t ri, const gles_test_window &draw, uint32_t dr, uint32_t di) {
        gles_fb_bind_default_surfaces(ctx, read.manager, &config, format_row, draw.manager, &config, format_row, 1);
        gles_fb_set_default_rotation(ctx, 1, rr);
        gles_fb_set_default_y_inverted(ctx, 1, ri);
        gles_fb_set_default_rotation(ctx, 0, dr);
        gles_fb_set_default_y_inverted(ctx, 0, di);
    };
    const GLint rows[2][8] = {
        { 2, 1, 18, 9, 36, 4, 4, 20 },    /* mirrored in x, both scaled by 2 */
        { -4, 10, 20, 26, 0, 0, 24, 16 }, /* past the source's left and top */
    };
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    for (uint32_t code = 0; code < 128; ++code) {
        const uint32_t rr = code & 3u, ri = (code >> 2) & 1u, dr = (code >> 3) & 3u, di = (code >> 5) & 1u;
        const bool linear = code >> 6;
        const GLint *r = rows[code & 1u];
        SCOPED_TRACE(testing::Message() << "read rotation " << rr << (ri ? " inverted" : "") << ", draw rotation "
                                        << dr << (di ? " inverted" : "") << (linear ? ", linear" : ", nearest")
                                        << ", seed " << seed);
        std::vector<uint8_t> surface((size_t)SW * SH * 4);
        for (uint8_t &b : surface)
            b = (uint8_t)rng();
        gles_test_window read = make_window(rgba8_tiled, SW, SH, rr, surface);
        gles_test_window draw = make_window(rgba8_linear, DW, DH, dr, std::vector<uint8_t>((size_t)DW * DH * 4, 0x40));
        bind(read, rr, ri, draw, dr, di);
        src.assign((size_t)SW * SH * 4, 0);
        glReadPixels(0, 0, SW, SH, GL_RGBA, GL_UNSIGNED_BYTE, src.data());
        ASSERT_EQ(take_error(), no_error);
        if (rr == 0 && !ri) {
            EXPECT_EQ(src, surface); /* upright: GL's rows are the surface's */
        }
        const zuno_sim_job_counts before = zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_FRAGMENT);
        glBlitFramebuffer(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], GL_COLOR_BUFFER_BIT,
                          linear ? GL_LINEAR : GL_NEAREST);
        ASSERT_EQ(take_error(), no_error);
        bind(draw, dr, di, draw, dr, di);
        std::vector<uint8_t> got((size_t)DW * DH * 4);
        glReadPixels(0, 0, DW, DH, GL_RGBA, GL_UNSIGNED_BYTE, got.data());
        ASSERT_EQ(take_error(), no_error);
        const zuno_sim_job_counts after = zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_FRAGMENT);
        EXPECT_EQ(after.unmodelled, before.unmodelled);
        EXPECT_GT(after.modelled, before.modelled);
        expect_model(got, r, linear, nullptr);
        gles_fb_bind_default_surfaces(ctx, nullptr, nullptr, 0, nullptr, nullptr, 0, 0);
        gles_test_window_delete(&read);
        gles_test_window_delete(&draw);
        if (HasFailure())
            break;
    }
}

/* The draw framebuffer's frame manager keeps what it built to read a blit's
 * source for the next blit of the same source. Every later blit reads the
 * source as it is then: written in place, redefined, deleted and replaced,
 * into a destination of another format, and from a second context sharing
 * the texture, each blit after the frame of the one before has ended. */
TEST_F(blit_test, later_blits_read_the_source_as_it_is_then)
{
    const uint32_t seed = test_seed();
    std::mt19937 rng(seed);
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    make_rgba8(rng);
    auto fill = [&]() {
        for (uint8_t &b : src)
            b = (uint8_t)rng();
        return src.data();
    };
    /* Blits the whole source to the destination's corner and compares it
     * (within `step` per channel) with `src`, and the rest with 0x40. */
    auto blit_and_check = [&](const char *what, uint32_t step) {
        SCOPED_TRACE(what);
        glBlitFramebuffer(0, 0, SW, SH, 0, 0, SW, SH, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        ASSERT_EQ(take_error(), no_error);
        const std::vector<uint8_t> got = read_destination();
        ASSERT_EQ(take_error(), no_error);
        uint32_t wrong = 0;
        for (uint32_t y = 0; y < DH; ++y)
            for (uint32_t x = 0; x < DW; ++x)
                for (uint32_t c = 0; c < 4; ++c) {
                    const bool inside = x < SW && y < SH;
                    const int want = inside ? src[((size_t)y * SW + x) * 4 + c] : 0x40;
                    const int have = got[((size_t)y * DW + x) * 4 + c];
                    if ((uint32_t)abs(have - (c == 3 && step ? 255 : want)) > (c == 3 ? 0 : step) && wrong++ < 4)
                        ADD_FAILURE() << "(" << x << "," << y << ") channel " << c << ": " << have << " against "
                                      << want;
                }
        EXPECT_EQ(wrong, 0u);
    };
    blit_and_check("first", 0);
    blit_and_check("again", 0);
    glBindTexture(GL_TEXTURE_2D, tex[0]);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, SW, SH, GL_RGBA, GL_UNSIGNED_BYTE, fill());
    blit_and_check("written in place", 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, SW, SH, 0, GL_RGBA, GL_UNSIGNED_BYTE, fill());
    blit_and_check("redefined", 0);
    glDeleteTextures(1, &tex[0]);
    glGenTextures(1, &tex[0]);
    make(0, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, SW, SH, fill());
    glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo[0]);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo[1]);
    blit_and_check("deleted and replaced", 0);

    /* A second context of the share group blits the same texture into a
     * framebuffer of its own; the first then reads what the second wrote
     * into the texture. */
    gles_context *other = create(3, 2, ctx);
    ASSERT_NE(other, nullptr);
    gles_test_set_current_context(other);
    GLuint other_fbo[2] = {}, other_tex = 0;
    glGenFramebuffers(2, other_fbo);
    glGenTextures(1, &other_tex);
    glBindTexture(GL_TEXTURE_2D, other_tex);
    const std::vector<uint8_t> grey((size_t)SW * SH * 4, 0x40);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, SW, SH, 0, GL_RGBA, GL_UNSIGNED_BYTE, grey.data());
    glBindFramebuffer(GL_READ_FRAMEBUFFER, other_fbo[0]);
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex[0], 0);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, other_fbo[1]);
    glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, other_tex, 0);
    std::vector<uint8_t> seen((size_t)SW * SH * 4);
    for (const char *round : { "second context", "second context, after the texture changed" }) {
        SCOPED_TRACE(round);
        glBlitFramebuffer(0, 0, SW, SH, 0, 0, SW, SH, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, other_fbo[1]);
        glReadPixels(0, 0, SW, SH, GL_RGBA, GL_UNSIGNED_BYTE, seen.data());
        glBindFramebuffer(GL_READ_FRAMEBUFFER, other_fbo[0]);
        ASSERT_EQ(gles_test_recorded(*other), no_error);
        EXPECT_EQ(seen, src);
        gles_test_set_current_context(ctx);
        glBindTexture(GL_TEXTURE_2D, tex[0]);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, SW, SH, GL_RGBA, GL_UNSIGNED_BYTE, fill());
        blit_and_check("first context", 0);
        gles_test_set_current_context(other);
    }
    glDeleteFramebuffers(2, other_fbo);
    glDeleteTextures(1, &other_tex);
    gles_test_set_current_context(ctx);
    gles_context_delete(other);

    /* The destination takes a format of five and six bits a channel. */
    glBindTexture(GL_TEXTURE_2D, tex[1]);
    const std::vector<uint16_t> grey565((size_t)DW * DH, (uint16_t)(8u << 11 | 16u << 5 | 8u));
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB565, DW, DH, 0, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, grey565.data());
    ASSERT_EQ(glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
    blit_and_check("into RGB565", 5);
}
