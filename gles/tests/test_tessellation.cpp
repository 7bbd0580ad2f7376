/* Tessellated draws on the simulated GPU: real GLSL ES control and
 * evaluation stages, whose pixels are compared with a CPU model of the
 * tessellated mesh (a tessellator written from the GL ES rules, the mesh
 * rasterised by the reference rasteriser). */
#include <math.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <array>
#include <string>
#include <thread>
#include <vector>

#include "cframe/src/zuno_cframe_priv.h"
#include "egl/src/zuno_egl_priv.h"
#include "egl/tests/reference_raster.h"
#include "gles/linker/src/zuno_link_instance.h"
#include "gles/src/zuno_gles_draw.h"
#include "gles/src/zuno_gles_framebuffer.h"
#include "gles/src/zuno_gles_internal_programs.h"
#include "gles/src/zuno_gles_stage_emulation.h"
#include "gles_buffer_test_util.h"
#include "tests/zuno_test_tess_mesh.h"

namespace {

using namespace tess_mesh;

class tess_draw_test : public gles_context_test {
protected:
    std::vector<cframe_manager *> managers;
    std::vector<cobj_surface_template *> templates;

    void TearDown() override
    {
        zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
        zuno_sim_release_all(cctx->base.fd);
        if (ctx) {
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
    void bind_window(uint32_t w, uint32_t h)
    {
        cframe_manager *m = cframe_manager_new(cctx, 0, 1);
        ASSERT_NE(m, nullptr);
        managers.push_back(m);
        cobj_pixel_format word;
        const uint32_t row = gles_format_from_channel_sizes(8, 8, 8, 8, 0, &word);
        cobj_surface_template *t = cobj_surface_template_create(cctx, 0xf, w, h, 1, word, 0);
        ASSERT_NE(t, nullptr);
        templates.push_back(t);
        ASSERT_EQ(cframe_manager_set_attachment(m, CFRAME_KIND_COLOUR, 0, &t, nullptr, nullptr, 1, 0), 0);
        const eglp_config c = gles_test_colour8_config();
        gles_fb_bind_default_surfaces(ctx, m, &c, row, m, &c, row, 1);
        glViewport(0, 0, (GLsizei)w, (GLsizei)h);
        glClear(GL_COLOR_BUFFER_BIT);
    }

    /* What the last job of internal program `kind` had its uniform
     * `name` set to (the program keeps it; ~0u for none). */
    uint32_t internal_uniform(uint32_t kind, const char *name)
    {
        link_program_instance *program = gles_internal_program_get(ctx, kind);
        const link_location_entry *entry = nullptr;
        uint32_t value = ~0u, type = 0, size = 0;
        if (program && link_program_get_uniform_location(program->program, name, &entry))
            link_program_instance_get_uniform(program, entry, 0, &value, &type, &size);
        return value;
    }

    GLuint compiled_shader(GLenum type, const std::string &source)
    {
        const GLuint shader = glCreateShader(type);
        const char *text = source.c_str();
        glShaderSource(shader, 1, &text, nullptr);
        glCompileShader(shader);
        GLint compiled = 0;
        glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
        char log[1024] = {};
        glGetShaderInfoLog(shader, sizeof(log), nullptr, log);
        EXPECT_EQ(compiled, 1) << source << log;
        return shader;
    }

    /* Vertex, control, evaluation, optionally geometry (its colour output
     * g_color), and fragment stages linked; 0 after failing the test. */
    GLuint linked(const std::string &control, const std::string &evaluation,
                  const char *vertex = "#version 320 es\nlayout(location = 0) in vec4 a_position;\n"
                                       "void main() { gl_Position = a_position; }\n",
                  const char *captured = nullptr, const std::string &geometry = {})
    {
        const std::string colour = geometry.empty() ? "t_color" : "g_color";
        const std::string fragment = "#version 320 es\nprecision highp float;\nin vec4 " + colour +
                                     ";\nout vec4 o_color;\nvoid main() { o_color = " + colour + "; }\n";
        std::vector<GLuint> shaders = { compiled_shader(GL_VERTEX_SHADER, vertex),
                                        compiled_shader(GL_TESS_CONTROL_SHADER, control),
                                        compiled_shader(GL_TESS_EVALUATION_SHADER, evaluation) };
        if (!geometry.empty())
            shaders.push_back(compiled_shader(GL_GEOMETRY_SHADER, geometry));
        shaders.push_back(compiled_shader(GL_FRAGMENT_SHADER, fragment));
        const GLuint program = glCreateProgram();
        for (GLuint s : shaders)
            glAttachShader(program, s);
        if (captured)
            glTransformFeedbackVaryings(program, 1, &captured, GL_INTERLEAVED_ATTRIBS);
        glLinkProgram(program);
        for (GLuint s : shaders)
            glDeleteShader(s);
        GLint status = 0;
        glGetProgramiv(program, GL_LINK_STATUS, &status);
        char log[1024] = {};
        glGetProgramInfoLog(program, sizeof(log), nullptr, log);
        EXPECT_EQ(status, 1) << log;
        return status ? program : 0u;
    }

    /* Attribute 0 the vec4 positions `data` from buffers[0], attribute 1
     * two zeros stepping per instance from buffers[1], which bound the
     * instances at two. */
    static void bind_two_instance_patches(const GLuint buffers[2], const void *data, GLsizeiptr bytes)
    {
        const float zeros[2] = { 0, 0 };
        glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
        glBufferData(GL_ARRAY_BUFFER, bytes, data, GL_STATIC_DRAW);
        glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
        glEnableVertexAttribArray(0);
        glBindBuffer(GL_ARRAY_BUFFER, buffers[1]);
        glBufferData(GL_ARRAY_BUFFER, sizeof(zeros), zeros, GL_STATIC_DRAW);
        glVertexAttribPointer(1, 1, GL_FLOAT, GL_FALSE, 0, nullptr);
        glVertexAttribDivisor(1, 1);
        glEnableVertexAttribArray(1);
    }

    /* `writer` (gles_test_command_writer) dispatched to write the five
     * words of `command` into `buffer`, ahead of the commands read after. */
    void write_command(GLuint writer, GLuint buffer, const uint32_t *command)
    {
        glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, buffer);
        glUseProgram(writer);
        glUniform1uiv(glGetUniformLocation(writer, "u_command"), 5, command);
        glDispatchCompute(1, 1, 1);
        glMemoryBarrier(GL_COMMAND_BARRIER_BIT);
    }

    void read_window(uint32_t w, uint32_t h, std::vector<uint8_t> *pixels)
    {
        pixels->assign(w * h * 4, 0xEE);
        glReadPixels(0, 0, (GLsizei)w, (GLsizei)h, GL_RGBA, GL_UNSIGNED_BYTE, pixels->data());
        ASSERT_EQ(take_error(), no_error);
        char why[256] = {};
        zuno_sim_last_clause_message(why, sizeof(why));
        ASSERT_EQ(zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_FRAGMENT).unmodelled, 0u) << why;
        ASSERT_EQ(zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE).unmodelled, 0u) << why;
        ASSERT_EQ(zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_VERTEX).unmodelled, 0u) << why;
    }
};

/* A geometry stage that passes each triangle of the domain on unchanged. */
const char *const PASS_ON_GEOMETRY = R"(#version 320 es
layout(triangles) in;
layout(triangle_strip, max_vertices = 3) out;
in vec4 t_color[];
out vec4 g_color;
void main()
{
    for (int i = 0; i < 3; ++i) {
        g_color = t_color[i];
        gl_Position = gl_in[i].gl_Position;
        EmitVertex();
    }
}
)";

/* An evaluation stage of quads in `spacing` whose points lie bilinearly
 * between the patch's four corners, coloured by their coordinates. */
std::string bilinear_quads_evaluation(const char *spacing)
{
    return std::string("#version 320 es\nlayout(quads, ") + spacing + R"(, ccw) in;
out vec4 t_color;
void main()
{
    vec2 t = gl_TessCoord.xy;
    gl_Position = mix(mix(gl_in[0].gl_Position, gl_in[1].gl_Position, t.x),
                      mix(gl_in[3].gl_Position, gl_in[2].gl_Position, t.x), t.y);
    t_color = vec4(t.x * t.x, t.y * t.y, t.x * t.y * t.x * t.y, 1.0);
}
)";
}

/* A control stage of `vertices` vertices whose levels are the uniforms
 * `outer` and `inner`; each vertex takes the position of the input vertex
 * `source` names. */
/* An evaluation stage of `layout` drawing nothing, whose t_where (for
 * capture) is its domain coordinate and its patch's first x. */
std::string where_evaluation(const char *layout)
{
    return std::string("#version 320 es\nlayout(") + layout + R"() in;
out vec4 t_color;
out vec4 t_where;
void main()
{
    gl_Position = vec4(0.0, 0.0, 0.0, 1.0);
    t_color = vec4(1.0);
    t_where = vec4(gl_TessCoord, gl_in[0].gl_Position.x);
}
)";
}

std::string uniform_levels_control(uint32_t vertices, const char *source)
{
    return "#version 320 es\nlayout(vertices = " + std::to_string(vertices) + R"() out;
uniform vec4 outer;
uniform vec2 inner;
void main()
{
    gl_out[gl_InvocationID].gl_Position = gl_in[)" +
           source + R"(].gl_Position;
    gl_TessLevelOuter[0] = outer.x;
    gl_TessLevelOuter[1] = outer.y;
    gl_TessLevelOuter[2] = outer.z;
    gl_TessLevelOuter[3] = outer.w;
    gl_TessLevelInner[0] = inner.x;
    gl_TessLevelInner[1] = inner.y;
}
)";
}

/* The lower left and lower right quarters of the window, one patch of
 * four corners each. */
const float QUARTER_PATCHES[8][4] = { { -1, -1, 0, 1 }, { 0, -1, 0, 1 }, { 0, 0, 0, 1 }, { -1, 0, 0, 1 },
                                      { 0, -1, 0, 1 },  { 1, -1, 0, 1 }, { 1, 0, 0, 1 }, { 0, 0, 0, 1 } };
/* A vertex stage reading no attribute: the same corners by gl_VertexID
 * (modulo 8), instance i one half up. */
const char CORNERS_BY_VERTEX_ID[] =
    "#version 320 es\nconst vec4 corners[8] = vec4[8](vec4(-1, -1, 0, 1), vec4(0, -1, 0, 1), "
    "vec4(0, 0, 0, 1), vec4(-1, 0, 0, 1), vec4(0, -1, 0, 1), vec4(1, -1, 0, 1), vec4(1, 0, 0, 1), "
    "vec4(0, 0, 0, 1));\nvoid main() {\ngl_Position = corners[gl_VertexID % 8] + "
    "vec4(0.0, float(gl_InstanceID), 0.0, 0.0); }\n";

/* A geometry stage passing on the domain's triangles but those whose
 * gl_PrimitiveIDIn is 1 modulo `n`, their colours' channels in
 * `swizzle`. */
std::string dropping_geometry(uint32_t n, const char *swizzle)
{
    return R"(#version 320 es
layout(triangles) in;
layout(triangle_strip, max_vertices = 3) out;
in vec4 t_color[];
out vec4 g_color;
void main()
{
    if (gl_PrimitiveIDIn % )" + std::to_string(n) + R"( == 1)
        return;
    for (int i = 0; i < 3; ++i) {
        gl_Position = gl_in[i].gl_Position;
        g_color = t_color[i].)" + swizzle + R"(;
        EmitVertex();
    }
}
)";
}

/* Triangle and quad domains at several outer and inner levels in each
 * spacing, levels from the control stage (uniforms it copies, one outer
 * level per edge): every pixel of the window against the model's mesh;
 * the clockwise variant of each is culled whole (its triangles turn the
 * other way). */
TEST_F(tess_draw_test, domains_draw_the_meshes_their_levels_and_spacing_make)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 48, H = 48;
    bind_window(W, H);
    const tess_case cases[] = {
        { "triangles, all levels 1", false, 0, { 1, 1, 1, 1 }, { 1, 1 } },
        { "triangles, equal 3", false, 0, { 3, 3, 3, 1 }, { 3, 1 } },
        { "triangles, equal outer 2 4 5 inner 4", false, 0, { 2, 4, 5, 1 }, { 4, 1 } },
        { "triangles, inner 1 outer 3", false, 0, { 3, 2, 1, 1 }, { 1, 1 } },
        { "triangles, fractional odd 2.5 inner 3.7", false, 2, { 2.5f, 1.0f, 4.2f, 1 }, { 3.7f, 1 } },
        { "triangles, fractional even 3.3 inner 5.1", false, 3, { 3.3f, 2.0f, 4.9f, 1 }, { 5.1f, 1 } },
        { "quads, equal 2 3 4 5 inner 3 2", true, 0, { 2, 3, 4, 5 }, { 3, 2 } },
        { "quads, all levels 1", true, 0, { 1, 1, 1, 1 }, { 1, 1 } },
        { "quads, inner 1 1 outer 2", true, 0, { 2, 1, 1, 1 }, { 1, 1 } },
        { "quads, fractional odd", true, 2, { 1.5f, 3.4f, 2.2f, 5.0f }, { 2.6f, 4.3f } },
        { "quads, fractional even", true, 3, { 2.5f, 3.4f, 4.2f, 2.0f }, { 3.6f, 2.1f } },
    };
    const float quad[4][4] = { { -1, -1, 0, 1 }, { 1, -1, 0, 1 }, { 1, 1, 0, 1 }, { -1, 1, 0, 1 } };
    const float triangle[3][4] = { { -1, -1, 0, 1 }, { 1, -1, 0, 1 }, { -1, 1, 0, 1 } };
    GLuint vbo = 0;
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glEnable(GL_CULL_FACE);
    uint32_t checked = 0;
    for (const tess_case &c : cases) {
        for (const char *order : { "ccw", "cw" }) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << order);
            const uint32_t n = c.quads ? 4u : 3u;
            const std::string control = uniform_levels_control(n, "gl_InvocationID");
            const std::string head = std::string("#version 320 es\nlayout(") + (c.quads ? "quads" : "triangles") +
                                     ", " + spacing_name(c.spacing) + ", " + order + ") in;\nout vec4 t_color;\n";
            const std::string evaluation =
                head + (c.quads ? R"(void main()
{
    vec2 t = gl_TessCoord.xy;
    gl_Position = mix(mix(gl_in[0].gl_Position, gl_in[1].gl_Position, t.x),
                      mix(gl_in[3].gl_Position, gl_in[2].gl_Position, t.x), t.y);
    t_color = vec4(t.x * t.x, t.y * t.y, t.x * t.y * t.x * t.y, 1.0);
}
)"
                                : R"(void main()
{
    vec3 t = gl_TessCoord;
    gl_Position = t.x * gl_in[0].gl_Position + t.y * gl_in[1].gl_Position + t.z * gl_in[2].gl_Position;
    t_color = vec4(t * t, 1.0);
}
)");
            const GLuint program = linked(control, evaluation);
            ASSERT_NE(program, 0u);
            glUseProgram(program);
            glUniform4fv(glGetUniformLocation(program, "outer"), 1, c.outer);
            glUniform2fv(glGetUniformLocation(program, "inner"), 1, c.inner);
            if (c.quads)
                glBufferData(GL_ARRAY_BUFFER, sizeof(quad), quad, GL_STATIC_DRAW);
            else
                glBufferData(GL_ARRAY_BUFFER, sizeof(triangle), triangle, GL_STATIC_DRAW);
            glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
            glEnableVertexAttribArray(0);
            glPatchParameteri(GL_PATCH_VERTICES, (GLint)n);
            glClearColor(0.2f, 0.4f, 0.6f, 1.0f);
            glClear(GL_COLOR_BUFFER_BIT);
            glDrawArrays(GL_PATCHES, 0, (GLsizei)n);
            ASSERT_EQ(take_error(), no_error);
            std::vector<uint8_t> pixels;
            ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));
            if (strcmp(order, "ccw") == 0) {
                expect_patch_pixels(c, pixels, W, { 0, 0, W, H }, &checked);
            } else {
                uint32_t drawn = 0;
                for (uint32_t p = 0; p < W * H; ++p)
                    drawn += pixels[4 * p] != 51 || pixels[4 * p + 1] != 102 || pixels[4 * p + 2] != 153;
                EXPECT_EQ(drawn, 0u) << "clockwise triangles are back faces";
            }
            glDeleteProgram(program);
        }
    }
    EXPECT_GT(checked, 11u * W * H / 3u);
    glDisable(GL_CULL_FACE);
    glDeleteBuffers(1, &vbo);
}

/* The evaluation stage's position half lets a tessellated draw run its
 * evaluation stage and tiler as one combined job: triangles, quads,
 * isolines, point mode, and indexed instanced patches draw the same pixels
 * through it as through the separate evaluation and tiler jobs (the test
 * clears the program's flag for those), and each path runs the jobs it
 * should; a program with a geometry stage has no such flag and runs no
 * combined job. */
