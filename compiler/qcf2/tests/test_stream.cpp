/* The container's stream primitives: set-up, growth, integer reads and
 * writes, headers, sub-streams and payloads. */
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "compiler/qcf2/zuno_qcf2.h"

namespace {

/* The callbacks' user data: counts allocations and frees, can refuse
 * allocations, and records every reported failure. */
struct recorder {
    // Counts granted requests only; a refused one shows in `last_size` alone.
    int mallocs = 0;
    int frees = 0;
    // Set on refused requests too, so 0 after a failure means that the callback was never asked.
    size_t last_size = 0;
    // Compared with `mallocs`: 0 refuses the very first request, -1 none. Refusals don't advance
    // the count, so once reached the limit holds for later requests as well.
    int fail_from = -1; /* malloc number from which allocations fail */
    std::vector<std::pair<int, std::string>> errors;
};

void *rec_malloc(void *user, size_t size)
{
    recorder *r = static_cast<recorder *>(user);
    r->last_size = size;
    if (r->fail_from >= 0 && r->mallocs >= r->fail_from)
        return nullptr;
    ++r->mallocs;
    // malloc(0) may return null, which the stream would take for a failed allocation.
    return malloc(size ? size : 1);
}

void rec_free(void *user, void *ptr)
{
    ++static_cast<recorder *>(user)->frees;
    free(ptr);
}

void rec_error(cmpbe_chunk_stream *stream, int code, const char *message)
{
    // The callback receives the stream and not the user data, so `user_data` has to point at the
    // recorder before anything can fail. The message is copied into a std::string.
    static_cast<recorder *>(stream->user_data)->errors.emplace_back(code, message);
}

/* An input stream over `bytes`, which are first copied to an odd address so
 * that every multi-byte load is unaligned in memory. */
struct input {
    // The stream keeps pointers to `rec` and into `storage`, so an input must stay where it was
    // built and not be copied or moved.
    recorder rec;
    std::vector<uint8_t> storage;
    std::vector<void *> copies;
    cmpbe_chunk_stream s = {};

    explicit input(const std::vector<uint8_t> &bytes)
    {
        // The vector's own storage starts at an aligned address, so skipping one filler byte makes
        // the data's address odd.
        storage.assign(bytes.size() + 1, 0xEE);
        // An empty vector may return a null `data()`, which memcpy must not be given even for 0
        // bytes.
        if (!bytes.empty())
            memcpy(storage.data() + 1, bytes.data(), bytes.size());
        s.user_data = &rec;
        // With no free callback, the payloads read from the stream belong to the caller; `keep`
        // collects them and the destructor frees them.
        cmpbe_chunk_read_stream_init(&s, rec_malloc, nullptr, rec_error, storage.data() + 1, bytes.size());
    }
    ~input()
    {
        for (void *p : copies)
            free(p);
    }
    void keep(void *p)
    {
        if (p)
            copies.push_back(p);
    }
};

struct output {
    recorder rec;
    cmpbe_chunk_stream s = {};

    output()
    {
        // Set first, because init already calls `rec_malloc` with this pointer.
        s.user_data = &rec;
        // The fatal macros can't be used in a constructor, hence EXPECT.
        EXPECT_EQ(cmpbe_chunk_stream_init(&s, rec_malloc, rec_free, rec_error), 0);
    }
    ~output() { cmpbe_chunk_stream_destroy(&s); }
};

std::vector<uint8_t> le32(std::initializer_list<uint32_t> words)
{
    std::vector<uint8_t> v;
    // Shifting gives the low byte first whatever the host's byte order: 0x88776655 becomes 55 66
    // 77 88.
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i)
            v.push_back(static_cast<uint8_t>(w >> (8 * i)));
    return v;
}

} // namespace

/* ---- output streams ---- */

