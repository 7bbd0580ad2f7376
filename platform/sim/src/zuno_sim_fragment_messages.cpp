/* The fragment unit's messages of fragment threads: varying loads
 * interpolated at the pixel centre, the alpha test, blending into the
 * tile's colour through the draw's blend descriptors (or the jump into a
 * blend shader), the tile-buffer loads and stores blend shaders make, and
 * depth output.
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
    TILE_DEPTH_PLANE = 254,
    CODE_RGBA8_UNORM = 0xED,      /* four 8-bit unsigned fractions */
    CODE_KIND_UINT = 4,           /* kind of a layout code: bits 5..7 */
    REG_F16 = 0,
    REG_F32 = 1,
    REG_U32 = 3,
    REG_U16 = 5,
    /* GPUs with feature 56 write the selection as one of two words: 0
     * for a format of four channels, 0x10 for fewer, each meaning the
     * format's channels in order, a missing colour channel 0 and a
     * missing alpha 1 (0x688, 0xA88, 0xB08 and 0xB20 written out). */
    SELECT_FEATURE_ALL = 0,
    SELECT_FEATURE_FEWER = 0x10,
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

/* An 8-bit unsigned fraction channel from a value in [0, 1]: to nearest. */
uint8_t to_unorm8(float v)
{
    return uint8_t(lrintf(unit_clamp(v) * 255.0f));
}

/* How a tile-buffer access converts between the tile's channels (four
 * 8-bit channels a pixel) and registers: as unsigned fractions (`unorm`,
 * sRGB-encoded when `srgb`) or raw, the pixel's 32 bits read as
 * `channels` unsigned fields of `field_bits` each; `lanes` register lanes
 * of `lane_bits` (float lanes for fractions). */
struct tile_format {
    bool unorm;
    bool srgb;
    uint32_t lanes, lane_bits;
    uint32_t field_bits;
    uint32_t select[4];  /* each lane's channel, or 4 (zero) or 5 (one) */
};

/* The conversion a descriptor names, or why it is not modelled. */
const char *tile_format_of(uint32_t descriptor, tile_format &f)
{
    const uint32_t selection = descriptor & 0xFFFu, code = (descriptor >> 12) & 0xFFu;
    const uint32_t type = descriptor >> 24;
    f = tile_format{};
    if (code == CODE_RGBA8_UNORM) {
        if (type != REG_F16 && type != REG_F32)
            return "a tile-buffer access of a register format the simulator does not convert";
        f.unorm = true;
        f.srgb = (descriptor >> 20) & 1u;
        f.lanes = 4;
        f.lane_bits = type == REG_F16 ? 16 : 32;
    } else {
        /* A layout code: size (bits 0..2: 3 8-bit, 4 16-bit, 5 32-bit),
         * channels - 1 (3..4) and kind (5..7). Unsigned fields that fill
         * the pixel's 32 bits are its raw bits. */
        const uint32_t size = code & 7u, channels = ((code >> 3) & 3u) + 1, kind = code >> 5;
        const uint32_t bits = size == 3 ? 8 : size == 4 ? 16 : size == 5 ? 32 : 0;
        if (kind != CODE_KIND_UINT || !bits || bits * channels != 32 || (descriptor >> 20) & 1u ||
            (type != REG_U16 && type != REG_U32))
            return "a tile-buffer format the simulator does not convert";
        f.lanes = channels;
        f.field_bits = bits;
        f.lane_bits = type == REG_U16 ? 16 : 32;
    }
    const uint32_t channels = f.unorm ? 4 : f.lanes;
    for (uint32_t c = 0; c < 4; ++c) {
        const uint32_t own = c < channels ? c : c == 3 ? 5u : 4u;
        f.select[c] = selection == SELECT_FEATURE_ALL || selection == SELECT_FEATURE_FEWER ? own
                                                                                          : (selection >> (3 * c)) & 7u;
    }
    for (uint32_t c = 0; c < f.lanes; ++c)
        if (f.select[c] > 5 || (f.select[c] < 4 && f.select[c] >= f.lanes))
            return "a tile-buffer channel selection the simulator does not model";
    return nullptr;
}

