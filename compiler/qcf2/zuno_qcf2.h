/* The compiled-shader container QCF2: its byte streams and the primitives
 * beneath the reader and the writer, plus the generated block records
 * (cmpbe_chunk.h, made at build time from cmpbe_chunk_blocks.def).
 *
 * The container code keeps no global state and allocates only through the
 * stream's malloc callback; every failure is returned as a status and, when
 * the stream has a report_error callback, reported through it once.
 * Status codes: 0 success, 2 out of memory, 3 malformed input or invalid tree.
 *
 * C-compatible, so that C sources can include it too. */
#ifndef ZUNO_QCF2_H
#define ZUNO_QCF2_H

#include <stddef.h>
#include <stdint.h>

#include "compiler/qcf2/cmpbe_chunk.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    CMPBE_CHUNK_OK = 0,
    CMPBE_CHUNK_OUT_OF_MEMORY = 2,
    CMPBE_CHUNK_INVALID = 3,
};

/* A container's bytes, read or being written. Input: `allocated` is the byte
 * count of `data`, `available` the end of the readable range (a sub-stream
 * shrinks it). Output: `allocated` is the buffer's capacity and `available`
 * the bytes written so far. Offsets count from the start of `data`, so the
 * format's alignment rules are rules about offsets, whatever the address. */
struct cmpbe_chunk_stream {
    void *(*malloc)(void *user_data, size_t size);
    void (*free)(void *user_data, void *ptr);
    /* The message is valid only during the call. */
    void (*report_error)(struct cmpbe_chunk_stream *stream, int code, const char *message);
    void *user_data; /* set by the caller; the initialisers leave it alone */
    uint8_t *data;
    uint32_t allocated;
    uint32_t available;
    uint32_t position;
    /* Reading only: when non-zero, a stage's input, output, image, sampler
     * and storage-block tables are skipped and left empty (the uniforms
     * stay). For a reader that needs the code and what it relocates
     * against; the initialisers clear it. */
    uint32_t skip_interface_tables;
    /* Reading only: when non-zero, the stage's uniform table is skipped
     * and left empty too, for a reader that knows the uniforms' addresses
     * from elsewhere. */
    uint32_t skip_uniform_table;
};

/* ---- set-up ---- */

/* An output stream with a 256-byte buffer from `f_malloc`: 0, or 2 (without
 * a report) when that allocation fails. `f_free` and `report_error` may be
 * null; an output stream without `f_free` leaves its old buffers to the
 * caller's allocator and must not be destroyed. */
int cmpbe_chunk_stream_init(cmpbe_chunk_stream *stream, void *(*f_malloc)(void *, size_t),
                            void (*f_free)(void *, void *),
                            void (*report_error)(cmpbe_chunk_stream *, int, const char *));

/* An input stream over `size` bytes at `data`, which the caller keeps alive
 * while the tree is read. A container never exceeds 4 GiB, so a larger size
 * is treated as 4 GiB - 1. */
void cmpbe_chunk_read_stream_init(cmpbe_chunk_stream *stream, void *(*f_malloc)(void *, size_t),
                                  void (*f_free)(void *, void *),
                                  void (*report_error)(cmpbe_chunk_stream *, int, const char *),
                                  const void *data, size_t size);

/* Frees an output stream's buffer (nothing when none was allocated); the
 * stream needs its free callback. The record's fields stay as they were. */
void cmpbe_chunk_stream_destroy(cmpbe_chunk_stream *stream);

/* ---- reading (each advances `position` past what it consumed) ---- */

/* Little-endian integers at their natural alignment; 3 when the value would
 * pass the end of the range or lies on a misaligned offset. */
int cmpbe_chunk_read_u8(cmpbe_chunk_stream *stream, uint8_t *out);
int cmpbe_chunk_read_u16(cmpbe_chunk_stream *stream, uint16_t *out);
int cmpbe_chunk_read_u32(cmpbe_chunk_stream *stream, uint32_t *out);

/* A block header. At the exact end of the range: tag 0 and size 0, nothing
 * consumed (tag 0 matches no block). 1 to 7 bytes left: 3, "Stream truncated". */
int cmpbe_chunk_read_header(cmpbe_chunk_stream *stream, uint32_t *tag, uint32_t *size);

/* Makes `sub` a copy of `src` whose range ends `sub_size` bytes after the
 * current position, then moves `src` past those bytes; 3 when they pass the
 * end of `src`'s range. `sub` shares the data and owns nothing. */
int cmpbe_chunk_set_substream(cmpbe_chunk_stream *src, cmpbe_chunk_stream *sub, uint32_t sub_size);

/* Copies `length` bytes into a new allocation of `alloc_size` bytes (callers
 * pass 64-bit products such as 4 * count) and stores it in *out. Either size
 * 0: stores null and consumes nothing. 3 when fewer than `length` bytes are
 * left ("Could not read entire binary chunk"), 2 when the allocation fails
 * or cannot be made in this address space ("Could not allocate memory for
 * binary"). The length is checked before anything is allocated. */
int cmpbe_chunk_read_binary(cmpbe_chunk_stream *stream, uint64_t alloc_size, uint64_t length, void **out);

/* A STRI payload of `length` bytes into `stri`: the copy becomes `data`, and
 * `size` the length of the text before its first NUL. The last byte must be
 * NUL (an empty payload has none): else 3, "Data for binary 'stri' was not
 * null-terminated", with the copy left in the record. */
