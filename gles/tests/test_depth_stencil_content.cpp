/* Depth and stencil content as the GPU keeps it: what a shader writing
 * gl_FragDepth leaves in a depth-only framebuffer, what a later scissored
 * frame keeps outside its scissor, and the depth/stencil blits. The values
 * are read back with probe draws: quads at rising depths (or stencil
 * references) whose colour tells the last one the test let through. */
#include <vector>

#include "gles_buffer_test_util.h"

namespace {

constexpr uint32_t W = 24, H = 20;
/* Probe steps: depth step k lies at (k + 0.5) / STEPS. */
constexpr uint32_t STEPS = 16;

const char *const VERTEX = R"(#version 300 es
layout(location = 0) in vec4 a_position;
uniform float u_z;
void main()
{
    gl_Position = vec4(a_position.xy, u_z, 1.0);
}
)";
const char *const FILL = GLES_TEST_FILL_FRAGMENT;
/* Writes its own depth: the left half 0.25, the right half 0.75. */
const char *const WRITE_DEPTH = R"(#version 300 es
precision highp float;
void main()
{
    gl_FragDepth = gl_FragCoord.x < 12.0 ? 0.25 : 0.75;
}
)";

class depth_stencil_test : public gles_context_test {
protected:
    GLuint vbo = 0, fill = 0;

    void SetUp() override
    {
        gles_context_test::SetUp();
        zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
        const float vertices[3][4] = { { -1, -1, 0, 1 }, { 3, -1, 0, 1 }, { -1, 3, 0, 1 } };
        glGenBuffers(1, &vbo);
        glBindBuffer(GL_ARRAY_BUFFER, vbo);
        glBufferData(GL_ARRAY_BUFFER, sizeof(vertices), vertices, GL_STATIC_DRAW);
        glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
        glEnableVertexAttribArray(0);
        fill = program(FILL);
        ASSERT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    }

    GLuint program(const char *fragment)
    {
        return linked(VERTEX, fragment);
    }

    /* A framebuffer of a colour texture (none when `colour` is false) and
     * the given depth/stencil renderbuffer. */
    GLuint framebuffer(GLuint depth_stencil, GLenum point, bool colour, uint32_t w = W, uint32_t h = H)
    {
        GLuint fbo = 0;
        glGenFramebuffers(1, &fbo);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        if (colour) {
            GLuint tex = 0;
            glGenTextures(1, &tex);
            glBindTexture(GL_TEXTURE_2D, tex);
            glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, (GLsizei)w, (GLsizei)h);
            glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
        }
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, point, GL_RENDERBUFFER, depth_stencil);
        EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
        return fbo;
    }
    static GLuint renderbuffer(GLenum format, uint32_t w = W, uint32_t h = H)
    {
        GLuint rb = 0;
        glGenRenderbuffers(1, &rb);
        glBindRenderbuffer(GL_RENDERBUFFER, rb);
        glRenderbufferStorage(GL_RENDERBUFFER, format, (GLsizei)w, (GLsizei)h);
        return rb;
    }

    void draw(GLuint p, float depth)
    {
        glUseProgram(p);
        glUniform1f(glGetUniformLocation(p, "u_z"), depth * 2.0f - 1.0f);
        glDrawArrays(GL_TRIANGLES, 0, 3);
    }

    /* A frame of the bound framebuffer: colour and depth cleared, then
     * depth `z` drawn everywhere. */
    void write_depth(float z)
    {
        glViewport(0, 0, W, H);
        glClearDepthf(1.0f);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        glEnable(GL_DEPTH_TEST);
        glDepthFunc(GL_ALWAYS);
        draw(fill, z);
    }

    /* The depth step of every pixel of the bound framebuffer (colour and
     * depth): the last probe quad whose depth lies below the stored depth,
     * STEPS when none passed. Leaves depth unchanged. */
    std::vector<uint32_t> probe_depth()
    {
        glDisable(GL_SCISSOR_TEST);
        glDisable(GL_STENCIL_TEST);
        whiten();
        glEnable(GL_DEPTH_TEST);
        glDepthFunc(GL_LESS);
        glDepthMask(GL_FALSE);
        glViewport(0, 0, W, H);
        glUseProgram(fill);
        for (uint32_t k = 0; k < STEPS; ++k) {
            glUniform4f(glGetUniformLocation(fill, "u_colour"), (float)k / 255.0f, 0, 0, 1);
            draw(fill, ((float)k + 0.5f) / STEPS);
        }
        glDepthMask(GL_TRUE);
        glDisable(GL_DEPTH_TEST);
        return read_steps();
    }
    /* The stencil value of every pixel, up to STEPS: the last reference
     * below it passes GL_LESS. */
    std::vector<uint32_t> probe_stencil()
    {
        glDisable(GL_SCISSOR_TEST);
        glDisable(GL_DEPTH_TEST);
        whiten();
        glEnable(GL_STENCIL_TEST);
        glStencilOp(GL_KEEP, GL_KEEP, GL_KEEP);
        glViewport(0, 0, W, H);
        glUseProgram(fill);
        for (uint32_t k = 0; k < STEPS; ++k) {
            glStencilFunc(GL_LESS, (GLint)k, 0xFF);
            glUniform4f(glGetUniformLocation(fill, "u_colour"), (float)k / 255.0f, 0, 0, 1);
            draw(fill, 0.5f);
        }
        glDisable(GL_STENCIL_TEST);
        std::vector<uint32_t> steps = read_steps();
        for (uint32_t &s : steps)
            s = s == STEPS ? 0 : s + 1;
        return steps;
    }
    /* White colour under no test, drawn: a colour clear here could start
     * the frame again. */
    void whiten()
    {
        glDisable(GL_DEPTH_TEST);
        glDisable(GL_STENCIL_TEST);
        glUseProgram(fill);
        glUniform4f(glGetUniformLocation(fill, "u_colour"), 1, 1, 1, 1);
        draw(fill, 0.5f);
    }
    std::vector<uint32_t> read_steps()
    {
        std::vector<uint8_t> pixels((size_t)W * H * 4);
        glReadPixels(0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        std::vector<uint32_t> steps((size_t)W * H);
        for (size_t i = 0; i < steps.size(); ++i)
            steps[i] = pixels[4 * i + 1] == 255 ? STEPS : pixels[4 * i];
        return steps;
    }
    /* The step a depth value falls in. */
    static uint32_t step_of(float depth)
    {
        for (uint32_t k = STEPS; k-- > 0;)
            if (((float)k + 0.5f) / STEPS < depth)
                return k;
        return STEPS;
    }
};

