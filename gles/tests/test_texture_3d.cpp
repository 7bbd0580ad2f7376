/* 3D, 2D array and cube map array images through the gl entry points: the
 * validation order of glTexImage3D and glTexSubImage3D, and random boxes
 * with random unpack state checked against a plain texel model. */
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "gles_buffer_test_util.h"

namespace {

// Uploads texels to 3D, array and cube map textures, reads them back and compares them byte by
// byte with values computed on the CPU. The first fixture reads an image through the copy engine
// and serves the random test, which repeats each upload in a plain byte array. The second fixture
// builds on it and reads through a framebuffer attachment with glReadPixels, which also lets it
// check copies, blits and clears. Most of the upload tests run in both the tiled and the linear
// layout, which has to be chosen before a texture is defined. In the validation tables the rows
// share their textures, so the order of the rows matters.
struct box_format {
    GLenum internal, format, type;
    uint32_t bytes;
};

// Texel sizes of 4, 3, 2 and 1 bytes, so that rows often end off the unpack alignment. A row of 5
// RGB8 texels is 15 bytes, which alignment 4 pads to 16.
const box_format box_formats[] = {
    { GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4 },
    { GL_RGB8, GL_RGB, GL_UNSIGNED_BYTE, 3 },
    { GL_RGB565, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, 2 },
    { GL_R8, GL_RED, GL_UNSIGNED_BYTE, 1 },
};

/* The unpack state of one upload, as the application sets it. */
struct unpack_box {
    // Zero in `row_length` or `image_height` means that the width or height of the upload itself
    // is used. The skips count whole rows, texels and images, not bytes.
    GLint row_length, image_height, skip_rows, skip_pixels, skip_images, alignment;
};

/* Where texel (i, j, k) of an upload lies in the client data: written from
 * the pixel-store rules, not from the driver's layout code. */
struct box_layout {
    // All four are in bytes: from one row to the next, from one image to the next, from the start
    // of the data to the first texel, and from the start to just past the last texel.
    size_t pitch, image, first, size;
};

// For a 3x2x2 box of 3-byte texels with alignment 4 and nothing else set, a row is 9 bytes, the
// pitch 12 and an image 24. The upload then ends at 24 + 12 + 9 = 45, not 48, because no padding
// follows the last row. Width, height and depth must be at least 1, since the unsigned `d - 1` and
// `h - 1` would wrap at 0.
box_layout box_layout_of(const unpack_box &u, uint32_t w, uint32_t h, uint32_t d, uint32_t bytes)
{
    const size_t row = (size_t)(u.row_length ? (uint32_t)u.row_length : w) * bytes;
    // Rounds the row up to a multiple of the alignment by integer division: 9 bytes with alignment
    // 4 give (9 + 3) / 4 * 4 = 12.
    const size_t pitch = (row + u.alignment - 1) / u.alignment * u.alignment;
    const size_t image = pitch * (u.image_height ? (uint32_t)u.image_height : h);
    const size_t first = (size_t)u.skip_images * image + (size_t)u.skip_rows * pitch + (size_t)u.skip_pixels * bytes;
    return { pitch, image, first, first + (d - 1) * image + (h - 1) * pitch + (size_t)w * bytes };
}

// A value set in the environment repeats an earlier run; otherwise each run gets a new seed. Base
// 0 lets the variable hold a decimal number, a hexadecimal one with 0x, or an octal one with a
// leading 0.
uint32_t test_seed()
{
    const char *s = getenv("ZUNO_TEST_SEED");
    return s ? (uint32_t)strtoul(s, nullptr, 0) : (uint32_t)std::random_device{}();
}

class texture_3d_test : public gles_context_test {
protected:
    // Takes back the forced layout even when a test stopped at an ASSERT, so that the next test
    // starts with the driver's own choice.
    void TearDown() override
    {
        glesp_texture_layout_override = 0;
        gles_context_test::TearDown();
    }
    gles_texture_instance *bound(uint32_t target) { return gles_texture_bound(ctx, target); }
    // Sets all six values in one call. They are context state and stay until changed, so a value
    // left out here would carry over from the previous upload.
    void set_unpack(const unpack_box &u)
    {
        glPixelStorei(GL_UNPACK_ROW_LENGTH, u.row_length);
        glPixelStorei(GL_UNPACK_IMAGE_HEIGHT, u.image_height);
        glPixelStorei(GL_UNPACK_SKIP_ROWS, u.skip_rows);
        glPixelStorei(GL_UNPACK_SKIP_PIXELS, u.skip_pixels);
        glPixelStorei(GL_UNPACK_SKIP_IMAGES, u.skip_images);
        glPixelStorei(GL_UNPACK_ALIGNMENT, u.alignment);
    }
    /* One image read back through the copy engine once its writes are
     * done, tightly packed; the bytes after it must stay untouched. */
    std::vector<uint8_t> read_back(gles_image_instance *image, const box_format &f, uint32_t w, uint32_t h, uint32_t d)
    {
        // The upload may still be in progress when the gl call returns. Without this wait the copy
        // engine could read texels that have not been written.
        EXPECT_EQ(gles_tracker_wait_writes(ctx, image->fb.tracker), 0);
        uint32_t reason = 0;
        const gles_format_index row = gles_format_from_format_type(f.format, f.type, 0, 1, &reason);
        const size_t slice = (size_t)w * h * f.bytes, size = slice * d;
        // The 64 extra bytes hold a known value. A pitch or a depth that is too large would write
        // into them.
        std::vector<uint8_t> out(size + 64, 0xA5);
        cobj_image_desc desc = {};
        desc.address = (uint64_t)(uintptr_t)out.data();
        // The element step and the row pitch are in bits, but the slice pitch is in bytes. An RGB8
        // row of 5 texels has a step of 24 bits and a row pitch of 120 bits, while its slice pitch
        // is 15 bytes times the height.
        desc.element_step_bits = (int32_t)(f.bytes * 8);
        desc.row_pitch_bits = (int32_t)(w * f.bytes * 8);
        desc.slice_pitch = (int32_t)slice;
        desc.format = gles_format_get_pixel_format(row, 1, COBJ_LAYOUT_LINEAR, 0, 0);
        cobj_surface_view view;
        cobj_surface_view_init(&view, cobj_surface_template_get_instance(image->fb.tmpl));
        // Getting the instance from the template gave the test a reference, and initialising the
        // view took another. Dropping the first one here leaves the view as the holder until it is
        // terminated.
        cobj_surface_instance_release(view.instance); /* the view holds its own */
        EXPECT_EQ(cobj_surface_view_write_linear(&desc, &view), 0);
        cobj_surface_view_term(&view);
        for (size_t i = size; i < out.size(); ++i)
            EXPECT_EQ(out[i], 0xA5) << "guard byte " << i - size;
        // The guard bytes have been checked and are cut off, so the result can be compared
        // directly with a model of the same size.
        out.resize(size);
        return out;
    }
};

/* Every refusal in the order the commands check. */
TEST_F(texture_3d_test, image_commands_check_in_order)
{
    struct image_case {
        const char *what;
        std::function<void()> call;
        gles_test_error error;
    };
    // Each of the three targets has a binding of its own on the unit, so the three textures stay
    // bound side by side and a row picks one by its target.
    GLuint names[3];
    glGenTextures(3, names);
    glBindTexture(GL_TEXTURE_3D, names[0]);
    glBindTexture(GL_TEXTURE_2D_ARRAY, names[1]);
    glBindTexture(GL_TEXTURE_CUBE_MAP_ARRAY, names[2]);
    const uint8_t texels[64] = {};
    // The rows before the 2x2x3 image need 3D level 0 to be undefined, and those after it need it
    // to exist. In that image a box of depth 3 at z 1 ends at 4, past the depth of 3. A cube map
    // array counts layer-faces, so its depth must be a multiple of 6: 7 is refused and 12 makes
    // two cubes. The last layer-face is then 11, where depth 1 fits and depth 2 ends at 13.
    const image_case cases[] = {
        { "negative width", [] { glTexImage3D(GL_TEXTURE_3D, 0, GL_RGBA8, -1, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr); },
          err(GLES_INVALID_VALUE, 30) },
        { "negative height", [] { glTexImage3D(GL_TEXTURE_3D, 0, GL_RGBA8, 1, -1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr); },
          err(GLES_INVALID_VALUE, 31) },
        { "negative depth", [] { glTexImage3D(GL_TEXTURE_3D, 0, GL_RGBA8, 1, 1, -1, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr); },
          err(GLES_INVALID_VALUE, 32) },
        { "a border", [] { glTexImage3D(GL_TEXTURE_3D, 0, GL_RGBA8, 1, 1, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, nullptr); },
          err(GLES_INVALID_VALUE, 76) },
        { "a negative level", [] { glTexImage3D(GL_TEXTURE_3D, -1, GL_RGBA8, 1, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr); },
          err(GLES_INVALID_VALUE, 77) },
        { "a 2D target", [] { glTexImage3D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr); },
          err(GLES_INVALID_ENUM, 53) },
        { "3D level 13", [] { glTexImage3D(GL_TEXTURE_3D, 13, GL_RGBA8, 1, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr); },
          err(GLES_INVALID_VALUE, 77) },
        { "2D array level 13", [] { glTexImage3D(GL_TEXTURE_2D_ARRAY, 13, GL_RGBA8, 1, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr); },
          no_error },
        { "3D level 2 wider than 1024", [] { glTexImage3D(GL_TEXTURE_3D, 2, GL_RGBA8, 1025, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr); },
          err(GLES_INVALID_VALUE, 80) },
        { "2D array of 257 layers", [] { glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA8, 1, 1, 257, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr); },
          err(GLES_INVALID_VALUE, 80) },
        { "cube map array not square", [] { glTexImage3D(GL_TEXTURE_CUBE_MAP_ARRAY, 0, GL_RGBA8, 2, 1, 6, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr); },
          err(GLES_INVALID_VALUE, 80) },
        { "cube map array of 7 layer-faces", [] { glTexImage3D(GL_TEXTURE_CUBE_MAP_ARRAY, 0, GL_RGBA8, 2, 2, 7, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr); },
          err(GLES_INVALID_VALUE, 80) },
        { "a depth format on a 3D texture", [] { glTexImage3D(GL_TEXTURE_3D, 0, GL_DEPTH_COMPONENT16, 1, 1, 1, 0, GL_DEPTH_COMPONENT, GL_UNSIGNED_SHORT, nullptr); },
          err(GLES_INVALID_OPERATION, 34) },
        { "the OES form on a 2D array", [] { glTexImage3DOES(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA8, 1, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr); },
          err(GLES_INVALID_ENUM, 53) },
        { "a sub-image of a level without an image", [&] { glTexSubImage3D(GL_TEXTURE_3D, 0, 0, 0, 0, 1, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, texels); },
          err(GLES_INVALID_OPERATION, 137) },
        { "a 2x2x3 3D image", [] { glTexImage3D(GL_TEXTURE_3D, 0, GL_RGBA8, 2, 2, 3, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr); },
          no_error },
        { "a sub-image past the depth", [&] { glTexSubImage3D(GL_TEXTURE_3D, 0, 0, 0, 1, 1, 1, 3, GL_RGBA, GL_UNSIGNED_BYTE, texels); },
          err(GLES_INVALID_VALUE, 80) },
        { "a negative z offset", [&] { glTexSubImage3D(GL_TEXTURE_3D, 0, 0, 0, -1, 1, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, texels); },
          err(GLES_INVALID_VALUE, 80) },
        { "a sub-image level 13 of a 3D texture", [&] { glTexSubImage3D(GL_TEXTURE_3D, 13, 0, 0, 0, 1, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, texels); },
          err(GLES_INVALID_VALUE, 77) },
        { "a sub-image of the wrong type", [&] { glTexSubImage3D(GL_TEXTURE_3D, 0, 0, 0, 0, 1, 1, 1, GL_RGBA, GL_FLOAT, texels); },
          err(GLES_INVALID_OPERATION, 35) },
        { "a zero-depth sub-image does nothing", [&] { glTexSubImage3D(GL_TEXTURE_3D, 0, 0, 0, 0, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels); },
          no_error },
        { "a null sub-image does nothing", [] { glTexSubImage3D(GL_TEXTURE_3D, 0, 0, 0, 0, 1, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, nullptr); },
          no_error },
        { "a cube map array of two cubes", [] { glTexImage3D(GL_TEXTURE_CUBE_MAP_ARRAY, 0, GL_RGBA8, 2, 2, 12, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr); },
          no_error },
        { "a sub-image of the last layer-face", [&] { glTexSubImage3D(GL_TEXTURE_CUBE_MAP_ARRAY, 0, 0, 0, 11, 2, 2, 1, GL_RGBA, GL_UNSIGNED_BYTE, texels); },
          no_error },
        { "a sub-image past it", [&] { glTexSubImage3D(GL_TEXTURE_CUBE_MAP_ARRAY, 0, 0, 0, 11, 2, 2, 2, GL_RGBA, GL_UNSIGNED_BYTE, texels); },
          err(GLES_INVALID_VALUE, 80) },
    };
    for (const image_case &c : cases) {
        c.call();
        EXPECT_EQ(take_error(), c.error) << c.what;
    }
    gles_texture_instance *cubes = bound(GLES_TEXTURE_CUBE_ARRAY);
    EXPECT_EQ(cubes->layers, 2u);
    // The index takes the level, the face and the cube in that order. Face 5 of cube 1 is
    // layer-face 11, the last of the 12 that were defined.
    EXPECT_NE(cubes->images[gles_texture_image_index(cubes, 0, 5, 1)]->fb.tmpl, nullptr);
    /* Redefining the level with one cube drops the second. */
    glTexImage3D(GL_TEXTURE_CUBE_MAP_ARRAY, 0, GL_RGBA8, 2, 2, 6, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    EXPECT_EQ(take_error(), no_error);
    // The index of the second cube is still valid after the redefinition; its image has merely
    // lost its template. Face 5 of the first cube, checked next, must have kept its own.
    EXPECT_EQ(cubes->images[gles_texture_image_index(cubes, 0, 0, 1)]->fb.tmpl, nullptr);
    EXPECT_NE(cubes->images[gles_texture_image_index(cubes, 0, 5, 0)]->fb.tmpl, nullptr);
}