TEST_F(tess_draw_test, the_combined_evaluation_job_draws_what_the_separate_jobs_draw)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 48, H = 48;
    bind_window(W, H);
    const std::string colour_control = uniform_levels_control(4, "gl_InvocationID");
    struct path_case {
        const char *name;
        const char *layout;
        bool instanced; /* indexed, two instances, a base vertex */
    };
    const path_case cases[] = {
        { "triangles", "triangles, fractional_odd_spacing, ccw", false },
        { "quads", "quads, fractional_even_spacing, ccw", false },
        { "isolines", "isolines, equal_spacing", false },
        { "point mode", "quads, equal_spacing, point_mode", false },
        { "indexed instanced quads", "quads, equal_spacing, ccw", true },
    };
    /* Corners of a quad over the lower half (the second instance moves up
     * by half the window), two skipped by the base vertex. */
    const float corners[6][4] = { { 9, 9, 0, 1 },  { 9, 9, 0, 1 },  { -1, -1, 0, 1 },
                                  { 1, -1, 0, 1 }, { 1, 0, 0, 1 }, { -1, 0, 0, 1 } };
    const uint16_t indices[4] = { 0, 1, 2, 3 };
    /* A vertex array object of its own: indirect draws need one. */
    GLuint vao = 0;
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    GLuint buffers[3] = {};
    glGenBuffers(3, buffers);
    glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
    glBufferData(GL_ARRAY_BUFFER, sizeof(corners), corners, GL_STATIC_DRAW);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[1]);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof(indices), indices, GL_STATIC_DRAW);
    glBindBuffer(GL_DRAW_INDIRECT_BUFFER, buffers[2]);
    glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(0);
    glPatchParameteri(GL_PATCH_VERTICES, 4);
    const float outer[4] = { 3.5f, 2.0f, 4.2f, 3.0f }, inner[2] = { 3.3f, 2.6f };
    /* The case's draw, or the same draw from an indirect command. */
    const auto draw = [&](const path_case &c, std::vector<uint8_t> *pixels, bool indirect = false) {
        glClearColor(0.2f, 0.4f, 0.6f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        if (indirect) {
            /* count, instances, first index, base vertex / count,
             * instances, first */
            const uint32_t elements[5] = { 4, 2, 0, 2, 0 }, arrays[4] = { 4, 1, 2, 0 };
            if (c.instanced)
                glBufferData(GL_DRAW_INDIRECT_BUFFER, sizeof(elements), elements, GL_STATIC_DRAW);
            else
                glBufferData(GL_DRAW_INDIRECT_BUFFER, sizeof(arrays), arrays, GL_STATIC_DRAW);
        }
        if (c.instanced && indirect)
            glDrawElementsIndirect(GL_PATCHES, GL_UNSIGNED_SHORT, nullptr);
        else if (c.instanced)
            glDrawElementsInstancedBaseVertex(GL_PATCHES, 4, GL_UNSIGNED_SHORT, nullptr, 2, 2);
        else if (indirect)
            glDrawArraysIndirect(GL_PATCHES, nullptr);
        else
            glDrawArrays(GL_PATCHES, 2, 4);
        ASSERT_EQ(take_error(), no_error);
        ASSERT_NO_FATAL_FAILURE(read_window(W, H, pixels));
    };
    const auto combined_jobs = [&] { return zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_VERTEX_TILER).modelled; };
    const auto tiler_jobs = [&] { return zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_TILER).modelled; };
    for (const path_case &c : cases) {
        SCOPED_TRACE(c.name);
        const bool quads = strstr(c.layout, "quads") != nullptr, lines = strstr(c.layout, "isolines") != nullptr;
        const std::string evaluation = std::string("#version 320 es\nlayout(") + c.layout + R"() in;
out vec4 t_color;
void main()
{
    vec3 t = gl_TessCoord;
    vec4 p = )" + (quads || lines ? "mix(mix(gl_in[0].gl_Position, gl_in[1].gl_Position, t.x), "
                                    "mix(gl_in[3].gl_Position, gl_in[2].gl_Position, t.x), t.y)"
                                  : "t.x * gl_in[0].gl_Position + t.y * gl_in[1].gl_Position + "
                                    "t.z * gl_in[3].gl_Position") + R"(;
    gl_Position = p;
    t_color = vec4(t.x, t.y, t.z + 0.25, 1.0);
}
)";
        const GLuint program = linked(colour_control, evaluation,
                                      "#version 320 es\nlayout(location = 0) in vec4 a_position;\nvoid main() {\n"
                                      "gl_Position = a_position + vec4(0.0, float(gl_InstanceID), 0.0, 0.0); }\n");
        ASSERT_NE(program, 0u);
        glUseProgram(program);
        glUniform4fv(glGetUniformLocation(program, "outer"), 1, outer);
        glUniform2fv(glGetUniformLocation(program, "inner"), 1, inner);
        link_program_instance *instance = ctx->program.current_result->instance;
        ASSERT_NE(instance->flags & LINK_PROGRAM_COMBINED_TESS, 0u) << "an evaluation stage with a position half";
        uint64_t before = combined_jobs(), tilers = tiler_jobs();
        std::vector<uint8_t> combined, separate, indirect;
        ASSERT_NO_FATAL_FAILURE(draw(c, &combined));
        EXPECT_EQ(combined_jobs() - before, 1u);
        EXPECT_EQ(tiler_jobs() - tilers, 0u);
        /* From an indirect command the CPU reads: the direct call it
         * stands for, through the combined job. */
        before = combined_jobs();
        tilers = tiler_jobs();
        ASSERT_NO_FATAL_FAILURE(draw(c, &indirect, true));
        EXPECT_EQ(combined_jobs() - before, 1u) << "indirect";
        EXPECT_EQ(tiler_jobs() - tilers, 0u) << "indirect";
        instance->flags &= ~LINK_PROGRAM_COMBINED_TESS;
        before = combined_jobs();
        tilers = tiler_jobs();
        ASSERT_NO_FATAL_FAILURE(draw(c, &separate));
        instance->flags |= LINK_PROGRAM_COMBINED_TESS;
        EXPECT_EQ(combined_jobs() - before, 0u);
        EXPECT_EQ(tiler_jobs() - tilers, 1u);
        uint32_t drawn = 0, differ = 0, indirect_differ = 0;
        for (uint32_t p = 0; p < W * H; ++p) {
            drawn += separate[4 * p] != 51 || separate[4 * p + 1] != 102 || separate[4 * p + 2] != 153;
            differ += memcmp(&separate[4 * p], &combined[4 * p], 4) != 0;
            indirect_differ += memcmp(&separate[4 * p], &indirect[4 * p], 4) != 0;
        }
        EXPECT_GT(drawn, lines || strstr(c.layout, "point_mode") ? 8u : W * H / 8u);
        EXPECT_EQ(differ, 0u);
        EXPECT_EQ(indirect_differ, 0u);
        glDeleteProgram(program);
    }

    /* A captured draw keeps the separate jobs (the capture job reads the
     * evaluation stage's own vertex job), and so does a draw under
     * rasterizer discard (it nulls tiler jobs): the same pixels, and
     * nothing drawn under discard. */
    {
        const GLuint program = linked(colour_control, bilinear_quads_evaluation("equal_spacing"),
                                      "#version 320 es\nlayout(location = 0) in vec4 a_position;\n"
                                      "void main() { gl_Position = a_position; }\n",
                                      "t_color");
        ASSERT_NE(program, 0u);
        glUseProgram(program);
        glUniform4fv(glGetUniformLocation(program, "outer"), 1, outer);
        glUniform2fv(glGetUniformLocation(program, "inner"), 1, inner);
        ASSERT_NE(ctx->program.current_result->instance->flags & LINK_PROGRAM_COMBINED_TESS, 0u);
        std::vector<uint8_t> plain, captured, discarded;
        uint64_t before = combined_jobs();
        ASSERT_NO_FATAL_FAILURE(draw(cases[1], &plain));
        EXPECT_EQ(combined_jobs() - before, 1u);
        GLuint capture = 0;
        glGenBuffers(1, &capture);
        glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, capture);
        glBufferData(GL_TRANSFORM_FEEDBACK_BUFFER, 64 * 1024, nullptr, GL_STATIC_READ);
        before = combined_jobs();
        uint64_t tilers = tiler_jobs();
        glBeginTransformFeedback(GL_TRIANGLES);
        ASSERT_NO_FATAL_FAILURE(draw(cases[1], &captured));
        glEndTransformFeedback();
        EXPECT_EQ(combined_jobs() - before, 0u) << "captured";
        EXPECT_EQ(tiler_jobs() - tilers, 1u) << "captured";
        EXPECT_EQ(memcmp(plain.data(), captured.data(), plain.size()), 0) << "captured";
        /* Discard drops the draw's clear too: the window keeps black. */
        glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glEnable(GL_RASTERIZER_DISCARD);
        before = combined_jobs();
        ASSERT_NO_FATAL_FAILURE(draw(cases[1], &discarded));
        glDisable(GL_RASTERIZER_DISCARD);
        EXPECT_EQ(combined_jobs() - before, 0u) << "discarded";
        uint32_t drawn = 0;
        for (uint32_t p = 0; p < W * H; ++p)
            drawn += discarded[4 * p] != 0 || discarded[4 * p + 1] != 0 || discarded[4 * p + 2] != 0;
        EXPECT_EQ(drawn, 0u) << "discarded";
        glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, 0);
        glDeleteBuffers(1, &capture);
        glDeleteProgram(program);
    }

    /* With a geometry stage after it the evaluation stage keeps its own
     * job: the geometry stage's jobs read its outputs. */
    const GLuint program = linked(colour_control, bilinear_quads_evaluation("equal_spacing"),
                                  "#version 320 es\nlayout(location = 0) in vec4 a_position;\n"
                                  "void main() { gl_Position = a_position; }\n",
                                  nullptr, PASS_ON_GEOMETRY);
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    glUniform4fv(glGetUniformLocation(program, "outer"), 1, outer);
    glUniform2fv(glGetUniformLocation(program, "inner"), 1, inner);
    EXPECT_EQ(ctx->program.current_result->instance->flags & LINK_PROGRAM_COMBINED_TESS, 0u);
    const uint64_t before = combined_jobs(), tilers = tiler_jobs();
    std::vector<uint8_t> pixels;
    ASSERT_NO_FATAL_FAILURE(draw(cases[1], &pixels));
    EXPECT_EQ(combined_jobs() - before, 0u);
    EXPECT_EQ(tiler_jobs() - tilers, 1u);
    glDeleteProgram(program);
    glBindVertexArray(0);
    glDeleteVertexArrays(1, &vao);
    glDeleteBuffers(3, buffers);
}

/* A tessellated draw failing at each of its transient allocations in turn
 * (through the combined job, through the separate jobs, and with a
 * geometry stage after it): the draw records GL_OUT_OF_MEMORY and leaves
 * the window as it was (nothing of the draw reaches the GPU), and the same
 * draw then draws what a draw that never failed draws. */
TEST_F(tess_draw_test, a_failed_allocation_draws_nothing_and_the_next_draw_draws_it_whole)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 32, H = 32;
    bind_window(W, H);
    const float corners[4][4] = { { -1, -1, 0, 1 }, { 1, -1, 0, 1 }, { 1, 1, 0, 1 }, { -1, 1, 0, 1 } };
    GLuint vbo = 0;
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, sizeof(corners), corners, GL_STATIC_DRAW);
    glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(0);
    glPatchParameteri(GL_PATCH_VERTICES, 4);
    const float outer[4] = { 3.0f, 2.0f, 4.0f, 3.0f }, inner[2] = { 3.0f, 2.0f };
    const struct {
        const char *name;
        bool combined;
        bool geometry;
    } forms[] = { { "combined job", true, false }, { "separate jobs", false, false }, { "geometry stage", false, true } };
    const auto clear_and_read = [&](std::vector<uint8_t> *pixels) {
        glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ASSERT_NO_FATAL_FAILURE(read_window(W, H, pixels));
    };
    for (const auto &f : forms) {
        SCOPED_TRACE(f.name);
        const GLuint program = linked(uniform_levels_control(4, "gl_InvocationID"),
                                      bilinear_quads_evaluation("equal_spacing"),
                                      "#version 320 es\nlayout(location = 0) in vec4 a_position;\n"
                                      "void main() { gl_Position = a_position; }\n",
                                      nullptr, f.geometry ? PASS_ON_GEOMETRY : "");
        ASSERT_NE(program, 0u);
        glUseProgram(program);
        glUniform4fv(glGetUniformLocation(program, "outer"), 1, outer);
        glUniform2fv(glGetUniformLocation(program, "inner"), 1, inner);
        link_program_instance *instance = ctx->program.current_result->instance;
        if (!f.combined)
            instance->flags &= ~LINK_PROGRAM_COMBINED_TESS;
        std::vector<uint8_t> cleared, whole, got;
        ASSERT_NO_FATAL_FAILURE(clear_and_read(&cleared));
        glDrawArrays(GL_PATCHES, 0, 4);
        ASSERT_EQ(take_error(), no_error);
        ASSERT_NO_FATAL_FAILURE(read_window(W, H, &whole));
        ASSERT_NE(whole, cleared);
        uint32_t failed = 0;
        bool drawn = false;
        for (uint32_t n = 1; n < 400 && !drawn; ++n) {
            SCOPED_TRACE(testing::Message() << "allocation " << n);
            ASSERT_NO_FATAL_FAILURE(clear_and_read(&got));
            cframep_fail_alloc_at = n;
            glDrawArrays(GL_PATCHES, 0, 4);
            const bool reached = cframep_fail_alloc_at == 0;
            cframep_fail_alloc_at = 0;
            const gles_test_error error = take_error();
            ASSERT_NO_FATAL_FAILURE(read_window(W, H, &got));
            if (!reached) {
                EXPECT_EQ(error, no_error);
                EXPECT_EQ(got, whole);
                drawn = true;
                continue;
            }
            ++failed;
            EXPECT_EQ(error.code, GLES_OUT_OF_MEMORY);
            EXPECT_EQ(got, cleared) << "nothing of the failed draw";
            ASSERT_NO_FATAL_FAILURE(clear_and_read(&got));
            glDrawArrays(GL_PATCHES, 0, 4);
            EXPECT_EQ(take_error(), no_error);
            ASSERT_NO_FATAL_FAILURE(read_window(W, H, &got));
            EXPECT_EQ(got, whole) << "the next draw";
        }
        EXPECT_TRUE(drawn);
        EXPECT_GE(failed, 3u);
        instance->flags |= f.combined ? 0u : (uint32_t)LINK_PROGRAM_COMBINED_TESS;
        glDeleteProgram(program);
    }
    glDeleteBuffers(1, &vbo);
}

/* Patches from 16-bit indices with a base vertex, two instances (the
 * vertex stage moves the second up by half the window): each of the four
 * patch instances tessellates its quarter, against the model, drawn by
 * the direct call and by an indirect command; and the
 * refusals and discards: patch sizes out of range, a tessellation program
 * with another mode, a patch with an outer level of 0 (nothing drawn, no
 * error), vertices past the last whole patch (ignored). */
TEST_F(tess_draw_test, indexed_instanced_patches_and_bad_sizes_and_levels)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 48, H = 48;
    bind_window(W, H);
    const tess_case c = { "quads, equal 3 2 2 4 inner 3 2", true, 0, { 3, 2, 2, 4 }, { 3, 2 } };
    const std::string control = uniform_levels_control(4, "gl_InvocationID");
    const std::string evaluation = bilinear_quads_evaluation("equal_spacing");
    const GLuint program = linked(control, evaluation,
                                  "#version 320 es\nlayout(location = 0) in vec4 a_position;\nvoid main() {\n"
                                  "gl_Position = a_position + vec4(0.0, float(gl_InstanceID), 0.0, 0.0); }\n");
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    const GLint outer = glGetUniformLocation(program, "outer");
    glUniform4fv(outer, 1, c.outer);
    glUniform2fv(glGetUniformLocation(program, "inner"), 1, c.inner);
    /* Two vertices the base vertex skips, then a 3 x 2 grid of corners. */
    const float grid[8][4] = { { 9, 9, 0, 1 }, { 9, 9, 0, 1 },  { -1, -1, 0, 1 }, { 0, -1, 0, 1 },
                               { 1, -1, 0, 1 }, { -1, 0, 0, 1 }, { 0, 0, 0, 1 },   { 1, 0, 0, 1 } };
    const uint16_t indices[8] = { 0, 1, 4, 3, 1, 2, 5, 4 };
    GLuint buffers[2] = {};
    glGenBuffers(2, buffers);
    glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
    glBufferData(GL_ARRAY_BUFFER, sizeof(grid), grid, GL_STATIC_DRAW);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[1]);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof(indices), indices, GL_STATIC_DRAW);
    glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(0);
    /* Sizes out of range. */
    for (GLint bad : { 0, -1, 33 }) {
        glPatchParameteri(GL_PATCH_VERTICES, bad);
        EXPECT_EQ(take_error().code, GLES_INVALID_VALUE) << bad;
    }
    glPatchParameteri(GL_PATCH_VERTICES, 4);
    glClearColor(0.2f, 0.4f, 0.6f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_SHORT, nullptr);
    EXPECT_EQ(take_error().code, GLES_INVALID_OPERATION) << "a tessellation program draws patches only";
    glDrawElementsInstancedBaseVertex(GL_PATCHES, 8, GL_UNSIGNED_SHORT, nullptr, 2, 2);
    ASSERT_EQ(take_error(), no_error);
    std::vector<uint8_t> pixels;
    ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));
    uint32_t checked = 0;
    for (uint32_t q = 0; q < 4; ++q)
        expect_patch_pixels(c, pixels, W, { (q % 2) * W / 2, (q / 2) * H / 2, W / 2, H / 2 }, &checked);
    EXPECT_GT(checked, W * H / 2);

    /* The same draw from an indirect command (count, instances, first
     * index, base vertex), read where the command buffer is, through a
     * vertex array object of its own. */
    {
        GLuint vao = 0, command = 0;
        glGenVertexArrays(1, &vao);
        glBindVertexArray(vao);
        glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[1]);
        glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
        glEnableVertexAttribArray(0);
        const uint32_t words[6] = { 0xDEAD, 8, 2, 0, 2, 0 };
        glGenBuffers(1, &command);
        glBindBuffer(GL_DRAW_INDIRECT_BUFFER, command);
        glBufferData(GL_DRAW_INDIRECT_BUFFER, sizeof(words), words, GL_STATIC_DRAW);
        glClear(GL_COLOR_BUFFER_BIT);
        glDrawElementsIndirect(GL_PATCHES, GL_UNSIGNED_SHORT, reinterpret_cast<const void *>(4));
        ASSERT_EQ(take_error(), no_error);
        ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));
        checked = 0;
        for (uint32_t q = 0; q < 4; ++q)
            expect_patch_pixels(c, pixels, W, { (q % 2) * W / 2, (q / 2) * H / 2, W / 2, H / 2 }, &checked);
        EXPECT_GT(checked, W * H / 2);
        glBindVertexArray(0);
        glDeleteVertexArrays(1, &vao);
        glDeleteBuffers(1, &command);
    }

    /* Discarded patches and a part patch draw nothing. */
    auto untouched = [&]() {
        std::vector<uint8_t> now(W * H * 4, 0xEE);
        glReadPixels(0, 0, (GLsizei)W, (GLsizei)H, GL_RGBA, GL_UNSIGNED_BYTE, now.data());
        uint32_t drawn = 0;
        for (uint32_t p = 0; p < W * H; ++p)
            drawn += now[4 * p] != 51 || now[4 * p + 1] != 102 || now[4 * p + 2] != 153;
        return drawn;
    };
    glClear(GL_COLOR_BUFFER_BIT);
    for (float level : { 0.0f, -2.0f, NAN }) {
        const float discarding[4] = { 3, level, 2, 4 };
        glUniform4fv(outer, 1, discarding);
        glDrawElementsBaseVertex(GL_PATCHES, 8, GL_UNSIGNED_SHORT, nullptr, 2);
        ASSERT_EQ(take_error(), no_error);
        EXPECT_EQ(untouched(), 0u) << "outer level " << level;
    }
    glUniform4fv(outer, 1, c.outer);
    glDrawElementsBaseVertex(GL_PATCHES, 3, GL_UNSIGNED_SHORT, nullptr, 2);
    ASSERT_EQ(take_error(), no_error);
    EXPECT_EQ(untouched(), 0u) << "three vertices make no patch of four";
    /* Vertices past the last whole patch are dropped. */
    glDrawElementsBaseVertex(GL_PATCHES, 7, GL_UNSIGNED_SHORT, nullptr, 2);
    ASSERT_EQ(take_error(), no_error);
    ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));
    checked = 0;
    expect_patch_pixels(c, pixels, W, { 0, 0, W / 2, H / 2 }, &checked);
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            if (x >= W / 2 || y >= H / 2) {
                ASSERT_EQ(pixels[4 * (y * W + x)], 51) << x << ", " << y;
            }
        }
    glDeleteBuffers(2, buffers);
    glDeleteProgram(program);
}

/* Isolines and points mode: the window's drawn pixels are exactly the
 * lines (outer 0 lines at v = j / lines, each across the whole width) or
 * the domain points (a quad at levels 2: its 3 x 3 points), the evaluation
 * stage placing them on pixel centres. The control stage makes patches of
 * two vertices, and of one, whose colour travels in an output block
 * array. */
