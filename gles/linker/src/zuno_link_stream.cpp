/* The pieces the binary caches build their blobs from: a bounded reader and
 * writer over memory, serialisers driven by tables of a record's fields,
 * and the build's contribution to every cache key. Blobs come from the
 * application, so every length read from one is checked against the bytes
 * that are left before anything is allocated or copied. */
#include <string.h>

#include "gles/linker/src/zuno_link_priv.h"
#include "gles/linker/zuno_link_build_id.h"

static_assert(sizeof(LINK_BUILD_ID) == 33, "the build identifier has 32 characters");
const char link_build_id[33] = LINK_BUILD_ID;

void link_cache_key_add_build_id(sha1_state *state)
{
    sha1_update(state, link_build_id, 32);
}

/* ---- Reader and writer ---- */

void link_cache_key_finish(sha1_state *state, uint8_t key[LINK_CACHE_KEY_SIZE])
{
    sha1_final(state);
    const uint32_t words[5] = { state->h0, state->h1, state->h2, state->h3, state->h4 };
    memcpy(key, words, LINK_CACHE_KEY_SIZE);
}

link_blob_reader *link_blob_reader_create(cmem_heap *heap, const void *data, size_t size)
{
    link_blob_reader *reader = static_cast<link_blob_reader *>(linkp_heap_alloc(heap, sizeof(link_blob_reader)));
    if (!reader)
        return nullptr;
    reader->cursor = static_cast<const uint8_t *>(data);
    reader->end = reader->cursor + (data ? size : 0);
    return reader;
}

size_t link_blob_reader_remaining(const link_blob_reader *reader)
{
    return (size_t)(reader->end - reader->cursor);
}

size_t link_blob_read(link_blob_reader *reader, void *destination, size_t n)
{
    const size_t left = link_blob_reader_remaining(reader);
    const size_t count = n < left ? n : left;
    if (count)
        memcpy(destination, reader->cursor, count);
    reader->cursor += count;
    return count;
}

void link_blob_reader_destroy(link_blob_reader *reader)
{
    cmem_heap_free(reader);
}

static uint8_t *linkp_writer_area(const link_blob_writer *writer)
{
    return reinterpret_cast<uint8_t *>(const_cast<link_blob_writer *>(writer) + 1);
}

link_blob_writer *link_blob_writer_create(cmem_heap *heap, size_t capacity)
{
    if (capacity > SIZE_MAX - sizeof(link_blob_writer))
        return nullptr;
    link_blob_writer *writer =
        static_cast<link_blob_writer *>(linkp_heap_alloc(heap, sizeof(link_blob_writer) + capacity));
    if (!writer)
        return nullptr;
    writer->cursor = linkp_writer_area(writer);
    writer->end = writer->cursor + capacity;
    return writer;
}

size_t link_blob_write(link_blob_writer *writer, const void *source, size_t n)
{
    if (n == 0)
        return 0;
    const size_t room = (size_t)(writer->end - writer->cursor);
    const size_t count = n < room ? n : room;
    memcpy(writer->cursor, source, count);
    writer->cursor += count;
    return count;
}

const void *link_blob_writer_data(const link_blob_writer *writer, size_t *size)
{
    *size = (size_t)(writer->cursor - linkp_writer_area(writer));
    return linkp_writer_area(writer);
}

void link_blob_writer_destroy(link_blob_writer *writer)
{
    cmem_heap_free(writer);
}

/* ---- Field tables ---- */

int link_blob_write_fields(link_blob_writer *writer, const void *record, const link_blob_field *fields, uint32_t count)
{
    const uint8_t *base = static_cast<const uint8_t *>(record);
    uint64_t expected = 0, written = 0;
    for (uint32_t i = 0; i < count; ++i) {
        expected += fields[i].size;
        written += link_blob_write(writer, base + fields[i].offset, (size_t)fields[i].size);
    }
    return written == expected;
}

int link_blob_read_fields(link_blob_reader *reader, void *record, const link_blob_field *fields, uint32_t count)
{
    uint64_t expected = 0;
    for (uint32_t i = 0; i < count; ++i)
        expected += fields[i].size;
    /* All or nothing: a short blob leaves the record as it was. */
    if (expected > link_blob_reader_remaining(reader))
        return 0;
    uint8_t *base = static_cast<uint8_t *>(record);
    for (uint32_t i = 0; i < count; ++i)
        link_blob_read(reader, base + fields[i].offset, (size_t)fields[i].size);
    return 1;
}

static uint64_t linkp_field_length(const void *record, const link_blob_var_field &field)
{
    uint64_t length;
    memcpy(&length, static_cast<const uint8_t *>(record) + field.length_offset, sizeof(length));
    return length;
}

