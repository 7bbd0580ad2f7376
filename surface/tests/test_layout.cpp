/* Surface layout: the per-plane record and the stride and size arithmetic. */
#include <gtest/gtest.h>

#include "surface/include/zuno_cobj_layout.h"

namespace {

cobj_pixel_format word(uint32_t id, uint32_t layout = COBJ_LAYOUT_LINEAR)
{
    return cobj_format_make(COBJ_KIND_NATIVE, id, 0, layout);
}

/* RGBA8 linear with 64-byte rows and planes. */
cobj_surface_layout rgba64()
{
    cobj_surface_layout l;
    cobj_surface_layout_init(&l, word(187), COBJ_USAGE_ROW64, 0);
    return l;
}

} // namespace

TEST(cobj_layout, init_records)
{
    cobj_surface_layout l = rgba64();
    EXPECT_EQ(l.element_bits, 32u);
    EXPECT_EQ(l.element_width, 1u);
    EXPECT_EQ(l.align_log2[0], 6u);
    EXPECT_EQ(l.align_log2[1], 6u);
    EXPECT_EQ(l.stride_align_width, 1u);
    EXPECT_EQ(l.size_align_width, 1u);

    cobj_surface_layout_init(&l, word(187, COBJ_LAYOUT_TILED), 9, 0);
    EXPECT_EQ(l.element_bits, 8192u);
    EXPECT_EQ(l.element_width, 16u);
    EXPECT_EQ(l.element_height, 16u);
    EXPECT_EQ(l.size_align_width, 16u);
    EXPECT_EQ(l.size_align_height, 1u);

    cobj_surface_layout_init(&l, word(7), COBJ_USAGE_BLOCK_ALIGN, 0); /* 4 x 4 compression blocks */
    EXPECT_EQ(l.stride_align_width, 4u);
    EXPECT_EQ(l.stride_align_height, 4u);
    EXPECT_EQ(l.element_width, 4u);

    cobj_surface_layout_init(&l, word(47), COBJ_USAGE_FOOTPRINT, 0);
    EXPECT_EQ(l.tail_padding, 12u);
    cobj_surface_layout_init(&l, word(47), 0, 0);
    EXPECT_EQ(l.tail_padding, 0u);

    /* Compressed framebuffer: rows of 16 texels at least, and with bit 7 the
     * 16-byte headers fill a 64-byte row: a width multiple of 64. */
    cobj_surface_layout_init(&l, word(187, COBJ_LAYOUT_CFB), 0, 0);
    EXPECT_EQ(l.stride_align_height, 16u);
    EXPECT_EQ(l.stride_align_width, 1u);
    cobj_surface_layout_init(&l, word(187, COBJ_LAYOUT_CFB), 0x89, 0);
    EXPECT_EQ(l.stride_align_width, 64u);
    EXPECT_EQ(l.stride_align_height, 16u);
    cobj_surface_layout_init(&l, word(187, COBJ_LAYOUT_CFB), 0x89, 1);
    EXPECT_EQ(l.stride_align_width, 64u);
    EXPECT_EQ(l.element_bits, 8192u);
}

TEST(cobj_layout, one_row_images)
{
    const cobj_surface_layout l = rgba64();
    const uint32_t dims[3] = {10, 1, 1};
    int32_t row = 0, slice = 0;
    uint64_t size = 0, first = 99;
    EXPECT_EQ(cobj_surface_layout_compute_size(&l, dims, 0, &row, &slice, &size, &first), 4u);
    EXPECT_EQ(row, 0);
    EXPECT_EQ(slice, 0);
    EXPECT_EQ(size, 40u);
    EXPECT_EQ(first, 0u);
    row = 13;
    EXPECT_EQ(cobj_surface_layout_compute_size(&l, dims, 0, &row, nullptr, nullptr, nullptr), 1u);
    EXPECT_EQ(row, 64);
}

