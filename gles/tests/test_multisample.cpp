/* Multisampled rendering on the simulated GPU: draws into a four-sample
 * renderbuffer, every sample against a CPU model of the coverage at the
 * sample positions GL reports, preloads and resolving blits. */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "gles_buffer_test_util.h"

#include "cframe/src/zuno_cframe_priv.h"

namespace {

constexpr uint32_t W = 40, H = 36;

const char *const VERTEX = GLES_TEST_POSITION_VERTEX;
const char *const VERTEX_310 = R"(#version 310 es
layout(location = 0) in vec4 a_position;
void main()
{
    gl_Position = a_position;
}
)";
const char *const FILL = GLES_TEST_FILL_FRAGMENT;

class multisample_test : public gles_context_test {
protected:
    GLuint vbo = 0, fill = 0;

    void SetUp() override
    {
        gles_context_test::SetUp();
        zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
        glGenBuffers(1, &vbo);
        glBindBuffer(GL_ARRAY_BUFFER, vbo);
        glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
        glEnableVertexAttribArray(0);
        fill = program(FILL);
        ASSERT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    }
    int fd() const { return ctx->cctx->base.fd; }

    GLuint program(const char *fragment, const char *vertex = VERTEX)
    {
        return linked(vertex, fragment);
    }

    /* A framebuffer with a colour renderbuffer of `samples` samples. */
    GLuint multisampled(GLsizei samples, GLenum format = GL_RGBA8)
    {
        GLuint rb = 0, fbo = 0;
        glGenRenderbuffers(1, &rb);
        glBindRenderbuffer(GL_RENDERBUFFER, rb);
        glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples, format, W, H);
        glGenFramebuffers(1, &fbo);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rb);
        EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
        return fbo;
    }
    /* A framebuffer with a single-sampled RGBA8 texture. */
    GLuint single()
    {
        GLuint tex = 0, fbo = 0;
        glGenTextures(1, &tex);
        glBindTexture(GL_TEXTURE_2D, tex);
        glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, W, H);
        glGenFramebuffers(1, &fbo);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
        EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
        return fbo;
    }
    /* `count` vertices of pixel coordinates `xy` at clip depth `z`, drawn
     * with `with` or, in `colour`, the fill program. */
    void triangle(const float (*xy)[2], const float colour[4], float z = 0, uint32_t count = 3, GLuint with = 0)
    {
        float v[6][4];
        for (uint32_t i = 0; i < count; ++i)
            v[i][0] = xy[i][0] / W * 2 - 1, v[i][1] = xy[i][1] / H * 2 - 1, v[i][2] = z, v[i][3] = 1;
        glBufferData(GL_ARRAY_BUFFER, (GLsizeiptr)(count * sizeof(v[0])), v, GL_STREAM_DRAW);
        glUseProgram(with ? with : fill);
        if (!with)
            glUniform4fv(glGetUniformLocation(fill, "u_colour"), 1, colour);
        glDrawArrays(GL_TRIANGLES, 0, (GLsizei)count);
    }
    /* Whether window point (px, py) is inside the triangle of pixel
     * coordinates `xy`: 1 or 0, -1 within a hair of an edge (either way). */
    static int coverage(const float (*xy)[2], double px, double py)
    {
        double sign = 0, nearest = 1e9;
        for (uint32_t k = 0; k < 3; ++k) {
            const float *a = xy[k], *b = xy[(k + 1) % 3];
            const double e = (b[0] - a[0]) * (py - a[1]) - (b[1] - a[1]) * (px - a[0]);
            const double d = fabs(e) / hypot(b[0] - a[0], b[1] - a[1]);
            nearest = d < nearest ? d : nearest;
            if (k == 0)
                sign = e;
            else if ((e > 0) != (sign > 0))
                return nearest < 1e-3 ? -1 : 0;
        }
        return nearest < 1e-3 ? -1 : 1;
    }
    /* Run per sample: each sample gets its number in red and its pixel in
     * green and blue. */
    GLuint per_sample_program()
    {
        return program(R"(#version 310 es
#extension GL_OES_sample_variables : require
precision highp float;
in highp vec2 v_pixel;
out vec4 o_colour;
void main()
{
    o_colour = vec4(float(gl_SampleID) / 3.0, floor(v_pixel) / 255.0, 1.0);
}
)", R"(#version 310 es
layout(location = 0) in vec4 a_position;
out highp vec2 v_pixel;
void main()
{
    gl_Position = a_position;
    v_pixel = (a_position.xy * 0.5 + 0.5) * vec2(40.0, 36.0);
}
)");
    }
    /* Once the draws are done: no error, no fragment job left unmodelled
     * since the count was `unmodelled`, and every sample of the bound
     * four-sample renderbuffer, sample by sample. */
    void drawn_samples(uint64_t unmodelled, std::vector<uint8_t> *got)
    {
        glFinish();
        EXPECT_EQ(take_error(), no_error);
        char why[256] = {};
        zuno_sim_last_clause_message(why, sizeof(why));
        ASSERT_EQ(zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_FRAGMENT).unmodelled, unmodelled) << why;
        *got = gles_test_renderbuffer_samples(ctx, W, H, 4);
        ASSERT_EQ(got->size(), (size_t)4 * W * H * 4);
    }
    std::vector<uint8_t> read_all()
    {
        std::vector<uint8_t> out((size_t)W * H * 4);
        glReadPixels(0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
        return out;
    }
};

