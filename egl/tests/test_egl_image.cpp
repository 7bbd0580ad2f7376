/* EGL images on the GBM back end over the simulated device: GL textures,
 * cube map faces and renderbuffers exported as images and taken by other
 * textures and renderbuffers share their pixels both ways; a GBM buffer
 * object imported as a dma-buf shows its bytes; bad requests give their
 * errors and leave nothing behind. */
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>
#include <GLES2/gl2ext.h>
#include <drm_fourcc.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common_context/zuno_cctx.h"
#include "egl/src/zuno_egl_priv.h"
#include "egl/tests/egl_image_util.h"
#include "egl/tests/egl_test_util.h"
#include "egl/zuno_egl.h"
#include "gles/src/zuno_gles_priv.h"
#include "platform/sim/zuno_sim.h"
#include "surface/include/zuno_cobj_surface.h"

namespace {

using pixels = std::vector<uint8_t>;

// Each test starts with an ES 3 context current on a small pbuffer and the image entry points
// loaded. The helpers below issue GL calls on whatever context is current, while image_of always
// exports from ctx, so a test that switches contexts must switch back before it uses ctx's object
// names again.
class egl_image_test : public egl_display_test, protected egl_image_calls {
protected:
    EGLContext ctx = EGL_NO_CONTEXT;
    EGLSurface pbuffer = EGL_NO_SURFACE;

    // The ASSERT macros return only from the function they stand in, so a failed step here ends
    // SetUp at once; the later steps may count on a valid display, surface and context.
    void SetUp() override
    {
        egl_display_test::SetUp();
        const EGLint config_attributes[] = { EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8,
                                             EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_NONE };
        EGLConfig config = nullptr;
        EGLint n = 0;
        ASSERT_EQ(eglChooseConfig(dpy, config_attributes, &config, 1, &n), EGL_TRUE);
        const EGLint size[] = { EGL_WIDTH, 4, EGL_HEIGHT, 4, EGL_NONE };
        pbuffer = eglCreatePbufferSurface(dpy, config, size);
        const EGLint version[] = { EGL_CONTEXT_CLIENT_VERSION, 3, EGL_NONE };
        // The context is made without a config, and the chosen config serves the pbuffer alone.
        // The share context is EGL_NO_CONTEXT, so object names made here mean nothing in another
        // context.
        ctx = eglCreateContext(dpy, nullptr, EGL_NO_CONTEXT, version);
        ASSERT_TRUE(pbuffer != EGL_NO_SURFACE && ctx != EGL_NO_CONTEXT) << std::hex << eglGetError();
        ASSERT_EQ(eglMakeCurrent(dpy, pbuffer, pbuffer, ctx), EGL_TRUE);
        ASSERT_TRUE(load_image_calls());
    }
    // Nothing may be current when the display is terminated, because EGL keeps a current context
    // and its surfaces alive until they are released. With them released first, the count of
    // unterminated state must come out as 0 even when a test has left images undestroyed.
    void TearDown() override
    {
        /* Termination takes the images a test left, and what they hold. */
        eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        EXPECT_EQ(eglTerminate(dpy), EGL_TRUE);
        EXPECT_EQ(eglp_find_unterminated_state(dpy), 0u);
        EXPECT_EQ(eglInitialize(dpy, nullptr, nullptr), EGL_TRUE); /* for the fixture's terminate */
        egl_display_test::TearDown();
    }

    /* A width x height GL_RGBA8 texture of `target` filled from `texels`
     * (each cube face from its own copy with the face number in red). */
    GLuint texture(GLenum target, GLsizei width, GLsizei height, const pixels &texels)
    {
        GLuint name = 0;
        glGenTextures(1, &name);
        glBindTexture(target, name);
        if (target == GL_TEXTURE_CUBE_MAP) {
            for (GLenum face = 0; face < 6; ++face) {
                // A fresh copy for each face keeps the green, blue and alpha bytes of `texels`.
                // Only every fourth byte, from byte 0, is replaced, so a reader can tell which
                // face it got from the red value.
                pixels copy = texels;
                for (size_t i = 0; i < copy.size(); i += 4)
                    copy[i] = (uint8_t)face;
                glTexImage2D(GL_TEXTURE_CUBE_MAP_POSITIVE_X + face, 0, GL_RGBA8, width, height, 0, GL_RGBA,
                             GL_UNSIGNED_BYTE, copy.data());
            }
        } else {
            glTexImage2D(target, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
        }
        // The default minification filter uses mipmaps, which would leave a texture with only
        // level 0 incomplete. GL_NEAREST makes the single level enough.
        glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        return name;
    }
    /* The pixels of colour attachment 0 of a framebuffer made over the
     * texture or renderbuffer. */
    pixels read_back(GLenum kind, GLuint name, GLsizei width, GLsizei height)
    {
        GLuint fb = 0;
        glGenFramebuffers(1, &fb);
        glBindFramebuffer(GL_FRAMEBUFFER, fb);
        if (kind == GL_RENDERBUFFER)
            glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, name);
        else
            glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, kind, name, 0);
        EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
        // The buffer starts as 0xEE bytes, so a glReadPixels that fails and writes nothing shows
        // up as a mismatch instead of as plausible zeros. Rows of four-byte texels need no padding
        // under the default pack alignment, which makes the result directly comparable with
        // pattern() and solid().
        pixels out((size_t)width * height * 4, 0xEE);
        glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(1, &fb);
        return out;
    }
    /* Clears the renderbuffer through a framebuffer of its own. */
    void clear(GLuint renderbuffer, float r, float g, float b)
    {
        GLuint fb = 0;
        glGenFramebuffers(1, &fb);
        glBindFramebuffer(GL_FRAMEBUFFER, fb);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, renderbuffer);
        glClearColor(r, g, b, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(1, &fb);
    }
    // A GL object name travels as the client buffer pointer, so it is widened through uintptr_t
    // first. The name is looked up in ctx, whichever context is current. A failure returns
    // EGL_NO_IMAGE_KHR and leaves its reason for the caller in eglGetError().
    EGLImageKHR image_of(EGLenum target, GLuint name, const EGLint *attributes = nullptr)
    {
        return create_image(dpy, ctx, target, reinterpret_cast<EGLClientBuffer>((uintptr_t)name), attributes);
    }
    // Walks the display's own private image list, so it counts the handles not yet destroyed.
    // Surfaces that textures or renderbuffers still hold after their image was destroyed are not
    // counted.
    uint32_t images_listed()
    {
        uint32_t n = 0;
        for (cutils_dlist_item *it = static_cast<eglp_display *>(dpy)->images.first; it; it = it->next)
            ++n;
        return n;
    }
};