TEST(cobj_layout, negative_row_stride)
{
    const cobj_surface_layout l = rgba64();
    const uint32_t dims[3] = {1000, 10, 1};
    int32_t row = -4096;
    uint64_t size = 0, first = 0;
    EXPECT_EQ(cobj_surface_layout_compute_size(&l, dims, 0, &row, nullptr, &size, &first),
              (uint32_t)COBJ_LAYOUT_SIZE_RAISED);
    EXPECT_EQ(row, -4096);
    EXPECT_EQ(first, 9u * 4096);
    EXPECT_EQ(size, 9u * 4096 + 4000);
    /* Too small a negative stride is replaced, keeping its sign. */
    row = -100;
    EXPECT_EQ(cobj_surface_layout_compute_size(&l, dims, 0, &row, nullptr, nullptr, nullptr), 1u);
    EXPECT_EQ(row, -4032);
    /* The first offset is rounded to the plane alignment. */
    cobj_surface_layout big = l;
    big.align_log2[0] = 12;
    row = -4000;
    cobj_surface_layout_compute_size(&big, dims, 0, &row, nullptr, nullptr, &first);
    EXPECT_EQ(row, -4032);
    EXPECT_EQ(first, (9u * 4032 + 4095) / 4096 * 4096);
}

TEST(cobj_layout, slices)
{
    const cobj_surface_layout l = rgba64();
    uint32_t dims[3] = {1000, 10, 1};
    int32_t row = 0, slice = 0;
    uint64_t size = 0;
    cobj_surface_layout_compute_size(&l, dims, 0, &row, &slice, &size, nullptr);
    EXPECT_EQ(row, 4032);
    EXPECT_EQ(slice, 0);
    EXPECT_EQ(size, 9u * 4032 + 4000);
    dims[2] = 2;
    row = 0;
    slice = 0;
    size = 0;
    EXPECT_EQ(cobj_surface_layout_compute_size(&l, dims, 0, &row, &slice, &size, nullptr), 7u);
    EXPECT_EQ(slice, (9 * 4032 + 4000 + 63) / 64 * 64);
    EXPECT_EQ(size, (uint64_t)slice + 9u * 4032 + 4000);
    /* Negative slices lie below the origin. */
    slice = -slice;
    uint64_t first = 0;
    EXPECT_EQ(cobj_surface_layout_compute_size(&l, dims, 0, &row, &slice, nullptr, &first), 0u);
    EXPECT_EQ(first, (uint64_t)-slice);
}

TEST(cobj_layout, given_size)
{
    const cobj_surface_layout l = rgba64();
    const uint32_t dims[3] = {16, 16, 1};
    int32_t row = 64;
    uint64_t size = 1u << 20;
    EXPECT_EQ(cobj_surface_layout_compute_size(&l, dims, 0, &row, nullptr, &size, nullptr), 0u);
    EXPECT_EQ(size, 1u << 20);
    size = 100;
    EXPECT_EQ(cobj_surface_layout_compute_size(&l, dims, 0, &row, nullptr, &size, nullptr), 4u);
    EXPECT_EQ(size, 15u * 64 + 64);
}

TEST(cobj_layout, padding_and_raised_alignment)
{
    cobj_surface_layout l;
    /* Footprint 16 x 1 for RGBA8: the size covers a width of 16. */
    cobj_surface_layout_init(&l, word(187), COBJ_USAGE_FOOTPRINT | COBJ_USAGE_BLOCK_ALIGN, 0);
    const uint32_t dims[3] = {10, 3, 1};
    int32_t row = 0;
    uint64_t size = 0;
    cobj_surface_layout_compute_size(&l, dims, 0, &row, nullptr, &size, nullptr);
    EXPECT_EQ(row, 64);
    EXPECT_EQ(size, 2u * 64 + 64);
    /* Plain flags align nothing; the raised exponents ask for 64 bytes. */
    cobj_surface_layout_init(&l, word(187), 0, 0);
    row = 0;
    cobj_surface_layout_compute_size(&l, dims, 0, &row, nullptr, nullptr, nullptr);
    EXPECT_EQ(row, 40);
    cobj_surface_layout_init(&l, word(187), COBJ_USAGE_BLOCK_ALIGN, 0);
    row = 0;
    cobj_surface_layout_compute_size(&l, dims, 0, &row, nullptr, nullptr, nullptr);
    EXPECT_EQ(row, 40);
    row = 0;
    cobj_surface_layout_compute_size(&l, dims, 1, &row, nullptr, nullptr, nullptr);
    EXPECT_EQ(row, 64);
    /* Two-plane 10-bit 4:2:0 with the tail padding after the plane. */
    cobj_surface_layout_init(&l, word(47), COBJ_USAGE_FOOTPRINT, 0);
    size = 0;
    row = 0;
    const uint32_t d2[3] = {4, 1, 1};
    cobj_surface_layout_compute_size(&l, d2, 0, &row, nullptr, &size, nullptr);
    /* One element row (stride 0): the footprint pads the width to 16 texels,
     * four 40-bit blocks, then the 12 bytes of tail. */
    EXPECT_EQ(size, 20u + 12);
}

