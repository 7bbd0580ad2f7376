/* Texture objects through the gl entry points: names and binding, the units
 * and default textures, the image array and completeness, image
 * definition, and the validation order of the 2D image commands. */
#include <functional>
#include <vector>

#include "gles_buffer_test_util.h"

namespace {

// Runs sequences of gl calls on the fixture's context and compares two results after them: the
// recorded error, a code paired with a number, and the driver's own structures. A texture has two
// halves, the shared object and one instance per context, and the helpers walk from the binding on
// the active unit to the instance, then to the shared object or to one image. The table tests run
// their rows in order on state that earlier rows left behind, so moving or removing a row can
// change what later rows see. Tests that create a second context make the fixture's context
// current again before deleting it.
class texture_test : public gles_context_test {
protected:
    // Clears the layout override and the set-up failure hook before the base class tears the
    // context down. This runs even after an ASSERT has ended a test early, so a forced layout or
    // an armed failure does not carry over into the next test.
    void TearDown() override
    {
        glesp_texture_layout_override = 0;
        glesp_texture_init_fail_at = 0;
        gles_context_test::TearDown();
    }
    // Takes the driver's target index, such as GLES_TEXTURE_2D, not the GL enum. The result
    // belongs to this context and to whichever unit is active, so a call after glActiveTexture can
    // return another instance.
    gles_texture_instance *bound(uint32_t target = GLES_TEXTURE_2D)
    {
        return gles_texture_bound(ctx, target);
    }
    // Goes through the instance to the object that sharing contexts have in common. Its version
    // and images can be ahead of those of the instance until the context binds or validates the
    // texture again.
    gles_texture *shared(uint32_t target = GLES_TEXTURE_2D)
    {
        return gles_texture_of(bound(target));
    }
    // Takes the GL enum, unlike the two helpers above. The bind is what creates the texture and
    // fixes its target; a name that was just generated is not yet a texture. The new texture stays
    // bound on the active unit, where the other helpers find it.
    GLuint new_texture(GLenum target = GL_TEXTURE_2D)
    {
        GLuint name = 0;
        glGenTextures(1, &name);
        glBindTexture(target, name);
        return name;
    }
    gles_image_instance *image(uint32_t index, uint32_t target = GLES_TEXTURE_2D)
    {
        gles_texture_instance *i = bound(target);
        // The images form one flat array of levels * layers * faces entries, so the bound is
        // computed from the instance's own counts. A 2D texture grown to 6 levels accepts index 5
        // and gives null for index 6. Null can therefore mean an index outside the array as well
        // as an entry without an image.
        return index < (uint32_t)i->levels * i->layers * i->faces ? i->images[index] : nullptr;
    }
    static gles_test_error take_error_of(gles_context *c)
    {
        // The recorded error has to be copied before gles_get_error, because fetching the error
        // clears it. Tests use this for contexts other than the fixture's.
        const gles_test_error e = gles_test_recorded(*c);
        gles_get_error(c);
        return e;
    }
    struct command_case {
        const char *what;
        std::function<void()> call;
        gles_test_error error;
    };
    /* Runs the calls in order on one new 2D texture; each records its error. */
    template <size_t N> void check_in_order(const command_case (&cases)[N])
    {
        // All rows work on this one texture, so an image defined by one row is the precondition of
        // later ones, for example the 4x4 level 0 that the sub-image rows of the first table
        // address.
        new_texture();
        for (const command_case &c : cases) {
            c.call();
            // The error is taken after each call. GL keeps the first error until it is fetched, so
            // one left in place would hide the result of the next row.
            EXPECT_EQ(take_error(), c.error) << c.what;
        }
    }
    GLint integer(GLenum pname)
    {
        // Starts at -1 so that a query that writes nothing cannot pass for binding 0 or for a
        // valid name.
        GLint v = -1;
        glGetIntegerv(pname, &v);
        return v;
    }
};

/* ---- Binding ---- */

TEST_F(texture_test, binding_follows_targets_names_and_units)
{
    // `calls` changes the state and `holds` inspects it afterwards. Refused calls have a `holds`
    // as well, where there is a binding or a unit to show unchanged.
    struct bind_case {
        const char *what;
        std::function<void()> calls;
        gles_test_error error;
        std::function<bool()> holds;
    };
    // The lambdas capture these by reference because the names do not exist while the table is
    // built. The first row fills `flat` and a later one fills `cube`, and rows after them read the
    // values.
    GLuint flat = 0, cube = 0;
    // The rows depend on each other: `flat` is fixed as a 2D texture by its first bind, so binding
    // it as a cube map fails, and unit 95 stays active from the row that selects it. Binding
    // `flat` there must set bit 95 % 32 = 31 in word 95 / 32 = 2 of the instance's unit mask,
    // while unit 0 keeps the default texture bound two rows before the unit was changed.
    const bind_case cases[] = {
        { "a generated name creates a 2D texture at its first bind", [&] { flat = new_texture(); }, no_error,
          [&] { return shared()->base.name == flat && shared()->target == GLES_TEXTURE_2D && integer(GL_TEXTURE_BINDING_2D) == (GLint)flat; } },
        { "a 2D name bound as a cube map", [&] { glBindTexture(GL_TEXTURE_CUBE_MAP, flat); },
          err(GLES_INVALID_OPERATION, 67), [&] { return integer(GL_TEXTURE_BINDING_CUBE_MAP) == 0; } },
        { "a face enum is not a binding target", [&] { glBindTexture(GL_TEXTURE_CUBE_MAP_POSITIVE_X, flat); },
          err(GLES_INVALID_ENUM, 53), [&] { return integer(GL_TEXTURE_BINDING_2D) == (GLint)flat; } },
        { "nor is a binding query enum", [&] { glBindTexture(GL_TEXTURE_BINDING_CUBE_MAP, 1); },
          err(GLES_INVALID_ENUM, 53), [] { return true; } },
        { "a cube name binds as a cube map", [&] { cube = new_texture(GL_TEXTURE_CUBE_MAP); }, no_error,
          [&] { return integer(GL_TEXTURE_BINDING_CUBE_MAP) == (GLint)cube && bound(GLES_TEXTURE_CUBE)->faces == 6; } },
        { "name 0 binds the target's default texture", [&] { glBindTexture(GL_TEXTURE_2D, 0); }, no_error,
          [&] { return bound() == ctx->textures.bindings[GLES_TEXTURE_2D][GLES_TEXTURE_DEFAULT_ENTRY]; } },
        { "the last unit is selectable", [&] { glActiveTexture(GL_TEXTURE0 + 95); }, no_error,
          [&] { return integer(GL_ACTIVE_TEXTURE) == (GLint)(GL_TEXTURE0 + 95); } },
        { "one past the unit count is refused", [&] { glActiveTexture(GL_TEXTURE0 + 96); },
          err(GLES_INVALID_ENUM, 66), [&] { return integer(GL_ACTIVE_TEXTURE) == (GLint)(GL_TEXTURE0 + 95); } },
        { "binding on another unit leaves unit 0 alone", [&] { glBindTexture(GL_TEXTURE_2D, flat); }, no_error,
          [&] { return ctx->textures.bindings[GLES_TEXTURE_2D][0] == ctx->textures.bindings[GLES_TEXTURE_2D][GLES_TEXTURE_DEFAULT_ENTRY] &&
                       (bound()->bound_units[2] & (1u << 31)) != 0; } },
        { "negative n", [] { glGenTextures(-1, nullptr); }, err(GLES_INVALID_VALUE, 64), [] { return true; } },
        { "a null array to delete", [] { glDeleteTextures(1, nullptr); }, err(GLES_INVALID_VALUE, 59),
          [] { return true; } },
    };
    for (const bind_case &c : cases) {
        c.calls();
        // The error is taken before `holds` runs, because `holds` may issue gl queries of its own
        // and those must not mix with the result of the row.
        EXPECT_EQ(take_error(), c.error) << c.what;
        EXPECT_TRUE(c.holds()) << c.what;
    }
}

// Compares the fixture's context with an ES 1.1 context, since the two have different unit counts
// but must fill their binding tables in the same way.
TEST_F(texture_test, units_start_with_the_default_textures)
{
    gles_context *es1 = create(1, 1);
    ASSERT_NE(es1, nullptr);
    for (gles_context *c : { ctx, es1 }) {
        const uint32_t units = c == es1 ? 8 : 96;
        EXPECT_EQ(c->textures.unit_count, units);
        for (uint32_t t = 0; t < GLES_TEXTURE_TARGETS; ++t) {
            gles_texture_instance *def = c->textures.bindings[t][GLES_TEXTURE_DEFAULT_ENTRY];
            ASSERT_NE(def, nullptr);
            EXPECT_EQ(gles_texture_of(def)->base.name, 0u);
            // Goes over all GLES_TEXTURE_UNITS slots, not just the first `unit_count`. The ES 1.1
            // context has 8 selectable units, yet the slots beyond them must hold the default
            // texture too.
            for (uint32_t u = 0; u < GLES_TEXTURE_UNITS; ++u)
                EXPECT_EQ(c->textures.bindings[t][u], def) << t << " " << u;
            // ANDing the three words checks 96 bits at once: one clear bit in one of the words
            // would clear that bit in the result. A default texture therefore starts out marked as
            // bound on each unit, in both contexts.
            EXPECT_EQ(def->bound_units[0] & def->bound_units[1] & def->bound_units[2], 0xFFFFFFFFu);
        }
    }
    /* ES 1.1 knows no 3D textures; its unit count bounds the selection. */
    gles_test_set_current_context(es1);
    glBindTexture(GL_TEXTURE_3D, 0);
    EXPECT_EQ(take_error_of(es1), err(GLES_INVALID_ENUM, 53));
    // With 8 units the valid offsets are 0 to 7, so offset 8 is the first one refused and offset
    // 7, tried below, is the last one accepted. The function returns 0 for a refusal and 1 for
    // success.
    EXPECT_EQ(gles_texture_select_unit(es1, GL_TEXTURE0 + 8), 0);
    EXPECT_EQ(take_error_of(es1), err(GLES_INVALID_ENUM, 66));
    EXPECT_EQ(gles_texture_select_unit(es1, GL_TEXTURE0 + 7), 1);
    // The fixture's context is made current before the other one is deleted, so that the current
    // context is never the one being destroyed.
    gles_test_set_current_context(ctx);
    gles_context_delete(es1);
}

// Makes context creation fail at texture set-up step 1, then 2, and so on up to 12. Each failure
// has to undo exactly the steps completed before it, which is where a forgotten release would
// show.
TEST_F(texture_test, a_failure_at_any_step_of_the_texture_set_up_leaves_nothing)
{
    for (uint32_t at = 1; at <= 12; ++at) {
        // The count is taken before the hook is armed. The failed creation must bring the heap
        // back to this number of live blocks; a larger number would mean that a block from an
        // earlier step was kept.
        const uint32_t blocks = gles_test_live_blocks(heap());
        glesp_texture_init_fail_at = at;
        EXPECT_EQ(create(3, 2), nullptr) << at;
        // A hook that has gone back to 0 shows that the chosen step was reached and failed, rather
        // than creation having returned null for a different reason.
        EXPECT_EQ(glesp_texture_init_fail_at, 0u) << at;
        EXPECT_EQ(gles_test_live_blocks(heap()), blocks) << at;
    }
    glesp_texture_init_fail_at = 13; /* beyond the last step: nothing fails */
    gles_context *c = create(1, 1);
    EXPECT_NE(c, nullptr);
    gles_context_delete(c);
}

// Binds one texture on units 0 and 5 and deletes it while unit 5 is active, so the deletion has to
// look beyond the active unit.
TEST_F(texture_test, deleting_a_bound_texture_leaves_the_defaults_bound)
{
    const GLuint name = new_texture();
    glActiveTexture(GL_TEXTURE5);
    glBindTexture(GL_TEXTURE_2D, name);
    GLuint unbound = 0;
    glGenTextures(1, &unbound);
    EXPECT_EQ(glIsTexture(unbound), GL_FALSE) << "generated but never bound";
    EXPECT_EQ(glIsTexture(name), GL_TRUE);
    // The list mixes name 0, a bound texture, a name that was not generated here, the same texture
    // a second time, and a name that was generated but not bound. Deletion must skip or accept
    // each of them without an error, and the duplicate must not release the texture twice.
    const GLuint names[] = { 0, name, 4242, name, unbound };
    glDeleteTextures(5, names);
    EXPECT_EQ(take_error(), no_error);
    EXPECT_EQ(glIsTexture(name), GL_FALSE);
    gles_texture_instance *def = ctx->textures.bindings[GLES_TEXTURE_2D][GLES_TEXTURE_DEFAULT_ENTRY];
    // Unit 0 is not the active unit, so this entry becomes the default only if the deletion visits
    // the other units' bindings. The query at the end reads unit 5, the active one.
    EXPECT_EQ(ctx->textures.bindings[GLES_TEXTURE_2D][0], def);
    EXPECT_EQ(ctx->textures.bindings[GLES_TEXTURE_2D][5], def);
    EXPECT_EQ(integer(GL_TEXTURE_BINDING_2D), 0);
}

// One context defines an image while the other has the same texture bound. The other context's
// instance stays as it was until it binds the name again, and the version numbers tell the two
// states apart.
TEST_F(texture_test, another_context_sees_a_definition_at_its_next_bind)
{
    const GLuint name = new_texture();
    gles_context *other = create(3, 2, ctx);
    ASSERT_NE(other, nullptr);
    gles_test_set_current_context(other);
    glBindTexture(GL_TEXTURE_2D, name);
    gles_texture_instance *theirs = gles_texture_bound(other, GLES_TEXTURE_2D);
    // Both contexts know the name, but no image has been defined yet. The same `theirs` pointer is
    // used again further down, so the later bind has to update this instance in place.
    EXPECT_EQ(theirs->images[0], nullptr);

    gles_test_set_current_context(ctx);
    const uint8_t texels[16] = { 1, 2, 3, 4 };
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels);
    EXPECT_EQ(take_error(), no_error);
    EXPECT_EQ(bound()->base.version, shared()->base.version) << "the writer stays in step";
    // The definition raised the shared version, and the instance of the other context was not
    // touched. This difference is what its next bind uses to notice that it is out of date.
    EXPECT_NE(theirs->base.version, shared()->base.version);

