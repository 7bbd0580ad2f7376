/* Buffer transfers through the API: reads, writes, copies and fills moved
 * byte for byte, their argument checks, and their ordering with events. */
#include <gtest/gtest.h>

#include <string.h>
#include <string>
#include <vector>

#include "opencl/src/zuno_opencl_priv.h"

namespace {

// Messages delivered by the context callback, in arrival order. It sits at namespace scope because
// the callback is a plain function without access to the fixture, so its contents outlive one test
// until SetUp clears them.
std::vector<std::string> notified;
void CL_CALLBACK record_notify(const char *text, const void *, size_t, void *)
{
    // Storing into a std::string copies the text, so an entry stays valid whatever happens to the
    // driver's pointer after the callback returns.
    notified.push_back(text);
}

// Gives each test its own context and an in-order queue on one GPU device. Buffers made through
// the helpers belong to the test, which must release them itself. TearDown releases only the queue
// and the context. The helpers check with EXPECT, so a failure inside them is recorded but the
// test runs on.
class opencl_transfer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A new fixture object is built for each test, but this vector is shared by them, and
        // several tests compare it as a whole or expect it empty.
        notified.clear();
        ASSERT_EQ(clGetDeviceIDs(nullptr, CL_DEVICE_TYPE_GPU, 1, &device, nullptr), CL_SUCCESS);
        cl_int err;
        context = clCreateContext(nullptr, 1, &device, record_notify, nullptr, &err);
        ASSERT_NE(context, nullptr);
        // The level lives inside the context, so it can be set only once the context exists. It is
        // set before the queue is made, so each command of a test runs with info messages enabled,
        // and the zero-size test compares such messages word for word.
        __atomic_store_n(&reinterpret_cast<zcl_context *>(context)->notifier.level, ZCL_LOG_INFO,
                         __ATOMIC_RELEASE);
        // Properties 0 give an in-order queue. Many tests rely on that: a blocking read sees the
        // results of earlier non-blocking commands without a wait list.
        queue = clCreateCommandQueue(context, device, 0, &err);
        ASSERT_NE(queue, nullptr);
    }
    void TearDown() override
    {
        // EXPECT rather than ASSERT, so that the context is still released when releasing the
        // queue fails.
        EXPECT_EQ(clReleaseCommandQueue(queue), CL_SUCCESS);
        EXPECT_EQ(clReleaseContext(context), CL_SUCCESS);
    }
    cl_mem buffer(size_t size, cl_mem_flags flags = 0, void *host = nullptr)
    {
        // CL_SUCCESS is 0 and errors are negative, so starting at 1 makes the check fail if the
        // call never writes the code.
        cl_int err = 1;
        cl_mem mem = clCreateBuffer(context, flags, size, host, &err);
        EXPECT_EQ(err, CL_SUCCESS);
        return mem;
    }
    // Makes a sub-buffer covering parent bytes origin to origin + size - 1. The API wants the
    // origin aligned to the device's base address alignment; the origins used by the tests are 0,
    // 256 and 1024.
    cl_mem sub(cl_mem parent, size_t origin, size_t size)
    {
        cl_buffer_region region = { origin, size };
        cl_int err = 1;
        cl_mem mem = clCreateSubBuffer(parent, 0, CL_BUFFER_CREATE_TYPE_REGION, &region, &err);
        EXPECT_EQ(err, CL_SUCCESS);
        return mem;
    }
    std::vector<uint8_t> read_all(cl_mem mem, size_t size)
    {
        // The 0xEE filling makes bytes the read failed to deliver show up as differences, where
        // zeros could pass for real data. The read blocks, so the vector is complete when it is
        // returned.
        std::vector<uint8_t> out(size, 0xEE);
        EXPECT_EQ(clEnqueueReadBuffer(queue, mem, CL_TRUE, 0, size, out.data(), 0, nullptr, nullptr),
                  CL_SUCCESS);
        return out;
    }
    cl_device_id device = nullptr;
    cl_context context = nullptr;
    cl_command_queue queue = nullptr;
};

// Repeatable pseudo-random bytes: the same seed gives the same sequence, so a test can rebuild its
// data from a small number. Seed 7, for example, starts with byte 0x6C.
std::vector<uint8_t> pattern_bytes(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        // Bits 16 to 23 are taken because the low bits of a generator that wraps at a power of two
        // repeat after very few steps.
        v[i] = static_cast<uint8_t>(seed >> 16);
    }
    return v;
}

TEST_F(opencl_transfer, write_copy_and_read_move_bytes_exactly_through_sub_buffers)
{
    const size_t n = 4096;
    cl_mem a = buffer(n);
    cl_mem b = buffer(n);
    std::vector<uint8_t> data = pattern_bytes(n, 7);
    ASSERT_EQ(clEnqueueWriteBuffer(queue, a, CL_TRUE, 0, n, data.data(), 0, nullptr, nullptr), CL_SUCCESS);
    EXPECT_EQ(read_all(a, n), data);

    /* a[100..1100) to b[2000..3000), non-blocking, then a partial read of b. */
    cl_event copied = nullptr;
    ASSERT_EQ(clEnqueueCopyBuffer(queue, a, b, 100, 2000, 1000, 0, nullptr, &copied), CL_SUCCESS);
    std::vector<uint8_t> part(1000);
    // The wait list names the copy's event, so the read depends on the copy explicitly and not
    // just through the queue's order. Being blocking, it also lets part be compared at once.
    ASSERT_EQ(clEnqueueReadBuffer(queue, b, CL_TRUE, 2000, 1000, part.data(), 1, &copied, nullptr),
              CL_SUCCESS);
    EXPECT_EQ(0, memcmp(part.data(), data.data() + 100, 1000));
    // Zero is not a command type, so a query that succeeds without storing anything fails the
    // comparison below.
    cl_command_type type = 0;
    EXPECT_EQ(clGetEventInfo(copied, CL_EVENT_COMMAND_TYPE, sizeof(type), &type, nullptr), CL_SUCCESS);
    EXPECT_EQ(type, (cl_command_type)CL_COMMAND_COPY_BUFFER);
    EXPECT_EQ(clReleaseEvent(copied), CL_SUCCESS);

    /* Sub-buffers address their parent from their origin. */
    cl_mem window = sub(a, 1024, 1024);
    std::vector<uint8_t> seen(1024);
    ASSERT_EQ(clEnqueueReadBuffer(queue, window, CL_TRUE, 0, 1024, seen.data(), 0, nullptr, nullptr),
              CL_SUCCESS);
    EXPECT_EQ(0, memcmp(seen.data(), data.data() + 1024, 1024));
    const char text[] = "through a window";
    // Offset 8 in the window is byte 1024 + 8 = 1032 of the parent. sizeof counts the terminating
    // zero, so 17 bytes are written, 1032 to 1048. Reading back the whole parent then also proves
    // that its other bytes kept their values.
    ASSERT_EQ(clEnqueueWriteBuffer(queue, window, CL_TRUE, 8, sizeof(text), text, 0, nullptr, nullptr),
              CL_SUCCESS);
    memcpy(data.data() + 1024 + 8, text, sizeof(text));
    EXPECT_EQ(read_all(a, n), data);
    for (cl_mem m : { window, a, b })
        EXPECT_EQ(clReleaseMemObject(m), CL_SUCCESS);
}

