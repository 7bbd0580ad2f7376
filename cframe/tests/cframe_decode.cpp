/* The descriptor decoder: field tables of the GPU formats, and the reads. */
#include "cframe/tests/cframe_decode.h"

#include <string.h>

namespace {

/* A field: `width` bits from bit `bit` of byte `byte`, little-endian. */
struct field {
    // Offset from the start of the pointer handed to get(), which is not always the start of a
    // block: the primitive table counts from byte 40 of its job.
    uint16_t byte;
    // May exceed 7. { 2, 10, 6 } starts ten bits after byte 2, so it is the top six bits of byte
    // 3, or bits 26..31 of the word at 0.
    uint8_t bit;
    uint8_t width;
};

// Gathers just the bytes the field touches into a 64-bit value, lowest address first, then shifts
// the field down to bit 0 and masks off its neighbours. Reading byte by byte makes the result
// independent of the alignment of p and of the host's byte order.
uint64_t get(const uint8_t *p, field f)
{
    // Rounds up to whole bytes, counted from f.byte. For { 0, 6, 3 } this is (6 + 3 + 7) / 8 = 2,
    // since the field takes the top two bits of byte 0 and the lowest bit of byte 1.
    const uint32_t bytes = (f.bit + f.width + 7u) / 8u;
    uint64_t lo = 0;
    for (uint32_t i = 0; i < bytes && i < 8; ++i)
        lo |= (uint64_t)p[f.byte + i] << (8 * i);
    uint64_t v = lo >> f.bit;
    if (bytes > 8) /* a field that reaches a ninth byte */
        v |= (uint64_t)p[f.byte + 8] << (64 - f.bit);
    // A 64-bit field returns early because shifting 1ull by 64 is undefined in C++.
    return f.width >= 64 ? v : v & ((1ull << f.width) - 1);
}

/* True when a byte of the block has a bit that no field covers. */
template <size_t N> bool unlisted(const uint8_t *p, uint32_t size, const field (&fields)[N])
{
    // Starts at zero, so a byte no field names must be zero in the block. The array bounds both
    // the block size and the furthest field byte at 256; the largest block checked here is the
    // tiler context with 192.
    uint8_t mask[256] = {};
    // Marks each field bit by bit, which handles fields that cross bytes or start past bit 7 by
    // carrying b / 8 into the byte index. Overlapping fields do no harm, as the bits are ORed.
    for (const field &f : fields)
        for (uint32_t b = f.bit; b < (uint32_t)f.bit + f.width; ++b)
            mask[f.byte + b / 8] |= (uint8_t)(1u << (b % 8));
    for (uint32_t i = 0; i < size; ++i)
        if (p[i] & ~mask[i])
            return true;
    return false;
}

/* ---- Framebuffer descriptor: parameter block (128 bytes) ---- */
enum {
    // Indices into params_fields, so the two lists must keep the same order and length. A name
    // added in the middle without its entry shifts every later field and still compiles.
    P_MODE0, P_MODE1, P_MODE2, P_SAMPLE_LOCATIONS, P_FRAME_SHADERS, P_WIDTH, P_HEIGHT, P_MIN_X, P_MIN_Y, P_MAX_X,
    P_MAX_Y, P_SAMPLES, P_PATTERN, P_TILE_SIZE, P_TARGETS, P_ALLOCATION, P_STENCIL_CLEAR, P_STENCIL_WRITE,
    P_DEPTH_YUV, P_DEPTH_WRITE, P_EXTENSION, P_CRC_D, P_CRC_B, P_CRC_READ, P_CRC_WRITE, P_DEPTH_CLEAR, P_TILER,
};
// Entries follow the enum above. Bytes 64..127 have no entry, so cframe_params_unlisted() reports
// any bit set there.
const field params_fields[] = {
    { 0, 0, 3 },   { 0, 3, 3 },   { 0, 6, 3 },   { 16, 0, 64 }, { 24, 0, 64 }, { 32, 0, 16 }, { 34, 0, 16 },
    { 36, 0, 16 }, { 38, 0, 16 }, { 40, 0, 16 }, { 42, 0, 16 }, { 44, 0, 3 },  { 44, 3, 3 },  { 45, 1, 4 },
    { 46, 3, 4 },  { 47, 0, 8 },  { 48, 0, 8 },  { 49, 0, 1 },  { 50, 0, 2 },  { 50, 2, 1 },  { 50, 5, 1 },
    { 51, 4, 1 },  { 51, 5, 1 },  { 51, 6, 1 },  { 51, 7, 1 },  { 52, 0, 32 }, { 56, 0, 64 },
};

/* ---- Extension (64 bytes) ---- */
enum {
    E_CRC_ADDRESS, E_CRC_STRIDE, E_DEPTH_FORMAT, E_DEPTH_LAYOUT, E_STORAGE, E_CLEAN, E_CRC_TARGET, E_COMPRESSED,
    E_STENCIL_FORMAT, E_STENCIL_LAYOUT, E_STENCIL_STORAGE, E_DEPTH_ADDRESS, E_DEPTH_ROW, E_DEPTH_SURFACE,
    E_STENCIL_ADDRESS, E_STENCIL_ROW, E_STENCIL_SURFACE, E_CRC_CLEAR, E_CRC_LAYER, E_CRC_63,
};
// The last three entries split one 64-bit word at byte 48: a value in bits 0..47, then bits 62 and
// 63 as single flags. Bits 48..61 stay uncovered and count as unlisted.
const field extension_fields[] = {
    { 0, 0, 64 },  { 8, 0, 32 },  { 12, 0, 4 },  { 12, 4, 4 },  { 13, 0, 2 },  { 13, 2, 1 },  { 13, 3, 3 },
    { 13, 6, 1 },  { 14, 0, 4 },  { 14, 4, 4 },  { 15, 0, 2 },  { 16, 0, 64 }, { 24, 0, 32 }, { 28, 0, 32 },
    { 32, 0, 64 }, { 40, 0, 32 }, { 44, 0, 32 }, { 48, 0, 48 }, { 55, 6, 1 },  { 55, 7, 1 },
};

/* ---- Render target (64 bytes) ---- */
enum {
    T_OFFSET, T_LOW2, T_PLANAR, T_TILE_FORMAT, T_ENABLED, T_WRITEBACK, T_LAYOUT, T_STORAGE, T_FORMAT_FLAG,
    T_LAYER_FLAG, T_SWIZZLE0, T_SWIZZLE1, T_SWIZZLE2, T_SWIZZLE3, T_CLEAN, T_YUV, T_PLANE0, T_PLANE1, T_SURFACE,
    T_ROW_STRIDE, T_SURFACE_STRIDE, T_CLEAR0, T_CLEAR1, T_CLEAR2, T_CLEAR3,
};
// The first entry starts at bit 4, so the low four bits of byte 0 are uncovered and must be zero.
// The four swizzle entries are consecutive three-bit groups in bytes 6 and 7; the third one, { 6,
// 6, 3 }, takes its top bit from byte 7.
const field target_fields[] = {
    { 0, 4, 12 },  { 2, 0, 3 },   { 3, 0, 1 },   { 3, 2, 6 },   { 4, 0, 1 },   { 4, 3, 5 },   { 5, 0, 4 },
    { 5, 4, 2 },   { 5, 6, 1 },   { 5, 7, 1 },   { 6, 0, 3 },   { 6, 3, 3 },   { 6, 6, 3 },   { 7, 1, 3 },
    { 7, 7, 1 },   { 10, 0, 13 }, { 16, 0, 64 }, { 24, 0, 64 }, { 32, 0, 64 }, { 40, 0, 32 }, { 44, 0, 32 },
    { 48, 0, 32 }, { 52, 0, 32 }, { 56, 0, 32 }, { 60, 0, 32 },
};

/* ---- Fragment job (64 bytes) ---- */
const field fragment_fields[] = {
    { 0, 0, 64 },  { 8, 0, 64 },  /* status, the GPU's */
    { 16, 0, 8 },  { 17, 0, 8 },  { 18, 0, 16 }, { 20, 0, 16 }, { 22, 0, 16 }, { 24, 0, 64 },
    { 32, 0, 16 }, { 34, 0, 16 }, { 36, 0, 16 }, { 38, 0, 15 }, { 39, 7, 1 },  { 40, 0, 64 },
    { 48, 0, 64 }, { 56, 0, 9 },
};

/* ---- Tiler context (192 bytes), heap (32), local storage (48) ---- */
const field context_fields[] = { { 0, 0, 64 }, { 8, 0, 13 }, { 9, 5, 3 }, { 12, 0, 16 }, { 14, 0, 16 }, { 24, 0, 64 } };
// Bytes 0..3 have no entry, so a nonzero first word makes the heap unlisted.
const field heap_fields[] = { { 4, 0, 32 }, { 8, 0, 64 }, { 16, 0, 64 }, { 24, 0, 64 } };
const field storage_fields[] = { { 0, 0, 32 }, { 4, 0, 5 }, { 4, 5, 2 }, { 5, 0, 5 }, { 8, 0, 64 }, { 16, 0, 64 } };

// For fields of at most 32 bits: a wider one would lose its upper half in the cast, which is why
// addresses go through get() directly. The index is an int so that callers can step through
// neighbouring entries, as in P_MODE0 + i.
inline uint32_t u32(const uint8_t *p, const field *fields, int i)
{
    return (uint32_t)get(p, fields[i]);
}

} // namespace

