/* The link log: the lines a failed link explains itself with, handed out as
 * the program's info log and kept in the program binary cache. It grows to
 * the exact size each line needs (logs are small and written only on
 * failure) and survives running out of memory with a fixed text. */
#include <stdarg.h>
#include <string.h>

#include "cutils/cstr/zuno_cutils_cstr.h"
#include "gles/linker/src/zuno_link_priv.h"

/* A formatted message is cut here (the terminator takes the last byte). */
#define LINKP_LOG_MESSAGE_BUFFER 1536u
/* The serialised count. */
#define LINKP_LOG_COUNT_BYTES 8u

void link_log_init(link_log *log, cctx_context *ctx)
{
    memset(log, 0, sizeof(*log));
    log->context = ctx;
}

void link_log_clear(link_log *log)
{
    cmem_heap_free(log->text);
    log->text = nullptr;
    log->fixed_text = nullptr;
    log->capacity = 0;
    log->length = 0;
}

void link_log_set_out_of_memory(link_log *log)
{
    link_log_clear(log);
    log->fixed_text = LINK_LOG_OUT_OF_MEMORY_TEXT;
}

int link_log_reserve(link_log *log, size_t n)
{
    if (log->fixed_text)
        return 2;
    if (n == 0 || (log->text && log->capacity - log->length > n))
        return 0;
    char *grown = nullptr;
    size_t capacity = 0;
    if (n <= SIZE_MAX - 1 - log->length) {
        /* Doubling: a log of many lines is copied a bounded number of
         * times, not once a line. */
        capacity = log->length + n + 1;
        if (log->capacity <= SIZE_MAX / 2 && capacity < 2 * log->capacity)
            capacity = 2 * log->capacity;
        grown = static_cast<char *>(linkp_heap_alloc(&log->context->cpom.heap, capacity));
    }
    if (!grown) {
        link_log_set_out_of_memory(log);
        return 2;
    }
    if (log->text)
        memcpy(grown, log->text, log->length + 1);
    else
        grown[0] = '\0';
    cmem_heap_free(log->text);
    log->text = grown;
    log->capacity = capacity;
    return 0;
}

void link_log_append_raw(link_log *log, const char *bytes, size_t n)
{
    if (!log->text || n == 0 || n >= log->capacity - log->length)
        return;
    memcpy(log->text + log->length, bytes, n);
    log->length += n;
    log->text[log->length] = '\0';
}

void link_log_append_line(link_log *log, const char *bytes, size_t n)
{
    if (n == SIZE_MAX) {
        link_log_set_out_of_memory(log);
        return;
    }
    if (link_log_reserve(log, n + 1) != 0)
        return;
    link_log_append_raw(log, bytes, n);
    link_log_append_raw(log, "\n", 1);
}

void link_log_add(link_log *log, const char *code, const char *message)
{
    if (log->fixed_text)
        return;
    const size_t code_length = code ? strlen(code) : 0;
    const size_t message_length = message ? strlen(message) : 0;
    if (link_log_reserve(log, code_length + message_length + 2) != 0)
        return;
    link_log_append_raw(log, code, code_length);
    if (log->capacity - log->length > 1)
        link_log_append_raw(log, " ", 1);
    link_log_append_raw(log, message, message_length);
    if (log->capacity - log->length >= 2)
        link_log_append_raw(log, "\n", 1);
}

void link_log_addf(link_log *log, const char *code, const char *format, ...)
{
    if (log->fixed_text)
        return;
    char message[LINKP_LOG_MESSAGE_BUFFER] = {};
    va_list ap;
    va_start(ap, format);
    cutils_cstr_vsnprintf(message, sizeof(message), format, ap);
    va_end(ap);
    link_log_add(log, code, message);
}

size_t link_log_get_length(const link_log *log)
{
    if (log->text)
        return log->length;
    return log->fixed_text ? strlen(log->fixed_text) : 0;
}

const char *link_log_get_text(const link_log *log)
{
    return log->text ? log->text : log->fixed_text;
}

void link_log_copy_text(const link_log *log, size_t size, size_t *length, char *buffer)
{
    size_t copied = 0;
    const size_t visible = link_log_get_length(log);
    if (size > 0 && visible > 0) {
        copied = (size < visible + 1 ? size : visible + 1) - 1;
        if (buffer) {
            memcpy(buffer, link_log_get_text(log), copied);
            buffer[copied] = '\0';
        }
    } else if (size > 0 && buffer) {
        buffer[0] = '\0';
    }
    if (length)
        *length = copied;
}

/* ---- Serialised form ---- */

size_t link_log_serialized_size(const link_log *log)
{
    return LINKP_LOG_COUNT_BYTES + (log->text ? strlen(log->text) + 1 : 0);
}

int link_log_write(const link_log *log, link_blob_writer *writer)
{
    /* The out-of-memory text is never stored: such a log is stored empty. */
    const uint64_t count = log->text ? (uint64_t)strlen(log->text) + 1 : 0;
    uint8_t bytes[LINKP_LOG_COUNT_BYTES];
    for (uint32_t i = 0; i < LINKP_LOG_COUNT_BYTES; ++i)
        bytes[i] = (uint8_t)(count >> (8 * i));
    size_t written = link_blob_write(writer, bytes, sizeof(bytes));
    written += link_blob_write(writer, log->text, (size_t)count);
    return written == LINKP_LOG_COUNT_BYTES + count;
}

int link_log_read(link_log *log, link_blob_reader *reader)
{
    uint8_t bytes[LINKP_LOG_COUNT_BYTES];
    if (link_blob_reader_remaining(reader) < sizeof(bytes))
        return 0;
    link_blob_read(reader, bytes, sizeof(bytes));
    uint64_t count = 0;
    for (uint32_t i = 0; i < LINKP_LOG_COUNT_BYTES; ++i)
        count |= (uint64_t)bytes[i] << (8 * i);
    if (count == 0)
        return 1;
    /* A count the blob cannot hold is refused before anything is allocated:
     * on a 32-bit build it would otherwise be cut to a short buffer. */
    if (count > link_blob_reader_remaining(reader))
        return 0;
    char *text = static_cast<char *>(linkp_heap_alloc(&log->context->cpom.heap, (size_t)count));
    if (!text)
        return 0;
    link_blob_read(reader, text, (size_t)count);
    if (text[count - 1] != '\0') { /* forged: the text must end in its NUL */
        cmem_heap_free(text);
        return 0;
    }
    cmem_heap_free(log->text);
    log->fixed_text = nullptr;
    log->text = text;
    log->capacity = (size_t)count;
    log->length = strlen(text);
    return 1;
}
