/* GLSL ES shaders that use images, compiled, linked and run on the
 * simulated GPU through image units: compute shaders store every texel of
 * an image in three formats and read each back, add atomically to texels
 * and write the elements of an image array. The simulator runs each job's
 * clauses; every result is compared with a reference computed here. */
#include <math.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gles_buffer_test_util.h"

namespace {

/* More than one 16 x 16 tile across and down. */
constexpr GLsizei W = 40, H = 20;

// Fixture whose helpers share GL state: words() leaves its buffer bound both at binding 0 and as
// the generic storage buffer, the shaders write it during dispatch(), and read_words() maps
// whatever is bound there. A test therefore calls them in that order. texture() likewise leaves
// its texture bound for the upload that may follow. The tests own the names they get and delete
// them.
class image_shader_test : public gles_context_test {
protected:
    void SetUp() override
    {
        gles_context_test::SetUp();
        zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    }
    /* A program of the given stages, each compiled and the whole linked. */
    GLuint linked(std::initializer_list<std::pair<GLenum, std::string>> stages)
    {
        const GLuint program = glCreateProgram();
        GLint status = 0;
        char log[1024] = {};
        for (const auto &[kind, source] : stages) {
            const GLuint shader = glCreateShader(kind);
            const char *text = source.c_str();
            glShaderSource(shader, 1, &text, nullptr);
            glCompileShader(shader);
            glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
            glGetShaderInfoLog(shader, sizeof(log), nullptr, log);
            // Not fatal: an ASSERT cannot be used in a function that returns a value, so a failed
            // compile goes on to the link, with its log in the message.
            EXPECT_EQ(status, 1) << source << log;
            glAttachShader(program, shader);
            // The attached shader is only flagged here; it is freed when the program is deleted,
            // so callers keep one name to release.
            glDeleteShader(shader);
        }
        glLinkProgram(program);
        glGetProgramiv(program, GL_LINK_STATUS, &status);
        glGetProgramInfoLog(program, sizeof(log), nullptr, log);
        EXPECT_EQ(status, 1) << stages.begin()->second << log;
        return program;
    }
    GLuint program_of(const std::string &source) { return linked({ { GL_COMPUTE_SHADER, source } }); }
    GLuint texture(GLenum format)
    {
        GLuint name = 0;
        glGenTextures(1, &name);
        glBindTexture(GL_TEXTURE_2D, name);
        // Immutable storage, which glBindImageTexture needs in ES 3.1; its contents are undefined
        // until a shader or an upload writes them.
        glTexStorage2D(GL_TEXTURE_2D, 1, format, W, H);
        EXPECT_EQ(take_error(), no_error);
        return name;
    }
    /* Runs `program` over groups (x, y) and checks the clause interpreter
     * ran its jobs. */
    void dispatch(GLuint program, GLuint x, GLuint y, GLuint z = 1)
    {
        glUseProgram(program);
        // Counted just before and after the one dispatch, so jobs of earlier dispatches do not
        // matter: from 5 modelled jobs, 6 or 7 pass and 5 fails.
        const zuno_sim_job_counts before = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE);
        glDispatchCompute(x, y, z);
        EXPECT_EQ(take_error(), no_error);
        // Makes the shader's image and buffer writes visible to what tests do next: image loads,
        // mapping, framebuffer reads and texture fetches. glFinish then waits for the jobs,
        // without which the counts could be read too early.
        glMemoryBarrier(GL_ALL_BARRIER_BITS);
        glFinish();
        const zuno_sim_job_counts after = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE);
        char why[256] = {};
        zuno_sim_last_clause_message(why, sizeof(why));
        /* A pilot job may run before the dispatch's own. */
        EXPECT_GT(after.modelled, before.modelled) << "the clause interpreter ran the job: " << why;
        EXPECT_EQ(after.unmodelled, before.unmodelled) << why;
    }
    /* A storage buffer of n words at binding 0, filled with a poison. */
    GLuint words(uint32_t n)
    {
        GLuint buffer = 0;
        glGenBuffers(1, &buffer);
        // Binding to the index also sets the generic binding point, which glBufferData here and
        // the mapping in read_words() use.
        glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, buffer);
        const std::vector<uint32_t> poison(n, 0xdeadbeefu);
        glBufferData(GL_SHADER_STORAGE_BUFFER, n * 4, poison.data(), GL_DYNAMIC_READ);
        return buffer;
    }
    // Copies the first n words of the bound buffer, which must hold at least that many. If mapping
    // fails, the poison in out is returned and the caller's comparison fails too. The unmap is
    // needed before another dispatch can use the buffer.
    std::vector<uint32_t> read_words(uint32_t n)
    {
        std::vector<uint32_t> out(n, 0xdeadbeefu);
        const void *mapped = glMapBufferRange(GL_SHADER_STORAGE_BUFFER, 0, n * 4, GL_MAP_READ_BIT);
        EXPECT_NE(mapped, nullptr);
        if (mapped)
            memcpy(out.data(), mapped, n * 4);
        glUnmapBuffer(GL_SHADER_STORAGE_BUFFER);
        return out;
    }
};

