/* Differential tests of the copy paths: the fast path, the element-wise copy
 * and the generic conversion against a reference model written from the
 * tiled address formula, with guard canaries around every destination. */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "surface/tests/surface_test_context.h"
#include "surface/tests/surface_test_util.h"

using namespace surface_test;

namespace {

// One source and destination format pair. The id and order values go to native(), the byte counts
// size the images, and op selects the reference transformation in apply_op. The two byte counts
// differ only for rgb_to_rgba, 3 against 4.
struct pair_case {
    const char *name;
    uint32_t src_id, src_order, dst_id, dst_order;
    uint32_t src_bytes, dst_bytes;
    int op; /* kernel kind the fast path must pick */
};

/* Kind 2 words: 187 four 8-bit unorm (order 0 RGBA, 4 BGRA, 16 RGBX),
 * 179 with order 16 RGB with a constant-one alpha,
 * 179 three 8-bit unorm, 163 and 171 one and two 8-bit unorm, 215 and 223
 * three and four halves, 183 and 191 three and four 32-bit floats. */
const pair_case pair_cases[] = {
    {"rgba_to_bgra", 187, 0, 187, 4, 4, 4, COBJ_KIND_SWAP_RB},
    {"bgra_to_rgba", 187, 4, 187, 0, 4, 4, COBJ_KIND_SWAP_RB},
    {"rgbx_to_rgba", 187, 16, 187, 0, 4, 4, COBJ_KIND_RGBX_RGBA},
    {"rgb_to_rgba", 179, 16, 187, 0, 3, 4, COBJ_KIND_RGB_RGBA},
    {"copy32", 187, 0, 187, 0, 4, 4, COBJ_KIND_COPY32},
    {"copy8", 163, 0, 163, 0, 1, 1, COBJ_KIND_COPY8},
    {"copy16", 171, 0, 171, 0, 2, 2, COBJ_KIND_COPY16},
    {"copy24", 179, 0, 179, 0, 3, 3, COBJ_KIND_COPY24},
    {"copy48", 215, 0, 215, 0, 6, 6, COBJ_KIND_COPY48},
    {"copy64", 223, 0, 223, 0, 8, 8, COBJ_KIND_COPY64},
    {"copy96", 183, 0, 183, 0, 12, 12, COBJ_KIND_COPY96},
    {"copy128", 191, 0, 191, 0, 16, 16, COBJ_KIND_COPY128},
};

// Reference result for one texel, one byte at a time. The two pointers must not overlap: swapping
// 11 22 33 44 in place would give 33 22 33 44, because d[0] is overwritten before s[0] is read.
void apply_op(int op, uint8_t *d, const uint8_t *s, uint32_t dbytes)
{
    // The RGBX case ignores the source's fourth byte, and the RGB case must not read one, since
    // its source texel is 3 bytes long. Both store 255 as alpha. The default case copies dbytes,
    // so it relies on source and destination texels having the same size.
    switch (op) {
    case COBJ_KIND_SWAP_RB: d[0] = s[2]; d[1] = s[1]; d[2] = s[0]; d[3] = s[3]; break;
    case COBJ_KIND_RGBX_RGBA: d[0] = s[0]; d[1] = s[1]; d[2] = s[2]; d[3] = 255; break;
    case COBJ_KIND_RGB_RGBA: d[0] = s[0]; d[1] = s[1]; d[2] = s[2]; d[3] = 255; break;
    default: memcpy(d, s, dbytes); break;
    }
}

// Writes through texel(), one generator call per byte, so row padding and guards keep their canary
// values and can still expose a stray write.
void fill_random(test_image &im, std::mt19937 &rng)
{
    for (uint32_t y = 0; y < im.height; ++y)
        for (uint32_t x = 0; x < im.width; ++x)
            for (uint32_t b = 0; b < im.bytes; ++b)
                im.texel(x, y)[b] = (uint8_t)rng();
}

/* Random boxes, origins, layouts and pitch signs through every path. */
void check_paths_against_reference_model()
{
    // The seed is fixed and the generator is rebuilt on each call, so every kernel variant meets
    // the same boxes, layouts and texels, and a failing iteration number can be repeated.
    std::mt19937 rng(1234);
    for (const pair_case &pc : pair_cases) {
        int fast_taken = 0, runs = 0;
        for (int iter = 0; iter < 160; ++iter) {
            const uint32_t sl = (rng() & 1) ? COBJ_LAYOUT_TILED : COBJ_LAYOUT_LINEAR;
            const uint32_t dl = (rng() & 1) ? COBJ_LAYOUT_TILED : COBJ_LAYOUT_LINEAR;
            const uint32_t sw = 1 + rng() % 70, sh = 1 + rng() % 50;
            const uint32_t dw = 1 + rng() % 70, dh = 1 + rng() % 50;
            // The box is no larger than the smaller image in either direction, so one size fits
            // both sides. With sw = 70 and dw = 20, w lies in 1 to 20.
            const uint32_t w = 1 + rng() % std::min(sw, dw), h = 1 + rng() % std::min(sh, dh);
            // The + 1 allows the last valid offset and keeps the divisor above zero. With sw = 70
            // and w = 20, sx is 0 to 50; when w equals sw, it can only be 0.
            const uint32_t sx = rng() % (sw - w + 1), sy = rng() % (sh - h + 1);
            const uint32_t dx = rng() % (dw - w + 1), dy = rng() % (dh - h + 1);
            // The odd paddings, 5 here and 7 for the destination, give linear rows whose pitch is
            // often no multiple of 4 bytes, so later rows start misaligned even when the first
            // does not.
            test_image src = make_image(native(pc.src_id, pc.src_order, sl), sw, sh, pc.src_bytes,
                                        rng() & 1, (rng() & 1) ? 5 : 0);
            // This is the destination before any copy. Each path below works on its own duplicate,
            // so one path's output cannot hide what another failed to write.
            test_image proto = make_image(native(pc.dst_id, pc.dst_order, dl), dw, dh, pc.dst_bytes,
                                          rng() & 1, (rng() & 1) ? 7 : 0);
            fill_random(src, rng);
            // The model starts from the untouched destination and changes box texels alone.
            // Comparing the whole storage with it therefore checks the box, the other texels, the
            // padding and the guards at once.
            test_image expected = proto;
            for (uint32_t r = 0; r < h; ++r)
                for (uint32_t c = 0; c < w; ++c)
                    apply_op(pc.op, expected.texel(dx + c, dy + r), src.texel(sx + c, sy + r), pc.dst_bytes);

            const cobj_region reg = {sx, sy, 0, w, h, 1};
            const cobj_origin3 org = {dx, dy, 0};
            SCOPED_TRACE(testing::Message() << pc.name << " iter " << iter << " layouts " << sl << "->" << dl
                                            << " box " << sx << "," << sy << " " << w << "x" << h << " to "
                                            << dx << "," << dy);
            ++runs;
            {
                test_image dst = proto;
                // Duplicating a test_image duplicates the address value too, which still points
                // into proto's storage. Without this line the copy would write into proto and
                // spoil the starting state of every later path.
                dst.desc.address = (uint64_t)(uintptr_t)(dst.storage.data() + dst.origin);
                /* 128-bit elements need 32-bit alignment on the linear side
                 * too when the other side is tiled. */
                const test_image &lin = sl == COBJ_LAYOUT_LINEAR ? src : dst;
                // This must follow the address update above, since lin can be dst. Example: a
                // 3-texel linear row with 5 bytes of padding is 53 bytes, or 424 bits; 424 % 32 is
                // 8, so the copy is refused. The test against zero also works for negative
                // pitches, where the remainder is negative.
                const bool refuse = pc.op == COBJ_KIND_COPY128 && sl != dl &&
                                    (lin.desc.address % 4 != 0 || lin.desc.row_pitch_bits % 32 != 0);
                int r = cobj_image_copy_fast(&dst.desc, &org, &src.desc, &reg);
                // The expected result is exact in both directions: a refusal outside the predicted
                // 128-bit case fails the test, and so does accepting a copy that should be
                // refused.
                ASSERT_EQ(r, refuse ? 3 : 0);
                if (r == 0) {
                    ++fast_taken;
                    ASSERT_TRUE(dst.storage == expected.storage);
                } else {
                    // A refusal has to leave the destination as it was, because the caller may go
                    // on to try another route on the same memory.
                    ASSERT_TRUE(dst.storage == proto.storage);
                }
            }
            // The element-wise copy is compared just for pairs whose format words differ at most
            // in layout. A pair such as rgba_to_bgra needs its bytes changed, so it is left to the
            // other paths.
            if (pc.src_id == pc.dst_id && pc.src_order == pc.dst_order) {
                test_image dst = proto;
                dst.desc.address = (uint64_t)(uintptr_t)(dst.storage.data() + dst.origin);
                ASSERT_EQ(element_copy(&dst.desc, &org, &src.desc, &reg), 0);
                ASSERT_TRUE(dst.storage == expected.storage);
            }
            {
                test_image dst = proto;
                dst.desc.address = (uint64_t)(uintptr_t)(dst.storage.data() + dst.origin);
                // The conversion has no refusal to allow for: it must return 0 for every pair and
                // layout here, including the 128-bit cases that the fast path has just turned
                // down.
                ASSERT_EQ(cobj_image_convert(&dst.desc, &org, &src.desc, &reg), 0);
                ASSERT_TRUE(dst.storage == expected.storage);
                ASSERT_TRUE(dst.guards_intact());
            }
            {
                /* The general copy picks one of the routes above. */
                test_image dst = proto;
                dst.desc.address = (uint64_t)(uintptr_t)(dst.storage.data() + dst.origin);
                // Zero is required here as well, so a fast path refusal must not reach the caller
                // as an error.
                ASSERT_EQ(cobj_image_copy(&dst.desc, &org, &src.desc, &reg), 0);
                ASSERT_TRUE(dst.storage == expected.storage);
            }
        }
        // Keeps the test from passing on refusals. With 160 runs, at least 81 must have taken the
        // fast path. This can matter only for copy128, the one pair for which a refusal is
        // accepted above.
        EXPECT_GT(fast_taken, runs / 2) << pc.name;
    }
}

} // namespace

