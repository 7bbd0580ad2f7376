/* Clears of a frame manager: the fast clear's staging of values (changed
 * bits, partial clears, stencil masks, quantisation), whole-frame
 * replacement, the rectangle rules, the drawn clear's missing program, and
 * a cleared frame flushed on the simulated device with its clear colour in
 * every pixel of the attachment's memory. */
#include <fenv.h>
#include <math.h>

#include <array>

#include "cframe/tests/cframe_test_util.h"

namespace {

/* Linear XRGB8888 (memory B, G, R, X) and packed depth 24 / stencil 8. */
const uint64_t xrgb8888 = 0x10BBA0Aull;
const uint64_t depth24_stencil8 = 0x2000084D000ull;
/* Linear RGB565: channels of 5, 6 and 5 bits. */
const uint64_t rgb565 = cobj_format_make(COBJ_KIND_NATIVE, 64, 0, COBJ_LAYOUT_LINEAR);
/* Linear RGBA8888 (memory R, G, B, A). */
const uint64_t rgba8888 = cobj_format_make(COBJ_KIND_NATIVE, 187, 0, COBJ_LAYOUT_LINEAR);

cframe_clear_values colour_values(float r, float g, float b, float a)
{
    cframe_clear_values v;
    memset(&v, 0, sizeof(v));
    const float c[4] = { r, g, b, a };
    memcpy(v.colour[0], c, sizeof(c));
    return v;
}

float stored(const cframe_manager *m, uint32_t channel)
{
    float f;
    memcpy(&f, &m->colour_clear[0][channel], sizeof(f));
    return f;
}

class cframe_clears_test : public cframe_pass_test {
protected:
    std::vector<cobj_surface_template *> colour;
    cobj_surface_template *depth = nullptr;

    void attach(uint32_t width, uint32_t height, uint64_t format, bool with_depth)
    {
        colour = { kept_template(width, height, format) };
        ASSERT_EQ(cframe_manager_set_attachment(m, CFRAME_KIND_COLOUR, 0, colour.data(), nullptr, nullptr, 1, 0), 0);
        if (with_depth) {
            depth = kept_template(width, height, depth24_stencil8);
            ASSERT_EQ(cframe_manager_set_attachment(m, CFRAME_KIND_DEPTH, 0, &depth, nullptr, nullptr, 1, 0), 0);
            ASSERT_EQ(cframe_manager_set_attachment(m, CFRAME_KIND_STENCIL, 0, &depth, nullptr, nullptr, 1, 0), 0);
        }
    }

    uint8_t *pixels(const cobj_surface_instance *instance)
    {
        const cobj_surface_plane &plane = instance->planes[0];
        return reinterpret_cast<uint8_t *>((uintptr_t)(plane.memory.gpu_va + plane.offset));
    }

    /* Pixels of colour attachment 0 that differ from `model` (red, green,
     * blue per pixel; `rgb_at` their bytes in a stored pixel), the first
     * one reported. */
    size_t wrong_pixels(const std::vector<uint8_t> &model, uint32_t width, uint32_t height, const uint8_t rgb_at[3])
    {
        cobj_surface_instance *written = cobj_surface_template_get_instance(colour[0]);
        const uint8_t *q = pixels(written);
        const uint64_t stride = (uint64_t)written->planes[0].row_stride;
        size_t wrong = 0;
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) {
                const uint8_t *px = q + y * stride + 4 * x;
                const uint8_t rgb[3] = { px[rgb_at[0]], px[rgb_at[1]], px[rgb_at[2]] };
                if (memcmp(rgb, &model[((size_t)y * width + x) * 3], 3) != 0 && !wrong++)
                    ADD_FAILURE() << "first wrong pixel (" << x << ", " << y << "): " << std::hex << (int)rgb[0] << " "
                                  << (int)rgb[1] << " " << (int)rgb[2];
            }
        cobj_surface_instance_release(written);
        return wrong;
    }

    static void paint(std::vector<uint8_t> &model, uint32_t width, const cframe_rect &r, const uint8_t rgb[3])
    {
        for (uint32_t y = r.y0; y < r.y1; ++y)
            for (uint32_t x = r.x0; x < r.x1; ++x)
                memcpy(&model[((size_t)y * width + x) * 3], rgb, 3);
    }