// Copies raw field values and judges none of them. Names ending in _m1 keep the stored value, so a
// width of 1920 reads as 1919. Stray bits are a separate question, answered by
// cframe_params_unlisted().
void cframe_decode_params(const uint8_t *p, cframe_dec_params *o)
{
    const field *f = params_fields;
    // Relies on P_MODE0 to P_MODE2 being consecutive, both in the enum and in the table.
    for (int i = 0; i < 3; ++i)
        o->pass_mode[i] = u32(p, f, P_MODE0 + i);
    o->sample_locations = get(p, f[P_SAMPLE_LOCATIONS]);
    o->frame_shaders = get(p, f[P_FRAME_SHADERS]);
    o->width_m1 = u32(p, f, P_WIDTH);
    o->height_m1 = u32(p, f, P_HEIGHT);
    o->bound_min_x = u32(p, f, P_MIN_X);
    o->bound_min_y = u32(p, f, P_MIN_Y);
    o->bound_max_x = u32(p, f, P_MAX_X);
    o->bound_max_y = u32(p, f, P_MAX_Y);
    o->sample_count_code = u32(p, f, P_SAMPLES);
    o->sample_pattern = u32(p, f, P_PATTERN);
    o->tile_size_code = u32(p, f, P_TILE_SIZE);
    o->target_count_m1 = u32(p, f, P_TARGETS);
    o->colour_buffer_kib = u32(p, f, P_ALLOCATION);
    o->stencil_clear = u32(p, f, P_STENCIL_CLEAR);
    o->stencil_write = u32(p, f, P_STENCIL_WRITE);
    o->depth_yuv_kind = u32(p, f, P_DEPTH_YUV);
    o->depth_write = u32(p, f, P_DEPTH_WRITE);
    o->extension_present = u32(p, f, P_EXTENSION);
    o->crc_flag_d = u32(p, f, P_CRC_D);
    o->crc_flag_b = u32(p, f, P_CRC_B);
    o->crc_read = u32(p, f, P_CRC_READ);
    o->crc_write = u32(p, f, P_CRC_WRITE);
    o->depth_clear = u32(p, f, P_DEPTH_CLEAR);
    o->tiler_context = get(p, f[P_TILER]);
}

