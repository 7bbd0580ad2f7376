/* The pixel-format word, its information tables and the queries over them.
 *
 * Every image of the driver names its format with one 64-bit word. The low
 * 22 bits of a native (kind 2) word are the GPU's own pixel-format field;
 * the bits above carry the memory layout, the depth/stencil mark, format
 * modifiers and the id space in which the format id is read. Everything here
 * is a pure function of the word and constant tables: no allocation, no
 * locks, safe on any thread. */
#ifndef ZUNO_COBJ_FORMAT_H
#define ZUNO_COBJ_FORMAT_H

#include <stddef.h>
#include <stdint.h>

#include <array>

typedef uint64_t cobj_pixel_format;

/* Fields of the word. */
#define COBJ_FORMAT_LOW12_MASK       0xfffull
#define COBJ_FORMAT_ID_SHIFT         12
#define COBJ_FORMAT_ID_MASK          (0xffull << COBJ_FORMAT_ID_SHIFT)
#define COBJ_FORMAT_SRGB             (1ull << 20)
#define COBJ_FORMAT_HW_BIT21         (1ull << 21)
#define COBJ_FORMAT_LAYOUT_SHIFT     23
#define COBJ_FORMAT_LAYOUT_MASK      (0xfull << COBJ_FORMAT_LAYOUT_SHIFT)
#define COBJ_FORMAT_DEPTH_STENCIL    (1ull << 27)
#define COBJ_FORMAT_MODIFIERS_SHIFT  28
#define COBJ_FORMAT_MODIFIERS_MASK   (0xfffull << COBJ_FORMAT_MODIFIERS_SHIFT)
#define COBJ_FORMAT_KIND_SHIFT       40
#define COBJ_FORMAT_KIND_MASK        (0xfull << COBJ_FORMAT_KIND_SHIFT)

/* Compressed-framebuffer modifiers. */
#define COBJ_FORMAT_CFB_WIDE_BLOCK   (1ull << 31)
#define COBJ_FORMAT_CFB_TILED_HEADER (1ull << 32)
/* Kind-0 YUV modifiers. */
#define COBJ_FORMAT_YUV_FULL_RANGE   (1ull << 34)
#define COBJ_FORMAT_YUV_BT709        (1ull << 35)
/* The 3-bit field that image completeness compares. */
#define COBJ_FORMAT_MATCH_FIELD_MASK (0x7ull << 37)

/* Values of `layout`. */
enum {
    COBJ_LAYOUT_TILED = 1,
    COBJ_LAYOUT_LINEAR = 2,
    COBJ_LAYOUT_CFB = 12,
};

/* Values of `kind`. */
enum {
    COBJ_KIND_BASE = 0,
    COBJ_KIND_ALT_YUV = 1,
    COBJ_KIND_NATIVE = 2,
};

/* Swizzle selectors of kinds 0 and 1 (3 bits per channel). */
enum {
    COBJ_SEL_ZERO = 4,
    COBJ_SEL_ONE = 5,
};

/* Component and channel types. */
enum {
    COBJ_TYPE_SNORM = 0,
    COBJ_TYPE_UINT = 1,
    COBJ_TYPE_UNORM = 2,
    COBJ_TYPE_SINT = 3,
    COBJ_TYPE_FIXED = 4,
    COBJ_TYPE_FLOAT = 5,
    COBJ_TYPE_ZERO = 6,
    COBJ_TYPE_ONE = 7,
    COBJ_TYPE_WIDE_A = 8,
    COBJ_TYPE_WIDE_B = 9,
    COBJ_TYPE_NONE = 10,
};

/* Row flags of `cobj_format_info`. */
enum {
    COBJ_FORMAT_FLAG_VALID = 1u << 0,
    COBJ_FORMAT_FLAG_REVERSED = 1u << 1,
    COBJ_FORMAT_FLAG_COMPRESSED = 1u << 2,
    COBJ_FORMAT_FLAG_BLOCK_2D = 1u << 3,
    COBJ_FORMAT_FLAG_BLOCK_3D = 1u << 4,
    COBJ_FORMAT_FLAG_YUV = 1u << 5,
    COBJ_FORMAT_FLAG_STORAGELESS = 1u << 6,
    COBJ_FORMAT_FLAG_EQUAL_BYTES = 1u << 7,
    COBJ_FORMAT_FLAG_CFB = 1u << 8,
    COBJ_FORMAT_FLAG_SHARED_EXP = 1u << 9,
};

/* Usage flags of the alignment and layout queries. */
enum {
    COBJ_USAGE_FOOTPRINT = 1u << 0,   /* alignment mode 0, size padding */
    COBJ_USAGE_MODE2 = 1u << 2,       /* alignment mode 2 */
    COBJ_USAGE_BLOCK_ALIGN = 1u << 3, /* alignment mode 1, stride padding */
    COBJ_USAGE_ROW64 = 1u << 4,       /* alignment mode 1, 64-byte rows */
    COBJ_USAGE_CFB_ROWS = 1u << 7,    /* compressed-framebuffer row fill */
};