// Byte i is seed + 7 * i, modulo 256: seed 3 gives 3, 10, 17, 24 for the first texel. As 7 is odd,
// the bytes repeat only after 256 of them, or 64 texels, so within the sizes used here a shifted
// or swapped row cannot pass for the right one.
pixels pattern(size_t texels, uint8_t seed)
{
    pixels p(texels * 4);
    for (size_t i = 0; i < p.size(); ++i)
        p[i] = (uint8_t)(seed + i * 7);
    return p;
}

// Repeats the four bytes of `rgba` for each texel, in the order glReadPixels gives them for
// GL_RGBA.
pixels solid(size_t texels, const uint8_t rgba[4])
{
    pixels p(texels * 4);
    for (size_t i = 0; i < p.size(); ++i)
        p[i] = rgba[i % 4];
    return p;
}

// Reads the simulator's running total of modelled fragment jobs for the display's device. The
// total covers all work so far, so only the difference between two calls says anything about the
// work between them.
uint64_t fragment_jobs(EGLDisplay dpy)
{
    return zuno_sim_get_job_counts(eglp_display_get_cctx(dpy)->base.fd, ZUNO_SIM_JOB_FRAGMENT).modelled;
}

} // namespace

TEST_F(egl_image_test, texture_and_renderbuffer_siblings_share_pixels_both_ways)
{
    const GLsizei w = 8, h = 4;
    const pixels source = pattern((size_t)w * h, 3);
    GLuint a = texture(GL_TEXTURE_2D, w, h, source);
    EGLImageKHR image = image_of(EGL_GL_TEXTURE_2D_KHR, a);
    ASSERT_NE(image, EGL_NO_IMAGE_KHR) << std::hex << eglGetError();
    EXPECT_EQ(eglGetError(), EGL_SUCCESS);
    EXPECT_NE(zuno_egl_image_get_format(image), 0u);

    /* A second texture and a renderbuffer take the image. */
    GLuint b = 0, rb = 0;
    glGenTextures(1, &b);
    glBindTexture(GL_TEXTURE_2D, b);
    // The image goes to the texture bound to the target at that moment, as it does to the bound
    // renderbuffer below; neither call takes an object name. The new objects never get storage of
    // their own, so their size and texels can only come from the image.
    target_texture(GL_TEXTURE_2D, image);
    glGenRenderbuffers(1, &rb);
    glBindRenderbuffer(GL_RENDERBUFFER, rb);
    target_renderbuffer(GL_RENDERBUFFER, image);
    ASSERT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    GLint width = 0, height = 0;
    glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_WIDTH, &width);
    glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_HEIGHT, &height);
    EXPECT_EQ(width, w);
    EXPECT_EQ(height, h);
    EXPECT_EQ(read_back(GL_TEXTURE_2D, b, w, h), source) << "the importing texture sees the exporter's texels";
    EXPECT_EQ(read_back(GL_RENDERBUFFER, rb, w, h), source);

    /* Drawn into through the renderbuffer: both textures see it. */
    const uint64_t jobs = fragment_jobs(dpy);
    clear(rb, 0.0f, 1.0f, 0.0f);
    const uint8_t green[4] = { 0x00, 0xFF, 0x00, 0xFF };
    EXPECT_EQ(read_back(GL_TEXTURE_2D, a, w, h), solid((size_t)w * h, green));
    EXPECT_EQ(read_back(GL_TEXTURE_2D, b, w, h), solid((size_t)w * h, green));
    EXPECT_GT(fragment_jobs(dpy), jobs) << "the clear ran on the simulated GPU";

    /* Written through the exporter: the importers see it. */
    const pixels update = pattern(4, 90);
    glBindTexture(GL_TEXTURE_2D, a);
    // Writes a 2 x 2 block at x 2, y 1, leaving the rest green. A partial update has to go into
    // the shared surface in place; had it moved the exporter to new storage, the renderbuffer
    // would still read all green.
    glTexSubImage2D(GL_TEXTURE_2D, 0, 2, 1, 2, 2, GL_RGBA, GL_UNSIGNED_BYTE, update.data());
    pixels expected = solid((size_t)w * h, green);
    // Builds the same block by hand. Each row of the update is 2 texels, or 8 bytes. Row 0 lands
    // at byte (1 * 8 + 2) * 4 = 40 and row 1 at (2 * 8 + 2) * 4 = 72.
    for (int y = 0; y < 2; ++y)
        memcpy(&expected[((size_t)(1 + y) * w + 2) * 4], &update[(size_t)y * 8], 8);
    EXPECT_EQ(read_back(GL_RENDERBUFFER, rb, w, h), expected);

    /* The importers keep the surface once the image is gone. */
    EXPECT_EQ(destroy_image(dpy, image), EGL_TRUE);
    EXPECT_EQ(read_back(GL_TEXTURE_2D, b, w, h), expected);

    /* Redefining the importer ends the sharing: the exporter keeps its
     * texels. */
    glBindTexture(GL_TEXTURE_2D, b);
    const uint8_t red[4] = { 0xFF, 0, 0, 0xFF };
    const pixels reds = solid((size_t)w * h, red);
    // A full glTexImage2D gives b storage of its own, unlike the glTexSubImage2D above. Both
    // textures are read afterwards, since a write that still reached the shared surface would turn
    // a red as well.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, reds.data());
    EXPECT_EQ(read_back(GL_TEXTURE_2D, b, w, h), reds);
    EXPECT_EQ(read_back(GL_TEXTURE_2D, a, w, h), expected);
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
}

