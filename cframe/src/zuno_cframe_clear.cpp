/* Clear values: the packing of a clear colour into the tile-buffer words of
 * a render target, the layer set's copy of the clear values, and the clear
 * state that attachments and their surface instances carry between frames. */
#include "cframe/src/zuno_cframe_priv.h"

#include <fenv.h>
#include <math.h>

#include "cutils/math/zuno_cutils_math.h"

namespace {

// Packs clear colours into tile-buffer words and tracks which attachments still hold their clear
// values. Packing picks a pattern by format id from a compile-time table, then runs the lanes
// through small converters. Clears enter through cframe_manager_clear, which sends a covering
// rectangle to the full path and a smaller one to a draw. The full path stores the values, then
// uses the cleared, invalidated and pending_changed masks to drop the frame's work, stage the
// values for the pass or leave them pending. The written mask links the parts: clears set it,
// stamping requires it, and the holds-clear check removes it.
enum clear_pattern : uint8_t {
    ZERO = 0,
// These names follow ZERO, so the first one gets 1 and none collides with the value that means "no
// row". A name added here also needs a case in cframe_pack_clear_colour, or its formats reach the
// default case and pack as zeros.
#define CFRAME_CLEAR_PATTERNS(X)                                                                                     \
    X(UMIN_R8) X(UMIN_R16) X(RAW_R) X(UMIN_RG8) X(UMIN_RG16) X(RAW_RG) X(UMIN_RGBA8) X(UMIN_RGBA16) X(RAW_RGBA)      \
    X(SRGB_R) X(SRGB_RG) X(SRGB_RGB) X(UNORM_RGBA_240) X(SRGB_RGB_A) X(SCLAMP8_R) X(SCLAMP16_R_SEXT) X(HALF_R_TWICE) \
    X(SCLAMP8_RG) X(SCLAMP16_RG) X(HALF_RG) X(HALF_RGB) X(SCLAMP8_RGBA) X(SCLAMP16_RGBA) X(HALF_RGBA) X(UNORM_RG8)   \
    X(UNORM_R8) X(FIELDS_565) X(FIELDS_5551) X(UNORM_1010102) X(UMIN_1010102) X(UF_11_11_10) X(FIELDS_8882)
#define X(name) name,
    CFRAME_CLEAR_PATTERNS(X)
#undef X
    YUV_RGBA8, /* any YUV format without a row of the first group */
};

// Ids without a row stay at ZERO. The split lets a YUV format that has no row in `first` take the
// common YUV packing instead of whatever `second` says for its id.
struct pattern_table {
    uint8_t first[256];  /* by id, for every format */
    uint8_t second[256]; /* by id, for formats that are not YUV */
};

constexpr pattern_table make_pattern_table()
{
    // The zero initialisation matters: it is what marks every id not named by a row as ZERO.
    pattern_table t = {};
// Group 1 goes to `first` and any other group number to `second`. Two rows with the same id and
// table do not clash at compile time; the later one wins.
#define CFRAME_CLEAR_ROW(id, pattern, group) (group == 1 ? t.first : t.second)[id] = pattern;
#include "cframe/src/zuno_cframe_clear_rows.def"
#undef CFRAME_CLEAR_ROW
    return t;
}

constexpr pattern_table patterns = make_pattern_table();

// Lanes travel as raw 32-bit words because the same array carries floats or integers depending on
// the format; memcpy reinterprets the bits without breaking aliasing rules.
inline float lane_float(uint32_t bits)
{
    float f;
    memcpy(&f, &bits, sizeof(f));
    return f;
}

/* Rounds a non-negative value to the nearest integer, ties to even, by hand:
 * the compiler may move a rounding instruction across a change of the
 * rounding mode, so the result must not depend on the mode at all. */
uint32_t round_half_even(double x)
{
    // The value must be below 2^32 for this conversion to be defined. Example: 2.5 gives i = 2 and
    // fraction 0.5, and 2 is even, so the result is 2; 3.5 gives i = 3, which is odd, so the
    // result is 4.
    const uint32_t i = (uint32_t)x; /* truncation ignores the mode */
    const double fraction = x - (double)i;
    return i + (fraction > 0.5 || (fraction == 0.5 && (i & 1u)) ? 1u : 0u);
}

/* The arithmetic of the sRGB curve is inexact; it runs in round-to-nearest
 * mode whatever the calling thread's mode is (switched and restored only
 * when it differs). */
class nearest_rounding {
public:
    // The mode is saved on construction and put back at the end of the scope, so the object must
    // live exactly as long as the inexact arithmetic it covers.
    nearest_rounding() : mode_(fegetround())
    {
        if (mode_ != FE_TONEAREST)
            fesetround(FE_TONEAREST);
    }
    ~nearest_rounding()
    {
        if (mode_ != FE_TONEAREST)
            fesetround(mode_);
    }
    // A copy would restore the saved mode a second time, at the end of its own lifetime, so
    // copying is ruled out.
    nearest_rounding(const nearest_rounding &) = delete;
    nearest_rounding &operator=(const nearest_rounding &) = delete;

private:
    int mode_;
};

/* [0, 1] fraction of `max`; NaN counts as 0. A float times a 10-bit
 * maximum is exact in double, whatever the rounding mode. */
uint32_t unorm(uint32_t lane, uint32_t max)
{
    const float c = lane_float(lane);
    // Written as a negated comparison so that NaN, for which every ordered comparison is false,
    // takes this exit together with zero and negative values.
    if (!(c > 0.0f))
        return 0;
    if (c > 1.0f)
        return max;
    // Example: 0.5 with max 255 is 127.5, a tie above the odd 127, so it becomes 128. A max of 0
    // yields 0 for every input, which is how a field is switched off.
    return round_half_even((double)c * max);
}

// Converts one float lane to 8 bits, through the sRGB curve when `encode` is set and linearly
// otherwise. Both paths clamp to [0, 1] and turn NaN into 0.
uint32_t srgb(uint32_t lane, bool encode)
{
    if (!encode)
        return unorm(lane, 255);
    float c = lane_float(lane);
    if (!(c > 0.0f))
        return 0;
    if (c > 1.0f)
        c = 1.0f;
    double v;
    {
        nearest_rounding nearest;
        // The curve is linear near zero and a power above. Example: 0.002 takes the linear side,
        // 0.002 * 12.92 * 255 = 6.59, and ends as 7; 0.5 takes the power side, gives about 187.5
        // (just above the tie), and ends as 188.
        v = c <= 0.0031308f ? (double)c * 12.92 * 255.0 : (1.055 * pow((double)c, 0.41666) - 0.055) * 255.0;
    }
    // This can run after the rounding mode is restored because round_half_even does not depend on
    // it.
    return round_half_even(v);
}

// Unsigned integer lanes saturate instead of wrapping: 300 with max 255 gives 255, where plain
// masking would give 44.
inline uint32_t umin(uint32_t lane, uint32_t max)
{
    return lane < max ? lane : max;
}

// Reads the lane as a signed integer and saturates it. The result keeps its sign extension over
// all 32 bits, so callers that place it beside other fields must mask it first.
inline uint32_t sclamp(uint32_t lane, int32_t low, int32_t high)
{
    const int32_t s = (int32_t)lane;
    return (uint32_t)(s < low ? low : s > high ? high : s);
}

// The mask removes the sign extension, which would otherwise overwrite the neighbouring channels
// when fields are ORed together. Example: -200 clamps to -128, 0xFFFFFF80, and leaves as 0x80.
inline uint32_t sclamp8(uint32_t lane)
{
    return sclamp(lane, -128, 127) & 0xFFu;
}

inline uint32_t sclamp16(uint32_t lane)
{
    return sclamp(lane, -32768, 32767) & 0xFFFFu;
}

inline uint32_t half(uint32_t lane)
{
    return cmath_float_to_half(lane_float(lane));
}

// Repeats a 64-bit pair across the four words. Formats of 32 bits or less pass the same word
// twice; 64-bit ones pass their low and high halves.
void fill(uint32_t out[4], uint32_t lo, uint32_t hi)
{
    out[0] = out[2] = lo;
    out[1] = out[3] = hi;
}

} // namespace

