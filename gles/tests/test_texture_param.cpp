/* Texture parameters through the gl entry points: the target, pname and
 * value checks with the errors they record, the queries, and the
 * descriptor a unit samples (the storage or the target's dummy) as the
 * texture's state and a bound sampler object decide it. */
#include <functional>
#include <vector>

#include "gles_buffer_test_util.h"

namespace {

// Fixture for the tests on an ES 3 context. Its helpers read the driver state behind the gl entry
// points: the context's texture instance, the shared texture it belongs to, and the draw-state
// slots. A test can so set a parameter through GL and check what sampling would use without
// drawing.
class texture_param_test : public gles_context_test {
protected:
    gles_texture_instance *bound(uint32_t target = GLES_TEXTURE_2D)
    {
        return gles_texture_bound(ctx, target);
    }
    // The new name stays bound to the target on the active unit, so the calls that follow in a
    // test act on it. A texture bound there before loses its binding but is not deleted.
    GLuint new_texture(GLenum target = GL_TEXTURE_2D)
    {
        GLuint name = 0;
        glGenTextures(1, &name);
        glBindTexture(target, name);
        return name;
    }
    // The start value -7 equals no value the tests expect, so a query that fails without writing
    // cannot pass for a right answer. An error it records stays pending for the caller to take.
    GLint get(GLenum pname, GLenum target = GL_TEXTURE_2D)
    {
        GLint v = -7;
        glGetTexParameteriv(target, pname, &v);
        return v;
    }
    /* Whether unit 0 samples the target's dummy through the 2D texture. */
    bool samples_dummy(uint32_t target = GLES_TEXTURE_2D)
    {
        gles_texture_instance *i = bound(target);
        int mip = -1, own = -1;
        // The selection runs afresh here instead of being read from a slot, so the answer reflects
        // the parameters and images as they are at the call.
        cstate_texture_record *r = gles_texture_select_descriptor(i, 1, 0, &mip, &own);
        EXPECT_NE(r, nullptr);
        cobj_surface_instance *dummy = cctx->gles.default_textures[target];
        // The dummy can arrive in three ways: as the context's shared dummy record, or as one of
        // the texture's own two records while the surface behind it is the default texture.
        // Comparing with the shared record alone would miss the last two.
        return r == ctx->textures.dummy_records[target] || (r == i->records[0] && i->descriptor == dummy) ||
               (r == i->records[1] && i->descriptor_mip == dummy);
    }
    // Slots lie in blocks of 96 units per target, so unit 7 of target t is slot 7 + 96 * t. The
    // second half of a slot holds the texture record.
    cstate_texture_record *slot_texture(uint32_t unit, uint32_t target = GLES_TEXTURE_2D)
    {
        return static_cast<cstate_texture_record *>(ctx->draw_state.slots[unit + 96 * target].second);
    }
    // The first half of the slot is the sampling state in force: the record of the bound sampler
    // object, or the texture's own when none is bound.
    void *slot_sampler(uint32_t unit, uint32_t target = GLES_TEXTURE_2D)
    {
        return ctx->draw_state.slots[unit + 96 * target].first;
    }
    // The recorded error has to be copied before gles_get_error, because fetching an error also
    // clears it. Taking the context as an argument lets a test check one other than ctx.
    static gles_test_error take_error_of(gles_context *c)
    {
        const gles_test_error e = gles_test_recorded(*c);
        gles_get_error(c);
        return e;
    }
};

/* ---- Checks and stored values ---- */

TEST_F(texture_param_test, refused_targets_pnames_and_values_change_nothing)
{
    // One texture is bound to each of three targets, so a refusal in a case on them comes from the
    // parameter and not from a lack of a texture object.
    new_texture();
    GLuint ext = new_texture(GL_TEXTURE_EXTERNAL_OES);
    ASSERT_NE(ext, 0u);
    new_texture(GL_TEXTURE_2D_MULTISAMPLE);
    // The unchanged callback queries the value after the refused call. Cases that have nothing to
    // read back return true and rest on the error and version checks.
    struct refusal {
        const char *what;
        std::function<void()> call;
        gles_test_error error;
        std::function<bool()> unchanged;
    };
    // Serves as input for the crop rectangle case and as output for the refused buffer query,
    // where a first element still equal to 1 shows that nothing was written.
    GLint crop[4] = { 1, 2, 3, 4 };
    // The expected values are the initial ones, such as GL_REPEAT for a 2D wrap mode but
    // GL_CLAMP_TO_EDGE for an external one, and 1000 for the max level. All cases share the same
    // textures, so a call wrongly accepted would also disturb the later ones.
    const refusal cases[] = {
        { "external wrap GL_REPEAT", [] { glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_WRAP_S, GL_REPEAT); },
          err(GLES_INVALID_ENUM, 65), [&] { return get(GL_TEXTURE_WRAP_S, GL_TEXTURE_EXTERNAL_OES) == GL_CLAMP_TO_EDGE; } },
        { "external mipmap min filter",
          [] { glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR); },
          err(GLES_INVALID_ENUM, 65), [&] { return get(GL_TEXTURE_MIN_FILTER, GL_TEXTURE_EXTERNAL_OES) == GL_LINEAR; } },
        { "external base level 1", [] { glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_BASE_LEVEL, 1); },
          err(GLES_INVALID_OPERATION, 65), [&] { return get(GL_TEXTURE_BASE_LEVEL, GL_TEXTURE_EXTERNAL_OES) == 0; } },
        { "multisample min filter",
          [] { glTexParameteri(GL_TEXTURE_2D_MULTISAMPLE, GL_TEXTURE_MIN_FILTER, GL_NEAREST); },
          err(GLES_INVALID_ENUM, 11), [] { return true; } },
        { "multisample base level 2", [] { glTexParameteri(GL_TEXTURE_2D_MULTISAMPLE, GL_TEXTURE_BASE_LEVEL, 2); },
          err(GLES_INVALID_OPERATION, 65), [&] { return get(GL_TEXTURE_BASE_LEVEL, GL_TEXTURE_2D_MULTISAMPLE) == 0; } },
        { "a buffer target", [] { glTexParameteri(GL_TEXTURE_BUFFER, GL_TEXTURE_MAX_LEVEL, 2); },
          err(GLES_INVALID_ENUM, 53), [] { return true; } },
        { "a face enum", [] { glTexParameteri(GL_TEXTURE_CUBE_MAP_POSITIVE_X, GL_TEXTURE_MAX_LEVEL, 2); },
          err(GLES_INVALID_ENUM, 53), [] { return true; } },
        { "an unknown pname", [] { glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WIDTH, 2); }, err(GLES_INVALID_ENUM, 11),
          [] { return true; } },
        { "a wrap value", [] { glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_LINEAR); },
          err(GLES_INVALID_ENUM, 65), [&] { return get(GL_TEXTURE_WRAP_T) == GL_REPEAT; } },
        { "anisotropy 0", [] { glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY_EXT, 0); },
          err(GLES_INVALID_VALUE, 65), [&] { return get(GL_TEXTURE_MAX_ANISOTROPY_EXT) == 1; } },
        { "float anisotropy 0.5", [] { glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY_EXT, 0.5f); },
          err(GLES_INVALID_VALUE, 65), [&] { return get(GL_TEXTURE_MAX_ANISOTROPY_EXT) == 1; } },
        { "a negative max level", [] { glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, -1); },
          err(GLES_INVALID_VALUE, 65), [&] { return get(GL_TEXTURE_MAX_LEVEL) == 1000; } },
        { "a swizzle value", [] { glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_G, GL_RGBA); },
          err(GLES_INVALID_ENUM, 65), [&] { return get(GL_TEXTURE_SWIZZLE_G) == GL_GREEN; } },
        { "a compare mode", [] { glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_MODE, GL_LEQUAL); },
          err(GLES_INVALID_ENUM, 65), [&] { return get(GL_TEXTURE_COMPARE_MODE) == GL_NONE; } },
        { "a protected value 2", [] { glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_PROTECTED_EXT, 2); },
          err(GLES_INVALID_VALUE, 65), [&] { return get(GL_TEXTURE_PROTECTED_EXT) == 0; } },
        { "the ES1 mipmap switch", [] { glTexParameteri(GL_TEXTURE_2D, GL_GENERATE_MIPMAP, GL_TRUE); },
          err(GLES_INVALID_ENUM, 11), [] { return true; } },
        { "the ES1 crop rectangle", [&] { glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_CROP_RECT_OES, crop); },
          err(GLES_INVALID_ENUM, 11), [] { return true; } },
        { "a null vector", [] { glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, nullptr); },
          err(GLES_INVALID_VALUE, 59), [] { return true; } },
        { "a null output", [] { glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, nullptr); },
          err(GLES_INVALID_VALUE, 61), [] { return true; } },
        { "a query of a buffer target", [&] { glGetTexParameteriv(GL_TEXTURE_BUFFER, GL_TEXTURE_MIN_FILTER, crop); },
          err(GLES_INVALID_ENUM, 53), [&] { return crop[0] == 1; } },
    };
    for (const refusal &c : cases) {
        // The version is that of the shared 2D texture. Other contexts compare it with their own
        // to see that parameters changed, so a refused call must not move it.
        const uint32_t version = gles_texture_of(bound())->base.version;
        c.call();
        EXPECT_EQ(take_error(), c.error) << c.what;
        EXPECT_TRUE(c.unchanged()) << c.what;
        // A second look at the error state, after unchanged has run, shows that the queries
        // themselves were accepted.
        EXPECT_EQ(take_error(), no_error) << c.what;
        EXPECT_EQ(gles_texture_of(bound())->base.version, version) << c.what;
    }
}