TEST_F(opencl_transfer, a_non_blocking_read_completes_only_after_its_user_event)
{
    cl_mem mem = buffer(64);
    std::vector<uint8_t> data = pattern_bytes(64, 3);
    ASSERT_EQ(clEnqueueWriteBuffer(queue, mem, CL_TRUE, 0, 64, data.data(), 0, nullptr, nullptr), CL_SUCCESS);
    cl_int err;
    cl_event gate = clCreateUserEvent(context, &err);
    std::vector<uint8_t> out(64, 0);
    cl_event read = nullptr;
    // This read has to be non-blocking: a blocking one would wait for the gate, which this same
    // thread opens only further down, and the test would hang.
    ASSERT_EQ(clEnqueueReadBuffer(queue, mem, CL_FALSE, 0, 64, out.data(), 1, &gate, &read), CL_SUCCESS);
    // Submits the read. Without the flush it could still be sitting in the queue, and its being
    // unfinished would say nothing about the gate.
    ASSERT_EQ(clFlush(queue), CL_SUCCESS);
    // Zero equals CL_COMPLETE, so the test below fails if the query stores nothing. Pending states
    // are positive (running 1, submitted 2, queued 3) and errors are negative.
    cl_int status = 0;
    EXPECT_EQ(clGetEventInfo(read, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof(status), &status, nullptr),
              CL_SUCCESS);
    EXPECT_GT(status, CL_COMPLETE);
    // The destination still holds its initial zeros, which shows that no byte arrived early,
    // whatever the event reports.
    EXPECT_EQ(out, std::vector<uint8_t>(64, 0));
    // The gate must open before the wait on the next line, which otherwise never returns.
    ASSERT_EQ(clSetUserEventStatus(gate, CL_COMPLETE), CL_SUCCESS);
    ASSERT_EQ(clWaitForEvents(1, &read), CL_SUCCESS);
    EXPECT_EQ(out, data);
    EXPECT_EQ(clReleaseEvent(read), CL_SUCCESS);
    EXPECT_EQ(clReleaseEvent(gate), CL_SUCCESS);
    EXPECT_EQ(clReleaseMemObject(mem), CL_SUCCESS);
}

TEST_F(opencl_transfer, zero_sizes_are_no_ops_for_reads_and_errors_for_copies)
{
    cl_mem mem = buffer(64);
    char byte = 0;
    /* The offset test comes before the size. */
    EXPECT_EQ(clEnqueueReadBuffer(queue, mem, CL_TRUE, 64, 0, &byte, 0, nullptr, nullptr), CL_INVALID_VALUE);
    // Offset 64 is already outside a 64-byte buffer, so the call fails before it reaches the no-op
    // path and sends no message.
    EXPECT_TRUE(notified.empty());
    cl_event event = nullptr;
    // A read of nothing still hands out an event that completes and has to be released like that
    // of a real transfer.
    ASSERT_EQ(clEnqueueReadBuffer(queue, mem, CL_FALSE, 8, 0, &byte, 0, nullptr, &event), CL_SUCCESS);
    EXPECT_EQ(clWaitForEvents(1, &event), CL_SUCCESS);
    EXPECT_EQ(clReleaseEvent(event), CL_SUCCESS);
    EXPECT_EQ(clEnqueueWriteBuffer(queue, mem, CL_TRUE, 8, 0, &byte, 0, nullptr, nullptr), CL_SUCCESS);
    cl_mem other = buffer(64);
    // The variable still holds the handle released above. It is cleared so that the null check
    // after the refused copy shows that the copy stored no event.
    event = nullptr;
    EXPECT_EQ(clEnqueueCopyBuffer(queue, mem, other, 0, 0, 0, 0, nullptr, &event), CL_INVALID_VALUE);
    EXPECT_EQ(event, nullptr);
    // The list is exact in order and wording. The read refused for its offset adds nothing, while
    // the zero-size copy sends its message even though it returns an error. Only the copy's text
    // ends with a full stop.
    EXPECT_EQ(notified, (std::vector<std::string>{ "Info:::Reading an area of 0 bytes (NOOP)",
                                                   "Info:::Writing an area of 0 bytes (NOOP)",
                                                   "Info:::Copying an area of 0 bytes (NOOP)." }));
    EXPECT_EQ(clReleaseMemObject(other), CL_SUCCESS);
    EXPECT_EQ(clReleaseMemObject(mem), CL_SUCCESS);
}