    /* Two frames leave content that is no clear colour, so that what
     * stays of it must be loaded: red-ish (FF 00 33) with a green band. */
    void lay_band(std::vector<uint8_t> &model, uint32_t width, const cframe_rect &band)
    {
        cframe_clear_values v = colour_values(1.0f, 0.0f, 0.2f, 1.0f);
        ASSERT_EQ(cframe_manager_clear(m, CFRAME_BITS_ALL, &v, nullptr, nullptr), 0);
        flush_and_wait();
        v = colour_values(0.0f, 1.0f, 0.0f, 1.0f);
        ASSERT_EQ(cframe_manager_clear(m, 0xFu, &v, &band, nullptr), 0);
        flush_and_wait();
        for (size_t i = 0; i < model.size(); i += 3)
            memcpy(&model[i], "\xFF\x00\x33", 3);
        const uint8_t green[3] = { 0x00, 0xFF, 0x00 };
        paint(model, width, band, green);
    }

    uint64_t unmodelled() { return zuno_sim_get_job_counts(ctx->base.fd, ZUNO_SIM_JOB_FRAGMENT).unmodelled; }
    uint64_t modelled() { return zuno_sim_get_job_counts(ctx->base.fd, ZUNO_SIM_JOB_FRAGMENT).modelled; }

    /* Flushes the frame and waits for it to end with `status`. */
    void flush_and_wait(int32_t status = 0)
    {
        cmar_event *fence = nullptr;
        ASSERT_EQ(cframe_manager_flush(m, &fence, 1, 0), 0);
        ASSERT_NE(fence, nullptr);
        EXPECT_EQ(cmar_event_wait(fence), status);
        cmar_event_release(fence);
    }
};

/* The frame-level milestone: fast clears become pixels, and depth and
 * stencil values. */
TEST_F(cframe_clears_test, a_fast_cleared_frame_writes_its_clear_colour_into_every_pixel)
{
    const uint32_t width = 70, height = 37;
    attach(width, height, xrgb8888, false);
    cobj_surface_instance *instance = cobj_surface_template_get_instance(colour[0]);
    const cobj_surface_plane &plane = instance->planes[0];
    const uint64_t stride = (uint64_t)plane.row_stride;
    const uint64_t bytes = plane.size - plane.offset;
    uint8_t *p = pixels(instance);
    memset(p, 0x5A, bytes);

    struct frame_case {
        float rgba[4];
        uint8_t b, g, r;
    };
    static const frame_case frames[] = {
        { { 0.25f, 0.5f, 0.75f, 1.0f }, 0xBF, 0x80, 0x40 },
        { { 1.0f, 0.0f, 0.2f, 1.0f }, 0x33, 0x00, 0xFF },
    };
    for (const frame_case &f : frames) {
        const uint64_t missed = unmodelled(), done = modelled();
        cframe_clear_values v = colour_values(f.rgba[0], f.rgba[1], f.rgba[2], f.rgba[3]);
        v.depth = 1.0f;
        ASSERT_EQ(cframe_manager_clear(m, CFRAME_BITS_ALL, &v, nullptr, nullptr), 0);
        flush_and_wait();
        EXPECT_GT(modelled(), done);
        EXPECT_EQ(unmodelled(), missed);
        /* The frame wrote the instance it rendered into. */
        cobj_surface_instance *written = cobj_surface_template_get_instance(colour[0]);
        ASSERT_EQ(written, instance);
        size_t wrong = 0;
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) {
                const uint8_t *px = p + y * stride + 4 * x;
                wrong += px[0] != f.b || px[1] != f.g || px[2] != f.r;
            }
        EXPECT_EQ(wrong, 0u);
        for (uint64_t at = height * stride; at < bytes; ++at)
            ASSERT_EQ(p[at], 0x5A) << "past the rows at " << at;
    }

    /* A scissored clear after a fast one in the same frame is drawn: the
     * rectangle takes its colour, the rest keeps the fast clear's. */
    {
        const uint64_t missed = unmodelled();
        cframe_clear_values v = colour_values(1.0f, 0.0f, 0.2f, 1.0f);
        ASSERT_EQ(cframe_manager_clear(m, CFRAME_BITS_ALL, &v, nullptr, nullptr), 0);
        v = colour_values(0.0f, 1.0f, 0.0f, 1.0f);
        const cframe_rect scissor = { 4, 5, 20, 31 };
        ASSERT_EQ(cframe_manager_clear(m, 0xFu, &v, &scissor, nullptr), 0);
        flush_and_wait();
        EXPECT_EQ(unmodelled(), missed);
        size_t wrong = 0;
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) {
                const bool inside = x >= 4 && x < 20 && y >= 5 && y < 31;
                const uint8_t want[3] = { (uint8_t)(inside ? 0x00 : 0x33), (uint8_t)(inside ? 0xFF : 0x00),
                                          (uint8_t)(inside ? 0x00 : 0xFF) };
                wrong += memcmp(p + y * stride + 4 * x, want, 3) != 0;
            }
        EXPECT_EQ(wrong, 0u);
    }
    cframe_clear_values v = colour_values(0, 0, 0, 1);

    /* With depth and stencil attached the frame writes them back too:
     * the packed surface holds the cleared depth and stencil everywhere. */
    depth = kept_template(width, height, depth24_stencil8);
    ASSERT_EQ(cframe_manager_set_attachment(m, CFRAME_KIND_DEPTH, 0, &depth, nullptr, nullptr, 1, 0), 0);
    ASSERT_EQ(cframe_manager_set_attachment(m, CFRAME_KIND_STENCIL, 0, &depth, nullptr, nullptr, 1, 0), 0);
    cobj_surface_instance *zs = cobj_surface_template_get_instance(depth);
    const uint64_t zs_size = zs->planes[0].size - zs->planes[0].offset;
    uint8_t *zs_bytes = pixels(zs);
    memset(zs_bytes, 0x5A, zs_size);
    const uint64_t missed = unmodelled(), done = modelled();
    v.depth = 1.0f;
    v.stencil = 0x3C;
    ASSERT_EQ(cframe_manager_clear(m, CFRAME_BITS_ALL, &v, nullptr, nullptr), 0);
    flush_and_wait();
    EXPECT_EQ(modelled(), done + 1);
    EXPECT_EQ(unmodelled(), missed);
    /* Tiled: every pixel of the surface once, the tiles' parts past its
     * edges untouched. */
    size_t cleared = 0, untouched = 0;
    for (uint64_t at = 0; at + 4 <= zs_size; at += 4) {
        uint32_t word;
        memcpy(&word, zs_bytes + at, sizeof(word));
        cleared += word == 0x3CFFFFFFu;
        untouched += word == 0x5A5A5A5Au;
    }
    EXPECT_EQ(cleared, (size_t)width * height);
    EXPECT_EQ(cleared + untouched, zs_size / 4);
    cobj_surface_instance_release(zs);
}

