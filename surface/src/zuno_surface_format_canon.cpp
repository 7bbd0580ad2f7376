/* Canonicalisation of format words to the native id space, comparisons,
 * rewrites into related formats, the hardware field and the support test. */
#include "surface/src/zuno_surface_priv.h"

namespace {

const uint8_t Z = COBJ_SEL_ZERO;
const uint8_t O = COBJ_SEL_ONE;

// Each selector is a 3-bit field, the first in bits 0-2 and the fourth in bits 9-11. This reading
// holds for words of a non-native kind; a native word keeps an order code in its low byte instead.
void cobjp_swizzle_selectors(cobj_pixel_format w, uint8_t s[4])
{
    for (uint32_t c = 0; c < 4; ++c)
        s[c] = (uint8_t)((w >> (3 * c)) & 7u);
}

bool cobjp_sel_eq(const uint8_t s[4], uint8_t r, uint8_t g, uint8_t b, uint8_t a)
{
    return s[0] == r && s[1] == g && s[2] == b && s[3] == a;
}

/* Native order code for channel selectors. With `check`, a zero selector
 * stands for a code's channel only where the format lacks that component;
 * without it, zero stands for any component. */
int cobjp_order_from_selectors(const uint8_t s[4], uint32_t count, int check, uint32_t *out)
{
    // These are the base orders. Adding 16 to one gives the same order with the fourth channel
    // forced to one, so code 2 becomes 18.
    static const uint8_t codes[6] = {0, 2, 4, 8, 10, 12};
    *out = 0;
    // One channel copied to the first three outputs has codes of its own, picked by the fourth
    // selector. Any other fourth selector, zero included, is an error and leaves *out at 0.
    if (s[0] == 0 && s[1] == 0 && s[2] == 0) {
        if (s[3] == 0) *out = 226;
        else if (s[3] == 3) *out = 228;
        else if (s[3] == O) *out = 227;
        else return 3;
        return 0;
    }
    // This must run before the loop. With `check` off, zeros match any base code, so four zero
    // selectors would come out as code 0 instead of 231.
    if (s[0] == Z && s[1] == Z && s[2] == Z) {
        if (s[3] == 3) *out = 229;
        else if (s[3] == O) *out = 230;
        else if (s[3] == Z) *out = 231;
        else if (s[3] == 0 && (!check || count <= 1)) *out = 8;
        else return 3;
        return 0;
    }
    // Zeros can let several codes match, so the list order decides: the first code whose fourth
    // channel also fits wins.
    for (uint8_t code : codes) {
        uint8_t cs[4];
        cobj_format_order_selectors(code, cs);
        bool match = true;
        // For a code with selectors 0, 1, 2, 3 and a two-component format, a zero in the third
        // place matches because 2 >= 2. A zero in the second place does not while `check` is on,
        // as that channel exists.
        for (int c = 0; c < 3 && match; ++c)
            match = s[c] == cs[c] || (s[c] == Z && (!check || cs[c] >= count));
        if (!match)
            continue;
        if (s[3] == cs[3]) {
            *out = code;
            return 0;
        }
        if (s[3] == O) {
            *out = code + 16u;
            return 0;
        }
        // The fourth channel follows the same zero rule as the other three, and no 16 is added.
        if (s[3] == Z && (!check || cs[3] >= count)) {
            *out = code;
            return 0;
        }
    }
    return 3;
}

// A null row means the id is itself a set of encoded fields, and the count is then decoded from
// it.
uint32_t cobjp_count_of(cobj_pixel_format w, const cobj_format_info *row)
{
    return row ? row->component_count : cobjp_decode_encoded(cobj_format_id(w)).count;
}

/* Bits 22-39 and the native kind; the rewrites keep exactly these. */
cobj_pixel_format cobjp_rewrite_base(cobj_pixel_format w)
{
    // Bits 0-21 are cleared here, so a caller has to put back the id, the low field and, where it
    // wants them, srgb and bit 21.
    return (w & 0xffffc00000ull) | ((cobj_pixel_format)COBJ_KIND_NATIVE << COBJ_FORMAT_KIND_SHIFT);
}

// Indexed by id minus 32, for the compressed-framebuffer layout. Several ids share one native id
// here: 34 to 37 all read 36.
const uint8_t cobjp_alt_yuv_to_native_cfb[30] = {
    0, 0, 36, 36, 36, 36, 38, 38, 0, 0, 47, 0, 0, 0, 0, 0, 0, 0, 46, 0,
    46, 0, 47, 0, 0, 0, 58, 59, 60, 61,
};
// The same index for the other layouts. Most entries keep their number, but id 52 becomes 53 and
// id 54 becomes 55.
const uint8_t cobjp_alt_yuv_to_native[30] = {
    32, 33, 34, 35, 36, 37, 38, 39, 40, 0, 42, 0, 0, 0, 0, 0, 48, 49, 50, 51,
    53, 0, 55, 0, 56, 57, 58, 59, 60, 61,
};

// Native id, the sampling code stored from bit 9 up, and the column of the permutation code table
// to use for the component order.
struct cobjp_yuv_map { uint8_t id, sampling, numbering; };
// Neighbouring ids collapse to one entry in this layout, and the numbering column stays 0 because
// canonicalization skips the permutation step here.
const cobjp_yuv_map cobjp_base_yuv_cfb[20] = {
    {36, 1, 0}, {36, 1, 0}, {36, 0, 0}, {36, 0, 0}, {36, 7, 0}, {36, 7, 0}, {38, 3, 0},
    {38, 3, 0}, {38, 0, 0}, {38, 0, 0}, {38, 1, 0}, {38, 1, 0}, {38, 4, 0}, {38, 4, 0},
    {38, 5, 0}, {38, 5, 0}, {36, 1, 0}, {36, 1, 0}, {36, 0, 0}, {36, 0, 0},
};
// Outside that layout the pairs stay apart: id 32 gives native 34 with numbering 0, id 33 gives
// native 35 with numbering 1, both with sampling code 1.
const cobjp_yuv_map cobjp_base_yuv[20] = {
    {34, 1, 0}, {35, 1, 1}, {34, 0, 0}, {35, 0, 1}, {34, 7, 0}, {35, 7, 1}, {38, 3, 0},
    {39, 3, 0}, {38, 0, 0}, {39, 0, 0}, {38, 1, 0}, {39, 1, 0}, {38, 4, 0}, {39, 4, 0},
    {38, 5, 0}, {39, 5, 0}, {36, 1, 0}, {37, 1, 0}, {36, 0, 0}, {37, 0, 0},
};

// Codes 10, 11, 12 and 14 are what canonicalization produces when it folds the srgb bit into a
// conversion. Callers treat code 0 separately.
int cobjp_yuv_conversion_allowed_hw(uint32_t code)
{
    return code == 3 || code == 4 || code == 6 || code == 10 || code == 11 || code == 12 || code == 14;
}

} // namespace

