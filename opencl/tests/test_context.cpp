/* Contexts: the property and device checks with their codes, the printf
 * settings and their warnings, the stored properties and the answers, and
 * the compiler context that the first context of a common context makes
 * and the last destroys. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common_context/zuno_cctx.h"
#include "opencl/compiler/zuno_clcc.h"
#include "opencl/src/zuno_opencl_priv.h"

// Exercises context creation, queries and release through the public entry points, and looks into
// the library's own structs where the API shows nothing. The helpers fetch the GPU device and the
// platform, and record_notice collects callback texts in the shared notices vector. Tests that
// count contexts on the common context expect to start from zero, so each test has to release what
// it creates. One test swaps the function that makes the compiler context and has to put the real
// one back.
static cl_device_id the_device()
{
    cl_device_id device = nullptr;
    EXPECT_EQ(clGetDeviceIDs(nullptr, CL_DEVICE_TYPE_GPU, 1, &device, nullptr), CL_SUCCESS);
    return device;
}

static cl_platform_id the_platform()
{
    cl_platform_id platform = nullptr;
    EXPECT_EQ(clGetPlatformIDs(1, &platform, nullptr), CL_SUCCESS);
    return platform;
}

// Shared by the tests of this process, so a test that counts notices clears it first. Its address
// doubles as the user data that record_notice expects back.
static std::vector<std::string> notices;
static void CL_CALLBACK record_notice(const char *text, const void *, size_t, void *user_data)
{
    EXPECT_EQ(user_data, &notices);
    notices.push_back(text);
}

// One property list, ended by a zero key, and the error code that both creators must report for
// it.
struct property_case {
    const char *what;
    std::vector<cl_context_properties> list;
    cl_int code;
};

TEST(opencl_context, property_lists_are_checked_in_both_creators)
{
    cl_device_id device = the_device();
    const cl_context_properties platform = reinterpret_cast<cl_context_properties>(the_platform());
    const cl_context_properties device_value = reinterpret_cast<cl_context_properties>(device);
    // A zero ends the list only where a key is expected. In the null platform case the first zero
    // is the value of the key and the second is the end.
    const property_case cases[] = {
        { "platform twice", { CL_CONTEXT_PLATFORM, platform, CL_CONTEXT_PLATFORM, platform, 0 }, CL_INVALID_PROPERTY },
        { "null platform", { CL_CONTEXT_PLATFORM, 0, 0 }, CL_INVALID_PROPERTY },
        { "not a platform", { CL_CONTEXT_PLATFORM, device_value, 0 }, CL_INVALID_PLATFORM },
        { "user sync above 1", { CL_CONTEXT_INTEROP_USER_SYNC, 2, 0 }, CL_INVALID_PROPERTY },
        { "GLX display", { CL_GLX_DISPLAY_KHR, 1, 0 }, CL_INVALID_OPERATION },
        { "GL context alone", { CL_GL_CONTEXT_KHR, 1, 0 }, CL_INVALID_GL_SHAREGROUP_REFERENCE_KHR },
        { "null EGL display", { CL_EGL_DISPLAY_KHR, 0, 0 }, CL_INVALID_GL_SHAREGROUP_REFERENCE_KHR },
        { "GL context twice", { CL_GL_CONTEXT_KHR, 1, CL_GL_CONTEXT_KHR, 1, 0 }, CL_INVALID_PROPERTY },
        { "GL context not in the display", { CL_GL_CONTEXT_KHR, 1, CL_EGL_DISPLAY_KHR, 1, 0 },
          CL_INVALID_GL_SHAREGROUP_REFERENCE_KHR },
        { "printf size 0", { 0x40B1, 0, 0 }, CL_INVALID_PROPERTY },
        { "printf callback twice", { 0x40B0, 1, 0x40B0, 1, 0 }, CL_INVALID_PROPERTY },
        { "unknown key", { 0x1234, 1, 0 }, CL_INVALID_PROPERTY },
    };
    for (const property_case &c : cases) {
        // The code starts as success, so a creator that returns null without writing an error is
        // caught too. It is reset before the second creator for the same reason.
        cl_int err = CL_SUCCESS;
        EXPECT_EQ(clCreateContext(c.list.data(), 1, &device, nullptr, nullptr, &err), nullptr) << c.what;
        EXPECT_EQ(err, c.code) << c.what;
        err = CL_SUCCESS;
        EXPECT_EQ(clCreateContextFromType(c.list.data(), CL_DEVICE_TYPE_GPU, nullptr, nullptr, &err),
                  nullptr)
            << c.what;
        EXPECT_EQ(err, c.code) << c.what;
    }
}

TEST(opencl_context, devices_and_callback_arguments_are_checked)
{
    cl_device_id device = the_device();
    cl_platform_id platform = the_platform();
    // A live handle of another object type: not null, so only a check of the object itself can
    // refuse it.
    cl_device_id not_a_device = reinterpret_cast<cl_device_id>(platform);
    cl_device_id null_device = nullptr;
    cl_int err = CL_SUCCESS;
    // A count that does not match the pointer, either way round, is an invalid value; a list of
    // the right shape with a bad entry is an invalid device.
    EXPECT_EQ(clCreateContext(nullptr, 0, &device, nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_VALUE);
    EXPECT_EQ(clCreateContext(nullptr, 1, nullptr, nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_VALUE);
    EXPECT_EQ(clCreateContext(nullptr, 1, &null_device, nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_DEVICE);
    EXPECT_EQ(clCreateContext(nullptr, 1, &not_a_device, nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_DEVICE);
    // The address of notices serves here only as some non-null pointer.
    EXPECT_EQ(clCreateContext(nullptr, 1, &device, nullptr, &notices, &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_VALUE) << "user data without a callback";
    // Zero names no device type at all, whereas CPU is a proper type that this platform has no
    // device for, hence the two different codes.
    EXPECT_EQ(clCreateContextFromType(nullptr, 0, nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_DEVICE_TYPE);
    EXPECT_EQ(clCreateContextFromType(nullptr, CL_DEVICE_TYPE_CPU, nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(err, CL_DEVICE_NOT_FOUND);

    /* A callback without user data is fine. */
    cl_context context = clCreateContext(nullptr, 1, &device, record_notice, nullptr, &err);
    // record_notice expects the address of notices as user data, so with null here it would also
    // fail the test if this plain creation raised a notice.
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(err, CL_SUCCESS);
    EXPECT_EQ(clReleaseContext(context), CL_SUCCESS);
}