float as_float(uint32_t w)
{
    float f;
    memcpy(&f, &w, 4);
    return f;
}

/* One format: the image type, the value each texel (x, y) is stored with
 * and the value a load gives back (as GLSL expressions of p = ivec2(x, y)),
 * and the host's reference of the loaded component c. */
struct format_case {
    GLenum format;
    // Pasted into the shader sources as they are; value_type is also the element type of the
    // output array, so a texel takes four words in each of the formats.
    const char *qualifier, *image, *store, *value_type;
    bool floats;
    float (*expected)(int x, int y, int c);
    float tolerance;
};

// The format holds one component, so a load fills in 0, 0 and 1 for the others; the 7s passed to
// imageStore must not come back. Texel (39, 19) gives 1000 + 624 + 19 = 1643, small enough to be
// exact in a float.
float r32ui_value(int x, int y, int c)
{
    return c == 0 ? (float)(1000 + 16 * x + y) : c == 3 ? 1.0f : 0.0f;
}
// Follows the value through eight bits: 39 and 19 are W - 1 and H - 1, so x and y span 0 to 1. The
// constant 0.5 becomes 127.5, rounds to 128 and loads as 128 / 255, about 0.502. The tolerance of
// half a step rejects a neighbouring level such as 127.
float rgba8_value(int x, int y, int c)
{
    const float v[4] = { (float)x / 39.0f, (float)y / 19.0f, 0.5f, 1.0f };
    return roundf(v[c] * 255.0f) / 255.0f;
}
// Every value is exact in a 32-bit float, quarters included, so the tolerance can be 0. Texel (3,
// 2) gives 3, 0.5, 6 and -1.5; values above 1 and below 0 would show clamping.
float rgba32f_value(int x, int y, int c)
{
    const float v[4] = { (float)x, (float)y * 0.25f, (float)(x * y), -1.5f };
    return v[c];
}

// The store expression and the host function of a row must state the same formula, and the GL
// format and qualifier must agree, or the row fails for reasons outside the shader path.
const format_case format_cases[] = {
    { GL_R32UI, "r32ui", "uimage2D", "uvec4(uint(1000 + 16 * p.x + p.y), 7u, 7u, 7u)", "uvec4", false, r32ui_value, 0 },
    { GL_RGBA8, "rgba8", "image2D", "vec4(float(p.x) / 39.0, float(p.y) / 19.0, 0.5, 1.0)", "vec4", true, rgba8_value,
      0.5f / 255.0f },
    { GL_RGBA32F, "rgba32f", "image2D", "vec4(float(p.x), float(p.y) * 0.25, float(p.x * p.y), -1.5)", "vec4", true,
      rgba32f_value, 0 },
};

TEST_F(image_shader_test, every_texel_stored_reads_back)
{
    for (const format_case &f : format_cases) {
        SCOPED_TRACE(f.qualifier);
        const std::string head = std::string("#version 310 es\nlayout(local_size_x = 4, local_size_y = 2) in;\n");
        const std::string store = head + "layout(" + f.qualifier + ", binding = 3) writeonly uniform highp " +
                                  f.image + " img;\nvoid main()\n{\n    ivec2 p = ivec2(gl_GlobalInvocationID.xy);\n" +
                                  "    imageStore(img, p, " + f.store + ");\n}\n";
        const std::string load = head + "layout(" + f.qualifier + ", binding = 1) readonly uniform highp " + f.image +
                                 " img;\nlayout(std430, binding = 0) buffer Out { highp " + f.value_type +
                                 " v[]; } o;\nvoid main()\n{\n    ivec2 p = ivec2(gl_GlobalInvocationID.xy);\n" +
                                 "    o.v[p.y * " + std::to_string(W) + " + p.x] = imageLoad(img, p);\n}\n";
        const GLuint writer = program_of(store), reader = program_of(load);
        const GLuint image = texture(f.format);
        glBindImageTexture(3, image, 0, GL_FALSE, 0, GL_WRITE_ONLY, f.format);
        glBindImageTexture(1, image, 0, GL_FALSE, 0, GL_READ_ONLY, f.format);
        ASSERT_EQ(take_error(), no_error);
        // 10 x 10 groups of 4 x 2 invocations give 40 x 20, one per texel; a W or H that did not
        // divide evenly would leave a border unvisited.
        dispatch(writer, W / 4, H / 2);
        const GLuint buffer = words(4 * W * H);
        dispatch(reader, W / 4, H / 2);
        const std::vector<uint32_t> out = read_words(4 * W * H);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                for (int c = 0; c < 4; ++c) {
                    // Four words per texel, rows of W texels: component 3 of texel (2, 1) is word
                    // 4 * 42 + 3 = 171.
                    const uint32_t got = out[4 * (y * W + x) + c];
                    const float want = f.expected(x, y, c);
                    if (f.floats)
                        EXPECT_NEAR(as_float(got), want, f.tolerance) << x << "," << y << " component " << c;
                    else
                        EXPECT_EQ(got, (uint32_t)want) << x << "," << y << " component " << c;
                }
        glDeleteBuffers(1, &buffer);
        glDeleteTextures(1, &image);
        glDeleteProgram(writer);
        glDeleteProgram(reader);
    }
}