void cframe_decode_extension(const uint8_t *e, cframe_dec_extension *o)
{
    const field *f = extension_fields;
    o->crc_address = get(e, f[E_CRC_ADDRESS]);
    o->crc_row_stride = u32(e, f, E_CRC_STRIDE);
    o->depth_format = u32(e, f, E_DEPTH_FORMAT);
    o->depth_layout = u32(e, f, E_DEPTH_LAYOUT);
    o->sample_storage = u32(e, f, E_STORAGE);
    o->ds_clean_write = u32(e, f, E_CLEAN);
    o->crc_target = u32(e, f, E_CRC_TARGET);
    o->depth_compressed = u32(e, f, E_COMPRESSED);
    o->stencil_format = u32(e, f, E_STENCIL_FORMAT);
    o->stencil_layout = u32(e, f, E_STENCIL_LAYOUT);
    o->stencil_sample_storage = u32(e, f, E_STENCIL_STORAGE);
    o->depth_address = get(e, f[E_DEPTH_ADDRESS]);
    o->depth_row_stride = u32(e, f, E_DEPTH_ROW);
    o->depth_surface_stride = u32(e, f, E_DEPTH_SURFACE);
    o->stencil_address = get(e, f[E_STENCIL_ADDRESS]);
    o->stencil_row_stride = u32(e, f, E_STENCIL_ROW);
    o->stencil_surface_stride = u32(e, f, E_STENCIL_SURFACE);
    o->crc_clear = get(e, f[E_CRC_CLEAR]);
    o->crc_layer_flag = u32(e, f, E_CRC_LAYER);
    o->crc_control_bit63 = u32(e, f, E_CRC_63);
}

