/* glCopyImageSubData through the gl entry points: every check in its order
 * with the destination left as it was, a compressed source into a plain
 * destination of the same block bytes, layers of arrays and 3D textures
 * through a renderbuffer, seeded random copies between formats of equal
 * texel size against a byte-copy model of the whole destination (compute
 * jobs, and draws of the copy engine when an EGL image takes part, the
 * two paths giving the same bytes), a drawn copy failing at each of its
 * allocations, and every sample of multisampled renderbuffers. */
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

/* Formats the copy engine draws (one plain colour format on both sides). */
const plain_format DRAWN_FORMATS[] = {
    { GL_R8, GL_RED, GL_UNSIGNED_BYTE, 1 },    { GL_RG8, GL_RG, GL_UNSIGNED_BYTE, 2 },
    { GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4 }, { GL_R32F, GL_RED, GL_FLOAT, 4 },
    { GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT, 8 },  { GL_RGBA32F, GL_RGBA, GL_FLOAT, 16 },
};

/* The bytes with every float of `f` made finite: a draw (and the load and
 * store of the tiles it touches) quiets a signalling NaN. */
std::vector<uint8_t> finite(const plain_format &f, std::vector<uint8_t> bytes)
{
    const size_t step = f.type == GL_FLOAT ? 4 : f.type == GL_HALF_FLOAT ? 2 : 0;
    for (size_t i = step - 1; step && i < bytes.size(); i += step)
        bytes[i] &= 0xBF;
    return bytes;
}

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
        /* One level: complete without mipmaps, as image copies ask. */
        glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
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
    /* Layers 0 to d - 1 of level 0, one after the other: the slices of a 3D
     * image, or the images of an array's layers. */
    std::vector<uint8_t> layers(GLuint name, GLenum target, uint32_t w, uint32_t h, uint32_t d, uint32_t bytes)
    {
        if (target != GL_TEXTURE_2D_ARRAY)
            return stored(name, 0, w, h, bytes, d);
        gles_texture_instance *t = gles_texture_get_instance(ctx, name);
        EXPECT_NE(t, nullptr);
        std::vector<uint8_t> out;
        for (uint32_t layer = 0; t && layer < d; ++layer) {
            const std::vector<uint8_t> one = stored(name, gles_texture_image_index(t, 0, 0, layer), w, h, bytes);
            out.insert(out.end(), one.begin(), one.end());
        }
        if (t)
            gles_object_release(&t->base);
        return out;
    }
    /* Waits until the simulator has counted more than `before` fragment
     * jobs as run (the copy engine's draws), none of them refused. */
    void expect_fragment_ran(const zuno_sim_job_counts &before)
    {
        const int fd = ctx->cctx->base.fd;
        glFinish();
        EXPECT_TRUE(zuno_test_poll(
            [&] { return zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_FRAGMENT).modelled > before.modelled; }, 5));
        EXPECT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_FRAGMENT).unmodelled, before.unmodelled);
    }
    /* Compute jobs the simulator ran, and those it could not run. */
    zuno_sim_job_counts compute_jobs() { return zuno_sim_get_job_counts(ctx->cctx->base.fd, ZUNO_SIM_JOB_COMPUTE); }
    /* Waits until the simulator has counted more than `before` compute
     * jobs as run, none of them refused. */
    void expect_compute_ran(const zuno_sim_job_counts &before)
    {
        glFinish();
        EXPECT_TRUE(zuno_test_poll([&] { return compute_jobs().modelled > before.modelled; }, 5));
        EXPECT_EQ(compute_jobs().unmodelled, before.unmodelled);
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
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glGenTextures(1, &small_etc2);
    glBindTexture(GL_TEXTURE_2D, small_etc2);
    glCompressedTexImage2D(GL_TEXTURE_2D, 0, GL_COMPRESSED_RGB8_ETC2, 2, 2, 0, 8, random_bytes(rng, 8).data());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    /* Level 0 alone under the default, mipmapped minification filter; and
     * levels 0 and 1 of an 8 x 8 texture, which lacks levels 2 and 3. */
    const GLuint mipmapped = texture(GL_TEXTURE_2D, rgba8, 8, 8, 1, random_bytes(rng, 8 * 8 * 4));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST_MIPMAP_NEAREST);
    const GLuint two_levels = texture(GL_TEXTURE_2D, rgba8, 8, 8, 1, random_bytes(rng, 8 * 8 * 4));
    glTexImage2D(GL_TEXTURE_2D, 1, GL_RGBA8, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, random_bytes(rng, 4 * 4 * 4).data());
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
        { "an incomplete source with a mipmapped filter", mipmapped, GL_TEXTURE_2D, 0, 0, 0, dst, GL_TEXTURE_2D, 0, 0,
          0, 1, 1, 1, err(GLES_INVALID_OPERATION, 133) },
        { "an incomplete destination with a mipmapped filter", a, GL_TEXTURE_2D, 0, 0, 0, mipmapped, GL_TEXTURE_2D, 0, 0,
          0, 1, 1, 1, err(GLES_INVALID_OPERATION, 133) },
        { "level 1 of an incomplete texture", two_levels, GL_TEXTURE_2D, 1, 0, 0, dst, GL_TEXTURE_2D, 0, 0, 0, 1, 1, 1,
          err(GLES_INVALID_OPERATION, 133) },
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
    /* Level 0 of an incomplete texture copies under a filter without
     * mipmaps, on either side. */
    glBindTexture(GL_TEXTURE_2D, mipmapped);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glCopyImageSubData(two_levels, GL_TEXTURE_2D, 0, 0, 0, 0, mipmapped, GL_TEXTURE_2D, 0, 0, 0, 0, 8, 8, 1);
    EXPECT_EQ(take_error(), no_error);
    EXPECT_EQ(stored(mipmapped, 0, 8, 8, 4), stored(two_levels, 0, 8, 8, 4));
    const GLuint names[] = { a, dst, half, wide, etc2, small_etc2, mipmapped, two_levels };
    glDeleteTextures(8, names);
    glDeleteRenderbuffers(2, rb);
}

