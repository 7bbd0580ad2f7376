/* Kernel dispatch and enqueue: the default local size, the layout of a
 * dispatch's GPU block, the WLS size encoding, the decomposition of
 * NDRanges into jobs (against an independent coverage model), the
 * thread-limit hint, the dispatch pool, the checks of the enqueue entry
 * points, and whole enqueues whose job chains the simulated GPU walks. */
#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "common_context/zuno_cctx.h"
#include "cutils/math/zuno_cutils_math.h"
#include "gles/zuno_gles_binary.h"
#include "opencl/compiler/zuno_clcc.h"
#include "opencl/src/zuno_opencl_dispatch_priv.h"
#include "opencl/tests/context_test_util.h"
#include "opencl/tests/kernel_test_util.h"
#include "platform/sim/zuno_sim.h"

namespace {

/* The built-in symbols a fixture kernel reads: row name and location. */
struct builtin_place {
    uint32_t row;
    uint32_t location;
};
// Locations are byte offsets in the fixture's uniform buffer. They step by 32 because each symbol
// except the work dimension is given 32 bytes, which is four 64-bit values. jobs_of() reads the
// same offsets as plain numbers (16, 48, 80, 112, 144), so a change here must be repeated there or
// it decodes the wrong fields.
const builtin_place builtin_places[] = {
    { ZCL_BUILTIN_GLOBAL_OFFSET_PLUS, 16 },  { ZCL_BUILTIN_LOCAL_SIZE, 48 },
    { ZCL_BUILTIN_ENQUEUED_LOCAL_SIZE, 80 }, { ZCL_BUILTIN_GLOBAL_SIZE, 112 },
    { ZCL_BUILTIN_WORK_DIM, 144 },
};

// Builds a container description with one 4-byte argument at byte 0 of the uniform buffer and the
// built-ins behind it. Tests that pass their dispatch to jobs_of() need a kernel made from this,
// since the decoded offsets and sizes exist only as values of these symbols.
kernel_fixture fixture_with_builtins()
{
    kernel_fixture f;
    f.symbols.push_back({ "kernel_param_0", 4, 0, 0 });
    for (const builtin_place &b : builtin_places)
        f.symbols.push_back({ zcl_builtin_symbol_name(b.row), b.row == ZCL_BUILTIN_WORK_DIM ? 4u : 32u, b.location, 0 });
    return f;
}

} // namespace

TEST(opencl_ndrange, default_local_size)
{
    struct local_case {
        uint32_t work_dim;
        uint64_t global[3];
        uint64_t local[3];
    };
    // The limit is 64 work-items. A range that fits becomes a single group: 3 x 3, 7 and 1 x 64
    // come back whole. A larger one gets a size that divides it in each dimension: 1000 gives 8,
    // which is 125 groups, and the 216 items of 6 x 6 x 6 give 2 x 2 x 1.
    const local_case cases[] = {
        { 1, { 1024, 1, 1 }, { 64, 1, 1 } }, { 1, { 1000, 1, 1 }, { 8, 1, 1 } },
        { 2, { 3, 3, 1 }, { 3, 3, 1 } },     { 3, { 6, 6, 6 }, { 2, 2, 1 } },
        { 1, { 7, 1, 1 }, { 7, 1, 1 } },     { 2, { 1, 64, 1 }, { 1, 64, 1 } },
        { 1, { 1, 1, 1 }, { 1, 1, 1 } },
    };
    for (const local_case &c : cases) {
        // Filled with 9, which no case expects, so a dimension the function leaves unwritten shows
        // up. Dimensions past work_dim have to come back as 1.
        uint64_t local[3] = { 9, 9, 9 };
        zcl_default_local_size(local, c.global, c.work_dim, 64);
        for (int d = 0; d < 3; ++d)
            EXPECT_EQ(local[d], c.local[d]) << c.global[0] << " " << c.global[1] << " " << c.global[2] << " d" << d;
    }
    zcl_ndrange given = { 1, 0, { 1024, 1, 1 }, { 16, 1, 1 }, { 0, 0, 0 } }, out;
    zcl_ndrange_complete(&given, &out);
    EXPECT_EQ(out.local[0], 16u) << "a given local size stays";
    // A zero in local[0] stands for no local size given. Completing the range then picks one, 64
    // for 1024 items, while the 16 above had to pass through unchanged.
    given.local[0] = 0;
    zcl_ndrange_complete(&given, &out);
    EXPECT_EQ(out.local[0], 64u);
}

TEST(opencl_dispatch, block_layout)
{
    gles_binary_shader bare = {};
    zcl_dispatch_layout layout;
    ASSERT_EQ(zcl_dispatch_layout_compute(&bare, &layout), ZCL_OK);
    // Without buffers, images or push words the block is 192 bytes of job, then the local-storage
    // descriptor at 192 and the shader state at 256, both on 64-byte boundaries. A section that is
    // absent has offset 0, which cannot be mistaken for a real one because the job itself starts
    // there.
    EXPECT_EQ(layout.local_storage, 192u);
    EXPECT_EQ(layout.shader_state, 256u);
    EXPECT_EQ(layout.total, 320u);
    EXPECT_EQ(layout.ubo_table + layout.ubo_data + layout.push + layout.read_only + layout.samplers, 0u);

    const int64_t sizes[2] = { 16, 40 };
    gles_binary_arg args[3] = {};
    args[0].code = 0;  /* sampler */
    args[1].code = 10; /* read-only image2d */
    args[2].code = 12; /* read-write image2d: two writable slots */
    args[1].used = args[2].used = 1;
    gles_binary_shader full = {};
    full.uniform_buffer_count = 2;
    full.uniform_buffer_sizes = sizes;
    full.push_word_count = 3;
    full.arg_count = 3;
    full.args = args;
    ASSERT_EQ(zcl_dispatch_layout_compute(&full, &layout), ZCL_OK);
    // Two 8-byte table entries fill 192 to 208. The buffers of 16 and 40 bytes follow at 208 and
    // 224 and end at 264, so the push area starts at the next multiple of 16, 272. Local storage
    // needs a 64-byte boundary and lands at 320, and its 64 bytes put the read-only descriptors at
    // 384.
    EXPECT_EQ(layout.ubo_table, 192u);
    EXPECT_EQ(layout.ubo_data, 208u);
    EXPECT_EQ(layout.ubo_offsets[1], 16u);
    EXPECT_EQ(layout.push, 272u);
    EXPECT_EQ(layout.local_storage, 320u);
    EXPECT_EQ(layout.read_only, 384u);
    EXPECT_EQ(layout.samplers, 416u);
    /* Four attribute slots: the read-write image's two, then the
     * read-only image's after one past them (its reads without a sampler
     * go through the slot after its handle). */
    EXPECT_EQ(zcl_image_attribute_slot(&full, 2), 0u);
    EXPECT_EQ(zcl_image_attribute_slot(&full, 1), 3u);
    // Four writable slots of 32 bytes take 448 to 576, and their four 8-byte attributes reach 608.
    // One 28-byte property record ends at 636, so the writable records begin at 640. Those end at
    // 668, and the shader state moves up to 704, the next multiple of 64.
    EXPECT_EQ(layout.writable, 448u);
    EXPECT_EQ(layout.attributes, 576u);
    EXPECT_EQ(layout.read_only_properties, 608u);
    EXPECT_EQ(layout.writable_properties, 640u);
    EXPECT_EQ(layout.shader_state, 704u);
    EXPECT_EQ(layout.total, 768u);

    // A buffer whose size is -1 cannot be given a place, so the layout must fail with an error and
    // not treat the number as a length.
    const int64_t unknown[1] = { -1 };
    full.uniform_buffer_count = 1;
    full.uniform_buffer_sizes = unknown;
    EXPECT_EQ(zcl_dispatch_layout_compute(&full, &layout), ZCL_ERR_INVALID_PROGRAM_EXECUTABLE);
}

TEST(opencl_dispatch, wls_size_encoding)
{
    struct wls_case {
        uint64_t size;
        uint64_t encoded;
    };
    // Sizes are rounded up to an odd factor of 1, 3, 5 or 7 times a power of two, and never below
    // 128. So 129 becomes 5 * 32 = 160, 161 becomes 3 * 64 = 192, 200 becomes 7 * 32 = 224 and 225
    // becomes 1 * 256.
    const wls_case cases[] = {
        { 0, 128 },   { 1, 128 },   { 128, 128 }, { 129, 160 }, { 161, 192 }, { 200, 224 },
        { 225, 256 }, { 257, 320 }, { 321, 384 }, { 385, 448 }, { 449, 512 }, { 0xE0000000ull, 0xE0000000ull },
    };
    for (const wls_case &c : cases) {
        uint32_t b = 9, e = 99;
        uint64_t encoded = 0;
        ASSERT_EQ(zcl_wls_encode(c.size, &b, &e, &encoded), ZCL_OK) << c.size;
        EXPECT_EQ(encoded, c.encoded) << c.size;
        // Rebuilds the size from the two fields. An odd factor times a power of two can be written
        // in one way only, so this pins both of them: 160 is 5 << 5, which needs b = 2 and e = 6.
        EXPECT_EQ((uint64_t)(2 * b + 1) << (e - 1), encoded) << c.size;
    }
    uint32_t b = 0, e = 0;
    uint64_t encoded = 0;
    // 0xE0000000 is 7 << 29, the largest size of this form under 2^32. One byte more would have to
    // round up to 2^32, and the encoder refuses that.
    EXPECT_EQ(zcl_wls_encode(0xE0000001ull, &b, &e, &encoded), ZCL_ERR_OUT_OF_RESOURCES);
}

