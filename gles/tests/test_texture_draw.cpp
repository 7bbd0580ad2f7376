/* Textures at draw time, through hand-made draw requests: the reads a
 * draw adds for its sampled textures, the descriptors it hands to the draw
 * state, the feedback flush, the tessellation-stage check and the unit
 * queries; and surfaces bound as texture images the way eglBindTexImage
 * binds a pbuffer. */
#include <string.h>

#include <functional>
#include <tuple>
#include <vector>

#include "cutils/math/zuno_cutils_math.h"
#include "gles_buffer_test_util.h"

namespace {

// Prepares draws without drawing: the tests bind textures, call gles_textures_prepare_samplers on
// a shared request and inspect the reads, flags and draw state slots it leaves. The request keeps
// its contents between calls, so a test that prepares repeatedly resets it in between. Further
// tests bind surfaces and external images to textures and check the storage, crop and YUV kind
// that follow. The conversion test needs no context, since it only evaluates coefficient rows. The
// last test runs in an OpenGL ES 1 context and checks crop coordinates and the mask of usable
// units.
const gles_test_error no_error = { 0, 0 };

class texture_draw_test : public gles_context_test {
protected:
    gles_draw_request request{};
    // 16400 bytes, enough for the largest upload here, 4097 x 1 texels of four bytes (16388).
    std::vector<uint8_t> texels = std::vector<uint8_t>(4100 * 4, 0x5A);

    void SetUp() override
    {
        gles_context_test::SetUp();
        gles_draw_request_init(&request);
    }
    void TearDown() override
    {
        // The override is a global. It is cleared here and not in the test that sets it, so a
        // failed ASSERT there cannot carry it into the next test.
        glesp_texture_layout_override = 0;
        gles_context_test::TearDown();
    }
    gles_texture_instance *bound(uint32_t unit = 0, uint32_t target = GLES_TEXTURE_2D)
    {
        // Takes the unit explicitly and ignores the active one.
        return ctx->textures.bindings[target][unit];
    }
    /* A complete 8 x 8 texture bound at `unit`. */
    GLuint complete_texture(uint32_t unit, GLsizei width = 8, GLsizei height = 8)
    {
        GLuint name = 0;
        glGenTextures(1, &name);
        glActiveTexture(GL_TEXTURE0 + unit);
        glBindTexture(GL_TEXTURE_2D, name);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
        // The default minification filter wants mipmaps, and with only level 0 defined the texture
        // would be incomplete.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        // Leaves unit 0 active whatever `unit` was, so later GL calls without a glActiveTexture of
        // their own act on unit 0.
        glActiveTexture(GL_TEXTURE0);
        return name;
    }
    // Returns 1 when the draw may go on and 0 when it is dropped. The samplers point into
    // `entries`, which lives only for this call. The request is not reset here, so callers do that
    // when they need a fresh list.
    int prepare(std::vector<gles_texture_sampler_entry> entries, int compute = 0)
    {
        gles_texture_samplers samplers = {};
        samplers.entries = entries.data();
        samplers.count = (uint32_t)entries.size();
        return gles_textures_prepare_samplers(ctx, &request, compute, &samplers);
    }
    const gles_resource_entry &read(uint32_t i) { return request.reads[i]; }
};

TEST_F(texture_draw_test, a_draw_reads_what_its_samplers_sample)
{
    complete_texture(3);
    gles_texture_instance *instance = bound(3);
    ASSERT_EQ(prepare({ { 3, GLES_TEXTURE_2D, 3 }, { 5, GLES_TEXTURE_2D, 1 } }), 1);
    EXPECT_EQ(take_error(), no_error);
    // The third field of an entry is a mask of jobs: 3 at unit 3 adds two reads and 1 at unit 5
    // adds one, three in all.
    ASSERT_EQ(request.counts[GLES_RESOURCE_READ], 3u);
    EXPECT_EQ(read(0).selector, 1u) << "the fragment job first";
    EXPECT_EQ(read(1).selector, 0u);
    EXPECT_EQ(read(0).instance, instance->descriptor);
    EXPECT_EQ(read(0).tracker, &instance->tracker);
    EXPECT_EQ(read(2).instance, cctx->gles.default_textures[GLES_TEXTURE_2D])
        << "unit 5 samples the incomplete default texture's dummy";
    EXPECT_EQ(ctx->draw_state.slots[3].second, instance->records[0]) << "the descriptor is handed over";
    EXPECT_EQ(ctx->draw_state.slots[3].first, &instance->sampler);
    EXPECT_EQ(request.flags & GLES_DRAW_REQUEST_NO_TEXTURE_STATE, 0u);

    /* Samplers everywhere: no texture's own state applies, except for
     * compute work. */
    GLuint sampler = 0;
    glGenSamplers(1, &sampler);
    // With a sampler object at both units, the textures' own filters and wrap modes no longer
    // matter to the draw, which is what the flag tells. Compute work never gets the flag.
    glBindSampler(3, sampler);
    glBindSampler(5, sampler);
    struct flag_case {
        int compute;
        uint32_t flag;
    };
    for (const flag_case &c : { flag_case{ 0, GLES_DRAW_REQUEST_NO_TEXTURE_STATE }, flag_case{ 1, 0 } }) {
        gles_draw_request_reset(&request);
        ASSERT_EQ(prepare({ { 3, GLES_TEXTURE_2D, 1 }, { 5, GLES_TEXTURE_2D, 1 } }, c.compute), 1);
        EXPECT_EQ(request.flags & GLES_DRAW_REQUEST_NO_TEXTURE_STATE, c.flag) << c.compute;
    }

    /* A full read list drops the draw with the error recorded. */
    gles_draw_request_reset(&request);
    request.capacities[GLES_RESOURCE_READ] = 1;
    // An entry with mask 3 needs two reads and the list has room for one, so the preparation fails
    // part way.
    EXPECT_EQ(prepare({ { 3, GLES_TEXTURE_2D, 3 } }), 0);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY }));
}