    gles_test_set_current_context(other);
    glBindTexture(GL_TEXTURE_2D, name);
    ASSERT_NE(theirs->images[0], nullptr);
    EXPECT_EQ(theirs->images[0]->fb.tmpl, image(0)->fb.tmpl) << "the template is shared, not copied";
    EXPECT_EQ(theirs->base.version, shared()->base.version);
    gles_test_set_current_context(ctx);
    gles_context_delete(other);
}

/* ---- The image array and completeness ---- */

TEST_F(texture_test, image_array_and_completeness)
{
    // The three counts describe the image array of the shared texture, and `state` is the expected
    // result of the completeness check on the instance.
    struct array_case {
        const char *what;
        std::function<void()> calls;
        uint32_t levels, layers, faces;
        uint32_t state; /* completeness */
    };
    const uint8_t texels[64] = {};
    // Rows 2 and 4 continue with the texture of the row before them. Defining level 5 first makes
    // an array of 6 levels in which levels 0 to 4 are still undefined, so the texture is
    // incomplete. In row 3 the 2x2 level 0 is usable by itself, but level 1 has another format;
    // redefining level 1 as RGBA makes the chain consistent.
    const array_case cases[] = {
        { "a fresh texture", [&] { new_texture(); }, 1, 1, 1, GLES_INCOMPLETE },
        { "level 5 first", [&] { glTexImage2D(GL_TEXTURE_2D, 5, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels); },
          6, 1, 1, GLES_INCOMPLETE },
        { "a base level with a differing top level",
          [&] {
              new_texture();
              glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels);
              glTexImage2D(GL_TEXTURE_2D, 1, GL_RGB, 1, 1, 0, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, texels);
          },
          2, 1, 1, GLES_COMPLETE_BASE },
        { "the top level made to match",
          [&] { glTexImage2D(GL_TEXTURE_2D, 1, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels); }, 2, 1, 1,
          GLES_COMPLETE_MIPMAP },
        { "a fresh cube map", [&] { new_texture(GL_TEXTURE_CUBE_MAP); }, 1, 1, 6, GLES_INCOMPLETE },
    };
    for (const array_case &c : cases) {
        c.calls();
        EXPECT_EQ(take_error(), no_error) << c.what;
        // Six faces occur just in the cube map row, so the face count is enough to choose the
        // target to inspect.
        const uint32_t target = c.faces == 6 ? GLES_TEXTURE_CUBE : GLES_TEXTURE_2D;
        gles_texture_instance *i = bound(target);
        gles_texture *t = shared(target);
        EXPECT_EQ(t->levels, c.levels) << c.what;
        EXPECT_EQ(t->layers, c.layers) << c.what;
        EXPECT_EQ(t->faces, c.faces) << c.what;
        EXPECT_EQ(gles_texture_check_completeness(i), c.state) << c.what;
        ASSERT_EQ(gles_texture_build_descriptors(i), 0) << c.what;
        cobj_surface_instance *dummy = cctx->gles.default_textures[target];
        // The two descriptors fall back to the default texture separately. An incomplete texture
        // uses it for both, a texture with just a valid base uses it for the mipmapped one, and a
        // mipmap-complete texture uses it for neither.
        EXPECT_EQ(i->descriptor == dummy, c.state == GLES_INCOMPLETE) << c.what;
        EXPECT_EQ(i->descriptor_mip == dummy, c.state != GLES_COMPLETE_MIPMAP) << c.what;
    }
}

