/* The fragment unit's messages of fragment threads: varying loads
 * interpolated at the pixel centre or the position a load names, the
 * alpha test, blending into the tile's colour through the draw's blend
 * descriptors (or the jump into a blend shader), the tile-buffer loads
 * and stores blend shaders make, and depth output.
 *
 * A message changes nothing in the tile: it leaves its result in the
 * lane, which the fragment job writes once the fragment passed its depth
 * test. Helper lanes and discarded fragments blend nothing. */
#include <math.h>
#include <string.h>

#include "cmpbe/emul/zuno_cmpbe_emul.h"
#include "platform/sim/src/zuno_sim_images.h"
#include "platform/sim/src/zuno_sim_priv.h"
#include "platform/sim/src/zuno_sim_raster.h"
#include "platform/sim/src/zuno_sim_shading.h"

namespace {

/* Blend descriptor words: word 0 bit 9 enable, bit 10 sRGB, bits 16..31
 * the constant; word 1 the colour and alpha functions (bits 0..11,
 * 12..23) and the colour mask (bits 28..31); word 2 the mode (bits 0..1),
 * components - 1 (bits 3..4) and the target (bits 16..19). */
enum : uint32_t {
    BLEND_ENABLE = 1u << 9,
    BLEND_SRGB = 1u << 10,
    MODE_SHADER = 0,
    MODE_OPAQUE = 1,
    MODE_FIXED = 2,
    MODE_OFF = 3,
    /* A blend-shader descriptor: word 2 the return address (low three
     * bits not part of it), word 3 the code address (16-byte aligned). */
    RETURN_MASK = ~7u,
    CODE_MASK = ~15u,
};

/* Tile-buffer access words and format descriptors: word 0 the sample
 * (bits 0..7) and render target (8..15; 254 and 255 the depth and stencil
 * planes); the descriptor's channel selection (bits 0..11, three bits an
 * output channel: 0..3 a channel, 4 zero, 5 one), format code (12..19),
 * sRGB flag (20) and register type (24..31). */
enum : uint32_t {
    TILE_STENCIL_PLANE = 254,
    TILE_DEPTH_PLANE = 255,
    SAMPLE_OWN = 255,   /* the sample the thread shades */
    /* A raw access (pixel local storage): the shaded sample's pixel of a
     * raw target, at the byte offset in bits 16..31 of the second word
     * (below it a store's coverage). */
    SAMPLE_RAW = 128,
    REG_F16 = 0,
    REG_F32 = 1,
    REG_S32 = 2,
    REG_U32 = 3,
    REG_U16 = 5,
    /* GPUs with feature 56 write the selection as one of two words: 0
     * for a format of four channels, 0x10 for fewer, each meaning the
     * format's channels in order, a missing colour channel 0 and a
     * missing alpha 1 (0x688, 0xA88, 0xB08 and 0xB20 written out). */
    SELECT_FEATURE_ALL = 0,
    SELECT_FEATURE_FEWER = 0x10,
};

/* Tile-buffer formats of a render target (its descriptor's byte 3 bits
 * 2..7) and how the tile holds a pixel: the unsigned-fraction family
 * (1 8-8-8-8, 4 4-4-4-4, 5 5-6-5, 6 5-5-5-1) as one byte a channel, the
 * channel's bits at the top of it; 2 10-10-10-2 as the top eight bits of
 * R, G and B in bytes 0..2 and their low two bits and A's two in byte 3
 * (bits 24..25 R, 26..27 G, 28..29 B, 30..31 A); 32..36 the pixel's bits
 * in the target's own layout, 2, 2, 4, 8 and 16 bytes. */
enum : uint32_t {
    TILE_RGBA8 = 1,
    TILE_RGB10A2 = 2,
    TILE_RGBA4 = 4,
    TILE_RGB565 = 5,
    TILE_RGB5A1 = 6,
    TILE_RAW_FIRST = 32,
    TILE_RAW_LAST = 36,
};

float unit_clamp(float v)
{
    return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; /* NaN to 0 */
}

/* A linear value in [0, 1] encoded for an sRGB target (the inverse of
 * simp_srgb_to_linear). */
float linear_to_srgb(float c)
{
    c = unit_clamp(c);
    return c <= 0.0031308f ? 12.92f * c : 1.055f * powf(c, 1.0f / 2.4f) - 0.055f;
}

/* An 8-bit unsigned fraction channel from a value in [0, 1]: to nearest
 * (ties to even, as lrintf rounds): adding and taking off 2^23 leaves a
 * value in [0, 255] rounded to an integer. */
uint8_t to_unorm8(float v)
{
    const float scaled = unit_clamp(v) * 255.0f;
    return uint8_t(int32_t((scaled + 8388608.0f) - 8388608.0f));
}

/* How a format code lays out a pixel's channels in the tile, and how they
 * convert to register values. Packed fractions: `width` bits of each
 * channel (0: none) at the top of byte c, or the 10-10-10-2 split
 * layout; fields: `channels` fields of `bits` each from bit 0, of `kind`;
 * word fields (`word`): one 32-bit word holding channel c in `width[c]`
 * bits from bit `shift[c]`, as the texture format of the code's id lays
 * it out: the 11-11-10 floats (code 0x59, kind small_float: R in bits
 * 0..10, G in 11..21, B in 22..31, each an unsigned float of five
 * exponent bits (bias 15) and six (R, G) or five (B) mantissa bits) and
 * the 10-10-10-2 unsigned integers (code 0x47: R in bits 0..9, G 10..19,
 * B 20..29, A 30..31). */
enum class field_kind : uint8_t { unorm, snorm, uint, sint, half, single, small_float };
struct pixel_codec {
    bool packed;
    bool split_1010102;
    bool word;
    uint8_t width[4];
    uint8_t shift[4];
    uint32_t channels;
    uint32_t bits;
    field_kind kind;
};

/* The codec of format code `code`, or null when the model has none. */
const char *codec_of(uint32_t code, pixel_codec &c)
{
    c = pixel_codec{};
    c.packed = true;
    const auto widths = [&](uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
        c.width[0] = r, c.width[1] = g, c.width[2] = b, c.width[3] = a;
        c.channels = a ? 4 : 3;
        c.kind = field_kind::unorm;
        return nullptr;
    };
    switch (code) {
    case 0xED: return widths(8, 8, 8, 8);
    case 0xE2: case 0xE3: return widths(5, 6, 5, 0); /* dithering is not modelled */
    case 0xE0: case 0xE1: return widths(5, 5, 5, 1);
    case 0xE8: case 0xE9: return widths(4, 4, 4, 4);
    case 0xF1: case 0xF2: return widths(8, 8, 8, 2);
    case 0xEE: c.split_1010102 = true; return widths(10, 10, 10, 2);
    case 0x59:
    case 0x47: {
        const bool floats = code == 0x59;
        c.packed = false;
        c.word = true;
        c.channels = floats ? 3 : 4;
        c.bits = 32; /* the word's width: fields are not byte-aligned */
        c.kind = floats ? field_kind::small_float : field_kind::uint;
        const uint8_t width[2][4] = { { 10, 10, 10, 2 }, { 11, 11, 10, 0 } }, shift[2][4] = { { 0, 10, 20, 30 }, { 0, 11, 22, 0 } };
        memcpy(c.width, width[floats], 4);
        memcpy(c.shift, shift[floats], 4);
        return nullptr;
    }
    default: break;
    }
    /* A layout code: size (bits 0..2: 3 8-bit, 4 16-bit, 5 32-bit, 7
     * float), channels - 1 (3..4) and kind (5..7: 3 snorm, 4 unsigned, 5
     * unorm or 32-bit float, 6 signed or 16-bit float). */
    c.packed = false;
    const uint32_t size = code & 7u, kind = code >> 5;
    c.channels = ((code >> 3) & 3u) + 1;
    c.bits = size == 3 ? 8 : size == 4 ? 16 : size == 5 ? 32 : 0;
    if (size == 7 && (kind == 5 || kind == 6)) {
        c.kind = kind == 5 ? field_kind::single : field_kind::half;
        c.bits = kind == 5 ? 32 : 16;
        return nullptr;
    }
    const bool fraction = kind == 3 || kind == 5;
    if (!c.bits || (kind != 3 && kind != 4 && kind != 5 && kind != 6) || (fraction && c.bits == 32))
        return "a tile-buffer format the simulator does not convert";
    c.kind = kind == 3 ? field_kind::snorm : kind == 4 ? field_kind::uint : kind == 5 ? field_kind::unorm
                                                                                  : field_kind::sint;
    return nullptr;
}

uint32_t codec_bytes(const pixel_codec &c)
{
    return c.packed || c.word ? 4 : c.channels * c.bits / 8;
}

/* The 11-11-10 word's mantissa bits of channel k (the exponent has five
 * more). */
constexpr uint32_t small_float_mantissa[3] = { 6, 6, 5 };

/* An unsigned float of five exponent bits (bias 15) and `m` mantissa
 * bits from a float: to nearest, ties to even; negative values and -0 to
 * 0, NaN to a NaN, values past the largest finite one to it, infinity to
 * infinity. */
uint32_t to_small_float(float x, uint32_t m)
{
    const uint32_t infinity = 31u << m;
    if (x != x)
        return infinity | 1u << (m - 1);
    if (!(x > 0.0f))
        return 0;
    if (isinf(x))
        return infinity;
    int e;
    frexp(double(x), &e); /* x = f x 2^e, f in [0.5, 1) */
    int biased = e - 1 + 15;
    if (biased <= 0) /* subnormal: a multiple of 2^(-14 - m); may round up to the first normal */
        return uint32_t(nearbyint(ldexp(double(x), 14 + int(m))));
    double q = nearbyint(ldexp(double(x), int(m) - (e - 1)));
    if (q >= ldexp(1.0, int(m) + 1)) {
        q /= 2;
        ++biased;
    }
    if (biased >= 31)
        return infinity - 1;
    return uint32_t(biased) << m | (uint32_t(q) - (1u << m));
}

bool integer_kind(field_kind k)
{
    return k == field_kind::uint || k == field_kind::sint;
}

/* Channel `k`'s raw value in a pixel: the packed fraction's integer, or
 * the field's bits. */
uint32_t field_get(const pixel_codec &c, const uint8_t *pixel, uint32_t k)
{
    if (c.packed) {
        const uint32_t w = c.width[k];
        if (!c.split_1010102)
            return uint32_t(pixel[k]) >> (8 - w);
        if (k == 3)
            return pixel[3] >> 6;
        return uint32_t(pixel[k]) << 2 | ((pixel[3] >> (2 * k)) & 3u);
    }
    if (c.word) {
        uint32_t word;
        memcpy(&word, pixel, 4);
        return (word >> c.shift[k]) & ((1u << c.width[k]) - 1);
    }
    uint32_t v = 0;
    memcpy(&v, pixel + k * c.bits / 8, c.bits / 8);
    return v;
}

void field_put(const pixel_codec &c, uint8_t *pixel, uint32_t k, uint32_t v)
{
    if (c.packed) {
        const uint32_t w = c.width[k];
        v &= (1u << w) - 1;
        if (!c.split_1010102) {
            pixel[k] = uint8_t(v << (8 - w));
        } else if (k == 3) {
            pixel[3] = uint8_t((pixel[3] & 0x3Fu) | v << 6);
        } else {
            pixel[k] = uint8_t(v >> 2);
            pixel[3] = uint8_t((pixel[3] & ~(3u << (2 * k))) | (v & 3u) << (2 * k));
        }
        return;
    }
    if (c.word) {
        const uint32_t mask = ((1u << c.width[k]) - 1) << c.shift[k];
        uint32_t word;
        memcpy(&word, pixel, 4);
        word = (word & ~mask) | ((v << c.shift[k]) & mask);
        memcpy(pixel, &word, 4);
        return;
    }
    memcpy(pixel + k * c.bits / 8, &v, c.bits / 8);
}

/* Channel `k` of a pixel as a float (fraction and float kinds). */
float channel_value(const pixel_codec &c, const uint8_t *pixel, uint32_t k)
{
    const uint32_t v = field_get(c, pixel, k);
    switch (c.kind) {
    case field_kind::unorm: {
        const uint32_t w = c.packed ? c.width[k] : c.bits;
        return float(v) / float((1u << w) - 1);
    }
    case field_kind::snorm: {
        const int32_t x = c.bits == 8 ? int32_t(int8_t(v)) : int32_t(int16_t(v));
        const float m = c.bits == 8 ? 127.0f : 32767.0f;
        return float(x) / m < -1.0f ? -1.0f : float(x) / m;
    }
    case field_kind::half: return simp_as_float(cmpbep_emu_cvt_f16_to_f32(v & 0xFFFFu));
    case field_kind::single: return simp_as_float(v);
    case field_kind::small_float: return simp_small_float_value(v, small_float_mantissa[k]);
    default: return 0.0f;
    }
}

/* The field of channel `k` for a float `x` (fraction and float kinds):
 * fractions clamped and rounded to nearest. */
uint32_t channel_field(const pixel_codec &c, uint32_t k, float x)
{
    switch (c.kind) {
    case field_kind::unorm: {
        const uint32_t w = c.packed ? c.width[k] : c.bits;
        return uint32_t(lrintf(unit_clamp(x) * float((1u << w) - 1)));
    }
    case field_kind::snorm: {
        const float m = c.bits == 8 ? 127.0f : 32767.0f;
        const float v = x > 1.0f ? 1.0f : x < -1.0f ? -1.0f : x == x ? x : 0.0f;
        return uint32_t(lrintf(v * m)) & (c.bits == 8 ? 0xFFu : 0xFFFFu);
    }
    case field_kind::half: return cmpbep_emu_cvt_f32_to_f16(simp_float_bits(x), 0) & 0xFFFFu;
    case field_kind::single: return simp_float_bits(x);
    case field_kind::small_float: return to_small_float(x, small_float_mantissa[k]);
    default: return 0;
    }
}

/* Whether channel `k` exists in the format. */
bool has_channel(const pixel_codec &c, uint32_t k)
{
    return c.packed || c.word ? c.width[k] != 0 : k < c.channels;
}

/* How a tile-buffer access converts between a tile pixel and registers:
 * through `codec` (sRGB-encoded colour channels when `srgb`), `lanes`
 * register lanes of `lane_bits`, float lanes unless `reg_integer`. */
struct tile_format {
    pixel_codec codec;
    bool srgb;
    bool reg_integer;
    uint32_t lanes, lane_bits;
    uint32_t select[4];  /* each lane's channel, or 4 (zero) or 5 (one) */
};

/* The conversion a descriptor names for an access `count` words wide, or
 * why it is not modelled. */
const char *tile_format_of(uint32_t descriptor, uint32_t count, tile_format &f)
{
    const uint32_t selection = descriptor & 0xFFFu, code = (descriptor >> 12) & 0xFFu;
    const uint32_t type = descriptor >> 24;
    f = tile_format{};
    if (const char *why = codec_of(code, f.codec))
        return why;
    f.srgb = (descriptor >> 20) & 1u;
    if (f.srgb && code != 0xED)
        return "an sRGB tile-buffer access of a format other than 8-bit fractions";
    if (type != REG_F16 && type != REG_F32 && type != REG_S32 && type != REG_U32 && type != REG_U16)
        return "a tile-buffer access of a register format the simulator does not convert";
    f.reg_integer = type >= REG_S32;
    /* Integer formats move to and from integer registers, the others to
     * and from float ones. */
    if (f.reg_integer != integer_kind(f.codec.kind))
        return "a tile-buffer access converting between integer and float channels";
    f.lane_bits = type == REG_F16 || type == REG_U16 ? 16 : 32;
    f.lanes = 32 * count / f.lane_bits < 4 ? 32 * count / f.lane_bits : 4;
    for (uint32_t c = 0; c < 4; ++c) {
        const uint32_t own = has_channel(f.codec, c) ? c : c == 3 ? 5u : 4u;
        f.select[c] = selection == SELECT_FEATURE_ALL || selection == SELECT_FEATURE_FEWER ? own
                                                                                          : (selection >> (3 * c)) & 7u;
    }
    for (uint32_t c = 0; c < f.lanes; ++c)
        if (f.select[c] > 5 || (f.select[c] < 4 && !has_channel(f.codec, f.select[c])))
            return "a tile-buffer channel selection the simulator does not model";
    return nullptr;
}

/* Register lane `c` of a loaded pixel. */
uint32_t load_lane(const tile_format &f, const uint8_t *pixel, uint32_t c)
{
    const uint32_t s = f.select[c];
    if (f.reg_integer) {
        uint32_t v = s == 4 ? 0u : s == 5 ? 1u : field_get(f.codec, pixel, s);
        if (s < 4 && f.codec.kind == field_kind::sint && f.codec.bits < 32)
            v = uint32_t(int32_t(v << (32 - f.codec.bits)) >> (32 - f.codec.bits));
        return f.lane_bits == 16 ? v & 0xFFFFu : v;
    }
    float x = s == 4 ? 0.0f : s == 5 ? 1.0f : channel_value(f.codec, pixel, s);
    if (f.srgb && s < 3)
        x = simp_srgb_to_linear(x);
    const uint32_t v = simp_float_bits(x);
    return f.lane_bits == 16 ? cmpbep_emu_cvt_f32_to_f16(v, 0) & 0xFFFFu : v;
}

/* Writes register lane `c` (`v`, its bits) into channel `c` of a pixel. */
void store_lane(const tile_format &f, uint8_t *pixel, uint32_t c, uint32_t v)
{
    if (f.lane_bits == 16)
        v &= 0xFFFFu;
    if (f.reg_integer) {
        const uint32_t bits = f.codec.bits;
        field_put(f.codec, pixel, c, bits < 32 ? v & ((1u << bits) - 1) : v);
        return;
    }
    const float x = simp_as_float(f.lane_bits == 16 ? cmpbep_emu_cvt_f16_to_f32(v) : v);
    field_put(f.codec, pixel, c, channel_field(f.codec, c, f.srgb && c < 3 ? linear_to_srgb(x) : x));
}

/* The lane's pixel of the render target a tile-buffer access names, and
 * the colour it holds for the lane: what its blends left, else the
 * tile's (another sample's: its tile's). Null with `r` set when the
 * access is refused. */
/* A load may be wider than the target's pixels (a raw read of four
 * halves from a one- or two-channel half-float target): the pixel's bytes
 * come first and the rest read as zeros; a store may not. A raw access
 * (pixel local storage) names the bytes at `*offset` of the pixel
 * returned, any other access its first (`*offset` 0). */
const uint8_t *tile_pixel(const simp_shade_draw &d, const simp_shade_lane &lane, const uint32_t words[3],
                          const tile_format &f, uint32_t *target, uint32_t *sample, uint32_t *offset,
                          simp_shade_result &r, uint8_t *widened = nullptr)
{
    const uint32_t word = words[0];
    uint32_t s = word & 0xFFu;
    const uint32_t t = (word >> 8) & 0xFFu;
    const bool raw = s == SAMPLE_RAW;
    *offset = 0;
    r = { nullptr, nullptr };
    if (t >= TILE_STENCIL_PLANE) {
        r.unmodelled = "tile-buffer accesses of the depth and stencil planes but loads of the shaded sample";
        return nullptr;
    }
    if (t >= SIMP_SHADE_TARGETS || !d.tile[t]) {
        r.fault = "a tile-buffer access to a render target the job does not write";
        return nullptr;
    }
    const uint32_t bytes = simp_tile_format_bytes(d.tile_format[t]);
    if (raw) {
        if (d.tile_format[t] < TILE_RAW_FIRST || d.tile_format[t] > TILE_RAW_LAST) {
            r.unmodelled = "a raw tile-buffer access of a target that is not raw";
            return nullptr;
        }
        *offset = words[1] >> 16;
        if (*offset + codec_bytes(f.codec) > bytes) {
            r.fault = "a raw tile-buffer access past the pixel's storage";
            return nullptr;
        }
        s = d.sample;
    }
    if (s >= d.samples) {
        r.fault = "a tile-buffer access past the pixel's samples";
        return nullptr;
    }
    const bool wider = !raw && codec_bytes(f.codec) > bytes;
    if (wider && (!widened || codec_bytes(f.codec) > SIMP_TILE_PIXEL_BYTES)) {
        r.unmodelled = "a tile-buffer store wider than the target's pixels";
        return nullptr;
    }
    *target = t;
    *sample = s;
    const uint8_t *pixel = s != d.sample && d.before[t] ? d.before[t] + ptrdiff_t(s) * d.sample_bytes + bytes * lane.pixel
                           : s != d.sample ? d.tile[t] + (ptrdiff_t(s) - ptrdiff_t(d.sample)) * d.sample_bytes + bytes * lane.pixel
                           : (lane.written >> t) & 1u ? lane.colour[t]
                                                      : d.tile[t] + bytes * lane.pixel;
    if (!wider)
        return pixel;
    memset(widened, 0, SIMP_TILE_PIXEL_BYTES);
    memcpy(widened, pixel, bytes);
    return widened;
}

/* Varying `index` of the primitive's vertices (the provoking one only for
 * `kind` SIMP_ATTR_BITS), from the primitive's loaded values or loaded
 * now; null with `r` set when a load fails. */
const simp_shade_draw::varying_values *vertex_values(const simp_shade_draw &d, uint32_t index, uint32_t kind,
                                                    uint32_t count, simp_attr_result &r)
{
    for (uint32_t i = 0; i < d.loaded_count; ++i) {
        const simp_shade_draw::varying_values &l = d.loaded[i];
        if (l.index == index && l.kind == kind && l.count == count)
            return &l;
    }
    simp_shade_draw::varying_values l{ index, kind, count, {} };
    const uint32_t vertices = kind == SIMP_ATTR_BITS ? 1 : 3;
    for (uint32_t k = 0; k < vertices; ++k) {
        const uint32_t slot = kind == SIMP_ATTR_BITS ? d.slot[SIMP_SHADE_PROVOKING] : d.slot[k];
        r = simp_varying_load(d.varyings, slot, index, kind, count, l.v[k]);
        if (r.fault || r.unmodelled)
            return nullptr;
    }
    const uint32_t n = sizeof(d.loaded) / sizeof(d.loaded[0]);
    simp_shade_draw::varying_values &kept = d.loaded[d.loaded_count < n ? d.loaded_count++ : index % n];
    kept = l;
    return &kept;
}

} // namespace

