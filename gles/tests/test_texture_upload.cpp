/* The texture upload engine: a differential run of random sub-image uploads
 * (client memory and pixel-unpack buffers, random pixel-store parameters,
 * tiled and linear storage) against a plain texel model, uploads under held
 * GPU readers, bad layouts, and the shared-exponent encoder. */
#include <math.h>

#include <random>
#include <thread>
#include <string>
#include <vector>

#include "egl/src/zuno_egl_priv.h"
#include "gles_buffer_test_util.h"
#include "gles_window_test_util.h"

namespace {

const gles_test_error no_error = { 0, 0 };

struct upload_format {
    GLenum internal, format, type;
    uint32_t bytes; /* per texel of the client data */
};

const upload_format upload_formats[] = {
    { GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4 },  { GL_RGB8, GL_RGB, GL_UNSIGNED_BYTE, 3 },
    { GL_RGB565, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, 2 }, { GL_RG8, GL_RG, GL_UNSIGNED_BYTE, 2 },
    { GL_R8, GL_RED, GL_UNSIGNED_BYTE, 1 },      { GL_RGBA32F, GL_RGBA, GL_FLOAT, 16 },
};

/* The unpack state of one upload, as the application sets it. */
struct unpack_state {
    GLint row_length, skip_rows, skip_pixels, alignment;
};

/* Where texel (i, j) of an upload lies in the client data: written from the
 * pixel-store rules, not from the driver's layout code. */
struct client_layout {
    size_t pitch, first, size;
};

client_layout layout_of(const unpack_state &u, uint32_t width, uint32_t height, uint32_t bytes)
{
    const size_t row = (size_t)(u.row_length ? u.row_length : (GLint)width) * bytes;
    const size_t pitch = (row + u.alignment - 1) / u.alignment * u.alignment;
    const size_t first = (size_t)u.skip_rows * pitch + (size_t)u.skip_pixels * bytes;
    return { pitch, first, first + (height - 1) * pitch + (size_t)width * bytes };
}

class upload_test : public gles_context_test {
protected:
    void TearDown() override
    {
        glesp_texture_layout_override = 0;
        gles_context_test::TearDown();
    }

    gles_texture_instance *bound()
    {
        return gles_texture_bound(ctx, GLES_TEXTURE_2D);
    }

    void set_unpack(const unpack_state &u)
    {
        glPixelStorei(GL_UNPACK_ROW_LENGTH, u.row_length);
        glPixelStorei(GL_UNPACK_SKIP_ROWS, u.skip_rows);
        glPixelStorei(GL_UNPACK_SKIP_PIXELS, u.skip_pixels);
        glPixelStorei(GL_UNPACK_ALIGNMENT, u.alignment);
    }

    /* `w` bound as the default framebuffers, read and draw, as a window
     * of `samples` samples a pixel is. */
    void bind_window(const gles_test_window &w, EGLint samples = 0)
    {
        eglp_config config;
        const uint32_t row = gles_test_rgba8_window_config(&config);
        eglp_config_set_attribute(&config, EGL_SAMPLES, samples);
        gles_fb_bind_default_surfaces(ctx, w.manager, &config, row, w.manager, &config, row, 1);
    }
    void unbind_window(gles_test_window *w)
    {
        gles_fb_bind_default_surfaces(ctx, nullptr, nullptr, 0, nullptr, nullptr, 0, 0);
        gles_test_window_delete(w);
    }