/* Texels uploaded with glTexSubImage2D read back at their coordinates:
 * the image unit addresses the texture's own layout. */
TEST_F(image_shader_test, uploaded_texels_load_at_their_coordinates)
{
    const GLuint reader = program_of(std::string("#version 310 es\nlayout(local_size_x = 8) in;\n") +
                                     "layout(r32ui, binding = 0) readonly uniform highp uimage2D img;\n" +
                                     "layout(std430, binding = 0) buffer Out { uint v[]; } o;\nvoid main()\n{\n" +
                                     "    ivec2 p = ivec2(gl_GlobalInvocationID.xy);\n" +
                                     "    o.v[p.y * " + std::to_string(W) + " + p.x] = imageLoad(img, p).x;\n}\n");
    const GLuint image = texture(GL_R32UI);
    std::vector<uint32_t> texels(W * H);
    // Each texel spells its own position: k = 85 is row 2, column 5, and holds 2005, so a swapped
    // or shifted address shows in the value.
    for (uint32_t k = 0; k < texels.size(); ++k)
        texels[k] = 1000 * (k / W) + k % W;
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, W, H, GL_RED_INTEGER, GL_UNSIGNED_INT, texels.data());
    glBindImageTexture(0, image, 0, GL_FALSE, 0, GL_READ_ONLY, GL_R32UI);
    const GLuint buffer = words(W * H);
    dispatch(reader, W / 8, H);
    EXPECT_EQ(read_words(W * H), texels);
    glDeleteBuffers(1, &buffer);
    glDeleteTextures(1, &image);
    glDeleteProgram(reader);
}

/* Every invocation adds 1 to one of two texels: each texel ends at its
 * count, and the values the adds returned are 0 .. count - 1 once each. */
TEST_F(image_shader_test, atomic_adds_count_every_invocation)
{
    // Even invocations add to texel (0, 1) and odd ones to (1, 1), so invocations of the same
    // group compete for a texel.
    const GLuint program = program_of(R"(#version 310 es
#extension GL_OES_shader_image_atomic : require
layout(local_size_x = 8) in;
layout(r32ui, binding = 2) coherent uniform highp uimage2D counters;
layout(std430, binding = 0) buffer Out { uint old[]; } o;
void main()
{
    uint i = gl_GlobalInvocationID.x;
    o.old[i] = imageAtomicAdd(counters, ivec2(int(i % 2u), 1), 1u);
}
)");
    const GLuint image = texture(GL_R32UI);
    // New storage has undefined contents, and the returned values can only be predicted from a
    // known start.
    const std::vector<uint32_t> zero(W * H, 0);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, W, H, GL_RED_INTEGER, GL_UNSIGNED_INT, zero.data());
    glBindImageTexture(2, image, 0, GL_FALSE, 0, GL_READ_WRITE, GL_R32UI);
    constexpr uint32_t n = 32;
    const GLuint buffer = words(n);
    dispatch(program, n / 8, 1);
    const std::vector<uint32_t> old = read_words(n);
    std::vector<uint32_t> seen[2];
    for (uint32_t i = 0; i < n; ++i)
        seen[i % 2].push_back(old[i]);
    // Which invocation gets which value is unspecified, so the 16 values per texel are sorted
    // first. 0 to 15 once each means no add was lost; two adds reading the same value would leave
    // a duplicate.
    for (std::vector<uint32_t> &s : seen) {
        std::sort(s.begin(), s.end());
        for (uint32_t k = 0; k < s.size(); ++k)
            EXPECT_EQ(s[k], k);
    }
    glDeleteBuffers(1, &buffer);
    glDeleteTextures(1, &image);
    glDeleteProgram(program);
}