/* The frame start loads only content that is needed and not known: after
 * a fast clear of everything nothing is loaded, and an instance that holds
 * the frame's clear value is taken as it is. Any load would need an
 * internal program that does not exist yet (status 3). */
TEST_F(cframe_clears_test, the_frame_start_loads_nothing_the_clear_values_already_give)
{
    attach(32, 32, xrgb8888, true);
    auto draw = [&](uint32_t read) {
        cframe_op_summary s;
        cframe_op_summary_init(&s);
        s.flags = cframe_colour_bits(0) | CFRAME_OP_GEOMETRY;
        s.read_mask = read;
        return cframe_manager_end_operation(m, &s);
    };
    cframe_clear_values v = colour_values(0.25f, 0.5f, 0.75f, 1.0f);
    ASSERT_EQ(cframe_manager_clear(m, CFRAME_BITS_ALL, &v, nullptr, nullptr), 0);
    const uint32_t draws = m->internal_draws;
    EXPECT_EQ(draw(CFRAME_BITS_ALL), 0);
    EXPECT_EQ(m->internal_draws, draws);
    cframe_manager_flush(m, nullptr, 1, 1);

    /* A frame that only clears leaves instances that hold the clear value:
     * needed in the next frame, yet not loaded. */
    ASSERT_EQ(cframe_manager_clear(m, CFRAME_BITS_ALL, &v, nullptr, nullptr), 0);
    flush_and_wait();
    m->attachments.defined = CFRAME_BITS_ALL;
    EXPECT_EQ(draw(cframe_colour_bits(0)), 0);
    EXPECT_EQ(m->internal_draws, draws);
    cframe_manager_flush(m, nullptr, 1, 1);

    /* Content of another value is loaded: one internal draw. */
    m->cleared = 0;
    m->attachments.defined = CFRAME_BITS_ALL;
    EXPECT_EQ(draw(cframe_colour_bits(0)), 0);
    EXPECT_EQ(m->internal_draws, draws + 1);
}

/* A frame that does not clear starts from what the last one left: the
 * frame start draws the colour attachment back into the tiles, so the
 * second frame's scissored clear lands over the first frame's pixels. The
 * load reads the attachment through the texture unit in its own channel
 * order, padded orders included. */