    /* Level 0 read back through the copy engine once its writes are done,
     * tightly packed in the client format; the bytes after it must stay
     * untouched. */
    std::vector<uint8_t> read_back(const upload_format &f, uint32_t width, uint32_t height)
    {
        gles_image_instance *image = bound()->images[0];
        EXPECT_EQ(gles_tracker_wait_writes(ctx, image->fb.tracker), 0);
        uint32_t reason = 0;
        const gles_format_index row = gles_format_from_format_type(f.format, f.type, 0, 1, &reason);
        const size_t size = (size_t)width * height * f.bytes;
        std::vector<uint8_t> out(size + 64, 0xA5);
        cobj_image_desc desc = {};
        desc.address = (uint64_t)(uintptr_t)out.data();
        desc.element_step_bits = (int32_t)(f.bytes * 8);
        desc.row_pitch_bits = (int32_t)(width * f.bytes * 8);
        desc.slice_pitch = (int32_t)size;
        desc.format = gles_format_get_pixel_format(row, 1, COBJ_LAYOUT_LINEAR, 0, 0);
        cobj_surface_view view;
        cobj_surface_view_init(&view, cobj_surface_template_get_instance(image->fb.tmpl));
        cobj_surface_instance_release(view.instance); /* the view holds its own */
        EXPECT_EQ(cobj_surface_view_write_linear(&desc, &view), 0);
        cobj_surface_view_term(&view);
        for (size_t i = size; i < out.size(); ++i)
            EXPECT_EQ(out[i], 0xA5) << "guard byte " << i - size;
        out.resize(size);
        return out;
    }
};

/* ---- The differential run ---- */

TEST_F(upload_test, random_uploads_agree_with_the_texel_model)
{
    std::mt19937 rng(52);
    auto pick = [&](uint32_t lo, uint32_t hi) { return (uint32_t)std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
    GLuint buffer = 0;
    glGenBuffers(1, &buffer);
    for (uint32_t layout : { (uint32_t)COBJ_LAYOUT_TILED, (uint32_t)COBJ_LAYOUT_LINEAR }) {
        glesp_texture_layout_override = layout;
        for (const upload_format &f : upload_formats) {
            const std::string what = std::to_string(layout) + "/" + std::to_string(f.internal);
            const uint32_t W = pick(17, 40), H = pick(1, 37);
            GLuint name = 0;
            glGenTextures(1, &name);
            glBindTexture(GL_TEXTURE_2D, name);
            std::vector<uint8_t> model((size_t)W * H * f.bytes);
            for (uint8_t &b : model)
                b = (uint8_t)pick(0, 255);
            if (f.type == GL_FLOAT) /* keep floats finite so they compare bytewise */
                for (size_t i = 3; i < model.size(); i += 4)
                    model[i] &= 0x3F;
            set_unpack({ 0, 0, 0, 1 });
            glTexImage2D(GL_TEXTURE_2D, 0, (GLint)f.internal, (GLsizei)W, (GLsizei)H, 0, f.format, f.type, model.data());
            ASSERT_EQ(take_error(), no_error) << what;
            ASSERT_EQ(cobj_format_layout(bound()->images[0]->fb.pixel_format), layout) << what;
            ASSERT_EQ(read_back(f, W, H), model) << what;
            for (int step = 0; step < 10; ++step) {
                const uint32_t x = pick(0, W - 1), y = pick(0, H - 1);
                const uint32_t w = pick(1, W - x), h = pick(1, H - y);
                const unpack_state u = { (GLint)(pick(0, 1) ? 0 : w + pick(0, 5)), (GLint)pick(0, 3), (GLint)pick(0, 3),
                                         (GLint)(1u << pick(0, 3)) };
                const client_layout cl = layout_of(u, w, h, f.bytes);
                std::vector<uint8_t> data(cl.size); /* exactly what may be read */
                for (uint8_t &b : data)
                    b = (uint8_t)pick(0, 255);
                if (f.type == GL_FLOAT)
                    for (size_t i = 3; i < data.size(); i += 4)
                        data[i] &= 0x3F;
                const bool from_buffer = pick(0, 1) != 0;
                set_unpack(u);
                if (from_buffer) {
                    const size_t offset = 16 * pick(0, 3);
                    std::vector<uint8_t> contents(offset + data.size(), 0x5A);
                    memcpy(contents.data() + offset, data.data(), data.size());
                    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, buffer);
                    glBufferData(GL_PIXEL_UNPACK_BUFFER, (GLsizeiptr)contents.size(), contents.data(), GL_STREAM_DRAW);
                    glTexSubImage2D(GL_TEXTURE_2D, 0, (GLint)x, (GLint)y, (GLsizei)w, (GLsizei)h, f.format, f.type,
                                    reinterpret_cast<const void *>(offset));
                    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
                } else {
                    glTexSubImage2D(GL_TEXTURE_2D, 0, (GLint)x, (GLint)y, (GLsizei)w, (GLsizei)h, f.format, f.type,
                                    data.data());
                }
                ASSERT_EQ(take_error(), no_error) << what << " step " << step;
                for (uint32_t j = 0; j < h; ++j)
                    memcpy(&model[((size_t)(y + j) * W + x) * f.bytes], &data[cl.first + j * cl.pitch], (size_t)w * f.bytes);
                ASSERT_EQ(read_back(f, W, H), model)
                    << what << " step " << step << " at " << x << "," << y << " " << w << "x" << h << " row length "
                    << u.row_length << " skips " << u.skip_pixels << "," << u.skip_rows << " alignment " << u.alignment
                    << (from_buffer ? " from a buffer" : " from memory");
            }
            glDeleteTextures(1, &name);
        }
    }
    glDeleteBuffers(1, &buffer);
}

/* ---- Under GPU readers ---- */

TEST_F(upload_test, uploads_never_disturb_held_readers)
{
    const upload_format &f = upload_formats[0];
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    std::vector<uint8_t> old_texels(16 * 16 * 4, 0x11), new_texels(16 * 16 * 4, 0x22), corner(4 * 4 * 4, 0x33);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 16, 16, 0, GL_RGBA, GL_UNSIGNED_BYTE, old_texels.data());
    gles_image_instance *image = bound()->images[0];
    auto hold = [&]() -> gles_test_reader & {
        cobj_surface_instance *current = cobj_surface_template_get_instance(image->fb.tmpl);
        gles_test_reader &r = hold_read(image->fb.tracker, current, current->planes[0].size);
        cobj_surface_instance_release(current);
        return r;
    };

