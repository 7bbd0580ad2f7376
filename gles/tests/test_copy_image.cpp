/* glCopyImageSubData through the gl entry points: every check in its order
 * with the destination left as it was, a compressed source into a plain
 * destination of the same block bytes, layers of arrays and 3D textures
 * through a renderbuffer, seeded random copies between formats of equal
 * texel size against a byte-copy model of the whole destination (on the
 * CPU, and drawn by the copy engine when an EGL image takes part), and
 * every sample of multisampled renderbuffers. */
#include <stdlib.h>
#include <string.h>

#include <random>
#include <vector>

#include "gles_buffer_test_util.h"

namespace {

uint32_t test_seed()
{
    const char *text = getenv("ZUNO_TEST_SEED");
    return text ? (uint32_t)strtoul(text, nullptr, 0) : 20261221u;
}

/* A plain format: internal format, format, type, bytes per texel. */
struct plain_format {
    GLenum internal, format, type;
    uint32_t bytes;
};

const plain_format FORMATS[] = {
    { GL_R8, GL_RED, GL_UNSIGNED_BYTE, 1 },
    { GL_R8UI, GL_RED_INTEGER, GL_UNSIGNED_BYTE, 1 },
    { GL_RG8, GL_RG, GL_UNSIGNED_BYTE, 2 },
    { GL_R16UI, GL_RED_INTEGER, GL_UNSIGNED_SHORT, 2 },
    { GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4 },
    { GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT, 4 },
    { GL_RG16UI, GL_RG_INTEGER, GL_UNSIGNED_SHORT, 4 },
    { GL_RGBA8UI, GL_RGBA_INTEGER, GL_UNSIGNED_BYTE, 4 },
    { GL_RGBA16UI, GL_RGBA_INTEGER, GL_UNSIGNED_SHORT, 8 },
    { GL_RG32UI, GL_RG_INTEGER, GL_UNSIGNED_INT, 8 },
    { GL_RGBA32UI, GL_RGBA_INTEGER, GL_UNSIGNED_INT, 16 },
    { GL_RGBA32I, GL_RGBA_INTEGER, GL_INT, 16 },
};

class copy_image_test : public gles_context_test {
protected:
    void SetUp() override
    {
        gles_context_test::SetUp();
        zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    }
    void TearDown() override
    {
        glesp_texture_layout_override = 0;
        gles_context_test::TearDown();
    }

    GLuint texture(GLenum target, const plain_format &f, uint32_t w, uint32_t h, uint32_t d,
                   const std::vector<uint8_t> &texels)
    {
        GLuint name = 0;
        glGenTextures(1, &name);
        glBindTexture(target, name);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        if (target == GL_TEXTURE_2D)
            glTexImage2D(target, 0, f.internal, (GLsizei)w, (GLsizei)h, 0, f.format, f.type, texels.data());
        else
            glTexImage3D(target, 0, f.internal, (GLsizei)w, (GLsizei)h, (GLsizei)d, 0, f.format, f.type, texels.data());
        EXPECT_EQ(take_error(), no_error);
        return name;
    }
    static std::vector<uint8_t> random_bytes(std::mt19937 &rng, size_t n)
    {
        std::vector<uint8_t> v(n);
        for (uint8_t &b : v)
            b = (uint8_t)rng();
        return v;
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
};

/* Every refusal, in order, leaves the destination as it was. */
TEST_F(copy_image_test, checks_in_order_and_refusals_copy_nothing)
{
    std::mt19937 rng(test_seed());
    const plain_format &rgba8 = FORMATS[4], &rgba16ui = FORMATS[8];
    const plain_format rgba16f = { GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT, 8 };
    const GLuint a = texture(GL_TEXTURE_2D, rgba8, 8, 8, 1, random_bytes(rng, 8 * 8 * 4));
    const GLuint dst = texture(GL_TEXTURE_2D, rgba8, 8, 8, 1, random_bytes(rng, 8 * 8 * 4));
    const GLuint half = texture(GL_TEXTURE_2D, rgba16f, 8, 8, 1, std::vector<uint8_t>(8 * 8 * 8, 0));
    const GLuint wide = texture(GL_TEXTURE_2D, rgba16ui, 4, 4, 1, random_bytes(rng, 4 * 4 * 8));
    GLuint etc2 = 0, small_etc2 = 0;
    glGenTextures(1, &etc2);
    glBindTexture(GL_TEXTURE_2D, etc2);
    glCompressedTexImage2D(GL_TEXTURE_2D, 0, GL_COMPRESSED_RGB8_ETC2, 8, 8, 0, 32, random_bytes(rng, 32).data());
    glGenTextures(1, &small_etc2);
    glBindTexture(GL_TEXTURE_2D, small_etc2);
    glCompressedTexImage2D(GL_TEXTURE_2D, 0, GL_COMPRESSED_RGB8_ETC2, 2, 2, 0, 8, random_bytes(rng, 8).data());
    GLuint rb[2] = {};
    glGenRenderbuffers(2, rb);
    glBindRenderbuffer(GL_RENDERBUFFER, rb[0]);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 8, 8);
    glBindRenderbuffer(GL_RENDERBUFFER, rb[1]);
    glRenderbufferStorageMultisample(GL_RENDERBUFFER, 4, GL_RGBA8, 8, 8);
    ASSERT_EQ(take_error(), no_error);