void cframe_pack_unorm_fields(const uint32_t (*values)[4], const uint32_t maxima[4], const uint32_t shifts[4],
                              uint32_t out[4], uint32_t index)
{
    uint32_t word = 0;
    // The fields are ORed without masking, so each maximum must fit between its shift and the next
    // one. All lanes are read before `out` is written.
    for (uint32_t c = 0; c < 4; ++c)
        word |= unorm(values[index][c], maxima[c]) << shifts[c];
    fill(out, word, word);
}

// Packs row `index` of `values` for `format` into `out` and returns the last word, out[3]. A
// format that has no row in either table and is not YUV packs as zeros.
uint32_t cframe_pack_clear_colour(const uint32_t (*values)[4], uint32_t out[4], uint64_t format, uint32_t index)
{
    static const uint32_t shifts[4] = { 0, 10, 20, 30 };
    // Each maximum is the channel's own maximum moved to the top of a ten-bit field: 992 is 31 <<
    // 5 and 1008 is 63 << 4. A lane of 1.0 gives 992 and 0.5 gives 496, so fraction bits below the
    // channel's five are kept. The alpha maximum of 0 forces that field to 0.
    static const uint32_t fields_565[4] = { 992, 1008, 992, 0 };
    // The one-bit alpha sits in the upper bit of its two-bit field, so 1.0 becomes 2.
    static const uint32_t fields_5551[4] = { 992, 992, 992, 2 };
    static const uint32_t fields_8882[4] = { 1020, 1020, 1020, 3 };
    const uint32_t *v = values[index];
    const uint32_t r = v[0], g = v[1], b = v[2], a = v[3];
    const uint32_t id = cobj_format_id(format);
    const bool encode = cobj_format_is_srgb(format) != 0;
    uint32_t pattern = patterns.first[id];
    // The order is part of the rule: a row in `first` wins even for YUV formats, then YUV takes
    // its shared pattern, and the second table is consulted last.
    if (pattern == ZERO)
        pattern = cobj_format_is_yuv(format) ? (uint32_t)YUV_RGBA8 : patterns.second[id];

    switch (pattern) {
    case UMIN_R8: fill(out, umin(r, 0xFF), umin(r, 0xFF)); break;
    case UMIN_R16: fill(out, umin(r, 0xFFFF), umin(r, 0xFFFF)); break;
    case RAW_R: fill(out, r, r); break;
    case UMIN_RG8: fill(out, umin(r, 0xFF) | umin(g, 0xFF) << 8, umin(r, 0xFF) | umin(g, 0xFF) << 8); break;
    case UMIN_RG16: {
        const uint32_t w = umin(r, 0xFFFF) | umin(g, 0xFFFF) << 16;
        fill(out, w, w);
        break;
    }
    case RAW_RG: fill(out, r, g); break;
    case UMIN_RGBA8: {
        const uint32_t w = umin(r, 0xFF) | umin(g, 0xFF) << 8 | umin(b, 0xFF) << 16 | umin(a, 0xFF) << 24;
        fill(out, w, w);
        break;
    }
    case UMIN_RGBA16:
        fill(out, umin(r, 0xFFFF) | umin(g, 0xFFFF) << 16, umin(b, 0xFFFF) | umin(a, 0xFFFF) << 16);
        break;
    case RAW_RGBA:
        out[0] = r;
        out[1] = g;
        out[2] = b;
        out[3] = a;
        break;
    case SRGB_R: fill(out, srgb(r, encode), srgb(r, encode)); break;
    case SRGB_RG: {
        const uint32_t w = srgb(r, encode) | srgb(g, encode) << 8;
        fill(out, w, w);
        break;
    }
    case SRGB_RGB: {
        const uint32_t w = srgb(r, encode) | srgb(g, encode) << 8 | srgb(b, encode) << 16;
        fill(out, w, w);
        break;
    }
    case UNORM_RGBA_240: {
        const uint32_t w = unorm(r, 240) | unorm(g, 240) << 8 | unorm(b, 240) << 16 | unorm(a, 240) << 24;
        fill(out, w, w);
        break;
    }
    case SRGB_RGB_A: {
        const uint32_t w = srgb(r, encode) | srgb(g, encode) << 8 | srgb(b, encode) << 16 | unorm(a, 255) << 24;
        fill(out, w, w);
        break;
    }
    case SCLAMP8_R: fill(out, sclamp8(r), sclamp8(r)); break;
    // Unlike the other signed patterns this one keeps the sign extension, so -1 fills the word as
    // 0xFFFFFFFF and not 0x0000FFFF.
    case SCLAMP16_R_SEXT: fill(out, sclamp(r, -32768, 32767), sclamp(r, -32768, 32767)); break;
    // Multiplying by 0x10001 copies a 16-bit value into both halves of the word: 0x3C00 becomes
    // 0x3C003C00.
    case HALF_R_TWICE: fill(out, half(r) * 0x10001u, half(r) * 0x10001u); break;
    case SCLAMP8_RG: fill(out, sclamp8(r) | sclamp8(g) << 8, sclamp8(r) | sclamp8(g) << 8); break;
    case SCLAMP16_RG: fill(out, sclamp16(r) | sclamp16(g) << 16, sclamp16(r) | sclamp16(g) << 16); break;
    case HALF_RG: fill(out, half(r) | half(g) << 16, half(r) | half(g) << 16); break;
    // With no alpha to store, blue is repeated in the upper half of the second word, where
    // HALF_RGBA puts alpha.
    case HALF_RGB: fill(out, half(r) | half(g) << 16, half(b) * 0x10001u); break;
    case SCLAMP8_RGBA: {
        const uint32_t w = sclamp8(r) | sclamp8(g) << 8 | sclamp8(b) << 16 | sclamp8(a) << 24;
        fill(out, w, w);
        break;
    }
    case SCLAMP16_RGBA: fill(out, sclamp16(r) | sclamp16(g) << 16, sclamp16(b) | sclamp16(a) << 16); break;
    case HALF_RGBA: fill(out, half(r) | half(g) << 16, half(b) | half(a) << 16); break;
    case UNORM_RG8: fill(out, unorm(r, 255) | unorm(g, 255) << 8, unorm(r, 255) | unorm(g, 255) << 8); break;
    case UNORM_R8: fill(out, unorm(r, 255), unorm(r, 255)); break;
    case FIELDS_565: cframe_pack_unorm_fields(values, fields_565, shifts, out, index); break;
    case FIELDS_5551: cframe_pack_unorm_fields(values, fields_5551, shifts, out, index); break;
    case FIELDS_8882: cframe_pack_unorm_fields(values, fields_8882, shifts, out, index); break;
    case UNORM_1010102: {
        const uint32_t w = unorm(r, 1023) | unorm(g, 1023) << 10 | unorm(b, 1023) << 20 | unorm(a, 3) << 30;
        fill(out, w, w);
        break;
    }
    case UMIN_1010102: {
        const uint32_t w = umin(r, 1023) | umin(g, 1023) << 10 | umin(b, 1023) << 20 | umin(a, 3) << 30;
        fill(out, w, w);
        break;
    }
    case UF_11_11_10: {
        const float fr = lane_float(r), fg = lane_float(g), fb = lane_float(b);
        const uint32_t w = (cmath_float_to_uf11(&fr) & 0x7FFu) | (cmath_float_to_uf11(&fg) & 0x7FFu) << 11 |
                           (uint32_t)(cmath_float_to_uf10(&fb) & 0x3FFu) << 22;
        fill(out, w, w);
        break;
    }
    case YUV_RGBA8: {
        const uint32_t w = unorm(r, 255) | unorm(g, 255) << 8 | unorm(b, 255) << 16 | unorm(a, 255) << 24;
        fill(out, w, w);
        break;
    }
    default: fill(out, 0, 0); break;
    }
    return out[3];
}

