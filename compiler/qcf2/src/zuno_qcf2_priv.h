/* What the container code's files share (the stream primitives and the
 * generated reader, writer and size functions).
 *
 * Lock order: none; the container code holds no locks and no global state. */
#ifndef ZUNO_QCF2_PRIV_H
#define ZUNO_QCF2_PRIV_H

#include "compiler/qcf2/zuno_qcf2.h"
#include "cutils/cstr/zuno_cutils_cstr.h"

/* Reports a broken precondition of the caller and ends the process. */
[[noreturn]] void cmpbe_chunkp_assert_fail(const char *file, int line, const char *function,
                                           const char *expression);

/* Programming errors (never malformed input) end the process, in every build. */
#define CMPBE_CHUNK_ASSERT(expr, text)                                               \
    do {                                                                             \
        if (__builtin_expect(!(expr), 0))                                            \
            cmpbe_chunkp_assert_fail(__FILE_NAME__, __LINE__, __func__, text);       \
    } while (0)

/* The format is little-endian and the code loads arrays of integers in one
 * piece, so it is built for little-endian hosts only. */
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "little-endian host");

/* Every step's status is checked; the first failure ends the call with its
 * code (the generated code's shape). */
#define QCF2_TRY(expr)            \
    do {                          \
        int qcf2_rc_ = (expr);    \
        if (qcf2_rc_)             \
            return qcf2_rc_;      \
    } while (0)

/* Reports a failure through the stream's callback (when set) and returns its code. */
int cmpbe_chunkp_fail(cmpbe_chunk_stream *stream, int code, const char *message);
/* The same with the message formatted around a block tag ("%s" in `format`). */
int cmpbe_chunkp_fail_tag(cmpbe_chunk_stream *stream, int code, const char *format, uint32_t tag);

/* ---- reader support (src/zuno_qcf2_codec.cpp) ---- */

/* Types nest through TYPE without a bound in the format; input deeper than
 * this is refused instead of exhausting the stack. */
#define CMPBE_CHUNKP_MAX_TYPE_DEPTH 64u

/* A zeroed allocation from the stream's malloc (null when it fails or does
 * not fit the address space), so that whatever a failed read leaves unfilled
 * is null. */
void *cmpbe_chunkp_alloc(cmpbe_chunk_stream *stream, uint64_t bytes);

/* Reads a mandatory block's header: wrong tag or end of range, "Unexpected
 * block type (was expecting TAG)"; inner size below `min`, "Reported size for
 * block TAG is smaller than expected"; then `sub` covers the payload. */
int cmpbe_chunkp_open_block(cmpbe_chunk_stream *stream, cmpbe_chunk_stream *sub, uint32_t tag,
                            uint32_t min, uint32_t *size);
/* An optional block whose header (`size`) matched: allocates its zeroed
 * record into *out, checks the minimum, and opens `sub` over its payload. */
int cmpbe_chunkp_open_optional(cmpbe_chunk_stream *stream, cmpbe_chunk_stream *sub, void **out,
                               size_t record_size, uint32_t tag, uint32_t size, uint32_t min);
/* A union member whose header matched: checks the minimum first, then
 * allocates its record ("optional_block" in the message). */
int cmpbe_chunkp_open_member(cmpbe_chunk_stream *stream, cmpbe_chunk_stream *sub, void **out,
                             size_t record_size, uint32_t tag, uint32_t size, uint32_t min);
/* Allocates a zeroed array of `count` element records, after checking that
 * `count` blocks of at least `element_min` bytes each (header included) can
 * fit in what the stream has left, so a forged count allocates nothing. */
int cmpbe_chunkp_alloc_array(cmpbe_chunk_stream *stream, void **out, uint32_t count,
                             size_t record_size, uint32_t tag, uint32_t element_min);
/* Reads reserved bytes, which must be zero. */
int cmpbe_chunkp_read_reserved8(cmpbe_chunk_stream *stream);
int cmpbe_chunkp_read_reserved16(cmpbe_chunk_stream *stream);
/* Reads `count` bytes into *out (allocated `element_size` bytes per element,
 * widened in place to u32 when that is 4), then the zero bytes that pad the
 * array to a multiple of 4; a non-zero one fails with `padding_message`. */
int cmpbe_chunkp_read_u8_array(cmpbe_chunk_stream *stream, void **out, uint32_t count,
                               uint32_t element_size, const char *padding_message);
/* The version check of the root. */
int cmpbe_chunkp_check_version(cmpbe_chunk_stream *stream, uint32_t version, uint32_t expected);

/* ---- writer support ---- */

/* Grows an output stream's buffer, by factors of four in one allocation,
 * until `bytes` more fit after the position: 0, or 2 after "Could not
 * expand memory buffer" (the stream then unchanged). */
int cmpbe_chunkp_reserve(cmpbe_chunk_stream *stream, uint32_t bytes);

int cmpbe_chunkp_write_bytes(cmpbe_chunk_stream *stream, const uint8_t *data, uint32_t count);
int cmpbe_chunkp_write_zeros(cmpbe_chunk_stream *stream, uint32_t count);

/* ---- printer support (src/zuno_qcf2_print.cpp) ---- */

/* Formats one piece of at most 1023 characters at the stream's position,
 * first growing the buffer until 1024 bytes are free after it; the text
 * stays NUL-terminated and `available` follows the position. 0 or 2. */
int stream_printf(cmpbe_chunk_stream *stream, const char *format, ...) CUTILS_PRINTF(2, 3);
/* The bytes of a string literal's body: escapes for control, non-ASCII,
 * quote, slash and backslash bytes; a hexadecimal digit right after an
 * escape closes and reopens the literal so that it ends the escape. */
int cmpbe_chunkp_print_bytes(cmpbe_chunk_stream *stream, const uint8_t *data, uint32_t size);

/* ---- dump support (src/zuno_qcf2_dump.cpp) ---- */

/* Reports through the context and returns `code`. */
int cmpbe_chunkp_dump_fail(cmpbe_chunk_dumper *context, int code, const char *message);
/* "P value" and "P text" lines, with `name` pushed for the line. */
int cmpbe_chunkp_dump_value(cmpbe_chunk_dumper *context, const char *name, uint32_t value);
int cmpbe_chunkp_dump_text(cmpbe_chunk_dumper *context, const char *name, const char *text);
/* A string block's three lines; a byte payload's three lines, handing the
 * bytes to emit_payload under the next process-wide payload number. */
int cmpbe_chunkp_dump_string(cmpbe_chunk_dumper *context, const char *name, const uint8_t *text, uint32_t size);
int cmpbe_chunkp_dump_payload(cmpbe_chunk_dumper *context, const char *name, const uint8_t *data, uint32_t size);

#endif
