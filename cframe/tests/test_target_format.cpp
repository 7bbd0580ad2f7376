/* Render-target formats: the id table's invariants against the surface
 * module's format data, the swizzle rows, and the recompute rules. */
#include "cframe/tests/cframe_test_util.h"

namespace {

// Checks the records that cframe_target_format_set derives from pixel-format words, and the
// queries that read those records or the words themselves. The two .def files are expanded into
// local arrays, so the table tests walk whatever rows those files list, while the later tests use
// hand-written cases. Most words are put together by native() and turned into records by
// record_of(), which starts from a zeroed record. The recompute test instead keeps one record
// across several sets, because a set may leave values of the previous format in place.
struct row {
    uint32_t id, writeback, tile, planar, compressed_only;
};

// The macro turns each line of the .def file into one initialiser, so its parameters must stay in
// the order of the struct's fields.
const row rows[] = {
#define CFRAME_TARGET_ROW(id, wb, tile, planar, cfb) { id, wb, tile, planar, cfb },
#include "cframe/src/zuno_cframe_target_format_rows.def"
#undef CFRAME_TARGET_ROW
};

struct swizzle_row {
    uint32_t byte, s[4];
};

const swizzle_row swizzle_rows[] = {
#define CFRAME_SWIZZLE_ROW(byte, s0, s1, s2, s3) { byte, { s0, s1, s2, s3 } },
#include "cframe/src/zuno_cframe_swizzle_rows.def"
#undef CFRAME_SWIZZLE_ROW
};

// The id lands in bits 12 to 19 of the word, as the literals in query_cases show: 0xBB000 is id
// 187. The swizzle tests pass their swizzle byte as low12.
uint64_t native(uint32_t id, uint32_t low12, uint32_t layout)
{
    return cobj_format_make(COBJ_KIND_NATIVE, id, low12, layout);
}

cframe_target_format record_of(uint64_t word)
{
    cframe_target_format r = {};
    // The fatal ASSERT macros need a function returning void, so a refused word is reported here
    // and the caller goes on with the record as it stands.
    EXPECT_EQ(cframe_target_format_set(word, &r), 0);
    return r;
}

} // namespace

TEST(cframe_target_format, table_rows_hold_their_invariants)
{
    for (const row &r : rows) {
        // A compressed-only id is unlisted in the linear layout and would not load its own
        // writeback code there, so such rows are tested in the compressed layout.
        const uint64_t w = native(r.id, 0, r.compressed_only ? COBJ_LAYOUT_CFB : COBJ_LAYOUT_LINEAR);
        const cframe_target_format f = record_of(w);
        EXPECT_EQ(f.writeback_code, r.writeback) << r.id;
        EXPECT_EQ(f.tile_code, r.tile) << r.id;
        EXPECT_EQ(f.planar, r.planar) << r.id;
        // Code 29 is the last one with an element size; above it the size reads as 0 and the
        // bytes-per-pixel check below could not hold.
        EXPECT_LE(r.writeback, 29u) << r.id; /* every row has a writeback code */
        if (r.planar)
            continue;
        /* A plain target's writeback element is one pixel of its format,
         * and the tile buffer holds at least that much per sample. */
        cobj_extent3 block;
        // This is the size of a whole block of plane 0. It equals the bits of one pixel only
        // because the next check requires a 1 x 1 block, which is why planar rows are skipped.
        const uint32_t bits = cobj_format_get_plane_block_size(w, 0, &block);
        EXPECT_EQ(block.width * block.height, 1u) << r.id;
        EXPECT_EQ(cframe_target_format_bytes_per_pixel(&f) * 8, bits) << r.id;
        // The size is rounded up to bytes and bounds the tile buffer only above 4 bytes. A 64-bit
        // format needs at least 8 bytes per sample; a 16-bit one gives 2, so its bound is 0.
        EXPECT_GE(cframe_target_format_bytes_per_sample(&f), (bits + 7) / 8 > 4 ? (bits + 7) / 8 : 0u) << r.id;
    }
    // The inner loop starts after i, so each pair is compared once and no row meets itself.
    for (size_t i = 0; i < ARRAY_SIZE(rows); ++i)
        for (size_t j = i + 1; j < ARRAY_SIZE(rows); ++j)
            EXPECT_NE(rows[i].id, rows[j].id) << "id " << rows[i].id << " listed twice";
}

