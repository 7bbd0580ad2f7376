/* Mipmap generation's texture side: what the preparation accepts and
 * refuses for a table of textures and the levels it would generate, and
 * the level jobs' program variant and "params" uniform. */
#include <math.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "cframe/src/zuno_cframe_priv.h"
#include "gles/src/zuno_gles_mipmap.h"
#include "gles_buffer_test_util.h"

namespace {

// Shared base of the later fixtures as well. Its helpers take the internal target index and look
// up the bound instance, so a test must have bound its texture to the matching GL target first.
class mipmap_test : public gles_context_test {
protected:
    /* The preparation of the texture bound to `target` (internal target
     * index `kind`) inside its write bracket. */
    int prepare(uint32_t kind, gles_mipmap_plan *plan)
    {
        // The result is kept in a local so that the write bracket is closed on refusal too. The
        // checks here are EXPECTs because a fatal gtest assertion cannot be used in a function
        // that returns a value.
        gles_texture_instance *instance = gles_texture_bound(ctx, kind);
        EXPECT_EQ(gles_texture_make_writable_base(instance), 0);
        const int result = gles_texture_prepare_mipmap_generation(instance, plan);
        gles_texture_end_write(instance, 0);
        return result;
    }
    cobj_pixel_format base_format(uint32_t kind)
    {
        // Validation comes before images[0] is read, and that image is dereferenced without a null
        // check, so level 0 has to be defined before calling this.
        gles_texture_instance *instance = gles_texture_bound(ctx, kind);
        EXPECT_TRUE(gles_texture_instance_validate(instance));
        return instance->images[0]->fb.pixel_format;
    }
};

TEST_F(mipmap_test, preparation_checks_the_base_level_and_finds_the_top)
{
    // 65536 bytes, enough for the largest upload in the table: 64 x 64 RGBA8 takes 16384 and the
    // 16 x 16 x 5 array takes 5120.
    const std::vector<uint8_t> zeros(64 * 64 * 16, 0);
    // `set_up` is a plain function pointer, so the lambdas cannot capture and get the texel data
    // as their argument. `base`, `top` and `layers` are compared just for rows whose `generates`
    // is 1.
    struct row {
        const char *name;
        GLenum target;
        uint32_t kind;
        void (*set_up)(const void *data);
        int generates;
        gles_test_error expected;
        uint32_t base, top, layers;
    } rows[] = {
        { "no base image", GL_TEXTURE_2D, GLES_TEXTURE_2D, [](const void *) {}, 0, err(GLES_INVALID_OPERATION, 77), 0, 0, 0 },
        { "base level 2 of 64 x 64 fills levels 3 to 8", GL_TEXTURE_2D, GLES_TEXTURE_2D,
          [](const void *data) {
              // Level 2 itself is 64 x 64, so six halvings follow (32, 16, 8, 4, 2, 1) and the top
              // is 2 + 6 = 8.
              glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 2);
              glTexImage2D(GL_TEXTURE_2D, 2, GL_RGBA8, 64, 64, 0, GL_RGBA, GL_UNSIGNED_BYTE, data);
          },
          1, no_error, 2, 8, 1 },
        { "the max level stops it", GL_TEXTURE_2D, GLES_TEXTURE_2D,
          [](const void *data) {
              // Without this limit a 64 x 64 base at level 0 would reach level 6; the plan has to
              // stop at 3.
              glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 3);
              glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 64, 64, 0, GL_RGBA, GL_UNSIGNED_BYTE, data);
          },
          1, no_error, 0, 3, 1 },
        { "an integer format", GL_TEXTURE_2D, GLES_TEXTURE_2D,
          [](const void *data) {
              // The upload itself is valid. The refusal comes from the preparation, because
              // integer textures cannot be filtered and a box filter has no meaning for them here.
              glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8UI, 8, 8, 0, GL_RGBA_INTEGER, GL_UNSIGNED_BYTE, data);
          },
          0, err(GLES_INVALID_OPERATION, 130), 0, 0, 0 },
        { "an empty base level", GL_TEXTURE_2D, GLES_TEXTURE_2D,
          [](const void *) { glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 0, 0, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr); },
          0, no_error, 0, 0, 0 },
        { "cube faces of different sizes", GL_TEXTURE_CUBE_MAP, GLES_TEXTURE_CUBE,
          [](const void *data) {
              // Face 3 is 8 x 8 among 16 x 16 faces. Each upload is legal alone, so the mismatch
              // shows up when the preparation compares the faces.
              for (uint32_t f = 0; f < 6; ++f)
                  glTexImage2D(GL_TEXTURE_CUBE_MAP_POSITIVE_X + f, 0, GL_RGBA8, f == 3 ? 8 : 16, f == 3 ? 8 : 16, 0,
                               GL_RGBA, GL_UNSIGNED_BYTE, data);
          },
          0, err(GLES_INVALID_OPERATION, 134), 0, 0, 0 },
        { "a cube missing a face", GL_TEXTURE_CUBE_MAP, GLES_TEXTURE_CUBE,
          [](const void *data) {
              // Stopping at 5 leaves the negative Z face undefined. The expected error is the same
              // one as for faces of different sizes.
              for (uint32_t f = 0; f < 5; ++f)
                  glTexImage2D(GL_TEXTURE_CUBE_MAP_POSITIVE_X + f, 0, GL_RGBA8, 16, 16, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                               data);
          },
          0, err(GLES_INVALID_OPERATION, 134), 0, 0, 0 },
        { "a complete cube", GL_TEXTURE_CUBE_MAP, GLES_TEXTURE_CUBE,
          [](const void *data) {
              // 16 x 16 faces halve four times, hence top 4. The plan reports 1 layer for a cube:
              // the six faces are not counted as layers.
              for (uint32_t f = 0; f < 6; ++f)
                  glTexImage2D(GL_TEXTURE_CUBE_MAP_POSITIVE_X + f, 0, GL_RGBA8, 16, 16, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                               data);
          },
          1, no_error, 0, 4, 1 },
        { "immutable storage keeps its levels", GL_TEXTURE_2D, GLES_TEXTURE_2D,
          [](const void *) { glTexStorage2D(GL_TEXTURE_2D, 3, GL_RGBA8, 32, 32); }, 1, no_error, 0, 2, 1 },
        { "an array counts its layers", GL_TEXTURE_2D_ARRAY, GLES_TEXTURE_2D_ARRAY,
          [](const void *data) {
              // The five layers are carried through to each level, so `layers` is 5 while the top
              // of 4 comes from the 16 x 16 size alone.
              glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA8, 16, 16, 5, 0, GL_RGBA, GL_UNSIGNED_BYTE, data);
          },
          1, no_error, 0, 4, 5 },
        { "3D levels follow the depth", GL_TEXTURE_3D, GLES_TEXTURE_3D,
          [](const void *data) {
              // The depth of 16 is the largest dimension and gives four halvings; width 8 alone
              // would have stopped at level 3. A 3D texture reports 1 layer, its slices being part
              // of the size.
              glTexImage3D(GL_TEXTURE_3D, 0, GL_RGBA8, 8, 4, 16, 0, GL_RGBA, GL_UNSIGNED_BYTE, data);
          },
          1, no_error, 0, 4, 1 },
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        GLuint name = 0;
        // Each row works on a new texture, so the base level, max level and images set by one row
        // cannot reach the next.
        glGenTextures(1, &name);
        glBindTexture(r.target, name);
        r.set_up(zeros.data());
        // The set-up has to be free of errors, or the error checked after the preparation could
        // have come from the upload.
        ASSERT_EQ(take_error(), no_error);
        gles_mipmap_plan plan;
        EXPECT_EQ(prepare(r.kind, &plan), r.generates);
        // The return value and the error are checked apart because they are independent: the empty
        // base level returns 0 with no error, while a refused texture returns 0 and records one.
        EXPECT_EQ(take_error(), r.expected);
        // `plan` starts uninitialised, so its fields mean something just when the preparation is
        // expected to fill it in.
        if (r.generates) {
            EXPECT_EQ(plan.base, r.base);
            // For immutable storage the allocated level count is the limit: 32 x 32 could go down
            // to level 5, but three levels give a top of 2.
            EXPECT_EQ(plan.top, r.top);
            EXPECT_EQ(plan.layers, r.layers);
        }
        glDeleteTextures(1, &name);
    }
}