/* A shader that writes gl_FragDepth and no colour target component keeps
 * its shader, and its depth is the shader's, not the primitive's. */
TEST_F(depth_stencil_test, a_draw_writing_only_depth_writes_the_shaders_depth)
{
    const GLuint rb = renderbuffer(GL_DEPTH_COMPONENT16);
    framebuffer(rb, GL_DEPTH_ATTACHMENT, true);
    glViewport(0, 0, W, H);
    glClearDepthf(1.0f);
    glClear(GL_DEPTH_BUFFER_BIT);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_ALWAYS);
    draw(program(WRITE_DEPTH), 0.5f);
    const std::vector<uint32_t> steps = probe_depth();
    ASSERT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x)
            ASSERT_EQ(steps[y * W + x], step_of(x < 12 ? 0.25f : 0.75f)) << x << "," << y;
}

/* Depth written by one frame stays for the next: a second frame scissored
 * to the left half draws depth there only and keeps the first frame's
 * depth on the right, for every depth format. */
TEST_F(depth_stencil_test, a_scissored_second_frame_keeps_the_first_frames_depth)
{
    const struct {
        GLenum format, point;
    } cases[] = {
        { GL_DEPTH_COMPONENT16, GL_DEPTH_ATTACHMENT },
        { GL_DEPTH_COMPONENT24, GL_DEPTH_ATTACHMENT },
        { GL_DEPTH_COMPONENT32F, GL_DEPTH_ATTACHMENT },
        { GL_DEPTH24_STENCIL8, GL_DEPTH_STENCIL_ATTACHMENT },
        { GL_DEPTH32F_STENCIL8, GL_DEPTH_STENCIL_ATTACHMENT },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format);
        const GLuint rb = renderbuffer(c.format);
        const GLuint fbo = framebuffer(rb, c.point, true);
        write_depth(0.5f);
        glFinish();
        EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
        glEnable(GL_SCISSOR_TEST);
        glScissor(0, 0, W / 2, H);
        draw(fill, 0.25f);
        const std::vector<uint32_t> steps = probe_depth();
        EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
        uint32_t wrong = 0, first = 0;
        for (uint32_t i = 0; i < W * H; ++i)
            if (steps[i] != step_of(i % W < W / 2 ? 0.25f : 0.5f) && wrong++ == 0)
                first = i;
        EXPECT_EQ(wrong, 0u) << "first at " << first % W << "," << first / W << ": step " << steps[first];
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(1, &fbo);
        glDeleteRenderbuffers(1, &rb);
    }
}