    struct row {
        const char *name;
        GLuint src;
        GLenum src_target;
        GLint src_level, sx, sy;
        GLuint to;
        GLenum dst_target;
        GLint dst_level, dx, dy;
        GLsizei w, h, d;
        gles_test_error expected;
    } rows[] = {
        { "a negative size", a, GL_TEXTURE_2D, 0, 0, 0, dst, GL_TEXTURE_2D, 0, 0, 0, -1, 1, 1, err(GLES_INVALID_VALUE, 80) },
        { "a negative offset", a, GL_TEXTURE_2D, 0, -1, 0, dst, GL_TEXTURE_2D, 0, 0, 0, 1, 1, 1, err(GLES_INVALID_VALUE, 80) },
        { "a face is no target", a, GL_TEXTURE_CUBE_MAP_POSITIVE_X, 0, 0, 0, dst, GL_TEXTURE_2D, 0, 0, 0, 1, 1, 1,
          err(GLES_INVALID_ENUM, 53) },
        { "a name never generated", 999, GL_TEXTURE_2D, 0, 0, 0, dst, GL_TEXTURE_2D, 0, 0, 0, 1, 1, 1,
          err(GLES_INVALID_VALUE, 147) },
        { "a texture of another target", a, GL_TEXTURE_3D, 0, 0, 0, dst, GL_TEXTURE_2D, 0, 0, 0, 1, 1, 1,
          err(GLES_INVALID_ENUM, 67) },
        { "a level without image", a, GL_TEXTURE_2D, 1, 0, 0, dst, GL_TEXTURE_2D, 0, 0, 0, 1, 1, 1,
          err(GLES_INVALID_VALUE, 77) },
        { "a renderbuffer level", rb[0], GL_RENDERBUFFER, 1, 0, 0, dst, GL_TEXTURE_2D, 0, 0, 0, 1, 1, 1,
          err(GLES_INVALID_VALUE, 77) },
        { "other samples", rb[1], GL_RENDERBUFFER, 0, 0, 0, dst, GL_TEXTURE_2D, 0, 0, 0, 1, 1, 1,
          err(GLES_INVALID_OPERATION, 291) },
        { "other texel bytes", a, GL_TEXTURE_2D, 0, 0, 0, half, GL_TEXTURE_2D, 0, 0, 0, 1, 1, 1,
          err(GLES_INVALID_OPERATION, 292) },
        { "an offset inside a block", etc2, GL_TEXTURE_2D, 0, 2, 0, wide, GL_TEXTURE_2D, 0, 0, 0, 4, 4, 1,
          err(GLES_INVALID_VALUE, 293) },
        { "a partial block inside the image", etc2, GL_TEXTURE_2D, 0, 0, 0, wide, GL_TEXTURE_2D, 0, 0, 0, 2, 4, 1,
          err(GLES_INVALID_VALUE, 293) },
        { "past the source", a, GL_TEXTURE_2D, 0, 6, 0, dst, GL_TEXTURE_2D, 0, 0, 0, 4, 1, 1, err(GLES_INVALID_VALUE, 80) },
        { "past the destination", a, GL_TEXTURE_2D, 0, 0, 0, dst, GL_TEXTURE_2D, 0, 0, 5, 1, 4, 1,
          err(GLES_INVALID_VALUE, 80) },
        { "an offset that wraps in 32 bits", a, GL_TEXTURE_2D, 0, 0x7FFFFFFC, 0, dst, GL_TEXTURE_2D, 0, 0, 0, 8, 1, 1,
          err(GLES_INVALID_VALUE, 80) },
        { "a destination offset that wraps", a, GL_TEXTURE_2D, 0, 0, 0, dst, GL_TEXTURE_2D, 0, 0x7FFFFFFC, 0, 8, 1, 1,
          err(GLES_INVALID_VALUE, 80) },
        { "a scaled size of zero", small_etc2, GL_TEXTURE_2D, 0, 0, 0, wide, GL_TEXTURE_2D, 0, 0, 0, 2, 2, 1, no_error },
        { "an empty size", a, GL_TEXTURE_2D, 0, 0, 0, dst, GL_TEXTURE_2D, 0, 0, 0, 0, 4, 1, no_error },
    };
    const std::vector<uint8_t> dst_before = stored(dst, 0, 8, 8, 4), wide_before = stored(wide, 0, 4, 4, 8);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        glCopyImageSubData(r.src, r.src_target, r.src_level, r.sx, r.sy, 0, r.to, r.dst_target, r.dst_level, r.dx, r.dy,
                           0, r.w, r.h, r.d);
        EXPECT_EQ(take_error(), r.expected);
        EXPECT_EQ(stored(dst, 0, 8, 8, 4), dst_before);
        EXPECT_EQ(stored(wide, 0, 4, 4, 8), wide_before);
    }
    const GLuint names[] = { a, dst, half, wide, etc2, small_etc2 };
    glDeleteTextures(6, names);
    glDeleteRenderbuffers(2, rb);
}