TEST_F(opencl_transfer, transfers_check_their_arguments_in_order)
{
    cl_mem mem = buffer(4096);
    cl_mem write_only = buffer(64, CL_MEM_HOST_WRITE_ONLY);
    cl_mem read_only = buffer(64, CL_MEM_HOST_READ_ONLY);
    cl_mem no_access = buffer(64, CL_MEM_HOST_NO_ACCESS);
    // In the parent's bytes low covers 0 to 2047 and high covers 1024 to 3071, so they share 1024
    // to 2047. The overlap checks below depend on these positions.
    cl_mem low = sub(mem, 0, 2048);
    cl_mem high = sub(mem, 1024, 2048);
    cl_int err;
    // The second context uses the same device, so objects made in it can be refused only because
    // their context differs from the queue's.
    cl_context other_context = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
    cl_mem foreign = clCreateBuffer(other_context, 0, 64, nullptr, &err);
    cl_event foreign_event = clCreateUserEvent(other_context, &err);
    char host[64] = {};
    // A live handle of the wrong kind: the entry point must recognise what the object is, as a
    // null check alone would let this one through.
    cl_command_queue bad_queue = reinterpret_cast<cl_command_queue>(mem);

    EXPECT_EQ(clEnqueueReadBuffer(nullptr, mem, CL_TRUE, 0, 8, host, 0, nullptr, nullptr), CL_INVALID_COMMAND_QUEUE);
    EXPECT_EQ(clEnqueueReadBuffer(bad_queue, mem, CL_TRUE, 0, 8, host, 0, nullptr, nullptr), CL_INVALID_COMMAND_QUEUE);
    EXPECT_EQ(clEnqueueReadBuffer(queue, nullptr, CL_TRUE, 0, 8, host, 0, nullptr, nullptr), CL_INVALID_MEM_OBJECT);
    // Two arguments are wrong here, the access flag and the null host pointer. The result shows
    // that host access is checked first; a null pointer on its own gives CL_INVALID_VALUE further
    // down.
    EXPECT_EQ(clEnqueueReadBuffer(queue, write_only, CL_TRUE, 0, 8, nullptr, 0, nullptr, nullptr), CL_INVALID_OPERATION);
    EXPECT_EQ(clEnqueueReadBuffer(queue, no_access, CL_TRUE, 0, 8, host, 0, nullptr, nullptr), CL_INVALID_OPERATION);
    EXPECT_EQ(clEnqueueReadBuffer(queue, read_only, CL_TRUE, 0, 8, host, 0, nullptr, nullptr), CL_SUCCESS);
    EXPECT_EQ(clEnqueueWriteBuffer(queue, read_only, CL_TRUE, 0, 8, host, 0, nullptr, nullptr), CL_INVALID_OPERATION);
    EXPECT_EQ(clEnqueueWriteBuffer(queue, write_only, CL_TRUE, 0, 8, host, 0, nullptr, nullptr), CL_SUCCESS);
    EXPECT_EQ(clEnqueueReadBuffer(queue, mem, CL_TRUE, 0, 8, nullptr, 0, nullptr, nullptr), CL_INVALID_VALUE);
    EXPECT_EQ(clEnqueueReadBuffer(queue, foreign, CL_TRUE, 0, 8, host, 0, nullptr, nullptr), CL_INVALID_CONTEXT);
    // A count of 1 with a null list contradicts itself, which is a different error from a proper
    // list holding an event of another context, as in the next check.
    EXPECT_EQ(clEnqueueReadBuffer(queue, mem, CL_TRUE, 0, 8, host, 1, nullptr, nullptr), CL_INVALID_EVENT_WAIT_LIST);
    EXPECT_EQ(clEnqueueReadBuffer(queue, mem, CL_TRUE, 0, 8, host, 1, &foreign_event, nullptr), CL_INVALID_CONTEXT);
    // The offset alone is valid, but 4090 + 8 = 4098 passes the end at 4096.
    EXPECT_EQ(clEnqueueReadBuffer(queue, mem, CL_TRUE, 4090, 8, host, 0, nullptr, nullptr), CL_INVALID_VALUE);
    // 4095 + SIZE_MAX wraps around to 4094, which looks as if it fits in 4096 bytes. The range
    // check therefore has to compare without relying on the plain sum.
    EXPECT_EQ(clEnqueueReadBuffer(queue, mem, CL_TRUE, 4095, SIZE_MAX, host, 0, nullptr, nullptr), CL_INVALID_VALUE);

    EXPECT_EQ(clEnqueueCopyBuffer(queue, mem, foreign, 0, 0, 8, 0, nullptr, nullptr), CL_INVALID_CONTEXT);
    EXPECT_EQ(clEnqueueCopyBuffer(queue, mem, nullptr, 0, 0, 8, 0, nullptr, nullptr), CL_INVALID_MEM_OBJECT);
    EXPECT_EQ(clEnqueueCopyBuffer(queue, mem, mem, 4096, 0, 8, 0, nullptr, nullptr), CL_INVALID_VALUE);
    // The destination range is checked as well: 60 + 8 = 68 exceeds its 64 bytes.
    EXPECT_EQ(clEnqueueCopyBuffer(queue, mem, read_only, 0, 60, 8, 0, nullptr, nullptr), CL_INVALID_VALUE);
    /* Overlap is refused within one buffer and between sub-buffers of one parent. */
    EXPECT_EQ(clEnqueueCopyBuffer(queue, mem, mem, 0, 8, 16, 0, nullptr, nullptr), CL_MEM_COPY_OVERLAP);
    // Offset 1024 in low and offset 0 in high are both byte 1024 of the parent, so source and
    // destination are the same 16 bytes although the handles differ.
    EXPECT_EQ(clEnqueueCopyBuffer(queue, low, high, 1024, 0, 16, 0, nullptr, nullptr), CL_MEM_COPY_OVERLAP);
    // Here the source is parent bytes 1040 to 1055 and the destination 1024 to 1039. They touch
    // without sharing a byte, which is allowed, as is the 0 to 15 onto 16 to 31 copy that follows.
    EXPECT_EQ(clEnqueueCopyBuffer(queue, low, high, 1040, 0, 16, 0, nullptr, nullptr), CL_SUCCESS);
    EXPECT_EQ(clEnqueueCopyBuffer(queue, mem, mem, 0, 16, 16, 0, nullptr, nullptr), CL_SUCCESS);
    // The accepted copies do not block, so the queue is drained before their buffers are released.
    EXPECT_EQ(clFinish(queue), CL_SUCCESS);

    EXPECT_EQ(clReleaseEvent(foreign_event), CL_SUCCESS);
    for (cl_mem m : { low, high, write_only, read_only, no_access, mem, foreign })
        EXPECT_EQ(clReleaseMemObject(m), CL_SUCCESS);
    EXPECT_EQ(clReleaseContext(other_context), CL_SUCCESS);
}

TEST_F(opencl_transfer, fills_repeat_their_pattern_over_the_range_only)
{
    const size_t n = 1024;
    cl_mem mem = buffer(n);
    // A uniform background makes a fill that strays outside its range visible. The expected bytes
    // are carried from one size to the next, so earlier fills must survive too.
    std::vector<uint8_t> expect(n, 0x5A);
    ASSERT_EQ(clEnqueueWriteBuffer(queue, mem, CL_TRUE, 0, n, expect.data(), 0, nullptr, nullptr), CL_SUCCESS);
    for (size_t size : { 1u, 2u, 4u, 8u, 16u, 32u, 64u, 128u }) {
        std::vector<uint8_t> pattern = pattern_bytes(size, (uint32_t)size);
        // Offset and length must both be multiples of the pattern size. Size 1 fills bytes 2 to 4,
        // and size 128 fills 256 to 639, still inside the 1024 bytes.
        size_t offset = size * 2, length = size * 3;
        cl_event filled = nullptr;
        ASSERT_EQ(clEnqueueFillBuffer(queue, mem, pattern.data(), size, offset, length, 0, nullptr, &filled),
                  CL_SUCCESS) << size;
        cl_command_type type = 0;
        EXPECT_EQ(clGetEventInfo(filled, CL_EVENT_COMMAND_TYPE, sizeof(type), &type, nullptr), CL_SUCCESS);
        EXPECT_EQ(type, (cl_command_type)CL_COMMAND_FILL_BUFFER);
        EXPECT_EQ(clReleaseEvent(filled), CL_SUCCESS);
        for (size_t i = 0; i < length; ++i)
            expect[offset + i] = pattern[i % size];
        EXPECT_EQ(read_all(mem, n), expect) << size;
    }
    // 256 bytes long, so that even the refused pattern size of 256 describes memory that exists.
    char p[256] = {};
    EXPECT_EQ(clEnqueueFillBuffer(queue, mem, nullptr, 4, 0, 8, 0, nullptr, nullptr), CL_INVALID_VALUE);
    // 9 is a multiple of 3, so the only fault left is that the pattern size is not a power of two.
    EXPECT_EQ(clEnqueueFillBuffer(queue, mem, p, 3, 0, 9, 0, nullptr, nullptr), CL_INVALID_VALUE);
    // 256 is a power of two but lies above 128, the largest pattern size.
    EXPECT_EQ(clEnqueueFillBuffer(queue, mem, p, 256, 0, 256, 0, nullptr, nullptr), CL_INVALID_VALUE);
    // Offset 2 is not a multiple of the 4-byte pattern; in the next check the offset is fine but
    // the length 6 is not.
    EXPECT_EQ(clEnqueueFillBuffer(queue, mem, p, 4, 2, 8, 0, nullptr, nullptr), CL_INVALID_VALUE);
    EXPECT_EQ(clEnqueueFillBuffer(queue, mem, p, 4, 0, 6, 0, nullptr, nullptr), CL_INVALID_VALUE);
    EXPECT_EQ(clEnqueueFillBuffer(queue, mem, p, 4, n, 4, 0, nullptr, nullptr), CL_INVALID_VALUE);
    // With a one-byte pattern every offset and length is a multiple, so odd values such as 3 and 5
    // are accepted.
    EXPECT_EQ(clEnqueueFillBuffer(queue, mem, p, 1, 3, 5, 0, nullptr, nullptr), CL_SUCCESS);
    EXPECT_EQ(clFinish(queue), CL_SUCCESS);
    EXPECT_EQ(clReleaseMemObject(mem), CL_SUCCESS);
}