TEST(opencl_context, answers_and_reference_counting)
{
    cl_device_id device = the_device();
    // Starting from an error code proves that a successful creation writes CL_SUCCESS.
    cl_int err = CL_INVALID_VALUE;
    cl_context context = clCreateContextFromType(nullptr, CL_DEVICE_TYPE_DEFAULT, nullptr, nullptr, &err);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(err, CL_SUCCESS);

    cl_uint n = 0;
    EXPECT_EQ(clGetContextInfo(context, CL_CONTEXT_NUM_DEVICES, sizeof(n), &n, nullptr), CL_SUCCESS);
    EXPECT_EQ(n, 1u);
    size_t size = 0;
    cl_device_id got = nullptr;
    EXPECT_EQ(clGetContextInfo(context, CL_CONTEXT_DEVICES, sizeof(got), &got, &size), CL_SUCCESS);
    EXPECT_EQ(size, sizeof(cl_device_id));
    EXPECT_EQ(got, device);
    // Without a list the answer is zero bytes long, not a lone terminating zero.
    EXPECT_EQ(clGetContextInfo(context, CL_CONTEXT_PROPERTIES, 0, nullptr, &size), CL_SUCCESS);
    EXPECT_EQ(size, 0u) << "no list given";
    // One byte cannot hold a device handle, so the query is refused.
    EXPECT_EQ(clGetContextInfo(context, CL_CONTEXT_DEVICES, 1, &got, nullptr), CL_INVALID_VALUE);
    EXPECT_EQ(clGetContextInfo(context, 0x1084, sizeof(n), &n, nullptr), CL_INVALID_VALUE);

    // The retain raises the count from 1 to 2, so two releases follow; the context must not be
    // used after the second.
    EXPECT_EQ(clRetainContext(context), CL_SUCCESS);
    EXPECT_EQ(clGetContextInfo(context, CL_CONTEXT_REFERENCE_COUNT, sizeof(n), &n, nullptr), CL_SUCCESS);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(clReleaseContext(context), CL_SUCCESS);
    EXPECT_EQ(clReleaseContext(context), CL_SUCCESS);
    EXPECT_EQ(clReleaseContext(nullptr), CL_INVALID_CONTEXT);
    EXPECT_EQ(clRetainContext(reinterpret_cast<cl_context>(device)), CL_INVALID_CONTEXT);
}

TEST(opencl_context, at_most_six_property_pairs_are_kept)
{
    cl_device_id device = the_device();
    std::vector<cl_context_properties> list;
    // The same key seven times is accepted here, while a repeated platform key is an error, so
    // this key can fill the list beyond the limit.
    for (int i = 0; i < 7; ++i) {
        list.push_back(CL_CONTEXT_INTEROP_USER_SYNC);
        list.push_back(0);
    }
    list.push_back(0);
    cl_int err = CL_INVALID_VALUE;
    cl_context context = clCreateContext(list.data(), 1, &device, nullptr, nullptr, &err);
    ASSERT_NE(context, nullptr);
    cl_context_properties got[16] = {};
    size_t size = 0;
    EXPECT_EQ(clGetContextInfo(context, CL_CONTEXT_PROPERTIES, sizeof(got), got, &size), CL_SUCCESS);
    // Six pairs and the terminating zero make 6 * 2 + 1 = 13 values; the seventh pair is dropped
    // without an error.
    ASSERT_EQ(size, 13 * sizeof(cl_context_properties));
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(got[i], list[i]) << i;
    EXPECT_EQ(got[12], 0);
    EXPECT_EQ(clReleaseContext(context), CL_SUCCESS);
}