/* Arrays of images: each element writes its own unit, at a constant
 * index and at a uniform's (dynamically uniform) index. */
TEST_F(image_shader_test, elements_of_an_image_array_write_their_own_units)
{
    // Version 3.20 of the shading language is needed for im[k]: 3.10 takes only constant indices
    // into image arrays. The three elements sit on units 1, 2 and 3 in order.
    const GLuint writer = program_of(R"(#version 320 es
layout(local_size_x = 4) in;
layout(r32ui, binding = 1) writeonly uniform highp uimage2D im[3];
uniform int k;
void main()
{
    int i = int(gl_GlobalInvocationID.x);
    imageStore(im[k], ivec2(i, 0), uvec4(100u + uint(i)));
    imageStore(im[0], ivec2(i, 1), uvec4(200u + uint(i)));
}
)");
    const GLuint reader = program_of(std::string("#version 310 es\nlayout(local_size_x = 8) in;\n") +
                                     "layout(r32ui, binding = 0) readonly uniform highp uimage2D img;\n" +
                                     "layout(std430, binding = 0) buffer Out { uint v[]; } o;\nvoid main()\n{\n" +
                                     "    ivec2 p = ivec2(gl_GlobalInvocationID.xy);\n" +
                                     "    o.v[p.y * " + std::to_string(W) + " + p.x] = imageLoad(img, p).x;\n}\n");
    GLuint images[3];
    const std::vector<uint32_t> sevens(W * H, 7);
    for (uint32_t u = 0; u < 3; ++u) {
        images[u] = texture(GL_R32UI);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, W, H, GL_RED_INTEGER, GL_UNSIGNED_INT, sevens.data());
        glBindImageTexture(1 + u, images[u], 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_R32UI);
    }
    // glUniform1i acts on the program in use, so this comes first. With k = 2 the first store goes
    // to unit 3.
    glUseProgram(writer);
    glUniform1i(glGetUniformLocation(writer, "k"), 2);
    ASSERT_EQ(take_error(), no_error);
    dispatch(writer, W / 4, 1);
    /* Unit 1 (im[0]) has row 1 written, unit 3 (im[2]) row 0, unit 2 nothing. */
    const uint32_t rows[3][2] = { { 7, 200 }, { 7, 7 }, { 100, 7 } };
    const GLuint buffer = words(W * H);
    for (uint32_t u = 0; u < 3; ++u) {
        SCOPED_TRACE(u);
        // Unit 0 is outside the writer's range, so each image is read through a unit its stores
        // did not use. The reader rewrites all of the buffer each time, so one buffer serves the
        // three passes.
        glBindImageTexture(0, images[u], 0, GL_FALSE, 0, GL_READ_ONLY, GL_R32UI);
        dispatch(reader, W / 8, H);
        const std::vector<uint32_t> got = read_words(W * H);
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x) {
                // Rows from 2 on were never stored to. A base of 7 is the background and stays
                // flat; the others grow with x, so column 5 is 105 in row 0 of the last image and
                // 205 in row 1 of the first.
                const uint32_t base = y < 2 ? rows[u][y] : 7;
                EXPECT_EQ(got[y * W + x], base == 7 ? 7 : base + x) << x << "," << y;
            }
    }
    glDeleteBuffers(1, &buffer);
    glDeleteTextures(3, images);
    glDeleteProgram(writer);
    glDeleteProgram(reader);
}

/* A unit without an image: loads read 0 and stores write nothing, and the
 * job runs to its end. */
TEST_F(image_shader_test, units_without_an_image_read_zero_and_drop_stores)
{
    // This test binds no image unit. The 5 added to the load shows that each invocation went on
    // past both the store and the load, and that the load gave exactly 0.
    const GLuint program = program_of(R"(#version 310 es
layout(local_size_x = 8) in;
layout(r32ui, binding = 0) readonly uniform highp uimage2D unbound;
layout(r32ui, binding = 1) writeonly uniform highp uimage2D nowhere;
layout(std430, binding = 0) buffer Out { uint v[]; } o;
void main()
{
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    imageStore(nowhere, p, uvec4(9u));
    o.v[p.x] = imageLoad(unbound, p).x + 5u;
}
)");
    const GLuint buffer = words(8);
    dispatch(program, 1, 1);
    EXPECT_EQ(read_words(8), std::vector<uint32_t>(8, 5u));
    EXPECT_FALSE(ctx->lost);
    glDeleteBuffers(1, &buffer);
    glDeleteProgram(program);
}

/* imageSize reads each unit's bound level: 2D, 2D array, 3D and cube
 * images on units 0 and above, at level 0 and 1, and again after the
 * units are bound to images of other sizes. */