TEST_F(egl_image_test, a_cube_face_and_a_renderbuffer_export_their_own_surface)
{
    const GLsizei w = 4, h = 4;
    GLuint cube = texture(GL_TEXTURE_CUBE_MAP, w, h, pattern(16, 11));
    // Faces are numbered in the order +X, -X, +Y, -Y, +Z, -Z from 0. Since texture() put that
    // number in the red bytes, a neighbouring face exported by mistake would differ in every
    // texel.
    EGLImageKHR face = image_of(EGL_GL_TEXTURE_CUBE_MAP_NEGATIVE_Y_KHR, cube);
    ASSERT_NE(face, EGL_NO_IMAGE_KHR) << std::hex << eglGetError();
    GLuint t = 0;
    glGenTextures(1, &t);
    glBindTexture(GL_TEXTURE_2D, t);
    target_texture(GL_TEXTURE_2D, face);
    // Repeats what texture() did to this face: the first texel of the pattern is 11, 18, 25, 32
    // and becomes 3, 18, 25, 32.
    pixels expected = pattern(16, 11);
    for (size_t i = 0; i < expected.size(); i += 4)
        expected[i] = 3; /* -Y is face 3 */
    EXPECT_EQ(read_back(GL_TEXTURE_2D, t, w, h), expected);

    /* A renderbuffer cleared before its export: a texture of a second
     * context, which shares no objects with the first, sees the colour. */
    GLuint rb = 0;
    glGenRenderbuffers(1, &rb);
    glBindRenderbuffer(GL_RENDERBUFFER, rb);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, w, h);
    clear(rb, 0.0f, 0.0f, 1.0f);
    // Exported right after the clear with no glFinish or read-back between, so the export itself
    // has to account for rendering that may still be pending.
    EGLImageKHR image = image_of(EGL_GL_RENDERBUFFER_KHR, rb);
    ASSERT_NE(image, EGL_NO_IMAGE_KHR) << std::hex << eglGetError();
    const EGLint version[] = { EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE };
    EGLContext other = eglCreateContext(dpy, nullptr, EGL_NO_CONTEXT, version);
    // From here GL calls go to `other`, and u is a name in its own name space. The image handle
    // belongs to the display, which makes it the only thing that links the two contexts.
    ASSERT_EQ(eglMakeCurrent(dpy, pbuffer, pbuffer, other), EGL_TRUE);
    GLuint u = 0;
    glGenTextures(1, &u);
    glBindTexture(GL_TEXTURE_2D, u);
    target_texture(GL_TEXTURE_2D, image);
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    const uint8_t blue[4] = { 0, 0, 0xFF, 0xFF };
    EXPECT_EQ(read_back(GL_TEXTURE_2D, u, w, h), solid(16, blue));
    // ctx becomes current again before `other` is destroyed, because EGL puts off destroying a
    // context while it is current.
    ASSERT_EQ(eglMakeCurrent(dpy, pbuffer, pbuffer, ctx), EGL_TRUE);
    EXPECT_EQ(eglDestroyContext(dpy, other), EGL_TRUE);
    // The importing context is gone together with its texture, yet both images are still listed:
    // an image's life is tied to the display and to its own destroy call, not to the objects that
    // took it.
    EXPECT_EQ(images_listed(), 2u) << "both left for termination";
}

