/* The texture unit's ASTC block decoder (zuno_sim_astc.cpp). */
#ifndef ZUNO_SIM_ASTC_H
#define ZUNO_SIM_ASTC_H

#include <stdint.h>

/* The footprint of one block: texels per dimension (depth 1 for 2D). */
struct simp_astc_footprint {
    uint32_t width, height, depth;
};

/* Texel (x, y, z) of the 16-byte block at `block` of footprint `f`, as
 * float red, green, blue and alpha: LDR channels as their 16-bit unsigned
 * normalized values (sRGB blocks: their top 8 bits through the sRGB
 * curve, alpha linear), HDR channels as the half floats they encode. A
 * block the format does not allow (reserved modes, too many weights or
 * endpoint values, too few bits) reads as the error colour, opaque
 * magenta. */
void simp_astc_decode_texel(const uint8_t block[16], const simp_astc_footprint &f, bool srgb, uint32_t x,
                            uint32_t y, uint32_t z, float out[4]);

/* The footprint the low six bits of a texture entry's address give: 2D
 * codes 3 bits per dimension (4, 5, 6, 8, 10, 12 from codes 0, 1, 2, 4,
 * 6, 7), 3D codes 2 bits per dimension (4, 5, 6, 3). False for a code
 * naming no footprint. */
bool simp_astc_footprint_of(uint32_t code, bool three_d, simp_astc_footprint &f);

#endif
