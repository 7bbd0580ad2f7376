/* Loads the library, creates common contexts in it, releases them and
 * unloads it: no thread of the library may be left running its unmapped
 * code. */
#define CL_TARGET_OPENCL_VERSION 300
#include <CL/cl.h>
#include <CL/cl_icd.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "common_context/tests/cctx_test_util.h"

template <typename F> static F symbol(void *lib, const char *name)
{
    void *address = dlsym(lib, name);
    EXPECT_NE(address, nullptr) << name;
    return reinterpret_cast<F>(address);
}

static void expect_unloaded_with_no_thread_left(void *lib, const char *path)
{
    ASSERT_EQ(dlclose(lib), 0) << dlerror();
    EXPECT_EQ(dlopen(path, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the library stayed loaded";
    /* A joined thread's entry may linger in /proc for a moment; a thread
     * still running would fault in the unmapped code first. */
    EXPECT_TRUE(cctx_test_eventually([] { return cctx_test_library_threads().empty(); }));
}

static bool dump_thread_runs(void)
{
    std::vector<std::string> threads = cctx_test_library_threads();
    return std::count(threads.begin(), threads.end(), "zuno-hist-dump") == 1;
}

/* The singleton and a private context: both took a reference on the
 * process-wide dump thread, and each gives its own back. */
TEST(cctx_dlclose, two_contexts_leave_no_thread_behind)
{
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        void *lib = dlopen(ZUNO_TEST_DLTEST, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        auto get_or_create = symbol<void *(*)(void)>(lib, "zuno_dltest_cctx_get_or_create");
        auto create = symbol<void *(*)(uint32_t)>(lib, "zuno_dltest_cctx_create");
        auto release = symbol<void (*)(void *)>(lib, "zuno_dltest_cctx_release");
        ASSERT_TRUE(get_or_create && create && release);

        void *singleton = get_or_create();
        ASSERT_NE(singleton, nullptr);
        void *other = create(round == 0 ? 0x3 : 0x4);
        ASSERT_NE(other, nullptr);
        EXPECT_TRUE(cctx_test_eventually(dump_thread_runs));
        release(other);
        release(singleton); /* the unload callback drops the singleton's last reference */
        expect_unloaded_with_no_thread_left(lib, ZUNO_TEST_DLTEST);
    }
}

/* A private context whose last reference belongs to a dump the thread has
 * taken is torn down on the dump thread, with no singleton (and so no
 * singleton unload callback) in the process: unload waits for that teardown
 * and joins the thread before the memory module's thread keys go. Repeated,
 * since the thread taking the request races the release (which cancels a
 * request still queued) and the teardown races the unload. */
TEST(cctx_dlclose, a_queued_dump_holding_the_last_reference_is_done_before_unload)
{
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        void *lib = dlopen(ZUNO_TEST_DLTEST, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        auto create = symbol<void *(*)(uint32_t)>(lib, "zuno_dltest_cctx_create");
        auto request = symbol<void (*)(void *)>(lib, "zuno_dltest_cctx_request_memory_dump");
        auto release = symbol<void (*)(void *)>(lib, "zuno_dltest_cctx_release");
        ASSERT_TRUE(create && request && release);

        void *ctx = create(0x3);
        ASSERT_NE(ctx, nullptr);
        request(ctx);
        release(ctx);
        expect_unloaded_with_no_thread_left(lib, ZUNO_TEST_DLTEST);
    }
}

/* Every thread that used the library's heap and pools holds a block of
 * caches: the unloading thread's and that of a thread still alive go back at
 * unload (a block left behind is a leak the sanitizer build reports at
 * exit), and the live thread's later exit runs nothing of the unmapped
 * library. */
TEST(cctx_dlclose, the_caches_of_threads_still_alive_go_back_at_unload)
{
    void *lib = dlopen(ZUNO_TEST_DLTEST, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto create = symbol<void *(*)(uint32_t)>(lib, "zuno_dltest_cctx_create");
    auto churn = symbol<int (*)(void *)>(lib, "zuno_dltest_cmem_churn");
    auto release = symbol<void (*)(void *)>(lib, "zuno_dltest_cctx_release");
    ASSERT_TRUE(create && churn && release);

    void *ctx = create(0x3);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(churn(ctx), 1);
    std::mutex mutex;
    std::condition_variable cv;
    int stage = 0; /* 1: the helper has churned; 2: the library is gone */
    int helper_ok = 0;
    std::thread helper([&] {
        helper_ok = churn(ctx);
        std::unique_lock<std::mutex> lock(mutex);
        stage = 1;
        cv.notify_all();
        cv.wait(lock, [&] { return stage == 2; });
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return stage == 1; });
    }
    EXPECT_EQ(helper_ok, 1);
    release(ctx);
    expect_unloaded_with_no_thread_left(lib, ZUNO_TEST_DLTEST);
    {
        std::lock_guard<std::mutex> lock(mutex);
        stage = 2;
        cv.notify_all();
    }
    helper.join();
}

/* The delivered library, reached as the OpenCL ICD loader reaches it (its
 * ICD entry, then the platform's dispatch table): a device query that needs
 * the GPU brings the process-wide context up. */
TEST(cctx_dlclose, the_process_context_of_opencl_goes_with_the_library)
{
    void *lib = dlopen(ZUNO_TEST_LIBZUNO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto get_address = symbol<void *(CL_API_CALL *)(const char *)>(lib, "clGetExtensionFunctionAddress");
    ASSERT_TRUE(get_address);
    auto get_platforms = reinterpret_cast<cl_int(CL_API_CALL *)(cl_uint, cl_platform_id *, cl_uint *)>(
        get_address("clIcdGetPlatformIDsKHR"));
    ASSERT_TRUE(get_platforms);
    cl_platform_id platform = nullptr;
    ASSERT_EQ(get_platforms(1, &platform, nullptr), CL_SUCCESS);
    const cl_icd_dispatch *dispatch = *reinterpret_cast<cl_icd_dispatch *const *>(platform);
    cl_device_id device = nullptr;
    ASSERT_EQ(dispatch->clGetDeviceIDs(platform, CL_DEVICE_TYPE_GPU, 1, &device, nullptr), CL_SUCCESS);
    char name[64] = {};
    ASSERT_EQ(dispatch->clGetDeviceInfo(device, CL_DEVICE_NAME, sizeof(name), name, nullptr), CL_SUCCESS);
    EXPECT_STRNE(name, "");
    EXPECT_TRUE(cctx_test_eventually(dump_thread_runs));
    expect_unloaded_with_no_thread_left(lib, ZUNO_TEST_LIBZUNO);
}