class opencl_enqueue : public opencl_context_test {
protected:
    void SetUp() override
    {
        // The switch takes no context, so it outlives the one made here. It goes on before the
        // context exists, which covers every chain submitted through it, and TearDown() turns it
        // off after the context is gone.
        zuno_sim_set_chain_check(1);
        opencl_context_test::SetUp();
        // A failed ASSERT in the base SetUp() returns from that function alone. Without this test
        // the code below would go on to create a queue on a context that may not exist.
        if (HasFatalFailure())
            return;
        cl_int err;
        queue = clCreateCommandQueue(context, device, CL_QUEUE_PROFILING_ENABLE, &err);
        ASSERT_EQ(err, CL_SUCCESS);
    }
    void TearDown() override
    {
        // The fixture kernels were created on the context, so they go before the base class tears
        // it down. Their container bytes are a member of the fixture and live until after this
        // function.
        for (zcl_device_kernel *dk : fixtures)
            zcl_device_kernel_destroy(dk);
        EXPECT_EQ(clReleaseCommandQueue(queue), CL_SUCCESS);
        opencl_context_test::TearDown();
        zuno_sim_set_chain_check(0);
    }
    /* A per-device kernel loaded from a fixture container. */
    zcl_device_kernel *fixture_kernel(const kernel_fixture &f)
    {
        // A per-device kernel has to belong to a built program. Its source does not matter,
        // because the code and symbols come from the container, so a program the test has already
        // built serves as well.
        if (!program)
            program = build("kernel void unused(int a) {}\n");
        // The record below holds a raw address into these bytes, so the fixture keeps them as long
        // as the kernels. A later push_back may move the inner vectors, but a moved vector keeps
        // its heap storage and the address stays valid. The reference b does not survive that, and
        // is used only within this call.
        bytes.push_back(kernel_fixture_bytes(f));
        const std::vector<uint8_t> &b = bytes.back();
        clcc_binary_record record = { b.size(), (uint64_t)(uintptr_t)b.data(), 0, 0 };
        zcl_context *c = zcl_context_from(context);
        zcl_device_kernel *dk = nullptr;
        EXPECT_EQ(zcl_device_kernel_create(c, c->platform->device, zcl_program_of(program)->devices[0], "fixture",
                                           nullptr, &record, &dk),
                  ZCL_OK);
        if (dk)
            fixtures.push_back(dk);
        return dk;
    }
    cl_command_queue queue = nullptr;
    std::vector<std::vector<uint8_t>> bytes;
    std::vector<zcl_device_kernel *> fixtures;
};

namespace {

/* One job as its bytes describe it. */
struct seen_job {
    // local and count are decoded from the job's packed size fields, the other three are read from
    // the uniform data the kernel would see. Keeping both lets a test notice when what the
    // hardware is told and what the kernel is told disagree.
    uint64_t local[3];
    uint64_t count[3];
    uint64_t offset[3]; /* from __bifl_global_offset_plus_hdsdv_offset */
    uint64_t enqueued_local[3];
    uint64_t sub_local[3];
};

// Follows the host-side next pointers, not the GPU links, which the tests check separately. The
// expectations inside record a failure but let the walk go on, so the caller still gets one entry
// for each job.
std::vector<seen_job> jobs_of(zcl_dispatch_state *state, const zcl_ndrange &range)
{
    std::vector<seen_job> out;
    const uint32_t ubo = state->layout.ubo_data;
    for (zcl_job_block *job = &state->first; job; job = job->next) {
        const uint8_t *cpu = job->block.cpu;
        seen_job s = {};
        cutils_extent local, total;
        // Bits 10 to 15 of the little-endian half-word at byte 36. The local size cannot be
        // unpacked without this number, so it is read first and handed to
        // cutils_extent_from_bits().
        const uint32_t h = (uint32_t)(cpu[36] | cpu[37] << 8) >> 10 & 0x3F;
        cutils_extent_from_bits(cpu, h, &local);
        cutils_extent_total(cpu, &total);
        const uint64_t l[3] = { local.x, local.y, local.z }, t[3] = { total.x, total.y, total.z };
        for (int d = 0; d < 3; ++d) {
            s.local[d] = l[d];
            // The total is in work-items, not groups. In the uneven case of 100 items by 64, the
            // second job has a total of 36 and a local size of 36, so its count is 1.
            s.count[d] = t[d] / l[d];
            // The kernel sees the range's own offset plus the job's position, and subtracting the
            // former leaves the position inside the range. With an offset of 5 the second job of
            // the 100-item range stores 69, which becomes 64 here.
            s.offset[d] = zcl_get64(cpu + ubo + 16 + 8 * d) - range.offset[d];
            s.sub_local[d] = zcl_get64(cpu + ubo + 48 + 8 * d);
            s.enqueued_local[d] = zcl_get64(cpu + ubo + 80 + 8 * d);
        }
        EXPECT_EQ(zcl_get64(cpu + ubo + 112 + 24), 1u) << "w of the global size";
        EXPECT_EQ(zcl_get32(cpu + ubo + 144), range.work_dim);
        out.push_back(s);
    }
    return out;
}

} // namespace

TEST_F(opencl_enqueue, an_uneven_range_becomes_two_jobs)
{
    zcl_device_kernel *dk = fixture_kernel(fixture_with_builtins());
    ASSERT_NE(dk, nullptr);
    // One job has one local size for all its groups, so 100 items in groups of 64 need two: a
    // group of 64 at 0 and a group of 36 at 64. The enqueued local size stays 64 in both, as
    // OpenCL reports it separately from the size of the last group.
    zcl_ndrange range = { 1, 0, { 100, 1, 1 }, { 64, 1, 1 }, { 5, 0, 0 } };
    zcl_dispatch_state *state = nullptr;
    ASSERT_EQ(zcl_dispatch_take(dk, &range, &state), ZCL_OK);
    std::vector<seen_job> jobs = jobs_of(state, range);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].local[0], 64u);
    EXPECT_EQ(jobs[0].count[0], 1u);
    EXPECT_EQ(jobs[0].offset[0], 0u);
    EXPECT_EQ(jobs[1].local[0], 36u);
    EXPECT_EQ(jobs[1].offset[0], 64u);
    EXPECT_EQ(jobs[1].sub_local[0], 36u);
    EXPECT_EQ(jobs[0].enqueued_local[0], 64u);
    EXPECT_EQ(jobs[1].enqueued_local[0], 64u);
    /* The chain: type, distinct indices, the second job linked from the
     * first, the shared shader state. */
    const uint8_t *first = state->first.block.cpu, *second = state->first.next->block.cpu;
    EXPECT_EQ(first[16], 9u);
    // Byte 24 holds the GPU address of the next job and 0 ends the chain. The index compared below
    // is the upper half of the word at byte 16.
    EXPECT_EQ(zcl_get64(first + 24), state->first.next->block.gpu);
    EXPECT_EQ(zcl_get64(second + 24), 0u);
    EXPECT_NE(zcl_get32(first + 16) >> 16, zcl_get32(second + 16) >> 16);
    EXPECT_EQ(zcl_get64(first + 120), zcl_get64(second + 120));
    // The jobs share one shader state, but each needs its own uniform data, since the offset and
    // local size built-ins differ between them. The table address therefore points 192 bytes into
    // the second job's own block and not into the first.
    EXPECT_EQ(zcl_get64(second + 88), state->first.next->block.gpu + 192) << "its own UBO table";
    zcl_dispatch_state_release(state);
}

TEST_F(opencl_enqueue, forty_count_bits_are_cut_into_jobs)
{
    zcl_device_kernel *dk = fixture_kernel(fixture_with_builtins());
    ASSERT_NE(dk, nullptr);
    zcl_ndrange range = { 2, 0, { 1u << 20, 1u << 20, 1 }, { 1, 1, 1 }, { 0, 0, 0 } };
    zcl_dispatch_state *state = nullptr;
    ASSERT_EQ(zcl_dispatch_take(dk, &range, &state), ZCL_OK);
    std::vector<seen_job> jobs = jobs_of(state, range);
    // 2^20 by 2^20 groups need 40 bits of count and a job here carries 32. The first dimension
    // stays whole with 20 bits, leaving 12 for the second, so each job covers 4096 rows and 2^20 /
    // 4096 = 256 jobs are needed. Job i starts at row i * 4096.
    ASSERT_EQ(jobs.size(), 256u);
    for (size_t i = 0; i < jobs.size(); ++i) {
        EXPECT_EQ(jobs[i].count[0], 1u << 20);
        EXPECT_EQ(jobs[i].count[1], 1u << 12);
        EXPECT_EQ(jobs[i].offset[1], (uint64_t)i << 12);
    }
    zcl_dispatch_state_release(state);
}

