/* The compressed framebuffer layout's geometry and block encoding, shared
 * by the tile unit that writes it and the texture unit that reads it
 * (zuno_sim_cfb.h describes the encoding). */
#include <string.h>

#include "platform/sim/src/zuno_sim_cfb.h"
#include "platform/sim/src/zuno_sim_priv.h"

namespace {

/* Bytes of one group's headers (a superblock's alone without tiling). */
uint64_t group_bytes(const simp_cfb &s)
{
    // With tiled headers and 4-byte texels n is 8, so a group takes 8 x 8 x 16 = 1024 bytes; with
    // 8-byte texels n is 4 and it takes 256.
    const uint64_t n = simp_cfb_group(s);
    return n * n * SIMP_CFB_HEADER_BYTES;
}

/* The body's offset from the first body, by the header's from the first
 * header: 16 texels of body for each byte of header. */
uint64_t body_offset(const simp_cfb &s, uint64_t header_offset)
{
    // The division is exact, a body being 256 x texel_bytes. With 4-byte texels the factor is 64:
    // header offset 32, the third header, gives 2048, past two bodies of 1024.
    return header_offset * (simp_cfb_body_bytes(s) / SIMP_CFB_HEADER_BYTES);
}

// `end` is exclusive, so the last byte tested is end - 1; an empty or wrapped range is refused
// first.
bool one_allocation(uint64_t low, uint64_t end)
{
    if (end <= low)
        return false;
    const simp_alloc *a = simp_alloc_containing(low);
    return a && simp_alloc_containing(end - 1) == a;
}

/* Whether a header is of a stored block, and its body; null, or why the
 * header cannot be read. */
const char *stored_body(const uint8_t header[SIMP_CFB_HEADER_BYTES], uint64_t address, bool *stored, uint64_t *body)
{
    uint32_t kind;
    int32_t offset;
    memcpy(&kind, header, sizeof(kind));
    memcpy(&offset, header + 4, sizeof(offset));
    *stored = kind == SIMP_CFB_STORED;
    *body = address + (uint64_t)(int64_t)offset;
    // The whole word is compared, so a header with any bit above the kind set is refused too. For
    // a solid block `*body` means nothing, and callers test `stored` first.
    return kind == SIMP_CFB_SOLID || *stored ? nullptr : "a compressed block header of no kind the GPU reads";
}

} // namespace

uint64_t simp_cfb_header_offset(const simp_cfb &s, uint32_t bx, uint32_t by)
{
    const uint32_t n = simp_cfb_group(s);
    // Tiled with n = 8, superblock (9, 2) lies in group (1, 0): 1024 for the group before it, plus
    // (2 x 8 + 1) x 16 = 272, gives 1296.
    return (uint64_t)(by / n) * s.header_row + (uint64_t)(bx / n) * group_bytes(s) +
           (uint64_t)((by % n) * n + bx % n) * SIMP_CFB_HEADER_BYTES;
}

bool simp_cfb_area_inside(const simp_cfb &s, uint64_t body, uint32_t bx0, uint32_t by0, uint32_t bx1, uint32_t by1)
{
    const uint32_t n = simp_cfb_group(s);
    const uint64_t row_needs = (uint64_t)(bx1 / n + 1) * group_bytes(s);
    // The row pitch has to hold a row's groups only when the area spans several rows of groups.
    if (!s.header || s.header >= (1ull << 62) || body >= (1ull << 62) || s.header_row >= (1ull << 40) ||
        (by1 / n > by0 / n && s.header_row < row_needs))
        return false;
    // The span is widened to whole groups and runs unbroken from the first group to the end of the
    // last, so it also takes in headers between rows that lie outside the area's columns.
    const uint64_t first = (uint64_t)(by0 / n) * s.header_row + (uint64_t)(bx0 / n) * group_bytes(s);
    const uint64_t end = (uint64_t)(by1 / n) * s.header_row + row_needs;
    const uint64_t h0 = s.header + first, h1 = s.header + end;
    const uint64_t b0 = body + body_offset(s, first), b1 = body + body_offset(s, end);
    /* Each header holds its body's offset from itself in 32 bits. */
    const uint64_t spread = (b1 > h1 ? b1 : h1) - (b0 < h0 ? b0 : h0);
    // With the spread below 2^31, the distance from any header to any body fits the signed word
    // that simp_cfb_write_block stores, whichever plane comes first.
    return one_allocation(h0, h1) && one_allocation(b0, b1) && (b1 <= h0 || h1 <= b0) && spread < (uint64_t)INT32_MAX;
}

