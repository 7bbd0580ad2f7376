/* Level queries, the pure-integer border colour and the fixed-point
 * parameters through the gl entry points. */
#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "gles/src/zuno_gles_sampler.h"
#include "gles_buffer_test_util.h"

namespace {

// Checks values that the GL entry points store and hand back, against both the public queries and
// the driver's own records. Most tests are tables: a row makes a fresh texture or sampler object,
// applies one setup, and compares the value and the recorded error. new_texture() leaves its
// texture bound, so the setup and the queries act on it through the target. The border colour
// tests also follow a value into the sampler descriptors and into a second context. The last test
// switches to an OpenGL ES 1 context of its own and puts the fixture's context back.
class texture_level_test : public gles_context_test {
protected:
    // The new texture replaces the one bound at the active unit, so a table row starts from
    // default parameters and never sees what the row before it set.
    GLuint new_texture(GLenum target)
    {
        GLuint name = 0;
        glGenTextures(1, &name);
        glBindTexture(target, name);
        return name;
    }
    GLint level_value(GLenum target, GLint level, GLenum pname)
    {
        // A refused query leaves the variable alone, so -1 in a table means that nothing was
        // written.
        GLint v = -1;
        glGetTexLevelParameteriv(target, level, pname, &v);
        return v;
    }
};

/* Each row: a texture made by `make`, one query and its answer. */
TEST_F(texture_level_test, level_queries_answer_per_image)
{
    struct level_case {
        const char *what;
        // Bound by new_texture(). The query has a target of its own, because cube maps are bound
        // as a whole but queried by face.
        GLenum target;
        std::function<void()> make;
        GLenum query_target;
        GLint level;
        GLenum pname;
        GLint value;
        gles_test_error error;
    };
    auto none = [] {};
    auto rgba8 = [] { glTexStorage2D(GL_TEXTURE_2D, 2, GL_RGBA8, 16, 8); };
    // A level without an image is no error: it answers with defaults, GL_RGBA as the format and 0
    // as the size. The level itself has a limit per target: 13 for 2D, 12 for 3D and 0 for
    // multisample arrays. Sizes halve with the level, so 16 x 8 gives 8 x 4 at level 1 and a 3D
    // depth of 6 gives 3. Array layers are not halved, and the depth of a cube map array counts
    // faces, 12 for two cubes.
    const level_case cases[] = {
        { "no image: internal format", GL_TEXTURE_2D, none, GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, GL_RGBA, no_error },
        { "no image: fixed sample locations", GL_TEXTURE_2D, none, GL_TEXTURE_2D, 0, GL_TEXTURE_FIXED_SAMPLE_LOCATIONS, 1, no_error },
        { "no image: width", GL_TEXTURE_2D, none, GL_TEXTURE_2D, 3, GL_TEXTURE_WIDTH, 0, no_error },
        { "no image: unknown pname", GL_TEXTURE_2D, none, GL_TEXTURE_2D, 0, GL_TEXTURE_MIN_FILTER, -1, err(GLES_INVALID_ENUM, 11) },
        { "2D level 13", GL_TEXTURE_2D, none, GL_TEXTURE_2D, 13, GL_TEXTURE_WIDTH, 0, no_error },
        { "2D level 14", GL_TEXTURE_2D, none, GL_TEXTURE_2D, 14, GL_TEXTURE_WIDTH, -1, err(GLES_INVALID_VALUE, 77) },
        { "3D level 12", GL_TEXTURE_3D, none, GL_TEXTURE_3D, 12, GL_TEXTURE_WIDTH, 0, no_error },
        { "3D level 13", GL_TEXTURE_3D, none, GL_TEXTURE_3D, 13, GL_TEXTURE_WIDTH, -1, err(GLES_INVALID_VALUE, 77) },
        { "multisample array level 1", GL_TEXTURE_2D_MULTISAMPLE_ARRAY, none, GL_TEXTURE_2D_MULTISAMPLE_ARRAY, 1,
          GL_TEXTURE_WIDTH, -1, err(GLES_INVALID_VALUE, 77) },
        { "a negative level", GL_TEXTURE_2D, none, GL_TEXTURE_2D, -1, GL_TEXTURE_WIDTH, -1, err(GLES_INVALID_VALUE, 77) },
        { "a binding target of cube maps", GL_TEXTURE_CUBE_MAP, none, GL_TEXTURE_CUBE_MAP, 0, GL_TEXTURE_WIDTH, -1,
          err(GLES_INVALID_ENUM, 53) },
        { "width of level 1", GL_TEXTURE_2D, rgba8, GL_TEXTURE_2D, 1, GL_TEXTURE_WIDTH, 8, no_error },
        { "height of level 1", GL_TEXTURE_2D, rgba8, GL_TEXTURE_2D, 1, GL_TEXTURE_HEIGHT, 4, no_error },
        { "internal format", GL_TEXTURE_2D, rgba8, GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, GL_RGBA8, no_error },
        { "alpha size", GL_TEXTURE_2D, rgba8, GL_TEXTURE_2D, 0, GL_TEXTURE_ALPHA_SIZE, 8, no_error },
        { "red type", GL_TEXTURE_2D, rgba8, GL_TEXTURE_2D, 0, GL_TEXTURE_RED_TYPE, GL_UNSIGNED_NORMALIZED, no_error },
        { "no depth in colour", GL_TEXTURE_2D, rgba8, GL_TEXTURE_2D, 0, GL_TEXTURE_DEPTH_SIZE, 0, no_error },
        { "shared size of RGBA8", GL_TEXTURE_2D, rgba8, GL_TEXTURE_2D, 0, GL_TEXTURE_SHARED_SIZE, 0, no_error },
        { "level past the storage", GL_TEXTURE_2D, rgba8, GL_TEXTURE_2D, 2, GL_TEXTURE_INTERNAL_FORMAT, GL_RGBA, no_error },
        { "shared size of RGB9_E5", GL_TEXTURE_2D, [] { glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGB9_E5, 4, 4); },
          GL_TEXTURE_2D, 0, GL_TEXTURE_SHARED_SIZE, 5, no_error },
        { "float red type", GL_TEXTURE_2D, [] { glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA16F, 4, 4); },
          GL_TEXTURE_2D, 0, GL_TEXTURE_RED_TYPE, GL_FLOAT, no_error },
        { "depth size", GL_TEXTURE_2D, [] { glTexStorage2D(GL_TEXTURE_2D, 1, GL_DEPTH24_STENCIL8, 4, 4); },
          GL_TEXTURE_2D, 0, GL_TEXTURE_DEPTH_SIZE, 24, no_error },
        { "fixed-point depth type", GL_TEXTURE_2D, [] { glTexStorage2D(GL_TEXTURE_2D, 1, GL_DEPTH24_STENCIL8, 4, 4); },
          GL_TEXTURE_2D, 0, GL_TEXTURE_DEPTH_TYPE, GL_UNSIGNED_NORMALIZED, no_error },
        { "float depth type", GL_TEXTURE_2D, [] { glTexStorage2D(GL_TEXTURE_2D, 1, GL_DEPTH_COMPONENT32F, 4, 4); },
          GL_TEXTURE_2D, 0, GL_TEXTURE_DEPTH_TYPE, GL_FLOAT, no_error },
        { "stencil size", GL_TEXTURE_2D, [] { glTexStorage2D(GL_TEXTURE_2D, 1, GL_DEPTH24_STENCIL8, 4, 4); },
          GL_TEXTURE_2D, 0, GL_TEXTURE_STENCIL_SIZE, 8, no_error },
        { "compressed", GL_TEXTURE_2D, [] { glTexStorage2D(GL_TEXTURE_2D, 1, GL_COMPRESSED_RGB8_ETC2, 4, 4); },
          GL_TEXTURE_2D, 0, GL_TEXTURE_COMPRESSED, 1, no_error },
        { "a cube face", GL_TEXTURE_CUBE_MAP, [] { glTexStorage2D(GL_TEXTURE_CUBE_MAP, 1, GL_RGBA8, 8, 8); },
          GL_TEXTURE_CUBE_MAP_NEGATIVE_Z, 0, GL_TEXTURE_WIDTH, 8, no_error },
        { "depth of two cubes", GL_TEXTURE_CUBE_MAP_ARRAY,
          [] { glTexStorage3D(GL_TEXTURE_CUBE_MAP_ARRAY, 1, GL_RGBA8, 4, 4, 12); }, GL_TEXTURE_CUBE_MAP_ARRAY, 0,
          GL_TEXTURE_DEPTH, 12, no_error },
        { "depth of a 3D level", GL_TEXTURE_3D, [] { glTexStorage3D(GL_TEXTURE_3D, 2, GL_RGBA8, 4, 4, 6); },
          GL_TEXTURE_3D, 1, GL_TEXTURE_DEPTH, 3, no_error },
        { "samples", GL_TEXTURE_2D_MULTISAMPLE,
          [] { glTexStorage2DMultisample(GL_TEXTURE_2D_MULTISAMPLE, 4, GL_RGBA8, 4, 4, GL_FALSE); },
          GL_TEXTURE_2D_MULTISAMPLE, 0, GL_TEXTURE_SAMPLES, 4, no_error },
        { "fixed sample locations off", GL_TEXTURE_2D_MULTISAMPLE,
          [] { glTexStorage2DMultisample(GL_TEXTURE_2D_MULTISAMPLE, 4, GL_RGBA8, 4, 4, GL_FALSE); },
          GL_TEXTURE_2D_MULTISAMPLE, 0, GL_TEXTURE_FIXED_SAMPLE_LOCATIONS, 0, no_error },
        { "no buffer texture holds a buffer", GL_TEXTURE_BUFFER, none, GL_TEXTURE_BUFFER, 0, GL_TEXTURE_BUFFER_SIZE, 0,
          no_error },
    };
    for (const level_case &c : cases) {
        new_texture(c.target);
        c.make();
        // Stops the test if the setup itself failed, so that the error checked after the query can
        // only come from the query.
        ASSERT_EQ(take_error(), no_error) << c.what;
        EXPECT_EQ(level_value(c.query_target, c.level, c.pname), c.value) << c.what;
        EXPECT_EQ(take_error(), c.error) << c.what;
    }
    new_texture(GL_TEXTURE_2D);
    GLfloat f = -1.0f;
    glGetTexLevelParameterfv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &f);
    // The float form gives the enum's numeric value converted to float, not its bits.
    EXPECT_EQ(f, (GLfloat)GL_RGBA);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, nullptr);
    // A null result pointer is an error even though the target, level and name are valid.
    EXPECT_EQ(take_error(), err(GLES_INVALID_VALUE, 61));
}