TEST(qcf2_stream, init_allocates_256_bytes_and_keeps_user_data)
{
    recorder rec;
    cmpbe_chunk_stream s = {};
    s.user_data = &rec;
    ASSERT_EQ(cmpbe_chunk_stream_init(&s, rec_malloc, rec_free, rec_error), 0);
    EXPECT_EQ(s.user_data, &rec);
    EXPECT_EQ(rec.last_size, 256u);
    EXPECT_EQ(s.allocated, 256u);
    EXPECT_EQ(s.available, 0u);
    EXPECT_EQ(s.position, 0u);
    cmpbe_chunk_stream_destroy(&s);
    EXPECT_EQ(rec.frees, 1);

    /* A failed first allocation returns 2 and reports nothing. */
    recorder refuse;
    // The limit of 0 refuses the first request. The stream then owns no buffer, so it isn't
    // destroyed.
    refuse.fail_from = 0;
    cmpbe_chunk_stream t = {};
    t.user_data = &refuse;
    EXPECT_EQ(cmpbe_chunk_stream_init(&t, rec_malloc, rec_free, rec_error), 2);
    EXPECT_TRUE(refuse.errors.empty());
}

TEST(qcf2_stream, writes_are_little_endian_and_track_available)
{
    output o;
    // Two bytes, then a u16 at 2 and a u32 at 4: this order keeps every write at a multiple of its
    // own width, which the writers insist on.
    ASSERT_EQ(cmpbe_chunk_write_u8(&o.s, 0x11), 0);
    ASSERT_EQ(cmpbe_chunk_write_u8(&o.s, 0x22), 0);
    ASSERT_EQ(cmpbe_chunk_write_u16(&o.s, 0x4433), 0);
    ASSERT_EQ(cmpbe_chunk_write_u32(&o.s, 0x88776655), 0);
    EXPECT_EQ(o.s.position, 8u);
    EXPECT_EQ(o.s.available, 8u);
    const uint8_t expect[] = { 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88 };
    EXPECT_EQ(memcmp(o.s.data, expect, sizeof(expect)), 0);
}

TEST(qcf2_stream, buffer_grows_only_when_a_write_would_pass_its_end)
{
    output o;
    // Four bytes at 252 end exactly at 256 and still fit. The next four would end at 260, so that
    // write grows the buffer to 1024 first.
    o.s.position = o.s.available = 252;
    ASSERT_EQ(cmpbe_chunk_write_u32(&o.s, 0xA1A2A3A4), 0);
    EXPECT_EQ(o.s.allocated, 256u);
    ASSERT_EQ(cmpbe_chunk_write_u32(&o.s, 0xB1B2B3B4), 0);
    EXPECT_EQ(o.s.allocated, 1024u);
    EXPECT_EQ(o.rec.frees, 1); /* the old buffer went back */
    uint32_t kept;
    memcpy(&kept, o.s.data + 252, 4);
    EXPECT_EQ(kept, 0xA1A2A3A4u); /* the old bytes came along */

    output narrow;
    // The same edge for the narrower widths: 254 + 2 and 255 + 1 both end at 256 and must not grow
    // the buffer. A room check made for four bytes whatever the width would fail here.
    narrow.s.position = 254;
    ASSERT_EQ(cmpbe_chunk_write_u16(&narrow.s, 1), 0);
    EXPECT_EQ(narrow.s.allocated, 256u);
    narrow.s.position = 255;
    ASSERT_EQ(cmpbe_chunk_write_u8(&narrow.s, 2), 0);
    EXPECT_EQ(narrow.s.allocated, 256u);
    EXPECT_EQ(narrow.s.position, 256u);
    ASSERT_EQ(cmpbe_chunk_write_u8(&narrow.s, 3), 0);
    EXPECT_EQ(narrow.s.allocated, 1024u);
}

TEST(qcf2_stream, growth_multiplies_by_four)
{
    output o;
    std::vector<uint32_t> seen = { o.s.allocated };
    // 5000 words take 20000 bytes, past 16384 but within 65536, so the buffer grows four times;
    // reading them all back shows that each move kept the contents.
    for (uint32_t i = 0; i < 5000; ++i) {
        ASSERT_EQ(cmpbe_chunk_write_u32(&o.s, i), 0);
        if (o.s.allocated != seen.back())
            seen.push_back(o.s.allocated);
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{ 256, 1024, 4096, 16384, 65536 }));
    for (uint32_t i = 0; i < 5000; ++i) {
        uint32_t v;
        memcpy(&v, o.s.data + 4 * i, 4);
        ASSERT_EQ(v, i);
    }
}

