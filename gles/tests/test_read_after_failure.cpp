/* Reads of what failed GPU work rendered. A batch's failure is reported
 * once, at the next glFinish, by the context's completion tracking,
 * however its frame reached the GPU; a later read of the target is an
 * ordinary read and records nothing of the batch. */
#include <atomic>
#include <vector>

#include <pthread.h>

#include "gles_buffer_test_util.h"
#include "gles_window_test_util.h"

namespace {

constexpr uint32_t W = 32, H = 32;

const char *const VERTEX = GLES_TEST_POSITION_VERTEX;
const char *const FILL = GLES_TEST_FILL_FRAGMENT;

const uint8_t GREEN[4] = { 0, 255, 0, 255 }, BLUE[4] = { 0, 0, 255, 255 };

bool all_pixels_are(const std::vector<uint8_t> &pixels, const uint8_t colour[4])
{
    for (size_t i = 0; i < pixels.size(); i += 4)
        if (memcmp(&pixels[i], colour, 4) != 0)
            return false;
    return true;
}

class read_after_failure_test : public gles_context_test {
protected:
    GLuint fbo = 0, texture = 0, vbo = 0, fill = 0;

    void SetUp() override
    {
        gles_context_test::SetUp();
        zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
        set_up_target();
    }
    void TearDown() override
    {
        tear_down_target();
        gles_context_test::TearDown();
    }
    /* The current context's framebuffer of an RGBA8 texture, bound, and a
     * triangle over it drawn with the fill program. */
    void set_up_target()
    {
        glGenFramebuffers(1, &fbo);
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_2D, texture);
        glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, W, H);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
        ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
        const float vertices[3][4] = { { -1, -1, 0, 1 }, { 3, -1, 0, 1 }, { -1, 3, 0, 1 } };
        glGenBuffers(1, &vbo);
        glBindBuffer(GL_ARRAY_BUFFER, vbo);
        glBufferData(GL_ARRAY_BUFFER, sizeof(vertices), vertices, GL_STATIC_DRAW);
        glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
        glEnableVertexAttribArray(0);
        glViewport(0, 0, W, H);
        fill = program(FILL);
        glUseProgram(fill);
        ASSERT_EQ(take_error(), no_error);
    }
    void tear_down_target()
    {
        glUseProgram(0);
        glDeleteProgram(fill);
        glDeleteBuffers(1, &vbo);
        glDeleteFramebuffers(1, &fbo);
        glDeleteTextures(1, &texture);
    }
    /* A fresh current context in place of the fixture's, which loses
     * itself on a reset. */
    void use_context_lost_on_reset()
    {
        tear_down_target();
        gles_test_set_current_context(nullptr);
        gles_context_delete(ctx);
        ctx = create(api_major, api_minor);
        ASSERT_NE(ctx, nullptr);
        ctx->lose_context_on_reset = 1;
        gles_test_set_current_context(ctx);
        set_up_target();
    }
    GLuint program(const char *fragment)
    {
        return linked(VERTEX, fragment);
    }
    void draw(float r, float g, float b)
    {
        glUniform4f(glGetUniformLocation(fill, "u_colour"), r, g, b, 1);
        glDrawArrays(GL_TRIANGLES, 0, 3);
    }
    std::vector<uint8_t> read()
    {
        std::vector<uint8_t> out((size_t)W * H * 4, 0xEE);
        glReadPixels(0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
        return out;
    }
    /* glFinish reports the failed frame, once, and the next frame draws. */
    void expect_reported_once_then_drawn(const char *next)
    {
        glFinish();
        EXPECT_EQ(take_error(), err(GLES_OUT_OF_MEMORY, 3)) << "glFinish: the frame failed";
        glFinish();
        EXPECT_EQ(take_error(), no_error) << "reported once";
        draw(0, 0, 1);
        EXPECT_TRUE(all_pixels_are(read(), BLUE)) << next;
        glFinish();
        EXPECT_EQ(take_error(), no_error);
    }
    /* How a frame reaches the GPU: a glFlush after a fence, or the frame
     * manager on its own (the draw reaches its pass limit), on the
     * context's thread or on one the context is not current on. */
    enum flush_by { CONTEXT, ITSELF, ITSELF_ELSEWHERE };
    /* Draws (r, g, b) in a frame the simulator holds, flushed `by`. */
    void held_frame(float r, float g, float b, flush_by by)
    {
        cframe_manager *m = ctx->fb.draw->manager;
        zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
        if (by == CONTEXT) {
            draw(r, g, b);
            GLsync fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
            glFlush();
            glDeleteSync(fence);
            return;
        }
        cframe_manager_set_pass_limit(m, 0);
        if (by == ITSELF) {
            draw(r, g, b);
        } else {
            glUniform4f(glGetUniformLocation(fill, "u_colour"), r, g, b, 1);
            std::thread([this] { gles_draw_arrays(ctx, GL_TRIANGLES, 0, 3); }).join();
        }
        cframe_manager_set_pass_limit(m, 100);
    }
    /* Waits for the frame the draw framebuffer flushed last: whether it
     * failed. */
    bool last_frame_failed()
    {
        cmar_event *flushed = cframe_manager_get_last_flush_event(ctx->fb.draw->manager);
        if (!flushed)
            return false;
        cmar_event_wait(flushed);
        const bool failed = cmar_event_get_status(flushed) < 0;
        cmar_event_release(flushed);
        return failed;
    }
    /* GPU jobs run since the fixture's device opened. */
    uint64_t gpu_jobs() const
    {
        uint64_t n = 0;
        for (const uint32_t type : { ZUNO_SIM_JOB_COMPUTE, ZUNO_SIM_JOB_VERTEX, ZUNO_SIM_JOB_TILER,
                                     ZUNO_SIM_JOB_FRAGMENT, ZUNO_SIM_JOB_VERTEX_TILER }) {
            const zuno_sim_job_counts c = zuno_sim_get_job_counts(cctx->base.fd, type);
            n += c.modelled + c.unmodelled;
        }
        return n;
    }
    /* Lets the atoms the simulator holds fail, once the back end has handed
     * every one it will on; the jobs then run as they come. */
    uint32_t fail_held_work()
    {
        zuno_test_poll_settled([&] { return zuno_sim_atoms_in_flight(cctx->base.fd); });
        const uint32_t failed = zuno_sim_fail_held(cctx->base.fd, 0);
        zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
        zuno_sim_release_all(cctx->base.fd);
        return failed;
    }
};

