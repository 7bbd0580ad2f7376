/* The output word stream, checked against a plain bit-vector model. */
#include <random>

#include "cmpbe_test_util.h"

using bitstream_test = arena_test;

TEST_F(bitstream_test, thirty_two_single_bits_complete_one_word)
{
    cmpbep_bitstream s;
    ASSERT_EQ(cmpbep_bitstream_init(&s, &pool), 1);
    EXPECT_EQ(s.capacity, 32u);
    for (int i = 0; i < 32; ++i)
        ASSERT_EQ(cmpbep_bitstream_push(&s, 1, 1), 1);
    // The 32nd bit closes the word at once: the position returns to 0 and the next word is already
    // open and zero.
    EXPECT_EQ(cmpbep_bitstream_word_count(&s), 1u);
    EXPECT_EQ(cmpbep_bitstream_bit_position(&s), 0u);
    EXPECT_EQ(cmpbep_bitstream_byte_length(&s), 4u);
    EXPECT_EQ(cmpbep_bitstream_words(&s)[0], 0xffffffffu);
    EXPECT_EQ(cmpbep_bitstream_words(&s)[1], 0u);
}

TEST_F(bitstream_test, field_straddles_two_words)
{
    cmpbep_bitstream s;
    ASSERT_EQ(cmpbep_bitstream_init(&s, &pool), 1);
    cmpbep_bitstream_push(&s, 28, 0x0abcdef);
    ASSERT_EQ(cmpbep_bitstream_push_u8(&s, 0xa5), 1);
    // Fields fill a word from its low end. After 28 bits four are left, so the low digit 5 of 0xa5
    // goes on top of this word and the a starts the next one.
    EXPECT_EQ(s.words[0], 0x50abcdefu);
    EXPECT_EQ(s.words[1], 0xau);
    EXPECT_EQ(cmpbep_bitstream_bit_position(&s), 4u);
    // 36 bits were written, but only complete words count towards the length.
    EXPECT_EQ(cmpbep_bitstream_byte_length(&s), 4u);
    // Widths run from 1 to 32; a refused push leaves the position where it was.
    EXPECT_EQ(cmpbep_bitstream_push(&s, 0, 1), 0);
    EXPECT_EQ(cmpbep_bitstream_push(&s, 33, 1), 0);
    EXPECT_EQ(cmpbep_bitstream_bit_position(&s), 4u);
}

TEST_F(bitstream_test, growth_happens_when_the_32nd_word_completes)
{
    cmpbep_bitstream s;
    ASSERT_EQ(cmpbep_bitstream_init(&s, &pool), 1);
    for (uint32_t i = 0; i < 31; ++i)
        cmpbep_bitstream_push_u32(&s, i);
    EXPECT_EQ(s.capacity, 32u);
    cmpbep_bitstream_push_u16(&s, 0xffff);
    EXPECT_EQ(s.capacity, 32u);
    uint32_t *old = s.words;
    // The second half completes word 32, and the stream grows now because it needs room for the
    // next open word. The words move, so a pointer taken before a push may be stale after it.
    ASSERT_EQ(cmpbep_bitstream_push_u16(&s, 0xeeee), 1);
    EXPECT_EQ(s.capacity, 64u);
    EXPECT_NE(s.words, old);
    EXPECT_EQ(s.words[30], 30u);
    EXPECT_EQ(s.words[31], 0xeeeeffffu);
    EXPECT_EQ(s.words[32], 0u);
}

TEST_F(bitstream_test, failed_growth_leaves_the_stream_unchanged)
{
    cmpbep_bitstream s;
    ASSERT_EQ(cmpbep_bitstream_init(&s, &pool), 1);
    for (uint32_t i = 0; i < 31; ++i)
        cmpbep_bitstream_push_u32(&s, i);
    cmpbep_bitstream_push(&s, 20, 0x12345);
    // Uses up the rest of the arena's block, so that growing has to ask the allocator, which is
    // then made to fail.
    ASSERT_TRUE(cmpbep_pool_alloc(&pool, 4096 - pool.current->used));
    fail_after(0);
    cmpbep_bitstream before = s;
    EXPECT_EQ(cmpbep_bitstream_push(&s, 12, 0xfff), 0);
    // This compares the fields only, not the words they point to; the open word is checked
    // separately.
    EXPECT_EQ(memcmp(&s, &before, sizeof(s)), 0);
    EXPECT_EQ(s.words[31], 0x12345u);
    // 20 + 11 = 31 bits leave the word open, so no memory is needed and the set flag does not
    // matter. The last bit would complete it.
    EXPECT_EQ(cmpbep_bitstream_push(&s, 11, 0x7ff), 1); /* fits without growing */
    EXPECT_EQ(cmpbep_bitstream_push(&s, 1, 1), 0);       /* sticky */
}