    /* A whole-image write takes fresh memory: it cannot wait for the held
     * reader, which would never end. */
    gles_test_reader &whole = hold();
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 16, 16, GL_RGBA, GL_UNSIGNED_BYTE, new_texels.data());
    EXPECT_EQ(take_error(), no_error);
    cobj_surface_instance *now = cobj_surface_template_get_instance(image->fb.tmpl);
    EXPECT_NE(now, whole.storage);
    cobj_surface_instance_release(now);
    EXPECT_EQ(read_back(f, 16, 16), new_texels);

    /* A partial write takes fresh memory too, first filled with the old
     * contents; it waits only for that copy. */
    gles_test_reader &part = hold();
    glTexSubImage2D(GL_TEXTURE_2D, 0, 4, 8, 4, 4, GL_RGBA, GL_UNSIGNED_BYTE, corner.data());
    EXPECT_EQ(take_error(), no_error);
    std::vector<uint8_t> expected = new_texels;
    for (uint32_t j = 0; j < 4; ++j)
        memset(&expected[((8 + j) * 16 + 4) * 4], 0x33, 16);
    EXPECT_EQ(read_back(f, 16, 16), expected);
    release_reader(whole);
    release_reader(part); /* each saw the memory it read unchanged */
}

/* ---- Bad input ---- */

TEST_F(upload_test, overflowing_layouts_write_nothing)
{
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    std::vector<uint8_t> texels(4 * 4 * 16, 0x44);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, 4, 4, 0, GL_RGBA, GL_FLOAT, texels.data());
    cobj_surface_instance *before = cobj_surface_template_get_instance(bound()->images[0]->fb.tmpl);
    /* 0x10000000 texels of 16 bytes per row: beyond 32 bits. */
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0x10000000);
    const float one[4] = { 1, 1, 1, 1 };
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, 1, GL_RGBA, GL_FLOAT, one);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_OUT_OF_MEMORY, 3 }));
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    const upload_format f = { GL_RGBA32F, GL_RGBA, GL_FLOAT, 16 };
    EXPECT_EQ(read_back(f, 4, 4), texels);
    EXPECT_EQ(cobj_surface_template_get_instance(bound()->images[0]->fb.tmpl), before);
    cobj_surface_instance_release(before);
    cobj_surface_instance_release(before);
}

/* ---- Copies from the read framebuffer ---- */

TEST_F(upload_test, copies_keep_texels_where_the_rectangle_put_them)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE); /* the copies are drawn */
    /* A 16x8 RGBA8 window surface whose texel (i, j) in memory holds i, j. */
    std::vector<uint8_t> picture(16 * 8 * 4);
    for (uint32_t j = 0; j < 8; ++j)
        for (uint32_t i = 0; i < 16; ++i) {
            uint8_t *p = &picture[(j * 16 + i) * 4];
            p[0] = (uint8_t)i, p[1] = (uint8_t)j, p[2] = 7, p[3] = 255;
        }
    gles_test_window window = gles_test_window_create(cctx, 0x200010BB000ull, 16, 8, picture); /* linear */
    ASSERT_NE(window.manager, nullptr);
    bind_window(window);

    const upload_format f = upload_formats[0];
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    /* Starting 4 columns left of the surface: columns 4..15 receive the
     * surface's columns 0..11, the rest stays undefined. */
    glCopyTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, -4, 2, 16, 4, 0);
    ASSERT_EQ(take_error(), no_error);
    std::vector<uint8_t> got = read_back(f, 16, 4);
    for (uint32_t j = 0; j < 4; ++j)
        for (uint32_t i = 4; i < 16; ++i)
            EXPECT_EQ(memcmp(&got[(j * 16 + i) * 4], &picture[((j + 2) * 16 + (i - 4)) * 4], 4), 0) << i << "," << j;

    /* A sub-copy lands at its offset; one past the image is refused. */
    glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 1, 1, 10, 5, 2, 2);
    EXPECT_EQ(take_error(), no_error);
    got = read_back(f, 16, 4);
    for (uint32_t j = 0; j < 2; ++j)
        for (uint32_t i = 0; i < 2; ++i)
            EXPECT_EQ(memcmp(&got[((1 + j) * 16 + 1 + i) * 4], &picture[((5 + j) * 16 + 10 + i) * 4], 4), 0);
    glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 15, 0, 0, 0, 2, 1);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 80 }));
    glCopyTexSubImage2D(GL_TEXTURE_2D, 1, 0, 0, 0, 0, 1, 1);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_OPERATION, 137 }));
    /* Wholly outside the surface: nothing happens and nothing is recorded. */
    glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 40, 40, 2, 2);
    EXPECT_EQ(take_error(), no_error);

    /* A y-inverted surface: GL's bottom row is the last row in memory. */
    gles_fb_set_default_y_inverted(ctx, 1, 1);
    glCopyTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 0, 0, 16, 8, 0);
    ASSERT_EQ(take_error(), no_error);
    got = read_back(f, 16, 8);
    for (uint32_t j = 0; j < 8; ++j)
        EXPECT_EQ(memcmp(&got[j * 16 * 4], &picture[(7 - j) * 16 * 4], 16 * 4), 0) << "row " << j;

    glDeleteTextures(1, &name);
    unbind_window(&window);
}

/* A drawn copy failing at any allocation the frame manager makes for it
 * after taking its destination (the draw, its jobs, its flush) records
 * GL_OUT_OF_MEMORY and leaves the texture as it was; a failure before (the
 * destination refused) lets the CPU copy. Either way the next copy works. */