/* A frame whose jobs fail reports the failure at the next glFinish, once,
 * as GL_OUT_OF_MEMORY "execution failed", whether the context ended it (a
 * glFlush after a fence) or the frame manager did on its own (the frame
 * reached its pass limit), also for a draw made on a thread the context is
 * not current on. A read of the target after the frame ended
 * records nothing and gives what the target held before; the next frame
 * draws. */
TEST_F(read_after_failure_test, a_failed_frame_is_reported_however_it_was_flushed)
{
    const struct {
        const char *name;
        flush_by by;
    } rows[] = {
        { "flushed by the context", CONTEXT },
        { "flushed by the frame manager", ITSELF },
        { "flushed by the frame manager on a thread the context is not current on", ITSELF_ELSEWHERE },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        draw(0, 1, 0);
        glFinish();
        ASSERT_EQ(take_error(), no_error);

        held_frame(1, 0, 0, row.by);
        EXPECT_EQ(take_error(), no_error);
        EXPECT_GT(fail_held_work(), 0u);
        EXPECT_TRUE(last_frame_failed());

        EXPECT_TRUE(all_pixels_are(read(), GREEN)) << "what the target held";
        EXPECT_EQ(take_error(), no_error) << "the read";
        expect_reported_once_then_drawn("the next frame");
    }
}