/* A triangle with edges across pixels, drawn into a four-sample
 * renderbuffer: every sample of every pixel as the GPU wrote it against
 * the triangle's coverage at the sample positions GL reports; a sample
 * mask leaves its samples at the clear colour. */
TEST_F(multisample_test, each_sample_holds_the_coverage_at_its_position)
{
    const struct row {
        const char *name;
        GLbitfield mask; /* GL_SAMPLE_MASK's word, 0: off */
    } rows[] = {
        { "all samples", 0 },
        { "samples 0 and 2 masked in", 0x5 },
    };
    const float xy[3][2] = { { 3.3f, 2.1f }, { 37.6f, 9.7f }, { 12.2f, 33.4f } };
    const float red[4] = { 1, 0, 0, 1 };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        multisampled(4);
        GLint samples = 0;
        glGetIntegerv(GL_SAMPLES, &samples);
        ASSERT_EQ(samples, 4);
        float positions[4][2];
        for (GLuint s = 0; s < 4; ++s)
            glGetMultisamplefv(GL_SAMPLE_POSITION, s, positions[s]);
        glViewport(0, 0, W, H);
        glClearColor(0, 0, 1, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        if (r.mask) {
            glEnable(GL_SAMPLE_MASK);
            glSampleMaski(0, r.mask);
        }
        const zuno_sim_job_counts before = zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_FRAGMENT);
        triangle(xy, red);
        glDisable(GL_SAMPLE_MASK);
        glFinish();
        EXPECT_EQ(take_error(), no_error);
        const zuno_sim_job_counts after = zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_FRAGMENT);
        EXPECT_EQ(after.unmodelled, before.unmodelled);
        EXPECT_GT(after.modelled, before.modelled);
        const std::vector<uint8_t> got = gles_test_renderbuffer_samples(ctx, W, H, 4);
        ASSERT_EQ(got.size(), (size_t)4 * W * H * 4);
        uint32_t wrong = 0, partial = 0;
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x) {
                uint32_t covered = 0;
                for (uint32_t s = 0; s < 4; ++s) {
                    const int in = r.mask && !((r.mask >> s) & 1u)
                                       ? 0 : coverage(xy, x + positions[s][0], y + positions[s][1]);
                    if (in < 0)
                        continue;
                    covered += (uint32_t)in;
                    const uint8_t want[4] = { (uint8_t)(in ? 255 : 0), 0, (uint8_t)(in ? 0 : 255), 255 };
                    if (memcmp(&got[((s * H + y) * W + x) * 4], want, 4) != 0 && wrong++ < 4)
                        ADD_FAILURE() << "(" << x << "," << y << ") sample " << s << ": "
                                      << (int)got[((s * H + y) * W + x) * 4] << " against " << (int)want[0];
                }
                partial += covered > 0 && covered < 4;
            }
        EXPECT_EQ(wrong, 0u);
        EXPECT_GT(partial, 20u);
    }
}

