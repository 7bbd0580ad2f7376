/* Image stores of compiled code, texel decoding for the texture unit
 * (zuno_sim_images.cpp) and the order of texels in a tile. */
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

/* The component types of stored texels. */
enum : uint32_t {
    SIMP_TEXEL_NONE, SIMP_TEXEL_UNORM8, SIMP_TEXEL_SNORM8, SIMP_TEXEL_UNORM16, SIMP_TEXEL_SNORM16,
    SIMP_TEXEL_SINT8, SIMP_TEXEL_SINT16, SIMP_TEXEL_SINT32, SIMP_TEXEL_UINT8, SIMP_TEXEL_UINT16,
    SIMP_TEXEL_UINT32, SIMP_TEXEL_HALF, SIMP_TEXEL_FLOAT,
    SIMP_TEXEL_PACKED_565, SIMP_TEXEL_PACKED_555, SIMP_TEXEL_PACKED_101010, /* one word, the first channel highest */
    /* One word: depth, an unsigned fraction in the low 24 bits, then the
     * stencil byte (read as an integer) as the second channel. */
    SIMP_TEXEL_PACKED_D24S8,
    /* One word of three unsigned floats: red in bits 0-10 and green in
     * 11-21 (five exponent bits, six mantissa bits), blue in 22-31 (five
     * and five). */
    SIMP_TEXEL_PACKED_11_11_10,
    SIMP_TEXEL_COUNT,
};

/* The handle word's mark of an unused attribute entry: loads through the
 * handle read 0, stores through it write nothing. */
#define SIMP_IMAGE_NULL_HANDLE 0x00100000u

/* The mark of an image attribute word whose high half is the texel
 * conversion itself (the explicit form) rather than the first texel's
 * byte offset, the conversion then coming from the format word. */
#define SIMP_IMAGE_EXPLICIT_CONVERSION 0x80000000u

/* The conversion (as the explicit form's low half) of a pixel format word
 * (an attribute word's bits 10-31): 8-, 16- and 32-bit integers of one to
 * four components in the arithmetic numbering, and the rows the texture
 * unit decodes; 0 for any other format. */
uint32_t simp_image_format_conversion(uint32_t format_word);

/* The handle of the texel at (x | y << 16, z | w << 16) of the image whose
 * attribute word is entry `index` of the attribute array at `attributes`,
 * its record in the attribute-buffer array at `buffers`: the texel's
 * address (two words) and a word with the format's conversion (low half),
 * the value kind (bits 16-17) and the texel's bytes (from bit 24); an
 * unused entry (the null format above its low ten bits) gives the null
 * handle. Null, or why the access faults. */
const char *simp_image_texel_handle(uint64_t attributes, uint64_t buffers, uint32_t index, uint32_t xy,
                                    uint32_t zw, uint32_t value_kind, uint32_t handle[3]);

/* The texel bytes of a value stored through `handle`: their count, or 0
 * when the handle names no conversion the attribute unit makes. */
uint32_t simp_image_encode_texel(const uint32_t handle[3], const uint32_t value[4], uint8_t out[16]);

/* The value a converting load through `handle` reads from the texel's
 * `bytes`: the stored channels decoded and placed at the components the
 * conversion word names, the others 0 (alpha 1) unless a one-channel
 * format fills them (bit 7: red, green and blue; bit 12: alpha too), as
 * the handle's value kind (four halves take two words). The words
 * written, or 0 when the handle names no conversion. */
uint32_t simp_image_decode_value(const uint32_t handle[3], const uint8_t *bytes, uint32_t value[4]);

/* The channels of `channels` stored components of `type` at `bytes`
 * (their size: simp_texel_bytes), as floats (normalized and float types)
 * or 32-bit integers (integer types), channel c in value[c]; the channels
 * a type does not store read 0. */
void simp_image_decode_texel(uint32_t type, uint32_t channels, const uint8_t *bytes, uint32_t value[4]);

/* The bytes of one texel of `channels` components of `type`, or 0. */
uint32_t simp_texel_bytes(uint32_t type, uint32_t channels);

/* Whether a type's channels read as integers. */
bool simp_texel_integer(uint32_t type);

/* An sRGB-encoded channel value (0 to 1) as its linear value. */
float simp_srgb_to_linear(float c);
/* The value of an unsigned float of five exponent bits (bias 15) and `m`
 * mantissa bits (the fields of an 11-11-10 word): subnormals, infinity
 * and NaN as a half's. */
float simp_small_float_value(uint32_t v, uint32_t m);

/* Element number of (x, y) within a 16 x 16 tile of the tiled layout: per
 * bit level k, bit 2k is x_k XOR y_k and bit 2k + 1 is y_k. */
inline uint32_t simp_tile_element(uint32_t x, uint32_t y)
{
    uint32_t n = 0;
    for (uint32_t k = 0; k < 4; ++k) {
        const uint32_t xk = (x >> k) & 1u, yk = (y >> k) & 1u;
        n |= (xk ^ yk) << (2 * k) | yk << (2 * k + 1);
    }
    return n;
}

/* A storage image of the copy programs as its attribute word (unit n:
 * entry n of the attribute array) and 32-byte record describe it: linear
 * or in 16 x 16 tiles; texel (x, y) is `first` + simp_storage_image_offset
 * bytes from `base`. */
struct simp_storage_image {
    uint64_t base;          /* of texel (0, 0), rounded to 64 bytes */
    uint32_t kind, element, memory, width, height, row;
    uint32_t first;         /* byte offset of texel (0, 0) from the rounded base */
    uint32_t depth, slice;  /* slices (the samples of a multisampled image) and their stride */
};

/* Reads unit `unit`; false when its words lie outside GPU memory. */
bool simp_storage_image_read(uint64_t attributes, uint64_t buffers, uint32_t unit, simp_storage_image *out);
/* Whether the layout and texel size are ones the models move. */
bool simp_storage_image_modelled(const simp_storage_image &im);
/* The byte offset of texel (x, y) from the rounded base. */
uint64_t simp_storage_image_offset(const simp_storage_image &im, uint32_t x, uint32_t y);
/* Whether the rectangle's texels lie in the image and its memory, and its
 * memory in one allocation. */
bool simp_storage_image_covers(const simp_storage_image &im, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h);

/* The id of the model clause that starts the code of the program whose
 * descriptor is at `program_descriptor`, or -1 for code without one of a
 * known revision; *fault set when a word lies outside GPU memory. */
int simp_program_model(uint64_t program_descriptor, bool *fault);

#endif