TEST_F(image_shader_test, image_sizes_follow_the_bound_images)
{
    // One program serves both cases, so the sizes have to come from the units at dispatch and
    // cannot be fixed at link. 2D and cube sizes have two components and are padded with zeros.
    const GLuint program = program_of(R"(#version 310 es
#extension GL_OES_texture_cube_map_array : enable
layout(local_size_x = 1) in;
layout(r32ui, binding = 0) readonly uniform highp uimage2D flat2d;
layout(rgba8, binding = 2) readonly uniform highp image2DArray layers;
layout(r32f, binding = 5) readonly uniform highp image3D volume;
layout(rgba8i, binding = 7) readonly uniform highp iimageCube cube;
layout(std430, binding = 0) buffer Out { ivec4 v[4]; } o;
void main()
{
    o.v[0] = ivec4(imageSize(flat2d), 0, 0);
    o.v[1] = ivec4(imageSize(layers), 0);
    o.v[2] = ivec4(imageSize(volume), 0);
    o.v[3] = ivec4(imageSize(cube), 0, 0);
}
)");
    // One texture with the unit and level it is bound at; w, h and d are the size of level 0, and
    // d is used only for the array and 3D targets.
    struct bound {
        GLenum target, format;
        GLuint unit;
        GLsizei w, h, d;
        GLint level;
    };
    struct size_case {
        bound images[4];
        int32_t want[4][3];
    };
    // The second case halves at level 1, rounding down but not below 1: 3 x 70 gives 1 x 35. The
    // array keeps its 5 layers while the 3D image's depth of 7 shrinks to 3.
    const size_case cases[] = {
        { { { GL_TEXTURE_2D, GL_R32UI, 0, 40, 20, 1, 0 },
            { GL_TEXTURE_2D_ARRAY, GL_RGBA8, 2, 8, 4, 3, 0 },
            { GL_TEXTURE_3D, GL_R32F, 5, 6, 5, 4, 0 },
            { GL_TEXTURE_CUBE_MAP, GL_RGBA8I, 7, 16, 16, 1, 0 } },
          { { 40, 20, 0 }, { 8, 4, 3 }, { 6, 5, 4 }, { 16, 16, 0 } } },
        { { { GL_TEXTURE_2D, GL_R32UI, 0, 3, 70, 1, 1 },
            { GL_TEXTURE_2D_ARRAY, GL_RGBA8, 2, 33, 17, 5, 1 },
            { GL_TEXTURE_3D, GL_R32F, 5, 9, 2, 7, 1 },
            { GL_TEXTURE_CUBE_MAP, GL_RGBA8I, 7, 5, 5, 1, 1 } },
          { { 1, 35, 0 }, { 16, 8, 5 }, { 4, 1, 3 }, { 2, 2, 0 } } },
    };
    const GLuint buffer = words(16);
    for (const size_case &c : cases) {
        GLuint names[4];
        // Immutable storage cannot be resized, so each case makes new textures.
        glGenTextures(4, names);
        for (uint32_t i = 0; i < 4; ++i) {
            const bound &b = c.images[i];
            glBindTexture(b.target, names[i]);
            if (b.target == GL_TEXTURE_2D_ARRAY || b.target == GL_TEXTURE_3D)
                glTexStorage3D(b.target, 2, b.format, b.w, b.h, b.d);
            else
                glTexStorage2D(b.target, 2, b.format, b.w, b.h);
            // Array, 3D and cube image types need the whole level, hence layered; GL_FALSE would
            // bind a single 2D layer.
            glBindImageTexture(b.unit, names[i], b.level, b.target == GL_TEXTURE_2D ? GL_FALSE : GL_TRUE, 0,
                               GL_READ_ONLY, b.format);
        }
        ASSERT_EQ(take_error(), no_error);
        dispatch(program, 1, 1);
        const std::vector<uint32_t> got = read_words(16);
        for (uint32_t i = 0; i < 4; ++i)
            for (uint32_t k = 0; k < 4; ++k)
                EXPECT_EQ((int32_t)got[4 * i + k], k < 3 ? c.want[i][k] : 0)
                    << "image " << i << " lane " << k << " level " << c.images[i].level;
        glDeleteTextures(4, names);
    }
    glDeleteBuffers(1, &buffer);
    glDeleteProgram(program);
}

/* imageSize of an image-array element at a uniform index reads that
 * element's unit. */