/* Depth is tested at each sample: with a four-sample depth renderbuffer
 * (D24S8 and D32F) a near triangle drawn first keeps exactly the samples
 * it covers against a far full-screen quad drawn after it with GL_LESS;
 * every depth sample is written back (read from the D32F renderbuffer's
 * memory: the near or the far depth). */
TEST_F(multisample_test, depth_is_tested_at_each_sample)
{
    const float near_xy[3][2] = { { 3.3f, 2.1f }, { 37.6f, 9.7f }, { 12.2f, 33.4f } };
    const float quad[6][2] = { { 0, 0 }, { W, 0 }, { 0, H }, { 0, H }, { W, 0 }, { W, H } };
    const float red[4] = { 1, 0, 0, 1 }, green[4] = { 0, 1, 0, 1 };
    for (const GLenum depth_format : { (GLenum)GL_DEPTH24_STENCIL8, (GLenum)GL_DEPTH_COMPONENT32F }) {
        SCOPED_TRACE(testing::Message() << "format 0x" << std::hex << depth_format);
        const uint64_t unmodelled = zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_FRAGMENT).unmodelled;
        multisampled(4);
        GLuint depth = 0;
        glGenRenderbuffers(1, &depth);
        glBindRenderbuffer(GL_RENDERBUFFER, depth);
        glRenderbufferStorageMultisample(GL_RENDERBUFFER, 4, depth_format, W, H);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depth);
        ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
        float positions[4][2];
        for (GLuint s = 0; s < 4; ++s)
            glGetMultisamplefv(GL_SAMPLE_POSITION, s, positions[s]);
        glViewport(0, 0, W, H);
        glClearColor(0, 0, 1, 1);
        glClearDepthf(1.0f);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        glEnable(GL_DEPTH_TEST);
        glDepthFunc(GL_LESS);
        triangle(near_xy, red, -0.5f);
        triangle(quad, green, 0.5f, 6);
        glDisable(GL_DEPTH_TEST);
        glFinish();
        EXPECT_EQ(take_error(), no_error);
        char why[256] = {};
        zuno_sim_last_clause_message(why, sizeof(why));
        EXPECT_EQ(zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_FRAGMENT).unmodelled, unmodelled) << why;
        const std::vector<uint8_t> depths =
            depth_format == GL_DEPTH_COMPONENT32F ? gles_test_renderbuffer_samples(ctx, W, H, 4)
                                                  : std::vector<uint8_t>();
        GLint colour_name = 0;
        glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                              GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, &colour_name);
        glBindRenderbuffer(GL_RENDERBUFFER, (GLuint)colour_name);
        const std::vector<uint8_t> got = gles_test_renderbuffer_samples(ctx, W, H, 4);
        ASSERT_EQ(got.size(), (size_t)4 * W * H * 4);
        if (depth_format == GL_DEPTH_COMPONENT32F) {
            ASSERT_EQ(depths.size(), got.size());
        }
        uint32_t wrong = 0, partial = 0;
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x) {
                uint32_t covered = 0;
                for (uint32_t s = 0; s < 4; ++s) {
                    const int in = coverage(near_xy, x + positions[s][0], y + positions[s][1]);
                    if (in < 0)
                        continue;
                    covered += (uint32_t)in;
                    const uint8_t want[4] = { (uint8_t)(in ? 255 : 0), (uint8_t)(in ? 0 : 255), 0, 255 };
                    const size_t at = ((s * H + y) * W + x) * 4;
                    float z = in ? 0.25f : 0.75f;
                    if (!depths.empty())
                        memcpy(&z, &depths[at], 4);
                    if ((memcmp(&got[at], want, 4) != 0 || z != (in ? 0.25f : 0.75f)) && wrong++ < 4)
                        ADD_FAILURE() << "(" << x << "," << y << ") sample " << s << " depth " << z;
                }
                partial += covered > 0 && covered < 4;
            }
        EXPECT_EQ(wrong, 0u);
        EXPECT_GT(partial, 20u);
        glDeleteRenderbuffers(1, &depth);
    }
}