TEST(cframe_target_format, swizzle_rows_are_permutations_and_byte_0_is_the_identity)
{
    // Fatal, because the identity check below only makes sense when row 0 is the row of byte 0.
    ASSERT_EQ(swizzle_rows[0].byte, 0u);
    for (uint32_t c = 0; c < 4; ++c)
        EXPECT_EQ(swizzle_rows[0].s[c], c);
    for (const swizzle_row &r : swizzle_rows) {
        // Bit s is set once channel s has been selected. The value 5 selects no channel, so it
        // leaves the mask alone and may repeat: { 0, 1, 2, 5 } ends with seen at 7.
        uint32_t seen = 0;
        for (uint32_t s : r.s) {
            EXPECT_TRUE(s < 4 || s == 5) << r.byte;
            if (s < 4) {
                EXPECT_FALSE(seen & (1u << s)) << "byte " << r.byte << " selects channel " << s << " twice";
                seen |= 1u << s;
            }
        }
        /* The record maps each selected channel back to its output. */
        const cframe_target_format f = record_of(native(187, r.byte, COBJ_LAYOUT_LINEAR));
        for (uint32_t out = 0; out < 4; ++out)
            if (r.s[out] < 4) {
                // The record holds the inverse of the row: a row with s[0] = 2 must give
                // f.swizzle[2] == 0. Id 187 is used because its swizzle follows the byte, unlike
                // the ids that fix their own.
                EXPECT_EQ(f.swizzle[r.s[out]], out) << r.byte;
            }
    }
}

// In expected, entry i is the record's swizzle[i]: 0 to 3 is the component mapped there, 4 means
// none.
struct swizzle_case {
    uint32_t id, byte, expected[4];
};
// Bytes 227 to 229 appear twice to show that some ids override them: 227 gives { 2, 4, 4, 4 } on
// id 187 but { 3, 4, 4, 4 } on id 26.
const swizzle_case swizzle_cases[] = {
    { 187, 0, { 0, 1, 2, 3 } },
    { 187, 12, { 3, 2, 1, 0 } },
    { 187, 16, { 0, 1, 2, 4 } }, /* channel 3 is the constant one */
    { 187, 6, { 4, 4, 4, 4 } },  /* no row: nothing mapped */
    { 187, 226, { 3, 4, 4, 4 } },
    { 187, 227, { 2, 4, 4, 4 } },
    { 187, 228, { 2, 4, 4, 3 } },
    { 187, 229, { 4, 4, 4, 3 } },
    { 26, 227, { 3, 4, 4, 4 } },  /* fixed by the id */
    { 24, 229, { 0, 3, 4, 4 } },
    { 163, 228, { 0, 4, 4, 4 } },
};

TEST(cframe_target_format, swizzle_by_byte_and_id)
{
    for (const swizzle_case &c : swizzle_cases) {
        const cframe_target_format f = record_of(native(c.id, c.byte, COBJ_LAYOUT_LINEAR));
        for (uint32_t i = 0; i < 4; ++i)
            EXPECT_EQ(f.swizzle[i], c.expected[i]) << "id " << c.id << " byte " << c.byte << " channel " << i;
    }
}

