/* Shared virtual memory through the API: allocation rules, the four
 * commands moving bytes, their argument checks, block lookup against a
 * linear reference, and the kernel settings that name SVM pointers. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <random>
#include <vector>

#include "opencl/tests/context_test_util.h"

namespace {

// Each test below runs on this fixture. The base class supplies the context and device, and this
// one adds a command queue and notes whether fine-grain buffers are offered. Tests drive the
// public API through context and queue, then look behind it through ctx() to see which blocks the
// context has on record.
class opencl_svm : public opencl_context_test {
protected:
    void SetUp() override
    {
        opencl_context_test::SetUp();
        // Starts at a value that is neither success (0) nor an OpenCL error (negative), so the
        // check fails if the call never writes it.
        cl_int err = 1;
        // Properties of 0 make an in-order queue. The command test counts on this: its fills and
        // copy touch the same block, and most of them carry no wait list.
        queue = clCreateCommandQueue(context, device, 0, &err);
        ASSERT_EQ(err, CL_SUCCESS);
        cl_device_svm_capabilities caps = 0;
        ASSERT_EQ(clGetDeviceInfo(device, CL_DEVICE_SVM_CAPABILITIES, sizeof(caps), &caps, nullptr), CL_SUCCESS);
        // Fine grain is optional, so it is recorded for the allocation table. Coarse grain is
        // expected outright, because the other tests allocate with flags of 0.
        fine_grain = (caps & CL_DEVICE_SVM_FINE_GRAIN_BUFFER) != 0;
        EXPECT_TRUE(caps & CL_DEVICE_SVM_COARSE_GRAIN_BUFFER);
    }
    void TearDown() override
    {
        // The queue goes before the base class tears down the context it was made from.
        EXPECT_EQ(clReleaseCommandQueue(queue), CL_SUCCESS);
        opencl_context_test::TearDown();
    }
    zcl_context *ctx() { return zcl_context_from(context); }
    cl_command_queue queue = nullptr;
    bool fine_grain = false;
};

TEST_F(opencl_svm, allocation_rules)
{
    struct row {
        cl_svm_mem_flags flags;
        size_t size;
        cl_uint alignment;
        bool made;
    };
    // An alignment of 0 asks for the default. The last two rows take their result from the device:
    // where fine grain is missing, both must fail.
    const row rows[] = {
        { 0, 256, 0, true },
        { CL_MEM_READ_ONLY, 256, 64, true },
        { CL_MEM_WRITE_ONLY, 1, 128, true },
        { CL_MEM_READ_WRITE, 256, 256, false },  /* above 128 */
        { CL_MEM_READ_WRITE, 256, 48, false },   /* not a power of two */
        { CL_MEM_READ_WRITE, 0, 0, false },
        { CL_MEM_READ_WRITE | CL_MEM_READ_ONLY, 64, 0, false },
        { CL_MEM_WRITE_ONLY | CL_MEM_READ_ONLY, 64, 0, false },
        { CL_MEM_USE_HOST_PTR, 64, 0, false },   /* outside the SVM flags */
        { CL_MEM_SVM_ATOMICS, 64, 0, false },    /* atomics need fine grain */
        { CL_MEM_SVM_FINE_GRAIN_BUFFER, 64, 0, fine_grain },
        { CL_MEM_SVM_FINE_GRAIN_BUFFER | CL_MEM_SVM_ATOMICS, 64, 0, fine_grain },
    };
    for (const row &r : rows) {
        void *p = clSVMAlloc(context, r.flags, r.size, r.alignment);
        EXPECT_EQ(p != nullptr, r.made) << std::hex << r.flags << " " << r.size << " " << r.alignment;
        if (p) {
            // With alignment 0 the address must be a multiple of 128, the size of the largest
            // OpenCL type (long16, 16 * 8 bytes). A row asking for 64 is held only to 64.
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (r.alignment ? r.alignment : 128), 0u);
        }
        // Also runs for the refused rows, so freeing null has to be harmless.
        clSVMFree(context, p);
    }
    EXPECT_EQ(clSVMAlloc(nullptr, 0, 64, 0), nullptr);
    /* Above the device's largest allocation (when a size can say so). */
    cl_ulong max_alloc = 0;
    ASSERT_EQ(clGetDeviceInfo(device, CL_DEVICE_MAX_MEM_ALLOC_SIZE, sizeof(max_alloc), &max_alloc, nullptr), CL_SUCCESS);
    // Keeps the sum below within size_t. If the limit equalled SIZE_MAX, adding 1 would wrap to 0
    // and the call would be refused for its zero size, not for being too large.
    if (max_alloc < SIZE_MAX) {
        EXPECT_EQ(clSVMAlloc(context, 0, (size_t)max_alloc + 1, 0), nullptr);
    }
    /* The extension's name is the same function. */
    void *q = clSVMAllocQXR(context, 0, 64, 0);
    ASSERT_NE(q, nullptr);
    EXPECT_NE(zcl_ctx_find_svm(ctx(), q, nullptr), nullptr);
    clSVMFreeQXR(context, q);
    // After the free, q serves only as an address to look up and is never dereferenced.
    EXPECT_EQ(zcl_ctx_find_svm(ctx(), q, nullptr), nullptr);
}