/* With GL_SAMPLE_SHADING and a minimum of one the fragment shader runs
 * once for each sample and gl_SampleID tells which: each sample of a
 * full-screen draw holds its own number; switched off again, every sample
 * holds sample 0's. */
TEST_F(multisample_test, sample_shading_runs_the_shader_for_each_sample)
{
    const GLuint per_sample = program(R"(#version 310 es
#extension GL_OES_sample_variables : require
precision mediump float;
out vec4 o_colour;
void main()
{
    o_colour = vec4(float(gl_SampleID) / 3.0, 0.0, 1.0, 1.0);
}
)", VERTEX_310);
    const float quad[6][2] = { { 0, 0 }, { W, 0 }, { 0, H }, { 0, H }, { W, 0 }, { W, H } };
    for (const bool shading : { true, false }) {
        SCOPED_TRACE(shading ? "sample shading" : "without");
        multisampled(4);
        glViewport(0, 0, W, H);
        glClear(GL_COLOR_BUFFER_BIT);
        if (shading)
            glEnable(GL_SAMPLE_SHADING);
        glMinSampleShading(1.0f);
        const float unused[4] = {};
        triangle(quad, unused, 0, 6, per_sample);
        glDisable(GL_SAMPLE_SHADING);
        glFinish();
        EXPECT_EQ(take_error(), no_error);
        const std::vector<uint8_t> got = gles_test_renderbuffer_samples(ctx, W, H, 4);
        ASSERT_EQ(got.size(), (size_t)4 * W * H * 4);
        for (uint32_t s = 0; s < 4; ++s) {
            const uint8_t want[4] = { (uint8_t)(shading ? (255 * s + 1) / 3 : 0), 0, 255, 255 };
            for (uint32_t i = 0; i < W * H; ++i)
                ASSERT_EQ(memcmp(&got[(s * W * H + i) * 4], want, 4), 0)
                    << "sample " << s << " pixel " << i << ": " << (int)got[(s * W * H + i) * 4];
        }
    }
}

/* Under per-sample shading gl_FragCoord is the pixel's corner plus the
 * position of the sample the shader runs for (the sample position table
 * the framebuffer names): every sample of a full-screen draw holds the
 * fraction GL reports for it, and its pixel. */
TEST_F(multisample_test, a_per_sample_frag_coord_is_at_the_sample)
{
    const GLuint at_sample = program(R"(#version 310 es
#extension GL_OES_sample_variables : require
precision highp float;
out vec4 o_colour;
void main()
{
    vec2 f = fract(gl_FragCoord.xy) + float(gl_SampleID) * 0.0;
    o_colour = vec4(f, floor(gl_FragCoord.xy) / 255.0);
}
)", VERTEX_310);
    const float quad[6][2] = { { 0, 0 }, { W, 0 }, { 0, H }, { 0, H }, { W, 0 }, { W, H } };
    const float unused[4] = {};
    multisampled(4);
    float positions[4][2];
    for (GLuint s = 0; s < 4; ++s)
        glGetMultisamplefv(GL_SAMPLE_POSITION, s, positions[s]);
    glViewport(0, 0, W, H);
    glEnable(GL_SAMPLE_SHADING);
    glMinSampleShading(1.0f);
    const uint64_t unmodelled = zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_FRAGMENT).unmodelled;
    triangle(quad, unused, 0, 6, at_sample);
    glDisable(GL_SAMPLE_SHADING);
    std::vector<uint8_t> got;
    ASSERT_NO_FATAL_FAILURE(drawn_samples(unmodelled, &got));
    uint32_t wrong = 0;
    for (uint32_t s = 0; s < 4; ++s)
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x) {
                const uint8_t *at = &got[((s * H + y) * W + x) * 4];
                const int fx = (int)lroundf(positions[s][0] * 255), fy = (int)lroundf(positions[s][1] * 255);
                if ((abs(at[0] - fx) > 1 || abs(at[1] - fy) > 1 || at[2] != x || at[3] != y) && wrong++ < 4)
                    ADD_FAILURE() << "(" << x << "," << y << ") sample " << s << ": " << (int)at[0] << ","
                                  << (int)at[1] << "," << (int)at[2] << "," << (int)at[3];
            }
    EXPECT_EQ(wrong, 0u);
}