simp_shade_result simp_shade_varying(const simp_shade_draw &d, const simp_shade_lane &lane, uint32_t index,
                                     uint32_t form, uint32_t words, uint32_t out[4], const uint32_t *at)
{
    const uint32_t components = form == SIMP_SHADE_F16 ? 2 * words : words;
    if (words < 1 || components > 4)
        return { "a varying load of more than four components", nullptr };
    /* Flat: the provoking vertex's words, as it stored them. */
    simp_attr_result r{ nullptr, nullptr };
    if (form == SIMP_SHADE_FLAT) {
        const simp_shade_draw::varying_values *l = vertex_values(d, index, SIMP_ATTR_BITS, words, r);
        for (uint32_t w = 0; l && w < words; ++w)
            out[w] = l->v[0][w];
        return { r.fault, r.unmodelled };
    }
    /* Perspective-correct: the window-space weights over each vertex's w,
     * normalised; the sums in double precision. */
    const float *weight = simp_shade_weights(lane);
    float moved[3];
    if (at) {
        /* The edge functions are linear: moved from the centre (128, 128)
         * to the position by their steps. */
        const int64_t dx = int64_t(int16_t(*at & 0xFFFFu)) - 128, dy = int64_t(int16_t(*at >> 16)) - 128;
        int64_t edges[3];
        for (uint32_t k = 0; k < 3; ++k)
            edges[k] = lane.centre_edges[k] + d.edge_step[k][0] * dx + d.edge_step[k][1] * dy;
        simp_shade_weights_from(edges, lane.area, lane.order, moved);
        weight = moved;
    }
    double p[3], sum = 0.0;
    for (uint32_t k = 0; k < 3; ++k) {
        p[k] = double(weight[k]) * double(d.inverse_w[k]);
        sum += p[k];
    }
    if (!(sum != 0.0) || !isfinite(sum)) {
        for (uint32_t k = 0; k < 3; ++k)
            p[k] = weight[k];
        sum = 1.0;
    }
    const simp_shade_draw::varying_values *l = vertex_values(d, index, SIMP_ATTR_F32, components, r);
    if (!l)
        return { r.fault, r.unmodelled };
    double value[4] = { 0, 0, 0, 0 };
    for (uint32_t k = 0; k < 3; ++k)
        for (uint32_t c = 0; c < components; ++c)
            value[c] += p[k] / sum * double(simp_as_float(l->v[k][c]));
    for (uint32_t w = 0; w < words; ++w) {
        if (form == SIMP_SHADE_F32) {
            out[w] = simp_float_bits(float(value[w]));
        } else {
            const uint32_t lo = cmpbep_emu_cvt_f32_to_f16(simp_float_bits(float(value[2 * w])), 0);
            const uint32_t hi = cmpbep_emu_cvt_f32_to_f16(simp_float_bits(float(value[2 * w + 1])), 0);
            out[w] = (lo & 0xFFFFu) | hi << 16;
        }
    }
    return { nullptr, nullptr };
}

