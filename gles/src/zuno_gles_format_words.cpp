/* From format rows to the surface layer's pixel-format words and back:
 * storage, sampling and view words, the reverse lookup, channel and
 * component-type queries, compressed image sizes and the glCopyTex* check. */
#include "gles/src/zuno_gles_format_priv.h"

namespace {

// ORed into each non-zero word that gles_format_get_hw_format builds, so words made from the table
// carry kind 1 and not the native kind 2.
constexpr cobj_pixel_format glesp_kind_one = (cobj_pixel_format)1 << COBJ_FORMAT_KIND_SHIFT;
// Bits 0 to 21 hold the swizzle, the format id and the colour-space bits. The table's hw_word is
// compared within these bits, so anything above them (layout, kind, block code) plays no part in a
// lookup.
constexpr cobj_pixel_format glesp_low22 = 0x3fffffull;
constexpr cobj_pixel_format glesp_bit27 = COBJ_FORMAT_DEPTH_STENCIL;
// Two meanings share this bit: on a CFB word it marks the large variant, on an ASTC word it
// belongs to the block code in bits 28 to 33. Code that sets or clears it must know which sort of
// word it holds.
constexpr cobj_pixel_format glesp_bit32 = (cobj_pixel_format)1 << 32;

// Replaces the layout field and leaves the rest of the word alone. The layout is cut to four bits
// first, so an oversized value cannot spill into the neighbouring fields.
cobj_pixel_format glesp_with_layout(cobj_pixel_format w, uint32_t layout)
{
    return (w & ~COBJ_FORMAT_LAYOUT_MASK) | ((cobj_pixel_format)(layout & 0xfu) << COBJ_FORMAT_LAYOUT_SHIFT);
}

/* Channel selectors (red, green, blue, alpha; 0..3 stored component, 4 zero,
 * 5 one) of each component-order code of a native word. */
struct glesp_order_code {
    uint8_t code;
    uint8_t sel[4];
};

// Code 4, for example, reads red from component 2, green from 1, blue from 0 and alpha from 3.
// Code 20 is the same order with alpha fixed at one.
const glesp_order_code glesp_order_codes[] = {
    {0, {0, 1, 2, 3}},   {2, {1, 0, 2, 3}},   {4, {2, 1, 0, 3}},   {8, {1, 2, 3, 0}},
    {10, {2, 1, 3, 0}},  {12, {3, 2, 1, 0}},  {16, {0, 1, 2, 5}},  {18, {1, 0, 2, 5}},
    {20, {2, 1, 0, 5}},  {24, {1, 2, 3, 5}},  {28, {3, 2, 1, 5}},  {226, {0, 0, 0, 0}},
    {227, {0, 0, 0, 5}}, {228, {0, 0, 0, 1}}, {229, {4, 4, 4, 0}},
};

uint32_t glesp_swizzle(const uint8_t s[4])
{
    return cobj_swizzle(s[0], s[1], s[2], s[3]);
}

/* The 22-bit form of a word in which the rows' hardware words are written:
 * a native (kind 2) word's order code becomes a swizzle. */
uint32_t glesp_canonical22(cobj_pixel_format w)
{
    // Words of the other kinds already have a swizzle in their low twelve bits, so masking is
    // enough.
    if (cobj_format_kind(w) != COBJ_KIND_NATIVE)
        return (uint32_t)(w & glesp_low22);
    const uint32_t code = (uint32_t)w & 0xffu;
    uint32_t id = cobj_format_id(w);
    // These two ids are numbered differently in the hardware words. The switch on the order code
    // below runs later and can replace the result again.
    if (id == 75)
        id = 0xa4;
    else if (id == 93)
        id = 0x83;
    // A code that the table does not list ends up with four zero selectors, so every channel reads
    // component 0.
    static const uint8_t zero[4] = {0, 0, 0, 0};
    const uint8_t *sel = zero;
    for (const glesp_order_code &c : glesp_order_codes) {
        if (c.code == code) {
            sel = c.sel;
            break;
        }
    }
    // For these four codes the order code decides the id. Code 227 is shared by two formats: a
    // word with id 77 keeps it (0x4d is 77), any other becomes 0xa3.
    switch (code) {
    case 226: id = 0xa3; break;
    case 227: id = cobj_format_id(w) == 77 ? 0x4d : 0xa3; break;
    case 228: id = 0xab; break;
    case 229: id = 0xa3; break;
    default: break;
    }
    // The sRGB bit is carried over so that a linear word and its sRGB twin do not match the same
    // row.
    return glesp_swizzle(sel) | (id << COBJ_FORMAT_ID_SHIFT) | (uint32_t)(w & COBJ_FORMAT_SRGB);
}

/* The four channel selectors of a word, whatever its kind. */
void glesp_selectors(cobj_pixel_format w, uint32_t sel[4])
{
    // Going through the canonical form means a native word's order code is translated first. Each
    // selector then takes three bits, red lowest: bits 0 to 2 are red, 9 to 11 alpha.
    const uint32_t c = glesp_canonical22(w);
    for (uint32_t k = 0; k < 4; ++k)
        sel[k] = (c >> (3 * k)) & 7u;
}

/* Size codes of ASTC blocks in the word's block field. */
uint32_t glesp_astc_2d_code(uint32_t n)
{
    // Any size not listed is coded as 12, so the argument has to be a real 2D block edge from the
    // table.
    switch (n) {
    case 4: return 0;
    case 5: return 1;
    case 6: return 2;
    case 8: return 4;
    case 10: return 6;
    default: return 7; /* 12 */
    }
}

uint32_t glesp_astc_3d_code(uint32_t n)
{
    // 3 needs its own case: the unsigned subtraction 3 - 4 would wrap round.
    return n == 3 ? 3 : n - 4; /* 4, 5, 6 give 0, 1, 2 */
}

/* Component-type code of a surface-layer type. */
uint32_t glesp_component_code(uint32_t surface_type)
{
    // Both wide types count as normalized here, just as gles_format_check_copy lets them copy into
    // a UNORM destination.
    switch (surface_type) {
    case COBJ_TYPE_SNORM: return GLES_COMPONENT_SNORM;
    case COBJ_TYPE_UINT: return GLES_COMPONENT_UINT;
    case COBJ_TYPE_UNORM:
    case COBJ_TYPE_WIDE_A:
    case COBJ_TYPE_WIDE_B: return GLES_COMPONENT_UNORM;
    case COBJ_TYPE_SINT: return GLES_COMPONENT_SINT;
    case COBJ_TYPE_FLOAT: return GLES_COMPONENT_FLOAT;
    default: return GLES_COMPONENT_NONE;
    }
}

/* Component type of the ASTC rows and the shared-exponent row, which the
 * surface layer's channel information does not describe as sampled. */
int glesp_fixed_component_type(gles_format_index r, uint32_t *code)
{
    // The row ranges are tied to the order of the format table: moving an ASTC row means changing
    // them here and in the other functions that test 34 to 81. The code is written only when 1 is
    // returned.
    if ((r >= 34 && r <= 47) || (r >= 62 && r <= 71) || r == 114) {
        *code = GLES_COMPONENT_FLOAT;
        return 1;
    }
    if ((r >= 48 && r <= 61) || (r >= 72 && r <= 81)) {
        *code = GLES_COMPONENT_UNORM;
        return 1;
    }
    return 0;
}

} // namespace

