/* The tile enable map: the bitmap built from rectangles, its restriction to
 * damage rectangles, and what fragment jobs are told of it. */
#include <errno.h>

#include <vector>

#include "cframe/tests/cframe_decode.h"
#include "cframe/tests/cframe_test_util.h"

namespace {

// Drives a tile enable map from pending rectangles through the built bitmap to the fields of a
// fragment job. The fixture starts every test with a zeroed map and takes memory from the
// manager's frame: rectangle lists from the host allocator, bitmaps from the first GPU allocator.
// Rectangles have to be pending before a build, which consumes them, so cases that share a map
// reset it first. Bitmap contents are read back by the CPU and compared byte by byte with a short
// list of the expected non-zero bytes.
class cframe_tile_map_test : public cframe_with_manager_test {
public:
    cframe_tile_map map = {};

    cmem_transient *host() { return &m->frame->memory.host_alloc; }
    cmem_transient2 *gpu() { return &m->frame->memory.gpu_alloc_1; }
    uint8_t byte(uint32_t row, uint32_t b) const
    {
        // The GPU address is used directly as a CPU pointer, so this may only be called once a
        // build has left a bitmap.
        return reinterpret_cast<const uint8_t *>((uintptr_t)map.bitmap.gpu_va)[row * map.row_stride + b];
    }
    /* Every byte of the map that is not listed is 0. */
    struct set_byte {
        uint32_t row, byte;
        uint8_t value;
    };
    void expect_bytes(const std::vector<set_byte> &bytes, const char *what)
    {
        // Goes over the full stride, padding included, so a stray bit past the last tile column
        // fails too. The limits come from the map itself, which is why the tests check its shape
        // separately.
        for (uint32_t r = 0; r < map.rows; ++r)
            for (uint32_t b = 0; b < map.row_stride; ++b) {
                // An empty list therefore demands a map that is zero throughout.
                uint8_t expected = 0;
                for (const set_byte &s : bytes)
                    if (s.row == r && s.byte == b)
                        expected = s.value;
                EXPECT_EQ(byte(r, b), expected) << what << ": row " << r << " byte " << b;
            }
    }
};

TEST_F(cframe_tile_map_test, built_from_rectangles)
{
    ASSERT_EQ(cframe_tile_map_set_size(&map, 100, 70, host()), 0);
    ASSERT_EQ(map.rect_count, 1u);
    ASSERT_EQ(cframe_tile_map_build(100, 70, &map, gpu()), 0);
    // 70 pixel rows need three tile rows of 32. 100 pixels need four tile columns, bits 0 to 3 or
    // 0x0F, and the stride is that column count rounded up to 64.
    EXPECT_EQ(map.rows, 3u);
    EXPECT_EQ(map.row_stride, 64u);
    EXPECT_EQ(map.bitmap.gpu_va % 64, 0u);
    EXPECT_EQ(map.built, 1u);
    EXPECT_EQ(map.dirty, 1u);
    EXPECT_EQ(map.rect_count, 0u);
    expect_bytes({ { 0, 0, 0x0F }, { 1, 0, 0x0F }, { 2, 0, 0x0F } }, "whole surface");
    /* The same shape again keeps the map. */
    ASSERT_EQ(cframe_tile_map_set_size(&map, 100, 70, host()), 0);
    EXPECT_EQ(map.rect_count, 0u);

    struct rect_case {
        const char *what;
        cframe_rect rect;
        std::vector<set_byte> bytes;
    };
    // A rectangle sets the columns x0 / 32 to x1 / 32, both included. For x 40 to 600 these are
    // columns 1 to 18: bits 1 to 7 of byte 0 (0xFE), all of byte 1, and bits 0 to 2 of byte 2
    // (0x07). Its y of 64 is tile row 2.
    const rect_case cases[] = {
        { "one row of eight tiles", { 0, 0, 255, 0 }, { { 0, 0, 0xFF } } },
        { "the second tile", { 32, 0, 63, 31 }, { { 0, 0, 0x02 } } },
        { "across a byte", { 224, 32, 300, 40 }, { { 1, 0, 0x80 }, { 1, 1, 0x03 } } },
        { "three bytes", { 40, 64, 600, 64 }, { { 2, 0, 0xFE }, { 2, 1, 0xFF }, { 2, 2, 0x7 } } },
        { "inverted: nothing", { 10, 0, 5, 0 }, {} },
        { "past the last row", { 0, 96, 31, 200 }, {} },
    };
    for (const rect_case &c : cases) {
        // Drops the previous case's bitmap and dirty mark, which would otherwise show up in the
        // checks below.
        cframe_tile_map_reset(&map);
        ASSERT_EQ(cframe_tile_map_add_rect(&map, &c.rect, host()), 1u) << c.what;
        ASSERT_EQ(cframe_tile_map_build(600, 70, &map, gpu()), 0) << c.what;
        EXPECT_EQ(map.row_stride, 64u) << c.what;
        expect_bytes(c.bytes, c.what);
        // Dirty follows the x order of the rectangle, not the bits written: the one past the last
        // row sets no bit and still counts as dirty, the inverted one does not.
        EXPECT_EQ(map.dirty, c.rect.x1 >= c.rect.x0 ? 1u : 0u) << c.what;
    }

    /* No bitmap and an empty size: nothing to follow. */
    cframe_tile_map_reset(&map);
    ASSERT_EQ(cframe_tile_map_set_size(&map, 0, 70, host()), 0);
    EXPECT_EQ(map.rect_count, 0u);
    ASSERT_EQ(cframe_tile_map_build(0, 70, &map, gpu()), 0);
    EXPECT_EQ(map.bitmap.gpu_va, 0u);
}

TEST_F(cframe_tile_map_test, rectangle_list_grows)
{
    for (uint32_t i = 0; i < 25; ++i) {
        // Every rectangle differs from the one before it; an equal one would not be appended and
        // the count would fall behind.
        const cframe_rect r = { i, i, i + 1, i + 1 };
        ASSERT_EQ(cframe_tile_map_add_rect(&map, &r, host()), i + 1);
    }
    // Room for 10 doubles at the 11th and 21st rectangle, giving 20 and then 40. The loop below
    // checks that earlier entries survive both moves.
    EXPECT_EQ(map.rect_capacity, 40u);
    for (uint32_t i = 0; i < 25; ++i)
        EXPECT_EQ(map.rects[i].x0, i);
    cframe_tile_map_clear_rects(&map);
    EXPECT_EQ(map.rect_count, 0u);
}

/* Equal draws one after another list their area once; any other
 * rectangle, and the first one again after it, are listed. */
TEST_F(cframe_tile_map_test, a_rectangle_equal_to_the_last_one_is_listed_once)
{
    // The two differ only in y1, so a comparison that skipped that corner would merge them.
    const cframe_rect a = { 0, 0, 40, 40 }, b = { 0, 0, 40, 41 };
    const cframe_rect steps[] = { a, a, b, b, a, a };
    // Only the last pending rectangle is compared. The fifth step adds a again because b is last
    // by then, so the count goes to 3.
    const uint32_t counts[] = { 1, 1, 2, 2, 3, 3 };
    for (uint32_t i = 0; i < 6; ++i)
        ASSERT_EQ(cframe_tile_map_add_rect(&map, &steps[i], host()), counts[i]) << i;
    EXPECT_EQ(map.rects[1].y1, 41u);
    EXPECT_EQ(map.rects[2].y1, 40u);
}

TEST_F(cframe_tile_map_test, restricted_to_damage)
{
    struct restrict_case {
        const char *what;
        std::vector<cframe_rect> damage;
        std::vector<set_byte> bytes;
        uint8_t enabled;
    };
    // In the overlapping case the first rectangle covers columns 0 and 1 of row 0, the second
    // columns 1 and 2 of rows 0 and 1, the third column 3 of row 0. Together that is 0x0F in row 0
    // and 0x06 in row 1.
    const restrict_case cases[] = {
        { "tile row 1 only", { { 0, 32, 99, 63 } }, { { 1, 0, 0x0F } }, 1 },
        { "two columns of row 1", { { 32, 32, 95, 63 } }, { { 1, 0, 0x06 } }, 1 },
        { "overlapping spans", { { 0, 0, 40, 10 }, { 33, 5, 70, 40 }, { 96, 0, 99, 0 } },
          { { 0, 0, 0x0F }, { 1, 0, 0x06 } }, 1 },
        { "everything: nothing cleared", { { 0, 0, 0xFFFF, 0xFFFF } },
          { { 0, 0, 0x0F }, { 1, 0, 0x0F }, { 2, 0, 0x0F } }, 0 },
    };
    for (const restrict_case &c : cases) {
        cframe_tile_map_reset(&map);
        ASSERT_EQ(cframe_tile_map_set_size(&map, 100, 70, host()), 0);
        // Only the whole-surface rectangle is pending here; the restriction has to build the
        // bitmap itself before it can clear tiles.
        ASSERT_EQ(cframe_tile_map_restrict(100, 70, &map, gpu(), host(), (uint32_t)c.damage.size(), c.damage.data()),
                  0)
            << c.what;
        EXPECT_EQ(map.built, 1u) << c.what;
        EXPECT_EQ(map.enabled, c.enabled) << c.what;
        if (c.enabled) {
            EXPECT_EQ(map.dirty, 1u) << c.what;
        }
        expect_bytes(c.bytes, c.what);
    }

    /* Neither enabled nor pending rectangles: left alone. */
    cframe_tile_map_reset(&map);
    const cframe_rect r = { 0, 0, 1, 1 };
    ASSERT_EQ(cframe_tile_map_restrict(100, 70, &map, gpu(), host(), 1, &r), 0);
    EXPECT_EQ(map.bitmap.gpu_va, 0u);
    EXPECT_EQ(map.enabled, 0u);
}

TEST_F(cframe_tile_map_test, applied_to_fragment_jobs)
{
    uint8_t job[64];
    memset(job, 0, sizeof(job));
    // Bytes 38 and 39 also carry the map-enable flag in bit 15. 0x1234 has that bit clear, so the
    // later checks show that setting or clearing the flag keeps the other bits.
    const uint16_t max_y = 0x1234;
    memcpy(job + 38, &max_y, 2);
    cframe_dec_fragment_job d;

    /* No map: the job says so. */
    cframe_tile_map_apply(100, 70, job, &map, gpu());
    cframe_decode_fragment_job(job, &d);
    EXPECT_EQ(d.map_enabled, 0u);
    EXPECT_EQ(d.map_address, 0u);
    EXPECT_EQ(d.map_row_stride, 0u);

    /* An enabled map is built on the way. */
    ASSERT_EQ(cframe_tile_map_set_size(&map, 100, 70, host()), 0);
    cframe_tile_map_enable(&map);
    cframe_tile_map_apply(100, 70, job, &map, gpu());
    cframe_decode_fragment_job(job, &d);
    EXPECT_FALSE(d.unlisted);
    EXPECT_EQ(d.map_enabled, 1u);
    EXPECT_EQ(d.map_address, map.bitmap.gpu_va);
    EXPECT_NE(d.map_address, 0u);
    EXPECT_EQ(d.map_row_stride, 64u);
    EXPECT_EQ(d.tile_max_y, 0x1234u);
    EXPECT_EQ(map.dirty, 1u);
    // The bitmap came from the first GPU allocator, so the sync is given that allocator's epoch,
    // entry 0.
    cframe_tile_map_sync(&map, m->frame->epochs[0]);
    EXPECT_EQ(map.dirty, 0u);

    /* An enabled map whose build failed: no map. */
    cframe_tile_map_reset(&map);
    const cframe_rect r = { 0, 0, 0xFFFF, 0xFFFF };
    ASSERT_EQ(cframe_tile_map_add_rect(&map, &r, host()), 1u);
    cframe_tile_map_enable(&map);
    // Armed only around the apply call and reset right after it, so that the bitmap's allocation
    // is what fails.
    zuno_sim_fail_request(5, 1, 1000, ENOMEM);
    // 8192 tile columns give a stride of 8192 bytes, and 128 tile rows make that 1 MiB.
    cframe_tile_map_apply(32 * 8192, 32 * 128, job, &map, gpu()); /* 1 MiB: a new buffer */
    zuno_sim_reset();
    // The job still held the address and flag of the earlier map. A failed build must clear them,
    // or the job would go on naming the old bitmap.
    cframe_decode_fragment_job(job, &d);
    EXPECT_EQ(map.bitmap.gpu_va, 0u);
    EXPECT_EQ(d.map_enabled, 0u);
    EXPECT_EQ(d.map_address, 0u);
    EXPECT_EQ(d.tile_max_y, 0x1234u);
    cframe_tile_map_disable(&map);
    EXPECT_EQ(map.enabled, 0u);
}

} // namespace
