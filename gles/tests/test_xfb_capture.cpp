/* Capture programs: the generated source of each draw shape against golden
 * files (every one of them accepted by the GLSL ES front end, checked by
 * its own ctest, and built as a compute program here), the type table, the
 * key byte, a source too long for its buffer refused before any compile,
 * the dictionary that shares one program per source and drops the oldest of
 * nine, the selection from a linked program (its errors, the object's key
 * byte, a new capture selecting again), and the records and slots the
 * capture job reads. */
#include <stdio.h>
#include <string.h>

#include <string>

#include "gles/linker/src/zuno_link_instance.h"
#include "gles/src/zuno_gles_xfb_capture.h"
#include "gles/linker/src/zuno_link_program.h"
#include "gles/tests/gles_buffer_test_util.h"
#include "gles/tests/gles_test_util.h"

namespace {

class xfb_capture_test : public gles_two_contexts_test {
protected:
    gles_context *ctx = nullptr;

    void SetUp() override
    {
        gles_two_contexts_test::SetUp();
        ctx = current(3);
    }
    std::string generate(const gles_xfb_shape &shape, int *status)
    {
        char *source = nullptr;
        *status = gles_xfb_capture_source(ctx, shape, &source);
        std::string text = source ? source : "";
        cmem_heap_free(source);
        return text;
    }
};

std::string read_golden(const char *name)
{
    const std::string path = std::string(ZUNO_GLES_SOURCE_DIR) + "/tests/xfb_capture/" + name + ".comp";
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return "(missing " + path + ")";
    std::string text;
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof(chunk), f)) > 0;)
        text.append(chunk, n);
    fclose(f);
    return text;
}

struct golden_row {
    const char *name;
    uint8_t indexed, restart, layered;
    GLenum mode;
    uint32_t vertices;
    std::vector<gles_xfb_varying> varyings;
};

} // namespace

/* Each mode, indexed or not, restart, layered index buffers, every
 * capturable kind of type including matrices, arrays and uncaptured
 * varyings that still take their output locations. */