TEST_F(tess_draw_test, isolines_and_points_draw_where_their_domain_puts_them)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 48, H = 48;
    bind_window(W, H);
    std::string controls[2] = { R"(#version 320 es
layout(vertices = 2) out;
uniform vec4 outer;
out Colour { vec4 c; } colour[];
void main()
{
    colour[gl_InvocationID].c = vec4(0.0, 1.0, 0.0, 1.0);
    gl_out[gl_InvocationID].gl_Position = gl_in[0].gl_Position;
    gl_TessLevelOuter[0] = outer.x;
    gl_TessLevelOuter[1] = outer.y;
    gl_TessLevelOuter[2] = outer.z;
    gl_TessLevelOuter[3] = outer.w;
    gl_TessLevelInner[0] = 2.0;
    gl_TessLevelInner[1] = 2.0;
}
)", "" };
    controls[1] = controls[0];
    controls[1].replace(controls[1].find("vertices = 2"), 12, "vertices = 1");
    struct domain_case {
        const char *layout;
        float outer[4];
    };
    /* Three lines at v = 0, 1/3, 2/3 (never v = 1: pixel rows 0, 16 and
     * 32; the line count rounds up whatever the spacing, 2.2 making 3;
     * the last column may be left out by the line rule), or nine points. */
    const domain_case cases[] = {
        { "isolines, equal_spacing", { 3, 4, 1, 1 } },
        { "isolines, fractional_odd_spacing", { 2.2f, 3.5f, 1, 1 } },
        { "quads, point_mode", { 2, 2, 2, 2 } },
    };
    GLuint vbo = 0;
    const float one[4] = { 0, 0, 0, 1 };
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, sizeof(one), one, GL_STATIC_DRAW);
    glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(0);
    glPatchParameteri(GL_PATCH_VERTICES, 1);
    for (const std::string &control : controls) {
        for (const domain_case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.layout << ", " << control.substr(16, 23));
            const bool points = strstr(c.layout, "point_mode") != nullptr;
            /* Lines at y = 48 v + 0.5 across the window; points (u, v in 0,
             * 1/2, 1) at pixel centres 4 apart from (4.5, 4.5). */
            const std::string evaluation = std::string("#version 320 es\nlayout(") + c.layout + R"() in;
in Colour { vec4 c; } colour[];
out vec4 t_color;
void main()
{
    vec2 t = gl_TessCoord.xy;
    vec2 at = )" + (points ? "vec2(4.5) + 8.0 * t" : "vec2(48.0 * t.x, 48.0 * t.y + 0.5)") + R"(;
    gl_Position = vec4(at / 24.0 - 1.0, 0.0, 1.0);
    t_color = colour[0].c;
}
)";
            const GLuint program = linked(control, evaluation);
            ASSERT_NE(program, 0u);
            glUseProgram(program);
            glUniform4fv(glGetUniformLocation(program, "outer"), 1, c.outer);
            glClearColor(0.2f, 0.4f, 0.6f, 1.0f);
            glClear(GL_COLOR_BUFFER_BIT);
            glDrawArrays(GL_PATCHES, 0, 1);
            ASSERT_EQ(take_error(), no_error);
            std::vector<uint8_t> pixels;
            ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));
            for (uint32_t y = 0; y < H; ++y)
                for (uint32_t x = 0; x < W; ++x) {
                    const bool green = pixels[4 * (y * W + x) + 1] == 255;
                    bool want;
                    if (points)
                        want = x % 4 == 0 && y % 4 == 0 && x >= 4 && x <= 12 && y >= 4 && y <= 12;
                    else if (x + 1 == W)
                        continue; /* the line's last pixel */
                    else
                        want = y == 0 || y == 16 || y == 32;
                    ASSERT_EQ(green, want) << x << ", " << y;
                }
            glDeleteProgram(program);
        }
    }
    glDeleteBuffers(1, &vbo);
}

/* A GL_PRIMITIVES_GENERATED query counts what the domain makes: three
 * patches of two instances each, as many triangles as the model of their
 * levels has, the lines of isolines, the points of point mode; patches
 * an outer level of 0 discards add nothing; under rasterizer discard the
 * primitives are counted and draw nothing. */
TEST_F(tess_draw_test, a_generated_primitives_query_counts_what_the_domain_makes)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 16, H = 16;
    bind_window(W, H);
    const std::string control = uniform_levels_control(2, "0");
    struct query_case {
        const char *name, *layout;
        float outer[4], inner[2];
        uint32_t per_patch; /* 0: from the model of the levels */
        bool quads, discard;
        uint32_t spacing;
    };
    const query_case cases[] = {
        { "triangles, equal outer 2 4 5 inner 4", "triangles, equal_spacing", { 2, 4, 5, 1 }, { 4, 1 }, 0, false,
          false, 0 },
        { "quads, fractional odd", "quads, fractional_odd_spacing", { 1.5f, 3.4f, 2.2f, 5.0f }, { 2.6f, 4.3f }, 0,
          true, false, 2 },
        { "quads, fractional even", "quads, fractional_even_spacing", { 2.5f, 3.4f, 4.2f, 2.0f }, { 3.6f, 2.1f }, 0,
          true, false, 3 },
        { "isolines: 3 lines of 4 segments", "isolines, equal_spacing", { 3, 4, 1, 1 }, { 1, 1 }, 12, false, false,
          0 },
        { "quads, point mode: 9 points", "quads, point_mode", { 2, 2, 2, 2 }, { 2, 2 }, 9, true, false, 0 },
        { "triangles, outer level 0", "triangles", { 0, 3, 3, 1 }, { 3, 1 }, 0, false, false, 0 },
        { "triangles, equal 3, rasterizer discard", "triangles", { 3, 3, 3, 1 }, { 3, 1 }, 0, false, true, 0 },
    };
    const float points[3][4] = { { -0.5f, 0, 0, 1 }, { 0, 0, 0, 1 }, { 0.5f, 0, 0, 1 } };
    GLuint vbo = 0, query = 0;
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, sizeof(points), points, GL_STATIC_DRAW);
    glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(0);
    glPatchParameteri(GL_PATCH_VERTICES, 1);
    glGenQueries(1, &query);
    for (const query_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string evaluation = std::string("#version 320 es\nlayout(") + c.layout + R"() in;
out vec4 t_color;
void main()
{
    gl_Position = gl_in[0].gl_Position + vec4(0.5 * gl_TessCoord.xy, 0.0, 0.0);
    t_color = vec4(0.0, 1.0, 0.0, 1.0);
}
)";
        const GLuint program = linked(control, evaluation);
        ASSERT_NE(program, 0u);
        glUseProgram(program);
        glUniform4fv(glGetUniformLocation(program, "outer"), 1, c.outer);
        glUniform2fv(glGetUniformLocation(program, "inner"), 1, c.inner);
        uint32_t per_patch = c.per_patch;
        if (!per_patch && c.outer[0] > 0)
            per_patch = (uint32_t)(c.quads ? quad_model(c.outer, c.inner, c.spacing)
                                           : triangle_model(c.outer, c.inner, c.spacing))
                            .triangles.size();
        glClearColor(0.2f, 0.4f, 0.6f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        if (c.discard)
            glEnable(GL_RASTERIZER_DISCARD);
        glBeginQuery(GL_PRIMITIVES_GENERATED, query);
        glDrawArraysInstanced(GL_PATCHES, 0, 3, 2);
        glEndQuery(GL_PRIMITIVES_GENERATED);
        glDisable(GL_RASTERIZER_DISCARD);
        ASSERT_EQ(take_error(), no_error);
        GLuint generated = 0;
        glGetQueryObjectuiv(query, GL_QUERY_RESULT, &generated);
        EXPECT_EQ(generated, 6u * per_patch);
        std::vector<uint8_t> pixels;
        ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));
        uint32_t drawn = 0;
        for (uint32_t p = 0; p < W * H; ++p)
            drawn += pixels[4 * p + 1] == 255;
        if (c.discard || per_patch == 0)
            EXPECT_EQ(drawn, 0u);
        else
            EXPECT_GT(drawn, 0u);
        glDeleteProgram(program);
    }
    glDeleteQueries(1, &query);
    glDeleteBuffers(1, &vbo);
}

/* Transform feedback of tessellated draws captures the evaluation stage's
 * outputs of every primitive the domain makes, once: three patches of two
 * instances, each primitive's (u, v, w, patch) against the model of its
 * levels (as sets: the order is the domain's), the lines of isolines, a
 * buffer that fills up at its last whole primitive; both queries count. */
TEST_F(tess_draw_test, transform_feedback_captures_what_the_domain_makes)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    bind_window(16, 16);
    const std::string control = uniform_levels_control(2, "0");
    struct capture_case {
        const char *name, *layout;
        GLenum mode;
        float outer[4], inner[2];
        bool quads;
        uint32_t spacing;
        uint32_t room; /* primitives the buffer holds, 0: all */
    };
    const capture_case cases[] = {
        { "triangles, equal outer 2 4 5 inner 4", "triangles, equal_spacing", GL_TRIANGLES, { 2, 4, 5, 1 }, { 4, 1 },
          false, 0, 0 },
        { "quads, fractional even", "quads, fractional_even_spacing", GL_TRIANGLES, { 2.5f, 3.4f, 4.2f, 2.0f },
          { 3.6f, 2.1f }, true, 3, 0 },
        { "isolines, 3 lines of 4 segments", "isolines, equal_spacing", GL_LINES, { 3, 4, 1, 1 }, { 1, 1 }, false,
          0, 0 },
        { "triangles into a buffer of 40", "triangles, equal_spacing", GL_TRIANGLES, { 3, 3, 3, 1 }, { 3, 1 }, false,
          0, 40 },
    };
    const float points[3][4] = { { 0, 0, 0, 1 }, { 1, 0, 0, 1 }, { 2, 0, 0, 1 } };
    GLuint vbo = 0, xfb = 0, queries[2] = {};
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, sizeof(points), points, GL_STATIC_DRAW);
    glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(0);
    glPatchParameteri(GL_PATCH_VERTICES, 1);
    glGenBuffers(1, &xfb);
    glGenQueries(2, queries);
    using vertex = std::array<int32_t, 4>;
    using primitive = std::vector<vertex>;
    const auto at = [](double u, double v, double w, double patch) {
        return vertex{ (int32_t)lround(u * 4096), (int32_t)lround(v * 4096), (int32_t)lround(w * 4096),
                       (int32_t)lround(patch) };
    };
    for (const capture_case &c : cases) {
        SCOPED_TRACE(c.name);
        const GLuint program = linked(control, where_evaluation(c.layout),
                                      "#version 320 es\nlayout(location = 0) in vec4 a_position;\n"
                                      "void main() { gl_Position = a_position + vec4(3.0 * float(gl_InstanceID)); }\n",
                                      "t_where");
        ASSERT_NE(program, 0u);
        glUseProgram(program);
        glUniform4fv(glGetUniformLocation(program, "outer"), 1, c.outer);
        glUniform2fv(glGetUniformLocation(program, "inner"), 1, c.inner);
        /* The primitives of one patch, from the model or the lines. */
        std::vector<primitive> one;
        if (c.mode == GL_LINES) {
            for (uint32_t line = 0; line < 3; ++line)
                for (uint32_t k = 0; k < 4; ++k)
                    one.push_back({ at(k / 4.0, line / 3.0, 0, 0), at((k + 1) / 4.0, line / 3.0, 0, 0) });
        } else {
            const mesh m = c.quads ? quad_model(c.outer, c.inner, c.spacing) : triangle_model(c.outer, c.inner, c.spacing);
            for (const auto &t : m.triangles) {
                primitive p;
                for (uint32_t k = 0; k < 3; ++k) {
                    const auto &q = m.points[t[k]];
                    p.push_back(at(q[0], q[1], c.quads ? 0.0 : 1.0 - q[0] - q[1], 0));
                }
                one.push_back(p);
            }
        }
        const uint32_t per = c.mode == GL_LINES ? 2u : 3u, all = 6u * (uint32_t)one.size();
        const uint32_t room = c.room ? c.room : all;
        std::vector<float> fill((size_t)(room + 1) * per * 4, -7.0f);
        glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, xfb);
        glBufferData(GL_TRANSFORM_FEEDBACK_BUFFER, (GLsizeiptr)(fill.size() * 4), fill.data(), GL_DYNAMIC_READ);
        glBindBufferRange(GL_TRANSFORM_FEEDBACK_BUFFER, 0, xfb, 0, (GLsizeiptr)room * per * 16);
        glBeginQuery(GL_PRIMITIVES_GENERATED, queries[0]);
        glBeginQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN, queries[1]);
        glBeginTransformFeedback(c.mode);
        glDrawArraysInstanced(GL_PATCHES, 0, 3, 2);
        glEndTransformFeedback();
        glEndQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN);
        glEndQuery(GL_PRIMITIVES_GENERATED);
        ASSERT_EQ(take_error(), no_error);
        GLuint generated = 0, written = 0;
        glGetQueryObjectuiv(queries[0], GL_QUERY_RESULT, &generated);
        glGetQueryObjectuiv(queries[1], GL_QUERY_RESULT, &written);
        EXPECT_EQ(generated, all);
        EXPECT_EQ(written, std::min(room, all));
        const float *out = static_cast<const float *>(
            glMapBufferRange(GL_TRANSFORM_FEEDBACK_BUFFER, 0, (GLsizeiptr)(fill.size() * 4), GL_MAP_READ_BIT));
        ASSERT_NE(out, nullptr);
        /* Every primitive of every patch instance (patch = x: 0, 1, 2, and
         * 3, 4, 5 for the second instance), each once. */
        std::vector<primitive> want, got;
        for (uint32_t patch = 0; patch < 6; ++patch)
            for (primitive p : one) {
                for (vertex &v : p)
                    v[3] = (int32_t)patch;
                std::sort(p.begin(), p.end());
                want.push_back(p);
            }
        for (uint32_t q = 0; q < std::min(room, all); ++q) {
            primitive p;
            for (uint32_t k = 0; k < per; ++k) {
                const float *v = out + ((size_t)q * per + k) * 4;
                p.push_back(at(v[0], v[1], c.mode == GL_LINES || c.quads ? 0.0 : v[2], v[3]));
            }
            std::sort(p.begin(), p.end());
            got.push_back(p);
        }
        /* The domain's coordinates are 16-bit fixed point: each captured
         * primitive takes one of the model's, a step of 1/4096 apart at
         * most, and none twice. */
        const auto near = [](const primitive &a, const primitive &b) {
            for (size_t k = 0; k < a.size(); ++k)
                for (size_t i = 0; i < 4; ++i)
                    if (abs(a[k][i] - b[k][i]) > (i == 3 ? 0 : 1))
                        return false;
            return true;
        };
        std::vector<bool> taken(want.size(), false);
        uint32_t matched = 0;
        for (const primitive &p : got) {
            size_t i = 0;
            while (i < want.size() && (taken[i] || !near(p, want[i])))
                ++i;
            if (i == want.size())
                continue;
            taken[i] = true;
            ++matched;
        }
        EXPECT_EQ(matched, got.size()) << "primitives the model has, each once";
        EXPECT_EQ(got.size(), std::min(room, all));
        for (size_t i = (size_t)std::min(room, all) * per * 4; i < fill.size(); ++i)
            ASSERT_EQ(out[i], -7.0f) << "past the capture, float " << i;
        glUnmapBuffer(GL_TRANSFORM_FEEDBACK_BUFFER);
        glDeleteProgram(program);
    }
    glDeleteQueries(2, queries);
    glDeleteBuffers(1, &xfb);
    glDeleteBuffers(1, &vbo);
}

/* A tessellated command the GPU writes, drawn under capture, is read on
 * the GPU: the counting jobs place the domain's lists in the batch's
 * varying heap for what the command's patches make, and the final job
 * points the capture's index input at the list and gives it the indices'
 * count. With the writer's job held, two GPU-read draws capture the
 * primitives (as sets: patches may finish in any order), the query counts,
 * the bytes past them and the window of the same direct calls, into one
 * buffer, into two separate ones (a program drawing its patches in the
 * window) and as the lines of isolines: with the
 * instances bound by an attribute (of 2, or of 40: more patch instances
 * than 64), by nothing, and with no vertex bound either (the jobs built
 * for one patch, the command's laid out by the patch job); commands past
 * the feedback buffer's room write what fits, commands past the buffers
 * capture nothing, and a command past the heap captures and draws nothing,
 * fails its batch with GL_OUT_OF_MEMORY and the next batch captures.
 * Through a geometry stage after the domain (the lists the jobs' own, the
 * commands the attribute bounds) the primitive job places the stage's one
 * list in the heap, where the capture walks the indices the geometry jobs
 * wrote; more primitives than their layout takes fail the batch too. */