/* In a context that loses itself on a reset, the failed frame loses it the
 * same way however the frame was flushed: glFinish records the loss and
 * the context reports itself guilty. */
TEST_F(read_after_failure_test, a_failed_frame_loses_a_context_lost_on_reset_however_it_was_flushed)
{
    for (const bool on_its_own : { false, true }) {
        SCOPED_TRACE(on_its_own ? "flushed by the frame manager" : "flushed by the context");
        use_context_lost_on_reset();
        draw(0, 1, 0);
        glFinish();
        ASSERT_EQ(take_error(), no_error);
        held_frame(1, 0, 0, on_its_own ? ITSELF : CONTEXT);
        EXPECT_GT(fail_held_work(), 0u);
        EXPECT_TRUE(last_frame_failed());
        glFinish();
        EXPECT_EQ(take_error(), err(GLES_CONTEXT_LOST, GLES_MSG_CONTEXT_LOST));
        EXPECT_EQ(glGetGraphicsResetStatus(), (GLenum)GL_GUILTY_CONTEXT_RESET);
    }
}

/* A window read into a persistently mapped pixel-pack buffer is written by
 * the CPU in place: it waits for the frame the read flushed (the window's
 * writer, which no tracker names), so that the buffer holds what the frame
 * drew, not what the window held before. */
TEST_F(read_after_failure_test, a_window_read_into_a_persistent_pack_buffer_waits_for_the_frame)
{
    eglp_config config;
    const uint32_t row = gles_test_rgba8_window_config(&config);
    gles_test_window window =
        gles_test_window_create(cctx, 0x200010BB000ull, W, H, std::vector<uint8_t>((size_t)W * H * 4, 0x40));
    ASSERT_NE(window.manager, nullptr);
    gles_fb_bind_default_surfaces(ctx, window.manager, &config, row, window.manager, &config, row, 1);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glClearColor(0, 0, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glFinish();
    GLuint pack = 0;
    glGenBuffers(1, &pack);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, pack);
    const GLbitfield access = GL_MAP_READ_BIT | GL_MAP_PERSISTENT_BIT_EXT | GL_MAP_COHERENT_BIT_EXT;
    glBufferStorageEXT(GL_PIXEL_PACK_BUFFER, W * H * 4, nullptr, access);
    const uint8_t *mapped = static_cast<const uint8_t *>(glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, W * H * 4, access));
    ASSERT_NE(mapped, nullptr);
    ASSERT_EQ(take_error(), no_error);

    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    draw(0, 1, 0);
    struct reader {
        gles_context *ctx;
        std::atomic<bool> returned{ false };
    } r{ ctx };
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, [](void *p) -> void * {
        reader *r = static_cast<reader *>(p);
        gles_read_pixels(r->ctx, 0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        r->returned = true;
        return nullptr;
    }, &r), 0);
    EXPECT_FALSE(zuno_test_poll([&] { return r.returned.load(); }, 1)) << "the read waits for the frame";
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    EXPECT_TRUE(zuno_test_poll([&] {
        zuno_sim_release_all(cctx->base.fd);
        return r.returned.load();
    }));
    pthread_join(thread, nullptr);
    EXPECT_EQ(take_error(), no_error);
    EXPECT_TRUE(all_pixels_are(std::vector<uint8_t>(mapped, mapped + W * H * 4), GREEN)) << "what the frame drew";

    glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    glDeleteBuffers(1, &pack);
    glFinish();
    EXPECT_EQ(take_error(), no_error);
    gles_fb_bind_default_surfaces(ctx, nullptr, nullptr, 0, nullptr, nullptr, 0, 0);
    gles_test_window_delete(&window);
}

/* Making another surface current ends the frame of the surface the context
 * leaves: a failure of that frame, which nothing else flushed, is reported
 * at the next glFinish, once, and the surface made current draws. */