/* For random boxes, origins, layouts and pitch signs, every path that
 * accepts the copy produces the reference destination and touches no byte
 * outside the box (guards and canary-filled padding included). The fast path
 * runs with every kernel set this CPU has, with and without streaming
 * stores. */
TEST(cobj_copy, paths_agree_with_reference_model)
{
    uint32_t set_count;
    const cobj_kernel_set *const *sets = cobj_kernel_sets(&set_count);
    // One counter covers both choices: variant / 2 picks the kernel set and variant % 2 picks
    // streaming. With three sets, variant 5 is set 2 with streaming.
    for (uint32_t variant = 0; variant < 2 * set_count; ++variant) {
        const cobj_kernel_set *set = sets[variant / 2];
        // The second argument is the streaming threshold: 0 for the variants labelled streaming,
        // and the largest 64-bit value to keep streaming out.
        cobj_kernels_force(set, variant % 2 ? 0 : UINT64_MAX);
        SCOPED_TRACE(testing::Message() << "kernel set " << set->name << (variant % 2 ? ", streaming" : ""));
        check_paths_against_reference_model();
    }
    // The forced set outlives the test body, so it is dropped here before other tests run. A fatal
    // assertion in the helper returns from the helper alone, so the loop continues and this line
    // is still reached.
    cobj_kernels_force(nullptr, 0);
}

/* Tiled-to-tiled copies whose in-tile offsets differ go through the tile
 * piece split; offsets that differ by 3 give the same texels as matching
 * ones. */
TEST(cobj_copy, tiled_offsets_differing_by_three)
{
    std::mt19937 rng(7);
    const cobj_pixel_format f = native(187, 0, COBJ_LAYOUT_TILED);
    test_image src = make_image(f, 64, 48, 4);
    fill_random(src, rng);
    test_image a = make_image(f, 64, 48, 4), b = make_image(f, 64, 48, 4);
    // The box starts 3 texels into a tile. Its 40 columns split into 13, 16 and 11 across three
    // tiles, and its 33 rows into 16, 16 and 1, so head, whole and tail parts all occur.
    const cobj_region reg = {3, 0, 0, 40, 33, 1};
    // The first origin has the same in-tile offset as the source, (3, 0). The second has (0, 3),
    // so source and destination tile edges no longer coincide in either direction.
    const cobj_origin3 same = {3, 0, 0}, shifted = {0, 3, 0};
    ASSERT_EQ(cobj_image_copy_fast(&a.desc, &same, &src.desc, &reg), 0);
    ASSERT_EQ(cobj_image_copy_fast(&b.desc, &shifted, &src.desc, &reg), 0);
    for (uint32_t r = 0; r < 33; ++r)
        for (uint32_t c = 0; c < 40; ++c) {
            // Both results are compared with the source rather than with each other, so an error
            // common to the two copies would still show.
            ASSERT_EQ(0, memcmp(a.texel(3 + c, r), src.texel(3 + c, r), 4));
            ASSERT_EQ(0, memcmp(b.texel(c, 3 + r), src.texel(3 + c, r), 4));
        }
}

namespace {

// How the destination view lies over memory. MIRROR keeps a w x h box as w x h memory; the other
// two exchange width and height. The value also enters the random seed below, so reordering the
// names changes the test data.
enum orient_kind { MIRROR, ROTATE, TRANSPOSE };

/* A W x H box copied into an oriented view of a plain linear buffer. */
void check_orientation(orient_kind o, uint32_t w, uint32_t h, int op_src_order, int op)
{
    std::mt19937 rng(w * 131 + h + o);
    // The source has 3 more columns and 2 more rows than the box, which starts at (1, 2). Ignoring
    // the source offset would therefore fetch different texels instead of matching by chance.
    test_image src = make_image(native(187, op_src_order, COBJ_LAYOUT_LINEAR), w + 3, h + 2, 4);
    fill_random(src, rng);
    /* The memory: rows of mw texels. */
    const uint32_t mw = o == MIRROR ? w : h, mh = o == MIRROR ? h : w;
    test_image mem = make_image(native(187, 0, COBJ_LAYOUT_LINEAR), mw, mh, 4);
    // The view begins as the plain description of the memory. Each orientation then changes just
    // the fields that differ from it, so MIRROR keeps the natural row pitch and TRANSPOSE keeps
    // the natural address.
    cobj_image_desc d = mem.desc;
    switch (o) {
    case MIRROR:
        // The view's origin is the last texel of the first memory row, and a step of -32 bits
        // walks left from it. In a row of 20 texels, x = 5 lands in column 14.
        d.address = (uint64_t)(uintptr_t)mem.texel(mw - 1, 0);
        d.element_step_bits = -32;
        break;
    case ROTATE: /* x goes down the memory, y to the left */
        d.address = (uint64_t)(uintptr_t)mem.texel(mw - 1, 0);
        // One step in x moves a whole memory row down, and one step in y moves a texel left. For a
        // 20 x 3 box the memory is 3 wide and 20 high, and box texel (5, 1) lands in column 1, row
        // 5.
        d.element_step_bits = (int32_t)(mem.pitch * 8);
        d.row_pitch_bits = -32;
        break;
    case TRANSPOSE:
        // The two steps trade places and both stay positive, so the origin remains at memory texel
        // (0, 0). Box texel (5, 1) lands in column 1, row 5, and (5, 0) in column 0, row 5.
        d.element_step_bits = (int32_t)(mem.pitch * 8);
        d.row_pitch_bits = 32;
        break;
    }
    d.format = native(187, 0, COBJ_LAYOUT_LINEAR);
    // The expected memory is built from plain coordinates, without the steps set above, so a
    // mistake in those steps cannot cancel out.
    test_image expected = mem;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t *t = o == MIRROR ? expected.texel(mw - 1 - x, y)
                       : o == ROTATE ? expected.texel(mw - 1 - y, x)
                                     : expected.texel(y, x);
            apply_op(op, t, src.texel(1 + x, 2 + y), 4);
        }
    const cobj_region reg = {1, 2, 0, w, h, 1};
    const cobj_origin3 org = {0, 0, 0};
    test_image a = mem;
    cobj_image_desc da = d;
    // The view may start at the last column rather than at the image's origin, so the address is
    // moved by its offset from the start of the storage. Using a.origin here would lose that
    // column offset for MIRROR and ROTATE.
    da.address = d.address - (uint64_t)(uintptr_t)mem.storage.data() + (uint64_t)(uintptr_t)a.storage.data();
    ASSERT_EQ(cobj_image_copy_fast(&da, &org, &src.desc, &reg), 0);
    EXPECT_TRUE(a.storage == expected.storage);
    test_image b = mem;
    cobj_image_desc db = d;
    db.address = d.address - (uint64_t)(uintptr_t)mem.storage.data() + (uint64_t)(uintptr_t)b.storage.data();
    // The generic conversion has to follow the same negative and exchanged steps, so it is held to
    // the same expected memory.
    ASSERT_EQ(cobj_image_convert(&db, &org, &src.desc, &reg), 0);
    EXPECT_TRUE(b.storage == expected.storage);
}

} // namespace