struct preserved_format {
    const char *name;
    uint64_t format;
    uint8_t rgb_at[3]; /* the bytes of red, green and blue in a pixel */
};

class cframe_preserved_test : public cframe_clears_test, public testing::WithParamInterface<preserved_format> {};

TEST_P(cframe_preserved_test, a_frame_without_a_clear_keeps_the_earlier_contents)
{
    const preserved_format &fmt = GetParam();
    const uint32_t width = 45, height = 38;
    attach(width, height, fmt.format, false);
    cobj_surface_instance *instance = cobj_surface_template_get_instance(colour[0]);
    uint8_t *p = pixels(instance);
    memset(p, 0x5A, instance->planes[0].size - instance->planes[0].offset);

    cframe_clear_values v = colour_values(1.0f, 0.0f, 0.2f, 1.0f);
    ASSERT_EQ(cframe_manager_clear(m, CFRAME_BITS_ALL, &v, nullptr, nullptr), 0);
    flush_and_wait();
    const uint64_t missed = unmodelled(), done = modelled();

    struct rect_case {
        cframe_rect rect;
        float rgba[4];
        uint8_t rgb[3];
    };
    const rect_case frames[] = {
        { { 3, 2, 19, 33 }, { 0.0f, 1.0f, 0.0f, 1.0f }, { 0x00, 0xFF, 0x00 } },
        { { 17, 30, 45, 38 }, { 0.0f, 0.0f, 1.0f, 1.0f }, { 0x00, 0x00, 0xFF } },
    };
    /* The CPU model of the attachment (red, green, blue), frame by frame. */
    std::vector<uint8_t> model((size_t)width * height * 3);
    for (size_t i = 0; i < model.size(); i += 3)
        memcpy(&model[i], "\xFF\x00\x33", 3);
    for (size_t f = 0; f < ARRAY_SIZE(frames); ++f) {
        const rect_case &c = frames[f];
        v = colour_values(c.rgba[0], c.rgba[1], c.rgba[2], c.rgba[3]);
        ASSERT_EQ(cframe_manager_clear(m, 0xFu, &v, &c.rect, nullptr), 0);
        /* The first frame's instance still holds the clear colour: taken as
         * it is; later ones are loaded. */
        EXPECT_EQ(m->internal_draws, f == 0 ? 0u : 1u) << "frame " << f;
        flush_and_wait();
        paint(model, width, c.rect, c.rgb);
        EXPECT_EQ(wrong_pixels(model, width, height, fmt.rgb_at), 0u) << "frame " << f;
    }
    EXPECT_EQ(modelled(), done + ARRAY_SIZE(frames));
    EXPECT_EQ(unmodelled(), missed);
    cobj_surface_instance_release(instance);
}

/* A flush that reloads (as the automatic flush of a full frame heap does)
 * renders the frame so far into a saved set, restarts the frame from zero
 * and draws the set back at the restarted frame's start: every pixel as if
 * no split had happened, in that flush and in the frame after it. The
 * saved set is plain (an uncompressed target), so the texture unit reads
 * it back. */
TEST_F(cframe_clears_test, a_reloading_flush_keeps_what_the_frame_drew)
{
    const uint32_t width = 40, height = 36;
    const uint8_t rgb_at[3] = { 2, 1, 0 };
    attach(width, height, xrgb8888, false);
    cframe_clear_values v = colour_values(1.0f, 0.0f, 0.2f, 1.0f);
    ASSERT_EQ(cframe_manager_clear(m, CFRAME_BITS_ALL, &v, nullptr, nullptr), 0);
    flush_and_wait();
    std::vector<uint8_t> model((size_t)width * height * 3);
    for (size_t i = 0; i < model.size(); i += 3)
        memcpy(&model[i], "\xFF\x00\x33", 3);
    const uint64_t missed = unmodelled(), done = modelled();

    const cframe_rect before = { 2, 3, 30, 20 }, after = { 20, 10, 40, 36 };
    const uint8_t green[3] = { 0x00, 0xFF, 0x00 }, blue[3] = { 0x00, 0x00, 0xFF };
    v = colour_values(0.0f, 1.0f, 0.0f, 1.0f);
    ASSERT_EQ(cframe_manager_clear(m, 0xFu, &v, &before, nullptr), 0);
    /* The rectangle stands in for the frame's draws: a frame of clears
     * alone has nothing a reload would keep. */
    m->drawn = 1;
    /* A split whose set cannot be made keeps the frame as it was. */
    cframep_fail_alloc_at = 1;
    EXPECT_EQ(cframep_frame_split(m), 1);
    cframep_fail_alloc_at = 0;
    EXPECT_EQ(m->layers[0].ms_set, nullptr);
    cframep_flush_op op;
    cmar_event *fence = nullptr;
    cframep_flush_op_init(&op, m, &fence, 1, 0, 1, 0);
    /* As the automatic flush of a full frame heap asks for it. */
    op.all_defined = op.restart = 1;
    ASSERT_EQ(cframep_flush_prepare(&op), 0);
    ASSERT_EQ(cframep_flush_execute(&op), 0);
    ASSERT_NE(fence, nullptr);
    EXPECT_EQ(cmar_event_wait(fence), 0);
    cmar_event_release(fence);
    /* The split's pass and the restarted frame's, which drew the set back. */
    EXPECT_EQ(modelled(), done + 2);
    EXPECT_EQ(m->layers[0].ms_set, nullptr);
    paint(model, width, before, green);
    EXPECT_EQ(wrong_pixels(model, width, height, rgb_at), 0u);

    v = colour_values(0.0f, 0.0f, 1.0f, 1.0f);
    ASSERT_EQ(cframe_manager_clear(m, 0xFu, &v, &after, nullptr), 0);
    flush_and_wait();
    paint(model, width, after, blue);
    EXPECT_EQ(wrong_pixels(model, width, height, rgb_at), 0u);
    EXPECT_EQ(modelled(), done + 3);
    EXPECT_EQ(unmodelled(), missed);
}