/* A rectangle of one side: origin and pitches (0: tight, as the API takes them). */
struct rect_side {
    // The x origin counts bytes, y counts rows and z counts slices.
    size_t origin[3];
    size_t row, slice;
};

/* The plain loop every rectangle copy must match. */
void copy_rect_model(uint8_t *dst, const rect_side &d, const uint8_t *src, const rect_side &s,
                     const size_t *region)
{
    // The tight slice is built on the row pitch in effect, not on the region's width. For region
    // {8, 4, 2} a row of 0 gives row 8 and slice 32, while a row of 16 with slice 0 gives slice
    // 64.
    size_t srow = s.row ? s.row : region[0], sslice = s.slice ? s.slice : region[1] * srow;
    size_t drow = d.row ? d.row : region[0], dslice = d.slice ? d.slice : region[1] * drow;
    // Moves one byte at a time, so nothing between the rows or slices of the destination is
    // touched. With row 16 and slice 64, origin {1, 2, 1} starts at 64 + 32 + 1 = 97.
    for (size_t z = 0; z < region[2]; ++z)
        for (size_t y = 0; y < region[1]; ++y)
            for (size_t x = 0; x < region[0]; ++x)
                dst[(d.origin[2] + z) * dslice + (d.origin[1] + y) * drow + d.origin[0] + x] =
                    src[(s.origin[2] + z) * sslice + (s.origin[1] + y) * srow + s.origin[0] + x];
}

// A small generator with a fixed start, so a failing trial number can be reproduced. A call
// returns 0 to n - 1 and divides by n, so n must not be 0. The low 8 bits are dropped because they
// repeat soonest.
struct rng {
    uint32_t state;
    uint32_t operator()(uint32_t n) { state = state * 1664525u + 1013904223u; return (state >> 8) % n; }
};

/* A random side whose rectangle fits in `size` bytes. */
rect_side random_side(rng &r, const size_t *region, size_t size)
{
    // Draws again until the rectangle fits, so the caller must pass a region that can fit at all.
    // The largest region used, 12 by 6 by 4, needs at most 679 bytes with the widest pitches and
    // origins drawn here, so in 2048 bytes the first draw is taken.
    for (;;) {
        rect_side s;
        // One time in three the pitch is left at 0 to exercise the API's default; otherwise it is
        // the width plus 0 to 5 bytes of padding.
        s.row = r(3) == 0 ? 0 : region[0] + r(6);
        size_t row = s.row ? s.row : region[0];
        // A slice pitch must be a multiple of the row pitch, so padding is added in whole rows, 0
        // to 2 of them.
        s.slice = r(3) == 0 ? 0 : region[1] * row + r(3) * row;
        size_t slice = s.slice ? s.slice : region[1] * row;
        s.origin[0] = r(5), s.origin[1] = r(3), s.origin[2] = r(2);
        // One past the last byte touched: the start, one row's width, and the steps to the last
        // row and last slice. Region {8, 4, 2} at origin 0 with tight pitches gives 8 + 24 + 32 =
        // 64.
        size_t end = s.origin[0] + s.origin[1] * row + s.origin[2] * slice + region[0] +
                     row * (region[1] - 1) + slice * (region[2] - 1);
        if (end <= size)
            return s;
    }
}

TEST_F(opencl_transfer, random_rectangles_match_a_plain_loop)
{
    const size_t n = 2048;
    cl_mem a = buffer(n);
    cl_mem b = buffer(n);
    std::vector<uint8_t> model_a = pattern_bytes(n, 11), model_b = pattern_bytes(n, 12);
    ASSERT_EQ(clEnqueueWriteBuffer(queue, a, CL_TRUE, 0, n, model_a.data(), 0, nullptr, nullptr), CL_SUCCESS);
    ASSERT_EQ(clEnqueueWriteBuffer(queue, b, CL_TRUE, 0, n, model_b.data(), 0, nullptr, nullptr), CL_SUCCESS);
    rng r{ 2024 };
    for (int trial = 0; trial < 60; ++trial) {
        // Braces evaluate their elements from left to right, so the draws come in a fixed order
        // and a trial gets the same region with every compiler.
        size_t region[3] = { 1 + r(12), 1 + r(6), 1 + r(4) };
        rect_side buf = random_side(r, region, n), host = random_side(r, region, n);
        // Both start with the same random bytes instead of zeros, so a read that writes into the
        // gaps between host rows is caught.
        std::vector<uint8_t> got = pattern_bytes(n, trial), want = got;
        ASSERT_EQ(clEnqueueReadBufferRect(queue, a, CL_TRUE, buf.origin, host.origin, region, buf.row,
                                          buf.slice, host.row, host.slice, got.data(), 0, nullptr, nullptr),
                  CL_SUCCESS) << trial;
        copy_rect_model(want.data(), host, model_a.data(), buf, region);
        ASSERT_EQ(got, want) << "read " << trial;

        std::vector<uint8_t> src = pattern_bytes(n, 100 + trial);
        // This write does not block, so src has to stay alive and unchanged until the clFinish
        // below.
        ASSERT_EQ(clEnqueueWriteBufferRect(queue, b, CL_FALSE, buf.origin, host.origin, region, buf.row,
                                           buf.slice, host.row, host.slice, src.data(), 0, nullptr, nullptr),
                  CL_SUCCESS) << trial;
        // The roles are reversed from the read: the host side is now the source and the buffer
        // side the destination.
        copy_rect_model(model_b.data(), buf, src.data(), host, region);
        ASSERT_EQ(clFinish(queue), CL_SUCCESS);

        // Buffer a is only read in the loop, so model_a stays valid throughout. Only model_b is
        // updated, first by the write and then by the copy, and an error in either shows up in the
        // full comparison below.
        rect_side from = random_side(r, region, n), to = random_side(r, region, n);
        ASSERT_EQ(clEnqueueCopyBufferRect(queue, a, b, from.origin, to.origin, region, from.row, from.slice,
                                          to.row, to.slice, 0, nullptr, nullptr),
                  CL_SUCCESS) << trial;
        copy_rect_model(model_b.data(), to, model_a.data(), from, region);
        ASSERT_EQ(read_all(b, n), model_b) << "write and copy " << trial;
    }
    EXPECT_EQ(clReleaseMemObject(a), CL_SUCCESS);
    EXPECT_EQ(clReleaseMemObject(b), CL_SUCCESS);
}

