/* Renderbuffers and the framebuffer attachment commands through the gl
 * entry points: storage and its checks, the parameter queries, the formats
 * each API accepts, deletion while attached, the attach commands' edge
 * cases, and a cleared renderbuffer framebuffer on the simulated GPU. */
#include <string.h>

#include <functional>
#include <set>
#include <vector>

#include "gles_buffer_test_util.h"
#include "cframe/src/zuno_cframe_priv.h"
#include "gles/src/zuno_gles_format.h"

namespace {

class renderbuffer_test : public gles_context_test {
protected:
    GLuint new_renderbuffer()
    {
        GLuint name = 0;
        glGenRenderbuffers(1, &name);
        glBindRenderbuffer(GL_RENDERBUFFER, name);
        return name;
    }
    GLuint new_framebuffer()
    {
        GLuint name = 0;
        glGenFramebuffers(1, &name);
        glBindFramebuffer(GL_FRAMEBUFFER, name);
        return name;
    }
    GLint parameter(GLenum pname)
    {
        GLint v = -1;
        glGetRenderbufferParameteriv(GL_RENDERBUFFER, pname, &v);
        return v;
    }
    gles_renderbuffer_instance *bound() { return ctx->renderbuffers.bound; }
    /* Reads the bound pixel-pack buffer's `pixels` RGBA8 pixels, rows of
     * `row`: the pixels of the first `width` columns must be `rgba`, the
     * others must have kept the 0xEE the buffer was filled with. The
     * pixels that do not; the buffer is unmapped again. */
    size_t pack_pixels_wrong(size_t pixels, uint32_t row, uint32_t width, const uint8_t rgba[4])
    {
        const uint8_t *mapped = static_cast<const uint8_t *>(
            glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, (GLsizeiptr)(pixels * 4), GL_MAP_READ_BIT));
        if (!mapped)
            return pixels;
        static const uint8_t kept[4] = { 0xEE, 0xEE, 0xEE, 0xEE };
        size_t wrong = 0;
        for (size_t i = 0; i < pixels; ++i)
            wrong += memcmp(&mapped[4 * i], i % row >= width ? kept : rgba, 4) != 0;
        glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
        return wrong;
    }
};

/* ---- Storage ---- */

TEST_F(renderbuffer_test, storage_commands_check_in_order_and_record_what_they_made)
{
    struct storage_case {
        const char *what;
        std::function<void()> call;
        gles_test_error error;
        std::function<bool()> holds;
    };
    new_renderbuffer();
    const storage_case cases[] = {
        { "no storage yet reports GL_RGBA4 and size 0", [] {}, no_error,
          [&] { return parameter(GL_RENDERBUFFER_INTERNAL_FORMAT) == GL_RGBA4 && parameter(GL_RENDERBUFFER_WIDTH) == 0 &&
                       parameter(GL_RENDERBUFFER_RED_SIZE) == 0; } },
        { "width 0 is storage without surface",
          [] { glRenderbufferStorage(GL_RENDERBUFFER, GL_RGB565, 0, 16); }, no_error,
          [&] { return parameter(GL_RENDERBUFFER_INTERNAL_FORMAT) == GL_RGB565 && parameter(GL_RENDERBUFFER_WIDTH) == 0 &&
                       parameter(GL_RENDERBUFFER_HEIGHT) == 16 && bound()->slot.fb.tmpl == nullptr; } },
        { "8192 is the largest size",
          [] { glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 8192, 1); }, no_error,
          [&] { return parameter(GL_RENDERBUFFER_WIDTH) == 8192 && bound()->slot.fb.tmpl != nullptr; } },
        { "8193 is too large and changes nothing",
          [] { glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 8193, 1); }, err(GLES_INVALID_VALUE, 80),
          [&] { return parameter(GL_RENDERBUFFER_WIDTH) == 8192; } },
        { "a negative width is reported before a negative height",
          [] { glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, -1, -1); }, err(GLES_INVALID_VALUE, 30), [] { return true; } },
        { "then the negative height",
          [] { glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 1, -1); }, err(GLES_INVALID_VALUE, 31), [] { return true; } },
        { "an unsized format is refused",
          [] { glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA, 4, 4); }, err(GLES_INVALID_ENUM, 34), [] { return true; } },
        { "a wrong target is refused",
          [] { glRenderbufferStorage(GL_TEXTURE_2D, GL_RGBA8, 4, 4); }, err(GLES_INVALID_ENUM, 53), [] { return true; } },
        { "17 samples are refused before the target",
          [] { glRenderbufferStorageMultisample(GL_TEXTURE_2D, 17, GL_RGBA8, 4, 4); }, err(GLES_INVALID_OPERATION, 163),
          [] { return true; } },
        { "2 samples become the 4 the format has",
          [] { glRenderbufferStorageMultisample(GL_RENDERBUFFER, 2, GL_RGBA8, 8, 4); }, no_error,
          [&] { return parameter(GL_RENDERBUFFER_SAMPLES) == 4 && bound()->slot.fb.depth == 1 &&
                       cobj_surface_template_get_depth(bound()->slot.fb.tmpl) == 4 &&
                       !(bound()->flags & GLES_RENDERBUFFER_IMPLICIT_RESOLVE); } },
        { "negative samples",
          [] { glRenderbufferStorageMultisample(GL_RENDERBUFFER, -1, GL_RGBA8, 4, 4); }, err(GLES_INVALID_VALUE, 164),
          [&] { return parameter(GL_RENDERBUFFER_SAMPLES) == 4; } },
        { "the implicit-resolve form refuses 17 as a value",
          [] { glRenderbufferStorageMultisampleEXT(GL_RENDERBUFFER, 17, GL_RGBA8, 4, 4); }, err(GLES_INVALID_VALUE, 163),
          [] { return true; } },
        { "the implicit-resolve form keeps single-sample surfaces",
          [] { glRenderbufferStorageMultisampleEXT(GL_RENDERBUFFER, 4, GL_RGBA8, 4, 4); }, no_error,
          [&] { return parameter(GL_RENDERBUFFER_SAMPLES) == 4 && cobj_surface_template_get_depth(bound()->slot.fb.tmpl) == 1 &&
                       (bound()->flags & GLES_RENDERBUFFER_IMPLICIT_RESOLVE); } },
        { "plain storage clears the implicit resolve",
          [] { glRenderbufferStorage(GL_RENDERBUFFER, GL_RGB10_A2, 3, 5); }, no_error,
          [&] { return parameter(GL_RENDERBUFFER_SAMPLES) == 0 && parameter(GL_RENDERBUFFER_RED_SIZE) == 10 &&
                       parameter(GL_RENDERBUFFER_ALPHA_SIZE) == 2 && parameter(GL_RENDERBUFFER_DEPTH_SIZE) == 0 &&
                       !(bound()->flags & GLES_RENDERBUFFER_IMPLICIT_RESOLVE); } },
        { "GL_DEPTH32F_STENCIL8 is two surfaces",
          [] { glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH32F_STENCIL8, 4, 4); }, no_error,
          [&] { return bound()->slot.fb.tmpl && bound()->slot.fb.stencil_template && bound()->slot.fb.stencil_tracker &&
                       parameter(GL_RENDERBUFFER_STENCIL_SIZE) == 8 && parameter(GL_RENDERBUFFER_DEPTH_SIZE) == 32 &&
                       parameter(GL_RENDERBUFFER_RED_SIZE) == 0; } },
        { "GL_DEPTH24_STENCIL8 is one",
          [] { glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, 4, 4); }, no_error,
          [&] { return bound()->slot.fb.stencil_template == nullptr && parameter(GL_RENDERBUFFER_STENCIL_SIZE) == 8 &&
                       parameter(GL_RENDERBUFFER_DEPTH_SIZE) == 24; } },
        { "an unknown pname", [&] { parameter(GL_TEXTURE_WIDTH); }, err(GLES_INVALID_ENUM, 11), [] { return true; } },
        { "a null output", [] { glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_WIDTH, nullptr); },
          err(GLES_INVALID_VALUE, 61), [] { return true; } },
        { "nothing bound", [] { glBindRenderbuffer(GL_RENDERBUFFER, 0); glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 1, 1); },
          err(GLES_INVALID_OPERATION, 101), [&] { return parameter(GL_RENDERBUFFER_WIDTH) == -1; } },
        { "binding a wrong target", [] { glBindRenderbuffer(GL_FRAMEBUFFER, 1); }, err(GLES_INVALID_ENUM, 53),
          [&] { return bound() == nullptr; } },
    };
    for (const storage_case &c : cases) {
        c.call();
        const gles_test_error e = take_error();
        EXPECT_EQ(e, c.error) << c.what;
        EXPECT_TRUE(c.holds()) << c.what;
        glGetError();
    }
}

