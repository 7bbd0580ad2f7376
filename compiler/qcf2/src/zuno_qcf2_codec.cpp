/* What the generated reader and writer share: opening nested blocks with
 * their tag and size checks, allocating records and arrays, reserved bytes,
 * padded byte arrays, and bulk payload writes.
 *
 * The reader runs on application data (program binaries, pipeline caches,
 * OpenCL binaries): every size and count is checked against the bytes that
 * are actually left before anything is allocated or read. */
#include <stdint.h>
#include <string.h>

#include "compiler/qcf2/src/zuno_qcf2_priv.h"
#include "cutils/cstr/zuno_cutils_cstr.h"

// Opens nested blocks, allocates what they hold and moves payload bytes for the generated reader
// and writer, reporting failures through cmpbe_chunkp_fail. An open call holds the block's size
// against a minimum and then hands out a substream of that size for the block's own reads. Records
// and arrays come from cmpbe_chunkp_alloc, which goes through the stream's allocator and clears
// the memory; nothing here frees it. A nonzero result from a lower call is passed up at once and
// unchanged.
int cmpbe_chunkp_fail_tag(cmpbe_chunk_stream *stream, int code, const char *format, uint32_t tag)
{
    char name[5];
    memcpy(name, &tag, 4);
    name[4] = '\0';
    char message[128];
    (void)cutils_cstr_snprintf(message, sizeof(message), format, name);
    return cmpbe_chunkp_fail(stream, code, message);
}

// Gives 0 instead of a wrapped difference when the position has passed the available count; a
// wrapped value near 4 GiB would let oversized arrays through the check in
// cmpbe_chunkp_alloc_array.
static uint32_t qcf2p_left(const cmpbe_chunk_stream *stream)
{
    return stream->position <= stream->available ? stream->available - stream->position : 0;
}

void *cmpbe_chunkp_alloc(cmpbe_chunk_stream *stream, uint64_t bytes)
{
    // Matters where size_t has 32 bits: a request for 0x100000010 bytes would be cut to 16 by the
    // cast below.
    if (bytes > SIZE_MAX)
        return nullptr;
    void *p = stream->malloc(stream->user_data, static_cast<size_t>(bytes));
    // After a failure halfway through a record, the fields not yet read hold null pointers and
    // zero counts.
    if (p)
        memset(p, 0, static_cast<size_t>(bytes));
    return p;
}

int cmpbe_chunkp_open_block(cmpbe_chunk_stream *stream, cmpbe_chunk_stream *sub, uint32_t tag,
                            uint32_t min, uint32_t *size)
{
    uint32_t found;
    int rc = cmpbe_chunk_read_header(stream, &found, size);
    if (rc)
        return rc;
    if (found != tag)
        return cmpbe_chunkp_fail_tag(stream, CMPBE_CHUNK_INVALID, "Unexpected block type (was expecting %s)", tag);
    if (*size < min)
        return cmpbe_chunkp_fail_tag(stream, CMPBE_CHUNK_INVALID,
                                     "Reported size for block %s is smaller than expected", tag);
    return cmpbe_chunk_set_substream(stream, sub, *size);
}

// The record is stored in *out before the size is checked, so after a size failure the caller's
// tree already points to a zeroed record. cmpbe_chunkp_open_member checks first and leaves *out
// untouched in that case.
int cmpbe_chunkp_open_optional(cmpbe_chunk_stream *stream, cmpbe_chunk_stream *sub, void **out,
                               size_t record_size, uint32_t tag, uint32_t size, uint32_t min)
{
    void *record = cmpbe_chunkp_alloc(stream, record_size);
    if (!record)
        return cmpbe_chunkp_fail_tag(stream, CMPBE_CHUNK_OUT_OF_MEMORY, "Could not allocate memory for block %s",
                                     tag);
    *out = record;
    if (size < min)
        return cmpbe_chunkp_fail_tag(stream, CMPBE_CHUNK_INVALID,
                                     "Reported size for block %s is smaller than expected", tag);
    return cmpbe_chunk_set_substream(stream, sub, size);
}

int cmpbe_chunkp_open_member(cmpbe_chunk_stream *stream, cmpbe_chunk_stream *sub, void **out,
                             size_t record_size, uint32_t tag, uint32_t size, uint32_t min)
{
    if (size < min)
        return cmpbe_chunkp_fail_tag(stream, CMPBE_CHUNK_INVALID,
                                     "Reported size for block %s is smaller than expected", tag);
    void *record = cmpbe_chunkp_alloc(stream, record_size);
    if (!record)
        return cmpbe_chunkp_fail_tag(stream, CMPBE_CHUNK_OUT_OF_MEMORY,
                                     "Could not allocate memory for optional_block %s", tag);
    *out = record;
    return cmpbe_chunk_set_substream(stream, sub, size);
}