// A requested size of 0 stands for a context made without the property.
struct printf_case {
    cl_context_properties requested;
    uint64_t size;
    const char *notice; /* or null */
};

TEST(opencl_context, printf_buffer_sizes_and_their_warnings)
{
    cl_device_id device = the_device();
    // 100 lies below the smallest size and becomes 256, with that warning alone although 100 is no
    // power of 2 either. 1000 is large enough and is rounded up to 1024.
    const printf_case cases[] = {
        { 100, 256, "Warning::printf-buffer-small-size:Requested printf buffer of 100 is too small, using 256" },
        { 1000, 1024,
          "Warning::printf-buffer-size-not-power-2:Requested printf buffer of 1000 is not a power of 2, using 1024" },
        { 4096, 4096, nullptr },
        { 0, 0x100000, nullptr }, /* no property: the default */
    };
    for (const printf_case &c : cases) {
        notices.clear();
        cl_context_properties list[] = { 0x40B1, c.requested, 0 };
        cl_int err = CL_INVALID_VALUE;
        // The default case has to pass no list at all, because a list with a printf size of 0 is
        // refused as an invalid property.
        cl_context context =
            clCreateContext(c.requested ? list : nullptr, 1, &device, record_notice, &notices, &err);
        ASSERT_NE(context, nullptr) << c.requested;
        EXPECT_EQ(zcl_context_from(context)->printf_buffer_size, c.size) << c.requested;
        if (c.notice) {
            ASSERT_EQ(notices.size(), 1u) << c.requested;
            EXPECT_EQ(notices[0], c.notice);
        } else {
            EXPECT_TRUE(notices.empty()) << c.requested;
        }
        EXPECT_EQ(clReleaseContext(context), CL_SUCCESS);
    }
}

TEST(opencl_context, the_compiler_context_lives_with_the_contexts_of_its_common_context)
{
    cl_device_id device = the_device();
    cl_int err;
    cl_context first = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
    ASSERT_NE(first, nullptr);
    // This pointer is read again after both contexts are gone, which needs the common context to
    // outlive them.
    cctx_context *ctx = zcl_context_from(first)->cctx;
    clcc_context *compiler = ctx->cl.compiler;
    EXPECT_NE(compiler, nullptr);
    cl_context second = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(zcl_context_from(second)->cctx, ctx) << "both on the singleton";
    EXPECT_EQ(ctx->cl.compiler, compiler) << "shared";
    // An exact count: a context left over from an earlier test would make it higher.
    EXPECT_EQ(ctx->cl.context_count, 2u);
    EXPECT_EQ(clReleaseContext(first), CL_SUCCESS);
    // Releasing the context that came first must not take the compiler context away while the
    // second still uses it.
    EXPECT_EQ(ctx->cl.compiler, compiler);
    EXPECT_EQ(clReleaseContext(second), CL_SUCCESS);
    EXPECT_EQ(ctx->cl.compiler, nullptr);
    EXPECT_EQ(ctx->cl.context_count, 0u);
}

// Stands in for clcc_context_create and fails the way a creator does: a null result and a nonzero
// code.
static uint32_t refuse_compiler_context(void *, clcc_context **out)
{
    *out = nullptr;
    return 2;
}

TEST(opencl_context, a_compiler_context_that_cannot_be_made_fails_only_that_creation)
{
    cl_device_id device = the_device();
    // The replacement is process-wide. The real function is put back before the first ASSERT,
    // since a failing ASSERT leaves the test and would let later tests inherit the refusal.
    zclp_compiler_context_create = refuse_compiler_context;
    cl_int err = CL_SUCCESS;
    EXPECT_EQ(clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(err, CL_OUT_OF_HOST_MEMORY);
    zclp_compiler_context_create = clcc_context_create;
    cl_context context = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
    ASSERT_NE(context, nullptr) << "the next creation makes it";
    cctx_context *ctx = zcl_context_from(context)->cctx;
    EXPECT_NE(ctx->cl.compiler, nullptr);
    // The count is 1 and not 2, so the failed creation left nothing counted behind.
    EXPECT_EQ(ctx->cl.context_count, 1u);
    EXPECT_EQ(clReleaseContext(context), CL_SUCCESS);
    EXPECT_EQ(ctx->cl.compiler, nullptr);
}