/* A 4 x 4 region of an ETC2 texture (8 bytes a block) is one texel of an
 * RGBA16UI texture: its bytes are the block's. */
TEST_F(copy_image_test, a_compressed_block_is_one_plain_texel)
{
    std::mt19937 rng(test_seed());
    for (uint32_t layouts = 0; layouts < 4; ++layouts) {
    SCOPED_TRACE(testing::Message() << "layouts " << layouts);
    const std::vector<uint8_t> blocks = random_bytes(rng, 32); /* 2 x 2 blocks */
    glesp_texture_layout_override = layouts & 1 ? COBJ_LAYOUT_TILED : COBJ_LAYOUT_LINEAR;
    GLuint etc2 = 0;
    glGenTextures(1, &etc2);
    glBindTexture(GL_TEXTURE_2D, etc2);
    glCompressedTexImage2D(GL_TEXTURE_2D, 0, GL_COMPRESSED_RGB8_ETC2, 8, 8, 0, 32, blocks.data());
    glesp_texture_layout_override = layouts & 2 ? COBJ_LAYOUT_TILED : COBJ_LAYOUT_LINEAR;
    const GLuint wide = texture(GL_TEXTURE_2D, FORMATS[8], 4, 4, 1, std::vector<uint8_t>(4 * 4 * 8, 0));
    /* Block (1, 1) into texel (2, 3), then the plain texel back into block (0, 0). */
    glCopyImageSubData(etc2, GL_TEXTURE_2D, 0, 4, 4, 0, wide, GL_TEXTURE_2D, 0, 2, 3, 0, 4, 4, 1);
    EXPECT_EQ(take_error(), no_error);
    std::vector<uint8_t> expected(4 * 4 * 8, 0);
    memcpy(&expected[(3 * 4 + 2) * 8], &blocks[3 * 8], 8);
    EXPECT_EQ(stored(wide, 0, 4, 4, 8), expected);
    glCopyImageSubData(wide, GL_TEXTURE_2D, 0, 2, 3, 0, etc2, GL_TEXTURE_2D, 0, 0, 0, 0, 1, 1, 1);
    EXPECT_EQ(take_error(), no_error);
    /* Read back as blocks: the same memory taken as 2 x 2 texels of 8 bytes. */
    gles_texture_instance *t = gles_texture_get_instance(ctx, etc2);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(gles_texture_instance_validate(t));
    gles_image_instance *image = t->images[0];
    EXPECT_EQ(gles_tracker_wait_writes(ctx, image->fb.tracker), 0);
    cobj_surface_instance *instance = cobj_surface_template_get_instance(image->fb.tmpl);
    cobj_region box = { 0, 0, 0, 8, 8, 1 };
    cobj_image_desc desc;
    cobj_surface_mapping *m = nullptr;
    ASSERT_EQ(cobj_surface_instance_map_region(instance, 0, &box, &desc, &m), 0);
    cmem_mapping_sync_to_cpu(&m->mapping);
    std::vector<uint8_t> linear(32, 0);
    cobj_image_desc out = {};
    out.address = (uint64_t)(uintptr_t)linear.data();
    out.element_step_bits = 64;
    out.row_pitch_bits = 128;
    out.slice_pitch = 32;
    const cobj_pixel_format plain = image->fb.pixel_format; /* read as its own blocks */
    out.format = (plain & ~((cobj_pixel_format)0xFu << 23)) | (cobj_pixel_format)COBJ_LAYOUT_LINEAR << 23;
    const cobj_origin3 origin = { 0, 0, 0 };
    EXPECT_EQ(cobj_image_copy(&out, &origin, &desc, &box), 0);
    cobj_surface_unmap(m);
    cobj_surface_instance_release(instance);
    gles_object_release(&t->base);
    std::vector<uint8_t> blocks_after = blocks;
    memcpy(&blocks_after[0], &blocks[3 * 8], 8);
    EXPECT_EQ(linear, blocks_after);
    EXPECT_EQ(cobj_format_layout(plain), layouts & 1 ? (uint32_t)COBJ_LAYOUT_TILED : (uint32_t)COBJ_LAYOUT_LINEAR);
    glDeleteTextures(1, &etc2);
    glDeleteTextures(1, &wide);
    }
}