// There are three outcomes: an index past the table gives the caller's fallback, a row without a
// hardware word gives 0, and any other row gives a linear word of kind 1.
cobj_pixel_format gles_format_get_hw_format(gles_format_index idx, cobj_pixel_format fallback)
{
    if (idx > GLES_FORMAT_LAST_ROW)
        return fallback;
    const uint32_t hw = glesp_format_table[idx].hw_word;
    if (hw == 0)
        return 0;
    return glesp_with_layout(hw, COBJ_LAYOUT_LINEAR) | glesp_kind_one;
}

cobj_pixel_format gles_format_get_sampling_word(gles_format_index idx)
{
    // Some depth and stencil rows are sampled through a word other than the one they are stored
    // with. Rows 15, 17 and 18 share the words of 11, 13 and 14; their different channel layout is
    // applied later by gles_format_get_view_word.
    switch (idx) {
    case 11:
    case 15: return 0x100010A4B20ull;
    case 13:
    case 17: return 0x100010A5B20ull;
    case 14:
    case 18: return 0x1000104E908ull;
    case 19: return 0x10001083A00ull;
    case 21: return 0x1000104F908ull;
    default: return idx > GLES_FORMAT_LAST_ROW ? 0 : gles_format_get_hw_format(idx, 0);
    }
}

