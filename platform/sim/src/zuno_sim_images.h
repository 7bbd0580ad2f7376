/* Image stores of compiled code (zuno_sim_images.cpp). */
#ifndef ZUNO_SIM_IMAGES_H
#define ZUNO_SIM_IMAGES_H

#include <stdint.h>

/* How a store's value arrives: four floats, four halves, four signed or
 * four unsigned integers. */
enum : uint32_t {
    SIMP_IMAGE_VALUE_F32 = 0,
    SIMP_IMAGE_VALUE_F16 = 1,
    SIMP_IMAGE_VALUE_S32 = 2,
    SIMP_IMAGE_VALUE_U32 = 3,
};

/* The handle of the texel at (x | y << 16, z | w << 16) of the image whose
 * attribute word is entry `index` of the attribute array at `attributes`,
 * its record in the attribute-buffer array at `buffers`: the texel's
 * address (two words) and a word with the format's conversion (low half),
 * the value kind (bits 16-17) and the texel's bytes (from bit 24). Null,
 * or why the access faults. */
const char *simp_image_texel_handle(uint64_t attributes, uint64_t buffers, uint32_t index, uint32_t xy,
                                    uint32_t zw, uint32_t value_kind, uint32_t handle[3]);

/* The texel bytes of a value stored through `handle`: their count, or 0
 * when the handle names no conversion the attribute unit makes. */
uint32_t simp_image_encode_texel(const uint32_t handle[3], const uint32_t value[4], uint8_t out[16]);

#endif
