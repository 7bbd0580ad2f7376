/* Render-target formats: the codes the render-target descriptors need for
 * an attachment's pixel-format word, and the small queries over them. */
#include "cframe/src/zuno_cframe_priv.h"

#include <string.h>

namespace {

struct target_row {
    // A row with compressed_only set is handed out only when the format word's layout is CFB; in
    // any other layout cframep_target_row treats its id as unknown.
    uint8_t id, writeback, tile, planar, compressed_only;
};

const target_row cframep_target_rows[] = {
#define CFRAME_TARGET_ROW(id, wb, tile, planar, cfb) { id, wb, tile, planar, cfb },
#include "cframe/src/zuno_cframe_target_format_rows.def"
#undef CFRAME_TARGET_ROW
};

// One low byte of a native format word and its four selectors. Selector i names the component that
// reads source i, and a selector of 4 or more names none.
struct swizzle_row {
    uint8_t byte;
    uint8_t selectors[4];
};

const swizzle_row cframep_swizzle_rows[] = {
#define CFRAME_SWIZZLE_ROW(byte, s0, s1, s2, s3) { byte, { s0, s1, s2, s3 } },
#include "cframe/src/zuno_cframe_swizzle_rows.def"
#undef CFRAME_SWIZZLE_ROW
};

/* Writeback element sizes by code; codes no format uses are 0. */
const uint16_t cframep_element_sizes[30] = {
    1, 2, 3, 4, 6, 8, 12, 16, 0, 32, 48, 64, 96, 128, 192, 256,
    1, 2, 3, 4, 2, 2, 2, 0, 4, 4, 0, 0, 2, 2,
};

/* Compressible ids (swizzle or low selectors permitting). */
const uint8_t cframep_compressible_ids[] = { 64, 65, 67, 71, 73, 131, 139, 147, 155,
                                             163, 171, 179, 186, 187, 195, 203, 211, 219 };
// These ids count as compressible only when the caller passes planar as true, which comes from the
// id's target row.
const uint8_t cframep_compressible_planar_ids[] = { 36, 38, 46, 47 };

bool cframep_in(const uint8_t *ids, size_t n, uint32_t id)
{
    for (size_t i = 0; i < n; ++i)
        if (ids[i] == id)
            return true;
    return false;
}

bool cframep_compressible_id(uint32_t id, bool planar)
{
    return cframep_in(cframep_compressible_ids, ARRAY_SIZE(cframep_compressible_ids), id) ||
           (planar && cframep_in(cframep_compressible_planar_ids, ARRAY_SIZE(cframep_compressible_planar_ids), id));
}

// The first row with the id decides. Null means either that no row has it or that the row is for
// compressed layouts only, and the caller handles both alike.
const target_row *cframep_target_row(uint32_t id, uint32_t layout)
{
    for (const target_row &r : cframep_target_rows)
        if (r.id == id)
            return r.compressed_only && layout != COBJ_LAYOUT_CFB ? nullptr : &r;
    return nullptr;
}

/* The fixed swizzles of the permuted bytes 226..229: true when the id has
 * one (it is then final). */
bool cframep_swizzle_stop(cframe_target_format *record, uint32_t id)
{
    switch (id) {
    // Only components 0 and 3 are written. The others keep the 4 that compute_swizzle put there
    // before calling.
    case 5: case 6: case 24: case 25:
        record->swizzle[0] = 0;
        record->swizzle[1] = 3;
        return true;
    case 26:
        record->swizzle[0] = 3;
        return true;
    case 163:
        record->swizzle[0] = 0;
        return true;
    default:
        return false;
    }
}

} // namespace

