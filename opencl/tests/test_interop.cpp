/* Memory from elsewhere: buffers over imported host memory and dma-bufs
 * that kernels on the simulated GPU read and write in place, and images
 * over EGL images of GLES textures that kernels read between acquire and
 * release, with the refusals of both and of sharing contexts. */
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <drm_fourcc.h>

#include "egl/tests/egl_test_util.h"
#include "egl/zuno_egl.h"
#include "opencl/tests/compute_test_util.h"

namespace {

// The signature clImportMemoryQXR is called through. The fourth argument is either the memory
// itself or, with a dma-buf property list, a pointer to the descriptor. Like other creating calls,
// it returns null on refusal and puts the reason in the last argument.
typedef cl_mem(CL_API_CALL *import_fn)(cl_context, cl_mem_flags, const cl_bitfield *, void *, size_t, cl_int *);

// Looks the entry point up on each call, since an extension function is reached by name and not
// linked. A platform that does not know the name gives null, and calling that would crash the test
// instead of failing a check.
import_fn importer()
{
    return reinterpret_cast<import_fn>(clGetExtensionFunctionAddress("clImportMemoryQXR"));
}

// One work item handles one word, so the global size given to run is the number of words changed.
// Because it adds rather than stores, a kernel that ran twice or read a stale copy would leave a
// wrong sum.
const char *const add_source = "kernel void add(global uint *a, uint v) { a[get_global_id(0)] += v; }";

// Adds to the compute fixture a helper that changes a buffer only through the GPU. The tests then
// look at the underlying memory with plain host reads, which shows whether the kernel worked in
// place or on a copy.
class opencl_import : public opencl_compute {
protected:
    /* Adds `v` to each of the n words of the buffer on the GPU. */
    void add_on_gpu(cl_mem m, cl_uint v, size_t n)
    {
        std::string log;
        // The kernel is built on first use and kept in the fixture, so a test that calls this
        // several times, as the offset loop does, compiles once. The arguments are set anew on
        // each call because the buffer and value differ.
        if (!kernel) {
            ASSERT_TRUE(make_kernel(add_source, "add", "", log)) << log;
        }
        ASSERT_EQ(clSetKernelArg(kernel, 0, sizeof(cl_mem), &m), CL_SUCCESS);
        ASSERT_EQ(clSetKernelArg(kernel, 1, sizeof(v), &v), CL_SUCCESS);
        run(n, 0);
    }
};

} // namespace

TEST_F(opencl_import, host_memory_is_written_in_place_at_any_offset_in_its_page)
{
    /* A block starting inside its first page: the kernel must see the
     * application's first word at the buffer's address. */
    for (size_t offset : { (size_t)0, (size_t)256, (size_t)4092 }) {
        SCOPED_TRACE(offset);
        // 300 words are 1200 bytes. With offset 4092 the first word is the last one of page 0 and
        // the rest lie in page 1, so the import crosses a page boundary; three pages leave room
        // for that and for the guard word behind.
        const size_t n = 300;
        void *pages = nullptr;
        ASSERT_EQ(posix_memalign(&pages, 4096, 3 * 4096), 0);
        uint32_t *words = reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(pages) + offset);
        uint32_t *guard_before = reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(pages) + offset) - 1;
        // One word more than the buffer holds is filled. Word 300 keeps 900 and serves as the
        // guard behind the buffer.
        for (size_t i = 0; i < n + 1; ++i)
            words[i] = (uint32_t)(i * 3);
        // At offset 0 the word before the buffer would lie outside the allocation, so that guard
        // is written and checked only for the other offsets.
        if (offset)
            *guard_before = 0xA5A5A5A5u;
        // Starts as a value other than CL_SUCCESS, so a call that forgets to store its result
        // fails the check. Where a refusal is expected, err starts as CL_SUCCESS for the same
        // reason.
        cl_int err = 1;
        cl_mem m = importer()(context, CL_MEM_READ_WRITE, nullptr, words, n * 4, &err);
        ASSERT_EQ(err, CL_SUCCESS);
        // Word 2, for example, goes from 6 to 1006. The host reads it through its own pointer,
        // with no map or read command in between.
        add_on_gpu(m, 1000, n);
        for (size_t i = 0; i < n; ++i)
            ASSERT_EQ(words[i], i * 3 + 1000) << i;
        EXPECT_EQ(words[n], n * 3) << "the word after the buffer";
        if (offset) {
            EXPECT_EQ(*guard_before, 0xA5A5A5A5u) << "the word before the buffer";
        }
        /* Its bytes are the application's: host transfers are refused. */
        uint32_t first = 0;
        EXPECT_EQ(clEnqueueReadBuffer(queue, m, CL_TRUE, 0, 4, &first, 0, nullptr, nullptr), CL_INVALID_OPERATION);
        size_t got = 0;
        void *host = nullptr;
        EXPECT_EQ(clGetMemObjectInfo(m, CL_MEM_HOST_PTR, sizeof(host), &host, &got), CL_SUCCESS);
        // The pointer reported is the one passed in, offset included, and not the start of its
        // page.
        EXPECT_EQ(host, words);
        // The buffer goes before the pages it lies on are freed; the other order would leave an
        // object over memory that no longer belongs to the test.
        EXPECT_EQ(clReleaseMemObject(m), CL_SUCCESS);
        free(pages);
    }
}