TEST(qcf2_stream, failed_growth_reports_and_leaves_the_stream_unchanged)
{
    output o;
    o.s.position = o.s.available = 256;
    uint8_t *data = o.s.data;
    // Init has used one allocation, so this makes the next one fail, and the full buffer needs it
    // at once.
    o.rec.fail_from = o.rec.mallocs;
    EXPECT_EQ(cmpbe_chunk_write_u8(&o.s, 1), 2);
    ASSERT_EQ(o.rec.errors.size(), 1u);
    EXPECT_EQ(o.rec.errors[0], std::make_pair(2, std::string("Could not expand memory buffer")));
    EXPECT_EQ(o.s.data, data);
    EXPECT_EQ(o.s.allocated, 256u);
    EXPECT_EQ(o.s.position, 256u);
    EXPECT_EQ(o.s.available, 256u);

    /* Without an error callback the code alone tells. */
    o.s.report_error = nullptr;
    EXPECT_EQ(cmpbe_chunk_write_u32(&o.s, 1), 2);
    // Still the one report from the first failure.
    EXPECT_EQ(o.rec.errors.size(), 1u);
}

TEST(qcf2_stream, capacity_stops_at_one_gibibyte)
{
    /* A full 1 GiB stream cannot grow: the next size would not fit its u32
     * capacity. The refusal comes before any allocation or copy. */
    recorder rec;
    uint8_t byte = 0;
    cmpbe_chunk_stream s = {};
    s.user_data = &rec;
    // The fields are set by hand because init would allocate a buffer of its own.
    s.malloc = rec_malloc;
    s.report_error = rec_error;
    // One byte stands in for the whole gibibyte, which works only because the refusal comes before
    // the buffer is touched.
    s.data = &byte;
    // Four times 2^30 is 2^32, which wraps to 0 in 32 bits.
    s.allocated = s.position = s.available = 1u << 30;
    EXPECT_EQ(cmpbe_chunk_write_u8(&s, 1), 2);
    EXPECT_EQ(rec.mallocs, 0);
    // Zero here shows that malloc wasn't even asked, which the count of granted requests alone
    // couldn't tell.
    EXPECT_EQ(rec.last_size, 0u);
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_EQ(rec.errors[0].second, "Could not expand memory buffer");
    EXPECT_EQ(s.allocated, 1u << 30);
}

TEST(qcf2_stream, growth_without_free_leaves_old_buffers_to_the_caller)
{
    recorder rec;
    cmpbe_chunk_stream s = {};
    s.user_data = &rec;
    ASSERT_EQ(cmpbe_chunk_stream_init(&s, rec_malloc, nullptr, nullptr), 0);
    uint8_t *first = s.data;
    // The position at the end of the 256 bytes makes the next write grow the buffer.
    s.position = 256;
    ASSERT_EQ(cmpbe_chunk_write_u32(&s, 7), 0);
    EXPECT_EQ(rec.frees, 0);
    // Both buffers are freed here, the one growth left behind and the current one.
    // `cmpbe_chunk_stream_destroy` is no way out, as it demands a free callback once something is
    // allocated.
    free(first);
    free(s.data);
}

TEST(qcf2_stream, destroy_frees_nothing_when_nothing_was_allocated)
{
    recorder rec;
    cmpbe_chunk_stream s = {};
    s.user_data = &rec;
    // The callback is set so that a needless call would be counted.
    s.free = rec_free;
    cmpbe_chunk_stream_destroy(&s);
    EXPECT_EQ(rec.frees, 0);
}

TEST(qcf2_stream_death, programming_errors_end_the_process)
{
    recorder rec;
    cmpbe_chunk_stream s = {};
    s.user_data = &rec;
    // Each of these statements runs in a child process, so only the plain assignments between them
    // change the streams here. The patterns are the texts of the failed checks, so rewording a
    // check in the stream code means changing them too.
    EXPECT_DEATH(cmpbe_chunk_stream_init(&s, nullptr, rec_free, nullptr), "f_malloc");
    EXPECT_DEATH(cmpbe_chunk_stream_init(nullptr, rec_malloc, rec_free, nullptr), "stream");
    // A capacity without a free callback is what destroy rejects; with a capacity of 0 it doesn't
    // need one.
    s.allocated = 4;
    EXPECT_DEATH(cmpbe_chunk_stream_destroy(&s), "stream->free");

    output o;
    o.s.position = 1;
    EXPECT_DEATH(cmpbe_chunk_write_u16(&o.s, 0), "stream->position % 2 == 0");
    // Offset 2 would do for a u16 but not for a u32.
    o.s.position = 2;
    EXPECT_DEATH(cmpbe_chunk_write_u32(&o.s, 0), "stream->position % 4 == 0");
    // 300 lies past the 256 bytes allocated. A position equal to the capacity is legal and just
    // makes the buffer grow.
    o.s.position = 300;
    EXPECT_DEATH(cmpbe_chunk_write_u8(&o.s, 0), "stream->position <= stream->allocated");
    o.s.position = 0;
}

