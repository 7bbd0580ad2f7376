/* Memory objects: the flags table of buffer creation, host-pointer modes and
 * their cache maintenance, sub-buffer flag inheritance and refusals, the
 * object queries, and destructor callbacks at the last release. */
#include <gtest/gtest.h>

#include <string.h>
#include <sys/mman.h>
#include <atomic>
#include <utility>
#include <vector>

#include "common_context/zuno_cctx.h"
#include "opencl/src/zuno_opencl_priv.h"
#include "platform/sim/zuno_sim.h"

// Drives buffer creation, queries, sub-buffers and destruction through the public OpenCL calls,
// then reaches behind the handles with the zcl_ helpers to check storage, cache syncs and host
// commands. The opencl_mem fixture gives each test a device and a context, and
// opencl_host_commands adds a queue on top. Tests of queued work describe a buffer with whole(),
// pass it to an enqueue call with a work function, and judge the result by bytes in storage, by
// the simulator's count of SIM_SYNC requests and by reference counts. The destructor record and
// host_runs are file-wide, so a test that reads one resets it first.
enum { SIM_SYNC = 15 };

class opencl_mem : public ::testing::Test {
protected:
    // ASSERT is used here because a fatal failure in SetUp keeps the test body from running
    // without a device or context.
    void SetUp() override
    {
        ASSERT_EQ(clGetDeviceIDs(nullptr, CL_DEVICE_TYPE_GPU, 1, &device, nullptr), CL_SUCCESS);
        cl_int err;
        context = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
        ASSERT_NE(context, nullptr);
    }
    void TearDown() override { EXPECT_EQ(clReleaseContext(context), CL_SUCCESS); }
    // Reports a failed creation but still returns the handle, since gtest's ASSERT macros need a
    // function returning void. err starts at 1, which is no OpenCL status, so a call that never
    // writes it fails the check.
    cl_mem buffer(cl_mem_flags flags, size_t size, void *host = nullptr)
    {
        cl_int err = 1;
        cl_mem mem = clCreateBuffer(context, flags, size, host, &err);
        EXPECT_EQ(err, CL_SUCCESS);
        EXPECT_NE(mem, nullptr);
        return mem;
    }
    // T must be exactly the type the query is defined to return: the reported size is compared
    // with sizeof(T), so a cl_uint for a cl_mem_flags query fails. If the query fails, the zeroed
    // value is returned and the test goes on; the query's number is printed with the failure.
    template <typename T> T info(cl_mem mem, cl_mem_info name)
    {
        T value{};
        size_t size = 0;
        EXPECT_EQ(clGetMemObjectInfo(mem, name, sizeof(value), &value, &size), CL_SUCCESS) << name;
        EXPECT_EQ(size, sizeof(value)) << name;
        return value;
    }
    cl_device_id device = nullptr;
    cl_context context = nullptr;
};

