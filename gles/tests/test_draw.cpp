/* Draw calls through the gl entry points on a window surface: the checks
 * and their order, what ends a draw without error, the draws refused
 * until their emulation exists, indirect draws, and the jobs a draw leaves in the frame
 * (read back through the descriptor decoder); the built-in driver
 * uniforms of fixture programs; the driver-constant slot numbering and
 * the indirect-buffer check. */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <functional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <set>
#include <vector>

#include "cframe/tests/cframe_decode.h"
#include "compiler/qcf2/tests/fixtures/qcf2_fixtures.h"
#include "egl/src/zuno_egl_priv.h"
#include "cmpbe/llvm/zuno_cmpbe_hw_rev.h"
#include "cmpbe/shadergen/zuno_cmpbe_shadergen.h"
#include "gles/linker/src/zuno_link_instance.h"
#include "gles/linker/src/zuno_link_priv.h"
#include "gles/src/zuno_gles1_programs.h"
#include "gles/src/zuno_gles_draw.h"
#include "gles/src/zuno_gles_internal_programs.h"
#include "gles/src/zuno_gles_query_objects.h"
#include "gles/src/zuno_gles_stage_emulation.h"
#include "gles_buffer_test_util.h"
#include "egl/tests/reference_raster.h"
#include "platform/sim/src/zuno_sim_raster.h"
#include "tests/zuno_test_faults.h"
#include "tests/zuno_test_primitives.h"

namespace {

const uint32_t KQ4 = cmpbe_chunk_VEHW_core_kq4;
constexpr uint32_t VERTEX_JOB = 11, TILER_JOB = 15;

/* A program's draw-side stage records as the linker will give them: one
 * variant per stage whose shader descriptor (in a GL buffer's memory)
 * names code the simulator does not run; the vertex stage writes the
 * position and one varying buffer, the fragment stage reads it and
 * samples texture slot 0. */
struct stage_fixture {
    link_variant variants[LINK_SLOT_COUNT] = {};
    link_stage_record records[LINK_SLOT_COUNT] = {};
    link_output_buffer buffers[2] = { { 0, 16, 1, {} }, { 2, 16, 0, {} } };
    uint32_t producer[2][2] = { { 0 | 0x10u << 10, 0 }, { 1 | 0x10u << 10, 0 } };
    uint32_t consumer[1][2] = { { 1 | 0x10u << 10, 0 } };
    uint16_t texture_slots[1] = { 0 };
};

class draw_test : public gles_context_test {
protected:
    qcf2fx::arena fixtures;
    std::vector<cframe_manager *> managers;
    std::vector<cobj_surface_template *> templates;
    struct detached_records {
        link_program_instance *instance;
        link_stage_record *vertex, *fragment;
    };
    std::vector<detached_records> detached;
    stage_fixture stages;
    GLuint descriptor_buffer = 0;
    cframe_manager *window = nullptr;

    void TearDown() override
    {
        /* The linker's own records go back for the instance to free. */
        for (auto d = detached.rbegin(); d != detached.rend(); ++d) {
            d->instance->stages[LINK_SLOT_VERTEX] = d->vertex;
            d->instance->stages[LINK_SLOT_FRAGMENT] = d->fragment;
        }
        zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
        zuno_sim_release_all(cctx->base.fd);
        if (ctx) {
            /* Its default framebuffers flush the managers. */
            gles_test_set_current_context(nullptr);
            gles_context_delete(ctx);
            ctx = nullptr;
        }
        for (cframe_manager *m : managers)
            cframe_manager_delete(m);
        for (cobj_surface_template *t : templates)
            cobj_surface_template_release(t);
        gles_context_test::TearDown();
    }

    /* A w x h RGBA8 window surface for both default framebuffers. */
    cframe_manager *bind_window(uint32_t w, uint32_t h, EGLint samples = 0)
    {
        cframe_manager *m = cframe_manager_new(cctx, 0, 1);
        EXPECT_NE(m, nullptr);
        managers.push_back(m);
        cobj_pixel_format word;
        const uint32_t row = gles_format_from_channel_sizes(8, 8, 8, 8, 0, &word);
        cobj_surface_template *t = cobj_surface_template_create(cctx, 0xf, w, h, 1, word, 0);
        EXPECT_NE(t, nullptr);
        templates.push_back(t);
        EXPECT_EQ(cframe_manager_set_attachment(m, CFRAME_KIND_COLOUR, 0, &t, nullptr, nullptr, 1, 0), 0);
        const eglp_config c = gles_test_colour8_config(8, samples);
        gles_fb_bind_default_surfaces(ctx, m, &c, row, m, &c, row, 1);
        glViewport(0, 0, (GLsizei)w, (GLsizei)h); /* as the first make-current sets it */
        glClear(GL_COLOR_BUFFER_BIT); /* nothing of earlier frames is read back */
        window = m;
        return m;
    }

    /* A framebuffer object of `samples` (0: single-sampled) w x h RGBA8
     * colour and 16-bit depth renderbuffers, bound with its viewport; its
     * renderbuffers in rbo[0] (colour, left bound) and rbo[1]. */
    GLuint bind_colour_depth_target(GLsizei samples, uint32_t w, uint32_t h, GLuint rbo[2])
    {
        GLuint fbo = 0;
        glGenFramebuffers(1, &fbo);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glGenRenderbuffers(2, rbo);
        glBindRenderbuffer(GL_RENDERBUFFER, rbo[1]);
        glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples, GL_DEPTH_COMPONENT16, (GLsizei)w, (GLsizei)h);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, rbo[1]);
        glBindRenderbuffer(GL_RENDERBUFFER, rbo[0]);
        glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples, GL_RGBA8, (GLsizei)w, (GLsizei)h);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rbo[0]);
        EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
        glViewport(0, 0, (GLsizei)w, (GLsizei)h);
        return fbo;
    }
    /* Two triangles of clip-space depth zc from x0 to the right edge, into
     * the bound array buffer (attribute 0 reads it). */
    static void draw_quad(float x0, float zc)
    {
        const float quad[6][4] = { { x0, -1, zc, 1 }, { 1, -1, zc, 1 }, { x0, 1, zc, 1 },
                                   { x0, 1, zc, 1 },  { 1, -1, zc, 1 }, { 1, 1, zc, 1 } };
        glBufferData(GL_ARRAY_BUFFER, sizeof(quad), quad, GL_STREAM_DRAW);
        glDrawArrays(GL_TRIANGLES, 0, 6);
    }

    GLuint stage(GLenum type, cmpbe_chunk_QCF2 *root)
    {
        root->vehw.minor = 0;
        const std::vector<uint8_t> bytes = qcf2fx::write(root);
        const GLuint s = glCreateShader(type);
        glShaderBinary(1, &s, GL_ZUNO_SHADER_BINARY_QXR, bytes.data(), (GLsizei)bytes.size());
        return s;
    }
    GLuint linked(std::initializer_list<GLuint> shaders, bool separable = false,
                  const std::vector<const char *> &captured = {}, GLenum buffer_mode = GL_INTERLEAVED_ATTRIBS)
    {
        const GLuint program = glCreateProgram();
        if (separable)
            glProgramParameteri(program, GL_PROGRAM_SEPARABLE, 1);
        for (GLuint s : shaders)
            glAttachShader(program, s);
        if (!captured.empty())
            glTransformFeedbackVaryings(program, (GLsizei)captured.size(), captured.data(), buffer_mode);
        glLinkProgram(program);
        GLint status = 0;
        glGetProgramiv(program, GL_LINK_STATUS, &status);
        char log[1024] = {};
        glGetProgramInfoLog(program, sizeof(log), nullptr, log);
        EXPECT_EQ(status, 1) << log;
        if (status == 1)
            return program;
        glDeleteProgram(program);
        return 0;
    }
    /* A vertex shader of GLSL ES `version` passing attribute 0 through as
     * the position. */
    static std::string position_only_vertex_source(const char *version)
    {
        return std::string("#version ") + version +
               "\nlayout(location = 0) in vec4 a_position;\nvoid main()\n{\n    gl_Position = a_position;\n}\n";
    }
    /* A vertex + fragment program compiled and linked from GLSL ES; 0 when
     * a stage does not compile or the program does not link (the test has
     * then failed). */
    /* A buffer of the window's four corners, a fan, fed to `program`'s
     * two-component attribute `name`; 0 when the program has no such
     * attribute (a failure is reported). */
    GLuint window_corners(GLuint program, const char *name)
    {
        const float corners[4][2] = { { -1, -1 }, { 1, -1 }, { 1, 1 }, { -1, 1 } };
        const GLint at = glGetAttribLocation(program, name);
        EXPECT_GE(at, 0) << name;
        if (at < 0)
            return 0;
        GLuint vbo = 0;
        glGenBuffers(1, &vbo);
        glBindBuffer(GL_ARRAY_BUFFER, vbo);
        glBufferData(GL_ARRAY_BUFFER, sizeof(corners), corners, GL_STATIC_DRAW);
        glVertexAttribPointer((GLuint)at, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
        glEnableVertexAttribArray((GLuint)at);
        return vbo;
    }
    /* A compiled shader, or 0 after failing the test with its log. */
    GLuint compiled_shader(GLenum type, const char *source)
    {
        const GLuint shader = glCreateShader(type);
        glShaderSource(shader, 1, &source, nullptr);
        glCompileShader(shader);
        GLint compiled = 0;
        glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
        char log[1024] = {};
        glGetShaderInfoLog(shader, sizeof(log), nullptr, log);
        EXPECT_EQ(compiled, 1) << source << log;
        if (compiled)
            return shader;
        glDeleteShader(shader);
        return 0;
    }
    GLuint linked_from_sources(const char *vertex_source, const char *fragment_source,
                               const std::vector<const char *> &captured = {},
                               GLenum buffer_mode = GL_INTERLEAVED_ATTRIBS)
    {
        const GLuint vertex = compiled_shader(GL_VERTEX_SHADER, vertex_source);
        const GLuint fragment = vertex ? compiled_shader(GL_FRAGMENT_SHADER, fragment_source) : 0;
        const GLuint program = fragment ? linked({ vertex, fragment }, false, captured, buffer_mode) : 0;
        glDeleteShader(vertex);
        glDeleteShader(fragment);
        return program;
    }
    /* The same with a geometry stage between them. */
    GLuint linked_with_geometry(const char *vertex_source, const char *geometry_source, const char *fragment_source,
                                const std::vector<const char *> &captured = {})
    {
        const GLuint vertex = compiled_shader(GL_VERTEX_SHADER, vertex_source);
        const GLuint geometry = vertex ? compiled_shader(GL_GEOMETRY_SHADER, geometry_source) : 0;
        const GLuint fragment = geometry ? compiled_shader(GL_FRAGMENT_SHADER, fragment_source) : 0;
        const GLuint program = fragment ? linked({ vertex, geometry, fragment }, false, captured) : 0;
        for (const GLuint shader : { vertex, geometry, fragment })
            glDeleteShader(shader);
        return program;
    }
    /* A vertex + fragment program with one attribute, one varying, one
     * colour output and optionally a 2D sampler and fragment uniforms. */
    GLuint graphics_program(bool sampler = false, std::vector<qcf2fx::variable> fragment_uniforms = {})
    {
        qcf2fx::vertex_desc v;
        v.attributes = { { "a_position", cmpbe_chunk_TPGE_scalar_type_FLOAT, 4 } };
        v.varyings = { { "v_color", cmpbe_chunk_TPGE_scalar_type_FLOAT, 4 } };
        v.uniforms = { { "gl_zuno_PointSizeParameters", cmpbe_chunk_TPGE_scalar_type_FLOAT, 4 } };
        v.core = KQ4;
        qcf2fx::fragment_desc f;
        f.varyings = v.varyings;
        f.outputs = { { "o_color", cmpbe_chunk_TPGE_scalar_type_FLOAT, 4, 0, 0, 0 } };
        f.uniforms = fragment_uniforms;
        if (sampler)
            f.samplers = { { "u_texture", 0, 5 } }; /* a sampler2D at unit 0 */
        f.core = KQ4;
        return linked({ stage(GL_VERTEX_SHADER, qcf2fx::vertex(fixtures, v)),
                        stage(GL_FRAGMENT_SHADER, qcf2fx::fragment(fixtures, f)) });
    }
    GLuint vertex_only_program()
    {
        qcf2fx::vertex_desc v;
        v.attributes = { { "a_position", cmpbe_chunk_TPGE_scalar_type_FLOAT, 4 } };
        v.core = KQ4;
        return linked({ stage(GL_VERTEX_SHADER, qcf2fx::vertex(fixtures, v)) }, true);
    }
    link_program_instance *current_instance()
    {
        gles_program_link_result *result = ctx->program.current_result;
        EXPECT_NE(result, nullptr);
        return result ? result->instance : nullptr;
    }
    /* Gives the current program the stage records of its vertex and
     * fragment stages. */
    void attach_stages()
    {
        if (!descriptor_buffer) {
            glGenBuffers(1, &descriptor_buffer);
            glBindBuffer(GL_COPY_WRITE_BUFFER, descriptor_buffer);
            glBufferData(GL_COPY_WRITE_BUFFER, 1024, nullptr, GL_STATIC_DRAW);
            const uint64_t base = gles_buffer_gpu_address(ctx->buffers.slots[GLES_BUFFER_SLOT_COPY_WRITE]);
            ASSERT_NE(base, 0u);
            const uint64_t code = (base + 512 + 127) & ~127ull; /* all zero: not run */
            uint8_t words[256] = {};
            memcpy(words, &code, sizeof(code));
            memcpy(words + 128, &code, sizeof(code));
            glBufferSubData(GL_COPY_WRITE_BUFFER, 0, sizeof(words), words);
            for (uint32_t s : { LINK_SLOT_VERTEX, LINK_SLOT_FRAGMENT }) {
                link_variant &v = stages.variants[s];
                v.shader = reinterpret_cast<const uint8_t *>((uintptr_t)(base + (s == LINK_SLOT_VERTEX ? 0 : 128)));
                v.sizes[0] = 4;
                v.sizes[1] = 10;
                link_stage_record &r = stages.records[s];
                r.variants.count = 1;
                r.variants.variants = &v;
                r.layout.builtin_base = -1;
                r.layout.storage_builtin_base = -1;
            }
            link_stage_record &vr = stages.records[LINK_SLOT_VERTEX];
            vr.output_buffers = stages.buffers;
            vr.output_buffer_count = 2;
            vr.producer_varyings = stages.producer;
            vr.producer_varying_count = 2;
            vr.layout.attribute_count = 1;
            link_stage_record &fr = stages.records[LINK_SLOT_FRAGMENT];
            fr.consumer_varyings = stages.consumer;
            fr.consumer_varying_count = 1;
            fr.layout.slots = stages.texture_slots;
            fr.layout.slot_count = 1;
            fr.layout.generation = 1;
        }
        link_program_instance *i = current_instance();
        ASSERT_NE(i, nullptr);
        detached.push_back({ i, i->stages[LINK_SLOT_VERTEX], i->stages[LINK_SLOT_FRAGMENT] });
        i->stages[LINK_SLOT_VERTEX] = &stages.records[LINK_SLOT_VERTEX];
        if (i->program->stage_mask & (1u << LINK_SLOT_FRAGMENT))
            i->stages[LINK_SLOT_FRAGMENT] = &stages.records[LINK_SLOT_FRAGMENT];
        i->write_masks[0] = 0xF;
    }
    /* A buffer of `count` vec4 positions read by attribute 0. */
    GLuint vertex_buffer(uint32_t count)
    {
        GLuint b = 0;
        glGenBuffers(1, &b);
        glBindBuffer(GL_ARRAY_BUFFER, b);
        std::vector<float> data(4 * count, 0.25f);
        glBufferData(GL_ARRAY_BUFFER, (GLsizeiptr)(data.size() * sizeof(float)), data.data(), GL_STATIC_DRAW);
        glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
        glEnableVertexAttribArray(0);
        return b;
    }

    /* A fragment shader writing its interpolated coordinate as red and
     * green. */
    static constexpr const char *coord_fragment_source = R"(#version 300 es
precision mediump float;
in vec2 v_coord;
out vec4 o_color;
void main()
{
    o_color = vec4(v_coord, 0.0, 1.0);
}
)";
    /* A fragment shader writing opaque green. */
    static constexpr const char *green_fragment_source = R"(#version 300 es
precision mediump float;
out vec4 o_color;
void main()
{
    o_color = vec4(0.0, 1.0, 0.0, 1.0);
}
)";

    /* A vertex shader passing attribute 0 on as the position and its x and
     * y mapped from -1..1 to 0..1 as v_coord, the window-covering draws'
     * texture coordinate. */
    static constexpr const char *window_coord_vertex_source = R"(#version 300 es
layout(location = 0) in vec4 a_position;
out vec2 v_coord;
void main()
{
    v_coord = a_position.xy * 0.5 + 0.5;
    gl_Position = a_position;
}
)";

    /* A w x h window on the simulated GPU drawn in order, and the program
     * of `advanced_sources` (the colour u_color) in use. */
    void use_advanced_program(uint32_t w, uint32_t h, GLuint *program);

    /* The window's four corners as vec4 positions of attribute 0, drawn as
     * a GL_TRIANGLE_FAN of 4 vertices. */
    /* A framebuffer, bound, of `views` views of an RGBA8 array texture
     * of w x h (*texture). */
    static GLuint multiview_framebuffer(uint32_t w, uint32_t h, uint32_t views, GLuint *texture)
    {
        GLuint fbo = 0;
        glGenTextures(1, texture);
        glBindTexture(GL_TEXTURE_2D_ARRAY, *texture);
        glTexStorage3D(GL_TEXTURE_2D_ARRAY, 1, GL_RGBA8, (GLsizei)w, (GLsizei)h, (GLsizei)views);
        glGenFramebuffers(1, &fbo);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glFramebufferTextureMultiviewOVR(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, *texture, 0, 0, (GLsizei)views);
        return fbo;
    }
    GLuint window_fan()
    {
        const float corners[4][4] = { { -1, -1, 0, 1 }, { 1, -1, 0, 1 }, { 1, 1, 0, 1 }, { -1, 1, 0, 1 } };
        GLuint b = 0;
        glGenBuffers(1, &b);
        glBindBuffer(GL_ARRAY_BUFFER, b);
        glBufferData(GL_ARRAY_BUFFER, sizeof(corners), corners, GL_STATIC_DRAW);
        glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
        glEnableVertexAttribArray(0);
        return b;
    }

    /* Draws the window fan with the bound program, whose fragments report
     * failed checks in red and all passed as green, and expects every pixel
     * green. */
    void draw_window_expecting_green(uint32_t w, uint32_t h)
    {
        const GLuint vbo = window_fan();
        glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
        ASSERT_EQ(take_error(), no_error);
        std::vector<uint8_t> pixels;
        ASSERT_NO_FATAL_FAILURE(read_window(w, h, &pixels));
        glDeleteBuffers(1, &vbo);
        const uint8_t green[4] = { 0, 255, 0, 255 };
        for (uint32_t p = 0; p < w * h; ++p)
            ASSERT_EQ(memcmp(&pixels[p * 4], green, 4), 0)
                << "pixel " << p << ": failed checks 0x" << std::hex << (unsigned)pixels[p * 4];
    }

    /* textures[u] holds the one RGBA texel texels[u] on unit u, sampled
     * nearest, for u below `count`. */
    template <size_t N>
    void one_texel_units(const uint8_t (&texels)[N][4], GLuint (&textures)[N], uint32_t count = N)
    {
        glGenTextures((GLsizei)N, textures);
        for (uint32_t u = 0; u < count; ++u) {
            glActiveTexture(GL_TEXTURE0 + u);
            glBindTexture(GL_TEXTURE_2D, textures[u]);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels[u]);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        }
    }

    /* The window's pixels as glReadPixels gives them (the read flushes the
     * frame), after checking that no error was recorded and that every
     * fragment job ran. */
    void read_window(uint32_t w, uint32_t h, std::vector<uint8_t> *pixels)
    {
        pixels->assign(w * h * 4, 0xEE);
        glReadPixels(0, 0, (GLsizei)w, (GLsizei)h, GL_RGBA, GL_UNSIGNED_BYTE, pixels->data());
        ASSERT_EQ(take_error(), no_error);
        char why[256] = {};
        zuno_sim_last_clause_message(why, sizeof(why));
        ASSERT_EQ(zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_FRAGMENT).unmodelled, 0u) << why;
    }
    /* How many of the first `channels` bytes of the pixels lie more than 2
     * from `want`'s: 0 when every pixel is the colour within rounding. */
    static uint32_t bytes_off(const std::vector<uint8_t> &pixels, const uint8_t *want, uint32_t channels = 4)
    {
        uint32_t off = 0;
        for (size_t p = 0; p + 4 <= pixels.size(); p += 4)
            for (uint32_t k = 0; k < channels; ++k)
                off += std::abs((int)pixels[p + k] - (int)want[k]) > 2;
        return off;
    }
    /* Draws the quad over the w x h window with `program` (its position
     * attribute "vertex") and expects every pixel `want`, within a step. */
    void expect_window_filled(GLuint program, uint32_t w, uint32_t h, const uint8_t want[4])
    {
        glUseProgram(program);
        ASSERT_EQ(take_error(), no_error);
        const GLuint vbo = window_corners(program, "vertex");
        ASSERT_NE(vbo, 0u);
        glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
        ASSERT_EQ(take_error(), no_error);
        std::vector<uint8_t> pixels;
        read_window(w, h, &pixels);
        for (uint32_t p = 0; p < w * h && !HasFatalFailure(); ++p)
            for (uint32_t k = 0; k < 4; ++k)
                ASSERT_NEAR(pixels[p * 4 + k], want[k], 1) << "pixel " << p << " channel " << k;
        glDeleteBuffers(1, &vbo);
    }
    /* Two 16 x 16 textures with three levels on units 0 and 1, their
     * texels distinct per texture, level and position; linear within a
     * level, the nearest level. */
    static void put_level_textures(GLuint textures[2])
    {
        glGenTextures(2, textures);
        for (uint32_t k = 0; k < 2; ++k) {
            glActiveTexture(GL_TEXTURE0 + k);
            glBindTexture(GL_TEXTURE_2D, textures[k]);
            for (uint32_t level = 0, n = 16; level < 3; ++level, n /= 2) {
                std::vector<uint8_t> texels(n * n * 4);
                for (uint32_t i = 0; i < n * n; ++i) {
                    texels[i * 4 + 0] = uint8_t(k ? 255 - 13 * (i % n) : 17 * (i % n));
                    texels[i * 4 + 1] = uint8_t(k ? 11 * (i / n) : 255 - 15 * (i / n));
                    texels[i * 4 + 2] = uint8_t(80 * level + 40 * k);
                    texels[i * 4 + 3] = uint8_t(k ? 255 : 128 + 7 * i);
                }
                glTexImage2D(GL_TEXTURE_2D, (GLint)level, GL_RGBA, (GLsizei)n, (GLsizei)n, 0, GL_RGBA,
                             GL_UNSIGNED_BYTE, texels.data());
            }
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 2);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_NEAREST);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        }
    }
    /* The window (w x w) drawn by one triangle over it with the program of
     * these sources, its samplers u_a and u_b on units 0 and 1 and its
     * vector u_zero zero (where the program has them). */
    void draw_two_images(const char *vertex_source, const std::string &fragment_source, uint32_t w,
                         std::vector<uint8_t> *pixels)
    {
        const GLuint program = linked_from_sources(vertex_source, fragment_source.c_str());
        ASSERT_NE(program, 0u);
        glUseProgram(program);
        glUniform1i(glGetUniformLocation(program, "u_a"), 0);
        glUniform1i(glGetUniformLocation(program, "u_b"), 1);
        glUniform2f(glGetUniformLocation(program, "u_zero"), 0.0f, 0.0f);
        bind_window(w, w);
        glDrawArrays(GL_TRIANGLES, 0, 3);
        ASSERT_NO_FATAL_FAILURE(read_window(w, w, pixels));
        glDeleteProgram(program);
    }
    /* The number of different RGBA8 pixels of a read-back window. */
    static size_t distinct_colours(const std::vector<uint8_t> &pixels)
    {
        std::set<uint32_t> colours;
        for (size_t p = 0; p + 4 <= pixels.size(); p += 4) {
            uint32_t c;
            memcpy(&c, &pixels[p], 4);
            colours.insert(c);
        }
        return colours.size();
    }
    /* One triangle over the whole window, its clip positions at location
     * 0; the buffer holding them. */
    static GLuint put_window_triangle()
    {
        const float vertices[3][4] = { { -1, -1, 0, 1 }, { 3, -1, 0, 1 }, { -1, 3, 0, 1 } };
        GLuint vbo = 0;
        glGenBuffers(1, &vbo);
        glBindBuffer(GL_ARRAY_BUFFER, vbo);
        glBufferData(GL_ARRAY_BUFFER, sizeof(vertices), vertices, GL_STATIC_DRAW);
        glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
        glEnableVertexAttribArray(0);
        return vbo;
    }
    /* The combined-job draws' quad: four vertices from slot 2 on, their
     * corners' coordinates, and indices 1 to 4 from the third index on
     * (two unused ones first). Positions at location 0, coordinates at 1,
     * the indices bound; buffers[0..2]. */
    void put_combined_quad(GLuint buffers[3])
    {
        const float positions[6][4] = { { 2, 2, 0, 1 },         { 2, -2, 0, 1 },      { -0.75f, -0.75f, 0, 1 },
                                        { 0.75f, -0.75f, 0, 1 }, { -0.75f, 0.5f, 0, 1 }, { 0.75f, 0.75f, 0, 1 } };
        const float coords[6][2] = { { 1, 1 }, { 1, 1 }, { 0, 0 }, { 1, 0 }, { 0, 1 }, { 1, 1 } };
        const uint16_t indices[8] = { 9, 9, 1, 2, 3, 3, 2, 4 };
        glGenBuffers(3, buffers);
        glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
        glBufferData(GL_ARRAY_BUFFER, sizeof(positions), positions, GL_STATIC_DRAW);
        glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
        glEnableVertexAttribArray(0);
        glBindBuffer(GL_ARRAY_BUFFER, buffers[1]);
        glBufferData(GL_ARRAY_BUFFER, sizeof(coords), coords, GL_STATIC_DRAW);
        glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
        glEnableVertexAttribArray(1);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[2]);
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof(indices), indices, GL_STATIC_DRAW);
    }
    /* The quad of put_combined_quad drawn from its third index on with
     * base vertex 1 (indices 1 to 4 name vertices 2 to 5), over `instances`,
     * into a cleared window read back into `pixels`. */
    void draw_combined_quad(GLsizei instances, uint32_t w, uint32_t h, std::vector<uint8_t> *pixels)
    {
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        glDrawElementsInstancedBaseVertex(GL_TRIANGLES, 6, GL_UNSIGNED_SHORT, reinterpret_cast<const void *>(4),
                                          instances, 1);
        ASSERT_EQ(take_error(), no_error);
        read_window(w, h, pixels);
    }
    /* The quad drawn as the program's draws take it, then by the whole
     * shader as separate jobs (the combined path off). */
    void draw_both_ways(link_program_instance *instance, uint32_t w, uint32_t h, std::vector<uint8_t> *halves,
                        std::vector<uint8_t> *whole)
    {
        const uint32_t combined = LINK_PROGRAM_COMBINED | LINK_PROGRAM_COMBINED_ALT;
        ASSERT_NO_FATAL_FAILURE(draw_combined_quad(1, w, h, halves));
        const uint32_t kept = instance->flags & combined;
        instance->flags &= ~combined;
        draw_combined_quad(1, w, h, whole);
        instance->flags |= kept;
    }
    /* `draw` as the program's draws take it, one combined job and no
     * vertex job, into `combined`; then with the combined path off, the
     * whole shader as a vertex job, into `whole`. */
    template <typename Draw>
    void draw_combined_then_whole(link_program_instance *instance, const Draw &draw, std::vector<uint8_t> *combined,
                                  std::vector<uint8_t> *whole)
    {
        const uint32_t flags = LINK_PROGRAM_COMBINED | LINK_PROGRAM_COMBINED_ALT;
        const zuno_sim_job_counts before = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_VERTEX_TILER);
        const uint64_t vertex_before = jobs_walked(ZUNO_SIM_JOB_VERTEX);
        ASSERT_NO_FATAL_FAILURE(draw(combined));
        const zuno_sim_job_counts after = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_VERTEX_TILER);
        EXPECT_EQ(after.modelled, before.modelled + 1) << "one combined job ran";
        EXPECT_EQ(after.unmodelled, before.unmodelled);
        EXPECT_EQ(jobs_walked(ZUNO_SIM_JOB_VERTEX), vertex_before) << "and no vertex job";
        const uint32_t kept = instance->flags & flags;
        instance->flags &= ~flags;
        draw(whole);
        instance->flags |= kept;
        EXPECT_EQ(jobs_walked(ZUNO_SIM_JOB_VERTEX), vertex_before + 1) << "the whole shader as a vertex job";
    }
    /* Pixels with some red or green. */
    static uint32_t coloured_pixels(const std::vector<uint8_t> &pixels)
    {
        uint32_t n = 0;
        for (size_t p = 0; p + 3 < pixels.size(); p += 4)
            n += pixels[p] != 0 || pixels[p + 1] != 0;
        return n;
    }
    /* A vertex shader that passes its coordinate straight on, with a loop
     * of a uniform count (not so small a pair that the compiler keeps the
     * shader whole); instances step right by a quarter. */
    static constexpr const char *passed_coord_vertex_source = R"(#version 300 es
layout(location = 0) in vec4 a_position;
layout(location = 1) in vec2 a_coord;
uniform float u_bias;
uniform int u_steps;
out vec2 v_coord;
void main()
{
    vec4 p = a_position;
    for (int i = 0; i < u_steps; ++i)
        p.x += u_bias;
    p.x += 0.25 * float(gl_InstanceID);
    v_coord = a_coord;
    gl_Position = p;
}
)";
    /* Links and uses a pass-through pair (the coordinate's by default),
     * sets the loop's uniforms and gives the program's instance, which
     * asks for key bit 5; null (a test failure) otherwise. */
    link_program_instance *use_pass_through_program(GLuint *program, const char *vertex = passed_coord_vertex_source,
                                                    const char *fragment = coord_fragment_source)
    {
        *program = linked_from_sources(vertex, fragment);
        if (!*program) {
            ADD_FAILURE() << "the pair does not link";
            return nullptr;
        }
        glUseProgram(*program);
        set_loop_uniforms(*program);
        link_program_instance *instance = current_instance();
        if (!instance || !(instance->key_bits & LINK_KEY_PASS_THROUGH)) {
            ADD_FAILURE() << "no key bit 5";
            return nullptr;
        }
        return instance;
    }
    /* `text` with each edit's first text replaced by its second. */
    static std::string rewritten(std::string text, const std::vector<std::pair<std::string, std::string>> &edits)
    {
        for (const auto &e : edits)
            text.replace(text.find(e.first), e.first.size(), e.second);
        return text;
    }
    /* A program whose vertex stage passes `id`, an int expression of
     * gl_VertexID and gl_InstanceID, flat to the fragment stage, which
     * writes id x `scale` / 255 as red; linked and used (0 on failure). */
    GLuint use_id_program(const char *id, const char *scale)
    {
        const std::string vertex = std::string(R"(#version 310 es
layout(location = 0) in vec4 a_position;
flat out int v_id;
void main()
{
    v_id = )") + id + R"(;
    gl_Position = a_position;
}
)";
        const std::string fragment = std::string(R"(#version 310 es
precision highp float;
flat in int v_id;
out vec4 o_color;
void main()
{
    o_color = vec4(float(v_id) * )") + scale + R"( / 255.0, 0.0, 0.0, 1.0);
}
)";
        const GLuint program = linked_from_sources(vertex.c_str(), fragment.c_str());
        if (program)
            glUseProgram(program);
        return program;
    }
    /* Vertices 0 to 3 outside the window, 4 to 7 and 8 to 11 on its
     * corners (fan order) at attribute 0 from buffers[0]; indices 0 to 7
     * in buffers[1], bound. */
    static void put_id_corners(GLuint buffers[2])
    {
        const float corners[12][2] = { { 3, 3 },   { 5, 3 },  { 5, 5 },  { 3, 5 },   { -1, -1 }, { 1, -1 },
                                       { 1, 1 },   { -1, 1 }, { -1, -1 }, { 1, -1 }, { 1, 1 },   { -1, 1 } };
        const uint16_t indices[8] = { 0, 1, 2, 3, 4, 5, 6, 7 };
        glGenBuffers(2, buffers);
        glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
        glBufferData(GL_ARRAY_BUFFER, sizeof(corners), corners, GL_STATIC_DRAW);
        glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
        glEnableVertexAttribArray(0);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[1]);
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof(indices), indices, GL_STATIC_DRAW);
    }
    void set_loop_uniforms(GLuint program)
    {
        glUniform1f(glGetUniformLocation(program, "u_bias"), 0.0625f);
        glUniform1i(glGetUniformLocation(program, "u_steps"), 2);
    }
    /* A program of `vertex_source` (a loop of set_loop_uniforms' count)
     * and coord_fragment_source in use, drawing into a w x h window on
     * the immediate simulator: its name in *program, and its instance
     * (null when it did not link). */
    link_program_instance *use_loop_program(const char *vertex_source, uint32_t w, uint32_t h, GLuint *program)
    {
        zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
        bind_window(w, h);
        *program = linked_from_sources(vertex_source, coord_fragment_source);
        if (!*program)
            return nullptr;
        glUseProgram(*program);
        set_loop_uniforms(*program);
        return current_instance();
    }
    /* The shader jobs of the window's frame, in chain order. */
    std::vector<const uint8_t *> frame_jobs(uint32_t type)
    {
        std::vector<const uint8_t *> jobs;
        const cframe_job_chains &c = window->job_chains;
        for (uint32_t chain = 0; chain < 3; ++chain)
            for (const uint8_t *head : { c.chains[chain].head, c.chains[chain].window_head })
                for (const uint8_t *j = head; j;) {
                    cframe_dec_job_header h;
                    cframe_decode_job_header(j, &h);
                    if (h.type_byte == type)
                        jobs.push_back(j);
                    j = reinterpret_cast<const uint8_t *>((uintptr_t)h.next);
                }
        return jobs;
    }
    uint64_t jobs_walked(uint32_t sim_type)
    {
        const zuno_sim_job_counts c = zuno_sim_get_job_counts(cctx->base.fd, sim_type);
        return c.modelled + c.unmodelled;
    }
    static GLuint command_writer()
    {
        return gles_test_command_writer();
    }
    /* `writer` writes `words` into `commands` while the device holds every
     * job, then `draw` (an indirect draw of that command, `drawing`
     * bound) is queued behind it: nothing may run before the release, as
     * the draw must not wait on the CPU for the writer. Released after. */
    template <typename F>
    void draw_written_command(GLuint writer, GLuint commands, const std::vector<uint32_t> &words, GLuint drawing,
                              F draw)
    {
        glFinish();
        const uint64_t walked = jobs_walked(ZUNO_SIM_JOB_COMPUTE);
        zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
        glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, commands);
        glUseProgram(writer);
        glUniform1uiv(glGetUniformLocation(writer, "u_command"), 5, words.data());
        glDispatchCompute(1, 1, 1);
        glMemoryBarrier(GL_COMMAND_BARRIER_BIT);
        glUseProgram(drawing);
        draw();
        EXPECT_EQ(take_error(), no_error);
        glFlush();
        EXPECT_EQ(jobs_walked(ZUNO_SIM_JOB_COMPUTE), walked) << "nothing ran before the release";
        zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
        zuno_sim_release_all(cctx->base.fd);
    }
    /* What the capture program's vertex holds: v_where (position, vertex
     * id, instance id) then v_tag (in the order `captured` names them). */
    using captured_vertex = std::array<float, 5>;
    GLuint capture_program(const std::vector<const char *> &captured = { "v_where", "v_tag" })
    {
        return linked_from_sources(R"(#version 300 es
in vec2 vertex;
out vec4 v_where;
out float v_tag;
void main() {
    v_where = vec4(vertex, float(gl_VertexID), float(gl_InstanceID));
    v_tag = float(gl_VertexID * 10 + gl_InstanceID) + 0.5;
    gl_Position = vec4(vertex, 0.0, 1.0);
}
)",
                                   R"(#version 300 es
precision mediump float;
out vec4 o;
void main() {
    o = vec4(1.0);
}
)",
                                   captured);
    }
    /* Eight vertices, the window's corners twice, into `vbo` as the
     * capture program's attribute "vertex"; false after a failure. */
    static bool capture_corners(GLuint program, GLuint vbo, float positions[8][2])
    {
        const float corners[4][2] = { { -1, -1 }, { 1, -1 }, { 1, 1 }, { -1, 1 } };
        for (uint32_t v = 0; v < 8; ++v)
            memcpy(positions[v], corners[v % 4], sizeof(positions[v]));
        glBindBuffer(GL_ARRAY_BUFFER, vbo);
        glBufferData(GL_ARRAY_BUFFER, 8 * sizeof(positions[0]), positions, GL_STATIC_DRAW);
        const GLint at = glGetAttribLocation(program, "vertex");
        EXPECT_GE(at, 0);
        if (at < 0)
            return false;
        glVertexAttribPointer((GLuint)at, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
        glEnableVertexAttribArray((GLuint)at);
        return true;
    }
    /* Captures `draw` twice into a fresh buffer of `bytes` filled with
     * 0xA5 (the second appends): `compute_jobs` compute jobs per draw (the
     * capture job and those of the stages before it) and none unmodelled,
     * the written-primitives query, every vertex against `want`, and the
     * bytes past them untouched; with `generated` set, the
     * GL_PRIMITIVES_GENERATED query around both draws too. */
    template <typename Draw>
    void check_capture_of_two_draws(GLenum captured_mode, const std::vector<captured_vertex> &want, size_t bytes,
                                    Draw draw, uint32_t compute_jobs = 1, int64_t generated = -1)
    {
        const uint32_t per = captured_mode == GL_LINES ? 2u : captured_mode == GL_POINTS ? 1u : 3u;
        GLuint buffer = 0, query = 0;
        glGenBuffers(1, &buffer);
        glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, buffer);
        std::vector<uint8_t> fill(bytes, 0xA5);
        glBufferData(GL_TRANSFORM_FEEDBACK_BUFFER, (GLsizeiptr)bytes, fill.data(), GL_STATIC_READ);
        glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, buffer);
        GLuint generated_query = 0;
        glGenQueries(1, &query);
        glBeginQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN, query);
        if (generated >= 0) {
            glGenQueries(1, &generated_query);
            glBeginQuery(GL_PRIMITIVES_GENERATED, generated_query);
        }
        glBeginTransformFeedback(captured_mode);
        const uint32_t compute_before = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE).modelled;
        for (int pass = 0; pass < 2; ++pass)
            draw();
        EXPECT_EQ(take_error(), no_error);
        glEndTransformFeedback();
        glEndQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN);
        if (generated >= 0)
            glEndQuery(GL_PRIMITIVES_GENERATED);
        glFinish();
        char why[256] = {};
        zuno_sim_last_clause_message(why, sizeof(why));
        const zuno_sim_job_counts jobs = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE);
        EXPECT_EQ(jobs.unmodelled, 0u) << why;
        EXPECT_EQ(jobs.modelled - compute_before, 2u * compute_jobs) << "one capture job per draw";
        GLuint written = 0;
        glGetQueryObjectuiv(query, GL_QUERY_RESULT, &written);
        EXPECT_EQ(written, want.size() / per);
        if (generated >= 0) {
            GLuint primitives = 0;
            glGetQueryObjectuiv(generated_query, GL_QUERY_RESULT, &primitives);
            EXPECT_EQ(primitives, (GLuint)generated) << "every emitted primitive, captured or not";
            glDeleteQueries(1, &generated_query);
        }
        expect_captured(GL_TRANSFORM_FEEDBACK_BUFFER, want, bytes);
        EXPECT_EQ(take_error(), no_error);
        glDeleteQueries(1, &query);
        glDeleteBuffers(1, &buffer);
    }
    /* The buffer bound to `target` holds `want` from its start and 0xA5
     * in the rest of its first `bytes`. */
    static void expect_captured(GLenum target, const std::vector<captured_vertex> &want, size_t bytes)
    {
        const uint8_t *mapped =
            static_cast<const uint8_t *>(glMapBufferRange(target, 0, (GLsizeiptr)bytes, GL_MAP_READ_BIT));
        EXPECT_NE(mapped, nullptr);
        if (!mapped)
            return;
        for (size_t v = 0; v < want.size(); ++v) {
            captured_vertex got;
            memcpy(got.data(), mapped + sizeof(captured_vertex) * v, sizeof(captured_vertex));
            EXPECT_EQ(got, want[v]) << "vertex " << v;
        }
        size_t first_touched = bytes;
        for (size_t b = sizeof(captured_vertex) * want.size(); b < bytes && first_touched == bytes; ++b)
            if (mapped[b] != 0xA5)
                first_touched = b;
        EXPECT_EQ(first_touched, bytes) << "a byte past the captured vertices was written";
        glUnmapBuffer(target);
    }
};

/* ---- The checks of a draw, in order ---- */

TEST_F(draw_test, draws_check_in_order_and_end_quietly)
{
    /* Its stages are stand-in code: the test reads the jobs' bytes, not what
     * they compute. */
    zuno_test_allow_gpu_faults();
    bind_window(64, 64);
    const GLuint program = graphics_program();
    glUseProgram(program);
    attach_stages();
    vertex_buffer(16);
    const uint16_t indices[8] = { 0, 1, 2, 3, 4, 5, 6, 7 };
    GLuint elements = 0;
    glGenBuffers(1, &elements);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, elements);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof(indices), indices, GL_STATIC_DRAW);
    ASSERT_EQ(take_error(), no_error);

    enum kind { ARRAYS, ELEMENTS, RANGE, RANGE_BASE, INSTANCED, INDIRECT };
    struct row {
        const char *name;
        kind call;
        GLenum mode;
        GLint first;
        GLsizei count;
        GLenum type;
        GLuint start, end;
        GLint base;
        GLsizei instances;
        gles_test_error expected;
        uint32_t vertex_jobs; /* left in the frame */
        uint32_t vertices;    /* of the vertex job */
    } rows[] = {
        { "seven vertices draw two triangles", ARRAYS, GL_TRIANGLES, 0, 7, 0, 0, 0, 0, 1, no_error, 1, 6 },
        { "two vertices draw nothing", ARRAYS, GL_TRIANGLES, 0, 2, 0, 0, 0, 0, 1, no_error, 0, 0 },
        { "a strip keeps its count", ARRAYS, GL_TRIANGLE_STRIP, 2, 5, 0, 0, 0, 0, 1, no_error, 1, 5 },
        { "two indices draw nothing", ELEMENTS, GL_TRIANGLES, 0, 2, GL_UNSIGNED_SHORT, 0, 0, 0, 1, no_error, 0, 0 },
        { "indexed triangles", ELEMENTS, GL_TRIANGLES, 0, 6, GL_UNSIGNED_SHORT, 0, 0, 0, 1, no_error, 1, 6 },
        { "a bad type before the count", ELEMENTS, GL_TRIANGLES, 0, -1, GL_FLOAT, 0, 0, 0, 1,
          err(GLES_INVALID_ENUM, 29), 0, 0 },
        { "a negative first before the count", ARRAYS, GL_TRIANGLES, -1, -1, 0, 0, 0, 0, 1,
          err(GLES_INVALID_VALUE, 102), 0, 0 },
        { "a negative count", ARRAYS, GL_TRIANGLES, 0, -1, 0, 0, 0, 0, 1, err(GLES_INVALID_VALUE, 17), 0, 0 },
        { "a negative count before the mode", ARRAYS, 0x7, 0, -1, 0, 0, 0, 0, 1, err(GLES_INVALID_VALUE, 17), 0, 0 },
        { "an unknown mode", ARRAYS, 0x7, 0, 3, 0, 0, 0, 0, 1, err(GLES_INVALID_ENUM, 28), 0, 0 },
        { "patches without tessellation", ARRAYS, GL_PATCHES, 0, 3, 0, 0, 0, 0, 1,
          err(GLES_INVALID_OPERATION, 295), 0, 0 },
        { "adjacency drawn as its plain primitive", ARRAYS, GL_TRIANGLES_ADJACENCY, 0, 6, 0, 0, 0, 0, 1, no_error,
          1, 6 },
        { "end below start", RANGE, GL_TRIANGLES, 0, 3, GL_UNSIGNED_SHORT, 5, 4, 0, 1,
          err(GLES_INVALID_VALUE, 155), 0, 0 },
        { "the whole 32-bit range", RANGE, GL_TRIANGLES, 0, 3, GL_UNSIGNED_SHORT, 0, 0xFFFFFFFFu, 0, 1,
          err(GLES_OUT_OF_MEMORY, 1), 0, 0 },
        { "a base vertex past 32 bits", RANGE_BASE, GL_TRIANGLES, 0, 3, GL_UNSIGNED_SHORT, 0xFFFFFFF0u,
          0xFFFFFFF8u, 16, 1, err(GLES_OUT_OF_MEMORY, 1), 0, 0 },
        { "a range with its base vertex", RANGE_BASE, GL_TRIANGLES, 0, 3, GL_UNSIGNED_SHORT, 0, 2, 4, 1, no_error, 1,
          3 },
        { "negative instances", INSTANCED, GL_TRIANGLES, 0, 3, 0, 0, 0, 0, -1, err(GLES_INVALID_VALUE, 18), 0, 0 },
        { "no instances", INSTANCED, GL_TRIANGLES, 0, 3, 0, 0, 0, 0, 0, no_error, 0, 0 },
        { "the default array has no indirect draws", INDIRECT, GL_TRIANGLES, 0, 0, 0, 0, 0, 0, 1,
          err(GLES_INVALID_OPERATION, 277), 0, 0 },
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const size_t before = frame_jobs(VERTEX_JOB).size();
        switch (r.call) {
        case ARRAYS: glDrawArrays(r.mode, r.first, r.count); break;
        case ELEMENTS: glDrawElements(r.mode, r.count, r.type, nullptr); break;
        case RANGE: glDrawRangeElements(r.mode, r.start, r.end, r.count, r.type, nullptr); break;
        case RANGE_BASE:
            glDrawRangeElementsBaseVertex(r.mode, r.start, r.end, r.count, r.type, nullptr, r.base);
            break;
        case INSTANCED: glDrawArraysInstanced(r.mode, r.first, r.count, r.instances); break;
        case INDIRECT: glDrawArraysIndirect(r.mode, nullptr); break;
        }
        EXPECT_EQ(take_error(), r.expected);
        const std::vector<const uint8_t *> jobs = frame_jobs(VERTEX_JOB);
        ASSERT_EQ(jobs.size(), before + r.vertex_jobs);
        if (r.vertex_jobs) {
            cframe_dec_invocation inv;
            cframe_decode_invocation(jobs.back(), &inv);
            EXPECT_EQ(inv.word + 1, r.vertices) << "the vertex job's invocations";
        }
    }
    glDeleteBuffers(1, &elements);
}

/* What ends a draw without an error, and what no state can save. */
TEST_F(draw_test, draws_that_end_without_jobs)
{
    bind_window(64, 64);
    const GLuint program = graphics_program();
    vertex_buffer(3);
    struct row {
        const char *name;
        void (*set)(GLuint program);
        gles_test_error expected;
    } rows[] = {
        { "no current program", [](GLuint) { glUseProgram(0); }, no_error },
        { "an empty program pipeline and no current program",
          [](GLuint) {
              GLuint pipeline = 0;
              glGenProgramPipelines(1, &pipeline);
              glBindProgramPipeline(pipeline);
          },
          no_error },
        { "rasterizer discard without feedback or query",
          [](GLuint p) {
              glBindProgramPipeline(0);
              glUseProgram(p);
              glEnable(GL_RASTERIZER_DISCARD);
          },
          no_error },
        { "an empty scissor box",
          [](GLuint p) {
              glUseProgram(p);
              glDisable(GL_RASTERIZER_DISCARD);
              glEnable(GL_SCISSOR_TEST);
              glScissor(0, 0, 0, 0);
          },
          no_error },
        { "an incomplete framebuffer even with count 0",
          [](GLuint p) {
              glUseProgram(p);
              glDisable(GL_SCISSOR_TEST);
              GLuint fbo = 0;
              glGenFramebuffers(1, &fbo);
              glBindFramebuffer(GL_FRAMEBUFFER, fbo);
          },
          err(GLES_INVALID_FRAMEBUFFER_OPERATION, 95) },
    };
    glUseProgram(program);
    attach_stages();
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        r.set(program);
        ASSERT_EQ(take_error(), no_error);
        const size_t before = frame_jobs(VERTEX_JOB).size();
        glDrawArrays(GL_TRIANGLES, 0, r.expected.code == GLES_INVALID_FRAMEBUFFER_OPERATION ? 0 : 3);
        EXPECT_EQ(take_error(), r.expected);
        EXPECT_EQ(frame_jobs(VERTEX_JOB).size(), before);
    }
}

/* A fragment program is drawn only with the advanced blend equations it
 * declares, and with pixel local storage only while that is enabled. */
TEST_F(draw_test, fragment_programs_refuse_state_they_do_not_declare)
{
    bind_window(16, 16);
    vertex_buffer(3);
    const std::string vertex = position_only_vertex_source("310 es");
    const char *const vertex_source = vertex.c_str();
    const GLuint multiply = linked_from_sources(vertex_source, R"(#version 310 es
#extension GL_KHR_blend_equation_advanced : require
precision mediump float;
layout(blend_support_multiply, blend_support_hsl_luminosity) out;
layout(location = 0) out vec4 o_color;
void main()
{
    o_color = vec4(1.0);
}
)");
    const GLuint all = linked_from_sources(vertex_source, R"(#version 310 es
#extension GL_KHR_blend_equation_advanced : require
precision mediump float;
layout(blend_support_all_equations) out;
layout(location = 0) out vec4 o_color;
void main()
{
    o_color = vec4(1.0);
}
)");
    const GLuint local_storage = linked_from_sources(vertex_source, R"(#version 310 es
#extension GL_EXT_shader_pixel_local_storage : require
precision mediump float;
__pixel_local_inEXT storage {
    layout(rgba8) mediump vec4 albedo;
} pls;
layout(location = 0) out vec4 o_color;
void main()
{
    o_color = pls.albedo;
}
)");
    ASSERT_NE(multiply, 0u);
    ASSERT_NE(all, 0u);
    ASSERT_NE(local_storage, 0u);
    /* An advanced equation the program accepts draws through the blend
     * shader the compiler generates for it. */
    const struct row {
        const char *name;
        GLuint program;
        bool blend;
        GLenum equation;
        gles_test_error expected;
    } rows[] = {
        { "a declared equation", multiply, true, GL_MULTIPLY_KHR, no_error },
        { "the last declared equation", multiply, true, GL_HSL_LUMINOSITY_KHR, no_error },
        { "an undeclared equation", multiply, true, GL_SCREEN_KHR, err(GLES_INVALID_OPERATION, 175) },
        { "an undeclared equation with blending off", multiply, false, GL_SCREEN_KHR, no_error },
        { "a basic equation", multiply, true, GL_FUNC_ADD, no_error },
        { "every equation declared", all, true, GL_HSL_HUE_KHR, no_error },
        { "no equation declared", local_storage, true, GL_DARKEN_KHR, err(GLES_INVALID_OPERATION, 175) },
        { "pixel local storage not enabled", local_storage, false, GL_FUNC_ADD, err(GLES_INVALID_OPERATION, 183) },
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        glUseProgram(r.program);
        if (r.blend)
            glEnable(GL_BLEND);
        else
            glDisable(GL_BLEND);
        glBlendEquation(r.equation);
        ASSERT_EQ(take_error(), no_error);
        const size_t before = frame_jobs(VERTEX_JOB).size();
        glDrawArrays(GL_TRIANGLES, 0, 3);
        EXPECT_EQ(take_error(), r.expected);
        EXPECT_EQ(frame_jobs(VERTEX_JOB).size(), before + (r.expected == no_error ? 1 : 0));
    }
    glDeleteProgram(multiply);
    glDeleteProgram(all);
    glDeleteProgram(local_storage);
}

/* GL_KHR_blend_equation_advanced's blend of premultiplied colours s over
 * d (channel k) for the equations drawn below; GL_MIN per channel. */
static double host_blend(GLenum equation, const double s[4], const double d[4], int k)
{
    if (equation == GL_MIN)
        return std::min(s[k], d[k]);
    const double as = s[3], ad = d[3];
    const double p0 = as * ad, p1 = as * (1 - ad), p2 = ad * (1 - as);
    if (k == 3)
        return p0 + p1 + p2;
    const double cs = as > 0 ? s[k] / as : 0, cd = ad > 0 ? d[k] / ad : 0;
    const double f = equation == GL_MULTIPLY_KHR ? cs * cd
                     : equation == GL_SCREEN_KHR ? cs + cd - cs * cd
                     : cd <= 0.5                 ? 2 * cs * cd
                                                 : 1 - 2 * (1 - cs) * (1 - cd); /* overlay */
    return f * p0 + cs * p1 + cd * p2;
}

/* A program drawing the colour u_color, for the advanced equations the
 * tests blend with. */
const char *const advanced_sources[2] = { R"(#version 310 es
layout(location = 0) in vec4 a_position;
void main()
{
    gl_Position = a_position;
}
)",
                                          R"(#version 310 es
#extension GL_KHR_blend_equation_advanced : require
precision mediump float;
layout(blend_support_multiply, blend_support_screen, blend_support_overlay) out;
uniform vec4 u_color;
layout(location = 0) out vec4 o_color;
void main()
{
    o_color = u_color;
}
)" };

void draw_test::use_advanced_program(uint32_t w, uint32_t h, GLuint *program)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    bind_window(w, h);
    *program = linked_from_sources(advanced_sources[0], advanced_sources[1]);
    ASSERT_NE(*program, 0u);
    glUseProgram(*program);
}

/* Blend states the fixed-function unit cannot do draw through the blend
 * shaders the compiler generates for them, run by the GPU after the
 * fragment shader: each colour blended over the cleared window gives
 * every pixel within 1 of the host's formula, and no job is left undone. */
TEST_F(draw_test, advanced_equations_blend_through_generated_blend_shaders)
{
    constexpr uint32_t W = 32, H = 32;
    GLuint program = 0;
    ASSERT_NO_FATAL_FAILURE(use_advanced_program(W, H, &program));
    const GLuint vbo = window_fan();
    const GLint colour = glGetUniformLocation(program, "u_color");
    const float clear[4] = { 0.2f, 0.7f, 0.4f, 0.9f };
    const float sources[][4] = { { 0.6f, 0.2f, 0.4f, 0.8f }, { 0.1f, 0.45f, 0.3f, 0.5f } };
    glEnable(GL_BLEND);
    for (const GLenum equation : { GL_MULTIPLY_KHR, GL_SCREEN_KHR, GL_OVERLAY_KHR, GL_MIN })
        for (const auto &source : sources) {
            SCOPED_TRACE(testing::Message() << "equation 0x" << std::hex << equation << std::dec << ", source "
                                            << source[0] << " " << source[1] << " " << source[2] << " " << source[3]);
            glClearColor(clear[0], clear[1], clear[2], clear[3]);
            glClear(GL_COLOR_BUFFER_BIT);
            glBlendEquation(equation);
            glUniform4fv(colour, 1, source);
            glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
            ASSERT_EQ(take_error(), no_error);
            std::vector<uint8_t> pixels;
            ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));
            double s[4], d[4];
            for (int k = 0; k < 4; ++k) {
                s[k] = source[k];
                d[k] = lrint(clear[k] * 255.0) / 255.0; /* as the clear stored it */
            }
            for (uint32_t p = 0; p < W * H; ++p)
                for (int k = 0; k < 4; ++k) {
                    const double want = std::min(1.0, std::max(0.0, host_blend(equation, s, d, k))) * 255.0;
                    ASSERT_LE(fabs(pixels[p * 4 + k] - want), 1.0) << "pixel " << p << " channel " << k;
                }
        }
    glDisable(GL_BLEND);
    glDeleteBuffers(1, &vbo);
    glDeleteProgram(program);
}

/* The same through renderbuffers of the other colour formats: the clear
 * and the blend's result rounded to each format's channel bits (sRGB:
 * blended in linear space), read back as 8-bit channels; within one
 * 8-bit step of the host's blend of the rounded clear. */
TEST_F(draw_test, advanced_equations_blend_into_each_colour_format)
{
    constexpr uint32_t W = 32, H = 32;
    GLuint program = 0;
    ASSERT_NO_FATAL_FAILURE(use_advanced_program(W, H, &program));
    const GLuint vbo = window_fan();
    struct format_case {
        GLenum format;
        int bits[4]; /* 0: the channel reads as 0 (alpha: 1) */
        bool srgb;
    } cases[] = {
        { GL_RGB565, { 5, 6, 5, 0 }, false },   { GL_RGBA4, { 4, 4, 4, 4 }, false },
        { GL_RGB5_A1, { 5, 5, 5, 1 }, false },  { GL_RGB10_A2, { 10, 10, 10, 2 }, false },
        { GL_RG8, { 8, 8, 0, 0 }, false },      { GL_R8, { 8, 0, 0, 0 }, false },
        { GL_SRGB8_ALPHA8, { 8, 8, 8, 8 }, true },
    };
    const float clear[4] = { 0.2f, 0.7f, 0.4f, 0.9f }, source[4] = { 0.6f, 0.2f, 0.4f, 0.8f };
    auto to_linear = [](double v) { return v <= 0.04045 ? v / 12.92 : pow((v + 0.055) / 1.055, 2.4); };
    auto to_srgb = [](double v) { return v <= 0.0031308 ? 12.92 * v : 1.055 * pow(v, 1 / 2.4) - 0.055; };
    GLuint fbo = 0, rbo = 0;
    glGenFramebuffers(1, &fbo);
    glGenRenderbuffers(1, &rbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glBindRenderbuffer(GL_RENDERBUFFER, rbo);
    glEnable(GL_BLEND);
    glBlendEquation(GL_MULTIPLY_KHR);
    glUniform4fv(glGetUniformLocation(program, "u_color"), 1, source);
    for (const format_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "format 0x" << std::hex << c.format);
        glRenderbufferStorage(GL_RENDERBUFFER, c.format, W, H);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rbo);
        ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
        glClearColor(clear[0], clear[1], clear[2], clear[3]);
        glClear(GL_COLOR_BUFFER_BIT);
        glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
        ASSERT_EQ(take_error(), no_error);
        std::vector<uint8_t> pixels;
        ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));
        auto rounded = [&](double v, int k) {
            const double m = double((1 << c.bits[k]) - 1);
            return c.bits[k] ? lrint(std::min(1.0, std::max(0.0, v)) * m) / m : k == 3 ? 1.0 : 0.0;
        };
        double s[4], d[4];
        for (int k = 0; k < 4; ++k) {
            s[k] = source[k];
            d[k] = rounded(c.srgb && k < 3 ? to_srgb(clear[k]) : clear[k], k);
            if (c.srgb && k < 3)
                d[k] = to_linear(d[k]);
        }
        for (int k = 0; k < 4; ++k) {
            const double v = host_blend(GL_MULTIPLY_KHR, s, d, k);
            const double want = rounded(c.srgb && k < 3 ? to_srgb(v) : v, k) * 255.0;
            for (uint32_t p = 0; p < W * H; ++p)
                ASSERT_LE(fabs(pixels[p * 4 + k] - want), 1.0) << "pixel " << p << " channel " << k;
        }
    }
    glDisable(GL_BLEND);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteRenderbuffers(1, &rbo);
    glDeleteFramebuffers(1, &fbo);
    glDeleteBuffers(1, &vbo);
    glDeleteProgram(program);
}

/* A draw into a multiview framebuffer needs a program declaring its view
 * count, and neither transform feedback nor geometry or tessellation
 * stages take replicated views. */
TEST_F(draw_test, multiview_draws_refuse_what_they_cannot_replicate)
{
    bind_window(16, 16);
    GLuint texture = 0, fbo = 0, captured = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D_ARRAY, texture);
    glTexStorage3D(GL_TEXTURE_2D_ARRAY, 1, GL_RGBA8, 16, 16, 2);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTextureMultiviewOVR(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, texture, 0, 0, 2);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
    static const char *const fragment_source = R"(#version 300 es
precision mediump float;
in vec4 v_out;
out vec4 o_color;
void main()
{
    o_color = v_out;
}
)";
    /* A program without a view count is refused, and so is transform
     * feedback of replicated views; in order. */
    const GLuint one_view = linked_from_sources(R"(#version 300 es
layout(location = 0) in vec4 a_position;
out vec4 v_out;
void main()
{
    v_out = a_position;
    gl_Position = a_position;
}
)", fragment_source, { "v_out" });
    ASSERT_NE(one_view, 0u);
    vertex_buffer(3);
    glGenBuffers(1, &captured);
    glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, captured);
    glBufferData(GL_TRANSFORM_FEEDBACK_BUFFER, 1024, nullptr, GL_STATIC_DRAW);
    ASSERT_EQ(take_error(), no_error);

    /* Geometry and tessellation stages are not replicated per view:
     * refused before anything is built, a geometry stage ahead of
     * transform feedback, tessellation after it. */
    const char *const pass = "#version 320 es\nlayout(location = 0) in vec4 a_position;\nout vec4 v_out;\n"
                             "void main()\n{\n    v_out = a_position;\n    gl_Position = a_position;\n}\n";
    const char *const frag = "#version 320 es\nprecision mediump float;\nin vec4 v_out;\nout vec4 o_color;\n"
                             "void main()\n{\n    o_color = v_out;\n}\n";
    const GLuint geometry = linked_with_geometry(
        pass,
        "#version 320 es\nlayout(triangles) in;\nlayout(triangle_strip, max_vertices = 3) out;\n"
        "in vec4 v_out[];\nout vec4 g_out;\nvoid main()\n{\n    for (int i = 0; i < 3; ++i) {\n"
        "        g_out = v_out[i];\n        gl_Position = gl_in[i].gl_Position;\n        EmitVertex();\n    }\n}\n",
        "#version 320 es\nprecision mediump float;\nin vec4 g_out;\nout vec4 o_color;\n"
        "void main()\n{\n    o_color = g_out;\n}\n");
    GLuint tess = 0;
    {
        const GLuint shaders[] = {
            compiled_shader(GL_VERTEX_SHADER, pass),
            compiled_shader(GL_TESS_CONTROL_SHADER,
                            "#version 320 es\nlayout(vertices = 3) out;\nin vec4 v_out[];\nout vec4 c_out[];\n"
                            "void main()\n{\n    c_out[gl_InvocationID] = v_out[gl_InvocationID];\n"
                            "    gl_out[gl_InvocationID].gl_Position = gl_in[gl_InvocationID].gl_Position;\n"
                            "    gl_TessLevelOuter[0] = 1.0;\n    gl_TessLevelOuter[1] = 1.0;\n"
                            "    gl_TessLevelOuter[2] = 1.0;\n    gl_TessLevelInner[0] = 1.0;\n}\n"),
            compiled_shader(GL_TESS_EVALUATION_SHADER,
                            "#version 320 es\nlayout(triangles) in;\nin vec4 c_out[];\nout vec4 v_out;\n"
                            "void main()\n{\n    v_out = c_out[0];\n    gl_Position = gl_TessCoord.x * "
                            "gl_in[0].gl_Position + gl_TessCoord.y * gl_in[1].gl_Position + gl_TessCoord.z * "
                            "gl_in[2].gl_Position;\n}\n"),
            compiled_shader(GL_FRAGMENT_SHADER, frag),
        };
        if (shaders[0] && shaders[1] && shaders[2] && shaders[3])
            tess = linked({ shaders[0], shaders[1], shaders[2], shaders[3] });
        for (const GLuint shader : shaders)
            glDeleteShader(shader);
    }
    ASSERT_NE(geometry, 0u);
    ASSERT_NE(tess, 0u);
    glPatchParameteri(GL_PATCH_VERTICES, 3);

    glUseProgram(one_view);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    EXPECT_EQ(take_error(), err(GLES_INVALID_OPERATION, 306)) << "a program without the view count";
    glUseProgram(tess);
    glDrawArrays(GL_PATCHES, 0, 3);
    EXPECT_EQ(take_error(), err(GLES_INVALID_OPERATION, 301)) << "tessellation";
    glUseProgram(geometry);
    glBeginTransformFeedback(GL_TRIANGLES);
    ASSERT_EQ(take_error(), no_error);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    EXPECT_EQ(take_error(), err(GLES_INVALID_OPERATION, 302)) << "a geometry stage, ahead of transform feedback";
    glEndTransformFeedback();
    glUseProgram(tess);
    glBeginTransformFeedback(GL_TRIANGLES);
    ASSERT_EQ(take_error(), no_error);
    glDrawArrays(GL_PATCHES, 0, 3);
    EXPECT_EQ(take_error(), err(GLES_INVALID_OPERATION, 300)) << "transform feedback ahead of tessellation";
    glEndTransformFeedback();
    glUseProgram(one_view);
    glBeginTransformFeedback(GL_TRIANGLES);
    ASSERT_EQ(take_error(), no_error);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    EXPECT_EQ(take_error(), err(GLES_INVALID_OPERATION, 300)) << "transform feedback, reported first";
    glEndTransformFeedback();
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    EXPECT_EQ(take_error(), no_error) << "the same program into one view";
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &texture);
    glDeleteBuffers(1, &captured);
    glDeleteProgram(one_view);
    glDeleteProgram(geometry);
    glDeleteProgram(tess);
}

/* A program declaring n views draws every layer of an n-view framebuffer
 * in one draw: its vertex stage runs once per vertex for all views (the
 * view read is the compiler's view loop), and a position and a colour
 * chosen by the view land in each layer: view v covers the v-th of n
 * columns in its own colour, pixel for pixel, drawn directly and from an
 * indirect command the GPU wrote (with an instanced attribute bounding
 * its instances, and without, its varyings then in the batch's heap). */
TEST_F(draw_test, multiview_programs_draw_every_view)
{
    constexpr uint32_t W = 16, H = 8;
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    bind_window(W, H);
    static const uint8_t colours[4][4] = { { 255, 0, 0, 255 }, { 0, 255, 0, 255 }, { 255, 255, 0, 255 },
                                           { 255, 255, 255, 255 } };
    for (const uint32_t run : { 2u, 3u, 4u, 2u + 8u, 4u + 8u, 2u + 16u, 4u + 16u }) {
        const uint32_t views = run & 7u;
        const bool indirect = run > 8u, heap = run > 16u;
        SCOPED_TRACE(testing::Message() << views << " views" << (indirect ? ", indirect" : "")
                                        << (heap ? ", from the heap" : ""));
        GLuint texture = 0, read_fbo = 0;
        const GLuint fbo = multiview_framebuffer(W, H, views, &texture);
        ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
        const std::string vertex = "#version 300 es\n#extension GL_OVR_multiview2 : require\nlayout(num_views = " +
                                   std::to_string(views) + R"() in;
layout(location = 0) in vec4 a_position;
layout(location = 1) in vec2 a_shift;
out vec4 v_colour;
const vec4 colours[4] = vec4[4](vec4(1.0, 0.0, 0.0, 1.0), vec4(0.0, 1.0, 0.0, 1.0), vec4(1.0, 1.0, 0.0, 1.0),
                                vec4(1.0));
void main()
{
    float n = )" + std::to_string(views) + R"(.0;
    float v = float(gl_ViewID_OVR);
    v_colour = colours[gl_ViewID_OVR];
    gl_Position = vec4((a_position.x + 1.0) / n - 1.0 + 2.0 * v / n + a_shift.x, a_position.y + a_shift.y,
                       a_position.zw);
}
)";
        const GLuint program = linked_from_sources(vertex.c_str(), R"(#version 300 es
precision mediump float;
in vec4 v_colour;
out vec4 o_color;
void main()
{
    o_color = v_colour;
}
)");
        ASSERT_NE(program, 0u);
        glViewport(0, 0, W, H);
        glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glUseProgram(program);
        /* The direct draw, or (the second pass) the same drawn from a
         * command a compute job writes, read on the GPU into every view's
         * tiler job. */
        GLuint vao = 0, commands = 0, writer = 0;
        if (indirect) {
            glGenVertexArrays(1, &vao);
            glBindVertexArray(vao);
        }
        const GLuint vbo = window_fan();
        /* One instance's shift of nothing: it bounds the instances an
         * indirect command may draw, so the GPU reads the command. */
        const float no_shift[2] = { 0, 0 };
        GLuint shift = 0;
        glGenBuffers(1, &shift);
        glBindBuffer(GL_ARRAY_BUFFER, shift);
        glBufferData(GL_ARRAY_BUFFER, sizeof(no_shift), no_shift, GL_STATIC_DRAW);
        glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
        glVertexAttribDivisor(1, 1);
        if (heap)
            glVertexAttrib2f(1, 0.0f, 0.0f); /* the shift a constant: nothing bounds the instances */
        else
            glEnableVertexAttribArray(1);
        if (indirect) {
            writer = command_writer();
            glGenBuffers(1, &commands);
            const uint32_t stale[4] = { 3, 1, 0, 0 };
            glBindBuffer(GL_DRAW_INDIRECT_BUFFER, commands);
            glBufferData(GL_DRAW_INDIRECT_BUFFER, sizeof(stale), stale, GL_STATIC_DRAW);
            draw_written_command(writer, commands, { 4, 1, 0, 0, 0 }, program,
                                 [] { glDrawArraysIndirect(GL_TRIANGLE_FAN, nullptr); });
        } else {
            glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
        }
        ASSERT_EQ(take_error(), no_error);
        glGenFramebuffers(1, &read_fbo);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, read_fbo);
        const uint8_t black[4] = { 0, 0, 0, 255 };
        for (uint32_t view = 0; view < views; ++view) {
            SCOPED_TRACE(testing::Message() << "view " << view);
            glFramebufferTextureLayer(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, texture, 0, (GLint)view);
            std::vector<uint8_t> pixels(W * H * 4, 0xEE);
            glReadPixels(0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
            char why[256] = {};
            zuno_sim_last_clause_message(why, sizeof(why));
            ASSERT_EQ(take_error(), no_error) << why;
            ASSERT_EQ(zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_FRAGMENT).unmodelled, 0u) << why;
            ASSERT_EQ(zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_VERTEX).unmodelled, 0u) << why;
            for (uint32_t y = 0; y < H; ++y)
                for (uint32_t x = 0; x < W; ++x) {
                    /* Covered when the pixel's centre lies in the view's column. */
                    const uint8_t *want = (2 * x + 1) * views / (2 * W) == view ? colours[view] : black;
                    const uint8_t *got = &pixels[(y * W + x) * 4];
                    ASSERT_EQ(memcmp(got, want, 4), 0) << "pixel " << x << "," << y << ": " << (unsigned)got[0]
                                                       << " " << (unsigned)got[1] << " " << (unsigned)got[2];
                }
        }
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(1, &read_fbo);
        glDeleteFramebuffers(1, &fbo);
        glDeleteTextures(1, &texture);
        glDisableVertexAttribArray(1);
        glDeleteBuffers(1, &shift);
        glDeleteBuffers(1, &vbo);
        glDeleteProgram(program);
        if (indirect) {
            glBindVertexArray(0);
            glDeleteVertexArrays(1, &vao);
            glDeleteBuffers(1, &commands);
            glDeleteProgram(writer);
        }
    }
}

/* A program whose stages have no records from the linker cannot draw: the
 * draw is dropped with "execution failed", and nothing reaches the GPU. */
TEST_F(draw_test, stages_without_records_refuse_the_draw)
{
    bind_window(32, 32);
    glUseProgram(graphics_program());
    link_program_instance *i = current_instance();
    ASSERT_NE(i, nullptr);
    detached.push_back({ i, i->stages[LINK_SLOT_VERTEX], i->stages[LINK_SLOT_FRAGMENT] });
    i->stages[LINK_SLOT_VERTEX] = nullptr;
    vertex_buffer(3);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    EXPECT_EQ(take_error(), err(GLES_OUT_OF_MEMORY, GLES_MSG_EXECUTION_FAILED));
    EXPECT_TRUE(frame_jobs(VERTEX_JOB).empty());
    EXPECT_FALSE(ctx->lost);

    /* A vertex-only program has no fragment stage: skipped quietly. */
    glUseProgram(vertex_only_program());
    attach_stages();
    glDrawArrays(GL_TRIANGLES, 0, 3);
    EXPECT_EQ(take_error(), no_error);
    EXPECT_TRUE(frame_jobs(VERTEX_JOB).empty());
}

/* ---- The first triangle ---- */

TEST_F(draw_test, the_first_triangle_is_one_vertex_job_and_one_tiler_job)
{
    /* Its stages are stand-in code: the test reads the jobs' bytes, not what
     * they compute. */
    zuno_test_allow_gpu_faults();
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    bind_window(64, 64);
    const GLuint program = graphics_program(true);
    glUseProgram(program);
    attach_stages();
    const GLuint vbo = vertex_buffer(3);
    GLuint texture = 0, sampler = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    const uint32_t texels[4] = { 0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u, 0xFFFFFFFFu };
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels);
    glGenSamplers(1, &sampler);
    glSamplerParameteri(sampler, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glBindSampler(0, sampler);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LEQUAL);
    ASSERT_EQ(take_error(), no_error);

    /* The sampler reads unit 2: the draw gives the fragment stage's texture
     * table that descriptor slot (a 2D sampler: unit + 0 x 96). */
    glUniform1i(glGetUniformLocation(program, "u_texture"), 2);
    glActiveTexture(GL_TEXTURE2);
    glBindTexture(GL_TEXTURE_2D, texture);
    glBindSampler(2, sampler);
    glActiveTexture(GL_TEXTURE0);
    ASSERT_EQ(take_error(), no_error);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    ASSERT_EQ(take_error(), no_error);
    EXPECT_EQ(stages.texture_slots[0], 2u);
    const std::vector<const uint8_t *> vertex = frame_jobs(VERTEX_JOB);
    const std::vector<const uint8_t *> tiler = frame_jobs(TILER_JOB);
    ASSERT_EQ(vertex.size(), 1u);
    ASSERT_EQ(tiler.size(), 1u);

    cframe_dec_invocation inv;
    cframe_decode_invocation(vertex[0], &inv);
    EXPECT_EQ(inv.word, 2u) << "three vertices";
    cframe_dec_draw vd, td;
    cframe_decode_draw(vertex[0] + 64, &vd);
    cframe_decode_draw(tiler[0] + 128, &td);
    EXPECT_FALSE(vd.unlisted);
    EXPECT_FALSE(td.unlisted);
    EXPECT_EQ(vd.shader, (uint64_t)(uintptr_t)stages.variants[LINK_SLOT_VERTEX].shader);
    EXPECT_NE(vd.attributes, 0u) << "the attribute table";
    ASSERT_NE(vd.attribute_buffers, 0u);
    cframe_dec_buffer attribute_buffer;
    cframe_decode_buffer(reinterpret_cast<const uint8_t *>((uintptr_t)vd.attribute_buffers), &attribute_buffer);
    gles_buffer_instance *vertices = ctx->buffers.slots[GLES_BUFFER_SLOT_ARRAY];
    ASSERT_NE(vertices, nullptr);
    EXPECT_EQ(attribute_buffer.address, gles_buffer_gpu_address(vertices)) << "reads the vertex buffer";
    EXPECT_EQ(attribute_buffer.stride, 16u);
    EXPECT_NE(vd.varying_buffers, 0u);
    EXPECT_EQ(td.varying_buffers, vd.varying_buffers);
    EXPECT_NE(td.varyings, 0u);
    EXPECT_NE(td.textures, 0u) << "the texture table";
    EXPECT_NE(td.samplers, 0u) << "the sampler table";
    EXPECT_NE(td.viewport, 0u);
    EXPECT_EQ(td.fragment, 1u);
    ASSERT_NE(td.shader, 0u) << "the renderer state";
    const uint8_t *renderer = reinterpret_cast<const uint8_t *>((uintptr_t)td.shader);
    EXPECT_EQ(renderer[GLES_RASTER_DEPTH] & 7u, (uint32_t)(GL_ALWAYS - GL_NEVER))
        << "a window without depth buffer: every depth test passes";
    cframe_dec_blend blend;
    cframe_decode_blend(renderer + 64, &blend);
    EXPECT_FALSE(blend.unlisted);
    cframe_dec_primitive p;
    cframe_decode_primitive(tiler[0], &p);
    EXPECT_EQ(p.draw_mode, 8u) << "triangles";
    EXPECT_EQ(p.index_count_m1, 2u);

    /* The vertex buffer and the texture are the frame's reads. */
    const gles_draw_request &request = ctx->draw_request;
    bool buffer_read = false;
    for (uint32_t i = 0; i < request.counts[GLES_RESOURCE_READ]; ++i)
        buffer_read |= request.reads[i].tracker == &vertices->tracker;
    EXPECT_TRUE(buffer_read);
    EXPECT_GE(request.counts[GLES_RESOURCE_READ], 2u) << "the vertex buffer and the texture";
    EXPECT_EQ(request.counts[GLES_RESOURCE_WRITE], 0u) << "attachments are the frame's own";

    /* The same draw again builds jobs only: every table is reused. */
    glDrawArrays(GL_TRIANGLES, 0, 3);
    ASSERT_EQ(take_error(), no_error);
    const std::vector<const uint8_t *> tiler2 = frame_jobs(TILER_JOB);
    ASSERT_EQ(tiler2.size(), 2u);
    cframe_dec_draw td2;
    cframe_decode_draw(tiler2[1] + 128, &td2);
    EXPECT_EQ(td2.textures, td.textures);
    EXPECT_EQ(td2.samplers, td.samplers);
    EXPECT_EQ(td2.shader, td.shader);
    EXPECT_EQ(td2.viewport, td.viewport);
    EXPECT_EQ(frame_jobs(VERTEX_JOB).size(), 2u);

    /* A CPU write after the draws leaves what they read alone: the
     * buffer moves to new storage. */
    const uint64_t read_address = gles_buffer_gpu_address(vertices);
    const float one[4] = { 1, 1, 1, 1 };
    glBufferSubData(GL_ARRAY_BUFFER, 0, sizeof(one), one);
    EXPECT_NE(gles_buffer_gpu_address(ctx->buffers.slots[GLES_BUFFER_SLOT_ARRAY]), read_address);

    /* The jobs reach the simulated device when the frame is flushed. The
     * stand-in vertex shader has no code the simulator runs: the first
     * vertex job faults the frame's chain, and glFinish reports the failed
     * execution (a context that cannot be lost) instead of success. */
    const uint64_t vertex_walked = jobs_walked(5), tiler_walked = jobs_walked(7);
    glFinish();
    EXPECT_EQ(take_error(), err(GLES_OUT_OF_MEMORY, GLES_MSG_EXECUTION_FAILED));
    EXPECT_EQ(jobs_walked(5), vertex_walked + 1);
    EXPECT_EQ(jobs_walked(7), tiler_walked);
    glDeleteSamplers(1, &sampler);
    glDeleteTextures(1, &texture);
    glDeleteBuffers(1, &vbo);
}

/* A program linked from GLSL ES sources draws with nothing filled in by
 * hand: the link gives its stage records, varying layout and flags, the
 * draw writes the viewport built-in, and the jobs decode back. */
TEST_F(draw_test, a_program_linked_from_sources_draws)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    bind_window(64, 32);
    static const char *const vertex_source = R"(#version 300 es
layout(location = 0) in vec4 a_position;
layout(location = 1) in vec2 a_coord;
uniform vec4 u_offset;
out vec2 v_coord;
void main()
{
    v_coord = a_coord;
    gl_Position = a_position + u_offset;
}
)";
    const GLuint program = linked_from_sources(vertex_source, coord_fragment_source);
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    const float offset[4] = { 0.25f, -0.25f, 0.0f, 0.0f };
    glUniform4fv(glGetUniformLocation(program, "u_offset"), 1, offset);
    link_program_instance *instance = current_instance();
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->stage_mask, (1u << LINK_SLOT_VERTEX) | (1u << LINK_SLOT_FRAGMENT));
    EXPECT_EQ(instance->flags & LINK_PROGRAM_RASTERISES, LINK_PROGRAM_RASTERISES);

    const float positions[3][4] = { { -0.5f, -0.5f, 0.0f, 1.0f }, { 0.5f, -0.5f, 0.5f, 1.0f }, { 0.0f, 0.5f, 0.0f, 2.0f } };
    const float coords[3][2] = { { 0, 0 }, { 1, 0 }, { 0.5f, 1 } };
    GLuint buffers[2] = {};
    glGenBuffers(2, buffers);
    glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
    glBufferData(GL_ARRAY_BUFFER, sizeof(positions), positions, GL_STATIC_DRAW);
    glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, buffers[1]);
    glBufferData(GL_ARRAY_BUFFER, sizeof(coords), coords, GL_STATIC_DRAW);
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(1);
    const uint64_t coord_address = gles_buffer_gpu_address(ctx->buffers.slots[GLES_BUFFER_SLOT_ARRAY]);
    ASSERT_EQ(take_error(), no_error);

    glDrawArrays(GL_TRIANGLES, 0, 3);
    ASSERT_EQ(take_error(), no_error);
    const std::vector<const uint8_t *> vertex = frame_jobs(VERTEX_JOB);
    const std::vector<const uint8_t *> tiler = frame_jobs(TILER_JOB);
    ASSERT_EQ(vertex.size(), 1u);
    ASSERT_EQ(tiler.size(), 1u);

    cframe_dec_draw vd, td;
    cframe_decode_draw(vertex[0] + 64, &vd);
    cframe_decode_draw(tiler[0] + 128, &td);
    EXPECT_FALSE(vd.unlisted);
    EXPECT_FALSE(td.unlisted);
    ASSERT_NE(vd.attribute_buffers, 0u);
    ASSERT_NE(vd.attributes, 0u);
    /* Attribute 1 reads the coordinate buffer with its stride and size. */
    cframe_dec_attribute attribute;
    cframe_decode_attribute(reinterpret_cast<const uint8_t *>((uintptr_t)(vd.attributes + 8)), &attribute);
    EXPECT_EQ(attribute.offset, 0u);
    cframe_dec_buffer buffer;
    cframe_decode_buffer(reinterpret_cast<const uint8_t *>((uintptr_t)(vd.attribute_buffers + 16 * attribute.buffer)),
                         &buffer);
    EXPECT_EQ(buffer.address, coord_address);
    EXPECT_EQ(buffer.stride, 8u);
    EXPECT_EQ(buffer.size, sizeof(coords));
    /* The vertex stage writes the position and one general buffer; the
     * varying it writes there is the one the fragment side reads. */
    const link_stage_record *vr = instance->stages[LINK_SLOT_VERTEX];
    const link_stage_record *fr = instance->stages[LINK_SLOT_FRAGMENT];
    ASSERT_EQ(vr->output_buffer_count, 2u);
    EXPECT_EQ(vr->output_buffers[0].kind, (uint32_t)LINK_STORAGE_GENERAL);
    EXPECT_EQ(vr->output_buffers[1].kind, (uint32_t)LINK_STORAGE_POSITION);
    ASSERT_EQ(vr->producer_varying_count, 2u);
    ASSERT_EQ(fr->consumer_varying_count, 1u);
    EXPECT_EQ(fr->consumer_varyings[0][0], vr->producer_varyings[0][0]);
    EXPECT_NE(vd.position, 0u);
    EXPECT_NE(vd.varying_buffers, 0u);
    EXPECT_EQ(td.varying_buffers, vd.varying_buffers);
    EXPECT_NE(vd.varyings, 0u);
    EXPECT_NE(td.varyings, 0u);
    EXPECT_EQ(instance->program->attribute_mask, 0x3u);
    glDeleteBuffers(2, buffers);
    glDeleteProgram(program);
}

/* The first GLSL ES triangle on the simulated GPU: the vertex job runs the
 * compiled vertex shader, whose window-space positions equal a CPU
 * transform for a few matrices, viewports and depth ranges, and the tiler
 * bins that triangle, whose rasterisation covers exactly the pixels the
 * CPU finds inside it; glReadPixels then shows the fragment shader's
 * colour on exactly those pixels and the clear colour everywhere else. */
TEST_F(draw_test, a_glsl_triangle_runs_its_vertex_shader_on_the_gpu)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 64, H = 32;
    bind_window(W, H);
    const GLuint program = linked_from_sources(R"(#version 300 es
layout(location = 0) in vec4 a_position;
uniform mat4 u_matrix;
void main()
{
    gl_Position = u_matrix * a_position;
}
)",
                                               green_fragment_source);
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    link_program_instance *const instance = current_instance();
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->program->attribute_mask, 1u);
    GLuint vbo = 0;
    glGenBuffers(1, &vbo);
    glClearColor(0.2f, 0.4f, 0.6f, 0.8f);
    const uint8_t clear_rgba[4] = { 51, 102, 153, 204 }, shaded_rgba[4] = { 0, 255, 0, 255 };

    const float identity[16] = { 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1 };
    /* Columns: a rotation by about 30 degrees, scaled by 0.8, moved by
     * (0.1, -0.2, 0.3), with w = 1.5 + 0.25 z. */
    const float turned[16] = { 0.69f, 0.4f, 0, 0, -0.4f, 0.69f, 0, 0, 0, 0, 0.5f, 0.25f, 0.1f, -0.2f, 0.3f, 1.5f };
    const struct {
        const char *name;
        const float *matrix;
        GLint vx, vy;
        GLsizei vw, vh;
        float near_z, far_z;
        float positions[3][4];
    } cases[] = {
        { "identity, whole window", identity, 0, 0, W, H, 0.0f, 1.0f,
          { { -0.9f, -0.8f, 0.2f, 1 }, { 0.3f, -0.7f, -0.4f, 1 }, { -0.55f, 0.6f, 0.5f, 1 } } },
        { "w other than 1", identity, 0, 0, W, H, 0.0f, 1.0f,
          { { -1.8f, -1.6f, 0.4f, 2 }, { 0.15f, -0.35f, -0.2f, 0.5f }, { -2.2f, 2.4f, 2.0f, 4 } } },
        { "turned, offset viewport, depth range", turned, 8, 4, 40, 24, 0.25f, 0.75f,
          { { -0.7f, -0.6f, 0.1f, 1 }, { 0.8f, -0.3f, -0.5f, 1 }, { -0.1f, 0.9f, 0.6f, 1 } } },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        glViewport(c.vx, c.vy, c.vw, c.vh);
        glDepthRangef(c.near_z, c.far_z);
        glUniformMatrix4fv(glGetUniformLocation(program, "u_matrix"), 1, GL_FALSE, c.matrix);
        glBindBuffer(GL_ARRAY_BUFFER, vbo);
        glBufferData(GL_ARRAY_BUFFER, sizeof(c.positions), c.positions, GL_STATIC_DRAW);
        glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
        glEnableVertexAttribArray(0);
        glClear(GL_COLOR_BUFFER_BIT);
        glDrawArrays(GL_TRIANGLES, 0, 3);
        ASSERT_EQ(take_error(), no_error);

        /* The CPU's window positions: x, y, depth and 1 / w. */
        float window[3][4];
        for (uint32_t v = 0; v < 3; ++v) {
            float clip[4];
            for (uint32_t r = 0; r < 4; ++r)
                clip[r] = c.matrix[r] * c.positions[v][0] + c.matrix[4 + r] * c.positions[v][1] +
                          c.matrix[8 + r] * c.positions[v][2] + c.matrix[12 + r] * c.positions[v][3];
            window[v][0] = (float)c.vx + (clip[0] / clip[3] + 1.0f) * (float)c.vw / 2;
            window[v][1] = (float)c.vy + (clip[1] / clip[3] + 1.0f) * (float)c.vh / 2;
            window[v][2] = (c.far_z - c.near_z) / 2 * clip[2] / clip[3] + (c.near_z + c.far_z) / 2;
            window[v][3] = 1.0f / clip[3];
        }

        const std::vector<const uint8_t *> vertex = frame_jobs(VERTEX_JOB), tiler = frame_jobs(TILER_JOB);
        ASSERT_EQ(vertex.size(), 1u);
        ASSERT_EQ(tiler.size(), 1u);
        cframe_dec_draw vd;
        cframe_decode_draw(vertex[0] + 64, &vd);
        ASSERT_NE(vd.position, 0u);
        uint64_t context = 0; /* the tiler context the tiler job bins into */
        memcpy(&context, tiler[0] + 72, sizeof(context));
        const zuno_sim_job_counts before = zuno_sim_get_job_counts(cctx->base.fd, 5);
        const uint64_t tiled = zuno_sim_get_job_counts(cctx->base.fd, 7).modelled;
        /* Held atoms: the vertex and tiler jobs run, and the binned list is
         * read before a fragment job takes it. */
        zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
        glFlush();
        EXPECT_TRUE(zuno_test_poll(
            [&] {
                for (uint32_t n = 0; n < 256; ++n)
                    zuno_sim_release_atom(cctx->base.fd, (uint8_t)n);
                return zuno_sim_get_job_counts(cctx->base.fd, 7).modelled > tiled;
            },
            5));
        zuno_sim_primitive binned[2] = {};
        EXPECT_EQ(zuno_sim_get_tiler_primitives(cctx->base.fd, context, binned, 2), 1u);
        zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
        zuno_sim_release_all(cctx->base.fd);
        glFinish();
        ASSERT_EQ(take_error(), no_error);
        char why[256] = {};
        zuno_sim_last_clause_message(why, sizeof(why));
        ASSERT_EQ(zuno_sim_get_job_counts(cctx->base.fd, 5).modelled, before.modelled + 1) << why;

        float written[3][4];
        ASSERT_EQ(zuno_sim_gpu_read(vd.position, written, sizeof(written)), 0);
        for (uint32_t v = 0; v < 3; ++v)
            for (uint32_t k = 0; k < 4; ++k)
                EXPECT_NEAR(written[v][k], window[v][k], 2e-5f * (1.0f + fabsf(window[v][k]))) << v << " " << k;

        /* The tiler binned one triangle of the vertex slots in order, at the
         * positions the vertex job wrote. */
        EXPECT_EQ(zuno_sim_get_job_counts(cctx->base.fd, 7).modelled, tiled + 1);
        EXPECT_EQ(binned[0].kind, 3u);
        for (uint32_t v = 0; v < 3; ++v) {
            EXPECT_EQ(binned[0].slot[v], v);
            EXPECT_EQ(memcmp(binned[0].position[v], written[v], sizeof(written[v])), 0) << v;
        }
        simp_raster_triangle t;
        ASSERT_TRUE(simp_raster_setup(binned[0], &t));
        std::vector<uint8_t> pixels(W * H * 4, 0xEE);
        glReadPixels(0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        ASSERT_EQ(take_error(), no_error);
        /* The CPU's coverage: pixel centres strictly inside the triangle of
         * the window positions rounded to 1/256 pixel, as exact products.
         * No case puts a centre on an edge, where the fill rule decides. */
        double x[3], y[3];
        for (uint32_t v = 0; v < 3; ++v) {
            x[v] = nearbyint(window[v][0] * 256.0) / 256.0;
            y[v] = nearbyint(window[v][1] * 256.0) / 256.0;
        }
        const double area = (x[1] - x[0]) * (y[2] - y[0]) - (x[2] - x[0]) * (y[1] - y[0]);
        uint32_t covered = 0;
        for (uint32_t py = 0; py < H; ++py)
            for (uint32_t px = 0; px < W; ++px) {
                const double cx = px + 0.5, cy = py + 0.5;
                bool inside = true;
                for (uint32_t e = 0; e < 3; ++e) {
                    const uint32_t a = e, b = (e + 1) % 3;
                    const double edge = ((x[b] - x[a]) * (cy - y[a]) - (y[b] - y[a]) * (cx - x[a])) * area;
                    ASSERT_NE(edge, 0.0) << "a centre on an edge: " << px << ", " << py;
                    inside = inside && edge > 0;
                }
                float depth = 0;
                const bool expected = inside && px >= (uint32_t)c.vx && py >= (uint32_t)c.vy &&
                                      px < (uint32_t)(c.vx + c.vw) && py < (uint32_t)(c.vy + c.vh);
                EXPECT_EQ(simp_raster_covers(t, px, py, &depth), expected) << px << ", " << py;
                EXPECT_EQ(memcmp(&pixels[(py * W + px) * 4], expected ? shaded_rgba : clear_rgba, 4), 0)
                    << "colour at " << px << ", " << py;
                covered += expected;
            }
        EXPECT_GT(covered, 20u);
    }

    /* The viewport built-in the vertex shader reads is an active uniform
     * holding the context's transform. */
    const link_resource_table *uniforms = link_summary_table(instance->program->summary, LINK_TABLE_UNIFORMS);
    const int32_t at = link_symbols_map_index(uniforms->symbols, uniforms->symbol_count, "gl_zuno_ViewportTransform");
    ASSERT_GE(at, 0);
    ASSERT_NE(uniforms->locations[at].stage_mask & (1u << LINK_SLOT_VERTEX), 0u);
    for (uint32_t i = 0; i < 4; ++i) {
        uint32_t value = 0, kind = 0, size = 0;
        ASSERT_EQ(link_program_instance_get_uniform(current_instance(), &uniforms->locations[at], i, &value, &kind,
                                                    &size),
                  1);
        float f;
        memcpy(&f, &value, sizeof(f));
        EXPECT_EQ(f, ctx->viewport.transform[i]) << i;
    }
    glDeleteBuffers(1, &vbo);
    glDeleteProgram(program);
}

/* A colour varying reaches glReadPixels interpolated perspective-correctly:
 * the triangle's vertices have different w, and every pixel inside it is
 * within 1 LSB of a CPU interpolation of the colours at its centre. */
TEST_F(draw_test, a_glsl_triangle_interpolates_its_colour_varying)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 64, H = 32;
    bind_window(W, H);
    /* The colour as a plain varying, and in GLSL ES 3.20 as the member of
     * an output block matched by an input block of the same name. */
    const struct {
        const char *vertex, *fragment;
    } programs[] = {
        { R"(#version 300 es
layout(location = 0) in vec4 a_position;
layout(location = 1) in vec4 a_color;
out vec4 v_color;
void main()
{
    v_color = a_color;
    gl_Position = a_position;
}
)",
          R"(#version 300 es
precision highp float;
in vec4 v_color;
out vec4 o_color;
void main()
{
    o_color = v_color;
}
)" },
        { R"(#version 320 es
layout(location = 0) in vec4 a_position;
layout(location = 1) in vec4 a_color;
out Varyings { vec4 color; } v;
void main()
{
    v.color = a_color;
    gl_Position = a_position;
}
)",
          R"(#version 320 es
precision highp float;
in Varyings { vec4 color; } v;
out vec4 o_color;
void main()
{
    o_color = v.color;
}
)" },
    };
    for (const auto &c : programs) {
        SCOPED_TRACE(c.vertex);
        const GLuint program = linked_from_sources(c.vertex, c.fragment);
        ASSERT_NE(program, 0u);
        glUseProgram(program);
        /* Clip positions (w 1, 2 and 0.5) and colours. */
        const float vertices[3][8] = {
            { -0.9f, -0.8f, 0.2f, 1.0f, 1.0f, 0.0f, 0.2f, 1.0f },
            { 0.6f, -1.4f, 0.0f, 2.0f, 0.0f, 1.0f, 0.4f, 0.5f },
            { -0.3f, 0.45f, 0.1f, 0.5f, 0.1f, 0.3f, 1.0f, 0.0f },
        };
        GLuint vbo = 0;
        glGenBuffers(1, &vbo);
        glBindBuffer(GL_ARRAY_BUFFER, vbo);
        glBufferData(GL_ARRAY_BUFFER, sizeof(vertices), vertices, GL_STATIC_DRAW);
        glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 32, nullptr);
        glVertexAttribPointer(1, 4, GL_FLOAT, GL_FALSE, 32, reinterpret_cast<const void *>(16));
        glEnableVertexAttribArray(0);
        glEnableVertexAttribArray(1);
        glClearColor(0.2f, 0.4f, 0.6f, 0.8f);
        glClear(GL_COLOR_BUFFER_BIT);
        glDrawArrays(GL_TRIANGLES, 0, 3);
        ASSERT_EQ(take_error(), no_error);
        /* No glFinish: the read waits for the frame it flushes. */
        std::vector<uint8_t> pixels;
        ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));
        const uint8_t clear_rgba[4] = { 51, 102, 153, 204 };
        double x[3], y[3], inverse_w[3];
        for (uint32_t v = 0; v < 3; ++v) {
            inverse_w[v] = 1.0 / vertices[v][3];
            x[v] = nearbyint((vertices[v][0] * inverse_w[v] + 1.0) * W / 2 * 256.0) / 256.0;
            y[v] = nearbyint((vertices[v][1] * inverse_w[v] + 1.0) * H / 2 * 256.0) / 256.0;
        }
        const double area = (x[1] - x[0]) * (y[2] - y[0]) - (x[2] - x[0]) * (y[1] - y[0]);
        uint32_t covered = 0;
        for (uint32_t py = 0; py < H; ++py)
            for (uint32_t px = 0; px < W; ++px) {
                SCOPED_TRACE(testing::Message() << "pixel " << px << ", " << py);
                const double cx = px + 0.5, cy = py + 0.5;
                double weight[3];
                bool inside = true;
                for (uint32_t e = 0; e < 3; ++e) {
                    const uint32_t a = (e + 1) % 3, b = (e + 2) % 3; /* the edge opposite vertex e */
                    const double edge = (x[b] - x[a]) * (cy - y[a]) - (y[b] - y[a]) * (cx - x[a]);
                    ASSERT_NE(edge, 0.0) << "a centre on an edge";
                    weight[e] = edge / area;
                    inside = inside && weight[e] > 0;
                }
                const uint8_t *got = &pixels[(py * W + px) * 4];
                if (!inside) {
                    EXPECT_EQ(memcmp(got, clear_rgba, 4), 0);
                    continue;
                }
                ++covered;
                double sum = 0;
                for (uint32_t v = 0; v < 3; ++v)
                    sum += weight[v] * inverse_w[v];
                for (uint32_t k = 0; k < 4; ++k) {
                    double value = 0;
                    for (uint32_t v = 0; v < 3; ++v)
                        value += weight[v] * inverse_w[v] * vertices[v][4 + k] / sum;
                    const int want = (int)lrint(std::min(1.0, std::max(0.0, value)) * 255.0);
                    EXPECT_LE(abs(int(got[k]) - want), 1) << "channel " << k;
                }
            }
        EXPECT_GT(covered, 100u);
        glDeleteBuffers(1, &vbo);
        glDeleteProgram(program);
    }
}

/* A three-component varying, in piglit's gl_VertexID test's shape: each
 * quarter of the window takes the colour its vertices pick from a
 * constant table by gl_VertexID. The fragment shader widens it into a
 * four-component output at medium precision, or writes it as a
 * three-component output at medium and at high precision (the window's
 * alpha is then undefined: only red, green and blue are compared). */
TEST_F(draw_test, a_vec3_varying_colours_each_quad)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 32, H = 32;
    bind_window(W, H);
    /* Once with the position at location 0, once unbound, as piglit's is:
     * gl_VertexID takes no generic location, so the linker still numbers
     * the position 0, the array the draws feed. */
    const std::string vertex_tail = R"(in vec4 a_position;
out vec3 c;
const vec3 colors[] = vec3[](vec3(1, 0, 0), vec3(1, 0, 0), vec3(1, 0, 0), vec3(1, 0, 0),
                             vec3(0, 1, 0), vec3(0, 1, 0), vec3(0, 1, 0), vec3(0, 1, 0),
                             vec3(0, 0, 1), vec3(0, 0, 1), vec3(0, 0, 1), vec3(0, 0, 1),
                             vec3(1, 1, 0), vec3(1, 1, 0), vec3(1, 1, 0), vec3(1, 1, 0),
                             vec3(1, 0, 1), vec3(1, 0, 1), vec3(1, 0, 1), vec3(1, 0, 1));
void main()
{
    c = colors[gl_VertexID];
    gl_Position = a_position;
}
)";
    const std::string vertex_shaders[] = { "#version 300 es\nlayout(location = 0) " + vertex_tail,
                                           "#version 300 es\n" + vertex_tail };
    const struct {
        const char *fragment;
        size_t compared; /* channels */
    } programs[] = {
        { "#version 300 es\nprecision mediump float;\nin vec3 c;\nout vec4 fragcolor;\n"
          "void main()\n{\n    fragcolor = vec4(c, 1);\n}\n",
          4 },
        { "#version 300 es\nprecision mediump float;\nin vec3 c;\nout vec3 fragcolor;\n"
          "void main()\n{\n    fragcolor = c.zyx.zyx;\n}\n",
          3 },
        { "#version 300 es\nprecision highp float;\nin vec3 c;\nout vec3 fragcolor;\n"
          "void main()\n{\n    fragcolor = c;\n}\n",
          3 },
    };
    /* Four fans, one per quarter, after four vertices no draw reads: the
     * draws' first vertices make gl_VertexID 4 to 19. */
    std::vector<float> vertices(8, 0.0f);
    for (int q = 0; q < 4; ++q) {
        const float x0 = (q % 2) - 1.0f, y0 = (q / 2) - 1.0f;
        const float corners[4][2] = { { x0, y0 }, { x0 + 1, y0 }, { x0 + 1, y0 + 1 }, { x0, y0 + 1 } };
        for (const auto &c : corners)
            vertices.insert(vertices.end(), { c[0], c[1] });
    }
    GLuint vbo = 0;
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, (GLsizeiptr)(vertices.size() * 4), vertices.data(), GL_STATIC_DRAW);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(0);
    const uint8_t expected[4][4] = { { 0, 255, 0, 255 }, { 0, 0, 255, 255 }, { 255, 255, 0, 255 }, { 255, 0, 255, 255 } };
    for (const std::string &vertex : vertex_shaders)
        for (const auto &p : programs) {
            SCOPED_TRACE(vertex + p.fragment);
            const GLuint program = linked_from_sources(vertex.c_str(), p.fragment);
            ASSERT_NE(program, 0u);
            EXPECT_EQ(glGetAttribLocation(program, "a_position"), 0);
            EXPECT_EQ(glGetAttribLocation(program, "gl_VertexID"), -1);
            glUseProgram(program);
            glClearColor(0.2f, 0.2f, 0.2f, 0.2f);
            glClear(GL_COLOR_BUFFER_BIT);
            for (int q = 0; q < 4; ++q)
                glDrawArrays(GL_TRIANGLE_FAN, 4 * q + 4, 4);
            ASSERT_EQ(take_error(), no_error);
            std::vector<uint8_t> pixels;
            ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));
            for (uint32_t y = 0; y < H; ++y)
                for (uint32_t x = 0; x < W; ++x) {
                    const int q = (x >= W / 2) + 2 * (y >= H / 2);
                    ASSERT_EQ(memcmp(&pixels[(y * W + x) * 4], expected[q], p.compared), 0)
                        << "pixel " << x << ", " << y << ": " << (unsigned)pixels[(y * W + x) * 4] << " "
                        << (unsigned)pixels[(y * W + x) * 4 + 1] << " " << (unsigned)pixels[(y * W + x) * 4 + 2];
                }
            glDeleteProgram(program);
        }
    /* A binding is honoured too: the position bound at 3 reads array 3. */
    glDisableVertexAttribArray(0);
    glVertexAttribPointer(3, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(3);
    const GLuint vs = compiled_shader(GL_VERTEX_SHADER, vertex_shaders[1].c_str());
    const GLuint fs = compiled_shader(GL_FRAGMENT_SHADER, programs[0].fragment);
    const GLuint bound = glCreateProgram();
    glBindAttribLocation(bound, 3, "a_position");
    glAttachShader(bound, vs);
    glAttachShader(bound, fs);
    glLinkProgram(bound);
    EXPECT_EQ(glGetAttribLocation(bound, "a_position"), 3);
    glUseProgram(bound);
    glClear(GL_COLOR_BUFFER_BIT);
    for (int q = 0; q < 4; ++q)
        glDrawArrays(GL_TRIANGLE_FAN, 4 * q + 4, 4);
    std::vector<uint8_t> pixels;
    ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));
    EXPECT_EQ(memcmp(&pixels[0], expected[0], 4), 0) << "the first quarter is drawn";
    EXPECT_EQ(take_error(), no_error);
    glDeleteProgram(bound);
    glDeleteShader(vs);
    glDeleteShader(fs);
    glDeleteBuffers(1, &vbo);
}

/* A GLSL ES 1.00 program of the simplest shape: an attribute of two
 * components read as a vec4, a fragment uniform colour and gl_FragColor,
 * drawn as a fan over the whole window three times in three colours. */
TEST_F(draw_test, an_es2_program_fills_the_window_with_its_uniform_colour)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 32, H = 32;
    bind_window(W, H);
    const GLuint program = linked_from_sources(R"(attribute vec4 vertex;
void main() {
    gl_Position = vertex;
}
)",
                                               R"(precision mediump float;
uniform vec4 u_color;
void main() {
    gl_FragColor = u_color;
}
)");
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    ASSERT_EQ(take_error(), no_error);
    const GLuint vbo = window_corners(program, "vertex");
    ASSERT_NE(vbo, 0u);
    const GLint colour = glGetUniformLocation(program, "u_color");
    const float colours[3][4] = { { 1, 0, 0, 1 }, { 0, 1, 0, 1 }, { 0, 0, 1, 1 } };
    for (const auto &c : colours) {
        glUniform4fv(colour, 1, c);
        glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
        ASSERT_EQ(take_error(), no_error);
        std::vector<uint8_t> pixels;
        ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));
        for (uint32_t p = 0; p < W * H; ++p)
            for (uint32_t k = 0; k < 4; ++k)
                ASSERT_EQ(pixels[p * 4 + k], c[k] * 255) << "pixel " << p << " channel " << k;
    }
    glDeleteBuffers(1, &vbo);
    glDeleteProgram(program);
}

/* A partial glBufferSubData of a buffer a recorded draw still reads:
 * that draw sees the old colour, a later one the new colour, and the
 * later one's positions (bytes the update left alone) come across into
 * the buffer's new memory. Left half red from before the update, right
 * half green from after it, every pixel read back. */
TEST_F(draw_test, draws_around_a_buffer_update_read_their_own_bytes)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 32, H = 16;
    bind_window(W, H);
    const GLuint program = linked_from_sources(R"(#version 300 es
layout(location = 0) in vec2 a_position;
layout(location = 1) in vec4 a_color;
out vec4 v_color;
void main()
{
    v_color = a_color;
    gl_Position = vec4(a_position, 0.0, 1.0);
}
)",
                                               R"(#version 300 es
precision highp float;
in vec4 v_color;
out vec4 o_color;
void main()
{
    o_color = v_color;
}
)");
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    /* Left-half fan, right-half fan, then one colour per vertex of a fan. */
    struct {
        float left[4][2], right[4][2], colours[4][4];
    } data = { { { -1, -1 }, { 0, -1 }, { 0, 1 }, { -1, 1 } },
               { { 0, -1 }, { 1, -1 }, { 1, 1 }, { 0, 1 } },
               {} };
    for (auto &c : data.colours)
        c[0] = c[3] = 1;
    GLuint vbo = 0;
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, sizeof(data), &data, GL_DYNAMIC_DRAW);
    glEnableVertexAttribArray(0);
    glEnableVertexAttribArray(1);
    glVertexAttribPointer(1, 4, GL_FLOAT, GL_FALSE, 0, (const void *)offsetof(decltype(data), colours));
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);

    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, (const void *)offsetof(decltype(data), left));
    glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
    const uint64_t read_address = gles_buffer_gpu_address(ctx->buffers.slots[GLES_BUFFER_SLOT_ARRAY]);
    float green[4][4] = {};
    for (auto &c : green)
        c[1] = c[3] = 1;
    glBufferSubData(GL_ARRAY_BUFFER, offsetof(decltype(data), colours), sizeof(green), green);
    EXPECT_NE(gles_buffer_gpu_address(ctx->buffers.slots[GLES_BUFFER_SLOT_ARRAY]), read_address)
        << "the recorded draw keeps the old memory";
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, (const void *)offsetof(decltype(data), right));
    glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
    ASSERT_EQ(take_error(), no_error);

    std::vector<uint8_t> pixels;
    ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            const uint8_t want[4] = { (uint8_t)(x < W / 2 ? 255 : 0), (uint8_t)(x < W / 2 ? 0 : 255), 0, 255 };
            ASSERT_EQ(memcmp(&pixels[(y * W + x) * 4], want, 4), 0)
                << "pixel (" << x << ", " << y << ") is " << (unsigned)pixels[(y * W + x) * 4] << ", "
                << (unsigned)pixels[(y * W + x) * 4 + 1] << ", " << (unsigned)pixels[(y * W + x) * 4 + 2];
        }
    glDeleteBuffers(1, &vbo);
    glDeleteProgram(program);
}

/* Fragment shaders count their fragments in atomic counters: every
 * pixel once, in the buffer bound to the counter's binding at the draw
 * (a later draw sees a new binding), the words beside the counters
 * untouched. A binding without a buffer draws without error, its counts
 * going nowhere. */
TEST_F(draw_test, fragment_shaders_count_in_atomic_counter_buffers)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 16, H = 8;
    bind_window(W, H);
    const GLuint program = linked_from_sources(R"(#version 310 es
in vec4 a_position;
void main()
{
    gl_Position = a_position;
}
)",
                                               R"(#version 310 es
precision highp float;
layout(binding = 1, offset = 8) uniform atomic_uint fragments;
layout(binding = 1, offset = 0) uniform atomic_uint down;
out vec4 o_color;
void main()
{
    uint before = atomicCounterIncrement(fragments);
    atomicCounterDecrement(down);
    o_color = before < 100000u ? vec4(0.0, 1.0, 0.0, 1.0) : vec4(1.0, 0.0, 0.0, 1.0);
}
)");
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    const GLuint vbo = window_corners(program, "a_position");
    ASSERT_NE(vbo, 0u);
    GLuint counters[2] = {};
    glGenBuffers(2, counters);
    const uint32_t initial[2][4] = { { 1000, 0xAAAA, 5, 0xBBBB }, { 2000, 0xCCCC, 70, 0xDDDD } };
    for (uint32_t k = 0; k < 2; ++k) {
        glBindBuffer(GL_ATOMIC_COUNTER_BUFFER, counters[k]);
        glBufferData(GL_ATOMIC_COUNTER_BUFFER, sizeof(initial[k]), initial[k], GL_DYNAMIC_COPY);
    }
    const uint8_t green[4] = { 0, 255, 0, 255 };
    /* Binding 1: the first buffer, then the second, then nothing. */
    const GLuint order[3] = { counters[0], counters[1], 0 };
    for (GLuint buffer : order) {
        glBindBufferBase(GL_ATOMIC_COUNTER_BUFFER, 1, buffer);
        glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
        ASSERT_EQ(take_error(), no_error);
        std::vector<uint8_t> pixels;
        ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));
        for (uint32_t p = 0; p < W * H; ++p)
            ASSERT_EQ(memcmp(&pixels[p * 4], green, 4), 0) << "pixel " << p;
    }
    EXPECT_EQ(glGetGraphicsResetStatus(), (GLenum)GL_NO_ERROR);
    for (uint32_t k = 0; k < 2; ++k) {
        const uint32_t want[4] = { initial[k][0] - W * H, initial[k][1], initial[k][2] + W * H, initial[k][3] };
        glBindBuffer(GL_ATOMIC_COUNTER_BUFFER, counters[k]);
        const uint32_t *words =
            static_cast<const uint32_t *>(glMapBufferRange(GL_ATOMIC_COUNTER_BUFFER, 0, 16, GL_MAP_READ_BIT));
        ASSERT_NE(words, nullptr);
        for (uint32_t w = 0; w < 4; ++w)
            EXPECT_EQ(words[w], want[w]) << "buffer " << k << " word " << w;
        glUnmapBuffer(GL_ATOMIC_COUNTER_BUFFER);
    }
    glDeleteBuffers(2, counters);
    glDeleteBuffers(1, &vbo);
    glDeleteProgram(program);
}

/* Matrix varyings written at highp and read at mediump reach the
 * fragment shader column by column. */
TEST_F(draw_test, matrix_varyings_reach_the_fragment_shader)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 16, H = 16;
    bind_window(W, H);
    const GLuint program = linked_from_sources(R"(#version 300 es
in vec4 vertex;
out mat3 v_m;
out mat2 v_n;
void main() {
    v_m = mat3(vec3(0.0, 1.0, 0.0), vec3(1.0, 0.0, 0.5), vec3(0.0, 0.0, 1.0));
    v_n = mat2(0.0, 0.0, 0.0, 1.0);
    gl_Position = vertex;
}
)",
                                               R"(#version 300 es
precision mediump float;
in mat3 v_m;
in mat2 v_n;
out vec4 o;
void main() {
    o = vec4(v_m[1] + v_m[0].x, v_n[1].y);
}
)");
    ASSERT_NE(program, 0u);
    const uint8_t want[4] = { 255, 0, 128, 255 };
    expect_window_filled(program, W, H, want);
    glDeleteProgram(program);
}

/* interpolateAtCentroid, interpolateAtSample and interpolateAtOffset of a
 * whole input and of an element of an input array, by a constant and by an
 * index chosen at run time, read that element: each input is a different
 * linear function of the window position (one sample a pixel: the
 * centroid and sample 0 are the centre; the offset (0.25, -0.375) moves
 * every value, and both of its lanes reach both lanes of a[1], so a lost,
 * swapped or mirrored offset, or a rotation other than the identity,
 * fails). A failed check sets a bit of red. */
TEST_F(draw_test, interpolation_functions_of_array_elements_read_that_element)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 16, H = 16;
    bind_window(W, H);
    const GLuint program = linked_from_sources(R"(#version 320 es
in vec4 vertex;
out vec2 a[2];
out vec4 v;
void main() {
    vec2 p = (vertex.xy + 1.0) * 8.0;
    a[0] = vec2(p.x, -p.x);
    a[1] = vec2(2.0 * p.y, p.x - p.y);
    v = vec4(p.x, p.y, p.x + 2.0 * p.y, 3.0 * p.x - p.y);
    gl_Position = vertex;
}
)",
                                               R"(#version 320 es
precision highp float;
in vec2 a[2];
in vec4 v;
out vec4 o;
bool off(vec2 got, vec2 want) { return any(greaterThan(abs(got - want), vec2(0.01))); }
vec2 element(int i, vec2 p) { return i == 0 ? vec2(p.x, -p.x) : vec2(2.0 * p.y, p.x - p.y); }
void main() {
    vec2 c = gl_FragCoord.xy;
    int i = int(c.x) & 1;
    int bad = 0;
    if (off(interpolateAtCentroid(a[0]), element(0, c)) || off(interpolateAtSample(a[1], 0), element(1, c)))
        bad |= 1;
    if (off(interpolateAtSample(a[i], 0), element(i, c)) || off(interpolateAtCentroid(a[i]), element(i, c)))
        bad |= 2;
    const vec2 d = vec2(0.25, -0.375);
    vec2 q = c + d;
    vec4 at = interpolateAtOffset(v, d);
    if (off(at.xy, q) || off(at.zw, vec2(q.x + 2.0 * q.y, 3.0 * q.x - q.y)))
        bad |= 4;
    if (off(interpolateAtOffset(a[1], d), element(1, q)) || off(interpolateAtOffset(a[i], d), element(i, q)))
        bad |= 8;
    o = vec4(float(bad * 16) / 255.0, 0.0, 0.5, 1.0);
}
)");
    ASSERT_NE(program, 0u);
    const uint8_t want[4] = { 0, 0, 128, 255 };
    expect_window_filled(program, W, H, want);
    glDeleteProgram(program);
}

/* Depth comparisons of the shadow samplers GL ES 3.2 adds to 2D ones, on
 * the GPU against the depths the host put: a cube map whose face f holds
 * (f + 0.5) / 8 (the reference is the fourth coordinate; each major axis
 * picks its face), a three-layer array whose layer L holds (L + 0.5) / 4
 * (the layer is the third coordinate, the reference the fourth), each
 * against a reference just below and just above its depth; and a 2D
 * texture filtered linearly whose column i holds (i + 0.5) / 4, so that
 * between columns 1 and 2 the reference 0.5 passes one and fails the other
 * and the result is the share of the column that passes (0.25, 0.5,
 * 0.75). Every compare is GL_LEQUAL (1 when the reference is at most the
 * texel). A failed check sets a bit of red. */
TEST_F(draw_test, cube_array_and_linearly_filtered_shadow_samplers_compare_their_depths)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 8, H = 8;
    bind_window(W, H);
    const std::string fragment = R"(
precision highp float;
uniform highp samplerCubeShadow u_cube;
uniform highp sampler2DArrayShadow u_layers;
uniform highp sampler2DShadow u_linear;
out vec4 o;
bool off(float got, float want) { return abs(got - want) > 0.02; }
void main() {
    const vec3 axes[6] = vec3[6](vec3(1.0, 0.3, -0.2), vec3(-1.0, 0.2, 0.4), vec3(0.1, 1.0, 0.3),
                                 vec3(-0.4, -1.0, 0.2), vec3(0.3, -0.1, 1.0), vec3(0.2, 0.4, -1.0));
    vec2 p = WHERE;
    int bad = 0;
    for (int f = 0; f < 6; ++f) {
        float depth = (float(f) + 0.5) / 8.0;
        vec3 d = axes[f] + vec3(p, p.x) * 0.1 * sign(axes[f]);
        if (off(texture(u_cube, vec4(d, depth - 0.01)), 1.0) || off(texture(u_cube, vec4(d, depth + 0.01)), 0.0))
            bad |= 1;
    }
    for (int l = 0; l < 3; ++l) {
        float depth = (float(l) + 0.5) / 4.0;
        if (off(texture(u_layers, vec4(p, float(l), depth - 0.01)), 1.0) ||
            off(texture(u_layers, vec4(p.yx, float(l), depth + 0.01)), 0.0))
            bad |= 2;
    }
    for (int k = 1; k < 4; ++k) {
        float share = float(k) * 0.25;
        if (off(texture(u_linear, vec3(0.375 + share * 0.25, p.y, 0.5)), share))
            bad |= 4;
    }
    if (off(texture(u_linear, vec3(0.4375, 0.5, 0.5)), 0.25) || off(texture(u_linear, vec3(0.5, 0.5, 0.2)), 1.0) ||
        off(texture(u_linear, vec3(0.5625, 0.5, 0.5), 2.0), 0.75))
        bad |= 8;
    o = vec4(float(bad * 16) / 255.0, 0.0, 0.5, 1.0);
}
)";
    GLuint textures[3] = {};
    glGenTextures(3, textures);
    const auto compare = [](GLenum target, GLenum filter) {
        glTexParameteri(target, GL_TEXTURE_MIN_FILTER, (GLint)filter);
        glTexParameteri(target, GL_TEXTURE_MAG_FILTER, (GLint)filter);
        glTexParameteri(target, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(target, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glTexParameteri(target, GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE);
        glTexParameteri(target, GL_TEXTURE_COMPARE_FUNC, GL_LEQUAL);
    };
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_CUBE_MAP, textures[0]);
    for (uint32_t f = 0; f < 6; ++f) {
        const float depth = (float(f) + 0.5f) / 8.0f, texels[4] = { depth, depth, depth, depth };
        glTexImage2D(GL_TEXTURE_CUBE_MAP_POSITIVE_X + f, 0, GL_DEPTH_COMPONENT32F, 2, 2, 0, GL_DEPTH_COMPONENT,
                     GL_FLOAT, texels);
    }
    compare(GL_TEXTURE_CUBE_MAP, GL_NEAREST);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D_ARRAY, textures[1]);
    std::vector<float> layers(4 * 4 * 3);
    for (size_t i = 0; i < layers.size(); ++i)
        layers[i] = (float(i / 16) + 0.5f) / 4.0f;
    glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_DEPTH_COMPONENT32F, 4, 4, 3, 0, GL_DEPTH_COMPONENT, GL_FLOAT,
                 layers.data());
    compare(GL_TEXTURE_2D_ARRAY, GL_NEAREST);
    glActiveTexture(GL_TEXTURE2);
    glBindTexture(GL_TEXTURE_2D, textures[2]);
    float columns[16];
    for (uint32_t i = 0; i < 16; ++i)
        columns[i] = (float(i % 4) + 0.5f) / 4.0f;
    glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT32F, 4, 4, 0, GL_DEPTH_COMPONENT, GL_FLOAT, columns);
    compare(GL_TEXTURE_2D, GL_LINEAR);
    /* Coordinates over the window (the reads run in the fragment quads),
     * and the same coordinates everywhere (the pilot reads them once). */
    for (const char *where : { "gl_FragCoord.xy / 8.0", "vec2(0.375, 0.625)" }) {
        SCOPED_TRACE(where);
        const GLuint program = linked_from_sources(R"(#version 320 es
in vec4 vertex;
void main() { gl_Position = vertex; }
)",
                                                   (std::string("#version 320 es\n#define WHERE ") + where + fragment).c_str());
        ASSERT_NE(program, 0u);
        glUseProgram(program);
        glUniform1i(glGetUniformLocation(program, "u_cube"), 0);
        glUniform1i(glGetUniformLocation(program, "u_layers"), 1);
        glUniform1i(glGetUniformLocation(program, "u_linear"), 2);
        ASSERT_EQ(take_error(), no_error);
        const uint8_t want[4] = { 0, 0, 128, 255 };
        expect_window_filled(program, W, H, want);
        glDeleteProgram(program);
    }
    glActiveTexture(GL_TEXTURE0);
    glDeleteTextures(3, textures);
}

/* packHalf2x16 and unpackHalf2x16 run on the GPU in both stages: the
 * vertex shader packs and unpacks one pair (its results reach the fragment
 * shader as flat varyings), the fragment shader another, each from uniforms
 * so that nothing folds them away. Every check compares with the exact word
 * or values GLSL ES defines (1.0 is 0x3C00, -2.0 0xC000, 0.5 0x3800, a
 * value between two halves rounds to the nearer) and a failed one sets its
 * bit of the red channel, so a green window means all of them held. */
TEST_F(draw_test, half_pack_and_unpack_give_their_exact_results_in_both_stages)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 8, H = 8;
    bind_window(W, H);
    const GLuint program = linked_from_sources(R"(#version 300 es
layout(location = 0) in vec4 a_position;
uniform vec2 u_vertex_pair;
uniform highp uint u_vertex_word;
flat out highp uint v_packed;
flat out highp vec2 v_unpacked;
void main()
{
    v_packed = packHalf2x16(u_vertex_pair);
    v_unpacked = unpackHalf2x16(u_vertex_word);
    gl_Position = a_position;
}
)",
                                               R"(#version 300 es
precision highp float;
uniform vec2 u_pair;
uniform highp uint u_word;
flat in highp uint v_packed;
flat in highp vec2 v_unpacked;
out vec4 o_color;
void main()
{
    int failed = 0;
    if (packHalf2x16(u_pair) != 0xC0003C00u) failed |= 1;
    if (unpackHalf2x16(u_word) != vec2(1.0, -2.0)) failed |= 2;
    if (v_packed != 0x38003C01u) failed |= 4;
    if (v_unpacked != vec2(0.5, -0.0)) failed |= 8;
    if (floatBitsToUint(v_unpacked.y) != 0x80000000u) failed |= 16;
    o_color = vec4(float(failed) / 255.0, failed == 0 ? 1.0 : 0.0, 0.0, 1.0);
}
)");
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    glUniform2f(glGetUniformLocation(program, "u_pair"), 1.0f, -2.0f);
    glUniform1ui(glGetUniformLocation(program, "u_word"), 0xC0003C00u);
    /* 1 + 2^-10 + 2^-12 lies nearer to 1 + 2^-10 (0x3C01) than to 1 + 2^-9. */
    glUniform2f(glGetUniformLocation(program, "u_vertex_pair"), 1.0f + 0x1p-10f + 0x1p-12f, 0.5f);
    glUniform1ui(glGetUniformLocation(program, "u_vertex_word"), 0x80003800u);
    ASSERT_EQ(take_error(), no_error);
    ASSERT_NO_FATAL_FAILURE(draw_window_expecting_green(W, H));
    glDeleteProgram(program);
}

/* Conversions of half-precision floats to mediump integers of both
 * signednesses, scalar and in vectors, run on the GPU in both stages:
 * each truncates toward zero as GLSL ES defines for values the integer
 * holds (the negative ones only for signed results). The vertex shader
 * converts a uniform and hands its integers on as flat varyings; the
 * fragment shader converts the same values, read from a flat varying as
 * halves and unpacked from a word, so that nothing folds them away. A
 * failed check sets its bit of the red channel, so a green window means
 * all held. */
TEST_F(draw_test, half_to_integer_conversions_truncate_in_both_stages)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 8, H = 8;
    bind_window(W, H);
    const GLuint program = linked_from_sources(R"(#version 300 es
precision mediump float;
precision mediump int;
layout(location = 0) in vec4 a_position;
uniform vec4 u_values;
flat out highp vec4 v_values;
flat out highp ivec4 v_signed;
flat out highp uvec4 v_unsigned;
void main()
{
    /* Scaled by the corner's w (1.0), so that the work is per vertex. */
    vec4 values = u_values * a_position.w;
    v_values = values;
    ivec3 i = ivec3(values.xyz);
    uvec2 u = uvec2(values.xz);
    v_signed = ivec4(i, int(values.w * -0.5));
    v_unsigned = uvec4(u, uint(values.w), uint(values.z));
    gl_Position = a_position;
}
)",
                                               R"(#version 300 es
precision mediump float;
precision mediump int;
flat in highp vec4 v_values;
flat in highp ivec4 v_signed;
flat in highp uvec4 v_unsigned;
out highp vec4 o_color;
void main()
{
    vec4 values = v_values; /* as halves */
    int failed = 0;
    if (v_signed != ivec4(2, -2, 1000, -32752)) failed |= 1;
    if (v_unsigned != uvec4(2u, 1000u, 65504u, 1000u)) failed |= 2;
    if (ivec3(values.xyz) != ivec3(2, -2, 1000)) failed |= 4;
    if (uvec2(values.xz) != uvec2(2u, 1000u) || uint(values.w) != 65504u) failed |= 8;
    highp ivec2 signed_pair = ivec2(values.yw * -0.5);
    highp uvec2 unsigned_pair = uvec2(values.zw);
    if (signed_pair != ivec2(1, -32752) || unsigned_pair != uvec2(1000u, 65504u)) failed |= 16;
    highp uint word = packHalf2x16(values.xy);
    if (uint(unpackHalf2x16(word).x) != 2u || int(unpackHalf2x16(word).y) != -2) failed |= 32;
    o_color = vec4(float(failed) / 255.0, failed == 0 ? 1.0 : 0.0, 0.0, 1.0);
}
)");
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    glUniform4f(glGetUniformLocation(program, "u_values"), 2.75f, -2.75f, 1000.5f, 65504.0f);
    ASSERT_EQ(take_error(), no_error);
    ASSERT_NO_FATAL_FAILURE(draw_window_expecting_green(W, H));
    glDeleteProgram(program);
}

/* normalize and pow in a vertex shader, of an attribute and of uniforms:
 * the colour of a window-filling fan (one normal at every corner) against
 * the same arithmetic on the CPU. A zero normal stays zero. */
TEST_F(draw_test, vertex_normalize_and_pow_give_the_host_results)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 8, H = 8;
    bind_window(W, H);
    const GLuint program = linked_from_sources(R"(#version 300 es
layout(location = 0) in vec4 a_position;
layout(location = 1) in vec3 a_normal;
uniform vec3 u_light;
uniform float u_shininess;
out vec4 v_color;
void main()
{
    vec3 n = normalize(a_normal);
    float d = max(dot(n, normalize(u_light)), 0.0);
    v_color = vec4(n * 0.5 + 0.5, pow(d, u_shininess));
    gl_Position = a_position;
}
)",
                                               R"(#version 300 es
precision highp float;
in vec4 v_color;
out vec4 o_color;
void main() { o_color = v_color; }
)");
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    const GLuint vbo = window_fan();
    struct normal_case {
        float normal[3], light[3], shininess;
    };
    const normal_case cases[] = {
        { { 1, 2, 2 }, { 0, 3, 4 }, 2.0f },
        { { -3, 0, 4 }, { -1, 0, 1 }, 7.5f },
        { { 0, 0, 0 }, { 0, 0, 1 }, 1.0f }, /* no direction: zero, and pow(0, 1) */
    };
    GLuint normals = 0;
    glGenBuffers(1, &normals);
    for (const normal_case &c : cases) {
        float corners[4][3];
        for (auto &corner : corners)
            memcpy(corner, c.normal, sizeof(corner));
        glBindBuffer(GL_ARRAY_BUFFER, normals);
        glBufferData(GL_ARRAY_BUFFER, sizeof(corners), corners, GL_STATIC_DRAW);
        glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
        glEnableVertexAttribArray(1);
        glUniform3fv(glGetUniformLocation(program, "u_light"), 1, c.light);
        glUniform1f(glGetUniformLocation(program, "u_shininess"), c.shininess);
        glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
        ASSERT_EQ(take_error(), no_error);
        std::vector<uint8_t> pixels;
        ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));
        const auto unit = [](const float *v, double out[3]) {
            const double l = sqrt(double(v[0]) * v[0] + double(v[1]) * v[1] + double(v[2]) * v[2]);
            for (int k = 0; k < 3; ++k)
                out[k] = l > 0 ? v[k] / l : 0.0;
        };
        double n[3], l[3];
        unit(c.normal, n);
        unit(c.light, l);
        const double d = std::max(0.0, n[0] * l[0] + n[1] * l[1] + n[2] * l[2]);
        const double want[4] = { n[0] * 0.5 + 0.5, n[1] * 0.5 + 0.5, n[2] * 0.5 + 0.5, pow(d, c.shininess) };
        for (uint32_t p = 0; p < W * H; ++p)
            for (uint32_t k = 0; k < 4; ++k)
                ASSERT_LE(abs(int(pixels[p * 4 + k]) - int(lrint(want[k] * 255.0))), 1)
                    << "pixel " << p << " channel " << k << ", normal " << c.normal[0] << " " << c.normal[1] << " "
                    << c.normal[2];
    }
    glDeleteBuffers(1, &normals);
    glDeleteBuffers(1, &vbo);
    glDeleteProgram(program);
}

/* mediump normalize of two, three and four lanes in either stage (the
 * vertex stage's result a mediump output of as many lanes), of a vector
 * that is the same at every corner: each pixel against the host's unit
 * vector (the error of halves is far below the colour's step). Squares of
 * halves above 2^8 would overflow in half precision; a zero vector stays
 * zero. */
TEST_F(draw_test, mediump_normalize_of_each_size_gives_the_host_unit_vector)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 8, H = 8;
    bind_window(W, H);
    struct normalize_case {
        uint32_t lanes;
        float vector[4];
    };
    const normalize_case cases[] = {
        { 2, { 0.0f, 1.875f, 0, 0 } },    { 2, { 300.0f, -400.0f, 0, 0 } }, { 2, { 0, 0, 0, 0 } },
        { 3, { 1.0f, 2.0f, -2.0f, 0 } },  { 3, { -0.25f, 0, 600.0f, 0 } },  { 3, { 0, 0, 0, 0 } },
        { 4, { 1.0f, -1.0f, 1.0f, 1.0f } }, { 4, { 0.5f, 300.0f, 0, -400.0f } }, { 4, { 0, 0, 0, 0 } },
    };
    static const char *const types[5] = { nullptr, nullptr, "vec2", "vec3", "vec4" };
    static const char *const lanes_of[5] = { nullptr, nullptr, ".xy", ".xyz", "" };
    static const char *const padding[5] = { nullptr, nullptr, ", 0.0, 0.0", ", 0.0", "" };
    const GLuint vbo = window_fan();
    GLuint vectors = 0;
    glGenBuffers(1, &vectors);
    for (const bool in_vertex : { false, true })
        for (const normalize_case &c : cases) {
            SCOPED_TRACE(testing::Message() << (in_vertex ? "vertex" : "fragment") << " stage, " << c.lanes
                                            << " lanes: " << c.vector[0] << " " << c.vector[1] << " "
                                            << c.vector[2] << " " << c.vector[3]);
            const std::string type = types[c.lanes], lanes = lanes_of[c.lanes], pad = padding[c.lanes];
            const std::string vertex =
                "#version 300 es\nlayout(location = 0) in vec4 a_position;\n"
                "layout(location = 1) in mediump vec4 a_vector;\nout mediump " +
                (in_vertex ? type + " v_n;\nvoid main()\n{\n    v_n = normalize(a_vector" + lanes + ");\n"
                           : "vec4 v_n;\nvoid main()\n{\n    v_n = a_vector;\n") +
                "    gl_Position = a_position;\n}\n";
            const std::string fragment =
                "#version 300 es\nprecision mediump float;\nin " + (in_vertex ? type : std::string("vec4")) +
                " v_n;\nout vec4 o_color;\nvoid main() { o_color = vec4(" +
                (in_vertex ? "v_n" : "normalize(v_n" + lanes + ")") + pad + ") * 0.5 + 0.5; }\n";
            const GLuint program = linked_from_sources(vertex.c_str(), fragment.c_str());
            ASSERT_NE(program, 0u);
            glUseProgram(program);
            float corners[4][4];
            for (auto &corner : corners)
                memcpy(corner, c.vector, sizeof(corner));
            glBindBuffer(GL_ARRAY_BUFFER, vectors);
            glBufferData(GL_ARRAY_BUFFER, sizeof(corners), corners, GL_STATIC_DRAW);
            glVertexAttribPointer(1, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
            glEnableVertexAttribArray(1);
            glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
            ASSERT_EQ(take_error(), no_error);
            std::vector<uint8_t> pixels;
            ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));
            double length = 0.0;
            for (uint32_t k = 0; k < c.lanes; ++k)
                length += double(c.vector[k]) * c.vector[k];
            length = sqrt(length);
            for (uint32_t p = 0; p < W * H; ++p)
                for (uint32_t k = 0; k < 4; ++k) {
                    const double n = k < c.lanes && length > 0 ? c.vector[k] / length : 0.0;
                    ASSERT_LE(abs(int(pixels[p * 4 + k]) - int(lrint((n * 0.5 + 0.5) * 255.0))), 1)
                        << "pixel " << p << " channel " << k;
                }
            glDeleteProgram(program);
        }
    glDeleteBuffers(1, &vectors);
    glDeleteBuffers(1, &vbo);
}

/* Reciprocals and square roots of halves are computed in single
 * precision lane by lane and rounded back: within one step of the host's
 * result at 8 bits (without that lowering the shader does not compile). */
TEST_F(draw_test, mediump_reciprocal_and_square_root_give_the_host_values)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 8, H = 8;
    bind_window(W, H);
    const GLuint vbo = window_fan();
    const GLuint program = linked_from_sources(R"(#version 300 es
layout(location = 0) in vec4 a_position;
layout(location = 1) in mediump vec4 a_value;
out mediump vec4 v_value;
void main()
{
    v_value = a_value;
    gl_Position = a_position;
}
)",
                                               R"(#version 300 es
precision mediump float;
in vec4 v_value;
out vec4 o_color;
void main()
{
    o_color = vec4(1.0 / v_value.x, 1.0 / v_value.yz, sqrt(v_value.w));
}
)");
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    const float rows[][4] = { { 1.0f, 2.0f, 4.0f, 0.25f }, { 1.25f, 3.0f, 8.0f, 0.5f }, { 5.0f, 1.5f, 1.125f, 0.0625f } };
    GLuint values = 0;
    glGenBuffers(1, &values);
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << row[0] << " " << row[1] << " " << row[2] << " " << row[3]);
        float corners[4][4];
        for (auto &corner : corners)
            memcpy(corner, row, sizeof(corner));
        glBindBuffer(GL_ARRAY_BUFFER, values);
        glBufferData(GL_ARRAY_BUFFER, sizeof(corners), corners, GL_STATIC_DRAW);
        glVertexAttribPointer(1, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
        glEnableVertexAttribArray(1);
        glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
        ASSERT_EQ(take_error(), no_error);
        std::vector<uint8_t> pixels;
        ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));
        const double expected[4] = { 1.0 / row[0], 1.0 / row[1], 1.0 / row[2], sqrt(double(row[3])) };
        for (uint32_t p = 0; p < W * H; ++p)
            for (uint32_t k = 0; k < 4; ++k)
                ASSERT_LE(abs(int(pixels[p * 4 + k]) - int(lrint(expected[k] * 255.0))), 1)
                    << "pixel " << p << " channel " << k;
    }
    glDeleteProgram(program);
    glDeleteBuffers(1, &values);
    glDeleteBuffers(1, &vbo);
}

/* The back end moves a stage's uniform-only work into a pilot shader,
 * which a pre-job runs into the push block its pilotee reads. Each draw's
 * pixels show both stages' pilot results: red and blue the vertex pilot's
 * unpackUnorm2x16 (times and plus two more fragment pilot results), green
 * the fragment pilot's float-to-int conversion, part of which the pilotee
 * reads from a copy the pilot stores too. A uniform changed between draws re-runs
 * the pilot; a draw with nothing changed runs the fragment pilot no more
 * (the vertex block, and its pilot, are rebuilt with every draw). */
TEST_F(draw_test, pilot_shaders_fill_their_pilotees_uniforms_before_the_draw)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 8, H = 8;
    constexpr uint32_t COMPUTE_JOB = 9; /* the pre-jobs' type */
    bind_window(W, H);
    const char *vertex = "#version 300 es\nlayout(location = 0) in vec4 a_position;\nuniform highp uint u_word;\n"
                         "out vec4 v_c;\nvoid main()\n{\n    gl_Position = a_position;\n"
                         "    highp vec2 a = unpackUnorm2x16(u_word);\n"
                         "    if (distance(a, vec2(0.5)) < 0.00001)\n        v_c = vec4(1.0, 0.0, 1.0, 0.0);\n"
                         "    else\n        v_c = vec4(a, 0.0, 1.0);\n}\n";
    /* With p and r the fragment pilot's results fill more than one slot:
     * the pilotee reads two of them from two slots in one tuple, which the
     * packer serves from a copy of both that the pilot stores too. */
    const char *fragment = "#version 300 es\nprecision highp float;\nuniform vec2 u_v;\nuniform vec2 u_p;\n"
                           "uniform vec2 u_q;\nin vec4 v_c;\nout vec4 o_color;\nvoid main()\n{\n"
                           "    ivec2 q = ivec2(u_v * 4.0);\n    vec2 p = floor(u_p * 4.0) * 0.25;\n"
                           "    vec2 r = fract(u_q * 3.0);\n"
                           "    o_color = vec4(v_c.x * p.x, float(q.y) * 0.25, v_c.y + r.y, 1.0);\n}\n";
    const GLuint program = linked_from_sources(vertex, fragment);
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    ASSERT_EQ(current_instance()->aux_bits, (uint32_t)(LINK_AUX_VERTEX | LINK_AUX_FRAGMENT));
    const GLuint vbo = window_fan();
    struct values {
        uint32_t word;
        float v, p, q;
        uint8_t rgb[3];
    };
    /* r: a.x (0.4, 1.0) times floor(4 p) / 4 (0.5, 0.75); b: a.y (0.2, 0)
     * plus fract(3 q) (0.75, 0.375). */
    const values a = { 0x33336666u, 0.75f, 0.6f, 0.25f, { 51, 191, 242 } },
                 b = { 0x0000FFFFu, 0.25f, 0.8f, 0.125f, { 191, 64, 96 } };
    const auto set = [&](const values &x) {
        glUniform1ui(glGetUniformLocation(program, "u_word"), x.word);
        glUniform2f(glGetUniformLocation(program, "u_v"), 0.0f, x.v);
        glUniform2f(glGetUniformLocation(program, "u_p"), x.p, 0.0f);
        glUniform2f(glGetUniformLocation(program, "u_q"), 0.0f, x.q);
    };
    /* Each frame: two draws, the second with the same or other uniforms
     * (then into the right half only); the pre-jobs the frame holds; the
     * values each half shows. */
    const struct {
        const values *first, *second;
        size_t pilots;
    } frames[] = {
        { &a, &a, 3 }, /* the fragment pilot once */
        { &a, &b, 4 },
        { &b, &b, 3 },
    };
    for (const auto &f : frames) {
        SCOPED_TRACE(f.pilots);
        set(*f.first);
        glClear(GL_COLOR_BUFFER_BIT);
        const uint64_t ran = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE).modelled;
        glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
        if (f.second != f.first) {
            set(*f.second);
            glEnable(GL_SCISSOR_TEST);
            glScissor(W / 2, 0, W / 2, H);
        }
        glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
        glDisable(GL_SCISSOR_TEST);
        ASSERT_EQ(take_error(), no_error);
        EXPECT_EQ(frame_jobs(COMPUTE_JOB).size(), f.pilots);
        std::vector<uint8_t> pixels;
        ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));
        const zuno_sim_job_counts c = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE);
        EXPECT_EQ(c.modelled - ran, f.pilots) << "every pilot ran";
        EXPECT_EQ(c.unmodelled, 0u);
        for (uint32_t p = 0; p < W * H; ++p) {
            const uint8_t *want = (p % W < W / 2 ? f.first : f.second)->rgb;
            ASSERT_EQ(memcmp(&pixels[p * 4], want, 3), 0)
                << "pixel " << p << ": " << (int)pixels[p * 4] << " " << (int)pixels[p * 4 + 1] << " "
                << (int)pixels[p * 4 + 2];
        }
    }
    glDeleteBuffers(1, &vbo);
    glDeleteProgram(program);
}

/* ---- Per-fragment operations ---- */

/* Two draws into a framebuffer object with a depth or stencil attachment,
 * differing only by state: the first covers the left half (or, as a back
 * face, the same half), the second the whole framebuffer. glReadPixels
 * shows which draw's colour survived in each half, and the attachment's
 * memory the depth and stencil values the fragment job wrote back. */
struct zs_draw {
    float z;                   /* window depth with the default depth range */
    bool back;                 /* wound clockwise */
    bool colour;               /* the colour mask is on */
    GLenum depth_func;         /* 0: depth test off */
    GLenum stencil_func;       /* 0: stencil test off */
    GLint ref;
    GLuint value_mask, write_mask;
    GLenum sfail, dpfail, dppass;
    GLenum back_func;          /* 0: as the front */
};
struct zs_case {
    const char *name;
    GLenum format;
    float depth_clear;
    GLint stencil_clear;
    zs_draw first, second;
    int left, right;           /* the draw whose colour each half shows: 0 none, 1, 2 */
    float left_depth, right_depth;
    int left_stencil, right_stencil; /* -1: not checked */
};

TEST_F(draw_test, depth_and_stencil_tests_decide_which_draw_a_pixel_keeps)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 32, H = 32;
    bind_window(W, H);
    const GLuint program = linked_from_sources(position_only_vertex_source("300 es").c_str(),
                                               R"(#version 300 es
precision mediump float;
uniform vec4 u_color;
out vec4 o_color;
void main()
{
    o_color = u_color;
}
)");
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    const GLint color = glGetUniformLocation(program, "u_color");
    const zs_draw off = { 0.5f, false, true, 0, 0, 0, 0xFF, 0xFF, GL_KEEP, GL_KEEP, GL_KEEP, 0 };
    auto with = [](zs_draw d, auto change) { change(d); return d; };
    const zs_draw mark = with(off, [](zs_draw &d) { d.stencil_func = GL_ALWAYS, d.ref = 1, d.dppass = GL_REPLACE; });
    const zs_draw depth_less = with(off, [](zs_draw &d) { d.depth_func = GL_LESS; });
    const zs_case cases[] = {
        { "replace, then equal", GL_DEPTH24_STENCIL8, 1.0f, 0, mark,
          with(off, [](zs_draw &d) { d.stencil_func = GL_EQUAL, d.ref = 1; }), 2, 0, 1.0f, 1.0f, 1, 0 },
        { "replace, then not equal", GL_DEPTH24_STENCIL8, 1.0f, 0, mark,
          with(off, [](zs_draw &d) { d.stencil_func = GL_NOTEQUAL, d.ref = 1; }), 1, 2, 1.0f, 1.0f, 1, 0 },
        { "increment wraps, then less against the masked value", GL_DEPTH24_STENCIL8, 1.0f, 0xFF,
          with(mark, [](zs_draw &d) { d.dppass = GL_INCR_WRAP; }),
          with(off, [](zs_draw &d) { d.stencil_func = GL_LESS, d.ref = 0x0E, d.value_mask = 0x0F; }), 1, 2, 1.0f,
          1.0f, 0x00, 0xFF },
        { "increment and decrement clamp", GL_DEPTH24_STENCIL8, 1.0f, 0xFF,
          with(mark, [](zs_draw &d) { d.dppass = GL_INCR; }),
          with(off, [](zs_draw &d) { d.stencil_func = GL_ALWAYS, d.dppass = GL_DECR; }), 2, 2, 1.0f, 1.0f, 0xFE,
          0xFE },
        { "the write mask keeps the other bits", GL_DEPTH24_STENCIL8, 1.0f, 0xA0,
          with(mark, [](zs_draw &d) { d.ref = 0x53, d.write_mask = 0x0F; }),
          with(off, [](zs_draw &d) { d.stencil_func = GL_EQUAL, d.ref = 0xA3; }), 2, 0, 1.0f, 1.0f, 0xA3, 0xA0 },
        { "a stencil fail inverts", GL_DEPTH24_STENCIL8, 1.0f, 0x0F, mark,
          with(off, [](zs_draw &d) { d.stencil_func = GL_NEVER, d.sfail = GL_INVERT; }), 1, 0, 1.0f, 1.0f, 0xFE,
          0xF0 },
        { "a depth fail replaces, a depth pass zeroes", GL_DEPTH24_STENCIL8, 1.0f, 0,
          with(depth_less, [](zs_draw &d) { d.z = 0.25f; }),
          with(depth_less, [](zs_draw &d) { d.z = 0.75f, d.stencil_func = GL_ALWAYS, d.ref = 7,
                                            d.dpfail = GL_REPLACE, d.dppass = GL_ZERO; }),
          1, 2, 0.25f, 0.75f, 7, 0 },
        { "back faces take the back function", GL_DEPTH24_STENCIL8, 1.0f, 0,
          with(mark, [](zs_draw &d) { d.back = true, d.stencil_func = GL_NEVER, d.back_func = GL_ALWAYS; }),
          with(off, [](zs_draw &d) { d.stencil_func = GL_EQUAL, d.ref = 1, d.back_func = GL_NEVER; }), 2, 0,
          1.0f, 1.0f, 1, 0 },
        { "a colour-masked draw still writes stencil", GL_DEPTH24_STENCIL8, 1.0f, 0,
          with(mark, [](zs_draw &d) { d.colour = false; }),
          with(off, [](zs_draw &d) { d.stencil_func = GL_EQUAL, d.ref = 1; }), 2, 0, 1.0f, 1.0f, 1, 0 },
        { "a stencil buffer of its own", GL_STENCIL_INDEX8, 1.0f, 0, mark,
          with(off, [](zs_draw &d) { d.stencil_func = GL_EQUAL, d.ref = 1; }), 2, 0, -1.0f, -1.0f, 1, 0 },
        { "depth 24: the second draw fails where the first is nearer", GL_DEPTH_COMPONENT24, 0.5f, 0,
          with(depth_less, [](zs_draw &d) { d.z = 0.25f; }), with(depth_less, [](zs_draw &d) { d.z = 0.375f; }),
          1, 2, 0.25f, 0.375f, -1, -1 },
        { "depth 16", GL_DEPTH_COMPONENT16, 0.5f, 0, with(depth_less, [](zs_draw &d) { d.z = 0.25f; }),
          with(depth_less, [](zs_draw &d) { d.z = 0.375f; }), 1, 2, 0.25f, 0.375f, -1, -1 },
        { "float depth, greater or equal", GL_DEPTH_COMPONENT32F, 0.0f, 0,
          with(off, [](zs_draw &d) { d.z = 0.625f, d.depth_func = GL_ALWAYS; }),
          with(off, [](zs_draw &d) { d.z = 0.625f, d.depth_func = GL_GEQUAL; }), 2, 2, 0.625f, 0.625f, -1, -1 },
        { "float depth with stencil of its own", GL_DEPTH32F_STENCIL8, 1.0f, 0,
          with(mark, [](zs_draw &d) { d.z = 0.25f, d.depth_func = GL_LESS; }),
          with(off, [](zs_draw &d) { d.z = 0.5f, d.depth_func = GL_LESS, d.stencil_func = GL_NOTEQUAL, d.ref = 1; }),
          1, 2, 0.25f, 0.5f, 1, 0 },
    };
    GLuint vbo = 0, fbo = 0, rbo[2] = {};
    glGenBuffers(1, &vbo);
    glGenFramebuffers(1, &fbo);
    glGenRenderbuffers(2, rbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glBindRenderbuffer(GL_RENDERBUFFER, rbo[0]);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, W, H);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rbo[0]);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(0);
    const float colours[3][4] = { { 0, 0, 0, 0 }, { 1, 0, 0, 1 }, { 0, 1, 0, 1 } };
    for (const zs_case &c : cases) {
        SCOPED_TRACE(c.name);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, 0);
        glBindRenderbuffer(GL_RENDERBUFFER, rbo[1]);
        glRenderbufferStorage(GL_RENDERBUFFER, c.format, W, H);
        const GLenum point = c.format == GL_DEPTH24_STENCIL8 || c.format == GL_DEPTH32F_STENCIL8
                                 ? GL_DEPTH_STENCIL_ATTACHMENT
                                 : c.format == GL_STENCIL_INDEX8 ? GL_STENCIL_ATTACHMENT : GL_DEPTH_ATTACHMENT;
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, point, GL_RENDERBUFFER, rbo[1]);
        ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        glDepthMask(GL_TRUE);
        glStencilMask(0xFF);
        glClearColor(0, 0, 0, 0);
        glClearDepthf(c.depth_clear);
        glClearStencil(c.stencil_clear);
        const uint64_t unmodelled = zuno_sim_get_job_counts(cctx->base.fd, 9).unmodelled;
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        for (uint32_t n = 0; n < 2; ++n) {
            const zs_draw &d = n ? c.second : c.first;
            /* Window depth z from clip z with w 1: z = (clip + 1) / 2. */
            const float x1 = n ? 1.0f : 0.0f, zc = 2.0f * d.z - 1.0f;
            float quad[6][4] = { { -1, -1, zc, 1 }, { x1, -1, zc, 1 }, { -1, 1, zc, 1 },
                                 { -1, 1, zc, 1 },  { x1, -1, zc, 1 }, { x1, 1, zc, 1 } };
            if (d.back)
                for (float(*t)[4] = quad; t < quad + 6; t += 3)
                    std::swap(t[1], t[2]);
            glBufferData(GL_ARRAY_BUFFER, sizeof(quad), quad, GL_STREAM_DRAW);
            glUniform4fv(color, 1, colours[n + 1]);
            glColorMask(d.colour, d.colour, d.colour, d.colour);
            if (d.depth_func) {
                glEnable(GL_DEPTH_TEST);
                glDepthFunc(d.depth_func);
            } else {
                glDisable(GL_DEPTH_TEST);
            }
            if (d.stencil_func) {
                glEnable(GL_STENCIL_TEST);
                glStencilFuncSeparate(GL_FRONT, d.stencil_func, d.ref, d.value_mask);
                glStencilFuncSeparate(GL_BACK, d.back_func ? d.back_func : d.stencil_func, d.ref, d.value_mask);
                glStencilOp(d.sfail, d.dpfail, d.dppass);
                glStencilMask(d.write_mask);
            } else {
                glDisable(GL_STENCIL_TEST);
            }
            glDrawArrays(GL_TRIANGLES, 0, 6);
        }
        ASSERT_EQ(take_error(), no_error);
        std::vector<uint8_t> pixels(W * H * 4, 0xEE);
        glReadPixels(0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        char why[256] = {};
        zuno_sim_last_clause_message(why, sizeof(why));
        ASSERT_EQ(take_error(), no_error) << why;
        ASSERT_EQ(zuno_sim_get_job_counts(cctx->base.fd, 9).unmodelled, unmodelled) << why;
        for (uint32_t py = 0; py < H; ++py)
            for (uint32_t px = 0; px < W; ++px) {
                const int who = px < W / 2 ? c.left : c.right;
                uint8_t want[4];
                for (uint32_t k = 0; k < 4; ++k)
                    want[k] = (uint8_t)(colours[who][k] * 255.0f);
                ASSERT_EQ(memcmp(&pixels[(py * W + px) * 4], want, 4), 0) << px << ", " << py;
            }
        /* What the fragment job wrote back: the attachment's memory, one
         * row of each half. */
        const gles_image_instance *slot = gles_renderbuffer_get_slot(ctx->renderbuffers.bound);
        for (uint32_t x : { 3u, W - 3 }) {
            const bool left = x < W / 2;
            const float want_depth = left ? c.left_depth : c.right_depth;
            const int want_stencil = left ? c.left_stencil : c.right_stencil;
            for (cobj_surface_template *t : { slot->fb.tmpl, slot->fb.stencil_template }) {
                if (!t)
                    continue;
                const uint32_t id = cobj_format_id(cobj_surface_template_get_format(t));
                cobj_surface_instance *instance = cobj_surface_template_get_instance(t);
                ASSERT_NE(instance, nullptr);
                uint64_t address = 0;
                ASSERT_EQ(cobj_surface_instance_get_plane_addresses(instance, &address, 1), 1u);
                const int64_t row = instance->planes[0].row_stride;
                cobj_surface_instance_release(instance);
                const uint32_t bytes = id == 93 ? 1 : 4;
                uint32_t v = 0;
                ASSERT_EQ(zuno_sim_gpu_read(address + (uint64_t)(row * 7) + x * bytes, &v, bytes), 0);
                if (id == 93) {
                    EXPECT_EQ((int)v, want_stencil) << "stencil at " << x;
                } else if (id == 77) {
                    EXPECT_NEAR((v & 0xFFFFFFu) / 16777215.0, want_depth, 1e-6) << "depth at " << x;
                    if (want_stencil >= 0) {
                        EXPECT_EQ((int)(v >> 24), want_stencil) << "stencil at " << x;
                    }
                } else {
                    ASSERT_EQ(id, 76u);
                    float z;
                    memcpy(&z, &v, sizeof(z));
                    EXPECT_EQ(z, want_depth) << "depth at " << x;
                }
            }
        }
    }
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_STENCIL_TEST);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo);
    glDeleteRenderbuffers(2, rbo);
    glDeleteBuffers(1, &vbo);
    glDeleteProgram(program);
}

/* A quad over the viewport as two triangles at attribute 0: its buffer. */
GLuint bind_viewport_quad()
{
    const float quad[6][4] = { { -1, -1, 0, 1 }, { 1, -1, 0, 1 }, { -1, 1, 0, 1 },
                               { -1, 1, 0, 1 },  { 1, -1, 0, 1 }, { 1, 1, 0, 1 } };
    GLuint vbo = 0;
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, sizeof(quad), quad, GL_STATIC_DRAW);
    glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(0);
    return vbo;
}

/* gl_SampleMask and sample coverage. Into a single-sampled framebuffer
 * they change nothing (the multisample fragment operations are skipped
 * without sample buffers): a mask of 0 or a coverage of 0 still draws.
 * Into a multisampled one they choose the samples written: mask 1 only
 * sample 0, a coverage of 0 none (the renderbuffer's samples read from
 * its memory). */
TEST_F(draw_test, sample_masks_apply_only_to_multisampled_framebuffers)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 16, H = 16;
    bind_window(W, H);
    const GLuint program = linked_from_sources(position_only_vertex_source("310 es").c_str(),
                                               R"(#version 310 es
#extension GL_OES_sample_variables : require
precision mediump float;
uniform highp int u_mask;
out vec4 o_color;
void main()
{
    gl_SampleMask[0] = u_mask;
    o_color = vec4(0.0, 1.0, 0.0, 1.0);
}
)");
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    const GLuint vbo = bind_viewport_quad();
    const struct {
        const char *name;
        GLsizei samples;
        GLint mask;
        bool coverage;  /* GL_SAMPLE_COVERAGE on with value 0 */
    } cases[] = {
        { "mask 0, one sample", 0, 0, false },
        { "mask 2, one sample", 0, 2, false },
        { "coverage 0, one sample", 0, -1, true },
        { "mask 1, four samples", 4, 1, false },
        { "coverage 0, four samples", 4, -1, true },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        GLuint fbo = 0, rbo = 0;
        glGenFramebuffers(1, &fbo);
        glGenRenderbuffers(1, &rbo);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glBindRenderbuffer(GL_RENDERBUFFER, rbo);
        glRenderbufferStorageMultisample(GL_RENDERBUFFER, c.samples, GL_RGBA8, W, H);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rbo);
        ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
        glUniform1i(glGetUniformLocation(program, "u_mask"), c.mask);
        if (c.coverage) {
            glEnable(GL_SAMPLE_COVERAGE);
            glSampleCoverage(0.0f, GL_FALSE);
        }
        glFinish(); /* earlier frames out of the counts */
        const zuno_sim_job_counts before = zuno_sim_get_job_counts(cctx->base.fd, 9);
        glClearColor(0.2f, 0.4f, 0.6f, 0.8f);
        glClear(GL_COLOR_BUFFER_BIT);
        glDrawArrays(GL_TRIANGLES, 0, 6);
        glDisable(GL_SAMPLE_COVERAGE);
        ASSERT_EQ(take_error(), no_error);
        if (c.samples == 0) {
            std::vector<uint8_t> pixels(W * H * 4, 0xEE);
            glReadPixels(0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
            char why[256] = {};
            zuno_sim_last_clause_message(why, sizeof(why));
            ASSERT_EQ(take_error(), no_error) << why;
            ASSERT_EQ(zuno_sim_get_job_counts(cctx->base.fd, 9).unmodelled, before.unmodelled) << why;
            const uint8_t green[4] = { 0, 255, 0, 255 };
            for (uint32_t i = 0; i < W * H; ++i)
                ASSERT_EQ(memcmp(&pixels[4 * i], green, 4), 0) << i;
        } else {
            /* Each sample keeps the clear colour unless both the shader's
             * mask and the coverage let the draw write it. */
            glFinish();
            ASSERT_EQ(take_error(), no_error);
            EXPECT_EQ(zuno_sim_get_job_counts(cctx->base.fd, 9).unmodelled, before.unmodelled);
            const std::vector<uint8_t> samples = gles_test_renderbuffer_samples(ctx, W, H, 4);
            ASSERT_EQ(samples.size(), (size_t)4 * W * H * 4);
            const uint8_t green[4] = { 0, 255, 0, 255 }, clear[4] = { 51, 102, 153, 204 };
            for (uint32_t s = 0; s < 4; ++s) {
                const bool drawn = !c.coverage && ((c.mask >> s) & 1);
                for (uint32_t i = 0; i < W * H; ++i)
                    ASSERT_EQ(memcmp(&samples[(s * W * H + i) * 4], drawn ? green : clear, 4), 0)
                        << "sample " << s << " pixel " << i;
            }
        }
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(1, &fbo);
        glDeleteRenderbuffers(1, &rbo);
    }
    glDeleteBuffers(1, &vbo);
    glDeleteProgram(program);
}

/* The cube-map tests' vertex stage: the viewport quad at attribute 0, and
 * the lookup (direction, layer) of attribute 1 passed on per vertex
 * (a uniform one would move the whole lookup into a pilot shader). */
constexpr char cube_lookup_vertex[] = R"(#version 320 es
layout(location = 0) in vec4 a_position;
layout(location = 1) in vec4 a_lookup;
flat out vec4 v;
void main()
{
    gl_Position = a_position;
    v = a_lookup;
}
)";

/* A cube-map texture sampled along directions: the face of the direction's
 * major axis, and on it the texel the face's own s and t axes pick.
 * Faces of 2 x 2 texels, each texel its own colour, nearest filtering:
 * the pixel shows exactly that texel. */
TEST_F(draw_test, a_cube_map_sample_picks_the_face_and_texel_of_its_direction)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 16, H = 16;
    bind_window(W, H);
    const GLuint program = linked_from_sources(cube_lookup_vertex, R"(#version 320 es
precision highp float;
uniform samplerCube u_cube;
flat in vec4 v;
out vec4 o_color;
void main()
{
    o_color = texture(u_cube, v.xyz);
}
)");
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_CUBE_MAP, texture);
    /* Texel (i, j) of face f: red 40 f + 10, green 60 i + 50 j + 5, blue 200, alpha 255. */
    for (uint32_t f = 0; f < 6; ++f) {
        uint8_t texels[2][2][4];
        for (uint32_t j = 0; j < 2; ++j)
            for (uint32_t i = 0; i < 2; ++i) {
                const uint8_t t[4] = { (uint8_t)(40 * f + 10), (uint8_t)(60 * i + 50 * j + 5), 200, 255 };
                memcpy(texels[j][i], t, 4);
            }
        glTexImage2D(GL_TEXTURE_CUBE_MAP_POSITIVE_X + f, 0, GL_RGBA8, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels);
    }
    glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    const GLuint vbo = bind_viewport_quad();
    GLuint directions = 0;
    glGenBuffers(1, &directions);
    /* GL's table: the major axis picks the face, and sc, tc and ma of it
     * give s = (sc / |ma| + 1) / 2, t = (tc / |ma| + 1) / 2; each direction
     * lands on a texel's centre. */
    struct cube_case { float d[3]; uint32_t face, i, j; };
    static const cube_case cases[] = {
        { { 1.0f, 0.5f, 0.5f }, 0, 0, 0 },    /* +x: sc = -z, tc = -y */
        { { 1.0f, -0.5f, -0.5f }, 0, 1, 1 },
        { { -1.0f, 0.5f, 0.5f }, 1, 1, 0 },   /* -x: sc = z, tc = -y */
        { { 1.0f, 2.0f, 1.0f }, 2, 1, 1 },    /* +y: sc = x, tc = z */
        { { 1.0f, -2.0f, 1.0f }, 3, 1, 0 },   /* -y: sc = x, tc = -z */
        { { 1.5f, 1.5f, 3.0f }, 4, 1, 0 },    /* +z: sc = x, tc = -y */
        { { 1.5f, -1.5f, -3.0f }, 5, 0, 1 },  /* -z: sc = -x, tc = -y */
    };
    for (const cube_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.d[0] << ", " << c.d[1] << ", " << c.d[2]);
        float d[6][3];
        for (auto &v : d)
            memcpy(v, c.d, sizeof(v));
        glBindBuffer(GL_ARRAY_BUFFER, directions);
        glBufferData(GL_ARRAY_BUFFER, sizeof(d), d, GL_STATIC_DRAW);
        glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
        glEnableVertexAttribArray(1);
        glClear(GL_COLOR_BUFFER_BIT);
        glDrawArrays(GL_TRIANGLES, 0, 6);
        std::vector<uint8_t> pixels(W * H * 4, 0xEE);
        glReadPixels(0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        char why[256] = {};
        zuno_sim_last_clause_message(why, sizeof(why));
        ASSERT_EQ(take_error(), no_error) << why;
        ASSERT_EQ(zuno_sim_get_job_counts(cctx->base.fd, 9).unmodelled, 0u) << why;
        const uint8_t want[4] = { (uint8_t)(40 * c.face + 10), (uint8_t)(60 * c.i + 50 * c.j + 5), 200, 255 };
        for (uint32_t p = 0; p < W * H; ++p)
            ASSERT_EQ(memcmp(&pixels[4 * p], want, 4), 0)
                << p << ": " << int(pixels[4 * p]) << " " << int(pixels[4 * p + 1]);
    }
    glDeleteBuffers(1, &vbo);
    glDeleteBuffers(1, &directions);
    glDeleteTextures(1, &texture);
    glDeleteProgram(program);
}

/* Integer cube maps and cube map arrays, signed and unsigned, sampled
 * along directions into an integer target: the pixel holds exactly the
 * texel of the direction's face (and the layer's), values past 16 bits
 * and below zero kept whole (the output is highp: a mediump integer may
 * be kept in 16 bits). */
TEST_F(draw_test, integer_cube_maps_and_cube_map_arrays_sample_their_texels)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t S = 8, L = 3;
    /* Texel (i, j) of face f of layer l. */
    auto texel = [](bool is_signed, uint32_t l, uint32_t f, uint32_t i, uint32_t j) {
        const uint32_t v = 0x10000u + 1000 * l + 100 * f + 10 * j + i;
        return is_signed ? (uint32_t)-(int32_t)v : v;
    };
    struct sample_case { bool is_signed, array; float d[3]; uint32_t layer, face, i, j; };
    static const sample_case cases[] = {
        { false, false, { 1.0f, 0.5f, 0.5f }, 0, 0, 0, 0 },     /* +x */
        { false, false, { 1.0f, 2.0f, 1.0f }, 0, 2, 1, 1 },     /* +y */
        { false, false, { 1.5f, -1.5f, -3.0f }, 0, 5, 0, 1 },  /* -z */
        { true, false, { -1.0f, 0.5f, 0.5f }, 0, 1, 1, 0 },    /* -x */
        { true, false, { 1.5f, 1.5f, 3.0f }, 0, 4, 1, 0 },     /* +z */
        { false, true, { 1.0f, -0.5f, -0.5f }, 0, 0, 1, 1 },   /* +x */
        { false, true, { 1.0f, -2.0f, 1.0f }, 2, 3, 1, 0 },    /* -y */
        { true, true, { 1.5f, 1.5f, 3.0f }, 1, 4, 1, 0 },      /* +z */
        { true, true, { 1.5f, -1.5f, -3.0f }, 2, 5, 0, 1 },    /* -z */
    };
    const GLuint vbo = bind_viewport_quad();
    GLuint lookups = 0, fbo = 0;
    glGenBuffers(1, &lookups);
    glGenFramebuffers(1, &fbo);
    for (const sample_case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.is_signed ? "signed " : "unsigned ") << (c.array ? "array " : "")
                                        << "layer " << c.layer << " face " << c.face);
        const char *prefix = c.is_signed ? "i" : "u";
        const std::string fragment = std::string("#version 320 es\nprecision highp float;\nuniform highp ") + prefix +
                                     (c.array ? "samplerCubeArray" : "samplerCube") + " t;\nflat in vec4 v;\nout highp " +
                                     prefix + "vec4 o;\nvoid main()\n{\n    o = texture(t, " +
                                     (c.array ? "v" : "v.xyz") + ");\n}\n";
        const GLuint program = linked_from_sources(cube_lookup_vertex, fragment.c_str());
        ASSERT_NE(program, 0u);
        glUseProgram(program);
        const GLenum format = c.is_signed ? GL_R32I : GL_R32UI, type = c.is_signed ? GL_INT : GL_UNSIGNED_INT;
        const GLenum target = c.array ? GL_TEXTURE_CUBE_MAP_ARRAY : GL_TEXTURE_CUBE_MAP;
        GLuint texture = 0, color = 0;
        glGenTextures(1, &texture);
        glBindTexture(target, texture);
        if (c.array)
            glTexStorage3D(target, 1, format, 2, 2, 6 * L);
        else
            glTexStorage2D(target, 1, format, 2, 2);
        for (uint32_t l = 0; l < (c.array ? L : 1); ++l)
            for (uint32_t f = 0; f < 6; ++f) {
                uint32_t texels[2][2];
                for (uint32_t j = 0; j < 2; ++j)
                    for (uint32_t i = 0; i < 2; ++i)
                        texels[j][i] = texel(c.is_signed, l, f, i, j);
                if (c.array)
                    glTexSubImage3D(target, 0, 0, 0, (GLint)(6 * l + f), 2, 2, 1, GL_RED_INTEGER, type, texels);
                else
                    glTexSubImage2D(GL_TEXTURE_CUBE_MAP_POSITIVE_X + f, 0, 0, 0, 2, 2, GL_RED_INTEGER, type, texels);
            }
        glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glGenTextures(1, &color);
        glBindTexture(GL_TEXTURE_2D, color);
        glTexStorage2D(GL_TEXTURE_2D, 1, format, S, S);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, color, 0);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(target, texture);
        glUniform1i(glGetUniformLocation(program, "t"), 0);
        float d[6][4];
        for (auto &v : d) {
            memcpy(v, c.d, sizeof(c.d));
            v[3] = (float)c.layer;
        }
        glBindBuffer(GL_ARRAY_BUFFER, lookups);
        glBufferData(GL_ARRAY_BUFFER, sizeof(d), d, GL_STATIC_DRAW);
        glVertexAttribPointer(1, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
        glEnableVertexAttribArray(1);
        glViewport(0, 0, S, S);
        glDrawArrays(GL_TRIANGLES, 0, 6);
        std::vector<uint32_t> pixels(S * S * 4, 0xdeadbeefu);
        glReadPixels(0, 0, S, S, GL_RGBA_INTEGER, type, pixels.data());
        char why[256] = {};
        zuno_sim_last_clause_message(why, sizeof(why));
        EXPECT_EQ(take_error(), no_error) << why;
        EXPECT_EQ(zuno_sim_get_job_counts(cctx->base.fd, 9).unmodelled, 0u) << why;
        const uint32_t want = texel(c.is_signed, c.layer, c.face, c.i, c.j);
        uint32_t p = 0;
        while (p < S * S && pixels[4 * p] == want)
            ++p;
        EXPECT_EQ(p, S * S) << "pixel " << p << " reads " << (p < S * S ? pixels[4 * p] : want) << ", not " << want;
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteTextures(1, &color);
        glDeleteTextures(1, &texture);
        glDeleteProgram(program);
    }
    glDeleteFramebuffers(1, &fbo);
    glDeleteBuffers(1, &vbo);
    glDeleteBuffers(1, &lookups);
}

/* Clears of part of the window are drawn: a scissored glClear takes its
 * rectangle, a scissored clear under a colour mask writes only the masked
 * channels, and glReadPixels gives every pixel as a CPU model says. */
TEST_F(draw_test, scissored_and_masked_clears_draw_their_rectangles)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 48, H = 40;
    bind_window(W, H);
    glClearColor(0.2f, 0.4f, 0.6f, 0.8f);
    glClear(GL_COLOR_BUFFER_BIT);
    glEnable(GL_SCISSOR_TEST);
    glScissor(5, 7, 20, 13);
    glClearColor(1.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glScissor(15, 2, 30, 30);
    glColorMask(GL_FALSE, GL_TRUE, GL_FALSE, GL_TRUE);
    glClearColor(0.0f, 1.0f, 1.0f, 0.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glScissor(0, 0, 0, 0); /* empty: nothing */
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glDisable(GL_SCISSOR_TEST);
    ASSERT_EQ(take_error(), no_error);
    std::vector<uint8_t> pixels(W * H * 4, 0xEE);
    glReadPixels(0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    ASSERT_EQ(take_error(), no_error);
    char why[256] = {};
    zuno_sim_last_clause_message(why, sizeof(why));
    ASSERT_EQ(zuno_sim_get_job_counts(cctx->base.fd, 9).unmodelled, 0u) << why;

    auto inside = [](uint32_t x, uint32_t y, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
        return x >= x0 && x < x0 + w && y >= y0 && y < y0 + h;
    };
    size_t wrong = 0;
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            uint8_t want[4] = { 51, 102, 153, 204 };
            if (inside(x, y, 5, 7, 20, 13)) {
                const uint8_t red[4] = { 255, 0, 0, 255 };
                memcpy(want, red, 4);
            }
            if (inside(x, y, 15, 2, 30, 30))
                want[1] = 255, want[3] = 0;
            const uint8_t *got = &pixels[(y * W + x) * 4];
            if (memcmp(got, want, 4) != 0 && wrong++ < 4)
                ADD_FAILURE() << "pixel " << x << ", " << y << ": " << int(got[0]) << " " << int(got[1]) << " "
                              << int(got[2]) << " " << int(got[3]);
        }
    EXPECT_EQ(wrong, 0u);
}

/* Fragment values that are not interpolated, read back with glReadPixels:
 * a flat int varying (the last vertex of the triangle provokes) picking
 * the colour, a flat mediump vec4 of that vertex, the fragment's window
 * position and screen derivatives. */
TEST_F(draw_test, a_glsl_triangle_reads_flat_varyings)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 64, H = 32;
    bind_window(W, H);
    const char *const vertex_source = R"(#version 300 es
layout(location = 0) in vec4 a_position;
flat out int v_pick;
flat out mediump vec4 v_colour;
void main()
{
    v_pick = int(a_position.z * 10.0);
    v_colour = vec4(a_position.z, a_position.z * 2.0, 1.0 - a_position.z, 1.0);
    gl_Position = vec4(a_position.xy, 0.0, 1.0);
}
)";
    const struct {
        const char *name;
        const char *fragment;
        void (*expected)(uint32_t px, uint32_t py, uint8_t out[4]);
        int tolerance;
    } cases[] = {
        { "flat int", R"(#version 300 es
precision mediump float;
flat in int v_pick;
out vec4 o_color;
void main()
{
    o_color = v_pick == 3 ? vec4(0.0, 1.0, 0.0, 1.0) : vec4(1.0, 0.0, float(v_pick) / 4.0, 1.0);
}
)",
          [](uint32_t, uint32_t, uint8_t *out) {
              const uint8_t green[4] = { 0, 255, 0, 255 };
              memcpy(out, green, 4);
          },
          0 },
        /* Halves of a flat varying: the last vertex's z of 0.35 in each
         * of them, rounded to a half. */
        { "flat mediump vec4", R"(#version 300 es
precision mediump float;
flat in vec4 v_colour;
out vec4 o_color;
void main() { o_color = v_colour; }
)",
          [](uint32_t, uint32_t, uint8_t *out) {
              const double z = 0.35;
              const double want[4] = { z, z * 2.0, 1.0 - z, 1.0 };
              for (int k = 0; k < 4; ++k)
                  out[k] = uint8_t(lrint(want[k] * 255.0));
          },
          1 },
        /* The window position of the pixel centre, depth 0.5 (z 0 in the
         * default depth range) and 1 / w = 1. */
        { "gl_FragCoord", R"(#version 300 es
precision highp float;
out vec4 o_color;
void main()
{
    o_color = vec4(gl_FragCoord.x / 64.0, gl_FragCoord.y / 32.0, gl_FragCoord.z, gl_FragCoord.w * 0.25);
}
)",
          [](uint32_t px, uint32_t py, uint8_t *out) {
              out[0] = uint8_t(lrint((px + 0.5) / 64.0 * 255.0));
              out[1] = uint8_t(lrint((py + 0.5) / 32.0 * 255.0));
              out[2] = 128;
              out[3] = 64;
          },
          1 },
        /* Derivatives across each 2 x 2 quad, helper lanes included at the
         * triangle's edges: of the window position, 1 along its own axis
         * and 0 across, and fwidth of a plane. */
        { "dFdx, dFdy and fwidth", R"(#version 300 es
precision highp float;
out vec4 o_color;
void main()
{
    vec2 p = gl_FragCoord.xy;
    o_color = vec4(dFdx(p.x) * 0.5 + dFdy(p.x), dFdy(p.y) * 0.25 + dFdx(p.y), fwidth(p.x * 0.25 + p.y * 0.125), 1.0);
}
)",
          [](uint32_t, uint32_t, uint8_t *out) {
              const uint8_t want[4] = { 128, 64, 96, 255 };
              memcpy(out, want, 4);
          },
          1 },
    };
    /* The picks 1, 2 and 3 in z: the last vertex's is 3. */
    const float vertices[3][4] = { { -0.9f, -0.8f, 0.15f, 1 }, { 0.7f, -0.6f, 0.25f, 1 }, { -0.2f, 0.85f, 0.35f, 1 } };
    GLuint vbo = 0;
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, sizeof(vertices), vertices, GL_STATIC_DRAW);
    glClearColor(0.2f, 0.4f, 0.6f, 0.8f);
    const uint8_t clear_rgba[4] = { 51, 102, 153, 204 };
    double x[3], y[3];
    for (uint32_t v = 0; v < 3; ++v) {
        x[v] = nearbyint((vertices[v][0] + 1.0) * W / 2 * 256.0) / 256.0;
        y[v] = nearbyint((vertices[v][1] + 1.0) * H / 2 * 256.0) / 256.0;
    }
    const double area = (x[1] - x[0]) * (y[2] - y[0]) - (x[2] - x[0]) * (y[1] - y[0]);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const GLuint program = linked_from_sources(vertex_source, c.fragment);
        ASSERT_NE(program, 0u);
        glUseProgram(program);
        glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
        glEnableVertexAttribArray(0);
        glClear(GL_COLOR_BUFFER_BIT);
        glDrawArrays(GL_TRIANGLES, 0, 3);
        std::vector<uint8_t> pixels;
        ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));
        uint32_t covered = 0;
        for (uint32_t py = 0; py < H; ++py)
            for (uint32_t px = 0; px < W; ++px) {
                SCOPED_TRACE(testing::Message() << "pixel " << px << ", " << py);
                const double cx = px + 0.5, cy = py + 0.5;
                bool inside = true;
                for (uint32_t e = 0; e < 3; ++e) {
                    const uint32_t a = e, b = (e + 1) % 3;
                    const double edge = ((x[b] - x[a]) * (cy - y[a]) - (y[b] - y[a]) * (cx - x[a])) * area;
                    ASSERT_NE(edge, 0.0) << "a centre on an edge";
                    inside = inside && edge > 0;
                }
                const uint8_t *got = &pixels[(py * W + px) * 4];
                uint8_t want[4];
                memcpy(want, clear_rgba, 4);
                if (inside) {
                    c.expected(px, py, want);
                    ++covered;
                }
                for (uint32_t k = 0; k < 4; ++k)
                    ASSERT_LE(abs(int(got[k]) - int(want[k])), inside ? c.tolerance : 0) << "channel " << k;
            }
        EXPECT_GT(covered, 100u);
        glDeleteProgram(program);
    }
    glDeleteBuffers(1, &vbo);
}

/* Screen derivatives through a draw, read back per pixel: of the window
 * position (exact: 1 along its own axis, 0 across, and the form that
 * discards where dFdx of x is not 1), and of a varying linear in the
 * window position (3 in x, 2 in y). GL's window coordinates grow upwards
 * whatever way the surface lies in memory, so a framebuffer object and a
 * window at each rotation, upright or inverted, give the same values. */
TEST_F(draw_test, screen_derivatives_of_the_position_and_a_varying)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 32, H = 32; /* square: every rotation keeps the size */
    bind_window(W, H);
    const char *const vertex_source = R"(#version 300 es
layout(location = 0) in vec4 a_position;
out highp float v_plane;
void main()
{
    v_plane = (a_position.x + 1.0) * 16.0 * 3.0 + (a_position.y + 1.0) * 16.0 * 2.0;
    gl_Position = vec4(a_position.xy, 0.0, 1.0);
}
)";
    const struct {
        const char *name;
        const char *body;
        uint8_t want[4];
        int tolerance;
    } cases[] = {
        { "the position's derivatives are exact",
          "vec2 p = gl_FragCoord.xy;\n"
          "o = vec4(float(dFdx(p.x) == 1.0), float(dFdy(p.y) == 1.0),\n"
          "         float(dFdx(p.y) == 0.0 && dFdy(p.x) == 0.0), float(fwidth(p) == vec2(1.0)));\n",
          { 255, 255, 255, 255 }, 0 },
        { "a fragment discarded where dFdx(x) is not 1",
          "if (dFdx(gl_FragCoord.x) != 1.0) discard;\no = vec4(0.0, 1.0, 0.0, 1.0);\n",
          { 0, 255, 0, 255 }, 0 },
        /* d / 16 + 0.5: dFdx 3, dFdy 2, fwidth 5, and the sign of dFdy. */
        { "a linear varying",
          "o = vec4(dFdx(v_plane), dFdy(v_plane), fwidth(v_plane), -dFdy(v_plane)) / 16.0 + 0.5;\n",
          { 175, 159, 207, 96 }, 1 },
    };
    const float quad[4][2] = { { -1, -1 }, { 1, -1 }, { 1, 1 }, { -1, 1 } };
    GLuint vbo = 0, fbo = 0, rbo = 0;
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, sizeof(quad), quad, GL_STATIC_DRAW);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(0);
    glGenFramebuffers(1, &fbo);
    glGenRenderbuffers(1, &rbo);
    glBindRenderbuffer(GL_RENDERBUFFER, rbo);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, W, H);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rbo);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
    glClearColor(0.2f, 0.4f, 0.6f, 0.8f);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fragment = std::string("#version 300 es\nprecision highp float;\n"
                                                 "in float v_plane;\nout vec4 o;\nvoid main()\n{\n") +
                                     c.body + "}\n";
        const GLuint program = linked_from_sources(vertex_source, fragment.c_str());
        ASSERT_NE(program, 0u);
        glUseProgram(program);
        /* Targets 0 to 7: the window at rotation target % 4, inverted from
         * 4 on; 8: the framebuffer object. */
        for (uint32_t target = 0; target <= 8; ++target) {
            SCOPED_TRACE(testing::Message() << (target == 8 ? "framebuffer object" : "window") << ", rotation "
                                            << target % 4 << (target / 4 == 1 ? ", inverted" : ""));
            if (target == 8) {
                glBindFramebuffer(GL_FRAMEBUFFER, fbo);
            } else {
                glBindFramebuffer(GL_FRAMEBUFFER, 0);
                for (const uint32_t which : { 0u, 1u })
                    ASSERT_EQ(gles_egl_set_default_framebuffer_rotation(ctx, which, int32_t(90 * (target % 4)),
                                                                        int(target / 4)),
                              0);
            }
            glClear(GL_COLOR_BUFFER_BIT);
            glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
            std::vector<uint8_t> pixels;
            ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));
            for (uint32_t p = 0; p < W * H; ++p)
                for (uint32_t k = 0; k < 4; ++k)
                    ASSERT_LE(abs(int(pixels[p * 4 + k]) - int(c.want[k])), c.tolerance)
                        << "pixel " << p % W << ", " << p / W << " channel " << k;
        }
        glDeleteProgram(program);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteRenderbuffers(1, &rbo);
    glDeleteFramebuffers(1, &fbo);
    glDeleteBuffers(1, &vbo);
}

/* gl_PrimitiveID counts the draw's triangles: two triangles side by side,
 * each pixel coloured by the number of the one that covers it. */
TEST_F(draw_test, a_glsl_draw_numbers_its_primitives)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 64, H = 32;
    bind_window(W, H);
    const GLuint program = linked_from_sources(R"(#version 310 es
layout(location = 0) in vec4 a_position;
void main()
{
    gl_Position = a_position;
}
)",
                                               R"(#version 310 es
#extension GL_OES_geometry_shader : require
precision mediump float;
out vec4 o_color;
void main()
{
    o_color = gl_PrimitiveID == 1 ? vec4(1.0, 0.0, 0.0, 1.0) : vec4(0.0, 1.0, float(gl_PrimitiveID), 1.0);
}
)");
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    const float vertices[6][2] = { { -0.9f, -0.9f }, { -0.1f, -0.9f }, { -0.9f, 0.9f },
                                   { 0.1f, -0.9f },  { 0.9f, -0.9f },  { 0.1f, 0.9f } };
    GLuint vbo = 0;
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, sizeof(vertices), vertices, GL_STATIC_DRAW);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(0);
    glClearColor(0.2f, 0.4f, 0.6f, 0.8f);
    glClear(GL_COLOR_BUFFER_BIT);
    glDrawArrays(GL_TRIANGLES, 0, 6);
    std::vector<uint8_t> pixels(W * H * 4, 0xEE);
    glReadPixels(0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    ASSERT_EQ(take_error(), no_error);
    char why[256] = {};
    zuno_sim_last_clause_message(why, sizeof(why));
    ASSERT_EQ(zuno_sim_get_job_counts(cctx->base.fd, 9).unmodelled, 0u) << why;
    const uint8_t clear_rgba[4] = { 51, 102, 153, 204 }, first[4] = { 0, 255, 0, 255 }, second[4] = { 255, 0, 0, 255 };
    uint32_t drawn[2] = { 0, 0 };
    for (uint32_t py = 0; py < H; ++py)
        for (uint32_t px = 0; px < W; ++px) {
            SCOPED_TRACE(testing::Message() << "pixel " << px << ", " << py);
            const uint8_t *got = &pixels[(py * W + px) * 4];
            if (!memcmp(got, clear_rgba, 4))
                continue;
            const uint32_t half = px < W / 2 ? 0 : 1;
            ASSERT_EQ(memcmp(got, half ? second : first, 4), 0)
                << int(got[0]) << " " << int(got[1]) << " " << int(got[2]) << " " << int(got[3]);
            ++drawn[half];
        }
    EXPECT_GT(drawn[0], 100u);
    EXPECT_GT(drawn[1], 100u);
    glDeleteBuffers(1, &vbo);
    glDeleteProgram(program);
}

/* A geometry shader that makes two triangles of every point: each point
 * becomes an axis-aligned rectangle about its position (its half size
 * scaled by w, so the same in window pixels) in the point's colour, which
 * reaches the fragment shader through the geometry stage; a second
 * instance moves every point right by a quarter of the window, and an
 * indexed draw takes the points its indices name (the base vertex
 * added). The
 * rectangles' edges lie on pixel boundaries, so every pixel centre is
 * inside one rectangle or outside all; a CPU model gives each pixel's
 * colour. */
TEST_F(draw_test, a_geometry_shader_draws_two_triangles_per_point)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 64, H = 32;
    bind_window(W, H);
    const char *const sources[3] = { R"(#version 320 es
layout(location = 0) in vec4 a_position;
layout(location = 1) in vec4 a_color;
out vec4 v_color;
void main()
{
    v_color = a_color;
    gl_Position = a_position + vec4(0.5 * float(gl_InstanceID) * a_position.w, 0.0, 0.0, 0.0);
}
)",
                                     R"(#version 320 es
layout(points) in;
layout(triangle_strip, max_vertices = 6) out;
in vec4 v_color[];
out vec4 g_color;
void main()
{
    vec4 p = gl_in[0].gl_Position;
    vec2 d = vec2(0.25 * p.w);
    gl_Position = p + vec4(-d.x, -d.y, 0.0, 0.0); g_color = v_color[0]; EmitVertex();
    gl_Position = p + vec4(d.x, -d.y, 0.0, 0.0); g_color = v_color[0]; EmitVertex();
    gl_Position = p + vec4(-d.x, d.y, 0.0, 0.0); g_color = v_color[0]; EmitVertex();
    EndPrimitive();
    gl_Position = p + vec4(d.x, -d.y, 0.0, 0.0); g_color = v_color[0]; EmitVertex();
    gl_Position = p + vec4(d.x, d.y, 0.0, 0.0); g_color = v_color[0]; EmitVertex();
    gl_Position = p + vec4(-d.x, d.y, 0.0, 0.0); g_color = v_color[0]; EmitVertex();
    EndPrimitive();
}
)",
                                     R"(#version 320 es
precision highp float;
in vec4 g_color;
out vec4 o_color;
void main()
{
    o_color = g_color;
}
)" };
    const GLuint program = linked_with_geometry(sources[0], sources[1], sources[2]);
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    /* Clip positions (window centres at pixel corners) and colours. */
    const float points[3][8] = {
        { -0.5f, -0.375f, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f, 1.0f },
        { 0.5f, 0.75f, 0.25f, 2.0f, 0.0f, 1.0f, 0.0f, 1.0f },
        { 0.75f, -0.375f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f, 1.0f },
    };
    GLuint vbo = 0;
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, sizeof(points), points, GL_STATIC_DRAW);
    glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 32, nullptr);
    glVertexAttribPointer(1, 4, GL_FLOAT, GL_FALSE, 32, reinterpret_cast<const void *>(16));
    glEnableVertexAttribArray(0);
    glEnableVertexAttribArray(1);
    struct geometry_draw {
        uint32_t instances;
        std::vector<uint16_t> indices; /* empty: glDrawArrays* of all three */
        int32_t base_vertex;
    };
    const geometry_draw draws[] = {
        { 1, {}, 0 },
        { 2, {}, 0 },
        { 1, { 1, 0 }, 1 },
        { 2, { 0, 2 }, 0 },
    };
    GLuint ebo = 0;
    glGenBuffers(1, &ebo);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, ebo);
    for (const geometry_draw &d : draws) {
        SCOPED_TRACE(testing::Message() << d.instances << " instances, " << d.indices.size() << " indices");
        const uint32_t instances = d.instances;
        std::vector<uint32_t> drawn;
        for (uint32_t i = 0; i < (d.indices.empty() ? 3u : d.indices.size()); ++i)
            drawn.push_back(d.indices.empty() ? i : d.indices[i] + uint32_t(d.base_vertex));
        glClearColor(0.2f, 0.4f, 0.6f, 0.8f);
        glClear(GL_COLOR_BUFFER_BIT);
        if (d.indices.empty()) {
            glDrawArraysInstanced(GL_POINTS, 0, 3, (GLsizei)instances);
        } else {
            glBufferData(GL_ELEMENT_ARRAY_BUFFER, 2 * d.indices.size(), d.indices.data(), GL_STATIC_DRAW);
            glDrawElementsInstancedBaseVertex(GL_POINTS, (GLsizei)d.indices.size(), GL_UNSIGNED_SHORT, nullptr,
                                              (GLsizei)instances, d.base_vertex);
        }
        ASSERT_EQ(take_error(), no_error);
        std::vector<uint8_t> pixels;
        ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));
        char why[256] = {};
        zuno_sim_last_clause_message(why, sizeof(why));
        ASSERT_EQ(zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE).unmodelled, 0u) << why;
        ASSERT_EQ(zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_TILER).unmodelled, 0u) << why;
        const uint8_t clear_rgba[4] = { 51, 102, 153, 204 };
        uint32_t covered = 0, expected = 0;
        for (uint32_t py = 0; py < H; ++py)
            for (uint32_t px = 0; px < W; ++px) {
                SCOPED_TRACE(testing::Message() << "pixel " << px << ", " << py);
                const uint8_t *want = clear_rgba;
                uint8_t colour[4];
                for (uint32_t n = 0; n < instances; ++n)
                    for (const uint32_t k : drawn) {
                        const float cx = (points[k][0] / points[k][3] + 0.5f * float(n) + 1.0f) * W / 2;
                        const float cy = (points[k][1] / points[k][3] + 1.0f) * H / 2;
                        const float hx = 0.25f * W / 2, hy = 0.25f * H / 2;
                        if (px + 0.5f > cx - hx && px + 0.5f < cx + hx && py + 0.5f > cy - hy && py + 0.5f < cy + hy) {
                            for (uint32_t c = 0; c < 4; ++c)
                                colour[c] = uint8_t(points[k][4 + c] * 255.0f);
                            want = colour;
                        }
                    }
                covered += want != clear_rgba;
                const uint8_t *got = &pixels[(py * W + px) * 4];
                ASSERT_EQ(memcmp(got, want, 4), 0)
                    << int(got[0]) << " " << int(got[1]) << " " << int(got[2]) << " " << int(got[3]);
            }
        for (uint32_t n = 0; n < instances; ++n)
            for (const uint32_t k : drawn)
                expected += (points[k][0] / points[k][3] + 0.5f * float(n)) <= 0.75f ? 16u * 8u : 0u; /* inside the window */
        EXPECT_EQ(covered, expected);
    }
    glDeleteBuffers(1, &ebo);
    glDeleteBuffers(1, &vbo);
    glDeleteProgram(program);
}

/* Primitive restart with a geometry stage: the geometry invocations see
 * the primitives between the restart indices alone. Vertex k sits at the
 * centre of cell k of an 8 x 2 grid of 8 x 8 pixels; each invocation
 * emits a 4 x 4 square about its primitive's last vertex (unique to the
 * primitive in every mode drawn) coloured by the vertex numbers of gl_in
 * (8 per step in red, green, blue), so that a primitive read whole and in
 * gl_in order is one square of the right colour. A second instance draws
 * the grid 16 pixels higher. Each row runs a shader with fixed output
 * counts and one whose counts its run tells; a draw whose runs are too
 * short for a primitive runs its geometry and tiler jobs as null jobs. A CPU
 * model assembles the primitives and gives every pixel; the
 * GL_PRIMITIVES_GENERATED query around each draw (one without restart
 * too) counts two triangles per square. */
TEST_F(draw_test, a_geometry_shader_reads_the_primitives_between_restart_indices)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 64, H = 32, R = 0xFFFFFFFFu;
    bind_window(W, H);
    float vertices[16][3];
    for (uint32_t k = 0; k < 16; ++k) {
        vertices[k][0] = (float(k % 8) * 8.0f + 4.0f) / (W / 2) - 1.0f;
        vertices[k][1] = (float(k / 8) * 8.0f + 4.0f) / (H / 2) - 1.0f;
        vertices[k][2] = float(k);
    }
    GLuint vbo = 0, ebo = 0;
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, sizeof(vertices), vertices, GL_STATIC_DRAW);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 12, nullptr);
    glVertexAttribPointer(1, 1, GL_FLOAT, GL_FALSE, 12, reinterpret_cast<const void *>(8));
    glEnableVertexAttribArray(0);
    glEnableVertexAttribArray(1);
    glGenBuffers(1, &ebo);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, ebo);
    const struct {
        const char *name;
        GLenum mode, type;
        uint32_t instances;
        std::vector<uint32_t> indices; /* R: the restart index */
        bool restart = true;
    } rows[] = {
        { "strip without restart", GL_TRIANGLE_STRIP, GL_UNSIGNED_SHORT, 2, { 0, 1, 2, 3, 4 }, false },
        { "strip restarted in the middle", GL_TRIANGLE_STRIP, GL_UNSIGNED_SHORT, 1, { 0, 1, 2, 3, R, 4, 5, 6, 7, 8 } },
        { "strip restarted at its start and end", GL_TRIANGLE_STRIP, GL_UNSIGNED_BYTE, 1, { R, 9, 10, 11, 12, R } },
        { "strip of two instances", GL_TRIANGLE_STRIP, GL_UNSIGNED_INT, 2, { 0, 1, 2, R, 3, 4, 5, 6 } },
        { "line strips", GL_LINE_STRIP, GL_UNSIGNED_SHORT, 1, { R, 0, 1, 2, R, R, 3, 4, R, 5, 6, 7, R } },
        { "triangles drop an unfinished one", GL_TRIANGLES, GL_UNSIGNED_SHORT, 1, { 0, 1, 2, R, 3, 4, 5, 6, R, 7, 8, 9 } },
        { "points", GL_POINTS, GL_UNSIGNED_SHORT, 2, { R, 0, R, 3, 7, R } },
        { "runs too short for a triangle", GL_TRIANGLE_STRIP, GL_UNSIGNED_SHORT, 1, { 0, 1, R, 2, R, 3, 4 } },
    };
    const uint8_t clear_rgba[4] = { 51, 102, 153, 204 };
    for (const auto &row : rows)
        for (const bool counted : { false, true }) {
            SCOPED_TRACE(testing::Message() << row.name << (counted ? ", counted" : ", fixed counts"));
            const uint32_t n = row.mode == GL_POINTS ? 1 : row.mode == GL_LINE_STRIP ? 2 : 3;
            const char *input = n == 1 ? "points" : n == 2 ? "lines" : "triangles";
            /* The counted shader's loop (a uniform bound) runs once; the
             * other's strip ends with the shader. */
            const std::string geometry = std::string("#version 320 es\n#define N ") + std::to_string(n) +
                                         "\nlayout(" + input + R"() in;
layout(triangle_strip, max_vertices = 4) out;
in float v_id[];
out vec4 g_color;
uniform int loops;
void main()
{
    vec4 p = gl_in[N - 1].gl_Position;
    vec4 c = vec4(v_id[0], 0.0, 0.0, 1.0);
#if N > 1
    c.g = v_id[1];
#endif
#if N > 2
    c.b = v_id[2];
#endif
    c.rgb *= 8.0 / 255.0;
    vec2 d = vec2(2.0 / 32.0, 2.0 / 16.0);
    )" + (counted ? "for (int i = 0; i < loops; ++i) " : "") + R"({
        gl_Position = p + vec4(-d.x, -d.y, 0.0, 0.0); g_color = c; EmitVertex();
        gl_Position = p + vec4(d.x, -d.y, 0.0, 0.0); g_color = c; EmitVertex();
        gl_Position = p + vec4(-d.x, d.y, 0.0, 0.0); g_color = c; EmitVertex();
        gl_Position = p + vec4(d.x, d.y, 0.0, 0.0); g_color = c; EmitVertex();
        )" + (counted ? "EndPrimitive();" : "") + R"(
    }
}
)";
            const GLuint program = linked_with_geometry(R"(#version 320 es
layout(location = 0) in vec2 a_position;
layout(location = 1) in float a_id;
out float v_id;
void main()
{
    v_id = a_id;
    gl_Position = vec4(a_position + vec2(0.0, float(gl_InstanceID)), 0.0, 1.0);
}
)",
                                                        geometry.c_str(), R"(#version 320 es
precision highp float;
in vec4 g_color;
out vec4 o_color;
void main()
{
    o_color = g_color;
}
)");
            ASSERT_NE(program, 0u);
            glUseProgram(program);
            glUniform1i(glGetUniformLocation(program, "loops"), 1);
            const uint32_t size = row.type == GL_UNSIGNED_BYTE ? 1 : row.type == GL_UNSIGNED_SHORT ? 2 : 4;
            std::vector<uint8_t> bytes(row.indices.size() * size);
            for (size_t i = 0; i < row.indices.size(); ++i)
                memcpy(&bytes[i * size], &row.indices[i], size); /* little-endian: all ones stay all ones */
            glBufferData(GL_ELEMENT_ARRAY_BUFFER, (GLsizeiptr)bytes.size(), bytes.data(), GL_STATIC_DRAW);
            glClearColor(0.2f, 0.4f, 0.6f, 0.8f);
            glClear(GL_COLOR_BUFFER_BIT);
            if (row.restart)
                glEnable(GL_PRIMITIVE_RESTART_FIXED_INDEX);
            else
                glDisable(GL_PRIMITIVE_RESTART_FIXED_INDEX);
            const uint64_t nulls = zuno_sim_get_job_counts(cctx->base.fd, 1).modelled;
            GLuint query = 0;
            glGenQueries(1, &query);
            glBeginQuery(GL_PRIMITIVES_GENERATED, query);
            glDrawElementsInstanced(row.mode, (GLsizei)row.indices.size(), row.type, nullptr, (GLsizei)row.instances);
            glEndQuery(GL_PRIMITIVES_GENERATED);
            ASSERT_EQ(take_error(), no_error);
            std::vector<uint8_t> pixels;
            ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));
            char why[256] = {};
            zuno_sim_last_clause_message(why, sizeof(why));
            ASSERT_EQ(zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE).unmodelled, 0u) << why;
            ASSERT_EQ(zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_TILER).unmodelled, 0u) << why;
            /* The model: runs between restart indices, their primitives
             * in gl_in order (odd strip triangles swap their first two). */
            std::vector<std::vector<uint32_t>> primitives;
            std::vector<uint32_t> run;
            std::vector<uint32_t> ends = row.indices;
            ends.push_back(R);
            for (const uint32_t v : ends) {
                if (v != R) {
                    run.push_back(v);
                    continue;
                }
                const size_t m = run.size();
                if (row.mode == GL_POINTS || row.mode == GL_TRIANGLES)
                    for (size_t i = 0; i + n <= m; i += n)
                        primitives.emplace_back(run.begin() + (long)i, run.begin() + (long)(i + n));
                else if (row.mode == GL_LINE_STRIP)
                    for (size_t i = 0; i + 1 < m; ++i)
                        primitives.push_back({ run[i], run[i + 1] });
                else
                    for (size_t i = 0; i + 2 < m; ++i)
                        primitives.push_back(i & 1 ? std::vector<uint32_t>{ run[i + 1], run[i], run[i + 2] }
                                                   : std::vector<uint32_t>{ run[i], run[i + 1], run[i + 2] });
                run.clear();
            }
            std::vector<const uint8_t *> want(W * H, clear_rgba);
            std::vector<std::array<uint8_t, 4>> colours;
            colours.reserve(primitives.size());
            for (const auto &p : primitives) {
                std::array<uint8_t, 4> c = { uint8_t(8 * p[0]), 0, 0, 255 };
                for (size_t i = 1; i < p.size(); ++i)
                    c[i] = uint8_t(8 * p[i]);
                colours.push_back(c);
                for (uint32_t m = 0; m < row.instances; ++m) {
                    const uint32_t cx = (p.back() % 8) * 8 + 2, cy = (p.back() / 8) * 8 + 2 + 16 * m;
                    for (uint32_t y = cy; y < cy + 4 && y < H; ++y)
                        for (uint32_t x = cx; x < cx + 4; ++x)
                            want[y * W + x] = colours.back().data();
                }
            }
            for (uint32_t p = 0; p < W * H; ++p)
                ASSERT_EQ(memcmp(&pixels[4 * p], want[p], 4), 0)
                    << "pixel " << p % W << ", " << p / W << ": " << int(pixels[4 * p]) << " "
                    << int(pixels[4 * p + 1]) << " " << int(pixels[4 * p + 2]) << " " << int(pixels[4 * p + 3]);
            if (primitives.empty()) {
                EXPECT_EQ(zuno_sim_get_job_counts(cctx->base.fd, 1).modelled - nulls, counted ? 3u : 2u);
            }
            /* Each square is a strip of two triangles. */
            GLuint generated = 0;
            glGetQueryObjectuiv(query, GL_QUERY_RESULT, &generated);
            EXPECT_EQ(generated, 2u * row.instances * primitives.size());
            glDeleteQueries(1, &query);
            ASSERT_EQ(take_error(), no_error);
            glDeleteProgram(program);
        }
    glDisable(GL_PRIMITIVE_RESTART_FIXED_INDEX);
    glDeleteBuffers(1, &ebo);
    glDeleteBuffers(1, &vbo);
}

/* Layered rendering: a geometry shader sends one rectangle to each of the
 * layers 0, 1, 2, 5 and -1 of an attachment bound with
 * glFramebufferTexture: a 2D array of 3 layers (5 is out of range) and a
 * cube map (its 6 faces); into a 2D texture, which is not layered, gl_Layer
 * is ignored and all five are drawn. Rectangle k covers band k (4 rows) of the half its
 * point names, in a colour of the point and k, so that a rectangle on a
 * wrong layer, and one of the layers out of range (which are not drawn),
 * shows in a band that must stay clear. One shader has fixed output
 * counts, the other's loop runs as often as a uniform says; each draws
 * from arrays and from indices with restart indices (fixed counts are
 * then split into the layers by the primitive job, not the CPU); every
 * pixel of every layer is read back against the CPU model. */
TEST_F(draw_test, a_geometry_shader_draws_into_the_layers_gl_layer_names)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 20, H = 20;
    const int targets[5] = { 0, 1, 2, 5, -1 };
    GLuint textures[3] = {}, draw_fb = 0, read_fb = 0;
    glGenTextures(3, textures);
    glBindTexture(GL_TEXTURE_2D_ARRAY, textures[0]);
    glTexStorage3D(GL_TEXTURE_2D_ARRAY, 1, GL_RGBA8, W, H, 3);
    glBindTexture(GL_TEXTURE_CUBE_MAP, textures[1]);
    glTexStorage2D(GL_TEXTURE_CUBE_MAP, 1, GL_RGBA8, W, H);
    glBindTexture(GL_TEXTURE_2D, textures[2]);
    glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, W, H);
    const struct {
        const char *name;
        GLuint texture;
        uint32_t layers;
        GLenum face; /* 0: layers of an array; a cube map's first face; GL_TEXTURE_2D */
    } attachments[] = { { "2D array", textures[0], 3, 0 },
                        { "cube map", textures[1], 6, GL_TEXTURE_CUBE_MAP_POSITIVE_X },
                        { "2D texture", textures[2], 1, GL_TEXTURE_2D } };
    glGenFramebuffers(1, &draw_fb);
    glGenFramebuffers(1, &read_fb);
    glViewport(0, 0, W, H);
    const float points[2] = { -1.0f, 0.0f };
    GLuint vbo = 0;
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, sizeof(points), points, GL_STATIC_DRAW);
    glVertexAttribPointer(0, 1, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(0);
    const uint16_t elements[4] = { 0xFFFF, 0, 0xFFFF, 1 };
    GLuint ebo = 0;
    glGenBuffers(1, &ebo);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, ebo);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof(elements), elements, GL_STATIC_DRAW);
    const std::string head = R"(#version 320 es
layout(points) in;
layout(triangle_strip, max_vertices = 20) out;
out vec4 g_color;
uniform int loops;
void quad(int k, int layer)
{
    float x = gl_in[0].gl_Position.x, y = -1.0 + 0.4 * float(k);
    vec4 c = vec4(x + 1.0, 0.2 * float(k), 1.0, 1.0);
    gl_Layer = layer; gl_Position = vec4(x, y, 0.0, 1.0); g_color = c; EmitVertex();
    gl_Layer = layer; gl_Position = vec4(x + 1.0, y, 0.0, 1.0); g_color = c; EmitVertex();
    gl_Layer = layer; gl_Position = vec4(x, y + 0.4, 0.0, 1.0); g_color = c; EmitVertex();
    gl_Layer = layer; gl_Position = vec4(x + 1.0, y + 0.4, 0.0, 1.0); g_color = c; EmitVertex();
    EndPrimitive();
}
void main()
{
)";
    /* Fixed counts take the primitive and output jobs alone; counted ones
     * add the count and starts jobs. */
    const struct {
        const char *name;
        const char *body;
        uint32_t compute_jobs;
    } shaders[] = {
        { "fixed counts", "quad(0, 0); quad(1, 1); quad(2, 2); quad(3, 5); quad(4, -1);\n}\n", 2 },
        { "counted", "const int targets[5] = int[](0, 1, 2, 5, -1);\n"
                     "for (int k = 0; k < loops; ++k) quad(k, targets[k]);\n}\n", 4 },
    };
    const uint8_t clear_rgba[4] = { 51, 102, 153, 204 };
    for (const auto &a : attachments) {
        for (const auto &shader : shaders) {
            SCOPED_TRACE(testing::Message() << a.name << ", " << shader.name);
            glBindFramebuffer(GL_DRAW_FRAMEBUFFER, draw_fb);
            const bool layered = a.face != GL_TEXTURE_2D;
            if (layered)
                glFramebufferTexture(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, a.texture, 0);
            else
                glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, a.texture, 0);
            ASSERT_EQ(glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
            const std::string geometry = head + shader.body;
            const GLuint program = linked_with_geometry(R"(#version 320 es
layout(location = 0) in float a_x;
void main()
{
    gl_Position = vec4(a_x, 0.0, 0.0, 1.0);
}
)",
                                                        geometry.c_str(), R"(#version 320 es
precision highp float;
in vec4 g_color;
out vec4 o_color;
void main()
{
    o_color = g_color;
}
)");
            ASSERT_NE(program, 0u);
            glUseProgram(program);
            glUniform1i(glGetUniformLocation(program, "loops"), 5);
            glBindFramebuffer(GL_DRAW_FRAMEBUFFER, draw_fb);
            glClearColor(0.2f, 0.4f, 0.6f, 0.8f);
            for (const bool restarted : { false, true }) {
                SCOPED_TRACE(restarted ? "restarted indices" : "arrays");
                glBindFramebuffer(GL_DRAW_FRAMEBUFFER, draw_fb);
                glClear(GL_COLOR_BUFFER_BIT);
                glFinish();
                const uint32_t compute_before = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE).modelled;
                if (restarted) {
                    /* Only the primitive job knows the primitives between the
                     * restart indices, and splits the layers itself. */
                    glEnable(GL_PRIMITIVE_RESTART_FIXED_INDEX);
                    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, ebo);
                    glDrawElements(GL_POINTS, 4, GL_UNSIGNED_SHORT, nullptr);
                    glDisable(GL_PRIMITIVE_RESTART_FIXED_INDEX);
                } else {
                    glDrawArrays(GL_POINTS, 0, 2);
                }
                ASSERT_EQ(take_error(), no_error);
                glFinish();
                EXPECT_EQ(zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE).modelled - compute_before,
                          shader.compute_jobs);
                glBindFramebuffer(GL_READ_FRAMEBUFFER, read_fb);
                for (uint32_t layer = 0; layer < a.layers; ++layer) {
                    SCOPED_TRACE(testing::Message() << "layer " << layer);
                    if (a.face)
                        glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, a.face + layer, a.texture, 0);
                    else
                        glFramebufferTextureLayer(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, a.texture, 0,
                                                  (GLint)layer);
                    std::vector<uint8_t> pixels(W * H * 4, 0xEE);
                    glReadPixels(0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
                    ASSERT_EQ(take_error(), no_error);
                    char why[256] = {};
                    zuno_sim_last_clause_message(why, sizeof(why));
                    ASSERT_EQ(zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE).unmodelled, 0u) << why;
                    ASSERT_EQ(zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_TILER).unmodelled, 0u) << why;
                    for (uint32_t py = 0; py < H; ++py)
                        for (uint32_t px = 0; px < W; ++px) {
                            const uint32_t k = py / 4, half = px / (W / 2);
                            const uint8_t drawn[4] = { uint8_t(255 * half), uint8_t(51 * k), 255, 255 };
                            const uint8_t *want = !layered || targets[k] == (int)layer ? drawn : clear_rgba;
                            const uint8_t *got = &pixels[(py * W + px) * 4];
                            ASSERT_EQ(memcmp(got, want, 4), 0)
                                << "pixel " << px << ", " << py << ": " << int(got[0]) << " " << int(got[1]) << " "
                                << int(got[2]) << " " << int(got[3]);
                        }
                }
            }
            glDeleteProgram(program);
        }
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &read_fb);
    glDeleteFramebuffers(1, &draw_fb);
    glDeleteTextures(3, textures);
    glDeleteBuffers(1, &ebo);
    glDeleteBuffers(1, &vbo);
}

/* A geometry shader whose output counts only its run tells: each point
 * becomes a row of "n" squares (a uniform loop bound), fading along the
 * row, and the green point skips its second square (a conditional
 * EmitVertex, the EndPrimitive still called). The count job, the starts
 * job and the output job run on the simulator and the tiler draws exactly
 * the indices written; a CPU model gives every pixel. No square is
 * emitted for n = 0, and a shader that emits more vertices than it
 * declares (n = 4) has its draw dropped on the GPU, writing nothing. */
TEST_F(draw_test, a_looped_geometry_shader_draws_what_its_run_emits)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 64, H = 32;
    bind_window(W, H);
    const GLuint program = linked_with_geometry(R"(#version 320 es
layout(location = 0) in vec4 a_position;
layout(location = 1) in vec4 a_color;
out vec4 v_color;
void main()
{
    v_color = a_color;
    gl_Position = a_position + vec4(0.5 * float(gl_InstanceID) * a_position.w, 0.0, 0.0, 0.0);
}
)",
                                                R"(#version 320 es
layout(points) in;
layout(triangle_strip, max_vertices = 12) out;
in vec4 v_color[];
out vec4 g_color;
uniform int n;
void main()
{
    vec4 p = gl_in[0].gl_Position;
    float d = 0.125 * p.w;
    for (int i = 0; i < n; ++i) {
        if (i != 1 || v_color[0].g < 0.5) {
            vec4 c = p + vec4(2.0 * d * float(i), 0.0, 0.0, 0.0);
            vec4 tint = v_color[0] * (1.0 - 0.2 * float(i));
            gl_Position = c + vec4(-d, -d, 0.0, 0.0); g_color = tint; EmitVertex();
            gl_Position = c + vec4(d, -d, 0.0, 0.0); g_color = tint; EmitVertex();
            gl_Position = c + vec4(-d, d, 0.0, 0.0); g_color = tint; EmitVertex();
            gl_Position = c + vec4(d, d, 0.0, 0.0); g_color = tint; EmitVertex();
        }
        EndPrimitive();
    }
}
)",
                                                R"(#version 320 es
precision highp float;
in vec4 g_color;
out vec4 o_color;
void main()
{
    o_color = g_color;
}
)");
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    /* Clip positions (square edges on pixel boundaries) and colours. */
    const float points[3][8] = {
        { -0.5f, -0.375f, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f, 1.0f },
        { 0.5f, 0.75f, 0.25f, 2.0f, 0.0f, 1.0f, 0.0f, 1.0f },
        { 0.75f, -0.375f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f, 1.0f },
    };
    GLuint vbo = 0, ebo = 0;
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, sizeof(points), points, GL_STATIC_DRAW);
    glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 32, nullptr);
    glVertexAttribPointer(1, 4, GL_FLOAT, GL_FALSE, 32, reinterpret_cast<const void *>(16));
    glEnableVertexAttribArray(0);
    glEnableVertexAttribArray(1);
    glGenBuffers(1, &ebo);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, ebo);
    const struct {
        int32_t n;
        uint32_t instances;
        std::vector<uint16_t> indices; /* empty: glDrawArrays* of all three */
        int32_t base_vertex;
    } draws[] = {
        { 3, 1, {}, 0 }, { 2, 2, {}, 0 }, { 3, 2, { 2, 0 }, 0 }, { 1, 1, { 0, 1 }, 1 }, { 0, 1, {}, 0 }, { 4, 1, {}, 0 },
    };
    const uint8_t clear_rgba[4] = { 51, 102, 153, 204 };
    for (const auto &d : draws) {
        SCOPED_TRACE(testing::Message() << "n " << d.n << ", " << d.instances << " instances, " << d.indices.size()
                                        << " indices");
        std::vector<uint32_t> drawn;
        for (uint32_t i = 0; i < (d.indices.empty() ? 3u : d.indices.size()); ++i)
            drawn.push_back(d.indices.empty() ? i : d.indices[i] + uint32_t(d.base_vertex));
        glUniform1i(glGetUniformLocation(program, "n"), d.n);
        glClearColor(0.2f, 0.4f, 0.6f, 0.8f);
        glClear(GL_COLOR_BUFFER_BIT);
        const uint64_t tilers = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_TILER).modelled;
        const uint64_t nulls = zuno_sim_get_job_counts(cctx->base.fd, 1).modelled;
        if (d.indices.empty()) {
            glDrawArraysInstanced(GL_POINTS, 0, 3, (GLsizei)d.instances);
        } else {
            glBufferData(GL_ELEMENT_ARRAY_BUFFER, 2 * d.indices.size(), d.indices.data(), GL_STATIC_DRAW);
            glDrawElementsInstancedBaseVertex(GL_POINTS, (GLsizei)d.indices.size(), GL_UNSIGNED_SHORT, nullptr,
                                              (GLsizei)d.instances, d.base_vertex);
        }
        ASSERT_EQ(take_error(), no_error);
        std::vector<uint8_t> pixels;
        ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));
        char why[256] = {};
        zuno_sim_last_clause_message(why, sizeof(why));
        ASSERT_EQ(zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE).unmodelled, 0u) << why;
        ASSERT_EQ(zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_TILER).unmodelled, 0u) << why;
        /* More vertices than declared: nothing is drawn; the output and
         * tiler jobs of a draw that emits nothing are null jobs. */
        const int32_t squares = d.n * 4 <= 12 ? d.n : 0;
        EXPECT_EQ(zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_TILER).modelled - tilers, squares ? 1u : 0u);
        EXPECT_EQ(zuno_sim_get_job_counts(cctx->base.fd, 1).modelled - nulls, squares ? 0u : 2u);
        uint32_t covered = 0;
        for (uint32_t py = 0; py < H; ++py)
            for (uint32_t px = 0; px < W; ++px) {
                SCOPED_TRACE(testing::Message() << "pixel " << px << ", " << py);
                const uint8_t *want = clear_rgba;
                uint8_t colour[4];
                for (uint32_t m = 0; m < d.instances; ++m)
                    for (const uint32_t k : drawn)
                        for (int32_t i = 0; i < squares; ++i) {
                            if (i == 1 && points[k][5] > 0.5f)
                                continue;
                            const float cx = (points[k][0] / points[k][3] + 0.5f * float(m) + 0.25f * float(i) + 1.0f) * W / 2;
                            const float cy = (points[k][1] / points[k][3] + 1.0f) * H / 2;
                            const float hx = 0.125f * W / 2, hy = 0.125f * H / 2;
                            if (px + 0.5f > cx - hx && px + 0.5f < cx + hx && py + 0.5f > cy - hy && py + 0.5f < cy + hy) {
                                for (uint32_t c = 0; c < 4; ++c)
                                    colour[c] = uint8_t(lrintf(points[k][4 + c] * (1.0f - 0.2f * float(i)) * 255.0f));
                                want = colour;
                            }
                        }
                covered += want != clear_rgba;
                const uint8_t *got = &pixels[(py * W + px) * 4];
                ASSERT_EQ(memcmp(got, want, 4), 0)
                    << int(got[0]) << " " << int(got[1]) << " " << int(got[2]) << " " << int(got[3]);
            }
        EXPECT_EQ(covered > 0, squares > 0);
    }
    glDeleteBuffers(1, &ebo);
    glDeleteBuffers(1, &vbo);
    glDeleteProgram(program);
}

/* Every input primitive of more than one vertex reaches its geometry
 * invocation whole: each row's shader emits one triangle from the vertices
 * it picks of gl_in (the others of an adjacency primitive lie far off),
 * and the row's primitives together cover the window in green, so every
 * pixel is green exactly when each invocation read all its vertices. */
TEST_F(draw_test, geometry_shaders_read_every_vertex_of_their_input_primitives)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 32, H = 16;
    bind_window(W, H);
    constexpr float X = 9.0f; /* a vertex no triangle uses */
    const struct {
        const char *input, *emit;
        GLenum mode;
        std::vector<float> xy;
    } rows[] = {
        { "triangles", "e(0); e(1); e(2);", GL_TRIANGLE_STRIP, { -1, -1, 1, -1, -1, 1, 1, 1 } },
        { "triangles", "e(0); e(1); e(2);", GL_TRIANGLES, { -1, -1, 1, -1, -1, 1, 1, -1, 1, 1, -1, 1 } },
        { "triangles_adjacency", "e(0); e(2); e(4);", GL_TRIANGLES_ADJACENCY,
          { -1, -1, X, X, 1, -1, X, X, -1, 1, X, X, 1, -1, X, X, 1, 1, X, X, -1, 1, X, X } },
        /* Vertices only the run picks, of either half of the six. */
        { "triangles_adjacency", "for (int i = 0; i < 6; i += 2) e(i);", GL_TRIANGLES_ADJACENCY,
          { -1, -1, X, X, 1, -1, X, X, -1, 1, X, X, 1, -1, X, X, 1, 1, X, X, -1, 1, X, X } },
        { "triangles_adjacency", "for (int i = 5; i > 0; i -= 2) e(i);", GL_TRIANGLES_ADJACENCY,
          { X, X, -1, -1, X, X, 1, -1, X, X, -1, 1, X, X, 1, -1, X, X, 1, 1, X, X, -1, 1 } },
        { "lines", "e(0); e(1); f(0);", GL_LINES, { -1, -1, 1, -1, 1, 1, -1, 1 } },
        { "lines_adjacency", "e(1); e(2); f(1);", GL_LINES_ADJACENCY, { X, X, -1, -1, 1, -1, X, X, X, X, 1, 1, -1, 1, X, X } },
    };
    GLuint vbo = 0;
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.input);
        /* f(i): the third corner of a line's triangle, across the window
         * from its first vertex. */
        const std::string geometry = std::string(R"(#version 320 es
layout()") + r.input + R"() in;
layout(triangle_strip, max_vertices = 3) out;
in vec4 v_color[];
out vec4 g_color;
void e(int i) { gl_Position = gl_in[i].gl_Position; g_color = v_color[i]; EmitVertex(); }
void f(int i) { gl_Position = gl_in[i].gl_Position * vec4(1.0, -1.0, 1.0, 1.0); g_color = v_color[i]; EmitVertex(); }
void main()
{
    )" + r.emit + R"(
}
)";
        const GLuint program = linked_with_geometry(R"(#version 320 es
layout(location = 0) in vec2 a_position;
out vec4 v_color;
void main()
{
    v_color = abs(a_position.x) > 2.0 ? vec4(1.0, 0.0, 0.0, 1.0) : vec4(0.0, 1.0, 0.0, 1.0);
    gl_Position = vec4(a_position, 0.0, 1.0);
}
)",
                                                    geometry.c_str(), R"(#version 320 es
precision mediump float;
in vec4 g_color;
out vec4 o_color;
void main()
{
    o_color = g_color;
}
)");
        ASSERT_NE(program, 0u);
        glUseProgram(program);
        glBufferData(GL_ARRAY_BUFFER, (GLsizeiptr)(r.xy.size() * sizeof(float)), r.xy.data(), GL_STATIC_DRAW);
        glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
        glEnableVertexAttribArray(0);
        glClearColor(0.0f, 0.0f, 1.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glDrawArrays(r.mode, 0, (GLsizei)(r.xy.size() / 2));
        ASSERT_EQ(take_error(), no_error);
        std::vector<uint8_t> pixels;
        ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));
        char why[256] = {};
        zuno_sim_last_clause_message(why, sizeof(why));
        ASSERT_EQ(zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE).unmodelled, 0u) << why;
        const uint8_t green[4] = { 0, 255, 0, 255 };
        for (uint32_t p = 0; p < W * H; ++p)
            ASSERT_EQ(memcmp(&pixels[4 * p], green, 4), 0) << "pixel " << p % W << ", " << p / W << ": "
                                                          << int(pixels[4 * p]) << " " << int(pixels[4 * p + 1])
                                                          << " " << int(pixels[4 * p + 2]);
        glDeleteProgram(program);
    }
    glDeleteBuffers(1, &vbo);
}

/* A program pipeline whose geometry stage is a program of its own draws:
 * the geometry program's driver words carry what its jobs read. */
TEST_F(draw_test, a_pipelines_geometry_stage_draws)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 32, H = 16;
    bind_window(W, H);
    const char *vs = R"(#version 310 es
in vec4 piglit_vertex;
out vec4 c;
void main()
{
    gl_Position = piglit_vertex;
    c = vec4(0.0, 1.0, 0.0, 1.0);
}
)";
    const char *gs = R"(#version 310 es
#extension GL_OES_geometry_shader: require
layout(triangles) in;
layout(triangle_strip, max_vertices=3) out;
in vec4 c[];
out vec4 fc;
void main()
{
    for (int i = 0; i < 3; i++) {
	fc = c[i];
	gl_Position = gl_in[i].gl_Position;
	EmitVertex();
    }
    EndPrimitive();
}
)";
    const char *fs = R"(#version 310 es
precision highp float;
in vec4 fc;
out vec4 piglit_fragcolor;
void main()
{
    piglit_fragcolor = fc;
}
)";
    GLuint p[3] = { glCreateShaderProgramv(GL_VERTEX_SHADER, 1, &vs), glCreateShaderProgramv(GL_GEOMETRY_SHADER, 1, &gs),
                    glCreateShaderProgramv(GL_FRAGMENT_SHADER, 1, &fs) };
    ASSERT_EQ(take_error(), no_error);
    for (GLuint q : p) {
        GLint ok = 0;
        glGetProgramiv(q, GL_LINK_STATUS, &ok);
        char log[512] = {};
        glGetProgramInfoLog(q, sizeof(log), nullptr, log);
        EXPECT_EQ(ok, 1) << log;
    }
    GLuint pipeline = 0;
    glGenProgramPipelines(1, &pipeline);
    glUseProgramStages(pipeline, GL_VERTEX_SHADER_BIT, p[0]);
    glUseProgramStages(pipeline, GL_GEOMETRY_SHADER_BIT, p[1]);
    glUseProgramStages(pipeline, GL_FRAGMENT_SHADER_BIT, p[2]);
    glBindProgramPipeline(pipeline);
    ASSERT_EQ(take_error(), no_error);
    const float v[4][2] = { { -1, -1 }, { 1, -1 }, { -1, 1 }, { 1, 1 } };
    GLuint vbo = 0;
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, sizeof(v), v, GL_STATIC_DRAW);
    const GLint loc = glGetAttribLocation(p[0], "piglit_vertex");
    glVertexAttribPointer(loc, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(loc);
    glClearColor(0, 0, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    EXPECT_EQ(take_error(), no_error);
    std::vector<uint8_t> pixels;
    ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));
    const uint8_t green[4] = { 0, 255, 0, 255 };
    for (uint32_t i = 0; i < W * H; ++i)
        ASSERT_EQ(memcmp(&pixels[4 * i], green, 4), 0) << "pixel " << i % W << ", " << i / W;

    /* With only its geometry stage left the pipeline has no vertex stage
     * to feed it: the draw is refused and nothing is drawn. */
    glUseProgramStages(pipeline, GL_VERTEX_SHADER_BIT | GL_FRAGMENT_SHADER_BIT, 0);
    ASSERT_EQ(take_error(), no_error);
    glClear(GL_COLOR_BUFFER_BIT);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    EXPECT_EQ(take_error(), err(GLES_INVALID_OPERATION, 281));
    ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));
    const uint8_t blue[4] = { 0, 0, 255, 255 };
    for (uint32_t i = 0; i < W * H; ++i)
        ASSERT_EQ(memcmp(&pixels[4 * i], blue, 4), 0) << "pixel " << i % W << ", " << i / W;
    /* The same for the geometry program made current on its own. */
    glUseProgram(p[1]);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    EXPECT_EQ(take_error(), err(GLES_INVALID_OPERATION, 281));
    glUseProgram(0);
    ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));
    for (uint32_t i = 0; i < W * H; ++i)
        ASSERT_EQ(memcmp(&pixels[4 * i], blue, 4), 0) << "pixel " << i % W << ", " << i / W;
    glBindProgramPipeline(0);
    glDeleteProgramPipelines(1, &pipeline);
    glDeleteBuffers(1, &vbo);
    for (GLuint q : p)
        glDeleteProgram(q);
}

/* Points and lines on the simulated GPU against a CPU model of the pixels
 * they cover: a point covers the pixel centres inside the square of its
 * size about its window position, a line those inside the parallelogram
 * its segment sweeps when moved half its width either way along the minor
 * axis (y when it runs at most 45 degrees from the x axis, else x), its
 * ends parallel to that axis. The coordinates keep every centre off the
 * edges, so the fill rule never decides. */
class primitive_test : public draw_test {
protected:
    static constexpr uint32_t W = 64, H = 32;
    struct shape {
        double corner[4][2]; /* window space, in order around it */
    };

    static double to_fixed(double v) { return nearbyint(v * 256.0) / 256.0; }

    static shape point_square(double x, double y, double size)
    {
        const double h = size / 2;
        return { { { x - h, y - h }, { x + h, y - h }, { x + h, y + h }, { x - h, y + h } } };
    }
    static shape line_shape(const double a[2], const double b[2], double width)
    {
        const bool x_major = fabs(b[0] - a[0]) >= fabs(b[1] - a[1]);
        const double ox = x_major ? 0 : width / 2, oy = x_major ? width / 2 : 0;
        return { { { a[0] - ox, a[1] - oy }, { b[0] - ox, b[1] - oy }, { b[0] + ox, b[1] + oy }, { a[0] + ox, a[1] + oy } } };
    }
    /* Whether the centre of (px, py) lies inside; fails the test on an edge. */
    static bool inside(shape s, uint32_t px, uint32_t py)
    {
        for (auto &c : s.corner)
            c[0] = to_fixed(c[0]), c[1] = to_fixed(c[1]);
        const double cx = px + 0.5, cy = py + 0.5;
        const double area = (s.corner[1][0] - s.corner[0][0]) * (s.corner[2][1] - s.corner[0][1]) -
                            (s.corner[2][0] - s.corner[0][0]) * (s.corner[1][1] - s.corner[0][1]);
        if (area == 0)
            return false;
        bool in = true;
        for (uint32_t e = 0; e < 4; ++e) {
            const double *a = s.corner[e], *b = s.corner[(e + 1) % 4];
            const double edge = ((b[0] - a[0]) * (cy - a[1]) - (b[1] - a[1]) * (cx - a[0])) * area;
            EXPECT_NE(edge, 0.0) << "a centre on an edge at " << px << ", " << py;
            in = in && edge > 0;
        }
        return in;
    }

    /* Clears, draws `count` vertices of `mode` from `vertices` (x, y, z,
     * w in clip space) and reads the window back. */
    std::vector<uint8_t> draw(GLenum mode, const std::vector<float> &vertices)
    {
        GLuint vbo = 0;
        glGenBuffers(1, &vbo);
        glBindBuffer(GL_ARRAY_BUFFER, vbo);
        glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(vertices.size() * sizeof(float)), vertices.data(), GL_STATIC_DRAW);
        glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
        glEnableVertexAttribArray(0);
        glClearColor(0.2f, 0.4f, 0.6f, 0.8f);
        glClear(GL_COLOR_BUFFER_BIT);
        glDrawArrays(mode, 0, GLsizei(vertices.size() / 4));
        std::vector<uint8_t> pixels(W * H * 4, 0xEE);
        glReadPixels(0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        EXPECT_EQ(take_error(), no_error);
        char why[256] = {};
        zuno_sim_last_clause_message(why, sizeof(why));
        for (uint32_t type : { 7u, 9u })
            EXPECT_EQ(zuno_sim_get_job_counts(cctx->base.fd, type).unmodelled, 0u) << "job type " << type << ": " << why;
        EXPECT_GT(zuno_sim_get_job_counts(cctx->base.fd, 9).modelled, 0u);
        glDeleteBuffers(1, &vbo);
        return pixels;
    }
    /* Window position to clip space. */
    static float clip_x(double x) { return float(x / (W / 2.0) - 1.0); }
    static float clip_y(double y) { return float(y / (H / 2.0) - 1.0); }
};

constexpr uint8_t CLEAR_RGBA[4] = { 51, 102, 153, 204 };

/* Points sized by gl_PointSize (and without it, one pixel), each pixel
 * coloured by gl_PointCoord: s from 0 at the point's left to 1 at its
 * right, t from 0 at its top to 1 at its bottom. In GLSL ES 3.20 the
 * vertex outputs are members of the gl_PerVertex block, built in or
 * redeclared with some of its members. */
TEST_F(primitive_test, points_cover_their_squares_and_give_point_coordinates)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    bind_window(W, H);
    const char *const fragment_body = R"(
precision highp float;
out vec4 o_color;
void main()
{
    o_color = vec4(gl_PointCoord, 0.25, 1.0);
}
)";
    /* Window centre and size: odd sizes about a pixel centre, even ones
     * about a pixel corner, one partly off the window. */
    const std::vector<std::array<double, 3>> sized = { { 4.5, 5.5, 1 }, { 12, 8, 4 }, { 22.5, 10.5, 5 },
                                                       { 36, 16, 8 },   { 50.5, 20.5, 7 }, { 62, 3, 6 },
                                                       { 8.5, 24.5, 3 }, { 56, 28, 2 } };
    const std::vector<std::array<double, 3>> unsized = { { 4.5, 5.5, 1 }, { 22.5, 10.5, 1 }, { 63.5, 31.5, 1 } };
    const uint32_t sized_cover = 1 + 16 + 25 + 64 + 49 + 30 + 9 + 4;
    /* Vertex shader bodies after the version line; the two that redeclare
     * gl_PerVertex are for 3.20 only. */
    const struct {
        const char *name;
        const char *vertex;
        bool only_320;
        const std::vector<std::array<double, 3>> &points;
        uint32_t covered;
    } programs[] = {
        { "gl_PointSize", R"(
layout(location = 0) in vec4 a_position;
void main()
{
    gl_PointSize = a_position.z;
    gl_Position = vec4(a_position.xy, 0.0, 1.0);
}
)",
          false, sized, sized_cover },
        { "no gl_PointSize", R"(
layout(location = 0) in vec4 a_position;
void main()
{
    gl_Position = vec4(a_position.xy, 0.0, 1.0);
}
)",
          false, unsized, 3 },
        { "gl_PerVertex redeclared whole", R"(
layout(location = 0) in vec4 a_position;
out gl_PerVertex {
    vec4 gl_Position;
    float gl_PointSize;
};
void main()
{
    gl_Position = vec4(a_position.xy, 0.0, 1.0);
    gl_PointSize = a_position.z;
}
)",
          true, sized, sized_cover },
        { "gl_PerVertex redeclared with gl_Position only", R"(
layout(location = 0) in vec4 a_position;
out gl_PerVertex {
    vec4 gl_Position;
};
void main()
{
    gl_Position = vec4(a_position.xy, 0.0, 1.0);
}
)",
          true, unsized, 3 },
    };
    /* 3.20 programs are drawn a second time as two separable programs of
     * a program pipeline. */
    for (const char *version : { "#version 300 es\n", "#version 320 es\n", "pipeline" }) {
        const bool pipelined = !strcmp(version, "pipeline");
        if (pipelined)
            version = "#version 320 es\n";
        for (const auto &c : programs) {
            if (c.only_320 && strstr(version, "300"))
                continue;
            std::vector<float> vertices;
            for (const auto &p : c.points)
                vertices.insert(vertices.end(), { clip_x(p[0]), clip_y(p[1]), float(p[2]), 1.0f });
            SCOPED_TRACE(std::string(pipelined ? "pipeline, " : "") + version + c.name);
            const std::string vertex = version + std::string(c.vertex), fragment = version + std::string(fragment_body);
            GLuint program = 0, stages[2] = {}, pipeline = 0;
            if (pipelined) {
                const char *sources[2] = { vertex.c_str(), fragment.c_str() };
                stages[0] = glCreateShaderProgramv(GL_VERTEX_SHADER, 1, &sources[0]);
                stages[1] = glCreateShaderProgramv(GL_FRAGMENT_SHADER, 1, &sources[1]);
                glGenProgramPipelines(1, &pipeline);
                glUseProgramStages(pipeline, GL_VERTEX_SHADER_BIT, stages[0]);
                glUseProgramStages(pipeline, GL_FRAGMENT_SHADER_BIT, stages[1]);
                glBindProgramPipeline(pipeline);
                glUseProgram(0);
                ASSERT_EQ(take_error(), no_error);
            } else {
                program = linked_from_sources(vertex.c_str(), fragment.c_str());
                ASSERT_NE(program, 0u);
                glUseProgram(program);
            }
            const std::vector<uint8_t> pixels = draw(GL_POINTS, vertices);
            uint32_t covered = 0;
            for (uint32_t py = 0; py < H; ++py)
                for (uint32_t px = 0; px < W; ++px) {
                    SCOPED_TRACE(testing::Message() << "pixel " << px << ", " << py);
                    uint8_t want[4];
                    memcpy(want, CLEAR_RGBA, 4);
                    bool hit = false;
                    for (const auto &p : c.points) {
                        const double size = p[2];
                        if (!inside(point_square(p[0], p[1], size), px, py))
                            continue;
                        hit = true;
                        want[0] = uint8_t(lrint((0.5 + (px + 0.5 - p[0]) / size) * 255.0));
                        want[1] = uint8_t(lrint((0.5 - (py + 0.5 - p[1]) / size) * 255.0));
                        want[2] = 64;
                        want[3] = 255;
                    }
                    covered += hit;
                    const uint8_t *got = &pixels[(py * W + px) * 4];
                    for (uint32_t k = 0; k < 4; ++k)
                        ASSERT_LE(abs(int(got[k]) - int(want[k])), hit ? 1 : 0) << "channel " << k;
                }
            EXPECT_EQ(covered, c.covered);
            glDeleteProgram(program);
            glDeleteProgramPipelines(1, &pipeline);
            for (GLuint stage : stages)
                glDeleteProgram(stage);
        }
    }
}

/* Lines of each kind and width: every pixel a segment covers takes the
 * colour interpolated along it (red from the first vertex to the second,
 * green the reverse), and nothing else is written. */
TEST_F(primitive_test, lines_of_each_kind_cover_their_parallelograms)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    bind_window(W, H);
    /* The second program writes gl_PointSize, which lines ignore. */
    const char *const vertex[2] = { R"(#version 300 es
layout(location = 0) in vec4 a_position;
out vec2 v_along;
void main()
{
    v_along = vec2(a_position.z, 1.0 - a_position.z);
    gl_Position = vec4(a_position.xy, 0.0, 1.0);
}
)",
                                    R"(#version 300 es
layout(location = 0) in vec4 a_position;
out vec2 v_along;
void main()
{
    v_along = vec2(a_position.z, 1.0 - a_position.z);
    gl_PointSize = 9.0;
    gl_Position = vec4(a_position.xy, 0.0, 1.0);
}
)" };
    const char *const fragment = R"(#version 300 es
precision highp float;
in vec2 v_along;
out vec4 o_color;
void main()
{
    o_color = vec4(v_along, 0.5, 1.0);
}
)";
    /* Window positions off the pixel centres' lines; odd vertices carry
     * 1, even ones 0. */
    const double path[][2] = { { 3.3, 4.2 }, { 40.7, 9.9 }, { 45.2, 28.6 }, { 10.1, 22.3 }, { 20.6, 12.8 } };
    const struct {
        GLenum mode;
        float width;
        std::vector<std::array<uint32_t, 2>> segments; /* vertex pairs */
    } cases[] = {
        { GL_LINES, 1.0f, { { 0, 1 }, { 2, 3 } } },
        { GL_LINES, 3.0f, { { 0, 1 }, { 2, 3 } } },
        { GL_LINE_STRIP, 1.0f, { { 0, 1 }, { 1, 2 }, { 2, 3 }, { 3, 4 } } },
        { GL_LINE_STRIP, 2.5f, { { 0, 1 }, { 1, 2 }, { 2, 3 }, { 3, 4 } } },
        { GL_LINE_STRIP, 0.25f, { { 0, 1 }, { 1, 2 }, { 2, 3 }, { 3, 4 } } },
        { GL_LINE_LOOP, 1.0f, { { 0, 1 }, { 1, 2 }, { 2, 3 }, { 3, 4 }, { 4, 0 } } },
        { GL_LINE_LOOP, 4.0f, { { 0, 1 }, { 1, 2 }, { 2, 3 }, { 3, 4 }, { 4, 0 } } },
    };
    std::vector<float> vertices;
    for (uint32_t v = 0; v < 5; ++v)
        vertices.insert(vertices.end(), { clip_x(path[v][0]), clip_y(path[v][1]), float(v & 1), 1.0f });
    for (uint32_t n = 0; n < 2; ++n)
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "program " << n << ", mode " << c.mode << ", width " << c.width);
        const GLuint program = linked_from_sources(vertex[n], fragment);
        ASSERT_NE(program, 0u);
        glUseProgram(program);
        glLineWidth(c.width);
        /* Aliased lines are as wide as the whole number nearest the width
         * (ties to even), at least 1. */
        const double width = std::max(1.0, nearbyint(double(c.width)));
        const std::vector<uint8_t> pixels = draw(c.mode, vertices);
        uint32_t covered = 0;
        for (uint32_t py = 0; py < H; ++py)
            for (uint32_t px = 0; px < W; ++px) {
                SCOPED_TRACE(testing::Message() << "pixel " << px << ", " << py);
                const uint8_t *got = &pixels[(py * W + px) * 4];
                bool hit = false, matches = false;
                for (const auto &s : c.segments) {
                    const double *a = path[s[0]], *b = path[s[1]];
                    if (!inside(line_shape(a, b, width), px, py))
                        continue;
                    hit = true;
                    /* The place along the segment: its major axis's. */
                    const bool x_major = fabs(b[0] - a[0]) >= fabs(b[1] - a[1]);
                    const double t = x_major ? (px + 0.5 - a[0]) / (b[0] - a[0]) : (py + 0.5 - a[1]) / (b[1] - a[1]);
                    const double along = double(s[0] & 1) + (double(s[1] & 1) - double(s[0] & 1)) * t;
                    const int want[4] = { int(lrint(along * 255)), int(lrint((1 - along) * 255)), 128, 255 };
                    bool near = true;
                    for (uint32_t k = 0; k < 4; ++k)
                        near = near && abs(int(got[k]) - want[k]) <= 1;
                    matches = matches || near; /* where segments meet, either one's colour */
                }
                covered += hit;
                if (hit)
                    ASSERT_TRUE(matches) << int(got[0]) << " " << int(got[1]) << " " << int(got[2]);
                else
                    ASSERT_EQ(memcmp(got, CLEAR_RGBA, 4), 0);
            }
        EXPECT_GT(covered, uint32_t(30 * width));
        glDeleteProgram(program);
    }
    glLineWidth(1.0f);
}

/* What the tiler job says of each primitive kind: the draw mode, and at
 * 64 the line width, or for the points of a program that writes
 * gl_PointSize the point-size format 1 and the address of the sizes. */
/* A geometry shader that makes a cross of two line strips of every point,
 * each ended by EndPrimitive: the pixels are those of the two lines the
 * CPU model of lines covers, every strip apart from the next. */
TEST_F(primitive_test, geometry_line_strips_end_at_each_end_primitive)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    bind_window(W, H);
    const GLuint program = linked_with_geometry(R"(#version 320 es
layout(location = 0) in vec4 a_position;
void main()
{
    gl_Position = a_position;
}
)",
                                                R"(#version 320 es
layout(points) in;
layout(line_strip, max_vertices = 4) out;
uniform vec2 arm;
void main()
{
    vec4 p = gl_in[0].gl_Position;
    gl_Position = p - vec4(arm.x, 0.0, 0.0, 0.0); EmitVertex();
    gl_Position = p + vec4(arm.x, 0.0, 0.0, 0.0); EmitVertex();
    EndPrimitive();
    gl_Position = p - vec4(0.0, arm.y, 0.0, 0.0); EmitVertex();
    gl_Position = p + vec4(0.0, arm.y, 0.0, 0.0); EmitVertex();
    EndPrimitive();
}
)",
                                                R"(#version 320 es
precision mediump float;
out vec4 o_color;
void main()
{
    o_color = vec4(1.0);
}
)");
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    /* Arms of 6.1 by 5.2 pixels about centres off the pixel grid. */
    const double arm[2] = { 6.1, 5.2 }, centres[2][2] = { { 20.25, 10.375 }, { 44.75, 20.625 } };
    glUniform2f(glGetUniformLocation(program, "arm"), float(arm[0] / (W / 2.0)), float(arm[1] / (H / 2.0)));
    std::vector<float> vertices;
    for (const auto &c : centres)
        vertices.insert(vertices.end(), { clip_x(c[0]), clip_y(c[1]), 0.0f, 1.0f });
    const std::vector<uint8_t> pixels = draw(GL_POINTS, vertices);
    const uint8_t clear_rgba[4] = { 51, 102, 153, 204 }, white[4] = { 255, 255, 255, 255 };
    uint32_t lit = 0;
    for (uint32_t py = 0; py < H; ++py)
        for (uint32_t px = 0; px < W; ++px) {
            bool in = false;
            for (const auto &c : centres) {
                const double left[2] = { c[0] - arm[0], c[1] }, right[2] = { c[0] + arm[0], c[1] };
                const double low[2] = { c[0], c[1] - arm[1] }, high[2] = { c[0], c[1] + arm[1] };
                in = in || inside(line_shape(left, right, 1.0), px, py) || inside(line_shape(low, high, 1.0), px, py);
            }
            lit += in;
            ASSERT_EQ(memcmp(&pixels[(py * W + px) * 4], in ? white : clear_rgba, 4), 0)
                << "pixel " << px << ", " << py;
        }
    EXPECT_GT(lit, 40u);
    glDeleteProgram(program);
}

TEST_F(primitive_test, tiler_jobs_name_the_primitive_kind_and_its_size)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    bind_window(W, H);
    const char *const fragment = R"(#version 300 es
precision mediump float;
out vec4 o_color;
void main()
{
    o_color = vec4(1.0);
}
)";
    const GLuint plain = linked_from_sources(R"(#version 300 es
layout(location = 0) in vec4 a_position;
void main()
{
    gl_Position = a_position;
}
)",
                                             fragment);
    const GLuint sized = linked_from_sources(R"(#version 300 es
layout(location = 0) in vec4 a_position;
void main()
{
    gl_PointSize = 4.0;
    gl_Position = a_position;
}
)",
                                             fragment);
    ASSERT_NE(plain, 0u);
    ASSERT_NE(sized, 0u);
    const float vertices[6][4] = { { -0.5f, -0.5f, 0, 1 }, { 0.5f, -0.5f, 0, 1 }, { 0.5f, 0.5f, 0, 1 },
                                   { -0.5f, 0.5f, 0, 1 },  { 0, 0, 0, 1 },         { 0.2f, 0.1f, 0, 1 } };
    GLuint vbo = 0;
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, sizeof(vertices), vertices, GL_STATIC_DRAW);
    glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(0);
    const struct {
        GLenum mode;
        bool writes_size;
        float width;     /* given to glLineWidth */
        uint32_t draw_mode, format;
        float constant;  /* at 64 without a format */
    } cases[] = {
        { GL_POINTS, false, 1.0f, 1, 0, 1.0f },
        { GL_POINTS, true, 1.0f, 1, 1, 0 },
        { GL_LINES, false, 3.0f, 2, 0, 3.0f },
        { GL_LINES, true, 3.0f, 2, 0, 3.0f },
        { GL_LINE_STRIP, false, 2.6f, 4, 0, 3.0f },
        { GL_LINE_LOOP, true, 0.3f, 6, 0, 1.0f },
        { GL_TRIANGLES, false, 1.0f, 8, 0, 1.0f },
        { GL_TRIANGLE_STRIP, true, 1.0f, 10, 0, 1.0f },
        { GL_TRIANGLE_FAN, false, 1.0f, 12, 0, 1.0f },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << (c.writes_size ? " with gl_PointSize" : ""));
        glUseProgram(c.writes_size ? sized : plain);
        glLineWidth(c.width);
        glDrawArrays(c.mode, 0, 6);
        ASSERT_EQ(take_error(), no_error);
        const std::vector<const uint8_t *> tiler = frame_jobs(TILER_JOB);
        ASSERT_FALSE(tiler.empty());
        cframe_dec_primitive p;
        cframe_decode_primitive(tiler.back(), &p);
        EXPECT_EQ(p.draw_mode, c.draw_mode);
        EXPECT_EQ(p.point_size_format, c.format);
        if (c.format) {
            uint64_t sizes;
            memcpy(&sizes, tiler.back() + 64, sizeof(sizes));
            EXPECT_NE(sizes, 0u);
        } else {
            float constant;
            memcpy(&constant, tiler.back() + 64, sizeof(constant));
            EXPECT_EQ(constant, c.constant);
        }
        glFinish();
        for (uint32_t type : { 7u, 9u })
            EXPECT_EQ(zuno_sim_get_job_counts(cctx->base.fd, type).unmodelled, 0u) << "job type " << type;
    }
    glLineWidth(1.0f);
    glDeleteBuffers(1, &vbo);
    glDeleteProgram(plain);
    glDeleteProgram(sized);
}

/* Samplers declared in GLSL ES link with their GL types, and a draw gives
 * the fragment stage's texture slot the unit the sampler is set to. */
TEST_F(draw_test, glsl_samplers_link_with_their_types_and_units)
{
    bind_window(16, 16);
    const char *const vertex_source = R"(#version 300 es
layout(location = 0) in vec4 a_position;
out vec2 v_coord;
void main()
{
    v_coord = a_position.xy;
    gl_Position = a_position;
}
)";
    const struct {
        const char *declaration, *lookup;
        GLenum type;
        uint32_t slot; /* for unit 3: unit + 96 x target class */
    } cases[] = {
        { "uniform sampler2D u_texture;", "texture(u_texture, v_coord)", GL_SAMPLER_2D, 3 },
        { "uniform highp sampler2DArray u_texture;", "texture(u_texture, vec3(v_coord, 0.0))",
          GL_SAMPLER_2D_ARRAY, 3 + 4 * 96 },
        { "uniform highp usampler2D u_texture;", "vec4(texture(u_texture, v_coord))", GL_UNSIGNED_INT_SAMPLER_2D,
          3 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.declaration);
        const std::string fragment = std::string("#version 300 es\nprecision mediump float;\n") + c.declaration +
                                     "\nin vec2 v_coord;\nout vec4 o_color;\nvoid main()\n{\n    o_color = " +
                                     c.lookup + ";\n}\n";
        const GLuint program = linked_from_sources(vertex_source, fragment.c_str());
        ASSERT_NE(program, 0u);
        const GLint location = glGetUniformLocation(program, "u_texture");
        ASSERT_GE(location, 0);
        GLint active = 0;
        glGetProgramiv(program, GL_ACTIVE_UNIFORMS, &active);
        bool found = false;
        for (GLint i = 0; i < active; ++i) {
            char name[64] = {};
            GLint size = 0;
            GLenum type = 0;
            glGetActiveUniform(program, (GLuint)i, sizeof(name), nullptr, &size, &type, name);
            if (strcmp(name, "u_texture") == 0) {
                found = true;
                EXPECT_EQ(type, c.type);
                EXPECT_EQ(size, 1);
            }
        }
        EXPECT_TRUE(found);
        glUseProgram(program);
        glUniform1i(location, 3);
        GLint unit = -1;
        glGetUniformiv(program, location, &unit);
        EXPECT_EQ(unit, 3);
        const GLuint vbo = vertex_buffer(3);
        ASSERT_EQ(take_error(), no_error);
        glDrawArrays(GL_TRIANGLES, 0, 3);
        ASSERT_EQ(take_error(), no_error);
        const link_stage_record *fr = current_instance()->stages[LINK_SLOT_FRAGMENT];
        ASSERT_EQ(fr->layout.slot_count, 1u);
        EXPECT_EQ(fr->layout.slots[0], c.slot);
        glDeleteBuffers(1, &vbo);
        glDeleteProgram(program);
    }
}

/* ---- Built-in driver uniforms ---- */

class builtin_test : public draw_test {
protected:
    /* Scalar `element` of built-in `which` as stored for its first stage. */
    uint32_t stored(const gles_program_link_result *result, uint32_t which, uint32_t element, uint32_t *size)
    {
        const int32_t at = result->builtins.locations[which];
        EXPECT_GE(at, 0);
        if (at < 0)
            return 0xDEADBEEFu;
        const link_location_entry *e =
            &link_summary_table(result->instance->program->summary, LINK_TABLE_UNIFORMS)->locations[at];
        uint32_t value = 0, kind = 0;
        EXPECT_EQ(link_program_instance_get_uniform(result->instance, e, element, &value, &kind, size), 1);
        return value;
    }
};

TEST_F(builtin_test, a_program_without_built_ins_locates_none)
{
    glUseProgram(vertex_only_program());
    const gles_builtin_block &b = ctx->program.current_result->builtins;
    for (int32_t location : b.locations)
        EXPECT_EQ(location, -1);
    for (uint8_t flag : b.flags)
        EXPECT_EQ(flag, 0u);
    EXPECT_EQ(b.non_rmu_block, -1);
}

/* gl_NumSamples follows the draw framebuffer; built-ins the shaders
 * declare but no stage uses count as absent. */
TEST_F(builtin_test, multisample_values_and_inactive_built_ins)
{
    /* Its stages are stand-in code: the test reads the jobs' bytes, not what
     * they compute. */
    zuno_test_allow_gpu_faults();
    using qcf2fx::variable;
    const uint32_t I = cmpbe_chunk_TPGE_scalar_type_SINT;
    /* The compiler gives storage only to what the code reads. */
    const auto unaddressed = [](const char *name, uint32_t type) {
        variable v{ name, type, 1 };
        v.unaddressed = true;
        return v;
    };
    const GLuint program = graphics_program(false, {
                                                       variable{ "gl_NumSamples", I, 1 },
                                                       unaddressed("gl_zuno_SampleNumMask", I),
                                                       unaddressed("gl_zuno_VertexIsPreviousFragment", I),
                                                   });
    glUseProgram(program);
    const gles_program_link_result *result = ctx->program.current_result;
    ASSERT_NE(result, nullptr);
    const gles_builtin_block &b = result->builtins;
    EXPECT_GE(b.locations[GLES_BUILTIN_NUM_SAMPLES], 0);
    EXPECT_EQ(b.flags[GLES_BUILTIN_NEEDS_MULTISAMPLE], 1u);
    EXPECT_EQ(b.locations[GLES_BUILTIN_SAMPLE_NUM_MASK], -1) << "declared, used by no stage";
    EXPECT_EQ(b.locations[GLES_BUILTIN_VERTEX_IS_PREVIOUS_FRAGMENT], -1);
    EXPECT_EQ(b.flags[GLES_BUILTIN_NEEDS_STAGE_ORDER], 0u);
    EXPECT_EQ(b.flags[GLES_BUILTIN_NEEDS_TEXTURE_SIZES], 0u);

    struct row {
        const char *name;
        uint32_t samples;
        uint32_t num_samples;
    } rows[] = {
        { "single-sampled", 0, 1 },
        { "four samples", 4, 4 },
    };
    const float positions[8] = { 0.375f, 0.125f, 0.875f, 0.375f, 0.125f, 0.625f, 0.625f, 0.875f };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        gles_builtin_multisample(result->instance, &b, r.samples, positions);
        uint32_t size = 0;
        EXPECT_EQ(stored(result, GLES_BUILTIN_NUM_SAMPLES, 0, &size) & 0xFFFFu, r.num_samples);
    }

    /* A draw writes it from the framebuffer it draws to. */
    bind_window(16, 16);
    attach_stages();
    vertex_buffer(3);
    gles_builtin_multisample(result->instance, &b, 4, positions);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    EXPECT_EQ(take_error(), no_error);
    uint32_t size = 0;
    EXPECT_EQ(stored(result, GLES_BUILTIN_NUM_SAMPLES, 0, &size) & 0xFFFFu, 1u);
}

/* The viewport built-ins are written when the viewport moves, once, and
 * not again by draws that find them current: a value put in their place
 * stays until the next viewport change. */
TEST_F(builtin_test, a_viewport_change_rewrites_the_viewport_built_ins_once)
{
    bind_window(32, 32);
    const GLuint program = linked_from_sources(R"(#version 300 es
layout(location = 0) in vec4 a_position;
void main()
{
    gl_Position = a_position;
}
)",
                                               green_fragment_source);
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    const GLuint vbo = vertex_buffer(3);
    const gles_program_link_result *result = ctx->program.current_result;
    ASSERT_NE(result, nullptr);
    const int32_t at = gles_program_uniform_index(result->instance->program, "gl_zuno_ViewportTransform");
    ASSERT_GE(at, 0) << "the vertex stage places its positions through the transform";
    const link_location_entry *entry = gles_program_uniform_entry(result->instance, at);
    /* The first word of the transform as stored, and as the context has it. */
    const auto stored = [&]() {
        uint32_t value = 0, kind = 0, size = 0;
        EXPECT_EQ(link_program_instance_get_uniform(result->instance, entry, 0, &value, &kind, &size), 1);
        return value;
    };
    const auto current = [&]() {
        uint32_t value = 0;
        memcpy(&value, &ctx->viewport.transform[0], sizeof(value));
        return value;
    };
    const uint32_t marker[4] = { 0x5EED5EEDu, 0x5EED5EEDu, 0x5EED5EEDu, 0x5EED5EEDu };
    const auto mark = [&]() {
        link_program_instance_set_uniform(result->instance, entry, LINK_CONVERT_RAW, sizeof(marker), marker);
    };

    glDrawArrays(GL_TRIANGLES, 0, 3);
    ASSERT_EQ(take_error(), no_error);
    EXPECT_EQ(stored(), current());
    mark();
    glDrawArrays(GL_TRIANGLES, 0, 3);
    EXPECT_EQ(stored(), marker[0]) << "an unchanged viewport is not written again";

    glViewport(4, 4, 16, 8);
    const uint32_t moved = current();
    ASSERT_NE(moved, marker[0]);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    ASSERT_EQ(take_error(), no_error);
    EXPECT_EQ(stored(), moved) << "the new viewport reaches the program";
    mark();
    glDrawArrays(GL_TRIANGLES, 0, 3);
    EXPECT_EQ(stored(), marker[0]) << "and only once";

    glDepthRangef(0.25f, 0.5f);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    EXPECT_EQ(stored(), current()) << "a depth range change rewrites the block too";
    EXPECT_EQ(take_error(), no_error);
    glDeleteBuffers(1, &vbo);
    glDeleteProgram(program);
}

/* Every block's buffer is on the draw's read list once, however many
 * blocks and stages share its binding and in whatever order they come;
 * the shared buffer is what both stages read. */
TEST_F(draw_test, blocks_sharing_a_binding_track_their_buffer_once)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    bind_window(16, 16);
    const GLuint program = linked_from_sources(R"(#version 310 es
layout(location = 0) in vec4 a_position;
layout(std140, binding = 3) uniform A { vec4 scale; } a;
layout(std140, binding = 2) uniform B { vec4 offset; } b;
void main()
{
    gl_Position = a_position * a.scale + b.offset;
}
)",
                                               R"(#version 310 es
precision mediump float;
layout(std140, binding = 2) uniform C { vec4 offset; vec4 colour; } c;
out vec4 o_color;
void main()
{
    o_color = c.colour;
}
)");
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    const gles_program_link_result *result = ctx->program.current_result;
    ASSERT_NE(result, nullptr);
    /* The case the check is for: binding 2 comes back after another one. */
    std::vector<uint32_t> bindings(result->block_bindings, result->block_bindings + result->block_count);
    ASSERT_EQ(bindings.size(), 3u);
    ASSERT_EQ(std::count(bindings.begin(), bindings.end(), 2u), 2);
    ASSERT_NE(bindings[0], bindings[1]);
    ASSERT_NE(bindings[1], bindings[2]);

    const float shared[8] = { 0, 0, 0, 0, 0.25f, 0.5f, 0.75f, 1.0f };
    const float scale[4] = { 2, 2, 1, 1 };
    GLuint buffers[2] = {};
    glGenBuffers(2, buffers);
    glBindBufferBase(GL_UNIFORM_BUFFER, 2, buffers[0]);
    glBufferData(GL_UNIFORM_BUFFER, sizeof(shared), shared, GL_STATIC_DRAW);
    glBindBufferBase(GL_UNIFORM_BUFFER, 3, buffers[1]);
    glBufferData(GL_UNIFORM_BUFFER, sizeof(scale), scale, GL_STATIC_DRAW);
    /* A triangle over the whole window once scaled by two. */
    const float positions[3][4] = { { -0.5f, -0.5f, 0, 1 }, { 1.5f, -0.5f, 0, 1 }, { -0.5f, 1.5f, 0, 1 } };
    GLuint vbo = 0;
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, sizeof(positions), positions, GL_STATIC_DRAW);
    glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(0);
    ASSERT_EQ(take_error(), no_error);

    glDrawArrays(GL_TRIANGLES, 0, 3);
    ASSERT_EQ(take_error(), no_error);
    const gles_draw_request &request = ctx->draw_request;
    for (uint32_t binding : { 2u, 3u }) {
        const cdeps_tracker *tracker = &ctx->buffers.uniform[binding].instance->tracker;
        uint32_t entries = 0;
        for (uint32_t i = 0; i < request.counts[0]; ++i)
            entries += request.reads[i].tracker == tracker;
        EXPECT_EQ(entries, 1u) << "binding " << binding;
    }
    uint8_t pixel[4] = {};
    glReadPixels(8, 8, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
    EXPECT_EQ(take_error(), no_error);
    const uint8_t expected[4] = { 64, 128, 191, 255 };
    for (int k = 0; k < 4; ++k)
        EXPECT_NEAR(pixel[k], expected[k], 1) << "channel " << k;
    glDeleteBuffers(2, buffers);
    glDeleteBuffers(1, &vbo);
    glDeleteProgram(program);
}

/* ---- ES 1.1 ---- */

class es1_draw_test : public draw_test {
protected:
    void SetUp() override
    {
        api_major = 1;
        api_minor = 1;
        draw_test::SetUp();
    }
    /* A window cleared to transparent black, drawn at once. */
    void cleared_window(uint32_t w, uint32_t h)
    {
        zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
        bind_window(w, h);
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
    }
};

/* The barycentric weights of window point (px, py) in the triangle of
 * window corners (wx, wy); the triangle's doubled signed area. */
double es1_barycentric(const double wx[3], const double wy[3], double px, double py, double b[3])
{
    const double area = (wx[1] - wx[0]) * (wy[2] - wy[0]) - (wx[2] - wx[0]) * (wy[1] - wy[0]);
    b[1] = ((px - wx[0]) * (wy[2] - wy[0]) - (wx[2] - wx[0]) * (py - wy[0])) / area;
    b[2] = ((wx[1] - wx[0]) * (py - wy[0]) - (px - wx[0]) * (wy[1] - wy[0])) / area;
    b[0] = 1 - b[1] - b[2];
    return area;
}

TEST_F(es1_draw_test, es1_draws_know_no_adjacency)
{
    bind_window(16, 16);
    glDrawArrays(GL_TRIANGLES_ADJACENCY, 0, 6);
    EXPECT_EQ(take_error(), err(GLES_INVALID_ENUM, 28));
}

/* ES 1.1 draws on the simulator: one triangle covering the window, set up
 * by a row's state calls, read back at four pixels (one per texel of a 2x2
 * texture) against the colour the fixed-function state gives there. */
struct es1_pixel_row {
    const char *name;
    void (*setup)();
    uint8_t expected[4][4]; /* pixels (4, 4), (12, 4), (4, 12), (12, 12) */
};

const uint8_t ES1_TEXELS[4][4] = {
    { 255, 0, 0, 255 }, { 0, 255, 0, 255 }, { 0, 0, 255, 128 }, { 255, 255, 255, 0 },
};

void es1_texture_setup(GLint mode)
{
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, ES1_TEXELS);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glEnable(GL_TEXTURE_2D);
    /* Pixel centres 4.5 and 12.5 read texel centres 0.25 and 0.75. */
    constexpr float b = -1.0f / 32.0f;
    static const float coords[] = { b, b, b + 2, b, b, b + 2 };
    glTexCoordPointer(2, GL_FLOAT, 0, coords);
    glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, mode);
}

const es1_pixel_row ES1_PIXEL_ROWS[] = {
    { "current colour", [] { glColor4f(1.0f, 0.5f, 0.0f, 1.0f); },
      { { 255, 128, 0, 255 }, { 255, 128, 0, 255 }, { 255, 128, 0, 255 }, { 255, 128, 0, 255 } } },
    { "colour array over the current colour", [] {
          static const uint8_t colours[] = { 0, 255, 51, 255, 0, 255, 51, 255, 0, 255, 51, 255 };
          glColor4f(1.0f, 0.0f, 0.0f, 1.0f);
          glColorPointer(4, GL_UNSIGNED_BYTE, 0, colours);
          glEnableClientState(GL_COLOR_ARRAY);
      },
      { { 0, 255, 51, 255 }, { 0, 255, 51, 255 }, { 0, 255, 51, 255 }, { 0, 255, 51, 255 } } },
    /* Flat shading: the last vertex's colour over the whole triangle. */
    { "flat shading of a colour array", [] {
          static const uint8_t colours[] = { 255, 0, 0, 255, 0, 0, 255, 255, 51, 204, 102, 153 };
          glColorPointer(4, GL_UNSIGNED_BYTE, 0, colours);
          glEnableClientState(GL_COLOR_ARRAY);
          glShadeModel(GL_FLAT);
      },
      { { 51, 204, 102, 153 }, { 51, 204, 102, 153 }, { 51, 204, 102, 153 }, { 51, 204, 102, 153 } } },
    /* 16.16 positions and colours: the arrays' own format, no scaling. */
    { "fixed-point vertex and colour arrays", [] {
          static const GLfixed positions[] = { -0x10000, -0x10000, 0x30000, -0x10000, -0x10000, 0x30000 };
          static const GLfixed colours[] = { 0, 1 << 16, 1 << 15, 1 << 16, 0, 1 << 16, 1 << 15, 1 << 16,
                                             0, 1 << 16, 1 << 15, 1 << 16 };
          glVertexPointer(2, GL_FIXED, 0, positions);
          glColorPointer(4, GL_FIXED, 0, colours);
          glEnableClientState(GL_COLOR_ARRAY);
      },
      { { 0, 255, 128, 255 }, { 0, 255, 128, 255 }, { 0, 255, 128, 255 }, { 0, 255, 128, 255 } } },
    { "texture, GL_REPLACE", [] {
          glColor4f(0.5f, 0.5f, 0.5f, 0.5f);
          es1_texture_setup(GL_REPLACE);
      },
      { { 255, 0, 0, 255 }, { 0, 255, 0, 255 }, { 0, 0, 255, 128 }, { 255, 255, 255, 0 } } },
    { "texture, GL_MODULATE with the current colour", [] {
          glColor4f(0.5f, 1.0f, 0.25f, 1.0f);
          es1_texture_setup(GL_MODULATE);
      },
      { { 128, 0, 0, 255 }, { 0, 255, 0, 255 }, { 0, 0, 64, 128 }, { 128, 255, 64, 0 } } },
    /* Pixel centres read a fifth of a texel past the texel centres: nearest
     * picks the texels themselves, linear would mix in a tenth of the next. */
    { "texture, GL_NEAREST between texel centres", [] {
          es1_texture_setup(GL_REPLACE);
          constexpr float b = -1.0f / 32.0f + 0.1f;
          static const float coords[] = { b, b, b + 2, b, b, b + 2 };
          glTexCoordPointer(2, GL_FLOAT, 0, coords);
      },
      { { 255, 0, 0, 255 }, { 0, 255, 0, 255 }, { 0, 0, 255, 128 }, { 255, 255, 255, 0 } } },
    /* Texture matrices: s moved by half the texture swaps the columns. */
    { "texture matrix translating s", [] {
          es1_texture_setup(GL_REPLACE);
          glMatrixMode(GL_TEXTURE);
          glTranslatef(0.5f, 0.0f, 0.0f);
      },
      { { 0, 255, 0, 255 }, { 255, 0, 0, 255 }, { 255, 255, 255, 0 }, { 0, 0, 255, 128 } } },
    /* (2s + 1, 2t, 0, 2): not affine, the lookup divides by q. */
    { "projective texture matrix", [] {
          es1_texture_setup(GL_REPLACE);
          glMatrixMode(GL_TEXTURE);
          static const float m[16] = { 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2 };
          glLoadMatrixf(m);
      },
      { { 0, 255, 0, 255 }, { 255, 0, 0, 255 }, { 255, 255, 255, 0 }, { 0, 0, 255, 128 } } },
    /* Unit 1 alone with a matrix: unit 0 is forced to carry coordinates so
     * that unit 1 reads its own matrix. */
    { "texture matrix of unit 1 alone", [] {
          glActiveTexture(GL_TEXTURE1);
          glClientActiveTexture(GL_TEXTURE1);
          es1_texture_setup(GL_REPLACE);
          glMatrixMode(GL_TEXTURE);
          glTranslatef(0.5f, 0.0f, 0.0f);
          glActiveTexture(GL_TEXTURE0);
          glTranslatef(0.0f, 0.5f, 0.0f); /* unit 0's matrix, unused: unit 0 has no texture */
      },
      { { 0, 255, 0, 255 }, { 255, 0, 0, 255 }, { 255, 255, 255, 0 }, { 0, 0, 255, 128 } } },
    { "linear fog half way", [] {
          glColor4f(1.0f, 0.0f, 0.0f, 1.0f);
          glTranslatef(0.0f, 0.0f, -0.5f);
          glEnable(GL_FOG);
          glFogf(GL_FOG_MODE, GL_LINEAR);
          glFogf(GL_FOG_START, 0.0f);
          glFogf(GL_FOG_END, 1.0f);
          const float blue[4] = { 0.0f, 0.0f, 1.0f, 1.0f };
          glFogfv(GL_FOG_COLOR, blue);
      },
      { { 128, 0, 128, 255 }, { 128, 0, 128, 255 }, { 128, 0, 128, 255 }, { 128, 0, 128, 255 } } },
    { "user clip plane keeps x >= 0", [] {
          glColor4f(1.0f, 0.0f, 0.0f, 1.0f);
          const float plane[4] = { 1, 0, 0, 0 };
          glClipPlanef(GL_CLIP_PLANE0, plane);
          glEnable(GL_CLIP_PLANE0);
      },
      { { 0, 0, 0, 0 }, { 255, 0, 0, 255 }, { 0, 0, 0, 0 }, { 255, 0, 0, 255 } } },
    /* Given under a translation by 0.5, -x >= 0 becomes x <= 0.5 in eye
     * space: a negative largest coefficient and a constant term. */
    { "user clip plane given under a translation", [] {
          glColor4f(1.0f, 0.0f, 0.0f, 1.0f);
          glTranslatef(0.5f, 0.0f, 0.0f);
          const float plane[4] = { -1, 0, 0, 0 };
          glClipPlanef(GL_CLIP_PLANE0, plane);
          glLoadIdentity();
          glEnable(GL_CLIP_PLANE0);
      },
      { { 255, 0, 0, 255 }, { 0, 0, 0, 0 }, { 255, 0, 0, 255 }, { 0, 0, 0, 0 } } },
};

/* One row per test, each on a fresh context. */
class es1_pixel_test : public es1_draw_test, public testing::WithParamInterface<size_t> {};

TEST_P(es1_pixel_test, fixed_function_state_gives_its_pixels)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 16, H = 16;
    {
        const es1_pixel_row &row = ES1_PIXEL_ROWS[GetParam()];
        SCOPED_TRACE(row.name);
        bind_window(W, H);
        glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        static const float positions[] = { -1, -1, 0, 3, -1, 0, -1, 3, 0 };
        glVertexPointer(3, GL_FLOAT, 0, positions);
        glEnableClientState(GL_VERTEX_ARRAY);
        row.setup();
        glDrawArrays(GL_TRIANGLES, 0, 3);
        ASSERT_EQ(take_error(), no_error);
        std::vector<uint8_t> pixels;
        ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));
        const uint32_t at[4][2] = { { 4, 4 }, { 12, 4 }, { 4, 12 }, { 12, 12 } };
        for (uint32_t i = 0; i < 4; ++i)
            for (uint32_t k = 0; k < 4; ++k)
                EXPECT_LE(abs(int(pixels[(at[i][1] * W + at[i][0]) * 4 + k]) - int(row.expected[i][k])), 1)
                    << "pixel " << at[i][0] << ", " << at[i][1] << " channel " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(rows, es1_pixel_test,
                         testing::Range<size_t>(0, sizeof(ES1_PIXEL_ROWS) / sizeof(ES1_PIXEL_ROWS[0])));

/* ES 1.1 lighting on the simulator against a host model of the lighting
 * equations in double precision: each row gives its lights, material and
 * normals as data, the test sets them through the GL calls and checks every
 * pixel of a triangle covering the window (colours per vertex, clamped,
 * then interpolated). */
struct es1_light {
    float ambient[4], diffuse[4], specular[4];
    float position[4];
    float direction[3];
    float exponent, cutoff;
    float attenuation[3];
};

struct es1_light_row {
    const char *name;
    uint32_t count;
    uint32_t numbers[8]; /* GL_LIGHT0 + number */
    es1_light lights[8];
    float material_ambient[4], material_diffuse[4], material_specular[4], material_emission[4];
    float shininess;
    float model_ambient[4];
    bool two_side, back_facing, colour_material, normalize, rescale;
    float colour[4]; /* the current colour, read with colour material */
    float scale;     /* a uniform modelview scale */
    float normals[3][3];
    uint32_t mesh = 0; /* 0: one triangle with the normals above; n: a curved n x n grid over the window */
    bool flat = false; /* glShadeModel(GL_FLAT): each triangle in its last vertex's colour */
};

constexpr es1_light ES1_WHITE_DIRECTIONAL = {
    { 0, 0, 0, 1 }, { 1, 1, 1, 1 }, { 1, 1, 1, 1 }, { 0, 0, 1, 0 }, { 0, 0, -1 }, 0, 180, { 1, 0, 0 },
};

const es1_light_row ES1_LIGHT_ROWS[] = {
    { "default light and material", 1, { 0 }, { ES1_WHITE_DIRECTIONAL },
      { 0.2f, 0.2f, 0.2f, 1 }, { 0.8f, 0.8f, 0.8f, 1 }, { 0, 0, 0, 1 }, { 0, 0, 0, 1 }, 0,
      { 0.2f, 0.2f, 0.2f, 1 }, false, false, false, false, false, {}, 1, { { 0, 0, 1 }, { 0, 0, 1 }, { 0, 0, 1 } } },
    { "oblique directional light with specular, tilted normals", 1, { 0 },
      { { { 0.1f, 0.1f, 0.1f, 1 }, { 0.9f, 0.7f, 0.5f, 1 }, { 1, 1, 1, 1 }, { 1, 0.5f, 1, 0 }, { 0, 0, -1 }, 0, 180,
          { 1, 0, 0 } } },
      { 0.3f, 0.3f, 0.3f, 1 }, { 0.8f, 0.6f, 0.4f, 0.75f }, { 0.5f, 0.5f, 0.5f, 1 }, { 0, 0, 0, 1 }, 10,
      { 0.2f, 0.2f, 0.2f, 1 }, false, false, false, false, false, {}, 1,
      { { 0.6f, 0, 0.8f }, { 0, -0.6f, 0.8f }, { -0.28f, 0.96f, 0 } } },
    { "attenuated point light", 1, { 2 },
      { { { 0, 0, 0, 1 }, { 1, 1, 1, 1 }, { 0, 0, 0, 1 }, { 0.2f, 0.3f, 1, 1 }, { 0, 0, -1 }, 0, 180,
          { 0.5f, 0.3f, 0.1f } } },
      { 0.2f, 0.2f, 0.2f, 1 }, { 0.8f, 0.8f, 0.8f, 1 }, { 0, 0, 0, 1 }, { 0, 0.1f, 0, 1 }, 0,
      { 0.2f, 0.2f, 0.2f, 1 }, false, false, false, false, false, {}, 1,
      { { 0, 0, 1 }, { 0, 0, 1 }, { 0, 0, 1 } } },
    { "spot light with exponent, one vertex outside its cone", 1, { 1 },
      { { { 0, 0, 0, 1 }, { 1, 0.5f, 0.25f, 1 }, { 0, 0, 0, 1 }, { -0.5f, -0.5f, 1.5f, 1 }, { 0, 0, -1 }, 2, 45,
          { 1, 0, 0 } } },
      { 0.2f, 0.2f, 0.2f, 1 }, { 0.8f, 0.8f, 0.8f, 1 }, { 0, 0, 0, 1 }, { 0, 0, 0, 1 }, 0,
      { 0.2f, 0.2f, 0.2f, 1 }, false, false, false, false, false, {}, 1,
      { { 0, 0, 1 }, { 0, 0, 1 }, { 0, 0, 1 } } },
    { "two lights: red directional, green positional with specular", 2, { 5, 3 },
      { { { 0.1f, 0, 0, 1 }, { 1, 0, 0, 1 }, { 0, 0, 0, 1 }, { 0, 1, 1, 0 }, { 0, 0, -1 }, 0, 180, { 1, 0, 0 } },
        { { 0, 0, 0, 1 }, { 0, 1, 0, 1 }, { 0, 0, 1, 1 }, { 1, -1, 2, 1 }, { 0, 0, -1 }, 0, 180, { 1, 0, 0 } } },
      { 0.2f, 0.2f, 0.2f, 1 }, { 0.8f, 0.8f, 0.8f, 1 }, { 1, 1, 1, 1 }, { 0, 0, 0, 1 }, 4,
      { 0.2f, 0.2f, 0.2f, 1 }, false, false, false, false, false, {}, 1,
      { { 0.6f, 0, 0.8f }, { 0, -0.6f, 0.8f }, { -0.28f, 0.96f, 0 } } },
    { "two-sided lighting of a back face", 1, { 0 }, { ES1_WHITE_DIRECTIONAL },
      { 0.2f, 0.2f, 0.2f, 1 }, { 0.8f, 0.8f, 0.8f, 1 }, { 0, 0, 0, 1 }, { 0, 0, 0.25f, 1 }, 0,
      { 0.2f, 0.2f, 0.2f, 1 }, true, true, false, false, false, {}, 1,
      { { 0, 0, -1 }, { 0.6f, 0, -0.8f }, { 0, 0.6f, -0.8f } } },
    { "two-sided lighting of a front face", 1, { 0 }, { ES1_WHITE_DIRECTIONAL },
      { 0.2f, 0.2f, 0.2f, 1 }, { 0.8f, 0.8f, 0.8f, 1 }, { 0, 0, 0, 1 }, { 0, 0, 0.25f, 1 }, 0,
      { 0.2f, 0.2f, 0.2f, 1 }, true, false, false, false, false, {}, 1,
      { { 0, 0, 1 }, { 0.6f, 0, 0.8f }, { 0, 0.6f, -0.8f } } },
    { "one-sided lighting lights a back face with its front normal", 1, { 0 }, { ES1_WHITE_DIRECTIONAL },
      { 0.2f, 0.2f, 0.2f, 1 }, { 0.8f, 0.8f, 0.8f, 1 }, { 0, 0, 0, 1 }, { 0, 0, 0.25f, 1 }, 0,
      { 0.2f, 0.2f, 0.2f, 1 }, false, true, false, false, false, {}, 1,
      { { 0, 0, 1 }, { 0.6f, 0, 0.8f }, { 0, 0.6f, 0.8f } } },
    { "colour material takes the current colour", 1, { 0 }, { ES1_WHITE_DIRECTIONAL },
      { 0.2f, 0.2f, 0.2f, 1 }, { 0.8f, 0.8f, 0.8f, 1 }, { 0, 0, 0, 1 }, { 0, 0, 0, 1 }, 0,
      { 0.4f, 0.4f, 0.4f, 1 }, false, false, true, false, false, { 0.5f, 1, 0.25f, 0.5f }, 1,
      { { 0, 0, 1 }, { 0.6f, 0, 0.8f }, { 0, 0.6f, 0.8f } } },
    { "GL_NORMALIZE of long normals", 1, { 0 }, { ES1_WHITE_DIRECTIONAL },
      { 0.2f, 0.2f, 0.2f, 1 }, { 0.8f, 0.8f, 0.8f, 1 }, { 0, 0, 0, 1 }, { 0, 0, 0, 1 }, 0,
      { 0.2f, 0.2f, 0.2f, 1 }, false, false, false, true, false, {}, 1,
      { { 0, 0, 3 }, { 1.2f, 0, 1.6f }, { 0, 2.4f, 3.2f } } },
    { "GL_RESCALE_NORMAL under a scaled modelview", 1, { 0 }, { ES1_WHITE_DIRECTIONAL },
      { 0.2f, 0.2f, 0.2f, 1 }, { 0.8f, 0.8f, 0.8f, 1 }, { 0, 0, 0, 1 }, { 0, 0, 0, 1 }, 0,
      { 0.2f, 0.2f, 0.2f, 1 }, false, false, false, false, true, {}, 2,
      { { 0, 0, 1 }, { 0.6f, 0, 0.8f }, { 0, 0.6f, 0.8f } } },
    { "no light enabled: emission and the scene ambient", 0, {}, {},
      { 0.5f, 0.25f, 1, 1 }, { 0.8f, 0.8f, 0.8f, 0.5f }, { 0, 0, 0, 1 }, { 0.1f, 0.2f, 0.3f, 1 }, 0,
      { 0.4f, 0.4f, 0.4f, 1 }, false, false, false, false, false, {}, 1,
      { { 0, 0, 1 }, { 0, 0, 1 }, { 0, 0, 1 } } },
    /* Curved meshes: every slot of the many-lights program, lights given
     * out of order, spot cones whose edges fall between vertices. */
    { "eight lights of every kind over a curved mesh", 8, { 0, 1, 2, 3, 4, 5, 6, 7 },
      { { { 0, 0, 0, 1 }, { 0.15f, 0.15f, 0.15f, 1 }, { 0.3f, 0.3f, 0.3f, 1 }, { 0, 0, 1, 0 }, { 0, 0, -1 }, 0, 180,
          { 1, 0, 0 } },
        { { 0, 0, 0, 1 }, { 0.4f, 0, 0, 1 }, { 0, 0, 0, 1 }, { 1, 0, 0.5f, 0 }, { 0, 0, -1 }, 0, 180, { 1, 0, 0 } },
        { { 0, 0, 0, 1 }, { 0, 0.4f, 0, 1 }, { 0, 0, 0, 1 }, { 0.5f, 0.5f, 1, 1 }, { 0, 0, -1 }, 0, 180,
          { 1, 0.5f, 0 } },
        { { 0, 0, 0, 1 }, { 0, 0, 0.5f, 1 }, { 0, 0, 0, 1 }, { -0.5f, 0, 0.5f, 1 }, { 0, 0, -1 }, 0, 180,
          { 0.5f, 0, 1 } },
        { { 0, 0, 0, 1 }, { 0.3f, 0.3f, 0, 1 }, { 0, 0, 0, 1 }, { 0, 0, 2, 1 }, { 0, 0, -1 }, 4, 20, { 1, 0, 0 } },
        { { 0, 0, 0, 1 }, { 0, 0.2f, 0.3f, 1 }, { 0, 0, 0, 1 }, { -1, -1, 1, 1 }, { 1, 1, -1 }, 0, 45, { 1, 0, 0 } },
        { { 0.05f, 0.05f, 0.05f, 1 }, { 0.2f, 0, 0.2f, 1 }, { 0, 0, 0, 1 }, { 1, -1, 2, 2 }, { 0, 0, -1 }, 0, 180,
          { 1, 0, 0 } },
        { { 0, 0, 0, 1 }, { 0, 0, 0, 1 }, { 0.5f, 0.5f, 0.5f, 1 }, { 0, -1, 1, 0 }, { 0, 0, -1 }, 0, 180,
          { 1, 0, 0 } } },
      { 0.2f, 0.2f, 0.2f, 1 }, { 0.8f, 0.8f, 0.8f, 1 }, { 0.6f, 0.6f, 0.6f, 1 }, { 0.02f, 0, 0.05f, 1 }, 16,
      { 0.1f, 0.1f, 0.1f, 1 }, false, false, false, false, false, {}, 1, {}, 6 },
    { "three lights in scattered slots over a curved mesh", 3, { 6, 1, 4 },
      { { { 0.1f, 0.1f, 0, 1 }, { 0.5f, 0.2f, 0.1f, 1 }, { 0.4f, 0.4f, 0.4f, 1 }, { 0.5f, 0.5f, 1, 1 }, { 0, 0, -1 },
          0, 180, { 0.5f, 0.5f, 0 } },
        { { 0, 0, 0, 1 }, { 0, 0.3f, 0.5f, 1 }, { 0, 0, 0, 1 }, { 0, 1, 0.5f, 0 }, { 0, 0, -1 }, 0, 180, { 1, 0, 0 } },
        { { 0, 0, 0, 1 }, { 0.4f, 0.4f, 0.4f, 1 }, { 0, 0, 0, 1 }, { 0, 0, 2, 1 }, { 0, 0, -1 }, 8, 20, { 1, 0, 0 } } },
      { 0.2f, 0.2f, 0.2f, 1 }, { 0.8f, 0.8f, 0.8f, 1 }, { 0.5f, 0.5f, 0.5f, 1 }, { 0, 0, 0, 1 }, 8,
      { 0.1f, 0.1f, 0.1f, 1 }, false, false, false, false, false, {}, 1, {}, 6 },
    { "two-sided lighting of a curved back-facing mesh", 3, { 0, 2, 4 },
      { { { 0, 0, 0, 1 }, { 0.3f, 0.3f, 0.3f, 1 }, { 0.5f, 0.5f, 0.5f, 1 }, { 0, 0, 1, 0 }, { 0, 0, -1 }, 0, 180,
          { 1, 0, 0 } },
        { { 0, 0, 0, 1 }, { 0, 0.4f, 0, 1 }, { 0, 0, 0, 1 }, { 0.5f, 0.5f, 1, 1 }, { 0, 0, -1 }, 0, 180,
          { 1, 0.5f, 0 } },
        { { 0, 0, 0, 1 }, { 0.3f, 0, 0.3f, 1 }, { 0, 0, 0, 1 }, { 0, 0, 2, 1 }, { 0, 0, -1 }, 4, 20, { 1, 0, 0 } } },
      { 0.2f, 0.2f, 0.2f, 1 }, { 0.8f, 0.8f, 0.8f, 1 }, { 0.6f, 0.6f, 0.6f, 1 }, { 0, 0, 0, 1 }, 16,
      { 0.1f, 0.1f, 0.1f, 1 }, true, true, false, false, false, {}, 1, {}, 6 },
    { "flat shading of a curved two-sided back-facing mesh", 2, { 1, 3 },
      { { { 0.1f, 0, 0, 1 }, { 0.6f, 0.2f, 0, 1 }, { 0.4f, 0.4f, 0.4f, 1 }, { 1, 0, 1, 0 }, { 0, 0, -1 }, 0, 180,
          { 1, 0, 0 } },
        { { 0, 0, 0, 1 }, { 0, 0.3f, 0.6f, 1 }, { 0, 0, 0, 1 }, { -0.5f, 0.5f, 1, 1 }, { 0, 0, -1 }, 0, 180,
          { 1, 1, 0 } } },
      { 0.2f, 0.2f, 0.2f, 1 }, { 0.8f, 0.8f, 0.8f, 0.6f }, { 0.6f, 0.6f, 0.6f, 1 }, { 0, 0, 0, 1 }, 8,
      { 0.1f, 0.1f, 0.1f, 1 }, true, true, false, false, false, {}, 1, {}, 4, true },
};

/* The vertices of a row's triangles: position and normal, three per
 * triangle, counter-clockwise from the front unless the row draws back
 * faces. A mesh is the cap z = 0.5 - (x^2 + y^2) / 4 over the window with
 * its own normals, pointing away from the eye on back faces. */
struct es1_lit_vertex {
    float position[3], normal[3];
};

std::vector<es1_lit_vertex> es1_light_vertices(const es1_light_row &row)
{
    std::vector<es1_lit_vertex> v;
    if (!row.mesh) {
        const float positions[3][3] = { { -1, -1, 0 }, { 3, -1, 0 }, { -1, 3, 0 } };
        for (int k = 0; k < 3; ++k) {
            es1_lit_vertex e;
            memcpy(e.position, positions[k], sizeof(e.position));
            memcpy(e.normal, row.normals[k], sizeof(e.normal));
            v.push_back(e);
        }
    } else {
        const auto at = [&](uint32_t i, uint32_t j) {
            const float x = -1.0f + 2.0f * i / row.mesh, y = -1.0f + 2.0f * j / row.mesh;
            const float s = row.back_facing ? -1.0f : 1.0f, n = sqrtf(0.25f * (x * x + y * y) + 1);
            return es1_lit_vertex{ { x, y, 0.5f - 0.25f * (x * x + y * y) },
                                   { s * 0.5f * x / n, s * 0.5f * y / n, s / n } };
        };
        for (uint32_t j = 0; j < row.mesh; ++j)
            for (uint32_t i = 0; i < row.mesh; ++i) {
                const es1_lit_vertex quad[6] = { at(i, j),     at(i + 1, j), at(i + 1, j + 1),
                                                 at(i, j),     at(i + 1, j + 1), at(i, j + 1) };
                v.insert(v.end(), quad, quad + 6);
            }
    }
    if (row.back_facing)
        for (size_t t = 0; t < v.size(); t += 3)
            std::swap(v[t + 1], v[t + 2]);
    for (es1_lit_vertex &e : v)
        for (float &c : e.position)
            c /= row.scale;
    return v;
}

/* The lit colour of one vertex (eye-space position and unit or given
 * normal), clamped, from the row's data alone. */
void es1_light_reference(const es1_light_row &row, const double eye[3], const double normal_in[3], bool back,
                         double out[4])
{
    double n[3] = { normal_in[0], normal_in[1], normal_in[2] };
    if (back)
        for (double &c : n)
            c = -c;
    const float *ma = row.colour_material ? row.colour : row.material_ambient;
    const float *md = row.colour_material ? row.colour : row.material_diffuse;
    double c[3];
    for (int i = 0; i < 3; ++i)
        c[i] = row.material_emission[i] + ma[i] * row.model_ambient[i];
    for (uint32_t k = 0; k < row.count; ++k) {
        const es1_light &l = row.lights[k];
        double d[3], len = 0;
        for (int i = 0; i < 3; ++i) {
            d[i] = l.position[3] != 0 ? l.position[i] / l.position[3] - eye[i] : l.position[i];
            len += d[i] * d[i];
        }
        len = sqrt(len);
        double v[3] = { d[0] / len, d[1] / len, d[2] / len };
        double factor = 1;
        if (l.position[3] != 0)
            factor = 1 / (l.attenuation[0] + l.attenuation[1] * len + l.attenuation[2] * len * len);
        if (l.cutoff != 180) {
            double dl = 0, sl = 0;
            for (int i = 0; i < 3; ++i)
                sl += l.direction[i] * l.direction[i];
            for (int i = 0; i < 3; ++i)
                dl += -v[i] * l.direction[i] / sqrt(sl);
            factor *= dl >= cos(l.cutoff * M_PI / 180) ? pow(dl, l.exponent) : 0;
        }
        double nl = n[0] * v[0] + n[1] * v[1] + n[2] * v[2];
        double h[3] = { v[0], v[1], v[2] + 1 }, hl = sqrt(h[0] * h[0] + h[1] * h[1] + h[2] * h[2]);
        double nh = (n[0] * h[0] + n[1] * h[1] + n[2] * h[2]) / hl;
        double shine = nl > 0 ? (row.shininess == 0 ? 1 : nh > 0 ? pow(nh, row.shininess) : 0) : 0;
        for (int i = 0; i < 3; ++i)
            c[i] += factor * (l.ambient[i] * ma[i] + std::max(nl, 0.0) * l.diffuse[i] * md[i] +
                              shine * l.specular[i] * row.material_specular[i]);
    }
    for (int i = 0; i < 3; ++i)
        out[i] = std::min(std::max(c[i], 0.0), 1.0);
    out[3] = std::min(std::max((double)md[3], 0.0), 1.0);
}

class es1_light_test : public es1_draw_test, public testing::WithParamInterface<size_t> {};

TEST_P(es1_light_test, lit_pixels_match_the_lighting_equations)
{
    const es1_light_row &row = ES1_LIGHT_ROWS[GetParam()];
    SCOPED_TRACE(row.name);
    constexpr uint32_t W = 24, H = 24;
    cleared_window(W, H);
    const std::vector<es1_lit_vertex> vertices = es1_light_vertices(row);
    glVertexPointer(3, GL_FLOAT, sizeof(es1_lit_vertex), vertices[0].position);
    glEnableClientState(GL_VERTEX_ARRAY);
    glNormalPointer(GL_FLOAT, sizeof(es1_lit_vertex), vertices[0].normal);
    glEnableClientState(GL_NORMAL_ARRAY);
    /* Lights are given under the identity: eye space is what the row says. */
    glDisable(GL_LIGHT0);
    for (uint32_t k = 0; k < row.count; ++k) {
        const GLenum light = GL_LIGHT0 + row.numbers[k];
        const es1_light &l = row.lights[k];
        glLightfv(light, GL_AMBIENT, l.ambient);
        glLightfv(light, GL_DIFFUSE, l.diffuse);
        glLightfv(light, GL_SPECULAR, l.specular);
        glLightfv(light, GL_POSITION, l.position);
        glLightfv(light, GL_SPOT_DIRECTION, l.direction);
        glLightf(light, GL_SPOT_EXPONENT, l.exponent);
        glLightf(light, GL_SPOT_CUTOFF, l.cutoff);
        glLightf(light, GL_CONSTANT_ATTENUATION, l.attenuation[0]);
        glLightf(light, GL_LINEAR_ATTENUATION, l.attenuation[1]);
        glLightf(light, GL_QUADRATIC_ATTENUATION, l.attenuation[2]);
        glEnable(light);
    }
    glMaterialfv(GL_FRONT_AND_BACK, GL_AMBIENT, row.material_ambient);
    glMaterialfv(GL_FRONT_AND_BACK, GL_DIFFUSE, row.material_diffuse);
    glMaterialfv(GL_FRONT_AND_BACK, GL_SPECULAR, row.material_specular);
    glMaterialfv(GL_FRONT_AND_BACK, GL_EMISSION, row.material_emission);
    glMaterialf(GL_FRONT_AND_BACK, GL_SHININESS, row.shininess);
    glLightModelfv(GL_LIGHT_MODEL_AMBIENT, row.model_ambient);
    glLightModelf(GL_LIGHT_MODEL_TWO_SIDE, row.two_side ? 1.0f : 0.0f);
    if (row.colour_material) {
        glColor4f(row.colour[0], row.colour[1], row.colour[2], row.colour[3]);
        glEnable(GL_COLOR_MATERIAL);
    }
    if (row.normalize)
        glEnable(GL_NORMALIZE);
    if (row.rescale)
        glEnable(GL_RESCALE_NORMAL);
    if (row.flat)
        glShadeModel(GL_FLAT);
    glScalef(row.scale, row.scale, row.scale);
    glEnable(GL_LIGHTING);
    glDrawArrays(GL_TRIANGLES, 0, (GLsizei)vertices.size());
    ASSERT_EQ(take_error(), no_error);
    std::vector<uint8_t> pixels;
    ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));

    /* Per vertex: eye position = the scaled position, normal through the
     * inverse transpose (1 / scale), made unit by rescaling or normalizing;
     * window corners of its triangle. */
    std::vector<std::array<double, 4>> colours(vertices.size());
    std::vector<std::array<double, 2>> corners(vertices.size());
    for (size_t v = 0; v < vertices.size(); ++v) {
        double eye[3], n[3], len = 0;
        for (int i = 0; i < 3; ++i) {
            eye[i] = (double)vertices[v].position[i] * row.scale;
            n[i] = vertices[v].normal[i] / row.scale;
            len += n[i] * n[i];
        }
        for (int i = 0; i < 3 && (row.normalize || row.rescale); ++i)
            n[i] /= row.rescale ? 1.0 / row.scale : sqrt(len);
        es1_light_reference(row, eye, n, row.two_side && row.back_facing, colours[v].data());
        corners[v] = { (eye[0] + 1) * W / 2, (eye[1] + 1) * H / 2 };
    }
    /* Each pixel centre in the first triangle that holds it (shared edges
     * interpolate alike from both sides), its colour interpolated there. */
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            double b[3] = { -1, -1, -1 };
            size_t t = 0;
            for (; t < vertices.size(); t += 3) {
                const double wx[3] = { corners[t][0], corners[t + 1][0], corners[t + 2][0] };
                const double wy[3] = { corners[t][1], corners[t + 1][1], corners[t + 2][1] };
                es1_barycentric(wx, wy, x + 0.5, y + 0.5, b);
                if (b[0] >= -1e-9 && b[1] >= -1e-9 && b[2] >= -1e-9)
                    break;
            }
            ASSERT_LT(t, vertices.size()) << "pixel " << x << ", " << y << " outside the triangles";
            /* Flat: a pixel centre on a shared edge may belong to either
             * triangle's colour. */
            if (row.flat && std::min({ b[0], b[1], b[2] }) < 1e-9)
                continue;
            if (row.flat)
                b[0] = b[1] = 0, b[2] = 1;
            for (int k = 0; k < 4; ++k) {
                const double want =
                    (b[0] * colours[t][k] + b[1] * colours[t + 1][k] + b[2] * colours[t + 2][k]) * 255;
                EXPECT_NEAR(pixels[(y * W + x) * 4 + k], want, 3.0) << "pixel " << x << ", " << y << " channel " << k;
            }
        }
}

INSTANTIATE_TEST_SUITE_P(rows, es1_light_test,
                         testing::Range<size_t>(0, sizeof(ES1_LIGHT_ROWS) / sizeof(ES1_LIGHT_ROWS[0])));

/* Coordinate generation on the simulator: a cube map of six one-texel faces
 * of distinct colours, looked up with the eye-space normal or the view
 * direction reflected about it. The host model interpolates the per-vertex
 * vectors and picks the face of the major axis; pixels within 5% of a tie
 * are not checked. */
struct es1_texgen_row {
    const char *name;
    GLint mode;
    float translate_z;
    float normals[3][3];
};

const es1_texgen_row ES1_TEXGEN_ROWS[] = {
    { "normal map, +x", GL_NORMAL_MAP_OES, 0, { { 1, 0, 0.2f }, { 1, 0.1f, 0 }, { 1, 0, -0.3f } } },
    { "normal map, -y", GL_NORMAL_MAP_OES, 0, { { 0, -1, 0 }, { 0.2f, -1, 0 }, { 0, -1, 0.4f } } },
    { "normal map, faces across the triangle", GL_NORMAL_MAP_OES, 0, { { 0, 0, -1 }, { 1, 0, 0 }, { 0, 1, 0 } } },
    { "reflection map facing the eye", GL_REFLECTION_MAP_OES, -2, { { 0, 0, 1 }, { 0, 0, 1 }, { 0, 0, 1 } } },
    { "reflection map of tilted normals", GL_REFLECTION_MAP_OES, -2,
      { { 0.7071f, 0, 0.7071f }, { 0, 0.7071f, 0.7071f }, { -0.7071f, 0, 0.7071f } } },
};

const uint8_t ES1_CUBE_FACES[6][4] = {
    { 255, 0, 0, 255 }, { 0, 255, 255, 255 }, { 0, 255, 0, 255 },
    { 255, 0, 255, 255 }, { 0, 0, 255, 255 }, { 255, 255, 0, 255 },
}; /* +x, -x, +y, -y, +z, -z */

class es1_texgen_test : public es1_draw_test, public testing::WithParamInterface<size_t> {};

TEST_P(es1_texgen_test, generated_coordinates_pick_their_cube_faces)
{
    const es1_texgen_row &row = ES1_TEXGEN_ROWS[GetParam()];
    SCOPED_TRACE(row.name);
    constexpr uint32_t W = 16, H = 16;
    cleared_window(W, H);
    static const float positions[3][3] = { { -1, -1, 0 }, { 3, -1, 0 }, { -1, 3, 0 } };
    glVertexPointer(3, GL_FLOAT, 0, positions);
    glEnableClientState(GL_VERTEX_ARRAY);
    glNormalPointer(GL_FLOAT, 0, row.normals);
    glEnableClientState(GL_NORMAL_ARRAY);
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_CUBE_MAP_OES, texture);
    for (GLenum face = 0; face < 6; ++face)
        glTexImage2D(GL_TEXTURE_CUBE_MAP_POSITIVE_X_OES + face, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     ES1_CUBE_FACES[face]);
    glTexParameteri(GL_TEXTURE_CUBE_MAP_OES, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_CUBE_MAP_OES, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glEnable(GL_TEXTURE_CUBE_MAP_OES);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    glTexGeniOES(GL_TEXTURE_GEN_STR_OES, GL_TEXTURE_GEN_MODE_OES, row.mode);
    glEnable(GL_TEXTURE_GEN_STR_OES);
    /* The projection keeps the translated triangle where it was. */
    glMatrixMode(GL_PROJECTION);
    glTranslatef(0, 0, -row.translate_z);
    glMatrixMode(GL_MODELVIEW);
    glTranslatef(0, 0, row.translate_z);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    ASSERT_EQ(take_error(), no_error);
    std::vector<uint8_t> pixels;
    ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));

    double vectors[3][3];
    for (int v = 0; v < 3; ++v) {
        const double n[3] = { row.normals[v][0], row.normals[v][1], row.normals[v][2] };
        if (row.mode == GL_NORMAL_MAP_OES) {
            memcpy(vectors[v], n, sizeof(n));
            continue;
        }
        double u[3] = { positions[v][0], positions[v][1], positions[v][2] + row.translate_z };
        const double len = sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
        const double nu = (n[0] * u[0] + n[1] * u[1] + n[2] * u[2]) / len;
        for (int i = 0; i < 3; ++i)
            vectors[v][i] = u[i] / len - 2 * n[i] * nu;
    }
    uint32_t checked = 0;
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            static const double wx[3] = { 0, 2 * W, 0 }, wy[3] = { 0, 0, 2 * H };
            double b[3];
            es1_barycentric(wx, wy, x + 0.5, y + 0.5, b);
            double r[3], mag[3];
            for (int i = 0; i < 3; ++i) {
                r[i] = b[0] * vectors[0][i] + b[1] * vectors[1][i] + b[2] * vectors[2][i];
                mag[i] = fabs(r[i]);
            }
            const int axis = mag[0] >= mag[1] && mag[0] >= mag[2] ? 0 : mag[1] >= mag[2] ? 1 : 2;
            const double second = std::max(mag[(axis + 1) % 3], mag[(axis + 2) % 3]);
            if (mag[axis] < 1.05 * second)
                continue;
            const uint8_t *want = ES1_CUBE_FACES[2 * axis + (r[axis] < 0)];
            ++checked;
            for (int k = 0; k < 4; ++k)
                EXPECT_EQ(pixels[(y * W + x) * 4 + k], want[k]) << "pixel " << x << ", " << y << " channel " << k;
        }
    EXPECT_GT(checked, W * H / 2);
}

INSTANTIATE_TEST_SUITE_P(rows, es1_texgen_test,
                         testing::Range<size_t>(0, sizeof(ES1_TEXGEN_ROWS) / sizeof(ES1_TEXGEN_ROWS[0])));

/* Vertex skinning on the simulator: each vertex blends the palette matrices
 * its indices name by its weights (as many as the smaller of the two arrays'
 * sizes). The host model transforms the vertices the same way and checks
 * which pixel centres the triangle covers (centres within 0.05 pixel of an
 * edge are not checked); lit rows also check the colour the blended normal
 * gives. */
struct es1_skin_row {
    const char *name;
    uint32_t matrices;
    float palette[3][16];
    GLint index_size, weight_size;
    uint8_t indices[3][4];
    float weights[3][4];
    bool lit;
};

#define ES1_IDENTITY { 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1 }
#define ES1_SHIFT(x, y) { 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, 0, 1 }
#define ES1_HALF { 0.5f, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 1 }
/* A quarter turn about y: +z normals turn to +x. */
#define ES1_TURN_Y { 0, 0, -1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1 }

const es1_skin_row ES1_SKIN_ROWS[] = {
    { "one unit picks a shifted matrix", 2, { ES1_IDENTITY, ES1_SHIFT(0.5f, 0.25f) }, 1, 1,
      { { 1 }, { 1 }, { 1 } }, { { 1 }, { 1 }, { 1 } }, false },
    { "two units blend two matrices per vertex", 3, { ES1_SHIFT(-0.5f, 0), ES1_HALF, ES1_SHIFT(0, 0.5f) }, 2, 2,
      { { 0, 1 }, { 1, 2 }, { 2, 0 } }, { { 0.5f, 0.5f }, { 0.25f, 0.75f }, { 1, 0 } }, false },
    { "weights past the smaller array size are not used", 2, { ES1_HALF, ES1_SHIFT(2, 2) }, 2, 4,
      { { 0, 1 }, { 0, 1 }, { 0, 1 } }, { { 1, 0, 0.5f, 0.5f }, { 1, 0, 0.5f, 0.5f }, { 1, 0, 0.5f, 0.5f } },
      false },
    { "lit: the blended normal turns with its matrices", 2, { ES1_IDENTITY, ES1_TURN_Y }, 2, 2,
      { { 0, 1 }, { 0, 1 }, { 0, 1 } }, { { 1, 0 }, { 0.5f, 0.5f }, { 0, 1 } }, true },
};

class es1_skin_test : public es1_draw_test, public testing::WithParamInterface<size_t> {};

TEST_P(es1_skin_test, skinned_vertices_land_where_their_palette_puts_them)
{
    const es1_skin_row &row = ES1_SKIN_ROWS[GetParam()];
    SCOPED_TRACE(row.name);
    constexpr uint32_t W = 16, H = 16;
    cleared_window(W, H);
    static const float positions[3][3] = { { -0.75f, -0.75f, 0 }, { 0.5f, -0.5f, 0 }, { -0.5f, 0.625f, 0 } };
    static const float normals[3][3] = { { 0, 0, 1 }, { 0, 0, 1 }, { 0, 0, 1 } };
    glVertexPointer(3, GL_FLOAT, 0, positions);
    glEnableClientState(GL_VERTEX_ARRAY);
    glMatrixIndexPointerOES(row.index_size, GL_UNSIGNED_BYTE, 4, row.indices);
    glEnableClientState(GL_MATRIX_INDEX_ARRAY_OES);
    glWeightPointerOES(row.weight_size, GL_FLOAT, 16, row.weights);
    glEnableClientState(GL_WEIGHT_ARRAY_OES);
    glMatrixMode(GL_MATRIX_PALETTE_OES);
    for (uint32_t k = 0; k < row.matrices; ++k) {
        glCurrentPaletteMatrixOES(k);
        glLoadMatrixf(row.palette[k]);
    }
    glMatrixMode(GL_MODELVIEW);
    glEnable(GL_MATRIX_PALETTE_OES);
    glColor4f(1, 0.5f, 0, 1);
    if (row.lit) {
        glNormalPointer(GL_FLOAT, 0, normals);
        glEnableClientState(GL_NORMAL_ARRAY);
        const float light[4] = { 1, 0, 1, 0 }, white[4] = { 1, 1, 1, 1 }, black[4] = { 0, 0, 0, 1 };
        glLightfv(GL_LIGHT0, GL_POSITION, light);
        glMaterialfv(GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE, white);
        glLightModelfv(GL_LIGHT_MODEL_AMBIENT, black);
        glEnable(GL_LIGHTING);
        glEnable(GL_LIGHT0);
        glEnable(GL_NORMALIZE);
    }
    glDrawArrays(GL_TRIANGLES, 0, 3);
    ASSERT_EQ(take_error(), no_error);
    std::vector<uint8_t> pixels;
    ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));

    const uint32_t units = (uint32_t)std::min(row.index_size, row.weight_size);
    double wx[3], wy[3], colour[3][4];
    for (int v = 0; v < 3; ++v) {
        double p[4] = {}, n[3] = {};
        for (uint32_t k = 0; k < units; ++k) {
            const float *m = row.palette[row.indices[v][k]], w = row.weights[v][k];
            for (int i = 0; i < 4; ++i)
                p[i] += w * (m[i] * positions[v][0] + m[4 + i] * positions[v][1] + m[8 + i] * positions[v][2] + m[12 + i]);
            for (int i = 0; i < 3; ++i)
                n[i] += w * (m[i] * normals[v][0] + m[4 + i] * normals[v][1] + m[8 + i] * normals[v][2]);
        }
        wx[v] = (p[0] / p[3] + 1) * W / 2;
        wy[v] = (p[1] / p[3] + 1) * H / 2;
        /* Lit: white light from (1, 0, 1), no ambient: the diffuse term. */
        const double len = sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        const double diffuse = std::max(0.0, (n[0] + n[2]) / (len * sqrt(2.0)));
        const double lit[4] = { diffuse, diffuse, diffuse, 1 }, plain[4] = { 1, 0.5, 0, 1 };
        memcpy(colour[v], row.lit ? lit : plain, sizeof(lit));
    }
    uint32_t inside = 0;
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            double b[3];
            const double area = es1_barycentric(wx, wy, x + 0.5, y + 0.5, b);
            const double edge = std::min({ b[0], b[1], b[2] }) * fabs(area) /
                                std::max({ hypot(wx[1] - wx[0], wy[1] - wy[0]), hypot(wx[2] - wx[1], wy[2] - wy[1]),
                                           hypot(wx[0] - wx[2], wy[0] - wy[2]) });
            if (fabs(edge) < 0.05)
                continue;
            inside += edge > 0;
            for (int k = 0; k < 4; ++k) {
                const double want =
                    edge > 0 ? (b[0] * colour[0][k] + b[1] * colour[1][k] + b[2] * colour[2][k]) * 255 : 0;
                EXPECT_NEAR(pixels[(y * W + x) * 4 + k], want, 3.0) << "pixel " << x << ", " << y << " channel " << k;
            }
        }
    EXPECT_GT(inside, 8u);
}

INSTANTIATE_TEST_SUITE_P(rows, es1_skin_test,
                         testing::Range<size_t>(0, sizeof(ES1_SKIN_ROWS) / sizeof(ES1_SKIN_ROWS[0])));

/* The program caches: what a draw generates, links and reuses. */
class es1_cache_test : public es1_draw_test {
protected:
    void SetUp() override
    {
        es1_draw_test::SetUp();
        zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
        bind_window(8, 8);
        static const float positions[] = { -1, -1, 0, 3, -1, 0, -1, 3, 0 };
        glVertexPointer(3, GL_FLOAT, 0, positions);
        glEnableClientState(GL_VERTEX_ARRAY);
    }
    gles1_program_counters counters() { return gles1_programs_counters(ctx); }
    gles_test_error draw()
    {
        glDrawArrays(GL_TRIANGLES, 0, 3);
        return take_error();
    }
};

TEST_F(es1_cache_test, identical_state_reuses_and_keys_decide_new_variants)
{
    ASSERT_EQ(draw(), no_error);
    const gles_program_link_result *first = gles1_program_selected(ctx);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(draw(), no_error);
    EXPECT_EQ(gles1_program_selected(ctx), first);
    gles1_program_counters c = counters();
    EXPECT_EQ(c.vertex_generated, 1u);
    EXPECT_EQ(c.fragment_generated, 1u);
    EXPECT_EQ(c.pairs_linked, 1u);

    glEnable(GL_FOG);
    glFogf(GL_FOG_MODE, GL_LINEAR);
    ASSERT_EQ(draw(), no_error);
    c = counters();
    EXPECT_EQ(c.vertex_generated, 2u) << "fog needs the eye distance";
    EXPECT_EQ(c.fragment_generated, 2u);
    const float red[4] = { 1, 0, 0, 1 };
    glFogfv(GL_FOG_COLOR, red); /* a uniform: the same variants */
    ASSERT_EQ(draw(), no_error);
    EXPECT_EQ(counters().pairs_linked, 3u - 1u);
    glFogf(GL_FOG_MODE, GL_EXP);
    ASSERT_EQ(draw(), no_error);
    c = counters();
    EXPECT_EQ(c.vertex_generated, 2u);
    EXPECT_EQ(c.fragment_generated, 3u);
    EXPECT_EQ(c.pairs_linked, 3u);
    glDisable(GL_FOG); /* back to the first program */
    ASSERT_EQ(draw(), no_error);
    EXPECT_EQ(gles1_program_selected(ctx), first);
    EXPECT_EQ(counters().pairs_linked, 3u);
}

TEST_F(es1_cache_test, a_generator_failure_records_out_of_memory_and_keeps_the_caches)
{
    ASSERT_EQ(draw(), no_error);
    gles1_programs_set_generator(ctx, [](const cmpbe_shadergen_fragment_state *, uint32_t *size) -> void * {
        *size = 0;
        return nullptr;
    });
    glEnable(GL_ALPHA_TEST);
    glAlphaFunc(GL_GREATER, 0.5f);
    EXPECT_EQ(draw(), err(GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY));
    glDisable(GL_ALPHA_TEST);
    EXPECT_EQ(draw(), no_error) << "the cached program still serves";
    gles1_programs_set_generator(ctx, nullptr);
    glEnable(GL_ALPHA_TEST);
    EXPECT_EQ(draw(), no_error);
    EXPECT_EQ(counters().pairs_linked, 2u);
}

TEST_F(es1_cache_test, programs_held_by_the_frame_grow_the_caches)
{
    /* Seventeen fragment keys (alpha functions and fog modes) drawn into
     * one frame that is not flushed: nothing can be reused. */
    const GLenum functions[] = { GL_NEVER, GL_LESS, GL_EQUAL, GL_LEQUAL, GL_GREATER, GL_NOTEQUAL, GL_GEQUAL };
    const GLfloat modes[] = { GL_LINEAR, GL_EXP, GL_EXP2 };
    glEnable(GL_ALPHA_TEST);
    glEnable(GL_FOG);
    uint32_t drawn = 0;
    for (GLfloat mode : modes)
        for (GLenum function : functions)
            if (drawn < 17) {
                glFogf(GL_FOG_MODE, mode);
                glAlphaFunc(function, 0.5f);
                ASSERT_EQ(draw(), no_error) << drawn;
                ++drawn;
            }
    const gles1_program_counters c = counters();
    EXPECT_EQ(c.pairs_linked, 17u);
    EXPECT_EQ(c.fragment_generated, 17u);
    EXPECT_EQ(c.grown, 3u + 2u) << "three first tables, then the fragment and pair tables doubled";
    EXPECT_EQ(c.capacity[0], 16u) << "two vertex keys: fog on with alpha test";
    EXPECT_EQ(c.capacity[1], 32u);
    EXPECT_EQ(c.capacity[2], 32u);
}

/* Two fragment keys of one hash (found by a search over F1) are kept apart:
 * each gets its own shader and pair, and each is found again. The stand-in
 * generator returns the container of the state's own key for both. */
cmpbe_shadergen_fragment_state es1_fixture_key;

TEST_F(es1_cache_test, fragment_keys_of_one_hash_get_their_own_programs)
{
    ASSERT_EQ(draw(), no_error);
    const cmpbe_shadergen_vertex_state vertex_key = ctx->ff_state->vertex_key;
    es1_fixture_key = ctx->ff_state->fragment_key;
    cmpbe_shadergen_fragment_state keys[2] = { es1_fixture_key, es1_fixture_key };
    std::unordered_map<uint32_t, uint32_t> seen;
    bool found = false;
    for (uint32_t i = 0; i < (1u << 18) && !found; ++i) {
        keys[0].words[CMPBE_SG_F1] = i * 0x9E3779B1u;
        const auto at = seen.emplace(fragment_shadergen_hash(&keys[0]), i);
        if (!at.second) {
            keys[1].words[CMPBE_SG_F1] = at.first->second * 0x9E3779B1u;
            found = true;
        }
    }
    ASSERT_TRUE(found);
    ASSERT_EQ(fragment_shadergen_hash(&keys[0]), fragment_shadergen_hash(&keys[1]));
    ASSERT_FALSE(fragment_shadergen_equal(&keys[0], &keys[1]));
    gles1_programs_set_generator(ctx, [](const cmpbe_shadergen_fragment_state *, uint32_t *size) -> void * {
        return cmpbe_fixed_function_shader_generate(&es1_fixture_key, size, 0, link_malloc_callback,
                                                    link_free_callback);
    });
    const gles1_program_counters before = counters();
    gles_program_link_result *programs[2] = {};
    for (uint32_t k = 0; k < 2; ++k) {
        programs[k] = gles1_programs_select_keys(ctx, &vertex_key, &keys[k]);
        ASSERT_NE(programs[k], nullptr) << k;
    }
    EXPECT_NE(programs[0], programs[1]);
    gles1_program_counters c = counters();
    EXPECT_EQ(c.fragment_generated, before.fragment_generated + 2);
    EXPECT_EQ(c.pairs_linked, before.pairs_linked + 2);
    for (uint32_t k = 0; k < 2; ++k)
        EXPECT_EQ(gles1_programs_select_keys(ctx, &vertex_key, &keys[k]), programs[k]) << k;
    c = counters();
    EXPECT_EQ(c.fragment_generated, before.fragment_generated + 2);
    EXPECT_EQ(c.pairs_linked, before.pairs_linked + 2);
    gles1_programs_set_generator(ctx, nullptr);
    EXPECT_EQ(take_error(), no_error);
}

/* Indexed draws take the same path: an index list drawing the window's
 * lower half in the colour of its vertices. */
TEST_F(es1_cache_test, draw_elements_reads_its_indices_and_colours)
{
    static const float positions[] = { -1, -1, 0, 1, -1, 0, 1, 0, 0, -1, 0, 0 };
    static const float colours[] = { 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1 };
    static const GLubyte indices[] = { 0, 1, 2, 0, 2, 3 };
    glVertexPointer(3, GL_FLOAT, 0, positions);
    glColorPointer(4, GL_FLOAT, 0, colours);
    glEnableClientState(GL_COLOR_ARRAY);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_BYTE, indices);
    ASSERT_EQ(take_error(), no_error);
    std::vector<uint8_t> pixels;
    ASSERT_NO_FATAL_FAILURE(read_window(8, 8, &pixels));
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x) {
            const uint8_t *p = &pixels[(y * 8 + x) * 4];
            const uint8_t want = y < 4 ? 255 : 0;
            EXPECT_EQ(p[2], want) << x << ", " << y;
            EXPECT_EQ(p[3], want) << x << ", " << y;
        }
}

/* Points of a fixed size cover their square; with sprite coordinates each
 * quarter reads one texel of a 2x2 texture (t runs downwards). Every pixel
 * of the window is checked. */
TEST_F(es1_cache_test, fixed_size_sprites_cover_their_squares)
{
    constexpr uint32_t W = 16, H = 16;
    bind_window(W, H);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    static const float centre[] = { 0, 0, 0 };
    glVertexPointer(3, GL_FLOAT, 0, centre);
    es1_texture_setup(GL_REPLACE);
    glDisableClientState(GL_TEXTURE_COORD_ARRAY);
    glEnable(GL_POINT_SPRITE_OES);
    glTexEnvi(GL_POINT_SPRITE_OES, GL_COORD_REPLACE_OES, GL_TRUE);
    glPointSize(8.0f);
    glDrawArrays(GL_POINTS, 0, 1);
    ASSERT_EQ(take_error(), no_error);
    std::vector<uint8_t> pixels;
    ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            const bool inside = x >= 4 && x < 12 && y >= 4 && y < 12;
            const uint8_t *t = inside ? ES1_TEXELS[(y < 8 ? 2 : 0) + (x < 8 ? 0 : 1)] : nullptr;
            for (uint32_t k = 0; k < 4; ++k)
                ASSERT_EQ(pixels[(y * W + x) * 4 + k], t ? t[k] : 0) << "pixel " << x << ", " << y << " channel " << k;
        }
}

/* Sizes computed per vertex: from the point-size array, and a constant
 * size attenuated by 1 / sqrt(4) = 1 / 2; every pixel against the squares. */
TEST_F(es1_cache_test, computed_point_sizes_cover_their_squares)
{
    constexpr uint32_t W = 16, H = 16;
    struct row {
        const char *name;
        bool array;
        float sizes[2]; /* the sizes set, then drawn */
        float drawn[2];
    };
    const row rows[] = {
        { "point-size array", true, { 2, 6 }, { 2, 6 } },
        { "attenuated constant size", false, { 8, 8 }, { 4, 4 } },
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        bind_window(W, H);
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        glColor4f(1, 1, 1, 1);
        static const float points[] = { -0.5f, -0.5f, 0, 0.5f, 0.5f, 0 };
        glVertexPointer(3, GL_FLOAT, 0, points);
        if (r.array) {
            glPointSizePointerOES(GL_FLOAT, 0, r.sizes);
            glEnableClientState(GL_POINT_SIZE_ARRAY_OES);
        } else {
            glPointSize(r.sizes[0]);
            const float attenuation[3] = { 4, 0, 0 };
            glPointParameterfv(GL_POINT_DISTANCE_ATTENUATION, attenuation);
        }
        glDrawArrays(GL_POINTS, 0, 2);
        ASSERT_EQ(take_error(), no_error);
        std::vector<uint8_t> pixels;
        ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));
        const float centres[2] = { 4, 12 };
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x) {
                bool inside = false;
                for (uint32_t p = 0; p < 2; ++p)
                    inside = inside || (fabsf(x + 0.5f - centres[p]) < r.drawn[p] / 2 &&
                                        fabsf(y + 0.5f - centres[p]) < r.drawn[p] / 2);
                ASSERT_EQ(pixels[(y * W + x) * 4], inside ? 255 : 0) << "pixel " << x << ", " << y;
            }
        glDisableClientState(GL_POINT_SIZE_ARRAY_OES);
        const float none[3] = { 1, 0, 0 };
        glPointParameterfv(GL_POINT_DISTANCE_ATTENUATION, none);
    }
}

/* ---- Draw-texture rectangles ---- */

TEST_F(es1_draw_test, draw_texture_checks_its_arguments)
{
    bind_window(8, 8);
    struct row {
        const char *name;
        void (*call)();
        gles_test_error expected;
    };
    const row rows[] = {
        { "width 0", [] { glDrawTexfOES(0, 0, 0, 0.0f, 4); }, err(GLES_INVALID_VALUE, 125) },
        { "negative width", [] { glDrawTexiOES(0, 0, 0, -1, 4); }, err(GLES_INVALID_VALUE, 125) },
        { "negative height", [] { glDrawTexsOES(0, 0, 0, 4, -2); }, err(GLES_INVALID_VALUE, 126) },
        { "height 0 as 16.16", [] { glDrawTexxOES(0, 0, 0, 1 << 16, 0); }, err(GLES_INVALID_VALUE, 126) },
        { "width before height", [] { glDrawTexfOES(0, 0, 0, 0.0f, 0.0f); }, err(GLES_INVALID_VALUE, 125) },
        { "null GLfixed vector", [] { glDrawTexxvOES(nullptr); }, err(GLES_INVALID_VALUE, 59) },
        { "null GLfloat vector", [] { glDrawTexfvOES(nullptr); }, err(GLES_INVALID_VALUE, 59) },
        { "null GLint vector", [] { glDrawTexivOES(nullptr); }, err(GLES_INVALID_VALUE, 59) },
        { "null GLshort vector", [] { glDrawTexsvOES(nullptr); }, err(GLES_INVALID_VALUE, 59) },
        { "a vector's fourth value is the width", [] {
              const GLint v[5] = { 0, 0, 0, 0, 4 };
              glDrawTexivOES(v);
          },
          err(GLES_INVALID_VALUE, 125) },
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        r.call();
        EXPECT_EQ(take_error(), r.expected);
    }
}

/* Every turn and flip covers the rectangle the surface's own rotation of
 * rectangles (the scissor's and viewport's) gives; at a quarter turn a
 * rectangle at (x, y) of w x h covers x from W - y - h to W - y and y from
 * x to x + w. */
TEST(draw_tex_geometry, corners_cover_the_turned_rectangle)
{
    const uint32_t W = 64, H = 48;
    const int32_t in[4] = { 5, 7, 11, 3 };
    for (uint32_t r = 0; r < 4; ++r)
        for (uint32_t flip = 0; flip < 2; ++flip) {
            SCOPED_TRACE(testing::Message() << "rotation " << r << " flip " << flip);
            float c[4][2];
            gles1_draw_tex_corners(5, 7, 11, 3, W, H, r, flip, c);
            int32_t want[4];
            gles_rotate_rect(in, W, H, r, flip, want);
            float lo[2] = { c[0][0], c[0][1] }, hi[2] = { c[0][0], c[0][1] };
            for (uint32_t k = 1; k < 4; ++k)
                for (uint32_t a = 0; a < 2; ++a) {
                    lo[a] = std::min(lo[a], c[k][a]);
                    hi[a] = std::max(hi[a], c[k][a]);
                }
            EXPECT_EQ(lo[0], (float)want[0]);
            EXPECT_EQ(lo[1], (float)want[1]);
            EXPECT_EQ(hi[0] - lo[0], (float)want[2]);
            EXPECT_EQ(hi[1] - lo[1], (float)want[3]);
            /* A strip: corners 1 and 2 are opposite each other. */
            EXPECT_EQ(c[1][0] + c[2][0], c[0][0] + c[3][0]);
            EXPECT_EQ(c[1][1] + c[2][1], c[0][1] + c[3][1]);
        }
    float c[4][2];
    gles1_draw_tex_corners(5, 7, 11, 3, W, H, 1, 0, c);
    EXPECT_EQ(std::min({ c[0][0], c[1][0], c[2][0], c[3][0] }), (float)(W - 7 - 3));
    EXPECT_EQ(std::max({ c[0][0], c[1][0], c[2][0], c[3][0] }), (float)(W - 7));
    EXPECT_EQ(std::min({ c[0][1], c[1][1], c[2][1], c[3][1] }), 5.0f);
    EXPECT_EQ(std::max({ c[0][1], c[1][1], c[2][1], c[3][1] }), 16.0f);
    gles1_draw_tex_corners(5, 7, 11, 3, W, H, 4, 0, c);
    for (const auto &corner : c)
        EXPECT_EQ(corner[0] * corner[0] + corner[1] * corner[1], 0.0f) << "an unknown turn";
}

/* The header, the entries of a fragment stage's varying table (up to the
 * 13 locations a fixed-function one can read) and the units' records
 * always end before the positions, which end the block. */
TEST(draw_tex_geometry, the_coordinate_block_holds_its_parts)
{
    for (uint32_t entries = 0; entries <= 13; ++entries)
        for (uint32_t m = 0; m <= 8; ++m) {
            uint32_t positions = 0;
            const uint32_t size = gles1_draw_tex_layout(entries, m, &positions);
            EXPECT_EQ(positions % 64, 0u);
            EXPECT_GE(positions, 16 + 8 * entries + 32 * m) << entries << " " << m;
            EXPECT_LT(positions, 16 + 8 * entries + 32 * m + 64) << entries << " " << m;
            EXPECT_EQ(positions + 64, size) << entries << " " << m;
        }
    uint32_t positions = 0;
    EXPECT_EQ(gles1_draw_tex_layout(0, 0, &positions), 128u) << "no unit: the header and the positions";
    EXPECT_EQ(positions, 64u);
}

/* On the simulator: a 4x4 texture cropped to its middle 2x2 texels, drawn
 * as a 4x4 rectangle; every pixel of the window is checked. */
class es1_draw_tex_test : public es1_draw_test {
protected:
    static constexpr uint32_t W = 16, H = 16;
    uint8_t texels[4][4][4] = {};
    void SetUp() override
    {
        es1_draw_test::SetUp();
        zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
        bind_window(W, H);
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        for (uint32_t y = 0; y < 4; ++y)
            for (uint32_t x = 0; x < 4; ++x) {
                uint8_t *t = texels[y][x];
                t[0] = (uint8_t)(40 + 60 * x);
                t[1] = (uint8_t)(40 + 60 * y);
                t[2] = (uint8_t)(200 - 16 * (x + 4 * y));
                t[3] = 255;
            }
        GLuint texture = 0;
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_2D, texture);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        const GLint crop[4] = { 1, 1, 2, 2 };
        glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_CROP_RECT_OES, crop);
        glEnable(GL_TEXTURE_2D);
        glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    }
    /* The window against the rectangle at (x0, y0) of 4x4 pixels (each
     * 2x2 block one cropped texel, times `scale`), black elsewhere. */
    void expect_rectangle(uint32_t x0, uint32_t y0, const float scale[4])
    {
        std::vector<uint8_t> pixels;
        ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x) {
                const bool inside = x >= x0 && x < x0 + 4 && y >= y0 && y < y0 + 4;
                const uint8_t *t = inside ? texels[1 + (y - y0) / 2][1 + (x - x0) / 2] : nullptr;
                for (uint32_t k = 0; k < 4; ++k) {
                    const int want = t ? (int)lrintf(t[k] * scale[k]) : 0;
                    ASSERT_LE(abs(int(pixels[(y * W + x) * 4 + k]) - want), 1)
                        << "pixel " << x << ", " << y << " channel " << k;
                }
            }
    }
};

TEST_F(es1_draw_tex_test, a_cropped_texture_fills_its_rectangle)
{
    glDrawTexiOES(2, 3, 0, 4, 4);
    ASSERT_EQ(take_error(), no_error);
    const float one[4] = { 1, 1, 1, 1 };
    ASSERT_NO_FATAL_FAILURE(expect_rectangle(2, 3, one));
    EXPECT_TRUE(frame_jobs(VERTEX_JOB).empty()) << "no vertex shader runs";
}

/* The ES 1.1 path through the driver: a textured triangle in front (GL_MODULATE
 * with the current colour), then a quad behind it into an FBO with depth,
 * nearest and linear, every pixel against reference_raster.h within 1 LSB;
 * no job unmodelled. */
TEST_F(es1_draw_test, a_modulated_depth_tested_frame_matches_a_cpu_rasteriser)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 40, H = 24, T = 4;
    bind_window(8, 8);
    uint8_t texels[T * T * 4];
    for (uint32_t i = 0; i < T * T; ++i) {
        const uint8_t texel[4] = { uint8_t(16 * i + 5), uint8_t(250 - 11 * i), uint8_t(i & 2 ? 200 : 40),
                                   uint8_t(255 - 9 * i) };
        memcpy(&texels[4 * i], texel, 4);
    }
    GLuint texture = 0, fbo = 0, rbo[2] = {};
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, T, T, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels);
    glEnable(GL_TEXTURE_2D);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    const float colour[4] = { 0.75f, 1.0f, 0.5f, 0.875f };
    glColor4f(colour[0], colour[1], colour[2], colour[3]);
    glGenFramebuffersOES(1, &fbo);
    glBindFramebufferOES(GL_FRAMEBUFFER_OES, fbo);
    glGenRenderbuffersOES(2, rbo);
    glBindRenderbufferOES(GL_RENDERBUFFER_OES, rbo[0]);
    glRenderbufferStorageOES(GL_RENDERBUFFER_OES, GL_RGBA8_OES, W, H);
    glFramebufferRenderbufferOES(GL_FRAMEBUFFER_OES, GL_COLOR_ATTACHMENT0_OES, GL_RENDERBUFFER_OES, rbo[0]);
    glBindRenderbufferOES(GL_RENDERBUFFER_OES, rbo[1]);
    glRenderbufferStorageOES(GL_RENDERBUFFER_OES, GL_DEPTH_COMPONENT16_OES, W, H);
    glFramebufferRenderbufferOES(GL_FRAMEBUFFER_OES, GL_DEPTH_ATTACHMENT_OES, GL_RENDERBUFFER_OES, rbo[1]);
    ASSERT_EQ(glCheckFramebufferStatusOES(GL_FRAMEBUFFER_OES), (GLenum)GL_FRAMEBUFFER_COMPLETE_OES);
    glViewport(0, 0, W, H);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    /* Clip coordinates straight through the identity matrices. */
    auto at = [&](float x, float y, float d, float w, float s, float t) {
        return ref_vertex{ { (x / W * 2 - 1) * w, (y / H * 2 - 1) * w, (d * 2 - 1) * w, w }, { s, t } };
    };
    const ref_vertex vertices[9] = {
        at(6.3f, 2.7f, 0.25f, 1, -0.1f, 0.1f),    at(35.6f, 9.2f, 0.25f, 2, 1.6f, 0.3f),
        at(15.1f, 22.4f, 0.25f, 0.5f, 0.2f, 1.8f), at(2.5f, 1.5f, 0.5f, 1, 0, 0),
        at(37.5f, 1.5f, 0.5f, 2, 1, 0),           at(37.5f, 21.5f, 0.5f, 4, 1, 1),
        at(2.5f, 1.5f, 0.5f, 1, 0, 0),            at(37.5f, 21.5f, 0.5f, 4, 1, 1),
        at(2.5f, 21.5f, 0.5f, 0.5f, 0, 1),
    };
    glVertexPointer(4, GL_FLOAT, sizeof(ref_vertex), vertices[0].clip);
    glTexCoordPointer(2, GL_FLOAT, sizeof(ref_vertex), vertices[0].coord);
    glEnableClientState(GL_VERTEX_ARRAY);
    glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    const int rgba_places[4] = { 0, 1, 2, 3 };
    for (const GLenum filter : { GL_NEAREST, GL_LINEAR }) {
        SCOPED_TRACE(testing::Message() << "filter 0x" << std::hex << filter);
        uint64_t reasons_before[ZUNO_SIM_REASON_COUNT] = {}, reasons[ZUNO_SIM_REASON_COUNT] = {};
        zuno_sim_get_unmodelled_reasons(cctx->base.fd, reasons_before, ZUNO_SIM_REASON_COUNT);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, (GLint)filter);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, (GLint)filter);
        const ref_texture t = { T, T, texels, filter == GL_LINEAR, 1, colour };
        std::vector<uint8_t> want(W * H * 4, 0), any(W * H, 0), got(W * H * 4, 0xEE);
        std::vector<float> depths(W * H, 1.0f);
        ref_target target = { W, H, want.data(), depths.data(), any.data(), 0 };
        for (uint32_t k = 0; k < 9; k += 3)
            ref_draw_triangle(&target, &vertices[k], &t);
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        glDrawArrays(GL_TRIANGLES, 0, 9);
        ASSERT_EQ(take_error(), no_error);
        glReadPixels(0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, got.data());
        ASSERT_EQ(take_error(), no_error);
        EXPECT_EQ(ref_count_wrong(&target, got.data(), W * 4, rgba_places, 1), 0u);
        zuno_sim_get_unmodelled_reasons(cctx->base.fd, reasons, ZUNO_SIM_REASON_COUNT);
        for (uint32_t i = 0; i < ZUNO_SIM_REASON_COUNT; ++i)
            EXPECT_EQ(reasons[i], reasons_before[i]) << "reason " << i;
    }
    glBindFramebufferOES(GL_FRAMEBUFFER_OES, 0);
    glDeleteFramebuffersOES(1, &fbo);
    glDeleteRenderbuffersOES(2, rbo);
    glDeleteTextures(1, &texture);
}

/* The primary colour is the current colour; a cube map enabled beside the
 * 2D texture is ignored (a draw would sample it). */
TEST_F(es1_draw_tex_test, modulate_reads_the_current_colour_and_cube_maps_are_ignored)
{
    GLuint cube = 0;
    glGenTextures(1, &cube);
    glBindTexture(GL_TEXTURE_CUBE_MAP_OES, cube);
    glEnable(GL_TEXTURE_CUBE_MAP_OES);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    glColor4f(0.5f, 1.0f, 0.25f, 1.0f);
    const GLfixed v[5] = { 9 << 16, 1 << 16, 0, 4 << 16, 4 << 16 };
    glDrawTexxvOES(v);
    ASSERT_EQ(take_error(), no_error);
    const float scale[4] = { 0.5f, 1.0f, 0.25f, 1.0f };
    ASSERT_NO_FATAL_FAILURE(expect_rectangle(9, 1, scale));
}

/* Depth comes from the depth range: z = 0.5 over [0.2, 0.6] is 0.4, which
 * passes GL_LESS against 0.41 and fails against 0.39. */
TEST_F(es1_draw_tex_test, depth_follows_the_depth_range)
{
    GLuint fbo = 0, rbo[2] = {};
    glGenFramebuffersOES(1, &fbo);
    glBindFramebufferOES(GL_FRAMEBUFFER_OES, fbo);
    glGenRenderbuffersOES(2, rbo);
    glBindRenderbufferOES(GL_RENDERBUFFER_OES, rbo[0]);
    glRenderbufferStorageOES(GL_RENDERBUFFER_OES, GL_RGBA8_OES, W, H);
    glFramebufferRenderbufferOES(GL_FRAMEBUFFER_OES, GL_COLOR_ATTACHMENT0_OES, GL_RENDERBUFFER_OES, rbo[0]);
    glBindRenderbufferOES(GL_RENDERBUFFER_OES, rbo[1]);
    glRenderbufferStorageOES(GL_RENDERBUFFER_OES, GL_DEPTH_COMPONENT16_OES, W, H);
    glFramebufferRenderbufferOES(GL_FRAMEBUFFER_OES, GL_DEPTH_ATTACHMENT_OES, GL_RENDERBUFFER_OES, rbo[1]);
    ASSERT_EQ(glCheckFramebufferStatusOES(GL_FRAMEBUFFER_OES), (GLenum)GL_FRAMEBUFFER_COMPLETE_OES);
    glDepthRangef(0.2f, 0.6f);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    const float one[4] = { 1, 1, 1, 1 }, none[4] = { 0, 0, 0, 0 };
    glClearDepthf(0.39f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glDrawTexfOES(2, 3, 0.5f, 4, 4);
    ASSERT_EQ(take_error(), no_error);
    ASSERT_NO_FATAL_FAILURE(expect_rectangle(2, 3, none));
    glClearDepthf(0.41f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glDrawTexfOES(2, 3, 0.5f, 4, 4);
    ASSERT_EQ(take_error(), no_error);
    ASSERT_NO_FATAL_FAILURE(expect_rectangle(2, 3, one));
}

/* ---- Helpers ---- */

TEST_F(draw_test, indirect_commands_must_lie_in_their_buffer)
{
    GLuint b = 0;
    glGenBuffers(1, &b);
    glBindBuffer(GL_DRAW_INDIRECT_BUFFER, b);
    glBufferData(GL_DRAW_INDIRECT_BUFFER, 32, nullptr, GL_STATIC_DRAW);
    const gles_buffer_instance *buffer = ctx->buffers.slots[GLES_BUFFER_SLOT_DRAW_INDIRECT];
    struct row {
        const char *name;
        bool bound;
        int64_t offset;
        int value_error;
        uint32_t size;
        gles_test_error expected;
    } rows[] = {
        { "in the buffer", true, 16, 1, 16, no_error },
        { "negative, as a value error", true, -4, 1, 16, err(GLES_INVALID_VALUE, 103) },
        { "negative, as an operation error", true, -4, 0, 16, err(GLES_INVALID_OPERATION, 105) },
        { "unaligned", true, 2, 1, 16, err(GLES_INVALID_VALUE, 208) },
        { "no buffer", false, 0, 1, 16, err(GLES_INVALID_OPERATION, 274) },
        { "past the end", true, 16, 1, 20, err(GLES_INVALID_OPERATION, 105) },
        { "an offset that would wrap", true, INT64_MAX - 3, 1, 20, err(GLES_INVALID_OPERATION, 105) },
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const int ok = gles_check_indirect_buffer(ctx, r.bound ? buffer : nullptr, r.offset, r.value_error, r.size);
        EXPECT_EQ(ok, r.expected == no_error);
        EXPECT_EQ(take_error(), r.expected);
    }
    glDeleteBuffers(1, &b);
}

/* ---- Indirect draws ---- */

class indirect_draw_test : public draw_test {
protected:
    static constexpr uint32_t W = 32, H = 32;
    GLuint program = 0, vao = 0, vbo = 0, elements = 0, commands = 0, reference = 0;

    void SetUp() override
    {
        draw_test::SetUp();
        zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
        bind_window(W, H);
        program = linked_from_sources(position_only_vertex_source("300 es").c_str(), green_fragment_source);
        ASSERT_NE(program, 0u);
        glUseProgram(program);
        glGenVertexArrays(1, &vao);
        glBindVertexArray(vao);
        glGenBuffers(1, &vbo);
        put_vertices(12);
        glEnableVertexAttribArray(0);
        glGenBuffers(1, &elements);
        glGenBuffers(1, &commands);
        glGenBuffers(1, &reference);
        glClearColor(0, 0, 0, 1);
        ASSERT_EQ(take_error(), no_error);
    }
    void TearDown() override
    {
        const GLuint buffers[4] = { vbo, elements, commands, reference };
        glDeleteBuffers(4, buffers);
        glDeleteVertexArrays(1, &vao);
        glDeleteProgram(program);
        draw_test::TearDown();
    }
    /* `n` vertices into the vertex buffer (or `into`) as attribute 0:
     * vertex i is vertex i % 12 of these. Vertices 0 to 4 fill the lower
     * left quarter, whatever an index that missed its base vertex draws;
     * 5 to 11 lie elsewhere. */
    void put_vertices(uint32_t n, GLuint into = 0)
    {
        static const float v[12][4] = {
            { -1, -1, 0, 1 }, { 0, -1, 0, 1 }, { -1, 0, 0, 1 }, { 0, 0, 0, 1 }, { -1, -1, 0, 1 },
            { 0.1f, -0.9f, 0, 1 }, { 0.9f, -0.9f, 0, 1 }, { 0.1f, 0.4f, 0, 1 }, { 0.9f, 0.2f, 0, 1 },
            { -0.8f, 0.3f, 0, 1 }, { -0.2f, 0.3f, 0, 1 }, { -0.5f, 0.9f, 0, 1 },
        };
        std::vector<float> many((size_t)n * 4);
        for (uint32_t i = 0; i < n; ++i)
            memcpy(&many[4 * (size_t)i], v[i % 12], sizeof(v[0]));
        glBindBuffer(GL_ARRAY_BUFFER, into ? into : vbo);
        glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(many.size() * 4), many.data(), GL_STATIC_DRAW);
        glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
    }
    void put_command(const std::vector<uint32_t> &words, uint32_t at = 0)
    {
        std::vector<uint32_t> data(at / 4, 0xDEADBEEFu);
        data.insert(data.end(), words.begin(), words.end());
        glBindBuffer(GL_DRAW_INDIRECT_BUFFER, commands);
        glBufferData(GL_DRAW_INDIRECT_BUFFER, GLsizeiptr(data.size() * 4), data.data(), GL_STATIC_DRAW);
    }
    std::vector<uint8_t> pixels()
    {
        std::vector<uint8_t> p;
        read_window(W, H, &p);
        return p;
    }
    static void set_enabled_array(GLuint index, bool on)
    {
        if (on)
            glEnableVertexAttribArray(index);
        else
            glDisableVertexAttribArray(index);
    }
    static void set_enabled(GLenum capability, bool on)
    {
        if (on)
            glEnable(capability);
        else
            glDisable(capability);
    }
    static uint32_t green_pixels(const std::vector<uint8_t> &p)
    {
        uint32_t n = 0;
        for (size_t i = 0; i < p.size(); i += 4)
            n += p[i + 1] == 255;
        return n;
    }
    /* `values` as indices of `type` in the element buffer, bound. */
    void put_indices(GLenum type, const std::vector<uint32_t> &values)
    {
        std::vector<uint8_t> bytes;
        const uint32_t size = type == GL_UNSIGNED_BYTE ? 1 : type == GL_UNSIGNED_SHORT ? 2 : 4;
        for (uint32_t i : values)
            for (uint32_t b = 0; b < size; ++b)
                bytes.push_back(uint8_t(i >> (8 * b)));
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, elements);
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(bytes.size()), bytes.data(), GL_STATIC_DRAW);
    }
    /* The direct call an indexed command {count, instances, first, base}
     * stands for: its indices of `type` rebased by the base vertex (a
     * restart index stays one), drawn as 32-bit indices from the
     * reference buffer. */
    void draw_rebased(GLenum mode, GLenum type, bool restart, const std::vector<uint32_t> &indices,
                      const std::vector<uint32_t> &command)
    {
        const uint32_t count = command[0], first = command[2];
        const uint32_t max = type == GL_UNSIGNED_BYTE ? 0xFFu : type == GL_UNSIGNED_SHORT ? 0xFFFFu : ~0u;
        std::vector<uint32_t> rebased;
        for (uint32_t i = first; i < first + count; ++i)
            rebased.push_back(restart && indices[i] == max ? ~0u : indices[i] + command[3]);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, reference);
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(rebased.size() * 4), rebased.data(), GL_STATIC_DRAW);
        glDrawElementsInstanced(mode, (GLsizei)count, GL_UNSIGNED_INT, nullptr, (GLsizei)command[1]);
    }
    /* The type of the patch and point-size pre-jobs. */
    static constexpr uint32_t COMPUTE_JOB = 9;
    /* Positions plus a per-instance offset at attribute 1, drawn green. */
    GLuint instance_offset_program()
    {
        return linked_from_sources(R"(#version 300 es
layout(location = 0) in vec4 a_position;
layout(location = 1) in vec2 a_offset;
void main()
{
    gl_Position = a_position + vec4(a_offset, 0.0, 0.0);
}
)",
                                   green_fragment_source);
    }
    /* A buffer of `size` bytes of vec2 offsets as attribute 1, stepping
     * once an instance (the attribute left disabled). */
    static GLuint instance_offsets(const void *offsets, GLsizeiptr size)
    {
        GLuint buffer = 0;
        glGenBuffers(1, &buffer);
        glBindBuffer(GL_ARRAY_BUFFER, buffer);
        glBufferData(GL_ARRAY_BUFFER, size, offsets, GL_STATIC_DRAW);
        glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
        glVertexAttribDivisor(1, 1);
        return buffer;
    }
    /* 400 instance offsets (see instance_offsets), more than the jobs'
     * own memory holds: all zero but every hundredth, which moves its
     * instance left. */
    static GLuint sparse_instance_offsets()
    {
        std::vector<float> offsets(800, 0.0f);
        for (size_t i = 0; i < 400; i += 100)
            offsets[2 * i] = -0.25f;
        return instance_offsets(offsets.data(), GLsizeiptr(offsets.size() * 4));
    }
    /* The pixels not black. */
    static uint32_t lit_pixels(const std::vector<uint8_t> &p)
    {
        uint32_t n = 0;
        for (size_t i = 0; i < p.size(); i += 4)
            n += p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 0;
        return n;
    }
    /* The first lines of a vertex stage of `views` views. */
    static std::string multiview_head(uint32_t views)
    {
        return "#version 300 es\n#extension GL_OVR_multiview2 : require\nlayout(num_views = " +
               std::to_string(views) + ") in;\n";
    }
    /* A vertex stage of `views` views: positions from attribute 0 plus the
     * instance offsets of attribute 1 (when enabled), shifted by the view
     * and the instance, v_colour tinted by both; `declared` after the
     * outputs, `last` closing main(). */
    static std::string multiview_positioned_source(uint32_t views, const std::string &declared,
                                                   const std::string &last)
    {
        return multiview_head(views) + R"(layout(location = 0) in vec4 a_position;
layout(location = 1) in vec2 a_offset;
out vec4 v_colour;
)" + declared + R"(void main()
{
    float view = float(gl_ViewID_OVR);
    float i = float(gl_InstanceID);
    gl_Position = a_position + vec4(a_offset + vec2(0.02 * mod(i, 16.0) + 0.125 * view,
                                                    -0.02 * floor(i / 16.0) - 0.0625 * view), 0.0, 0.0);
    v_colour = vec4(0.2 * view + 0.2, 1.0, mod(i, 5.0) * 0.2 + 0.1, 1.0);
)" + last + "}\n";
    }
    /* A W x H framebuffer of views of an array texture, bound to draw,
     * and one bound to read its layers. */
    struct view_target {
        GLuint texture = 0, fbo = 0, read_fbo = 0;
    };
    view_target open_views(uint32_t views)
    {
        view_target t;
        t.fbo = multiview_framebuffer(W, H, views, &t.texture);
        EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
        glGenFramebuffers(1, &t.read_fbo);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, t.read_fbo);
        glViewport(0, 0, W, H);
        return t;
    }
    static void close_views(const view_target &t)
    {
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(1, &t.read_fbo);
        glDeleteFramebuffers(1, &t.fbo);
        glDeleteTextures(1, &t.texture);
    }
    /* Every view's pixels of the W x H array `texture`, each layer read
     * through the bound read framebuffer. */
    std::vector<std::vector<uint8_t>> view_pixels(GLuint texture, uint32_t views)
    {
        std::vector<std::vector<uint8_t>> all(views);
        for (uint32_t view = 0; view < views; ++view) {
            glFramebufferTextureLayer(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, texture, 0, (GLint)view);
            read_window(W, H, &all[view]);
        }
        return all;
    }
    static constexpr const char *colour_fragment_source = R"(#version 300 es
precision mediump float;
in vec4 v_colour;
out vec4 o;
void main()
{
    o = v_colour;
}
)";
    /* A written command of 2^20 vertices of 64 instances drawn by
     * `drawing` with no attribute: GiBs of positions alone, past the
     * batch's heap. */
    void draw_past_the_heap(GLuint writer, GLuint drawing)
    {
        glUseProgram(drawing);
        set_enabled_array(0, false);
        set_enabled_array(1, false);
        draw_written_command(writer, commands, { 1u << 20, 64, 0, 0, 0 }, drawing, [&] {
            glClear(GL_COLOR_BUFFER_BIT);
            glDrawArraysIndirect(GL_TRIANGLES, nullptr);
        });
    }
    /* Then a written command of six vertices: a new batch, a new heap. */
    void draw_six_written(GLuint writer, GLuint drawing)
    {
        draw_written_command(writer, commands, { 6, 1, 0, 0, 0 }, drawing, [&] {
            glClear(GL_COLOR_BUFFER_BIT);
            glDrawArraysIndirect(GL_TRIANGLES, nullptr);
        });
    }
    /* An indirect command, with the indices it reads. */
    struct command_row {
        const char *name;
        GLenum mode;
        GLenum type; /* 0: arrays */
        bool restart;
        std::vector<uint32_t> indices;
        std::vector<uint32_t> command; /* four words, or five indexed */
        bool draws = true;             /* false: neither the direct call nor the command draws */
    };
    /* The direct call the row's command stands for. */
    void draw_direct(const command_row &r)
    {
        if (r.type)
            draw_rebased(r.mode, r.type, r.restart, r.indices, r.command);
        else
            glDrawArraysInstanced(r.mode, (GLint)r.command[2], (GLsizei)r.command[0], (GLsizei)r.command[1]);
    }
    /* The row's indices and a stale command (vertices or indices 0 to 2)
     * for the writer to replace. */
    void put_stale(const command_row &r)
    {
        if (r.type)
            put_indices(r.type, r.indices);
        put_command({ 3, 1, 0, 0, 0 });
    }
    /* The written commands both the plain and the geometry rows draw:
     * indexed ones, and commands the jobs were not built for. */
    static void append_shared_rows(std::vector<command_row> *rows)
    {
        const command_row shared[] = {
            { "more instances than the offsets", GL_TRIANGLES, 0, false, {}, { 3, 4, 5, 0, 0 }, false },
            { "a vertex past the buffer", GL_TRIANGLES, 0, false, {}, { 3, 1, 10, 0, 0 }, false },
            { "no instance", GL_TRIANGLES, 0, false, {}, { 3, 0, 5, 0, 0 }, false },
            { "shorts from index 1", GL_TRIANGLES, GL_UNSIGNED_SHORT, false, { 0, 5, 6, 7, 9, 10, 11 },
              { 6, 1, 1, 0, 0 }, true },
            { "bytes, base vertex 5, two instances", GL_TRIANGLES, GL_UNSIGNED_BYTE, false, { 4, 4, 0, 1, 2, 4, 5, 6 },
              { 6, 2, 2, 5, 0 }, true },
            { "ints with base vertex 5 keep restart", GL_TRIANGLE_STRIP, GL_UNSIGNED_INT, true,
              { 9, 0, 1, 2, 0xFFFFFFFFu, 4, 5, 6 }, { 7, 1, 1, 5, 0 }, true },
            { "an index naming a vertex past the buffer", GL_TRIANGLES, GL_UNSIGNED_SHORT, false, { 0, 1, 12 },
              { 3, 1, 0, 0, 0 }, false },
            { "indices past the element buffer", GL_TRIANGLES, GL_UNSIGNED_SHORT, false, { 0, 1, 2, 3 },
              { 3, 1, 2, 0, 0 }, false },
        };
        rows->insert(rows->end(), std::begin(shared), std::end(shared));
    }
    static void draw_indirect(GLenum mode, GLenum type)
    {
        if (type)
            glDrawElementsIndirect(mode, type, nullptr);
        else
            glDrawArraysIndirect(mode, nullptr);
    }
    /* Row r drawn by its direct call, then by its command as the writer
     * writes it on the GPU (`indirect` making the draw), both with
     * `drawing`: the same window, and with a `query` the same generated
     * primitives. */
    template <typename F>
    void expect_written_command_draws_as_direct(GLuint writer, GLuint drawing, const command_row &r, GLuint query,
                                                F indirect)
    {
        set_enabled(GL_PRIMITIVE_RESTART_FIXED_INDEX, r.restart);
        glClear(GL_COLOR_BUFFER_BIT);
        if (query)
            glBeginQuery(GL_PRIMITIVES_GENERATED, query);
        if (r.draws)
            draw_direct(r);
        GLuint generated = 0;
        if (query) {
            glEndQuery(GL_PRIMITIVES_GENERATED);
            glGetQueryObjectuiv(query, GL_QUERY_RESULT, &generated);
        }
        ASSERT_EQ(take_error(), no_error);
        const std::vector<uint8_t> expected = pixels();
        EXPECT_EQ(green_pixels(expected) > 20u, r.draws);

        put_stale(r);
        draw_written_command(writer, commands, r.command, drawing, [&] {
            glClear(GL_COLOR_BUFFER_BIT);
            if (query)
                glBeginQuery(GL_PRIMITIVES_GENERATED, query);
            indirect();
            if (query)
                glEndQuery(GL_PRIMITIVES_GENERATED);
        });
        EXPECT_EQ(pixels(), expected);
        if (query) {
            GLuint n = ~0u;
            glGetQueryObjectuiv(query, GL_QUERY_RESULT, &n);
            EXPECT_EQ(n, generated) << "generated primitives";
        }
    }
    /* `command` written on the GPU overflows the batch's varying heap:
     * nothing drawn with `mode`, GL_OUT_OF_MEMORY at glFinish, and the
     * next batch, a new heap, draws `again` as its direct call. */
    void expect_overflow_then_draws(GLuint writer, GLuint drawing, GLenum mode, const std::vector<uint32_t> &command,
                                    const std::vector<uint32_t> &again)
    {
        put_command({ 3, 1, 0, 0, 0 });
        draw_written_command(writer, commands, command, drawing, [&] {
            glClear(GL_COLOR_BUFFER_BIT);
            glDrawArraysIndirect(mode, nullptr);
        });
        EXPECT_EQ(green_pixels(pixels()), 0u) << "nothing drawn";
        glFinish();
        EXPECT_EQ(take_error(), err(GLES_OUT_OF_MEMORY, 1)) << "the batch's heap overflowed";
        const command_row next = { "again", mode, 0, false, {}, again, true };
        expect_written_command_draws_as_direct(writer, drawing, next, 0u, [&] { glDrawArraysIndirect(mode, nullptr); });
        EXPECT_EQ(take_error(), no_error);
    }
    /* The value of the internal program's uniform `name` its last run
     * took (the patch job's by default). */
    uint32_t patch_uniform(const char *name, uint32_t internal = GLES_INTERNAL_KIND_INDIRECT_DRAW)
    {
        link_program_instance *patch = gles_internal_program_get(ctx, internal);
        const link_location_entry *entry = nullptr;
        uint32_t value = 0, kind = 0, size = 0;
        EXPECT_NE(patch, nullptr);
        if (patch && link_program_get_uniform_location(patch->program, name, &entry))
            link_program_instance_get_uniform(patch, entry, 0, &value, &kind, &size);
        return value;
    }
    /* Positions plus a per-instance offset at attribute 1, tinted by
     * their instance. */
    static constexpr const char *offset_tinted_vertex_source = R"(#version 320 es
layout(location = 0) in vec4 a_position;
layout(location = 1) in vec2 a_offset;
out vec4 v_tint;
void main()
{
    gl_Position = a_position + vec4(a_offset, 0.0, 0.0);
    v_tint = vec4(0.0, 0.0, float(gl_InstanceID) * 0.25 + 0.125, 0.0);
}
)";
    /* Positions shifted and tinted apart by their instance, which no
     * attribute bounds. */
    static constexpr const char *instance_shifted_vertex_source = R"(#version 320 es
layout(location = 0) in vec4 a_position;
out vec4 v_tint;
void main()
{
    float i = float(gl_InstanceID);
    gl_Position = a_position + vec4(0.02 * mod(i, 16.0), -0.02 * floor(i / 16.0), 0.0, 0.0);
    v_tint = vec4(0.0, 0.0, mod(i, 5.0) * 0.2 + 0.1, 0.0);
}
)";
    /* Positions by gl_VertexID and tinted by the instance: no attribute
     * bounds the vertices or the instances. */
    static constexpr const char *unbounded_tint_vertex_source = R"(#version 320 es
out vec4 v_tint;
void main()
{
    float v = float(gl_VertexID), i = float(gl_InstanceID);
    gl_Position = vec4(mod(v, 4.0) * 0.4 - 0.9 + 0.03 * mod(i, 8.0), mod(v * 7.0, 3.0) * 0.5 - 0.8, 0.0, 1.0);
    v_tint = vec4(0.0, 0.0, mod(i, 5.0) * 0.2 + 0.1, 0.0);
}
)";
    void expect_every_job_modelled()
    {
        for (const uint32_t type : { ZUNO_SIM_JOB_COMPUTE, ZUNO_SIM_JOB_VERTEX, ZUNO_SIM_JOB_TILER })
            EXPECT_EQ(zuno_sim_get_job_counts(cctx->base.fd, type).unmodelled, 0u) << type;
    }
    /* Geometry stages of triangles tinted by v_tint, drawing g_colour:
     * one whose counts the compiler fixes (straight-line emission) and
     * one whose run tells them (odd primitives emit a second, shifted
     * triangle), whose colours name the primitive; `most` their
     * max_vertices. */
    static std::string geometry_stage(const char *most, bool counted)
    {
        std::string source = R"(#version 320 es
layout(triangles) in;
layout(triangle_strip, max_vertices = )";
        source += most;
        source += R"() out;
in vec4 v_tint[];
out vec4 g_colour;
)";
        if (!counted)
            return source + R"(void main()
{
    vec4 colour = vec4(float(gl_PrimitiveIDIn) * 0.125, 1.0, 0.0, 1.0) + v_tint[0];
    gl_Position = gl_in[0].gl_Position;
    g_colour = colour;
    EmitVertex();
    gl_Position = gl_in[1].gl_Position;
    g_colour = colour;
    EmitVertex();
    gl_Position = gl_in[2].gl_Position;
    g_colour = colour;
    EmitVertex();
}
)";
        return source + R"(void main()
{
    int copies = 1 + gl_PrimitiveIDIn % 2;
    for (int c = 0; c < copies; ++c) {
        for (int i = 0; i < 3; ++i) {
            gl_Position = gl_in[i].gl_Position + vec4(0.0, 0.25 * float(c), 0.0, 0.0);
            g_colour = vec4(float(gl_PrimitiveIDIn) * 0.125, 1.0, 0.5 * float(c), 1.0) + v_tint[0];
            EmitVertex();
        }
        EndPrimitive();
    }
}
)";
    }
    static constexpr const char *geometry_fragment_source = R"(#version 320 es
precision mediump float;
in vec4 g_colour;
out vec4 o_colour;
void main()
{
    o_colour = g_colour;
}
)";
};

/* Every indirect command draws what the direct call it stands for draws;
 * the indexed ones are compared with a draw of indices the test rebased
 * itself (a restart index stays one), and the application's element
 * buffer stays bound. */
TEST_F(indirect_draw_test, a_command_draws_what_it_says)
{
    const command_row rows[] = {
        { "arrays", GL_TRIANGLES, 0, false, {}, { 3, 1, 5, 0 } },
        { "arrays, two instances", GL_TRIANGLE_STRIP, 0, false, {}, { 4, 2, 5, 0 } },
        { "elements at a first index", GL_TRIANGLES, GL_UNSIGNED_SHORT, false, { 0, 5, 6, 7, 9, 10, 11 },
          { 6, 1, 1, 0, 0 } },
        { "bytes with base vertex 5", GL_TRIANGLES, GL_UNSIGNED_BYTE, false, { 4, 4, 0, 1, 2, 4, 5, 6 },
          { 6, 1, 2, 5, 0 } },
        { "shorts with base vertex 5 keep restart", GL_TRIANGLE_STRIP, GL_UNSIGNED_SHORT, true,
          { 0, 1, 2, 3, 0xFFFF, 4, 5, 6 }, { 8, 1, 0, 5, 0 } },
        { "ints with base vertex 5 keep restart", GL_TRIANGLE_STRIP, GL_UNSIGNED_INT, true,
          { 9, 0, 1, 2, 0xFFFFFFFFu, 4, 5, 6 }, { 7, 1, 1, 5, 0 } },
        { "a negative base vertex", GL_TRIANGLES, GL_UNSIGNED_SHORT, false, { 10, 11, 12, 14, 15, 16 },
          { 6, 1, 0, (uint32_t)-5, 0 } },
    };
    for (const command_row &r : rows) {
        SCOPED_TRACE(r.name);
        set_enabled(GL_PRIMITIVE_RESTART_FIXED_INDEX, r.restart);
        /* The reference draw. */
        glClear(GL_COLOR_BUFFER_BIT);
        draw_direct(r);
        ASSERT_EQ(take_error(), no_error);
        const std::vector<uint8_t> expected = pixels();
        EXPECT_GT(green_pixels(expected), 20u);

        /* The indirect draw. */
        glClear(GL_COLOR_BUFFER_BIT);
        put_command(r.command, 8);
        if (!r.type) {
            glDrawArraysIndirect(r.mode, reinterpret_cast<const void *>(8));
        } else {
            put_indices(r.type, r.indices);
            glDrawElementsIndirect(r.mode, r.type, reinterpret_cast<const void *>(8));
            GLint bound = 0;
            glGetIntegerv(GL_ELEMENT_ARRAY_BUFFER_BINDING, &bound);
            EXPECT_EQ((GLuint)bound, elements) << "the application's element buffer stays bound";
        }
        ASSERT_EQ(take_error(), no_error);
        EXPECT_EQ(pixels(), expected);
    }
}

/* What an indirect draw refuses, with nothing drawn. */
TEST_F(indirect_draw_test, a_bad_command_draws_nothing)
{
    enum setup { NONE, NO_COMMANDS, NO_ELEMENTS, MAP_COMMANDS, MAP_ELEMENTS };
    struct row {
        const char *name;
        GLenum type;
        uintptr_t offset;
        std::vector<uint32_t> command;
        setup how;
        gles_test_error expected;
    } rows[] = {
        { "no command buffer", 0, 0, { 3, 1, 5, 0 }, NO_COMMANDS, err(GLES_INVALID_OPERATION, 274) },
        { "an unaligned offset", 0, 2, { 3, 1, 5, 0, 0 }, NONE, err(GLES_INVALID_VALUE, 208) },
        { "a command past the end", GL_UNSIGNED_SHORT, 4, { 3, 1, 0, 0, 0 }, NONE, err(GLES_INVALID_OPERATION, 105) },
        { "a mapped command buffer", 0, 0, { 3, 1, 5, 0 }, MAP_COMMANDS, err(GLES_INVALID_OPERATION, 141) },
        { "no element buffer", GL_UNSIGNED_SHORT, 0, { 3, 1, 0, 0, 0 }, NO_ELEMENTS, err(GLES_INVALID_OPERATION, 278) },
        { "a mapped element buffer to rebase", GL_UNSIGNED_SHORT, 0, { 3, 1, 0, 5, 0 }, MAP_ELEMENTS,
          err(GLES_INVALID_OPERATION, 141) },
        { "indices past the buffer", GL_UNSIGNED_SHORT, 0, { 3, 1, 2, 5, 0 }, NONE, err(GLES_OUT_OF_MEMORY, 1) },
        { "a first index that wraps in 32 bits", GL_UNSIGNED_SHORT, 0, { 3, 1, 0xFFFFFFFFu, 5, 0 }, NONE,
          err(GLES_OUT_OF_MEMORY, 1) },
    };
    const uint16_t indices[4] = { 0, 1, 2, 3 };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, r.how == NO_ELEMENTS ? 0 : elements);
        if (r.how != NO_ELEMENTS)
            glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof(indices), indices, GL_STATIC_DRAW);
        put_command(r.command);
        if (r.how == NO_COMMANDS)
            glBindBuffer(GL_DRAW_INDIRECT_BUFFER, 0);
        if (r.how == MAP_COMMANDS) {
            ASSERT_NE(glMapBufferRange(GL_DRAW_INDIRECT_BUFFER, 0, 4, GL_MAP_READ_BIT), nullptr);
        }
        if (r.how == MAP_ELEMENTS) {
            ASSERT_NE(glMapBufferRange(GL_ELEMENT_ARRAY_BUFFER, 0, 4, GL_MAP_READ_BIT), nullptr);
        }
        ASSERT_EQ(take_error(), no_error);
        const size_t before = frame_jobs(VERTEX_JOB).size();
        if (r.type)
            glDrawElementsIndirect(GL_TRIANGLES, r.type, reinterpret_cast<const void *>(r.offset));
        else
            glDrawArraysIndirect(GL_TRIANGLES, reinterpret_cast<const void *>(r.offset));
        EXPECT_EQ(take_error(), r.expected);
        EXPECT_EQ(frame_jobs(VERTEX_JOB).size(), before);
        if (r.how == MAP_COMMANDS)
            glUnmapBuffer(GL_DRAW_INDIRECT_BUFFER);
        if (r.how == MAP_ELEMENTS)
            glUnmapBuffer(GL_ELEMENT_ARRAY_BUFFER);
    }
}

/* A command a compute shader writes is read on the GPU: with the device
 * holding every job, the writer, the draw and its patch job are all queued
 * without the CPU waiting for the writer (the buffer holds a stale command
 * until it runs); once released, the draw shows what the direct call of
 * the written command shows (indexed ones: of indices the test rebased
 * itself), attributes stepping per instance among them, and every other
 * row inside a GL_PRIMITIVES_GENERATED query counts what the direct call
 * counts. Commands the jobs were not built for (a vertex past the vertex
 * buffers, indices past the element buffer, more instances than the jobs'
 * memory or an instanced attribute's buffer holds) and empty ones draw
 * nothing. */
TEST_F(indirect_draw_test, a_command_the_gpu_writes_is_read_on_the_gpu)
{
    const GLuint writer = command_writer();
    /* Three instance offsets, one an instance. */
    const GLuint offset_program = instance_offset_program();
    ASSERT_NE(offset_program, 0u);
    const float offsets[3][2] = { { 0, 0 }, { -1.0f, 0.4f }, { 0, 0.5f } };
    const GLuint offset_buffer = instance_offsets(offsets, sizeof(offsets));
    /* Every row draws with the instance offsets: a command is read on the
     * GPU only when an instanced attribute bounds its instances. */
    std::vector<command_row> rows = {
        { "instance offsets from vertex 5", GL_TRIANGLES, 0, false, {}, { 3, 3, 5, 0, 0 }, true },
        { "instance offsets, indexed", GL_TRIANGLES, GL_UNSIGNED_SHORT, false, { 0, 5, 6, 7 }, { 3, 2, 1, 0, 0 },
          true },
        { "three vertices from 5", GL_TRIANGLES, 0, false, {}, { 3, 1, 5, 0, 0 }, true },
        { "a strip, two instances", GL_TRIANGLE_STRIP, 0, false, {}, { 4, 2, 5, 0, 0 }, true },
        { "the buffer's last vertices", GL_TRIANGLES, 0, false, {}, { 3, 1, 9, 0, 0 }, true },
        { "a first vertex that wraps", GL_TRIANGLES, 0, false, {}, { 3, 1, 0xFFFFFFFEu, 0, 0 }, false },
        { "far more instances than the offsets", GL_TRIANGLES, 0, false, {}, { 3, 100000, 5, 0, 0 }, false },
        { "a negative base vertex", GL_TRIANGLES, GL_UNSIGNED_SHORT, false, { 10, 11, 12, 14, 15, 16 },
          { 6, 1, 0, (uint32_t)-5, 0 }, true },
        { "a first index that wraps", GL_TRIANGLES, GL_UNSIGNED_SHORT, false, { 0, 1, 2, 3 },
          { 3, 1, 0xFFFFFFFFu, 5, 0 }, false },
        /* Adjacency: rewritten on the GPU into the plain list the patch
         * job then reads. */
        { "lines with adjacency from vertex 1", GL_LINES_ADJACENCY, 0, false, {}, { 8, 2, 1, 0, 0 }, true },
        { "triangles with adjacency, base vertex 5", GL_TRIANGLES_ADJACENCY, GL_UNSIGNED_SHORT, false,
          { 4, 0, 0, 1, 0, 2, 0 }, { 6, 1, 1, 5, 0 }, true },
        { "a triangle strip with adjacency, restarted", GL_TRIANGLE_STRIP_ADJACENCY, GL_UNSIGNED_INT, true,
          { 0, 9, 1, 9, 2, 9, 0xFFFFFFFFu, 5, 0, 6, 0, 7, 0 }, { 13, 1, 0, 0, 0 }, true },
        { "adjacency indices past the element buffer", GL_TRIANGLES_ADJACENCY, GL_UNSIGNED_SHORT, false,
          { 0, 9, 1, 9, 2, 9 }, { 6, 1, 1, 0, 0 }, false },
        { "adjacency vertices past the buffer", GL_LINES_ADJACENCY, 0, false, {}, { 8, 1, 5, 0, 0 }, false },
    };
    /* An element buffer of more indices than a list sized for them would
     * take (past 2^20): the rewrite job places the list for the command's
     * own indices in the heap, wherever they start in the buffer. Index i
     * names vertex i % 12, but for a restart index near the end. */
    constexpr uint32_t MANY = (1u << 20) + 64;
    std::vector<uint32_t> many(MANY);
    for (uint32_t i = 0; i < MANY; ++i)
        many[i] = i % 12;
    many[MANY - 12] = 0xFFFFFFFFu;
    const command_row past_a_million[] = {
        { "adjacency: triangles from index 2^20 + 6, 2 instances", GL_TRIANGLES_ADJACENCY, GL_UNSIGNED_INT, false,
          many, { 12, 2, (1u << 20) + 6, 0, 0 }, true },
        { "adjacency: a restarted line strip at the end of 2^20 + 64 indices, 3 instances", GL_LINE_STRIP_ADJACENCY,
          GL_UNSIGNED_INT, true, many, { 20, 3, MANY - 20, 0, 0 }, true },
        { "adjacency: a triangle strip from index 2^20 - 2, base vertex 2", GL_TRIANGLE_STRIP_ADJACENCY,
          GL_UNSIGNED_INT, false, many, { 8, 1, (1u << 20) - 2, 2, 0 }, true },
        { "adjacency: 6,000 indices across index 2^20", GL_TRIANGLES_ADJACENCY, GL_UNSIGNED_INT, true, many,
          { 6000, 1, (1u << 20) - 5950, 0, 0 }, true },
        { "adjacency: indices past 2^20 + 64", GL_LINES_ADJACENCY, GL_UNSIGNED_INT, false, many,
          { 8, 1, MANY - 6, 0, 0 }, false },
    };
    rows.insert(rows.end(), std::begin(past_a_million), std::end(past_a_million));
    append_shared_rows(&rows);
    GLuint query = 0;
    glGenQueries(1, &query);
    for (const command_row &r : rows) {
        SCOPED_TRACE(r.name);
        const bool counted = (&r - rows.data()) % 2 == 1;
        glUseProgram(offset_program);
        glEnableVertexAttribArray(1);
        expect_written_command_draws_as_direct(writer, offset_program, r, counted ? query : 0u, [&] {
            const size_t patches = frame_jobs(COMPUTE_JOB).size();
            draw_indirect(r.mode, r.type);
            /* Adjacency adds the job rewriting the command. */
            const bool adjacency = r.mode == GL_LINES_ADJACENCY || r.mode == GL_LINE_STRIP_ADJACENCY ||
                                   r.mode == GL_TRIANGLES_ADJACENCY || r.mode == GL_TRIANGLE_STRIP_ADJACENCY;
            EXPECT_EQ(frame_jobs(COMPUTE_JOB).size(), patches + 1 + adjacency) << "one patch job";
            if (adjacency) {
                EXPECT_EQ(patch_uniform("heapList", GLES_INTERNAL_KIND_INDEX_REWRITE), r.indices.size() > (1u << 20))
                    << "a list sized for the buffers unless they hold more than 2^20";
            }
        });
    }
    expect_every_job_modelled();
    glDeleteQueries(1, &query);
    glDisableVertexAttribArray(1);
    glDeleteBuffers(1, &offset_buffer);
    glDeleteProgram(offset_program);
    glDeleteProgram(writer);
}

/* A geometry stage behind a command the GPU writes runs on the GPU too:
 * the patch job hands the command's first and count to the primitive job
 * and its instances and vertex base to the geometry jobs, all built for
 * the most the buffers allow; the window and the generated primitives
 * are those of the direct call, for a stage whose output counts the
 * compiler fixed and for one whose run tells them (odd primitives emit a
 * second, shifted triangle), whose colours name the primitive and the
 * instance. Commands past the buffers, or of no instance, draw nothing. */
TEST_F(indirect_draw_test, a_command_the_gpu_writes_runs_its_geometry_stage_on_the_gpu)
{
    const GLuint writer = command_writer();
    const char *vertex = offset_tinted_vertex_source;
    const std::string geometry[] = { geometry_stage("3", false), geometry_stage("6", true) };
    const float offsets[3][2] = { { 0, 0 }, { -1.0f, 0.4f }, { 0, 0.5f } };
    const GLuint offset_buffer = instance_offsets(offsets, sizeof(offsets));
    /* The instance offsets bound the instances. */
    std::vector<command_row> rows = {
        { "three instances from vertex 5", GL_TRIANGLES, 0, false, {}, { 3, 3, 5, 0, 0 }, true },
        { "two triangles from vertex 4", GL_TRIANGLES, 0, false, {}, { 6, 1, 4, 0, 0 }, true },
        { "a strip, two instances", GL_TRIANGLE_STRIP, 0, false, {}, { 5, 2, 5, 0, 0 }, true },
        { "a fan", GL_TRIANGLE_FAN, 0, false, {}, { 5, 1, 7, 0, 0 }, true },
        { "a negative base vertex, three instances", GL_TRIANGLES, GL_UNSIGNED_SHORT, false,
          { 10, 11, 12, 14, 15, 16 }, { 6, 3, 0, (uint32_t)-5, 0 }, true },
        { "no whole triangle", GL_TRIANGLES, 0, false, {}, { 2, 1, 5, 0, 0 }, false },
    };
    append_shared_rows(&rows);
    GLuint query = 0;
    glGenQueries(1, &query);
    for (const std::string &stage : geometry) {
        const GLuint drawing = linked_with_geometry(vertex, stage.c_str(), geometry_fragment_source);
        ASSERT_NE(drawing, 0u);
        for (const command_row &r : rows) {
            SCOPED_TRACE(testing::Message() << (&stage == &geometry[0] ? "fixed counts: " : "counted: ") << r.name);
            glUseProgram(drawing);
            glEnableVertexAttribArray(1);
            expect_written_command_draws_as_direct(writer, drawing, r, query,
                                                   [&] { draw_indirect(r.mode, r.type); });
        }
        glDeleteProgram(drawing);
    }
    expect_every_job_modelled();
    glDeleteQueries(1, &query);
    glDisableVertexAttribArray(1);
    glDeleteBuffers(1, &offset_buffer);
    glDeleteProgram(writer);
}

/* A geometry stage whose outputs for what the buffers bound would take
 * too much memory to size on the CPU (32 invocations of 128 vertices for
 * each of 3,000 triangles the element buffer holds, three instances the
 * offsets hold: 288,000 invocations) still reads a written command on the
 * GPU: the patch job places the stage's memory in the heap for the
 * command's primitives and instances. Each row draws what the direct call
 * draws, with the same generated primitives, through the heap test's two
 * stages (straight-line and looped emission; invocation 0 emits, the
 * others nothing); the whole buffer's triangles in three instances pass the
 * heap: nothing is drawn, the batch fails with GL_OUT_OF_MEMORY at
 * glFinish, and the next batch draws again. */
TEST_F(indirect_draw_test, a_written_command_past_the_outputs_the_cpu_sizes_places_them_in_the_heap)
{
    const GLuint writer = command_writer();
    const char *vertex = offset_tinted_vertex_source;
    const float offsets[3][2] = { { 0, 0 }, { -1.0f, 0.4f }, { 0, 0.5f } };
    const GLuint offset_buffer = instance_offsets(offsets, sizeof(offsets));
    std::string stages[2];
    for (uint32_t counted = 0; counted < 2; ++counted) {
        std::string &s = stages[counted];
        s = geometry_stage("128", counted != 0);
        const std::string in = "layout(triangles) in;";
        s.replace(s.find(in), in.size(), "layout(triangles, invocations = 32) in;");
        const std::string body = "void main()\n{\n";
        s.replace(s.find(body), body.size(), body + "    if (gl_InvocationID != 0)\n        return;\n");
    }
    /* 3,000 triangles of shorts: the first few name the fixture's
     * vertices, the rest vertex 0. */
    std::vector<uint32_t> indices(9000, 0);
    const uint32_t named[] = { 5, 6, 7, 8, 7, 6, 9, 10, 11, 0, 1, 2, 1, 3, 2 };
    std::copy(std::begin(named), std::end(named), indices.begin());
    const std::vector<command_row> rows = {
        { "two triangles", GL_TRIANGLES, GL_UNSIGNED_SHORT, false, indices, { 6, 1, 0, 0, 0 }, true },
        { "three triangles of three instances from index 6", GL_TRIANGLES, GL_UNSIGNED_SHORT, false, indices,
          { 9, 3, 6, 0, 0 }, true },
        { "base vertex -1, two instances", GL_TRIANGLES, GL_UNSIGNED_SHORT, false, indices,
          { 6, 2, 0, (uint32_t)-1, 0 }, true },
    };
    GLuint query = 0;
    glGenQueries(1, &query);
    for (const std::string &stage : stages) {
        const GLuint drawing = linked_with_geometry(vertex, stage.c_str(), geometry_fragment_source);
        ASSERT_NE(drawing, 0u);
        for (const command_row &r : rows) {
            SCOPED_TRACE(testing::Message() << (&stage == &stages[0] ? "straight-line: " : "looped: ") << r.name);
            glUseProgram(drawing);
            glEnableVertexAttribArray(1);
            expect_written_command_draws_as_direct(writer, drawing, r, query,
                                                   [&] { draw_indirect(r.mode, r.type); });
            EXPECT_EQ(patch_uniform("geometryHeap"), 1u) << "the stage's memory placed in the heap";
            EXPECT_EQ(patch_uniform("varyingHeap"), 0u) << "the vertex job's varyings as built";
            EXPECT_EQ(take_error(), no_error);
        }
        SCOPED_TRACE(&stage == &stages[0] ? "straight-line: past the heap" : "looped: past the heap");
        const command_row flood = { "", GL_TRIANGLES, GL_UNSIGNED_SHORT, false, indices, { 9000, 3, 0, 0, 0 }, true };
        put_stale(flood);
        glEnableVertexAttribArray(1);
        draw_written_command(writer, commands, flood.command, drawing, [&] {
            glClear(GL_COLOR_BUFFER_BIT);
            draw_indirect(flood.mode, flood.type);
        });
        EXPECT_EQ(green_pixels(pixels()), 0u) << "nothing drawn";
        glFinish();
        EXPECT_EQ(take_error(), err(GLES_OUT_OF_MEMORY, 1));
        glUseProgram(drawing);
        expect_written_command_draws_as_direct(writer, drawing, rows[0], query,
                                               [&] { draw_indirect(rows[0].mode, rows[0].type); });
        glFinish();
        EXPECT_EQ(take_error(), no_error) << "the next batch draws";
        glDeleteProgram(drawing);
    }
    expect_every_job_modelled();
    glDeleteQueries(1, &query);
    glDisableVertexAttribArray(1);
    glDeleteBuffers(1, &offset_buffer);
    glDeleteProgram(writer);
}

/* A geometry stage behind a written command whose instances nothing
 * bounds (no attribute steps per instance) runs on the GPU too: the
 * patch job places the vertex job's varyings and the geometry jobs'
 * outputs, index list, counters and starts in the batch's varying heap
 * for the command's instances, far past the two the jobs are built for.
 * Each row draws what the direct call draws (instances shifted and tinted
 * apart), with the same generated primitives, through a stage of fixed
 * counts and one whose run tells them; arrays whose vertices nothing
 * bounds either (no attribute) have the geometry jobs built for one
 * primitive and the patch job placing the command's primitive list in the
 * heap too, whatever their first vertex and count; a command of no whole
 * primitive draws nothing and fails nothing. A command of more instances
 * than the jobs' rows hold, or whose outputs pass what is left of the
 * heap, draws nothing and fails the batch with GL_OUT_OF_MEMORY at
 * glFinish, and the next batch draws again. */
TEST_F(indirect_draw_test, a_written_command_nothing_bounds_runs_its_geometry_stage_from_the_heap)
{
    const GLuint writer = command_writer();
    const char *vertex = instance_shifted_vertex_source;
    /* No attribute: nothing bounds the vertices either (the patch job
     * pads the command's own), indices bound the primitives. */
    const char *unbounded = unbounded_tint_vertex_source;
    const std::string fixed = geometry_stage("3", false), counted = geometry_stage("6", true);
    const std::vector<command_row> unbounded_rows = {
        { "no attribute: shorts from index 1, 5 instances", GL_TRIANGLES, GL_UNSIGNED_SHORT, false,
          { 0, 5, 6, 7, 9, 10, 11 }, { 6, 5, 1, 0, 0 }, true },
        { "no attribute: ints with restart, base vertex 5, 9 instances", GL_TRIANGLE_STRIP, GL_UNSIGNED_INT, true,
          { 9, 0, 1, 2, 0xFFFFFFFFu, 4, 5, 6 }, { 7, 9, 1, 5, 0 }, true },
        { "no attribute: bytes from index 2, 30 instances", GL_TRIANGLES, GL_UNSIGNED_BYTE, false,
          { 4, 4, 0, 1, 2, 20, 21, 3 }, { 6, 30, 2, 0, 0 }, true },
        { "no attribute: arrays from vertex 1", GL_TRIANGLES, 0, false, {}, { 6, 1, 1, 0, 0 }, true },
        { "no attribute: 8 vertices from vertex 2, 4 instances", GL_TRIANGLES, 0, false, {}, { 8, 4, 2, 0, 0 },
          true },
        { "no attribute: a strip from vertex 5, 9 instances", GL_TRIANGLE_STRIP, 0, false, {}, { 7, 9, 5, 0, 0 },
          true },
        { "no attribute: a fan from vertex 7, 3 instances", GL_TRIANGLE_FAN, 0, false, {}, { 6, 3, 7, 0, 0 }, true },
        { "no attribute: 40 triangles, 2 instances", GL_TRIANGLES, 0, false, {}, { 120, 2, 3, 0, 0 }, true },
        { "no attribute: 300 instances from vertex 13", GL_TRIANGLES, 0, false, {}, { 3, 300, 13, 0, 0 }, true },
        { "no attribute: no whole triangle", GL_TRIANGLES, 0, false, {}, { 2, 3, 5, 0, 0 }, false },
    };
    const std::vector<command_row> rows = {
        { "one instance", GL_TRIANGLES, 0, false, {}, { 3, 1, 5, 0, 0 }, true },
        { "three instances of two triangles", GL_TRIANGLES, 0, false, {}, { 6, 3, 4, 0, 0 }, true },
        { "a strip of 40 instances", GL_TRIANGLE_STRIP, 0, false, {}, { 5, 40, 5, 0, 0 }, true },
        { "300 instances", GL_TRIANGLES, 0, false, {}, { 3, 300, 5, 0, 0 }, true },
        { "no instance", GL_TRIANGLES, 0, false, {}, { 3, 0, 5, 0, 0 }, false },
        { "a vertex past the buffer, 5 instances", GL_TRIANGLES, 0, false, {}, { 3, 5, 10, 0, 0 }, false },
        { "no whole triangle, 5 instances", GL_TRIANGLES, 0, false, {}, { 2, 5, 5, 0, 0 }, false },
        { "shorts from index 1, 5 instances", GL_TRIANGLES, GL_UNSIGNED_SHORT, false, { 0, 5, 6, 7, 9, 10, 11 },
          { 6, 5, 1, 0, 0 }, true },
        { "ints with restart, base vertex 5, 7 instances", GL_TRIANGLE_STRIP, GL_UNSIGNED_INT, true,
          { 9, 0, 1, 2, 0xFFFFFFFFu, 4, 5, 6 }, { 7, 7, 1, 5, 0 }, true },
        { "a negative base vertex, 20 instances", GL_TRIANGLES, GL_UNSIGNED_SHORT, false,
          { 10, 11, 12, 14, 15, 16 }, { 6, 20, 0, (uint32_t)-5, 0 }, true },
    };
    GLuint query = 0;
    glGenQueries(1, &query);
    for (const char *vertex_stage : { vertex, unbounded })
        for (const std::string *source : { &fixed, &counted }) {
            const GLuint drawing = linked_with_geometry(vertex_stage, source->c_str(), geometry_fragment_source);
            ASSERT_NE(drawing, 0u);
            set_enabled_array(0, vertex_stage == vertex);
            for (const command_row &r : vertex_stage == vertex ? rows : unbounded_rows) {
                SCOPED_TRACE(testing::Message() << (source == &fixed ? "fixed counts: " : "counted: ") << r.name);
                glUseProgram(drawing);
                expect_written_command_draws_as_direct(writer, drawing, r, query, [&] {
                    const size_t held = frame_jobs(COMPUTE_JOB).size();
                    draw_indirect(r.mode, r.type);
                    EXPECT_GT(frame_jobs(COMPUTE_JOB).size(), held) << "read on the GPU";
                    EXPECT_EQ(patch_uniform("geometryHeap"), 1u) << "the patch job placed the geometry jobs' memory";
                    const bool own = r.type == 0 && vertex_stage == unbounded;
                    EXPECT_EQ(patch_uniform("geometryOwnPrimitives"), own ? 3u : 0u)
                        << "the patch job placed the command's own primitives";
                    if (own) {
                        /* Within the invocations the heap could hold, the
                         * list's offset handed on in the larger draw
                         * record. */
                        EXPECT_EQ(patch_uniform("geometryMost"), source == &fixed ? 1u << 25 : 1u << 24);
                        EXPECT_EQ(ctx->internal_draw_state.sysvals[GLES_EMU_SLOT_DRAW_SCRATCH].size, 32u);
                    }
                });
                glFinish();
                EXPECT_EQ(take_error(), no_error);
            }
            glDeleteProgram(drawing);
        }
    /* Points and lines through stages taking them (each primitive drawn
     * as a quad), whose memory the patch job sizes by their input
     * primitives, not the stage's output strips; of arrays no vertex
     * bounds, lists of one and two vertex numbers a primitive, a loop's
     * jobs built for its two. */
    const auto quad_stage = [](const char *input, const char *corner) {
        return std::string("#version 320 es\nlayout(") + input + R"() in;
layout(triangle_strip, max_vertices = 4) out;
in vec4 v_tint[];
out vec4 g_colour;
void main()
{
    vec4 colour = vec4(float(gl_PrimitiveIDIn) * 0.0625, 1.0, 0.0, 1.0) + v_tint[0];
    for (int i = 0; i < 4; ++i) {
        gl_Position = )" + corner + R"(;
        g_colour = colour;
        EmitVertex();
    }
}
)";
    };
    const std::string points = quad_stage(
        "points", "gl_in[0].gl_Position + vec4(float(i & 1) * 0.25, float(i >> 1) * 0.25, 0.0, 0.0)");
    const std::string lines =
        quad_stage("lines", "gl_in[i >> 1].gl_Position + vec4(0.0, float(i & 1) * 0.15, 0.0, 0.0)");
    const struct {
        const std::string &source;
        uint32_t words; /* vertex numbers a primitive */
        std::vector<command_row> rows;
    } shapes[] = {
        { points, 1u,
          { { "points from vertex 2, 3 instances", GL_POINTS, 0, false, {}, { 10, 3, 2, 0, 0 }, true },
            { "two points from vertex 6", GL_POINTS, 0, false, {}, { 2, 1, 6, 0, 0 }, true } } },
        { lines, 2u,
          { { "lines from vertex 2 (one vertex over), 3 instances", GL_LINES, 0, false, {}, { 7, 3, 2, 0, 0 }, true },
            { "a loop from vertex 1, 2 instances", GL_LINE_LOOP, 0, false, {}, { 5, 2, 1, 0, 0 }, true },
            { "a strip from vertex 3, 4 instances", GL_LINE_STRIP, 0, false, {}, { 6, 4, 3, 0, 0 }, true },
            { "no whole line", GL_LINES, 0, false, {}, { 1, 2, 3, 0, 0 }, false } } },
    };
    for (const char *vertex_stage : { vertex, unbounded })
        for (const auto &shape : shapes) {
            const GLuint drawing =
                linked_with_geometry(vertex_stage, shape.source.c_str(), geometry_fragment_source);
            ASSERT_NE(drawing, 0u);
            set_enabled_array(0, vertex_stage == vertex);
            for (const command_row &r : shape.rows) {
                SCOPED_TRACE(testing::Message() << (vertex_stage == vertex ? "" : "no attribute: ") << r.name);
                glUseProgram(drawing);
                expect_written_command_draws_as_direct(writer, drawing, r, query, [&] {
                    draw_indirect(r.mode, r.type);
                    EXPECT_EQ(patch_uniform("geometryHeap"), 1u);
                    EXPECT_EQ(patch_uniform("geometryOwnPrimitives"), vertex_stage == vertex ? 0u : shape.words);
                });
                glFinish();
                EXPECT_EQ(take_error(), no_error);
            }
            glDeleteProgram(drawing);
        }
    glEnableVertexAttribArray(0);
    expect_every_job_modelled();

    /* Commands that overflow: more instances than the rows hold; outputs
     * (256 vertices of each of 120,000 invocations) past the heap, also
     * of arrays no vertex bounds; 2^28 such vertices. */
    const std::string large = geometry_stage("256", true);
    const struct {
        const char *vertex_stage;
        const std::string *source;
        std::vector<uint32_t> command;
    } overflows[] = {
        { vertex, &fixed, { 3, 100000, 5, 0, 0 } },
        { vertex, &large, { 6, 60000, 4, 0, 0 } },
        { unbounded, &large, { 6, 60000, 4, 0, 0 } },
        { unbounded, &fixed, { 1u << 28, 1, 0, 0, 0 } },
    };
    for (const auto &o : overflows) {
        SCOPED_TRACE(testing::Message() << o.command[0] << " x " << o.command[1]);
        set_enabled_array(0, o.vertex_stage == vertex);
        const GLuint drawing = linked_with_geometry(o.vertex_stage, o.source->c_str(), geometry_fragment_source);
        ASSERT_NE(drawing, 0u);
        expect_overflow_then_draws(writer, drawing, GL_TRIANGLES, o.command, { 3, 4, 5, 0, 0 });
        glDeleteProgram(drawing);
    }
    glEnableVertexAttribArray(0);
    glDeleteQueries(1, &query);
    glDeleteProgram(writer);
}

/* Layered rendering behind a written command whose instances nothing
 * bounds, read on the GPU: the patch job places the lists of both layers
 * in the heap with the rest of the geometry jobs' memory (the counters of
 * a counted stage, zeroed by a job it sizes for the command, as the count
 * variant adds to them), and gives every layer's tiler job the outputs,
 * which the starts or primitive job then points at its layer's list. A
 * stage whose run picks each primitive's layer, one of fixed counts in
 * two layers and one of three invocations a primitive, each in the layer
 * of its parity, each draw into a two-layer array what the direct call draws,
 * layer by layer, with the same generated primitives; into the window,
 * which is not layered, both layers land on it. So do arrays whose
 * vertices nothing bounds (by gl_VertexID) or that pass what the jobs are
 * laid out for (40,008 vertices, still bounding the command), the patch
 * job placing the command's own primitive list before the layers' lists.
 * A command whose outputs pass the heap fails the batch with
 * GL_OUT_OF_MEMORY at glFinish, no job leaving its memory; the next batch
 * draws again. */
TEST_F(indirect_draw_test, a_written_command_nothing_bounds_draws_its_layers_from_the_heap)
{
    const GLuint writer = command_writer();
    const char *vertex = instance_shifted_vertex_source;
    const std::string head = R"(#version 320 es
layout(triangles) in;
layout(triangle_strip, max_vertices = )";
    const std::string body = R"() out;
in vec4 v_tint[];
out vec4 g_colour;
void put(int layer, int i, float shift)
{
    gl_Layer = layer;
    gl_Position = gl_in[i].gl_Position + vec4(0.0, shift, 0.0, 0.0);
    g_colour = vec4(float(gl_PrimitiveIDIn) * 0.125, 1.0, shift, 1.0) + v_tint[0];
    EmitVertex();
}
void main()
{
)";
    /* Odd primitives draw a second, shifted copy; the layers alternate. */
    const std::string counted = head + "6" + body + R"(    int copies = 1 + gl_PrimitiveIDIn % 2;
    for (int c = 0; c < copies; ++c) {
        for (int i = 0; i < 3; ++i)
            put((gl_PrimitiveIDIn + c) % 2, i, 0.25 * float(c));
        EndPrimitive();
    }
}
)";
    const std::string fixed = head + "6" + body + R"(    put(0, 0, 0.0); put(0, 1, 0.0); put(0, 2, 0.0);
    EndPrimitive();
    put(1, 0, 0.25); put(1, 1, 0.25); put(1, 2, 0.25);
    EndPrimitive();
}
)";
    /* Three invocations a primitive, each in the layer of its parity, the
     * third of even primitives emitting nothing. */
    const std::string invoked = "#version 320 es\nlayout(triangles, invocations = 3) in;\n"
                                "layout(triangle_strip, max_vertices = 3" +
                                body + R"(    if (gl_InvocationID == 2 && gl_PrimitiveIDIn % 2 == 0)
        return;
    for (int i = 0; i < 3; ++i)
        put(gl_InvocationID % 2, i, 0.125 * float(gl_InvocationID));
}
)";
    const std::vector<command_row> rows = {
        { "one instance", GL_TRIANGLES, 0, false, {}, { 3, 1, 5, 0, 0 }, true },
        { "three instances of two triangles", GL_TRIANGLES, 0, false, {}, { 6, 3, 4, 0, 0 }, true },
        { "a strip of 40 instances", GL_TRIANGLE_STRIP, 0, false, {}, { 5, 40, 5, 0, 0 }, true },
        { "no instance", GL_TRIANGLES, 0, false, {}, { 3, 0, 5, 0, 0 }, false },
        { "shorts from index 1, 5 instances", GL_TRIANGLES, GL_UNSIGNED_SHORT, false, { 0, 5, 6, 7, 9, 10, 11 },
          { 6, 5, 1, 0, 0 }, true },
        { "ints with restart, base vertex 5, 7 instances", GL_TRIANGLE_STRIP, GL_UNSIGNED_INT, true,
          { 9, 0, 1, 2, 0xFFFFFFFFu, 4, 5, 6 }, { 7, 7, 1, 5, 0 }, true },
    };
    GLuint array = 0, draw_fb = 0, read_fb = 0;
    glGenTextures(1, &array);
    glBindTexture(GL_TEXTURE_2D_ARRAY, array);
    glTexStorage3D(GL_TEXTURE_2D_ARRAY, 1, GL_RGBA8, W, H, 2);
    glGenFramebuffers(1, &draw_fb);
    glGenFramebuffers(1, &read_fb);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, draw_fb);
    glFramebufferTexture(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, array, 0);
    ASSERT_EQ(glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
    glBindFramebuffer(GL_READ_FRAMEBUFFER, read_fb);
    const auto layers = [&] {
        std::array<std::vector<uint8_t>, 2> p;
        for (GLint l = 0; l < 2; ++l) {
            glFramebufferTextureLayer(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, array, 0, l);
            p[l] = pixels();
        }
        return p;
    };
    GLuint query = 0;
    glGenQueries(1, &query);
    const auto generated_by = [&](const auto &draw) {
        glClear(GL_COLOR_BUFFER_BIT);
        glBeginQuery(GL_PRIMITIVES_GENERATED, query);
        draw();
        glEndQuery(GL_PRIMITIVES_GENERATED);
    };
    const auto generated = [&] {
        GLuint n = ~0u;
        glGetQueryObjectuiv(query, GL_QUERY_RESULT, &n);
        return n;
    };
    /* Arrays of their own primitives: no attribute, or more vertices
     * than the jobs are laid out for. */
    const std::vector<command_row> own_rows = {
        { "arrays from vertex 1", GL_TRIANGLES, 0, false, {}, { 6, 1, 1, 0, 0 }, true },
        { "8 vertices from vertex 2, 4 instances", GL_TRIANGLES, 0, false, {}, { 8, 4, 2, 0, 0 }, true },
        { "a strip from vertex 5, 9 instances", GL_TRIANGLE_STRIP, 0, false, {}, { 7, 9, 5, 0, 0 }, true },
        { "a fan from vertex 7, 3 instances", GL_TRIANGLE_FAN, 0, false, {}, { 6, 3, 7, 0, 0 }, true },
        { "300 instances from vertex 13", GL_TRIANGLES, 0, false, {}, { 3, 300, 13, 0, 0 }, true },
        /* 6,000 primitives: the counts and starts of more invocations
         * than one block of the starts jobs. */
        { "20 triangles, 300 instances", GL_TRIANGLES, 0, false, {}, { 60, 300, 3, 0, 0 }, true },
        { "no whole triangle", GL_TRIANGLES, 0, false, {}, { 2, 3, 5, 0, 0 }, false },
        { "no instance", GL_TRIANGLES, 0, false, {}, { 3, 0, 5, 0, 0 }, false },
    };
    const std::vector<command_row> many_rows = {
        { "a quad near the end", GL_TRIANGLES, 0, false, {}, { 6, 1, 39996, 0, 0 }, true },
        { "three instances of a triangle", GL_TRIANGLES, 0, false, {}, { 3, 3, 36005, 0, 0 }, true },
        { "a strip of 600 vertices, 2 instances", GL_TRIANGLE_STRIP, 0, false, {}, { 600, 2, 30005, 0, 0 }, true },
        { "the last vertex past the buffer", GL_TRIANGLES, 0, false, {}, { 3, 1, 40006, 0, 0 }, false },
    };
    const struct {
        const char *name;
        const char *vertex_stage;
        uint32_t vertices; /* in the vertex buffer; 0: the attribute off */
        const std::vector<command_row> &rows;
    } inputs[] = {
        { "", vertex, 12, rows },
        { "no attribute: ", unbounded_tint_vertex_source, 0, own_rows },
        { "40,008 vertices: ", vertex, 40008, many_rows },
    };
    for (const auto &in : inputs)
    for (const std::string *source : { &counted, &fixed, &invoked }) {
        set_enabled_array(0, in.vertices != 0);
        if (in.vertices)
            put_vertices(in.vertices);
        const GLuint drawing = linked_with_geometry(in.vertex_stage, source->c_str(), geometry_fragment_source);
        ASSERT_NE(drawing, 0u);
        bool drawn[2] = {};
        glUseProgram(drawing);
        EXPECT_EQ(current_instance()->program->gs_stream_table.gpu_va != 0, source == &fixed)
            << "the compiler fixes the counts of straight-line emission only";
        const bool own = in.vertices != 12; /* arrays only */
        for (const command_row &r : in.rows) {
            SCOPED_TRACE(testing::Message() << in.name
                                            << (source == &fixed     ? "fixed counts: "
                                                : source == &invoked ? "three invocations: "
                                                                     : "counted: ")
                                            << r.name);
            glUseProgram(drawing);
            set_enabled(GL_PRIMITIVE_RESTART_FIXED_INDEX, r.restart);
            generated_by([&] {
                if (r.draws)
                    draw_direct(r);
            });
            const GLuint direct = generated();
            const auto expected = layers();
            EXPECT_EQ(green_pixels(expected[0]) + green_pixels(expected[1]) > 20u, r.draws);
            for (uint32_t l = 0; l < 2; ++l)
                drawn[l] = drawn[l] || green_pixels(expected[l]) > 20u;
            put_stale(r);
            draw_written_command(writer, commands, r.command, drawing, [&] {
                generated_by([&] { draw_indirect(r.mode, r.type); });
                EXPECT_EQ(patch_uniform("geometryHeap"), 1u) << "the patch job placed the geometry jobs' memory";
                EXPECT_EQ(patch_uniform("geometryTilers"), 2u) << "a tiler job a layer";
                EXPECT_EQ(patch_uniform("geometryFill"), source == &fixed ? 0u : 1u) << "counters zeroed on the GPU";
                EXPECT_EQ(patch_uniform("geometryInvocations"), source == &invoked ? 3u : 1u);
                EXPECT_EQ(patch_uniform("geometryBlockWords"), source == &fixed ? 0u : GLES_EMU_GEOMETRY_BLOCK_WORDS)
                    << "the block starts jobs' work groups set for the command";
                EXPECT_EQ(patch_uniform("varyingHeap"), own ? 2u : 1u);
                EXPECT_EQ(patch_uniform("geometryOwnPrimitives"), own ? 3u : 0u)
                    << "the patch job placed the command's own primitives";
            });
            EXPECT_EQ(layers(), expected);
            EXPECT_EQ(generated(), direct) << "generated primitives";
            EXPECT_EQ(take_error(), no_error);
        }
        EXPECT_TRUE(drawn[0] && drawn[1]) << "both layers drawn";
        /* The window is not layered: gl_Layer is ignored. */
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        expect_written_command_draws_as_direct(writer, drawing, in.rows[1], query,
                                               [&] { draw_indirect(in.rows[1].mode, in.rows[1].type); });
        EXPECT_EQ(patch_uniform("geometryTilers"), 1u);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, draw_fb);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, read_fb);
        glDeleteProgram(drawing);
    }
    glDisable(GL_PRIMITIVE_RESTART_FIXED_INDEX);
    put_vertices(12);
    glEnableVertexAttribArray(0);
    expect_every_job_modelled();

    /* Outputs (200 vertices of each of 120,000 invocations) past the heap,
     * also of arrays whose own primitives the patch job places. */
    const std::string large = head + "200" + body + R"(    int copies = 1 + gl_PrimitiveIDIn % 2;
    for (int c = 0; c < copies; ++c) {
        for (int i = 0; i < 3; ++i)
            put(c, i, 0.25 * float(c));
        EndPrimitive();
    }
}
)";
    for (const char *vertex_stage : { vertex, unbounded_tint_vertex_source }) {
        SCOPED_TRACE(vertex_stage == vertex ? "past the heap" : "no attribute: past the heap");
        set_enabled_array(0, vertex_stage == vertex);
        const GLuint drawing = linked_with_geometry(vertex_stage, large.c_str(), geometry_fragment_source);
        ASSERT_NE(drawing, 0u);
        put_command({ 3, 1, 0, 0, 0 });
        draw_written_command(writer, commands, { 6, 60000, 4, 0, 0 }, drawing, [&] {
            glClear(GL_COLOR_BUFFER_BIT);
            glDrawArraysIndirect(GL_TRIANGLES, nullptr);
            EXPECT_EQ(patch_uniform("geometryFill"), 1u);
            EXPECT_EQ(patch_uniform("geometryOwnPrimitives"), vertex_stage == vertex ? 0u : 3u);
        });
        glFinish();
        EXPECT_EQ(take_error(), err(GLES_OUT_OF_MEMORY, 1)) << "the batch's heap overflowed";
        /* Every job of the failed batch was null or ran inside its views
         * (the failed frame's layers are not read: their content is
         * lost). */
        expect_every_job_modelled();
        /* A new batch, a new heap. */
        const command_row again = { "again", GL_TRIANGLES, 0, false, {}, { 6, 4, 4, 0, 0 }, true };
        glUseProgram(drawing);
        generated_by([&] { draw_direct(again); });
        const GLuint direct = generated();
        const auto expected = layers();
        EXPECT_GT(green_pixels(expected[0]) + green_pixels(expected[1]), 20u);
        put_stale(again);
        draw_written_command(writer, commands, again.command, drawing,
                             [&] { generated_by([&] { glDrawArraysIndirect(GL_TRIANGLES, nullptr); }); });
        EXPECT_EQ(layers(), expected);
        EXPECT_EQ(generated(), direct);
        EXPECT_EQ(take_error(), no_error);
        glDeleteProgram(drawing);
    }
    glEnableVertexAttribArray(0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &draw_fb);
    glDeleteFramebuffers(1, &read_fb);
    glDeleteTextures(1, &array);
    glDeleteQueries(1, &query);
    glDeleteProgram(writer);
}

/* A fragment stage run per instance draws each instance with a tiler job
 * of its own: a command the GPU writes is read on the GPU too, the patch
 * job giving each instance's job the command's counts at its instance's
 * varyings and making those of instances past the command null jobs.
 * Every draw is compared with the plain instanced draw of the same
 * command, and the direct call with the per-instance stage draws it too;
 * each instance's colour comes from its own varyings. */
TEST_F(indirect_draw_test, per_instance_fragment_stages_read_the_command_on_the_gpu)
{
    const GLuint writer = command_writer();
    const GLuint drawing = linked_from_sources(R"(#version 300 es
layout(location = 0) in vec4 a_position;
layout(location = 1) in vec2 a_offset;
flat out vec4 v_colour;
void main()
{
    gl_Position = a_position + vec4(a_offset, 0.0, 0.0);
    v_colour = vec4(0.25 + a_offset.y, 0.5 + 0.5 * a_offset.x, float(gl_InstanceID) / 2.0, 1.0);
}
)",
                                               R"(#version 300 es
precision mediump float;
flat in vec4 v_colour;
uniform vec4 u_scale;
out vec4 o_colour;
void main()
{
    o_colour = v_colour * u_scale;
}
)");
    ASSERT_NE(drawing, 0u);
    glUseProgram(drawing);
    glUniform4f(glGetUniformLocation(drawing, "u_scale"), 1.0f, 1.0f, 1.0f, 1.0f);
    link_stage_record *fragment = ctx->program.current_result->instance->stages[LINK_SLOT_FRAGMENT];
    ASSERT_NE(fragment, nullptr);
    const float offsets[3][2] = { { 0, 0 }, { -1.0f, 0.4f }, { 0, 0.5f } };
    const GLuint offset_buffer = instance_offsets(offsets, sizeof(offsets));
    glEnableVertexAttribArray(1);
    const command_row rows[] = {
        { "three instances from vertex 5", GL_TRIANGLES, 0, false, {}, { 3, 3, 5, 0, 0 } },
        { "two of three instances, a strip", GL_TRIANGLE_STRIP, 0, false, {}, { 4, 2, 5, 0, 0 } },
        { "one instance", GL_TRIANGLES, 0, false, {}, { 3, 1, 9, 0, 0 } },
        { "shorts from index 1, three instances", GL_TRIANGLES, GL_UNSIGNED_SHORT, false, { 0, 5, 6, 7, 9, 10, 11 },
          { 6, 3, 1, 0, 0 } },
        { "bytes, base vertex 5, two instances", GL_TRIANGLES, GL_UNSIGNED_BYTE, false, { 4, 4, 0, 1, 2, 4, 5, 6 },
          { 6, 2, 2, 5, 0 } },
        { "ints with restart, base vertex 5, three instances", GL_TRIANGLE_STRIP, GL_UNSIGNED_INT, true,
          { 9, 0, 1, 2, 0xFFFFFFFFu, 4, 5, 6 }, { 7, 3, 1, 5, 0 } },
    };
    for (const command_row &r : rows) {
        SCOPED_TRACE(r.name);
        set_enabled(GL_PRIMITIVE_RESTART_FIXED_INDEX, r.restart);
        const uint32_t instances = r.command[1];
        const auto direct = [&] {
            glClear(GL_COLOR_BUFFER_BIT);
            draw_direct(r);
        };
        fragment->flags2 &= ~LINK_STAGE_PER_INSTANCE;
        direct();
        ASSERT_EQ(take_error(), no_error);
        const std::vector<uint8_t> expected = pixels();
        uint32_t drawn = 0;
        for (size_t i = 0; i < expected.size(); i += 4)
            drawn += expected[i] || expected[i + 1] || expected[i + 2];
        EXPECT_GT(drawn, 20u);

        fragment->flags2 |= LINK_STAGE_PER_INSTANCE;
        const size_t tilers = frame_jobs(TILER_JOB).size();
        direct();
        ASSERT_EQ(take_error(), no_error);
        EXPECT_EQ(frame_jobs(TILER_JOB).size(), tilers + instances) << "a tiler job an instance";
        EXPECT_EQ(pixels(), expected) << "the direct call";

        put_stale(r);
        draw_written_command(writer, commands, r.command, drawing, [&] {
            glClear(GL_COLOR_BUFFER_BIT);
            const size_t patches = frame_jobs(COMPUTE_JOB).size(), built = frame_jobs(TILER_JOB).size();
            draw_indirect(r.mode, r.type);
            EXPECT_EQ(frame_jobs(COMPUTE_JOB).size(), patches + 1) << "one patch job";
            EXPECT_EQ(frame_jobs(TILER_JOB).size(), built + 3) << "a tiler job for each instance the offsets hold";
        });
        EXPECT_EQ(pixels(), expected) << "the command read on the GPU";
    }
    fragment->flags2 &= ~LINK_STAGE_PER_INSTANCE;
    expect_every_job_modelled();
    glDisableVertexAttribArray(1);
    glDeleteBuffers(1, &offset_buffer);
    glDeleteProgram(drawing);
    glDeleteProgram(writer);
}

/* A fragment stage run per instance keeps a command the GPU writes on the
 * GPU also where the tiler jobs of its instances cannot all be built
 * ahead: in every view of a multiview framebuffer, with instances nothing
 * bounds (the patch job copies the last tiler job built into the batch's
 * heap for each further instance, chained after it) and with more
 * vertices than the jobs hold. Each instance fills a cell of its own
 * colour, so an instance left out or drawn in the wrong view shows; each
 * draw equals the plain instanced draw of the command, as does the direct
 * call with the per-instance stage, and the device runs a tiler job an
 * instance and view. Copies that do not fit the heap draw nothing and
 * end the batch with GL_OUT_OF_MEMORY; the next batch draws. */
TEST_F(indirect_draw_test, per_instance_fragment_stages_draw_every_view_and_instance_from_the_gpu)
{
    const GLuint writer = command_writer();
    /* Instance i's cell (i % 16, i / 16 % 16) of 2 x 2 pixels, moved by
     * attribute 1 (an offset an instance) and attribute 0 (zeros; when
     * enabled, a vertex bound). */
    const auto vertex = [](uint32_t views) {
        std::string s = "#version 300 es\n";
        if (views > 1)
            s += "#extension GL_OVR_multiview2 : require\nlayout(num_views = 2) in;\n";
        s += R"(layout(location = 0) in vec4 a_zero;
layout(location = 1) in vec2 a_offset;
flat out vec4 v_colour;
void main()
{
    int c = gl_VertexID % 6;
    vec2 corner = vec2(c == 1 || c == 2 || c == 4 ? 1.0 : 0.0, c == 2 || c == 4 || c == 5 ? 1.0 : 0.0);
    vec2 cell = vec2(float(gl_InstanceID % 16), float(gl_InstanceID / 16 % 16));
    gl_Position = vec4((cell + corner) * 0.125 - 1.0 + a_offset, 0.0, 1.0) + a_zero;
    gl_PointSize = 1.0 + float(c % 2);
    v_colour = vec4(cell / 15.0, )";
        s += views > 1 ? "0.25 + 0.5 * float(gl_ViewID_OVR)" : "0.5";
        return s + ", 1.0);\n}\n";
    };
    const char *fragment = R"(#version 300 es
precision mediump float;
flat in vec4 v_colour;
out vec4 o;
void main()
{
    o = v_colour;
}
)";
    const GLuint programs[2] = { linked_from_sources(vertex(1).c_str(), fragment),
                                 linked_from_sources(vertex(2).c_str(), fragment) };
    ASSERT_NE(programs[0], 0u);
    ASSERT_NE(programs[1], 0u);
    GLuint texture = 0, fbo = 0, read_fbo = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D_ARRAY, texture);
    glTexStorage3D(GL_TEXTURE_2D_ARRAY, 1, GL_RGBA8, W, H, 2);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTextureMultiviewOVR(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, texture, 0, 0, 2);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
    glGenFramebuffers(1, &read_fbo);
    /* What the window, or each of the two views, holds. */
    const auto drawn = [&](uint32_t views) {
        if (views == 1)
            return pixels();
        std::vector<uint8_t> all;
        glBindFramebuffer(GL_READ_FRAMEBUFFER, read_fbo);
        for (GLint v = 0; v < 2; ++v) {
            glFramebufferTextureLayer(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, texture, 0, v);
            const std::vector<uint8_t> p = pixels();
            all.insert(all.end(), p.begin(), p.end());
        }
        glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
        return all;
    };
    const auto lit = [](const std::vector<uint8_t> &p) {
        uint32_t n = 0;
        for (size_t i = 0; i < p.size(); i += 4)
            n += p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 0;
        return n;
    };
    /* Three instance offsets, the last moving its instance right. */
    const float offsets[3][2] = { { 0, 0 }, { 0, 0 }, { 0.25f, 0 } };
    const GLuint offset_buffer = instance_offsets(offsets, sizeof(offsets));
    constexpr uint32_t VERTICES = 40008;
    const std::vector<float> zeros(VERTICES * 4, 0.0f);
    GLuint zero_buffer = 0;
    glGenBuffers(1, &zero_buffer);
    glBindBuffer(GL_ARRAY_BUFFER, zero_buffer);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(zeros.size() * 4), zeros.data(), GL_STATIC_DRAW);
    glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
    /* And 12 of them, bounding few enough vertices for the jobs. */
    GLuint few_zeros = 0;
    glGenBuffers(1, &few_zeros);
    glBindBuffer(GL_ARRAY_BUFFER, few_zeros);
    glBufferData(GL_ARRAY_BUFFER, 12 * 16, zeros.data(), GL_STATIC_DRAW);
    put_indices(GL_UNSIGNED_SHORT, { 0, 1, 2, 3, 4, 5 });
    /* Offsets bounding the instances with 12 vertices, or 40,008 vertices
     * with nothing bounding the instances. */
    enum bound_by { NOTHING, OFFSETS, VERTICES_ONLY };
    struct row {
        const char *name;
        uint32_t views;
        GLenum type; /* 0: arrays */
        std::vector<uint32_t> command;
        bound_by by;
        uint32_t repeat; /* the patch job copies tiler jobs into the heap */
        uint32_t divisor = 1; /* of the offsets */
        GLenum mode = GL_TRIANGLES;
    } rows[] = {
        { "one instance nothing bounds", 1, 0, { 6, 1, 0, 0, 0 }, NOTHING, 1 },
        { "three instances nothing bounds, from vertex 6", 1, 0, { 6, 3, 6, 0, 0 }, NOTHING, 1 },
        { "200 instances nothing bounds", 1, 0, { 6, 200, 0, 0, 0 }, NOTHING, 1 },
        { "indexed, base vertex 6, 40 instances nothing bounds", 1, GL_UNSIGNED_SHORT, { 6, 40, 0, 6, 0 }, NOTHING,
          1 },
        { "30 instances near the end of 40,008 vertices", 1, 0, { 6, 30, 39996, 0, 0 }, VERTICES_ONLY, 1 },
        { "two views, three bounded instances", 2, 0, { 6, 3, 0, 0, 0 }, OFFSETS, 0 },
        { "two views, indexed, two of three bounded instances", 2, GL_UNSIGNED_SHORT, { 6, 2, 0, 0, 0 }, OFFSETS,
          0 },
        { "one of three bounded instances", 1, 0, { 6, 1, 6, 0, 0 }, OFFSETS, 0 },
        /* More than the draw's list holds tiler jobs for. */
        { "two views, 17 of 21 bounded instances", 2, 0, { 6, 17, 0, 0, 0 }, OFFSETS, 1, 7 },
        { "two views, 70 instances nothing bounds", 2, 0, { 6, 70, 0, 0, 0 }, NOTHING, 1 },
        { "points of sizes 1 and 2, 40 instances nothing bounds", 1, 0, { 6, 40, 0, 0, 0 }, NOTHING, 1, 1,
          GL_POINTS },
    };
    const auto stage = [&] { return ctx->program.current_result->instance->stages[LINK_SLOT_FRAGMENT]; };
    GLuint query = 0;
    glGenQueries(1, &query);
    const auto query_result = [](GLuint q) {
        GLuint n = ~0u;
        glGetQueryObjectuiv(q, GL_QUERY_RESULT, &n);
        return n;
    };
    const auto tilers_run = [&](auto draw) {
        glFinish();
        const uint64_t before = jobs_walked(ZUNO_SIM_JOB_TILER);
        draw();
        glFinish();
        return jobs_walked(ZUNO_SIM_JOB_TILER) - before;
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const GLuint drawing = programs[r.views - 1];
        glBindFramebuffer(GL_FRAMEBUFFER, r.views > 1 ? fbo : 0);
        glUseProgram(drawing);
        glBindBuffer(GL_ARRAY_BUFFER, r.by == OFFSETS ? few_zeros : zero_buffer);
        glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
        set_enabled_array(0, r.by != NOTHING);
        glVertexAttrib4f(0, 0.0f, 0.0f, 0.0f, 0.0f);
        set_enabled_array(1, r.by == OFFSETS);
        glVertexAttrib2f(1, 0.0f, 0.0f);
        glVertexAttribDivisor(1, r.divisor);
        const uint32_t count = r.command[0], instances = r.command[1], first = r.command[2];
        const auto direct = [&] {
            glClear(GL_COLOR_BUFFER_BIT);
            if (r.type)
                glDrawElementsInstancedBaseVertex(r.mode, (GLsizei)count, r.type,
                                                  (const void *)(uintptr_t)(first * 2), (GLsizei)instances,
                                                  (GLint)r.command[3]);
            else
                glDrawArraysInstanced(r.mode, (GLint)first, (GLsizei)count, (GLsizei)instances);
        };
        stage()->flags2 &= ~LINK_STAGE_PER_INSTANCE;
        glBeginQuery(GL_PRIMITIVES_GENERATED, query);
        direct();
        glEndQuery(GL_PRIMITIVES_GENERATED);
        ASSERT_EQ(take_error(), no_error);
        const std::vector<uint8_t> expected = drawn(r.views);
        const GLuint generated = query_result(query);
        EXPECT_GE(lit(expected), 4u * r.views * (instances < 3 ? instances : 3u));

        /* The direct call builds every tiler job into the draw's list,
         * which grows past the few it starts with. */
        stage()->flags2 |= LINK_STAGE_PER_INSTANCE;
        glBeginQuery(GL_PRIMITIVES_GENERATED, query);
        EXPECT_EQ(tilers_run(direct), (uint64_t)r.views * instances) << "a tiler job an instance and view";
        glEndQuery(GL_PRIMITIVES_GENERATED);
        ASSERT_EQ(take_error(), no_error);
        EXPECT_EQ(drawn(r.views), expected) << "the direct call";
        EXPECT_EQ(query_result(query), generated) << "the direct call's generated primitives";

        put_command({ 3, 1, 0, 0, 0 }); /* stale */
        const uint64_t indirect_tilers = tilers_run([&] {
            draw_written_command(writer, commands, r.command, drawing, [&] {
                glClear(GL_COLOR_BUFFER_BIT);
                glBeginQuery(GL_PRIMITIVES_GENERATED, query);
                draw_indirect(r.mode, r.type);
                glEndQuery(GL_PRIMITIVES_GENERATED);
                EXPECT_EQ(patch_uniform("instanceRepeat"), r.repeat);
                EXPECT_EQ(patch_uniform("tilerCount"), r.views);
            });
        });
        EXPECT_EQ(take_error(), no_error);
        EXPECT_EQ(drawn(r.views), expected) << "the command read on the GPU";
        EXPECT_EQ(indirect_tilers, (uint64_t)r.views * instances) << "a tiler job an instance and view";
        EXPECT_EQ(query_result(query), generated) << "generated primitives";
        stage()->flags2 &= ~LINK_STAGE_PER_INSTANCE;
    }
    expect_every_job_modelled();

    /* A direct call of more tiler jobs than a job list numbers is refused
     * whole; the next draw draws. */
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glUseProgram(programs[0]);
    set_enabled_array(0, false);
    set_enabled_array(1, false);
    stage()->flags2 |= LINK_STAGE_PER_INSTANCE;
    glClear(GL_COLOR_BUFFER_BIT);
    glDrawArraysInstanced(GL_TRIANGLES, 0, 6, 0x10000);
    EXPECT_EQ(take_error(), err(GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY));
    EXPECT_EQ(lit(pixels()), 0u) << "nothing drawn";
    glDrawArraysInstanced(GL_TRIANGLES, 0, 6, 3);
    EXPECT_EQ(lit(pixels()), 3u * 4u);
    EXPECT_EQ(take_error(), no_error);
    stage()->flags2 &= ~LINK_STAGE_PER_INSTANCE;

    /* 1.5 x 2^20 instances of a triangle: their varyings (four slots an
     * instance, under 256 MiB) fit the heap, the copies of their tiler
     * jobs (384 MiB) not after them. */
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glUseProgram(programs[0]);
    set_enabled_array(0, false);
    set_enabled_array(1, false);
    stage()->flags2 |= LINK_STAGE_PER_INSTANCE;
    draw_written_command(writer, commands, { 3, 3u << 19, 0, 0, 0 }, programs[0], [&] {
        glClear(GL_COLOR_BUFFER_BIT);
        glDrawArraysIndirect(GL_TRIANGLES, nullptr);
    });
    EXPECT_EQ(lit(pixels()), 0u) << "nothing drawn";
    glFinish();
    EXPECT_EQ(take_error(), err(GLES_OUT_OF_MEMORY, 1)) << "the batch's heap overflowed";
    /* A new batch, a new heap; the jobs after the copies (a draw of seven
     * instances eight cell rows up) run on. */
    const auto then_seven_up = [&](auto first_draw) {
        glClear(GL_COLOR_BUFFER_BIT);
        first_draw();
        glVertexAttrib2f(1, 0.0f, 1.0f);
        glDrawArraysInstanced(GL_TRIANGLES, 0, 6, 7);
        glVertexAttrib2f(1, 0.0f, 0.0f);
    };
    draw_written_command(writer, commands, { 6, 5, 0, 0, 0 }, programs[0],
                         [&] { then_seven_up([] { glDrawArraysIndirect(GL_TRIANGLES, nullptr); }); });
    const std::vector<uint8_t> again = pixels();
    EXPECT_EQ(take_error(), no_error);
    stage()->flags2 &= ~LINK_STAGE_PER_INSTANCE;
    then_seven_up([] { glDrawArraysInstanced(GL_TRIANGLES, 0, 6, 5); });
    EXPECT_EQ(pixels(), again);
    EXPECT_EQ(lit(again), 12u * 4u);
    expect_every_job_modelled();

    glEnableVertexAttribArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
    glVertexAttribDivisor(1, 1);
    glDeleteQueries(1, &query);
    glDeleteBuffers(1, &zero_buffer);
    glDeleteBuffers(1, &few_zeros);
    glDeleteBuffers(1, &offset_buffer);
    glDeleteFramebuffers(1, &read_fbo);
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &texture);
    glDeleteProgram(programs[0]);
    glDeleteProgram(programs[1]);
    glDeleteProgram(writer);
}

/* Through a geometry stage the tiler job is the emitted stage's, one for
 * every instance: a fragment stage run per instance changes nothing, and
 * a command the GPU writes that nothing bounds is read on the GPU as for
 * any other fragment stage. */
TEST_F(indirect_draw_test, per_instance_fragment_stages_after_a_geometry_stage_read_the_command_on_the_gpu)
{
    const GLuint writer = command_writer();
    const GLuint drawing = linked_with_geometry(instance_shifted_vertex_source, geometry_stage("3", false).c_str(),
                                                geometry_fragment_source);
    ASSERT_NE(drawing, 0u);
    glUseProgram(drawing);
    link_program_instance *instance = ctx->program.current_result->instance;
    ASSERT_NE(instance->stages[LINK_SLOT_FRAGMENT], nullptr);
    const command_row r = { "40 instances nothing bounds", GL_TRIANGLES, 0, false, {}, { 6, 40, 0, 0, 0 }, true };
    glClear(GL_COLOR_BUFFER_BIT);
    draw_direct(r);
    ASSERT_EQ(take_error(), no_error);
    const std::vector<uint8_t> expected = pixels();
    instance->stages[LINK_SLOT_FRAGMENT]->flags2 |= LINK_STAGE_PER_INSTANCE;
    put_stale(r);
    draw_written_command(writer, commands, r.command, drawing, [&] {
        glClear(GL_COLOR_BUFFER_BIT);
        const size_t patches = frame_jobs(COMPUTE_JOB).size();
        glDrawArraysIndirect(GL_TRIANGLES, nullptr);
        EXPECT_GT(frame_jobs(COMPUTE_JOB).size(), patches) << "the patch and geometry jobs";
        EXPECT_EQ(patch_uniform("geometryInput"), 1u);
    });
    EXPECT_EQ(pixels(), expected);
    EXPECT_EQ(take_error(), no_error);
    instance->stages[LINK_SLOT_FRAGMENT]->flags2 &= ~LINK_STAGE_PER_INSTANCE;
    expect_every_job_modelled();
    glDeleteProgram(drawing);
    glDeleteProgram(writer);
}

/* What the patch job of a draw read on the GPU binds, as a table over the
 * driver-constant slots and uniforms it was built with (the last job the
 * internal draw state built): the command (the application's 16 or 20
 * bytes, or the rewrite job's), the index data it checks, the query
 * counter only while a GL_PRIMITIVES_GENERATED query counts, the varying
 * heap and the vertex job's varying buffers only when it places them,
 * and the restart index of the draw's index width with fixed-index
 * restart only. */
TEST_F(indirect_draw_test, the_patch_job_binds_what_its_draw_reads)
{
    const GLuint writer = command_writer();
    const GLuint offset_program = instance_offset_program();
    const GLuint unbounded = linked_from_sources(R"(#version 300 es
void main()
{
    gl_Position = vec4(float(gl_VertexID % 2), float(gl_VertexID / 2), 0.0, 1.0);
}
)",
                                                 green_fragment_source);
    ASSERT_NE(offset_program, 0u);
    ASSERT_NE(unbounded, 0u);
    const float offsets[2] = { 0, 0 };
    const GLuint offset_buffer = instance_offsets(offsets, sizeof(offsets));
    /* Six shorts: the element buffer's 12 bytes from its 64-byte base. */
    const uint16_t shorts[6] = { 0, 1, 2, 0xFFFF, 3, 4 };
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, elements);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof(shorts), shorts, GL_STATIC_DRAW);
    constexpr uint32_t NONE = ~0u;
    struct row {
        const char *name;
        GLenum mode, type;
        bool restart, counted, attributes;
        uint32_t command_bytes; /* slot 4; the application's command unless adjacency */
        uint32_t index_bytes;   /* slot 1, NONE: not bound */
        uint32_t restart_index, index_code, heap;
    } rows[] = {
        { "arrays", GL_TRIANGLES, 0, false, false, true, 16, NONE, 0, 0, 0 },
        { "arrays, counted", GL_TRIANGLES, 0, false, true, true, 16, NONE, 0, 0, 0 },
        { "shorts with fixed-index restart", GL_TRIANGLE_STRIP, GL_UNSIGNED_SHORT, true, false, true, 20, 12, 0xFFFF,
          10, 0 },
        { "shorts without restart", GL_TRIANGLES, GL_UNSIGNED_SHORT, false, false, true, 20, 12, 0, 2, 0 },
        /* The rewrite job's list: two 32-bit indices for each of the six. */
        { "triangles with adjacency", GL_TRIANGLES_ADJACENCY, GL_UNSIGNED_SHORT, false, false, true, 20, 48,
          0xFFFFFFFFu, 11, 0 },
        { "no attribute: the heap", GL_TRIANGLES, 0, false, false, false, 16, NONE, 0, 0, 2 },
    };
    link_program_instance *patch = gles_internal_program_get(ctx, GLES_INTERNAL_KIND_INDIRECT_DRAW);
    ASSERT_NE(patch, nullptr);
    const auto uniform = [&](const char *name) {
        const link_location_entry *entry = nullptr;
        uint32_t value = NONE, kind = 0, size = 0;
        if (link_program_get_uniform_location(patch->program, name, &entry))
            link_program_instance_get_uniform(patch, entry, 0, &value, &kind, &size);
        return value;
    };
    GLuint query = 0;
    glGenQueries(1, &query);
    const cstate_draw_state &s = ctx->internal_draw_state;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const GLuint drawing = r.attributes ? offset_program : unbounded;
        set_enabled_array(0, r.attributes);
        set_enabled_array(1, r.attributes);
        set_enabled(GL_PRIMITIVE_RESTART_FIXED_INDEX, r.restart);
        put_command({ 3, 1, 0, 0, 0 });
        draw_written_command(writer, commands, { 3, 1, 0, 0, 0 }, drawing, [&] {
            const uint64_t command =
                gles_buffer_gpu_address(gles_buffer_slot_get(ctx, GLES_BUFFER_SLOT_DRAW_INDIRECT));
            if (r.counted)
                glBeginQuery(GL_PRIMITIVES_GENERATED, query);
            draw_indirect(r.mode, r.type);
            if (r.counted)
                glEndQuery(GL_PRIMITIVES_GENERATED);
            EXPECT_EQ(s.sysvals[GLES_EMU_SLOT_DRAW_COMMAND].size, r.command_bytes);
            EXPECT_EQ((uint64_t)(uintptr_t)cstate_get_sysval(&s, GLES_EMU_SLOT_DRAW_COMMAND) == command,
                      r.mode != GL_TRIANGLES_ADJACENCY)
                << "the application's command, unless rewritten";
            EXPECT_EQ(s.sysvals[GLES_EMU_SLOT_VERTEX_DESCRIPTOR].size, 192u);
            EXPECT_EQ(s.sysvals[GLES_EMU_SLOT_PER_VIEW_DRAW].size, 256u) << "one view's tiler job";
            const uint32_t index_offset = r.index_bytes == NONE ? 0u : (uint32_t)((uintptr_t)cstate_get_sysval(&s, 1) & 63u);
            EXPECT_EQ(index_offset, 0u) << "from the 64-byte base";
            EXPECT_EQ(cstate_get_sysval(&s, 1) != nullptr, r.index_bytes != NONE);
            if (r.index_bytes != NONE) {
                EXPECT_EQ(s.sysvals[1].size, r.index_bytes);
            }
            EXPECT_EQ(cstate_get_sysval(&s, GLES_EMU_SLOT_QUERY_RESULT) != nullptr, r.counted);
            EXPECT_EQ(cstate_get_sysval(&s, 16) != nullptr, r.heap != 0) << "the varying heap";
            EXPECT_EQ(cstate_get_sysval(&s, GLES_EMU_SLOT_INPUT_VARYINGS) != nullptr, r.heap != 0);
            if (r.heap) {
                EXPECT_EQ(s.sysvals[16].size, 16u);
            }
            EXPECT_EQ(uniform("restartIndex"), r.restart_index);
            EXPECT_EQ(uniform("indexTypeCode"), r.index_code);
            EXPECT_EQ(uniform("countPrimitives"), r.counted ? 1u : 0u);
            EXPECT_EQ(uniform("varyingHeap"), r.heap);
            EXPECT_EQ(uniform("tessPatchVertices"), 0u);
        });
        ASSERT_EQ(take_error(), no_error);
    }
    glDisable(GL_PRIMITIVE_RESTART_FIXED_INDEX);
    glEnableVertexAttribArray(0);
    glDisableVertexAttribArray(1);
    glDeleteQueries(1, &query);
    glDeleteBuffers(1, &offset_buffer);
    glDeleteProgram(unbounded);
    glDeleteProgram(offset_program);
    glDeleteProgram(writer);
}

/* A written command over a vertex buffer of more vertices than the jobs
 * are laid out for (40,008, past 32,768 padded) is read on the GPU too:
 * the patch job pads the command's own vertices in the heap as when
 * nothing bounds them, and the buffer still bounds the command. Each row
 * draws what the direct call draws, with the same generated primitives,
 * and is not read on the CPU (the writer's job is held until after the
 * draw); a command naming a vertex past the buffer draws nothing. */
TEST_F(indirect_draw_test, a_written_command_over_many_vertices_takes_its_varyings_from_the_heap)
{
    const GLuint writer = command_writer();
    /* The fixture's 12 vertices over and over. */
    put_vertices(40008);
    const std::vector<command_row> rows = {
        { "a quad near the end", GL_TRIANGLES, 0, false, {}, { 6, 1, 39996, 0, 0 }, true },
        { "three instances of a triangle", GL_TRIANGLES, 0, false, {}, { 3, 3, 36005, 0, 0 }, true },
        { "a strip over 40,000 vertices", GL_TRIANGLE_STRIP, 0, false, {}, { 40000, 2, 5, 0, 0 }, true },
        { "the last vertex past the buffer", GL_TRIANGLES, 0, false, {}, { 3, 1, 40006, 0, 0 }, false },
        { "shorts, base vertex 36,000", GL_TRIANGLES, GL_UNSIGNED_SHORT, false, { 0, 5, 6, 7, 9, 10, 11 },
          { 6, 2, 1, 36000, 0 }, true },
        { "an index past the buffer", GL_TRIANGLES, GL_UNSIGNED_INT, false, { 40005, 40006, 40008 },
          { 3, 1, 0, 0, 0 }, false },
    };
    GLuint query = 0;
    glGenQueries(1, &query);
    for (const command_row &r : rows) {
        SCOPED_TRACE(r.name);
        expect_written_command_draws_as_direct(writer, program, r, query, [&] {
            draw_indirect(r.mode, r.type);
            EXPECT_EQ(patch_uniform("varyingHeap"), 2u) << "the patch job padded the command's vertices";
        });
        EXPECT_EQ(take_error(), no_error);
    }
    expect_every_job_modelled();
    glDeleteQueries(1, &query);
    glDeleteProgram(writer);
}

/* A written command that nothing bounds (no attribute bounds its
 * vertices, or none its instances within what the jobs hold) is read on
 * the GPU too, its varyings placed for the command in the batch's varying
 * heap: it draws what the direct call draws (positions, a colour varying,
 * point sizes, an instanced attribute past the jobs' own budget), with no
 * CPU wait (the device holds every job until after the draw). A command
 * whose varyings do not fit what is left of the heap draws nothing and
 * the batch ends with GL_OUT_OF_MEMORY; the next batch has a heap of its
 * own. */
TEST_F(indirect_draw_test, a_written_command_nothing_bounds_takes_its_varyings_from_the_heap)
{
    const GLuint writer = command_writer();
    /* Cells of 8 x 8 pixels: a vertex's cell column from its id, its row
     * from its instance, plus the instanced offset when there is one. */
    const char *vertex = R"(#version 300 es
layout(location = 1) in vec2 a_offset;
out vec4 v_colour;
void main()
{
    int i = gl_VertexID % 6;
    vec2 corner = vec2(i == 1 || i == 2 || i == 4 ? 1.0 : 0.0, i == 2 || i == 4 || i == 5 ? 1.0 : 0.0);
    vec2 cell = vec2(float(gl_VertexID / 6 % 4), float(gl_InstanceID % 4));
    gl_Position = vec4((cell + corner) * 0.5 - 1.0 + a_offset, 0.0, 1.0);
    gl_PointSize = 2.0 + float(gl_VertexID % 3);
    v_colour = vec4(cell * 0.25 + 0.125, corner.x, 1.0);
}
)";
    const char *fragment = colour_fragment_source;
    const GLuint unbounded = linked_from_sources(vertex, fragment);
    ASSERT_NE(unbounded, 0u);
    const GLuint offset_program = instance_offset_program();
    ASSERT_NE(offset_program, 0u);
    const auto lit = lit_pixels;
    const GLuint offset_buffer = sparse_instance_offsets();
    /* The program: no attribute (the colour varying, point sizes), the
     * same with instance offsets only, the position-only one, or
     * positions with instance offsets. */
    enum drawn_by { NO_ATTRIBUTE, INSTANCE_OFFSETS, POSITIONS, OFFSETS };
    struct row {
        const char *name;
        GLenum mode;
        GLenum type; /* 0: arrays */
        std::vector<uint32_t> command;
        drawn_by by;
        bool draws;
        uint32_t divisor = 1; /* of the instance offsets */
    } rows[] = {
        { "no attribute: one quad", GL_TRIANGLES, 0, { 6, 1, 0, 0, 0 }, NO_ATTRIBUTE, true },
        { "no attribute, three instances from vertex 6", GL_TRIANGLES, 0, { 12, 3, 6, 0, 0 }, NO_ATTRIBUTE, true },
        { "no attribute, points", GL_POINTS, 0, { 5, 2, 1, 0, 0 }, NO_ATTRIBUTE, true },
        { "no attribute, indexed, base vertex 6", GL_TRIANGLES, GL_UNSIGNED_SHORT, { 6, 2, 0, 6, 0 }, NO_ATTRIBUTE,
          true },
        { "300 instances nothing bounds", GL_TRIANGLES, 0, { 3, 300, 5, 0, 0 }, POSITIONS, true },
        { "400 instances of an instanced attribute", GL_TRIANGLES, 0, { 3, 400, 5, 0, 0 }, OFFSETS, true },
        { "more instances than the attribute holds", GL_TRIANGLES, 0, { 3, 401, 5, 0, 0 }, OFFSETS, false },
        /* No vertex bound: the offsets' divisor entries follow the padded
         * count the patch job chooses (a pair for 3, one entry for 2). */
        { "instance offsets by threes, no vertex bound", GL_TRIANGLES, 0, { 6, 6, 6, 0, 0 }, INSTANCE_OFFSETS, true,
          3 },
        { "instance offsets by twos over 600 vertices", GL_TRIANGLES, 0, { 600, 5, 0, 0, 0 }, INSTANCE_OFFSETS, true,
          2 },
    };
    const uint16_t indices[6] = { 0, 1, 2, 3, 4, 5 };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const GLuint drawing =
            r.by == NO_ATTRIBUTE || r.by == INSTANCE_OFFSETS ? unbounded : r.by == POSITIONS ? program : offset_program;
        glUseProgram(drawing);
        set_enabled_array(0, r.by == POSITIONS || r.by == OFFSETS);
        set_enabled_array(1, r.by == OFFSETS || r.by == INSTANCE_OFFSETS);
        glVertexAttribDivisor(1, r.divisor);
        const uint32_t count = r.command[0], instances = r.command[1], first = r.command[2];
        glClear(GL_COLOR_BUFFER_BIT);
        if (r.type) {
            glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, elements);
            glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof(indices), indices, GL_STATIC_DRAW);
        }
        /* The compute jobs a direct draw has (a point-size pre-job). */
        const size_t before = frame_jobs(COMPUTE_JOB).size();
        if (r.draws && r.type)
            glDrawElementsInstancedBaseVertex(r.mode, (GLsizei)count, r.type,
                                              (const void *)(uintptr_t)(first * 2), (GLsizei)instances,
                                              (GLint)r.command[3]);
        else if (r.draws)
            glDrawArraysInstanced(r.mode, (GLint)first, (GLsizei)count, (GLsizei)instances);
        const size_t direct = r.draws ? frame_jobs(COMPUTE_JOB).size() - before : 0u;
        ASSERT_EQ(take_error(), no_error);
        const std::vector<uint8_t> expected = pixels();
        EXPECT_EQ(lit(expected) > 20u, r.draws);
        put_command({ 3, 1, 0, 0, 0 }); /* stale */
        draw_written_command(writer, commands, r.command, drawing, [&] {
            glClear(GL_COLOR_BUFFER_BIT);
            const size_t patches = frame_jobs(COMPUTE_JOB).size();
            draw_indirect(r.mode, r.type);
            if (r.draws) {
                EXPECT_EQ(frame_jobs(COMPUTE_JOB).size(), patches + direct + 1) << "one patch job";
            }
        });
        EXPECT_EQ(pixels(), expected);
        EXPECT_EQ(take_error(), no_error);
    }
    expect_every_job_modelled();

    draw_past_the_heap(writer, unbounded);
    std::vector<uint8_t> drawn = pixels();
    EXPECT_EQ(lit(drawn), 0u) << "nothing drawn";
    glFinish();
    EXPECT_EQ(take_error(), err(GLES_OUT_OF_MEMORY, 1)) << "the batch's heap overflowed";
    draw_six_written(writer, unbounded);
    drawn = pixels();
    EXPECT_EQ(take_error(), no_error);
    glClear(GL_COLOR_BUFFER_BIT);
    glDrawArrays(GL_TRIANGLES, 0, 6);
    EXPECT_EQ(pixels(), drawn);
    EXPECT_GT(lit(drawn), 20u);

    glEnableVertexAttribArray(0);
    glDisableVertexAttribArray(1);
    glDeleteBuffers(1, &offset_buffer);
    glDeleteProgram(offset_program);
    glDeleteProgram(unbounded);
    glDeleteProgram(writer);
}

/* A batch that fails (a written command whose varyings nothing bounds
 * passes the heap) reports its failure once, at the next glFinish, as
 * GL_OUT_OF_MEMORY. A read of the target it rendered, before that glFinish
 * or after it, records nothing and gives what the target holds (the clear:
 * nothing drawn), whether the target is the window, a layer of an array
 * texture read through its own framebuffer or another one, or a
 * renderbuffer; the next batch into the same target draws and reads back
 * with no error. */
TEST_F(indirect_draw_test, a_read_after_a_failed_batch_records_nothing_of_that_batch)
{
    const GLuint writer = command_writer();
    /* The lower left quarter from the vertex id alone. */
    const GLuint quarter = linked_from_sources(R"(#version 300 es
void main()
{
    int i = gl_VertexID % 6;
    vec2 corner = vec2(i == 1 || i == 2 || i == 4 ? 1.0 : 0.0, i == 2 || i == 4 || i == 5 ? 1.0 : 0.0);
    gl_Position = vec4(corner - 1.0, 0.0, 1.0);
}
)",
                                               green_fragment_source);
    ASSERT_NE(quarter, 0u);
    GLuint texture = 0, copy = 0, renderbuffer = 0, fbs[2] = {};
    glGenTextures(1, &copy);
    glBindTexture(GL_TEXTURE_2D, copy);
    glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, W, H);
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D_ARRAY, texture);
    glTexStorage3D(GL_TEXTURE_2D_ARRAY, 1, GL_RGBA8, W, H, 2);
    glGenRenderbuffers(1, &renderbuffer);
    glBindRenderbuffer(GL_RENDERBUFFER, renderbuffer);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, W, H);
    glGenFramebuffers(2, fbs);
    ASSERT_EQ(take_error(), no_error);
    enum target { WINDOW, LAYER, LAYER_ELSEWHERE, RENDERBUFFER };
    const struct {
        const char *name;
        target what;
    } targets[] = {
        { "the window", WINDOW },
        { "a texture layer", LAYER },
        { "a texture layer read through another framebuffer", LAYER_ELSEWHERE },
        { "a renderbuffer", RENDERBUFFER },
    };
    GLuint pack = 0;
    glGenBuffers(1, &pack);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, pack);
    glBufferData(GL_PIXEL_PACK_BUFFER, W * H * 4, nullptr, GL_STREAM_READ);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    /* The read into client memory, or into the pack buffer (a copy job
     * after the target's writers) mapped after it. */
    const auto read = [&](bool into_buffer, std::vector<uint8_t> *p) {
        p->assign(W * H * 4, 0xEE);
        if (!into_buffer) {
            glReadPixels(0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, p->data());
            return take_error();
        }
        glBindBuffer(GL_PIXEL_PACK_BUFFER, pack);
        const uint32_t stale[1] = { 0xEEEEEEEEu };
        glBufferSubData(GL_PIXEL_PACK_BUFFER, 0, 4, stale);
        glReadPixels(0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        const gles_test_error error = take_error();
        if (const void *mapped = glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, W * H * 4, GL_MAP_READ_BIT)) {
            memcpy(p->data(), mapped, p->size());
            glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
        }
        glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
        EXPECT_EQ(take_error(), no_error) << "the mapping";
        return error;
    };
    const uint32_t quarter_pixels = W * H / 4;
    /* A batch of one written command drawn after a clear. */
    const auto batch = [&](const std::vector<uint32_t> &command) {
        draw_written_command(writer, commands, command, quarter, [&] {
            glClear(GL_COLOR_BUFFER_BIT);
            glDrawArraysIndirect(GL_TRIANGLES, nullptr);
        });
    };
    put_command({ 0, 0, 0, 0, 0 }); /* the writer's buffer bound for the draws */
    set_enabled_array(0, false);
    for (const auto &t : targets)
    for (const bool into_buffer : { false, true })
    for (const bool finish_first : { true, false }) {
        SCOPED_TRACE(testing::Message() << t.name << (into_buffer ? ", into a pack buffer" : "")
                                        << (finish_first ? ", read after glFinish" : ", read before it"));
        glBindFramebuffer(GL_FRAMEBUFFER, t.what == WINDOW ? 0 : fbs[0]);
        if (t.what == RENDERBUFFER)
            glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, renderbuffer);
        else if (t.what != WINDOW)
            glFramebufferTextureLayer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, texture, 0, 1);
        if (t.what == LAYER_ELSEWHERE) {
            glBindFramebuffer(GL_READ_FRAMEBUFFER, fbs[1]);
            glFramebufferTextureLayer(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, texture, 0, 1);
        }
        ASSERT_EQ(glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
        ASSERT_EQ(glCheckFramebufferStatus(GL_READ_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
        /* A good batch first: the target holds the quarter. */
        std::vector<uint8_t> drawn;
        batch({ 6, 1, 0, 0, 0 });
        EXPECT_EQ(read(into_buffer, &drawn), no_error);
        EXPECT_EQ(green_pixels(drawn), quarter_pixels);
        glFinish();
        EXPECT_EQ(take_error(), no_error);

        /* 2^20 vertices of 64 instances: past the heap. */
        batch({ 1u << 20, 64, 0, 0, 0 });
        std::vector<uint8_t> after;
        if (finish_first) {
            glFinish();
            EXPECT_EQ(take_error(), err(GLES_OUT_OF_MEMORY, 1)) << "glFinish: the batch's heap overflowed";
        }
        EXPECT_EQ(read(into_buffer, &after), no_error) << "the read";
        EXPECT_EQ(green_pixels(after), 0u) << "nothing drawn";
        EXPECT_EQ(after[1], 0u) << "the clear read back";
        if (!into_buffer) {
            glBindTexture(GL_TEXTURE_2D, copy);
            glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 0, 0, W, H);
            EXPECT_EQ(take_error(), no_error) << "a copy from the target";
        }
        glFinish();
        EXPECT_EQ(take_error(), finish_first ? no_error : err(GLES_OUT_OF_MEMORY, 1))
            << "glFinish: the failure reported once";

        /* The next batch draws. */
        batch({ 6, 1, 0, 0, 0 });
        EXPECT_EQ(read(into_buffer, &after), no_error);
        EXPECT_EQ(after, drawn);
        glFinish();
        EXPECT_EQ(take_error(), no_error);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
    }
    EXPECT_EQ(glGetGraphicsResetStatus(), (GLenum)GL_NO_ERROR);
    set_enabled_array(0, true);
    glDeleteBuffers(1, &pack);
    glDeleteFramebuffers(2, fbs);
    glDeleteRenderbuffers(1, &renderbuffer);
    glDeleteTextures(1, &texture);
    glDeleteTextures(1, &copy);
    glDeleteProgram(quarter);
    glDeleteProgram(writer);
}

/* A written command drawn into several views is read on the GPU with its
 * varyings from the batch's heap: one vertex job shades every view (a
 * position, colour and, with two views, point size of each, which the
 * view shifts and tints), and each view's tiler job reads its own
 * position and point size, which the patch job places for the command
 * beside the colours (one position buffer for every view, when the
 * position does not depend on the view, is every tiler job's). Over 2, 3
 * and 4 views, with the writer's job held, every view shows what the
 * direct call shows and a GL_PRIMITIVES_GENERATED query around every other
 * row counts what it counts: instances nothing bounds (many, and an
 * instanced attribute past the jobs' own budget), restarted indices,
 * vertices nothing bounds (arrays, points, indexed with a base vertex), a
 * vertex buffer past what the jobs hold, and commands the jobs hold
 * (instances an instanced attribute bounds); commands past the buffers
 * draw nothing. A command past the heap fails its batch at glFinish with
 * no job outside its views; the next batch draws. */
TEST_F(indirect_draw_test, a_written_multiview_command_draws_every_view_from_the_jobs_or_the_heap)
{
    const GLuint writer = command_writer();
    /* The fixture's vertices over and over in a second buffer. */
    GLuint many_vbo = 0;
    glGenBuffers(1, &many_vbo);
    put_vertices(40008, many_vbo);
    const GLuint offset_buffer = sparse_instance_offsets();
    const float few[3][2] = { { 0, 0 }, { -1.0f, 0.4f }, { 0, 0.5f } };
    const GLuint few_offsets = instance_offsets(few, sizeof(few));
    const char *fragment = colour_fragment_source;
    /* Then a strip of four and a triangle, cut by a restart index. */
    const uint16_t indices[15] = { 0, 5, 6, 7, 9, 10, 11, 0, 1, 2, 3, 0xFFFF, 5, 6, 7 };
    const auto lit = lit_pixels;
    GLuint query = 0;
    glGenQueries(1, &query);
    for (const uint32_t views : { 2u, 3u, 4u }) {
        SCOPED_TRACE(testing::Message() << views << " views");
        const std::string head = multiview_head(views);
        /* Point sizes of every view with two (more views writing them
         * are the many-buffer test's). */
        const std::string point_size = views == 2 ? "    gl_PointSize = 2.0 + view + float(gl_VertexID % 3);\n" : "";
        /* Positions from attribute 0 (plus the instance offsets of
         * attribute 1 when enabled), or from the vertex id alone. */
        const GLuint positioned =
            linked_from_sources(multiview_positioned_source(views, "", point_size).c_str(), fragment);
        /* Positions from the vertex id alone, shifted by the view, or one
         * for every view (`shifted` false: the views' colours still
         * differ). */
        const auto from_id_source = [&](bool shifted) {
            return head + R"(out vec4 v_colour;
void main()
{
    int i = gl_VertexID % 6;
    vec2 corner = vec2(i == 1 || i == 2 || i == 4 ? 1.0 : 0.0, i == 2 || i == 4 || i == 5 ? 1.0 : 0.0);
    vec2 cell = vec2(float(gl_VertexID / 6 % 4), float(gl_InstanceID % 4));
    float view = float(gl_ViewID_OVR);
    vec2 shift = )" + (shifted ? "vec2(0.125 * view, -0.0625 * view)" : "vec2(0.0)") + R"(;
    gl_Position = vec4((cell + corner) * 0.5 - 1.0 + shift, 0.0, 1.0);
    v_colour = vec4(cell * 0.25 + 0.125, 0.2 * view + 0.2, 1.0);
)" + (shifted ? point_size : std::string()) + "}\n";
        };
        const GLuint from_id = linked_from_sources(from_id_source(true).c_str(), fragment);
        const GLuint one_position = linked_from_sources(from_id_source(false).c_str(), fragment);
        ASSERT_NE(positioned, 0u);
        ASSERT_NE(from_id, 0u);
        ASSERT_NE(one_position, 0u);
        const view_target target = open_views(views);
        enum drawn_by { POSITIONS, MANY_POSITIONS, OFFSETS, FEW_OFFSETS, FROM_ID, ONE_POSITION };
        struct row {
            const char *name;
            GLenum mode;
            GLenum type; /* 0: arrays */
            std::vector<uint32_t> command;
            drawn_by by;
            uint32_t heap; /* the patch job's "varyingHeap" */
            bool draws;
            bool restart = false; /* fixed-index restart */
        } rows[] = {
            { "300 instances nothing bounds", GL_TRIANGLES, 0, { 3, 300, 5, 0, 0 }, POSITIONS, 1, true },
            { "400 instances of an instanced attribute", GL_TRIANGLES, 0, { 3, 400, 5, 0, 0 }, OFFSETS, 1, true },
            { "more instances than the attribute holds", GL_TRIANGLES, 0, { 3, 401, 5, 0, 0 }, OFFSETS, 1, false },
            { "indexed, 280 instances", GL_TRIANGLES, GL_UNSIGNED_SHORT, { 6, 280, 1, 0, 0 }, POSITIONS, 1, true },
            { "restarted, 260 instances", GL_TRIANGLE_STRIP, GL_UNSIGNED_SHORT, { 8, 260, 7, 0, 0 }, POSITIONS, 1, true,
              true },
            { "restarted, no attribute", GL_TRIANGLE_STRIP, GL_UNSIGNED_SHORT, { 8, 3, 7, 6, 0 }, FROM_ID, 2, true,
              true },
            { "no attribute, three instances from vertex 6", GL_TRIANGLES, 0, { 12, 3, 6, 0, 0 }, FROM_ID, 2, true },
            { "no attribute, points", GL_POINTS, 0, { 5, 2, 1, 0, 0 }, FROM_ID, 2, true },
            { "no attribute, one position for every view", GL_TRIANGLES, 0, { 12, 3, 6, 0, 0 }, ONE_POSITION, 2,
              true },
            { "no attribute, indexed, base vertex 6", GL_TRIANGLES, GL_UNSIGNED_SHORT, { 6, 2, 0, 6, 0 }, FROM_ID, 2,
              true },
            { "a strip over 40,000 vertices", GL_TRIANGLE_STRIP, 0, { 40000, 2, 5, 0, 0 }, MANY_POSITIONS, 2, true },
            { "shorts, base vertex 36,000", GL_TRIANGLES, GL_UNSIGNED_SHORT, { 6, 2, 1, 36000, 0 }, MANY_POSITIONS, 2,
              true },
            { "the last vertex past the buffer", GL_TRIANGLES, 0, { 3, 1, 40006, 0, 0 }, MANY_POSITIONS, 2, false },
            /* And what the jobs hold (three instance offsets bound them). */
            { "the jobs' own: three instances", GL_TRIANGLES, 0, { 3, 3, 5, 0, 0 }, FEW_OFFSETS, 0, true },
            { "the jobs' own: indexed, two instances", GL_TRIANGLES, GL_UNSIGNED_SHORT, { 6, 2, 1, 0, 0 }, FEW_OFFSETS,
              0, true },
            { "the jobs' own: a fourth instance", GL_TRIANGLES, 0, { 3, 4, 5, 0, 0 }, FEW_OFFSETS, 0, false },
        };
        for (const row &r : rows) {
            if (r.mode == GL_POINTS && point_size.empty())
                continue;
            SCOPED_TRACE(r.name);
            const GLuint drawing = r.by == FROM_ID ? from_id : r.by == ONE_POSITION ? one_position : positioned;
            const bool counted = (&r - rows) % 2 == 1;
            set_enabled(GL_PRIMITIVE_RESTART_FIXED_INDEX, r.restart);
            glUseProgram(drawing);
            glBindBuffer(GL_ARRAY_BUFFER, r.by == FEW_OFFSETS ? few_offsets : offset_buffer);
            glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
            glBindBuffer(GL_ARRAY_BUFFER, r.by == MANY_POSITIONS ? many_vbo : vbo);
            glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
            set_enabled_array(0, r.by != FROM_ID && r.by != ONE_POSITION);
            set_enabled_array(1, r.by == OFFSETS || r.by == FEW_OFFSETS);
            glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, elements);
            glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof(indices), indices, GL_STATIC_DRAW);
            const uint32_t count = r.command[0], instances = r.command[1], first = r.command[2];
            glClear(GL_COLOR_BUFFER_BIT);
            if (counted)
                glBeginQuery(GL_PRIMITIVES_GENERATED, query);
            if (r.draws && r.type)
                glDrawElementsInstancedBaseVertex(r.mode, (GLsizei)count, r.type, (const void *)(uintptr_t)(first * 2),
                                                  (GLsizei)instances, (GLint)r.command[3]);
            else if (r.draws)
                glDrawArraysInstanced(r.mode, (GLint)first, (GLsizei)count, (GLsizei)instances);
            GLuint generated = 0;
            if (counted) {
                glEndQuery(GL_PRIMITIVES_GENERATED);
                glGetQueryObjectuiv(query, GL_QUERY_RESULT, &generated);
            }
            ASSERT_EQ(take_error(), no_error);
            const std::vector<std::vector<uint8_t>> expected = view_pixels(target.texture, views);
            for (uint32_t view = 0; view < views; ++view)
                EXPECT_EQ(lit(expected[view]) > 20u, r.draws) << "view " << view;
            if (r.draws) {
                EXPECT_NE(expected[0], expected[1]) << "the views differ";
            }

            put_command({ 3, 1, 0, 0, 0 }); /* stale */
            draw_written_command(writer, commands, r.command, drawing, [&] {
                glClear(GL_COLOR_BUFFER_BIT);
                if (counted)
                    glBeginQuery(GL_PRIMITIVES_GENERATED, query);
                draw_indirect(r.mode, r.type);
                if (counted)
                    glEndQuery(GL_PRIMITIVES_GENERATED);
                EXPECT_EQ(patch_uniform("varyingHeap"), r.heap) << "the patch job placed the varyings";
                EXPECT_EQ(patch_uniform("tilerCount"), views) << "a tiler job a view";
            });
            const std::vector<std::vector<uint8_t>> drawn = view_pixels(target.texture, views);
            for (uint32_t view = 0; view < views; ++view)
                EXPECT_EQ(drawn[view], expected[view]) << "view " << view;
            if (counted) {
                GLuint n = ~0u;
                glGetQueryObjectuiv(query, GL_QUERY_RESULT, &n);
                EXPECT_EQ(n, generated) << "generated primitives";
            }
            EXPECT_EQ(take_error(), no_error);
        }
        glDisable(GL_PRIMITIVE_RESTART_FIXED_INDEX);
        expect_every_job_modelled();

        draw_past_the_heap(writer, from_id);
        glFinish();
        EXPECT_EQ(take_error(), err(GLES_OUT_OF_MEMORY, 1)) << "the batch's heap overflowed";
        /* Every job of the failed batch was null or ran inside its views
         * (its views' content is lost: they are not read). */
        expect_every_job_modelled();
        draw_six_written(writer, from_id);
        const std::vector<std::vector<uint8_t>> drawn = view_pixels(target.texture, views);
        EXPECT_EQ(take_error(), no_error);
        glClear(GL_COLOR_BUFFER_BIT);
        glDrawArrays(GL_TRIANGLES, 0, 6);
        const std::vector<std::vector<uint8_t>> direct = view_pixels(target.texture, views);
        for (uint32_t view = 0; view < views; ++view) {
            EXPECT_EQ(drawn[view], direct[view]) << "view " << view;
            EXPECT_GT(lit(drawn[view]), 20u) << "view " << view;
        }

        close_views(target);
        glDeleteProgram(one_position);
        glDeleteProgram(from_id);
        glDeleteProgram(positioned);
        glUseProgram(program);
        glBindBuffer(GL_ARRAY_BUFFER, vbo);
        glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
        glEnableVertexAttribArray(0);
    }
    glDeleteQueries(1, &query);
    glDisableVertexAttribArray(1);
    glDeleteBuffers(1, &few_offsets);
    glDeleteBuffers(1, &offset_buffer);
    glDeleteBuffers(1, &many_vbo);
    glDeleteProgram(writer);
}

/* A draw into several views never captures: under active transform
 * feedback the multiview check refuses it (GL_INVALID_OPERATION, message
 * 300) before its command is read, so a command the GPU is still writing
 * is refused with no CPU wait (the writer's job held through the call),
 * and nothing is drawn, captured or counted. With the capture paused the
 * same command is read on the GPU, a tiler job a view, and every view
 * shows what the direct call shows with the capture paused, the same
 * primitives generated, none written. Over 2, 3 and 4 views: arrays and
 * indices, instances an instanced attribute bounds (the jobs' own
 * varyings) and instances nothing bounds (the heap's). */
TEST_F(indirect_draw_test, a_written_multiview_command_under_capture_is_refused_unread)
{
    const GLuint writer = command_writer();
    const float few[3][2] = { { 0, 0 }, { -1.0f, 0.4f }, { 0, 0.5f } };
    const GLuint few_offsets = instance_offsets(few, sizeof(few));
    put_indices(GL_UNSIGNED_SHORT, { 0, 5, 6, 7, 9, 10, 11 });
    constexpr GLsizeiptr BYTES = 4096;
    GLuint captured = 0, appended = 0;
    glGenBuffers(1, &captured);
    glGenBuffers(1, &appended);
    glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, captured);
    const std::vector<uint8_t> fill(BYTES, 0xA5);
    glBufferData(GL_TRANSFORM_FEEDBACK_BUFFER, BYTES, fill.data(), GL_STATIC_READ);
    glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, captured);
    GLuint queries[2] = {}; /* primitives written, primitives generated */
    glGenQueries(2, queries);
    const auto begin_queries = [&] {
        glBeginQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN, queries[0]);
        glBeginQuery(GL_PRIMITIVES_GENERATED, queries[1]);
    };
    const auto end_queries = [&] {
        glEndQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN);
        glEndQuery(GL_PRIMITIVES_GENERATED);
    };
    const auto result = [&](uint32_t q) {
        GLuint n = ~0u;
        glGetQueryObjectuiv(queries[q], GL_QUERY_RESULT, &n);
        return n;
    };
    struct row {
        const char *name;
        GLenum type; /* 0: arrays */
        std::vector<uint32_t> command;
        bool bounded; /* by the instanced attribute */
        uint32_t heap; /* the patch job's "varyingHeap" */
    } rows[] = {
        { "arrays, instances the attribute bounds", 0, { 3, 3, 5, 0, 0 }, true, 0 },
        { "arrays, 300 instances nothing bounds", 0, { 3, 300, 5, 0, 0 }, false, 1 },
        { "indexed, instances the attribute bounds", GL_UNSIGNED_SHORT, { 6, 2, 1, 0, 0 }, true, 0 },
        { "indexed, 280 instances nothing bounds", GL_UNSIGNED_SHORT, { 6, 280, 1, 0, 0 }, false, 1 },
    };
    for (const uint32_t views : { 2u, 3u, 4u }) {
        SCOPED_TRACE(testing::Message() << views << " views");
        const std::string source = multiview_positioned_source(
            views, "out vec4 v_where;\n", "    v_where = vec4(a_position.xy, float(gl_VertexID), i);\n");
        const GLuint drawing = linked_from_sources(source.c_str(), colour_fragment_source, { "v_where" });
        ASSERT_NE(drawing, 0u);
        glUseProgram(drawing);
        const view_target target = open_views(views);
        for (const row &r : rows) {
            SCOPED_TRACE(r.name);
            set_enabled_array(1, r.bounded);
            const auto direct = [&] {
                if (r.type)
                    glDrawElementsInstanced(GL_TRIANGLES, (GLsizei)r.command[0], r.type,
                                            (const void *)(uintptr_t)(r.command[2] * 2), (GLsizei)r.command[1]);
                else
                    glDrawArraysInstanced(GL_TRIANGLES, (GLint)r.command[2], (GLsizei)r.command[0],
                                          (GLsizei)r.command[1]);
            };
            glBeginTransformFeedback(GL_TRIANGLES);
            direct();
            EXPECT_EQ(take_error(), err(GLES_INVALID_OPERATION, 300)) << "the direct call, capturing";
            glEndTransformFeedback();
            /* What every view shows: the direct call, the capture paused. */
            glClear(GL_COLOR_BUFFER_BIT);
            begin_queries();
            glBeginTransformFeedback(GL_TRIANGLES);
            glPauseTransformFeedback();
            direct();
            glEndTransformFeedback();
            end_queries();
            ASSERT_EQ(take_error(), no_error);
            EXPECT_EQ(result(0), 0u) << "nothing written while paused";
            const uint32_t generated = result(1);
            EXPECT_GT(generated, 0u);
            const std::vector<std::vector<uint8_t>> expected = view_pixels(target.texture, views);
            for (uint32_t view = 0; view < views; ++view)
                EXPECT_GT(lit_pixels(expected[view]), 20u) << "view " << view;

            put_command({ 3, 1, 0, 0, 0 }); /* stale */
            draw_written_command(writer, commands, r.command, drawing, [&] {
                glClear(GL_COLOR_BUFFER_BIT);
                begin_queries();
                glBeginTransformFeedback(GL_TRIANGLES);
                draw_indirect(GL_TRIANGLES, r.type);
                EXPECT_EQ(take_error(), err(GLES_INVALID_OPERATION, 300)) << "refused before the command is read";
                glEndTransformFeedback();
                end_queries();
            });
            EXPECT_EQ(result(0), 0u) << "nothing written";
            EXPECT_EQ(result(1), 0u) << "nothing generated";
            const std::vector<std::vector<uint8_t>> refused = view_pixels(target.texture, views);
            for (uint32_t view = 0; view < views; ++view)
                EXPECT_EQ(lit_pixels(refused[view]), 0u) << "nothing drawn in view " << view;

            put_command({ 3, 1, 0, 0, 0 });
            draw_written_command(writer, commands, r.command, drawing, [&] {
                glClear(GL_COLOR_BUFFER_BIT);
                begin_queries();
                glBeginTransformFeedback(GL_TRIANGLES);
                glPauseTransformFeedback();
                draw_indirect(GL_TRIANGLES, r.type);
                glEndTransformFeedback();
                end_queries();
                EXPECT_EQ(patch_uniform("tilerCount"), views) << "read on the GPU, a tiler job a view";
                EXPECT_EQ(patch_uniform("varyingHeap"), r.heap);
            });
            EXPECT_EQ(result(0), 0u) << "nothing written while paused";
            EXPECT_EQ(result(1), generated) << "generated primitives";
            const std::vector<std::vector<uint8_t>> drawn = view_pixels(target.texture, views);
            for (uint32_t view = 0; view < views; ++view)
                EXPECT_EQ(drawn[view], expected[view]) << "view " << view;
            EXPECT_EQ(take_error(), no_error);
        }

        /* A paused capture's multiview draw between captured draws moves
         * nothing the capture keeps: a written command captured on the
         * GPU into the window (one view), the capture paused over the
         * views' draw of another, resumed for a third, which appends
         * right after the first. */
        glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, appended);
        glBufferData(GL_TRANSFORM_FEEDBACK_BUFFER, BYTES, fill.data(), GL_STATIC_READ);
        set_enabled_array(1, false);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
        put_command({ 3, 1, 0, 0, 0 });
        draw_written_command(writer, commands, { 3, 1, 5, 0, 0 }, drawing, [&] {
            glBeginQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN, queries[0]);
            glBeginTransformFeedback(GL_TRIANGLES);
            glDrawArraysIndirect(GL_TRIANGLES, nullptr);
            glPauseTransformFeedback();
        });
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, target.fbo);
        put_command({ 3, 1, 0, 0, 0 });
        draw_written_command(writer, commands, { 3, 300, 5, 0, 0 }, drawing, [&] {
            glClear(GL_COLOR_BUFFER_BIT);
            glDrawArraysIndirect(GL_TRIANGLES, nullptr);
            EXPECT_EQ(patch_uniform("tilerCount"), views);
        });
        const std::vector<std::vector<uint8_t>> paused = view_pixels(target.texture, views);
        for (uint32_t view = 0; view < views; ++view)
            EXPECT_GT(lit_pixels(paused[view]), 20u) << "the paused draw, view " << view;
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
        put_command({ 3, 1, 0, 0, 0 });
        draw_written_command(writer, commands, { 3, 2, 8, 0, 0 }, drawing, [&] {
            glResumeTransformFeedback();
            glDrawArraysIndirect(GL_TRIANGLES, nullptr);
            glEndTransformFeedback();
            glEndQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN);
        });
        EXPECT_EQ(result(0), 3u) << "the first command's and the third's";
        {
            /* v_where of vertices 5 to 7, then of 8 to 10 twice. */
            static const float at[6][2] = { { 0.1f, -0.9f }, { 0.9f, -0.9f }, { 0.1f, 0.4f },
                                            { 0.9f, 0.2f },  { -0.8f, 0.3f }, { -0.2f, 0.3f } };
            std::vector<float> want;
            for (const uint32_t v : { 5u, 6u, 7u })
                want.insert(want.end(), { at[v - 5][0], at[v - 5][1], float(v), 0.0f });
            for (uint32_t instance = 0; instance < 2; ++instance)
                for (const uint32_t v : { 8u, 9u, 10u })
                    want.insert(want.end(), { at[v - 5][0], at[v - 5][1], float(v), float(instance) });
            std::vector<uint8_t> expected(fill);
            memcpy(expected.data(), want.data(), want.size() * sizeof(float));
            const auto *got = static_cast<const uint8_t *>(
                glMapBufferRange(GL_TRANSFORM_FEEDBACK_BUFFER, 0, BYTES, GL_MAP_READ_BIT));
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(std::vector<uint8_t>(got, got + BYTES), expected) << "appended after the first";
            glUnmapBuffer(GL_TRANSFORM_FEEDBACK_BUFFER);
        }
        glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, captured);
        EXPECT_EQ(take_error(), no_error);

        expect_every_job_modelled();
        close_views(target);
        glUseProgram(program);
        glDeleteProgram(drawing);
    }
    glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, captured);
    const auto *bytes =
        static_cast<const uint8_t *>(glMapBufferRange(GL_TRANSFORM_FEEDBACK_BUFFER, 0, BYTES, GL_MAP_READ_BIT));
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + BYTES), fill) << "nothing captured";
    glUnmapBuffer(GL_TRANSFORM_FEEDBACK_BUFFER);
    glDeleteQueries(2, queries);
    glDisableVertexAttribArray(1);
    glDeleteBuffers(1, &captured);
    glDeleteBuffers(1, &appended);
    glDeleteBuffers(1, &few_offsets);
    glDeleteProgram(writer);
}

/* A written command whose vertex stage has more than eight varying
 * buffers is read on the GPU from the heap too (the patch job takes the
 * kinds of entries 8 on from a second uniform). A multiview program of
 * four views has them: the shared varyings (of mixed types and
 * interpolation), its four views' positions and view-dependent varyings,
 * with point sizes four more, and four separately captured varyings (no
 * capture active) four more: 17, the most a link makes. Each row draws
 * into every view what the direct call draws, with the same generated
 * primitives: vertices nothing bounds (padded by the patch job), bounded
 * vertices of 300 instances nothing bounds, indices, points. A command
 * whose varyings pass the heap draws nothing and fails the batch with
 * GL_OUT_OF_MEMORY at glFinish; the next batch draws again. */
TEST_F(indirect_draw_test, a_written_command_of_more_than_eight_varying_buffers_takes_them_from_the_heap)
{
    constexpr uint32_t VIEWS = 4;
    GLuint texture = 0, fbo = 0, read_fbo = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D_ARRAY, texture);
    glTexStorage3D(GL_TEXTURE_2D_ARRAY, 1, GL_RGBA8, W, H, VIEWS);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo);
    glFramebufferTextureMultiviewOVR(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, texture, 0, 0, VIEWS);
    ASSERT_EQ(glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
    glGenFramebuffers(1, &read_fbo);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, read_fbo);
    glViewport(0, 0, W, H);
    /* Every view's pixels, one after another. */
    const auto views = [&] {
        std::vector<uint8_t> all;
        for (uint32_t view = 0; view < VIEWS; ++view) {
            glFramebufferTextureLayer(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, texture, 0, (GLint)view);
            std::vector<uint8_t> p(W * H * 4, 0xEE);
            glReadPixels(0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, p.data());
            all.insert(all.end(), p.begin(), p.end());
        }
        return all;
    };
    /* Cells of 8 x 8 pixels as in the heap test above, shifted a pixel a
     * view; attribute 0 (z 0 in the fixture's buffer) bounds the vertices
     * when enabled. */
    const auto vertex_source = [](bool point_size) {
        return std::string(R"(#version 300 es
#extension GL_OVR_multiview2 : require
layout(num_views = 4) in;
layout(location = 0) in vec4 a_base;
out vec4 v_view;
flat out ivec2 v_cell;
centroid out vec3 v_mix;
out mat2 v_turn;
flat out uint v_id;
out float v_pair[2];
void main()
{
    int i = gl_VertexID % 6;
    vec2 corner = vec2(i == 1 || i == 2 || i == 4 ? 1.0 : 0.0, i == 2 || i == 4 || i == 5 ? 1.0 : 0.0);
    vec2 cell = vec2(float(gl_VertexID / 6 % 4), float(gl_InstanceID % 4));
    float view = float(gl_ViewID_OVR);
    gl_Position = vec4((cell + corner) * 0.5 - 1.0 + vec2(view * 0.0625, a_base.z), 0.0, 1.0);
)") + (point_size ? "    gl_PointSize = 2.0 + float(gl_VertexID % 3) + view;\n" : "") +
               R"(    v_view = vec4(view * 0.25, 0.0, 0.0, 0.0);
    v_cell = ivec2(cell);
    v_mix = vec3(corner, a_base.z + 0.5);
    v_turn = mat2(cell.x * 0.25, 0.0, 0.0, cell.y * 0.25);
    v_id = uint(gl_VertexID);
    v_pair = float[2](corner.x * 0.5, float(gl_InstanceID % 3) * 0.25);
}
)";
    };
    const char *fragment = R"(#version 300 es
precision mediump float;
in vec4 v_view;
flat in ivec2 v_cell;
centroid in vec3 v_mix;
in mat2 v_turn;
flat in uint v_id;
in float v_pair[2];
out vec4 o;
void main()
{
    o = vec4(v_view.x + v_turn[0][0] + v_pair[0], v_mix.y * 0.5 + v_turn[1][1], float(v_id % 5u) * 0.2 + v_pair[1],
             float(v_cell.x + v_cell.y) * 0.125 + v_mix.z);
}
)";
    /* The programs and their vertex stage's buffers. */
    const auto link = [&](bool point_size, bool captured) {
        const std::string vertex = vertex_source(point_size);
        const GLuint v = compiled_shader(GL_VERTEX_SHADER, vertex.c_str());
        const GLuint f = compiled_shader(GL_FRAGMENT_SHADER, fragment);
        const GLuint p = glCreateProgram();
        glAttachShader(p, v);
        glAttachShader(p, f);
        const char *names[] = { "v_cell", "v_mix", "v_id", "v_turn" };
        if (captured)
            glTransformFeedbackVaryings(p, 4, names, GL_SEPARATE_ATTRIBS);
        glLinkProgram(p);
        glDeleteShader(v);
        glDeleteShader(f);
        GLint status = 0;
        glGetProgramiv(p, GL_LINK_STATUS, &status);
        EXPECT_EQ(status, 1);
        return p;
    };
    const struct {
        const char *name;
        bool point_size, captured;
        uint32_t buffers;
    } programs[] = {
        { "positions and view-dependent varyings", false, false, 9 },
        { "with point sizes", true, false, 13 },
        { "with four captured varyings", true, true, 17 },
    };
    enum bound { NOTHING, VERTICES };
    struct row {
        const char *name;
        GLenum mode;
        GLenum type; /* 0: arrays */
        std::vector<uint32_t> command;
        bound by;
        uint32_t heap; /* the patch job's "varyingHeap" */
        bool draws;
    } rows[] = {
        { "no vertex bound: two quads, 3 instances", GL_TRIANGLES, 0, { 12, 3, 0, 0, 0 }, NOTHING, 2, true },
        { "no vertex bound: points from vertex 1, 2 instances", GL_POINTS, 0, { 5, 2, 1, 0, 0 }, NOTHING, 2, true },
        { "no vertex bound: shorts, base vertex 6, 2 instances", GL_TRIANGLES, GL_UNSIGNED_SHORT, { 6, 2, 0, 6, 0 },
          NOTHING, 2, true },
        { "bounded vertices, 300 instances", GL_TRIANGLES, 0, { 6, 300, 6, 0, 0 }, VERTICES, 1, true },
        { "a vertex past the buffer, 3 instances", GL_TRIANGLES, 0, { 6, 3, 10, 0, 0 }, VERTICES, 1, false },
    };
    const uint16_t indices[6] = { 0, 1, 2, 3, 4, 5 };
    const GLuint writer = command_writer();
    GLuint query = 0;
    glGenQueries(1, &query);
    for (const auto &shape : programs) {
        const GLuint drawing = link(shape.point_size, shape.captured);
        ASSERT_NE(drawing, 0u);
        glUseProgram(drawing);
        const link_stage_record *vertex = current_instance()->stages[LINK_SLOT_VERTEX];
        ASSERT_NE(vertex, nullptr);
        EXPECT_EQ(vertex->output_buffer_count, shape.buffers) << shape.name;
        uint64_t direct = 0;
        for (const row &r : rows) {
            SCOPED_TRACE(testing::Message() << shape.name << ": " << r.name);
            const bool counted = (&r - rows) % 2 == 0;
            glUseProgram(drawing);
            set_enabled_array(0, r.by == VERTICES);
            const uint32_t count = r.command[0], instances = r.command[1], first = r.command[2];
            if (r.type) {
                glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, elements);
                glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof(indices), indices, GL_STATIC_DRAW);
            }
            glClear(GL_COLOR_BUFFER_BIT);
            glFinish();
            const uint64_t ran = jobs_walked(ZUNO_SIM_JOB_COMPUTE);
            if (counted)
                glBeginQuery(GL_PRIMITIVES_GENERATED, query);
            if (r.draws && r.type)
                glDrawElementsInstancedBaseVertex(r.mode, (GLsizei)count, r.type,
                                                  (const void *)(uintptr_t)(first * 2), (GLsizei)instances,
                                                  (GLint)r.command[3]);
            else if (r.draws)
                glDrawArraysInstanced(r.mode, (GLint)first, (GLsizei)count, (GLsizei)instances);
            GLuint generated = 0, written = ~0u;
            if (counted) {
                glEndQuery(GL_PRIMITIVES_GENERATED);
                glGetQueryObjectuiv(query, GL_QUERY_RESULT, &generated);
            }
            ASSERT_EQ(take_error(), no_error);
            const std::vector<uint8_t> expected = views();
            EXPECT_EQ(lit_pixels(expected) > 16u, r.draws);
            /* The compute jobs the direct draw ran (point-size pre-jobs),
             * which an indirect draw builds whatever its command. */
            glFinish();
            if (r.draws)
                direct = jobs_walked(ZUNO_SIM_JOB_COMPUTE) - ran;
            put_command({ 3, 1, 0, 0, 0 }); /* stale */
            const uint64_t before = jobs_walked(ZUNO_SIM_JOB_COMPUTE);
            draw_written_command(writer, commands, r.command, drawing, [&] {
                glClear(GL_COLOR_BUFFER_BIT);
                if (counted)
                    glBeginQuery(GL_PRIMITIVES_GENERATED, query);
                draw_indirect(r.mode, r.type);
                if (counted)
                    glEndQuery(GL_PRIMITIVES_GENERATED);
                EXPECT_EQ(patch_uniform("varyingHeap"), r.heap);
                EXPECT_EQ(patch_uniform("varyingBufferCount"), shape.buffers);
            });
            EXPECT_EQ(views(), expected);
            glFinish();
            /* The writer, the patch job and the draw's own: no CPU read. */
            EXPECT_EQ(jobs_walked(ZUNO_SIM_JOB_COMPUTE) - before, 2u + direct) << "read on the GPU";
            if (counted) {
                glGetQueryObjectuiv(query, GL_QUERY_RESULT, &written);
                EXPECT_EQ(written, generated) << "generated primitives";
            }
            glFinish();
            EXPECT_EQ(take_error(), no_error);
        }

        /* 2^20 vertices of 64 instances: a GiB of positions alone. */
        set_enabled_array(0, false);
        draw_written_command(writer, commands, { 1u << 20, 64, 0, 0, 0 }, drawing, [&] {
            glClear(GL_COLOR_BUFFER_BIT);
            glDrawArraysIndirect(GL_TRIANGLES, nullptr);
        });
        glFinish();
        EXPECT_EQ(take_error(), err(GLES_OUT_OF_MEMORY, 1)) << "the batch's heap overflowed";
        /* A new batch, a new heap. */
        draw_written_command(writer, commands, { 6, 1, 0, 0, 0 }, drawing, [&] {
            glClear(GL_COLOR_BUFFER_BIT);
            glDrawArraysIndirect(GL_TRIANGLES, nullptr);
        });
        const std::vector<uint8_t> drawn = views();
        EXPECT_EQ(take_error(), no_error);
        glClear(GL_COLOR_BUFFER_BIT);
        glDrawArrays(GL_TRIANGLES, 0, 6);
        EXPECT_EQ(views(), drawn);
        EXPECT_GT(lit_pixels(drawn), 80u);
        glDeleteProgram(drawing);
    }
    expect_every_job_modelled();
    glEnableVertexAttribArray(0);
    glDeleteQueries(1, &query);
    glDeleteProgram(writer);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo);
    glDeleteFramebuffers(1, &read_fbo);
    glDeleteTextures(1, &texture);
}

/* A written command whose emulated stage has more varying buffers than
 * the heap's jobs take (no GLSL program has; a shader binary declaring
 * far more built-ins may: here a geometry stage's record given empty
 * capture entries up to one past the limit) is read on the CPU, which
 * waits for the writer, and draws what the direct call draws. */
TEST_F(indirect_draw_test, a_written_command_of_more_buffers_than_the_heap_takes_is_read_on_the_cpu)
{
    const GLuint writer = command_writer();
    const std::string fixed = geometry_stage("3", false);
    const GLuint drawing = linked_with_geometry(instance_shifted_vertex_source, fixed.c_str(), geometry_fragment_source);
    ASSERT_NE(drawing, 0u);
    glUseProgram(drawing);
    link_stage_record *stage = current_instance()->stages[LINK_SLOT_GEOMETRY];
    ASSERT_NE(stage, nullptr);
    ASSERT_NE(stage->output_buffers, nullptr);
    ASSERT_LE(stage->output_buffer_count, GLES_EMU_HEAP_BUFFERS);
    gles_test_grown_outputs grown(stage, GLES_EMU_HEAP_BUFFERS + 1 - stage->output_buffer_count,
                                        link_output_buffer{ 10, 0, 0, {} });
    /* 300 instances nothing bounds: read on the GPU, the geometry jobs'
     * memory from the heap, were the stage's buffers fewer. */
    const command_row r = { "300 instances", GL_TRIANGLES, 0, false, {}, { 3, 300, 5, 0, 0 }, true };
    glClear(GL_COLOR_BUFFER_BIT);
    draw_direct(r);
    ASSERT_EQ(take_error(), no_error);
    const std::vector<uint8_t> expected = pixels();
    EXPECT_GT(green_pixels(expected), 20u);
    put_stale(r);
    glFinish();
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, commands);
    glUseProgram(writer);
    glUniform1uiv(glGetUniformLocation(writer, "u_command"), 5, r.command.data());
    glDispatchCompute(1, 1, 1);
    glMemoryBarrier(GL_COMMAND_BARRIER_BIT);
    glUseProgram(drawing);
    glClear(GL_COLOR_BUFFER_BIT);
    glDrawArraysIndirect(GL_TRIANGLES, nullptr);
    EXPECT_EQ(take_error(), no_error);
    EXPECT_EQ(pixels(), expected);
    glFinish();
    EXPECT_EQ(take_error(), no_error);
    grown.restore();
    glDeleteProgram(drawing);
    glDeleteProgram(writer);
}

/* A geometry stage's varying buffers past the first eight are placed in
 * the heap too when a written command's instances nothing bounds (no
 * GLSL program has as many there: the stage's record is given eight
 * more buffers of 16 bytes a vertex, which no shader reads): every one
 * of them gets the command's 300 instances x 3 vertices in the batch's
 * heap, as its first buffer, and the command draws what the direct call
 * draws. */
TEST_F(indirect_draw_test, a_written_command_places_a_geometry_stages_buffers_past_eight_in_the_heap)
{
    const GLuint writer = command_writer();
    const std::string fixed = geometry_stage("3", false);
    const GLuint drawing = linked_with_geometry(instance_shifted_vertex_source, fixed.c_str(), geometry_fragment_source);
    ASSERT_NE(drawing, 0u);
    glUseProgram(drawing);
    link_stage_record *stage = current_instance()->stages[LINK_SLOT_GEOMETRY];
    ASSERT_NE(stage, nullptr);
    ASSERT_NE(stage->output_buffers, nullptr);
    ASSERT_LE(stage->output_buffer_count, 8u);
    gles_test_grown_outputs grown(stage, 8, link_output_buffer{ 2, 16, 0, {} });
    const uint32_t count = grown.own_count();
    const command_row r = { "300 instances", GL_TRIANGLES, 0, false, {}, { 3, 300, 5, 0, 0 }, true };
    const uint32_t *table = nullptr;
    uint64_t heap = 0;
    expect_written_command_draws_as_direct(writer, drawing, r, 0u, [&] {
        draw_indirect(r.mode, r.type);
        EXPECT_EQ(patch_uniform("geometryHeap"), 1u);
        EXPECT_EQ(patch_uniform("geometryBufferCount"), count + 8u);
        const cstate_sysval_slot &s = ctx->internal_draw_state.sysvals[GLES_EMU_SLOT_GEOMETRY_VARYINGS];
        EXPECT_EQ(s.size, 16u * (count + 8u));
        table = static_cast<const uint32_t *>(s.pointer);
        /* The batch's heap. */
        const cframe_region *region = cframe_frame_get_region(ctx->fb.draw->manager->frame);
        ASSERT_NE(region, nullptr);
        heap = region->handle.gpu_va;
    });
    ASSERT_NE(table, nullptr);
    /* The command's 300 instances x 3 vertices, 16 bytes each. */
    gles_test_expect_heap_entries(table, count, 8, heap, 300u * 3u * 16u);
    glFinish();
    EXPECT_EQ(take_error(), no_error);
    grown.restore();
    glDeleteProgram(drawing);
    glDeleteProgram(writer);
}

/* An indexed draw of a vertex stage with a position half and varying
 * programs runs as one combined vertex-and-tiler job, drawing what the
 * separate vertex and tiler jobs draw. Independent of the compiler's
 * halves, the test gives the vertex stage its whole shader under the
 * position half's key, which the simulator runs as the combined job's
 * vertex side, and the program the bits the linker sets for such a stage. */
TEST_F(draw_test, an_indexed_draw_of_a_position_half_runs_as_one_combined_job)
{
    constexpr uint32_t W = 16, H = 16;
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    bind_window(W, H);
    static const char *const vertex_source = R"(#version 300 es
layout(location = 0) in vec4 a_position;
layout(location = 1) in vec2 a_coord;
out vec2 v_coord;
void main()
{
    v_coord = a_coord;
    gl_Position = vec4(a_position.xy * 0.5 + vec2(float(gl_InstanceID) - 0.5, 0.0), a_position.zw);
}
)";
    const GLuint program = linked_from_sources(vertex_source, coord_fragment_source);
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    link_program_instance *instance = current_instance();
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->flags & LINK_PROGRAM_COMBINED, 0u) << "no position half";
    link_stage_record *vertex = instance->stages[LINK_SLOT_VERTEX];
    const link_variant *whole = link_variant_table_find(&vertex->variants, 0, 0x1FFFFFFu);
    ASSERT_NE(whole, nullptr);
    std::vector<link_variant> variants(vertex->variants.variants, vertex->variants.variants + vertex->variants.count);
    variants.push_back(*whole);
    variants.back().key = 0x100;
    const link_variant_table own = vertex->variants;
    vertex->variants = { (uint32_t)variants.size(), variants.data() };

    /* A quad of four vertices, its corners' coordinates as colours, drawn
     * from the third index on with a base vertex: indices 1 to 4 name
     * vertices 2 to 5, the first of them in slot 0. Once, and as two
     * instances side by side, each instance's vertices in slots of their
     * own. */
    GLuint buffers[3] = {};
    put_combined_quad(buffers);
    for (const GLsizei instances : { 1, 2 }) {
        SCOPED_TRACE(instances);
        const auto draw = [&](std::vector<uint8_t> *pixels) { draw_combined_quad(instances, W, H, pixels); };
        std::vector<uint8_t> separate, combined;
        ASSERT_NO_FATAL_FAILURE(draw(&separate));
        const zuno_sim_job_counts before = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_VERTEX_TILER);
        const zuno_sim_job_counts vertex_before = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_VERTEX);
        instance->flags |= LINK_PROGRAM_COMBINED | LINK_PROGRAM_COMBINED_ALT;
        ASSERT_NO_FATAL_FAILURE(draw(&combined));
        instance->flags &= ~(LINK_PROGRAM_COMBINED | LINK_PROGRAM_COMBINED_ALT);
        const zuno_sim_job_counts after = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_VERTEX_TILER);
        const zuno_sim_job_counts vertex_after = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_VERTEX);
        EXPECT_EQ(after.modelled, before.modelled + 1) << "one combined job ran";
        EXPECT_EQ(after.unmodelled, before.unmodelled);
        EXPECT_EQ(vertex_after.modelled + vertex_after.unmodelled, vertex_before.modelled + vertex_before.unmodelled)
            << "and no vertex job";
        EXPECT_EQ(combined, separate);
        uint32_t lit[2] = {};
        for (uint32_t p = 0; p < W * H; ++p)
            lit[p % W >= W / 2] += separate[4 * p + 3] != 0;
        EXPECT_GT(lit[0], W * H / 8) << "instance 0, left";
        EXPECT_EQ(lit[1] > W * H / 8, instances == 2) << "instance 1, right";
    }

    vertex->variants = own;
    vertex->cached_variant = nullptr;
    glDeleteBuffers(3, buffers);
    glDeleteProgram(program);
}

/* Fixed-index restart restarts at all ones of the index width only: a
 * list holding index 0 and the width's restart index draws what the same
 * runs drawn apart draw. */
TEST_F(indirect_draw_test, fixed_index_restart_cuts_at_all_ones_only)
{
    for (const GLenum type : { GL_UNSIGNED_BYTE, GL_UNSIGNED_SHORT, GL_UNSIGNED_INT }) {
        SCOPED_TRACE(type);
        const uint32_t size = type == GL_UNSIGNED_BYTE ? 1 : type == GL_UNSIGNED_SHORT ? 2 : 4;
        const uint32_t restart = size == 4 ? ~0u : (1u << (8 * size)) - 1;
        const std::vector<uint32_t> indices = { 0, 1, 2, 3, restart, 5, 6, 7 };
        put_indices(type, indices);
        glDisable(GL_PRIMITIVE_RESTART_FIXED_INDEX);
        glClear(GL_COLOR_BUFFER_BIT);
        glDrawElements(GL_TRIANGLE_STRIP, 4, type, nullptr);
        glDrawElements(GL_TRIANGLE_STRIP, 3, type, reinterpret_cast<const void *>((uintptr_t)(5 * size)));
        const std::vector<uint8_t> expected = pixels();
        EXPECT_GT(green_pixels(expected), 20u);
        glEnable(GL_PRIMITIVE_RESTART_FIXED_INDEX);
        glClear(GL_COLOR_BUFFER_BIT);
        glDrawElements(GL_TRIANGLE_STRIP, 8, type, nullptr);
        ASSERT_EQ(take_error(), no_error);
        EXPECT_EQ(pixels(), expected);
    }
    glDisable(GL_PRIMITIVE_RESTART_FIXED_INDEX);
}

/* Without a geometry stage, adjacency primitives draw their plain
 * primitives: the rewrite job on the GPU drops the adjacency vertices of
 * arrays and of indices (restarted ones too, a base vertex kept), and the
 * draw matches one of the lines or triangles a model of the modes picks. */
std::vector<uint32_t> plain_of_adjacency(GLenum mode, const std::vector<uint32_t> &in, uint32_t restart)
{
    std::vector<uint32_t> out;
    std::vector<std::vector<uint32_t>> runs(1);
    for (uint32_t i : in) {
        if (i == restart)
            runs.emplace_back();
        else
            runs.back().push_back(i);
    }
    for (const std::vector<uint32_t> &p : runs) {
        const size_t n = p.size();
        if (mode == GL_LINES_ADJACENCY)
            for (size_t g = 0; g + 4 <= n; g += 4)
                out.insert(out.end(), { p[g + 1], p[g + 2] });
        if (mode == GL_TRIANGLES_ADJACENCY)
            for (size_t g = 0; g + 6 <= n; g += 6)
                out.insert(out.end(), { p[g], p[g + 2], p[g + 4] });
        if (mode == GL_LINE_STRIP_ADJACENCY)
            for (size_t i = 0; i + 4 <= n; ++i)
                out.insert(out.end(), { p[i + 1], p[i + 2] });
        /* Triangle i of a strip: 2i, 2i + 2, 2i + 4, the first two
         * swapped for odd i. */
        if (mode == GL_TRIANGLE_STRIP_ADJACENCY)
            for (size_t i = 0; 2 * i + 6 <= n; ++i) {
                if (i % 2)
                    out.insert(out.end(), { p[2 * i + 2], p[2 * i], p[2 * i + 4] });
                else
                    out.insert(out.end(), { p[2 * i], p[2 * i + 2], p[2 * i + 4] });
            }
    }
    return out;
}

TEST_F(indirect_draw_test, adjacency_draws_its_plain_primitives)
{
    struct row {
        const char *name;
        GLenum mode, plain, type; /* type 0: arrays from vertex 0 */
        std::vector<uint32_t> indices; /* arrays: the count only */
        GLint base_vertex;
        GLenum cull; /* the faces culled, 0 none: a strip's winding shows */
    } rows[] = {
        { "triangles from arrays", GL_TRIANGLES_ADJACENCY, GL_TRIANGLES, 0, std::vector<uint32_t>(12), 0, 0 },
        { "a triangle strip from arrays", GL_TRIANGLE_STRIP_ADJACENCY, GL_TRIANGLES, 0,
          std::vector<uint32_t>(9), 0, GL_FRONT },
        { "lines from arrays", GL_LINES_ADJACENCY, GL_LINES, 0, std::vector<uint32_t>(12), 0, 0 },
        { "a line strip of shorts", GL_LINE_STRIP_ADJACENCY, GL_LINES, GL_UNSIGNED_SHORT,
          { 9, 3, 0, 4, 11, 1, 2 }, 0, 0 },
        { "triangles of bytes with base vertex 5", GL_TRIANGLES_ADJACENCY, GL_TRIANGLES, GL_UNSIGNED_BYTE,
          { 0, 6, 1, 6, 2, 6, 3, 0, 4, 0, 5, 0 }, 5, 0 },
        { "restarted strips of ints", GL_TRIANGLE_STRIP_ADJACENCY, GL_TRIANGLES, GL_UNSIGNED_INT,
          { 5, 0, 6, 0, 7, 0, 8, 0xFFFFFFFFu, 9, 0, 10, 0, 11, 0, 0xFFFFFFFFu, 1, 2 }, 0, 0 },
    };
    glEnable(GL_PRIMITIVE_RESTART_FIXED_INDEX);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        set_enabled(GL_CULL_FACE, r.cull != 0);
        if (r.cull)
            glCullFace(r.cull);
        std::vector<uint32_t> source = r.indices;
        if (!r.type)
            for (uint32_t i = 0; i < source.size(); ++i)
                source[i] = i;
        std::vector<uint32_t> plain = plain_of_adjacency(r.mode, source, 0xFFFFFFFFu);
        for (uint32_t &i : plain)
            i += (uint32_t)r.base_vertex;
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, reference);
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(plain.size() * 4), plain.data(), GL_STATIC_DRAW);
        glClear(GL_COLOR_BUFFER_BIT);
        glDrawElements(r.plain, GLsizei(plain.size()), GL_UNSIGNED_INT, nullptr);
        ASSERT_EQ(take_error(), no_error);
        const std::vector<uint8_t> expected = pixels();
        EXPECT_GT(green_pixels(expected), 20u);

        glClear(GL_COLOR_BUFFER_BIT);
        EXPECT_EQ(green_pixels(pixels()), 0u) << "cleared";
        const GLsizei count = GLsizei(source.size());
        if (!r.type) {
            glDrawArrays(r.mode, 0, count);
        } else {
            put_indices(r.type, source);
            glDrawElementsBaseVertex(r.mode, count, r.type, nullptr, r.base_vertex);
        }
        ASSERT_EQ(take_error(), no_error);
        EXPECT_EQ(pixels(), expected);
    }
    glDisable(GL_CULL_FACE);
    glCullFace(GL_BACK);
    glDisable(GL_PRIMITIVE_RESTART_FIXED_INDEX);
    char why[256] = {};
    zuno_sim_last_clause_message(why, sizeof(why));
    EXPECT_EQ(zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE).unmodelled, 0u) << why;
}

/* Adjacency behind a written command that the jobs' own memory does not
 * bound is read on the GPU too: the rewrite job places the plain list in
 * the batch's varying heap for the command's own count, and the patch job
 * reads it there as the command's indices. So are instances nothing
 * bounds (the varyings from the heap too), no attribute (the command's
 * own vertices padded) and element buffers of more indices than a list
 * sized for them would take. Lines, triangles and both strips with
 * adjacency, of arrays and of indices, with restart, and through
 * geometry stages taking adjacency (whose memory the patch job sizes by
 * the command's adjacency primitives): each row draws what the direct
 * call draws, with the same generated primitives. A list past the heap
 * draws nothing and fails the batch with GL_OUT_OF_MEMORY at glFinish;
 * the next batch draws. */
TEST_F(indirect_draw_test, a_written_adjacency_command_takes_its_list_from_the_heap)
{
    const GLuint writer = command_writer();
    const char *tint_fragment = R"(#version 320 es
precision mediump float;
in vec4 v_tint;
out vec4 o_colour;
void main()
{
    o_colour = vec4(0.0, 1.0, 0.0, 1.0) + v_tint;
}
)";
    const char *unbounded_vertex = unbounded_tint_vertex_source;
    /* A triangle of each input primitive, placed and tinted by its
     * adjacency vertices too. */
    const std::string lines_stage = R"(#version 320 es
layout(lines_adjacency) in;
layout(triangle_strip, max_vertices = 3) out;
in vec4 v_tint[];
out vec4 g_colour;
void main()
{
    vec4 colour = vec4(float(gl_PrimitiveIDIn % 8) * 0.125, 1.0, 0.0, 1.0) + v_tint[3];
    gl_Position = gl_in[1].gl_Position;
    g_colour = colour;
    EmitVertex();
    gl_Position = gl_in[2].gl_Position;
    g_colour = colour;
    EmitVertex();
    gl_Position = gl_in[2].gl_Position + (gl_in[3].gl_Position - gl_in[0].gl_Position) * 0.25 + vec4(0.0, 0.2, 0.0, 0.0);
    g_colour = colour;
    EmitVertex();
}
)";
    const std::string triangles_stage = R"(#version 320 es
layout(triangles_adjacency) in;
layout(triangle_strip, max_vertices = 3) out;
in vec4 v_tint[];
out vec4 g_colour;
void main()
{
    float side = fract(abs(gl_in[1].gl_Position.x + gl_in[3].gl_Position.y + gl_in[5].gl_Position.x));
    vec4 colour = vec4(side * 0.5 + float(gl_PrimitiveIDIn % 4) * 0.125, 1.0, 0.0, 1.0) + v_tint[1];
    for (int i = 0; i < 6; i += 2) {
        gl_Position = gl_in[i].gl_Position;
        g_colour = colour;
        EmitVertex();
    }
}
)";
    const GLuint instanced = linked_from_sources(instance_shifted_vertex_source, tint_fragment);
    const GLuint unbounded = linked_from_sources(unbounded_vertex, tint_fragment);
    ASSERT_NE(instanced, 0u);
    ASSERT_NE(unbounded, 0u);
    /* Instances nothing bounds (no attribute steps per instance), the
     * fixture's twelve vertices. */
    const std::vector<command_row> instanced_rows = {
        { "lines from vertex 1, 40 instances", GL_LINES_ADJACENCY, 0, false, {}, { 8, 40, 1, 0, 0 }, true },
        { "a line strip from vertex 3, 7 instances", GL_LINE_STRIP_ADJACENCY, 0, false, {}, { 6, 7, 3, 0, 0 }, true },
        { "triangles from vertex 5, 300 instances", GL_TRIANGLES_ADJACENCY, 0, false, {}, { 6, 300, 5, 0, 0 },
          true },
        { "a triangle strip from vertex 2, 2 instances", GL_TRIANGLE_STRIP_ADJACENCY, 0, false, {},
          { 8, 2, 2, 0, 0 }, true },
        { "triangles of shorts, base vertex 5, 30 instances", GL_TRIANGLES_ADJACENCY, GL_UNSIGNED_SHORT, false,
          { 4, 0, 0, 1, 0, 2, 0 }, { 6, 30, 1, 5, 0 }, true },
        { "a restarted triangle strip of ints, 9 instances", GL_TRIANGLE_STRIP_ADJACENCY, GL_UNSIGNED_INT, true,
          { 0, 9, 1, 9, 2, 9, 0xFFFFFFFFu, 5, 0, 6, 0, 7, 0 }, { 13, 9, 0, 0, 0 }, true },
        { "a restarted line strip of bytes, 3 instances", GL_LINE_STRIP_ADJACENCY, GL_UNSIGNED_BYTE, true,
          { 9, 3, 0, 4, 0xFF, 11, 1, 2, 6, 8 }, { 10, 3, 0, 0, 0 }, true },
        { "lines of shorts, base vertex 2, 20 instances", GL_LINES_ADJACENCY, GL_UNSIGNED_SHORT, false,
          { 0, 1, 2, 3, 4, 5, 6, 7 }, { 8, 20, 0, 2, 0 }, true },
        { "no instance", GL_LINES_ADJACENCY, 0, false, {}, { 8, 0, 1, 0, 0 }, false },
        { "vertices past the buffer, 5 instances", GL_LINES_ADJACENCY, 0, false, {}, { 8, 5, 5, 0, 0 }, false },
        { "indices past the element buffer, 5 instances", GL_TRIANGLES_ADJACENCY, GL_UNSIGNED_SHORT, false,
          { 0, 9, 1, 9, 2, 9 }, { 6, 5, 1, 0, 0 }, false },
    };
    const std::vector<command_row> unbounded_rows = {
        { "no attribute: lines from vertex 2, 3 instances", GL_LINES_ADJACENCY, 0, false, {}, { 16, 3, 2, 0, 0 },
          true },
        { "no attribute: a triangle strip from vertex 1, 2 instances", GL_TRIANGLE_STRIP_ADJACENCY, 0, false, {},
          { 10, 2, 1, 0, 0 }, true },
        { "no attribute: restarted triangles of shorts, base vertex 3", GL_TRIANGLES_ADJACENCY, GL_UNSIGNED_SHORT,
          true, { 0, 1, 2, 3, 4, 5, 0xFFFF, 6, 7, 8, 9, 10, 11 }, { 13, 4, 0, 3, 0 }, true },
        { "no attribute: a line strip of 400 vertices", GL_LINE_STRIP_ADJACENCY, 0, false, {}, { 400, 2, 0, 0, 0 },
          true },
        { "no attribute: no whole line", GL_LINES_ADJACENCY, 0, false, {}, { 3, 2, 0, 0, 0 }, false },
    };
    GLuint query = 0;
    glGenQueries(1, &query);
    for (const GLuint drawing : { instanced, unbounded }) {
        set_enabled_array(0, drawing == instanced);
        for (const command_row &r : drawing == instanced ? instanced_rows : unbounded_rows) {
            SCOPED_TRACE(r.name);
            glUseProgram(drawing);
            expect_written_command_draws_as_direct(writer, drawing, r, query, [&] {
                const size_t held = frame_jobs(COMPUTE_JOB).size();
                draw_indirect(r.mode, r.type);
                EXPECT_EQ(frame_jobs(COMPUTE_JOB).size(), held + 2) << "the rewrite and patch jobs";
                EXPECT_EQ(patch_uniform("heapList", GLES_INTERNAL_KIND_INDEX_REWRITE), 1u) << "the list in the heap";
                EXPECT_EQ(patch_uniform("varyingHeap"), drawing == instanced ? 1u : 2u);
            });
            glFinish();
            EXPECT_EQ(take_error(), no_error);
        }
    }
    /* Through geometry stages: the adjacency primitives reach them as
     * they are, their memory placed in the heap (and for arrays of no
     * attribute the command's own primitive list). */
    const struct {
        const std::string &stage;
        uint32_t words; /* vertex numbers a primitive */
        std::vector<command_row> rows;
    } stages[] = {
        { lines_stage, 4u,
          { { "lines from vertex 1, 40 instances", GL_LINES_ADJACENCY, 0, false, {}, { 8, 40, 1, 0, 0 }, true },
            { "a line strip from vertex 2, 5 instances", GL_LINE_STRIP_ADJACENCY, 0, false, {}, { 9, 5, 2, 0, 0 },
              true },
            { "a restarted line strip of shorts, 3 instances", GL_LINE_STRIP_ADJACENCY, GL_UNSIGNED_SHORT, true,
              { 9, 3, 0, 4, 10, 0xFFFF, 11, 1, 2, 6, 8 }, { 11, 3, 0, 0, 0 }, true },
            { "no whole line", GL_LINES_ADJACENCY, 0, false, {}, { 3, 4, 0, 0, 0 }, false } } },
        { triangles_stage, 6u,
          { { "triangles from vertex 0, 30 instances", GL_TRIANGLES_ADJACENCY, 0, false, {}, { 12, 30, 0, 0, 0 },
              true },
            { "a triangle strip from vertex 1, 3 instances", GL_TRIANGLE_STRIP_ADJACENCY, 0, false, {},
              { 10, 3, 1, 0, 0 }, true },
            { "a restarted triangle strip of ints, base vertex 1, 7 instances", GL_TRIANGLE_STRIP_ADJACENCY,
              GL_UNSIGNED_INT, true, { 0, 9, 1, 9, 2, 9, 4, 0xFFFFFFFFu, 5, 0, 6, 0, 7, 0 }, { 14, 7, 0, 1, 0 },
              true } } },
    };
    const auto kind_of = [](GLenum mode) {
        return mode == GL_LINES_ADJACENCY ? 3u : mode == GL_LINE_STRIP_ADJACENCY ? 5u : mode == GL_TRIANGLES_ADJACENCY ? 9u : 11u;
    };
    for (const char *vertex : { instance_shifted_vertex_source, unbounded_vertex })
        for (const auto &s : stages) {
            const GLuint drawing = linked_with_geometry(vertex, s.stage.c_str(), geometry_fragment_source);
            ASSERT_NE(drawing, 0u);
            const bool attributes = vertex == instance_shifted_vertex_source;
            set_enabled_array(0, attributes);
            for (const command_row &r : s.rows) {
                SCOPED_TRACE(testing::Message() << (attributes ? "geometry: " : "geometry, no attribute: ") << r.name);
                glUseProgram(drawing);
                expect_written_command_draws_as_direct(writer, drawing, r, query, [&] {
                    const size_t held = frame_jobs(COMPUTE_JOB).size();
                    draw_indirect(r.mode, r.type);
                    EXPECT_GT(frame_jobs(COMPUTE_JOB).size(), held) << "read on the GPU";
                    EXPECT_EQ(patch_uniform("geometryHeap"), 1u);
                    EXPECT_EQ(patch_uniform("inputPrimitiveType"), kind_of(r.mode)) << "sized by its input primitives";
                    EXPECT_EQ(patch_uniform("geometryOwnPrimitives"), !attributes && !r.type ? s.words : 0u);
                });
                glFinish();
                EXPECT_EQ(take_error(), no_error);
            }
            glDeleteProgram(drawing);
        }
    set_enabled_array(0, true);
    expect_every_job_modelled();

    /* A list of 2^28 vertices' lines (2 GiB) past the heap. */
    set_enabled_array(0, false);
    expect_overflow_then_draws(writer, unbounded, GL_LINES_ADJACENCY, { 1u << 28, 1, 0, 0, 0 }, { 16, 3, 2, 0, 0 });
    set_enabled_array(0, true);

    glDeleteQueries(1, &query);
    glDeleteProgram(unbounded);
    glDeleteProgram(instanced);
    glDeleteProgram(writer);
}

/* ---- Primitives generated ---- */

/* A generated-primitives query counts the primitives of draws that need
 * no stage emulation, and the draws are drawn; primitives are generated
 * whatever the scissor box, so an empty one only leaves nothing drawn. */
using generated_query_test = indirect_draw_test;

TEST_F(generated_query_test, draws_count_their_primitives)
{
    const uint16_t indices[8] = { 5, 6, 7, 8, 9, 10, 11, 5 };
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, elements);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof(indices), indices, GL_STATIC_DRAW);
    struct row {
        const char *name;
        GLenum mode;
        GLsizei count, instances;
        bool indexed, restart, discard;
        GLuint primitives;
        gles_test_error expected;
        bool empty_scissor = false; /* primitives are generated, none drawn */
    } rows[] = {
        { "points", GL_POINTS, 5, 1, false, false, false, 5, no_error },
        { "lines, the odd vertex dropped", GL_LINES, 7, 1, false, false, false, 3, no_error },
        { "a line strip", GL_LINE_STRIP, 5, 1, false, false, false, 4, no_error },
        { "a line loop", GL_LINE_LOOP, 5, 1, false, false, false, 5, no_error },
        { "triangles, three instances", GL_TRIANGLES, 7, 3, false, false, false, 6, no_error },
        { "a strip", GL_TRIANGLE_STRIP, 6, 1, false, false, false, 4, no_error },
        { "a fan with rasterizer discard", GL_TRIANGLE_FAN, 5, 2, false, false, true, 6, no_error },
        { "too few vertices", GL_TRIANGLES, 2, 1, false, false, false, 0, no_error },
        { "indexed triangles", GL_TRIANGLES, 7, 1, true, false, false, 2, no_error },
        { "indexed with restart, no restart index", GL_TRIANGLE_STRIP, 8, 1, true, true, false, 6, no_error },
        { "triangles in an empty scissor box", GL_TRIANGLES, 7, 2, false, false, false, 4, no_error, true },
        { "indexed triangles in an empty scissor box", GL_TRIANGLES, 7, 1, true, false, false, 2, no_error, true },
    };
    GLuint query = 0;
    glGenQueries(1, &query);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        set_enabled(GL_PRIMITIVE_RESTART_FIXED_INDEX, r.restart);
        glClear(GL_COLOR_BUFFER_BIT); /* before the discard, which drops clears too */
        if (r.discard)
            glEnable(GL_RASTERIZER_DISCARD);
        if (r.empty_scissor) {
            glEnable(GL_SCISSOR_TEST);
            glScissor(0, 0, 0, 0);
        }
        glBeginQuery(GL_PRIMITIVES_GENERATED, query);
        if (r.indexed)
            glDrawElementsInstanced(r.mode, r.count, GL_UNSIGNED_SHORT, nullptr, r.instances);
        else
            glDrawArraysInstanced(r.mode, 5, r.count, r.instances);
        EXPECT_EQ(take_error(), r.expected);
        glEndQuery(GL_PRIMITIVES_GENERATED);
        GLuint result = 0xDEAD;
        glGetQueryObjectuiv(query, GL_QUERY_RESULT, &result);
        EXPECT_EQ(result, r.primitives);
        glDisable(GL_RASTERIZER_DISCARD);
        glDisable(GL_SCISSOR_TEST);
        const std::vector<uint8_t> drawn = pixels();
        EXPECT_EQ(green_pixels(drawn) > 0, r.primitives > 0 && !r.discard && !r.empty_scissor)
            << "the draw is drawn";
    }
    glDeleteQueries(1, &query);
}

/* The primitives of restarted indices, counted by a job on the GPU from
 * an element buffer (or on the CPU from client indices), against a model
 * that cuts the list at each restart index: every mode and index width,
 * runs too short for a primitive, instances, rasterizer discard, and a
 * list of restart indices only. */
uint32_t model_primitives(GLenum mode, const std::vector<uint32_t> &indices, uint32_t restart, uint32_t instances)
{
    uint32_t total = 0;
    std::vector<uint32_t> runs(1, 0);
    for (uint32_t i : indices) {
        if (i == restart)
            runs.push_back(0);
        else
            ++runs.back();
    }
    for (uint32_t n : runs) {
        switch (mode) {
        case GL_POINTS: total += n; break;
        case GL_LINES: total += n / 2; break;
        case GL_LINE_STRIP: total += n > 1 ? n - 1 : 0; break;
        case GL_LINE_LOOP: total += n > 1 ? n : 0; break;
        case GL_TRIANGLES: total += n / 3; break;
        default: total += n > 2 ? n - 2 : 0; break;
        }
    }
    return total * instances;
}

TEST_F(generated_query_test, restarted_indices_count_the_primitives_of_each_run)
{
    struct row {
        const char *name;
        GLenum mode, type;
        std::vector<uint32_t> indices; /* ~0u: the restart index */
        GLsizei instances;
        bool client, discard;
    } rows[] = {
        { "a strip cut twice", GL_TRIANGLE_STRIP, GL_UNSIGNED_SHORT, { 5, 6, 7, 8, ~0u, 9, 10, 11, ~0u, 5, 6 }, 1,
          false, false },
        { "bytes, a fan of three instances", GL_TRIANGLE_FAN, GL_UNSIGNED_BYTE, { 5, 6, 7, 8, ~0u, 9, 10, 11 }, 3,
          false, false },
        { "ints, triangles across a restart", GL_TRIANGLES, GL_UNSIGNED_INT, { 5, 6, ~0u, 7, 8, 9, 10, 11, 5 }, 1,
          false, false },
        { "line loops with a lone vertex", GL_LINE_LOOP, GL_UNSIGNED_SHORT, { 5, 6, 7, ~0u, 8, ~0u, 9, 10 }, 1,
          false, false },
        { "line strips and lines", GL_LINE_STRIP, GL_UNSIGNED_BYTE, { 5, ~0u, 6, 7, 8, ~0u, ~0u, 9, 10 }, 2, false,
          false },
        { "lines", GL_LINES, GL_UNSIGNED_SHORT, { 5, 6, 7, ~0u, 8, 9, 10, 11 }, 1, false, false },
        { "points", GL_POINTS, GL_UNSIGNED_INT, { 5, ~0u, 6, 7, ~0u }, 1, false, false },
        { "only restart indices", GL_TRIANGLE_STRIP, GL_UNSIGNED_SHORT, { ~0u, ~0u, ~0u, ~0u }, 1, false, false },
        { "with rasterizer discard", GL_TRIANGLE_STRIP, GL_UNSIGNED_SHORT, { 5, 6, 7, ~0u, 8, 9, 10, 11 }, 2, false,
          true },
        { "client indices", GL_TRIANGLE_STRIP, GL_UNSIGNED_SHORT, { 5, 6, 7, 8, ~0u, 9, 10, 11 }, 2, true, false },
    };
    GLuint query = 0;
    glGenQueries(1, &query);
    glEnable(GL_PRIMITIVE_RESTART_FIXED_INDEX);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const uint32_t size = r.type == GL_UNSIGNED_BYTE ? 1 : r.type == GL_UNSIGNED_SHORT ? 2 : 4;
        const uint32_t restart = size == 4 ? ~0u : (1u << (8 * size)) - 1;
        /* Two leading indices the draw starts after, so the list does not
         * start on the buffer's first word. */
        std::vector<uint8_t> bytes(2 * size, 0xEE);
        std::vector<uint32_t> indices;
        for (uint32_t i : r.indices) {
            indices.push_back(i == ~0u ? restart : i);
            for (uint32_t b = 0; b < size; ++b)
                bytes.push_back(uint8_t(indices.back() >> (8 * b)));
        }
        const void *at = reinterpret_cast<const void *>((uintptr_t)(2 * size));
        if (r.client) {
            glBindVertexArray(0);
            glBindBuffer(GL_ARRAY_BUFFER, vbo);
            glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
            glEnableVertexAttribArray(0);
            glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
            at = bytes.data() + 2 * size;
        } else {
            glBindVertexArray(vao);
            glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, elements);
            glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(bytes.size()), bytes.data(), GL_STATIC_DRAW);
        }
        glClear(GL_COLOR_BUFFER_BIT);
        if (r.discard)
            glEnable(GL_RASTERIZER_DISCARD);
        glBeginQuery(GL_PRIMITIVES_GENERATED, query);
        glDrawElementsInstanced(r.mode, GLsizei(indices.size()), r.type, at, r.instances);
        EXPECT_EQ(take_error(), no_error);
        glEndQuery(GL_PRIMITIVES_GENERATED);
        glDisable(GL_RASTERIZER_DISCARD);
        GLuint result = 0xDEAD;
        glGetQueryObjectuiv(query, GL_QUERY_RESULT, &result);
        EXPECT_EQ(result, model_primitives(r.mode, indices, restart, (uint32_t)r.instances));
    }
    glBindVertexArray(vao);
    glDisable(GL_PRIMITIVE_RESTART_FIXED_INDEX);
    char why[256] = {};
    zuno_sim_last_clause_message(why, sizeof(why));
    EXPECT_EQ(zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE).unmodelled, 0u) << why;
    glDeleteQueries(1, &query);
}

/* The emulation jobs' slot rows by number (sizes the capture and index
 * jobs bind) and the restart value of every index-type code. */
/* ---- Large draws ---- */

/* Draws of 2^17 to 2^21 vertices or indices over one to four instances
 * draw every primitive they name: each instance's first, middle and last
 * primitive land in their own cell of the window (a row an instance) and
 * every other one lies beyond the far plane. The window equals a draw of
 * those three primitives alone, which fills exactly its 3 x instances
 * cells; the generated primitives are the whole draw's, and the same
 * command read from a buffer draws the same. A draw whose vertices no
 * draw's memory holds is refused instead. */
TEST_F(generated_query_test, large_draws_draw_every_primitive_they_name)
{
    /* Primitive t of `u_size` vertices (its vertex v / u_size) is cell 0,
     * 1 or 2 when t is 0, u_mid or u_last; its corners make a triangle or
     * a horizontal line in that cell of the instance's row. */
    const GLuint cells = linked_from_sources(R"(#version 300 es
uniform int u_size;
uniform int u_mid;
uniform int u_last;
void main()
{
    int t = gl_VertexID / u_size, k = gl_VertexID % u_size;
    int cell = t == 0 ? 0 : t == u_mid ? 1 : t == u_last ? 2 : -1;
    if (cell < 0) {
        gl_Position = vec4(0.0, 0.0, 2.0, 1.0);
        return;
    }
    vec2 centre = vec2(-0.75 + 0.5 * float(cell), -0.75 + 0.5 * float(gl_InstanceID));
    vec2 corner = u_size == 3 ? vec2(k == 1 ? 0.3 : -0.2, k == 2 ? 0.3 : -0.2) : vec2(k == 1 ? 0.2 : -0.2, 0.03);
    gl_Position = vec4(centre + corner, 0.0, 1.0);
}
)",
                                             green_fragment_source);
    ASSERT_NE(cells, 0u);
    glUseProgram(cells);
    const GLint size_at = glGetUniformLocation(cells, "u_size"), mid_at = glGetUniformLocation(cells, "u_mid"),
                last_at = glGetUniformLocation(cells, "u_last");
    set_enabled_array(0, false);
    GLuint query = 0;
    glGenQueries(1, &query);
    struct row {
        GLenum mode;
        GLenum type; /* 0: arrays */
        uint32_t count, instances;
    } rows[] = {
        { GL_TRIANGLES, 0, 1u << 17, 4 },
        { GL_LINES, 0, 1u << 19, 3 },
        { GL_LINES, 0, 1u << 21, 4 },
        { GL_LINES, GL_UNSIGNED_BYTE, 1u << 17, 4 },
        { GL_TRIANGLES, GL_UNSIGNED_INT, 1u << 18, 3 },
        { GL_TRIANGLES, GL_UNSIGNED_SHORT, 1u << 20, 2 },
        { GL_LINES, GL_UNSIGNED_INT, 1u << 20, 1 },
        { GL_TRIANGLES, GL_UNSIGNED_INT, 1u << 21, 4 },
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "mode " << r.mode << ", type " << r.type << ", " << r.count << " x "
                                        << r.instances);
        const uint32_t size = r.mode == GL_TRIANGLES ? 3 : 2, primitives = r.count / size;
        glUniform1i(size_at, (GLint)size);

        /* The three primitives alone. */
        glUniform1i(mid_at, 1);
        glUniform1i(last_at, 2);
        glClear(GL_COLOR_BUFFER_BIT);
        glDrawArraysInstanced(r.mode, 0, (GLsizei)(3 * size), (GLsizei)r.instances);
        ASSERT_EQ(take_error(), no_error);
        const std::vector<uint8_t> expected = pixels();
        for (uint32_t row = 0; row < 4; ++row)
            for (uint32_t cell = 0; cell < 4; ++cell) {
                const size_t centre = (size_t(8 * row + 4) * W + 8 * cell + 4) * 4;
                EXPECT_EQ(expected[centre + 1] == 255, row < r.instances && cell < 3) << row << ", " << cell;
            }

        /* The large draw: arrays name the primitives by their vertices;
         * indices name vertices 0 to 3 x size - 1 of three primitives at
         * the first, middle and last place and vertex 3 x size (beyond the
         * far plane) everywhere else. */
        const uint32_t mid = primitives / 2, last = primitives - 1;
        if (r.type) {
            std::vector<uint32_t> indices(r.count, 3 * size);
            for (uint32_t k = 0; k < size; ++k) {
                indices[k] = k;
                indices[mid * size + k] = size + k;
                indices[last * size + k] = 2 * size + k;
            }
            put_indices(r.type, indices);
        } else {
            glUniform1i(mid_at, (GLint)mid);
            glUniform1i(last_at, (GLint)last);
        }
        glClear(GL_COLOR_BUFFER_BIT);
        glBeginQuery(GL_PRIMITIVES_GENERATED, query);
        if (r.type)
            glDrawElementsInstanced(r.mode, (GLsizei)r.count, r.type, nullptr, (GLsizei)r.instances);
        else
            glDrawArraysInstanced(r.mode, 0, (GLsizei)r.count, (GLsizei)r.instances);
        glEndQuery(GL_PRIMITIVES_GENERATED);
        ASSERT_EQ(take_error(), no_error);
        EXPECT_EQ(pixels(), expected);
        GLuint generated = 0;
        glGetQueryObjectuiv(query, GL_QUERY_RESULT, &generated);
        EXPECT_EQ(generated, primitives * r.instances);

        /* The same command read from a buffer. */
        if (r.type)
            put_command({ r.count, r.instances, 0, 0, 0 });
        else
            put_command({ r.count, r.instances, 0, 0 });
        glClear(GL_COLOR_BUFFER_BIT);
        draw_indirect(r.mode, r.type);
        ASSERT_EQ(take_error(), no_error);
        EXPECT_EQ(pixels(), expected) << "indirect";
        glFinish();
        EXPECT_EQ(take_error(), no_error);
    }
    expect_every_job_modelled();

    /* Positions of 2^29 vertices (8 GiB) are more than one draw's memory
     * holds: refused with GL_OUT_OF_MEMORY, direct or from a buffer,
     * nothing drawn, and the next draw draws. */
    glUniform1i(size_at, 3);
    glUniform1i(mid_at, 1);
    glUniform1i(last_at, 2);
    for (const bool indirect : { false, true }) {
        SCOPED_TRACE(indirect ? "indirect" : "direct");
        glClear(GL_COLOR_BUFFER_BIT);
        if (indirect) {
            put_command({ 1u << 26, 8, 0, 0 });
            glDrawArraysIndirect(GL_TRIANGLES, nullptr);
        } else {
            glDrawArraysInstanced(GL_TRIANGLES, 0, 1 << 26, 8);
        }
        EXPECT_EQ(take_error(), err(GLES_OUT_OF_MEMORY, 3));
        EXPECT_EQ(green_pixels(pixels()), 0u);
        glDrawArraysInstanced(GL_TRIANGLES, 0, 9, 1);
        EXPECT_GT(green_pixels(pixels()), 20u);
        glFinish();
        EXPECT_EQ(take_error(), no_error);
    }
    set_enabled_array(0, true);
    glDeleteQueries(1, &query);
    glDeleteProgram(cells);
}

TEST(stage_emulation, slot_rows_and_restart_values)
{
    const struct {
        uint32_t slot;
        bool found;
        uint32_t bytes;
        gles_emu_slot_unit per;
    } slots[] = {
        { GLES_EMU_SLOT_DRAW_COMMAND, true, 16, GLES_EMU_PER_COMMAND },
        { GLES_EMU_SLOT_INDEX_COUNT, true, 12, GLES_EMU_PER_ONCE },
        { GLES_EMU_SLOT_PER_VIEW_DRAW, true, 256, GLES_EMU_PER_VIEW },
        { GLES_EMU_SLOT_XFB_LOCATION_MAP, true, 4, GLES_EMU_PER_LOCATION },
        { GLES_EMU_SLOT_XFB_VERTEX_DATA, true, 24, GLES_EMU_PER_ONCE },
        { GLES_EMU_SLOT_XFB_VARYINGS, true, 16, GLES_EMU_PER_VARYING },
        { GLES_EMU_SLOT_XFB_LAYERED_INDICES, true, 12, GLES_EMU_PER_LAYER },
        { GLES_EMU_SLOT_VERTEX_DATA, true, 384, GLES_EMU_PER_ONCE },
        { 1, false, 0, GLES_EMU_PER_ONCE },
        { 16, false, 0, GLES_EMU_PER_ONCE },
        { 61, false, 0, GLES_EMU_PER_ONCE },
    };
    for (const auto &c : slots) {
        gles_emu_slot_row row = {};
        ASSERT_EQ(gles_emu_slot_find(c.slot, &row), c.found) << c.slot;
        if (c.found) {
            EXPECT_EQ(row.bytes, c.bytes) << c.slot;
            EXPECT_EQ(row.per, c.per) << c.slot;
        }
    }
    const uint32_t restart[12] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFFu, 0xFFFFu, 0xFFFFFFFFu };
    for (uint32_t code = 0; code < 12; ++code)
        EXPECT_EQ(gles_emu_restart_value(code), restart[code]) << code;
    gles_stage_emulation e;
    memset(&e, 0x5A, sizeof(e));
    gles_stage_emulation_init(&e);
    for (uint32_t entry : e.entries)
        EXPECT_EQ(entry, GLES_EMU_NO_ENTRY);
    EXPECT_EQ(e.per_view_descriptors, nullptr);
    EXPECT_EQ(e.index_type, 0u);
}

TEST(draw_constants, kinds_are_numbered_in_order_and_linked_back)
{
    int32_t slots[GLES_DRAW_CONSTANT_KINDS], links[GLES_DRAW_CONSTANT_KINDS];
    /* Kinds 1, 2, 4 and 27, and kind 31 over three views. */
    const uint32_t used = 1u << 1 | 1u << 2 | 1u << 4 | 1u << 27 | 1u << 31;
    EXPECT_EQ(glesp_draw_number_constants(used, 3, slots, links), 7u);
    EXPECT_EQ(slots[1], 0);
    EXPECT_EQ(slots[2], 1);
    EXPECT_EQ(slots[4], 2);
    EXPECT_EQ(slots[27], 3);
    EXPECT_EQ(slots[31], 4) << "three slots from 4";
    EXPECT_EQ(slots[3], -1);
    EXPECT_EQ(links[2], 0) << "kind 1's slot";
    EXPECT_EQ(links[4], 1) << "through unused kind 3 to kind 2";
    EXPECT_EQ(links[27], 2) << "kinds 5 and 6 pass kind 4's slot on";
    EXPECT_EQ(links[1], -1);

    /* A flagged row without an earlier slot keeps -2. */
    EXPECT_EQ(glesp_draw_number_constants(1u << 26, 1, slots, links), 1u);
    EXPECT_EQ(links[26], -2);
    EXPECT_EQ(glesp_draw_number_constants(0, 1, slots, links), 0u);
}

} // namespace

/* Layers of a 2D array and slices of a 3D texture, tiled and linear,
 * sampled at texel centres by a fragment shader on the simulated GPU. */
TEST_F(draw_test, fragment_shaders_sample_layers_and_slices)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 8, H = 8, D = 4;
    bind_window(W, H);
    const char *const vertex_source = window_coord_vertex_source;
    auto texel = [](uint32_t x, uint32_t y, uint32_t z, uint8_t *out) {
        out[0] = (uint8_t)(x * 29 + z * 71 + 1);
        out[1] = (uint8_t)(y * 37 + z * 13);
        out[2] = (uint8_t)((x ^ y) * 11 + z * 101);
        out[3] = (uint8_t)(0xF0 - z * 16 - x);
    };
    std::vector<uint8_t> data((size_t)W * H * D * 4);
    for (uint32_t z = 0; z < D; ++z)
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x)
                texel(x, y, z, &data[(((size_t)z * H + y) * W + x) * 4]);
    const GLuint vbo = put_window_triangle();
    for (uint32_t layout : { (uint32_t)COBJ_LAYOUT_TILED, (uint32_t)COBJ_LAYOUT_LINEAR }) {
        glesp_texture_layout_override = layout;
        for (GLenum target : { GL_TEXTURE_2D_ARRAY, GL_TEXTURE_3D }) {
            GLuint texture = 0;
            glGenTextures(1, &texture);
            glBindTexture(target, texture);
            glTexStorage3D(target, 1, GL_RGBA8, W, H, D);
            glTexSubImage3D(target, 0, 0, 0, 0, W, H, D, GL_RGBA, GL_UNSIGNED_BYTE, data.data());
            glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
            glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
            for (uint32_t z : { 0u, 2u, D - 1 }) {
                SCOPED_TRACE(testing::Message() << (target == GL_TEXTURE_3D ? "3D" : "2D array") << " layout "
                                                << layout << " layer " << z);
                const std::string coordinate = target == GL_TEXTURE_3D ? std::to_string((z + 0.5) / D)
                                                                       : std::to_string(z) + ".0";
                const std::string fragment = std::string("#version 300 es\nprecision mediump float;\n") +
                                             (target == GL_TEXTURE_3D ? "uniform highp sampler3D u_texture;\n"
                                                                      : "uniform highp sampler2DArray u_texture;\n") +
                                             "in vec2 v_coord;\nout vec4 o_color;\nvoid main()\n{\n"
                                             "    o_color = textureLod(u_texture, vec3(v_coord, " +
                                             coordinate + "), 0.0);\n}\n";
                const GLuint program = linked_from_sources(vertex_source, fragment.c_str());
                ASSERT_NE(program, 0u);
                glUseProgram(program);
                glClear(GL_COLOR_BUFFER_BIT);
                glDrawArrays(GL_TRIANGLES, 0, 3);
                std::vector<uint8_t> pixels((size_t)W * H * 4, 0xEE);
                glReadPixels(0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
                ASSERT_EQ(take_error(), no_error);
                char why[256] = {};
                zuno_sim_last_clause_message(why, sizeof(why));
                ASSERT_EQ(zuno_sim_get_job_counts(cctx->base.fd, 9).unmodelled, 0u) << why;
                std::vector<uint8_t> want((size_t)W * H * 4);
                for (uint32_t y = 0; y < H; ++y)
                    for (uint32_t x = 0; x < W; ++x)
                        texel(x, y, z, &want[((size_t)y * W + x) * 4]);
                EXPECT_EQ(pixels, want);
                glDeleteProgram(program);
            }
            glDeleteTextures(1, &texture);
        }
    }
    glesp_texture_layout_override = 0;
    glDeleteBuffers(1, &vbo);
}

/* ASTC textures of several levels, down to levels smaller than one block,
 * as 2D textures and 2D arrays, tiled and linear: every block a void-extent
 * block whose colour names its level, layer and block, each level sampled
 * on its own. Wide enough that a level's blocks span several 4 x 4-block
 * tiles across and down. */
TEST_F(draw_test, compressed_levels_and_layers_sample_their_blocks)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 8, H = 8, layers = 3;
    bind_window(W, H);
    const char *const vertex_source = window_coord_vertex_source;
    auto colour = [](uint32_t level, uint32_t layer, uint32_t bx, uint32_t by, uint8_t *out) {
        out[0] = (uint8_t)(level * 50 + layer * 15 + 5);
        out[1] = (uint8_t)(bx * 23 + 7);
        out[2] = (uint8_t)(by * 41 + 3);
        out[3] = (uint8_t)(0xFF - level);
    };
    /* A void-extent block (no extent given) of 16-bit normalized colour. */
    auto block = [](const uint8_t rgba[4], uint8_t *out) {
        static const uint8_t head[8] = { 0xFC, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF };
        memcpy(out, head, sizeof(head));
        for (uint32_t c = 0; c < 4; ++c)
            out[8 + 2 * c] = out[9 + 2 * c] = rgba[c];
    };
    const GLuint vbo = put_window_triangle();
    struct footprint {
        GLenum format;
        uint32_t bw, bh, width, height;
    };
    const footprint footprints[] = { { GL_COMPRESSED_RGBA_ASTC_4x4_KHR, 4, 4, 40, 20 },
                                     { GL_COMPRESSED_RGBA_ASTC_5x5_KHR, 5, 5, 44, 26 } };
    for (uint32_t layout : { (uint32_t)COBJ_LAYOUT_TILED, (uint32_t)COBJ_LAYOUT_LINEAR })
        for (const footprint &f : footprints)
            for (GLenum target : { GL_TEXTURE_2D, GL_TEXTURE_2D_ARRAY }) {
                glesp_texture_layout_override = layout;
                const bool array = target == GL_TEXTURE_2D_ARRAY;
                const uint32_t depth = array ? layers : 1;
                uint32_t levels = 1;
                while ((f.width >> levels) || (f.height >> levels))
                    ++levels;
                GLuint texture = 0;
                glGenTextures(1, &texture);
                glBindTexture(target, texture);
                for (uint32_t level = 0; level < levels; ++level) {
                    const uint32_t lw = std::max(f.width >> level, 1u), lh = std::max(f.height >> level, 1u);
                    const uint32_t bx = (lw + f.bw - 1) / f.bw, by = (lh + f.bh - 1) / f.bh;
                    std::vector<uint8_t> data((size_t)bx * by * depth * 16);
                    for (uint32_t z = 0; z < depth; ++z)
                        for (uint32_t y = 0; y < by; ++y)
                            for (uint32_t x = 0; x < bx; ++x) {
                                uint8_t rgba[4];
                                colour(level, z, x, y, rgba);
                                block(rgba, &data[(((size_t)z * by + y) * bx + x) * 16]);
                            }
                    if (array)
                        glCompressedTexImage3D(target, (GLint)level, f.format, (GLsizei)lw, (GLsizei)lh,
                                               (GLsizei)depth, 0, (GLsizei)data.size(), data.data());
                    else
                        glCompressedTexImage2D(target, (GLint)level, f.format, (GLsizei)lw, (GLsizei)lh, 0,
                                               (GLsizei)data.size(), data.data());
                    ASSERT_EQ(take_error(), no_error);
                }
                glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_NEAREST_MIPMAP_NEAREST);
                glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
                for (uint32_t level = 0; level < levels; ++level)
                    for (uint32_t z : { 0u, depth - 1 }) {
                        SCOPED_TRACE(testing::Message() << f.bw << "x" << f.bh << (array ? " array" : " 2D")
                                                        << " layout " << layout << " level " << level << " layer "
                                                        << z);
                        const std::string fragment =
                            std::string("#version 300 es\nprecision mediump float;\nuniform highp ") +
                            (array ? "sampler2DArray" : "sampler2D") +
                            " u_texture;\nin vec2 v_coord;\nout vec4 o_color;\nvoid main()\n{\n"
                            "    o_color = textureLod(u_texture, " +
                            (array ? "vec3(v_coord, " + std::to_string(z) + ".0)" : std::string("v_coord")) + ", " +
                            std::to_string(level) + ".0);\n}\n";
                        const GLuint program = linked_from_sources(vertex_source, fragment.c_str());
                        ASSERT_NE(program, 0u);
                        glUseProgram(program);
                        glClear(GL_COLOR_BUFFER_BIT);
                        glDrawArrays(GL_TRIANGLES, 0, 3);
                        std::vector<uint8_t> pixels((size_t)W * H * 4, 0xEE);
                        glReadPixels(0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
                        ASSERT_EQ(take_error(), no_error);
                        char why[256] = {};
                        zuno_sim_last_clause_message(why, sizeof(why));
                        ASSERT_EQ(zuno_sim_get_job_counts(cctx->base.fd, 9).unmodelled, 0u) << why;
                        const uint32_t lw = std::max(f.width >> level, 1u), lh = std::max(f.height >> level, 1u);
                        std::vector<uint8_t> want((size_t)W * H * 4);
                        for (uint32_t y = 0; y < H; ++y)
                            for (uint32_t x = 0; x < W; ++x) {
                                const uint32_t tx = (uint32_t)((x + 0.5) / W * lw), ty = (uint32_t)((y + 0.5) / H * lh);
                                colour(level, z, tx / f.bw, ty / f.bh, &want[((size_t)y * W + x) * 4]);
                            }
                        EXPECT_EQ(pixels, want);
                        glDeleteProgram(program);
                    }
                glDeleteTextures(1, &texture);
            }
    glesp_texture_layout_override = 0;
    glDeleteBuffers(1, &vbo);
}

/* ETC1, ETC2 and EAC 2D arrays, tiled and linear, each layer sampled on
 * its own: every block a flat block of its format whose value names its layer
 * and block (individual-mode colour nibbles n read as 17 n + 2, EAC bases
 * b stepping by modifier 0 read as b, 8 b + 4 or 8 b, punch-through
 * blocks opaque or, on the middle layer's odd blocks, transparent black).
 * Six blocks across, so the blocks span two 4 x 4-block tiles. */
TEST_F(draw_test, etc2_array_layers_sample_their_blocks)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 8, H = 8, width = 24, height = 20, layers = 3;
    constexpr uint32_t bx_count = width / 4, by_count = height / 4;
    bind_window(W, H);
    const char *const vertex_source = window_coord_vertex_source;
    /* An individual-mode colour block of nibbles r, g, b, every index 0. */
    auto colour_block = [](uint32_t r, uint32_t g, uint32_t b, uint8_t *out) {
        const uint8_t block[8] = { (uint8_t)(r * 17), (uint8_t)(g * 17), (uint8_t)(b * 17), 0, 0, 0, 0, 0 };
        memcpy(out, block, 8);
    };
    /* An EAC block of base `base`, multiplier 1, table 13, every index 4
     * (modifier 0). */
    auto eac_block = [](uint32_t base, uint8_t *out) {
        uint64_t indices = 0;
        for (uint32_t i = 0; i < 16; ++i)
            indices |= uint64_t(4) << (45 - 3 * i);
        const uint64_t word = uint64_t(base & 0xFF) << 56 | uint64_t(0x1D) << 48 | indices;
        for (uint32_t k = 0; k < 8; ++k)
            out[k] = (uint8_t)(word >> (56 - 8 * k));
    };
    auto unorm = [](double v) { return (uint8_t)lrint(std::min(std::max(v, 0.0), 1.0) * 255.0); };
    auto srgb = [](uint32_t c8) {
        const double c = c8 / 255.0;
        return c <= 0.04045 ? c / 12.92 : pow((c + 0.055) / 1.055, 2.4);
    };
    enum kind { RGB8, SRGB8, RGBA8, RGB8A1, R11, RG11, SIGNED_R11, SIGNED_RG11 };
    struct format_case {
        GLenum format;
        kind k;
        uint32_t block_bytes;
        bool exact; /* 8-bit values; 11-bit and sRGB ones within 1 */
    };
    const format_case formats[] = {
        { GL_ETC1_RGB8_OES, RGB8, 8, true },
        { GL_COMPRESSED_RGB8_ETC2, RGB8, 8, true },
        { GL_COMPRESSED_SRGB8_ETC2, SRGB8, 8, false },
        { GL_COMPRESSED_RGBA8_ETC2_EAC, RGBA8, 16, true },
        { GL_COMPRESSED_RGB8_PUNCHTHROUGH_ALPHA1_ETC2, RGB8A1, 8, true },
        { GL_COMPRESSED_R11_EAC, R11, 8, false },
        { GL_COMPRESSED_RG11_EAC, RG11, 16, false },
        { GL_COMPRESSED_SIGNED_R11_EAC, SIGNED_R11, 8, false },
        { GL_COMPRESSED_SIGNED_RG11_EAC, SIGNED_RG11, 16, false },
    };
    /* The block of (layer, bx, by) and the 8-bit texel its draw writes
     * (signed values drawn as v / 2 + 1 / 2). */
    auto block = [&](kind k, uint32_t z, uint32_t bx, uint32_t by, uint8_t *out, uint8_t want[4]) {
        const uint32_t r = z * 4 + 1, g = bx * 2 + 1, b = by * 3;
        const uint32_t base = z * 70 + bx * 9 + by * 3;
        const int32_t sbase = (int32_t)z * 60 - 60 + (int32_t)bx * 7 - (int32_t)by * 5;
        want[0] = want[1] = want[2] = 0;
        want[3] = 255;
        switch (k) {
        case RGB8:
        case SRGB8:
            colour_block(r, g, b, out);
            for (uint32_t ch = 0; ch < 3; ++ch) {
                const uint32_t c = 17 * (ch == 0 ? r : ch == 1 ? g : b) + 2;
                want[ch] = k == SRGB8 ? unorm(srgb(c)) : (uint8_t)c;
            }
            break;
        case RGBA8:
            eac_block(40 * bx + 7 * by + 3 * z + 10, out);
            colour_block(r, g, b, out + 8);
            want[0] = (uint8_t)(17 * r + 2);
            want[1] = (uint8_t)(17 * g + 2);
            want[2] = (uint8_t)(17 * b + 2);
            want[3] = (uint8_t)(40 * bx + 7 * by + 3 * z + 10);
            break;
        case RGB8A1: {
            /* Differential with no differences, table 0, indices 0; without
             * the opaque bit, indices 2 (transparent). */
            const bool clear = z == 1 && (bx + by) % 2;
            const uint32_t r5 = z * 8 + 3, g5 = bx * 5 + 1, b5 = by * 6 + 2;
            const uint8_t bytes[8] = { (uint8_t)(r5 << 3), (uint8_t)(g5 << 3), (uint8_t)(b5 << 3),
                                       (uint8_t)(clear ? 0 : 2), (uint8_t)(clear ? 0xFF : 0), (uint8_t)(clear ? 0xFF : 0),
                                       0, 0 };
            memcpy(out, bytes, 8);
            if (clear) {
                want[3] = 0;
                break;
            }
            want[0] = (uint8_t)((r5 << 3 | r5 >> 2) + 2);
            want[1] = (uint8_t)((g5 << 3 | g5 >> 2) + 2);
            want[2] = (uint8_t)((b5 << 3 | b5 >> 2) + 2);
            break;
        }
        case R11:
        case RG11:
            eac_block(base, out);
            want[0] = unorm((8.0 * base + 4) / 2047.0);
            if (k == RG11) {
                eac_block(255 - base, out + 8);
                want[1] = unorm((8.0 * (255 - base) + 4) / 2047.0);
            }
            break;
        case SIGNED_R11:
        case SIGNED_RG11:
            eac_block((uint32_t)sbase, out);
            want[0] = unorm(0.5 + 4.0 * sbase / 1023.0);
            want[1] = want[2] = 128;
            if (k == SIGNED_RG11) {
                eac_block((uint32_t)-sbase, out + 8);
                want[1] = unorm(0.5 - 4.0 * sbase / 1023.0);
            }
            break;
        }
    };
    const GLuint vbo = window_fan();
    for (uint32_t layout : { (uint32_t)COBJ_LAYOUT_TILED, (uint32_t)COBJ_LAYOUT_LINEAR })
        for (const format_case &f : formats) {
            glesp_texture_layout_override = layout;
            std::vector<uint8_t> data((size_t)bx_count * by_count * layers * f.block_bytes);
            std::vector<std::array<uint8_t, 4>> texels((size_t)bx_count * by_count * layers);
            for (uint32_t z = 0; z < layers; ++z)
                for (uint32_t y = 0; y < by_count; ++y)
                    for (uint32_t x = 0; x < bx_count; ++x) {
                        const size_t n = ((size_t)z * by_count + y) * bx_count + x;
                        block(f.k, z, x, y, &data[n * f.block_bytes], texels[n].data());
                    }
            GLuint texture = 0;
            glGenTextures(1, &texture);
            glBindTexture(GL_TEXTURE_2D_ARRAY, texture);
            glCompressedTexImage3D(GL_TEXTURE_2D_ARRAY, 0, f.format, width, height, layers, 0, (GLsizei)data.size(),
                                   data.data());
            ASSERT_EQ(take_error(), no_error);
            glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
            glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
            const bool is_signed = f.k == SIGNED_R11 || f.k == SIGNED_RG11;
            for (uint32_t z = 0; z < layers; ++z) {
                SCOPED_TRACE(testing::Message() << "format 0x" << std::hex << f.format << std::dec << " layout "
                                                << layout << " layer " << z);
                const std::string fragment =
                    std::string("#version 300 es\nprecision highp float;\nuniform highp sampler2DArray u_texture;\n"
                                "in vec2 v_coord;\nout vec4 o_color;\nvoid main()\n{\n"
                                "    vec4 t = textureLod(u_texture, vec3(v_coord, ") +
                    std::to_string(z) + ".0), 0.0);\n    o_color = " +
                    (is_signed ? "vec4(t.rgb * 0.5 + 0.5, t.a)" : "t") + ";\n}\n";
                const GLuint program = linked_from_sources(vertex_source, fragment.c_str());
                ASSERT_NE(program, 0u);
                glUseProgram(program);
                glClear(GL_COLOR_BUFFER_BIT);
                glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
                std::vector<uint8_t> pixels;
                ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));
                for (uint32_t y = 0; y < H; ++y)
                    for (uint32_t x = 0; x < W; ++x) {
                        const uint32_t tx = (uint32_t)((x + 0.5) / W * width), ty = (uint32_t)((y + 0.5) / H * height);
                        const uint8_t *want = texels[((size_t)z * by_count + ty / 4) * bx_count + tx / 4].data();
                        for (uint32_t ch = 0; ch < 4; ++ch) {
                            const int got = pixels[((size_t)y * W + x) * 4 + ch];
                            if (f.exact)
                                EXPECT_EQ(got, want[ch]) << "pixel " << x << "," << y << " channel " << ch;
                            else
                                EXPECT_NEAR(got, want[ch], 1) << "pixel " << x << "," << y << " channel " << ch;
                        }
                    }
                glDeleteProgram(program);
            }
            glDeleteTextures(1, &texture);
        }
    glesp_texture_layout_override = 0;
    glDeleteBuffers(1, &vbo);
}

/* ---- Levels of detail ---- */

/* A 32 x 32 texture whose six levels each hold one colour, drawn over
 * square windows of several sizes (texture coordinates 0 to 1 across the
 * window, so lambda is log2(32 / size) from the quad's derivatives): each
 * pixel against a CPU model of the level selection of the sampler's
 * filters, bias, level-of-detail clamps and level range. */
TEST_F(draw_test, sampled_levels_follow_the_derivatives_filters_and_clamps)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t SIZE = 32, LEVELS = 6;
    auto colour = [](uint32_t level, uint32_t ch) -> float {
        const uint8_t c[4] = { (uint8_t)(level * 50), (uint8_t)(250 - level * 40), (uint8_t)(level * 97 % 256), 255 };
        return c[ch];
    };
    const char *const vertex_source = window_coord_vertex_source;
    /* The lookups: implicit, with a bias, at an explicit level. */
    const char *const lookups[] = { "texture(u_texture, v_coord)", "texture(u_texture, v_coord, u_value)",
                                    "textureLod(u_texture, v_coord, u_value)" };
    struct row {
        const char *name;
        uint32_t window;
        GLenum min_filter;
        uint32_t lookup;  /* index into lookups */
        float value;      /* bias or level */
        float min_lod, max_lod;
        GLint base, max;  /* GL_TEXTURE_BASE_LEVEL, GL_TEXTURE_MAX_LEVEL */
    };
    const float lo = -1000.0f, hi = 1000.0f;
    const row rows[] = {
        { "level 0 at its size", 32, GL_NEAREST_MIPMAP_NEAREST, 0, 0, lo, hi, 0, 1000 },
        { "level 1 at half", 16, GL_NEAREST_MIPMAP_NEAREST, 0, 0, lo, hi, 0, 1000 },
        { "level 3 at an eighth", 4, GL_NEAREST_MIPMAP_NEAREST, 0, 0, lo, hi, 0, 1000 },
        { "nearest level of lambda 0.42", 24, GL_NEAREST_MIPMAP_NEAREST, 0, 0, lo, hi, 0, 1000 },
        { "nearest level of lambda 0.68", 20, GL_LINEAR_MIPMAP_NEAREST, 0, 0, lo, hi, 0, 1000 },
        { "blend of levels 0 and 1", 24, GL_LINEAR_MIPMAP_LINEAR, 0, 0, lo, hi, 0, 1000 },
        { "blend of levels 1 and 2", 12, GL_NEAREST_MIPMAP_LINEAR, 0, 0, lo, hi, 0, 1000 },
        { "beyond the last level", 1, GL_LINEAR_MIPMAP_LINEAR, 0, 0, lo, hi, 0, 1000 },
        { "no mipmaps: GL_NEAREST", 8, GL_NEAREST, 0, 0, lo, hi, 0, 1000 },
        { "no mipmaps: GL_LINEAR", 8, GL_LINEAR, 0, 0, lo, hi, 0, 1000 },
        { "magnification", 64, GL_NEAREST_MIPMAP_NEAREST, 0, 0, lo, hi, 0, 1000 },
        { "bias 1", 32, GL_NEAREST_MIPMAP_NEAREST, 1, 1.0f, lo, hi, 0, 1000 },
        { "bias 0.5 between levels", 16, GL_LINEAR_MIPMAP_LINEAR, 1, 0.5f, lo, hi, 0, 1000 },
        { "negative bias", 8, GL_NEAREST_MIPMAP_NEAREST, 1, -1.0f, lo, hi, 0, 1000 },
        { "minimum level of detail 2", 32, GL_NEAREST_MIPMAP_NEAREST, 0, 0, 2.0f, hi, 0, 1000 },
        { "maximum level of detail 1", 4, GL_NEAREST_MIPMAP_NEAREST, 0, 0, lo, 1.0f, 0, 1000 },
        { "fractional maximum level of detail", 4, GL_LINEAR_MIPMAP_LINEAR, 0, 0, lo, 1.25f, 0, 1000 },
        { "base level 1 magnified", 32, GL_NEAREST_MIPMAP_NEAREST, 0, 0, lo, hi, 1, 1000 },
        { "base level 1 minified", 8, GL_NEAREST_MIPMAP_NEAREST, 0, 0, lo, hi, 1, 1000 },
        { "maximum level 2", 2, GL_NEAREST_MIPMAP_NEAREST, 0, 0, lo, hi, 0, 2 },
        { "explicit level 2", 32, GL_NEAREST_MIPMAP_NEAREST, 2, 2.0f, lo, hi, 0, 1000 },
        { "explicit level 1.5", 32, GL_LINEAR_MIPMAP_LINEAR, 2, 1.5f, lo, hi, 0, 1000 },
    };
    /* The model: lambda relative to the base level, magnification at 0 and
     * below, the clamps, then the mipmap mode within the base to the last
     * level the texture has. */
    auto expected = [&](const row &r, float out[4]) {
        const uint32_t base = (uint32_t)r.base, top = std::min<uint32_t>((uint32_t)r.max, LEVELS - 1);
        float lambda = r.lookup == 2 ? r.value : log2f(float(SIZE >> base) / float(r.window));
        if (r.lookup == 1)
            lambda += r.value;
        const float l = std::min(std::max(lambda, r.min_lod), r.max_lod);
        const bool mip = r.min_filter != GL_NEAREST && r.min_filter != GL_LINEAR;
        const bool linear_mip = r.min_filter == GL_NEAREST_MIPMAP_LINEAR || r.min_filter == GL_LINEAR_MIPMAP_LINEAR;
        uint32_t a = base, b = base;
        float w = 0.0f;
        if (l > 0.0f && mip && !linear_mip) {
            const float d = l <= 0.5f ? 0.0f : ceilf(l + 0.5f) - 1.0f;
            a = b = std::min(base + (uint32_t)d, top);
        } else if (l > 0.0f && linear_mip) {
            if (base + l >= top) {
                a = b = top;
            } else {
                a = base + (uint32_t)floorf(l);
                b = a + 1;
                w = l - floorf(l);
            }
        }
        for (uint32_t ch = 0; ch < 4; ++ch)
            out[ch] = (1.0f - w) * colour(a, ch) + w * colour(b, ch);
    };
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    for (uint32_t level = 0; level < LEVELS; ++level) {
        const uint32_t n = SIZE >> level;
        std::vector<uint8_t> texels((size_t)n * n * 4);
        for (size_t i = 0; i < texels.size(); ++i)
            texels[i] = (uint8_t)colour(level, i % 4);
        glTexImage2D(GL_TEXTURE_2D, (GLint)level, GL_RGBA, (GLsizei)n, (GLsizei)n, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     texels.data());
    }
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    GLuint programs[3];
    for (uint32_t i = 0; i < 3; ++i) {
        const std::string fragment = std::string("#version 300 es\nprecision highp float;\n"
                                                 "uniform sampler2D u_texture;\nuniform float u_value;\n"
                                                 "in vec2 v_coord;\nout vec4 o_color;\nvoid main()\n{\n"
                                                 "    o_color = ") +
                                     lookups[i] + ";\n}\n";
        programs[i] = linked_from_sources(vertex_source, fragment.c_str());
        ASSERT_NE(programs[i], 0u);
    }
    const GLuint vbo = put_window_triangle();
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        bind_window(r.window, r.window);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, (GLint)r.min_filter);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MIN_LOD, r.min_lod);
        glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAX_LOD, r.max_lod);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, r.base);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, r.max);
        const GLuint program = programs[r.lookup];
        glUseProgram(program);
        glUniform1i(glGetUniformLocation(program, "u_texture"), 0);
        if (r.lookup)
            glUniform1f(glGetUniformLocation(program, "u_value"), r.value);
        glDrawArrays(GL_TRIANGLES, 0, 3);
        std::vector<uint8_t> pixels;
        ASSERT_NO_FATAL_FAILURE(read_window(r.window, r.window, &pixels));
        float want[4];
        expected(r, want);
        uint32_t wrong = 0;
        for (size_t i = 0; i < pixels.size(); ++i)
            if (fabsf(float(pixels[i]) - want[i % 4]) > 1.5f && wrong++ < 4)
                ADD_FAILURE() << "pixel " << i / 4 % r.window << ", " << i / 4 / r.window << " channel " << i % 4
                              << ": " << int(pixels[i]) << ", want " << want[i % 4];
        EXPECT_EQ(wrong, 0u);
    }
    for (GLuint program : programs)
        glDeleteProgram(program);
    glDeleteBuffers(1, &vbo);
    glDeleteTextures(1, &texture);
}

/* A 2 x 2 texture magnified over an 8 x 8 window with each magnification
 * filter and wrap mode, every pixel against a CPU sampler. */
TEST_F(draw_test, magnified_textures_follow_their_filter_and_wrap_modes)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 8;
    static const uint8_t texels[2][2][4] = { { { 255, 0, 0, 255 }, { 0, 255, 0, 255 } },
                                             { { 0, 0, 255, 128 }, { 255, 255, 255, 0 } } };
    const char *const vertex_source = window_coord_vertex_source;
    const char *const fragment_source = R"(#version 300 es
precision highp float;
uniform sampler2D u_texture;
in vec2 v_coord;
out vec4 o_color;
void main()
{
    o_color = texture(u_texture, v_coord);
}
)";
    const GLuint program = linked_from_sources(vertex_source, fragment_source);
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels);
    const GLuint vbo = put_window_triangle();
    const struct {
        GLenum mag, min, wrap;
    } rows[] = {
        { GL_NEAREST, GL_LINEAR, GL_CLAMP_TO_EDGE },
        { GL_NEAREST, GL_NEAREST, GL_REPEAT },
        { GL_LINEAR, GL_NEAREST, GL_CLAMP_TO_EDGE },
        { GL_LINEAR, GL_LINEAR, GL_REPEAT },
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << "mag 0x" << r.mag << " min 0x" << r.min << " wrap 0x"
                                        << r.wrap);
        bind_window(W, W);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, (GLint)r.mag);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, (GLint)r.min);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, (GLint)r.wrap);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, (GLint)r.wrap);
        glDrawArrays(GL_TRIANGLES, 0, 3);
        std::vector<uint8_t> pixels;
        ASSERT_NO_FATAL_FAILURE(read_window(W, W, &pixels));
        /* The texel index along one axis, wrapped. */
        auto wrap = [&](int32_t i) { return r.wrap == GL_REPEAT ? (i + 2) % 2 : std::min(std::max(i, 0), 1); };
        uint32_t wrong = 0;
        for (uint32_t y = 0; y < W; ++y)
            for (uint32_t x = 0; x < W; ++x)
                for (uint32_t ch = 0; ch < 4; ++ch) {
                    const float u = (x + 0.5f) / W * 2.0f, v = (y + 0.5f) / W * 2.0f;
                    float want;
                    if (r.mag == GL_NEAREST) {
                        want = texels[wrap((int32_t)floorf(v))][wrap((int32_t)floorf(u))][ch];
                    } else {
                        const float fu = u - 0.5f - floorf(u - 0.5f), fv = v - 0.5f - floorf(v - 0.5f);
                        const int32_t iu = (int32_t)floorf(u - 0.5f), iv = (int32_t)floorf(v - 0.5f);
                        want = (1 - fu) * (1 - fv) * texels[wrap(iv)][wrap(iu)][ch] +
                               fu * (1 - fv) * texels[wrap(iv)][wrap(iu + 1)][ch] +
                               (1 - fu) * fv * texels[wrap(iv + 1)][wrap(iu)][ch] +
                               fu * fv * texels[wrap(iv + 1)][wrap(iu + 1)][ch];
                    }
                    const uint8_t got = pixels[(y * W + x) * 4 + ch];
                    if (fabsf(float(got) - want) > 1.5f && wrong++ < 4)
                        ADD_FAILURE() << "pixel " << x << ", " << y << " channel " << ch << ": " << int(got)
                                      << ", want " << want;
                }
        EXPECT_EQ(wrong, 0u);
    }
    glDeleteBuffers(1, &vbo);
    glDeleteTextures(1, &texture);
    glDeleteProgram(program);
}

/* Two texture reads of one coordinate, which the compiler serves with
 * one dual read, draw the same pixels as the same reads of a second,
 * equal coordinate, which stay two reads: at each precision pairing (four
 * halves, four floats, one of each), minified through mipmaps (the
 * quad's level) and magnified with linear filtering. */
TEST_F(draw_test, a_dual_texture_read_draws_what_two_reads_draw)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    const char *const vertex_source = R"(#version 300 es
layout(location = 0) in vec4 a_position;
out vec2 v_coord;
out vec2 v_other;
void main()
{
    v_coord = a_position.xy * 0.5 + 0.5;
    v_other = a_position.xy * 0.5 + 0.5;
    gl_Position = a_position;
}
)";
    GLuint textures[2] = {};
    put_level_textures(textures);
    const GLuint vbo = put_window_triangle();
    const struct {
        const char *a, *b;
    } precisions[] = { { "highp", "highp" }, { "mediump", "mediump" }, { "mediump", "highp" } };
    for (const auto &pr : precisions)
        for (const uint32_t w : { 4u, 32u }) { /* minified to level 2, magnified */
            SCOPED_TRACE(testing::Message() << pr.a << " and " << pr.b << ", " << w << " x " << w);
            std::vector<uint8_t> drawn[2];
            for (uint32_t separate = 0; separate < 2; ++separate) {
                const std::string fragment_source = std::string("#version 300 es\nprecision highp float;\nuniform ") +
                                                    pr.a + " sampler2D u_a;\nuniform " + pr.b +
                                                    " sampler2D u_b;\nin vec2 v_coord;\nin vec2 v_other;\n"
                                                    "out vec4 o_color;\nvoid main()\n{\n"
                                                    "    o_color = texture(u_a, v_coord) * 0.75 + texture(u_b, " +
                                                    (separate ? "v_other" : "v_coord") + ") * 0.25;\n}\n";
                ASSERT_NO_FATAL_FAILURE(draw_two_images(vertex_source, fragment_source, w, &drawn[separate]));
            }
            EXPECT_EQ(drawn[0], drawn[1]);
            /* Both textures reach the pixels at the level the quad gives: blue
             * is 80 level + 0.25 * 40. */
            const uint8_t blue = drawn[0][2];
            EXPECT_NEAR(blue, w == 4 ? 170 : 10, 1);
            EXPECT_GT(distinct_colours(drawn[0]), size_t(w == 4 ? 8 : 64));
        }
    glDeleteBuffers(1, &vbo);
    glDeleteTextures(2, textures);
}

/* Reads at varyings as they stand, which the compiler serves with
 * varying-texture reads (the varying unit interpolates and the texture
 * unit samples in one message), draw the same pixels as the same reads at
 * the varyings plus a zero uniform (a load, an add and a 2D sample each):
 * halves and floats, at the level the quad gives (minified through mipmaps
 * to level 2, magnified at level 0) and at the base level, also under a
 * branch. Two images and two varyings, weighted apart, so that a read
 * naming the other image or varying shows. */
TEST_F(draw_test, a_varying_texture_read_draws_what_a_load_and_a_read_draw)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    const char *const vertex_source = R"(#version 300 es
layout(location = 0) in vec4 a_position;
out vec2 v_coord;
out vec2 v_other;
void main()
{
    v_coord = a_position.xy * 0.5 + 0.5;
    v_other = a_position.yx * 0.25 + 0.5;
    gl_Position = a_position;
}
)";
    GLuint textures[2] = {};
    put_level_textures(textures);
    const GLuint vbo = put_window_triangle();
    for (const char *precision : { "highp", "mediump" })
        for (const bool base_level : { false, true })
            for (const bool branch : { false, true })
                for (const uint32_t w : { 4u, 32u }) { /* minified to level 2, magnified */
                    SCOPED_TRACE(testing::Message() << precision << (base_level ? ", base level, " : ", ")
                                                    << (branch ? "under a branch, " : "") << w << " x " << w);
                    std::vector<uint8_t> drawn[2];
                    for (uint32_t separate = 0; separate < 2; ++separate) {
                        const std::string zero = separate ? " + u_zero" : "";
                        /* Under a (uniform) branch the reads do not reach the
                         * shader's end: they are split again, each a load and
                         * a 2D sample. */
                        const std::string fragment_source =
                            std::string("#version 300 es\nprecision highp float;\nuniform ") + precision +
                            " sampler2D u_a;\nuniform " + precision +
                            " sampler2D u_b;\nuniform vec2 u_zero;\nin vec2 v_coord;\nin vec2 v_other;\n"
                            "out vec4 o_color;\nvoid main()\n{\n" +
                            (branch ? "    o_color = vec4(0.0);\n    if (u_zero.y == 0.0)\n" : "") + "    o_color = " +
                            (base_level ? "textureLod(u_b, v_coord" + zero + ", 0.0)"
                                        : "texture(u_b, v_coord" + zero + ")") +
                            " + texture(u_a, v_other" + zero + ") * u_zero.x;\n}\n";
                        ASSERT_NO_FATAL_FAILURE(draw_two_images(vertex_source, fragment_source, w, &drawn[separate]));
                    }
                    EXPECT_EQ(drawn[0], drawn[1]);
                    /* The second texture's blue is 80 level + 40. */
                    EXPECT_EQ(drawn[0][2], !base_level && w == 4 ? 200 : 40);
                    EXPECT_GT(distinct_colours(drawn[0]), size_t(w == 4 ? 8 : 64));
                }
    glDeleteBuffers(1, &vbo);
    glDeleteTextures(2, textures);
}

/* The same in a vertex shader, whose reads at the base level pair too:
 * the colours the dual read gives each vertex are those two reads give
 * (the second read's coordinate made a different value by adding a zero
 * uniform). */
TEST_F(draw_test, a_dual_texture_read_in_a_vertex_shader_colours_what_two_reads_colour)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 16;
    const char *const fragment_source = R"(#version 300 es
precision highp float;
in vec4 v_color;
out vec4 o_color;
void main()
{
    o_color = v_color;
}
)";
    GLuint textures[2] = {};
    put_level_textures(textures);
    const GLuint vbo = put_window_triangle();
    std::vector<uint8_t> drawn[2];
    for (uint32_t separate = 0; separate < 2; ++separate) {
        const std::string vertex_source =
            std::string("#version 300 es\nlayout(location = 0) in vec4 a_position;\nuniform highp sampler2D u_a;\n"
                        "uniform highp sampler2D u_b;\nuniform vec2 u_zero;\nout vec4 v_color;\nvoid main()\n{\n"
                        "    vec2 c = a_position.xy * 0.2 + 0.3;\n"
                        "    v_color = textureLod(u_a, c, 0.0) * 0.75 + textureLod(u_b, ") +
            (separate ? "c + u_zero" : "c") + ", 0.0) * 0.25;\n    gl_Position = a_position;\n}\n";
        const GLuint program = linked_from_sources(vertex_source.c_str(), fragment_source);
        ASSERT_NE(program, 0u);
        glUseProgram(program);
        glUniform1i(glGetUniformLocation(program, "u_a"), 0);
        glUniform1i(glGetUniformLocation(program, "u_b"), 1);
        glUniform2f(glGetUniformLocation(program, "u_zero"), 0.0f, 0.0f);
        bind_window(W, W);
        glDrawArrays(GL_TRIANGLES, 0, 3);
        ASSERT_NO_FATAL_FAILURE(read_window(W, W, &drawn[separate]));
        glDeleteProgram(program);
    }
    EXPECT_EQ(drawn[0], drawn[1]);
    /* Level 0 of both: blue 0.25 * 40. */
    EXPECT_NEAR(drawn[0][2], 10, 1);
    EXPECT_NE(drawn[0][0], drawn[0][(W * W - 1) * 4]) << "the colour varies over the window";
    glDeleteBuffers(1, &vbo);
    glDeleteTextures(2, textures);
}

/* The whole frame through the driver: a GLSL ES 3.00 program draws
 * textured, depth-tested triangles with different w into an FBO (RGBA8
 * texture, 24-bit depth), read back with glReadPixels and compared with the
 * CPU rasteriser of reference_raster.h (top-left rule, perspective-correct
 * coordinates, depth LESS, nearest or linear, repeat or clamp): exact but
 * for 1 LSB. The front triangle is drawn first, so the quad behind must
 * lose the depth test. A second frame without a clear draws a triangle in
 * front of both over the first frame's colour, which the preload brings
 * back. (Depth is not yet loaded by later frames: a frame's depth stays
 * its own until drawn depth loads keep their shader.) No job of either
 * frame is unmodelled. */
TEST_F(draw_test, a_textured_depth_tested_frame_matches_a_cpu_rasteriser)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 48, H = 32, T = 4;
    bind_window(8, 8);
    const GLuint program = linked_from_sources(R"(#version 300 es
layout(location = 0) in vec4 a_position;
layout(location = 1) in vec2 a_coord;
out vec2 v_coord;
void main()
{
    v_coord = a_coord;
    gl_Position = a_position;
}
)",
                                               R"(#version 300 es
precision highp float;
uniform sampler2D u_texture;
in vec2 v_coord;
out vec4 o_color;
void main()
{
    o_color = texture(u_texture, v_coord);
}
)");
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    uint8_t texels[T * T * 4];
    for (uint32_t i = 0; i < T * T; ++i) {
        texels[4 * i] = uint8_t(17 * i);
        texels[4 * i + 1] = uint8_t(255 - 13 * i);
        texels[4 * i + 2] = uint8_t(i & 1 ? 240 : 20);
        texels[4 * i + 3] = uint8_t(128 + 7 * i);
    }
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, T, T, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels);

    /* A vertex at window (x, y), depth d, with clip w `w` and texture
     * coordinate (s, t); w powers of two keep the division exact. */
    auto at = [&](float x, float y, float d, float w, float s, float t) {
        return ref_vertex{ { (x / W * 2 - 1) * w, (y / H * 2 - 1) * w, (d * 2 - 1) * w, w }, { s, t } };
    };
    /* The front triangle, then the quad behind it (its edges through
     * pixel centres), then the second frame's triangle. */
    const ref_vertex front[3] = { at(10.3f, 5.7f, 0.25f, 1, -0.2f, -0.1f), at(41.6f, 12.2f, 0.25f, 2, 1.7f, 0.4f),
                                  at(19.1f, 30.4f, 0.25f, 0.5f, 0.3f, 1.9f) };
    const ref_vertex quad[6] = { at(4.5f, 3.5f, 0.75f, 1, -0.25f, -0.25f),  at(43.5f, 3.5f, 0.75f, 2, 1.25f, -0.25f),
                                 at(43.5f, 28.5f, 0.75f, 4, 1.25f, 1.25f), at(4.5f, 3.5f, 0.75f, 1, -0.25f, -0.25f),
                                 at(43.5f, 28.5f, 0.75f, 4, 1.25f, 1.25f), at(4.5f, 28.5f, 0.75f, 0.5f, -0.25f, 1.25f) };
    const ref_vertex later[3] = { at(0.2f, 0.4f, 0.125f, 1, 0, 0), at(30.7f, 1.1f, 0.125f, 0.5f, 1, 0),
                                  at(2.3f, 20.8f, 0.125f, 2, 0, 1) };
    std::vector<ref_vertex> vertices(front, front + 3);
    vertices.insert(vertices.end(), quad, quad + 6);
    vertices.insert(vertices.end(), later, later + 3);
    GLuint vbo = 0;
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(vertices.size() * sizeof(ref_vertex)), vertices.data(), GL_STATIC_DRAW);
    glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, sizeof(ref_vertex), nullptr);
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, sizeof(ref_vertex),
                          reinterpret_cast<const void *>(offsetof(ref_vertex, coord)));
    glEnableVertexAttribArray(0);
    glEnableVertexAttribArray(1);

    GLuint fbo = 0, colour = 0, depth = 0;
    glGenFramebuffers(1, &fbo);
    glGenTextures(1, &colour);
    glGenRenderbuffers(1, &depth);
    glBindTexture(GL_TEXTURE_2D, colour);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, W, H, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindRenderbuffer(GL_RENDERBUFFER, depth);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, W, H);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colour, 0);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depth);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
    glViewport(0, 0, W, H);
    glBindTexture(GL_TEXTURE_2D, texture);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);

    const struct {
        GLenum filter, wrap;
    } rows[] = { { GL_NEAREST, GL_REPEAT }, { GL_LINEAR, GL_CLAMP_TO_EDGE }, { GL_LINEAR, GL_REPEAT },
                 { GL_NEAREST, GL_CLAMP_TO_EDGE } };
    const int rgba_places[4] = { 0, 1, 2, 3 };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << "filter 0x" << r.filter << " wrap 0x" << r.wrap);
        uint64_t reasons_before[ZUNO_SIM_REASON_COUNT] = {}, reasons[ZUNO_SIM_REASON_COUNT] = {};
        zuno_sim_get_unmodelled_reasons(cctx->base.fd, reasons_before, ZUNO_SIM_REASON_COUNT);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, (GLint)r.filter);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, (GLint)r.filter);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, (GLint)r.wrap);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, (GLint)r.wrap);
        const ref_texture t = { T, T, texels, r.filter == GL_LINEAR, r.wrap == GL_REPEAT, nullptr };
        std::vector<uint8_t> want(W * H * 4), any(W * H, 0);
        std::vector<float> depths(W * H, 1.0f);
        for (uint32_t p = 0; p < W * H; ++p)
            memcpy(&want[4 * p], "\x1a\x33\x4d\x66", 4); /* the clear colour below */
        ref_target target = { W, H, want.data(), depths.data(), any.data(), 0 };

        glClearColor(0.1f, 0.2f, 0.3f, 0.4f);
        glClearDepthf(1.0f);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        glDrawArrays(GL_TRIANGLES, 0, 9);
        ASSERT_EQ(take_error(), no_error);
        for (uint32_t k = 0; k < 9; k += 3)
            ref_draw_triangle(&target, &vertices[k], &t);
        std::vector<uint8_t> got(W * H * 4, 0xEE);
        glReadPixels(0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, got.data());
        ASSERT_EQ(take_error(), no_error);
        EXPECT_EQ(ref_count_wrong(&target, got.data(), W * 4, rgba_places, 1), 0u) << "first frame";

        /* The second frame: no clear, one triangle over the clear colour and
         * both earlier triangles. */
        glDrawArrays(GL_TRIANGLES, 9, 3);
        ASSERT_EQ(take_error(), no_error);
        ref_draw_triangle(&target, later, &t);
        glReadPixels(0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, got.data());
        ASSERT_EQ(take_error(), no_error);
        EXPECT_EQ(ref_count_wrong(&target, got.data(), W * 4, rgba_places, 1), 0u) << "second frame";

        char why[256] = {};
        zuno_sim_last_clause_message(why, sizeof(why));
        zuno_sim_get_unmodelled_reasons(cctx->base.fd, reasons, ZUNO_SIM_REASON_COUNT);
        for (uint32_t i = 0; i < ZUNO_SIM_REASON_COUNT; ++i)
            EXPECT_EQ(reasons[i], reasons_before[i]) << "reason " << i << ": " << why;
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo);
    glDeleteRenderbuffers(1, &depth);
    glDeleteTextures(1, &colour);
    glDeleteTextures(1, &texture);
    glDeleteBuffers(1, &vbo);
    glDeleteProgram(program);
}

/* Occlusion queries on the simulated GPU with chain checking: the units'
 * counters hold exactly the samples that passed while the query was
 * active (a window-covering pair of triangles covers each pixel once), a
 * query whose fragments were all discarded or that saw no draw answers
 * false, and draws outside the query add nothing to it. */
TEST_F(draw_test, occlusion_queries_count_the_samples_that_passed)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    zuno_sim_set_chain_check(1);
    constexpr uint32_t W = 64, H = 32;
    bind_window(W, H);
    const GLuint program = linked_from_sources(R"(#version 300 es
layout(location = 0) in vec4 a_position;
void main()
{
    gl_Position = a_position;
}
)",
                                               R"(#version 300 es
precision highp float;
uniform float u_keep;
out vec4 o_color;
void main()
{
    if (u_keep < 0.5)
        discard;
    o_color = vec4(1.0, 0.5, 0.25, 1.0);
}
)");
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    const GLint keep = glGetUniformLocation(program, "u_keep");
    ASSERT_GE(keep, 0);
    const GLuint vbo = bind_viewport_quad();

    GLuint queries[3] = {};
    glGenQueries(3, queries);
    struct step {
        float keep;   /* < 0: no draw while the query is active */
        GLuint want;  /* GL_TRUE or GL_FALSE */
        uint64_t samples;
    };
    const step steps[3] = { { 1.0f, GL_TRUE, W * H }, { 0.0f, GL_FALSE, 0 }, { -1.0f, GL_FALSE, 0 } };
    for (uint32_t i = 0; i < 3; ++i) {
        glBeginQuery(GL_ANY_SAMPLES_PASSED, queries[i]);
        if (steps[i].keep >= 0) {
            glUniform1f(keep, steps[i].keep);
            glDrawArrays(GL_TRIANGLES, 0, 6);
        }
        glEndQuery(GL_ANY_SAMPLES_PASSED);
        glUniform1f(keep, 1.0f);
        glDrawArrays(GL_TRIANGLES, 0, 6); /* outside every query */
    }
    ASSERT_EQ(take_error(), no_error);
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(testing::Message() << "query " << i);
        GLuint value = 7;
        glGetQueryObjectuiv(queries[i], GL_QUERY_RESULT, &value);
        EXPECT_EQ(value, steps[i].want);
        gles_shared_object *object = nullptr;
        gles_object_namespace_lookup(&ctx->query.names, queries[i], &object);
        const gles_query *q = reinterpret_cast<const gles_query *>(object);
        ASSERT_NE(q, nullptr);
        uint64_t counted = 0;
        for (uint32_t unit = 0; unit < q->heap->unit_count; ++unit) {
            uint32_t word = ~0u;
            ASSERT_EQ(zuno_sim_gpu_read(q->counter.gpu_va + 64ull * unit, &word, sizeof(word)), 0);
            counted += word;
        }
        EXPECT_EQ(counted, steps[i].samples);
    }
    ASSERT_EQ(take_error(), no_error);
    char why[256] = {};
    zuno_sim_last_clause_message(why, sizeof(why));
    EXPECT_EQ(zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_FRAGMENT).unmodelled, 0u) << why;
    EXPECT_GT(zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_FRAGMENT).modelled, 0u);
    zuno_sim_set_chain_check(0);
    glDeleteQueries(3, queries);
    glDeleteBuffers(1, &vbo);
    glDeleteProgram(program);
}

/* Arrays of samplers: each element samples the unit glUniform1iv gives it,
 * read at a constant index and at the index of a loop (an ES 1.00
 * constant-index expression) that sums weighted samples of every element. */
TEST_F(draw_test, elements_of_a_sampler_array_sample_their_own_units)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 16, H = 16;
    bind_window(W, H);
    /* Units 0, 1 and 2 hold red, green and blue; s[k] reads unit (k + 1) % 3. */
    const uint8_t texels[3][4] = { { 255, 0, 0, 255 }, { 0, 255, 0, 255 }, { 0, 0, 255, 255 } };
    GLuint textures[3] = {};
    one_texel_units(texels, textures);
    ASSERT_EQ(take_error(), no_error);
    const GLint units[3] = { 1, 2, 0 };
    struct row {
        const char *what, *body;
        uint8_t expected[4];
    } rows[] = {
        { "a constant index", "gl_FragColor = texture2D(s[2], p);", { 255, 0, 0, 255 } },
        { "a loop's index",
          "vec4 c = vec4(0.0);\n    for (int i = 0; i < 3; i++)\n"
          "        c += texture2D(s[i], p) * (float(i + 1) / 8.0);\n    gl_FragColor = vec4(c.rgb, 1.0);",
          /* s[0] green x 1/8, s[1] blue x 2/8, s[2] red x 3/8 */
          { 96, 32, 64, 255 } },
    };
    const float corners[4][2] = { { -1, -1 }, { 1, -1 }, { 1, 1 }, { -1, 1 } };
    GLuint vbo = 0;
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, sizeof(corners), corners, GL_STATIC_DRAW);
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const std::string fragment =
            std::string("precision mediump float;\nuniform sampler2D s[3];\nvoid main()\n{\n") +
            "    /* A coordinate of the fragment: a sample of uniforms only would move to a pilot shader. */\n" +
            "    vec2 p = gl_FragCoord.xy / 16.0;\n    " + r.body + "\n}\n";
        const GLuint program = linked_from_sources("attribute vec4 vertex;\nvoid main() { gl_Position = vertex; }\n",
                                                   fragment.c_str());
        ASSERT_NE(program, 0u);
        glUseProgram(program);
        glUniform1iv(glGetUniformLocation(program, "s"), 3, units);
        const GLint at = glGetAttribLocation(program, "vertex");
        ASSERT_GE(at, 0);
        glVertexAttribPointer((GLuint)at, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
        glEnableVertexAttribArray((GLuint)at);
        glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
        ASSERT_EQ(take_error(), no_error);
        std::vector<uint8_t> pixels;
        ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));
        for (uint32_t p = 0; p < W * H; ++p)
            for (uint32_t k = 0; k < 4; ++k)
                ASSERT_NEAR(pixels[p * 4 + k], r.expected[k], 1) << "pixel " << p << " channel " << k;
        glDeleteProgram(program);
    }
    glDeleteBuffers(1, &vbo);
    glDeleteTextures(3, textures);
}

/* textureSize gives the size of the level of the texture bound to the
 * sampler's unit, in vertex and fragment shaders. */
TEST_F(draw_test, texture_sizes_are_those_of_the_bound_levels)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 16, H = 16;
    bind_window(W, H);
    GLuint textures[2] = {};
    glGenTextures(2, textures);
    glActiveTexture(GL_TEXTURE2);
    glBindTexture(GL_TEXTURE_2D, textures[1]);
    glTexStorage2D(GL_TEXTURE_2D, 2, GL_RGBA8, 16, 8);
    glBindTexture(GL_TEXTURE_2D, textures[0]);
    glTexStorage2D(GL_TEXTURE_2D, 3, GL_RGBA8, 40, 24);
    ASSERT_EQ(take_error(), no_error);
    const GLuint program = linked_from_sources(R"(#version 300 es
layout(location = 0) in vec4 a_position;
uniform highp sampler2D s;
flat out ivec2 v_size;
void main()
{
    v_size = textureSize(s, 1);
    gl_Position = a_position;
}
)", R"(#version 300 es
precision mediump float;
uniform highp sampler2D s;
flat in ivec2 v_size;
out vec4 o_color;
void main()
{
    ivec2 f = textureSize(s, 0) + ivec2(gl_FragCoord.xy) * 0;
    o_color = vec4(vec2(f) / 255.0, vec2(v_size) / 255.0);
}
)");
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    glUniform1i(glGetUniformLocation(program, "s"), 2);
    const GLuint vbo = window_fan();
    /* Then another texture on the unit: the next draw reads its sizes. */
    const uint8_t expected[2][4] = { { 40, 24, 20, 12 }, { 16, 8, 8, 4 } };
    for (uint32_t t = 0; t < 2; ++t) {
        glBindTexture(GL_TEXTURE_2D, textures[t]);
        glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
        ASSERT_EQ(take_error(), no_error);
        std::vector<uint8_t> pixels;
        ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));
        for (uint32_t p = 0; p < W * H; ++p)
            for (uint32_t k = 0; k < 4; ++k)
                ASSERT_EQ(pixels[p * 4 + k], expected[t][k]) << "texture " << t << " pixel " << p << " channel " << k;
    }
    glDeleteBuffers(1, &vbo);
    glDeleteProgram(program);
    glDeleteTextures(2, textures);
}

/* A fragment shader reads an image through its unit: every pixel takes
 * the texel at its own coordinates. */
TEST_F(draw_test, a_fragment_shader_reads_the_texel_of_its_pixel)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 8, H = 8;
    bind_window(W, H);
    std::vector<uint8_t> texels(W * H * 4);
    for (uint32_t p = 0; p < W * H; ++p) {
        texels[4 * p + 0] = (uint8_t)(16 * (p % W));
        texels[4 * p + 1] = (uint8_t)(16 * (p / W));
        texels[4 * p + 2] = 200;
        texels[4 * p + 3] = 255;
    }
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, W, H);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    glBindImageTexture(1, texture, 0, GL_FALSE, 0, GL_READ_ONLY, GL_RGBA8);
    ASSERT_EQ(take_error(), no_error);
    const GLuint program = linked_from_sources(position_only_vertex_source("310 es").c_str(), R"(#version 310 es
precision mediump float;
layout(rgba8, binding = 1) readonly uniform highp image2D img;
layout(location = 0) out vec4 colour;
void main()
{
    colour = imageLoad(img, ivec2(gl_FragCoord.xy));
}
)");
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    const float corners[4][2] = { { -1, -1 }, { 1, -1 }, { 1, 1 }, { -1, 1 } };
    GLuint vbo = 0;
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, sizeof(corners), corners, GL_STATIC_DRAW);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(0);
    glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
    ASSERT_EQ(take_error(), no_error);
    std::vector<uint8_t> pixels;
    ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));
    for (uint32_t p = 0; p < W * H; ++p)
        for (uint32_t k = 0; k < 4; ++k)
            EXPECT_EQ(pixels[p * 4 + k], texels[p * 4 + k]) << "pixel " << p << " channel " << k;
    glDeleteBuffers(1, &vbo);
    glDeleteTextures(1, &texture);
    glDeleteProgram(program);
}

/* A fragment shader's imageSize reads each unit's bound level, on unit 0
 * and above, and follows a rebind to an image of another size. */
TEST_F(draw_test, a_fragment_shader_reads_the_sizes_of_its_images)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 8, H = 8;
    bind_window(W, H);
    const GLuint program = linked_from_sources(position_only_vertex_source("310 es").c_str(), R"(#version 310 es
precision highp float;
layout(rgba8, binding = 0) readonly uniform highp image2D flat2d;
layout(r32ui, binding = 3) readonly uniform highp uimage2DArray layers;
layout(r32f, binding = 6) readonly uniform highp image3D volume;
uniform ivec3 want[3];
layout(location = 0) out vec4 colour;
void main()
{
    int failed = 0;
    if (imageSize(flat2d) != want[0].xy) failed |= 1;
    if (imageSize(layers) != want[1]) failed |= 2;
    if (imageSize(volume) != want[2]) failed |= 4;
    colour = vec4(float(failed) / 255.0, failed == 0 ? 1.0 : 0.0, 0.0, 1.0);
}
)");
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    struct size_case {
        GLsizei sizes[3][3];
        GLint level;
        GLint want[3][3];
    };
    const size_case cases[] = {
        { { { 8, 8, 1 }, { 5, 3, 4 }, { 4, 6, 2 } }, 0, { { 8, 8, 0 }, { 5, 3, 4 }, { 4, 6, 2 } } },
        { { { 30, 2, 1 }, { 7, 9, 2 }, { 12, 4, 6 } }, 1, { { 15, 1, 0 }, { 3, 4, 2 }, { 6, 2, 3 } } },
    };
    const GLenum targets[3] = { GL_TEXTURE_2D, GL_TEXTURE_2D_ARRAY, GL_TEXTURE_3D };
    const GLenum formats[3] = { GL_RGBA8, GL_R32UI, GL_R32F };
    const GLuint units[3] = { 0, 3, 6 };
    for (const size_case &c : cases) {
        SCOPED_TRACE(c.level);
        GLuint names[3];
        glGenTextures(3, names);
        for (uint32_t i = 0; i < 3; ++i) {
            glBindTexture(targets[i], names[i]);
            if (i == 0)
                glTexStorage2D(targets[i], 2, formats[i], c.sizes[i][0], c.sizes[i][1]);
            else
                glTexStorage3D(targets[i], 2, formats[i], c.sizes[i][0], c.sizes[i][1], c.sizes[i][2]);
            glBindImageTexture(units[i], names[i], c.level, i == 0 ? GL_FALSE : GL_TRUE, 0, GL_READ_ONLY, formats[i]);
        }
        glUniform3iv(glGetUniformLocation(program, "want"), 3, &c.want[0][0]);
        ASSERT_EQ(take_error(), no_error);
        ASSERT_NO_FATAL_FAILURE(draw_window_expecting_green(W, H));
        glDeleteTextures(3, names);
    }
    glDeleteProgram(program);
}

/* gl_VertexID and gl_InstanceID in pixels: the provoking (last) vertex of
 * each triangle of a fan over vertices 4 to 7 passes its id, reached
 * through the first vertex, the base vertex or the indices themselves,
 * and the instance drawn last passes its number. The vertex stage reads
 * its driver words, which each draw binds. */
TEST_F(draw_test, vertex_and_instance_ids_reach_the_fragments)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 8, H = 8;
    bind_window(W, H);
    const GLuint program = use_id_program("gl_VertexID | gl_InstanceID << 4", "1.0");
    ASSERT_NE(program, 0u);
    GLuint buffers[2] = {};
    put_id_corners(buffers);
    enum how { ARRAYS, BASE_VERTEX, INDICES, INSTANCED };
    struct id_case {
        const char *name;
        how draw;
        uint32_t instance;
    };
    const id_case cases[] = {
        { "first vertex 4", ARRAYS, 0 },
        { "base vertex 4", BASE_VERTEX, 0 },
        { "indices 4 to 7", INDICES, 0 },
        { "third instance", INSTANCED, 2 },
    };
    for (const id_case &c : cases) {
        SCOPED_TRACE(c.name);
        glClear(GL_COLOR_BUFFER_BIT);
        switch (c.draw) {
        case ARRAYS: glDrawArrays(GL_TRIANGLE_FAN, 4, 4); break;
        case BASE_VERTEX: glDrawElementsBaseVertex(GL_TRIANGLE_FAN, 4, GL_UNSIGNED_SHORT, nullptr, 4); break;
        case INDICES: glDrawElements(GL_TRIANGLE_FAN, 4, GL_UNSIGNED_SHORT, (const void *)(4 * sizeof(uint16_t))); break;
        case INSTANCED: glDrawArraysInstanced(GL_TRIANGLE_FAN, 4, 4, 3); break;
        }
        ASSERT_EQ(take_error(), no_error);
        std::vector<uint8_t> pixels;
        ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));
        char why[256] = {};
        zuno_sim_last_clause_message(why, sizeof(why));
        EXPECT_EQ(zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_VERTEX).unmodelled, 0u) << why;
        bool seen[2] = {};
        for (uint32_t p = 0; p < W * H; ++p) {
            const uint32_t id = pixels[p * 4] & 15u, instance = pixels[p * 4] >> 4;
            ASSERT_TRUE(id == 6 || id == 7) << "pixel " << p << " reads vertex " << id << " " << why;
            ASSERT_EQ(instance, c.instance) << "pixel " << p;
            seen[id - 6] = true;
        }
        EXPECT_TRUE(seen[0] && seen[1]) << "both triangles provoke their own vertex";
    }
    glDeleteBuffers(2, buffers);
    glDeleteProgram(program);
}

/* A program whose vertex stage reads its driver words (gl_VertexID adds
 * the vertex-id offset from them): draws of equal words share one block,
 * so an equal draw after them is a copy, and each draw whose words differ
 * binds its own. The simulated GPU counts its indices from the base
 * vertex and its shaders add an offset the driver leaves 0; the words are
 * written here as for a GPU that counts from 0 (the offset is the base
 * vertex), so each draw's words show in its pixels: the shader sees
 * index + 2 x base vertex. Every draw adds that id over 4 plus twice its
 * instance to the window's red, so a draw that read another draw's words,
 * or a copy that drew the draw before it, changes the sum. */
TEST_F(draw_test, draws_whose_driver_words_change_read_their_own)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 8, H = 8;
    bind_window(W, H);
    const GLuint program = use_id_program("gl_VertexID / 4 + 2 * gl_InstanceID", "8.0");
    ASSERT_NE(program, 0u);
    /* A dispatch whose own words (its group counts) go where the draws'
     * went. */
    const char *writer_source = R"(#version 310 es
layout(local_size_x = 1) in;
layout(std430, binding = 0) buffer Out { uint groups; };
void main() { groups = gl_NumWorkGroups.x; }
)";
    const GLuint writer = glCreateShaderProgramv(GL_COMPUTE_SHADER, 1, &writer_source);
    ASSERT_NE(writer, 0u);
    glUseProgram(program);
    ASSERT_GE(ctx->program.current_result->builtins.non_rmu_block, 0) << "the vertex stage reads driver words";
    constexpr uint32_t COUNTS_FROM_ZERO = 0x100000u; /* kq7.r0p0 */
    ASSERT_TRUE(cmpbe_hw_has_feature(COUNTS_FROM_ZERO, 52));
    ASSERT_FALSE(cmpbe_hw_has_feature(ctx->hw_rev, 52)) << "the simulated GPU counts from the base";
    ctx->hw_rev = COUNTS_FROM_ZERO;
    GLuint buffers[3] = {};
    put_id_corners(buffers);
    glGenBuffers(1, &buffers[2]);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffers[2]);
    glBufferData(GL_SHADER_STORAGE_BUFFER, 4, nullptr, GL_DYNAMIC_DRAW);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, buffers[2]);
    glEnable(GL_BLEND);
    glBlendFunc(GL_ONE, GL_ONE);
    glClearColor(0, 0, 0, 0);

    /* e4: the indices from base vertex 4 (ids 8 to 11, adding 2); e8
     * from 8 (16 to 19, adding 4); a4: the arrays from vertex 4 (base
     * vertex 0: adding 1); i4: e4 of two instances (adding 2 + 4); d: a
     * dispatch; r: the window read (the frame ends). */
    static const struct {
        const char *name;
        const char *draws;
        uint32_t copies;
        uint32_t sum;
    } cases[] = {
        { "equal base vertices: the second a copy", "e4 e4", 1, 4 },
        { "the base vertex changes between equal draws", "e4 e4 e8 e8 e4", 2, 14 },
        { "arrays and indices of other words", "a4 a4 e4 a4 e8", 1, 9 },
        { "instanced, then another base vertex", "i4 i4 e8", 1, 16 },
        { "a dispatch between", "e4 d e4 e4", 1, 6 },
        { "a new frame between", "e4 r e4 e4", 1, 6 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        glClear(GL_COLOR_BUFFER_BIT);
        const uint64_t copied = ctx->draw_state.copied_draws;
        std::vector<uint8_t> pixels;
        std::istringstream steps(c.draws);
        for (std::string d; steps >> d;) {
            switch (d[0]) {
            case 'e':
                glDrawElementsBaseVertex(GL_TRIANGLE_FAN, 4, GL_UNSIGNED_SHORT, nullptr, d == "e4" ? 4 : 8);
                break;
            case 'a': glDrawArrays(GL_TRIANGLE_FAN, 4, 4); break;
            case 'i': glDrawElementsInstancedBaseVertex(GL_TRIANGLE_FAN, 4, GL_UNSIGNED_SHORT, nullptr, 2, 4); break;
            case 'd':
                glUseProgram(writer);
                glDispatchCompute(3, 1, 1);
                glUseProgram(program);
                break;
            case 'r': ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels)); break;
            }
            ASSERT_EQ(take_error(), no_error) << d;
        }
        EXPECT_EQ(ctx->draw_state.copied_draws - copied, c.copies);
        ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));
        char why[256] = {};
        zuno_sim_last_clause_message(why, sizeof(why));
        uint32_t wrong = 0;
        for (uint32_t p = 0; p < W * H; ++p)
            wrong += pixels[4 * p] != 8 * c.sum;
        EXPECT_EQ(wrong, 0u) << "red " << (int)pixels[0] << " for a sum of " << c.sum << " " << why;
    }
    glDisable(GL_BLEND);
    glDeleteBuffers(3, buffers);
    glDeleteProgram(writer);
    glDeleteProgram(program);
}

/* Draws through a program pipeline: a vertex-only and a fragment-only
 * separable program, each with its own uniform (glProgramUniform for the
 * vertex one, glActiveShaderProgram + glUniform for the fragment one),
 * their varying joined between the two programs. The joined stages are
 * built once and again only after a stage change or a relink; a pipeline
 * that does not validate draws nothing. */
TEST_F(draw_test, a_program_pipeline_draws_its_stages_programs)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 16, H = 16;
    bind_window(W, H);
    const char *vertex = R"(#version 310 es
layout(location = 0) in vec4 vertex;
uniform vec4 u_colour;
out vec4 v_colour;
void main() {
    gl_Position = vertex;
    v_colour = u_colour;
}
)";
    const char *tint = R"(#version 310 es
precision mediump float;
in vec4 v_colour;
uniform vec4 u_tint;
layout(location = 0) out vec4 colour;
void main() {
    colour = v_colour * u_tint;
}
)";
    const char *swizzle = R"(#version 310 es
precision mediump float;
in vec4 v_colour;
layout(location = 0) out vec4 colour;
void main() {
    colour = v_colour.zyxw;
}
)";
    const GLuint vs = glCreateShaderProgramv(GL_VERTEX_SHADER, 1, &vertex);
    const GLuint tinted = glCreateShaderProgramv(GL_FRAGMENT_SHADER, 1, &tint);
    /* A separable fragment program linked from a shader object, so that
     * it can be relinked from a new source. */
    const GLuint shader = glCreateShader(GL_FRAGMENT_SHADER);
    glShaderSource(shader, 1, &swizzle, nullptr);
    glCompileShader(shader);
    const GLuint swizzled = glCreateProgram();
    glProgramParameteri(swizzled, GL_PROGRAM_SEPARABLE, GL_TRUE);
    glAttachShader(swizzled, shader);
    glLinkProgram(swizzled);
    GLint linked = 0;
    glGetProgramiv(swizzled, GL_LINK_STATUS, &linked);
    ASSERT_TRUE(vs && tinted && linked);
    GLuint name = 0;
    glGenProgramPipelines(1, &name);
    glUseProgramStages(name, GL_VERTEX_SHADER_BIT, vs);
    glUseProgramStages(name, GL_FRAGMENT_SHADER_BIT, tinted);
    glBindProgramPipeline(name);
    glProgramUniform4f(vs, glGetUniformLocation(vs, "u_colour"), 0.0f, 1.0f, 1.0f, 1.0f);
    glActiveShaderProgram(name, tinted);
    glUniform4f(glGetUniformLocation(tinted, "u_tint"), 1.0f, 1.0f, 0.0f, 1.0f);
    ASSERT_EQ(take_error(), no_error);
    gles_pipeline *pipeline = gles_pipeline_lookup(ctx, name);
    ASSERT_NE(pipeline, nullptr);
    const GLuint vbo = window_fan();

    auto expect_window = [&](const uint8_t (&rgba)[4], const char *what) {
        std::vector<uint8_t> pixels;
        ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));
        for (uint32_t p = 0; p < W * H; ++p)
            ASSERT_EQ(memcmp(&pixels[p * 4], rgba, 4), 0)
                << what << ", pixel " << p << ": " << (unsigned)pixels[p * 4] << " " << (unsigned)pixels[p * 4 + 1]
                << " " << (unsigned)pixels[p * 4 + 2] << " " << (unsigned)pixels[p * 4 + 3];
    };
    auto draw = [&] {
        glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
        return take_error();
    };
    const uint8_t green[4] = { 0, 255, 0, 255 }, yellow[4] = { 255, 255, 0, 255 }, blue[4] = { 0, 0, 255, 255 },
                  grey[4] = { 51, 51, 51, 255 };
    ASSERT_EQ(draw(), no_error);
    ASSERT_NO_FATAL_FAILURE(expect_window(green, "both stages' uniforms"));
    ASSERT_EQ(draw(), no_error);
    EXPECT_EQ(pipeline->pipeline_builds, 1u) << "an unchanged pipeline keeps its joined stages";

    glUseProgramStages(name, GL_FRAGMENT_SHADER_BIT, swizzled);
    ASSERT_EQ(draw(), no_error);
    ASSERT_NO_FATAL_FAILURE(expect_window(yellow, "the swapped fragment program"));
    EXPECT_EQ(pipeline->pipeline_builds, 2u);

    const char *blue_source = R"(#version 310 es
precision mediump float;
in vec4 v_colour;
layout(location = 0) out vec4 colour;
void main() {
    colour = vec4(0.0, 0.0, v_colour.b, 1.0);
}
)";
    glShaderSource(shader, 1, &blue_source, nullptr);
    glCompileShader(shader);
    glLinkProgram(swizzled);
    ASSERT_EQ(draw(), no_error);
    ASSERT_NO_FATAL_FAILURE(expect_window(blue, "the relinked fragment program"));
    EXPECT_EQ(pipeline->pipeline_builds, 3u);

    /* Varyings meet by location, whatever their names and order. */
    const char *by_location_vertex = R"(#version 310 es
layout(location = 0) in vec4 vertex;
uniform vec4 u_colour;
layout(location = 3) out vec4 first;
layout(location = 1) out vec4 second;
void main() {
    gl_Position = vertex;
    first = u_colour;
    second = vec4(1.0, 0.0, 0.0, 1.0);
}
)";
    const char *by_location_fragment = R"(#version 310 es
precision mediump float;
layout(location = 1) in vec4 red;
layout(location = 3) in vec4 cyan;
layout(location = 0) out vec4 colour;
void main() {
    colour = vec4(red.r, cyan.g, cyan.b, 1.0);
}
)";
    const GLuint located_vs = glCreateShaderProgramv(GL_VERTEX_SHADER, 1, &by_location_vertex);
    const GLuint located_fs = glCreateShaderProgramv(GL_FRAGMENT_SHADER, 1, &by_location_fragment);
    ASSERT_TRUE(located_vs && located_fs);
    glProgramUniform4f(located_vs, glGetUniformLocation(located_vs, "u_colour"), 0.0f, 1.0f, 1.0f, 1.0f);
    glUseProgramStages(name, GL_VERTEX_SHADER_BIT, located_vs);
    glUseProgramStages(name, GL_FRAGMENT_SHADER_BIT, located_fs);
    const uint8_t white[4] = { 255, 255, 255, 255 };
    ASSERT_EQ(draw(), no_error);
    ASSERT_NO_FATAL_FAILURE(expect_window(white, "varyings by location"));
    glUseProgramStages(name, GL_VERTEX_SHADER_BIT, vs);

    /* A fragment program that samples: the pipeline's textures are its
     * stages' programs' together. */
    const char *sample = R"(#version 310 es
precision mediump float;
in vec4 v_colour;
uniform sampler2D u_texture;
layout(location = 0) out vec4 colour;
void main() {
    colour = texture(u_texture, vec2(0.5)) * v_colour.a;
}
)";
    const GLuint sampling = glCreateShaderProgramv(GL_FRAGMENT_SHADER, 1, &sample);
    ASSERT_NE(sampling, 0u);
    const uint8_t magenta[4] = { 255, 0, 255, 255 };
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glActiveTexture(GL_TEXTURE3);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, magenta);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glProgramUniform1i(sampling, glGetUniformLocation(sampling, "u_texture"), 3);
    glUseProgramStages(name, GL_FRAGMENT_SHADER_BIT, sampling);
    ASSERT_EQ(draw(), no_error);
    ASSERT_NO_FATAL_FAILURE(expect_window(magenta, "a sampling fragment program"));

    /* A program installed for only part of its stages: refused, the
     * window keeps its clear colour. */
    const GLuint both = linked_from_sources(vertex, tint);
    ASSERT_NE(both, 0u);
    glProgramParameteri(both, GL_PROGRAM_SEPARABLE, GL_TRUE);
    glLinkProgram(both);
    glUseProgramStages(name, GL_VERTEX_SHADER_BIT, both);
    glClearColor(0.2f, 0.2f, 0.2f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    EXPECT_EQ(draw(), err(GLES_INVALID_OPERATION, 280));
    EXPECT_EQ(draw(), err(GLES_INVALID_OPERATION, 280)) << "every refused draw reports why";
    ASSERT_NO_FATAL_FAILURE(expect_window(grey, "a pipeline that does not validate"));
    /* Installed for all its stages, it draws as the program itself. */
    glUseProgramStages(name, GL_VERTEX_SHADER_BIT | GL_FRAGMENT_SHADER_BIT, both);
    glProgramUniform4f(both, glGetUniformLocation(both, "u_colour"), 1.0f, 1.0f, 1.0f, 1.0f);
    glProgramUniform4f(both, glGetUniformLocation(both, "u_tint"), 1.0f, 1.0f, 0.0f, 1.0f);
    ASSERT_EQ(draw(), no_error);
    ASSERT_NO_FATAL_FAILURE(expect_window(yellow, "one program at every stage"));

    /* Each allocation of the join failing in turn drops the draw with
     * GL_OUT_OF_MEMORY; the next draw joins the stages again. */
    glUseProgramStages(name, GL_VERTEX_SHADER_BIT, vs);
    glUseProgramStages(name, GL_FRAGMENT_SHADER_BIT, tinted);
    int fail = 1;
    for (;; ++fail) {
        ASSERT_LT(fail, 100);
        gles_pipeline_release_stage_pipelines(pipeline);
        linkp_fail_alloc = fail;
        const gles_test_error error = draw();
        const bool failed = linkp_fail_alloc == 0;
        linkp_fail_alloc = 0;
        if (!failed) {
            ASSERT_EQ(error, no_error);
            break;
        }
        ASSERT_EQ(error, err(GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY)) << "allocation " << fail;
        ASSERT_EQ(pipeline->graphics_pipeline, nullptr);
    }
    EXPECT_GE(fail, 5) << "the join's own record, the map, both tables and the stages' copies";
    ASSERT_NO_FATAL_FAILURE(expect_window(green, "the draw after failed joins"));

    gles_object_release(&pipeline->base);
    glDeleteBuffers(1, &vbo);
    glDeleteProgramPipelines(1, &name);
    glDeleteTextures(1, &texture);
    for (GLuint p : { vs, tinted, swizzled, both, sampling, located_vs, located_fs })
        glDeleteProgram(p);
    glDeleteShader(shader);
}

/* Draws the builder cannot capture itself (strips, fans, instances) run the
 * capture compute job after their vertex job: every captured vertex lands
 * in the buffer in the order and winding of a CPU model of capture, the
 * written-primitives query counts the model's primitives (the generated
 * one every primitive drawn, also those a full buffer leaves out), and a
 * second draw of the same capture appends after the first. */
TEST_F(draw_test, capture_jobs_write_the_vertices_of_strips_and_instances)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 8, H = 8;
    bind_window(W, H);
    const GLuint program = capture_program();
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    const GLuint vbo = window_corners(program, "vertex");
    ASSERT_NE(vbo, 0u);
    const float corners[4][2] = { { -1, -1 }, { 1, -1 }, { 1, 1 }, { -1, 1 } };
    using vertex = captured_vertex;
    const auto model = [&](uint32_t v, uint32_t instance) {
        const uint32_t c = v % 4;
        return vertex{ corners[c][0], corners[c][1], float(v), float(instance), float(v * 10 + instance) + 0.5f };
    };
    struct row {
        const char *what;
        GLenum mode;
        uint32_t count, instances;
        std::vector<vertex> (*expected)(const decltype(model) &, uint32_t, uint32_t);
        uint32_t room; /* primitives the buffer holds; 0: both draws and some */
    };
    /* Odd triangles of a strip swap their first two vertices. */
    const auto strip = [](const decltype(model) &m, uint32_t count, uint32_t) {
        std::vector<vertex> out;
        for (uint32_t k = 0; k + 2 < count; ++k) {
            const uint32_t a = k % 2 ? k + 1 : k, b = k % 2 ? k : k + 1;
            for (uint32_t v : { a, b, k + 2 })
                out.push_back(m(v, 0));
        }
        return out;
    };
    const row rows[] = {
        { "a strip keeps every triangle's winding", GL_TRIANGLE_STRIP, 4, 1,
          strip,
          0 },
        { "instanced triangles, instance after instance", GL_TRIANGLES, 3, 3,
          [](const decltype(model) &m, uint32_t count, uint32_t instances) {
              std::vector<vertex> out;
              for (uint32_t i = 0; i < instances; ++i)
                  for (uint32_t v = 0; v < count; ++v)
                      out.push_back(m(v, i));
              return out;
          },
          0 },
        { "a full buffer stops the capture at its last whole primitive", GL_TRIANGLE_STRIP, 4, 1,
          strip,
          3 },
        { "a fan repeats its first vertex, read back from the captured ones", GL_TRIANGLE_FAN, 4, 1,
          [](const decltype(model) &m, uint32_t count, uint32_t) {
              std::vector<vertex> out;
              for (uint32_t k = 0; k + 2 < count; ++k)
                  for (uint32_t v : { 0u, k + 1, k + 2 })
                      out.push_back(m(v, 0));
              return out;
          },
          0 },
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const std::vector<vertex> once = r.expected(model, r.count, r.instances);
        std::vector<vertex> want = once;
        want.insert(want.end(), once.begin(), once.end());
        if (r.room)
            want.resize(3u * r.room);
        /* Room for more than two draws, or for `room` primitives and less
         * than one more. */
        const size_t bytes = sizeof(vertex) * (r.room ? 3u * r.room + 2u : want.size() + 3);
        /* Every primitive of both draws is generated, captured or not. */
        check_capture_of_two_draws(
            GL_TRIANGLES, want, bytes,
            [&] { glDrawArraysInstanced(r.mode, 0, (GLsizei)r.count, (GLsizei)r.instances); }, 1,
            int64_t(2 * once.size() / 3));
    }
    glDeleteBuffers(1, &vbo);
    glDeleteProgram(program);
}

/* Indexed draws under transform feedback run the capture job too: it reads
 * the draw's indices (from an element buffer or the client's memory, of
 * each size, with restart runs, base vertex and instances) and captures
 * the vertices they name in the order of a CPU model of capture; both
 * queries count the model's primitives. */
TEST_F(draw_test, capture_jobs_write_the_vertices_indexed_draws_name)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    bind_window(8, 8);
    const GLuint program = capture_program();
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    float positions[8][2];
    GLuint vbo = 0;
    glGenBuffers(1, &vbo);
    ASSERT_TRUE(capture_corners(program, vbo, positions));
    using vertex = captured_vertex;
    const auto model = [&](uint32_t v, uint32_t instance) {
        return vertex{ positions[v][0], positions[v][1], float(v), float(instance), float(v * 10 + instance) + 0.5f };
    };
    constexpr uint32_t NO_RESTART = 0;
    struct row {
        const char *what;
        GLenum mode, captured_mode, type;
        std::vector<uint32_t> indices;
        uint32_t restart; /* the restart index, NO_RESTART: restart off */
        int32_t base_vertex;
        uint32_t instances;
        bool client; /* indices from the client's memory */
    };
    const row rows[] = {
        { "byte triangles, the incomplete last one dropped", GL_TRIANGLES, GL_TRIANGLES, GL_UNSIGNED_BYTE,
          { 2, 0, 3, 1, 3, 0, 2 }, NO_RESTART, 0, 1, false },
        { "a short strip restarted: each run winds from its start", GL_TRIANGLE_STRIP, GL_TRIANGLES,
          GL_UNSIGNED_SHORT, { 3, 2, 0, 1, 0xFFFF, 1, 2, 3 }, 0xFFFF, 0, 1, false },
        { "a fan of int indices, base vertex 4, two instances", GL_TRIANGLE_FAN, GL_TRIANGLES, GL_UNSIGNED_INT,
          { 0, 1, 2, 3 }, NO_RESTART, 4, 2, false },
        { "a line loop of the client's indices", GL_LINE_LOOP, GL_LINES, GL_UNSIGNED_SHORT, { 1, 3, 2 }, NO_RESTART,
          0, 1, true },
    };
    /* The vertices capture writes for one draw. */
    const auto captured = [&](const row &r) {
        std::vector<vertex> out;
        for (uint32_t i = 0; i < r.instances; ++i) {
            std::vector<std::vector<uint32_t>> runs(1);
            for (uint32_t index : r.indices) {
                if (r.restart != NO_RESTART && index == r.restart)
                    runs.emplace_back();
                else
                    runs.back().push_back(index + (uint32_t)r.base_vertex);
            }
            for (const std::vector<uint32_t> &run : runs) {
                const size_t n = run.size();
                const auto put = [&](std::initializer_list<size_t> at) {
                    for (size_t k : at)
                        out.push_back(model(run[k], i));
                };
                for (size_t k = 0; r.mode == GL_TRIANGLES && k + 2 < n; k += 3)
                    put({ k, k + 1, k + 2 });
                for (size_t k = 0; r.mode == GL_TRIANGLE_STRIP && k + 2 < n; ++k)
                    put({ k % 2 ? k + 1 : k, k % 2 ? k : k + 1, k + 2 });
                for (size_t k = 0; r.mode == GL_TRIANGLE_FAN && k + 2 < n; ++k)
                    put({ 0, k + 1, k + 2 });
                for (size_t k = 0; r.mode == GL_LINE_LOOP && n >= 2 && k < n; ++k)
                    put({ k, (k + 1) % n });
            }
        }
        return out;
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const size_t size = r.type == GL_UNSIGNED_BYTE ? 1 : r.type == GL_UNSIGNED_SHORT ? 2 : 4;
        std::vector<uint8_t> indices(r.indices.size() * size);
        for (size_t k = 0; k < r.indices.size(); ++k)
            memcpy(indices.data() + k * size, &r.indices[k], size); /* little-endian */
        GLuint elements = 0;
        if (!r.client) {
            glGenBuffers(1, &elements);
            glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, elements);
            glBufferData(GL_ELEMENT_ARRAY_BUFFER, (GLsizeiptr)indices.size(), indices.data(), GL_STATIC_DRAW);
        }
        if (r.restart != NO_RESTART)
            glEnable(GL_PRIMITIVE_RESTART_FIXED_INDEX);
        const std::vector<vertex> once = captured(r);
        std::vector<vertex> want = once;
        want.insert(want.end(), once.begin(), once.end());
        const uint32_t per = r.captured_mode == GL_LINES ? 2u : 3u;
        const size_t bytes = sizeof(vertex) * (want.size() + per);
        const void *from = r.client ? static_cast<const void *>(indices.data()) : nullptr;
        /* Restarted indices in an element buffer are counted on the GPU,
         * by a job of their own ahead of the capture job. */
        const uint32_t counting_jobs = r.restart != NO_RESTART && !r.client ? 1u : 0u;
        check_capture_of_two_draws(
            r.captured_mode, want, bytes,
            [&] {
                glDrawElementsInstancedBaseVertex(r.mode, (GLsizei)r.indices.size(), r.type, from,
                                                  (GLsizei)r.instances, r.base_vertex);
            },
            1 + counting_jobs, int64_t(want.size() / per));
        glDisable(GL_PRIMITIVE_RESTART_FIXED_INDEX);
        glDeleteBuffers(1, &elements);
    }
    glDeleteBuffers(1, &vbo);
    glDeleteProgram(program);
}

/* The internal jobs of one frame share one draw state: restarted draws of
 * three index sizes, modes and offsets, each counted by a job of the
 * counting program, first with transform feedback active (a capture job
 * between any two counting jobs), then paused (the counting jobs one after
 * the other, each with its own values); then two strips of one shape into
 * a second buffer (one capture job after the other, each with its own
 * bindings). Every job must read its own program's tables and values: the
 * generated count of each draw, and the vertices in both buffers, are the
 * CPU model's. */
TEST_F(draw_test, internal_jobs_of_alternating_kinds_in_one_frame_each_read_their_own_tables)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    bind_window(8, 8);
    const GLuint program = capture_program();
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    float positions[8][2];
    GLuint buffers[4] = {};
    glGenBuffers(4, buffers);
    ASSERT_TRUE(capture_corners(program, buffers[0], positions));
    struct draw {
        GLenum mode, type;
        uint32_t offset; /* into the element buffer */
        std::vector<uint32_t> indices;
    };
    const draw draws[] = {
        { GL_TRIANGLE_STRIP, GL_UNSIGNED_SHORT, 0, { 3, 2, 0, 1, 0xFFFF, 1, 2, 3 } },
        { GL_TRIANGLES, GL_UNSIGNED_BYTE, 20, { 0, 1, 2, 3, 0, 1, 0xFF, 2, 3 } },
        { GL_TRIANGLE_FAN, GL_UNSIGNED_INT, 32, { 4, 5, 6, 7, 0, 0xFFFFFFFFu, 1, 2, 3 } },
    };
    std::vector<uint8_t> elements(96, 0);
    using vertex = captured_vertex;
    std::vector<vertex> want;
    uint32_t primitives = 0;
    for (const draw &d : draws) {
        const size_t size = d.type == GL_UNSIGNED_BYTE ? 1 : d.type == GL_UNSIGNED_SHORT ? 2 : 4;
        const uint32_t restart = size == 1 ? 0xFFu : size == 2 ? 0xFFFFu : 0xFFFFFFFFu;
        std::vector<std::vector<uint32_t>> runs(1);
        for (size_t k = 0; k < d.indices.size(); ++k) {
            memcpy(&elements[d.offset + k * size], &d.indices[k], size); /* little-endian */
            if (d.indices[k] == restart)
                runs.emplace_back();
            else
                runs.back().push_back(d.indices[k]);
        }
        for (const std::vector<uint32_t> &run : runs) {
            const auto put = [&](size_t a, size_t b, size_t c) {
                for (size_t k : { a, b, c })
                    want.push_back({ positions[run[k]][0], positions[run[k]][1], float(run[k]), 0.0f,
                                     float(run[k] * 10) + 0.5f });
                ++primitives;
            };
            for (size_t k = 0; d.mode == GL_TRIANGLES && k + 2 < run.size(); k += 3)
                put(k, k + 1, k + 2);
            for (size_t k = 0; d.mode == GL_TRIANGLE_STRIP && k + 2 < run.size(); ++k)
                put(k % 2 ? k + 1 : k, k % 2 ? k : k + 1, k + 2);
            for (size_t k = 0; d.mode == GL_TRIANGLE_FAN && k + 2 < run.size(); ++k)
                put(0, k + 1, k + 2);
        }
    }
    ASSERT_EQ(primitives, 3u + 2u + 4u);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[1]);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, (GLsizeiptr)elements.size(), elements.data(), GL_STATIC_DRAW);
    const size_t bytes = sizeof(vertex) * (want.size() + 3);
    const std::vector<uint8_t> fill(bytes, 0xA5);
    for (const GLuint captured : { buffers[3], buffers[2] }) {
        glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, captured);
        glBufferData(GL_TRANSFORM_FEEDBACK_BUFFER, (GLsizeiptr)bytes, fill.data(), GL_STATIC_READ);
    }
    glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, buffers[2]);
    glEnable(GL_PRIMITIVE_RESTART_FIXED_INDEX);
    GLuint queries[2] = {};
    glGenQueries(2, queries);
    glBeginQuery(GL_PRIMITIVES_GENERATED, queries[0]);
    glBeginQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN, queries[1]);
    const uint32_t compute_before = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE).modelled;
    glBeginTransformFeedback(GL_TRIANGLES);
    for (int paused = 0; paused < 2; ++paused) {
        if (paused)
            glPauseTransformFeedback();
        for (const draw &d : draws)
            glDrawElements(d.mode, (GLsizei)d.indices.size(), d.type, reinterpret_cast<const void *>((uintptr_t)d.offset));
        ASSERT_EQ(take_error(), no_error);
    }
    glResumeTransformFeedback();
    glEndTransformFeedback();
    /* Two strips of the same shape, one capture job after the other. */
    glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, buffers[3]);
    glBeginTransformFeedback(GL_TRIANGLES);
    for (int n = 0; n < 2; ++n)
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glEndTransformFeedback();
    glEndQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN);
    glEndQuery(GL_PRIMITIVES_GENERATED);
    glFinish();
    char why[256] = {};
    zuno_sim_last_clause_message(why, sizeof(why));
    const zuno_sim_job_counts jobs = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE);
    EXPECT_EQ(jobs.unmodelled, 0u) << why;
    EXPECT_EQ(jobs.modelled - compute_before, 5u + 6u) << "five captures, six counting jobs";
    GLuint generated = 0, written = 0;
    glGetQueryObjectuiv(queries[0], GL_QUERY_RESULT, &generated);
    glGetQueryObjectuiv(queries[1], GL_QUERY_RESULT, &written);
    EXPECT_EQ(generated, 2u * primitives + 4u) << "every draw counted with its own values";
    EXPECT_EQ(written, primitives + 4u);
    glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, buffers[2]);
    expect_captured(GL_TRANSFORM_FEEDBACK_BUFFER, want, bytes);
    std::vector<vertex> strips;
    for (int n = 0; n < 2; ++n)
        for (uint32_t v : { 0u, 1u, 2u, 2u, 1u, 3u })
            strips.push_back({ positions[v][0], positions[v][1], float(v), 0.0f, float(v * 10) + 0.5f });
    glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, buffers[3]);
    expect_captured(GL_TRANSFORM_FEEDBACK_BUFFER, strips, bytes);
    EXPECT_EQ(take_error(), no_error);
    glDisable(GL_PRIMITIVE_RESTART_FIXED_INDEX);
    glDeleteQueries(2, queries);
    glDeleteBuffers(4, buffers);
    glDeleteProgram(program);
}

/* A capture may name as many varyings as it has components: past the 16
 * entries of one pool block (and past the attribute locations a vertex
 * input record holds) the capture job still writes every one, and a
 * second draw appends after the first. A strip of four vertices, captured
 * as two triangles a draw, of n scalars each holding its vertex and its
 * own number. */
TEST_F(draw_test, captures_of_more_varyings_than_a_pool_block_holds)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    bind_window(8, 8);
    const float positions[4][2] = { { -1, -1 }, { 1, -1 }, { -1, 1 }, { 1, 1 } };
    GLuint buffers[2] = {};
    glGenBuffers(2, buffers);
    glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
    glBufferData(GL_ARRAY_BUFFER, sizeof(positions), positions, GL_STATIC_DRAW);
    const uint32_t strip[6] = { 0, 1, 2, 2, 1, 3 }; /* the second triangle wound back */
    for (const uint32_t n : { 16u, 17u, 60u }) {
        SCOPED_TRACE(n);
        std::string source = "#version 300 es\nin vec2 vertex;\n";
        for (uint32_t i = 0; i < n; ++i)
            source += "out float v" + std::to_string(i) + ";\n";
        source += "void main() {\n";
        for (uint32_t i = 0; i < n; ++i)
            source += "    v" + std::to_string(i) + " = float(gl_VertexID * 100 + " + std::to_string(i) + ") + 0.5;\n";
        source += "    gl_Position = vec4(vertex, 0.0, 1.0);\n}\n";
        std::vector<std::string> names;
        for (uint32_t i = 0; i < n; ++i)
            names.push_back("v" + std::to_string(i));
        std::vector<const char *> captured;
        for (const std::string &name : names)
            captured.push_back(name.c_str());
        const GLuint program = linked_from_sources(source.c_str(), R"(#version 300 es
precision mediump float;
out vec4 o;
void main() {
    o = vec4(1.0);
}
)",
                                                   captured);
        ASSERT_NE(program, 0u);
        glUseProgram(program);
        const GLint at = glGetAttribLocation(program, "vertex");
        ASSERT_GE(at, 0);
        glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
        glVertexAttribPointer((GLuint)at, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
        glEnableVertexAttribArray((GLuint)at);
        const size_t vertex_bytes = 4u * n, bytes = vertex_bytes * 13; /* two draws, one vertex to spare */
        const std::vector<uint8_t> fill(bytes, 0xA5);
        glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, buffers[1]);
        glBufferData(GL_TRANSFORM_FEEDBACK_BUFFER, (GLsizeiptr)bytes, fill.data(), GL_STATIC_READ);
        glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, buffers[1]);
        GLuint query = 0;
        glGenQueries(1, &query);
        glBeginQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN, query);
        glBeginTransformFeedback(GL_TRIANGLES);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        EXPECT_EQ(take_error(), no_error);
        glEndTransformFeedback();
        glEndQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN);
        GLuint written = 0;
        glGetQueryObjectuiv(query, GL_QUERY_RESULT, &written);
        EXPECT_EQ(written, 4u);
        const uint8_t *mapped = static_cast<const uint8_t *>(
            glMapBufferRange(GL_TRANSFORM_FEEDBACK_BUFFER, 0, (GLsizeiptr)bytes, GL_MAP_READ_BIT));
        ASSERT_NE(mapped, nullptr);
        uint32_t wrong = 0;
        for (uint32_t v = 0; v < 12; ++v)
            for (uint32_t i = 0; i < n; ++i) {
                float got;
                memcpy(&got, mapped + vertex_bytes * v + 4u * i, 4);
                wrong += got != float(strip[v % 6] * 100 + i) + 0.5f;
            }
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(memcmp(mapped + vertex_bytes * 12, fill.data(), vertex_bytes), 0) << "past the captured vertices";
        glUnmapBuffer(GL_TRANSFORM_FEEDBACK_BUFFER);
        glDeleteQueries(1, &query);
        glDeleteProgram(program);
    }
    glDeleteBuffers(2, buffers);
}

/* What a capture job keeps from one draw to the next follows what changes
 * between them: the draw's shape (a strip, then a fan, an indexed strip
 * and a strip again, a frame ended between two of them), the object bound while the first is
 * paused (another buffer, another program capturing the same outputs in
 * the other order), the program and buffer of a new begin on the same
 * object. Every capture lands where and as its own layout says. */
TEST_F(draw_test, capture_jobs_follow_the_shape_program_and_buffers_of_each_draw)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    bind_window(8, 8);
    const GLuint ordered = capture_program(), reversed = capture_program({ "v_tag", "v_where" });
    ASSERT_NE(ordered, 0u);
    ASSERT_NE(reversed, 0u);
    ASSERT_EQ(glGetAttribLocation(ordered, "vertex"), glGetAttribLocation(reversed, "vertex"));
    glUseProgram(ordered);
    const GLuint vbo = window_corners(ordered, "vertex");
    ASSERT_NE(vbo, 0u);
    const float corners[4][2] = { { -1, -1 }, { 1, -1 }, { 1, 1 }, { -1, 1 } };
    /* The vertices of a 4-vertex strip or fan, in capture order, as one
     * of the two programs lays them out. */
    const auto captured = [&](GLenum mode, bool in_reverse) {
        const uint32_t strip[6] = { 0, 1, 2, 2, 1, 3 }, fan[6] = { 0, 1, 2, 0, 2, 3 };
        std::vector<captured_vertex> out;
        for (uint32_t v : mode == GL_TRIANGLE_STRIP ? strip : fan) {
            const float tag = float(v * 10) + 0.5f;
            out.push_back(in_reverse ? captured_vertex{ tag, corners[v][0], corners[v][1], float(v), 0.0f }
                                     : captured_vertex{ corners[v][0], corners[v][1], float(v), 0.0f, tag });
        }
        return out;
    };
    const auto append = [](std::vector<captured_vertex> &to, const std::vector<captured_vertex> &more) {
        to.insert(to.end(), more.begin(), more.end());
    };
    constexpr size_t BYTES = sizeof(captured_vertex) * 30;
    GLuint buffers[3] = {};
    glGenBuffers(3, buffers);
    const std::vector<uint8_t> fill(BYTES, 0xA5);
    for (GLuint b : buffers) {
        glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, b);
        glBufferData(GL_TRANSFORM_FEEDBACK_BUFFER, (GLsizeiptr)BYTES, fill.data(), GL_STATIC_READ);
    }
    const uint16_t indices[4] = { 0, 1, 2, 3 };
    GLuint elements = 0;
    glGenBuffers(1, &elements);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, elements);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof(indices), indices, GL_STATIC_DRAW);
    GLuint object = 0;
    glGenTransformFeedbacks(1, &object);
    const uint32_t compute_before = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE).modelled;

    std::vector<captured_vertex> want[3];
    glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, buffers[0]);
    glBeginTransformFeedback(GL_TRIANGLES);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glFinish(); /* the next draw is in a frame of its own */
    glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
    glDrawElements(GL_TRIANGLE_STRIP, 4, GL_UNSIGNED_SHORT, nullptr); /* its indices read as one more output */
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    for (GLenum mode : { GL_TRIANGLE_STRIP, GL_TRIANGLE_FAN, GL_TRIANGLE_STRIP, GL_TRIANGLE_STRIP })
        append(want[0], captured(mode, false));
    /* Paused, another object captures with the other program. */
    glPauseTransformFeedback();
    glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, object);
    glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, buffers[1]);
    glUseProgram(reversed);
    glBeginTransformFeedback(GL_TRIANGLES);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glEndTransformFeedback();
    append(want[1], captured(GL_TRIANGLE_STRIP, true));
    /* Resumed, the first capture appends after its own vertices. */
    glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, 0);
    glUseProgram(ordered);
    glResumeTransformFeedback();
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glEndTransformFeedback();
    append(want[0], captured(GL_TRIANGLE_STRIP, false));
    /* A new begin on the first object with the other program and buffer. */
    glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, buffers[2]);
    glUseProgram(reversed);
    glBeginTransformFeedback(GL_TRIANGLES);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
    glEndTransformFeedback();
    append(want[2], captured(GL_TRIANGLE_STRIP, true));
    append(want[2], captured(GL_TRIANGLE_FAN, true));
    EXPECT_EQ(take_error(), no_error);
    glFinish();

    const zuno_sim_job_counts jobs = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE);
    EXPECT_EQ(jobs.unmodelled, 0u);
    EXPECT_EQ(jobs.modelled - compute_before, 8u) << "one capture job per draw";
    for (uint32_t b = 0; b < 3; ++b) {
        SCOPED_TRACE(b);
        glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, buffers[b]);
        const uint8_t *mapped =
            static_cast<const uint8_t *>(glMapBufferRange(GL_TRANSFORM_FEEDBACK_BUFFER, 0, BYTES, GL_MAP_READ_BIT));
        ASSERT_NE(mapped, nullptr);
        for (size_t v = 0; v < want[b].size(); ++v) {
            captured_vertex got;
            memcpy(got.data(), mapped + sizeof(captured_vertex) * v, sizeof(got));
            EXPECT_EQ(got, want[b][v]) << "vertex " << v;
        }
        const size_t used = sizeof(captured_vertex) * want[b].size();
        EXPECT_EQ(memcmp(mapped + used, fill.data(), BYTES - used), 0) << "past the captured vertices";
        glUnmapBuffer(GL_TRANSFORM_FEEDBACK_BUFFER);
    }
    glDeleteTransformFeedbacks(1, &object);
    glDeleteBuffers(3, buffers);
    glDeleteBuffers(1, &elements);
    glDeleteBuffers(1, &vbo);
    glDeleteProgram(ordered);
    glDeleteProgram(reversed);
}

/* A new begin keeps the object's capture program while the capture is
 * the same: each row begins, draws four vertices and ends, after a change
 * to what is captured (none, a relink with the varyings in the other
 * into separate buffers, with the varyings in the other order, of one varying only, another program,
 * other primitives). Every row's buffers hold exactly what its own
 * varyings, buffer mode and primitives give. */
TEST_F(draw_test, a_new_capture_keeps_its_program_only_while_it_captures_the_same_way)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    bind_window(8, 8);
    const GLuint relinked = capture_program(), other = capture_program();
    ASSERT_NE(relinked, 0u);
    ASSERT_NE(other, 0u);
    const float corners[4][2] = { { -1, -1 }, { 1, -1 }, { 1, 1 }, { -1, 1 } };
    GLuint vbo = 0;
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, sizeof(corners), corners, GL_STATIC_DRAW);
    const auto use = [&](GLuint program) {
        glUseProgram(program);
        const GLint at = glGetAttribLocation(program, "vertex");
        EXPECT_GE(at, 0);
        glVertexAttribPointer((GLuint)at, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
        glEnableVertexAttribArray((GLuint)at);
    };
    const auto relink = [&](std::vector<const char *> names, GLenum buffer_mode) {
        glTransformFeedbackVaryings(relinked, (GLsizei)names.size(), names.data(), buffer_mode);
        glLinkProgram(relinked);
        GLint status = 0;
        glGetProgramiv(relinked, GL_LINK_STATUS, &status);
        EXPECT_EQ(status, 1);
        use(relinked);
    };
    enum captured_value { WHERE, TAG };
    struct row {
        const char *what;
        std::function<void()> change;
        GLenum primitive_mode, draw_mode;
        /* Per buffer, the values each captured vertex writes in order. */
        std::vector<std::vector<captured_value>> buffers;
        bool same_program; /* the program of the row before serves */
        uint32_t jobs = 1; /* capture jobs */
    };
    const std::vector<std::vector<captured_value>> interleaved = { { WHERE, TAG } };
    const row rows[] = {
        { "the first capture", [&] { use(relinked); }, GL_TRIANGLES, GL_TRIANGLE_STRIP, interleaved, false },
        { "the same capture again", [] {}, GL_TRIANGLES, GL_TRIANGLE_STRIP, interleaved, true },
        { "relinked into separate buffers", [&] { relink({ "v_where", "v_tag" }, GL_SEPARATE_ATTRIBS); },
          GL_TRIANGLES, GL_TRIANGLE_STRIP, { { WHERE }, { TAG } }, true },
        { "relinked, the varyings in the other order",
          [&] { relink({ "v_tag", "v_where" }, GL_INTERLEAVED_ATTRIBS); }, GL_TRIANGLES, GL_TRIANGLE_STRIP,
          { { TAG, WHERE } }, false },
        { "relinked to capture one varying", [&] { relink({ "v_tag" }, GL_INTERLEAVED_ATTRIBS); }, GL_TRIANGLES,
          GL_TRIANGLE_STRIP, { { TAG } }, false },
        { "another program", [&] { use(other); }, GL_TRIANGLES, GL_TRIANGLE_STRIP, interleaved, false },
        { "lines", [] {}, GL_LINES, GL_LINE_STRIP, interleaved, false },
        /* The vertex job writes points itself: no capture job, the
         * object's program left as it was. */
        { "points", [] {}, GL_POINTS, GL_POINTS, interleaved, true, 0 },
        { "triangles again", [] {}, GL_TRIANGLES, GL_TRIANGLE_STRIP, interleaved, false },
    };
    constexpr size_t BYTES = 4 * 5 * 8;
    const std::vector<uint8_t> fill(BYTES, 0xA5);
    GLuint buffers[2] = {};
    glGenBuffers(2, buffers);
    const link_program_instance *before = nullptr;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        r.change();
        for (uint32_t b = 0; b < 2; ++b) {
            glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, buffers[b]);
            glBufferData(GL_TRANSFORM_FEEDBACK_BUFFER, (GLsizeiptr)BYTES, fill.data(), GL_STATIC_READ);
            glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, b, buffers[b]);
        }
        const uint32_t compute_before = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE).modelled;
        glBeginTransformFeedback(r.primitive_mode);
        glDrawArrays(r.draw_mode, 0, 4);
        glEndTransformFeedback();
        ASSERT_EQ(take_error(), no_error);
        const link_program_instance *selected = ctx->xfb.bound->capture.program;
        ASSERT_NE(selected, nullptr);
        if (r.same_program) {
            EXPECT_EQ(selected, before) << "kept from the capture before";
        } else {
            EXPECT_NE(selected, before);
        }
        before = selected;
        glFinish();
        const zuno_sim_job_counts jobs = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE);
        EXPECT_EQ(jobs.unmodelled, 0u);
        EXPECT_EQ(jobs.modelled - compute_before, r.jobs) << "capture jobs";
        std::vector<uint32_t> order;
        if (r.draw_mode == GL_TRIANGLE_STRIP)
            order = { 0, 1, 2, 2, 1, 3 };
        else if (r.draw_mode == GL_LINE_STRIP)
            order = { 0, 1, 1, 2, 2, 3 };
        else
            order = { 0, 1, 2, 3 };
        for (uint32_t b = 0; b < 2; ++b) {
            SCOPED_TRACE(b);
            std::vector<float> want;
            for (uint32_t v : order)
                for (captured_value value : b < r.buffers.size() ? r.buffers[b] : std::vector<captured_value>{}) {
                    if (value == WHERE)
                        want.insert(want.end(), { corners[v][0], corners[v][1], float(v), 0.0f });
                    else
                        want.push_back(float(v * 10) + 0.5f);
                }
            std::vector<uint8_t> expected = fill;
            if (!want.empty())
                memcpy(expected.data(), want.data(), sizeof(float) * want.size());
            glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, buffers[b]);
            const uint8_t *mapped =
                static_cast<const uint8_t *>(glMapBufferRange(GL_TRANSFORM_FEEDBACK_BUFFER, 0, BYTES, GL_MAP_READ_BIT));
            ASSERT_NE(mapped, nullptr);
            for (size_t k = 0; k < BYTES / 4; ++k) {
                float got, wanted;
                memcpy(&got, mapped + 4 * k, 4);
                memcpy(&wanted, expected.data() + 4 * k, 4);
                EXPECT_EQ(memcmp(&got, &wanted, 4), 0) << "float " << k << ": " << got << " for " << wanted;
            }
            glUnmapBuffer(GL_TRANSFORM_FEEDBACK_BUFFER);
        }
    }
    glDeleteBuffers(2, buffers);
    glDeleteBuffers(1, &vbo);
    glDeleteProgram(relinked);
    glDeleteProgram(other);
}

/* Each capture (a begin, its draws, an end) takes its own pool blocks,
 * which carry its running position and the primitives left from draw to
 * draw: they go back to the pool once the object has begun again and no
 * frame can still read them. Cycles flushed apart and cycles sharing a
 * frame keep the pool bounded and capture what the CPU model gives; a
 * cycle whose frame is held keeps its blocks while the next one writes
 * another budget and start into its own; deleting the object gives back
 * the last. */
TEST_F(draw_test, capture_blocks_go_back_to_the_pool_once_no_frame_reads_them)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    bind_window(8, 8);
    const GLuint program = capture_program();
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    float positions[8][2];
    GLuint vbo = 0, object = 0;
    glGenBuffers(1, &vbo);
    ASSERT_TRUE(capture_corners(program, vbo, positions));
    glGenTransformFeedbacks(1, &object);
    glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, object);
    cmem_tagged_heap *pool = &ctx->xfb.pool->blocks;
    const auto in_use = [&] { return cmem_tagged_heap_in_use(pool); };
    ASSERT_EQ(in_use(), 0u);
    const auto pool_settles_at = [&](uint64_t blocks) { return zuno_test_poll([&] { return in_use() == blocks; }); };

    /* A strip of four corners: two triangles, the second wound back; a
     * range with room for one captures the first only. */
    using vertex = captured_vertex;
    const auto model = [&](uint32_t v) {
        return vertex{ positions[v][0], positions[v][1], float(v), 0.0f, float(v * 10) + 0.5f };
    };
    const vertex strip[6] = { model(0), model(1), model(2), model(2), model(1), model(3) };
    constexpr size_t SLOT = sizeof(strip);
    const auto cycle = [&](GLuint buffer, GLintptr offset, uint32_t triangles) {
        glBindBufferRange(GL_TRANSFORM_FEEDBACK_BUFFER, 0, buffer, offset,
                          (GLsizeiptr)(triangles * 3 * sizeof(vertex)));
        glBeginTransformFeedback(GL_TRIANGLES);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        glEndTransformFeedback();
    };
    const auto make_buffer = [](size_t bytes) {
        GLuint buffer = 0;
        glGenBuffers(1, &buffer);
        glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, buffer);
        const std::vector<uint8_t> fill(bytes, 0xA5);
        glBufferData(GL_TRANSFORM_FEEDBACK_BUFFER, (GLsizeiptr)bytes, fill.data(), GL_STATIC_READ);
        return buffer;
    };
    /* The buffer holds 0xA5 but where `captures` (slot, triangles) put
     * the strip's first vertices. */
    const auto expect_buffer = [&](GLuint buffer, size_t bytes, const std::vector<std::pair<size_t, uint32_t>> &captures) {
        std::vector<uint8_t> want(bytes, 0xA5);
        for (const auto &c : captures)
            memcpy(want.data() + SLOT * c.first, strip, 3 * sizeof(vertex) * c.second);
        glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, buffer);
        const uint8_t *mapped = static_cast<const uint8_t *>(
            glMapBufferRange(GL_TRANSFORM_FEEDBACK_BUFFER, 0, (GLsizeiptr)bytes, GL_MAP_READ_BIT));
        ASSERT_NE(mapped, nullptr);
        for (size_t k = 0; k < bytes / 4; ++k) {
            float got, wanted;
            memcpy(&got, mapped + 4 * k, 4);
            memcpy(&wanted, want.data() + 4 * k, 4);
            EXPECT_EQ(memcmp(&got, &wanted, 4), 0) << "slot " << k * 4 / SLOT << " float " << k % (SLOT / 4) << ": "
                                                   << got << " for " << wanted;
        }
        glUnmapBuffer(GL_TRANSFORM_FEEDBACK_BUFFER);
    };

    /* Cycle k captures into slot k, one triangle or two; a finish after
     * every fourth, a flush after the next, the two others share the
     * frame of the cycle after them. */
    constexpr uint32_t CYCLES = 24;
    const GLuint many = make_buffer(SLOT * CYCLES);
    std::vector<std::pair<size_t, uint32_t>> captured;
    uint32_t settled = 0; /* the first cycle whose frame may be in flight */
    for (uint32_t k = 0; k < CYCLES; ++k) {
        SCOPED_TRACE(k);
        const uint32_t triangles = 2 - k % 2;
        cycle(many, (GLintptr)(SLOT * k), triangles);
        ASSERT_EQ(take_error(), no_error);
        captured.emplace_back(k, triangles);
        EXPECT_LE(in_use(), 2u * (k + 1 - settled)) << "blocks of captures whose frames are done";
        if (k % 4 == 0) {
            glFinish();
            EXPECT_TRUE(pool_settles_at(2)) << in_use() << " blocks: only the object's own stay";
            settled = k;
        } else if (k % 4 == 1) {
            glFlush();
        }
    }
    glFinish();
    EXPECT_TRUE(pool_settles_at(2)) << in_use();
    expect_buffer(many, SLOT * CYCLES, captured);

    /* The first cycle's frame held: its blocks stay while the next cycle
     * takes its own and writes a budget of one triangle and a start one
     * slot in. */
    const GLuint held[2] = { make_buffer(2 * SLOT), make_buffer(2 * SLOT) };
    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    cycle(held[0], 0, 2);
    glFlush();
    cycle(held[1], (GLintptr)SLOT, 1);
    glFlush();
    EXPECT_EQ(take_error(), no_error);
    EXPECT_EQ(in_use(), 4u) << "the held frame's two and the object's two";
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    zuno_sim_release_all(cctx->base.fd);
    glFinish();
    char why[256] = {};
    zuno_sim_last_clause_message(why, sizeof(why));
    const zuno_sim_job_counts jobs = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE);
    EXPECT_EQ(jobs.unmodelled, 0u) << why;
    EXPECT_TRUE(pool_settles_at(2)) << in_use();
    expect_buffer(held[0], 2 * SLOT, { { 0, 2 } });
    expect_buffer(held[1], 2 * SLOT, { { 1, 1 } });

    glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, 0);
    glDeleteTransformFeedbacks(1, &object);
    EXPECT_TRUE(pool_settles_at(0)) << in_use() << " blocks left after the object";
    EXPECT_EQ(take_error(), no_error);
    glDeleteBuffers(1, &many);
    glDeleteBuffers(2, held);
    glDeleteBuffers(1, &vbo);
    glDeleteProgram(program);
}

/* Two captured draws of one frame that differ in exactly one value the
 * capture job's records hold (the vertex count, the instances, the index
 * data's address, the buffer binding) or in none of them (the first
 * vertex): each draw's job must read its own values, whether it binds the
 * records the draw before wrote or new ones. */
TEST_F(draw_test, captured_draws_of_one_frame_each_read_their_own_records)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    bind_window(8, 8);
    const GLuint program = capture_program();
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    float positions[8][2];
    GLuint vbo = 0, elements = 0, buffer = 0;
    glGenBuffers(1, &vbo);
    ASSERT_TRUE(capture_corners(program, vbo, positions));
    const uint16_t indices[9] = { 0, 1, 2, 0, 2, 3, 1, 2, 3 };
    glGenBuffers(1, &elements);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, elements);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof(indices), indices, GL_STATIC_DRAW);
    constexpr size_t BYTES = sizeof(captured_vertex) * 40;
    constexpr GLintptr REBOUND_AT = sizeof(captured_vertex) * 12; /* past the first draw's vertices */
    const std::vector<uint8_t> fill(BYTES, 0xA5);
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, buffer);
    constexpr int ARRAYS = -1;
    struct draw {
        GLenum mode; /* GL_TRIANGLES or GL_TRIANGLE_STRIP */
        GLint first;
        GLsizei count, instances;
        int index_offset; /* of the element buffer's indices; ARRAYS: none */
    };
    struct row {
        const char *what;
        draw draws[2];
        bool rebind;     /* the second draw captures from REBOUND_AT, after a new begin */
        uint32_t copies; /* draws whose vertex and tiler jobs copy the draw before */
    };
    const row rows[] = {
        { "the vertex count", { { GL_TRIANGLE_STRIP, 0, 3, 1, ARRAYS }, { GL_TRIANGLE_STRIP, 0, 4, 1, ARRAYS } }, false,
          0 },
        { "the instances", { { GL_TRIANGLE_STRIP, 0, 3, 1, ARRAYS }, { GL_TRIANGLE_STRIP, 0, 3, 2, ARRAYS } }, false,
          0 },
        { "the index data's address", { { GL_TRIANGLES, 0, 3, 1, 0 }, { GL_TRIANGLES, 0, 3, 1, 6 } }, false, 0 },
        { "the buffer binding", { { GL_TRIANGLE_STRIP, 0, 4, 1, ARRAYS }, { GL_TRIANGLE_STRIP, 0, 4, 1, ARRAYS } },
          true, 0 },
        { "nothing the records hold: the first vertex",
          { { GL_TRIANGLE_STRIP, 0, 3, 1, ARRAYS }, { GL_TRIANGLE_STRIP, 2, 3, 1, ARRAYS } }, false, 0 },
        { "nothing: the second draw copies the first's jobs",
          { { GL_TRIANGLE_STRIP, 0, 4, 1, ARRAYS }, { GL_TRIANGLE_STRIP, 0, 4, 1, ARRAYS } }, false, 1 },
    };
    /* The vertices one draw captures, in order. */
    const auto captured = [&](const draw &d) {
        std::vector<captured_vertex> out;
        std::vector<uint32_t> names;
        for (GLsizei k = 0; k < d.count; ++k)
            names.push_back(d.index_offset == ARRAYS ? (uint32_t)(d.first + k) : indices[d.index_offset / 2 + k]);
        for (uint32_t i = 0; i < (uint32_t)d.instances; ++i) {
            const auto put = [&](size_t k) {
                const uint32_t v = names[k];
                out.push_back({ positions[v][0], positions[v][1], float(v), float(i), float(v * 10 + i) + 0.5f });
            };
            for (size_t k = 0; d.mode == GL_TRIANGLES && k + 2 < names.size(); k += 3)
                for (size_t j : { k, k + 1, k + 2 })
                    put(j);
            for (size_t k = 0; d.mode == GL_TRIANGLE_STRIP && k + 2 < names.size(); ++k)
                for (size_t j : { k % 2 ? k + 1 : k, k % 2 ? k : k + 1, k + 2 })
                    put(j);
        }
        return out;
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        glBufferData(GL_TRANSFORM_FEEDBACK_BUFFER, (GLsizeiptr)BYTES, fill.data(), GL_STATIC_READ);
        glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, buffer);
        const uint32_t compute_before = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE).modelled;
        const uint64_t copied = ctx->draw_state.copied_draws;
        std::vector<captured_vertex> want[2];
        glBeginTransformFeedback(GL_TRIANGLES);
        for (uint32_t k = 0; k < 2; ++k) {
            const draw &d = r.draws[k];
            if (k == 1 && r.rebind) {
                glEndTransformFeedback();
                glBindBufferRange(GL_TRANSFORM_FEEDBACK_BUFFER, 0, buffer, REBOUND_AT, (GLsizeiptr)BYTES - REBOUND_AT);
                glBeginTransformFeedback(GL_TRIANGLES);
            }
            if (d.index_offset == ARRAYS)
                glDrawArraysInstanced(d.mode, d.first, d.count, d.instances);
            else
                glDrawElementsInstanced(d.mode, d.count, GL_UNSIGNED_SHORT,
                                        reinterpret_cast<const void *>((uintptr_t)d.index_offset), d.instances);
            want[k] = captured(d);
        }
        glEndTransformFeedback();
        EXPECT_EQ(take_error(), no_error);
        EXPECT_EQ(ctx->draw_state.copied_draws - copied, r.copies);
        glFinish(); /* both draws in one frame */
        const zuno_sim_job_counts jobs = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE);
        EXPECT_EQ(jobs.unmodelled, 0u);
        EXPECT_EQ(jobs.modelled - compute_before, 2u) << "one capture job per draw";
        /* The first draw's vertices from the start, the second's after
         * them or at the new binding; 0xA5 everywhere else. */
        std::vector<uint8_t> expected = fill;
        const size_t second_at = r.rebind ? (size_t)REBOUND_AT : sizeof(captured_vertex) * want[0].size();
        memcpy(expected.data(), want[0].data(), sizeof(captured_vertex) * want[0].size());
        memcpy(expected.data() + second_at, want[1].data(), sizeof(captured_vertex) * want[1].size());
        const uint8_t *mapped =
            static_cast<const uint8_t *>(glMapBufferRange(GL_TRANSFORM_FEEDBACK_BUFFER, 0, BYTES, GL_MAP_READ_BIT));
        ASSERT_NE(mapped, nullptr);
        for (size_t v = 0; v < BYTES / sizeof(captured_vertex); ++v) {
            captured_vertex got, wanted;
            memcpy(got.data(), mapped + sizeof(captured_vertex) * v, sizeof(got));
            memcpy(wanted.data(), expected.data() + sizeof(captured_vertex) * v, sizeof(wanted));
            EXPECT_EQ(got, wanted) << "vertex " << v;
        }
        glUnmapBuffer(GL_TRANSFORM_FEEDBACK_BUFFER);
    }
    glDeleteBuffers(1, &buffer);
    glDeleteBuffers(1, &elements);
    glDeleteBuffers(1, &vbo);
    glDeleteProgram(program);
}

/* Draws of one frame capturing into one buffer record its write once;
 * the later ones return at once. A second context of the share group
 * copies the buffer once the captures are complete to it (the first
 * context finished, or the second waits for its fence on the GPU or the
 * CPU) and sees exactly the vertices captured before; the first context's
 * draws after the copy is complete to it (the second context mapped its
 * copy, or the first waits for the second's fence) record the write afresh
 * and append after them. A glFlush alone orders nothing between contexts:
 * each tracks its own work on a shared buffer, and only the fences carry
 * the order across. */
TEST_F(draw_test, a_second_context_reading_the_capture_buffer_between_draws_sees_the_draws_before_it)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    bind_window(8, 8);
    const GLuint program = capture_program();
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    const GLuint vbo = window_corners(program, "vertex");
    ASSERT_NE(vbo, 0u);
    const float corners[4][2] = { { -1, -1 }, { 1, -1 }, { 1, 1 }, { -1, 1 } };
    std::vector<captured_vertex> strip;
    for (uint32_t v : { 0u, 1u, 2u, 2u, 1u, 3u })
        strip.push_back({ corners[v][0], corners[v][1], float(v), 0.0f, float(v * 10) + 0.5f });
    constexpr size_t BYTES = sizeof(captured_vertex) * 24;
    const std::vector<uint8_t> fill(BYTES, 0xA5);
    /* The first `strips` strips, then the fill. */
    const auto check = [&](GLenum target, size_t strips) {
        std::vector<captured_vertex> want;
        for (size_t i = 0; i < strips; ++i)
            want.insert(want.end(), strip.begin(), strip.end());
        expect_captured(target, want, BYTES);
    };
    enum handover { FINISH, GPU_WAIT, CPU_WAIT };
    struct order_case {
        const char *name;
        handover how;
    };
    static const order_case cases[] = {
        { "glFinish, then the copy mapped", FINISH },
        { "fences waited for with glWaitSync", GPU_WAIT },
        { "fences waited for with glClientWaitSync", CPU_WAIT },
    };
    /* Makes the work before it complete to the context that calls
     * `receive` next. */
    const auto hand_over = [](handover how) -> GLsync {
        if (how == FINISH) {
            glFinish();
            return nullptr;
        }
        GLsync sync = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
        EXPECT_NE(sync, nullptr);
        glFlush();
        return sync;
    };
    const auto receive = [](handover how, GLsync sync) {
        if (!sync)
            return;
        wait_for_fence(sync, how == GPU_WAIT);
        glDeleteSync(sync);
    };
    for (const order_case &c : cases) {
        SCOPED_TRACE(c.name);
        GLuint buffer = 0;
        glGenBuffers(1, &buffer);
        glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, buffer);
        glBufferData(GL_TRANSFORM_FEEDBACK_BUFFER, (GLsizeiptr)BYTES, fill.data(), GL_STATIC_READ);
        glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, buffer);
        const cdeps_tracker *tracker = &ctx->xfb.bound->bindings[0].instance->tracker;
        glBeginTransformFeedback(GL_TRIANGLES);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        EXPECT_NE(tracker->settled_write, 0) << "the second draw found its write recorded";
        EXPECT_EQ(tracker->write_count, 1);
        GLsync captured = hand_over(c.how);

        gles_context *other = create(3, 2, ctx);
        ASSERT_NE(other, nullptr);
        gles_test_set_current_context(other);
        receive(c.how, captured);
        GLuint copy = 0;
        glGenBuffers(1, &copy);
        glBindBuffer(GL_COPY_WRITE_BUFFER, copy);
        glBufferData(GL_COPY_WRITE_BUFFER, (GLsizeiptr)BYTES, nullptr, GL_STATIC_READ);
        glBindBuffer(GL_COPY_READ_BUFFER, buffer);
        glCopyBufferSubData(GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER, 0, 0, (GLsizeiptr)BYTES);
        GLsync copied = nullptr;
        if (c.how == FINISH) {
            SCOPED_TRACE("the second context's copy");
            check(GL_COPY_WRITE_BUFFER, 2);
        } else {
            copied = hand_over(c.how);
        }
        ASSERT_EQ(gles_test_recorded(*other), no_error);

        gles_test_set_current_context(ctx);
        receive(c.how, copied);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        glEndTransformFeedback();
        EXPECT_EQ(take_error(), no_error);
        glFinish();
        {
            SCOPED_TRACE("the capture buffer");
            glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, buffer);
            check(GL_TRANSFORM_FEEDBACK_BUFFER, 4);
        }
        gles_test_set_current_context(other);
        if (c.how != FINISH) {
            SCOPED_TRACE("the second context's copy");
            check(GL_COPY_WRITE_BUFFER, 2);
        }
        EXPECT_EQ(gles_test_recorded(*other), no_error);
        glDeleteBuffers(1, &copy);
        gles_test_set_current_context(ctx);
        gles_context_delete(other);
        glDeleteBuffers(1, &buffer);
    }
    glDeleteBuffers(1, &vbo);
    glDeleteProgram(program);
}

/* A fragment stage's storage writes reach a second context of the share
 * group that waits for the first's fence, and the first context's next
 * draw waits for the second's fence. */
TEST_F(draw_test, a_second_context_copies_what_a_fragment_stage_stored_after_its_fence)
{
    bind_window(8, 8);
    const GLuint program = linked_from_sources(R"(#version 310 es
in vec2 vertex;
void main() { gl_Position = vec4(vertex, 0.0, 1.0); }
)",
                                               R"(#version 310 es
precision highp float;
layout(std430, binding = 0) buffer Out { uint v[]; } o;
uniform uint base;
out vec4 color;
void main() {
    uint i = uint(gl_FragCoord.y) * 8u + uint(gl_FragCoord.x);
    o.v[i] = base + i;
    color = vec4(1.0);
}
)");
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    const GLuint vbo = window_corners(program, "vertex");
    ASSERT_NE(vbo, 0u);
    expect_storage_handed_over(64, [&](uint32_t base) {
        glUniform1ui(glGetUniformLocation(program, "base"), base);
        glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
    });
    glDeleteBuffers(1, &vbo);
    glDeleteProgram(program);
}

/* A fragment stage's image stores reach a second context of the share
 * group that waits for the first's fence, on the GPU (the jobs held) or on
 * the CPU: its copy of the image, made on the GPU, holds the first draw's
 * texels, and the first context's next draw, after the second's fence,
 * leaves that copy alone. Only covered pixels store: a rectangle whose
 * edge cuts a quad leaves the texels of its helper lanes and of every
 * pixel outside alone. */
TEST_F(draw_test, fragment_stage_image_stores_write_the_covered_pixels_and_reach_a_second_context_after_its_fence)
{
    constexpr uint32_t S = 8;
    bind_window(S, S);
    const GLuint program = linked_from_sources(R"(#version 310 es
in vec2 vertex;
void main() { gl_Position = vec4(vertex, 0.0, 1.0); }
)",
                                               R"(#version 310 es
precision highp float;
layout(r32ui, binding = 0) writeonly uniform highp uimage2D img;
uniform uint base;
out vec4 color;
void main() {
    ivec2 p = ivec2(gl_FragCoord.xy);
    imageStore(img, p, uvec4(base + uint(p.y * 8 + p.x)));
    color = vec4(1.0);
}
)");
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    const GLuint vbo = window_corners(program, "vertex");
    ASSERT_NE(vbo, 0u);
    const GLint base = glGetUniformLocation(program, "base");
    const auto draw = [&](uint32_t value) {
        glUniform1ui(base, value);
        glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
        glMemoryBarrier(GL_TEXTURE_UPDATE_BARRIER_BIT | GL_FRAMEBUFFER_BARRIER_BIT);
    };
    /* The texels of `texture` (an S x S R32UI image) in the current
     * context, read through a framebuffer. */
    const auto texels = [&](GLuint texture) {
        GLuint fbo = 0;
        glGenFramebuffers(1, &fbo);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
        EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
        std::vector<uint32_t> pixels(4u * S * S, 0), red(S * S);
        glReadPixels(0, 0, S, S, GL_RGBA_INTEGER, GL_UNSIGNED_INT, pixels.data());
        for (uint32_t i = 0; i < S * S; ++i)
            red[i] = pixels[4u * i];
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(1, &fbo);
        return red;
    };
    const auto expect_texels = [&](GLuint texture, uint32_t value) {
        const std::vector<uint32_t> got = texels(texture);
        for (uint32_t i = 0; i < S * S; ++i)
            EXPECT_EQ(got[i], value + i) << "texel " << i;
    };
    const std::vector<uint32_t> poison(S * S, 0xdeadbeefu);
    /* The copy has storage only: one the CPU wrote may be copied into on
     * the CPU, which waits for the image's writes whatever the fences. */
    const auto image = [&](bool poisoned) {
        GLuint texture = 0;
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_2D, texture);
        glTexStorage2D(GL_TEXTURE_2D, 1, GL_R32UI, S, S);
        if (poisoned)
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, S, S, GL_RED_INTEGER, GL_UNSIGNED_INT, poison.data());
        return texture;
    };
    expect_handed_over(
        [&] {
            const GLuint texture = image(true);
            glBindImageTexture(0, texture, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_R32UI);
            return texture;
        },
        draw,
        [&](GLuint texture) {
            const GLuint copy = image(false);
            glCopyImageSubData(texture, GL_TEXTURE_2D, 0, 0, 0, 0, copy, GL_TEXTURE_2D, 0, 0, 0, 0, S, S, 1);
            return copy;
        },
        expect_texels, [](GLuint texture) { glDeleteTextures(1, &texture); });

    SCOPED_TRACE("columns 0 to 2 covered, column 3 a helper lane of their quads");
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    const float left[4][2] = { { -1, -1 }, { -0.25f, -1 }, { -0.25f, 1 }, { -1, 1 } };
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, sizeof(left), left, GL_STATIC_DRAW);
    const GLuint texture = image(true);
    glBindImageTexture(0, texture, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_R32UI);
    draw(100u);
    glFinish();
    EXPECT_EQ(take_error(), no_error);
    const zuno_sim_job_counts jobs = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_FRAGMENT);
    EXPECT_EQ(jobs.unmodelled, 0u);
    const std::vector<uint32_t> got = texels(texture);
    for (uint32_t i = 0; i < S * S; ++i)
        EXPECT_EQ(got[i], i % S < 3 ? 100u + i : 0xdeadbeefu) << "texel " << i;
    glDeleteTextures(1, &texture);
    glDeleteBuffers(1, &vbo);
    glDeleteProgram(program);
}

/* Indirect draws may run while transform feedback is active and not
 * paused (OpenGL ES 3.2 lifted 3.1's refusal along with the other draw
 * restrictions of capture): each captures what the direct call of its
 * command captures, in the same order, and both queries count it; while
 * transform feedback is paused one is drawn and captures nothing. */
TEST_F(draw_test, indirect_draws_capture_what_their_commands_draw)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    bind_window(8, 8);
    const GLuint program = capture_program();
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    GLuint vao = 0;
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    float positions[8][2];
    GLuint buffers[3] = {};
    glGenBuffers(3, buffers);
    ASSERT_TRUE(capture_corners(program, buffers[0], positions));
    const uint16_t indices[5] = { 3, 0, 1, 2, 0 };
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[1]);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof(indices), indices, GL_STATIC_DRAW);
    using vertex = captured_vertex;
    const auto model = [&](uint32_t v, uint32_t instance) {
        return vertex{ positions[v][0], positions[v][1], float(v), float(instance), float(v * 10 + instance) + 0.5f };
    };
    struct row {
        const char *what;
        GLenum mode;
        bool indexed;
        std::vector<uint32_t> command; /* {count, instances, first, base vertex} */
        std::vector<uint32_t> vertices; /* of one instance, as captured */
    };
    const row rows[] = {
        { "a strip from vertex 1, two instances", GL_TRIANGLE_STRIP, false, { 4, 2, 1, 0, 0 },
          { 1, 2, 3, 3, 2, 4 } },
        { "triangles of indices 1 on, base vertex 4", GL_TRIANGLES, true, { 3, 1, 1, 4, 0 }, { 4, 5, 6 } },
        { "a fan of indices from 0, two instances", GL_TRIANGLE_FAN, true, { 4, 2, 0, 0, 0 }, { 3, 0, 1, 3, 1, 2 } },
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        glBindBuffer(GL_DRAW_INDIRECT_BUFFER, buffers[2]);
        glBufferData(GL_DRAW_INDIRECT_BUFFER, GLsizeiptr(r.command.size() * 4), r.command.data(), GL_STATIC_DRAW);
        std::vector<vertex> want;
        for (int pass = 0; pass < 2; ++pass)
            for (uint32_t i = 0; i < r.command[1]; ++i)
                for (uint32_t v : r.vertices)
                    want.push_back(model(v, i));
        check_capture_of_two_draws(
            GL_TRIANGLES, want, sizeof(vertex) * (want.size() + 3),
            [&] {
                if (r.indexed)
                    glDrawElementsIndirect(r.mode, GL_UNSIGNED_SHORT, nullptr);
                else
                    glDrawArraysIndirect(r.mode, nullptr);
            },
            1, int64_t(want.size() / 3));
    }
    /* Paused, an indirect draw is made and captures nothing (no job, no
     * vertex, no error); resumed, the next one captures after the
     * vertices before the pause. */
    {
        SCOPED_TRACE("paused, then resumed");
        const uint32_t command[4] = { 4, 2, 1, 0 };
        glBindBuffer(GL_DRAW_INDIRECT_BUFFER, buffers[2]);
        glBufferData(GL_DRAW_INDIRECT_BUFFER, sizeof(command), command, GL_STATIC_DRAW);
        std::vector<vertex> want;
        for (int pass = 0; pass < 2; ++pass)
            for (uint32_t i = 0; i < 2; ++i)
                for (uint32_t v : { 1u, 2u, 3u, 3u, 2u, 4u })
                    want.push_back(model(v, i));
        check_capture_of_two_draws(GL_TRIANGLES, want, sizeof(vertex) * (want.size() + 3), [] {
            glPauseTransformFeedback();
            glDrawArraysIndirect(GL_TRIANGLE_STRIP, nullptr);
            glResumeTransformFeedback();
            glDrawArraysIndirect(GL_TRIANGLE_STRIP, nullptr);
        });
    }
    glBindVertexArray(0);
    glDeleteVertexArrays(1, &vao);
    glDeleteBuffers(3, buffers);
    glDeleteProgram(program);
}

/* A command the GPU writes, drawn while transform feedback captures, is
 * read on the GPU too: the patch job hands the capture job the command's
 * count and instances (and the padded count it lays the varyings out
 * for, when nothing bounds the vertices; for indices the base vertex and
 * the first index), the capture job keeps the write positions and the
 * room left on the GPU. Rows with the instanced attribute bounding the
 * instances keep the jobs' own varyings; without it, or with no
 * attribute at all, they come from the batch's varying heap. Each row
 * runs captured into one buffer and into one buffer a varying. With the writer's job held (so no CPU read could see the
 * command), each row draws its command twice and then its direct call
 * once more, all captured into one buffer: the bytes are those of a CPU
 * model of capture order (strips by winding, whole primitives only, the
 * instances one after another, each draw appending after the one before,
 * nothing past the buffer's room), both queries count what the model
 * counts, and the window shows what the direct calls show. */
TEST_F(draw_test, a_captured_command_the_gpu_writes_is_read_on_the_gpu)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t S = 8;
    bind_window(S, S);
    const GLuint writer = command_writer();
    ASSERT_NE(writer, 0u);
    /* v_tag names the vertex, its instance and the instanced attribute's
     * step, which bounds the instances at three. */
    const char *vertex_source = R"(#version 300 es
layout(location = 0) in vec2 vertex;
layout(location = 1) in float a_step;
out vec4 v_where;
out float v_tag;
void main() {
    v_where = vec4(vertex, float(gl_VertexID), float(gl_InstanceID));
    v_tag = float(gl_VertexID * 10 + gl_InstanceID) + 0.5 + a_step;
    gl_Position = vec4(vertex, 0.0, 1.0);
    gl_PointSize = 2.0;
}
)";
    const char *fragment_source = R"(#version 300 es
precision mediump float;
out vec4 o;
void main() {
    o = vec4(1.0);
}
)";
    /* Both captured into one buffer, or each into its own. */
    const GLuint programs[2] = {
        linked_from_sources(vertex_source, fragment_source, { "v_where", "v_tag" }),
        linked_from_sources(vertex_source, fragment_source, { "v_where", "v_tag" }, GL_SEPARATE_ATTRIBS),
    };
    ASSERT_NE(programs[0], 0u);
    ASSERT_NE(programs[1], 0u);
    GLuint vao = 0;
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    GLuint buffers[3] = {};
    glGenBuffers(3, buffers);
    /* Eight vertices on a ring inside the window. */
    float positions[8][2];
    for (uint32_t v = 0; v < 8; ++v) {
        positions[v][0] = v < 4 ? -0.875f + 0.5f * float(v) : 0.875f - 0.5f * float(v - 4);
        positions[v][1] = v < 4 ? -0.75f + 0.125f * float(v) : 0.75f - 0.125f * float(v - 4);
    }
    glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
    glBufferData(GL_ARRAY_BUFFER, sizeof(positions), positions, GL_STATIC_DRAW);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(0);
    const float steps[3] = { 0.0f, 100.0f, 200.0f };
    glBindBuffer(GL_ARRAY_BUFFER, buffers[1]);
    glBufferData(GL_ARRAY_BUFFER, sizeof(steps), steps, GL_STATIC_DRAW);
    glVertexAttribPointer(1, 1, GL_FLOAT, GL_FALSE, 0, nullptr);
    glVertexAttribDivisor(1, 1);
    glEnableVertexAttribArray(1);
    /* Indices, with a restart index for the rows that enable it. */
    const uint16_t indices[14] = { 7, 0, 6, 1, 5, 2, 4, 3, 0, 1, 0xFFFF, 2, 3, 4 };
    GLuint elements = 0;
    glGenBuffers(1, &elements);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, elements);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof(indices), indices, GL_STATIC_DRAW);
    const GLuint commands = buffers[2];
    glBindBuffer(GL_DRAW_INDIRECT_BUFFER, commands);
    const uint32_t stale[5] = { 3, 1, 0, 0, 0 };
    glBufferData(GL_DRAW_INDIRECT_BUFFER, sizeof(stale), stale, GL_STATIC_DRAW);
    const auto pixels = [&] {
        std::vector<uint8_t> p;
        read_window(S, S, &p);
        return p;
    };

    /* What bounds the command: both attributes, the vertices only (the
     * instanced attribute off, reading 0), or nothing (the positions off
     * too, reading the constant `still`). */
    enum bound_by { BOTH, VERTICES, NOTHING };
    const float still[2] = { 0.25f, -0.5f };
    const auto bind = [&](bound_by by) {
        glVertexAttrib2f(0, still[0], still[1]);
        glVertexAttrib1f(1, 0.0f);
        if (by == NOTHING)
            glDisableVertexAttribArray(0);
        else
            glEnableVertexAttribArray(0);
        if (by == BOTH)
            glEnableVertexAttribArray(1);
        else
            glDisableVertexAttribArray(1);
    };
    using vertex = captured_vertex;
    const auto model = [&](bound_by by, uint32_t v, uint32_t instance) {
        const float *at = by == NOTHING ? still : positions[v];
        return vertex{ at[0], at[1], float(v), float(instance),
                       float(v * 10 + instance) + 0.5f + (by == BOTH ? steps[instance] : 0.0f) };
    };
    /* What one run of vertices `v` (between restart indices) captures of
     * each instance in `mode`, primitive by primitive. */
    const auto primitives_of = [](GLenum mode, const std::vector<uint32_t> &v) {
        std::vector<std::vector<uint32_t>> out;
        const size_t count = v.size();
        if (mode == GL_TRIANGLE_STRIP)
            for (size_t k = 0; k + 2 < count; ++k)
                out.push_back(k % 2 ? std::vector<uint32_t>{ v[k + 1], v[k], v[k + 2] }
                                    : std::vector<uint32_t>{ v[k], v[k + 1], v[k + 2] });
        else if (mode == GL_TRIANGLES)
            for (size_t k = 0; k + 2 < count; k += 3)
                out.push_back({ v[k], v[k + 1], v[k + 2] });
        else if (mode == GL_LINE_STRIP)
            for (size_t k = 0; k + 1 < count; ++k)
                out.push_back({ v[k], v[k + 1] });
        else
            for (size_t k = 0; k < count; ++k)
                out.push_back({ v[k] });
        return out;
    };
    struct row {
        const char *name;
        GLenum mode, captured;
        std::vector<uint32_t> command; /* {count, instances, first, base vertex, 0} */
        uint32_t room;                 /* primitives the buffer holds */
        bool draws;                    /* inside the buffers */
        bound_by by = BOTH;
        bool indexed = false;
        bool restart = false;
        bool discard = false; /* rasterizer discard: captured, not drawn */
    };
    const row rows[] = {
        { "a strip from vertex 1, two instances", GL_TRIANGLE_STRIP, GL_TRIANGLES, { 5, 2, 1, 0, 0 }, 64, true },
        { "seven vertices of triangles, three instances", GL_TRIANGLES, GL_TRIANGLES, { 7, 3, 0, 0, 0 }, 64, true },
        { "points from vertex 3", GL_POINTS, GL_POINTS, { 5, 1, 3, 0, 0 }, 64, true },
        { "a line strip of the last vertices", GL_LINE_STRIP, GL_LINES, { 4, 3, 4, 0, 0 }, 64, true },
        /* 2 x 3 triangles a draw, room for 4: the first draw fills it. */
        { "more triangles than the buffer holds", GL_TRIANGLES, GL_TRIANGLES, { 6, 3, 2, 0, 0 }, 4, true },
        { "a strip overflowing in its second draw", GL_TRIANGLE_STRIP, GL_TRIANGLES, { 6, 1, 0, 0, 0 }, 6, true },
        { "vertices past the buffer", GL_TRIANGLES, GL_TRIANGLES, { 3, 1, 7, 0, 0 }, 64, false },
        { "more instances than the attribute holds", GL_TRIANGLES, GL_TRIANGLES, { 3, 4, 0, 0, 0 }, 64, false },
        { "no instance", GL_TRIANGLES, GL_TRIANGLES, { 3, 0, 0, 0, 0 }, 64, false },
        /* From the heap. */
        { "a strip of instances nothing bounds", GL_TRIANGLE_STRIP, GL_TRIANGLES, { 5, 5, 1, 0, 0 }, 64, true,
          VERTICES },
        { "300 instances into room for 100", GL_TRIANGLES, GL_TRIANGLES, { 3, 300, 2, 0, 0 }, 100, true, VERTICES },
        { "points with no vertex bound", GL_POINTS, GL_POINTS, { 37, 3, 5, 0, 0 }, 400, true, NOTHING },
        { "600 vertices of triangles, no vertex bound", GL_TRIANGLES, GL_TRIANGLES, { 600, 3, 0, 0, 0 }, 500, true,
          NOTHING },
        /* Indices: the capture reads them from the command's first, each
         * naming its vertex after the base vertex. */
        { "indexed triangles from index 2, base vertex 1", GL_TRIANGLES, GL_TRIANGLES, { 6, 2, 2, 1, 0 }, 64, true,
          BOTH, true },
        { "an indexed strip, instances nothing bounds", GL_TRIANGLE_STRIP, GL_TRIANGLES, { 4, 4, 2, 0, 0 }, 64,
          true, VERTICES, true },
        { "indexed points, no vertex bound", GL_POINTS, GL_POINTS, { 7, 3, 3, 0, 0 }, 64, true, NOTHING, true },
        { "an indexed strip restarted", GL_TRIANGLE_STRIP, GL_TRIANGLES, { 9, 2, 5, 0, 0 }, 64, true, BOTH, true,
          true },
        { "indexed triangles overflowing", GL_TRIANGLES, GL_TRIANGLES, { 9, 3, 0, 0, 0 }, 7, true, BOTH, true },
        { "indices past the element buffer", GL_TRIANGLES, GL_TRIANGLES, { 3, 1, 12, 0, 0 }, 64, false, BOTH, true },
        { "a base vertex past the vertices", GL_TRIANGLES, GL_TRIANGLES, { 3, 1, 0, 1, 0 }, 64, false, BOTH, true },
        { "a strip, rasterizer discard", GL_TRIANGLE_STRIP, GL_TRIANGLES, { 5, 2, 1, 0, 0 }, 64, true, BOTH, false,
          false, true },
        { "indexed, instances nothing bounds, rasterizer discard", GL_TRIANGLES, GL_TRIANGLES, { 6, 3, 2, 1, 0 }, 64,
          true, VERTICES, true, false, true },
    };
    for (const row &r : rows)
    for (int separate = 0; separate < 2; ++separate) {
        SCOPED_TRACE(r.name);
        SCOPED_TRACE(separate ? "separate buffers" : "one buffer");
        const GLuint program = programs[separate];
        const uint32_t count = r.command[0], instances = r.command[1], first = r.command[2];
        const uint32_t per = r.captured == GL_POINTS ? 1u : r.captured == GL_LINES ? 2u : 3u;
        /* The model: two GPU-read draws (nothing when the command is
         * outside the buffers), then the direct call of a command inside
         * them, appended until the room runs out. */
        std::vector<vertex> want;
        uint32_t captured = 0, generated = 0;
        for (int draw = 0; draw < 3; ++draw) {
            const bool drawn = draw < 2 ? r.draws : true;
            const uint32_t n = drawn ? (draw < 2 ? instances : 1u) : 0u;
            const uint32_t c = draw < 2 ? count : 3u, f = draw < 2 ? first : 0u;
            const bool indexed = draw < 2 && r.indexed;
            /* The runs the command's vertices make (none read of a
             * command that draws nothing: it may lie past the indices). */
            std::vector<std::vector<uint32_t>> runs(1);
            for (uint32_t k = f; n != 0 && k < f + c; ++k) {
                if (indexed && r.restart && indices[k] == 0xFFFF)
                    runs.emplace_back();
                else
                    runs.back().push_back(indexed ? indices[k] + r.command[3] : k);
            }
            std::vector<std::vector<uint32_t>> drawn_primitives;
            for (const std::vector<uint32_t> &run : runs)
                for (const std::vector<uint32_t> &p : primitives_of(r.mode, run))
                    drawn_primitives.push_back(p);
            for (uint32_t i = 0; i < n; ++i)
                for (const std::vector<uint32_t> &p : drawn_primitives) {
                    ++generated;
                    if (captured == r.room)
                        continue;
                    ++captured;
                    for (uint32_t v : p)
                        want.push_back(model(r.by, v, i));
                }
        }
        /* One buffer of whole vertices, or one of v_where and one of
         * v_tag, each with room for `room` primitives and 64 bytes past. */
        const size_t sizes[2] = { separate ? 16u : sizeof(vertex), separate ? 4u : 0u };
        GLuint feedback[2] = {}, queries[2] = {};
        glGenBuffers(2, feedback);
        for (uint32_t b = 0; b < 2; ++b) {
            if (!sizes[b])
                continue;
            const size_t bytes = sizes[b] * per * r.room;
            glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, feedback[b]);
            const std::vector<uint8_t> fill(bytes + 64, 0xA5);
            glBufferData(GL_TRANSFORM_FEEDBACK_BUFFER, GLsizeiptr(fill.size()), fill.data(), GL_STATIC_READ);
            glBindBufferRange(GL_TRANSFORM_FEEDBACK_BUFFER, b, feedback[b], 0, GLsizeiptr(bytes));
        }
        glGenQueries(2, queries);
        bind(r.by);
        if (r.restart)
            glEnable(GL_PRIMITIVE_RESTART_FIXED_INDEX);
        glClear(GL_COLOR_BUFFER_BIT);
        if (r.discard)
            glEnable(GL_RASTERIZER_DISCARD);
        const uint32_t compute_before = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE).modelled;
        std::vector<uint32_t> words = r.command;
        draw_written_command(writer, commands, words, program, [&] {
            glBeginQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN, queries[0]);
            glBeginQuery(GL_PRIMITIVES_GENERATED, queries[1]);
            glBeginTransformFeedback(r.captured);
            for (int draw = 0; draw < 2; ++draw) {
                if (r.indexed)
                    glDrawElementsIndirect(r.mode, GL_UNSIGNED_SHORT, nullptr);
                else
                    glDrawArraysIndirect(r.mode, nullptr);
            }
            glDrawArraysInstanced(r.mode, 0, 3, 1);
            glEndTransformFeedback();
            glEndQuery(GL_PRIMITIVES_GENERATED);
            glEndQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN);
        });
        glDisable(GL_RASTERIZER_DISCARD);
        glFinish();
        ASSERT_EQ(take_error(), no_error);
        char why[256] = {};
        zuno_sim_last_clause_message(why, sizeof(why));
        const zuno_sim_job_counts jobs = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE);
        EXPECT_EQ(jobs.unmodelled, 0u) << why;
        /* The writer; a patch and a capture job a GPU-read draw; the
         * direct call's capture job. */
        EXPECT_EQ(jobs.modelled - compute_before, 1u + 2u * 2u + 1u);
        const std::vector<uint8_t> drawn = pixels();
        if (r.discard) {
            EXPECT_EQ(drawn, std::vector<uint8_t>(S * S * 4, 0)) << "nothing drawn";
        }
        GLuint written = 0, made = 0;
        glGetQueryObjectuiv(queries[0], GL_QUERY_RESULT, &written);
        glGetQueryObjectuiv(queries[1], GL_QUERY_RESULT, &made);
        EXPECT_EQ(written, captured);
        EXPECT_EQ(made, generated);
        for (uint32_t b = 0; b < 2; ++b) {
            if (!sizes[b])
                continue;
            /* The vertices' floats of this buffer, then 0xA5. */
            const size_t bytes = sizes[b] * per * r.room + 64, first_float = b ? 4u : 0u;
            glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, feedback[b]);
            const uint8_t *mapped = static_cast<const uint8_t *>(
                glMapBufferRange(GL_TRANSFORM_FEEDBACK_BUFFER, 0, GLsizeiptr(bytes), GL_MAP_READ_BIT));
            ASSERT_NE(mapped, nullptr);
            for (size_t v = 0; v < want.size(); ++v) {
                std::vector<float> got(sizes[b] / 4);
                memcpy(got.data(), mapped + sizes[b] * v, sizes[b]);
                const std::vector<float> expected(want[v].begin() + first_float,
                                                  want[v].begin() + first_float + sizes[b] / 4);
                EXPECT_EQ(got, expected) << "buffer " << b << " vertex " << v;
            }
            size_t touched = bytes;
            for (size_t at = sizes[b] * want.size(); at < bytes && touched == bytes; ++at)
                if (mapped[at] != 0xA5)
                    touched = at;
            EXPECT_EQ(touched, bytes) << "buffer " << b << ": a byte past the captured vertices was written";
            glUnmapBuffer(GL_TRANSFORM_FEEDBACK_BUFFER);
        }

        /* The direct calls of the same, captured the same way. */
        glClear(GL_COLOR_BUFFER_BIT);
        if (r.discard)
            glEnable(GL_RASTERIZER_DISCARD);
        glBeginTransformFeedback(r.captured);
        for (int draw = 0; draw < 2 && r.draws; ++draw) {
            if (r.indexed)
                glDrawElementsInstancedBaseVertex(r.mode, (GLsizei)count, GL_UNSIGNED_SHORT,
                                                  reinterpret_cast<const void *>(uintptr_t(first) * 2),
                                                  (GLsizei)instances, (GLint)r.command[3]);
            else
                glDrawArraysInstanced(r.mode, (GLint)first, (GLsizei)count, (GLsizei)instances);
        }
        glDrawArraysInstanced(r.mode, 0, 3, 1);
        glEndTransformFeedback();
        glDisable(GL_RASTERIZER_DISCARD);
        EXPECT_EQ(pixels(), drawn);
        EXPECT_EQ(take_error(), no_error);
        glDisable(GL_PRIMITIVE_RESTART_FIXED_INDEX);
        glDeleteQueries(2, queries);
        glDeleteBuffers(2, feedback);
    }

    /* 2^20 vertices of 64 instances, no vertex bound: past the batch's
     * heap. Nothing is drawn or captured and glFinish reports the lost
     * batch; the next batch has a heap of its own and captures again. */
    {
        SCOPED_TRACE("past the heap");
        bind(NOTHING);
        const size_t bytes = sizeof(vertex) * 3 * 16;
        GLuint feedback = 0, query = 0;
        glGenBuffers(1, &feedback);
        glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, feedback);
        const std::vector<uint8_t> fill(bytes, 0xA5);
        glBufferData(GL_TRANSFORM_FEEDBACK_BUFFER, GLsizeiptr(bytes), fill.data(), GL_STATIC_READ);
        glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, feedback);
        glGenQueries(1, &query);
        draw_written_command(writer, commands, { 1u << 20, 64, 0, 0, 0 }, programs[0], [&] {
            glClear(GL_COLOR_BUFFER_BIT);
            glBeginTransformFeedback(GL_TRIANGLES);
            glDrawArraysIndirect(GL_TRIANGLES, nullptr);
            glEndTransformFeedback();
        });
        const std::vector<uint8_t> blank(S * S * 4, 0);
        EXPECT_EQ(pixels(), blank) << "nothing drawn";
        glFinish();
        EXPECT_EQ(take_error(), err(GLES_OUT_OF_MEMORY, 1)) << "the batch's heap overflowed";
        /* The lost batch's buffer holds nothing known: a fresh one. */
        glDeleteBuffers(1, &feedback);
        glGenBuffers(1, &feedback);
        glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, feedback);
        glBufferData(GL_TRANSFORM_FEEDBACK_BUFFER, GLsizeiptr(bytes), fill.data(), GL_STATIC_READ);
        glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, feedback);
        /* After a direct draw, which the vertex job may capture itself
         * (moving the CPU's write position): the command appends. */
        draw_written_command(writer, commands, { 3, 2, 0, 0, 0 }, programs[0], [&] {
            glBeginQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN, query);
            glBeginTransformFeedback(GL_TRIANGLES);
            glDrawArrays(GL_TRIANGLES, 3, 3);
            glDrawArraysIndirect(GL_TRIANGLES, nullptr);
            glEndTransformFeedback();
            glEndQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN);
        });
        glFinish();
        EXPECT_EQ(take_error(), no_error);
        GLuint written = 0;
        glGetQueryObjectuiv(query, GL_QUERY_RESULT, &written);
        EXPECT_EQ(written, 3u);
        std::vector<vertex> want;
        for (uint32_t v = 3; v < 6; ++v)
            want.push_back(model(NOTHING, v, 0));
        for (uint32_t i = 0; i < 2; ++i)
            for (uint32_t v = 0; v < 3; ++v)
                want.push_back(model(NOTHING, v, i));
        expect_captured(GL_TRANSFORM_FEEDBACK_BUFFER, want, bytes);
        glDeleteQueries(1, &query);
        glDeleteBuffers(1, &feedback);
    }
    glBindVertexArray(0);
    glDeleteVertexArrays(1, &vao);
    glDeleteBuffers(3, buffers);
    glDeleteBuffers(1, &elements);
    glDeleteProgram(programs[0]);
    glDeleteProgram(programs[1]);
    glDeleteProgram(writer);
}

/* A geometry stage behind a written command, under capture, is read on
 * the GPU: when the buffers bound the command the capture walks the
 * stage's lists in the geometry jobs' own memory, filled with restart
 * indices before the jobs run, so that invocations the command does not
 * make add nothing; when nothing bounds the instances or the vertices,
 * or the bound's outputs are too large to size on the CPU, the patch job
 * places a stage's one list in the heap and the capture walks it there,
 * as far as the geometry jobs wrote it. Stages taking adjacency are read
 * so too, from either memory: every adjacency mode, of arrays and of
 * indices with base vertex and restart, its adjacent vertices reaching
 * the stage. A stage writing gl_Layer, or fixed counts in several
 * layers, writes a list a layer in the jobs' own memory, whose records
 * the jobs splitting them for the command write on the GPU; the capture
 * merges them back into the order the primitives were emitted in. With
 * the writer's job held, two GPU-read draws (the second appending)
 * capture the bytes and the query counts of a CPU model of what the
 * stage emits (in emission order, a point's invocations in turn, strips
 * as the lines or triangles they make, whole primitives only and none
 * past the buffer's room), as the same direct calls do, and draw their
 * window (or each layer of a layered framebuffer); for counts the
 * compiler fixes and counts the run tells; a command past the buffers
 * captures nothing, and one past the heap nothing (the batch fails, the
 * next one captures). An adjacency command without a geometry stage is
 * refused as its direct call is (no capture mode takes adjacency),
 * capturing nothing. */
TEST_F(draw_test, a_captured_command_the_gpu_writes_runs_its_geometry_stage_on_the_gpu)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 32, H = 32, LAYERS = 3;
    bind_window(W, H);
    const GLuint writer = command_writer();
    ASSERT_NE(writer, 0u);
    float at[16][2];
    for (uint32_t k = 0; k < 16; ++k) {
        at[k][0] = -0.75f + 0.5f * float(k % 4) + (k >= 8 ? 0.0625f : 0.0f);
        at[k][1] = -0.5f + float(k / 4 % 2);
    }
    GLuint vao = 0, buffers[4] = {};
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    glGenBuffers(4, buffers);
    glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
    glBufferData(GL_ARRAY_BUFFER, sizeof(at), at, GL_STATIC_DRAW);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(0);
    /* Instances each moved and tagged by its own value (a row's count of
     * them, or none: nothing bounds the instances). */
    std::vector<float> shifts(256);
    for (size_t i = 0; i < shifts.size(); ++i)
        shifts[i] = i == 1 ? 100.0f : 0.5f * float(i);
    glBindBuffer(GL_ARRAY_BUFFER, buffers[1]);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(shifts.size() * sizeof(float)), shifts.data(), GL_STATIC_DRAW);
    glVertexAttribPointer(1, 1, GL_FLOAT, GL_FALSE, 0, nullptr);
    glVertexAttribDivisor(1, 1);
    /* Without the position array nothing bounds the vertices: every
     * point at the attribute's value. */
    glVertexAttrib2f(0, 0.25f, -0.25f);
    glVertexAttrib1f(1, 7.0f);
    const auto bind_arrays = [&](uint32_t instances_bound, bool vertices_bound) {
        if (vertices_bound)
            glEnableVertexAttribArray(0);
        else
            glDisableVertexAttribArray(0);
        if (instances_bound) {
            glBindBuffer(GL_ARRAY_BUFFER, buffers[1]);
            glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(instances_bound * sizeof(float)), shifts.data(),
                         GL_STATIC_DRAW);
            glEnableVertexAttribArray(1);
        } else {
            glDisableVertexAttribArray(1);
        }
    };
    const GLuint commands = buffers[2], elements = buffers[3];
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, elements);
    const uint32_t stale[5] = { 1, 1, 0, 0, 0 };
    glBindBuffer(GL_DRAW_INDIRECT_BUFFER, commands);
    glBufferData(GL_DRAW_INDIRECT_BUFFER, sizeof(stale), stale, GL_STATIC_DRAW);
    /* A layered framebuffer of three layers, each read through its own
     * attachment of a read framebuffer. */
    GLuint array = 0, layered_fb = 0, read_fb = 0;
    glGenTextures(1, &array);
    glBindTexture(GL_TEXTURE_2D_ARRAY, array);
    glTexStorage3D(GL_TEXTURE_2D_ARRAY, 1, GL_RGBA8, W, H, LAYERS);
    glGenFramebuffers(1, &layered_fb);
    glGenFramebuffers(1, &read_fb);
    glBindFramebuffer(GL_FRAMEBUFFER, layered_fb);
    glFramebufferTexture(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, array, 0);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    /* The instance's shift moves it by a power-of-two fraction, exact in
     * every float step, so that the model computes the same bits. */
    const char *vertex_source = R"(#version 320 es
layout(location = 0) in vec2 vertex;
layout(location = 1) in float a_shift;
out vec2 v_at;
out float v_shift;
void main()
{
    v_at = vertex + vec2(0.0, a_shift * 0.0009765625);
    v_shift = a_shift;
    gl_Position = vec4(v_at, 0.0, 1.0);
}
)";
    const char *fragment_source = R"(#version 320 es
precision mediump float;
out vec4 o;
void main()
{
    o = vec4(1.0);
}
)";
    const std::string head = "#version 320 es\nin vec2 v_at[];\nin float v_shift[];\nout vec4 g_where;\n"
                             "out float g_tag;\n";
    const std::string tag = "g_tag = float(gl_PrimitiveIDIn * 10 + k) + 0.5 + v_shift[0];\n";
    const std::string emit = "g_where = vec4(v_at[0], float(gl_PrimitiveIDIn), float(k));\n" + tag;
    /* Each point a square (counts the compiler fixes: no loop), or a line
     * strip of p % 4 + 1 vertices (counts the run tells). */
    std::string corners;
    for (int k = 0; k < 4; ++k)
        corners += "{\nconst int k = " + std::to_string(k) + ";\n" + emit +
                   "gl_Position = vec4(v_at[0] + 0.125 * vec2(k % 2 == 0 ? -1.0 : 1.0, "
                   "k < 2 ? -1.0 : 1.0), 0.0, 1.0);\nEmitVertex();\n}\n";
    const std::string square = head +
                               "layout(points) in;\nlayout(triangle_strip, max_vertices = 4) out;\nvoid main()\n{\n" +
                               corners + "}\n";
    const std::string strip = head + "layout(points) in;\nlayout(line_strip, max_vertices = 4) out;\nvoid main()\n{\n"
                                     "for (int k = 0; k <= gl_PrimitiveIDIn % 4; ++k) {\n" + emit +
                              "gl_Position = vec4(v_at[0], 0.0, 1.0);\nEmitVertex();\n}\n}\n";
    /* 32 squares a point, each invocation's tagged apart (counted: a
     * loop). */
    const std::string squares = head +
                                "layout(points, invocations = 32) in;\nlayout(triangle_strip, max_vertices = 4) out;\n"
                                "void main()\n{\nfor (int k = 0; k < 4; ++k) {\n" + emit +
                                "g_tag += 1000.0 * float(gl_InvocationID);\n"
                                "gl_Position = vec4(v_at[0] + 0.125 * vec2(k % 2 == 0 ? -1.0 : 1.0, "
                                "k < 2 ? -1.0 : 1.0), 0.0, 1.0);\nEmitVertex();\n}\n}\n";
    /* Each line with adjacency its middle line, vertex k naming the
     * adjacent vertex at its end (fixed counts); each triangle with
     * adjacency its triangle, vertex k naming the next input vertex, and
     * odd primitives the triangle of the adjacent vertices too (counts the
     * run tells). */
    const std::string lines_adjacency =
        head + "layout(lines_adjacency) in;\nlayout(line_strip, max_vertices = 2) out;\nvoid main()\n{\n"
               "for (int k = 0; k < 2; ++k) {\ng_where = vec4(v_at[k + 1], v_at[3 * k]);\n" + tag +
        "gl_Position = vec4(v_at[k + 1], 0.0, 1.0);\nEmitVertex();\n}\n}\n";
    /* The same lines, primitive p into layer p % 3. */
    std::string layered_lines_adjacency = lines_adjacency;
    layered_lines_adjacency.insert(layered_lines_adjacency.find("g_where ="), "gl_Layer = gl_PrimitiveIDIn % 3;\n");
    const std::string triangle = "g_where = vec4(v_at[k], v_at[NEXT]);\n" + tag +
                                 "gl_Position = vec4(v_at[k], 0.0, 1.0);\nEmitVertex();\n}\n";
    std::string triangles_adjacency =
        head + "layout(triangles_adjacency) in;\nlayout(triangle_strip, max_vertices = 6) out;\nvoid main()\n{\n"
               "for (int k = 0; k < 6; k += 2) {\n" + triangle +
        "if (gl_PrimitiveIDIn % 2 == 1) {\nEndPrimitive();\nfor (int k = 1; k < 6; k += 2) {\n" + triangle + "}\n}\n";
    for (const char *next : { "k + 1", "k - 1" })
        triangles_adjacency.replace(triangles_adjacency.find("NEXT"), 4, next);
    /* Quad k of a point into layer TARGETS[k] (5: out of range, captured
     * but not drawn): p % 4 + 1 quads of point p (counts the run tells),
     * or all four (counts the compiler fixes, a run a layer). */
    const int TARGETS[4] = { 2, 0, 5, 1 };
    const std::string layer_corner = "void corner(int k, int layer, int v)\n{\ngl_Layer = layer;\n"
                                     "g_where = vec4(float(layer), float(gl_PrimitiveIDIn), float(k), v_shift[0]);\n"
                                     "g_tag = float(gl_PrimitiveIDIn * 100 + k * 10 + v) + 0.5;\n"
                                     "gl_Position = vec4(v_at[0] + 0.125 * vec2(v % 2 == 0 ? -1.0 : 1.0, "
                                     "v < 2 ? -1.0 : 1.0), 0.0, 1.0);\nEmitVertex();\n}\n"
                                     "void quad(int k, int layer)\n{\ncorner(k, layer, 0); corner(k, layer, 1); "
                                     "corner(k, layer, 2); corner(k, layer, 3);\nEndPrimitive();\n}\n";
    const std::string layer_head = head + "layout(points) in;\nlayout(triangle_strip, max_vertices = 16) out;\n" +
                                   layer_corner;
    const std::string counted_layers = layer_head + "void main()\n{\nconst int targets[4] = int[](2, 0, 5, 1);\n"
                                                    "for (int k = 0; k <= gl_PrimitiveIDIn % 4; ++k)\n"
                                                    "quad(k, targets[k]);\n}\n";
    const std::string fixed_layers = layer_head + "void main()\n{\nquad(0, 2); quad(1, 0); quad(2, 5); quad(3, 1);\n}\n";
    /* Two invocations a point, invocation n's quads numbered from 4n. */
    const std::string invoked_head = head + "layout(points, invocations = 2) in;\n"
                                            "layout(triangle_strip, max_vertices = 16) out;\n" +
                                     layer_corner;
    const std::string invoked_counted = invoked_head + "void main()\n{\nconst int targets[4] = int[](2, 0, 5, 1);\n"
                                                       "for (int k = 0; k <= (gl_PrimitiveIDIn + gl_InvocationID) % 4; "
                                                       "++k)\nquad(k + 4 * gl_InvocationID, targets[k]);\n}\n";
    const std::string invoked_fixed = invoked_head + "void main()\n{\nint n = 4 * gl_InvocationID;\n"
                                                     "quad(n, 2); quad(n + 1, 0); quad(n + 2, 5); quad(n + 3, 1);\n}\n";

    using vertex = captured_vertex;
    /* Vertex v of instance i as the vertex stage hands it on: the
     * attributes' values when nothing bounds them. */
    uint32_t modelled_instances = 2;
    bool modelled_vertices = true;
    const auto place = [&](uint32_t v, uint32_t i) {
        const float shift = modelled_instances ? shifts[i] : 7.0f;
        return modelled_vertices ? std::array<float, 2>{ at[v][0], at[v][1] + shift * 0.0009765625f }
                              : std::array<float, 2>{ 0.25f, -0.25f + shift * 0.0009765625f };
    };
    const auto tagged = [&](std::array<float, 2> a, std::array<float, 2> b, uint32_t p, uint32_t k, uint32_t i) {
        return vertex{ a[0], a[1], b[0], b[1], float(p * 10 + k) + 0.5f + (modelled_instances ? shifts[i] : 7.0f) };
    };
    /* The primitives a stage emits for input primitive p (its vertices in
     * gl_in order) of instance i, each as the vertices captured. */
    const auto emitted = [&](const std::string *stage, const std::vector<uint32_t> &in, uint32_t p, uint32_t i) {
        std::vector<std::vector<vertex>> out;
        const auto where = [&](uint32_t k) { return std::array<float, 2>{ float(p), float(k) }; };
        if (stage == &square || stage == &squares) {
            /* Each invocation's strip, its tag moved by 1000 an invocation. */
            for (uint32_t n = 0; n < (stage == &squares ? 32u : 1u); ++n)
                for (const auto &t : { std::array<uint32_t, 3>{ 0, 1, 2 }, std::array<uint32_t, 3>{ 2, 1, 3 } }) {
                    out.emplace_back();
                    for (const uint32_t k : t) {
                        out.back().push_back(tagged(place(in[0], i), where(k), p, k, i));
                        out.back().back()[4] += 1000.0f * float(n);
                    }
                }
        } else if (stage == &strip) {
            for (uint32_t k = 0; k < p % 4; ++k)
                out.push_back({ tagged(place(in[0], i), where(k), p, k, i),
                                tagged(place(in[0], i), where(k + 1), p, k + 1, i) });
        } else if (stage == &counted_layers || stage == &fixed_layers || stage == &invoked_counted ||
                   stage == &invoked_fixed) {
            /* Each quad two triangles, a point's invocations in turn. */
            const bool fixed = stage == &fixed_layers || stage == &invoked_fixed;
            const uint32_t invocations = stage == &invoked_counted || stage == &invoked_fixed ? 2u : 1u;
            for (uint32_t n = 0; n < invocations; ++n)
                for (uint32_t k = 0; k < (fixed ? 4u : (p + n) % 4u + 1u); ++k)
                    for (const auto &t : { std::array<uint32_t, 3>{ 0, 1, 2 }, std::array<uint32_t, 3>{ 2, 1, 3 } }) {
                        out.emplace_back();
                        for (const uint32_t v : t)
                            out.back().push_back(vertex{ float(TARGETS[k]), float(p), float(k + 4 * n),
                                                         modelled_instances ? shifts[i] : 7.0f,
                                                         float(p * 100 + (k + 4 * n) * 10 + v) + 0.5f });
                    }
        } else if (stage == &lines_adjacency || stage == &layered_lines_adjacency) {
            out.push_back({ tagged(place(in[1], i), place(in[0], i), p, 0, i),
                            tagged(place(in[2], i), place(in[3], i), p, 1, i) });
        } else {
            out.emplace_back();
            for (uint32_t k = 0; k < 6; k += 2)
                out.back().push_back(tagged(place(in[k], i), place(in[k + 1], i), p, k, i));
            if (p % 2 == 1) {
                out.emplace_back();
                for (uint32_t k = 1; k < 6; k += 2)
                    out.back().push_back(tagged(place(in[k], i), place(in[k - 1], i), p, k, i));
            }
        }
        return out;
    };
    /* The input primitives of one run of vertex numbers, in gl_in order. */
    const auto primitives_of_run = [](GLenum mode, const std::vector<uint32_t> &run) {
        std::vector<std::vector<uint32_t>> out;
        const size_t n = run.size();
        const auto take = [&](std::initializer_list<size_t> at) {
            out.emplace_back();
            for (const size_t a : at)
                out.back().push_back(run[a]);
        };
        if (mode == GL_POINTS)
            for (size_t j = 0; j < n; ++j)
                take({ j });
        for (size_t j = 0; mode == GL_LINES_ADJACENCY && j + 4 <= n; j += 4)
            take({ j, j + 1, j + 2, j + 3 });
        for (size_t j = 0; mode == GL_LINE_STRIP_ADJACENCY && j + 4 <= n; ++j)
            take({ j, j + 1, j + 2, j + 3 });
        for (size_t j = 0; mode == GL_TRIANGLES_ADJACENCY && j + 6 <= n; j += 6)
            take({ j, j + 1, j + 2, j + 3, j + 4, j + 5 });
        const uint32_t triangles = n >= 6 ? uint32_t(n - 4) / 2 : 0u;
        for (uint32_t t = 0; mode == GL_TRIANGLE_STRIP_ADJACENCY && t < triangles; ++t) {
            uint32_t v[6];
            zuno_test_strip_adjacency_triangle(t, triangles, v);
            take({ v[0], v[1], v[2], v[3], v[4], v[5] });
        }
        return out;
    };
    struct row {
        const char *what;
        const std::string *geometry; /* null: none */
        GLenum mode, captured;
        GLenum type;                   /* 0: arrays */
        std::vector<uint32_t> indices; /* the element buffer's, restart indices all ones */
        std::vector<uint32_t> command; /* {count, instances, first, base vertex, 0} */
        bool draws;
        uint32_t room;                /* primitives the buffer holds (0: room for all) */
        uint32_t instances_bound = 2; /* 0: nothing bounds them */
        bool vertices_bound = true;
        bool layered = false; /* into the three-layer framebuffer (else the window) */
        bool discard = false; /* rasterizer discard: captured, nothing drawn */
    };
    constexpr uint32_t R = 0xFFFFFFFFu;
    const row rows[] = {
        { "squares from point 2, two instances", &square, GL_POINTS, GL_TRIANGLES, 0, {}, { 5, 2, 2, 0, 0 }, true,
          0 },
        { "one square", &square, GL_POINTS, GL_TRIANGLES, 0, {}, { 1, 1, 6, 0, 0 }, true, 0 },
        { "strips of counted lengths, two instances", &strip, GL_POINTS, GL_LINES, 0, {}, { 6, 2, 1, 0, 0 }, true,
          0 },
        { "points past the buffer", &square, GL_POINTS, GL_TRIANGLES, 0, {}, { 3, 1, 15, 0, 0 }, false, 0 },
        { "more instances than the attribute holds", &strip, GL_POINTS, GL_LINES, 0, {}, { 2, 3, 0, 0, 0 }, false,
          0 },
        /* From the heap: nothing bounds the instances. */
        { "squares of instances nothing bounds", &square, GL_POINTS, GL_TRIANGLES, 0, {}, { 5, 3, 2, 0, 0 }, true, 0,
          0 },
        { "strips of instances nothing bounds", &strip, GL_POINTS, GL_LINES, 0, {}, { 7, 2, 1, 0, 0 }, true, 0, 0 },
        { "squares past the buffer's room", &square, GL_POINTS, GL_TRIANGLES, 0, {}, { 6, 2, 0, 0, 0 }, true, 4, 0 },
        { "strips past the buffer's room", &strip, GL_POINTS, GL_LINES, 0, {}, { 8, 2, 0, 0, 0 }, true, 5, 0 },
        /* No vertex bound: the command's own primitives from the heap. */
        { "squares of vertices nothing bounds", &square, GL_POINTS, GL_TRIANGLES, 0, {}, { 40, 2, 3, 0, 0 }, true,
          273, 2, false },
        { "strips of vertices and instances nothing bounds", &strip, GL_POINTS, GL_LINES, 0, {}, { 9, 3, 0, 0, 0 },
          true, 0, 0, false },
        /* Outputs of 16 points x 256 instances x 32 invocations: too many
         * for the CPU to size. */
        { "32 invocations a point of a large bound", &squares, GL_POINTS, GL_TRIANGLES, 0, {}, { 2, 2, 4, 0, 0 },
          true, 0, 256 },
        { "32 invocations past the buffer's room", &squares, GL_POINTS, GL_TRIANGLES, 0, {}, { 3, 1, 9, 0, 0 }, true,
          16, 256 },
        { "32 invocations past the vertices", &squares, GL_POINTS, GL_TRIANGLES, 0, {}, { 3, 1, 15, 0, 0 }, false, 0,
          256 },
        { "lines with adjacency from vertex 0, two instances", &lines_adjacency, GL_LINES_ADJACENCY, GL_LINES, 0, {},
          { 8, 2, 0, 0, 0 }, true, 0 },
        { "a line strip with adjacency from vertex 1", &lines_adjacency, GL_LINE_STRIP_ADJACENCY, GL_LINES, 0, {},
          { 7, 1, 1, 0, 0 }, true, 0 },
        { "a restarted line strip with adjacency of shorts, base vertex 1, two instances", &lines_adjacency,
          GL_LINE_STRIP_ADJACENCY, GL_LINES, GL_UNSIGNED_SHORT, { 6, 0, 1, 2, 5, R, 3, 4, 5, 6, 2 },
          { 10, 2, 1, 1, 0 }, true, 0 },
        { "lines with adjacency past the buffers' room", &lines_adjacency, GL_LINES_ADJACENCY, GL_LINES, 0, {},
          { 8, 2, 0, 0, 0 }, true, 5 },
        { "triangles with adjacency of bytes, two instances", &triangles_adjacency, GL_TRIANGLES_ADJACENCY,
          GL_TRIANGLES, GL_UNSIGNED_BYTE, { 0, 1, 2, 3, 4, 5, 7, 6, 5, 4, 3, 2 }, { 12, 2, 0, 0, 0 }, true, 0 },
        { "a triangle strip with adjacency from vertex 0, two instances", &triangles_adjacency,
          GL_TRIANGLE_STRIP_ADJACENCY, GL_TRIANGLES, 0, {}, { 8, 2, 0, 0, 0 }, true, 0 },
        { "a restarted triangle strip with adjacency of ints, base vertex 2", &triangles_adjacency,
          GL_TRIANGLE_STRIP_ADJACENCY, GL_TRIANGLES, GL_UNSIGNED_INT, { 9, 0, 1, 2, 3, 4, 5, R, 0, 2, 4, 1, 3, 5 },
          { 13, 1, 1, 2, 0 }, true, 0 },
        { "a triangle strip with adjacency past the buffers' room", &triangles_adjacency,
          GL_TRIANGLE_STRIP_ADJACENCY, GL_TRIANGLES, 0, {}, { 8, 2, 0, 0, 0 }, true, 7 },
        { "adjacency indices past the element buffer", &triangles_adjacency, GL_TRIANGLES_ADJACENCY, GL_TRIANGLES,
          GL_UNSIGNED_SHORT, { 0, 1, 2, 3, 4, 5, 6 }, { 6, 1, 2, 0, 0 }, false, 0 },
        { "lines with adjacency past the vertices", &lines_adjacency, GL_LINES_ADJACENCY, GL_LINES, 0, {},
          { 4, 1, 13, 0, 0 }, false, 0 },
        { "no whole triangle with adjacency", &triangles_adjacency, GL_TRIANGLE_STRIP_ADJACENCY, GL_TRIANGLES, 0, {},
          { 5, 2, 0, 0, 0 }, true, 0 },
        { "no instance", &lines_adjacency, GL_LINE_STRIP_ADJACENCY, GL_LINES, 0, {}, { 6, 0, 0, 0, 0 }, true, 0 },
        /* Adjacency from the heap. */
        { "lines with adjacency of instances nothing bounds", &lines_adjacency, GL_LINES_ADJACENCY, GL_LINES, 0, {},
          { 8, 3, 0, 0, 0 }, true, 0, 0 },
        { "a restarted triangle strip with adjacency of ints, instances nothing bounds", &triangles_adjacency,
          GL_TRIANGLE_STRIP_ADJACENCY, GL_TRIANGLES, GL_UNSIGNED_INT, { 9, 0, 1, 2, 3, 4, 5, R, 0, 2, 4, 1, 3, 5 },
          { 13, 3, 1, 2, 0 }, true, 0, 0 },
        { "a triangle strip with adjacency of instances nothing bounds past the buffer's room", &triangles_adjacency,
          GL_TRIANGLE_STRIP_ADJACENCY, GL_TRIANGLES, 0, {}, { 8, 3, 0, 0, 0 }, true, 7, 0 },
        /* Adjacency with no vertex bound: the command's own primitives
         * from the heap, an attribute stepping per instance. */
        { "lines with adjacency of vertices nothing bounds, two instances", &lines_adjacency, GL_LINES_ADJACENCY,
          GL_LINES, 0, {}, { 8, 2, 0, 0, 0 }, true, 0, 2, false },
        { "lines with adjacency of vertices nothing bounds, 40 instances", &lines_adjacency, GL_LINES_ADJACENCY,
          GL_LINES, 0, {}, { 9, 40, 1, 0, 0 }, true, 0, 40, false },
        { "a line strip with adjacency of vertices nothing bounds", &lines_adjacency, GL_LINE_STRIP_ADJACENCY,
          GL_LINES, 0, {}, { 9, 2, 0, 0, 0 }, true, 0, 2, false },
        { "a line strip with adjacency of vertices nothing bounds, 40 instances", &lines_adjacency,
          GL_LINE_STRIP_ADJACENCY, GL_LINES, 0, {}, { 6, 40, 3, 0, 0 }, true, 0, 40, false },
        { "triangles with adjacency of vertices nothing bounds, two instances", &triangles_adjacency,
          GL_TRIANGLES_ADJACENCY, GL_TRIANGLES, 0, {}, { 12, 2, 0, 0, 0 }, true, 0, 2, false },
        { "triangles with adjacency of vertices and instances nothing bounds", &triangles_adjacency,
          GL_TRIANGLES_ADJACENCY, GL_TRIANGLES, 0, {}, { 12, 3, 0, 0, 0 }, true, 0, 0, false },
        { "a triangle strip with adjacency of vertices nothing bounds, two instances", &triangles_adjacency,
          GL_TRIANGLE_STRIP_ADJACENCY, GL_TRIANGLES, 0, {}, { 10, 2, 0, 0, 0 }, true, 0, 2, false },
        { "a triangle strip with adjacency of vertices nothing bounds, 40 instances", &triangles_adjacency,
          GL_TRIANGLE_STRIP_ADJACENCY, GL_TRIANGLES, 0, {}, { 8, 40, 2, 0, 0 }, true, 0, 40, false },
        { "lines with adjacency and no geometry stage: refused", nullptr, GL_LINES_ADJACENCY, GL_LINES, 0, {},
          { 8, 1, 0, 0, 0 }, false, 0 },
        { "gl_Layer into three layers, two instances", &counted_layers, GL_POINTS, GL_TRIANGLES, 0, {},
          { 5, 2, 2, 0, 0 }, true, 0, 2, true, true },
        { "gl_Layer, overflowing in the second draw", &counted_layers, GL_POINTS, GL_TRIANGLES, 0, {},
          { 5, 2, 2, 0, 0 }, true, 60, 2, true, true },
        { "gl_Layer into the window (ignored)", &counted_layers, GL_POINTS, GL_TRIANGLES, 0, {}, { 4, 1, 3, 0, 0 },
          true, 0, 2, true, false },
        { "gl_Layer, points past the buffer", &counted_layers, GL_POINTS, GL_TRIANGLES, 0, {}, { 3, 2, 15, 0, 0 },
          false, 0, 2, true, true },
        { "fixed counts in four layers, two instances", &fixed_layers, GL_POINTS, GL_TRIANGLES, 0, {},
          { 3, 2, 1, 0, 0 }, true, 0, 2, true, true },
        { "fixed counts in four layers, overflowing in the first draw", &fixed_layers, GL_POINTS, GL_TRIANGLES, 0,
          {}, { 3, 2, 1, 0, 0 }, true, 21, 2, true, true },
        { "fixed counts in four layers into the window", &fixed_layers, GL_POINTS, GL_TRIANGLES, 0, {},
          { 2, 1, 5, 0, 0 }, true, 0, 2, true, false },
        { "fixed counts in four layers, more instances than the attribute holds", &fixed_layers, GL_POINTS,
          GL_TRIANGLES, 0, {}, { 2, 3, 0, 0, 0 }, false, 0, 2, true, true },
        { "gl_Layer, indices from index 1, two instances", &counted_layers, GL_POINTS, GL_TRIANGLES,
          GL_UNSIGNED_SHORT, { 6, 1, 4, 2, 0, 3 }, { 4, 2, 1, 0, 0 }, true, 0, 2, true, true },
        { "fixed counts in four layers, indices from index 2", &fixed_layers, GL_POINTS, GL_TRIANGLES,
          GL_UNSIGNED_SHORT, { 6, 1, 4, 2, 0, 3 }, { 3, 2, 2, 0, 0 }, true, 0, 2, true, true },
        { "gl_Layer, two invocations a point, two instances", &invoked_counted, GL_POINTS, GL_TRIANGLES, 0, {},
          { 3, 2, 3, 0, 0 }, true, 0, 2, true, true },
        { "fixed counts, two invocations a point, overflowing in the second draw", &invoked_fixed, GL_POINTS,
          GL_TRIANGLES, 0, {}, { 2, 2, 0, 0, 0 }, true, 100, 2, true, true },
        { "gl_Layer under rasterizer discard", &counted_layers, GL_POINTS, GL_TRIANGLES, 0, {}, { 5, 2, 2, 0, 0 },
          true, 0, 2, true, true, true },
        { "a restarted line strip with adjacency of shorts into three layers, two instances",
          &layered_lines_adjacency, GL_LINE_STRIP_ADJACENCY, GL_LINES, GL_UNSIGNED_SHORT,
          { 6, 0, 1, 2, 5, R, 3, 4, 5, 6, 2 }, { 10, 2, 1, 1, 0 }, true, 0, 2, true, true },
    };
    /* Captures `draw` twice into a fresh buffer of `bytes`: its bytes,
     * the written and generated primitives and the window or every
     * layer. */
    struct result {
        std::vector<uint8_t> bytes, pixels;
        GLuint written, generated;
    };
    const auto capture = [&](const row &r, size_t bytes,
                             const std::function<void(const std::function<void()> &)> &around,
                             const std::function<void()> &draw) {
        result out = {};
        GLuint feedback = 0, queries[2] = {};
        glGenBuffers(1, &feedback);
        glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, feedback);
        const std::vector<uint8_t> fill(bytes, 0xA5);
        glBufferData(GL_TRANSFORM_FEEDBACK_BUFFER, GLsizeiptr(bytes), fill.data(), GL_STATIC_READ);
        glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, feedback);
        glGenQueries(2, queries);
        glBindFramebuffer(GL_FRAMEBUFFER, r.layered ? layered_fb : 0);
        glClear(GL_COLOR_BUFFER_BIT);
        if (r.discard)
            glEnable(GL_RASTERIZER_DISCARD);
        around([&] {
            glBeginQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN, queries[0]);
            glBeginQuery(GL_PRIMITIVES_GENERATED, queries[1]);
            glBeginTransformFeedback(r.captured);
            draw();
            draw();
            glEndTransformFeedback();
            glEndQuery(GL_PRIMITIVES_GENERATED);
            glEndQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN);
        });
        glDisable(GL_RASTERIZER_DISCARD);
        glFinish();
        EXPECT_EQ(take_error(), no_error);
        if (!r.layered) {
            read_window(W, H, &out.pixels);
        } else {
            glBindFramebuffer(GL_READ_FRAMEBUFFER, read_fb);
            for (GLint l = 0; l < (GLint)LAYERS; ++l) {
                glFramebufferTextureLayer(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, array, 0, l);
                std::vector<uint8_t> layer;
                read_window(W, H, &layer);
                out.pixels.insert(out.pixels.end(), layer.begin(), layer.end());
            }
        }
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glGetQueryObjectuiv(queries[0], GL_QUERY_RESULT, &out.written);
        glGetQueryObjectuiv(queries[1], GL_QUERY_RESULT, &out.generated);
        const uint8_t *mapped = static_cast<const uint8_t *>(
            glMapBufferRange(GL_TRANSFORM_FEEDBACK_BUFFER, 0, GLsizeiptr(bytes), GL_MAP_READ_BIT));
        EXPECT_NE(mapped, nullptr);
        if (mapped)
            out.bytes.assign(mapped, mapped + bytes);
        glUnmapBuffer(GL_TRANSFORM_FEEDBACK_BUFFER);
        glDeleteQueries(2, queries);
        glDeleteBuffers(1, &feedback);
        return out;
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const GLuint program = r.geometry ? linked_with_geometry(vertex_source, r.geometry->c_str(), fragment_source,
                                                                 { "g_where", "g_tag" })
                                          : linked_from_sources(vertex_source, fragment_source, { "v_at", "v_shift" });
        ASSERT_NE(program, 0u);
        glUseProgram(program);
        bind_arrays(r.instances_bound, r.vertices_bound);
        modelled_instances = r.instances_bound;
        modelled_vertices = r.vertices_bound;
        const uint32_t count = r.command[0], instances = r.command[1], first = r.command[2];
        const int32_t base = int32_t(r.command[3]);
        const uint32_t size = r.type == GL_UNSIGNED_BYTE ? 1u : r.type == GL_UNSIGNED_SHORT ? 2u : 4u;
        const uint32_t restart = r.type ? uint32_t(0xFFFFFFFFull >> (32 - 8 * size)) : 0u;
        std::vector<uint8_t> index_bytes;
        for (const uint32_t index : r.indices) {
            const uint32_t value = index == R ? restart : index;
            index_bytes.insert(index_bytes.end(), reinterpret_cast<const uint8_t *>(&value),
                               reinterpret_cast<const uint8_t *>(&value) + size);
        }
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(index_bytes.size()), index_bytes.data(), GL_STATIC_DRAW);
        if (r.type)
            glEnable(GL_PRIMITIVE_RESTART_FIXED_INDEX);
        else
            glDisable(GL_PRIMITIVE_RESTART_FIXED_INDEX);
        /* The model: each instance's runs between restart indices, their
         * input primitives numbered on across runs, what each emits. */
        std::vector<vertex> want;
        uint32_t generated = 0;
        for (uint32_t i = 0; r.draws && r.geometry && i < instances; ++i) {
            std::vector<std::vector<uint32_t>> runs(1);
            for (uint32_t j = first; j < first + count; ++j) {
                if (r.type && r.indices[j] == R)
                    runs.emplace_back();
                else
                    runs.back().push_back(r.type ? r.indices[j] + uint32_t(base) : j);
            }
            uint32_t p = 0;
            for (const std::vector<uint32_t> &run : runs)
                for (const std::vector<uint32_t> &in : primitives_of_run(r.mode, run))
                    for (const std::vector<vertex> &out : emitted(r.geometry, in, p++, i)) {
                        want.insert(want.end(), out.begin(), out.end());
                        ++generated;
                    }
        }
        const uint32_t per = r.captured == GL_LINES ? 2u : 3u;
        std::vector<vertex> once = want;
        want.insert(want.end(), once.begin(), once.end());
        generated *= 2;
        if (r.room && want.size() > per * r.room)
            want.resize(per * r.room);
        const size_t bytes =
            r.room ? sizeof(vertex) * (per * r.room + per - 1) : std::max<size_t>(4096, sizeof(vertex) * want.size());
        ASSERT_LE(sizeof(vertex) * want.size(), bytes);
        const gles_test_error refused = r.geometry ? no_error : err(GLES_INVALID_OPERATION, 226);
        const uint32_t direct_before = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE).modelled;
        const result direct = capture(
            r, bytes, [](const std::function<void()> &f) { f(); },
            [&] {
                if (!r.draws && r.geometry)
                    return;
                if (r.type)
                    glDrawElementsInstancedBaseVertex(r.mode, (GLsizei)count, r.type,
                                                      reinterpret_cast<const void *>(uintptr_t(first * size)),
                                                      (GLsizei)instances, base);
                else
                    glDrawArraysInstanced(r.mode, (GLint)first, (GLsizei)count, (GLsizei)instances);
                EXPECT_EQ(take_error(), refused);
            });
        const uint32_t compute_before = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE).modelled;
        const result read = capture(
            r, bytes,
            [&](const std::function<void()> &f) { draw_written_command(writer, commands, r.command, program, f); },
            [&] {
                if (r.type)
                    glDrawElementsIndirect(r.mode, r.type, nullptr);
                else
                    glDrawArraysIndirect(r.mode, nullptr);
                EXPECT_EQ(take_error(), refused);
            });
        char why[256] = {};
        zuno_sim_last_clause_message(why, sizeof(why));
        const zuno_sim_job_counts jobs = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE);
        EXPECT_EQ(jobs.unmodelled, 0u) << why;
        /* The writer, then each draw's jobs with its patch job (a CPU read
         * runs no patch job): at least the direct calls' jobs, more where
         * those built for every primitive the buffers allow, or placed in
         * the heap, split their work further; the direct calls of a
         * command that draws nothing, or past the buffers, run no jobs. */
        if (compute_before != direct_before) {
            EXPECT_GE(jobs.modelled - compute_before, (compute_before - direct_before) + 1u + 2u);
        } else {
            EXPECT_GT(jobs.modelled - compute_before, r.geometry ? 1u + 2u : 0u);
        }
        for (const result *got : { &direct, &read }) {
            SCOPED_TRACE(got == &direct ? "the direct calls" : "read on the GPU");
            EXPECT_EQ(got->written, want.size() / per);
            EXPECT_EQ(got->generated, generated);
            for (size_t v = 0; v < want.size() && got->bytes.size() == bytes; ++v) {
                vertex captured;
                memcpy(captured.data(), got->bytes.data() + sizeof(vertex) * v, sizeof(vertex));
                EXPECT_EQ(captured, want[v]) << "vertex " << v;
            }
            const size_t end = sizeof(vertex) * want.size();
            EXPECT_EQ(std::count(got->bytes.begin() + std::min(end, got->bytes.size()), got->bytes.end(), 0xA5),
                      ptrdiff_t(got->bytes.size() - std::min(end, got->bytes.size())))
                << "nothing written past the captured vertices";
        }
        EXPECT_EQ(read.pixels, direct.pixels);
        if (r.discard) {
            EXPECT_EQ(read.pixels, std::vector<uint8_t>(read.pixels.size(), 0)) << "nothing drawn";
        } else if (generated && r.geometry != &strip && (r.vertices_bound || r.geometry == &square)) {
            /* The strips, and lines or triangles of vertices nothing
             * bounds (all at one point), stay at their point. */
            EXPECT_NE(read.pixels, std::vector<uint8_t>(read.pixels.size(), 0)) << "something drawn";
        }
        glDeleteProgram(program);
    }
    /* 2^20 points of 64 instances nothing bounds: the heap cannot take
     * their list. Nothing is drawn or captured, glFinish reports the lost
     * batch, and the next batch captures as the direct call. */
    {
        SCOPED_TRACE("past the heap");
        const GLuint program =
            linked_with_geometry(vertex_source, square.c_str(), fragment_source, { "g_where", "g_tag" });
        ASSERT_NE(program, 0u);
        glUseProgram(program);
        bind_arrays(0, false);
        GLuint feedback = 0;
        glGenBuffers(1, &feedback);
        glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, feedback);
        glBufferData(GL_TRANSFORM_FEEDBACK_BUFFER, 256, nullptr, GL_STATIC_READ);
        glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, feedback);
        draw_written_command(writer, commands, { 1u << 20, 64, 0, 0, 0 }, program, [&] {
            glClear(GL_COLOR_BUFFER_BIT);
            glBeginTransformFeedback(GL_TRIANGLES);
            glDrawArraysIndirect(GL_POINTS, nullptr);
            glEndTransformFeedback();
        });
        std::vector<uint8_t> window;
        read_window(W, H, &window);
        EXPECT_EQ(window, std::vector<uint8_t>(window.size(), 0)) << "nothing drawn";
        glFinish();
        EXPECT_EQ(take_error(), err(GLES_OUT_OF_MEMORY, 1)) << "the batch's heap overflowed";
        glDeleteBuffers(1, &feedback);
        bind_arrays(0, true);
        const row again = { "again", &square, GL_POINTS, GL_TRIANGLES, 0, {}, { 4, 3, 1, 0, 0 }, true, 0 };
        const result direct = capture(
            again, 4096, [](const std::function<void()> &f) { f(); },
            [] { glDrawArraysInstanced(GL_POINTS, 1, 4, 3); });
        const result read = capture(
            again, 4096,
            [&](const std::function<void()> &f) { draw_written_command(writer, commands, again.command, program, f); },
            [] { glDrawArraysIndirect(GL_POINTS, nullptr); });
        EXPECT_GT(direct.written, 0u);
        EXPECT_EQ(read.written, direct.written);
        EXPECT_EQ(read.generated, direct.generated);
        EXPECT_EQ(read.bytes, direct.bytes);
        EXPECT_EQ(read.pixels, direct.pixels);
        glDeleteProgram(program);
    }
    glDisable(GL_PRIMITIVE_RESTART_FIXED_INDEX);
    glBindVertexArray(0);
    glDeleteVertexArrays(1, &vao);
    glDeleteBuffers(4, buffers);
    glDeleteFramebuffers(1, &layered_fb);
    glDeleteFramebuffers(1, &read_fb);
    glDeleteTextures(1, &array);
    glDeleteProgram(writer);
}

/* A geometry stage's outputs are what transform feedback captures: the
 * capture job reads the vertices the geometry jobs wrote through the
 * indices they hand the tiler, primitive by primitive in the order the
 * invocations emitted them (strips as the lines or triangles they make),
 * for shaders whose output counts the compiler fixed and for one whose
 * run tells them, after restart indices and into a buffer that fills up.
 * Each row is checked against a CPU model of the emitted vertices; the
 * written-primitives query counts what was captured, the generated one
 * every emitted primitive; the draws still draw. */
TEST_F(draw_test, capture_jobs_write_the_vertices_a_geometry_stage_emits)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 32, H = 32;
    bind_window(W, H);
    /* Six points on a 4 x 2 grid. */
    float at[6][2];
    for (uint32_t k = 0; k < 6; ++k) {
        at[k][0] = -0.75f + 0.5f * float(k % 4);
        at[k][1] = -0.5f + float(k / 4);
    }
    GLuint vbo = 0, ebo = 0;
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, sizeof(at), at, GL_STATIC_DRAW);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(0);
    glGenBuffers(1, &ebo);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, ebo);
    const char *vertex_source = R"(#version 320 es
layout(location = 0) in vec2 vertex;
out vec2 v_at;
void main()
{
    v_at = vertex;
    gl_Position = vec4(vertex, 0.0, 1.0);
}
)";
    const char *fragment_source = R"(#version 320 es
precision mediump float;
out vec4 o;
void main()
{
    o = vec4(1.0);
}
)";
    /* Vertex k of a primitive's output: g_where = (its input vertex's
     * position, gl_PrimitiveIDIn, k), g_tag = gl_PrimitiveIDIn * 10 + k + 0.5. */
    const auto emit = [](const char *input, const char *position) {
        return std::string("g_where = vec4(v_at[") + input + "], float(gl_PrimitiveIDIn), float(k));\n"
               "g_tag = float(gl_PrimitiveIDIn * 10 + k) + 0.5;\ngl_Position = " + position + ";\nEmitVertex();\n";
    };
    const std::string head = "#version 320 es\nin vec2 v_at[];\nout vec4 g_where;\nout float g_tag;\n";
    /* Each point a square of four vertices, straight-line code (counts
     * the compiler fixes). */
    std::string square = head + "layout(points) in;\nlayout(triangle_strip, max_vertices = 4) out;\nvoid main()\n{\n"
                                "const vec2 corner[4] = vec2[4](vec2(-1.0, -1.0), vec2(1.0, -1.0), vec2(-1.0, 1.0), "
                                "vec2(1.0, 1.0));\nint k;\n";
    for (int k = 0; k < 4; ++k)
        square += "k = " + std::to_string(k) + ";\n" + emit("0", "vec4(v_at[0] + 0.125 * corner[k], 0.0, 1.0)");
    square += "}\n";
    /* Point p a strip of p % 4 + 1 vertices: counts only the run tells. */
    const std::string strip = head + "layout(points) in;\nlayout(line_strip, max_vertices = 4) out;\nvoid main()\n{\n"
                                     "for (int k = 0; k <= gl_PrimitiveIDIn % 4; ++k) {\n" +
                              emit("0", "vec4(v_at[0], 0.0, 1.0)") + "}\n}\n";
    /* Each triangle its three vertices as points. */
    std::string corners = head + "layout(triangles) in;\nlayout(points, max_vertices = 3) out;\nvoid main()\n{\nint k;\n";
    for (int k = 0; k < 3; ++k)
        corners += "k = " + std::to_string(k) + ";\n" + emit("k", "gl_in[k].gl_Position");
    corners += "}\n";

    using vertex = captured_vertex;
    const auto model = [&](uint32_t input, uint32_t primitive, uint32_t k) {
        return vertex{ at[input][0], at[input][1], float(primitive), float(k), float(primitive * 10 + k) + 0.5f };
    };
    constexpr uint32_t NO_RESTART = 0;
    struct row {
        const char *what;
        const std::string *geometry;
        GLenum mode, captured_mode;
        std::vector<uint32_t> vertices; /* the draw's vertices (indices when `indexed`) */
        bool indexed;
        uint32_t restart;
        uint32_t compute_jobs; /* per draw: primitive job, geometry jobs, capture */
        uint32_t room;         /* primitives the buffer holds; 0: both draws and some */
        bool position;         /* gl_Position captured in place of g_where */
    };
    const row rows[] = {
        { "squares of fixed counts, each strip as two triangles", &square, GL_POINTS, GL_TRIANGLES, { 0, 1, 2, 3 },
          false, NO_RESTART, 3, 0, false },
        { "line strips of counted lengths, the one-vertex strip dropped", &strip, GL_POINTS, GL_LINES, { 0, 1, 2, 3 },
          false, NO_RESTART, 5, 0, false },
        { "triangles in, their corners out as points", &corners, GL_TRIANGLES, GL_POINTS, { 0, 1, 2, 3, 4, 5 },
          false, NO_RESTART, 3, 0, false },
        { "points between restart indices", &square, GL_POINTS, GL_TRIANGLES, { 3, 0xFFFF, 1, 0xFFFF, 0xFFFF, 2 },
          true, 0xFFFF, 3, 0, false },
        { "counted strips between restart indices", &strip, GL_POINTS, GL_LINES, { 0xFFFF, 2, 3, 0xFFFF, 1, 0 }, true,
          0xFFFF, 5, 0, false },
        { "a full buffer stops at its last whole primitive", &square, GL_POINTS, GL_TRIANGLES, { 0, 1, 2, 3 }, false,
          NO_RESTART, 3, 11, false },
        { "gl_Position as the geometry stage wrote it", &square, GL_POINTS, GL_TRIANGLES, { 2, 0 }, true, NO_RESTART,
          3, 0, true },
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const GLuint program = linked_with_geometry(vertex_source, r.geometry->c_str(), fragment_source,
                                                    { r.position ? "gl_Position" : "g_where", "g_tag" });
        ASSERT_NE(program, 0u);
        glUseProgram(program);
        /* The input primitives in draw order, then what each emits. */
        std::vector<std::vector<uint32_t>> primitives;
        const uint32_t per_input = r.mode == GL_TRIANGLES ? 3u : 1u;
        std::vector<uint32_t> pending;
        for (const uint32_t v : r.vertices) {
            if (r.restart != NO_RESTART && v == r.restart) {
                pending.clear();
                continue;
            }
            pending.push_back(v);
            if (pending.size() == per_input) {
                primitives.push_back(pending);
                pending.clear();
            }
        }
        std::vector<vertex> once;
        uint32_t emitted = 0;
        for (uint32_t p = 0; p < primitives.size(); ++p) {
            const std::vector<uint32_t> &in = primitives[p];
            if (r.geometry == &square) {
                for (const uint32_t k : { 0u, 1u, 2u, 2u, 1u, 3u }) {
                    vertex v = model(in[0], p, k);
                    if (r.position)
                        v = { v[0] + (k % 2 ? 0.125f : -0.125f), v[1] + (k / 2 ? 0.125f : -0.125f), 0.0f, 1.0f, v[4] };
                    once.push_back(v);
                }
                emitted += 2;
            } else if (r.geometry == &strip) {
                for (uint32_t k = 0; k < p % 4; ++k)
                    for (const uint32_t j : { k, k + 1 })
                        once.push_back(model(in[0], p, j));
                emitted += p % 4;
            } else {
                for (uint32_t k = 0; k < 3; ++k)
                    once.push_back(model(in[k], p, k));
                emitted += 3;
            }
        }
        std::vector<vertex> want = once;
        want.insert(want.end(), once.begin(), once.end());
        const uint32_t per = r.captured_mode == GL_LINES ? 2u : r.captured_mode == GL_POINTS ? 1u : 3u;
        if (r.room)
            want.resize(per * r.room);
        const size_t bytes = sizeof(vertex) * (r.room ? per * r.room + per - 1 : want.size() + per);
        std::vector<uint16_t> indices(r.vertices.begin(), r.vertices.end());
        if (r.indexed)
            glBufferData(GL_ELEMENT_ARRAY_BUFFER, (GLsizeiptr)(2 * indices.size()), indices.data(), GL_STATIC_DRAW);
        if (r.restart != NO_RESTART)
            glEnable(GL_PRIMITIVE_RESTART_FIXED_INDEX);
        glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        check_capture_of_two_draws(
            r.captured_mode, want, bytes,
            [&] {
                if (r.indexed)
                    glDrawElements(r.mode, (GLsizei)indices.size(), GL_UNSIGNED_SHORT, nullptr);
                else
                    glDrawArrays(r.mode, 0, (GLsizei)r.vertices.size());
            },
            r.compute_jobs, 2 * emitted);
        glDisable(GL_PRIMITIVE_RESTART_FIXED_INDEX);
        /* The squares are drawn as well: white about each point drawn,
         * the clear colour between them. */
        if (r.geometry == &square) {
            std::vector<uint8_t> pixels;
            ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));
            for (uint32_t k = 0; k < 4; ++k) {
                const bool drawn = std::find(r.vertices.begin(), r.vertices.end(), k) != r.vertices.end();
                const uint32_t px = uint32_t((at[k][0] + 1.0f) * W / 2), py = uint32_t((at[k][1] + 1.0f) * H / 2);
                EXPECT_EQ(pixels[(py * W + px) * 4], drawn ? 255 : 0) << "point " << k;
            }
            EXPECT_EQ(pixels[(24 * W + 16) * 4], 0) << "between the squares";
        }
        glDeleteProgram(program);
    }

    /* With rasterizer discard the geometry stage still runs and is
     * captured, and nothing is drawn. */
    {
        const GLuint program = linked_with_geometry(vertex_source, square.c_str(), fragment_source,
                                                    { "g_where", "g_tag" });
        ASSERT_NE(program, 0u);
        glUseProgram(program);
        std::vector<vertex> want;
        for (uint32_t pass = 0; pass < 2; ++pass)
            for (uint32_t p = 0; p < 4; ++p)
                for (const uint32_t k : { 0u, 1u, 2u, 2u, 1u, 3u })
                    want.push_back(model(p, p, k));
        glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glEnable(GL_RASTERIZER_DISCARD);
        check_capture_of_two_draws(
            GL_TRIANGLES, want, sizeof(vertex) * (want.size() + 3), [&] { glDrawArrays(GL_POINTS, 0, 4); }, 3, 16);
        glDisable(GL_RASTERIZER_DISCARD);
        std::vector<uint8_t> pixels;
        ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));
        EXPECT_EQ(std::count(pixels.begin(), pixels.end(), uint8_t(0)), (std::ptrdiff_t)pixels.size())
            << "a discarded draw drew";
        glDeleteProgram(program);
    }

    /* The mode transform feedback is checked against is the geometry
     * stage's output: triangles drawn into points capture as GL_POINTS,
     * and capturing them as triangles is refused, capturing nothing. */
    const GLuint points_out = linked_with_geometry(vertex_source, corners.c_str(), fragment_source,
                                                   { "g_where", "g_tag" });
    ASSERT_NE(points_out, 0u);
    glUseProgram(points_out);
    GLuint buffer = 0, query = 0;
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, buffer);
    glBufferData(GL_TRANSFORM_FEEDBACK_BUFFER, 1024, nullptr, GL_STATIC_READ);
    glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, buffer);
    glGenQueries(1, &query);
    glBeginQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN, query);
    glBeginTransformFeedback(GL_TRIANGLES);
    glDrawArrays(GL_TRIANGLES, 0, 6);
    EXPECT_EQ(take_error(), err(GLES_INVALID_OPERATION, 226));
    glEndTransformFeedback();
    glEndQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN);
    GLuint written = 99;
    glGetQueryObjectuiv(query, GL_QUERY_RESULT, &written);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(take_error(), no_error);
    glDeleteQueries(1, &query);
    glDeleteBuffers(1, &buffer);
    glDeleteProgram(points_out);
    glDeleteBuffers(1, &ebo);
    glDeleteBuffers(1, &vbo);
}

/* Transform feedback of a geometry stage that writes gl_Layer into a
 * layered framebuffer: the geometry jobs file each primitive in its
 * layer's list (the list after the layers for one out of range), and the
 * capture job merges the lists back into the order the primitives were
 * emitted in, from the list records the starts job writes. Every point
 * emits quads into layers 2, 0, 5 (out of range) and 1 in turn; a CPU
 * model of emission gives every captured vertex; a draw that emits
 * nothing captures nothing. */
TEST_F(draw_test, capture_jobs_merge_the_layers_a_geometry_stage_draws_into)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 16, H = 16;
    GLuint texture = 0, fb = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D_ARRAY, texture);
    glTexStorage3D(GL_TEXTURE_2D_ARRAY, 1, GL_RGBA8, W, H, 3);
    glGenFramebuffers(1, &fb);
    glBindFramebuffer(GL_FRAMEBUFFER, fb);
    glFramebufferTexture(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, texture, 0);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
    glViewport(0, 0, W, H);
    const float xs[3] = { -0.5f, 0.25f, 0.75f };
    GLuint vbo = 0;
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, sizeof(xs), xs, GL_STATIC_DRAW);
    glVertexAttribPointer(0, 1, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(0);
    const GLuint program = linked_with_geometry(R"(#version 320 es
layout(location = 0) in float a_x;
void main()
{
    gl_Position = vec4(a_x, 0.0, 0.0, 1.0);
}
)",
                                                R"(#version 320 es
layout(points) in;
layout(triangle_strip, max_vertices = 16) out;
out vec4 g_where;
out float g_tag;
uniform int loops;
void main()
{
    const int targets[4] = int[](2, 0, 5, 1);
    float x = gl_in[0].gl_Position.x;
    for (int k = 0; k < loops; ++k) {
        for (int v = 0; v < 4; ++v) {
            gl_Layer = targets[k];
            gl_Position = vec4(x + 0.25 * float(v % 2), 0.25 * float(v / 2), 0.0, 1.0);
            g_where = vec4(x, float(gl_PrimitiveIDIn), float(k), float(targets[k]));
            g_tag = float(gl_PrimitiveIDIn * 100 + k * 10 + v) + 0.5;
            EmitVertex();
        }
        EndPrimitive();
    }
}
)",
                                                R"(#version 320 es
precision mediump float;
out vec4 o;
void main()
{
    o = vec4(1.0);
}
)",
                                                { "g_where", "g_tag" });
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    const int targets[4] = { 2, 0, 5, 1 };
    for (const int loops : { 4, 0 }) {
        SCOPED_TRACE(testing::Message() << loops << " quads per point");
        glUniform1i(glGetUniformLocation(program, "loops"), loops);
        std::vector<captured_vertex> once;
        for (uint32_t p = 0; p < 3; ++p)
            for (uint32_t k = 0; k < (uint32_t)loops; ++k)
                for (const uint32_t v : { 0u, 1u, 2u, 2u, 1u, 3u })
                    once.push_back({ xs[p], float(p), float(k), float(targets[k]), float(p * 100 + k * 10 + v) + 0.5f });
        std::vector<captured_vertex> want = once;
        want.insert(want.end(), once.begin(), once.end());
        check_capture_of_two_draws(
            GL_TRIANGLES, want, sizeof(captured_vertex) * (want.size() + 3), [&] { glDrawArrays(GL_POINTS, 0, 3); },
            loops ? 5u : 4u /* the output job a null job */, (int64_t)(want.size() / 3));
    }

    /* The same emission with fixed counts: each layer's run of every
     * point's indices follows the runs of the layers before it, and the
     * capture merges the runs from records the CPU writes, or, between
     * restart indices, the primitive job; no count or starts job runs. */
    const GLuint fixed = linked_with_geometry(R"(#version 320 es
layout(location = 0) in float a_x;
void main()
{
    gl_Position = vec4(a_x, 0.0, 0.0, 1.0);
}
)",
                                              R"(#version 320 es
layout(points) in;
layout(triangle_strip, max_vertices = 16) out;
out vec4 g_where;
out float g_tag;
void corner(int k, int layer, int v)
{
    float x = gl_in[0].gl_Position.x;
    gl_Layer = layer;
    gl_Position = vec4(x + 0.25 * float(v % 2), 0.25 * float(v / 2), 0.0, 1.0);
    g_where = vec4(x, float(gl_PrimitiveIDIn), float(k), float(layer));
    g_tag = float(gl_PrimitiveIDIn * 100 + k * 10 + v) + 0.5;
    EmitVertex();
}
void quad(int k, int layer)
{
    corner(k, layer, 0); corner(k, layer, 1); corner(k, layer, 2); corner(k, layer, 3);
    EndPrimitive();
}
void main()
{
    quad(0, 2); quad(1, 0); quad(2, 5); quad(3, 1);
}
)",
                                              R"(#version 320 es
precision mediump float;
out vec4 o;
void main()
{
    o = vec4(1.0);
}
)",
                                              { "g_where", "g_tag" });
    ASSERT_NE(fixed, 0u);
    glUseProgram(fixed);
    {
        std::vector<captured_vertex> once;
        for (uint32_t p = 0; p < 3; ++p)
            for (uint32_t k = 0; k < 4; ++k)
                for (const uint32_t v : { 0u, 1u, 2u, 2u, 1u, 3u })
                    once.push_back({ xs[p], float(p), float(k), float(targets[k]), float(p * 100 + k * 10 + v) + 0.5f });
        std::vector<captured_vertex> want = once;
        want.insert(want.end(), once.begin(), once.end());
        const uint16_t elements[5] = { 0, 0xFFFF, 1, 0xFFFF, 2 };
        GLuint ebo = 0;
        glGenBuffers(1, &ebo);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, ebo);
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof(elements), elements, GL_STATIC_DRAW);
        for (const bool restarted : { false, true }) {
            SCOPED_TRACE(restarted ? "fixed counts, restarted indices" : "fixed counts");
            if (restarted)
                glEnable(GL_PRIMITIVE_RESTART_FIXED_INDEX);
            check_capture_of_two_draws(
                GL_TRIANGLES, want, sizeof(captured_vertex) * (want.size() + 3),
                [&] {
                    if (restarted)
                        glDrawElements(GL_POINTS, 5, GL_UNSIGNED_SHORT, nullptr);
                    else
                        glDrawArrays(GL_POINTS, 0, 3);
                },
                3u, (int64_t)(want.size() / 3));
            glDisable(GL_PRIMITIVE_RESTART_FIXED_INDEX);
        }
        glDeleteBuffers(1, &ebo);
    }
    glDeleteProgram(fixed);

    /* Lists that end in a strip too short for a triangle: each point emits
     * a triangle into every layer, then a lone vertex into every layer.
     * The capture passes the short rests over, in the lists' middles and
     * at their ends, and captures the triangles alone. */
    const GLuint lone = linked_with_geometry(R"(#version 320 es
layout(location = 0) in float a_x;
void main()
{
    gl_Position = vec4(a_x, 0.0, 0.0, 1.0);
}
)",
                                             R"(#version 320 es
layout(points) in;
layout(triangle_strip, max_vertices = 12) out;
out vec4 g_where;
out float g_tag;
uniform int loops;
void main()
{
    float x = gl_in[0].gl_Position.x;
    for (int k = 0; k < 2 * loops; ++k) {
        int layer = k % loops;
        for (int v = 0; v < (k < loops ? 3 : 1); ++v) {
            gl_Layer = layer;
            gl_Position = vec4(x + 0.25 * float(v % 2), 0.25 * float(v / 2), 0.0, 1.0);
            g_where = vec4(x, float(gl_PrimitiveIDIn), float(k), float(layer));
            g_tag = float(gl_PrimitiveIDIn * 100 + k * 10 + v) + 0.5;
            EmitVertex();
        }
        EndPrimitive();
    }
}
)",
                                             R"(#version 320 es
precision mediump float;
out vec4 o;
void main()
{
    o = vec4(1.0);
}
)",
                                             { "g_where", "g_tag" });
    ASSERT_NE(lone, 0u);
    glUseProgram(lone);
    glUniform1i(glGetUniformLocation(lone, "loops"), 3);
    std::vector<captured_vertex> triangles;
    for (uint32_t pass = 0; pass < 2; ++pass)
        for (uint32_t p = 0; p < 3; ++p)
            for (uint32_t k = 0; k < 3; ++k)
                for (uint32_t v = 0; v < 3; ++v)
                    triangles.push_back({ xs[p], float(p), float(k), float(k), float(p * 100 + k * 10 + v) + 0.5f });
    /* Each short rest is passed over whole and the walk ends with the
     * lists: a walk that passed one index too few went on over lists
     * already read until its position wrapped, about twice these steps
     * (under 10,000 a job here, over 20,000 so). */
    struct default_budget {
        ~default_budget() { zuno_sim_set_step_budget(0); }
    } restore;
    zuno_sim_set_step_budget(15000);
    check_capture_of_two_draws(
        GL_TRIANGLES, triangles, sizeof(captured_vertex) * (triangles.size() + 3),
        [&] { glDrawArrays(GL_POINTS, 0, 3); }, 5, (int64_t)(triangles.size() / 3));
    glDeleteProgram(lone);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fb);
    glDeleteTextures(1, &texture);
    glDeleteBuffers(1, &vbo);
    glDeleteProgram(program);
}

/* Pixel local storage through the API, into the window and into a
 * framebuffer object: a first draw writes four members of different
 * formats into the storage, a second reads and rewrites them through an
 * inout block, a third reads them back from the tile and writes what it
 * read into the colour, which glReadPixels checks. */
TEST_F(draw_test, pixel_local_storage_carries_values_between_draws)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 16, H = 16;
    bind_window(W, H);
    const std::string vertex = position_only_vertex_source("310 es");
    const char *const vertex_source = vertex.c_str();
    const GLuint writer = linked_from_sources(vertex_source, R"(#version 310 es
#extension GL_EXT_shader_pixel_local_storage : require
precision mediump float;
__pixel_local_outEXT storage {
    layout(r11f_g11f_b10f) mediump vec3 light;
    layout(rgba8) mediump vec4 albedo;
    layout(rg16f) mediump vec2 normal;
    layout(r32ui) highp uint id;
} pls;
void main()
{
    pls.light = vec3(0.5, 2.0, 0.25);
    pls.albedo = vec4(0.2, 0.4, 0.6, 0.8);
    pls.normal = vec2(-1.5, 0.125);
    pls.id = 0x9ABCu + uint(gl_FragCoord.x);
}
)");
    const GLuint updater = linked_from_sources(vertex_source, R"(#version 310 es
#extension GL_EXT_shader_pixel_local_storage : require
precision mediump float;
__pixel_localEXT storage {
    layout(r11f_g11f_b10f) mediump vec3 light;
    layout(rgba8) mediump vec4 albedo;
    layout(rg16f) mediump vec2 normal;
    layout(r32ui) highp uint id;
} pls;
void main()
{
    pls.light *= 2.0;
    pls.albedo = pls.albedo.zyxw;
    pls.id += 1u;
}
)");
    const GLuint resolver = linked_from_sources(vertex_source, R"(#version 310 es
#extension GL_EXT_shader_pixel_local_storage : require
precision mediump float;
__pixel_local_inEXT storage {
    layout(r11f_g11f_b10f) mediump vec3 light;
    layout(rgba8) mediump vec4 albedo;
    layout(rg16f) mediump vec2 normal;
    layout(r32ui) highp uint id;
} pls;
layout(location = 0) out vec4 o_color;
void main()
{
    bool right = pls.light == vec3(1.0, 4.0, 0.5) && pls.normal == vec2(-1.5, 0.125) &&
                 pls.id == 0x9ABDu + uint(gl_FragCoord.x);
    o_color = vec4(pls.albedo.xyz, right ? 1.0 : 0.0);
}
)");
    ASSERT_NE(writer, 0u);
    ASSERT_NE(updater, 0u);
    ASSERT_NE(resolver, 0u);
    const GLuint vbo = window_fan();
    /* Into the window, then into a framebuffer object's texture. */
    GLuint fbo = 0, texture = 0;
    for (const bool object : { false, true }) {
        SCOPED_TRACE(object ? "framebuffer object" : "window");
        if (object) {
            glGenTextures(1, &texture);
            glBindTexture(GL_TEXTURE_2D, texture);
            glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, W, H);
            glGenFramebuffers(1, &fbo);
            glBindFramebuffer(GL_FRAMEBUFFER, fbo);
            glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
            ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
        }
        const uint64_t ran = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_FRAGMENT).modelled;
        glEnable(GL_SHADER_PIXEL_LOCAL_STORAGE_EXT);
        ASSERT_EQ(take_error(), no_error);
        for (const GLuint program : { writer, updater, resolver }) {
            glUseProgram(program);
            glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
            ASSERT_EQ(take_error(), no_error);
        }
        glDisable(GL_SHADER_PIXEL_LOCAL_STORAGE_EXT);
        std::vector<uint8_t> pixels;
        ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));
        EXPECT_GT(zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_FRAGMENT).modelled, ran);
        const uint8_t expected[4] = { 153, 102, 51, 255 };
        for (uint32_t p = 0; p < W * H; ++p)
            ASSERT_EQ(memcmp(&pixels[p * 4], expected, 4), 0)
                << "pixel " << p << ": " << (unsigned)pixels[p * 4] << " " << (unsigned)pixels[p * 4 + 1] << " "
                << (unsigned)pixels[p * 4 + 2] << " " << (unsigned)pixels[p * 4 + 3];
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &texture);
    glDeleteBuffers(1, &vbo);
    for (const GLuint program : { writer, updater, resolver })
        glDeleteProgram(program);
}

/* A fragment stage compiled with a no-alpha-test entry: a draw whose
 * depth test runs before the shader takes that entry (alpha to coverage
 * on one sample is no alpha test), one without the early test or with
 * alpha to coverage on four samples takes the stage's own code; every
 * case draws the samples its tests keep. */
TEST_F(draw_test, draws_whose_tests_run_first_take_the_no_alpha_test_entry)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 16, H = 16;
    bind_window(W, H);
    const GLuint program = linked_from_sources(position_only_vertex_source("300 es").c_str(),
                                               R"(#version 300 es
precision mediump float;
uniform vec4 u_color;
out vec4 o_color;
void main()
{
    o_color = u_color;
}
)");
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    link_program_instance *instance = current_instance();
    ASSERT_NE(instance, nullptr);
    EXPECT_NE(instance->key_bits & 0x100000u, 0u) << "the program has a no-alpha-test form";
    const link_stage_record *fragment = instance->stages[LINK_SLOT_FRAGMENT];
    const auto code_of = [](const uint8_t *shader) {
        uint64_t code = 0;
        memcpy(&code, shader, sizeof(code));
        return code;
    };
    uint64_t no_atest = 0;
    std::vector<uint64_t> others;
    for (uint32_t i = 0; i < fragment->variants.count; ++i) {
        const link_variant &v = fragment->variants.variants[i];
        ASSERT_NE(v.shader, nullptr);
        if (v.key & 0x100000u)
            no_atest = code_of(v.shader);
        else
            others.push_back(code_of(v.shader));
    }
    ASSERT_NE(no_atest, 0u);

    GLuint vbo = 0;
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(0);
    const GLint color = glGetUniformLocation(program, "u_color");
    const float colours[2][4] = { { 1, 0, 0, 1 }, { 0, 1, 0, 1 } };
    const struct {
        const char *name;
        GLsizei samples;
        bool depth_test, alpha_to_coverage, takes_no_atest;
    } cases[] = {
        { "depth test before the shader", 0, true, false, true },
        { "four samples, depth test before the shader", 4, true, false, true },
        { "alpha to coverage, one sample", 0, true, true, true },
        { "alpha to coverage, four samples (the test needs the shader's alpha)", 4, true, true, false },
        { "no depth test", 0, false, false, false },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        GLuint rbo[2] = {};
        const GLuint fbo = bind_colour_depth_target(c.samples, W, H, rbo);
        if (c.depth_test) {
            glEnable(GL_DEPTH_TEST);
            glDepthFunc(GL_LESS);
        } else {
            glDisable(GL_DEPTH_TEST);
        }
        if (c.alpha_to_coverage)
            glEnable(GL_SAMPLE_ALPHA_TO_COVERAGE);
        else
            glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
        glFinish(); /* earlier frames out of the counts */
        const zuno_sim_job_counts before = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_FRAGMENT);
        glClearColor(0, 0, 0, 0);
        glClearDepthf(1.0f);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        /* A quad at depth 0.25, then one behind it at 0.75 over the right
         * half: the depth test keeps the first where it runs. */
        for (uint32_t n = 0; n < 2; ++n) {
            glUniform4fv(color, 1, colours[n]);
            draw_quad(n ? 0.0f : -1.0f, n ? 0.5f : -0.5f);
            ASSERT_EQ(take_error(), no_error);
            ASSERT_NE(ctx->draw_state.renderer_state, nullptr);
            const uint64_t ran = code_of(ctx->draw_state.renderer_state);
            if (c.takes_no_atest) {
                EXPECT_EQ(ran, no_atest) << "draw " << n;
            } else {
                EXPECT_NE(ran, no_atest) << "draw " << n;
                EXPECT_NE(std::find(others.begin(), others.end(), ran), others.end()) << "draw " << n;
            }
        }
        glFinish();
        ASSERT_EQ(take_error(), no_error);
        char why[256] = {};
        zuno_sim_last_clause_message(why, sizeof(why));
        ASSERT_EQ(zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_FRAGMENT).unmodelled, before.unmodelled) << why;
        const uint32_t count = c.samples ? (uint32_t)c.samples : 1u;
        std::vector<uint8_t> samples;
        if (c.samples) {
            samples = gles_test_renderbuffer_samples(ctx, W, H, count);
        } else {
            samples.assign(W * H * 4, 0xEE);
            glReadPixels(0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, samples.data());
        }
        ASSERT_EQ(samples.size(), (size_t)count * W * H * 4);
        uint32_t wrong = 0;
        for (uint32_t i = 0; i < count * W * H; ++i) {
            const uint32_t k = (i % W >= W / 2) && !c.depth_test ? 1u : 0u;
            const uint8_t want[4] = { uint8_t(colours[k][0] * 255), uint8_t(colours[k][1] * 255),
                                      uint8_t(colours[k][2] * 255), 255 };
            wrong += memcmp(&samples[4 * i], want, 4) != 0;
        }
        EXPECT_EQ(wrong, 0u);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteRenderbuffers(2, rbo);
        glDeleteFramebuffers(1, &fbo);
    }
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    glDeleteBuffers(1, &vbo);
    glDeleteProgram(program);
}

/* Alpha to coverage on four samples: a quad at depth 0.25 of alpha a
 * covers the first round(4a) samples (colour and depth), an opaque quad
 * behind it then fills the samples the first left out; both the half
 * and the single-precision alpha. */
TEST_F(draw_test, alpha_to_coverage_on_four_samples_keeps_the_samples_the_alpha_gives)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 16, H = 16, S = 4;
    bind_window(W, H);
    GLuint vbo = 0;
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(0);
    GLuint rbo[2] = {};
    const GLuint fbo = bind_colour_depth_target(S, W, H, rbo);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    const struct {
        const char *precision;
        float alpha;
        uint32_t kept; /* samples of the first quad */
    } cases[] = {
        { "mediump", 0.5f, 0x3u }, { "highp", 0.5f, 0x3u }, { "mediump", 0.25f, 0x1u },
        { "highp", 0.8f, 0x7u },   { "mediump", 1.0f, 0xFu }, { "highp", 0.0f, 0x0u },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.precision << " alpha " << c.alpha);
        const std::string fragment = std::string("#version 300 es\nprecision ") + c.precision +
                                     " float;\nuniform vec4 u_color;\nout vec4 o_color;\nvoid main()\n{\n"
                                     "    o_color = u_color;\n}\n";
        const GLuint program =
            linked_from_sources(position_only_vertex_source("300 es").c_str(), fragment.c_str());
        ASSERT_NE(program, 0u);
        glUseProgram(program);
        const GLint color = glGetUniformLocation(program, "u_color");
        glClearColor(0, 0, 0, 0);
        glClearDepthf(1.0f);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        glEnable(GL_SAMPLE_ALPHA_TO_COVERAGE);
        glUniform4f(color, 1, 0, 0, c.alpha);
        draw_quad(-1.0f, -0.5f);
        glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
        glUniform4f(color, 0, 1, 0, 1);
        draw_quad(-1.0f, 0.5f);
        glFinish();
        ASSERT_EQ(take_error(), no_error);
        const std::vector<uint8_t> samples = gles_test_renderbuffer_samples(ctx, W, H, S);
        ASSERT_EQ(samples.size(), (size_t)S * W * H * 4);
        const uint8_t front[4] = { 255, 0, 0, uint8_t(c.alpha * 255.0f + 0.5f) }, back[4] = { 0, 255, 0, 255 };
        for (uint32_t s = 0; s < S; ++s) {
            const uint8_t *want = (c.kept >> s) & 1u ? front : back;
            uint32_t wrong = 0;
            for (uint32_t p = 0; p < W * H; ++p)
                wrong += memcmp(&samples[((size_t)s * W * H + p) * 4], want, 4) != 0;
            EXPECT_EQ(wrong, 0u) << "sample " << s << ": " << (unsigned)samples[(size_t)s * W * H * 4] << " "
                                 << (unsigned)samples[(size_t)s * W * H * 4 + 1] << " "
                                 << (unsigned)samples[(size_t)s * W * H * 4 + 3];
        }
        glDeleteProgram(program);
    }
    glDisable(GL_DEPTH_TEST);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteRenderbuffers(2, rbo);
    glDeleteFramebuffers(1, &fbo);
    glDeleteBuffers(1, &vbo);
}

/* A vertex shader compiled with its position and attribute halves: the
 * linker lets indexed draws combine, and one runs as a single combined
 * vertex-and-tiler job whose descriptor names both halves, drawing what
 * the separate vertex and tiler jobs of the whole shader draw. */
TEST_F(draw_test, an_indexed_draw_runs_the_vertex_halves_in_one_combined_job)
{
    constexpr uint32_t W = 16, H = 16;
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    bind_window(W, H);
    /* A loop of a uniform count: not so small a pair that the compiler
     * keeps the vertex shader whole. */
    static const char *const vertex_source = R"(#version 300 es
layout(location = 0) in vec4 a_position;
layout(location = 1) in vec2 a_coord;
layout(location = 2) in float a_scale;
uniform vec2 u_offset;
uniform float u_scale;
uniform vec2 u_bias;
uniform int u_steps;
out vec2 v_coord;
void main()
{
    vec2 c = a_coord * a_scale;
    for (int i = 0; i < u_steps; ++i)
        c += u_bias;
    v_coord = c;
    gl_Position = vec4(a_position.xy * u_scale + u_offset, a_position.zw);
}
)";
    const GLuint program = linked_from_sources(vertex_source, coord_fragment_source);
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    glUniform2f(glGetUniformLocation(program, "u_offset"), 0.125f, 0.0f);
    glUniform1f(glGetUniformLocation(program, "u_scale"), 0.75f);
    glUniform2f(glGetUniformLocation(program, "u_bias"), 0.0f, 0.125f);
    glUniform1i(glGetUniformLocation(program, "u_steps"), 2);
    link_program_instance *instance = current_instance();
    ASSERT_NE(instance, nullptr);
    const uint32_t combined = LINK_PROGRAM_COMBINED | LINK_PROGRAM_COMBINED_ALT;
    ASSERT_EQ(instance->flags & combined, combined) << "position and attribute halves";
    const link_stage_record *vertex = instance->stages[LINK_SLOT_VERTEX];
    const link_variant *position = link_variant_table_find(&vertex->variants, 0x100, 0x1FFFFFFu);
    ASSERT_NE(position, nullptr);
    ASSERT_NE(position->shader, nullptr);
    uint64_t first = 0, second = 0;
    memcpy(&first, position->shader, 8);
    memcpy(&second, position->shader + 56, 8);
    EXPECT_NE(first, 0u);
    EXPECT_NE(second, 0u) << "the attribute half follows the position half";

    GLuint buffers[4] = {};
    put_combined_quad(buffers);
    const float scales[6] = { 1, 1, 0.5f, 1, 0.75f, 1 };
    glGenBuffers(1, &buffers[3]);
    glBindBuffer(GL_ARRAY_BUFFER, buffers[3]);
    glBufferData(GL_ARRAY_BUFFER, sizeof(scales), scales, GL_STATIC_DRAW);
    glVertexAttribPointer(2, 1, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(2);
    const auto draw = [&](std::vector<uint8_t> *pixels) { draw_combined_quad(1, W, H, pixels); };
    /* The same draw as separate jobs runs the whole shader. */
    std::vector<uint8_t> halves, whole;
    ASSERT_NO_FATAL_FAILURE(draw_combined_then_whole(instance, draw, &halves, &whole));
    EXPECT_EQ(halves, whole);
    uint32_t lit = 0;
    for (uint32_t p = 0; p < W * H; ++p)
        lit += whole[4 * p + 3] != 0;
    EXPECT_GT(lit, W * H / 8);

    glDisableVertexAttribArray(2);
    glDeleteBuffers(4, buffers);
    glDeleteProgram(program);
}

/* Non-indexed draws of a vertex shader with both halves run as one
 * combined job too (the position half naming the attribute half), over a
 * first vertex past 0 and over instances, drawing what the whole shader
 * draws as separate jobs. */
TEST_F(draw_test, a_non_indexed_draw_runs_as_one_combined_job)
{
    constexpr uint32_t W = 16, H = 16;
    GLuint program = 0;
    link_program_instance *instance = use_loop_program(passed_coord_vertex_source, W, H, &program);
    ASSERT_NE(instance, nullptr);
    ASSERT_NE(instance->flags & LINK_PROGRAM_COMBINED, 0u) << "a position half";

    GLuint buffers[3] = {};
    put_combined_quad(buffers);
    static const struct {
        const char *name;
        GLenum mode;
        GLint first;
        GLsizei count, instances;
        uint32_t lit; /* fewest coloured pixels */
    } cases[] = {
        { "a strip from vertex 2", GL_TRIANGLE_STRIP, 2, 4, 1, W * H / 8 },
        { "three instances of it", GL_TRIANGLE_STRIP, 2, 4, 3, W * H / 8 },
        { "two instances of a triangle", GL_TRIANGLES, 3, 3, 2, W * H / 8 },
        { "a line loop", GL_LINE_LOOP, 2, 4, 1, 8 },
        { "points", GL_POINTS, 2, 4, 2, 4 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto draw = [&](std::vector<uint8_t> *pixels) {
            glClearColor(0, 0, 0, 0);
            glClear(GL_COLOR_BUFFER_BIT);
            glDrawArraysInstanced(c.mode, c.first, c.count, c.instances);
            ASSERT_EQ(take_error(), no_error);
            read_window(W, H, pixels);
        };
        std::vector<uint8_t> halves, whole;
        ASSERT_NO_FATAL_FAILURE(draw_combined_then_whole(instance, draw, &halves, &whole));
        EXPECT_EQ(halves, whole);
        EXPECT_GE(coloured_pixels(whole), c.lit);
    }
    glDeleteBuffers(3, buffers);
    glDeleteProgram(program);
}

/* gl_VertexID and gl_InstanceID in a non-indexed combined draw from a
 * first vertex past 0 count as in the whole shader's vertex job: the
 * vertex's number from the draw's first, the instance from 0. */
TEST_F(draw_test, a_non_indexed_combined_draw_numbers_its_vertices_from_the_first)
{
    constexpr uint32_t W = 16, H = 16;
    static const char *const vertex_source = R"(#version 300 es
layout(location = 0) in vec4 a_position;
uniform float u_bias;
uniform int u_steps;
out vec2 v_coord;
void main()
{
    vec4 p = a_position;
    for (int i = 0; i < u_steps; ++i)
        p.x += u_bias;
    p.x += 0.25 * float(gl_InstanceID);
    v_coord = vec2(float(gl_VertexID) * 0.125, float(gl_InstanceID) * 0.5);
    gl_Position = p;
}
)";
    GLuint program = 0;
    link_program_instance *instance = use_loop_program(vertex_source, W, H, &program);
    ASSERT_NE(instance, nullptr);
    ASSERT_NE(instance->flags & LINK_PROGRAM_COMBINED, 0u) << "a position half";
    GLuint buffers[3] = {};
    put_combined_quad(buffers);
    glDisableVertexAttribArray(1);
    const auto draw = [&](std::vector<uint8_t> *pixels) {
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        glDrawArraysInstanced(GL_TRIANGLE_STRIP, 2, 4, 2);
        ASSERT_EQ(take_error(), no_error);
        read_window(W, H, pixels);
    };
    std::vector<uint8_t> halves, whole;
    ASSERT_NO_FATAL_FAILURE(draw_combined_then_whole(instance, draw, &halves, &whole));
    EXPECT_EQ(halves, whole);
    /* Vertex numbers 2 to 5 give red up to 5/8: some pixel reaches past
     * what vertices numbered from 0 would give (3/8). */
    uint8_t reddest = 0;
    for (size_t p = 0; p + 3 < whole.size(); p += 4)
        reddest = whole[p] > reddest ? whole[p] : reddest;
    EXPECT_GT(reddest, 0.375 * 255 + 2);
    glEnableVertexAttribArray(1);
    glDeleteBuffers(3, buffers);
    glDeleteProgram(program);
}

/* A combined draw reading, as a uniform block, what a capture just
 * before it in the same frame wrote: each round captures its own value
 * for every element and draws in a quarter of the window, black when
 * every element holds the round's value, else the round's colour. */
TEST_F(draw_test, a_combined_draw_reads_a_block_the_capture_before_it_wrote)
{
    constexpr uint32_t W = 16, H = 16;
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    bind_window(W, H);
    static const char *const capture_source = R"(#version 300 es
uniform int u_value;
flat out int v_value;
void main()
{
    v_value = u_value;
    gl_Position = vec4(0.0, 0.0, 0.0, 1.0);
}
)";
    static const char *const nothing_source = R"(#version 300 es
precision mediump float;
out vec4 o_color;
void main()
{
    o_color = vec4(0.0);
}
)";
    static const char *const vertex_source = R"(#version 300 es
uniform int u_which;
uniform block {
    int u_values[24];
};
layout(location = 0) in vec4 a_position;
flat out vec4 v_colour;
void main()
{
    v_colour = vec4(0.0, 0.0, 0.0, 1.0);
    for (int i = 0; i < u_values.length(); ++i)
        if (u_which != u_values[i])
            v_colour[u_which] = 1.0;
    gl_Position = a_position;
}
)";
    static const char *const colour_source = R"(#version 300 es
precision mediump float;
flat in vec4 v_colour;
out vec4 o_color;
void main()
{
    o_color = v_colour;
}
)";
    const GLuint capture = linked_from_sources(capture_source, nothing_source, { "v_value" });
    const GLuint program = linked_from_sources(vertex_source, colour_source);
    ASSERT_NE(capture, 0u);
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    link_program_instance *instance = current_instance();
    ASSERT_NE(instance, nullptr);
    ASSERT_NE(instance->flags & LINK_PROGRAM_COMBINED, 0u) << "a position half";
    /* Four quads, one a quarter of the window. */
    float quads[4][4][4];
    for (uint32_t q = 0; q < 4; ++q)
        for (uint32_t v = 0; v < 4; ++v) {
            const float x = (q & 1) ? 0.0f : -1.0f, y = (q & 2) ? 0.0f : -1.0f;
            const float corner[4] = { x + ((v & 1) ? 1.0f : 0.0f), y + ((v & 2) ? 1.0f : 0.0f), 0.0f, 1.0f };
            memcpy(quads[q][v], corner, sizeof(corner));
        }
    GLuint buffers[2] = {};
    glGenBuffers(2, buffers);
    glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
    glBufferData(GL_ARRAY_BUFFER, sizeof(quads), quads, GL_STATIC_DRAW);
    glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(0);
    glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, buffers[1]);
    glBufferData(GL_TRANSFORM_FEEDBACK_BUFFER, 24 * 16, nullptr, GL_STREAM_COPY);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    const zuno_sim_job_counts before = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_VERTEX_TILER);
    for (int round = 0; round < 4; ++round) {
        const int value = round % 3; /* std140: one int a 16 bytes, 96 captured */
        glBindBufferBase(GL_UNIFORM_BUFFER, 0, 0);
        glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, buffers[1]);
        glUseProgram(capture);
        glUniform1i(glGetUniformLocation(capture, "u_value"), value);
        glEnable(GL_RASTERIZER_DISCARD);
        glBeginTransformFeedback(GL_POINTS);
        glDrawArrays(GL_POINTS, 0, 96);
        glEndTransformFeedback();
        glDisable(GL_RASTERIZER_DISCARD);
        glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, 0);
        glBindBufferBase(GL_UNIFORM_BUFFER, 0, buffers[1]);
        glUseProgram(program);
        glUniform1i(glGetUniformLocation(program, "u_which"), value);
        glDrawArrays(GL_TRIANGLE_STRIP, 4 * round, 4);
    }
    ASSERT_EQ(take_error(), no_error);
    std::vector<uint8_t> pixels;
    read_window(W, H, &pixels);
    const zuno_sim_job_counts after = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_VERTEX_TILER);
    EXPECT_EQ(after.modelled, before.modelled + 4) << "four combined jobs ran";
    uint32_t coloured = 0;
    for (size_t p = 0; p + 3 < pixels.size(); p += 4)
        coloured += pixels[p] != 0 || pixels[p + 1] != 0 || pixels[p + 2] != 0;
    EXPECT_EQ(coloured, 0u) << "every round read its own capture";
    glDeleteBuffers(2, buffers);
    glDeleteProgram(capture);
    glDeleteProgram(program);
}

/* A vertex shader that passes an attribute straight on: its varying half
 * without the pass-through output (key bit 5, which indexed draws ask
 * for) leaves the varying to the attribute, which the fragment side reads
 * where the draw's attribute tables put it. Each draw, in one combined
 * job, draws what the whole shader draws as separate jobs: over a first
 * vertex past 0 (a linear buffer read from the draw's first vertex), over
 * instances (each vertex's element of an instanced buffer), and over an
 * attribute stepped per instance or per three (the divided buffer types),
 * and with the attribute's current value. Without the copy the varying is
 * lost. */
TEST_F(draw_test, an_attribute_passed_straight_on_is_read_where_the_draw_put_it)
{
    constexpr uint32_t W = 16, H = 16;
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    bind_window(W, H);
    GLuint program = 0;
    link_program_instance *instance = use_pass_through_program(&program);
    ASSERT_NE(instance, nullptr);
    link_stage_record *vertex = instance->stages[LINK_SLOT_VERTEX];
    ASSERT_EQ(vertex->pass_through_count, 1u);
    EXPECT_EQ(vertex->pass_through[0].attribute, 1u);
    const link_variant *half = link_variant_table_find(&vertex->variants, 0x60, 0x1FFFFFFu);
    ASSERT_NE(half, nullptr);
    ASSERT_NE(half->shader, nullptr) << "the position half runs for it";
    const uint32_t combined = LINK_PROGRAM_COMBINED | LINK_PROGRAM_COMBINED_ALT;
    ASSERT_EQ(instance->flags & combined, combined);

    GLuint buffers[3] = {};
    put_combined_quad(buffers);
    static const struct {
        const char *name;
        GLsizei instances;
        GLuint divisor;
        bool constant; /* the array disabled: the current value */
    } cases[] = {
        { "one instance", 1, 0, false },
        { "three instances", 3, 0, false },
        { "coordinates per instance", 3, 1, false },
        { "coordinates per three instances", 4, 3, false }, /* a divisor of no power of two */
        { "a current value", 1, 0, true },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        glVertexAttribDivisor(1, c.divisor);
        const auto coordinates = [&] {
            if (!c.constant)
                return glEnableVertexAttribArray(1);
            glDisableVertexAttribArray(1);
            glVertexAttrib2f(1, 0.5f, 0.375f);
        };
        const auto draw = [&](std::vector<uint8_t> *pixels) { draw_combined_quad(c.instances, W, H, pixels); };
        /* Frame memory is reused from draw to draw: a draw of the whole
         * shader with one coordinate for every vertex first fills what
         * a draw that left the varying unwritten would read. */
        const auto scrub = [&] {
            std::vector<uint8_t> pixels;
            instance->flags &= ~combined;
            glDisableVertexAttribArray(1);
            glVertexAttrib2f(1, 0.25f, 0.75f);
            draw(&pixels);
            coordinates();
            instance->flags |= combined;
        };
        ASSERT_NO_FATAL_FAILURE(scrub());
        std::vector<uint8_t> through, whole, lost;
        ASSERT_NO_FATAL_FAILURE(draw_combined_then_whole(instance, draw, &through, &whole));
        EXPECT_EQ(through, whole);
        EXPECT_GT(coloured_pixels(whole), W * H / 8);

        /* The same half with nothing copied reads no coordinates. */
        ASSERT_NO_FATAL_FAILURE(scrub());
        vertex->pass_through_count = 0;
        ASSERT_NO_FATAL_FAILURE(draw(&lost));
        vertex->pass_through_count = 1;
        EXPECT_NE(lost, whole);
    }
    glVertexAttribDivisor(1, 0);
    glEnableVertexAttribArray(1);
    glDeleteBuffers(3, buffers);
    glDeleteProgram(program);
}

/* Under key bit 5 the general varying buffer holds only what the varying
 * half writes: a coordinate passed straight on, laid out first, leaves
 * its bytes to the attribute, so the computed tint moves to the start of
 * a narrower buffer, written there by the vertex side and read there by
 * the fragment side. The draw matches the whole shader's. */
TEST_F(draw_test, the_varying_half_writes_a_buffer_without_the_passed_on_parts)
{
    constexpr uint32_t W = 16, H = 16;
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    bind_window(W, H);
    /* The tint depends on a uniform: the varying half computes it. */
    const std::string vertex_source =
        rewritten(passed_coord_vertex_source,
                  { { "out vec2 v_coord;", "out vec2 v_coord;\nout vec4 v_tint;" },
                    { "v_coord = a_coord;",
                      "v_coord = a_coord;\n    v_tint = vec4(0.25 * float(u_steps), 0.75, 0.125, 1.0);" } });
    const std::string fragment_source =
        rewritten(coord_fragment_source, { { "in vec2 v_coord;", "in vec2 v_coord;\nin vec4 v_tint;" },
                                           { "vec4(v_coord, 0.0, 1.0)", "vec4(v_coord.x, v_tint.y, v_tint.x, 1.0)" } });
    GLuint program = 0;
    link_program_instance *instance =
        use_pass_through_program(&program, vertex_source.c_str(), fragment_source.c_str());
    ASSERT_NE(instance, nullptr);
    const link_stage_record *vertex = instance->stages[LINK_SLOT_VERTEX];
    ASSERT_EQ(vertex->pass_through_count, 1u);
    ASSERT_NE(vertex->layered_producer_offsets, nullptr);
    uint32_t general = vertex->output_buffer_count;
    for (uint32_t i = 0; i < vertex->output_buffer_count; ++i)
        if (vertex->output_buffers[i].kind == 2)
            general = i;
    ASSERT_LT(general, vertex->output_buffer_count);
    EXPECT_EQ(vertex->layered_stride, 8u) << "the tint alone, four halves (the fragment side's precision)";
    ASSERT_LT(vertex->layered_stride, vertex->output_buffers[general].stride) << "the coordinate is laid out too";

    GLuint buffers[3] = {};
    put_combined_quad(buffers);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    glDrawElementsInstancedBaseVertex(GL_TRIANGLES, 6, GL_UNSIGNED_SHORT, reinterpret_cast<const void *>(4), 1, 1);
    ASSERT_EQ(take_error(), no_error);
    const std::vector<const uint8_t *> jobs = frame_jobs(CSTATE_JOB_COMBINED);
    ASSERT_EQ(jobs.size(), 1u);
    cframe_dec_draw fd, vd;
    cframe_decode_draw(jobs[0] + 128, &fd);
    cframe_decode_draw(jobs[0] + 256, &vd);
    ASSERT_NE(vd.varying_buffers, 0u);
    cframe_dec_buffer buffer;
    cframe_decode_buffer(reinterpret_cast<const uint8_t *>((uintptr_t)vd.varying_buffers) + 16 * general, &buffer);
    EXPECT_EQ(buffer.stride, 8u);
    /* The tint's descriptors on both sides: at the start of that buffer. */
    const auto tint_at = [&](uint64_t table, uint32_t count) {
        const uint32_t(*d)[2] = reinterpret_cast<const uint32_t(*)[2]>((uintptr_t)table);
        int64_t at = -1;
        for (uint32_t i = 0; i < count; ++i)
            if ((d[i][0] & 0x1FFu) == general && ((d[i][0] >> 22) & 0xFFu) != 95)
                at = at < 0 || d[i][1] < at ? d[i][1] : at;
        return at;
    };
    EXPECT_EQ(tint_at(vd.varyings, vertex->producer_varying_count), 0);
    EXPECT_EQ(tint_at(fd.varyings, instance->stages[LINK_SLOT_FRAGMENT]->consumer_varying_count), 0);
    std::vector<uint8_t> through, whole;
    read_window(W, H, &through);
    /* What the vertex side wrote there: the tint of each vertex. */
    const uint16_t want[4] = { 0x3800, 0x3A00, 0x3000, 0x3C00 }; /* 0.5, 0.75, 0.125, 1 */
    uint32_t written = 0;
    for (uint32_t e = 0; buffer.stride && e < buffer.size / buffer.stride; ++e)
        written += memcmp(reinterpret_cast<const uint8_t *>((uintptr_t)buffer.address) + e * 8, want, 8) == 0;
    EXPECT_GE(written, 4u) << "the quad's vertices";

    const uint32_t combined = LINK_PROGRAM_COMBINED | LINK_PROGRAM_COMBINED_ALT;
    instance->flags &= ~combined;
    ASSERT_NO_FATAL_FAILURE(draw_combined_quad(1, W, H, &whole));
    instance->flags |= combined;
    EXPECT_EQ(through, whole);
    EXPECT_GT(coloured_pixels(whole), W * H / 8);
    glDeleteBuffers(3, buffers);
    glDeleteProgram(program);
}

/* A vertex stage whose varying half without the pass-through outputs has
 * no position half beside it (the position variant declined where the
 * pass-through variant did not) neither combines nor sets key bit 5: the
 * varying half computes no position, so the combined job would draw
 * nothing. The draw runs the whole shader as separate jobs. */
TEST_F(draw_test, a_varying_half_without_a_position_half_keeps_bit_5_off)
{
    constexpr uint32_t W = 16, H = 16;
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    bind_window(W, H);
    GLuint program = 0;
    link_program_instance *instance = use_pass_through_program(&program);
    ASSERT_NE(instance, nullptr);
    const link_stage *stage = instance->program->stages[LINK_SLOT_VERTEX];
    ASSERT_NE(stage, nullptr);
    const link_variant_entry *position = link_stage_select_variant(stage, 0x100u, 0x1FFFFFFu);
    ASSERT_NE(position, nullptr);
    ASSERT_NE(position->block, nullptr);
    ASSERT_NE(link_stage_select_variant(stage, 0x60u, 0x1FFFFFFu), nullptr);

    /* The position half taken away: features derived again. */
    link_descriptor_block *block = position->block;
    uint8_t *const code = block->cpu;
    const link_program *programs[LINK_SLOT_COUNT] = {};
    programs[LINK_SLOT_VERTEX] = programs[LINK_SLOT_FRAGMENT] = instance->program;
    block->cpu = nullptr;
    link_instance_set_features(instance, programs);
    block->cpu = code;
    EXPECT_EQ(instance->key_bits & LINK_KEY_PASS_THROUGH, 0u);
    EXPECT_EQ(instance->flags & (LINK_PROGRAM_COMBINED | LINK_PROGRAM_COMBINED_ALT), 0u);

    GLuint buffers[3] = {};
    put_combined_quad(buffers);
    const zuno_sim_job_counts before = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_VERTEX_TILER);
    const uint64_t vertex_before = jobs_walked(ZUNO_SIM_JOB_VERTEX);
    std::vector<uint8_t> separate;
    ASSERT_NO_FATAL_FAILURE(draw_combined_quad(1, W, H, &separate));
    EXPECT_EQ(zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_VERTEX_TILER).modelled, before.modelled);
    EXPECT_EQ(jobs_walked(ZUNO_SIM_JOB_VERTEX), vertex_before + 1) << "the whole shader as a vertex job";
    EXPECT_GT(coloured_pixels(separate), W * H / 8);

    /* With the position half back, the same draw combines and matches. */
    link_instance_set_features(instance, programs);
    ASSERT_EQ(instance->key_bits & LINK_KEY_PASS_THROUGH, LINK_KEY_PASS_THROUGH);
    std::vector<uint8_t> combined;
    ASSERT_NO_FATAL_FAILURE(draw_combined_quad(1, W, H, &combined));
    EXPECT_EQ(zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_VERTEX_TILER).modelled, before.modelled + 1);
    EXPECT_EQ(combined, separate);
    glDeleteBuffers(3, buffers);
    glDeleteProgram(program);
}

/* Programs whose pass-through output the draw cannot leave to an
 * attribute keep key bit 5 off, so indexed draws run the halves that write
 * every varying: a column of a matrix attribute (the pair names the
 * matrix, not its column) and a captured varying (the capture reads what
 * the vertex stage writes). Their draws match the whole shader's. */
TEST_F(draw_test, outputs_the_attributes_cannot_give_keep_the_vertex_stage_writing_them)
{
    constexpr uint32_t W = 16, H = 16;
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    bind_window(W, H);
    static const char *const column_source = R"(#version 300 es
layout(location = 0) in vec4 a_position;
layout(location = 1) in mat2 a_coords;
uniform float u_bias;
uniform int u_steps;
out vec2 v_coord;
void main()
{
    vec4 p = a_position;
    for (int i = 0; i < u_steps; ++i)
        p.x += u_bias;
    v_coord = a_coords[1];
    gl_Position = p;
}
)";
    static const struct {
        const char *name, *source;
        std::vector<const char *> captured;
    } cases[] = {
        { "a matrix column", column_source, {} },
        { "a captured varying", passed_coord_vertex_source, { "v_coord" } },
    };
    GLuint buffers[3] = {};
    put_combined_quad(buffers);
    /* The second column of the matrix: what the quad's coordinates are. */
    const float columns[6][4] = { { 0, 0, 1, 1 }, { 0, 0, 1, 1 }, { 0, 0, 0, 0 },
                                  { 0, 0, 1, 0 }, { 0, 0, 0, 1 }, { 0, 0, 1, 1 } };
    GLuint matrix = 0;
    glGenBuffers(1, &matrix);
    glBindBuffer(GL_ARRAY_BUFFER, matrix);
    glBufferData(GL_ARRAY_BUFFER, sizeof(columns), columns, GL_STATIC_DRAW);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const GLuint program = linked_from_sources(c.source, coord_fragment_source, c.captured);
        ASSERT_NE(program, 0u);
        glUseProgram(program);
        set_loop_uniforms(program);
        if (c.source == column_source) {
            glBindBuffer(GL_ARRAY_BUFFER, matrix);
            glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 16, nullptr);
            glVertexAttribPointer(2, 2, GL_FLOAT, GL_FALSE, 16, reinterpret_cast<const void *>(8));
            glEnableVertexAttribArray(2);
        }
        link_program_instance *instance = current_instance();
        ASSERT_NE(instance, nullptr);
        const link_stage_record *vertex = instance->stages[LINK_SLOT_VERTEX];
        EXPECT_NE(link_variant_table_find(&vertex->variants, 0x60, 0x1FFFFFFu), nullptr) << "the half exists";
        EXPECT_EQ(instance->key_bits & LINK_KEY_PASS_THROUGH, 0u);
        EXPECT_EQ(vertex->pass_through_count, 0u);
        std::vector<uint8_t> halves, whole;
        ASSERT_NO_FATAL_FAILURE(draw_both_ways(instance, W, H, &halves, &whole));
        EXPECT_EQ(halves, whole);
        EXPECT_GT(coloured_pixels(whole), W * H / 8);
        glDisableVertexAttribArray(2);
        glBindBuffer(GL_ARRAY_BUFFER, buffers[1]);
        glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
        glDeleteProgram(program);
    }
    glDeleteBuffers(1, &matrix);
    glDeleteBuffers(3, buffers);
}

/* A passed-on output the fragment stage reads under another name, matched
 * by location: the pass-through list follows the match, and the indexed
 * draw through the copy draws what the whole shader draws. */
TEST_F(draw_test, a_passed_on_output_matched_by_location_is_read_from_its_attribute)
{
    constexpr uint32_t W = 16, H = 16;
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    bind_window(W, H);
    /* The pass-through shaders under ESSL 3.10, which matches by location. */
    const std::string vertex_source =
        rewritten(passed_coord_vertex_source, { { "300 es", "310 es" },
                                                { "out vec2 v_coord;", "layout(location = 2) out vec2 v_other;" },
                                                { "v_coord = a_coord;", "v_other = a_coord;" } });
    const std::string fragment_source =
        rewritten(coord_fragment_source,
                  { { "300 es", "310 es" }, { "in vec2 v_coord;", "layout(location = 2) in vec2 v_coord;" } });
    const GLuint program = linked_from_sources(vertex_source.c_str(), fragment_source.c_str());
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    set_loop_uniforms(program);
    link_program_instance *instance = current_instance();
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->key_bits & LINK_KEY_PASS_THROUGH, LINK_KEY_PASS_THROUGH);
    ASSERT_EQ(instance->stages[LINK_SLOT_VERTEX]->pass_through_count, 1u);
    GLuint buffers[3] = {};
    put_combined_quad(buffers);
    std::vector<uint8_t> halves, whole;
    ASSERT_NO_FATAL_FAILURE(draw_both_ways(instance, W, H, &halves, &whole));
    EXPECT_EQ(halves, whole);
    EXPECT_GT(coloured_pixels(whole), W * H / 8);
    glDeleteBuffers(3, buffers);
    glDeleteProgram(program);
}

/* A pass-through program (key bit 5: the combined job's indexed draws
 * have the fragment stage read the passed coordinate from the attribute's
 * own buffer) takes the copy of an equal draw, and the copy reads the
 * attribute where the vertex record names it now: another buffer, another
 * stride and offset, other contents, or nothing changed. The same rows for
 * its arrays draws and separate jobs, whose vertex stage writes it. */
TEST_F(draw_test, a_copied_pass_through_draw_reads_the_vertex_buffer_bound_now)
{
    constexpr uint32_t W = 16, H = 16;
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    bind_window(W, H);
    GLuint program = 0;
    link_program_instance *instance = use_pass_through_program(&program);
    ASSERT_NE(instance, nullptr);
    glUniform1f(glGetUniformLocation(program, "u_bias"), 0.0f);
    /* Positions: two vertices off the window, then the window's quad in
     * strip order (the draws start at vertex 2). */
    const float positions[6][4] = { { 3, 3, 0, 1 },   { 3, 3, 0, 1 }, { -1, -1, 0, 1 },
                                    { 1, -1, 0, 1 }, { -1, 1, 0, 1 }, { 1, 1, 0, 1 } };
    /* Coordinates: red; green; and interleaved, 16 bytes a vertex, yellow
     * at byte 8 after a red decoy at byte 0. */
    float red[6][2], green[6][2], interleaved[6][4];
    for (uint32_t v = 0; v < 6; ++v) {
        red[v][0] = 1;
        red[v][1] = 0;
        green[v][0] = 0;
        green[v][1] = 1;
        interleaved[v][0] = 1;
        interleaved[v][1] = 0;
        interleaved[v][2] = interleaved[v][3] = 1;
    }
    GLuint buffers[5] = {};
    glGenBuffers(5, buffers);
    glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
    glBufferData(GL_ARRAY_BUFFER, sizeof(positions), positions, GL_STATIC_DRAW);
    glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, buffers[1]);
    glBufferData(GL_ARRAY_BUFFER, sizeof(red), red, GL_STATIC_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, buffers[2]);
    glBufferData(GL_ARRAY_BUFFER, sizeof(green), green, GL_STATIC_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, buffers[3]);
    glBufferData(GL_ARRAY_BUFFER, sizeof(interleaved), interleaved, GL_STATIC_DRAW);
    glEnableVertexAttribArray(1);
    const uint16_t indices[4] = { 0, 1, 2, 3 };
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[4]);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof(indices), indices, GL_STATIC_DRAW);

    enum class change { none, buffer, stride_and_offset, buffer_contents };
    static const struct {
        const char *name;
        change what;
        uint8_t expected[3];
    } cases[] = {
        { "nothing", change::none, { 255, 0, 0 } },
        { "another buffer", change::buffer, { 0, 255, 0 } },
        { "another stride and offset", change::stride_and_offset, { 255, 255, 0 } },
        { "the buffer's contents", change::buffer_contents, { 0, 255, 0 } },
    };
    const uint32_t combined_flags = LINK_PROGRAM_COMBINED | LINK_PROGRAM_COMBINED_ALT;
    const uint32_t kept_flags = instance->flags & combined_flags;
    ASSERT_NE(kept_flags, 0u) << "a position half";
    for (const bool combined : { true, false }) {
        SCOPED_TRACE(combined ? "a combined job" : "separate jobs");
        instance->flags = combined ? instance->flags | kept_flags : instance->flags & ~combined_flags;
        for (const bool indexed : { false, true })
            for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                SCOPED_TRACE(indexed ? "indexed" : "arrays");
                glBindBuffer(GL_ARRAY_BUFFER, buffers[1]);
                glBufferData(GL_ARRAY_BUFFER, sizeof(red), red, GL_STATIC_DRAW);
                glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
                glClearColor(0, 0, 0, 0);
                glClear(GL_COLOR_BUFFER_BIT);
                const auto draw = [&] {
                    if (indexed)
                        glDrawElementsBaseVertex(GL_TRIANGLE_STRIP, 4, GL_UNSIGNED_SHORT, nullptr, 2);
                    else
                        glDrawArrays(GL_TRIANGLE_STRIP, 2, 4);
                    ASSERT_EQ(take_error(), no_error);
                };
                ASSERT_NO_FATAL_FAILURE(draw());
                const uint64_t copied = ctx->draw_state.copied_draws;
                switch (c.what) {
                case change::none: break;
                case change::buffer:
                    glBindBuffer(GL_ARRAY_BUFFER, buffers[2]);
                    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
                    break;
                case change::stride_and_offset:
                    glBindBuffer(GL_ARRAY_BUFFER, buffers[3]);
                    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 16, reinterpret_cast<const void *>(8));
                    break;
                case change::buffer_contents:
                    glBufferSubData(GL_ARRAY_BUFFER, 0, sizeof(green), green);
                    break;
                }
                ASSERT_NO_FATAL_FAILURE(draw());
                EXPECT_EQ(ctx->draw_state.copied_draws, copied + 1) << "the second draw is the copy";
                /* Indexed draws of the combined job read the coordinate
                 * from its attribute; the others' vertex stages write it. */
                EXPECT_EQ(ctx->draw_state.memo.pass_through, combined && indexed ? 1u : 0u);
                std::vector<uint8_t> pixels;
                ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));
                EXPECT_EQ(bytes_off(pixels, c.expected, 3), 0u)
                    << "pixel 0: " << (int)pixels[0] << " " << (int)pixels[1] << " " << (int)pixels[2];
            }
    }
    instance->flags |= kept_flags;
    glDeleteBuffers(5, buffers);
    glDeleteProgram(program);
}

/* A draw equal to the draw before it in the frame, over state nothing
 * changed, is a copy of that draw's jobs; any piece of state changed
 * between two otherwise equal draws is drawn as the change says. Both the
 * separate vertex and tiler jobs (a shader kept whole) and the combined job
 * (a shader with a position half); arrays, indexed and instanced draws. */
TEST_F(draw_test, an_equal_draw_after_a_change_of_state_draws_the_change)
{
    constexpr uint32_t W = 16, H = 16;
    static const char *const plain_vertex_source = R"(#version 300 es
layout(location = 0) in vec4 a_position;
layout(location = 1) in vec2 a_coord;
out vec2 v_coord;
void main()
{
    v_coord = a_coord;
    gl_Position = a_position;
}
)";
    /* The loop program of passed_coord_vertex_source (a position half),
     * but its coordinate computed, so that its vertex stage writes it (the
     * passed-on form, read from its attribute, has a test of its own). */
    static const char *const loop_vertex_source = R"(#version 300 es
layout(location = 0) in vec4 a_position;
layout(location = 1) in vec2 a_coord;
uniform float u_bias;
uniform int u_steps;
out vec2 v_coord;
void main()
{
    vec4 p = a_position;
    for (int i = 0; i < u_steps; ++i)
        p.x += u_bias;
    v_coord = a_coord + vec2(0.125 * float(gl_InstanceID), 0.0);
    gl_Position = p;
}
)";
    static const char *const fragment_source = R"(#version 300 es
precision mediump float;
uniform vec4 u_colour;
uniform sampler2D u_texture;
in vec2 v_coord;
out vec4 o_color;
void main()
{
    o_color = u_colour + texture(u_texture, v_coord);
}
)";
    enum class change { none, uniform, texture, texture_image, blend, buffer_contents, buffer_data, viewport, clear };
    static const struct {
        const char *name;
        change what;
        bool indexed;
        GLsizei instances;
    } cases[] = {
        { "nothing (the second draw is a copy)", change::none, false, 1 },
        { "nothing, indexed", change::none, true, 1 },
        { "nothing, instanced", change::none, false, 2 },
        { "a uniform", change::uniform, false, 1 },
        { "a uniform, indexed", change::uniform, true, 1 },
        { "a uniform, instanced", change::uniform, false, 2 },
        { "a texture binding", change::texture, false, 1 },
        { "a texture binding, indexed", change::texture, true, 1 },
        { "the bound texture's image", change::texture_image, false, 1 },
        { "the bound texture's image, instanced", change::texture_image, false, 2 },
        { "the blend state", change::blend, false, 1 },
        { "the blend state, instanced", change::blend, false, 2 },
        { "a buffer's contents under the same binding", change::buffer_contents, false, 1 },
        { "a buffer's contents, indexed", change::buffer_contents, true, 1 },
        /* The binding's buffer takes new storage: another instance. */
        { "a buffer's new data store under the same binding", change::buffer_data, false, 1 },
        { "a buffer's new data store, instanced", change::buffer_data, false, 2 },
        { "the viewport", change::viewport, false, 1 },
        { "the viewport, indexed", change::viewport, true, 1 },
        /* The frame goes on: the clear between must reach the second
         * draw's pass. */
        { "a clear between, blended", change::clear, false, 1 },
        { "a clear between, blended, indexed", change::clear, true, 1 },
    };
    /* A quad over the window and one over its left half; strip order. */
    const float whole[4][4] = { { -1, -1, 0, 1 }, { 1, -1, 0, 1 }, { -1, 1, 0, 1 }, { 1, 1, 0, 1 } };
    const float left[4][4] = { { -1, -1, 0, 1 }, { 0, -1, 0, 1 }, { -1, 1, 0, 1 }, { 0, 1, 0, 1 } };
    const float right[4][4] = { { 0, -1, 0, 1 }, { 1, -1, 0, 1 }, { 0, 1, 0, 1 }, { 1, 1, 0, 1 } };
    const float coords[4][2] = { { 0, 0 }, { 1, 0 }, { 0, 1 }, { 1, 1 } };
    const uint16_t indices[4] = { 0, 1, 2, 3 };
    const uint8_t clear_texel[4] = { 0, 0, 0, 0 }, blue_texel[4] = { 0, 0, 255, 255 };

    for (const char *vertex_source : { plain_vertex_source, loop_vertex_source }) {
        SCOPED_TRACE(vertex_source == plain_vertex_source ? "separate jobs" : "a combined job");
        zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
        bind_window(W, H);
        const GLuint program = linked_from_sources(vertex_source, fragment_source);
        ASSERT_NE(program, 0u);
        glUseProgram(program);
        if (vertex_source == loop_vertex_source) {
            set_loop_uniforms(program);
            link_program_instance *instance = current_instance();
            ASSERT_NE(instance, nullptr);
            ASSERT_NE(instance->flags & LINK_PROGRAM_COMBINED, 0u) << "a position half";
            glUniform1f(glGetUniformLocation(program, "u_bias"), 0.0f);
        }
        const GLint colour = glGetUniformLocation(program, "u_colour");
        glUniform1i(glGetUniformLocation(program, "u_texture"), 0);
        GLuint textures[2] = {};
        glGenTextures(2, textures);
        for (uint32_t t = 0; t < 2; ++t) {
            glBindTexture(GL_TEXTURE_2D, textures[t]);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, t ? blue_texel : clear_texel);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        }
        GLuint buffers[3] = {};
        glGenBuffers(3, buffers);
        glBindBuffer(GL_ARRAY_BUFFER, buffers[1]);
        glBufferData(GL_ARRAY_BUFFER, sizeof(coords), coords, GL_STATIC_DRAW);
        glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
        glEnableVertexAttribArray(1);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[2]);
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof(indices), indices, GL_STATIC_DRAW);
        glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
        glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
        glEnableVertexAttribArray(0);

        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            /* The first draw: a quarter red over the window (its left
             * half for the contents and viewport rows), no texture
             * colour, no blending. */
            const bool halves = c.what == change::buffer_contents || c.what == change::buffer_data ||
                                c.what == change::viewport;
            glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
            glBufferData(GL_ARRAY_BUFFER, sizeof(whole),
                         c.what == change::buffer_contents || c.what == change::buffer_data ? left : whole,
                         GL_DYNAMIC_DRAW);
            glViewport(0, 0, c.what == change::viewport ? (GLsizei)W / 2 : (GLsizei)W, (GLsizei)H);
            glDisable(GL_BLEND);
            glUniform4f(colour, 0.25f, 0, 0, 1);
            glActiveTexture(GL_TEXTURE0);
            glBindTexture(GL_TEXTURE_2D, textures[0]);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, clear_texel);
            glClearColor(0, 0, 0, 0);
            glClear(GL_COLOR_BUFFER_BIT);
            const auto draw = [&] {
                if (c.indexed)
                    glDrawElementsInstanced(GL_TRIANGLE_STRIP, 4, GL_UNSIGNED_SHORT, nullptr, c.instances);
                else
                    glDrawArraysInstanced(GL_TRIANGLE_STRIP, 0, 4, c.instances);
                ASSERT_EQ(take_error(), no_error);
            };
            ASSERT_NO_FATAL_FAILURE(draw());
            const uint64_t copied = ctx->draw_state.copied_draws;
            uint8_t expected[4] = { 64, 0, 0, 255 };
            switch (c.what) {
            case change::none: break;
            case change::uniform:
                glUniform4f(colour, 0, 0.5f, 0, 1);
                expected[0] = 0;
                expected[1] = 128;
                break;
            case change::texture:
                glBindTexture(GL_TEXTURE_2D, textures[1]);
                expected[2] = 255;
                break;
            case change::texture_image:
                glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, blue_texel);
                expected[2] = 255;
                break;
            case change::blend:
                glEnable(GL_BLEND);
                glBlendFunc(GL_ONE, GL_ONE);
                expected[0] = (uint8_t)(64 * (1 + c.instances)); /* each instance adds */
                break;
            case change::buffer_contents:
                glBufferSubData(GL_ARRAY_BUFFER, 0, sizeof(right), right);
                break;
            case change::buffer_data: glBufferData(GL_ARRAY_BUFFER, sizeof(right), right, GL_DYNAMIC_DRAW); break;
            case change::viewport: glViewport((GLsizei)W / 2, 0, (GLsizei)W / 2, (GLsizei)H); break;
            case change::clear:
                glEnable(GL_BLEND);
                glBlendFunc(GL_ONE, GL_ONE);
                glClearColor(0, 0, 0.5f, 1);
                glClear(GL_COLOR_BUFFER_BIT);
                expected[2] = 128; /* the first draw's red is cleared */
                break;
            }
            ASSERT_NO_FATAL_FAILURE(draw());
            if (c.what == change::none) {
                EXPECT_EQ(ctx->draw_state.copied_draws, copied + 1) << "the unchanged draw is the copy";
            }
            std::vector<uint8_t> pixels;
            ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));
            EXPECT_EQ(bytes_off(pixels, expected), 0u) << (halves ? "both halves drawn" : "the whole window");
        }
        glDisable(GL_BLEND);
        glDeleteBuffers(3, buffers);
        glDeleteTextures(2, textures);
        glDeleteProgram(program);
    }
}

/* The program's stage records are brought up to date only when a stored
 * value, sampler unit or block binding moved their serials: each of those
 * changed between two otherwise equal draws is drawn, and two sampler
 * classes on one unit refuse the draw until a unit moves again. */
TEST_F(draw_test, a_sampler_unit_or_block_binding_changed_between_equal_draws_is_drawn)
{
    constexpr uint32_t W = 8, H = 8;
    static const char *const vertex_source = R"(#version 300 es
layout(location = 0) in vec4 a_position;
void main()
{
    gl_Position = a_position;
}
)";
    static const char *const fragment_source = R"(#version 300 es
precision mediump float;
uniform sampler2D u_texture;
uniform samplerCube u_cube;
uniform float u_cube_weight;
uniform Tint { vec4 u_tint; };
out vec4 o_color;
void main()
{
    o_color = texture(u_texture, vec2(0.5)) + u_tint + u_cube_weight * texture(u_cube, vec3(1.0, 0.0, 0.0));
}
)";
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    bind_window(W, H);
    const GLuint program = linked_from_sources(vertex_source, fragment_source);
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    const GLint unit = glGetUniformLocation(program, "u_texture"), cube = glGetUniformLocation(program, "u_cube");
    const GLuint tint = glGetUniformBlockIndex(program, "Tint");
    ASSERT_GE(unit, 0);
    ASSERT_GE(cube, 0);
    ASSERT_NE(tint, GL_INVALID_INDEX);
    glUniform1f(glGetUniformLocation(program, "u_cube_weight"), 0.0f);
    /* Unit 0 red, unit 1 green; the cube map on unit 2. */
    const uint8_t texels[3][4] = { { 128, 0, 0, 255 }, { 0, 128, 0, 255 }, {} };
    GLuint textures[3] = {};
    one_texel_units(texels, textures, 2);
    glActiveTexture(GL_TEXTURE2);
    glBindTexture(GL_TEXTURE_CUBE_MAP, textures[2]);
    glUniform1i(unit, 0);
    glUniform1i(cube, 2);
    /* Binding 0 adds nothing, binding 1 blue. */
    const float tints[2][4] = { { 0, 0, 0, 0 }, { 0, 0, 0.5f, 0 } };
    GLuint blocks[2] = {};
    glGenBuffers(2, blocks);
    for (uint32_t b = 0; b < 2; ++b) {
        glBindBuffer(GL_UNIFORM_BUFFER, blocks[b]);
        glBufferData(GL_UNIFORM_BUFFER, sizeof(tints[b]), tints[b], GL_STATIC_DRAW);
        glBindBufferBase(GL_UNIFORM_BUFFER, b, blocks[b]);
    }
    glUniformBlockBinding(program, tint, 0);
    const float quad[4][4] = { { -1, -1, 0, 1 }, { 1, -1, 0, 1 }, { -1, 1, 0, 1 }, { 1, 1, 0, 1 } };
    GLuint vertices = 0;
    glGenBuffers(1, &vertices);
    glBindBuffer(GL_ARRAY_BUFFER, vertices);
    glBufferData(GL_ARRAY_BUFFER, sizeof(quad), quad, GL_STATIC_DRAW);
    glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(0);
    ASSERT_EQ(take_error(), no_error);
    const auto expect_window = [&](const uint8_t want[4]) {
        std::vector<uint8_t> pixels;
        ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));
        EXPECT_EQ(bytes_off(pixels, want), 0u) << "first pixel " << (int)pixels[0] << ", " << (int)pixels[1] << ", "
                                               << (int)pixels[2] << ", " << (int)pixels[3];
    };
    const auto draw = [&] {
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    };
    static const struct {
        const char *name;
        GLint texture_unit, cube_unit;
        GLuint block_binding;
        bool refused;
        uint8_t want[4];
    } steps[] = {
        { "the first draw", 0, 2, 0, false, { 128, 0, 0, 255 } },
        { "the same again", 0, 2, 0, false, { 128, 0, 0, 255 } },
        { "the 2D sampler on unit 1", 1, 2, 0, false, { 0, 128, 0, 255 } },
        { "the block at binding 1", 1, 2, 1, false, { 0, 128, 128, 255 } },
        { "the block back at binding 0", 1, 2, 0, false, { 0, 128, 0, 255 } },
        { "the cube sampler on the 2D sampler's unit", 1, 1, 0, true, { 0, 0, 0, 0 } },
        { "the cube sampler on its own unit again", 1, 2, 0, false, { 0, 128, 0, 255 } },
        { "the 2D sampler back on unit 0", 0, 2, 0, false, { 128, 0, 0, 255 } },
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        glUniform1i(unit, step.texture_unit);
        glUniform1i(cube, step.cube_unit);
        glUniformBlockBinding(program, tint, step.block_binding);
        ASSERT_EQ(take_error(), no_error);
        draw();
        EXPECT_EQ(take_error(), step.refused ? err(GLES_INVALID_OPERATION, 159) : no_error);
        ASSERT_NO_FATAL_FAILURE(expect_window(step.want));
    }
    glDeleteBuffers(1, &vertices);
    glDeleteBuffers(2, blocks);
    glDeleteTextures(3, textures);
    glDeleteProgram(program);
}

/* The vertex arrays, a sampled texture's size and the draw framebuffer's
 * attachments each changed between two otherwise equal draws are drawn as
 * the change says: a vertex buffer, offset, stride or vertex array object
 * moves the second draw's quad, a texture's image or base level of another
 * size is sampled at its own size, and a colour attachment put in place of
 * another receives the second draw. Both draws blend by adding, so each
 * pixel counts the draws that covered it. */
TEST_F(draw_test, a_vertex_array_texture_size_or_attachment_changed_between_equal_draws_is_drawn)
{
    constexpr uint32_t W = 16, H = 16;
    static const char *const vertex_source = R"(#version 300 es
layout(location = 0) in vec4 a_position;
void main()
{
    gl_Position = a_position;
}
)";
    /* The texel at (0.75, 0.75), plus an eighth of the width in blue. */
    static const char *const fragment_source = R"(#version 300 es
precision mediump float;
uniform sampler2D u_texture;
out vec4 o_color;
void main()
{
    o_color = texture(u_texture, vec2(0.75)) + vec4(0.0, 0.0, 0.125 * float(textureSize(u_texture, 0).x), 0.0);
}
)";
    enum class change { vertex_buffer, offset, stride, vertex_array, texture_size, base_level, attachment,
                        smaller_attachment, renderbuffer };
    /* Each draw gives red 64 and blue 32 from the one-texel texture; the
     * wide texture gives green 64 and blue 64. */
    static const struct {
        const char *name;
        change what;
        uint8_t left[3], right[3]; /* the window's halves; for attachments the first and the second */
    } cases[] = {
        { "another vertex buffer", change::vertex_buffer, { 64, 0, 32 }, { 64, 0, 32 } },
        { "another offset into the buffer", change::offset, { 64, 0, 32 }, { 64, 0, 32 } },
        { "another stride", change::stride, { 128, 0, 64 }, { 64, 0, 32 } },
        { "another vertex array object", change::vertex_array, { 64, 0, 32 }, { 64, 0, 32 } },
        { "the texture's image at another size", change::texture_size, { 64, 64, 96 }, { 64, 64, 96 } },
        { "the texture's base level of another size", change::base_level, { 64, 64, 96 }, { 64, 64, 96 } },
        { "another colour attachment", change::attachment, { 64, 0, 32 }, { 64, 0, 32 } },
        { "a smaller colour attachment", change::smaller_attachment, { 64, 0, 32 }, { 64, 0, 32 } },
        { "a renderbuffer in place of a texture", change::renderbuffer, { 64, 0, 32 }, { 64, 0, 32 } },
    };
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    bind_window(W, H);
    const GLuint program = linked_from_sources(vertex_source, fragment_source);
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    glUniform1i(glGetUniformLocation(program, "u_texture"), 0);

    /* The window's left half, its right half, the whole window; strip
     * order. Every second vertex of `strided` is the whole window's, every
     * one of its first four the left half's. */
    const float left[4][4] = { { -1, -1, 0, 1 }, { 0, -1, 0, 1 }, { -1, 1, 0, 1 }, { 0, 1, 0, 1 } };
    const float right[4][4] = { { 0, -1, 0, 1 }, { 1, -1, 0, 1 }, { 0, 1, 0, 1 }, { 1, 1, 0, 1 } };
    const float whole[4][4] = { { -1, -1, 0, 1 }, { 1, -1, 0, 1 }, { -1, 1, 0, 1 }, { 1, 1, 0, 1 } };
    const float strided[8][4] = { { -1, -1, 0, 1 }, { 0, -1, 0, 1 }, { -1, 1, 0, 1 }, { 0, 1, 0, 1 },
                                  { 1, -1, 0, 1 },  { 9, 9, 0, 1 },  { 1, 1, 0, 1 },  { 9, 9, 0, 1 } };
    enum { LEFT, RIGHT, WHOLE, BOTH, STRIDED, BUFFERS };
    GLuint buffers[BUFFERS] = {};
    glGenBuffers(BUFFERS, buffers);
    const auto fill = [&](GLuint b, const void *data, GLsizeiptr size, GLintptr at = 0) {
        glBindBuffer(GL_ARRAY_BUFFER, b);
        if (at == 0)
            glBufferData(GL_ARRAY_BUFFER, 2 * size, nullptr, GL_STATIC_DRAW);
        glBufferSubData(GL_ARRAY_BUFFER, at, size, data);
    };
    fill(buffers[LEFT], left, sizeof(left));
    fill(buffers[RIGHT], right, sizeof(right));
    fill(buffers[WHOLE], whole, sizeof(whole));
    fill(buffers[BOTH], left, sizeof(left));
    fill(buffers[BOTH], right, sizeof(right), sizeof(left));
    fill(buffers[STRIDED], strided, sizeof(strided) / 2);
    fill(buffers[STRIDED], strided[4], sizeof(strided) / 2, sizeof(strided) / 2);
    const auto attribute = [&](GLuint b, GLsizei stride, size_t offset) {
        glBindBuffer(GL_ARRAY_BUFFER, b);
        glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<const void *>(offset));
        glEnableVertexAttribArray(0);
    };
    GLuint arrays[2] = {};
    glGenVertexArrays(2, arrays);
    for (uint32_t a = 0; a < 2; ++a) {
        glBindVertexArray(arrays[a]);
        attribute(buffers[a ? RIGHT : LEFT], 0, 0);
    }
    glBindVertexArray(0);

    /* The one-texel texture and the wide one, both sampled nearest. */
    const uint8_t red[4] = { 64, 0, 0, 0 }, green[4][4] = { { 0, 64, 0, 0 }, { 0, 64, 0, 0 }, { 0, 64, 0, 0 },
                                                              { 0, 64, 0, 0 } };
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glEnable(GL_BLEND);
    glBlendFunc(GL_ONE, GL_ONE);
    ASSERT_EQ(take_error(), no_error);

    /* The attachments' targets: two textures of the window's size, a
     * smaller one and a renderbuffer; a read framebuffer to read each. */
    GLuint targets[3] = {}, renderbuffer = 0, fbos[2] = {};
    glGenTextures(3, targets);
    for (uint32_t t = 0; t < 3; ++t) {
        glBindTexture(GL_TEXTURE_2D, targets[t]);
        glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, t == 2 ? (GLsizei)W / 2 : (GLsizei)W,
                       t == 2 ? (GLsizei)H / 2 : (GLsizei)H);
    }
    glBindTexture(GL_TEXTURE_2D, texture);
    glGenRenderbuffers(1, &renderbuffer);
    glBindRenderbuffer(GL_RENDERBUFFER, renderbuffer);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, (GLsizei)W, (GLsizei)H);
    glGenFramebuffers(2, fbos);
    ASSERT_EQ(take_error(), no_error);
    /* Attaches to the draw (0) or read (1) framebuffer: targets[t], or the
     * renderbuffer for t = 3. */
    const auto attach = [&](uint32_t fbo, uint32_t t) {
        const GLenum target = fbo ? GL_READ_FRAMEBUFFER : GL_DRAW_FRAMEBUFFER;
        glBindFramebuffer(target, fbos[fbo]);
        if (t == 3) {
            glFramebufferTexture2D(target, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
            glFramebufferRenderbuffer(target, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, renderbuffer);
        } else {
            glFramebufferRenderbuffer(target, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, 0);
            glFramebufferTexture2D(target, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, targets[t], 0);
        }
        EXPECT_EQ(glCheckFramebufferStatus(target), (GLenum)GL_FRAMEBUFFER_COMPLETE);
    };
    /* Every pixel of the w x h read framebuffer's columns [x0, x1) is want. */
    const auto expect_pixels = [&](uint32_t w, uint32_t h, uint32_t x0, uint32_t x1, const uint8_t want[3],
                                   const char *what) {
        std::vector<uint8_t> pixels;
        ASSERT_NO_FATAL_FAILURE(read_window(w, h, &pixels));
        uint32_t wrong = 0, first = ~0u;
        for (uint32_t p = 0; p < w * h; ++p)
            for (uint32_t k = 0; k < 3; ++k)
                if (p % w >= x0 && p % w < x1 && std::abs((int)pixels[4 * p + k] - (int)want[k]) > 2) {
                    ++wrong;
                    first = std::min(first, p);
                }
        EXPECT_EQ(wrong, 0u) << what << ": pixel " << first << " is " << (first < w * h ? (int)pixels[4 * first] : -1)
                             << ", " << (first < w * h ? (int)pixels[4 * first + 1] : -1) << ", "
                             << (first < w * h ? (int)pixels[4 * first + 2] : -1);
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const bool attachments =
            c.what == change::attachment || c.what == change::smaller_attachment || c.what == change::renderbuffer;
        const uint32_t second = c.what == change::attachment ? 1 : c.what == change::smaller_attachment ? 2 : 3;
        /* The one-texel texture at base level 0 (the base-level row: the
         * wide image at level 0, the one texel at level 1 and the base
         * there). */
        glBindTexture(GL_TEXTURE_2D, texture);
        if (c.what == change::base_level) {
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, green);
            glTexImage2D(GL_TEXTURE_2D, 1, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, red);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 1);
        } else {
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, red);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
        }
        glBindVertexArray(c.what == change::vertex_array ? arrays[0] : 0);
        if (c.what == change::vertex_buffer)
            attribute(buffers[LEFT], 0, 0);
        else if (c.what == change::offset)
            attribute(buffers[BOTH], 0, 0);
        else if (c.what == change::stride)
            attribute(buffers[STRIDED], 16, 0);
        else if (c.what != change::vertex_array)
            attribute(buffers[WHOLE], 0, 0);
        glClearColor(0, 0, 0, 0);
        if (attachments) {
            attach(0, second);
            glClear(GL_COLOR_BUFFER_BIT);
            attach(0, 0);
        } else {
            glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
        }
        glClear(GL_COLOR_BUFFER_BIT);
        ASSERT_EQ(take_error(), no_error);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        ASSERT_EQ(take_error(), no_error);
        switch (c.what) {
        case change::vertex_buffer: attribute(buffers[RIGHT], 0, 0); break;
        case change::offset: attribute(buffers[BOTH], 0, sizeof(left)); break;
        case change::stride: attribute(buffers[STRIDED], 32, 0); break;
        case change::vertex_array: glBindVertexArray(arrays[1]); break;
        case change::texture_size:
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, green);
            break;
        case change::base_level: glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0); break;
        case change::attachment:
        case change::smaller_attachment:
        case change::renderbuffer: attach(0, second); break;
        }
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        ASSERT_EQ(take_error(), no_error);
        if (attachments) {
            attach(1, 0);
            ASSERT_NO_FATAL_FAILURE(expect_pixels(W, H, 0, W, c.left, "the first attachment"));
            const uint32_t size = c.what == change::smaller_attachment ? W / 2 : W;
            attach(1, second);
            ASSERT_NO_FATAL_FAILURE(expect_pixels(size, size, 0, size, c.right, "the second attachment"));
            glBindFramebuffer(GL_FRAMEBUFFER, 0);
        } else {
            ASSERT_NO_FATAL_FAILURE(expect_pixels(W, H, 0, W / 2, c.left, "the left half"));
            ASSERT_NO_FATAL_FAILURE(expect_pixels(W, H, W / 2, W, c.right, "the right half"));
        }
    }
    glDisable(GL_BLEND);
    glBindVertexArray(0);
    glDeleteVertexArrays(2, arrays);
    glDeleteBuffers(BUFFERS, buffers);
    glDeleteFramebuffers(2, fbos);
    glDeleteRenderbuffers(1, &renderbuffer);
    glDeleteTextures(3, targets);
    glDeleteTextures(1, &texture);
    glDeleteProgram(program);
}