/* Three layers of a 2D array through a three-layer renderbuffer chain:
 * each layer goes to its own renderbuffer and on into slices of a 3D
 * texture, the bytes unchanged. */
TEST_F(copy_image_test, layers_and_slices_copy_one_by_one)
{
    std::mt19937 rng(test_seed());
    const plain_format &f = FORMATS[4];
    constexpr uint32_t W = 6, H = 5;
    const std::vector<uint8_t> layers = random_bytes(rng, W * H * 4 * 3);
    const GLuint array = texture(GL_TEXTURE_2D_ARRAY, f, W, H, 3, layers);
    const GLuint volume = texture(GL_TEXTURE_3D, f, W, H, 4, std::vector<uint8_t>(W * H * 4 * 4, 0));
    GLuint rb = 0;
    glGenRenderbuffers(1, &rb);
    glBindRenderbuffer(GL_RENDERBUFFER, rb);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, W, H);
    ASSERT_EQ(take_error(), no_error);
    for (uint32_t layer = 0; layer < 3; ++layer) {
        glCopyImageSubData(array, GL_TEXTURE_2D_ARRAY, 0, 0, 0, (GLint)layer, rb, GL_RENDERBUFFER, 0, 0, 0, 0, W, H, 1);
        EXPECT_EQ(take_error(), no_error);
        glCopyImageSubData(rb, GL_RENDERBUFFER, 0, 0, 0, 0, volume, GL_TEXTURE_3D, 0, 0, 0, (GLint)layer + 1, W, H, 1);
        EXPECT_EQ(take_error(), no_error);
    }
    /* And the three layers at once into slices 0 to 2 of a second volume. */
    const GLuint second = texture(GL_TEXTURE_3D, f, W, H, 3, std::vector<uint8_t>(W * H * 4 * 3, 0));
    glCopyImageSubData(array, GL_TEXTURE_2D_ARRAY, 0, 0, 0, 0, second, GL_TEXTURE_3D, 0, 0, 0, 0, W, H, 3);
    EXPECT_EQ(take_error(), no_error);
    const std::vector<uint8_t> got = stored(volume, 0, W, H, 4, 4);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + W * H * 4), std::vector<uint8_t>(W * H * 4, 0));
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + W * H * 4, got.end()), layers);
    EXPECT_EQ(stored(second, 0, W, H, 4, 3), layers);
    glDeleteRenderbuffers(1, &rb);
    const GLuint names[3] = { array, volume, second };
    glDeleteTextures(3, names);
}