/* The compressed and copy commands' refusals, in their order. */
TEST_F(texture_3d_test, compressed_and_copy_commands_check_in_order)
{
    struct image_case {
        const char *what;
        std::function<void()> call;
        gles_test_error error;
    };
    // As above, one texture for each target, all bound at the same time. They begin without
    // images, so the rows refused at the start of the table cannot be relying on an existing one.
    GLuint names[3];
    glGenTextures(3, names);
    glBindTexture(GL_TEXTURE_3D, names[0]);
    glBindTexture(GL_TEXTURE_2D_ARRAY, names[1]);
    glBindTexture(GL_TEXTURE_CUBE_MAP_ARRAY, names[2]);
    // Larger than each size passed below, so that even a refused call is given readable data. The
    // contents do not matter, because this test checks errors and whether images exist.
    const std::vector<uint8_t> blocks(4096, 0x3C);
    const GLenum etc2 = GL_COMPRESSED_RGB8_ETC2, astc = GL_COMPRESSED_RGBA_ASTC_4x4_KHR,
                 astc3d = GL_COMPRESSED_RGBA_ASTC_3x3x3_OES;
    const void *data = blocks.data();
    // The accepted sizes are blocks times bytes per block. ETC2 8x8 with 2 layers is 4 * 8 * 2 =
    // 64. 3x3x3 ASTC at 6x6x3 is 2 * 2 * 1 * 16 = 64. 4x4 ASTC at 7x7 with 6 faces is 2 * 2 * 16 *
    // 6 = 384. In that 7x7 image an update 3 wide is accepted at x 4, where it reaches the edge at
    // 7, and refused at x 0, where it ends inside a block. A layer that does not exist counts as a
    // missing image in a 2D array, whereas a 3D slice past the depth is a bad value.
    const image_case cases[] = {
        { "an uncompressed format", [=] { glCompressedTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA8, 4, 4, 1, 0, 64, data); },
          err(GLES_INVALID_ENUM, 34) },
        { "ETC2 on a 3D texture", [=] { glCompressedTexImage3D(GL_TEXTURE_3D, 0, etc2, 8, 8, 2, 0, 64, data); },
          err(GLES_INVALID_OPERATION, 34) },
        { "3D ASTC on a 2D array", [=] { glCompressedTexImage3D(GL_TEXTURE_2D_ARRAY, 0, astc3d, 3, 3, 3, 0, 16, data); },
          err(GLES_INVALID_OPERATION, 34) },
        { "paletted data", [=] { glCompressedTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_PALETTE4_RGB8_OES, 4, 4, 1, 0, 56, data); },
          err(GLES_INVALID_OPERATION, 34) },
        { "the OES form on a 2D array", [=] { glCompressedTexImage3DOES(GL_TEXTURE_2D_ARRAY, 0, etc2, 8, 8, 2, 0, 64, data); },
          err(GLES_INVALID_ENUM, 53) },
        { "a negative size", [=] { glCompressedTexImage3D(GL_TEXTURE_2D_ARRAY, 0, etc2, 8, 8, 2, 0, -1, data); },
          err(GLES_INVALID_VALUE, 43) },
        { "a size one short", [=] { glCompressedTexImage3D(GL_TEXTURE_2D_ARRAY, 0, etc2, 8, 8, 2, 0, 63, data); },
          err(GLES_INVALID_VALUE, 117) },
        { "ETC2 on a 2D array", [=] { glCompressedTexImage3D(GL_TEXTURE_2D_ARRAY, 0, etc2, 8, 8, 2, 0, 64, data); },
          no_error },
        { "3D ASTC on a 3D texture", [=] { glCompressedTexImage3D(GL_TEXTURE_3D, 0, astc3d, 6, 6, 3, 0, 64, data); },
          no_error },
        { "ASTC cube map array", [=] { glCompressedTexImage3D(GL_TEXTURE_CUBE_MAP_ARRAY, 0, astc, 7, 7, 6, 0, 384, data); },
          no_error },
        { "a sub-image off the block grid", [=] { glCompressedTexSubImage3D(GL_TEXTURE_CUBE_MAP_ARRAY, 0, 2, 0, 0, 4, 4, 1, astc, 16, data); },
          err(GLES_INVALID_OPERATION, 80) },
        { "a partial block at the right edge", [=] { glCompressedTexSubImage3D(GL_TEXTURE_CUBE_MAP_ARRAY, 0, 4, 0, 5, 3, 4, 1, astc, 16, data); },
          no_error },
        { "a partial block inside", [=] { glCompressedTexSubImage3D(GL_TEXTURE_CUBE_MAP_ARRAY, 0, 0, 0, 0, 3, 4, 1, astc, 16, data); },
          err(GLES_INVALID_OPERATION, 80) },
        { "a sub-image past the layer-faces", [=] { glCompressedTexSubImage3D(GL_TEXTURE_CUBE_MAP_ARRAY, 0, 0, 0, 5, 4, 4, 2, astc, 32, data); },
          err(GLES_INVALID_OPERATION, 80) },
        { "another format than the image's", [=] { glCompressedTexSubImage3D(GL_TEXTURE_2D_ARRAY, 0, 0, 0, 0, 4, 4, 1, GL_COMPRESSED_RGBA8_ETC2_EAC, 16, data); },
          err(GLES_INVALID_OPERATION, 81) },
        { "a sub-image of the wrong size", [=] { glCompressedTexSubImage3D(GL_TEXTURE_2D_ARRAY, 0, 4, 4, 1, 4, 4, 1, etc2, 16, data); },
          err(GLES_INVALID_VALUE, 117) },
        { "a sub-image of one block", [=] { glCompressedTexSubImage3D(GL_TEXTURE_2D_ARRAY, 0, 4, 4, 1, 4, 4, 1, etc2, 8, data); },
          no_error },
        { "a copy past the 3D depth", [] { glCopyTexSubImage3D(GL_TEXTURE_3D, 0, 0, 0, 3, 0, 0, 1, 1); },
          err(GLES_INVALID_VALUE, 80) },
        { "a copy into a missing layer", [] { glCopyTexSubImage3D(GL_TEXTURE_2D_ARRAY, 0, 0, 0, 2, 0, 0, 1, 1); },
          err(GLES_INVALID_OPERATION, 137) },
        { "a copy into a missing level", [] { glCopyTexSubImage3D(GL_TEXTURE_2D_ARRAY, 1, 0, 0, 0, 0, 0, 1, 1); },
          err(GLES_INVALID_OPERATION, 137) },
        { "a copy of negative width", [] { glCopyTexSubImage3D(GL_TEXTURE_3D, 0, 0, 0, 0, 0, 0, -1, 1); },
          err(GLES_INVALID_VALUE, 30) },
        { "a copy at level 13 of a 3D texture", [] { glCopyTexSubImage3D(GL_TEXTURE_3D, 13, 0, 0, 0, 0, 0, 1, 1); },
          err(GLES_INVALID_VALUE, 77) },
        { "a copy through the OES form into a 2D array", [] { glCopyTexSubImage3DOES(GL_TEXTURE_2D_ARRAY, 0, 0, 0, 0, 0, 0, 1, 1); },
          err(GLES_INVALID_ENUM, 53) },
        { "a copy into compressed blocks", [] { glCopyTexSubImage3D(GL_TEXTURE_2D_ARRAY, 0, 0, 0, 0, 0, 0, 4, 4); },
          err(GLES_INVALID_OPERATION, 139) },
    };
    for (const image_case &c : cases) {
        c.call();
        EXPECT_EQ(take_error(), c.error) << c.what;
    }
    gles_texture_instance *layers = bound(GLES_TEXTURE_2D_ARRAY);
    // Layer 1 of the 2D array must still have its storage after the refused updates and copies
    // that followed its definition.
    EXPECT_NE(layers->images[gles_texture_image_index(layers, 0, 0, 1)]->fb.tmpl, nullptr);
}

