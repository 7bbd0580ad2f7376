/* The container's byte streams: set-up, aligned little-endian integers,
 * block headers, sub-streams, byte and string payloads, and the output
 * buffer's growth.
 *
 * Input comes from application buffers at any address, and the 32-bit
 * target may trap on unaligned access, so every load and store goes through
 * memcpy; alignment rules are checked on offsets, never on addresses. */
#include <limits.h>
#include <stdint.h>
#include <string.h>

#include "cdbg/zuno_cdbg.h"
#include "cutils/cstr/zuno_cutils_cstr.h"
#include "compiler/qcf2/src/zuno_qcf2_priv.h"

/* Messages for input that runs past its range or is misaligned; only the
 * short-header message is fixed by the format's users. */
#define QCF2P_MSG_PAST_END "Field extends past the end of its block"
#define QCF2P_MSG_MISALIGNED "Field lies on a misaligned offset"
#define QCF2P_MSG_SUB_PAST_END "Block extends past the end of its enclosing block"

/* A fresh output stream's capacity; growth multiplies it by four, and the
 * capacity is a u32, so the largest is 1 GiB. */
#define QCF2P_INITIAL_CAPACITY 256u

void cmpbe_chunkp_assert_fail(const char *file, int line, const char *function, const char *expression)
{
    char location[128];
    (void)cutils_cstr_snprintf(location, sizeof(location), "In file: compiler/qcf2/src/%s  line: %d", file, line);
    cdbg_print_error(CDBG_CHANNEL_ERROR, "ASSERT", "COMP", location, function, "Assertion failed: %s",
                     expression);
    cdbg_fatal_abort();
}

int cmpbe_chunkp_fail(cmpbe_chunk_stream *stream, int code, const char *message)
{
    if (stream->report_error)
        stream->report_error(stream, code, message);
    return code;
}

/* ---- set-up ---- */

int cmpbe_chunk_stream_init(cmpbe_chunk_stream *stream, void *(*f_malloc)(void *, size_t),
                            void (*f_free)(void *, void *),
                            void (*report_error)(cmpbe_chunk_stream *, int, const char *))
{
    CMPBE_CHUNK_ASSERT(stream, "stream");
    CMPBE_CHUNK_ASSERT(f_malloc, "f_malloc");
    stream->malloc = f_malloc;
    stream->free = f_free;
    stream->report_error = report_error;
    uint8_t *data = static_cast<uint8_t *>(f_malloc(stream->user_data, QCF2P_INITIAL_CAPACITY));
    if (!data)
        return CMPBE_CHUNK_OUT_OF_MEMORY;
    stream->data = data;
    stream->allocated = QCF2P_INITIAL_CAPACITY;
    stream->available = 0;
    stream->position = 0;
    stream->skip_interface_tables = 0;
    stream->skip_uniform_table = 0;
    return CMPBE_CHUNK_OK;
}

void cmpbe_chunk_read_stream_init(cmpbe_chunk_stream *stream, void *(*f_malloc)(void *, size_t),
                                  void (*f_free)(void *, void *),
                                  void (*report_error)(cmpbe_chunk_stream *, int, const char *),
                                  const void *data, size_t size)
{
    stream->malloc = f_malloc;
    stream->free = f_free;
    stream->report_error = report_error;
    /* The reader never writes through data; the field is shared with output. */
    stream->data = static_cast<uint8_t *>(const_cast<void *>(data));
    uint32_t clamped = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
    stream->allocated = clamped;
    stream->available = clamped;
    stream->position = 0;
    stream->skip_interface_tables = 0;
    stream->skip_uniform_table = 0;
}

void cmpbe_chunk_stream_destroy(cmpbe_chunk_stream *stream)
{
    CMPBE_CHUNK_ASSERT(stream->free, "stream->free");
    if (stream->allocated != 0)
        stream->free(stream->user_data, stream->data);
}

/* ---- reading ---- */