// Fills swizzle[c] with the index of the source that component c reads, or 4 where none is named.
// It reads record->format, so the format must be stored first.
void cframe_target_format_compute_swizzle(cframe_target_format *record)
{
    const uint64_t w = record->format;
    if (cobj_format_is_yuv(w)) {
        for (uint32_t c = 0; c < 4; ++c)
            record->swizzle[c] = c;
        return;
    }
    // Every path below writes only the components it names, so this preset is what the rest end up
    // with.
    for (uint32_t c = 0; c < 4; ++c)
        record->swizzle[c] = 4;
    if (cobj_format_kind(w) != COBJ_KIND_NATIVE) {
        // The low 12 bits hold four 3-bit selectors, and the loop inverts them. For low bits 0x60A
        // the selectors are 2, 1, 0, 3, which gives swizzle[2] = 0, swizzle[1] = 1, swizzle[0] = 2
        // and swizzle[3] = 3. Selectors above 3 are skipped, and if two name the same component
        // the later one stays.
        for (uint32_t i = 0; i < 4; ++i) {
            uint32_t s = (uint32_t)(w >> (3 * i)) & 7u;
            if (s < 4)
                record->swizzle[s] = i;
        }
        return;
    }
    const uint32_t byte = (uint32_t)w & 0xFFu;
    const uint32_t id = cobj_format_id(w);
    // Without a fixed swizzle for the id, the passes leave { 3, 4, 4, 4 } for byte 226, { 2, 4, 4,
    // 4 } for 227, { 2, 4, 4, 3 } for 228 and { 4, 4, 4, 3 } for 229. Later passes overwrite
    // swizzle[0], so the last index written counts.
    if (byte >= 226 && byte <= 229) {
        for (uint32_t i = 0; i < 4; ++i) {
            // Byte 226 goes on before the fixed swizzles are asked for, so they apply to 227..229
            // only.
            if (byte == 226) {
                record->swizzle[0] = i;
                continue;
            }
            const bool stop_only = (i < 3 && byte == 229) || (i == 3 && byte == 227);
            // An id with a fixed swizzle returns here on the first pass, before anything else is
            // written.
            if (cframep_swizzle_stop(record, id))
                return;
            if (stop_only)
                continue;
            if (i < 3)
                record->swizzle[0] = i;
            else
                record->swizzle[3] = 3;
        }
        return;
    }
    // The first row for the byte is used. A byte without a row leaves all four components at 4.
    for (const swizzle_row &r : cframep_swizzle_rows) {
        if (r.byte != byte)
            continue;
        for (uint32_t i = 0; i < 4; ++i)
            if (r.selectors[i] < 4)
                record->swizzle[r.selectors[i]] = i;
        return;
    }
}

// Derives every code of the record from the format word. The record must hold a valid format
// beforehand, because the old word is compared with the new one.
int cframe_target_format_set(uint64_t format, cframe_target_format *record)
{
    /* Words with no native form keep their own selectors. */
    cobj_format_canonicalize(&format);
    // A compatible format leaves the whole record as it is, including a no_conversion flag or a
    // compressed layout code set since the last change.
    if (cobj_format_is_compatible(format, record->format))
        return CFRAME_OK;
    record->format = format;
    // These defaults stand for an id that has no usable target row.
    record->tile_code = 1;
    record->planar = 0;
    record->no_conversion = 0;

    const uint32_t id = cobj_format_id(format);
    const uint32_t layout = cobj_format_layout(format);
    if (const target_row *r = cframep_target_row(id, layout)) {
        record->writeback_code = r->writeback;
        record->tile_code = r->tile;
        record->planar = r->planar;
    }
    // Each of the ids 75..79 sets yuv_a, which cframe_target_format_depth_code returns for exactly
    // those ids.
    switch (id) {
    case 75: record->yuv_kind = 0; record->yuv_a = 1; break;
    case 76: record->yuv_a = 14; record->yuv_kind = 2; break;
    case 77: record->yuv_a = 4; record->yuv_b = 4; record->yuv_kind = 1; break;
    case 78: record->yuv_a = 6; record->yuv_b = 3; record->yuv_kind = 1; break;
    case 79: record->yuv_a = 15; record->yuv_b = 3; record->yuv_kind = 2; break;
    case 93: record->yuv_b = 1; break;
    default: break;
    }

    record->compressible = 0;
    record->compressible_yuv = 0;
    const uint32_t swizzle_byte = (uint32_t)format & 0xFFu;
    // This needs the planar flag from the row above. A planar format has only its low three bits
    // checked, so a low byte of 8 passes; for a non-planar one the whole byte counts and 8 fails.
    const bool permits = record->planar ? (format & 7u) == 0
                                        : swizzle_byte == 0 || swizzle_byte == 16 ||
                                              (swizzle_byte >= 226 && swizzle_byte <= 231);
    if (permits) {
        record->compressible = cframep_compressible_id(id, record->planar) ? 1 : 0;
        record->compressible_yuv = id >= 75 && id <= 78 ? 1 : 0;
    }
    record->bit20 = cobj_format_is_srgb(format) ? 1 : 0;
    cframe_target_format_compute_swizzle(record);
    // Codes 12 and 13 are the two that cframe_target_format_is_compressed recognises, so a change
    // here has to be made there too.
    if (layout == COBJ_LAYOUT_TILED)
        record->layout_code = 1;
    else if (layout == COBJ_LAYOUT_CFB)
        record->layout_code = (format & COBJ_FORMAT_CFB_TILED_HEADER) ? 13 : 12;
    else
        record->layout_code = 2;
    return CFRAME_OK;
}

