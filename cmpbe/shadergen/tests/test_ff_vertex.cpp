/* The fixed-function vertex pieces: the selection the vertex key makes,
 * and the joining of synthetic pieces of code. */
#include <gtest/gtest.h>

#include <string.h>

#include <utility>
#include <vector>

#include "cmpbe/shadergen/tests/shadergen_test_util.h"

namespace {

using cell_list = std::vector<std::pair<uint32_t, uint32_t>>;

cmpbep_ff_vertex_selection select(uint32_t w0, uint32_t w1)
{
    cmpbe_shadergen_vertex_state key{};
    key.words[CMPBE_SG_V0] = w0;
    key.words[CMPBE_SG_V1] = w1;
    cmpbep_ff_vertex_selection s;
    EXPECT_EQ(cmpbep_ff_vertex_select(&key, &s), 1);
    return s;
}

cell_list cells(const cmpbep_ff_vertex_selection &s)
{
    cell_list v;
    for (uint32_t i = 0; i < s.count; ++i)
        v.emplace_back(s.pieces[i].row, s.pieces[i].column);
    return v;
}

} // namespace

TEST(ff_vertex, selection_follows_the_key)
{
    /* Nothing enabled: the plain transform and the lighting-off piece. */
    cmpbep_ff_vertex_selection s = select(0, 0);
    EXPECT_EQ(cells(s), (cell_list{{0, 0}, {1, 0}}));
    EXPECT_EQ(s.attribute_mask, 0xcu);
    EXPECT_EQ(s.registers, 32u);
    /* Fog forces the eye-space position. */
    s = select(1u << 13, 0);
    EXPECT_EQ(cells(s), (cell_list{{0, 4}, {3, 1}, {1, 0}}));
    /* One light forces eye-space position and normal, whatever bits 1-2. */
    for (uint32_t low : {0u, 1u, 8u, 9u, 2u, 4u}) {
        s = select(low | 2u << 9, 0);
        const uint32_t column = s.pieces[0].column;
        EXPECT_TRUE(column == 6 || column == 7 || column == 14 || column == 15) << low;
        EXPECT_EQ(cells(s).back(), (std::pair<uint32_t, uint32_t>{1, 64}));
    }
    /* Skinning needs 64 registers and its two attributes. */
    s = select(1u << 3, 0);
    EXPECT_EQ(s.registers, 64u);
    EXPECT_EQ(s.attribute_mask & 0x30u, 0x30u);
    /* Units 1 and 5 with matrices take slots 0 and 1, unit 3 without one
     * its own column; unit 6's other bits without its enable add no piece
     * (its generation bit still asks the transform for eye-space values). */
    s = select(0, 1u << 1 | 1u << 3 | 1u << 5 | 1u << 9 | 1u << 13 | 1u << 14 | 1u << 22);
    EXPECT_EQ(cells(s), (cell_list{{0, 6}, {22, 0}, {31, 3}, {26, 1}, {1, 0}}));
    EXPECT_EQ(s.attribute_mask, 0xdu | 0x40u << 1 | 0x40u << 3 | 0x40u << 5);
    /* Generation: eye-space position and normal, the generated rows
     * (unit 2 a normal map without matrix, unit 4 a reflection map with). */
    s = select(0, 1u << 2 | 1u << 18 | 1u << 26 | 1u << 4 | 1u << 20 | 1u << 12);
    EXPECT_EQ(cells(s), (cell_list{{0, 6}, {29, 2}, {9, 0}, {1, 0}}));
    /* Point size with attenuation and the clip plane. */
    s = select(3u << 11 | 1u << 14, 0);
    EXPECT_EQ(cells(s), (cell_list{{0, 4}, {2, 3}, {4, 1}, {1, 0}}));
    EXPECT_EQ(s.attribute_mask, 0xeu);
}

