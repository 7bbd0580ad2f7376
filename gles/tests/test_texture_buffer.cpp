/* Buffer textures: glTexBuffer*'s checks, the window onto the buffer
 * (its texel cap and a range the buffer no longer covers), the level
 * queries, and following the buffer's storage at draws and image units. */
#include <string.h>

#include <vector>

#include "gles_buffer_test_util.h"

namespace {

// Attaches a buffer to a buffer texture and checks what the context then shows for it: the
// recorded error, the level queries and the GPU address of image 0. SetUp binds both objects to
// GL_TEXTURE_BUFFER, so data() redefines the same buffer that the tests attach by name. Two tests
// redefine it after attaching, to see when the texture notices. The last two hand the shared
// request to the preparation of samplers and image units and look at the reads and writes it
// collected.
class texture_buffer_test : public gles_context_test {
protected:
    GLuint texture = 0, buffer = 0;
    gles_draw_request request{};

    void SetUp() override
    {
        gles_context_test::SetUp();
        gles_draw_request_init(&request);
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_BUFFER, texture);
        glGenBuffers(1, &buffer);
        glBindBuffer(GL_TEXTURE_BUFFER, buffer);
    }
    // Replaces the buffer's whole store, so a second call also changes its size. It never touches
    // the texture, which keeps the range it was given.
    void data(GLsizeiptr size, uint8_t fill = 0x3C)
    {
        std::vector<uint8_t> bytes((size_t)size, fill);
        glBufferData(GL_TEXTURE_BUFFER, size, bytes.data(), GL_STATIC_DRAW);
    }
    GLint level(GLenum pname)
    {
        // Starts at -1 so that a query which writes nothing cannot pass for an answer of 0.
        GLint v = -1;
        glGetTexLevelParameteriv(GL_TEXTURE_BUFFER, 0, pname, &v);
        return v;
    }
    gles_texture_instance *instance() { return ctx->textures.bindings[GLES_TEXTURE_BUFFER][0]; }
    /* The storage image 0's window shows, or null. */
    cobj_surface_instance *window()
    {
        gles_image_instance *image = instance()->images ? instance()->images[0] : nullptr;
        if (!image || !image->fb.tmpl)
            return nullptr;
        cobj_surface_instance *s = cobj_surface_template_get_instance(image->fb.tmpl);
        // The reference is dropped at once, so the pointer returned owns nothing. Use it before
        // the storage is replaced.
        cobj_surface_instance_release(s);
        return s;
    }
    uint64_t window_address()
    {
        // A texture without storage gives 0, and a range gives the buffer's address plus the
        // range's offset.
        cobj_surface_instance *s = window();
        return s ? s->planes[0].memory.gpu_va + s->planes[0].offset : 0;
    }
    uint64_t buffer_address()
    {
        // Needs an earlier data() call, because the storage is dereferenced without a check.
        cobj_surface_instance *s = bound(GL_TEXTURE_BUFFER)->storage;
        return s->planes[0].memory.gpu_va + s->planes[0].offset;
    }
};

