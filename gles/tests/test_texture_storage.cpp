/* Immutable texture storage through the gl entry points: the validation
 * order of glTexStorage2D, glTexStorage3D and the multisample forms, the
 * images an allocation makes, immutability, and a failed allocation that
 * leaves the texture usable. */
#include <algorithm>
#include <functional>

#include "gles_buffer_test_util.h"

namespace {

// The fixture pairs GL calls with a look at the driver's own texture structures. A test binds a
// fresh texture with new_texture(), issues a storage command, takes the recorded error, then
// inspects the result. The inspection helpers take a target rather than a name and read whatever
// is bound there at that moment, so the binding must come first and must not change in between.
// The failure counter glesp_texture_storage_fail_at is a global shared with the driver and is put
// back to 0 after each test.
class texture_storage_test : public gles_context_test {
protected:
    // The counter outlives the context, so a value left armed would make an allocation in a later
    // test fail. The last test does end with it set to images + 1 and relies on this reset.
    void TearDown() override
    {
        glesp_texture_storage_fail_at = 0;
        gles_context_test::TearDown();
    }
    // Maps a GL target to the driver's binding index. The default covers GL_TEXTURE_2D but also
    // swallows unlisted targets: a test for a new target needs its own case here, or the helpers
    // would quietly inspect the 2D binding.
    static uint32_t target_index(GLenum target)
    {
        switch (target) {
        case GL_TEXTURE_CUBE_MAP: return GLES_TEXTURE_CUBE;
        case GL_TEXTURE_3D: return GLES_TEXTURE_3D;
        case GL_TEXTURE_2D_ARRAY: return GLES_TEXTURE_2D_ARRAY;
        case GL_TEXTURE_2D_MULTISAMPLE: return GLES_TEXTURE_2D_MS;
        case GL_TEXTURE_2D_MULTISAMPLE_ARRAY: return GLES_TEXTURE_2D_MS_ARRAY;
        case GL_TEXTURE_CUBE_MAP_ARRAY: return GLES_TEXTURE_CUBE_ARRAY;
        default: return GLES_TEXTURE_2D;
        }
    }
    // Reads the binding of the fixture's ctx, not of the current context. A test that works in a
    // second context has to call gles_texture_bound() with that context itself.
    gles_texture_instance *bound(GLenum target) { return gles_texture_bound(ctx, target_index(target)); }
    // Leaves the new texture bound, which is what most callers want it for; the returned name
    // matters where another context must bind the same texture.
    GLuint new_texture(GLenum target)
    {
        GLuint name = 0;
        glGenTextures(1, &name);
        glBindTexture(target, name);
        return name;
    }
    GLint parameter(GLenum target, GLenum pname)
    {
        // No expected value is -1, so a query that fails and writes nothing cannot pass for an
        // answer of 0 or 1.
        GLint v = -1;
        glGetTexParameteriv(target, pname, &v);
        return v;
    }
    /* Images of the bound texture that have storage. */
    uint32_t images_with_storage(GLenum target)
    {
        gles_texture_instance *i = bound(target);
        uint32_t n = 0;
        // The images lie in one flat array of levels x layers x faces slots. A slot may be null,
        // or hold an image without a surface template; neither counts as storage. With no levels
        // the product is 0 and the array is not touched.
        for (uint32_t k = 0; k < (uint32_t)i->levels * i->layers * i->faces; ++k)
            n += i->images[k] && i->images[k]->fb.tmpl ? 1 : 0;
        return n;
    }
    // Returns null for an index past the array or for an empty slot. Unlike images_with_storage()
    // it does not look at the template, so a non-null result alone does not prove storage. The
    // pointer is borrowed from the texture: do not keep it across a call that respecifies the
    // images. Mind the argument order, face before layer.
    const gles_fb_image *level_image(GLenum target, uint32_t level, uint32_t face = 0, uint32_t layer = 0)
    {
        gles_texture_instance *i = bound(target);
        const uint32_t k = gles_texture_image_index(i, level, face, layer);
        // The bound is tested before the slot is read, so asking for a level the texture lacks
        // yields null instead of reading past the array.
        return k < (uint32_t)i->levels * i->layers * i->faces && i->images[k] ? &i->images[k]->fb : nullptr;
    }
};

/* Every refusal in the order the commands check, each on a fresh texture
 * of the target it names; a refused command leaves the texture mutable. */
TEST_F(texture_storage_test, commands_check_in_order_and_refusals_change_nothing)
{
    struct storage_case {
        const char *what;
        GLenum bind;
        // Deferred in a function so that the texture is bound before the command runs.
        std::function<void()> call;
        // Both parts are compared. The second number separates checks that raise the same GL
        // error: width 0 and height 0 are both GLES_INVALID_VALUE, but 30 and 31.
        gles_test_error error;
    };
    const GLenum astc3d = GL_COMPRESSED_RGBA_ASTC_3x3x3_OES;
    // Rows that break two rules at once pin the order of the checks. A 64x32 cube map with 8
    // levels is both too deep (64 allows 7) and not square, and the level error must win. Likewise
    // 32 levels on a 3D target through the 2D command report the levels, while 4 levels at 16x16,
    // within the limit of 5, get as far as the target error. The level limit is the number of
    // halvings of the largest size down to 1, plus one: 256 gives 9, and a 2x2x16 3D texture gives
    // 5 because its depth counts. Keep other arguments valid when adding a single-fault row.
    const storage_case cases[] = {
        { "2D width 0 is refused as negative", GL_TEXTURE_2D,
          [] { glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, 0, 4); }, err(GLES_INVALID_VALUE, 30) },
        { "2D height 0", GL_TEXTURE_2D, [] { glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, 4, 0); },
          err(GLES_INVALID_VALUE, 31) },
        { "no levels", GL_TEXTURE_2D, [] { glTexStorage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 4, 4); },
          err(GLES_INVALID_VALUE, 77) },
        { "256 allows 9 levels, not 10", GL_TEXTURE_2D,
          [] { glTexStorage2D(GL_TEXTURE_2D, 10, GL_RGBA8, 256, 256); }, err(GLES_INVALID_OPERATION, 79) },
        { "256 with 9 levels", GL_TEXTURE_2D, [] { glTexStorage2D(GL_TEXTURE_2D, 9, GL_RGBA8, 256, 256); },
          no_error },
        { "32 levels before the target", GL_TEXTURE_3D,
          [] { glTexStorage2D(GL_TEXTURE_3D, 32, GL_RGBA8, 4, 4); }, err(GLES_INVALID_OPERATION, 79) },
        { "a 3D target through the 2D command", GL_TEXTURE_3D,
          [] { glTexStorage2D(GL_TEXTURE_3D, 4, GL_RGBA8, 16, 16); }, err(GLES_INVALID_ENUM, 53) },
        { "2D wider than 8192", GL_TEXTURE_2D, [] { glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, 8193, 1); },
          err(GLES_INVALID_VALUE, 80) },
        { "a 64x32 cube map", GL_TEXTURE_CUBE_MAP,
          [] { glTexStorage2D(GL_TEXTURE_CUBE_MAP, 1, GL_RGBA8, 64, 32); }, err(GLES_INVALID_VALUE, 80) },
        { "a 64x32 cube map with 8 levels: the level count first", GL_TEXTURE_CUBE_MAP,
          [] { glTexStorage2D(GL_TEXTURE_CUBE_MAP, 8, GL_RGBA8, 64, 32); }, err(GLES_INVALID_OPERATION, 79) },
        { "an unsized internal format", GL_TEXTURE_2D, [] { glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA, 4, 4); },
          err(GLES_INVALID_ENUM, 140) },
        { "a paletted format has no storage form", GL_TEXTURE_2D,
          [] { glTexStorage2D(GL_TEXTURE_2D, 1, GL_PALETTE4_RGB8_OES, 4, 4); }, err(GLES_INVALID_ENUM, 140) },
        { "3D ASTC through the 2D command", GL_TEXTURE_2D,
          [=] { glTexStorage2D(GL_TEXTURE_2D, 1, astc3d, 4, 4); }, err(GLES_INVALID_OPERATION, 34) },
        { "2D array 4x4 with 3 levels", GL_TEXTURE_2D_ARRAY,
          [] { glTexStorage3D(GL_TEXTURE_2D_ARRAY, 3, GL_RGBA8, 4, 4, 2); }, no_error },
        { "2D array 4x4 with 4 levels", GL_TEXTURE_2D_ARRAY,
          [] { glTexStorage3D(GL_TEXTURE_2D_ARRAY, 4, GL_RGBA8, 4, 4, 2); }, err(GLES_INVALID_OPERATION, 79) },
        { "3D levels count the depth", GL_TEXTURE_3D,
          [] { glTexStorage3D(GL_TEXTURE_3D, 5, GL_RGBA8, 2, 2, 16); }, no_error },
        { "3D deeper than 4096", GL_TEXTURE_3D, [] { glTexStorage3D(GL_TEXTURE_3D, 1, GL_RGBA8, 1, 1, 4097); },
          err(GLES_INVALID_VALUE, 80) },
        { "2D array deeper than 256", GL_TEXTURE_2D_ARRAY,
          [] { glTexStorage3D(GL_TEXTURE_2D_ARRAY, 1, GL_RGBA8, 1, 1, 257); }, err(GLES_INVALID_VALUE, 80) },
        { "cube map array of depth 13", GL_TEXTURE_CUBE_MAP_ARRAY,
          [] { glTexStorage3D(GL_TEXTURE_CUBE_MAP_ARRAY, 1, GL_RGBA8, 8, 8, 13); }, err(GLES_INVALID_VALUE, 80) },
        { "cube map array not square", GL_TEXTURE_CUBE_MAP_ARRAY,
          [] { glTexStorage3D(GL_TEXTURE_CUBE_MAP_ARRAY, 1, GL_RGBA8, 8, 4, 6); }, err(GLES_INVALID_VALUE, 80) },
        { "depth 0 before the target", GL_TEXTURE_2D, [] { glTexStorage3D(GL_TEXTURE_2D, 1, GL_RGBA8, 4, 4, 0); },
          err(GLES_INVALID_VALUE, 127) },
        { "3D width 0", GL_TEXTURE_3D, [] { glTexStorage3D(GL_TEXTURE_3D, 1, GL_RGBA8, 0, 4, 4); },
          err(GLES_INVALID_VALUE, 125) },
        { "3D height 0", GL_TEXTURE_3D, [] { glTexStorage3D(GL_TEXTURE_3D, 1, GL_RGBA8, 4, 0, 4); },
          err(GLES_INVALID_VALUE, 126) },
        { "3D no levels", GL_TEXTURE_3D, [] { glTexStorage3D(GL_TEXTURE_3D, 0, GL_RGBA8, 4, 4, 4); },
          err(GLES_INVALID_VALUE, 79) },
        { "a 2D target through the 3D command", GL_TEXTURE_2D,
          [] { glTexStorage3D(GL_TEXTURE_2D, 1, GL_RGBA8, 4, 4, 1); }, err(GLES_INVALID_ENUM, 53) },
        { "ETC2 on a 3D texture", GL_TEXTURE_3D,
          [] { glTexStorage3D(GL_TEXTURE_3D, 1, GL_COMPRESSED_RGB8_ETC2, 4, 4, 4); },
          err(GLES_INVALID_OPERATION, 34) },
        { "3D ASTC on a 2D array", GL_TEXTURE_2D_ARRAY,
          [=] { glTexStorage3D(GL_TEXTURE_2D_ARRAY, 1, astc3d, 4, 4, 4); }, err(GLES_INVALID_OPERATION, 34) },
        { "3D ASTC on a 3D texture", GL_TEXTURE_3D, [=] { glTexStorage3D(GL_TEXTURE_3D, 1, astc3d, 6, 6, 6); },
          no_error },
        { "ETC2 on a 2D array", GL_TEXTURE_2D_ARRAY,
          [] { glTexStorage3D(GL_TEXTURE_2D_ARRAY, 2, GL_COMPRESSED_RGB8_ETC2, 8, 8, 3); }, no_error },
        { "depth on a 3D texture", GL_TEXTURE_3D,
          [] { glTexStorage3D(GL_TEXTURE_3D, 1, GL_DEPTH_COMPONENT16, 4, 4, 4); },
          err(GLES_INVALID_OPERATION, 34) },
        { "17 samples", GL_TEXTURE_2D_MULTISAMPLE,
          [] { glTexStorage2DMultisample(GL_TEXTURE_2D_MULTISAMPLE, 17, GL_RGBA8, 4, 4, GL_TRUE); },
          err(GLES_INVALID_OPERATION, 163) },
        { "no samples", GL_TEXTURE_2D_MULTISAMPLE,
          [] { glTexStorage2DMultisample(GL_TEXTURE_2D_MULTISAMPLE, 0, GL_RGBA8, 4, 4, GL_TRUE); },
          err(GLES_INVALID_VALUE, 163) },
        { "negative samples", GL_TEXTURE_2D_MULTISAMPLE,
          [] { glTexStorage2DMultisample(GL_TEXTURE_2D_MULTISAMPLE, -1, GL_RGBA8, 4, 4, GL_TRUE); },
          err(GLES_INVALID_VALUE, 164) },
        { "multisample on the 2D target", GL_TEXTURE_2D,
          [] { glTexStorage2DMultisample(GL_TEXTURE_2D, 4, GL_RGBA8, 4, 4, GL_TRUE); },
          err(GLES_INVALID_ENUM, 53) },
        { "multisample of a compressed format", GL_TEXTURE_2D_MULTISAMPLE,
          [] { glTexStorage2DMultisample(GL_TEXTURE_2D_MULTISAMPLE, 4, GL_COMPRESSED_RGB8_ETC2, 4, 4, GL_TRUE); },
          err(GLES_INVALID_ENUM, 140) },
        { "multisample array deeper than 256", GL_TEXTURE_2D_MULTISAMPLE_ARRAY,
          [] { glTexStorage3DMultisample(GL_TEXTURE_2D_MULTISAMPLE_ARRAY, 4, GL_RGBA8, 4, 4, 257, GL_TRUE); },
          err(GLES_INVALID_VALUE, 80) },
        { "multisample array depth 0", GL_TEXTURE_2D_MULTISAMPLE_ARRAY,
          [] { glTexStorage3DMultisample(GL_TEXTURE_2D_MULTISAMPLE_ARRAY, 4, GL_RGBA8, 4, 4, 0, GL_TRUE); },
          err(GLES_INVALID_VALUE, 127) },
        { "multisample array on a 2D array", GL_TEXTURE_2D_ARRAY,
          [] { glTexStorage3DMultisample(GL_TEXTURE_2D_ARRAY, 4, GL_RGBA8, 4, 4, 2, GL_TRUE); },
          err(GLES_INVALID_ENUM, 53) },
    };
    for (const storage_case &c : cases) {
        // A fresh texture for each row, since an accepted row makes its texture immutable and
        // would turn the next row's result into a different error.
        new_texture(c.bind);
        c.call();
        EXPECT_EQ(take_error(), c.error) << c.what;
        if (!(c.error == no_error)) {
            // The error alone would not show a command that failed halfway, so the immutable flag
            // and the image count are checked as well.
            EXPECT_EQ(parameter(c.bind, GL_TEXTURE_IMMUTABLE_FORMAT), 0) << c.what;
            EXPECT_EQ(images_with_storage(c.bind), 0u) << c.what;
        } else {
            EXPECT_EQ(parameter(c.bind, GL_TEXTURE_IMMUTABLE_FORMAT), 1) << c.what;
        }
        // Drops whatever the queries above may have recorded, so that the next row sees the error
        // of its own command.
        take_error();
    }
}