TEST_F(egl_image_test, a_gbm_buffer_object_imported_as_a_dma_buf_shows_its_bytes)
{
    const uint32_t w = 16, h = 4;
    // ABGR8888 names the channels from the high bits of a little-endian 32-bit word, so the bytes
    // lie in memory as R, G, B, A. That is the GL_RGBA byte order, and the texels can be compared
    // without swapping.
    gbm_bo *bo = gbm_bo_create(dev.gbm, w, h, GBM_FORMAT_ABGR8888, GBM_BO_USE_RENDERING);
    ASSERT_NE(bo, nullptr);
    const uint32_t stride = gbm_bo_get_stride(bo);
    // The buffer's stride may exceed the 16 * 4 = 64 bytes that a row of texels needs. Rows are
    // therefore placed at multiples of the stride, with zeros in any padding.
    pixels rows((size_t)stride * h, 0);
    const pixels texels = pattern((size_t)w * h, 40);
    for (uint32_t y = 0; y < h; ++y)
        memcpy(&rows[(size_t)y * stride], &texels[(size_t)y * w * 4], (size_t)w * 4);
    ASSERT_EQ(gbm_bo_write(bo, rows.data(), rows.size()), 0);
    // gbm_bo_get_fd returns a new descriptor that the caller owns, separate from the buffer
    // object's own handle.
    int fd = gbm_bo_get_fd(bo);
    ASSERT_GE(fd, 0);
    const EGLint attributes[] = { EGL_WIDTH, (EGLint)w, EGL_HEIGHT, (EGLint)h,
                                  EGL_LINUX_DRM_FOURCC_EXT, (EGLint)GBM_FORMAT_ABGR8888,
                                  EGL_DMA_BUF_PLANE0_FD_EXT, fd, EGL_DMA_BUF_PLANE0_OFFSET_EXT, 0,
                                  EGL_DMA_BUF_PLANE0_PITCH_EXT, (EGLint)stride, EGL_NONE };
    // A dma-buf import takes neither a context nor a client buffer; everything comes from the
    // attributes. Passing a context here is an error, as the table of bad requests checks.
    EGLImageKHR image = create_image(dpy, EGL_NO_CONTEXT, EGL_LINUX_DMA_BUF_EXT, nullptr, attributes);
    ASSERT_NE(image, EGL_NO_IMAGE_KHR) << std::hex << eglGetError();
    close(fd); /* the image keeps its own */

    // These start at values the calls must not leave in place: a type other than 2, a size too
    // small and an invalid descriptor.
    uint32_t type = 9;
    uint64_t size = 0;
    int32_t copy = -1;
    EXPECT_EQ(zuno_egl_image_get_buffer_ext_type(image, nullptr, &type), 1);
    EXPECT_EQ(type, 2u) << "a dma-buf";
    EXPECT_EQ(zuno_egl_image_get_buffer_size(image, nullptr, &size), 1);
    EXPECT_GE(size, (uint64_t)stride * h);
    // The returned descriptor is the caller's to close. This is an ASSERT because the reads below
    // would otherwise run on -1.
    ASSERT_EQ(zuno_egl_image_get_buffer_ext_phandle(image, nullptr, &copy), 1);
    pixels through_copy(rows.size());
    // pread takes its offset explicitly, so the file position of the shared descriptor does not
    // matter. The comparison covers stride * h bytes, padding included, and so also checks the
    // pitch.
    EXPECT_EQ(pread(copy, through_copy.data(), through_copy.size(), 0), (ssize_t)through_copy.size());
    EXPECT_EQ(through_copy, rows);
    close(copy);

    for (GLenum target : { GL_TEXTURE_2D, GL_TEXTURE_EXTERNAL_OES }) {
        GLuint t = 0;
        glGenTextures(1, &t);
        glBindTexture(target, t);
        target_texture(target, image);
        EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR) << target;
        // An external texture cannot be attached to a framebuffer, so read_back() works only for
        // the 2D target; for the other one the check is that the image is accepted.
        if (target == GL_TEXTURE_2D) {
            EXPECT_EQ(read_back(GL_TEXTURE_2D, t, (GLsizei)w, (GLsizei)h), texels);
        }
    }
    EXPECT_EQ(destroy_image(dpy, image), EGL_TRUE);
    gbm_bo_destroy(bo);
}

