/* Clear-value packing: one colour target's clear value as the four words the
 * tile buffer stores for the target's format.
 *
 * Rounding is to nearest with ties to even whatever the thread's
 * floating-point rounding mode is: products of a float and an integer scale
 * are formed in double precision, where they are exact, and rounded by an
 * explicit routine, so the caller's mode is neither used nor changed. */
#include <math.h>
#include <string.h>

#include "cutils/math/zuno_cutils_math.h"
#include "vulkan/meta/src/zuno_vulkan_meta_priv.h"
#include "vulkan/vkp_boundary.h"

namespace {

float vkpp_float(uint32_t lane)
{
    float f;
    memcpy(&f, &lane, sizeof(f));
    return f;
}

/* Round half to even of a finite, non-negative value below 2^31. */
uint32_t vkpp_round_even(double x)
{
    const double r = floor(x);
    const double d = x - r;
    uint32_t n = (uint32_t)r;
    if (d > 0.5 || (d == 0.5 && (n & 1u)))
        ++n;
    return n;
}

uint32_t vkpp_unorm(float c, uint32_t max)
{
    if (!(c > 0.0f)) /* NaN packs as 0 too */
        return 0;
    if (c > 1.0f)
        return max;
    return vkpp_round_even((double)c * max);
}

/* The signed result masked to `bits`. */
uint32_t vkpp_snorm(float c, uint32_t max, uint32_t bits)
{
    int32_t v;
    if (c <= -1.0f)
        v = -(int32_t)max;
    else if (c > 1.0f)
        v = (int32_t)max;
    else if (c != c)
        v = 0;
    else if (c >= 0.0f)
        v = (int32_t)vkpp_round_even((double)c * max);
    else
        v = -(int32_t)vkpp_round_even(-(double)c * max);
    return (uint32_t)v & ((1u << bits) - 1u);
}

uint32_t vkpp_srgb(float c)
{
    if (!(c > 0.0f))
        return 0;
    if (c > 1.0f)
        c = 1.0f;
    if (c <= 0.0031308f)
        return vkpp_round_even((double)(c * 12.92f * 255.0f));
    const float p = powf(c, 0.41666f);
    return vkpp_round_even((double)(fmaf(p, 1.055f, -0.055f) * 255.0f));
}

uint32_t vkpp_umin(uint32_t v, uint32_t max)
{
    return v < max ? v : max;
}

/* Signed clamp to [lo, hi], with `lo` taken for every value below `below`. */
int32_t vkpp_sclip(uint32_t lane, int32_t below, int32_t lo, int32_t hi)
{
    const int32_t v = (int32_t)lane;
    if (v < below)
        return lo;
    return v < hi ? v : hi;
}

int32_t vkpp_sclip8(uint32_t v) { return vkpp_sclip(v, -127, -128, 127); }
int32_t vkpp_sclip16(uint32_t v) { return vkpp_sclip(v, -32767, -32768, 32767); }
int32_t vkpp_sclip10(uint32_t v) { return vkpp_sclip(v, -510, -511, 511); }

int32_t vkpp_sclip2(uint32_t lane)
{
    const int32_t v = (int32_t)lane;
    return v < 0 ? -1 : v > 0 ? 1 : 0;
}

uint32_t vkpp_half(uint32_t lane)
{
    return cmath_float_to_half(vkpp_float(lane));
}

/* Red, green and blue with a shared 5-bit exponent (bias 15) and 9-bit
 * mantissas. */
uint32_t vkpp_shared_exponent(const uint32_t lanes[3])
{
    float c[3];
    for (int i = 0; i < 3; ++i) {
        const float f = vkpp_float(lanes[i]);
        c[i] = !(f > 0.0f) ? 0.0f : f > 65408.0f ? 65408.0f : f;
    }
    const float m = fmaxf(c[0], fmaxf(c[1], c[2]));
    if (m == 0.0f)
        return 0;
    const int lg = ilogbf(m);
    int e = lg < -15 ? 0 : lg + 16;
    if (floor((double)m / ldexpf(1.0f, e - 24) + 0.5) == 512.0)
        ++e;
    const double scale = ldexpf(1.0f, e - 24);
    uint32_t word = (uint32_t)e << 27;
    for (int i = 0; i < 3; ++i)
        word |= (uint32_t)floor((double)c[i] / scale + 0.5) << (9 * i);
    return word;
}

void vkpp_fill(uint32_t out[4], uint32_t w)
{
    out[0] = out[1] = out[2] = out[3] = w;
}

void vkpp_pairs(uint32_t out[4], uint32_t even, uint32_t odd)
{
    out[0] = out[2] = even;
    out[1] = out[3] = odd;
}

} // namespace