TEST_F(opencl_mem, create_buffer_checks_flags_size_and_host_pointer_in_order)
{
    // Gives the host-pointer rows a real address with room to spare: the rows that pass it ask for
    // at most 16 of its 64 bytes.
    static char host[64];
    // reported is compared for successful rows alone, so the refused ones carry 0 there.
    struct row {
        cl_mem_flags flags;
        size_t size;
        bool host;
        cl_int code;
        cl_mem_flags reported;
    };
    // Flags that name no kernel access gain CL_MEM_READ_WRITE in the report: 0 reads back as
    // CL_MEM_READ_WRITE, and CL_MEM_USE_HOST_PTR as both. The rows with two or three errors at
    // once pin the order of checks: conflicting flags with size 0 and a stray host pointer give
    // CL_INVALID_VALUE, and with the flags put right the same call gives CL_INVALID_BUFFER_SIZE,
    // so the host pointer is judged last.
    const row rows[] = {
        { 0, 16, false, CL_SUCCESS, CL_MEM_READ_WRITE },
        { CL_MEM_READ_ONLY, 16, false, CL_SUCCESS, CL_MEM_READ_ONLY },
        { CL_MEM_WRITE_ONLY | CL_MEM_HOST_NO_ACCESS, 16, false, CL_SUCCESS,
          CL_MEM_WRITE_ONLY | CL_MEM_HOST_NO_ACCESS },
        { CL_MEM_KERNEL_READ_AND_WRITE, 16, false, CL_SUCCESS,
          CL_MEM_KERNEL_READ_AND_WRITE | CL_MEM_READ_WRITE },
        { CL_MEM_ALLOC_HOST_PTR | CL_MEM_COPY_HOST_PTR, 16, true, CL_SUCCESS,
          CL_MEM_READ_WRITE | CL_MEM_ALLOC_HOST_PTR | CL_MEM_COPY_HOST_PTR },
        { CL_MEM_USE_HOST_PTR, 16, true, CL_SUCCESS, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR },
        { CL_MEM_READ_WRITE | CL_MEM_READ_ONLY, 16, false, CL_INVALID_VALUE, 0 },
        { CL_MEM_READ_WRITE | CL_MEM_WRITE_ONLY, 16, false, CL_INVALID_VALUE, 0 },
        { CL_MEM_READ_ONLY | CL_MEM_WRITE_ONLY, 16, false, CL_INVALID_VALUE, 0 },
        { CL_MEM_HOST_WRITE_ONLY | CL_MEM_HOST_READ_ONLY, 16, false, CL_INVALID_VALUE, 0 },
        { CL_MEM_HOST_WRITE_ONLY | CL_MEM_HOST_NO_ACCESS, 16, false, CL_INVALID_VALUE, 0 },
        { CL_MEM_HOST_READ_ONLY | CL_MEM_HOST_NO_ACCESS, 16, false, CL_INVALID_VALUE, 0 },
        { CL_MEM_KERNEL_READ_AND_WRITE | CL_MEM_READ_ONLY, 16, false, CL_INVALID_VALUE, 0 },
        { CL_MEM_USE_HOST_PTR | CL_MEM_ALLOC_HOST_PTR, 16, true, CL_INVALID_VALUE, 0 },
        { CL_MEM_USE_HOST_PTR | CL_MEM_COPY_HOST_PTR, 16, true, CL_INVALID_VALUE, 0 },
        { CL_MEM_SVM_FINE_GRAIN_BUFFER, 16, false, CL_INVALID_VALUE, 0 },
        { CL_MEM_SVM_ATOMICS, 16, false, CL_INVALID_VALUE, 0 },
        { 1ull << 13, 16, false, CL_INVALID_VALUE, 0 },
        { CL_MEM_READ_ONLY | CL_MEM_WRITE_ONLY, 0, true, CL_INVALID_VALUE, 0 }, /* flags first */
        { 0, 0, true, CL_INVALID_BUFFER_SIZE, 0 },                              /* then size */
        { CL_MEM_COPY_HOST_PTR, 16, false, CL_INVALID_HOST_PTR, 0 },
        { CL_MEM_USE_HOST_PTR, 16, false, CL_INVALID_HOST_PTR, 0 },
        { CL_MEM_ALLOC_HOST_PTR, 16, true, CL_INVALID_HOST_PTR, 0 },
        { 0, 16, true, CL_INVALID_HOST_PTR, 0 },
    };
    for (const row &r : rows) {
        cl_int err = 1;
        cl_mem mem = clCreateBuffer(context, r.flags, r.size, r.host ? host : nullptr, &err);
        EXPECT_EQ(err, r.code) << std::hex << r.flags;
        // A refused row must yield no object, so there is nothing to query or release.
        if (r.code != CL_SUCCESS) {
            EXPECT_EQ(mem, nullptr);
            continue;
        }
        ASSERT_NE(mem, nullptr);
        EXPECT_EQ(info<cl_mem_flags>(mem, CL_MEM_FLAGS), r.reported) << std::hex << r.flags;
        EXPECT_EQ(clReleaseMemObject(mem), CL_SUCCESS);
    }
    cl_int err = 1;
    EXPECT_EQ(clCreateBuffer(nullptr, 0, 16, nullptr, &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_CONTEXT);
    // A live handle of another kind must be told apart by what it is; being non-null is not
    // enough.
    EXPECT_EQ(clCreateBuffer(reinterpret_cast<cl_context>(device), 0, 16, nullptr, &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_CONTEXT);
}

TEST_F(opencl_mem, use_host_ptr_keeps_the_pointer_and_copies_it_with_cache_maintenance)
{
    alignas(64) static uint8_t host[256];
    for (size_t i = 0; i < sizeof(host); ++i)
        host[i] = (uint8_t)(i * 7);
    // Counted before the buffer is made, because creation itself has to issue the sync that is
    // checked next.
    uint64_t syncs = zuno_sim_request_count(SIM_SYNC);
    cl_mem mem = buffer(CL_MEM_USE_HOST_PTR, sizeof(host), host);
    /* The device copy was written from the CPU and handed to the GPU. */
    EXPECT_GT(zuno_sim_request_count(SIM_SYNC), syncs);
    EXPECT_EQ(info<void *>(mem, CL_MEM_HOST_PTR), (void *)host);
    zcl_mem *m = zcl_mem_from(mem);
    ASSERT_NE(m->storage, nullptr);
    // Even with CL_MEM_USE_HOST_PTR the device works on a separate copy, so the contents have to
    // be compared, not the addresses.
    EXPECT_NE(m->storage, (void *)host);
    EXPECT_EQ(memcmp(m->storage, host, sizeof(host)), 0);
    /* Host access goes through the application's memory, device access
     * through the device copy. */
    bool device_side = true;
    // The device argument picks the side: null asks for the host's view, the context's device for
    // the device copy. device_side starts as true so that the false expected here must have been
    // written by the call.
    zcl_mem_backing *b = zcl_mem_get_backing(m, nullptr, &device_side);
    ASSERT_NE(b, nullptr);
    EXPECT_FALSE(device_side);
    EXPECT_EQ(b->ops->cpu_address(b), (void *)host);
    b = zcl_mem_get_backing(m, zcl_context_from(context)->platform->device, &device_side);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(device_side);
    EXPECT_EQ(b->ops->cpu_address(b), m->storage);
    EXPECT_NE(b->ops->gpu_address(b), 0u);
    // The backing may be larger than the buffer, so its size is checked as a lower bound.
    EXPECT_GE(b->ops->size(b), sizeof(host));
    EXPECT_EQ(clReleaseMemObject(mem), CL_SUCCESS);
}

TEST_F(opencl_mem, copy_host_ptr_fills_new_storage_and_forgets_the_pointer)
{
    uint32_t words[32];
    for (uint32_t i = 0; i < 32; ++i)
        words[i] = 0xA5000000u + i;
    cl_mem mem = buffer(CL_MEM_COPY_HOST_PTR | CL_MEM_READ_ONLY, sizeof(words), words);
    zcl_mem *m = zcl_mem_from(mem);
    /* The pointer was only read at creation; the application may free it. */
    EXPECT_EQ(info<void *>(mem, CL_MEM_HOST_PTR), nullptr);
    // With no host backing kept, later access has to go through storage alone, unlike the
    // CL_MEM_USE_HOST_PTR case above.
    EXPECT_EQ(m->host_backing, nullptr);
    ASSERT_NE(m->storage, nullptr);
    EXPECT_EQ(memcmp(m->storage, words, sizeof(words)), 0);
    // Storage must start on a 128-byte boundary. The sub-buffer test relies on offsets such as 128
    // being accepted, while 4 is refused as misaligned.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(m->storage) % 128, 0u);
    EXPECT_EQ(clReleaseMemObject(mem), CL_SUCCESS);
}

/* Sizes above the device's largest allocation are refused by both
 * creators, before any range check. */
TEST_F(opencl_mem, sizes_above_the_largest_allocation_are_refused)
{
    cl_ulong max_alloc = 0;
    ASSERT_EQ(clGetDeviceInfo(device, CL_DEVICE_MAX_MEM_ALLOC_SIZE, sizeof(max_alloc), &max_alloc,
                              nullptr),
              CL_SUCCESS);
    ASSERT_GT(max_alloc, 0u);
    // Keeps max_alloc + 1 from wrapping to 0. A size of 0 is refused with the same
    // CL_INVALID_BUFFER_SIZE, so the checks below would then pass for the wrong reason.
    ASSERT_LT(max_alloc, (cl_ulong)SIZE_MAX);
    cl_int err = 1;
    EXPECT_EQ(clCreateBuffer(context, 0, (size_t)max_alloc + 1, nullptr, &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_BUFFER_SIZE);
    // 5 GiB needs more than 32 bits. Cut to 32 bits it would become 1 GiB, a plausible size, so
    // this catches a size narrowed before the limit is checked.
    if (sizeof(size_t) == 8) {
        err = 1;
        EXPECT_EQ(clCreateBuffer(context, 0, (size_t)(5ull << 30), nullptr, &err), nullptr);
        EXPECT_EQ(err, CL_INVALID_BUFFER_SIZE);
    }
    cl_mem parent = buffer(0, 4096);
    // This region also runs past the 4096-byte parent, which on its own gives CL_INVALID_VALUE.
    // Getting CL_INVALID_BUFFER_SIZE instead shows that the allocation limit is tested first.
    cl_buffer_region region = { 0, (size_t)max_alloc + 1 };
    err = 1;
    EXPECT_EQ(clCreateSubBuffer(parent, 0, CL_BUFFER_CREATE_TYPE_REGION, &region, &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_BUFFER_SIZE);
    EXPECT_EQ(clReleaseMemObject(parent), CL_SUCCESS);
}

/* The device reports image support exactly when images can be made and
 * their formats listed (the ICD loader calls through the dispatch table). */
TEST_F(opencl_mem, image_support_follows_the_image_entry_points)
{
    // 2 is neither CL_TRUE nor CL_FALSE, so a query that leaves the variable alone falls into the
    // else branch and fails there.
    cl_bool support = 2;
    ASSERT_EQ(clGetDeviceInfo(device, CL_DEVICE_IMAGE_SUPPORT, sizeof(support), &support, nullptr),
              CL_SUCCESS);
    const cl_image_format format = { CL_RGBA, CL_UNORM_INT8 };
    cl_image_desc desc = {};
    desc.image_type = CL_MEM_OBJECT_IMAGE2D;
    desc.image_width = desc.image_height = 4;
    cl_int err = 1;
    // Both entry points are called before support is looked at, so the same two results are judged
    // whichever answer the device gives.
    cl_mem image = zcl_dispatch.clCreateImage(context, CL_MEM_READ_WRITE, &format, &desc, nullptr, &err);
    cl_uint formats = 0;
    cl_int listed = zcl_dispatch.clGetSupportedImageFormats(context, CL_MEM_READ_WRITE,
                                                            CL_MEM_OBJECT_IMAGE2D, 0, nullptr, &formats);
    if (support == CL_TRUE) {
        EXPECT_EQ(err, CL_SUCCESS);
        EXPECT_EQ(listed, CL_SUCCESS);
        EXPECT_GT(formats, 0u);
        // EXPECT does not stop the test, so the handle may still be null here after a failed
        // creation.
        if (image) {
            EXPECT_EQ(clReleaseMemObject(image), CL_SUCCESS);
        }
    } else {
        EXPECT_EQ(support, (cl_bool)CL_FALSE);
        EXPECT_EQ(image, nullptr);
        EXPECT_EQ(err, CL_INVALID_OPERATION);
        EXPECT_EQ(listed, CL_INVALID_OPERATION);
    }
}

TEST_F(opencl_mem, generic_queries_answer_with_their_sizes)
{
    // 100 is not a round size, so the CL_MEM_SIZE query below would expose a size rounded up for
    // allocation. CL_MEM_ALLOC_HOST_PTR leaves the application no pointer, hence the null
    // CL_MEM_HOST_PTR.
    cl_mem mem = buffer(CL_MEM_ALLOC_HOST_PTR, 100);
    EXPECT_EQ(info<cl_mem_object_type>(mem, CL_MEM_TYPE), (cl_mem_object_type)CL_MEM_OBJECT_BUFFER);
    EXPECT_EQ(info<size_t>(mem, CL_MEM_SIZE), 100u);
    EXPECT_EQ(info<void *>(mem, CL_MEM_HOST_PTR), nullptr);
    EXPECT_EQ(info<cl_uint>(mem, CL_MEM_MAP_COUNT), 0u);
    EXPECT_EQ(info<cl_uint>(mem, CL_MEM_REFERENCE_COUNT), 1u);
    EXPECT_EQ(clRetainMemObject(mem), CL_SUCCESS);
    // The extra reference is dropped again at once, so the single release at the end of the test
    // still destroys the buffer.
    EXPECT_EQ(info<cl_uint>(mem, CL_MEM_REFERENCE_COUNT), 2u);
    EXPECT_EQ(clReleaseMemObject(mem), CL_SUCCESS);
    EXPECT_EQ(info<cl_context>(mem, CL_MEM_CONTEXT), context);
    EXPECT_EQ(info<cl_mem>(mem, CL_MEM_ASSOCIATED_MEMOBJECT), nullptr);
    EXPECT_EQ(info<size_t>(mem, CL_MEM_OFFSET), 0u);
    EXPECT_EQ(info<cl_bool>(mem, CL_MEM_USES_SVM_POINTER), CL_FALSE);
    EXPECT_EQ(info<cl_bool>(mem, 0x40B7), CL_FALSE);

    size_t size = 0;
    cl_uint small = 0;
    // A cl_uint is 4 bytes and cl_mem_flags 8: a destination too small is refused, not filled in
    // part.
    EXPECT_EQ(clGetMemObjectInfo(mem, CL_MEM_FLAGS, sizeof(small), &small, &size), CL_INVALID_VALUE);
    // A null destination with size 0 asks for the size alone and must succeed.
    EXPECT_EQ(clGetMemObjectInfo(mem, CL_MEM_FLAGS, 0, nullptr, &size), CL_SUCCESS);
    EXPECT_EQ(size, sizeof(cl_mem_flags));
    EXPECT_EQ(clGetMemObjectInfo(mem, 0x110A, sizeof(size), &size, nullptr), CL_INVALID_VALUE);
    EXPECT_EQ(clGetMemObjectInfo(nullptr, CL_MEM_SIZE, sizeof(size), &size, nullptr),
              CL_INVALID_MEM_OBJECT);
    // The context is a valid object of the wrong kind, so a null check would not be enough to
    // refuse it. The retain and release calls below are held to the same rule.
    EXPECT_EQ(clGetMemObjectInfo(reinterpret_cast<cl_mem>(context), CL_MEM_SIZE, sizeof(size), &size,
                                 nullptr),
              CL_INVALID_MEM_OBJECT);
    EXPECT_EQ(clRetainMemObject(nullptr), CL_INVALID_MEM_OBJECT);
    EXPECT_EQ(clReleaseMemObject(reinterpret_cast<cl_mem>(context)), CL_INVALID_MEM_OBJECT);
    EXPECT_EQ(clReleaseMemObject(mem), CL_SUCCESS);
}

// Filled by record_destructor in the order the callbacks run. It outlives a test, so those that
// read it clear it first.
static std::vector<int> destructor_order;
static cl_mem destructor_handle;
// user_data is not a pointer to anything: it carries the small number given at registration, which
// shows which callback ran and when.
static void CL_CALLBACK record_destructor(cl_mem mem, void *user_data)
{
    destructor_handle = mem;
    destructor_order.push_back((int)(intptr_t)user_data);
}

// The parent has two references, the application's and the sub-buffer's. Releasing the parent
// takes it from 2 to 1 and runs nothing; releasing the sub-buffer then drops the last one, and the
// callbacks registered as 1, 2, 3 run as 3, 2, 1.
TEST_F(opencl_mem, destructor_callbacks_run_newest_first_after_the_last_release)
{
    destructor_order.clear();
    cl_mem parent = buffer(0, 4096);
    cl_buffer_region region = { 0, 64 };
    cl_int err;
    cl_mem sub = clCreateSubBuffer(parent, 0, CL_BUFFER_CREATE_TYPE_REGION, &region, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    for (intptr_t i = 1; i <= 3; ++i)
        EXPECT_EQ(clSetMemObjectDestructorCallback(parent, record_destructor, (void *)i), CL_SUCCESS);
    // Neither refused registration may leave an entry behind: the final list has to hold exactly
    // the three numbers registered above.
    EXPECT_EQ(clSetMemObjectDestructorCallback(parent, nullptr, nullptr), CL_INVALID_VALUE);
    EXPECT_EQ(clSetMemObjectDestructorCallback(nullptr, record_destructor, nullptr),
              CL_INVALID_MEM_OBJECT);
    EXPECT_EQ(info<cl_uint>(parent, CL_MEM_REFERENCE_COUNT), 2u); /* the sub-buffer's */
    EXPECT_EQ(clReleaseMemObject(parent), CL_SUCCESS);
    EXPECT_TRUE(destructor_order.empty()); /* the sub-buffer keeps it */
    EXPECT_EQ(clReleaseMemObject(sub), CL_SUCCESS);
    EXPECT_EQ(destructor_order, (std::vector<int>{ 3, 2, 1 }));
    // The parent is gone by now, so its handle is compared as a value and not used.
    EXPECT_EQ(destructor_handle, parent);
}

TEST_F(opencl_mem, sub_buffers_inherit_flags_and_see_the_parent_storage)
{
    alignas(128) static uint8_t host[1024];
    cl_mem parent = buffer(CL_MEM_READ_ONLY | CL_MEM_USE_HOST_PTR | CL_MEM_HOST_READ_ONLY,
                           sizeof(host), host);
    // Skips the first 128 bytes and stays aligned. The host pointer reported for the sub-buffer
    // has to move by the same amount, to host + 128, while its own size is 256.
    cl_buffer_region region = { 128, 256 };
    cl_int err;
    cl_mem sub = clCreateSubBuffer(parent, 0, CL_BUFFER_CREATE_TYPE_REGION, &region, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    EXPECT_EQ(info<cl_mem_flags>(sub, CL_MEM_FLAGS),
              (cl_mem_flags)(CL_MEM_READ_ONLY | CL_MEM_USE_HOST_PTR | CL_MEM_HOST_READ_ONLY));
    EXPECT_EQ(info<void *>(sub, CL_MEM_HOST_PTR), (void *)(host + 128));
    EXPECT_EQ(info<size_t>(sub, CL_MEM_OFFSET), 128u);
    EXPECT_EQ(info<size_t>(sub, CL_MEM_SIZE), 256u);
    EXPECT_EQ(info<cl_mem>(sub, CL_MEM_ASSOCIATED_MEMOBJECT), parent);
    /* Storage goes through the root. */
    zcl_mem *s = zcl_mem_from(sub);
    // The sub-buffer has no storage of its own: its root is the parent, and both must hand back
    // the very same transfer backing.
    EXPECT_EQ(zcl_mem_root(s), zcl_mem_from(parent));
    EXPECT_EQ(zcl_mem_get_transfer_backing(s, 1), zcl_mem_get_transfer_backing(zcl_mem_from(parent), 1));
    EXPECT_EQ(s->external, zcl_mem_from(parent)->external);

    /* A sub-buffer of a sub-buffer is refused. */
    cl_buffer_region inner = { 0, 16 };
    EXPECT_EQ(clCreateSubBuffer(sub, 0, CL_BUFFER_CREATE_TYPE_REGION, &inner, &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_MEM_OBJECT);

    struct row {
        cl_mem_flags flags;
        cl_buffer_create_type type;
        bool info;
        size_t origin, size;
        cl_int code;
    };
    // The parent is read-only for kernels and for the host. A flag that would widen that is
    // refused, such as CL_MEM_WRITE_ONLY, while one that repeats or narrows it passes, such as
    // CL_MEM_HOST_NO_ACCESS. For ranges, origin 896 with size 128 ends exactly at 1024 and passes,
    // and 129 is one byte too long. Origin 1152 is a multiple of 128, so it fails for lying past
    // the end, whereas origin 4 lies inside and fails for alignment.
    const row rows[] = {
        { CL_MEM_READ_WRITE, CL_BUFFER_CREATE_TYPE_REGION, true, 0, 16, CL_INVALID_VALUE },
        { CL_MEM_WRITE_ONLY, CL_BUFFER_CREATE_TYPE_REGION, true, 0, 16, CL_INVALID_VALUE },
        { CL_MEM_COPY_HOST_PTR, CL_BUFFER_CREATE_TYPE_REGION, true, 0, 16, CL_INVALID_VALUE },
        { CL_MEM_HOST_WRITE_ONLY, CL_BUFFER_CREATE_TYPE_REGION, true, 0, 16, CL_INVALID_VALUE },
        { CL_MEM_HOST_NO_ACCESS, CL_BUFFER_CREATE_TYPE_REGION, true, 0, 16, CL_SUCCESS },
        { CL_MEM_READ_ONLY, CL_BUFFER_CREATE_TYPE_REGION, true, 0, 16, CL_SUCCESS },
        { 0, 0x1221, true, 0, 16, CL_INVALID_VALUE },
        { 0, CL_BUFFER_CREATE_TYPE_REGION, false, 0, 16, CL_INVALID_VALUE },
        { 0, CL_BUFFER_CREATE_TYPE_REGION, true, 0, 0, CL_INVALID_BUFFER_SIZE },
        { 0, CL_BUFFER_CREATE_TYPE_REGION, true, 1024 - 128, 128, CL_SUCCESS },
        { 0, CL_BUFFER_CREATE_TYPE_REGION, true, 1024 - 128, 129, CL_INVALID_VALUE },
        { 0, CL_BUFFER_CREATE_TYPE_REGION, true, 1152, 1, CL_INVALID_VALUE },
        { 0, CL_BUFFER_CREATE_TYPE_REGION, true, 4, 16, CL_MISALIGNED_SUB_BUFFER_OFFSET },
    };
    for (const row &r : rows) {
        cl_buffer_region reg = { r.origin, r.size };
        // A row with info false passes a null region, which must be refused and not read.
        cl_mem m = clCreateSubBuffer(parent, r.flags, r.type, r.info ? &reg : nullptr, &err);
        EXPECT_EQ(err, r.code) << std::hex << r.flags << " " << r.origin << " " << r.size;
        // Tests the handle, not the expected code, so an unexpected success is released too and
        // keeps no reference on the parent.
        if (m) {
            EXPECT_EQ(clReleaseMemObject(m), CL_SUCCESS);
        }
    }
    EXPECT_EQ(clReleaseMemObject(sub), CL_SUCCESS);
    EXPECT_EQ(clReleaseMemObject(parent), CL_SUCCESS);
}

TEST_F(opencl_mem, device_storage_is_made_on_demand_when_none_exists)
{
    alignas(64) static uint8_t host[64];
    cl_mem mem = buffer(CL_MEM_USE_HOST_PTR, sizeof(host), host);
    zcl_mem *m = zcl_mem_from(mem);
    /* As if the device copy could not be had at creation. */
    zcl_mem_free_allocation(m);
    // Confirms that the device copy is really gone; otherwise the storage found below could be the
    // one made at creation.
    EXPECT_EQ(zcl_mem_get_transfer_backing(m, 1), nullptr);
    // Written after the old copy was freed. The static array was still zero when the buffer was
    // created, so 0x5A in the new storage must come from the copy made by zcl_mem_prepare_storage.
    host[5] = 0x5A;
    ASSERT_EQ(zcl_mem_prepare_storage(m, host, sizeof(host)), ZCL_OK);
    ASSERT_NE(m->storage, nullptr);
    EXPECT_EQ(static_cast<uint8_t *>(m->storage)[5], 0x5A);
    EXPECT_EQ(clReleaseMemObject(mem), CL_SUCCESS);
}

TEST(opencl_mem_usage, usage_words_follow_the_flags)
{
    // The words are sums of bits. For storage, 15 is the base, the fine-grain flag adds 16 and
    // CL_MEM_ALLOC_HOST_PTR adds 32; for an import, both together give 15 + 16 + 32 = 63.
    EXPECT_EQ(zcl_mem_usage_storage(CL_MEM_READ_WRITE), 15u);
    EXPECT_EQ(zcl_mem_usage_storage(CL_MEM_SVM_FINE_GRAIN_BUFFER), 31u);
    EXPECT_EQ(zcl_mem_usage_storage(CL_MEM_ALLOC_HOST_PTR), 47u);
    EXPECT_EQ(zcl_mem_usage_import(CL_MEM_SVM_FINE_GRAIN_BUFFER | CL_MEM_ALLOC_HOST_PTR), 63u);
    // In the format word the access flags choose the low two bits over a base of 12: read-only
    // gives 13, read-write 15, and write-only 14, or 46 with the 32 for CL_MEM_ALLOC_HOST_PTR.
    // CL_MEM_KERNEL_READ_AND_WRITE gives 64 + 12 = 76, leaving those two bits clear even with
    // CL_MEM_READ_WRITE set beside it.
    EXPECT_EQ(zcl_mem_usage_format(CL_MEM_KERNEL_READ_AND_WRITE | CL_MEM_READ_WRITE), 76u);
    EXPECT_EQ(zcl_mem_usage_format(CL_MEM_READ_WRITE), 15u);
    EXPECT_EQ(zcl_mem_usage_format(CL_MEM_READ_ONLY), 13u);
    EXPECT_EQ(zcl_mem_usage_format(CL_MEM_WRITE_ONLY | CL_MEM_ALLOC_HOST_PTR), 46u);
    EXPECT_EQ(zcl_mem_usage_format(0), 12u);
}

TEST(opencl_mem_copy, strided_copy_walks_rows_and_slices)
{
    uint8_t src[64], dst[128] = {};
    for (int i = 0; i < 64; ++i)
        src[i] = (uint8_t)i;
    zcl_copy_region r;
    memset(&r, 0, sizeof(r));
    // x counts bytes, y rows and z slices. The source starts at 1 + 1 * 4 + 0 * 16 = 5 and the
    // destination at 0 + 0 * 8 + 1 * 32 = 32.
    r.src_x = 1, r.src_y = 1, r.src_z = 0;
    r.dst_x = 0, r.dst_y = 0, r.dst_z = 1;
    // Each row moves 2 bytes, with 2 rows to a slice and 2 slices. The next row is at source 5 + 4
    // = 9 and destination 32 + 8 = 40; the second slice starts at 5 + 16 = 21 and 32 + 32 = 64,
    // and its second row at 25 and 72.
    r.element_size = 2, r.inner = 2, r.outer = 2;
    r.src_row_pitch = 4, r.src_slice_pitch = 16;
    r.dst_row_pitch = 8, r.dst_slice_pitch = 32;
    zcl_strided_copy(dst, src, &r);
    EXPECT_EQ(dst[32], 5);
    EXPECT_EQ(dst[33], 6);
    EXPECT_EQ(dst[40], 9);
    EXPECT_EQ(dst[41], 10);
    EXPECT_EQ(dst[64], 21); /* the second slice starts a slice pitch further */
    EXPECT_EQ(dst[73], 26);
    // Bytes before the start and just after a 2-byte row must keep their zeros, so a copy that
    // fills the whole pitch is caught.
    EXPECT_EQ(dst[0], 0);
    EXPECT_EQ(dst[34], 0);
    uint8_t fill[12];
    // The total length comes before the pattern length: 12 bytes take four whole repeats of 3.
    zcl_mem_fill_pattern(fill, "abc", sizeof(fill), 3);
    EXPECT_EQ(memcmp(fill, "abcabcabcabc", 12), 0);
}

/* Start offsets past 4 GiB stay where they are: a copy from 4 GiB + 128
 * reads there, and one to it writes there, never at byte 128. The storage
 * is a sparse reservation, so only the touched pages cost memory. */
TEST(opencl_mem_copy, strided_copy_reaches_past_4_gib)
{
    if (sizeof(void *) < 8)
        GTEST_SKIP() << "a 32-bit process cannot address 4 GiB";
    // The low 32 bits of this offset are 128, so an offset cut to 32 bits would land at byte 128
    // of the same mapping, where a marker waits, and not crash.
    const uint64_t far = (4ull << 30) + 128;
    const size_t span = (size_t)(far + 4096);
    uint8_t *big = static_cast<uint8_t *>(
        mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    ASSERT_NE(big, MAP_FAILED);
    memset(big + far, 0xA7, 16);
    // A different value at the wrapped address serves both directions: a truncated read would
    // return 0x11, and a truncated write would overwrite it.
    memset(big + 128, 0x11, 16);
    /* Reached through a row pitch, as rectangles address slices. */
    zcl_copy_region r;
    memset(&r, 0, sizeof(r));
    // The start is 128 + 1 * 4 GiB, equal to far. This exercises the multiplication by the pitch,
    // which in 32 bits would give 0.
    r.src_x = 128, r.src_y = 1;
    r.src_row_pitch = 4ull << 30, r.src_slice_pitch = 8ull << 30;
    r.element_size = 16, r.inner = 1, r.outer = 1;
    uint8_t small[16] = {};
    zcl_strided_copy(small, big, &r);
    EXPECT_EQ(small[0], 0xA7);
    EXPECT_EQ(small[15], 0xA7);

    uint8_t ones[16];
    memset(ones, 0x3C, sizeof(ones));
    zcl_copy_region w;
    memset(&w, 0, sizeof(w));
    // Here the whole offset sits in dst_x, so the write checks the plain start offset where the
    // read above checked the row product.
    w.dst_x = far;
    w.element_size = 16, w.inner = 1, w.outer = 1;
    zcl_strided_copy(big, ones, &w);
    EXPECT_EQ(big[far], 0x3C);
    EXPECT_EQ(big[far + 15], 0x3C);
    EXPECT_EQ(big[128], 0x11) << "the write wrapped to byte 128";
    munmap(big, span);
}

/* ---- Host commands ---- */

class opencl_host_commands : public opencl_mem {
protected:
    void SetUp() override
    {
        // The base comes first because the queue is created from its context and device.
        opencl_mem::SetUp();
        cl_int err;
        queue = clCreateCommandQueue(context, device, 0, &err);
        ASSERT_NE(queue, nullptr);
        // The tests hand this internal pointer to the zcl_ enqueue calls and keep the public
        // handle for flush, finish and release.
        q = zcl_queue_from(zcl_class_from_handle(queue, ZCL_TAG_QUEUE));
    }
    void TearDown() override
    {
        // Mirrors SetUp: the queue goes before the context it was made from.
        EXPECT_EQ(clReleaseCommandQueue(queue), CL_SUCCESS);
        opencl_mem::TearDown();
    }
    // Describes the entire buffer as one row in one slice, so every pitch equals its size. The
    // backing is left null here; by the time write_marker runs it has been filled in. The offset
    // stays 0 unless the caller sets it, as a later test does with 17.
    static zcl_mem_usage whole(cl_mem mem, uint8_t before, uint8_t after)
    {
        zcl_mem_usage u;
        memset(&u, 0, sizeof(u));
        u.object = zcl_mem_from(mem);
        u.row_bytes = u.row_pitch = u.slice_pitch = zcl_mem_from(mem)->size;
        u.rows = u.slices = 1;
        u.sync_before = before;
        u.sync_after = after;
        u.layout = ZCL_LAYOUT_CONTIGUOUS;
        return u;
    }
    cl_command_queue queue = nullptr;
    zcl_command_queue *q = nullptr;
};

// Counts runs of write_marker. It is atomic so that work run on another thread can be counted
// while the test reads it.
static std::atomic<int> host_runs;
/* Writes the argument block's byte into the first usage's storage. */
static uint32_t write_marker(zcl_host_payload *payload)
{
    EXPECT_EQ(payload->magic, ZCL_HOST_PAYLOAD_MAGIC);
    zcl_mem_usage *u = &payload->usages[0];
    // Goes through the backing rather than the buffer's storage pointer, so it also checks that
    // the usage was resolved before the work started. The argument is narrowed to one byte: a
    // marker of 0x3C stores 0x3C at the usage's offset.
    static_cast<uint8_t *>(u->backing->ops->cpu_address(u->backing))[u->offset] =
        static_cast<uint8_t>(payload->args[0]);
    host_runs++;
    return 0;
}
// A nonzero result marks the work as failed, where write_marker returns 0. It touches no usage, so
// it can be queued with none.
static uint32_t failing_work(zcl_host_payload *) { return 7; }

TEST_F(opencl_host_commands, a_host_command_waits_for_its_dependencies_and_keeps_its_buffer_alive)
{
    destructor_order.clear();
    host_runs = 0;
    cl_mem mem = buffer(0, 64);
    EXPECT_EQ(clSetMemObjectDestructorCallback(mem, record_destructor, (void *)9), CL_SUCCESS);
    cl_int err;
    cl_event gate = clCreateUserEvent(context, &err);
    ASSERT_NE(gate, nullptr);
    zcl_mem_usage u = whole(mem, ZCL_SYNC_TO_CPU, ZCL_SYNC_TO_GPU);
    uint64_t marker = 0x3C;
    cl_event done = nullptr;
    // Queued without blocking behind the unset user event. The final 4 is the command kind, which
    // must come back from the event as CL_COMMAND_WRITE_BUFFER.
    ASSERT_EQ(zcl_enqueue_host_command_n(q, false, write_marker, &marker, sizeof(marker), 1, &u, 1,
                                         &gate, &done, 4),
              ZCL_OK);
    ASSERT_NE(done, nullptr);
    cl_command_type type = 0;
    EXPECT_EQ(clGetEventInfo(done, CL_EVENT_COMMAND_TYPE, sizeof(type), &type, nullptr), CL_SUCCESS);
    EXPECT_EQ(type, (cl_command_type)CL_COMMAND_WRITE_BUFFER);
    /* The command holds the buffer: the application's release does not end it. */
    EXPECT_EQ(clReleaseMemObject(mem), CL_SUCCESS);
    EXPECT_TRUE(destructor_order.empty());
    EXPECT_EQ(clFlush(queue), CL_SUCCESS);
    // The flush has submitted the command, yet the work must not start while the gate is open.
    EXPECT_EQ(host_runs.load(), 0);
    // Taken just before the gate is set, so the difference measured later covers the syncs around
    // this command's work.
    uint64_t syncs = zuno_sim_request_count(SIM_SYNC);
    EXPECT_EQ(clSetUserEventStatus(gate, CL_COMPLETE), CL_SUCCESS);
    EXPECT_EQ(clWaitForEvents(1, &done), CL_SUCCESS);
    EXPECT_EQ(host_runs.load(), 1);
    // Drains the queue before the sync count and the destructor record are read. With the
    // application's reference already gone, the callback's 9 shows that the finished command gave
    // up the last one.
    EXPECT_EQ(clFinish(queue), CL_SUCCESS);
    /* One contiguous range each way around the work. */
    EXPECT_EQ(zuno_sim_request_count(SIM_SYNC) - syncs, 2u);
    EXPECT_EQ(destructor_order, (std::vector<int>{ 9 }));
    EXPECT_EQ(clReleaseEvent(done), CL_SUCCESS);
    EXPECT_EQ(clReleaseEvent(gate), CL_SUCCESS);
}

TEST_F(opencl_host_commands, blocking_commands_wait_and_report_failed_dependencies)
{
    host_runs = 0;
    cl_mem mem = buffer(0, 256);
    zcl_mem_usage u = whole(mem, ZCL_SYNC_NONE, ZCL_SYNC_NONE);
    // An offset other than 0 shows that the work honours the usage's start and does not write at
    // the beginning of the storage.
    u.offset = 17;
    uint64_t marker = 0x77;
    ASSERT_EQ(zcl_enqueue_host_command_n(q, true, write_marker, &marker, sizeof(marker), 1, &u, 0,
                                         nullptr, nullptr, 3),
              ZCL_OK);
    // Checked with no wait or finish in between: the blocking call must not return before the work
    // has run.
    EXPECT_EQ(host_runs.load(), 1);
    EXPECT_EQ(static_cast<uint8_t *>(zcl_mem_from(mem)->storage)[17], 0x77);

    cl_int err;
    cl_event gate = clCreateUserEvent(context, &err);
    ASSERT_NE(gate, nullptr);
    // A negative status ends the user event in error, so commands that wait on it cannot run.
    EXPECT_EQ(clSetUserEventStatus(gate, -5), CL_SUCCESS);
    cl_event out = nullptr;
    EXPECT_EQ(zcl_enqueue_host_command_n(q, true, write_marker, &marker, sizeof(marker), 1, &u, 1, &gate,
                                         &out, 3),
              ZCL_ERR_EXEC_STATUS_ERROR_FOR_EVENTS);
    // An event was asked for, but a blocking command that fails must not hand one back, so there
    // is nothing here to release.
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(clFinish(queue), CL_SUCCESS) << "a failed gate is reported by the command alone";
    // Comes after the clean clFinish above, so the error the next clFinish reports can be put down
    // to this command. The blocking call itself returns the same code for a failed gate and for
    // failed work; clFinish is what tells them apart.
    EXPECT_EQ(zcl_enqueue_host_command_n(q, true, failing_work, nullptr, 0, 0, nullptr, 0, nullptr,
                                         nullptr, 3),
              ZCL_ERR_EXEC_STATUS_ERROR_FOR_EVENTS);
    EXPECT_EQ(clFinish(queue), CL_OUT_OF_RESOURCES) << "failed work is the device's failure";
    EXPECT_EQ(clReleaseEvent(gate), CL_SUCCESS);

    /* An object that died before acquisition refuses the command. */
    EXPECT_EQ(clReleaseMemObject(mem), CL_SUCCESS);
    zcl_mem_usage none;
    memset(&none, 0, sizeof(none));
    none.object = u.object;
    EXPECT_EQ(zcl_enqueue_host_command_n(q, false, write_marker, nullptr, 0, 1, &none, 0, nullptr,
                                         nullptr, 3),
              ZCL_ERR_INVALID_MEM_OBJECT);
}

TEST(opencl_mem_usage, layouts_cover_rows_slices_or_one_range)
{
    struct recorder {
        // Must stay the first member: the callback receives a pointer to the head and casts it
        // back to the whole recorder.
        zcl_mem_backing head;
        std::vector<std::pair<uint64_t, uint64_t>> ranges;
    };
    // Being static, the table is zeroed, and just the GPU direction is filled in. The syncs below
    // therefore ask for ZCL_SYNC_TO_GPU or for none.
    static zcl_backing_ops ops;
    ops.sync_to_gpu = [](zcl_mem_backing *b, uint64_t offset, uint64_t length) {
        reinterpret_cast<recorder *>(b)->ranges.emplace_back(offset, length);
    };
    recorder r;
    r.head.ops = &ops;
    zcl_mem_usage u;
    memset(&u, 0, sizeof(u));
    u.backing = &r.head;
    // Two slices of two 8-byte rows starting at 4. The rows begin at 4 and 4 + 16 = 20, and a
    // slice later at 68 and 84.
    u.row_bytes = 8, u.rows = 2, u.slices = 2, u.row_pitch = 16, u.slice_pitch = 64, u.offset = 4;
    using ranges = std::vector<std::pair<uint64_t, uint64_t>>;
    u.layout = ZCL_LAYOUT_ROWS;
    zcl_mem_usage_sync(&u, ZCL_SYNC_TO_GPU);
    EXPECT_EQ(r.ranges, (ranges{ { 4, 8 }, { 20, 8 }, { 68, 8 }, { 84, 8 } }));
    r.ranges.clear();
    u.layout = ZCL_LAYOUT_SLICES;
    zcl_mem_usage_sync(&u, ZCL_SYNC_TO_GPU);
    // One range per slice, from its first row to the end of its last: 16 + 8 = 24 bytes, gaps
    // between rows included.
    EXPECT_EQ(r.ranges, (ranges{ { 4, 24 }, { 68, 24 } }));
    r.ranges.clear();
    u.layout = ZCL_LAYOUT_CONTIGUOUS;
    zcl_mem_usage_sync(&u, ZCL_SYNC_TO_GPU);
    // A single range from the first byte to the end of the last row: 64 + 16 + 8 = 88 bytes.
    EXPECT_EQ(r.ranges, (ranges{ { 4, 88 } }));
    r.ranges.clear();
    zcl_mem_usage_sync(&u, ZCL_SYNC_NONE);
    EXPECT_TRUE(r.ranges.empty());
}

// Stands in for the queue's add_callback entry and registers nothing, so whoever called it has to
// cope with the refusal.
static uint32_t refuse_callback(zcl_queue_ops *, zcl_cmar_event_holder *, zcl_event_trampoline, void *,
                                void *, cl_int)
{
    return ZCL_ERR_OUT_OF_HOST_MEMORY;
}

/* Once a command is in its queue it is the queue's: a failure to register
 * callbacks on its event must not destroy it under the queue. With every
 * registration refused, an enqueue either succeeds and its bytes land, or
 * fails having written nothing and holding nothing. */
TEST_F(opencl_host_commands, an_enqueue_that_fails_leaves_nothing_running)
{
    cl_mem mem = buffer(0, 64);
    const std::vector<uint8_t> before(64, 0x5A);
    ASSERT_EQ(clEnqueueWriteBuffer(queue, mem, CL_TRUE, 0, 64, before.data(), 0, nullptr, nullptr),
              CL_SUCCESS);
    zcl_queue_ops *ops = zcl_queue_ops_current();
    const zcl_queue_ops_vtable *real = ops->vt;
    // A copy of the real table with one entry replaced, so every other queue operation keeps
    // working during the enqueue.
    zcl_queue_ops_vtable refusing = *real;
    refusing.add_callback = refuse_callback;
    ops->vt = &refusing;
    const uint8_t bytes[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
    cl_int code = clEnqueueWriteBuffer(queue, mem, CL_FALSE, 8, sizeof(bytes), bytes, 0, nullptr, nullptr);
    // Restored before anything else is called, because refusing is a local that must not stay
    // installed after the test returns. For the same reason no ASSERT stands between the swap and
    // this line.
    ops->vt = real;
    ASSERT_EQ(clFinish(queue), CL_SUCCESS);
    std::vector<uint8_t> after(64);
    ASSERT_EQ(clEnqueueReadBuffer(queue, mem, CL_TRUE, 0, 64, after.data(), 0, nullptr, nullptr), CL_SUCCESS);
    std::vector<uint8_t> expected = before;
    // Either outcome is accepted, but the code returned must match the bytes: success puts 1 to 8
    // at offsets 8 to 15, and failure leaves all 64 as they were.
    if (code == CL_SUCCESS)
        memcpy(expected.data() + 8, bytes, sizeof(bytes));
    EXPECT_EQ(after, expected) << "enqueue returned " << code;
    // A count of 1 is the test's own reference, so the command, whether it ran or failed, has let
    // go of the buffer.
    EXPECT_EQ(info<cl_uint>(mem, CL_MEM_REFERENCE_COUNT), 1u);
    EXPECT_EQ(clReleaseMemObject(mem), CL_SUCCESS);
}

// Describes one unbroken run of n bytes as a single element in one row and one slice. mem_x is the
// offset on the buffer's side, which is the source when reading to the host and the destination
// when writing; the host's side starts at 0.
static zcl_transfer_args bytes_args(void *host, uint64_t mem_x, uint64_t n, bool to_host)
{
    zcl_transfer_args a;
    memset(&a, 0, sizeof(a));
    a.host = host;
    (to_host ? a.region.src_x : a.region.dst_x) = mem_x;
    a.region.element_size = n;
    a.region.inner = a.region.outer = 1;
    a.to_host = to_host ? 1 : 0;
    return a;
}

TEST_F(opencl_host_commands, transfers_and_copies_move_bytes_through_the_device_side)
{
    cl_mem a = buffer(0, 64);
    cl_mem b = buffer(0, 64);
    char text[17] = "sixteen bytes!!!";
    zcl_mem_usage ua = whole(a, ZCL_SYNC_NONE, ZCL_SYNC_TO_GPU);
    // Moves the 16 characters without their terminator. The zeroed 17-byte back supplies it for
    // the string comparison at the end.
    zcl_transfer_args w = bytes_args(text, 8, 16, false);
    ASSERT_EQ(zcl_enqueue_host_command(q, true, zcl_host_transfer_run, &w, sizeof(w), &ua, 0, nullptr,
                                       nullptr, 4),
              ZCL_OK);
    /* a[8..24) to b[40..56), then read back from b. */
    zcl_mem_usage pair[2] = { whole(a, ZCL_SYNC_TO_CPU, ZCL_SYNC_NONE), whole(b, ZCL_SYNC_NONE, ZCL_SYNC_TO_GPU) };
    // No host memory takes part in a copy between two buffers, so the pointer is null and both
    // offsets are set by hand.
    zcl_transfer_args c = bytes_args(nullptr, 0, 16, false);
    c.region.src_x = 8;
    c.region.dst_x = 40;
    cl_event copied = nullptr;
    ASSERT_EQ(zcl_enqueue_host_copy(q, &c, sizeof(c), pair, 0, nullptr, &copied, 5), ZCL_OK);
    char back[17] = {};
    zcl_mem_usage ub = whole(b, ZCL_SYNC_TO_CPU, ZCL_SYNC_NONE);
    zcl_transfer_args r = bytes_args(back, 40, 16, true);
    // The copy was queued without blocking, so this read names its event as a dependency; the
    // blocking call then ends the chain before back is compared.
    ASSERT_EQ(zcl_enqueue_host_command(q, true, zcl_host_transfer_run, &r, sizeof(r), &ub, 1, &copied,
                                       nullptr, 3),
              ZCL_OK);
    EXPECT_STREQ(back, text);
    /* An empty region is a no-op that still completes. */
    zcl_transfer_args empty = bytes_args(back, 0, 0, true);
    ASSERT_EQ(zcl_enqueue_host_command(q, true, zcl_host_transfer_run, &empty, sizeof(empty), &ub, 0,
                                       nullptr, nullptr, 3),
              ZCL_OK);
    EXPECT_EQ(zcl_enqueue_host_command(q, true, zcl_host_nop_run, nullptr, 0, &ub, 0, nullptr, nullptr, 22),
              ZCL_OK);
    EXPECT_EQ(clReleaseEvent(copied), CL_SUCCESS);
    EXPECT_EQ(clReleaseMemObject(a), CL_SUCCESS);
    EXPECT_EQ(clReleaseMemObject(b), CL_SUCCESS);
}
