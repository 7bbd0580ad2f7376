/* The texture unit: a sampled read finds the image's texture descriptor
 * and the sampler's descriptor in the stage's tables, addresses the
 * texels the sampler's wrap modes and filter pick (in rows or in 16 x 16
 * tiles; compressed images: their blocks, 4 x 4 to a tile; the
 * compressed framebuffer layout: through its block headers), decodes them
 * through the image format code (ASTC, ETC2 and EAC blocks through their
 * block decoders) and returns the filtered components in the message's
 * format. YUV images (8-bit, in rows, one to three planes) give their
 * luma and chroma samples unconverted, each plane filtered on its own
 * grid, the chroma at the sites the format's sampling code names: the
 * conversion to RGB is the program's, from coefficients the driver
 * supplies. Every byte comes from GPU memory and is bounded here: a
 * descriptor or texel outside memory faults; a sample may take texel
 * offsets and a depth comparison. A form the unit does not
 * model (windows, anisotropy, formats
 * without a row below other than ASTC, ETC2 and EAC, other layouts) is
 * refused as unmodelled.
 *
 * Levels: the level of detail is given (zero, explicit, a fetch's level)
 * or computed from the quad's coordinate derivatives, lambda = log2 of
 * the larger of the x and y derivative lengths in level-0 texels, plus a
 * bias. Lambda at most 0 magnifies from the base level with the
 * magnification filter; above 0 the sampler's level-of-detail clamps
 * apply, and the mipmap mode picks the base level (none), the nearest
 * level (lambda rounded, halves down) or the two levels around it
 * blended by its fraction (linear), within the descriptor's levels. */
#include <math.h>
#include <string.h>

#include "cmpbe/emul/zuno_cmpbe_emul.h"
#include "platform/sim/src/zuno_sim_astc.h"
#include "platform/sim/src/zuno_sim_cfb.h"
#include "platform/sim/src/zuno_sim_etc.h"
#include "platform/sim/src/zuno_sim_images.h"
#include "platform/sim/src/zuno_sim_priv.h"
#include "platform/sim/src/zuno_sim_texture.h"

