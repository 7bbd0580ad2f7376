/* The device queries: every answered entry through the entry point, the
 * stored answers, and the answers computed from the GPU properties of a
 * common context. */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "common_context/zuno_cctx.h"
#include "opencl/src/zuno_opencl_priv.h"

// Checks clGetDeviceInfo against three sources of the common context: none at all, the real one of
// the process, and a zeroed fake whose GPU properties a test sets. The source is installed with
// zcl_set_cctx_source and has to be reset to null afterwards, since it applies to the whole
// process. query asks for the size and then the value, and value_of and string_of build on it, so
// each answer read through them is also checked for a consistent size. The fake counts its
// references, which shows whether the queries give back what they take.
static cl_device_id the_device()
{
    cl_device_id device = nullptr;
    EXPECT_EQ(clGetDeviceIDs(nullptr, CL_DEVICE_TYPE_GPU, 1, &device, nullptr), CL_SUCCESS);
    return device;
}

/* A common context whose GPU properties the test sets. */
static cctx_context *fake_ctx;
// References taken and not yet given back; TearDown expects 0.
static int fake_refs;
static cctx_context *fake_acquire(void)
{
    // Only a context that is really handed out is counted, since a null result calls for no
    // release.
    if (fake_ctx)
        ++fake_refs;
    return fake_ctx;
}
static void fake_release(cctx_context *ctx)
{
    EXPECT_EQ(ctx, fake_ctx);
    --fake_refs;
}
static const zcl_cctx_source fake_source = { fake_acquire, fake_release };

// Puts a fake common context in place for each test and takes it away again. Tests may change its
// properties between queries through props().
class opencl_device_gpu : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Zeroed memory and not a created context: apart from the GPU properties set below, its
        // fields are zero, so it suits only code that reads little else.
        fake_ctx = static_cast<cctx_context *>(calloc(1, sizeof(cctx_context)));
        base_gpu_props &p = fake_ctx->base.gpu_props;
        p.gpu_id = 0x720;
        p.prop_6 = 800000;        /* kHz */
        p.prop_12 = 2ull << 30;   /* memory */
        p.prop_13 = 6;            /* log2 cache line */
        p.prop_14 = 18;           /* log2 cache size */
        p.prop_19 = 384;          /* threads per work group */
        // Six bits for six cores, in step with the mask and the count of the single core group
        // below.
        p.prop_25 = 0x3F;         /* shader cores */
        p.prop_60 = 1;            /* full coherency */
        p.group_count = 1;
        p.core_group_count = 1;
        p.core_groups[0].core_mask = 0x3F;
        p.core_groups[0].core_count = 6;
        zcl_set_cctx_source(&fake_source);
    }
    void TearDown() override
    {
        // The default source returns before the fake is freed, so that no later query can reach
        // freed memory through fake_source.
        zcl_set_cctx_source(nullptr);
        EXPECT_EQ(fake_refs, 0) << "every query releases the common context";
        free(fake_ctx);
        fake_ctx = nullptr;
    }
    base_gpu_props &props() { return fake_ctx->base.gpu_props; }
};

// Asks for the size with no buffer, then for the value with a buffer of just that size, and
// expects both calls to report the same size. A refused query gives an empty vector, and its code
// goes to err when the caller passes one.
static std::vector<uint8_t> query(cl_device_id device, cl_device_info name, cl_int *err = nullptr)
{
    size_t size = 0;
    cl_int e = clGetDeviceInfo(device, name, 0, nullptr, &size);
    if (err)
        *err = e;
    if (e != CL_SUCCESS)
        return {};
    std::vector<uint8_t> v(size);
    size_t again = 0;
    EXPECT_EQ(clGetDeviceInfo(device, name, size, v.data(), &again), CL_SUCCESS) << std::hex << name;
    EXPECT_EQ(again, size) << std::hex << name;
    return v;
}

// Reads the answer as a T. The size must match exactly; on a mismatch the test fails and a zero T
// comes back, so no bytes are read past a shorter answer.
template <typename T> static T value_of(cl_device_id device, cl_device_info name)
{
    std::vector<uint8_t> v = query(device, name);
    T t{};
    EXPECT_EQ(v.size(), sizeof(T)) << std::hex << name;
    if (v.size() == sizeof(T))
        memcpy(&t, v.data(), sizeof(T));
    return t;
}