TEST_F(read_after_failure_test, the_frame_of_the_surface_make_current_leaves_is_reported)
{
    eglp_config config;
    const uint32_t row = gles_test_rgba8_window_config(&config);
    gles_test_window windows[2];
    for (gles_test_window &w : windows) {
        w = gles_test_window_create(cctx, 0x200010BB000ull, W, H, std::vector<uint8_t>((size_t)W * H * 4, 0x40));
        ASSERT_NE(w.manager, nullptr);
    }
    const auto make_current = [&](gles_test_window &w) {
        gles_fb_bind_default_surfaces(ctx, w.manager, &config, row, w.manager, &config, row, 1);
    };
    make_current(windows[0]);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    draw(0, 1, 0);
    glFinish();
    ASSERT_EQ(take_error(), no_error);

    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    draw(1, 0, 0);
    make_current(windows[1]);
    EXPECT_EQ(take_error(), no_error) << "make-current";
    EXPECT_GT(fail_held_work(), 0u);
    cmar_event *left = cframe_manager_get_last_flush_event(windows[0].manager);
    ASSERT_NE(left, nullptr) << "make-current flushed the frame it left";
    cmar_event_wait(left);
    EXPECT_LT(cmar_event_get_status(left), 0) << "the frame failed";
    cmar_event_release(left);
    expect_reported_once_then_drawn("the surface made current");
    gles_fb_bind_default_surfaces(ctx, nullptr, nullptr, 0, nullptr, nullptr, 0, 0);
    for (gles_test_window &w : windows)
        gles_test_window_delete(&w);
}

/* The CPU's copies of a target a failed batch rendered, made while the
 * batch runs and fails: glCopyTexSubImage2D into a luminance texture (no
 * draw can write one: the CPU copies), glCopyImageSubData from a texture
 * or a renderbuffer, whose compute copy first moves the source's contents
 * to shader-writable storage on the CPU, and glCopyImageSubData from half
 * floats into compressed blocks, which the CPU copies. Each records nothing
 * and copies what the target held; the batch's failure is reported once,
 * at glFinish. */
