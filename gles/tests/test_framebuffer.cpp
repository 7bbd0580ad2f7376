/* Framebuffers of real contexts on the simulated device: named framebuffers
 * and their names, completeness, draw and read buffers, the default
 * framebuffers bound to frame managers, flush points, event tracking with
 * the deferred error, clears and fence syncs. */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "cframe/src/zuno_cframe_priv.h"
#include "egl/src/zuno_egl_priv.h"
#include "gles/src/zuno_gles_format.h"
#include "gles/tests/gles_test_util.h"
#include "surface/include/zuno_cobj_surface.h"
#include "tests/zuno_test_wait.h"

namespace {

/* A native RGBA8 word in the linear layout. */
const uint64_t rgba8 = 0x200010BB000ull;

/* An attachable image for the attach operations: one 2D image of a
 * template, as a renderbuffer's storage would be. */
struct test_image {
    // The attach calls receive the image as an untyped pointer and test_ops names no function for
    // counting, so keep the count at the start of the struct. It is 1 while the fixture alone
    // holds the image, and one attachment makes it 2.
    cutils_refcount ref;
    gles_fb_image image;
    cdeps_tracker tracker;
};

// Answers for image index 0 alone and gives null for a higher index, so an attachment built on
// these operations has exactly one image. The attachment argument is ignored because the storage
// is the same however it is attached.
gles_fb_image *test_get_image(void *object, const gles_fb_attachment *, uint32_t n)
{
    return n == 0 ? &static_cast<test_image *>(object)->image : nullptr;
}
// Reports 0 without looking at anything, so an image edited after it was attached is not picked up
// through here. The draw-time test therefore attaches an image again after it changes its format.
int test_refresh(void *)
{
    return 0;
}
const gles_fb_object_ops test_ops = { test_get_image, test_refresh, nullptr, nullptr, nullptr, 0 };

// Shared fixture: the helpers create templates, frame managers and images, note each in one of the
// three lists and hand back borrowed pointers. Tests must not free what a helper returned, because
// TearDown does so in an order that suits the references between them.
class gles_fb_test : public gles_two_contexts_test {
protected:
    std::vector<cframe_manager *> managers;
    std::vector<cobj_surface_template *> templates;
    std::vector<test_image *> images;

    void TearDown() override
    {
        // Contexts go first for a second reason: their named framebuffers may still hold
        // references on the images, and the count check below expects those to be gone.
        delete_contexts(); /* their default framebuffers flush the managers */
        for (cframe_manager *m : managers)
            cframe_manager_delete(m);
        for (test_image *i : images) {
            // A test may end with images still attached. Deleting the contexts has to bring each
            // count back from 2 to 1, so a leaked or doubly dropped reference shows up here.
            EXPECT_EQ(i->ref.count, 1u) << "an attachment kept its reference";
            // The tracker is embedded in the image, so it has to be detached before the memory
            // under it is deleted.
            cdeps_tracker_detach(&i->tracker);
            delete i;
        }
        // Templates outlive the managers and the images, both of which were set up with pointers
        // to them.
        for (cobj_surface_template *t : templates)
            cobj_surface_template_release(t);
        // The base fixture comes last, since everything released above was created on its cctx.
        gles_two_contexts_test::TearDown();
    }

    // Checks with EXPECT because the ASSERT macros return without a value and fit only functions
    // returning void. The template belongs to the fixture's list, so a caller that stores it does
    // not release it.
    cobj_surface_template *make_template(uint32_t w, uint32_t h)
    {
        cobj_surface_template *t = cobj_surface_template_create(cctx, 0xf, w, h, 1, rgba8, 0);
        EXPECT_NE(t, nullptr);
        templates.push_back(t);
        return t;
    }
    /* A window surface's frame manager: colour 0 of w x h. */
    cframe_manager *surface(uint32_t w, uint32_t h)
    {
        cframe_manager *m = cframe_manager_new(cctx, 0, 1);
        EXPECT_NE(m, nullptr);
        managers.push_back(m);
        cobj_surface_template *t = make_template(w, h);
        // Takes arrays of templates with a count; a single template is passed here as the address
        // of the local pointer with count 1.
        EXPECT_EQ(cframe_manager_set_attachment(m, CFRAME_KIND_COLOUR, 0, &t, nullptr, nullptr, 1, 0), 0);
        return m;
    }
    // Builds a config from sizes alone: one colour size serves all four channels, and 0 means that
    // the buffer is absent. For example, config(8, 24, 0) is RGBA8 with depth and no stencil.
    static eglp_config config(EGLint colour, EGLint depth, EGLint stencil, EGLint samples = 0)
    {
        eglp_config c;
        // Clears the whole struct first, so attributes that are not set below read as zero and not
        // as stack contents.
        memset(&c, 0, sizeof(c));
        eglp_config_set_attribute(&c, EGL_RED_SIZE, colour);
        eglp_config_set_attribute(&c, EGL_GREEN_SIZE, colour);
        eglp_config_set_attribute(&c, EGL_BLUE_SIZE, colour);
        eglp_config_set_attribute(&c, EGL_ALPHA_SIZE, colour);
        eglp_config_set_attribute(&c, EGL_DEPTH_SIZE, depth);
        eglp_config_set_attribute(&c, EGL_STENCIL_SIZE, stencil);
        eglp_config_set_attribute(&c, EGL_SAMPLES, samples);
        return c;
    }
    static uint32_t rgba8_row()
    {
        // The call also writes the hardware format word, which is not needed here. The returned
        // row is what image.format and the default framebuffer calls take, while
        // image.pixel_format takes a word such as rgba8; the two must describe the same format.
        cobj_pixel_format word;
        return gles_format_from_channel_sizes(8, 8, 8, 8, 0, &word);
    }
    /* Makes `ctx` current with a w x h RGBA8 window surface for both
     * default framebuffers. */
    cframe_manager *bind_window(gles_context *ctx, uint32_t w, uint32_t h)
    {
        // One manager serves both the draw and the read side, so glReadPixels sees the surface
        // that glClear writes. The config has neither depth nor stencil, which leaves colour 0 as
        // the sole buffer.
        cframe_manager *m = surface(w, h);
        const eglp_config c = config(8, 0, 0);
        gles_fb_bind_default_surfaces(ctx, m, &c, rgba8_row(), m, &c, rgba8_row(), 1);
        return m;
    }
    test_image *image(uint32_t w, uint32_t h)
    {
        // The parentheses zero the plain members, so samples starts at 0 and a test that wants a
        // multisampled image sets it itself. The image lives on the heap because image.tracker
        // points back into it and must survive growth of the list.
        test_image *i = new test_image();
        // The release callback is empty on purpose: the count is only observed, and TearDown
        // deletes the memory.
        cutils_refcount_init(&i->ref, [](cutils_refcount *) {});
        i->image.tmpl = make_template(w, h);
        EXPECT_EQ(cdeps_tracker_init(&i->tracker, cctx), 0);
        i->image.tracker = &i->tracker;
        i->image.width = w;
        i->image.height = h;
        i->image.depth = 1;
        i->image.fixed_locations = 1;
        i->image.format = rgba8_row();
        i->image.pixel_format = rgba8;
        images.push_back(i);
        return i;
    }
    /* Binds a new named framebuffer with `i` as colour 0. */
    gles_framebuffer *named_with_colour(gles_context *ctx, GLuint name, test_image *i)
    {
        // GL_FRAMEBUFFER binds the draw and the read side together, so fb.draw read on the next
        // line is the framebuffer just created under this name.
        glBindFramebuffer(GL_FRAMEBUFFER, name);
        gles_framebuffer *fb = ctx->fb.draw;
        // Attachment points are named by bits: 1 is depth, 2 is stencil, and colour n is 4 << n.
        // GLES_FB_BIT_COLOR0 is thus 4, and the tests below write 8 and 16 for colours 1 and 2.
        EXPECT_EQ(gles_fb_attach_object(fb, GLES_FB_BIT_COLOR0, GLES_FB_ATTACH_RENDERBUFFER, i, &test_ops, nullptr),
                  0);
        return fb;
    }
};

/* The simulator's unmodelled jobs of every type. */
uint64_t unmodelled_jobs(cctx_context *cctx)
{
    // Sums the counters of job types 0 to 127. The counters accumulate on the device, so a caller
    // either expects 0 for the whole test or takes a value beforehand and compares.
    uint64_t n = 0;
    for (uint32_t type = 0; type < 128; ++type)
        n += zuno_sim_get_job_counts(cctx->base.fd, type).unmodelled;
    return n;
}

} // namespace

/* ---- Names, binding, completeness ---- */