static void *linkp_field_pointer(const void *record, const link_blob_var_field &field)
{
    void *pointer;
    memcpy(&pointer, static_cast<const uint8_t *>(record) + field.pointer_offset, sizeof(pointer));
    return pointer;
}

int link_blob_write_var_fields(link_blob_writer *writer, const void *record, const link_blob_var_field *fields,
                               uint32_t count)
{
    uint64_t expected = 0, written = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t length = linkp_field_length(record, fields[i]);
        if (length > SIZE_MAX) /* cannot be a buffer of this address space */
            return 0;
        expected += length;
        written += link_blob_write(writer, linkp_field_pointer(record, fields[i]), (size_t)length);
    }
    return written == expected;
}

int link_blob_read_var_fields(link_blob_reader *reader, cmem_heap *heap, void *record,
                              const link_blob_var_field *fields, uint32_t count)
{
    if (count == 0)
        return 1;
    /* Every length must fit in what is left before anything is allocated. */
    uint64_t left = link_blob_reader_remaining(reader);
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t length = linkp_field_length(record, fields[i]);
        if (length > left)
            return 0;
        left -= length;
    }
    void **fresh = static_cast<void **>(linkp_heap_alloc(heap, (size_t)count * sizeof(void *)));
    if (!fresh)
        return 0;
    memset(fresh, 0, (size_t)count * sizeof(void *));
    for (uint32_t i = 0; i < count; ++i) {
        const size_t length = (size_t)linkp_field_length(record, fields[i]);
        if (length == 0)
            continue;
        fresh[i] = linkp_heap_alloc(heap, length);
        if (!fresh[i]) {
            for (uint32_t j = 0; j < i; ++j)
                cmem_heap_free(fresh[j]);
            cmem_heap_free(fresh);
            return 0;
        }
        link_blob_read(reader, fresh[i], length);
    }
    uint8_t *base = static_cast<uint8_t *>(record);
    for (uint32_t i = 0; i < count; ++i) {
        cmem_heap_free(linkp_field_pointer(record, fields[i]));
        memcpy(base + fields[i].pointer_offset, &fresh[i], sizeof(void *));
    }
    cmem_heap_free(fresh);
    return 1;
}

/* The digest of cached bytes (program containers, shader entries): it
 * reads every byte once at two multiplies a word, where SHA-1 costs
 * several times that. Each step is a bijection of its lane for a fixed
 * word and of the word for a fixed lane, and the lanes are joined the same
 * way, so any change confined to one 8-byte word always changes the
 * digest; other damage goes unseen with odds of 2^-64. The digest guards against a
 * damaged cache, not a hostile one: whoever can write the blobs can write
 * the digests, and containers are parsed as outside input either way. */
static inline uint64_t linkp_digest_step(uint64_t lane, uint64_t word)
{
    lane = (lane ^ word) * 0x9E3779B97F4A7C15ull;
    lane = (lane << 31) | (lane >> 33);
    return lane * 0xC2B2AE3D27D4EB4Full;
}

static inline uint64_t linkp_digest_word(const uint8_t *bytes)
{
    uint64_t word;
    memcpy(&word, bytes, 8); /* host order, as every field of the blob */
    return word;
}

uint64_t link_cache_digest(const void *data, uint64_t size)
{
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    /* Four lanes in locals, not an array, so that they stay in registers:
     * a hit digests its record and containers, some 20 KiB, and an array
     * the loop indexes went through memory at every word. */
    uint64_t lane0 = 0x243F6A8885A308D3ull, lane1 = 0x13198A2E03707344ull, lane2 = 0xA4093822299F31D0ull,
             lane3 = 0x082EFA98EC4E6C89ull;
    uint64_t n = size;
    for (; n >= 32; n -= 32, bytes += 32) {
        lane0 = linkp_digest_step(lane0, linkp_digest_word(bytes));
        lane1 = linkp_digest_step(lane1, linkp_digest_word(bytes + 8));
        lane2 = linkp_digest_step(lane2, linkp_digest_word(bytes + 16));
        lane3 = linkp_digest_step(lane3, linkp_digest_word(bytes + 24));
    }
    /* The tail: whole words and the last partial one, zero-filled, into
     * the lanes in order. */
    uint64_t *const tail[4] = { &lane0, &lane1, &lane2, &lane3 };
    for (uint32_t i = 0; n; ++i) {
        uint64_t word = 0;
        const uint64_t take = n < 8 ? n : 8;
        memcpy(&word, bytes, (size_t)take);
        *tail[i] = linkp_digest_step(*tail[i], word);
        bytes += take;
        n -= take;
    }
    uint64_t digest = linkp_digest_step(lane0, size);
    digest = linkp_digest_step(digest, lane1);
    digest = linkp_digest_step(digest, lane2);
    digest = linkp_digest_step(digest, lane3);
    digest ^= digest >> 29;
    return digest;
}
