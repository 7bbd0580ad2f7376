/* Sampler objects through the gl entry points: names and unit bindings,
 * the parameter entries with their errors and queries, the packing into
 * the hardware descriptor, and which changes make the units choose their
 * texture descriptors again. */
#include <string.h>

#include <vector>

#include "gles_buffer_test_util.h"

namespace {

// Equals what take_error() yields when the calls before it recorded nothing. Rows of the case
// tables use it for accepted values, and a zero code is what tells accepted rows from refused
// ones.
const gles_test_error no_error = { 0, 0 };

class sampler_test : public gles_context_test {
protected:
    // The zero start value means a generation that fails yields name 0, which glIsSampler rejects,
    // and not stack garbage.
    GLuint new_sampler()
    {
        GLuint name = 0;
        glGenSamplers(1, &name);
        return name;
    }
    // Looks in ctx, whichever context is current, and gives null for a unit with nothing bound.
    // Tests with a second context call gles_sampler_bound() on that context directly.
    gles_sampler_instance *instance(GLuint unit = 0)
    {
        return gles_sampler_bound(ctx, unit);
    }
    /* The instance of a name in this context, bound at the last unit. */
    const uint8_t *descriptor(GLuint name)
    {
        // Unit 95 is overwritten on each call, so a test that checks that unit's own binding must
        // not use this helper. The bind goes to the current context while the lookup uses ctx, so
        // ctx has to be current. The pointer leads into the live record, so copy the bytes to keep
        // an earlier state.
        glBindSampler(95, name);
        return gles_sampler_bound(ctx, 95)->record.descriptor;
    }
    GLint get(GLuint name, GLenum pname)
    {
        // A refused query leaves this -1 in place, which the setter table relies on for parameters
        // that samplers don't have. The error from such a query stays recorded for the caller to
        // take.
        GLint v = -1;
        glGetSamplerParameteriv(name, pname, &v);
        return v;
    }
    static gles_test_error take_error_of(gles_context *c)
    {
        // The record is read before gles_get_error() runs, because that call clears it.
        const gles_test_error e = gles_test_recorded(*c);
        gles_get_error(c);
        return e;
    }
    // Reads a little-endian 16-bit word and keeps its low 13 bits, since the word at offset 4 also
    // carries the compare function in its top three bits. With function code 6 and a minimum LOD
    // code of 384, the bytes are 0x80 and 0xC1: 0xC180 & 0x1FFF is 0x180, or 384.
    static uint32_t lod_code(const uint8_t *d, uint32_t offset)
    {
        return (d[offset] | d[offset + 1] << 8) & 0x1FFFu;
    }
};

/* ---- Names and binding ---- */

TEST_F(sampler_test, names_bind_and_errors_leave_bindings_alone)
{
    const GLuint a = new_sampler();
    const GLuint b = new_sampler();
    ASSERT_NE(a, b);
    EXPECT_EQ(glIsSampler(a), GL_TRUE) << "a generated name is a sampler";
    EXPECT_EQ(glIsSampler(4000), GL_FALSE);
    EXPECT_EQ(glIsSampler(0), GL_FALSE);
    EXPECT_EQ(take_error(), no_error) << "glIsSampler of an unknown name records nothing";

    glBindSampler(3, a);
    EXPECT_EQ(take_error(), no_error);
    // GL_SAMPLER_BINDING answers for the active texture unit, so unit 3 stays active for all the
    // binding queries below.
    glActiveTexture(GL_TEXTURE3);
    GLint bound = 0;
    glGetIntegerv(GL_SAMPLER_BINDING, &bound);
    EXPECT_EQ(bound, (GLint)a);
    EXPECT_TRUE(instance(3)->bound_units[0] & (1u << 3));

    // Each row breaks one thing: unit 96 is one past the last unit but has a valid name, and unit
    // 3 is valid but 4000 was never generated.
    struct {
        GLuint unit, name;
        gles_test_error error;
    } bad[] = {
        { 96, b, { GLES_INVALID_VALUE, 62 } },
        { 3, 4000, { GLES_INVALID_OPERATION, 172 } },
    };
    for (const auto &c : bad) {
        glBindSampler(c.unit, c.name);
        EXPECT_EQ(take_error(), c.error) << c.unit << " " << c.name;
        glGetIntegerv(GL_SAMPLER_BINDING, &bound);
        EXPECT_EQ(bound, (GLint)a) << "a refused bind changes nothing";
    }

    glBindSampler(3, b);
    EXPECT_FALSE(gles_sampler_bound(ctx, 95)) << "other units keep their bindings";
    glGetIntegerv(GL_SAMPLER_BINDING, &bound);
    EXPECT_EQ(bound, (GLint)b);
    glBindSampler(3, 0);
    glGetIntegerv(GL_SAMPLER_BINDING, &bound);
    EXPECT_EQ(bound, 0);
    EXPECT_EQ(take_error(), no_error);
}

TEST_F(sampler_test, deletion_unbinds_in_the_deleting_context_only)
{
    const GLuint name = new_sampler();
    // A wrap mode other than the default GL_REPEAT, so the check after deletion proves that the
    // sampler's own state survived.
    glSamplerParameteri(name, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glBindSampler(1, name);
    gles_context *other = create(3, 2, ctx);
    ASSERT_NE(other, nullptr);
    gles_test_set_current_context(other);
    glBindSampler(2, name);
    ASSERT_NE(gles_sampler_bound(other, 2), nullptr);

    // Deletion unbinds in the current context, so ctx must be current again before the call.
    gles_test_set_current_context(ctx);
    glDeleteSamplers(1, &name);
    EXPECT_EQ(take_error(), no_error);
    EXPECT_EQ(gles_sampler_bound(ctx, 1), nullptr);
    EXPECT_EQ(glIsSampler(name), GL_FALSE);

    gles_test_set_current_context(other);
    gles_sampler_instance *theirs = gles_sampler_bound(other, 2);
    ASSERT_NE(theirs, nullptr) << "the other context keeps using it until it unbinds";
    GLint wrap = 0;
    // The state is read from the instance's descriptor because a query by name is refused once the
    // name is deleted.
    EXPECT_EQ(gles_sampler_wrap_enum(theirs->record.descriptor, 0), (GLenum)GL_CLAMP_TO_EDGE);
    glGetSamplerParameteriv(name, GL_TEXTURE_WRAP_S, &wrap);
    EXPECT_EQ(take_error_of(other), (gles_test_error{ GLES_INVALID_OPERATION, 172 })) << "but the name is gone";
    glBindSampler(2, 0);
    EXPECT_EQ(gles_sampler_bound(other, 2), nullptr);
    // Makes ctx current first, so the context being deleted is not the current one.
    gles_test_set_current_context(ctx);
    gles_context_delete(other);
}

TEST_F(sampler_test, another_context_sees_a_change_at_its_next_use)
{
    const GLuint name = new_sampler();
    gles_context *other = create(3, 2, ctx);
    ASSERT_NE(other, nullptr);
    gles_test_set_current_context(other);
    glBindSampler(0, name);
    gles_test_set_current_context(ctx);
    glSamplerParameteri(name, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    gles_test_set_current_context(other);
    // Looking up the binding does not bring the instance up to date, so the change made in ctx is
    // not visible through it yet.
    const gles_sampler_instance *theirs = gles_sampler_bound(other, 0);
    EXPECT_EQ(gles_sampler_mag_filter_enum(theirs->record.descriptor), (GLenum)GL_LINEAR) << "not yet";
    // Binding the same name to the same unit again is not a no-op: it refreshes the instance in
    // place, which is why the pointer fetched earlier shows the new filter.
    glBindSampler(0, name);
    EXPECT_EQ(gles_sampler_mag_filter_enum(theirs->record.descriptor), (GLenum)GL_NEAREST);
    GLint v = 0;
    glGetSamplerParameteriv(name, GL_TEXTURE_MAG_FILTER, &v);
    EXPECT_EQ(v, GL_NEAREST);
    gles_test_set_current_context(ctx);
    gles_context_delete(other);
}

/* ---- Parameters ---- */

TEST_F(sampler_test, defaults_and_the_default_descriptor)
{
    const GLuint name = new_sampler();
    const struct {
        GLenum pname;
        GLint value;
    } defaults[] = {
        { GL_TEXTURE_MIN_FILTER, GL_NEAREST_MIPMAP_LINEAR }, { GL_TEXTURE_MAG_FILTER, GL_LINEAR },
        { GL_TEXTURE_WRAP_S, GL_REPEAT }, { GL_TEXTURE_WRAP_T, GL_REPEAT }, { GL_TEXTURE_WRAP_R, GL_REPEAT },
        { GL_TEXTURE_COMPARE_MODE, GL_NONE }, { GL_TEXTURE_COMPARE_FUNC, GL_LEQUAL },
        { GL_TEXTURE_MIN_LOD, -1000 }, { GL_TEXTURE_MAX_LOD, 1000 }, { GL_TEXTURE_SRGB_DECODE_EXT, GL_DECODE_EXT },
    };
    for (const auto &d : defaults)
        EXPECT_EQ(get(name, d.pname), d.value) << std::hex << d.pname;
    // Comparing raw bytes catches a change in the packing that the queries above could miss, as
    // they would still agree if packing and unpacking changed together.
    const uint8_t expected[12] = { 0x01, 0x88, 0x88, 0xCA, 0x00, 0xC0, 0xFF, 0x1F, 0, 0, 0, 0 };
    EXPECT_EQ(memcmp(descriptor(name), expected, sizeof(expected)), 0);
    // Unit 95 holds this sampler because descriptor() has just bound it there.
    EXPECT_EQ(instance(95)->flags, (uint32_t)GLES_SAMPLER_DEFAULT_FLAGS);
    EXPECT_EQ(take_error(), no_error);
}

TEST_F(sampler_test, setters_store_and_refuse_without_change)
{
    const GLuint name = new_sampler();
    // The rows run in order on one sampler, so a refused row reads back what the last accepted row
    // for that parameter stored: GL_LINEAR_MIPMAP_LINEAR is refused as a magnification filter and
    // GL_NEAREST remains. Reordering rows changes the expected reads. GL_NEVER - 1 lies just below
    // the eight consecutive compare functions. The last two rows name parameters that setter and
    // query both refuse, hence the read of -1.
    const struct {
        GLenum pname;
        GLint value;
        gles_test_error error;
        GLint read; /* what the query answers afterwards */
    } cases[] = {
        { GL_TEXTURE_MAG_FILTER, GL_NEAREST, no_error, GL_NEAREST },
        { GL_TEXTURE_MAG_FILTER, GL_LINEAR_MIPMAP_LINEAR, { GLES_INVALID_ENUM, 65 }, GL_NEAREST },
        { GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_NEAREST, no_error, GL_LINEAR_MIPMAP_NEAREST },
        { GL_TEXTURE_MIN_FILTER, GL_NEAREST_MIPMAP_NEAREST, no_error, GL_NEAREST_MIPMAP_NEAREST },
        { GL_TEXTURE_MIN_FILTER, GL_NEAREST, no_error, GL_NEAREST },
        { GL_TEXTURE_MIN_FILTER, GL_REPEAT, { GLES_INVALID_ENUM, 65 }, GL_NEAREST },
        { GL_TEXTURE_WRAP_S, GL_MIRRORED_REPEAT, no_error, GL_MIRRORED_REPEAT },
        { GL_TEXTURE_WRAP_T, GL_CLAMP_TO_BORDER, no_error, GL_CLAMP_TO_BORDER },
        { GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE, no_error, GL_CLAMP_TO_EDGE },
        { GL_TEXTURE_WRAP_R, GL_LINEAR, { GLES_INVALID_ENUM, 65 }, GL_CLAMP_TO_EDGE },
        { GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE, no_error, GL_COMPARE_REF_TO_TEXTURE },
        { GL_TEXTURE_COMPARE_MODE, GL_LESS, { GLES_INVALID_ENUM, 65 }, GL_COMPARE_REF_TO_TEXTURE },
        { GL_TEXTURE_COMPARE_FUNC, GL_GREATER, no_error, GL_GREATER },
        { GL_TEXTURE_COMPARE_FUNC, GL_NEVER - 1, { GLES_INVALID_ENUM, 65 }, GL_GREATER },
        { GL_TEXTURE_SRGB_DECODE_EXT, GL_SKIP_DECODE_EXT, no_error, GL_SKIP_DECODE_EXT },
        { GL_TEXTURE_SRGB_DECODE_EXT, GL_TRUE, { GLES_INVALID_ENUM, 65 }, GL_SKIP_DECODE_EXT },
        { GL_TEXTURE_MAX_ANISOTROPY_EXT, 4, { GLES_INVALID_ENUM, 11 }, -1 },
        { GL_TEXTURE_BASE_LEVEL, 1, { GLES_INVALID_ENUM, 11 }, -1 },
    };
    for (const auto &c : cases) {
        // Copied because descriptor() returns a pointer into the live record; comparing through
        // the pointer alone would compare the record with itself.
        std::vector<uint8_t> before(descriptor(name), descriptor(name) + 32);
        glSamplerParameteri(name, c.pname, c.value);
        EXPECT_EQ(take_error(), c.error) << std::hex << c.pname << " " << c.value;
        if (c.error.code != 0) {
            EXPECT_EQ(memcmp(before.data(), descriptor(name), 32), 0) << "refused values change nothing";
        }
        EXPECT_EQ(get(name, c.pname), c.read) << std::hex << c.pname;
        // Drops the error that the query records for the refused parameter names, so the next row
        // sees just its own.
        take_error();
    }
    GLfloat f = 0;
    glGetSamplerParameterfv(name, GL_TEXTURE_COMPARE_FUNC, &f);
    EXPECT_EQ(f, (GLfloat)GL_GREATER) << "enum results as floats";
    glSamplerParameteri(4000, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_OPERATION, 172 }));
}

TEST_F(sampler_test, compare_function_codes_are_reversed_bits)
{
    const GLuint name = new_sampler();
    // The code is the low three bits of the GL enum in reverse order. GL_LESS is 0x0201, so 001
    // becomes 100, which is 4; GL_LEQUAL is 0x0203, so 011 becomes 110, which is 6.
    const struct {
        GLenum func;
        uint32_t code;
    } codes[] = { { GL_NEVER, 0 }, { GL_LESS, 4 }, { GL_EQUAL, 2 }, { GL_LEQUAL, 6 },
                  { GL_GREATER, 1 }, { GL_NOTEQUAL, 5 }, { GL_GEQUAL, 3 }, { GL_ALWAYS, 7 } };
    for (const auto &c : codes) {
        glSamplerParameteri(name, GL_TEXTURE_COMPARE_FUNC, (GLint)c.func);
        const uint8_t *d = descriptor(name);
        // The function sits above the 13-bit minimum LOD in the same word, so the shift alone
        // isolates it.
        EXPECT_EQ((uint32_t)(d[4] | d[5] << 8) >> 13, c.code) << std::hex << c.func;
        EXPECT_EQ(get(name, GL_TEXTURE_COMPARE_FUNC), (GLint)c.func);
    }
}

TEST_F(sampler_test, float_entries_and_lod_codes)
{
    const GLuint name = new_sampler();
    // 9729 is the numeric value of GL_LINEAR (0x2601).
    glSamplerParameterf(name, GL_TEXTURE_MIN_FILTER, 9729.0f);
    EXPECT_EQ(get(name, GL_TEXTURE_MIN_FILTER), GL_LINEAR) << "enum values through the float entry";
    EXPECT_EQ(lod_code(descriptor(name), 6), 8191u) << "no mipmaps: the full range";

    // The range only reaches the descriptor with a mipmapped filter, so this must come before the
    // loop; under GL_LINEAR the codes would stay 0 and 8191.
    glSamplerParameteri(name, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    // A code is the LOD times 256, clamped to 0..8191: 1.5 gives 384, 4.25 gives 1088, and
    // 31.99609375 is exactly 8191. In the empty range the minimum of 40 would be 10240 and clamps
    // to 8191; the maximum of 10 would be 2560 but is raised to the minimum's code, so it never
    // falls below it.
    const struct {
        float min_lod, max_lod;
        uint32_t min_code, max_code;
    } ranges[] = {
        { -1000.0f, 1000.0f, 0, 8191 },
        { 1.5f, 4.25f, 384, 1088 },
        { 40.0f, 10.0f, 8191, 8191 }, /* empty range */
        { 0.0f, 31.99609375f, 0, 8191 },
        { 2.0f, 2.0f, 512, 512 },
    };
    for (const auto &r : ranges) {
        glSamplerParameterf(name, GL_TEXTURE_MIN_LOD, r.min_lod);
        glSamplerParameterf(name, GL_TEXTURE_MAX_LOD, r.max_lod);
        const uint8_t *d = descriptor(name);
        EXPECT_EQ(lod_code(d, 4), r.min_code) << r.min_lod << " " << r.max_lod;
        EXPECT_EQ(lod_code(d, 6), r.max_code) << r.min_lod << " " << r.max_lod;
        GLfloat back[2] = {};
        glGetSamplerParameterfv(name, GL_TEXTURE_MIN_LOD, &back[0]);
        glGetSamplerParameterfv(name, GL_TEXTURE_MAX_LOD, &back[1]);
        // Queries answer with the value as it was set, not the clamped code, so 40 and -1000 come
        // back unchanged.
        EXPECT_EQ(back[0], r.min_lod);
        EXPECT_EQ(back[1], r.max_lod);
    }
    // A single float, so the vector entry may read just one element for a scalar parameter.
    const GLfloat lod = 3.0f;
    glSamplerParameterfv(name, GL_TEXTURE_MIN_LOD, &lod);
    EXPECT_EQ(get(name, GL_TEXTURE_MIN_LOD), 3);
    // The minimum LOD is still 3 here, which would pack as 768. Turning mipmaps off must give the
    // full range again without that value being touched.
    glSamplerParameteri(name, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    EXPECT_EQ(lod_code(descriptor(name), 4), 0u);
    EXPECT_EQ(lod_code(descriptor(name), 6), 8191u) << "the LOD range applies to mipmapped filters only";
    glSamplerParameterf(name, GL_TEXTURE_MAX_ANISOTROPY_EXT, 4.0f);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_ENUM, 11 }));
    // 1e30 does not fit in an int, and converting it directly would be undefined behaviour in C++,
    // so the float entry has to cope with it before comparing enums.
    glSamplerParameterf(name, GL_TEXTURE_WRAP_S, 1e30f);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_ENUM, 65 })) << "a huge float is a wrong value";
}