TEST_F(texture_param_test, values_round_trip_through_the_queries)
{
    new_texture();
    // The value read differs from the one set where the driver limits it: anisotropy 64 comes back
    // as 16, and the protected flag 1 as 0, both without an error.
    struct round_trip {
        GLenum pname;
        GLint value;
        GLint read;
    };
    // The cases run on one texture and leave their values in place. The checks after the loop
    // build on that, such as the stencil mode flag and the anisotropy of 16.
    const round_trip cases[] = {
        { GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_NEAREST, GL_LINEAR_MIPMAP_NEAREST },
        { GL_TEXTURE_MIN_FILTER, GL_NEAREST, GL_NEAREST },
        { GL_TEXTURE_MAG_FILTER, GL_NEAREST, GL_NEAREST },
        { GL_TEXTURE_WRAP_R, GL_MIRRORED_REPEAT, GL_MIRRORED_REPEAT },
        { GL_TEXTURE_COMPARE_FUNC, GL_GEQUAL, GL_GEQUAL },
        { GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE, GL_COMPARE_REF_TO_TEXTURE },
        { GL_TEXTURE_SWIZZLE_A, GL_ZERO, GL_ZERO },
        { GL_TEXTURE_BASE_LEVEL, 3, 3 },
        { GL_TEXTURE_MAX_LOD, 12, 12 },
        { GL_TEXTURE_MAX_ANISOTROPY_EXT, 64, 16 },
        { GL_TEXTURE_SRGB_DECODE_EXT, GL_SKIP_DECODE_EXT, GL_SKIP_DECODE_EXT },
        { GL_TEXTURE_ASTC_DECODE_PRECISION_EXT, GL_RGBA8, GL_RGBA8 },
        { GL_DEPTH_STENCIL_TEXTURE_MODE, GL_STENCIL_INDEX, GL_STENCIL_INDEX },
        { GL_TEXTURE_PROTECTED_EXT, 1, 0 }, /* no protected-content support */
    };
    for (const round_trip &c : cases) {
        glTexParameteri(GL_TEXTURE_2D, c.pname, c.value);
        EXPECT_EQ(take_error(), no_error) << std::hex << c.pname;
        EXPECT_EQ(get(c.pname), c.read) << std::hex << c.pname;
    }
    EXPECT_EQ(bound()->flags & GLES_TEXTURE_STENCIL_MODE, GLES_TEXTURE_STENCIL_MODE);
    GLfloat f = 0;
    // A fraction is used because a round trip through an integer would lose it: 2.5 could not come
    // back as 2.5.
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MIN_LOD, 2.5f);
    glGetTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_MIN_LOD, &f);
    EXPECT_EQ(f, 2.5f) << "the LOD pnames keep their float value";
    glGetTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY_EXT, &f);
    EXPECT_EQ(f, 16.0f);
    // 9729 is the number of GL_LINEAR, passed as a float to show that the float entry turns it
    // back into the enum.
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, 9729.0f);
    EXPECT_EQ(get(GL_TEXTURE_MIN_FILTER), GL_LINEAR) << "an enum through the float entry";
    // Mixed signs show that the integer entries return each component exactly, with no clamping of
    // negative values to 0.
    const GLint border[4] = { -1, 2, -3, 4 };
    GLint back[4] = {};
    glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, border);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, back);
    EXPECT_EQ(std::vector<GLint>(back, back + 4), std::vector<GLint>(border, border + 4));
    EXPECT_EQ(get(GL_TEXTURE_IMMUTABLE_LEVELS), 0) << "a mutable texture";
    EXPECT_EQ(get(GL_IMAGE_FORMAT_COMPATIBILITY_TYPE), GL_IMAGE_FORMAT_COMPATIBILITY_BY_SIZE);
    EXPECT_EQ(take_error(), no_error);

    /* The context's sampling record and the shared state agree. */
    EXPECT_EQ(bound()->sampler.descriptor[10] & 0x1F, 15) << "anisotropy 16 in the record";
    // The comparison starts at element 3 and covers the remaining 29 of the 32 bytes; the first
    // three are left out.
    EXPECT_EQ(memcmp(bound()->sampler.descriptor + 3, gles_texture_of(bound())->sampler + 3, 29), 0);
}