/* The formats each API accepts follow from the table's flags: every row
 * flagged for the API's renderbuffers is found by its enum, and the enums
 * are exactly the two lists of the documented behaviour. */
TEST_F(renderbuffer_test, accepted_formats_are_the_flagged_rows)
{
    const std::set<GLenum> es2 = {
        GL_RGB8, GL_RGBA8, GL_RGBA4, GL_RGB565, GL_RGB5_A1, GL_DEPTH_COMPONENT16, GL_DEPTH_COMPONENT24,
        GL_DEPTH24_STENCIL8, GL_STENCIL_INDEX8, GL_DEPTH_COMPONENT32F, GL_DEPTH32F_STENCIL8, GL_RGB10_A2, GL_R8,
        GL_RG8, GL_R16F, GL_RG16F, GL_RGB16F, GL_RGBA16F, GL_R32F, GL_RG32F, GL_RGBA32F, GL_R11F_G11F_B10F,
        GL_SRGB8_ALPHA8, GL_RGB10_A2UI, GL_RGBA32UI, GL_RG32UI, GL_R32UI, GL_RGBA16UI, GL_RG16UI, GL_R16UI,
        GL_RGBA8UI, GL_RG8UI, GL_R8UI, GL_RGBA32I, GL_RG32I, GL_R32I, GL_RGBA16I, GL_RG16I, GL_R16I, GL_RGBA8I,
        GL_RG8I, GL_R8I,
    };
    const std::set<GLenum> es1 = {
        GL_RGB8, GL_RGBA8, GL_RGBA4, GL_RGB565, GL_RGB5_A1, GL_DEPTH_COMPONENT16, GL_DEPTH_COMPONENT24,
        GL_DEPTH24_STENCIL8, GL_STENCIL_INDEX8, GL_SRGB8_ALPHA8,
    };
    EXPECT_EQ(es2.size(), 42u);
    EXPECT_EQ(es1.size(), 10u);
    for (uint32_t api = 0; api < 2; ++api) {
        const uint32_t flag = api ? GLES_FORMAT_FLAG_ES2_RENDERBUFFER : GLES_FORMAT_FLAG_ES1_RENDERBUFFER;
        std::set<GLenum> found;
        for (gles_format_index row = 1; row <= GLES_FORMAT_LAST_ROW; ++row) {
            const gles_format_row *r = gles_format_row_get(row);
            if (!(r->flags & flag) || (r->flags & GLES_FORMAT_FLAG_COMPRESSED))
                continue;
            found.insert(r->internal_format);
            const gles_format_index first = gles_format_find_renderbuffer(r->internal_format, api);
            EXPECT_NE(first, 0u) << row;
            EXPECT_LE(first, row) << "the first flagged row of the enum is taken";
        }
        EXPECT_EQ(found, api ? es2 : es1) << "api " << api;
    }

    /* An ES 1.1 context refuses what only ES 2.0+ renders into. */
    gles_context *es1_ctx = create(1, 1);
    ASSERT_NE(es1_ctx, nullptr);
    gles_test_set_current_context(es1_ctx);
    GLuint name = 0;
    glGenRenderbuffersOES(1, &name);
    glBindRenderbufferOES(GL_RENDERBUFFER, name);
    glRenderbufferStorageOES(GL_RENDERBUFFER, GL_R8, 2, 2);
    EXPECT_EQ(gles_test_recorded(*es1_ctx), err(GLES_INVALID_ENUM, 34));
    glGetError();
    glRenderbufferStorageOES(GL_RENDERBUFFER, GL_RGB565, 2, 2);
    EXPECT_EQ(gles_test_recorded(*es1_ctx), no_error);
    /* The OES attachment forms; ES 1.1 has no depth-stencil point. */
    GLuint fbo = 0;
    glGenFramebuffersOES(1, &fbo);
    glBindFramebufferOES(GL_FRAMEBUFFER, fbo);
    glFramebufferRenderbufferOES(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, name);
    EXPECT_EQ(gles_test_recorded(*es1_ctx), err(GLES_INVALID_ENUM, 97));
    glGetError();
    glFramebufferRenderbufferOES(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, name);
    EXPECT_EQ(glCheckFramebufferStatusOES(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
    GLint type = 0;
    glGetFramebufferAttachmentParameterivOES(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                             GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE, &type);
    EXPECT_EQ(type, GL_RENDERBUFFER);
    EXPECT_EQ(gles_test_recorded(*es1_ctx), no_error);
    glDeleteFramebuffersOES(1, &fbo);
    glDeleteRenderbuffersOES(1, &name);
    gles_test_set_current_context(ctx);
    gles_context_delete(es1_ctx);
}

TEST_F(renderbuffer_test, names_binding_and_deletion_while_attached)
{
    GLuint names[2] = {};
    glGenRenderbuffers(2, names);
    EXPECT_FALSE(glIsRenderbuffer(names[0])) << "a generated name is no object until bound";
    glBindRenderbuffer(GL_RENDERBUFFER, names[0]);
    EXPECT_TRUE(glIsRenderbuffer(names[0]));
    GLint binding = 0;
    glGetIntegerv(GL_RENDERBUFFER_BINDING, &binding);
    EXPECT_EQ(binding, (GLint)names[0]);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 4, 4);
    glGenRenderbuffers(-1, names);
    EXPECT_EQ(take_error(), err(GLES_INVALID_VALUE, 64));
    glDeleteRenderbuffers(1, nullptr);
    EXPECT_EQ(take_error(), err(GLES_INVALID_VALUE, 59));

    /* Attached to a framebuffer that is bound no more: the attachment
     * stays, the name goes, the binding is cleared. */
    const GLuint fbo = new_framebuffer();
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, names[0]);
    EXPECT_EQ(take_error(), no_error);
    EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
    gles_framebuffer *fb = ctx->fb.draw;
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteRenderbuffers(1, names);
    EXPECT_FALSE(glIsRenderbuffer(names[0]));
    glGetIntegerv(GL_RENDERBUFFER_BINDING, &binding);
    EXPECT_EQ(binding, 0);
    EXPECT_EQ(fb->points[0].type, (uint32_t)GLES_FB_ATTACH_RENDERBUFFER);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);

    /* Attached to the bound framebuffer: deleting detaches. */
    glBindRenderbuffer(GL_RENDERBUFFER, names[1]);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT16, 4, 4);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, names[1]);
    EXPECT_EQ(fb->points[GLES_FB_POINT_DEPTH].type, (uint32_t)GLES_FB_ATTACH_RENDERBUFFER);
    glDeleteRenderbuffers(1, &names[1]);
    EXPECT_EQ(fb->points[GLES_FB_POINT_DEPTH].type, (uint32_t)GLES_FB_ATTACH_NONE);
    EXPECT_EQ(take_error(), no_error);
    glDeleteFramebuffers(1, &fbo);
}