uint32_t cframe_target_format_element_size(uint32_t code)
{
    // Codes past the end of the table give 0, the same answer as unused codes inside it. Code 11
    // gives 64 and code 30 gives 0.
    return code < ARRAY_SIZE(cframep_element_sizes) ? cframep_element_sizes[code] : 0;
}

uint32_t cframe_target_format_bytes_per_pixel(const cframe_target_format *record)
{
    return cframe_target_format_element_size(record->writeback_code);
}

uint32_t cframe_target_format_bytes_per_sample(const cframe_target_format *record)
{
    switch (record->tile_code) {
    case 32: case 33: return 2;
    case 34: return 4;
    case 35: return 8;
    case 36: return 16;
    // Covers tile code 1, the default for a format without a row.
    default: return 4;
    }
}

bool cframe_target_format_channel_bits(const cframe_target_format *record, uint32_t out[4])
{
    static const uint32_t bits[4][4] = { { 8, 8, 8, 2 }, { 4, 4, 4, 4 }, { 5, 6, 5, 0 }, { 5, 5, 5, 1 } };
    // Tile codes 3..6 pick rows 0..3, so code 5 gives 5, 6, 5, 0. For other codes out is left
    // unwritten and the caller must look at the result.
    if (record->tile_code < 3 || record->tile_code > 6)
        return false;
    memcpy(out, bits[record->tile_code - 3], sizeof(bits[0]));
    return true;
}

// Tile code 33 takes 2 bytes a sample, so 2 * 256 = 512 bytes; with storage mode 2 and
// samples_log2 of 2 that becomes 2048. In other storage modes the sample count does not enter.
uint32_t cframe_target_format_tile_bytes(const cframe_target_format *record, uint32_t samples_log2,
                                         uint32_t storage_mode)
{
    const uint64_t w = record->format;
    const bool packed = cframe_target_format_is_compressed(record) || cobj_format_layout(w) == COBJ_LAYOUT_TILED;
    // Compressed or tiled words with the wide-block bit get a fixed size, whatever the samples and
    // storage mode. Ids above 68 add bit 14 of the word, giving 1152 or 1153.
    if (packed && (w & COBJ_FORMAT_CFB_WIDE_BLOCK))
        return 1152u + (cobj_format_id(w) > 68 ? (uint32_t)(w >> 14) & 1u : 0u);
    uint32_t bytes = cframe_target_format_bytes_per_sample(record) * 256u;
    if (storage_mode == 2 || storage_mode == 3)
        bytes <<= samples_log2;
    return bytes;
}

bool cframe_target_format_is_compressed(const cframe_target_format *record)
{
    return record->layout_code == 12 || record->layout_code == 13;
}

