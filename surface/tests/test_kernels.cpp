/* The tiled texel order, the kernel contracts and the element iterator. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <set>
#include <vector>

#include "surface/tests/surface_test_util.h"

using namespace surface_test;

// Checks the tiled texel order, the kernel tables and the element iterator, partly against
// written-out numbers and partly against each other. The portable tables are tested piecewise
// first and then serve as the reference that each further kernel set must match byte for byte.
// Source bytes come from pattern(), whose changing values make a misplaced texel visible. The
// iterator tests describe an image with desc() and mostly collect its addresses with walk() as
// offsets from the image base. The tests keep no state between them.
TEST(cobj_tile_order, selected_rows)
{
    // In these rows, bit 2i of the index is bit i of x XOR y, and bit 2i + 1 is bit i of y. For x
    // = 5, y = 0 this gives 16 + 1 = 17; for x = 0, y = 1 both low bits are set, giving 3, and x =
    // 1 steps back to 2.
    const uint8_t row0[16] = {0, 1, 4, 5, 16, 17, 20, 21, 64, 65, 68, 69, 80, 81, 84, 85};
    const uint8_t row1[16] = {3, 2, 7, 6, 19, 18, 23, 22, 67, 66, 71, 70, 83, 82, 87, 86};
    const uint8_t row2[16] = {12, 13, 8, 9, 28, 29, 24, 25, 76, 77, 72, 73, 92, 93, 88, 89};
    const uint8_t row3[16] = {15, 14, 11, 10, 31, 30, 27, 26, 79, 78, 75, 74, 95, 94, 91, 90};
    const uint8_t row8[16] = {192, 193, 196, 197, 208, 209, 212, 213, 128, 129, 132, 133, 144, 145, 148, 149};
    const uint8_t row15[16] = {255, 254, 251, 250, 239, 238, 235, 234, 191, 190, 187, 186, 175, 174, 171, 170};
    // Rows 0 to 3 run through the two low bits of y, row 8 sets the top bit alone, and row 15 sets
    // all four.
    const struct { uint32_t y; const uint8_t *row; } rows[] = {
        {0, row0}, {1, row1}, {2, row2}, {3, row3}, {8, row8}, {15, row15}};
    for (auto &r : rows)
        for (uint32_t x = 0; x < 16; ++x)
            EXPECT_EQ(cobj_tile_index(x, r.y), r.row[x]) << x << "," << r.y;
    /* A permutation of 0-255. */
    std::set<int> seen(cobj_tile_order, cobj_tile_order + 256);
    // 256 entries giving 256 distinct values means no index repeats; a repeat would put two texels
    // of a tile into the same slot.
    EXPECT_EQ(seen.size(), 256u);
}

namespace {

// Byte i is seed + 7 * i modulo 256, so seed 1 gives 1, 8, 15 and so on. As 7 is odd, all 256
// values occur before the sequence repeats, and nearby bytes always differ.
std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = (uint8_t)(seed + i * 7);
    return v;
}

} // namespace

/* A tile piece writes exactly its w x h elements. */
TEST(cobj_kernels, lt_piece_writes_only_its_elements)
{
    for (int kind = 0; kind < COBJ_KERNEL_KINDS; ++kind) {
        // Source and destination sizes are read per kind because they can differ: a kind that
        // expands RGB to RGBA reads 3 bytes and writes 4.
        const uint32_t sb = cobj_kernel_src_bytes[kind], db = cobj_kernel_dst_bytes[kind];
        // The buffer holds a full tile of 256 elements, filled with a marker byte, so that a stray
        // write anywhere in the tile can be seen.
        std::vector<uint8_t> tile(256 * db, 0xee);
        const std::vector<uint8_t> src = pattern(16 * 16 * sb, 1);
        // The box is 4 wide and 2 high at in-tile position (3, 5). The source pointer addresses
        // the first texel of the box, not that of the tile, and the pitch of 16 * sb leads to its
        // second row.
        cobj_kernels_lt_table[kind].part(tile.data(), src.data(), 16 * sb, 3, 5, 4, 2);
        std::set<uint32_t> written;
        for (uint32_t r = 0; r < 2; ++r)
            for (uint32_t c = 0; c < 4; ++c)
                written.insert(cobj_tile_index(3 + c, 5 + r));
        for (uint32_t e = 0; e < 256; ++e) {
            bool touched = false;
            for (uint32_t b = 0; b < db; ++b)
                touched |= tile[e * db + b] != 0xee;
            // The check goes one way only: an element inside the box may rightly receive bytes
            // equal to the 0xee marker, so only elements outside it can be judged by their bytes.
            if (!written.count(e)) {
                EXPECT_FALSE(touched) << "kind " << kind << " element " << e;
            }
        }
        /* Element N(3 + 1, 5 + 1) holds source texel 1 of row 1. */
        const uint8_t *got = &tile[cobj_tile_index(4, 6) * db];
        // Texel (4, 6) lies one column and one row into the box, so it comes from one source pitch
        // plus one texel. In the tile it is element 44: 4 from x XOR y = 2, and 8 + 32 from y = 6.
        const uint8_t *want = &src[16 * sb + sb];
        // From COBJ_KIND_COPY32 on, the bytes arrive unchanged and can be compared with the source
        // directly. For the kinds before it, this test only checks where they write.
        if (kind >= COBJ_KIND_COPY32) {
            EXPECT_EQ(0, memcmp(got, want, db)) << kind;
        }
    }
}

