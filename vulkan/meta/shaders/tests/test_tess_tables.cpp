/* The tessellation connectivity tables: chosen records byte for byte, the
 * bounds of every record, a decode of the whole table against triangle
 * lists built here from the band rules (not through the strip encoder),
 * and the device's one-time set-up with its failures and its descriptor
 * block. */
#include <array>
#include <string.h>
#include <thread>
#include <vector>

#include "vulkan/meta/src/zuno_vulkan_meta_priv.h"
#include "vulkan/tests/vk_test_util.h"

namespace {

using tri = std::array<uint8_t, 3>;

// Holds one generated copy of both tables in host memory. The members are initialised in
// declaration order, so the two vectors must stay above status: its initialiser passes their
// storage to the generator. Both start as zeros, which is how a record that was not generated is
// told apart later.
struct host_tables {
    std::vector<uint8_t> connectivity = std::vector<uint8_t>(VKP_TESS_CONNECTIVITY_BYTES, 0);
    std::vector<uint8_t> lengths = std::vector<uint8_t>(VKP_TESS_LENGTH_BYTES, 0);
    int status = vkp_tess_tables_generate(connectivity.data(), lengths.data());

    const uint8_t *record(uint32_t r) const { return &connectivity[(size_t)r * 256]; }
    // A record is 256 bytes: a 32-bit word, then the strip bytes from offset 4. The word holds the
    // number of strip bytes less one, so the closing 255 is not counted. memcpy reads it without
    // assuming that the byte pointer is aligned.
    uint32_t first_word(uint32_t r) const
    {
        uint32_t w;
        memcpy(&w, record(r), 4);
        return w;
    }
    // Includes the closing 255, hence the + 1. With a first word of 4 it returns the five bytes at
    // offsets 4 to 8.
    std::vector<uint8_t> strip_bytes(uint32_t r) const
    {
        return std::vector<uint8_t>(record(r) + 4, record(r) + 4 + first_word(r) + 1);
    }
    // A zero first word alone does not mean an empty record: the point list of zero points has the
    // word 0 and the single byte 255. Only a zero word followed by a zero byte counts as not
    // written.
    bool written(uint32_t r) const { return first_word(r) != 0 || record(r)[4] != 0; }
};

// Generated on first use and then shared read-only by the tests and the device fixture, so the
// generator's cost is paid once per process.
const host_tables &tables()
{
    static const host_tables t;
    return t;
}

/* Triangles of a record's strips: strip vertices v0 v1 v2 ... give
 * (v0, v1, v2), then (v2, v1, v3), (v2, v3, v4), ... alternating. */
std::vector<tri> decode(const std::vector<uint8_t> &bytes, bool *clean)
{
    std::vector<tri> out;
    std::vector<uint8_t> strip;
    *clean = !bytes.empty() && bytes.back() == 255;
    // 255 ends a strip and is not a vertex. Vertices left over after the last 255 give no
    // triangles, and clean is then false; a strip of fewer than three vertices clears it too.
    for (uint8_t b : bytes) {
        if (b != 255) {
            strip.push_back(b);
            continue;
        }
        if (strip.size() < 3)
            *clean = false;
        // Written as n + 2 < size because size() - 2 would wrap for a strip of one vertex or none.
        for (size_t n = 0; n + 2 < strip.size(); ++n) {
            // Odd triangles swap their first two vertices to keep the winding of the even ones.
            // The bytes 0, 1, 3, 2, 255 give (0, 1, 3) and then (3, 1, 2).
            if (n % 2 == 0)
                out.push_back({ strip[n], strip[n + 1], strip[n + 2] });
            else
                out.push_back({ strip[n + 1], strip[n], strip[n + 2] });
        }
        strip.clear();
    }
    return out;
}

/* The same triangle whatever its first vertex: rotated to start at its
 * smallest vertex. */
tri canonical(tri t)
{
    // Rotation keeps the winding, so a triangle facing the other way still compares unequal. (129,
    // 0, 128) becomes (0, 128, 129), while (129, 128, 0) becomes (0, 129, 128).
    while (t[0] > t[1] || t[0] > t[2])
        t = { t[1], t[2], t[0] };
    return t;
}

/* ---- Reference lists, written from the band rules ------------------------ */

uint8_t O(uint32_t k) { return (uint8_t)(128 + k); }
// Inner vertices count up from 0 and outer ones from 128, so a value below 128 marks an inner
// vertex; the renumbering in the whole-table test relies on this.
uint8_t I(uint32_t k) { return (uint8_t)k; }

// Builds the band of pattern p at level j, in the order the table must give it: an optional
// leading corner, two triangles per quad, an optional trailing corner. j must be at least 1, since
// j - 1 is unsigned.
std::vector<tri> reference_band(uint32_t p, uint32_t j, bool corners)
{
    // The leading corner uses up the outer segment O0 to O1, so with corners the outer vertices of
    // each quad move on by one.
    const uint32_t s = corners;
    // The number of quads. Pattern 1 keeps one quad at level 1, where the other patterns have
    // none; its levels 1 and 2 therefore give the same list.
    const uint32_t q = p == 1 ? std::max(j - 1, 1u) : j - 1;
    std::vector<tri> out;
    if (corners)
        out.push_back({ O(0), O(1), I(0) });
    for (uint32_t k = 0; k < q; ++k) {
        // Forms x and xp split the quad along the diagonal from I(k) to O(s + k + 1) and differ
        // only in the first triangle's starting vertex, which canonical() removes. Form y splits
        // it along the other diagonal, from O(s + k) to I(k + 1).
        const tri x[2] = { { I(k), O(s + k), O(s + k + 1) }, { I(k), O(s + k + 1), I(k + 1) } };
        const tri xp[2] = { { O(s + k), O(s + k + 1), I(k) }, { I(k), O(s + k + 1), I(k + 1) } };
        const tri y[2] = { { O(s + k), I(k + 1), I(k) }, { O(s + k), O(s + k + 1), I(k + 1) } };
        // Pattern 0 uses x throughout. Pattern 1 uses y for a single quad and xp elsewhere: at
        // level 5 the quad is k = 1, since 5 / 2 = 2. Pattern 2 uses y for the first j / 2 quads
        // and x for the rest: at level 5, k = 0 and 1 take y, 2 and 3 take x.
        const tri *form = x;
        if (p == 1)
            form = k + 1 == std::max(j / 2, 1u) ? y : xp;
        else if (p == 2 && k < j / 2)
            form = y;
        out.push_back(form[0]);
        out.push_back(form[1]);
    }
    if (corners)
        out.push_back({ O(q + 1), O(q + 2), I(q) });
    return out;
}

/* Present slots of a level, ascending: slot k is present when S[k] < L. */
std::vector<uint32_t> present(uint32_t level)
{
    // Entries 1 to 32 are a permutation of 1 to 32, so a level from 1 to 32 has level - 1 slots
    // and each higher level keeps the slots of the lower ones. Level 1 has none, level 2 has slot
    // 17, level 3 has slots 9 and 17. Level 0 has none either.
    static const uint32_t S[33] = { 0,  32, 16, 8,  17, 4,  18, 9,  19, 2,  20,
                                    10, 21, 5,  22, 11, 23, 1,  24, 12, 25, 6,
                                    26, 13, 27, 3,  28, 14, 29, 7,  30, 15, 31 };
    std::vector<uint32_t> out;
    for (uint32_t k = 1; k <= 32; ++k)
        if (S[k] < level)
            out.push_back(k);
    return out;
}

// Walks along the segment between an inner and an outer edge of different levels, advancing one
// edge per triangle. The inner edge gets two segments for each slot of li, plus one if odd; the
// outer edge gets 2 * lo + m. For (2, 1, 0, false) the list is (128, 129, 0), (0, 129, 1), (1,
// 129, 2), (129, 130, 2).
std::vector<tri> reference_mixed(uint32_t li, uint32_t lo, uint32_t m, bool odd)
{
    std::vector<tri> out;
    // The next vertex on each edge. Both lambdas below capture these by reference and step them
    // after emitting, so the order of the calls decides which vertices are joined.
    uint32_t i = 0, o = 0;
    const std::vector<uint32_t> in = present(li), ou = present(lo);
    auto has = [](const std::vector<uint32_t> &v, uint32_t k) {
        return std::find(v.begin(), v.end(), k) != v.end();
    };
    auto in_tri = [&] { out.push_back({ I(i), O(o), I(i + 1) }), ++i; };
    auto out_tri = [&] { out.push_back({ O(o), O(o + 1), I(i) }), ++o; };
    if (lo)
        out_tri();
    // First half, up to the middle. When both levels have slot k the inner edge moves first; the
    // descending loop below reverses this, so that the second half mirrors the first.
    for (uint32_t k = 1; k <= 32; ++k) {
        if (has(in, k))
            in_tri();
        if (has(ou, k))
            out_tri();
    }
    // The middle segments belong between the two loops: odd gives the inner edge its unpaired
    // segment and m gives the outer edge its own.
    if (odd)
        in_tri();
    if (m)
        out.push_back({ I(i), O(o), O(o + 1) }), ++o;
    for (uint32_t k = 32; k >= 1; --k) {
        if (has(ou, k))
            out_tri();
        if (has(in, k))
            in_tri();
    }
    if (lo)
        out.push_back({ O(o), O(o + 1), I(i) });
    return out;
}

/* Every triangle list of a half, by record number within the half. */
std::vector<std::vector<tri>> reference_half()
{
    // Records that no loop below fills keep an empty list, which the whole-table test takes to
    // mean that the record must not be written. This covers level 0 of each band and the bands
    // without quads.
    std::vector<std::vector<tri>> lists(VKP_TESS_HALF_RECORDS);
    for (uint32_t p = 0; p < 3; ++p) {
        for (uint32_t j = 1; j <= 63; ++j) {
            lists[64 * p + j] = reference_band(p, j, false);
            lists[192 + 64 * p + j] = reference_band(p, j, true);
            std::vector<tri> renumbered = reference_band(p, j, false);
            lists[384 + 64 * p + j] = renumbered; /* renumbered after the swap */
        }
    }
    for (uint32_t a = 1; a <= 32; ++a)
        for (uint32_t i = 1; i <= 32; ++i)
            for (uint32_t m = 0; m < 2; ++m) {
                // Mixed records follow the 576 band records: 128 per outer step a, four per inner
                // step i, then two per m, with the odd form second. The outer edge has 2 * a - m
                // segments, so a = 1, i = 1, m = 1 is record 578 with lo = 0 and a single outer
                // segment.
                const uint32_t r = 576 + 128 * (a - 1) + 4 * (i - 1) + 2 * m;
                lists[r] = reference_mixed(i, a - m, m, false);
                lists[r + 1] = reference_mixed(i - 1, a - m, m, true);
            }
    return lists;
}

// These records start out as plain copies of the bands without corners. Their inner vertices are
// mapped to 127 - v in the comparison, after the swap for half 0.
bool is_renumbered(uint32_t r) { return r >= 384 && r < 576; }

} // namespace