TEST_F(upload_test, a_drawn_copy_that_fails_records_the_error_and_keeps_the_texture)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 16, H = 8;
    std::vector<uint8_t> picture(W * H * 4);
    for (uint32_t j = 0; j < H; ++j)
        for (uint32_t i = 0; i < W; ++i) {
            uint8_t *p = &picture[(j * W + i) * 4];
            p[0] = (uint8_t)i, p[1] = (uint8_t)j, p[2] = 7, p[3] = 255;
        }
    gles_test_window window = gles_test_window_create(cctx, 0x200008BB000ull, W, H, picture); /* tiled */
    ASSERT_NE(window.manager, nullptr);
    bind_window(window);
    const upload_format f = upload_formats[0];
    const std::vector<uint8_t> grey(W * H * 4, 0x40);
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, W, H, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    expect_failed_copies_keep_texels(
        gles_test_box{ 6, 1, 3, 2, 5, 4 }, W, H, grey, picture,
        [&] {
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, grey.data());
            ASSERT_EQ(take_error(), no_error);
        },
        [&](const gles_test_box &r) {
            glCopyTexSubImage2D(GL_TEXTURE_2D, 0, (GLint)r.dx, (GLint)r.dy, (GLint)r.sx, (GLint)r.sy, (GLsizei)r.w,
                                (GLsizei)r.h);
        },
        [&] { return read_back(f, W, H); });
    glDeleteTextures(1, &name);
    unbind_window(&window);
}

/* A copy from a tiled window surface gives the texels a copy from a
 * linear one holding the same picture gives, under every rotation and
 * y-inversion of the read framebuffer (the tiled rectangle is staged
 * before it is walked). */
TEST_F(upload_test, copies_from_tiled_surfaces_match_linear_ones_at_every_rotation)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE); /* the copies are drawn */
    constexpr uint32_t S = 16;
    const uint64_t rgba8_linear = 0x200010BB000ull, rgba8_tiled = 0x200008BB000ull;
    std::vector<uint8_t> picture(S * S * 4);
    for (uint32_t j = 0; j < S; ++j)
        for (uint32_t i = 0; i < S; ++i) {
            uint8_t *p = &picture[(j * S + i) * 4];
            p[0] = (uint8_t)i, p[1] = (uint8_t)j, p[2] = (uint8_t)(i * j), p[3] = 255;
        }
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    const upload_format f = upload_formats[0];

    /* The texture after a whole copy and a sub-copy from a surface of
     * `layout` read with the rotation and inversion. */
    auto copied = [&](uint64_t layout, uint32_t rotation, uint32_t inverted) {
        gles_test_window window = gles_test_window_create(cctx, layout, S, S, picture);
        bind_window(window);
        gles_fb_set_default_rotation(ctx, 1, rotation);
        gles_fb_set_default_y_inverted(ctx, 1, inverted);
        glCopyTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 2, 9, 5, 0);
        EXPECT_EQ(take_error(), no_error);
        glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 2, 1, 6, 3, 4, 3);
        EXPECT_EQ(take_error(), no_error);
        std::vector<uint8_t> texels = read_back(f, 9, 5);
        unbind_window(&window);
        return texels;
    };
    for (uint32_t rotation = 0; rotation < 4; ++rotation)
        for (uint32_t inverted = 0; inverted < 2; ++inverted) {
            SCOPED_TRACE(testing::Message() << "rotation " << rotation << ", inverted " << inverted);
            const std::vector<uint8_t> linear = copied(rgba8_linear, rotation, inverted);
            if (rotation == 0 && !inverted) {
                /* The sub-copy's 4 x 3 texels at (2, 1) came from (6, 3). */
                for (uint32_t j = 0; j < 5; ++j)
                    for (uint32_t i = 0; i < 9; ++i) {
                        const bool sub = i >= 2 && i < 6 && j >= 1 && j < 4;
                        const uint32_t sx = sub ? i - 2 + 6 : i + 1, sy = sub ? j - 1 + 3 : j + 2;
                        EXPECT_EQ(memcmp(&linear[(j * 9 + i) * 4], &picture[(sy * S + sx) * 4], 4), 0) << i << "," << j;
                    }
            }
            EXPECT_EQ(copied(rgba8_tiled, rotation, inverted), linear);
        }
    glDeleteTextures(1, &name);
}

/* The texel of an RGBA8 colour in a colour format, each channel rounded to
 * the nearest value of its width (GL's conversion to normalised fixed
 * point), packed as the format's client type lays it out. */
struct drawn_format {
    upload_format f;
    uint8_t bits[4];  /* R, G, B, A widths; 0: no such channel */
    uint8_t packed;   /* one 16-bit word, R in its top bits */
    uint8_t defined;  /* glTexImage2D defines the image (sizes differ from the source's) */
    uint8_t drawn;    /* the copies are drawn, not made by the CPU */
};

std::vector<uint8_t> encode_texel(const drawn_format &d, const uint8_t rgba[4])
{
    uint32_t q[4];
    for (int c = 0; c < 4; ++c) {
        const uint32_t top = (1u << d.bits[c]) - 1;
        q[c] = (rgba[c] * top + 127) / 255;
    }
    std::vector<uint8_t> out;
    if (d.packed) {
        uint32_t word = 0;
        for (int c = 0; c < 4; ++c)
            if (d.bits[c])
                word = word << d.bits[c] | q[c];
        out = { (uint8_t)word, (uint8_t)(word >> 8) };
    } else {
        for (int c = 0; c < 4; ++c)
            if (d.bits[c])
                out.push_back((uint8_t)q[c]);
    }
    return out;
}

