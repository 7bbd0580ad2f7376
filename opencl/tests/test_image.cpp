/* Images, samplers and pipes: the format table and its words, creation
 * checks in order, queries, the sampler descriptors and the pipe control
 * block. Transfers are in test_image_transfer.cpp. */
#include <gtest/gtest.h>

#include <string.h>
#include <set>
#include <utility>
#include <vector>

#include "opencl/compiler/zuno_clcc_shared.h"
#include "opencl/src/zuno_opencl_priv.h"
#include "opencl/tests/image_test_util.h"
#include "surface/include/zuno_cobj_format.h"
#include "surface/include/zuno_cobj_surface.h"

namespace {

// Fixture that gives each test its own context on the first GPU device, with helpers that read
// reference counts and image properties through the public API. Tests compare those counts before
// and after a call to see whether an object still holds another, so a new test should release what
// it creates before its last comparison.
class opencl_image : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(clGetDeviceIDs(nullptr, CL_DEVICE_TYPE_GPU, 1, &device, nullptr), CL_SUCCESS);
        cl_int err;
        context = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
        ASSERT_NE(context, nullptr);
    }
    void TearDown() override { EXPECT_EQ(clReleaseContext(context), CL_SUCCESS); }
    // The count starts at 0, so a failed query yields 0 besides the recorded failure. The value
    // includes whatever references existing objects hold on the context, so it is meant for
    // comparison with an earlier reading and not with a fixed number.
    cl_uint context_refs()
    {
        cl_uint n = 0;
        EXPECT_EQ(clGetContextInfo(context, CL_CONTEXT_REFERENCE_COUNT, sizeof(n), &n, nullptr), CL_SUCCESS);
        return n;
    }
    cl_uint mem_refs(cl_mem mem)
    {
        cl_uint n = 0;
        EXPECT_EQ(clGetMemObjectInfo(mem, CL_MEM_REFERENCE_COUNT, sizeof(n), &n, nullptr), CL_SUCCESS);
        return n;
    }
    // T must be exactly the type the query returns, because the reported size is compared with
    // sizeof(T). Widths, heights, pitches and array sizes are read as size_t, the mip level count
    // as cl_uint and the buffer as cl_mem. The query name is printed on failure, since many calls
    // share these two checks.
    template <typename T> T image_info(cl_mem image, cl_image_info name)
    {
        T value{};
        size_t size = 0;
        EXPECT_EQ(clGetImageInfo(image, name, sizeof(value), &value, &size), CL_SUCCESS) << name;
        EXPECT_EQ(size, sizeof(value)) << name;
        return value;
    }
    cl_device_id device = nullptr;
    cl_context context = nullptr;
};

/* ---- Format table ---- */

uint32_t mask_bits(uint32_t access)
{
    uint32_t m = 0;
    for (uint32_t kind = 1; kind <= 6; ++kind)
        m |= access << (3 * kind);
    return m;
}

// Walks the device's whole format table and holds each row against the surface layer: the row's
// reading word must exist, agree on texel size, be linear, and lead back to an equivalent format.
TEST(opencl_image_formats, every_row_is_valid_and_its_words_round_trip)
{
    uint32_t count = 0;
    const zcl_image_format_row *rows = zcl_device_image_formats(&count);
    // The table length is fixed here on purpose, so adding or removing a row means changing this
    // number too. It is an assertion because the loop below depends on the count.
    ASSERT_EQ(count, 71u);
    // The access masks a row may carry. The first three treat the six kinds alike, with access
    // values 7, 1 and 6. The last is the full mask with the field of kind 2, bits 6 to 8, cleared,
    // which gives 0x1FFE38.
    const std::set<uint32_t> masks = { mask_bits(7), mask_bits(1), mask_bits(6), mask_bits(7) & ~(7u << 6) };
    std::set<std::pair<uint32_t, uint32_t>> seen;
    for (uint32_t i = 0; i < count; ++i) {
        const zcl_image_format f = { rows[i].order, rows[i].type };
        SCOPED_TRACE(testing::Message() << "row " << i << " order " << f.order << " type " << f.type);
        EXPECT_TRUE(zcl_image_format_valid(f));
        // insert reports false in its second member when the pair is already in the set, so a
        // repeated row fails at its second appearance.
        EXPECT_TRUE(seen.insert({ f.order, f.type }).second) << "a pair is listed once";
        EXPECT_EQ(masks.count(rows[i].access_mask), 1u);
        EXPECT_LE(rows[i].class_word, 2u);
        uint64_t read = zcl_image_format_word(f, ZCL_FORMAT_WORD_READ);
        ASSERT_NE(read, 0u) << "the surface layer has the reading word";
        /* The surface's texel is the element the API reports. */
        EXPECT_EQ(cobj_format_get_bits_per_block(read, 0), zcl_image_element_size(f) * 8);
        EXPECT_EQ(cobj_format_layout(read), (uint32_t)COBJ_LAYOUT_LINEAR);
        // Starts at values unlike the row's own, so a conversion that reports success without
        // writing its result does not pass for a match.
        zcl_image_format back = { 99, 99 };
        ASSERT_EQ(zcl_image_format_from_word(read, &back), 0u);
        // Several formats may share a word, so the test does not ask for the same order and type
        // back. It turns the recovered format into a word again and compares the low 21 bits of
        // both.
        EXPECT_EQ(zcl_image_format_word(back, ZCL_FORMAT_WORD_READ) & ((1ull << 21) - 1), read & ((1ull << 21) - 1));
        /* Fills can write every format. */
        const uint32_t color[4] = { 0x3F000000, 0x3F000000, 0x3F000000, 0x3F800000 };
        // Sixteen bytes hold the widest texel, four channels of 32 bits.
        uint8_t texel[16];
        EXPECT_EQ(zcl_fill_pack_color(f, color, texel), 0u);
    }
    // A word of 0 names no format. The conversion has to return its error code and leave the
    // caller's struct as it was, which the preset order of 7 shows.
    zcl_image_format untouched = { 7, 7 };
    EXPECT_EQ(zcl_image_format_from_word(0, &untouched), 13u);
    EXPECT_EQ(untouched.order, 7u);
}