/* ---- Chosen records -------------------------------------------------------- */

TEST(vk_tess_tables, chosen_records_byte_for_byte)
{
    const host_tables &t = tables();
    ASSERT_EQ(t.status, VKP_OK);
    const uint32_t h1 = VKP_TESS_HALF_RECORDS;
    const struct {
        uint32_t record;
        std::vector<uint8_t> bytes;
        int triangles; /* -1: not written for point lists */
    } cases[] = {
        /* Pattern 0, level 2, half 1: one strip of the two triangles. */
        { h1 + VKP_TESS_BAND(0, 2), { 128, 129, 0, 1, 255 }, 2 },
        /* Level 3: the look-ahead leaves the first triangle alone. */
        { h1 + VKP_TESS_BAND(0, 3), { 0, 128, 129, 255, 0, 129, 1, 130, 2, 255 }, 4 },
        /* The renumbered band of half 0 begins 128, 127, 129, 126. */
        { VKP_TESS_BAND_RENUMBERED(0, 2), { 128, 127, 129, 126, 255 }, 2 },
        /* Inner level 1, outer level 0, middle segment: (I0, O0, O1),
         * swapped in half 0. */
        { h1 + VKP_TESS_MIXED_EVEN(1, 1, 1), { 0, 128, 129, 255 }, 1 },
        { VKP_TESS_MIXED_EVEN(1, 1, 1), { 0, 129, 128, 255 }, 1 },
        { VKP_TESS_QUAD, { 0, 3, 1, 2, 255 }, 2 },
        { h1 + VKP_TESS_QUAD, { 0, 1, 3, 2, 255 }, 2 },
        { VKP_TESS_TRIANGLE, { 0, 2, 1, 255 }, 1 },
        { h1 + VKP_TESS_TRIANGLE, { 0, 1, 2, 255 }, 1 },
        { VKP_TESS_POINTS(0), { 255 }, -1 },
        { h1 + VKP_TESS_POINTS(3), { 0, 1, 2, 255 }, -1 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.record);
        EXPECT_EQ(t.strip_bytes(c.record), c.bytes);
        EXPECT_EQ(t.first_word(c.record), c.bytes.size() - 1);
        EXPECT_EQ(t.lengths[c.record], c.bytes.size() - 1);
        // The lengths table has two runs of VKP_TESS_RECORDS bytes: strip lengths first, then
        // triangle counts. Point lists leave their count at 0, which is what -1 stands for in the
        // cases.
        EXPECT_EQ(t.lengths[VKP_TESS_RECORDS + c.record], c.triangles < 0 ? 0 : c.triangles);
    }
    /* A point list's first word is its point count, up to 65. */
    EXPECT_EQ(t.first_word(h1 + VKP_TESS_POINTS(65)), 65u);
    // Points 0 to 64 fill the first 65 strip bytes, so the closing 255 is at index 65 after the
    // word.
    EXPECT_EQ(t.record(h1 + VKP_TESS_POINTS(65))[4 + 65], 255);
}