TEST_F(texture_test, cube_map_arrays_grow_by_whole_cubes)
{
    new_texture(GL_TEXTURE_CUBE_MAP_ARRAY);
    gles_texture *t = shared(GLES_TEXTURE_CUBE_ARRAY);
    pthread_mutex_lock(&t->base.mutex);
    // Layer-face 7 is face 7 % 6 = 1 of cube 7 / 6 = 1, so storage for cubes 0 and 1 is needed and
    // the layer count becomes 2. The shared object's mutex is held around the call because growing
    // changes the image array that other contexts can reach.
    EXPECT_EQ(gles_texture_grow(t, 0, 7), 1);
    pthread_mutex_unlock(&t->base.mutex);
    EXPECT_EQ(t->layers, 2u) << "layer-face 7 lies in the second cube";
    EXPECT_EQ(t->faces, 6u);
}

TEST_F(texture_test, levels_below_the_base_level_stay_out_of_the_storage)
{
    new_texture();
    const uint8_t texels[64 * 4] = {};
    // Defines the full chain of 8x8, 4x4, 2x2 and 1x1. The buffer of 64 * 4 bytes fits level 0
    // exactly, and the smaller levels read a part of it.
    for (GLint level = 0; level < 4; ++level)
        glTexImage2D(GL_TEXTURE_2D, level, GL_RGBA, 8 >> level, 8 >> level, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels);
    gles_texture *t = shared();
    pthread_mutex_lock(&t->base.mutex);
    // The base level is written straight into the shared object, under its mutex, so the version
    // has to be raised by hand as well. Without that step the instance would still look current,
    // and validation would have no reason to rebuild it.
    t->base_level = 2;
    __atomic_add_fetch(&t->base.version, 1, __ATOMIC_ACQ_REL);
    pthread_mutex_unlock(&t->base.mutex);
    gles_texture_instance *i = bound();
    ASSERT_EQ(gles_texture_instance_validate(i), 1);
    // Counted from level 2, the chain is 2x2 and 1x1, which is complete without levels 0 and 1.
    EXPECT_EQ(gles_texture_check_completeness(i), (uint32_t)GLES_COMPLETE_MIPMAP);
    // Collects one surface instance per level to compare with the storage. Each is a reference
    // held by the test and is released in the last loop, after the comparisons.
    std::vector<cobj_surface_instance *> levels;
    for (uint32_t l = 0; l < 4; ++l)
        levels.push_back(cobj_surface_template_get_instance(i->images[l]->fb.tmpl));
    // Looks at each slot of the combined storage. None may refer to level 0 or 1, and slot 0 has
    // to be level 2. Each view is terminated inside the loop because it is filled anew for the
    // next slot.
    for (uint64_t slot = 0; slot < i->storage->img.slot_count; ++slot) {
        cobj_surface_view v;
        cobj_surface_template_get_slot_view(i->storage, slot, &v);
        EXPECT_NE(v.instance, levels[0]) << slot;
        EXPECT_NE(v.instance, levels[1]) << slot;
        if (slot == 0) {
            EXPECT_EQ(v.instance, levels[2]) << "numbering starts at the base level";
        }
        cobj_surface_view_term(&v);
    }
    for (cobj_surface_instance *l : levels)
        cobj_surface_instance_release(l);
}