TEST_F(opencl_svm, interior_free_does_nothing_and_blocks_go_with_their_context)
{
    uint8_t *p = static_cast<uint8_t *>(clSVMAlloc(context, 0, 1024, 0));
    ASSERT_NE(p, nullptr);
    // Only the start address frees a block. The lookup of byte 1023 below shows that this call and
    // the null one left it registered.
    clSVMFree(context, p + 64);
    clSVMFree(context, nullptr);
    uint64_t offset = 0;
    EXPECT_NE(zcl_ctx_find_svm(ctx(), p + 1023, &offset), nullptr);
    EXPECT_EQ(offset, 1023u);
    // A block covers its start up to, but not including, start + size: 1023 is the last byte
    // inside and 1024 is already out.
    EXPECT_EQ(zcl_ctx_find_svm(ctx(), p + 1024, &offset), nullptr);
    /* Left for the context's destruction (the sanitizer build sees a leak
     * otherwise). */
    EXPECT_NE(clSVMAlloc(context, 0, 4096, 0), nullptr);
}

TEST_F(opencl_svm, commands_move_bytes_with_events)
{
    const size_t n = 4096;
    uint8_t *a = static_cast<uint8_t *>(clSVMAlloc(context, 0, n, 0));
    uint8_t *b = static_cast<uint8_t *>(clSVMAlloc(context, 0, n, 0));
    ASSERT_TRUE(a && b);

    cl_event mapped = nullptr, filled = nullptr, copied = nullptr;
    // The blocking map must return before the host writes to coarse-grain memory. Its event then
    // heads the unmap's wait list.
    ASSERT_EQ(clEnqueueSVMMap(queue, CL_TRUE, CL_MAP_WRITE, a, n, 0, nullptr, &mapped), CL_SUCCESS);
    // Since 7 is odd, these values repeat only every 256 bytes, so a copy from a slightly wrong
    // offset shows up. For example, a[16] is 113 and a[17] is 120.
    for (size_t i = 0; i < n; ++i)
        a[i] = (uint8_t)(i * 7 + 1);
    // Ends the host's access, so that the copy further down reads the finished bytes.
    ASSERT_EQ(clEnqueueSVMUnmap(queue, a, 1, &mapped, nullptr), CL_SUCCESS);
    const uint32_t pattern = 0xA1B2C3D4u;
    ASSERT_EQ(clEnqueueSVMMemFill(queue, b, &pattern, 4, n, 0, nullptr, &filled), CL_SUCCESS);
    /* One byte pattern over an odd size. */
    const uint8_t one = 0x5A;
    // A one-byte pattern fits any start and length, here b[1] to b[7]. It waits for the first
    // fill, which would otherwise overwrite it.
    ASSERT_EQ(clEnqueueSVMMemFill(queue, b + 1, &one, 1, 7, 1, &filled, nullptr), CL_SUCCESS);
    // Copies a[16..527] over b[1024..1535].
    ASSERT_EQ(clEnqueueSVMMemcpy(queue, CL_TRUE, b + 1024, a + 16, 512, 0, nullptr, &copied), CL_SUCCESS);

    cl_command_type type = 0;
    ASSERT_EQ(clGetEventInfo(copied, CL_EVENT_COMMAND_TYPE, sizeof(type), &type, nullptr), CL_SUCCESS);
    EXPECT_EQ(type, (cl_command_type)CL_COMMAND_SVM_MEMCPY);
    ASSERT_EQ(clGetEventInfo(filled, CL_EVENT_COMMAND_TYPE, sizeof(type), &type, nullptr), CL_SUCCESS);
    EXPECT_EQ(type, (cl_command_type)CL_COMMAND_SVM_MEMFILL);
    ASSERT_EQ(clGetEventInfo(mapped, CL_EVENT_COMMAND_TYPE, sizeof(type), &type, nullptr), CL_SUCCESS);
    EXPECT_EQ(type, (cl_command_type)CL_COMMAND_SVM_MAP);

    ASSERT_EQ(clEnqueueSVMMap(queue, CL_TRUE, CL_MAP_READ, b, n, 0, nullptr, nullptr), CL_SUCCESS);
    for (size_t i = 0; i < n; ++i) {
        // The four-byte pattern lands low byte first: b[0] is 0xD4, b[9] is 0xC3 (9 % 4 = 1).
        // Bytes 1 to 7 hold the later fill instead.
        uint8_t want = (i >= 1 && i < 8) ? one : (uint8_t)(pattern >> (8 * (i % 4)));
        // The copied range overrides the pattern: b[1024] must equal a[16], (1024 - 1024 + 16) * 7
        // + 1 = 113.
        if (i >= 1024 && i < 1536)
            want = (uint8_t)((i - 1024 + 16) * 7 + 1);
        ASSERT_EQ(b[i], want) << i;
    }
    EXPECT_EQ(clEnqueueSVMUnmap(queue, b, 0, nullptr, nullptr), CL_SUCCESS);
    EXPECT_EQ(clFinish(queue), CL_SUCCESS);
    for (cl_event e : { mapped, filled, copied })
        clReleaseEvent(e);

    /* The free command with the application's callback gets the list. */
    struct seen_t {
        cl_command_queue queue;
        std::vector<void *> list;
    } seen = { nullptr, {} };
    void *list[2] = { a, b };
    // Captures nothing, so that it converts to the plain function pointer the API takes. The
    // results travel through the user pointer.
    auto on_free = [](cl_command_queue q, cl_uint count, void *pointers[], void *user) {
        seen_t *s = static_cast<seen_t *>(user);
        s->queue = q;
        s->list.assign(pointers, pointers + count);
    };
    // The command writes to seen, a local, so clFinish has to come before seen is read or goes out
    // of scope.
    ASSERT_EQ(clEnqueueSVMFree(queue, 1, list, on_free, &seen, 0, nullptr, nullptr), CL_SUCCESS);
    list[0] = nullptr; /* the command copied the list */
    EXPECT_EQ(clFinish(queue), CL_SUCCESS);
    EXPECT_EQ(seen.queue, queue);
    ASSERT_EQ(seen.list.size(), 1u);
    EXPECT_EQ(seen.list[0], a);
    // With a callback, freeing is the callback's job. This one only records, so the block must
    // still be registered.
    EXPECT_NE(zcl_ctx_find_svm(ctx(), a, nullptr), nullptr);
    /* Without a callback the blocks are freed. */
    list[0] = a;
    // Slot 0 was cleared above and had to be refilled. The count of 2 now takes in b as well.
    ASSERT_EQ(clEnqueueSVMFreeQXR(queue, 2, list, nullptr, nullptr, 0, nullptr, nullptr), CL_SUCCESS);
    EXPECT_EQ(clFinish(queue), CL_SUCCESS);
    EXPECT_EQ(zcl_ctx_find_svm(ctx(), a, nullptr), nullptr);
    EXPECT_EQ(zcl_ctx_find_svm(ctx(), b, nullptr), nullptr);
}

