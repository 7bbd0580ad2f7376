/* The texture format table and its lookups. */
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "gles/src/zuno_gles_format.h"

namespace {

// Checks the format table against hand-written expectations, from row contents and enum lookups
// through the packed words built from a row to compressed image sizes, copy rules and palette
// expansion. Most tests are a local array of cases run through one loop, so a new case is a new
// line of data. Rows are named by their number, which ties the expectations to the table's order.
// The helpers below compose a packed word from its fields and fetch a row's ordinary word. The
// tests keep no state between them and can run in any order.
const uint32_t IV = GL_INVALID_VALUE - 0x4FF;
// Error reports carry small codes, not GL enums: GL_INVALID_VALUE is 0x501 and becomes 2,
// GL_INVALID_OPERATION is 0x502 and becomes 3. Code 0 is left for no error.
const uint32_t IO = GL_INVALID_OPERATION - 0x4FF;

/* Bits of a word, by field, so expectations read as the word's parts. */
cobj_pixel_format word(uint32_t kind, uint32_t layout, uint32_t hw22)
{
    // The kind must be widened before the shift, since bit 40 lies outside a 32-bit value. Nothing
    // is masked, so hw22 has to stay within its 22 bits. For example word(1, 2, 0x0BB688) is
    // 0x100010BB688: kind 1 at bit 40, layout 2 at bit 23, and the row's word below.
    return ((cobj_pixel_format)kind << 40) | ((cobj_pixel_format)layout << 23) | hw22;
}

// The 0 is what a number past the table gets back, so hw(141) and hw(GLES_FORMAT_EXTERNAL_YUV) are
// 0 here, while a real row gives its word with kind 1 and layout 2.
cobj_pixel_format hw(gles_format_index r)
{
    return gles_format_get_hw_format(r, 0);
}

} // namespace

/* A sample of rows across the table, read again from the format list. */
TEST(gles_format_table, sampled_rows)
{
    // A hardware word holds four 3-bit component selectors in bits 0 to 11, the format id in bits
    // 12 to 19 and the sRGB bit at 20. In 0x116688 the selectors 0x688 read components 0, 1, 2, 3
    // in order, the id is 0x16 and the sRGB bit is set. Zeros in the GL columns mark rows with no
    // such enum, as in row 22 or the compressed rows.
    struct row_case {
        gles_format_index row;
        GLenum internal, format, type;
        uint32_t flags, hw;
    } cases[] = {
        {1, GL_RGB8, GL_RGB, GL_UNSIGNED_BYTE, 0x0091119F, 0x0B3A88},
        {3, GL_BGRA8_EXT, GL_BGRA_EXT, GL_UNSIGNED_BYTE, 0x00501195, 0x0BB60A},
        {10, GL_LUMINANCE4_ALPHA4_OES, GL_LUMINANCE_ALPHA, GL_UNSIGNED_BYTE, 0x00411105, 0x0AB200},
        {14, GL_DEPTH24_STENCIL8, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8, 0x009260EE, 0x04D908},
        {17, GL_DEPTH_COMPONENT32_OES, GL_DEPTH_COMPONENT, GL_UNSIGNED_INT, 0x000020A4, 0x04DA00},
        {19, GL_STENCIL_INDEX8, GL_STENCIL_INDEX, GL_UNSIGNED_BYTE, 0x001240CE, 0x083B04},
        {21, GL_DEPTH32F_STENCIL8, GL_DEPTH_STENCIL, GL_FLOAT_32_UNSIGNED_INT_24_8_REV, 0x001260EC, 0x0A7B20},
        {22, 0, 0, 0, 0x00004000, 0x04F908},
        {23, GL_ETC1_RGB8_OES, 0, 0, 0x00001205, 0x001A88},
        {33, GL_COMPRESSED_SIGNED_RG11_EAC, 0, 0, 0x00001204, 0x012B08},
        {40, GL_COMPRESSED_RGBA_ASTC_8x6_KHR, 0, 0, 0x00401205, 0x017688},
        {47, GL_COMPRESSED_RGBA_ASTC_12x12_KHR, 0, 0, 0x00401205, 0x017688},
        {48, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_4x4_KHR, 0, 0, 0x00601205, 0x116688},
        {62, GL_COMPRESSED_RGBA_ASTC_3x3x3_OES, 0, 0, 0x00481205, 0x015688},
        {81, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_6x6x6_OES, 0, 0, 0x00681205, 0x114688},
        {82, GL_PALETTE4_RGB8_OES, 0, 0, 0x00001605, 0x0B3A88},
        {91, GL_PALETTE8_RGB5_A1_OES, 0, 0, 0x00401E05, 0x042688},
        {92, GL_RGB10_EXT, GL_RGB, GL_UNSIGNED_INT_2_10_10_10_REV, 0x00811184, 0x043A88},
        {94, GL_RGB10_A2, GL_RGBA, GL_UNSIGNED_INT_2_10_10_10_REV, 0x00C11184, 0x043688},
        {105, GL_R32F, GL_RED, GL_FLOAT, 0x0017109C, 0x0A7B20},
        {109, GL_R11F_G11F_B10F, GL_RGB, GL_UNSIGNED_INT_10F_11F_11F_REV, 0x0011119C, 0x059A88},
        {113, GL_SRG8_EXT, GL_RG, GL_UNSIGNED_BYTE, 0x00211004, 0x1ABB08},
        {114, GL_RGB9_E5, GL_RGB, GL_UNSIGNED_INT_5_9_9_9_REV, 0x00001004, 0x05BA88},
        {115, GL_RGB10_A2UI, GL_RGBA_INTEGER, GL_UNSIGNED_INT_2_10_10_10_REV, 0x0043109C, 0x047688},
        {127, GL_R8UI, GL_RED_INTEGER, GL_UNSIGNED_BYTE, 0x0003109C, 0x083B20},
        {133, GL_RGB16I, GL_RGB_INTEGER, GL_SHORT, 0x00031004, 0x0D4A88},
        {140, 0, GL_RGBA, GL_UNSIGNED_INT_2_10_10_10_REV, 0x00001090, 0x0F1688},
    };
    for (const row_case &c : cases) {
        const gles_format_row *r = gles_format_row_get(c.row);
        // Has to be an assertion that ends the test, because the next lines dereference the row.
        ASSERT_NE(r, nullptr) << c.row;
        EXPECT_EQ(r->internal_format, c.internal) << c.row;
        EXPECT_EQ(r->client_format, c.format) << c.row;
        EXPECT_EQ(r->client_type, c.type) << c.row;
        EXPECT_EQ(r->flags, c.flags) << c.row;
        EXPECT_EQ(r->hw_word, c.hw) << c.row;
    }
    // Row 0 means no format, and 141 and the external YUV number lie past the table. The row
    // lookup answers null for them and the flags lookup answers 0, so callers can test flags
    // without checking the row first.
    EXPECT_EQ(gles_format_row_get(0), nullptr);
    EXPECT_EQ(gles_format_row_get(141), nullptr);
    EXPECT_EQ(gles_format_row_get(GLES_FORMAT_EXTERNAL_YUV), nullptr);
    EXPECT_EQ(gles_format_flags(0), 0u);
    EXPECT_EQ(gles_format_flags(142), 0u);
    gles_format_table_init(); /* nothing to do, and nothing changes */
    EXPECT_EQ(gles_format_row_get(1)->hw_word, 0x0B3A88u);
    EXPECT_EQ(gles_format_is_supported(2, 65536, 65536, 1), 1);
}

