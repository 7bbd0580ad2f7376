/* The binary-cache streams: bounded reads and writes, the field-table
 * serialisers with their all-or-nothing reads, and the build identifier. */
#include <ctype.h>
#include <string.h>

#include "gles/linker/tests/link_test_util.h"

// Exercises the layers that cache blobs are built from: raw bounded streams first, then the field
// tables that copy a record through them, and finally the build identifier and the digest. Raw
// reads and writes move as many bytes as fit and return that count, whereas the table functions
// return 1 or 0 for the whole table. Fixed fields have to be read before the variable ones,
// because the buffer lengths are among them. The failure cases use short input, oversized lengths
// and forced allocation failures.
TEST_F(link_test, reader_and_writer_are_bounded)
{
    const uint8_t bytes[4] = { 1, 2, 3, 4 };
    link_blob_reader *reader = link_blob_reader_create(&ctx->cpom.heap, bytes, sizeof(bytes));
    uint8_t out[10] = {};
    EXPECT_EQ(link_blob_read(reader, out, 10), 4u);
    EXPECT_EQ(memcmp(out, bytes, 4), 0);
    // At the end of the data a read returns 0 instead of failing, so callers have to compare the
    // count with what they asked for.
    EXPECT_EQ(link_blob_read(reader, out, 10), 0u);
    link_blob_reader_destroy(reader);

    link_blob_writer *writer = link_blob_writer_create(&ctx->cpom.heap, 8);
    const uint8_t twelve[12] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 };
    EXPECT_EQ(link_blob_write(writer, twelve, 0), 0u);
    // A write that does not fit is cut, not refused: the first 8 of the 12 bytes are stored, and
    // the next write finds no room.
    EXPECT_EQ(link_blob_write(writer, twelve, 12), 8u);
    EXPECT_EQ(link_blob_write(writer, twelve, 1), 0u);
    size_t size;
    const void *data = link_blob_writer_data(writer, &size);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(memcmp(data, twelve, 8), 0);
    link_blob_writer_destroy(writer);

    // With a capacity of SIZE_MAX - 4, adding more than 4 bytes of bookkeeping would wrap size_t
    // to a tiny allocation, so creation has to return null.
    EXPECT_EQ(link_blob_writer_create(&ctx->cpom.heap, SIZE_MAX - 4), nullptr);
    // Makes the next allocation fail, so the reader's creation must return null.
    linkp_fail_alloc = 1;
    EXPECT_EQ(link_blob_reader_create(&ctx->cpom.heap, bytes, 4), nullptr);
}

namespace {

/* A record as the caches store one: fixed fields, and two buffers with
 * their lengths. */
struct cached_record {
    uint32_t a;
    uint64_t b;
    uint8_t c;
    // Each buffer is described by the length that follows it; a length of zero goes with a null
    // pointer after a read.
    void *first;
    uint64_t first_length;
    void *second;
    uint64_t second_length;
};

// Fields are listed one by one, so the struct's padding never reaches the stream: the five take 4
// + 8 + 1 + 8 + 8 = 29 bytes. The two lengths are in this table because the variable table needs
// them.
const link_blob_field record_fields[] = {
    { offsetof(cached_record, a), sizeof(uint32_t) },
    { offsetof(cached_record, b), sizeof(uint64_t) },
    { offsetof(cached_record, c), sizeof(uint8_t) },
    { offsetof(cached_record, first_length), sizeof(uint64_t) },
    { offsetof(cached_record, second_length), sizeof(uint64_t) },
};
// Each row pairs the offset of a buffer pointer with the offset of its length; the length is taken
// from the record itself, not from the stream.
const link_blob_var_field record_var_fields[] = {
    { offsetof(cached_record, first), offsetof(cached_record, first_length) },
    { offsetof(cached_record, second), offsetof(cached_record, second_length) },
};

} // namespace