static std::string string_of(cl_device_id device, cl_device_info name)
{
    std::vector<uint8_t> v = query(device, name);
    EXPECT_FALSE(v.empty());
    EXPECT_EQ(v.back(), 0) << std::hex << name;
    // The reported size of a string includes its terminating zero, which is left out of the
    // result.
    return std::string(v.begin(), v.end() - 1);
}

/* Every accepted name: the size query and the value query agree, a buffer
 * one byte short is refused untouched, and names outside the table are
 * invalid values. */
static void check_every_entry(cl_device_id device, bool with_gpu)
{
    std::vector<cl_device_info> names;
    // These are entries 0 to 90 of the table. The vendor's SVM name lies outside the run and is
    // added by hand as entry 92.
    for (cl_device_info n = 0x1000; n <= 0x105A; ++n)
        names.push_back(n);
    names.push_back(ZCL_DEVICE_SVM_CAPABILITIES_QXR);
    for (cl_device_info name : names) {
        uint32_t entry = name == ZCL_DEVICE_SVM_CAPABILITIES_QXR ? 92 : name - 0x1000;
        // The cache type and the local memory type are marked as computed in the table but need no
        // GPU, so they must answer even without a common context.
        bool computed = zcl_device_info_table[entry].kind == ZCL_INFO_KIND_COMPUTED &&
                        name != CL_DEVICE_GLOBAL_MEM_CACHE_TYPE && name != CL_DEVICE_LOCAL_MEM_TYPE;
        cl_int err = CL_SUCCESS;
        std::vector<uint8_t> v = query(device, name, &err);
        // Without a common context a computed entry cannot be answered and reports
        // CL_OUT_OF_HOST_MEMORY, already on the size query.
        if (computed && !with_gpu) {
            EXPECT_EQ(err, CL_OUT_OF_HOST_MEMORY) << std::hex << name;
            continue;
        }
        ASSERT_EQ(err, CL_SUCCESS) << std::hex << name;
        ASSERT_FALSE(v.empty()) << std::hex << name << ": every accepted entry has a value";
        // Four extra bytes and a fill pattern make any stray write visible, both from the refused
        // call and past the end of the accepted one.
        std::vector<uint8_t> small(v.size() + 4, 0xCD);
        // The vector was just asserted not to be empty, so the subtraction cannot wrap around.
        EXPECT_EQ(clGetDeviceInfo(device, name, v.size() - 1, small.data(), nullptr), CL_INVALID_VALUE)
            << std::hex << name;
        for (uint8_t b : small)
            ASSERT_EQ(b, 0xCD) << std::hex << name;
        EXPECT_EQ(clGetDeviceInfo(device, name, small.size(), small.data(), nullptr), CL_SUCCESS);
        EXPECT_EQ(memcmp(small.data(), v.data(), v.size()), 0) << std::hex << name;
        EXPECT_EQ(small[v.size()], 0xCD) << std::hex << name << ": nothing past the value";
    }
    // The first two names lie directly below and directly above the accepted run, which catches a
    // range check that is off by one.
    for (cl_device_info name : { 0x0FFF, 0x105B, 0x105E, 0x40B5, 0x40B7 }) {
        size_t size = 0;
        EXPECT_EQ(clGetDeviceInfo(device, name, 0, nullptr, &size), CL_INVALID_VALUE) << std::hex << name;
    }
}

/* A source that has no common context to give. */
static cctx_context *no_acquire(void)
{
    return nullptr;
}
// Fails the test if it is ever called: an acquire that returned null must not be followed by a
// release.
static void no_release(cctx_context *ctx)
{
    ADD_FAILURE() << "nothing was acquired";
    ZUNO_UNUSED(ctx);
}
static const zcl_cctx_source no_source = { no_acquire, no_release };