TEST_F(texture_param_test, another_context_takes_the_parameters_over_at_its_next_bind)
{
    const GLuint name = new_texture();
    gles_context *other = create(3, 2, ctx);
    ASSERT_NE(other, nullptr);
    gles_test_set_current_context(other);
    // Binding before the changes gives the second context an instance with the old state, which
    // the later bind then has to bring up to date.
    glBindTexture(GL_TEXTURE_2D, name);
    gles_texture_instance *theirs = gles_texture_bound(other, GLES_TEXTURE_2D);

    gles_test_set_current_context(ctx);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_MIRRORED_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_R, GL_ONE);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAX_LOD, 3.5f);
    EXPECT_EQ(take_error(), no_error);
    // The changes raise the version of the shared texture only. The other context's instance keeps
    // its old number, and this difference marks it as stale.
    EXPECT_NE(theirs->base.version, gles_texture_of(theirs)->base.version) << "published";

    gles_test_set_current_context(other);
    // The name is already bound here, yet the bind must still compare versions. Skipping it as
    // redundant would leave the old parameters in use.
    glBindTexture(GL_TEXTURE_2D, name);
    // The helper bound() reads from ctx even while the other context is current, so this compares
    // the instances of two contexts.
    EXPECT_EQ(memcmp(theirs->sampler.descriptor, bound()->sampler.descriptor, 32), 0)
        << "the sampling record followed";
    // Minification is GL_NEAREST and magnification still the initial GL_LINEAR. One linear filter
    // is enough to set the linear flag, and without a mipmap filter the other flag must be clear.
    EXPECT_EQ(theirs->flags & (GLES_TEXTURE_MIPMAP_FILTER | GLES_TEXTURE_LINEAR), GLES_TEXTURE_LINEAR)
        << "nearest minification, linear magnification";
    GLint v = 0;
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, &v);
    EXPECT_EQ(v, GL_MIRRORED_REPEAT);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_R, &v);
    EXPECT_EQ(v, GL_ONE);
    GLfloat f = 0;
    glGetTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_MAX_LOD, &f);
    EXPECT_EQ(f, 3.5f);
    EXPECT_EQ(take_error_of(other), no_error);
    // The first context becomes current again before the other is deleted, so the deleted one is
    // not left current.
    gles_test_set_current_context(ctx);
    gles_context_delete(other);
}