/* What an allocation makes: every level, face and layer at the halved
 * sizes, the level count, and no further specification. */
TEST_F(texture_storage_test, allocation_defines_every_image_and_stays_immutable)
{
    struct shape_case {
        GLenum target;
        std::function<void()> call;
        // Layers are whole array elements. For a cube map array the depth passed to GL counts
        // faces, so 12 becomes 2 layers of 6 faces.
        uint32_t levels, faces, layers;
        // Depth is that of one image, so it is 1 for the array targets, whose layers do not shrink
        // from level to level; for the 3D texture it is halved like the other sizes.
        uint32_t width, height, depth; /* of level 0 */
    };
    // The sizes are uneven on purpose of the halving check: 20x6 goes to 10x3 and 5x1, and 8x2x16
    // goes to 4x1x8, 2x1x4 and 1x1x2, so its height reaches 1 two levels before the last.
    const shape_case cases[] = {
        { GL_TEXTURE_2D, [] { glTexStorage2D(GL_TEXTURE_2D, 3, GL_RGBA8, 20, 6); }, 3, 1, 1, 20, 6, 1 },
        { GL_TEXTURE_CUBE_MAP, [] { glTexStorage2D(GL_TEXTURE_CUBE_MAP, 2, GL_RGB565, 8, 8); }, 2, 6, 1, 8, 8, 1 },
        { GL_TEXTURE_3D, [] { glTexStorage3D(GL_TEXTURE_3D, 4, GL_R8, 8, 2, 16); }, 4, 1, 1, 8, 2, 16 },
        { GL_TEXTURE_2D_ARRAY, [] { glTexStorage3D(GL_TEXTURE_2D_ARRAY, 2, GL_RGBA8, 4, 4, 5); }, 2, 1, 5, 4, 4, 1 },
        { GL_TEXTURE_CUBE_MAP_ARRAY, [] { glTexStorage3D(GL_TEXTURE_CUBE_MAP_ARRAY, 3, GL_RGBA8, 4, 4, 12); }, 3, 6,
          2, 4, 4, 1 },
    };
    for (const shape_case &c : cases) {
        new_texture(c.target);
        c.call();
        // Stops the test here on failure, because the loops below would otherwise examine images
        // that were not made.
        ASSERT_EQ(take_error(), no_error) << c.target;
        EXPECT_EQ(parameter(c.target, GL_TEXTURE_IMMUTABLE_LEVELS), (GLint)c.levels) << c.target;
        // For the cube map array this is 3 x 6 x 2 = 36 images.
        EXPECT_EQ(images_with_storage(c.target), c.levels * c.faces * c.layers) << c.target;
        for (uint32_t y = 0; y < c.layers; ++y)
            for (uint32_t l = 0; l < c.levels; ++l)
                for (uint32_t f = 0; f < c.faces; ++f) {
                    const gles_fb_image *image = level_image(c.target, l, f, y);
                    ASSERT_NE(image, nullptr);
                    // A shift can reach 0 while another size is still larger: the 3D texture's
                    // height of 2 shifted by 2 is 0, and the level must still be 1 high.
                    EXPECT_EQ(image->width, std::max(c.width >> l, 1u)) << c.target << " " << l;
                    EXPECT_EQ(image->height, std::max(c.height >> l, 1u)) << c.target << " " << l;
                    EXPECT_EQ(image->depth, std::max(c.depth >> l, 1u)) << c.target << " " << l;
                }
        // Completeness must not ask for the full pyramid. 20x6 would need 5 levels to reach 1x1,
        // yet the 3 allocated ones are expected to count as mipmap complete.
        EXPECT_EQ(gles_texture_check_completeness(bound(c.target)), (uint32_t)GLES_COMPLETE_MIPMAP) << c.target;
        /* Immutable: neither a second allocation nor a redefinition. */
        c.call();
        // The arguments are the ones that just succeeded, so immutability is the one thing left to
        // refuse them.
        EXPECT_EQ(take_error(), err(GLES_INVALID_OPERATION, 154)) << c.target;
    }
    // Binding 0 selects the default texture, which cannot be given immutable storage. Its number
    // 138 differs from the 154 of a texture that already has storage; both the 2D and the 3D
    // command are tried.
    glBindTexture(GL_TEXTURE_2D, 0);
    glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, 4, 4);
    EXPECT_EQ(take_error(), err(GLES_INVALID_OPERATION, 138));
    glBindTexture(GL_TEXTURE_2D_ARRAY, 0);
    glTexStorage3D(GL_TEXTURE_2D_ARRAY, 1, GL_RGBA8, 4, 4, 1);
    EXPECT_EQ(take_error(), err(GLES_INVALID_OPERATION, 138));

    new_texture(GL_TEXTURE_2D);
    glTexStorage2D(GL_TEXTURE_2D, 2, GL_RGBA8, 4, 4);
    // Size and format agree with the existing level 0, so the refusal does not come from a
    // mismatch.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    EXPECT_EQ(take_error(), err(GLES_INVALID_OPERATION, 154));
    const uint8_t texel[4] = { 1, 2, 3, 4 };
    // Level 1 of a 4x4 texture is 2x2, so this writes its last texel, at (1, 1).
    glTexSubImage2D(GL_TEXTURE_2D, 1, 1, 1, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, texel);
    EXPECT_EQ(take_error(), no_error) << "sub-images still write immutable storage";
}

