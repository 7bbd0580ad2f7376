/* Internal framebuffer descriptors: the framebuffer descriptor (FBD) that a
 * fragment job points to, built once per configuration into host images and
 * written per layer into command memory, with the tiler variant's records.
 *
 * Everything that does not depend on the concrete surfaces is computed in
 * the state, so a write is a few block copies and address patches. */
#include <string.h>

#include "vulkan/meta/vkp_meta_iface.h"

namespace {

/* Byte offsets inside the FBD header. */
enum {
    HDR_SLOT_MODES = 0,
    HDR_SAMPLE_POSITIONS = 16,
    HDR_SLOTS = 24,
    HDR_WIDTH = 32,
    HDR_HEIGHT = 34,
    HDR_BOUNDS = 36,
    // Several writers share this word: sample code from bit 0, sample pattern from bit 3, tile
    // code in bits 9 to 12, target count minus one from bit 19, and tile storage in units of 1,024
    // bytes from bit 24. The build writes it whole; later writers must mask out only their own
    // bits.
    HDR_WORD44 = 44,
    HDR_STENCIL_CLEAR = 48,
    HDR_STENCIL_FLAGS = 49,
    HDR_DEPTH_FLAGS = 50,
    HDR_DEPTH_CLEAR = 52,
    HDR_TILER = 56,
};
/* Byte offsets inside the depth/stencil-and-CRC extension. */
enum {
    // The extension sits between the header and the targets, and only when the header's depth
    // flags carry HDR_EXTENSION_BIT.
    EXT_CRC_ADDRESS = 0,
    EXT_CRC_STRIDE = 8,
    EXT_DEPTH_CODES = 12,
    EXT_ZS_MODE = 13,
    EXT_STENCIL_CODES = 14,
    EXT_ZS_MODE2 = 15,
    EXT_DEPTH = 16,
    EXT_STENCIL = 32,
    EXT_SIGNATURE = 48,
};
/* Byte offsets inside a render-target descriptor. */
enum {
    // The low four bits of this 16-bit word are not part of the tile offset, so whoever changes
    // the offset has to keep them.
    RT_OFFSET = 0,
    RT_TILE_FORMAT = 3,
    RT_WRITEBACK = 4,
    RT_LAYOUT = 5,
    RT_CHANNELS = 6,
    RT_HEADER_ADDRESS = 16,
    RT_PAYLOAD = 24,
    RT_COMPRESSED_FLAGS = 28,
    // Holds the surface address for the plain layouts, but the layer's second address for layout
    // kind 2, whose first address goes to RT_HEADER_ADDRESS.
    RT_ADDRESS = 32,
    RT_ROW_STRIDE = 40,
    RT_LAYER_STRIDE = 44,
    RT_CLEAR = 48,
};

const uint16_t HDR_EXTENSION_BIT = 1u << 5;
const uint16_t HDR_DEPTH_WRITTEN_BIT = 1u << 2;

// Descriptors are plain byte arrays, so fields go through memcpy, which has no alignment or
// aliasing requirements.
template <typename T> void put(uint8_t *p, T v) { memcpy(p, &v, sizeof(T)); }
template <typename T> T get(const uint8_t *p)
{
    T v;
    memcpy(&v, p, sizeof(T));
    return v;
}

// Rounds the builder's cursor up, then moves it past the block. The alignment must be a power of
// two for the mask to work: a cursor ending in 0x10 with alignment 64 yields a block at 0x40. The
// padding also comes out of the job's memory.
uint8_t *take(vkp_job_builder *builder, uint32_t bytes, uint32_t alignment)
{
    const uintptr_t at = (reinterpret_cast<uintptr_t>(builder->gpu) + alignment - 1) &
                         ~(uintptr_t)(alignment - 1);
    builder->gpu = reinterpret_cast<uint8_t *>(at) + bytes;
    return reinterpret_cast<uint8_t *>(at);
}

uint64_t address_of(const void *p) { return (uint64_t)reinterpret_cast<uintptr_t>(p); }

/* Depth/stencil codes of an internal format and what they do to the written
 * flags. */
struct zs_codes {
    uint8_t depth_format;
    uint8_t depth_writeback;
    uint8_t stencil_writeback;
};

// The two flags are both input and output: they arrive saying which aspects are stored and leave
// saying which surface records to write. An aspect that the format handles through the other path,
// or not at all, has its flag cleared here.
zs_codes vkpp_zs_codes(const vkp_meta_attachment_desc *ds, uint8_t *depth_written,
                       uint8_t *stencil_written)
{
    zs_codes c = { 0, 1, 1 };
    switch (ds->format) {
    case 0:
        *depth_written = *stencil_written = 0;
        break;
    case 149:
        *stencil_written = 0;
        break;
    case 150:
        c = { 1, 5, 1 };
        *stencil_written = 0;
        break;
    case 151:
        c = { 2, 14, 1 };
        *stencil_written = 0;
        break;
    case 152:
        *depth_written = 0;
        break;
    case 154:
        /* Packed depth and stencil are written together through the depth
         * path unless one aspect is only read. */
        if ((*depth_written && ds->stencil_store < 2) || (ds->store == 1 && *stencil_written)) {
            *depth_written = 1;
            *stencil_written = 0;
            c = { 1, 5, 1 };
        } else {
            // Reached when one aspect is stored and the other has a store value of 2 or more, or
            // when neither is stored. With depth store 0 and stencil store 2, only the depth flag
            // stays set; with stencil store 0 or 1 instead, the branch above is taken.
            c = { 1, 4, 4 };
        }
        break;
    // Both flags pass through unchanged, so depth and stencil can each get a surface record of
    // their own.
    case 155:
        c = { 2, 14, 1 };
        break;
    default:
        break;
    }
    return c;
}

/* Sample mode of a render target or of the depth/stencil attachment. */
uint8_t vkpp_sample_mode(uint32_t samples, const vkp_meta_attachment_desc *d)
{
    // The result fits in two bits: 0 for single-sampled, 3 for samples kept without a resolve, and
    // for a resolve 1, or 0 when the format is wide or integer.
    if (samples < 2)
        return 0;
    if (!d->resolve)
        return 3;
    return vkp_format_is_wide_or_integer(d->format) ? 0 : 1;
}

// Bit 0 of the writeback byte (0x98) is clear, so the layer write never looks for a surface here.
// Tile format 0x04 gives code 1 in the tile budget, which counts as 4 bytes per sample.
void vkpp_disabled_target(uint8_t *t)
{
    memset(t, 0, VKP_FBD_TARGET_BYTES);
    t[RT_TILE_FORMAT] = 0x04;
    t[RT_WRITEBACK] = 0x98;
    t[RT_LAYOUT] = 0x02;
    put<uint16_t>(t + RT_CHANNELS, 0x8688);
}

void vkpp_enabled_target(uint8_t *t, const vkp_meta_attachment_desc *d, uint32_t samples,
                         const vkp_meta_device_state *meta)
{
    // The format codes have to be set before the steps below, which add single bits to bytes that
    // may already hold part of them.
    memset(t, 0, VKP_FBD_TARGET_BYTES);
    vkp_format_set_target_codes(t, d->format);
    if (d->store == 0)
        t[RT_WRITEBACK] |= 1;
    // Bits 4 and 5 take the sample mode, bit 6 sRGB and bit 7 a device option. A 4-sample sRGB
    // target without a resolve gives 0x01 | 0x30 | 0x40 = 0x71. The low nibble is provisional: the
    // layer write replaces it with the surface's layout code.
    uint8_t layout = 1 | (uint8_t)(vkpp_sample_mode(samples, d) << 4);
    if (vkp_format_is_srgb(d->format))
        layout |= 1u << 6;
    if (meta && meta->options.bytes[5])
        layout |= 1u << 7;
    t[RT_LAYOUT] = layout;
    // Besides a clear, a needed load counts when the target resolves into a separate surface.
    const bool load_bit = d->load == VKP_LOAD_CLEAR ||
                          (d->load == VKP_LOAD_NEEDED && d->resolve &&
                           d->resolve_target != VKP_META_NO_TARGET);
    if (load_bit)
        t[RT_CHANNELS + 1] |= 0x80;
}

/* The 63-bit rotation of the clear signature. */
uint64_t rot63(uint64_t x, uint32_t k)
{
    // Masking first keeps bit 63 out of the right shift, so bits leaving at position 62 return at
    // position 0: bit 62 rotated by 1 becomes bit 0.
    const uint64_t mask = (1ull << 63) - 1;
    x &= mask;
    return ((x << k) | (x >> (63 - k))) & mask;
}

uint64_t vkpp_clear_signature(const uint32_t w[4], uint32_t width, uint32_t height)
{
    // Each product of a 32-bit word and a 31-bit factor stays below 2^63, so nothing is lost
    // before the rotation. The differing factors and rotations make the result depend on which
    // component holds a value, not just on the set of values.
    const uint64_t a = (uint64_t)w[0] * 0x7FFFFFFFull ^ rot63((uint64_t)w[1] * 0x7FFFFFEDull, 10) ^
                       rot63((uint64_t)w[2] * 0x7FFFFFC3ull, 21) ^
                       rot63((uint64_t)w[3] * 0x7FFFFFBBull, 31);
    const uint64_t b = rot63((uint64_t)width * 0x7FFFFFABull, 42) ^
                       rot63((uint64_t)height * 0x7FFFFF9Dull, 52);
    // The two halves cancel only when equal, and that case returns 1, so a signature is never 0.
    return a == b ? 1 : a ^ b;
}

uint8_t vkpp_zs_layout(uint8_t codes, uint8_t layout_kind)
{
    // The high nibble is the layout: writeback code 5 becomes 0x25 for kind 0 and 0x15 for kind 1.
    // Other kinds keep the byte as built.
    if (layout_kind == 0)
        return (uint8_t)((codes & 0x0F) | 2u << 4);
    if (layout_kind == 1)
        return (uint8_t)((codes & 0x0F) | 1u << 4);
    return codes;
}

void vkpp_write_zs(uint8_t *ext, uint32_t codes_at, uint32_t surface_at,
                   const vkp_meta_surface_desc *surface, uint32_t layer)
{
    // The layout code is set even when there is no layer array; the address and strides then stay
    // at the zeros the build left in the extension.
    ext[codes_at] = vkpp_zs_layout(ext[codes_at], surface->layout_kind);
    if (!surface->layers)
        return;
    // The index is used as given, so the layer array must reach at least to this layer.
    const vkp_meta_surface_layer &l = surface->layers[layer];
    put<uint64_t>(ext + surface_at, l.address);
    put<uint32_t>(ext + surface_at + 8, l.row_stride);
    put<uint32_t>(ext + surface_at + 12, l.layer_stride);
}

void vkpp_write_target_surface(uint8_t *t, vkp_format_id format,
                               const vkp_meta_surface_desc *surface, uint32_t layer)
{
    // Kind 1 maps to code 1, kind 2 to 12 and the rest to 2. The high nibble holds the sample
    // mode, sRGB and option bits from the build and must survive.
    const uint8_t code = surface->layout_kind == 1 ? 1 : surface->layout_kind == 2 ? 12 : 2;
    t[RT_LAYOUT] = (uint8_t)((t[RT_LAYOUT] & 0xF0) | code);
    if (!surface->layers)
        return;
    const vkp_meta_surface_layer &l = surface->layers[layer];
    if (surface->layout_kind == 2) {
        uint32_t block[3] = {};
        // The block size is rounded up from bits to whole bytes and turns the payload size into a
        // count of blocks: 4,096 bytes of 32-bit blocks give 1,024. A block size of 0 writes 0
        // instead of dividing by it.
        const uint32_t bytes = (vkp_format_plane1_block_size(format, 2, block) + 7) / 8;
        put<uint64_t>(t + RT_HEADER_ADDRESS, l.address);
        put<uint32_t>(t + RT_PAYLOAD, bytes ? (l.payload_size / bytes) & 0x1FFF : 0);
        uint32_t flags = 0;
        if (surface->layout_flags & (1u << 4))
            flags |= 1u << 17;
        if (surface->layout_flags & (1u << 1))
            flags |= 1u << 18;
        put<uint32_t>(t + RT_COMPRESSED_FLAGS, flags);
        put<uint64_t>(t + RT_ADDRESS, l.second_address);
    } else {
        put<uint64_t>(t + RT_ADDRESS, l.address);
        put<uint32_t>(t + RT_ROW_STRIDE, l.row_stride);
        put<uint32_t>(t + RT_LAYER_STRIDE, l.layer_stride);
    }
}

/* Target i's clear colour: its own, or that of the target it aliases,
 * packed for that target's format (zeros without a format). */
void vkpp_pack_clear(const vkp_meta_framebuffer_state *state,
                     const vkp_meta_framebuffer_desc *desc, uint32_t i, uint32_t packed[4])
{
    // If target 3 aliases target 1, both the colour and the format of target 1 are used, because
    // the two share tile storage and so must start from the same bits.
    const uint8_t alias = state->target_alias[i];
    const uint32_t from = alias == VKP_META_NO_TARGET ? i : alias & 7u;
    memset(packed, 0, 16);
    if (state->target_format[from])
        vkp_format_pack_clear_color(state->target_format[from], &desc->clear, from, packed);
}

} // namespace