TEST_F(read_after_failure_test, a_cpu_copy_of_a_failed_batchs_target_records_nothing)
{
    GLuint rgb[2] = {}, luminance = 0, fbos[4] = {}, renderbuffer = 0, half[2] = {}, etc2 = 0;
    glGenTextures(2, rgb);
    glGenTextures(1, &luminance);
    glGenTextures(2, half);
    glGenTextures(1, &etc2);
    glGenFramebuffers(4, fbos);
    for (uint32_t i = 0; i < 2; ++i) {
        glBindTexture(GL_TEXTURE_2D, rgb[i]);
        glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGB8, W, H);
        glBindFramebuffer(GL_FRAMEBUFFER, fbos[i]);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, rgb[i], 0);
        ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
    }
    glGenRenderbuffers(1, &renderbuffer);
    glBindRenderbuffer(GL_RENDERBUFFER, renderbuffer);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGB8, W, H);
    glBindFramebuffer(GL_FRAMEBUFFER, fbos[2]);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, renderbuffer);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
    draw(1, 1, 0);
    /* Half floats and compressed blocks of the same size: a copy between
     * them runs on the CPU. */
    for (const GLuint t : half) {
        glBindTexture(GL_TEXTURE_2D, t);
        glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA16F, W, H);
    }
    glBindTexture(GL_TEXTURE_2D, etc2);
    glTexStorage2D(GL_TEXTURE_2D, 1, GL_COMPRESSED_RGB8_ETC2, 4 * W, 4 * H);
    glBindFramebuffer(GL_FRAMEBUFFER, fbos[3]);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, half[0], 0);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
    draw(1, 1, 0);
    /* A first copy leaves the source in shader-writable storage: the copy
     * after the failed batch waits in the CPU copy itself. */
    glCopyImageSubData(half[0], GL_TEXTURE_2D, 0, 0, 0, 0, etc2, GL_TEXTURE_2D, 0, 0, 0, 0, W, H, 1);
    glBindTexture(GL_TEXTURE_2D, luminance);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, W, H, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE, nullptr);
    glBindFramebuffer(GL_FRAMEBUFFER, fbos[0]);
    draw(1, 1, 0);
    glFinish();
    ASSERT_EQ(take_error(), no_error);

    const uint8_t YELLOW[4] = { 255, 255, 0, 255 };
    const struct {
        const char *name;
        bool image;
        GLuint from_fbo, from;
        GLenum from_target;
        GLuint to;
    } copies[] = {
        { "glCopyTexSubImage2D", false, fbos[0], rgb[0], GL_TEXTURE_2D, 0 },
        { "glCopyImageSubData", true, fbos[0], rgb[0], GL_TEXTURE_2D, rgb[1] },
        { "glCopyImageSubData from a renderbuffer", true, fbos[2], renderbuffer, GL_RENDERBUFFER, rgb[1] },
        { "glCopyImageSubData on the CPU, into compressed blocks", true, fbos[3], half[0], GL_TEXTURE_2D, etc2 },
    };
    for (const auto &c : copies) {
        SCOPED_TRACE(c.name);
        if (c.image) {
            /* Black in the destination, so that each copy shows. */
            glBindFramebuffer(GL_FRAMEBUFFER, fbos[1]);
            glClearColor(0, 0, 0, 1);
            glClear(GL_COLOR_BUFFER_BIT);
            glFinish();
        }
        glBindFramebuffer(GL_FRAMEBUFFER, c.from_fbo);
        held_frame(0, 0, 1, CONTEXT);
        const uint64_t jobs = gpu_jobs();
        /* The copy waits for the frame, which fails meanwhile. */
        struct copier {
            gles_context *ctx;
            bool image;
            GLuint from;
            GLenum from_target;
            GLuint to;
        } k{ ctx, c.image, c.from, c.from_target, c.to };
        pthread_t thread;
        ASSERT_EQ(pthread_create(&thread, nullptr, [](void *p) -> void * {
            const copier *k = static_cast<const copier *>(p);
            if (k->image)
                gles_copy_image_sub_data(k->ctx, k->from, k->from_target, 0, 0, 0, 0, k->to, GL_TEXTURE_2D, 0, 0, 0,
                                         0, W, H, 1);
            else
                gles_copy_tex_sub_image2d(k->ctx, GL_TEXTURE_2D, 0, 0, 0, 0, 0, W, H);
            return nullptr;
        }, &k), 0);
        EXPECT_GT(fail_held_work(), 0u);
        pthread_join(thread, nullptr);
        EXPECT_TRUE(last_frame_failed());
        EXPECT_EQ(take_error(), no_error) << "the copy";
        if (!c.image || c.to == etc2) {
            EXPECT_EQ(gpu_jobs(), jobs) << "a copy on the CPU";
        }
        if (c.to == etc2) {
            /* The blocks back into half floats, as they were. */
            glCopyImageSubData(etc2, GL_TEXTURE_2D, 0, 0, 0, 0, half[1], GL_TEXTURE_2D, 0, 0, 0, 0, 4 * W, 4 * H, 1);
            const uint8_t yellow[8] = { 0x00, 0x3C, 0x00, 0x3C, 0x00, 0x00, 0x00, 0x3C };
            const std::vector<uint8_t> copied = stored(half[1], 0, W, H, 8);
            ASSERT_EQ(copied.size(), (size_t)W * H * 8);
            for (size_t i = 0; i < copied.size(); i += 8)
                ASSERT_EQ(memcmp(&copied[i], yellow, 8), 0) << "texel " << i / 8 << ": what the target held";
        } else if (c.image) {
            glBindFramebuffer(GL_FRAMEBUFFER, fbos[1]);
            EXPECT_TRUE(all_pixels_are(read(), YELLOW)) << "what the target held";
        } else {
            const std::vector<uint8_t> copied = stored(luminance, 0, W, H, 1);
            EXPECT_EQ(std::count(copied.begin(), copied.end(), 255), (long)copied.size()) << "the yellow's red";
        }
        glFinish();
        EXPECT_EQ(take_error(), err(GLES_OUT_OF_MEMORY, 3)) << "glFinish: the batch failed";
    }
    EXPECT_EQ(glGetGraphicsResetStatus(), (GLenum)GL_NO_ERROR);

    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glDeleteFramebuffers(4, fbos);
    glDeleteTextures(2, half);
    glDeleteTextures(1, &etc2);
    glDeleteRenderbuffers(1, &renderbuffer);
    glDeleteTextures(2, rgb);
    glDeleteTextures(1, &luminance);
}