TEST(opencl_device, every_entry_without_a_common_context)
{
    zcl_set_cctx_source(&no_source);
    check_every_entry(the_device(), false);
    // Other tests depend on the default source, so it is put back here; check_every_entry may
    // return early on a failed ASSERT, but control still reaches this line.
    zcl_set_cctx_source(nullptr);
}

/* The default source: the process-wide common context on the simulated
 * device, created by the first query that needs the GPU and shared by every
 * later one. */
TEST(opencl_device, every_entry_with_the_process_common_context)
{
    cl_device_id device = the_device();
    check_every_entry(device, true);
    char name[64] = {};
    ASSERT_EQ(clGetDeviceInfo(device, CL_DEVICE_NAME, sizeof(name), name, nullptr), CL_SUCCESS);
    // This takes a reference of its own, which is the second one in the count expected below and
    // is given back at the end.
    cctx_context *ctx = cctx_get_or_create();
    ASSERT_NE(ctx, nullptr);
    EXPECT_STREQ(name, base_get_gpu_model_name(&ctx->base));
    /* Every query gave its reference back: the creation reference and ours. */
    EXPECT_EQ(ctx->ref.count, 2u);
    cctx_release(ctx);
}

TEST_F(opencl_device_gpu, every_entry_with_a_common_context)
{
    check_every_entry(the_device(), true);
}

TEST(opencl_device, device_handle_checks)
{
    size_t size = 0;
    EXPECT_EQ(clGetDeviceInfo(nullptr, CL_DEVICE_TYPE, 0, nullptr, &size), CL_INVALID_DEVICE);
    cl_platform_id platform = nullptr;
    ASSERT_EQ(clGetPlatformIDs(1, &platform, nullptr), CL_SUCCESS);
    // A platform handle is a live object of the wrong type, so a null check alone would not refuse
    // it.
    EXPECT_EQ(clGetDeviceInfo(reinterpret_cast<cl_device_id>(platform), CL_DEVICE_TYPE, 0, nullptr,
                              &size),
              CL_INVALID_DEVICE);
    /* The device is checked before the name. */
    EXPECT_EQ(clGetDeviceInfo(nullptr, 0x105B, 0, nullptr, &size), CL_INVALID_DEVICE);
}