// Takes an existing word and adapts it for reading. Depth and stencil rows get their channels
// rearranged and, for combined rows, are narrowed to one part; other rows have their precision
// remapped according to astc_precision.
cobj_pixel_format gles_format_get_view_word(gles_format_index idx, cobj_pixel_format a,
                                            int stencil_view, GLenum astc_precision)
{
    if (idx > GLES_FORMAT_LAST_ROW)
        return a;
    const GLenum cf = glesp_format_table[idx].client_format;
    if (cf == GL_STENCIL_INDEX || cf == GL_DEPTH_COMPONENT || cf == GL_DEPTH_STENCIL) {
        // stencil_view matters only for combined rows; a pure stencil row reads stencil and a pure
        // depth row reads depth whatever it says.
        const int stencil = cf == GL_STENCIL_INDEX || (cf == GL_DEPTH_STENCIL && stencil_view);
        // Rows 15 to 18 repeat the value in red, green and blue with alpha one, which is what
        // order code 227 means in the native branch.
        const int twin = idx >= 15 && idx <= 18;
        if (cobj_format_kind(a) == COBJ_KIND_NATIVE) {
            const uint32_t code = stencil ? 18u : twin ? 227u : 16u;
            a = (a & ~(cobj_pixel_format)0xff) | code;
        } else {
            // The new swizzle is built from the word's own red and green selectors: depth is taken
            // from where red pointed, stencil from where green pointed. With red 0 and green 1,
            // row 14 gives (0, 1, zero, one) for depth and (1, 0, zero, one) for stencil.
            const uint32_t g = (uint32_t)(a >> 3) & 7u, e = (uint32_t)a & 7u;
            uint32_t s;
            if (stencil)
                s = cobj_swizzle(g, idx == 14 ? (g == 0 ? 1u : 0u) : (uint32_t)COBJ_SEL_ZERO,
                                 COBJ_SEL_ZERO, COBJ_SEL_ONE);
            else if (twin)
                s = cobj_swizzle(e, e, e, COBJ_SEL_ONE);
            else if (idx >= 11 && idx <= 14)
                s = cobj_swizzle(e, e == 0 ? 1u : 0u, COBJ_SEL_ZERO, COBJ_SEL_ONE);
            else
                s = cobj_swizzle(e, COBJ_SEL_ZERO, COBJ_SEL_ZERO, COBJ_SEL_ONE);
            a = (a & ~COBJ_FORMAT_LOW12_MASK) | s;
        }
        if (cf == GL_DEPTH_STENCIL) {
            if (stencil_view)
                cobj_format_get_stencil_part(&a);
            else
                cobj_format_get_depth_part(&a);
        }
        return a;
    }
    if (astc_precision == GL_RGBA16F)
        return a;
    if (astc_precision == GL_RGB9_E5)
        cobj_format_remap_special_b(&a);
    else
        cobj_format_remap_special_a(&a);
    return a;
}

// Builds the full word of a row in steps: base word, depth/stencil bit, layout, ASTC block code,
// then the CFB changes. The CFB step comes last because it overrides the layout set before it.
cobj_pixel_format gles_format_get_pixel_format(gles_format_index r, int sampling, uint32_t layout,
                                               int cfb, int large)
{
    cobj_pixel_format w = sampling ? gles_format_get_sampling_word(r) : gles_format_get_hw_format(r, 0);
    const uint32_t flags = gles_format_flags(r);
    const uint32_t ds = GLES_FORMAT_FLAG_DEPTH_RENDERABLE | GLES_FORMAT_FLAG_STENCIL_RENDERABLE |
                        GLES_FORMAT_FLAG_HAS_DEPTH | GLES_FORMAT_FLAG_HAS_STENCIL;
    // The row's flags decide this bit, whatever the base word had in it.
    w = (flags & ds) ? (w | glesp_bit27) : (w & ~glesp_bit27);
    w = glesp_with_layout(w, layout);

    if (r >= 34 && r <= 81) {
        const uint8_t *b = glesp_format_table[r].block;
        // An 8x5 block gives 4 + 8 * 1 = 12. A 6x5x5 block gives 2 + 4 * 1 + 16 * 1 = 22, whose
        // bit 4 lands on bit 32 of the word.
        const uint32_t code = r <= 61 ? glesp_astc_2d_code(b[0]) + 8 * glesp_astc_2d_code(b[1])
                                      : glesp_astc_3d_code(b[0]) + 4 * glesp_astc_3d_code(b[1]) +
                                            16 * glesp_astc_3d_code(b[2]);
        w = (w & ~((cobj_pixel_format)0x3f << 28)) | ((cobj_pixel_format)code << 28);
    }

    // A row that is not CFB capable silently keeps the layout the caller passed, so callers can
    // ask for CFB and look at the result with gles_format_is_compressed_layout.
    if (cfb && r <= GLES_FORMAT_LAST_ROW && (flags & GLES_FORMAT_FLAG_CFB_CAPABLE)) {
        if (r == 4 || r == 5) {
            uint32_t alpha = (uint32_t)(w >> 9) & 7u;
            // An alpha that reads red, green or blue is pointed at component 3; the constants zero
            // and one stay.
            if (alpha <= 2)
                alpha = 3;
            w = (w & ~COBJ_FORMAT_LOW12_MASK) | cobj_swizzle(0, 1, 2, alpha);
        } else if (r == 6) {
            // 0x41 is id 65, which gles_format_row_from_pixel_format maps back to row 6.
            w = (w & ~COBJ_FORMAT_ID_MASK) | ((cobj_pixel_format)0x41 << COBJ_FORMAT_ID_SHIFT);
        }
        w = glesp_with_layout(w, COBJ_LAYOUT_CFB);
        w |= (cobj_pixel_format)1 << 28;
        if (cobj_format_get_component_count(w) > 2)
            w |= (cobj_pixel_format)1 << 29;
        w = large ? (w | glesp_bit32) : (w & ~glesp_bit32);
    }
    /* Otherwise bit 32 is left as it is: clear, or part of a 3D block code. */
    return w;
}