/* glCopyTexImage2D and glCopyTexSubImage2D draw on the GPU: from a linear
 * and a tiled window surface at every rotation and y-inversion, into each
 * colour format, every texel is the GL pixel under it converted to the
 * texture's format (the sub-copy's neighbours keep the first copy's); the
 * copies into formats the GPU renders (R8 and RG8 among them, whose
 * storage is that of the luminance formats) ran as fragment jobs the
 * simulator modelled, the others (alpha-only and luminance) were made by
 * the CPU. The surface is not square, so a rotation that forgot to swap
 * the sizes shows. */
TEST_F(upload_test, copies_from_the_read_framebuffer_are_drawn_upright_and_converted)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 24, H = 16; /* in memory */
    const uint64_t rgba8_linear = 0x200010BB000ull, rgba8_tiled = 0x200008BB000ull;
    const drawn_format formats[] = {
        { { GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4 }, { 8, 8, 8, 8 }, 0, 0, 1 },
        { { GL_RGB8, GL_RGB, GL_UNSIGNED_BYTE, 3 }, { 8, 8, 8, 0 }, 0, 0, 1 },
        { { GL_RG8, GL_RG, GL_UNSIGNED_BYTE, 2 }, { 8, 8, 0, 0 }, 0, 0, 1 },
        { { GL_R8, GL_RED, GL_UNSIGNED_BYTE, 1 }, { 8, 0, 0, 0 }, 0, 0, 1 },
        { { GL_ALPHA, GL_ALPHA, GL_UNSIGNED_BYTE, 1 }, { 0, 0, 0, 8 }, 0, 0, 0 },
        { { GL_LUMINANCE_ALPHA, GL_LUMINANCE_ALPHA, GL_UNSIGNED_BYTE, 2 }, { 8, 0, 0, 8 }, 0, 0, 0 },
        { { GL_RGB565, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, 2 }, { 5, 6, 5, 0 }, 1, 1, 1 },
        { { GL_RGBA4, GL_RGBA, GL_UNSIGNED_SHORT_4_4_4_4, 2 }, { 4, 4, 4, 4 }, 1, 1, 1 },
        { { GL_RGB5_A1, GL_RGBA, GL_UNSIGNED_SHORT_5_5_5_1, 2 }, { 5, 5, 5, 1 }, 1, 1, 1 },
    };
    std::vector<uint8_t> picture(W * H * 4);
    for (uint32_t j = 0; j < H; ++j)
        for (uint32_t i = 0; i < W; ++i) {
            uint8_t *p = &picture[(j * W + i) * 4];
            p[0] = (uint8_t)(i * 11), p[1] = (uint8_t)(j * 17), p[2] = (uint8_t)(i * j * 5 + 3);
            p[3] = (uint8_t)(255 - i * 9 - j);
        }
    /* The surface pixel under GL pixel (gx, gy). */
    auto source_of = [&](uint32_t rotation, uint32_t inverted, uint32_t gx, uint32_t gy) {
        uint32_t sx, sy;
        switch (rotation) {
        case 0: sx = gx, sy = inverted ? H - 1 - gy : gy; break;
        case 1: sx = W - 1 - gy, sy = inverted ? H - 1 - gx : gx; break;
        case 2: sx = W - 1 - gx, sy = inverted ? gy : H - 1 - gy; break;
        default: sx = gy, sy = inverted ? gx : H - 1 - gx; break;
        }
        return &picture[(sy * W + sx) * 4];
    };
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    const int fd = ctx->cctx->base.fd;
    constexpr uint32_t TW = 9, TH = 5;
    for (uint64_t layout : { rgba8_linear, rgba8_tiled }) {
        gles_test_window window = gles_test_window_create(cctx, layout, W, H, picture);
        ASSERT_NE(window.manager, nullptr);
        bind_window(window);
        for (uint32_t rotation = 0; rotation < 4; ++rotation)
            for (uint32_t inverted = 0; inverted < 2; ++inverted)
                for (const drawn_format &d : formats) {
                    SCOPED_TRACE(testing::Message() << (layout == rgba8_tiled ? "tiled" : "linear") << ", rotation "
                                                    << rotation << ", inverted " << inverted << ", format 0x"
                                                    << std::hex << d.f.internal);
                    gles_fb_set_default_rotation(ctx, 1, rotation);
                    gles_fb_set_default_y_inverted(ctx, 1, inverted);
                    const zuno_sim_job_counts before = zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_FRAGMENT);
                    if (d.defined) {
                        glTexImage2D(GL_TEXTURE_2D, 0, (GLint)d.f.internal, TW, TH, 0, d.f.format, d.f.type, nullptr);
                        glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, 2, TW, TH);
                    } else {
                        glCopyTexImage2D(GL_TEXTURE_2D, 0, (GLint)d.f.internal, 1, 2, TW, TH, 0);
                    }
                    ASSERT_EQ(take_error(), no_error);
                    glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 2, 1, 6, 3, 4, 3);
                    ASSERT_EQ(take_error(), no_error);
                    const std::vector<uint8_t> got = read_back(d.f, TW, TH);
                    const zuno_sim_job_counts after = zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_FRAGMENT);
                    EXPECT_EQ(after.modelled - before.modelled >= 2, d.drawn != 0);
                    EXPECT_EQ(after.unmodelled, before.unmodelled);
                    for (uint32_t j = 0; j < TH; ++j)
                        for (uint32_t i = 0; i < TW; ++i) {
                            /* The sub-copy's 4 x 3 texels at (2, 1) came from (6, 3). */
                            const bool sub = i >= 2 && i < 6 && j >= 1 && j < 4;
                            const uint32_t gx = sub ? i - 2 + 6 : i + 1, gy = sub ? j - 1 + 3 : j + 2;
                            const std::vector<uint8_t> want = encode_texel(d, source_of(rotation, inverted, gx, gy));
                            ASSERT_EQ(memcmp(&got[(j * TW + i) * d.f.bytes], want.data(), d.f.bytes), 0)
                                << "texel " << i << "," << j;
                        }
                }
        unbind_window(&window);
    }
    glDeleteTextures(1, &name);
}