TEST_F(opencl_import, a_dma_buf_is_written_in_place)
{
    const size_t n = 1024;
    // An anonymous memory file plays the part of the dma-buf. It starts with size 0, so ftruncate
    // must give it its 4096 bytes before it can be used through a mapping.
    int fd = memfd_create("zuno-import", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, n * 4), 0);
    // The mapping has to be shared: with MAP_PRIVATE the host writes below would stay in private
    // copies, and the kernel would not see the starting values.
    uint32_t *map = static_cast<uint32_t *>(mmap(nullptr, n * 4, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    // mmap reports failure with MAP_FAILED, which is not null.
    ASSERT_NE(map, MAP_FAILED);
    for (size_t i = 0; i < n; ++i)
        map[i] = (uint32_t)i;
    // Key and value pairs ended by 0. With this list the memory argument is the address of the
    // descriptor, not of the data.
    const cl_bitfield properties[] = { 0x40B2, 0x40B4, 0 };
    cl_int err = 1;
    cl_mem m = importer()(context, CL_MEM_READ_WRITE, properties, &fd, n * 4, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    add_on_gpu(m, 7, n);
    for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(map[i], i + 7) << i;
    EXPECT_EQ(clReleaseMemObject(m), CL_SUCCESS);
    /* An object larger than the descriptor's memory is no object. */
    err = CL_SUCCESS;
    // Asks for 8192 bytes from a file of 4096. The descriptor is still usable here after the first
    // object was released, so the import has not closed it, and the test closes it at the end.
    EXPECT_EQ(importer()(context, CL_MEM_READ_WRITE, properties, &fd, n * 4 + 4096, &err), nullptr);
    EXPECT_EQ(err, CL_OUT_OF_HOST_MEMORY);
    munmap(map, n * 4);
    close(fd);
}

TEST_F(opencl_import, an_import_whose_storage_cannot_be_made_makes_nothing)
{
    /* Before, the object came back without storage as a success. */
    std::vector<uint32_t> words(1024, 3);
    // Fixture set-up may already hold allocations, so the later checks compare with this count
    // rather than with zero.
    const zuno_sim_mem_stats before = zuno_sim_get_mem_stats();
    // The switch is global and is set around this one call only. Left on, it could make the second
    // import below fail too.
    zcl_test_failing_allocation = 1;
    cl_int err = CL_SUCCESS;
    EXPECT_EQ(importer()(context, CL_MEM_READ_WRITE, nullptr, words.data(), 4096, &err), nullptr);
    zcl_test_failing_allocation = 0;
    EXPECT_EQ(err, CL_OUT_OF_RESOURCES);
    EXPECT_EQ(zuno_sim_get_mem_stats().live_allocations, before.live_allocations) << "the kernel import is freed";
    /* The next import works. */
    cl_mem m = importer()(context, CL_MEM_READ_WRITE, nullptr, words.data(), 4096, &err);
    EXPECT_EQ(err, CL_SUCCESS);
    EXPECT_EQ(clReleaseMemObject(m), CL_SUCCESS);
    // Releasing a successful import must bring the count back as well, so neither the failing nor
    // the working path leaves an allocation behind.
    EXPECT_EQ(zuno_sim_get_mem_stats().live_allocations, before.live_allocations);
}

TEST_F(opencl_import, requests_are_checked_in_order)
{
    uint32_t word = 0;
    int bad_fd = -1;
    // Each of the two unknown lists differs from the valid host list in one entry: the first in
    // its value, the second in its key.
    const cl_bitfield host[] = { 0x40B2, 0x40B3, 0 }, unknown_type[] = { 0x40B2, 0x40B5, 0 },
                      unknown_key[] = { 0x40B1, 0x40B3, 0 }, dma_buf[] = { 0x40B2, 0x40B4, 0 };
    // One refused import and the error it must give. Each row has a single fault and otherwise
    // plausible arguments, so the error can be traced to that fault. A new row should keep to
    // this, or its result would depend on which check comes first.
    struct row {
        const char *what;
        cl_context context;
        cl_mem_flags flags;
        const cl_bitfield *properties;
        void *memory;
        size_t size;
        cl_int error;
    } rows[] = {
        { "no context", nullptr, 0, nullptr, &word, 4, CL_INVALID_CONTEXT },
        { "ALLOC_HOST_PTR", context, CL_MEM_ALLOC_HOST_PTR, nullptr, &word, 4, CL_INVALID_VALUE },
        { "COPY_HOST_PTR", context, CL_MEM_COPY_HOST_PTR, nullptr, &word, 4, CL_INVALID_VALUE },
        { "two access bits", context, CL_MEM_READ_ONLY | CL_MEM_WRITE_ONLY, nullptr, &word, 4, CL_INVALID_VALUE },
        { "an unknown type", context, 0, unknown_type, &word, 4, CL_INVALID_PROPERTY },
        { "an unknown key", context, 0, unknown_key, &word, 4, CL_INVALID_PROPERTY },
        { "size 0", context, 0, host, &word, 0, CL_INVALID_BUFFER_SIZE },
        { "no memory", context, 0, host, nullptr, 4, CL_INVALID_VALUE },
        { "a closed descriptor", context, 0, dma_buf, &bad_fd, 4096, CL_OUT_OF_HOST_MEMORY },
    };
    for (const row &r : rows) {
        // Reset for each row, so an error left by the previous row cannot pass for this one's. The
        // row without a context also has to store its error.
        cl_int err = CL_SUCCESS;
        EXPECT_EQ(importer()(r.context, r.flags, r.properties, r.memory, r.size, &err), nullptr) << r.what;
        EXPECT_EQ(err, r.error) << r.what;
    }
    /* The protected variant is not offered. */
    size_t size = 0;
    // The first call asks only for the length, which counts the closing NUL. The string therefore
    // ends in a NUL character, which does not disturb the searches below.
    ASSERT_EQ(clGetDeviceInfo(device, CL_DEVICE_EXTENSIONS, 0, nullptr, &size), CL_SUCCESS);
    std::string extensions(size, '\0');
    ASSERT_EQ(clGetDeviceInfo(device, CL_DEVICE_EXTENSIONS, size, &extensions[0], nullptr), CL_SUCCESS);
    EXPECT_NE(extensions.find("cl_qxr_import_memory"), std::string::npos) << extensions;
    EXPECT_NE(extensions.find("cl_khr_egl_image"), std::string::npos) << extensions;
    EXPECT_EQ(extensions.find("protected"), std::string::npos) << extensions;
}

/* ---- Buffers inside SVM blocks ---- */

TEST_F(opencl_import, a_host_pointer_buffer_inside_an_svm_block_is_that_storage)
{
    const size_t n = 256;
    uint32_t *block = static_cast<uint32_t *>(clSVMAlloc(context, 0, 4096, 0));
    ASSERT_NE(block, nullptr);
    // With flags 0 the block is coarse-grained, so the host may touch it only between a map and an
    // unmap. Its starting contents are therefore written by a command and not by a host loop.
    ASSERT_EQ(clEnqueueSVMMemFill(queue, block, "\0\0\0\0", 4, 4096, 0, nullptr, nullptr), CL_SUCCESS);
    // The buffer begins 64 words, or 256 bytes, into the block and covers 256 words, so it is
    // block words 64 to 319.
    uint32_t *inside = block + 64;
    cl_int err = 1;
    cl_mem m = clCreateBuffer(context, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, n * 4, inside, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    cl_bool uses = CL_FALSE;
    size_t offset = 1;
    void *host = nullptr;
    EXPECT_EQ(clGetMemObjectInfo(m, CL_MEM_USES_SVM_POINTER, sizeof(uses), &uses, nullptr), CL_SUCCESS);
    EXPECT_EQ(uses, CL_TRUE);
    EXPECT_EQ(clGetMemObjectInfo(m, CL_MEM_OFFSET, sizeof(offset), &offset, nullptr), CL_SUCCESS);
    // The offset is counted from a parent buffer, and this buffer has none. That it starts 256
    // bytes into the SVM block shows only in its host pointer.
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(clGetMemObjectInfo(m, CL_MEM_HOST_PTR, sizeof(host), &host, nullptr), CL_SUCCESS);
    EXPECT_EQ(host, inside);

    /* A kernel on the buffer writes the block's words; one on a
     * sub-buffer writes from the sub-buffer's start. */
    add_on_gpu(m, 5, n);
    // The region is given in bytes: origin 128 is word 32 of the buffer, and 256 bytes are 64
    // words. In the block that is words 96 to 159.
    cl_buffer_region region = { 128, 64 * 4 };
    cl_mem sub = clCreateSubBuffer(m, 0, CL_BUFFER_CREATE_TYPE_REGION, &region, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    EXPECT_EQ(clGetMemObjectInfo(sub, CL_MEM_OFFSET, sizeof(offset), &offset, nullptr), CL_SUCCESS);
    EXPECT_EQ(offset, 128u);
    EXPECT_EQ(clGetMemObjectInfo(sub, CL_MEM_HOST_PTR, sizeof(host), &host, nullptr), CL_SUCCESS);
    EXPECT_EQ(host, inside + 32);
    // These words already hold 5 from the first run, so they end at 105. An offset lost on the way
    // would put the 100 at the start of the buffer or of the block instead.
    add_on_gpu(sub, 100, 64);
    // The blocking map waits for the kernels queued before it and makes their results visible to
    // the host; reading the block without it would not be allowed for coarse-grained memory.
    ASSERT_EQ(clEnqueueSVMMap(queue, CL_TRUE, CL_MAP_READ, block, 4096, 0, nullptr, nullptr), CL_SUCCESS);
    for (size_t i = 0; i < 1024; ++i) {
        // Words 0 to 63 and from 320 on stay 0, words 96 to 159 are 105, and the rest of the
        // buffer, 64 to 95 and 160 to 319, is 5.
        const uint32_t want = i < 64 || i >= 64 + n ? 0u : (i >= 64 + 32 && i < 64 + 96 ? 105u : 5u);
        ASSERT_EQ(block[i], want) << i;
    }
    ASSERT_EQ(clEnqueueSVMUnmap(queue, block, 0, nullptr, nullptr), CL_SUCCESS);

    /* A map of the buffer is the block's own memory; a read goes through
     * it too. */
    uint32_t *mapped = static_cast<uint32_t *>(
        clEnqueueMapBuffer(queue, m, CL_TRUE, CL_MAP_READ, 16, 16, 0, nullptr, nullptr, &err));
    ASSERT_EQ(err, CL_SUCCESS);
    // The map starts at byte 16, which is 4 words into the buffer. Equality of the pointers shows
    // that no staging copy is handed out.
    EXPECT_EQ(mapped, inside + 4);
    ASSERT_EQ(clEnqueueUnmapMemObject(queue, m, mapped, 0, nullptr, nullptr), CL_SUCCESS);
    uint32_t word = 0;
    // Byte 4 of the sub-buffer is its word 1, which is block word 97, one of those that both
    // kernels changed.
    ASSERT_EQ(clEnqueueReadBuffer(queue, sub, CL_TRUE, 4, 4, &word, 0, nullptr, nullptr), CL_SUCCESS);
    EXPECT_EQ(word, 105u);
    EXPECT_EQ(clReleaseMemObject(sub), CL_SUCCESS);
    EXPECT_EQ(clReleaseMemObject(m), CL_SUCCESS);

    /* A buffer reaching past the block's end is refused. */
    err = CL_SUCCESS;
    // The pointer is 256 bytes into the block, so 4096 bytes from there would end at 4352, past
    // the 4096 allocated.
    EXPECT_EQ(clCreateBuffer(context, CL_MEM_USE_HOST_PTR, 4096, inside, &err), nullptr);
    EXPECT_EQ(err, CL_MEM_OBJECT_ALLOCATION_FAILURE);
    // Comes after the release of both buffers, since their storage is this block.
    clSVMFree(context, block);
}

/* ---- EGL images ---- */

namespace {

// Writes one uint4 per texel in row order. Reading gives normalised floats, so a stored 11 comes
// back as about 11/255; multiplying by 255 and rounding to nearest restores 11, where plain
// truncation could give 10.
const char *copy_image_source =
    "kernel void copy(read_only image2d_t image, global uint4 *out) {\n"
    "    int x = get_global_id(0), y = get_global_id(1);\n"
    "    out[y * get_image_width(image) + x] = convert_uint4_rte(read_imagef(image, (int2)(x, y)) * 255.0f);\n"
    "}\n";

/* A GLES context on a pbuffer of an EGL display over the simulated device,
 * and an OpenCL context sharing with it. */
class opencl_egl_image : public ::testing::Test {
protected:
    // The display is made from this device, which must outlive it. As a member it is destroyed
    // only after TearDown has terminated the display.
    egl_gbm_device dev;
    EGLDisplay dpy = EGL_NO_DISPLAY;
    EGLContext gles = EGL_NO_CONTEXT;
    EGLSurface pbuffer = EGL_NO_SURFACE;
    PFNEGLCREATEIMAGEKHRPROC create_image = nullptr;
    PFNEGLDESTROYIMAGEKHRPROC destroy_image = nullptr;
    cl_device_id device = nullptr;
    cl_context context = nullptr;
    cl_command_queue queue = nullptr;
    // Images that TearDown destroys. A test that creates one itself adds it here, so it is also
    // cleaned up when an assertion ends the test early.
    std::vector<EGLImageKHR> images;

    // Builds the EGL side first, because the OpenCL context takes the GLES context and the display
    // as properties. A failed assertion stops it midway; the handles start out null so that
    // TearDown can tell how far it came.
    void SetUp() override
    {
        // The message list lives outside the fixture, so what an earlier test left there would
        // otherwise satisfy a search in this one.
        messages.clear();
        ASSERT_NE(dev.gbm, nullptr);
        dpy = eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(dev.gbm));
        ASSERT_EQ(eglInitialize(dpy, nullptr, nullptr), EGL_TRUE);
        const EGLint config_attributes[] = { EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8,
                                             EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_NONE };
        EGLConfig config = nullptr;
        EGLint n = 0;
        ASSERT_EQ(eglChooseConfig(dpy, config_attributes, &config, 1, &n), EGL_TRUE);
        // The surface only serves to make the context current; the tests fill textures and do not
        // draw to it.
        const EGLint size[] = { EGL_WIDTH, 4, EGL_HEIGHT, 4, EGL_NONE };
        pbuffer = eglCreatePbufferSurface(dpy, config, size);
        const EGLint version[] = { EGL_CONTEXT_CLIENT_VERSION, 3, EGL_NONE };
        gles = eglCreateContext(dpy, nullptr, EGL_NO_CONTEXT, version);
        ASSERT_TRUE(pbuffer != EGL_NO_SURFACE && gles != EGL_NO_CONTEXT);
        ASSERT_EQ(eglMakeCurrent(dpy, pbuffer, pbuffer, gles), EGL_TRUE);
        create_image = reinterpret_cast<PFNEGLCREATEIMAGEKHRPROC>(eglGetProcAddress("eglCreateImageKHR"));
        destroy_image = reinterpret_cast<PFNEGLDESTROYIMAGEKHRPROC>(eglGetProcAddress("eglDestroyImageKHR"));
        ASSERT_TRUE(create_image && destroy_image);
        ASSERT_EQ(clGetDeviceIDs(nullptr, CL_DEVICE_TYPE_GPU, 1, &device, nullptr), CL_SUCCESS);
        const cl_context_properties sharing[] = { CL_GL_CONTEXT_KHR, (cl_context_properties)gles,
                                                  CL_EGL_DISPLAY_KHR, (cl_context_properties)dpy, 0 };
        cl_int err = 1;
        context = clCreateContext(sharing, 1, &device, on_message, nullptr, &err);
        ASSERT_EQ(err, CL_SUCCESS);
        /* The interop notifications are informational. */
        zcl_context_from(context)->notifier.level = ZCL_LOG_INFO;
        queue = clCreateCommandQueue(context, device, 0, &err);
        ASSERT_EQ(err, CL_SUCCESS);
    }
    // Takes things down in reverse: OpenCL objects first, then the EGL images they were made from,
    // then the display. It also runs when SetUp failed, hence the checks for null.
    void TearDown() override
    {
        if (queue) {
            EXPECT_EQ(clReleaseCommandQueue(queue), CL_SUCCESS);
        }
        if (context) {
            EXPECT_EQ(clReleaseContext(context), CL_SUCCESS);
        }
        for (EGLImageKHR image : images)
            destroy_image(dpy, image);
        // A context that is still current survives eglTerminate until it is let go, so it is
        // unbound first. The context and the pbuffer are not destroyed singly but go with the
        // display.
        eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        EXPECT_EQ(eglTerminate(dpy), EGL_TRUE);
    }
    /* An EGL image of a w x h GL_RGBA8 texture holding `texels`. */
    EGLImageKHR texture_image(GLsizei w, GLsizei h, const std::vector<uint8_t> &texels)
    {
        GLuint name = 0;
        glGenTextures(1, &name);
        glBindTexture(GL_TEXTURE_2D, name);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
        // The default filter asks for mipmaps, and with level 0 alone the texture would be
        // incomplete.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        // The upload must be complete before OpenCL reads the texture, as nothing else in the
        // tests orders GLES work against the OpenCL queue.
        glFinish();
        // The texture name itself is passed in the pointer-sized argument, not the address of a
        // variable holding it.
        EGLImageKHR image = create_image(dpy, gles, EGL_GL_TEXTURE_2D_KHR,
                                         reinterpret_cast<EGLClientBuffer>((uintptr_t)name), nullptr);
        EXPECT_NE(image, EGL_NO_IMAGE_KHR);
        images.push_back(image);
        return image;
    }
    // The caller owns both the returned kernel and the program and has to release them. Checks are
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    cl_kernel copy_kernel(cl_program *program)
    {
        cl_int err = 1;
        *program = clCreateProgramWithSource(context, 1, &copy_image_source, nullptr, &err);
        EXPECT_EQ(clBuildProgram(*program, 1, &device, "", nullptr, nullptr), CL_SUCCESS);
        cl_kernel k = clCreateKernel(*program, "copy", &err);
        EXPECT_EQ(err, CL_SUCCESS);
        return k;
    }
};

// Byte i is 11 + 7i modulo 256: byte 0 is 11, byte 1 is 18, and byte 35 wraps to 0. As 7 is odd,
// values repeat only after 256 bytes, or 64 texels, so swapped channels or misplaced tiles show
// up.
std::vector<uint8_t> pattern(size_t texels)
{
    std::vector<uint8_t> p(texels * 4);
    for (size_t i = 0; i < p.size(); ++i)
        p[i] = (uint8_t)(11 + i * 7);
    return p;
}

} // namespace

TEST_F(opencl_egl_image, a_kernel_reads_the_texture_between_acquire_and_release)
{
    const GLsizei w = 21, h = 18; /* more than one tile each way */
    const std::vector<uint8_t> texels = pattern((size_t)w * h);
    EGLImageKHR image = texture_image(w, h, texels);
    cl_int err = 1;
    cl_mem mem = clCreateFromEGLImageKHR(context, dpy, image, CL_MEM_READ_ONLY, nullptr, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    cl_image_format format = {};
    ASSERT_EQ(clGetImageInfo(mem, CL_IMAGE_FORMAT, sizeof(format), &format, nullptr), CL_SUCCESS);
    EXPECT_EQ(format.image_channel_order, (cl_channel_order)CL_RGBA);
    size_t width = 0, height = 0;
    clGetImageInfo(mem, CL_IMAGE_WIDTH, sizeof(width), &width, nullptr);
    clGetImageInfo(mem, CL_IMAGE_HEIGHT, sizeof(height), &height, nullptr);
    EXPECT_EQ(width, (size_t)w);
    EXPECT_EQ(height, (size_t)h);

    cl_program program = nullptr;
    cl_kernel k = copy_kernel(&program);
    // 16 bytes per texel, one uint for each of four channels: 21 x 18 texels make 378 entries and
    // 6048 bytes.
    cl_mem out = clCreateBuffer(context, CL_MEM_READ_WRITE, (size_t)w * h * 16, nullptr, &err);
    ASSERT_EQ(clSetKernelArg(k, 0, sizeof(mem), &mem), CL_SUCCESS);
    ASSERT_EQ(clSetKernelArg(k, 1, sizeof(out), &out), CL_SUCCESS);
    const size_t global[2] = { (size_t)w, (size_t)h };

    /* Not acquired: the kernel does not run and its event says why (on a
     * queue of its own, which the failure marks). */
    cl_command_queue refusing = clCreateCommandQueue(context, device, 0, &err);
    cl_event refused = nullptr;
    // The enqueue itself succeeds, and the refusal appears only in the event. Waiting then gives
    // the general wait error, while the event's status holds the specific code.
    ASSERT_EQ(clEnqueueNDRangeKernel(refusing, k, 2, nullptr, global, nullptr, 0, nullptr, &refused), CL_SUCCESS);
    EXPECT_EQ(clWaitForEvents(1, &refused), CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST);
    clReleaseCommandQueue(refusing);
    cl_int status = 0;
    ASSERT_EQ(clGetEventInfo(refused, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof(status), &status, nullptr),
              CL_SUCCESS);
    EXPECT_EQ(status, CL_EGL_RESOURCE_NOT_ACQUIRED_KHR);
    EXPECT_TRUE(said("The interop memory object is no longer acquired or has never been acquired"));
    clReleaseEvent(refused);

    const int fd = zcl_context_from(context)->cctx->base.fd;
    // Counted after the refused attempt, so a rise can come only from the run between acquire and
    // release.
    const zuno_sim_job_counts before = zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE);
    cl_event acquired = nullptr;
    ASSERT_EQ(clEnqueueAcquireEGLObjectsKHR(queue, 1, &mem, 0, nullptr, &acquired), CL_SUCCESS);
    cl_command_type type = 0;
    clGetEventInfo(acquired, CL_EVENT_COMMAND_TYPE, sizeof(type), &type, nullptr);
    EXPECT_EQ(type, (cl_command_type)CL_COMMAND_ACQUIRE_EGL_OBJECTS_KHR);
    clReleaseEvent(acquired);
    // The queue was created without out-of-order execution, so acquire, kernel and release run in
    // the order they are enqueued and need no event lists.
    ASSERT_EQ(clEnqueueNDRangeKernel(queue, k, 2, nullptr, global, nullptr, 0, nullptr, nullptr), CL_SUCCESS);
    ASSERT_EQ(clEnqueueReleaseEGLObjectsKHR(queue, 1, &mem, 0, nullptr, nullptr), CL_SUCCESS);
    ASSERT_EQ(clFinish(queue), CL_SUCCESS);
    const zuno_sim_job_counts after = zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE);
    EXPECT_GT(after.modelled, before.modelled);
    // The total alone would not do: a job that went into the simulator's unmodelled count would
    // fail here even if the other count rose.
    EXPECT_EQ(after.unmodelled, before.unmodelled);
    // The preset is larger than any byte value, so an entry the kernel did not write cannot match
    // its texel.
    std::vector<cl_uint> got((size_t)w * h * 4, 0xEEEEEEEEu);
    ASSERT_EQ(clEnqueueReadBuffer(queue, out, CL_TRUE, 0, got.size() * 4, got.data(), 0, nullptr, nullptr),
              CL_SUCCESS);
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], texels[i]) << "texel " << i / 4 << " channel " << i % 4;

    /* Host transfers never reach such an image. */
    uint8_t texel[4];
    const size_t origin[3] = { 0, 0, 0 }, region[3] = { 1, 1, 1 };
    EXPECT_EQ(clEnqueueReadImage(queue, mem, CL_TRUE, origin, region, 0, 0, texel, 0, nullptr, nullptr),
              CL_INVALID_OPERATION);
    clReleaseMemObject(out);
    clReleaseKernel(k);
    clReleaseProgram(program);
    EXPECT_EQ(clReleaseMemObject(mem), CL_SUCCESS);
}