/* The lane's pixel of the render target a tile-buffer access names, and
 * the colour it holds for the lane: what its blends left, else the
 * tile's. Null with `r` set when the access is refused. */
const uint8_t *tile_pixel(const simp_shade_draw &d, const simp_shade_lane &lane, uint32_t word, uint32_t *target,
                          simp_shade_result &r)
{
    const uint32_t sample = word & 0xFFu, t = (word >> 8) & 0xFFu;
    r = { nullptr, nullptr };
    if (t >= TILE_DEPTH_PLANE) {
        r.unmodelled = "tile-buffer accesses of the depth and stencil planes";
        return nullptr;
    }
    if (t >= SIMP_SHADE_TARGETS || !d.tile[t]) {
        r.fault = "a tile-buffer access to a render target the job does not write";
        return nullptr;
    }
    if (sample >= d.samples) {
        r.fault = "a tile-buffer access past the pixel's samples";
        return nullptr;
    }
    /* Each sample is a pass of its own: the tile holds the pass's. */
    if ((1u << sample) != lane.sample_bit) {
        r.unmodelled = "a tile-buffer access to another sample than the one shaded";
        return nullptr;
    }
    *target = t;
    return (lane.written >> t) & 1u ? lane.colour[t] : d.tile[t] + 4 * lane.pixel;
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
                                     uint32_t form, uint32_t words, uint32_t out[4])
{
    const uint32_t components = form == SIMP_SHADE_F16 ? 2 * words : words;
    if (words < 1 || components > 4)
        return { "a varying load of more than four components", nullptr };
    /* Flat: the provoking vertex's words, as it stored them. */
    simp_attr_result r{ nullptr, nullptr };
    if (form == SIMP_SHADE_FLAT) {
        const simp_shade_draw::varying_values *l = vertex_values(d, index, SIMP_ATTR_BITS, words, r);
        if (l)
            memcpy(out, l->v[0], words * sizeof(uint32_t));
        return { r.fault, r.unmodelled };
    }
    /* Perspective-correct: the window-space weights over each vertex's w,
     * normalised; the sums in double precision. */
    double p[3], sum = 0.0;
    for (uint32_t k = 0; k < 3; ++k) {
        p[k] = double(lane.weight[k]) * double(d.inverse_w[k]);
        sum += p[k];
    }
    if (!(sum != 0.0) || !isfinite(sum)) {
        for (uint32_t k = 0; k < 3; ++k)
            p[k] = lane.weight[k];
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
        double inverse_w = 0.0;
        for (uint32_t k = 0; k < 3; ++k)
            inverse_w += double(lane.weight[k]) * double(d.inverse_w[k]);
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

uint32_t simp_shade_atest(const simp_shade_lane &lane, uint32_t coverage)
{
    return lane.discarded ? 0u : coverage;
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

    float source[4];
    for (uint32_t c = 0; c < 4; ++c) {
        const uint32_t bits = form == SIMP_SHADE_F32 ? registers[c]
                                                     : cmpbep_emu_cvt_f16_to_f32((registers[c / 2] >> (16 * (c % 2))) & 0xFFFFu);
        source[c] = unit_clamp(simp_as_float(bits));
    }
    const uint8_t *stored = d.tile[target] + 4 * lane.pixel;
    /* An sRGB target blends in linear space: its colour channels are
     * decoded before and encoded after; alpha stays linear. */
    const bool srgb = (w[0] & BLEND_SRGB) != 0;
    float destination[4];
    for (uint32_t c = 0; c < 4; ++c) {
        destination[c] = float(stored[c]) / 255.0f;
        if (srgb && c < 3)
            destination[c] = simp_srgb_to_linear(destination[c]);
    }
    /* The constant in 16-bit fixed point: 8-bit targets pack (2^8 - 1) x
     * value x 2^8. */
    const float constant = float(w[0] >> 16) / (255.0f * 256.0f);
    const uint32_t components = ((w[2] >> 3) & 3u) + 1, mask = (w[1] >> 28) & ((1u << components) - 1);
    uint8_t *colour = lane.colour[target];
    if (!(lane.written & (1u << target)))
        memcpy(colour, stored, 4);
    for (uint32_t c = 0; c < 4; ++c) {
        if (!(mask & (1u << c)))
            continue;
        float v = source[c];
        if (mode == MODE_FIXED) {
            const uint32_t function = c < 3 ? w[1] & 0xFFFu : (w[1] >> 12) & 0xFFFu;
            v = simp_blend_channel(function, source[c], destination[c], source[3], destination[3], constant);
        }
        colour[c] = to_unorm8(srgb && c < 3 ? linear_to_srgb(v) : v);
    }
    lane.written |= 1u << target;
    return { nullptr, nullptr };
}

simp_shade_result simp_shade_tile_load(const simp_shade_draw &d, const simp_shade_lane &lane, const uint32_t words[3],
                                       uint32_t count, uint32_t out[4])
{
    tile_format f;
    if (const char *why = tile_format_of(words[2], f))
        return { nullptr, why };
    simp_shade_result r;
    uint32_t target;
    const uint8_t *pixel = tile_pixel(d, lane, words[0], &target, r);
    if (!pixel)
        return r;
    uint32_t bits;
    memcpy(&bits, pixel, sizeof(bits));
    memset(out, 0, 4 * sizeof(uint32_t));
    for (uint32_t c = 0; c < f.lanes && (c + 1) * f.lane_bits <= 32 * count; ++c) {
        const uint32_t s = f.select[c];
        uint32_t v;
        if (f.unorm) {
            float x = s == 4 ? 0.0f : s == 5 ? 1.0f : float(pixel[s]) / 255.0f;
            if (f.srgb && s < 3)
                x = simp_srgb_to_linear(x);
            v = simp_float_bits(x);
            if (f.lane_bits == 16)
                v = cmpbep_emu_cvt_f32_to_f16(v, 0) & 0xFFFFu;
        } else {
            const uint32_t field = f.field_bits < 32 ? (1u << f.field_bits) - 1 : ~0u;
            v = s == 4 ? 0u : s == 5 ? 1u : (bits >> (s * f.field_bits)) & field;
        }
        const uint32_t at = c * f.lane_bits;
        out[at / 32] |= v << (at % 32);
    }
    return { nullptr, nullptr };
}

simp_shade_result simp_shade_tile_store(const simp_shade_draw &d, simp_shade_lane &lane, const uint32_t words[3],
                                        uint32_t count, const uint32_t *value)
{
    tile_format f;
    if (const char *why = tile_format_of(words[2], f))
        return { nullptr, why };
    for (uint32_t c = 0; c < f.lanes; ++c)
        if (f.select[c] != c)
            return { nullptr, "a tile-buffer store through a channel selection" };
    if (f.lanes * f.lane_bits > 32 * count)
        return { nullptr, "a tile-buffer store narrower than its format" };
    simp_shade_result r;
    uint32_t target;
    const uint8_t *pixel = tile_pixel(d, lane, words[0], &target, r);
    if (!pixel)
        return r;
    if (lane.helper || !(words[1] & lane.sample_bit))
        return { nullptr, nullptr };
    uint8_t stored[4];
    uint32_t bits = 0;
    for (uint32_t c = 0; c < f.lanes; ++c) {
        const uint32_t at = c * f.lane_bits;
        uint32_t v = value[at / 32] >> (at % 32);
        if (f.lane_bits == 16)
            v &= 0xFFFFu;
        if (f.unorm) {
            const float x = simp_as_float(f.lane_bits == 16 ? cmpbep_emu_cvt_f16_to_f32(v) : v);
            stored[c] = to_unorm8(f.srgb && c < 3 ? linear_to_srgb(x) : x);
        } else {
            const uint32_t field = f.field_bits < 32 ? (1u << f.field_bits) - 1 : ~0u;
            bits |= (v & field) << (c * f.field_bits);
        }
    }
    if (!f.unorm)
        memcpy(stored, &bits, sizeof(stored));
    memcpy(lane.colour[target], stored, sizeof(stored));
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