simp_shade_result simp_shade_sample_position(const simp_shade_draw &d, uint32_t entry, uint32_t *at)
{
    if (!d.sample_positions) {
        *at = 0x00800080u;
        return { nullptr, d.samples > 1 ? "centroid or sample varying loads without a sample position table" : nullptr };
    }
    if (simp_gpu_access(d.sample_positions + 4ull * entry, at, sizeof(*at), false) != 0)
        return { "a sample position outside GPU memory", nullptr };
    return { nullptr, nullptr };
}

simp_shade_result simp_shade_system(const simp_shade_draw &d, const simp_shade_lane &lane, uint32_t which,
                                    uint32_t out[2])
{
    out[1] = 0;
    if (which == 0) {
        out[0] = simp_float_bits(lane.depth);
        return { nullptr, nullptr };
    }
    if (which == 1) {
        /* 1 / w is linear in window space: the weights over the vertices'. */
        const float *weight = simp_shade_weights(lane);
        double inverse_w = 0.0;
        for (uint32_t k = 0; k < 3; ++k)
            inverse_w += double(weight[k]) * double(d.inverse_w[k]);
        out[0] = simp_float_bits(float(inverse_w));
        return { nullptr, nullptr };
    }
    if (which == 2 && d.point[2] > 0.0f) {
        const float size = d.point[2];
        out[0] = simp_float_bits(0.5f + (float(lane.x) + 0.5f - d.point[0]) / size);
        out[1] = simp_float_bits(0.5f - (float(lane.y) + 0.5f - d.point[1]) / size);
        return { nullptr, nullptr };
    }
    return { nullptr, which == 2 ? "point coordinates of a line or triangle" : "a system varying past the third" };
}