/* ---- Definition and the 2D commands' validation ---- */

TEST_F(texture_test, image_commands_check_in_order)
{
    const uint8_t data[4096] = {};
    // Where a row has two faults, the expected error names the one checked first: row 1 has a bad
    // format and width -1. Sizes are otherwise correct, so they don't mask the fault under test; a
    // 64x32 ETC2 face is 16 * 8 blocks of 8 bytes, the 1024 passed. A 10x10 ETC2 image rounds up
    // to 3 * 3 blocks, 72 bytes, so 71 is refused. In that image a 2x2 update at (8, 8) ends at
    // the edge and is accepted, while a width of 1 ends at 9 and is not.
    const command_case cases[] = {
        { "the internal format is checked before the size",
          [&] { glTexImage2D(GL_TEXTURE_2D, 0, 0x1234, -1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, data); },
          err(GLES_INVALID_VALUE, 140) },
        { "a paletted internal format", [&] { glTexImage2D(GL_TEXTURE_2D, 0, GL_PALETTE4_RGB8_OES, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, data); },
          err(GLES_INVALID_OPERATION, 139) },
        { "an ASTC internal format",
          [&] { glTexImage2D(GL_TEXTURE_2D, 0, GL_COMPRESSED_RGBA_ASTC_4x4_KHR, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, data); },
          err(GLES_INVALID_OPERATION, 139) },
        { "level 14", [&] { glTexImage2D(GL_TEXTURE_2D, 14, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, data); },
          err(GLES_INVALID_VALUE, 77) },
        { "level 13 at 1x1", [&] { glTexImage2D(GL_TEXTURE_2D, 13, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, data); },
          no_error },
        { "8193 wide", [&] { glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 8193, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr); },
          err(GLES_INVALID_VALUE, 80) },
        { "a border", [&] { glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, data); },
          err(GLES_INVALID_VALUE, 76) },
        { "the cube map itself", [&] { glTexImage2D(GL_TEXTURE_CUBE_MAP, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, data); },
          err(GLES_INVALID_ENUM, 53) },
        { "a 64x32 cube face",
          [&] { glTexImage2D(GL_TEXTURE_CUBE_MAP_POSITIVE_X, 0, GL_RGBA, 64, 32, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr); },
          err(GLES_INVALID_VALUE, 80) },
        { "a 64x32 compressed cube face",
          [&] { glCompressedTexSubImage2D(GL_TEXTURE_CUBE_MAP_POSITIVE_X, 0, 0, 0, 64, 32, GL_COMPRESSED_RGB8_ETC2, 1024, data); },
          err(GLES_INVALID_VALUE, 80) },
        { "a sub-image of an undefined level",
          [&] { glTexSubImage2D(GL_TEXTURE_2D, 3, 0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, data); },
          err(GLES_INVALID_OPERATION, 137) },
        { "a 4x4 level 0", [&] { glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, data); },
          no_error },
        { "a sub-image one past the edge",
          [&] { glTexSubImage2D(GL_TEXTURE_2D, 0, 1, 0, 4, 1, GL_RGBA, GL_UNSIGNED_BYTE, data); },
          err(GLES_INVALID_VALUE, 80) },
        { "a sub-image with a mismatching type",
          [&] { glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_SHORT_5_6_5, data); },
          err(GLES_INVALID_OPERATION, 35) },
        { "a three-dimensional ASTC format",
          [&] { glCompressedTexImage2D(GL_TEXTURE_2D, 0, GL_COMPRESSED_RGBA_ASTC_3x3x3_OES, 3, 3, 0, 16, data); },
          err(GLES_INVALID_OPERATION, 34) },
        { "a negative image size",
          [&] { glCompressedTexImage2D(GL_TEXTURE_2D, 0, GL_COMPRESSED_RGB8_ETC2, 4, 4, 0, -1, data); },
          err(GLES_INVALID_VALUE, 43) },
        { "a wrong image size",
          [&] { glCompressedTexImage2D(GL_TEXTURE_2D, 0, GL_COMPRESSED_RGB8_ETC2, 10, 10, 0, 71, data); },
          err(GLES_INVALID_VALUE, 117) },
        { "a 10x10 ETC2 image", [&] { glCompressedTexImage2D(GL_TEXTURE_2D, 0, GL_COMPRESSED_RGB8_ETC2, 10, 10, 0, 72, data); },
          no_error },
        { "a compressed sub-image reaching the edge",
          [&] { glCompressedTexSubImage2D(GL_TEXTURE_2D, 0, 8, 8, 2, 2, GL_COMPRESSED_RGB8_ETC2, 8, data); }, no_error },
        { "a compressed sub-image short of the edge",
          [&] { glCompressedTexSubImage2D(GL_TEXTURE_2D, 0, 8, 8, 1, 2, GL_COMPRESSED_RGB8_ETC2, 8, data); },
          err(GLES_INVALID_OPERATION, 80) },
        { "a compressed sub-image off the block grid",
          [&] { glCompressedTexSubImage2D(GL_TEXTURE_2D, 0, 2, 0, 4, 4, GL_COMPRESSED_RGB8_ETC2, 8, data); },
          err(GLES_INVALID_OPERATION, 80) },
        { "a copy into compressed blocks", [&] { glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 0, 0, 4, 4); },
          err(GLES_INVALID_OPERATION, 139) },
        { "a compressed format for a copy",
          [&] { glCopyTexImage2D(GL_TEXTURE_2D, 0, GL_COMPRESSED_RGB8_ETC2, 0, 0, 4, 4, 0); },
          err(GLES_INVALID_ENUM, 140) },
        { "an unknown format for a copy", [&] { glCopyTexImage2D(GL_TEXTURE_2D, 0, 0x1234, 0, 0, 4, 4, 0); },
          err(GLES_INVALID_ENUM, 140) },
        { "another compressed format",
          [&] { glCompressedTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 4, 4, GL_COMPRESSED_RGBA8_ETC2_EAC, 16, data); },
          err(GLES_INVALID_OPERATION, 81) },
    };
    check_in_order(cases);
}

