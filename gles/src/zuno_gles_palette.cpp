/* ES 1.1 paletted images (GL_PALETTE4_* and GL_PALETTE8_*): palette and
 * index sizes, and the expansion of indices into texels. */
#include <string.h>

#include "gles/src/zuno_gles_format_priv.h"

// Sizes the palette and the packed indices that follow it, and turns those indices into plain
// texels. The size queries return 0 for a format that isn't paletted, and the expansion refuses a
// zero entry size. It takes its bounds from the same queries, so a change to one also moves what
// it accepts and copies.
uint32_t gles_palette_entry_size(gles_format_index idx)
{
    const uint32_t flags = gles_format_flags(idx);
    if (!(flags & GLES_FORMAT_FLAG_PALETTED))
        return 0;
    const cobj_pixel_format w = gles_format_get_hw_format(idx, 0);
    uint32_t bits = 0;
    if (flags & GLES_FORMAT_FLAG_HAS_RGB)
        bits += gles_format_get_channel_bits(w, 0) + gles_format_get_channel_bits(w, 1) +
                gles_format_get_channel_bits(w, 2);
    if (flags & GLES_FORMAT_FLAG_HAS_ALPHA)
        bits += gles_format_get_channel_bits(w, 3);
    return bits / 8;
}

uint32_t gles_palette_entry_count(gles_format_index idx)
{
    const uint32_t flags = gles_format_flags(idx);
    if (!(flags & GLES_FORMAT_FLAG_PALETTED))
        return 0;
    return (flags & GLES_FORMAT_FLAG_PALETTE8) ? 256 : 16;
}

uint64_t gles_palette_index_bytes(gles_format_index idx, uint64_t texels)
{
    const uint32_t flags = gles_format_flags(idx);
    if (!(flags & GLES_FORMAT_FLAG_PALETTED))
        return 0;
    // Halving before adding the odd texel rounds up without the overflow that texels + 1 could
    // have: 5 texels take 2 + 1 = 3 bytes.
    return (flags & GLES_FORMAT_FLAG_PALETTE8) ? texels : texels / 2 + (texels & 1);
}

int gles_palette_expand_texels(gles_format_index idx, const uint8_t *data, size_t size,
                               size_t offset, uint32_t width, uint32_t height, uint32_t depth,
                               uint8_t *out)
{
    const uint32_t entry = gles_palette_entry_size(idx);
    if (entry == 0)
        return 3;
    const uint64_t area = (uint64_t)width * height;
    // width * height fits 64 bits, but a third factor may not; testing depth first also keeps the
    // division away from zero.
    if (depth && area > UINT64_MAX / depth)
        return 3;
    const uint64_t texels = area * depth;
    const uint64_t palette = (uint64_t)entry * gles_palette_entry_count(idx);
    const uint64_t first = palette + offset;
    /* The indices must lie inside the application's data. */
    if (first < palette || first > size || gles_palette_index_bytes(idx, texels) > size - first)
        return 3;

    const uint8_t *indices = data + first;
    const int wide = (gles_format_flags(idx) & GLES_FORMAT_FLAG_PALETTE8) != 0;
    for (uint64_t t = 0; t < texels; ++t) {
        // In the 4-bit case the high nibble comes first: byte 0x2A yields entries 2 and 10.
        uint32_t i;
        if (wide)
            i = indices[t];
        else
            i = (t & 1) ? indices[t / 2] & 0xfu : indices[t / 2] >> 4;
        memcpy(out + t * entry, data + (size_t)i * entry, entry);
    }
    return 0;
}