/* A draw with the samplers of the last one replays its preparation while
 * nothing it depends on changed: after every change the replayed or
 * re-prepared result equals a full preparation. */
TEST_F(texture_draw_test, a_replayed_preparation_matches_a_full_one)
{
    // What a preparation leaves behind, copied out so that two runs can be compared: the reads in
    // order, the request flags and both pointers of the slots of units 0 and 1.
    struct prepared {
        std::vector<std::tuple<void *, void *, uint32_t>> reads;
        uint32_t flags;
        std::vector<void *> slots;
    };
    const std::vector<gles_texture_sampler_entry> entries = { { 0, GLES_TEXTURE_2D, 3 }, { 1, GLES_TEXTURE_2D, 1 } };
    // Prepares the same two entries and takes a snapshot. With `full` it first reports a changed
    // selection, which forces the complete path; without it the kept preparation may be replayed.
    const auto run = [&](bool full) {
        if (full)
            gles_texture_selection_changed(ctx);
        gles_draw_request_reset(&request);
        EXPECT_EQ(prepare(entries), 1);
        prepared p{ {}, request.flags, {} };
        for (uint32_t i = 0; i < request.counts[GLES_RESOURCE_READ]; ++i)
            p.reads.emplace_back(read(i).instance, read(i).tracker, read(i).selector);
        for (uint32_t unit : { 0u, 1u })
            for (void *v : { ctx->draw_state.slots[unit].first, ctx->draw_state.slots[unit].second })
                p.slots.push_back(v);
        return p;
    };
    const GLuint first = complete_texture(0);
    const GLuint second = complete_texture(1);
    GLuint sampler = 0;
    glGenSamplers(1, &sampler);
    // Fills the cache, without which the first row, where nothing changes, would have nothing to
    // replay.
    run(true);
    struct change {
        const char *what;
        std::function<void()> call;
        // Whether the kept preparation must still be usable after the change.
        bool replays;
    };
    // The changes add up, so their order matters. The bind leaves unit 1 active and puts `first`
    // on both units, so the mipmap filter changes the texture of both, and so does the deletion.
    // The wrap mode is the one change that keeps the cache: it has no say in completeness and the
    // slot still points to the same record. The other draw's list has one entry for unit 1, so
    // neither its count nor its first unit matches.
    const change changes[] = {
        { "nothing", [] {}, true },
        { "another draw's samplers first", [&] { prepare({ { 1, GLES_TEXTURE_2D, 1 } }); }, false },
        { "a bind at unit 1", [&] { glActiveTexture(GL_TEXTURE1); glBindTexture(GL_TEXTURE_2D, first); }, false },
        { "a mipmap filter", [] { glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR); }, false },
        { "a sampler object", [&] { glBindSampler(1, sampler); }, false },
        { "its min filter", [&] { glSamplerParameteri(sampler, GL_TEXTURE_MIN_FILTER, GL_NEAREST); }, false },
        { "its wrap mode", [&] { glSamplerParameteri(sampler, GL_TEXTURE_WRAP_S, GL_MIRRORED_REPEAT); }, true },
        { "a redefinition", [&] {
              glActiveTexture(GL_TEXTURE0);
              glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
          }, false },
        { "a deletion", [&] { glDeleteTextures(1, &first); }, false },
        { "the second texture back", [&] { glActiveTexture(GL_TEXTURE1); glBindTexture(GL_TEXTURE_2D, second); }, false },
    };
    for (const change &c : changes) {
        c.call();
        gles_draw_request_reset(&request);
        const gles_texture_draw_cache &cache = ctx->textures.draw_cache;
        // Has to be read before run(), which prepares again and may refill the cache. Comparing
        // the count and the first unit is enough to tell the two entry lists used here apart.
        const bool replays = cache.valid && cache.generation == ctx->textures.generation &&
                             cache.count == entries.size() && cache.entries[0].unit == 0;
        EXPECT_EQ(replays, c.replays) << c.what;
        // The quick run goes first, because the full one renews the preparation and would hide a
        // stale replay. The full run also leaves a valid cache for the next row.
        const prepared quick = run(false);
        const prepared full = run(true);
        EXPECT_EQ(quick.reads, full.reads) << c.what;
        EXPECT_EQ(quick.flags, full.flags) << c.what;
        EXPECT_EQ(quick.slots, full.slots) << c.what;
        EXPECT_EQ(take_error(), no_error) << c.what;
    }
}