TEST(vk_tess_tables, levels_one_and_two_and_corners)
{
    const host_tables &t = tables();
    for (uint32_t h : { 0u, VKP_TESS_HALF_RECORDS }) {
        /* Patterns 0 and 2 have no quad at level 1; pattern 1 has one form-Y
         * quad at levels 1 and 2. */
        EXPECT_FALSE(t.written(h + VKP_TESS_BAND(0, 1)));
        EXPECT_FALSE(t.written(h + VKP_TESS_BAND(2, 1)));
        EXPECT_FALSE(t.written(h + VKP_TESS_BAND_RENUMBERED(0, 1)));
        EXPECT_FALSE(t.written(h + VKP_TESS_BAND_RENUMBERED(2, 1)));
        EXPECT_EQ(t.strip_bytes(h + VKP_TESS_BAND(1, 1)), t.strip_bytes(h + VKP_TESS_BAND(1, 2)));
        EXPECT_EQ(t.lengths[VKP_TESS_RECORDS + h + VKP_TESS_BAND(1, 1)], 2);
        /* With corners, level 1 keeps its two corners (four triangles around
         * pattern 1's quad). */
        EXPECT_EQ(t.lengths[VKP_TESS_RECORDS + h + VKP_TESS_BAND_CORNERS(0, 1)], 2);
        EXPECT_EQ(t.lengths[VKP_TESS_RECORDS + h + VKP_TESS_BAND_CORNERS(1, 1)], 4);
        EXPECT_EQ(t.lengths[VKP_TESS_RECORDS + h + VKP_TESS_BAND_CORNERS(2, 1)], 2);
    }
    bool clean;
    // Taken from half 1, whose triangles are not swapped, so the expected corners can be written
    // in the order of the band rules.
    const std::vector<tri> corners =
        decode(t.strip_bytes(VKP_TESS_HALF_RECORDS + VKP_TESS_BAND_CORNERS(0, 1)), &clean);
    ASSERT_EQ(corners.size(), 2u);
    EXPECT_EQ(canonical(corners[0]), canonical({ 128, 129, 0 }));
    EXPECT_EQ(canonical(corners[1]), canonical({ 129, 130, 0 }));
}