TEST_F(gles_fb_test, names_are_created_on_bind_and_deleting_the_bound_one_rebinds_the_default)
{
    gles_context *ctx = current(3);
    GLuint names[2] = {};
    glGenFramebuffers(2, names);
    EXPECT_EQ(glIsFramebuffer(names[0]), GL_FALSE); /* generated, never bound */
    glBindFramebuffer(GL_FRAMEBUFFER, 77);           /* never generated */
    EXPECT_EQ(glIsFramebuffer(77), GL_TRUE);
    GLint bound = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
    EXPECT_EQ(bound, 77);
    // Moves the read side only; framebuffer 77 stays bound for drawing. The deletion below then
    // has to reset two bindings that point at different framebuffers.
    glBindFramebuffer(GL_READ_FRAMEBUFFER, names[1]);
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &bound);
    EXPECT_EQ(bound, (GLint)names[1]);

    const GLuint doomed[4] = { 0, 12345, 77, names[1] }; /* 0 and unknown do nothing */
    glDeleteFramebuffers(4, doomed);
    EXPECT_EQ(take_error(ctx), no_error);
    // Each side falls back to its own default framebuffer, not to a null pointer.
    EXPECT_EQ(ctx->fb.draw, ctx->fb.default_draw);
    EXPECT_EQ(ctx->fb.read, ctx->fb.default_read);
    EXPECT_EQ(glIsFramebuffer(77), GL_FALSE);

    // A renderbuffer target is not a framebuffer target. Errors are compared as a pair: the GL
    // error and a number that tells apart refusals sharing the same GL error.
    glBindFramebuffer(GL_RENDERBUFFER, 1);
    EXPECT_EQ(take_error(ctx), (gles_test_error{ GLES_INVALID_ENUM, 53 }));
    glDeleteFramebuffers(-1, names);
    EXPECT_EQ(take_error(ctx), (gles_test_error{ GLES_INVALID_VALUE, 64 }));
}

TEST_F(gles_fb_test, completeness_without_attachments_needs_a_default_size)
{
    gles_context *ctx = current(3);
    /* Surfaceless default framebuffer. */
    EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_UNDEFINED);
    // Binding a fresh name turns the status from undefined, which is for a default framebuffer
    // without a surface, into missing attachment, which is for a named one without images.
    glBindFramebuffer(GL_FRAMEBUFFER, 3);
    EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT);
    gles_framebuffer *fb = ctx->fb.draw;
    // Written straight into the framebuffer. With a non-zero default size, a framebuffer without
    // attachments counts as complete.
    fb->default_width = 16;
    fb->default_height = 8;
    EXPECT_EQ(glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
    // The effective size is filled in from the default size by the status check above, and the
    // layer count comes out as 1 although none was set.
    EXPECT_EQ(fb->width, 16u);
    EXPECT_EQ(fb->layers, 1u);
    // A target that is not a framebuffer target gives status 0 together with an error, so the
    // return value alone cannot be mistaken for a real status.
    EXPECT_EQ(glCheckFramebufferStatus(GL_TEXTURE_2D), 0u);
    EXPECT_EQ(take_error(ctx), (gles_test_error{ GLES_INVALID_ENUM, 53 }));
}

TEST_F(gles_fb_test, attachments_meet_in_the_smallest_size_and_detach_on_release)
{
    gles_context *ctx = current(3);
    // Neither image is smaller in both directions, so the result has to be taken per axis: min(32,
    // 8) x min(16, 24) = 8 x 16, which is the size of neither image.
    test_image *big = image(32, 16), *small = image(8, 24);
    gles_framebuffer *fb = named_with_colour(ctx, 5, big);
    // Bit 8 is colour 1, next to colour 0 from the helper.
    ASSERT_EQ(gles_fb_attach_object(fb, 8, GLES_FB_ATTACH_RENDERBUFFER, small, &test_ops, nullptr), 0);
    EXPECT_EQ(big->ref.count, 2u);
    EXPECT_EQ(big->image.attachments.first != nullptr, true);
    EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
    EXPECT_EQ(fb->width, 8u);
    EXPECT_EQ(fb->height, 16u);
    // 12 is 4 | 8, colours 0 and 1.
    EXPECT_EQ(fb->attachment_mask, 12u);
    /* Detaching makes it incomplete again only when nothing is left. */
    gles_fb_detach_object_from_bound(ctx, small);
    EXPECT_EQ(small->ref.count, 1u);
    // The image keeps a list of the places it is attached to, and detaching has to empty it as
    // well as drop the reference.
    EXPECT_EQ(small->image.attachments.first, nullptr);
    EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
    // With the small image gone the size is worked out anew from the one that is left, so the
    // width grows back from 8 to 32.
    EXPECT_EQ(fb->width, 32u);
    /* A zero-sized image is an incomplete attachment. */
    test_image *empty = image(4, 4);
    // Set before attaching, so the framebuffer never sees the image with its template's width of
    // 4.
    empty->image.width = 0;
    ASSERT_EQ(gles_fb_attach_object(fb, 16, GLES_FB_ATTACH_RENDERBUFFER, empty, &test_ops, nullptr), 0);
    EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT);
    /* Deleting the framebuffer lets every attachment go. */
    const GLuint name = 5;
    // Two images are still attached at this point. That their references are dropped is checked by
    // the count in TearDown.
    glDeleteFramebuffers(1, &name);
    EXPECT_EQ(take_error(ctx), no_error);
}

/* ---- Draw and read buffers ---- */

TEST_F(gles_fb_test, draw_and_read_buffer_errors_change_nothing)
{
    gles_context *ctx = current(3);
    bind_window(ctx, 8, 8);
    const GLenum back = GL_BACK;
    glDrawBuffers(1, &back);
    // On the default framebuffer GL_BACK stands for colour 0, which is bit 4.
    EXPECT_EQ(ctx->fb.default_draw->draw_mask, 4u);
    EXPECT_EQ(take_error(ctx), no_error);

    // No image is attached in this part: draw and read buffers may name colour points that are
    // still empty.
    glBindFramebuffer(GL_FRAMEBUFFER, 9);
    gles_framebuffer *fb = ctx->fb.draw;
    struct draw_case {
        GLsizei n;
        GLenum bufs[5];
        gles_test_error error;
        uint32_t mask;
    };
    // The rows run in order on one framebuffer, so the order matters. The first sets mask 12
    // (colours 0 and 1), the refused ones must leave that 12 in place, and the last replaces it
    // with 16 (colour 2). There are four colour buffers, which is why a count of 5 and attachment
    // 4 are refused.
    static const draw_case cases[] = {
        { 2, { GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1 }, { 0, 0 }, 12 },
        { 1, { GL_COLOR_ATTACHMENT1 }, { GLES_INVALID_OPERATION, 188 }, 12 },
        { 5, { GL_NONE }, { GLES_INVALID_VALUE, 186 }, 12 },
        { 2, { GL_NONE, GL_BACK }, { GLES_INVALID_OPERATION, 189 }, 12 },
        { 2, { GL_COLOR_ATTACHMENT0, GL_FRONT }, { GLES_INVALID_ENUM, 28 }, 12 },
        { 1, { GL_COLOR_ATTACHMENT0 + 4 }, { GLES_INVALID_OPERATION, 97 }, 12 },
        { 3, { GL_NONE, GL_NONE, GL_COLOR_ATTACHMENT2 }, { 0, 0 }, 16 },
    };
    for (const draw_case &c : cases) {
        glDrawBuffers(c.n, c.bufs);
        EXPECT_EQ(take_error(ctx), c.error) << c.n << " " << c.bufs[0];
        EXPECT_EQ(fb->draw_mask, c.mask);
    }
    // Four channel bits per colour buffer: buffer 2 owns bits 8 to 11, so 0xF shifted left by 8
    // gives 0xF00.
    EXPECT_EQ(fb->color_write_mask, 0xF00u);
    GLint value = 0;
    glGetIntegerv(GL_DRAW_BUFFER2, &value);
    EXPECT_EQ(value, GL_COLOR_ATTACHMENT2);

    glReadBuffer(GL_COLOR_ATTACHMENT0 + 5);
    EXPECT_EQ(take_error(ctx), (gles_test_error{ GLES_INVALID_OPERATION, 97 }));
    glReadBuffer(GL_FRONT);
    EXPECT_EQ(take_error(ctx), (gles_test_error{ GLES_INVALID_ENUM, 28 }));
    // Both refusals left the initial read buffer, colour 0, in place.
    EXPECT_EQ(fb->read_buffer, 4u);
    glReadBuffer(GL_COLOR_ATTACHMENT3);
    // Colour 3 is 4 << 3 = 32.
    EXPECT_EQ(fb->read_buffer, 32u);
    glGetIntegerv(GL_READ_BUFFER, &value);
    EXPECT_EQ(value, GL_COLOR_ATTACHMENT3);
}

/* ---- Draw-time checks ---- */