TEST_F(mipmap_test, steps_choose_their_variant_and_params)
{
    GLuint names[3] = {};
    glGenTextures(3, names);
    glBindTexture(GL_TEXTURE_2D, names[0]);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA16F, 5, 4, 0, GL_RGBA, GL_HALF_FLOAT, nullptr);
    // The formats are read from real images rather than written out, so the rows below use
    // whatever encoding the texture code gives to each internal format.
    const cobj_pixel_format half = base_format(GLES_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, names[1]);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, 4, 4, 0, GL_RGBA, GL_FLOAT, nullptr);
    const cobj_pixel_format full = base_format(GLES_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, names[2]);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    const cobj_pixel_format rgba8 = base_format(GLES_TEXTURE_2D);
    ASSERT_EQ(take_error(), no_error);
    // The expected slots add up from bits: 1 for an odd width, 2 for an odd height, 4 for RGBA32F
    // that is not external and 8 for 3D. A size of 1 sets no odd bit, because there is nothing to
    // halve on that axis. So 3D RGBA32F at 4 x 5 gives 2 + 4 + 8 = 14.
    struct row {
        const char *name;
        uint32_t w, h;
        int three_d;
        cobj_pixel_format format;
        int external;
        uint32_t slot;
    } rows[] = {
        { "5 x 4 RGBA16F", 5, 4, 0, half, 0, 1 },
        { "5 x 3 RGBA8", 5, 3, 0, rgba8, 0, 3 },
        { "2 x 1: sizes of 1 are not odd", 2, 1, 0, rgba8, 0, 0 },
        { "1 x 3", 1, 3, 0, rgba8, 0, 2 },
        { "RGBA32F", 4, 4, 0, full, 0, 4 },
        { "RGBA32F as an external format", 4, 4, 0, full, 1, 0 },
        { "3D RGBA32F with an odd height", 4, 5, 1, full, 0, 2 + 4 + 8 },
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(gles_mipmap_variant_index(r.w, r.h, r.three_d, r.format, r.external), r.slot);
    }
    float params[2] = {};
    // The arguments are the source size 5 x 4 and the destination size 2 x 2. Each axis gets (1 -
    // 1/n²) * 0.25/dn, which is 0.96 * 0.125 = 0.12 for the width and 0.9375 * 0.125 = 0.1171875
    // for the height.
    gles_mipmap_params(5, 4, 2, 2, params);
    EXPECT_FLOAT_EQ(params[0], (1.0f - 1.0f / 25.0f) * (0.25f / 2.0f));
    EXPECT_FLOAT_EQ(params[1], (1.0f - 1.0f / 16.0f) * (0.25f / 2.0f));
    gles_mipmap_params(1, 1, 1, 1, params);
    // Exact comparison is right here: 1 - 1/1 is exactly zero, so the offset vanishes whatever the
    // second factor is.
    EXPECT_EQ(params[0], 0.0f) << "a 1 x 1 source samples its one texel";
    glDeleteTextures(3, names);
}

} // namespace

namespace {

// A seed printed by a failing test can be given back through the environment to repeat the same
// bytes, since std::mt19937 yields the same sequence for a seed on any platform. Base 0 lets
// strtoul take decimal or 0x hex; text that is not a number gives seed 0.
uint32_t test_seed()
{
    const char *text = getenv("ZUNO_TEST_SEED");
    return text ? (uint32_t)strtoul(text, nullptr, 0) : 20261221u;
}

// Runs whole glGenerateMipmap calls against the simulated GPU and reads the levels back through
// `fbo`. Tests that switch the simulator to held mode have to release its atoms before anything
// that waits for the GPU on the same thread.
class generate_mipmap_test : public mipmap_test {
protected:
    GLuint fbo = 0;
    void SetUp() override
    {
        mipmap_test::SetUp();
        // Tests here change the simulator's mode, so each one sets its starting mode itself
        // instead of relying on what ran before.
        zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
        glGenFramebuffers(1, &fbo);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    }
    // The simulator's counters and its release calls are addressed by this descriptor, so they
    // concern the device of this context.
    int fd() const { return ctx->cctx->base.fd; }
    /* Level `level` of face `target` (GL_TEXTURE_2D or a cube face), or of
     * array layer `layer` when it is 0 or more, read back through the
     * framebuffer. */
    std::vector<uint8_t> read_level(GLenum target, GLuint texture, GLint level, uint32_t w, uint32_t h,
                                    GLint layer = -1)
    {
        // glFramebufferTexture2D takes 2D textures and cube faces but no layers; array layers and
        // 3D slices need the layer call, in which case `target` goes unused. The attachment goes
        // to the framebuffer bound for drawing while glReadPixels uses the one bound for reading,
        // so `fbo` must be bound to both.
        if (layer >= 0)
            glFramebufferTextureLayer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, texture, level, layer);
        else
            glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, target, texture, level);
        EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
        std::vector<uint8_t> out((size_t)w * h * 4);
        // Reading into client memory returns finished pixels, so this also waits for the
        // generation that writes the level. It must not be called while the simulator holds those
        // jobs.
        glReadPixels(0, 0, (GLsizei)w, (GLsizei)h, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
        EXPECT_EQ(take_error(), no_error);
        return out;
    }
    /* A new 2D RGBA8 texture, bound, whose level 0 is `w`×`h` random
     * bytes (returned in `base`). */
    GLuint random_texture(std::mt19937 &rng, uint32_t w, uint32_t h, std::vector<uint8_t> *base)
    {
        // The caller's copy is what check_levels later compares against, so it keeps exactly the
        // bytes that are uploaded.
        base->resize((size_t)w * h * 4);
        for (uint8_t &b : *base)
            b = (uint8_t)rng();
        GLuint texture = 0;
        glGenTextures(1, &texture);
        // The texture stays bound on return; tests go straight on to glGenerateMipmap without
        // binding it again.
        glBindTexture(GL_TEXTURE_2D, texture);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, (GLsizei)w, (GLsizei)h, 0, GL_RGBA, GL_UNSIGNED_BYTE, base->data());
        return texture;
    }
    /* Every level below the base against the area-weighted box filter of
     * the level above it, as read back. */
    void check_levels(GLenum target, GLuint texture, uint32_t w, uint32_t h, const std::vector<uint8_t> &base,
                      GLint layer = -1)
    {
        // Each level is compared with the previous level as it was read back, not with an ideal
        // one, so rounding does not pile up down the chain.
        std::vector<uint8_t> above = base;
        for (GLint level = 1; w > 1 || h > 1; ++level) {
            // Sizes halve rounding down and stay at 1 once there: 37 x 20 goes 18 x 10, 9 x 5, 4 x
            // 2, 2 x 1, 1 x 1. The loop ends after the 1 x 1 level, so the texture needs its full
            // chain.
            const uint32_t dw = w > 1 ? w / 2 : 1, dh = h > 1 ? h / 2 : 1;
            SCOPED_TRACE(testing::Message() << "level " << level << " (" << dw << "x" << dh << ")");
            const std::vector<uint8_t> got = read_level(target, texture, level, dw, dh, layer);
            uint32_t wrong = 0;
            for (uint32_t y = 0; y < dh; ++y)
                for (uint32_t x = 0; x < dw; ++x)
                    for (uint32_t c = 0; c < 4; ++c) {
                        // The part of the source that this texel covers, in source texels. For w =
                        // 5 and dw = 2, texel 1 covers 2.5 to 5: half of texel 2 and all of texels
                        // 3 and 4.
                        const double x0 = (double)x * w / dw, x1 = (double)(x + 1) * w / dw;
                        const double y0 = (double)y * h / dh, y1 = (double)(y + 1) * h / dh;
                        double sum = 0.0;
                        // Truncating the start takes in the first, partly covered texel. The test
                        // against `h` keeps the index inside the level even if rounding pushes
                        // `y1` slightly past the edge.
                        for (uint32_t ty = (uint32_t)y0; ty < h && ty < y1; ++ty)
                            for (uint32_t tx = (uint32_t)x0; tx < w && tx < x1; ++tx)
                                sum += (std::min(tx + 1.0, x1) - std::max((double)tx, x0)) *
                                       (std::min(ty + 1.0, y1) - std::max((double)ty, y0)) *
                                       above[((size_t)ty * w + tx) * 4 + c];
                        // Dividing by the covered area turns the weighted sum into a mean; for 5
                        // to 2 on one axis the divisor is 2.5.
                        const double expected = sum / ((x1 - x0) * (y1 - y0));
                        // One step of 255 is allowed for rounding. Misses are counted and checked
                        // once per level, so a broken level gives one failure rather than
                        // thousands.
                        wrong += std::fabs(got[((size_t)y * dw + x) * 4 + c] - expected) > 1.0;
                    }
            EXPECT_EQ(wrong, 0u);
            above = got;
            w = dw;
            h = dh;
        }
    }
};