/* Random regions between random formats of one texel size: the
 * destination is its old bytes with the region's replaced. */
TEST_F(copy_image_test, random_copies_move_bytes_as_a_byte_model_does)
{
    const uint32_t seed = test_seed();
    std::mt19937 rng(seed);
    for (uint32_t n = 0; n < 24; ++n) {
        const plain_format &src_format = FORMATS[rng() % (sizeof(FORMATS) / sizeof(FORMATS[0]))];
        std::vector<const plain_format *> same;
        for (const plain_format &f : FORMATS)
            if (f.bytes == src_format.bytes)
                same.push_back(&f);
        const plain_format &dst_format = *same[rng() % same.size()];
        const uint32_t sw = 1 + rng() % 20, sh = 1 + rng() % 12, dw = 1 + rng() % 20, dh = 1 + rng() % 12;
        const uint32_t w = 1 + rng() % (sw < dw ? sw : dw), h = 1 + rng() % (sh < dh ? sh : dh);
        const uint32_t sx = rng() % (sw - w + 1), sy = rng() % (sh - h + 1), dx = rng() % (dw - w + 1),
                       dy = rng() % (dh - h + 1);
        SCOPED_TRACE(testing::Message() << "seed " << seed << ", copy " << n << ": " << std::hex << src_format.internal
                                        << " -> " << dst_format.internal << std::dec << ", " << w << "x" << h);
        const uint32_t b = src_format.bytes;
        /* Each side tiled or linear. */
        const std::vector<uint8_t> src_bytes = random_bytes(rng, sw * sh * b);
        glesp_texture_layout_override = rng() % 2 ? COBJ_LAYOUT_TILED : COBJ_LAYOUT_LINEAR;
        const GLuint src = texture(GL_TEXTURE_2D, src_format, sw, sh, 1, src_bytes);
        glesp_texture_layout_override = rng() % 2 ? COBJ_LAYOUT_TILED : COBJ_LAYOUT_LINEAR;
        const GLuint dst = texture(GL_TEXTURE_2D, dst_format, dw, dh, 1, random_bytes(rng, dw * dh * b));
        std::vector<uint8_t> model = stored(dst, 0, dw, dh, b);
        const std::vector<uint8_t> source = stored(src, 0, sw, sh, b);
        for (uint32_t j = 0; j < h; ++j)
            memcpy(&model[((dy + j) * dw + dx) * b], &source[((sy + j) * sw + sx) * b], (size_t)w * b);
        glCopyImageSubData(src, GL_TEXTURE_2D, 0, (GLint)sx, (GLint)sy, 0, dst, GL_TEXTURE_2D, 0, (GLint)dx, (GLint)dy,
                           0, (GLsizei)w, (GLsizei)h, 1);
        ASSERT_EQ(take_error(), no_error);
        ASSERT_EQ(stored(dst, 0, dw, dh, b), model);
        const GLuint names[2] = { src, dst };
        glDeleteTextures(2, names);
    }
}

} // namespace