/* The general tile piece with equal offsets is the aligned piece. */
TEST(cobj_kernels, general_piece_with_equal_offsets)
{
    for (int kind = 0; kind < COBJ_KERNEL_KINDS; ++kind) {
        const uint32_t sb = cobj_kernel_src_bytes[kind], db = cobj_kernel_dst_bytes[kind];
        const std::vector<uint8_t> src = pattern(256 * sb, 3);
        // Both tiles start out equal, so the comparison also covers the elements outside the box.
        // The box spans x 2 to 12 and y 7 to 15, reaching the last row of the tile.
        std::vector<uint8_t> a(256 * db, 0), b(256 * db, 0);
        cobj_kernels_tt_table[kind].piece(a.data(), src.data(), 2, 7, 11, 9);
        cobj_kernels_tg_table[kind](b.data(), src.data(), 2, 7, 2, 7, 11, 9);
        EXPECT_TRUE(a == b) << kind;
    }
}

/* Whole-tile kernels over a run of tiles agree with the piece kernels over
 * each full tile, and tiled-to-linear undoes linear-to-tiled. */
TEST(cobj_kernels, whole_tiles_round_trip)
{
    const uint32_t tiles = 3;
    // Only the copying kinds are used, since the round trip needs equal source and destination
    // sizes; that is why one size b serves both sides.
    for (int kind = COBJ_KIND_COPY32; kind < COBJ_KERNEL_KINDS; ++kind) {
        const uint32_t b = cobj_kernel_dst_bytes[kind];
        // Rows are 8 bytes longer than three tiles need, so a kernel that takes the row width for
        // the pitch fails. With 4-byte texels the pitch is 3 * 64 + 8 = 200.
        const ptrdiff_t pitch = tiles * 16 * b + 8;
        const std::vector<uint8_t> src = pattern(16 * pitch, 5);
        std::vector<uint8_t> whole(tiles * 256 * b), piece(tiles * 256 * b), back(16 * pitch, 0);
        cobj_kernels_lt_table[kind].whole(whole.data(), src.data(), pitch, tiles);
        // Neighbouring tiles lie 16 * b bytes apart in the linear rows but 256 * b bytes apart in
        // tiled memory: 64 against 1024 for 4-byte texels.
        for (uint32_t t = 0; t < tiles; ++t)
            cobj_kernels_lt_table[kind].part(&piece[t * 256 * b], &src[t * 16 * b], pitch, 0, 0, 16, 16);
        EXPECT_TRUE(whole == piece) << kind;
        cobj_kernels_tl_table[kind].whole(back.data(), whole.data(), pitch, tiles);
        // Only the texels of a row are compared, because the 8 padding bytes have no place in the
        // tiles and so cannot come back.
        for (uint32_t r = 0; r < 16; ++r)
            EXPECT_EQ(0, memcmp(&back[r * pitch], &src[r * pitch], tiles * 16 * b)) << kind;
    }
}