/* A mutable texture's images, even at levels the storage does not have,
 * are gone once it is given storage. */
TEST_F(texture_storage_test, storage_replaces_the_images_of_a_mutable_texture)
{
    new_texture(GL_TEXTURE_2D);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 64, 64, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    // 64 >> 5 is 2, so this is a proper level 5 of the 64x64 image, with levels 1 to 4 left
    // undefined. It lies beyond the two levels allocated next.
    glTexImage2D(GL_TEXTURE_2D, 5, GL_RGBA, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    ASSERT_EQ(take_error(), no_error);
    glTexStorage2D(GL_TEXTURE_2D, 2, GL_RGB565, 16, 16);
    ASSERT_EQ(take_error(), no_error);
    EXPECT_EQ(parameter(GL_TEXTURE_2D, GL_TEXTURE_IMMUTABLE_LEVELS), 2);
    // A surviving level 5 would make this 3.
    EXPECT_EQ(images_with_storage(GL_TEXTURE_2D), 2u);
    EXPECT_EQ(level_image(GL_TEXTURE_2D, 0)->width, 16u);
    // Size and format both differ from the mutable image's, so a level 0 that was kept instead of
    // replaced fails here or on the width.
    EXPECT_EQ(level_image(GL_TEXTURE_2D, 0)->format, gles_format_find_uncompressed(GL_RGB565, 1));
    EXPECT_EQ(gles_texture_check_completeness(bound(GL_TEXTURE_2D)), (uint32_t)GLES_COMPLETE_MIPMAP);
}

/* The sample count and fixed locations of multisample storage. */
TEST_F(texture_storage_test, multisample_storage_takes_a_supported_sample_count)
{
    new_texture(GL_TEXTURE_2D_MULTISAMPLE);
    // Three samples are requested and four are expected below: the count is raised to a supported
    // one, not refused and not lowered.
    glTexStorage2DMultisample(GL_TEXTURE_2D_MULTISAMPLE, 3, GL_RGBA8, 16, 8, GL_FALSE);
    ASSERT_EQ(take_error(), no_error);
    const gles_fb_image *image = level_image(GL_TEXTURE_2D_MULTISAMPLE, 0);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->samples, 4u);
    EXPECT_EQ(image->width, 16u);
    // The choice is kept twice, as a flag on the texture and as a field of each image, and the two
    // must agree.
    EXPECT_EQ(gles_texture_of(bound(GL_TEXTURE_2D_MULTISAMPLE))->base.flags & GLES_TEXTURE_FIXED_LOCATIONS, 0u);
    EXPECT_EQ(image->fixed_locations, 0u);

    new_texture(GL_TEXTURE_2D_MULTISAMPLE_ARRAY);
    glTexStorage3DMultisample(GL_TEXTURE_2D_MULTISAMPLE_ARRAY, 8, GL_RGBA8, 4, 4, 3, GL_TRUE);
    ASSERT_EQ(take_error(), no_error);
    EXPECT_EQ(images_with_storage(GL_TEXTURE_2D_MULTISAMPLE_ARRAY), 3u);
    // Level 0, face 0, layer 2: the last of the three layers, so the sample count must have
    // reached beyond the first image.
    EXPECT_EQ(level_image(GL_TEXTURE_2D_MULTISAMPLE_ARRAY, 0, 0, 2)->samples, 8u);
    EXPECT_NE(gles_texture_of(bound(GL_TEXTURE_2D_MULTISAMPLE_ARRAY))->base.flags & GLES_TEXTURE_FIXED_LOCATIONS,
              0u);

    /* Integer colour has no multisample count here. */
    new_texture(GL_TEXTURE_2D_MULTISAMPLE);
    // The count of 2 is refused with the same error that 17 samples get for GL_RGBA8, so the
    // sample limit depends on the format.
    glTexStorage2DMultisample(GL_TEXTURE_2D_MULTISAMPLE, 2, GL_RGBA8UI, 4, 4, GL_TRUE);
    EXPECT_EQ(take_error(), err(GLES_INVALID_OPERATION, 163));
}