TEST_F(gles_fb_test, draw_time_checks_refuse_what_the_framebuffer_cannot_do)
{
    gles_context *ctx = current(3);
    /* Pixel local storage: one complete, single-sampled colour target. */
    glBindFramebuffer(GL_FRAMEBUFFER, 3);
    test_image *colour = image(8, 8), *second = image(8, 8), *multi = image(8, 8);
    multi->image.samples = 4;
    gles_framebuffer *fb = ctx->fb.draw;
    // One attempt to enable pixel local storage: the images for colours 0 and 1, where null leaves
    // the point empty, and the expected outcome.
    struct pls_case {
        const char *what;
        test_image *colour0, *colour1;
        gles_test_error error;
    };
    // The accepted row stands last because it leaves the capability on, while the refused rows
    // expect glIsEnabled to report false.
    const pls_case pls_cases[] = {
        { "incomplete", nullptr, nullptr, { GLES_INVALID_FRAMEBUFFER_OPERATION, 181 } },
        { "two colour targets", colour, second, { GLES_INVALID_OPERATION, 176 } },
        { "multisampled", multi, nullptr, { GLES_INVALID_OPERATION, 182 } },
        { "one colour target", colour, nullptr, no_error },
    };
    for (const pls_case &c : pls_cases) {
        // Both points are set for each row, and a null image detaches what the previous row left
        // there.
        ASSERT_EQ(gles_fb_attach_object(fb, GLES_FB_BIT_COLOR0, GLES_FB_ATTACH_RENDERBUFFER, c.colour0, &test_ops,
                                        nullptr),
                  0);
        ASSERT_EQ(gles_fb_attach_object(fb, GLES_FB_BIT_COLOR0 << 1, GLES_FB_ATTACH_RENDERBUFFER, c.colour1,
                                        &test_ops, nullptr),
                  0);
        // The framebuffer is checked when the capability is enabled, not first at a draw, and a
        // refused glEnable must leave it off.
        glEnable(GL_SHADER_PIXEL_LOCAL_STORAGE_EXT);
        EXPECT_EQ(take_error(ctx), c.error) << c.what;
        EXPECT_EQ(glIsEnabled(GL_SHADER_PIXEL_LOCAL_STORAGE_EXT), c.error == no_error ? GL_TRUE : GL_FALSE)
            << c.what;
    }
    glDisable(GL_SHADER_PIXEL_LOCAL_STORAGE_EXT);
    EXPECT_EQ(take_error(ctx), no_error);
    EXPECT_EQ(glIsEnabled(GL_SHADER_PIXEL_LOCAL_STORAGE_EXT), GL_FALSE);

    /* Blending into a format that cannot blend, selected by glDrawBuffers. */
    const uint32_t float32 = gles_format_find_uncompressed(GL_RGBA32F, 1);
    // Makes sure that the row found is one with the 32-bit float colour flag; with a format that
    // can blend, the refusal expected below would prove nothing.
    ASSERT_NE(gles_format_flags(float32) & GLES_FORMAT_FLAG_FLOAT32_COLOR, 0u);
    // The table row and the hardware word change together, and the image is attached only
    // afterwards. The last row above had left colour 1 empty.
    second->image.format = float32;
    second->image.pixel_format = gles_format_get_hw_format(float32, 0);
    ASSERT_EQ(gles_fb_attach_object(fb, GLES_FB_BIT_COLOR0 << 1, GLES_FB_ATTACH_RENDERBUFFER, second, &test_ops,
                                    nullptr),
              0);
    // Selects both buffers, so that colour 1 with its float format takes part in the draw.
    // Blending is then switched on for buffer 1 alone.
    const GLenum both[2] = { GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1 };
    glDrawBuffers(2, both);
    glEnablei(GL_BLEND, 1);
    uint32_t mask[2] = {};
    // Returns 1 when the draw may go ahead and 0 when it is refused with an error. On refusal the
    // mask stays as it was passed in, here 0.
    EXPECT_EQ(gles_fb_validate_draw(ctx, mask), 0);
    EXPECT_EQ(take_error(ctx), (gles_test_error{ GLES_INVALID_OPERATION, 173 }));
    EXPECT_EQ(mask[0], 0u);
    glDisablei(GL_BLEND, 1);
    EXPECT_EQ(gles_fb_validate_draw(ctx, mask), 1);
    // 0xFF is four channel bits for each of the two selected colour buffers. The depth and stencil
    // bits are set even though neither is attached.
    EXPECT_EQ(mask[0], 0xFFu | CFRAME_BITS_DEPTH_STENCIL);

    /* A YUV colour buffer takes every channel or none. */
    colour->image.format = GLES_FORMAT_EXTERNAL_YUV;
    colour->image.pixel_format = cobj_format_make(0, 32, 0, 2);
    // Confirms that the hand-made format word counts as YUV before the channel rule is tested with
    // it.
    ASSERT_TRUE(cobj_format_is_yuv(colour->image.pixel_format));
    ASSERT_EQ(gles_fb_attach_object(fb, GLES_FB_BIT_COLOR0 << 1, GLES_FB_ATTACH_RENDERBUFFER, nullptr, &test_ops,
                                    nullptr),
              0);
    // Colour 0 already holds this image with its old format, so it is detached and attached again
    // to bring in the edited one.
    ASSERT_EQ(gles_fb_attach_object(fb, GLES_FB_BIT_COLOR0, GLES_FB_ATTACH_RENDERBUFFER, nullptr, &test_ops, nullptr),
              0);
    ASSERT_EQ(gles_fb_attach_object(fb, GLES_FB_BIT_COLOR0, GLES_FB_ATTACH_RENDERBUFFER, colour, &test_ops, nullptr),
              0);
    // Leaves out green alone, a partial mask, which an ordinary RGBA buffer would accept.
    glColorMask(GL_TRUE, GL_FALSE, GL_TRUE, GL_TRUE);
    EXPECT_EQ(gles_fb_validate_draw(ctx, nullptr), 0);
    EXPECT_EQ(take_error(ctx), (gles_test_error{ GLES_INVALID_OPERATION, 309 }));
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    // The mask argument may be null when the caller wants just the verdict.
    EXPECT_EQ(gles_fb_validate_draw(ctx, nullptr), 1);
    EXPECT_EQ(take_error(ctx), no_error);
}

/* ---- Default framebuffers ---- */

TEST_F(gles_fb_test, make_current_describes_the_configs_buffers)
{
    gles_context *ctx = current(3);
    struct config_case {
        EGLint colour, depth, stencil;
        uint32_t mask, depth_row, stencil_row;
    };
    // The mask adds depth 1, stencil 2 and colour 4, so 8/24/8 gives 7 and 8/0/8 gives 6. Depth
    // and stencil together share one format row, 14 in both columns, while each alone has a row of
    // its own, 12 or 19.
    static const config_case cases[] = {
        { 8, 24, 8, 7, 14, 14 },
        { 8, 24, 0, 5, 12, 0 },
        { 8, 0, 8, 6, 0, 19 },
        { 0, 24, 0, 1, 12, 0 },
        { 8, 0, 0, 4, 0, 0 },
    };
    // One manager is bound again for each row, so the buffers described must come from the config
    // and nothing may be left over from the row before. The 12 x 10 size comes from the surface's
    // template.
    cframe_manager *m = surface(12, 10);
    for (const config_case &c : cases) {
        const eglp_config cfg = config(c.colour, c.depth, c.stencil);
        gles_fb_bind_default_surfaces(ctx, m, &cfg, rgba8_row(), m, &cfg, rgba8_row(), 1);
        const gles_framebuffer *fb = ctx->fb.default_draw;
        EXPECT_EQ(fb->attachment_mask, c.mask);
        EXPECT_EQ(fb->draw_mask, c.colour ? 4u : 0u);
        // A config without colour has no draw buffer, hence no channel to write.
        EXPECT_EQ(fb->color_write_mask, c.colour ? 0xFu : 0u);
        EXPECT_EQ(fb->points[GLES_FB_POINT_DEPTH].format, c.depth_row);
        EXPECT_EQ(fb->points[GLES_FB_POINT_STENCIL].format, c.stencil_row);
        EXPECT_EQ(fb->width, 12u);
        EXPECT_EQ(fb->height, 10u);
        EXPECT_EQ(fb->stale, 0);
        // The read buffer stays at colour 0 even for the config that has no colour.
        EXPECT_EQ(ctx->fb.default_read->read_buffer, 4u);
    }
    /* Release: both surfaceless again. */
    gles_fb_bind_default_surfaces(ctx, nullptr, nullptr, 0, nullptr, nullptr, 0, 0);
    // Unbinding with null managers returns to the state of a context that never had a surface.
    EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_UNDEFINED);
    EXPECT_EQ(take_error(ctx), no_error);
}

TEST_F(gles_fb_test, rectangles_follow_the_surface_rotation_and_y_inversion)
{
    gles_context *ctx = current(3);
    bind_window(ctx, 100, 60);
    // A GL rectangle's expected place in the surface. Quarter turns swap width and height, and the
    // inversion mirrors y within the height of 60. For rotation 1: x = 100 - 5 - 7 = 88 and y =
    // 10; with the flip, y = 60 - 10 - 20 = 30.
    struct rotate_case {
        uint32_t rotation, flip;
        int32_t out[4];
    };
    /* (x, y, w, h) = (10, 5, 20, 7) in a 100 x 60 surface. */
    static const rotate_case cases[] = {
        { 0, 0, { 10, 5, 20, 7 } },  { 0, 1, { 10, 48, 20, 7 } }, { 1, 0, { 88, 10, 7, 20 } },
        { 1, 1, { 88, 30, 7, 20 } }, { 2, 0, { 70, 48, 20, 7 } }, { 2, 1, { 70, 5, 20, 7 } },
        { 3, 0, { 5, 30, 7, 20 } },  { 3, 1, { 5, 10, 7, 20 } },
    };
    const int32_t in[4] = { 10, 5, 20, 7 };
    for (const rotate_case &c : cases) {
        // The second argument picks the side: 0 is drawing, as here, and the pixel reading test
        // passes 1.
        gles_fb_set_default_rotation(ctx, 0, c.rotation);
        gles_fb_set_default_y_inverted(ctx, 0, c.flip);
        int32_t out[4];
        gles_fb_rotate_rect(ctx, 0, in, out);
        EXPECT_EQ(std::vector<int32_t>(out, out + 4), std::vector<int32_t>(c.out, c.out + 4))
            << "rotation " << c.rotation << " flip " << c.flip;
    }
    /* The frame manager learns the orientation at the next draw-time check. */
    gles_fb_set_default_rotation(ctx, 0, 3);
    ASSERT_EQ(gles_fb_prepare_draw(ctx), 1);
    EXPECT_EQ(ctx->fb.default_draw->manager->layer_set.selector_a, 3u);
    // Still 1 from the last row of the table, because only the rotation is set again above.
    EXPECT_EQ(ctx->fb.default_draw->manager->layer_set.selector_b, 1u);
    EXPECT_EQ(ctx->draw_surface.rotation, 3u);
    // The draw surface keeps its unrotated width of 100 even at three quarter turns.
    EXPECT_EQ(ctx->draw_surface.width, 100u);
}