/* Random boxes with random unpack state into 3D, 2D array and cube map
 * array textures, linear and tiled, from memory and from an unpack buffer,
 * each checked against the model. */
TEST_F(texture_3d_test, random_boxes_agree_with_the_texel_model)
{
    // The seed goes into the trace of each failure, so a failing run can be repeated by setting
    // the variable to the printed number.
    const uint32_t seed = test_seed();
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    // Both ends are included. Each call advances the generator, so adding, removing or reordering
    // calls changes the boxes that a given seed produces.
    auto pick = [&](uint32_t lo, uint32_t hi) { return (uint32_t)std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
    GLuint buffer = 0;
    glGenBuffers(1, &buffer);
    const GLenum targets[] = { GL_TEXTURE_3D, GL_TEXTURE_2D_ARRAY, GL_TEXTURE_CUBE_MAP_ARRAY };
    for (uint32_t layout : { (uint32_t)COBJ_LAYOUT_TILED, (uint32_t)COBJ_LAYOUT_LINEAR }) {
        // Set before the texture is created, because the layout is chosen when the image is
        // defined.
        glesp_texture_layout_override = layout;
        for (GLenum target : targets) {
            const box_format &f = box_formats[pick(0, std::size(box_formats) - 1)];
            const std::string what = std::to_string(layout) + "/" + std::to_string(target) + "/" + std::to_string(f.internal);
            const bool cube = target == GL_TEXTURE_CUBE_MAP_ARRAY;
            // A cube map array needs square faces and a depth that is a multiple of 6, so its
            // height follows the width and its depth is 6 or 12. The other targets choose the
            // three sizes independently, and the small ranges give many odd ones.
            const uint32_t W = pick(3, 20), H = cube ? W : pick(1, 19), D = cube ? 6 * pick(1, 2) : pick(1, 7);
            // The gl calls use the GL enum, while `bound` needs the driver's target index.
            const uint32_t t = target == GL_TEXTURE_3D ? GLES_TEXTURE_3D
                               : cube                  ? GLES_TEXTURE_CUBE_ARRAY
                                                       : GLES_TEXTURE_2D_ARRAY;
            GLuint name = 0;
            glGenTextures(1, &name);
            glBindTexture(target, name);
            const size_t slice = (size_t)W * H * f.bytes;
            // The model is tightly packed with z outermost: texel (x, y, z) starts at slice * z +
            // (y * W + x) * bytes. Both the comparison and the update further down rely on this
            // order.
            std::vector<uint8_t> model(slice * D);
            for (uint8_t &b : model)
                b = (uint8_t)pick(0, 255);
            // The model has no padding between rows, so the alignment must be 1. With the default
            // of 4, a row of 3 RGB8 texels would be read as 12 bytes instead of 9, and the upload
            // would run past the end of the model.
            set_unpack({ 0, 0, 0, 0, 0, 1 });
            glTexImage3D(target, 0, (GLint)f.internal, (GLsizei)W, (GLsizei)H, (GLsizei)D, 0, f.format, f.type,
                         model.data());
            ASSERT_EQ(take_error(), no_error) << what;
            // A 3D texture is one image with D slices and is read in one piece. Array textures
            // keep one image per layer or face, so these are read one at a time. A failed ASSERT
            // leaves just this lambda, and the test goes on with the next step.
            auto check = [&](const std::string &when) {
                gles_texture_instance *instance = bound(t);
                if (t == GLES_TEXTURE_3D) {
                    ASSERT_EQ(read_back(instance->images[0], f, W, H, D), model) << what << when;
                    return;
                }
                for (uint32_t z = 0; z < D; ++z) {
                    // Splits the layer-face number: 8 is face 8 % 6 = 2 of cube 8 / 6 = 1. In a 2D
                    // array the layer is z itself and the face is 0.
                    const uint32_t index = cube ? gles_texture_image_index(instance, 0, z % 6, z / 6)
                                                : gles_texture_image_index(instance, 0, 0, z);
                    const std::vector<uint8_t> layer(model.begin() + (ptrdiff_t)(slice * z),
                                                     model.begin() + (ptrdiff_t)(slice * (z + 1)));
                    ASSERT_EQ(read_back(instance->images[index], f, W, H, 1), layer) << what << when << " layer " << z;
                }
            };
            check(" after the definition");
            for (int step = 0; step < 8; ++step) {
                // The corner is chosen first and the size is then limited to what is left, so a
                // box has at least one texel and stays inside the texture. With W = 10 and x = 7,
                // the width is 1 to 3.
                const uint32_t x = pick(0, W - 1), y = pick(0, H - 1), z = pick(0, D - 1);
                const uint32_t w = pick(1, W - x), h = pick(1, H - y), d = pick(1, D - z);
                // Row length and image height are either 0, which means the size of the box, or at
                // least as large as the box. A smaller value would make rows or images overlap.
                // The alignment is 1 shifted by 0 to 3, which gives 1, 2, 4 or 8.
                const unpack_box u = { (GLint)(pick(0, 1) ? 0 : w + pick(0, 3)), (GLint)(pick(0, 1) ? 0 : h + pick(0, 2)),
                                       (GLint)pick(0, 2), (GLint)pick(0, 2), (GLint)pick(0, 1), (GLint)(1u << pick(0, 3)) };
                const box_layout cl = box_layout_of(u, w, h, d, f.bytes);
                std::vector<uint8_t> data(cl.size); /* exactly what may be read */
                for (uint8_t &b : data)
                    b = (uint8_t)pick(0, 255);
                const bool from_buffer = pick(0, 1) != 0;
                set_unpack(u);
                if (from_buffer) {
                    // The offset is 0, 16, 32 or 48, a multiple of each texel size that needs
                    // alignment here. The bytes in front of it have a fixed filler value, so an
                    // upload that ignored the offset would bring the wrong texels.
                    const size_t offset = 16 * pick(0, 3);
                    std::vector<uint8_t> contents(offset + data.size(), 0x5A);
                    memcpy(contents.data() + offset, data.data(), data.size());
                    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, buffer);
                    glBufferData(GL_PIXEL_UNPACK_BUFFER, (GLsizeiptr)contents.size(), contents.data(), GL_STREAM_DRAW);
                    // While an unpack buffer is bound, the pointer argument is a byte offset into
                    // that buffer, hence the cast from an integer.
                    glTexSubImage3D(target, 0, (GLint)x, (GLint)y, (GLint)z, (GLsizei)w, (GLsizei)h, (GLsizei)d,
                                    f.format, f.type, reinterpret_cast<const void *>(offset));
                    // Unbound at once, because later uploads pass real pointers, including the
                    // definition of the next texture, and these would otherwise be taken as
                    // offsets.
                    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
                } else {
                    glTexSubImage3D(target, 0, (GLint)x, (GLint)y, (GLint)z, (GLsizei)w, (GLsizei)h, (GLsizei)d,
                                    f.format, f.type, data.data());
                }
                ASSERT_EQ(take_error(), no_error) << what << " step " << step;
                // Applies the same box to the model, one row at a time. The source steps by the
                // pitches from the unpack state and the destination by the packed size of the
                // texture, so padding and skipped parts do not enter the model.
                for (uint32_t k = 0; k < d; ++k)
                    for (uint32_t j = 0; j < h; ++j)
                        memcpy(&model[slice * (z + k) + ((size_t)(y + j) * W + x) * f.bytes],
                               &data[cl.first + k * cl.image + j * cl.pitch], (size_t)w * f.bytes);
                // Compares the whole texture, not just the box, so a write outside the box is
                // found in the step that made it. The text lists the box and the unpack state of
                // that step for the failure message.
                check(" step " + std::to_string(step) + " box " + std::to_string(x) + "," + std::to_string(y) + "," +
                      std::to_string(z) + " " + std::to_string(w) + "x" + std::to_string(h) + "x" + std::to_string(d) +
                      " row length " + std::to_string(u.row_length) + " image height " + std::to_string(u.image_height) +
                      " skips " + std::to_string(u.skip_pixels) + "," + std::to_string(u.skip_rows) + "," +
                      std::to_string(u.skip_images) + " alignment " + std::to_string(u.alignment) +
                      (from_buffer ? " from a buffer" : " from memory"));
            }
            // Goes back to the GL defaults, where the alignment is 4, before the next texture.
            set_unpack({ 0, 0, 0, 0, 0, 4 });
            glDeleteTextures(1, &name);
        }
    }
    glDeleteBuffers(1, &buffer);
}

} // namespace