TEST_F(generate_mipmap_test, every_level_is_the_box_filter_of_the_level_above)
{
    const uint32_t seed = test_seed();
    std::mt19937 rng(seed);
    const struct {
        uint32_t w, h;
    } sizes[] = { { 64, 64 }, { 37, 20 }, { 1, 8 } };
    for (const auto &s : sizes) {
        SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << " seed " << seed);
        std::vector<uint8_t> base;
        const GLuint texture = random_texture(rng, s.w, s.h, &base);
        const zuno_sim_job_counts before = zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_FRAGMENT);
        glGenerateMipmap(GL_TEXTURE_2D);
        EXPECT_EQ(take_error(), no_error);
        check_levels(GL_TEXTURE_2D, texture, s.w, s.h, base);
        // The second count is taken after the read-back, when the level jobs must have run. An
        // unchanged `unmodelled` count means that no fragment job in between fell into that class.
        const zuno_sim_job_counts after = zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_FRAGMENT);
        EXPECT_EQ(after.unmodelled, before.unmodelled);
        EXPECT_GT(after.modelled, before.modelled);
        glDeleteTextures(1, &texture);
    }
}

TEST_F(generate_mipmap_test, every_face_of_a_cube_and_an_immutable_texture)
{
    const uint32_t seed = test_seed();
    std::mt19937 rng(seed);
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    // Each face gets its own random bytes, so a level drawn from the wrong face would not match.
    std::vector<uint8_t> faces[6];
    GLuint cube = 0;
    glGenTextures(1, &cube);
    glBindTexture(GL_TEXTURE_CUBE_MAP, cube);
    for (uint32_t f = 0; f < 6; ++f) {
        faces[f].resize(16 * 16 * 4);
        for (uint8_t &b : faces[f])
            b = (uint8_t)rng();
        glTexImage2D(GL_TEXTURE_CUBE_MAP_POSITIVE_X + f, 0, GL_RGBA8, 16, 16, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     faces[f].data());
    }
    // A single call on the cube target has to produce the levels of all six faces.
    glGenerateMipmap(GL_TEXTURE_CUBE_MAP);
    EXPECT_EQ(take_error(), no_error);
    for (uint32_t f = 0; f < 6; ++f) {
        SCOPED_TRACE(f);
        check_levels(GL_TEXTURE_CUBE_MAP_POSITIVE_X + f, cube, 16, 16, faces[f]);
    }
    /* Immutable storage keeps its levels and has them overwritten. */
    GLuint immutable = 0;
    glGenTextures(1, &immutable);
    glBindTexture(GL_TEXTURE_2D, immutable);
    // Five levels are the whole chain for 16 x 16 (16, 8, 4, 2, 1), which check_levels needs
    // because it reads down to 1 x 1.
    glTexStorage2D(GL_TEXTURE_2D, 5, GL_RGBA8, 16, 16);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 16, 16, GL_RGBA, GL_UNSIGNED_BYTE, faces[0].data());
    glGenerateMipmap(GL_TEXTURE_2D);
    EXPECT_EQ(take_error(), no_error);
    check_levels(GL_TEXTURE_2D, immutable, 16, 16, faces[0]);
}

TEST_F(generate_mipmap_test, every_layer_of_an_array)
{
    const uint32_t seed = test_seed();
    std::mt19937 rng(seed);
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    // 12 x 8 goes to 6 x 4, 3 x 2 and 1 x 1, so the last step has an odd width. The layer count
    // stays at 3 on each level.
    const uint32_t w = 12, h = 8, layers = 3;
    std::vector<uint8_t> texels((size_t)w * h * 4 * layers);
    for (uint8_t &b : texels)
        b = (uint8_t)rng();
    GLuint array = 0;
    glGenTextures(1, &array);
    glBindTexture(GL_TEXTURE_2D_ARRAY, array);
    glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA8, w, h, layers, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    glGenerateMipmap(GL_TEXTURE_2D_ARRAY);
    EXPECT_EQ(take_error(), no_error);
    for (uint32_t layer = 0; layer < layers; ++layer) {
        SCOPED_TRACE(testing::Message() << "layer " << layer);
        // One layer is 12 * 8 * 4 = 384 bytes, so layer 1 is the range from 384 up to 768.
        const std::vector<uint8_t> base(texels.begin() + (ptrdiff_t)(layer * w * h * 4),
                                        texels.begin() + (ptrdiff_t)((layer + 1) * w * h * 4));
        check_levels(GL_TEXTURE_2D_ARRAY, array, w, h, base, (GLint)layer);
    }
}

TEST_F(generate_mipmap_test, batches_wait_for_a_server_wait_and_fences_wait_for_batches)
{
    std::vector<uint8_t> base(16 * 16 * 4);
    std::mt19937 rng(test_seed());
    for (uint8_t &b : base)
        b = (uint8_t)rng();
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 16, 16, 0, GL_RGBA, GL_UNSIGNED_BYTE, base.data());
    /* Outside work the context's next fence stands for, waited on the
     * server side. */
    cmar_event *work = cmar_user_event_create(ctx->cctx);
    ASSERT_EQ(gles_context_events_add(ctx, work), 0);
    GLsync fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    // A server wait returns at once and instead holds back the GPU work that follows it, here the
    // generation.
    glWaitSync(fence, 0, GL_TIMEOUT_IGNORED);
    EXPECT_EQ(take_error(), no_error);
    const zuno_sim_job_counts before = zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_FRAGMENT);
    glGenerateMipmap(GL_TEXTURE_2D);
    EXPECT_EQ(take_error(), no_error);
    // Gives a batch that ignored the barrier 20 ms to run and be counted; checking straight away
    // could pass merely because the batch had not started.
    usleep(20000);
    EXPECT_EQ(zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_FRAGMENT).modelled, before.modelled)
        << "the batch waits for the barrier";
    // The event has to complete before glFinish, which would otherwise wait for a batch that
    // depends on it.
    cmar_event_set_status(work, 0);
    glFinish();
    EXPECT_GT(zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_FRAGMENT).modelled, before.modelled);
    check_levels(GL_TEXTURE_2D, texture, 16, 16, base);
    glDeleteSync(fence);
    cmar_event_release(work);

    /* A fence after a generation signals once its batch has run. */
    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    glGenerateMipmap(GL_TEXTURE_2D);
    GLsync after = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    // A timeout of 0 only polls, so this returns at once and must report that the fence has not
    // signalled.
    EXPECT_EQ(glClientWaitSync(after, 0, 0), (GLenum)GL_TIMEOUT_EXPIRED);
    zuno_sim_release_all(fd());
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    // Five seconds in nanoseconds. Either result is right, because the fence may have signalled
    // before this call began.
    const GLenum waited = glClientWaitSync(after, 0, 5000000000ull);
    EXPECT_TRUE(waited == GL_CONDITION_SATISFIED || waited == GL_ALREADY_SIGNALED) << waited;
    glDeleteSync(after);
    glDeleteTextures(1, &texture);
}