TEST_F(link_test, field_tables_round_trip)
{
    cmem_heap *heap = &ctx->cpom.heap;
    cached_record in = { 7, 0x1122334455667788ull, 9, cmem_heap_alloc(heap, 5), 5, nullptr, 0 };
    memcpy(in.first, "hello", 5);
    link_blob_writer *writer = link_blob_writer_create(heap, 64);
    ASSERT_EQ(link_blob_write_fields(writer, &in, record_fields, 5), 1);
    ASSERT_EQ(link_blob_write_var_fields(writer, &in, record_var_fields, 2), 1);
    size_t size;
    const void *data = link_blob_writer_data(writer, &size);
    // The 29 bytes of fixed fields and the 5 of "hello" make 34; the null buffer adds nothing, and
    // no extra length is written in front of a buffer.
    EXPECT_EQ(size, 4u + 8 + 1 + 8 + 8 + 5);

    /* Reading restores the fields; the zero-length field's old buffer is
     * freed and it ends up null. */
    cached_record out = { 0, 0, 0, cmem_heap_alloc(heap, 3), 0, cmem_heap_alloc(heap, 3), 0 };
    link_blob_reader *reader = link_blob_reader_create(heap, data, size);
    // This sets first_length to 5 and second_length to 0, which the variable read below relies on.
    ASSERT_EQ(link_blob_read_fields(reader, &out, record_fields, 5), 1);
    EXPECT_EQ(out.a, 7u);
    EXPECT_EQ(out.b, 0x1122334455667788ull);
    EXPECT_EQ(out.c, 9);
    ASSERT_EQ(link_blob_read_var_fields(reader, heap, &out, record_var_fields, 2), 1);
    ASSERT_NE(out.first, nullptr);
    EXPECT_EQ(memcmp(out.first, "hello", 5), 0);
    EXPECT_EQ(out.second, nullptr);
    EXPECT_EQ(link_blob_read_fields(reader, &out, nullptr, 0), 1); /* an empty table */
    link_blob_reader_destroy(reader);
    // The buffers a read allocates belong to the record's owner and are freed here with the heap
    // they came from.
    cmem_heap_free(out.first);
    cmem_heap_free(in.first);

    /* A writer too small reports it. */
    link_blob_writer *small = link_blob_writer_create(heap, 10);
    // Four of the 10 bytes go to the first field, and the 8-byte second one no longer fits in the
    // remaining 6.
    EXPECT_EQ(link_blob_write_fields(small, &in, record_fields, 5), 0);
    link_blob_writer_destroy(small);
    link_blob_writer_destroy(writer);
}

TEST_F(link_test, short_reads_leave_the_record_as_it_was)
{
    cmem_heap *heap = &ctx->cpom.heap;
    const uint8_t bytes[12] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 };

    cached_record record = {};
    record.a = 0xaaaa;
    link_blob_reader *reader = link_blob_reader_create(heap, bytes, sizeof(bytes));
    // The table needs 29 bytes and 12 are there. The first field alone could be read, yet it must
    // keep 0xaaaa, so values may be stored just when the whole table is available.
    EXPECT_EQ(link_blob_read_fields(reader, &record, record_fields, 5), 0);
    EXPECT_EQ(record.a, 0xaaaau);
    link_blob_reader_destroy(reader);

    struct var_case {
        const char *name;
        uint64_t first_length, second_length;
        int fail_alloc;
    };
    // In the first case the 4 bytes fit but 4 + 9 = 13 exceeds the 12 available, so the first
    // buffer must not be replaced either. In the last case 4 + 4 = 8 bytes are available, so the
    // forced allocation failure is the sole reason to fail.
    const var_case cases[] = {
        { "second_runs_short", 4, 9, 0 },
        { "first_runs_short", 13, 0, 0 },
        { "length_past_32_bits", 0x100000004ull, 0, 0 }, /* cut to 4 on i386 */
        { "buffer_allocation_fails", 4, 4, 3 },
    };
    for (const var_case &c : cases) {
        void *first = cmem_heap_alloc(heap, 1), *second = cmem_heap_alloc(heap, 1);
        record = { 0, 0, 0, first, c.first_length, second, c.second_length };
        reader = link_blob_reader_create(heap, bytes, sizeof(bytes));
        // Set after the reader exists, so the count covers allocations made by the read alone; it
        // is reset right afterwards to keep the next case's setup working.
        linkp_fail_alloc = c.fail_alloc;
        EXPECT_EQ(link_blob_read_var_fields(reader, heap, &record, record_var_fields, 2), 0) << c.name;
        linkp_fail_alloc = 0;
        // The pointers must be the very ones put in, since the test frees them itself; a buffer
        // released by the failed read would be freed twice.
        EXPECT_EQ(record.first, first) << c.name;
        EXPECT_EQ(record.second, second) << c.name;
        link_blob_reader_destroy(reader);
        cmem_heap_free(first);
        cmem_heap_free(second);
    }
}