/* A write made outside the frame's draws (a texture upload into an
 * attached texture) is drawn into the attachment as one more operation: an
 * instance covering the framebuffer replaces it without a load, a smaller
 * one lands in the corner over the loaded content. */
TEST_F(cframe_clears_test, writes_into_an_attachment_land_over_its_content)
{
    const uint32_t width = 40, height = 36;
    const uint8_t rgb_at[3] = { 2, 1, 0 };
    attach(width, height, xrgb8888, false);
    std::vector<uint8_t> model((size_t)width * height * 3);
    struct write_case {
        uint32_t w, h;
        uint32_t loads; /* of the content the write leaves */
    };
    /* Only an instance of the framebuffer's own size counts as covering it;
     * a larger one is cut at the edges. */
    const write_case cases[] = { { width, height, 0 }, { 17, 9, 1 }, { 64, 64, 1 } };
    for (const write_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        lay_band(model, width, { 0, 20, width, 30 });
        const uint64_t missed = unmodelled(), done = modelled();

        cobj_surface_template *tmpl = kept_template(c.w, c.h, xrgb8888);
        cobj_surface_instance *source = cobj_surface_template_get_instance(tmpl);
        uint8_t *p = pixels(source);
        const uint64_t stride = (uint64_t)source->planes[0].row_stride;
        for (uint32_t y = 0; y < c.h; ++y)
            for (uint32_t x = 0; x < c.w; ++x) {
                const uint8_t rgb[3] = { uint8_t(7 * x), uint8_t(11 * y), uint8_t(x ^ y) };
                uint8_t *px = p + y * stride + 4 * x;
                px[0] = rgb[2], px[1] = rgb[1], px[2] = rgb[0], px[3] = 0;
                if (x < width && y < height)
                    memcpy(&model[((size_t)y * width + x) * 3], rgb, 3);
            }
        ASSERT_EQ(cframe_manager_record_attachment_write(m, CFRAME_KIND_COLOUR, 0, 0, source, nullptr), 0);
        EXPECT_EQ(m->internal_draws, c.loads);
        flush_and_wait();
        EXPECT_EQ(wrong_pixels(model, width, height, rgb_at), 0u);
        EXPECT_EQ(modelled(), done + 1);
        EXPECT_EQ(unmodelled(), missed);
        cobj_surface_instance_release(source);
    }
}

/* A copy into an attachment lands in its rectangle over the loaded rest;
 * only a copy over everything leaves nothing to load. A source read where
 * it is drawn and one read elsewhere (the programs that sample through
 * their coordinates) land alike. */