TEST_F(tess_draw_test, a_captured_command_the_gpu_writes_is_tessellated_on_the_gpu)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    bind_window(16, 16);
    const std::string control = uniform_levels_control(2, "0");
    /* The patch's x names it; a_zero steps per instance, its two elements
     * bounding the instances. */
    const char vertex[] = "#version 320 es\nlayout(location = 0) in vec4 a_position;\n"
                          "layout(location = 1) in float a_zero;\n"
                          "void main() { gl_Position = a_position + vec4(3.0 * float(gl_InstanceID) + a_zero); }\n";
    /* The second program draws each patch in its own place (the first two
     * instances in the window) and captures its t_where and t_color into
     * separate buffers; the third tessellates isolines, captured as
     * lines. */
    const GLuint programs[3] = { linked(control, where_evaluation("triangles, equal_spacing"), vertex, "t_where"),
                                 linked(control, R"(#version 320 es
layout(triangles, equal_spacing) in;
out vec4 t_color;
out vec4 t_where;
void main()
{
    float x = gl_in[0].gl_Position.x;
    gl_Position = vec4(gl_TessCoord.xy * 0.25 + vec2(x * 0.25 - 0.9, -0.5), 0.0, 1.0);
    t_color = vec4(gl_TessCoord, 1.0);
    t_where = vec4(gl_TessCoord, x);
}
)", vertex),
                                 linked(control, where_evaluation("isolines, equal_spacing"), vertex, "t_where") };
    ASSERT_NE(programs[0], 0u);
    ASSERT_NE(programs[1], 0u);
    ASSERT_NE(programs[2], 0u);
    const char *separate[2] = { "t_where", "t_color" };
    glTransformFeedbackVaryings(programs[1], 2, separate, GL_SEPARATE_ATTRIBS);
    glLinkProgram(programs[1]);
    GLint relinked = 0;
    glGetProgramiv(programs[1], GL_LINK_STATUS, &relinked);
    ASSERT_EQ(relinked, 1);
    const float outer[4] = { 2, 3, 4, 1 }, inner[2] = { 3, 1 };
    for (const GLuint p : programs) {
        glUseProgram(p);
        glUniform4fv(glGetUniformLocation(p, "outer"), 1, outer);
        glUniform2fv(glGetUniformLocation(p, "inner"), 1, inner);
    }
    /* Two more pass each triangle on through a geometry stage (counts the
     * run tells: a loop; or the compiler fixes), whose one list the
     * primitive job places in the heap after the domain's lists. */
    const std::string pass_on = "#version 320 es\nlayout(triangles) in;\nlayout(triangle_strip, max_vertices = 3) "
                                "out;\nin vec4 t_where[];\nin vec4 t_color[];\nout vec4 g_where;\nout vec4 g_color;\n";
    const std::string counted = pass_on + "void main()\n{\nfor (int i = 0; i < 3; ++i) {\ng_where = t_where[i];\n"
                                          "g_color = t_color[i];\ngl_Position = gl_in[i].gl_Position;\nEmitVertex();\n}\n}\n";
    std::string fixed = pass_on + "void main()\n{\n";
    for (int i = 0; i < 3; ++i)
        fixed += "g_where = t_where[" + std::to_string(i) + "];\ng_color = t_color[" + std::to_string(i) +
                 "];\ngl_Position = gl_in[" + std::to_string(i) + "].gl_Position;\nEmitVertex();\n";
    fixed += "}\n";
    const GLuint every[5] = { programs[0], programs[1], programs[2],
                              linked(control, where_evaluation("triangles, equal_spacing"), vertex, "g_where", counted),
                              linked(control, where_evaluation("triangles, equal_spacing"), vertex, "g_where", fixed) };
    ASSERT_NE(every[3], 0u);
    ASSERT_NE(every[4], 0u);
    for (const GLuint p : { every[3], every[4] }) {
        glUseProgram(p);
        glUniform4fv(glGetUniformLocation(p, "outer"), 1, outer);
        glUniform2fv(glGetUniformLocation(p, "inner"), 1, inner);
    }
    GLuint program = programs[0];
    bool separated = false, through_geometry = false;
    GLenum mode = GL_TRIANGLES;
    size_t per = 12; /* floats a captured primitive (in each buffer) */
    const GLuint writer = gles_test_command_writer();
    ASSERT_NE(writer, 0u);
    const float points[3][4] = { { 0, 0, 0, 1 }, { 1, 0, 0, 1 }, { 2, 0, 0, 1 } };
    GLuint vao = 0, buffers[6] = {}, queries[2] = {};
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    glGenBuffers(6, buffers);
    bind_two_instance_patches(buffers, points, sizeof(points));
    glPatchParameteri(GL_PATCH_VERTICES, 1);
    glGenQueries(2, queries);
    const GLuint commands = buffers[2], xfb = buffers[3], xfb_second = buffers[5];
    constexpr size_t floats = 4096;
    struct result {
        std::vector<std::vector<float>> primitives; /* sorted; separated: both buffers' floats */
        std::vector<float> rest;                    /* past them (in each buffer) */
        GLuint generated, written;
        std::vector<uint8_t> pixels;
    };
    glClearColor(0.2f, 0.4f, 0.6f, 1.0f);
    /* Two draws captured into a fresh buffer of -7s (two separated; `held`: with the
     * writer's job held, the command it writes; `error`: what the batch
     * ends with). */
    const auto capture = [&](const std::function<void()> &draw, const uint32_t *held,
                             gles_test_error error = no_error) {
        std::vector<float> fill(floats, -7.0f);
        glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, xfb);
        glBufferData(GL_TRANSFORM_FEEDBACK_BUFFER, GLsizeiptr(floats * 4), fill.data(), GL_DYNAMIC_READ);
        glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, xfb);
        if (separated) {
            glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, xfb_second);
            glBufferData(GL_TRANSFORM_FEEDBACK_BUFFER, GLsizeiptr(floats * 4), fill.data(), GL_DYNAMIC_READ);
            glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 1, xfb_second);
        }
        glFinish();
        const uint64_t walked = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE).modelled;
        if (held) {
            const uint32_t stale[5] = { 1, 1, 0, 0, 0 };
            glBindBuffer(GL_DRAW_INDIRECT_BUFFER, commands);
            glBufferData(GL_DRAW_INDIRECT_BUFFER, sizeof(stale), stale, GL_STATIC_DRAW);
            glFinish();
            zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
            write_command(writer, commands, held);
            glUseProgram(program);
        }
        glClear(GL_COLOR_BUFFER_BIT);
        glBeginQuery(GL_PRIMITIVES_GENERATED, queries[0]);
        glBeginQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN, queries[1]);
        glBeginTransformFeedback(mode);
        draw();
        draw();
        glEndTransformFeedback();
        glEndQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN);
        glEndQuery(GL_PRIMITIVES_GENERATED);
        EXPECT_EQ(take_error(), no_error);
        if (held) {
            /* The capture walks the list the counting jobs place, or the
             * geometry stage's the primitive job places. */
            EXPECT_EQ(internal_uniform(GLES_INTERNAL_KIND_TESS_FINAL, "captureIndexEntry"), through_geometry ? 0u : 1u);
            EXPECT_EQ(internal_uniform(GLES_INTERNAL_KIND_TESS_COUNT_PATCHES, "heapDomain"), through_geometry ? 0u : 1u);
            if (through_geometry) {
                EXPECT_EQ(internal_uniform(GLES_INTERNAL_KIND_GEOMETRY_FILL, "listOffset"), 1u);
            }
            glFlush();
            EXPECT_EQ(zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE).modelled, walked)
                << "nothing ran before the release";
            zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
            zuno_sim_release_all(cctx->base.fd);
        }
        glFinish();
        EXPECT_EQ(take_error(), error);
        result out = {};
        read_window(16, 16, &out.pixels);
        if (!(error == no_error))
            return out; /* the failed batch's buffer is not mapped */
        glGetQueryObjectuiv(queries[0], GL_QUERY_RESULT, &out.generated);
        glGetQueryObjectuiv(queries[1], GL_QUERY_RESULT, &out.written);
        std::vector<float> got[2];
        for (uint32_t b = 0; b < (separated ? 2u : 1u); ++b) {
            glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, b ? xfb_second : xfb);
            const float *mapped = static_cast<const float *>(
                glMapBufferRange(GL_TRANSFORM_FEEDBACK_BUFFER, 0, GLsizeiptr(floats * 4), GL_MAP_READ_BIT));
            EXPECT_NE(mapped, nullptr);
            if (!mapped)
                return out;
            got[b].assign(mapped, mapped + floats);
            glUnmapBuffer(GL_TRANSFORM_FEEDBACK_BUFFER);
        }
        const size_t used = std::min<size_t>(size_t(out.written) * per, floats);
        for (size_t q = 0; q < used; q += per) {
            std::vector<float> p(got[0].begin() + q, got[0].begin() + q + per);
            if (separated)
                p.insert(p.end(), got[1].begin() + q, got[1].begin() + q + per);
            out.primitives.push_back(p);
        }
        std::sort(out.primitives.begin(), out.primitives.end());
        for (const std::vector<float> &g : got)
            if (!g.empty())
                out.rest.insert(out.rest.end(), g.begin() + used, g.end());
        return out;
    };
    /* What bounds the command: the instanced attribute of two zeros, one
     * of 40, nothing (a_zero a constant), nor the vertices (a_position a
     * constant too: every patch at x = 0). */
    enum bound { TWO, FORTY, NO_INSTANCES, NO_VERTICES };
    GLuint forty = 0;
    glGenBuffers(1, &forty);
    const std::vector<float> zeros40(40, 0.0f);
    glBindBuffer(GL_ARRAY_BUFFER, forty);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(zeros40.size() * 4), zeros40.data(), GL_STATIC_DRAW);
    const auto bind = [&](bound b) {
        bind_two_instance_patches(buffers, points, sizeof(points));
        if (b == FORTY) {
            glBindBuffer(GL_ARRAY_BUFFER, forty);
            glVertexAttribPointer(1, 1, GL_FLOAT, GL_FALSE, 0, nullptr);
        }
        if (b == NO_INSTANCES || b == NO_VERTICES) {
            glDisableVertexAttribArray(1);
            glVertexAttrib1f(1, 0.0f);
        }
        if (b == NO_VERTICES) {
            glDisableVertexAttribArray(0);
            glVertexAttrib4f(0, 0.0f, 0.0f, 0.0f, 1.0f);
        }
    };
    /* Patches of one vertex each, in another order, for indexed rows. */
    const uint16_t shorts[12] = { 2, 1, 0, 0, 1, 2, 1, 1, 2, 0, 2, 1 };
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[4]);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof(shorts), shorts, GL_STATIC_DRAW);
    struct row {
        const char *what;
        bound by;
        uint32_t command[5]; /* {count, instances, first, base vertex (indexed), 0} */
        bool draws;
        bool overflows; /* the heap: the batch fails */
        bool indexed;   /* 16-bit indices */
    };
    const row rows[] = {
        { "three patches, two instances", TWO, { 3, 2, 0, 0, 0 }, true, false, false },
        { "two patches from the second", TWO, { 2, 1, 1, 0, 0 }, true, false, false },
        { "patches past the buffer", TWO, { 2, 1, 2, 0, 0 }, false, false, false },
        { "more instances than the attribute holds", TWO, { 1, 3, 0, 0, 0 }, false, false, false },
        { "22 instances of three patches: past the room", FORTY, { 3, 22, 0, 0, 0 }, true, false, false },
        { "40 instances of two patches from the second", FORTY, { 2, 40, 1, 0, 0 }, true, false, false },
        { "41 instances: past the attribute", FORTY, { 3, 41, 0, 0, 0 }, false, false, false },
        { "nothing bounds: two instances", NO_INSTANCES, { 3, 2, 0, 0, 0 }, true, false, false },
        { "nothing bounds: 300 instances", NO_INSTANCES, { 2, 300, 1, 0, 0 }, true, false, false },
        { "nothing bounds: 2^24 instances past the heap", NO_INSTANCES, { 3, 1u << 24, 0, 0, 0 }, false, true, false },
        { "nothing bounds: one instance after the failed batch", NO_INSTANCES, { 3, 1, 0, 0, 0 }, true, false, false },
        { "no vertex bound: 70 patches", NO_VERTICES, { 70, 1, 0, 0, 0 }, true, false, false },
        { "no vertex bound: 5 patches, 3 instances", NO_VERTICES, { 5, 3, 2, 0, 0 }, true, false, false },
        { "no vertex bound: past the heap", NO_VERTICES, { 3, 1u << 24, 0, 0, 0 }, false, true, false },
        { "no vertex bound: after the failed batch", NO_VERTICES, { 2, 2, 0, 0, 0 }, true, false, false },
        { "indexed from index 1, two instances", TWO, { 6, 2, 1, 0, 0 }, true, false, true },
        { "indexed, base vertex 1", TWO, { 2, 1, 6, 1, 0 }, true, false, true },
        { "indexed, nothing bounds: 100 instances", NO_INSTANCES, { 12, 100, 0, 0, 0 }, true, false, true },
        { "indexed, no vertex bound", NO_VERTICES, { 9, 3, 2, 0, 0 }, true, false, true },
        { "indexed past the heap", NO_INSTANCES, { 12, 1u << 24, 0, 0, 0 }, false, true, true },
        { "indexed after the failed batch", NO_INSTANCES, { 4, 2, 8, 0, 0 }, true, false, true },
    };
    for (const GLuint p : every)
    for (const row &r : rows) {
        /* Through a geometry stage under capture the domain's lists are
         * the jobs' own: the commands the two-element attribute bounds. */
        if ((p == every[3] || p == every[4]) && r.by != TWO)
            continue;
        SCOPED_TRACE(testing::Message() << (p == programs[1]   ? "separate buffers, "
                                            : p == programs[2] ? "isolines, "
                                            : p == every[3]    ? "a counted geometry stage, "
                                            : p == every[4]    ? "a fixed geometry stage, "
                                                               : "")
                                        << r.what);
        program = p;
        separated = p == programs[1];
        through_geometry = p == every[3] || p == every[4];
        mode = p == programs[2] ? GL_LINES : GL_TRIANGLES;
        per = p == programs[2] ? 8u : 12u;
        glUseProgram(program);
        bind(r.by);
        const result direct = capture(
            [&] {
                if (r.draws && r.indexed)
                    glDrawElementsInstancedBaseVertex(GL_PATCHES, (GLsizei)r.command[0], GL_UNSIGNED_SHORT,
                                                      (const void *)(uintptr_t)(2u * r.command[2]),
                                                      (GLsizei)r.command[1], (GLint)r.command[3]);
                else if (r.draws)
                    glDrawArraysInstanced(GL_PATCHES, (GLint)r.command[2], (GLsizei)r.command[0],
                                          (GLsizei)r.command[1]);
            },
            nullptr);
        EXPECT_EQ(direct.written > 0, r.draws);
        const result read = capture(
            [&] {
                if (r.indexed)
                    glDrawElementsIndirect(GL_PATCHES, GL_UNSIGNED_SHORT, nullptr);
                else
                    glDrawArraysIndirect(GL_PATCHES, nullptr);
            },
            r.command, r.overflows ? err(GLES_OUT_OF_MEMORY, 1) : no_error);
        EXPECT_EQ(read.pixels, direct.pixels) << "nothing drawn past the heap";
        if (r.overflows)
            continue;
        if (separated && r.draws) {
            uint32_t lit = 0;
            for (size_t i = 0; i < direct.pixels.size(); i += 4)
                lit += direct.pixels[i] != 51 || direct.pixels[i + 1] != 102 || direct.pixels[i + 2] != 153;
            EXPECT_GT(lit, 0u) << "the patches drawn in the window";
        }
        EXPECT_EQ(read.generated, direct.generated);
        EXPECT_EQ(read.written, direct.written);
        EXPECT_EQ(read.primitives, direct.primitives);
        EXPECT_EQ(read.rest, direct.rest);
        /* More than 64 patch instances of triangles pass the buffer's room. */
        if (r.draws && mode == GL_TRIANGLES && (uint64_t)r.command[0] * r.command[1] > 64) {
            EXPECT_LT(read.written, read.generated) << "the room cuts the capture";
        }
    }
    /* 32 quads at level 64 through 32 invocations a triangle: more
     * primitives than the geometry jobs' layout takes from the heap. The
     * batch fails at glFinish and the next one captures as the direct
     * call. */
    {
        SCOPED_TRACE("a geometry stage past the heap");
        std::string many = pass_on;
        many.replace(many.find("layout(triangles) in;"), 21, "layout(triangles, invocations = 32) in;");
        many += counted.substr(pass_on.size());
        program = linked(control, where_evaluation("quads, equal_spacing"), vertex, "g_where", many);
        ASSERT_NE(program, 0u);
        glUseProgram(program);
        const float most[4] = { 64, 64, 64, 64 }, most_inner[2] = { 64, 64 };
        glUniform4fv(glGetUniformLocation(program, "outer"), 1, most);
        glUniform2fv(glGetUniformLocation(program, "inner"), 1, most_inner);
        separated = false;
        through_geometry = true;
        mode = GL_TRIANGLES;
        per = 12;
        /* 32 patches of one instance: within the lists the jobs build
         * (laid out for two instances). */
        std::vector<float> corners(32 * 4, 0.0f);
        for (size_t q = 0; q < 32; ++q)
            corners[4 * q + 3] = 1.0f;
        bind_two_instance_patches(buffers, corners.data(), GLsizeiptr(corners.size() * 4));
        const float zero = 0.0f;
        glBindBuffer(GL_ARRAY_BUFFER, buffers[1]);
        glBufferData(GL_ARRAY_BUFFER, sizeof(zero), &zero, GL_STATIC_DRAW);
        const uint32_t past[5] = { 32, 1, 0, 0, 0 };
        capture([] { glDrawArraysIndirect(GL_PATCHES, nullptr); }, past, err(GLES_OUT_OF_MEMORY, 1));
        glUseProgram(program);
        const float again_outer[4] = { 2, 3, 4, 1 }, again_inner[2] = { 3, 1 };
        glUniform4fv(glGetUniformLocation(program, "outer"), 1, again_outer);
        glUniform2fv(glGetUniformLocation(program, "inner"), 1, again_inner);
        const uint32_t again[5] = { 3, 1, 5, 0, 0 };
        const result direct = capture([] { glDrawArraysInstanced(GL_PATCHES, 5, 3, 1); }, nullptr);
        EXPECT_GT(direct.written, 0u);
        const result read = capture([] { glDrawArraysIndirect(GL_PATCHES, nullptr); }, again);
        EXPECT_EQ(read.generated, direct.generated);
        EXPECT_EQ(read.written, direct.written);
        EXPECT_EQ(read.primitives, direct.primitives);
        EXPECT_EQ(read.rest, direct.rest);
        glDeleteProgram(program);
    }
    glEnableVertexAttribArray(0);
    glDeleteBuffers(1, &forty);
    glBindVertexArray(0);
    glDeleteVertexArrays(1, &vao);
    glDeleteQueries(2, queries);
    glDeleteBuffers(6, buffers);
    glDeleteProgram(writer);
    for (const GLuint p : every)
        glDeleteProgram(p);
}

/* The counting jobs give every patch instance its own points and indices:
 * up to 64 patch instances one job sums them, 65 take the three (sums of
 * 4096, of 64, then each patch); every patch's one triangle (all levels 1)
 * is captured once, its patch named by its position. Mapping each capture
 * flushes the draw's compute work alone and splits the frame, whose
 * cleared window goes into a saved surface (the compressed framebuffer
 * layout) and is drawn back: the window keeps its clear colour exactly
 * (the triangles have no area). */
TEST_F(tess_draw_test, counting_jobs_give_every_patch_its_own_primitives)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    bind_window(16, 16);
    glClearColor(0.2f, 0.4f, 0.6f, 0.8f);
    glClear(GL_COLOR_BUFFER_BIT);
    const std::string control = R"(#version 320 es
layout(vertices = 2) out;
void main()
{
    gl_out[gl_InvocationID].gl_Position = gl_in[0].gl_Position;
    gl_TessLevelOuter[0] = 1.0;
    gl_TessLevelOuter[1] = 1.0;
    gl_TessLevelOuter[2] = 1.0;
    gl_TessLevelInner[0] = 1.0;
}
)";
    const GLuint program = linked(control, where_evaluation("triangles"),
                                  "#version 320 es\nlayout(location = 0) in vec4 a_position;\n"
                                  "void main() { gl_Position = a_position; }\n",
                                  "t_where");
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    std::vector<float> points;
    /* Past GLES_EMU_CPU_FILL_WORDS vertices a job writes the vertex
     * numbers the control stage reads its patches by. */
    constexpr uint32_t MOST = GLES_EMU_CPU_FILL_WORDS + 1;
    for (uint32_t i = 0; i < MOST; ++i)
        points.insert(points.end(), { float(i), 0, 0, 1 });
    GLuint vbo = 0, xfb = 0;
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, (GLsizeiptr)(points.size() * 4), points.data(), GL_STATIC_DRAW);
    glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(0);
    glPatchParameteri(GL_PATCH_VERTICES, 1);
    glGenBuffers(1, &xfb);
    for (const uint32_t patches : { 64u, 65u, MOST }) {
        SCOPED_TRACE(testing::Message() << patches << " patches");
        std::vector<float> fill((size_t)patches * 12, -7.0f);
        glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, xfb);
        glBufferData(GL_TRANSFORM_FEEDBACK_BUFFER, (GLsizeiptr)(fill.size() * 4), fill.data(), GL_DYNAMIC_READ);
        glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, xfb);
        const uint64_t before = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE).modelled;
        glBeginTransformFeedback(GL_TRIANGLES);
        glDrawArrays(GL_PATCHES, 0, (GLsizei)patches);
        glEndTransformFeedback();
        ASSERT_EQ(take_error(), no_error);
        const float *out = static_cast<const float *>(
            glMapBufferRange(GL_TRANSFORM_FEEDBACK_BUFFER, 0, (GLsizeiptr)(fill.size() * 4), GL_MAP_READ_BIT));
        ASSERT_NE(out, nullptr);
        /* The control job, the domain job twice, the counting jobs, the
         * final job and the capture; the fill job past the threshold. */
        EXPECT_EQ(zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE).modelled - before,
                  patches <= 64 ? 6u : patches == MOST ? 9u : 8u);
        std::vector<uint32_t> seen(patches, 0);
        for (uint32_t q = 0; q < patches; ++q) {
            const float patch = out[q * 12 + 3];
            bool one = true;
            for (uint32_t k = 1; k < 3; ++k)
                one &= out[(q * 3 + k) * 4 + 3] == patch;
            EXPECT_TRUE(one) << "triangle " << q << " of one patch";
            if (patch >= 0 && patch < float(patches) && patch == float(uint32_t(patch)))
                ++seen[uint32_t(patch)];
        }
        for (uint32_t i = 0; i < patches; ++i)
            EXPECT_EQ(seen[i], 1u) << "patch " << i;
        glUnmapBuffer(GL_TRANSFORM_FEEDBACK_BUFFER);
    }
    std::vector<uint8_t> pixels;
    read_window(16, 16, &pixels);
    const uint8_t cleared[4] = { 51, 102, 153, 204 };
    for (uint32_t i = 0; i < 16 * 16; ++i)
        ASSERT_EQ(memcmp(&pixels[4 * i], cleared, 4), 0) << "pixel " << i % 16 << ", " << i / 16;
    glDeleteBuffers(1, &xfb);
    glDeleteBuffers(1, &vbo);
    glDeleteProgram(program);
}