/* A colour-only clear of a later frame keeps the depth an earlier frame
 * wrote. */
TEST_F(depth_stencil_test, a_colour_clear_keeps_the_depth)
{
    const GLuint rb = renderbuffer(GL_DEPTH24_STENCIL8);
    framebuffer(rb, GL_DEPTH_STENCIL_ATTACHMENT, true);
    write_depth(0.5f);
    glFinish();
    glClear(GL_COLOR_BUFFER_BIT);
    const std::vector<uint32_t> steps = probe_depth();
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    for (uint32_t i = 0; i < W * H; ++i)
        ASSERT_EQ(steps[i], step_of(0.5f)) << i % W << "," << i / W;
}

/* One depth renderbuffer in two framebuffers: the second sees the depth
 * the first wrote, without a finish between. */
TEST_F(depth_stencil_test, a_shared_depth_renderbuffer_carries_depth_between_framebuffers)
{
    const GLuint rb = renderbuffer(GL_DEPTH_COMPONENT24);
    const GLuint first = framebuffer(rb, GL_DEPTH_ATTACHMENT, true);
    const GLuint second = framebuffer(rb, GL_DEPTH_ATTACHMENT, true);
    glBindFramebuffer(GL_FRAMEBUFFER, first);
    write_depth(0.75f);
    glBindFramebuffer(GL_FRAMEBUFFER, second);
    const std::vector<uint32_t> steps = probe_depth();
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    for (uint32_t i = 0; i < W * H; ++i)
        ASSERT_EQ(steps[i], step_of(0.75f)) << i % W << "," << i / W;
}

/* Depth and stencil blits: the depth (a quad at 0.75) and stencil (0x09
 * drawn into the left half) of one framebuffer blitted into another
 * cleared to depth 1 and stencil 0, for every format and buffer mask; the
 * buffers outside the mask keep their clear values. */
TEST_F(depth_stencil_test, depth_and_stencil_blits_copy_their_buffers)
{
    const struct {
        GLenum format, point;
        GLbitfield mask;
    } cases[] = {
        { GL_DEPTH_COMPONENT16, GL_DEPTH_ATTACHMENT, GL_DEPTH_BUFFER_BIT },
        { GL_DEPTH_COMPONENT24, GL_DEPTH_ATTACHMENT, GL_DEPTH_BUFFER_BIT },
        { GL_DEPTH_COMPONENT32F, GL_DEPTH_ATTACHMENT, GL_DEPTH_BUFFER_BIT },
        { GL_DEPTH24_STENCIL8, GL_DEPTH_STENCIL_ATTACHMENT, GL_DEPTH_BUFFER_BIT },
        { GL_DEPTH24_STENCIL8, GL_DEPTH_STENCIL_ATTACHMENT, GL_STENCIL_BUFFER_BIT },
        { GL_DEPTH24_STENCIL8, GL_DEPTH_STENCIL_ATTACHMENT, GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT },
        { GL_DEPTH32F_STENCIL8, GL_DEPTH_STENCIL_ATTACHMENT, GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT },
        { GL_STENCIL_INDEX8, GL_STENCIL_ATTACHMENT, GL_STENCIL_BUFFER_BIT },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format);
        SCOPED_TRACE(c.mask);
        const bool has_depth = c.format != GL_STENCIL_INDEX8;
        const bool has_stencil = c.point != GL_DEPTH_ATTACHMENT;
        const GLuint a = renderbuffer(c.format), b = renderbuffer(c.format);
        const GLuint source = framebuffer(a, c.point, true), target = framebuffer(b, c.point, true);
        glBindFramebuffer(GL_FRAMEBUFFER, source);
        glViewport(0, 0, W, H);
        glClearDepthf(1.0f);
        glClearStencil(0);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        glEnable(GL_DEPTH_TEST);
        glDepthFunc(GL_ALWAYS);
        draw(fill, 0.75f);
        glDisable(GL_DEPTH_TEST);
        glEnable(GL_STENCIL_TEST);
        glEnable(GL_SCISSOR_TEST);
        glScissor(0, 0, W / 2, H);
        glStencilFunc(GL_ALWAYS, 9, 0xFF);
        glStencilOp(GL_REPLACE, GL_REPLACE, GL_REPLACE);
        draw(fill, 0.5f);
        glDisable(GL_SCISSOR_TEST);
        glDisable(GL_STENCIL_TEST);
        glBindFramebuffer(GL_FRAMEBUFFER, target);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, source);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, target);
        glBlitFramebuffer(0, 0, W, H, 0, 0, W, H, c.mask, GL_NEAREST);
        EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
        glBindFramebuffer(GL_FRAMEBUFFER, target);
        const bool depth_copied = (c.mask & GL_DEPTH_BUFFER_BIT) != 0, stencil_copied = (c.mask & GL_STENCIL_BUFFER_BIT) != 0;
        if (has_depth) {
            const std::vector<uint32_t> steps = probe_depth();
            uint32_t wrong = 0;
            for (uint32_t i = 0; i < W * H; ++i)
                wrong += steps[i] != step_of(depth_copied ? 0.75f : 1.0f);
            EXPECT_EQ(wrong, 0u) << "depth, first step " << steps[0];
        }
        if (has_stencil) {
            const std::vector<uint32_t> values = probe_stencil();
            uint32_t wrong = 0;
            for (uint32_t i = 0; i < W * H; ++i)
                wrong += values[i] != (stencil_copied && i % W < W / 2 ? 9u : 0u);
            EXPECT_EQ(wrong, 0u) << "stencil, first value " << values[0];
        }
        EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        const GLuint fbos[2] = { source, target }, rbs[2] = { a, b };
        glDeleteFramebuffers(2, fbos);
        glDeleteRenderbuffers(2, rbs);
    }
}