TEST_F(egl_image_test, bad_requests_give_their_errors_and_leave_nothing)
{
    GLuint two_d = texture(GL_TEXTURE_2D, 4, 4, pattern(16, 1));
    GLuint partial = texture(GL_TEXTURE_2D, 4, 4, pattern(16, 1));
    // texture() left `partial` bound. Its filter now asks for mipmaps, and a 4 x 4 texture needs
    // levels of 4, 2 and 1 texels. Only levels 0 and 2 are defined, so the chain has a gap at
    // level 1.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST_MIPMAP_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 2, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr); /* incomplete */
    GLuint ms = 0, empty = 0;
    glGenRenderbuffers(1, &ms);
    glBindRenderbuffer(GL_RENDERBUFFER, ms);
    glRenderbufferStorageMultisample(GL_RENDERBUFFER, 4, GL_RGBA8, 4, 4);
    glGenRenderbuffers(1, &empty);
    // Binding creates the renderbuffer object but gives it no storage. It stays bound through all
    // the EGL requests, and the GL checks near the end use it as the current renderbuffer.
    glBindRenderbuffer(GL_RENDERBUFFER, empty);
    const EGLint level1[] = { EGL_GL_TEXTURE_LEVEL_KHR, 1, EGL_NONE };
    const EGLint level14[] = { EGL_GL_TEXTURE_LEVEL_KHR, 14, EGL_NONE };
    const EGLint preserved2[] = { EGL_IMAGE_PRESERVED_KHR, 2, EGL_NONE };
    const EGLint preserved1[] = { EGL_IMAGE_PRESERVED_KHR, 1, EGL_NONE };
    // EGL_WIDTH is a real attribute, but not one for a texture source, so it gives EGL_BAD_MATCH;
    // the made-up name below is not known for any source and gives EGL_BAD_PARAMETER.
    const EGLint unknown[] = { EGL_WIDTH, 4, EGL_NONE };
    const EGLint unknown_name[] = { 0x3999, 4, EGL_NONE };
    const EGLint no_fd[] = { EGL_WIDTH, 4, EGL_HEIGHT, 4, EGL_LINUX_DRM_FOURCC_EXT, (EGLint)GBM_FORMAT_ABGR8888,
                             EGL_NONE };
    struct bad_case {
        const char *what;
        EGLDisplay display; /* null: the fixture's */
        bool with_context;
        EGLenum target;
        GLuint name;
        const EGLint *attributes;
        EGLint error;
    };
    EGLDisplay bogus = reinterpret_cast<EGLDisplay>((uintptr_t)0x4321);
    // Some rows are wrong in two ways and so fix the order of the checks. `ms` is multisampled,
    // which alone gives EGL_BAD_PARAMETER; without a context it must give EGL_BAD_CONTEXT first,
    // and with a texture level EGL_BAD_MATCH first.
    const bad_case cases[] = {
        { "not a display", bogus, true, EGL_GL_TEXTURE_2D_KHR, two_d, nullptr, EGL_BAD_DISPLAY },
        { "a GL source without a context", nullptr, false, EGL_GL_TEXTURE_2D_KHR, two_d, nullptr, EGL_BAD_CONTEXT },
        { "a renderbuffer without a context", nullptr, false, EGL_GL_RENDERBUFFER_KHR, ms, nullptr, EGL_BAD_CONTEXT },
        { "a pixmap with a context", nullptr, true, EGL_NATIVE_PIXMAP_KHR, 1, nullptr, EGL_BAD_PARAMETER },
        { "a dma-buf with a context", nullptr, true, EGL_LINUX_DMA_BUF_EXT, 0, no_fd, EGL_BAD_PARAMETER },
        { "a dma-buf without a descriptor", nullptr, false, EGL_LINUX_DMA_BUF_EXT, 0, no_fd, EGL_BAD_PARAMETER },
        { "an unknown target", nullptr, true, 0x3000, two_d, nullptr, EGL_BAD_PARAMETER },
        { "a level with a renderbuffer", nullptr, true, EGL_GL_RENDERBUFFER_KHR, ms, level1, EGL_BAD_MATCH },
        { "a dma-buf attribute with a texture", nullptr, true, EGL_GL_TEXTURE_2D_KHR, two_d, unknown,
          EGL_BAD_MATCH },
        { "an unknown attribute", nullptr, true, EGL_GL_TEXTURE_2D_KHR, two_d, unknown_name, EGL_BAD_PARAMETER },
        { "preserved 2", nullptr, true, EGL_GL_TEXTURE_2D_KHR, two_d, preserved2, EGL_BAD_ATTRIBUTE },
        { "texture 0", nullptr, true, EGL_GL_TEXTURE_2D_KHR, 0, nullptr, EGL_BAD_PARAMETER },
        { "an unknown texture", nullptr, true, EGL_GL_TEXTURE_2D_KHR, 777, nullptr, EGL_BAD_PARAMETER },
        { "level 14", nullptr, true, EGL_GL_TEXTURE_2D_KHR, two_d, level14, EGL_BAD_PARAMETER },
        { "level 1 of an incomplete texture", nullptr, true, EGL_GL_TEXTURE_2D_KHR, partial, level1,
          EGL_BAD_PARAMETER },
        { "a cube face of a 2D texture", nullptr, true, EGL_GL_TEXTURE_CUBE_MAP_POSITIVE_X_KHR, two_d, nullptr,
          EGL_BAD_PARAMETER },
        { "a multisampled renderbuffer", nullptr, true, EGL_GL_RENDERBUFFER_KHR, ms, nullptr, EGL_BAD_PARAMETER },
        { "a renderbuffer without storage", nullptr, true, EGL_GL_RENDERBUFFER_KHR, empty, nullptr,
          EGL_BAD_PARAMETER },
        { "an unknown renderbuffer", nullptr, true, EGL_GL_RENDERBUFFER_KHR, 999, nullptr, EGL_BAD_PARAMETER },
    };
    glEnable(0x1234); /* the application's GL error, which no EGL call may touch */
    gles_context *gles = eglp_get_current_gles_context();
    uint32_t code = 0, message = 0;
    // This reads the recorded GL error without clearing it, which glGetError would do. The loop
    // can therefore look again before each request and find a change made by the one before it;
    // the glGetError after the loop covers the last row.
    gles_get_error_state(gles, &code, &message);
    ASSERT_NE(code, 0u);
    for (const bad_case &c : cases) {
        uint32_t now = 0;
        gles_get_error_state(gles, &now, &message);
        EXPECT_EQ(now, code) << "before " << c.what;
        EGLImageKHR image =
            create_image(c.display ? c.display : dpy, c.with_context ? ctx : EGL_NO_CONTEXT, c.target,
                         reinterpret_cast<EGLClientBuffer>((uintptr_t)c.name), c.attributes);
        EXPECT_EQ(image, EGL_NO_IMAGE_KHR) << c.what;
        // eglGetError resets the error to EGL_SUCCESS as it returns it, so no row can pass on an
        // error left by the previous one.
        EXPECT_EQ(eglGetError(), c.error) << c.what;
    }
    EXPECT_EQ(glGetError(), (GLenum)GL_INVALID_ENUM) << "the application's error is kept";
    // The first glGetError returned and cleared the error, so a second one must find nothing.
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    EXPECT_EQ(images_listed(), 0u);

    /* A good image once; the same surface twice is refused. */
    EGLImageKHR image = image_of(EGL_GL_TEXTURE_2D_KHR, two_d, preserved1);
    ASSERT_NE(image, EGL_NO_IMAGE_KHR) << std::hex << eglGetError();
    // Level 0 of two_d already belongs to an image. The error differs from those in the table
    // because the request itself is well formed.
    EXPECT_EQ(image_of(EGL_GL_TEXTURE_2D_KHR, two_d), EGL_NO_IMAGE_KHR);
    EXPECT_EQ(eglGetError(), EGL_BAD_ACCESS);
    // No descriptor is handed out on failure, so there is nothing to close here.
    int32_t fd = -1;
    EXPECT_EQ(zuno_egl_image_get_buffer_ext_phandle(image, nullptr, &fd), 0) << "a texture has no dma-buf";
    EXPECT_EQ(eglGetError(), EGL_BAD_PARAMETER);
    uint32_t type = 7;
    EXPECT_EQ(zuno_egl_image_get_buffer_ext_type(image, nullptr, &type), 1);
    EXPECT_EQ(type, 0u);
    EXPECT_EQ(zuno_egl_image_get_buffer_ext_type(image, nullptr, nullptr), 0);
    EXPECT_EQ(eglGetError(), EGL_BAD_PARAMETER);
    EXPECT_EQ(zuno_egl_image_get_format(nullptr), 0u);
    EXPECT_NE(zuno_egl_image_get_format(image), 0u);

    /* The GL side's refusals. */
    GLuint t = 0, rb = 0;
    glGenTextures(1, &t);
    glBindTexture(GL_TEXTURE_2D, t);
    // All four targets are refused by their enum alone, with a valid image and a 2D texture bound,
    // so neither of those can be the cause.
    for (GLenum layered : { GL_TEXTURE_3D, GL_TEXTURE_2D_ARRAY, GL_TEXTURE_CUBE_MAP, GL_TEXTURE_CUBE_MAP_ARRAY }) {
        target_texture(layered, image);
        EXPECT_EQ(glGetError(), (GLenum)GL_INVALID_ENUM) << layered;
    }
    // A handle that names no image gives GL_INVALID_OPERATION for a texture, but GL_INVALID_VALUE
    // for a renderbuffer further down. The two calls do not share their error codes.
    target_texture(GL_TEXTURE_2D, reinterpret_cast<GLeglImageOES>((uintptr_t)0x99));
    EXPECT_EQ(glGetError(), (GLenum)GL_INVALID_OPERATION);
    target_renderbuffer(GL_RENDERBUFFER, image);
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR) << "the bound renderbuffer without storage takes it";
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    target_renderbuffer(GL_RENDERBUFFER, image);
    EXPECT_EQ(glGetError(), (GLenum)GL_INVALID_OPERATION) << "no renderbuffer bound";
    // A renderbuffer is bound again so that the next two errors come from the target and the
    // handle, and not from the missing binding just tested.
    glGenRenderbuffers(1, &rb);
    glBindRenderbuffer(GL_RENDERBUFFER, rb);
    target_renderbuffer(GL_FRAMEBUFFER, image);
    EXPECT_EQ(glGetError(), (GLenum)GL_INVALID_ENUM);
    target_renderbuffer(GL_RENDERBUFFER, reinterpret_cast<GLeglImageOES>((uintptr_t)0x99));
    EXPECT_EQ(glGetError(), (GLenum)GL_INVALID_VALUE);

    EXPECT_EQ(destroy_image(dpy, image), EGL_TRUE);
    // The handle is looked up among the display's images, so a stale one fails with an error. The
    // renderbuffer `empty` took this surface, yet that does not keep the handle valid, here or in
    // the target_texture call below.
    EXPECT_EQ(destroy_image(dpy, image), EGL_FALSE) << "destroyed twice";
    EXPECT_EQ(eglGetError(), EGL_BAD_PARAMETER);
    EXPECT_EQ(destroy_image(dpy, EGL_NO_IMAGE_KHR), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_PARAMETER);
    target_texture(GL_TEXTURE_2D, image);
    EXPECT_EQ(glGetError(), (GLenum)GL_INVALID_OPERATION) << "a destroyed image";
    EXPECT_EQ(images_listed(), 0u);
}