TEST_F(opencl_enqueue, the_job_count_is_known_and_bounded_before_any_job_is_made)
{
    struct count_case {
        zcl_ndrange range;
        uint64_t jobs;
    };
    const uint64_t big = (uint64_t)1 << 40;
    // Every dimension with a remainder doubles the jobs: 7, 5 and 3 by groups of 2 all leave one
    // item over, giving 2 * 2 * 2 = 8. The last range has 2^120 groups, whose job count does not
    // fit in 64 bits, so the function must saturate at UINT64_MAX and not wrap to a small number
    // that would pass the limit.
    const count_case cases[] = {
        { { 1, 0, { 100, 1, 1 }, { 64, 1, 1 }, { 0, 0, 0 } }, 2 },
        { { 2, 0, { 1u << 20, 1u << 20, 1 }, { 1, 1, 1 }, { 0, 0, 0 } }, 256 },
        { { 3, 0, { 7, 5, 3 }, { 2, 2, 2 }, { 0, 0, 0 } }, 8 },
        { { 3, 0, { big, big, big }, { 1, 1, 1 }, { 0, 0, 0 } }, UINT64_MAX },
    };
    for (const count_case &c : cases)
        EXPECT_EQ(zcl_ndrange_job_count(&c.range), c.jobs) << &c - cases;
    zcl_device_kernel *dk = fixture_kernel(fixture_with_builtins());
    ASSERT_NE(dk, nullptr);
    zcl_dispatch_state *state = nullptr;
    // 2^63 groups still fit in 64 bits, so this range gets past any overflow check and is stopped
    // by the job limit alone: at 2^32 groups a job it needs 2^31 of them.
    const zcl_ndrange huge = { 3, 0, { 1u << 21, 1u << 21, 1u << 21 }, { 1, 1, 1 }, { 0, 0, 0 } };
    EXPECT_GT(zcl_ndrange_job_count(&huge), ZCL_NDRANGE_MAX_JOBS);
    EXPECT_EQ(zcl_dispatch_take(dk, &huge, &state), ZCL_ERR_OUT_OF_RESOURCES);
    // A refused take leaves the caller's pointer alone, so there is nothing to release here.
    EXPECT_EQ(state, nullptr);
}

TEST_F(opencl_enqueue, decomposition_matches_a_coverage_model)
{
    zcl_device_kernel *dk = fixture_kernel(fixture_with_builtins());
    ASSERT_NE(dk, nullptr);
    // A fixed seed, and a plain remainder in place of a standard distribution, whose results
    // differ between libraries. The round number in a failure message therefore names the same
    // range on every host.
    std::mt19937 random(12345);
    for (int round = 0; round < 60; ++round) {
        zcl_ndrange range = {};
        range.work_dim = 1 + random() % 3;
        uint64_t items = 1;
        for (uint32_t d = 0; d < 3; ++d) {
            // Dimensions past work_dim must be 1 with offset 0. The local size is drawn from 1 to
            // the global size, so most rounds have a remainder in some dimension and groups never
            // exceed the range.
            range.global[d] = d < range.work_dim ? 1 + random() % 40 : 1;
            range.local[d] = d < range.work_dim ? 1 + random() % range.global[d] : 1;
            range.offset[d] = d < range.work_dim ? random() % 7 : 0;
            items *= range.global[d];
        }
        if (range.local[0] * range.local[1] * range.local[2] > dk->max_threads)
            range.local[0] = 1;
        zcl_dispatch_state *state = nullptr;
        ASSERT_EQ(zcl_dispatch_take(dk, &range, &state), ZCL_OK);
        std::vector<int> covered(items, 0);
        for (const seen_job &job : jobs_of(state, range)) {
            for (int d = 0; d < 3; ++d) {
                EXPECT_EQ(job.enqueued_local[d], range.local[d]);
                // A job is made either of full groups or of the remainder in each dimension. Where
                // the local size divides the range the remainder is 0, which no decoded job can
                // have, so only the full size is accepted.
                EXPECT_TRUE(job.local[d] == range.local[d] || job.local[d] == range.global[d] % range.local[d]);
            }
            for (uint64_t z = 0; z < job.count[2] * job.local[2]; ++z)
                for (uint64_t y = 0; y < job.count[1] * job.local[1]; ++y)
                    for (uint64_t x = 0; x < job.count[0] * job.local[0]; ++x) {
                        const uint64_t gx = job.offset[0] + x, gy = job.offset[1] + y, gz = job.offset[2] + z;
                        ASSERT_TRUE(gx < range.global[0] && gy < range.global[1] && gz < range.global[2]);
                        // One counter for each work-item, x running fastest. In a range of 5 x 4 x
                        // 3 the item (2, 1, 2) is (2 * 4 + 1) * 5 + 2 = 47. The assertion above
                        // has to come first, as it keeps this index inside the vector.
                        covered[(gz * range.global[1] + gy) * range.global[0] + gx]++;
                    }
        }
        // Exactly 1 is required: 0 would be an item no job runs, 2 an item that two jobs run.
        for (uint64_t i = 0; i < items; ++i)
            ASSERT_EQ(covered[i], 1) << "round " << round << " item " << i;
        zcl_dispatch_state_release(state);
    }
}

TEST_F(opencl_enqueue, thread_limit_hint)
{
    struct hint_case {
        uint16_t hint;
        uint64_t local;
        const char *message; /* or null */
    };
    const uint32_t D = zcl_context_from(context)->cctx->base.gpu_props.prop_16;
    const std::string max = std::to_string(D);
    // Kept in a named string because the table below stores only its c_str(). The expected text
    // has the actual limit equal to the maximum: a hint of 32 lies below the work-group of 64, so
    // it is not approached at all.
    const std::string below = "cl_qxr_thread_limit_hint requested: 32, actual: " + max + ", min value: 64, max value: " +
                              max;
    const hint_case cases[] = {
        { (uint16_t)D, 64, nullptr },
        { 32, 64, below.c_str() },
    };
    for (const hint_case &c : cases) {
        // The message count is checked for each case, so reports from the one before must be gone
        // before its kernel is loaded.
        messages.clear();
        kernel_fixture f = fixture_with_builtins();
        f.thread_limit_hint = c.hint;
        zcl_device_kernel *dk = fixture_kernel(f);
        ASSERT_NE(dk, nullptr);
        zcl_ndrange range = { 1, 0, { 4096, 1, 1 }, { c.local, 1, 1 }, { 0, 0, 0 } };
        zcl_dispatch_state *state = nullptr;
        ASSERT_EQ(zcl_dispatch_take(dk, &range, &state), ZCL_OK);
        if (c.message) {
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_NE(messages[0].find(c.message), std::string::npos) << messages[0];
            EXPECT_NE(messages[0].find("qxr-thread-limit-hint"), std::string::npos);
        } else {
            EXPECT_TRUE(messages.empty());
        }
        zcl_dispatch_state_release(state);
    }
}

TEST_F(opencl_enqueue, thread_limit_search_halves_towards_the_hint)
{
    /* 384 threads a core: 384, then 192, then 96 (closer to 128 than 192;
     * 48 would be below the work-group of 64). */
    zcl_context *c = zcl_context_from(context);
    // A reference into the live context, so the assignment changes the device properties the
    // library itself reads. It is set before the kernel is loaded and put back straight after the
    // dispatch is taken, so both steps see 384 and the later teardown sees the real value.
    uint32_t &threads = c->cctx->base.gpu_props.prop_16;
    const uint32_t saved = threads;
    threads = 384;
    kernel_fixture f = fixture_with_builtins();
    f.thread_limit_hint = 128;
    zcl_device_kernel *dk = fixture_kernel(f);
    ASSERT_NE(dk, nullptr);
    zcl_ndrange range = { 1, 0, { 4096, 1, 1 }, { 64, 1, 1 }, { 0, 0, 0 } };
    zcl_dispatch_state *state = nullptr;
    ASSERT_EQ(zcl_dispatch_take(dk, &range, &state), ZCL_OK);
    threads = saved;
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("requested: 128, actual: 96, min value: 64, max value: 384"), std::string::npos)
        << messages[0];
    // The exponent is the top six bits of the word at byte 40. 384 threads round up to 512 = 2^9
    // and 96 to 128 = 2^7, so each halving lowers it by one. The split of 6 agrees with the
    // work-group of 64 = 2^6.
    const uint32_t exponent = zcl_get32(state->first.block.cpu + 40) >> 26;
    const uint32_t split = (uint32_t)(state->first.block.cpu[39] >> 4);
    EXPECT_EQ(split, 6u);
    EXPECT_EQ(exponent, 7u) << "two steps down from 9";
    zcl_dispatch_state_release(state);
}

namespace {

// k takes one argument of each kind the binding code treats differently: a buffer, a plain value,
// a struct, local memory and a sampler. Its body reads only the first three, and tests below rely
// on the last two being unread. sized fixes its work-group to 4 items.
const char *const enqueue_source =
    "typedef struct { int a; int b; } pair;\n"
    "kernel void k(global int *out, int n, pair p, local int *scratch, sampler_t s) { out[0] = n + p.a; }\n"
    "kernel void __attribute__((reqd_work_group_size(4, 1, 1))) sized(global int *out) { out[0] = 1; }\n";

} // namespace