// Copies the masked clear values from `source` into `record` and returns 1 if any stored bit
// changed, so the caller can mark its values dirty only when needed.
int cframe_layer_set_update_clear(cframe_clear_record *record, const cframe_clear_record *source, uint32_t mask)
{
    int changed = 0;
    for (uint32_t w = 0; w < 16; ++w) {
        // Mask bit w stands for channel w % 4 of target w / 4: bit 5 is channel 1 of target 1.
        uint32_t &to = record->colour[w / 4][w % 4];
        const uint32_t from = source->colour[w / 4][w % 4];
        if ((mask & (1u << w)) && to != from) {
            to = from;
            changed = 1;
        }
    }
    const uint8_t bits = (uint8_t)(mask >> 16);
    // Bits 16 to 23 of the mask select single stencil bits. Example: with bits 0x0F, source 0xAB
    // and record 0x12 the result is 0x1B.
    const uint8_t stencil = (uint8_t)((source->stencil & bits) | (record->stencil & ~bits));
    if (stencil != record->stencil) {
        record->stencil = stencil;
        changed = 1;
    }
    // Comparing bytes instead of floats lets a NaN equal itself, so it is not reported as a change
    // each time, and keeps 0.0 and -0.0 apart.
    if ((mask & CFRAME_BITS_DEPTH) && memcmp(&record->depth, &source->depth, sizeof(float)) != 0) {
        record->depth = source->depth;
        changed = 1;
    }
    return changed;
}