namespace {

/* The RGBA8 texel the round trips store at (x, y) of layer or face `z` of
 * `level`: different in every channel for each of those. */
void round_trip_texel(uint32_t level, uint32_t z, uint32_t x, uint32_t y, uint8_t out[4])
{
    // Each sum wraps at 256. For level 0, z 2, x 1, y 1 the four bytes are 8, 71, 11 and 0xC3 ^ 26
    // = 0xD9. The channels weigh the coordinates differently, so swapped axes, a wrong layer or a
    // wrong level show up as different bytes.
    out[0] = (uint8_t)(x * 7 + level * 61 + 1);
    out[1] = (uint8_t)(y * 13 + z * 29);
    out[2] = (uint8_t)(z * 5 + level * 97 + x * y);
    out[3] = (uint8_t)(0xC3 ^ (x + 3 * y + 11 * z));
}

/* Layers `z0` to `z0 + d - 1` of a level, z-major as glTexImage3D reads them. */
std::vector<uint8_t> round_trip_box(uint32_t level, uint32_t z0, uint32_t w, uint32_t h, uint32_t d)
{
    std::vector<uint8_t> out((size_t)w * h * d * 4);
    // `z0` shifts the texel values and not the position in the output. A box of depth 1 at `z0` =
    // z therefore equals slice z of a box that starts at 0, which lets a test upload all layers at
    // once and compare them one by one.
    for (uint32_t z = 0; z < d; ++z)
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                round_trip_texel(level, z0 + z, x, y, &out[(((size_t)z * h + y) * w + x) * 4]);
    return out;
}

// Indexed by the face number, which is also the `z` given to the texel function, so the order here
// must be the face order of the cube map.
const GLenum cube_faces[6] = { GL_TEXTURE_CUBE_MAP_POSITIVE_X, GL_TEXTURE_CUBE_MAP_NEGATIVE_X,
                               GL_TEXTURE_CUBE_MAP_POSITIVE_Y, GL_TEXTURE_CUBE_MAP_NEGATIVE_Y,
                               GL_TEXTURE_CUBE_MAP_POSITIVE_Z, GL_TEXTURE_CUBE_MAP_NEGATIVE_Z };

// Adds a framebuffer that stays bound for drawing and reading, so a test only has to attach an
// image and read its pixels. Tests that bind another framebuffer bind this one again before the
// next read.
class texture_round_trip_test : public texture_3d_test {
protected:
    void SetUp() override
    {
        texture_3d_test::SetUp();
        // The simulator's mode is set before the first gl call of the fixture, so that all the
        // work of a test runs under it.
        zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
        glGenFramebuffers(1, &fbo);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    }
    /* A one-level w x h x d texture of `target` in format `f` whose byte i
     * is i * 37 + 11 (`data` receives the bytes), bound to `target`. */
    static GLuint patterned_box(GLenum target, const box_format &f, uint32_t w, uint32_t h, uint32_t d,
                                std::vector<uint8_t> *data)
    {
        data->resize((size_t)w * h * d * f.bytes);
        // The factor 37 is odd, so 256 bytes in a row are all different before the pattern
        // repeats. A texel taken from a nearby row or slice therefore differs from the expected
        // one.
        for (size_t i = 0; i < data->size(); ++i)
            (*data)[i] = (uint8_t)(i * 37 + 11);
        GLuint name = 0;
        glGenTextures(1, &name);
        glBindTexture(target, name);
        glTexStorage3D(target, 1, f.internal, (GLsizei)w, (GLsizei)h, (GLsizei)d);
        // Reads the data with the unpack alignment that is in force. The bytes have no row
        // padding, so callers set the alignment to 1 first: a row of 5 two-byte texels is 10
        // bytes, which alignment 4 would step as 12.
        glTexSubImage3D(target, 0, 0, 0, 0, (GLsizei)w, (GLsizei)h, (GLsizei)d, f.format, f.type, data->data());
        return name;
    }
    void TearDown() override
    {
        // Deleted before the base class takes the context away, since the call needs a current
        // context.
        glDeleteFramebuffers(1, &fbo);
        texture_3d_test::TearDown();
    }
    /* The read framebuffer's colour attachment, w x h RGBA8 texels read
     * through glReadPixels; the guard pixels on both sides keep their bytes. */
    std::vector<uint8_t> read_pixels(uint32_t w, uint32_t h)
    {
        // Room for the image and one extra pixel before and after it. RGBA8 rows are a multiple of
        // 4 bytes, so the default pack alignment adds no padding and the size is exact.
        std::vector<uint8_t> out(((size_t)w * h + 2) * 4, 0xEE);
        glReadPixels(0, 0, (GLsizei)w, (GLsizei)h, GL_RGBA, GL_UNSIGNED_BYTE, out.data() + 4);
        for (size_t i : { (size_t)0, out.size() - 4 })
            for (size_t k = 0; k < 4; ++k)
                EXPECT_EQ(out[i + k], 0xEE) << "guard byte " << i + k;
        return std::vector<uint8_t>(out.begin() + 4, out.end() - 4);
    }
    GLint level_query(GLenum target, uint32_t level, GLenum pname)
    {
        // A query that fails leaves -1, which no expected depth equals.
        GLint v = -1;
        glGetTexLevelParameteriv(target, (GLint)level, pname, &v);
        return v;
    }
    GLuint fbo = 0;
};

/* Every texture target written through its image commands and read back
 * level by level and layer by layer through a framebuffer attachment. */
TEST_F(texture_round_trip_test, every_target_reads_back_through_framebuffer_layers)
{
    struct target_case {
        const char *what;
        GLenum target;
        uint32_t levels, width, height, depth; /* depth: of level 0, faces of cubes counted */
        bool storage;                          /* glTexStorage*, else glTexImage* per level */
    };
    // Most sizes are not powers of two, so the halving has to round down and stop at 1: 13x6
    // becomes 6x3 and then 3x1, and the 3D 9x6x5 becomes 4x3x2 and then 2x1x1. The rows with
    // `storage` false build the same kind of texture one level at a time.
    const target_case cases[] = {
        { "2D", GL_TEXTURE_2D, 3, 13, 6, 1, true },
        { "mutable 2D", GL_TEXTURE_2D, 2, 5, 9, 1, false },
        { "cube map", GL_TEXTURE_CUBE_MAP, 2, 6, 6, 6, true },
        { "3D", GL_TEXTURE_3D, 3, 9, 6, 5, true },
        { "mutable 3D", GL_TEXTURE_3D, 2, 4, 7, 3, false },
        { "2D array", GL_TEXTURE_2D_ARRAY, 2, 7, 5, 4, true },
        { "mutable 2D array", GL_TEXTURE_2D_ARRAY, 2, 3, 3, 2, false },
        { "cube map array", GL_TEXTURE_CUBE_MAP_ARRAY, 2, 4, 4, 12, true },
        { "mutable cube map array", GL_TEXTURE_CUBE_MAP_ARRAY, 1, 3, 3, 6, false },
    };
    for (uint32_t layout : { (uint32_t)COBJ_LAYOUT_TILED, (uint32_t)COBJ_LAYOUT_LINEAR }) {
        glesp_texture_layout_override = layout;
        for (const target_case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (layout == COBJ_LAYOUT_TILED ? " tiled" : " linear"));
            // The layered targets are uploaded with the 3D commands and attached by layer number.
            // A cube map goes face by face through the 2D commands, although its depth here counts
            // 6 faces.
            const bool cube = c.target == GL_TEXTURE_CUBE_MAP, layered = c.target != GL_TEXTURE_2D && !cube;
            GLuint name = 0;
            glGenTextures(1, &name);
            glBindTexture(c.target, name);
            if (c.storage && layered)
                glTexStorage3D(c.target, (GLsizei)c.levels, GL_RGBA8, (GLsizei)c.width, (GLsizei)c.height,
                               (GLsizei)c.depth);
            else if (c.storage)
                glTexStorage2D(c.target, (GLsizei)c.levels, GL_RGBA8, (GLsizei)c.width, (GLsizei)c.height);
            ASSERT_EQ(take_error(), no_error);
            // All levels are written before the first is read back, so a level that overwrote
            // another one's storage would be noticed in the second loop.
            for (uint32_t l = 0; l < c.levels; ++l) {
                const uint32_t w = std::max(c.width >> l, 1u), h = std::max(c.height >> l, 1u);
                // Depth is halved from level to level just for 3D textures. Layers and faces keep
                // their number: the 2D array has 4 layers at both levels, while the 3D texture of
                // depth 5 has 2 slices at level 1.
                const uint32_t d = c.target == GL_TEXTURE_3D ? std::max(c.depth >> l, 1u) : c.depth;
                if (layered) {
                    const std::vector<uint8_t> data = round_trip_box(l, 0, w, h, d);
                    if (c.storage)
                        glTexSubImage3D(c.target, (GLint)l, 0, 0, 0, (GLsizei)w, (GLsizei)h, (GLsizei)d, GL_RGBA,
                                        GL_UNSIGNED_BYTE, data.data());
                    else
                        glTexImage3D(c.target, (GLint)l, GL_RGBA8, (GLsizei)w, (GLsizei)h, (GLsizei)d, 0, GL_RGBA,
                                     GL_UNSIGNED_BYTE, data.data());
                } else {
                    for (uint32_t z = 0; z < d; ++z) {
                        // Makes the texels of one face, with the face number as z, so that two
                        // swapped faces would not compare equal.
                        const std::vector<uint8_t> data = round_trip_box(l, z, w, h, 1);
                        const GLenum face = cube ? cube_faces[z] : GL_TEXTURE_2D;
                        if (c.storage)
                            glTexSubImage2D(face, (GLint)l, 0, 0, (GLsizei)w, (GLsizei)h, GL_RGBA, GL_UNSIGNED_BYTE,
                                            data.data());
                        else
                            glTexImage2D(face, (GLint)l, GL_RGBA8, (GLsizei)w, (GLsizei)h, 0, GL_RGBA,
                                         GL_UNSIGNED_BYTE, data.data());
                    }
                }
                ASSERT_EQ(take_error(), no_error) << "level " << l;
            }
            for (uint32_t l = 0; l < c.levels; ++l) {
                const uint32_t w = std::max(c.width >> l, 1u), h = std::max(c.height >> l, 1u);
                const uint32_t d = c.target == GL_TEXTURE_3D ? std::max(c.depth >> l, 1u) : c.depth;
                // A cube face is a 2D image, so its depth is 1 even though the loop below visits 6
                // faces. For array textures the query gives the number of layers at that level.
                EXPECT_EQ(level_query(cube ? cube_faces[0] : c.target, l, GL_TEXTURE_DEPTH),
                          (GLint)(cube ? 1 : d));
                for (uint32_t z = 0; z < d; ++z) {
                    if (layered)
                        glFramebufferTextureLayer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, name, (GLint)l, (GLint)z);
                    else
                        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, cube ? cube_faces[z] : c.target,
                                               name, (GLint)l);
                    // An incomplete framebuffer cannot be read, so the comparison would say
                    // nothing about the texels; the test stops here instead.
                    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE)
                        << "level " << l << " layer " << z;
                    EXPECT_EQ(read_pixels(w, h), round_trip_box(l, z, w, h, 1)) << "level " << l << " layer " << z;
                    ASSERT_EQ(take_error(), no_error) << "level " << l << " layer " << z;
                }
            }
            // Takes the last image off the framebuffer before the texture is deleted, so the next
            // case starts with an empty attachment.
            glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
            glDeleteTextures(1, &name);
        }
    }
}