int cmpbe_chunk_read_stri_data(cmpbe_chunk_stream *stream, cmpbe_chunk_STRI *stri, uint32_t length);

/* ---- writing (afterwards `available` equals `position`) ---- */

/* Make room for `width` (at most 4) more bytes: the buffer grows once to four
 * times its size. 2 after "Could not expand memory buffer" when malloc fails
 * or the buffer would pass the 32-bit capacity (an output stream holds at
 * most 1 GiB); the stream is then unchanged. */
int cmpbe_allocate_if_needed(cmpbe_chunk_stream *stream, uint32_t width);

/* Little-endian integers; u16 and u32 must lie at even and 4-aligned
 * positions (a programming error otherwise). 0 or 2. */
int cmpbe_chunk_write_u8(cmpbe_chunk_stream *stream, uint8_t value);
int cmpbe_chunk_write_u16(cmpbe_chunk_stream *stream, uint16_t value);
int cmpbe_chunk_write_u32(cmpbe_chunk_stream *stream, uint32_t value);

/* ---- the names of enumerations and flag words (cmpbe_chunk_names_<type>) ---- */

/* The name of `value` in an enumeration's table; NULL when it has none. */
const char *cmpbe_chunk_value_name(const cmpbe_chunk_name_table *table, uint32_t value);

/* The value the `length` bytes at `name` stand for in a table: 1 with
 * *value set, or 0 when the table has no such name. */
int cmpbe_chunk_name_value(const cmpbe_chunk_name_table *table, const char *name, size_t length, uint32_t *value);

/* Whether a flag set prints `row` for `value`: every bit the row stands for
 * is set, so a row of value 0 always prints and a row of several bits only
 * with all of them. */
static inline int cmpbe_chunk_flag_printed(const cmpbe_chunk_name *row, uint32_t value)
{
    return (value & row->value) == row->value;
}

/* ---- the printed source form ---- */

/* Appends to an output stream (cmpbe_chunk_stream_init) C++ source that
 * declares the tree as constant data: every block, array and byte string as
 * a static object named after the low 32 bits of its record's address,
 * children first, and the root last as the global `QCF2`. The text compiles
 * only as C++ (designated initialisers) and its length is a multiple of 4;
 * a NUL follows it in the buffer, not counted in `available`. The tree is
 * printed as it is, without checks. 0, or 2 when the buffer could not grow
 * (reported once; the stream then holds the text printed so far). */
int cmpbe_chunk_print_QCF2(cmpbe_chunk_stream *stream, const cmpbe_chunk_QCF2 *root);

/* ---- the dotted text dump ---- */

/* A dump in progress. The callbacks receive the context, so one dump never
 * needs process-wide state of its own; `user_data` is the caller's. */
typedef struct cmpbe_chunk_dumper cmpbe_chunk_dumper;
struct cmpbe_chunk_dumper {
    void (*report_error)(cmpbe_chunk_dumper *context, int code, const char *message);
    /* The text, in pieces, in order. */
    void (*emit)(cmpbe_chunk_dumper *context, const char *bytes, size_t length);
    /* Each byte payload (D3DS, DBUG, OBJC) with its process-wide number. */
    void (*emit_payload)(cmpbe_chunk_dumper *context, const uint8_t *bytes, uint32_t size, uint32_t number);
    /* The key path: the names of the blocks open now, each starting with a
     * dot; heap text, null when empty. */
    char *path;
    uint32_t path_length;
    void *user_data;
};

/* The number the next byte payload gets: 231 when the program starts, then
 * one more for each payload any dump hands out (taken atomically, never
 * reset), so payloads of every dump in a process are numbered apart. */
extern uint32_t cmpbe_chunk_dump_payload_index;

/* Prints the tree under `root_name` (".qcf2" for a whole container), one
 * line per item behind its dotted path, after the writer's checks of each
 * value: 0, 2 (the path could not grow) or 3 (a value or union the writer
 * would refuse). A null root prints nothing. The first failure is reported
 * once and ends the dump; lines already emitted stay, and the path is given
 * back as the call found it. */
int cmpbe_chunk_dump_QCF2(cmpbe_chunk_dumper *context, const cmpbe_chunk_QCF2 *root, const char *root_name);

/* Line helpers: open pushes `name` and prints "PATH start"; close prints
 * "PATH stop" and pops it; key pushes `name`, prints "PATH " and pops it
 * again, leaving the value and line end to the caller; push and pop work the
 * path alone (popping at least its length frees it; popping an empty path
 * is 3); u32 prints a value in decimal. Each returns 0, 2 or 3. */
int cmpbe_chunk_dump_open(cmpbe_chunk_dumper *context, const char *name);
int cmpbe_chunk_dump_close(cmpbe_chunk_dumper *context, const char *name);
int cmpbe_chunk_dump_key(cmpbe_chunk_dumper *context, const char *name);
int cmpbe_chunk_dump_push(cmpbe_chunk_dumper *context, const char *name);
int cmpbe_chunk_dump_pop(cmpbe_chunk_dumper *context, uint32_t count);
int cmpbe_chunk_dump_u32(cmpbe_chunk_dumper *context, uint32_t value);

#ifdef __cplusplus
}
#endif

#endif