namespace {

enum : uint32_t {
    DESCRIPTOR_BYTES = 32,
    /* The texture descriptor. */
    KIND_1D = 18,
    KIND_CUBE = 2,          /* a 2D image of six faces, the entries face by face */
    KIND_2D = 34,
    KIND_3D = 50,
    TEX_SIZE = 4,           /* u16 width - 1, height - 1 (1D: one u32) */
    TEX_MAPPING = 8,        /* u16: a 3-bit component code per channel, the 4-bit layout from bit 12 */
    TEX_MAX_LEVEL = 10,     /* bits 0-4: the highest level with an entry */
    TEX_MIN_LEVEL_256 = 12, /* u16 bits 0-12: the lowest level, in 1/256; 13-15: log2 of the samples */
    TEX_MAX_LEVEL_256 = 14, /* u16 bits 0-12: the highest level, in 1/256 */
    TEX_ENTRIES = 16,       /* u64: the slot entries {address, row stride, slice stride} */
    TEX_LAYERS = 24,        /* u16 layer count - 1 of an array */
    TEX_DEPTH = 28,         /* u32 depth - 1 of a 3D image */
    ENTRY_BYTES = 16,
    YUV_ENTRY_BYTES = 32,   /* {plane-0 address, plane-0 and plane-1 row strides, plane-1 and plane-2 addresses} */
    /* Layouts: 16 x 16 tiles (the row stride between tile rows), rows, or
     * the compressed framebuffer layout, whose entries give the first
     * block header (the low six address bits: format bits 29-32, so bit 2
     * wide blocks and bit 3 tiled headers; bit 5 the body in the headers'
     * allocation) and the header row stride. */
    LAYOUT_TILED = 1,
    LAYOUT_LINEAR = 2,
    LAYOUT_COMPRESSED = 12,
    CFB_WIDE = 1u << 2,
    CFB_TILED = 1u << 3,
    CFB_BODY_INSIDE = 1u << 5,
    TILE = 16,
    COMPRESSED_TILE = 4,
    /* Sampler wrap codes. */
    WRAP_REPEAT = 8,
    WRAP_CLAMP_TO_EDGE = 9,
    WRAP_CLAMP = 11,        /* to the border */
    WRAP_MIRRORED = 12,
    /* Sampler byte 3: normalized coordinates, nearest minification and
     * magnification, the mipmap mode in bits 6-7. */
    SAMPLER_NORMALIZED = 0x02,
    SAMPLER_MIN_NEAREST = 0x08,
    SAMPLER_MAG_NEAREST = 0x10,
    MIPMAP_NEAREST = 0,
    MIPMAP_NONE = 1,
    MIPMAP_LINEAR = 3,
    SAMPLER_MIN_LOD = 4,   /* u16 bits 0-12: unsigned 5.8 fixed point */
    SAMPLER_MAX_LOD = 6,
    LOD_BITS = 0x1FFF,
    /* Texture word fields: the operation in bits 12-14. */
    KIND_GRADIENT_DERIVATIVES = 4, /* a gradient descriptor of explicit derivatives */
    KIND_GRADIENT = 5,             /* a gradient descriptor of the quad's derivatives */
    KIND_FETCH = 6,
    KIND_TEX = 7,
    /* Level-of-detail modes of the word (bits 20-22). */
    FETCH_SINGLE = 1,
    LOD_DESCRIPTOR = 3,     /* the level of a gradient descriptor, its two words the operands */
    LOD_EXPLICIT = 4,
    LOD_BIAS = 5,
    LOD_ZERO = 6,
    LOD_COMPUTED = 7,
    FORMAT_F16 = 0,
    FORMAT_F32 = 4,
    FORMAT_U16 = 12,
    FORMAT_S16 = 13,
    FORMAT_U32 = 14,
    FORMAT_S32 = 15,
    MAX_INDEX = 127,
    /* ASTC: the format ids of 3D sRGB, 3D, 2D sRGB and 2D blocks, the
     * sRGB bit; each entry's address carries the footprint code in its
     * low six bits. */
    ASTC_3D_SRGB = 0x14,
    ASTC_2D = 0x17,
    HW_SRGB = 1u << 20,
    ASTC_BLOCK_BYTES = 16,
    /* ETC2 and EAC: blocks of 4 x 4 texels, their components in order,
     * alpha read or (order code 16) one. */
    ETC_BLOCK = 4,
    ORDER_ALPHA_ONE = 16,
    BLOCK_BYTES = 16,
};

/* A hardware format the unit decodes: its stored components. */
struct format_row {
    uint32_t hw;
    uint32_t type;
    uint32_t channels;
    bool blue_first;
};
constexpr format_row formats[] = {
#include "platform/sim/src/zuno_sim_texture_formats.def"
};

/* One image as its descriptor gives it. */
struct image_view {
    uint32_t size[3];       /* texels per dimension (1 past the used ones) */
    uint32_t layers;
    uint32_t samples; /* of each layer, kept as consecutive layers */
    uint32_t dims;
    bool cube;
    uint32_t type, channels, bytes;
    bool blue_first;
    bool tiled;
    bool cfb;               /* the compressed framebuffer layout */
    bool astc, astc_3d, srgb;
    bool etc, alpha_one;
    /* A packed format: one word of components in their own bits. */
    const struct packed_format *packed;
    /* A padded channel order: the stored byte (0..3) or constant (5: one,
     * else zero) each output channel reads. */
    bool selected;
    uint8_t selectors[4];
    simp_etc_format etc_format;
    uint16_t mapping;
    uint64_t entries;
    uint32_t levels;        /* entries per layer */
    uint32_t lowest, highest; /* the levels a read may pick */
    /* The last slot entry and block one read fetched: the texels a filter
     * combines mostly share them. */
    mutable uint64_t entry_cached = ~uint64_t(0), block_cached = ~uint64_t(0);
    mutable uint8_t entry[YUV_ENTRY_BYTES], block[BLOCK_BYTES];
    /* A YUV image: its planes, the chroma grid's subsampling (log2 along
     * x and y) and whether its samples sit midway between luma samples
     * (else on the even ones), and the stored component (0 luma, 1 and 2
     * the chroma pair in memory order) each of red, green and blue reads. */
    bool yuv;
    /* The storage-less format (id 95): no texels, each channel the
     * constant its selector gives. */
    bool storage_less;
    uint8_t yuv_planes;
    uint8_t chroma_shift[2];
    bool chroma_mid[2];
    uint8_t yuv_order[3];
};

/* How a read's level of detail is given. */
struct lod_request {
    uint32_t mode;          /* LOD_* or FETCH_SINGLE */
    float value;            /* explicit level or bias */
    uint32_t level;         /* a fetch's, from the base level */
    const simp_texture_gradients *gradients;
};

/* What a sample does besides reading texels: signed texel offsets, one
 * an axis, added to the texel indices at every level before the wrap;
 * and a depth comparison of each texel's first channel with a reference,
 * by the sampler's compare code (bit 2: passes where the reference is
 * below the texel, bit 1: equal, bit 0: above), each texel then 1 or 0
 * before filtering. */
struct sample_extras {
    int32_t offset[3];
    bool shadow;
    float reference;
    uint32_t compare;
};

/* The levels a read filters and how. */
struct level_choice {
    uint32_t level[2];
    float weight;           /* of level[1] */
    bool linear;            /* within a level */
};

/* The texels a coordinate picks along one axis (-1: the border). */
struct texel_pick {
    int32_t i[2];
    float weight;   /* of i[1] */
};

/* The texel index a wrap mode makes of `i` (-1: the border). */
int32_t wrap_index(int32_t i, int32_t n, uint32_t wrap)
{
    if (wrap == WRAP_CLAMP)
        return i < 0 || i >= n ? -1 : i;
    return i < 0 ? 0 : i >= n ? n - 1 : i;
}

/* The texels of one axis a coordinate picks: normalized coordinates
 * scaled by the extent, repeat and mirrored repeat folded first; linear
 * filtering takes the two nearest texel centres. */
/* An index `offset` texels past one the coordinate picked, wrapped as the
 * sampler's mode wraps texels (repeat and mirrored repeat of normalized
 * coordinates by the index, every other mode as a picked index). */
int32_t offset_index(int32_t i, int32_t n, uint32_t wrap, bool normalized)
{
    if (normalized && wrap == WRAP_REPEAT)
        return (i % n + n) % n;
    if (normalized && wrap == WRAP_MIRRORED) {
        const int32_t m = (i % (2 * n) + 2 * n) % (2 * n);
        return m >= n ? 2 * n - 1 - m : m;
    }
    return wrap_index(i, n, wrap == WRAP_MIRRORED ? WRAP_CLAMP_TO_EDGE : wrap);
}

texel_pick pick(float s, int32_t n, uint32_t wrap, bool normalized, bool linear, int32_t offset = 0)
{
    texel_pick p{};
    const float fn = float(n);
    float u;
    if (normalized && wrap == WRAP_REPEAT) {
        u = (s - floorf(s)) * fn;
    } else if (normalized && wrap == WRAP_MIRRORED) {
        const float m = 2.0f * rintf(0.5f * s);
        u = fabsf(s - m) * fn;
    } else {
        u = normalized ? s * fn : s;
    }
    if (!linear) {
        int32_t i = int32_t(fminf(fmaxf(floorf(u), -2.0f), fn + 1.0f));
        if (offset) {
            p.i[0] = p.i[1] = offset_index(i + offset, n, wrap, normalized);
            return p;
        }
        if (wrap == WRAP_REPEAT && normalized)
            i = i > n - 1 ? i - n : i;
        else
            i = wrap_index(i, n, wrap == WRAP_MIRRORED ? WRAP_CLAMP_TO_EDGE : wrap);
        p.i[0] = p.i[1] = i;
        return p;
    }
    u -= 0.5f;
    const float f = floorf(u);
    p.weight = u - f;
    int32_t i0 = int32_t(fminf(fmaxf(f, -2.0f), fn + 1.0f)), i1 = i0 + 1;
    if (offset) {
        p.i[0] = offset_index(i0 + offset, n, wrap, normalized);
        p.i[1] = offset_index(i1 + offset, n, wrap, normalized);
        return p;
    }
    if (wrap == WRAP_REPEAT && normalized) {
        if (i0 < 0)
            i0 += n;
        if (i1 > n - 1)
            i1 -= n;
    } else {
        const uint32_t w = wrap == WRAP_MIRRORED ? WRAP_CLAMP_TO_EDGE : wrap;
        i0 = wrap_index(i0, n, w);
        i1 = wrap_index(i1, n, w);
    }
    p.i[0] = i0;
    p.i[1] = i1;
    return p;
}

/* Four 8-bit normalized bytes of which one is padding, by the order code
 * of the format word: RGBX (16), XRGB (20: B, G, R, X from the lowest
 * byte) and BGRX (24: X, R, G, B). Each output channel reads the stored
 * byte its selector names; alpha reads one. False for any other format. */
bool padded_channel_order(uint32_t hw, image_view &v)
{
    struct padded_order {
        uint32_t code;
        uint8_t selectors[4]; /* the stored byte of R, G, B; 5: the constant one */
    };
    static constexpr padded_order orders[] = {
        { 16, { 0, 1, 2, 5 } },
        { 20, { 2, 1, 0, 5 } },
        { 24, { 1, 2, 3, 5 } },
    };
    constexpr uint32_t ID_RGBA8 = 0xBB;
    if (((hw >> 12) & 0xFFu) != ID_RGBA8)
        return false;
    for (const padded_order &o : orders) {
        if ((hw & 0xFFFu) != o.code)
            continue;
        v.type = SIMP_TEXEL_UNORM8;
        v.channels = 4;
        v.srgb = (hw & HW_SRGB) != 0;
        v.selected = true;
        memcpy(v.selectors, o.selectors, sizeof(v.selectors));
        return true;
    }
    return false;
}

/* Order code 0xE3: the first stored channel as luminance (red, green and
 * blue; alpha one) of the format's row of order 0x010. */
bool luminance_order(uint32_t hw, image_view &v)
{
    constexpr uint32_t ORDER_LUMINANCE = 0xE3, ORDER_FIRST = 0x010;
    if ((hw & 0xFFFu) != ORDER_LUMINANCE)
        return false;
    for (const format_row &f : formats) {
        if (f.hw != ((hw & ~0xFFFu) | ORDER_FIRST))
            continue;
        v.type = f.type;
        v.channels = f.channels;
        v.selected = true;
        const uint8_t selectors[4] = { 0, 0, 0, 5 };
        memcpy(v.selectors, selectors, sizeof(selectors));
        return true;
    }
    return false;
}

/* The packed formats: one 16- or 32-bit word whose components sit at
 * their own bits, component 0 first (on the reversed 1-5-5-5 row it is
 * the highest five bits). Unsigned normalized, or unsigned integers. */
struct packed_format {
    uint32_t id;
    uint8_t shift[4], width[4]; /* width 0: the format has no such component */
    uint8_t bytes;
    bool integer;
};
constexpr packed_format packed_formats[] = {
    { 0x40, { 0, 5, 11, 0 }, { 5, 6, 5, 0 }, 2, false },       /* 5-6-5 */
    { 0x41, { 0, 5, 10, 15 }, { 5, 5, 5, 1 }, 2, false },      /* 5-5-5-1 */
    { 0x42, { 11, 6, 1, 0 }, { 5, 5, 5, 1 }, 2, false },       /* 1-5-5-5, reversed */
    { 0x43, { 0, 10, 20, 30 }, { 10, 10, 10, 2 }, 4, false },  /* 10-10-10-2 */
    { 0x47, { 0, 10, 20, 30 }, { 10, 10, 10, 2 }, 4, true },   /* 10-10-10-2 integers */
    { 0xBA, { 0, 4, 8, 12 }, { 4, 4, 4, 4 }, 2, false },       /* 4-4-4-4 */
};

/* The component-order codes of the format word: the stored component
 * each output channel reads (5: the constant one). */
struct order_code {
    uint32_t code;
    uint8_t selectors[4];
};
constexpr order_code order_codes[] = {
    { 0, { 0, 1, 2, 3 } },  { 2, { 1, 0, 2, 3 } },  { 4, { 2, 1, 0, 3 } },  { 8, { 1, 2, 3, 0 } },
    { 10, { 2, 1, 3, 0 } }, { 12, { 3, 2, 1, 0 } }, { 16, { 0, 1, 2, 5 } }, { 18, { 1, 0, 2, 5 } },
    { 20, { 2, 1, 0, 5 } }, { 24, { 1, 2, 3, 5 } }, { 26, { 2, 1, 3, 5 } }, { 28, { 3, 2, 1, 5 } },
};

/* A packed format under any component order; the sRGB bit is not one of
 * theirs. False for any other format. */
bool packed_order(uint32_t hw, image_view &v)
{
    const packed_format *p = nullptr;
    for (const packed_format &f : packed_formats)
        if (f.id == ((hw >> 12) & 0xFFu))
            p = &f;
    if (!p || (hw & ~0xFF0FFu) != 0)
        return false;
    for (const order_code &o : order_codes) {
        if ((hw & 0xFFFu) != o.code)
            continue;
        v.packed = p;
        v.type = p->integer ? SIMP_TEXEL_UINT32 : SIMP_TEXEL_UNORM16;
        v.channels = 4;
        v.bytes = p->bytes;
        v.selected = true;
        memcpy(v.selectors, o.selectors, sizeof(v.selectors));
        return true;
    }
    return false;
}

/* A packed texel's components (an absent one reads zero), as floats or
 * integers. */
void decode_packed(const packed_format &p, const uint8_t *bytes, uint32_t value[4])
{
    uint32_t word = 0;
    for (uint32_t b = 0; b < p.bytes; ++b)
        word |= uint32_t(bytes[b]) << (8 * b);
    for (uint32_t c = 0; c < 4; ++c) {
        const uint32_t top = (1u << p.width[c]) - 1, bits = (word >> p.shift[c]) & top;
        value[c] = p.integer ? bits : simp_float_bits(p.width[c] ? float(bits) / float(top) : 0.0f);
    }
}

/* The stencil format (id 0x5D): a depth channel of no bits, then the
 * stencil byte, which order 0x010 reads as green. */
bool stencil_order(uint32_t hw, image_view &v)
{
    constexpr uint32_t STENCIL = 0x5D010;
    if (hw != STENCIL)
        return false;
    v.type = SIMP_TEXEL_UINT8;
    v.channels = 1;
    v.selected = true;
    const uint8_t selectors[4] = { 4, 0, 4, 5 };
    memcpy(v.selectors, selectors, sizeof(selectors));
    return true;
}

/* The stencil of the packed 24 + 8 word read as red (order 0x012): its
 * channel 1, then zero, zero and one. */
bool packed_stencil_order(uint32_t hw, image_view &v)
{
    constexpr uint32_t PACKED_STENCIL_RED = 0x55012;
    if (hw != PACKED_STENCIL_RED)
        return false;
    v.type = SIMP_TEXEL_PACKED_D24S8;
    v.channels = 2;
    v.selected = true;
    const uint8_t selectors[4] = { 1, 4, 4, 5 };
    memcpy(v.selectors, selectors, sizeof(selectors));
    return true;
}

/* The storage-less format (id 95) under a component-order code: it stores
 * no components, so a selector of one reads 1 and every other selector 0
 * (the special codes 226 to 231 included). False for any other word. */
bool storage_less_order(uint32_t hw, image_view &v)
{
    constexpr uint32_t ID_STORAGE_LESS = 0x5F, FIRST_SPECIAL = 226, LAST_SPECIAL = 231;
    if (((hw >> 12) & 0xFFu) != ID_STORAGE_LESS || (hw & HW_SRGB))
        return false;
    const uint32_t code = hw & 0xFFFu;
    static constexpr uint8_t specials[6][4] = { { 0, 0, 0, 0 }, { 0, 0, 0, 5 }, { 0, 0, 0, 3 },
                                                { 4, 4, 4, 3 }, { 4, 4, 4, 5 }, { 4, 4, 4, 4 } };
    const uint8_t *selectors = nullptr;
    for (const order_code &o : order_codes)
        if (o.code == code)
            selectors = o.selectors;
    if (code >= FIRST_SPECIAL && code <= LAST_SPECIAL)
        selectors = specials[code - FIRST_SPECIAL];
    if (!selectors)
        return false;
    v.storage_less = true;
    v.type = SIMP_TEXEL_UNORM8;
    v.channels = 4;
    v.selected = true;
    for (uint32_t ch = 0; ch < 4; ++ch)
        v.selectors[ch] = selectors[ch] == 5 ? 5 : 4;
    return true;
}

/* The YUV formats of the hardware word (ids 32-61): 8-bit 4:2:2 in one
 * interleaved plane (Y0 C0 Y1 C1, id 34), 4:2:2 and 4:2:0 in two planes
 * (luma, then the chroma pairs: ids 36, 38) or three (luma, then each
 * chroma component alone: ids 37, 39). Bits 0-2 order the components,
 * bit 4 marks full-range samples (the program's concern), bits 5-8 name
 * the conversion the program applies, bits 9-11 the chroma sites. True
 * when `hw` is a YUV word; `why` is then null or what is not modelled. */
bool yuv_format(uint32_t hw, image_view &v, const char *&why)
{
    constexpr uint32_t FIRST_YUV = 32, LAST_YUV = 61;
    const uint32_t id = (hw >> 12) & 0xFFu;
    why = nullptr;
    if (id < FIRST_YUV || id > LAST_YUV)
        return false;
    struct yuv_layout {
        uint8_t id, planes, shift_y;
    };
    static constexpr yuv_layout layouts[] = {
        { 34, 1, 0 }, { 36, 2, 0 }, { 37, 3, 0 }, { 38, 2, 1 }, { 39, 3, 1 },
    };
    const yuv_layout *l = nullptr;
    for (const yuv_layout &row : layouts)
        if (row.id == id)
            l = &row;
    /* The component orders: the permutation of (luma, chroma 0, chroma 1)
     * red, green and blue read. */
    static constexpr uint8_t orders[6][3] = { { 0, 1, 2 }, { 0, 2, 1 }, { 1, 0, 2 },
                                              { 2, 0, 1 }, { 2, 1, 0 }, { 1, 2, 0 } };
    const uint32_t order = hw & 7u, conversion = (hw >> 5) & 0xFu, sites = (hw >> 9) & 7u;
    constexpr uint32_t FLAG_BIT3 = 1u << 3;
    if (!l || (hw & HW_SRGB))
        return why = "a YUV texture of a layout the texture unit does not model", true;
    if (order > 5 || (hw & FLAG_BIT3))
        return why = "a YUV texture of a component order the texture unit does not model", true;
    /* The conversions are applied by the program; the sRGB forms (codes 10
     * and above) would need the unit to decode after it. */
    if (conversion != 0 && conversion != 3 && conversion != 4 && conversion != 6)
        return why = "a YUV texture of a conversion code the texture unit does not model", true;
    /* Sampling codes: 4:2:0 sites chroma on the even luma samples (0) or
     * midway, along y (1), x (2) or both (3); 4:2:2 on the even ones (0)
     * or midway along x (1). */
    const bool vertical = l->shift_y != 0;
    if (sites > (vertical ? 3u : 1u))
        return why = "a YUV texture of a chroma siting the texture unit does not model", true;
    v.yuv = true;
    v.yuv_planes = l->planes;
    v.chroma_shift[0] = 1;
    v.chroma_shift[1] = l->shift_y;
    v.chroma_mid[0] = vertical ? (sites & 2u) != 0 : sites == 1;
    v.chroma_mid[1] = vertical && (sites & 1u) != 0;
    memcpy(v.yuv_order, orders[order], sizeof(v.yuv_order));
    v.type = SIMP_TEXEL_UNORM8;
    v.channels = 4;
    v.bytes = 1;
    return true;
}

const char *read_image(const simp_texture_tables &t, uint32_t index, bool array, image_view &v,
                       simp_texture_outcome &o)
{
    if (!t.textures || index > MAX_INDEX)
        return o.fault = "a texture read without a texture table or past it", o.fault;
    uint8_t d[DESCRIPTOR_BYTES];
    if (simp_gpu_access(t.textures + uint64_t(DESCRIPTOR_BYTES) * index, d, sizeof(d), false) != 0)
        return o.fault = "a texture descriptor outside GPU memory", o.fault;
    const uint32_t word0 = simp_field<uint32_t>(d, 0), kind = word0 & 0x3FF, hw = word0 >> 10;
    if (kind != KIND_1D && kind != KIND_2D && kind != KIND_3D && kind != KIND_CUBE)
        return o.unmodelled = "a texture of a kind the texture unit does not model", o.unmodelled;
    v = image_view{};
    /* The sRGB bit over an 8-bit normalized format: its colour channels
     * stored sRGB-encoded. */
    for (const format_row &f : formats)
        if (f.hw == hw || (f.hw == (hw & ~HW_SRGB) && f.type == SIMP_TEXEL_UNORM8)) {
            v.type = f.type;
            v.channels = f.channels;
            v.blue_first = f.blue_first;
            v.srgb = f.hw != hw;
        }
    v.bytes = simp_texel_bytes(v.type, v.channels);
    if (!v.bytes && (luminance_order(hw, v) || stencil_order(hw, v) || packed_stencil_order(hw, v)))
        v.bytes = simp_texel_bytes(v.type, v.channels);
    if (!v.bytes && padded_channel_order(hw, v))
        v.bytes = simp_texel_bytes(v.type, v.channels);
    if (!v.bytes)
        packed_order(hw, v);
    const uint32_t id = (hw >> 12) & 0xFFu;
    if (!v.bytes && id >= ASTC_3D_SRGB && id <= ASTC_2D && (hw & 0xFFFu) == 0) {
        /* Blocks of 16 bytes, the elements of the layout, decoded to floats. */
        v.astc = true;
        v.astc_3d = id < ASTC_3D_SRGB + 2;
        v.srgb = (hw & HW_SRGB) != 0;
        v.type = SIMP_TEXEL_FLOAT;
        v.channels = 4;
        v.bytes = ASTC_BLOCK_BYTES;
    }
    const uint32_t order = hw & 0xFFFu;
    simp_etc_format etc;
    if (!v.bytes && simp_etc_format_of(id, etc) && (order == 0 || order == ORDER_ALPHA_ONE) &&
        (!(hw & HW_SRGB) || etc == SIMP_ETC_RGB8 || etc == SIMP_ETC_RGB8A1 || etc == SIMP_ETC_RGBA8)) {
        /* Blocks of 8 or 16 bytes, the elements of the layout, decoded to
         * floats; the sRGB bit applies to the colour formats. */
        v.etc = true;
        v.etc_format = etc;
        v.alpha_one = order == ORDER_ALPHA_ONE;
        v.srgb = (hw & HW_SRGB) != 0;
        v.type = SIMP_TEXEL_FLOAT;
        v.channels = 4;
        v.bytes = simp_etc_block_bytes(etc);
    }
    if (!v.bytes && storage_less_order(hw, v))
        v.bytes = 1;
    const char *yuv_unmodelled = nullptr;
    if (!v.bytes && yuv_format(hw, v, yuv_unmodelled) && yuv_unmodelled)
        return o.unmodelled = yuv_unmodelled, o.unmodelled;
    if (!v.bytes)
        return o.unmodelled = "a texture of a format the texture unit does not model", o.unmodelled;
    if (v.yuv && kind != KIND_2D)
        return o.unmodelled = "a YUV texture of a kind other than 2D", o.unmodelled;
    v.dims = kind == KIND_1D ? 1 : kind == KIND_3D ? 3 : 2;
    v.cube = kind == KIND_CUBE;
    v.size[0] = v.size[1] = v.size[2] = 1;
    if (v.dims == 1) {
        v.size[0] = simp_field<uint32_t>(d, TEX_SIZE) + 1;
    } else {
        v.size[0] = simp_field<uint16_t>(d, TEX_SIZE) + 1u;
        v.size[1] = simp_field<uint16_t>(d, TEX_SIZE + 2) + 1u;
    }
    if (v.dims == 3)
        v.size[2] = simp_field<uint32_t>(d, TEX_DEPTH) + 1;
    if (v.size[0] == 0 || v.size[2] == 0 || v.size[0] > 65536 || v.size[2] > 65536)
        return o.fault = "a texture descriptor of no size", o.fault;
    v.layers = array && v.dims < 3 ? simp_field<uint16_t>(d, TEX_LAYERS) + 1u : 1;
    /* A cube map array's layers are its cubes' faces, cube by cube. */
    if (v.cube)
        v.layers *= 6;
    v.mapping = simp_field<uint16_t>(d, TEX_MAPPING);
    const uint32_t layout = (uint32_t)v.mapping >> 12; /* four bits: 12 is the compressed layout */
    if (layout != LAYOUT_TILED && layout != LAYOUT_LINEAR && layout != LAYOUT_COMPRESSED)
        return o.unmodelled = "a texture of a layout the texture unit does not model", o.unmodelled;
    v.tiled = layout == LAYOUT_TILED;
    v.cfb = layout == LAYOUT_COMPRESSED;
    if (v.yuv && layout != LAYOUT_LINEAR)
        return o.unmodelled = "a YUV texture of a layout other than rows", o.unmodelled;
    if (v.yuv && (simp_field<uint16_t>(d, TEX_MIN_LEVEL_256) >> 13) != 0)
        return o.fault = "a multisampled YUV texture descriptor", o.fault;
    /* The compressed layout holds texels of one sample of 2D images. */
    if (v.cfb && (v.astc || v.etc || v.bytes > SIMP_CFB_MAX_TEXEL || v.dims != 2 ||
                  (simp_field<uint16_t>(d, TEX_MIN_LEVEL_256) >> 13) != 0))
        return o.unmodelled = "a texture of the compressed layout in a form the texture unit does not model",
               o.unmodelled;
    v.entries = simp_field<uint64_t>(d, TEX_ENTRIES);
    v.levels = (d[TEX_MAX_LEVEL] & 31u) + 1;
    v.lowest = (simp_field<uint16_t>(d, TEX_MIN_LEVEL_256) & LOD_BITS) >> 8;
    /* A multisampled 2D image keeps its samples as consecutive layers. */
    const uint32_t samples_log2 = simp_field<uint16_t>(d, TEX_MIN_LEVEL_256) >> 13;
    if (samples_log2 && (v.dims != 2 || v.cube))
        return o.fault = "a multisampled texture descriptor of no 2D image", o.fault;
    v.samples = 1u << samples_log2;
    v.highest = (simp_field<uint16_t>(d, TEX_MAX_LEVEL_256) & LOD_BITS) >> 8;
    if (v.highest > v.levels - 1)
        v.highest = v.levels - 1;
    if (v.lowest > v.highest)
        return o.fault = "a texture descriptor whose lowest level lies above its highest", o.fault;
    return nullptr;
}

/* The extent of level `level` along axis `a`. */
int32_t level_size(const image_view &v, uint32_t level, uint32_t a)
{
    const uint32_t n = a < v.dims ? v.size[a] >> level : 1;
    return int32_t(n ? n : 1);
}

/* Lambda of a computed level: log2 of the larger derivative length in
 * level-0 texels. */
float computed_lambda(const image_view &v, const simp_texture_gradients &g)
{
    float x = 0.0f, y = 0.0f;
    for (uint32_t a = 0; a < v.dims; ++a) {
        const float n = float(v.size[a]);
        x += g.dx[a] * n * g.dx[a] * n;
        y += g.dy[a] * n * g.dy[a] * n;
    }
    return 0.5f * log2f(fmaxf(x, y));
}

/* The levels and filter of a read: `o` says why there are none. */
bool choose_levels(const image_view &v, const uint8_t *s, const lod_request &r, level_choice &c,
                   simp_texture_outcome &o)
{
    c = level_choice{ { v.lowest, v.lowest }, 0.0f, false };
    if (r.mode == FETCH_SINGLE) {
        c.level[0] = c.level[1] = r.level < 32 ? v.lowest + r.level : 32;
        return true;
    }
    float lambda = 0.0f;
    if (r.mode == LOD_EXPLICIT) {
        lambda = r.value;
    } else if (r.mode == LOD_COMPUTED || r.mode == LOD_BIAS) {
        if (!r.gradients) {
            o.unmodelled = "a computed level of detail outside a fragment quad";
            return false;
        }
        lambda = computed_lambda(v, *r.gradients) + (r.mode == LOD_BIAS ? r.value : 0.0f);
    }
    const uint32_t mip = s[3] >> 6;
    if (mip != MIPMAP_NEAREST && mip != MIPMAP_NONE && mip != MIPMAP_LINEAR) {
        o.unmodelled = "a sampler mipmap mode the texture unit does not model";
        return false;
    }
    const float lod_min = float(simp_field<uint16_t>(s, SAMPLER_MIN_LOD) & LOD_BITS) / 256.0f;
    const float lod_max = float(simp_field<uint16_t>(s, SAMPLER_MAX_LOD) & LOD_BITS) / 256.0f;
    /* NaN clamps to the lowest level. */
    const float clamped = fminf(fmaxf(lambda, lod_min), lod_max);
    const bool magnify = !((mip != MIPMAP_NONE && lod_min > 0.0f ? clamped : lambda) > 0.0f);
    c.linear = !(s[3] & (magnify ? SAMPLER_MAG_NEAREST : SAMPLER_MIN_NEAREST));
    if (magnify || mip == MIPMAP_NONE)
        return true;
    const float top = float(v.highest - v.lowest);
    if (mip == MIPMAP_NEAREST) {
        const float d = clamped <= 0.5f ? 0.0f : ceilf(clamped + 0.5f) - 1.0f;
        c.level[0] = c.level[1] = v.lowest + uint32_t(fminf(d, top));
    } else if (clamped >= top) {
        c.level[0] = c.level[1] = v.highest;
    } else {
        const float d = floorf(clamped);
        c.level[0] = v.lowest + uint32_t(d);
        c.level[1] = c.level[0] + 1;
        c.weight = clamped - d;
    }
    return true;
}

/* Texel (x, y) of a level in the compressed framebuffer layout, from its
 * entry's address word and header row stride, read through its
 * superblock's header (the last header read is kept). Null, or why the
 * read faults. */
const char *fetch_cfb_texel(const image_view &v, uint32_t level, uint64_t word, uint32_t header_row, uint32_t x,
                            uint32_t y, uint8_t *texel)
{
    simp_cfb c{};
    c.header = word & ~uint64_t(63);
    c.header_row = header_row;
    c.texel_bytes = v.bytes;
    c.wide = (word & CFB_WIDE) != 0;
    c.tiled = (word & CFB_TILED) != 0;
    const uint32_t w = simp_cfb_block_width(c), h = simp_cfb_block_height(c), n = simp_cfb_group(c);
    const uint32_t columns = (uint32_t(level_size(v, level, 0)) + w * n - 1) / (w * n);
    const uint32_t rows = (uint32_t(level_size(v, level, 1)) + h * n - 1) / (h * n);
    if (rows > 1 && uint64_t(header_row) < uint64_t(columns) * n * n * SIMP_CFB_HEADER_BYTES)
        return "a compressed texture whose header rows overlap";
    const uint64_t header = c.header + simp_cfb_header_offset(c, x / w, y / h);
    if (v.block_cached != header) {
        v.block_cached = ~uint64_t(0);
        if (simp_gpu_access(header, v.block, SIMP_CFB_HEADER_BYTES, false) != 0)
            return "a compressed block header outside GPU memory";
        v.block_cached = header;
    }
    const simp_alloc *within = (word & CFB_BODY_INSIDE) ? simp_alloc_containing(c.header) : nullptr;
    return simp_cfb_read_texel(c, header, v.block, within, x % w, y % h, texel);
}

/* Texel (x, y, z) of layer `layer` decoded; false when it lies outside
 * memory (o says why). */
bool fetch_texel(const image_view &v, uint32_t level, const int32_t c[3], uint32_t layer, uint32_t value[4],
                 simp_texture_outcome &o)
{
    const uint64_t entry = uint64_t(layer) * v.levels + level;
    if (v.entry_cached != entry) {
        if (simp_gpu_access(v.entries + uint64_t(ENTRY_BYTES) * entry, v.entry, ENTRY_BYTES, false) != 0) {
            o.fault = "a texture's slot entry outside GPU memory";
            return false;
        }
        v.entry_cached = entry;
    }
    const uint8_t *e = v.entry;
    uint32_t x = uint32_t(c[0]), y = uint32_t(c[1]), z = uint32_t(c[2]);
    uint64_t base = simp_field<uint64_t>(e, 0);
    /* A compressed image's elements are its blocks: the texel's block is
     * addressed, the texel decoded within it. */
    simp_astc_footprint f{ 1, 1, 1 };
    if (v.astc) {
        if (!simp_astc_footprint_of(uint32_t(base & 63u), v.astc_3d, f)) {
            o.unmodelled = "an ASTC texture entry of no block footprint";
            return false;
        }
        base &= ~uint64_t(63);
    } else if (v.etc) {
        f = simp_astc_footprint{ ETC_BLOCK, ETC_BLOCK, 1 };
    }
    const bool compressed = v.astc || v.etc;
    const uint32_t bx = x / f.width, by = y / f.height, bz = z / f.depth;
    const uint64_t row_stride = simp_field<uint32_t>(e, 8), slice_stride = simp_field<uint32_t>(e, 12);
    /* Tiles of compressed images hold 4 x 4 blocks. */
    const uint32_t tile = compressed ? COMPRESSED_TILE : TILE;
    const uint64_t element = v.tiled ? uint64_t(bx / tile) * tile * tile + simp_tile_element(bx % tile, by % tile) : bx;
    const uint64_t address =
        base + (v.tiled ? by / tile : by) * row_stride + element * v.bytes + uint64_t(bz) * slice_stride;
    uint8_t bytes[BLOCK_BYTES];
    if (v.cfb) {
        if (const char *why = fetch_cfb_texel(v, level, base, uint32_t(row_stride), x, y, bytes)) {
            o.fault = why;
            return false;
        }
    } else if (compressed && v.block_cached == address) {
        memcpy(bytes, v.block, v.bytes);
    } else if (simp_gpu_access(address, bytes, v.bytes, false) != 0) {
        o.fault = "a texel outside GPU memory";
        return false;
    } else if (compressed) {
        memcpy(v.block, bytes, v.bytes);
        v.block_cached = address;
    }
    if (compressed) {
        float rgba[4];
        if (v.astc)
            simp_astc_decode_texel(bytes, f, v.srgb, x % f.width, y % f.height, z % f.depth, rgba);
        else
            simp_etc_decode_texel(bytes, v.etc_format, v.srgb, x % f.width, y % f.height, rgba);
        if (v.alpha_one)
            rgba[3] = 1.0f;
        for (uint32_t ch = 0; ch < 4; ++ch)
            value[ch] = simp_float_bits(rgba[ch]);
    } else if (v.packed) {
        decode_packed(*v.packed, bytes, value);
    } else {
        simp_image_decode_texel(v.type, v.channels, bytes, value);
        for (uint32_t ch = 0; v.srgb && !v.selected && ch < 3 && ch < v.channels; ++ch)
            value[ch] = simp_float_bits(simp_srgb_to_linear(float(bytes[ch]) / 255.0f));
    }
    if (v.selected) {
        /* The colour channels are the ones sRGB encodes, wherever stored. */
        uint32_t stored[4];
        memcpy(stored, value, sizeof(stored));
        for (uint32_t ch = 0; ch < 4; ++ch) {
            const uint32_t s = v.selectors[ch];
            const bool integer_one = s == 5 && simp_texel_integer(v.type);
            value[ch] = integer_one ? 1u
                        : s >= 4 ? simp_float_bits(s == 5 ? 1.0f : 0.0f)
                        : v.srgb && ch < 3 ? simp_float_bits(simp_srgb_to_linear(float(bytes[s]) / 255.0f))
                                           : stored[s];
        }
    }
    if (v.blue_first) {
        const uint32_t blue = value[0];
        value[0] = value[2];
        value[2] = blue;
    }
    return true;
}

/* Sample (x, y) of a YUV level's luma (plane 0) or chroma pair (plane 1)
 * grid, as values of 0 to 1: one for luma, two for chroma, in memory
 * order. False when it lies outside memory (o says why). */
bool fetch_yuv_sample(const image_view &v, uint32_t level, uint32_t layer, uint32_t plane, uint32_t x, uint32_t y,
                      float value[2], simp_texture_outcome &o)
{
    const uint64_t entry = uint64_t(layer) * v.levels + level;
    if (v.entry_cached != entry) {
        if (simp_gpu_access(v.entries + uint64_t(YUV_ENTRY_BYTES) * entry, v.entry, YUV_ENTRY_BYTES, false) != 0) {
            o.fault = "a YUV texture's slot entry outside GPU memory";
            return false;
        }
        v.entry_cached = entry;
    }
    const uint8_t *e = v.entry;
    const uint64_t base0 = simp_field<uint64_t>(e, 0), base1 = simp_field<uint64_t>(e, 16);
    const uint64_t base2 = simp_field<uint64_t>(e, 24);
    const uint64_t row0 = simp_field<uint32_t>(e, 8), row1 = simp_field<uint32_t>(e, 12);
    /* Where the sample's bytes lie, and how far apart its two chroma bytes. */
    uint64_t first, second = 0;
    if (plane == 0)
        first = v.yuv_planes == 1 ? base0 + y * row0 + uint64_t(x >> 1) * 4 + (x & 1u) * 2 : base0 + y * row0 + x;
    else if (v.yuv_planes == 1)
        first = base0 + y * row0 + uint64_t(x) * 4 + 1, second = first + 2;
    else if (v.yuv_planes == 2)
        first = base1 + y * row1 + uint64_t(x) * 2, second = first + 1;
    else
        first = base1 + y * row1 + x, second = base2 + y * row1 + x;
    uint8_t b[2] = { 0, 0 };
    if (simp_gpu_access(first, &b[0], 1, false) != 0 || (plane && simp_gpu_access(second, &b[1], 1, false) != 0)) {
        o.fault = "a YUV texel outside GPU memory";
        return false;
    }
    value[0] = float(b[0]) / 255.0f;
    value[1] = float(b[1]) / 255.0f;
    return true;
}

/* One grid of a YUV level filtered: luma (plane 0) at the coordinate, or
 * the chroma pair at the coordinate carried onto its coarser grid. On
 * that grid sample i lies at luma position 2i + 1/2 on the even luma
 * samples, 2i + 1 midway: texel coordinate luma / 2 + 1/4, or luma / 2. */
bool filter_yuv_plane(const image_view &v, uint32_t level, uint32_t layer, uint32_t plane, const uint32_t wraps[3],
                      bool fetch, bool normalized, bool linear, const uint32_t coord[3], float out[2],
                      simp_texture_outcome &o)
{
    texel_pick p[2];
    for (uint32_t a = 0; a < 2; ++a) {
        const uint32_t shift = plane ? v.chroma_shift[a] : 0;
        const int32_t n = (level_size(v, level, a) + (1 << shift) - 1) >> shift;
        if (fetch) {
            const int32_t i = wrap_index(int32_t(coord[a]) >> shift, n,
                                         wraps[a] == WRAP_CLAMP ? WRAP_CLAMP : WRAP_CLAMP_TO_EDGE);
            p[a] = texel_pick{ { i, i }, 0.0f };
            continue;
        }
        float s = simp_as_float(coord[a]);
        const float offset = shift && !v.chroma_mid[a] ? 0.25f : 0.0f;
        s = normalized ? s + offset / float(n) : s / float(1 << shift) + offset;
        p[a] = pick(s, n, wraps[a], normalized, linear);
    }
    out[0] = out[1] = 0.0f;
    for (uint32_t k = 0; k < (linear ? 4u : 1u); ++k) {
        const int32_t x = p[0].i[k & 1], y = p[1].i[k >> 1];
        const float w = !linear ? 1.0f
                                : ((k & 1) ? p[0].weight : 1.0f - p[0].weight) *
                                      ((k >> 1) ? p[1].weight : 1.0f - p[1].weight);
        float sample[2] = { 0.0f, 0.0f };
        if (x >= 0 && y >= 0 && !fetch_yuv_sample(v, level, layer, plane, uint32_t(x), uint32_t(y), sample, o))
            return false;
        out[0] += w * sample[0];
        out[1] += w * sample[1];
    }
    return true;
}

/* A YUV level's channels: luma and the chroma pair, each from its own
 * grid, in the format's component order; alpha reads 1. */
bool filter_yuv(const image_view &v, uint32_t level, const uint32_t wraps[3], bool fetch, bool normalized,
                bool linear, const uint32_t coord[3], uint32_t layer, uint32_t picked[4], simp_texture_outcome &o)
{
    float stored[3], chroma[2];
    if (!filter_yuv_plane(v, level, layer, 0, wraps, fetch, normalized, linear, coord, chroma, o))
        return false;
    stored[0] = chroma[0];
    if (!filter_yuv_plane(v, level, layer, 1, wraps, fetch, normalized, linear, coord, chroma, o))
        return false;
    stored[1] = chroma[0];
    stored[2] = chroma[1];
    for (uint32_t ch = 0; ch < 3; ++ch)
        picked[ch] = simp_float_bits(stored[v.yuv_order[ch]]);
    picked[3] = simp_float_bits(1.0f);
    return true;
}

/* The channels of one level: one texel, or the weighted sum of the 2, 4
 * or 8 around the coordinate; border texels read 0, a format without
 * alpha reads it as 1. */
bool filter_level(const image_view &v, uint32_t level, const uint32_t wraps[3], bool fetch, bool normalized,
                  bool linear, const uint32_t coord[3], uint32_t layer, uint32_t picked[4], simp_texture_outcome &o,
                  const sample_extras &x)
{
    if (v.yuv)
        return filter_yuv(v, level, wraps, fetch, normalized, linear, coord, layer, picked, o);
    if (v.storage_less) {
        for (uint32_t ch = 0; ch < 4; ++ch)
            picked[ch] = simp_float_bits(v.selectors[ch] == 5 ? 1.0f : 0.0f);
        return true;
    }
    const bool integer = simp_texel_integer(v.type);
    texel_pick p[3] = {};
    for (uint32_t a = 0; a < 3; ++a) {
        const int32_t n = level_size(v, level, a);
        if (a >= v.dims) {
            p[a] = texel_pick{ { 0, 0 }, 0.0f };
        } else if (fetch) {
            const int32_t i =
                wrap_index(int32_t(coord[a]), n, wraps[a] == WRAP_CLAMP ? WRAP_CLAMP : WRAP_CLAMP_TO_EDGE);
            p[a] = texel_pick{ { i, i }, 0.0f };
        } else {
            p[a] = pick(simp_as_float(coord[a]), n, wraps[a], normalized, linear, x.offset[a]);
        }
    }
    float sum[4] = { 0, 0, 0, 0 };
    const uint32_t corners = linear ? 1u << v.dims : 1u;
    for (uint32_t k = 0; k < corners; ++k) {
        int32_t c[3];
        float w = 1.0f;
        bool border = false;
        for (uint32_t a = 0; a < 3; ++a) {
            const uint32_t b = (k >> a) & 1;
            c[a] = p[a].i[b];
            if (linear && a < v.dims)
                w *= b ? p[a].weight : 1.0f - p[a].weight;
            border |= c[a] < 0;
        }
        uint32_t texel[4] = { 0, 0, 0, 0 };
        if (!border && !fetch_texel(v, level, c, layer, texel, o))
            return false;
        if (v.channels < 4)
            texel[3] = integer ? 1u : simp_float_bits(1.0f);
        if (x.shadow) {
            const float d = simp_as_float(texel[0]);
            const uint32_t outcome = x.reference < d ? 4u : x.reference == d ? 2u : x.reference > d ? 1u : 0u;
            texel[0] = simp_float_bits((x.compare & outcome) ? 1.0f : 0.0f);
        }
        if (!linear) {
            memcpy(picked, texel, sizeof(texel));
            return true;
        }
        for (uint32_t ch = 0; ch < 4; ++ch)
            sum[ch] += w * simp_as_float(texel[ch]);
    }
    for (uint32_t ch = 0; ch < 4; ++ch)
        picked[ch] = simp_float_bits(sum[ch]);
    return true;
}

/* The face and its coordinates of a cube read: s carries the face in its
 * top three bits, where every s of [0, 1] (the cube-map coordinates are
 * clamped there) holds 001. */
void cube_face_coordinates(const uint32_t coord[3], uint32_t face_coord[3], uint32_t &face)
{
    face = coord[0] >> 29;
    face_coord[0] = (coord[0] & 0x1FFFFFFFu) | 0x20000000u;
    face_coord[1] = coord[1];
    face_coord[2] = 0;
}

/* The offset word of a fetch: signed texel offsets in its low bytes, one
 * per axis, and the sample index of a multisampled image in its top byte. */
void fetch_offsets(uint32_t word, uint32_t dims, uint32_t coord[3], uint32_t &sample_index)
{
    for (uint32_t a = 0; a < (dims ? dims : 2) && a < 3; ++a)
        coord[a] = uint32_t(int32_t(coord[a]) + int8_t(uint8_t(word >> (8 * a))));
    sample_index = word >> 24;
}

/* The sampled components: channels through the descriptor's component
 * mapping, filtered as floats or picked as integers. */
simp_texture_outcome sample(const simp_texture_tables &t, uint32_t texture, uint32_t sampler, bool fetch,
                            bool array, uint32_t dims, const uint32_t coord[3], uint32_t layer_bits,
                            const lod_request &lod, uint32_t value[4], uint32_t sample_index = 0,
                            const sample_extras *extras = nullptr)
{
    simp_texture_outcome o{};
    image_view v;
    if (read_image(t, texture, array, v, o))
        return o;
    /* A cube read (dimension 0) samples the face its s names as a layer
     * (of the cube the layer operand names, in a cube map array). */
    const bool cube = dims == 0;
    uint32_t face_coord[3], face = 0;
    if (cube) {
        cube_face_coordinates(coord, face_coord, face);
        coord = face_coord;
        dims = 2;
        if (face > 5)
            return o.unmodelled = "a cube read of a face past the sixth", o;
    }
    if (v.dims != dims || v.cube != cube)
        return o.unmodelled = "a texture read of another dimension than its image's", o;
    uint8_t s[DESCRIPTOR_BYTES];
    if (!t.samplers || sampler > MAX_INDEX ||
        simp_gpu_access(t.samplers + uint64_t(DESCRIPTOR_BYTES) * sampler, s, sizeof(s), false) != 0)
        return o.fault = "a sampler descriptor outside GPU memory", o;
    const uint32_t wraps[3] = { s[1] & 0xFu, uint32_t(s[1] >> 4), s[2] & 0xFu };
    for (uint32_t w : wraps)
        if (w != WRAP_REPEAT && w != WRAP_CLAMP_TO_EDGE && w != WRAP_CLAMP && w != WRAP_MIRRORED)
            return o.unmodelled = "a sampler wrap mode the texture unit does not model", o;
    const bool normalized = !fetch && (s[3] & SAMPLER_NORMALIZED);
    level_choice levels;
    if (!choose_levels(v, s, lod, levels, o))
        return o;
    const bool linear = !fetch && levels.linear;
    const bool blend = levels.level[1] != levels.level[0];
    const bool integer = simp_texel_integer(v.type);
    if ((linear || blend) && integer)
        return o.unmodelled = "linear filtering of an integer texture", o;
    sample_extras x = extras ? *extras : sample_extras{};
    if (x.shadow) {
        if (integer)
            return o.unmodelled = "a shadow compare of an integer texture", o;
        /* A fixed-point depth compares with the reference clamped to its
         * range. */
        if (v.type != SIMP_TEXEL_FLOAT && v.type != SIMP_TEXEL_HALF)
            x.reference = fminf(fmaxf(x.reference, 0.0f), 1.0f);
        x.compare = uint32_t(s[5] >> 5) & 7u;
    }
    uint32_t layer = 0;
    if (array) {
        const uint32_t count = cube ? v.layers / 6 : v.layers;
        const int32_t l = int32_t(layer_bits);
        layer = l < 0 ? 0 : uint32_t(l) >= count ? count - 1 : uint32_t(l);
    }
    if (cube)
        layer = layer * 6 + face;
    layer = layer * v.samples + (sample_index < v.samples ? sample_index : v.samples - 1);
    uint32_t picked[4] = { 0, 0, 0, 0 };
    /* A fetch from a level the image does not have reads 0. */
    if (levels.level[0] <= v.highest &&
        !filter_level(v, levels.level[0], wraps, fetch, normalized, linear, coord, layer, picked, o, x))
        return o;
    if (blend) {
        uint32_t upper[4];
        if (!filter_level(v, levels.level[1], wraps, fetch, normalized, linear, coord, layer, upper, o, x))
            return o;
        for (uint32_t ch = 0; ch < 4; ++ch)
            picked[ch] = simp_float_bits((1.0f - levels.weight) * simp_as_float(picked[ch]) +
                                         levels.weight * simp_as_float(upper[ch]));
    }
    /* Component codes 0-3 pick a channel, 4 reads 0 and 5 reads 1. */
    const uint32_t one = integer ? 1u : simp_float_bits(1.0f);
    for (uint32_t ch = 0; ch < 4; ++ch) {
        const uint32_t code = (v.mapping >> (3 * ch)) & 7;
        if (code > 5)
            return o.unmodelled = "a texture component mapping the texture unit does not model", o;
        value[ch] = code < 4 ? picked[code] : code == 4 ? 0 : one;
    }
    return o;
}

/* A 32-bit integer component narrowed to the 16 bits of a U16 or S16
 * result, saturating. */
uint32_t narrow_integer(uint32_t value, uint32_t format)
{
    if (format == FORMAT_U16)
        return value > 0xFFFFu ? 0xFFFFu : value;
    const int32_t v = int32_t(value);
    return uint32_t(v < -32768 ? -32768 : v > 32767 ? 32767 : v) & 0xFFFFu;
}

/* The components in the message's format: 16-bit results two to a word. */
simp_texture_outcome deliver(simp_texture_outcome o, const uint32_t value[4], uint32_t format, uint32_t mask,
                             uint32_t words, uint32_t out[4])
{
    if (o.fault || o.unmodelled)
        return o;
    out[0] = out[1] = out[2] = out[3] = 0;
    uint32_t n = 0;
    for (uint32_t ch = 0; ch < 4; ++ch) {
        if (!(mask >> ch & 1))
            continue;
        if (format == FORMAT_F16) {
            if (n / 2 < words)
                out[n / 2] |= cmpbep_emu_cvt_f32_to_f16(value[ch], 0) << (16 * (n % 2));
        } else if (format == FORMAT_U16 || format == FORMAT_S16) {
            if (n / 2 < words)
                out[n / 2] |= narrow_integer(value[ch], format) << (16 * (n % 2));
        } else if (n < words) {
            out[n] = value[ch];
        }
        ++n;
    }
    return o;
}

} // namespace

