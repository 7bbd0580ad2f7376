/* Fixtures of the buffer and vertex tests: an ES 3.2 context current on the
 * test thread, GPU readers as held atoms of the simulated device, and
 * reading a storage's bytes without disturbing its trackers. */
#ifndef ZUNO_GLES_BUFFER_TEST_UTIL_H
#define ZUNO_GLES_BUFFER_TEST_UTIL_H

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include <unistd.h>

#include "cframe/src/zuno_cframe_priv.h"
#include "gles/linker/zuno_link.h"
#include "gles_test_util.h"
#include "surface/include/zuno_cobj_surface.h"
#include "tests/zuno_test_wait.h"

/* The shaders most draw tests share: the position passed through, and
 * one colour from a uniform. */
inline const char *const GLES_TEST_POSITION_VERTEX = R"(#version 300 es
layout(location = 0) in vec4 a_position;
void main()
{
    gl_Position = a_position;
}
)";
inline const char *const GLES_TEST_FILL_FRAGMENT = R"(#version 300 es
precision mediump float;
uniform vec4 u_colour;
out vec4 o_colour;
void main()
{
    o_colour = u_colour;
}
)";

/* A GPU job reading a buffer's storage: an atom the simulator holds until
 * the test lets it complete, recorded as a read on the buffer's tracker.
 * It keeps the storage it reads and what that storage held. */
struct gles_test_reader {
    cmar_job_payload payload = {};
    cmar_event *event = nullptr;
    uint8_t atom = 0;
    cobj_surface_instance *storage = nullptr;
    std::vector<uint8_t> seen;
};

/* A stage record's output buffers grown by `extra` copies of `entry` (as
 * a shader binary declaring many built-ins could have them) until
 * restore() or the end of this, which give them back: before the
 * program is deleted. */
class gles_test_grown_outputs {
public:
    gles_test_grown_outputs(link_stage_record *stage, uint32_t extra, link_output_buffer entry)
        : stage_(stage), own_(stage->output_buffers), count_(stage->output_buffer_count), grown_(own_, own_ + count_)
    {
        grown_.resize(count_ + extra, entry);
        stage->output_buffers = grown_.data();
        stage->output_buffer_count = (uint32_t)grown_.size();
    }
    ~gles_test_grown_outputs() { restore(); }
    void restore()
    {
        if (!stage_)
            return;
        stage_->output_buffers = own_;
        stage_->output_buffer_count = count_;
        stage_ = nullptr;
    }
    gles_test_grown_outputs(const gles_test_grown_outputs &) = delete;
    gles_test_grown_outputs &operator=(const gles_test_grown_outputs &) = delete;
    /* The stage's own buffers, the first of the grown ones. */
    uint32_t own_count() const { return count_; }

private:
    link_stage_record *stage_;
    const link_output_buffer *own_;
    uint32_t count_;
    std::vector<link_output_buffer> grown_;
};

/* Entries `first` to `first + n - 1` of a varying buffer table (16 bytes
 * an entry: address and type in words 0 and 1, size in word 3) placed in
 * the batch's heap region at `heap`, `bytes` each. */
static inline void gles_test_expect_heap_entries(const uint32_t *table, uint32_t first, uint32_t n, uint64_t heap,
                                                 uint32_t bytes)
{
    for (uint32_t e = first; e < first + n; ++e) {
        SCOPED_TRACE(testing::Message() << "buffer " << e);
        const uint64_t address = (table[4 * e] & ~63ull) | (uint64_t)(table[4 * e + 1] & 0x00FFFFFFu) << 32;
        EXPECT_GE(address, heap) << "in the heap";
        EXPECT_LT(address, heap + CFRAME_REGION_SIZE) << "in the heap";
        EXPECT_EQ(table[4 * e + 3], bytes);
    }
}

/* A compute program writing its five uniform words "u_command" into the
 * storage block at binding 1: an indirect command written by the GPU. */