/* Whether `width` bytes at the position lie inside the range; reports when not. */
static int qcf2p_check_field(cmpbe_chunk_stream *stream, uint32_t width)
{
    if (stream->position % width != 0)
        return cmpbe_chunkp_fail(stream, CMPBE_CHUNK_INVALID, QCF2P_MSG_MISALIGNED);
    if (stream->position > stream->available || stream->available - stream->position < width)
        return cmpbe_chunkp_fail(stream, CMPBE_CHUNK_INVALID, QCF2P_MSG_PAST_END);
    return CMPBE_CHUNK_OK;
}

int cmpbe_chunk_read_u8(cmpbe_chunk_stream *stream, uint8_t *out)
{
    int rc = qcf2p_check_field(stream, 1);
    if (rc)
        return rc;
    *out = stream->data[stream->position];
    stream->position += 1;
    return CMPBE_CHUNK_OK;
}

int cmpbe_chunk_read_u16(cmpbe_chunk_stream *stream, uint16_t *out)
{
    int rc = qcf2p_check_field(stream, 2);
    if (rc)
        return rc;
    memcpy(out, stream->data + stream->position, sizeof(*out));
    stream->position += 2;
    return CMPBE_CHUNK_OK;
}

int cmpbe_chunk_read_u32(cmpbe_chunk_stream *stream, uint32_t *out)
{
    int rc = qcf2p_check_field(stream, 4);
    if (rc)
        return rc;
    memcpy(out, stream->data + stream->position, sizeof(*out));
    stream->position += 4;
    return CMPBE_CHUNK_OK;
}

int cmpbe_chunk_read_header(cmpbe_chunk_stream *stream, uint32_t *tag, uint32_t *size)
{
    if (stream->position == stream->available) {
        *tag = 0;
        *size = 0;
        return CMPBE_CHUNK_OK;
    }
    if (stream->position > stream->available || stream->available - stream->position < 8)
        return cmpbe_chunkp_fail(stream, CMPBE_CHUNK_INVALID, "Stream truncated");
    int rc = cmpbe_chunk_read_u32(stream, tag);
    if (rc)
        return rc;
    return cmpbe_chunk_read_u32(stream, size);
}

int cmpbe_chunk_set_substream(cmpbe_chunk_stream *src, cmpbe_chunk_stream *sub, uint32_t sub_size)
{
    if (src->position > src->available || src->available - src->position < sub_size)
        return cmpbe_chunkp_fail(src, CMPBE_CHUNK_INVALID, QCF2P_MSG_SUB_PAST_END);
    *sub = *src;
    sub->available = src->position + sub_size;
    src->position += sub_size;
    return CMPBE_CHUNK_OK;
}

/* Checks that `length` bytes remain, then copies them into `alloc_size` new
 * bytes. Checking first keeps a forged count in outside input from making
 * the caller's allocator reserve gigabytes for bytes that are not there. */
static int qcf2p_copy_payload(cmpbe_chunk_stream *stream, uint64_t alloc_size, uint64_t length, void **out)
{
    if (stream->position > stream->available || stream->available - stream->position < length)
        return cmpbe_chunkp_fail(stream, CMPBE_CHUNK_INVALID, "Could not read entire binary chunk");
    void *copy = nullptr;
    if (alloc_size <= SIZE_MAX)
        copy = stream->malloc(stream->user_data, static_cast<size_t>(alloc_size));
    if (!copy)
        return cmpbe_chunkp_fail(stream, CMPBE_CHUNK_OUT_OF_MEMORY, "Could not allocate memory for binary");
    memcpy(copy, stream->data + stream->position, static_cast<size_t>(length));
    stream->position += static_cast<uint32_t>(length);
    *out = copy;
    return CMPBE_CHUNK_OK;
}

int cmpbe_chunk_read_binary(cmpbe_chunk_stream *stream, uint64_t alloc_size, uint64_t length, void **out)
{
    if (alloc_size == 0 || length == 0) {
        *out = nullptr;
        return CMPBE_CHUNK_OK;
    }
    /* A copy is never longer than its allocation. */
    CMPBE_CHUNK_ASSERT(length <= alloc_size, "length <= alloc_size");
    return qcf2p_copy_payload(stream, alloc_size, length, out);
}