TEST_F(texture_draw_test, tessellation_stages_come_in_pairs)
{
    struct stage_case {
        int control, evaluation;
        gles_test_error error;
    };
    const stage_case cases[] = {
        { 0, 1, { GLES_INVALID_OPERATION, 283 } },
        { 1, 0, { GLES_INVALID_OPERATION, 284 } },
        { 1, 1, no_error },
        { 0, 0, no_error },
    };
    for (const stage_case &c : cases) {
        // No entries are given, so the two stage flags alone decide the result.
        gles_texture_samplers samplers = {};
        samplers.tess_control = (uint8_t)c.control;
        samplers.tess_evaluation = (uint8_t)c.evaluation;
        // One stage without the other drops the draw; both or neither let it go on.
        EXPECT_EQ(gles_textures_prepare_samplers(ctx, &request, 0, &samplers), c.error == no_error ? 1 : 0);
        EXPECT_EQ(take_error(), c.error) << c.control << c.evaluation;
    }
}

TEST_F(texture_draw_test, sampling_the_draw_framebuffer_outside_its_frame_flushes_it_once)
{
    glesp_texture_layout_override = COBJ_LAYOUT_LINEAR;
    complete_texture(0);
    gles_texture_instance *instance = bound(0);
    glActiveTexture(GL_TEXTURE1);
    // Binds the same texture at unit 1 as well. The draws below sample it twice, so a count of one
    // shows that the second unit causes no further flush.
    glBindTexture(GL_TEXTURE_2D, gles_texture_of(instance)->base.name);
    glActiveTexture(GL_TEXTURE0);
    GLuint fbo = 0;
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    ASSERT_EQ(gles_fb_attach_object(ctx->fb.draw, GLES_FB_BIT_COLOR0, GLES_FB_ATTACH_TEXTURE, instance,
                                    gles_texture_fb_ops(GLES_TEXTURE_2D), nullptr),
              0);
    struct flush_case {
        const char *what;
        int compute;
        bool discard;
        // How far the frame serial must advance during the preparation.
        uint32_t flushes;
    };
    const flush_case cases[] = {
        { "a draw renders into its own frame", 0, false, 0 },
        { "a compute dispatch", 1, false, 1 },
        { "a draw without rasterization", 0, true, 1 },
    };
    for (const flush_case &c : cases) {
        if (c.discard)
            glEnable(GL_RASTERIZER_DISCARD);
        glClear(GL_COLOR_BUFFER_BIT); /* the framebuffer's frame has work */
        EXPECT_TRUE(gles_texture_is_attached_to_draw_fb(ctx, instance, 1, -1));
        gles_draw_request_reset(&request);
        // Read after the clear and right before the preparation, so that only a flush made by
        // prepare() is counted.
        const uint32_t serial = ctx->fb.frame_serial;
        EXPECT_EQ(prepare({ { 0, GLES_TEXTURE_2D, 1 }, { 1, GLES_TEXTURE_2D, 1 } }, c.compute), 1) << c.what;
        EXPECT_EQ(ctx->fb.frame_serial - serial, c.flushes) << c.what;
        EXPECT_EQ(take_error(), no_error) << c.what;
        // Done for every row, so that the state of the last one does not outlive the loop.
        glDisable(GL_RASTERIZER_DISCARD);
    }
    glDeleteFramebuffers(1, &fbo);
}