TEST_F(opencl_svm, command_argument_checks)
{
    uint8_t *p = static_cast<uint8_t *>(clSVMAlloc(context, 0, 256, 0));
    ASSERT_NE(p, nullptr);
    uint8_t host[64] = {};
    const uint32_t pattern = 0;
    void *null_list[1] = { nullptr };
    void *list[1] = { p };
    // A null event inside a list of one, as distinct from the row that gives a count of one with
    // no list at all.
    cl_event none = nullptr;
    // The calls run in order while the table is being filled, so got already holds each status.
    // The unmap row depends on that order: no map row before it may succeed.
    struct row {
        const char *what;
        cl_int got;
        cl_int want;
    };
    // Where the numbers come from: copying 16 bytes between p and p + 8 overlaps by 8; 200 + 64 =
    // 264 and 128 + 256 = 384 both pass the block's 256 bytes. A pattern of 3 fails although 12
    // divides by it, since sizes must be powers of two, and 256 exceeds the largest, 128. A 4-byte
    // pattern needs both offset and size to be multiples of 4, which 2 and 6 are not.
    const row rows[] = {
        { "memcpy overlap", clEnqueueSVMMemcpy(queue, CL_TRUE, p + 8, p, 16, 0, nullptr, nullptr), CL_MEM_COPY_OVERLAP },
        { "memcpy overlap back", clEnqueueSVMMemcpy(queue, CL_TRUE, p, p + 8, 16, 0, nullptr, nullptr), CL_MEM_COPY_OVERLAP },
        { "memcpy host source", clEnqueueSVMMemcpy(queue, CL_TRUE, p, host, 16, 0, nullptr, nullptr), CL_INVALID_VALUE },
        { "memcpy past the block", clEnqueueSVMMemcpy(queue, CL_TRUE, p, p + 200, 64, 0, nullptr, nullptr), CL_INVALID_VALUE },
        { "memcpy size 0", clEnqueueSVMMemcpy(queue, CL_TRUE, p, p + 64, 0, 0, nullptr, nullptr), CL_INVALID_VALUE },
        { "memcpy bad queue", clEnqueueSVMMemcpy(nullptr, CL_TRUE, p, p + 64, 8, 0, nullptr, nullptr), CL_INVALID_COMMAND_QUEUE },
        { "memcpy wait list", clEnqueueSVMMemcpy(queue, CL_TRUE, p, p + 64, 8, 1, nullptr, nullptr), CL_INVALID_EVENT_WAIT_LIST },
        { "memcpy null event", clEnqueueSVMMemcpy(queue, CL_TRUE, p, p + 64, 8, 1, &none, nullptr), CL_INVALID_EVENT_WAIT_LIST },
        { "fill pattern 3", clEnqueueSVMMemFill(queue, p, &pattern, 3, 12, 0, nullptr, nullptr), CL_INVALID_VALUE },
        { "fill pattern 256", clEnqueueSVMMemFill(queue, p, &pattern, 256, 256, 0, nullptr, nullptr), CL_INVALID_VALUE },
        { "fill misaligned", clEnqueueSVMMemFill(queue, p + 2, &pattern, 4, 8, 0, nullptr, nullptr), CL_INVALID_VALUE },
        { "fill ragged size", clEnqueueSVMMemFill(queue, p, &pattern, 4, 6, 0, nullptr, nullptr), CL_INVALID_VALUE },
        { "fill host memory", clEnqueueSVMMemFill(queue, host, &pattern, 1, 8, 0, nullptr, nullptr), CL_INVALID_VALUE },
        { "fill past the block", clEnqueueSVMMemFill(queue, p + 128, &pattern, 4, 256, 0, nullptr, nullptr), CL_INVALID_VALUE },
        { "map flags", clEnqueueSVMMap(queue, CL_TRUE, 8, p, 64, 0, nullptr, nullptr), CL_INVALID_VALUE },
        { "map invalidate with read", clEnqueueSVMMap(queue, CL_TRUE, CL_MAP_WRITE_INVALIDATE_REGION | CL_MAP_READ, p, 64, 0, nullptr, nullptr), CL_INVALID_VALUE },
        { "map size 0", clEnqueueSVMMap(queue, CL_TRUE, CL_MAP_READ, p, 0, 0, nullptr, nullptr), CL_INVALID_VALUE },
        { "map host memory", clEnqueueSVMMap(queue, CL_TRUE, CL_MAP_READ, host, 8, 0, nullptr, nullptr), CL_INVALID_VALUE },
        { "unmap never mapped", clEnqueueSVMUnmap(queue, p, 0, nullptr, nullptr), CL_INVALID_VALUE },
        { "free empty list", clEnqueueSVMFree(queue, 0, list, nullptr, nullptr, 0, nullptr, nullptr), CL_INVALID_VALUE },
        { "free null entry", clEnqueueSVMFree(queue, 1, null_list, nullptr, nullptr, 0, nullptr, nullptr), CL_INVALID_VALUE },
        { "free bad queue", clEnqueueSVMFree(nullptr, 1, list, nullptr, nullptr, 0, nullptr, nullptr), CL_INVALID_COMMAND_QUEUE },
    };
    for (const row &r : rows)
        EXPECT_EQ(r.got, r.want) << r.what;

    /* The middle of a block maps once and unmaps once. */
    EXPECT_EQ(clEnqueueSVMMap(queue, CL_TRUE, CL_MAP_READ, p + 64, 64, 0, nullptr, nullptr), CL_SUCCESS);
    // Unmap takes the pointer that was given to the map, not the start of the block.
    EXPECT_EQ(clEnqueueSVMUnmap(queue, p + 64, 0, nullptr, nullptr), CL_SUCCESS);
    // The mapping is used up when the first unmap is enqueued, before clFinish, so the second is
    // refused at once.
    EXPECT_EQ(clEnqueueSVMUnmap(queue, p + 64, 0, nullptr, nullptr), CL_INVALID_VALUE);
    EXPECT_EQ(clFinish(queue), CL_SUCCESS);
    // clSVMFree does not wait for queued commands, hence the clFinish before it. The block is
    // still allocated here because every free row above was refused.
    clSVMFree(context, p);
}