TEST_F(opencl_enqueue, enqueue_checks_in_order)
{
    program = build(enqueue_source);
    cl_int err = 1;
    cl_kernel k = clCreateKernel(program, "k", &err);
    cl_kernel sized = clCreateKernel(program, "sized", &err);
    ASSERT_EQ(err, CL_SUCCESS);
    cl_mem buffer = clCreateBuffer(context, CL_MEM_READ_WRITE, 64, nullptr, &err);
    const size_t g100[3] = { 100, 1, 1 }, l64[3] = { 64, 1, 1 }, l4[3] = { 4, 1, 1 }, l8[3] = { 8, 1, 1 };
    const size_t zero[3] = { 0, 0, 0 }, l200[3] = { 200, 1, 1 }, huge_offset[3] = { SIZE_MAX, 0, 0 };
    const size_t big_local[3] = { 100, 100, 1 }, g_big[3] = { 100, 100, 1 };
    // A live object of the wrong kind, not a wild pointer: the wait-list check has to tell an
    // event from a buffer by looking at the object.
    cl_event bogus = reinterpret_cast<cl_event>(buffer);
    /* OpenCL C 1.2 work-groups divide the range; then unset arguments. */
    const size_t g128[3] = { 128, 1, 1 };
    // No argument of k is set, so this call carries two errors, and its result shows that the
    // work-group size is checked before the arguments. The second call has a size that divides and
    // is left with the argument error.
    EXPECT_EQ(clEnqueueNDRangeKernel(queue, k, 1, nullptr, g100, l64, 0, nullptr, nullptr), CL_INVALID_WORK_GROUP_SIZE);
    EXPECT_EQ(clEnqueueNDRangeKernel(queue, k, 1, nullptr, g128, l64, 0, nullptr, nullptr), CL_INVALID_KERNEL_ARGS);
    // With its argument set, sized can be enqueued, and the rows below each start from a valid
    // call, 100 items in groups of the required 4, so the change made in a row decides its result.
    EXPECT_EQ(clSetKernelArg(sized, 0, sizeof(cl_mem), &buffer), CL_SUCCESS);
    struct enqueue_case {
        cl_command_queue q;
        cl_kernel kernel;
        cl_uint dims;
        const size_t *offset, *global, *local;
        cl_uint waits;
        const cl_event *wait_list;
        cl_int expected;
    };
    const enqueue_case cases[] = {
        { nullptr, sized, 1, nullptr, g100, l4, 0, nullptr, CL_INVALID_COMMAND_QUEUE },
        { queue, nullptr, 1, nullptr, g100, l4, 0, nullptr, CL_INVALID_KERNEL },
        { queue, sized, 0, nullptr, g100, l4, 0, nullptr, CL_INVALID_WORK_DIMENSION },
        { queue, sized, 4, nullptr, g100, l4, 0, nullptr, CL_INVALID_WORK_DIMENSION },
        { queue, sized, 1, nullptr, nullptr, l4, 0, nullptr, CL_INVALID_GLOBAL_WORK_SIZE },
        { queue, sized, 1, nullptr, g100, l4, 1, nullptr, CL_INVALID_EVENT_WAIT_LIST },
        { queue, sized, 1, nullptr, g100, l4, 1, &bogus, CL_INVALID_EVENT_WAIT_LIST },
        { queue, sized, 1, nullptr, zero, l4, 0, nullptr, CL_INVALID_GLOBAL_WORK_SIZE },
        { queue, sized, 1, nullptr, zero, nullptr, 0, nullptr, CL_INVALID_GLOBAL_WORK_SIZE },
        { queue, sized, 1, nullptr, g100, zero, 0, nullptr, CL_INVALID_WORK_GROUP_SIZE },
        { queue, sized, 1, nullptr, g100, l200, 0, nullptr, CL_INVALID_WORK_GROUP_SIZE },
        /* Offset + size past 64 bits (a 32-bit host's sizes cannot get there). */
        { queue, sized, 1, huge_offset, g100, l4, 0, nullptr,
          sizeof(size_t) == 8 ? CL_INVALID_GLOBAL_OFFSET : CL_SUCCESS },
        { queue, sized, 1, nullptr, g100, l8, 0, nullptr, CL_INVALID_WORK_GROUP_SIZE },   /* not the required size */
        { queue, sized, 1, nullptr, g100, nullptr, 0, nullptr, CL_INVALID_WORK_GROUP_SIZE }, /* required, none given */
        { queue, sized, 2, nullptr, g_big, big_local, 0, nullptr, CL_INVALID_WORK_GROUP_SIZE },
        { queue, sized, 1, nullptr, g100, l4, 0, nullptr, CL_SUCCESS },
    };
    for (const enqueue_case &c : cases)
        EXPECT_EQ(clEnqueueNDRangeKernel(c.q, c.kernel, c.dims, c.offset, c.global, c.local, c.waits, c.wait_list,
                                         nullptr),
                  c.expected)
            << &c - cases;
    /* Another context's queue. */
    cl_context other = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
    // The queue and the kernel are both valid and on the same device. Only their contexts differ,
    // which is what the two calls below have to notice.
    cl_command_queue foreign = clCreateCommandQueue(other, device, 0, &err);
    EXPECT_EQ(clEnqueueNDRangeKernel(foreign, sized, 1, nullptr, g100, l4, 0, nullptr, nullptr), CL_INVALID_CONTEXT);
    EXPECT_EQ(clEnqueueTask(foreign, sized, 0, nullptr, nullptr), CL_INVALID_CONTEXT);
    EXPECT_EQ(clReleaseCommandQueue(foreign), CL_SUCCESS);
    EXPECT_EQ(clReleaseContext(other), CL_SUCCESS);
    /* A task is a work-group of one: the required size of 4 refuses it. */
    EXPECT_EQ(clEnqueueTask(queue, sized, 0, nullptr, nullptr), CL_INVALID_WORK_GROUP_SIZE);
    EXPECT_EQ(clEnqueueTask(queue, nullptr, 0, nullptr, nullptr), CL_INVALID_KERNEL);
    /* Native kernels: argument checks, then the device cannot run them. */
    int args = 0;
    auto native = [](void *) {};
    EXPECT_EQ(clEnqueueNativeKernel(queue, nullptr, &args, sizeof(args), 0, nullptr, nullptr, 0, nullptr, nullptr),
              CL_INVALID_VALUE);
    EXPECT_EQ(clEnqueueNativeKernel(queue, native, nullptr, 4, 0, nullptr, nullptr, 0, nullptr, nullptr),
              CL_INVALID_VALUE);
    // One memory object is announced, but the list of places where its address would be patched
    // into the arguments is null, so the two do not match.
    EXPECT_EQ(clEnqueueNativeKernel(queue, native, &args, sizeof(args), 1, &buffer, nullptr, 0, nullptr, nullptr),
              CL_INVALID_VALUE);
    EXPECT_EQ(clEnqueueNativeKernel(queue, native, &args, sizeof(args), 0, nullptr, nullptr, 0, nullptr, nullptr),
              CL_INVALID_OPERATION);
    EXPECT_EQ(clFinish(queue), CL_SUCCESS);
    EXPECT_EQ(clReleaseKernel(k), CL_SUCCESS);
    EXPECT_EQ(clReleaseKernel(sized), CL_SUCCESS);
    EXPECT_EQ(clReleaseMemObject(buffer), CL_SUCCESS);
}

/* Ranges past what the device can count or issue are refused at enqueue,
 * before memory is spent on their jobs. */
TEST_F(opencl_enqueue, huge_global_sizes_are_refused_before_allocation)
{
    // On such a host 1 << 40 would be cut to 0 by the cast to size_t, and the test would measure
    // the check for empty ranges.
    if (sizeof(size_t) < 8)
        GTEST_SKIP() << "a 32-bit host cannot ask for these sizes";
    program = build("kernel void wide(global int *out) { out[0] = 1; }");
    cl_int err = 1;
    cl_kernel wide = clCreateKernel(program, "wide", &err);
    ASSERT_EQ(err, CL_SUCCESS);
    cl_mem buffer = clCreateBuffer(context, CL_MEM_READ_WRITE, 64, nullptr, &err);
    ASSERT_EQ(clSetKernelArg(wide, 0, sizeof(cl_mem), &buffer), CL_SUCCESS);
    const uint64_t b40 = (uint64_t)1 << 40, b21 = (uint64_t)1 << 21;
    // The product is 2^120, past 64 bits, so the size itself is invalid. The next range has 2^63
    // items, a number that can be counted, and fails later because it would need too many jobs;
    // hence the different error codes.
    const size_t over_64_bits[3] = { (size_t)b40, (size_t)b40, (size_t)b40 };
    const size_t too_many_jobs[3] = { (size_t)b21, (size_t)b21, (size_t)b21 };
    const size_t one[3] = { 1, 1, 1 };
    EXPECT_EQ(clEnqueueNDRangeKernel(queue, wide, 3, nullptr, over_64_bits, nullptr, 0, nullptr, nullptr),
              CL_INVALID_GLOBAL_WORK_SIZE);
    EXPECT_EQ(clEnqueueNDRangeKernel(queue, wide, 3, nullptr, too_many_jobs, nullptr, 0, nullptr, nullptr),
              CL_OUT_OF_RESOURCES);
    // The same range with groups of one item, the worst case for the job count. The call above
    // leaves the local size to the library, whose larger groups must not bring the range under the
    // limit either.
    EXPECT_EQ(clEnqueueNDRangeKernel(queue, wide, 3, nullptr, too_many_jobs, one, 0, nullptr, nullptr),
              CL_OUT_OF_RESOURCES);
    EXPECT_EQ(clFinish(queue), CL_SUCCESS);
    EXPECT_EQ(clReleaseKernel(wide), CL_SUCCESS);
    EXPECT_EQ(clReleaseMemObject(buffer), CL_SUCCESS);
}