/* Kind 2 reads three bytes per texel: 16 texels read 48 bytes, write 64. */
TEST(cobj_kernels, rgb_run_sizes)
{
    const std::vector<uint8_t> src = pattern(48, 9);
    // The 8 extra bytes are a guard: a kernel storing whole vectors must not spill past the 64
    // bytes it owes.
    std::vector<uint8_t> dst(64 + 8, 0x5a);
    cobj_kernels_ll_table[COBJ_KIND_RGB_RGBA].run(dst.data(), src.data(), 16);
    // Texel i moves from byte 3 * i to byte 4 * i with its colour order kept, and gains a fourth
    // byte of 255. Texel 5, for example, goes from byte 15 to byte 20.
    for (uint32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(0, memcmp(&dst[4 * i], &src[3 * i], 3));
        EXPECT_EQ(dst[4 * i + 3], 255);
    }
    for (uint32_t i = 64; i < 72; ++i)
        EXPECT_EQ(dst[i], 0x5a);
}

TEST(cobj_kernels, swap_twice_is_identity)
{
    const std::vector<uint8_t> src = pattern(4 * 37, 11);
    std::vector<uint8_t> once(src.size()), twice(src.size());
    // The first pass splits 37 texels into a run of 32 and a rest of 5 that starts at byte 32 * 4
    // = 128. The second pass does all 37 in one run, so run must also take counts that are no
    // multiple of 16.
    cobj_kernels_ll_table[COBJ_KIND_SWAP_RB].run(once.data(), src.data(), 32);
    cobj_kernels_ll_table[COBJ_KIND_SWAP_RB].rest(once.data() + 128, src.data() + 128, 5);
    EXPECT_EQ(once[0], src[2]);
    EXPECT_EQ(once[2], src[0]);
    EXPECT_EQ(once[3], src[3]);
    cobj_kernels_ll_table[COBJ_KIND_SWAP_RB].run(twice.data(), once.data(), 37);
    EXPECT_TRUE(twice == src);
}

TEST(cobj_kernels, table_slots)
{
    for (int kind = 0; kind < COBJ_KERNEL_KINDS; ++kind) {
        // The lt4 slots are filled for the 64-bit and 128-bit copies and null for the other kinds,
        // so code using that table has to test the slot before calling it.
        const bool lt4 = kind == COBJ_KIND_COPY64 || kind == COBJ_KIND_COPY128;
        EXPECT_EQ(cobj_kernels_lt4_table[kind].whole != nullptr, lt4) << kind;
        EXPECT_EQ(cobj_kernels_lt4_table[kind].part != nullptr, lt4) << kind;
        EXPECT_TRUE(cobj_kernels_tt_table[kind].run && cobj_kernels_tt_table[kind].piece);
        EXPECT_TRUE(cobj_kernels_tg_table[kind] != nullptr);
        EXPECT_TRUE(cobj_kernels_lt_table[kind].whole && cobj_kernels_tl_table[kind].part);
        EXPECT_TRUE(cobj_kernels_ll_table[kind].run && cobj_kernels_mir_table[kind].rest);
        EXPECT_TRUE(cobj_kernels_rot_table[kind].square && cobj_kernels_trn_table[kind].part);
    }
}

namespace {

// Returns the offsets in the order visited. A refused init gives an empty list, as does an empty
// region; only the code stored through result tells the two apart.
std::vector<uint64_t> walk(const cobj_image_desc &d, const cobj_region &r, int *result = nullptr)
{
    cobj_element_iterator it;
    std::vector<uint64_t> out;
    int rc = cobj_element_iterator_init(&it, &d, &r);
    if (result)
        *result = rc;
    if (rc != 0)
        return out;
    // A current address of 0 marks the end. The cap of 100000 elements lets the loop finish, and
    // the test fail, even if the iterator never reaches that mark.
    while (it.current != 0 && out.size() < 100000) {
        // The subtraction is unsigned, so an address below the base becomes a wrapped value, such
        // as (uint64_t)-4.
        out.push_back(it.current - d.address);
        cobj_element_iterator_next(&it);
    }
    return out;
}

// The element step and the row pitch are given in bits, the slice pitch in bytes.
cobj_image_desc desc(uint32_t id, uint32_t layout, int32_t step, int32_t pitch, int32_t slice)
{
    cobj_image_desc d{};
    // The base must not be 0, the iterator's end mark, and lies high enough that the small
    // negative pitches used here do not reach it.
    d.address = 0x10000;
    d.element_step_bits = step;
    d.row_pitch_bits = pitch;
    d.slice_pitch = slice;
    d.format = native(id, 0, layout);
    return d;
}

} // namespace