// Walks the table and checks rules that tie one column to another. The row ranges are written out
// by hand, so inserting or moving a row means updating them here as well as the numbers in the
// other tests.
TEST(gles_format_table, row_invariants)
{
    for (gles_format_index r = 1; r <= GLES_FORMAT_LAST_ROW; ++r) {
        const gles_format_row &row = *gles_format_row_get(r);
        const uint32_t f = row.flags;
        SCOPED_TRACE(r);
        // Bits 21 and up must stay clear in the table, because the layout and kind are combined
        // into the word above them.
        EXPECT_EQ(row.hw_word >> 21, 0u);
        /* Client data of compressed rows has no format and type. */
        if (f & GLES_FORMAT_FLAG_COMPRESSED) {
            EXPECT_EQ(row.client_format, 0u);
            EXPECT_EQ(row.client_type, 0u);
        } else if (r != 22) {
            // Row 22 is stencil data without any client format or type, so it is exempt. Row 140
            // is not: it lacks an internal format but still has client data.
            EXPECT_NE(row.client_format, 0u);
            EXPECT_NE(gles_format_get_element_size(r), 0u);
        }
        const int paletted = r >= 82 && r <= 91;
        EXPECT_EQ((f & GLES_FORMAT_FLAG_PALETTED) != 0, paletted);
        EXPECT_EQ((f & GLES_FORMAT_FLAG_PALETTE8) != 0, r >= 87 && r <= 91);
        if (paletted) {
            EXPECT_TRUE(f & GLES_FORMAT_FLAG_COMPRESSED);
        }
        // sRGB is recorded twice, as a flag and as bit 20 of the word, and the two must agree. Row
        // 48 has the flag and the word 0x116688, while row 40 has neither the flag nor the bit in
        // 0x017688.
        EXPECT_EQ((f & GLES_FORMAT_FLAG_SRGB) != 0, (row.hw_word >> 20) & 1u);
        EXPECT_EQ((f & GLES_FORMAT_FLAG_BLOCK_3D) != 0, r >= 62 && r <= 81);
        EXPECT_EQ((f & GLES_FORMAT_FLAG_HAS_DEPTH) != 0, (r >= 11 && r <= 18) || r == 20 || r == 21);
        EXPECT_EQ((f & GLES_FORMAT_FLAG_HAS_STENCIL) != 0,
                  r == 14 || r == 18 || r == 19 || r == 21 || r == 22);

        /* The ASTC block of a row is the block the surface layer reads from
         * the row's storage word. */
        uint32_t bw = 0, bh = 0, bd = 0;
        const int astc = gles_format_get_astc_block(r, &bw, &bh, &bd);
        EXPECT_EQ(astc, r >= 34 && r <= 81);
        EXPECT_EQ(row.block[0] != 0, r >= 34 && r <= 81);
        if (astc) {
            // The block size has to come from the storage word, because the table word does not
            // tell block sizes apart: rows 40 (8x6) and 47 (12x12) both hold 0x017688. The storage
            // word adds a block code from bit 28 up.
            const cobj_pixel_format w = gles_format_get_pixel_format(r, 1, COBJ_LAYOUT_LINEAR, 0, 0);
            const cobj_extent3 b = cobj_format_get_block_size(w, 0);
            EXPECT_EQ(b.width, bw);
            EXPECT_EQ(b.height, bh);
            EXPECT_EQ(b.depth, bd);
            // Rows 34 to 61 have flat blocks with depth 1, and rows 62 to 81 have blocks with real
            // depth.
            EXPECT_EQ(bd == 1, r <= 61);
        }
        /* Block-compressed rows are block-compressed to the surface layer. */
        if ((f & GLES_FORMAT_FLAG_COMPRESSED) && !paletted)
            EXPECT_TRUE(cobj_format_is_compressed(hw(r)));
        else
            EXPECT_FALSE(cobj_format_is_compressed(hw(r)));
    }
    /* The sized lookup finds every internal format at its first row. */
    for (gles_format_index r = 1; r <= GLES_FORMAT_LAST_ROW; ++r) {
        // The three checks together prove that the lookup returns the first match. When r is
        // itself the first row with this enum, a result that is no later than r and carries the
        // same enum can only be r. Later duplicates, such as row 94 after row 93, must then give
        // that same row.
        const GLenum i = gles_format_row_get(r)->internal_format;
        if (!i)
            continue;
        gles_format_index first = gles_format_sized_internalformat(i);
        ASSERT_NE(first, 0u) << r;
        EXPECT_LE(first, r);
        EXPECT_EQ(gles_format_row_get(first)->internal_format, i);
    }
}

// A request is rounded up to the next count the row offers, so 5 samples on row 2 become 8 and 9
// become 16. Row 2 starts at 4, and a request for 1 gives 4, whereas rows 19 and 124 have a real
// count of 1.
TEST(gles_format_samples, select)
{
    struct {
        // Two kinds of failure are kept apart. Zero, negative counts and 17 on row 2 are invalid
        // values, with a message of their own for negatives. A count that is valid in general but
        // too high for the row, such as 8 on row 104, is an invalid operation, as is a row that
        // offers no samples at all.
        gles_format_index row;
        int32_t request, result;
        uint32_t code, message;
    } cases[] = {
        {2, 1, 4, 0, 0},       {2, 3, 4, 0, 0},        {2, 4, 4, 0, 0},      {2, 5, 8, 0, 0},
        {2, 8, 8, 0, 0},       {2, 9, 16, 0, 0},       {2, 16, 16, 0, 0},    {2, 17, 0, IV, 163},
        {2, 0, 0, IV, 163},    {2, -1, 0, IV, 164},    {124, 1, 1, 0, 0},    {124, 2, 0, IO, 163},
        {124, 16, 0, IO, 163}, {104, 2, 4, 0, 0},      {104, 4, 4, 0, 0},    {104, 8, 0, IO, 163},
        {19, 1, 1, 0, 0},      {19, 2, 4, 0, 0},       {7, 1, 0, IO, 163},   {141, 1, 0, IO, 163},
    };
    for (const auto &c : cases) {
        gles_error_report err = {0, 0};
        int32_t n = c.request;
        const int ok = gles_format_select_samples(c.row, &n, &err);
        EXPECT_EQ(ok, c.code == 0) << c.row << " " << c.request;
        // The count is both input and output, and a refused request must leave it as the caller
        // passed it.
        EXPECT_EQ(n, ok ? c.result : c.request) << c.row << " " << c.request;
        EXPECT_EQ(err.code, c.code) << c.row << " " << c.request;
        EXPECT_EQ(err.message, c.message) << c.row << " " << c.request;
    }
}