TEST(link_cache_key, build_identifier)
{
    ASSERT_EQ(strlen(link_build_id), 32u);
    for (const char *p = link_build_id; *p; ++p)
        EXPECT_TRUE(isdigit((unsigned char)*p) || (*p >= 'a' && *p <= 'f')) << link_build_id;

    /* The key gets exactly the identifier's 32 characters. */
    sha1_state with, expected;
    sha1_init(&with);
    // Some data goes in first, so the test also shows that the identifier is appended to the
    // running hash and does not restart it.
    sha1_update(&with, "key", 3);
    link_cache_key_add_build_id(&with);
    sha1_final(&with);
    sha1_init(&expected);
    sha1_update(&expected, "key", 3);
    sha1_update(&expected, link_build_id, 32);
    sha1_final(&expected);
    // These are the first and last of the five words of a SHA-1 result; an extra byte such as the
    // string's terminator would change them.
    EXPECT_EQ(with.h0, expected.h0);
    EXPECT_EQ(with.h4, expected.h4);
}

/* The cache digest's values are part of every stored blob: fixed answers
 * over whole 32-byte rounds, a tail of each length and an empty input, so
 * that a faster form of the function can only keep them. Any change
 * inside one 8-byte word changes the digest. */
TEST(link_cache_digest, keeps_its_values_and_sees_every_word)
{
    std::vector<uint8_t> bytes(1000);
    // Multiplying by 37 alone would repeat every 256 bytes; the second term breaks that, so byte
    // 256 is 8 where byte 0 is 0.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = (uint8_t)(i * 37u + (i >> 5));
    // The sizes sit on and around the 32-byte rounds: 31, 32 and 33, then 63 and 64, so an error
    // at a round's edge shows up.
    const struct {
        size_t size;
        uint64_t digest;
    } cases[] = {
        { 0, 0x2e2f583ee8c42cd2ull },   { 1, 0x78a11b85f551c526ull },   { 7, 0x6b3005ef68d275e7ull },
        { 8, 0x8a3e48ba574661a7ull },   { 9, 0xd75e7515a29637c5ull },   { 31, 0x52ed3eb3dd21b7d1ull },
        { 32, 0x621b791cce6c1699ull },  { 33, 0xa1f0ad27349e8670ull },  { 63, 0x990c8193a9495498ull },
        { 64, 0xbcb3032fe14d9688ull },  { 100, 0x95ad3971365b3a3bull }, { 1000, 0xf7f6f49abfa06653ull },
    };
    for (const auto &c : cases)
        EXPECT_EQ(link_cache_digest(bytes.data(), c.size), c.digest) << c.size << " bytes";

    // 100 bytes are three whole rounds and a 4-byte tail, so the flips below reach both parts of
    // the function.
    const uint64_t whole = link_cache_digest(bytes.data(), 100);
    for (size_t at = 0; at < 100; ++at)
        for (uint8_t flip : { 0x01, 0x80 }) {
            // Flips the lowest or the highest bit of one byte; the same XOR afterwards restores
            // it, so each digest differs from the reference input by a single bit.
            bytes[at] ^= flip;
            EXPECT_NE(link_cache_digest(bytes.data(), 100), whole) << "byte " << at;
            bytes[at] ^= flip;
        }
}