TEST(opencl_device, stored_answers)
{
    cl_device_id device = the_device();
    // The cases are split by answer width because value_of insists on the exact size: a 4-byte
    // answer in the 8-byte table below would fail.
    struct u32_case { cl_device_info name; cl_uint value; };
    const u32_case u32_cases[] = {
        { CL_DEVICE_MAX_WORK_ITEM_DIMENSIONS, 3 }, { CL_DEVICE_ADDRESS_BITS, 64 },
        { CL_DEVICE_PREFERRED_VECTOR_WIDTH_CHAR, 16 }, { CL_DEVICE_PREFERRED_VECTOR_WIDTH_SHORT, 8 },
        { CL_DEVICE_PREFERRED_VECTOR_WIDTH_INT, 4 }, { CL_DEVICE_PREFERRED_VECTOR_WIDTH_LONG, 2 },
        { CL_DEVICE_PREFERRED_VECTOR_WIDTH_FLOAT, 4 },
        { CL_DEVICE_PREFERRED_VECTOR_WIDTH_DOUBLE, 0 }, /* no double precision */
        { CL_DEVICE_NATIVE_VECTOR_WIDTH_DOUBLE, 0 },
        { CL_DEVICE_PREFERRED_VECTOR_WIDTH_HALF, 8 }, { CL_DEVICE_NATIVE_VECTOR_WIDTH_HALF, 2 },
        { CL_DEVICE_NATIVE_VECTOR_WIDTH_CHAR, 4 }, { CL_DEVICE_NATIVE_VECTOR_WIDTH_SHORT, 2 },
        { CL_DEVICE_MAX_READ_IMAGE_ARGS, 128 }, { CL_DEVICE_MAX_WRITE_IMAGE_ARGS, 64 },
        { CL_DEVICE_MAX_READ_WRITE_IMAGE_ARGS, 64 }, { CL_DEVICE_IMAGE_SUPPORT, zcl_images_built },
        { CL_DEVICE_MAX_SAMPLERS, 16 }, { CL_DEVICE_MEM_BASE_ADDR_ALIGN, 1024 },
        { CL_DEVICE_MIN_DATA_TYPE_ALIGN_SIZE, 128 },
        { CL_DEVICE_GLOBAL_MEM_CACHE_TYPE, CL_READ_WRITE_CACHE },
        { CL_DEVICE_LOCAL_MEM_TYPE, CL_GLOBAL }, { CL_DEVICE_MAX_CONSTANT_ARGS, 8 },
        { CL_DEVICE_ERROR_CORRECTION_SUPPORT, 0 }, { CL_DEVICE_ENDIAN_LITTLE, 1 },
        { CL_DEVICE_AVAILABLE, 1 }, { CL_DEVICE_COMPILER_AVAILABLE, 1 },
        { CL_DEVICE_LINKER_AVAILABLE, 1 }, { CL_DEVICE_HOST_UNIFIED_MEMORY, 1 },
        { CL_DEVICE_PARTITION_MAX_SUB_DEVICES, 0 }, { CL_DEVICE_REFERENCE_COUNT, 1 },
        { CL_DEVICE_PREFERRED_INTEROP_USER_SYNC, 0 }, { CL_DEVICE_IMAGE_PITCH_ALIGNMENT, 64 },
        { CL_DEVICE_IMAGE_BASE_ADDRESS_ALIGNMENT, 32 },
        /* On-device queues. */
        { CL_DEVICE_QUEUE_ON_DEVICE_PREFERRED_SIZE, zcl_device_queues_built ? 0x200000u : 0u },
        { CL_DEVICE_QUEUE_ON_DEVICE_MAX_SIZE, zcl_device_queues_built ? 0x1000000u : 0u },
        { CL_DEVICE_MAX_ON_DEVICE_QUEUES, zcl_device_queues_built ? 1u : 0u },
        { CL_DEVICE_MAX_ON_DEVICE_EVENTS, zcl_device_queues_built ? 1024u : 0u },
        { CL_DEVICE_MAX_PIPE_ARGS, 16 },
        { CL_DEVICE_PIPE_MAX_ACTIVE_RESERVATIONS, 1 }, { CL_DEVICE_PIPE_MAX_PACKET_SIZE, 1024 },
        { CL_DEVICE_PREFERRED_GLOBAL_ATOMIC_ALIGNMENT, 0 },
    };
    for (const u32_case &c : u32_cases)
        EXPECT_EQ(value_of<cl_uint>(device, c.name), c.value) << std::hex << c.name;

    struct u64_case { cl_device_info name; cl_ulong value; };
    // Bit fields such as the device type and the floating-point configurations are 64 bits wide in
    // OpenCL, so they stand here with the cl_ulong answers.
    const u64_case u64_cases[] = {
        { CL_DEVICE_TYPE, CL_DEVICE_TYPE_GPU }, { CL_DEVICE_SINGLE_FP_CONFIG, 0x3F },
        { CL_DEVICE_DOUBLE_FP_CONFIG, 0 }, { CL_DEVICE_HALF_FP_CONFIG, 0x3F },
        { CL_DEVICE_MAX_CONSTANT_BUFFER_SIZE, 0x10000 }, { CL_DEVICE_LOCAL_MEM_SIZE, 0x8000 },
        { CL_DEVICE_EXECUTION_CAPABILITIES, CL_EXEC_KERNEL },
        { CL_DEVICE_QUEUE_PROPERTIES, CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE | CL_QUEUE_PROFILING_ENABLE },
        { CL_DEVICE_QUEUE_ON_DEVICE_PROPERTIES, zcl_device_queues_built ? 3u : 0u },
        { CL_DEVICE_PARTITION_AFFINITY_DOMAIN, 0 },
    };
    for (const u64_case &c : u64_cases)
        EXPECT_EQ(value_of<cl_ulong>(device, c.name), c.value) << std::hex << c.name;

    struct size_case { cl_device_info name; size_t value; };
    // These answers have the width of size_t and so are kept apart from the fixed 64-bit ones.
    const size_case size_cases[] = {
        { CL_DEVICE_IMAGE2D_MAX_WIDTH, 65536 }, { CL_DEVICE_IMAGE3D_MAX_DEPTH, 65536 },
        { CL_DEVICE_IMAGE_MAX_BUFFER_SIZE, 65536 }, { CL_DEVICE_IMAGE_MAX_ARRAY_SIZE, 2048 },
        { CL_DEVICE_MAX_PARAMETER_SIZE, 1024 }, { CL_DEVICE_PRINTF_BUFFER_SIZE, 0x100000 },
        { CL_DEVICE_MAX_GLOBAL_VARIABLE_SIZE, 0x10000 },
        { CL_DEVICE_GLOBAL_VARIABLE_PREFERRED_TOTAL_SIZE, 0 },
    };
    for (const size_case &c : size_cases)
        EXPECT_EQ(value_of<size_t>(device, c.name), c.value) << std::hex << c.name;

    EXPECT_EQ(value_of<cl_device_id>(device, CL_DEVICE_PARENT_DEVICE), nullptr);
    EXPECT_EQ(value_of<cl_device_partition_property>(device, CL_DEVICE_PARTITION_PROPERTIES), 0);
    cl_platform_id platform = nullptr;
    ASSERT_EQ(clGetPlatformIDs(1, &platform, nullptr), CL_SUCCESS);
    EXPECT_EQ(value_of<cl_platform_id>(device, CL_DEVICE_PLATFORM), platform);

    EXPECT_EQ(string_of(device, CL_DEVICE_VENDOR), "QXR");
    EXPECT_EQ(string_of(device, CL_DRIVER_VERSION), "2.0");
    EXPECT_EQ(string_of(device, CL_DEVICE_PROFILE), "FULL_PROFILE");
    EXPECT_EQ(string_of(device, CL_DEVICE_VERSION),
              "OpenCL 2.0 v1.v13a0-01rel0.8747z14uzu16za21da2d2ov252i4vo5r");
    EXPECT_EQ(string_of(device, CL_DEVICE_OPENCL_C_VERSION),
              "OpenCL C 2.0 v1.v13a0-01rel0.8747z14uzu16za21da2d2ov252i4vo5r");
    EXPECT_EQ(string_of(device, CL_DEVICE_BUILT_IN_KERNELS), "");
    std::string ext = string_of(device, CL_DEVICE_EXTENSIONS);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(ext.rfind("cl_khr_global_int32_base_atomics", 0), 0u);
    // 31 minus the leading zeros is the index of the highest set bit: a mask of 0x5 has 29 leading
    // zeros and gives 2. The mask must not be 0, for which the builtin has no defined result.
    const std::string last = zcl_extension_name(31 - __builtin_clz(zcl_device_extension_mask()));
    // Stops the test before the subtraction in the next check could wrap around.
    ASSERT_GE(ext.size(), last.size());
    EXPECT_EQ(ext.substr(ext.size() - last.size()), last) << "no trailing space";
    /* Extensions whose functions are not built are not named. */
    const struct { const char *name; bool built; } withheld[] = {
        { "cl_khr_egl_image", zcl_egl_images_built },
        { "cl_qxr_import_memory", zcl_memory_import_built },
        { "cl_qxr_shared_virtual_memory", zcl_qxr_svm_built },
    };
    // The added spaces let the first name of the list match as well, and the space before the
    // searched name keeps it from matching in the middle of another. A name must be present
    // exactly when its functions are built.
    for (const auto &w : withheld)
        EXPECT_EQ((" " + ext + " ").find(std::string(" ") + w.name) != std::string::npos, w.built)
            << w.name;
}