uint32_t cframe_target_format_depth_code(const cframe_target_format *record)
{
    /* 16-bit depth 1, float 14, 24 + 8 4, 8 + 24 6, float + 8 15: codes of
     * the depth writeback, not of the colour element sizes. */
    const uint32_t id = cobj_format_id(record->format);
    return id >= 75 && id <= 79 ? record->yuv_a : record->writeback_code;
}

bool cframe_target_format_post_frame_class(uint64_t format)
{
    const uint32_t id = cobj_format_id(format);
    // True for ids whose low three bits are all set, such as 7, 15 or 103, and for 89 besides.
    return (id & 7u) == 7u || id == 89;
}

bool cframe_target_format_blendable_check(const cframe_target_format *record)
{
    const uint32_t c = record->writeback_code;
    // Planar formats list the codes that blend, the others list those that do not. The same code
    // can therefore differ: 1 blends when planar and does not otherwise.
    if (record->planar)
        return (c >= 1 && c <= 3) || c == 8 || c == 10 || (c >= 17 && c <= 19);
    return !(c <= 2 || c == 4 || (c >= 16 && c <= 18) || (c >= 20 && c <= 22) || c == 28 || c == 29);
}

bool cframe_target_format_is_sample_linear(uint64_t format)
{
    // The depth-stencil bit decides before any id is looked at.
    if (format & COBJ_FORMAT_DEPTH_STENCIL)
        return false;
    const uint32_t id = cobj_format_id(format);
    if ((id >= 71 && id <= 73) || (id >= 89 && id <= 92))
        return true;
    // From id 96 up, either the low three bits of the id are all set, as in 103, or the word has
    // bit 19 set and bit 17 clear.
    if (id >= 96)
        return (id & 7u) == 7u || ((format >> 19) & 1u && !((format >> 17) & 1u));
    return false;
}

bool cframe_target_format_get_compressible(const cframe_target_format *record)
{
    return record->compressible != 0;
}

bool cframe_target_format_get_no_conversion(const cframe_target_format *record)
{
    return record->no_conversion != 0;
}

void cframe_target_format_set_no_conversion(cframe_target_format *record)
{
    // The flag lasts until cframe_target_format_set takes in a format that is not compatible with
    // the stored one, which sets it back to 0.
    record->no_conversion = 1;
}

void cframe_target_format_set_compressed(cframe_target_format *record)
{
    // Only the code changes. The format word keeps its own layout, so queries that read the word
    // do not see this.
    record->layout_code = 12;
}

// Gives the largest block width and the largest block height over the planes, each found
// separately, so the two may come from different planes. Non-planar formats give 1 x 1.
void cframe_target_format_max_block(const cframe_target_format *record, uint32_t *width, uint32_t *height)
{
    *width = 1;
    *height = 1;
    if (!record->planar)
        return;
    uint64_t w = record->format;
    // The planes are measured on a linear form of a CFB word. Native ids 46 and 47 are also
    // replaced by 52 and 54. All of this happens on a local copy, and the record is not changed.
    if (cobj_format_layout(w) == COBJ_LAYOUT_CFB) {
        w = (w & ~COBJ_FORMAT_LAYOUT_MASK) | ((uint64_t)COBJ_LAYOUT_LINEAR << COBJ_FORMAT_LAYOUT_SHIFT);
        if (cobj_format_kind(w) == COBJ_KIND_NATIVE) {
            const uint32_t id = cobj_format_id(w);
            const uint32_t replaced = id == 46 ? 52 : id == 47 ? 54 : id;
            w = (w & ~COBJ_FORMAT_ID_MASK) | ((uint64_t)replaced << COBJ_FORMAT_ID_SHIFT);
        }
    }
    const uint32_t planes = cobj_format_get_plane_count(w);
    for (uint32_t p = 0; p < planes; ++p) {
        const cobj_extent3 b = cobj_format_get_block_size(w, p);
        if (b.width > *width)
            *width = b.width;
        if (b.height > *height)
            *height = b.height;
    }
}