/* Static __local memory and __local arguments together may not pass the
 * device's local memory: the enqueue is refused, not the argument. */
TEST_F(opencl_enqueue, local_memory_beyond_the_device_is_out_of_resources)
{
    cl_ulong device_local = 0;
    ASSERT_EQ(clGetDeviceInfo(device, CL_DEVICE_LOCAL_MEM_SIZE, sizeof(device_local), &device_local, nullptr),
              CL_SUCCESS);
    program = build("kernel void scratch(global int *out, local int *s) { s[0] = 1; out[0] = s[0]; }\n"
                    "kernel void tiled(global int *out, local int *s) {\n"
                    "    local int tile[4096];\n"
                    "    tile[get_local_id(0)] = 1; s[0] = 2;\n"
                    "    barrier(CLK_LOCAL_MEM_FENCE);\n"
                    "    out[0] = tile[1] + s[0];\n"
                    "}\n");
    cl_int err = 1;
    cl_kernel scratch = clCreateKernel(program, "scratch", &err), tiled = clCreateKernel(program, "tiled", &err);
    ASSERT_EQ(err, CL_SUCCESS);
    cl_mem buffer = clCreateBuffer(context, CL_MEM_READ_WRITE, 64, nullptr, &err);
    for (cl_kernel k : { scratch, tiled })
        ASSERT_EQ(clSetKernelArg(k, 0, sizeof(cl_mem), &buffer), CL_SUCCESS);
    const size_t global[1] = { 4 }, local[1] = { 4 };
    /* The tile's block, in whole 128-byte steps: GPU code keeps the block's
     * first bytes free (no local variable sits at address 0), so the block
     * may pass the tile by one step. */
    const uint32_t tile_base = zcl_kernel_of(tiled)->devices[0]->local_base;
    EXPECT_GE(tile_base, 16384u);
    EXPECT_LE(tile_base, 16384u + 128u);
    EXPECT_EQ(tile_base % 128u, 0u);
    struct local_case {
        cl_kernel kernel;
        size_t argument;
        cl_int expected;
    };
    // The rows sit on both sides of the limit. scratch has no static memory, but its argument
    // starts one step in, so the full device size is already too much. For tiled, base plus
    // argument may equal the device's memory exactly, and a single byte more is refused.
    const local_case cases[] = {
        { scratch, 1 << 20, CL_OUT_OF_RESOURCES },
        { scratch, (size_t)device_local - 128, CL_SUCCESS }, /* one 128-byte step for the base */
        { scratch, (size_t)device_local, CL_OUT_OF_RESOURCES },
        { tiled, (size_t)device_local - tile_base, CL_SUCCESS },
        { tiled, (size_t)device_local - tile_base + 1, CL_OUT_OF_RESOURCES },
    };
    for (const local_case &c : cases) {
        // Setting the size must succeed even where the enqueue will fail, since only the enqueue
        // knows the sum. Each call also replaces the size left by the row before.
        ASSERT_EQ(clSetKernelArg(c.kernel, 1, c.argument, nullptr), CL_SUCCESS) << &c - cases;
        EXPECT_EQ(clEnqueueNDRangeKernel(queue, c.kernel, 1, nullptr, global, local, 0, nullptr, nullptr),
                  c.expected)
            << &c - cases;
    }
    EXPECT_EQ(clFinish(queue), CL_SUCCESS);
    EXPECT_EQ(clReleaseKernel(scratch), CL_SUCCESS);
    EXPECT_EQ(clReleaseKernel(tiled), CL_SUCCESS);
    EXPECT_EQ(clReleaseMemObject(buffer), CL_SUCCESS);
}

TEST_F(opencl_enqueue, a_kernel_runs_as_a_job_chain_and_completes)
{
    program = build(enqueue_source, "-cl-std=CL2.0"); /* work-groups need not divide the range */
    cl_int err = 1;
    cl_kernel k = clCreateKernel(program, "k", &err);
    ASSERT_EQ(err, CL_SUCCESS);
    cl_mem buffer = clCreateBuffer(context, CL_MEM_READ_WRITE, 256, nullptr, &err);
    cl_sampler sampler = clCreateSampler(context, CL_FALSE, CL_ADDRESS_CLAMP, CL_FILTER_NEAREST, &err);
    int n = 41;
    struct {
        int a, b;
    } pair = { 7, 8 };
    ASSERT_EQ(clSetKernelArg(k, 0, sizeof(cl_mem), &buffer), CL_SUCCESS);
    ASSERT_EQ(clSetKernelArg(k, 1, sizeof(n), &n), CL_SUCCESS);
    ASSERT_EQ(clSetKernelArg(k, 2, sizeof(pair), &pair), CL_SUCCESS);
    ASSERT_EQ(clSetKernelArg(k, 3, 64, nullptr), CL_SUCCESS);
    ASSERT_EQ(clSetKernelArg(k, 4, sizeof(sampler), &sampler), CL_SUCCESS);

    zcl_context *c = zcl_context_from(context);
    const int fd = c->cctx->base.fd;
    // The simulator's counters run on across submissions, so the test compares differences. This
    // has to be read before the enqueue, or its two jobs would already be in the starting value.
    const zuno_sim_job_counts before = zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE);
    const size_t global[1] = { 100 }, local[1] = { 64 };
    cl_event done = nullptr;
    ASSERT_EQ(clEnqueueNDRangeKernel(queue, k, 1, nullptr, global, local, 0, nullptr, &done), CL_SUCCESS);
    /* Arguments set after the enqueue reach only the next dispatch. */
    n = 99;
    ASSERT_EQ(clSetKernelArg(k, 1, sizeof(n), &n), CL_SUCCESS);
    ASSERT_EQ(clWaitForEvents(1, &done), CL_SUCCESS);
    cl_int status = 1;
    EXPECT_EQ(clGetEventInfo(done, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof(status), &status, nullptr), CL_SUCCESS);
    EXPECT_EQ(status, CL_COMPLETE);
    cl_command_type type = 0;
    EXPECT_EQ(clGetEventInfo(done, CL_EVENT_COMMAND_TYPE, sizeof(type), &type, nullptr), CL_SUCCESS);
    EXPECT_EQ(type, (cl_command_type)CL_COMMAND_NDRANGE_KERNEL);
    cl_ulong start = 0, end = 0;
    EXPECT_EQ(clGetEventProfilingInfo(done, CL_PROFILING_COMMAND_START, sizeof(start), &start, nullptr), CL_SUCCESS);
    EXPECT_EQ(clGetEventProfilingInfo(done, CL_PROFILING_COMMAND_END, sizeof(end), &end, nullptr), CL_SUCCESS);
    EXPECT_LE(start, end);
    /* Both jobs were walked (the chain checker found no fault). GPU code
     * runs in both and writes the enqueue's values; a container without
     * machine code runs nowhere and leaves the buffer as it was. */
    const zuno_sim_job_counts after = zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE);
    int written = -1;
    ASSERT_EQ(clEnqueueReadBuffer(queue, buffer, CL_TRUE, 0, sizeof(written), &written, 0, nullptr, nullptr),
              CL_SUCCESS);
    if (clcc_interface_only()) {
        EXPECT_EQ(after.unmodelled - before.unmodelled, 2u);
        EXPECT_EQ(after.modelled, before.modelled);
    } else {
        char message[256] = "";
        zuno_sim_last_clause_message(message, sizeof(message));
        EXPECT_EQ(after.unmodelled, before.unmodelled) << message;
        EXPECT_EQ(after.modelled - before.modelled, 2u) << message;
        EXPECT_EQ(written, 41 + 7) << "n + p.a of the enqueue, not the later n";
    }

    /* The dispatch that ran is back behind the master; its uniform data
     * holds the values of the enqueue, the master the newer one. */
    zcl_device_kernel *dk = zcl_kernel_of(k)->devices[0];
    zcl_dispatch_state *master = dk->pool->head;
    ASSERT_NE(master->next, nullptr);
    zcl_dispatch_state *ran = master->next;
    // Row i belongs to argument i, and its offsets count from the start of the job block. The same
    // rows are used below to read the master's block, because both dispatches follow one layout.
    const zcl_binding_table *rows = ran->bindings;
    const uint8_t *block = ran->first.block.cpu;
    bool is_device = false;
    zcl_mem_backing *backing = zcl_mem_get_backing(zcl_mem_from(buffer), zcl_context_from(context)->platform->device,
                                                   &is_device);
    EXPECT_EQ(zcl_get64(block + rows->rows[0].offset), backing->ops->gpu_address(backing));
    EXPECT_EQ(zcl_get32(block + rows->rows[1].offset), 41u);
    EXPECT_EQ(zcl_get32(master->first.block.cpu + rows->rows[1].offset), 99u);
    EXPECT_EQ(memcmp(block + rows->rows[2].offset, &pair, sizeof(pair)), 0);
    /* The kernel reads neither its __local argument nor its sampler: GPU
     * code gives them no place; a container without code counts every
     * argument as read. */
    const bool placed = clcc_interface_only() != 0;
    EXPECT_EQ(rows->rows[3].used != 0, placed);
    EXPECT_EQ(rows->rows[4].used != 0, placed);
    if (placed) {
        // The kernel has no static local memory, so its first __local argument starts at 128 and
        // not at 0, the step that local-memory sizing also counts.
        EXPECT_EQ(zcl_get64(block + rows->rows[3].offset), 128u) << "the __local argument's offset";
        EXPECT_EQ(memcmp(block + rows->rows[4].descriptor[0], zcl_sampler_of(sampler)->devices[0]->descriptor, 32),
                  0);
    }

    /* The refreshed master has two job blocks too; a sampler write lands
     * in the first block only: an extra block ends after its local-storage
     * descriptor (a guard after that end stays untouched). */
    ASSERT_NE(master->first.next, nullptr);
    const uint32_t extra_length = master->layout.local_storage + ZCL_LOCAL_STORAGE_BYTES;
    EXPECT_EQ(master->first.next->block.length, extra_length);
    // The buffer has the length of a full block while the block below claims the shorter one. A
    // write that ignores the claimed length then lands in the 0xA5 bytes, where the loop finds it,
    // and not in foreign memory.
    std::vector<uint8_t> fake(master->layout.total, 0xA5);
    zcl_job_block short_block = {};
    short_block.block.cpu = fake.data();
    short_block.block.length = extra_length;
    const uint8_t descriptor[32] = { 1, 2, 3 };
    zcl_binding_row_write(rows, 4, &short_block, descriptor, sizeof(descriptor));
    for (size_t i = extra_length; i < fake.size(); ++i)
        ASSERT_EQ(fake[i], 0xA5) << i;
    if (placed) {
        zcl_binding_row_write(rows, 4, &master->first, descriptor, sizeof(descriptor));
        EXPECT_EQ(memcmp(master->first.block.cpu + rows->rows[4].descriptor[0], descriptor, 32), 0);
    }

    /* A second enqueue of the unchanged kernel reuses the pool and runs
     * with the newer value. */
    const uint32_t pool_length = dk->pool->length;
    ASSERT_EQ(clEnqueueNDRangeKernel(queue, k, 1, nullptr, global, local, 0, nullptr, nullptr), CL_SUCCESS);
    ASSERT_EQ(clFinish(queue), CL_SUCCESS);
    EXPECT_EQ(dk->pool->length, pool_length);
    if (!clcc_interface_only()) {
        ASSERT_EQ(clEnqueueReadBuffer(queue, buffer, CL_TRUE, 0, sizeof(written), &written, 0, nullptr, nullptr),
                  CL_SUCCESS);
        EXPECT_EQ(written, 99 + 7);
    }
    EXPECT_EQ(clReleaseEvent(done), CL_SUCCESS);
    EXPECT_EQ(clReleaseKernel(k), CL_SUCCESS);
    EXPECT_EQ(clReleaseSampler(sampler), CL_SUCCESS);
    EXPECT_EQ(clReleaseMemObject(buffer), CL_SUCCESS);
}

