/* Compile results and the output word stream in which binaries are
 * emitted. */
#include <string.h>

#include "cmpbe/zuno_cmpbe_support.h"

// Frees arrays of compile results and provides a growable stream that packs fields of 1 to 32 bits
// into 32-bit words, lowest bits first. word_index and bit_position mark the end of the stream;
// pushing moves them, while patch and read address a word and bit offset directly. The buffer
// comes from the arena and doubles when full, which makes a pointer taken earlier from
// cmpbep_bitstream_words stale. Conversion to little-endian bytes belongs after the last push or
// patch, since these work on words in host order.
#define CMPBEP_BITSTREAM_INITIAL_WORDS 32u

void cmpbe_free_compile_results(cmpbe_compile_result *results)
{
    if (!results)
        return;
    // Element 0 speaks for the whole array: its free and count must be filled in even when count
    // is 0, as the array itself is still freed.
    cmpbe_free_fn free_fn = results[0].free;
    uint32_t count = results[0].count;
    for (uint32_t i = 0; i < count; ++i) {
        if (results[i].info_log)
            free_fn(results[i].info_log);
        if (results[i].binary)
            free_fn(results[i].binary);
        if (results[i].statistics)
            free_fn(results[i].statistics);
    }
    free_fn(results);
}

/* ---- Output word stream ------------------------------------------------- */

static inline uint32_t cmpbepp_mask(uint32_t width)
{
    // Shifting a 32-bit value by 32 is undefined, so full width is handled apart. Width 5 gives
    // 0x1f.
    return width >= 32 ? 0xffffffffu : (1u << width) - 1;
}

int cmpbep_bitstream_init(cmpbep_bitstream *stream, cmpbep_pool *arena)
{
    stream->arena = arena;
    stream->word_index = 0;
    stream->bit_position = 0;
    stream->capacity = 0;
    stream->words = static_cast<uint32_t *>(cmpbep_pool_alloc(arena, CMPBEP_BITSTREAM_INITIAL_WORDS * 4));
    if (!stream->words)
        return 0;
    stream->capacity = CMPBEP_BITSTREAM_INITIAL_WORDS;
    return 1;
}

int cmpbep_bitstream_push(cmpbep_bitstream *stream, uint32_t width, uint32_t value)
{
    if (width < 1 || width > 32)
        return 0;
    uint32_t v = value & cmpbepp_mask(width);
    uint64_t pos = stream->bit_position;
    uint32_t *cur = &stream->words[stream->word_index];

    // The comparison is strict so that a field ending exactly at bit 31 takes the path below and
    // bit_position stays within 0 to 31.
    if (pos + width < 32) {
        *cur = (*cur & ~(cmpbepp_mask(width) << pos)) | (v << pos);
        stream->bit_position = pos + width;
        return 1;
    }

    /* The field completes the current word: make sure the next one exists. */
    if (stream->word_index + 1 >= stream->capacity) {
        uint64_t bytes = stream->capacity * 2 * 4;
        uint32_t *words = static_cast<uint32_t *>(cmpbep_pool_alloc(stream->arena, bytes));
        // Nothing has been written yet, so after a failed growth the stream still holds its old
        // contents and end position.
        if (!words)
            return 0;
        memcpy(words, stream->words, (size_t)(stream->capacity * 4));
        stream->words = words;
        stream->capacity *= 2;
        // cur still points into the old buffer and has to be taken again from the new one.
        cur = &stream->words[stream->word_index];
    }
    // The next word is cleared even when the field ends on the boundary, because the copy fills
    // only the old half of a grown buffer.
    cur[1] = 0;
    uint32_t low_bits = 32 - (uint32_t)pos;
    *cur = (*cur & cmpbepp_mask((uint32_t)pos)) | (v << pos);
    // With pos 28, width 8 and value 0xAB, the low four bits 0xB go to bits 28 to 31, 0xA goes to
    // the next word and bit_position becomes 4. The test also avoids a shift by 32 when pos is 0
    // and width is 32.
    if (pos + width > 32)
        cur[1] = v >> low_bits;
    stream->word_index++;
    stream->bit_position = pos + width - 32;
    return 1;
}

int cmpbep_bitstream_push_u8(cmpbep_bitstream *stream, uint8_t value)
{
    return cmpbep_bitstream_push(stream, 8, value);
}

int cmpbep_bitstream_push_u16(cmpbep_bitstream *stream, uint16_t value)
{
    return cmpbep_bitstream_push(stream, 16, value);
}

int cmpbep_bitstream_push_u32(cmpbep_bitstream *stream, uint32_t value)
{
    return cmpbep_bitstream_push(stream, 32, value);
}

int cmpbep_bitstream_patch(cmpbep_bitstream *stream, uint64_t word_index, uint32_t bit_offset, uint32_t width,
                           uint32_t value)
{
    /* Only bits already appended may change, so the stream's invariant (the
     * bits past the end are zero) holds afterwards. */
    if (width < 1 || width > 32 || bit_offset > 31 || word_index > stream->word_index)
        return 0;
    // Counted in bits from the start of the stream: word 2, offset 28, width 8 ends at 100.
    uint64_t end = word_index * 32 + bit_offset + width;
    if (end > stream->word_index * 32 + stream->bit_position)
        return 0;
    uint32_t v = value & cmpbepp_mask(width);
    uint32_t *w = &stream->words[word_index];
    // A field that crosses a word boundary is split: offset 28 with width 8 puts four bits in each
    // word, and the masks keep the neighbouring bits.
    uint32_t low_width = bit_offset + width > 32 ? 32 - bit_offset : width;
    uint32_t low_mask = cmpbepp_mask(low_width) << bit_offset;
    w[0] = (w[0] & ~low_mask) | ((v << bit_offset) & low_mask);
    if (low_width < width) {
        uint32_t high_width = width - low_width;
        w[1] = (w[1] & ~cmpbepp_mask(high_width)) | (v >> low_width);
    }
    return 1;
}

uint32_t cmpbep_bitstream_read(const cmpbep_bitstream *stream, uint64_t word_index, uint32_t bit_offset,
                               uint32_t width)
{
    if (word_index > stream->word_index || bit_offset > 31)
        return 0;
    // Looks at one word only, so a field that crosses the boundary is cut at bit 31.
    return (stream->words[word_index] >> bit_offset) & cmpbepp_mask(width);
}

uint64_t cmpbep_bitstream_word_count(const cmpbep_bitstream *stream)
{
    // Counts complete words; a partly filled last word is not included.
    return stream->word_index;
}

uint64_t cmpbep_bitstream_bit_position(const cmpbep_bitstream *stream)
{
    return stream->bit_position;
}

uint64_t cmpbep_bitstream_byte_length(const cmpbep_bitstream *stream)
{
    // Leftover bits short of a byte are dropped: 2 words and 12 bits give 9 bytes.
    return stream->word_index * 4 + stream->bit_position / 8;
}

uint32_t *cmpbep_bitstream_words(const cmpbep_bitstream *stream)
{
    return stream->words;
}

void cmpbep_words_to_le(uint32_t *words, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i) {
        // The word is copied first because b points at the same memory that is being overwritten.
        uint32_t w = words[i];
        uint8_t *b = reinterpret_cast<uint8_t *>(&words[i]);
        b[0] = (uint8_t)w;
        b[1] = (uint8_t)(w >> 8);
        b[2] = (uint8_t)(w >> 16);
        b[3] = (uint8_t)(w >> 24);
    }
}

void cmpbep_bitstream_to_le(cmpbep_bitstream *stream)
{
    cmpbep_words_to_le(stream->words, stream->word_index);
}