void cframe_decode_target(const uint8_t *t, cframe_dec_target *o)
{
    const field *f = target_fields;
    // The field holds the offset in units of 16 bytes. Bytes 0x40 0x01 give 0x14 in bits 4..15,
    // and times 16 that is 0x140, or 320 bytes.
    o->tile_offset = u32(t, f, T_OFFSET) * 16;
    o->low_bits_2 = u32(t, f, T_LOW2);
    o->planar = u32(t, f, T_PLANAR);
    o->tile_format = u32(t, f, T_TILE_FORMAT);
    o->enabled = u32(t, f, T_ENABLED);
    o->writeback_format = u32(t, f, T_WRITEBACK);
    o->writeback_layout = u32(t, f, T_LAYOUT);
    o->sample_storage = u32(t, f, T_STORAGE);
    o->format_flag = u32(t, f, T_FORMAT_FLAG);
    o->layer_flag = u32(t, f, T_LAYER_FLAG);
    for (int c = 0; c < 4; ++c)
        o->swizzle[c] = u32(t, f, T_SWIZZLE0 + c);
    o->clean_write = u32(t, f, T_CLEAN);
    o->yuv_control = u32(t, f, T_YUV);
    o->plane0 = get(t, f[T_PLANE0]);
    o->plane1 = get(t, f[T_PLANE1]);
    o->surface = get(t, f[T_SURFACE]);
    o->row_stride = u32(t, f, T_ROW_STRIDE);
    o->surface_stride = u32(t, f, T_SURFACE_STRIDE);
    for (int w = 0; w < 4; ++w)
        o->clear[w] = u32(t, f, T_CLEAR0 + w);
}

bool cframe_params_unlisted(const uint8_t *p)
{
    return unlisted(p, 128, params_fields);
}

bool cframe_extension_unlisted(const uint8_t *e)
{
    return unlisted(e, 64, extension_fields);
}

bool cframe_target_unlisted(const uint8_t *t)
{
    return unlisted(t, 64, target_fields);
}