const char *simp_cfb_read_texel(const simp_cfb &s, uint64_t address, const uint8_t header[SIMP_CFB_HEADER_BYTES],
                                const simp_alloc *within, uint32_t x, uint32_t y, uint8_t *texel)
{
    uint64_t body;
    bool stored;
    if (const char *why = stored_body(header, address, &stored, &body))
        return why;
    if (!stored) {
        // Only 8 bytes follow the header's two words, so a larger texel would be copied from past
        // its end.
        if (s.texel_bytes > SIMP_CFB_SOLID_MAX_TEXEL)
            return "a solid compressed block of texels no header holds";
        memcpy(texel, header + 8, s.texel_bytes);
        return nullptr;
    }
    // x and y count within the superblock: wide, with 4-byte texels, (3, 2) is at (2 x 32 + 3) x 4
    // = 268.
    const uint64_t at = body + (uint64_t)(y * simp_cfb_block_width(s) + x) * s.texel_bytes;
    if ((within && simp_alloc_containing(at) != within) || simp_gpu_access(at, texel, s.texel_bytes, false) != 0)
        return "a compressed block's body outside its surface";
    return nullptr;
}

const char *simp_cfb_read_block(const simp_cfb &s, uint64_t header, const simp_alloc *within, uint8_t *texels)
{
    uint8_t h[SIMP_CFB_HEADER_BYTES];
    if (simp_gpu_access(header, h, sizeof(h), false) != 0)
        return "a compressed block header outside GPU memory";
    uint64_t body;
    bool stored;
    if (const char *why = stored_body(h, header, &stored, &body))
        return why;
    if (!stored) {
        if (s.texel_bytes > SIMP_CFB_SOLID_MAX_TEXEL)
            return "a solid compressed block of texels no header holds";
        for (uint32_t i = 0; i < SIMP_CFB_BLOCK_TEXELS; ++i)
            memcpy(texels + i * s.texel_bytes, h + 8, s.texel_bytes);
        return nullptr;
    }
    const uint32_t bytes = simp_cfb_body_bytes(s);
    // Both ends of the body are compared before the access, so a body that leaves `within` is
    // refused with `texels` untouched.
    if ((within && (simp_alloc_containing(body) != within || simp_alloc_containing(body + bytes - 1) != within)) ||
        simp_gpu_access(body, texels, bytes, false) != 0)
        return "a compressed block's body outside its surface";
    return nullptr;
}

int simp_cfb_write_block(const simp_cfb &s, uint64_t header, uint64_t body, const uint8_t *texels)
{
    uint8_t h[SIMP_CFB_HEADER_BYTES] = {};
    // Texels over 8 bytes start as not solid, which skips the comparison and always stores a body.
    bool solid = s.texel_bytes <= SIMP_CFB_SOLID_MAX_TEXEL;
    for (uint32_t i = 1; solid && i < SIMP_CFB_BLOCK_TEXELS; ++i)
        solid = memcmp(texels, texels + i * s.texel_bytes, s.texel_bytes) == 0;
    if (solid) {
        // The zeroed kind word already reads as solid. The body is not written and may keep old
        // texels, which readers never look at for a solid header.
        memcpy(h + 8, texels, s.texel_bytes);
    } else {
        const uint32_t kind = SIMP_CFB_STORED;
        const int32_t offset = (int32_t)(int64_t)(body - header); /* the area check keeps it in range */
        memcpy(h, &kind, sizeof(kind));
        memcpy(h + 4, &offset, sizeof(offset));
        // The body goes first: if its write faults, the old header stays in place instead of
        // pointing at texels that were not written.
        if (simp_gpu_access(body, const_cast<uint8_t *>(texels), simp_cfb_body_bytes(s), true) != 0)
            return -1;
    }
    return simp_gpu_access(header, h, sizeof(h), true);
}

uint64_t simp_cfb_body_at(const simp_cfb &s, uint64_t body, uint32_t bx, uint32_t by)
{
    // Untiled, with 4-byte texels and header_row 1024, superblock (1, 1) has header offset 1040
    // and so body offset 1040 x 64 = 66560.
    return body + body_offset(s, simp_cfb_header_offset(s, bx, by));
}