// Element size and validity are separate answers. An invalid pair can still have a size, as RGB
// with FLOAT gives 4 and BGRA with UNORM_INT16 gives 8, so a nonzero size must not be taken as
// proof that a format is usable. The unknown order 20 gives 0.
TEST(opencl_image_formats, element_sizes_and_validity)
{
    struct row {
        uint32_t order, type;
        bool valid;
        uint32_t element;
    };
    // Packed types give the size of the whole texel, not of one channel: RGB with UNORM_SHORT_565
    // is 2 bytes, while RGB with UNORM_INT8 is three channels of one byte each. DEPTH_STENCIL with
    // FLOAT takes 8 bytes.
    const row rows[] = {
        { CLCC_RGBA, CLCC_UNORM_INT8, true, 4 },     { CLCC_RGBA, CLCC_FLOAT, true, 16 },
        { CLCC_RGB, CLCC_UNORM_INT8, true, 3 },      { CLCC_RGB, CLCC_UNORM_SHORT_565, true, 2 },
        { CLCC_RGB, CLCC_UNORM_INT_101010, true, 4 }, { CLCC_RGB, CLCC_FLOAT, false, 4 },
        { CLCC_RGBx, CLCC_UNORM_SHORT_555, true, 2 }, { CLCC_BGRA, CLCC_UNORM_INT16, false, 8 },
        { CLCC_ARGB, CLCC_SIGNED_INT8, true, 4 },    { CLCC_INTENSITY, CLCC_HALF_FLOAT, true, 2 },
        { CLCC_LUMINANCE, CLCC_SIGNED_INT8, false, 1 }, { CLCC_sRGBA, CLCC_UNORM_INT16, false, 8 },
        { CLCC_ABGR, CLCC_UNORM_INT8, true, 4 },     { CLCC_RG, CLCC_UNSIGNED_INT32, true, 8 },
        { CLCC_DEPTH_STENCIL, CLCC_FLOAT, true, 8 }, { 20, CLCC_FLOAT, false, 0 },
    };
    for (const row &r : rows) {
        EXPECT_EQ(zcl_image_format_valid({ r.order, r.type }), r.valid) << r.order << "/" << r.type;
        EXPECT_EQ(zcl_image_element_size({ r.order, r.type }), r.element) << r.order << "/" << r.type;
    }
}

/* The lists the device gives for a usage and an image kind. */
TEST_F(opencl_image, supported_formats_follow_access_and_kind)
{
    // Uses the usual two calls: the first asks for the count with no output array, the second
    // fills a vector of that length. The result is a set so that the expectations below can look
    // up pairs without depending on the order of the list.
    auto list = [&](cl_mem_flags flags, cl_mem_object_type type) {
        cl_uint n = 0;
        EXPECT_EQ(clGetSupportedImageFormats(context, flags, type, 0, nullptr, &n), CL_SUCCESS);
        std::vector<cl_image_format> formats(n);
        // An empty list is not fetched. The call refuses zero entries together with a non-null
        // array, and data() of an empty vector is not guaranteed to be null.
        if (n) {
            EXPECT_EQ(clGetSupportedImageFormats(context, flags, type, n, formats.data(), nullptr), CL_SUCCESS);
        }
        std::set<std::pair<cl_uint, cl_uint>> out;
        for (const cl_image_format &f : formats)
            out.insert({ f.image_channel_order, f.image_channel_data_type });
        EXPECT_EQ(out.size(), n) << "no pair twice";
        return out;
    };
    auto rw2d = list(CL_MEM_READ_WRITE, CL_MEM_OBJECT_IMAGE2D);
    auto ro2d = list(CL_MEM_READ_ONLY, CL_MEM_OBJECT_IMAGE2D);
    auto wo3d = list(CL_MEM_WRITE_ONLY, CL_MEM_OBJECT_IMAGE3D);
    // Flags of 0 mean read-write, the OpenCL default, so this is the 3D counterpart of the first
    // list.
    auto rw3d = list(0, CL_MEM_OBJECT_IMAGE3D);
    EXPECT_TRUE(rw2d.count({ CL_RGBA, CL_UNORM_INT8 }));
    // sRGBA can be read but not written. It is therefore absent from the read-write list and from
    // the write-only 3D list below, yet present in the read-only one.
    EXPECT_FALSE(rw2d.count({ CL_sRGBA, CL_UNORM_INT8 }));
    EXPECT_TRUE(ro2d.count({ CL_sRGBA, CL_UNORM_INT8 }));
    // The two CL_A types behave in opposite ways: UNORM_INT8 is offered for reading and missing
    // for writing, while FLOAT is missing for reading and offered for writing to 3D images.
    EXPECT_TRUE(ro2d.count({ CL_A, CL_UNORM_INT8 }));
    EXPECT_FALSE(ro2d.count({ CL_A, CL_FLOAT }));
    EXPECT_TRUE(ro2d.count({ CL_DEPTH, CL_FLOAT }));
    // Depth formats are offered for 2D images and not for 3D ones, which matches the creation rows
    // for depth images further down.
    EXPECT_FALSE(rw3d.count({ CL_DEPTH, CL_FLOAT }));
    EXPECT_FALSE(wo3d.count({ CL_sRGBA, CL_UNORM_INT8 }));
    EXPECT_FALSE(wo3d.count({ CL_sRGB, CL_UNORM_INT8 }));
    EXPECT_FALSE(wo3d.count({ CL_DEPTH, CL_UNORM_INT16 }));
    EXPECT_TRUE(wo3d.count({ CL_A, CL_FLOAT }));
    EXPECT_FALSE(wo3d.count({ CL_A, CL_UNORM_INT8 }));
    // Buffers and pipes are known object types without image formats, so the call succeeds with a
    // count of 0. The unknown type in the table below is an error instead.
    EXPECT_TRUE(list(CL_MEM_READ_WRITE, CL_MEM_OBJECT_BUFFER).empty());
    EXPECT_TRUE(list(CL_MEM_READ_WRITE, CL_MEM_OBJECT_PIPE).empty());

    /* A short list gets the first entries; the count is the whole. */
    cl_image_format two[3] = {};
    cl_uint n = 0;
    ASSERT_EQ(clGetSupportedImageFormats(context, CL_MEM_READ_WRITE, CL_MEM_OBJECT_IMAGE2D, 2, two, &n), CL_SUCCESS);
    EXPECT_EQ(n, rw2d.size());
    EXPECT_EQ(two[2].image_channel_order, 0u);
    struct bad {
        cl_context ctx;
        cl_mem_flags flags;
        cl_mem_object_type type;
        cl_uint entries;
        cl_image_format *out;
        cl_int code;
    };
    // Each row breaks one argument rule: no context, two access flags that exclude each other, an
    // unknown object type, and an array given with zero entries.
    const bad bads[] = {
        { nullptr, 0, CL_MEM_OBJECT_IMAGE2D, 0, nullptr, CL_INVALID_CONTEXT },
        { context, CL_MEM_READ_ONLY | CL_MEM_WRITE_ONLY, CL_MEM_OBJECT_IMAGE2D, 0, nullptr, CL_INVALID_VALUE },
        { context, 0, 0x10F8, 0, nullptr, CL_INVALID_VALUE },
        { context, 0, CL_MEM_OBJECT_IMAGE2D, 0, two, CL_INVALID_VALUE },
    };
    for (const bad &b : bads)
        EXPECT_EQ(clGetSupportedImageFormats(b.ctx, b.flags, b.type, b.entries, b.out, nullptr), b.code);
}