TEST_F(renderbuffer_test, redefined_storage_reaches_the_attachments_and_other_contexts)
{
    gles_context *other = create(3, 2, ctx);
    ASSERT_NE(other, nullptr);
    const GLuint name = new_renderbuffer();
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 8, 8);
    const GLuint fbo = new_framebuffer();
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, name);
    EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
    EXPECT_EQ(ctx->fb.draw->width, 8u);

    gles_test_set_current_context(other);
    glBindRenderbuffer(GL_RENDERBUFFER, name);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGB565, 3, 2);
    EXPECT_EQ(gles_test_recorded(*other), no_error);
    gles_test_set_current_context(ctx);

    /* The first context takes the new storage over when it binds the
     * framebuffer and the renderbuffer again. */
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glBindRenderbuffer(GL_RENDERBUFFER, name);
    EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
    EXPECT_EQ(ctx->fb.draw->width, 3u);
    EXPECT_EQ(ctx->fb.draw->points[0].format, gles_format_find_renderbuffer(GL_RGB565, 1));
    EXPECT_EQ(parameter(GL_RENDERBUFFER_INTERNAL_FORMAT), GL_RGB565);
    glDeleteFramebuffers(1, &fbo);
    glDeleteRenderbuffers(1, &name);
    gles_context_delete(other);
    gles_test_set_current_context(ctx);
}