namespace {

/* Copies with an EGL image on one side go through the copy engine, which
 * draws them on the GPU: between one plain colour format they move the
 * bytes a byte copy moves (seeded sizes and places, each side tiled or
 * linear, the guard after the image kept), through fragment jobs the
 * simulator ran. */
TEST_F(copy_image_test, copies_with_an_egl_image_are_drawn_by_the_copy_engine)
{
    static const plain_format DRAWN[] = {
        { GL_R8, GL_RED, GL_UNSIGNED_BYTE, 1 },    { GL_RG8, GL_RG, GL_UNSIGNED_BYTE, 2 },
        { GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4 }, { GL_R32F, GL_RED, GL_FLOAT, 4 },
        { GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT, 8 },  { GL_RGBA32F, GL_RGBA, GL_FLOAT, 16 },
    };
    const uint32_t seed = test_seed();
    std::mt19937 rng(seed);
    for (uint32_t n = 0; n < 2 * sizeof(DRAWN) / sizeof(DRAWN[0]); ++n) {
        const plain_format &f = DRAWN[n / 2];
        const bool export_source = n % 2 == 1;
        const uint32_t sw = 1 + rng() % 40, sh = 1 + rng() % 24, dw = 1 + rng() % 40, dh = 1 + rng() % 24;
        const uint32_t w = 1 + rng() % (sw < dw ? sw : dw), h = 1 + rng() % (sh < dh ? sh : dh);
        const uint32_t sx = rng() % (sw - w + 1), sy = rng() % (sh - h + 1), dx = rng() % (dw - w + 1),
                       dy = rng() % (dh - h + 1);
        SCOPED_TRACE(testing::Message() << "seed " << seed << ", " << std::hex << f.internal << std::dec << ", "
                                        << w << "x" << h << (export_source ? ", source" : ", destination")
                                        << " exported");
        const uint32_t b = f.bytes;
        /* Finite values only: a draw (and the load and store of the tiles
         * it touches) quiets a signalling NaN. */
        auto finite = [&](std::vector<uint8_t> bytes) {
            const size_t step = f.type == GL_FLOAT ? 4 : f.type == GL_HALF_FLOAT ? 2 : 0;
            for (size_t i = step - 1; step && i < bytes.size(); i += step)
                bytes[i] &= 0xBF;
            return bytes;
        };
        glesp_texture_layout_override = rng() % 2 ? COBJ_LAYOUT_TILED : COBJ_LAYOUT_LINEAR;
        const GLuint src = texture(GL_TEXTURE_2D, f, sw, sh, 1, finite(random_bytes(rng, sw * sh * b)));
        glesp_texture_layout_override = rng() % 2 ? COBJ_LAYOUT_TILED : COBJ_LAYOUT_LINEAR;
        const GLuint dst = texture(GL_TEXTURE_2D, f, dw, dh, 1, finite(random_bytes(rng, dw * dh * b)));
        glesp_texture_layout_override = 0;
        cobj_surface_template *image = nullptr;
        ASSERT_EQ(gles_texture_export_image_2d(ctx, export_source ? src : dst, 0, &image), 0);
        std::vector<uint8_t> model = stored(dst, 0, dw, dh, b);
        const std::vector<uint8_t> source = stored(src, 0, sw, sh, b);
        for (uint32_t j = 0; j < h; ++j)
            memcpy(&model[((dy + j) * dw + dx) * b], &source[((sy + j) * sw + sx) * b], (size_t)w * b);
        const zuno_sim_job_counts before = zuno_sim_get_job_counts(ctx->cctx->base.fd, ZUNO_SIM_JOB_FRAGMENT);
        glCopyImageSubData(src, GL_TEXTURE_2D, 0, (GLint)sx, (GLint)sy, 0, dst, GL_TEXTURE_2D, 0, (GLint)dx, (GLint)dy,
                           0, (GLsizei)w, (GLsizei)h, 1);
        ASSERT_EQ(take_error(), no_error);
        glFinish();
        EXPECT_EQ(stored(dst, 0, dw, dh, b), model);
        /* The simulator counts a job once its completion is told. */
        const int fd = ctx->cctx->base.fd;
        EXPECT_TRUE(zuno_test_poll(
            [&] { return zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_FRAGMENT).modelled > before.modelled; }, 5));
        EXPECT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_FRAGMENT).unmodelled, before.unmodelled);
        cobj_surface_template_release(image);
        const GLuint names[2] = { src, dst };
        glDeleteTextures(2, names);
        if (HasFailure())
            break;
    }
}

} // namespace