/* Formats other than RGBA8 written into a 2D array layer and a 3D slice
 * and read back with the implementation's read format, which for these
 * is the upload's own: the bytes come back unchanged. */
TEST_F(texture_round_trip_test, layers_of_other_formats_read_back_unchanged)
{
    // Integer, 16-bit, packed and two-channel formats, with texels of 2, 4 or 8 bytes. A row of 5
    // texels in a 2-byte format is 10 bytes, which is why both alignments are set to 1 below.
    const box_format formats[] = {
        { GL_RGBA8UI, GL_RGBA_INTEGER, GL_UNSIGNED_BYTE, 4 },
        { GL_RGBA16I, GL_RGBA_INTEGER, GL_SHORT, 8 },
        { GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT, 4 },
        { GL_RG8, GL_RG, GL_UNSIGNED_BYTE, 2 },
        { GL_RGB565, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, 2 },
        { GL_RGB10_A2, GL_RGBA, GL_UNSIGNED_INT_2_10_10_10_REV, 4 },
    };
    const uint32_t W = 5, H = 3, D = 3;
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    for (uint32_t layout : { (uint32_t)COBJ_LAYOUT_TILED, (uint32_t)COBJ_LAYOUT_LINEAR }) {
        glesp_texture_layout_override = layout;
        for (const box_format &f : formats)
            for (GLenum target : { GL_TEXTURE_2D_ARRAY, GL_TEXTURE_3D }) {
                SCOPED_TRACE(testing::Message() << std::hex << f.internal << " " << target << " layout " << layout);
                std::vector<uint8_t> data;
                const GLuint name = patterned_box(target, f, W, H, D, &data);
                ASSERT_EQ(take_error(), no_error);
                // Attaches the middle one of three layers. A driver that ignored the layer, or
                // took the last one, would return other bytes.
                glFramebufferTextureLayer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, name, 0, 1);
                ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
                GLint read_format = 0, read_type = 0;
                glGetIntegerv(GL_IMPLEMENTATION_COLOR_READ_FORMAT, &read_format);
                glGetIntegerv(GL_IMPLEMENTATION_COLOR_READ_TYPE, &read_type);
                // The comparison holds just when the pixels come back in the format and type of
                // the upload, without a conversion. Both are therefore confirmed before reading.
                ASSERT_EQ((GLenum)read_format, f.format);
                ASSERT_EQ((GLenum)read_type, f.type);
                const size_t slice = (size_t)W * H * f.bytes;
                std::vector<uint8_t> got(slice + 8, 0xEE);
                glReadPixels(0, 0, W, H, f.format, f.type, got.data());
                ASSERT_EQ(take_error(), no_error);
                // Layer 1 takes the bytes from one slice to two slices of the upload. For RG8 a
                // slice is 5 * 3 * 2 = 30 bytes, so these are bytes 30 to 59. The 8 bytes after
                // the result must have kept their fill value.
                EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + (ptrdiff_t)slice),
                          std::vector<uint8_t>(data.begin() + (ptrdiff_t)slice, data.begin() + (ptrdiff_t)(2 * slice)));
                EXPECT_EQ(std::vector<uint8_t>(got.begin() + (ptrdiff_t)slice, got.end()), std::vector<uint8_t>(8, 0xEE))
                    << "guard bytes";
                glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
                glDeleteTextures(1, &name);
            }
    }
    // Puts both alignments back to the GL default.
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
}