/* A control stage's varying buffers past the first eight are placed in
 * the heap too for a written command (no GLSL program has as many there:
 * the stage's record is given eight more buffers of 16 bytes a vertex,
 * which no shader reads): every one of them gets the two patches built
 * an instance x the command's three instances x four output vertices in
 * the batch's heap, and the command draws what the direct call draws. */
TEST_F(tess_draw_test, a_written_command_places_a_control_stages_buffers_past_eight_in_the_heap)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 48, H = 48;
    bind_window(W, H);
    const GLuint program =
        linked(uniform_levels_control(4, "gl_InvocationID"), bilinear_quads_evaluation("fractional_odd_spacing"));
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    const float outer[4] = { 3, 2.5f, 2, 4 }, inner[2] = { 3.5f, 2 };
    glUniform4fv(glGetUniformLocation(program, "outer"), 1, outer);
    glUniform2fv(glGetUniformLocation(program, "inner"), 1, inner);
    glPatchParameteri(GL_PATCH_VERTICES, 4);
    GLuint vao = 0, buffers[2] = {};
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    glGenBuffers(2, buffers);
    glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
    glBufferData(GL_ARRAY_BUFFER, sizeof(QUARTER_PATCHES), QUARTER_PATCHES, GL_STATIC_DRAW);
    glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(0);
    glClearColor(0.2f, 0.4f, 0.6f, 1.0f);
    link_stage_record *stage = ctx->program.current_result->instance->stages[LINK_SLOT_TESS_CONTROL];
    ASSERT_NE(stage, nullptr);
    ASSERT_NE(stage->output_buffers, nullptr);
    ASSERT_LE(stage->output_buffer_count, 8u);
    gles_test_grown_outputs grown(stage, 8, link_output_buffer{ 2, 16, 0, {} });
    const uint32_t count = grown.own_count();

    /* Both patches, three instances (nothing bounds them). */
    const uint32_t command[5] = { 8, 3, 0, 0, 0 };
    glClear(GL_COLOR_BUFFER_BIT);
    glDrawArraysInstanced(GL_PATCHES, 0, 8, 3);
    std::vector<uint8_t> expected, drawn;
    read_window(W, H, &expected);
    const GLuint writer = gles_test_command_writer();
    const GLuint commands = buffers[1];
    const uint32_t stale[5] = { 4, 1, 0, 0, 0 };
    glBindBuffer(GL_DRAW_INDIRECT_BUFFER, commands);
    glBufferData(GL_DRAW_INDIRECT_BUFFER, sizeof(stale), stale, GL_STATIC_DRAW);
    glFinish();
    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    write_command(writer, commands, command);
    glUseProgram(program);
    glClear(GL_COLOR_BUFFER_BIT);
    glDrawArraysIndirect(GL_PATCHES, nullptr);
    EXPECT_EQ(take_error(), no_error);
    EXPECT_EQ(internal_uniform(GLES_INTERNAL_KIND_INDIRECT_DRAW, "tessHeap"), 1u);
    EXPECT_EQ(internal_uniform(GLES_INTERNAL_KIND_INDIRECT_DRAW, "tessBufferCount"), count + 8u);
    const cstate_sysval_slot &s = ctx->internal_draw_state.sysvals[GLES_EMU_SLOT_GEOMETRY_VARYINGS];
    EXPECT_EQ(s.size, 16u * (count + 8u));
    const uint32_t *table = static_cast<const uint32_t *>(s.pointer);
    const cframe_region *region = cframe_frame_get_region(ctx->fb.draw->manager->frame);
    ASSERT_NE(region, nullptr);
    const uint64_t heap = region->handle.gpu_va;
    glFlush();
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    zuno_sim_release_all(cctx->base.fd);
    read_window(W, H, &drawn);
    EXPECT_EQ(drawn, expected);
    /* Two patches x three instances x four output vertices, 16 bytes each. */
    gles_test_expect_heap_entries(table, count, 8, heap, 2u * 3u * 4u * 16u);
    glFinish();
    EXPECT_EQ(take_error(), no_error);
    glDeleteBuffers(2, buffers);
    glDeleteVertexArrays(1, &vao);
    grown.restore();
    glDeleteProgram(writer);
    glDeleteProgram(program);
}

/* A geometry stage after tessellation: it takes the domain's triangles
 * (the list the domain jobs write, whose length only the GPU knows) and
 * emits each with its colour's channels reversed, so that every pixel
 * shows the stage ran on the mesh the levels make. A straight-line stage
 * (counts the compiler fixes) and a looped one (counts its run tells),
 * each inside a GL_PRIMITIVES_GENERATED query (one primitive each domain
 * triangle), over one patch and over two instances of a half-window
 * patch; its triangles captured by transform feedback, and drawn into
 * the layers of an array by gl_Layer; a stage whose input is not the
 * domain's primitive is refused. */
TEST_F(tess_draw_test, a_geometry_stage_draws_the_primitives_the_domain_makes)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 48, H = 48;
    bind_window(W, H);
    const char vertex[] = "#version 320 es\nlayout(location = 0) in vec4 a_position;\nvoid main() {\n"
                          "gl_Position = a_position + vec4(0.0, float(gl_InstanceID), 0.0, 0.0); }\n";
    const char fragment[] = "#version 320 es\nprecision highp float;\nin vec4 g_color;\n"
                            "out vec4 o_color;\nvoid main() { o_color = g_color; }\n";
    const std::string head = "#version 320 es\nlayout(triangles) in;\nlayout(triangle_strip, max_vertices = 3) out;\n"
                             "in vec4 t_color[];\nout vec4 g_color;\nuniform int corners;\n";
    const std::string emit = "gl_Position = gl_in[i].gl_Position; g_color = t_color[i].bgra; EmitVertex();\n";
    const std::string fixed = head + "void main()\n{\nint i;\n" + "i = 0; " + emit + "i = 1; " + emit + "i = 2; " +
                              emit + "EndPrimitive();\n}\n";
    const std::string looped = head + "void main()\n{\nfor (int i = 0; i < corners; ++i) {\n" + emit +
                               "}\nEndPrimitive();\n}\n";
    const std::string points = "#version 320 es\nlayout(points) in;\nlayout(points, max_vertices = 1) out;\n"
                               "in vec4 t_color[];\nout vec4 g_color;\n"
                               "void main() { gl_Position = gl_in[0].gl_Position; g_color = t_color[0];\n"
                               "EmitVertex(); }\n";
    const tess_case c = { "triangles, equal outer 3 2 4 inner 3", false, 0, { 3, 2, 4, 1 }, { 3, 1 } };
    const std::string control = uniform_levels_control(3, "gl_InvocationID");
    const std::string evaluation = R"(#version 320 es
layout(triangles, equal_spacing, ccw) in;
out vec4 t_color;
void main()
{
    vec3 t = gl_TessCoord;
    gl_Position = t.x * gl_in[0].gl_Position + t.y * gl_in[1].gl_Position + t.z * gl_in[2].gl_Position;
    t_color = vec4(t * t, 1.0);
}
)";
    const auto link = [&](const std::string &geometry, const char *captured = nullptr) {
        const GLuint shaders[5] = { compiled_shader(GL_VERTEX_SHADER, vertex),
                                    compiled_shader(GL_TESS_CONTROL_SHADER, control),
                                    compiled_shader(GL_TESS_EVALUATION_SHADER, evaluation),
                                    compiled_shader(GL_GEOMETRY_SHADER, geometry),
                                    compiled_shader(GL_FRAGMENT_SHADER, fragment) };
        const GLuint program = glCreateProgram();
        for (GLuint sh : shaders)
            glAttachShader(program, sh);
        if (captured)
            glTransformFeedbackVaryings(program, 1, &captured, GL_INTERLEAVED_ATTRIBS);
        glLinkProgram(program);
        for (GLuint sh : shaders)
            glDeleteShader(sh);
        GLint status = 0;
        glGetProgramiv(program, GL_LINK_STATUS, &status);
        char log[1024] = {};
        glGetProgramInfoLog(program, sizeof(log), nullptr, log);
        EXPECT_EQ(status, 1) << log;
        return status ? program : 0u;
    };
    const mesh m = triangle_model(c.outer, c.inner, c.spacing);
    const float whole[3][4] = { { -1, -1, 0, 1 }, { 1, -1, 0, 1 }, { -1, 1, 0, 1 } };
    const float half[3][4] = { { -1, -1, 0, 1 }, { 1, -1, 0, 1 }, { -1, 0, 0, 1 } };
    GLuint vbo = 0, query = 0;
    glGenBuffers(1, &vbo);
    glGenQueries(1, &query);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glPatchParameteri(GL_PATCH_VERTICES, 3);
    glClearColor(0.2f, 0.4f, 0.6f, 1.0f);
    for (const std::string *geometry : { &fixed, &looped }) {
        const GLuint program = link(*geometry);
        ASSERT_NE(program, 0u);
        glUseProgram(program);
        glUniform4fv(glGetUniformLocation(program, "outer"), 1, c.outer);
        glUniform2fv(glGetUniformLocation(program, "inner"), 1, c.inner);
        glUniform1i(glGetUniformLocation(program, "corners"), 3);
        for (uint32_t instances : { 1u, 2u }) {
            SCOPED_TRACE(testing::Message() << (geometry == &fixed ? "fixed counts" : "looped") << ", "
                                            << instances << " instances");
            glBufferData(GL_ARRAY_BUFFER, sizeof(whole), instances == 1 ? whole : half, GL_STATIC_DRAW);
            glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
            glEnableVertexAttribArray(0);
            glClear(GL_COLOR_BUFFER_BIT);
            glBeginQuery(GL_PRIMITIVES_GENERATED, query);
            glDrawArraysInstanced(GL_PATCHES, 0, 3, (GLsizei)instances);
            glEndQuery(GL_PRIMITIVES_GENERATED);
            ASSERT_EQ(take_error(), no_error);
            std::vector<uint8_t> pixels;
            ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));
            uint32_t checked = 0;
            for (uint32_t i = 0; i < instances; ++i)
                expect_patch_pixels(c, pixels, W, { 0, i * H / instances, W, H / instances }, &checked, true);
            EXPECT_GT(checked, W * H / 3);
            GLuint generated = 0;
            glGetQueryObjectuiv(query, GL_QUERY_RESULT, &generated);
            EXPECT_EQ(generated, instances * m.triangles.size());
            /* The stage read the domain's list itself: the primitive job
             * copied none of it. */
            EXPECT_EQ(internal_uniform(GLES_INTERNAL_KIND_GEOMETRY_PRIMITIVES, "inPlace"), 1u);
        }
        /* No corner emitted: nothing drawn, nothing generated. */
        if (geometry == &looped) {
            glUniform1i(glGetUniformLocation(program, "corners"), 0);
            glClear(GL_COLOR_BUFFER_BIT);
            glBeginQuery(GL_PRIMITIVES_GENERATED, query);
            glDrawArrays(GL_PATCHES, 0, 3);
            glEndQuery(GL_PRIMITIVES_GENERATED);
            ASSERT_EQ(take_error(), no_error);
            std::vector<uint8_t> pixels;
            ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));
            for (uint32_t p = 0; p < W * H; ++p)
                ASSERT_EQ(pixels[4 * p], 51) << p;
            GLuint generated = 1;
            glGetQueryObjectuiv(query, GL_QUERY_RESULT, &generated);
            EXPECT_EQ(generated, 0u);
        }
        glDeleteProgram(program);
    }
    /* Captured: the stage's triangles, one for each of the domain's (in
     * the domain's order, compared as sets), and nothing after them. */
    {
        const GLuint program = link(fixed, "g_color");
        ASSERT_NE(program, 0u);
        glUseProgram(program);
        glUniform4fv(glGetUniformLocation(program, "outer"), 1, c.outer);
        glUniform2fv(glGetUniformLocation(program, "inner"), 1, c.inner);
        glBufferData(GL_ARRAY_BUFFER, sizeof(whole), whole, GL_STATIC_DRAW);
        glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
        const size_t n = m.triangles.size();
        std::vector<float> fill((n + 1) * 12, -7.0f);
        GLuint xfb = 0, written = 0, counter = 0;
        glGenBuffers(1, &xfb);
        glGenQueries(1, &counter);
        glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, xfb);
        glBufferData(GL_TRANSFORM_FEEDBACK_BUFFER, (GLsizeiptr)(fill.size() * 4), fill.data(), GL_DYNAMIC_READ);
        glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, xfb);
        glBeginQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN, counter);
        glBeginTransformFeedback(GL_TRIANGLES);
        glDrawArrays(GL_PATCHES, 0, 3);
        glEndTransformFeedback();
        glEndQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN);
        ASSERT_EQ(take_error(), no_error);
        glGetQueryObjectuiv(counter, GL_QUERY_RESULT, &written);
        glDeleteQueries(1, &counter);
        EXPECT_EQ(written, n);
        const float *got =
            static_cast<const float *>(glMapBufferRange(GL_TRANSFORM_FEEDBACK_BUFFER, 0, (GLsizeiptr)(fill.size() * 4),
                                                        GL_MAP_READ_BIT));
        ASSERT_NE(got, nullptr);
        using corner = std::array<double, 3>;
        std::vector<std::array<corner, 3>> want;
        for (const auto &t : m.triangles) {
            std::array<corner, 3> tri;
            for (uint32_t k = 0; k < 3; ++k) {
                const auto &q = m.points[t[k]];
                const double w = 1 - q[0] - q[1];
                tri[k] = { w * w, q[1] * q[1], q[0] * q[0] };
            }
            std::sort(tri.begin(), tri.end());
            want.push_back(tri);
        }
        for (size_t i = 0; i < n; ++i) {
            std::array<corner, 3> tri;
            for (uint32_t k = 0; k < 3; ++k) {
                const float *v = got + (3 * i + k) * 4;
                tri[k] = { v[0], v[1], v[2] };
                EXPECT_EQ(v[3], 1.0f) << i;
            }
            std::sort(tri.begin(), tri.end());
            const auto match = std::find_if(want.begin(), want.end(), [&](const std::array<corner, 3> &w) {
                for (uint32_t k = 0; k < 3; ++k)
                    for (uint32_t j = 0; j < 3; ++j)
                        if (fabs(w[k][j] - tri[k][j]) > 2e-3)
                            return false;
                return true;
            });
            EXPECT_NE(match, want.end()) << "captured triangle " << i << " is none of the domain's";
            if (match != want.end())
                want.erase(match);
        }
        for (size_t f = 12 * n; f < fill.size(); ++f)
            ASSERT_EQ(got[f], -7.0f) << "float " << f << " after the capture";
        glUnmapBuffer(GL_TRANSFORM_FEEDBACK_BUFFER);
        glDeleteBuffers(1, &xfb);
        glDeleteProgram(program);
    }
    /* Into the two layers of an array: each triangle in the layer its
     * centre names (right of x = 0.1: layer 1), through the stage's
     * counted lists; then with fixed counts, a point-sized triangle into
     * layer 0 and the triangle into layer 1, split into the layers by the
     * primitive job (only the GPU knows the domain's triangles), with the
     * count job of the counted stage not run, nor its three starts jobs
     * (more invocations than one block: the domain's capacity), nor the
     * job that clears its counters (too many to clear on the CPU). */
    uint64_t counted_jobs = 0;
    for (const bool fixed_layers : { false, true }) {
        SCOPED_TRACE(fixed_layers ? "layers, fixed counts" : "layers, counted");
        const std::string layered =
            !fixed_layers
                ? head + "void main()\n{\nfloat x = (gl_in[0].gl_Position.x + gl_in[1].gl_Position.x + "
                         "gl_in[2].gl_Position.x) / 3.0;\nint layer = x > 0.1 ? 1 : 0;\n"
                         "for (int i = 0; i < 3; ++i) {\ngl_Layer = layer; " + emit + "}\nEndPrimitive();\n}\n"
                : "#version 320 es\nlayout(triangles) in;\nlayout(triangle_strip, max_vertices = 6) out;\n"
                  "in vec4 t_color[];\nout vec4 g_color;\nvoid main()\n{\nint i = 0;\n"
                  "gl_Layer = 0; " + emit + "gl_Layer = 0; " + emit + "gl_Layer = 0; " + emit + "EndPrimitive();\n" +
                  "i = 0; gl_Layer = 1; " + emit + "i = 1; gl_Layer = 1; " + emit + "i = 2; gl_Layer = 1; " + emit +
                  "EndPrimitive();\n}\n";
        const GLuint program = link(layered);
        ASSERT_NE(program, 0u);
        glUseProgram(program);
        glUniform4fv(glGetUniformLocation(program, "outer"), 1, c.outer);
        glUniform2fv(glGetUniformLocation(program, "inner"), 1, c.inner);
        glBufferData(GL_ARRAY_BUFFER, sizeof(whole), whole, GL_STATIC_DRAW);
        glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
        /* x = 2v - 1 in the window: layer 1 for a mean v above 0.55. */
        std::vector<bool> in_layer[2];
        for (const auto &t : m.triangles) {
            const double v = (m.points[t[0]][1] + m.points[t[1]][1] + m.points[t[2]][1]) / 3;
            ASSERT_GT(fabs(v - 0.55), 0.01) << "a triangle on the layers' border";
            in_layer[0].push_back(!fixed_layers && v <= 0.55);
            in_layer[1].push_back(fixed_layers || v > 0.55);
        }
        GLuint texture = 0, fbs[2] = {};
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_2D_ARRAY, texture);
        glTexStorage3D(GL_TEXTURE_2D_ARRAY, 1, GL_RGBA8, W, H, 2);
        glGenFramebuffers(2, fbs);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbs[0]);
        glFramebufferTexture(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, texture, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        glFinish();
        const uint64_t before = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE).modelled;
        glDrawArrays(GL_PATCHES, 0, 3);
        ASSERT_EQ(take_error(), no_error);
        glFinish();
        const uint64_t jobs = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE).modelled - before;
        if (fixed_layers) {
            EXPECT_EQ(jobs + 5, counted_jobs);
        }
        counted_jobs = jobs;
        glBindFramebuffer(GL_READ_FRAMEBUFFER, fbs[1]);
        for (uint32_t l = 0; l < 2; ++l) {
            SCOPED_TRACE(testing::Message() << "layer " << l);
            glFramebufferTextureLayer(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, texture, 0, (GLint)l);
            std::vector<uint8_t> pixels;
            ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));
            uint32_t checked = 0;
            expect_patch_pixels(c, pixels, W, { 0, 0, W, H }, &checked, true, &in_layer[l]);
            EXPECT_GT(checked, W * H / 3);
        }
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(2, fbs);
        glDeleteTextures(1, &texture);
        glDeleteProgram(program);
    }
    /* Points in, triangles made: the draw is refused. */
    const GLuint program = link(points);
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    glDrawArrays(GL_PATCHES, 0, 3);
    EXPECT_EQ(take_error().code, GLES_INVALID_OPERATION);
    glDeleteProgram(program);
    glDeleteQueries(1, &query);
    glDeleteBuffers(1, &vbo);
}