uint32_t simp_texture_texc_operands(uint32_t w)
{
    const uint32_t kind = (w >> 12) & 7, mode = w & 0xF, lod = (w >> 20) & 7, dims = (w >> 18) & 3;
    const uint32_t named = w & 0x800 ? 0 : mode == 0xD || mode == 0xE ? 1 : mode == 0xF ? 2 : 0;
    if (kind == KIND_GRADIENT_DERIVATIVES || kind == KIND_GRADIENT) {
        /* A 3D image's z; explicit y derivatives, one a dimension. */
        const uint32_t derivatives = kind == KIND_GRADIENT_DERIVATIVES ? (dims ? dims : 2) : 0;
        return (dims == 3) + derivatives + named;
    }
    const uint32_t level = kind == KIND_FETCH || (kind == KIND_TEX && (lod == LOD_EXPLICIT || lod == LOD_BIAS));
    const uint32_t descriptor = kind == KIND_TEX && lod == LOD_DESCRIPTOR ? 2 : 0;
    const uint32_t shadow = kind == KIND_TEX ? (w >> 16) & 1 : 0;
    return level + descriptor + (dims == 3) + shadow + ((w >> 17) & 1) + ((w >> 15) & 1) + named;
}

bool simp_texture_texc_computes_level(uint32_t w)
{
    const uint32_t kind = (w >> 12) & 7, lod = (w >> 20) & 7;
    return (kind == KIND_TEX && (lod == LOD_COMPUTED || lod == LOD_BIAS)) ||
           (kind == KIND_GRADIENT && lod == LOD_COMPUTED);
}