TEST_F(texture_level_test, integer_border_colours_keep_their_words)
{
    new_texture(GL_TEXTURE_2D);
    // The words must survive bit for bit. A detour through float would lose some: 0xFFFFFFFF in
    // the unsigned set below would round to 4294967296.
    const GLint ints[4] = { -5, 7, 1 << 30, -1 };
    glTexParameterIiv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, ints);
    ASSERT_EQ(take_error(), no_error);
    GLint got[4] = {};
    glGetTexParameterIiv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, got);
    EXPECT_EQ(std::vector<GLint>(got, got + 4), std::vector<GLint>(ints, ints + 4));
    const GLuint uints[4] = { 0xFFFFFFFFu, 0, 3, 0x80000000u };
    glTexParameterIuiv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, uints);
    GLuint ugot[4] = {};
    glGetTexParameterIuiv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, ugot);
    EXPECT_EQ(std::vector<GLuint>(ugot, ugot + 4), std::vector<GLuint>(uints, uints + 4));
    EXPECT_EQ(take_error(), no_error);

    /* Other names go to the generic setters and getters. */
    const GLint linear = GL_LINEAR;
    glTexParameterIiv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &linear);
    GLint filter = 0;
    glGetTexParameterIiv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &filter);
    // Names other than the border colour behave as in the plain iv functions, so the filter enum
    // comes back unchanged.
    EXPECT_EQ(filter, GL_LINEAR);
    EXPECT_EQ(take_error(), no_error);

    glTexParameterIiv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, nullptr);
    // A null pointer gives the same error code to setter and getter but a different message
    // number, 59 and 61.
    EXPECT_EQ(take_error(), err(GLES_INVALID_VALUE, 59));
    glGetTexParameterIuiv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, nullptr);
    EXPECT_EQ(take_error(), err(GLES_INVALID_VALUE, 61));
    glGetTexParameterIiv(GL_RENDERBUFFER, GL_TEXTURE_BORDER_COLOR, got);
    EXPECT_EQ(take_error(), err(GLES_INVALID_ENUM, 53));
    new_texture(GL_TEXTURE_2D_MULTISAMPLE);
    glTexParameterIiv(GL_TEXTURE_2D_MULTISAMPLE, GL_TEXTURE_BORDER_COLOR, ints);
    // Multisample textures have no sampler state, so the name is refused here although it is valid
    // for the 2D target.
    EXPECT_EQ(take_error(), err(GLES_INVALID_ENUM, 11));

    /* An unchanged float border colour publishes no new version. */
    new_texture(GL_TEXTURE_2D);
    const GLfloat colour[4] = { 0.25f, 0.5f, 0.75f, 1.0f };
    glTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, colour);
    gles_texture *t = gles_texture_of(gles_texture_bound(ctx, GLES_TEXTURE_2D));
    // The version changes when a parameter change is published, so an equal number after the
    // second call shows that the repeated colour was dropped.
    const uint32_t version = t->base.version;
    glTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, colour);
    EXPECT_EQ(t->base.version, version);
    EXPECT_EQ(take_error(), no_error);
}