TEST(cobj_iterator, linear_box)
{
    const cobj_image_desc d = desc(187, COBJ_LAYOUT_LINEAR, 32, 100 * 8, 1000);
    const std::vector<uint64_t> got = walk(d, {1, 2, 1, 3, 2, 2});
    // Elements come x first, then row, then slice. The first is slice 1, row 2, column 1: 1000 +
    // 200 + 4 = 1204.
    const std::vector<uint64_t> want = {1204, 1208, 1212, 1304, 1308, 1312,
                                        2204, 2208, 2212, 2304, 2308, 2312};
    EXPECT_EQ(got, want);
    /* Negative pitches walk downwards in memory. */
    const cobj_image_desc n = desc(187, COBJ_LAYOUT_LINEAR, -32, -100 * 8, 1000);
    const std::vector<uint64_t> down = walk(n, {0, 0, 0, 2, 2, 1});
    const std::vector<uint64_t> want_down = {0, (uint64_t)-4, (uint64_t)-100, (uint64_t)-104};
    EXPECT_EQ(down, want_down);
}

TEST(cobj_iterator, tiled_boxes)
{
    const uint32_t e = 4, tile = 256 * e;
    // For a tiled image the step covers a whole tile, 1024 bytes here, and the row pitch a row of
    // tiles, four in this case.
    const cobj_image_desc d = desc(187, COBJ_LAYOUT_TILED, tile * 8, 4 * tile * 8, 0);
    /* 4 x 4 at in-tile origin (0, 0). */
    std::vector<uint64_t> got = walk(d, {0, 0, 0, 4, 4, 1});
    // The walk goes row by row through the box, so these are the first four entries of tile rows 0
    // to 3, not ascending addresses.
    const uint32_t order[16] = {0, 1, 4, 5, 3, 2, 7, 6, 12, 13, 8, 9, 15, 14, 11, 10};
    ASSERT_EQ(got.size(), 16u);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(got[i], order[i] * e) << i;
    /* Width 20 from x = 12: in-tile x 12-15 of the first tile, 0-15 of the
     * second, on every row, crossing into the next tile row at y = 16. */
    got = walk(d, {12, 14, 0, 20, 3, 1});
    ASSERT_EQ(got.size(), 60u);
    for (uint32_t r = 0; r < 3; ++r)
        for (uint32_t c = 0; c < 20; ++c) {
            const uint32_t x = 12 + c, y = 14 + r;
            // Texel (16, 16), reached at r = 2 and c = 4, is the first element of the second tile
            // in the second tile row: 4096 + 1024 + 0 = 5120.
            const uint64_t want = (y / 16) * 4 * tile + (x / 16) * tile + cobj_tile_index(x & 15, y & 15) * e;
            EXPECT_EQ(got[r * 20 + c], want) << x << "," << y;
        }
}

TEST(cobj_iterator, refusals_and_partial_steps)
{
    int rc;
    /* A step that is not whole bytes is never used by a box in column 0. */
    cobj_image_desc d = desc(187, COBJ_LAYOUT_LINEAR, 36, 800, 0);
    EXPECT_EQ(walk(d, {0, 0, 0, 1, 3, 1}, &rc).size(), 3u);
    EXPECT_EQ(rc, 0);
    walk(d, {1, 0, 0, 1, 3, 1}, &rc);
    EXPECT_EQ(rc, 3);
    // The same holds for rows: 804 bits are 100.5 bytes, which does no harm to a single row but is
    // refused once a second row is wanted.
    d = desc(187, COBJ_LAYOUT_LINEAR, 32, 804, 0);
    walk(d, {0, 0, 0, 4, 1, 1}, &rc);
    EXPECT_EQ(rc, 0);
    walk(d, {0, 0, 0, 4, 2, 1}, &rc);
    EXPECT_EQ(rc, 3);
    walk(desc(187, COBJ_LAYOUT_CFB, 32, 800, 0), {0, 0, 0, 1, 1, 1}, &rc);
    EXPECT_EQ(rc, 3);
    walk(desc(28, COBJ_LAYOUT_LINEAR, 10, 800, 0), {0, 0, 0, 1, 1, 1}, &rc); /* 10-bit blocks */
    EXPECT_EQ(rc, 3);
    // A width of 0 is not an error: init returns 0 and the walk ends before its first element.
    EXPECT_TRUE(walk(desc(187, COBJ_LAYOUT_LINEAR, 32, 800, 0), {0, 0, 0, 0, 5, 1}, &rc).empty());
    EXPECT_EQ(rc, 0);
}