namespace {

/* The texture and sampler indices of texture word `w`: in the word, or
 * the operands at `index` name them. */
void texc_indices(uint32_t w, const uint32_t *index, uint32_t &texture, uint32_t &sampler)
{
    const uint32_t mode = w & 0xF, number = (w >> 4) & 0x7F;
    if (w & 0x800) {
        texture = number;
        sampler = w & 0xF;
    } else if (mode == 0xC) {
        texture = sampler = number;
    } else if (mode == 0xD) {
        sampler = number;
        texture = index[0];
    } else if (mode == 0xE) {
        texture = number;
        sampler = index[0];
    } else {
        sampler = index[0];
        texture = index[1];
    }
}

/* A gradient descriptor: the level of detail a lookup of the texture
 * computes before any clamp, from the quad's derivatives of the
 * coordinate (a zero level outside the quad's mode) or from explicit
 * derivatives (x's in the coordinate words, y's after a 3D image's z), as
 * signed 8.8 fixed point in the low 16 bits of the first word, rounded to
 * nearest and saturated; every other bit 0. */
simp_texture_outcome gradient_descriptor(const simp_texture_tables &t, const uint32_t *src, uint32_t args,
                                         const simp_texture_gradients *gradients, uint32_t words, uint32_t out[4])
{
    simp_texture_outcome o{};
    const uint32_t w = src[2];
    const uint32_t lod = (w >> 20) & 7, format = (w >> 24) & 15, dims = (w >> 18) & 3;
    const bool explicit_derivatives = ((w >> 12) & 7) == KIND_GRADIENT_DERIVATIVES;
    /* A cube map's level comes from the quad's derivatives of the face
     * coordinates, each face the size of level 0. */
    const bool cube = dims == 0;
    if (cube && explicit_derivatives)
        return o.unmodelled = "a gradient descriptor of a cube map's explicit derivatives", o;
    /* A shadow sampler's descriptor carries the compare bit (16); the
     * level does not depend on it. */
    if (format != FORMAT_F32 || words < 2 || (w & (1u << 15)) || (lod != LOD_COMPUTED && lod != LOD_ZERO))
        return o.unmodelled = "a gradient descriptor in a form the texture unit does not model", o;
    if (simp_texture_texc_operands(w) != args)
        return o.unmodelled = "a texture read with operands the texture unit does not model", o;
    const uint32_t derivatives = explicit_derivatives ? dims : 0;
    uint32_t texture, sampler;
    texc_indices(w, src + 3 + (dims == 3) + derivatives, texture, sampler);
    (void)sampler;
    image_view v;
    if (read_image(t, texture, false, v, o))
        return o;
    if (v.dims != (cube ? 2 : dims) || v.cube != cube)
        return o.unmodelled = "a texture read of another dimension than its image's", o;
    simp_texture_gradients g{};
    if (explicit_derivatives) {
        const uint32_t x[3] = { src[0], src[1], src[3] };
        for (uint32_t a = 0; a < dims; ++a) {
            g.dx[a] = simp_as_float(x[a]);
            g.dy[a] = simp_as_float(src[3 + (dims == 3) + a]);
        }
    } else if (lod == LOD_COMPUTED) {
        if (!gradients)
            return o.unmodelled = "a computed level of detail outside a fragment quad", o;
        g = *gradients;
    }
    const bool zero = !explicit_derivatives && lod == LOD_ZERO;
    const float scaled = zero ? 0.0f : computed_lambda(v, g) * 256.0f;
    /* NaN and minus infinity (no derivatives) saturate low. */
    const int32_t fixed = !(scaled > -32768.0f) ? -32768 : scaled >= 32767.0f ? 32767 : int32_t(lrintf(scaled));
    out[0] = uint32_t(fixed) & 0xFFFFu;
    for (uint32_t i = 1; i < words; ++i)
        out[i] = 0;
    return o;
}

} // namespace