TEST_F(renderbuffer_test, shader_copies_get_storage_made_for_shaders_once)
{
    new_renderbuffer();
    gles_renderbuffer_instance *instance = bound();
    gles_renderbuffer *rb = gles_renderbuffer_of(instance);
    const uint32_t version = rb->base.version;
    EXPECT_EQ(gles_renderbuffer_prepare_shader_copy(instance), 0) << "no storage";
    EXPECT_EQ(rb->base.version, version + 1);
    EXPECT_FALSE(instance->flags & GLES_RENDERBUFFER_PLAIN);

    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 4, 4);
    cobj_surface_template *old = instance->slot.fb.tmpl;
    cobj_surface_instance *surface = cobj_surface_template_get_instance(old);
    const uint64_t bytes = surface->planes[0].offset + surface->planes[0].size;
    cobj_surface_mapping *m = nullptr;
    ASSERT_EQ(cobj_surface_map(&m, surface, &surface->planes[0].memory, 0, bytes), 0);
    cobj_surface_mapping_mark_written(m);
    for (uint64_t i = 0; i < bytes; ++i)
        static_cast<uint8_t *>(m->mapping.cpu)[i] = (uint8_t)(i * 7 + 1);
    cmem_mapping_sync_to_gpu(&m->mapping);
    cobj_surface_unmap(m);
    const std::vector<uint8_t> before = read_storage(surface, bytes);
    cobj_surface_instance_release(surface);


    /* A failed copy keeps the old storage and its contents, leaves the
     * flag clear and the version as it was, so the next copy tries again. */
    const uint32_t version_before_copy = rb->base.version;
    glesp_renderbuffer_copy_fail = 1;
    EXPECT_EQ(gles_renderbuffer_prepare_shader_copy(instance), 3);
    EXPECT_FALSE(instance->flags & GLES_RENDERBUFFER_PLAIN);
    EXPECT_FALSE(rb->base.flags & GLES_RENDERBUFFER_PLAIN);
    EXPECT_EQ(rb->base.version, version_before_copy);
    ASSERT_EQ(instance->slot.fb.tmpl, old);
    EXPECT_EQ(rb->storage.tmpl, old);
    cobj_surface_instance *kept = cobj_surface_template_get_instance(old);
    EXPECT_EQ(read_storage(kept, bytes), before);
    cobj_surface_instance_release(kept);

    EXPECT_EQ(gles_renderbuffer_prepare_shader_copy(instance), 0);
    EXPECT_TRUE(instance->flags & GLES_RENDERBUFFER_PLAIN);
    EXPECT_GT(rb->base.version, version_before_copy) << "the slot changed";
    cobj_surface_template *made = instance->slot.fb.tmpl;
    ASSERT_NE(made, old);
    cobj_surface_instance *copy = cobj_surface_template_get_instance(made);
    EXPECT_EQ(read_storage(copy, bytes), before) << "the new storage starts with the old contents";
    cobj_surface_instance_release(copy);
    EXPECT_EQ(gles_renderbuffer_prepare_shader_copy(instance), 0);
    EXPECT_EQ(instance->slot.fb.tmpl, made) << "made once";
}

/* ---- Attachment commands ---- */

TEST_F(renderbuffer_test, attachment_commands_check_their_arguments)
{
    auto texture = [&](GLenum target) {
        GLuint name = 0;
        glGenTextures(1, &name);
        glBindTexture(target, name);
        return name;
    };
    const GLuint flat = texture(GL_TEXTURE_2D);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    const GLuint cube = texture(GL_TEXTURE_CUBE_MAP);
    const GLuint array = texture(GL_TEXTURE_2D_ARRAY);
    const GLuint cube_array = texture(GL_TEXTURE_CUBE_MAP_ARRAY);
    const GLuint external = texture(GL_TEXTURE_EXTERNAL_OES);
    const GLuint rb = new_renderbuffer();
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, 4, 4);
    ASSERT_EQ(take_error(), no_error);
    const GLuint fbo = new_framebuffer();
    gles_framebuffer *fb = ctx->fb.draw;
    const gles_fb_attachment &colour0 = fb->points[0];

    struct attach_case {
        const char *what;
        std::function<void()> call;
        gles_test_error error;
        std::function<bool()> holds;
    };
    const attach_case cases[] = {
        { "GL_TEXTURE_2D allows level 13", [&] { glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, flat, 13); },
          no_error, [&] { return colour0.type == GLES_FB_ATTACH_TEXTURE && colour0.level == 13; } },
        { "a cube face stops at 12",
          [&] { glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_CUBE_MAP_POSITIVE_Y, cube, 13); },
          err(GLES_INVALID_VALUE, 77), [&] { return colour0.level == 13; } },
        { "a cube face", [&] { glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_TEXTURE_CUBE_MAP_NEGATIVE_X, cube, 0); },
          no_error, [&] { return fb->points[1].face == 1; } },
        { "a cube map as GL_TEXTURE_2D", [&] { glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, cube, 0); },
          err(GLES_INVALID_OPERATION, 96), [] { return true; } },
        { "a 2D array as GL_TEXTURE_2D attaches layer 0",
          [&] { glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT2, GL_TEXTURE_2D, array, 0); }, no_error,
          [&] { return fb->points[2].type == GLES_FB_ATTACH_TEXTURE && fb->points[2].layer == 0; } },
        { "an unknown texture", [&] { glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 999, 0); },
          err(GLES_INVALID_OPERATION, 66), [] { return true; } },
        { "an external texture only on colour 0",
          [&] { glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_TEXTURE_EXTERNAL_OES, external, 0); },
          err(GLES_INVALID_OPERATION, 96), [] { return true; } },
        { "colour 4 is an operation error", [&] { glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT4, GL_TEXTURE_2D, flat, 0); },
          err(GLES_INVALID_OPERATION, 97), [] { return true; } },
        { "a non-attachment is an enum error", [&] { glFramebufferTexture2D(GL_FRAMEBUFFER, GL_BACK, GL_TEXTURE_2D, flat, 0); },
          err(GLES_INVALID_ENUM, 97), [] { return true; } },
        { "a bad textarget", [&] { glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_3D, flat, 0); },
          err(GLES_INVALID_ENUM, 96), [] { return true; } },
        { "multisampled render-to-texture only on colour 0",
          [&] { glFramebufferTexture2DMultisampleEXT(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, flat, 0, 4); },
          err(GLES_INVALID_ENUM, 97), [] { return true; } },
        { "multisampled render-to-texture resolves implicitly",
          [&] { glFramebufferTexture2DMultisampleEXT(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, flat, 0, 2); },
          no_error, [&] { return colour0.samples == 4 && colour0.implicit_resolve; } },
        { "layer 13 of a cube map array is cube 2, face 1",
          [&] { glFramebufferTextureLayer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT3, cube_array, 0, 13); }, no_error,
          [&] { return fb->points[3].layer == 2 && fb->points[3].face == 1; } },
        { "layer 256 of an array", [&] { glFramebufferTextureLayer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT3, array, 0, 256); },
          err(GLES_INVALID_VALUE, 160), [] { return true; } },
        { "a 2D texture has no layers", [&] { glFramebufferTextureLayer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT3, flat, 0, 0); },
          err(GLES_INVALID_OPERATION, 96), [] { return true; } },
        { "base view 254 with 2 views",
          [&] { glFramebufferTextureMultiviewOVR(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT3, array, 0, 254, 2); }, no_error,
          [&] { return fb->points[3].layer == 254 && fb->points[3].views == 2; } },
        { "base view 254 with 3 views",
          [&] { glFramebufferTextureMultiviewOVR(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT3, array, 0, 254, 3); },
          err(GLES_INVALID_VALUE, 160), [] { return true; } },
        { "4 views, GL_MAX_VIEWS_OVR",
          [&] { glFramebufferTextureMultiviewOVR(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT3, array, 0, 0, 4); }, no_error,
          [&] { return fb->points[3].layer == 0 && fb->points[3].views == 4; } },
        { "5 views", [&] { glFramebufferTextureMultiviewOVR(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT3, array, 0, 0, 5); },
          err(GLES_INVALID_VALUE, 78), [] { return true; } },
        { "a layered cube map covers its six faces",
          [&] { glFramebufferTexture(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, cube, 0); }, no_error,
          [&] { return fb->points[1].layered && fb->points[1].image_count == 6; } },
        { "the renderbuffer target is checked for a name",
          [&] { glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_2D, rb); },
          err(GLES_INVALID_ENUM, 100), [] { return true; } },
        { "an unknown renderbuffer", [&] { glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, 777); },
          err(GLES_INVALID_OPERATION, 99), [] { return true; } },
        { "depth-stencil attaches both points",
          [&] { glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, rb); }, no_error,
          [&] { return fb->points[GLES_FB_POINT_DEPTH].type == GLES_FB_ATTACH_RENDERBUFFER &&
                       fb->points[GLES_FB_POINT_STENCIL].type == GLES_FB_ATTACH_RENDERBUFFER; } },
        { "renderbuffer 0 detaches whatever the target",
          [&] { glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_STENCIL_ATTACHMENT, GL_TEXTURE_2D, 0); }, no_error,
          [&] { return fb->points[GLES_FB_POINT_STENCIL].type == GLES_FB_ATTACH_NONE &&
                       fb->points[GLES_FB_POINT_DEPTH].type == GLES_FB_ATTACH_RENDERBUFFER; } },
        { "texture 0 detaches", [&] { glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT2, GL_TEXTURE_2D, 0, 0); },
          no_error, [&] { return fb->points[2].type == GLES_FB_ATTACH_NONE; } },
        { "a bad framebuffer target", [&] { glFramebufferTexture2D(GL_TEXTURE_2D, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, flat, 0); },
          err(GLES_INVALID_ENUM, 53), [] { return true; } },
        { "the default framebuffer takes no attachments",
          [&] { glBindFramebuffer(GL_FRAMEBUFFER, 0);
                glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, rb);
                glBindFramebuffer(GL_FRAMEBUFFER, fbo); },
          err(GLES_INVALID_OPERATION, 95), [] { return true; } },
    };
    for (const attach_case &c : cases) {
        c.call();
        EXPECT_EQ(take_error(), c.error) << c.what;
        EXPECT_TRUE(c.holds()) << c.what;
    }
    glDeleteFramebuffers(1, &fbo);
    const GLuint textures[] = { flat, cube, array, cube_array, external };
    glDeleteTextures(5, textures);
    glDeleteRenderbuffers(1, &rb);
}