// Unlike selection, this asks about an exact count and never rounds: row 2 refuses 1 here although
// selecting 1 gives 4. A count of 0 is accepted for row 2, while a negative count or a row outside
// the table gives 0.
TEST(gles_format_samples, support)
{
    struct {
        gles_format_index row;
        int32_t count;
        int supported;
    } cases[] = {
        {2, 0, 1},   {2, 1, 0},   {2, 4, 1},   {2, 16, 1},  {105, 4, 1}, {105, 8, 0},
        {101, 16, 0}, {110, 4, 0}, {115, 1, 1}, {139, 1, 1}, {140, 1, 0}, {19, 1, 1},
        {141, 4, 0}, {0, 4, 0},   {2, -4, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(gles_format_supports_samples(c.row, c.count), c.supported) << c.row << " " << c.count;
}

TEST(gles_format_lookup, by_internal_format)
{
    // The same enum can give different rows for different uses. A palette format is found by the
    // compressed lookup alone, ETC1 and ASTC by both texture lookups, and GL_RGB32F has a texture
    // row but no renderbuffer row. The api value narrows the choice: GL_R8 is row 95 for 1 and
    // nothing for 0, and GL_RGBA8 has no row for 2.
    struct {
        GLenum internal;
        uint32_t api;
        gles_format_index uncompressed, compressed, renderbuffer;
    } cases[] = {
        {GL_RGBA, 1, 0, 0, 0},
        {GL_DEPTH_COMPONENT32_OES, 1, 0, 0, 0},
        {GL_ETC1_RGB8_OES, 1, 23, 23, 0},
        {GL_ETC1_RGB8_OES, 0, 23, 23, 0},
        {GL_COMPRESSED_RGB8_ETC2, 0, 0, 0, 0},
        {GL_PALETTE4_RGB8_OES, 1, 0, 82, 0},
        {GL_PALETTE8_RGB5_A1_OES, 0, 0, 91, 0},
        {GL_COMPRESSED_SRGB8_ALPHA8_ASTC_6x6x6_OES, 1, 81, 81, 0},
        {GL_RGBA8, 1, 2, 0, 2},
        {GL_RGBA8, 0, 2, 0, 2},
        {GL_RGBA8, 2, 0, 0, 0},
        {GL_R8, 0, 0, 0, 0},
        {GL_R8, 1, 95, 0, 95},
        {GL_RGB565, 0, 5, 0, 5},
        {GL_DEPTH_COMPONENT16, 1, 11, 0, 11},
        {GL_DEPTH_COMPONENT16, 0, 0, 0, 11},
        {GL_RGB10_A2, 1, 93, 0, 93},
        {GL_RGB32F, 1, 107, 0, 0},
        {GL_R32F, 1, 105, 0, 105},
        {GL_STENCIL_INDEX8, 1, 19, 0, 19},
        {GL_BGRA8_EXT, 1, 3, 0, 0},
        {GL_LUMINANCE, 0, 0, 0, 0},
        {0, 1, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.internal << " api " << c.api);
        EXPECT_EQ(gles_format_find_uncompressed(c.internal, c.api), c.uncompressed);
        // This lookup takes the api first and the enum second, the reverse of its two neighbours.
        // Both are plain integers, so swapped arguments would compile.
        EXPECT_EQ(gles_format_find_compressed(c.api, c.internal), c.compressed);
        EXPECT_EQ(gles_format_find_renderbuffer(c.internal, c.api), c.renderbuffer);
    }

    // The unsized flag does not tell whether a row was found: GL_BGRA_EXT sets it to 1 and still
    // gives row 0. The depth enums leave it unwritten, so a caller has to initialise it before the
    // call.
    struct {
        GLenum internal;
        gles_format_index row;
        int unsized;
    } copies[] = {
        {GL_BGRA_EXT, 0, 1},      {GL_RGBA_INTEGER, 115, 1}, {GL_RGBA, 2, 1},
        {GL_RGBA8, 2, 0},         {GL_STENCIL_INDEX8, 0, 0}, {GL_LUMINANCE, 7, 1},
        {GL_SRGB_ALPHA_EXT, 111, 1}, {GL_ETC1_RGB8_OES, 0, 0}, {GL_R8, 95, 0},
        {GL_DEPTH_COMPONENT, 0, 7}, {GL_DEPTH_STENCIL, 0, 7},
    };
    for (const auto &c : copies) {
        int unsized = 7; /* untouched for the depth enums */
        EXPECT_EQ(gles_format_find_copy_destination(c.internal, &unsized), c.row) << std::hex << c.internal;
        EXPECT_EQ(unsized, c.unsized) << std::hex << c.internal;
    }

    // GL_RGB and GL_RGBA resolve to their 8-bit rows, but other unsized enums such as GL_RG and
    // GL_DEPTH_STENCIL give 0. Where several rows share an enum the earliest wins, so
    // GL_DEPTH_COMPONENT32_OES gives 13 and not 17.
    struct {
        GLenum internal;
        gles_format_index row;
    } sized[] = {
        {0, 0}, {GL_RG, 0}, {GL_RGB, 1}, {GL_RGBA, 2}, {GL_PALETTE4_RGB8_OES, 82},
        {GL_DEPTH_COMPONENT32_OES, 13}, {GL_DEPTH_COMPONENT16, 11}, {GL_RGB10_A2, 93},
        {GL_DEPTH_STENCIL, 0}, {GL_RGBA_INTEGER, 0}, {GL_R8, 95}, {0x1234, 0},
    };
    for (const auto &c : sized)
        EXPECT_EQ(gles_format_sized_internalformat(c.internal), c.row) << std::hex << c.internal;
}

TEST(gles_format_lookup, format_and_type)
{
    // Reason 0 is success, 2 a format that is not accepted, 3 an unknown type, and 4 a known
    // format and type that do not go together. Reason 2 also covers pairs that one api lacks:
    // GL_DEPTH_COMPONENT with GL_FLOAT is row 20 for api 1 but reason 2 for api 0. With srgb set,
    // GL_RGB and GL_SRGB_EXT both lead to row 110; without it GL_SRGB_EXT is refused.
    struct {
        GLenum format, type;
        int srgb;
        uint32_t api;
        gles_format_index row;
        uint32_t reason;
    } cases[] = {
        {GL_RED, GL_FLOAT, 0, 1, 105, 0},
        {GL_RED, GL_FLOAT, 0, 0, 0, 2},
        {GL_RGBA, 0x1234, 0, 1, 0, 3},
        {GL_RGBA, 0, 0, 1, 0, 3},
        {GL_RGBA, GL_UNSIGNED_INT, 0, 1, 0, 4},
        {GL_RGB, GL_UNSIGNED_SHORT_4_4_4_4, 0, 1, 0, 4},
        {0, GL_UNSIGNED_BYTE, 0, 1, 0, 2},
        {GL_RGBA_INTEGER, GL_UNSIGNED_INT, 0, 0, 116, 0},
        {GL_RGBA_INTEGER, GL_UNSIGNED_INT_2_10_10_10_REV, 0, 1, 115, 0},
        {GL_RGBA_INTEGER, GL_UNSIGNED_INT_2_10_10_10_REV, 0, 0, 0, 2},
        {GL_RG_INTEGER, GL_SHORT, 0, 1, 134, 0},
        {GL_RGB_INTEGER, GL_BYTE, 0, 1, 137, 0},
        {GL_RED_INTEGER, GL_UNSIGNED_SHORT, 0, 1, 123, 0},
        {GL_RGBA_INTEGER, GL_INT, 0, 1, 128, 0},
        {GL_DEPTH_COMPONENT, GL_FLOAT, 0, 0, 0, 2},
        {GL_DEPTH_COMPONENT, GL_FLOAT, 0, 1, 20, 0},
        {GL_DEPTH_COMPONENT, GL_UNSIGNED_INT, 0, 0, 13, 0},
        {GL_DEPTH_STENCIL, GL_FLOAT_32_UNSIGNED_INT_24_8_REV, 0, 1, 21, 0},
        {GL_STENCIL_INDEX, GL_UNSIGNED_BYTE, 0, 1, 19, 0},
        {GL_RGB, GL_UNSIGNED_INT_5_9_9_9_REV, 0, 1, 114, 0},
        {GL_RGB, GL_UNSIGNED_BYTE, 1, 1, 110, 0},
        {GL_SRGB_EXT, GL_UNSIGNED_BYTE, 1, 1, 110, 0},
        {GL_SRGB_ALPHA_EXT, GL_UNSIGNED_BYTE, 1, 1, 111, 0},
        {GL_RED, GL_UNSIGNED_BYTE, 1, 1, 112, 0},
        {GL_RG, GL_UNSIGNED_BYTE, 1, 1, 113, 0},
        {GL_RGB, GL_HALF_FLOAT, 1, 1, 0, 4},
        {GL_SRGB_EXT, GL_UNSIGNED_BYTE, 0, 1, 0, 2},
        {GL_LUMINANCE, GL_UNSIGNED_BYTE, 0, 0, 7, 0},
        {GL_ALPHA, GL_UNSIGNED_BYTE, 0, 0, 8, 0},
        {GL_LUMINANCE_ALPHA, GL_UNSIGNED_BYTE, 0, 0, 9, 0},
        {GL_BGRA_EXT, GL_UNSIGNED_BYTE, 0, 1, 3, 0},
        {GL_RGB, GL_UNSIGNED_SHORT_5_6_5, 0, 0, 5, 0},
        {GL_RGBA, GL_UNSIGNED_SHORT_5_5_5_1, 0, 0, 6, 0},
        {GL_RGB, GL_UNSIGNED_INT_10F_11F_11F_REV, 0, 1, 109, 0},
        {GL_RGBA, GL_BYTE, 0, 1, 97, 0},
    };
    for (const auto &c : cases) {
        // 99 is none of the expected reasons, so the check below also proves that the function
        // writes 0 on success.
        uint32_t reason = 99;
        EXPECT_EQ(gles_format_from_format_type(c.format, c.type, c.srgb, c.api, &reason), c.row)
            << std::hex << c.format << " " << c.type << " srgb " << c.srgb << " api " << c.api;
        EXPECT_EQ(reason, c.reason)
            << std::hex << c.format << " " << c.type << " srgb " << c.srgb << " api " << c.api;
    }
}

TEST(gles_format_lookup, upload_compatibility)
{
    // Loose checking accepts some pairs that strict checking refuses, such as 16-bit depth data
    // for row 13 or 4444 data for row 2. It does not lift every limit: row 12 refuses 16-bit depth
    // either way. Conversion is one-sided too, since row 114 takes half floats and floats, yet
    // 5_9_9_9 data does not fit row 1.
    struct {
        gles_format_index texture;
        GLenum format, type;
        int strict;
        uint32_t reason;
    } cases[] = {
        {12, GL_DEPTH_COMPONENT, GL_UNSIGNED_SHORT, 1, 4},
        {12, GL_DEPTH_COMPONENT, GL_UNSIGNED_SHORT, 0, 4},
        {12, GL_DEPTH_COMPONENT, GL_UNSIGNED_INT, 1, 0},
        {11, GL_DEPTH_COMPONENT, GL_UNSIGNED_INT, 1, 0},
        {13, GL_DEPTH_COMPONENT, GL_UNSIGNED_SHORT, 1, 4},
        {13, GL_DEPTH_COMPONENT, GL_UNSIGNED_SHORT, 0, 0},
        {114, GL_RGB, GL_HALF_FLOAT, 1, 0},
        {114, GL_RGB, GL_FLOAT, 0, 0},
        {114, GL_RGB, GL_UNSIGNED_BYTE, 1, 4},
        {1, GL_RGB, GL_UNSIGNED_INT_5_9_9_9_REV, 0, 4},
        {93, GL_RGBA, GL_UNSIGNED_BYTE, 0, 4},
        {2, GL_RGBA, GL_UNSIGNED_SHORT_4_4_4_4, 1, 4},
        {2, GL_RGBA, GL_UNSIGNED_SHORT_4_4_4_4, 0, 0},
        {4, GL_RGBA, GL_UNSIGNED_BYTE, 1, 0},
        {104, GL_RGBA, GL_FLOAT, 1, 0},
        {108, GL_RGBA, GL_HALF_FLOAT, 1, 4},
        {120, GL_RGBA_INTEGER, GL_UNSIGNED_BYTE, 0, 4},
        {2, GL_RGBA, GL_BYTE, 0, 4},
        {110, GL_SRGB_EXT, GL_UNSIGNED_BYTE, 1, 0},
        {111, GL_SRGB_ALPHA_EXT, GL_UNSIGNED_BYTE, 1, 0},
        {110, GL_SRGB_ALPHA_EXT, GL_UNSIGNED_BYTE, 1, 4},
        {1, GL_SRGB_EXT, GL_UNSIGNED_BYTE, 1, 2},
        {1, GL_RGBA, GL_UNSIGNED_BYTE, 1, 4},
        {2, GL_RGBA, 0x1234, 1, 3},
        {2, 0x1234, GL_UNSIGNED_BYTE, 1, 2},
        {GLES_FORMAT_EXTERNAL_YUV, GL_RGBA, GL_UNSIGNED_BYTE, 0, 4},
    };
    for (const auto &c : cases)
        EXPECT_EQ(gles_format_check_upload(c.texture, hw(c.texture), 1, c.format, c.type, c.strict), c.reason)
            << c.texture << std::hex << " " << c.format << " " << c.type << " strict " << c.strict;
}

TEST(gles_format_lookup, unsized_internal_formats)
{
    // Some rows exist twice, and the internal format picks the twin. GL_RGBA with 2_10_10_10 data
    // gives row 94 and GL_RGB10_A2 gives 93; GL_DEPTH_STENCIL gives 18 and GL_DEPTH24_STENCIL8
    // gives 14. Merging the twins would lose a difference that view words depend on, because the
    // two depth groups fill the colour channels differently.
    struct {
        GLenum internal, format, type;
        uint32_t api;
        gles_format_index row;
        uint32_t reason;
    } cases[] = {
        {GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE, 1, 2, 0},
        {GL_RGBA, GL_RGBA, GL_UNSIGNED_INT_2_10_10_10_REV, 1, 94, 0},
        {GL_RGB10_A2, GL_RGBA, GL_UNSIGNED_INT_2_10_10_10_REV, 1, 93, 0},
        {GL_DEPTH_COMPONENT, GL_DEPTH_COMPONENT, GL_UNSIGNED_SHORT, 1, 15, 0},
        {GL_DEPTH_COMPONENT, GL_DEPTH_COMPONENT, GL_UNSIGNED_INT, 1, 17, 0},
        {GL_DEPTH_STENCIL, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8, 1, 18, 0},
        {GL_DEPTH24_STENCIL8, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8, 1, 14, 0},
        {GL_DEPTH_COMPONENT32_OES, GL_DEPTH_COMPONENT, GL_UNSIGNED_INT, 1, 0, 1},
        {GL_RGBA, GL_RGBA, GL_FLOAT, 1, 0, 4},
        {GL_RGBA, 0x1234, GL_FLOAT, 1, 0, 2},
        {GL_RGBA, GL_RGBA, 0x1234, 1, 0, 3},
        {GL_RGBA, GL_RGBA, 0, 1, 0, 3},
        {GL_RED, GL_RED, GL_UNSIGNED_BYTE, 1, 95, 0},
        {GL_RED, GL_RED, GL_UNSIGNED_BYTE, 0, 0, 1},
        {GL_LUMINANCE, GL_LUMINANCE, GL_UNSIGNED_BYTE, 0, 7, 0},
        {GL_BGRA_EXT, GL_BGRA_EXT, GL_UNSIGNED_BYTE, 1, 3, 0},
        {GL_SRGB_ALPHA_EXT, GL_SRGB_ALPHA_EXT, GL_UNSIGNED_BYTE, 1, 111, 0},
        {GL_RGBA8, GL_RGBA, GL_UNSIGNED_SHORT_4_4_4_4, 1, 0, 4},
        {GL_RGBA4, GL_RGBA, GL_UNSIGNED_BYTE, 1, 4, 0},
        {GL_R32F, GL_RED, GL_HALF_FLOAT, 1, 0, 4},
        {GL_RGBA16F, GL_RGBA, GL_FLOAT, 1, 104, 0},
        {GL_ETC1_RGB8_OES, 0, 0, 1, 0, 1},
        {0, GL_RGBA, GL_UNSIGNED_BYTE, 1, 0, 1},
        {GL_RGB9_E5, GL_RGB, GL_FLOAT, 1, 114, 0},
        {GL_RGB9_E5, GL_RGB, GL_UNSIGNED_INT_5_9_9_9_REV, 1, 114, 0},
        {GL_RGBA_INTEGER, GL_RGBA_INTEGER, GL_UNSIGNED_INT_2_10_10_10_REV, 1, 115, 0},
        {GL_RGBA_INTEGER, GL_RGBA_INTEGER, GL_UNSIGNED_BYTE, 1, 0, 4},
        {GL_STENCIL_INDEX8, GL_STENCIL_INDEX, GL_UNSIGNED_BYTE, 1, 19, 0},
        {GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE, 7, 0, 1},
    };
    for (const auto &c : cases) {
        // Reason 1 is added here for an internal format that is not accepted, and it is decided
        // first: GL_ETC1_RGB8_OES with format 0 and type 0 reports 1, not 2 or 3. An unknown api
        // also reports 1.
        uint32_t reason = 99;
        EXPECT_EQ(gles_format_from_unsized(c.internal, c.format, c.type, c.api, &reason), c.row)
            << std::hex << c.internal << " " << c.format << " " << c.type << " api " << c.api;
        EXPECT_EQ(reason, c.reason)
            << std::hex << c.internal << " " << c.format << " " << c.type << " api " << c.api;
    }
}

// The element is the unit of the client type, not the texel. Row 1 holds bytes and gives 1
// although an RGB texel takes three, while packed types count as a whole, so row 4 gives 2. Row 21
// gives 4 although its packed texel spans two 32-bit words. Compressed rows, row 22 and rows
// outside the table give 0.
TEST(gles_format_lookup, element_sizes)
{
    struct {
        gles_format_index row;
        uint32_t size;
    } cases[] = {{1, 1}, {4, 2}, {101, 2}, {14, 4}, {21, 4}, {23, 0}, {22, 0}, {140, 4}, {136, 1}, {141, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(gles_format_get_element_size(c.row), c.size) << c.row;
}

TEST(gles_format_words, colour_buffers)
{
    // Channel sizes without a row of their own, here 10-10-10-2 and all zeros, fall back to row 2.
    // The sRGB request changes the 8-bit sizes, but 5-6-5 stays at row 5 with or without it.
    struct {
        uint32_t r, g, b, a;
        int srgb;
        gles_format_index row;
    } cases[] = {
        {8, 8, 8, 8, 0, 2}, {8, 8, 8, 8, 1, 111}, {8, 8, 8, 0, 0, 1}, {8, 8, 8, 0, 1, 110},
        {5, 6, 5, 0, 0, 5}, {5, 6, 5, 0, 1, 5},   {5, 5, 5, 1, 0, 6}, {4, 4, 4, 4, 0, 4},
        {10, 10, 10, 2, 0, 2}, {0, 0, 0, 0, 0, 2},
    };
    for (const auto &c : cases) {
        cobj_pixel_format w = 0;
        EXPECT_EQ(gles_format_from_channel_sizes(c.r, c.g, c.b, c.a, c.srgb, &w), c.row);
        // These words have kind 0, unlike the kind 1 words that hw() returns for the same rows, so
        // the two cannot be compared directly.
        EXPECT_EQ(w, word(0, 2, gles_format_row_get(c.row)->hw_word));
    }
}

TEST(gles_format_words, hardware_and_sampling_words)
{
    EXPECT_EQ(gles_format_get_hw_format(2, 7), word(1, 2, 0x0BB688));
    EXPECT_EQ(gles_format_get_hw_format(0, 7), 0u);
    // Numbers past the table hand back the caller's fallback unchanged, which lets an external
    // image carry its own word. Row 0 gives 0 whatever the fallback is.
    EXPECT_EQ(gles_format_get_hw_format(141, 7), 7u);
    EXPECT_EQ(gles_format_get_hw_format(GLES_FORMAT_EXTERNAL_YUV, 0x1234), 0x1234u);

    // Sampling swaps the word of some depth and stencil rows and leaves others alone. Row 11 is
    // stored as 0x04DA00 but sampled as 0x0A4B20, with another id and other selectors, while row
    // 12 keeps 0x04DA00. Row 14 reads depth from component 0 and stencil from component 1. Row 0
    // and rows past the table give 0.
    struct {
        gles_format_index row;
        cobj_pixel_format w;
    } sampling[] = {
        {11, 0x100010A4B20ull}, {15, 0x100010A4B20ull}, {13, 0x100010A5B20ull},
        {17, 0x100010A5B20ull}, {14, 0x1000104E908ull}, {18, 0x1000104E908ull},
        {19, 0x10001083A00ull}, {21, 0x1000104F908ull}, {12, word(1, 2, 0x04DA00)},
        {2, word(1, 2, 0x0BB688)}, {0, 0}, {141, 0},
    };
    for (const auto &c : sampling)
        EXPECT_EQ(gles_format_get_sampling_word(c.row), c.w) << c.row;
    EXPECT_EQ(gles_format_default_word(), 0x85FB24u);
}

TEST(gles_format_words, view_words)
{
    const cobj_pixel_format d16 = gles_format_get_sampling_word(11); /* R 0, G 4, B 4, A 5 */
    // A view word keeps the base word's upper bits and replaces the selectors in the low 12, which
    // is why most expectations mask with ~0xfff first. Selectors 0 to 3 name components, 4 and 5
    // are constants. Native words, kind 2, hold a component order code in the low bits instead, so
    // they need separate expectations.
    struct {
        gles_format_index row;
        cobj_pixel_format base;
        int stencil;
        cobj_pixel_format expect;
    } cases[] = {
        /* Depth of rows 11..14: R, then G one when R reads component 0. */
        {11, d16, 0, (d16 & ~0xfffull) | cobj_swizzle(0, 1, 4, 5)},
        /* Unsized twins: depth in R, G and B. */
        {15, d16, 0, (d16 & ~0xfffull) | cobj_swizzle(0, 0, 0, 5)},
        /* Other depth rows: depth in R only. */
        {20, hw(20), 0, (hw(20) & ~0xfffull) | cobj_swizzle(0, 4, 4, 5)},
        /* Stencil rows show the stencil in R. */
        {19, hw(19), 0, (hw(19) & ~0xfffull) | cobj_swizzle(0, 4, 4, 5)},
        {19, gles_format_get_sampling_word(19), 1,
         (gles_format_get_sampling_word(19) & ~0xfffull) | cobj_swizzle(0, 4, 4, 5)},
        /* Native base words get a fixed order code. */
        {11, word(2, 2, 0x4B055), 0, word(2, 2, 0x4B010)},
        {15, word(2, 2, 0x4B055), 0, word(2, 2, 0x4B0E3)},
        {19, word(2, 2, 0x53155), 0, word(2, 2, 0x53112)},
        /* Colour rows only see the ASTC precision. */
        {2, hw(2), 0, hw(2)},
        {141, 0x1234, 1, 0x1234},
    };
    for (const auto &c : cases)
        EXPECT_EQ(gles_format_get_view_word(c.row, c.base, c.stencil, GL_RGBA16F), c.expect)
            << c.row << " stencil " << c.stencil;

    /* Depth-stencil rows show one aspect through the surface layer's parts. */
    const cobj_pixel_format ds = gles_format_get_pixel_format(14, 1, 2, 0, 0);
    // Depth and stencil views of one stored word must not look alike. For row 14 the stencil view
    // changes the id to 86, while the depth view keeps everything above the selectors. For row 21
    // it is the depth view that changes the id, to 87.
    EXPECT_EQ(cobj_format_id(gles_format_get_view_word(14, ds, 1, GL_RGBA16F)), 86u);
    EXPECT_EQ(gles_format_get_view_word(14, ds, 0, GL_RGBA16F) & ~0xfffull, ds & ~0xfffull);
    const cobj_pixel_format d32s8 = gles_format_get_pixel_format(21, 1, 2, 0, 0);
    EXPECT_EQ(cobj_format_id(gles_format_get_view_word(21, d32s8, 0, GL_RGBA16F)), 87u);

    /* ASTC decode precision: RGBA16F leaves the word, RGB9_E5 and the rest
     * select the surface layer's remappings. */
    const cobj_pixel_format astc = hw(34);
    // The expected words come from the surface layer's own remapping functions, applied to copies
    // because they change the word in place.
    cobj_pixel_format a = astc, b = astc;
    ASSERT_EQ(cobj_format_remap_special_a(&a), 0);
    ASSERT_EQ(cobj_format_remap_special_b(&b), 0);
    EXPECT_EQ(gles_format_get_view_word(34, astc, 0, GL_RGBA16F), astc);
    EXPECT_EQ(gles_format_get_view_word(34, astc, 0, GL_RGB9_E5), b);
    EXPECT_EQ(gles_format_get_view_word(34, astc, 0, GL_RGBA8), a);
    // Without this difference the two checks above could not tell whether the right remapping was
    // chosen.
    EXPECT_NE(a, b);
}

TEST(gles_format_words, storage_words)
{
    // The arguments after the row are whether to use the sampling word, the layout, whether to use
    // the compressed framebuffer layout, and a flag stored in bit 32. That last flag has no effect
    // without the compressed layout: the next line passes 1 and gets a word without bit 32.
    EXPECT_EQ(gles_format_get_pixel_format(2, 0, 2, 0, 0), word(1, 2, 0x0BB688));
    EXPECT_EQ(gles_format_get_pixel_format(2, 0, 1, 0, 1), word(1, 1, 0x0BB688));
    /* Depth and stencil rows carry bit 27. */
    EXPECT_EQ(gles_format_get_pixel_format(11, 0, 1, 0, 0), word(1, 1, 0x04DA00) | (1ull << 27));
    // Sampling is on here, so the id and selectors come from 0x0A4B20 where the line above has
    // 0x04DA00. Bit 27 is added in both cases.
    EXPECT_EQ(gles_format_get_pixel_format(11, 1, 2, 0, 0), 0x100010A4B20ull | (1ull << 27));
    EXPECT_EQ(gles_format_get_pixel_format(22, 0, 2, 0, 0), word(1, 2, 0x04F908) | (1ull << 27));
    EXPECT_EQ(gles_format_get_pixel_format(141, 1, 2, 0, 0), word(0, 2, 0));
    /* ASTC block codes. */
    EXPECT_EQ(gles_format_get_pixel_format(40, 0, 2, 0, 0), word(1, 2, 0x017688) | (20ull << 28));
    EXPECT_EQ(gles_format_get_pixel_format(71, 0, 2, 0, 0), word(1, 2, 0x015688) | (42ull << 28));
    // Code 63 fills bits 28 to 33, the same bits that the compressed framebuffer layout uses at
    // 28, 29 and 32. Those bits therefore cannot be interpreted without knowing whether the word
    // is ASTC.
    EXPECT_EQ(gles_format_get_pixel_format(62, 0, 2, 0, 0), word(1, 2, 0x015688) | (63ull << 28));

    /* Compressed framebuffer layout. */
    const cobj_pixel_format cfb = (cobj_pixel_format)COBJ_LAYOUT_CFB << 23;
    const cobj_pixel_format two_bits = (1ull << 28) | (1ull << 29);
    EXPECT_EQ(gles_format_get_pixel_format(2, 0, 2, 1, 1), word(1, 0, 0x0BB688) | cfb | two_bits | (1ull << 32));
    EXPECT_EQ(gles_format_get_pixel_format(2, 0, 2, 1, 0), word(1, 0, 0x0BB688) | cfb | two_bits);
    /* RGBA4 and RGB565 are reordered, alpha 0 becoming component 3. */
    EXPECT_EQ(gles_format_get_pixel_format(4, 0, 2, 1, 0),
              word(1, 0, 0x0BA000 | cobj_swizzle(0, 1, 2, 3)) | cfb | two_bits);
    EXPECT_EQ(gles_format_get_pixel_format(5, 0, 2, 1, 0) & 0xfffu, cobj_swizzle(0, 1, 2, 5));
    /* RGB5_A1 takes its own id. */
    EXPECT_EQ(cobj_format_id(gles_format_get_pixel_format(6, 0, 2, 1, 0)), 0x41u);
    /* A row that cannot be stored so keeps the layout asked for. */
    EXPECT_EQ(gles_format_get_pixel_format(97, 0, 2, 1, 1), word(1, 2, 0x07B688));
    EXPECT_TRUE(gles_format_is_compressed_layout(gles_format_get_pixel_format(2, 0, 2, 1, 0)));
    EXPECT_FALSE(gles_format_is_compressed_layout(gles_format_get_pixel_format(2, 0, 2, 0, 0)));
}

// Going back from a word to a row loses information, since several rows share a word. Code that
// needs the exact row, to tell an unsized twin or a palette format from its base row, must keep
// the number and not recover it from the word.
TEST(gles_format_words, reverse_lookup)
{
    // Starts non-zero so that a null word can be seen to clear the output as well as to return row
    // 0.
    cobj_pixel_format out = 7;
    EXPECT_EQ(gles_format_row_from_pixel_format(nullptr, &out), 0u);
    EXPECT_EQ(out, 0u);

    /* Every row's word finds the first row with that word. */
    for (gles_format_index r = 1; r <= GLES_FORMAT_LAST_ROW; ++r) {
        gles_format_index first = 1;
        // Always stops, at the latest when first reaches r itself.
        while (gles_format_row_get(first)->hw_word != gles_format_row_get(r)->hw_word)
            ++first;
        const cobj_pixel_format w = hw(r);
        EXPECT_EQ(gles_format_row_from_pixel_format(&w, &out), first) << r;
        EXPECT_EQ(out, hw(first)) << r;
    }

    // Depth sources here are storage words with bit 27 set, unlike the hw() words above, so the
    // lookup must ignore that bit. Row 105 and row 20 share the word 0x0A7B20, so colour R32F
    // comes back as a depth row.
    struct {
        gles_format_index from, to;
    } firsts[] = {
        {105, 20}, {82, 1}, {83, 2}, {84, 5}, {85, 4}, {86, 6}, {87, 1}, {91, 6},
        {15, 11}, {16, 11}, {17, 11}, {18, 14}, {94, 93},
    };
    for (const auto &c : firsts) {
        const cobj_pixel_format w = gles_format_get_pixel_format(c.from, 0, 2, 0, 0);
        EXPECT_EQ(gles_format_row_from_pixel_format(&w, &out), c.to) << c.from;
    }

    // The output is the word of the row that was found, not the word passed in: 0x0BB053 is RGBA8
    // with its components reversed and comes back as row 2's 0x0BB688. Row 3 is kept apart from
    // row 2 by its selectors 0x60A.
    struct {
        cobj_pixel_format w;
        gles_format_index row;
    } cases[] = {
        /* RGBA8 whose alpha reads a constant is RGB8. */
        {word(1, 2, 0x0BBA88), 1},
        {word(1, 2, 0x0BB888), 1},
        /* Another swizzle of RGBA8 is still RGBA8. */
        {word(1, 2, 0x0BB60A), 3},
        {word(1, 2, 0x0BB053), 2},
        /* Native words: component order codes become swizzles. */
        {word(2, 2, 0xBB000), 2},
        {word(2, 2, 0xBB010), 1},
        {word(2, 2, 0x4B0E3), 7},
        {word(2, 2, 0x5D000), 19},
        /* Formats reached through their ids alone. */
        {word(1, 2, 0x041688), 6},
        {word(1, 2, 0x043A00), 93},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(gles_format_row_from_pixel_format(&c.w, &out), c.row) << std::hex << c.w;
        EXPECT_EQ(out, hw(c.row)) << std::hex << c.w;
    }

    /* No row: 142 with the word itself; YUV words likewise. */
    const cobj_pixel_format none = word(1, 2, 0x0C0688);
    EXPECT_EQ(gles_format_row_from_pixel_format(&none, &out), (uint32_t)GLES_FORMAT_EXTERNAL_YUV);
    EXPECT_EQ(out, none);
    // Id 0x41 found row 6 above; with the sRGB bit added it finds nothing, so the lookup must
    // compare that bit and not the id alone.
    const cobj_pixel_format srgb_id65 = word(1, 2, 0x141688);
    EXPECT_EQ(gles_format_row_from_pixel_format(&srgb_id65, &out), (uint32_t)GLES_FORMAT_EXTERNAL_YUV);
    const cobj_pixel_format yuv = cobj_format_make(0, 32, 0, 2);
    // Guards the case itself: if the word were not YUV, the checks below would pass merely as an
    // unknown format.
    ASSERT_TRUE(cobj_format_is_yuv(yuv));
    EXPECT_EQ(gles_format_row_from_pixel_format(&yuv, &out), (uint32_t)GLES_FORMAT_EXTERNAL_YUV);
    EXPECT_EQ(out, yuv);
}

TEST(gles_format_words, layout_rewrite)
{
    // Leaving the compressed layout clears bits 28, 29 and 32, and for some ids restores the low
    // eight bits: 0x403AB becomes 0x40314, with the bits above them kept. Id 0x41 turns back into
    // 0x42 and keeps its low bits. A word with nothing to restore, such as 0xBB000, changes in its
    // layout and those three bits alone.
    struct {
        cobj_pixel_format in;
        uint32_t layout;
        cobj_pixel_format out;
    } cases[] = {
        {word(2, 12, 0xBA0FF) | (1ull << 32) | (3ull << 28), 1, word(2, 1, 0xBA00C)},
        {word(2, 1, 0x403AB), 2, word(2, 2, 0x40314)},
        {word(2, 1, 0x3413AB), 2, word(2, 2, 0x3423AB)},
        {word(2, 12, 0xBB000) | (1ull << 29), 2, word(2, 2, 0xBB000)},
    };
    for (const auto &c : cases) {
        cobj_pixel_format w = c.in;
        gles_format_word_set_layout(&w, c.layout);
        EXPECT_EQ(w, c.out) << std::hex << c.in;
    }
    /* A kind-1 word comes out native, in the layout asked for. */
    cobj_pixel_format w = gles_format_get_pixel_format(2, 0, 2, 1, 1);
    gles_format_word_set_layout(&w, 1);
    EXPECT_EQ(cobj_format_kind(w), (uint32_t)COBJ_KIND_NATIVE);
    EXPECT_EQ(cobj_format_layout(w), 1u);
    EXPECT_EQ(w & ((1ull << 32) | (3ull << 28)), 0u);
    // Rewriting must agree with plain canonicalization: after both, the low 22 bits are equal,
    // although this word came from the compressed layout and the other from the ordinary one.
    cobj_pixel_format canon = hw(2);
    ASSERT_EQ(cobj_format_canonicalize(&canon), 0);
    EXPECT_EQ(w & 0x3fffffu, canon & 0x3fffffu);
}

TEST(gles_format_words, attachment_classes)
{
    // Runs through each possible 8-bit id, so a class that grows by accident is caught too. Ids 77
    // and 78 have both depth and stencil, 75 and 76 depth alone and 93 stencil alone. The first
    // two functions get bare low bits, the shared exponent test a whole word.
    for (uint32_t id = 0; id < 256; ++id) {
        const uint32_t low = (id << 12) | 0x688;
        EXPECT_EQ(gles_format_has_depth_attachment(low), id >= 75 && id <= 78) << id;
        EXPECT_EQ(gles_format_has_stencil_attachment(low), id == 77 || id == 78 || id == 93) << id;
        EXPECT_EQ(gles_format_is_shared_exponent(word(1, 2, low)), id == 91) << id;
    }
}

TEST(gles_format_channels, bits_and_types)
{
    // Sizes are reported for uncompressed colour, so compressed rows give 0 in each channel. Row
    // 114 reports 9 bits for three channels and leaves out its shared exponent. A channel index of
    // 4 and a YUV word also give 0.
    struct {
        gles_format_index row;
        uint32_t bits[4];
    } bits[] = {
        {2, {8, 8, 8, 8}}, {5, {5, 6, 5, 0}}, {114, {9, 9, 9, 0}}, {105, {32, 0, 0, 0}},
        {93, {10, 10, 10, 2}}, {23, {0, 0, 0, 0}}, {47, {0, 0, 0, 0}},
    };
    for (const auto &c : bits)
        for (uint32_t k = 0; k < 4; ++k)
            EXPECT_EQ(gles_format_get_channel_bits(hw(c.row), k), c.bits[k]) << c.row << " " << k;
    EXPECT_EQ(gles_format_get_channel_bits(hw(2), 4), 0u);
    EXPECT_EQ(gles_format_get_channel_bits(cobj_format_make(0, 32, 0, 2), 0), 0u);

    // Two results are easy to misread. Linear ASTC rows count as float and their sRGB counterparts
    // as normalized, and alpha-only row 8 has no type here although its channel 3 is normalized
    // when asked for by channel.
    struct {
        gles_format_index row;
        uint32_t type;
    } types[] = {
        {2, GLES_COMPONENT_UNORM}, {97, GLES_COMPONENT_SNORM}, {105, GLES_COMPONENT_FLOAT},
        {119, GLES_COMPONENT_UINT}, {131, GLES_COMPONENT_SINT}, {34, GLES_COMPONENT_FLOAT},
        {48, GLES_COMPONENT_UNORM}, {62, GLES_COMPONENT_FLOAT}, {72, GLES_COMPONENT_UNORM},
        {114, GLES_COMPONENT_FLOAT}, {11, GLES_COMPONENT_UNORM}, {19, GLES_COMPONENT_UINT},
        {140, GLES_COMPONENT_UNORM}, {8, GLES_COMPONENT_NONE},
    };
    for (const auto &c : types)
        EXPECT_EQ(gles_format_component_type(c.row, gles_format_get_sampling_word(c.row)), c.type) << c.row;
    const cobj_pixel_format yuv = cobj_format_make(0, 32, 0, 2);
    EXPECT_EQ(gles_format_component_type(GLES_FORMAT_EXTERNAL_YUV, yuv), (uint32_t)GLES_COMPONENT_UNORM);
    EXPECT_EQ(gles_format_channel_component_type(8, hw(8), 3), (uint32_t)GLES_COMPONENT_UNORM);
    EXPECT_EQ(gles_format_channel_component_type(114, hw(114), 0), (uint32_t)GLES_COMPONENT_FLOAT);
    EXPECT_EQ(gles_format_channel_component_type(114, hw(114), 3), (uint32_t)GLES_COMPONENT_NONE);
    EXPECT_EQ(gles_format_channel_component_type(34, hw(34), 3), (uint32_t)GLES_COMPONENT_FLOAT);
    EXPECT_EQ(gles_format_channel_component_type(95, hw(95), 1), (uint32_t)GLES_COMPONENT_NONE);
    // Needs the sampling word, where row 14 has depth in channel 0 and stencil in channel 1; hence
    // an unsigned integer type inside a row whose depth is normalized.
    EXPECT_EQ(gles_format_channel_component_type(14, gles_format_get_sampling_word(14), 1),
              (uint32_t)GLES_COMPONENT_UINT);

    // The index is the component type code. Code 0 has no enum, and the final entry checks that a
    // code past the last type also gives 0.
    const GLenum enums[] = {0, GL_UNSIGNED_NORMALIZED, GL_SIGNED_NORMALIZED, GL_FLOAT, GL_UNSIGNED_INT, GL_INT, 0};
    for (uint32_t code = 0; code < 7; ++code)
        EXPECT_EQ(gles_component_type_enum(code), enums[code]) << code;
}

TEST(gles_format_sizes, compressed_images)
{
    // Each dimension is rounded up to whole blocks before multiplying. Row 24 has 8-byte 4x4
    // blocks, so 4097 texels need 1025 blocks and 8200 bytes; row 47 has 16-byte 12x12 blocks, so
    // the same width needs 342 blocks and 5472 bytes. Depth is rounded as well: 4x4x4 in 3x3x3
    // blocks takes 8 blocks, or 128 bytes.
    struct {
        gles_format_index row;
        uint32_t w, h, d, bytes;
    } cases[] = {
        {24, 4, 4, 1, 8},          {24, 1, 1, 1, 8},         {24, 5, 3, 1, 16},
        {24, 4097, 1, 1, 8200},    {23, 5, 3, 1, 16},        {26, 5, 3, 1, 32},
        {31, 4097, 1, 1, 16400},   {34, 1, 1, 1, 16},        {34, 5, 3, 1, 32},
        {35, 5, 3, 1, 16},         {47, 1, 1, 1, 16},        {47, 4097, 1, 1, 5472},
        {61, 13, 13, 1, 64},       {62, 1, 1, 1, 16},        {62, 5, 3, 1, 32},
        {62, 4, 4, 4, 128},        {71, 4097, 1, 1, 10928},  {81, 7, 7, 7, 128},
        {24, 0, 0, 1, 0},
        /* Byte counts beyond 32 bits, and rows beyond 2^31 bits, give 0. */
        {24, 0xFFFFFFFFu, 1, 1, 0}, {24, 1u << 26, 64, 1, 0x80000000u},
        {24, 1u << 26, 128, 1, 0}, {24, 1u << 28, 1, 1, 0}, {24, (1u << 28) - 4, 1, 1, 0},
        {24, 1u << 26, 1, 1, 1u << 27}, {62, 3, 3, 0xFFFFFFFFu, 0},
        /* Not block-compressed. */
        {2, 4, 4, 1, 0}, {82, 4, 4, 1, 0}, {0, 4, 4, 1, 0}, {141, 4, 4, 1, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(gles_compressed_image_size(c.row, c.w, c.h, c.d), c.bytes)
            << c.row << " " << c.w << "x" << c.h << "x" << c.d;
}

TEST(gles_format_copies, copy_compatibility)
{
    // A destination may drop channels but not gain them: RGBA to RGB passes, RGB to RGBA gives
    // 243. A difference in sRGB gives 242 in both directions. Differing channel sizes give 241
    // when api is 1 and free is 0, and pass with free set or with api 0. The check is not
    // symmetric for rows 140 and 93: 140 to 93 passes, 93 to 140 gives 240.
    struct {
        uint32_t api;
        gles_format_index src, dst;
        int free;
        uint32_t message; /* 0: accepted */
    } cases[] = {
        {1, 2, 2, 0, 0},     {1, 2, 1, 0, 0},     {1, 1, 2, 0, 243},   {1, 2, 7, 0, 0},
        {1, 95, 7, 0, 0},    {1, 95, 96, 0, 243}, {1, 8, 2, 0, 243},   {1, 2, 4, 0, 241},
        {1, 2, 4, 1, 0},     {0, 2, 4, 0, 0},     {1, 2, 97, 0, 240},  {1, 93, 2, 0, 240},
        {1, 93, 93, 0, 0},   {1, 111, 2, 0, 242}, {1, 2, 111, 0, 242}, {1, 140, 93, 0, 0},
        {1, 93, 140, 0, 240}, {1, 119, 127, 1, 0}, {1, 119, 127, 0, 241}, {1, 2, 8, 0, 0},
        {1, 95, 8, 0, 243},
    };
    for (const auto &c : cases) {
        gles_error_report err = {0, 0};
        const int ok = gles_format_check_copy(c.api, hw(c.src), hw(c.dst), c.free, &err);
        EXPECT_EQ(ok, c.message == 0) << c.src << " -> " << c.dst;
        EXPECT_EQ(err.code, c.message ? IO : 0u) << c.src << " -> " << c.dst;
        EXPECT_EQ(err.message, c.message) << c.src << " -> " << c.dst;
    }
}

TEST(gles_palette, sizes)
{
    // Rows 82 to 86 and 87 to 91 repeat the same five entry formats, first with 4-bit and then
    // with 8-bit indices, hence 16 and 256 entries.
    const uint32_t entry[] = {3, 4, 2, 2, 2, 3, 4, 2, 2, 2};
    for (gles_format_index r = 82; r <= 91; ++r) {
        EXPECT_EQ(gles_palette_entry_size(r), entry[r - 82]) << r;
        EXPECT_EQ(gles_palette_entry_count(r), r < 87 ? 16u : 256u) << r;
    }
    EXPECT_EQ(gles_palette_entry_size(2), 0u);
    EXPECT_EQ(gles_palette_entry_count(2), 0u);
    // Two 4-bit indices share a byte and an odd count rounds up, so 5 texels take 3 bytes; with
    // 8-bit indices they take 5.
    EXPECT_EQ(gles_palette_index_bytes(82, 5), 3u);
    EXPECT_EQ(gles_palette_index_bytes(82, 4), 2u);
    EXPECT_EQ(gles_palette_index_bytes(87, 5), 5u);
    EXPECT_EQ(gles_palette_index_bytes(2, 5), 0u);
}

TEST(gles_palette, expand)
{
    /* 4-bit indices, three texels: high nibble first, the last alone. */
    std::vector<uint8_t> data(48 + 1 + 2);
    for (uint32_t i = 0; i < 16; ++i) {
        data[3 * i] = (uint8_t)i;
        data[3 * i + 1] = (uint8_t)(i + 16);
        data[3 * i + 2] = (uint8_t)(i + 32);
    }
    data[48] = 0xEE; /* a gap the offset skips */
    // The high nibble is the first texel, so the two bytes give entries 1, 15 and 3. The low
    // nibble of 0x30 is padding for the odd count and must produce no fourth texel; the four spare
    // bytes in the output would show one.
    data[49] = 0x1F;
    data[50] = 0x30;
    uint8_t out[9 + 4];
    memset(out, 0xAA, sizeof(out));
    ASSERT_EQ(gles_palette_expand_texels(82, data.data(), data.size(), 1, 3, 1, 1, out), 0);
    const uint8_t expect4[9] = {1, 17, 33, 15, 31, 47, 3, 19, 35};
    EXPECT_EQ(memcmp(out, expect4, 9), 0);
    for (uint32_t i = 9; i < sizeof(out); ++i)
        EXPECT_EQ(out[i], 0xAA) << i;

    /* 8-bit indices into a 256-entry palette of 4-byte entries. */
    std::vector<uint8_t> big(1024 + 4);
    for (uint32_t i = 0; i < 256; ++i) {
        big[4 * i] = (uint8_t)i;
        big[4 * i + 1] = (uint8_t)(255 - i);
        big[4 * i + 2] = (uint8_t)(i ^ 0x55);
        big[4 * i + 3] = 7;
    }
    // Takes both ends of the palette and two entries between them, so an index cut to fewer bits
    // or treated as signed would read the wrong entry.
    const uint8_t idx[4] = {0, 255, 7, 128};
    memcpy(&big[1024], idx, 4);
    uint8_t out8[16];
    ASSERT_EQ(gles_palette_expand_texels(88, big.data(), big.size(), 0, 2, 2, 1, out8), 0);
    for (uint32_t t = 0; t < 4; ++t) {
        EXPECT_EQ(out8[4 * t], idx[t]);
        EXPECT_EQ(out8[4 * t + 1], 255 - idx[t]);
        EXPECT_EQ(out8[4 * t + 2], idx[t] ^ 0x55);
        EXPECT_EQ(out8[4 * t + 3], 7);
    }

    /* Data that ends before the last index is refused, nothing written. */
    memset(out, 0xAA, sizeof(out));
    EXPECT_EQ(gles_palette_expand_texels(82, data.data(), data.size() - 1, 1, 3, 1, 1, out), 3);
    // The palette and an offset of 4 already reach byte 52 of 51. The next call has 10 bytes, less
    // than the 48-byte palette itself.
    EXPECT_EQ(gles_palette_expand_texels(82, data.data(), data.size(), 4, 3, 1, 1, out), 3);
    EXPECT_EQ(gles_palette_expand_texels(82, data.data(), 10, 0, 1, 1, 1, out), 3);
    // The texel count is about 3 times 2^64 and would wrap even in 64 bits, so the size check has
    // to refuse it before comparing a wrapped product with the data size.
    EXPECT_EQ(gles_palette_expand_texels(82, data.data(), data.size(), 1, 0xFFFFFFFFu, 0xFFFFFFFFu, 3, out), 3);
    EXPECT_EQ(gles_palette_expand_texels(2, data.data(), data.size(), 0, 1, 1, 1, out), 3);
    // One sweep covers the five refused calls, since each got the same buffer and none may write
    // to it.
    for (uint8_t b : out)
        EXPECT_EQ(b, 0xAA);
}