/* Without a compiler the copy's program cannot be built: the copy records
 * GL_OUT_OF_MEMORY and writes nothing; with the compiler back the same
 * copy runs. */
TEST_F(copy_image_test, a_copy_whose_program_cannot_be_built_records_out_of_memory_and_writes_nothing)
{
    std::mt19937 rng(test_seed());
    const plain_format &f = FORMATS[4];
    const GLuint src = texture(GL_TEXTURE_2D, f, 8, 8, 1, random_bytes(rng, 8 * 8 * 4));
    const GLuint dst = texture(GL_TEXTURE_2D, f, 8, 8, 1, random_bytes(rng, 8 * 8 * 4));
    const std::vector<uint8_t> before = stored(dst, 0, 8, 8, 4), source = stored(src, 0, 8, 8, 4);
    const uint32_t flags = ctx->cctx->flags;
    ctx->cctx->flags &= ~1u;
    glCopyImageSubData(src, GL_TEXTURE_2D, 0, 0, 0, 0, dst, GL_TEXTURE_2D, 0, 0, 0, 0, 8, 8, 1);
    ctx->cctx->flags = flags;
    EXPECT_EQ(take_error(), err(GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY));
    EXPECT_EQ(stored(dst, 0, 8, 8, 4), before);
    glCopyImageSubData(src, GL_TEXTURE_2D, 0, 0, 0, 0, dst, GL_TEXTURE_2D, 0, 0, 0, 0, 8, 8, 1);
    EXPECT_EQ(take_error(), no_error);
    EXPECT_EQ(stored(dst, 0, 8, 8, 4), source);
    const GLuint names[2] = { src, dst };
    glDeleteTextures(2, names);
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
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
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
    /* And the three layers at once into slices 0 to 2 of a second volume:
     * one compute job a layer. */
    const GLuint second = texture(GL_TEXTURE_3D, f, W, H, 3, std::vector<uint8_t>(W * H * 4 * 3, 0));
    glFinish();
    const zuno_sim_job_counts before = compute_jobs();
    glCopyImageSubData(array, GL_TEXTURE_2D_ARRAY, 0, 0, 0, 0, second, GL_TEXTURE_3D, 0, 0, 0, 0, W, H, 3);
    EXPECT_EQ(take_error(), no_error);
    expect_compute_ran(before);
    EXPECT_TRUE(zuno_test_poll([&] { return compute_jobs().modelled >= before.modelled + 3; }, 5));
    EXPECT_EQ(compute_jobs().modelled, before.modelled + 3);
    const std::vector<uint8_t> got = stored(volume, 0, W, H, 4, 4);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + W * H * 4), std::vector<uint8_t>(W * H * 4, 0));
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + W * H * 4, got.end()), layers);
    EXPECT_EQ(stored(second, 0, W, H, 4, 3), layers);
    glDeleteRenderbuffers(1, &rb);
    const GLuint names[3] = { array, volume, second };
    glDeleteTextures(3, names);
}