/* ---- Invalidation ---- */

TEST_F(renderbuffer_test, invalidation_drops_whole_attachments_of_complete_framebuffers)
{
    const GLuint rb = new_renderbuffer();
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 8, 8);
    const GLuint fbo = new_framebuffer();
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rb);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
    cframe_manager *m = ctx->fb.draw->manager;
    const GLenum colour = GL_COLOR_ATTACHMENT0, depth = GL_DEPTH_ATTACHMENT, bad_default = GL_COLOR,
                 colour5 = GL_COLOR_ATTACHMENT0 + 5;
    struct invalidate_case {
        const char *what;
        std::function<void()> call;
        gles_test_error error;
        bool dropped;
    };
    const invalidate_case cases[] = {
        { "an unattached point", [&] { glInvalidateFramebuffer(GL_FRAMEBUFFER, 1, &depth); }, no_error, false },
        { "half the framebuffer",
          [&] { glInvalidateSubFramebuffer(GL_FRAMEBUFFER, 1, &colour, 0, 0, 4, 8); }, no_error, false },
        { "a rectangle beyond the framebuffer",
          [&] { glInvalidateSubFramebuffer(GL_FRAMEBUFFER, 1, &colour, -10, 0, 40, 40); }, no_error, true },
        { "the whole attachment", [&] { glInvalidateFramebuffer(GL_FRAMEBUFFER, 1, &colour); }, no_error, true },
        { "discarding through GL_DRAW_FRAMEBUFFER",
          [&] { glDiscardFramebufferEXT(GL_DRAW_FRAMEBUFFER, 1, &colour); }, err(GLES_INVALID_ENUM, 53), false },
        { "discarding", [&] { glDiscardFramebufferEXT(GL_FRAMEBUFFER, 1, &colour); }, no_error, true },
        { "a default-framebuffer name", [&] { glInvalidateFramebuffer(GL_FRAMEBUFFER, 1, &bad_default); },
          err(GLES_INVALID_ENUM, 97), false },
        { "colour 5", [&] { glInvalidateFramebuffer(GL_FRAMEBUFFER, 1, &colour5); }, err(GLES_INVALID_OPERATION, 97),
          false },
        { "a negative count", [&] { glInvalidateFramebuffer(GL_FRAMEBUFFER, -1, &colour); },
          err(GLES_INVALID_VALUE, 158), false },
        { "no list", [&] { glInvalidateFramebuffer(GL_FRAMEBUFFER, 1, nullptr); }, err(GLES_INVALID_VALUE, 59), false },
        { "a negative height",
          [&] { glInvalidateSubFramebuffer(GL_FRAMEBUFFER, 1, &colour, 0, 0, 8, -1); }, err(GLES_INVALID_VALUE, 31),
          false },
        { "an incomplete framebuffer is accepted silently",
          [&] { glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 0, 0); glInvalidateFramebuffer(GL_FRAMEBUFFER, 1, &colour); },
          no_error, false },
    };
    for (const invalidate_case &c : cases) {
        glClear(GL_COLOR_BUFFER_BIT); /* the colour is defined again */
        glGetError();
        m->invalidated = 0;
        c.call();
        EXPECT_EQ(take_error(), c.error) << c.what;
        EXPECT_EQ((m->invalidated & 1u) != 0, c.dropped) << c.what;
    }
    glDeleteFramebuffers(1, &fbo);
    glDeleteRenderbuffers(1, &rb);
}

