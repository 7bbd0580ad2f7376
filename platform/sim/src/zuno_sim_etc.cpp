/* The ETC2 and EAC block decoder of the texture unit. A block is read as
 * big-endian 64-bit words (byte 0 holds bits 63-56). Texels are numbered
 * down the columns, i = 4x + y, in both the colour and the EAC indices.
 *
 * Colour blocks: with the differential bit clear, two sub-blocks of
 * individual 4-bit base colours; with it set, a 5-bit base and a 3-bit
 * signed difference per channel, where a red, else a green, else a blue
 * sum outside 0-31 selects the T, H or planar mode instead. Every bit
 * pattern is one of these, so every block decodes. Punch-through blocks
 * read the differential bit as "opaque" and are always differential;
 * without it, index 2 of the differential, T and H modes is transparent
 * black and differential index 0 adds nothing. EAC blocks: a base, a
 * multiplier and one of sixteen modifier tables indexed by 3 bits a
 * texel. */
#include "platform/sim/src/zuno_sim_etc.h"

#include "platform/sim/src/zuno_sim_images.h"

namespace {

/* The intensity modifiers (the smaller, the larger) of the individual and
 * differential modes. */
const int32_t intensity[8][2] = {
    { 2, 8 }, { 5, 17 }, { 9, 29 }, { 13, 42 }, { 18, 60 }, { 24, 80 }, { 33, 106 }, { 47, 183 },
};

/* The paint-colour distances of the T and H modes. */
const int32_t distances[8] = { 3, 6, 11, 16, 23, 32, 41, 64 };

const int32_t eac_modifiers[16][8] = {
    { -3, -6, -9, -15, 2, 5, 8, 14 }, { -3, -7, -10, -13, 2, 6, 9, 12 }, { -2, -5, -8, -13, 1, 4, 7, 12 },
    { -2, -4, -6, -13, 1, 3, 5, 12 }, { -3, -6, -8, -12, 2, 5, 7, 11 }, { -3, -7, -9, -11, 2, 6, 8, 10 },
    { -4, -7, -8, -11, 3, 6, 7, 10 }, { -3, -5, -8, -11, 2, 4, 7, 10 }, { -2, -6, -8, -10, 1, 5, 7, 9 },
    { -2, -5, -8, -10, 1, 4, 7, 9 },  { -2, -4, -8, -10, 1, 3, 7, 9 },  { -2, -5, -7, -10, 1, 4, 6, 9 },
    { -3, -4, -7, -10, 2, 3, 6, 9 },  { -1, -2, -3, -10, 0, 1, 2, 9 },  { -4, -6, -8, -9, 3, 5, 7, 8 },
    { -3, -5, -7, -9, 2, 4, 6, 8 },
};

uint64_t word_at(const uint8_t *b)
{
    uint64_t w = 0;
    for (uint32_t i = 0; i < 8; ++i)
        w = w << 8 | b[i];
    return w;
}

/* Bits hi..lo of w. */
int32_t field(uint64_t w, uint32_t hi, uint32_t lo)
{
    return int32_t((w >> lo) & ((uint64_t(1) << (hi - lo + 1)) - 1));
}

int32_t clamp(int32_t v, int32_t lo, int32_t hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

/* n-bit channel values widened to 8 bits by repeating their top bits. */
int32_t widen(int32_t c, uint32_t n)
{
    return (c << (8 - n)) | (c >> (2 * n - 8));
}

/* A 3-bit two's-complement difference. */
int32_t difference(int32_t d)
{
    return d >= 4 ? d - 8 : d;
}

struct colour {
    int32_t c[3];
};

colour add(const colour &base, int32_t d)
{
    return colour{ { clamp(base.c[0] + d, 0, 255), clamp(base.c[1] + d, 0, 255), clamp(base.c[2] + d, 0, 255) } };
}

/* The colour of texel (x, y) of a colour block, 8 bits a channel; false
 * for a transparent texel. */
bool decode_colour(uint64_t w, bool punchthrough, uint32_t x, uint32_t y, colour &out)
{
    const uint32_t i = 4 * x + y;
    const int32_t index = int32_t(((w >> (16 + i)) & 1) << 1 | ((w >> i) & 1));
    const bool bit33 = field(w, 33, 33) != 0;
    const bool opaque = !punchthrough || bit33;
    const bool differential = punchthrough || bit33;
    colour base[2];
    if (differential) {
        int32_t sum[3];
        for (uint32_t ch = 0; ch < 3; ++ch) {
            const int32_t first = field(w, 63 - 8 * ch, 59 - 8 * ch);
            sum[ch] = first + difference(field(w, 58 - 8 * ch, 56 - 8 * ch));
            base[0].c[ch] = widen(first, 5);
            base[1].c[ch] = widen(sum[ch] & 31, 5);
        }
        if (sum[0] < 0 || sum[0] > 31) {
            /* T mode: the first base, and the second with the distance added
             * and taken away. */
            const colour b1{ { widen(field(w, 60, 59) << 2 | field(w, 57, 56), 4), widen(field(w, 55, 52), 4),
                               widen(field(w, 51, 48), 4) } };
            const colour b2{ { widen(field(w, 47, 44), 4), widen(field(w, 43, 40), 4), widen(field(w, 39, 36), 4) } };
            const int32_t d = distances[field(w, 35, 34) << 1 | field(w, 32, 32)];
            if (!opaque && index == 2)
                return false;
            const colour paint[4] = { b1, add(b2, d), b2, add(b2, -d) };
            out = paint[index];
            return true;
        }
        if (sum[1] < 0 || sum[1] > 31) {
            /* H mode: both bases with the distance added and taken away; the
             * distance's lowest bit is the order of the bases. */
            const int32_t r1 = field(w, 62, 59), g1 = field(w, 58, 56) << 1 | field(w, 52, 52),
                          b1 = field(w, 51, 51) << 3 | field(w, 49, 47);
            const int32_t r2 = field(w, 46, 43), g2 = field(w, 42, 39), b2 = field(w, 38, 35);
            const int32_t low = (r1 << 8 | g1 << 4 | b1) >= (r2 << 8 | g2 << 4 | b2);
            const int32_t d = distances[field(w, 34, 34) << 2 | field(w, 32, 32) << 1 | low];
            if (!opaque && index == 2)
                return false;
            const colour c1{ { widen(r1, 4), widen(g1, 4), widen(b1, 4) } };
            const colour c2{ { widen(r2, 4), widen(g2, 4), widen(b2, 4) } };
            const colour paint[4] = { add(c1, d), add(c1, -d), add(c2, d), add(c2, -d) };
            out = paint[index];
            return true;
        }
        if (sum[2] < 0 || sum[2] > 31) {
            /* Planar: the colours at the origin, across and down, 6/7/6 bits,
             * interpolated; always opaque. */
            const int32_t o[3] = { widen(field(w, 62, 57), 6), widen(field(w, 56, 56) << 6 | field(w, 54, 49), 7),
                                   widen(field(w, 48, 48) << 5 | field(w, 44, 43) << 3 | field(w, 41, 39), 6) };
            const int32_t h[3] = { widen(field(w, 38, 34) << 1 | field(w, 32, 32), 6), widen(field(w, 31, 25), 7),
                                   widen(field(w, 24, 19), 6) };
            const int32_t v[3] = { widen(field(w, 18, 13), 6), widen(field(w, 12, 6), 7), widen(field(w, 5, 0), 6) };
            for (uint32_t ch = 0; ch < 3; ++ch) {
                const int32_t n = int32_t(x) * (h[ch] - o[ch]) + int32_t(y) * (v[ch] - o[ch]) + 4 * o[ch] + 2;
                out.c[ch] = n < 0 ? 0 : clamp(n >> 2, 0, 255);
            }
            return true;
        }
    } else {
        for (uint32_t ch = 0; ch < 3; ++ch) {
            base[0].c[ch] = widen(field(w, 63 - 8 * ch, 60 - 8 * ch), 4);
            base[1].c[ch] = widen(field(w, 59 - 8 * ch, 56 - 8 * ch), 4);
        }
    }
    /* Individual and differential: two sub-blocks, side by side or (flip
     * bit) one above the other, each with its base and modifier table. */
    const uint32_t sub = field(w, 32, 32) ? y >= 2 : x >= 2;
    const int32_t *m = intensity[sub ? field(w, 36, 34) : field(w, 39, 37)];
    if (!opaque && index == 2)
        return false;
    const int32_t modifier = !opaque && index == 0 ? 0 : index & 1 ? m[1] : m[0];
    out = add(base[sub], index & 2 ? -modifier : modifier);
    return true;
}

/* The EAC value of texel (x, y): 8-bit (alpha), or 11-bit unsigned or
 * signed. */
enum { EAC_ALPHA, EAC_UNSIGNED, EAC_SIGNED };

int32_t decode_eac(const uint8_t *b, uint32_t kind, uint32_t x, uint32_t y)
{
    const uint64_t w = word_at(b);
    const uint32_t i = 4 * x + y;
    const int32_t base = field(w, 63, 56), multiplier = field(w, 55, 52);
    const int32_t modifier = eac_modifiers[field(w, 51, 48)][field(w, 47 - 3 * i, 45 - 3 * i)];
    if (kind == EAC_ALPHA)
        return clamp(base + modifier * multiplier, 0, 255);
    /* The 11-bit forms scale the base and the step by 8; a zero multiplier
     * steps by the bare modifier. */
    const int32_t step = multiplier ? modifier * multiplier * 8 : modifier;
    if (kind == EAC_UNSIGNED)
        return clamp(base * 8 + 4 + step, 0, 2047);
    const int32_t sbase = base >= 128 ? base - 256 : base;
    return clamp((sbase == -128 ? -127 : sbase) * 8 + step, -1023, 1023);
}

float eac_channel(const uint8_t *b, bool is_signed, uint32_t x, uint32_t y)
{
    if (is_signed)
        return float(decode_eac(b, EAC_SIGNED, x, y)) / 1023.0f;
    return float(decode_eac(b, EAC_UNSIGNED, x, y)) / 2047.0f;
}

} // namespace

bool simp_etc_format_of(uint32_t id, simp_etc_format &f)
{
    switch (id) {
    case 1: f = SIMP_ETC_RGB8; return true;
    case 2: f = SIMP_ETC_R11; return true;
    case 3: f = SIMP_ETC_RGBA8; return true;
    case 4: f = SIMP_ETC_RG11; return true;
    case 17: f = SIMP_ETC_R11_SIGNED; return true;
    case 18: f = SIMP_ETC_RG11_SIGNED; return true;
    case 19: f = SIMP_ETC_RGB8A1; return true;
    default: return false;
    }
}

uint32_t simp_etc_block_bytes(simp_etc_format f)
{
    return f == SIMP_ETC_RGBA8 || f == SIMP_ETC_RG11 || f == SIMP_ETC_RG11_SIGNED ? 16 : 8;
}

void simp_etc_decode_texel(const uint8_t *block, simp_etc_format f, bool srgb, uint32_t x, uint32_t y,
                           float out[4])
{
    x &= 3;
    y &= 3;
    out[0] = out[1] = out[2] = 0.0f;
    out[3] = 1.0f;
    switch (f) {
    case SIMP_ETC_R11:
    case SIMP_ETC_R11_SIGNED:
        out[0] = eac_channel(block, f == SIMP_ETC_R11_SIGNED, x, y);
        return;
    case SIMP_ETC_RG11:
    case SIMP_ETC_RG11_SIGNED:
        out[0] = eac_channel(block, f == SIMP_ETC_RG11_SIGNED, x, y);
        out[1] = eac_channel(block + 8, f == SIMP_ETC_RG11_SIGNED, x, y);
        return;
    default:
        break;
    }
    const bool alpha_block = f == SIMP_ETC_RGBA8;
    colour c;
    if (!decode_colour(word_at(block + (alpha_block ? 8 : 0)), f == SIMP_ETC_RGB8A1, x, y, c)) {
        out[3] = 0.0f;
        return;
    }
    for (uint32_t ch = 0; ch < 3; ++ch)
        out[ch] = srgb ? simp_srgb_to_linear(float(c.c[ch]) / 255.0f) : float(c.c[ch]) / 255.0f;
    if (alpha_block)
        out[3] = float(decode_eac(block, EAC_ALPHA, x, y)) / 255.0f;
}