// Looks for an exact reordering of channels 0, 1 and 2, with the fourth selector either channel 3
// or one. On failure it returns 3 with *out at 0, so a caller that ignores the result still gets a
// usable order.
int cobj_format_swizzle_permutation(cobj_pixel_format w, uint32_t *out, uint32_t numbering)
{
    uint8_t s[4];
    cobjp_swizzle_selectors(w, s);
    *out = 0;
    if (s[3] != 3 && s[3] != O)
        return 3;
    static const uint8_t perms[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 2, 0}, {1, 0, 2}, {2, 1, 0}, {2, 0, 1}};
    // Row i belongs to perms[i], and `numbering` picks the column. Selectors 1, 2, 0 give 5 in the
    // first numbering and 2 in the second.
    static const uint8_t codes[6][2] = {{0, 1}, {1, 0}, {5, 2}, {2, 5}, {4, 3}, {3, 4}};
    for (int i = 0; i < 6; ++i)
        if (s[0] == perms[i][0] && s[1] == perms[i][1] && s[2] == perms[i][2]) {
            *out = codes[i][numbering ? 1 : 0];
            return 0;
        }
    return 3;
}

// Runs with the zero check on, so a swizzle that blanks a component the format really has is
// refused. The word must carry selectors, which a native word does not.
int cobj_format_swizzle_to_order(cobj_pixel_format w, uint32_t *out, const cobj_format_info *row)
{
    uint8_t s[4];
    cobjp_swizzle_selectors(w, s);
    return cobjp_order_from_selectors(s, cobjp_count_of(w, row), 1, out);
}