/* Random boxes between random formats of one texel size, each side a 2D,
 * 2D array or 3D texture, tiled or linear: every layer of the destination
 * is its old bytes with the box's replaced, and the copy ran as compute
 * jobs on the simulated GPU. */
TEST_F(copy_image_test, random_copies_move_bytes_as_a_byte_model_does)
{
    static const GLenum TARGETS[] = { GL_TEXTURE_2D, GL_TEXTURE_2D_ARRAY, GL_TEXTURE_3D };
    const uint32_t seed = test_seed();
    std::mt19937 rng(seed);
    for (uint32_t n = 0; n < 24; ++n) {
        const plain_format &src_format = FORMATS[rng() % (sizeof(FORMATS) / sizeof(FORMATS[0]))];
        std::vector<const plain_format *> same;
        for (const plain_format &f : FORMATS)
            if (f.bytes == src_format.bytes)
                same.push_back(&f);
        const plain_format &dst_format = *same[rng() % same.size()];
        const GLenum st = TARGETS[rng() % 3], dt = TARGETS[rng() % 3];
        const uint32_t sw = 1 + rng() % 40, sh = 1 + rng() % 24, dw = 1 + rng() % 40, dh = 1 + rng() % 24;
        const uint32_t sd = st == GL_TEXTURE_2D ? 1 : 1 + rng() % 4, dd = dt == GL_TEXTURE_2D ? 1 : 1 + rng() % 4;
        const uint32_t w = 1 + rng() % (sw < dw ? sw : dw), h = 1 + rng() % (sh < dh ? sh : dh),
                       d = 1 + rng() % (sd < dd ? sd : dd);
        const uint32_t sx = rng() % (sw - w + 1), sy = rng() % (sh - h + 1), sz = rng() % (sd - d + 1),
                       dx = rng() % (dw - w + 1), dy = rng() % (dh - h + 1), dz = rng() % (dd - d + 1);
        SCOPED_TRACE(testing::Message() << "seed " << seed << ", copy " << n << ": " << std::hex << src_format.internal
                                        << " " << st << " -> " << dst_format.internal << " " << dt << std::dec << ", "
                                        << w << "x" << h << "x" << d);
        const uint32_t b = src_format.bytes;
        const std::vector<uint8_t> src_bytes = random_bytes(rng, sw * sh * sd * b);
        glesp_texture_layout_override = rng() % 2 ? COBJ_LAYOUT_TILED : COBJ_LAYOUT_LINEAR;
        const GLuint src = texture(st, src_format, sw, sh, sd, src_bytes);
        glesp_texture_layout_override = rng() % 2 ? COBJ_LAYOUT_TILED : COBJ_LAYOUT_LINEAR;
        const GLuint dst = texture(dt, dst_format, dw, dh, dd, random_bytes(rng, dw * dh * dd * b));
        glesp_texture_layout_override = 0;
        std::vector<uint8_t> model = layers(dst, dt, dw, dh, dd, b);
        const std::vector<uint8_t> source = layers(src, st, sw, sh, sd, b);
        for (uint32_t k = 0; k < d; ++k)
            for (uint32_t j = 0; j < h; ++j)
                memcpy(&model[(((dz + k) * dh + dy + j) * dw + dx) * b],
                       &source[(((sz + k) * sh + sy + j) * sw + sx) * b], (size_t)w * b);
        const zuno_sim_job_counts before = compute_jobs();
        glCopyImageSubData(src, st, 0, (GLint)sx, (GLint)sy, (GLint)sz, dst, dt, 0, (GLint)dx, (GLint)dy, (GLint)dz,
                           (GLsizei)w, (GLsizei)h, (GLsizei)d);
        ASSERT_EQ(take_error(), no_error);
        expect_compute_ran(before);
        ASSERT_EQ(layers(dst, dt, dw, dh, dd, b), model);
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
    const uint32_t seed = test_seed();
    std::mt19937 rng(seed);
    for (uint32_t n = 0; n < 2 * sizeof(DRAWN_FORMATS) / sizeof(DRAWN_FORMATS[0]); ++n) {
        const plain_format &f = DRAWN_FORMATS[n / 2];
        const bool export_source = n % 2 == 1;
        const uint32_t sw = 1 + rng() % 40, sh = 1 + rng() % 24, dw = 1 + rng() % 40, dh = 1 + rng() % 24;
        const uint32_t w = 1 + rng() % (sw < dw ? sw : dw), h = 1 + rng() % (sh < dh ? sh : dh);
        const uint32_t sx = rng() % (sw - w + 1), sy = rng() % (sh - h + 1), dx = rng() % (dw - w + 1),
                       dy = rng() % (dh - h + 1);
        SCOPED_TRACE(testing::Message() << "seed " << seed << ", " << std::hex << f.internal << std::dec << ", "
                                        << w << "x" << h << (export_source ? ", source" : ", destination")
                                        << " exported");
        const uint32_t b = f.bytes;
        glesp_texture_layout_override = rng() % 2 ? COBJ_LAYOUT_TILED : COBJ_LAYOUT_LINEAR;
        const GLuint src = texture(GL_TEXTURE_2D, f, sw, sh, 1, finite(f, random_bytes(rng, sw * sh * b)));
        glesp_texture_layout_override = rng() % 2 ? COBJ_LAYOUT_TILED : COBJ_LAYOUT_LINEAR;
        const GLuint dst = texture(GL_TEXTURE_2D, f, dw, dh, 1, finite(f, random_bytes(rng, dw * dh * b)));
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
        expect_fragment_ran(before);
        EXPECT_EQ(stored(dst, 0, dw, dh, b), model);
        cobj_surface_template_release(image);
        const GLuint names[2] = { src, dst };
        glDeleteTextures(2, names);
        if (HasFailure())
            break;
    }
}

} // namespace