TEST_F(opencl_svm, lookup_matches_a_linear_search_over_random_blocks)
{
    const char *env = getenv("ZUNO_TEST_SEED");
    const uint32_t seed = env ? (uint32_t)strtoul(env, nullptr, 0) : std::random_device{}();
    // Prints the seed with any failure. Setting the variable to it repeats the run; base 0 above
    // accepts decimal or 0x notation.
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    struct block {
        uint8_t *start;
        size_t size;
    };
    std::vector<block> live;
    for (int step = 0; step < 300; ++step) {
        // Allocates two times in three, so blocks pile up to roughly a hundred by the end. An
        // empty list forces an allocation, which also keeps the modulo by live.size() below from
        // dividing by zero.
        if (live.empty() || rng() % 3) {
            // Ranges from 1 to 5000, never 0, which the allocator refuses.
            size_t size = 1 + rng() % 5000;
            uint8_t *p = static_cast<uint8_t *>(clSVMAlloc(context, 0, size, 0));
            ASSERT_NE(p, nullptr);
            live.push_back({ p, size });
        } else {
            size_t i = rng() % live.size();
            clSVMFree(context, live[i].start);
            live.erase(live.begin() + (long)i);
        }
        /* Probes at, inside, at the end of and between blocks. */
        for (int probe = 0; probe < 8 && !live.empty(); ++probe) {
            const block &b = live[rng() % live.size()];
            // Reaches up to 63 bytes beyond the block. With a size of 100 the offsets run from 0
            // to 163, and those from 100 on may hit a neighbour or nothing, so the linear search
            // decides what is right.
            const uint8_t *ptr = b.start + (rng() % (b.size + 64));
            // Live blocks never overlap, so at most one matches and the loop needs no early exit.
            const block *want = nullptr;
            for (const block &c : live)
                if (ptr >= c.start && ptr < c.start + c.size)
                    want = &c;
            // No real offset can equal this, so a lookup that leaves it unwritten fails the
            // comparison.
            uint64_t offset = ~0ull;
            zcl_svm_block *got = zcl_ctx_find_svm(ctx(), ptr, &offset);
            // Stops the test on a mismatch, which also keeps got from being dereferenced when
            // null.
            ASSERT_EQ(got != nullptr, want != nullptr) << "step " << step;
            if (want) {
                EXPECT_EQ(got->start, reinterpret_cast<uintptr_t>(want->start));
                EXPECT_EQ(offset, (uint64_t)(ptr - want->start));
            }
        }
    }
    for (const block &b : live)
        clSVMFree(context, b.start);
    // Each block made above has been freed, so the context's own count must be back to zero.
    EXPECT_EQ(ctx()->svm_count, 0u);
}