void vkp_meta_framebuffer_pack_clears(const vkp_meta_framebuffer_state *state,
                                      vkp_meta_framebuffer_desc *desc)
{
    // Packing once here lets each layer write copy the words instead of converting the colours
    // again. The result fits only this state's formats and aliases, so it must be redone if the
    // clear colours change or the description is used with another state.
    for (uint32_t i = 0; i < 8; ++i) {
        if (i < state->target_count)
            vkpp_pack_clear(state, desc, i, desc->packed_clear[i]);
        else
            memset(desc->packed_clear[i], 0, sizeof(desc->packed_clear[i]));
    }
    desc->clears_packed = 1;
}

uint32_t vkp_meta_tile_budget(uint8_t (*targets)[VKP_FBD_TARGET_BYTES], uint32_t count,
                              uint32_t samples, uint8_t *header)
{
    // Pairs of tile code and pixels per tile, largest first, the code being the base-2 logarithm
    // of the pixel count. The first size that fits wins. With 4 samples and two 4-byte targets,
    // 256 pixels need 8,192 bytes and are refused; 128 pixels need 4,096 and are taken with code 7
    // and offsets 0 and 2,048.
    static const uint32_t sizes[][2] = { { 8, 256 }, { 7, 128 }, { 6, 64 }, { 5, 32 }, { 4, 16 } };
    for (const auto &size : sizes) {
        const uint64_t d = (uint64_t)samples * size[1];
        // At most 1,024 samples fit in a tile for one target, so 8 samples rule out 256 pixels and
        // start at 128.
        if (d > 1024)
            continue;
        uint64_t sum = 0;
        for (uint32_t i = 0; i < count && sum <= 8192; ++i) {
            uint8_t *t = targets[i];
            const uint16_t word = get<uint16_t>(t + RT_OFFSET);
            // Offsets are written on every attempt and a smaller tile overwrites them. For a
            // nonzero sample count the sum is a multiple of 16, so dropping its low four bits
            // loses nothing.
            put<uint16_t>(t + RT_OFFSET, (uint16_t)((word & 0x000F) | (sum & 0xFFF0)));
            const uint32_t code = t[RT_TILE_FORMAT] >> 2;
            // Codes 32 to 36 stand for 1, 2, 4, 8 and 16 bytes per sample; other codes are counted
            // as 4.
            const uint32_t bytes = code >= 32 && code <= 36 ? 1u << (code - 32) : 4;
            sum += d * bytes;
        }
        const uint64_t rounded = (sum + 1023) & ~(uint64_t)1023;
        // The usual limit is 4,096 bytes. Only the smallest tile may use up to 8,192, since there
        // is no smaller one to fall back to.
        if (rounded <= 4096 || (size[1] == 16 && rounded <= 8192)) {
            if (header) {
                uint32_t w = get<uint32_t>(header + HDR_WORD44);
                w = (w & ~(0xFu << 9) & ~(0xFFu << 24)) | size[0] << 9 |
                    (uint32_t)(rounded / 1024) << 24;
                put<uint32_t>(header + HDR_WORD44, w);
            }
            return 1;
        }
    }
    // No size fitted: the header is untouched, though the targets may hold offsets from the last
    // attempt.
    return 0;
}