TEST_F(sampler_test, border_colour_round_trips_and_null_pointers)
{
    const GLuint name = new_sampler();
    // Negative, above 16 bits and the largest int: clamping would alter some of these, and a trip
    // through float would turn 2147483647 into 2147483648.
    const GLint colour[4] = { -5, 70000, 0, 2147483647 };
    glSamplerParameterIiv(name, GL_TEXTURE_BORDER_COLOR, colour);
    GLint back[4] = {};
    glGetSamplerParameteriv(name, GL_TEXTURE_BORDER_COLOR, back);
    EXPECT_EQ(memcmp(colour, back, sizeof(back)), 0);
    const GLuint ucolour[4] = { 1, 2, 0xFFFFFFFFu, 4 };
    glSamplerParameterIuiv(name, GL_TEXTURE_BORDER_COLOR, ucolour);
    GLuint uback[4] = {};
    glGetSamplerParameterIuiv(name, GL_TEXTURE_BORDER_COLOR, uback);
    EXPECT_EQ(memcmp(ucolour, uback, sizeof(uback)), 0);
    // The bytes are compared, so the floats must come back bit for bit.
    const GLfloat fcolour[4] = { 0.25f, 0.5f, 0.75f, 1.0f };
    glSamplerParameterfv(name, GL_TEXTURE_BORDER_COLOR, fcolour);
    GLfloat fback[4] = {};
    glGetSamplerParameterfv(name, GL_TEXTURE_BORDER_COLOR, fback);
    EXPECT_EQ(memcmp(fcolour, fback, sizeof(fback)), 0);
    EXPECT_EQ(take_error(), no_error);

    // A null pointer gives GLES_INVALID_VALUE in both directions, but the second number differs:
    // 59 for the setter and 61 for the query.
    glSamplerParameteriv(name, GL_TEXTURE_BORDER_COLOR, nullptr);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 59 }));
    glGetSamplerParameteriv(name, GL_TEXTURE_MAG_FILTER, nullptr);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 61 }));
    // A refused query must not write to the caller's memory, which the preset value shows.
    GLint untouched = 1234;
    glGetSamplerParameteriv(name, GL_TEXTURE_MAX_ANISOTROPY_EXT, &untouched);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_ENUM, 11 }));
    EXPECT_EQ(untouched, 1234);
    glGetSamplerParameterfv(name, GL_TEXTURE_BORDER_COLOR, fback);
    EXPECT_EQ(memcmp(fcolour, fback, sizeof(fback)), 0) << "refused calls kept the colour";
}