TEST_F(generate_mipmap_test, a_draw_attachment_under_pixel_local_storage_is_left_alone)
{
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 8, 8, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    // This makes the texture's level 0 the colour attachment of the bound draw framebuffer, one
    // half of the condition that is refused; enabling pixel local storage is the other.
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    glEnable(GL_SHADER_PIXEL_LOCAL_STORAGE_EXT);
    ASSERT_EQ(take_error(), no_error);
    glGenerateMipmap(GL_TEXTURE_2D);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_OPERATION, 179 }));
    // Starting at -1 tells a query that wrote nothing apart from the width 0 of an undefined
    // level.
    GLint width = -1;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 1, GL_TEXTURE_WIDTH, &width);
    EXPECT_EQ(width, 0) << "no level was made";
    // The same call on the same texture and attachment has to succeed once the mode is off, which
    // pins the refusal on pixel local storage. Level 1 is then 8 / 2 = 4 wide.
    glDisable(GL_SHADER_PIXEL_LOCAL_STORAGE_EXT);
    glGenerateMipmap(GL_TEXTURE_2D);
    EXPECT_EQ(take_error(), no_error);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 1, GL_TEXTURE_WIDTH, &width);
    EXPECT_EQ(width, 4);
    glDeleteTextures(1, &texture);
}

TEST_F(generate_mipmap_test, srgb_levels_average_in_linear_space_unless_decoding_is_skipped)
{
    /* Two black and two white texels: 0.5 in linear space is 188 encoded,
     * the stored values average to 128. */
    const uint8_t base[16] = { 0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0, 255 };
    const struct {
        GLenum decode;
        int expected;
    } rows[] = { { GL_DECODE_EXT, 188 }, { GL_SKIP_DECODE_EXT, 128 } };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.expected);
        GLuint texture = 0;
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_2D, texture);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_SRGB8_ALPHA8, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, base);
        // The parameter is set before the generation because it decides how the base is read. Half
        // intensity encodes to about 0.735 * 255 = 187.5, and the raw mean is 127.5; the tolerance
        // of 1 below covers either rounding.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SRGB_DECODE_EXT, (GLint)r.decode);
        glGenerateMipmap(GL_TEXTURE_2D);
        EXPECT_EQ(take_error(), no_error);
        const std::vector<uint8_t> got = read_level(GL_TEXTURE_2D, texture, 1, 1, 1);
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(got[c], r.expected, 1) << c;
        // Alpha is checked by itself: it is stored linearly in sRGB formats and is 255 in all four
        // texels, so both modes must give 255.
        EXPECT_EQ(got[3], 255);
        glDeleteTextures(1, &texture);
    }
}

/* Repeated generations on one texture: each reads the base as it is now,
 * through the view kept with the level while that view still shows the
 * level's instance in the format and size the generation reads. */
TEST_F(generate_mipmap_test, repeated_generations_read_the_base_as_it_is_now)
{
    const uint32_t seed = test_seed();
    std::mt19937 rng(seed);
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    auto random_base = [&](uint32_t w, uint32_t h) {
        std::vector<uint8_t> b((size_t)w * h * 4);
        for (uint8_t &v : b)
            v = (uint8_t)rng();
        return b;
    };
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    std::vector<uint8_t> base = random_base(16, 12);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 16, 12, 0, GL_RGBA, GL_UNSIGNED_BYTE, base.data());
    glGenerateMipmap(GL_TEXTURE_2D);
    gles_texture_instance *instance = gles_texture_bound(ctx, GLES_TEXTURE_2D);
    // The view is kept with the level that was read, so after a generation level 0 has one.
    ASSERT_NE(instance->images[0]->mipmap_view, nullptr);

    /* New contents of the base, then the same generation again. */
    base = random_base(16, 12);
    // Same size and format, so the level is updated rather than redefined. A result built from the
    // old bytes would fail the comparison below.
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 16, 12, GL_RGBA, GL_UNSIGNED_BYTE, base.data());
    glGenerateMipmap(GL_TEXTURE_2D);
    EXPECT_EQ(take_error(), no_error);
    check_levels(GL_TEXTURE_2D, texture, 16, 12, base);
    // The pointer is remembered to show that an unchanged texture reuses its view instead of
    // building another.
    const cobj_surface_template *kept = instance->images[0]->mipmap_view;
    glGenerateMipmap(GL_TEXTURE_2D); /* nothing changed: the kept views serve */
    EXPECT_EQ(instance->images[0]->mipmap_view, kept);
    check_levels(GL_TEXTURE_2D, texture, 16, 12, base);

    /* A base of another size: new storage, so new views. */
    base = random_base(9, 20);
    // 9 x 20 differs from 16 x 12 on both axes, so a view still describing the old storage would
    // give wrong levels: 4 x 10, 2 x 5, 1 x 2 and 1 x 1.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 9, 20, 0, GL_RGBA, GL_UNSIGNED_BYTE, base.data());
    glGenerateMipmap(GL_TEXTURE_2D);
    EXPECT_EQ(take_error(), no_error);
    check_levels(GL_TEXTURE_2D, texture, 9, 20, base);
    glDeleteTextures(1, &texture);

    /* The same sRGB storage read decoded, then raw: the view's format
     * follows the decoding. */
    const uint8_t halves[16] = { 0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0, 255 };
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_SRGB8_ALPHA8, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, halves);
    // Decoding is set, skipped and set again on one texture. The third pass shows that a view made
    // for raw reading is not kept once decoding is wanted again.
    for (const auto &r : { std::make_pair(GL_DECODE_EXT, 188), std::make_pair(GL_SKIP_DECODE_EXT, 128),
                           std::make_pair(GL_DECODE_EXT, 188) }) {
        SCOPED_TRACE(r.second);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SRGB_DECODE_EXT, (GLint)r.first);
        glGenerateMipmap(GL_TEXTURE_2D);
        EXPECT_EQ(take_error(), no_error);
        const std::vector<uint8_t> got = read_level(GL_TEXTURE_2D, texture, 1, 1, 1);
        // Checking red alone is enough, as the texels are black or white and the three colours are
        // equal.
        EXPECT_NEAR(got[0], r.second, 1);
    }
    glDeleteTextures(1, &texture);
}

/* Generations queued while the earlier ones have not run each draw their
 * own levels (none writes its jobs over those of a batch still to run), and
 * a generation after they have finished, in the memory they used, draws
 * the base as it is then. */
TEST_F(generate_mipmap_test, generations_queued_behind_unfinished_ones_draw_their_own_levels)
{
    const uint32_t seed = test_seed();
    std::mt19937 rng(seed);
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const struct {
        uint32_t w, h;
    } sizes[3] = { { 32, 32 }, { 12, 20 }, { 7, 5 } };
    std::vector<uint8_t> bases[3];
    GLuint textures[3] = {};
    for (uint32_t k = 0; k < 3; ++k)
        textures[k] = random_texture(rng, sizes[k].w, sizes[k].h, &bases[k]);
    // The uploads are done before the simulator starts holding, so what stays held comes from the
    // generations.
    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    for (uint32_t k = 0; k < 3; ++k) {
        glBindTexture(GL_TEXTURE_2D, textures[k]);
        glGenerateMipmap(GL_TEXTURE_2D);
        EXPECT_EQ(take_error(), no_error);
    }
    // Polled because submission need not have happened when the calls return. One atom is enough,
    // since the later batches may still be waiting behind the first.
    EXPECT_TRUE(zuno_test_poll([&] { return zuno_sim_atoms_in_flight(fd()) >= 1; })) << "the batches are held";
    // The mode is changed first so that atoms submitted from now on are not held. The loop repeats
    // the release because finished batches can let further ones be submitted.
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    while (zuno_sim_atoms_in_flight(fd()))
        zuno_sim_release_all(fd());
    glFinish();
    for (uint32_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(testing::Message() << sizes[k].w << "x" << sizes[k].h);
        check_levels(GL_TEXTURE_2D, textures[k], sizes[k].w, sizes[k].h, bases[k]);
    }
    // The second pass on a texture whose earlier batch has finished: fresh contents show whether
    // reused job memory carries anything over from before.
    for (uint8_t &b : bases[1])
        b = (uint8_t)rng();
    glBindTexture(GL_TEXTURE_2D, textures[1]);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 12, 20, GL_RGBA, GL_UNSIGNED_BYTE, bases[1].data());
    glGenerateMipmap(GL_TEXTURE_2D);
    EXPECT_EQ(take_error(), no_error);
    check_levels(GL_TEXTURE_2D, textures[1], 12, 20, bases[1]);
    glDeleteTextures(3, textures);
}

