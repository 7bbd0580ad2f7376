/* What the generated printer shares: formatting one piece into the output
 * stream, and the bodies of string literals.
 *
 * The printed text is compiled back into the driver (Vulkan's internal
 * shader library is held in this form), so every byte of a payload must
 * come out of the compiler exactly as it went in, whatever it is. */
#include <stdarg.h>
#include <stdint.h>

#include "compiler/qcf2/src/zuno_qcf2_priv.h"

/* The largest piece one call may print, its NUL included. */
#define QCF2P_PIECE 1024u

int stream_printf(cmpbe_chunk_stream *stream, const char *format, ...)
{
    CMPBE_CHUNK_ASSERT(stream->position <= stream->allocated, "stream->position <= stream->allocated");
    int rc = cmpbe_chunkp_reserve(stream, QCF2P_PIECE);
    if (rc)
        return rc;
    va_list ap;
    va_start(ap, format);
    const int length = cutils_cstr_vsnprintf(reinterpret_cast<char *>(stream->data + stream->position),
                                             QCF2P_PIECE, format, ap);
    va_end(ap);
    CMPBE_CHUNK_ASSERT(length >= 0, "Format refused");
    CMPBE_CHUNK_ASSERT(length < static_cast<int>(QCF2P_PIECE), "Line too long");
    stream->position += static_cast<uint32_t>(length);
    stream->available = stream->position;
    return CMPBE_CHUNK_OK;
}

static bool qcf2p_is_hex_digit(uint8_t c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

/* Bytes that never appear as themselves: control and non-ASCII bytes, the
 * quote and backslash that would end or start something in the literal,
 * the slash, so that no comment opener can form, and the question mark, so
 * that no trigraph ("??=" is "#" in C and in C++ before C++17) can. */
static bool qcf2p_needs_escape(uint8_t c)
{
    return c < 32 || c >= 127 || c == '"' || c == '/' || c == '\\' || c == '?';
}

int cmpbe_chunkp_print_bytes(cmpbe_chunk_stream *stream, const uint8_t *data, uint32_t size)
{
    CMPBE_CHUNK_ASSERT(!size || data, "payload bytes");
    bool escaped = false;
    for (uint32_t i = 0; i < size; ++i) {
        const uint8_t c = data[i];
        int rc;
        if (qcf2p_needs_escape(c)) {
            rc = stream_printf(stream, "\\x%02x", c);
            escaped = true;
        } else if (escaped && qcf2p_is_hex_digit(c)) {
            /* "\x01" "7", not "\x017": an escape takes every hex digit after it. */
            rc = stream_printf(stream, "\"\"%c", c);
            escaped = false;
        } else {
            rc = stream_printf(stream, "%c", c);
            escaped = false;
        }
        if (rc)
            return rc;
    }
    return CMPBE_CHUNK_OK;
}