uint32_t simp_shade_atest(const simp_shade_draw &d, simp_shade_lane &lane, uint32_t coverage, uint32_t alpha)
{
    if (lane.discarded)
        return 0u;
    if (!d.alpha_to_coverage)
        return coverage;
    /* The instruction has one form: its alpha is a 32-bit float (the
     * compiler widens a half alpha before the test). */
    const float a = simp_as_float(alpha);
    const float scaled = a * float(d.samples) + 0.5f;
    const uint32_t n = scaled >= float(d.samples) ? d.samples : scaled >= 1.0f ? uint32_t(scaled) : 0u;
    coverage &= n >= 32 ? ~0u : (1u << n) - 1u;
    if (!(coverage & lane.sample_bit))
        lane.discarded = true;
    return coverage;
}

uint32_t simp_tile_format_bytes(uint32_t code)
{
    switch (code) {
    case TILE_RGBA8: case TILE_RGB10A2: case TILE_RGBA4: case TILE_RGB565: case TILE_RGB5A1: return 4;
    case 32: case 33: return 2;
    case 34: return 4;
    case 35: return 8;
    case 36: return 16;
    default: return 0;
    }
}

bool simp_shade_blend_shader_named(const simp_shade_draw &d, uint32_t descriptor)
{
    if (descriptor >= d.blend_count)
        return false;
    uint32_t w[4];
    memcpy(w, d.blend[descriptor], sizeof(w));
    return (w[2] & 3u) == MODE_SHADER && (w[0] & BLEND_ENABLE);
}