/* ---- The whole table --------------------------------------------------------- */

TEST(vk_tess_tables, every_record_keeps_its_bounds_and_its_lengths)
{
    const host_tables &t = tables();
    uint32_t longest = 0, most = 0;
    for (uint32_t r = 0; r < VKP_TESS_RECORDS; ++r) {
        if (!t.written(r))
            continue;
        const uint32_t bytes = t.first_word(r) + 1;
        ASSERT_LE(bytes, VKP_TESS_MAX_STRIP_BYTES) << r;
        EXPECT_EQ(t.lengths[r], bytes - 1) << r;
        EXPECT_EQ(t.record(r)[4 + bytes - 1], 255) << r;
        // The table began as zeros, so a non-zero byte here was written beyond the record's own
        // strips.
        for (uint32_t k = 4 + bytes; k < 256; ++k)
            ASSERT_EQ(t.record(r)[k], 0) << r << " writes past its strips at " << k;
        longest = std::max(longest, bytes);
        most = std::max<uint32_t>(most, t.lengths[VKP_TESS_RECORDS + r]);
    }
    // Pins the longest record exactly. With its leading word it takes 254 of the 256 bytes.
    EXPECT_EQ(longest, 250u);
    EXPECT_LE(most, VKP_TESS_MAX_TRIANGLES);
}