/* ---- Surfaces bound as texture images ---- */

TEST_F(texture_draw_test, a_bound_surface_becomes_the_level_until_released)
{
    /* The surface: another texture's level 0 stands in for a pbuffer. */
    complete_texture(1, 8, 4);
    // Borrowed from the texture at unit 1, which stays bound and so keeps the surface alive for
    // the whole test.
    cobj_surface_template *surface = bound(1)->images[0]->fb.tmpl;
    // 2 x 2, so that its width cannot be mistaken for that of the 8 x 4 surface.
    const GLuint name = complete_texture(0, 2, 2);
    gles_texture_instance *instance = bound(0);
    uint32_t out = 0;

    struct refusal {
        const char *what;
        int32_t level;
        int result;
    };
    for (const refusal &c : { refusal{ "level 15", 15, 3 }, refusal{ "a negative level", -1, 3 } }) {
        EXPECT_EQ(gles_egl_bind_tex_image_gles(ctx, surface, nullptr, c.level, 0, &out), c.result) << c.what;
        // A refused bind must leave the old image in place, which still has its own width of 2.
        EXPECT_EQ(instance->images[0]->fb.width, 2u) << c.what << " changed nothing";
    }
    ASSERT_EQ(gles_egl_bind_tex_image_gles(ctx, surface, &bound(1)->images[0]->own_tracker, 0, 0, &out), 0);
    // The call acts on the texture bound at the active unit and hands back its name, which the
    // release below needs to find it again.
    EXPECT_EQ(out, name);
    EXPECT_EQ(instance->images[0]->fb.tmpl, surface);
    EXPECT_EQ(instance->flags & (GLES_TEXTURE_EGL_SURFACE | GLES_TEXTURE_EGL_SUPPLIED),
              GLES_TEXTURE_EGL_SURFACE | GLES_TEXTURE_EGL_SUPPLIED);
    // A surface supplies one level, so the texture is complete for filters without mipmaps only.
    EXPECT_EQ(gles_texture_check_completeness(instance), (uint32_t)GLES_COMPLETE_BASE);

    /* A draw reads the image through its own tracker. */
    ASSERT_EQ(prepare({ { 0, GLES_TEXTURE_2D, 1 } }), 1);
    ASSERT_EQ(request.counts[GLES_RESOURCE_READ], 1u);
    EXPECT_EQ(read(0).instance, cobj_surface_template_get_instance(surface));
    EXPECT_EQ(read(0).tracker, instance->images[0]->fb.tracker);

    EXPECT_EQ(gles_egl_release_tex_image_gles(ctx, name, 1), 3) << "level 1 holds no surface";
    EXPECT_EQ(gles_egl_release_tex_image_gles(ctx, name, 0), 0);
    // Releasing does not bring back the 2 x 2 image that the bind replaced: the level stays
    // without storage.
    EXPECT_EQ(instance->images[0]->fb.tmpl, nullptr);
    EXPECT_EQ(instance->flags & (GLES_TEXTURE_EGL_SURFACE | GLES_TEXTURE_EGL_SUPPLIED), 0u);
    EXPECT_EQ(gles_egl_release_tex_image_gles(ctx, name, 0), 3) << "released already";
    EXPECT_EQ(gles_egl_release_tex_image_gles(ctx, 4000, 0), 3) << "no such texture";

    /* Redefinition ends the binding and makes storage of the texture's own. */
    ASSERT_EQ(gles_egl_bind_tex_image_gles(ctx, surface, nullptr, 1, 0, &out), 0);
    // Binding works at a level other than 0 too, and the surface then becomes the image of that
    // level.
    EXPECT_EQ(instance->images[1]->fb.tmpl, surface);
    EXPECT_EQ(instance->images[0]->fb.tmpl, nullptr) << "the other levels lost their storage";
    glTexImage2D(GL_TEXTURE_2D, 1, GL_RGBA8, 8, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    EXPECT_EQ(take_error(), no_error);
    EXPECT_NE(instance->images[1]->fb.tmpl, surface);
    // Both checks are needed: the level has left the surface, and it has received storage in its
    // place.
    EXPECT_NE(instance->images[1]->fb.tmpl, nullptr);
    EXPECT_EQ(instance->flags & GLES_TEXTURE_EGL_SURFACE, 0u);
    EXPECT_EQ(ctx->textures.egl_release_pending, 0u) << "EGL was told";

    /* Level 1 takes at most 4096 texels a side. */
    complete_texture(2, 4097, 1);
    // 4097 is one texel too wide for level 1, while the same surface is accepted at level 0 on the
    // next line.
    EXPECT_EQ(gles_egl_bind_tex_image_gles(ctx, bound(2)->images[0]->fb.tmpl, nullptr, 1, 0, &out), 3);
    EXPECT_EQ(gles_egl_bind_tex_image_gles(ctx, bound(2)->images[0]->fb.tmpl, nullptr, 0, 0, &out), 0);
    EXPECT_EQ(take_error(), no_error);
}

/* ---- YUV sampling ---- */

TEST_F(texture_draw_test, external_yuv_images_name_their_conversion)
{
    struct kind_case {
        cobj_pixel_format word; /* NV12 in the four colour-buffer variants */
        uint32_t kind;
    };
    // The words differ only in bits 34 and 35, and these two bits count the kinds from 1 to 4.
    // Kind 0 is left for a unit without a conversion.
    const kind_case cases[] = {
        { 0x1026a88ull, 1 }, { 0x401026a88ull, 2 }, { 0x801026a88ull, 3 }, { 0xc01026a88ull, 4 },
    };
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_EXTERNAL_OES, name);
    gles_texture_instance *instance = bound(0, GLES_TEXTURE_EXTERNAL);
    EXPECT_EQ(gles_texture_unit_yuv_kind(ctx, GLES_TEXTURE_EXTERNAL, 0), 0u) << "no image";
    for (const kind_case &c : cases) {
        cobj_surface_template *tmpl =
            cobj_surface_template_create(cctx, GLES_IMAGE_TEMPLATE_FLAGS, 16, 16, 1, c.word, 0);
        ASSERT_NE(tmpl, nullptr);
        cobj_pixel_format row_word;
        const gles_format_index row = gles_format_row_from_pixel_format(&c.word, &row_word);
        // Replaces the image of the round before, so one texture goes through all four kinds.
        ASSERT_EQ(gles_texture_set_external_images(instance, 0, 1, &tmpl, row, c.word, 1, nullptr, 0, 0), 0);
        EXPECT_EQ(gles_texture_unit_yuv_kind(ctx, GLES_TEXTURE_EXTERNAL, 0), c.kind) << std::hex << c.word;
        EXPECT_EQ(gles_texture_unit_yuv_kind(ctx, GLES_TEXTURE_2D, 0), 0u) << "only external textures";
        // Drops the reference from the creation in this round. The queries above come first, while
        // it is still held.
        cobj_surface_template_release(tmpl);
    }
    EXPECT_EQ(take_error(), no_error);
}