/* A level the application redefined between two generations is made
 * again at its generated size and format; one it left alone keeps its
 * storage. */
TEST_F(generate_mipmap_test, levels_redefined_between_generations_are_rebuilt)
{
    const uint32_t seed = test_seed();
    std::mt19937 rng(seed);
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::vector<uint8_t> base;
    const GLuint texture = random_texture(rng, 16, 16, &base);
    glGenerateMipmap(GL_TEXTURE_2D);
    ASSERT_EQ(take_error(), no_error);
    gles_texture_instance *instance = gles_texture_bound(ctx, GLES_TEXTURE_2D);
    // Taken from the generated level 2, before any redefinition, as the format each later
    // generation has to restore.
    const gles_format_index format = instance->images[2]->fb.format;
    // 84 bytes fit the 7 x 3 RGBA8 upload and also cover 4 x 4 RGBA8 (64 bytes) and 4 x 4 RGB565
    // (32 bytes).
    const std::vector<uint8_t> zeros(7 * 3 * 4, 0);
    const struct {
        const char *what;
        GLenum internal, type;
        GLsizei w, h;
    } redefinitions[] = {
        { "another size", GL_RGBA8, GL_UNSIGNED_BYTE, 7, 3 },
        { "another format", GL_RGB565, GL_UNSIGNED_SHORT_5_6_5, 4, 4 },
        { "the same image", GL_RGBA8, GL_UNSIGNED_BYTE, 4, 4 },
    };
    for (const auto &r : redefinitions) {
        SCOPED_TRACE(r.what);
        // Level 2 of a mutable texture may be given any size, even one that does not fit the
        // chain. RGB565 needs GL_RGB as its client format, the others GL_RGBA.
        glTexImage2D(GL_TEXTURE_2D, 2, (GLint)r.internal, r.w, r.h, 0,
                     r.internal == GL_RGB565 ? GL_RGB : GL_RGBA, r.type, zeros.data());
        ASSERT_EQ(take_error(), no_error);
        // The template pointer stands for level 3's storage. Level 3 is not redefined, so the
        // pointer must be unchanged after the generation.
        const cobj_surface_template *level3 = instance->images[3]->fb.tmpl;
        glGenerateMipmap(GL_TEXTURE_2D);
        EXPECT_EQ(take_error(), no_error);
        const gles_image_instance *level2 = instance->images[2];
        // 16 halved twice is 4, whatever size the application had given to the level.
        EXPECT_EQ(level2->fb.width, 4u);
        EXPECT_EQ(level2->fb.height, 4u);
        EXPECT_EQ(level2->fb.format, format);
        EXPECT_EQ(instance->images[3]->fb.tmpl, level3);
        // Needed also for the row that redefines the same image: its size and format already fit,
        // but its zeros have to be replaced by filtered texels.
        check_levels(GL_TEXTURE_2D, texture, 16, 16, base);
    }
    glDeleteTextures(1, &texture);
}

/* The texture's sampled storage shows every level's current instance after
 * a generation, and after one that stopped at a failing step: a base of
 * another size each time, so every level is defined anew. */
TEST_F(generate_mipmap_test, storage_slots_show_each_level_after_a_generation_or_a_failed_one)
{
    const uint32_t seed = test_seed();
    std::mt19937 rng(seed);
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::vector<uint8_t> base;
    const GLuint texture = random_texture(rng, 16, 16, &base);
    glGenerateMipmap(GL_TEXTURE_2D);
    ASSERT_EQ(take_error(), no_error);
    gles_texture_instance *instance = gles_texture_bound(ctx, GLES_TEXTURE_2D);
    /* The levels whose slot holds another instance than their template's. */
    const auto stale_slots = [&](uint32_t top) {
        uint32_t stale = 0;
        for (uint32_t level = 1; level <= top; ++level) {
            gles_image_instance *image = instance->images[gles_texture_image_index(instance, level, 0, 0)];
            cobj_surface_instance *current =
                image && image->fb.tmpl ? cobj_surface_template_get_instance(image->fb.tmpl) : nullptr;
            stale += instance->storage->img.slots[level].instance != current;
            cobj_surface_instance_release(current);
        }
        return stale;
    };
    EXPECT_EQ(stale_slots(4), 0u);
    uint32_t side = 16, failures = 0;
    // Each round makes the allocation number `n` fail, moving the failure one step further into
    // the generation until a round finishes before reaching it. The limit of 40 keeps the loop
    // finite.
    for (uint32_t n = 1; n < 40; ++n) {
        SCOPED_TRACE(testing::Message() << "failing step " << n);
        // Swapping between 16 and 32 makes the existing levels the wrong size each round; with one
        // fixed size they could be kept and their allocation steps would not be exercised.
        side = side == 16 ? 32 : 16;
        base.resize((size_t)side * side * 4);
        for (uint8_t &b : base)
            b = (uint8_t)rng();
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, (GLsizei)side, (GLsizei)side, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     base.data());
        ASSERT_EQ(take_error(), no_error);
        cframep_fail_alloc_at = n;
        glGenerateMipmap(GL_TEXTURE_2D);
        // The counter stands at 0 once the chosen allocation has failed. A value left over means
        // the generation needed fewer than `n` allocations and ran to its end.
        const bool reached = cframep_fail_alloc_at == 0;
        // Cleared at once, so that a leftover count cannot fail an allocation in glFinish or in
        // the read-back.
        cframep_fail_alloc_at = 0;
        const gles_test_error error = take_error();
        glFinish();
        // Checked for failed rounds too, when some levels are new and others old. A 16 x 16 base
        // has levels up to 4, a 32 x 32 one up to 5.
        EXPECT_EQ(stale_slots(side == 16 ? 4 : 5), 0u);
        if (!reached) {
            EXPECT_EQ(error, no_error);
            check_levels(GL_TEXTURE_2D, texture, side, side, base);
            break;
        }
        ++failures;
        EXPECT_FALSE(error == no_error);
    }
    // Guards the test itself: if the injected failure had hardly ever fired, the loop would have
    // ended early and proved little.
    EXPECT_GT(failures, 2u);
    glDeleteTextures(1, &texture);
}

TEST_F(generate_mipmap_test, generated_levels_are_stamped_as_written)
{
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexStorage2D(GL_TEXTURE_2D, 3, GL_RGBA8, 8, 8);
    std::vector<uint8_t> base(8 * 8 * 4, 0x33);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 8, 8, GL_RGBA, GL_UNSIGNED_BYTE, base.data());
    glGenerateMipmap(GL_TEXTURE_2D);
    glFinish();
    gles_texture_instance *instance = gles_texture_bound(ctx, GLES_TEXTURE_2D);
    // The reference is held across the second generation, so the instance cannot be freed and its
    // address reused. That is what makes the pointer comparison below mean the same instance.
    cobj_surface_instance *level = cobj_surface_template_get_instance(instance->images[1]->fb.tmpl);
    ASSERT_NE(level, nullptr);
    cobj_surface_stamp before, after;
    cobj_surface_instance_get_version(level, &before);
    glGenerateMipmap(GL_TEXTURE_2D);
    glFinish();
    EXPECT_EQ(take_error(), no_error);
    cobj_surface_instance *again = cobj_surface_template_get_instance(instance->images[1]->fb.tmpl);
    EXPECT_EQ(again, level) << "immutable levels are written in place";
    cobj_surface_instance_get_version(again, &after);
    // With the instance unchanged, the version counter is what shows that its contents were
    // written again.
    EXPECT_GT(after.counter, before.counter);
    cobj_surface_instance_release(again);
    cobj_surface_instance_release(level);
    glDeleteTextures(1, &texture);
}