namespace {

/* A copy the engine draws failing at any allocation of its frame manager
 * (the attachment, the draw, its jobs, the flush) records GL_OUT_OF_MEMORY
 * and leaves the destination as it was, for a box (which the copy loads
 * around) and for the whole image (which it need not load: the old texels
 * must survive the failure too); once no allocation fails the copy is
 * drawn and moves the box. */
TEST_F(copy_image_test, an_engine_copy_that_fails_records_out_of_memory_and_keeps_the_destination)
{
    const plain_format &f = FORMATS[4]; /* RGBA8 */
    std::mt19937 rng(test_seed());
    constexpr uint32_t W = 24, H = 16;
    const std::vector<uint8_t> src_bytes = random_bytes(rng, W * H * 4), dst_bytes = random_bytes(rng, W * H * 4);
    const GLuint src = texture(GL_TEXTURE_2D, f, W, H, 1, src_bytes);
    const GLuint dst = texture(GL_TEXTURE_2D, f, W, H, 1, dst_bytes);
    cobj_surface_template *image = nullptr;
    ASSERT_EQ(gles_texture_export_image_2d(ctx, dst, 0, &image), 0);
    const std::vector<uint8_t> before = stored(dst, 0, W, H, 4), source = stored(src, 0, W, H, 4);
    expect_failed_copies_keep_texels(
        gles_test_box{ 3, 2, 9, 5, 7, 6 }, W, H, before, source,
        [&] {
            glBindTexture(GL_TEXTURE_2D, dst);
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, W, H, f.format, f.type, dst_bytes.data());
            ASSERT_EQ(take_error(), no_error);
            ASSERT_EQ(stored(dst, 0, W, H, 4), before);
        },
        [&](const gles_test_box &r) {
            glCopyImageSubData(src, GL_TEXTURE_2D, 0, (GLint)r.sx, (GLint)r.sy, 0, dst, GL_TEXTURE_2D, 0, (GLint)r.dx,
                               (GLint)r.dy, 0, (GLsizei)r.w, (GLsizei)r.h, 1);
        },
        [&] {
            glFinish();
            return stored(dst, 0, W, H, 4);
        });
    cobj_surface_template_release(image);
    const GLuint names[2] = { src, dst };
    glDeleteTextures(2, names);
}