TEST(cobj_copy, oriented_destinations)
{
    // The sizes include a single texel, exact squares of 8 and 16, and boxes such as 20 x 3 and 33
    // x 19 that leave remainders in both directions.
    const uint32_t sizes[][2] = {{1, 1}, {8, 8}, {20, 3}, {5, 17}, {33, 19}, {16, 16}};
    for (auto &s : sizes)
        for (orient_kind o : {MIRROR, ROTATE, TRANSPOSE}) {
            SCOPED_TRACE(testing::Message() << "orientation " << o << " " << s[0] << "x" << s[1]);
            check_orientation(o, s[0], s[1], 0, COBJ_KIND_COPY32);
            // Source order and operation must agree: order 4 is BGRA, so reaching the RGBA memory
            // means exchanging the first and third bytes.
            check_orientation(o, s[0], s[1], 4, COBJ_KIND_SWAP_RB);
        }
}

/* Block-compressed 64-bit blocks in tiles of 4 x 4 blocks. */
TEST(cobj_copy, compressed_linear_to_tiled)
{
    std::mt19937 rng(3);
    // Neither size is a multiple of 4, so the last tile column and the last tile row each hold a
    // single column or row of blocks.
    const uint32_t bw = 13, bh = 9; /* in blocks */
    test_image src = make_image(native(7, 0, COBJ_LAYOUT_LINEAR), bw, bh, 8);
    fill_random(src, rng);
    /* 4 x 4-block tiles: 16 blocks of 8 bytes. */
    const uint32_t tiles_x = (bw + 3) / 4, tiles_y = (bh + 3) / 4;
    // (13 + 3) / 4 gives 4 tiles across and (9 + 3) / 4 gives 3 down. The array is therefore 4 * 3
    // * 128 = 1536 bytes between two guards.
    std::vector<uint8_t> tiles(tiles_x * tiles_y * 128 + 2 * kGuard, kCanary);
    cobj_image_desc d{};
    d.address = (uint64_t)(uintptr_t)(tiles.data() + kGuard);
    // In a tiled description the element step is the distance between neighbouring tiles, 1024
    // bits here, and the row pitch is the distance between rows of tiles, 4 * 1024 = 4096 bits.
    d.element_step_bits = 128 * 8;
    d.row_pitch_bits = (int32_t)(tiles_x * 128 * 8);
    d.format = native(7, 0, COBJ_LAYOUT_TILED);
    // For these compressed images the box is counted in blocks, not texels: 13 by 9.
    const cobj_region reg = {0, 0, 0, bw, bh, 1};
    const cobj_origin3 org = {0, 0, 0};
    ASSERT_EQ(cobj_image_copy_fast(&d, &org, &src.desc, &reg), 0);
    for (uint32_t y = 0; y < bh; ++y)
        for (uint32_t x = 0; x < bw; ++x) {
            // Block (5, 2) is in tile (1, 0) at in-tile position (1, 2), so its address is 128
            // bytes into the tiles plus cobj_tile_index(1, 2) blocks of 8 bytes.
            const uint8_t *t = tiles.data() + kGuard + (y / 4) * tiles_x * 128 + (x / 4) * 128 +
                               cobj_tile_index(x & 3, y & 3) * 8;
            ASSERT_EQ(0, memcmp(t, src.texel(x, y), 8)) << x << "," << y;
        }
    /* The same blocks read back tiled to linear: the fast path refuses, the
     * element copy handles it. */
    test_image back = make_image(native(7, 0, COBJ_LAYOUT_LINEAR), bw, bh, 8);
    EXPECT_EQ(cobj_image_copy_fast(&back.desc, &org, &d, &reg), 3);
    ASSERT_EQ(element_copy(&back.desc, &org, &d, &reg), 0);
    // Both images have the same shape and canary filling, so comparing the whole storage also
    // shows that nothing outside the blocks was written.
    EXPECT_TRUE(back.storage == src.storage);
}

namespace {

// One copy that the fast path must refuse. Step and pitch overrides are in bits, and 0 means keep
// the value from make_image, so a real step of 0 cannot be expressed in this table.
struct refusal_case {
    const char *name;
    cobj_pixel_format src_fmt, dst_fmt;
    uint32_t src_bytes, dst_bytes;
    int src_step_override;  /* 0: natural */
    int dst_step_override;
    int dst_pitch_override;
    uint32_t src_misalign;  /* bytes added to the source address */
    uint32_t origin_z, depth;
};

const cobj_pixel_format L = (cobj_pixel_format)COBJ_LAYOUT_LINEAR;
const cobj_pixel_format T = (cobj_pixel_format)COBJ_LAYOUT_TILED;

// Each row departs from an acceptable copy in the way its name says. For example, 48 bits is no
// whole number of 32-bit texels, and the rotated tiled row steps four 8192-bit tiles in x and one
// tile backwards in y. A row that broke two rules could pass for the wrong reason.
const refusal_case refusal_cases[] = {
    {"storage_less_source", native(95, 0, L), native(187, 0, L), 4, 4, 32, 0, 0, 0, 0, 1},
    {"yuv_source", native(40, 0, L), native(187, 0, L), 4, 4, 0, 0, 0, 0, 0, 1},
    {"origin_z", native(187, 0, L), native(187, 0, L), 4, 4, 0, 0, 0, 0, 1, 1},
    {"two_slices", native(187, 0, L), native(187, 0, L), 4, 4, 0, 0, 0, 0, 0, 2},
    {"rgba_to_rgb", native(187, 0, L), native(179, 0, L), 4, 3, 0, 0, 0, 0, 0, 1},
    {"float_to_rgba", native(191, 0, L), native(187, 0, L), 16, 4, 0, 0, 0, 0, 0, 1},
    {"cfb_layout", native(187, 0, L), native(187, 0, 12), 4, 4, 0, 0, 0, 0, 0, 1},
    {"source_step_not_element", native(187, 0, L), native(187, 0, L), 4, 4, 64, 0, 0, 0, 0, 1},
    {"orientation_fits_none", native(187, 0, L), native(187, 0, L), 4, 4, 0, 48, 0, 0, 0, 1},
    {"rotated_linear_to_tiled", native(187, 0, L), native(187, 0, T), 4, 4, 0, 32768, -8192, 0, 0, 1},
    {"compressed_tiled_to_linear", native(7, 0, T), native(7, 0, L), 8, 8, 0, 0, 0, 0, 0, 1},
    {"tiled_source_misaligned_32", native(187, 0, T), native(187, 0, L), 4, 4, 0, 0, 0, 2, 0, 1},
    {"tiled_source_misaligned_128", native(191, 0, T), native(191, 0, L), 16, 16, 0, 0, 0, 2, 0, 1},
};

} // namespace