/* A window's colour buffer has no tracker: a copy from it is ordered after
 * the window's frame by the frame's event, on the GPU. With every job held
 * by the simulator, glCopyTexSubImage2D returns while the frame that
 * cleared the window has not run (a copy waiting for it on the CPU would
 * hang, until the watchdog lets the jobs go and the test fails); once the
 * jobs run, the texture holds the cleared pixels, drawn by the GPU. */
TEST_F(upload_test, copies_from_a_window_wait_for_its_frame_on_the_gpu)
{
    constexpr uint32_t W = 12, H = 10;
    const int fd = ctx->cctx->base.fd;
    gles_test_window window =
        gles_test_window_create(cctx, 0x200008BB000ull, W, H, std::vector<uint8_t>(W * H * 4, 0x5A)); /* tiled */
    ASSERT_NE(window.manager, nullptr);
    bind_window(window);
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, W, H, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    ASSERT_EQ(take_error(), no_error);
    const zuno_sim_job_counts before = zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_FRAGMENT);
    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    glClearColor(0.2f, 0.4f, 0.6f, 0.8f);
    glClear(GL_COLOR_BUFFER_BIT);
    EXPECT_TRUE(gles_test_returns_while_held(fd, [&] { glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 0, 0, W, H); }))
        << "the copy waited on the CPU for the window's frame";
    EXPECT_EQ(take_error(), no_error);
    /* The back-end thread hands the held work to the kernel on its own
     * time: wait for it there, not for it to run. */
    EXPECT_TRUE(zuno_test_poll([&] { return zuno_sim_atoms_in_flight(fd) > 0; }, 5));
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    zuno_sim_release_all(fd);
    const upload_format rgba8 = { GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4 };
    const std::vector<uint8_t> got = read_back(rgba8, W, H);
    const uint8_t clear[4] = { 0x33, 0x66, 0x99, 0xCC };
    for (uint32_t i = 0; i < W * H; ++i)
        ASSERT_EQ(memcmp(&got[i * 4], clear, 4), 0) << "texel " << i % W << "," << i / W;
    const zuno_sim_job_counts after = zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_FRAGMENT);
    EXPECT_GE(after.modelled - before.modelled, 2u); /* the clear and the copy */
    EXPECT_EQ(after.unmodelled, before.unmodelled);
    glDeleteTextures(1, &name);
    unbind_window(&window);
}

/* A multisampled window is resolved when its frame ends: a copy from it
 * is drawn from the resolved pixels, each where the frame put it. */
TEST_F(upload_test, copies_from_a_multisampled_window_are_drawn_from_its_resolved_pixels)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    constexpr uint32_t W = 12, H = 10;
    const int fd = ctx->cctx->base.fd;
    gles_test_window window = gles_test_window_create(cctx, 0x200008BB000ull, W, H, std::vector<uint8_t>(W * H * 4));
    ASSERT_NE(window.manager, nullptr);
    bind_window(window, 4);
    GLint samples = 0;
    glGetIntegerv(GL_SAMPLES, &samples);
    ASSERT_EQ(samples, 4);
    glClearColor(0.2f, 0.4f, 0.6f, 0.8f);
    glClear(GL_COLOR_BUFFER_BIT);
    /* A corner of another colour: the copy must keep it where it is. */
    gles_test_clear_rect(8, 6, 4, 4, 1.0f, 0.0f, 0.0f, 1.0f);
    const zuno_sim_job_counts before = zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_FRAGMENT);
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    glCopyTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 0, 0, W, H, 0);
    ASSERT_EQ(take_error(), no_error);
    const upload_format rgba8 = { GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4 };
    const std::vector<uint8_t> got = read_back(rgba8, W, H);
    const uint8_t clear[4] = { 0x33, 0x66, 0x99, 0xCC }, red[4] = { 0xFF, 0, 0, 0xFF };
    for (uint32_t j = 0; j < H; ++j)
        for (uint32_t i = 0; i < W; ++i)
            ASSERT_EQ(memcmp(&got[(j * W + i) * 4], i >= 8 && j >= 6 ? red : clear, 4), 0) << "texel " << i << "," << j;
    const zuno_sim_job_counts after = zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_FRAGMENT);
    EXPECT_GE(after.modelled - before.modelled, 2u); /* the window's frame and the copy */
    EXPECT_EQ(after.unmodelled, before.unmodelled);
    glDeleteTextures(1, &name);
    unbind_window(&window);
}