/* One copy, twice: between two plain textures it runs as a compute job,
 * with the destination exported as an EGL image it is drawn by the copy
 * engine. Both give the destination the bytes of a byte copy (every texel
 * outside the box as it was), for seeded formats, sizes, places and
 * layouts, and the simulator ran the jobs of both. */
TEST_F(copy_image_test, the_engine_and_the_compute_path_copy_the_same_bytes)
{
    const uint32_t seed = test_seed();
    std::mt19937 rng(seed);
    const int fd = ctx->cctx->base.fd;
    for (uint32_t n = 0; n < 3 * sizeof(DRAWN_FORMATS) / sizeof(DRAWN_FORMATS[0]); ++n) {
        const plain_format &f = DRAWN_FORMATS[n % (sizeof(DRAWN_FORMATS) / sizeof(DRAWN_FORMATS[0]))];
        const uint32_t sw = 1 + rng() % 40, sh = 1 + rng() % 24, dw = 1 + rng() % 40, dh = 1 + rng() % 24;
        const uint32_t w = 1 + rng() % (sw < dw ? sw : dw), h = 1 + rng() % (sh < dh ? sh : dh);
        const uint32_t sx = rng() % (sw - w + 1), sy = rng() % (sh - h + 1), dx = rng() % (dw - w + 1),
                       dy = rng() % (dh - h + 1);
        const uint32_t src_layout = rng() % 2 ? COBJ_LAYOUT_TILED : COBJ_LAYOUT_LINEAR,
                       dst_layout = rng() % 2 ? COBJ_LAYOUT_TILED : COBJ_LAYOUT_LINEAR;
        SCOPED_TRACE(testing::Message() << "seed " << seed << ", " << std::hex << f.internal << std::dec << ", " << w
                                        << "x" << h << " from (" << sx << ", " << sy << ") of " << sw << "x" << sh
                                        << " to (" << dx << ", " << dy << ") of " << dw << "x" << dh);
        const uint32_t b = f.bytes;
        const std::vector<uint8_t> src_bytes = finite(f, random_bytes(rng, sw * sh * b)),
                                   dst_bytes = finite(f, random_bytes(rng, dw * dh * b));
        std::vector<uint8_t> results[2];
        for (uint32_t engine = 0; engine < 2; ++engine) {
            SCOPED_TRACE(engine ? "copy engine" : "compute");
            glesp_texture_layout_override = src_layout;
            const GLuint src = texture(GL_TEXTURE_2D, f, sw, sh, 1, src_bytes);
            glesp_texture_layout_override = dst_layout;
            const GLuint dst = texture(GL_TEXTURE_2D, f, dw, dh, 1, dst_bytes);
            glesp_texture_layout_override = 0;
            cobj_surface_template *image = nullptr;
            if (engine) {
                ASSERT_EQ(gles_texture_export_image_2d(ctx, dst, 0, &image), 0);
            }
            std::vector<uint8_t> model = stored(dst, 0, dw, dh, b);
            const std::vector<uint8_t> source = stored(src, 0, sw, sh, b);
            for (uint32_t j = 0; j < h; ++j)
                memcpy(&model[((dy + j) * dw + dx) * b], &source[((sy + j) * sw + sx) * b], (size_t)w * b);
            const zuno_sim_job_counts computed = compute_jobs(),
                                      drawn = zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_FRAGMENT);
            glCopyImageSubData(src, GL_TEXTURE_2D, 0, (GLint)sx, (GLint)sy, 0, dst, GL_TEXTURE_2D, 0, (GLint)dx,
                               (GLint)dy, 0, (GLsizei)w, (GLsizei)h, 1);
            ASSERT_EQ(take_error(), no_error);
            if (engine)
                expect_fragment_ran(drawn);
            else
                expect_compute_ran(computed);
            results[engine] = stored(dst, 0, dw, dh, b);
            EXPECT_EQ(results[engine], model);
            cobj_surface_template_release(image);
            const GLuint names[2] = { src, dst };
            glDeleteTextures(2, names);
        }
        EXPECT_EQ(results[0], results[1]);
        if (HasFailure())
            break;
    }
}

} // namespace