simp_texture_outcome simp_texture_texc(const simp_texture_tables &tables, const uint32_t *src, uint32_t args,
                                       const simp_texture_gradients *gradients, uint32_t words, uint32_t out[4])
{
    simp_texture_outcome o{};
    const uint32_t w = src[2];
    const uint32_t kind = (w >> 12) & 7, lod = (w >> 20) & 7, format = (w >> 24) & 15, mask = w >> 28;
    if (kind == KIND_GRADIENT_DERIVATIVES || kind == KIND_GRADIENT)
        return gradient_descriptor(tables, src, args, gradients, words, out);
    const bool array = (w >> 17) & 1;
    const uint32_t dims = (w >> 18) & 3;
    const bool sampled = kind == KIND_TEX && (lod == LOD_EXPLICIT || lod == LOD_BIAS || lod == LOD_ZERO ||
                                              lod == LOD_COMPUTED || lod == LOD_DESCRIPTOR);
    if (!sampled && (kind != KIND_FETCH || lod != FETCH_SINGLE))
        return o.unmodelled = "a texture operation other than a sample at a given or computed level or a fetch", o;
    const bool offsets = (w >> 15) & 1, shadow = (w >> 16) & 1;
    if (shadow && kind == KIND_FETCH)
        return o.unmodelled = "a fetch with a shadow compare", o;
    if (format != FORMAT_F16 && format != FORMAT_F32 && format != FORMAT_U16 && format != FORMAT_S16 &&
        format != FORMAT_U32 && format != FORMAT_S32)
        return o.unmodelled = "a texture result format the texture unit does not model", o;
    /* The operands after x and y: a 3D image's z, a fetch's level or an
     * explicit level or bias (a gradient descriptor's two words), an
     * array's layer; then the sampler and the image when the word does not
     * name them, in this order. */
    const bool descriptor = kind == KIND_TEX && lod == LOD_DESCRIPTOR;
    const bool level_operand = kind == KIND_FETCH || lod == LOD_EXPLICIT || lod == LOD_BIAS || descriptor;
    const uint32_t extras = level_operand + descriptor + (dims == 3) + shadow + array + offsets;
    const uint32_t named = simp_texture_texc_operands(w) - extras;
    if (extras + named != args)
        return o.unmodelled = "a texture read with operands the texture unit does not model", o;
    uint32_t texture, sampler;
    texc_indices(w, src + 3 + extras, texture, sampler);
    /* z, the level and the layer, each when the read has it. */
    uint32_t next = 3;
    const uint32_t z = dims == 3 ? src[next++] : 0;
    lod_request r{ kind == KIND_FETCH ? uint32_t(FETCH_SINGLE) : lod, 0.0f, 0, gradients };
    if (level_operand) {
        /* Levels and biases travel as signed 8.8 fixed point; a gradient
         * descriptor holds its level the same way in its first word's low
         * bits (the level before any clamp, which the sampler's apply as
         * to a computed one). */
        const int16_t fixed = int16_t(src[next] & 0xFFFFu);
        next += descriptor ? 2 : 1;
        r.value = float(fixed) / 256.0f;
        r.level = fixed < 0 ? 0u : uint32_t(fixed) >> 8;
        if (descriptor)
            r.mode = LOD_EXPLICIT;
    }
    sample_extras x{};
    x.shadow = shadow;
    x.reference = shadow ? simp_as_float(src[next++]) : 0.0f;
    const uint32_t layer = array ? src[next++] : 0;
    uint32_t coord[3] = { src[0], dims == 1 && array ? 0 : src[1], z };
    uint32_t sample_index = 0;
    if (offsets && kind == KIND_FETCH) {
        fetch_offsets(src[next], dims, coord, sample_index);
    } else if (offsets) {
        /* A sample's offsets: the fetch's bytes, no sample index. */
        for (uint32_t a = 0; a < (dims ? dims : 2) && a < 3; ++a)
            x.offset[a] = int8_t(uint8_t(src[next] >> (8 * a)));
    }
    uint32_t value[4];
    return deliver(sample(tables, texture, sampler, kind == KIND_FETCH, array, dims, coord, layer, r, value,
                          sample_index, &x),
                   value, format, mask, words, out);
}