TEST(opencl_device, info_table_rows_answer_their_own_entries)
{
    // The position in the table fixes the name, so a row that is inserted or dropped shifts the
    // others and shows up here. Entry 92 is the exception to the rule of 0x1000 plus the index.
    for (uint32_t entry = 0; entry < ZCL_DEVICE_INFO_ENTRIES; ++entry) {
        const zcl_device_info_row &row = zcl_device_info_table[entry];
        uint32_t expected = entry == 92 ? ZCL_DEVICE_SVM_CAPABILITIES_QXR : 0x1000 + entry;
        EXPECT_EQ(row.name, expected) << entry;
        EXPECT_LE(row.kind, (uint32_t)ZCL_INFO_KIND_STRING) << entry;
        if (row.kind == ZCL_INFO_KIND_VALUE) {
            EXPECT_TRUE(row.size == 4 || row.size == 8 || row.size == sizeof(size_t)) << entry;
            // A 4-byte answer has no room for the upper half of the 64-bit value field, so that
            // half must be zero.
            EXPECT_TRUE(row.size == 8 || row.value <= 0xFFFFFFFFull) << entry << ": the value fits";
        } else if (row.kind == ZCL_INFO_KIND_STRING) {
            // The stored size counts the terminating zero and has to be kept in step when a text
            // changes.
            EXPECT_EQ(row.size, strlen(row.text) + 1) << entry;
        } else if (row.kind == ZCL_INFO_KIND_NONE) {
            EXPECT_EQ(row.size, 0u) << entry;
        }
    }
}