TEST(cframe_target_format, recompute_rules)
{
    /* The same word again does not recompute: the no-conversion flag stays. */
    cframe_target_format f = record_of(native(187, 0, COBJ_LAYOUT_LINEAR));
    // The flag is set by hand and does not come from the word, so its survival shows that the
    // second set skipped the recompute.
    cframe_target_format_set_no_conversion(&f);
    ASSERT_EQ(cframe_target_format_set(native(187, 0, COBJ_LAYOUT_LINEAR), &f), 0);
    EXPECT_TRUE(cframe_target_format_get_no_conversion(&f));

    /* Id 46 outside the compressed layout is unlisted: the previous
     * writeback code stays, tile code 1. */
    ASSERT_EQ(cframe_target_format_set(native(46, 0, COBJ_LAYOUT_LINEAR), &f), 0);
    // 19 is the code of id 187, left from the set before. A fresh record from record_of() could
    // not show this.
    EXPECT_EQ(f.writeback_code, 19u);
    EXPECT_EQ(f.tile_code, 1u);
    EXPECT_EQ(f.planar, 0u);
    // A different word does recompute, and that clears the flag set by hand.
    EXPECT_FALSE(cframe_target_format_get_no_conversion(&f));

    uint32_t bits[4];
    const cframe_target_format rgb565 = record_of(native(64, 0, COBJ_LAYOUT_LINEAR));
    ASSERT_TRUE(cframe_target_format_channel_bits(&rgb565, bits));
    EXPECT_EQ(bits[0], 5u);
    EXPECT_EQ(bits[1], 6u);
    EXPECT_EQ(bits[2], 5u);
    EXPECT_EQ(bits[3], 0u);
    // f now holds tile code 1, which is not one of the packed tile formats, so there are no
    // channel widths to report.
    EXPECT_FALSE(cframe_target_format_channel_bits(&f, bits));

    // Compressibility depends on both the low byte and the id: 131 has it with byte 16 but not
    // with 2, and with byte 0 id 187 has it while 188 does not.
    EXPECT_TRUE(record_of(native(131, 16, COBJ_LAYOUT_LINEAR)).compressible);
    EXPECT_FALSE(record_of(native(131, 2, COBJ_LAYOUT_LINEAR)).compressible);
    EXPECT_TRUE(record_of(native(187, 0, COBJ_LAYOUT_LINEAR)).compressible);
    EXPECT_FALSE(record_of(native(188, 0, COBJ_LAYOUT_LINEAR)).compressible);

    EXPECT_EQ(record_of(native(187, 0, COBJ_LAYOUT_TILED)).layout_code, 1u);
    EXPECT_EQ(record_of(native(187, 0, COBJ_LAYOUT_LINEAR)).layout_code, 2u);
    EXPECT_EQ(record_of(native(187, 0, COBJ_LAYOUT_CFB)).layout_code, 12u);
    EXPECT_EQ(record_of(native(187, 0, COBJ_LAYOUT_CFB) | COBJ_FORMAT_CFB_TILED_HEADER).layout_code, 13u);
    EXPECT_FALSE(cframe_target_format_is_compressed(&f));
    EXPECT_EQ(record_of(native(187, 0, COBJ_LAYOUT_LINEAR) | COBJ_FORMAT_SRGB).bit20, 1u);
}

// Whole words rather than ids, since both queries take the format word and not a record.
struct query_case {
    uint64_t word;
    bool sample_linear, post_frame;
};
// The last case repeats id 71 with the depth/stencil flag added: the flag turns sample_linear off
// and leaves the post-frame class as it was.
const query_case query_cases[] = {
    { 0x20000047000ull, true, true },   /* id 71 */
    { 0x20000059000ull, true, true },   /* id 89 */
    { 0x200000BB000ull, false, false }, /* id 187: bits 19 and 17 of the word set */
    { 0x200000BF000ull, true, true },   /* id 191: low id bits all set */
    { 0x200000C4000ull, true, false },  /* id 196: bit 19 set, bit 17 clear */
    { 0x200000E4000ull, false, false }, /* id 228 */
    { 0x20000064000ull, false, false }, /* id 100 */
    { 0x20000047000ull | COBJ_FORMAT_DEPTH_STENCIL, false, true },
};
/* Depth records give the depth writeback codes, colour records their
 * writeback code. */