/* A command a compute shader writes draws patches read on the GPU: with
 * the device holding every job, the writer, the draw and its patch job are
 * queued without the CPU waiting (the buffer holds a stale command until
 * the writer runs); once released, the window and the generated
 * primitives are those of the direct call of the written command. The
 * jobs are built for every patch the vertex buffer holds and the
 * instances the instanced attribute holds; commands past them, and a
 * command of no whole patch, draw nothing. The same again through a
 * geometry stage after the domain (one whose run tells its counts: odd
 * primitives drop out, numbered in their instance), whose jobs the
 * domain's count sizes. */
TEST_F(tess_draw_test, a_command_the_gpu_writes_is_tessellated_on_the_gpu)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 48, H = 48;
    bind_window(W, H);
    const std::string control = uniform_levels_control(4, "gl_InvocationID");
    const std::string evaluation = bilinear_quads_evaluation("fractional_odd_spacing");
    /* Instance i one half up; a_zero (0) steps per instance, so that its
     * two elements bound the instances. */
    const char vertex[] = "#version 320 es\nlayout(location = 0) in vec4 a_position;\n"
                          "layout(location = 1) in float a_zero;\nvoid main() {\n"
                          "gl_Position = a_position + vec4(0.0, float(gl_InstanceID) + a_zero, 0.0, 0.0); }\n";
    const std::string geometry = dropping_geometry(2, "bgra");
    const GLuint programs[2] = { linked(control, evaluation, vertex),
                                 linked(control, evaluation, vertex, nullptr, geometry) };
    ASSERT_NE(programs[0], 0u);
    ASSERT_NE(programs[1], 0u);
    const GLuint writer = gles_test_command_writer();
    const float outer[4] = { 3, 2.5f, 2, 4 }, inner[2] = { 3.5f, 2 };
    for (const GLuint program : programs) {
        glUseProgram(program);
        glUniform4fv(glGetUniformLocation(program, "outer"), 1, outer);
        glUniform2fv(glGetUniformLocation(program, "inner"), 1, inner);
    }
    glPatchParameteri(GL_PATCH_VERTICES, 4);
    GLuint vao = 0, buffers[4] = {}, query = 0;
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    glGenBuffers(4, buffers);
    glGenQueries(1, &query);
    bind_two_instance_patches(buffers, QUARTER_PATCHES, sizeof(QUARTER_PATCHES));
    const GLuint commands = buffers[2];
    /* Shorts: 1 to 8 the two patches, 33 to 36 the second after a base
     * vertex of -4 (the 64-byte part of its offset and the rest apart),
     * 37 to 40 naming a vertex past the buffer. */
    std::vector<uint16_t> shorts(41, 0);
    for (uint16_t i = 0; i < 8; ++i)
        shorts[1 + i] = i;
    for (uint16_t i = 0; i < 4; ++i) {
        shorts[33 + i] = uint16_t(8 + i);
        shorts[37 + i] = i < 3 ? i : 12;
    }
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[3]);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(shorts.size() * 2), shorts.data(), GL_STATIC_DRAW);
    glClearColor(0.2f, 0.4f, 0.6f, 1.0f);
    struct row {
        const char *name;
        GLenum type; /* 0: arrays */
        uint32_t command[5];
        bool draws;
    } rows[] = {
        { "both patches, both instances", 0, { 8, 2, 0, 0, 0 }, true },
        { "the second patch", 0, { 4, 1, 4, 0, 0 }, true },
        { "one whole patch of seven vertices, two instances", 0, { 7, 2, 0, 0, 0 }, true },
        { "no whole patch", 0, { 3, 1, 0, 0, 0 }, false },
        { "a vertex past the buffer", 0, { 4, 1, 5, 0, 0 }, false },
        { "more instances than the attribute holds", 0, { 4, 3, 0, 0, 0 }, false },
        { "indexed from index 1, both instances", GL_UNSIGNED_SHORT, { 8, 2, 1, 0, 0 }, true },
        { "indexed from index 33, base vertex -4", GL_UNSIGNED_SHORT, { 4, 1, 33, (uint32_t)-4, 0 }, true },
        { "an index naming a vertex past the buffer", GL_UNSIGNED_SHORT, { 4, 1, 37, 0, 0 }, false },
    };
    /* The counting jobs place the domain's lists and the evaluation
     * stage's outputs (positions and a colour; with a geometry stage its
     * window positions apart and the entries of the stage's input
     * primitives and the points' patches pointed at the lists) in the
     * batch's varying heap for the points and indices the command makes,
     * and the patch job the control stage's outputs and levels for its
     * instances. */
    const auto job_uniform = [&](uint32_t job, const char *name) { return internal_uniform(job, name); };
    std::vector<uint8_t> expected, drawn;
    /* The direct call of `command` (drawn when `draws`): its window into
     * `expected`, its generated primitives into *generated. */
    const auto draw_direct = [&](GLuint program, GLenum type, const uint32_t *command, bool draws, GLuint *generated) {
        glUseProgram(program);
        glClear(GL_COLOR_BUFFER_BIT);
        glBeginQuery(GL_PRIMITIVES_GENERATED, query);
        if (draws && type)
            glDrawElementsInstancedBaseVertex(GL_PATCHES, (GLsizei)command[0], type,
                                              (const void *)(uintptr_t)(2u * command[2]), (GLsizei)command[1],
                                              (GLint)command[3]);
        else if (draws)
            glDrawArraysInstanced(GL_PATCHES, (GLint)command[2], (GLsizei)command[0], (GLsizei)command[1]);
        glEndQuery(GL_PRIMITIVES_GENERATED);
        *generated = ~0u;
        glGetQueryObjectuiv(query, GL_QUERY_RESULT, generated);
        read_window(W, H, &expected);
    };
    /* The same command written by a compute shader while the device holds
     * every job (over a stale one), drawn indirectly: `held` checks the
     * draw's jobs before the release, which nothing may run before; its
     * window into `drawn`, its generated primitives into *counted. */
    const auto draw_written = [&](GLuint program, GLenum type, const uint32_t *command,
                                  const std::function<void()> &held, GLuint *counted) {
        const uint32_t stale[5] = { 8, 2, 0, 0, 0 };
        glBindBuffer(GL_DRAW_INDIRECT_BUFFER, commands);
        glBufferData(GL_DRAW_INDIRECT_BUFFER, sizeof(stale), stale, GL_STATIC_DRAW);
        glFinish();
        const zuno_sim_job_counts before = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE);
        zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
        write_command(writer, commands, command);
        glUseProgram(program);
        glClear(GL_COLOR_BUFFER_BIT);
        glBeginQuery(GL_PRIMITIVES_GENERATED, query);
        if (type)
            glDrawElementsIndirect(GL_PATCHES, type, nullptr);
        else
            glDrawArraysIndirect(GL_PATCHES, nullptr);
        glEndQuery(GL_PRIMITIVES_GENERATED);
        EXPECT_EQ(take_error(), no_error);
        held();
        glFlush();
        const zuno_sim_job_counts now = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE);
        EXPECT_EQ(now.modelled + now.unmodelled, before.modelled + before.unmodelled)
            << "nothing ran before the release";
        zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
        zuno_sim_release_all(cctx->base.fd);
        *counted = ~0u;
        glGetQueryObjectuiv(query, GL_QUERY_RESULT, counted);
        read_window(W, H, &drawn);
    };
    /* `command` written and drawn on the GPU (its patch job's
     * "varyingHeap" `heap`, the tessellation jobs' memory in the heap)
     * against the window in `expected` and `generated` primitives, and
     * the error its batch ends with. */
    GLuint vertexless_geometry = 0; /* a further program with a geometry stage (below) */
    const auto check_written = [&](GLuint program, GLenum type, const uint32_t *command, uint32_t heap,
                                   GLuint generated, gles_test_error error) {
        GLuint counted = 0;
        ASSERT_NO_FATAL_FAILURE(draw_written(program, type, command, [&] {
            EXPECT_EQ(job_uniform(GLES_INTERNAL_KIND_INDIRECT_DRAW, "varyingHeap"), heap) << "read on the GPU";
            EXPECT_EQ(job_uniform(GLES_INTERNAL_KIND_INDIRECT_DRAW, "tessHeap"), 1u);
            if (program == programs[1] || (vertexless_geometry && program == vertexless_geometry)) {
                EXPECT_EQ(job_uniform(GLES_INTERNAL_KIND_GEOMETRY_PRIMITIVES, "geometryHeap"), 1u)
                    << "the geometry jobs' memory placed after the domain's";
            }
        }, &counted));
        EXPECT_EQ(drawn, expected);
        EXPECT_EQ(counted, generated) << "generated primitives";
        glFinish();
        EXPECT_EQ(take_error(), error);
    };
    /* A command read on the GPU draws the evaluation stage and the tiler
     * as one combined job whose counts, lists and outputs the
     * tessellation jobs write, as they do for the separate jobs; after a
     * geometry stage the separate jobs. Both forms draw and count the
     * same, and a clear after them clears the window. */
    const auto modelled = [&](uint32_t kind) { return zuno_sim_get_job_counts(cctx->base.fd, kind).modelled; };
    const auto jobs_of = [&](const std::function<void()> &draw, uint64_t *combined, uint64_t *tilers) {
        const uint64_t c = modelled(ZUNO_SIM_JOB_VERTEX_TILER), t = modelled(ZUNO_SIM_JOB_TILER);
        draw();
        *combined = modelled(ZUNO_SIM_JOB_VERTEX_TILER) - c;
        *tilers = modelled(ZUNO_SIM_JOB_TILER) - t;
    };
    for (const GLuint program : programs)
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << (program == programs[1] ? "a geometry stage, " : "") << r.name);
        const bool geometry = program == programs[1];
        GLuint generated = 0, counted = 0;
        ASSERT_NO_FATAL_FAILURE(draw_direct(program, r.type, r.command, r.draws, &generated));
        EXPECT_EQ(generated > 0, r.draws);
        const auto written = [&](GLuint *into) {
            ASSERT_NO_FATAL_FAILURE(draw_written(program, r.type, r.command, [&] {
                EXPECT_EQ(job_uniform(GLES_INTERNAL_KIND_TESS_COUNT_PATCHES, "heapDomain"), 1u);
                EXPECT_GE(job_uniform(GLES_INTERNAL_KIND_TESS_COUNT_PATCHES, "outputBufferCount"), 2u);
                EXPECT_EQ(job_uniform(GLES_INTERNAL_KIND_TESS_COUNT_PATCHES, "geometryOutput"),
                          program == programs[1] ? 1u : 0u);
                EXPECT_EQ(job_uniform(GLES_INTERNAL_KIND_INDIRECT_DRAW, "tessHeap"), 1u);
                if (geometry) {
                    EXPECT_EQ(job_uniform(GLES_INTERNAL_KIND_GEOMETRY_PRIMITIVES, "geometryHeap"), 1u)
                        << "the geometry jobs' memory placed after the domain's";
                }
            }, into));
        };
        uint64_t combined = 0, tilers = 0;
        jobs_of([&] { written(&counted); }, &combined, &tilers);
        EXPECT_EQ(combined, !geometry && r.draws ? 1u : 0u) << "the combined job";
        EXPECT_EQ(tilers, geometry && r.draws ? 1u : 0u);
        EXPECT_EQ(drawn, expected);
        EXPECT_EQ(counted, generated) << "generated primitives";
        glClear(GL_COLOR_BUFFER_BIT);
        std::vector<uint8_t> cleared;
        read_window(W, H, &cleared);
        uint32_t left = 0;
        for (uint32_t p = 0; p < W * H; ++p)
            left += cleared[4 * p] != 51 || cleared[4 * p + 1] != 102 || cleared[4 * p + 2] != 153;
        EXPECT_EQ(left, 0u) << "pixels the clear after the draw did not clear";
        if (geometry)
            continue;
        /* The separate jobs of the same program. */
        link_program_instance *instance = ctx->program.current_result->instance;
        ASSERT_NE(instance->flags & LINK_PROGRAM_COMBINED_TESS, 0u);
        const std::vector<uint8_t> combined_pixels = drawn;
        instance->flags &= ~LINK_PROGRAM_COMBINED_TESS;
        GLuint separate_counted = 0;
        jobs_of([&] { written(&separate_counted); }, &combined, &tilers);
        instance->flags |= LINK_PROGRAM_COMBINED_TESS;
        EXPECT_EQ(combined, 0u) << "the separate jobs";
        EXPECT_EQ(tilers, r.draws ? 1u : 0u) << "the separate jobs";
        EXPECT_EQ(drawn, combined_pixels) << "the separate jobs";
        EXPECT_EQ(separate_counted, counted) << "the separate jobs";
    }

    /* An instanced attribute of 40 elements bounds the instances: 80
     * patches of the vertices' two (400 of the indices' ten), more than
     * lists sized on the CPU would be built for (64): the heap holds them,
     * and a geometry stage's memory after them, so that the command is
     * still read on the GPU. */
    {
        const std::vector<float> forty(40, 0.0f);
        GLuint zeros40 = 0;
        glGenBuffers(1, &zeros40);
        glBindBuffer(GL_ARRAY_BUFFER, zeros40);
        glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(forty.size() * 4), forty.data(), GL_STATIC_DRAW);
        glVertexAttribPointer(1, 1, GL_FLOAT, GL_FALSE, 0, nullptr);
        const struct {
            const char *name;
            GLenum type;
            uint32_t command[5];
            bool draws;
        } many[] = {
            { "40 instances of both patches", 0, { 8, 40, 0, 0, 0 }, true },
            { "33 instances, indexed from index 1", GL_UNSIGNED_SHORT, { 8, 33, 1, 0, 0 }, true },
            { "41 instances: past the attribute", 0, { 4, 41, 0, 0, 0 }, false },
        };
        for (const GLuint program : programs)
        for (const auto &r : many) {
            SCOPED_TRACE(testing::Message() << (program == programs[1] ? "a geometry stage, " : "")
                                            << "an attribute of 40 instances: " << r.name);
            GLuint generated = 0;
            ASSERT_NO_FATAL_FAILURE(draw_direct(program, r.type, r.command, r.draws, &generated));
            if (program == programs[0]) {
                EXPECT_EQ(generated, r.draws ? r.command[1] * (r.command[0] / 4) * 28u : 0u);
            }
            EXPECT_EQ(generated > 0, r.draws);
            ASSERT_NO_FATAL_FAILURE(check_written(program, r.type, r.command, 0u, generated, no_error));
            EXPECT_EQ(job_uniform(GLES_INTERNAL_KIND_INDIRECT_DRAW, "tessPatchCapacity"), r.type ? 10u : 2u)
                << "the vertices' or indices' whole patches";
            EXPECT_EQ(job_uniform(GLES_INTERNAL_KIND_INDIRECT_DRAW, "instanceCapacity"), 40u) << "built for 40";
            /* A fragment stage run per instance changes nothing: the
             * tiler job after the domain (or the geometry stage) draws
             * every instance. */
            link_stage_record *fragment = ctx->program.current_result->instance->stages[LINK_SLOT_FRAGMENT];
            fragment->flags2 |= LINK_STAGE_PER_INSTANCE;
            ASSERT_NO_FATAL_FAILURE(check_written(program, r.type, r.command, 0u, generated, no_error));
            fragment->flags2 &= ~LINK_STAGE_PER_INSTANCE;
        }
        glBindBuffer(GL_ARRAY_BUFFER, buffers[1]);
        glVertexAttribPointer(1, 1, GL_FLOAT, GL_FALSE, 0, nullptr);
        glDeleteBuffers(1, &zeros40);
    }

    /* No attribute bounding the instances (a_zero a constant 0): the
     * vertex job's varyings come from the heap too, and every list,
     * output, record and sum of the tessellation jobs is placed for the
     * command's instances, with a geometry stage after the domain the
     * geometry jobs' memory too. Instances past the first lie above the
     * window: the generated primitives count them. */
    glDisableVertexAttribArray(1);
    glVertexAttrib1f(1, 0.0f);
    /* 2^24 instances of both patches take more than the heap holds (2 GiB
     * of the vertex job's positions alone): nothing is drawn and the batch
     * ends with GL_OUT_OF_MEMORY; the next batch draws again. 32,769
     * instances make 65,538 patch records, more than a row of the domain
     * and counting jobs' work groups takes (65,536): a second row holds
     * the last two (below). */
    const struct {
        const char *name;
        GLenum type;
        uint32_t command[5];
        bool overflows;
    } unbounded[] = {
        { "no instance", 0, { 8, 0, 0, 0, 0 }, false },
        { "one instance", 0, { 8, 1, 0, 0, 0 }, false },
        { "three instances of the second patch", 0, { 4, 3, 4, 0, 0 }, false },
        { "indexed from index 1", GL_UNSIGNED_SHORT, { 8, 2, 1, 0, 0 }, false },
        { "three instances from index 33, base vertex -4", GL_UNSIGNED_SHORT, { 4, 3, 33, (uint32_t)-4, 0 }, false },
        { "40 instances", 0, { 8, 40, 0, 0, 0 }, false },
        { "2^24 instances: the heap overflows", 0, { 8, 1u << 24, 0, 0, 0 }, true },
        { "2^20 instances, indexed: the heap overflows", GL_UNSIGNED_SHORT, { 8, 1u << 20, 1, 0, 0 }, true },
        { "300 instances", 0, { 8, 300, 0, 0, 0 }, false },
        { "300 instances, indexed from index 1", GL_UNSIGNED_SHORT, { 8, 300, 1, 0, 0 }, false },
    };
    for (const GLuint program : programs)
    for (const auto &r : unbounded) {
        SCOPED_TRACE(testing::Message() << (program == programs[1] ? "a geometry stage, " : "")
                                        << "nothing bounds the instances: " << r.name);
        GLuint generated = 0;
        ASSERT_NO_FATAL_FAILURE(draw_direct(program, r.type, r.command, !r.overflows, &generated));
        if (program == programs[0]) {
            EXPECT_EQ(generated, r.overflows ? 0u : r.command[1] * (r.command[0] / 4) * 28u) << "28 triangles a patch";
        }
        EXPECT_EQ(generated > 0, !r.overflows && r.command[1] > 0);
        ASSERT_NO_FATAL_FAILURE(check_written(program, r.type, r.command, 1u, generated,
                                              r.overflows ? err(GLES_OUT_OF_MEMORY, 1) : no_error));
    }

    /* A geometry stage whose memory the heap cannot hold though the
     * domain's fits: 8 invocations a triangle, each laid out for 128
     * vertices of a position and a colour (the copies a uniform sets, so
     * that only the run counts them), 5 KiB an invocation. 300 instances
     * of both patches make 16,800 triangles, whose 134,400 invocations
     * take 690 MB: nothing is drawn, the batch ends with GL_OUT_OF_MEMORY,
     * and the next batch draws two instances as the direct call does. */
    {
        const GLuint greedy = linked(control, evaluation, vertex, nullptr, R"(#version 320 es
layout(triangles, invocations = 8) in;
layout(triangle_strip, max_vertices = 128) out;
uniform int u_copies;
in vec4 t_color[];
out vec4 g_color;
void main()
{
    if (gl_InvocationID != 0)
        return;
    for (int c = 0; c < u_copies; ++c) {
        for (int i = 0; i < 3; ++i) {
            gl_Position = gl_in[i].gl_Position;
            g_color = t_color[i].brga;
            EmitVertex();
        }
        EndPrimitive();
    }
}
)");
        ASSERT_NE(greedy, 0u);
        glUseProgram(greedy);
        glUniform4fv(glGetUniformLocation(greedy, "outer"), 1, outer);
        glUniform2fv(glGetUniformLocation(greedy, "inner"), 1, inner);
        glUniform1i(glGetUniformLocation(greedy, "u_copies"), 1);
        vertexless_geometry = greedy;
        const uint32_t flooding[5] = { 8, 300, 0, 0, 0 }, next[5] = { 8, 2, 0, 0, 0 };
        for (const bool flood : { true, false }) {
            SCOPED_TRACE(flood ? "the geometry jobs' memory past the heap" : "the next batch");
            const uint32_t *command = flood ? flooding : next;
            GLuint generated = 0;
            ASSERT_NO_FATAL_FAILURE(draw_direct(greedy, 0, command, !flood, &generated));
            EXPECT_EQ(generated, flood ? 0u : 2u * 2u * 28u);
            ASSERT_NO_FATAL_FAILURE(check_written(greedy, 0, command, 1u, generated,
                                                  flood ? err(GLES_OUT_OF_MEMORY, 1) : no_error));
        }
        vertexless_geometry = 0;
        glDeleteProgram(greedy);
    }

    /* 32,769 instances of both patches make 65,538 patch records, more
     * than a row of the domain and counting jobs' work groups takes
     * (65,536): a second row holds the last two. The direct call of so
     * many sizes its lists for the largest levels (and runs out of
     * memory), and the simulated tiler takes only so many primitives: the
     * control stage discards every instance's patches but the first's
     * and those of instance "u_shown", which the vertex stage moves into
     * the upper half; the direct call of two instances, instance 1 shown,
     * draws the same. */
    {
        SCOPED_TRACE("nothing bounds the instances: 32,769 instances, two rows of records");
        const GLuint sparse = linked(R"(#version 320 es
layout(vertices = 4) out;
uniform vec4 outer;
uniform vec2 inner;
in float v_keep[];
void main()
{
    gl_out[gl_InvocationID].gl_Position = gl_in[gl_InvocationID].gl_Position;
    float k = v_keep[0];
    gl_TessLevelOuter[0] = outer.x * k;
    gl_TessLevelOuter[1] = outer.y * k;
    gl_TessLevelOuter[2] = outer.z * k;
    gl_TessLevelOuter[3] = outer.w * k;
    gl_TessLevelInner[0] = inner.x;
    gl_TessLevelInner[1] = inner.y;
}
)",
                                     evaluation,
                                     "#version 320 es\nlayout(location = 0) in vec4 a_position;\nuniform int u_shown;\n"
                                     "out float v_keep;\nvoid main() {\nbool shown = gl_InstanceID == u_shown;\n"
                                     "v_keep = gl_InstanceID == 0 || shown ? 1.0 : 0.0;\n"
                                     "gl_Position = a_position + vec4(0.0, shown ? 1.0 : 0.0, 0.0, 0.0); }\n");
        ASSERT_NE(sparse, 0u);
        glUseProgram(sparse);
        glUniform4fv(glGetUniformLocation(sparse, "outer"), 1, outer);
        glUniform2fv(glGetUniformLocation(sparse, "inner"), 1, inner);
        glUniform1i(glGetUniformLocation(sparse, "u_shown"), 1);
        const uint32_t shown[5] = { 8, 2, 1, 0, 0 }, command[5] = { 8, 32769, 1, 0, 0 };
        GLuint generated = 0;
        ASSERT_NO_FATAL_FAILURE(draw_direct(sparse, GL_UNSIGNED_SHORT, shown, true, &generated));
        EXPECT_EQ(generated, 4u * 28u);
        glUseProgram(sparse);
        glUniform1i(glGetUniformLocation(sparse, "u_shown"), 32768);
        ASSERT_NO_FATAL_FAILURE(check_written(sparse, GL_UNSIGNED_SHORT, command, 1u, generated, no_error));
        glDeleteProgram(sparse);
    }

    /* Nothing bounds the vertices either (no array enabled: the corners
     * by gl_VertexID, modulo 8): the command is read on the GPU, the
     * patch job choosing the vertex job's padded count for the command's
     * own vertices, which the control stage steps through the instances
     * by. Index 12 names the corner of vertex 4. Arrays, whose patches
     * nothing bounds but the command, have their records, control
     * outputs and vertex numbers laid out for its own patches: first
     * vertices that are no multiple of the patch's four, counts that are
     * not either, and commands past what the heap holds (positions alone
     * of 2^24 instances or 2^28 vertices take more). */
    const GLuint unbound = linked(control, evaluation, CORNERS_BY_VERTEX_ID);
    vertexless_geometry = linked(control, evaluation, CORNERS_BY_VERTEX_ID, nullptr, geometry);
    ASSERT_NE(unbound, 0u);
    ASSERT_NE(vertexless_geometry, 0u);
    for (const GLuint program : { unbound, vertexless_geometry }) {
        glUseProgram(program);
        glUniform4fv(glGetUniformLocation(program, "outer"), 1, outer);
        glUniform2fv(glGetUniformLocation(program, "inner"), 1, inner);
    }
    glDisableVertexAttribArray(0);
    const struct {
        const char *name;
        GLenum type;
        uint32_t command[5];
        bool overflows;
    } vertexless[] = {
        { "both patches, both instances", GL_UNSIGNED_SHORT, { 8, 2, 1, 0, 0 }, false },
        { "three instances from index 33, base vertex -4", GL_UNSIGNED_SHORT, { 4, 3, 33, (uint32_t)-4, 0 }, false },
        { "index 12", GL_UNSIGNED_SHORT, { 4, 1, 37, 0, 0 }, false },
        { "300 instances", GL_UNSIGNED_SHORT, { 8, 300, 1, 0, 0 }, false },
        { "arrays, both patches, both instances", 0, { 8, 2, 0, 0, 0 }, false },
        { "arrays, three instances from vertex 4", 0, { 4, 3, 4, 0, 0 }, false },
        { "arrays from vertex 1", 0, { 8, 1, 1, 0, 0 }, false },
        { "arrays, two instances from vertex 3", 0, { 4, 2, 3, 0, 0 }, false },
        { "arrays, ten vertices from vertex 6: two whole patches", 0, { 10, 1, 6, 0, 0 }, false },
        { "arrays, 17 patches from vertex 5", 0, { 68, 1, 5, 0, 0 }, false },
        { "arrays, 300 instances from vertex 2", 0, { 8, 300, 2, 0, 0 }, false },
        { "arrays, no whole patch", 0, { 3, 2, 1, 0, 0 }, false },
        { "arrays, 2^24 instances: the heap overflows", 0, { 8, 1u << 24, 0, 0, 0 }, true },
        { "arrays, 2^28 vertices: the heap overflows", 0, { 1u << 28, 1, 1, 0, 0 }, true },
    };
    for (const GLuint program : { unbound, vertexless_geometry })
    for (const auto &r : vertexless) {
        SCOPED_TRACE(testing::Message() << (program == vertexless_geometry ? "a geometry stage, " : "")
                                        << "nothing bounds the vertices: " << r.name);
        GLuint generated = 0;
        ASSERT_NO_FATAL_FAILURE(draw_direct(program, r.type, r.command, !r.overflows, &generated));
        if (program == unbound) {
            EXPECT_EQ(generated, r.overflows ? 0u : r.command[1] * (r.command[0] / 4) * 28u) << "28 triangles a patch";
        }
        EXPECT_EQ(generated > 0, !r.overflows && r.command[0] >= 4);
        /* "varyingHeap" 2: padded on the GPU. */
        ASSERT_NO_FATAL_FAILURE(check_written(program, r.type, r.command, 2u, generated,
                                              r.overflows ? err(GLES_OUT_OF_MEMORY, 1) : no_error));
        if (!r.type) {
            EXPECT_EQ(job_uniform(GLES_INTERNAL_KIND_INDIRECT_DRAW, "tessPatchCapacity"), 0u)
                << "the command's own patches";
        }
    }
    glDeleteProgram(unbound);
    glDeleteProgram(vertexless_geometry);
    vertexless_geometry = 0;
    glEnableVertexAttribArray(0);
    glEnableVertexAttribArray(1);

    /* A vertex buffer of 40,008 vertices (the two patches over and over)
     * bounds the vertices past what the jobs are laid out for (32,768
     * padded): the patch job pads the command's own vertices and lays out
     * the records, control outputs and vertex numbers for its own patches
     * as when nothing bounds them, the buffer still bounding the command
     * (a vertex past it draws nothing). With the instanced attribute off,
     * 2^24 instances take more than the heap holds; the next batch draws. */
    {
        constexpr uint32_t MANY = 40008;
        std::vector<float> many(MANY * 4);
        for (uint32_t i = 0; i < MANY; ++i)
            memcpy(&many[4 * i], QUARTER_PATCHES[i % 8], sizeof(QUARTER_PATCHES[0]));
        GLuint large = 0;
        glGenBuffers(1, &large);
        glBindBuffer(GL_ARRAY_BUFFER, large);
        glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(many.size() * 4), many.data(), GL_STATIC_DRAW);
        glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
        const struct {
            const char *name;
            bool instanced; /* a_zero's two elements bound the instances */
            uint32_t command[5];
            bool draws, overflows;
        } past[] = {
            { "both patches near the end, both instances", true, { 8, 2, 40000, 0, 0 }, true, false },
            { "one patch from vertex 36,002", true, { 4, 1, 36002, 0, 0 }, true, false },
            { "250 patches from vertex 30,001, both instances", true, { 1001, 2, 30001, 0, 0 }, true, false },
            { "the last vertex past the buffer", true, { 8, 1, 40004, 0, 0 }, false, false },
            { "three instances: past the attribute", true, { 4, 3, 8, 0, 0 }, false, false },
            { "2^24 instances: the heap overflows", false, { 8, 1u << 24, 4, 0, 0 }, false, true },
            { "300 instances from vertex 39,992", false, { 12, 300, 39992, 0, 0 }, true, false },
        };
        for (const GLuint program : programs)
        for (const auto &r : past) {
            SCOPED_TRACE(testing::Message() << (program == programs[1] ? "a geometry stage, " : "")
                                            << "40,008 vertices: " << r.name);
            if (r.instanced)
                glEnableVertexAttribArray(1);
            else
                glDisableVertexAttribArray(1);
            GLuint generated = 0;
            ASSERT_NO_FATAL_FAILURE(draw_direct(program, 0, r.command, r.draws, &generated));
            if (program == programs[0]) {
                EXPECT_EQ(generated, r.draws ? r.command[1] * (r.command[0] / 4) * 28u : 0u) << "28 triangles a patch";
            }
            ASSERT_NO_FATAL_FAILURE(check_written(program, 0, r.command, 2u, generated,
                                                  r.overflows ? err(GLES_OUT_OF_MEMORY, 1) : no_error));
            EXPECT_EQ(job_uniform(GLES_INTERNAL_KIND_INDIRECT_DRAW, "tessPatchCapacity"), 0u)
                << "the command's own patches";
            EXPECT_EQ(job_uniform(GLES_INTERNAL_KIND_INDIRECT_DRAW, "vertexCapacity"), MANY) << "the buffer bounds it";
        }
        glEnableVertexAttribArray(1);
        glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
        glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
        glDeleteBuffers(1, &large);
    }

    /* The heap full: in one batch a plain indirect draw whose instances
     * nothing bounds asks for more varyings than the heap holds (2^26
     * instances), and the tessellated command after it finds no room for
     * its control stage's outputs: neither draws, the batch ends with
     * GL_OUT_OF_MEMORY, and the next batch tessellates the same command
     * as the direct call does; with a geometry stage after the domain
     * too. */
    SCOPED_TRACE("the heap overflowed");
    const GLuint filler = glCreateProgram();
    for (const GLuint shader :
         { compiled_shader(GL_VERTEX_SHADER, "#version 320 es\nlayout(location = 0) in vec4 a_position;\n"
                                             "void main() { gl_Position = a_position; }\n"),
           compiled_shader(GL_FRAGMENT_SHADER, "#version 320 es\nprecision highp float;\nout vec4 o;\n"
                                               "void main() { o = vec4(1.0); }\n") }) {
        glAttachShader(filler, shader);
        glDeleteShader(shader);
    }
    glLinkProgram(filler);
    GLint filler_linked = 0;
    glGetProgramiv(filler, GL_LINK_STATUS, &filler_linked);
    ASSERT_EQ(filler_linked, 1);
    const uint32_t tessellated[5] = { 8, 2, 0, 0, 0 }, flooding[5] = { 8, 1u << 26, 0, 0, 0 };
    for (const GLuint program : programs)
    for (const bool flood : { true, false }) {
        SCOPED_TRACE(testing::Message() << (program == programs[1] ? "a geometry stage, " : "")
                                        << (flood ? "after the flooding draw" : "the next batch"));
        glUseProgram(program);
        glClear(GL_COLOR_BUFFER_BIT);
        std::vector<uint8_t> cleared;
        ASSERT_NO_FATAL_FAILURE(read_window(W, H, &cleared));
        glDrawArraysInstanced(GL_PATCHES, 0, 8, 2);
        ASSERT_NO_FATAL_FAILURE(read_window(W, H, &expected));
        ASSERT_NE(expected, cleared);
        glBindBuffer(GL_DRAW_INDIRECT_BUFFER, commands);
        glBufferData(GL_DRAW_INDIRECT_BUFFER, 128, nullptr, GL_STATIC_DRAW);
        glFinish();
        zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
        glUseProgram(writer);
        for (const uint32_t at : { 0u, 64u }) {
            glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 1, commands, at, 20);
            glUniform1uiv(glGetUniformLocation(writer, "u_command"), 5, at ? tessellated : flooding);
            glDispatchCompute(1, 1, 1);
        }
        glMemoryBarrier(GL_COMMAND_BARRIER_BIT);
        glClear(GL_COLOR_BUFFER_BIT);
        if (flood) {
            glUseProgram(filler);
            glDisableVertexAttribArray(1);
            glDrawArraysIndirect(GL_TRIANGLES, nullptr);
            glEnableVertexAttribArray(1);
        }
        glUseProgram(program);
        glDrawArraysIndirect(GL_PATCHES, (const void *)(uintptr_t)64);
        ASSERT_EQ(take_error(), no_error);
        EXPECT_EQ(job_uniform(GLES_INTERNAL_KIND_INDIRECT_DRAW, "tessHeap"), 1u);
        EXPECT_EQ(job_uniform(GLES_INTERNAL_KIND_TESS_COUNT_PATCHES, "heapDomain"), 1u);
        zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
        zuno_sim_release_all(cctx->base.fd);
        ASSERT_NO_FATAL_FAILURE(read_window(W, H, &drawn));
        EXPECT_EQ(drawn, flood ? cleared : expected);
        glFinish();
        EXPECT_EQ(take_error(), flood ? err(GLES_OUT_OF_MEMORY, 1) : no_error);
    }
    glDeleteProgram(filler);
    glDeleteQueries(1, &query);
    glDeleteBuffers(4, buffers);
    glDeleteVertexArrays(1, &vao);
    glDeleteProgram(writer);
    for (const GLuint program : programs)
        glDeleteProgram(program);
}