/* ---- Flush points ---- */

TEST_F(gles_fb_test, glflush_ends_frames_only_after_a_fence)
{
    gles_context *ctx = current(3);
    cframe_manager *window = bind_window(ctx, 16, 16);
    glClear(GL_COLOR_BUFFER_BIT); /* the default framebuffer has work */
    ASSERT_EQ(ctx->fb.default_has_work, 1u);
    // Switching to a named framebuffer leaves the window's frame open with its clear recorded. Two
    // framebuffers hold work from here on.
    gles_framebuffer *fb = named_with_colour(ctx, 4, image(16, 16));
    glClear(GL_COLOR_BUFFER_BIT);
    EXPECT_EQ(take_error(ctx), no_error);
    EXPECT_EQ(fb->manager->state, CFRAME_STATE_RECORDED);

    // The serial moves when a frame ends, which tells a flush that keeps the frame open from one
    // that closes it.
    const uint32_t serial = ctx->fb.frame_serial;
    glFlush(); /* the bound framebuffer only, without ending its frame */
    EXPECT_EQ(ctx->fb.frame_serial, serial);
    EXPECT_EQ(fb->manager->state, CFRAME_STATE_FLUSHED);
    // The window's clear is still waiting, since glFlush looked at the bound framebuffer alone.
    EXPECT_EQ(window->state, CFRAME_STATE_RECORDED);

    GLsync sync = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    ASSERT_NE(sync, nullptr);
    EXPECT_EQ(ctx->fb.frame_serial, serial + 2); /* both frames ended */
    EXPECT_NE(window->state, CFRAME_STATE_RECORDED);
    EXPECT_EQ(ctx->sync.fence_inserted, 0);
    // The simulated work may or may not be finished by now, so any result other than a failed wait
    // is accepted, within two seconds.
    EXPECT_NE(glClientWaitSync(sync, GL_SYNC_FLUSH_COMMANDS_BIT, 2000000000ull), (GLenum)GL_WAIT_FAILED);
    glDeleteSync(sync);

    /* A stale framebuffer holds no work; the default one without work is
     * left alone. */
    glBindFramebuffer(GL_FRAMEBUFFER, 6); /* ends framebuffer 4's (empty) frame */
    // Read after the bind, because the bind itself ends a frame and would otherwise be counted
    // against the flushes below.
    const uint32_t later = ctx->fb.frame_serial;
    EXPECT_EQ(gles_fb_flush(ctx->fb.draw, 1, 0), 0);
    // Cleared by hand to reach the branch for a default framebuffer with nothing recorded.
    ctx->fb.default_has_work = 0;
    EXPECT_EQ(gles_fb_flush(ctx->fb.default_draw, 1, 0), 0);
    // Both flushes returned 0 and neither ended a frame.
    EXPECT_EQ(ctx->fb.frame_serial, later);
    glFinish();
    EXPECT_EQ(take_error(ctx), no_error);
    EXPECT_EQ(unmodelled_jobs(cctx), 0u);
}

TEST_F(gles_fb_test, failed_gpu_work_shows_at_glfinish)
{
    gles_context *ctx = current(3);
    struct failure_case {
        int32_t status;
        gles_test_error error;
    };
    // The expected number follows the status: -2 gives 2, -1 gives 1 and -3 gives 3, all as out of
    // memory. The rows share one context, so each glFinish also has to clear the kept failure for
    // the next row.
    static const failure_case cases[] = {
        { -2, { GLES_OUT_OF_MEMORY, 2 } },
        { -1, { GLES_OUT_OF_MEMORY, 1 } },
        { -3, { GLES_OUT_OF_MEMORY, 3 } }, /* not robust: execution failed */
    };
    for (const failure_case &c : cases) {
        // User events stand in for GPU work whose outcome the test chooses. Both are tracked while
        // still pending, and their order of failing is set below.
        cmar_event *first = cmar_user_event_create(cctx), *second = cmar_user_event_create(cctx);
        ASSERT_EQ(gles_context_track_event(ctx, first), 0);
        ASSERT_EQ(gles_context_track_event(ctx, second), 0);
        cmar_event_set_status(first, c.status);
        // Were this later failure to win, the error would carry number 2. The rows with -1 and -3
        // therefore prove that the first one is kept; the row with -2 cannot tell the two apart.
        cmar_event_set_status(second, -2); /* only the first failure is kept */
        glFinish();
        EXPECT_EQ(take_error(ctx), c.error) << c.status;
        cmar_event_release(first);
        cmar_event_release(second);
    }
    // This context is not robust, so failed work is reported as an error and the context stays
    // usable.
    EXPECT_EQ(ctx->lost, 0u);

    /* A robust context that loses itself on reset is lost by an unknown
     * failure. */
    gles_context *robust = gles_context_new(cctx, nullptr, 3, 0, 0, 1, 1, 0);
    ASSERT_NE(robust, nullptr);
    gles_test_set_current_context(robust);
    cmar_event *event = cmar_user_event_create(cctx);
    ASSERT_EQ(gles_context_track_event(robust, event), 0);
    // A status outside the table above, so it is handled as an unknown failure.
    cmar_event_set_status(event, -7);
    glFinish();
    EXPECT_EQ(take_error(robust), (gles_test_error{ GLES_CONTEXT_LOST, 307 }));
    EXPECT_EQ(glGetGraphicsResetStatus(), (GLenum)GL_GUILTY_CONTEXT_RESET);
    cmar_event_release(event);
    // The robust context was made by this test and not by current(), so it is taken off the thread
    // and deleted here.
    gles_test_set_current_context(nullptr);
    gles_context_delete(robust);
}

/* ---- Clears ---- */

TEST_F(gles_fb_test, clear_values_and_clear_errors)
{
    gles_context *ctx = current(3);
    // An ES 3 context keeps the colour unclamped, because float buffers can use values outside 0
    // to 1. Depth is clamped when it is set, so 2.0 reads back as 1.0, and stencil is stored whole
    // although 0x1FF needs nine bits.
    glClearColor(-1.0f, 2.0f, 0.5f, 1.0f);
    GLfloat colour[4];
    glGetFloatv(GL_COLOR_CLEAR_VALUE, colour);
    EXPECT_EQ(std::vector<float>(colour, colour + 4), (std::vector<float>{ -1.0f, 2.0f, 0.5f, 1.0f }));
    glClearDepthf(2.0f);
    GLfloat depth = 0;
    glGetFloatv(GL_DEPTH_CLEAR_VALUE, &depth);
    EXPECT_EQ(depth, 1.0f);
    glClearStencil(0x1FF);
    GLint stencil = 0;
    glGetIntegerv(GL_STENCIL_CLEAR_VALUE, &stencil);
    EXPECT_EQ(stencil, 0x1FF);

    gles_context *es = current(1);
    glClearColor(-1.0f, 2.0f, 0.5f, 1.0f);
    // An ES 1 context clamps the colour as it is set: -1 becomes 0 and 2 becomes 1. The stored
    // values are read directly from the context.
    EXPECT_EQ(std::vector<float>(es->fb.clear_color, es->fb.clear_color + 4),
              (std::vector<float>{ 0.0f, 1.0f, 0.5f, 1.0f }));

    current(3);
    glClear(0); /* nothing, not even the framebuffer check */
    EXPECT_EQ(take_error(ctx), no_error);
    glClear(GL_COLOR_BUFFER_BIT); /* surfaceless */
    EXPECT_EQ(take_error(ctx), (gles_test_error{ GLES_INVALID_FRAMEBUFFER_OPERATION, 95 }));
    // 0x8 is none of the three clear bits. The context is still surfaceless, so getting the value
    // error and not error 95 shows that the mask is checked before the framebuffer.
    glClear(0x8);
    EXPECT_EQ(take_error(ctx), (gles_test_error{ GLES_INVALID_VALUE, 33 }));
    const GLfloat four[4] = {};
    struct buffer_case {
        GLenum buffer;
        GLint drawbuffer;
        gles_test_error error;
    };
    // Colour takes draw buffers 0 to 3 and depth takes 0 only, so 4 and 1 are each one too high.
    // Stencil is an integer buffer and does not belong to the float call at all.
    static const buffer_case cases[] = {
        { GL_COLOR, 4, { GLES_INVALID_VALUE, 205 } },
        { GL_DEPTH, 1, { GLES_INVALID_VALUE, 205 } },
        { GL_STENCIL, 0, { GLES_INVALID_ENUM, 206 } },
    };
    for (const buffer_case &c : cases) {
        glClearBufferfv(c.buffer, c.drawbuffer, four);
        EXPECT_EQ(take_error(ctx), c.error);
    }
    glClearBufferfv(GL_COLOR, 0, nullptr);
    EXPECT_EQ(take_error(ctx), (gles_test_error{ GLES_INVALID_VALUE, 59 }));
    const GLuint ufour[4] = {};
    // The unsigned call accepts colour only; depth values are floats.
    glClearBufferuiv(GL_DEPTH, 0, ufour);
    EXPECT_EQ(take_error(ctx), (gles_test_error{ GLES_INVALID_ENUM, 206 }));
    // The combined call accepts GL_DEPTH_STENCIL with draw buffer 0 only. The two calls break one
    // of these conditions each, and so give different errors.
    glClearBufferfi(GL_DEPTH_STENCIL, 1, 1.0f, 0);
    EXPECT_EQ(take_error(ctx), (gles_test_error{ GLES_INVALID_VALUE, 205 }));
    glClearBufferfi(GL_DEPTH, 0, 1.0f, 0);
    EXPECT_EQ(take_error(ctx), (gles_test_error{ GLES_INVALID_ENUM, 206 }));
}