TEST_F(opencl_egl_image, acquire_and_release_twice_notify_and_succeed)
{
    EGLImageKHR image = texture_image(4, 4, pattern(16));
    cl_int err = 1;
    cl_mem mem = clCreateFromEGLImageKHR(context, dpy, image, CL_MEM_READ_ONLY, nullptr, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    const char *twice = "The interop memory object has been acquired more than once";
    const char *never = "The interop memory object is no longer acquired or has never been acquired";
    // A release without an acquire is accepted and only notified. clFinish comes before the
    // search, so the command has run by then.
    ASSERT_EQ(clEnqueueReleaseEGLObjectsKHR(queue, 1, &mem, 0, nullptr, nullptr), CL_SUCCESS);
    ASSERT_EQ(clFinish(queue), CL_SUCCESS);
    EXPECT_TRUE(said(never));
    // Drops the first notification, so that the count below covers the two acquires alone.
    messages.clear();
    ASSERT_EQ(clEnqueueAcquireEGLObjectsKHR(queue, 1, &mem, 0, nullptr, nullptr), CL_SUCCESS);
    ASSERT_EQ(clEnqueueAcquireEGLObjectsKHR(queue, 1, &mem, 0, nullptr, nullptr), CL_SUCCESS);
    ASSERT_EQ(clFinish(queue), CL_SUCCESS);
    // Exactly one: the first acquire is silent and the second notifies.
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [&](const std::string &m) { return m.find(twice) != std::string::npos; }),
              1);
    // Being acquired is a flag and not a count, which is why the single release below clears it
    // after two acquires.
    EXPECT_EQ(zcl_mem_from(mem)->flags & ZCL_MEM_ACQUIRED, ZCL_MEM_ACQUIRED);
    ASSERT_EQ(clEnqueueReleaseEGLObjectsKHR(queue, 1, &mem, 0, nullptr, nullptr), CL_SUCCESS);
    ASSERT_EQ(clFinish(queue), CL_SUCCESS);
    EXPECT_EQ(zcl_mem_from(mem)->flags & ZCL_MEM_ACQUIRED, 0u);
    /* An empty list is an empty command. */
    cl_event empty = nullptr;
    // Count 0 with a null list is accepted and still yields an event that completes. Count 0 with
    // a list is refused, as the refusals test shows.
    EXPECT_EQ(clEnqueueAcquireEGLObjectsKHR(queue, 0, nullptr, 0, nullptr, &empty), CL_SUCCESS);
    EXPECT_EQ(clWaitForEvents(1, &empty), CL_SUCCESS);
    clReleaseEvent(empty);
    EXPECT_EQ(clReleaseMemObject(mem), CL_SUCCESS);
}