/* On a four-sample target interpolateAtSample reads each sample at its
 * position (the pixel's corner plus the position GL reports for it), and
 * a centroid load (the qualifier and interpolateAtCentroid) at a point the
 * triangle covers: the centre of a pixel it covers whole, else the first
 * sample it covers. Every covered sample of every pixel against a CPU
 * model: red holds the failed checks, green and blue the centroid's place
 * in the pixel. */
TEST_F(multisample_test, centroid_and_sample_loads_interpolate_where_the_samples_are)
{
    const GLuint at_samples = program(R"(#version 320 es
precision highp float;
uniform vec2 u_positions[4];
in vec2 v_pixel;
centroid in vec2 v_centroid;
out vec4 o_colour;
bool off(vec2 got, vec2 want) { return any(greaterThan(abs(got - want), vec2(0.01))); }
void main()
{
    vec2 corner = floor(gl_FragCoord.xy);
    int bad = 0;
    for (int n = 0; n < 4; ++n)
        if (off(interpolateAtSample(v_pixel, n), corner + u_positions[n]))
            bad |= 1;
    vec2 inside = interpolateAtCentroid(v_pixel);
    if (off(v_centroid, inside))
        bad |= 2;
    o_colour = vec4(float(bad * 64) / 255.0, inside - corner, 1.0);
}
)", R"(#version 320 es
layout(location = 0) in vec4 a_position;
out vec2 v_pixel;
centroid out vec2 v_centroid;
void main()
{
    gl_Position = a_position;
    v_pixel = (a_position.xy * 0.5 + 0.5) * vec2(40.0, 36.0);
    v_centroid = v_pixel;
}
)");
    const float xy[3][2] = { { 3.3f, 2.1f }, { 37.6f, 9.7f }, { 12.2f, 33.4f } };
    multisampled(4);
    float positions[4][2];
    for (GLuint s = 0; s < 4; ++s)
        glGetMultisamplefv(GL_SAMPLE_POSITION, s, positions[s]);
    glUseProgram(at_samples);
    glUniform2fv(glGetUniformLocation(at_samples, "u_positions"), 4, &positions[0][0]);
    glViewport(0, 0, W, H);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    const uint64_t unmodelled = zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_FRAGMENT).unmodelled;
    const float unused[4] = {};
    triangle(xy, unused, 0, 3, at_samples);
    std::vector<uint8_t> got;
    ASSERT_NO_FATAL_FAILURE(drawn_samples(unmodelled, &got));
    uint32_t wrong = 0, partial = 0, whole = 0;
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            int in[4];
            bool clear = true;
            uint32_t covered = 0, first = 4;
            for (uint32_t s = 0; s < 4; ++s) {
                in[s] = coverage(xy, x + positions[s][0], y + positions[s][1]);
                clear &= in[s] >= 0;
                covered += in[s] > 0;
                if (in[s] > 0 && first == 4)
                    first = s;
            }
            if (!clear || !covered)
                continue;
            partial += covered < 4;
            whole += covered == 4;
            const float cx = covered == 4 ? 0.5f : positions[first][0], cy = covered == 4 ? 0.5f : positions[first][1];
            for (uint32_t s = 0; s < 4; ++s) {
                if (!in[s])
                    continue;
                const uint8_t *at = &got[((s * H + y) * W + x) * 4];
                if ((at[0] != 0 || abs(at[1] - (int)lroundf(cx * 255)) > 1 || abs(at[2] - (int)lroundf(cy * 255)) > 1) &&
                    wrong++ < 4)
                    ADD_FAILURE() << "(" << x << "," << y << ") sample " << s << " of " << covered << " covered: "
                                  << (int)at[0] << "," << (int)at[1] << "," << (int)at[2] << " against centroid "
                                  << cx << "," << cy;
            }
        }
    EXPECT_EQ(wrong, 0u);
    EXPECT_GT(partial, 20u);
    EXPECT_GT(whole, 100u);
}