/* ---- Framebuffer queries ---- */

TEST_F(renderbuffer_test, attachment_parameters_answer_per_point)
{
    const GLuint rbs[2] = { new_renderbuffer(), 0 };
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, 4, 4);
    GLuint other = new_renderbuffer();
    glRenderbufferStorage(GL_RENDERBUFFER, GL_STENCIL_INDEX8, 4, 4);
    GLuint colour = new_renderbuffer();
    glRenderbufferStorage(GL_RENDERBUFFER, GL_SRGB8_ALPHA8, 4, 4);
    GLuint cube = 0;
    glGenTextures(1, &cube);
    glBindTexture(GL_TEXTURE_CUBE_MAP, cube);
    const GLuint fbo = new_framebuffer();
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, rbs[0]);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_TEXTURE_CUBE_MAP_NEGATIVE_Y, cube, 2);
    ASSERT_EQ(take_error(), no_error);
    struct query_case {
        const char *what;
        GLenum attachment, pname;
        GLint value;
        gles_test_error error;
    };
    const query_case cases[] = {
        { "an empty point has no name", GL_COLOR_ATTACHMENT2, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, 0, no_error },
        { "nor a type", GL_COLOR_ATTACHMENT2, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE, GL_NONE, no_error },
        { "nor a level", GL_COLOR_ATTACHMENT2, GL_FRAMEBUFFER_ATTACHMENT_TEXTURE_LEVEL, -1,
          err(GLES_INVALID_OPERATION, 92) },
        { "a renderbuffer", GL_COLOR_ATTACHMENT0, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE, GL_RENDERBUFFER, no_error },
        { "its name", GL_COLOR_ATTACHMENT0, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, (GLint)colour, no_error },
        { "its encoding", GL_COLOR_ATTACHMENT0, GL_FRAMEBUFFER_ATTACHMENT_COLOR_ENCODING, GL_SRGB, no_error },
        { "its red bits", GL_COLOR_ATTACHMENT0, GL_FRAMEBUFFER_ATTACHMENT_RED_SIZE, 8, no_error },
        { "its component type", GL_COLOR_ATTACHMENT0, GL_FRAMEBUFFER_ATTACHMENT_COMPONENT_TYPE, GL_UNSIGNED_NORMALIZED,
          no_error },
        { "a renderbuffer has no level", GL_COLOR_ATTACHMENT0, GL_FRAMEBUFFER_ATTACHMENT_TEXTURE_LEVEL, -1,
          err(GLES_INVALID_ENUM, 98) },
        { "a cube face", GL_COLOR_ATTACHMENT1, GL_FRAMEBUFFER_ATTACHMENT_TEXTURE_CUBE_MAP_FACE,
          GL_TEXTURE_CUBE_MAP_NEGATIVE_Y, no_error },
        { "its level", GL_COLOR_ATTACHMENT1, GL_FRAMEBUFFER_ATTACHMENT_TEXTURE_LEVEL, 2, no_error },
        { "its texture", GL_COLOR_ATTACHMENT1, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, (GLint)cube, no_error },
        { "depth and stencil of one object", GL_DEPTH_STENCIL_ATTACHMENT, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME,
          (GLint)rbs[0], no_error },
        { "its depth bits", GL_DEPTH_STENCIL_ATTACHMENT, GL_FRAMEBUFFER_ATTACHMENT_DEPTH_SIZE, 24, no_error },
        { "its stencil bits", GL_STENCIL_ATTACHMENT, GL_FRAMEBUFFER_ATTACHMENT_STENCIL_SIZE, 8, no_error },
        { "no component type for both", GL_DEPTH_STENCIL_ATTACHMENT, GL_FRAMEBUFFER_ATTACHMENT_COMPONENT_TYPE, -1,
          err(GLES_INVALID_OPERATION, 98) },
        { "a default-framebuffer name", GL_COLOR, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE, -1, err(GLES_INVALID_ENUM, 97) },
        { "colour 4", GL_COLOR_ATTACHMENT0 + 4, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE, -1,
          err(GLES_INVALID_OPERATION, 97) },
    };
    for (const query_case &c : cases) {
        GLint v = -1;
        glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, c.attachment, c.pname, &v);
        EXPECT_EQ(take_error(), c.error) << c.what;
        EXPECT_EQ(v, c.value) << c.what;
    }
    /* Different objects on depth and stencil. */
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_STENCIL_ATTACHMENT, GL_RENDERBUFFER, other);
    GLint v = -1;
    glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT,
                                          GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, &v);
    EXPECT_EQ(take_error(), err(GLES_INVALID_OPERATION, 168));
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &cube);
    const GLuint all[] = { rbs[0], other, colour };
    glDeleteRenderbuffers(3, all);
}