/* glCopyTexSubImage3D puts a rectangle of the read framebuffer, a layer
 * of a 2D array or a slice of a 3D texture, into one layer of a 3D, 2D
 * array or cube map array texture and nowhere else. */
TEST_F(texture_round_trip_test, copies_land_in_the_layer_they_name)
{
    // The source is 6x5, but the destinations are 6x6 because a cube map array needs square faces.
    // The same size is used for the other targets to keep the expected image simple.
    const uint32_t W = 6, H = 5, S = W; /* S: the square destinations */
    const std::vector<uint8_t> pattern = round_trip_box(0, 0, W, H, 3);
    for (GLenum source_target : { GL_TEXTURE_2D_ARRAY, GL_TEXTURE_3D }) {
        GLuint source = 0;
        glGenTextures(1, &source);
        glBindTexture(source_target, source);
        glTexStorage3D(source_target, 1, GL_RGBA8, W, H, 3);
        glTexSubImage3D(source_target, 0, 0, 0, 0, W, H, 3, GL_RGBA, GL_UNSIGNED_BYTE, pattern.data());
        ASSERT_EQ(take_error(), no_error);
        // The chosen layers are not the first one, so a copy that dropped the layer argument would
        // land in layer 0 and be seen. For the cube map array, layer 4 is face 4 of its one cube.
        const struct {
            GLenum target;
            uint32_t depth, layer;
        } cases[] = { { GL_TEXTURE_3D, 4, 2 }, { GL_TEXTURE_2D_ARRAY, 3, 1 }, { GL_TEXTURE_CUBE_MAP_ARRAY, 6, 4 } };
        for (const auto &c : cases) {
            SCOPED_TRACE(std::to_string(source_target) + " into " + std::to_string(c.target));
            GLuint name = 0;
            glGenTextures(1, &name);
            glBindTexture(c.target, name);
            // The destination starts at zero, so each texel that the copy should not touch has a
            // known value.
            const std::vector<uint8_t> zero((size_t)S * S * c.depth * 4, 0);
            glTexImage3D(c.target, 0, GL_RGBA8, (GLsizei)S, (GLsizei)S, (GLsizei)c.depth, 0, GL_RGBA,
                         GL_UNSIGNED_BYTE, zero.data());
            /* Source layer 2, rectangle (1, 1) 4x3, to (2, 0) of the layer. */
            glFramebufferTextureLayer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, source, 0, 2);
            // The copy reads from the attached source layer. The 4 columns written from x 2 end at
            // 6, exactly the right edge of the destination.
            glCopyTexSubImage3D(c.target, 0, 2, 0, (GLint)c.layer, 1, 1, 4, 3);
            ASSERT_EQ(take_error(), no_error);
            for (uint32_t z = 0; z < c.depth; ++z) {
                // Attaching a destination layer replaces the source, so the copy has to come
                // before this loop.
                glFramebufferTextureLayer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, name, 0, (GLint)z);
                // Builds the expected layer. Destination texel (2, 0) of the named layer must hold
                // source texel (1, 1) of layer 2, the bytes 8, 71, 11 and 0xD9. The other layers
                // are expected to be zero throughout.
                std::vector<uint8_t> want((size_t)S * S * 4, 0);
                if (z == c.layer)
                    for (uint32_t y = 0; y < 3; ++y)
                        for (uint32_t x = 0; x < 4; ++x)
                            round_trip_texel(0, 2, x + 1, y + 1, &want[((size_t)y * S + x + 2) * 4]);
                EXPECT_EQ(read_pixels(S, S), want) << "layer " << z;
            }
            ASSERT_EQ(take_error(), no_error);
            glDeleteTextures(1, &name);
        }
        glDeleteTextures(1, &source);
    }
}

