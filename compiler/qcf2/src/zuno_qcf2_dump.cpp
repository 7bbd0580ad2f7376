/* The dump's key path and line helpers, shared by the generated routine of
 * every block kind, and the process-wide payload number. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "compiler/qcf2/src/zuno_qcf2_priv.h"

/* Numbers are handed out atomically: dumps on several threads at once get
 * distinct numbers, each dump's in increasing order. */
uint32_t cmpbe_chunk_dump_payload_index = 231;

// Hands the code back even when no report_error is set, so callers can report and return in one
// statement.
int cmpbe_chunkp_dump_fail(cmpbe_chunk_dumper *context, int code, const char *message)
{
    if (context->report_error)
        context->report_error(context, code, message);
    return code;
}

// Empty pieces never reach the callback, which also covers a null path of length 0.
static void qcf2p_emit(cmpbe_chunk_dumper *context, const char *text, size_t length)
{
    if (length)
        context->emit(context, text, length);
}

static void qcf2p_emit_path(cmpbe_chunk_dumper *context)
{
    qcf2p_emit(context, context->path, context->path_length);
}

// Appends the name as it stands: a separator has to be part of the name, as in ".qcf2". The old
// path is freed only after the new one is complete, so a failed push leaves the context unchanged.
int cmpbe_chunk_dump_push(cmpbe_chunk_dumper *context, const char *name)
{
    const size_t name_length = strlen(name);
    const uint64_t length = static_cast<uint64_t>(context->path_length) + name_length;
    // The limit keeps the new length within the 32-bit path_length and leaves room for the
    // terminator.
    char *path = length < UINT32_MAX ? static_cast<char *>(malloc(static_cast<size_t>(length) + 1)) : nullptr;
    if (!path)
        return cmpbe_chunkp_dump_fail(context, CMPBE_CHUNK_OUT_OF_MEMORY, "unable to allocate memory for header names");
    if (context->path_length)
        memcpy(path, context->path, context->path_length);
    memcpy(path + context->path_length, name, name_length + 1);
    free(context->path);
    context->path = path;
    context->path_length = static_cast<uint32_t>(length);
    return CMPBE_CHUNK_OK;
}

// Counts characters, not path components, so callers pass the length of the name they pushed. A
// shortened path keeps its buffer.
int cmpbe_chunk_dump_pop(cmpbe_chunk_dumper *context, uint32_t count)
{
    if (!context->path)
        return cmpbe_chunkp_dump_fail(context, CMPBE_CHUNK_INVALID, "trying to remove an unassigned memory");
    // Removing the whole path releases the buffer; the next push starts again from null and length
    // 0.
    if (count >= context->path_length) {
        free(context->path);
        context->path = nullptr;
        context->path_length = 0;
        return CMPBE_CHUNK_OK;
    }
    context->path_length -= count;
    context->path[context->path_length] = '\0';
    return CMPBE_CHUNK_OK;
}

int cmpbe_chunk_dump_u32(cmpbe_chunk_dumper *context, uint32_t value)
{
    char text[16];
    // The longest value, 4294967295, takes 10 digits and a terminator.
    const int length = cutils_cstr_snprintf(text, sizeof(text), "%u", value);
    qcf2p_emit(context, text, static_cast<size_t>(length));
    return CMPBE_CHUNK_OK;
}

// The path stays extended until cmpbe_chunk_dump_close gets the same name, so keys written in
// between carry this block's prefix.
int cmpbe_chunk_dump_open(cmpbe_chunk_dumper *context, const char *name)
{
    int rc = cmpbe_chunk_dump_push(context, name);
    if (rc)
        return rc;
    qcf2p_emit_path(context);
    qcf2p_emit(context, " start\n", 7);
    return CMPBE_CHUNK_OK;
}

int cmpbe_chunk_dump_close(cmpbe_chunk_dumper *context, const char *name)
{
    qcf2p_emit_path(context);
    qcf2p_emit(context, " stop\n", 6);
    return cmpbe_chunk_dump_pop(context, static_cast<uint32_t>(strlen(name)));
}

// Pops the name before the caller writes the value, so a key needs no matching close and leaves
// the path as it found it.
int cmpbe_chunk_dump_key(cmpbe_chunk_dumper *context, const char *name)
{
    int rc = cmpbe_chunk_dump_push(context, name);
    if (rc)
        return rc;
    qcf2p_emit_path(context);
    qcf2p_emit(context, " ", 1);
    return cmpbe_chunk_dump_pop(context, static_cast<uint32_t>(strlen(name)));
}

int cmpbe_chunkp_dump_value(cmpbe_chunk_dumper *context, const char *name, uint32_t value)
{
    int rc = cmpbe_chunk_dump_key(context, name);
    if (rc)
        return rc;
    rc = cmpbe_chunk_dump_u32(context, value);
    if (rc)
        return rc;
    qcf2p_emit(context, "\n", 1);
    return CMPBE_CHUNK_OK;
}

int cmpbe_chunkp_dump_text(cmpbe_chunk_dumper *context, const char *name, const char *text)
{
    int rc = cmpbe_chunk_dump_key(context, name);
    if (rc)
        return rc;
    qcf2p_emit(context, text, strlen(text));
    qcf2p_emit(context, "\n", 1);
    return CMPBE_CHUNK_OK;
}

// The text is written by size and needs no terminator. The path is repeated on three lines: with "
// start", with the text, and with " stop".
int cmpbe_chunkp_dump_string(cmpbe_chunk_dumper *context, const char *name, const uint8_t *text, uint32_t size)
{
    CMPBE_CHUNK_ASSERT(!size || text, "string text");
    int rc = cmpbe_chunk_dump_open(context, name);
    if (rc)
        return rc;
    qcf2p_emit_path(context);
    qcf2p_emit(context, " ", 1);
    qcf2p_emit(context, reinterpret_cast<const char *>(text), size);
    qcf2p_emit(context, "\n", 1);
    return cmpbe_chunk_dump_close(context, name);
}

int cmpbe_chunkp_dump_payload(cmpbe_chunk_dumper *context, const char *name, const uint8_t *data, uint32_t size)
{
    CMPBE_CHUNK_ASSERT(!size || data, "payload bytes");
    int rc = cmpbe_chunk_dump_open(context, name);
    if (rc)
        return rc;
    // Relaxed order is enough because only the number itself has to be distinct. The old value is
    // returned, so the first payload of the process gets 231.
    const uint32_t number = __atomic_fetch_add(&cmpbe_chunk_dump_payload_index, 1u, __ATOMIC_RELAXED);
    qcf2p_emit_path(context);
    qcf2p_emit(context, " ", 1);
    (void)cmpbe_chunk_dump_u32(context, size);
    qcf2p_emit(context, " ", 1);
    (void)cmpbe_chunk_dump_u32(context, number);
    // Called for an empty payload too, unlike the text callback, so each payload that gets this
    // far uses up a number and is announced once.
    context->emit_payload(context, data, size, number);
    qcf2p_emit(context, "\n", 1);
    return cmpbe_chunk_dump_close(context, name);
}
