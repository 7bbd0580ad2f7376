/* Colour formats beyond 8-bit RGBA on the simulated GPU: the packed
 * 11-11-10 floats stored and blended through the tile buffer, and the
 * write-back's average of a multisampled target's samples for the
 * packed fraction formats; every pixel against a CPU model, no job left
 * unrun. */
#include <math.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "gles_buffer_test_util.h"

namespace {

constexpr uint32_t W = 40, H = 36;

const char *const VERTEX = R"(#version 310 es
layout(location = 0) in vec4 a_position;
out highp vec2 v_pixel;
void main()
{
    gl_Position = a_position;
    v_pixel = (a_position.xy * 0.5 + 0.5) * vec2(40.0, 36.0);
}
)";

class colour_format_test : public gles_context_test {
protected:
    GLuint vbo = 0;

    void SetUp() override
    {
        gles_context_test::SetUp();
        zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
        /* One triangle over the whole target. */
        const float v[3][4] = { { -1, -1, 0, 1 }, { 3, -1, 0, 1 }, { -1, 3, 0, 1 } };
        glGenBuffers(1, &vbo);
        glBindBuffer(GL_ARRAY_BUFFER, vbo);
        glBufferData(GL_ARRAY_BUFFER, sizeof(v), v, GL_STATIC_DRAW);
        glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
        glEnableVertexAttribArray(0);
        glViewport(0, 0, W, H);
        ASSERT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    }
    int fd() const { return ctx->cctx->base.fd; }
    uint64_t unmodelled() const
    {
        uint64_t n = 0;
        for (uint32_t type : { ZUNO_SIM_JOB_FRAGMENT, ZUNO_SIM_JOB_VERTEX, ZUNO_SIM_JOB_TILER })
            n += zuno_sim_get_job_counts(fd(), type).unmodelled;
        return n;
    }
    /* A four-sample renderbuffer (fbo[0]) and a single-sampled one
     * (fbo[1]) of `format`, each a complete framebuffer. */
    void renderbuffer_pair(GLenum format, GLuint rb[2], GLuint fbo[2])
    {
        glGenRenderbuffers(2, rb);
        glGenFramebuffers(2, fbo);
        for (uint32_t i = 0; i < 2; ++i) {
            glBindRenderbuffer(GL_RENDERBUFFER, rb[i]);
            glRenderbufferStorageMultisample(GL_RENDERBUFFER, i ? 0 : 4, format, W, H);
            glBindFramebuffer(GL_FRAMEBUFFER, fbo[i]);
            glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rb[i]);
            ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
        }
    }
    /* Every sample of fbo[0] shaded by the program in use, then fbo[0]
     * blitted (resolved) into fbo[1]. */
    void shade_samples_and_resolve(const GLuint fbo[2])
    {
        glBindFramebuffer(GL_FRAMEBUFFER, fbo[0]);
        glEnable(GL_SAMPLE_SHADING);
        glMinSampleShading(1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glDrawArrays(GL_TRIANGLES, 0, 3);
        glDisable(GL_SAMPLE_SHADING);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo[0]);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo[1]);
        glBlitFramebuffer(0, 0, W, H, 0, 0, W, H, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    }
    GLuint program(const char *fragment)
    {
        const GLuint p = glCreateProgram();
        glAttachShader(p, compiled(GL_VERTEX_SHADER, VERTEX));
        glAttachShader(p, compiled(GL_FRAGMENT_SHADER, fragment));
        glLinkProgram(p);
        GLint linked = 0;
        glGetProgramiv(p, GL_LINK_STATUS, &linked);
        EXPECT_EQ(linked, 1);
        return p;
    }
};

/* The value an unsigned float of five exponent bits and `m` mantissa
 * bits holds for `code`, and the code nearest to x found by looking at
 * every code (ties to the even code; negative values 0, values past the
 * largest finite one that one). */
double small_float_value(uint32_t code, uint32_t m)
{
    const uint32_t e = code >> m, f = code & ((1u << m) - 1);
    return e == 0 ? ldexp(f, -14 - (int)m) : ldexp(1.0 + ldexp(f, -(int)m), (int)e - 15);
}
double nearest_small_float(double x, uint32_t m)
{
    const uint32_t finite = 31u << m; /* codes below it */
    uint32_t best = 0;
    for (uint32_t c = 1; c < finite; ++c) {
        const double d = fabs(small_float_value(c, m) - x), b = fabs(small_float_value(best, m) - x);
        if (d < b || (d == b && !(c & 1)))
            best = c;
    }
    return small_float_value(best, m);
}