/* ETC1 is a format of glCompressedTexImage2D only: the uncompressed and copy
 * commands refuse it by value or enum, and a copy cannot write its blocks. */
TEST_F(texture_test, etc1_belongs_to_the_compressed_commands)
{
    const uint8_t data[64] = {};
    // An 8x8 image has 4 blocks of 8 bytes, so 32 bytes are accepted and 31 refused. The update at
    // (4, 4) covers one block and needs 8 bytes, so its 16 are refused although the position lies
    // on the block grid. The last three rows need the image defined in the middle of the table.
    const command_case cases[] = {
        { "ETC1 as glTexImage2D's internal format",
          [&] { glTexImage2D(GL_TEXTURE_2D, 0, GL_ETC1_RGB8_OES, 8, 8, 0, GL_ETC1_RGB8_OES, GL_UNSIGNED_BYTE, data); },
          err(GLES_INVALID_VALUE, 140) },
        { "ETC1 as glCopyTexImage2D's internal format",
          [&] { glCopyTexImage2D(GL_TEXTURE_2D, 0, GL_ETC1_RGB8_OES, 0, 0, 8, 8, 0); }, err(GLES_INVALID_ENUM, 140) },
        { "an ETC1 image one byte short",
          [&] { glCompressedTexImage2D(GL_TEXTURE_2D, 0, GL_ETC1_RGB8_OES, 8, 8, 0, 31, data); },
          err(GLES_INVALID_VALUE, 117) },
        { "an 8x8 ETC1 image", [&] { glCompressedTexImage2D(GL_TEXTURE_2D, 0, GL_ETC1_RGB8_OES, 8, 8, 0, 32, data); },
          no_error },
        { "pixels into the ETC1 image",
          [&] { glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 4, 4, GL_RGB, GL_UNSIGNED_BYTE, data); },
          err(GLES_INVALID_OPERATION, 35) },
        { "a copy into the ETC1 image", [&] { glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 0, 0, 4, 4); },
          err(GLES_INVALID_OPERATION, 139) },
        { "an ETC1 block update with a wrong size",
          [&] { glCompressedTexSubImage2D(GL_TEXTURE_2D, 0, 4, 4, 4, 4, GL_ETC1_RGB8_OES, 16, data); },
          err(GLES_INVALID_VALUE, 117) },
    };
    check_in_order(cases);
}