TEST_F(opencl_transfer, rectangles_check_pitches_extents_and_overlap)
{
    cl_mem mem = buffer(1024);
    cl_mem window = sub(mem, 0, 512);
    char host[1024] = {};
    const size_t zero[3] = { 0, 0, 0 };
    size_t region[3] = { 8, 4, 2 };
    // Takes the buffer's pitches first and then the host's. The host origin is passed as null in
    // each call, which the first check shows is accepted; the second check does the same for the
    // buffer origin.
    auto read = [&](const size_t *origin, const size_t *reg, size_t row, size_t slice, size_t hrow,
                    size_t hslice) {
        return clEnqueueReadBufferRect(queue, mem, CL_TRUE, origin, nullptr, reg, row, slice, hrow, hslice,
                                       host, 0, nullptr, nullptr);
    };
    EXPECT_EQ(read(zero, region, 0, 0, 0, 0), CL_SUCCESS);
    EXPECT_EQ(read(nullptr, region, 16, 0, 0, 0), CL_SUCCESS);
    const size_t empty[3] = { 8, 0, 1 };
    EXPECT_EQ(read(zero, empty, 0, 0, 0, 0), CL_INVALID_VALUE);
    EXPECT_EQ(read(zero, nullptr, 0, 0, 0, 0), CL_INVALID_VALUE);
    EXPECT_EQ(read(zero, region, 7, 0, 0, 0), CL_INVALID_VALUE);      /* row below region x */
    EXPECT_EQ(read(zero, region, 0, 0, 4, 0), CL_INVALID_VALUE);      /* host row too */
    // Four rows of 16 need 64 bytes, so 40 is too short, and 40 % 16 = 8 breaks the multiple rule
    // as well. The next two checks separate the causes: 48 is a multiple but short, 72 is long
    // enough but no multiple.
    EXPECT_EQ(read(zero, region, 16, 40, 0, 0), CL_INVALID_VALUE);    /* short and not a multiple */
    EXPECT_EQ(read(zero, region, 16, 48, 0, 0), CL_INVALID_VALUE);    /* short: slices would overlap */
    EXPECT_EQ(read(zero, region, 16, 72, 0, 0), CL_INVALID_VALUE);    /* not a multiple of the row */
    EXPECT_EQ(read(zero, region, 16, 80, 0, 0), CL_SUCCESS);
    const size_t far[3] = { 0, 0, 15 };
    // With slices of 64, the first slice ends at 960 + 32 = 992 and fits in 1024. The second one
    // ends at 1056, so the check has to include the region's depth.
    EXPECT_EQ(read(far, region, 0, 64, 0, 0), CL_INVALID_VALUE);      /* past the end */
    const size_t huge[3] = { 8, SIZE_MAX / 2, 3 };
    EXPECT_EQ(read(zero, huge, 0, 0, 0, 0), CL_INVALID_VALUE);        /* the tight slice overflows */
    EXPECT_EQ(clEnqueueWriteBufferRect(queue, mem, CL_TRUE, zero, zero, region, 0, 0, 0, 0, nullptr, 0,
                                       nullptr, nullptr),
              CL_INVALID_VALUE);

    /* Copies within one storage: pitches must agree for one buffer, and
     * rectangles sharing bytes are refused, interleaved columns are not. */
    const size_t a[3] = { 0, 0, 0 }, b[3] = { 4, 0, 0 }, c[3] = { 8, 0, 0 };
    const size_t cols[3] = { 8, 4, 1 };
    // Row pitches 16 and 32 are each valid, but source and destination are one buffer, where they
    // have to be equal.
    EXPECT_EQ(clEnqueueCopyBufferRect(queue, mem, mem, a, c, cols, 16, 0, 32, 0, 0, nullptr, nullptr),
              CL_INVALID_VALUE);
    // Each row copies bytes 0 to 7 onto 4 to 11, sharing 4 to 7.
    EXPECT_EQ(clEnqueueCopyBufferRect(queue, mem, mem, a, b, cols, 16, 0, 16, 0, 0, nullptr, nullptr),
              CL_MEM_COPY_OVERLAP);
    // The spans 0 to 55 and 8 to 63 cross, yet in each 16-byte row the source takes the first half
    // and the destination the second. Comparing only start and end would refuse this copy wrongly.
    EXPECT_EQ(clEnqueueCopyBufferRect(queue, mem, mem, a, c, cols, 16, 0, 16, 0, 0, nullptr, nullptr),
              CL_SUCCESS);
    EXPECT_EQ(clEnqueueCopyBufferRect(queue, window, mem, a, c, cols, 16, 0, 16, 0, 0, nullptr, nullptr),
              CL_SUCCESS);
    EXPECT_EQ(clEnqueueCopyBufferRect(queue, window, mem, a, b, cols, 16, 0, 16, 0, 0, nullptr, nullptr),
              CL_MEM_COPY_OVERLAP);
    // The handles differ, so unequal pitches are not an error in themselves, but the rectangles
    // collide: the third source row begins at 2 * 16 = 32 and the second destination row at 8 + 24
    // = 32.
    EXPECT_EQ(clEnqueueCopyBufferRect(queue, window, mem, a, c, cols, 16, 0, 24, 0, 0, nullptr, nullptr),
              CL_MEM_COPY_OVERLAP);
    EXPECT_EQ(clFinish(queue), CL_SUCCESS);
    EXPECT_EQ(clReleaseMemObject(window), CL_SUCCESS);
    EXPECT_EQ(clReleaseMemObject(mem), CL_SUCCESS);
}


/* Copies inside one storage (one buffer, or sub-buffers of one parent) with
 * random regions, origins and pitches, valid and not, against a byte model:
 * pitches the API refuses give CL_INVALID_VALUE, rectangles that share a
 * byte give CL_MEM_COPY_OVERLAP, and every copy accepted moves exactly the
 * model's bytes. */
