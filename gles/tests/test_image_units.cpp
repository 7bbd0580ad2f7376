/* Shader image units: glBindImageTexture's checks and unit state, and the
 * draw-time set-up through hand-made draw requests: which units get a
 * descriptor or the null entry, in which order, and how a written image
 * is made safe to write while the GPU still reads it. */
#include <errno.h>
#include <string.h>

#include <vector>

#include "gles_buffer_test_util.h"

namespace {

// The attribute word of a unit that gets the null entry. Its low ten bits are clear, and the tests
// mask those bits off with ~0x3FF before they compare, so whatever index a null unit carries does
// not matter.
const uint32_t null_attribute = 0x17C39800u;

// Each test binds textures to image units through the GL entry points, calls prepare() to run the
// draw-time set-up for a mask of units, and then reads back three things: the attribute words and
// descriptors in the context's image block, the resources listed in the request, and the GL error.
// Expected descriptors are built from the surfaces themselves, so the tests compare bytes without
// knowing the descriptor's layout.
class image_unit_test : public gles_context_test {
protected:
    // One request serves the whole test and gathers what successive prepare() calls add. A test
    // that counts the resources of a single set-up resets it first.
    gles_draw_request request{};

    void SetUp() override
    {
        gles_context_test::SetUp();
        gles_draw_request_init(&request);
    }
    void TearDown() override
    {
        // The reset comes before the base class's teardown, the reverse of SetUp, so that the
        // references the request holds are dropped while the context is still there.
        gles_draw_request_reset(&request); /* what a set-up keeps alive for its draw */
        gles_context_test::TearDown();
    }
    /* An immutable texture of `target` with `levels` levels, left bound. */
    GLuint storage(GLenum target, GLenum format, GLsizei levels, GLsizei width, GLsizei height, GLsizei depth = 1)
    {
        GLuint name = 0;
        glGenTextures(1, &name);
        glBindTexture(target, name);
        // The other targets take their third size from depth: slices for a 3D texture, layers for
        // a 2D array, and single faces for a cube map array, where 12 means two cubes.
        if (target == GL_TEXTURE_2D || target == GL_TEXTURE_CUBE_MAP)
            glTexStorage2D(target, levels, format, width, height);
        else
            glTexStorage3D(target, levels, format, width, height, depth);
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot
        // be used in a function that returns one.
        EXPECT_EQ(take_error(), no_error);
        return name;
    }
    // Finds the texture through the context's bindings at index 0 of each target, so it works only
    // while the texture is still bound as storage() left it. Otherwise the result is null. No
    // reference is taken here.
    gles_texture_instance *instance_of(GLuint name)
    {
        for (uint32_t t = 0; t < GLES_TEXTURE_TARGETS; ++t) {
            gles_texture_instance *i = ctx->textures.bindings[t][0];
            if (i && gles_shared_object_get_name(i->base.object) == name)
                return i;
        }
        return nullptr;
    }
    // Bit n of mask asks for unit n: 1u << 5 is unit 5 alone and 3u is units 0 and 1. The result
    // is 1 when the draw may go on, null entries included, and 0 when the set-up refuses it.
    int prepare(uint32_t mask, int compute = 0)
    {
        return gles_image_units_prepare(ctx, &request, compute, mask, nullptr);
    }
    cstate_vertex_input *block() { return &ctx->textures.image_block.input; }
    // The low nine bits are the index of the unit's first entry in the block, and the bits from 10
    // up are the hardware format. An index of 4 therefore means that the descriptor is entries(4).
    uint32_t attribute(uint32_t unit) { return block()->attributes[unit][0]; }
    /* The descriptor the block holds in entries n and n + 1. */
    std::vector<uint8_t> entries(uint32_t n)
    {
        // A descriptor is 32 bytes and an entry 16, so each unit with a descriptor takes two
        // entries and three such units bring the block's count to 6.
        std::vector<uint8_t> d(32);
        memcpy(d.data(), cstate_vertex_input_buffer(block(), n), 16);
        memcpy(d.data() + 16, cstate_vertex_input_buffer(block(), n + 1), 16);
        return d;
    }
    /* The descriptor of an image's current surface at `layer`. */
    std::vector<uint8_t> descriptor_of(gles_image_instance *image, uint32_t layer = 0)
    {
        std::vector<uint8_t> d(32);
        // Getting the instance takes a reference, which is released once the bytes are written.
        // Call this after prepare(), since a set-up for writing can give the image another
        // surface.
        cobj_surface_instance *s = cobj_surface_template_get_instance(image->fb.tmpl);
        cobj_surface_instance_fill_plane_descriptor(s, d.data(), layer);
        cobj_surface_instance_release(s);
        return d;
    }
    GLint unit_state(GLenum pname, GLuint unit)
    {
        // A refused query leaves its output alone, so -1, which no test expects, shows that
        // nothing was written.
        GLint v = -1;
        glGetIntegeri_v(pname, unit, &v);
        return v;
    }
};

TEST_F(image_unit_test, binding_checks_its_arguments_in_order)
{
    const GLuint immutable = storage(GL_TEXTURE_2D, GL_RGBA8, 1, 4, 4);
    GLuint mutable_texture = 0, buffer_texture = 0;
    glGenTextures(1, &mutable_texture);
    glBindTexture(GL_TEXTURE_2D, mutable_texture);
    // glTexImage2D gives the texture mutable storage, which is what the GLES_INVALID_OPERATION row
    // needs.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glGenTextures(1, &buffer_texture);
    // No buffer is attached to this texture, yet binding it to a unit is expected to succeed.
    glBindTexture(GL_TEXTURE_BUFFER, buffer_texture);
    ASSERT_EQ(take_error(), no_error);
    // Each refused row has a single bad argument, so its error points to one check. Five rows
    // share GLES_INVALID_VALUE and differ only in the message number. The last row binds level 5
    // of a texture with one level: binding refuses a negative level, but whether the level exists
    // is left to the draw.
    struct bind_case {
        GLuint unit, texture;
        GLint level, layer;
        GLenum access, format;
        gles_test_error error;
    } cases[] = {
        { 8, immutable, 0, 0, GL_READ_ONLY, GL_R32UI, err(GLES_INVALID_VALUE, 63) },
        { 0, immutable, -1, 0, GL_READ_ONLY, GL_R32UI, err(GLES_INVALID_VALUE, 77) },
        { 0, immutable, 0, -1, GL_READ_ONLY, GL_R32UI, err(GLES_INVALID_VALUE, 160) },
        { 0, immutable, 0, 0, GL_READ_ONLY + 3, GL_R32UI, err(GLES_INVALID_ENUM, 93) },
        { 0, immutable, 0, 0, GL_READ_ONLY, GL_RGB8, err(GLES_INVALID_VALUE, 34) },
        { 0, 777, 0, 0, GL_READ_ONLY, GL_R32UI, err(GLES_INVALID_VALUE, 52) },
        { 0, mutable_texture, 0, 0, GL_READ_WRITE, GL_RGBA8, err(GLES_INVALID_OPERATION, 273) },
        { 1, buffer_texture, 0, 0, GL_READ_ONLY, GL_RGBA32F, no_error },
        { 2, immutable, 5, 3, GL_WRITE_ONLY, GL_RGBA8UI, no_error },
    };
    for (const bind_case &c : cases) {
        glBindImageTexture(c.unit, c.texture, c.level, GL_TRUE, c.layer, c.access, c.format);
        EXPECT_EQ(take_error(), c.error) << "unit " << c.unit << " texture " << c.texture;
    }
    EXPECT_EQ(unit_state(GL_IMAGE_BINDING_NAME, 0), 0) << "refused bindings leave the unit unbound";
    EXPECT_EQ((GLuint)unit_state(GL_IMAGE_BINDING_NAME, 1), buffer_texture);
    EXPECT_EQ((GLuint)unit_state(GL_IMAGE_BINDING_NAME, 2), immutable);
    EXPECT_EQ(unit_state(GL_IMAGE_BINDING_LEVEL, 2), 5);
    EXPECT_EQ(unit_state(GL_IMAGE_BINDING_LAYERED, 2), GL_TRUE);
    EXPECT_EQ(unit_state(GL_IMAGE_BINDING_LAYER, 2), 3);
    EXPECT_EQ(unit_state(GL_IMAGE_BINDING_ACCESS, 2), GL_WRITE_ONLY);
    EXPECT_EQ(unit_state(GL_IMAGE_BINDING_FORMAT, 2), GL_RGBA8UI);

    /* Texture 0 resets the unit whatever else is given. */
    glBindImageTexture(2, 0, 4, GL_TRUE, 2, GL_READ_WRITE, GL_RGBA32F);
    EXPECT_EQ(take_error(), no_error);
    // Both arrays run in the same order: reset[i] is the value expected for pnames[i]. None of the
    // level, layer, access or format given with texture 0 may show up here.
    const GLint reset[] = { 0, 0, GL_FALSE, 0, GL_READ_ONLY, GL_R32UI };
    const GLenum pnames[] = { GL_IMAGE_BINDING_NAME,  GL_IMAGE_BINDING_LEVEL,  GL_IMAGE_BINDING_LAYERED,
                              GL_IMAGE_BINDING_LAYER, GL_IMAGE_BINDING_ACCESS, GL_IMAGE_BINDING_FORMAT };
    for (uint32_t i = 0; i < 6; ++i)
        EXPECT_EQ(unit_state(pnames[i], 2), reset[i]) << std::hex << pnames[i];

    /* Deleting a texture resets the units that hold it. */
    glBindImageTexture(3, immutable, 0, GL_FALSE, 0, GL_READ_ONLY, GL_R32UI);
    glDeleteTextures(1, &immutable);
    // Unit 3 is the one unit that still holds the texture, as unit 2 was reset above. The pointer
    // is checked directly, so that no reference to the deleted texture stays behind in the unit.
    EXPECT_EQ(ctx->textures.image_units[3].texture, nullptr);
    EXPECT_EQ(unit_state(GL_IMAGE_BINDING_FORMAT, 3), GL_R32UI);
    EXPECT_EQ(take_error(), no_error);
}

TEST_F(image_unit_test, units_get_descriptors_or_the_null_entry)
{
    const GLuint rgba = storage(GL_TEXTURE_2D, GL_RGBA8, 4, 16, 16);
    // The four levels are 16, 8, 4 and 2 texels wide. With the maximum at 2, level 3 has storage
    // but lies outside the range a unit may use.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 2);
    gles_texture_instance *instance = instance_of(rgba);
    ASSERT_NE(instance, nullptr);
    struct unit_case {
        GLint level;
        GLenum format;
        bool descriptor;
    } cases[] = {
        { 3, GL_RGBA8, false },   /* above the max level */
        { 1, GL_R32UI, true },    /* 32 bits per texel as the image */
        { 1, GL_RGBA16F, false }, /* 64 bits: not size-compatible */
        { 2, GL_RGBA8, true },
    };
    for (const unit_case &c : cases) {
        glBindImageTexture(5, rgba, c.level, GL_FALSE, 0, GL_READ_ONLY, c.format);
        ASSERT_EQ(take_error(), no_error);
        // A unit that ends up with the null entry does not refuse the draw: the result is 1 and no
        // error is recorded in all four cases.
        ASSERT_EQ(prepare(1u << 5), 1);
        EXPECT_EQ(take_error(), no_error);
        EXPECT_EQ(ctx->draw_state.slots[CSTATE_RESOURCE_SLOTS].second, block()) << "the block is handed over";
        if (!c.descriptor) {
            EXPECT_EQ(cstate_vertex_input_get_count(block()), 0u) << c.level;
            EXPECT_EQ(attribute(5) & ~0x3FFu, null_attribute) << c.level;
            continue;
        }
        // The count is 2 for the second descriptor as well, so a set-up starts the block afresh
        // and does not append to the previous one.
        EXPECT_EQ(cstate_vertex_input_get_count(block()), 2u) << c.level;
        EXPECT_EQ(attribute(5) & 0x1FFu, 0u);
        // The format in the word is the one given to glBindImageTexture, not the texture's own:
        // the second case expects R32UI over RGBA8 storage.
        EXPECT_EQ(attribute(5) >> 10,
                  cobj_format_to_hw(gles_format_get_pixel_format(gles_format_sized_internalformat(c.format), 0, 2, 0, 0)));
        EXPECT_EQ(entries(0), descriptor_of(instance->images[gles_texture_image_index(instance, (uint32_t)c.level, 0, 0)]));
    }
    // The request was not reset between the cases, so this covers all four set-ups: one read for
    // level 1, one for level 2, and none for the two null entries.
    ASSERT_EQ(request.counts[GLES_RESOURCE_READ], 2u) << "a read-only unit reads its level, repeats folded";
    EXPECT_EQ(request.reads[1].instance, instance->descriptor);
    EXPECT_EQ(request.reads[1].tracker, instance->images[gles_texture_image_index(instance, 2, 0, 0)]->fb.tracker);
}

TEST_F(image_unit_test, a_layer_of_a_cube_map_array_is_a_cube_face)
{
    // Depth 12 makes two cubes of six faces. A layer splits into cube layer / 6 and face layer %
    // 6, so 7 gives cube 1, face 1, while 12 would need a cube 2.
    const GLuint cubes = storage(GL_TEXTURE_CUBE_MAP_ARRAY, GL_RGBA8, 1, 8, 8, 12);
    gles_texture_instance *instance = instance_of(cubes);
    ASSERT_NE(instance, nullptr);
    glBindImageTexture(0, cubes, 0, GL_FALSE, 7, GL_READ_ONLY, GL_RGBA8);
    glBindImageTexture(1, cubes, 0, GL_FALSE, 12, GL_READ_ONLY, GL_RGBA8);
    ASSERT_EQ(prepare(3u), 1);
    EXPECT_EQ(take_error(), no_error);
    EXPECT_EQ(entries(0), descriptor_of(instance->images[gles_texture_image_index(instance, 0, 1, 1)]))
        << "layer 7 is face 1 of cube 1";
    EXPECT_EQ(attribute(1) & ~0x3FFu, null_attribute) << "layer 12 is past the second cube";
    // Only unit 0 adds entries; the null unit takes no room in the block.
    EXPECT_EQ(cstate_vertex_input_get_count(block()), 2u);
}

TEST_F(image_unit_test, layered_units_come_first)
{
    const GLuint flat = storage(GL_TEXTURE_2D, GL_RGBA8, 1, 8, 8);
    const GLuint volume = storage(GL_TEXTURE_3D, GL_RGBA8, 1, 8, 8, 4);
    glBindImageTexture(0, flat, 0, GL_FALSE, 0, GL_READ_ONLY, GL_RGBA8);
    glBindImageTexture(3, volume, 0, GL_TRUE, 0, GL_READ_ONLY, GL_RGBA8);
    glBindImageTexture(6, volume, 0, GL_FALSE, 2, GL_READ_ONLY, GL_RGBA8);
    // Layered units are placed first, then the others by rising unit number. Unit 3 gets entries 0
    // and 1, unit 0 gets 2 and 3, and unit 6 gets 4 and 5.
    ASSERT_EQ(prepare((1u << 0) | (1u << 3) | (1u << 6)), 1);
    EXPECT_EQ(take_error(), no_error);
    EXPECT_EQ(cstate_vertex_input_get_count(block()), 6u);
    EXPECT_EQ(attribute(3) & 0x1FFu, 0u) << "the layered unit takes the first entries";
    EXPECT_EQ(attribute(0) & 0x1FFu, 2u);
    EXPECT_EQ(attribute(6) & 0x1FFu, 4u);
    gles_texture_instance *v = instance_of(volume);
    // A 3D level is one image that holds its slices, so both units use images[0] and differ only
    // in the layer argument. The layers of an array have an image each.
    EXPECT_EQ(entries(0), descriptor_of(v->images[0], COBJ_ALL_LAYERS)) << "a layered 3D unit sees every slice";
    EXPECT_EQ(entries(4), descriptor_of(v->images[0], 2));
}

/* A layered unit on a 2D array sees its level through one view over the
 * separate layers: cached for the level, kept alive with the draw, and
 * made again over the new surface when a write renews a layer the GPU
 * still reads. */
TEST_F(image_unit_test, a_layered_unit_sees_its_level_through_one_view)
{
    const GLuint array = storage(GL_TEXTURE_2D_ARRAY, GL_RGBA8, 2, 64, 64, 3);
    // Level 1 of the 64 x 64 array is 32 x 32 with three layers. Binding it and not level 0 shows
    // that the view is cached under its own level.
    glBindImageTexture(2, array, 1, GL_TRUE, 0, GL_READ_WRITE, GL_RGBA8);
    ASSERT_EQ(prepare(1u << 2), 1);
    EXPECT_EQ(take_error(), no_error);
    gles_texture_instance *instance = instance_of(array);
    ASSERT_NE(instance->layered_views, nullptr);
    cobj_surface_layered_view *view = instance->layered_views[1];
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(instance->layered_views[0], nullptr) << "only the bound level";
    EXPECT_EQ(view->view.layer_count, 3u);
    std::vector<uint8_t> want(32);
    cobj_layered_view_fill_plane_descriptor(&view->view, want.data(), COBJ_ALL_LAYERS);
    EXPECT_EQ(entries(0), want);
    ASSERT_EQ(request.extra_count, 1u);
    EXPECT_EQ(request.extra[0], &view->ref) << "the view lives as long as the draw's jobs";
    // Compares, layer by layer, the surface an image has now with the one the view was built over.
    // Both lookups return a reference, and the pointers are compared before these are released. A
    // wrong layer count or the first mismatch ends the loop with false.
    auto shows_current_layers = [&](cobj_surface_layered_view *v) {
        bool same = v->view.layer_count == 3;
        for (uint32_t layer = 0; layer < 3 && same; ++layer) {
            gles_image_instance *image = instance->images[gles_texture_image_index(instance, 1, 0, layer)];
            cobj_surface_instance *now = cobj_surface_template_get_instance(image->fb.tmpl);
            cobj_surface_instance *seen = cobj_surface_view_get_layer_surface(v, layer);
            same = now == seen;
            cobj_surface_instance_release(now);
            cobj_surface_instance_release(seen);
        }
        return same;
    };
    EXPECT_TRUE(shows_current_layers(view));
    gles_draw_request_reset(&request);
    ASSERT_EQ(prepare(1u << 2), 1);
    // The reset above dropped the request's hold on the view, so it is the texture's cache that
    // kept it alive.
    EXPECT_EQ(instance->layered_views[1], view) << "the next set-up reuses the view";

    gles_image_instance *image = instance->images[gles_texture_image_index(instance, 1, 0, 1)];
    // The reference is kept until the end of this step. Without it the old surface could be freed
    // and its address used again, and comparing before with after would prove nothing.
    cobj_surface_instance *before = cobj_surface_template_get_instance(image->fb.tmpl);
    gles_test_reader &reader = hold_read(image->fb.tracker, before, 64);
    gles_draw_request_reset(&request);
    ASSERT_EQ(prepare(1u << 2), 1);
    EXPECT_EQ(take_error(), no_error);
    cobj_surface_instance *after = cobj_surface_template_get_instance(image->fb.tmpl);
    EXPECT_NE(after, before) << "a 32 x 32 layer the GPU reads is copied";
    // The cache is read again here, since the old view pointer may no longer be valid once the
    // view has been replaced.
    ASSERT_NE(instance->layered_views[1], nullptr);
    EXPECT_TRUE(shows_current_layers(instance->layered_views[1])) << "the view follows the new surface";
    // The held read has to be let go before the wait, which would otherwise have a read still
    // pending.
    release_reader(reader);
    cdeps_tracker_wait_all(image->fb.tracker);
    cobj_surface_instance_release(before);
    cobj_surface_instance_release(after);

    /* A layer renewed behind the units' back (as an orphaning upload does)
     * is seen by the next set-up, a reading one too. */
    glBindImageTexture(2, array, 1, GL_TRUE, 0, GL_READ_ONLY, GL_RGBA8);
    gles_image_instance *last = instance->images[gles_texture_image_index(instance, 1, 0, 2)];
    cobj_surface_instance *renewed = nullptr;
    // Gives layer 2 a new surface without going through an image unit. The unit is now read-only,
    // so the set-up has no write of its own to renew a surface and must notice the change by
    // comparing.
    ASSERT_EQ(cobj_surface_template_next_instance(last->fb.tmpl, &renewed), 0);
    cobj_surface_instance_release(renewed);
    gles_draw_request_reset(&request);
    ASSERT_EQ(prepare(1u << 2), 1);
    ASSERT_NE(instance->layered_views[1], nullptr);
    EXPECT_TRUE(shows_current_layers(instance->layered_views[1])) << "the view follows the renewed layer";
}

/* When the layers of a level cannot be given to the GPU as one range (the
 * kernel refuses the alias), the set-up refuses the draw with
 * GL_OUT_OF_MEMORY and caches nothing; the next set-up tries again. */
TEST_F(image_unit_test, a_refused_layered_view_refuses_the_draw)
{
    const GLuint cube = storage(GL_TEXTURE_CUBE_MAP, GL_R32UI, 1, 16, 16);
    glBindImageTexture(0, cube, 0, GL_TRUE, 0, GL_WRITE_ONLY, GL_R32UI);
    // The count is taken first so that the check below can show exactly one more alias request:
    // the refusal came from there and was not retried within the same set-up.
    const uint64_t aliases = zuno_sim_request_count(21);
    zuno_sim_fail_request(21, 1, 1, ENOMEM);
    EXPECT_EQ(prepare(1u), 0);
    EXPECT_EQ(zuno_sim_request_count(21), aliases + 1);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_OUT_OF_MEMORY, GLES_MSG_GPU_MEMORY }));
    gles_texture_instance *instance = instance_of(cube);
    // Either form of "nothing cached" will do: the array of views was not made, or its entry for
    // level 0 is empty.
    EXPECT_TRUE(!instance->layered_views || !instance->layered_views[0]);
    EXPECT_EQ(request.extra_count, 0u);
    gles_draw_request_reset(&request);
    ASSERT_EQ(prepare(1u), 1);
    EXPECT_EQ(take_error(), no_error);
    EXPECT_EQ(cstate_vertex_input_get_count(block()), 2u);
}