// Compares the lists element by element, so the order of the triangles and their winding must
// match, while the starting vertex of each may differ.
TEST(vk_tess_tables, every_record_decodes_to_its_triangle_list)
{
    const host_tables &t = tables();
    const std::vector<std::vector<tri>> lists = reference_half();
    uint32_t checked = 0;
    for (uint32_t half = 0; half < 2; ++half) {
        for (uint32_t r = 0; r < VKP_TESS_POINTS(0); ++r) {
            const uint32_t record = half * VKP_TESS_HALF_RECORDS + r;
            std::vector<tri> expected = lists[r];
            for (tri &x : expected) {
                // Half 0 holds the same triangles with the opposite winding. For level 2 of
                // pattern 0, (0, 128, 129) becomes (0, 129, 128), and renumbered (127, 129, 128).
                if (half == 0)
                    std::swap(x[1], x[2]);
                if (is_renumbered(r))
                    for (uint8_t &v : x)
                        v = v < 128 ? (uint8_t)(127 - v) : v;
                // Has to come after the renumbering, which can change the smallest vertex: (0, 1,
                // 129) becomes (127, 126, 129), which starts at 126 once rotated.
                x = canonical(x);
            }
            ASSERT_EQ(t.written(record), !expected.empty()) << record;
            if (expected.empty())
                continue;
            bool clean;
            std::vector<tri> got = decode(t.strip_bytes(record), &clean);
            for (tri &x : got)
                x = canonical(x);
            EXPECT_TRUE(clean) << record;
            ASSERT_EQ(got, expected) << "record " << record;
            EXPECT_EQ(t.lengths[VKP_TESS_RECORDS + record], expected.size()) << record;
            ++checked;
        }
    }
    /* 9 level-0 and 4 level-1 positions per half carry nothing. */
    EXPECT_EQ(checked, 2u * (VKP_TESS_POINTS(0) - 13));
}

TEST(vk_tess_tables, strips_that_do_not_fit_are_refused)
{
    /* Four unconnected triangles need 16 bytes. */
    const uint8_t apart[4][3] = { { 0, 1, 2 }, { 3, 4, 5 }, { 6, 7, 8 }, { 9, 10, 11 } };
    uint8_t out[16];
    // Each separate triangle takes three vertices and a 255. One byte less must give 0, the same
    // result as for an empty list.
    EXPECT_EQ(vkp_tess_strip_encode(apart, 4, out, 16), 16u);
    EXPECT_EQ(vkp_tess_strip_encode(apart, 4, out, 15), 0u);
    EXPECT_EQ(vkp_tess_strip_encode(apart, 0, out, 16), 0u);
}

/* ---- The device's tables ----------------------------------------------------- */

namespace {

// Gives each test its own table state on a real device. The tests can therefore allocate, fail and
// retry without touching the tables that the device itself keeps.
class vk_tess_device : public vk_device_test {
protected:
    vkp_tess_tables t;

