/* Image stores and unsampled reads of compiled code: the texel handle an
 * image's attribute word and attribute-buffer record give for some
 * coordinates, and the conversions between a value and the texel's bytes.
 * Everything is read from the job's own bytes; nothing outside the image's
 * record is trusted. */
#include <math.h>
#include <string.h>

#include "cmpbe/emul/zuno_cmpbe_emul.h"
#include "platform/sim/src/zuno_sim_images.h"
#include "platform/sim/src/zuno_sim_priv.h"

namespace {

enum : uint32_t {
    RECORD_BYTES = 32,
    RECORD_KIND = 5,          /* low six bits of an image record's address word */
    RECORD_KIND_TILED = 6,    /* the same for an image in 16 x 16 tiles */
    TILE_TEXELS = 256,
    NULL_ATTRIBUTE = 0x17C39800u, /* an unused attribute entry above its low ten bits */
    RECORD_ELEMENT = 8,       /* u32 bytes of one texel */
    RECORD_MEMORY = 12,       /* u32 bytes of the image's memory */
    RECORD_EXTENT = 18,       /* u16 width - 1, height - 1, depth - 1 */
    RECORD_ROW = 24,          /* u32 row pitch */
    RECORD_SLICE = 28,        /* u32 slice pitch */
    BUFFER_STRIDE = 16,       /* a buffer index counts 16-byte units */
};

enum : uint32_t {
    T_NONE = SIMP_TEXEL_NONE, T_UNORM8, T_SNORM8, T_UNORM16, T_SNORM16, T_SINT8, T_SINT16, T_SINT32,
    T_UINT8, T_UINT16, T_UINT32, T_HALF, T_FLOAT,
    T_PACKED_565, T_PACKED_555, T_PACKED_101010, T_PACKED_D24S8, T_PACKED_11_11_10,
    T_COUNT,
};
static_assert(uint32_t(T_COUNT) == uint32_t(SIMP_TEXEL_COUNT), "one numbering of texel types");

/* The bytes of one component (of the whole word for the packed types). */
constexpr uint8_t type_bytes[T_COUNT] = { 0, 1, 1, 2, 2, 1, 2, 4, 1, 2, 4, 2, 4, 2, 2, 4, 4, 4 };

/* Each packed type's channel widths, the first channel highest. */
constexpr uint8_t packed_widths[3][3] = { { 5, 6, 5 }, { 5, 5, 5 }, { 10, 10, 10 } };

/* A float scaled and rounded to nearest even into [lo, hi]; NaN to 0. */
int32_t normalized(float v, float scale, float lo, float hi)
{
    if (v != v)
        return 0;
    float s = v * scale;
    s = s < lo ? lo : s > hi ? hi : s;
    return int32_t(nearbyintf(s));
}

int64_t clamp_signed(int32_t v, int32_t lo, int32_t hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

uint32_t clamp_unsigned(uint32_t v, uint32_t hi)
{
    return v > hi ? hi : v;
}

/* A hardware format the texture unit decodes, as the table gives it. */
struct format_row {
    uint32_t hw;
    uint32_t type;
    uint32_t channels;
    bool blue_first;
};
constexpr format_row texture_formats[] = {
#include "platform/sim/src/zuno_sim_texture_formats.def"
};

/* The integer formats an attribute word names by arithmetic: format id
 * number kind x 32 + (components - 1) x 8 + log2 of the component bits,
 * kinds 4 (unsigned) and 6 (signed), 8 to 32 bits; the channel order code
 * 0x010 below four components. */
constexpr uint32_t KIND_UNSIGNED = 4, KIND_SIGNED = 6, ORDER_FEWER = 0x010;

} // namespace

uint32_t simp_image_format_conversion(uint32_t format_word)
{
    const uint32_t id = (format_word >> 12) & 0xFFu, order = format_word & 0xFFFu;
    const uint32_t kind = id >> 5, channels = ((id >> 3) & 3u) + 1, width = id & 7u;
    uint32_t type = T_NONE, count = channels;
    bool blue_first = false;
    if ((kind == KIND_UNSIGNED || kind == KIND_SIGNED) && width >= 3 && width <= 5 &&
        order == (channels < 4 ? ORDER_FEWER : 0u) && (format_word >> 20) == 0) {
        static constexpr uint32_t unsigned_types[3] = { T_UINT8, T_UINT16, T_UINT32 };
        static constexpr uint32_t signed_types[3] = { T_SINT8, T_SINT16, T_SINT32 };
        type = (kind == KIND_UNSIGNED ? unsigned_types : signed_types)[width - 3];
    } else {
        for (const format_row &f : texture_formats)
            if (f.hw == format_word) {
                type = f.type;
                count = f.channels;
                blue_first = f.blue_first;
                break;
            }
        if (type == T_NONE)
            return 0;
    }
    /* Stored channel c holds the value's component c, or with blue first
     * the first three reversed. */
    uint32_t order_bits = 0;
    for (uint32_t c = 0; c < count; ++c)
        order_bits |= (blue_first && c < 3 ? 2 - c : c) << (2 * c);
    return type | count << 4 | order_bits << 8;
}

const char *simp_image_texel_handle(uint64_t attributes, uint64_t buffers, uint32_t index, uint32_t xy,
                                    uint32_t zw, uint32_t value_kind, uint32_t handle[3])
{
    if (!attributes)
        return "an image access without attribute tables";
    if (index > 0xFFFFu)
        return "an image access through an attribute index past the table";
    uint64_t word;
    if (simp_gpu_access(attributes + 8ull * index, &word, sizeof(word), false) != 0)
        return "an image's attribute word outside GPU memory";
    if ((uint32_t(word) & ~0x3FFu) == NULL_ATTRIBUTE) {
        handle[0] = handle[1] = 0;
        handle[2] = SIMP_IMAGE_NULL_HANDLE | (value_kind & 3u) << 16;
        return nullptr;
    }
    if (!buffers)
        return "an image access without attribute tables";
    uint8_t r[RECORD_BYTES];
    if (simp_gpu_access(buffers + BUFFER_STRIDE * (word & 0x1FFu), r, sizeof(r), false) != 0)
        return "an image's attribute-buffer record outside GPU memory";
    const uint64_t base = simp_field<uint64_t>(r, 0);
    const bool tiled = (base & 0x3F) == RECORD_KIND_TILED;
    if ((base & 0x3F) != RECORD_KIND && !tiled)
        return "an image access through a record that is no image";
    const uint32_t x = xy & 0xFFFF, y = xy >> 16, z = zw & 0xFFFF, w = zw >> 16;
    const uint32_t layer = z + w; /* the layer is in z or in w, the other 0 */
    if (x > simp_field<uint16_t>(r, RECORD_EXTENT) || y > simp_field<uint16_t>(r, RECORD_EXTENT + 2) ||
        layer > simp_field<uint16_t>(r, RECORD_EXTENT + 4))
        return "an image access outside the image";
    /* The two forms of the attribute word (zuno_sim.h): an explicit
     * conversion, the record's element a whole 16 x 16 tile of a tiled
     * image; or the conversion of the format word, the high half the first
     * texel's byte offset and the element the step between texels. Rows
     * of a tiled image are rows of tiles, each tile's texels in the order
     * the texture unit reads them. */
    const uint32_t high = uint32_t(word >> 32);
    const bool explicit_form = (high & SIMP_IMAGE_EXPLICIT_CONVERSION) != 0;
    const uint32_t stored = simp_field<uint32_t>(r, RECORD_ELEMENT);
    const uint32_t step = explicit_form && tiled ? stored / TILE_TEXELS : stored;
    const uint32_t conversion = explicit_form ? high & 0xFFFFu : simp_image_format_conversion(uint32_t(word) >> 10);
    const uint32_t first = explicit_form ? 0u : high;
    const uint32_t decoded = simp_texel_bytes(conversion & 0xFu, (conversion >> 4) & 7u);
    const uint32_t element = explicit_form || !decoded ? step : decoded;
    const uint64_t texel = tiled ? uint64_t(x / 16) * TILE_TEXELS + simp_tile_element(x % 16, y % 16) : x;
    const uint64_t offset = first + texel * step +
                            uint64_t(tiled ? y / 16 : y) * simp_field<uint32_t>(r, RECORD_ROW) +
                            uint64_t(layer) * simp_field<uint32_t>(r, RECORD_SLICE);
    if (!element || element > 16 || offset + element > simp_field<uint32_t>(r, RECORD_MEMORY))
        return "an image access outside the image's memory";
    const uint64_t address = (base & 0x00FFFFFFFFFFFFC0ull) + offset;
    handle[0] = uint32_t(address);
    handle[1] = uint32_t(address >> 32);
    handle[2] = (conversion & 0xFFFFu) | (value_kind & 3u) << 16 | (element & 0x1Fu) << 24;
    return nullptr;
}

uint32_t simp_image_encode_texel(const uint32_t handle[3], const uint32_t value[4], uint8_t out[16])
{
    const uint32_t conversion = handle[2];
    const uint32_t type = conversion & 0xF, channels = (conversion >> 4) & 7, kind = (conversion >> 16) & 3;
    const uint32_t element = conversion >> 24;
    if (type == T_NONE || type >= T_PACKED_D24S8 || channels == 0 || channels > 4)
        return 0;
    const uint32_t size = type_bytes[type];
    const bool packed = type >= T_PACKED_565;
    if (packed ? size != element || channels != 3 : size * channels != element)
        return 0;
    /* The value's components as 32-bit words (a half value widened). */
    uint32_t v[4];
    for (uint32_t c = 0; c < 4; ++c)
        v[c] = kind == SIMP_IMAGE_VALUE_F16 ? cmpbep_emu_cvt_f16_to_f32(value[c / 2] >> (16 * (c % 2)) & 0xFFFF)
                                            : value[c];
    if (packed) {
        /* Each channel's bits and where they start. */
        const uint8_t *w = packed_widths[type - T_PACKED_565];
        uint32_t word = 0, shift = w[0] + w[1] + w[2];
        for (uint32_t ch = 0; ch < 3; ++ch) {
            const float top = float((1u << w[ch]) - 1);
            shift -= w[ch];
            word |= uint32_t(normalized(simp_as_float(v[(conversion >> (8 + 2 * ch)) & 3]), top, 0.0f, top)) << shift;
        }
        for (uint32_t b = 0; b < size; ++b)
            out[b] = uint8_t(word >> (8 * b));
        return element;
    }
    for (uint32_t ch = 0; ch < channels; ++ch) {
        const uint32_t bits = v[(conversion >> (8 + 2 * ch)) & 3];
        const float f = simp_as_float(bits);
        const int32_t s = int32_t(bits);
        uint32_t t = 0;
        switch (type) {
        case T_UNORM8: t = uint32_t(normalized(f, 255.0f, 0.0f, 255.0f)); break;
        case T_SNORM8: t = uint32_t(normalized(f, 127.0f, -128.0f, 127.0f)); break;
        case T_UNORM16: t = uint32_t(normalized(f, 65535.0f, 0.0f, 65535.0f)); break;
        case T_SNORM16: t = uint32_t(normalized(f, 32767.0f, -32768.0f, 32767.0f)); break;
        case T_SINT8: t = uint32_t(clamp_signed(s, -128, 127)); break;
        case T_SINT16: t = uint32_t(clamp_signed(s, -32768, 32767)); break;
        case T_UINT8: t = clamp_unsigned(bits, 0xFF); break;
        case T_UINT16: t = clamp_unsigned(bits, 0xFFFF); break;
        case T_HALF: t = cmpbep_emu_cvt_f32_to_f16(bits, CMPBEP_ROUND_NEAREST); break;
        default: t = bits; break;
        }
        for (uint32_t b = 0; b < size; ++b)
            out[ch * size + b] = uint8_t(t >> (8 * b));
    }
    return element;
}

uint32_t simp_texel_bytes(uint32_t type, uint32_t channels)
{
    if (type == T_NONE || type >= T_COUNT || channels == 0 || channels > 4)
        return 0;
    if (type == T_PACKED_D24S8)
        return channels <= 2 ? type_bytes[type] : 0;
    if (type >= T_PACKED_565) /* the 5-6-5, 5-5-5, 10-10-10 and 11-11-10 words */
        return channels == 3 ? type_bytes[type] : 0;
    return type_bytes[type] * channels;
}

bool simp_texel_integer(uint32_t type)
{
    return (type >= T_SINT8 && type <= T_UINT32);
}

float simp_small_float_value(uint32_t v, uint32_t m)
{
    const uint32_t e = v >> m, f = v & ((1u << m) - 1);
    if (e == 31)
        return f ? NAN : INFINITY;
    if (e == 0)
        return float(ldexp(double(f), -14 - int(m)));
    return float(ldexp(1.0 + ldexp(double(f), -int(m)), int(e) - 15));
}

float simp_srgb_to_linear(float c)
{
    return c <= 0.04045f ? c / 12.92f : powf((c + 0.055f) / 1.055f, 2.4f);
}

void simp_image_decode_texel(uint32_t type, uint32_t channels, const uint8_t *bytes, uint32_t value[4])
{
    value[0] = value[1] = value[2] = value[3] = 0;
    const uint32_t n = simp_texel_bytes(type, channels);
    if (!n)
        return;
    auto put = [&](uint32_t c, float f) { memcpy(&value[c], &f, 4); };
    if (type == T_PACKED_D24S8) {
        const uint32_t word = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16;
        put(0, float(word) / 16777215.0f);
        if (channels > 1)
            value[1] = bytes[3];
        return;
    }
    if (type == T_PACKED_11_11_10) {
        const uint32_t word = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                              uint32_t(bytes[3]) << 24;
        put(0, simp_small_float_value(word & 0x7FFu, 6));
        put(1, simp_small_float_value((word >> 11) & 0x7FFu, 6));
        put(2, simp_small_float_value(word >> 22, 5));
        return;
    }
    if (type >= T_PACKED_565) {
        uint32_t word = 0;
        for (uint32_t b = 0; b < n; ++b)
            word |= uint32_t(bytes[b]) << (8 * b);
        const uint8_t *w = packed_widths[type - T_PACKED_565];
        uint32_t shift = w[0] + w[1] + w[2];
        for (uint32_t c = 0; c < 3; ++c) {
            shift -= w[c];
            const uint32_t top = (1u << w[c]) - 1;
            put(c, float((word >> shift) & top) / float(top));
        }
        return;
    }
    const uint32_t size = type_bytes[type];
    for (uint32_t c = 0; c < channels; ++c) {
        uint32_t t = 0;
        for (uint32_t b = 0; b < size; ++b)
            t |= uint32_t(bytes[c * size + b]) << (8 * b);
        switch (type) {
        case T_UNORM8: put(c, float(t) / 255.0f); break;
        case T_SNORM8: put(c, fmaxf(float(int8_t(t)) / 127.0f, -1.0f)); break;
        case T_UNORM16: put(c, float(t) / 65535.0f); break;
        case T_SNORM16: put(c, fmaxf(float(int16_t(t)) / 32767.0f, -1.0f)); break;
        case T_SINT8: value[c] = uint32_t(int32_t(int8_t(t))); break;
        case T_SINT16: value[c] = uint32_t(int32_t(int16_t(t))); break;
        case T_HALF: value[c] = cmpbep_emu_cvt_f16_to_f32(t); break;
        default: value[c] = t; break; /* 32-bit words and unsigned integers as stored */
        }
    }
}

uint32_t simp_image_decode_value(const uint32_t handle[3], const uint8_t *bytes, uint32_t value[4])
{
    const uint32_t conversion = handle[2];
    const uint32_t type = conversion & 0xF, channels = (conversion >> 4) & 7, kind = (conversion >> 16) & 3;
    const uint32_t element = conversion >> 24;
    if (type == T_NONE || type >= T_COUNT || simp_texel_bytes(type, channels) != element || !element)
        return 0;
    uint32_t stored[4];
    simp_image_decode_texel(type, channels, bytes, stored);
    const bool integer = simp_texel_integer(type);
    const uint32_t one = integer ? 1u : 0x3F800000u;
    uint32_t v[4] = { 0, 0, 0, one };
    for (uint32_t ch = 0; ch < channels; ++ch)
        v[(conversion >> (8 + 2 * ch)) & 3] = stored[ch];
    if (channels == 1 && (conversion & 0x80))
        v[0] = v[1] = v[2] = stored[0];
    if (channels == 1 && (conversion & 0x1000))
        v[3] = stored[0];
    if (kind != SIMP_IMAGE_VALUE_F16) {
        memcpy(value, v, sizeof(v));
        return 4;
    }
    /* Integer texels read as halves keep their bits' low half. */
    for (uint32_t p = 0; p < 2; ++p) {
        auto half = [&](uint32_t c) { return integer ? v[c] & 0xFFFF : cmpbep_emu_cvt_f32_to_f16(v[c], 0) & 0xFFFF; };
        value[p] = half(2 * p) | half(2 * p + 1) << 16;
    }
    return 2;
}