static inline GLuint gles_test_command_writer()
{
    const char *source = R"(#version 310 es
layout(local_size_x = 1) in;
uniform uint u_command[5];
layout(std430, binding = 1) buffer Command { uint w[]; } command;
void main()
{
    for (int i = 0; i < 5; ++i)
        command.w[i] = u_command[i];
}
)";
    const GLuint shader = glCreateShader(GL_COMPUTE_SHADER);
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    const GLuint writer = glCreateProgram();
    glAttachShader(writer, shader);
    glLinkProgram(writer);
    glDeleteShader(shader);
    GLint linked = 0;
    glGetProgramiv(writer, GL_LINK_STATUS, &linked);
    EXPECT_EQ(linked, 1);
    return writer;
}

/* The 8-bit RGBA samples of the bound renderbuffer's colour storage as the
 * GPU left them, read from its memory in its own layout (linear, or
 * 16 x 16 tiles of the interleaved element order): pixel (x, y) of sample
 * s at [((s * height + y) * width + x) * 4]. Empty when it cannot be read. */
static inline std::vector<uint8_t> gles_test_renderbuffer_samples(gles_context *ctx, uint32_t width, uint32_t height,
                                                                 uint32_t samples)
{
    std::vector<uint8_t> out;
    const gles_image_instance *slot = gles_renderbuffer_get_slot(ctx->renderbuffers.bound);
    cobj_surface_instance *instance = slot ? cobj_surface_template_get_instance(slot->fb.tmpl) : nullptr;
    if (!instance)
        return out;
    uint64_t address = 0;
    const bool tiled = cobj_format_layout(instance->format) == COBJ_LAYOUT_TILED;
    const cobj_surface_plane plane = instance->planes[0];
    const bool found = cobj_surface_instance_get_plane_addresses(instance, &address, 1) == 1;
    cobj_surface_instance_release(instance);
    if (!found)
        return out;
    out.resize((size_t)samples * height * width * 4);
    for (uint32_t s = 0; s < samples; ++s)
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) {
                uint64_t at = address + (uint64_t)((int64_t)plane.layer_stride * s);
                if (tiled) {
                    uint32_t e = 0;
                    for (uint32_t k = 0; k < 4; ++k)
                        e |= (((x >> k) ^ (y >> k)) & 1u) << (2 * k) | ((y >> k) & 1u) << (2 * k + 1);
                    at += (uint64_t)((int64_t)plane.row_stride * (y / 16)) + (x / 16) * 1024u + e * 4u;
                } else {
                    at += (uint64_t)((int64_t)plane.row_stride * y) + x * 4u;
                }
                if (zuno_sim_gpu_read(at, &out[(((size_t)s * height + y) * width + x) * 4], 4) != 0)
                    return {};
            }
    return out;
}

/* A box of a copy: from (sx, sy), to (dx, dy), w x h texels. */
struct gles_test_box {
    uint32_t sx, sy, dx, dy, w, h;
};

/* `into` (RGBA8 texels, `width` a row) with the w x h box of `from` (rows
 * as wide) at (sx, sy) put at (dx, dy): what a copy of that box gives. */
static inline std::vector<uint8_t> gles_test_rgba8_box_moved(std::vector<uint8_t> into,
                                                             const std::vector<uint8_t> &from, uint32_t width,
                                                             uint32_t sx, uint32_t sy, uint32_t dx, uint32_t dy,
                                                             uint32_t w, uint32_t h)
{
    for (uint32_t j = 0; j < h; ++j)
        memcpy(&into[((size_t)(dy + j) * width + dx) * 4], &from[((size_t)(sy + j) * width + sx) * 4], (size_t)w * 4);
    return into;
}

class gles_context_test : public gles_cctx_test {
protected:
    gles_context *ctx = nullptr;
    uint32_t api_major = 3;
    uint32_t api_minor = 2;
    cmar_executor *gpu = nullptr;
    cmar_queue *gpu_queue = nullptr;
    std::deque<gles_test_reader> readers;