/* texelFetch on a sampler2DMS reads the sample it names: a four-sample
 * texture whose samples each hold their number and pixel (drawn with sample
 * shading) is fetched sample by sample into a single-sampled target, every
 * texel against the CPU model. */
TEST_F(multisample_test, texel_fetch_reads_each_sample_of_a_multisampled_texture)
{
    const GLuint per_sample = per_sample_program();
    const GLuint fetch = program(R"(#version 310 es
precision highp float;
uniform highp sampler2DMS u_texture;
uniform int u_sample;
out vec4 o_colour;
void main()
{
    o_colour = texelFetch(u_texture, ivec2(gl_FragCoord.xy), u_sample);
}
)", VERTEX_310);
    const GLuint fetch_2 = program(R"(#version 310 es
precision highp float;
uniform highp sampler2DMS u_texture;
out vec4 o_colour;
void main()
{
    o_colour = texelFetch(u_texture, ivec2(gl_FragCoord.xy), 2);
}
)", VERTEX_310);
    const struct row {
        GLuint with;
        GLint sample;
    } rows[] = { { fetch, 0 }, { fetch, 1 }, { fetch, 2 }, { fetch, 3 }, { fetch_2, 2 } };
    GLuint tex = 0, fbo = 0;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, tex);
    glTexStorage2DMultisample(GL_TEXTURE_2D_MULTISAMPLE, 4, GL_RGBA8, W, H, GL_TRUE);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D_MULTISAMPLE, tex, 0);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
    const float quad[6][2] = { { 0, 0 }, { W, 0 }, { 0, H }, { 0, H }, { W, 0 }, { W, H } };
    const float unused[4] = {};
    glViewport(0, 0, W, H);
    glEnable(GL_SAMPLE_SHADING);
    glMinSampleShading(1.0f);
    triangle(quad, unused, 0, 6, per_sample);
    glDisable(GL_SAMPLE_SHADING);
    glFinish();
    ASSERT_EQ(take_error(), no_error);
    single();
    for (const row &r : rows) {
        const GLint s = r.sample;
        SCOPED_TRACE(testing::Message() << "sample " << s << (r.with == fetch ? " from a uniform" : " constant"));
        glUseProgram(r.with);
        glUniform1i(glGetUniformLocation(r.with, "u_texture"), 0);
        if (r.with == fetch)
            glUniform1i(glGetUniformLocation(fetch, "u_sample"), s);
        const uint64_t unmodelled = zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_FRAGMENT).unmodelled;
        triangle(quad, unused, 0, 6, r.with);
        glFinish();
        EXPECT_EQ(take_error(), no_error);
        char why[256] = {};
        zuno_sim_last_clause_message(why, sizeof(why));
        EXPECT_EQ(zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_FRAGMENT).unmodelled, unmodelled) << why;
        const std::vector<uint8_t> got = read_all();
        uint32_t wrong = 0;
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x) {
                const uint8_t want[4] = { (uint8_t)((255 * s + 1) / 3), (uint8_t)x, (uint8_t)y, 255 };
                const uint8_t *at = &got[(y * W + x) * 4];
                if (memcmp(at, want, 4) != 0 && wrong++ < 4)
                    ADD_FAILURE() << "(" << x << "," << y << "): " << (int)at[0] << "," << (int)at[1] << ","
                                  << (int)at[2] << "," << (int)at[3];
            }
        EXPECT_EQ(wrong, 0u);
    }
}