void cframe_manager_get_clear_record(const cframe_manager *manager, cframe_clear_record *out)
{
    memset(out, 0, sizeof(*out));
    memcpy(out->colour, manager->colour_clear, sizeof(out->colour));
    out->depth = manager->depth_clear;
    out->stencil = manager->stencil_clear;
}

// Looks up the code for n from 4 to 15. Values outside that range give 0, but so do 8 to 14, so a
// 0 does not tell the caller that n was out of range.
uint32_t cframe_descriptor_code(uint32_t n)
{
    static const uint8_t codes[12] = { 5, 5, 7, 7, 0, 0, 0, 0, 0, 0, 0, 15 };
    return n >= 4 && n <= 15 ? codes[n - 4] : 0;
}

/* ---- Clear state of attachments ---- */

namespace {

inline uint32_t float_bits(float f)
{
    uint32_t v;
    memcpy(&v, &f, sizeof(v));
    return v;
}

// True when `bits` is a subset of `mask`. An empty `bits` passes, so callers that need a real
// attachment must check that separately.
inline bool all_in(uint32_t bits, uint32_t mask)
{
    return (bits & mask) == bits;
}

} // namespace

// Collects the clear value one layer of a slot stands for, in the four-word form that surface
// instances store. Returns null, leaving `out` untouched, when the slot or layer does not exist,
// when some of the slot's bits are not cleared, or when the layer's template has a depth above 1.
const uint32_t *cframe_manager_gather_clear_value(cframe_manager *m, uint32_t slot_index, uint32_t layer,
                                                  uint32_t out[4], int written_check)
{
    if (slot_index >= CFRAME_ATTACHMENT_SLOTS)
        return nullptr;
    const cframe_attachment_table *t = &m->attachments;
    const cframe_attachment_slot &slot = t->slots[slot_index];
    if (layer >= slot.layer_count || !all_in(slot.mask, m->cleared))
        return nullptr;
    if (slot.layers[layer].tmpl && cobj_surface_template_get_depth(slot.layers[layer].tmpl) > 1)
        return nullptr;
    if (slot_index < CFRAME_COLOUR_TARGETS) {
        memcpy(out, m->colour_clear[slot_index], 4 * sizeof(uint32_t));
        return out;
    }
    const bool shared = cframe_attachments_shares_depth_stencil(t, layer);
    // Depth and stencil slots use one layout: depth bits in word 0, stencil in word 1. Words that
    // carry nothing get the no-value marker, so they cannot be mistaken for a real clear of 0.
    out[2] = out[3] = CFRAME_CLEAR_NO_VALUE;
    if (slot_index == CFRAME_SLOT_STENCIL) {
        // On a shared surface the value describes both halves, but the other half counts only if
        // it was cleared too and, with `written_check`, also written. Example: both cleared but
        // only depth written gives the depth slot CFRAME_CLEAR_NO_VALUE in word 1.
        const bool depth_too = shared && (m->cleared & CFRAME_BITS_DEPTH) &&
                               (!written_check || (t->written & CFRAME_BITS_DEPTH));
        out[0] = depth_too ? float_bits(m->depth_clear) : CFRAME_CLEAR_NO_VALUE;
        out[1] = m->stencil_clear;
    } else {
        const bool stencil_too = shared && all_in(CFRAME_BITS_STENCIL, m->cleared) &&
                                 (!written_check || all_in(CFRAME_BITS_STENCIL, t->written));
        out[0] = float_bits(m->depth_clear);
        out[1] = stencil_too ? m->stencil_clear : CFRAME_CLEAR_NO_VALUE;
    }
    return out;
}