namespace {

/* A copy with an EGL image that the copy engine does not draw (integer
 * formats, two formats of one texel size, sRGB) runs as compute jobs,
 * ordered through the image's shared tracker, and moves the bytes a byte
 * copy moves. */
TEST_F(copy_image_test, egl_image_copies_the_engine_does_not_draw_run_as_compute_jobs)
{
    const plain_format srgb = { GL_SRGB8_ALPHA8, GL_RGBA, GL_UNSIGNED_BYTE, 4 };
    const struct {
        plain_format from, to;
        bool export_source;
    } rows[] = {
        { FORMATS[5], FORMATS[5], true },   /* R32UI */
        { FORMATS[4], FORMATS[7], false },  /* RGBA8 into RGBA8UI */
        { FORMATS[10], FORMATS[11], true }, /* RGBA32UI into RGBA32I */
        { srgb, srgb, false },
    };
    std::mt19937 rng(test_seed());
    constexpr uint32_t W = 20, H = 18, w = 9, h = 7, sx = 3, sy = 10, dx = 11, dy = 1;
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.from.internal << " -> " << r.to.internal);
        const uint32_t b = r.from.bytes;
        const GLuint src = texture(GL_TEXTURE_2D, r.from, W, H, 1, random_bytes(rng, W * H * b));
        const GLuint dst = texture(GL_TEXTURE_2D, r.to, W, H, 1, random_bytes(rng, W * H * b));
        cobj_surface_template *image = nullptr;
        ASSERT_EQ(gles_texture_export_image_2d(ctx, r.export_source ? src : dst, 0, &image), 0);
        std::vector<uint8_t> model = stored(dst, 0, W, H, b);
        const std::vector<uint8_t> source = stored(src, 0, W, H, b);
        for (uint32_t j = 0; j < h; ++j)
            memcpy(&model[((dy + j) * W + dx) * b], &source[((sy + j) * W + sx) * b], (size_t)w * b);
        const zuno_sim_job_counts before = compute_jobs();
        glCopyImageSubData(src, GL_TEXTURE_2D, 0, sx, sy, 0, dst, GL_TEXTURE_2D, 0, dx, dy, 0, w, h, 1);
        ASSERT_EQ(take_error(), no_error);
        expect_compute_ran(before);
        EXPECT_EQ(stored(dst, 0, W, H, b), model);
        cobj_surface_template_release(image);
        const GLuint names[2] = { src, dst };
        glDeleteTextures(2, names);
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
    glFinish(); /* the samples are read from memory as the GPU left them */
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