/* Every refusal returns 3 before anything is written. */
TEST(cobj_copy, fast_path_refusals)
{
    for (const refusal_case &rc : refusal_cases) {
        SCOPED_TRACE(rc.name);
        test_image src = make_image(rc.src_fmt, 32, 32, rc.src_bytes);
        // The source bytes live in a separate buffer with 16 spare bytes, so that an address moved
        // by src_misalign stays inside the allocation. The src image supplies just the description
        // and the origin.
        std::vector<uint8_t> sbuf(src.storage.size() + 16, 0x11);
        cobj_image_desc sd = src.desc;
        sd.address = (uint64_t)(uintptr_t)(sbuf.data() + src.origin + rc.src_misalign);
        if (rc.src_step_override)
            sd.element_step_bits = rc.src_step_override;
        // Applies to compressed_tiled_to_linear, the one row with a tiled 8-byte source. Its tiles
        // are 4 x 4 blocks of 8 bytes, so the distance between tiles is 128 bytes.
        if (cobj_format_layout(rc.src_fmt) == COBJ_LAYOUT_TILED && rc.src_bytes == 8)
            sd.element_step_bits = 128 * 8; /* 4 x 4 tiles of blocks */
        test_image dst = make_image(rc.dst_fmt, 32, 32, rc.dst_bytes);
        if (rc.dst_step_override)
            dst.desc.element_step_bits = rc.dst_step_override;
        if (rc.dst_pitch_override)
            dst.desc.row_pitch_bits = rc.dst_pitch_override;
        // Taken after the overrides, just before the call, and covering the guards. Since the
        // result code alone would not reveal a partial write, the whole storage is compared
        // afterwards.
        const std::vector<uint8_t> before = dst.storage;
        const cobj_region reg = {0, 0, 0, 8, 8, rc.depth};
        const cobj_origin3 org = {0, 0, rc.origin_z};
        EXPECT_EQ(cobj_image_copy_fast(&dst.desc, &org, &sd, &reg), 3);
        EXPECT_TRUE(dst.storage == before);
    }
}

/* The misalignment rule covers only the kinds that use 32-bit access. */
TEST(cobj_copy, misaligned_tiled_source_accepted_for_24_bit)
{
    std::mt19937 rng(5);
    const cobj_pixel_format tf = native(179, 0, COBJ_LAYOUT_TILED);
    test_image src = make_image(tf, 32, 32, 3);
    fill_random(src, rng);
    // The source is moved by 2 bytes in a longer buffer with its content unchanged, so the
    // original src image can still serve as the reference at the end.
    std::vector<uint8_t> shifted(src.storage.size() + 2);
    memcpy(shifted.data() + 2, src.storage.data(), src.storage.size());
    cobj_image_desc sd = src.desc;
    sd.address = (uint64_t)(uintptr_t)(shifted.data() + 2 + src.origin);
    // Confirms the setup before relying on it: if the buffer or the image origin were not 4-byte
    // aligned to begin with, the test would no longer exercise a misaligned source.
    ASSERT_EQ(sd.address % 4, 2u);
    test_image dst = make_image(native(179, 0, COBJ_LAYOUT_LINEAR), 32, 32, 3);
    const cobj_region reg = {0, 0, 0, 32, 32, 1};
    const cobj_origin3 org = {0, 0, 0};
    ASSERT_EQ(cobj_image_copy_fast(&dst.desc, &org, &sd, &reg), 0);
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 32; ++x)
            ASSERT_EQ(0, memcmp(dst.texel(x, y), src.texel(x, y), 3));
}

TEST(cobj_copy, span_split)
{
    struct c { uint32_t off, len, head, whole, tail; };
    // In every row head + 16 * whole + tail equals len. Offset 8 with length 40 gives 8 + 2 * 16 +
    // 0. A span ending before the next edge is all head, as for 3+5, but one starting on an edge
    // has no head, so 0+7 is all tail.
    const c cases[] = {
        {8, 40, 8, 2, 0}, {0, 40, 0, 2, 8}, {0, 32, 0, 2, 0}, {3, 5, 5, 0, 0},
        {3, 13, 13, 0, 0}, {3, 14, 13, 0, 1}, {0, 7, 0, 0, 7}, {15, 1, 1, 0, 0},
    };
    for (const c &k : cases) {
        cobj_span s = cobj_span_split(k.off, k.len, 4);
        EXPECT_EQ(s.head, k.head) << k.off << "+" << k.len;
        EXPECT_EQ(s.whole, k.whole) << k.off << "+" << k.len;
        EXPECT_EQ(s.tail, k.tail) << k.off << "+" << k.len;
    }
}

namespace {
// The arguments of one callback, kept in call order. The source tile pointer is not recorded.
struct piece_call { uint8_t *tile; uint32_t dx, dy, sx, sy, w, h; };
// Shared with the callback through a global, because the callback takes no user data argument.
// Clear it before each split, or calls from an earlier split are counted too.
std::vector<piece_call> g_calls;
// Never dereferences the tile pointers, which lets the test pass a made-up destination address and
// a null source.
void record_piece(uint8_t *dt, const uint8_t *, uint32_t dx, uint32_t dy, uint32_t sx, uint32_t sy, uint32_t w,
                  uint32_t h)
{
    g_calls.push_back({dt, dx, dy, sx, sy, w, h});
}
} // namespace

/* A 13-wide source piece landing at destination x offset 13 is cut into a
 * 3-wide part and a 10-wide part in the next tile; a piece crossing both
 * edges gives four parts in the documented order. */
TEST(cobj_copy, tile_piece_split)
{
    // An address with no memory behind it: it serves just for arithmetic and comparison, so
    // expected tiles can be written as offsets from it.
    uint8_t *base = reinterpret_cast<uint8_t *>(0x100000);
    // The first value is the byte distance to the tile below, 8192 here. With 4-byte texels a 16 x
    // 16 tile takes 1024 bytes, which is the distance to the tile on the right.
    const cobj_tile_piece_ctx ctx = {4096 * 2, 4, record_piece};
    g_calls.clear();
    // From x offset 13 there is room for 16 - 13 = 3 columns. The other 10 start at column 0 of
    // the next tile and read from source column 3 + 3 = 6.
    cobj_tile_piece_split(base, nullptr, 13, 0, 3, 0, 13, 16, &ctx);
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].tile, base);
    EXPECT_EQ(g_calls[0].w, 3u);
    EXPECT_EQ(g_calls[1].tile, base + 1024);
    EXPECT_EQ(g_calls[1].dx, 0u);
    EXPECT_EQ(g_calls[1].sx, 6u);
    EXPECT_EQ(g_calls[1].w, 10u);

    g_calls.clear();
    cobj_tile_piece_split(base, nullptr, 10, 12, 0, 0, 16, 16, &ctx);
    ASSERT_EQ(g_calls.size(), 4u);
    // The cuts fall after 16 - 10 = 6 columns and 16 - 12 = 4 rows. The order is down the left
    // part first, then down the right. The four areas, 24 + 72 + 40 + 120, add up to the 256
    // texels of the piece.
    const piece_call want[4] = {{base, 10, 12, 0, 0, 6, 4},
                                {base + 8192, 10, 0, 0, 4, 6, 12},
                                {base + 1024, 0, 12, 6, 0, 10, 4},
                                {base + 1024 + 8192, 0, 0, 6, 4, 10, 12}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(g_calls[i].tile, want[i].tile) << i;
        EXPECT_EQ(g_calls[i].dx, want[i].dx) << i;
        EXPECT_EQ(g_calls[i].dy, want[i].dy) << i;
        EXPECT_EQ(g_calls[i].sx, want[i].sx) << i;
        EXPECT_EQ(g_calls[i].sy, want[i].sy) << i;
        EXPECT_EQ(g_calls[i].w, want[i].w) << i;
        EXPECT_EQ(g_calls[i].h, want[i].h) << i;
    }
}

