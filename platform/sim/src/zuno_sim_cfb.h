/* The compressed framebuffer layout as the tile unit writes it and the
 * texture unit reads it (zuno_sim_cfb.cpp). Only the GPU reads this
 * layout, so the model keeps one encoding of its own that both units
 * share; what it takes from the descriptors is the geometry.
 *
 * A surface is cut into superblocks of 16 x 16 texels (32 x 8 with wide
 * blocks). Each has a 16-byte header in the header plane, row after row
 * of superblocks (`header_row` bytes apart), or, with tiled headers, in
 * groups of n x n superblocks (n = 8 for texels of at most four bytes,
 * else 4), a group's headers row-major together and the groups row after
 * row. Each superblock owns a body of 256 texels in the body plane, at
 * the header's offset from the first header times 16 x texel bytes (the
 * body plane is the header plane scaled by a body's size over a
 * header's, as the surface's planes are laid out).
 *
 * The header (little-endian):
 *   word 0, bits 0-3: the kind; 0 solid (every texel is bytes 8-15's
 *          first texel bytes), 1 stored (the body holds the texels,
 *          row-major); every other bit zero.
 *   word 1: stored: the body's offset from the header's own address
 *          (signed), so a reader that has only the header plane (a
 *          texture descriptor names no body) finds it, and a byte copy of
 *          the surface's memory keeps it valid.
 * A zeroed header is a solid block of zero texels: the state of a
 * surface whose header plane was cleared at creation.
 *
 * The split-block bit and the descriptors' other block flags choose
 * compression options of the hardware that this encoding does not use:
 * they are read and ignored. */
#ifndef ZUNO_SIM_CFB_H
#define ZUNO_SIM_CFB_H

#include <stdint.h>

struct simp_alloc;

struct simp_cfb {
    uint64_t header;      /* the first superblock's header */
    uint64_t header_row;  /* bytes between rows of superblocks (tiled: of groups) */
    uint32_t texel_bytes; /* 1..16 */
    bool wide;            /* 32 x 8 superblocks */
    bool tiled;           /* headers in groups */
};

enum : uint32_t {
    SIMP_CFB_HEADER_BYTES = 16,
    SIMP_CFB_SOLID = 0,
    SIMP_CFB_STORED = 1,
    SIMP_CFB_MAX_TEXEL = 16,
    SIMP_CFB_SOLID_MAX_TEXEL = 8, /* the most a header holds */
    SIMP_CFB_BLOCK_TEXELS = 256,
};

inline uint32_t simp_cfb_block_width(const simp_cfb &s)
{
    return s.wide ? 32u : 16u;
}
inline uint32_t simp_cfb_block_height(const simp_cfb &s)
{
    return s.wide ? 8u : 16u;
}
/* Superblocks a group of tiled headers has along each axis (1: none). */
inline uint32_t simp_cfb_group(const simp_cfb &s)
{
    return s.tiled ? (s.texel_bytes > 4 ? 4u : 8u) : 1u;
}
/* The bytes of one body. */
inline uint32_t simp_cfb_body_bytes(const simp_cfb &s)
{
    return SIMP_CFB_BLOCK_TEXELS * s.texel_bytes;
}

/* Superblock (bx, by)'s header, from the first header. */
uint64_t simp_cfb_header_offset(const simp_cfb &s, uint32_t bx, uint32_t by);

/* Where the tile unit puts superblock (bx, by)'s body, `body` being the
 * body of superblock (0, 0). */
uint64_t simp_cfb_body_at(const simp_cfb &s, uint64_t body, uint32_t bx, uint32_t by);

/* Whether the headers of superblocks [bx0, bx1] x [by0, by1] and their
 * bodies (from `body`, the body of superblock (0, 0)) lie each inside one
 * GPU allocation, apart from each other, with rows of headers that do
 * not overlap; what a writer checks before it writes any. */
bool simp_cfb_area_inside(const simp_cfb &s, uint64_t body, uint32_t bx0, uint32_t by0, uint32_t bx1, uint32_t by1);

/* The texels of the superblock whose header is at `header` (read there),
 * row-major, texel_bytes each. Null, or why the read faults: the header
 * or body outside memory, a header of no kind, a body outside `within`
 * (when given: the allocation the surface's planes share). */
const char *simp_cfb_read_block(const simp_cfb &s, uint64_t header, const simp_alloc *within, uint8_t *texels);

/* Texel (x, y) of a superblock whose header at `address` holds `header`. */
const char *simp_cfb_read_texel(const simp_cfb &s, uint64_t address, const uint8_t header[SIMP_CFB_HEADER_BYTES],
                                const simp_alloc *within, uint32_t x, uint32_t y, uint8_t *texel);

/* Writes a superblock's texels (row-major): solid when they are all one
 * texel that a header holds, else stored into the body at `body`. -1 when
 * an access faults. */
int simp_cfb_write_block(const simp_cfb &s, uint64_t header, uint64_t body, const uint8_t *texels);

#endif