TEST_F(sampler_test, only_descriptor_choice_changes_reselect_the_units)
{
    const GLuint name = new_sampler();
    // The default minification filter is mipmapped, so this turns mipmaps off first and makes the
    // later "mipmaps on" row a real change.
    glSamplerParameteri(name, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glBindSampler(4, name);
    // Bound at two units, so a change that matters counts 2, one for each unit.
    glBindSampler(9, name);
    // The rows build on one another. A change counts when it alters whether the sampler uses
    // mipmaps, compares, or has any linear filter left. Setting the compare mode to its present
    // value therefore counts 0, and linear filtering ends only when the magnification filter
    // follows the minification filter to nearest.
    const struct {
        GLenum pname;
        GLint value;
        uint32_t reselected; /* units */
    } cases[] = {
        { GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE, 0 },
        { GL_TEXTURE_COMPARE_FUNC, GL_LESS, 0 },
        { GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR, 2 }, /* mipmaps on */
        { GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_NEAREST, 0 }, /* still mipmapped and linear */
        { GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE, 2 },
        { GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE, 0 },
        { GL_TEXTURE_MIN_FILTER, GL_NEAREST_MIPMAP_NEAREST, 0 }, /* mag filter still linear */
        { GL_TEXTURE_MAG_FILTER, GL_NEAREST, 2 }, /* nothing linear any more */
    };
    for (const auto &c : cases) {
        // The counter accumulates, so it is cleared before each setter. The loop also avoids
        // descriptor(), whose bind at unit 95 would add a third unit to the counts.
        glesp_sampler_reselections = 0;
        glSamplerParameteri(name, c.pname, c.value);
        EXPECT_EQ(glesp_sampler_reselections, c.reselected) << std::hex << c.pname << " " << c.value;
    }
    // The flags match the state after the last row: comparing and mipmapped, with no linear
    // filter.
    EXPECT_EQ(instance(4)->flags, (uint32_t)(GLES_SAMPLER_COMPARE | GLES_SAMPLER_MIPMAP));
    EXPECT_EQ(take_error(), no_error);
}

} // namespace