// Translates an id that has no table row and is read as encoded fields. Special swizzles are tried
// first, because some of them select a native id of their own. What they don't catch falls through
// to the general rule at the end.
int cobj_format_encoded_to_native(cobj_pixel_format w, uint32_t *out_id, uint32_t *out_order)
{
    const uint32_t id = cobj_format_id(w);
    cobjp_encoded e = cobjp_decode_encoded(id);
    const int ds = cobj_format_depth_stencil(w);
    const int l12 = cobj_format_layout(w) == COBJ_LAYOUT_CFB;
    // Size code 7 serves two families, told apart by the type field. Type field 6 is the other one
    // and must not enter the depth cases below.
    const int float32 = e.size_code == 7 && e.type_field != 6;
    uint8_t s[4];
    cobjp_swizzle_selectors(w, s);
    *out_id = id;
    *out_order = 0;

    struct pat { uint8_t r, g, b, a, id, order; };
    // The match is exact, with no wildcard for zero. The outputs are written on a hit, so after a
    // miss the later cases start from the defaults.
    auto try_pats = [&](const pat *p, size_t n) -> bool {
        for (size_t i = 0; i < n; ++i)
            if (cobjp_sel_eq(s, p[i].r, p[i].g, p[i].b, p[i].a)) {
                *out_id = p[i].id;
                *out_order = p[i].order;
                return true;
            }
        return false;
    };

    // The channel that is read picks the id: channel 0 gives 87 and channel 1 gives 88. Selectors
    // 1, zero, zero, one therefore give id 88 with order 16.
    if (ds && float32 && e.count == 2) {
        static const pat p[] = {{0, Z, Z, Z, 87, 0}, {0, Z, Z, O, 87, 16},
                                {1, Z, Z, Z, 88, 0}, {1, Z, Z, O, 88, 16}};
        if (try_pats(p, 4))
            return 0;
    }
    // Unlike the pattern cases, this one does not fall through: a swizzle without an order code
    // fails at once.
    if (ds && e.count == 1 && (float32 || (e.size_code == 4 && e.type == COBJ_TYPE_UNORM))) {
        uint32_t order;
        if (cobjp_order_from_selectors(s, 1, 1, &order) != 0)
            return 3;
        *out_id = float32 ? 76 : 75;
        *out_order = order;
        return 0;
    }
    // The output that receives the channel sets the order. Data in the second output gives 0, data
    // in the first gives 2, and a fourth selector of one adds 16.
    if (ds && e.size_code == 3 && e.type == COBJ_TYPE_UINT && e.count == 1) {
        static const pat p[] = {{Z, 0, Z, Z, 93, 0}, {Z, 0, Z, O, 93, 16},
                                {0, Z, Z, Z, 93, 2}, {0, Z, Z, O, 93, 18}};
        if (try_pats(p, 4))
            return 0;
    }
    // Here the source channel picks the id, 85 for channel 3 and 86 for channel 0, while the
    // output position picks the order as in the case above.
    if (ds && e.size_code == 3 && e.type == COBJ_TYPE_UINT && e.count == 4) {
        static const pat p[] = {{3, Z, Z, Z, 85, 2}, {3, Z, Z, O, 85, 18}, {Z, 3, Z, Z, 85, 0},
                                {Z, 3, Z, O, 85, 16}, {0, Z, Z, Z, 86, 2}, {0, Z, Z, O, 86, 18},
                                {Z, 0, Z, Z, 86, 0}, {Z, 0, Z, O, 86, 16}};
        if (try_pats(p, 8))
            return 0;
    }
    // Two ids exist per size, one for each way round the two channels are used. With size code 3,
    // selectors 0, 0, 0, 1 give id 24 and 1, 1, 1, 0 give id 25, both with order 228.
    if (!l12 && e.type == COBJ_TYPE_UNORM && e.count == 2 && (e.size_code == 2 || e.size_code == 3)) {
        const uint8_t a = e.size_code == 2 ? 5 : 24, b = e.size_code == 2 ? 6 : 25;
        const pat p[] = {{0, 0, 0, 1, a, 228}, {0, Z, Z, 1, a, 0}, {0, Z, Z, O, a, 16},
                         {Z, Z, Z, 1, a, 229}, {Z, Z, Z, 0, b, 229}, {1, Z, Z, 0, b, 0},
                         {1, Z, Z, O, b, 16}, {1, 1, 1, 0, b, 228}, {1, 1, 1, 1, b, 226},
                         {1, 1, 1, O, b, 227}};
        if (try_pats(p, 10))
            return 0;
    }
    // In the compressed-framebuffer layout the same swizzle skips this case and gets order 8 from
    // the general rule, with its id unchanged.
    if (!l12 && e.type == COBJ_TYPE_UNORM && e.count == 1 && e.size_code == 3) {
        static const pat p[] = {{Z, Z, Z, 0, 26, 229}};
        if (try_pats(p, 1))
            return 0;
    }

    // The id carries over unchanged except for size code 7, whose native ids come from the two
    // lists by component count: two components give 175 or 207. Any other id must be valid in the
    // native table.
    uint32_t nid = id;
    if (e.size_code == 7) {
        static const uint8_t f32[4] = {167, 175, 183, 191}, f16[4] = {199, 207, 215, 223};
        nid = e.type_field == 6 ? f16[e.count - 1] : f32[e.count - 1];
    } else if (!(cobj_format_native_table[id].flags & COBJ_FORMAT_FLAG_VALID)) {
        return 3;
    }
    uint32_t order;
    if (cobjp_order_from_selectors(s, e.count, 1, &order) != 0)
        return 3;
    *out_id = nid;
    *out_order = order;
    return 0;
}