TEST_F(cframe_clears_test, copies_land_in_their_rectangle_over_the_loaded_rest)
{
    const uint32_t width = 40, height = 36;
    const uint8_t rgb_at[3] = { 2, 1, 0 };
    attach(width, height, xrgb8888, false);
    cobj_surface_template *tmpl = kept_template(width, height, xrgb8888);
    cobj_surface_instance *source = cobj_surface_template_get_instance(tmpl);
    auto texel = [](uint32_t x, uint32_t y) {
        return std::array<uint8_t, 3>{ uint8_t(7 * x), uint8_t(11 * y), uint8_t(x ^ y) };
    };
    uint8_t *p = pixels(source);
    const uint64_t stride = (uint64_t)source->planes[0].row_stride;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const std::array<uint8_t, 3> rgb = texel(x, y);
            uint8_t *px = p + y * stride + 4 * x;
            px[0] = rgb[2], px[1] = rgb[1], px[2] = rgb[0], px[3] = 0;
        }
    struct copy_case {
        cframe_rect to, from;
        uint32_t loads;
    };
    const copy_case cases[] = {
        { { 0, 0, width, height }, { 0, 0, width, height }, 0 },
        { { 3, 5, 20, 17 }, { 3, 5, 20, 17 }, 1 },
        { { 3, 5, 20, 17 }, { 21, 19, 38, 31 }, 1 },
    };
    std::vector<uint8_t> model((size_t)width * height * 3);
    for (const copy_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.to.x0 << "," << c.to.y0);
        lay_band(model, width, { 0, 10, width, 30 });
        const uint64_t missed = unmodelled(), done = modelled();
        ASSERT_EQ(cframe_manager_copy_rect_into_attachment(m, source, CFRAME_KIND_COLOUR, nullptr, &c.to, &c.from), 0);
        EXPECT_EQ(m->internal_draws, c.loads);
        flush_and_wait();
        for (uint32_t y = c.to.y0; y < c.to.y1; ++y)
            for (uint32_t x = c.to.x0; x < c.to.x1; ++x) {
                const std::array<uint8_t, 3> rgb = texel(x - c.to.x0 + c.from.x0, y - c.to.y0 + c.from.y0);
                memcpy(&model[((size_t)y * width + x) * 3], rgb.data(), 3);
            }
        EXPECT_EQ(wrong_pixels(model, width, height, rgb_at), 0u);
        EXPECT_EQ(modelled(), done + 1);
        EXPECT_EQ(unmodelled(), missed);
    }
    /* A layer the attachment does not have: nothing is copied. */
    cobj_surface_view view;
    cobj_surface_view_init(&view, source);
    const cframe_rect all = { 0, 0, width, height };
    float coordinates[8];
    cframe_rect_to_coordinates(coordinates, &all);
    const uint64_t done = modelled();
    EXPECT_EQ(cframe_manager_copy_into_attachment(m, &view, CFRAME_KIND_COLOUR, 0, 0, 1, nullptr, &all, coordinates, 0),
              0);
    flush_and_wait();
    EXPECT_EQ(modelled(), done);
    EXPECT_EQ(cframe_manager_get_layer_word(m, CFRAME_KIND_COLOUR, 0, 1), 0u);
    cobj_surface_view_term(&view);
    cobj_surface_instance_release(source);
}

/* The copy's last argument asks for linear filtering: a two-texel source
 * stretched over 16 pixels gives two flat halves with 0 and a ramp
 * between the texel centres with 1. */
TEST_F(cframe_clears_test, a_copy_filters_linearly_only_when_asked)
{
    const uint32_t width = 16, height = 16;
    const uint8_t rgb_at[3] = { 2, 1, 0 };
    attach(width, height, xrgb8888, false);
    cobj_surface_template *tmpl = kept_template(2, 1, xrgb8888);
    cobj_surface_instance *source = cobj_surface_template_get_instance(tmpl);
    uint8_t *p = pixels(source);
    memset(p, 0, 8);
    p[2] = 0xFF; /* texel 0 red, texel 1 black */
    cobj_surface_view view;
    cobj_surface_view_init(&view, source);
    const cframe_rect all = { 0, 0, width, height };
    const float corners[8] = { 0, 0, 0, 1, 2, 0, 2, 1 };
    for (uint32_t linear : { 0u, 1u }) {
        SCOPED_TRACE(linear);
        ASSERT_EQ(cframe_manager_copy_into_attachment(m, &view, CFRAME_KIND_COLOUR, 0, 0, 0, nullptr, &all, corners,
                                                      linear),
                  0);
        flush_and_wait();
        std::vector<uint8_t> model((size_t)width * height * 3, 0);
        for (uint32_t x = 0; x < width; ++x) {
            /* The pixel centre in source texels, and its weight of texel 0. */
            const double u = (x + 0.5) / 8.0, w = u <= 0.5 ? 1.0 : u >= 1.5 ? 0.0 : 1.5 - u;
            const uint8_t red = linear ? (uint8_t)lrint(255.0 * w) : (x < 8 ? 0xFF : 0);
            for (uint32_t y = 0; y < height; ++y)
                model[((size_t)y * width + x) * 3] = red;
        }
        EXPECT_EQ(wrong_pixels(model, width, height, rgb_at), 0u);
    }
    cobj_surface_view_term(&view);
    cobj_surface_instance_release(source);
}