int cmpbe_chunkp_alloc_array(cmpbe_chunk_stream *stream, void **out, uint32_t count,
                             size_t record_size, uint32_t tag, uint32_t element_min)
{
    // element_min is the least an element takes in the stream, so count 5 with a minimum of 16
    // needs 80 bytes and is refused when 64 are left. The product is formed in 64 bits because
    // 0x10000000 * 16 would wrap to 0 in 32.
    if (static_cast<uint64_t>(count) * element_min > qcf2p_left(stream))
        return cmpbe_chunkp_fail_tag(stream, CMPBE_CHUNK_INVALID,
                                     "Array of %s blocks is longer than the block that holds it", tag);
    // A count of zero passes the check above and asks the allocator for zero bytes, so an
    // allocator that answers null to that turns an empty array into an out-of-memory failure.
    void *array = cmpbe_chunkp_alloc(stream, static_cast<uint64_t>(count) * record_size);
    if (!array)
        return cmpbe_chunkp_fail_tag(stream, CMPBE_CHUNK_OUT_OF_MEMORY, "Could not allocate memory for block %s",
                                     tag);
    *out = array;
    return CMPBE_CHUNK_OK;
}

int cmpbe_chunkp_read_reserved8(cmpbe_chunk_stream *stream)
{
    uint8_t v;
    int rc = cmpbe_chunk_read_u8(stream, &v);
    if (rc)
        return rc;
    return v ? cmpbe_chunkp_fail(stream, CMPBE_CHUNK_INVALID, "Padding is not set to zero in field 'reserved'")
             : CMPBE_CHUNK_OK;
}

int cmpbe_chunkp_read_reserved16(cmpbe_chunk_stream *stream)
{
    uint16_t v;
    int rc = cmpbe_chunk_read_u16(stream, &v);
    if (rc)
        return rc;
    return v ? cmpbe_chunkp_fail(stream, CMPBE_CHUNK_INVALID, "Padding is not set to zero in field 'reserved'")
             : CMPBE_CHUNK_OK;
}

int cmpbe_chunkp_read_u8_array(cmpbe_chunk_stream *stream, void **out, uint32_t count,
                               uint32_t element_size, const char *padding_message)
{
    // The buffer is sized for the widened elements while the stream supplies one byte for each:
    // count 5 with element_size 4 takes 20 bytes of memory and 5 of input.
    int rc = cmpbe_chunk_read_binary(stream, static_cast<uint64_t>(element_size) * count, count, out);
    if (rc)
        return rc;
    if (element_size == 4 && *out) {
        /* Widen from the back: element i's 4 bytes start at 4 * i >= i, so
         * the bytes still to be widened are never overwritten. */
        uint8_t *bytes = static_cast<uint8_t *>(*out);
        uint32_t *wide = static_cast<uint32_t *>(*out);
        for (uint32_t i = count; i-- > 0;)
            wide[i] = bytes[i];
    }
    // Padding runs to the stream's next multiple of 4, whatever the element size: five bytes read
    // from position 8 end at 13, so three zero bytes must follow.
    while (stream->position % 4 != 0) {
        uint8_t pad;
        rc = cmpbe_chunk_read_u8(stream, &pad);
        if (rc)
            return rc;
        if (pad)
            return cmpbe_chunkp_fail(stream, CMPBE_CHUNK_INVALID, padding_message);
    }
    return CMPBE_CHUNK_OK;
}

int cmpbe_chunkp_check_version(cmpbe_chunk_stream *stream, uint32_t version, uint32_t expected)
{
    if (version == expected)
        return CMPBE_CHUNK_OK;
    char message[80];
    (void)cutils_cstr_snprintf(message, sizeof(message), "Binary version (%d) differs from expected (%u)",
                               static_cast<int>(version), expected);
    return cmpbe_chunkp_fail(stream, CMPBE_CHUNK_INVALID, message);
}

int cmpbe_chunkp_write_bytes(cmpbe_chunk_stream *stream, const uint8_t *data, uint32_t count)
{
    while (count) {
        // Asking for a single byte is enough, since each round copies whatever fits and the loop
        // comes back for the rest. A successful call must leave at least one byte of room, or the
        // loop would not advance.
        int rc = cmpbe_allocate_if_needed(stream, 1);
        if (rc)
            return rc;
        uint32_t room = stream->allocated - stream->position;
        uint32_t n = count < room ? count : room;
        memcpy(stream->data + stream->position, data, n);
        stream->position += n;
        stream->available = stream->position;
        data += n;
        count -= n;
    }
    return CMPBE_CHUNK_OK;
}

int cmpbe_chunkp_write_zeros(cmpbe_chunk_stream *stream, uint32_t count)
{
    for (; count; --count) {
        int rc = cmpbe_chunk_write_u8(stream, 0);
        if (rc)
            return rc;
    }
    return CMPBE_CHUNK_OK;
}