TEST_F(texture_draw_test, an_egl_crop_rectangle_is_the_storages_crop)
{
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_EXTERNAL_OES, name);
    gles_texture_instance *instance = bound(0, GLES_TEXTURE_EXTERNAL);
    const cobj_pixel_format word = gles_format_get_pixel_format(gles_format_sized_internalformat(GL_RGBA8), 0, 2, 0, 0);
    cobj_surface_template *tmpl = cobj_surface_template_create(cctx, GLES_IMAGE_TEMPLATE_FLAGS, 64, 32, 1, word, 0);
    ASSERT_NE(tmpl, nullptr);
    const int32_t crop[4] = { 4, 2, 40, 24 };
    uint32_t width = 1, height = 1;
    // The crop is smaller than the 64 x 32 storage, so the size read back shows which of the two
    // is reported.
    ASSERT_EQ(gles_texture_set_external_images(instance, 0, 1, &tmpl, gles_format_sized_internalformat(GL_RGBA8),
                                               word, 1, crop, 40, 24),
              0);
    gles_texture_get_crop_size(instance, &width, &height);
    EXPECT_EQ(width, 40u);
    EXPECT_EQ(height, 24u);
    ASSERT_EQ(gles_texture_set_external_images(instance, 0, 1, &tmpl, gles_format_sized_internalformat(GL_RGBA8),
                                               word, 1, nullptr, 0, 0),
              0);
    gles_texture_get_crop_size(instance, &width, &height);
    // The variables still hold 40 and 24 from the query before, so a product of 0 proves that the
    // call wrote to them and that the earlier crop is gone.
    EXPECT_EQ(width * height, 0u) << "an image without a crop shows it whole";
    cobj_surface_template_release(tmpl);
    EXPECT_EQ(take_error(), no_error);
}