/* A frame that does not clear loads what the last frame left in every
 * sample: each sample of a four-sample renderbuffer holds its number and
 * pixel (drawn with sample shading), the frame is flushed, and a second
 * frame draws a small square; every sample outside the square is still
 * the first frame's, inside it the square's colour. */
TEST_F(multisample_test, a_preload_keeps_each_sample)
{
    const GLuint per_sample = per_sample_program();
    const float quad[6][2] = { { 0, 0 }, { W, 0 }, { 0, H }, { 0, H }, { W, 0 }, { W, H } };
    const float square[6][2] = { { 4, 4 }, { 12, 4 }, { 4, 12 }, { 4, 12 }, { 12, 4 }, { 12, 12 } };
    const float unused[4] = {}, red[4] = { 1, 0, 0, 1 };
    multisampled(4);
    glViewport(0, 0, W, H);
    glEnable(GL_SAMPLE_SHADING);
    glMinSampleShading(1.0f);
    triangle(quad, unused, 0, 6, per_sample);
    glDisable(GL_SAMPLE_SHADING);
    glFinish();
    ASSERT_EQ(take_error(), no_error);
    const uint64_t unmodelled = zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_FRAGMENT).unmodelled;
    triangle(square, red, 0, 6);
    glFinish();
    EXPECT_EQ(take_error(), no_error);
    char why[256] = {};
    zuno_sim_last_clause_message(why, sizeof(why));
    EXPECT_EQ(zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_FRAGMENT).unmodelled, unmodelled) << why;
    const std::vector<uint8_t> got = gles_test_renderbuffer_samples(ctx, W, H, 4);
    ASSERT_EQ(got.size(), (size_t)4 * W * H * 4);
    uint32_t wrong = 0;
    for (uint32_t s = 0; s < 4; ++s)
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x) {
                const bool inside = x >= 4 && x < 12 && y >= 4 && y < 12;
                const uint8_t first[4] = { (uint8_t)((255 * s + 1) / 3), (uint8_t)x, (uint8_t)y, 255 };
                const uint8_t square_colour[4] = { 255, 0, 0, 255 };
                const uint8_t *at = &got[((s * H + y) * W + x) * 4];
                if (memcmp(at, inside ? square_colour : first, 4) != 0 && wrong++ < 4)
                    ADD_FAILURE() << "(" << x << "," << y << ") sample " << s << ": " << (int)at[0] << ","
                                  << (int)at[1] << "," << (int)at[2] << "," << (int)at[3];
            }
    EXPECT_EQ(wrong, 0u);
}

/* A resolving blit writes each pixel of its region as the average of the
 * pixel's four samples (the model reads them from the renderbuffer's
 * memory: a per-sample pattern under a triangle that covers some samples
 * of its edge pixels), keeps the rest of the destination, and stops at
 * the scissor. */