TEST_F(gles_fb_test, clears_that_write_nothing_record_nothing)
{
    gles_context *ctx = current(3);
    cframe_manager *m = bind_window(ctx, 16, 16);
    // A state that makes a clear pointless, with a function to enter it and one to leave it. The
    // lambdas capture nothing, so they convert to plain function pointers.
    struct nothing_case {
        const char *what;
        void (*set)();
        void (*reset)();
    };
    static const nothing_case cases[] = {
        { "colour mask all false", [] { glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE); },
          [] { glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE); } },
        { "rasterizer discard", [] { glEnable(GL_RASTERIZER_DISCARD); }, [] { glDisable(GL_RASTERIZER_DISCARD); } },
        { "scissor box at negative coordinates",
          [] {
              glEnable(GL_SCISSOR_TEST);
              // The box covers x from -50 to -40 and y from -40 to -30, so it shares no pixel with
              // the 16 x 16 surface.
              glScissor(-50, -40, 10, 10);
          },
          [] { glDisable(GL_SCISSOR_TEST); } },
    };
    for (const nothing_case &c : cases) {
        c.set();
        glClear(GL_COLOR_BUFFER_BIT);
        EXPECT_EQ(take_error(ctx), no_error) << c.what;
        // The manager must not even have started a frame: the clear is dropped before anything is
        // recorded.
        EXPECT_EQ(m->state, CFRAME_STATE_EMPTY) << c.what;
        // State is undone after each row, so that the next one is tested for its own cause alone.
        c.reset();
    }
    /* A draw buffer without attachment clears nothing either. */
    const GLfloat red[4] = { 1, 0, 0, 1 };
    // The window has colour 0 only, so draw buffer 2 is a valid index with nothing behind it and
    // raises no error.
    glClearBufferfv(GL_COLOR, 2, red);
    EXPECT_EQ(m->state, CFRAME_STATE_EMPTY);
    // The control: with all state restored the same clear does record, so the empty frames above
    // came from the states under test.
    glClear(GL_COLOR_BUFFER_BIT);
    EXPECT_EQ(m->state, CFRAME_STATE_RECORDED);
}

/* ---- Reading pixels ---- */

namespace {

/* The byte pattern of surface pixel (x, y): its coordinates. */
void pattern_pixel(uint32_t x, uint32_t y, uint8_t out[4])
{
    out[0] = (uint8_t)x;
    out[1] = (uint8_t)y;
    out[2] = 0x5A;
    // Mixes both coordinates, with y moved up three bits. Pixel (3, 2) becomes 3, 2, 0x5A and 3 ^
    // 16 = 19, so swapped axes or channels show up in the comparison.
    out[3] = (uint8_t)(x ^ (y << 3));
}

/* Fills colour 0 of a window's frame manager with the pattern. */
void fill_with_pattern(cframe_manager *m)
{
    cobj_surface_instance *instance = nullptr;
    // The instance comes back with a reference that this function has to drop, which it does at
    // the end.
    ASSERT_EQ(cframe_manager_get_attachment(m, CFRAME_KIND_COLOUR, 0, 0, 0, &instance, nullptr), 0);
    const cobj_surface_plane &plane = instance->planes[0];
    cobj_surface_mapping *map = nullptr;
    // Maps from the start of the memory to the end of the plane, so the plane's offset has to be
    // added to the CPU address below.
    ASSERT_EQ(cobj_surface_map(&map, instance, &instance->planes[0].memory, 0, plane.offset + plane.size), 0);
    cobj_surface_mapping_mark_written(map);
    uint8_t *base = static_cast<uint8_t *>(map->mapping.cpu) + plane.offset;
    for (uint32_t y = 0; y < instance->height; ++y)
        for (uint32_t x = 0; x < instance->width; ++x)
            pattern_pixel(x, y, base + (int64_t)y * plane.row_stride + 4 * x);
    // The pattern is written through a CPU mapping, so it has to be pushed out to the GPU while
    // the mapping still exists.
    cmem_mapping_sync_to_gpu(&map->mapping);
    cobj_surface_unmap(map);
    cobj_surface_instance_release(instance);
}

/* Surface pixel under GL pixel (gx, gy) of a W x H surface shown with
 * `rotation` quarter turns and optionally mirrored. */
void surface_of_gl(uint32_t rotation, bool flip, int64_t W, int64_t H, int64_t gx, int64_t gy, int64_t *sx,
                   int64_t *sy)
{
    // The flip always mirrors surface y, whichever GL axis feeds it. In a 13 x 9 surface at
    // rotation 1, GL pixel (2, 3) lies at sx = 13 - 1 - 3 = 9 and sy = 2, or sy = 9 - 1 - 2 = 6
    // when flipped.
    switch (rotation) {
    case 0: *sx = gx; *sy = flip ? H - 1 - gy : gy; break;
    case 1: *sx = W - 1 - gy; *sy = flip ? H - 1 - gx : gx; break;
    case 2: *sx = W - 1 - gx; *sy = flip ? gy : H - 1 - gy; break;
    default: *sx = gy; *sy = flip ? gx : H - 1 - gx; break;
    }
}

} // namespace

/* glReadPixels against a model of the destination: for every rotation and
 * mirror, rectangles inside, across and beyond the surface, with and
 * without pack skips, compared byte for byte with guard bytes around. */