/* Whole tile rows whose pitches equal their whole tiles on both sides are
 * one run; the same copy between images with wider tile rows goes row by
 * row. Both give the source texels. */
TEST(cobj_copy, tiled_to_tiled_whole_rows)
{
    std::mt19937 rng(11);
    const cobj_pixel_format f = native(191, 0, COBJ_LAYOUT_TILED);
    // A width of 64 is 4 tiles, the same as the source, so the tile rows follow one another
    // without gaps. A width of 80 is 5 tiles and leaves a gap of one tile after each row.
    for (uint32_t wide : {64u, 80u}) {
        test_image src = make_image(f, 64, 48, 16);
        fill_random(src, rng);
        test_image dst = make_image(f, wide, 48, 16);
        const cobj_region reg = {0, 0, 0, 64, 48, 1};
        const cobj_origin3 org = {0, 0, 0};
        ASSERT_EQ(cobj_image_copy_fast(&dst.desc, &org, &src.desc, &reg), 0);
        for (uint32_t y = 0; y < 48; ++y)
            for (uint32_t x = 0; x < 64; ++x)
                ASSERT_EQ(0, memcmp(dst.texel(x, y), src.texel(x, y), 16)) << x << "," << y;
        EXPECT_TRUE(dst.guards_intact());
        if (wide == 80) { /* the fifth tile column stays untouched */
            // Copying all 12 tiles as one run would put the first tile of the second source row in
            // this column, so the canaries here prove that the pitch was honoured.
            for (uint32_t y = 0; y < 48; ++y)
                for (uint32_t x = 64; x < 80; ++x)
                    ASSERT_EQ(dst.texel(x, y)[0], kCanary);
        }
    }
}

/* Destinations aligned for streaming stores: every kernel set, streaming or
 * not, writes what the portable set writes, for whole tiles and ragged
 * edges alike. */
TEST(cobj_copy, streaming_destinations_match_the_portable_set)
{
    struct stream_case {
        uint32_t src_id, src_order, dst_id, dst_order, src_bytes, dst_bytes, sl, dl;
    };
    // Covers both directions between linear and tiled as well as linear to linear, with plain
    // copies, red and blue exchange, alpha fill and 3-to-4-byte widening.
    const stream_case cases[] = {
        {187, 0, 187, 0, 4, 4, COBJ_LAYOUT_LINEAR, COBJ_LAYOUT_TILED},
        {187, 0, 187, 4, 4, 4, COBJ_LAYOUT_LINEAR, COBJ_LAYOUT_TILED},
        {187, 16, 187, 0, 4, 4, COBJ_LAYOUT_TILED, COBJ_LAYOUT_LINEAR},
        {187, 4, 187, 0, 4, 4, COBJ_LAYOUT_TILED, COBJ_LAYOUT_LINEAR},
        {187, 0, 187, 4, 4, 4, COBJ_LAYOUT_LINEAR, COBJ_LAYOUT_LINEAR},
        {187, 16, 187, 0, 4, 4, COBJ_LAYOUT_LINEAR, COBJ_LAYOUT_LINEAR},
        {179, 16, 187, 0, 3, 4, COBJ_LAYOUT_LINEAR, COBJ_LAYOUT_LINEAR},
        {179, 16, 187, 0, 3, 4, COBJ_LAYOUT_LINEAR, COBJ_LAYOUT_TILED},
    };
    const uint32_t W = 64, H = 48; /* whole tiles; the box below leaves ragged edges too */
    // The first box is whole tiles, 4 across and 3 down. The second covers columns 3 to 59 and
    // rows 5 to 43, so it cuts through a tile on all four sides.
    const cobj_region boxes[] = {{0, 0, 0, W, H, 1}, {3, 5, 0, W - 7, H - 9, 1}};
    uint32_t set_count;
    const cobj_kernel_set *const *sets = cobj_kernel_sets(&set_count);
    std::mt19937 rng(99);
    for (const stream_case &c : cases) {
        // Describes an unpadded image at p. For 4-byte texels a tile is 1024 bytes, so the tiled
        // element step is 8192 bits and the pitch of a 4-tile row is 32768 bits; the linear pitch
        // is 64 * 32 = 2048 bits.
        auto desc = [&](uint8_t *p, uint32_t id, uint32_t order, uint32_t bytes, uint32_t layout) {
            cobj_image_desc d{};
            d.address = (uint64_t)(uintptr_t)p;
            d.format = native(id, order, layout);
            if (layout == COBJ_LAYOUT_TILED) {
                d.element_step_bits = (int32_t)(256 * bytes * 8);
                d.row_pitch_bits = (int32_t)((W / 16) * 256 * bytes * 8);
            } else {
                d.element_step_bits = (int32_t)(bytes * 8);
                d.row_pitch_bits = (int32_t)(W * bytes * 8);
            }
            return d;
        };
        // The width of 64 makes every size a multiple of 64, which the C standard's aligned_alloc
        // asks of the size for this alignment. It also makes each unpadded linear row start on a
        // 64-byte boundary.
        const size_t sbytes = (size_t)W * H * c.src_bytes, dbytes = (size_t)W * H * c.dst_bytes;
        uint8_t *src = static_cast<uint8_t *>(aligned_alloc(64, sbytes));
        uint8_t *want = static_cast<uint8_t *>(aligned_alloc(64, dbytes));
        uint8_t *got = static_cast<uint8_t *>(aligned_alloc(64, dbytes));
        for (size_t i = 0; i < sbytes; ++i)
            src[i] = (uint8_t)rng();
        const cobj_image_desc sd = desc(src, c.src_id, c.src_order, c.src_bytes, c.sl);
        for (const cobj_region &box : boxes) {
            const cobj_origin3 org = {box.x, box.y, 0};
            // Both buffers get the same filler, so the comparison of full buffers also catches a
            // write outside the box.
            memset(want, 0x5a, dbytes);
            // The reference comes from set 0 with streaming kept out. It has to be forced again
            // for each box, because the loop below leaves another set and threshold in place.
            cobj_kernels_force(sets[0], UINT64_MAX);
            const cobj_image_desc wd = desc(want, c.dst_id, c.dst_order, c.dst_bytes, c.dl);
            ASSERT_EQ(cobj_image_copy_fast(&wd, &org, &sd, &box), 0);
            // Starts at set 0, so the reference set is itself checked with the streaming threshold
            // at 0.
            for (uint32_t i = 0; i < set_count; ++i) {
                // The cast gives both list entries one type; a plain 0 is an int, and the element
                // type of the list could then not be deduced.
                for (uint64_t threshold : {(uint64_t)0, UINT64_MAX}) {
                    SCOPED_TRACE(testing::Message() << sets[i]->name << " threshold " << threshold << " ids "
                                                    << c.src_id << "->" << c.dst_order << " layouts " << c.sl
                                                    << "->" << c.dl << " box x " << box.x);
                    // Filled again for every run. Otherwise a correct result from the previous set
                    // would hide texels that this one failed to write.
                    memset(got, 0x5a, dbytes);
                    cobj_kernels_force(sets[i], threshold);
                    const cobj_image_desc dd = desc(got, c.dst_id, c.dst_order, c.dst_bytes, c.dl);
                    ASSERT_EQ(cobj_image_copy_fast(&dd, &org, &sd, &box), 0);
                    EXPECT_EQ(memcmp(got, want, dbytes), 0);
                }
            }
        }
        free(src);
        free(want);
        free(got);
    }
    // Returns the kernel choice to the unforced state, as at the end of the other tests that force
    // a set.
    cobj_kernels_force(nullptr, 0);
}