/* A depth texture reads as its own element: a shader fetching a depth
 * texture sees the depth uploaded into each texel, for the float, 16-bit,
 * 24-bit and packed depth/stencil uploads. */
TEST_F(depth_stencil_test, a_depth_texture_reads_its_texels)
{
    const char *const FETCH = R"(#version 300 es
precision highp float;
uniform highp sampler2D u_depth;
out vec4 o_colour;
void main()
{
    o_colour = vec4(texelFetch(u_depth, ivec2(gl_FragCoord.xy), 0).r, 0.0, 0.0, 1.0);
}
)";
    const GLuint fetch = program(FETCH);
    /* Texel i holds depth (i % 256) / 255, in each client type. */
    const size_t n = (size_t)W * H;
    std::vector<float> d32(n);
    std::vector<uint16_t> d16(n);
    std::vector<uint32_t> d24(n), d24s8(n);
    for (size_t i = 0; i < n; ++i) {
        d32[i] = (float)(i % 256) / 255.0f;
        d16[i] = (uint16_t)(i % 256 * 257);
        d24[i] = (uint32_t)(i % 256) * 0x01010101u;
        d24s8[i] = (uint32_t)(i % 256) * 0x010101u << 8 | 0x5Au;
    }
    const struct {
        GLenum internal, format, type;
        const void *data;
    } cases[] = {
        { GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT, GL_FLOAT, d32.data() },
        { GL_DEPTH_COMPONENT16, GL_DEPTH_COMPONENT, GL_UNSIGNED_SHORT, d16.data() },
        { GL_DEPTH_COMPONENT24, GL_DEPTH_COMPONENT, GL_UNSIGNED_INT, d24.data() },
        { GL_DEPTH24_STENCIL8, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8, d24s8.data() },
    };
    framebuffer(0, GL_DEPTH_ATTACHMENT, true);
    glViewport(0, 0, W, H);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.internal);
        GLuint tex = 0;
        glGenTextures(1, &tex);
        glBindTexture(GL_TEXTURE_2D, tex);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexStorage2D(GL_TEXTURE_2D, 1, c.internal, W, H);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, W, H, c.format, c.type, c.data);
        ASSERT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
        draw(fetch, 0.5f);
        std::vector<uint8_t> pixels(n * 4);
        glReadPixels(0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        ASSERT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
        for (size_t i = 0; i < n; ++i)
            ASSERT_NEAR(pixels[4 * i], i % 256, 1) << i % W << "," << i / W;
        glDeleteTextures(1, &tex);
    }
}

} // namespace