TEST(yuv_conversion, rows_turn_black_and_white_into_rgb)
{
    const auto half = [](uint16_t h) {
        // The conversion returns the float's bits as an integer, and memcpy turns them into a
        // float without a type-punned access.
        const uint32_t bits = cmath_half_to_float(&h);
        float f;
        memcpy(&f, &bits, sizeof(f));
        return f;
    };
    /* The coefficients BT.601 narrow range is known by. */
    uint16_t row[4];
    gles_yuv_conversion_row(1, 0, 0, row);
    // The weights of Y, Cb and Cr and then the offset. For black, Y = 16/255 and Cr = 128/255:
    // 0.0731 + 0.8011 - 0.8742 = 0. For white, Y = 235/255: 1.0731 + 0.8011 - 0.8742 = 1.
    const float red[4] = { 1.1644f, 0.0f, 1.596f, -0.8742f };
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(half(row[i]), red[i], 2e-3) << i;
    /* Every kind maps its black and white to 0 and 1 on every channel, and
     * grey chroma adds no colour. */
    for (uint32_t kind = 1; kind <= 4; ++kind) {
        // Kinds 1 and 3 use luma from 16 to 235, and kinds 2 and 4 use the full range.
        const bool narrow = kind == 1 || kind == 3;
        const float black = narrow ? 16.0f / 255.0f : 0.0f, white = narrow ? 235.0f / 255.0f : 1.0f;
        const float grey = 128.0f / 255.0f;
        uint16_t packed[2][4];
        // A third argument of 1 asks for the packed table, whose rows are laid out differently
        // from the plain ones.
        gles_yuv_conversion_row(kind, 0, 1, packed[0]);
        gles_yuv_conversion_row(kind, 1, 1, packed[1]);
        for (uint32_t channel = 0; channel < 3; ++channel) {
            // Fills `row` for this channel and returns its last element, the offset. The checks
            // below rely on that fill.
            EXPECT_EQ(gles_yuv_conversion_row(kind, channel, 0, row), row[3]);
            // Captures `row` by reference and so works with the channel just filled in.
            const auto apply = [&](float y) {
                return half(row[0]) * y + half(row[1]) * grey + half(row[2]) * grey + half(row[3]);
            };
            // The tolerance is about one step of an 8-bit channel, 1/255 = 0.0039.
            EXPECT_NEAR(apply(black), 0.0f, 4e-3) << kind << " " << channel;
            EXPECT_NEAR(apply(white), 1.0f, 4e-3) << kind << " " << channel;
            EXPECT_EQ(packed[0][0], row[0]) << "the packed table starts with the luma scale";
        }
        // The loop left the row of channel 2 behind, so channel 0 is computed again before its
        // offset is read.
        EXPECT_EQ(packed[1][1], (gles_yuv_conversion_row(kind, 0, 0, row), row[3])) << "then the R offset";
        // 0x3C00 is 1.0 as a half float.
        EXPECT_EQ(gles_yuv_conversion_row(kind, 3, 0, row), 0x3C00) << "alpha is 1";
    }
    struct unit_case {
        uint32_t channel;
        uint16_t row[4];
    };
    // Kind 0 passes its input through: channel 0 takes the first component alone and alpha is the
    // constant 1.
    for (const unit_case &c : { unit_case{ 0, { 0x3C00, 0, 0, 0 } }, unit_case{ 3, { 0, 0, 0, 0x3C00 } } }) {
        gles_yuv_conversion_row(0, c.channel, 0, row);
        EXPECT_EQ(std::vector<uint16_t>(row, row + 4), std::vector<uint16_t>(c.row, c.row + 4)) << c.channel;
    }
}

