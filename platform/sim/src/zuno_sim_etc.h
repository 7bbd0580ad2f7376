/* The texture unit's ETC2 and EAC block decoder (zuno_sim_etc.cpp). */
#ifndef ZUNO_SIM_ETC_H
#define ZUNO_SIM_ETC_H

#include <stdint.h>

/* The block formats, each of 4 x 4 texels. */
enum simp_etc_format : uint32_t {
    SIMP_ETC_RGB8,         /* 8 bytes: colour (ETC1 blocks are a subset) */
    SIMP_ETC_RGB8A1,       /* 8 bytes: colour with punch-through alpha */
    SIMP_ETC_RGBA8,        /* 16 bytes: 8-bit EAC alpha, then colour */
    SIMP_ETC_R11,          /* 8 bytes: one 11-bit EAC channel */
    SIMP_ETC_R11_SIGNED,
    SIMP_ETC_RG11,         /* 16 bytes: red, then green */
    SIMP_ETC_RG11_SIGNED,
};

/* The block format of descriptor format id `id` (1-4, 17-19); false for
 * an id naming none. */
bool simp_etc_format_of(uint32_t id, simp_etc_format &f);

/* The bytes of one block of `f`: 8 or 16. */
uint32_t simp_etc_block_bytes(simp_etc_format f);

/* Texel (x, y) (each 0 to 3) of the block at `block` (simp_etc_block_bytes
 * of them) as float red, green, blue and alpha: 8-bit channels as their
 * unsigned normalized values (colour through the sRGB curve when `srgb`,
 * alpha linear), 11-bit channels as unsigned or signed normalized values,
 * channels the format lacks 0 and a missing alpha 1. Every bit pattern
 * decodes to a texel. */
void simp_etc_decode_texel(const uint8_t *block, simp_etc_format f, bool srgb, uint32_t x, uint32_t y,
                           float out[4]);

#endif