TEST_F(egl_image_test, the_crop_setting_and_the_targets_it_allows)
{
    GLuint t = texture(GL_TEXTURE_2D, 128, 128, pixels(128 * 128 * 4, 0x55));
    struct crop_case {
        const char *setting;
        int32_t rect[4]; /* width 0: no crop */
    };
    // A rectangle is x, y, width, height. It counts only when it has a positive size, ends inside
    // the 128 x 128 image and is smaller than the whole: 8 + 16 = 24 and 4 + 2 = 6 fit, while 64 +
    // 128 = 192 does not. Any other setting gives an uncropped image, not a failed export.
    const crop_case cases[] = {
        { "0,0,64,64", { 0, 0, 64, 64 } },
        { "0,0,128,128", { 0, 0, 0, 0 } },  /* the whole image */
        { "64,64,128,128", { 0, 0, 0, 0 } }, /* past the edge */
        { "1,1,2147483647,1", { 0, 0, 0, 0 } }, /* x + w wraps in 32 bits */
        { "0,0,-5,4", { 0, 0, 0, 0 } },
        { "8,4,16,2", { 8, 4, 16, 2 } },
        { "junk", { 0, 0, 0, 0 } },
    };
    for (const crop_case &c : cases) {
        // The setting has to be in place before the export, so each case makes its own image after
        // changing it.
        ASSERT_EQ(egl_env_set("ZUNO_CROP_RECTANGLE", c.setting), 0) << c.setting;
        EGLImageKHR image = image_of(EGL_GL_TEXTURE_2D_KHR, t);
        ASSERT_NE(image, EGL_NO_IMAGE_KHR) << c.setting << std::hex << eglGetError();
        int32_t rect[4] = {}, sw = -1, sh = -1;
        const int cropped = eglp_image_get_crop_rectangle(image, rect, &sw, &sh);
        // The result is compared with a bool, so the call must return exactly 1 or 0.
        EXPECT_EQ(cropped, c.rect[2] != 0) << c.setting;
        if (cropped) {
            EXPECT_EQ(std::vector<int32_t>(rect, rect + 4), std::vector<int32_t>(c.rect, c.rect + 4)) << c.setting;
        }
        /* A cropped image is only for external textures. */
        GLuint u = 0;
        glGenTextures(1, &u);
        glBindTexture(GL_TEXTURE_2D, u);
        target_texture(GL_TEXTURE_2D, image);
        EXPECT_EQ(glGetError(), cropped ? (GLenum)GL_INVALID_OPERATION : (GLenum)GL_NO_ERROR) << c.setting;
        // The name u now belongs to a 2D texture, and binding it to another target would be an
        // error. Binding an unused name creates a texture of the new target, and an offset of 1000
        // keeps clear of the generated names.
        glBindTexture(GL_TEXTURE_EXTERNAL_OES, u + 1000);
        target_texture(GL_TEXTURE_EXTERNAL_OES, image);
        EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR) << c.setting;
        glDeleteTextures(1, &u);
        EXPECT_EQ(destroy_image(dpy, image), EGL_TRUE);
        /* The texture was exported: a new image needs a fresh export. */
        glBindTexture(GL_TEXTURE_2D, t);
        // Gives t new storage, so the next image_of does not meet the EGL_BAD_ACCESS of a level
        // already exported. The texels may stay undefined, since this test looks only at
        // rectangles and errors.
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 128, 128, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    }
    // Left in place, the setting could crop the images that later tests export, and 2D textures
    // would then refuse them.
    egl_env_set("ZUNO_CROP_RECTANGLE", nullptr);
}