int cframe_manager_layer_holds_clear(cframe_manager *m, uint32_t slot, uint32_t layer, cobj_surface_instance *instance)
{
    // An instance with none of the low four attribute flags has no recorded value to compare, so
    // it is rejected before the value is gathered.
    if (!instance || !(instance->attr_flags & 15u))
        return 0;
    uint32_t words[4];
    if (!cframe_manager_gather_clear_value(m, slot, layer, words, 0))
        return 0;
    return cobj_surface_instance_match_attributes(instance, 15, words);
}

// Drops a slot's bits from the written mask when every layer's instance still matches the clear
// value. One layer that fails leaves the mask as it was, because the bits cover the whole slot and
// not single layers.
void cframe_manager_slot_holds_clear(uint32_t slot_index, cframe_manager *m)
{
    if (slot_index >= CFRAME_ATTACHMENT_SLOTS)
        return;
    cframe_attachment_table *t = &m->attachments;
    const cframe_attachment_slot &slot = t->slots[slot_index];
    if (!all_in(slot.mask, t->written))
        return;
    for (uint32_t l = 0; l < slot.layer_count; ++l) {
        /* A stencil slot on a shared depth/stencil surface is written through
         * the depth slot's instance. */
        const cframe_attachment_slot &owner =
            slot_index == CFRAME_SLOT_STENCIL && cframe_attachments_shares_depth_stencil(t, l)
                ? t->slots[CFRAME_SLOT_DEPTH]
                : slot;
        // The depth slot may have fewer layers than the stencil slot, so the index is checked
        // again against the slot that owns the instance.
        cobj_surface_instance *instance = l < owner.layer_count ? owner.layers[l].write_instance : nullptr;
        if (!instance || !all_in(slot.mask, m->cleared) ||
            !cframe_manager_layer_holds_clear(m, slot_index, l, instance))
            return;
    }
    cframe_attachments_clear_written(t, slot.mask);
}