/* ---- Creation ---- */

TEST_F(opencl_image, creation_checks_run_in_order)
{
    // Static storage starts zeroed and stays valid for every image that uses it as host memory.
    // One row also passes its address as a cl_mem, giving a readable pointer at which no memory
    // object lives.
    static uint8_t host[1 << 16];
    cl_mem small = clCreateBuffer(context, 0, 100, nullptr, nullptr);
    cl_mem big = clCreateBuffer(context, 0, 1 << 16, nullptr, nullptr);
    cl_mem wo_buffer = clCreateBuffer(context, CL_MEM_WRITE_ONLY, 1 << 16, nullptr, nullptr);
    ASSERT_TRUE(small && big && wo_buffer);
    const cl_image_format rgba8 = { CL_RGBA, CL_UNORM_INT8 };
    // The descriptor is a static local of the lambda, so the returned pointer is still valid when
    // clCreateImage reads it. The result is a 16 by 8 RGBA image that serves as the parent for the
    // view rows.
    cl_mem source = clCreateImage(context, 0, &rgba8, [] {
        static cl_image_desc d = desc_of(CL_MEM_OBJECT_IMAGE2D, 16, 8);
        return &d;
    }(), nullptr, nullptr);
    ASSERT_NE(source, nullptr);
    struct row {
        const char *what;
        cl_image_format format;
        cl_image_desc desc;
        cl_mem_flags flags;
        void *host;
        cl_int code;
    };
    // Takes the descriptor by value, so the shared bases below stay unchanged. The object can be a
    // buffer or, for views of an image, the parent image, since both go in through the same field.
    auto with = [](cl_image_desc d, size_t row, size_t slice, cl_mem object) {
        d.image_row_pitch = row;
        d.image_slice_pitch = slice;
        d.buffer = object;
        return d;
    };
    // Mipmapped images are not accepted, and a level count of just 1 is already enough for a
    // refusal; the base descriptors leave the field at 0.
    auto mips = [](cl_image_desc d) {
        d.num_mip_levels = 1;
        return d;
    };
    // At 4 bytes per texel a row of d2 is 16 * 4 = 64 bytes. A pitch of 60 is therefore too short,
    // 66 is long enough but no multiple of 4, and 80 is accepted with a host pointer. On a buffer
    // the same 80 is refused, while a pitch of 0 works.
    const cl_image_desc d2 = desc_of(CL_MEM_OBJECT_IMAGE2D, 16, 8);
    // A row of d3 is 8 * 4 = 32 bytes and a slice is 4 * 32 = 128. A slice pitch of 100 is too
    // small, 136 is large enough but no multiple of the row pitch, and 160 is five whole rows and
    // passes.
    const cl_image_desc d3 = desc_of(CL_MEM_OBJECT_IMAGE3D, 8, 4, 2);
    // Each layer of a 1D array is a single row, here 64 bytes. A slice pitch of 96 is one and a
    // half rows and is refused; 128 is two rows and passes.
    const cl_image_desc a1 = desc_of(CL_MEM_OBJECT_IMAGE1D_ARRAY, 16, 0, 0, 3);
    const cl_image_desc b1 = desc_of(CL_MEM_OBJECT_IMAGE1D_BUFFER, 16);
    // The sRGBA view rows use CL_MEM_READ_ONLY because that format cannot be written; otherwise
    // the format itself could cause the refusal. In the row for a buffer that is too small, 128
    // texels make a 512-byte row, so 128 rows fill the 65536 bytes of big exactly and the 129th
    // does not fit. In the overflow row, SIZE_MAX / 2 texels times 4 bytes exceeds size_t, and the
    // result must be a size error and not a wrapped pitch. The limit rows ask for one more than
    // 65536 texels or 2048 layers.
    const row rows[] = {
        { "plain 2D", rgba8, d2, 0, nullptr, CL_SUCCESS },
        { "order out of range", { 0x10C4, CL_UNORM_INT8 }, d2, 0, nullptr, CL_INVALID_IMAGE_FORMAT_DESCRIPTOR },
        { "type out of range", { CL_RGBA, 0x10DF }, d2, 0, nullptr, CL_INVALID_IMAGE_FORMAT_DESCRIPTOR },
        { "RGB float", { CL_RGB, CL_FLOAT }, d2, 0, nullptr, CL_INVALID_IMAGE_FORMAT_DESCRIPTOR },
        { "RGB 565", { CL_RGB, CL_UNORM_SHORT_565 }, d2, 0, nullptr, CL_SUCCESS },
        { "type beyond pipes", rgba8, desc_of(0x10F8, 4, 4), 0, nullptr, CL_INVALID_IMAGE_DESCRIPTOR },
        { "width 0", rgba8, desc_of(CL_MEM_OBJECT_IMAGE2D, 0, 4), 0, nullptr, CL_INVALID_IMAGE_SIZE },
        { "3D depth 0", rgba8, desc_of(CL_MEM_OBJECT_IMAGE3D, 4, 4, 0), 0, nullptr, CL_INVALID_IMAGE_SIZE },
        { "array size 0", rgba8, desc_of(CL_MEM_OBJECT_IMAGE1D_ARRAY, 4), 0, nullptr, CL_INVALID_IMAGE_SIZE },
        { "1D ignores height", rgba8, desc_of(CL_MEM_OBJECT_IMAGE1D, 4, 0), 0, nullptr, CL_SUCCESS },
        { "mip levels", rgba8, mips(d2), 0, nullptr, CL_INVALID_IMAGE_DESCRIPTOR },
        { "1D buffer without buffer", rgba8, b1, 0, nullptr, CL_INVALID_IMAGE_DESCRIPTOR },
        { "1D buffer on an image", rgba8, with(b1, 0, 0, source), 0, nullptr, CL_INVALID_IMAGE_DESCRIPTOR },
        { "1D buffer", rgba8, with(b1, 0, 0, big), 0, nullptr, CL_SUCCESS },
        { "view of another type", { CL_RGBA, CL_UNORM_INT16 }, with(d2, 0, 0, source), 0, nullptr,
          CL_INVALID_IMAGE_FORMAT_DESCRIPTOR },
        { "view of another size", { CL_sRGBA, CL_UNORM_INT8 }, with(desc_of(CL_MEM_OBJECT_IMAGE2D, 16, 4), 0, 0, source),
          CL_MEM_READ_ONLY, nullptr, CL_INVALID_IMAGE_FORMAT_DESCRIPTOR },
        { "view of an unpaired order", { CL_BGRA, CL_UNORM_INT8 }, with(d2, 0, 0, source), 0, nullptr,
          CL_INVALID_IMAGE_FORMAT_DESCRIPTOR },
        { "sRGB view", { CL_sRGBA, CL_UNORM_INT8 }, with(d2, 0, 0, source), CL_MEM_READ_ONLY, nullptr, CL_SUCCESS },
        { "2D on a dead handle", rgba8, with(d2, 0, 0, reinterpret_cast<cl_mem>(host)), 0, nullptr,
          CL_INVALID_IMAGE_DESCRIPTOR },
        { "bad flags", rgba8, d2, CL_MEM_READ_ONLY | CL_MEM_WRITE_ONLY, nullptr, CL_INVALID_VALUE },
        { "read-write on a write-only buffer", rgba8, with(b1, 0, 0, wo_buffer), CL_MEM_READ_WRITE, nullptr,
          CL_INVALID_VALUE },
        { "host pointer bits on a buffer", rgba8, with(b1, 0, 0, big), CL_MEM_COPY_HOST_PTR, host, CL_INVALID_VALUE },
        { "pointer without a mode", rgba8, d2, 0, host, CL_INVALID_HOST_PTR },
        { "mode without a pointer", rgba8, d2, CL_MEM_USE_HOST_PTR, nullptr, CL_INVALID_HOST_PTR },
        { "row pitch without a pointer", rgba8, with(d2, 64, 0, nullptr), 0, nullptr, CL_INVALID_IMAGE_SIZE },
        { "row pitch below the row", rgba8, with(d2, 60, 0, nullptr), CL_MEM_COPY_HOST_PTR, host,
          CL_INVALID_IMAGE_SIZE },
        { "row pitch off the texel", rgba8, with(d2, 66, 0, nullptr), CL_MEM_COPY_HOST_PTR, host,
          CL_INVALID_IMAGE_SIZE },
        { "row pitch with a pointer", rgba8, with(d2, 80, 0, nullptr), CL_MEM_COPY_HOST_PTR, host, CL_SUCCESS },
        { "slice pitch below", rgba8, with(d3, 0, 100, nullptr), CL_MEM_USE_HOST_PTR, host, CL_INVALID_IMAGE_SIZE },
        { "slice pitch off the row", rgba8, with(d3, 0, 136, nullptr), CL_MEM_USE_HOST_PTR, host,
          CL_INVALID_IMAGE_SIZE },
        { "slice pitch of rows", rgba8, with(d3, 0, 160, nullptr), CL_MEM_USE_HOST_PTR, host, CL_SUCCESS },
        { "1D array slice pitch off the row", rgba8, with(a1, 0, 96, nullptr), CL_MEM_COPY_HOST_PTR, host,
          CL_INVALID_IMAGE_SIZE },
        { "1D array slice pitch", rgba8, with(a1, 0, 128, nullptr), CL_MEM_COPY_HOST_PTR, host, CL_SUCCESS },
        { "width overflows the pitch", rgba8, desc_of(CL_MEM_OBJECT_IMAGE2D, SIZE_MAX / 2, 1), 0, nullptr,
          CL_INVALID_IMAGE_SIZE },
        { "2D on a 100-byte buffer", { CL_R, CL_UNORM_INT8 }, with(desc_of(CL_MEM_OBJECT_IMAGE2D, 4, 1), 0, 0, small),
          0, nullptr, CL_INVALID_IMAGE_DESCRIPTOR },
        { "2D on a buffer, unaligned pitch", rgba8, with(d2, 80, 0, big), 0, nullptr,
          CL_INVALID_IMAGE_FORMAT_DESCRIPTOR },
        { "2D on a buffer", rgba8, with(d2, 0, 0, big), 0, nullptr, CL_SUCCESS },
        { "2D on a buffer too small", rgba8, with(desc_of(CL_MEM_OBJECT_IMAGE2D, 128, 129), 0, 0, big), 0, nullptr,
          CL_INVALID_MEM_OBJECT },
        { "read-only format for writing", { CL_sRGBA, CL_UNORM_INT8 }, d2, CL_MEM_READ_WRITE, nullptr,
          CL_IMAGE_FORMAT_NOT_SUPPORTED },
        { "read-only format for reading", { CL_sRGBA, CL_UNORM_INT8 }, d2, CL_MEM_READ_ONLY, nullptr, CL_SUCCESS },
        { "3D depth image", { CL_DEPTH, CL_FLOAT }, d3, 0, nullptr, CL_IMAGE_FORMAT_NOT_SUPPORTED },
        { "2D depth image", { CL_DEPTH, CL_FLOAT }, d2, 0, nullptr, CL_SUCCESS },
        { "beyond the 2D limit", rgba8, desc_of(CL_MEM_OBJECT_IMAGE2D, 65537, 1), 0, nullptr, CL_INVALID_IMAGE_SIZE },
        { "beyond the array limit", rgba8, desc_of(CL_MEM_OBJECT_IMAGE2D_ARRAY, 4, 4, 0, 2049), 0, nullptr,
          CL_INVALID_IMAGE_SIZE },
        { "beyond the buffer limit", rgba8, with(desc_of(CL_MEM_OBJECT_IMAGE1D_BUFFER, 65537), 0, 0, big), 0,
          nullptr, CL_INVALID_IMAGE_SIZE },
    };
    // Read after the buffers and the source image exist, so whatever references they hold are
    // already part of the baseline.
    const cl_uint refs_before = context_refs();
    const cl_uint big_refs = mem_refs(big);
    for (const row &r : rows) {
        // OpenCL status codes are zero or negative, so a starting value of 1 exposes a call that
        // never writes its status.
        cl_int err = 1;
        cl_mem image = clCreateImage(context, r.flags, &r.format, &r.desc, r.host, &err);
        EXPECT_EQ(err, r.code) << r.what;
        // A handle comes back exactly when the status is success; an error with a handle, or
        // success without one, fails here.
        EXPECT_EQ(image != nullptr, r.code == CL_SUCCESS) << r.what;
        if (image) {
            EXPECT_EQ(clReleaseMemObject(image), CL_SUCCESS);
        }
        /* Refused or released: nothing is held. */
        EXPECT_EQ(context_refs(), refs_before) << r.what;
        EXPECT_EQ(mem_refs(big), big_refs) << r.what;
    }
    cl_int err = 1;
    EXPECT_EQ(clCreateImage(nullptr, 0, &rgba8, &d2, nullptr, &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_CONTEXT);
    EXPECT_EQ(clCreateImage(context, 0, nullptr, &d2, nullptr, &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_IMAGE_FORMAT_DESCRIPTOR);
    EXPECT_EQ(clCreateImage(context, 0, &rgba8, nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_IMAGE_DESCRIPTOR);
    for (cl_mem m : { small, big, wo_buffer, source })
        EXPECT_EQ(clReleaseMemObject(m), CL_SUCCESS);
}

TEST_F(opencl_image, queries_answer_for_each_kind)
{
    const cl_image_format rgba8 = { CL_RGBA, CL_UNORM_INT8 };
    struct row {
        cl_image_desc desc;
        size_t width, height, depth, array, row, slice;
    };
    // Dimensions a kind does not have are reported as 0, and so is the slice pitch of single 1D
    // and 2D images. With 5 texels of 4 bytes the row pitch is 20. Slices of three rows give 60,
    // and a 1D array has one row per layer, so its slice pitch equals its row pitch of 20.
    const row rows[] = {
        { desc_of(CL_MEM_OBJECT_IMAGE2D, 5, 3), 5, 3, 0, 0, 20, 0 },
        { desc_of(CL_MEM_OBJECT_IMAGE3D, 5, 3, 2), 5, 3, 2, 0, 20, 60 },
        { desc_of(CL_MEM_OBJECT_IMAGE2D_ARRAY, 5, 3, 0, 4), 5, 3, 0, 4, 20, 60 },
        { desc_of(CL_MEM_OBJECT_IMAGE1D, 5), 5, 0, 0, 0, 20, 0 },
        { desc_of(CL_MEM_OBJECT_IMAGE1D_ARRAY, 5, 0, 0, 4), 5, 0, 0, 4, 20, 20 },
    };
    for (const row &r : rows) {
        cl_int err = 1;
        cl_mem image = clCreateImage(context, 0, &rgba8, &r.desc, nullptr, &err);
        ASSERT_EQ(err, CL_SUCCESS);
        SCOPED_TRACE(r.desc.image_type);
        cl_image_format f = image_info<cl_image_format>(image, CL_IMAGE_FORMAT);
        EXPECT_EQ(f.image_channel_order, (cl_uint)CL_RGBA);
        EXPECT_EQ(image_info<size_t>(image, CL_IMAGE_ELEMENT_SIZE), 4u);
        EXPECT_EQ(image_info<size_t>(image, CL_IMAGE_WIDTH), r.width);
        EXPECT_EQ(image_info<size_t>(image, CL_IMAGE_HEIGHT), r.height);
        EXPECT_EQ(image_info<size_t>(image, CL_IMAGE_DEPTH), r.depth);
        EXPECT_EQ(image_info<size_t>(image, CL_IMAGE_ARRAY_SIZE), r.array);
        EXPECT_EQ(image_info<size_t>(image, CL_IMAGE_ROW_PITCH), r.row);
        EXPECT_EQ(image_info<size_t>(image, CL_IMAGE_SLICE_PITCH), r.slice);
        EXPECT_EQ(image_info<cl_mem>(image, CL_IMAGE_BUFFER), nullptr);
        EXPECT_EQ(image_info<cl_uint>(image, CL_IMAGE_NUM_MIP_LEVELS), 0u);
        cl_mem_object_type type = 0;
        EXPECT_EQ(clGetMemObjectInfo(image, CL_MEM_TYPE, sizeof(type), &type, nullptr), CL_SUCCESS);
        EXPECT_EQ(type, r.desc.image_type);
        uint8_t small[4];
        // One byte less than the value needs is refused instead of returning a truncated width.
        EXPECT_EQ(clGetImageInfo(image, CL_IMAGE_WIDTH, sizeof(size_t) - 1, small, nullptr), CL_INVALID_VALUE);
        // An unknown query name is an error even when no output is requested.
        EXPECT_EQ(clGetImageInfo(image, CL_IMAGE_NUM_SAMPLES + 1, 0, nullptr, nullptr), CL_INVALID_VALUE);
        EXPECT_EQ(clReleaseMemObject(image), CL_SUCCESS);
    }
    cl_mem buffer = clCreateBuffer(context, 0, 64, nullptr, nullptr);
    // A buffer is a valid memory object but not an image, so image queries reject it by kind, even
    // when nothing is to be written.
    EXPECT_EQ(clGetImageInfo(buffer, CL_IMAGE_WIDTH, 0, nullptr, nullptr), CL_INVALID_MEM_OBJECT);
    /* An image on a buffer names it both ways. */
    cl_image_desc d = desc_of(CL_MEM_OBJECT_IMAGE1D_BUFFER, 16);
    d.buffer = buffer;
    cl_mem image = clCreateImage(context, 0, &rgba8, &d, nullptr, nullptr);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image_info<cl_mem>(image, CL_IMAGE_BUFFER), buffer);
    cl_mem assoc = nullptr;
    EXPECT_EQ(clGetMemObjectInfo(image, CL_MEM_ASSOCIATED_MEMOBJECT, sizeof(assoc), &assoc, nullptr), CL_SUCCESS);
    EXPECT_EQ(assoc, buffer);
    // The image keeps a reference on its buffer: 2 while the image lives, and 1 again after its
    // release. This is what lets an application release the buffer first.
    EXPECT_EQ(mem_refs(buffer), 2u);
    EXPECT_EQ(clReleaseMemObject(image), CL_SUCCESS);
    EXPECT_EQ(mem_refs(buffer), 1u);
    EXPECT_EQ(clReleaseMemObject(buffer), CL_SUCCESS);
}

/* The per-level/layer template of each kind's surface: one level, and for
 * arrays one slot per layer viewing that layer of the base instance, which
 * the surface layer accepts as a complete chain. */
TEST_F(opencl_image, surfaces_carry_a_template_of_their_layers)
{
    const cl_image_format rgba8 = { CL_RGBA, CL_UNORM_INT8 };
    struct row {
        cl_image_desc desc;
        uint32_t dims, layers;
        int axis; /* the coordinate naming the layer: 1 y, 2 z, 0 none */
    };
    // A 3D image counts as one layer, with its depth inside the single slot. Arrays get one slot
    // per layer, and the layer coordinate is the first one the kind leaves free: y for 1D arrays
    // and z for 2D arrays.
    const row rows[] = {
        { desc_of(CL_MEM_OBJECT_IMAGE2D, 5, 3), 2, 1, 0 },
        { desc_of(CL_MEM_OBJECT_IMAGE3D, 5, 3, 2), 3, 1, 0 },
        { desc_of(CL_MEM_OBJECT_IMAGE2D_ARRAY, 5, 3, 0, 4), 2, 4, 2 },
        { desc_of(CL_MEM_OBJECT_IMAGE1D, 5), 1, 1, 0 },
        { desc_of(CL_MEM_OBJECT_IMAGE1D_ARRAY, 5, 0, 0, 3), 1, 3, 1 },
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.desc.image_type);
        cl_mem image = clCreateImage(context, 0, &rgba8, &r.desc, nullptr, nullptr);
        ASSERT_NE(image, nullptr);
        zcl_mem *mem = zcl_mem_from(image);
        zcl_mem_backing *b = zcl_image_get_backing(mem, zcl_mem_context(mem)->platform->device, nullptr);
        ASSERT_NE(b, nullptr);
        // The backing returned above is the head member embedded in a larger surface record, and
        // the macro steps back from that member to the record. This is valid because the backing
        // belongs to an image; a backing that is not embedded this way must not be converted.
        const zcl_backing_surface *s = CUTILS_CONTAINER_OF(b, zcl_backing_surface, head);
        ASSERT_NE(s->levels, nullptr);
        ASSERT_NE(s->levels_instance, nullptr);
        EXPECT_EQ(s->levels_instance->kind, (uint32_t)COBJ_INSTANCE_COMPOSITE);
        const cobj_image_fields &img = s->levels->img;
        EXPECT_EQ(img.dim_flags & COBJ_DIM_COUNT_MASK, r.dims);
        EXPECT_EQ(img.level_count, 1u);
        EXPECT_EQ(img.layer_count, r.layers);
        // Asserted and not merely expected, because the loop below indexes slots up to r.layers.
        ASSERT_EQ(img.slot_count, (uint64_t)r.layers);
        for (uint32_t layer = 0; layer < r.layers; ++layer) {
            const cobj_surface_view &v = img.slots[layer];
            // The slots share the base instance instead of owning storage, so a layer differs from
            // its neighbours just by its offset. For the 2D array of four, z runs from 0 to 3
            // while y stays 0; for the 1D array of three, y runs from 0 to 2 while z stays 0.
            EXPECT_EQ(v.instance, s->instance) << layer;
            EXPECT_EQ(v.width, 5u);
            EXPECT_EQ(v.y, r.axis == 1 ? layer : 0u) << layer;
            EXPECT_EQ(v.z, r.axis == 2 ? layer : 0u) << layer;
            if (r.axis) {
                // Along the layer axis a slot is one unit thick, which keeps it from reaching into
                // the next layer.
                EXPECT_EQ(r.axis == 1 ? v.height : v.depth, 1u) << layer;
            }
        }
        EXPECT_EQ(cobj_surface_template_check_complete(s->levels), 0u);
        EXPECT_EQ(clReleaseMemObject(image), CL_SUCCESS);
    }
}

/* Alpha-only 8-bit images are views over a red image the caller never
 * sees; they report their own format. */
TEST_F(opencl_image, alpha_unorm8_is_a_view_that_reports_alpha)
{
    const cl_image_format a8 = { CL_A, CL_UNORM_INT8 };
    cl_image_desc d = desc_of(CL_MEM_OBJECT_IMAGE2D, 8, 2);
    cl_int err = 1;
    // Read-only access is required here. The same descriptor with read-write flags is refused at
    // the end of the test, in line with the format lists, which offer this format for reading
    // alone.
    cl_mem image = clCreateImage(context, CL_MEM_READ_ONLY, &a8, &d, nullptr, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    EXPECT_EQ(image_info<cl_image_format>(image, CL_IMAGE_FORMAT).image_channel_order, (cl_uint)CL_A);
    // The red parent stays internal: the buffer query answers null, as for an image created
    // without a parent, and the handle has the single reference the caller owns. Only the internal
    // view flag gives the arrangement away.
    EXPECT_EQ(image_info<cl_mem>(image, CL_IMAGE_BUFFER), nullptr);
    EXPECT_EQ(mem_refs(image), 1u);
    EXPECT_NE(zcl_mem_from(image)->flags & ZCL_MEM_IMAGE_VIEW, 0u);
    EXPECT_EQ(clReleaseMemObject(image), CL_SUCCESS);
    EXPECT_EQ(clCreateImage(context, CL_MEM_READ_WRITE, &a8, &d, nullptr, &err), nullptr);
    EXPECT_EQ(err, CL_IMAGE_FORMAT_NOT_SUPPORTED);
}

/* ---- Samplers ---- */

TEST(opencl_sampler_descriptor, bytes_per_mode)
{
    struct row {
        uint32_t normalized, addressing, filter;
        uint8_t b1, b2, b3;
        uint32_t flags;
    };
    /* Addressing: NONE, CLAMP_TO_EDGE, CLAMP, REPEAT, MIRRORED_REPEAT. */
    const row rows[] = {
        { 1, 1, 1, 0x99, 0x09, 0xC3, 16 | 0x100 | 1 }, { 0, 1, 0, 0x99, 0x09, 0x19, 16 | 0x80 | 2 },
        { 1, 0, 0, 0xBB, 0x0B, 0x1A, 4 | 0x80 | 1 },   { 0, 2, 1, 0xBB, 0x0B, 0xC0, 8 | 0x100 | 2 },
        { 1, 3, 0, 0x88, 0x08, 0x1A, 32 | 0x80 | 1 },  { 1, 4, 1, 0xCC, 0x0C, 0xC2, 64 | 0x100 | 1 },
    };
    for (const row &r : rows) {
        zcl_device_sampler *record = nullptr;
        cl_device_id device = nullptr;
        ASSERT_EQ(clGetDeviceIDs(nullptr, CL_DEVICE_TYPE_GPU, 1, &device, nullptr), CL_SUCCESS);
        // This test does not use the fixture, so each row makes its own context and passes its
        // internal parts straight to the device function, bypassing the mode checks of
        // clCreateSampler.
        cl_context context = clCreateContext(nullptr, 1, &device, nullptr, nullptr, nullptr);
        zcl_context *ctx = zcl_context_from(context);
        ASSERT_EQ(zcl_gpu_device_create_sampler_descriptor(ctx->platform->device, ctx->cctx, &record, r.normalized,
                                                           r.addressing, r.filter),
                  0u);
        // The initializer names four bytes and the language zeroes the other 28, so the comparison
        // also requires the rest of the descriptor to be zero.
        uint8_t expected[32] = { 1, r.b1, r.b2, r.b3 };
        EXPECT_EQ(memcmp(record->descriptor, expected, 32), 0) << r.addressing << "/" << r.filter;
        EXPECT_EQ(record->flags, r.flags);
        // The record belongs to the caller and is freed before the context that was used to create
        // it is released.
        cmem_heap_free(record);
        clReleaseContext(context);
    }
}

TEST_F(opencl_image, samplers_check_modes_and_properties)
{
    cl_int err = 1;
    cl_sampler s = clCreateSampler(context, CL_TRUE, CL_ADDRESS_MIRRORED_REPEAT, CL_FILTER_LINEAR, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    cl_uint v = 0;
    EXPECT_EQ(clGetSamplerInfo(s, CL_SAMPLER_ADDRESSING_MODE, sizeof(v), &v, nullptr), CL_SUCCESS);
    EXPECT_EQ(v, (cl_uint)CL_ADDRESS_MIRRORED_REPEAT);
    EXPECT_EQ(clGetSamplerInfo(s, CL_SAMPLER_FILTER_MODE, sizeof(v), &v, nullptr), CL_SUCCESS);
    EXPECT_EQ(v, (cl_uint)CL_FILTER_LINEAR);
    cl_context owner = nullptr;
    EXPECT_EQ(clGetSamplerInfo(s, CL_SAMPLER_CONTEXT, sizeof(owner), &owner, nullptr), CL_SUCCESS);
    EXPECT_EQ(owner, context);
    EXPECT_EQ(clRetainSampler(s), CL_SUCCESS);
    EXPECT_EQ(clGetSamplerInfo(s, CL_SAMPLER_REFERENCE_COUNT, sizeof(v), &v, nullptr), CL_SUCCESS);
    EXPECT_EQ(v, 2u);
    uint8_t small[2];
    EXPECT_EQ(clGetSamplerInfo(s, CL_SAMPLER_NORMALIZED_COORDS, sizeof(small), small, nullptr), CL_INVALID_VALUE);
    EXPECT_EQ(clGetSamplerInfo(s, 0x1155, sizeof(v), &v, nullptr), CL_INVALID_VALUE);
    // Two releases, one for the creation and one for the retain above.
    EXPECT_EQ(clReleaseSampler(s), CL_SUCCESS);
    EXPECT_EQ(clReleaseSampler(s), CL_SUCCESS);
    EXPECT_EQ(clReleaseSampler(nullptr), CL_INVALID_SAMPLER);
    // A live handle of another kind has to be refused as well, so a non-null pointer alone does
    // not qualify as a sampler.
    EXPECT_EQ(clRetainSampler(reinterpret_cast<cl_sampler>(context)), CL_INVALID_SAMPLER);

    struct mode_row {
        cl_bool normalized;
        cl_uint addressing, filter;
        cl_int code;
    };
    // The repeating modes need normalized coordinates, so they fail with CL_FALSE although each is
    // a legal mode by itself, while CLAMP works with both. The last two rows pass values that are
    // no addressing or filter mode.
    const mode_row modes[] = {
        { CL_FALSE, CL_ADDRESS_REPEAT, CL_FILTER_NEAREST, CL_INVALID_VALUE },
        { CL_FALSE, CL_ADDRESS_MIRRORED_REPEAT, CL_FILTER_NEAREST, CL_INVALID_VALUE },
        { CL_FALSE, CL_ADDRESS_CLAMP, CL_FILTER_NEAREST, CL_SUCCESS },
        { CL_TRUE, 0x1135, CL_FILTER_NEAREST, CL_INVALID_VALUE },
        { CL_TRUE, CL_ADDRESS_NONE, 0x1142, CL_INVALID_VALUE },
    };
    for (const mode_row &m : modes) {
        cl_sampler made = clCreateSampler(context, m.normalized, m.addressing, m.filter, &err);
        EXPECT_EQ(err, m.code) << m.addressing;
        if (made)
            clReleaseSampler(made);
    }

    const cl_sampler_properties N = CL_SAMPLER_NORMALIZED_COORDS, A = CL_SAMPLER_ADDRESSING_MODE,
                                F = CL_SAMPLER_FILTER_MODE;
    struct prop_row {
        std::vector<cl_sampler_properties> list;
        cl_int code;
        cl_uint normalized, addressing, filter;
    };
    // A null list and a list holding just the terminator both give the defaults: normalized, CLAMP
    // and NEAREST. A partial list replaces what it names and keeps the rest. Naming a property
    // twice is an error even with equal values. The last row shows that the combination is judged
    // as well as the single values: REPEAT and CL_FALSE are each legal but not together. Refused
    // rows carry zeros that are never compared.
    const prop_row props[] = {
        { {}, CL_SUCCESS, 1, CL_ADDRESS_CLAMP, CL_FILTER_NEAREST },
        { { 0 }, CL_SUCCESS, 1, CL_ADDRESS_CLAMP, CL_FILTER_NEAREST },
        { { N, CL_FALSE, 0 }, CL_SUCCESS, 0, CL_ADDRESS_CLAMP, CL_FILTER_NEAREST },
        { { A, CL_ADDRESS_REPEAT, F, CL_FILTER_LINEAR, 0 }, CL_SUCCESS, 1, CL_ADDRESS_REPEAT, CL_FILTER_LINEAR },
        { { A, CL_ADDRESS_CLAMP, A, CL_ADDRESS_CLAMP, 0 }, CL_INVALID_VALUE, 0, 0, 0 },
        { { N, 2, 0 }, CL_INVALID_VALUE, 0, 0, 0 },
        { { F, 0x1142, 0 }, CL_INVALID_VALUE, 0, 0, 0 },
        { { 0x1150, 1, 0 }, CL_INVALID_VALUE, 0, 0, 0 },
        { { N, CL_FALSE, A, CL_ADDRESS_REPEAT, 0 }, CL_INVALID_VALUE, 0, 0, 0 },
    };
    for (const prop_row &p : props) {
        // The empty row must reach the call as a null pointer, so it is passed explicitly and not
        // through data(), whose value for an empty vector is unspecified.
        cl_sampler made = clCreateSamplerWithProperties(context, p.list.empty() ? nullptr : p.list.data(), &err);
        EXPECT_EQ(err, p.code) << p.list.size();
        if (!made)
            continue;
        cl_uint got[3] = {};
        clGetSamplerInfo(made, CL_SAMPLER_NORMALIZED_COORDS, 4, &got[0], nullptr);
        clGetSamplerInfo(made, CL_SAMPLER_ADDRESSING_MODE, 4, &got[1], nullptr);
        clGetSamplerInfo(made, CL_SAMPLER_FILTER_MODE, 4, &got[2], nullptr);
        EXPECT_EQ(got[0], p.normalized);
        EXPECT_EQ(got[1], p.addressing);
        EXPECT_EQ(got[2], p.filter);
        clReleaseSampler(made);
    }
    EXPECT_EQ(clCreateSamplerWithProperties(nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_CONTEXT);
}

/* A device that does not take images refuses what needs them, but still
 * answers the format list (empty). */
TEST_F(opencl_image, without_image_support_images_and_samplers_are_refused)
{
    zcl_device *dev = zcl_context_from(context)->platform->device;
    // The test changes the live device record, which outlives this context, so the flags are saved
    // and written back at the end. The checks in between are EXPECT and not ASSERT because a fatal
    // failure would return early and leave later tests without image support.
    const uint32_t saved = dev->feature_flags;
    // Bit 0 is the flag the entry points consult for image support; the device query below has to
    // follow the change at once.
    dev->feature_flags &= ~1u;
    cl_bool support = CL_TRUE;
    EXPECT_EQ(clGetDeviceInfo(device, CL_DEVICE_IMAGE_SUPPORT, sizeof(support), &support, nullptr), CL_SUCCESS);
    EXPECT_EQ(support, (cl_bool)CL_FALSE);
    cl_int err = 1;
    EXPECT_EQ(clCreateSampler(context, CL_TRUE, CL_ADDRESS_CLAMP, CL_FILTER_NEAREST, &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_OPERATION);
    const cl_image_format rgba8 = { CL_RGBA, CL_UNORM_INT8 };
    const cl_image_desc d = desc_of(CL_MEM_OBJECT_IMAGE2D, 4, 4);
    EXPECT_EQ(clCreateImage(context, 0, &rgba8, &d, nullptr, &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_OPERATION);
    // Starts at a nonzero value so that the call must actually write the 0. An unsupported device
    // gives an empty list here, not an error.
    cl_uint n = 5;
    EXPECT_EQ(clGetSupportedImageFormats(context, 0, CL_MEM_OBJECT_IMAGE2D, 0, nullptr, &n), CL_SUCCESS);
    EXPECT_EQ(n, 0u);
    dev->feature_flags = saved;
}

/* ---- Pipes ---- */

TEST_F(opencl_image, pipes_hold_a_zeroed_control_block)
{
    cl_int err = 1;
    cl_mem pipe = clCreatePipe(context, 0, 16, 4, nullptr, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    zcl_mem *mem = zcl_mem_from(pipe);
    // Four packets of 16 bytes are 64 bytes of data, and the remaining 92 bytes of the storage are
    // the pipe's own bookkeeping. CL_MEM_SIZE below reports the 64 alone, so the internal size and
    // the public size must not be mixed up.
    EXPECT_EQ(mem->size, 156u);
    size_t size = 0;
    EXPECT_EQ(clGetMemObjectInfo(pipe, CL_MEM_SIZE, sizeof(size), &size, nullptr), CL_SUCCESS);
    EXPECT_EQ(size, 64u);
    cl_mem_flags flags = 0;
    EXPECT_EQ(clGetMemObjectInfo(pipe, CL_MEM_FLAGS, sizeof(flags), &flags, nullptr), CL_SUCCESS);
    // The pipe was created with flags 0 and reports the read-write default it was given.
    EXPECT_EQ(flags, (cl_mem_flags)CL_MEM_READ_WRITE);
    const uint8_t *block = static_cast<const uint8_t *>(mem->storage);
    ASSERT_NE(block, nullptr);
    clcc_pipe header;
    // Copied out of the raw bytes, which avoids relying on the alignment or type of the storage.
    memcpy(&header, block, sizeof(header));
    EXPECT_EQ(header.max_num_packets, 4u);
    EXPECT_EQ(header.packet_size, 16u);
    // The two fields checked above take up the first 8 bytes. Everything after them, the rest of
    // the bookkeeping and the packet area alike, has to start at zero.
    for (size_t i = 8; i < 156; ++i)
        EXPECT_EQ(block[i], 0) << i;
    cl_uint v = 0;
    EXPECT_EQ(clGetPipeInfo(pipe, CL_PIPE_PACKET_SIZE, sizeof(v), &v, nullptr), CL_SUCCESS);
    EXPECT_EQ(v, 16u);
    EXPECT_EQ(clGetPipeInfo(pipe, CL_PIPE_MAX_PACKETS, sizeof(v), &v, nullptr), CL_SUCCESS);
    EXPECT_EQ(v, 4u);
    EXPECT_EQ(clGetPipeInfo(pipe, CL_PIPE_MAX_PACKETS, 2, &v, nullptr), CL_INVALID_VALUE);
    EXPECT_EQ(clGetPipeInfo(pipe, 0x1122, sizeof(v), &v, nullptr), CL_INVALID_VALUE);
    cl_mem buffer = clCreateBuffer(context, 0, 16, nullptr, nullptr);
    EXPECT_EQ(clGetPipeInfo(buffer, CL_PIPE_PACKET_SIZE, sizeof(v), &v, nullptr), CL_INVALID_MEM_OBJECT);
    EXPECT_EQ(clReleaseMemObject(buffer), CL_SUCCESS);
    EXPECT_EQ(clReleaseMemObject(pipe), CL_SUCCESS);

    struct row {
        cl_mem_flags flags;
        cl_uint packet, packets;
        bool properties;
        cl_int code;
    };
    // Pipes take no host pointer, and any non-null property list is refused, even one that holds
    // just the terminator. Packet sizes run from 1 to 1024 bytes, so 1024 passes and 1025 fails,
    // and a pipe needs at least one packet.
    const row rows[] = {
        { CL_MEM_COPY_HOST_PTR, 16, 4, false, CL_INVALID_VALUE },
        { CL_MEM_READ_ONLY | CL_MEM_WRITE_ONLY, 16, 4, false, CL_INVALID_VALUE },
        { 0, 16, 4, true, CL_INVALID_VALUE },
        { CL_MEM_HOST_NO_ACCESS, 16, 4, false, CL_SUCCESS },
        { 0, 0, 4, false, CL_INVALID_PIPE_SIZE },
        { 0, 1025, 4, false, CL_INVALID_PIPE_SIZE },
        { 0, 1024, 4, false, CL_SUCCESS },
        { 0, 16, 0, false, CL_INVALID_PIPE_SIZE },
    };
    const cl_pipe_properties props[] = { 0 };
    for (const row &r : rows) {
        cl_mem made = clCreatePipe(context, r.flags, r.packet, r.packets, r.properties ? props : nullptr, &err);
        EXPECT_EQ(err, r.code) << r.flags << " " << r.packet;
        if (made) {
            EXPECT_EQ(clReleaseMemObject(made), CL_SUCCESS);
        }
    }
    EXPECT_EQ(clCreatePipe(nullptr, 0, 16, 4, nullptr, &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_CONTEXT);
}

} // namespace