/* A generation writes each level again after whatever used it since the
 * last one: a level written by glTexSubImage2D is overwritten, and a blit
 * that read a level, still queued in its frame, reads the level as the
 * last generation left it. Each runs both with the last generation done
 * and with it still running. */
TEST_F(generate_mipmap_test, the_next_generation_comes_after_a_level_written_or_read_between)
{
    const uint32_t seed = test_seed();
    std::mt19937 rng(seed);
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    GLuint draw_fbo = 0, colour = 0;
    glGenFramebuffers(1, &draw_fbo);
    glGenRenderbuffers(1, &colour);
    glBindRenderbuffer(GL_RENDERBUFFER, colour);
    // 4 x 4 is the size of level 2 of a 16 x 16 texture, so the blit below copies texel for texel.
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 4, 4);
    for (const bool finished : { true, false }) {
        SCOPED_TRACE(finished ? "the last generation done" : "the last generation running");
        std::vector<uint8_t> base;
        const GLuint texture = random_texture(rng, 16, 16, &base);
        glGenerateMipmap(GL_TEXTURE_2D);
        if (finished)
            glFinish();
        {
            SCOPED_TRACE("level 2 written by glTexSubImage2D");
            // A recognisable pattern that random averages will hardly produce; it would survive in
            // level 2 if the second generation ran ahead of this write.
            const std::vector<uint8_t> junk(4 * 4 * 4, 0xa5);
            glTexSubImage2D(GL_TEXTURE_2D, 2, 0, 0, 4, 4, GL_RGBA, GL_UNSIGNED_BYTE, junk.data());
            glGenerateMipmap(GL_TEXTURE_2D);
            EXPECT_EQ(take_error(), no_error);
            check_levels(GL_TEXTURE_2D, texture, 16, 16, base);
        }
        if (finished)
            glFinish();
        {
            SCOPED_TRACE("level 2 read by a blit");
            glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
            glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 2);
            // What the blit has to deliver. At this point `fbo` is bound for both reading and
            // drawing, as read_level needs, and level 2 stays attached to it as the source of the
            // blit.
            const std::vector<uint8_t> before = read_level(GL_TEXTURE_2D, texture, 2, 4, 4);
            if (finished)
                glFinish();
            glBindFramebuffer(GL_DRAW_FRAMEBUFFER, draw_fbo);
            glFramebufferRenderbuffer(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour);
            // Nothing reads the destination yet, so the blit can still be queued when the next
            // generation is asked to overwrite its source.
            glBlitFramebuffer(0, 0, 4, 4, 0, 0, 4, 4, GL_COLOR_BUFFER_BIT, GL_NEAREST);
            EXPECT_EQ(take_error(), no_error);
            /* New contents of the base, then the levels again. */
            for (uint8_t &b : base)
                b = (uint8_t)rng();
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 16, 16, GL_RGBA, GL_UNSIGNED_BYTE, base.data());
            glGenerateMipmap(GL_TEXTURE_2D);
            EXPECT_EQ(take_error(), no_error);
            glBindFramebuffer(GL_READ_FRAMEBUFFER, draw_fbo);
            std::vector<uint8_t> blitted(4 * 4 * 4);
            glReadPixels(0, 0, 4, 4, GL_RGBA, GL_UNSIGNED_BYTE, blitted.data());
            // Exact equality is right: the blit copies at the same size and format, without
            // filtering.
            EXPECT_EQ(blitted, before) << "the blit reads the level the first generation made";
            // Binds `fbo` for reading and drawing again, since check_levels attaches through one
            // binding and reads through the other.
            glBindFramebuffer(GL_FRAMEBUFFER, fbo);
            check_levels(GL_TEXTURE_2D, texture, 16, 16, base);
        }
        glDeleteTextures(1, &texture);
    }
    glDeleteRenderbuffers(1, &colour);
    glDeleteFramebuffers(1, &draw_fbo);
}

/* Releases the simulator's held atoms if the test thread has not said it
 * is past its step within five seconds: a step that waited for the held
 * GPU would otherwise hang, and rescued() tells that it did. */
class held_gpu_watchdog {
public:
    explicit held_gpu_watchdog(int fd)
        : thread_([this, fd] {
              const uint64_t start = zuno_test_now_ms();
              while (!past_.load() && zuno_test_now_ms() - start < 5000)
                  usleep(1000);
              if (!past_.load()) {
                  // The flag is set before the first release, so a step that gets free because of
                  // it is sure to be reported. Releasing repeats because the step may submit
                  // further atoms and wait for them too.
                  rescued_ = true;
                  while (!past_.load()) {
                      zuno_sim_release_all(fd);
                      usleep(1000);
                  }
              }
          })
    {
    }
    // A std::thread destroyed while joinable ends the program, so the destructor joins it as well,
    // for a scope left without calling done().
    ~held_gpu_watchdog() { done(); }
    bool done()
    {
        // The flag must be set before the join, as the thread ends only once it sees it. The
        // joinable() test lets done() be called again from the destructor.
        past_ = true;
        if (thread_.joinable())
            thread_.join();
        return !rescued_.load();
    }

private:
    // Declared before `thread_` because members are initialised in declaration order: the thread
    // reads both flags as soon as it starts.
    std::atomic<bool> past_{ false }, rescued_{ false };
    std::thread thread_;
};

/* Generations one after another with no glFinish between, of the same
 * texture (with new base contents between two of them) and of another,
 * while the GPU holds the first batch: each call returns at once (the
 * batches are ordered on the GPU, not by waiting). The GPU is then let go
 * newest batch first, with glFinish already waiting: it returns only
 * after the last batch, and every level shows the last base contents. */
TEST_F(generate_mipmap_test, generations_while_a_batch_is_in_flight_queue_behind_it_without_waiting)
{
    const uint32_t seed = test_seed();
    std::mt19937 rng(seed);
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::vector<uint8_t> base_a, base_b;
    const GLuint a = random_texture(rng, 64, 64, &base_a);
    const GLuint b = random_texture(rng, 37, 20, &base_b);
    const zuno_sim_job_counts before = zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_FRAGMENT);
    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    {
        held_gpu_watchdog watchdog(fd());
        glBindTexture(GL_TEXTURE_2D, a);
        glGenerateMipmap(GL_TEXTURE_2D);
        for (uint8_t &v : base_a)
            v = (uint8_t)rng();
        // The first batch is still held and has yet to read the old base, so this upload must
        // neither wait for it nor disturb its order.
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 64, 64, GL_RGBA, GL_UNSIGNED_BYTE, base_a.data());
        glGenerateMipmap(GL_TEXTURE_2D);
        glBindTexture(GL_TEXTURE_2D, b);
        glGenerateMipmap(GL_TEXTURE_2D);
        glBindTexture(GL_TEXTURE_2D, a);
        glGenerateMipmap(GL_TEXTURE_2D);
        EXPECT_EQ(take_error(), no_error);
        // Read while the GPU is held: the calls were accepted, yet not one modelled fragment job
        // may have run.
        EXPECT_EQ(zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_FRAGMENT).modelled, before.modelled)
            << "a batch ran while the GPU was held";
        EXPECT_TRUE(watchdog.done()) << "a generation waited for the GPU";
    }
    std::atomic<bool> finished{ false };
    std::atomic<uint32_t> released_after{ 0 };
    // A second thread is needed because glFinish blocks this one until the atoms have been let go.
    std::thread releaser([&] {
        const uint64_t start = zuno_test_now_ms();
        bool released[256] = {}; /* a released atom waiting for its dependencies is still in flight */
        while (!finished.load() && zuno_test_now_ms() - start < 10000) {
            usleep(5000);
            // Each pass releases at most one atom, the highest number not yet released, and then
            // sleeps again. A batch let go before its predecessor must still wait for it, which is
            // what puts the ordering to the test. The ten second limit ends the loop if glFinish
            // never returns.
            for (uint32_t n = 256; n-- > 0;)
                if (!released[n] && zuno_sim_release_atom(fd(), (uint8_t)n) == 0) {
                    released[n] = true;
                    break;
                }
        }
        zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
        // Counts what was still held after glFinish came back; anything but 0 means that it
        // returned too early.
        released_after = zuno_sim_release_all(fd());
    });
    glFinish();
    // Taken straight after glFinish and before the levels are read back, so the count covers the
    // generations alone.
    const zuno_sim_job_counts after = zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_FRAGMENT);
    finished = true;
    releaser.join();
    EXPECT_EQ(released_after.load(), 0u) << "glFinish returned while batches were held";
    // One job per level: 64 x 64 has 6 levels and is generated three times, 37 x 20 has 5 and is
    // generated once, 23 jobs in all.
    EXPECT_EQ(after.modelled - before.modelled, 6u * 3 + 5) << "glFinish returned before every batch ran";
    EXPECT_EQ(after.unmodelled, before.unmodelled);
    check_levels(GL_TEXTURE_2D, a, 64, 64, base_a);
    check_levels(GL_TEXTURE_2D, b, 37, 20, base_b);
    glDeleteTextures(1, &a);
    glDeleteTextures(1, &b);
}