int cmpbe_chunk_read_stri_data(cmpbe_chunk_stream *stream, cmpbe_chunk_STRI *stri, uint32_t length)
{
    static const char not_terminated[] = "Data for binary 'stri' was not null-terminated";
    if (length == 0)
        return cmpbe_chunkp_fail(stream, CMPBE_CHUNK_INVALID, not_terminated);
    void *copy;
    int rc = qcf2p_copy_payload(stream, length, length, &copy);
    if (rc)
        return rc;
    stri->data = static_cast<uint8_t *>(copy);
    if (stri->data[length - 1] != 0)
        return cmpbe_chunkp_fail(stream, CMPBE_CHUNK_INVALID, not_terminated);
    stri->size = static_cast<uint32_t>(strlen(reinterpret_cast<const char *>(stri->data)));
    return CMPBE_CHUNK_OK;
}

/* ---- writing ---- */

int cmpbe_chunkp_reserve(cmpbe_chunk_stream *stream, uint32_t bytes)
{
    CMPBE_CHUNK_ASSERT(stream->position <= stream->allocated, "stream->position <= stream->allocated");
    const uint64_t needed = static_cast<uint64_t>(stream->position) + bytes;
    if (needed <= stream->allocated)
        return CMPBE_CHUNK_OK;
    /* Four times the size, as often as it takes, in one allocation. */
    uint64_t old_size = stream->allocated;
    uint64_t new_size = old_size;
    while (new_size < needed)
        new_size = new_size * 4 > new_size + 4 ? new_size * 4 : new_size + 4;
    uint8_t *data = nullptr;
    if (new_size <= UINT32_MAX)
        data = static_cast<uint8_t *>(stream->malloc(stream->user_data, static_cast<size_t>(new_size)));
    if (!data)
        return cmpbe_chunkp_fail(stream, CMPBE_CHUNK_OUT_OF_MEMORY, "Could not expand memory buffer");
    if (old_size)
        memcpy(data, stream->data, static_cast<size_t>(old_size));
    if (stream->free && old_size)
        stream->free(stream->user_data, stream->data);
    stream->data = data;
    stream->allocated = static_cast<uint32_t>(new_size);
    return CMPBE_CHUNK_OK;
}

int cmpbe_allocate_if_needed(cmpbe_chunk_stream *stream, uint32_t width)
{
    /* No write is wider than 4 bytes, so one growth always suffices. */
    return cmpbe_chunkp_reserve(stream, width);
}

int cmpbe_chunk_write_u8(cmpbe_chunk_stream *stream, uint8_t value)
{
    int rc = cmpbe_allocate_if_needed(stream, 1);
    if (rc)
        return rc;
    stream->data[stream->position] = value;
    stream->position += 1;
    stream->available = stream->position;
    return CMPBE_CHUNK_OK;
}

int cmpbe_chunk_write_u16(cmpbe_chunk_stream *stream, uint16_t value)
{
    CMPBE_CHUNK_ASSERT(stream->position % 2 == 0, "stream->position % 2 == 0");
    int rc = cmpbe_allocate_if_needed(stream, 2);
    if (rc)
        return rc;
    memcpy(stream->data + stream->position, &value, sizeof(value));
    stream->position += 2;
    stream->available = stream->position;
    return CMPBE_CHUNK_OK;
}

int cmpbe_chunk_write_u32(cmpbe_chunk_stream *stream, uint32_t value)
{
    CMPBE_CHUNK_ASSERT(stream->position % 4 == 0, "stream->position % 4 == 0");
    int rc = cmpbe_allocate_if_needed(stream, 4);
    if (rc)
        return rc;
    memcpy(stream->data + stream->position, &value, sizeof(value));
    stream->position += 4;
    stream->available = stream->position;
    return CMPBE_CHUNK_OK;
}