TEST_F(xfb_capture_test, generated_sources_match_their_golden_files)
{
    const golden_row rows[] = {
        { "points_nonindexed", 0, 0, 0, GL_POINTS, 1, { { 0, GL_FLOAT, 1 }, { -1, GL_FLOAT_VEC4, 1 }, { 2, GL_INT, 1 } } },
        { "lines_indexed_restart", 1, 1, 0, GL_LINES, 2, { { 0, GL_FLOAT_VEC3, 2 }, { 2, GL_UNSIGNED_INT_VEC2, 1 } } },
        { "line_loop_indexed_restart", 1, 1, 0, GL_LINE_LOOP, 2, { { 0, GL_FLOAT_VEC4, 1 }, { 1, GL_FLOAT_MAT2, 1 } } },
        { "line_strip_nonindexed", 0, 0, 0, GL_LINE_STRIP, 2, { { 0, GL_INT_VEC4, 1 }, { 1, GL_UNSIGNED_INT, 1 } } },
        { "triangles_nonindexed", 0, 0, 0, GL_TRIANGLES, 3, { { 0, GL_FLOAT_VEC4, 1 }, { 1, GL_FLOAT_VEC2, 1 } } },
        { "triangle_strip_nonindexed", 0, 0, 0, GL_TRIANGLE_STRIP, 3,
          { { 0, GL_FLOAT_VEC4, 1 }, { 1, GL_FLOAT_MAT3, 1 } } },
        { "triangle_strip_indexed_restart", 1, 1, 0, GL_TRIANGLE_STRIP, 3,
          { { 0, GL_UNSIGNED_INT_VEC3, 1 }, { 1, GL_FLOAT_MAT2x3, 1 }, { 4, GL_INT_VEC2, 1 } } },
        { "triangle_fan_indexed", 1, 0, 0, GL_TRIANGLE_FAN, 3,
          { { 0, GL_INT_VEC3, 1 }, { 1, GL_FLOAT_MAT4x2, 1 }, { -1, GL_FLOAT_MAT4, 1 }, { 7, GL_FLOAT, 3 } } },
        { "triangle_strip_layered_restart", 1, 1, 1, GL_TRIANGLE_STRIP, 3,
          { { 0, GL_FLOAT_VEC4, 1 }, { 1, GL_FLOAT_MAT2x4, 1 } } },
        { "line_loop_layered", 1, 0, 1, GL_LINE_LOOP, 2, { { 0, GL_FLOAT_MAT3x4, 1 }, { 4, GL_FLOAT_MAT3x2, 1 } } },
        { "triangle_fan_layered_restart", 1, 1, 1, GL_TRIANGLE_FAN, 3, { { 0, GL_FLOAT_MAT4x3, 1 } } },
        { "empty", 0, 0, 0, GL_TRIANGLES, 3, { { -1, GL_FLOAT_VEC4, 1 }, { -1, GL_FLOAT, 1 } } },
    };
    for (const golden_row &r : rows) {
        SCOPED_TRACE(r.name);
        gles_xfb_shape shape = {};
        shape.indexed = r.indexed;
        shape.restart = r.restart;
        shape.layered = r.layered;
        shape.mode = r.mode;
        shape.vertices = r.vertices;
        shape.count = (uint32_t)r.varyings.size();
        shape.varyings = r.varyings.data();
        int status = -1;
        const std::string text = generate(shape, &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(text, read_golden(r.name));
    }
    /* No varyings at all: the empty shader too. */
    gles_xfb_shape none = {};
    none.mode = GL_POINTS;
    none.vertices = 1;
    int status = -1;
    EXPECT_EQ(generate(none, &status), read_golden("empty"));
}

/* Every golden capture source builds through the internal-program service
 * (on a failure the same text through the GL calls shows the logs). */
TEST_F(xfb_capture_test, every_golden_source_builds_as_a_compute_program)
{
    for (const char *name : { "points_nonindexed", "lines_indexed_restart", "line_loop_indexed_restart",
                              "line_strip_nonindexed", "triangles_nonindexed", "triangle_strip_nonindexed",
                              "triangle_strip_indexed_restart", "triangle_fan_indexed",
                              "triangle_strip_layered_restart", "line_loop_layered", "triangle_fan_layered_restart",
                              "empty" }) {
        SCOPED_TRACE(name);
        const std::string text = read_golden(name);
        link_program_instance *p = nullptr;
        if (gles_xfb_capture_program_for_source(ctx, text.c_str(), &p) == 0) {
            ASSERT_NE(p, nullptr);
            EXPECT_NE(p->stages[LINK_SLOT_COMPUTE], nullptr);
            continue;
        }
        ADD_FAILURE() << "the capture source does not build";
        const char *source = text.c_str();
        const GLuint s = glCreateShader(GL_COMPUTE_SHADER);
        glShaderSource(s, 1, &source, nullptr);
        glCompileShader(s);
        const GLuint program = glCreateProgram();
        glAttachShader(program, s);
        glLinkProgram(program);
        char log[4096] = {};
        glGetShaderInfoLog(s, sizeof(log), nullptr, log);
        ADD_FAILURE() << "compile log: " << log;
        glGetProgramInfoLog(program, sizeof(log), nullptr, log);
        ADD_FAILURE() << "link log: " << log;
        glDeleteProgram(program);
        glDeleteShader(s);
    }
    EXPECT_EQ(gles_test_recorded(*ctx), no_error);
}

/* A source is sized by the elements it captures (a matrix by its vectors,
 * so a strip of matrices from layered index buffers fits), and one too
 * long for any buffer is refused whole rather than compiled cut short. */
TEST_F(xfb_capture_test, sources_fit_their_buffer_or_are_refused)
{
    std::vector<gles_xfb_varying> matrices;
    for (int32_t i = 0; i < 8; ++i)
        matrices.push_back({ 4 * i, GL_FLOAT_MAT4, 1 });
    gles_xfb_shape shape = {};
    shape.indexed = shape.restart = shape.layered = 1;
    shape.vertices = 3;
    shape.count = (uint32_t)matrices.size();
    shape.varyings = matrices.data();
    int status = -1;
    for (GLenum mode : { GL_LINE_LOOP, GL_TRIANGLE_STRIP, GL_TRIANGLE_FAN }) {
        shape.vertices = mode == GL_LINE_LOOP ? 2 : 3;
        shape.mode = mode;
        EXPECT_NE(generate(shape, &status), "") << mode;
        EXPECT_EQ(status, 0) << mode;
    }
    const gles_xfb_varying huge = { 0, GL_FLOAT, 5000 };
    shape.count = 1;
    shape.varyings = &huge;
    EXPECT_EQ(generate(shape, &status), "");
    EXPECT_EQ(status, 1);
}

TEST(xfb_capture_table, glsl_types_sizes_and_vectors)
{
    const struct {
        GLenum type;
        const char *name;
        uint32_t bytes;
        int32_t vectors; /* 7: left alone */
    } rows[] = {
        { GL_INT, "int", 4, 7 },
        { GL_UNSIGNED_INT, "uint", 4, 7 },
        { GL_FLOAT, "float", 4, 7 },
        { GL_FLOAT_VEC2, "vec2", 8, 7 },
        { GL_FLOAT_VEC3, "vec3", 12, 7 },
        { GL_FLOAT_VEC4, "vec4", 16, 7 },
        { GL_INT_VEC2, "ivec2", 8, 7 },
        { GL_INT_VEC3, "ivec3", 12, 7 },
        { GL_INT_VEC4, "ivec4", 16, 7 },
        { GL_UNSIGNED_INT_VEC2, "uvec2", 8, 7 },
        { GL_UNSIGNED_INT_VEC3, "uvec3", 12, 7 },
        { GL_UNSIGNED_INT_VEC4, "uvec4", 16, 7 },
        { GL_BOOL, "bool", 4, 7 },
        { GL_BOOL_VEC2, "bvec2", 8, 7 },
        { GL_BOOL_VEC3, "bvec3", 12, 7 },
        { GL_BOOL_VEC4, "bvec4", 16, 7 },
        { GL_FLOAT_MAT2, "vec2", 8, 2 },
        { GL_FLOAT_MAT3, "vec3", 12, 3 },
        { GL_FLOAT_MAT4, "vec4", 16, 4 },
        { GL_FLOAT_MAT2x3, "vec2", 8, 3 },
        { GL_FLOAT_MAT2x4, "vec2", 8, 4 },
        { GL_FLOAT_MAT3x2, "vec3", 12, 2 },
        { GL_FLOAT_MAT3x4, "vec3", 12, 4 },
        { GL_FLOAT_MAT4x2, "vec4", 16, 2 },
        { GL_FLOAT_MAT4x3, "vec4", 16, 3 },
        { GL_SAMPLER_2D, "error", 99, 7 },
        { GL_UNSIGNED_BYTE, "error", 99, 7 },
    };
    for (const auto &r : rows) {
        uint32_t bytes = 99;
        int32_t vectors = 7;
        EXPECT_STREQ(gles_xfb_glsl_type(r.type, &bytes, &vectors), r.name) << std::hex << r.type;
        EXPECT_EQ(bytes, r.bytes) << std::hex << r.type;
        EXPECT_EQ(vectors, r.vectors) << std::hex << r.type;
    }
    /* A matrix array counts its vectors, not its array size. */
    EXPECT_EQ(gles_xfb_varying_elements({ 0, GL_FLOAT_MAT3, 2 }), 3u);
    EXPECT_EQ(gles_xfb_varying_elements({ 0, GL_FLOAT_VEC2, 5 }), 5u);
}

TEST(xfb_capture_table, key_bytes_and_digests)
{
    char digest[41];
    gles_xfb_capture_digest("abc", digest);
    EXPECT_STREQ(digest, "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(gles_xfb_capture_key(0, 0, 0, GL_POINTS), 0u);
    EXPECT_EQ(gles_xfb_capture_key(0, 0, 1, GL_POINTS), 1u);
    EXPECT_EQ(gles_xfb_capture_key(0, 1, 0, GL_POINTS), 2u);
    EXPECT_EQ(gles_xfb_capture_key(1, 0, 0, GL_POINTS), 4u);
    EXPECT_EQ(gles_xfb_capture_key(1, 1, 1, GL_TRIANGLE_FAN), 6u << 3 | 7u);
    /* Shapes that differ in the mode alone differ in the key. */
    EXPECT_NE(gles_xfb_capture_key(0, 0, 0, GL_TRIANGLES), gles_xfb_capture_key(0, 0, 0, GL_TRIANGLE_STRIP));
}

/* Sources are named by their digest: the same text is one build, a ninth
 * distinct one drops the first inserted, and dropped programs live on
 * while an object still holds them. */
TEST_F(xfb_capture_test, the_dictionary_shares_equal_sources_and_keeps_eight)
{
    auto source = [](int n) {
        return "#version 310 es\nlayout(local_size_x=1) in;\nvoid main() {\n}\n// shape " + std::to_string(n) + "\n";
    };
    link_program_instance *first = nullptr, *again = nullptr;
    ASSERT_EQ(gles_xfb_capture_program_for_source(ctx, source(0).c_str(), &first), 0);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(gles_xfb_capture_program_for_source(ctx, source(0).c_str(), &again), 0);
    EXPECT_EQ(again, first);
    EXPECT_EQ(gles_xfb_capture_program_count(ctx), 1u);
    link_program_instance_retain(first); /* as a transform feedback object does */
    link_program_instance *p = nullptr;
    for (int n = 1; n < 8; ++n)
        ASSERT_EQ(gles_xfb_capture_program_for_source(ctx, source(n).c_str(), &p), 0) << n;
    EXPECT_EQ(gles_xfb_capture_program_count(ctx), 8u);
    ASSERT_EQ(gles_xfb_capture_program_for_source(ctx, source(8).c_str(), &p), 0);
    EXPECT_EQ(gles_xfb_capture_program_count(ctx), 8u);
    /* The first is gone from the dictionary: asking again builds anew. */
    link_program_instance *rebuilt = nullptr;
    ASSERT_EQ(gles_xfb_capture_program_for_source(ctx, source(0).c_str(), &rebuilt), 0);
    EXPECT_NE(rebuilt, first);
    EXPECT_NE(first->program, nullptr);
    link_program_instance_release(first);
    EXPECT_EQ(gles_test_recorded(*ctx), no_error);
}

TEST_F(xfb_capture_test, a_source_that_does_not_build_is_not_kept)
{
    link_program_instance *p = nullptr;
    EXPECT_EQ(gles_xfb_capture_program_for_source(ctx, "#version 310 es\nvoid main() { undeclared = 1; }\n", &p), 2);
    EXPECT_EQ(gles_xfb_capture_program_count(ctx), 0u);
}

/* Without a current program there is no vertex stage to capture. */
TEST_F(xfb_capture_test, selection_without_a_vertex_stage_is_231)
{
    EXPECT_EQ(gles_xfb_capture_program_get(ctx, 0, 0, 0, GL_TRIANGLES), 0);
    EXPECT_EQ(take_error(ctx), err(GLES_INVALID_OPERATION, 231));
}

TEST(xfb_capture_table, vertex_data_of_draws)
{
    const struct {
        const char *what;
        uint32_t instances, vertices, offset;
        uint8_t padded;
        uint32_t index_code;
        gles_xfb_vertex_data expected;
    } rows[] = {
        { "arrays", 1, 6, 0, 0, 0, { 1, 6, 1, 0, 0xFFFFFFFFu, 0 } },
        { "instanced, padded 3 << 2", 4, 10, 0, 1u << 5 | 2u, 0, { 4, 10, 12, 0, 0xFFFFFFFFu, 0 } },
        { "8-bit indices from vertex 7", 1, 5, 7, 0, 1, { 1, 5, 1, -7, 0xFFu, 0 } },
        { "16-bit indices", 2, 3, 2, 3, 2, { 2, 3, 8, -2, 0xFFFFu, 0 } },
        { "32-bit indices", 1, 3, 0, 0, 3, { 1, 3, 1, 0, 0xFFFFFFFFu, 0 } },
        { "code 11 counts as 32-bit", 1, 3, 0, 0, 11, { 1, 3, 1, 0, 0xFFFFFFFFu, 0 } },
    };
    for (const auto &r : rows) {
        gles_xfb_vertex_data got;
        memset(&got, 0xA5, sizeof(got));
        gles_xfb_vertex_data_fill(&got, r.instances, r.vertices, r.offset, r.padded, r.index_code);
        EXPECT_EQ(memcmp(&got, &r.expected, sizeof(got)), 0) << r.what;
    }
}

/* Interleaved varyings share record 0 one after the other; separate ones
 * take a record each; the index attribute takes the location after the
 * last varying; budgets are the whole primitives left in each record. */
TEST(xfb_capture_table, outputs_of_interleaved_and_separate_captures)
{
    cstate_xfb xfb = {};
    xfb.buffers[0] = { 0x10010, 0x10000, 96, 0 };
    xfb.buffers[1] = { 0x20000, 0x20000, 100, 40 };
    const uint32_t strides[4] = { 24, 8, 0, 0 };
    gles_xfb_output out[3];
    uint32_t index_location = 0;

    const gles_xfb_varying pair[] = { { 0, GL_FLOAT_VEC4, 1 }, { 1, GL_FLOAT_VEC2, 1 } };
    EXPECT_EQ(gles_xfb_capture_layout(pair, 2, 0, xfb, strides, 3, out, &index_location), 96u / 72u);
    EXPECT_EQ(index_location, 2u);
    EXPECT_EQ(out[0].offset, 0x10u);
    EXPECT_EQ(out[1].offset, 0x10u + 16u); /* after the vec4, plus the misalignment */
    EXPECT_EQ(out[1].record, 0u);
    EXPECT_EQ(out[1].buffer_address, 0x10000u);
    EXPECT_EQ(out[1].buffer_size, 0x10u + 96u);
    EXPECT_EQ(out[1].var.explicit_loc, 1u);
    EXPECT_EQ(out[1].var.ad_count, 1u);
    EXPECT_EQ(out[1].var.stride, 24u);
    EXPECT_EQ(out[1].var.buffer_pos, 0);

    /* A mat3 (three vec3 elements), an uncaptured vec4 keeping its place,
     * and a float[2] into record 1, 40 bytes of which are written. */
    const gles_xfb_varying three[] = { { 0, GL_FLOAT_MAT3, 1 }, { -1, GL_FLOAT_VEC4, 1 }, { 4, GL_FLOAT, 2 } };
    const uint32_t separate_strides[4] = { 36, 16, 8, 0 };
    xfb.buffers[2] = { 0x30000, 0x30000, 160, 40 };
    EXPECT_EQ(gles_xfb_capture_layout(three, 3, 1, xfb, separate_strides, 2, out, &index_location), 1u);
    EXPECT_EQ(index_location, 6u);
    EXPECT_EQ(out[0].elements, 3u);
    EXPECT_EQ(out[0].element_bytes, 12u);
    EXPECT_EQ(out[0].budget, 96u / 72u);
    EXPECT_EQ(out[1].elements, 0u);
    EXPECT_EQ(out[1].budget, ~0ull);
    EXPECT_EQ(out[2].first_location, 4u);
    EXPECT_EQ(out[2].record, 2u);
    EXPECT_EQ(out[2].var.buffer_pos, 40);
    EXPECT_EQ(out[2].budget, (160u - 40u) / 16u);
    EXPECT_EQ(out[2].offset, 0u);
    /* Record 1 was skipped by the uncaptured varying; a zero stride holds
     * no primitive. */
    const gles_xfb_varying zero[] = { { 0, GL_FLOAT, 1 } };
    const uint32_t none[4] = { 0, 0, 0, 0 };
    EXPECT_EQ(gles_xfb_capture_layout(zero, 1, 0, xfb, none, 1, out, &index_location), 0u);
    /* A record written past its end holds none either. */
    xfb.buffers[0].offset = 200;
    EXPECT_EQ(gles_xfb_capture_layout(zero, 1, 0, xfb, strides, 1, out, &index_location), 0u);
}

TEST_F(xfb_capture_test, sysvals_need_all_three_records)
{
    gles_xfb_capture_state &c = ctx->xfb.bound->capture;
    c.index_attribute = 0x1000;
    c.index_buffer = 0x2000;
    c.layered_indices = 0x4000;
    gles_xfb_capture_sysvals(ctx, &ctx->draw_state, 1);
    EXPECT_EQ(cstate_get_sysval(&ctx->draw_state, GLES_EMU_SLOT_XFB_INDEX_ATTRIBUTE), nullptr);
    EXPECT_EQ(cstate_get_sysval(&ctx->draw_state, GLES_EMU_SLOT_XFB_LAYERED_INDICES), reinterpret_cast<void *>(0x4000));
    c.vertex_data = 0x3000;
    gles_xfb_capture_sysvals(ctx, &ctx->draw_state, 0);
    EXPECT_EQ(cstate_get_sysval(&ctx->draw_state, GLES_EMU_SLOT_XFB_INDEX_ATTRIBUTE), reinterpret_cast<void *>(0x1000));
    EXPECT_EQ(cstate_get_sysval(&ctx->draw_state, GLES_EMU_SLOT_XFB_INDEX_BUFFER), reinterpret_cast<void *>(0x2000));
    EXPECT_EQ(cstate_get_sysval(&ctx->draw_state, GLES_EMU_SLOT_XFB_VERTEX_DATA), reinterpret_cast<void *>(0x3000));
    EXPECT_EQ(ctx->draw_state.sysvals[GLES_EMU_SLOT_XFB_VERTEX_DATA].size, 24u);
    cstate_clear_sysvals(&ctx->draw_state);
    memset(&c, 0, sizeof(c));
}

namespace {

using xfb_capture_link_test = gles_context_test;

} // namespace

/* A linked program's captured varyings reach the source with their own
 * output locations and types (a float[3] as an array), laid out one after
 * the other; the selection then either keeps
 * the built program or records why it could not, keeping nothing. */
TEST_F(xfb_capture_link_test, a_linked_capture_selects_its_program_from_its_varyings)
{
    const char *vs = "#version 300 es\nin vec4 a_position;\nout vec2 v_uv;\nout vec4 v_color;\nout vec3 v_m;\n"
                     "out float v_f[3];\nvoid main() { v_uv = a_position.xy; v_color = a_position;\n"
                     "v_m = a_position.xyz; v_f[0] = v_f[1] = v_f[2] = 1.0; gl_Position = a_position; }\n";
    const char *fs = "#version 300 es\nprecision mediump float;\nin vec2 v_uv;\nin vec4 v_color;\nin vec3 v_m;\n"
                     "in float v_f[3];\nout vec4 o;\nvoid main() { o = vec4(v_uv, v_f[1], v_m.y) * v_color; }\n";
    const char *names[] = { "v_color", "v_m", "v_f" };
    const GLuint program = glCreateProgram();
    glAttachShader(program, compiled(GL_VERTEX_SHADER, vs));
    glAttachShader(program, compiled(GL_FRAGMENT_SHADER, fs));
    glTransformFeedbackVaryings(program, 3, names, GL_INTERLEAVED_ATTRIBS);
    glLinkProgram(program);
    GLint linked = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    char log[512] = {};
    glGetProgramInfoLog(program, sizeof(log), nullptr, log);
    ASSERT_EQ(linked, 1) << log;
    glUseProgram(program);
    GLuint buffer = 0;
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, buffer);
    glBufferData(GL_TRANSFORM_FEEDBACK_BUFFER, 1024, nullptr, GL_STREAM_DRAW);
    glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, buffer);
    glBeginTransformFeedback(GL_TRIANGLES);
    ASSERT_EQ(take_error(), no_error);

    const link_xfb_varyings &xfb = ctx->program.current_result->instance->program->summary->xfb;
    ASSERT_EQ(xfb.count, 3u);
    char *source = nullptr;
    ASSERT_EQ(gles_xfb_capture_draw_source(ctx, xfb, 0, 0, 0, GL_TRIANGLE_STRIP, &source), 0);
    const std::string text = source;
    cmem_heap_free(source);
    const std::string expected[] = {
        "layout(location=" + std::to_string(xfb.first_locations[0]) + ") in vec4 inVal0;\n"
        "layout(location=0) out vec4 outVal0;\n",
        "layout(location=" + std::to_string(xfb.first_locations[1]) + ") in vec3 inVal1;\n"
        "layout(location=1) out vec3 outVal1;\n",
        "layout(location=" + std::to_string(xfb.first_locations[2]) + ") in float inVal2[3];\n"
        "layout(location=2) out float outVal2[3];\n",
        "storeExplicitQXR(outVal2[2], out_addr+2u, loadExplicitQXR(inVal2[2], index_next));\n",
        "winding^=1u;\n",
    };
    for (const std::string &line : expected)
        EXPECT_NE(text.find(line), std::string::npos) << line;

    const uint32_t before = gles_xfb_capture_program_count(ctx);
    if (gles_xfb_capture_program_get(ctx, 0, 0, 0, GL_TRIANGLE_STRIP)) {
        EXPECT_EQ(take_error(), no_error);
        EXPECT_NE(ctx->xfb.bound->capture.program, nullptr);
        EXPECT_EQ(gles_xfb_capture_program_count(ctx), before + 1);
        /* The same shape again is the object's program, without a build. */
        EXPECT_EQ(gles_xfb_capture_program_get(ctx, 0, 0, 0, GL_TRIANGLE_STRIP), 1);
        EXPECT_EQ(gles_xfb_capture_program_count(ctx), before + 1);
    } else {
        EXPECT_EQ(take_error().code, (uint32_t)GLES_OUT_OF_MEMORY);
        EXPECT_EQ(ctx->xfb.bound->capture.program, nullptr);
        EXPECT_EQ(gles_xfb_capture_program_count(ctx), before);
    }

    /* The object's program serves while the key byte matches: no source,
     * no lookup. Fixed-index restart is part of the key. */
    gles_transform_feedback *x = ctx->xfb.bound;
    link_program_instance *held = nullptr;
    ASSERT_EQ(gles_xfb_capture_program_for_source(ctx, "#version 310 es\nlayout(local_size_x=1) in;\nvoid main() {\n}\n",
                                                  &held),
              0);
    link_program_instance_release(x->capture.program);
    link_program_instance_retain(held);
    x->capture.program = held;
    x->capture.key = gles_xfb_capture_key(1, 0, 0, GL_TRIANGLES);
    const uint32_t kept = gles_xfb_capture_program_count(ctx);
    EXPECT_EQ(gles_xfb_capture_program_get(ctx, 1, 0, 0, GL_TRIANGLES), 1);
    EXPECT_EQ(x->capture.program, held);
    EXPECT_EQ(gles_xfb_capture_program_count(ctx), kept);
    glEnable(GL_PRIMITIVE_RESTART_FIXED_INDEX);
    if (!gles_xfb_capture_program_get(ctx, 1, 0, 0, GL_TRIANGLES)) {
        EXPECT_EQ(take_error().code, (uint32_t)GLES_OUT_OF_MEMORY);
    }
    EXPECT_NE(x->capture.program, held);
    if (x->capture.program) {
        EXPECT_EQ(x->capture.key, gles_xfb_capture_key(1, 1, 0, GL_TRIANGLES));
    }
    glDisable(GL_PRIMITIVE_RESTART_FIXED_INDEX);
    /* A new capture keeps the object's program; its first selection
     * compares what the program was made from before it serves again, and
     * a capture of other primitives (one vertex each, not three) makes
     * another source. */
    if (gles_xfb_capture_program_get(ctx, 0, 0, 0, GL_TRIANGLES)) {
        link_program_instance *triangles = x->capture.program;
        const uint32_t built = gles_xfb_capture_program_count(ctx);
        glEndTransformFeedback();
        glBeginTransformFeedback(GL_TRIANGLES);
        EXPECT_EQ(x->capture.program, triangles);
        EXPECT_EQ(x->capture.confirmed, 0);
        EXPECT_EQ(gles_xfb_capture_program_get(ctx, 0, 0, 0, GL_TRIANGLES), 1);
        EXPECT_EQ(x->capture.program, triangles);
        EXPECT_EQ(x->capture.confirmed, 1);
        EXPECT_EQ(gles_xfb_capture_program_count(ctx), built);
        glEndTransformFeedback();
        glBeginTransformFeedback(GL_POINTS);
        if (!gles_xfb_capture_program_get(ctx, 0, 0, 0, GL_TRIANGLES)) {
            EXPECT_EQ(take_error().code, (uint32_t)GLES_OUT_OF_MEMORY);
        }
        EXPECT_NE(x->capture.program, triangles);
        if (x->capture.program) {
            EXPECT_EQ(x->capture.source_vertices, 1u);
            EXPECT_EQ(gles_xfb_capture_program_count(ctx), built + 1);
        }
    } else {
        EXPECT_EQ(take_error().code, (uint32_t)GLES_OUT_OF_MEMORY);
    }

    glEndTransformFeedback();
    glDeleteBuffers(1, &buffer);
    glUseProgram(0);
    glDeleteProgram(program);
    EXPECT_EQ(take_error(), no_error);
}
