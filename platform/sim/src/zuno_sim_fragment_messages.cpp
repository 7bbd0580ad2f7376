/* The fragment unit's messages of fragment threads: varying loads
 * interpolated at the pixel centre, the alpha test, blending into the
 * tile's colour through the draw's blend descriptors, and depth output.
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
                                   const uint32_t *registers, uint32_t form, uint32_t coverage)
{
    if (descriptor >= d.blend_count)
        return { "a blend descriptor past the renderer state's", nullptr };
    uint32_t w[4];
    memcpy(w, d.blend[descriptor], sizeof(w));
    const uint32_t mode = w[2] & 3u;
    if (mode == MODE_OFF || !(w[0] & BLEND_ENABLE))
        return { nullptr, nullptr };
    if (mode == MODE_SHADER)
        return { nullptr, "blend shaders" };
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