TEST_F(renderbuffer_test, default_parameters_sample_positions_and_framebuffer_bits)
{
    GLint bits = -1;
    const GLuint fbo = new_framebuffer();
    glGetIntegerv(GL_RED_BITS, &bits);
    EXPECT_EQ(take_error(), err(GLES_INVALID_FRAMEBUFFER_OPERATION, 95)) << "an incomplete framebuffer has no bits";
    glGetIntegerv(GL_SAMPLES, &bits);
    EXPECT_EQ(take_error(), no_error);
    EXPECT_EQ(bits, 0);

    struct parameter_case {
        GLenum pname;
        GLint value;
        gles_test_error error;
        GLint stored;
    };
    const parameter_case cases[] = {
        { GL_FRAMEBUFFER_DEFAULT_WIDTH, 8192, no_error, 8192 },
        { GL_FRAMEBUFFER_DEFAULT_WIDTH, 8193, err(GLES_INVALID_VALUE, 80), 8192 },
        { GL_FRAMEBUFFER_DEFAULT_WIDTH, -1, err(GLES_INVALID_VALUE, 30), 8192 },
        { GL_FRAMEBUFFER_DEFAULT_HEIGHT, -1, err(GLES_INVALID_VALUE, 31), 0 },
        { GL_FRAMEBUFFER_DEFAULT_LAYERS, 256, no_error, 256 },
        { GL_FRAMEBUFFER_DEFAULT_LAYERS, 257, err(GLES_INVALID_VALUE, 299), 256 },
        { GL_FRAMEBUFFER_DEFAULT_LAYERS, -1, err(GLES_INVALID_VALUE, 298), 256 },
        { GL_FRAMEBUFFER_DEFAULT_SAMPLES, 17, err(GLES_INVALID_VALUE, 163), 0 },
        { GL_FRAMEBUFFER_DEFAULT_SAMPLES, 3, no_error, 3 },
        { GL_FRAMEBUFFER_DEFAULT_FIXED_SAMPLE_LOCATIONS, 2, err(GLES_INVALID_VALUE, 65), 0 },
        { GL_TEXTURE_WIDTH, 1, err(GLES_INVALID_ENUM, 11), -1 },
    };
    for (const parameter_case &c : cases) {
        glFramebufferParameteri(GL_FRAMEBUFFER, c.pname, c.value);
        EXPECT_EQ(take_error(), c.error) << std::hex << c.pname << std::dec << " " << c.value;
        GLint stored = -1;
        glGetFramebufferParameteriv(GL_FRAMEBUFFER, c.pname, &stored);
        glGetError();
        EXPECT_EQ(stored, c.stored) << std::hex << c.pname << std::dec << " " << c.value;
    }
    EXPECT_EQ(ctx->fb.draw->default_samples_selected, 4u) << "3 samples are made 4";

    /* A 4-sample framebuffer without attachments: the standard pattern,
     * turned with the surface. */
    glFramebufferParameteri(GL_FRAMEBUFFER, GL_FRAMEBUFFER_DEFAULT_HEIGHT, 16);
    glFramebufferParameteri(GL_FRAMEBUFFER, GL_FRAMEBUFFER_DEFAULT_LAYERS, 0);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
    GLfloat position[2] = { -1, -1 };
    glGetMultisamplefv(GL_SAMPLE_POSITION, 0, position);
    EXPECT_EQ(take_error(), no_error);
    EXPECT_FLOAT_EQ(position[0], 0.375f);
    EXPECT_FLOAT_EQ(position[1], 0.125f);
    ctx->fb.draw->rotation = 2;
    glGetMultisamplefv(GL_SAMPLE_POSITION, 0, position);
    EXPECT_FLOAT_EQ(position[0], 0.625f);
    EXPECT_FLOAT_EQ(position[1], 0.875f);
    ctx->fb.draw->rotation = 0;
    glGetMultisamplefv(GL_SAMPLE_POSITION, 4, position);
    EXPECT_EQ(take_error(), err(GLES_INVALID_VALUE, 12));
    glGetMultisamplefv(GL_SAMPLES, 0, position);
    EXPECT_EQ(take_error(), err(GLES_INVALID_ENUM, 11));

    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glFramebufferParameteri(GL_FRAMEBUFFER, GL_FRAMEBUFFER_DEFAULT_WIDTH, 4);
    EXPECT_EQ(take_error(), err(GLES_INVALID_OPERATION, 204));
    glDeleteFramebuffers(1, &fbo);
}

/* ---- On the simulated GPU ---- */

TEST_F(renderbuffer_test, a_cleared_renderbuffer_framebuffer_reads_back_the_clear_colour)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    const uint32_t width = 19, height = 7;
    GLuint rbs[2] = {};
    glGenRenderbuffers(2, rbs);
    glBindRenderbuffer(GL_RENDERBUFFER, rbs[1]);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT16, width, height);
    glBindRenderbuffer(GL_RENDERBUFFER, rbs[0]);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
    const GLuint fbo = new_framebuffer();
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rbs[0]);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, rbs[1]);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
    const uint64_t modelled = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_FRAGMENT).modelled;
    glClearColor(0.25f, 0.5f, 0.75f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    /* Depth is not kept: the frame writes colour back only. */
    const GLenum depth = GL_DEPTH_ATTACHMENT;
    glInvalidateFramebuffer(GL_FRAMEBUFFER, 1, &depth);
    glFinish();
    ASSERT_EQ(take_error(), no_error);
    EXPECT_GT(zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_FRAGMENT).modelled, modelled);

    /* Read back through GL, with guard pixels around the client buffer. */
    std::vector<uint8_t> pixels((width * height + 2) * 4, 0xEE);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data() + 4);
    ASSERT_EQ(take_error(), no_error);
    size_t wrong = 0;
    for (uint32_t i = 0; i < width * height + 2; ++i) {
        const uint8_t *p = &pixels[4 * i];
        const bool guard = i == 0 || i == width * height + 1;
        wrong += guard ? (p[0] != 0xEE || p[3] != 0xEE)
                       : (p[0] != 0x40 || p[1] != 0x80 || p[2] != 0xBF || p[3] != 0xFF);
    }
    EXPECT_EQ(wrong, 0u);

    /* Into a pixel-pack buffer, after a guard pixel that keeps its bytes. */
    GLuint pbo = 0;
    glGenBuffers(1, &pbo);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, pbo);
    std::vector<uint8_t> initial((width * height + 2) * 4, 0xEE);
    glBufferData(GL_PIXEL_PACK_BUFFER, (GLsizeiptr)initial.size(), initial.data(), GL_STREAM_READ);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, reinterpret_cast<void *>(4));
    ASSERT_EQ(take_error(), no_error);
    const uint8_t *mapped = static_cast<const uint8_t *>(
        glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, (GLsizeiptr)initial.size(), GL_MAP_READ_BIT));
    ASSERT_NE(mapped, nullptr);
    wrong = 0;
    for (uint32_t i = 0; i < width * height + 2; ++i) {
        const uint8_t *p = &mapped[4 * i];
        const bool guard = i == 0 || i == width * height + 1;
        wrong += guard ? (p[0] != 0xEE || p[3] != 0xEE)
                       : (p[0] != 0x40 || p[1] != 0x80 || p[2] != 0xBF || p[3] != 0xFF);
    }
    EXPECT_EQ(wrong, 0u);
    glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
    /* A range past the buffer's end is refused. */
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, reinterpret_cast<void *>(12));
    EXPECT_EQ(take_error(), err(GLES_INVALID_OPERATION, 170));
    glDeleteBuffers(1, &pbo);
    glDeleteFramebuffers(1, &fbo);
    glDeleteRenderbuffers(2, rbs);
}