TEST_F(bitstream_test, agrees_with_a_bit_vector_model)
{
    cmpbep_bitstream s;
    ASSERT_EQ(cmpbep_bitstream_init(&s, &pool), 1);
    // Element i is bit i of the stream, each field stored lowest bit first.
    std::vector<bool> model;
    std::mt19937 rng(99);
    auto put = [&](size_t at, uint32_t width, uint32_t v) {
        for (uint32_t b = 0; b < width; ++b)
            model[at + b] = (v >> b) & 1;
    };
    for (int i = 0; i < 3000; ++i) {
        // The value usually has bits above the width. The model drops them, so the stream must
        // too.
        uint32_t width = 1 + rng() % 32, v = (uint32_t)rng();
        size_t at = model.size();
        model.resize(at + width);
        put(at, width, v);
        ASSERT_EQ(cmpbep_bitstream_push(&s, width, v), 1);
        if (i % 7 == 0 && model.size() > 64) { /* rewrite an earlier field */
            uint32_t pw = 1 + rng() % 32;
            // Keeps the field inside what was written; a size above 64 also keeps the divisor
            // positive. The field may cross a word boundary.
            size_t pat = rng() % (model.size() - pw);
            uint32_t pv = (uint32_t)rng();
            ASSERT_EQ(cmpbep_bitstream_patch(&s, pat / 32, (uint32_t)(pat % 32), pw, pv), 1);
            put(pat, pw, pv);
        }
    }
    ASSERT_EQ(cmpbep_bitstream_word_count(&s) * 32 + cmpbep_bitstream_bit_position(&s), model.size());
    // The open word is included, and its bits beyond the end must be zero.
    for (size_t w = 0; w <= cmpbep_bitstream_word_count(&s); ++w) {
        uint32_t expect = 0;
        for (uint32_t b = 0; b < 32 && w * 32 + b < model.size(); ++b)
            expect |= (uint32_t)model[w * 32 + b] << b;
        ASSERT_EQ(s.words[w], expect) << "word " << w;
        ASSERT_EQ(cmpbep_bitstream_read(&s, w, 4, 8), (expect >> 4) & 0xff);
    }
}

TEST_F(bitstream_test, patch_stays_within_what_was_written)
{
    cmpbep_bitstream s;
    ASSERT_EQ(cmpbep_bitstream_init(&s, &pool), 1);
    cmpbep_bitstream_push_u32(&s, 0);
    cmpbep_bitstream_push(&s, 8, 0);
    ASSERT_EQ(cmpbep_bitstream_patch(&s, 0, 28, 8, 0xab), 1);
    EXPECT_EQ(s.words[0], 0xb0000000u);
    EXPECT_EQ(s.words[1], 0xau);
    // The open word holds 8 bits, and 4 + 5 = 9 would reach past them.
    EXPECT_EQ(cmpbep_bitstream_patch(&s, 1, 4, 5, 1), 0); /* past bit 8 of the open word */
    EXPECT_EQ(cmpbep_bitstream_patch(&s, 2, 0, 1, 1), 0);
    EXPECT_EQ(s.words[1], 0xau);
}

TEST_F(bitstream_test, words_to_little_endian_bytes)
{
    cmpbep_bitstream s;
    ASSERT_EQ(cmpbep_bitstream_init(&s, &pool), 1);
    cmpbep_bitstream_push_u32(&s, 0x11223344);
    cmpbep_bitstream_push_u8(&s, 0x55);
    // The complete words are converted in place, so on a big-endian host they no longer read as
    // numbers afterwards.
    cmpbep_bitstream_to_le(&s);
    const uint8_t *b = reinterpret_cast<const uint8_t *>(s.words);
    EXPECT_EQ(b[0], 0x44);
    EXPECT_EQ(b[3], 0x11);
    EXPECT_EQ(s.words[1], 0x55u); /* the open word is not part of the binary */
}