namespace {

/* make_image with texel (0, 0) on a 64-byte boundary, so that the streaming
 * kernels can take its whole tiles and rows; the guards stay whole. */
test_image make_aligned_image(cobj_pixel_format fmt, uint32_t w, uint32_t h, uint32_t bytes, uint32_t padding)
{
    test_image im = make_image(fmt, w, h, bytes, false, padding);
    // The extra 64 bytes make room to move the origin by up to 63. The resize may move the buffer,
    // so it has to come before the alignment is worked out.
    im.storage.resize(im.storage.size() + 64, kCanary);
    // An address of 80 has remainder 16 and moves up by 48 to 128. The outer remainder turns 64
    // into 0, so an address already on a boundary stays put.
    im.origin += (64 - (uintptr_t)(im.storage.data() + im.origin) % 64) % 64;
    // The description still holds the address from before the resize and the move, so it is
    // recomputed last.
    im.desc.address = (uint64_t)(uintptr_t)(im.storage.data() + im.origin);
    return im;
}

// The padding is given to whichever side is linear. The box must stay inside 80 x 72: the last
// rectangle runs from (31, 47) for 49 x 25 texels and ends exactly at the corner. The 2 x 2 box at
// (15, 15) puts one texel in each of four tiles.
struct rect_case {
    uint32_t x, y, w, h; /* the box, at the same place on both sides */
    uint32_t padding;    /* bytes after each linear row */
};

/* Unaligned rectangles, partial tiles and pitches that are and are not
 * multiples of 64, in an 80 x 72 image (five tiles across, four and a half
 * down). */
const rect_case rect_cases[] = {
    {0, 0, 80, 64, 0},  {0, 0, 80, 72, 64}, {1, 0, 79, 64, 4},  {0, 3, 80, 61, 12}, {5, 7, 40, 33, 20},
    {15, 15, 2, 2, 0},  {16, 16, 48, 32, 64}, {3, 0, 13, 16, 36}, {0, 0, 16, 1, 0},  {17, 9, 1, 50, 4},
    {31, 47, 49, 25, 128},
};

} // namespace

/* Linear to tiled and back for the four-byte kinds and the widening, with
 * every kernel set, streaming and not: every byte of the destination is the
 * reference's (the texel formula inside the box, the canaries outside). */
TEST(cobj_copy, linear_tiled_rectangles_match_the_texel_reference)
{
    // Picks rgba_to_bgra, rgbx_to_rgba, rgb_to_rgba and copy32 by position, so inserting or
    // reordering rows in pair_cases changes what this test covers.
    const pair_case *kinds[] = {&pair_cases[0], &pair_cases[2], &pair_cases[3], &pair_cases[4]};
    const uint32_t W = 80, H = 72;
    uint32_t set_count;
    const cobj_kernel_set *const *sets = cobj_kernel_sets(&set_count);
    std::mt19937 rng(2027);
    for (const pair_case *pc : kinds) {
        for (bool to_tile : {true, false}) {
            for (const rect_case &rc : rect_cases) {
                const uint32_t sl = to_tile ? COBJ_LAYOUT_LINEAR : COBJ_LAYOUT_TILED;
                const uint32_t dl = to_tile ? COBJ_LAYOUT_TILED : COBJ_LAYOUT_LINEAR;
                // The padding goes to the linear side alone, the source here or the destination
                // below. With 4-byte texels, padding 64 gives a pitch of 384 bytes, a multiple of
                // 64, while padding 4 gives 324, which is not.
                test_image src = make_aligned_image(native(pc->src_id, pc->src_order, sl), W, H, pc->src_bytes,
                                                    to_tile ? rc.padding : 0);
                fill_random(src, rng);
                const cobj_region reg = {rc.x, rc.y, 0, rc.w, rc.h, 1};
                const cobj_origin3 org = {rc.x, rc.y, 0};
                for (uint32_t variant = 0; variant < 2 * set_count; ++variant) {
                    SCOPED_TRACE(testing::Message()
                                 << pc->name << (to_tile ? " to tiled" : " to linear") << " box " << rc.x << ","
                                 << rc.y << " " << rc.w << "x" << rc.h << " padding " << rc.padding << " set "
                                 << sets[variant / 2]->name << (variant % 2 ? ", streaming" : ""));
                    // Built anew for each variant. Duplicating one image would place its storage
                    // at another address, where the origin need no longer fall on a 64-byte
                    // boundary.
                    test_image dst = make_aligned_image(native(pc->dst_id, pc->dst_order, dl), W, H,
                                                        pc->dst_bytes, to_tile ? 0 : rc.padding);
                    std::vector<uint8_t> want = dst.storage;
                    // Texel addresses come from dst and are turned into offsets, because want is a
                    // bare byte array with the same arrangement. It must be filled from dst before
                    // the copy runs.
                    for (uint32_t r = 0; r < rc.h; ++r)
                        for (uint32_t c = 0; c < rc.w; ++c)
                            apply_op(pc->op, want.data() + (dst.texel(rc.x + c, rc.y + r) - dst.storage.data()),
                                     src.texel(rc.x + c, rc.y + r), pc->dst_bytes);
                    cobj_kernels_force(sets[variant / 2], variant % 2 ? 0 : UINT64_MAX);
                    // No rectangle may be refused here: a result of 3 fails the test, whatever the
                    // padding, direction or kernel set.
                    ASSERT_EQ(cobj_image_copy_fast(&dst.desc, &org, &src.desc, &reg), 0);
                    EXPECT_TRUE(dst.storage == want);
                }
            }
        }
    }
    cobj_kernels_force(nullptr, 0);
}

/* ---- The general copy's own decisions ---- */

TEST(cobj_copy, general_copy_refusals)
{
    test_image a = make_image(native(187, 0, COBJ_LAYOUT_LINEAR), 8, 8, 4);
    test_image b = make_image(native(187, 0, COBJ_LAYOUT_LINEAR), 8, 8, 4);
    const cobj_region reg = {0, 0, 0, 8, 8, 1};
    const cobj_origin3 org = {0, 0, 0};
    const std::vector<uint8_t> before = b.storage;
    // Each row replaces just the two format words; addresses, steps and the box stay those of a
    // copy that would otherwise be plain RGBA to RGBA.
    struct refusal { cobj_pixel_format dst, src; int result; };
    const refusal cases[] = {
        {native(47, 0, COBJ_LAYOUT_LINEAR), a.desc.format, COBJ_COPY_MULTI_PLANE},
        {native(187, 0, COBJ_LAYOUT_CFB), a.desc.format, COBJ_COPY_MULTI_PLANE},
        {b.desc.format | (1ull << 37), a.desc.format, COBJ_COPY_MATCH_FIELD},
        {b.desc.format | COBJ_FORMAT_SRGB, a.desc.format, COBJ_COPY_SRGB_MISMATCH},
        /* A compressed source into an uncompressed destination. */
        {b.desc.format, native(1, 0, COBJ_LAYOUT_LINEAR), COBJ_COPY_NOT_BLOCK_ALIGNED},
    };
    for (const refusal &c : cases) {
        // These are copies of the descriptions alone, so they still point at the storage of a and
        // b, and checking b.storage afterwards is meaningful.
        cobj_image_desc d = b.desc, s = a.desc;
        d.format = c.dst;
        s.format = c.src;
        EXPECT_EQ(cobj_image_copy(&d, &org, &s, &reg), c.result) << std::hex << c.dst << " " << c.src;
        EXPECT_TRUE(b.storage == before);
    }
    /* Into the storage-less format: nothing to do. */
    cobj_image_desc d = b.desc;
    d.format = native(95, 0, COBJ_LAYOUT_LINEAR);
    EXPECT_EQ(cobj_image_copy(&d, &org, &a.desc, &reg), 0);
    EXPECT_TRUE(b.storage == before);
}

/* ---- Entry points on surface views ---- */