static inline uint32_t cobj_format_id(cobj_pixel_format w) { return (uint32_t)(w >> 12) & 0xffu; }
static inline uint32_t cobj_format_kind(cobj_pixel_format w) { return (uint32_t)(w >> 40) & 0xfu; }
static inline uint32_t cobj_format_layout(cobj_pixel_format w) { return (uint32_t)(w >> 23) & 0xfu; }
static inline uint32_t cobj_format_low12(cobj_pixel_format w) { return (uint32_t)w & 0xfffu; }
static inline int cobj_format_srgb_bit(cobj_pixel_format w) { return (int)((w >> 20) & 1u); }
static inline int cobj_format_depth_stencil(cobj_pixel_format w) { return (int)((w >> 27) & 1u); }

/* A word from its main fields (other bits zero). */
static inline cobj_pixel_format cobj_format_make(uint32_t kind, uint32_t id, uint32_t low12,
                                                 uint32_t layout)
{
    return ((cobj_pixel_format)kind << 40) | ((cobj_pixel_format)layout << 23) |
           ((cobj_pixel_format)(id & 0xffu) << 12) | (low12 & 0xfffu);
}

/* A kind-0/1 swizzle from four selectors (red, green, blue, alpha). */
static inline uint32_t cobj_swizzle(uint32_t r, uint32_t g, uint32_t b, uint32_t a)
{
    return (r & 7u) | ((g & 7u) << 3) | ((b & 7u) << 6) | ((a & 7u) << 9);
}

/* One stored component: its width is bits + extra_bits. */
struct cobj_format_component {
    uint8_t bits;
    uint8_t extra_bits;
};

/* One row of the format information tables (constant data). */
struct cobj_format_info {
    uint16_t flags;
    uint8_t plane_count;
    uint8_t component_count;
    cobj_format_component components[4];
    uint32_t data_type;
    uint8_t footprint_width;
    uint8_t footprint_height;
    uint8_t block_width;
    uint8_t block_height;
    uint16_t cfb_block_bits;
    uint8_t plane0_block_width;
    uint8_t plane0_block_height;
    uint16_t plane0_bits_per_block;
    uint8_t padding[2];
};
static_assert(sizeof(cobj_format_info) == 28, "format row");
static_assert(offsetof(cobj_format_info, data_type) == 12, "format row");
static_assert(offsetof(cobj_format_info, plane0_bits_per_block) == 24, "format row");

/* Block of one further plane of a multi-plane format. */
struct cobj_plane_info {
    uint8_t block_width;
    uint8_t block_height;
    uint16_t bits_per_block;
};

struct cobj_extent3 {
    uint32_t width;
    uint32_t height;
    uint32_t depth;
};

/* The constant tables, read-only and shared by all threads. */
extern const std::array<cobj_format_info, 243> cobj_format_native_table;
extern const std::array<cobj_format_info, 115> cobj_format_base_table; /* ids 0-95, 224-242 */
extern const std::array<cobj_format_info, 24> cobj_format_alt_yuv_table; /* ids 32-55 */
extern const std::array<cobj_format_info, 6> cobj_format_variant_table;  /* ids 20-23, 62, 63 */
extern const cobj_format_info cobj_format_invalid_row;
extern const cobj_plane_info cobj_plane_tables[3][24][3];        /* kind, id - 32, plane - 1 */
extern const uint8_t cobj_layout_shift_table[13][4][2];          /* 255 = invalid */
extern const uint8_t cobj_astc_2d_codes[8];
extern const uint8_t cobj_astc_3d_codes[4];
extern const uint8_t cobj_tile_order[256];                       /* N(x, y) at y * 16 + x */

/* The row of the word, or null for ids 96-223 of kinds 0 and 1, whose id
 * itself describes the format. Ids without a row give the invalid row. */
const cobj_format_info *cobj_format_get_info(cobj_pixel_format w);

/* Selector table of native component-order codes: channels red, green, blue,
 * alpha as selectors (0-3 component, 4 zero, 5 one). */
void cobj_format_order_selectors(uint32_t order, uint8_t out[4]);

/* --- Structure queries --- */

int cobj_format_is_yuv(cobj_pixel_format w);
int cobj_format_is_yuv_alt(cobj_pixel_format w);
int cobj_format_is_compressed(cobj_pixel_format w);
int cobj_format_is_astc(cobj_pixel_format w);
int cobj_format_is_shared_exponent(cobj_pixel_format w);
int cobj_format_is_srgb(cobj_pixel_format w);
int cobj_format_is_special_95(cobj_pixel_format w);
uint32_t cobj_format_get_component_count(cobj_pixel_format w);
uint32_t cobj_format_get_plane_count(cobj_pixel_format w);
cobj_extent3 cobj_format_get_block(cobj_pixel_format w);
cobj_extent3 cobj_format_get_footprint(cobj_pixel_format w);
uint32_t cobj_format_get_tail_padding(cobj_pixel_format w);
/* Type code of stored component n; `row` is cobj_format_get_info(w). */
uint32_t cobj_format_get_component_type(cobj_pixel_format w, const cobj_format_info *row,
                                        uint32_t n);