TEST_F(image_unit_test, a_written_image_the_gpu_reads_is_copied_unless_large)
{
    // At four bytes per texel the sizes are 1 MiB, which is copied, and 4 MiB, which is written in
    // place, so the limit lies between them.
    struct size_case {
        GLsizei side;
        bool in_place;
    } cases[] = { { 512, false }, { 1024, true } };
    for (const size_case &c : cases) {
        const GLuint name = storage(GL_TEXTURE_2D, GL_RGBA8, 1, c.side, c.side);
        std::vector<uint8_t> texels((size_t)c.side * 4, 0x6B);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, c.side, 1, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
        glBindImageTexture(0, name, 0, GL_FALSE, 0, GL_READ_WRITE, GL_RGBA8);
        ASSERT_EQ(prepare(1u), 1) << "the first set-up makes the storage shader-writable";
        gles_texture_instance *instance = instance_of(name);
        EXPECT_NE(instance->flags & GLES_TEXTURE_SHADER_WRITABLE, 0u);
        gles_image_instance *image = instance->images[0];
        // Taken after the first set-up, because making the storage shader-writable can already
        // replace the surface. An earlier pointer would differ from after even for the image
        // written in place.
        cobj_surface_instance *before = cobj_surface_template_get_instance(image->fb.tmpl);
        EXPECT_EQ(read_storage(before, 8), std::vector<uint8_t>(8, 0x6B)) << "the contents moved along";
        gles_test_reader &reader = hold_read(image->fb.tracker, before, 64);
        gles_draw_request_reset(&request);
        ASSERT_EQ(prepare(1u), 1);
        EXPECT_EQ(take_error(), no_error);
        cobj_surface_instance *after = cobj_surface_template_get_instance(image->fb.tmpl);
        EXPECT_EQ(after == before, c.in_place) << c.side;
        // The write is listed whether or not a copy was made, and once only, because the request
        // was reset just before this set-up.
        EXPECT_EQ(request.counts[GLES_RESOURCE_WRITE], 1u);
        release_reader(reader);
        // The copy may still be running on the GPU, so the storage is read only after the tracker
        // has been waited for.
        cdeps_tracker_wait_all(image->fb.tracker);
        EXPECT_EQ(read_storage(after, 8), std::vector<uint8_t>(8, 0x6B)) << "a copy holds the old contents";
        cobj_surface_instance_release(before);
        cobj_surface_instance_release(after);
        glBindImageTexture(0, 0, 0, GL_FALSE, 0, GL_READ_ONLY, GL_R32UI);
        glDeleteTextures(1, &name);
    }
}