/* ---- Descriptor selection ---- */

TEST_F(texture_param_test, the_state_decides_between_storage_and_dummy)
{
    // The 1024 bytes cover the largest upload, 4 x 4 texels of 4 bytes, which is 64. The contents
    // do not matter to the selection.
    std::vector<uint8_t> texels(64 * 16, 0);
    struct selection {
        const char *what;
        std::function<void()> setup;
        bool dummy;
    };
    const auto define = [&](GLenum internal, GLenum format, GLenum type, GLint level = 0, GLsizei size = 4) {
        glTexImage2D(GL_TEXTURE_2D, level, (GLint)internal, size, size, 0, format, type, texels.data());
    };
    const auto filters = [](GLenum min, GLenum mag) {
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, (GLint)min);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, (GLint)mag);
    };
    // The order matters: a case without new_texture() goes on with the texture and filters of the
    // one before it. GL_R32F cannot be filtered linearly, and a depth texture can only when it
    // compares, so these turn to the dummy although their base level is complete.
    const selection cases[] = {
        { "a fresh texture", [&] { new_texture(); }, true },
        { "GL_R32F filtered linearly",
          [&] { define(GL_R32F, GL_RED, GL_FLOAT); filters(GL_LINEAR, GL_LINEAR); }, true },
        { "GL_R32F with GL_NEAREST", [&] { filters(GL_NEAREST, GL_NEAREST); }, false },
        { "a depth texture filtered linearly",
          [&] { new_texture(); define(GL_DEPTH_COMPONENT16, GL_DEPTH_COMPONENT, GL_UNSIGNED_SHORT); filters(GL_LINEAR, GL_LINEAR); },
          true },
        { "the depth texture comparing",
          [] { glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE); }, false },
        { "complete at the base level with a linear min filter",
          [&] { new_texture(); define(GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE); filters(GL_LINEAR, GL_LINEAR); }, false },
        { "the same with a mipmap min filter", [&] { filters(GL_LINEAR_MIPMAP_LINEAR, GL_LINEAR); }, true },
        { "the chain completed", [&] {
              // A 4 x 4 base level needs levels of 2 x 2 and 1 x 1 for a full chain. With a max
              // level of 1, as in the next case, levels 0 and 1 suffice.
              define(GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 1, 2);
              define(GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 2, 1);
          }, false },
        { "max level below the base level's chain end", [] { glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 1); },
          false },
    };
    for (const selection &c : cases) {
        c.setup();
        // Checked before the selection, so that a refused upload is not taken for an incomplete
        // texture.
        EXPECT_EQ(take_error(), no_error) << c.what;
        EXPECT_EQ(samples_dummy(), c.dummy) << c.what;
    }
}