TEST_F(gles_fb_test, read_pixels_come_out_upright_for_every_rotation)
{
    gles_context *ctx = current(3);
    // Odd and unequal sides, so that a swapped axis or an off-by-one mirror cannot cancel out.
    const uint32_t W = 13, H = 9;
    cframe_manager *m = bind_window(ctx, W, H);
    fill_with_pattern(m);
    // The seed can be set from outside and is printed on failure, so that a failing set of random
    // rectangles can be repeated.
    const char *env = getenv("ZUNO_TEST_SEED");
    const uint32_t seed = env ? (uint32_t)strtoul(env, nullptr, 10) : 1234u;
    srand(seed);
    struct rect_case {
        int32_t x, y, w, h;
    };
    // The first rectangle, 13 x 13, covers the surface in both orientations, 13 x 9 and 9 x 13.
    // The others lie inside it, cross an edge or reach past all four sides.
    std::vector<rect_case> rects = { { 0, 0, 13, 13 }, { 2, 3, 4, 5 }, { -3, -2, 6, 5 }, { 5, 4, 40, 40 },
                                     { -5, -5, 30, 30 }, { 0, 0, 1, 1 } };
    // Adds six random rectangles with origins from -5 to 14 and sides from 1 to 20, so some of
    // them may miss the surface entirely.
    for (int i = 0; i < 6; ++i)
        rects.push_back({ rand() % 20 - 5, rand() % 20 - 5, rand() % 20 + 1, rand() % 20 + 1 });
    const uint8_t guard = 0xC3;
    for (uint32_t rotation = 0; rotation < 4; ++rotation)
        for (int flip = 0; flip < 2; ++flip)
            for (int skips = 0; skips < 2; ++skips)
                for (const rect_case &r : rects) {
                    // Sets the read side, since glReadPixels takes its orientation from there.
                    gles_fb_set_default_rotation(ctx, 1, rotation);
                    gles_fb_set_default_y_inverted(ctx, 1, (uint32_t)flip);
                    // The size as GL sees it: an odd number of quarter turns exchanges width and
                    // height.
                    const int64_t gw = rotation & 1 ? H : W, gh = rotation & 1 ? W : H;
                    const int32_t row_length = skips ? r.w + 3 : 0, skip_pixels = skips ? 2 : 0,
                                  skip_rows = skips ? 1 : 0;
                    glPixelStorei(GL_PACK_ROW_LENGTH, row_length);
                    glPixelStorei(GL_PACK_SKIP_PIXELS, skip_pixels);
                    glPixelStorei(GL_PACK_SKIP_ROWS, skip_rows);
                    // Bytes from one destination row to the next. Pixels are four bytes, so the
                    // default pack alignment adds no padding. A width of 4 with skips has a row
                    // length of 7 and a pitch of 28.
                    const int64_t pitch = 4 * (row_length ? row_length : r.w);
                    const size_t size = (size_t)(pitch * (r.h + skip_rows)) + 64;
                    // Both buffers start out filled with the guard value. The first 16 bytes lie
                    // before the destination, and the slack after the last row catches writes past
                    // the end.
                    std::vector<uint8_t> got(size + 32, guard), want(size + 32, guard);
                    for (int64_t dy = 0; dy < r.h; ++dy)
                        for (int64_t dx = 0; dx < r.w; ++dx) {
                            const int64_t gx = r.x + dx, gy = r.y + dy;
                            // Pixels outside the surface keep the guard value in the model, so
                            // glReadPixels must leave their bytes alone rather than write zeros.
                            if (gx < 0 || gy < 0 || gx >= gw || gy >= gh)
                                continue;
                            int64_t sx, sy;
                            surface_of_gl(rotation, flip != 0, W, H, gx, gy, &sx, &sy);
                            // Places the pixel behind the 16 guard bytes, the skipped row and the
                            // skipped pixels. With width 4 and skips, the first one lands at 16 +
                            // 28 + 8 = 52.
                            pattern_pixel((uint32_t)sx, (uint32_t)sy,
                                          &want[16 + (size_t)((skip_rows + dy) * pitch + 4 * (skip_pixels + dx))]);
                        }
                    glReadPixels(r.x, r.y, r.w, r.h, GL_RGBA, GL_UNSIGNED_BYTE, got.data() + 16);
                    ASSERT_EQ(take_error(ctx), no_error);
                    ASSERT_EQ(got, want) << "rotation " << rotation << " flip " << flip << " skips " << skips
                                         << " rect " << r.x << "," << r.y << " " << r.w << "x" << r.h
                                         << " (ZUNO_TEST_SEED=" << seed << ")";
                }
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glPixelStorei(GL_PACK_SKIP_PIXELS, 0);
    glPixelStorei(GL_PACK_SKIP_ROWS, 0);
}

/* A preserved buffer of another rotation or y-inversion is drawn turned:
 * the corners name the source points of the destination's corners, and
 * every destination pixel is its source texel (nearest), the upright copy
 * included. A bad rectangle is refused and draws nothing. */
TEST_F(gles_fb_test, a_preserved_buffer_is_drawn_turned_by_its_corners)
{
    gles_context *ctx = current(3);
    const uint32_t W = 40, H = 24;
    const float w = (float)W, h = (float)H;
    // One orientation: the source points for the destination's corners in the order (0,0), (0,H),
    // (W,0), (W,H), and the same mapping per pixel. In the quarter turn, destination (0,0) has
    // source corner (0,w), which agrees with sx = y and sy = W - 1 - x.
    struct turn_case {
        const char *name;
        bool swapped; /* the source is H x W */
        float corners[8];
        void (*source_of)(uint32_t x, uint32_t y, uint32_t *sx, uint32_t *sy);
    };
    // Static copies, so that the lambdas can use them without a capture; a capturing lambda would
    // not convert to the function pointer source_of.
    static const uint32_t w_ = W, h_ = H;
    const turn_case cases[] = {
        { "upright", false, { 0, 0, 0, h, w, 0, w, h },
          [](uint32_t x, uint32_t y, uint32_t *sx, uint32_t *sy) { *sx = x, *sy = y; } },
        { "half turn", false, { w, h, w, 0, 0, h, 0, 0 },
          [](uint32_t x, uint32_t y, uint32_t *sx, uint32_t *sy) { *sx = w_ - 1 - x, *sy = h_ - 1 - y; } },
        { "mirrored", false, { 0, h, 0, 0, w, h, w, 0 },
          [](uint32_t x, uint32_t y, uint32_t *sx, uint32_t *sy) { *sx = x, *sy = h_ - 1 - y; } },
        { "quarter turn", true, { 0, w, h, w, 0, 0, h, 0 },
          [](uint32_t x, uint32_t y, uint32_t *sx, uint32_t *sy) { *sx = y, *sy = w_ - 1 - x; } },
    };
    // Taken before the draws, because the counters accumulate and the check at the end compares
    // against this value.
    const uint64_t missed = unmodelled_jobs(cctx);
    for (const turn_case &c : cases) {
        SCOPED_TRACE(c.name);
        // For the quarter turn the source is 24 x 40, while the destination stays 40 x 24.
        cframe_manager *from = surface(c.swapped ? H : W, c.swapped ? W : H);
        fill_with_pattern(from);
        cobj_surface_instance *source = nullptr;
        ASSERT_EQ(cframe_manager_get_attachment(from, CFRAME_KIND_COLOUR, 0, 0, 0, &source, nullptr), 0);
        cframe_manager *m = bind_window(ctx, W, H);
        const int32_t whole[4] = { 0, 0, (int32_t)W, (int32_t)H }, empty[4] = { 0, 0, 0, (int32_t)H };
        // The rectangle has width 0 and is refused with result 3; the same call with the whole
        // rectangle then succeeds.
        EXPECT_EQ(gles_egl_draw_preserved_buffer(ctx, source, nullptr, empty, c.corners), 3);
        ASSERT_EQ(gles_egl_draw_preserved_buffer(ctx, source, nullptr, whole, c.corners), 0);
        // The test drops its reference before the frame is flushed, so the recorded draw has to
        // manage without it.
        cobj_surface_instance_release(source);
        cmar_event *fence = nullptr;
        ASSERT_EQ(cframe_manager_flush(m, &fence, 1, 0), 0);
        // The flush may hand back no fence. If there is one, its wait must finish before the
        // pixels are read, and the reference is the test's to release.
        if (fence) {
            EXPECT_EQ(cmar_event_wait(fence), 0);
            cmar_event_release(fence);
        }
        cobj_surface_instance *out = nullptr;
        ASSERT_EQ(cframe_manager_get_attachment(m, CFRAME_KIND_COLOUR, 0, 0, 0, &out, nullptr), 0);
        const cobj_surface_plane &plane = out->planes[0];
        cobj_surface_mapping *map = nullptr;
        ASSERT_EQ(cobj_surface_map(&map, out, &out->planes[0].memory, 0, plane.offset + plane.size), 0);
        // Without this the CPU could read stale data in place of what the GPU wrote.
        cmem_mapping_sync_to_cpu(&map->mapping);
        const uint8_t *base = static_cast<const uint8_t *>(map->mapping.cpu) + plane.offset;
        uint32_t wrong = 0;
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x) {
                uint32_t sx = 0, sy = 0;
                c.source_of(x, y, &sx, &sy);
                uint8_t want[4];
                pattern_pixel(sx, sy, want);
                const uint8_t *got = base + (int64_t)y * plane.row_stride + 4 * x;
                // Counts all wrong pixels but reports only the first, since a wrong turn would
                // otherwise print hundreds of failures.
                if (memcmp(got, want, 4) != 0 && wrong++ == 0)
                    ADD_FAILURE() << "first wrong pixel (" << x << ", " << y << ")";
            }
        EXPECT_EQ(wrong, 0u);
        cobj_surface_unmap(map);
        cobj_surface_instance_release(out);
    }
    EXPECT_EQ(unmodelled_jobs(cctx), missed);
}