/* ---- Shared exponent ---- */

TEST(gles_rgb9e5, encodes_by_the_shared_exponent_rule)
{
    struct rgb9e5_case {
        float r, g, b;
        uint32_t out;
    };
    const rgb9e5_case cases[] = {
        { 0.0f, 0.0f, 0.0f, 0 },
        { 1.0f, 1.0f, 1.0f, (16u << 27) | (256u << 18) | (256u << 9) | 256u },
        { 65408.0f, 1e9f, INFINITY, (31u << 27) | (511u << 18) | (511u << 9) | 511u }, /* clamped */
        { -1.0f, NAN, 0.5f, (15u << 27) | (256u << 18) },                              /* negatives and NaN are 0 */
        { 0.99999f, 0.0f, 0.0f, (16u << 27) | 256u }, /* rounds up into the next exponent */
    };
    for (const rgb9e5_case &c : cases)
        EXPECT_EQ(gles_rgb9e5_encode(c.r, c.g, c.b), c.out) << c.r << " " << c.g << " " << c.b;
}

TEST_F(upload_test, float_data_is_packed_into_rgb9e5)
{
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    const float texels[2 * 3] = { 1.0f, 1.0f, 1.0f, 0.5f, 0.0f, 0.0f };
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB9_E5, 2, 1, 0, GL_RGB, GL_FLOAT, texels);
    EXPECT_EQ(take_error(), no_error);
    const upload_format packed = { GL_RGB9_E5, GL_RGB, GL_UNSIGNED_INT_5_9_9_9_REV, 4 };
    const std::vector<uint8_t> out = read_back(packed, 2, 1);
    uint32_t words[2];
    memcpy(words, out.data(), 8);
    EXPECT_EQ(words[0], gles_rgb9e5_encode(1.0f, 1.0f, 1.0f));
    EXPECT_EQ(words[1], gles_rgb9e5_encode(0.5f, 0.0f, 0.0f));
}

} // namespace