    void SetUp() override
    {
        gles_cctx_test::SetUp();
        zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
        ctx = create(api_major, api_minor);
        ASSERT_NE(ctx, nullptr);
        gles_test_set_current_context(ctx);
    }
    void TearDown() override
    {
        /* Copy jobs may wait for held readers: let every atom go first. */
        zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
        zuno_sim_release_all(cctx->base.fd);
        for (gles_test_reader &r : readers)
            finish_reader(r);
        gles_test_set_current_context(nullptr);
        if (ctx)
            gles_context_delete(ctx);
        if (gpu_queue)
            cmar_queue_release(gpu_queue);
        gles_cctx_test::TearDown();
    }

    /* The recorded error, cleared as glGetError clears it. */
    gles_test_error take_error()
    {
        gles_test_error e = gles_test_recorded(*ctx);
        glGetError();
        return e;
    }

    /* Work carried between contexts of the share group by fences: the
     * current context waits for `fence` on the GPU or on the CPU. */
    static void wait_for_fence(GLsync fence, bool on_gpu)
    {
        if (on_gpu)
            glWaitSync(fence, 0, GL_TIMEOUT_IGNORED);
        else
            EXPECT_NE(glClientWaitSync(fence, 0, 5000000000ull), (GLenum)GL_WAIT_FAILED);
    }
    /* An object handed between two contexts of the share group by fences,
     * waited for on the GPU (the jobs held, so a copy that did not wait
     * would read the poison) and on the CPU: `make()` names a new object
     * holding poison, `write(base)` makes the current context's GPU write
     * base + i at its element i, `copy(object)`, in the second context,
     * names the copy it made of the object on the GPU, `expect(object,
     * base)` checks every element in the current context and `drop(object)`
     * deletes it. The second context copies the object after the first
     * write's fence and sees exactly that write; the first context's second
     * write, after the second context's fence, leaves the copy alone. */
    template <typename M, typename W, typename C, typename E, typename D>
    void expect_handed_over(M make, W write, C copy, E expect, D drop)
    {
        for (const bool on_gpu : { true, false }) {
            SCOPED_TRACE(on_gpu ? "glWaitSync, the jobs held" : "glClientWaitSync");
            zuno_sim_set_mode(on_gpu ? ZUNO_SIM_MODE_HELD : ZUNO_SIM_MODE_IMMEDIATE);
            const GLuint object = make();
            write(100u);
            GLsync written = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
            glFlush();
            ASSERT_EQ(take_error(), no_error);

            gles_context *other = create(3, 2, ctx);
            ASSERT_NE(other, nullptr);
            gles_test_set_current_context(other);
            wait_for_fence(written, on_gpu);
            const GLuint copied_object = copy(object);
            GLsync copied = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
            glFlush();
            EXPECT_EQ(gles_test_recorded(*other), no_error);
            gles_test_set_current_context(ctx);
            wait_for_fence(copied, on_gpu);
            write(200u);
            glFlush();
            if (on_gpu)
                release_held_jobs_after_a_while();
            glFinish();
            {
                SCOPED_TRACE("the first context's object");
                expect(object, 200u);
            }
            EXPECT_EQ(take_error(), no_error);
            gles_test_set_current_context(other);
            {
                SCOPED_TRACE("the second context's copy");
                expect(copied_object, 100u);
            }
            EXPECT_EQ(gles_test_recorded(*other), no_error);
            drop(copied_object);
            glDeleteSync(written);
            glDeleteSync(copied);
            gles_test_set_current_context(ctx);
            gles_context_delete(other);
            drop(object);
        }
    }
    /* expect_handed_over for a storage buffer of `words` words bound at
     * storage binding 0, which `write(base)` fills. */
    template <typename W> void expect_storage_handed_over(uint32_t words, W write)
    {
        const std::vector<uint32_t> poison(words, 0xdeadbeefu);
        const GLsizeiptr bytes = words * 4;
        expect_handed_over(
            [&] {
                GLuint buffer = 0;
                glGenBuffers(1, &buffer);
                glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, buffer);
                glBufferData(GL_SHADER_STORAGE_BUFFER, bytes, poison.data(), GL_DYNAMIC_COPY);
                return buffer;
            },
            write,
            [&](GLuint buffer) {
                GLuint copy = 0;
                glGenBuffers(1, &copy);
                glBindBuffer(GL_COPY_WRITE_BUFFER, copy);
                glBufferData(GL_COPY_WRITE_BUFFER, bytes, nullptr, GL_STATIC_READ);
                glBindBuffer(GL_COPY_READ_BUFFER, buffer);
                glCopyBufferSubData(GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER, 0, 0, bytes);
                return copy;
            },
            [&](GLuint buffer, uint32_t base) {
                glBindBuffer(GL_COPY_READ_BUFFER, buffer);
                const uint32_t *got =
                    static_cast<const uint32_t *>(glMapBufferRange(GL_COPY_READ_BUFFER, 0, bytes, GL_MAP_READ_BIT));
                ASSERT_NE(got, nullptr);
                for (uint32_t i = 0; i < words; ++i)
                    EXPECT_EQ(got[i], base + i) << "word " << i;
                glUnmapBuffer(GL_COPY_READ_BUFFER);
            },
            [](GLuint buffer) { glDeleteBuffers(1, &buffer); });
    }
    /* Lets the held jobs go once some are in flight, after time enough for
     * CPU work that waits for nothing to run ahead of them. */
    void release_held_jobs_after_a_while()
    {
        EXPECT_TRUE(zuno_test_poll([&] { return zuno_sim_atoms_in_flight(cctx->base.fd) > 0; }));
        usleep(20000);
        zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
        zuno_sim_release_all(cctx->base.fd);
    }
    /* A drawn copy failing at each allocation its frame managers make, for
     * the box `part` (which the copy loads around) and for the whole
     * width x height image (which it need not load: the old texels must
     * survive the failure too). For n = 1, 2, ... `reset` puts the
     * destination's texels `kept` back, `copy(box)` runs with the n-th
     * allocation from then on failing and `texels` reads the destination's
     * RGBA8 texels once its work is done. A copy that records
     * GL_OUT_OF_MEMORY must have reached the failing allocation and left
     * `kept`; any other records no error and moves the box of `source`. The
     * loop ends with the first copy that reached no failing allocation,
     * which must have been drawn; at least one copy must have failed, and
     * the simulator must have run every job. */
    template <typename R, typename C, typename T>
    void expect_failed_copies_keep_texels(const gles_test_box &part, uint32_t width, uint32_t height,
                                          const std::vector<uint8_t> &kept, const std::vector<uint8_t> &source,
                                          R reset, C copy, T texels)
    {
        const int fd = cctx->base.fd;
        for (const gles_test_box &box : { part, gles_test_box{ 0, 0, 0, 0, width, height } }) {
            SCOPED_TRACE(testing::Message() << box.w << "x" << box.h);
            const std::vector<uint8_t> copied =
                gles_test_rgba8_box_moved(kept, source, width, box.sx, box.sy, box.dx, box.dy, box.w, box.h);
            uint32_t failed = 0;
            bool drawn = false;
            for (uint32_t n = 1; n < 400 && !drawn; ++n) {
                SCOPED_TRACE(testing::Message() << "allocation " << n);
                reset();
                if (testing::Test::HasFatalFailure())
                    return;
                const zuno_sim_job_counts before = zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_FRAGMENT);
                cframep_fail_alloc_at = n;
                copy(box);
                const bool reached = cframep_fail_alloc_at == 0;
                cframep_fail_alloc_at = 0;
                const gles_test_error error = take_error();
                const std::vector<uint8_t> got = texels();
                const zuno_sim_job_counts after = zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_FRAGMENT);
                EXPECT_EQ(after.unmodelled, before.unmodelled);
                const std::vector<uint8_t> &want = error.code == GLES_OUT_OF_MEMORY ? kept : copied;
                if (error.code == GLES_OUT_OF_MEMORY) {
                    ++failed;
                    EXPECT_TRUE(reached);
                } else {
                    ASSERT_EQ(error.code, 0u) << "message " << error.message;
                    drawn = !reached;
                    if (drawn) {
                        EXPECT_GT(after.modelled, before.modelled);
                    }
                }
                ASSERT_EQ(got.size(), want.size());
                const size_t first =
                    (size_t)(std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin());
                ASSERT_EQ(first, got.size()) << (error.code ? "a failed" : "the") << " copy wrote texel "
                                             << first / 4 % width << "," << first / 4 / width << " wrong";
            }
            EXPECT_TRUE(drawn);
            EXPECT_GT(failed, 0u);
        }
    }
    /* The bytes of image `index` of a texture (w x h x d texels of
     * `bytes`) as stored, once its writes are done; the bytes after it
     * stay. */
    std::vector<uint8_t> stored(GLuint name, uint32_t index, uint32_t w, uint32_t h, uint32_t bytes, uint32_t d = 1)
    {
        gles_texture_instance *t = gles_texture_get_instance(ctx, name);
        EXPECT_NE(t, nullptr);
        if (!t)
            return {};
        EXPECT_TRUE(gles_texture_instance_validate(t));
        gles_image_instance *image = t->images[index];
        EXPECT_EQ(gles_tracker_wait_writes(ctx, image->fb.tracker), 0);
        const size_t size = (size_t)w * h * d * bytes;
        std::vector<uint8_t> out(size + 16, 0xA5);
        cobj_image_desc desc = {};
        desc.address = (uint64_t)(uintptr_t)out.data();
        desc.element_step_bits = (int32_t)(bytes * 8);
        desc.row_pitch_bits = (int32_t)(w * bytes * 8);
        desc.slice_pitch = (int32_t)((size_t)w * h * bytes);
        desc.format = (image->fb.pixel_format & ~((cobj_pixel_format)0xFu << 23)) |
                      (cobj_pixel_format)COBJ_LAYOUT_LINEAR << 23;
        cobj_surface_view view;
        cobj_surface_view_init(&view, cobj_surface_template_get_instance(image->fb.tmpl));
        cobj_surface_instance_release(view.instance); /* the view holds its own */
        EXPECT_EQ(cobj_surface_view_write_linear(&desc, &view), 0);
        cobj_surface_view_term(&view);
        gles_object_release(&t->base);
        for (size_t i = size; i < out.size(); ++i)
            EXPECT_EQ(out[i], 0xA5) << "guard byte " << i - size;
        out.resize(size);
        return out;
    }
    /* A shader of `type` compiled from `source` (a failure is reported). */
    GLuint compiled(GLenum type, const char *source)
    {
        const GLuint s = glCreateShader(type);
        glShaderSource(s, 1, &source, nullptr);
        glCompileShader(s);
        GLint status = 0;
        glGetShaderiv(s, GL_COMPILE_STATUS, &status);
        EXPECT_EQ(status, 1) << source;
        return s;
    }
    /* A program linked from a vertex and a fragment source (a failure to
     * compile or link is reported). */
    GLuint linked(const char *vertex, const char *fragment)
    {
        const GLuint p = glCreateProgram();
        for (const GLuint s : { compiled(GL_VERTEX_SHADER, vertex), compiled(GL_FRAGMENT_SHADER, fragment) }) {
            glAttachShader(p, s);
            glDeleteShader(s);
        }
        glLinkProgram(p);
        GLint status = 0;
        glGetProgramiv(p, GL_LINK_STATUS, &status);
        EXPECT_EQ(status, 1);
        return p;
    }

    gles_buffer_instance *bound(GLenum target)
    {
        gles_buffer_instance *i = gles_buffer_get_bound(ctx, target);
        EXPECT_NE(i, nullptr);
        return i;
    }

    static std::vector<uint8_t> read_storage(cobj_surface_instance *storage, uint64_t size)
    {
        std::vector<uint8_t> out(size);
        cobj_surface_mapping *m = nullptr;
        if (size == 0 || cobj_surface_map(&m, storage, &storage->planes[0].memory, 0, size) != 0)
            return out;
        cmem_mapping_sync_to_cpu(&m->mapping);
        memcpy(out.data(), m->mapping.cpu, size);
        cobj_surface_unmap(m);
        return out;
    }

    /* What the buffer bound to `target` holds once its GPU writes (copy jobs
     * included) are done; its bytes up to `size`, 63 beyond by default. */
    std::vector<uint8_t> contents(GLenum target, uint64_t extra = 0)
    {
        gles_buffer_instance *i = bound(target);
        cobj_surface_instance *storage = nullptr;
        EXPECT_EQ(gles_buffer_prepare_read(i, &storage), 0);
        return storage ? read_storage(storage, i->size + extra) : std::vector<uint8_t>();
    }

    /* A held GPU read of the buffer bound to `target`. */
    gles_test_reader &hold_reader(GLenum target)
    {
        gles_buffer_instance *i = bound(target);
        return hold_read(&i->tracker, i->storage, i->size);
    }

    /* A held GPU read of the first `size` bytes of `storage`, recorded on
     * `tracker`. */
    gles_test_reader &hold_read(cdeps_tracker *tracker, cobj_surface_instance *storage, uint64_t size)
    {
        if (!gpu) {
            gpu = cmar_gl_executor_create(cctx, cmar_gl_executor, nullptr);
            gpu_queue = cmar_queue_create(cctx, CMAR_QUEUE_OUT_OF_ORDER, nullptr);
        }
        readers.emplace_back();
        gles_test_reader &r = readers.back();
        EXPECT_EQ(cmar_enqueue_command(gpu_queue, gpu, &r.payload, nullptr, nullptr, nullptr, &r.event), 0);
        EXPECT_EQ(cmar_queue_flush(gpu_queue), 0);
        EXPECT_TRUE(zuno_test_poll([&] { return cmar_event_get_status(r.event) == CMAR_EVENT_RUNNING; }));
        r.atom = r.event->command->pre_deps[0].atom;
        EXPECT_EQ(cdeps_tracker_add_read(tracker, r.event, nullptr, CDEPS_KIND_OUTSIDE), 0);
        r.storage = storage;
        cobj_surface_instance_retain(r.storage);
        r.seen = read_storage(r.storage, size);
        return r;
    }

    /* Lets the reader's atom complete; the memory it read must still hold
     * what it held when the read was queued. */
    void release_reader(gles_test_reader &r)
    {
        EXPECT_EQ(zuno_sim_release_atom(cctx->base.fd, r.atom), 0);
        finish_reader(r);
    }

    void finish_reader(gles_test_reader &r)
    {
        if (!r.event)
            return;
        EXPECT_EQ(cmar_event_wait(r.event), 0);
        EXPECT_EQ(read_storage(r.storage, r.seen.size()), r.seen) << "the GPU's memory was written under it";
        cmar_event_release(r.event);
        cobj_surface_instance_release(r.storage);
        r.event = nullptr;
        r.storage = nullptr;
    }
};

/* Clears the rectangle at (x, y) of w by h pixels of the colour buffer to
 * (r, g, b, a); the scissor test is left off. */
static inline void gles_test_clear_rect(GLint x, GLint y, GLsizei w, GLsizei h, GLfloat r, GLfloat g, GLfloat b,
                                        GLfloat a)
{
    glEnable(GL_SCISSOR_TEST);
    glScissor(x, y, w, h);
    glClearColor(r, g, b, a);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
}

/* Runs `call` while the simulator holds every job (the caller has set
 * ZUNO_SIM_MODE_HELD): true when it returned on its own. A call that waits
 * on the CPU for held work would hang, so after 20 s a watchdog lets the
 * jobs run and the answer is false; otherwise the jobs stay held. */
template <typename F> static inline bool gles_test_returns_while_held(int fd, F call)
{
    std::atomic<bool> returned{ false }, rescued{ false };
    std::thread watchdog([&] {
        if (!zuno_test_poll([&] { return returned.load(); })) {
            rescued = true;
            zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
            zuno_sim_release_all(fd);
        }
    });
    call();
    returned = true;
    watchdog.join();
    return !rescued;
}

#endif