// Tries ever looser matches: YUV, an equal 22-bit form, a few known id aliases, then the same
// format with another swizzle. For a match, out gets the row's own word and not the word passed
// in.
gles_format_index gles_format_row_from_pixel_format(const cobj_pixel_format *word,
                                                    cobj_pixel_format *out)
{
    if (!word) {
        *out = gles_format_get_hw_format(0, 0);
        return 0;
    }
    const cobj_pixel_format w = *word;
    if (cobj_format_is_yuv(w)) {
        *out = w;
        return GLES_FORMAT_EXTERNAL_YUV;
    }
    const uint32_t c = glesp_canonical22(w);
    // Row 0 is left out because it is the answer for a null word.
    for (gles_format_index r = 1; r <= GLES_FORMAT_LAST_ROW; ++r) {
        if (glesp_format_table[r].hw_word == c) {
            *out = gles_format_get_hw_format(r, 0);
            return r;
        }
    }
    gles_format_index r = 0;
    if (!cobj_format_is_srgb(w)) {
        const uint32_t id = (c >> COBJ_FORMAT_ID_SHIFT) & 0xffu;
        if (id == 65 || id == 66)
            r = 6;
        else if (id == 67 || id == 68)
            r = 93;
    }
    if (!r) {
        /* Same format and colour space, another swizzle. */
        for (gles_format_index k = 1; k <= GLES_FORMAT_LAST_ROW && !r; ++k) {
            const gles_format_row &row = glesp_format_table[k];
            // Row 114 and compressed rows can be found by an equal word alone, not by this looser
            // comparison.
            if (k == 114 || (row.flags & GLES_FORMAT_FLAG_COMPRESSED))
                continue;
            if ((row.hw_word & 0x3ff000u) == (c & 0x3ff000u))
                r = k;
        }
        // Rows 1 and 2 differ in alpha here: a word whose alpha selector is constant zero or one
        // has no stored alpha to offer and becomes row 1.
        const uint32_t alpha = (c >> 9) & 7u;
        if (r == 2 && (alpha == COBJ_SEL_ZERO || alpha == COBJ_SEL_ONE))
            r = 1;
    }
    // An unmatched word gets the same row number as a YUV one. That is why users of this row also
    // ask cobj_format_is_yuv before they treat it as YUV.
    if (!r) {
        *out = w;
        return GLES_FORMAT_EXTERNAL_YUV;
    }
    *out = gles_format_get_hw_format(r, 0);
    return r;
}

void gles_format_word_set_layout(cobj_pixel_format *word, uint32_t layout)
{
    // Bits 28, 29 and 32 are the ones gles_format_get_pixel_format sets for CFB; they are dropped
    // so that they do not outlive the old layout.
    cobj_pixel_format w = *word & ~glesp_bit32 & ~((cobj_pixel_format)3 << 28);
    cobj_format_canonicalize(&w); /* a word without a native form stays as it is */
    cobj_pixel_format low;
    switch (cobj_format_id(w)) {
    case 64: low = (w & 0x3fff00ull) | 0x14; break;
    // Id 65 turns into 66 while the low twelve bits and bits 20 and 21 are kept. The reverse
    // lookup maps both ids to row 6.
    case 65: low = (w & 0xfffull) | (w & 0x300000ull) | (0x42ull << COBJ_FORMAT_ID_SHIFT); break;
    case 186: low = (w & 0x3fff00ull) | 0x0c; break;
    default: low = w & glesp_low22; break;
    }
    *word = glesp_with_layout(w & ~glesp_low22, layout) | low;
}