/* Another context sees the sample locations the storage call chose in
 * its own image instances, which framebuffer completeness compares. */
TEST_F(texture_storage_test, other_contexts_see_the_chosen_sample_locations)
{
    const GLuint name = new_texture(GL_TEXTURE_2D_MULTISAMPLE);
    glTexStorage2DMultisample(GL_TEXTURE_2D_MULTISAMPLE, 4, GL_RGBA8, 8, 8, GL_FALSE);
    ASSERT_EQ(take_error(), no_error);
    // Created after the storage call and sharing with ctx, so it takes no part in the call and has
    // to pick up the choice from the shared texture.
    gles_context *other = create(3, 2, ctx);
    ASSERT_NE(other, nullptr);
    gles_test_set_current_context(other);
    glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, name);
    // bound() would return the instance of ctx; the instance under test is the one that belongs to
    // `other`.
    gles_texture_instance *instance = gles_texture_bound(other, GLES_TEXTURE_2D_MS);
    ASSERT_NE(instance->images, nullptr);
    ASSERT_NE(instance->images[0], nullptr);
    EXPECT_EQ(instance->images[0]->fb.fixed_locations, 0u);
    // Starts at -1 so that a query which writes nothing is not mistaken for GL_FALSE.
    GLint locations = -1;
    glGetTexLevelParameteriv(GL_TEXTURE_2D_MULTISAMPLE, 0, GL_TEXTURE_FIXED_SAMPLE_LOCATIONS, &locations);
    EXPECT_EQ(locations, 0);
    EXPECT_EQ(gles_test_recorded(*other), no_error);
    // Moves off `other` before deleting it, so that the deleted context is not the current one.
    // The second call makes ctx current whatever the delete leaves behind.
    gles_test_set_current_context(ctx);
    gles_context_delete(other);
    gles_test_set_current_context(ctx);
}