TEST_F(texture_param_test, a_bound_sampler_object_overrides_the_texture_state)
{
    const uint8_t texel[4] = { 1, 2, 3, 4 };
    new_texture(GL_TEXTURE_EXTERNAL_OES);
    GLuint sampler = 0;
    glGenSamplers(1, &sampler);
    glBindSampler(0, sampler);
    glSamplerParameteri(sampler, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glSamplerParameteri(sampler, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    // GL_REPEAT is refused as a parameter of an external texture, but a sampler object is not tied
    // to a target and accepts it. The conflict therefore has to be caught when the descriptor is
    // selected.
    glSamplerParameteri(sampler, GL_TEXTURE_WRAP_T, GL_REPEAT);
    int mip, own;
    gles_texture_instance *ext = bound(GLES_TEXTURE_EXTERNAL);
    ASSERT_NE(gles_texture_select_descriptor(ext, 1, 0, &mip, &own), nullptr);
    EXPECT_EQ(gles_texture_select_descriptor(ext, 0, 0, &mip, &own), ctx->textures.dummy_records[GLES_TEXTURE_EXTERNAL])
        << "an external texture sampled with GL_REPEAT";
    EXPECT_EQ(own, 0);

    /* A complete 2D texture at unit 0: the sampler decides between the
     * plain and the mipmapped descriptor. */
    new_texture();
    // At 1 x 1 the base level is also the end of the chain, so the texture is complete with and
    // without mipmaps and the sampler's filter alone decides between the two records.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, texel);
    gles_texture_instance *flat = bound();
    ASSERT_NE(gles_texture_select_descriptor(flat, 1, 0, &mip, &own), nullptr);
    // The sampler was bound before this texture existed. Unbinding and binding it again shows that
    // the bind itself updates the slot.
    glBindSampler(0, 0);
    glBindSampler(0, sampler);
    EXPECT_EQ(slot_texture(0), flat->records[0]) << "binding the sampler hands the plain descriptor over";
    EXPECT_EQ(slot_sampler(0), &gles_sampler_bound(ctx, 0)->record);

    glSamplerParameteri(sampler, GL_TEXTURE_WRAP_S, GL_MIRRORED_REPEAT);
    EXPECT_EQ(slot_texture(0), flat->records[0]);
    // The counter is compared with this earlier reading rather than with a fixed number, since the
    // calls above may have raised it already.
    const uint32_t before = glesp_sampler_reselections;
    glSamplerParameteri(sampler, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    EXPECT_EQ(glesp_sampler_reselections, before) << "a wrap mode chooses nothing again";
    glSamplerParameteri(sampler, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    EXPECT_GT(glesp_sampler_reselections, before);
    EXPECT_EQ(slot_texture(0), flat->records[1]) << "a mipmap filter takes the mipmapped descriptor";
    glBindSampler(0, 0);
    EXPECT_EQ(slot_sampler(0), &flat->sampler) << "without a sampler the texture's own state applies";
    EXPECT_EQ(take_error(), no_error);
}

TEST_F(texture_param_test, filter_changes_hand_the_new_choice_to_every_unit)
{
    std::vector<uint8_t> texels(64, 0);
    const GLuint name = new_texture();
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R32F, 2, 2, 0, GL_RED, GL_FLOAT, texels.data());
    // Both filters must be GL_NEAREST for GL_R32F to be sampled from its storage. This gives the
    // starting point from which one filter change leads to the dummy.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glActiveTexture(GL_TEXTURE7);
    glBindTexture(GL_TEXTURE_2D, name);
    gles_texture_instance *i = bound();
    int mip, own;
    ASSERT_NE(gles_texture_select_descriptor(i, 1, 7, &mip, &own), nullptr);
    // Unit 0 is active again when the filter changes, so unit 7 can only get the new choice if the
    // update looks beyond the active unit.
    glActiveTexture(GL_TEXTURE0);
    gles_texture_reselect_units(i);
    EXPECT_EQ(slot_texture(7), i->records[0]);
    EXPECT_EQ(slot_texture(0), i->records[0]);
    // Magnification alone turns linear, which is enough to make the texture unusable. The texture
    // halves of both slots change to the dummy while the sampler halves still point to the
    // texture's own state.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    for (uint32_t unit : { 0u, 7u }) {
        EXPECT_EQ(slot_texture(unit), ctx->textures.dummy_records[GLES_TEXTURE_2D])
            << "linear filtering of an unfilterable format at unit " << unit;
        EXPECT_EQ(slot_sampler(unit), &i->sampler);
    }
    EXPECT_EQ(take_error(), no_error);
}

/* ---- ES 1.1 ---- */

class texture_param_es1_test : public gles_two_contexts_test {};

TEST_F(texture_param_es1_test, es1_limits_its_targets_and_pnames)
{
    current(1);
    // The first calls fail for different reasons: a pname ES 1.1 lacks, then two targets it does
    // not accept here, then a value other than GL_TRUE or GL_FALSE. The external target is refused
    // even with a pname that is valid for 2D.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_R, GL_REPEAT);
    EXPECT_EQ(take_error(es1), err(GLES_INVALID_ENUM, 11));
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    EXPECT_EQ(take_error(es1), err(GLES_INVALID_ENUM, 53));
    glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_GENERATE_MIPMAP, GL_TRUE);
    EXPECT_EQ(take_error(es1), err(GLES_INVALID_ENUM, 53));
    glTexParameteri(GL_TEXTURE_2D, GL_GENERATE_MIPMAP, 2);
    EXPECT_EQ(take_error(es1), err(GLES_INVALID_ENUM, 65));
    glTexParameteri(GL_TEXTURE_2D, GL_GENERATE_MIPMAP, GL_TRUE);
    const GLfloat crop[4] = { 16.0f, 8.0f, 32.0f, 16.0f };
    // The rectangle is set as floats and read back below as integers, so both entries must reach
    // the same stored values.
    glTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_CROP_RECT_OES, crop);
    EXPECT_EQ(take_error(es1), no_error);
    GLint v[4] = {};
    glGetTexParameteriv(GL_TEXTURE_2D, GL_GENERATE_MIPMAP, v);
    EXPECT_EQ(v[0], 1);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_CROP_RECT_OES, v);
    EXPECT_EQ(std::vector<GLint>(v, v + 4), (std::vector<GLint>{ 16, 8, 32, 16 }));
    GLfloat f = 0;
    // An enum read through the float query comes back as its number, here the initial
    // magnification filter.
    glGetTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &f);
    EXPECT_EQ(f, (GLfloat)GL_LINEAR);
    EXPECT_EQ(take_error(es1), no_error);
}

} // namespace