TEST_F(texture_buffer_test, tex_buffer_checks_its_arguments)
{
    data(1024);
    struct tb_case {
        GLenum target, format;
        GLuint name;
        GLintptr offset;
        GLsizeiptr size;
        bool range;
        // The rows share one texture and run in order, so the state checked after the loop is that
        // of the last one. 960 + 128 = 1088 overruns the 1024 bytes. Offset 4 with size 64 would
        // fit and is refused for its alignment, while offset 128 passes.
        gles_test_error error;
    } cases[] = {
        { GL_TEXTURE_2D, GL_RGBA8, buffer, 0, 0, false, err(GLES_INVALID_ENUM, 53) },
        { GL_TEXTURE_BUFFER, GL_RGB8, buffer, 0, 0, false, err(GLES_INVALID_ENUM, 140) },
        { GL_TEXTURE_BUFFER, GL_RGBA8, 4242, 0, 0, false, err(GLES_INVALID_OPERATION, 52) },
        { GL_TEXTURE_BUFFER, GL_RGBA8, buffer, -64, 64, true, err(GLES_INVALID_VALUE, 103) },
        { GL_TEXTURE_BUFFER, GL_RGBA8, buffer, 0, 0, true, err(GLES_INVALID_VALUE, 106) },
        { GL_TEXTURE_BUFFER, GL_RGBA8, buffer, 960, 128, true, err(GLES_INVALID_VALUE, 105) },
        { GL_TEXTURE_BUFFER, GL_RGBA8, buffer, 4, 64, true, err(GLES_INVALID_VALUE, 208) },
        { GL_TEXTURE_BUFFER, GL_RGB32F, buffer, 0, 0, false, no_error },
        { GL_TEXTURE_BUFFER, GL_R8UI, buffer, 128, 256, true, no_error },
    };
    for (const tb_case &c : cases) {
        if (c.range)
            glTexBufferRange(c.target, c.format, c.name, c.offset, c.size);
        else
            glTexBuffer(c.target, c.format, c.name);
        EXPECT_EQ(take_error(), c.error) << std::hex << c.format << std::dec << " " << c.offset;
    }
    EXPECT_EQ((GLuint)level(GL_TEXTURE_BUFFER_DATA_STORE_BINDING), buffer);
    EXPECT_EQ(level(GL_TEXTURE_BUFFER_OFFSET), 128);
    EXPECT_EQ(level(GL_TEXTURE_BUFFER_SIZE), 256);
    // R8UI has one byte per texel, so 256 bytes give a width of 256.
    EXPECT_EQ(level(GL_TEXTURE_WIDTH), 256);
    EXPECT_EQ(level(GL_TEXTURE_INTERNAL_FORMAT), GL_R8UI);
    EXPECT_EQ(window_address(), buffer_address() + 128);

    /* Buffer 0 detaches: no buffer, no storage. */
    glTexBuffer(GL_TEXTURE_BUFFER, GL_R8UI, 0);
    EXPECT_EQ(take_error(), no_error);
    EXPECT_EQ(level(GL_TEXTURE_BUFFER_DATA_STORE_BINDING), 0);
    EXPECT_EQ(level(GL_TEXTURE_WIDTH), 0);
    EXPECT_EQ(window(), nullptr);
}

TEST_F(texture_buffer_test, the_window_is_capped_at_the_texel_limit)
{
    data(2 << 20);
    glTexBuffer(GL_TEXTURE_BUFFER, GL_RGBA32F, buffer);
    EXPECT_EQ(take_error(), no_error);
    EXPECT_EQ(level(GL_TEXTURE_WIDTH), 65536) << "2 MiB of 16-byte texels is 131072, capped";
    // Only the width is capped; the size still reports all the bytes attached.
    EXPECT_EQ(level(GL_TEXTURE_BUFFER_SIZE), 2 << 20);
}

TEST_F(texture_buffer_test, a_range_the_buffer_no_longer_covers_has_no_storage)
{
    data(4096);
    // Covers bytes 2048 to 3071, and 1024 bytes of 4-byte texels make 256.
    glTexBufferRange(GL_TEXTURE_BUFFER, GL_RGBA8, buffer, 2048, 1024);
    EXPECT_EQ(level(GL_TEXTURE_WIDTH), 256);
    data(1024); /* now the offset lies past the end */
    EXPECT_EQ(level(GL_TEXTURE_BUFFER_SIZE), 0);
    EXPECT_EQ(level(GL_TEXTURE_WIDTH), 0);
    EXPECT_EQ(window(), nullptr);
    data(2560); /* partly covered again */
    // The range was kept while nothing of it was covered, and no new glTexBufferRange is needed:
    // 2560 - 2048 leaves 512 of its 1024 bytes.
    EXPECT_EQ(level(GL_TEXTURE_BUFFER_SIZE), 512);
    EXPECT_EQ(take_error(), no_error);
}