TEST_F(egl_image_test, formats_and_sizes_the_texture_targets_take)
{
    /* One buffer object's dma-buf seen as an RGB image, a YUV image (whose
     * format no GL format row has) and an image wider than textures go. */
    gbm_bo *bo = gbm_bo_create(dev.gbm, 8200, 16, GBM_FORMAT_ABGR8888, GBM_BO_USE_RENDERING);
    ASSERT_NE(bo, nullptr);
    const EGLint fd = gbm_bo_get_fd(bo), stride = (EGLint)gbm_bo_get_stride(bo);
    ASSERT_GE(fd, 0);
    const EGLint rgb[] = { EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_LINUX_DRM_FOURCC_EXT, (EGLint)GBM_FORMAT_ABGR8888,
                           EGL_DMA_BUF_PLANE0_FD_EXT, fd, EGL_DMA_BUF_PLANE0_OFFSET_EXT, 0,
                           EGL_DMA_BUF_PLANE0_PITCH_EXT, stride, EGL_NONE };
    // Both planes lie in the same buffer. Luma takes 16 rows of 16 bytes, 256 in all, so chroma
    // starts at offset 256 with the same pitch and 8 rows.
    const EGLint nv12[] = { EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_LINUX_DRM_FOURCC_EXT, (EGLint)DRM_FORMAT_NV12,
                            EGL_DMA_BUF_PLANE0_FD_EXT, fd, EGL_DMA_BUF_PLANE0_OFFSET_EXT, 0,
                            EGL_DMA_BUF_PLANE0_PITCH_EXT, 16, EGL_DMA_BUF_PLANE1_FD_EXT, fd,
                            EGL_DMA_BUF_PLANE1_OFFSET_EXT, 256, EGL_DMA_BUF_PLANE1_PITCH_EXT, 16, EGL_NONE };
    const EGLint wide[] = { EGL_WIDTH, 8193, EGL_HEIGHT, 16, EGL_LINUX_DRM_FOURCC_EXT, (EGLint)GBM_FORMAT_ABGR8888,
                            EGL_DMA_BUF_PLANE0_FD_EXT, fd, EGL_DMA_BUF_PLANE0_OFFSET_EXT, 0,
                            EGL_DMA_BUF_PLANE0_PITCH_EXT, stride, EGL_NONE };
    struct format_case {
        const char *what;
        const EGLint *attributes;
        GLenum target;
        GLenum error;
        // glGetError tells only the error class; this internal number tells which check refused
        // the image.
        uint32_t message; /* of the recorded error */
    };
    // The format matters only to the 2D target, since an external texture takes YUV, while the
    // size limit holds for both targets.
    const format_case cases[] = {
        { "RGB on 2D", rgb, GL_TEXTURE_2D, GL_NO_ERROR, 0 },
        { "RGB on external", rgb, GL_TEXTURE_EXTERNAL_OES, GL_NO_ERROR, 0 },
        { "YUV on external", nv12, GL_TEXTURE_EXTERNAL_OES, GL_NO_ERROR, 0 },
        { "YUV on 2D", nv12, GL_TEXTURE_2D, GL_INVALID_OPERATION, 129 },
        { "8193 wide on 2D", wide, GL_TEXTURE_2D, GL_INVALID_VALUE, 80 },
        { "8193 wide on external", wide, GL_TEXTURE_EXTERNAL_OES, GL_INVALID_VALUE, 80 },
    };
    gles_context *gles = eglp_get_current_gles_context();
    for (const format_case &c : cases) {
        EGLImageKHR image = create_image(dpy, EGL_NO_CONTEXT, EGL_LINUX_DMA_BUF_EXT, nullptr, c.attributes);
        ASSERT_NE(image, EGL_NO_IMAGE_KHR) << c.what << std::hex << eglGetError();
        GLuint t = 0;
        // A texture keeps the target it was first bound to, so each case needs a new one.
        glGenTextures(1, &t);
        glBindTexture(c.target, t);
        target_texture(c.target, image);
        uint32_t code = 0, message = 0;
        // This must come before glGetError, which clears the recorded error and would leave no
        // message to read.
        gles_get_error_state(gles, &code, &message);
        EXPECT_EQ(message, c.message) << c.what;
        EXPECT_EQ(glGetError(), c.error) << c.what;
        glDeleteTextures(1, &t);
        EXPECT_EQ(destroy_image(dpy, image), EGL_TRUE);
    }
    // One descriptor served all the imports, so it may be closed only after the last of them.
    close(fd);
    gbm_bo_destroy(bo);
}