/* x rounded to a half (normal range), ties to even. */
double nearest_half(double x)
{
    int e;
    frexp(x, &e);
    return ldexp(nearbyint(ldexp(x, 11 - e)), e - 11);
}

/* Run per sample: each sample of pixel (x, y) gets its own colour,
 * sample_colour(s, x, y, channel) on the host (no value is a rounding
 * tie in any of the formats' bits). */
const char *const PER_SAMPLE = R"(#version 310 es
#extension GL_OES_sample_variables : require
precision highp float;
in highp vec2 v_pixel;
out vec4 o_colour;
void main()
{
    float s = float(gl_SampleID);
    vec2 p = floor(v_pixel);
    o_colour = vec4(s / 3.0, fract((p.x + 7.0 * s) / 13.0), fract((p.y + 3.0 * s) / 11.0), fract((s + p.x) / 5.0));
}
)";
double sample_colour(uint32_t s, uint32_t x, uint32_t y, uint32_t k)
{
    const double v[4] = { s / 3.0, fmod((x + 7.0 * s) / 13.0, 1.0), fmod((y + 3.0 * s) / 11.0, 1.0),
                          fmod((s + x) / 5.0, 1.0) };
    return v[k];
}

/* The average of pixel (x, y)'s four samples of `channel` in a fraction
 * format of `bits` bits (each sample stored rounded, the sum divided with
 * rounding in those bits), on the 8-bit scale; a channel of no bits reads
 * 0 (alpha 255). */
double averaged_fraction(uint32_t x, uint32_t y, uint32_t channel, int bits)
{
    if (!bits)
        return channel == 3 ? 255.0 : 0.0;
    const uint32_t top = (1u << bits) - 1;
    uint32_t sum = 0;
    for (uint32_t s = 0; s < 4; ++s)
        sum += (uint32_t)lrint(sample_colour(s, x, y, channel) * top);
    return (double)((sum + 2) / 4) * 255.0 / top;
}

/* A packed 11-11-10 target: flat colours stored rounded to the nearest
 * value of each channel's format, negative values as 0, alpha read as 1;
 * then added to what the target holds (a blend shader's half-precision
 * sum: float targets take no fixed-function blending), the sum rounded
 * again. The colours are halves (the shader's precision) between the
 * formats' values. */
TEST_F(colour_format_test, eleven_eleven_ten_floats_store_and_blend)
{
    const GLuint fill = program(R"(#version 310 es
precision mediump float;
uniform vec4 u_colour;
out vec4 o_colour;
void main()
{
    o_colour = u_colour;
}
)");
    GLuint rb = 0, fbo = 0;
    glGenRenderbuffers(1, &rb);
    glBindRenderbuffer(GL_RENDERBUFFER, rb);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_R11F_G11F_B10F, W, H);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rb);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
    glUseProgram(fill);
    const GLint at = glGetUniformLocation(fill, "u_colour");
    const uint32_t mantissa[3] = { 6, 6, 5 };
    /* Halves: 0.2998 (0x34CC), 1.4541 (0x3DD1), 7.8164 (0x47D1), 300.75
     * (0x5CB3), 0.000123 (a value of the formats' subnormal range: 0x0808),
     * and -2. */
    const float colours[][3] = {
        { 0.2998046875f, 1.4541015625f, 7.81640625f },
        { 300.75f, 0.0001230239868f, -2.0f },
        { 1.4541015625f, 300.75f, 0.2998046875f },
    };
    const float clear[3] = { 0.25f, 2.5f, 48.0f }; /* values of the formats */
    for (bool blend : { false, true }) {
        for (const auto &c : colours) {
            SCOPED_TRACE(testing::Message() << (blend ? "blended " : "stored ") << c[0] << ", " << c[1] << ", "
                                            << c[2]);
            glDisable(GL_BLEND);
            glClearColor(clear[0], clear[1], clear[2], 1.0f);
            glClear(GL_COLOR_BUFFER_BIT);
            if (blend) {
                glEnable(GL_BLEND);
                glBlendFunc(GL_ONE, GL_ONE);
            }
            const uint64_t before = unmodelled();
            glUniform4f(at, c[0], c[1], c[2], 0.5f);
            glDrawArrays(GL_TRIANGLES, 0, 3);
            std::vector<float> got((size_t)W * H * 4);
            glReadPixels(0, 0, W, H, GL_RGBA, GL_FLOAT, got.data());
            ASSERT_EQ(take_error(), no_error);
            char why[256] = {};
            zuno_sim_last_clause_message(why, sizeof(why));
            ASSERT_EQ(unmodelled(), before) << why;
            double want[4] = { 0, 0, 0, 1 };
            for (uint32_t k = 0; k < 3; ++k)
                want[k] = nearest_small_float(blend ? nearest_half(clear[k] + (double)c[k]) : (double)c[k],
                                              mantissa[k]);
            uint32_t wrong = 0;
            for (uint32_t p = 0; p < W * H; ++p)
                for (uint32_t k = 0; k < 4; ++k)
                    if ((double)got[p * 4 + k] != want[k] && wrong++ < 4)
                        ADD_FAILURE() << "pixel " << p << " channel " << k << ": " << got[p * 4 + k] << " against "
                                      << want[k];
            EXPECT_EQ(wrong, 0u);
        }
    }
    glDisable(GL_BLEND);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo);
    glDeleteRenderbuffers(1, &rb);
    glDeleteProgram(fill);
}

