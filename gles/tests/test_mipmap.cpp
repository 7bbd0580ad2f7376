/* Mipmap generation's texture side: what the preparation accepts and
 * refuses for a table of textures and the levels it would generate, and
 * the level jobs' program variant and "params" uniform. */
#include <vector>

#include "gles/src/zuno_gles_mipmap.h"
#include "gles_buffer_test_util.h"

namespace {

class mipmap_test : public gles_context_test {
protected:
    /* The preparation of the texture bound to `target` (internal target
     * index `kind`) inside its write bracket. */
    int prepare(uint32_t kind, gles_mipmap_plan *plan)
    {
        gles_texture_instance *instance = gles_texture_bound(ctx, kind);
        EXPECT_EQ(gles_texture_make_writable_base(instance), 0);
        const int result = gles_texture_prepare_mipmap_generation(instance, plan);
        gles_texture_end_write(instance, 0);
        return result;
    }
    cobj_pixel_format base_format(uint32_t kind)
    {
        gles_texture_instance *instance = gles_texture_bound(ctx, kind);
        EXPECT_TRUE(gles_texture_instance_validate(instance));
        return instance->images[0]->fb.pixel_format;
    }
};

TEST_F(mipmap_test, preparation_checks_the_base_level_and_finds_the_top)
{
    const std::vector<uint8_t> zeros(64 * 64 * 16, 0);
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
              glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 2);
              glTexImage2D(GL_TEXTURE_2D, 2, GL_RGBA8, 64, 64, 0, GL_RGBA, GL_UNSIGNED_BYTE, data);
          },
          1, no_error, 2, 8, 1 },
        { "the max level stops it", GL_TEXTURE_2D, GLES_TEXTURE_2D,
          [](const void *data) {
              glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 3);
              glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 64, 64, 0, GL_RGBA, GL_UNSIGNED_BYTE, data);
          },
          1, no_error, 0, 3, 1 },
        { "an integer format", GL_TEXTURE_2D, GLES_TEXTURE_2D,
          [](const void *data) {
              glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8UI, 8, 8, 0, GL_RGBA_INTEGER, GL_UNSIGNED_BYTE, data);
          },
          0, err(GLES_INVALID_OPERATION, 130), 0, 0, 0 },
        { "an empty base level", GL_TEXTURE_2D, GLES_TEXTURE_2D,
          [](const void *) { glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 0, 0, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr); },
          0, no_error, 0, 0, 0 },
        { "cube faces of different sizes", GL_TEXTURE_CUBE_MAP, GLES_TEXTURE_CUBE,
          [](const void *data) {
              for (uint32_t f = 0; f < 6; ++f)
                  glTexImage2D(GL_TEXTURE_CUBE_MAP_POSITIVE_X + f, 0, GL_RGBA8, f == 3 ? 8 : 16, f == 3 ? 8 : 16, 0,
                               GL_RGBA, GL_UNSIGNED_BYTE, data);
          },
          0, err(GLES_INVALID_OPERATION, 134), 0, 0, 0 },
        { "a cube missing a face", GL_TEXTURE_CUBE_MAP, GLES_TEXTURE_CUBE,
          [](const void *data) {
              for (uint32_t f = 0; f < 5; ++f)
                  glTexImage2D(GL_TEXTURE_CUBE_MAP_POSITIVE_X + f, 0, GL_RGBA8, 16, 16, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                               data);
          },
          0, err(GLES_INVALID_OPERATION, 134), 0, 0, 0 },
        { "a complete cube", GL_TEXTURE_CUBE_MAP, GLES_TEXTURE_CUBE,
          [](const void *data) {
              for (uint32_t f = 0; f < 6; ++f)
                  glTexImage2D(GL_TEXTURE_CUBE_MAP_POSITIVE_X + f, 0, GL_RGBA8, 16, 16, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                               data);
          },
          1, no_error, 0, 4, 1 },
        { "immutable storage keeps its levels", GL_TEXTURE_2D, GLES_TEXTURE_2D,
          [](const void *) { glTexStorage2D(GL_TEXTURE_2D, 3, GL_RGBA8, 32, 32); }, 1, no_error, 0, 2, 1 },
        { "an array counts its layers", GL_TEXTURE_2D_ARRAY, GLES_TEXTURE_2D_ARRAY,
          [](const void *data) {
              glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA8, 16, 16, 5, 0, GL_RGBA, GL_UNSIGNED_BYTE, data);
          },
          1, no_error, 0, 4, 5 },
        { "3D levels follow the depth", GL_TEXTURE_3D, GLES_TEXTURE_3D,
          [](const void *data) {
              glTexImage3D(GL_TEXTURE_3D, 0, GL_RGBA8, 8, 4, 16, 0, GL_RGBA, GL_UNSIGNED_BYTE, data);
          },
          1, no_error, 0, 4, 1 },
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        GLuint name = 0;
        glGenTextures(1, &name);
        glBindTexture(r.target, name);
        r.set_up(zeros.data());
        ASSERT_EQ(take_error(), no_error);
        gles_mipmap_plan plan;
        EXPECT_EQ(prepare(r.kind, &plan), r.generates);
        EXPECT_EQ(take_error(), r.expected);
        if (r.generates) {
            EXPECT_EQ(plan.base, r.base);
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
    const cobj_pixel_format half = base_format(GLES_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, names[1]);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, 4, 4, 0, GL_RGBA, GL_FLOAT, nullptr);
    const cobj_pixel_format full = base_format(GLES_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, names[2]);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    const cobj_pixel_format rgba8 = base_format(GLES_TEXTURE_2D);
    ASSERT_EQ(take_error(), no_error);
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
    gles_mipmap_params(5, 4, 2, 2, params);
    EXPECT_FLOAT_EQ(params[0], (1.0f - 1.0f / 25.0f) * (0.25f / 2.0f));
    EXPECT_FLOAT_EQ(params[1], (1.0f - 1.0f / 16.0f) * (0.25f / 2.0f));
    gles_mipmap_params(1, 1, 1, 1, params);
    EXPECT_EQ(params[0], 0.0f) << "a 1 x 1 source samples its one texel";
    glDeleteTextures(3, names);
}

} // namespace