/* ---- input streams ---- */

TEST(qcf2_stream, reads_integers_from_unaligned_memory)
{
    // Alignment is a rule about the position in the stream, not the address in memory: these reads
    // succeed although the data starts at an odd address.
    input in({ 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88 });
    EXPECT_EQ(in.s.allocated, 8u);
    EXPECT_EQ(in.s.available, 8u);
    uint8_t a, b;
    uint16_t c;
    uint32_t d;
    ASSERT_EQ(cmpbe_chunk_read_u8(&in.s, &a), 0);
    ASSERT_EQ(cmpbe_chunk_read_u8(&in.s, &b), 0);
    ASSERT_EQ(cmpbe_chunk_read_u16(&in.s, &c), 0);
    ASSERT_EQ(cmpbe_chunk_read_u32(&in.s, &d), 0);
    EXPECT_EQ(a, 0x11);
    EXPECT_EQ(b, 0x22);
    EXPECT_EQ(c, 0x4433);
    EXPECT_EQ(d, 0x88776655u);
    EXPECT_EQ(in.s.position, 8u);
    EXPECT_TRUE(in.rec.errors.empty());
}

TEST(qcf2_stream, reads_past_the_range_or_misaligned_are_data_errors)
{
    struct read_case {
        uint32_t position, available;
        int width;
    };
    // Misplaced reads return 3, whereas misplaced writes end the process, because a read's
    // position can follow from the container's contents. In the last case `available - position`
    // would wrap to a huge unsigned value, so the range check can't rest on that difference alone.
    const read_case cases[] = {
        { 8, 8, 1 }, { 7, 8, 2 },  /* past the end; odd offset */
        { 6, 8, 4 },               /* misaligned u32 */
        { 4, 6, 4 },               /* aligned but only 2 bytes left */
        { 9, 8, 1 },               /* position beyond the range */
    };
    for (const read_case &c : cases) {
        input in(std::vector<uint8_t>(8, 0));
        in.s.position = c.position;
        in.s.available = c.available;
        uint8_t u8v;
        uint16_t u16v;
        uint32_t u32v;
        int rc = c.width == 1   ? cmpbe_chunk_read_u8(&in.s, &u8v)
                 : c.width == 2 ? cmpbe_chunk_read_u16(&in.s, &u16v)
                                : cmpbe_chunk_read_u32(&in.s, &u32v);
        EXPECT_EQ(rc, 3) << c.position << "/" << c.width;
        // A failed read leaves the position where it was.
        EXPECT_EQ(in.s.position, c.position);
        ASSERT_EQ(in.rec.errors.size(), 1u);
        EXPECT_EQ(in.rec.errors[0].first, 3);
    }
}