void vkp_meta_framebuffer_set_samples(uint8_t *fbd, const vkp_meta_device_state *meta,
                                      uint32_t samples)
{
    const uint32_t code = vkp_sample_count_code(samples);
    const uint32_t pattern = vkp_sample_code_index(code);
    /* The widest tile whose samples fit the tile buffer's 1,024 per target
     * byte: 256 pixels up to 4 samples, then halving. */
    const uint32_t tile = samples < 5 ? 8 : samples < 9 ? 7 : samples < 17 ? 6 : samples < 33 ? 5 : 4;
    if (meta)
        put<uint64_t>(fbd + HDR_SAMPLE_POSITIONS, meta->sample_positions[pattern].gpu_va);
    const uint32_t w = get<uint32_t>(fbd + HDR_WORD44);
    const uint32_t chosen = w >> 9 & 0xFu;
    // The tile can shrink here but never grow, because the built size also reflects the targets'
    // storage. A built code of 7 stays 7 for 4 samples, whose own limit is 8, and drops to 6 for
    // 16 samples.
    const uint32_t size = chosen < tile ? chosen : tile;
    put<uint32_t>(fbd + HDR_WORD44, (w & ~0x3Fu & ~(0xFu << 9)) | pattern << 3 | code | size << 9);
}

uint32_t vkp_meta_tile_budget_check(const vkp_format_id *formats, uint32_t count,
                                    uint32_t samples)
{
    if (count > 8)
        return 0;
    // Scratch targets receive the offsets, and the null header makes this a pure yes-or-no query
    // with the same rules as the build.
    uint8_t targets[8][VKP_FBD_TARGET_BYTES] = {};
    for (uint32_t i = 0; i < count; ++i)
        vkp_format_set_target_codes(targets[i], formats[i]);
    return vkp_meta_tile_budget(targets, count, samples, nullptr);
}

