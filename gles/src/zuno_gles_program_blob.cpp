/* The reader of program-binary blobs: the block search and the attribute
 * bindings. A blob comes back from the application, so every length is
 * compared with the bytes left before it is used, in 64-bit arithmetic;
 * kept apart from the GL calls so that the fuzz target links it alone. */
#include <string.h>

#include "gles/linker/src/zuno_link_instance.h"
#include "gles/src/zuno_gles_priv.h"

namespace {

uint32_t glesp_read32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

} // namespace

int gles_program_binary_find_block(const void *blob, uint64_t size, const char tag[4], const uint8_t **payload,
                                   uint32_t *length)
{
    const uint8_t *bytes = static_cast<const uint8_t *>(blob);
    if (!bytes || size < GLES_PROGRAM_BINARY_MIN || size > GLES_PROGRAM_BINARY_MAX || memcmp(bytes, "QPB1", 4) != 0)
        return 0;
    const uint64_t n = glesp_read32(bytes + 4);
    if (n + 8 != size || n < 8)
        return 0;
    if (memcmp(tag, "VRSN", 4) == 0 || memcmp(tag, "SSEP", 4) == 0) {
        *payload = bytes + (tag[0] == 'V' ? 8 : 12);
        *length = 4;
        return 1;
    }
    /* Each block is its 8-byte header and L bytes; L is compared with what
     * is left after the header, never summed with it. */
    uint64_t at = GLES_PROGRAM_BINARY_HEADER, remaining = n - 8;
    while (remaining > 8) {
        const uint64_t block_length = glesp_read32(bytes + at + 4);
        if (block_length > remaining - 8)
            return 0;
        if (memcmp(bytes + at, tag, 4) == 0) {
            *payload = bytes + at + 8;
            *length = (uint32_t)block_length;
            return 1;
        }
        at += 8 + block_length;
        remaining -= 8 + block_length;
    }
    return 0;
}

int gles_program_binary_read_bindings(const uint8_t *payload, uint32_t length, cutils_dict *bindings)
{
    if (length < 4)
        return 1;
    const int32_t count = (int32_t)glesp_read32(payload);
    if (count < 0)
        return 1;
    uint64_t at = 4;
    for (int32_t i = 0; i < count; ++i) {
        if (length - at < 8 || memcmp(payload + at, "STRI", 4) != 0)
            return 1;
        const uint64_t padded = glesp_read32(payload + at + 4);
        at += 8;
        /* The name, its NULs and the location word lie in the payload. */
        if (padded == 0 || padded > length - at || length - at - padded < 4)
            return 1;
        const char *name = reinterpret_cast<const char *>(payload + at);
        const size_t name_length = strnlen(name, (size_t)padded);
        if (name_length == 0 || name_length == padded || name_length > LINK_NAME_COMPARE_MAX)
            return 1;
        const uint32_t location = glesp_read32(payload + at + padded);
        at += padded + 4;
        if (cutils_dict_insert(bindings, name, (void *)(uintptr_t)location, 1) != 0)
            return 2;
    }
    return 0;
}

