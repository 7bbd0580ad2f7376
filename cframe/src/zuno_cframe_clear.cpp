/* Clear values: the packing of a clear colour into the tile-buffer words of
 * a render target, the layer set's copy of the clear values, and the clear
 * state that attachments and their surface instances carry between frames. */
#include "cframe/src/zuno_cframe_priv.h"

#include <fenv.h>
#include <math.h>

#include "cutils/math/zuno_cutils_math.h"

namespace {

enum clear_pattern : uint8_t {
    ZERO = 0,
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

struct pattern_table {
    uint8_t first[256];  /* by id, for every format */
    uint8_t second[256]; /* by id, for formats that are not YUV */
};

constexpr pattern_table make_pattern_table()
{
    pattern_table t = {};
#define CFRAME_CLEAR_ROW(id, pattern, group) (group == 1 ? t.first : t.second)[id] = pattern;
#include "cframe/src/zuno_cframe_clear_rows.def"
#undef CFRAME_CLEAR_ROW
    return t;
}

constexpr pattern_table patterns = make_pattern_table();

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
    const uint32_t i = (uint32_t)x; /* truncation ignores the mode */
    const double fraction = x - (double)i;
    return i + (fraction > 0.5 || (fraction == 0.5 && (i & 1u)) ? 1u : 0u);
}

/* The arithmetic of the sRGB curve is inexact; it runs in round-to-nearest
 * mode whatever the calling thread's mode is (switched and restored only
 * when it differs). */
class nearest_rounding {
public:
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
    if (!(c > 0.0f))
        return 0;
    if (c > 1.0f)
        return max;
    return round_half_even((double)c * max);
}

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
        v = c <= 0.0031308f ? (double)c * 12.92 * 255.0 : (1.055 * pow((double)c, 0.41666) - 0.055) * 255.0;
    }
    return round_half_even(v);
}

inline uint32_t umin(uint32_t lane, uint32_t max)
{
    return lane < max ? lane : max;
}

inline uint32_t sclamp(uint32_t lane, int32_t low, int32_t high)
{
    const int32_t s = (int32_t)lane;
    return (uint32_t)(s < low ? low : s > high ? high : s);
}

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
    for (uint32_t c = 0; c < 4; ++c)
        word |= unorm(values[index][c], maxima[c]) << shifts[c];
    fill(out, word, word);
}

uint32_t cframe_pack_clear_colour(const uint32_t (*values)[4], uint32_t out[4], uint64_t format, uint32_t index)
{
    static const uint32_t shifts[4] = { 0, 10, 20, 30 };
    static const uint32_t fields_565[4] = { 992, 1008, 992, 0 };
    static const uint32_t fields_5551[4] = { 992, 992, 992, 2 };
    static const uint32_t fields_8882[4] = { 1020, 1020, 1020, 3 };
    const uint32_t *v = values[index];
    const uint32_t r = v[0], g = v[1], b = v[2], a = v[3];
    const uint32_t id = cobj_format_id(format);
    const bool encode = cobj_format_is_srgb(format) != 0;
    uint32_t pattern = patterns.first[id];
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
    case SCLAMP16_R_SEXT: fill(out, sclamp(r, -32768, 32767), sclamp(r, -32768, 32767)); break;
    case HALF_R_TWICE: fill(out, half(r) * 0x10001u, half(r) * 0x10001u); break;
    case SCLAMP8_RG: fill(out, sclamp8(r) | sclamp8(g) << 8, sclamp8(r) | sclamp8(g) << 8); break;
    case SCLAMP16_RG: fill(out, sclamp16(r) | sclamp16(g) << 16, sclamp16(r) | sclamp16(g) << 16); break;
    case HALF_RG: fill(out, half(r) | half(g) << 16, half(r) | half(g) << 16); break;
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

int cframe_layer_set_update_clear(cframe_clear_record *record, const cframe_clear_record *source, uint32_t mask)
{
    int changed = 0;
    for (uint32_t w = 0; w < 16; ++w) {
        uint32_t &to = record->colour[w / 4][w % 4];
        const uint32_t from = source->colour[w / 4][w % 4];
        if ((mask & (1u << w)) && to != from) {
            to = from;
            changed = 1;
        }
    }
    const uint8_t bits = (uint8_t)(mask >> 16);
    const uint8_t stencil = (uint8_t)((source->stencil & bits) | (record->stencil & ~bits));
    if (stencil != record->stencil) {
        record->stencil = stencil;
        changed = 1;
    }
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

inline bool all_in(uint32_t bits, uint32_t mask)
{
    return (bits & mask) == bits;
}

} // namespace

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
    out[2] = out[3] = CFRAME_CLEAR_NO_VALUE;
    if (slot_index == CFRAME_SLOT_STENCIL) {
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
    if (!instance || !(instance->attr_flags & 15u))
        return 0;
    uint32_t words[4];
    if (!cframe_manager_gather_clear_value(m, slot, layer, words, 0))
        return 0;
    return cobj_surface_instance_match_attributes(instance, 15, words);
}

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
        cobj_surface_instance *instance = l < owner.layer_count ? owner.layers[l].write_instance : nullptr;
        if (!instance || !all_in(slot.mask, m->cleared) ||
            !cframe_manager_layer_holds_clear(m, slot_index, l, instance))
            return;
    }
    cframe_attachments_clear_written(t, slot.mask);
}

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
    access.store_mask = gathered ? 15 : 0;
    cobj_surface_instance_begin_access(instance, &access, nullptr, &l.stamp);
    l.pending_read = 0;
}