// Splits the tagged word into flags and address, then walks the blocks that lie one after another
// in memory. The output is reset first because the unlisted string is only appended to. For
// example, 0x10007 means valid, with an extension and two targets: parameters at 0x10000,
// extension at 0x10080, targets at 0x100C0 and 0x10100.
bool cframe_decode_fbd(uint64_t tagged, cframe_dec_fbd *o)
{
    *o = cframe_dec_fbd();
    o->tag_valid = tagged & 1u;
    // Returns before any memory is read; the output then holds its reset values.
    if (!o->tag_valid)
        return false;
    o->tag_extension = (tagged >> 1) & 1u;
    // Four bits plus one give 1 to 16, which is exactly the room in targets[].
    o->tag_target_count = (uint32_t)((tagged >> 2) & 15u) + 1;
    // The tag lives in the low six bits, which a 64-byte aligned address leaves free.
    o->address = tagged & ~63ull;
    // The address is dereferenced as it stands, so it must be readable in this process for 128
    // bytes, plus 64 for an extension and 64 for each target.
    const uint8_t *d = reinterpret_cast<const uint8_t *>((uintptr_t)o->address);
    cframe_decode_params(d, &o->params);
    if (cframe_params_unlisted(d))
        o->unlisted += "params,";
    const uint8_t *t = d + 128;
    // The tag alone decides the layout. extension_present and target_count_m1 from the parameter
    // block are decoded but not consulted, so a disagreement between them and the tag stays
    // visible to the caller.
    if (o->tag_extension) {
        cframe_decode_extension(t, &o->extension);
        if (cframe_extension_unlisted(t))
            o->unlisted += "extension,";
        t += 64;
    }
    for (uint32_t n = 0; n < o->tag_target_count; ++n, t += 64) {
        cframe_decode_target(t, &o->targets[n]);
        if (cframe_target_unlisted(t))
            o->unlisted += "target " + std::to_string(n) + ",";
    }
    // True means the word was valid and the blocks were read. Stray bits do not change the result;
    // they show in the unlisted string, where each name ends with a comma, as in "params,target
    // 1,".
    return true;
}

void cframe_decode_fragment_job(const uint8_t *j, cframe_dec_fragment_job *o)
{
    const field *f = fragment_fields;
    // Plain positions in fragment_fields: entries 0 and 1 are the status words, so the type is
    // entry 2. Those two are listed only so that a status written by the GPU does not count as
    // unlisted.
    o->type = u32(j, f, 2);
    o->barrier = j[17] & 1u;
    o->index = u32(j, f, 4);
    o->dependency[0] = u32(j, f, 5);
    o->dependency[1] = u32(j, f, 6);
    o->next = get(j, f[7]);
    o->tile_min_x = u32(j, f, 8);
    o->tile_min_y = u32(j, f, 9);
    o->tile_max_x = u32(j, f, 10);
    o->tile_max_y = u32(j, f, 11);
    o->map_enabled = u32(j, f, 12);
    o->descriptor = get(j, f[13]);
    o->map_address = get(j, f[14]);
    o->map_row_stride = u32(j, f, 15);
    o->unlisted = unlisted(j, 64, fragment_fields);
}

void cframe_decode_tiler_context(const uint8_t *c, cframe_dec_tiler_context *o)
{
    const field *f = context_fields;
    o->polygon_list = get(c, f[0]);
    o->hierarchy_mask = u32(c, f, 1);
    o->sample_pattern = u32(c, f, 2);
    o->width_m1 = u32(c, f, 3);
    o->height_m1 = u32(c, f, 4);
    o->heap = get(c, f[5]);
    o->unlisted = unlisted(c, 192, context_fields);
}

void cframe_decode_tiler_heap(const uint8_t *h, cframe_dec_tiler_heap *o)
{
    const field *f = heap_fields;
    o->size = u32(h, f, 0);
    o->base = get(h, f[1]);
    o->bottom = get(h, f[2]);
    o->top = get(h, f[3]);
    o->unlisted = unlisted(h, 32, heap_fields);
}

void cframe_decode_local_storage(const uint8_t *d, cframe_dec_local_storage *o)
{
    const field *f = storage_fields;
    o->size_class = u32(d, f, 0);
    o->wls_instances = u32(d, f, 1);
    o->wls_size_base = u32(d, f, 2);
    o->wls_size_scale = u32(d, f, 3);
    o->tls = get(d, f[4]);
    o->wls = get(d, f[5]);
    o->unlisted = unlisted(d, 48, storage_fields);
}