TEST_F(opencl_device_gpu, computed_answers)
{
    cl_device_id device = the_device();
    EXPECT_EQ(value_of<cl_uint>(device, CL_DEVICE_VENDOR_ID), 0x720u);
    EXPECT_EQ(value_of<cl_uint>(device, CL_DEVICE_MAX_COMPUTE_UNITS), 6u);
    EXPECT_EQ(value_of<size_t>(device, CL_DEVICE_MAX_WORK_GROUP_SIZE), 384u);
    // Three values come back in one answer, so value_of does not fit and the bytes are copied out
    // by hand.
    std::vector<uint8_t> sizes = query(device, CL_DEVICE_MAX_WORK_ITEM_SIZES);
    ASSERT_EQ(sizes.size(), 3 * sizeof(size_t));
    size_t s[3];
    memcpy(s, sizes.data(), sizeof(s));
    EXPECT_EQ(s[0], 384u);
    EXPECT_EQ(s[1], 384u);
    EXPECT_EQ(s[2], 384u);
    // The properties set in SetUp explain these numbers: 800000 kHz are 800 MHz, a shift of 6
    // gives lines of 1 << 6 = 64 bytes, and a shift of 18 gives a cache of 1 << 18 bytes, which is
    // 256 KiB.
    EXPECT_EQ(value_of<cl_uint>(device, CL_DEVICE_MAX_CLOCK_FREQUENCY), 800u);
    EXPECT_EQ(value_of<cl_uint>(device, CL_DEVICE_GLOBAL_MEM_CACHELINE_SIZE), 64u);
    EXPECT_EQ(value_of<cl_ulong>(device, CL_DEVICE_GLOBAL_MEM_CACHE_SIZE), 256u * 1024);
    EXPECT_EQ(value_of<size_t>(device, CL_DEVICE_PROFILING_TIMER_RESOLUTION), 1000u);
    EXPECT_EQ(string_of(device, CL_DEVICE_NAME), "Zuno-P5");
}

TEST_F(opencl_device_gpu, memory_sizes_follow_the_gpu_memory)
{
    cl_device_id device = the_device();
    struct mem_case { uint64_t memory; cl_ulong max_alloc; cl_ulong global; };
    // The largest allocation is a quarter of the memory, rounded down: 0x20000003 still gives
    // 0x8000000, and one byte more gives 0x8000001. Memory counts only up to 4 GiB, so 16 GiB
    // answer like 4 GiB, with allocations of at most 1 GiB.
    const mem_case cases[] = {
        { 512ull << 20, 0x8000000, 512ull << 20 },
        { 0x20000003ull, 0x8000000, 0x20000003ull },
        { 0x20000004ull, 0x8000001, 0x20000004ull },
        { 2ull << 30, 0x20000000, 2ull << 30 },
        { 4ull << 30, 0x40000000, 4ull << 30 },
        { 16ull << 30, 0x40000000, 4ull << 30 }, /* never beyond 4 GiB */
    };
    for (const mem_case &c : cases) {
        // The property changes between queries on the same device, so these answers have to be
        // worked out on each query and cannot be kept from the first.
        props().prop_12 = c.memory;
        EXPECT_EQ(value_of<cl_ulong>(device, CL_DEVICE_MAX_MEM_ALLOC_SIZE), c.max_alloc) << c.memory;
        EXPECT_EQ(value_of<cl_ulong>(device, CL_DEVICE_GLOBAL_MEM_SIZE), c.global) << c.memory;
    }
}