/* A frame of one context writes a texture of the share group and fails
 * while another context reads the texture through a framebuffer of its
 * own, at once or after waiting for the writer's fence. The failure
 * is the writer's work's: the writer's glFinish reports it once; the
 * reader records nothing, neither at the read nor at its glFinish, and
 * reads what the texture held before. In contexts lost on a reset the
 * writer is the guilty one and the reader sees only the group's reset. */
TEST_F(read_after_failure_test, another_contexts_read_of_a_failed_frames_target_records_nothing)
{
    enum fence_wait { NONE, ON_THE_GPU, ON_THE_CPU };
    const struct {
        const char *name;
        fence_wait wait;
        bool lost_on_reset;
    } rows[] = {
        { "read at once", NONE, false },
        { "read after glWaitSync on the writer's fence", ON_THE_GPU, false },
        { "read after glClientWaitSync on the writer's fence", ON_THE_CPU, false },
        { "read after glClientWaitSync, contexts lost on a reset", ON_THE_CPU, true },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.lost_on_reset)
            use_context_lost_on_reset();
        draw(0, 1, 0);
        glFinish();
        ASSERT_EQ(take_error(), no_error);

        gles_context *reader = create(3, 2, ctx);
        ASSERT_NE(reader, nullptr);
        reader->lose_context_on_reset = row.lost_on_reset;
        gles_test_set_current_context(reader);
        GLuint reader_fbo = 0;
        glGenFramebuffers(1, &reader_fbo);
        glBindFramebuffer(GL_FRAMEBUFFER, reader_fbo);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
        ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
        gles_test_set_current_context(ctx);

        zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
        draw(1, 0, 0);
        GLsync written = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
        glFlush();
        EXPECT_EQ(take_error(), no_error);
        std::vector<uint8_t> pixels((size_t)W * H * 4, 0xEE);
        std::thread read_back([&] {
            gles_test_set_current_context(reader);
            if (row.wait == ON_THE_GPU) {
                glWaitSync(written, 0, GL_TIMEOUT_IGNORED);
            } else if (row.wait == ON_THE_CPU) {
                /* The writer's frame ended, failed: the fence is signalled. */
                const GLenum waited = glClientWaitSync(written, 0, 5000000000ull);
                EXPECT_TRUE(waited == GL_CONDITION_SATISFIED || waited == GL_ALREADY_SIGNALED) << std::hex << waited;
            }
            glReadPixels(0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
            gles_test_set_current_context(nullptr);
        });
        EXPECT_GT(fail_held_work(), 0u);
        read_back.join();
        EXPECT_TRUE(last_frame_failed()) << "the writer's frame";

        gles_test_set_current_context(reader);
        EXPECT_TRUE(all_pixels_are(pixels, GREEN)) << "what the texture held";
        EXPECT_EQ(gles_test_recorded(*reader), no_error) << "the reader's read";
        glFinish();
        EXPECT_EQ(gles_test_recorded(*reader), no_error) << "the reader's glFinish";
        gles_test_set_current_context(ctx);
        glDeleteSync(written);
        glFinish();
        EXPECT_EQ(take_error(), row.lost_on_reset ? err(GLES_CONTEXT_LOST, GLES_MSG_CONTEXT_LOST)
                                                  : err(GLES_OUT_OF_MEMORY, 3))
            << "the writer's glFinish";
        if (!row.lost_on_reset) {
            glFinish();
            EXPECT_EQ(take_error(), no_error) << "reported once";
        }
        const GLenum no_reset = GL_NO_ERROR;
        EXPECT_EQ(glGetGraphicsResetStatus(), row.lost_on_reset ? (GLenum)GL_GUILTY_CONTEXT_RESET : no_reset);

        gles_test_set_current_context(reader);
        EXPECT_EQ(glGetGraphicsResetStatus(), row.lost_on_reset ? (GLenum)GL_UNKNOWN_CONTEXT_RESET : no_reset)
            << "the reader";
        glDeleteFramebuffers(1, &reader_fbo);
        gles_test_set_current_context(ctx);
        gles_context_delete(reader);
    }
}

} // namespace