TEST(cframe_target_format, depth_codes)
{
    // Ids 75 to 79 have depth codes of their own; id 187 covers the fallback and returns its
    // writeback code, 19.
    const struct {
        uint32_t id, code;
    } cases[] = { { 75, 1 }, { 76, 14 }, { 77, 4 }, { 78, 6 }, { 79, 15 }, { 187, 19 } };
    for (const auto &c : cases) {
        const cframe_target_format f = record_of(native(c.id, 0, COBJ_LAYOUT_LINEAR));
        EXPECT_EQ(cframe_target_format_depth_code(&f), c.code) << c.id;
    }
}

TEST(cframe_target_format, sample_linear_and_post_frame_classes)
{
    for (const query_case &c : query_cases) {
        EXPECT_EQ(cframe_target_format_is_sample_linear(c.word), c.sample_linear) << std::hex << c.word;
        EXPECT_EQ(cframe_target_format_post_frame_class(c.word), c.post_frame) << std::hex << c.word;
    }
}

TEST(cframe_target_format, tile_bytes_blendability_and_blocks)
{
    const cframe_target_format rgba8 = record_of(native(187, 0, COBJ_LAYOUT_LINEAR));
    // The samples argument is a log2, so 2 means four samples. Storage mode 0 does not count them
    // and mode 2 does: 4 x 1024 = 4096.
    EXPECT_EQ(cframe_target_format_tile_bytes(&rgba8, 2, 0), 1024u);
    EXPECT_EQ(cframe_target_format_tile_bytes(&rgba8, 2, 2), 4096u);
    /* Wide compressed blocks: 1152 bytes, one more for ids above 68 with
     * word bit 14 set (which the descriptors then refuse for CRC). */
    const cframe_target_format wide = record_of(native(187, 0, COBJ_LAYOUT_CFB) | COBJ_FORMAT_CFB_WIDE_BLOCK);
    EXPECT_EQ(cframe_target_format_tile_bytes(&wide, 0, 0), 1152u);
    // Bit 14 of the word is bit 2 of the id. 189 (0xBD) has it set and 187 (0xBB) does not, hence
    // 1153 against 1152; 64 is not above 68 and lacks the bit too.
    const cframe_target_format wide_189 = record_of(native(189, 0, COBJ_LAYOUT_CFB) | COBJ_FORMAT_CFB_WIDE_BLOCK);
    EXPECT_EQ(cframe_target_format_tile_bytes(&wide_189, 0, 0), 1153u);
    const cframe_target_format wide_64 = record_of(native(64, 0, COBJ_LAYOUT_CFB) | COBJ_FORMAT_CFB_WIDE_BLOCK);
    EXPECT_EQ(cframe_target_format_tile_bytes(&wide_64, 0, 0), 1152u);

    EXPECT_TRUE(cframe_target_format_blendable_check(&rgba8));
    const cframe_target_format r8 = record_of(native(163, 0, COBJ_LAYOUT_LINEAR));
    EXPECT_FALSE(cframe_target_format_blendable_check(&r8));
    const cframe_target_format yuv = record_of(native(40, 0, COBJ_LAYOUT_LINEAR));
    EXPECT_TRUE(cframe_target_format_blendable_check(&yuv)); /* planar code 8 */

    uint32_t w, h;
    cframe_target_format_max_block(&rgba8, &w, &h);
    // Only 1 x 1 has the product 1, so one check covers both sizes.
    EXPECT_EQ(w * h, 1u);
    const cframe_target_format planar = record_of(native(42, 0, COBJ_LAYOUT_LINEAR));
    cframe_target_format_max_block(&planar, &w, &h);
    EXPECT_EQ(w, 2u);
    EXPECT_EQ(h, 2u);
}