simp_texture_outcome simp_texture_texs(const simp_texture_tables &tables, const uint32_t *src, bool cube,
                                       const simp_texture_gradients *gradients, uint32_t words, uint32_t out[4])
{
    const uint32_t coord[3] = { src[0], src[1], 0 };
    const lod_request r{ gradients ? uint32_t(LOD_COMPUTED) : uint32_t(LOD_ZERO), 0.0f, 0, gradients };
    uint32_t value[4];
    return deliver(sample(tables, src[3], src[2], false, false, cube ? 0 : 2, coord, 0, r, value), value,
                   words == 2 ? FORMAT_F16 : FORMAT_F32, 0xF, words, out);
}

bool simp_texture_is_dual(uint32_t w)
{
    return !(w & 0x800) && ((w >> 2) & 3) == 1;
}

uint32_t simp_texture_dual_words(uint32_t w)
{
    auto texel_words = [](uint32_t format, uint32_t mask) {
        const uint32_t n = uint32_t(__builtin_popcount(mask & 0xF));
        return format == FORMAT_F16 ? (n + 1) / 2 : n;
    };
    return texel_words((w >> 25) & 7, w >> 28) + texel_words((w >> 18) & 7, (w >> 21) & 0xF);
}

simp_texture_outcome simp_texture_dual(const simp_texture_tables &tables, const uint32_t *src,
                                       const simp_texture_gradients *gradients, uint32_t staging, uint32_t words,
                                       uint32_t out[8])
{
    simp_texture_outcome o{};
    const uint32_t w = src[2];
    /* The first texel: sampler bits 0-1, image 4-5, format 25-27, mask
     * 28-31; the second: sampler 6-7, image 8-9, format 18-20, mask 21-24,
     * to the register of bits 12-17. */
    const uint32_t format[2] = { (w >> 25) & 7, (w >> 18) & 7 }, mask[2] = { w >> 28, (w >> 21) & 0xF };
    const uint32_t sampler[2] = { w & 3, (w >> 6) & 3 }, texture[2] = { (w >> 4) & 3, (w >> 8) & 3 };
    if (w & 0x408)
        return o.unmodelled = "a dual texture read with bits the texture unit does not model", o;
    for (uint32_t k = 0; k < 2; ++k)
        if (format[k] != FORMAT_F16 && format[k] != FORMAT_F32)
            return o.unmodelled = "a dual texture read in a result format the texture unit does not model", o;
    const uint32_t n0 = uint32_t(__builtin_popcount(mask[0])), first = format[0] == FORMAT_F16 ? (n0 + 1) / 2 : n0;
    /* The second texel lands where the word says; the unit writes the
     * message's registers as one tuple, so it follows the first. */
    if (((w >> 12) & 0x3F) != staging + first || simp_texture_dual_words(w) != words)
        return o.unmodelled = "a dual texture read whose second texel does not follow the first in its tuple", o;
    const uint32_t coord[3] = { src[0], src[1], 0 };
    const lod_request r{ gradients ? uint32_t(LOD_COMPUTED) : uint32_t(LOD_ZERO), 0.0f, 0, gradients };
    uint32_t at = 0;
    for (uint32_t k = 0; k < 2; ++k) {
        uint32_t value[4];
        o = deliver(sample(tables, texture[k], sampler[k], false, false, 2, coord, 0, r, value), value, format[k],
                    mask[k], 4, out + at);
        if (o.fault || o.unmodelled)
            return o;
        at += first;
    }
    return o;
}