/* One output channel: where its value lies in the texel. */
struct cobj_channel_info {
    uint32_t type;       /* component type, COBJ_TYPE_ZERO or COBJ_TYPE_ONE */
    uint32_t element;    /* element index */
    uint32_t offset;     /* bit offset inside the element */
    uint32_t bits;       /* total bits */
    uint32_t extra_bits;
};

/* A texel as `element_count` little-endian elements of 2^element_log2 bits,
 * and the channels red, green, blue, alpha. */
struct cobj_component_info {
    uint32_t element_count;
    uint32_t element_log2;
    cobj_channel_info channel[4];
};

void cobj_format_get_component_info(cobj_pixel_format w, cobj_component_info *out);

/* Block of a plane in texels, before the layout's multiplication. */
cobj_extent3 cobj_format_get_block_size(cobj_pixel_format w, uint32_t plane);
/* Bits of one block of a plane, before the layout's multiplication. */
uint32_t cobj_format_get_bits_per_block(cobj_pixel_format w, uint32_t plane);
/* Layout shifts of a plane, packed as height shift * 256 + width shift. */
uint32_t cobj_format_get_layout_shifts(cobj_pixel_format w, uint32_t plane);
/* The plane's layout block and its two shifts. */
void cobj_format_get_plane_block_info(cobj_pixel_format w, uint32_t plane, cobj_extent3 *block,
                                      uint32_t shifts[2]);
/* The plane's layout block; returns its bits. */
uint32_t cobj_format_get_plane_block_size(cobj_pixel_format w, uint32_t plane,
                                          cobj_extent3 *block);
/* The same widened to whole bytes; returns its bytes. */
uint32_t cobj_format_get_plane_block_bytes(cobj_pixel_format w, uint32_t plane,
                                           cobj_extent3 *block);
/* Log2 of the block width (low byte) and height (second byte) of plane 0 of
 * the word's layout, rounded down. */
uint32_t cobj_format_get_storage_class(cobj_pixel_format w);
/* Alignment exponents (log2 of bytes): out_a = plain {plane, row},
 * out_b = raised for GPU use. */
void cobj_format_get_alignment_log2(cobj_pixel_format w, uint32_t plane, uint32_t flags,
                                    uint8_t out_a[2], uint8_t out_b[2]);

/* Doubles the bit count (and the extent's width with it) until it is a
 * whole number of bytes. */
void cobj_round_to_byte_multiple(uint32_t *bits, cobj_extent3 *extent);

/* --- Canonicalisation, comparison, rewrites, support --- */

/* Converts a kind-0/1 word to the native kind in place: 0, or 3 when the
 * word has no native form (left unchanged). */
int cobj_format_canonicalize(cobj_pixel_format *w);
int cobj_format_is_supported(cobj_pixel_format w);
int cobj_format_is_compatible(cobj_pixel_format a, cobj_pixel_format b);
/* Copy-compatible: equal but for `layout`; `tiled_out` (may be null)
 * receives the canonical first word with `layout` 1. */
int cobj_format_is_copy_compatible(cobj_pixel_format a, cobj_pixel_format b,
                                   cobj_pixel_format *tiled_out);
int cobj_format_same_family(cobj_pixel_format a, cobj_pixel_format b);
int cobj_format_same_ignoring_order(cobj_pixel_format a, cobj_pixel_format b);

/* Rewrites: 0, or 3 with the word unchanged. */
int cobj_format_get_depth_part(cobj_pixel_format *w);
int cobj_format_get_stencil_part(cobj_pixel_format *w);
int cobj_format_get_color_alias(cobj_pixel_format *w);
int cobj_format_get_packed_alias(cobj_pixel_format *w);
int cobj_format_remap_special_a(cobj_pixel_format *w);
int cobj_format_remap_special_b(cobj_pixel_format *w);

/* The 22-bit hardware field of the canonical word. */
uint32_t cobj_format_to_hw(cobj_pixel_format w);

/* Permutation code (numbering 0 or 1) of an RGB-permutation swizzle: 0 or 3. */
int cobj_format_swizzle_permutation(cobj_pixel_format w, uint32_t *out, uint32_t numbering);
/* Native component-order code of a kind-0/1 swizzle, for the component count
 * of `row` (null: the encoded range of the word): 0 or 3. */
int cobj_format_swizzle_to_order(cobj_pixel_format w, uint32_t *out, const cobj_format_info *row);
/* Native id and order code of an encoded-range word of kind 0 or 1: 0 or 3. */
int cobj_format_encoded_to_native(cobj_pixel_format w, uint32_t *out_id, uint32_t *out_order);

#endif