    void SetUp() override
    {
        vk_device_test::SetUp();
        vkp_tess_tables_init(&t);
    }
    void TearDown() override
    {
        // The failure step is a global, so it is reset even when a test stopped at a failed
        // assertion; otherwise it would reach the next test. The memory is released before the
        // base class takes the device down.
        vkpp_tess_fail_step = VKPP_TESS_STEP_NONE;
        cmem_hmem_free(&t.connectivity);
        cmem_hmem_free(&t.lengths);
        cmem_hmem_free(&t.descriptors);
        vkp_tess_tables_term(&t);
        vk_device_test::TearDown();
    }
    vkp_meta_device_state *meta() { return vkp_device_from_handle(device)->context.backend; }
    int prepare() { return vkp_tess_tables_prepare(&t, &meta()->general_heap, &meta()->descriptor_heap); }
    std::vector<uint8_t> read(cmem_hmem_handle *h, uint64_t offset, uint64_t length)
    {
        cmem_mapping m;
        EXPECT_EQ(cmem_hmem_map(h, &m), 0);
        std::vector<uint8_t> out(length);
        if (m.cpu)
            memcpy(out.data(), static_cast<uint8_t *>(m.cpu) + offset, length);
        cmem_mapping_unmap(&m);
        return out;
    }
    void expect_tables_right()
    {
        // ASSERT returns only from this helper, not from the test that called it.
        ASSERT_EQ(t.ready, 1);
        EXPECT_EQ(read(&t.connectivity, 0, VKP_TESS_CONNECTIVITY_BYTES), tables().connectivity);
        EXPECT_EQ(read(&t.lengths, 0, VKP_TESS_LENGTH_BYTES), tables().lengths);
    }
};

} // namespace

TEST_F(vk_tess_device, tables_and_descriptor_block)
{
    ASSERT_EQ(prepare(), VKP_OK);
    expect_tables_right();
    EXPECT_EQ(t.connectivity.gpu_va % 64, 0u);
    EXPECT_EQ(t.misalignment, 0u);
    ASSERT_EQ(t.buffer_record % 32, 0u);
    EXPECT_EQ(t.attribute_records, t.buffer_record + 16);
    EXPECT_EQ(t.extra_attribute_records, t.buffer_record + 160);

    // The block is 192 bytes: a 16-byte buffer record, 18 attribute records of 8 bytes from offset
    // 16, and 4 extra ones from offset 160.
    const std::vector<uint8_t> block =
        read(&t.descriptors, t.buffer_record - t.descriptors.gpu_va, 192);
    uint32_t w[48];
    memcpy(w, block.data(), sizeof(w));
    const uint64_t word0 = w[0] | (uint64_t)w[1] << 32;
    EXPECT_EQ(word0 & 63u, 1u);
    EXPECT_EQ(word0 >> 6 << 6, t.connectivity.gpu_va & ~63ull);
    EXPECT_EQ(w[2], 4u);
    // The record's address is rounded down to 64 bytes, so its size must grow by the bytes skipped
    // at the front to still reach the end of the table.
    EXPECT_EQ(w[3], VKP_TESS_CONNECTIVITY_BYTES + t.misalignment);

    const uint32_t u8x4 = vkp_format_integer_attribute(3, 4, 1);
    const uint32_t u1 = vkp_format_integer_attribute(5, 1, 1), u2 = vkp_format_integer_attribute(5, 2, 1),
                   u4 = vkp_format_integer_attribute(5, 4, 1);
    const uint32_t f2 = vkp_format_float_attribute(5, 2), f4 = vkp_format_float_attribute(5, 4);
    // Each row holds the low nine bits of the first word, the format from bit 10 up, and the whole
    // second word. Rows 0 to 17 are the main attributes, rows 18 to 21 the extra ones.
    const uint32_t expected[22][3] = {
        { 0, u8x4, 0 }, { 1, f4, 0 },  { 1, f2, 16 }, { 3, f4, 0 },  { 3, f4, 16 }, { 5, u2, 0 },
        { 6, u4, 0 },   { 7, u4, 0 },  { 8, u4, 0 },  { 9, u4, 0 },  { 10, u4, 0 }, { 11, u4, 0 },
        { 12, u1, 0 },  { 13, u1, 0 }, { 14, u1, 0 }, { 15, u4, 0 }, { 16, u2, 0 }, { 17, u4, 0 },
        { 0, u1, 0 },   { 1, u1, 0 },  { 2, u1, 0 },  { 3, u1, 0 },
    };
    for (uint32_t k = 0; k < 22; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(w[4 + 2 * k] & 0x1FFu, expected[k][0]);
        EXPECT_EQ(w[4 + 2 * k] >> 9 & 1u, 0u);
        EXPECT_EQ(w[4 + 2 * k] >> 10, expected[k][1]);
        EXPECT_EQ(w[5 + 2 * k], expected[k][2]);
    }
    /* Later calls find the tables ready and change nothing. */
    const uint64_t address = t.connectivity.gpu_va;
    EXPECT_EQ(prepare(), VKP_OK);
    EXPECT_EQ(t.connectivity.gpu_va, address);
}