// Rewrites the word in place and returns 0, or returns 3 and leaves it untouched. The word's kind
// and row select one of four paths, each yielding a native id and a 12-bit low field that are
// joined with the surviving upper bits at the end.
int cobj_format_canonicalize(cobj_pixel_format *wp)
{
    cobj_pixel_format w = *wp;
    const uint32_t kind = cobj_format_kind(w);
    // Zero and already native words succeed unchanged, so a second call on a converted word has no
    // effect.
    if (w == 0 || kind >= COBJ_KIND_NATIVE)
        return 0;
    const uint32_t id = cobj_format_id(w);
    const uint32_t layout = cobj_format_layout(w);
    const cobj_format_info *row = cobj_format_get_info(w);
    /* Everything from bit 21 up, and srgb, survive unless a step says so. */
    const cobj_pixel_format upper = w & ~0x1fffffull;
    cobj_pixel_format srgb = w & COBJ_FORMAT_SRGB;
    uint32_t nid, low;

    if (!row) {
        if (cobj_format_encoded_to_native(w, &nid, &low) != 0)
            return 3;
    } else if (kind == COBJ_KIND_ALT_YUV && id >= 32 && id <= 61) {
        // These words already hold order, conversion and sampling where a native word does, so the
        // low field is copied and just the conversion needs translating.
        nid = layout == COBJ_LAYOUT_CFB ? cobjp_alt_yuv_to_native_cfb[id - 32]
                                        : cobjp_alt_yuv_to_native[id - 32];
        low = (uint32_t)w & 0xfffu;
        uint32_t conv = (low >> 5) & 0xfu;
        if (srgb) {
            // The srgb bit becomes part of the conversion code. With srgb, conversion 3 turns into
            // 11, so a low field of 0x060 becomes 0x160. A code without a counterpart drops to 0.
            static const uint8_t map[7] = {0, 0, 10, 11, 12, 0, 14};
            conv = conv < 7 ? map[conv] : 0;
        } else if (!(conv == 0 || conv == 3 || conv == 4 || conv == 6)) {
            conv = 0;
        }
        low = (low & ~(0xfu << 5)) | (conv << 5);
        // The compressed-framebuffer form carries no component order, so the order bits and bit 3
        // are cleared.
        if (layout == COBJ_LAYOUT_CFB)
            low &= ~0xfu;
        // The bit now lives in the conversion code. Keeping it as well would make equal formats
        // compare as different.
        srgb = 0;
    } else if (kind == COBJ_KIND_BASE && (row->flags & COBJ_FORMAT_FLAG_YUV) && id >= 32 && id <= 51) {
        // BT.709 takes precedence over srgb when both bits are set, and 3 is the default when
        // neither is.
        uint32_t conv = (w & COBJ_FORMAT_YUV_BT709) ? 4 : srgb ? 10 : 3;
        uint32_t range = (w & COBJ_FORMAT_YUV_FULL_RANGE) ? 1 : 0;
        uint32_t order = 0;
        const cobjp_yuv_map &m = layout == COBJ_LAYOUT_CFB ? cobjp_base_yuv_cfb[id - 32]
                                                            : cobjp_base_yuv[id - 32];
        /* A swizzle that is no permutation gives component order 0. */
        if (layout != COBJ_LAYOUT_CFB)
            (void)cobj_format_swizzle_permutation(w, &order, m.numbering);
        nid = m.id;
        // Non-framebuffer id 33 with BT.709, full range and selectors 1, 2, 0, 3 gives order 2,
        // range 16, conversion 4 << 5 = 128 and sampling 1 << 9 = 512, together 0x292.
        low = order | (range << 4) | (conv << 5) | ((uint32_t)m.sampling << 9);
        srgb = 0;
    } else {
        /* A kind-0/1 id without a valid row has no native meaning; giving it
         * the native row of the same id would invent a format. */
        if (!(row->flags & COBJ_FORMAT_FLAG_VALID) || (row->flags & COBJ_FORMAT_FLAG_YUV))
            return 3;
        if (cobj_format_swizzle_to_order(w, &low, row) != 0)
            return 3;
        nid = id;
    }
    *wp = (upper & ~COBJ_FORMAT_KIND_MASK) | srgb | ((cobj_pixel_format)nid << COBJ_FORMAT_ID_SHIFT) |
          low | ((cobj_pixel_format)COBJ_KIND_NATIVE << COBJ_FORMAT_KIND_SHIFT);
    return 0;
}