TEST_F(texture_test, paletted_images_need_their_exact_size)
{
    // The size covers the palette and all levels together: 48 bytes of palette, 8 for 4x4 indices,
    // 2 for 2x2, and 1 for the single index that still takes a whole byte, which makes 59. One
    // byte less and one byte more are both refused.
    struct palette_case {
        GLsizei size;
        gles_test_error error;
    };
    /* 16 RGB8 entries (48 bytes), then 4-bit indices of 4x4, 2x2 and 1x1. */
    const palette_case cases[] = { { 58, err(GLES_INVALID_VALUE, 117) },
                                   { 60, err(GLES_INVALID_VALUE, 117) },
                                   { 59, no_error } };
    gles_context *es1 = create(1, 1);
    ASSERT_NE(es1, nullptr);
    gles_test_set_current_context(es1);
    GLuint name;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    // Holds 60 bytes so that even the largest size in the table stays inside the buffer.
    std::vector<uint8_t> data(60, 0x11);
    for (const palette_case &c : cases) {
        // For paletted formats a negative level gives the number of extra levels in the data: -2
        // means levels 0, 1 and 2. That is why one accepted call leaves three defined images
        // behind.
        glCompressedTexImage2D(GL_TEXTURE_2D, -2, GL_PALETTE4_RGB8_OES, 4, 4, 0, c.size, data.data());
        EXPECT_EQ(take_error_of(es1), c.error) << c.size;
    }
    gles_texture *t = gles_texture_of(gles_texture_bound(es1, GLES_TEXTURE_2D));
    EXPECT_EQ(t->levels, 3u);
    for (uint32_t l = 0; l < 3; ++l)
        EXPECT_NE(t->images[l]->tmpl, nullptr) << l;
    /* Null data defines nothing and records nothing. */
    glCompressedTexImage2D(GL_TEXTURE_2D, 0, GL_PALETTE4_RGB8_OES, 4, 4, 0, 59, nullptr);
    EXPECT_EQ(take_error_of(es1), no_error);
    gles_test_set_current_context(ctx);
    gles_context_delete(es1);
}