/* The border words of a 32-byte sampler descriptor. */
std::vector<uint32_t> border_words(const uint8_t *descriptor)
{
    uint32_t w[4];
    // Copied as bytes, since the descriptor is a plain byte array with no promise of alignment for
    // 32-bit reads.
    memcpy(w, descriptor + GLES_SAMPLER_BORDER_OFFSET, sizeof(w));
    return std::vector<uint32_t>(w, w + 4);
}

// Gives the bit pattern of a float, so that expected records can be written as floats and compared
// exactly as words.
uint32_t float_bits(float f)
{
    uint32_t w;
    memcpy(&w, &f, 4);
    return w;
}

/* Each setter form of textures and sampler objects: the records get what
 * the hardware samples with (floats for fv and the scaled iv, the raw
 * words for the I forms), the queries the words as given. */
TEST_F(texture_level_test, border_colours_reach_the_sampler_records)
{
    // These arrays are static so that the lambdas in the tables can use them without capturing
    // anything.
    static const GLfloat floats[4] = { 0.25f, 0.5f, -1.0f, 1.0f };
    // Plain iv colours are scaled so that 2147483647 becomes 1.0. 1073741824 is about half of that
    // and rounds to exactly 0.5 as a float.
    static const GLint ints[4] = { 2147483647, 0, -2147483647, 1073741824 };
    static const GLint raw[4] = { -5, 7, 1 << 30, -1 };
    static const GLuint uints[4] = { 0xFFFFFFFFu, 0, 3, 0x80000000u };
    struct border_case {
        const char *what;
        std::function<void(GLuint sampler)> set;
        // What the query must return, which for the scaled iv form differs from the record: the
        // caller gets the integers back and the hardware gets floats.
        const void *given;
        std::vector<uint32_t> record;
    };
    const std::vector<uint32_t> float_record = { float_bits(0.25f), float_bits(0.5f), float_bits(-1.0f),
                                                 float_bits(1.0f) };
    const std::vector<uint32_t> scaled_record = { float_bits(1.0f), 0, float_bits(-1.0f), float_bits(0.5f) };
    // The same bits as `raw`, with -5 written as 0xFFFFFFFB and -1 as 0xFFFFFFFF.
    const std::vector<uint32_t> raw_record = { 0xFFFFFFFBu, 7, 1u << 30, 0xFFFFFFFFu };
    const std::vector<uint32_t> uint_record(uints, uints + 4);
    const border_case texture_cases[] = {
        { "glTexParameterfv", [](GLuint) { glTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, floats); },
          floats, float_record },
        { "glTexParameteriv", [](GLuint) { glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, ints); }, ints,
          scaled_record },
        { "glTexParameterIiv", [](GLuint) { glTexParameterIiv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, raw); }, raw,
          raw_record },
        { "glTexParameterIuiv", [](GLuint) { glTexParameterIuiv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, uints); },
          uints, uint_record },
    };
    for (const border_case &c : texture_cases) {
        new_texture(GL_TEXTURE_2D);
        gles_texture_instance *instance = gles_texture_bound(ctx, GLES_TEXTURE_2D);
        // A fresh texture has an all-zero border, so the words compared below must come from the
        // setter.
        EXPECT_EQ(border_words(instance->sampler.descriptor), std::vector<uint32_t>(4, 0u)) << c.what;
        // The texture setters ignore the argument and act on the bound texture; only the sampler
        // cases use the name.
        c.set(0);
        ASSERT_EQ(take_error(), no_error) << c.what;
        EXPECT_EQ(border_words(instance->sampler.descriptor), c.record) << c.what;
        // The colour has to reach two places: the instance this context samples with, and the
        // texture object from which other contexts take it.
        EXPECT_EQ(border_words(gles_texture_of(instance)->sampler), c.record) << c.what;
        GLuint words[4] = {};
        // The Iuiv getter serves for all four forms because it copies words without converting.
        // After the fv setter it therefore returns the bits of the floats.
        glGetTexParameterIuiv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, words);
        EXPECT_EQ(0, memcmp(words, c.given, sizeof(words))) << c.what;
        EXPECT_EQ(gles_texture_get_sampler_state(ctx, GLES_TEXTURE_2D, ctx->textures.active_unit),
                  &instance->sampler);
    }
    const border_case sampler_cases[] = {
        { "glSamplerParameterfv", [](GLuint s) { glSamplerParameterfv(s, GL_TEXTURE_BORDER_COLOR, floats); },
          floats, float_record },
        { "glSamplerParameteriv", [](GLuint s) { glSamplerParameteriv(s, GL_TEXTURE_BORDER_COLOR, ints); }, ints,
          scaled_record },
        { "glSamplerParameterIiv", [](GLuint s) { glSamplerParameterIiv(s, GL_TEXTURE_BORDER_COLOR, raw); }, raw,
          raw_record },
        { "glSamplerParameterIuiv", [](GLuint s) { glSamplerParameterIuiv(s, GL_TEXTURE_BORDER_COLOR, uints); },
          uints, uint_record },
    };
    for (const border_case &c : sampler_cases) {
        GLuint name = 0;
        glGenSamplers(1, &name);
        // gles_sampler_bound() finds the instance through the unit, so the sampler has to be bound
        // although no texture is sampled.
        glBindSampler(0, name);
        c.set(name);
        ASSERT_EQ(take_error(), no_error) << c.what;
        gles_sampler_instance *instance = gles_sampler_bound(ctx, 0);
        ASSERT_NE(instance, nullptr);
        EXPECT_EQ(border_words(instance->record.descriptor), c.record) << c.what;
        // As with textures, the record is checked in this context's instance and again in the
        // object behind it.
        EXPECT_EQ(border_words(reinterpret_cast<gles_sampler *>(instance->base.object)->descriptor), c.record)
            << c.what;
        GLuint words[4] = {};
        glGetSamplerParameterIuiv(name, GL_TEXTURE_BORDER_COLOR, words);
        EXPECT_EQ(0, memcmp(words, c.given, sizeof(words))) << c.what;
        glDeleteSamplers(1, &name);
    }

    /* Another context takes the record over with the texture. */
    const GLuint name = new_texture(GL_TEXTURE_2D);
    glTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, floats);
    // Created with `ctx` as its share context, which makes the texture name valid there.
    gles_context *other = create(3, 2, ctx);
    ASSERT_NE(other, nullptr);
    gles_test_set_current_context(other);
    glBindTexture(GL_TEXTURE_2D, name);
    // No parameter was set in the second context; binding the texture is enough to bring the
    // border colour over.
    EXPECT_EQ(border_words(gles_texture_bound(other, GLES_TEXTURE_2D)->sampler.descriptor), float_record);
    EXPECT_EQ(gles_test_recorded(*other), no_error);
    // Makes the fixture's context current before the other one is deleted, so that the deleted
    // context is not the current one.
    gles_test_set_current_context(ctx);
    gles_context_delete(other);
    gles_test_set_current_context(ctx);

    /* A NaN component never equals what is stored: each call is a change. */
    const GLfloat nan_colour[4] = { std::nanf(""), 0.0f, 0.0f, 0.0f };
    glTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, nan_colour);
    gles_texture *t = gles_texture_of(gles_texture_bound(ctx, GLES_TEXTURE_2D));
    const uint32_t version = t->base.version;
    glTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, nan_colour);
    // The second call passes the same array and still publishes a version. The stored colour is
    // therefore compared as float values, since a comparison of bytes would have found it
    // unchanged.
    EXPECT_NE(t->base.version, version);
    EXPECT_EQ(take_error(), no_error);
}