TEST_F(image_shader_test, image_array_sizes_at_a_uniform_index)
{
    const GLuint program = program_of(R"(#version 320 es
layout(local_size_x = 1) in;
layout(r32ui, binding = 4) readonly uniform highp uimage2D im[3];
uniform int k;
layout(std430, binding = 0) buffer Out { ivec2 v[]; } o;
void main()
{
    o.v[0] = imageSize(im[k]);
    o.v[1] = imageSize(im[1]);
}
)");
    GLuint names[3];
    glGenTextures(3, names);
    // Units 4, 5 and 6 get 10 x 20, 11 x 22 and 12 x 24: six different numbers, so a wrong unit or
    // swapped axes shows.
    for (uint32_t u = 0; u < 3; ++u) {
        glBindTexture(GL_TEXTURE_2D, names[u]);
        glTexStorage2D(GL_TEXTURE_2D, 1, GL_R32UI, 10 + (GLsizei)u, 20 + 2 * (GLsizei)u);
        glBindImageTexture(4 + u, names[u], 0, GL_FALSE, 0, GL_READ_ONLY, GL_R32UI);
    }
    const GLuint buffer = words(4);
    glUseProgram(program);
    // Only the uniform changes between dispatches. v[0] follows k, while v[1] uses the constant
    // index 1 and stays 11 x 22, so k = 2 expects 12, 24, 11, 22.
    for (GLint k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        glUniform1i(glGetUniformLocation(program, "k"), k);
        dispatch(program, 1, 1);
        const std::vector<uint32_t> want = { 10u + (uint32_t)k, 20u + 2u * (uint32_t)k, 11u, 22u };
        EXPECT_EQ(read_words(4), want);
    }
    glDeleteBuffers(1, &buffer);
    glDeleteTextures(3, names);
    glDeleteProgram(program);
}

/* Atomics on a unit without an image read 0, change nothing and leave the
 * job running, while the same atomics on a bound unit return its texel. */
TEST_F(image_shader_test, atomics_on_a_unit_without_an_image_read_zero)
{
    const GLuint program = program_of(R"(#version 310 es
#extension GL_OES_shader_image_atomic : require
layout(local_size_x = 1) in;
layout(r32ui, binding = 4) coherent uniform highp uimage2D nothing;
layout(r32ui, binding = 5) coherent uniform highp uimage2D counters;
layout(std430, binding = 0) buffer Out { uint v[]; } o;
void main()
{
    ivec2 p = ivec2(3, 1);
    o.v[0] = imageAtomicAdd(nothing, p, 1u);
    o.v[1] = imageAtomicMin(nothing, p, 1u);
    o.v[2] = imageAtomicMax(nothing, p, 1u);
    o.v[3] = imageAtomicAnd(nothing, p, 1u);
    o.v[4] = imageAtomicOr(nothing, p, 1u);
    o.v[5] = imageAtomicXor(nothing, p, 1u);
    o.v[6] = imageAtomicExchange(nothing, p, 1u);
    o.v[7] = imageAtomicCompSwap(nothing, p, 0u, 1u);
    o.v[8] = imageAtomicAdd(counters, p, 5u);
    o.v[9] = imageAtomicCompSwap(counters, p, 47u, 9u);
}
)");
    const GLuint image = texture(GL_R32UI);
    const std::vector<uint32_t> texels(W * H, 42);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, W, H, GL_RED_INTEGER, GL_UNSIGNED_INT, texels.data());
    glBindImageTexture(5, image, 0, GL_FALSE, 0, GL_READ_WRITE, GL_R32UI);
    const GLuint buffer = words(10);
    dispatch(program, 1, 1);
    // The eight atomics on the empty unit return 0, even the compare-and-swap whose compare value
    // 0 matches. On the bound texel the add returns the old 42 and leaves 47; the swap then
    // returns 47, which shows the add took effect.
    const std::vector<uint32_t> want = { 0, 0, 0, 0, 0, 0, 0, 0, 42, 47 };
    EXPECT_EQ(read_words(10), want);
    EXPECT_FALSE(ctx->lost);
    glDeleteBuffers(1, &buffer);
    glDeleteTextures(1, &image);
    glDeleteProgram(program);
}

} // namespace

/* Layered units over every layered target: one dispatch stores a value
 * naming each texel's layer into every layer (and face) through a layered
 * unit, a second loads them all back through it, and each layer is read
 * once more on its own: through a non-layered unit on that layer, through
 * a framebuffer with that layer attached and, for the 2D array, fetched by
 * a draw. */