TEST_F(opencl_device_gpu, svm_capabilities_follow_the_coherency)
{
    cl_device_id device = the_device();
    struct svm_case { uint32_t mode; cl_ulong caps; uint32_t coherency_class; };
    // 11 is 1 + 2 + 8: coarse-grained buffers, fine-grained buffers and atomics, without
    // fine-grained system memory. Only mode 1 gives it; the others keep coarse-grained buffers
    // alone. Mode 0 still differs from modes 2 and 31 in its coherency class.
    const svm_case cases[] = { { 1, 11, 2 }, { 0, 1, 1 }, { 2, 1, 0 }, { 31, 1, 0 } };
    for (const svm_case &c : cases) {
        props().prop_60 = c.mode;
        /* No capability while the SVM functions are not built. */
        EXPECT_EQ(value_of<cl_ulong>(device, CL_DEVICE_SVM_CAPABILITIES), zcl_svm_built ? c.caps : 0)
            << c.mode;
        // The vendor's name gives the same capabilities as the standard one but depends on a build
        // switch of its own.
        EXPECT_EQ(value_of<cl_ulong>(device, ZCL_DEVICE_SVM_CAPABILITIES_QXR),
                  zcl_qxr_svm_built ? c.caps : 0)
            << c.mode;
        EXPECT_EQ(zcl_device_coherency_class(fake_ctx), c.coherency_class) << c.mode;
    }
}

TEST_F(opencl_device_gpu, shifts_the_answer_cannot_hold_give_zero)
{
    cl_device_id device = the_device();
    // A shift of 40 would fit in 64 bits but not in the 32-bit line size, and 200 exceeds even the
    // 64-bit cache size. Shifting by the full width or more is undefined in C++, so the shift has
    // to be checked before it is used.
    props().prop_13 = 40;
    props().prop_14 = 200;
    EXPECT_EQ(value_of<cl_uint>(device, CL_DEVICE_GLOBAL_MEM_CACHELINE_SIZE), 0u);
    EXPECT_EQ(value_of<cl_ulong>(device, CL_DEVICE_GLOBAL_MEM_CACHE_SIZE), 0u);
}

TEST_F(opencl_device_gpu, core_span_is_the_highest_core_plus_one)
{
    // The span depends on the highest set bit, not on the number of bits: 0x11 has two cores, at
    // positions 0 and 4, and a span of 5. An empty mask gives 0, and bit 63 gives the full 64.
    const std::pair<uint64_t, uint32_t> cases[] = {
        { 0, 0 }, { 1, 1 }, { 0xF, 4 }, { 0x11, 5 }, { 1ull << 63, 64 },
    };
    for (const auto &c : cases) {
        props().prop_25 = c.first;
        EXPECT_EQ(zcl_device_core_span(fake_ctx), c.second) << c.first;
    }
}

TEST_F(opencl_device_gpu, device_name_fills_only_a_buffer_that_holds_it)
{
    zcl_platform *platform = zcl_platform_get();
    ASSERT_NE(platform, nullptr);
    zcl_device *device = platform->device;
    char buffer[16];
    // The fill character shows whether the call that is one byte short wrote anything at the start
    // of the buffer.
    memset(buffer, '#', sizeof(buffer));
    // This calls the device's own operation directly, below clGetDeviceInfo and its size check.
    // The name has 7 characters, so 7 bytes lack room for the terminating zero and nothing may be
    // written, not even a shortened name.
    zcl_device_ops_of(device)->name(device, buffer, 7); /* "Zuno-P5" needs 8 */
    EXPECT_EQ(buffer[0], '#');
    zcl_device_ops_of(device)->name(device, buffer, 8);
    EXPECT_STREQ(buffer, "Zuno-P5");
}