/* A fence after a batch that failed is signalled when the batch ends: the
 * failure is the batch's, reported once at glFinish, and no wait on the
 * fence fails or records anything for it. A client wait started while the
 * batch is held sees the condition satisfied, and a server wait made then
 * holds the next draw only until the batch ends. In a context lost on a
 * reset the same holds until glFinish has reported the loss. */
TEST_F(read_after_failure_test, a_fence_after_a_failed_batch_is_signalled_and_its_waits_record_nothing)
{
    for (const bool lost_on_reset : { false, true }) {
        SCOPED_TRACE(lost_on_reset ? "context lost on a reset" : "ordinary context");
        if (lost_on_reset)
            use_context_lost_on_reset();
        draw(0, 1, 0);
        glFinish();
        ASSERT_EQ(take_error(), no_error);

        zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
        draw(1, 0, 0);
        const GLsync fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
        glFlush();
        EXPECT_EQ(glClientWaitSync(fence, 0, 0), (GLenum)GL_TIMEOUT_EXPIRED);
        GLint status = 0;
        glGetSynciv(fence, GL_SYNC_STATUS, 1, nullptr, &status);
        EXPECT_EQ(status, GL_UNSIGNALED);
        glWaitSync(fence, 0, GL_TIMEOUT_IGNORED); /* the later draw waits */
        EXPECT_EQ(take_error(), no_error) << "the waits while the batch is held";

        std::atomic<GLenum> waited{ 0 };
        std::atomic<bool> waiting{ false };
        std::thread client([&] {
            waiting = true;
            waited = gles_client_wait_sync(ctx, fence, 0, 10000000000ull, 1);
        });
        zuno_test_poll([&] { return waiting.load(); });
        EXPECT_GT(fail_held_work(), 0u);
        client.join();
        EXPECT_TRUE(last_frame_failed());
        EXPECT_EQ(waited.load(), (GLenum)GL_CONDITION_SATISFIED) << "the wait across the failure";

        EXPECT_EQ(glClientWaitSync(fence, GL_SYNC_FLUSH_COMMANDS_BIT, 0), (GLenum)GL_ALREADY_SIGNALED);
        glGetSynciv(fence, GL_SYNC_STATUS, 1, nullptr, &status);
        EXPECT_EQ(status, GL_SIGNALED);
        glWaitSync(fence, 0, GL_TIMEOUT_IGNORED);
        EXPECT_EQ(take_error(), no_error) << "the waits after the failure";

        if (!lost_on_reset) {
            /* The draw after the server wait runs: it waited for a batch
             * that ended, and its failure was not its own. */
            expect_reported_once_then_drawn("the draw after the waits");
        } else {
            glFinish();
            EXPECT_EQ(take_error(), err(GLES_CONTEXT_LOST, GLES_MSG_CONTEXT_LOST));
            EXPECT_EQ(glGetGraphicsResetStatus(), (GLenum)GL_GUILTY_CONTEXT_RESET);
        }
        glDeleteSync(fence);
        take_error();
    }
}