TEST_F(image_unit_test, an_attached_texture_flushes_the_draw_framebuffer_once)
{
    const GLuint name = storage(GL_TEXTURE_2D, GL_RGBA8, 1, 8, 8);
    GLuint fb = 0;
    glGenFramebuffers(1, &fb);
    glBindFramebuffer(GL_FRAMEBUFFER, fb);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, name, 0);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
    glClearColor(1, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glBindImageTexture(0, name, 0, GL_FALSE, 0, GL_READ_ONLY, GL_RGBA8);
    glBindImageTexture(1, name, 0, GL_FALSE, 0, GL_READ_ONLY, GL_R32UI);
    gles_framebuffer *draw = ctx->fb.draw;
    ASSERT_NE(draw->manager, nullptr);
    // Without unflushed work in the framebuffer the set-up would have nothing to flush, and the
    // serial check below would test nothing. The clear above supplies that work.
    ASSERT_TRUE(cframe_manager_has_pending_work(draw->manager));
    const uint32_t serial = ctx->fb.frame_serial;
    ASSERT_EQ(prepare(3u), 1);
    // Both units hold the attached texture. The flush for the first leaves no pending work for the
    // second, so the serial moves by one and not by two.
    EXPECT_EQ(ctx->fb.frame_serial, serial + 1) << "one flush for both units";
    EXPECT_EQ(take_error(), no_error);
    EXPECT_EQ(cstate_vertex_input_get_count(block()), 4u);
    glDeleteFramebuffers(1, &fb);
}

} // namespace