TEST_F(vk_tess_device, two_threads_generate_once)
{
    // The counter is shared by the whole process and other tests raise it, so only the difference
    // counts.
    const uint32_t before = vkpp_tess_generations;
    int status[2] = { -1, -1 };
    std::thread a([&] { status[0] = prepare(); });
    std::thread b([&] { status[1] = prepare(); });
    a.join();
    b.join();
    EXPECT_EQ(status[0], VKP_OK);
    EXPECT_EQ(status[1], VKP_OK);
    EXPECT_EQ(vkpp_tess_generations - before, 1u);
    expect_tables_right();
}

TEST_F(vk_tess_device, a_failed_step_leaves_the_tables_unready_and_the_next_call_retries)
{
    const struct {
        uint32_t step;
        int status;
    } cases[] = {
        { VKPP_TESS_STEP_CONNECTIVITY_ALLOC, VKP_ERROR_GPU_MEMORY },
        { VKPP_TESS_STEP_LENGTH_ALLOC, VKP_ERROR_GPU_MEMORY },
        { VKPP_TESS_STEP_CONNECTIVITY_MAP, VKP_ERROR_HOST_MEMORY },
        { VKPP_TESS_STEP_LENGTH_MAP, VKP_ERROR_HOST_MEMORY },
        { VKPP_TESS_STEP_DESCRIPTOR_ALLOC, VKP_ERROR_GPU_MEMORY },
        { VKPP_TESS_STEP_DESCRIPTOR_MAP, VKP_ERROR_HOST_MEMORY },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.step);
        vkpp_tess_fail_step = c.step;
        EXPECT_EQ(prepare(), c.status);
        EXPECT_EQ(t.ready, 0);
        // Holds for the descriptor mapping step as well, where the allocation has already
        // succeeded and has to be given back.
        EXPECT_EQ(t.descriptors.record, nullptr);
        vkpp_tess_fail_step = VKPP_TESS_STEP_NONE;
        EXPECT_EQ(prepare(), VKP_OK);
        expect_tables_right();
        /* Start over with nothing allocated. */
        cmem_hmem_free(&t.connectivity);
        cmem_hmem_free(&t.lengths);
        cmem_hmem_free(&t.descriptors);
        // Freeing the memory does not clear this flag. Left at 1, the next prepare() would take
        // the tables as ready and skip the step under test.
        t.ready = 0;
    }
}

TEST_F(vk_tess_device, no_mutex_refuses_and_allocates_nothing)
{
    // SetUp has already initialised the state, so it is ended first and then initialised again
    // with the mutex step failing.
    vkp_tess_tables_term(&t);
    vkpp_tess_fail_step = VKPP_TESS_STEP_MUTEX;
    vkp_tess_tables_init(&t);
    EXPECT_EQ(t.mutex_ready, 0);
    EXPECT_EQ(prepare(), VKP_ERROR_GPU_MEMORY);
    EXPECT_EQ(t.connectivity.record, nullptr);
    EXPECT_EQ(t.ready, 0);
}