simp_shade_result simp_shade_blend(const simp_shade_draw &d, simp_shade_lane &lane, uint32_t descriptor,
                                   const uint32_t *registers, uint32_t form, uint32_t coverage,
                                   simp_shade_jump *jump)
{
    jump->taken = false;
    if (descriptor >= d.blend_count)
        return { "a blend descriptor past the renderer state's", nullptr };
    uint32_t w[4];
    memcpy(w, d.blend[descriptor], sizeof(w));
    const uint32_t mode = w[2] & 3u;
    if (mode == MODE_OFF || !(w[0] & BLEND_ENABLE))
        return { nullptr, nullptr };
    /* The blend shader runs in the thread, helpers and discarded
     * fragments included: its tile stores go under the coverage. */
    if (mode == MODE_SHADER) {
        *jump = { true, w[3] & CODE_MASK, w[2] & RETURN_MASK };
        return { nullptr, nullptr };
    }
    const uint32_t target = (w[2] >> 16) & 15u;
    if (target >= SIMP_SHADE_TARGETS)
        return { nullptr, "a blend to a render target past the eighth" };
    if (lane.helper || lane.discarded || !(coverage & lane.sample_bit) || !d.tile[target])
        return { nullptr, nullptr };

    /* Targets of 8-bit fractions take the colour as such; the others
     * through the conversion word (word 3: format code, sRGB flag and
     * register type, as a tile-buffer access names them). */
    const bool rgba8 = d.tile_format[target] == TILE_RGBA8;
    const uint32_t components = ((w[2] >> 3) & 3u) + 1, mask = (w[1] >> 28) & ((1u << components) - 1);
    /* An opaque colour on a linear 8-bit target: each written channel
     * clamped and rounded, nothing else read. */
    if (rgba8 && mode == MODE_OPAQUE && !(w[0] & BLEND_SRGB) && form == SIMP_SHADE_F32) {
        uint8_t *colour = lane.colour[target];
        if (!(lane.written & (1u << target)))
            memcpy(colour, d.tile[target] + 4 * lane.pixel, 4);
        lane.written |= 1u << target;
        for (uint32_t c = 0; c < 4; ++c)
            if (mask & (1u << c))
                colour[c] = to_unorm8(simp_as_float(registers[c]));
        return { nullptr, nullptr };
    }
    const uint32_t bytes = simp_tile_format_bytes(d.tile_format[target]);
    tile_format f{};
    if (!rgba8) {
        const uint32_t conversion = (w[3] & 0xFFFFF000u) | SELECT_FEATURE_ALL;
        if (const char *why = tile_format_of(conversion, form == SIMP_SHADE_F32 ? 4 : 2, f))
            return { nullptr, why };
        if (codec_bytes(f.codec) > bytes)
            return { nullptr, "a blend conversion wider than the target's pixels" };
        if ((f.lane_bits == 16) != (form == SIMP_SHADE_F16))
            return { nullptr, "a blend whose conversion word and colour differ in precision" };
    }
    const bool integer = !rgba8 && f.reg_integer;
    if (integer && mode == MODE_FIXED)
        return { nullptr, "fixed-function blending of an integer target" };

    uint8_t *colour = lane.colour[target];
    if (!(lane.written & (1u << target)) && bytes == 4)
        memcpy(colour, d.tile[target] + 4 * lane.pixel, 4); /* most targets: one word a pixel */
    else if (!(lane.written & (1u << target)))
        memcpy(colour, d.tile[target] + bytes * lane.pixel, bytes);
    lane.written |= 1u << target;
    if (integer) {
        for (uint32_t c = 0; c < 4; ++c)
            if ((mask & (1u << c)) && has_channel(f.codec, c))
                store_lane(f, colour, c, f.lane_bits == 16 ? registers[c / 2] >> (16 * (c % 2)) : registers[c]);
        return { nullptr, nullptr };
    }
    float source[4];
    for (uint32_t c = 0; c < 4; ++c) {
        const uint32_t bits = form == SIMP_SHADE_F32 ? registers[c]
                                                     : cmpbep_emu_cvt_f16_to_f32((registers[c / 2] >> (16 * (c % 2))) & 0xFFFFu);
        source[c] = simp_as_float(bits);
        /* Fractions clamp the colour before blending; floats do not. */
        if (rgba8 || f.codec.kind == field_kind::unorm)
            source[c] = unit_clamp(source[c]);
        else if (f.codec.kind == field_kind::snorm)
            source[c] = source[c] < -1.0f ? -1.0f : source[c] > 1.0f ? 1.0f : source[c];
    }
    /* An sRGB target blends in linear space: its colour channels are
     * decoded before and encoded after; alpha stays linear. */
    const bool srgb = rgba8 ? (w[0] & BLEND_SRGB) != 0 : f.srgb;
    /* Only the fixed-function equations read the target's colour. */
    float destination[4] = { 0.0f, 0.0f, 0.0f, 0.0f };
    for (uint32_t c = 0; mode == MODE_FIXED && c < 4; ++c) {
        destination[c] = rgba8 ? float(colour[c]) / 255.0f
                               : has_channel(f.codec, c) ? channel_value(f.codec, colour, c) : c == 3 ? 1.0f : 0.0f;
        if (srgb && c < 3)
            destination[c] = simp_srgb_to_linear(destination[c]);
    }
    /* The constant in 16-bit fixed point: 8-bit targets pack (2^8 - 1) x
     * value x 2^8. */
    const float constant = float(w[0] >> 16) / (255.0f * 256.0f);
    for (uint32_t c = 0; c < 4; ++c) {
        if (!(mask & (1u << c)) || (!rgba8 && !has_channel(f.codec, c)))
            continue;
        float v = source[c];
        if (mode == MODE_FIXED) {
            const uint32_t function = c < 3 ? w[1] & 0xFFFu : (w[1] >> 12) & 0xFFFu;
            v = simp_blend_channel(function, source[c], destination[c], source[3], destination[3], constant);
        }
        if (srgb && c < 3)
            v = linear_to_srgb(v);
        if (rgba8)
            colour[c] = to_unorm8(v);
        else
            field_put(f.codec, colour, c, channel_field(f.codec, c, v));
    }
    return { nullptr, nullptr };
}