namespace {

/* ---- Blend descriptor (16 bytes) ---- */
enum { B_READS, B_ENABLE, B_SRGB, B_ROUND, B_CONSTANT, B_MODE, B_WORD3, B_RGB, B_ALPHA, B_MASK };
const field blend_common_fields[] = {
    { 0, 0, 1 }, { 1, 1, 1 }, { 1, 2, 1 }, { 1, 3, 1 }, { 2, 0, 16 }, { 8, 0, 2 }, { 12, 0, 32 },
};
// Positions 0 to 6 repeat the common table so that B_RGB, B_ALPHA and B_MASK land on 7, 8 and 9.
// The repeated entries are also needed by unlisted(), which sees one table at a time.
const field blend_fixed_fields[] = {
    { 0, 0, 1 }, { 1, 1, 1 }, { 1, 2, 1 }, { 1, 3, 1 },  { 2, 0, 16 }, { 8, 0, 2 },
    { 12, 0, 32 }, { 4, 0, 12 }, { 5, 4, 12 }, { 7, 4, 4 }, { 8, 3, 2 }, { 10, 0, 4 },
};
// Has no entry for bytes 4..7, so in blend shader mode any bit set in word 1 is reported.
const field blend_shader_fields[] = {
    { 0, 0, 1 }, { 1, 1, 1 }, { 1, 2, 1 }, { 1, 3, 1 }, { 2, 0, 16 }, { 8, 0, 2 }, { 12, 0, 32 }, { 8, 3, 29 },
};

} // namespace

void cframe_decode_blend(const uint8_t *d, cframe_dec_blend *out)
{
    *out = {};
    const field *f = blend_common_fields;
    out->reads_destination = (uint32_t)get(d, f[B_READS]);
    out->enabled = (uint32_t)get(d, f[B_ENABLE]);
    out->srgb = (uint32_t)get(d, f[B_SRGB]);
    out->round = (uint32_t)get(d, f[B_ROUND]);
    out->constant = (uint32_t)get(d, f[B_CONSTANT]);
    out->mode = (uint32_t)get(d, f[B_MODE]);
    out->word3 = (uint32_t)get(d, f[B_WORD3]);
    // The mode decides how word 2 is read, so it is decoded first from the common table. Fields
    // belonging to the other reading keep the zero from the reset above.
    if (out->mode == 0) {
        // The address shares word 2 with the mode, so only bits 3..31 are stored. Shifting back
        // restores its place: 0x1238 is read as 0x247 and becomes 0x1238 again.
        out->return_address = (uint32_t)get(d, blend_shader_fields[7]) << 3;
        out->unlisted = unlisted(d, 16, blend_shader_fields);
        return;
    }
    out->rgb_function = (uint32_t)get(d, blend_fixed_fields[B_RGB]);
    out->alpha_function = (uint32_t)get(d, blend_fixed_fields[B_ALPHA]);
    out->mask = (uint32_t)get(d, blend_fixed_fields[B_MASK]);
    // Entries 10 and 11 have no enum names. With word 2 equal to 0x0003001A, the mode is 2,
    // components_m1 is 3 and target_index is 3.
    out->components_m1 = (uint32_t)get(d, blend_fixed_fields[10]);
    out->target_index = (uint32_t)get(d, blend_fixed_fields[11]);
    out->unlisted = unlisted(d, 16, blend_fixed_fields);
}

/* ---- Shader jobs ---- */