/* Two iterators over equal extents, one linear and one tiled, several
 * slices, end together. */
TEST(cobj_iterator, linear_and_tiled_end_together)
{
    const cobj_image_desc lin = desc(187, COBJ_LAYOUT_LINEAR, 32, 64 * 32, 64 * 64 * 4);
    // A tiled slice of 65536 bytes holds 16 rows of four 1024-byte tiles. The box reaches x 45 and
    // y 33, within three tiles each way, so no two slices overlap.
    const cobj_image_desc til = desc(187, COBJ_LAYOUT_TILED, 8192, 4 * 8192, 16 * 1024 * 4);
    cobj_element_iterator a, b;
    const cobj_region ra = {5, 3, 1, 37, 21, 3}, rb = {9, 13, 2, 37, 21, 3};
    ASSERT_EQ(cobj_element_iterator_init(&a, &lin, &ra), 0);
    ASSERT_EQ(cobj_element_iterator_init(&b, &til, &rb), 0);
    size_t n = 0;
    std::set<uint64_t> seen;
    while (a.current != 0 && b.current != 0) {
        ++n;
        seen.insert(b.current);
        cobj_element_iterator_next(&a);
        cobj_element_iterator_next(&b);
    }
    // The loop stops as soon as either iterator ends, so both must read 0 here to show that
    // neither ran short.
    EXPECT_EQ(a.current, 0u);
    EXPECT_EQ(b.current, 0u);
    EXPECT_EQ(n, 37u * 21 * 3);
    // No tiled address came twice among the 37 * 21 * 3 = 2331 elements.
    EXPECT_EQ(seen.size(), n);
}

namespace {

/* Zeroed bytes on a 64-byte boundary, for the streaming kernels. */
struct aligned_bytes {
    uint8_t *p;
    // aligned_alloc is given a size rounded up to a multiple of the alignment: 100 bytes become
    // 128.
    explicit aligned_bytes(size_t n) : p(static_cast<uint8_t *>(aligned_alloc(64, (n + 63) & ~(size_t)63)))
    {
        memset(p, 0, n);
    }
    ~aligned_bytes() { free(p); }
    // The struct owns p and frees it; a copy would free the same block twice.
    aligned_bytes(const aligned_bytes &) = delete;
    aligned_bytes &operator=(const aligned_bytes &) = delete;
};

} // namespace

/* Every kernel set's bulk kernels write what the portable ones write, for
 * every kind, with an odd pitch and unaligned pointers; runs of whole tiles
 * both shorter and longer than a band. The linear source of the tiling
 * kernels ends with its last texel, so a kernel that reads past it shows
 * under the address sanitizer. The streaming forms are held to the same. */