void vkp_meta_framebuffer_build(vkp_meta_framebuffer_state *state,
                                const vkp_meta_device_state *meta, uint32_t count,
                                const vkp_meta_attachment_desc *colors,
                                const vkp_meta_attachment_desc *ds, uint32_t samples,
                                uint8_t crc_request)
{
    // Only trailing absent targets are dropped. Present, absent, present, absent gives n = 3, and
    // the gap at index 1 gets a disabled record so that later targets keep their index.
    uint32_t n = count > 8 ? 8 : count;
    while (n > 0 && !colors[n - 1].present)
        --n;

    state->no_resolve = 1;
    for (uint32_t i = 0; i < n; ++i)
        if (colors[i].resolve && colors[i].resolve_target != VKP_META_NO_TARGET)
            state->no_resolve = 0;
    // Cleared when an aspect is both stored and starts from a clear; that later sets bit 2 of the
    // extension's mode byte.
    state->keep_zs = !((ds->store == 0 && ds->load == VKP_LOAD_CLEAR) ||
                       (ds->stencil_store == 0 && ds->stencil_load == VKP_LOAD_CLEAR));
    state->stencil_discard = ds->stencil_load == VKP_LOAD_UNDEFINED;
    // These start as what the caller asked to store; vkpp_zs_codes then adjusts them to the
    // format, so later code must use the flags and not the store fields.
    uint8_t depth_written = ds->store == 0;
    uint8_t stencil_written = ds->stencil_store == 0;
    const zs_codes codes = vkpp_zs_codes(ds, &depth_written, &stencil_written);

    memset(state->header, 0, sizeof(state->header));
    const uint32_t code = vkp_sample_count_code(samples);
    const uint32_t pattern = vkp_sample_code_index(code);
    // The count is stored minus one, and zero targets are encoded like one, which matches the
    // single disabled record built below. The tile code stays 0 until the tile budget fills it in.
    put<uint32_t>(state->header + HDR_WORD44,
                  ((n ? n : 1) - 1) << 19 | pattern << 3 | code);
    if (meta)
        put<uint64_t>(state->header + HDR_SAMPLE_POSITIONS, meta->sample_positions[pattern].gpu_va);
    uint16_t depth_flags = codes.depth_format & 3u;
    if (depth_written)
        depth_flags |= HDR_DEPTH_WRITTEN_BIT;
    state->header[HDR_STENCIL_FLAGS] = stencil_written;

    memset(state->thread_storage, 0, sizeof(state->thread_storage));

    if (n == 0)
        vkpp_disabled_target(state->targets[0]);
    for (uint32_t i = 0; i < n; ++i) {
        if (colors[i].present)
            vkpp_enabled_target(state->targets[i], &colors[i], samples, meta);
        else
            vkpp_disabled_target(state->targets[i]);
    }

    state->target_count = n;
    uint32_t aliases = 0;
    for (uint32_t i = 0; i < 8; ++i) {
        // All eight entries are filled, so a lookup masked with 7 finds "no format" or "no target"
        // beyond n rather than values from an earlier build.
        state->target_format[i] = i < n ? colors[i].format : 0;
        state->target_resolve[i] = i < n ? colors[i].resolve_target : (uint8_t)VKP_META_NO_TARGET;
        state->target_alias[i] = i < n ? colors[i].tile_alias : (uint8_t)VKP_META_NO_TARGET;
        if (i < n && colors[i].tile_alias != VKP_META_NO_TARGET)
            ++aliases;
    }

    /* Aliasing targets come last and take the storage of the one they name. */
    (void)vkp_meta_tile_budget(state->targets, n - aliases, samples, state->header);
    // This has to follow the budget, which assigns the offsets being copied. With three targets of
    // which the last is an alias, the budget covers targets 0 and 1, and target 2 then takes over
    // the offset of the one it names.
    for (uint32_t i = n - aliases; i < n; ++i) {
        const uint8_t *from = state->targets[state->target_alias[i] & 7];
        const uint16_t mine = get<uint16_t>(state->targets[i] + RT_OFFSET);
        const uint16_t theirs = get<uint16_t>(from + RT_OFFSET);
        put<uint16_t>(state->targets[i] + RT_OFFSET,
                      (uint16_t)((mine & 0x000F) | (theirs & 0xFFF0)));
    }

    // Read back only after the budget has chosen the tile: CRCs are kept only for code 8, the
    // 256-pixel tile, whatever the caller requested.
    const uint32_t tile_code = get<uint32_t>(state->header + HDR_WORD44) >> 9 & 0xF;
    state->crc = crc_request && tile_code == 8;

    // A CRC needs the extension even without depth or stencil output. When none of the three
    // applies, the extension image is left as it was and the layer write does not read it.
    if (depth_written || stencil_written || state->crc) {
        depth_flags |= HDR_EXTENSION_BIT;
        memset(state->extension, 0, sizeof(state->extension));
        state->extension[EXT_DEPTH_CODES] = codes.depth_writeback & 0x0F;
        state->extension[EXT_STENCIL_CODES] = codes.stencil_writeback & 0x0F;
        const uint8_t zs_mode = vkpp_sample_mode(samples, ds);
        state->extension[EXT_ZS_MODE] = (uint8_t)(zs_mode | (state->keep_zs ? 0 : 1u << 2));
        state->extension[EXT_ZS_MODE2] = zs_mode;
    } else {
        depth_flags &= (uint16_t)~HDR_EXTENSION_BIT;
    }
    // Stored last because the extension bit depends on the CRC decision, which itself waits for
    // the tile size.
    put<uint16_t>(state->header + HDR_DEPTH_FLAGS, depth_flags);
}