namespace {

enum { H_TYPE, H_FLAGS, H_INDEX, H_DEP0, H_DEP1, H_NEXT };
const field header_fields[] = {
    { 16, 0, 8 }, { 17, 0, 8 }, { 18, 0, 16 }, { 20, 0, 16 }, { 22, 0, 16 }, { 24, 0, 64 },
};

enum { I_WORD, I_SY, I_SZ, I_WX, I_WY, I_WZ, I_SPLIT, I_TASK };
// Offsets count from the start of the job. The u16 at 36 packs 5, 5 and 6 bits: 0x1462 gives
// shifts of 2, 3 and 5. The u16 at 38 packs 6, 6 and 4.
const field invocation_fields[] = {
    { 32, 0, 32 }, { 36, 0, 5 }, { 36, 5, 5 }, { 36, 10, 6 }, { 38, 0, 6 }, { 38, 6, 6 }, { 38, 12, 4 },
    { 40, 26, 6 },
};

enum { R_MODE, R_INDEX, R_POINT, R_PRIMID, R_SECOND, R_RESTART, R_TASK, R_BASE, R_RESTART_INDEX, R_COUNT, R_INDICES };
const field primitive_fields[] = {
    { 0, 0, 8 },  { 1, 0, 3 },  { 1, 3, 2 },  { 1, 5, 2 },  { 2, 2, 1 },  { 2, 3, 2 },
    { 2, 10, 6 }, { 4, 0, 32 }, { 8, 0, 32 }, { 12, 0, 32 }, { 16, 0, 64 },
};

enum {
    D_FRAGMENT, D_ALWAYS, D_DEPTH, D_BIT11, D_RASTER_A, D_RASTER_B, D_RASTER_C, D_INSTANCED, D_FRAGMENT_PAD,
    D_FIRST, D_TAIL, D_POSITION, D_UNIFORMS, D_TEXTURES, D_SAMPLERS, D_PUSH, D_SHADER, D_ATTR_BUFFERS, D_ATTRS,
    D_VARY_BUFFERS, D_VARYS, D_VIEWPORT, D_OCCLUSION, D_STORAGE,
};
// The first seven entries together cover bits 0..15 of word 0. Bytes 12..15 and 120..127 have none
// and must be zero.
const field draw_fields[] = {
    { 0, 0, 1 },   { 0, 1, 1 },   { 0, 3, 2 },   { 0, 11, 1 },  { 0, 2, 1 },   { 0, 5, 6 },
    { 0, 12, 4 },  { 2, 0, 8 },   { 3, 0, 8 },   { 4, 0, 32 },  { 8, 0, 32 },  { 16, 0, 64 },
    { 24, 0, 64 }, { 32, 0, 64 }, { 40, 0, 64 }, { 48, 0, 64 }, { 56, 0, 64 }, { 64, 0, 64 },
    { 72, 0, 64 }, { 80, 0, 64 }, { 88, 0, 64 }, { 96, 0, 64 }, { 104, 0, 64 }, { 112, 0, 64 },
};

} // namespace

void cframe_decode_job_header(const uint8_t *j, cframe_dec_job_header *o)
{
    const field *f = header_fields;
    o->type_byte = u32(j, f, H_TYPE);
    // Bit 0 of the type byte is not part of the code: 0x13 gives code 9.
    o->type_code = o->type_byte >> 1;
    o->flags = u32(j, f, H_FLAGS);
    o->index = u32(j, f, H_INDEX);
    o->dependency[0] = u32(j, f, H_DEP0);
    o->dependency[1] = u32(j, f, H_DEP1);
    o->next = get(j, f[H_NEXT]);
    o->status_written = false;
    for (uint32_t i = 0; i < 16; ++i)
        o->status_written |= j[i] != 0;
}

void cframe_decode_invocation(const uint8_t *j, cframe_dec_invocation *o)
{
    const field *f = invocation_fields;
    o->word = u32(j, f, I_WORD);
    o->size_y_shift = u32(j, f, I_SY);
    o->size_z_shift = u32(j, f, I_SZ);
    o->wg_x_shift = u32(j, f, I_WX);
    o->wg_y_shift = u32(j, f, I_WY);
    o->wg_z_shift = u32(j, f, I_WZ);
    o->split = u32(j, f, I_SPLIT);
}

// Reads the same bits as task_split in cframe_decode_primitive(), but without decoding the rest of
// the primitive record.
uint32_t cframe_decode_task_split(const uint8_t *j)
{
    return u32(j, invocation_fields, I_TASK);
}

void cframe_decode_primitive(const uint8_t *j, cframe_dec_primitive *o)
{
    const uint8_t *p = j + 40;
    const field *f = primitive_fields;
    o->draw_mode = u32(p, f, R_MODE);
    o->index_type = u32(p, f, R_INDEX);
    o->point_size_format = u32(p, f, R_POINT);
    o->primitive_index = u32(p, f, R_PRIMID);
    o->second_shader = u32(p, f, R_SECOND);
    o->restart_mode = u32(p, f, R_RESTART);
    o->task_split = u32(p, f, R_TASK);
    o->base_vertex = u32(p, f, R_BASE);
    o->restart_index = u32(p, f, R_RESTART_INDEX);
    o->index_count_m1 = u32(p, f, R_COUNT);
    o->indices = get(p, f[R_INDICES]);
    o->unlisted = unlisted(p, 24, primitive_fields);
}