namespace {

/* Multisampled renderbuffers copy every sample: each sample's box lands in
 * the same sample of the destination, the rest of every sample stays. */
TEST_F(copy_image_test, multisampled_images_copy_every_sample)
{
    constexpr uint32_t W = 20, H = 12, S = 4, w = 7, h = 5, sx = 3, sy = 6, dx = 11, dy = 2;
    std::mt19937 rng(test_seed());
    GLuint rb[2] = {};
    glGenRenderbuffers(2, rb);
    std::vector<uint8_t> bytes[2];
    for (uint32_t i = 0; i < 2; ++i) {
        glBindRenderbuffer(GL_RENDERBUFFER, rb[i]);
        glRenderbufferStorageMultisample(GL_RENDERBUFFER, (GLsizei)S, GL_RGBA8, W, H);
        ASSERT_EQ(take_error(), no_error);
        /* Random samples written into the (linear) storage, laid out as
         * gles_test_renderbuffer_samples reads them. */
        bytes[i] = random_bytes(rng, (size_t)S * W * H * 4);
        cobj_surface_instance *storage =
            cobj_surface_template_get_instance(gles_renderbuffer_get_slot(ctx->renderbuffers.bound)->fb.tmpl);
        ASSERT_NE(storage, nullptr);
        ASSERT_EQ(cobj_format_layout(storage->format), (uint32_t)COBJ_LAYOUT_LINEAR);
        uint64_t base = 0;
        ASSERT_EQ(cobj_surface_instance_get_plane_addresses(storage, &base, 1), 1);
        const cobj_surface_plane plane = storage->planes[0];
        for (uint32_t s = 0; s < S; ++s)
            for (uint32_t y = 0; y < H; ++y)
                ASSERT_EQ(zuno_sim_gpu_write(base + (uint64_t)((int64_t)plane.layer_stride * s) +
                                                 (uint64_t)((int64_t)plane.row_stride * y),
                                             &bytes[i][((size_t)s * H + y) * W * 4], W * 4),
                          0);
        cobj_surface_instance_release(storage);
        ASSERT_EQ(gles_test_renderbuffer_samples(ctx, W, H, S), bytes[i]);
    }
    std::vector<uint8_t> model = bytes[1];
    for (uint32_t s = 0; s < S; ++s)
        for (uint32_t y = 0; y < h; ++y)
            memcpy(&model[(((size_t)s * H + dy + y) * W + dx) * 4], &bytes[0][(((size_t)s * H + sy + y) * W + sx) * 4],
                   w * 4);
    glCopyImageSubData(rb[0], GL_RENDERBUFFER, 0, sx, sy, 0, rb[1], GL_RENDERBUFFER, 0, dx, dy, 0, w, h, 1);
    ASSERT_EQ(take_error(), no_error);
    glBindRenderbuffer(GL_RENDERBUFFER, rb[1]);
    EXPECT_EQ(gles_test_renderbuffer_samples(ctx, W, H, S), model);
    glDeleteRenderbuffers(2, rb);
}

} // namespace

namespace {

/* An EGL image copies a box within itself on the copy engine, the image
 * being both the frame's target and its source (tiled and linear). */
TEST_F(copy_image_test, an_egl_image_copies_within_itself)
{
    const plain_format f = { GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4 };
    std::mt19937 rng(test_seed());
    constexpr uint32_t W = 40, H = 36;
    for (uint32_t layout : { (uint32_t)COBJ_LAYOUT_TILED, (uint32_t)COBJ_LAYOUT_LINEAR }) {
        glesp_texture_layout_override = layout;
        const GLuint t = texture(GL_TEXTURE_2D, f, W, H, 1, random_bytes(rng, W * H * 4));
        glesp_texture_layout_override = 0;
        cobj_surface_template *image = nullptr;
        ASSERT_EQ(gles_texture_export_image_2d(ctx, t, 0, &image), 0);
        std::vector<uint8_t> model = stored(t, 0, W, H, 4);
        const std::vector<uint8_t> before = model;
        for (uint32_t j = 0; j < 10; ++j)
            memcpy(&model[((20 + j) * W + 21) * 4], &before[((2 + j) * W + 1) * 4], 12 * 4);
        const int fd = ctx->cctx->base.fd;
        const uint64_t drawn = zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_FRAGMENT).modelled;
        glCopyImageSubData(t, GL_TEXTURE_2D, 0, 1, 2, 0, t, GL_TEXTURE_2D, 0, 21, 20, 0, 12, 10, 1);
        ASSERT_EQ(take_error(), no_error);
        glFinish();
        EXPECT_EQ(stored(t, 0, W, H, 4), model);
        EXPECT_TRUE(
            zuno_test_poll([&] { return zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_FRAGMENT).modelled > drawn; }, 5));
        cobj_surface_template_release(image);
        glDeleteTextures(1, &t);
    }
}

} // namespace