/* Multisampled rendering into a texture of a packed format
 * (GL_EXT_multisampled_render_to_texture): each of four samples shaded
 * with its own colour, the texture written back as the samples' average
 * of each channel in the channel's own bits (a four-bit channel averages
 * four-bit values, not the bytes the tile keeps them in), read back as
 * 8-bit channels. With dithering on and off: the model has no dither
 * pattern, both round to nearest. */
TEST_F(colour_format_test, multisampled_packed_targets_average_each_channel_in_its_bits)
{
    const GLuint per_sample = program(PER_SAMPLE);
    const struct format_case {
        GLenum format;
        int bits[4]; /* 0: reads as 0 (alpha 1) */
    } cases[] = {
        { GL_RGB565, { 5, 6, 5, 0 } },    { GL_RGBA4, { 4, 4, 4, 4 } }, { GL_RGB5_A1, { 5, 5, 5, 1 } },
        { GL_RGB10_A2, { 10, 10, 10, 2 } }, { GL_RGBA8, { 8, 8, 8, 8 } },
    };
    glEnable(GL_SAMPLE_SHADING);
    glMinSampleShading(1.0f);
    glUseProgram(per_sample);
    for (const format_case &c : cases)
        for (bool dither : { true, false }) {
            SCOPED_TRACE(testing::Message() << "format 0x" << std::hex << c.format << (dither ? " dithered" : ""));
            GLuint tex = 0, fbo = 0;
            glGenTextures(1, &tex);
            glBindTexture(GL_TEXTURE_2D, tex);
            glTexStorage2D(GL_TEXTURE_2D, 1, c.format, W, H);
            glGenFramebuffers(1, &fbo);
            glBindFramebuffer(GL_FRAMEBUFFER, fbo);
            glFramebufferTexture2DMultisampleEXT(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0, 4);
            ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
            if (dither)
                glEnable(GL_DITHER);
            else
                glDisable(GL_DITHER);
            const uint64_t before = unmodelled();
            glClear(GL_COLOR_BUFFER_BIT); /* nothing to load */
            glDrawArrays(GL_TRIANGLES, 0, 3);
            std::vector<uint8_t> got((size_t)W * H * 4);
            glReadPixels(0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, got.data());
            char why[256] = {};
            zuno_sim_last_clause_message(why, sizeof(why));
            ASSERT_EQ(take_error(), no_error) << why;
            ASSERT_EQ(unmodelled(), before) << why;
            uint32_t wrong = 0;
            for (uint32_t y = 0; y < H; ++y)
                for (uint32_t x = 0; x < W; ++x)
                    for (uint32_t k = 0; k < 4; ++k) {
                        const double want = averaged_fraction(x, y, k, c.bits[k]);
                        const uint8_t v = got[(y * W + x) * 4 + k];
                        if (fabs(v - want) > 1.0 && wrong++ < 4)
                            ADD_FAILURE() << "(" << x << "," << y << ") channel " << k << ": " << (int)v
                                          << " against " << want;
                    }
            EXPECT_EQ(wrong, 0u);
            glBindFramebuffer(GL_FRAMEBUFFER, 0);
            glDeleteFramebuffers(1, &fbo);
            glDeleteTextures(1, &tex);
        }
    glDisable(GL_SAMPLE_SHADING);
    glEnable(GL_DITHER);
    glDeleteProgram(per_sample);
}