TEST_F(texture_test, definitions_keep_or_replace_the_template)
{
    new_texture();
    const uint8_t texels[16 * 4] = {};
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels);
    // Kept as a bare pointer for comparison. Defining the level again with the same size and
    // format must reuse this template, and a change of height from 4 to 2 must replace it.
    cobj_surface_template *first = image(0)->fb.tmpl;
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels);
    EXPECT_EQ(image(0)->fb.tmpl, first) << "same size, format and samples";
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 4, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    EXPECT_NE(image(0)->fb.tmpl, nullptr) << "null data defines the image without data";
    EXPECT_NE(image(0)->fb.tmpl, first);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 0, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels);
    EXPECT_EQ(take_error(), no_error);
    // A zero dimension is valid and records no error. The image drops its template but still
    // stores the dimensions it was given, so its height reads as 4.
    EXPECT_EQ(image(0)->fb.tmpl, nullptr) << "a zero width defines an empty image";
    EXPECT_EQ(image(0)->fb.height, 4u);
}

// The two images differ just in height, 8 against 16 texels, so the change of the plain flag can
// come from nothing but the height. Null data is enough because the layout is chosen without any
// texels.
TEST_F(texture_test, small_textures_stay_in_the_plain_layout)
{
    new_texture();
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 16, 8, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    EXPECT_NE(shared()->base.flags & GLES_TEXTURE_PLAIN, 0u) << "8 texels high";
    new_texture();
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 16, 16, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    EXPECT_EQ(shared()->base.flags & GLES_TEXTURE_PLAIN, 0u);
    EXPECT_NE(cobj_format_layout(image(0)->fb.pixel_format), (uint32_t)COBJ_LAYOUT_CFB)
        << "the compressed framebuffer layout stays off until the GPU converts";
}

} // namespace