TEST_F(opencl_transfer, copies_within_one_storage_match_a_byte_model)
{
    const size_t n = 1024;
    cl_mem root = buffer(n);
    // base is where the object begins in the root's storage; size is its own length, against which
    // its offsets are checked.
    struct object { cl_mem mem; size_t base, size; };
    // The two sub-buffers cover root bytes 0 to 639 and 256 to 1023, so different handles can
    // reach the same bytes, 256 to 639.
    const object objects[] = { { root, 0, n }, { sub(root, 0, 640), 0, 640 }, { sub(root, 256, 768), 256, 768 } };
    std::vector<uint8_t> model = pattern_bytes(n, 5);
    ASSERT_EQ(clEnqueueWriteBuffer(queue, root, CL_TRUE, 0, n, model.data(), 0, nullptr, nullptr), CL_SUCCESS);
    rng r{ 909 };
    int copied = 0, overlapping = 0, bad_pitch = 0;
    for (int trial = 0; trial < 1000; ++trial) {
        const object &from = objects[r(3)], &to = objects[r(3)];
        size_t region[3] = { 1 + r(10), 1 + r(4), 1 + r(3) };
        rect_side side[2];
        cl_int expected = CL_SUCCESS;
        size_t rows[2], slices[2];
        for (int i = 0; i < 2; ++i) {
            rect_side &t = side[i];
            // A quarter of the rows are 0. Of the rest one in six is one byte too short, and the
            // others have 0 to 6 bytes of padding. For a width of 1 the short value is 0, which
            // means tight and is valid; the check below allows for it.
            t.row = r(4) == 0 ? 0 : r(6) == 0 ? region[0] - 1 : region[0] + r(7); /* may be short */
            rows[i] = t.row ? t.row : region[0];
            size_t tight = region[1] * rows[i];
            t.slice = r(3) == 0 ? 0 : tight + r(3) * rows[i];     /* valid ... */
            // The short form gives 0 to tight - 1, and 0 again means tight. The other form adds 1
            // to rows[i] - 1 bytes, so the pitch stops being a multiple of the row; it needs
            // rows[i] > 1, as otherwise the generator would be asked to divide by 0.
            if (t.slice && r(4) == 0)
                t.slice = tight - 1 - r((uint32_t)tight);         /* ... or short */
            else if (t.slice && rows[i] > 1 && r(4) == 0)
                t.slice += 1 + r((uint32_t)rows[i] - 1);           /* ... or off the row */
            slices[i] = t.slice ? t.slice : tight;
            // Only pitches given explicitly are judged, since a 0 is replaced by a valid tight
            // value.
            if ((t.row && t.row < region[0]) || (t.slice && (t.slice < tight || t.slice % rows[i] != 0)))
                expected = CL_INVALID_VALUE;
            // The origins are not fitted to the object. With valid pitches the last byte is at
            // most offset 32 + 96 + 384 = 512, inside the smallest object of 640 bytes. Widening
            // these draws would bring range errors into play, which the loop below already
            // predicts.
            t.origin[0] = r(24), t.origin[1] = r(4), t.origin[2] = r(3);
        }
        // Compares the pitches in effect, so a 0 on one side matches the same tight value spelled
        // out on the other. Two different handles on the same storage are exempt.
        if (from.mem == to.mem && (rows[0] != rows[1] || slices[0] != slices[1]))
            expected = CL_INVALID_VALUE;
        /* The bytes of each side, in the root's storage. */
        std::vector<size_t> bytes[2];
        const object *ends[2] = { &from, &to };
        // Runs only for valid pitches. Both sides are walked in the same x, y, z order, so entry k
        // of bytes[0] is the source of entry k of bytes[1].
        for (int i = 0; i < 2 && expected == CL_SUCCESS; ++i) {
            for (size_t z = 0; z < region[2]; ++z)
                for (size_t y = 0; y < region[1]; ++y)
                    for (size_t x = 0; x < region[0]; ++x) {
                        size_t at = (side[i].origin[2] + z) * slices[i] + (side[i].origin[1] + y) * rows[i] +
                                    side[i].origin[0] + x;
                        if (at >= ends[i]->size)
                            expected = CL_INVALID_VALUE;
                        // Adding the base puts both sides into one numbering: offset 10 in the
                        // sub-buffer at 256 becomes root byte 266.
                        bytes[i].push_back(ends[i]->base + at);
                    }
        }
        if (expected == CL_SUCCESS) {
            // Marks each source byte and then looks for a destination byte already marked. This
            // finds real sharing only, so interleaved rectangles pass.
            std::vector<uint8_t> seen(n, 0);
            for (size_t b : bytes[0])
                seen[b] = 1;
            for (size_t b : bytes[1])
                if (seen[b])
                    expected = CL_MEM_COPY_OVERLAP;
        }
        cl_int code = clEnqueueCopyBufferRect(queue, from.mem, to.mem, side[0].origin, side[1].origin, region,
                                              side[0].row, side[0].slice, side[1].row, side[1].slice, 0,
                                              nullptr, nullptr);
        ASSERT_EQ(code, expected) << "trial " << trial;
        if (code == CL_SUCCESS) {
            // The model can be updated in place because an accepted copy shares no byte, so no
            // source value is overwritten before it is used.
            for (size_t i = 0; i < bytes[0].size(); ++i)
                model[bytes[1][i]] = model[bytes[0][i]];
            ++copied;
        }
        overlapping += code == CL_MEM_COPY_OVERLAP;
        bad_pitch += code == CL_INVALID_VALUE;
        // Reading the root back every 100 trials narrows down where a wrong copy happened without
        // paying for a full read each time. The read also waits for the copies queued so far.
        if (trial % 100 == 99) {
            ASSERT_EQ(read_all(root, n), model) << "after trial " << trial;
        }
    }
    EXPECT_EQ(read_all(root, n), model);
    /* Each outcome is exercised. */
    EXPECT_GT(copied, 50);
    // Guards the test itself: if a change to the draws made one outcome rare, the comparisons
    // above would still pass while checking little.
    EXPECT_GT(overlapping, 50);
    EXPECT_GT(bad_pitch, 50);
    // Goes backwards so that both sub-buffers are released before the root.
    for (int i = 2; i >= 0; --i)
        EXPECT_EQ(clReleaseMemObject(objects[i].mem), CL_SUCCESS);
}


/* ---- Map and unmap ---- */