/* 10-10-10-2 unsigned integers: a shader's integers stored into the
 * word, read back, then fetched by a second draw from the texture into a
 * 32-bit integer target: every channel of every pixel exact, no job left
 * unrun. */
TEST_F(colour_format_test, ten_ten_ten_two_integers_store_and_fetch)
{
    static const char *const STORE = R"(#version 310 es
layout(location = 0) out highp uvec4 o_colour;
void main()
{
    uvec2 p = uvec2(gl_FragCoord.xy);
    o_colour = uvec4((p.x * 37u + p.y * 11u) & 1023u, (p.x * 5u + p.y * 71u + 900u) & 1023u,
                     (p.x + p.y * 3u + 500u) & 1023u, (p.x + 2u * p.y) & 3u);
}
)";
    static const char *const FETCH = R"(#version 310 es
uniform highp usampler2D u_texture;
layout(location = 0) out highp uvec4 o_colour;
void main()
{
    o_colour = texelFetch(u_texture, ivec2(gl_FragCoord.xy), 0);
}
)";
    const auto want = [](uint32_t x, uint32_t y, uint32_t k) {
        const uint32_t v[4] = { (x * 37 + y * 11) & 1023, (x * 5 + y * 71 + 900) & 1023, (x + y * 3 + 500) & 1023,
                                (x + 2 * y) & 3 };
        return v[k];
    };
    const GLuint store = program(STORE), fetch = program(FETCH);
    GLuint tex[2] = {}, fbo[2] = {};
    glGenTextures(2, tex);
    glGenFramebuffers(2, fbo);
    const GLenum formats[2] = { GL_RGB10_A2UI, GL_RGBA32UI };
    for (uint32_t i = 0; i < 2; ++i) {
        glBindTexture(GL_TEXTURE_2D, tex[i]);
        glTexStorage2D(GL_TEXTURE_2D, 1, formats[i], W, H);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo[i]);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex[i], 0);
        ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
    }
    const uint64_t before = unmodelled();
    std::vector<uint32_t> got((size_t)W * H * 4);
    for (uint32_t pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass ? "fetched into 32-bit integers" : "stored");
        glBindFramebuffer(GL_FRAMEBUFFER, fbo[pass]);
        glUseProgram(pass ? fetch : store);
        glBindTexture(GL_TEXTURE_2D, tex[0]);
        glDrawArrays(GL_TRIANGLES, 0, 3);
        std::fill(got.begin(), got.end(), 0xDEADu);
        glReadPixels(0, 0, W, H, GL_RGBA_INTEGER, GL_UNSIGNED_INT, got.data());
        char why[256] = {};
        zuno_sim_last_clause_message(why, sizeof(why));
        ASSERT_EQ(take_error(), no_error) << why;
        ASSERT_EQ(unmodelled(), before) << why;
        uint32_t wrong = 0;
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x)
                for (uint32_t k = 0; k < 4; ++k)
                    if (got[(y * W + x) * 4 + k] != want(x, y, k) && wrong++ < 4)
                        ADD_FAILURE() << "(" << x << "," << y << ") channel " << k << ": "
                                      << got[(y * W + x) * 4 + k] << " against " << want(x, y, k);
        EXPECT_EQ(wrong, 0u);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(2, fbo);
    glDeleteTextures(2, tex);
    glDeleteProgram(store);
    glDeleteProgram(fetch);
}

/* A resolving blit from a four-sample renderbuffer of a two-channel
 * format (the blit textures the resolved read-back): every pixel the
 * average of its samples, each shaded with its own colour. (Float
 * formats: float_resolves_average_every_sample.) */
