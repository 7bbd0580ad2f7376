/* Frames into a texture that touch only part of it: a scissored clear, a
 * scissored draw and a blit into a rectangle. The pixels outside keep the
 * texture's earlier content and the pixels inside change, as glReadPixels
 * and a later draw sampling the texture both see right after the frame;
 * the frame's write is listed on the texture's tracker for such readers. */
#include <vector>

#include "gles_buffer_test_util.h"

namespace {

constexpr uint32_t W = 40, H = 36;
/* The rectangle the frames write: it crosses tile edges both ways. */
constexpr GLint RX = 12, RY = 10, RW = 10, RH = 9;
const uint8_t RED[4] = { 255, 0, 0, 255 };

const char *const VERTEX = R"(#version 300 es
layout(location = 0) in vec4 a_position;
out vec2 v_coord;
void main()
{
    v_coord = a_position.xy * 0.5 + 0.5;
    gl_Position = a_position;
}
)";
const char *const FILL = GLES_TEST_FILL_FRAGMENT;
const char *const SAMPLE = R"(#version 300 es
precision highp float;
uniform sampler2D u_texture;
in vec2 v_coord;
out vec4 o_colour;
void main()
{
    o_colour = texture(u_texture, v_coord);
}
)";

class partial_frame_test : public gles_context_test {
public: /* the case tables name the operations */
    /* fbo[0] holds the texture under test, fbo[1] the copy a sampling draw
     * makes of it, fbo[2] the blits' source. */
    GLuint fbo[3] = {}, tex[3] = {}, vbo = 0;
    std::vector<uint8_t> before;

    void SetUp() override
    {
        gles_context_test::SetUp();
        zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
        glGenFramebuffers(3, fbo);
        glGenTextures(3, tex);
        before.resize((size_t)W * H * 4);
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x) {
                uint8_t *p = &before[((size_t)y * W + x) * 4];
                p[0] = (uint8_t)(16 + 5 * x), p[1] = (uint8_t)(16 + 6 * y), p[2] = 0x40, p[3] = 0xFF;
            }
        attach(0, W, H, before.data());
        attach(1, W, H, nullptr);
        const std::vector<uint8_t> red(8 * 8 * 4, 0);
        attach(2, 8, 8, red.data());
        glBindFramebuffer(GL_FRAMEBUFFER, fbo[2]);
        glClearColor(1, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo[0]);
        const float vertices[3][4] = { { -1, -1, 0, 1 }, { 3, -1, 0, 1 }, { -1, 3, 0, 1 } };
        glGenBuffers(1, &vbo);
        glBindBuffer(GL_ARRAY_BUFFER, vbo);
        glBufferData(GL_ARRAY_BUFFER, sizeof(vertices), vertices, GL_STATIC_DRAW);
        glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
        glEnableVertexAttribArray(0);
        glViewport(0, 0, W, H); /* no window sets it */
        ASSERT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    }
    void attach(uint32_t i, uint32_t w, uint32_t h, const void *data)
    {
        glBindTexture(GL_TEXTURE_2D, tex[i]);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, (GLsizei)w, (GLsizei)h, 0, GL_RGBA, GL_UNSIGNED_BYTE, data);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo[i]);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex[i], 0);
        ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
    }
    GLuint program(const char *fragment)
    {
        return linked(VERTEX, fragment);
    }

    /* The operations under test, each writing RED into the rectangle of
     * the texture of fbo[0] (bound as the draw framebuffer). */
    void scissored_clear()
    {
        gles_test_clear_rect(RX, RY, RW, RH, 1, 0, 0, 1);
    }
    void scissored_draw()
    {
        const GLuint p = program(FILL);
        glUseProgram(p);
        glUniform4f(glGetUniformLocation(p, "u_colour"), 1, 0, 0, 1);
        glEnable(GL_SCISSOR_TEST);
        glScissor(RX, RY, RW, RH);
        glDrawArrays(GL_TRIANGLES, 0, 3);
        glDisable(GL_SCISSOR_TEST);
        glUseProgram(0);
        glDeleteProgram(p);
    }
    void partial_blit()
    {
        glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo[2]);
        glBlitFramebuffer(0, 0, 8, 8, RX, RY, RX + RW, RY + RH, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo[0]);
    }

    std::vector<uint8_t> read(uint32_t i)
    {
        glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo[i]);
        std::vector<uint8_t> out((size_t)W * H * 4, 0xEE);
        glReadPixels(0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
        EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo[0]);
        return out;
    }
    /* The texture of fbo[0] as a draw into fbo[1] samples it. */
    std::vector<uint8_t> sampled()
    {
        sample();
        return read(1);
    }
    void sample()
    {
        const GLuint p = program(SAMPLE);
        glUseProgram(p);
        glBindTexture(GL_TEXTURE_2D, tex[0]);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo[1]);
        glDrawArrays(GL_TRIANGLES, 0, 3);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo[0]);
        glUseProgram(0);
        glDeleteProgram(p);
        EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    }
    /* Pixels of `got` inside the rectangle are RED, the rest as before. */
    void expect_written(const std::vector<uint8_t> &got, const char *how)
    {
        uint32_t wrong = 0;
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x) {
                const bool inside = (GLint)x >= RX && (GLint)x < RX + RW && (GLint)y >= RY && (GLint)y < RY + RH;
                const uint8_t *want = inside ? RED : &before[((size_t)y * W + x) * 4];
                const uint8_t *p = &got[((size_t)y * W + x) * 4];
                if (memcmp(p, want, 4) != 0 && wrong++ < 4)
                    ADD_FAILURE() << how << ": pixel " << x << ", " << y << (inside ? " inside" : " outside")
                                  << " is " << int(p[0]) << " " << int(p[1]) << " " << int(p[2]) << " "
                                  << int(p[3]);
            }
        EXPECT_EQ(wrong, 0u) << how;
    }
    cdeps_tracker *texture_tracker()
    {
        cobj_surface_instance *instance = nullptr;
        cdeps_tracker *tracker = nullptr;
        EXPECT_EQ(cframe_manager_get_attachment(ctx->fb.draw->manager, CFRAME_KIND_COLOUR, 0, 0, 0, &instance,
                                                &tracker),
                  0);
        cobj_surface_instance_release(instance);
        return tracker;
    }
};