TEST_F(gles_fb_test, read_pixels_checks_in_order)
{
    gles_context *ctx = current(3);
    cframe_manager *m = bind_window(ctx, 8, 8);
    fill_with_pattern(m);
    uint8_t buffer[8 * 8 * 4 + 8];
    // The calls capture the local buffer, so they are kept in std::function and not in plain
    // pointers. Rows whose text contains the word "nothing" are expected to write no bytes.
    struct read_case {
        const char *what;
        std::function<void()> call;
        gles_test_error error;
    };
    const uint8_t untouched = 0xEE;
    // The first row breaks two rules, size 0 and width -1, and expects the error for the size,
    // which fixes the order of the checks. A 2 x 2 RGBA8 read needs 2 * 2 * 4 = 16 bytes, so 15 is
    // refused and 16 is accepted.
    const read_case cases[] = {
        { "buffer size 0 is refused before anything else",
          [&] { glReadnPixels(0, 0, -1, 1, GL_RGBA, GL_UNSIGNED_BYTE, 0, buffer); }, err(GLES_INVALID_OPERATION, 170) },
        { "one byte short", [&] { glReadnPixels(0, 0, 2, 2, GL_RGBA, GL_UNSIGNED_BYTE, 15, buffer); },
          err(GLES_INVALID_OPERATION, 170) },
        { "exactly the size", [&] { glReadnPixels(0, 0, 2, 2, GL_RGBA, GL_UNSIGNED_BYTE, 16, buffer); }, no_error },
        { "negative width", [&] { glReadPixels(0, 0, -1, 1, GL_RGBA, GL_UNSIGNED_BYTE, buffer); },
          err(GLES_INVALID_VALUE, 30) },
        { "negative height", [&] { glReadPixels(0, 0, 1, -1, GL_RGBA, GL_UNSIGNED_BYTE, buffer); },
          err(GLES_INVALID_VALUE, 31) },
        { "no destination", [&] { glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, nullptr); },
          err(GLES_INVALID_VALUE, 61) },
        { "an unknown format", [&] { glReadPixels(0, 0, 1, 1, GL_DEPTH_COMPONENT, GL_UNSIGNED_BYTE, buffer); },
          err(GLES_INVALID_ENUM, 34) },
        { "an unknown type", [&] { glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_INT_24_8, buffer); },
          err(GLES_INVALID_ENUM, 29) },
        { "GL_RGB with GL_UNSIGNED_SHORT_5_6_5 is not this surface's pair",
          [&] { glReadPixels(0, 0, 1, 1, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, buffer); }, err(GLES_INVALID_OPERATION, 35) },
        { "float from a fixed-point surface", [&] { glReadPixels(0, 0, 1, 1, GL_RGBA, GL_FLOAT, buffer); },
          err(GLES_INVALID_OPERATION, 35) },
        { "width 0 reads nothing", [&] { glReadPixels(0, 0, 0, 1, GL_RGBA, GL_UNSIGNED_BYTE, buffer); }, no_error },
        { "a rectangle fully outside reads nothing",
          [&] { glReadPixels(20, 20, 2, 2, GL_RGBA, GL_UNSIGNED_BYTE, buffer); }, no_error },
        { "one wholly at negative coordinates reads nothing",
          [&] { glReadPixels(-5, -5, 2, 2, GL_RGBA, GL_UNSIGNED_BYTE, buffer); }, no_error },
    };
    for (const read_case &c : cases) {
        memset(buffer, untouched, sizeof(buffer));
        c.call();
        EXPECT_EQ(take_error(ctx), c.error) << c.what;
        // This looks at the wording of the row, so a new successful row that writes no bytes needs
        // "nothing" in its text.
        const bool wrote = c.error == no_error && strstr(c.what, "nothing") == nullptr;
        size_t changed = 0;
        for (uint8_t b : buffer)
            changed += b != untouched;
        // Only the row with the exact size writes, 16 bytes. None of the pattern's bytes for those
        // four pixels equals 0xEE, so each written byte counts as changed.
        EXPECT_EQ(changed, wrote ? 16u : 0u) << c.what;
    }
    /* A destination whose size does not fit the address range is refused
     * before anything is written. */
    memset(buffer, untouched, sizeof(buffer));
    // At four bytes per pixel one row is now about 8 GiB apart from the next, so a three-row read
    // spans far more than the buffer although it is just one pixel wide.
    glPixelStorei(GL_PACK_ROW_LENGTH, 0x7FFFFFFF);
    glReadPixels(0, 0, 1, 3, GL_RGBA, GL_UNSIGNED_BYTE, buffer);
    EXPECT_EQ(take_error(ctx), err(GLES_INVALID_OPERATION, 170));
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    EXPECT_EQ(buffer[0], untouched);

    GLint format = 0, type = 0;
    glGetIntegerv(GL_IMPLEMENTATION_COLOR_READ_FORMAT, &format);
    glGetIntegerv(GL_IMPLEMENTATION_COLOR_READ_TYPE, &type);
    EXPECT_EQ(format, GL_RGBA);
    EXPECT_EQ(type, GL_UNSIGNED_BYTE);

    /* A multisampled named framebuffer cannot be read. */
    test_image *i = image(8, 8);
    i->image.samples = 4;
    GLuint fbo = 7;
    named_with_colour(ctx, fbo, i);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    // Shows that the framebuffer is complete, so the refusal that follows is due to the four
    // samples and not to a missing or bad attachment.
    ASSERT_EQ(glCheckFramebufferStatus(GL_READ_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
    glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, buffer);
    EXPECT_EQ(take_error(ctx), err(GLES_INVALID_OPERATION, 163));
    glDeleteFramebuffers(1, &fbo);
}

/* ---- Fence syncs ---- */

class gles_sync_test : public gles_fb_test {
protected:
    /* A pending event of the context's GPU work: the next fence stands for
     * it. */
    cmar_event *pending_work(gles_context *ctx)
    {
        // The event stays pending until the test sets its status, which gives full control over
        // when the fence signals. The caller gets its own reference and releases it.
        cmar_event *event = cmar_user_event_create(cctx);
        EXPECT_EQ(gles_context_events_add(ctx, event), 0);
        return event;
    }
};

TEST_F(gles_sync_test, waits_on_an_unsignalled_fence)
{
    gles_context *ctx = current(3);
    // Has to come before the fences: with no work handed off a fence would be signalled at once,
    // and every wait below would succeed.
    cmar_event *work = pending_work(ctx);
    GLsync first = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    GLsync second = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(glIsSync(first), GL_TRUE);
    // A time-out of 0 only polls, and the next call really waits for one millisecond; neither can
    // succeed while the event is pending.
    EXPECT_EQ(glClientWaitSync(first, 0, 0), (GLenum)GL_TIMEOUT_EXPIRED);
    EXPECT_EQ(glClientWaitSync(first, 0, 1000000), (GLenum)GL_TIMEOUT_EXPIRED);
    // Flag value 2 is not GL_SYNC_FLUSH_COMMANDS_BIT, the one flag that is allowed.
    EXPECT_EQ(glClientWaitSync(first, 2, 0), (GLenum)GL_WAIT_FAILED);
    EXPECT_EQ(take_error(ctx), (gles_test_error{ GLES_INVALID_VALUE, 237 }));
    // A server wait takes no real time-out; any value but GL_TIMEOUT_IGNORED is refused.
    glWaitSync(first, 0, 0);
    EXPECT_EQ(take_error(ctx), (gles_test_error{ GLES_INVALID_VALUE, 238 }));

    GLint value = -1;
    GLsizei length = -1;
    glGetSynciv(first, GL_SYNC_STATUS, 0, &length, &value); /* bufSize 0: the length only */
    EXPECT_EQ(length, 1);
    EXPECT_EQ(value, -1);
    glGetSynciv(first, GL_SYNC_STATUS, 1, &length, &value);
    EXPECT_EQ(value, GL_UNSIGNALED);
    glGetSynciv(first, GL_OBJECT_TYPE, 1, nullptr, &value);
    EXPECT_EQ(value, GL_SYNC_FENCE);
    glGetSynciv(first, GL_SYNC_CONDITION, 1, nullptr, &value);
    EXPECT_EQ(value, GL_SYNC_GPU_COMMANDS_COMPLETE);
    glGetSynciv(first, GL_TEXTURE_2D, 1, nullptr, &value);
    EXPECT_EQ(take_error(ctx), (gles_test_error{ GLES_INVALID_ENUM, 11 }));

    /* The second fence waits for the first. */
    GLint second_status = 0;
    glGetSynciv(second, GL_SYNC_STATUS, 1, nullptr, &second_status);
    EXPECT_EQ(second_status, GL_UNSIGNALED);

    /* A server wait becomes the context's barrier. */
    glWaitSync(first, 0, GL_TIMEOUT_IGNORED);
    EXPECT_EQ(take_error(ctx), no_error);
    EXPECT_NE(ctx->sync.fences->barrier, nullptr);

    /* Another thread waits; deleting the fence lets the wait finish. */
    gles_shared_object *object = nullptr;
    // The GLsync handle is an object name cast to a pointer, not an address, so the fence behind
    // it is found through the share group's name table.
    gles_object_namespace_lookup(&ctx->share_group->syncs.names, (uint32_t)(uintptr_t)first, &object);
    gles_sync *fence = reinterpret_cast<gles_sync *>(object);
    ASSERT_NE(fence, nullptr);
    std::atomic<GLenum> waited{ 0 }, waited_long{ 0 };
    // The internal function takes the context as an argument, because the current context belongs
    // to a thread and this new thread has none.
    std::thread waiter([&] { waited = gles_client_wait_sync(ctx, first, 0, 10000000000ull, 0); });
    /* A time-out beyond one day is waited (as one day), it does not expire
     * at once. */
    std::thread long_waiter([&] { waited_long = gles_client_wait_sync(ctx, first, 0, ~0ull, 0); });
    // Both waiters must have looked up the name before it is deleted below; a late one would find
    // no such sync. The reference count is read atomically because the waiters change it at the
    // same time.
    EXPECT_TRUE(zuno_test_poll([&] { return __atomic_load_n(&fence->ref.count, __ATOMIC_ACQUIRE) >= 4; }))
        << "both waiters hold the fence";
    glDeleteSync(first);
    // The name is gone at once, while the references of the two waiters keep the fence itself
    // alive.
    EXPECT_EQ(glIsSync(first), GL_FALSE);
    usleep(20000); /* a long wait that gave up at once has returned by now */
    // Still 0, the value from before the thread started, so the wait with the largest time-out is
    // in progress and has not returned.
    EXPECT_EQ(waited_long, 0u);
    // Completing the work is what releases both waiters; it has to come before the joins, which
    // would otherwise block until the time-outs.
    cmar_event_set_status(work, 0);
    waiter.join();
    long_waiter.join();
    EXPECT_EQ(waited, (GLenum)GL_CONDITION_SATISFIED);
    EXPECT_EQ(waited_long, (GLenum)GL_CONDITION_SATISFIED);
    // The second fence stands for the same work as the first, so it is signalled now without any
    // wait.
    EXPECT_EQ(glClientWaitSync(second, 0, 0), (GLenum)GL_ALREADY_SIGNALED);
    glFinish(); /* the fences and the barrier are done */
    EXPECT_EQ(take_error(ctx), no_error);
    EXPECT_EQ(ctx->sync.fences->pending, 0);
    glDeleteSync(second);
    cmar_event_release(work);
}