/* Thirteen generations may be in flight: the calls return while the GPU
 * holds them all. The fourteenth waits until the GPU has finished them,
 * and the levels of every texture are right afterwards. */
TEST_F(generate_mipmap_test, the_fourteenth_generation_in_flight_waits_for_the_gpu)
{
    const uint32_t seed = test_seed();
    std::mt19937 rng(seed);
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::vector<uint8_t> bases[2];
    // A braced list is evaluated left to right, so the two textures draw from `rng` in a fixed
    // order and a seed repeats the same contents.
    const GLuint textures[2] = { random_texture(rng, 16, 16, &bases[0]), random_texture(rng, 8, 4, &bases[1]) };
    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    {
        held_gpu_watchdog watchdog(fd());
        // The two textures take turns, so the limit is reached by generations of both and not just
        // by one texture's own chain.
        for (uint32_t k = 0; k < CFRAME_MIPMAP_IN_FLIGHT; ++k) {
            glBindTexture(GL_TEXTURE_2D, textures[k % 2]);
            glGenerateMipmap(GL_TEXTURE_2D);
        }
        EXPECT_TRUE(watchdog.done()) << "a generation within the limit waited";
    }
    EXPECT_EQ(take_error(), no_error);
    std::atomic<bool> returned{ false };
    std::thread releaser([&] {
        // One atom more than the limit shows that the fourteenth call has reached the queue;
        // looking at `returned` before that would prove nothing.
        EXPECT_TRUE(zuno_test_poll([&] { return zuno_sim_atoms_in_flight(fd()) == CFRAME_MIPMAP_IN_FLIGHT + 1; }));
        // Leaves a call that wrongly does not wait 20 ms to return and set the flag.
        usleep(20000);
        EXPECT_FALSE(returned.load()) << "the fourteenth returned with thirteen batches held";
        zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
        // Releasing goes on until the call is back, so atoms that turn up later cannot leave it
        // waiting.
        while (!returned.load()) {
            zuno_sim_release_all(fd());
            usleep(1000);
        }
    });
    glBindTexture(GL_TEXTURE_2D, textures[1]);
    glGenerateMipmap(GL_TEXTURE_2D);
    returned = true;
    releaser.join();
    EXPECT_EQ(take_error(), no_error);
    // Checked before glFinish, which would drain the queue itself and hide an early return.
    EXPECT_EQ(zuno_sim_atoms_in_flight(fd()), 0u) << "the fourteenth returned before the queue drained";
    glFinish();
    check_levels(GL_TEXTURE_2D, textures[0], 16, 16, bases[0]);
    check_levels(GL_TEXTURE_2D, textures[1], 8, 4, bases[1]);
    glDeleteTextures(2, textures);
}

/* The area-weighted box filter over one axis: the source texels a
 * destination texel covers and how much of each. */
std::vector<std::pair<uint32_t, double>> box_weights(uint32_t n, uint32_t dn, uint32_t x)
{
    // For n = 5, dn = 2 and x = 1 the range is 2.5 to 5, giving texel 2 the weight 0.2 and texels
    // 3 and 4 the weight 0.4 each. The weights sum to 1, so products over several axes need no
    // further division.
    const double x0 = (double)x * n / dn, x1 = (double)(x + 1) * n / dn;
    std::vector<std::pair<uint32_t, double>> out;
    for (uint32_t t = (uint32_t)x0; t < n && t < x1; ++t)
        out.push_back({ t, (std::min(t + 1.0, x1) - std::max((double)t, x0)) / (x1 - x0) });
    return out;
}

TEST_F(generate_mipmap_test, every_slice_of_a_3d_texture)
{
    const uint32_t seed = test_seed();
    std::mt19937 rng(seed);
    // The sizes cover an even chain, odd width and depth (5 x 4 x 3 goes to 2 x 2 x 1), and a
    // depth that keeps halving after width and height have reached 1.
    const struct {
        uint32_t w, h, d;
    } sizes[] = { { 8, 8, 4 }, { 5, 4, 3 }, { 2, 2, 8 } };
    for (const auto &s : sizes) {
        SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << "x" << s.d << " seed " << seed);
        std::vector<uint8_t> above((size_t)s.w * s.h * s.d * 4);
        for (uint8_t &b : above)
            b = (uint8_t)rng();
        GLuint texture = 0;
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_3D, texture);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexImage3D(GL_TEXTURE_3D, 0, GL_RGBA8, (GLsizei)s.w, (GLsizei)s.h, (GLsizei)s.d, 0, GL_RGBA,
                     GL_UNSIGNED_BYTE, above.data());
        const zuno_sim_job_counts before = zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_FRAGMENT);
        glGenerateMipmap(GL_TEXTURE_3D);
        EXPECT_EQ(take_error(), no_error);
        uint32_t w = s.w, h = s.h, d = s.d, jobs = 0;
        for (GLint level = 1; w > 1 || h > 1 || d > 1; ++level) {
            const uint32_t dw = w > 1 ? w / 2 : 1, dh = h > 1 ? h / 2 : 1, dd = d > 1 ? d / 2 : 1;
            std::vector<uint8_t> level_texels;
            uint32_t wrong = 0;
            for (uint32_t z = 0; z < dd; ++z) {
                SCOPED_TRACE(testing::Message() << "level " << level << " slice " << z);
                const std::vector<uint8_t> got = read_level(GL_TEXTURE_3D, texture, level, dw, dh, (GLint)z);
                // The slices are gathered in order into one block laid out like the upload, so the
                // finished level can serve as the source of the next.
                level_texels.insert(level_texels.end(), got.begin(), got.end());
                for (uint32_t y = 0; y < dh; ++y)
                    for (uint32_t x = 0; x < dw; ++x)
                        for (uint32_t c = 0; c < 4; ++c) {
                            // The 3D box filter is the product of three one-axis filters. A depth
                            // of 3 going to 1 weighs each source slice by a third.
                            double expected = 0.0;
                            for (const auto &wz : box_weights(d, dd, z))
                                for (const auto &wy : box_weights(h, dh, y))
                                    for (const auto &wx : box_weights(w, dw, x))
                                        expected += wz.second * wy.second * wx.second *
                                                    above[(((size_t)wz.first * h + wy.first) * w + wx.first) * 4 + c];
                            wrong += std::fabs(got[((size_t)y * dw + x) * 4 + c] - expected) > 1.0;
                        }
            }
            EXPECT_EQ(wrong, 0u) << "level " << level;
            // Replaced only after the last slice, because each slice of this level is compared
            // with several slices of the one above.
            above = level_texels;
            // Adds up the slices drawn: 2 x 2 x 8 has levels with 4, 2 and 1 slices, so 7 jobs.
            // The check below is a lower bound, since reading back may run jobs of its own.
            jobs += dd;
            w = dw;
            h = dh;
            d = dd;
        }
        const zuno_sim_job_counts after = zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_FRAGMENT);
        EXPECT_EQ(after.unmodelled, before.unmodelled);
        EXPECT_GE(after.modelled - before.modelled, (uint64_t)jobs) << "one job per slice";
        glDeleteTextures(1, &texture);
    }
}