namespace {

/* Bytes of an image read back in its own (client) format, once its writes
 * are done: `columns` x `rows` texels (whole blocks of a compressed
 * format, even where the image ends inside one), `bits` per texel or
 * block and `pitch` bytes per row (of blocks). */
std::vector<uint8_t> read_raw(gles_context *ctx, gles_image_instance *image, gles_format_index row, uint32_t columns,
                              uint32_t rows, uint32_t pitch, uint32_t bits)
{
    EXPECT_EQ(gles_tracker_wait_writes(ctx, image->fb.tracker), 0);
    cobj_surface_instance *current = cobj_surface_template_get_instance(image->fb.tmpl);
    cobj_image_desc from;
    cobj_surface_mapping *m = nullptr;
    EXPECT_EQ(cobj_surface_instance_map_whole_plane(current, 0, &from, &m), 0);
    const cobj_extent3 block = cobj_format_get_block_size(current->format, 0);
    std::vector<uint8_t> out((size_t)(rows + block.height - 1) / block.height * pitch);
    cobj_image_desc to = {};
    to.address = (uint64_t)(uintptr_t)out.data();
    to.element_step_bits = (int32_t)bits;
    to.row_pitch_bits = (int32_t)(pitch * 8);
    to.slice_pitch = (int32_t)out.size();
    to.format = gles_format_get_pixel_format(row, 1, COBJ_LAYOUT_LINEAR, 0, 0);
    if (m) {
        cmem_mapping_sync_to_cpu(&m->mapping);
        const cobj_origin3 origin = { 0, 0, 0 };
        const cobj_region box = { 0, 0, 0, columns, rows, 1 };
        EXPECT_EQ(cobj_image_copy(&to, &origin, &from, &box), 0);
        cobj_surface_unmap(m);
    }
    cobj_surface_instance_release(current);
    return out;
}

TEST_F(upload_test, compressed_blocks_land_where_the_sub_image_says)
{
    /* 10x10 ETC2 RGB: 3x3 blocks of 8 bytes, the last column and row partial. */
    const gles_format_index row = gles_format_find_compressed(1, GL_COMPRESSED_RGB8_ETC2);
    std::vector<uint8_t> blocks(72);
    for (size_t i = 0; i < blocks.size(); ++i)
        blocks[i] = (uint8_t)i;
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    glCompressedTexImage2D(GL_TEXTURE_2D, 0, GL_COMPRESSED_RGB8_ETC2, 10, 10, 0, 72, blocks.data());
    ASSERT_EQ(take_error(), no_error);
    gles_image_instance *image = bound()->images[0];
    EXPECT_EQ(read_raw(ctx, image, row, 12, 12, 24, 64), blocks);
    /* The partial corner block, then a whole block in the first row. */
    const uint8_t corner[8] = { 0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7 };
    glCompressedTexSubImage2D(GL_TEXTURE_2D, 0, 8, 8, 2, 2, GL_COMPRESSED_RGB8_ETC2, 8, corner);
    const uint8_t second[8] = { 0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7 };
    glCompressedTexSubImage2D(GL_TEXTURE_2D, 0, 4, 0, 4, 4, GL_COMPRESSED_RGB8_ETC2, 8, second);
    EXPECT_EQ(take_error(), no_error);
    memcpy(&blocks[64], corner, 8);
    memcpy(&blocks[8], second, 8);
    EXPECT_EQ(read_raw(ctx, image, row, 12, 12, 24, 64), blocks);
}

TEST_F(upload_test, paletted_levels_expand_on_the_copy_queue)
{
    gles_context *es1 = create(1, 1);
    ASSERT_NE(es1, nullptr);
    gles_test_set_current_context(es1);
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    /* 256 RGBA8 entries, then 8-bit indices of a 2x2 level and a 1x1 one. */
    std::vector<uint8_t> data(256 * 4 + 4 + 1);
    for (uint32_t e = 0; e < 256; ++e)
        for (uint32_t c = 0; c < 4; ++c)
            data[e * 4 + c] = (uint8_t)(e + c * 50);
    const uint8_t indices[5] = { 3, 200, 7, 0, 99 };
    memcpy(&data[1024], indices, 5);
    glCompressedTexImage2D(GL_TEXTURE_2D, -1, GL_PALETTE8_RGBA8_OES, 2, 2, 0, (GLsizei)data.size(), data.data());
    EXPECT_EQ(gles_test_recorded(*es1), no_error);
    gles_texture_instance *instance = gles_texture_bound(es1, GLES_TEXTURE_2D);
    const gles_format_index row = gles_format_find_compressed(0, GL_PALETTE8_RGBA8_OES);
    for (uint32_t level = 0; level < 2; ++level) {
        const uint32_t side = 2 >> level;
        const std::vector<uint8_t> texels = read_raw(es1, instance->images[level], row, side, side, side * 4, 32);
        for (uint32_t t = 0; t < side * side; ++t)
            EXPECT_EQ(memcmp(&texels[t * 4], &data[indices[level * 4 + t] * 4], 4), 0) << level << " " << t;
    }
    gles_test_set_current_context(ctx);
    gles_context_delete(es1);
}

TEST_F(upload_test, buffer_sources_are_packed_into_rgb9e5_too)
{
    GLuint name = 0, buffer = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB9_E5, 2, 1, 0, GL_RGB, GL_FLOAT, nullptr);
    const float texels[2 * 3] = { 4.0f, 2.0f, 1.0f, 0.25f, 0.0f, 8.0f };
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, buffer);
    glBufferData(GL_PIXEL_UNPACK_BUFFER, sizeof(texels), texels, GL_STATIC_DRAW);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 2, 1, GL_RGB, GL_FLOAT, nullptr);
    EXPECT_EQ(take_error(), no_error);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    const gles_format_index row = gles_format_find_uncompressed(GL_RGB9_E5, 1);
    const std::vector<uint8_t> out = read_raw(ctx, bound()->images[0], row, 2, 1, 8, 32);
    uint32_t words[2];
    memcpy(words, out.data(), 8);
    EXPECT_EQ(words[0], gles_rgb9e5_encode(4.0f, 2.0f, 1.0f));
    EXPECT_EQ(words[1], gles_rgb9e5_encode(0.25f, 0.0f, 8.0f));
    glDeleteBuffers(1, &buffer);
}

} // namespace

namespace {

TEST_F(upload_test, contexts_of_a_share_group_upload_side_by_side)
{
    const upload_format &f = upload_formats[0];
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 32, 32, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    gles_context *other = create(3, 2, ctx);
    ASSERT_NE(other, nullptr);
    /* Each context writes its own half, row by row, many times over; the
     * storage mutex makes every upload whole for the other context. */
    auto writer = [&](gles_context *c, uint32_t x0) {
        gles_test_set_current_context(c);
        glBindTexture(GL_TEXTURE_2D, name);
        std::vector<uint8_t> row(16 * 4);
        for (uint32_t round = 0; round < 20; ++round)
            for (uint32_t y = 0; y < 32; ++y) {
                for (uint32_t i = 0; i < row.size(); ++i)
                    row[i] = (uint8_t)(round * 7 + y + x0);
                glTexSubImage2D(GL_TEXTURE_2D, 0, (GLint)x0, (GLint)y, 16, 1, GL_RGBA, GL_UNSIGNED_BYTE, row.data());
            }
        EXPECT_EQ(gles_test_recorded(*c), no_error);
        gles_test_set_current_context(nullptr);
    };
    std::thread left(writer, ctx, 0u), right(writer, other, 16u);
    left.join();
    right.join();
    gles_test_set_current_context(ctx);
    const std::vector<uint8_t> got = read_back(f, 32, 32);
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 32; ++x)
            ASSERT_EQ(got[(y * 32 + x) * 4], (uint8_t)(19 * 7 + y + (x < 16 ? 0 : 16))) << x << "," << y;
    gles_context_delete(other);
}

} // namespace