namespace {

const uint32_t kKey = 0xf;

/* A W x H RGBA8 model of a surface's texels. */
struct texel_model {
    // The two sizes and the byte array must be set together before at() is used, since at()
    // computes from width and does no range check. Rows are packed, 4 bytes per texel; the size_t
    // cast keeps the product out of 32-bit arithmetic.
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> bytes;
    uint8_t *at(uint32_t x, uint32_t y) { return bytes.data() + ((size_t)y * width + x) * 4; }
};

/* Reads an instance's texels through the tiled address formula or the
 * linear row stride, independently of the copy engine. */
texel_model snapshot(cobj_surface_instance *inst)
{
    texel_model m;
    m.width = inst->width;
    m.height = inst->height;
    m.bytes.resize((size_t)m.width * m.height * 4);
    cobj_surface_mapping *map = nullptr;
    // A non-fatal check, because the fatal GoogleTest assertions need a function that returns void
    // and this one returns the model.
    EXPECT_EQ(cobj_surface_map(&map, inst, &inst->planes[0].memory, UINT64_MAX, UINT64_MAX), 0);
    const uint8_t *base = static_cast<const uint8_t *>(map->mapping.cpu) + inst->planes[0].offset;
    // For a tiled surface this stride spans one row of tiles, that is 16 texel rows; for a linear
    // one it spans a single texel row.
    const int64_t row = inst->planes[0].row_stride;
    const bool tiled = cobj_format_layout(inst->format) == COBJ_LAYOUT_TILED;
    for (uint32_t y = 0; y < m.height; ++y)
        for (uint32_t x = 0; x < m.width; ++x) {
            // Texel (18, 35) in a tiled surface is in tile (1, 2) at in-tile position (2, 3): base
            // + 2 * row + 1024 + cobj_tile_index(2, 3) * 4.
            const uint8_t *p = tiled ? base + (int64_t)(y >> 4) * row + (x >> 4) * 1024 + cobj_tile_index(x & 15, y & 15) * 4
                                     : base + (int64_t)y * row + x * 4;
            memcpy(m.at(x, y), p, 4);
        }
    // The texels have been copied into the model by now, so nothing refers to the mapping after it
    // is released.
    cobj_surface_unmap(map);
    return m;
}

// Initialises a view of the instance and then replaces its box. The box is not checked against the
// instance, which the refusal test uses to build one that reaches too far. The caller ends the
// view with cobj_surface_view_term.
cobj_surface_view view_of(cobj_surface_instance *inst, uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
    cobj_surface_view v;
    cobj_surface_view_init(&v, inst);
    v.x = x; v.y = y; v.width = w; v.height = h;
    return v;
}

} // namespace

using SurfaceCopy = SurfaceContext;

/* Random boxes written into, copied between and read out of linear and
 * tiled surfaces: every surface matches the model after every step and the
 * application's buffers keep their guards. */
TEST_F(SurfaceCopy, entry_points_agree_with_reference_model)
{
    std::mt19937 rng(99);
    for (int iter = 0; iter < 24; ++iter) {
        const uint32_t la = (rng() & 1) ? COBJ_LAYOUT_TILED : COBJ_LAYOUT_LINEAR;
        const uint32_t lb = (rng() & 1) ? COBJ_LAYOUT_TILED : COBJ_LAYOUT_LINEAR;
        const uint32_t aw = 1 + rng() % 70, ah = 1 + rng() % 50, bw = 1 + rng() % 70, bh = 1 + rng() % 50;
        SCOPED_TRACE(testing::Message() << "iter " << iter << " layouts " << la << "," << lb);
        cobj_surface_template *ta = cobj_surface_template_create(ctx, kKey, aw, ah, 1, native(187, 0, la), 0);
        cobj_surface_template *tb = cobj_surface_template_create(ctx, kKey, bw, bh, 1, native(187, 0, lb), 0);
        ASSERT_TRUE(ta && tb);
        cobj_surface_instance *a = ta->current, *b = tb->current;
        texel_model ma, mb;
        // Fills both surfaces completely before any partial copy, so that every texel has a known
        // value in its model. The pair type is spelled out on the first entry because a braced
        // list alone gives the loop no type to deduce.
        for (auto [inst, model] : {std::pair<cobj_surface_instance *, texel_model *>{a, &ma}, {b, &mb}}) {
            test_image src = make_image(native(187, 0, COBJ_LAYOUT_LINEAR), inst->width, inst->height, 4, rng() & 1, 4);
            fill_random(src, rng);
            cobj_surface_view whole;
            cobj_surface_view_init(&whole, inst);
            // Mind the direction: read_linear takes texels from the application's image into the
            // surface, and write_linear takes them from the surface out to the application.
            ASSERT_EQ(cobj_surface_view_read_linear(&whole, &src.desc), 0);
            cobj_surface_view_term(&whole);
            model->width = inst->width;
            model->height = inst->height;
            model->bytes.resize((size_t)inst->width * inst->height * 4);
            for (uint32_t y = 0; y < inst->height; ++y)
                for (uint32_t x = 0; x < inst->width; ++x)
                    memcpy(model->at(x, y), src.texel(x, y), 4);
            ASSERT_TRUE(snapshot(inst).bytes == model->bytes);
        }
        /* A sub-box of A from the application. */
        {
            // The declarations run from left to right, so x and y can use the w and h just chosen.
            // The bounds keep the box inside A.
            const uint32_t w = 1 + rng() % aw, h = 1 + rng() % ah, x = rng() % (aw - w + 1), y = rng() % (ah - h + 1);
            test_image src = make_image(native(187, 0, COBJ_LAYOUT_LINEAR), w, h, 4);
            fill_random(src, rng);
            cobj_surface_view v = view_of(a, x, y, w, h);
            ASSERT_EQ(cobj_surface_view_read_linear(&v, &src.desc), 0);
            cobj_surface_view_term(&v);
            // The application's image starts at its own (0, 0), whatever the place of the view.
            // Updating just these texels in the model makes the snapshot comparison catch writes
            // elsewhere in the surface.
            for (uint32_t r = 0; r < h; ++r)
                for (uint32_t c = 0; c < w; ++c)
                    memcpy(ma.at(x + c, y + r), src.texel(c, r), 4);
            ASSERT_TRUE(snapshot(a).bytes == ma.bytes);
        }
        /* A box of A into B. */
        {
            const uint32_t w = 1 + rng() % std::min(aw, bw), h = 1 + rng() % std::min(ah, bh);
            const uint32_t sx = rng() % (aw - w + 1), sy = rng() % (ah - h + 1);
            const uint32_t dx = rng() % (bw - w + 1), dy = rng() % (bh - h + 1);
            cobj_surface_view vs = view_of(a, sx, sy, w, h), vd = view_of(b, dx, dy, w, h);
            ASSERT_EQ(cobj_surface_view_copy(&vd, &vs), 0);
            cobj_surface_view_term(&vs);
            cobj_surface_view_term(&vd);
            for (uint32_t r = 0; r < h; ++r)
                for (uint32_t c = 0; c < w; ++c)
                    memcpy(mb.at(dx + c, dy + r), ma.at(sx + c, sy + r), 4);
            ASSERT_TRUE(snapshot(b).bytes == mb.bytes);
            // The source surface is read back as well, which shows that the copy changed nothing
            // in A.
            ASSERT_TRUE(snapshot(a).bytes == ma.bytes);
        }
        /* A box of B out to the application, converted to BGRA. */
        {
            const uint32_t w = 1 + rng() % bw, h = 1 + rng() % bh, x = rng() % (bw - w + 1), y = rng() % (bh - h + 1);
            test_image dst = make_image(native(187, 4, COBJ_LAYOUT_LINEAR), w, h, 4, rng() & 1, 3);
            // Duplicated before the call, so it holds the canaries of dst. It serves for
            // comparison alone, and its description, which still points at dst, is not used.
            test_image expected = dst;
            for (uint32_t r = 0; r < h; ++r)
                for (uint32_t c = 0; c < w; ++c)
                    apply_op(COBJ_KIND_SWAP_RB, expected.texel(c, r), mb.at(x + c, y + r), 4);
            cobj_surface_view v = view_of(b, x, y, w, h);
            ASSERT_EQ(cobj_surface_view_write_linear(&dst.desc, &v), 0);
            cobj_surface_view_term(&v);
            ASSERT_TRUE(dst.storage == expected.storage);
        }
        // Comes after every view on the instances has been ended.
        cobj_surface_template_release(ta);
        cobj_surface_template_release(tb);
    }
}