void cframe_decode_draw(const uint8_t *d, cframe_dec_draw *o)
{
    const field *f = draw_fields;
    o->fragment = u32(d, f, D_FRAGMENT);
    o->always = u32(d, f, D_ALWAYS);
    o->depth_bits = u32(d, f, D_DEPTH);
    o->bit11 = u32(d, f, D_BIT11);
    // Puts the three pieces back at their own bit positions, so the result compares directly with
    // word 0 masked by 0xF7E4. Pieces of 1, 3 and 2 give 4 | 0x60 | 0x2000 = 0x2064.
    o->raster_bits = u32(d, f, D_RASTER_A) << 2 | u32(d, f, D_RASTER_B) << 5 | u32(d, f, D_RASTER_C) << 12;
    o->instanced_padded = u32(d, f, D_INSTANCED);
    o->fragment_padded = u32(d, f, D_FRAGMENT_PAD);
    o->first_vertex = u32(d, f, D_FIRST);
    o->raster_tail = u32(d, f, D_TAIL);
    o->position = get(d, f[D_POSITION]);
    o->uniform_buffers = get(d, f[D_UNIFORMS]);
    o->textures = get(d, f[D_TEXTURES]);
    o->samplers = get(d, f[D_SAMPLERS]);
    o->push = get(d, f[D_PUSH]);
    o->shader = get(d, f[D_SHADER]);
    o->attribute_buffers = get(d, f[D_ATTR_BUFFERS]);
    o->attributes = get(d, f[D_ATTRS]);
    o->varying_buffers = get(d, f[D_VARY_BUFFERS]);
    o->varyings = get(d, f[D_VARYS]);
    o->viewport = get(d, f[D_VIEWPORT]);
    o->occlusion = get(d, f[D_OCCLUSION]);
    o->thread_storage = get(d, f[D_STORAGE]);
    o->unlisted = unlisted(d, 128, draw_fields);
}

void cframe_decode_attribute(const uint8_t *d, cframe_dec_attribute *o)
{
    // The first three fields fill all 32 bits of word 0 and the last fills word 1, so no bit can
    // be unlisted.
    const field fields[] = { { 0, 0, 9 }, { 1, 1, 1 }, { 1, 2, 22 }, { 4, 0, 32 } };
    o->buffer = (uint32_t)get(d, fields[0]);
    o->flag = (uint32_t)get(d, fields[1]);
    o->format = (uint32_t)get(d, fields[2]);
    o->offset = (uint32_t)get(d, fields[3]);
}

void cframe_decode_buffer(const uint8_t *d, cframe_dec_buffer *o)
{
    // The last three entries overlap the address field on purpose: they are bits 8..15, 16..22 and
    // 23 of the same word. Both readings are filled in every time, and the caller picks the one
    // that applies.
    const field fields[] = { { 0, 0, 6 }, { 0, 6, 50 }, { 7, 0, 8 }, { 8, 0, 32 }, { 12, 0, 32 },
                             { 1, 0, 8 }, { 2, 0, 7 },  { 2, 7, 1 } };
    o->type = (uint32_t)get(d, fields[0]);
    // Shifting by 6 puts the address back in place after the type bits. A first word of 0x12345641
    // gives type 1 and address 0x12345640; read as a token it gives kind 0x56 and slot 0x34.
    o->address = get(d, fields[1]) << 6;
    o->top_byte = (uint32_t)get(d, fields[2]);
    o->stride = (uint32_t)get(d, fields[3]);
    o->size = (uint32_t)get(d, fields[4]);
    o->token_kind = (uint32_t)get(d, fields[5]);
    o->token_slot = (uint32_t)get(d, fields[6]);
    o->token_single = (uint32_t)get(d, fields[7]);
}

// The low 12 bits hold the unit count minus one, the rest the address divided by 16. 0x123400F
// gives 16 units at 0x12340. A count of zero cannot be expressed, so an all-zero entry decodes as
// one unit at address 0.
void cframe_decode_uniform_entry(uint64_t entry, uint64_t *address, uint32_t *units)
{
    *units = (uint32_t)(entry & 0xFFFu) + 1;
    *address = (entry >> 12) << 4;
}