TEST_F(texture_buffer_test, draws_follow_the_buffers_storage)
{
    data(1024);
    glTexBuffer(GL_TEXTURE_BUFFER, GL_RGBA8, buffer);
    const gles_texture_sampler_entry entry = { 0, GLES_TEXTURE_BUFFER, 1 };
    gles_texture_samplers samplers = {};
    samplers.entries = &entry;
    samplers.count = 1;
    ASSERT_EQ(gles_textures_prepare_samplers(ctx, &request, 0, &samplers), 1);
    EXPECT_EQ(take_error(), no_error);
    EXPECT_EQ(window_address(), buffer_address());
    cobj_surface_instance *first = bound(GL_TEXTURE_BUFFER)->storage;
    bool reads_buffer = false;
    // Searches the whole list, so the test does not depend on where the buffer's read was put.
    for (uint32_t i = 0; i < request.counts[GLES_RESOURCE_READ]; ++i)
        reads_buffer |= request.reads[i].instance == first;
    EXPECT_TRUE(reads_buffer) << "the draw reads the buffer";

    /* glBufferData moves the storage; the texture learns of it at the next
     * draw, not before. */
    data(2048, 0x77);
    ASSERT_NE(bound(GL_TEXTURE_BUFFER)->storage, first);
    // Empties the request so that the second draw collects its resources afresh.
    gles_draw_request_reset(&request);
    ASSERT_EQ(gles_textures_prepare_samplers(ctx, &request, 0, &samplers), 1);
    EXPECT_EQ(window_address(), buffer_address());
    // 2048 bytes of 4-byte texels; the window of the first draw had 256.
    EXPECT_EQ(window()->width, 512u);
    // The new fill value shows that the window reads the new store and not the old one, filled
    // with 0x3C.
    EXPECT_EQ(read_storage(window(), 4), std::vector<uint8_t>(4, 0x77));
}

TEST_F(texture_buffer_test, an_image_unit_writes_the_buffer)
{
    data(1024);
    glTexBuffer(GL_TEXTURE_BUFFER, GL_RGBA8, buffer);
    // R32UI differs from the texture's RGBA8, but both have 32-bit texels, which is what lets the
    // unit use the texture.
    glBindImageTexture(4, texture, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_R32UI);
    ASSERT_EQ(take_error(), no_error) << "a buffer texture needs no immutable storage";
    gles_image_buffer_entry buffers[GLES_IMAGE_UNITS] = {};
    // The mask selects units by bit, and the results are indexed by unit, so unit 4 fills
    // buffers[4].
    ASSERT_EQ(gles_image_units_prepare(ctx, &request, 0, 1u << 4, buffers), 1);
    EXPECT_EQ(take_error(), no_error);
    EXPECT_EQ(buffers[4].texture, instance());
    EXPECT_EQ(buffers[4].storage, bound(GL_TEXTURE_BUFFER)->storage);
    ASSERT_EQ(cstate_vertex_input_get_count(&ctx->textures.image_block.input), 2u);
    uint64_t address = 0;
    memcpy(&address, cstate_vertex_input_buffer(&ctx->textures.image_block.input, 0), 8);
    // The mask keeps bits 6 to 55 of the first eight bytes, so the comparison relies on the buffer
    // starting at a multiple of 64.
    EXPECT_EQ(address & 0x00FFFFFFFFFFFFC0ull, buffer_address());
    ASSERT_GE(request.counts[GLES_RESOURCE_WRITE], 1u);
    EXPECT_EQ(request.writes[0].instance, bound(GL_TEXTURE_BUFFER)->storage);

    /* A 64-bit unit format does not fit 32-bit texels. */
    glBindImageTexture(4, texture, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_RGBA16F);
    gles_draw_request_reset(&request);
    // The mismatch is no failure: the preparation still returns 1 and records no texture input for
    // the unit.
    ASSERT_EQ(gles_image_units_prepare(ctx, &request, 0, 1u << 4, buffers), 1);
    EXPECT_EQ(cstate_vertex_input_get_count(&ctx->textures.image_block.input), 0u);
}

} // namespace