const vkp_meta_surface_desc *vkp_meta_framebuffer_surface(const vkp_meta_framebuffer_state *state,
                                                          const vkp_meta_framebuffer_desc *desc,
                                                          uint32_t target)
{
    // A target that resolves is written to its resolve surface, so that surface takes the place of
    // the colour one for the address, layout and CRC entry.
    const uint8_t resolve = state->target_resolve[target & 7];
    return resolve == VKP_META_NO_TARGET ? &desc->colors[target & 7] : &desc->resolves[resolve & 7];
}

void vkp_meta_framebuffer_variant_requirements(const vkp_meta_device_state *meta,
                                               uint32_t variant, vkp_job_request *request)
{
    (void)meta;
    uint32_t bytes = 624, alignment = 128;
    if (variant == VKP_FB_VARIANT_HEAP) {
        bytes = 177104;
        alignment = 4096;
    } else if (variant == VKP_FB_VARIANT_JIT) {
        bytes = 1080;
    }
    // Size accumulates while alignment is only ever raised, so other users of the same request
    // keep what they asked for.
    request->gpu.size += bytes;
    if (request->gpu.alignment < alignment)
        request->gpu.alignment = alignment;
}

void vkp_meta_framebuffer_reserve(const vkp_meta_device_state *meta, uint32_t variant,
                                  vkp_job_request *request)
{
    if (request->gpu.alignment < 64)
        request->gpu.alignment = 64;
    // The share for the records common to all variants; the variant's own share is added on top.
    // The layer write later takes both from the same builder.
    request->gpu.size += 768;
    vkp_meta_framebuffer_variant_requirements(meta, variant, request);
}