struct partial_case {
    const char *name;
    void (partial_frame_test::*write)();
};
const partial_case CASES[] = {
    { "scissored clear", &partial_frame_test::scissored_clear },
    { "scissored draw", &partial_frame_test::scissored_draw },
    { "blit into a rectangle", &partial_frame_test::partial_blit },
};

TEST_F(partial_frame_test, pixels_outside_the_frame_keep_their_content)
{
    for (const partial_case &c : CASES) {
        SCOPED_TRACE(c.name);
        attach(0, W, H, before.data());
        (this->*c.write)();
        ASSERT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
        expect_written(read(0), "read back");
        attach(0, W, H, before.data());
        (this->*c.write)();
        expect_written(sampled(), "sampled");
        /* A second frame over the first one's result changes nothing more. */
        (this->*c.write)();
        expect_written(read(0), "written twice");
    }
}

/* A draw sampling the texture is still to run when a frame writes part of
 * the texture: the frame renders into new memory, which must take the
 * rest of the content, and the draw samples what it was given. */
TEST_F(partial_frame_test, a_frame_writing_a_texture_a_pending_draw_samples_keeps_both)
{
    for (const partial_case &c : CASES) {
        SCOPED_TRACE(c.name);
        attach(0, W, H, before.data());
        sample();
        (this->*c.write)();
        ASSERT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
        expect_written(read(0), "written");
        EXPECT_EQ(read(1), before) << "the earlier draw sampled the later write";
    }
}

/* The frame's write of the texture is on the texture's tracker as long as
 * the GPU has not run it, so readers that wait on the tracker wait for it. */
TEST_F(partial_frame_test, the_frames_write_is_listed_on_the_textures_tracker)
{
    const struct {
        const char *name;
        void (partial_frame_test::*write)();
    } rows[] = {
        { "scissored clear", &partial_frame_test::scissored_clear },
        { "scissored draw", &partial_frame_test::scissored_draw },
        { "blit into a rectangle", &partial_frame_test::partial_blit },
        { "whole clear", nullptr },
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        attach(0, W, H, before.data());
        if (r.write) {
            (this->*r.write)();
        } else {
            glClearColor(1, 0, 0, 1);
            glClear(GL_COLOR_BUFFER_BIT);
        }
        /* The frame ends as a read ends it, with the GPU held. */
        zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
        ASSERT_EQ(gles_fb_flush(ctx->fb.draw, 1, 0), 0);
        cdeps_tracker *tracker = texture_tracker();
        ASSERT_NE(tracker, nullptr);
        uint32_t idle = 1;
        EXPECT_EQ(cdeps_tracker_writers_idle(tracker, &idle), 0);
        EXPECT_EQ(idle, 0u) << "the frame's write is not listed";
        zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
        zuno_sim_release_all(cctx->base.fd);
        glFinish();
        EXPECT_EQ(cdeps_tracker_writers_idle(tracker, &idle), 0);
        EXPECT_EQ(idle, 1u);
    }
}