int cobj_format_is_compatible(cobj_pixel_format a, cobj_pixel_format b)
{
    /* Equal words canonicalize alike: the common case needs no tables. */
    if (a == b || a == 0 || b == 0)
        return a == b;
    // The results can be ignored because a failed call leaves the word in its non-native kind.
    // Such a word can't equal a converted one, so it matches just its exact copy, handled above.
    cobj_format_canonicalize(&a);
    cobj_format_canonicalize(&b);
    return a == b;
}

// Compares everything but the layout. When tiled_out is given it receives the converted `a` in the
// tiled layout, even if the answer is no; with a zero word on either side it receives `a` as
// passed.
int cobj_format_is_copy_compatible(cobj_pixel_format a, cobj_pixel_format b, cobj_pixel_format *tiled_out)
{
    if (a == 0 || b == 0) {
        if (tiled_out)
            *tiled_out = a;
        return a == b;
    }
    cobj_format_canonicalize(&a);
    cobj_format_canonicalize(&b);
    if (tiled_out)
        *tiled_out = cobjp_set_bits(a, COBJ_FORMAT_LAYOUT_SHIFT, 4, COBJ_LAYOUT_TILED);
    // The layout is masked after conversion, and conversion depends on it. Base YUV id 32 becomes
    // 36 in the compressed-framebuffer layout and 34 elsewhere, so those two still differ.
    return (a & ~COBJ_FORMAT_LAYOUT_MASK) == (b & ~COBJ_FORMAT_LAYOUT_MASK);
}