void vkp_meta_framebuffer_variant_slots(const vkp_meta_framebuffer_state *state,
                                        const vkp_meta_device_state *meta,
                                        vkp_job_builder *builder, vkp_meta_framebuffer_out *out)
{
    (void)state;
    (void)meta;
    uint8_t *slots = take(builder, VKP_FB_SLOT_BYTES, 128);
    memset(slots, 0, VKP_FB_SLOT_BYTES);
    out->slots = address_of(slots);
    // The addresses in `out` double as CPU pointers, so descriptors can be patched through them.
    // The caller must already have filled in the FBD and thread storage addresses.
    uint8_t *fbd = reinterpret_cast<uint8_t *>((uintptr_t)out->fbd);
    put<uint64_t>(fbd + HDR_SLOTS, out->slots);
    // The three records lie 128 bytes apart, and their fbd_address field receives the thread
    // storage address, not that of the FBD.
    for (uint32_t i = 0; i < 3; ++i)
        put<uint64_t>(slots + 128 * i + offsetof(gpu_dcd, fbd_address), out->thread_storage);
}

namespace {

/* Tiler and heap descriptors of variants 1 and 2. */
void vkpp_tiler_descriptors(vkp_job_builder *builder, vkp_meta_framebuffer_out *out,
                            uint16_t level_mask)
{
    uint8_t *fbd = reinterpret_cast<uint8_t *>((uintptr_t)out->fbd);
    uint8_t *td = take(builder, sizeof(gpu_td), 64);
    memset(td, 0, sizeof(gpu_td));
    uint8_t *hd = take(builder, sizeof(gpu_hd), 64);
    memset(hd, 0, sizeof(gpu_hd));
    out->tiler_descriptor = address_of(td);
    out->heap_descriptor = address_of(hd);
    // The FBD already holds width and height minus one, so they are copied without another
    // subtraction. The FBD header must therefore be filled before this runs.
    put<uint16_t>(td + 12, get<uint16_t>(fbd + HDR_WIDTH));
    put<uint16_t>(td + 14, get<uint16_t>(fbd + HDR_HEIGHT));
    const uint32_t pattern = get<uint32_t>(fbd + HDR_WORD44) >> 3 & 7;
    // The mask takes the low 13 bits and the sample pattern the top three: mask 0x1000 with
    // pattern 2 gives 0x5000.
    put<uint16_t>(td + offsetof(gpu_td, level_mask_and_sample_pattern),
                  (uint16_t)((level_mask & 0x1FFF) | pattern << 13));
    put<uint64_t>(td + offsetof(gpu_td, heap_descriptor_pointer), out->heap_descriptor);
    // This closes the chain: the FBD points to the tiler descriptor, which points to the heap
    // descriptor.
    put<uint64_t>(fbd + HDR_TILER, out->tiler_descriptor);
}

} // namespace

void vkp_meta_framebuffer_variant_heap(const vkp_meta_framebuffer_state *state,
                                       const vkp_meta_device_state *meta,
                                       vkp_job_builder *builder, vkp_meta_framebuffer_out *out)
{
    vkp_meta_framebuffer_variant_slots(state, meta, builder, out);
    // Must precede the heap setup, since it allocates and zeroes the heap descriptor that is
    // filled in below.
    vkpp_tiler_descriptors(builder, out, 0x1000);
    uint8_t *heap = take(builder, VKP_FB_HEAP_BYTES, 4096);
    uint8_t *hd = reinterpret_cast<uint8_t *>((uintptr_t)out->heap_descriptor);
    put<uint32_t>(hd + offsetof(gpu_hd, heap_size), VKP_FB_HEAP_BYTES);
    put<uint64_t>(hd + offsetof(gpu_hd, heap_pointer), address_of(heap));
}

