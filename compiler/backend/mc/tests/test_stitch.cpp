/* Joining finished code: where a piece's code ends, the chaining of one
 * piece's last clause header to the next piece, and refused input. */
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "compiler/backend/mc/zuno_backend_stitch.h"

using namespace llvm;

namespace {

/* Units of code: 'H' a clause header (0x28 with its other bytes set), 'h'
 * a header of the other tag (0x48), 'T' a tuple unit, '0' padding. */
std::vector<uint8_t> code(const char *units, uint8_t fill)
{
    std::vector<uint8_t> bytes;
    for (const char *u = units; *u; ++u) {
        uint8_t unit[16];
        memset(unit, *u == '0' ? 0 : fill, 16);
        if (*u == 'H')
            unit[0] = 0x28;
        else if (*u == 'h')
            unit[0] = 0x4B;
        else if (*u == 'T')
            unit[0] = 0x91;
        bytes.insert(bytes.end(), unit, unit + 16);
    }
    return bytes;
}

} // namespace

TEST(backend_stitch, the_tail_is_the_last_non_zero_unit_and_its_clause_header)
{
    const struct {
        const char *units;
        bool ok;
        uint32_t length, header;
    } cases[] = {
        { "HTT000", true, 48, 0 },   /* three padding units dropped */
        { "HTHT", true, 64, 32 },
        { "HhT0", true, 48, 16 },
        { "H", true, 16, 0 },
        { "0000", false, 0, 0 },     /* nothing but padding */
        { "TT0", false, 0, 0 },      /* no header before the code */
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> bytes = code(c.units, 0x55);
        KestrinCodePiece p;
        ASSERT_EQ(kestrinFindCodeTail(bytes.data(), bytes.size(), p), c.ok) << c.units;
        if (!c.ok)
            continue;
        EXPECT_EQ(p.Length, c.length) << c.units;
        EXPECT_EQ(p.LastHeader, c.header) << c.units;
    }
    std::vector<uint8_t> bytes = code("HT", 0x55);
    KestrinCodePiece p;
    EXPECT_FALSE(kestrinFindCodeTail(bytes.data(), 24, p)) << "no whole number of units";
    EXPECT_FALSE(kestrinFindCodeTail(bytes.data(), 0, p));
}

TEST(backend_stitch, pieces_chain_through_the_last_header_only)
{
    std::vector<uint8_t> a = code("HTHT00", 0xFF), b = code("HT", 0x5A);
    b[14] = 0xC0; /* bits 6-10 of the next clause's word: 0b00111 */
    b[15] = 0x01;
    KestrinCodePiece pa, pb;
    ASSERT_TRUE(kestrinFindCodeTail(a.data(), a.size(), pa));
    ASSERT_TRUE(kestrinFindCodeTail(b.data(), b.size(), pb));

    /* One piece alone: copied as it is, then the padding. */
    std::vector<uint8_t> one(pa.Length + KestrinCodePadding, 0xEE);
    KestrinStitchCursor c1{ one.data(), one.data(), one.data() + one.size(), nullptr };
    ASSERT_TRUE(kestrinAppendCodePiece(c1, pa));
    ASSERT_TRUE(kestrinAppendCodePadding(c1));
    EXPECT_EQ(c1.Write, one.data() + one.size());
    EXPECT_EQ(memcmp(one.data(), a.data(), pa.Length), 0);
    EXPECT_EQ(std::vector<uint8_t>(one.begin() + pa.Length, one.end()), std::vector<uint8_t>(112, 0));

    /* Two: only bytes 11, 12 and 15 of the first piece's last header
     * change. */
    std::vector<uint8_t> two(pa.Length + pb.Length + KestrinCodePadding, 0xEE);
    KestrinStitchCursor c2{ two.data(), two.data(), two.data() + two.size(), nullptr };
    ASSERT_TRUE(kestrinAppendCodePiece(c2, pa));
    ASSERT_TRUE(kestrinAppendCodePiece(c2, pb));
    ASSERT_TRUE(kestrinAppendCodePadding(c2));
    for (uint32_t i = 0; i < pa.Length; ++i) {
        const uint32_t in_header = i - pa.LastHeader;
        uint8_t want = a[i];
        if (i >= pa.LastHeader && in_header == 11)
            want = a[i] | 0xC0;
        else if (i >= pa.LastHeader && in_header == 12)
            want = a[i] & 0xFC;
        else if (i >= pa.LastHeader && in_header == 15)
            want = uint8_t((a[i] & 0x07) | 0x07 << 3);
        EXPECT_EQ(two[i], want) << i;
    }
    EXPECT_EQ(memcmp(two.data() + pa.Length, b.data(), pb.Length), 0);
    EXPECT_EQ(c2.LastHeader, two.data() + pa.Length + pb.LastHeader);

    /* No room: nothing written. */
    std::vector<uint8_t> small(pa.Length - 16, 0xEE);
    KestrinStitchCursor c3{ small.data(), small.data(), small.data() + small.size(), nullptr };
    EXPECT_FALSE(kestrinAppendCodePiece(c3, pa));
    EXPECT_EQ(c3.Write, small.data());
    EXPECT_FALSE(kestrinAppendCodePadding(c3));
    EXPECT_EQ(small, std::vector<uint8_t>(pa.Length - 16, 0xEE));
}