/* A geometry stage writing gl_Layer after the domain reads a command the
 * GPU writes on the GPU too: with the device holding every job, the
 * writer, the draw and its jobs are queued without the CPU waiting; once
 * released, the window (gl_Layer ignored) or each layer of a two-layer
 * array is the direct call's, and so are the generated primitives. The
 * primitive job claims the lists of every layer from the heap after the
 * domain's (each layer's tiler copy pointed at its list), and a counted
 * stage's counters are zeroed on the GPU by a job the primitive job sizes;
 * instances nothing bounds, vertices nothing bounds (the corners by
 * gl_VertexID) and more than 64 patches are read so too. Each written
 * command is drawn in two batches, the second over the heap the first
 * left. A command past the heap draws nothing and fails its batch; the
 * next batch draws. */
TEST_F(tess_draw_test, a_layered_geometry_stage_after_the_domain_draws_a_command_the_gpu_writes)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 48, H = 48;
    bind_window(W, H);
    const std::string control = uniform_levels_control(4, "gl_InvocationID");
    const std::string evaluation = bilinear_quads_evaluation("fractional_even_spacing");
    const char attributes[] = "#version 320 es\nlayout(location = 0) in vec4 a_position;\nvoid main() {\n"
                              "gl_Position = a_position + vec4(0.0, float(gl_InstanceID), 0.0, 0.0); }\n";
    /* Counted: every third primitive dropped, the others into layer 1
     * right of x = 0 (the right patch), else layer 0. Fixed counts: each
     * triangle into both layers, in other colours. */
    const std::string counted = R"(#version 320 es