/* A read-back renders the frame so far into a surface over the
 * rectangle's tiles, placed at the attachment's origin. (The frame goes on;
 * its own pass draws the same tiler lists again, which the simulated tiler,
 * handing a context's primitives to one fragment job, does not model.) */
TEST_F(cframe_clears_test, a_read_back_holds_the_frame_so_far)
{
    const uint32_t width = 40, height = 36;
    const uint8_t rgb_at[3] = { 2, 1, 0 };
    attach(width, height, xrgb8888, false);
    std::vector<uint8_t> model((size_t)width * height * 3);
    lay_band(model, width, { 0, 10, width, 30 });
    const uint64_t missed = unmodelled();
    /* Unflushed work of the frame is part of what is read. */
    const uint8_t blue[3] = { 0x00, 0x00, 0xFF };
    const cframe_rect spot = { 2, 3, 12, 14 };
    cframe_clear_values v = colour_values(0.0f, 0.0f, 1.0f, 1.0f);
    ASSERT_EQ(cframe_manager_clear(m, 0xFu, &v, &spot, nullptr), 0);
    paint(model, width, spot, blue);

    const cframe_rect r = { 5, 5, 40, 36 };
    cmar_event *done = nullptr;
    cobj_surface_instance *read = cframe_manager_read_back_attachment(m, &r, CFRAME_KIND_COLOUR, 0, 0, 0, 0, &done);
    ASSERT_NE(read, nullptr);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(cmar_event_wait(done), 0);
    cmar_event_release(done);
    EXPECT_EQ(read->width, 64u);
    EXPECT_EQ(read->height, 64u);
    const uint8_t *q = pixels(read);
    const uint64_t stride = (uint64_t)read->planes[0].row_stride;
    size_t wrong = 0;
    for (uint32_t y = r.y0; y < r.y1; ++y)
        for (uint32_t x = r.x0; x < r.x1; ++x) {
            const uint8_t *px = q + y * stride + 4 * x;
            const uint8_t rgb[3] = { px[rgb_at[0]], px[rgb_at[1]], px[rgb_at[2]] };
            if (memcmp(rgb, &model[((size_t)y * width + x) * 3], 3) != 0 && !wrong++)
                ADD_FAILURE() << "first wrong pixel (" << x << ", " << y << ")";
        }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(unmodelled(), missed);
    cobj_surface_instance_release(read);
    flush_and_wait();

    /* An empty rectangle reads nothing and says so. */
    const cframe_rect empty = { 5, 5, 5, 20 };
    EXPECT_EQ(cframe_manager_read_back_attachment(m, &empty, CFRAME_KIND_COLOUR, 0, 0, 0, 0, &done), nullptr);
    EXPECT_EQ(done, nullptr);
}

/* Linear BGRX8888 (memory X, R, G, B). */
const preserved_format preserved_formats[] = {
    { "rgba8888", rgba8888, { 0, 1, 2 } },
    { "xrgb8888", xrgb8888, { 2, 1, 0 } },
    { "bgrx8888", 0x10BBAD1ull, { 1, 2, 3 } },
};
INSTANTIATE_TEST_SUITE_P(formats, cframe_preserved_test, testing::ValuesIn(preserved_formats),
                         [](const testing::TestParamInfo<preserved_format> &i) { return std::string(i.param.name); });