namespace {

uint32_t (*real_enqueue)(zcl_queue_ops *, cmar_queue *, zcl_context *, uint32_t, zcl_command *, uint32_t,
                         zcl_cmar_event_holder *const *, zcl_cmar_event_holder **);
// Takes the place of the queue's enqueue entry and fails before touching any argument, so the
// caller still owns everything it prepared and has to give it back itself.
uint32_t refuse_enqueue(zcl_queue_ops *, cmar_queue *, zcl_context *, uint32_t, zcl_command *, uint32_t,
                        zcl_cmar_event_holder *const *, zcl_cmar_event_holder **)
{
    return ZCL_ERR_OUT_OF_HOST_MEMORY;
}

} // namespace

TEST_F(opencl_enqueue, a_failed_hand_over_releases_everything_it_took)
{
    program = build(enqueue_source);
    cl_int err = 1;
    cl_kernel k = clCreateKernel(program, "sized", &err);
    cl_mem buffer = clCreateBuffer(context, CL_MEM_READ_WRITE, 64, nullptr, &err);
    ASSERT_EQ(clSetKernelArg(k, 0, sizeof(cl_mem), &buffer), CL_SUCCESS);
    const size_t global[1] = { 8 }, local[1] = { 4 };
    // A complete run first, so the pool is already in its settled state and its length can be
    // compared after the failure.
    ASSERT_EQ(clEnqueueNDRangeKernel(queue, k, 1, nullptr, global, local, 0, nullptr, nullptr), CL_SUCCESS);
    ASSERT_EQ(clFinish(queue), CL_SUCCESS);
    zcl_device_kernel *dk = zcl_kernel_of(k)->devices[0];
    const uint32_t pool_length = dk->pool->length;

    zcl_queue_ops *ops = zcl_queue_ops_current();
    // A copy of the whole table, so only enqueue changes and the other entries keep working. The
    // copy is a local variable and must be taken out again before the test returns. For that
    // reason the check between the swap and the restore is an EXPECT: a failing ASSERT would leave
    // the function with the pointer still set.
    zcl_queue_ops_vtable failing = *ops->vt;
    const zcl_queue_ops_vtable *saved = ops->vt;
    real_enqueue = saved->enqueue;
    failing.enqueue = refuse_enqueue;
    ops->vt = &failing;
    // A recognisable value that is only ever compared, never used as an event.
    cl_event event = reinterpret_cast<cl_event>(&err);
    EXPECT_EQ(clEnqueueNDRangeKernel(queue, k, 1, nullptr, global, local, 0, nullptr, &event),
              CL_OUT_OF_HOST_MEMORY);
    ops->vt = saved;
    EXPECT_EQ(event, reinterpret_cast<cl_event>(&err)) << "the caller's event is untouched";
    cl_uint count = 0;
    EXPECT_EQ(clGetKernelInfo(k, CL_KERNEL_REFERENCE_COUNT, sizeof(count), &count, nullptr), CL_SUCCESS);
    // One reference is the test's own. A higher count would mean that the failed command still
    // holds the kernel, and the same holds for the buffer below.
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(clGetMemObjectInfo(buffer, CL_MEM_REFERENCE_COUNT, sizeof(count), &count, nullptr), CL_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(dk->pool->length, pool_length) << "the dispatch went back to the pool";
    /* And the kernel still runs. */
    ASSERT_EQ(clEnqueueNDRangeKernel(queue, k, 1, nullptr, global, local, 0, nullptr, nullptr), CL_SUCCESS);
    EXPECT_EQ(clFinish(queue), CL_SUCCESS);
    EXPECT_EQ(clReleaseKernel(k), CL_SUCCESS);
    EXPECT_EQ(clReleaseMemObject(buffer), CL_SUCCESS);
}

namespace {

std::vector<std::pair<std::string, size_t>> printed;
// The pieces point into the ring and carry a length, so the string is built from both and no
// terminator is expected. final is 0 for a piece with more to follow and 1 for the last: a wrapped
// text arrives as "gh" with 0, then "abc" with 1.
void CL_CALLBACK on_printf(const char *text, size_t length, size_t final, void *)
{
    printed.emplace_back(std::string(text, length), final);
}

} // namespace

TEST(opencl_printf, the_ring_is_delivered_in_order_with_its_wrap)
{
    struct drain_case {
        uint32_t written; /* the committed position */
        uint64_t read;
        std::vector<std::pair<std::string, size_t>> expected;
        uint32_t refused = 0; /* room taken by refused messages after it */
    };
    /* A ring of 8 bytes "abcdefgh". */
    const drain_case cases[] = {
        { 5, 2, { { "cde", 1 } } },
        { 4, 4, {} },
        { 11, 6, { { "gh", 0 }, { "abc", 1 } } }, /* wrapped: two pieces */
        { 16, 10, { { "cdefgh", 1 } } },          /* wrapped onto the end exactly */
        { 2, 0xFFFFFFFCull, { { "efgh", 0 }, { "ab", 1 } } }, /* positions wrapping at 2^32 */
        { 2, 0xFFFFFFFAull, { { "cdefgh", 0 }, { "ab", 1 } } }, /* a full lap across 2^32 */
        { 30, 3, { { "gh", 0 }, { "abcdef", 1 } } }, /* more than a lap: only the last one is there */
        { 5, 2, { { "cde", 1 } }, 9 },              /* refused room: skipped, never delivered */
    };
    cl_device_id device;
    ASSERT_EQ(clGetDeviceIDs(nullptr, CL_DEVICE_TYPE_GPU, 1, &device, nullptr), CL_SUCCESS);
    cl_int err = 1;
    cl_context context = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    zcl_context *c = zcl_context_from(context);
    c->printf_callback = reinterpret_cast<void *>(on_printf);
    for (const drain_case &dc : cases) {
        printed.clear();
        uint8_t buffer[ZCL_PRINTF_HEADER_BYTES + 8] = {};
        // The read position in the header starts with a value that fits no case. The drain
        // therefore has to work from the caller's position, and the check on header_read proves
        // that it writes the header afresh.
        const uint32_t capacity = 8, stale = 0xABCDu;
        memcpy(buffer + ZCL_PRINTF_CAPACITY, &capacity, 4);
        // Refused messages advance the write position but not the committed one. In the last case
        // 5 bytes are committed and 9 refused, so the write position is 14, and after the drain
        // all three positions must be 14 although only "cde" was delivered.
        const uint32_t reserved = dc.written + dc.refused;
        memcpy(buffer + ZCL_PRINTF_WRITE, &reserved, 4);
        memcpy(buffer + ZCL_PRINTF_READ, &stale, 4);
        memcpy(buffer + ZCL_PRINTF_COMMITTED, &dc.written, 4);
        memcpy(buffer + ZCL_PRINTF_HEADER_BYTES, "abcdefgh", 8);
        uint64_t read = dc.read;
        zcl_printf_drain(c, buffer, &read);
        EXPECT_EQ(printed, dc.expected) << dc.written;
        // The caller's position has 64 bits and the ring's have 32, so only the low half is
        // comparable.
        EXPECT_EQ((uint32_t)read, reserved);
        uint32_t header_read = 0, header_committed = 0;
        memcpy(&header_read, buffer + ZCL_PRINTF_READ, 4);
        memcpy(&header_committed, buffer + ZCL_PRINTF_COMMITTED, 4);
        EXPECT_EQ(header_read, reserved) << "the kernels' view of what was drained";
        EXPECT_EQ(header_committed, reserved) << "the next text starts behind the refused room";
    }
    c->printf_callback = nullptr;
    EXPECT_EQ(clReleaseContext(context), CL_SUCCESS);
}

TEST_F(opencl_enqueue, image_descriptors_sit_at_their_descriptor_index)
{
    /* Descriptors and property records go where the code names each image
     * (the library reads the properties by the same index), whatever the
     * argument order; an image the kernel never reads takes neither. */
    struct image_arg {
        uint32_t code, used, index;
    };
    const image_arg given[4] = {
        { 11, 1, 3 }, /* write-only image2d at index 3 */
        { 10, 1, 2 }, /* read-only at 2 */
        { 10, 0, 0 }, /* read-only, unread */
        { 10, 1, 0 }, /* read-only at 0 */
    };
    gles_binary_arg args[4] = {};
    for (int i = 0; i < 4; ++i) {
        args[i].code = given[i].code;
        args[i].used = (uint8_t)given[i].used;
        args[i].descriptor_index = given[i].index;
    }
    gles_binary_shader compiled = {};
    compiled.arg_count = 4;
    compiled.args = args;
    zcl_dispatch_layout layout;
    ASSERT_EQ(zcl_dispatch_layout_compute(&compiled, &layout), ZCL_OK);
    // A section needs room up to its highest used index, not for the number of images. Read-only
    // images sit at 0 and 2, which makes three descriptors with a gap, and the one writable image
    // at 3 makes four.
    EXPECT_EQ(layout.read_only_descriptors, 3u);
    EXPECT_EQ(layout.writable_descriptors, 4u);
    EXPECT_EQ(layout.samplers, 0u);
    EXPECT_GE(layout.attributes, layout.writable + 32 * 4);
    EXPECT_GE(layout.read_only_properties, layout.attributes + 8 * 4);
    zcl_binding_table *table = nullptr;
    ASSERT_EQ(zcl_binding_table_build(zcl_context_from(context)->cctx, layout, &compiled, &table), ZCL_OK);
    const zcl_binding_row *rows = table->rows;
    EXPECT_EQ(rows[0].type, ZCL_ROW_WRITE_IMAGE);
    EXPECT_EQ(rows[0].slots, 1u);
    // Index 3 gives 3 * 32 = 96 for the descriptor, 3 * 8 = 24 for the attribute and 3 * 28 for
    // the property record. Row 1, at index 2, lands at 64 and 56 in the same way.
    EXPECT_EQ(rows[0].descriptor[0], layout.writable + 96);
    EXPECT_EQ(rows[0].attribute[0], layout.attributes + 24);
    EXPECT_EQ(rows[0].properties, layout.writable_properties + 28 * 3);
    EXPECT_EQ(rows[1].descriptor[0], layout.read_only + 64);
    EXPECT_EQ(rows[1].properties, layout.read_only_properties + 56);
    // The unread image has index 0 as well, like the last argument. It must be skipped with offset
    // 0, or it would write over the descriptor that row 3 owns.
    EXPECT_EQ(rows[2].descriptor[0], 0u);
    EXPECT_EQ(rows[2].properties, 0u);
    EXPECT_EQ(rows[3].descriptor[0], layout.read_only);
    EXPECT_EQ(rows[3].properties, layout.read_only_properties);
    /* Each properties section holds its highest index. */
    EXPECT_GE(layout.writable_properties, layout.read_only_properties + 28 * 3);
    EXPECT_GE(layout.shader_state, layout.writable_properties + 28 * 4);
    zcl_binding_table_release(table);
}

TEST_F(opencl_enqueue, image_arguments_reach_the_job_as_properties_and_attribute_buffers)
{
    program = build("kernel void copy(read_only image2d_t src, write_only image2d_t dst, sampler_t s)\n"
                    "{ int2 p = (int2)(get_global_id(0), get_global_id(1));\n"
                    "  write_imagef(dst, p, read_imagef(src, s, p)); }\n");
    cl_int err = 1;
    cl_kernel k = clCreateKernel(program, "copy", &err);
    ASSERT_EQ(err, CL_SUCCESS);
    cl_image_format format = { CL_RGBA, CL_UNORM_INT8 };
    cl_image_desc desc = {};
    desc.image_type = CL_MEM_OBJECT_IMAGE2D;
    desc.image_width = 16;
    desc.image_height = 8;
    cl_mem src = clCreateImage(context, CL_MEM_READ_ONLY, &format, &desc, nullptr, &err);
    cl_mem dst = clCreateImage(context, CL_MEM_WRITE_ONLY, &format, &desc, nullptr, &err);
    cl_sampler sampler = clCreateSampler(context, CL_FALSE, CL_ADDRESS_NONE, CL_FILTER_NEAREST, &err);
    ASSERT_EQ(clSetKernelArg(k, 0, sizeof(cl_mem), &src), CL_SUCCESS);
    ASSERT_EQ(clSetKernelArg(k, 1, sizeof(cl_mem), &dst), CL_SUCCESS);
    ASSERT_EQ(clSetKernelArg(k, 2, sizeof(cl_sampler), &sampler), CL_SUCCESS);
    const size_t global[2] = { 16, 8 };
    ASSERT_EQ(clEnqueueNDRangeKernel(queue, k, 2, nullptr, global, nullptr, 0, nullptr, nullptr), CL_SUCCESS);
    ASSERT_EQ(clFinish(queue), CL_SUCCESS);

    zcl_device_kernel *dk = zcl_kernel_of(k)->devices[0];
    zcl_dispatch_state *ran = dk->pool->head->next;
    ASSERT_NE(ran, nullptr);
    const uint8_t *block = ran->first.block.cpu;
    const zcl_binding_row &read = ran->bindings->rows[0], &write = ran->bindings->rows[1];
    ASSERT_EQ(read.type, ZCL_ROW_READ_IMAGE);
    ASSERT_EQ(write.type, ZCL_ROW_WRITE_IMAGE);
    for (const zcl_binding_row *row : { &read, &write }) {
        const uint8_t *properties = block + row->properties;
        // The record starts with width and height in texels. Channel order and type are OpenCL's
        // own constants in 16 bits each, and the 4 at byte 16 is the size of a texel, four
        // channels of 8 bits.
        EXPECT_EQ(zcl_get32(properties), 16u);
        EXPECT_EQ(zcl_get32(properties + 4), 8u);
        EXPECT_EQ(zcl_get16(properties + 12), (uint16_t)CL_RGBA);
        EXPECT_EQ(zcl_get16(properties + 14), (uint16_t)CL_UNORM_INT8);
        EXPECT_EQ(zcl_get32(properties + 16), 4u);
    }
    /* The read-only slot holds the surface layer's texture descriptor of
     * the image: a 2D texture of the image's size whose entries point at
     * its surface. */
    const uint8_t *texture = block + read.descriptor[0];
    EXPECT_EQ(zcl_get32(texture) & 0x3FF, 34u) << "a 2D texture";
    EXPECT_NE(zcl_get32(texture) >> 10, 0u) << "the texture's hardware format";
    // The descriptor stores each size minus one, so 16 by 8 reads as 15 and 7. The writable
    // image's record further down does the same.
    EXPECT_EQ(zcl_get16(texture + 4), 15u);
    EXPECT_EQ(zcl_get16(texture + 6), 7u);
    EXPECT_NE(zcl_get64(texture + 16), 0u) << "the descriptor's entries";
    const uint8_t *record = block + write.descriptor[0];
    // Type and address share one 64-bit word: the low six bits hold the type, which works because
    // the address part is a multiple of 64.
    EXPECT_EQ(zcl_get64(record) & 0x3F, 5u);
    EXPECT_NE(zcl_get64(record) & ~0x3Full, 0u) << "the surface's address";
    EXPECT_EQ(zcl_get32(record + 8), 4u);
    EXPECT_EQ(zcl_get16(record + 18), 15u);
    EXPECT_EQ(zcl_get16(record + 20), 7u);
    EXPECT_EQ(zcl_get64(block + write.attribute[0]) & 0x3FF, 2u * dk->compiled->args[1].descriptor_index)
        << "attribute buffer 2 x the image's descriptor index";
    /* The section addresses the kernel finds them by. */
    const uint32_t properties_row = ran->bindings->arg_count + ZCL_BUILTIN_IMAGE_PROPERTIES_RO;
    EXPECT_EQ(ran->bindings->rows[properties_row].used, 0u) << "the kernel reads no built-ins";
    EXPECT_EQ(zcl_get64(block + 96), ran->first.block.gpu + ran->layout.read_only);
    EXPECT_EQ(block[17], 0x13u) << "a kernel with read-only image descriptors";
    EXPECT_EQ(clReleaseKernel(k), CL_SUCCESS);
    EXPECT_EQ(clReleaseSampler(sampler), CL_SUCCESS);
    EXPECT_EQ(clReleaseMemObject(src), CL_SUCCESS);
    EXPECT_EQ(clReleaseMemObject(dst), CL_SUCCESS);
}

TEST_F(opencl_enqueue, a_sub_buffer_argument_points_at_its_origin)
{
    program = build(enqueue_source);
    cl_int err = 1;
    cl_kernel k = clCreateKernel(program, "sized", &err);
    cl_uint align_bits = 0;
    ASSERT_EQ(clGetDeviceInfo(device, CL_DEVICE_MEM_BASE_ADDR_ALIGN, sizeof(align_bits), &align_bits, nullptr),
              CL_SUCCESS);
    // The alignment is reported in bits, while buffer regions are given in bytes: 1024 bits would
    // make an origin of 128. A smaller origin would be refused when the sub-buffer is created.
    const size_t origin = align_bits / 8;
    cl_mem root = clCreateBuffer(context, CL_MEM_READ_WRITE, origin * 4, nullptr, &err);
    cl_buffer_region region = { origin, origin };
    cl_mem sub = clCreateSubBuffer(root, CL_MEM_READ_WRITE, CL_BUFFER_CREATE_TYPE_REGION, &region, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    ASSERT_EQ(clSetKernelArg(k, 0, sizeof(cl_mem), &sub), CL_SUCCESS);
    const size_t global[1] = { 4 }, local[1] = { 4 };
    ASSERT_EQ(clEnqueueNDRangeKernel(queue, k, 1, nullptr, global, local, 0, nullptr, nullptr), CL_SUCCESS);
    ASSERT_EQ(clFinish(queue), CL_SUCCESS);
    zcl_device_kernel *dk = zcl_kernel_of(k)->devices[0];
    zcl_dispatch_state *ran = dk->pool->head->next;
    ASSERT_NE(ran, nullptr);
    // The backing is asked of the root, since the sub-buffer has no memory of its own. The address
    // the kernel gets must be the root's plus the origin, while the bound size is that of the
    // region and not of the root.
    zcl_mem_backing *backing = zcl_mem_get_backing(zcl_mem_from(root), zcl_context_from(context)->platform->device,
                                                   nullptr);
    EXPECT_EQ(zcl_get64(ran->first.block.cpu + ran->bindings->rows[0].offset),
              backing->ops->gpu_address(backing) + origin);
    EXPECT_EQ(dk->args[0].bound_size, origin);
    EXPECT_EQ(clReleaseKernel(k), CL_SUCCESS);
    EXPECT_EQ(clReleaseMemObject(sub), CL_SUCCESS);
    EXPECT_EQ(clReleaseMemObject(root), CL_SUCCESS);
}

TEST_F(opencl_enqueue, the_compiled_code_record_reaches_the_shader_state_and_the_push_area)
{
    /* 20 bytes of fast-access uniforms are three push words; the argument's
     * first four bytes are also pushed at offset 0. */
    kernel_fixture f = fixture_with_builtins();
    f.symbols[0].push_bytes = 4;
    f.fast_uniform_bytes = 3; /* 8-byte slots */
    f.preload = 0x0F80;
    zcl_device_kernel *dk = fixture_kernel(f);
    ASSERT_NE(dk, nullptr);
    zcl_ndrange range = { 1, 0, { 64, 1, 1 }, { 64, 1, 1 }, { 0, 0, 0 } };
    zcl_dispatch_state *state = nullptr;
    ASSERT_EQ(zcl_dispatch_take(dk, &range, &state), ZCL_OK);
    // The number of 8-byte slots sits above the preload bits: 3 << 15 is 0x18000, and with 0x0F80
    // the word is 0x18F80. The same three slots make the 24 push bytes checked next.
    EXPECT_EQ(zcl_get32(state->first.block.cpu + state->layout.shader_state + 48), 3u << 15 | 0x0F80u);
    EXPECT_EQ(state->layout.push_bytes, 24u);
    const zcl_binding_row &row = state->bindings->rows[0];
    EXPECT_EQ(row.used, 1);
    ASSERT_EQ(row.scatter_count, 1u);
    EXPECT_EQ(row.scatter[0].length, 4u);
    zcl_dispatch_state_release(state);
}

TEST_F(opencl_enqueue, values_are_placed_through_their_leaves_and_register_ranges)
{
    /* An argument of eight words at byte 16 of its buffer (or without an
     * address: pushed only), its first bytes pushed: each element is a
     * leaf with its own clipped part of the range, and every part reaches
     * the push area. */
    struct push_case {
        uint32_t push_bytes;
        bool addressed;
        uint32_t pieces;
        uint32_t last_length;
    };
    // The argument is made of 4-byte elements, and the pushed range is cut at their borders. 32
    // bytes give eight full pieces, 10 give 4 + 4 + 2, so the third piece is clipped to 2, and 8
    // give two full ones.
    const push_case cases[] = { { 32, true, 8, 4 }, { 10, true, 3, 2 }, { 8, false, 2, 4 } };
    for (const push_case &c : cases) {
        kernel_fixture f;
        f.symbols = { { "kernel_param_0", 32, 16, 0, c.push_bytes, c.addressed } };
        f.fast_uniform_bytes = 4;
        zcl_device_kernel *dk = fixture_kernel(f);
        ASSERT_NE(dk, nullptr);
        zcl_ndrange range = { 1, 0, { 64, 1, 1 }, { 64, 1, 1 }, { 0, 0, 0 } };
        zcl_dispatch_state *state = nullptr;
        ASSERT_EQ(zcl_dispatch_take(dk, &range, &state), ZCL_OK);
        const zcl_binding_row &row = state->bindings->rows[0];
        EXPECT_EQ(row.used, 1) << c.push_bytes;
        // An argument without an address has no place in the uniform buffer, and its row says so
        // with offset 0. Its value reaches the kernel through the scatter pieces alone.
        EXPECT_EQ(row.offset, c.addressed ? state->layout.ubo_data + 16 : 0u) << c.push_bytes;
        ASSERT_EQ(row.scatter_count, c.pieces) << c.push_bytes;
        for (uint32_t i = 0; i < c.pieces; ++i) {
            EXPECT_EQ(row.scatter[i].destination, state->layout.push + 4 * i);
            EXPECT_EQ(row.scatter[i].source_offset, 4 * i);
            EXPECT_EQ(row.scatter[i].length, i + 1 == c.pieces ? c.last_length : 4u);
        }
        uint8_t value[32];
        // The bytes run from 0xA0 to 0xBF, all different and none zero, so a piece copied to the
        // wrong place differs from the expected bytes and from the cleared memory.
        for (uint32_t i = 0; i < sizeof(value); ++i)
            value[i] = (uint8_t)(0xA0 + i);
        uint8_t *cpu = state->first.block.cpu;
        // Dispatch memory can hold older values, so both target areas are cleared before the
        // write. The 48 bytes of the uniform buffer are the 16 before the argument and its 32.
        memset(cpu + state->layout.push, 0, state->layout.push_bytes);
        memset(cpu + state->layout.ubo_data, 0, 48);
        zcl_binding_row_write(state->bindings, 0, &state->first, value, sizeof(value));
        const uint8_t zeros[32] = {};
        EXPECT_EQ(memcmp(cpu + state->layout.ubo_data + 16, c.addressed ? value : zeros, sizeof(value)), 0)
            << c.push_bytes;
        EXPECT_EQ(memcmp(cpu + state->layout.push, value, c.push_bytes), 0) << c.push_bytes;
        // With all 32 bytes pushed the area is full and there is no byte behind the range to look
        // at. In the other cases the first byte after it must still be zero, which catches a last
        // piece that was not clipped.
        if (c.push_bytes < state->layout.push_bytes) {
            EXPECT_EQ(cpu[state->layout.push + c.push_bytes], 0) << "nothing pushed past the range";
        }
        zcl_dispatch_state_release(state);
    }
}