TEST_F(colour_format_test, resolving_blits_average_two_channel_formats)
{
    const GLuint per_sample = program(PER_SAMPLE);
    const struct format_case {
        GLenum format;
        uint32_t channels;
        bool half; /* else 8-bit fractions */
    } cases[] = {
        { GL_RG8, 2, false },
    };
    for (const format_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "format 0x" << std::hex << c.format);
        GLuint rb[2] = {}, fbo[2] = {};
        ASSERT_NO_FATAL_FAILURE(renderbuffer_pair(c.format, rb, fbo));
        glUseProgram(per_sample);
        const uint64_t before = unmodelled();
        shade_samples_and_resolve(fbo);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo[1]);
        std::vector<float> got((size_t)W * H * 4);
        std::vector<uint8_t> bytes((size_t)W * H * 4);
        if (c.half)
            glReadPixels(0, 0, W, H, GL_RGBA, GL_FLOAT, got.data());
        else
            glReadPixels(0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, bytes.data());
        char why[256] = {};
        zuno_sim_last_clause_message(why, sizeof(why));
        ASSERT_EQ(take_error(), no_error) << why;
        ASSERT_EQ(unmodelled(), before) << why;
        uint32_t wrong = 0;
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x)
                for (uint32_t k = 0; k < 4; ++k) {
                    double want = k == 3 ? 1.0 : 0.0;
                    if (k < c.channels) {
                        double sum = 0;
                        for (uint32_t s = 0; s < 4; ++s) {
                            const double v = sample_colour(s, x, y, k);
                            sum += c.half ? nearest_half(v) : (double)lrint(v * 255.0);
                        }
                        want = c.half ? sum / 4 : (double)((uint32_t)sum + 2) / 4 / 255.0;
                        if (!c.half)
                            want = floor(want * 255.0) / 255.0;
                    }
                    const double v = c.half ? (double)got[(y * W + x) * 4 + k] : bytes[(y * W + x) * 4 + k] / 255.0;
                    /* Halves: the average in half precision (one step of
                     * the half around the value, or 2^-24 near zero). */
                    const double tolerance = c.half ? fmax(fabs(want) / 1024.0, 1.0 / 16777216.0) : 1e-9;
                    if (fabs(v - want) > tolerance && wrong++ < 4)
                        ADD_FAILURE() << "(" << x << "," << y << ") channel " << k << ": " << v << " against "
                                      << want;
                }
        EXPECT_EQ(wrong, 0u);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(2, fbo);
        glDeleteRenderbuffers(2, rb);
    }
    glDeleteProgram(per_sample);
}

/* A resolving blit from a four-sample renderbuffer of a packed fraction
 * format: the resolved surface is read back through the texture unit in
 * its own format (the packed words and their component orders), every
 * pixel the average of its samples in the format's bits. */
TEST_F(colour_format_test, resolving_blits_average_packed_formats)
{
    const GLuint per_sample = program(PER_SAMPLE);
    const struct format_case {
        GLenum format;
        int bits[4]; /* 0: reads as 0 (alpha 1) */
    } cases[] = {
        { GL_RGB565, { 5, 6, 5, 0 } },
        { GL_RGBA4, { 4, 4, 4, 4 } },
        { GL_RGB5_A1, { 5, 5, 5, 1 } },
        { GL_RGB10_A2, { 10, 10, 10, 2 } },
    };
    for (const format_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "format 0x" << std::hex << c.format);
        GLuint rb[2] = {}, fbo[2] = {};
        ASSERT_NO_FATAL_FAILURE(renderbuffer_pair(c.format, rb, fbo));
        glUseProgram(per_sample);
        const uint64_t before = unmodelled();
        shade_samples_and_resolve(fbo);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo[1]);
        std::vector<uint8_t> got((size_t)W * H * 4);
        glReadPixels(0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, got.data());
        char why[256] = {};
        zuno_sim_last_clause_message(why, sizeof(why));
        ASSERT_EQ(take_error(), no_error) << why;
        ASSERT_EQ(unmodelled(), before) << why;
        uint32_t wrong = 0;
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x)
                for (uint32_t k = 0; k < 4; ++k) {
                    const double want = averaged_fraction(x, y, k, c.bits[k]);
                    const uint8_t v = got[(y * W + x) * 4 + k];
                    if (fabs(v - want) > 1.0 && wrong++ < 4)
                        ADD_FAILURE() << "(" << x << "," << y << ") channel " << k << ": " << (int)v << " against "
                                      << want;
                }
        EXPECT_EQ(wrong, 0u);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(2, fbo);
        glDeleteRenderbuffers(2, rb);
    }
    glDeleteProgram(per_sample);
}