TEST_F(opencl_egl_image, refusals)
{
    EGLImageKHR image = texture_image(4, 4, pattern(16));
    cl_int err = CL_SUCCESS;
    /* Kernel writes need memory from outside: a GLES texture is not. */
    EXPECT_EQ(clCreateFromEGLImageKHR(context, dpy, image, CL_MEM_READ_WRITE, nullptr, &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_VALUE);
    EXPECT_EQ(clCreateFromEGLImageKHR(context, dpy, image, CL_MEM_READ_ONLY | CL_MEM_USE_HOST_PTR, nullptr, &err),
              nullptr);
    EXPECT_EQ(err, CL_INVALID_VALUE);
    // The list holds one property before its closing 0; elsewhere in these tests the argument is
    // null.
    const cl_egl_image_properties_khr properties[] = { 1, 0 };
    EXPECT_EQ(clCreateFromEGLImageKHR(context, dpy, image, CL_MEM_READ_ONLY, properties, &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_VALUE);
    EXPECT_EQ(clCreateFromEGLImageKHR(nullptr, dpy, image, CL_MEM_READ_ONLY, nullptr, &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_CONTEXT);
    // The address of a local variable is no handle of either kind. As an image it gives the EGL
    // object error, as a display CL_INVALID_VALUE.
    int bogus = 0;
    EXPECT_EQ(clCreateFromEGLImageKHR(context, dpy, &bogus, CL_MEM_READ_ONLY, nullptr, &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_EGL_OBJECT_KHR);
    EXPECT_EQ(clCreateFromEGLImageKHR(context, &bogus, image, CL_MEM_READ_ONLY, nullptr, &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_VALUE);

    /* A texture format OpenCL has no image format for. */
    GLuint packed = 0;
    glGenTextures(1, &packed);
    glBindTexture(GL_TEXTURE_2D, packed);
    // 4 x 4 texels of three floats take 48 values. The temporary vector lives until the end of the
    // statement, which is long enough because glTexImage2D copies the data.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R11F_G11F_B10F, 4, 4, 0, GL_RGB, GL_FLOAT, std::vector<float>(48).data());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    EGLImageKHR packed_image = create_image(dpy, gles, EGL_GL_TEXTURE_2D_KHR,
                                            reinterpret_cast<EGLClientBuffer>((uintptr_t)packed), nullptr);
    // EGL has to accept the texture, so that the refusal that follows is OpenCL's and concerns the
    // format.
    ASSERT_NE(packed_image, EGL_NO_IMAGE_KHR);
    images.push_back(packed_image);
    EXPECT_EQ(clCreateFromEGLImageKHR(context, dpy, packed_image, CL_MEM_READ_ONLY, nullptr, &err), nullptr);
    EXPECT_EQ(err, CL_IMAGE_FORMAT_NOT_SUPPORTED);

    /* An EGL display of another common context is another context's. */
    egl_gbm_device other_dev;
    EGLDisplay other = eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(other_dev.gbm));
    ASSERT_EQ(eglInitialize(other, nullptr, nullptr), EGL_TRUE);
    // Two displays may turn out to share one common context, and then the image would not be
    // foreign. The refusal is therefore expected only when the contexts differ.
    if (eglp_display_get_cctx(other) != zcl_context_from(context)->cctx) {
        EXPECT_EQ(clCreateFromEGLImageKHR(context, other, image, CL_MEM_READ_ONLY, nullptr, &err), nullptr);
        EXPECT_EQ(err, CL_INVALID_CONTEXT);
    }
    EXPECT_EQ(eglTerminate(other), EGL_TRUE);

    /* Acquiring an ordinary buffer. */
    cl_mem buffer = clCreateBuffer(context, CL_MEM_READ_WRITE, 64, nullptr, &err);
    EXPECT_EQ(clEnqueueAcquireEGLObjectsKHR(queue, 1, &buffer, 0, nullptr, nullptr), CL_INVALID_EGL_OBJECT_KHR);
    // Count and list must agree: one object without a list and a list with count 0 are both
    // invalid values. A list that is present but holds a null object gives the memory object error
    // instead.
    EXPECT_EQ(clEnqueueAcquireEGLObjectsKHR(queue, 1, nullptr, 0, nullptr, nullptr), CL_INVALID_VALUE);
    EXPECT_EQ(clEnqueueAcquireEGLObjectsKHR(queue, 0, &buffer, 0, nullptr, nullptr), CL_INVALID_VALUE);
    cl_mem none = nullptr;
    EXPECT_EQ(clEnqueueReleaseEGLObjectsKHR(queue, 1, &none, 0, nullptr, nullptr), CL_INVALID_MEM_OBJECT);
    EXPECT_EQ(clEnqueueReleaseEGLObjectsKHR(nullptr, 1, &buffer, 0, nullptr, nullptr), CL_INVALID_COMMAND_QUEUE);
    clReleaseMemObject(buffer);
}

TEST_F(opencl_egl_image, sharing_contexts_are_checked)
{
    cl_int err = CL_SUCCESS;
    int bogus = 0;
    // The display is valid and only the GLES context is not, so the error must come from looking
    // up the context.
    const cl_context_properties unknown_context[] = { CL_GL_CONTEXT_KHR, (cl_context_properties)&bogus,
                                                      CL_EGL_DISPLAY_KHR, (cl_context_properties)dpy, 0 };
    EXPECT_EQ(clCreateContext(unknown_context, 1, &device, nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_GL_SHAREGROUP_REFERENCE_KHR);
    // Both handles are valid here, leaving the request for user synchronisation as the sole reason
    // for the refusal.
    const cl_context_properties user_sync[] = { CL_GL_CONTEXT_KHR, (cl_context_properties)gles,
                                                CL_EGL_DISPLAY_KHR, (cl_context_properties)dpy,
                                                CL_CONTEXT_INTEROP_USER_SYNC, CL_TRUE, 0 };
    EXPECT_EQ(clCreateContext(user_sync, 1, &device, nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_PROPERTY);
    /* The sharing context lives on the display's common context. */
    EXPECT_EQ(zcl_context_from(context)->cctx, eglp_display_get_cctx(dpy));
}

TEST_F(opencl_egl_image, kernels_write_an_image_over_an_imported_dma_buf)
{
    const uint32_t w = 24, h = 9;
    gbm_bo *bo = gbm_bo_create(dev.gbm, w, h, GBM_FORMAT_ABGR8888, GBM_BO_USE_RENDERING | GBM_BO_USE_WRITE);
    ASSERT_NE(bo, nullptr);
    // The allocator chooses the stride, which may exceed the 96 bytes that 24 texels need. Both
    // the import and the checks use this value and not the width.
    const uint32_t stride = gbm_bo_get_stride(bo);
    // Fills the padding as well as the texels. A texel the kernel missed would keep 0x11 in its
    // last channel, where 200 is expected.
    std::vector<uint8_t> rows((size_t)stride * h, 0x11);
    ASSERT_EQ(gbm_bo_write(bo, rows.data(), rows.size()), 0);
    // The caller owns this descriptor. It is used for the import and again for the mapping below,
    // so it is closed only at the end.
    const int fd = gbm_bo_get_fd(bo);
    ASSERT_GE(fd, 0);
    const EGLint attributes[] = { EGL_WIDTH, (EGLint)w, EGL_HEIGHT, (EGLint)h, EGL_LINUX_DRM_FOURCC_EXT,
                                  DRM_FORMAT_ABGR8888, EGL_DMA_BUF_PLANE0_FD_EXT, fd,
                                  EGL_DMA_BUF_PLANE0_OFFSET_EXT, 0, EGL_DMA_BUF_PLANE0_PITCH_EXT, (EGLint)stride,
                                  EGL_NONE };
    // A dma-buf import takes no context and no client buffer; what it imports is described by the
    // attributes alone.
    EGLImageKHR image = create_image(dpy, EGL_NO_CONTEXT, EGL_LINUX_DMA_BUF_EXT, nullptr, attributes);
    ASSERT_NE(image, EGL_NO_IMAGE_KHR) << std::hex << eglGetError();
    images.push_back(image);
    cl_int err = 1;
    // Write access is granted here, while the same flag is refused for an image of a GLES texture.
    cl_mem mem = clCreateFromEGLImageKHR(context, dpy, image, CL_MEM_READ_WRITE, nullptr, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    // Each texel encodes its own position: (5, 3) becomes 5, 3, 8, 200. The largest sum is 23 + 8
    // = 31, so the values fit in a byte, and dividing by 255 makes the normalised write store them
    // as they are.
    const char *fill = "kernel void fill(write_only image2d_t image) {\n"
                       "    int x = get_global_id(0), y = get_global_id(1);\n"
                       "    write_imagef(image, (int2)(x, y), (float4)(x, y, x + y, 200) / 255.0f);\n"
                       "}\n";
    cl_program program = clCreateProgramWithSource(context, 1, &fill, nullptr, &err);
    ASSERT_EQ(clBuildProgram(program, 1, &device, "", nullptr, nullptr), CL_SUCCESS);
    cl_kernel k = clCreateKernel(program, "fill", &err);
    ASSERT_EQ(clSetKernelArg(k, 0, sizeof(mem), &mem), CL_SUCCESS);
    const size_t global[2] = { w, h };
    ASSERT_EQ(clEnqueueAcquireEGLObjectsKHR(queue, 1, &mem, 0, nullptr, nullptr), CL_SUCCESS);
    ASSERT_EQ(clEnqueueNDRangeKernel(queue, k, 2, nullptr, global, nullptr, 0, nullptr, nullptr), CL_SUCCESS);
    ASSERT_EQ(clEnqueueReleaseEGLObjectsKHR(queue, 1, &mem, 0, nullptr, nullptr), CL_SUCCESS);
    ASSERT_EQ(clFinish(queue), CL_SUCCESS);
    // Maps the buffer's own descriptor, after clFinish, so the bytes compared are those the kernel
    // left in the shared memory and not a copy read back through OpenCL.
    uint8_t *map = static_cast<uint8_t *>(mmap(nullptr, rows.size(), PROT_READ, MAP_SHARED, fd, 0));
    ASSERT_NE(map, MAP_FAILED);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            // The format has red in the lowest byte, so in memory the channels follow each other
            // as the kernel wrote them: x, y, x + y, 200.
            const uint8_t *t = map + (size_t)y * stride + x * 4;
            ASSERT_TRUE(t[0] == x && t[1] == y && t[2] == x + y && t[3] == 200) << x << "," << y;
        }
    // Without padding this byte would already be the first texel of the next row, so it is checked
    // only when the stride leaves a gap.
    if (stride > w * 4) {
        EXPECT_EQ(map[w * 4], 0x11) << "the row's padding";
    }
    munmap(map, rows.size());
    close(fd);
    clReleaseKernel(k);
    clReleaseProgram(program);
    EXPECT_EQ(clReleaseMemObject(mem), CL_SUCCESS);
    gbm_bo_destroy(bo);
}