TEST_F(multisample_test, a_resolving_blit_averages_the_samples_of_each_pixel)
{
    const struct row {
        const char *name;
        GLint box[4]; /* x0, y0, x1, y1 of both rectangles */
        GLint scissor[4]; /* x, y, width, height; width 0: off */
    } rows[] = {
        { "whole framebuffer", { 0, 0, (GLint)W, (GLint)H }, {} },
        { "region across tile edges", { 5, 7, 37, 30 }, {} },
        { "region past the first 32 columns", { 33, 3, (GLint)W, (GLint)H }, {} },
        { "scissored", { 0, 0, (GLint)W, (GLint)H }, { 10, 9, 12, 20 } },
    };
    const GLuint per_sample = per_sample_program();
    const float quad[6][2] = { { 0, 0 }, { W, 0 }, { 0, H }, { 0, H }, { W, 0 }, { W, H } };
    const float xy[3][2] = { { 3.3f, 2.1f }, { 37.6f, 9.7f }, { 12.2f, 33.4f } };
    const float unused[4] = {}, red[4] = { 1, 0, 0, 1 };
    const GLuint ms = multisampled(4);
    glViewport(0, 0, W, H);
    glEnable(GL_SAMPLE_SHADING);
    glMinSampleShading(1.0f);
    triangle(quad, unused, 0, 6, per_sample);
    glDisable(GL_SAMPLE_SHADING);
    triangle(xy, red);
    glFinish();
    ASSERT_EQ(take_error(), no_error);
    const std::vector<uint8_t> samples = gles_test_renderbuffer_samples(ctx, W, H, 4);
    ASSERT_EQ(samples.size(), (size_t)4 * W * H * 4);
    const GLuint out = single();
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        glBindFramebuffer(GL_FRAMEBUFFER, out);
        glClearColor(0, 1, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, ms);
        if (r.scissor[2]) {
            glEnable(GL_SCISSOR_TEST);
            glScissor(r.scissor[0], r.scissor[1], r.scissor[2], r.scissor[3]);
        }
        const uint64_t unmodelled = zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_FRAGMENT).unmodelled;
        glBlitFramebuffer(r.box[0], r.box[1], r.box[2], r.box[3], r.box[0], r.box[1], r.box[2], r.box[3],
                          GL_COLOR_BUFFER_BIT, GL_NEAREST);
        glDisable(GL_SCISSOR_TEST);
        EXPECT_EQ(take_error(), no_error);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, out);
        const std::vector<uint8_t> got = read_all();
        EXPECT_EQ(zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_FRAGMENT).unmodelled, unmodelled);
        uint32_t wrong = 0;
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x) {
                bool inside = (GLint)x >= r.box[0] && (GLint)x < r.box[2] && (GLint)y >= r.box[1] &&
                              (GLint)y < r.box[3];
                if (r.scissor[2])
                    inside = inside && (GLint)x >= r.scissor[0] && (GLint)x < r.scissor[0] + r.scissor[2] &&
                             (GLint)y >= r.scissor[1] && (GLint)y < r.scissor[1] + r.scissor[3];
                uint8_t want[4] = { 0, 255, 0, 255 };
                for (uint32_t c = 0; c < 4 && inside; ++c) {
                    uint32_t sum = 0;
                    for (uint32_t s = 0; s < 4; ++s)
                        sum += samples[((s * H + y) * W + x) * 4 + c];
                    want[c] = (uint8_t)((sum + 2) / 4);
                }
                const uint8_t *at = &got[(y * W + x) * 4];
                if (memcmp(at, want, 4) != 0 && wrong++ < 4)
                    ADD_FAILURE() << "(" << x << "," << y << "): " << (int)at[0] << "," << (int)at[1] << ","
                                  << (int)at[2] << "," << (int)at[3] << " against " << (int)want[0] << ","
                                  << (int)want[1] << "," << (int)want[2] << "," << (int)want[3];
            }
        EXPECT_EQ(wrong, 0u);
    }
}

/* A resolve whose read-back cannot get its surface records
 * GL_OUT_OF_MEMORY and copies nothing: the destination keeps its colour. */
TEST_F(multisample_test, a_resolve_without_its_read_back_records_an_error_and_copies_nothing)
{
    const GLuint ms = multisampled(4);
    glClearColor(1, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    const GLuint out = single();
    glClearColor(0, 1, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glFinish();
    glBindFramebuffer(GL_READ_FRAMEBUFFER, ms);
    cframep_fail_alloc_at = 1;
    glBlitFramebuffer(0, 0, W, H, 0, 0, W, H, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    const bool reached = cframep_fail_alloc_at == 0;
    cframep_fail_alloc_at = 0;
    EXPECT_TRUE(reached);
    EXPECT_EQ(take_error(), err(GLES_OUT_OF_MEMORY, GLES_MSG_GPU_MEMORY));
    glBindFramebuffer(GL_READ_FRAMEBUFFER, out);
    const std::vector<uint8_t> got = read_all();
    const uint8_t green[4] = { 0, 255, 0, 255 };
    for (uint32_t i = 0; i < W * H; ++i)
        ASSERT_EQ(memcmp(&got[4 * i], green, 4), 0) << i;
}

} // namespace