TEST_F(gles_sync_test, bad_handles_and_arguments)
{
    gles_context *ctx = current(3);
    // Each of the first two calls breaks one rule, flags other than 0 and an unknown condition,
    // and both return null with different errors.
    EXPECT_EQ(glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 1), nullptr);
    EXPECT_EQ(take_error(ctx), (gles_test_error{ GLES_INVALID_VALUE, 237 }));
    EXPECT_EQ(glFenceSync(0, 0), nullptr);
    EXPECT_EQ(take_error(ctx), (gles_test_error{ GLES_INVALID_ENUM, 236 }));
    // A handle is a name in pointer form, so a number that was never handed out serves as a bad
    // one and is never dereferenced.
    GLsync nothing = reinterpret_cast<GLsync>((uintptr_t)99);
    EXPECT_EQ(glClientWaitSync(nothing, 0, 0), (GLenum)GL_WAIT_FAILED);
    EXPECT_EQ(take_error(ctx), (gles_test_error{ GLES_INVALID_VALUE, 235 }));
    // Deleting null is silently ignored, unlike deleting an unknown handle.
    glDeleteSync(nullptr);
    EXPECT_EQ(take_error(ctx), no_error);
    glDeleteSync(nothing);
    EXPECT_EQ(take_error(ctx), (gles_test_error{ GLES_INVALID_VALUE, 235 }));
    GLint value = 0;
    glGetSynciv(nothing, GL_SYNC_STATUS, 1, nullptr, &value);
    EXPECT_EQ(take_error(ctx), (gles_test_error{ GLES_INVALID_VALUE, 235 }));

    /* With nothing handed off the fence is signalled at once. */
    GLsync sync = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    EXPECT_EQ(glClientWaitSync(sync, 0, 0), (GLenum)GL_ALREADY_SIGNALED);
    // A negative buffer size is refused even though the handle is valid.
    glGetSynciv(sync, GL_SYNC_STATUS, -1, nullptr, &value);
    EXPECT_EQ(take_error(ctx), (gles_test_error{ GLES_INVALID_VALUE, 235 }));
    glDeleteSync(sync);
    EXPECT_EQ(take_error(ctx), no_error);
}

/* ---- End to end: a GBM buffer object as the default framebuffer ---- */

#include "base/zuno_base_kernel.h"
#include "egl/src/zuno_egl_gbm_priv.h"
#include "egl/tests/egl_test_util.h"
#include "egl/zuno_egl_color_buffer.h"

// Builds on the EGL display fixture for its display and GBM device, not on the fixtures above, so
// the test releases its own context, manager and buffers at the end.
class gles_fb_gbm_test : public egl_display_test {};

/* Without EGL's surfaces: the buffer object's colour buffer is colour 0 of
 * a frame manager that make-current binds as the default framebuffers;
 * the simulator's fragment model writes the clear colour. */
TEST_F(gles_fb_gbm_test, glclear_fills_the_buffer_object_behind_the_default_framebuffer)
{
    const uint32_t width = 70, height = 37;
    cctx_context *cctx = eglp_display_get_cctx(dpy);
    ASSERT_NE(cctx, nullptr);
    gbm_bo *bo = gbm_bo_create(dev.gbm, width, height, GBM_FORMAT_XRGB8888, GBM_BO_USE_RENDERING);
    ASSERT_NE(bo, nullptr);
    // The descriptor belongs to the test, which keeps it open while the wrapped colour buffer is
    // in use and closes it at the end.
    int32_t fd = gbm_bo_get_fd(bo);
    egl_color_buffer *buffer = egl_color_buffer_wrap_external(
        static_cast<eglp_display *>(dpy), BASE_MEM_IMPORT_TYPE_DMA_BUF, &fd, 0, (int32_t)gbm_bo_get_stride(bo),
        width, height, nullptr, gbmp_format_to_pixel_format(GBM_FORMAT_XRGB8888), 1, 0, 1, nullptr);
    ASSERT_NE(buffer, nullptr);
    cobj_surface_template *tmpl = eglp_color_buffer_get_template(buffer);
    cdeps_tracker *tracker = eglp_color_buffer_get_tracker(buffer);
    cframe_manager *m = cframe_manager_new(cctx, 0, 1);
    ASSERT_NE(m, nullptr);
    // Passes the colour buffer's own tracker along with its template, where the window surfaces
    // above have none.
    ASSERT_EQ(cframe_manager_set_attachment(m, CFRAME_KIND_COLOUR, 0, &tmpl, &tracker, nullptr, 1, 0), 0);

    gles_context *ctx = gles_context_new(cctx, nullptr, 3, 0, 0, 0, 0, 0);
    ASSERT_NE(ctx, nullptr);
    gles_test_set_current_context(ctx);
    const eglp_config cfg = gles_test_colour8_config(0);
    cobj_pixel_format word;
    // Alpha size 0, to match the unused fourth byte of the buffer object's XRGB format.
    const uint32_t row = gles_format_from_channel_sizes(8, 8, 8, 0, 0, &word);
    gles_fb_bind_default_surfaces(ctx, m, &cfg, row, m, &cfg, row, 1);

    ASSERT_EQ(egl_color_buffer_map(buffer), EGL_SUCCESS);
    uint8_t *p = static_cast<uint8_t *>(egl_color_buffer_get_mapped_address(buffer, 0));
    const uint32_t stride = egl_color_buffer_get_line_stride(buffer, 0);
    ASSERT_NE(p, nullptr);
    // The fill value occurs in neither expected colour, so a pixel that the clear missed cannot
    // pass. Whole strides are filled because a row may be longer than 70 * 4 bytes.
    memset(p, 0x5A, (size_t)stride * height);
    egl_color_buffer_flush_mapping_to_gpu(buffer);

    struct frame_case {
        float rgba[4];
        uint8_t b, g, r;
    };
    // Expected bytes in memory order, blue first. 0.25 * 255 = 63.75 rounds to 0x40, 0.5 gives
    // 127.5 and rounds up to 0x80, 0.75 gives 191.25 and 0xBF, and 0.2 gives exactly 51, 0x33.
    static const frame_case frames[] = {
        { { 0.25f, 0.5f, 0.75f, 1.0f }, 0xBF, 0x80, 0x40 },
        { { 1.0f, 0.0f, 0.2f, 1.0f }, 0x33, 0x00, 0xFF },
    };
    const uint64_t modelled = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_FRAGMENT).modelled;
    bool fenced = false;
    for (const frame_case &f : frames) {
        glClearColor(f.rgba[0], f.rgba[1], f.rgba[2], f.rgba[3]);
        glClear(GL_COLOR_BUFFER_BIT);
        // The first frame is completed by glFinish and the second by a fence with a flushing wait,
        // so both ways of ending a frame must get the pixels into the buffer.
        if (!fenced) {
            glFinish();
        } else {
            GLsync sync = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
            const GLenum waited = glClientWaitSync(sync, GL_SYNC_FLUSH_COMMANDS_BIT, 5000000000ull);
            EXPECT_TRUE(waited == GL_CONDITION_SATISFIED || waited == GL_ALREADY_SIGNALED) << waited;
            glDeleteSync(sync);
        }
        fenced = true;
        EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
        // Needed after each frame, because the mapping stays open throughout and the CPU may still
        // see the bytes of the previous one.
        egl_color_buffer_flush_mapping_to_cpu(buffer);
        size_t wrong = 0;
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) {
                const uint8_t *px = p + (size_t)y * stride + 4 * x;
                // The fourth byte is not compared, since the format gives it no meaning.
                wrong += px[0] != f.b || px[1] != f.g || px[2] != f.r;
            }
        EXPECT_EQ(wrong, 0u) << "frame " << f.rgba[0];
    }
    // Greater than the start plus one means at least two more modelled fragment jobs, one for each
    // frame.
    EXPECT_GT(zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_FRAGMENT).modelled, modelled + 1);
    EXPECT_EQ(unmodelled_jobs(cctx), 0u);

    egl_color_buffer_unmap(buffer);
    gles_test_set_current_context(nullptr);
    // The context goes before the manager that its default framebuffers are bound to, and the
    // manager before the template and buffer it draws into.
    gles_context_delete(ctx);
    cframe_manager_delete(m);
    cobj_surface_template_release(tmpl);
    egl_color_buffer_release(buffer);
    close(fd);
    gbm_bo_destroy(bo);
}