/* ---- Unit queries ---- */

class texture_units_es1_test : public gles_two_contexts_test {};

TEST_F(texture_units_es1_test, crop_coordinates_follow_the_first_image)
{
    current(1);
    float coords[8];
    // Without an image there is no size to divide by; the call returns 0 and clears all eight
    // coordinates.
    EXPECT_EQ(gles_texture_get_crop_coords(es1, GLES_TEXTURE_2D, 0, coords), 0);
    EXPECT_EQ(std::vector<float>(coords, coords + 8), std::vector<float>(8, 0.0f)) << "no image";
    std::vector<uint8_t> texels(64 * 32 * 4);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 64, 32, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    const GLint crop[4] = { 16, 8, 32, 16 };
    glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_CROP_RECT_OES, crop);
    EXPECT_EQ(take_error(es1), no_error);
    EXPECT_EQ(gles_texture_get_crop_coords(es1, GLES_TEXTURE_2D, 0, coords), 16);
    // The crop is x, y, width and height in texels, divided by the 64 x 32 image. Horizontally
    // 16/64 = 0.25 and (16 + 32)/64 = 0.75; vertically 8/32 = 0.25 and (8 + 16)/32 = 0.75. The
    // corners come left before right and, on each side, low before high.
    EXPECT_EQ(std::vector<float>(coords, coords + 8),
              (std::vector<float>{ 0.25f, 0.25f, 0.25f, 0.75f, 0.75f, 0.25f, 0.75f, 0.75f }));

    /* Usable units: complete for the minification filter. */
    const uint32_t all[3] = { 0xFF, 0, 0 };
    uint32_t usable[3];
    gles_texture_check_completeness(es1->textures.bindings[GLES_TEXTURE_2D][0]);
    gles_texture_units_collect_mask(es1, GLES_TEXTURE_2D, all, usable);
    // The default minification filter needs a mipmap chain and the texture has level 0 alone, so
    // none of the eight units asked for is usable.
    EXPECT_EQ(usable[0], 0u) << "a mipmap filter over one level";
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    gles_texture_units_collect_mask(es1, GLES_TEXTURE_2D, all, usable);
    // One texture serves all eight units, so a single filter change turns the whole mask from 0 to
    // 0xFF.
    EXPECT_EQ(usable[0], 0xFFu) << "the default texture is bound at every unit";
}

} // namespace