void vkp_format_pack_clear_color(vkp_format_id id, const vkp_clear_values *values,
                                 uint32_t index, uint32_t out[4])
{
    vkpp_fill(out, 0);
    if (index >= 8)
        return;
    uint32_t v[4];
    memcpy(v, values->color[index], sizeof(v));
    if (vkp_format_id_in(id, { 34, 37, 38, 48, 51, 52, 67, 68 })) {
        const uint32_t r = v[0];
        v[0] = v[2];
        v[2] = r;
    } else if (vkp_format_id_in(id, { 55, 58, 59 })) {
        const uint32_t a[4] = { v[3], v[2], v[1], v[0] };
        memcpy(v, a, sizeof(v));
    }
    const float f[4] = { vkpp_float(v[0]), vkpp_float(v[1]), vkpp_float(v[2]),
                         vkpp_float(v[3]) };
    const bool srgb = vkp_format_id_in(id, { 18, 25, 32, 39, 46, 53, 60 });
    auto u8 = [&](int i) { return srgb && i < 3 ? vkpp_srgb(f[i]) : vkpp_unorm(f[i], 255); };
    auto bytes = [&](uint32_t (*conv)(const float *, const uint32_t *, int), int n) {
        uint32_t w = 0;
        for (int i = 0; i < n; ++i)
            w |= (conv(f, v, i) & 0xFFu) << (8 * i);
        return w;
    };

    if (id == 1) {
        vkpp_fill(out, vkpp_unorm(f[0], 240) | vkpp_unorm(f[1], 240) << 8);
    } else if (id >= 2 && id <= 5) {
        vkpp_fill(out, vkpp_unorm(f[0], 240) | vkpp_unorm(f[1], 240) << 8 |
                           vkpp_unorm(f[2], 240) << 16 | vkpp_unorm(f[3], 240) << 24);
    } else if (id == 6 || id == 7) {
        vkpp_fill(out, vkpp_unorm(f[0], 992) | vkpp_unorm(f[1], 1008) << 10 |
                           vkpp_unorm(f[2], 992) << 20);
    } else if (id >= 8 && id <= 11) {
        vkpp_fill(out, vkpp_unorm(f[0], 992) | vkpp_unorm(f[1], 992) << 10 |
                           vkpp_unorm(f[2], 992) << 20 | vkpp_unorm(f[3], 2) << 30);
    } else if (vkp_format_id_in(id, { 62, 63, 69 })) {
        vkpp_fill(out, vkpp_unorm(f[0], 1023) | vkpp_unorm(f[1], 1023) << 10 |
                           vkpp_unorm(f[2], 1023) << 20 | vkpp_unorm(f[3], 3) << 30);
    } else if (id == 12 || id == 18) {
        vkpp_fill(out, u8(0));
    } else if (id == 19 || id == 25) {
        vkpp_fill(out, u8(0) | u8(1) << 8);
    } else if (vkp_format_id_in(id, { 26, 32, 33, 39, 215 })) {
        vkpp_fill(out, u8(0) | u8(1) << 8 | u8(2) << 16);
    } else if (vkp_format_id_in(id, { 40, 46, 47, 53, 54, 60, 61, 216, 217 }) ||
               (id >= 224 && id <= 231)) {
        vkpp_fill(out, u8(0) | u8(1) << 8 | u8(2) << 16 | vkpp_unorm(f[3], 255) << 24);
    } else if (vkp_format_id_in(id, { 13, 20, 27, 34, 41, 48, 55 })) {
        const int n = id == 13 ? 1 : id == 20 ? 2 : id <= 34 ? 3 : 4;
        vkpp_fill(out, bytes([](const float *c, const uint32_t *, int i) {
            return vkpp_snorm(c[i], 127, 8);
        }, n));
    } else if (vkp_format_id_in(id, { 16, 23, 30, 37, 44, 51, 58 })) {
        const int n = id == 16 ? 1 : id == 23 ? 2 : id <= 37 ? 3 : 4;
        vkpp_fill(out, bytes([](const float *, const uint32_t *l, int i) {
            return vkpp_umin(l[i], 255);
        }, n));
    } else if (vkp_format_id_in(id, { 17, 24, 31, 38, 45, 52, 59 })) {
        const int n = id == 17 ? 1 : id == 24 ? 2 : id <= 38 ? 3 : 4;
        vkpp_fill(out, bytes([](const float *, const uint32_t *l, int i) {
            return (uint32_t)vkpp_sclip8(l[i]);
        }, n));
    } else if (id == 67 || id == 73) {
        vkpp_fill(out, vkpp_umin(v[0], 1023) | vkpp_umin(v[1], 1023) << 10 |
                           vkpp_umin(v[2], 1023) << 20 | vkpp_umin(v[3], 3) << 30);
    } else if (id == 68 || id == 74) {
        vkpp_fill(out, ((uint32_t)vkpp_sclip10(v[0]) & 0x3FFu) |
                           ((uint32_t)vkpp_sclip10(v[1]) & 0x3FFu) << 10 |
                           ((uint32_t)vkpp_sclip10(v[2]) & 0x3FFu) << 20 |
                           ((uint32_t)vkpp_sclip2(v[3]) & 3u) << 30);
    } else if (id == 75) {
        const uint32_t r = vkpp_unorm(f[0], 65535);
        vkpp_fill(out, r | r << 16);
    } else if (id == 76) {
        const uint32_t r = vkpp_snorm(f[0], 32767, 16);
        vkpp_fill(out, r | r << 16);
    } else if (id == 81) {
        const uint32_t h = vkpp_half(v[0]);
        vkpp_fill(out, h | h << 16);
    } else if (id == 79) {
        vkpp_fill(out, vkpp_umin(v[0], 65535));
    } else if (id == 80) {
        vkpp_fill(out, (uint32_t)vkpp_sclip16(v[0])); /* sign-extended, not masked */
    } else if (vkp_format_id_in(id, { 82, 83, 86, 87, 88, 89, 90, 93, 94, 95, 96, 97, 100, 101, 102 })) {
        /* 16-bit channels of the R16G16, R16G16B16 and R16G16B16A16 rows. */
        uint32_t c16[4];
        for (int i = 0; i < 4; ++i) {
            uint32_t x;
            if (vkp_format_id_in(id, { 82, 89, 96 }))
                x = vkpp_unorm(f[i], 65535);
            else if (vkp_format_id_in(id, { 83, 90, 97 }))
                x = vkpp_snorm(f[i], 32767, 16);
            else if (vkp_format_id_in(id, { 86, 93, 100 }))
                x = vkpp_umin(v[i], 65535);
            else if (vkp_format_id_in(id, { 87, 94, 101 }))
                x = (uint32_t)vkpp_sclip16(v[i]);
            else
                x = vkpp_half(v[i]);
            c16[i] = x & 0xFFFFu;
        }
        const uint32_t rg = c16[0] | c16[1] << 16;
        if (id <= 88)
            vkpp_fill(out, rg);
        else if (id == 95)
            vkpp_pairs(out, rg, c16[2] | c16[2] << 16);
        else if (id <= 94)
            vkpp_pairs(out, rg, c16[2]);
        else
            vkpp_pairs(out, rg, c16[2] | c16[3] << 16);
    } else if (id >= 107 && id <= 109) {
        vkpp_fill(out, v[0]);
    } else if (id >= 114 && id <= 116) {
        vkpp_pairs(out, v[0], v[1]);
    } else if (id >= 121 && id <= 123) {
        out[0] = v[0];
        out[1] = v[1];
        out[2] = out[3] = v[2];
    } else if (id >= 128 && id <= 130) {
        memcpy(out, v, sizeof(v));
    } else if (id == 147) {
        vkpp_fill(out, (uint32_t)cmath_float_to_uf11(&f[0]) |
                           (uint32_t)cmath_float_to_uf11(&f[1]) << 11 |
                           (uint32_t)cmath_float_to_uf10(&f[2]) << 22);
    } else if (id == 148) {
        vkpp_fill(out, vkpp_shared_exponent(v));
    }
}