TEST_F(opencl_svm, kernel_settings_name_svm_blocks)
{
    // Arguments 0 and 1 are pointers that can take SVM, 2 is a plain value and 3 does not exist.
    // The checks below use all four cases.
    program = build("kernel void k(global int *p, constant int *c, int v) { *p = c[0] + v; }\n");
    cl_int err = 1;
    cl_kernel k = clCreateKernel(program, "k", &err);
    ASSERT_EQ(err, CL_SUCCESS);
    zcl_kernel *kernel = zcl_kernel_of(k);
    uint8_t *a = static_cast<uint8_t *>(clSVMAlloc(context, 0, 512, 0));
    uint8_t *b = static_cast<uint8_t *>(clSVMAlloc(context, 0, 512, 0));
    ASSERT_TRUE(a && b);
    int host = 0;

    /* Arguments: an interior pointer records its block and offset. */
    EXPECT_EQ(clSetKernelArgSVMPointer(k, 0, a + 32), CL_SUCCESS);
    EXPECT_TRUE(zcl_kernel_arg_is_svm(&kernel->args[0]));
    EXPECT_EQ(kernel->args[0].offset, 32u);
    EXPECT_EQ(zcl_kernel_arg_backing(&kernel->args[0]), kernel->args[0].allocation->backing);
    EXPECT_EQ(clSetKernelArgSVMPointerQXR(k, 1, b), CL_SUCCESS);
    // Argument 1 was pointed at b just before, so this shows that null clears a recorded block
    // rather than finding an argument never set.
    EXPECT_EQ(clSetKernelArgSVMPointer(k, 1, nullptr), CL_SUCCESS);
    EXPECT_FALSE(zcl_kernel_arg_is_svm(&kernel->args[1]));
    EXPECT_EQ(clSetKernelArgSVMPointer(k, 3, a), CL_INVALID_ARG_INDEX);
    EXPECT_EQ(clSetKernelArgSVMPointer(k, 2, a), CL_INVALID_ARG_VALUE);
    EXPECT_EQ(clSetKernelArgSVMPointer(k, 0, &host), CL_INVALID_ARG_VALUE);
    EXPECT_EQ(clSetKernelArgSVMPointer(nullptr, 0, a), CL_INVALID_KERNEL);

    /* The pointer list counts pointers of this host's size; repeats,
     * host pointers and nulls add no block. */
    void *pointers[5] = { a + 8, b, &host, a + 100, nullptr };
    // The size is in bytes, 40 for five pointers on a 64-bit host. a + 8 and a + 100 lie in one
    // block, so with b the count is 2.
    EXPECT_EQ(clSetKernelExecInfo(k, CL_KERNEL_EXEC_INFO_SVM_PTRS, sizeof(pointers), pointers), CL_SUCCESS);
    EXPECT_EQ(kernel->svm_reach_count, 2u);
    // A new list replaces the old one instead of adding to it: only a + 8 is passed, and the count
    // drops from 2 to 1.
    EXPECT_EQ(clSetKernelExecInfoQXR(k, 0x40B8, sizeof(void *), pointers), CL_SUCCESS);
    EXPECT_EQ(kernel->svm_reach_count, 1u);
    // The size must be a non-zero whole number of pointers, and one byte more than a pointer is
    // not.
    EXPECT_EQ(clSetKernelExecInfo(k, CL_KERNEL_EXEC_INFO_SVM_PTRS, sizeof(void *) + 1, pointers), CL_INVALID_VALUE);
    EXPECT_EQ(clSetKernelExecInfo(k, CL_KERNEL_EXEC_INFO_SVM_PTRS, 0, pointers), CL_INVALID_VALUE);
    EXPECT_EQ(clSetKernelExecInfo(k, CL_KERNEL_EXEC_INFO_SVM_PTRS, sizeof(void *), nullptr), CL_INVALID_VALUE);

    /* Fine-grain system SVM is not offered. */
    const cl_bool on = CL_TRUE, off = CL_FALSE;
    EXPECT_EQ(clSetKernelExecInfo(k, CL_KERNEL_EXEC_INFO_SVM_FINE_GRAIN_SYSTEM, sizeof(on), &on), CL_INVALID_OPERATION);
    // Turning the setting off asks for nothing the device lacks, so it succeeds where turning it
    // on is refused.
    EXPECT_EQ(clSetKernelExecInfo(k, CL_KERNEL_EXEC_INFO_SVM_FINE_GRAIN_SYSTEM, sizeof(off), &off), CL_SUCCESS);
    // A cl_bool takes four bytes, so a size of 1 is refused even though the value is off.
    EXPECT_EQ(clSetKernelExecInfoQXR(k, 0x40B9, 1, &off), CL_INVALID_VALUE);
    EXPECT_EQ(clSetKernelExecInfo(k, 0x1234, sizeof(off), &off), CL_INVALID_VALUE);
    EXPECT_EQ(clSetKernelExecInfo(nullptr, CL_KERNEL_EXEC_INFO_SVM_PTRS, sizeof(void *), pointers), CL_INVALID_KERNEL);

    // The kernel's argument and pointer list still name these blocks, so it is released before
    // they are freed.
    EXPECT_EQ(clReleaseKernel(k), CL_SUCCESS);
    clSVMFree(context, a);
    clSVMFree(context, b);
}

} // namespace