TEST_F(opencl_transfer, maps_share_pointers_count_and_refuse_overlapping_writes)
{
    cl_mem mem = buffer(4096);
    cl_mem window = sub(mem, 1024, 1024);
    cl_mem other = buffer(64);
    cl_int err = 1;
    void *r1 = clEnqueueMapBuffer(queue, mem, CL_TRUE, CL_MAP_READ, 0, 256, 0, nullptr, nullptr, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    void *r2 = clEnqueueMapBuffer(queue, mem, CL_TRUE, CL_MAP_READ, 0, 256, 0, nullptr, nullptr, &err);
    // Equal read mappings give the same pointer, so the pointer does not identify a single
    // mapping; the count of 2 shows that both are recorded.
    EXPECT_EQ(r1, r2);
    EXPECT_EQ(zcl_mem_from(mem)->map_count, 2u);
    // The pointer is mapped, but from another object, so the unmap is refused and the count of mem
    // is unaffected.
    EXPECT_EQ(clEnqueueUnmapMemObject(queue, other, r1, 0, nullptr, nullptr), CL_INVALID_VALUE);
    EXPECT_EQ(clEnqueueUnmapMemObject(queue, mem, nullptr, 0, nullptr, nullptr), CL_INVALID_VALUE);
    EXPECT_EQ(clEnqueueUnmapMemObject(queue, mem, r1, 0, nullptr, nullptr), CL_SUCCESS);
    EXPECT_EQ(clEnqueueUnmapMemObject(queue, mem, r2, 0, nullptr, nullptr), CL_SUCCESS);
    // Two maps allow exactly two unmaps. r1 and r2 hold the same address, so a third call finds
    // nothing left to end.
    EXPECT_EQ(clEnqueueUnmapMemObject(queue, mem, r1, 0, nullptr, nullptr), CL_INVALID_VALUE);
    EXPECT_EQ(zcl_mem_from(mem)->map_count, 0u);

    /* Write mappings of one storage may not share a byte, also across a sub-buffer. */
    void *w = clEnqueueMapBuffer(queue, mem, CL_TRUE, CL_MAP_WRITE, 1000, 100, 0, nullptr, nullptr, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    // Bytes 1050 to 1059 lie inside the mapping of 1000 to 1099 made above.
    EXPECT_EQ(clEnqueueMapBuffer(queue, mem, CL_TRUE, CL_MAP_WRITE, 1050, 10, 0, nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_OPERATION);
    // Window offset 0 is root byte 1024, inside the same mapping. Flags 0 count as writing too, so
    // this is refused like an explicit write.
    EXPECT_EQ(clEnqueueMapBuffer(queue, window, CL_TRUE, 0, 0, 16, 0, nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_OPERATION);
    // Window offset 76 is root byte 1024 + 76 = 1100, the first one behind the write mapping. The
    // pointer must therefore be w + 100, which also shows that both objects map one storage.
    void *beside = clEnqueueMapBuffer(queue, window, CL_TRUE, CL_MAP_WRITE_INVALIDATE_REGION, 76, 16, 0,
                                      nullptr, nullptr, &err);
    EXPECT_EQ(err, CL_SUCCESS);
    EXPECT_EQ(static_cast<uint8_t *>(beside), static_cast<uint8_t *>(w) + 100);
    // The same range was refused for writing but is accepted for reading: only write mappings
    // exclude each other.
    void *read = clEnqueueMapBuffer(queue, mem, CL_TRUE, CL_MAP_READ, 1050, 10, 0, nullptr, nullptr, &err);
    EXPECT_EQ(err, CL_SUCCESS);
    EXPECT_EQ(clEnqueueUnmapMemObject(queue, mem, read, 0, nullptr, nullptr), CL_SUCCESS);
    EXPECT_EQ(clEnqueueUnmapMemObject(queue, mem, w, 0, nullptr, nullptr), CL_SUCCESS);
    EXPECT_EQ(clEnqueueUnmapMemObject(queue, window, beside, 0, nullptr, nullptr), CL_SUCCESS);
    /* Once unmapped, the range can be mapped for writing again. */
    w = clEnqueueMapBuffer(queue, mem, CL_TRUE, CL_MAP_WRITE, 1050, 10, 0, nullptr, nullptr, &err);
    EXPECT_EQ(err, CL_SUCCESS);
    EXPECT_EQ(clEnqueueUnmapMemObject(queue, mem, w, 0, nullptr, nullptr), CL_SUCCESS);

    // Invalidating gives up the old contents, so the API does not let it be combined with a
    // mapping for reading.
    EXPECT_EQ(clEnqueueMapBuffer(queue, mem, CL_TRUE, CL_MAP_WRITE_INVALIDATE_REGION | CL_MAP_READ, 0, 8, 0,
                                 nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_VALUE);
    EXPECT_EQ(clEnqueueMapBuffer(queue, mem, CL_TRUE, CL_MAP_READ, 4096, 0, 0, nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_VALUE);
    /* An empty mapping is refused and leaves no record behind. */
    cl_event none = nullptr;
    // The offset is valid and only the size is 0. Unlike a read of 0 bytes, which succeeds, an
    // empty map is an error and must not hand out an event.
    EXPECT_EQ(clEnqueueMapBuffer(queue, mem, CL_TRUE, CL_MAP_READ, 8, 0, 0, nullptr, &none, &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_VALUE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(zcl_mem_from(mem)->map_count, 0u);
    EXPECT_EQ(zcl_mem_from(mem)->maps.live, 0u);
    // Starts at 1 so that a query that stores nothing cannot pass for a count of 0.
    cl_uint maps = 1;
    EXPECT_EQ(clGetMemObjectInfo(mem, CL_MEM_MAP_COUNT, sizeof(maps), &maps, nullptr), CL_SUCCESS);
    EXPECT_EQ(maps, 0u);
    EXPECT_EQ(clFinish(queue), CL_SUCCESS);
    for (cl_mem m : { window, mem, other })
        EXPECT_EQ(clReleaseMemObject(m), CL_SUCCESS);
}

TEST_F(opencl_transfer, mapped_bytes_reach_the_buffer_for_every_host_pointer_mode)
{
    const size_t n = 512;
    for (cl_mem_flags mode : { (cl_mem_flags)0, (cl_mem_flags)CL_MEM_USE_HOST_PTR, (cl_mem_flags)CL_MEM_ALLOC_HOST_PTR }) {
        // In CL_MEM_USE_HOST_PTR mode this vector is the buffer's own memory, so it must outlive
        // the buffer, which is released at the end of each round.
        std::vector<uint8_t> host(n, 0);
        // The API accepts a host pointer only together with a flag that uses it, so the other
        // modes pass null.
        cl_mem mem = buffer(n, mode, mode == CL_MEM_USE_HOST_PTR ? host.data() : nullptr);
        std::vector<uint8_t> data = pattern_bytes(n, (uint32_t)mode + 5);
        ASSERT_EQ(clEnqueueWriteBuffer(queue, mem, CL_TRUE, 0, n, data.data(), 0, nullptr, nullptr), CL_SUCCESS);
        cl_int err = 1;
        /* Flags 0 map for reading and writing. */
        uint8_t *p = static_cast<uint8_t *>(
            clEnqueueMapBuffer(queue, mem, CL_TRUE, 0, 128, 256, 0, nullptr, nullptr, &err));
        ASSERT_EQ(err, CL_SUCCESS) << mode;
        if (mode == CL_MEM_USE_HOST_PTR) {
            // With the application's memory as storage, a map has to return an address inside that
            // memory, here 128 bytes in.
            EXPECT_EQ(p, host.data() + 128);
        }
        EXPECT_EQ(0, memcmp(p, data.data() + 128, 256)) << mode;
        for (size_t i = 0; i < 256; ++i)
            p[i] = data[128 + i] = (uint8_t)(i ^ 0x3C);
        cl_event unmapped = nullptr;
        ASSERT_EQ(clEnqueueUnmapMemObject(queue, mem, p, 0, nullptr, &unmapped), CL_SUCCESS);
        // Bytes written through the pointer count as part of the buffer only once the unmap has
        // completed.
        EXPECT_EQ(clWaitForEvents(1, &unmapped), CL_SUCCESS);
        EXPECT_EQ(clReleaseEvent(unmapped), CL_SUCCESS);
        // Reads all 512 bytes, so it checks the new values in 128 to 383 and also that the parts
        // before and behind kept theirs.
        EXPECT_EQ(read_all(mem, n), data) << mode;
        EXPECT_EQ(clReleaseMemObject(mem), CL_SUCCESS);
    }
}



/* ---- Markers, barriers and migration ---- */

cl_int status_of(cl_event event)
{
    cl_int status = 1;
    EXPECT_EQ(clGetEventInfo(event, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof(status), &status, nullptr),
              CL_SUCCESS);
    return status;
}

TEST_F(opencl_transfer, barriers_and_markers_order_an_out_of_order_queue)
{
    cl_int err;
    // An out-of-order queue may run commands in any order, so whatever order is seen below comes
    // from the markers, barriers and events. The fixture's queue would hide a barrier that does
    // nothing.
    cl_command_queue ooo = clCreateCommandQueue(context, device, CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE, &err);
    ASSERT_NE(ooo, nullptr);
    cl_mem mem = buffer(256);
    std::vector<uint8_t> data = pattern_bytes(256, 42), out(256, 0);
    cl_event gate = clCreateUserEvent(context, &err);
    cl_event second_gate = clCreateUserEvent(context, &err);
    ASSERT_EQ(clEnqueueWriteBuffer(ooo, mem, CL_FALSE, 0, 256, data.data(), 1, &gate, nullptr), CL_SUCCESS);
    cl_event marker = nullptr;
    // A marker finishes only after all commands queued before it, so the closed gate on the write
    // holds it back too.
    ASSERT_EQ(clEnqueueMarker(ooo, &marker), CL_SUCCESS);
    /* The barrier holds the read back until the gated write has run. */
    ASSERT_EQ(clEnqueueBarrier(ooo), CL_SUCCESS);
    cl_event read = nullptr;
    // The read has no wait list; only the barrier ties it to the write.
    ASSERT_EQ(clEnqueueReadBuffer(ooo, mem, CL_FALSE, 0, 256, out.data(), 0, nullptr, &read), CL_SUCCESS);
    // This call returns no event, so its effect is observed through the marker queued after it.
    ASSERT_EQ(clEnqueueWaitForEvents(ooo, 1, &second_gate), CL_SUCCESS);
    cl_event after_wait = nullptr;
    ASSERT_EQ(clEnqueueMarker(ooo, &after_wait), CL_SUCCESS);
    ASSERT_EQ(clFlush(ooo), CL_SUCCESS);
    EXPECT_GT(status_of(marker), CL_COMPLETE);
    EXPECT_GT(status_of(read), CL_COMPLETE);
    cl_command_type type = 0;
    EXPECT_EQ(clGetEventInfo(marker, CL_EVENT_COMMAND_TYPE, sizeof(type), &type, nullptr), CL_SUCCESS);
    EXPECT_EQ(type, (cl_command_type)CL_COMMAND_MARKER);
    // Opens the first gate alone. The write, the first marker and the read can now finish, while
    // what follows the wait for second_gate must stay pending.
    ASSERT_EQ(clSetUserEventStatus(gate, CL_COMPLETE), CL_SUCCESS);
    ASSERT_EQ(clWaitForEvents(1, &read), CL_SUCCESS);
    EXPECT_EQ(out, data);
    EXPECT_EQ(clWaitForEvents(1, &marker), CL_SUCCESS);
    EXPECT_GT(status_of(after_wait), CL_COMPLETE);
    ASSERT_EQ(clSetUserEventStatus(second_gate, CL_COMPLETE), CL_SUCCESS);
    EXPECT_EQ(clWaitForEvents(1, &after_wait), CL_SUCCESS);

    EXPECT_EQ(clEnqueueMarker(ooo, nullptr), CL_INVALID_VALUE);
    // Passes a variable in use: the failed call has to leave the handle alone, because the loop
    // below still releases it.
    EXPECT_EQ(clEnqueueMarker(nullptr, &marker), CL_INVALID_COMMAND_QUEUE);
    EXPECT_EQ(clEnqueueBarrier(nullptr), CL_INVALID_COMMAND_QUEUE);
    // The list is valid but its count is 0; the next check has a count of 1 and no list. Either
    // mismatch is refused.
    EXPECT_EQ(clEnqueueWaitForEvents(ooo, 0, &gate), CL_INVALID_VALUE);
    EXPECT_EQ(clEnqueueWaitForEvents(ooo, 1, nullptr), CL_INVALID_VALUE);
    for (cl_event e : { gate, second_gate, marker, read, after_wait })
        EXPECT_EQ(clReleaseEvent(e), CL_SUCCESS);
    EXPECT_EQ(clReleaseMemObject(mem), CL_SUCCESS);
    // TearDown knows only the fixture's queue, so this one is released here.
    EXPECT_EQ(clReleaseCommandQueue(ooo), CL_SUCCESS);
}

TEST_F(opencl_transfer, migration_checks_its_objects_and_only_orders)
{
    cl_mem mems[2] = { buffer(64), buffer(64) };
    cl_int err;
    cl_context other_context = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
    cl_mem foreign = clCreateBuffer(other_context, 0, 64, nullptr, &err);
    // The first entry is valid and the second is foreign, so the check has to look beyond the
    // first object.
    cl_mem mixed[2] = { mems[0], foreign };
    EXPECT_EQ(clEnqueueMigrateMemObjects(nullptr, 2, mems, 0, 0, nullptr, nullptr), CL_INVALID_COMMAND_QUEUE);
    EXPECT_EQ(clEnqueueMigrateMemObjects(queue, 0, mems, 0, 0, nullptr, nullptr), CL_INVALID_VALUE);
    EXPECT_EQ(clEnqueueMigrateMemObjects(queue, 2, nullptr, 0, 0, nullptr, nullptr), CL_INVALID_VALUE);
    // 4 lies outside the two migration flags the API defines, 1 and 2.
    EXPECT_EQ(clEnqueueMigrateMemObjects(queue, 2, mems, 4, 0, nullptr, nullptr), CL_INVALID_VALUE);
    EXPECT_EQ(clEnqueueMigrateMemObjects(queue, 2, mixed, 0, 0, nullptr, nullptr), CL_INVALID_CONTEXT);
    cl_mem dead[1] = { nullptr };
    EXPECT_EQ(clEnqueueMigrateMemObjects(queue, 1, dead, 0, 0, nullptr, nullptr), CL_INVALID_MEM_OBJECT);
    // None of the refused calls sent a message, so the warning expected below can come only from
    // the accepted one.
    EXPECT_TRUE(notified.empty());
    cl_event gate = clCreateUserEvent(context, &err);
    cl_event migrated = nullptr;
    ASSERT_EQ(clEnqueueMigrateMemObjects(queue, 2, mems, CL_MIGRATE_MEM_OBJECT_HOST, 1, &gate, &migrated),
              CL_SUCCESS);
    // The warning arrives during the call itself, while the gate is still closed, and the call
    // succeeds all the same.
    EXPECT_EQ(notified, (std::vector<std::string>{
                            "Warning:::Calls to clEnqueueMigrateMemObjects don't do anything on this platform." }));
    ASSERT_EQ(clFlush(queue), CL_SUCCESS);
    // Although no data moves, the command still respects its wait list, so its event can be used
    // for ordering.
    EXPECT_GT(status_of(migrated), CL_COMPLETE);
    ASSERT_EQ(clSetUserEventStatus(gate, CL_COMPLETE), CL_SUCCESS);
    EXPECT_EQ(clWaitForEvents(1, &migrated), CL_SUCCESS);
    cl_command_type type = 0;
    EXPECT_EQ(clGetEventInfo(migrated, CL_EVENT_COMMAND_TYPE, sizeof(type), &type, nullptr), CL_SUCCESS);
    EXPECT_EQ(type, (cl_command_type)CL_COMMAND_MIGRATE_MEM_OBJECTS);
    for (cl_event e : { gate, migrated })
        EXPECT_EQ(clReleaseEvent(e), CL_SUCCESS);
    for (cl_mem m : { mems[0], mems[1], foreign })
        EXPECT_EQ(clReleaseMemObject(m), CL_SUCCESS);
    // The context goes last, after the foreign buffer made in it.
    EXPECT_EQ(clReleaseContext(other_context), CL_SUCCESS);
}

} // namespace