/* A slice of a 3D texture read through the framebuffer is the source of a
 * copy into a 2D texture (glCopyTexSubImage2D) and of a blit between
 * framebuffers: both are drawn by the GPU from the slice the attachment
 * names, not slice 0, and the rectangle's offsets hold. The copies are
 * exact (same format), so every byte of the destination is checked,
 * including the texels outside the rectangle, which stay zero. */
TEST_F(texture_round_trip_test, copies_and_blits_from_a_3d_slice_are_drawn_from_that_slice)
{
    const box_format formats[] = {
        { GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4 }, { GL_RGB565, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, 2 },
        { GL_RGBA4, GL_RGBA, GL_UNSIGNED_SHORT_4_4_4_4, 2 }, { GL_RG8, GL_RG, GL_UNSIGNED_BYTE, 2 },
        { GL_R8, GL_RED, GL_UNSIGNED_BYTE, 1 },
    };
    // Rows are 7 texels wide, so with the 1-byte and 2-byte formats they take 7 or 14 bytes and
    // need alignment 1 for packing and unpacking.
    const uint32_t W = 7, H = 5, D = 3;
    const int fd = cctx->base.fd;
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // The blit needs the source and the destination on different framebuffers. This one takes the
    // destination, while the fixture's framebuffer keeps the 3D slice for reading.
    GLuint draw_fbo = 0;
    glGenFramebuffers(1, &draw_fbo);
    for (const box_format &f : formats) {
        /* Every byte pattern is a texel of these formats, and a draw
         * between equal formats gives it back unchanged. */
        std::vector<uint8_t> data;
        const GLuint source = patterned_box(GL_TEXTURE_3D, f, W, H, D, &data);
        ASSERT_EQ(take_error(), no_error);
        for (uint32_t z = 0; z < D; ++z)
            for (bool blit : { false, true }) {
                SCOPED_TRACE(testing::Message() << std::hex << "format 0x" << f.internal << std::dec << ", slice "
                                                << z << (blit ? ", blit" : ", copy"));
                GLuint name = 0;
                glGenTextures(1, &name);
                glBindTexture(GL_TEXTURE_2D, name);
                const std::vector<uint8_t> zero((size_t)W * H * f.bytes, 0);
                glTexImage2D(GL_TEXTURE_2D, 0, (GLint)f.internal, W, H, 0, f.format, f.type, zero.data());
                glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
                glFramebufferTextureLayer(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, source, 0, (GLint)z);
                ASSERT_EQ(glCheckFramebufferStatus(GL_READ_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
                // Finishes the work already queued before the counters are read. Otherwise a job
                // from the set-up could finish later and be counted as the copy's own.
                glFinish();
                const zuno_sim_job_counts before = zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_FRAGMENT);
                /* Source (0, 1) to (W - 1, H) lands at (1, 0). */
                if (blit) {
                    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, draw_fbo);
                    glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, name, 0);
                    // Both rectangles are 6x4, from (0, 1) and to (1, 0), so nothing is scaled and
                    // nearest filtering picks exact texels. The glCopyTexSubImage2D call in the
                    // other branch names the same rectangle by its corner and size, so one
                    // expected image serves both.
                    glBlitFramebuffer(0, 1, W - 1, H, 1, 0, W, H - 1, GL_COLOR_BUFFER_BIT, GL_NEAREST);
                } else {
                    glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 1, 0, 0, 1, W - 1, H - 1);
                }
                ASSERT_EQ(take_error(), no_error);
                // The copy or blit may still be queued. It has to finish before the second reading
                // of the counters, or its fragment job would be missing from them.
                glFinish();
                const zuno_sim_job_counts after = zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_FRAGMENT);
                // A higher count shows that a fragment job really drew the texels, rather than the
                // CPU copying them. The unmodelled count must stay the same, so none of the new
                // jobs was one the simulator could not model.
                EXPECT_GT(after.modelled, before.modelled);
                EXPECT_EQ(after.unmodelled, before.unmodelled);
                std::vector<uint8_t> want(zero);
                // Fills the 6x4 area that starts at (1, 0). Destination (x, y) comes from source
                // (x - 1, y + 1) in slice z, so column 0 and the bottom-most row in memory order,
                // y = 4, stay zero.
                for (uint32_t y = 0; y + 1 < H; ++y)
                    for (uint32_t x = 1; x < W; ++x)
                        memcpy(&want[((size_t)y * W + x) * f.bytes],
                               &data[(((size_t)z * H + y + 1) * W + x - 1) * f.bytes], f.bytes);
                // Binds the fixture's framebuffer for both uses and puts the destination on it in
                // place of the source slice, so the read below sees the result of the copy.
                glBindFramebuffer(GL_FRAMEBUFFER, fbo);
                glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, name, 0);
                std::vector<uint8_t> got(want.size() + 8, 0xEE);
                glReadPixels(0, 0, W, H, f.format, f.type, got.data());
                ASSERT_EQ(take_error(), no_error);
                EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + (ptrdiff_t)want.size()), want);
                EXPECT_EQ(std::vector<uint8_t>(got.begin() + (ptrdiff_t)want.size(), got.end()),
                          std::vector<uint8_t>(8, 0xEE))
                    << "guard bytes";
                // The destination can be attached to both framebuffers, so it is taken off each
                // before it is deleted. The fixture's framebuffer is bound last, because the next
                // round and the other helpers expect it.
                glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
                glBindFramebuffer(GL_DRAW_FRAMEBUFFER, draw_fbo);
                glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
                glBindFramebuffer(GL_FRAMEBUFFER, fbo);
                glDeleteTextures(1, &name);
            }
        glDeleteTextures(1, &source);
    }
    glDeleteFramebuffers(1, &draw_fbo);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
}