TEST(qcf2_stream, header_at_end_of_range_is_tag_zero)
{
    input empty({});
    // Starting from 1 shows that the zeros checked below were written by the call.
    uint32_t tag = 1, size = 1;
    ASSERT_EQ(cmpbe_chunk_read_header(&empty.s, &tag, &size), 0);
    EXPECT_EQ(tag, 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(empty.s.position, 0u);

    input whole(le32({ CMPBE_CHUNK_TAG_STRI, 8 }));
    ASSERT_EQ(cmpbe_chunk_read_header(&whole.s, &tag, &size), 0);
    EXPECT_EQ(tag, CMPBE_CHUNK_TAG_STRI);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(whole.s.position, 8u);

    // Between an empty range, which reads as tag 0, and a whole header of 8 bytes, the remainders
    // 1 to 7 are all errors. A caller can thus take tag 0 as the regular end of a block.
    for (size_t left = 1; left < 8; ++left) {
        input in(std::vector<uint8_t>(left, 0x41));
        EXPECT_EQ(cmpbe_chunk_read_header(&in.s, &tag, &size), 3) << left;
        ASSERT_EQ(in.rec.errors.size(), 1u);
        EXPECT_EQ(in.rec.errors[0], std::make_pair(3, std::string("Stream truncated")));
    }
}

TEST(qcf2_stream, substream_shares_data_and_moves_the_parent_past_it)
{
    input in(std::vector<uint8_t>(24, 0));
    // Positions in a sub-stream count from the start of the shared data, not from its own start:
    // 12 bytes from 8 give it the range 8 to 20, and the parent continues at 20.
    in.s.position = 8;
    cmpbe_chunk_stream sub;
    ASSERT_EQ(cmpbe_chunk_set_substream(&in.s, &sub, 12), 0);
    EXPECT_EQ(sub.data, in.s.data);
    EXPECT_EQ(sub.position, 8u);
    EXPECT_EQ(sub.available, 20u);
    EXPECT_EQ(sub.user_data, in.s.user_data);
    EXPECT_EQ(in.s.position, 20u);

    /* The last 4 bytes of the parent cannot hold 8. */
    EXPECT_EQ(cmpbe_chunk_set_substream(&in.s, &sub, 8), 3);
    EXPECT_EQ(in.s.position, 20u);
    ASSERT_EQ(in.rec.errors.size(), 1u);
    EXPECT_EQ(in.rec.errors[0].first, 3);
    /* Nor can a sub-stream reach past its own end. */
    cmpbe_chunk_stream inner;
    // The refused call above left `sub` as it was, still ending at 20. From 12 it has 8 bytes
    // left, so 12 are refused although the shared data runs on to 24.
    sub.position = 12;
    EXPECT_EQ(cmpbe_chunk_set_substream(&sub, &inner, 12), 3);
    EXPECT_EQ(cmpbe_chunk_set_substream(&sub, &inner, 8), 0);
    EXPECT_EQ(inner.available, 20u);
}

TEST(qcf2_stream, binary_of_zero_length_is_null_and_consumes_nothing)
{
    input in({ 1, 2, 3, 4 });
    // Any non-null value will do; it shows that the call itself stores the null.
    void *out = &in;
    ASSERT_EQ(cmpbe_chunk_read_binary(&in.s, 0, 0, &out), 0);
    EXPECT_EQ(out, nullptr);
    out = &in;
    ASSERT_EQ(cmpbe_chunk_read_binary(&in.s, 16, 0, &out), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(in.s.position, 0u);
    EXPECT_EQ(in.rec.mallocs, 0);
}

TEST(qcf2_stream, binary_copies_its_bytes)
{
    input in({ 1, 2, 3, 4, 5, 6, 7, 8 });
    void *out = nullptr;
    /* A byte array widened in memory: 4 bytes read into 16 allocated. */
    ASSERT_EQ(cmpbe_chunk_read_binary(&in.s, 16, 4, &out), 0);
    // Handed over at once, because the next read overwrites `out`.
    in.keep(out);
    // The first number is the size to allocate, the second the bytes to take from the stream, so
    // the position moves by 4 and not by 16.
    EXPECT_EQ(in.rec.last_size, 16u);
    EXPECT_EQ(memcmp(out, "\x01\x02\x03\x04", 4), 0);
    EXPECT_EQ(in.s.position, 4u);
    ASSERT_EQ(cmpbe_chunk_read_binary(&in.s, 4, 4, &out), 0);
    in.keep(out);
    EXPECT_EQ(memcmp(out, "\x05\x06\x07\x08", 4), 0);
    EXPECT_EQ(in.s.position, 8u);
}

TEST(qcf2_stream, binary_failures)
{
    /* Fewer bytes than the length: nothing is allocated for them. */
    input short_in({ 1, 2, 3 });
    void *out = nullptr;
    EXPECT_EQ(cmpbe_chunk_read_binary(&short_in.s, 4, 4, &out), 3);
    EXPECT_EQ(short_in.rec.mallocs, 0);
    // The length is checked against the remaining bytes before memory is asked for, so a false
    // length costs no allocation.
    EXPECT_EQ(short_in.rec.last_size, 0u);
    ASSERT_EQ(short_in.rec.errors.size(), 1u);
    EXPECT_EQ(short_in.rec.errors[0], std::make_pair(3, std::string("Could not read entire binary chunk")));
    EXPECT_EQ(short_in.s.position, 0u);

    /* A forged count of u32 elements: the 64-bit product is refused as
     * missing bytes without asking for 16 GiB. */
    const uint64_t count = 0xFFFFFFFFu;
    EXPECT_EQ(cmpbe_chunk_read_binary(&short_in.s, 4 * count, 4 * count, &out), 3);
    EXPECT_EQ(short_in.rec.last_size, 0u);

    /* The allocation fails. */
    input in({ 1, 2, 3, 4 });
    // All 4 bytes are present, so the read gets as far as the allocation, and the code is 2 for
    // memory rather than 3 for data.
    in.rec.fail_from = 0;
    EXPECT_EQ(cmpbe_chunk_read_binary(&in.s, 4, 4, &out), 2);
    ASSERT_EQ(in.rec.errors.size(), 1u);
    EXPECT_EQ(in.rec.errors[0], std::make_pair(2, std::string("Could not allocate memory for binary")));

    /* An allocation larger than the address space is refused as one that
     * failed, without calling malloc (only possible on the 32-bit build). */
    if (SIZE_MAX < UINT64_MAX) {
        input wide({ 1, 2, 3, 4 });
        // SIZE_MAX + 1 narrowed to size_t would be 0, and the 4 bytes would then be copied into
        // far too small a block.
        EXPECT_EQ(cmpbe_chunk_read_binary(&wide.s, (uint64_t)SIZE_MAX + 1, 4, &out), 2);
        EXPECT_EQ(wide.rec.last_size, 0u);
        EXPECT_EQ(wide.s.position, 0u);
    }
}

TEST(qcf2_stream, string_payloads)
{
    struct stri_case {
        std::vector<uint8_t> bytes;
        int rc;
        uint32_t size;
    };
    const stri_case cases[] = {
        { { 'a', 'b', 0, 0 }, 0, 2 },
        { { 'a', 0, 'b', 0 }, 0, 1 }, /* the text stops at the first NUL */
        { { 0, 0, 0, 0 }, 0, 0 },
        { { 'm', 'a', 'i', 'n', 0, 0, 0, 0 }, 0, 4 },
        { { 'a', 'b', 'c', 'd' }, 3, 0 },
    };
    for (const stri_case &c : cases) {
        input in(c.bytes);
        // The odd starting size shows that a successful read sets it, even to 0.
        cmpbe_chunk_STRI s = { 99, nullptr };
        EXPECT_EQ(cmpbe_chunk_read_stri_data(&in.s, &s, (uint32_t)c.bytes.size()), c.rc);
        // The caller owns the copy on the error path too, so it is kept before the result is
        // examined.
        in.keep(s.data);
        ASSERT_NE(s.data, nullptr); /* the copy stays in the record, even when refused */
        EXPECT_EQ(memcmp(s.data, c.bytes.data(), c.bytes.size()), 0);
        // The whole payload is consumed whatever the text's length: 'a', 0, 'b', 0 gives size 1
        // but position 4.
        EXPECT_EQ(in.s.position, c.bytes.size());
        if (c.rc == 0) {
            EXPECT_EQ(s.size, c.size);
            EXPECT_TRUE(in.rec.errors.empty());
        } else {
            ASSERT_EQ(in.rec.errors.size(), 1u);
            EXPECT_EQ(in.rec.errors[0],
                      std::make_pair(3, std::string("Data for binary 'stri' was not null-terminated")));
        }
    }

    /* An empty payload holds no terminating NUL. */
    input empty({ 0, 0, 0, 0 });
    cmpbe_chunk_STRI s = {};
    // The length passed in decides, not the zeros lying in the stream: with 0 bytes nothing is
    // read, so no NUL can be found.
    EXPECT_EQ(cmpbe_chunk_read_stri_data(&empty.s, &s, 0), 3);
    ASSERT_EQ(empty.rec.errors.size(), 1u);
    EXPECT_EQ(empty.rec.errors[0].second, "Data for binary 'stri' was not null-terminated");
    EXPECT_EQ(empty.s.position, 0u);

    /* A payload longer than what is left. */
    input cut({ 'a', 0 });
    // Four bytes are asked for and two remain, so the copy itself fails, and its message is
    // reported instead of the one about the NUL.
    EXPECT_EQ(cmpbe_chunk_read_stri_data(&cut.s, &s, 4), 3);
    EXPECT_EQ(cut.rec.errors[0].second, "Could not read entire binary chunk");
}