/* Small reads of a large texture whose frame holds no jobs take a copy
 * pass over their tiles, at most four times after the last draw. The copy
 * pass leaves the frame going on, so the read after it ends the frame and
 * reads in place; so does a read of more than a quarter of the texture.
 * Every path gives the texture's pixels (the texture is tiled: the copy
 * is written linear) and runs no unmodelled job. */
TEST_F(partial_frame_test, small_reads_of_a_large_texture_copy_their_tiles)
{
    constexpr uint32_t BW = 1040, BH = 1024; /* above 2^20 pixels */
    std::vector<uint8_t> big((size_t)BW * BH * 4);
    for (uint32_t y = 0; y < BH; ++y)
        for (uint32_t x = 0; x < BW; ++x) {
            uint8_t *p = &big[((size_t)y * BW + x) * 4];
            p[0] = (uint8_t)x, p[1] = (uint8_t)y, p[2] = (uint8_t)(x >> 8 | y >> 8 << 4), p[3] = 0xFF;
        }
    attach(0, BW, BH, big.data());
    glViewport(0, 0, BW, BH);
    /* A red rectangle crossing tile edges, then the frame ends. */
    const GLint cx = 500, cy = 300, cw = 45, ch = 40;
    gles_test_clear_rect(cx, cy, cw, ch, 1, 0, 0, 1);
    for (GLint y = cy; y < cy + ch; ++y)
        for (GLint x = cx; x < cx + cw; ++x)
            memcpy(&big[((size_t)y * BW + x) * 4], RED, 4);
    glFinish();
    const auto unmodelled = [&] {
        uint64_t n = 0;
        for (uint32_t type = 0; type < 128; ++type)
            n += zuno_sim_get_job_counts(cctx->base.fd, type).unmodelled;
        return n;
    };
    const uint64_t missed = unmodelled();

    struct read_case {
        GLint x, y, w, h;
        uint32_t copies; /* copy passes since the last draw, after the read */
    };
    const read_case reads[] = {
        { 530, 330, 16, 16, 1 }, { 490, 290, 20, 20, 1 },   /* copy, then in place */
        { 0, 0, 7, 3, 2 },       { 1030, 1020, 20, 20, 2 }, /* clipped at the far corner */
        { 540, 335, 16, 16, 3 }, { 0, 0, 600, 600, 3 },     { 100, 100, 8, 8, 4 },
        { 0, 0, 600, 600, 4 },   { 200, 200, 8, 8, 4 }, /* the fifth small read: in place */
    };
    gles_framebuffer *fb = ctx->fb.read;
    for (const read_case &r : reads) {
        SCOPED_TRACE(testing::Message() << r.x << ", " << r.y << " " << r.w << "x" << r.h);
        std::vector<uint8_t> got((size_t)r.w * r.h * 4, 0xEE), want(got.size(), 0xEE);
        for (GLint y = 0; y < r.h; ++y)
            for (GLint x = 0; x < r.w; ++x)
                if (r.x + x < (GLint)BW && r.y + y < (GLint)BH)
                    memcpy(&want[((size_t)y * r.w + x) * 4], &big[((size_t)(r.y + y) * BW + r.x + x) * 4], 4);
        glReadPixels(r.x, r.y, r.w, r.h, GL_RGBA, GL_UNSIGNED_BYTE, got.data());
        ASSERT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
        EXPECT_EQ(got, want);
        EXPECT_EQ(fb->read_count, r.copies);
    }
    /* A draw starts the count again; its frame's own reads are in place. */
    scissored_draw();
    EXPECT_EQ(fb->read_count, 0u);
    uint8_t row[4 * 4] = {};
    glReadPixels(RX - 2, RY, 4, 1, GL_RGBA, GL_UNSIGNED_BYTE, row);
    EXPECT_EQ(memcmp(row, &big[((size_t)RY * BW + RX - 2) * 4], 8), 0);
    EXPECT_EQ(memcmp(row + 8, RED, 4), 0);
    EXPECT_EQ(fb->read_count, 0u);
    EXPECT_EQ(unmodelled(), missed);
}

} // namespace