void vkp_meta_framebuffer_variant_jit(const vkp_meta_framebuffer_state *state,
                                      const vkp_meta_device_state *meta,
                                      vkp_job_builder *builder, vkp_meta_framebuffer_out *out)
{
    vkp_meta_framebuffer_variant_slots(state, meta, builder, out);
    // The heap descriptor stays zeroed here; the memory is asked for separately through the
    // request that the layer write puts in out->jit_request.
    vkpp_tiler_descriptors(builder, out, 0xA);
}

void vkp_meta_framebuffer_variant_none(const vkp_meta_framebuffer_state *state,
                                       const vkp_meta_device_state *meta,
                                       vkp_job_builder *builder, vkp_meta_framebuffer_out *out)
{
    (void)state;
    (void)meta;
    (void)builder;
    (void)out;
}

namespace {

/* What a write without a description reads in its place: no surface. */
const vkp_meta_surface_desc no_surface = {};

/* One layer's records. `desc` may be null only for a state without colour
 * targets: then the size and bounds are the ones given, the clears are 0,
 * the depth and stencil surfaces are absent and no CRC is written. */
void vkpp_framebuffer_write(const vkp_meta_framebuffer_state *state, const vkp_meta_device_state *meta,
                            const vkp_meta_framebuffer_desc *desc, uint32_t width, uint32_t height,
                            const uint32_t bounds[4], vkp_job_builder *builder, vkp_meta_framebuffer_out *out,
                            uint32_t layer, uint8_t crc_write, uint32_t crc_target)
{
    *out = vkp_meta_framebuffer_out{};
    uint8_t *fbd = take(builder, VKP_FBD_BLOCK_BYTES, 64);
    // The state is only read, so one state can serve many layers; everything specific to a layer
    // is patched into this copy.
    memcpy(fbd, state->header, VKP_FBD_HEADER_BYTES);
    uint8_t *tsd = take(builder, sizeof(state->thread_storage), 64);
    memcpy(tsd, state->thread_storage, sizeof(state->thread_storage));
    out->fbd = address_of(fbd);
    out->thread_storage = address_of(tsd);

    // Sizes are stored minus one in 16 bits, so 1,920 becomes 1,919 and a size must be at least 1.
    // The bounds below are stored as given.
    put<uint16_t>(fbd + HDR_WIDTH, (uint16_t)(width - 1));
    put<uint16_t>(fbd + HDR_HEIGHT, (uint16_t)(height - 1));
    for (uint32_t i = 0; i < 4; ++i) {
        put<uint16_t>(fbd + HDR_BOUNDS + 2 * i, (uint16_t)bounds[i]);
        out->bounds[i] = bounds[i];
    }
    uint32_t depth_bits = 0;
    if (desc)
        memcpy(&depth_bits, &desc->clear.depth, 4);
    put<uint32_t>(fbd + HDR_DEPTH_CLEAR, depth_bits);
    /* A stencil that is not loaded starts from a fixed value, so that tiles
     * never depend on what the application passed for it. */
    fbd[HDR_STENCIL_CLEAR] = state->stencil_discard ? 42 : desc ? (uint8_t)desc->clear.stencil : 0;

    const uint16_t depth_flags = get<uint16_t>(state->header + HDR_DEPTH_FLAGS);
    const bool extension = depth_flags & HDR_EXTENSION_BIT;
    const uint64_t n = state->target_count;
    if (extension) {
        uint8_t *ext = fbd + VKP_FBD_HEADER_BYTES;
        memcpy(ext, state->extension, VKP_FBD_EXTENSION_BYTES);
        if (depth_flags & HDR_DEPTH_WRITTEN_BIT)
            vkpp_write_zs(ext, EXT_DEPTH_CODES, EXT_DEPTH, desc ? &desc->depth : &no_surface, layer);
        if (state->header[HDR_STENCIL_FLAGS] & 1)
            vkpp_write_zs(ext, EXT_STENCIL_CODES, EXT_STENCIL, desc ? &desc->stencil : &no_surface, layer);
        // The CRC fields stay zero for layers at or beyond VKP_META_CRC_LAYERS, and out->crc_entry
        // is then not set.
        if (desc && crc_write && layer < VKP_META_CRC_LAYERS) {
            const vkp_meta_surface_desc *s = vkp_meta_framebuffer_surface(state, desc, crc_target);
            const vkp_meta_crc_entry *entry = &s->crc[layer];
            // The programmed address lies 8 bytes past the start of the entry; the caller gets the
            // entry itself through out->crc_entry.
            put<uint64_t>(ext + EXT_CRC_ADDRESS, entry->address + 8);
            put<uint32_t>(ext + EXT_CRC_STRIDE, entry->row_stride);
            // The target index goes into bits 3 to 5, leaving the sample mode and bit 2 alone:
            // target 2 adds 0x10.
            ext[EXT_ZS_MODE] = (uint8_t)((ext[EXT_ZS_MODE] & ~0x38u) | (crc_target & 7) << 3);
            out->crc_entry = entry;
            uint32_t w[4] = {};
            if (state->target_format[crc_target & 7])
                vkp_format_pack_clear_color(state->target_format[crc_target & 7], &desc->clear,
                                            crc_target & 7, w);
            // The signature covers the packed clear colour and the full width and height, not the
            // values minus one stored in the header.
            put<uint64_t>(ext + EXT_SIGNATURE, vkpp_clear_signature(w, width, height));
        }
    }

    // Without an extension the targets move up to follow the header directly, so their position
    // must come from the same flag that the tag below reports.
    uint8_t *targets = fbd + VKP_FBD_HEADER_BYTES + (extension ? VKP_FBD_EXTENSION_BYTES : 0);
    memcpy(targets, state->targets, (n ? n : 1) * VKP_FBD_TARGET_BYTES);
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t *t = targets + i * VKP_FBD_TARGET_BYTES;
        // Only stored targets have this bit, so a disabled or discarded one keeps its built layout
        // and gets no address. Its clear words are still written.
        if (t[RT_WRITEBACK] & 1)
            vkpp_write_target_surface(t, state->target_format[i],
                                      vkp_meta_framebuffer_surface(state, desc, i), layer);
        uint32_t packed[4];
        if (desc->clears_packed)
            memcpy(packed, desc->packed_clear[i], sizeof(packed));
        else
            vkpp_pack_clear(state, desc, i, packed);
        memcpy(t + RT_CLEAR, packed, sizeof(packed));
    }