/* Planes whose strides or size do not fit their fields must not come back
 * with wrapped, small values that a caller would allocate and address. */
TEST(cobj_layout, oversized_planes_saturate)
{
    const cobj_surface_layout l = rgba64();
    const uint32_t ROW = COBJ_LAYOUT_ROW_STRIDE_CHANGED, SLICE = COBJ_LAYOUT_SLICE_STRIDE_CHANGED,
                   SIZE = COBJ_LAYOUT_SIZE_RAISED;
    struct oc {
        uint32_t w, h, d;
        bool give_slice;
        int32_t row_in, row_out, slice_out;
        uint64_t first;
        uint32_t changed;
    };
    const oc cases[] = {
        /* 4 GiB rows: the row stride cannot be handed back. */
        {1u << 30, 2, 1, true, 0, 0, 0, UINT64_MAX, ROW | SIZE},
        {1u << 30, 2, 1, true, -64, -64, 0, UINT64_MAX, ROW | SIZE},
        /* 1 GiB rows fit, 2^50-byte slices do not. */
        {1u << 28, 1u << 20, 2, true, 0, 1 << 30, 0, UINT64_MAX, ROW | SLICE | SIZE},
        /* With no slice stride to return, 2^14 such slices overflow 64 bits. */
        {1u << 28, 1u << 20, 1u << 14, false, 0, 1 << 30, 0, 0, ROW | SLICE | SIZE},
    };
    for (const oc &c : cases) {
        const uint32_t dims[3] = {c.w, c.h, c.d};
        int32_t row = c.row_in, slice = 0;
        uint64_t size = 0, first = 1;
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << " x " << c.d << " row " << c.row_in);
        EXPECT_EQ(cobj_surface_layout_compute_size(&l, dims, 0, &row, c.give_slice ? &slice : nullptr, &size,
                                                   &first),
                  c.changed);
        EXPECT_EQ(size, UINT64_MAX);
        EXPECT_EQ(row, c.row_out);
        EXPECT_EQ(slice, c.slice_out);
        EXPECT_EQ(first, c.first);
    }
    /* The largest representable row stride is still handed back. */
    const uint32_t dims[3] = {(1u << 29) - 16, 2, 1};
    int32_t row = 0;
    uint64_t size = 0;
    EXPECT_EQ(cobj_surface_layout_compute_size(&l, dims, 0, &row, nullptr, &size, nullptr), ROW | SIZE);
    EXPECT_EQ(row, INT32_MAX - 63);
    EXPECT_EQ(size, (uint64_t)(INT32_MAX - 63) + ((1u << 29) - 16) * 4ull);
}

/* The storage class is log2 of the layout's plane-0 block, and the plane
 * alignment query answers what the layout itself uses. */
TEST(cobj_layout, storage_class_and_plane_alignment)
{
    EXPECT_EQ(cobj_format_get_storage_class(word(187)), 0u);
    EXPECT_EQ(cobj_format_get_storage_class(word(7)), 0x0202u); /* 4 x 4 blocks */
    EXPECT_EQ(cobj_format_get_storage_class(word(187, COBJ_LAYOUT_CFB)), 0x0404u);
    for (cobj_pixel_format w : { word(187), word(7), word(187, COBJ_LAYOUT_CFB) })
        for (uint32_t flags : { 0u, 9u, 137u })
            for (uint32_t plane = 0; plane < 2; ++plane) {
                cobj_surface_layout l;
                cobj_surface_layout_init(&l, w, flags, plane);
                uint8_t out[1] = { 0xEE };
                cobj_format_get_plane_formats(w, plane, flags, out);
                EXPECT_EQ(out[0], l.align_log2_raised[0]) << std::hex << w << " " << flags;
            }
}