// The loosest comparison here: the native id decides, and order, layout and most upper bits are
// ignored.
int cobj_format_same_family(cobj_pixel_format a, cobj_pixel_format b)
{
    if (a == 0 || b == 0)
        return a == b;
    cobj_format_canonicalize(&a);
    cobj_format_canonicalize(&b);
    uint32_t id = cobj_format_id(a);
    if (id != cobj_format_id(b))
        return 0;
    // For these two ids the srgb bit selects a different format rather than a colour space, so it
    // counts as part of the id.
    if ((id == 62 || id == 63) && cobj_format_srgb_bit(a) != cobj_format_srgb_bit(b))
        return 0;
    if (cobj_format_is_yuv(a) || cobj_format_is_yuv(b)) {
        const uint64_t yuv_bits = 0xff0; /* range, conversion and sampling codes */
        if ((a & yuv_bits) != (b & yuv_bits))
            return 0;
    }
    return 1;
}

int cobj_format_same_ignoring_order(cobj_pixel_format a, cobj_pixel_format b)
{
    if (a == 0 || b == 0)
        return a == b;
    // Bits 8-31 are compared on the words as given, so two spellings of one format with different
    // ids fail here even if they would convert to the same word. The low byte is left free.
    if ((a & 0xffffff00ull) != (b & 0xffffff00ull))
        return 0;
    cobj_format_canonicalize(&a);
    cobj_format_canonicalize(&b);
    return (a >> 32) == (b >> 32);
}

namespace {

/* Depth or stencil part: ids from/to, keeping the low 12 bits and bits 20-21. */
int cobjp_part(cobj_pixel_format *wp, uint32_t first, uint32_t to_first)
{
    cobj_pixel_format w = *wp;
    uint32_t id = cobj_format_id(w);
    // The word must be flagged depth-stencil and hold one of two neighbouring ids; otherwise it
    // stays unchanged and 3 is returned.
    if (!cobj_format_depth_stencil(w) || (id != first && id != first + 1))
        return 3;
    uint32_t low = (uint32_t)w & 0xfffu;
    if (cobj_format_kind(w) != COBJ_KIND_NATIVE) {
        uint8_t s[4];
        cobjp_swizzle_selectors(w, s);
        uint32_t order;
        // The check is off because a part view may blank channels that the combined format has. A
        // swizzle without a code is no error: it becomes 231, the code for four zeros.
        if (cobjp_order_from_selectors(s, 4, 0, &order) != 0)
            order = 231;
        low = (low & 0xf00u) | order;
    }
    *wp = cobjp_rewrite_base(w) | (w & (COBJ_FORMAT_SRGB | COBJ_FORMAT_HW_BIT21)) |
          ((cobj_pixel_format)(to_first + (id - first)) << COBJ_FORMAT_ID_SHIFT) | low;
    return 0;
}

} // namespace

// Id 79 becomes 87 and id 80 becomes 88.
int cobj_format_get_depth_part(cobj_pixel_format *w)
{
    return cobjp_part(w, 79, 87);
}

// Id 77 becomes 85 and id 78 becomes 86.
int cobj_format_get_stencil_part(cobj_pixel_format *w)
{
    return cobjp_part(w, 77, 85);
}

// Both ids share alias 187, so the order code has to tell them apart: 0 for id 77 and 8 for id 78.
// The caller's own low byte is replaced.
int cobj_format_get_color_alias(cobj_pixel_format *wp)
{
    cobj_pixel_format w = *wp;
    uint32_t id = cobj_format_id(w);
    if (!cobj_format_depth_stencil(w) || (id != 77 && id != 78))
        return 3;
    *wp = cobjp_rewrite_base(w) | (w & 0xfff00f00ull /* bits 8-11, 20-31 */) |
          ((cobj_pixel_format)187 << COBJ_FORMAT_ID_SHIFT) | (id == 77 ? 0u : 8u);
    return 0;
}

int cobj_format_get_packed_alias(cobj_pixel_format *wp)
{
    cobj_pixel_format w = *wp;
    uint32_t id = cobj_format_id(w), nid;
    if ((id >= 224 && id <= 227) || id == 241 || id == 242)
        nid = 40;
    else if (id == 232 || id == 233)
        nid = 33;
    else
        return 3;
    uint32_t order;
    if (cobj_format_kind(w) == COBJ_KIND_NATIVE) {
        // The target ids have no fourth channel, so an order and its plus-16 form count as the
        // same: 18 reduces to 2. Other orders can't be expressed and fail.
        switch ((uint32_t)w & 0xffu) {
        case 0: case 16: order = 0; break;
        case 2: case 18: order = 2; break;
        case 4: case 20: order = 4; break;
        default: return 3;
        }
    } else if (cobj_format_swizzle_permutation(w, &order, 0) != 0) {
        // The target is a YUV id, where bit 4 of the low field is the range bit. The 0x10 added to
        // the result marks it full range.
        return 3;
    }
    *wp = cobjp_rewrite_base(w) | ((cobj_pixel_format)nid << COBJ_FORMAT_ID_SHIFT) | order | 0x10u;
    return 0;
}