simp_shade_result simp_shade_tile_load(const simp_shade_draw &d, const simp_shade_lane &lane, const uint32_t words[3],
                                       uint32_t count, uint32_t out[4])
{
    /* The depth plane reads as a single float (a half for register type
     * 0), the stencil plane as a word whose low byte is the stencil: what
     * the pixel's buffers of the shaded sample hold before the fragment's
     * own tests. */
    const uint32_t plane = (words[0] >> 8) & 0xFFu, plane_sample = words[0] & 0xFFu;
    if (plane >= TILE_STENCIL_PLANE && (plane_sample == SAMPLE_OWN || plane_sample == d.sample) && d.depth) {
        memset(out, 0, 4 * sizeof(uint32_t));
        if (plane == TILE_STENCIL_PLANE) {
            out[0] = d.stencil[lane.pixel];
        } else {
            const uint32_t bits = simp_float_bits(d.depth[lane.pixel]);
            out[0] = words[2] >> 24 == REG_F16 ? cmpbep_emu_cvt_f32_to_f16(bits, 0) & 0xFFFFu : bits;
        }
        return { nullptr, nullptr };
    }
    tile_format f;
    if (const char *why = tile_format_of(words[2], count, f))
        return { nullptr, why };
    simp_shade_result r;
    uint32_t target, sample, offset;
    uint8_t widened[SIMP_TILE_PIXEL_BYTES];
    const uint8_t *pixel = tile_pixel(d, lane, words, f, &target, &sample, &offset, r, widened);
    if (!pixel)
        return r;
    pixel += offset;
    memset(out, 0, 4 * sizeof(uint32_t));
    for (uint32_t c = 0; c < f.lanes; ++c) {
        const uint32_t at = c * f.lane_bits;
        out[at / 32] |= load_lane(f, pixel, c) << (at % 32);
    }
    return { nullptr, nullptr };
}