TEST_F(egl_image_test, other_client_apis_find_images_and_contexts_by_display)
{
    GLuint t = texture(GL_TEXTURE_2D, 4, 4, pattern(16, 9));
    EGLImageKHR image = image_of(EGL_GL_TEXTURE_2D_KHR, t);
    ASSERT_NE(image, EGL_NO_IMAGE_KHR);
    EGLDisplay bogus = reinterpret_cast<EGLDisplay>((uintptr_t)0x4321);
    // The caller gets a reference of its own to the image's surface and has to release it, as done
    // below.
    cobj_surface_template *tmpl = eglp_image_retain_surface(dpy, image);
    ASSERT_NE(tmpl, nullptr);
    EXPECT_EQ(cobj_surface_template_get_width(tmpl), 4u);
    cobj_surface_template_release(tmpl);
    // A real image under the wrong display gives null: the lookup goes through the display first.
    // The same holds for the real context handle further down.
    EXPECT_EQ(eglp_image_retain_surface(bogus, image), nullptr);
    EXPECT_EQ(eglp_image_retain_surface(dpy, nullptr), nullptr);
    EXPECT_EQ(eglp_context_get_client_context(dpy, ctx), eglp_get_current_gles_context());
    EXPECT_EQ(eglp_context_get_client_context(bogus, ctx), nullptr);
    EXPECT_EQ(eglp_context_get_client_context(dpy, reinterpret_cast<EGLContext>((uintptr_t)0x99)), nullptr);
    EXPECT_EQ(destroy_image(dpy, image), EGL_TRUE);
    // The texture t still exists, but the lookup goes by image handle, and destroying the image
    // ended that.
    EXPECT_EQ(eglp_image_retain_surface(dpy, image), nullptr) << "a destroyed image";
}