/* A clear on the simulated GPU writes the one layer or slice attached and
 * leaves the others as they were. */
TEST_F(texture_round_trip_test, a_clear_writes_only_the_attached_layer)
{
    const uint32_t W = 8, H = 4, D = 3;
    // The clear colour of 0.25, 0.5, 0.75 and 1 as bytes: 63.75 rounds to 64, 127.5 to 128 and
    // 191.25 to 191, and 1 gives 255.
    const uint8_t clear[4] = { 0x40, 0x80, 0xBF, 0xFF };
    for (GLenum target : { GL_TEXTURE_3D, GL_TEXTURE_2D_ARRAY }) {
        SCOPED_TRACE(target);
        GLuint name = 0;
        glGenTextures(1, &name);
        glBindTexture(target, name);
        glTexStorage3D(target, 1, GL_RGBA8, W, H, D);
        const std::vector<uint8_t> pattern = round_trip_box(0, 0, W, H, D);
        glTexSubImage3D(target, 0, 0, 0, 0, W, H, D, GL_RGBA, GL_UNSIGNED_BYTE, pattern.data());
        // Layer 1 has a neighbour on each side, so a clear that spread in either direction would
        // be found.
        glFramebufferTextureLayer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, name, 0, 1);
        ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
        // Read before the clear, so the rise checked afterwards shows that the clear ran as a
        // fragment job on the simulator. glFinish comes in between, because the clear may be held
        // back until then.
        const uint64_t modelled = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_FRAGMENT).modelled;
        glClearColor(0.25f, 0.5f, 0.75f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glFinish();
        ASSERT_EQ(take_error(), no_error);
        EXPECT_GT(zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_FRAGMENT).modelled, modelled);
        for (uint32_t z = 0; z < D; ++z) {
            glFramebufferTextureLayer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, name, 0, (GLint)z);
            std::vector<uint8_t> want = round_trip_box(0, z, W, H, 1);
            // Layer 1 is expected to hold the clear colour in all its texels, and layers 0 and 2
            // the pattern they were uploaded with.
            if (z == 1)
                for (size_t i = 0; i < want.size(); ++i)
                    want[i] = clear[i % 4];
            EXPECT_EQ(read_pixels(W, H), want) << "layer " << z;
        }
        ASSERT_EQ(take_error(), no_error);
        glDeleteTextures(1, &name);
    }
}

} // namespace