/* A read into a pixel-pack buffer does not wait for the frame: a copy job
 * queued after the frame's fragment job fills the buffer, and mapping the
 * buffer waits for it. */
TEST_F(renderbuffer_test, a_pack_buffer_read_is_filled_after_the_frame)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    const uint32_t width = 9, height = 5;
    const GLuint rb = new_renderbuffer();
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
    const GLuint fbo = new_framebuffer();
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rb);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
    GLuint pbo = 0;
    glGenBuffers(1, &pbo);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, pbo);
    /* Rows of 12 pixels: the three beyond the rectangle keep their bytes. */
    glPixelStorei(GL_PACK_ROW_LENGTH, 12);
    std::vector<uint8_t> initial(12 * height * 4, 0xEE);
    glBufferData(GL_PIXEL_PACK_BUFFER, (GLsizeiptr)initial.size(), initial.data(), GL_STREAM_READ);
    glClearColor(1.0f, 0.0f, 0.5f, 0.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    ASSERT_EQ(take_error(), no_error);
    /* The read came back while the frame's job is (or is about to be)
     * held on the device: it cannot have waited for it. */
    EXPECT_TRUE(zuno_test_poll([&] { return zuno_sim_atoms_in_flight(cctx->base.fd) > 0; }, 5))
        << "the frame is held";
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    zuno_sim_release_all(cctx->base.fd);
    const uint8_t colour[4] = { 0xFF, 0x00, 0x80, 0x00 };
    EXPECT_EQ(pack_pixels_wrong(initial.size() / 4, 12, width, colour), 0u);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    EXPECT_EQ(take_error(), no_error);
    glDeleteBuffers(1, &pbo);
    glDeleteFramebuffers(1, &fbo);
    glDeleteRenderbuffers(1, &rb);
}

/* A read whose rows leave gaps into a whole pixel-pack buffer that the GPU
 * still reads: the read goes into new memory, the gaps keep the buffer's
 * bytes, and the reader's memory is not written under it. */
TEST_F(renderbuffer_test, a_pack_buffer_read_keeps_the_bytes_between_rows)
{
    const uint32_t width = 9, height = 5, row = 12;
    const GLuint rb = new_renderbuffer();
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
    const GLuint fbo = new_framebuffer();
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rb);
    GLuint pbo = 0;
    glGenBuffers(1, &pbo);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, pbo);
    glPixelStorei(GL_PACK_ROW_LENGTH, row);
    /* Exactly the bytes the read spans: the range is the whole buffer. */
    const size_t size = ((height - 1) * row + width) * 4;
    std::vector<uint8_t> initial(size, 0xEE);
    glBufferData(GL_PIXEL_PACK_BUFFER, (GLsizeiptr)size, initial.data(), GL_STREAM_READ);
    gles_test_reader &reader = hold_reader(GL_PIXEL_PACK_BUFFER);
    glClearColor(0.0f, 1.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    ASSERT_EQ(take_error(), no_error);
    release_reader(reader);
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    zuno_sim_release_all(cctx->base.fd);
    const uint8_t green[4] = { 0x00, 0xFF, 0x00, 0xFF };
    EXPECT_EQ(pack_pixels_wrong(size / 4, row, width, green), 0u);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    EXPECT_EQ(take_error(), no_error);
    glDeleteBuffers(1, &pbo);
    glDeleteFramebuffers(1, &fbo);
    glDeleteRenderbuffers(1, &rb);
}

/* Texture copies check their read source: a read attachment, one sample,
 * and a format the destination can take. */
TEST_F(renderbuffer_test, texture_copies_check_their_read_source)
{
    struct source_case {
        const char *what;
        GLenum format;
        GLsizei samples;
        GLenum read_buffer;
        std::function<void()> copy;
        gles_test_error error;
    };
    auto sub_copy = [] { glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 0, 0, 4, 4); };
    auto copy = [] { glCopyTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 0, 0, 4, 4, 0); };
    const source_case cases[] = {
        { "a matching source", GL_RGBA8, 0, GL_COLOR_ATTACHMENT0, sub_copy, no_error },
        { "a new image from a matching source", GL_RGBA8, 0, GL_COLOR_ATTACHMENT0, copy, no_error },
        { "integers into a normalized texture", GL_RGBA8UI, 0, GL_COLOR_ATTACHMENT0, sub_copy,
          err(GLES_INVALID_OPERATION, 240) },
        { "no read attachment for a new image", GL_RGBA8, 0, GL_NONE, copy, err(GLES_INVALID_OPERATION, 244) },
        { "no read attachment for a sub-copy", GL_RGBA8, 0, GL_NONE, sub_copy, err(GLES_INVALID_OPERATION, 95) },
        { "a multisampled source", GL_RGBA8, 4, GL_COLOR_ATTACHMENT0, sub_copy, err(GLES_INVALID_OPERATION, 163) },
    };
    for (const source_case &c : cases) {
        /* Mutable: glCopyTexImage2D redefines the image. */
        GLuint texture = 0;
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_2D, texture);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        const GLuint rb = new_renderbuffer();
        glRenderbufferStorageMultisample(GL_RENDERBUFFER, c.samples, c.format, 4, 4);
        const GLuint fbo = new_framebuffer();
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rb);
        glReadBuffer(c.read_buffer);
        ASSERT_EQ(glCheckFramebufferStatus(GL_READ_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE) << c.what;
        ASSERT_EQ(take_error(), no_error) << c.what;
        c.copy();
        EXPECT_EQ(take_error(), c.error) << c.what;
        glDeleteFramebuffers(1, &fbo);
        glDeleteRenderbuffers(1, &rb);
        glDeleteTextures(1, &texture);
    }
}

} // namespace