/* The size information internal shaders read, per target and filter. */
TEST_F(texture_level_test, size_information_follows_the_base_image)
{
    struct size_case {
        const char *what;
        GLenum target;
        uint32_t index;
        std::function<void()> make;
        // The expected sizes hold each dimension less one. Level 1 of a 16 x 8 texture is 8 x 4
        // and gives { 7, 3 }.
        uint16_t size[4];
        // Whether the minification filter uses mipmaps, which decides where the LOD range is taken
        // from.
        bool mipmapped;
    };
    // Base level 5 lies past a storage of two levels and is clamped to level 1, so that row
    // expects the same 8 x 4 as a base level of 1 in the row above it. The third number is depth
    // less one for 3D textures (6 gives 5) and layers less one for arrays (3 gives 2). Without an
    // image all of them are 0, not -1.
    const size_case cases[] = {
        { "no image", GL_TEXTURE_2D, GLES_TEXTURE_2D, [] {}, { 0, 0, 0, 0 }, true },
        { "2D base level 1", GL_TEXTURE_2D, GLES_TEXTURE_2D,
          [] {
              glTexStorage2D(GL_TEXTURE_2D, 3, GL_RGBA8, 16, 8);
              glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 1);
          },
          { 7, 3, 0, 0 }, true },
        { "base level past the levels", GL_TEXTURE_2D, GLES_TEXTURE_2D,
          [] {
              glTexStorage2D(GL_TEXTURE_2D, 2, GL_RGBA8, 16, 8);
              glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 5);
              glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
          },
          { 7, 3, 0, 0 }, false },
        { "3D", GL_TEXTURE_3D, GLES_TEXTURE_3D, [] { glTexStorage3D(GL_TEXTURE_3D, 1, GL_RGBA8, 4, 2, 6); },
          { 3, 1, 5, 0 }, true },
        { "2D array", GL_TEXTURE_2D_ARRAY, GLES_TEXTURE_2D_ARRAY,
          [] { glTexStorage3D(GL_TEXTURE_2D_ARRAY, 1, GL_RGBA8, 4, 4, 3); }, { 3, 3, 2, 0 }, true },
        { "multisample", GL_TEXTURE_2D_MULTISAMPLE, GLES_TEXTURE_2D_MS,
          [] { glTexStorage2DMultisample(GL_TEXTURE_2D_MULTISAMPLE, 4, GL_RGBA8, 8, 4, GL_TRUE); }, { 7, 3, 0, 0 },
          false },
    };
    for (const size_case &c : cases) {
        new_texture(c.target);
        c.make();
        ASSERT_EQ(take_error(), no_error) << c.what;
        gles_texture_instance *instance = gles_texture_bound(ctx, c.index);
        gles_texture_size_info info;
        // Filled with a pattern first, so that a field the call leaves unwritten shows up as a
        // wrong value and not as a lucky zero.
        memset(&info, 0xA5, sizeof(info));
        gles_texture_get_size_info(instance, &info);
        EXPECT_EQ(std::vector<uint16_t>(info.size, info.size + 4), std::vector<uint16_t>(c.size, c.size + 4))
            << c.what;
        if (c.mipmapped) {
            // With a mipmap filter the range is the texture's own.
            EXPECT_EQ(info.min_lod, instance->min_lod) << c.what;
            EXPECT_EQ(info.max_lod, instance->max_lod) << c.what;
        } else {
            // Without mipmaps the texture's own range is ignored for a fixed one, from 0 to 1/256.
            EXPECT_EQ(info.min_lod, 0.0f) << c.what;
            EXPECT_EQ(info.max_lod, 1.0f / 256.0f) << c.what;
        }
    }
    // GLES_TEXTURE_UNITS is one past the last unit, and the getter answers null for it instead of
    // reading beyond the table.
    EXPECT_EQ(gles_texture_get_sampler_state(ctx, GLES_TEXTURE_2D, GLES_TEXTURE_UNITS), nullptr);
}