layout(triangles) in;
layout(triangle_strip, max_vertices = 3) out;
in vec4 t_color[];
out vec4 g_color;
void main()
{
    if (gl_PrimitiveIDIn % 3 == 1)
        return;
    float x = gl_in[0].gl_Position.x + gl_in[1].gl_Position.x + gl_in[2].gl_Position.x;
    int layer = x > 0.0 ? 1 : 0;
    for (int i = 0; i < 3; ++i) {
        gl_Layer = layer;
        gl_Position = gl_in[i].gl_Position;
        g_color = t_color[i].gbra;
        EmitVertex();
    }
}
)";
    std::string fixed = "#version 320 es\nlayout(triangles) in;\nlayout(triangle_strip, max_vertices = 6) out;\n"
                        "in vec4 t_color[];\nout vec4 g_color;\nvoid main()\n{\n";
    for (uint32_t l = 0; l < 2; ++l) {
        for (uint32_t i = 0; i < 3; ++i)
            fixed += "gl_Layer = " + std::to_string(l) + "; gl_Position = gl_in[" + std::to_string(i) +
                     "].gl_Position; g_color = t_color[" + std::to_string(i) + "]." + (l ? "brga" : "rbga") +
                     "; EmitVertex();\n";
        fixed += "EndPrimitive();\n";
    }
    fixed += "}\n";
    struct program_row {
        const char *name;
        GLuint program;
        bool attribute; /* positions from the attribute, else by gl_VertexID */
        bool counted;
    } programs[] = {
        { "counted", linked(control, evaluation, attributes, nullptr, counted), true, true },
        { "fixed counts", linked(control, evaluation, attributes, nullptr, fixed), true, false },
        { "counted, no vertex bound", linked(control, evaluation, CORNERS_BY_VERTEX_ID, nullptr, counted), false,
          true },
    };
    const GLuint writer = gles_test_command_writer();
    const float outer[4] = { 2, 3.5f, 4, 1.5f }, inner[2] = { 3, 2.5f };
    for (const program_row &p : programs) {
        ASSERT_NE(p.program, 0u);
        glUseProgram(p.program);
        glUniform4fv(glGetUniformLocation(p.program, "outer"), 1, outer);
        glUniform2fv(glGetUniformLocation(p.program, "inner"), 1, inner);
    }
    glPatchParameteri(GL_PATCH_VERTICES, 4);
    GLuint vao = 0, buffers[3] = {}, query = 0;
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    glGenBuffers(3, buffers);
    glGenQueries(1, &query);
    glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
    glBufferData(GL_ARRAY_BUFFER, sizeof(QUARTER_PATCHES), QUARTER_PATCHES, GL_STATIC_DRAW);
    glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
    /* Shorts 1 to 8: the two patches; 33 to 36: the second after a base
     * vertex of -4. */
    std::vector<uint16_t> shorts(37, 0);
    for (uint16_t i = 0; i < 8; ++i)
        shorts[1 + i] = i;
    for (uint16_t i = 0; i < 4; ++i)
        shorts[33 + i] = uint16_t(8 + i);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[1]);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(shorts.size() * 2), shorts.data(), GL_STATIC_DRAW);
    glClearColor(0.2f, 0.4f, 0.6f, 1.0f);
    const GLuint commands = buffers[2];
    /* The window, or the two layers of an array. */
    GLuint texture = 0, fbs[2] = {};
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D_ARRAY, texture);
    glTexStorage3D(GL_TEXTURE_2D_ARRAY, 1, GL_RGBA8, W, H, 2);
    glGenFramebuffers(2, fbs);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbs[0]);
    glFramebufferTexture(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, texture, 0);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    /* What the draw framebuffer holds: the window, or layer 0 then 1. */
    const auto read_all = [&](bool layered, std::vector<uint8_t> *pixels) {
        if (!layered) {
            ASSERT_NO_FATAL_FAILURE(read_window(W, H, pixels));
            return;
        }
        pixels->clear();
        glBindFramebuffer(GL_READ_FRAMEBUFFER, fbs[1]);
        for (uint32_t l = 0; l < 2; ++l) {
            glFramebufferTextureLayer(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, texture, 0, (GLint)l);
            std::vector<uint8_t> layer;
            ASSERT_NO_FATAL_FAILURE(read_window(W, H, &layer));
            pixels->insert(pixels->end(), layer.begin(), layer.end());
        }
        glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    };
    const auto job_uniform = [&](uint32_t job, const char *name) { return internal_uniform(job, name); };
    /* One call, direct or through the command the writer leaves while the
     * device holds every job: its pixels and generated primitives. */
    const auto draw = [&](const program_row &p, bool layered, GLenum type, const uint32_t *command, bool written,
                          std::vector<uint8_t> *pixels, GLuint *generated) {
        if (written) {
            const uint32_t stale[5] = { 8, 2, 0, 0, 0 };
            glBindBuffer(GL_DRAW_INDIRECT_BUFFER, commands);
            glBufferData(GL_DRAW_INDIRECT_BUFFER, sizeof(stale), stale, GL_STATIC_DRAW);
        }
        glFinish();
        const zuno_sim_job_counts before = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE);
        if (written) {
            zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
            write_command(writer, commands, command);
        }
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, layered ? fbs[0] : 0);
        glUseProgram(p.program);
        glClear(GL_COLOR_BUFFER_BIT);
        glBeginQuery(GL_PRIMITIVES_GENERATED, query);
        if (written && type)
            glDrawElementsIndirect(GL_PATCHES, type, nullptr);
        else if (written)
            glDrawArraysIndirect(GL_PATCHES, nullptr);
        else if (type)
            glDrawElementsInstancedBaseVertex(GL_PATCHES, (GLsizei)command[0], type,
                                              (const void *)(uintptr_t)(2u * command[2]), (GLsizei)command[1],
                                              (GLint)command[3]);
        else
            glDrawArraysInstanced(GL_PATCHES, (GLint)command[2], (GLsizei)command[0], (GLsizei)command[1]);
        glEndQuery(GL_PRIMITIVES_GENERATED);
        EXPECT_EQ(take_error(), no_error);
        if (written) {
            EXPECT_EQ(job_uniform(GLES_INTERNAL_KIND_INDIRECT_DRAW, "tessHeap"), 1u) << "read on the GPU";
            EXPECT_EQ(job_uniform(GLES_INTERNAL_KIND_GEOMETRY_PRIMITIVES, "geometryHeap"), 1u)
                << "the geometry jobs' memory placed after the domain's";
            EXPECT_EQ(job_uniform(GLES_INTERNAL_KIND_GEOMETRY_PRIMITIVES, "geometryTilers"), layered ? 2u : 1u);
            EXPECT_EQ(job_uniform(GLES_INTERNAL_KIND_GEOMETRY_PRIMITIVES, "geometryFill"), p.counted ? 1u : 0u)
                << "the counters zeroed on the GPU";
            glFlush();
            const zuno_sim_job_counts now = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE);
            EXPECT_EQ(now.modelled + now.unmodelled, before.modelled + before.unmodelled)
                << "nothing ran before the release";
            zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
            zuno_sim_release_all(cctx->base.fd);
        }
        *generated = ~0u;
        glGetQueryObjectuiv(query, GL_QUERY_RESULT, generated);
        ASSERT_NO_FATAL_FAILURE(read_all(layered, pixels));
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    };
    const struct {
        const char *name;
        GLenum type; /* 0: arrays */
        uint32_t command[5];
        bool overflows;
    } rows[] = {
        { "both patches of two instances", 0, { 8, 2, 0, 0, 0 }, false },
        { "the second patch of three instances", 0, { 4, 3, 4, 0, 0 }, false },
        { "indexed from index 1", GL_UNSIGNED_SHORT, { 8, 2, 1, 0, 0 }, false },
        { "index 33, base vertex -4, three instances", GL_UNSIGNED_SHORT, { 4, 3, 33, (uint32_t)-4, 0 }, false },
        { "40 instances: 80 patches", 0, { 8, 40, 0, 0, 0 }, false },
        { "no whole patch", 0, { 3, 2, 0, 0, 0 }, false },
        { "2^24 instances: the heap overflows", 0, { 8, 1u << 24, 0, 0, 0 }, true },
    };
    for (const program_row &p : programs)
    for (const bool layered : { false, true })
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << p.name << (layered ? ", two layers, " : ", the window, ") << r.name);
        /* Past the heap once a target: into the window and into the
         * layers, each read back after its batch failed. */
        if (r.overflows && !p.attribute)
            continue;
        if (p.attribute)
            glEnableVertexAttribArray(0);
        else
            glDisableVertexAttribArray(0);
        std::vector<uint8_t> expected, drawn, cleared;
        GLuint generated = 0, counted_primitives = 0;
        const uint32_t none[5] = { 0, 0, 0, 0, 0 };
        ASSERT_NO_FATAL_FAILURE(draw(p, layered, 0, none, false, &cleared, &generated));
        ASSERT_NO_FATAL_FAILURE(
            draw(p, layered, r.type, r.overflows ? none : r.command, false, &expected, &generated));
        EXPECT_EQ(expected != cleared, !r.overflows && r.command[0] >= 4) << "the direct call draws";
        for (uint32_t batch = 0; batch < 2; ++batch) {
            SCOPED_TRACE(batch ? "the second batch" : "the first batch");
            ASSERT_NO_FATAL_FAILURE(draw(p, layered, r.type, r.command, true, &drawn, &counted_primitives));
            EXPECT_EQ(drawn, expected);
            EXPECT_EQ(counted_primitives, generated) << "generated primitives";
            glFinish();
            EXPECT_EQ(take_error(), r.overflows ? err(GLES_OUT_OF_MEMORY, 1) : no_error);
            if (r.overflows)
                break;
        }
        if (r.overflows) {
            /* The next batch draws again. */
            const uint32_t next[5] = { 8, 2, 0, 0, 0 };
            ASSERT_NO_FATAL_FAILURE(draw(p, layered, 0, next, false, &expected, &generated));
            ASSERT_NO_FATAL_FAILURE(draw(p, layered, 0, next, true, &drawn, &counted_primitives));
            EXPECT_EQ(drawn, expected);
            EXPECT_EQ(counted_primitives, generated) << "generated primitives";
            glFinish();
            EXPECT_EQ(take_error(), no_error);
        }
    }
    glDeleteFramebuffers(2, fbs);
    glDeleteTextures(1, &texture);
    glDeleteQueries(1, &query);
    glDeleteBuffers(3, buffers);
    glDeleteVertexArrays(1, &vao);
    glDeleteProgram(writer);
    for (const program_row &p : programs)
        glDeleteProgram(p.program);
}

/* The direct call of a geometry stage after the domain whose outputs,
 * sized for the largest levels, would take more than a draw's memory (32
 * invocations of 128 vertices a triangle) takes them from the heap for
 * the triangles the domain made, as the command read on the GPU does:
 * both draw the same pixels and generated primitives (28 triangles a
 * patch, each copied "u_copies" times by invocation 0 and once more by
 * invocation 31). 300 instances take more than the heap holds: nothing is
 * drawn, the batch ends with GL_OUT_OF_MEMORY, and the next batch draws.
 * So do 34 patches at the largest levels, whose 269,892 triangles pass
 * what the geometry jobs are laid out for (2^18 of 32 invocations): the
 * direct call's list holds them, the GPU-read form's list does not; both
 * fail the batch rather than draw nothing unseen. */
TEST_F(tess_draw_test, a_direct_call_takes_a_large_geometry_stages_memory_from_the_heap)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 48, H = 48;
    bind_window(W, H);
    const char vertex[] = "#version 320 es\nlayout(location = 0) in vec4 a_position;\nvoid main() {\n"
                          "gl_Position = a_position + vec4(0.0, float(gl_InstanceID), 0.0, 0.0); }\n";
    const GLuint program = linked(uniform_levels_control(4, "gl_InvocationID"),
                                  bilinear_quads_evaluation("fractional_odd_spacing"), vertex, nullptr,
                                  R"(#version 320 es
layout(triangles, invocations = 32) in;
layout(triangle_strip, max_vertices = 128) out;
uniform int u_copies;
in vec4 t_color[];
out vec4 g_color;
void main()
{
    int copies = gl_InvocationID == 0 ? u_copies : gl_InvocationID == 31 ? 1 : 0;
    for (int c = 0; c < copies; ++c) {
        for (int i = 0; i < 3; ++i) {
            gl_Position = gl_in[i].gl_Position + vec4(0.0, gl_InvocationID == 31 ? -0.5 : 0.0, 0.0, 0.0);
            g_color = t_color[i].brga;
            EmitVertex();
        }
        EndPrimitive();
    }
}
)");
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    const float outer[4] = { 3, 2.5f, 2, 4 }, inner[2] = { 3.5f, 2 };
    glUniform4fv(glGetUniformLocation(program, "outer"), 1, outer);
    glUniform2fv(glGetUniformLocation(program, "inner"), 1, inner);
    glUniform1i(glGetUniformLocation(program, "u_copies"), 2);
    glPatchParameteri(GL_PATCH_VERTICES, 4);
    GLuint vao = 0, buffers[2] = {}, query = 0;
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    glGenBuffers(2, buffers);
    glGenQueries(1, &query);
    glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
    glBufferData(GL_ARRAY_BUFFER, sizeof(QUARTER_PATCHES), QUARTER_PATCHES, GL_STATIC_DRAW);
    glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(0);
    glClearColor(0.2f, 0.4f, 0.6f, 1.0f);
    const GLuint writer = gles_test_command_writer();
    const GLuint commands = buffers[1];
    /* One call, direct or through the command the writer leaves while the
     * device holds every job: its window and generated primitives, and
     * the error its batch ends with. */
    const auto draw = [&](const uint32_t *command, bool written, std::vector<uint8_t> *window, GLuint *generated,
                          gles_test_error *error) {
        if (written) {
            const uint32_t stale[5] = { 8, 1, 0, 0, 0 };
            glBindBuffer(GL_DRAW_INDIRECT_BUFFER, commands);
            glBufferData(GL_DRAW_INDIRECT_BUFFER, sizeof(stale), stale, GL_STATIC_DRAW);
        }
        glFinish();
        if (written) {
            zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
            write_command(writer, commands, command);
        }
        glUseProgram(program);
        glClear(GL_COLOR_BUFFER_BIT);
        glBeginQuery(GL_PRIMITIVES_GENERATED, query);
        if (written)
            glDrawArraysIndirect(GL_PATCHES, nullptr);
        else
            glDrawArraysInstanced(GL_PATCHES, (GLint)command[2], (GLsizei)command[0], (GLsizei)command[1]);
        glEndQuery(GL_PRIMITIVES_GENERATED);
        EXPECT_EQ(take_error(), no_error) << "the call records no error";
        EXPECT_EQ(internal_uniform(GLES_INTERNAL_KIND_GEOMETRY_PRIMITIVES, "geometryHeap"), 1u)
            << "the geometry jobs' memory from the heap";
        if (written) {
            zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
            zuno_sim_release_all(cctx->base.fd);
        }
        *generated = ~0u;
        glGetQueryObjectuiv(query, GL_QUERY_RESULT, generated);
        ASSERT_NO_FATAL_FAILURE(read_window(W, H, window));
        glFinish();
        *error = take_error();
    };
    std::vector<uint8_t> cleared;
    glClear(GL_COLOR_BUFFER_BIT);
    ASSERT_NO_FATAL_FAILURE(read_window(W, H, &cleared));
    const float most[4] = { 64, 64, 64, 64 }, most_inner[2] = { 64, 64 };
    const struct {
        const char *name;
        uint32_t command[5];
        bool overflows;
        bool largest; /* every level 64 */
    } rows[] = {
        { "both patches", { 8, 1, 0, 0, 0 }, false, false },
        { "the second patch, two instances", { 4, 2, 4, 0, 0 }, false, false },
        { "300 instances: past the heap", { 8, 300, 0, 0, 0 }, true, false },
        { "both patches, the next batch", { 8, 1, 0, 0, 0 }, false, false },
        /* 63 x 63 x 2 triangles a patch of 34: more than the jobs lay
         * out (2^18 triangles of 32 invocations). */
        { "17 instances at the largest levels: past the layout", { 8, 17, 0, 0, 0 }, true, true },
        { "both patches, the batch after", { 8, 1, 0, 0, 0 }, false, false },
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        glUseProgram(program);
        glUniform4fv(glGetUniformLocation(program, "outer"), 1, r.largest ? most : outer);
        glUniform2fv(glGetUniformLocation(program, "inner"), 1, r.largest ? most_inner : inner);
        std::vector<uint8_t> direct, written;
        GLuint generated = 0, counted = 0;
        gles_test_error direct_error = no_error, written_error = no_error;
        ASSERT_NO_FATAL_FAILURE(draw(r.command, false, &direct, &generated, &direct_error));
        ASSERT_NO_FATAL_FAILURE(draw(r.command, true, &written, &counted, &written_error));
        const gles_test_error expected = r.overflows ? err(GLES_OUT_OF_MEMORY, 1) : no_error;
        EXPECT_EQ(direct_error, expected);
        EXPECT_EQ(written_error, expected);
        if (r.overflows) {
            EXPECT_EQ(direct, cleared) << "nothing drawn";
            EXPECT_EQ(written, cleared) << "nothing drawn";
            continue;
        }
        EXPECT_NE(direct, cleared) << "the direct call draws";
        EXPECT_EQ(written, direct);
        EXPECT_EQ(generated, r.command[1] * (r.command[0] / 4) * 28u * 3u) << "generated primitives";
        EXPECT_EQ(counted, generated);
    }
    glDeleteQueries(1, &query);
    glDeleteBuffers(2, buffers);
    glDeleteVertexArrays(1, &vao);
    glDeleteProgram(writer);
    glDeleteProgram(program);
}

/* gl_PrimitiveIDIn of a geometry stage after tessellation numbers the
 * domain's primitives from 0 in every instance: each primitive adds 1/8
 * to the pixel its id names (a row of the window per instance, told
 * apart by where the instance's patches lie), so that every id below the
 * instance's primitive count must be hit exactly once and no other,
 * whatever the draw's first vertex, patches or instances. */
TEST_F(tess_draw_test, a_geometry_stage_numbers_the_domains_primitives_in_each_instance)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 48, H = 48;
    bind_window(W, H);
    const std::string evaluation = bilinear_quads_evaluation("fractional_odd_spacing");
    const char vertex[] = "#version 320 es\nlayout(location = 0) in vec4 a_position;\nvoid main() {\n"
                          "gl_Position = a_position + vec4(0.0, float(gl_InstanceID), 0.0, 0.0); }\n";
    /* Instance 1's patches lie in the upper half: its ids go 24 rows up. */
    const std::string geometry = R"(#version 320 es
layout(triangles) in;
layout(points, max_vertices = 1) out;
in vec4 t_color[];
out vec4 g_color;
void main()
{
    int id = gl_PrimitiveIDIn;
    int upper = gl_in[0].gl_Position.y + gl_in[1].gl_Position.y + gl_in[2].gl_Position.y > 0.0 ? 24 : 0;
    gl_Position = vec4((2.0 * float(id % 48) + 1.0) / 48.0 - 1.0,
                       (2.0 * float(id / 48 + upper) + 1.0) / 48.0 - 1.0, 0.0, 1.0);
    g_color = vec4(0.125);
    EmitVertex();
}
)";
    const GLuint program =
        linked(uniform_levels_control(4, "gl_InvocationID"), evaluation, vertex, nullptr, geometry);
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    const float outer[4] = { 3, 2.5f, 2, 4 }, inner[2] = { 3.5f, 2 };
    glUniform4fv(glGetUniformLocation(program, "outer"), 1, outer);
    glUniform2fv(glGetUniformLocation(program, "inner"), 1, inner);
    glPatchParameteri(GL_PATCH_VERTICES, 4);
    GLuint vbo = 0, query = 0;
    glGenBuffers(1, &vbo);
    glGenQueries(1, &query);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, sizeof(QUARTER_PATCHES), QUARTER_PATCHES, GL_STATIC_DRAW);
    glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(0);
    glClearColor(0, 0, 0, 0);
    glEnable(GL_BLEND);
    glBlendFunc(GL_ONE, GL_ONE);
    const struct {
        GLint first;
        GLsizei count, instances;
    } draws[] = { { 0, 4, 1 }, { 4, 4, 1 }, { 0, 8, 1 }, { 0, 4, 2 }, { 4, 4, 2 }, { 0, 8, 2 }, { 0, 7, 2 } };
    for (const auto &d : draws) {
        SCOPED_TRACE(testing::Message() << "from " << d.first << ", " << d.count << " vertices, " << d.instances
                                        << " instances");
        glClear(GL_COLOR_BUFFER_BIT);
        glBeginQuery(GL_PRIMITIVES_GENERATED, query);
        glDrawArraysInstanced(GL_PATCHES, d.first, d.count, d.instances);
        glEndQuery(GL_PRIMITIVES_GENERATED);
        GLuint generated = 0;
        glGetQueryObjectuiv(query, GL_QUERY_RESULT, &generated);
        std::vector<uint8_t> pixels;
        ASSERT_NO_FATAL_FAILURE(read_window(W, H, &pixels));
        const uint32_t per_instance = generated / (uint32_t)d.instances;
        EXPECT_EQ(per_instance, 28u * (uint32_t)(d.count / 4)) << "one patch makes 28 triangles";
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x) {
                const uint32_t instance = y / 24, id = (y % 24) * W + x;
                const uint32_t hits = (pixels[(y * W + x) * 4] + 16u) / 32u;
                EXPECT_EQ(hits, instance < (uint32_t)d.instances && id < per_instance ? 1u : 0u)
                    << "instance " << instance << ", id " << id;
            }
    }
    glDisable(GL_BLEND);
    glDeleteQueries(1, &query);
    glDeleteBuffers(1, &vbo);
    glDeleteProgram(program);
}

} // namespace