TEST_F(image_shader_test, layered_units_store_and_load_every_layer)
{
    // More than 16 texels a side, and divisible by the 4 x 2 group size, so S / 4 by S / 2 groups
    // cover a layer exactly.
    constexpr GLsizei S = 20;
    struct target_case {
        GLenum target;
        const char *image;
        GLsizei depth;  /* as glTexStorage3D takes it */
        uint32_t count; /* 2D images of the level */
    };
    // A plain cube map has six faces but its storage call takes no depth, so that field goes
    // unused; the cube array counts layer-faces, 12 for two cubes.
    const target_case cases[] = {
        { GL_TEXTURE_2D_ARRAY, "uimage2DArray", 3, 3 },
        { GL_TEXTURE_3D, "uimage3D", 4, 4 },
        { GL_TEXTURE_CUBE_MAP, "uimageCube", 1, 6 },
        { GL_TEXTURE_CUBE_MAP_ARRAY, "uimageCubeArray", 12, 12 },
    };
    // Unique per texel, as 100 * y + x stays below 10000 for S = 20: (4, 3, 2) gives 90304. It
    // must match the formula in the writer's source below. Starting at 70000 puts every value
    // beyond 16 bits.
    auto value = [](uint32_t x, uint32_t y, uint32_t z) { return 70000u + 10000u * z + 100u * y + x; };
    const std::string head = "#version 310 es\n#extension GL_OES_texture_cube_map_array : enable\n"
                             "layout(local_size_x = 4, local_size_y = 2) in;\n";
    const std::string out = "layout(std430, binding = 0) buffer Out { uint v[]; } o;\n";
    // Layers follow each other in the buffer, S * S words apart. For the single-layer shader p.z
    // is 0, since its dispatch is one group deep, so the same expression gives a place within one
    // layer.
    const std::string index = "(p.z * " + std::to_string(S) + " + p.y) * " + std::to_string(S) + " + p.x";
    // One ivec3 suits all four layered types: z is the layer, the slice, the face, or layer * 6 +
    // face.
    const std::string body = "void main()\n{\n    ivec3 p = ivec3(gl_GlobalInvocationID);\n";
    const GLuint single = program_of(head + "layout(r32ui, binding = 2) readonly uniform highp uimage2D img;\n" +
                                     out + body + "    o.v[" + index + "] = imageLoad(img, p.xy).x;\n}\n");
    GLuint fb = 0;
    glGenFramebuffers(1, &fb);
    /* Layer z of a 2D array fetched by a draw into an R32UI target, a
     * texel a pixel. */
    GLuint target_texture = 0, draw_fb = 0;
    glGenTextures(1, &target_texture);
    glBindTexture(GL_TEXTURE_2D, target_texture);
    glTexStorage2D(GL_TEXTURE_2D, 1, GL_R32UI, S, S);
    glGenFramebuffers(1, &draw_fb);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, draw_fb);
    glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target_texture, 0);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    // One triangle covers the viewport without vertex buffers: ids 0, 1 and 2 give (-1, -1), (3,
    // -1) and (-1, 3).
    const std::string vertex = "#version 310 es\nvoid main()\n{\n"
                               "    gl_Position = vec4(float((gl_VertexID & 1) * 4 - 1), "
                               "float((gl_VertexID >> 1) * 4 - 1), 0.0, 1.0);\n}\n";
    // Pixel centres lie at .5 and the conversion to int drops it, so pixel 7 fetches texel 7.
    const std::string fetch = "#version 310 es\nprecision highp float;\nuniform int z;\n"
                              "uniform highp usampler2DArray t;\nout uvec4 o;\nvoid main()\n{\n"
                              "    o = texelFetch(t, ivec3(gl_FragCoord.xy, z), 0);\n}\n";
    const GLuint sampler = linked({ { GL_VERTEX_SHADER, vertex }, { GL_FRAGMENT_SHADER, fetch } });
    // Draws layer z into the R32UI target and returns its red values. GL_FRAMEBUFFER binds the
    // target for drawing and reading alike, so glReadPixels sees what was drawn, and both are set
    // back to 0 afterwards.
    auto sampled = [&](GLuint texture, uint32_t z) {
        glUseProgram(sampler);
        glUniform1i(glGetUniformLocation(sampler, "z"), (GLint)z);
        glUniform1i(glGetUniformLocation(sampler, "t"), 0);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D_ARRAY, texture);
        glBindFramebuffer(GL_FRAMEBUFFER, draw_fb);
        glViewport(0, 0, S, S);
        glDrawArrays(GL_TRIANGLES, 0, 3);
        std::vector<uint32_t> pixels((size_t)S * S * 4, 0xdeadbeefu);
        glReadPixels(0, 0, S, S, GL_RGBA_INTEGER, GL_UNSIGNED_INT, pixels.data());
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        EXPECT_EQ(take_error(), no_error);
        std::vector<uint32_t> red((size_t)S * S);
        for (size_t k = 0; k < red.size(); ++k)
            red[k] = pixels[4 * k];
        return red;
    };
    for (const target_case &c : cases) {
        SCOPED_TRACE(c.image);
        // No readonly or writeonly, so writer and reader share the declaration; r32ui is among the
        // few formats that allow both.
        const std::string decl = std::string("layout(r32ui, binding = 1) uniform highp ") + c.image + " img;\n";
        const GLuint writer =
            program_of(head + decl + body +
                       "    imageStore(img, p, uvec4(uint(70000 + 10000 * p.z + 100 * p.y + p.x)));\n}\n");
        const GLuint reader =
            program_of(head + decl + out + body + "    o.v[" + index + "] = imageLoad(img, p).x;\n}\n");
        GLuint texture = 0;
        glGenTextures(1, &texture);
        glBindTexture(c.target, texture);
        if (c.target == GL_TEXTURE_CUBE_MAP)
            glTexStorage2D(c.target, 1, GL_R32UI, S, S);
        else
            glTexStorage3D(c.target, 1, GL_R32UI, S, S, c.depth);
        glBindImageTexture(1, texture, 0, GL_TRUE, 0, GL_READ_WRITE, GL_R32UI);
        ASSERT_EQ(take_error(), no_error);
        dispatch(writer, S / 4, S / 2, c.count);
        const uint32_t n = (uint32_t)(S * S) * c.count;
        const GLuint buffer = words(n);
        dispatch(reader, S / 4, S / 2, c.count);
        const std::vector<uint32_t> got = read_words(n);
        std::vector<uint32_t> want(n);
        for (uint32_t z = 0; z < c.count; ++z)
            for (uint32_t y = 0; y < (uint32_t)S; ++y)
                for (uint32_t x = 0; x < (uint32_t)S; ++x)
                    want[(z * S + y) * S + x] = value(x, y, z);
        EXPECT_EQ(got, want) << "the layered unit loads what it stored";
        for (uint32_t z = 0; z < c.count; ++z) {
            SCOPED_TRACE(z);
            glBindImageTexture(2, texture, 0, GL_FALSE, (GLint)z, GL_READ_ONLY, GL_R32UI);
            // Replaces the storage of the buffer still bound from words() with one layer's worth,
            // 1600 bytes, whose contents are undefined until the dispatch fills them.
            glBufferData(GL_SHADER_STORAGE_BUFFER, S * S * 4, nullptr, GL_DYNAMIC_READ);
            dispatch(single, S / 4, S / 2);
            const std::vector<uint32_t> layer(want.begin() + z * S * S, want.begin() + (z + 1) * S * S);
            EXPECT_EQ(read_words(S * S), layer) << "a unit on the layer alone";
            glBindFramebuffer(GL_READ_FRAMEBUFFER, fb);
            // A cube face is attached through its face target, and these are consecutive from
            // POSITIVE_X, so z selects the face.
            if (c.target == GL_TEXTURE_CUBE_MAP)
                glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_CUBE_MAP_POSITIVE_X + z,
                                       texture, 0);
            else
                glFramebufferTextureLayer(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, texture, 0, (GLint)z);
            ASSERT_EQ(glCheckFramebufferStatus(GL_READ_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
            std::vector<uint32_t> pixels((size_t)S * S * 4, 0xdeadbeefu);
            glReadPixels(0, 0, S, S, GL_RGBA_INTEGER, GL_UNSIGNED_INT, pixels.data());
            ASSERT_EQ(take_error(), no_error);
            for (uint32_t k = 0; k < (uint32_t)(S * S); ++k)
                ASSERT_EQ(pixels[4 * k], layer[k]) << "the attached layer at texel " << k;
            glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
            if (c.target == GL_TEXTURE_2D_ARRAY) {
                // Integer textures cannot be filtered; with the default filters the texture would
                // be incomplete and the fetch undefined. The setting goes to the texture currently
                // bound to the target.
                glTexParameteri(c.target, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
                glTexParameteri(c.target, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
                EXPECT_EQ(sampled(texture, z), layer) << "texturing from the layer";
            }
        }
        // Empties both units before the texture is deleted, so the next target starts without
        // bindings of this one.
        glBindImageTexture(1, 0, 0, GL_FALSE, 0, GL_READ_ONLY, GL_R32UI);
        glBindImageTexture(2, 0, 0, GL_FALSE, 0, GL_READ_ONLY, GL_R32UI);
        glDeleteBuffers(1, &buffer);
        glDeleteTextures(1, &texture);
        glDeleteProgram(writer);
        glDeleteProgram(reader);
    }
    glDeleteFramebuffers(1, &fb);
    glDeleteFramebuffers(1, &draw_fb);
    glDeleteTextures(1, &target_texture);
    glDeleteProgram(sampler);
    glDeleteProgram(single);
}