// Records in a layer's write instance which clear value it now carries, or that it carries none.
// It acts only on slots with written bits and skips layers flagged as changed outside the frame.
void cframe_manager_stamp_clear_state(uint32_t slot_index, cframe_manager *m, uint32_t layer, int flag)
{
    if (slot_index >= CFRAME_ATTACHMENT_SLOTS)
        return;
    cframe_attachment_table *t = &m->attachments;
    cframe_attachment_slot &slot = t->slots[slot_index];
    if (layer >= m->layer_entries.count || layer >= slot.layer_count || !(slot.mask & t->written))
        return;
    const cframe_layer_entry &entry =
        m->layer_entries.entries[layer * CFRAME_LAYER_ENTRIES + cframep_slot_entry(slot_index)];
    cframe_attachment_layer &l = slot.layers[layer];
    cobj_surface_instance *instance = l.write_instance;
    if (entry.changed_outside || !instance)
        return;

    cobj_access_attributes access = {};
    const bool gathered = cframe_manager_gather_clear_value(m, slot_index, layer, access.values, 1) != nullptr;
    if (!gathered)
        memset(access.values, 0, sizeof(access.values));
    // The test order below decides the mode: storage modes 2 and 3 override everything, then depth
    // and stencil slots split on multisampling. Colour gets mode 1 only with frame_flags[1] and
    // `flag` set, a single sample and an available CRC buffer; lacking just the buffer it gets 0,
    // and otherwise 2.
    const bool multisampled = ((instance->format & COBJ_FORMAT_MATCH_FIELD_MASK) >> 37) != 0;
    if (t->storage_mode == 2 || t->storage_mode == 3) {
        access.mode = 2;
    } else if (slot_index >= CFRAME_COLOUR_TARGETS) {
        access.mode = multisampled ? 2 : 0;
    } else if (!(t->frame_flags[1] && flag)) {
        access.mode = 2;
    } else if (multisampled) {
        access.mode = 2;
    } else {
        /* Tile signatures can be kept only where the instance can hold them. */
        cobj_crc_buffer crc;
        access.mode = cobj_surface_instance_get_crc_buffer(instance, &crc) == 0 ? 1 : 0;
    }
    access.change_mask = 15;
    access.mark_mask = 15;
    // All four values are marked as changed, but they are stored only when a clear value was
    // gathered; the zeros used otherwise are not offered as one.
    access.store_mask = gathered ? 15 : 0;
    cobj_surface_instance_begin_access(instance, &access, nullptr, &l.stamp);
    l.pending_read = 0;
}

/* ---- Clears ---- */

namespace {

/* Without dithering a stored clear colour is exactly what an n-bit channel
 * of the attachment can hold, so comparing clear values compares pixels. */
void quantise_colours(cframe_manager *m, uint32_t mask)
{
    const cframe_attachment_table *t = &m->attachments;
    nearest_rounding nearest;
    for (uint32_t n = 0; n < CFRAME_COLOUR_TARGETS; ++n) {
        const cframe_attachment_slot &slot = t->slots[n];
        uint32_t widths[4];
        if (!(mask & cframe_colour_bits(n)) || !slot.layer_count ||
            !cframe_target_format_channel_bits(&slot.format, widths))
            continue;
        for (uint32_t c = 0; c < 4; ++c) {
            // Channels outside the mask keep their stored value. Width 0 would divide by zero
            // below, and a shift by 32 would be undefined.
            if (!(mask & (1u << (4 * n + c))) || widths[c] == 0 || widths[c] > 31)
                continue;
            const double scale = (double)((1u << widths[c]) - 1u);
            double v = lane_float(m->colour_clear[n][c]);
            v = v > 0.0 ? (v < 1.0 ? v : 1.0) : 0.0; /* NaN becomes 0 */
            // Example for a 5-bit channel: 0.5 * 31 = 15.5 rounds to 16, and 16 / 31 is stored as
            // about 0.516.
            const float q = (float)((double)round_half_even(scale * v) / scale);
            memcpy(&m->colour_clear[n][c], &q, sizeof(q));
        }
    }
}

} // namespace