namespace {
// Maps ids 20-21 to 63 and 22-23 to 62. Id 22 becomes 62 with the srgb bit and order 16 for the
// shared-exponent variant, or plain 62 with order 0. An srgb source is refused because that bit
// tells the two results apart.
int cobjp_remap_special(cobj_pixel_format *wp, int to_shared_exponent)
{
    cobj_pixel_format w = *wp;
    uint32_t id = cobj_format_id(w);
    if (id < 20 || id > 23 || cobj_format_srgb_bit(w) || cobj_format_kind(w) > COBJ_KIND_NATIVE)
        return 3;
    uint32_t nid = id <= 21 ? 63 : 62;
    *wp = cobjp_rewrite_base(w) | ((cobj_pixel_format)nid << COBJ_FORMAT_ID_SHIFT) |
          (to_shared_exponent ? (COBJ_FORMAT_SRGB | 16u) : 0u);
    return 0;
}
} // namespace

int cobj_format_remap_special_a(cobj_pixel_format *w)
{
    return cobjp_remap_special(w, 1);
}

int cobj_format_remap_special_b(cobj_pixel_format *w)
{
    return cobjp_remap_special(w, 0);
}

// Builds the field from the converted word: low field in bits 0-11, id from bit 12, then srgb and
// bit 21. Layout and the other upper bits are dropped, and a word that can't be converted gives 0.
uint32_t cobj_format_to_hw(cobj_pixel_format w)
{
    if (cobj_format_canonicalize(&w) != 0 || cobj_format_kind(w) != COBJ_KIND_NATIVE)
        return 0;
    uint32_t id = cobj_format_id(w);
    uint32_t low = (uint32_t)w & 0xfffu;
    uint32_t keep = (uint32_t)w & (uint32_t)(COBJ_FORMAT_SRGB | COBJ_FORMAT_HW_BIT21);
    // YUV subfields are filtered one by one, so a bad order, conversion or sampling code becomes 0
    // without disturbing its neighbours. Bits 3 and 4 pass through.
    if (id >= 32 && id <= 61) {
        uint32_t order = low & 7u;
        uint32_t conv = (low >> 5) & 0xfu;
        uint32_t samp = (low >> 9) & 7u;
        if (order < 1 || order > 5)
            order = 0;
        if (!cobjp_yuv_conversion_allowed_hw(conv))
            conv = 0;
        if (!((samp >= 1 && samp <= 5) || samp == 7))
            samp = 0;
        return keep | (id << 12) | order | (low & 0x18u) | (conv << 5) | (samp << 9);
    }
    // The range test has to come before the table lookup. An unusable id turns into 0, while srgb,
    // bit 21 and a valid order stay in the result.
    if (id == 0 || id > 242 || !(cobj_format_native_table[id].flags & COBJ_FORMAT_FLAG_VALID))
        id = 0;
    uint32_t order = low & 0xffu;
    // Accepts the replicated and constant codes 226-231, the base orders and their plus-16 forms.
    // Anything else is written as 0, which is also the code of the first base order.
    bool order_ok = (order >= 226 && order <= 231);
    switch (order) {
    case 2: case 4: case 8: case 10: case 12: case 16: case 18: case 20: case 24: case 26: case 28:
        order_ok = true;
        break;
    default: break;
    }
    return keep | (id << 12) | (order_ok ? order : 0u);
}