TEST_F(texture_level_test, fixed_point_parameters_and_units_of_es1)
{
    gles_context *es1 = create(1, 1);
    ASSERT_NE(es1, nullptr);
    gles_test_set_current_context(es1);
    // take_error() without an argument would look at the fixture's context. This one reads the
    // pair recorded in `es1` and then calls glGetError, which clears the error for the next check.
    auto es1_error = [&] {
        const gles_test_error e = gles_test_recorded(*es1);
        glGetError();
        return e;
    };
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    // Fixed-point calls take enums as they are, so GL_LINEAR is not shifted left by 16 bits.
    const GLfixed linear = GL_LINEAR;
    glTexParameterxv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &linear);
    GLfixed got = 0;
    glGetTexParameterxv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &got);
    EXPECT_EQ(got, (GLfixed)GL_LINEAR) << "enums are not scaled";
    glTexParameterx(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glGetTexParameterxv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &got);
    EXPECT_EQ(got, (GLfixed)GL_NEAREST);
    // Real quantities are 16.16 fixed point: 3 << 16 means 3.0 and reads back as the integer 3.
    const GLfixed crop[4] = { 1 << 16, 2 << 16, 3 << 16, 4 << 16 };
    glTexParameterxv(GL_TEXTURE_2D, GL_TEXTURE_CROP_RECT_OES, crop);
    GLint icrop[4] = {};
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_CROP_RECT_OES, icrop);
    EXPECT_EQ(std::vector<GLint>(icrop, icrop + 4), (std::vector<GLint>{ 1, 2, 3, 4 }));
    GLfixed xcrop[4] = {};
    glGetTexParameterxv(GL_TEXTURE_2D, GL_TEXTURE_CROP_RECT_OES, xcrop);
    // The fixed-point getter scales the stored integers up again, so the caller sees the values it
    // passed in.
    EXPECT_EQ(std::vector<GLfixed>(xcrop, xcrop + 4), std::vector<GLfixed>(crop, crop + 4));
    EXPECT_EQ(es1_error(), no_error);
    glTexParameterxv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, nullptr);
    EXPECT_EQ(es1_error(), err(GLES_INVALID_VALUE, 59));
    glGetTexParameterxv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, nullptr);
    EXPECT_EQ(es1_error(), err(GLES_INVALID_VALUE, 61));

    glActiveTexture(GL_TEXTURE0 + 7);
    EXPECT_EQ(es1_error(), no_error);
    // This context has eight units, 0 to 7, so unit 7 is the last one accepted.
    EXPECT_EQ(es1->textures.active_unit, 7u);
    glActiveTexture(GL_TEXTURE0 + 8);
    EXPECT_EQ(es1_error(), err(GLES_INVALID_ENUM, 66));
    // The refused call must not move the active unit, which stays at 7.
    EXPECT_EQ(es1->textures.active_unit, 7u);
    // Puts the fixture's context back before deleting `es1`, so that the teardown does not run
    // with a deleted context current.
    gles_test_set_current_context(ctx);
    gles_context_delete(es1);
}

} // namespace