// Clears the masked attachments inside `r`, or everywhere when `r` is null. `out_event` is set to
// null first, and the region path never fills it.
int cframe_manager_clear(cframe_manager *m, uint32_t mask, const cframe_clear_values *values, const cframe_rect *r,
                         cmar_event **out_event)
{
    if (out_event)
        *out_event = nullptr;
    const uint32_t w = m->attachments.width, h = m->attachments.height;
    const cframe_rect full = { 0, 0, w, h };
    if (!r)
        return cframe_manager_clear_full(m, mask, values, &full, out_event);
    const uint32_t x0 = r->x0, y0 = r->y0;
    // Far edges are clipped to the attachments before the comparison, so on a 100 by 100 target a
    // rectangle of 0, 0, 200, 100 still counts as a full clear.
    const uint32_t x1 = r->x1 == 0 ? 0 : (r->x1 < w ? r->x1 : w);
    const uint32_t y1 = r->y1 == 0 ? 0 : (r->y1 < h ? r->y1 : h);
    if (x0 == 0 && y0 == 0 && x1 == w && y1 == h)
        return cframe_manager_clear_full(m, mask, values, &full, out_event);
    // A rectangle that is empty or starts beyond the attachments is a successful clear of nothing.
    if (x0 > w || y0 > h || x0 >= x1 || y0 >= y1)
        return CFRAME_OK;
    const cframe_rect region = { x0, y0, x1, y1 };
    return cframe_manager_clear_region(m, mask, values, &region, &full);
}

int cframe_manager_clear_full(cframe_manager *m, uint32_t mask, const cframe_clear_values *values,
                              const cframe_rect *region, cmar_event **out_event)
{
    cframe_attachment_table *t = &m->attachments;
    m->state = CFRAME_STATE_RECORDED;
    m->clear_region = *region;
    // The inclusive form subtracts 1 from the far edges: 0 to 64 becomes 0 to 63.
    m->clear_region_inclusive = { region->x0, region->y0, region->x1 - 1, region->y1 - 1 };
    m->invalidated &= ~mask;

    uint32_t changed = 0;
    // Set when a target has only some of its channels cleared, or the stencil only some of its
    // bits. Such a clear depends on earlier pixels, so the values cannot simply be staged for the
    // pass.
    bool partial = false;
    for (uint32_t n = 0; n < CFRAME_COLOUR_TARGETS; ++n) {
        const uint32_t channels = (mask >> (4 * n)) & 0xFu;
        if (channels != 0 && channels != 0xFu)
            partial = true;
        for (uint32_t c = 0; c < 4; ++c) {
            if (!(channels & (1u << c)))
                continue;
            if (memcmp(&m->colour_clear[n][c], &values->colour[n][c], sizeof(uint32_t)) != 0) {
                m->colour_clear[n][c] = values->colour[n][c];
                changed |= 1u << (4 * n + c);
            }
        }
    }
    if ((mask & CFRAME_BITS_DEPTH) && memcmp(&m->depth_clear, &values->depth, sizeof(float)) != 0) {
        m->depth_clear = values->depth;
        changed |= CFRAME_BITS_DEPTH;
    }
    const uint8_t s = (uint8_t)(mask >> 16);
    const uint8_t stencil = (uint8_t)((m->stencil_clear & ~s) | (values->stencil & s));
    if (stencil != m->stencil_clear) {
        m->stencil_clear = stencil;
        changed |= CFRAME_BITS_STENCIL;
    }
    if (s != 0 && s != 0xFFu)
        partial = true;
    if (!(mask & CFRAME_OP_DITHER))
        quantise_colours(m, mask);

    // From here the cleared bits count as pending changes until a branch below stages them, and
    // their old content stops being defined.
    m->pending_changed |= mask & t->attached;
    t->defined &= ~(m->invalidated | m->pending_changed);
    /* The clear writes these attachments: their content is needed again and
     * is the frame's own, whatever changed it outside before. */
    cframep_clear_invalidated_bytes(m, mask & CFRAME_BITS_ALL);
    cframep_clear_changed_bytes(m, mask & CFRAME_BITS_ALL);
    for (uint32_t slot = 0; slot < CFRAME_ATTACHMENT_SLOTS; ++slot) {
        if (slot < CFRAME_COLOUR_TARGETS && slot >= t->colour_count)
            continue;
        const uint32_t bits = t->slots[slot].mask;
        // Layers are finished only for slots the mask covers completely; a partly cleared slot
        // still needs what it held.
        if (bits && (bits & mask) == bits)
            cframe_manager_finish_slot_layers(slot, m);
    }

    int status = CFRAME_OK;
    // Example: with colour 0 and depth attached, clearing colour 0 while depth is already
    // invalidated makes every attached bit known, so the frame's earlier work can go.
    const uint32_t known = m->pending_changed | m->invalidated | m->cleared;
    if ((t->attached & ~known) == 0) {
        /* Nothing of the frame's earlier content survives: drop its work. */
        if (m->flag_8000000 || m->flag_10000000 || m->flag_20000000)
            status = cframe_manager_flush_with_callback(m, out_event, 1, 0, nullptr, 0);
        if (status == CFRAME_OK) {
            cframep_frame_discard(m);
            m->state = CFRAME_STATE_RECORDED;
            status = cframep_rerecord_event_writes(m);
        }
        if (status == CFRAME_OK)
            status = cframe_manager_restamp_attachments(m, CFRAME_BITS_ALL);
        if (status != CFRAME_OK) {
            // The written bits are set on the error exits too, so that callers see the same mask
            // whether or not the clear succeeded.
            t->written |= mask & t->attached;
            return status;
        }
    } else if (cframep_frame_is_fresh(m) && cframep_bitset_empty(&m->job_chains.kind8_layers) &&
               !cframe_layer_set_has_preload_sources(&m->layer_set)) {
        if (!partial) {
            /* The render pass starts from these values: no clear draw. */
            cframe_clear_record record;
            cframe_manager_get_clear_record(m, &record);
            if (cframe_layer_set_update_clear(&m->layer_set.clear, &record, CFRAME_BITS_ALL))
                m->clear_values_dirty = 1;
            m->pending_changed &= ~mask;
            // Moving the bits from pending_changed to cleared is what makes later calls to
            // cframe_manager_gather_clear_value return these values.
            m->cleared |= mask & t->attached;
            const cframe_rect area = { region->x0, region->y0, region->x1 - 1, region->y1 - 1 };
            cframe_manager_add_render_area(m, &area);
            status = cframe_manager_restamp_attachments(m, mask);
            if (status != CFRAME_OK) {
                t->written |= mask & t->attached;
                return status;
            }
        }
    } else if (!partial && !cframep_frame_is_fresh(m)) {
        // Both tests are needed: each pending bit must already be cleared, and this call must not
        // have altered any pending value.
        if ((m->pending_changed & ~m->cleared) == 0 && (changed & m->pending_changed) == 0)
            m->pending_changed &= ~mask; /* the same values are already staged */
    }
    status = cframep_record_attachment_access(m, 0, 0, mask & CFRAME_BITS_ALL, 1);
    t->written |= mask & t->attached;
    return status;
}