namespace {

TEST_F(texture_test, framebuffers_attach_texture_images)
{
    /* Frames start over tiled images only through the frame manager's
     * preload draws, which are not there yet; linear images start without. */
    glesp_texture_layout_override = COBJ_LAYOUT_LINEAR;
    const GLuint name = new_texture();
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 8, 8, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    GLuint fbo = 0;
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    // Binding GL_FRAMEBUFFER sets the draw and the read framebuffer together, so the draw pointer
    // is the object just created.
    gles_framebuffer *fb = ctx->fb.draw;
    gles_texture_instance *instance = bound();
    // Attaches through the driver's own call. With a null request the attachment is image 0, which
    // the check of that image's attachment list confirms.
    ASSERT_EQ(gles_fb_attach_object(fb, GLES_FB_BIT_COLOR0, GLES_FB_ATTACH_TEXTURE, instance,
                                    gles_texture_fb_ops(GLES_TEXTURE_2D), nullptr),
              0);
    EXPECT_EQ(gles_fb_check_completeness(fb), (GLenum)GL_FRAMEBUFFER_COMPLETE);
    EXPECT_TRUE(gles_attachment_list_contains_fb(&image(0)->fb.attachments, fb));

    /* A level that was never specified is made as an empty image, so that
     * its later definition reaches the framebuffer. */
    gles_fb_attach_request level2 = {};
    // Attaching level 2 to the same colour point replaces level 0. Level 2 lies outside the image
    // array at this time, so the attach has to grow the array and create an image without a
    // template.
    level2.level = 2;
    ASSERT_EQ(gles_fb_attach_object(fb, GLES_FB_BIT_COLOR0, GLES_FB_ATTACH_TEXTURE, instance,
                                    gles_texture_fb_ops(GLES_TEXTURE_2D), &level2),
              0);
    ASSERT_NE(image(2), nullptr);
    EXPECT_EQ(image(2)->fb.tmpl, nullptr);
    EXPECT_NE(gles_fb_check_completeness(fb), (GLenum)GL_FRAMEBUFFER_COMPLETE);
    glTexImage2D(GL_TEXTURE_2D, 2, GL_RGBA8, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    EXPECT_EQ(take_error(), no_error);
    // The framebuffer became complete without being attached again: defining level 2 reached it
    // through the image. A 2x2 image is the right size for level 2 of an 8x8 texture, and level 1
    // is still undefined.
    EXPECT_EQ(gles_fb_check_completeness(fb), (GLenum)GL_FRAMEBUFFER_COMPLETE);

    /* The feedback test sees level 2 attached, level 0 not. */
    EXPECT_TRUE(gles_texture_is_attached_to_draw_fb(ctx, instance, 1, -1));
    // The last two arguments are the first and the last level, both included. With level 2
    // attached, 0 to 0 misses it and 0 to 2 contains it; the -1 in the call above leaves the range
    // open at the end.
    EXPECT_FALSE(gles_texture_is_attached_to_draw_fb(ctx, instance, 0, 0));
    EXPECT_TRUE(gles_texture_is_attached_to_draw_fb(ctx, instance, 0, 2));

    /* Deleting the texture detaches it from this context's framebuffers. */
    glDeleteTextures(1, &name);
    EXPECT_EQ(fb->points[0].type, (uint32_t)GLES_FB_ATTACH_NONE);
    glDeleteFramebuffers(1, &fbo);
}

} // namespace

namespace {

// Two images backed by the same template must order their work through one tracker. The context
// keeps that tracker in a dictionary keyed by the address of the template for as long as one of
// the images uses it.
TEST_F(texture_test, images_on_one_exported_template_share_a_tracker)
{
    cobj_surface_template *exported =
        cobj_surface_template_create(cctx, GLES_IMAGE_TEMPLATE_FLAGS, 4, 4, 1, gles_format_get_hw_format(2, 0), 93);
    ASSERT_NE(exported, nullptr);
    // The flag is set before either image takes the template as its backing, so both of them
    // follow the path with the shared tracker.
    cobj_surface_template_set_flag(exported);
    gles_image shared = {};
    shared.tmpl = exported;
    shared.format = 2;
    shared.width = 4;
    shared.height = 4;
    shared.depth = 1;
    gles_image_instance a, b;
    ASSERT_EQ(gles_image_instance_init(ctx, &a), 0);
    ASSERT_EQ(gles_image_instance_init(ctx, &b), 0);
    // The return value tells whether the backing changed: 1 the first time, and 0 when the same
    // backing is set again below.
    EXPECT_EQ(gles_image_set_backing(&a, &shared), 1u);
    EXPECT_EQ(gles_image_set_backing(&b, &shared), 1u);
    EXPECT_EQ(a.fb.tracker, b.fb.tracker);
    EXPECT_NE(a.fb.tracker, &a.own_tracker);
    EXPECT_EQ(gles_image_set_backing(&a, &shared), 0u) << "nothing changed";
    // Ending the first image must leave the record in place, since the second still points to its
    // tracker. The lookup returns 0 when it finds the key, and after the second image ends it must
    // return something else.
    gles_image_instance_term(&a);
    void *record = nullptr;
    ASSERT_EQ(cutils_ptrdict_lookup(&ctx->textures.trackers, (uintptr_t)exported, &record), 0)
        << "the other image still uses it";
    EXPECT_EQ(&static_cast<gles_shared_tracker *>(record)->tracker, b.fb.tracker);
    gles_image_instance_term(&b);
    EXPECT_NE(cutils_ptrdict_lookup(&ctx->textures.trackers, (uintptr_t)exported, &record), 0);
    // The test's own reference goes last. The template's address is the dictionary key, so the
    // template has to outlive the lookups.
    cobj_surface_template_release(exported);
}

} // namespace