TEST_F(SurfaceCopy, entry_point_refusals)
{
    cobj_surface_template *ta = cobj_surface_template_create(ctx, kKey, 16, 16, 1, native(187, 0, COBJ_LAYOUT_TILED), 0);
    cobj_surface_template *tb = cobj_surface_template_create(ctx, kKey, 16, 8, 1, native(187, 0, COBJ_LAYOUT_LINEAR), 0);
    ASSERT_TRUE(ta && tb);
    test_image app = make_image(native(187, 0, COBJ_LAYOUT_LINEAR), 16, 16, 4);
    cobj_surface_view a, b;
    cobj_surface_view_init(&a, ta->current);
    cobj_surface_view_init(&b, tb->current);
    cobj_surface_stamp before;
    cobj_surface_instance_get_version(tb->current, &before);
    // The views are 16 x 16 and 16 x 8, and view copies do not scale or crop, so unequal sizes are
    // an error.
    EXPECT_EQ(cobj_surface_view_copy(&b, &a), COBJ_COPY_EXTENT_MISMATCH);
    cobj_surface_stamp after;
    cobj_surface_instance_get_version(tb->current, &after);
    EXPECT_TRUE(cobj_surface_stamp_equal(&before, &after)); /* nothing mapped or stamped */
    // Columns 4 to 19 of a surface 16 wide. The size matches that of a, so the bounds are what is
    // wrong and not the extents; the box is tried as source and as destination.
    cobj_surface_view past = view_of(ta->current, 4, 0, 16, 16);
    EXPECT_EQ(cobj_surface_view_copy(&past, &a), COBJ_COPY_OUT_OF_BOUNDS);
    EXPECT_EQ(cobj_surface_view_copy(&a, &past), COBJ_COPY_OUT_OF_BOUNDS);
    EXPECT_EQ(cobj_surface_view_write_linear(&app.desc, &past), COBJ_COPY_OUT_OF_BOUNDS);
    EXPECT_EQ(cobj_surface_view_read_linear(&past, &app.desc), COBJ_COPY_OUT_OF_BOUNDS);
    cobj_surface_view empty;
    cobj_surface_view_init(&empty, nullptr);
    // A view of no instance is reported as out of bounds, not as a mapping failure.
    EXPECT_EQ(cobj_surface_view_write_linear(&app.desc, &empty), COBJ_COPY_OUT_OF_BOUNDS);
    cobj_surface_view_term(&past);
    /* A buffer has no texel layout to map. */
    cobj_surface_template *buf = cobj_buffer_template_create(ctx, kKey, 1024, 0);
    ASSERT_NE(buf, nullptr);
    cobj_surface_view bv;
    cobj_surface_view_init(&bv, buf->current);
    EXPECT_EQ(cobj_surface_view_write_linear(&app.desc, &bv), COBJ_COPY_MAP_FAILED);
    cobj_surface_view_term(&bv);
    cobj_surface_template_release(buf);

    /* sRGB on one side only. */
    test_image srgb = app;
    srgb.desc.address = (uint64_t)(uintptr_t)(srgb.storage.data() + srgb.origin);
    // Just the sRGB mark differs from the surface's format, so the mismatch code cannot come from
    // any other part of the word.
    srgb.desc.format |= COBJ_FORMAT_SRGB;
    EXPECT_EQ(cobj_surface_view_write_linear(&srgb.desc, &a), COBJ_COPY_SRGB_MISMATCH);

    /* The compressed-framebuffer layout is never copied here. */
    cobj_surface_template *tc = cobj_surface_template_create(ctx, kKey, 16, 16, 1, native(187, 0, COBJ_LAYOUT_CFB), 0);
    ASSERT_NE(tc, nullptr);
    cobj_surface_view c;
    cobj_surface_view_init(&c, tc->current);
    EXPECT_EQ(cobj_surface_view_write_linear(&app.desc, &c), COBJ_COPY_MULTI_PLANE);
    EXPECT_EQ(cobj_surface_view_copy(&c, &a), COBJ_COPY_MULTI_PLANE);
    cobj_surface_view_term(&c);
    cobj_surface_view_term(&a);
    cobj_surface_view_term(&b);
    cobj_surface_template_release(tc);
    cobj_surface_template_release(ta);
    cobj_surface_template_release(tb);
}

/* A write that reaches the far edge of a 10-texel compressed instance is
 * widened to whole 4 x 4 blocks; reading it back out is not, and fails. */
TEST_F(SurfaceCopy, compressed_edge_blocks)
{
    // An edge of 10 texels needs (10 + 3) / 4 = 3 blocks, so the image is 3 x 3 blocks, or 72
    // bytes, and the last block in each direction reaches past the texels.
    const cobj_pixel_format f = native(1, 0, COBJ_LAYOUT_LINEAR); /* 4 x 4 blocks of 64 bits */
    cobj_surface_template *t = cobj_surface_template_create(ctx, kKey, 10, 10, 1, f, 0);
    ASSERT_NE(t, nullptr);
    /* The application's image: 3 x 3 blocks. */
    std::vector<uint8_t> blocks(9 * 8);
    // The factor 7 is odd, so the 72 byte values are all different modulo 256 and a misplaced
    // block cannot look like the right one.
    for (size_t i = 0; i < blocks.size(); ++i)
        blocks[i] = (uint8_t)(i * 7 + 1);
    cobj_image_desc app = {};
    app.address = (uint64_t)(uintptr_t)blocks.data();
    // For a compressed format the step is per block: 64 bits to the next block and 192 bits, or 24
    // bytes, to the next row of blocks.
    app.element_step_bits = 64;
    app.row_pitch_bits = 3 * 64;
    app.format = f;
    cobj_surface_view whole;
    cobj_surface_view_init(&whole, t->current);
    ASSERT_EQ(cobj_surface_view_read_linear(&whole, &app), 0);
    cobj_surface_mapping *m = nullptr;
    ASSERT_EQ(cobj_surface_map(&m, t->current, &t->current->planes[0].memory, UINT64_MAX, UINT64_MAX), 0);
    const uint8_t *p = static_cast<const uint8_t *>(m->mapping.cpu);
    // The surface's row stride may be larger than 24 bytes, so each row of blocks is compared at
    // its own stride instead of all 72 bytes at once.
    for (uint32_t r = 0; r < 3; ++r)
        EXPECT_EQ(memcmp(p + r * t->current->planes[0].row_stride, blocks.data() + r * 24, 24), 0) << r;
    cobj_surface_unmap(m);
    std::vector<uint8_t> out(blocks.size(), 0);
    app.address = (uint64_t)(uintptr_t)out.data();
    // The same view was accepted in the other direction. Here its width of 10 is no multiple of 4,
    // and the write out to the application is refused.
    EXPECT_EQ(cobj_surface_view_write_linear(&app, &whole), COBJ_COPY_NOT_BLOCK_ALIGNED);
    /* A box whose origin is inside a block. */
    cobj_surface_view inner = view_of(t->current, 2, 0, 4, 4);
    EXPECT_EQ(cobj_surface_view_write_linear(&app, &inner), COBJ_COPY_NOT_BLOCK_ALIGNED);
    cobj_surface_view aligned = view_of(t->current, 4, 4, 4, 4);
    EXPECT_EQ(cobj_surface_view_write_linear(&app, &aligned), 0);
    // Texel (4, 4) is block (1, 1), number 1 * 3 + 1 = 4 in the application's order, hence byte
    // 32. It arrives at the start of out because the box's origin maps to the start of the
    // destination.
    EXPECT_EQ(memcmp(out.data(), blocks.data() + 4 * 8, 8), 0);
    cobj_surface_view_term(&inner);
    cobj_surface_view_term(&aligned);
    cobj_surface_view_term(&whole);
    cobj_surface_template_release(t);
}