// This is about the CFB layout, not about block-compressed texture formats such as ASTC.
int gles_format_is_compressed_layout(cobj_pixel_format word)
{
    return cobj_format_layout(word) == COBJ_LAYOUT_CFB;
}

int gles_format_is_shared_exponent(cobj_pixel_format word)
{
    return cobj_format_id(word) == 91;
}

// Ids 77 and 78 pass both this test and the stencil one below, as they hold both parts. The id
// lies in the low 32 bits, so the upper half of the word is not needed.
int gles_format_has_depth_attachment(uint32_t low_word)
{
    const uint32_t id = (low_word >> COBJ_FORMAT_ID_SHIFT) & 0xffu;
    return id >= 75 && id <= 78;
}

int gles_format_has_stencil_attachment(uint32_t low_word)
{
    const uint32_t id = (low_word >> COBJ_FORMAT_ID_SHIFT) & 0xffu;
    return id == 77 || id == 78 || id == 93;
}

cobj_pixel_format gles_format_default_word(void)
{
    return 0x85FB24ull;
}

uint32_t gles_format_get_channel_bits(cobj_pixel_format word, uint32_t channel)
{
    if (channel > 3 || cobj_format_is_compressed(word) || cobj_format_is_yuv(word))
        return 0;
    // Shared-exponent words are answered by hand: nine bits for each colour channel and no alpha.
    if (cobj_format_id(word) == 91)
        return channel < 3 ? 9 : 0;
    cobj_component_info info;
    cobj_format_get_component_info(word, &info);
    return info.channel[channel].bits;
}

// The three outputs are left untouched when the row is not ASTC and 0 is returned.
int gles_format_get_astc_block(gles_format_index idx, uint32_t *width, uint32_t *height,
                               uint32_t *depth)
{
    if (idx < 34 || idx > 81)
        return 0;
    const uint8_t *b = glesp_format_table[idx].block;
    *width = b[0];
    *height = b[1];
    *depth = b[2];
    return 1;
}

uint32_t gles_format_channel_component_type(gles_format_index idx, cobj_pixel_format word,
                                            uint32_t channel)
{
    uint32_t code;
    // This has to come before glesp_fixed_component_type, which would report float for the absent
    // alpha of row 114 as well.
    if (idx == 114)
        return channel < 3 ? GLES_COMPONENT_FLOAT : GLES_COMPONENT_NONE;
    if (glesp_fixed_component_type(idx, &code))
        return code;
    if (idx == GLES_FORMAT_EXTERNAL_YUV && cobj_format_is_yuv(word))
        return GLES_COMPONENT_UNORM;
    if (channel > 3)
        return GLES_COMPONENT_NONE;
    cobj_component_info info;
    // GL_RGBA16F keeps the view word from being remapped, and a stencil_view of 0 makes combined
    // rows report the type of their depth part.
    cobj_format_get_component_info(gles_format_get_view_word(idx, word, 0, GL_RGBA16F), &info);
    return glesp_component_code(info.channel[channel].type);
}

uint32_t gles_format_component_type(gles_format_index idx, cobj_pixel_format word)
{
    uint32_t code;
    if (glesp_fixed_component_type(idx, &code))
        return code;
    return gles_format_channel_component_type(idx, word, 0);
}

GLenum gles_component_type_enum(uint32_t code)
{
    // Indexed by component code, so the order of the entries must follow the numbering of the
    // GLES_COMPONENT values.
    static const GLenum enums[] = {0, GL_UNSIGNED_NORMALIZED, GL_SIGNED_NORMALIZED,
                                   GL_FLOAT, GL_UNSIGNED_INT, GL_INT};
    return code < sizeof(enums) / sizeof(enums[0]) ? enums[code] : 0;
}