TEST_F(cframe_clears_test, fast_clears_stage_values_as_the_mask_says)
{
    attach(32, 32, xrgb8888, true);
    /* The same full clear twice: no value changes the second time. */
    cframe_clear_values v = colour_values(0.25f, 0.5f, 0.75f, 1.0f);
    ASSERT_EQ(cframe_manager_clear(m, CFRAME_BITS_ALL | CFRAME_OP_DITHER, &v, nullptr, nullptr), 0);
    EXPECT_EQ(stored(m, 1), 0.5f);
    EXPECT_EQ(m->state, (uint32_t)CFRAME_STATE_RECORDED);
    const cframe_clear_record staged = m->layer_set.clear;
    ASSERT_EQ(cframe_manager_clear(m, CFRAME_BITS_ALL | CFRAME_OP_DITHER, &v, nullptr, nullptr), 0);
    EXPECT_EQ(memcmp(&staged, &m->layer_set.clear, sizeof(staged)), 0);

    /* Stencil write mask 0x0f: only the low four bits change. */
    m->stencil_clear = 0xA5;
    v.stencil = 0x3C;
    ASSERT_EQ(cframe_manager_clear(m, 0x0F0000u, &v, nullptr, nullptr), 0);
    EXPECT_EQ(m->stencil_clear, 0xACu);

    /* A red-only clear is partial: recorded, the frame not replaced. */
    cframe_manager_flush(m, nullptr, 1, 0);
    m->drawn = 1;
    m->state = CFRAME_STATE_RECORDED;
    m->cleared = 0;
    m->attachments.defined = CFRAME_BITS_ALL;
    v = colour_values(0, 0, 0, 0);
    ASSERT_EQ(cframe_manager_clear(m, 0x1u, &v, nullptr, nullptr), 0);
    EXPECT_EQ(m->drawn, 1u);
    EXPECT_NE(m->pending_changed & 1u, 0u);

    /* Clearing everything after recorded work drops it; state stays 1. */
    ASSERT_EQ(cframe_manager_clear(m, CFRAME_BITS_ALL, &v, nullptr, nullptr), 0);
    EXPECT_EQ(m->drawn, 0u);
    EXPECT_EQ(m->state, (uint32_t)CFRAME_STATE_RECORDED);
    EXPECT_EQ(m->cleared & m->attachments.attached, m->attachments.attached);
}

/* Without dithering a stored colour is exactly what the channel holds,
 * rounded to nearest whatever the caller's rounding mode. */
TEST_F(cframe_clears_test, undithered_clear_colours_are_quantised_to_the_channel_width)
{
    struct quant_case {
        const char *what;
        float in;
        float red, green; /* 5 and 6 bits */
    };
    const quant_case cases[] = {
        { "0.5", 0.5f, 16.0f / 31.0f, 32.0f / 63.0f },
        { "above 1", 1.5f, 1.0f, 1.0f },
        { "negative", -0.25f, 0.0f, 0.0f },
        { "0.1", 0.1f, 3.0f / 31.0f, 6.0f / 63.0f },
    };
    static const int modes[] = { FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO };
    attach(16, 16, rgb565, false);
    for (const quant_case &c : cases)
        for (int mode : modes) {
            cframe_clear_values v = colour_values(c.in, c.in, c.in, 1.0f);
            fesetround(mode);
            const int status = cframe_manager_clear(m, CFRAME_BITS_ALL, &v, nullptr, nullptr);
            fesetround(FE_TONEAREST);
            ASSERT_EQ(status, 0) << c.what;
            EXPECT_EQ(stored(m, 0), c.red) << c.what << " mode " << mode;
            EXPECT_EQ(stored(m, 1), c.green) << c.what << " mode " << mode;
        }
    /* With dithering on the value stays as given. */
    cframe_clear_values v = colour_values(0.5f, 0.5f, 0.5f, 1.0f);
    ASSERT_EQ(cframe_manager_clear(m, CFRAME_BITS_ALL | CFRAME_OP_DITHER, &v, nullptr, nullptr), 0);
    EXPECT_EQ(stored(m, 0), 0.5f);
}

TEST_F(cframe_clears_test, rectangles_outside_or_empty_do_nothing)
{
    attach(64, 32, xrgb8888, false);
    struct rect_case {
        cframe_rect r;
        int status;
        bool staged;
    };
    const rect_case cases[] = {
        { { 0, 0, 0, 32 }, 0, false },    /* x1 = 0: empty */
        { { 65, 0, 70, 32 }, 0, false },  /* starts beyond the width */
        { { 0, 0, 64, 32 }, 0, true },    /* the whole frame: fast */
        { { 0, 0, 1000, 1000 }, 0, true }, /* clipped to the whole frame */
        { { 1, 1, 10, 10 }, 0, false },    /* drawn */
    };
    for (const rect_case &c : cases) {
        cframe_clear_values v = colour_values(0.0f, 1.0f, 0.0f, 1.0f);
        memset(m->colour_clear, 0, sizeof(m->colour_clear));
        EXPECT_EQ(cframe_manager_clear(m, CFRAME_BITS_ALL, &v, &c.r, nullptr), c.status) << c.r.x0 << "," << c.r.x1;
        EXPECT_EQ(stored(m, 1) == 1.0f, c.staged) << c.r.x0 << "," << c.r.x1;
    }
}

} // namespace