TEST(ff_vertex, table_cells_and_bounds)
{
    cmpbep_ff_piece_info p;
    for (uint32_t row = 0; row < 32; ++row) {
        const uint32_t width = row == 0 ? 16 : row == 1 ? 128 : row == 2 ? 4 : row <= 4 ? 2 : 8;
        EXPECT_EQ(cmpbep_ff_piece_info_get(row, width - 1, &p), 1) << row;
        EXPECT_EQ(cmpbep_ff_piece_info_get(row, width, &p), 0) << row;
    }
    EXPECT_EQ(cmpbep_ff_piece_info_get(32, 0, &p), 0);
    ASSERT_EQ(cmpbep_ff_piece_info_get(1, 65, &p), 1);
    EXPECT_EQ(p.attribute_mask, 0x8u); /* colour material */
    ASSERT_EQ(cmpbep_ff_piece_info_get(1, 64, &p), 1);
    EXPECT_EQ(p.attribute_mask, 0u);
    ASSERT_EQ(cmpbep_ff_piece_info_get(0, 6, &p), 1);
    EXPECT_EQ(p.attribute_mask, 0x5u);
    ASSERT_EQ(cmpbep_ff_piece_info_get(0, 2, &p), 1);
    EXPECT_EQ(p.attribute_mask, 0x4u);
}

namespace {

/* A synthetic piece: `units` non-zero 16-byte units, a clause header at
 * each of `headers`, then `padding` zero units. */
std::vector<uint8_t> piece(uint32_t units, const std::vector<uint32_t> &headers, uint32_t padding, uint8_t tag)
{
    std::vector<uint8_t> code((units + padding) * 16u, 0);
    for (uint32_t u = 0; u < units; ++u) {
        for (uint32_t b = 0; b < 16; ++b)
            code[u * 16u + b] = (uint8_t)(tag + u * 16 + b);
        code[u * 16u] = 0x01;
    }
    for (uint32_t h : headers) {
        code[h * 16u] = 0x28;
        code[h * 16u + 11] = 0x05;
        code[h * 16u + 12] = 0x07;
        code[h * 16u + 15] = 0x06;
    }
    return code;
}

} // namespace

TEST(ff_vertex, stitching_joins_the_used_lengths)
{
    const std::vector<uint8_t> a = piece(3, {0, 1}, 2, 0x10), b = piece(2, {0}, 1, 0x40), c = piece(4, {0, 2}, 0, 0x80);
    const uint8_t *codes[3] = {a.data(), b.data(), c.data()};
    const uint32_t sizes[3] = {(uint32_t)a.size(), (uint32_t)b.size(), (uint32_t)c.size()};
    cmpbep_allocator allocator;
    cmpbep_allocator_init(&allocator, test_alloc, test_free);
    cmpbep_pool pool;
    ASSERT_TRUE(cmpbep_pool_init(&pool, 0, &allocator));
    uint32_t size = 0;
    const uint8_t *out = cmpbep_ff_stitch_code(&pool, codes, sizes, 3, &size);
    ASSERT_TRUE(out);
    EXPECT_EQ(size, (3u + 2u + 4u) * 16u + 112u);
    std::vector<uint8_t> want;
    want.insert(want.end(), a.begin(), a.begin() + 48);
    want.insert(want.end(), b.begin(), b.begin() + 32);
    want.insert(want.end(), c.begin(), c.begin() + 64);
    want.resize(want.size() + 112, 0);
    /* Each join rewrites bytes 11, 12 and 15 of the previous last header
     * (a's unit 1, b's unit 0); c's own last header stays. */
    auto join = [&](size_t header, const std::vector<uint8_t> &next) {
        const uint32_t word = next[14] | next[15] << 8;
        want[header + 11] |= 0xc0;
        want[header + 12] &= 0xfc;
        want[header + 15] = (uint8_t)((want[header + 15] & 7u) | ((word >> 6) & 0x1fu) << 3);
    };
    join(16, b);
    join(48, c);
    ASSERT_EQ(std::vector<uint8_t>(out, out + size), want);
    /* No pieces: the padding alone. Code without a header is refused. */
    EXPECT_TRUE(cmpbep_ff_stitch_code(&pool, codes, sizes, 0, &size));
    EXPECT_EQ(size, 112u);
    const std::vector<uint8_t> headless = piece(2, {}, 0, 0x20);
    const uint8_t *bad[1] = {headless.data()};
    const uint32_t bad_size[1] = {(uint32_t)headless.size()};
    EXPECT_EQ(cmpbep_ff_stitch_code(&pool, bad, bad_size, 1, &size), nullptr);
    EXPECT_EQ(size, 0u);
    cmpbep_pool_free_all(&pool);
}