/* The float formats' write-back stores sample 0, so their samples are
 * averaged in the tile by the post-frame pass first: four samples, each
 * shaded with its own colour, resolved by a blit and by the write-back of
 * a multisampled render into a texture, every channel of every pixel
 * against the host's average. The colours are sixteenths and their
 * averages sixty-fourths, held exactly by every format here, so the
 * result does not depend on how the output conversions round. Sample 0
 * alone could never pass. */
const char *const SIXTEENTHS = R"(#version 310 es
#extension GL_OES_sample_variables : require
precision highp float;
in highp vec2 v_pixel;
out vec4 o_colour;
void main()
{
    float s = float(gl_SampleID);
    vec2 p = floor(v_pixel);
    o_colour = vec4(s / 4.0, fract((p.x + 7.0 * s) / 16.0), fract((p.y + 3.0 * s) / 8.0), fract((s + p.x) / 4.0));
}
)";
double sixteenths(uint32_t s, uint32_t x, uint32_t y, uint32_t k)
{
    const double v[4] = { s / 4.0, fmod((x + 7.0 * s) / 16.0, 1.0), fmod((y + 3.0 * s) / 8.0, 1.0),
                          fmod((s + x) / 4.0, 1.0) };
    return v[k];
}

TEST_F(colour_format_test, float_resolves_average_every_sample)
{
    const struct float_case {
        GLenum format;
        uint32_t channels;
        bool blit; /* else rendered into a texture with samples */
    } cases[] = {
        { GL_R16F, 1, true },     { GL_RG16F, 2, true },           { GL_RGBA16F, 4, true },
        { GL_RGBA16F, 4, false }, { GL_R11F_G11F_B10F, 3, false }, { GL_RGBA32F, 4, false },
    };
    const GLuint per_sample = program(SIXTEENTHS);
    glUseProgram(per_sample);
    for (const float_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "format 0x" << std::hex << c.format << (c.blit ? " blit" : " texture"));
        GLuint rb[2] = {}, fbo[2] = {}, tex = 0;
        const uint64_t before = unmodelled();
        if (c.blit) {
            ASSERT_NO_FATAL_FAILURE(renderbuffer_pair(c.format, rb, fbo));
            shade_samples_and_resolve(fbo);
        } else {
            glGenTextures(1, &tex);
            glBindTexture(GL_TEXTURE_2D, tex);
            glTexStorage2D(GL_TEXTURE_2D, 1, c.format, W, H);
            glGenFramebuffers(2, fbo);
            glBindFramebuffer(GL_FRAMEBUFFER, fbo[0]);
            glFramebufferTexture2DMultisampleEXT(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0, 4);
            ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
            glEnable(GL_SAMPLE_SHADING);
            glMinSampleShading(1.0f);
            glClear(GL_COLOR_BUFFER_BIT);
            glDrawArrays(GL_TRIANGLES, 0, 3);
            glDisable(GL_SAMPLE_SHADING);
            glBindFramebuffer(GL_FRAMEBUFFER, fbo[1]);
            glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
        }
        glBindFramebuffer(GL_FRAMEBUFFER, fbo[1]);
        std::vector<float> got((size_t)W * H * 4);
        glReadPixels(0, 0, W, H, GL_RGBA, GL_FLOAT, got.data());
        char why[256] = {};
        zuno_sim_last_clause_message(why, sizeof(why));
        ASSERT_EQ(take_error(), no_error) << why;
        ASSERT_EQ(unmodelled(), before) << why;
        uint32_t wrong = 0;
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x)
                for (uint32_t k = 0; k < 4; ++k) {
                    double want = k == 3 ? 1.0 : 0.0;
                    if (k < c.channels) {
                        want = 0.0;
                        for (uint32_t s = 0; s < 4; ++s)
                            want += sixteenths(s, x, y, k) / 4.0;
                    }
                    const double v = got[(y * W + x) * 4 + k];
                    if (v != want && wrong++ < 4)
                        ADD_FAILURE() << "(" << x << "," << y << ") channel " << k << ": " << v << " against "
                                      << want;
                }
        EXPECT_EQ(wrong, 0u);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(2, fbo);
        glDeleteRenderbuffers(2, rb);
        glDeleteTextures(1, &tex);
    }
    glDeleteProgram(per_sample);
}

} // namespace