TEST(cobj_kernels, every_set_matches_the_portable_tables)
{
    uint32_t set_count;
    const cobj_kernel_set *const *sets = cobj_kernel_sets(&set_count);
    ASSERT_GE(set_count, 1u);
    EXPECT_EQ(sets[0]->lt, cobj_kernels_lt_table);
    // Set 0 is the portable one, so comparing starts at 1. Where it is the only set, the loop has
    // nothing to do.
    for (uint32_t i = 1; i < set_count; ++i) {
        const cobj_kernel_set &ks = *sets[i];
        for (int kind = 0; kind < COBJ_KERNEL_KINDS; ++kind) {
            const uint32_t sb = cobj_kernel_src_bytes[kind], db = cobj_kernel_dst_bytes[kind];
            for (uint32_t tiles : {1u, 19u}) {
                SCOPED_TRACE(testing::Message() << ks.name << " kind " << kind << " tiles " << tiles);
                const ptrdiff_t pitch = tiles * 16 * 16 + 4; /* room for the texels of 16 bytes */
                // Fifteen full pitches plus one bare row, with no padding after the last texel.
                // The extra byte lets the kernels start at data() + 1, off alignment.
                const std::vector<uint8_t> src = pattern(15 * pitch + tiles * 16 * sb + 1, 13);
                std::vector<uint8_t> a(tiles * 256 * db + 1, 0), b(tiles * 256 * db + 1, 0);
                cobj_kernels_lt_table[kind].whole(a.data() + 1, src.data() + 1, pitch, tiles);
                ks.lt[kind].whole(b.data() + 1, src.data() + 1, pitch, tiles);
                EXPECT_TRUE(a == b) << "lt";
                // The gaps between rows start as zeros on both sides and are compared too, so a
                // write into the padding shows up.
                std::vector<uint8_t> c(16 * pitch + 1, 0), d(16 * pitch + 1, 0);
                const std::vector<uint8_t> tile = pattern(tiles * 256 * sb + 1, 17);
                cobj_kernels_tl_table[kind].whole(c.data() + 1, tile.data() + 1, pitch, tiles);
                ks.tl[kind].whole(d.data() + 1, tile.data() + 1, pitch, tiles);
                EXPECT_TRUE(c == d) << "tl";
            }
            /* The streaming forms: destinations 64-byte aligned, the source
             * pitch of the tiling kernels odd, the untiling destination
             * padded past its row. */
            for (uint32_t tiles : {1u, 19u}) {
                SCOPED_TRACE(testing::Message() << ks.name << " kind " << kind << " streaming, tiles " << tiles);
                // A streaming slot may be null for a kind, so it is tested before the call.
                if (ks.lt_stream[kind]) {
                    const ptrdiff_t pitch = tiles * 16 * sb + 3;
                    const std::vector<uint8_t> src = pattern(15 * pitch + tiles * 16 * sb + 1, 13);
                    const size_t n = tiles * 256 * db;
                    std::vector<uint8_t> a(n, 0);
                    aligned_bytes b(n);
                    cobj_kernels_lt_table[kind].whole(a.data(), src.data() + 1, pitch, tiles);
                    ks.lt_stream[kind](b.p, src.data() + 1, pitch, tiles);
                    // stream_end() follows each streaming kernel before its bytes are read back.
                    ks.stream_end();
                    EXPECT_EQ(memcmp(a.data(), b.p, n), 0) << "lt stream";
                }
                if (ks.tl_stream[kind]) {
                    // Sixteen 4-byte texels fill 64 bytes, so with 64 bytes of padding each such
                    // row again starts on a 64-byte boundary.
                    const ptrdiff_t pitch = tiles * 16 * db + 64;
                    const std::vector<uint8_t> tile = pattern(tiles * 256 * sb + 1, 17);
                    std::vector<uint8_t> c(16 * pitch, 0);
                    aligned_bytes d(16 * pitch);
                    cobj_kernels_tl_table[kind].whole(c.data(), tile.data() + 1, pitch, tiles);
                    ks.tl_stream[kind](d.p, tile.data() + 1, pitch, tiles);
                    ks.stream_end();
                    EXPECT_EQ(memcmp(c.data(), d.p, c.size()), 0) << "tl stream";
                }
            }
            SCOPED_TRACE(testing::Message() << ks.name << " kind " << kind);
            const std::vector<uint8_t> tile = pattern(256 * sb + 1, 17);
            // 16 and 48 are whole groups of 16; 37 leaves 5 elements over.
            for (size_t n : {(size_t)16, (size_t)48, (size_t)37}) {
                std::vector<uint8_t> e(n * db + 1, 0), f(n * db + 1, 0);
                cobj_kernels_ll_table[kind].run(e.data() + 1, tile.data() + 1, n);
                ks.ll[kind].run(f.data() + 1, tile.data() + 1, n);
                EXPECT_TRUE(e == f) << "ll " << n;
                // The tiled run is held to the linear result, as a run converts consecutive
                // elements without reordering them.
                ks.tt[kind].run(f.data() + 1, tile.data() + 1, n);
                EXPECT_TRUE(e == f) << "tt " << n;
            }
        }
    }
}