// Clears part of the attachments by drawing a rectangle. The manager's stored clear values are not
// touched here, since they describe whole attachments.
int cframe_manager_clear_region(cframe_manager *m, uint32_t mask, const cframe_clear_values *values,
                                const cframe_rect *r, const cframe_rect *full)
{
    if (mask == 0)
        return CFRAME_OK;
    const cframe_rect area = { r->x0, r->y0, r->x1 < full->x1 ? r->x1 : full->x1,
                               r->y1 < full->y1 ? r->y1 : full->y1 };
    for (render_state &target : m->clear_draw_state.targets)
        render_state_set_dither_disabled(&target, !(mask & CFRAME_OP_DITHER));
    /* The rectangle joins the frame as a draw does: after the frame start,
     * its attachments written and (outside it) kept. */
    cstate_job_list list;
    cframep_job_list_init(&list);
    // The same bits are given as written and as read, because pixels outside the rectangle must
    // survive.
    list.caller_words[0] = mask & CFRAME_BITS_ALL;
    list.caller_words[1] = mask & CFRAME_BITS_ALL;
    const uint32_t layers = m->layer_count ? m->layer_count : 1u;
    const int status = cframe_clear_draw(&m->clear_draw_state, values, mask, &area, &m->attachments,
                                         &m->frame->memory, &list, layers);
    // A draw that produced no jobs is not added to the frame, and its status is returned as it is.
    if (status != CFRAME_OK || list.job_count == 0)
        return status;
    return cframe_manager_add_job(m, &list);
}

int cframe_manager_clear_all_zero(cframe_manager *m)
{
    cframe_clear_values zero;
    memset(&zero, 0, sizeof(zero));
    const cframe_rect full = { 0, 0, m->attachments.width, m->attachments.height };
    return cframe_manager_clear_full(m, CFRAME_BITS_ALL, &zero, &full, nullptr);
}

int cframe_manager_clear_all_zero_unwritten(cframe_manager *m)
{
    const int status = cframe_manager_clear_all_zero(m);
    // This must follow the clear, which sets the written bits even on failure; they are removed
    // whatever status is returned.
    cframe_attachments_clear_written(&m->attachments, CFRAME_BITS_ALL);
    return status;
}