    // The FBD is 64-byte aligned, which leaves the low six bits free for a tag: bit 0 is set, bit
    // 1 marks the extension and the target count minus one starts at bit 2. Three targets with an
    // extension give 1 | 2 | 8 = 0xB.
    out->tagged_fbd = out->fbd | 1u | (extension ? 2u : 0u) | ((n ? n : 1) - 1) << 2;

    // The variants run last because they read the size, the sample word and the addresses set
    // above and patch pointers into the finished FBD.
    switch (state->variant) {
    case VKP_FB_VARIANT_SLOTS:
        vkp_meta_framebuffer_variant_slots(state, meta, builder, out);
        break;
    case VKP_FB_VARIANT_HEAP:
        vkp_meta_framebuffer_variant_heap(state, meta, builder, out);
        break;
    case VKP_FB_VARIANT_JIT: {
        uint8_t *request = take(builder, VKP_JIT_REQUEST_BYTES, 64);
        jit_memory_region region = {};
        // Sizes the region at 80 MiB, with 64 pages committed at first and 32 more for each growth
        // on a page fault.
        region.size_in_bytes = 0x5000000;
        region.pages_to_initially_commit = 64;
        region.pages_to_grow_on_page_fault = 32;
        memcpy(request, &region, sizeof(region));
        // The builder's region value follows directly after the structure within the same request
        // block.
        put<uint64_t>(request + sizeof(region), builder->region);
        out->jit_request = request;
        vkp_meta_framebuffer_variant_jit(state, meta, builder, out);
        break;
    }
    case VKP_FB_VARIANT_NONE:
        vkp_meta_framebuffer_variant_none(state, meta, builder, out);
        break;
    default:
        break;
    }
}

} // namespace

void vkp_meta_framebuffer_write(const vkp_meta_framebuffer_state *state,
                                const vkp_meta_device_state *meta,
                                const vkp_meta_framebuffer_desc *desc, vkp_job_builder *builder,
                                vkp_meta_framebuffer_out *out, uint32_t layer,
                                uint8_t crc_write, uint32_t crc_target)
{
    // A description is required here; the bare variant below serves callers that have none.
    vkpp_framebuffer_write(state, meta, desc, desc->width, desc->height, desc->bounds, builder, out, layer,
                           crc_write, crc_target);
}

void vkp_meta_framebuffer_write_bare(const vkp_meta_framebuffer_state *state, const vkp_meta_device_state *meta,
                                     uint32_t width, uint32_t height, const uint32_t bounds[4],
                                     vkp_job_builder *builder, vkp_meta_framebuffer_out *out)
{
    if (state->target_count == 0) {
        vkpp_framebuffer_write(state, meta, nullptr, width, height, bounds, builder, out, 0, 0, 0);
        return;
    }
    /* Colour targets read their surfaces and clears from a description:
     * an empty one, as for any other write. */
    vkp_meta_framebuffer_desc desc;
    // Zeroing leaves the layer arrays null, so no surface address is written, and leaves
    // clears_packed at 0, so each target's clear is packed from an all-zero colour.
    memset(&desc, 0, sizeof(desc));
    desc.width = width;
    desc.height = height;
    memcpy(desc.bounds, bounds, sizeof(desc.bounds));
    vkpp_framebuffer_write(state, meta, &desc, width, height, bounds, builder, out, 0, 0, 0);
}