// Counts whole blocks, rounding each dimension up. With 16-byte 4x4 blocks, a 10x6 image takes 3
// blocks across and 2 down: 16 * 3 * 2 = 96 bytes. A result of 0 means not compressed, too large
// or empty.
uint32_t gles_compressed_image_size(gles_format_index idx, uint32_t width, uint32_t height,
                                    uint32_t depth)
{
    if (idx > GLES_FORMAT_LAST_ROW || !(glesp_format_table[idx].flags & GLES_FORMAT_FLAG_COMPRESSED))
        return 0;
    const cobj_pixel_format w = gles_format_get_pixel_format(idx, 1, COBJ_LAYOUT_LINEAR, 0, 0);
    /* Paletted rows are stored expanded: their data size is not a block
     * count (see the palette helpers). */
    if (!cobj_format_is_compressed(w))
        return 0;
    const uint64_t bits = cobj_format_get_bits_per_block(w, 0);
    const cobj_extent3 b = cobj_format_get_block_size(w, 0);
    if (b.width == 0 || b.height == 0 || b.depth == 0)
        return 0;
    // Checking against 32 bits after each multiplication keeps the next 64-bit product from
    // overflowing.
    const uint64_t limit = 0xFFFFFFFFull;
    const uint64_t row = bits / 8 * (((uint64_t)width + b.width - 1) / b.width);
    if (row > limit)
        return 0;
    uint64_t size = row * (((uint64_t)height + b.height - 1) / b.height);
    if (size > limit)
        return 0;
    size *= ((uint64_t)depth + b.depth - 1) / b.depth;
    // One row of blocks must also stay below 2^31 bits, so a row can have at most 0x0FFFFFFF
    // bytes.
    if (size > limit || 8 * row > 0x7FFFFFFFull)
        return 0;
    return (uint32_t)size;
}

// Returns 1 when the copy is allowed. Otherwise the error is stored in err and 0 returned; the
// first rule broken decides which message is reported.
int gles_format_check_copy(uint32_t api, cobj_pixel_format src, cobj_pixel_format dst,
                           int sizes_free, gles_error_report *err)
{
    cobj_component_info a, d;
    cobj_format_get_component_info(src, &a);
    cobj_format_get_component_info(dst, &d);

    /* 10:10:10:2 unorm sources copy only into their own format. */
    if (((src ^ dst) & glesp_low22) && a.channel[0].bits == 10 && a.channel[1].bits == 10 &&
        a.channel[2].bits == 10 && a.channel[3].bits == 2 && a.channel[0].type == COBJ_TYPE_UNORM) {
        gles_error_report_set(err, GL_INVALID_OPERATION, 240);
        return 0;
    }

    uint32_t sel[4];
    glesp_selectors(dst, sel);
    // A luminance destination reads component 0 for all three colours with alpha one, so only the
    // source's red has to exist.
    const int luminance = sel[0] == 0 && sel[1] == 0 && sel[2] == 0 && sel[3] == COBJ_SEL_ONE;
    for (uint32_t k = 0; k < 4; ++k) {
        const cobj_channel_info &s = a.channel[k], &t = d.channel[k];
        const int sp = glesp_channel_present(s), tp = glesp_channel_present(t);
        if (sp && tp) {
            const int wide = t.type == COBJ_TYPE_UNORM &&
                             (s.type == COBJ_TYPE_WIDE_A || s.type == COBJ_TYPE_WIDE_B);
            if (s.type != t.type && !wide) {
                gles_error_report_set(err, GL_INVALID_OPERATION, 240);
                return 0;
            }
            // Equal channel sizes are demanded for API kind 1 alone, and sizes_free lifts even
            // that.
            if (api == 1 && !sizes_free && s.bits != t.bits) {
                gles_error_report_set(err, GL_INVALID_OPERATION, 241);
                return 0;
            }
        } else if (tp) {
            // The destination stores a channel that the source lacks. Red can't be made up; green
            // and blue pass for luminance; alpha also passes when the destination reads it as a
            // constant. Copying a red-only source into a plain RGBA destination fails at green
            // with message 243.
            int ok;
            if (k == 0)
                ok = 0;
            else if (k < 3)
                ok = luminance;
            else
                ok = sel[3] == COBJ_SEL_ZERO || sel[3] == COBJ_SEL_ONE || luminance;
            if (!ok) {
                gles_error_report_set(err, GL_INVALID_OPERATION, 243);
                return 0;
            }
        }
    }
    // Tested last, so a copy that also breaks a channel rule reports that rule instead.
    if ((src ^ dst) & COBJ_FORMAT_SRGB) {
        gles_error_report_set(err, GL_INVALID_OPERATION, 242);
        return 0;
    }
    return 1;
}
