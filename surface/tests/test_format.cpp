/* The format word: table invariants, row lookup, structure queries,
 * canonicalisation, comparisons, rewrites, the hardware field and support. */
#include <gtest/gtest.h>

#include "surface/include/zuno_cobj_format.h"

namespace {

// Builds a test word. What low12 means depends on the kind: for kind 0 it is a swizzle such as
// RGBA, for kind 2 an order code in the low bits. YUV words of kinds 1 and 2 also carry a
// conversion code from bit 5 and a sampling code from bit 9, as in (3 << 5) | (3 << 9).
cobj_pixel_format word(uint32_t kind, uint32_t id, uint32_t low12, uint32_t layout = COBJ_LAYOUT_LINEAR)
{
    return cobj_format_make(kind, id, low12, layout);
}

// The arguments name the component that channels 0 to 3 read. RGBA is therefore the identity, and
// BGRA makes channel 0 read component 2 and channel 2 read component 0.
const uint32_t RGBA = cobj_swizzle(0, 1, 2, 3);
const uint32_t BGRA = cobj_swizzle(2, 1, 0, 3);

// Compares the raw bytes of two rows, so a difference in a single field, or in padding if the
// struct has some, makes them unequal.
bool rows_equal(const cobj_format_info &a, const cobj_format_info &b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

/* `id_of` maps a table index to the format id; `plane_kind` names the
 * per-plane table of the id space (-1: none). */
template <size_t N>
void check_rows(const std::array<cobj_format_info, N> &t, const char *name, uint32_t (*id_of)(size_t),
                int plane_kind)
{
    // The trace added inside the loop puts the table name, row and id into each failure message,
    // because the expectations below are shared by four tables and would not tell which row broke.
    for (size_t i = 0; i < N; ++i) {
        const cobj_format_info &r = t[i];
        const uint32_t id = id_of(i);
        SCOPED_TRACE(testing::Message() << name << " row " << i << " id " << id);
        // Bits 10 to 15 of the flags must be clear. A new row flag placed there fails this check
        // until the mask is changed with it.
        EXPECT_EQ(r.flags & 0xfc00u, 0u);
        // An empty row has to match the shared invalid row byte for byte, not merely lack the
        // valid flag. The loop then moves on, since an empty row need not meet the limits below.
        if (!(r.flags & COBJ_FORMAT_FLAG_VALID)) {
            EXPECT_TRUE(rows_equal(r, cobj_format_invalid_row));
            continue;
        }
        EXPECT_GE(r.plane_count, 1u);
        EXPECT_LE(r.plane_count, 3u);
        EXPECT_LE(r.component_count, 4u);
        uint32_t sum = 0;
        // Slots past component_count must have zero width, so adding up the four slots gives the
        // storage of the real components. A component's width is bits plus extra_bits throughout.
        for (uint32_t k = 0; k < 4; ++k) {
            if (k >= r.component_count) {
                EXPECT_EQ(r.components[k].bits + r.components[k].extra_bits, 0);
            }
            sum += r.components[k].bits + r.components[k].extra_bits;
        }
        /* Shared-exponent components overlap their exponent bits. */
        if (!(r.flags & (COBJ_FORMAT_FLAG_COMPRESSED | COBJ_FORMAT_FLAG_YUV | COBJ_FORMAT_FLAG_SHARED_EXP))) {
            // The sum may be smaller than the block, which leaves room for unused padding bits,
            // but it may not exceed it. Compressed and YUV rows are left out along with the
            // shared-exponent ones, so their component widths are not held to the size of plane 0.
            EXPECT_LE(sum, r.plane0_bits_per_block);
        }
        if (r.flags & COBJ_FORMAT_FLAG_CFB) {
            EXPECT_NE(r.cfb_block_bits, 0u);
        }
        // Values 6, 7 and those above 10 are refused as a row's data type. Adding a type means
        // extending this list.
        EXPECT_TRUE(r.data_type <= 5 || r.data_type == 8 || r.data_type == 9 || r.data_type == 10);
        // The check works both ways: the flag on another id fails, and so does a valid row 95
        // without it.
        EXPECT_EQ((r.flags & COBJ_FORMAT_FLAG_STORAGELESS) != 0, id == 95);
        /* Block sizes from the word exist only on block-compressed rows,
         * whose table block is then 1 x 1. */
        if (r.flags & (COBJ_FORMAT_FLAG_BLOCK_2D | COBJ_FORMAT_FLAG_BLOCK_3D)) {
            EXPECT_TRUE(r.flags & COBJ_FORMAT_FLAG_COMPRESSED);
            // The two block flags exclude each other; a row takes its block size from the word in
            // the 2D or in the 3D form, not in both.
            EXPECT_NE(r.flags & (COBJ_FORMAT_FLAG_BLOCK_2D | COBJ_FORMAT_FLAG_BLOCK_3D),
                      (uint32_t)(COBJ_FORMAT_FLAG_BLOCK_2D | COBJ_FORMAT_FLAG_BLOCK_3D));
            EXPECT_EQ(r.block_width * r.block_height, 1);
        }
        /* Equal byte-sized rows: each component is one whole-byte element. */
        if (r.flags & COBJ_FORMAT_FLAG_EQUAL_BYTES) {
            // Requiring one component keeps the read of components[0] meaningful. Its width is
            // then the reference that the remaining components must equal.
            EXPECT_GE(r.component_count, 1u);
            const uint32_t c0 = r.components[0].bits + r.components[0].extra_bits;
            EXPECT_EQ(c0 % 8, 0u);
            for (uint32_t k = 1; k < r.component_count; ++k)
                EXPECT_EQ(r.components[k].bits + r.components[k].extra_bits, c0);
        }
        /* Every further plane of a multi-plane row has a per-plane block,
         * one format block (the chroma subsampling) wide and high. */
        for (uint32_t p = 1; p < r.plane_count; ++p) {
            // These two are assertions because the next line indexes with plane_kind and id - 32,
            // and a bad value would read outside the table. ASSERT macros return from the
            // enclosing function, which is why check_rows returns void; a failure here also skips
            // the rows that follow.
            ASSERT_GE(plane_kind, 0);
            ASSERT_TRUE(id >= 32 && id <= 55);
            // Plane 0 is described by the row itself, so the per-plane table starts at plane 1 and
            // is indexed with p - 1. Plane 1 of id 38, for example, is entry [plane_kind][6][0].
            const cobj_plane_info &pi = cobj_plane_tables[plane_kind][id - 32][p - 1];
            EXPECT_NE(pi.bits_per_block, 0u) << "plane " << p;
            EXPECT_EQ(pi.block_width, r.block_width) << "plane " << p;
            EXPECT_EQ(pi.block_height, r.block_height) << "plane " << p;
        }
    }
}

uint32_t native_id(size_t i) { return (uint32_t)i; }
// The base table leaves out ids 96 to 223, whose structure is decoded from the id. Index 95 is id
// 95, index 96 is id 224 and index 114 is id 242.
uint32_t base_id(size_t i) { return i < 96 ? (uint32_t)i : (uint32_t)(i - 96 + 224); }
uint32_t alt_yuv_id(size_t i) { return (uint32_t)(i + 32); }
// Two short id ranges are packed together: indices 0 to 3 are ids 20 to 23, and index 4 continues
// at id 62.
uint32_t variant_id(size_t i) { return i < 4 ? (uint32_t)(i + 20) : (uint32_t)(i - 4 + 62); }

} // namespace

// Runs the shared row checks over the four tables. The last argument picks the per-plane table and
// equals the kind number: 2 native, 0 base, 1 alt YUV. The variant table has none, so a
// multi-plane row there would fail the first assertion on plane_kind.
TEST(cobj_format_table, row_invariants)
{
    check_rows(cobj_format_native_table, "native", native_id, 2);
    check_rows(cobj_format_base_table, "base", base_id, 0);
    check_rows(cobj_format_alt_yuv_table, "alt yuv", alt_yuv_id, 1);
    check_rows(cobj_format_variant_table, "variant", variant_id, -1);
    // Since check_rows makes empty rows byte-identical to this one, testing its type here settles
    // the type of the empty rows too.
    EXPECT_EQ(cobj_format_invalid_row.data_type, (uint32_t)COBJ_TYPE_NONE);
    /* The widened rows are the same in both id spaces. */
    for (uint32_t id = 224; id <= 242; ++id)
        EXPECT_TRUE(rows_equal(cobj_format_native_table[id], cobj_format_base_table[id - 224 + 96])) << id;
    /* Variants of 21 and 23 are empty. */
    EXPECT_FALSE(cobj_format_variant_table[1].flags & COBJ_FORMAT_FLAG_VALID);
    // Index 3 is id 23 under variant_id, as index 1 above is id 21.
    EXPECT_FALSE(cobj_format_variant_table[3].flags & COBJ_FORMAT_FLAG_VALID);
}

/* The small constant tables: every native component-order code, the layout
 * shifts and the ASTC block codes. */
TEST(cobj_format_table, order_layout_and_astc_tables)
{
    const uint8_t Z = COBJ_SEL_ZERO, O = COBJ_SEL_ONE;
    struct oc { uint32_t code; uint8_t sel[4]; };
    // Each entry gives the component or constant read by the four channels. Adding 16 to one of
    // the first six codes replaces its last selector by one: code 4 is {2, 1, 0, 3} and code 20 is
    // {2, 1, 0, O}. Code 231 is listed although its result equals that of an unlisted code.
    const oc listed[] = {
        {0, {0, 1, 2, 3}},   {2, {1, 0, 2, 3}},   {4, {2, 1, 0, 3}},   {8, {1, 2, 3, 0}},
        {10, {2, 1, 3, 0}},  {12, {3, 2, 1, 0}},  {16, {0, 1, 2, O}},  {18, {1, 0, 2, O}},
        {20, {2, 1, 0, O}},  {24, {1, 2, 3, O}},  {26, {2, 1, 3, O}},  {28, {3, 2, 1, O}},
        {226, {0, 0, 0, 0}}, {227, {0, 0, 0, O}}, {228, {0, 0, 0, 3}}, {229, {Z, Z, Z, 3}},
        {230, {Z, Z, Z, O}}, {231, {Z, Z, Z, Z}},
    };
    // The loop covers the whole 8-bit code range, so a code absent from the list is also tested
    // and must give four zero selectors. A newly added order code fails here until it is listed.
    for (uint32_t code = 0; code < 256; ++code) {
        const uint8_t *want = nullptr;
        for (const oc &o : listed)
            if (o.code == code)
                want = o.sel;
        static const uint8_t zero[4] = {Z, Z, Z, Z};
        if (!want)
            want = zero;
        uint8_t got[4];
        cobj_format_order_selectors(code, got);
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(got[c], want[c]) << "code " << code << " channel " << c;
    }
    for (uint32_t layout = 0; layout < 13; ++layout)
        for (uint32_t plane = 0; plane < 4; ++plane) {
            // 255 marks a layout and plane pair without a shift. The real entries are log2 sizes:
            // 4 stands for 16 in the tiled layout and in planes 0 and 1 of the CFB layout, while
            // linear uses 0. CFB planes 2 and 3 keep the 255.
            uint8_t ws = 255, hs = 255;
            if (layout == COBJ_LAYOUT_TILED || (layout == COBJ_LAYOUT_CFB && plane < 2))
                ws = hs = 4;
            else if (layout == COBJ_LAYOUT_LINEAR)
                ws = hs = 0;
            EXPECT_EQ(cobj_layout_shift_table[layout][plane][0], ws) << layout << "/" << plane;
            EXPECT_EQ(cobj_layout_shift_table[layout][plane][1], hs) << layout << "/" << plane;
        }
    // The position is the code stored in the word and the value is the block size. The 2D codes 3
    // and 5 have size 0, which the block-size cases further down expect back as a zero width or
    // height. The 3D code 3 stands for size 3, not 7.
    const uint8_t astc2d[8] = {4, 5, 6, 0, 8, 0, 10, 12}, astc3d[4] = {4, 5, 6, 3};
    EXPECT_EQ(memcmp(cobj_astc_2d_codes, astc2d, 8), 0);
    EXPECT_EQ(memcmp(cobj_astc_3d_codes, astc3d, 4), 0);
}

/* Every non-empty native row of the encoded range describes what the id
 * decodes to in kind 0. */
TEST(cobj_format_table, native_encoded_rows_match_decoding)
{
    // Counts the valid rows so that the loop cannot pass by skipping too many of them.
    int valid = 0;
    for (uint32_t id = 96; id <= 223; ++id) {
        const cobj_pixel_format n = word(COBJ_KIND_NATIVE, id, 0), b = word(COBJ_KIND_BASE, id, RGBA);
        // In the encoded range a kind-0 lookup gives null because the id carries the structure.
        // The type queries below rely on this and pass nullptr as the row for b; an assertion
        // stops the test if it no longer holds.
        ASSERT_EQ(cobj_format_get_info(b), nullptr);
        const cobj_format_info *row = cobj_format_get_info(n);
        if (!(row->flags & COBJ_FORMAT_FLAG_VALID))
            continue;
        ++valid;
        SCOPED_TRACE(id);
        // From here the same query is put to both words. The native word n is answered from its
        // table row and b from the bits of its id, so a mismatch means that the row and the
        // decoder disagree.
        EXPECT_EQ(cobj_format_get_component_count(n), cobj_format_get_component_count(b));
        EXPECT_EQ(cobj_format_get_bits_per_block(n, 0), cobj_format_get_bits_per_block(b, 0));
        EXPECT_EQ(cobj_format_get_footprint(n).width, cobj_format_get_footprint(b).width);
        EXPECT_EQ(cobj_format_get_footprint(n).height, cobj_format_get_footprint(b).height);
        for (uint32_t k = 0; k < 4; ++k)
            EXPECT_EQ(cobj_format_get_component_type(n, row, k), cobj_format_get_component_type(b, nullptr, k));
        cobj_component_info ci_n, ci_b;
        cobj_format_get_component_info(n, &ci_n);
        cobj_format_get_component_info(b, &ci_b);
        EXPECT_EQ(ci_n.element_count, ci_b.element_count);
        EXPECT_EQ(ci_n.element_log2, ci_b.element_log2);
        uint8_t an[2], bn[2], ab[2], bb[2];
        for (uint32_t flags : {1u, 8u, 4u}) {
            cobj_format_get_alignment_log2(n, 0, flags, an, bn);
            cobj_format_get_alignment_log2(b, 0, flags, ab, bb);
            EXPECT_EQ(an[0], ab[0]) << flags;
            EXPECT_EQ(an[1], ab[1]) << flags;
        }
    }
    // Of the 128 ids from 96 to 223, 63 have an empty native row, which leaves 65. Adding or
    // removing a row in this range has to change this number as well.
    EXPECT_EQ(valid, 128 - 63);
}

TEST(cobj_format_table, lookup_edge_cases)
{
    /* The zero word: kind 0, id 0, the empty row. */
    EXPECT_FALSE(cobj_format_get_info(0)->flags & COBJ_FORMAT_FLAG_VALID);
    // Id 187 is four 8-bit components, 32 bits together. Its footprint of 16 x 1 such elements
    // gives 16 * 32 = 512, the value of cfb_block_bits.
    const cobj_format_info *r187 = cobj_format_get_info(word(COBJ_KIND_NATIVE, 187, 0));
    EXPECT_EQ(r187->component_count, 4u);
    EXPECT_EQ(r187->plane0_bits_per_block, 32u);
    EXPECT_EQ(r187->footprint_width, 16u);
    EXPECT_EQ(r187->footprint_height, 1u);
    EXPECT_EQ(r187->cfb_block_bits, 512u);
    EXPECT_EQ(r187->data_type, (uint32_t)COBJ_TYPE_UNORM);
    /* The same id in another kind is another format. */
    const cobj_format_info *k1 = cobj_format_get_info(word(COBJ_KIND_ALT_YUV, 40, 0));
    // Id 40 is a single plane with 10-bit components in kind 1 but has two planes in kind 0, so an
    // id must not be looked up without its kind.
    const cobj_format_info *k0 = cobj_format_get_info(word(COBJ_KIND_BASE, 40, RGBA));
    EXPECT_EQ(k1->plane_count, 1u);
    EXPECT_EQ(k1->components[0].bits, 10u);
    EXPECT_EQ(k0->plane_count, 2u);
    /* sRGB selects the variant rows. */
    const cobj_format_info *v20 = cobj_format_get_info(word(COBJ_KIND_NATIVE, 20, 0) | COBJ_FORMAT_SRGB);
    // With the sRGB bit, native id 20 is read from the variant table and becomes 8-bit unorm;
    // without it the same id is float. Id 21 has an empty variant, and the lookup must return that
    // empty row instead of falling back to the plain one.
    EXPECT_EQ(v20->data_type, (uint32_t)COBJ_TYPE_UNORM);
    EXPECT_EQ(v20->components[0].bits, 8u);
    EXPECT_FALSE(cobj_format_get_info(word(COBJ_KIND_NATIVE, 21, 0) | COBJ_FORMAT_SRGB)->flags &
                 COBJ_FORMAT_FLAG_VALID);
    EXPECT_EQ(cobj_format_get_info(word(COBJ_KIND_NATIVE, 20, 0))->data_type, (uint32_t)COBJ_TYPE_FLOAT);
    for (uint32_t id = 56; id <= 63; ++id)
        EXPECT_FALSE(cobj_format_get_info(word(COBJ_KIND_ALT_YUV, id, 0))->flags & COBJ_FORMAT_FLAG_VALID) << id;
    // These ids lie past the last widened id, 242. The lookup has to answer with an empty row, not
    // null, because the result is dereferenced here without a check.
    for (uint32_t id = 243; id <= 255; ++id) {
        EXPECT_FALSE(cobj_format_get_info(word(COBJ_KIND_BASE, id, 0))->flags & COBJ_FORMAT_FLAG_VALID) << id;
        EXPECT_FALSE(cobj_format_get_info(word(COBJ_KIND_ALT_YUV, id, 0))->flags & COBJ_FORMAT_FLAG_VALID) << id;
    }
    // Null is not an error result: it says that the structure has to be decoded from the id. Code
    // that uses the lookup must handle null and an empty row separately.
    EXPECT_EQ(cobj_format_get_info(word(COBJ_KIND_BASE, 187, RGBA)), nullptr);
}

TEST(cobj_format_query, component_info)
{
    cobj_component_info ci;
    cobj_format_get_component_info(word(COBJ_KIND_BASE, 187, BGRA), &ci);
    // Elements describe storage and channels describe what is read after the swizzle. Four
    // elements of 2^3 = 8 bits are stored, and BGRA makes channel 0 point to element 2 and channel
    // 2 to element 0.
    EXPECT_EQ(ci.element_count, 4u);
    EXPECT_EQ(ci.element_log2, 3u);
    EXPECT_EQ(ci.channel[0].element, 2u);
    EXPECT_EQ(ci.channel[2].element, 0u);
    EXPECT_EQ(ci.channel[3].element, 3u);
    EXPECT_EQ(ci.channel[0].bits, 8u);

    /* Reversed 1/5/5/5 (id 66): selector 0 names the most significant
     * component. */
    cobj_format_get_component_info(word(COBJ_KIND_NATIVE, 66, 0), &ci);
    // The components share one element of 2^4 = 16 bits, so they differ by bit offset. Channel 0
    // takes the top five bits, 16 - 5 = 11, and the one-bit component ends up at offset 0.
    EXPECT_EQ(ci.element_count, 1u);
    EXPECT_EQ(ci.element_log2, 4u);
    EXPECT_EQ(ci.channel[0].offset, 11u);
    EXPECT_EQ(ci.channel[0].bits, 5u);
    EXPECT_EQ(ci.channel[3].offset, 0u);
    EXPECT_EQ(ci.channel[3].bits, 1u);

    /* Depth 32 + stencil 8 in 64 bits: two 32-bit elements; stencil in the
     * second at offset 0 as uint. */
    cobj_format_get_component_info(word(COBJ_KIND_NATIVE, 79, 2 /* G,R,B,A: order code 2 */), &ci);
    // Order code 2 is {1, 0, 2, 3}. Channel 0 therefore reads component 1, the stencil in element
    // 1, and channel 1 reads the float depth.
    EXPECT_EQ(ci.element_count, 2u);
    EXPECT_EQ(ci.element_log2, 5u);
    EXPECT_EQ(ci.channel[0].element, 1u);
    EXPECT_EQ(ci.channel[0].type, (uint32_t)COBJ_TYPE_UINT);
    EXPECT_EQ(ci.channel[1].type, (uint32_t)COBJ_TYPE_FLOAT);
    EXPECT_EQ(ci.channel[2].type, (uint32_t)COBJ_TYPE_ZERO); /* component 2 has type none */

    /* Constant selectors carry no storage; compressed words have no
     * elements. */
    cobj_format_get_component_info(word(COBJ_KIND_BASE, 179, cobj_swizzle(0, 1, 2, COBJ_SEL_ONE)), &ci);
    EXPECT_EQ(ci.element_count, 3u);
    EXPECT_EQ(ci.channel[3].type, (uint32_t)COBJ_TYPE_ONE);
    EXPECT_EQ(ci.channel[3].bits, 0u);
    cobj_format_get_component_info(word(COBJ_KIND_NATIVE, 7, 0), &ci);
    EXPECT_EQ(ci.element_count, 0u);
    /* Kind-1 id 32: one 24-bit element reads as log2 size 4. */
    cobj_format_get_component_info(word(COBJ_KIND_ALT_YUV, 32, 0), &ci);
    // The size is rounded down to a power of two: 2^4 = 16 is the largest that fits into 24. The
    // element width can't be recovered from element_log2 for such a format.
    EXPECT_EQ(ci.element_count, 1u);
    EXPECT_EQ(ci.element_log2, 4u);
}

// The field n is the component index before any swizzle. An index past the last component, such as
// 4 on id 187 or 1 on id 195, must give type none.
TEST(cobj_format_query, component_types)
{
    struct c { uint32_t kind, id, n, type; };
    const c cases[] = {
        {2, 77, 1, COBJ_TYPE_UINT}, {0, 78, 1, COBJ_TYPE_UNORM}, {2, 79, 2, COBJ_TYPE_NONE},
        {2, 80, 2, COBJ_TYPE_FLOAT}, {2, 226, 3, COBJ_TYPE_NONE}, {0, 241, 3, COBJ_TYPE_UNORM},
        {2, 241, 0, COBJ_TYPE_WIDE_A}, {2, 24, 1, COBJ_TYPE_NONE}, {2, 26, 3, COBJ_TYPE_UNORM},
        {2, 26, 0, COBJ_TYPE_NONE}, {2, 93, 1, COBJ_TYPE_UINT}, {2, 88, 1, COBJ_TYPE_FLOAT},
        {2, 86, 1, COBJ_TYPE_NONE}, {2, 187, 4, COBJ_TYPE_NONE}, {0, 199, 0, COBJ_TYPE_FLOAT},
        {0, 195, 0, COBJ_TYPE_SINT}, {0, 195, 1, COBJ_TYPE_NONE},
    };
    for (const c &k : cases) {
        cobj_pixel_format w = word(k.kind, k.id, 0);
        // For the kind-0 ids 195 and 199 the lookup returns null, so this call also tests that the
        // type query can work from the id alone.
        EXPECT_EQ(cobj_format_get_component_type(w, cobj_format_get_info(w), k.n), k.type)
            << k.kind << "/" << k.id << " component " << k.n;
    }
}

TEST(cobj_format_query, one_bit_queries)
{
    // On native id 62 the sRGB bit selects a variant row, so the word does not count as sRGB. On
    // kind-0 id 187 the same bit has its plain meaning.
    EXPECT_EQ(cobj_format_is_srgb(word(2, 62, 0) | COBJ_FORMAT_SRGB), 0);
    EXPECT_EQ(cobj_format_is_srgb(word(0, 187, RGBA) | COBJ_FORMAT_SRGB), 1);
    // The CFB layout alone makes a word compressed: id 187 gives 1 here and 0 in the linear layout
    // two lines below. Id 3 is compressed through its row, even when linear.
    EXPECT_EQ(cobj_format_is_compressed(word(2, 187, 0, COBJ_LAYOUT_CFB)), 1);
    EXPECT_EQ(cobj_format_is_compressed(word(2, 3, 0)), 1);
    EXPECT_EQ(cobj_format_is_compressed(word(2, 187, 0)), 0);
    EXPECT_EQ(cobj_format_is_astc(word(2, 63, 0)), 1);
    EXPECT_EQ(cobj_format_is_yuv(word(0, 38, RGBA)), 1);
    EXPECT_EQ(cobj_format_is_yuv(word(0, 187, RGBA)), 0);
    EXPECT_EQ(cobj_format_is_shared_exponent(word(2, 92, 0)), 1);
    EXPECT_EQ(cobj_format_is_special_95(word(0, 95, 0)), 1);
    EXPECT_EQ(cobj_format_get_plane_count(word(0, 39, RGBA)), 3u);
    // The CFB layout adds a plane to a single-plane format, making two. An empty row, as for id
    // 27, has no planes at all.
    EXPECT_EQ(cobj_format_get_plane_count(word(2, 187, 0, COBJ_LAYOUT_CFB)), 2u);
    EXPECT_EQ(cobj_format_get_plane_count(word(0, 187, RGBA)), 1u);
    EXPECT_EQ(cobj_format_get_plane_count(word(0, 27, RGBA)), 0u);
    // Padding depends on kind and layout as well as on the id: native id 47 has 12, but the CFB
    // layout and kind 1 both give 0 for the same id number.
    EXPECT_EQ(cobj_format_get_tail_padding(word(2, 47, 0)), 12u);
    EXPECT_EQ(cobj_format_get_tail_padding(word(2, 46, 0)), 6u);
    EXPECT_EQ(cobj_format_get_tail_padding(word(2, 47, 0, COBJ_LAYOUT_CFB)), 0u);
    EXPECT_EQ(cobj_format_get_tail_padding(word(1, 47, 0)), 0u);
}

TEST(cobj_format_query, blocks_and_planes)
{
    struct bc { cobj_pixel_format w; uint32_t plane, bw, bh, bits; };
    const cobj_pixel_format astc2d = word(2, 62, 0);
    // ASTC words hold the width code from bit 28. The height code starts at bit 31 in 2D and at
    // bit 30 in 3D, where the depth code follows at bit 32. Code 7 gives 12, and the unassigned
    // codes 3 and 5 give 0 while the block stays at 128 bits. A plane the format lacks gives
    // zeros. In the CFB layout, plane 0 has 128 bits per 16 x 16 or 32 x 8 block, 256 pixels
    // either way, and plane 1 has 512 bits per 4 x 4.
    const bc cases[] = {
        {astc2d, 0, 4, 4, 128},
        {astc2d | (7ull << 28) | (7ull << 31), 0, 12, 12, 128},
        {astc2d | (3ull << 28), 0, 0, 4, 128},
        {astc2d | (5ull << 31), 0, 4, 0, 128},
        {word(2, 63, 0) | (3ull << 28) | (1ull << 30) | (2ull << 32), 0, 3, 5, 128},
        {word(0, 39, RGBA), 0, 1, 1, 8},
        {word(0, 39, RGBA), 1, 2, 2, 8},
        {word(0, 39, RGBA), 2, 2, 2, 8},
        {word(0, 50, RGBA), 1, 2, 1, 16},
        {word(1, 55, 0), 1, 2, 2, 16},
        {word(2, 47, 0), 1, 4, 2, 40},
        {word(2, 187, 0), 1, 0, 0, 0},
        {word(0, 187, RGBA), 0, 1, 1, 32},
        {word(0, 223, RGBA), 0, 1, 1, 64},
        {word(2, 187, 0, COBJ_LAYOUT_CFB), 0, 16, 16, 128},
        {word(2, 187, 0, COBJ_LAYOUT_CFB) | COBJ_FORMAT_CFB_WIDE_BLOCK, 0, 32, 8, 128},
        {word(2, 187, 0, COBJ_LAYOUT_CFB), 1, 4, 4, 512},
    };
    for (const bc &c : cases) {
        cobj_extent3 b = cobj_format_get_block_size(c.w, c.plane);
        EXPECT_EQ(b.width, c.bw) << std::hex << c.w << " plane " << c.plane;
        EXPECT_EQ(b.height, c.bh) << std::hex << c.w << " plane " << c.plane;
        EXPECT_EQ(cobj_format_get_bits_per_block(c.w, c.plane), c.bits) << std::hex << c.w;
    }
    // Depth code 2 selects 6 from the 3D size table {4, 5, 6, 3}.
    EXPECT_EQ(cobj_format_get_block_size(word(2, 63, 0) | (2ull << 32), 0).depth, 6u);
}

TEST(cobj_format_query, layout_blocks)
{
    struct lc { cobj_pixel_format w; uint32_t plane, bw, bh, shifts, bits; };
    const cobj_pixel_format cfb = word(2, 187, 0, COBJ_LAYOUT_CFB);
    // The shifts hold the width exponent in the low byte and the height exponent in the next one,
    // and scale the format block up to the layout block. For the wide CFB block in plane 1, 0x103
    // turns 4 x 4 into 4 * 2^3 = 32 by 4 * 2^1 = 8. The bits grow by the same factor, 512 * 8 * 2
    // = 8192. With the tiled header it is 0x406, hence 256 x 64 and 512 * 64 * 16 = 524288.
    const lc cases[] = {
        {word(2, 187, 0, COBJ_LAYOUT_TILED), 0, 16, 16, 0x404, 8192},
        {word(2, 187, 0, COBJ_LAYOUT_LINEAR), 0, 1, 1, 0, 32},
        {word(2, 7, 0, COBJ_LAYOUT_TILED), 0, 16, 16, 0x202, 1024},
        {word(2, 7, 0, COBJ_LAYOUT_LINEAR), 0, 4, 4, 0, 64},
        {cfb, 0, 16, 16, 0, 128},
        {cfb, 1, 16, 16, 0x202, 8192},
        {cfb | COBJ_FORMAT_CFB_WIDE_BLOCK, 1, 32, 8, 0x103, 8192},
        {cfb | COBJ_FORMAT_CFB_WIDE_BLOCK | COBJ_FORMAT_CFB_TILED_HEADER, 1, 256, 64, 0x406, 524288},
        {cfb | COBJ_FORMAT_CFB_TILED_HEADER, 0, 128, 128, 0x303, 8192},
        {word(2, 191, 0, COBJ_LAYOUT_CFB) | COBJ_FORMAT_CFB_TILED_HEADER, 0, 64, 64, 0x202, 2048},
    };
    for (const lc &c : cases) {
        cobj_extent3 b;
        uint32_t bits = cobj_format_get_plane_block_size(c.w, c.plane, &b);
        EXPECT_EQ(b.width, c.bw) << std::hex << c.w << " plane " << c.plane;
        EXPECT_EQ(b.height, c.bh) << std::hex << c.w << " plane " << c.plane;
        EXPECT_EQ(bits, c.bits) << std::hex << c.w << " plane " << c.plane;
        EXPECT_EQ(cobj_format_get_layout_shifts(c.w, c.plane), c.shifts) << std::hex << c.w;
    }
    /* A 10-bit block widens to whole bytes: 4 blocks, 40 bits. */
    cobj_extent3 b;
    // 40 is the smallest multiple of 10 bits that is a whole number of bytes. The block is widened
    // by the same factor, from 4 to 16, and the result is in bytes, so 5.
    EXPECT_EQ(cobj_format_get_plane_block_bytes(word(2, 28, 0), 0, &b), 5u);
    EXPECT_EQ(b.width, 16u);
    uint32_t bits = 12;
    cobj_extent3 e = {1, 1, 1};
    // Both arguments are updated in place: 12 bits double to 24 and the extent becomes two wide.
    cobj_round_to_byte_multiple(&bits, &e);
    EXPECT_EQ(bits, 24u);
    EXPECT_EQ(e.width, 2u);
}

TEST(cobj_format_query, footprints)
{
    struct fc { cobj_pixel_format w; uint32_t fw, fh; };
    // The kind-0 ids in this list lie in the encoded range and have no row, so their footprint is
    // computed from the id. Id 185, four 2-bit components, gives 64 elements of 8 bits, or 512
    // bits. Id 179 keeps the 16 x 1 of id 187 although its 24-bit elements fill just 384 bits.
    const fc cases[] = {
        {word(0, 187, RGBA), 16, 1},  {word(0, 179, RGBA), 16, 1}, {word(0, 189, RGBA), 1, 1},
        {word(0, 191, RGBA), 4, 1},   {word(0, 163, RGBA), 64, 1}, {word(0, 185, RGBA), 64, 1},
        {word(2, 77, 0), 32, 1},      {word(2, 79, 0), 32, 2},     {word(0, 109, RGBA), 1, 1},
    };
    for (const fc &c : cases) {
        cobj_extent3 f = cobj_format_get_footprint(c.w);
        EXPECT_EQ(f.width, c.fw) << std::hex << c.w;
        EXPECT_EQ(f.height, c.fh) << std::hex << c.w;
    }
}

TEST(cobj_format_query, alignment_exponents)
{
    struct ac { cobj_pixel_format w; uint32_t plane, flags; uint8_t a0, a1, b0, b1; };
    const cobj_pixel_format cfb = word(2, 187, 0, COBJ_LAYOUT_CFB);
    // The results are exponents of two: 6 means 64 and 12 means 4096. With no flags set nothing is
    // required and the exponents are 0. Flag 8 on id 187 gives 2, matching its 4-byte pixel, while
    // the 24-bit id 179 falls back to 0. The outcome also depends on the plane: under flags 0x89
    // plane 0 of the CFB word gets 6 and 6, plane 1 gets 6 and 0.
    const ac cases[] = {
        {word(2, 187, 0), 0, 0, 0, 0, 0, 0},
        {word(2, 187, 0), 0, 1, 6, 6, 6, 6},
        {word(2, 187, 0), 0, 8, 2, 2, 6, 6},
        {word(2, 187, 0), 0, 0x10, 6, 6, 6, 6},
        {word(2, 187, 0), 0, 4, 6, 0, 6, 6},   /* mode 2 prefers the component rule */
        {word(2, 179, 0), 0, 8, 0, 0, 6, 6},   /* 24 bits: the component rule gives 8-bit */
        {word(2, 179, 0), 0, 4, 6, 0, 6, 6},
        {word(0, 39, RGBA), 0, 1, 4, 4, 6, 6},
        {word(2, 62, 0), 0, 1, 6, 6, 6, 6},
        {cfb, 0, 0x89, 6, 6, 6, 6},
        {cfb, 1, 0x89, 6, 0, 6, 0},
        {cfb | COBJ_FORMAT_CFB_TILED_HEADER, 1, 9, 12, 0, 12, 0},
        {cfb, 0, 0, 0, 0, 0, 0},
    };
    for (const ac &c : cases) {
        uint8_t a[2], b[2];
        cobj_format_get_alignment_log2(c.w, c.plane, c.flags, a, b);
        SCOPED_TRACE(testing::Message() << std::hex << c.w << " plane " << c.plane << " flags " << c.flags);
        EXPECT_EQ(a[0], c.a0);
        EXPECT_EQ(a[1], c.a1);
        EXPECT_EQ(b[0], c.b0);
        EXPECT_EQ(b[1], c.b1);
    }
}

TEST(cobj_format_canon, swizzle_conversions)
{
    struct sc { uint32_t id, swz; int result; uint32_t order; };
    const uint32_t Z = COBJ_SEL_ZERO, O = COBJ_SEL_ONE;
    // A component that the format lacks reads as zero, which lets a swizzle match a code that
    // looks different. For id 163, (Z, Z, Z, 0) matches code 8, {1, 2, 3, 0}, because components 1
    // to 3 are missing. Id 171 stores component 1, which code 8 would place in channel 0, so the
    // same swizzle fails with 3.
    const sc cases[] = {
        {187, BGRA, 0, 4},
        {187, cobj_swizzle(2, 1, 0, O), 0, 20},
        {163, cobj_swizzle(1, 0, Z, Z), 0, 2},
        {187, cobj_swizzle(1, 2, 3, 0), 0, 8},
        {187, cobj_swizzle(0, 0, 0, 3), 0, 228},
        {187, cobj_swizzle(0, 0, 0, O), 0, 227},
        {187, cobj_swizzle(Z, Z, Z, 3), 0, 229},
        {163, cobj_swizzle(Z, Z, Z, 0), 0, 8},
        {171, cobj_swizzle(Z, Z, Z, 0), 3, 0},
        {187, cobj_swizzle(0, 1, 2, Z), 3, 0},   /* alpha zero needs a missing component 3 */
        {179, cobj_swizzle(0, 1, 2, Z), 0, 0},
        {187, cobj_swizzle(0, 0, 1, 3), 3, 0},
        {187, cobj_swizzle(0, 0, 0, 1), 3, 0},
    };
    for (const sc &c : cases) {
        // The start value 99 shows that the output is written on failure too: it must then be 0,
        // not left as it was.
        uint32_t order = 99;
        EXPECT_EQ(cobj_format_swizzle_to_order(word(0, c.id, c.swz), &order, nullptr), c.result)
            << c.id << " " << std::hex << c.swz;
        EXPECT_EQ(order, c.order) << c.id << " " << std::hex << c.swz;
    }
    struct pc { uint32_t r, g, b, a; int result; uint32_t n0, n1; };
    // The first six entries are the six orders of three colour components, with alpha reading
    // component 3 or one. The last argument of the function picks one of two numberings, so the
    // identity is 0 in the first and 1 in the second. A repeated colour selector, or alpha reading
    // a colour component, fails with 3 and writes 0.
    const pc perms[] = {
        {0, 1, 2, 3, 0, 0, 1}, {0, 2, 1, O, 0, 1, 0}, {1, 2, 0, 3, 0, 5, 2}, {1, 0, 2, 3, 0, 2, 5},
        {2, 1, 0, 3, 0, 4, 3}, {2, 0, 1, O, 0, 3, 4}, {0, 1, 2, 0, 3, 0, 0}, {0, 1, 1, 3, 3, 0, 0},
    };
    for (const pc &p : perms) {
        uint32_t o0 = 9, o1 = 9;
        cobj_pixel_format w = word(0, 38, cobj_swizzle(p.r, p.g, p.b, p.a));
        EXPECT_EQ(cobj_format_swizzle_permutation(w, &o0, 0), p.result);
        EXPECT_EQ(cobj_format_swizzle_permutation(w, &o1, 1), p.result);
        EXPECT_EQ(o0, p.n0);
        EXPECT_EQ(o1, p.n1);
    }
}

TEST(cobj_format_canon, canonicalize)
{
    const uint32_t Z = COBJ_SEL_ZERO, O = COBJ_SEL_ONE;
    struct cc { cobj_pixel_format in; int result; cobj_pixel_format out; };
    const cobj_pixel_format ds = COBJ_FORMAT_DEPTH_STENCIL;
    // YUV words trade flags for codes: in the low bits, plain id 38 gets conversion 3, BT.709 with
    // full range gets 4 plus bit 0x10, and sRGB gets 10 and loses its flag. Depth and stencil
    // words get an order code that suits the native row: id 131 becomes 93, whose uint sits in
    // component 1, so code 18, {1, 0, 2, O}, brings it to channel 0. Id 163 moves to id 26 in the
    // linear layout but keeps its own id under CFB.
    const cc cases[] = {
        {0, 0, 0},
        {word(2, 187, 4), 0, word(2, 187, 4)},
        {word(0, 187, BGRA) | COBJ_FORMAT_SRGB, 0, word(2, 187, 4) | COBJ_FORMAT_SRGB},
        {word(0, 187, BGRA, COBJ_LAYOUT_TILED) | (5ull << 37), 0, word(2, 187, 4, COBJ_LAYOUT_TILED) | (5ull << 37)},
        /* NV12 BT.601 narrow with swapped chroma. */
        {word(0, 38, cobj_swizzle(0, 2, 1, O)), 0, word(2, 38, 1 | (3 << 5) | (3 << 9))},
        {word(0, 38, cobj_swizzle(0, 2, 1, O)) | COBJ_FORMAT_YUV_BT709 | COBJ_FORMAT_YUV_FULL_RANGE, 0,
         word(2, 38, 1 | 0x10 | (4 << 5) | (3 << 9)) | COBJ_FORMAT_YUV_BT709 | COBJ_FORMAT_YUV_FULL_RANGE},
        {word(0, 38, RGBA) | COBJ_FORMAT_SRGB, 0, word(2, 38, (10 << 5) | (3 << 9))},
        {word(0, 33, RGBA), 0, word(2, 35, 1 | (3 << 5) | (1 << 9))},
        {word(0, 38, RGBA, COBJ_LAYOUT_CFB), 0, word(2, 38, (3 << 5) | (3 << 9), COBJ_LAYOUT_CFB)},
        /* A swizzle that is no permutation gives order code 0. */
        {word(0, 38, cobj_swizzle(0, 0, 1, O)), 0, word(2, 38, (3 << 5) | (3 << 9))},
        {word(0, 33, cobj_swizzle(0, 1, 2, Z)) | COBJ_FORMAT_SRGB, 0, word(2, 35, (10 << 5) | (1 << 9))},
        /* Encoded range: depth/stencil patterns and the float ids. */
        {word(0, 131, cobj_swizzle(0, Z, Z, O)) | ds, 0, word(2, 93, 18) | ds},
        {word(0, 131, cobj_swizzle(Z, 0, Z, Z)) | ds, 0, word(2, 93, 0) | ds},
        {word(0, 167, cobj_swizzle(0, Z, Z, O)) | ds, 0, word(2, 76, 16) | ds},
        {word(0, 164, cobj_swizzle(0, Z, Z, O)) | ds, 0, word(2, 75, 16) | ds},
        {word(0, 175, cobj_swizzle(1, Z, Z, O)) | ds, 0, word(2, 88, 16) | ds},
        {word(0, 155, cobj_swizzle(Z, 3, Z, Z)) | ds, 0, word(2, 85, 0) | ds},
        {word(0, 170, cobj_swizzle(0, Z, Z, 1)), 0, word(2, 5, 0)},
        {word(0, 171, cobj_swizzle(1, 1, 1, O)), 0, word(2, 25, 227)},
        {word(0, 163, cobj_swizzle(Z, Z, Z, 0)), 0, word(2, 26, 229)},
        {word(0, 163, cobj_swizzle(Z, Z, Z, 0), COBJ_LAYOUT_CFB), 0, word(2, 163, 8, COBJ_LAYOUT_CFB)},
        {word(0, 135, cobj_swizzle(0, Z, Z, O)), 0, word(2, 167, 16)},
        {word(0, 215, RGBA), 0, word(2, 215, 0)}, /* alpha reads the missing fourth: zero */
        {word(0, 215, cobj_swizzle(0, 1, 2, O)), 0, word(2, 215, 16)},
        {word(0, 96, RGBA), 3, 0},     /* no native row */
        /* Kind 1 YUV: the conversion codes move to the native set. */
        {word(1, 52, 3 << 5), 0, word(2, 53, 3 << 5)},
        {word(1, 52, 2 << 5) | COBJ_FORMAT_SRGB, 0, word(2, 53, 10 << 5)},
        {word(1, 52, 5 << 5), 0, word(2, 53, 0)},
        {word(1, 42, 0x1f, COBJ_LAYOUT_CFB), 0, word(2, 47, 0x10, COBJ_LAYOUT_CFB)},
        /* Kind-0 rows without a valid row have no native form. */
        {word(0, 52, RGBA), 3, 0},
    };
    for (const cc &c : cases) {
        cobj_pixel_format w = c.in;
        EXPECT_EQ(cobj_format_canonicalize(&w), c.result) << std::hex << c.in;
        // On failure the word must be left as it was passed in, so a caller can go on using it
        // after a result of 3.
        EXPECT_EQ(w, c.result == 0 ? c.out : c.in) << std::hex << c.in;
    }
}

TEST(cobj_format_canon, comparisons)
{
    // Both words describe the same format, since the BGRA swizzle corresponds to native order code
    // 4. Comparing them bit by bit would fail; the comparison has to bring them to a common form
    // first.
    const cobj_pixel_format k0 = word(0, 187, BGRA), k2 = word(2, 187, 4);
    const cobj_pixel_format k0t = word(0, 187, BGRA, COBJ_LAYOUT_TILED);
    EXPECT_TRUE(cobj_format_is_compatible(0, 0));
    EXPECT_FALSE(cobj_format_is_compatible(0, k2));
    EXPECT_FALSE(cobj_format_is_copy_compatible(k2, 0, nullptr));
    EXPECT_TRUE(cobj_format_is_compatible(k0, k2));
    EXPECT_FALSE(cobj_format_is_compatible(k0t, k2));
    cobj_pixel_format tiled = 0;
    // Copy compatibility accepts linear against tiled, which plain compatibility refused above.
    // The third argument receives the tiled word in canonical form, here taken from the second
    // operand, and may be null.
    EXPECT_TRUE(cobj_format_is_copy_compatible(k0, k0t, &tiled));
    EXPECT_EQ(tiled, word(2, 187, 4, COBJ_LAYOUT_TILED));
    EXPECT_FALSE(cobj_format_is_copy_compatible(k0, word(2, 187, 0), nullptr));
    EXPECT_FALSE(cobj_format_is_copy_compatible(k0, k2 | (1ull << 37), nullptr));
    EXPECT_TRUE(cobj_format_same_family(word(2, 187, 0), word(0, 187, BGRA, COBJ_LAYOUT_TILED)));
    // Native id 62 with the sRGB bit reads a variant row, so the two words are different formats.
    // In the YUV lines below, a different conversion code also separates families while a
    // different order code does not.
    EXPECT_FALSE(cobj_format_same_family(word(2, 62, 0), word(2, 62, 0) | COBJ_FORMAT_SRGB));
    EXPECT_FALSE(cobj_format_same_family(word(2, 38, 3 << 5), word(2, 38, 4 << 5)));
    EXPECT_TRUE(cobj_format_same_family(word(2, 38, 1 | 3 << 5), word(2, 38, 3 << 5)));
    /* A kind-0 YUV swizzle that is no permutation compares as order code 0. */
    EXPECT_TRUE(cobj_format_is_compatible(word(0, 38, cobj_swizzle(0, 0, 1, COBJ_SEL_ONE)),
                                          word(2, 38, (3 << 5) | (3 << 9))));
    EXPECT_TRUE(cobj_format_same_ignoring_order(word(0, 187, RGBA), word(0, 187, BGRA)));
    EXPECT_TRUE(cobj_format_same_ignoring_order(word(2, 187, 0), word(2, 187, 4)));
    /* Bits 8-11 are compared as given: a kind-0 swizzle's alpha selector. */
    EXPECT_FALSE(cobj_format_same_ignoring_order(word(2, 187, 0), word(0, 187, RGBA)));
    EXPECT_FALSE(cobj_format_same_ignoring_order(word(2, 187, 0), word(2, 179, 0)));
    // The id and the order agree here; the depth/stencil flag alone makes the words differ.
    EXPECT_FALSE(cobj_format_same_ignoring_order(word(2, 187, 0), word(2, 187, 0) | COBJ_FORMAT_DEPTH_STENCIL));
}

// The rewrites change the word in place and return 0, or 3 when the word has no such form. The
// first case shows that the depth part needs the depth/stencil flag and that the word stays
// unchanged without it.
TEST(cobj_format_canon, rewrites)
{
    const cobj_pixel_format ds = COBJ_FORMAT_DEPTH_STENCIL;
    const uint32_t Z = COBJ_SEL_ZERO, O = COBJ_SEL_ONE;
    cobj_pixel_format w = word(2, 79, 0);
    EXPECT_EQ(cobj_format_get_depth_part(&w), 3);
    EXPECT_EQ(w, word(2, 79, 0));
    w = word(2, 79, 16) | ds | COBJ_FORMAT_HW_BIT21;
    EXPECT_EQ(cobj_format_get_depth_part(&w), 0);
    EXPECT_EQ(w, word(2, 87, 16) | ds | COBJ_FORMAT_HW_BIT21);
    w = word(0, 80, cobj_swizzle(0, Z, Z, O)) | ds;
    EXPECT_EQ(cobj_format_get_depth_part(&w), 0);
    // Only the low eight bits are replaced by the order code, 16 here. Bits 8 to 11 still hold
    // what the kind-0 swizzle put there, which is why the expected value keeps the 0xf00 part.
    EXPECT_EQ(w, word(2, 88, 16 | (cobj_swizzle(0, Z, Z, O) & 0xf00)) | ds);
    w = word(2, 78, 2) | ds;
    EXPECT_EQ(cobj_format_get_stencil_part(&w), 0);
    EXPECT_EQ(w, word(2, 86, 2) | ds);
    w = word(2, 78, 0) | ds;
    EXPECT_EQ(cobj_format_get_color_alias(&w), 0);
    // Seen as colour, id 78 becomes id 187 with order code 8, {1, 2, 3, 0}: channel 0 reads
    // component 1 and the last channel component 0. The depth/stencil flag stays set.
    EXPECT_EQ(w, word(2, 187, 8) | ds);
    w = word(2, 77, 0);
    EXPECT_EQ(cobj_format_get_color_alias(&w), 3);
    w = word(2, 224, 18) | COBJ_FORMAT_SRGB;
    EXPECT_EQ(cobj_format_get_packed_alias(&w), 0);
    // The sRGB flag is dropped with the move to id 40, while order code 18 is kept. In the kind-0
    // case below, BGRA comes out as 0x14, code 20, whose last selector is one.
    EXPECT_EQ(w, word(2, 40, 0x12));
    w = word(0, 233, cobj_swizzle(2, 1, 0, 3));
    EXPECT_EQ(cobj_format_get_packed_alias(&w), 0);
    EXPECT_EQ(w, word(2, 33, 0x14));
    w = word(2, 224, 8);
    EXPECT_EQ(cobj_format_get_packed_alias(&w), 3);
    const cobj_pixel_format astc = word(0, 21, 0) | (6ull << 28);
    w = astc;
    EXPECT_EQ(cobj_format_remap_special_a(&w), 0);
    // The first remap turns id 21 into id 63 and adds order code 16 and the sRGB bit. The
    // block-size bits from bit 28 upwards must survive, because id 63 takes its block size from
    // them.
    EXPECT_EQ(w, word(2, 63, 16) | COBJ_FORMAT_SRGB | (6ull << 28));
    w = word(2, 22, 0) | (7ull << 28);
    EXPECT_EQ(cobj_format_remap_special_b(&w), 0);
    EXPECT_EQ(w, word(2, 62, 0) | (7ull << 28));
    w = word(2, 22, 0) | COBJ_FORMAT_SRGB;
    EXPECT_EQ(cobj_format_remap_special_a(&w), 3);
}

TEST(cobj_format_canon, hardware_field)
{
    // The field holds the id from bit 12, the order code in the low bits and sRGB at bit 20. A
    // kind-0 word is converted to native form first, so BGRA arrives as 4. The tiled layout leaves
    // no trace in the result.
    EXPECT_EQ(cobj_format_to_hw(word(0, 187, BGRA, COBJ_LAYOUT_TILED) | COBJ_FORMAT_SRGB), (187u << 12) | 4u | (1u << 20));
    EXPECT_EQ(cobj_format_to_hw(word(2, 187, 6)), 187u << 12);
    // Just the low eight bits count as the order code: 0x1e5 keeps 0xe5, which is the listed code
    // 229. Code 6 above and 0xe9 below are not listed and become 0.
    EXPECT_EQ(cobj_format_to_hw(word(2, 187, 0x1e5)), (187u << 12) | 0xe5);
    EXPECT_EQ(cobj_format_to_hw(word(2, 187, 0xe9)), 187u << 12);
    // Id 96 has no native row, so the id part is 0, yet the order code is still passed on.
    EXPECT_EQ(cobj_format_to_hw(word(2, 96, 4)), 4u);
    // For a YUV id the order, conversion and sampling parts are tested separately. The values 7, 5
    // and 6 are all dropped, which leaves the bare id; in the next case the values are accepted
    // and pass through unchanged.
    EXPECT_EQ(cobj_format_to_hw(word(2, 38, 7 | (5 << 5) | (6 << 9))), 38u << 12);
    EXPECT_EQ(cobj_format_to_hw(word(2, 38, 1 | 0x18 | (14 << 5) | (7 << 9))),
              (38u << 12) | 1 | 0x18 | (14 << 5) | (7 << 9));
    EXPECT_EQ(cobj_format_to_hw(0), 0u);
}

TEST(cobj_format_canon, support)
{
    const cobj_pixel_format ds = COBJ_FORMAT_DEPTH_STENCIL;
    const uint32_t O = COBJ_SEL_ONE, Z = COBJ_SEL_ZERO;
    struct sc { const char *what; cobj_pixel_format w; int supported; };
    // Many cases come in pairs that differ in one property, so a failure points to one rule. Id
    // 164 works in the CFB layout with the depth/stencil flag and not without it. Sampling code 1
    // is accepted on the 2 x 1 id 34 but not on the 1 x 1 id 40. Conversion code 2 in kind 1 needs
    // the sRGB flag, matching the canonical form, where the two together become code 10. The
    // rotated order is accepted for id 34 and refused for the multi-plane id 38.
    const sc cases[] = {
        {"zero", 0, 0},
        {"rgba8 linear", word(0, 187, RGBA), 1},
        {"invalid layout", word(0, 187, RGBA, 3), 0},
        {"layout above 12", word(0, 187, RGBA, 13), 0},
        {"kind 3", word(3, 187, RGBA), 0},
        {"4 x 32-bit unorm cfb", word(0, 189, RGBA, COBJ_LAYOUT_CFB), 0},
        {"4 x 32-bit unorm linear", word(0, 189, RGBA), 1},
        {"rgba8 cfb", word(0, 187, RGBA, COBJ_LAYOUT_CFB), 1},
        {"snorm 4-bit", word(0, 114, RGBA), 0},
        {"2-bit x 4", word(0, 185, RGBA), 1},
        {"2-bit x 4 cfb", word(0, 185, RGBA, COBJ_LAYOUT_CFB), 0},
        {"16-bit unorm depth cfb", word(0, 164, cobj_swizzle(0, Z, Z, O), COBJ_LAYOUT_CFB) | ds, 1},
        {"16-bit unorm cfb", word(0, 164, cobj_swizzle(0, Z, Z, O), COBJ_LAYOUT_CFB), 0},
        {"float sint type", word(0, 199, cobj_swizzle(0, Z, Z, O)), 1},
        {"float uint type", word(0, 135, cobj_swizzle(0, Z, Z, O)), 0},
        {"64-bit", word(0, 166, RGBA), 0},
        {"bad swizzle", word(0, 187, cobj_swizzle(0, 0, 1, 3)), 0},
        {"invalid row", word(2, 27, 0), 0},
        {"nv12 identity", word(0, 38, cobj_swizzle(0, 1, 2, O)), 1},
        {"nv12 rotated chroma", word(0, 38, cobj_swizzle(1, 2, 0, O)), 0},
        {"nv12 srgb bt709", word(0, 38, RGBA) | COBJ_FORMAT_SRGB | COBJ_FORMAT_YUV_BT709, 0},
        {"yuyv rotated", word(0, 34, cobj_swizzle(1, 2, 0, O)), 1},
        {"native yuv sampling on 2x1", word(2, 34, (3 << 5) | (1 << 9)), 1},
        {"native yuv sampling 3 on 2x1", word(2, 34, (3 << 5) | (3 << 9)), 0},
        {"native yuv sampling on 1x1", word(2, 40, (3 << 5) | (1 << 9)), 0},
        {"native yuv conversion 5", word(2, 40, 5 << 5), 0},
        {"native yuv srgb", word(2, 40, 3 << 5) | COBJ_FORMAT_SRGB, 0},
        {"alt yuv srgb conversion 2", word(1, 40, 2 << 5) | COBJ_FORMAT_SRGB, 1},
        {"alt yuv conversion 2", word(1, 40, 2 << 5), 0},
        {"order code 6", word(2, 40, 6), 0},
        {"bit 3 on id 48", word(2, 48, 8), 0},
        {"multi-plane order 2", word(2, 38, 2), 0},
        {"multi-plane bit 3", word(2, 38, 8), 0},
        {"native yuv cfb", word(2, 38, 3 << 5, COBJ_LAYOUT_CFB), 1},
        /* The sampling rules read the row's block in every layout. */
        {"native 2x1 two-plane cfb sampling 1", word(2, 36, (3 << 5) | (1 << 9), COBJ_LAYOUT_CFB), 1},
        {"native 2x1 two-plane cfb sampling 3", word(2, 36, (3 << 5) | (3 << 9), COBJ_LAYOUT_CFB), 0},
        {"alt 2x1 cfb sampling 4", word(1, 34, (3 << 5) | (4 << 9), COBJ_LAYOUT_CFB), 0},
        {"alt 2x1 cfb sampling 7", word(1, 34, (3 << 5) | (7 << 9), COBJ_LAYOUT_CFB), 1},
        {"native 10-bit yuv cfb", word(2, 40, 0, COBJ_LAYOUT_CFB), 0},
        {"etc2 linear", word(2, 3, 0), 1},
    };
    // The result is compared with exactly 0 or 1, and the label names the failing case, because
    // the word alone would be hard to read in the output.
    for (const sc &c : cases)
        EXPECT_EQ(cobj_format_is_supported(c.w), c.supported) << c.what;
}