simp_shade_result simp_shade_tile_store(const simp_shade_draw &d, simp_shade_lane &lane, const uint32_t words[3],
                                        uint32_t count, const uint32_t *value)
{
    tile_format f;
    if (const char *why = tile_format_of(words[2], count, f))
        return { nullptr, why };
    for (uint32_t c = 0; c < f.lanes; ++c)
        if (f.select[c] != c && has_channel(f.codec, c))
            return { nullptr, "a tile-buffer store through a channel selection" };
    if (f.lanes < 4 && has_channel(f.codec, f.lanes))
        return { nullptr, "a tile-buffer store narrower than its format" };
    simp_shade_result r;
    uint32_t target, sample, offset;
    const uint8_t *pixel = tile_pixel(d, lane, words, f, &target, &sample, &offset, r);
    if (!pixel)
        return r;
    if (lane.helper || !(words[1] & (1u << sample)))
        return { nullptr, nullptr };
    /* The pass shades one sample: the coverage it runs under holds that
     * sample's bit alone. */
    if (sample != d.sample)
        return { nullptr, "a tile-buffer store to another sample than the one shaded" };
    uint8_t *colour = lane.colour[target];
    if (pixel != colour)
        memcpy(colour, pixel, simp_tile_format_bytes(d.tile_format[target]));
    for (uint32_t c = 0; c < f.lanes; ++c) {
        if (!has_channel(f.codec, c))
            continue;
        const uint32_t at = c * f.lane_bits;
        store_lane(f, colour + offset, c, value[at / 32] >> (at % 32));
    }
    lane.written |= 1u << target;
    return { nullptr, nullptr };
}

void simp_shade_depth(simp_shade_lane &lane, uint32_t depth, uint32_t coverage)
{
    if (lane.helper || !(coverage & lane.sample_bit))
        return;
    lane.depth = unit_clamp(simp_as_float(depth));
    lane.depth_emitted = true;
}

void simp_shade_stencil(simp_shade_lane &lane, uint32_t stencil, uint32_t coverage)
{
    if (lane.helper || !(coverage & lane.sample_bit))
        return;
    lane.stencil = uint8_t(stencil);
    lane.stencil_emitted = true;
}