/* What the entry refuses, and what it leaves alone. */
TEST_F(generate_mipmap_test, refusals_record_their_error_and_generate_nothing)
{
    const std::vector<uint8_t> texels(8 * 8 * 4 * 8, 0x40);
    GLuint names[6];
    glGenTextures(6, names);
    struct row {
        const char *name;
        GLenum target;
        void (*set_up)(const void *data);
        gles_test_error expected;
    } rows[] = {
        { "a multisample target", GL_TEXTURE_2D_MULTISAMPLE, [](const void *) {}, err(GLES_INVALID_ENUM, 53) },
        { "an external target", GL_TEXTURE_EXTERNAL_OES, [](const void *) {}, err(GLES_INVALID_ENUM, 53) },
        { "no base image", GL_TEXTURE_2D, [](const void *) {}, err(GLES_INVALID_OPERATION, 77) },
        { "an empty base level", GL_TEXTURE_2D,
          [](const void *) { glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 0, 0, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr); },
          no_error },
        { "cube faces of two sizes", GL_TEXTURE_CUBE_MAP,
          [](const void *data) {
              for (uint32_t f = 0; f < 6; ++f)
                  glTexImage2D(GL_TEXTURE_CUBE_MAP_POSITIVE_X + f, 0, GL_RGBA8, f == 3 ? 4 : 8, f == 3 ? 4 : 8, 0,
                               GL_RGBA, GL_UNSIGNED_BYTE, data);
          },
          err(GLES_INVALID_OPERATION, 134) },
    };
    uint32_t n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // These two targets are refused for what they are, so no texture is bound. The other rows
        // each take a new name, because a texture keeps the target of its first binding.
        if (r.target != GL_TEXTURE_2D_MULTISAMPLE && r.target != GL_TEXTURE_EXTERNAL_OES)
            glBindTexture(r.target, names[n++]);
        r.set_up(texels.data());
        EXPECT_EQ(take_error(), no_error);
        const zuno_sim_job_counts before = zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_FRAGMENT);
        glGenerateMipmap(r.target);
        EXPECT_EQ(take_error(), r.expected);
        // Lets any job that was wrongly queued run before the second count. Both job classes are
        // summed, so one of either kind would show.
        glFinish();
        const zuno_sim_job_counts after = zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_FRAGMENT);
        EXPECT_EQ(after.modelled + after.unmodelled, before.modelled + before.unmodelled);
    }
    glDeleteTextures(6, names);
}

/* ES 1.1's GL_GENERATE_MIPMAP: every write to the base level draws the
 * levels above it again, through the same level jobs. */
class auto_mipmap_test : public mipmap_test {
protected:
    void SetUp() override
    {
        // The version is set before the base SetUp runs, so that the context is created as ES 1.1.
        api_major = 1;
        api_minor = 1;
        mipmap_test::SetUp();
        zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    }
    /* Level `level` of the bound 2D texture as stored, once written. */
    std::vector<uint8_t> level_texels(uint32_t level, uint32_t w, uint32_t h)
    {
        gles_texture_instance *t = gles_texture_bound(ctx, GLES_TEXTURE_2D);
        EXPECT_TRUE(gles_texture_instance_validate(t));
        gles_image_instance *image = t->images[gles_texture_image_index(t, level, 0, 0)];
        EXPECT_NE(image, nullptr);
        std::vector<uint8_t> out((size_t)w * h * 4);
        // Returns zeros of the full size, so the caller can still index the result after the
        // failure has been recorded.
        if (!image || !image->fb.tmpl)
            return out;
        // The regeneration runs on the GPU after the write call has returned, so the level's
        // pending writes have to finish before its memory is read.
        EXPECT_EQ(gles_tracker_wait_writes(ctx, image->fb.tracker), 0);
        // Describes `out` as a tightly packed linear image. The row pitch is in bits and the slice
        // pitch in bytes: 128 and 64 for a 4 x 4 level.
        cobj_image_desc desc = {};
        desc.address = (uint64_t)(uintptr_t)out.data();
        desc.element_step_bits = 32;
        desc.row_pitch_bits = (int32_t)(w * 32);
        desc.slice_pitch = (int32_t)(w * h * 4);
        // The layout sits in four bits from bit 23 of the pixel format. Only those are replaced,
        // so the texels are copied out in their own format without conversion.
        desc.format = (image->fb.pixel_format & ~((cobj_pixel_format)0xFu << 23)) |
                      (cobj_pixel_format)COBJ_LAYOUT_LINEAR << 23;
        cobj_surface_view view;
        cobj_surface_view_init(&view, cobj_surface_template_get_instance(image->fb.tmpl));
        // Gives back the reference that cobj_surface_template_get_instance returned; the view
        // itself stays in use until it is terminated below.
        cobj_surface_instance_release(view.instance);
        EXPECT_EQ(cobj_surface_view_write_linear(&desc, &view), 0);
        cobj_surface_view_term(&view);
        return out;
    }
};

TEST_F(auto_mipmap_test, base_level_writes_regenerate_the_levels_above)
{
    std::vector<uint8_t> base(8 * 8 * 4);
    for (size_t i = 0; i < base.size(); ++i)
        base[i] = (uint8_t)(i * 37 + 11);
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    /* Off: level 0 alone. */
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 8, 8, 0, GL_RGBA, GL_UNSIGNED_BYTE, base.data());
    EXPECT_EQ(take_error(), no_error);
    gles_texture_instance *t = gles_texture_bound(ctx, GLES_TEXTURE_2D);
    // With the parameter still off, the upload must leave the texture with a single level, so the
    // levels found later come from the automatic generation.
    EXPECT_EQ(gles_texture_of(t)->levels, 1u);
    glTexParameteri(GL_TEXTURE_2D, GL_GENERATE_MIPMAP, GL_TRUE);
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass ? "glTexSubImage2D" : "glTexImage2D");
        // Modulo 256 this changes each byte, since b * 5 + 3 = b would need 4b + 3 to be a
        // multiple of 256 and it is odd. The second pass therefore cannot pass on levels left by
        // the first.
        for (uint8_t &b : base)
            b = (uint8_t)(b * 5 + 3);
        if (pass)
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 8, 8, GL_RGBA, GL_UNSIGNED_BYTE, base.data());
        else
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 8, 8, 0, GL_RGBA, GL_UNSIGNED_BYTE, base.data());
        EXPECT_EQ(take_error(), no_error);
        std::vector<uint8_t> above = base;
        // An 8 x 8 base has levels of 4, 2 and 1, with `w` halving along with the level number.
        for (uint32_t level = 1, w = 4; level <= 3; ++level, w /= 2) {
            const std::vector<uint8_t> got = level_texels(level, w, w);
            for (uint32_t y = 0; y < w; ++y)
                for (uint32_t x = 0; x < w; ++x)
                    for (uint32_t c = 0; c < 4; ++c) {
                        uint32_t sum = 0;
                        // `k` walks the 2 x 2 block above: k / 2 picks the row and k % 2 the
                        // column, in a level 2 * w wide. For x = 1, y = 0 and w = 4 these are
                        // texels 2, 3, 10 and 11.
                        for (uint32_t k = 0; k < 4; ++k)
                            sum += above[((2 * y + k / 2) * 2 * w + 2 * x + k % 2) * 4 + c];
                        // Adding 2 before dividing by 4 rounds to nearest, so a sum of 10 gives 3.
                        // One step of difference is accepted for the GPU's own rounding.
                        EXPECT_LE(std::abs((int)got[(y * w + x) * 4 + c] - (int)(sum + 2) / 4), 1)
                            << "level " << level << " " << x << "," << y;
                    }
            above = got;
        }
    }
}

} // namespace