int cobj_format_is_supported(cobj_pixel_format w)
{
    const uint32_t layout = cobj_format_layout(w);
    const uint32_t kind = cobj_format_kind(w);
    // The layout limit guards the index into the shift table, where 255 marks a layout without an
    // entry.
    if (w == 0 || layout > 12 || cobj_layout_shift_table[layout][0][0] == 255 || kind > COBJ_KIND_NATIVE)
        return 0;
    const int l12 = layout == COBJ_LAYOUT_CFB;
    const cobj_format_info *row = cobj_format_get_info(w);

    if (!row) {
        cobjp_encoded e = cobjp_decode_encoded(cobj_format_id(w));
        const int ds = cobj_format_depth_stencil(w);
        const uint32_t s = e.size_code, t = e.type_field, n = e.count;
        bool ok;
        // In the compressed-framebuffer layout this size is accepted just for a single-component
        // depth word.
        if (s == 7) {
            ok = l12 ? (t == 5 && n == 1 && ds) : (t == 5 || t == 6);
        } else if (t == 3 && s < 3) {
            ok = false;
        } else {
            switch (s) {
            case 1: ok = n == 4 && !l12; break;
            case 2: ok = n == 4 || (n == 2 && !l12); break;
            case 3: ok = true; break;
            case 4: ok = !l12 || (t == 5 && n == 1 && ds); break;
            case 5: ok = !l12; break;
            default: ok = false; break;
            }
        }
        uint32_t nid, order;
        // A permitted size and type is not enough: the swizzle must also translate to a native id
        // and order.
        return ok && cobj_format_encoded_to_native(w, &nid, &order) == 0;
    }

    if (!(row->flags & COBJ_FORMAT_FLAG_VALID))
        return 0;
    if (row->flags & COBJ_FORMAT_FLAG_YUV) {
        const uint32_t id = cobj_format_id(w);
        const uint32_t low = (uint32_t)w & 0xfffu;
        if (kind == COBJ_KIND_BASE) {
            uint32_t perm;
            if (cobj_format_swizzle_permutation(w, &perm, 0) != 0)
                return 0;
            // Conversion would let BT.709 win and lose the srgb bit, so the combination is
            // refused.
            if (cobj_format_srgb_bit(w) && (w & COBJ_FORMAT_YUV_BT709))
                return 0;
            // With several planes the channels may stay in place or swap the second and third,
            // which are codes 0 and 1 in this numbering.
            if (row->plane_count > 1 && perm > 1)
                return 0;
        } else {
            const uint32_t conv = (low >> 5) & 0xfu;
            const int srgb = cobj_format_srgb_bit(w);
            bool conv_ok;
            // Conversion 2 needs the srgb bit and 0 must not have it, in line with how
            // canonicalization folds the two. A native word has srgb folded in already, so there
            // the bit must be clear.
            if (kind == COBJ_KIND_ALT_YUV)
                conv_ok = conv == 3 || conv == 4 || conv == 6 || (conv == 0 && !srgb) || (conv == 2 && srgb);
            else
                conv_ok = !srgb && (conv == 0 || cobjp_yuv_conversion_allowed_hw(conv));
            if (!conv_ok)
                return 0;
            const uint32_t order = low & 7u;
            if (order > 5)
                return 0;
            if ((low & 8u) && (id == 32 || id == 48))
                return 0;
            const uint32_t samp = (low >> 9) & 7u;
            if (samp != 0) {
                /* The row's own block: in the compressed-framebuffer layout
                 * the block-size query answers with that layout's blocks. */
                cobj_extent3 ref = cobjp_table_block_size(w, row->plane_count > 1 ? 1 : 0);
                // A sampling code needs a block that is subsampled across. If it is not subsampled
                // down as well, just codes 1 and 7 fit.
                if (ref.width == 1)
                    return 0;
                if (ref.height == 1 && samp != 1 && samp != 7)
                    return 0;
            }
            if (row->plane_count > 1 && ((low & 8u) || order > 1))
                return 0;
        }
    } else if (kind != COBJ_KIND_NATIVE) {
        // A native word skips this test, so its order byte is not checked here.
        uint32_t order;
        if (cobj_format_swizzle_to_order(w, &order, row) != 0)
            return 0;
    }
    if (l12)
        return (row->flags & COBJ_FORMAT_FLAG_CFB) != 0;
    return 1;
}