/* A definition failing at any image of the allocation leaves the texture
 * mutable and empty, and the next allocation succeeds. */
TEST_F(texture_storage_test, a_failed_definition_at_any_image_leaves_the_texture_usable)
{
    const uint32_t images = 3 * 2 * 6; /* 3 levels, 2 cubes of 6 faces */
    // Counts from 1 because 0 means that no failure is requested. Each value makes a different
    // image the failing one, from the first to the 36th.
    for (uint32_t at = 1; at <= images; ++at) {
        new_texture(GL_TEXTURE_CUBE_MAP_ARRAY);
        glesp_texture_storage_fail_at = at;
        glTexStorage3D(GL_TEXTURE_CUBE_MAP_ARRAY, 3, GL_RGBA8, 8, 8, 12);
        EXPECT_EQ(take_error(), err(GLES_OUT_OF_MEMORY, 2)) << at;
        EXPECT_EQ(parameter(GL_TEXTURE_CUBE_MAP_ARRAY, GL_TEXTURE_IMMUTABLE_FORMAT), 0) << at;
        // Checks the driver's flag as well as the GL query above, since either could be left set
        // on its own.
        EXPECT_EQ(bound(GL_TEXTURE_CUBE_MAP_ARRAY)->flags & GLES_TEXTURE_IMMUTABLE, 0u) << at;
        // At `at` = 36 the 35 images defined before the failure must have been given up again.
        EXPECT_EQ(images_with_storage(GL_TEXTURE_CUBE_MAP_ARRAY), 0u) << at;
        // Disarmed before the retry, which must run without a requested failure.
        glesp_texture_storage_fail_at = 0;
        // Same texture and same arguments: had the failed call left the texture immutable, this
        // one would be refused.
        glTexStorage3D(GL_TEXTURE_CUBE_MAP_ARRAY, 3, GL_RGBA8, 8, 8, 12);
        EXPECT_EQ(take_error(), no_error) << at;
        EXPECT_EQ(images_with_storage(GL_TEXTURE_CUBE_MAP_ARRAY), images) << at;
        EXPECT_EQ(gles_texture_check_completeness(bound(GL_TEXTURE_CUBE_MAP_ARRAY)), (uint32_t)GLES_COMPLETE_MIPMAP)
            << at;
    }
    /* The count-down stops short of the last image: nothing fails. */
    new_texture(GL_TEXTURE_CUBE_MAP_ARRAY);
    // 37 for an allocation of 36 images, which shows that the counter fails nothing by merely
    // being set.
    glesp_texture_storage_fail_at = images + 1;
    glTexStorage3D(GL_TEXTURE_CUBE_MAP_ARRAY, 3, GL_RGBA8, 8, 8, 12);
    EXPECT_EQ(take_error(), no_error);
}

} // namespace
