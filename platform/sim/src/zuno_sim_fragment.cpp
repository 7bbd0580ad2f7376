/* The jobs of a walked chain, by kind: which ones the simulator runs a CPU
 * model of, and the one fragment-job model it has, which writes the clear
 * colour of each render target over the job's tiles.
 *
 * Everything here reads the job and its descriptors from GPU memory, as the
 * GPU would, by the field layouts of the GPU's formats; it knows nothing of
 * the driver that wrote them. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <vector>

#include "platform/sim/src/zuno_sim_cfb.h"
#include "platform/sim/src/zuno_sim_images.h"
#include "platform/sim/src/zuno_sim_priv.h"
#include "platform/sim/src/zuno_sim_raster.h"
#include "platform/sim/src/zuno_sim_tiler.h"

namespace {

/* Job type codes: bits 1..7 of the header's type byte. */
enum : uint32_t {
    JOB_NULL = 1,
    JOB_WRITE_VALUE = 2,
    JOB_COMPUTE = 4,
    JOB_VERTEX = 5,
    JOB_TILER = 7,
    JOB_FRAGMENT = 9,
    JOB_VERTEX_TILER = 10,
};

/* Fragment job: tile bounds (16 x 16 tiles, inclusive), the framebuffer
 * descriptor word, the tile enable map. */
enum : uint32_t {
    FJ_MIN_X = 32,
    FJ_MIN_Y = 34,
    FJ_MAX_X = 36,
    FJ_MAX_Y = 38,  /* bits 0..14; bit 15: the tile enable map is in use */
    FJ_FBD = 40,    /* address | 1 | extension << 1 | (targets - 1) << 2 */
    FJ_MAP = 48,
    FJ_MAP_STRIDE = 56, /* bits 0..8 */
    FJ_SIZE = 64,
};

/* Framebuffer descriptor: the parameter block, then the 64-byte extension
 * when the descriptor word says so, then 64 bytes per render target. */
enum : uint32_t {
    FB_PASS_MODES = 0, /* bits 0..8: frame-shader slots 0..2, 3 bits each */
    FB_SLOTS = 24,     /* the three 128-byte frame-shader draw descriptors */
    FB_WIDTH = 32,     /* width - 1 */
    FB_HEIGHT = 34,
    FB_SAMPLE_POSITIONS = 16, /* u32 per sample: x | y << 16, 1/256 pixel from the corner */
    FB_FORMAT = 44,    /* bits 0..2: samples log2 */
    FB_STENCIL_CLEAR = 48,
    FB_STENCIL_WRITE = 49, /* bit 0 */
    FB_FLAGS = 50,     /* u16; bits 0..1: depth format kind, bit 2: depth write, bit 5: extension */
    FB_DEPTH_CLEAR = 52, /* f32 */
    FB_TILER = 56,     /* tiler context */
    FB_PARAMS = 128,
    FB_EXTENSION = 64,
    /* The extension: depth (or, written alone, stencil) and stencil
     * surfaces. */
    EXT_DEPTH_CODES = 12,  /* bits 4..7: writeback layout; byte 13 bits 0..1: sample mode */
    EXT_DEPTH_MODE = 13,   /* bit 6: a compressed layout */
    EXT_STENCIL_CODES = 14, /* and byte 15 bits 0..1: sample mode */
    EXT_DEPTH_ADDRESS = 16,
    EXT_DEPTH_STRIDE = 24,  /* and at 28 between samples */
    EXT_STENCIL_ADDRESS = 32,
    EXT_STENCIL_STRIDE = 40, /* and at 44 between samples */
    RT_SIZE = 64,
    RT_OFFSET = 0,     /* u16: bits 4..15 the tile-buffer offset */
    RT_FORMAT = 3,     /* bit 0 planar; bits 2..7 tile-buffer format */
    RT_ENABLE = 4,     /* bit 0 enabled; bits 3..7 writeback format */
    RT_LAYOUT = 5,     /* bits 0..3 writeback layout, bits 4..5 sample mode */
    RT_SWIZZLE = 6,    /* bits 0..11: 3 bits per output byte */
    /* Compressed layouts: the first block header, the header row stride
     * in bits 0..12 of 24 (in eighths of a group of headers, one header
     * without tiled headers), block flags in 28 (bit 19: wide blocks) and
     * the first body at 32. */
    RT_HEADER = 16,
    RT_BLOCK_STRIDE = 24,
    RT_BLOCK_FLAGS = 28,
    RT_ADDRESS = 32,
    RT_ROW_STRIDE = 40,
    RT_SAMPLE_STRIDE = 44, /* between the samples of a multisampled surface */
    RT_CLEAR = 48,
};

/* How a multisampled target is written back: sample 0, the samples'
 * average, or every sample into the samples of a multisampled surface. */
enum : uint32_t { SAMPLES_FIRST = 0, SAMPLES_AVERAGE = 1, SAMPLES_ALL = 3 };
constexpr uint32_t MAX_SAMPLES = 16;

/* Frame-shader draw descriptors: the program descriptor and the storage
 * images the program reads. */
enum : uint32_t {
    SLOT_BYTES = 128,
    DCD_PROGRAM = 56,
    DCD_IMAGE_BUFFERS = 64,
    DCD_IMAGES = 72,
};

/* Tiler jobs name their tiler context at this offset. */
constexpr uint32_t TILER_JOB_CONTEXT = 72;

constexpr uint32_t TILE = 16;
/* Tiles times colour targets a shaded job may cover (16 MiB of colour). */
constexpr uint64_t MAX_SHADED_TILES = 16384;

/* Writeback layouts: 16 x 16 tiles, rows, and the compressed layout with
 * headers in rows or in groups. */
enum : uint32_t { LAYOUT_TILED = 1, LAYOUT_LINEAR = 2, LAYOUT_COMPRESSED = 12, LAYOUT_COMPRESSED_TILED = 13 };

bool layout_modelled(uint32_t layout)
{
    return layout == LAYOUT_TILED || layout == LAYOUT_LINEAR || layout == LAYOUT_COMPRESSED ||
           layout == LAYOUT_COMPRESSED_TILED;
}

/* Memory the model writes pixels into. */
struct surface {
    uint64_t address;   /* compressed: the first body */
    int64_t row_stride; /* linear: between pixel rows; tiled: between tile rows */
    uint32_t bytes;     /* per pixel */
    bool tiled;
    bool compressed;
    simp_cfb cfb;       /* compressed: the headers */
};

/* A colour target the model writes. */
struct target : surface {
    uint32_t index;     /* of the render target */
    uint32_t tile_format; /* its tile-buffer format code */
    uint32_t tile_bytes;  /* a tile pixel's bytes in that format */
    uint32_t writeback;   /* its writeback format code */
    uint16_t swizzle;   /* the tile-buffer channel of each memory byte (or packed field) */
    uint8_t clear[SIMP_TILE_PIXEL_BYTES]; /* the clear colour as a tile pixel */
    uint32_t samples;   /* how it is written back (SAMPLES_*) */
    int64_t sample_stride;
    uint32_t storage;   /* the modelled target whose tile storage it shares (itself when none) */
    bool written;       /* written back; else it only keeps its tile, for reads of later subpasses */
};

/* The packed writeback formats: their memory element's fields from bit
 * 0 up, each its bit width (the first `fields` of them); field k takes
 * the channel of the swizzle's selector k, or of selector fields - 1 - k
 * for the reversed ones. */
struct packed_writeback {
    uint32_t code;
    uint8_t fields;
    uint8_t width[4];
    bool reversed;
};
const packed_writeback packed_writebacks[] = {
    { 20, 4, { 4, 4, 4, 4 }, false },   /* 4-4-4-4 */
    { 21, 3, { 5, 6, 5, 0 }, false },   /* 5-6-5 */
    { 24, 4, { 10, 10, 10, 2 }, false }, /* 10-10-10-2 */
    { 25, 4, { 2, 10, 10, 10 }, true },  /* 2-10-10-10, reversed */
    { 28, 4, { 5, 5, 5, 1 }, false },   /* 5-5-5-1 */
    { 29, 4, { 1, 5, 5, 5 }, true },    /* 1-5-5-5, reversed */
};

const packed_writeback *packed_writeback_of(uint32_t code)
{
    for (const packed_writeback &p : packed_writebacks)
        if (p.code == code)
            return &p;
    return nullptr;
}

/* The channels of a tile pixel of the fraction family as integers of
 * `width` bits each (the tile keeps each at the top of its byte; the
 * 10-10-10-2 format splits its low bits into byte 3). */
uint32_t tile_channel(const target &t, const uint8_t *pixel, uint32_t c, uint32_t width)
{
    if (t.tile_format == 2) {
        const uint32_t v = c == 3 ? pixel[3] >> 6 : uint32_t(pixel[c]) << 2 | ((pixel[3] >> (2 * c)) & 3u);
        const uint32_t have = c == 3 ? 2 : 10;
        return width <= have ? v >> (have - width) : v << (width - have);
    }
    return uint32_t(pixel[c]) >> (8 - width);
}

/* A pixel's bytes in memory from its tile pixel. Bytes: each takes the
 * tile-buffer channel its swizzle names (5 reads as one, the others as
 * zero). Packed elements: field k of the channel the swizzle's k-th
 * selector names. Raw formats: the tile pixel's own bytes. */
void to_memory(const target &t, const uint8_t *pixel, uint8_t *out)
{
    if (t.tile_format >= 32) {
        memcpy(out, pixel, t.bytes);
        return;
    }
    if (const packed_writeback *p = packed_writeback_of(t.writeback)) {
        uint32_t v = 0, at = 0;
        for (uint32_t k = 0; k < p->fields; ++k) {
            const uint32_t selector = p->reversed ? p->fields - 1 - k : k;
            const uint32_t s = (t.swizzle >> (3 * selector)) & 7u, w = p->width[k];
            const uint32_t field = s < 4 ? tile_channel(t, pixel, s, w) : s == 5 ? (1u << w) - 1 : 0u;
            v |= field << at;
            at += w;
        }
        memcpy(out, &v, t.bytes);
        return;
    }
    for (uint32_t c = 0; c < t.bytes; ++c) {
        const uint32_t s = (t.swizzle >> (3 * c)) & 7u;
        out[c] = s < 4 ? pixel[s] : s == 5 ? 0xFFu : 0u;
    }
}

/* Writeback element bytes by code (0 for codes the model does not write). */
uint32_t writeback_bytes(uint32_t code)
{
    static const uint8_t sizes[30] = { 1, 2, 3, 4, 6, 8, 12, 16, 0, 0, 0, 0, 0, 0, 0, 0,
                                       1, 2, 3, 4, 2, 2, 0, 0, 4, 4, 0, 0, 2, 2 };
    return code < 30 ? sizes[code] : 0;
}

enum class verdict { run, skip, fault };

/* Whether a render target is of a kind the model writes, in the tiled
 * (1) or linear (2) layout: 8-bit fractions in the tile buffer (format 1)
 * written back as R8 to RGBA8 (16..19); 10-10-10-2 (2), 4-4-4-4 (4),
 * 5-6-5 (5) or 5-5-5-1 (6) written back packed (24, 20, 21, 28 or 29);
 * or a raw format (32..36) written back as its first 1 to 16 bytes
 * (0..7). */
verdict read_target(const uint8_t *rt, target *out)
{
    if (rt[RT_FORMAT] & 1u)
        return verdict::skip; /* planar and YUV */
    const uint32_t tile_format = rt[RT_FORMAT] >> 2, writeback = rt[RT_ENABLE] >> 3, layout = rt[RT_LAYOUT] & 15u;
    const uint32_t tile_bytes = simp_tile_format_bytes(tile_format), bytes = writeback_bytes(writeback);
    const bool known = tile_format == 1 ? writeback >= 16 && writeback <= 19
                     : tile_format >= 32 ? writeback <= 7 && bytes <= tile_bytes
                                         : tile_bytes && packed_writeback_of(writeback);
    if (!known || !layout_modelled(layout))
        return verdict::skip;
    out->address = simp_field<uint64_t>(rt, RT_ADDRESS);
    out->row_stride = simp_field<int32_t>(rt, RT_ROW_STRIDE);
    out->bytes = bytes;
    out->compressed = layout == LAYOUT_COMPRESSED || layout == LAYOUT_COMPRESSED_TILED;
    out->cfb = simp_cfb{};
    if (out->compressed) {
        simp_cfb &c = out->cfb;
        c.header = simp_field<uint64_t>(rt, RT_HEADER);
        c.texel_bytes = bytes;
        c.wide = (simp_field<uint32_t>(rt, RT_BLOCK_FLAGS) >> 19) & 1u;
        c.tiled = layout == LAYOUT_COMPRESSED_TILED;
        const uint64_t n = simp_cfb_group(c);
        c.header_row = (uint64_t)(simp_field<uint32_t>(rt, RT_BLOCK_STRIDE) & 0x1FFFu) * n * n * SIMP_CFB_HEADER_BYTES / 8;
        out->row_stride = 0;
    }
    out->tile_format = tile_format;
    out->tile_bytes = tile_bytes;
    out->writeback = writeback;
    out->tiled = layout == 1;
    out->swizzle = simp_field<uint16_t>(rt, RT_SWIZZLE);
    out->samples = (rt[RT_LAYOUT] >> 4) & 3u;
    out->sample_stride = simp_field<int32_t>(rt, RT_SAMPLE_STRIDE);
    /* The clear words are the tile pixel's bytes, but for the packed
     * fractions of formats 2, 5 and 6: a word of 10-bit R, G, B fields
     * (bits 0, 10, 20) and a 2-bit A (30), each channel at the top of
     * its field. */
    memcpy(out->clear, rt + RT_CLEAR, sizeof(out->clear));
    if (tile_format == 2 || tile_format == 5 || tile_format == 6) {
        const uint32_t w = simp_field<uint32_t>(rt, RT_CLEAR);
        uint8_t *p = out->clear;
        if (tile_format == 2) {
            p[3] = (uint8_t)((w >> 30) << 6);
            for (uint32_t c = 0; c < 3; ++c) {
                const uint32_t field = (w >> (10 * c)) & 0x3FFu;
                p[c] = (uint8_t)(field >> 2);
                p[3] |= (uint8_t)((field & 3u) << (2 * c));
            }
        } else {
            /* The field is a fraction of its top bits' maximum: rounded
             * to the channel's bits. */
            static const uint8_t widths[2][4] = { { 5, 6, 5, 0 }, { 5, 5, 5, 1 } };
            const uint8_t *width = widths[tile_format == 6];
            for (uint32_t c = 0; c < 4; ++c) {
                const uint32_t room = c < 3 ? 10 : 2, bits = width[c];
                if (!bits) {
                    p[c] = 0;
                    continue;
                }
                const uint32_t field = c < 3 ? (w >> (10 * c)) & 0x3FFu : w >> 30;
                uint32_t q = (field + (1u << (room - bits - 1))) >> (room - bits);
                q = q < (1u << bits) - 1 ? q : (1u << bits) - 1;
                p[c] = (uint8_t)(q << (8 - bits));
            }
        }
    }
    return verdict::run;
}

/* The frame-shader slots of a job that run compiled programs, drawn as
 * rectangles over the framebuffer (0: none). */
struct preload {
    /* Slot 1: its draw descriptor, drawn before the job's primitives. */
    uint64_t frame_draw;
    /* Slot 2 (the post-frame pass): drawn the same way after the job's
     * primitives, before the tiles are written back. */
    uint64_t post_draw;
    /* Slot 0: drawn first, its depth and stencil written as its renderer
     * state says. */
    uint64_t zs_draw;
};

/* The program of frame-shader slot `slot`, and its draw descriptor. */
verdict read_slot(const uint8_t *params, uint32_t slot, uint8_t d[SLOT_BYTES], int *model)
{
    if (simp_gpu_access(simp_field<uint64_t>(params, FB_SLOTS) + (uint64_t)slot * SLOT_BYTES, d, SLOT_BYTES,
                        false) != 0)
        return verdict::fault;
    bool fault = false;
    *model = simp_program_model(simp_field<uint64_t>(d, DCD_PROGRAM), &fault);
    return fault ? verdict::fault : verdict::run;
}

verdict read_preload(const uint8_t *params, preload *out, uint32_t *reason)
{
    *out = preload{};
    const uint32_t modes = simp_field<uint32_t>(params, FB_PASS_MODES) & 0x1FFu;
    if (modes == 0)
        return verdict::run;
    *reason = ZUNO_SIM_REASON_FEATURE;
    const uint32_t zs_mode = modes & 7u, colour_mode = (modes >> 3) & 7u, post_mode = modes >> 6;
    if (zs_mode > 1 || colour_mode > 1 || post_mode > 1)
        return verdict::skip; /* slots run only on tiles with geometry */
    if (post_mode) {
        uint8_t d[SLOT_BYTES];
        int model;
        if (read_slot(params, 2, d, &model) != verdict::run)
            return verdict::fault;
        if (model >= 0) {
            *reason = ZUNO_SIM_REASON_NO_MODEL;
            return verdict::skip;
        }
        out->post_draw = simp_field<uint64_t>(params, FB_SLOTS) + 2ull * SLOT_BYTES;
    }
    if (zs_mode) {
        uint8_t d[SLOT_BYTES];
        int model;
        if (read_slot(params, 0, d, &model) != verdict::run)
            return verdict::fault;
        if (model >= 0) {
            *reason = ZUNO_SIM_REASON_NO_MODEL;
            return verdict::skip;
        }
        out->zs_draw = simp_field<uint64_t>(params, FB_SLOTS);
    }
    if (!colour_mode)
        return verdict::run;
    uint8_t d[SLOT_BYTES];
    int model;
    if (read_slot(params, 1, d, &model) != verdict::run)
        return verdict::fault;
    if (model >= 0) {
        *reason = ZUNO_SIM_REASON_NO_MODEL;
        return verdict::skip;
    }
    out->frame_draw = simp_field<uint64_t>(params, FB_SLOTS) + SLOT_BYTES;
    return verdict::run;
}

/* The area the job covers, in pixels (inclusive), clipped to the
 * framebuffer. */
struct area {
    uint32_t tile_x0, tile_y0, tile_x1, tile_y1;
    uint32_t width, height;
};

/* Whether every byte a target's writes over the area can reach lies inside
 * one GPU allocation. */
bool target_inside(const surface &t, const area &a)
{
    const uint32_t x1 = a.tile_x1 * TILE + TILE - 1 < a.width - 1 ? a.tile_x1 * TILE + TILE - 1 : a.width - 1;
    const uint32_t y1 = a.tile_y1 * TILE + TILE - 1 < a.height - 1 ? a.tile_y1 * TILE + TILE - 1 : a.height - 1;
    if (t.compressed) {
        const uint32_t w = simp_cfb_block_width(t.cfb), h = simp_cfb_block_height(t.cfb);
        return simp_cfb_area_inside(t.cfb, t.address, a.tile_x0 * TILE / w, a.tile_y0 * TILE / h, x1 / w, y1 / h);
    }
    /* Rows are at most 65536 apart in pixels and 2^31 bytes in stride, so
     * these stay far inside 64 bits for any address below 2^62. */
    if (t.address >= (1ull << 62))
        return false;
    int64_t first_row, last_row, first_byte, end_byte;
    if (t.tiled) {
        first_row = t.row_stride * a.tile_y0;
        last_row = t.row_stride * (int64_t)(y1 / TILE);
        first_byte = (int64_t)a.tile_x0 * TILE * TILE * t.bytes;
        end_byte = ((int64_t)(x1 / TILE) + 1) * TILE * TILE * t.bytes;
    } else {
        first_row = t.row_stride * (int64_t)(a.tile_y0 * TILE);
        last_row = t.row_stride * (int64_t)y1;
        first_byte = (int64_t)a.tile_x0 * TILE * t.bytes;
        end_byte = ((int64_t)x1 + 1) * t.bytes;
    }
    const int64_t low = (int64_t)t.address + (first_row < last_row ? first_row : last_row) + first_byte;
    const int64_t high = (int64_t)t.address + (first_row < last_row ? last_row : first_row) + end_byte - 1;
    if (low < 0)
        return false;
    simp_alloc *alloc = simp_alloc_containing((uint64_t)low);
    return alloc && simp_alloc_containing((uint64_t)high) == alloc;
}

/* The job's tile enable map, one map row cached. */
struct tile_map {
    bool used;
    uint64_t address;
    uint32_t stride;
    int64_t row;        /* the cached row, -1 none */
    uint8_t bytes[512]; /* a row: the stride has 9 bits */
};

/* The tile enable map a fragment job names, if any. */
tile_map job_tile_map(const uint8_t *job)
{
    tile_map map = {};
    map.used = (simp_field<uint16_t>(job, FJ_MAX_Y) & 0x8000u) != 0;
    map.address = simp_field<uint64_t>(job, FJ_MAP);
    map.stride = simp_field<uint32_t>(job, FJ_MAP_STRIDE) & 0x1FFu;
    map.row = -1;
    return map;
}

/* Whether the map enables 16 x 16 tile (x, y); its 32 x 32 map tiles hold
 * four of them. -1 when the map cannot be read. */
int tile_enabled(tile_map *map, uint32_t x, uint32_t y)
{
    if (!map->used)
        return 1;
    const uint32_t column = x / 2, row = y / 2;
    if (column / 8 >= map->stride)
        return 0;
    if (map->row != (int64_t)row) {
        if (simp_gpu_access(map->address + (uint64_t)row * map->stride, map->bytes, map->stride, false) != 0)
            return -1;
        map->row = row;
    }
    return (map->bytes[column / 8] >> (column % 8)) & 1u;
}

/* Writes the pixels [x0, x1] x [y0, y1] of one tile of a surface, each
 * encoded by `pixel`(x, y, out); with `merge` over the bytes stored
 * there (for a pixel that keeps some of its bytes). */
template <typename F>
int write_pixels(const surface &t, uint32_t tx, uint32_t ty, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
                 bool merge, F pixel, uint8_t *scratch)
{
    if (t.compressed) {
        /* Each superblock the pixels reach is decoded (unless they cover
         * it), takes the pixels and is encoded again. */
        const simp_cfb &c = t.cfb;
        const uint32_t w = simp_cfb_block_width(c), h = simp_cfb_block_height(c);
        uint8_t block[SIMP_CFB_BLOCK_TEXELS * SIMP_CFB_MAX_TEXEL];
        for (uint32_t by = y0 / h; by <= y1 / h; ++by)
            for (uint32_t bx = x0 / w; bx <= x1 / w; ++bx) {
                const uint32_t px0 = bx * w > x0 ? bx * w : x0, px1 = bx * w + w - 1 < x1 ? bx * w + w - 1 : x1;
                const uint32_t py0 = by * h > y0 ? by * h : y0, py1 = by * h + h - 1 < y1 ? by * h + h - 1 : y1;
                const uint64_t header = c.header + simp_cfb_header_offset(c, bx, by);
                const bool whole = px1 - px0 == w - 1 && py1 - py0 == h - 1;
                if ((!whole || merge) && simp_cfb_read_block(c, header, nullptr, block) != nullptr)
                    return -1;
                for (uint32_t y = py0; y <= py1; ++y)
                    for (uint32_t x = px0; x <= px1; ++x)
                        pixel(x, y, block + ((y - by * h) * w + (x - bx * w)) * t.bytes);
                if (simp_cfb_write_block(c, header, simp_cfb_body_at(c, t.address, bx, by), block) != 0)
                    return -1;
            }
        (void)tx;
        (void)ty;
        (void)scratch;
        return 0;
    }
    if (!t.tiled) {
        const uint32_t n = (x1 - x0 + 1) * t.bytes;
        for (uint32_t y = y0; y <= y1; ++y) {
            const uint64_t row = t.address + (uint64_t)(t.row_stride * y) + (uint64_t)x0 * t.bytes;
            if (merge && simp_gpu_access(row, scratch, n, false) != 0)
                return -1;
            for (uint32_t x = x0; x <= x1; ++x)
                pixel(x, y, scratch + (x - x0) * t.bytes);
            if (simp_gpu_access(row, scratch, n, true) != 0)
                return -1;
        }
        return 0;
    }
    const uint64_t tile = t.address + (uint64_t)(t.row_stride * ty) + (uint64_t)tx * TILE * TILE * t.bytes;
    const uint32_t size = TILE * TILE * t.bytes;
    const bool whole = x1 - x0 == TILE - 1 && y1 - y0 == TILE - 1;
    if ((!whole || merge) && simp_gpu_access(tile, scratch, size, false) != 0)
        return -1;
    for (uint32_t y = y0; y <= y1; ++y)
        for (uint32_t x = x0; x <= x1; ++x)
            pixel(x, y, scratch + simp_tile_element(x % TILE, y % TILE) * t.bytes);
    return simp_gpu_access(tile, scratch, size, true);
}

/* The tile pixel of the samples' average of a pixel whose sample 0 is at
 * `pixel`: each channel the mean of its samples' integer values in the
 * channel's own bits, rounded to nearest (halves up), so that a channel
 * of four bits averages as four-bit values and not as the bytes holding
 * them. The fraction formats only (1, 2, 4, 5, 6). */
void average_samples(const target &t, const uint8_t *pixel, uint32_t samples, size_t sample_bytes, uint8_t mean[4])
{
    static const uint8_t widths[7][4] = { {}, { 8, 8, 8, 8 }, { 10, 10, 10, 2 }, {}, { 4, 4, 4, 4 },
                                          { 5, 6, 5, 0 }, { 5, 5, 5, 1 } };
    const uint8_t *width = widths[t.tile_format];
    if (t.tile_format == 2)
        mean[3] = 0;
    for (uint32_t c = 0; c < 4; ++c) {
        const uint32_t w = width[c];
        if (!w) {
            mean[c] = 0;
            continue;
        }
        uint32_t sum = 0;
        for (uint32_t k = 0; k < samples; ++k)
            sum += tile_channel(t, pixel + k * sample_bytes, c, w);
        const uint32_t v = (sum + samples / 2) / samples;
        if (t.tile_format != 2) {
            mean[c] = uint8_t(v << (8 - w));
        } else if (c == 3) {
            mean[3] = uint8_t(mean[3] | v << 6);
        } else {
            mean[c] = uint8_t(v >> 2);
            mean[3] = uint8_t(mean[3] | (v & 3u) << (2 * c));
        }
    }
}

/* Whether every pixel of the area that raw targets written back as the
 * samples' average hold has equal samples (their average is then any of
 * them); false too when the tile map cannot be read. */
bool raw_samples_equal(const target *modelled, uint32_t n, const size_t *at, const uint8_t *colours,
                       size_t tile_bytes, size_t sample_bytes, uint32_t samples, const area &a, tile_map *map)
{
    const uint64_t columns = a.tile_x1 - a.tile_x0 + 1;
    for (uint32_t i = 0; i < n; ++i) {
        const target &t = modelled[i];
        if (!t.written || t.samples != SAMPLES_AVERAGE || t.tile_format < 32)
            continue;
        for (uint32_t ty = a.tile_y0; ty <= a.tile_y1; ++ty)
            for (uint32_t tx = a.tile_x0; tx <= a.tile_x1; ++tx) {
                const int enabled = tile_enabled(map, tx, ty);
                if (enabled < 0)
                    return false;
                if (!enabled)
                    continue;
                const uint8_t *block =
                    colours + ((ty - a.tile_y0) * columns + (tx - a.tile_x0)) * tile_bytes + at[i];
                const uint32_t y1 = ty * TILE + TILE - 1 < a.height - 1 ? ty * TILE + TILE - 1 : a.height - 1;
                const uint32_t x1 = tx * TILE + TILE - 1 < a.width - 1 ? tx * TILE + TILE - 1 : a.width - 1;
                for (uint32_t y = ty * TILE; y <= y1; ++y)
                    for (uint32_t x = tx * TILE; x <= x1; ++x) {
                        const size_t p = t.tile_bytes * ((y % TILE) * TILE + x % TILE);
                        for (uint32_t s = 1; s < samples; ++s)
                            if (memcmp(block + p, block + s * sample_bytes + p, t.tile_bytes) != 0)
                                return false;
                    }
            }
    }
    return true;
}

/* Writes one tile of a colour target: its tile-buffer channels (256
 * pixels x 4, indexed (y % 16) * 16 + x % 16, for each of `samples`
 * samples `sample_bytes` apart), or the clear colour when `channels` is
 * null. A multisampled tile goes out as its target says: sample 0, the
 * samples' average (each channel's sum rounded to nearest, halves up),
 * or each sample into its own sample of the surface. */
int write_tile(const target &t, uint32_t tx, uint32_t ty, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
               const uint8_t *channels, uint32_t samples, size_t sample_bytes, uint8_t *scratch)
{
    uint8_t clear[SIMP_TILE_PIXEL_BYTES];
    to_memory(t, t.clear, clear);
    const uint32_t passes = samples > 1 && t.samples == SAMPLES_ALL ? samples : 1;
    for (uint32_t s = 0; s < passes; ++s) {
        surface out = t;
        out.address += (uint64_t)(t.sample_stride * s);
        const int written = write_pixels(
            out, tx, ty, x0, y0, x1, y1, false,
            [&](uint32_t x, uint32_t y, uint8_t *bytes) {
                const uint32_t at = t.tile_bytes * ((y % TILE) * TILE + x % TILE);
                if (!channels) {
                    memcpy(bytes, clear, t.bytes);
                } else if (samples > 1 && t.samples == SAMPLES_AVERAGE && t.tile_format < 32) {
                    uint8_t mean[4];
                    average_samples(t, channels + at, samples, sample_bytes, mean);
                    to_memory(t, mean, bytes);
                } else {
                    to_memory(t, channels + s * sample_bytes + at, bytes);
                }
            },
            scratch);
        if (written != 0)
            return -1;
    }
    return 0;
}

/* The depth element of a surface, as the depth format kind (parameter
 * flags bits 0..1) and the writeback code of its description name it. */
enum class zs_element : uint8_t {
    none,
    unorm16,      /* kind 0, code 1: two bytes, an unsigned fraction */
    d24_keep_s8,  /* kind 1, code 4: 24-bit fraction, the top byte kept */
    d24s8,        /* kind 1, code 5: 24-bit fraction, the stencil in the top byte */
    float32,      /* kind 2, codes 14 and 15: a 32-bit float */
};

zs_element depth_element(uint32_t kind, uint32_t code)
{
    switch (kind << 4 | code) {
    case 0x01: return zs_element::unorm16;
    case 0x14: return zs_element::d24_keep_s8;
    case 0x15: return zs_element::d24s8;
    case 0x2E: case 0x2F: return zs_element::float32;
    default: return zs_element::none;
    }
}

uint32_t element_bytes(zs_element e)
{
    return e == zs_element::none ? 0 : e == zs_element::unorm16 ? 2 : 4;
}

/* A depth or stencil surface of a job: in a multisampled job every
 * sample written, `sample_stride` apart (SAMPLES_ALL), or sample 0 alone
 * (SAMPLES_FIRST). */
struct zs_plane : surface {
    uint32_t sample_mode;
    int64_t sample_stride;
};
/* The depth and stencil surfaces a job writes back: the depth surface
 * in its element; the stencil either in a surface of its own (one byte
 * a pixel) or, alone in the first description of a kind-1 surface, the
 * top byte of its packed words (`packed_stencil`). */
struct zs_surfaces {
    bool depth, stencil;
    zs_element element;
    bool packed_stencil;
    zs_plane d, s;
};

/* One surface of the extension: address, row stride and the layout
 * nibble of its code byte (1 tiled, 2 linear); its sample mode in the
 * byte after the codes, the stride between its samples after the row
 * stride. The first description in a compressed layout (byte 13 bit 6;
 * 12, or 13 with tiled headers) has its first block header at +16, the
 * header row stride in bits 0..12 of +24 and its first body at +32, in
 * superblocks of 16 x 16. */
bool read_zs_surface(const uint8_t *ext, uint32_t address, uint32_t stride, uint32_t codes, uint32_t bytes,
                     zs_plane *out)
{
    const uint32_t layout = ext[codes] >> 4;
    out->address = simp_field<uint64_t>(ext, address);
    out->row_stride = simp_field<int32_t>(ext, stride);
    out->sample_mode = ext[codes + 1] & 3u;
    out->sample_stride = simp_field<int32_t>(ext, stride + 4);
    out->bytes = bytes;
    out->tiled = layout == LAYOUT_TILED;
    out->compressed = codes == EXT_DEPTH_CODES && (ext[EXT_DEPTH_MODE] & 0x40u);
    out->cfb = simp_cfb{};
    if (out->compressed) {
        simp_cfb &c = out->cfb;
        c.header = out->address;
        c.texel_bytes = bytes;
        c.tiled = layout == LAYOUT_COMPRESSED_TILED;
        const uint64_t n = simp_cfb_group(c);
        c.header_row = (uint64_t)(simp_field<uint32_t>(ext, EXT_DEPTH_STRIDE) & 0x1FFFu) * n * n * SIMP_CFB_HEADER_BYTES / 8;
        out->address = simp_field<uint64_t>(ext, EXT_STENCIL_ADDRESS);
        out->row_stride = 0;
        out->sample_stride = 0;
        return layout == LAYOUT_COMPRESSED || layout == LAYOUT_COMPRESSED_TILED;
    }
    return layout == LAYOUT_TILED || layout == LAYOUT_LINEAR;
}

/* What the parameters and the extension say the job writes back: run
 * (possibly nothing), or skip with *reason for a form the model does not
 * write. */
verdict read_zs(const uint8_t *params, const uint8_t *ext, zs_surfaces *zs, uint32_t *reason)
{
    const uint16_t flags = simp_field<uint16_t>(params, FB_FLAGS);
    zs->depth = (flags & 4u) != 0;
    zs->stencil = (params[FB_STENCIL_WRITE] & 1u) != 0;
    zs->element = zs_element::none;
    zs->packed_stencil = false;
    if (!zs->depth && !zs->stencil)
        return verdict::run;
    *reason = ZUNO_SIM_REASON_LAYOUT;
    const bool compressed = (ext[EXT_DEPTH_MODE] & 0x40u) != 0;
    const uint32_t kind = flags & 3u, code = ext[EXT_DEPTH_CODES] & 0xFu;
    /* A compressed surface holds depth and stencil in its one description. */
    if (compressed && zs->depth && zs->stencil)
        return verdict::skip;
    if (!zs->depth) {
        /* The stencil alone takes the first description: a stencil
         * surface of its own (codes 0 and 1), or the packed surface of a
         * kind-1 depth target written through its stencil byte (code 5).
         * With no first description it takes its own. */
        if (!(ext[EXT_DEPTH_CODES] >> 4) && (ext[EXT_STENCIL_CODES] & 0xFu) <= 1)
            return read_zs_surface(ext, EXT_STENCIL_ADDRESS, EXT_STENCIL_STRIDE, EXT_STENCIL_CODES, 1, &zs->s)
                       ? verdict::run : verdict::skip;
        zs->packed_stencil = kind == 1 && code == 5;
        if (code > 1 && !zs->packed_stencil) {
            *reason = ZUNO_SIM_REASON_FORMAT;
            return verdict::skip;
        }
        return read_zs_surface(ext, EXT_DEPTH_ADDRESS, EXT_DEPTH_STRIDE, EXT_DEPTH_CODES, zs->packed_stencil ? 4 : 1,
                               &zs->s)
                   ? verdict::run : verdict::skip;
    }
    zs->element = depth_element(kind, code);
    if (zs->element == zs_element::none) {
        *reason = ZUNO_SIM_REASON_FORMAT;
        return verdict::skip;
    }
    if (!read_zs_surface(ext, EXT_DEPTH_ADDRESS, EXT_DEPTH_STRIDE, EXT_DEPTH_CODES, element_bytes(zs->element),
                         &zs->d))
        return verdict::skip;
    if (zs->stencil && !read_zs_surface(ext, EXT_STENCIL_ADDRESS, EXT_STENCIL_STRIDE, EXT_STENCIL_CODES, 1, &zs->s))
        return verdict::skip;
    return verdict::run;
}

/* Writes one sample of a tile's depth and stencil buffers back. */
int write_zs_sample(const zs_surfaces &zs, uint32_t tx, uint32_t ty, uint32_t x0, uint32_t y0, uint32_t x1,
                    uint32_t y1, const simp_raster_zs &values, uint8_t *scratch)
{
    auto at = [](uint32_t x, uint32_t y) { return (y % TILE) * TILE + x % TILE; };
    if (zs.depth &&
        write_pixels(zs.d, tx, ty, x0, y0, x1, y1, zs.element == zs_element::d24_keep_s8,
                     [&](uint32_t x, uint32_t y, uint8_t *out) {
                         const float z = values.depth[at(x, y)];
                         const float c = z > 0.0f ? (z < 1.0f ? z : 1.0f) : 0.0f;
                         uint32_t v;
                         switch (zs.element) {
                         case zs_element::unorm16:
                             v = (uint32_t)lrintf(c * 65535.0f);
                             memcpy(out, &v, 2); /* little-endian host, as the GPU */
                             return;
                         case zs_element::d24_keep_s8:
                             v = (uint32_t)lrintf(c * 16777215.0f);
                             memcpy(out, &v, 3);
                             return;
                         case zs_element::d24s8:
                             v = (uint32_t)lrintf(c * 16777215.0f) | (uint32_t)values.stencil[at(x, y)] << 24;
                             break;
                         default:
                             memcpy(&v, &z, sizeof(v));
                             break;
                         }
                         memcpy(out, &v, sizeof(v));
                     },
                     scratch) != 0)
        return -1;
    if (zs.stencil &&
        write_pixels(zs.s, tx, ty, x0, y0, x1, y1, zs.packed_stencil,
                     [&](uint32_t x, uint32_t y, uint8_t *out) {
                         out[zs.packed_stencil ? 3 : 0] = values.stencil[at(x, y)];
                     },
                     scratch) != 0)
        return -1;
    return 0;
}

/* Writes one tile's depth and stencil buffers back: `values` holds one
 * per sample; a surface takes sample 0 or each sample into its own. */
int write_zs_tile(const zs_surfaces &zs, uint32_t tx, uint32_t ty, uint32_t x0, uint32_t y0, uint32_t x1,
                  uint32_t y1, const simp_raster_zs *values, uint32_t samples, uint8_t *scratch)
{
    for (uint32_t s = 0; s < samples; ++s) {
        zs_surfaces one = zs;
        one.depth = zs.depth && (s == 0 || zs.d.sample_mode == SAMPLES_ALL);
        one.stencil = zs.stencil && (s == 0 || zs.s.sample_mode == SAMPLES_ALL);
        one.d.address += (uint64_t)(zs.d.sample_stride * s);
        one.s.address += (uint64_t)(zs.s.sample_stride * s);
        if ((one.depth || one.stencil) && write_zs_sample(one, tx, ty, x0, y0, x1, y1, values[s], scratch) != 0)
            return -1;
    }
    return 0;
}

/* A tiler context that received tiler work since its last fragment job:
 * the fragment job would have to draw that work. */
bool take_tiler_mark(simp_file *f, uint64_t context)
{
    for (size_t i = 0; i < f->tiler_mark_count; ++i)
        if (f->tiler_marks[i] == context) {
            f->tiler_marks[i] = f->tiler_marks[--f->tiler_mark_count];
            return true;
        }
    return false;
}

void add_tiler_mark(simp_file *f, uint64_t context)
{
    for (size_t i = 0; i < f->tiler_mark_count; ++i)
        if (f->tiler_marks[i] == context)
            return;
    if (simp_grow(reinterpret_cast<void **>(&f->tiler_marks), &f->tiler_mark_cap, f->tiler_mark_count,
                  sizeof(uint64_t)) == 0)
        f->tiler_marks[f->tiler_mark_count++] = context;
}

/* A frame shader as a draw over the framebuffer: two triangles whose
 * vertices are slots 0 to 3 of its attribute buffer (the corners (0, 0),
 * (w, 0), (0, h), (w, h)), slot 1's before the job's primitives and slot
 * 2's after them; no depth or stencil test applies to them. */
uint32_t prepare_frame_draw(uint64_t draw, uint32_t width, uint32_t height, simp_raster_frame *frame,
                            uint32_t *reason, bool writes_zs = false)
{
    const float w = (float)width, h = (float)height;
    const float corners[4][2] = { { 0.0f, 0.0f }, { w, 0.0f }, { 0.0f, h }, { w, h } };
    static const uint32_t triangles[2][3] = { { 0, 1, 2 }, { 1, 3, 2 } };
    std::vector<simp_primitive> rectangle;
    for (const auto &t : triangles) {
        simp_primitive p = {};
        p.draw = draw;
        p.p.kind = 3;
        p.p.front = 1;
        for (uint32_t k = 0; k < 3; ++k) {
            p.p.slot[k] = t[k];
            p.p.position[k][0] = corners[t[k]][0];
            p.p.position[k][1] = corners[t[k]][1];
            p.p.position[k][3] = 1.0f;
        }
        rectangle.push_back(p);
    }
    const size_t before = frame->draws.size();
    const uint32_t ready = simp_raster_prepare(rectangle, frame, reason);
    for (size_t n = before; n < frame->draws.size(); ++n) {
        simp_raster_draw &d = frame->draws[n];
        d.depth_code = 7; /* always */
        if (writes_zs)
            continue; /* slot 0's writes and stencil operations stay */
        d.depth_write = false;
        d.stencil_test = false;
    }
    return ready;
}

/* The draw scheduler's pilot frame: a framebuffer whose only work is
 * frame-shader slot 0 in mode 1 running `fragment_pilots` (library program
 * 23). Its pixel (x, y) is slot x + y * width of the program's memory view
 * 0 (`pilot_pc`), 16-byte entries {a draw's fragment call descriptor, the
 * pilot's program descriptor}; each entry with a program runs that
 * compiled pilot once for its draw, when its pixel lies in one of the
 * job's tiles that the job's tile enable map (if any) enables, as the
 * program drawn over the frame would. Slots past the batch's 64 draws hold
 * values handed on by the scheduler, which this model does not run: a
 * frame with one of them is left unrun. */
constexpr int PILOT_FRAME_PROGRAM = 23;
constexpr uint32_t PILOT_DRAWS = 64;
constexpr uint32_t DCD_ATTRIBUTE_BUFFERS = 64, DCD_ATTRIBUTES = 72;

bool is_pilot_frame(const uint8_t *params)
{
    if ((simp_field<uint32_t>(params, FB_PASS_MODES) & 0x1FFu) != 1u)
        return false;
    uint8_t d[SLOT_BYTES];
    bool fault = false;
    if (simp_gpu_access(simp_field<uint64_t>(params, FB_SLOTS), d, SLOT_BYTES, false) != 0)
        return false;
    if (simp_program_model(simp_field<uint64_t>(d, DCD_PROGRAM), &fault) == PILOT_FRAME_PROGRAM && !fault)
        return true;
    /* Switched to models, the compiled program runs its model too. */
    uint64_t code = 0;
    return zuno_sim_program_mode() == ZUNO_SIM_PROGRAMS_MODELS &&
           simp_gpu_access(simp_field<uint64_t>(d, DCD_PROGRAM), &code, sizeof(code), false) == 0 &&
           zuno_sim_program_of_code(code) == PILOT_FRAME_PROGRAM;
}

verdict run_pilot_frame(const uint8_t *params, const uint8_t *job, uint32_t *reason)
{
    uint8_t d[SLOT_BYTES], attribute[8], buffer[16];
    if (simp_gpu_access(simp_field<uint64_t>(params, FB_SLOTS), d, SLOT_BYTES, false) != 0 ||
        simp_gpu_access(simp_field<uint64_t>(d, DCD_ATTRIBUTES), attribute, 8, false) != 0 ||
        simp_gpu_access(simp_field<uint64_t>(d, DCD_ATTRIBUTE_BUFFERS) + 16ull * (attribute[0] | (attribute[1] & 1u) << 8),
                        buffer, 16, false) != 0)
        return verdict::fault;
    const uint64_t address_kind = simp_field<uint64_t>(buffer, 0);
    const uint32_t stride = simp_field<uint32_t>(buffer, 8), size = simp_field<uint32_t>(buffer, 12);
    const uint64_t first = (address_kind & 0x00FFFFFFFFFFFFC0ull) + simp_field<uint32_t>(attribute, 4);
    if ((address_kind & 0x3Fu) != 1u || stride != 16)
        return verdict::fault;
    const uint32_t width = (uint32_t)simp_field<uint16_t>(params, FB_WIDTH) + 1;
    const uint32_t height = (uint32_t)simp_field<uint16_t>(params, FB_HEIGHT) + 1;
    const uint64_t slots = (uint64_t)width * height;
    if (simp_field<uint32_t>(attribute, 4) + slots * 16 > size)
        return verdict::fault;
    /* The pixels of the job's tiles alone run, as the frame's draw covers
     * them, and of those only the tiles its tile enable map enables. */
    tile_map map = job_tile_map(job);
    const uint32_t x0 = (uint32_t)simp_field<uint16_t>(job, FJ_MIN_X) * TILE,
                   y0 = (uint32_t)simp_field<uint16_t>(job, FJ_MIN_Y) * TILE,
                   x1 = (uint32_t)simp_field<uint16_t>(job, FJ_MAX_X) * TILE + TILE - 1,
                   y1 = (uint32_t)(simp_field<uint16_t>(job, FJ_MAX_Y) & 0x7FFFu) * TILE + TILE - 1;
    for (uint64_t i = 0; i < slots; ++i) {
        uint64_t entry[2];
        if (simp_gpu_access(first + 16 * i, entry, sizeof(entry), false) != 0)
            return verdict::fault;
        const uint32_t x = (uint32_t)(i % width), y = (uint32_t)(i / width);
        if (!entry[1] || x < x0 || x > x1 || y < y0 || y > y1)
            continue;
        const int enabled = tile_enabled(&map, x / TILE, y / TILE);
        if (enabled < 0)
            return verdict::fault;
        if (!enabled)
            continue;
        if (i >= PILOT_DRAWS) {
            *reason = ZUNO_SIM_REASON_NO_MODEL;
            return verdict::skip;
        }
        switch (simp_clauses_run_pilot(d, entry[1], entry[0])) {
        case SIMP_COMPUTE_DONE: break;
        case SIMP_COMPUTE_UNMODELLED: *reason = ZUNO_SIM_REASON_INSTRUCTION; return verdict::skip;
        default: return verdict::fault;
        }
    }
    return verdict::run;
}

/* The post-frame pass over one tile, once every primitive is drawn: a
 * program shaded per sample runs for each sample; any other runs once for
 * the pixel (as sample 0, so that its reads of the pixel's samples see
 * them all as the primitives left them) and its colour goes to every
 * sample of the targets it wrote. */
verdict shade_post_frame(simp_raster_frame &frame, size_t first, const uint32_t *positions, uint32_t x0, uint32_t y0,
                         uint32_t x1, uint32_t y1, simp_raster_zs *values,
                         uint8_t *const (*by_target)[SIMP_SHADE_TARGETS])
{
    const bool per_sample = frame.draws[first].per_sample;
    const uint32_t passes = per_sample ? frame.samples : 1;
    /* The copies of the tile from before the last primitive are not what
     * this pass reads: it reads the samples as every primitive left them. */
    for (const uint8_t *&b : frame.before)
        b = nullptr;
    uint16_t written[TILE * TILE] = {};
    frame.written_targets = per_sample ? nullptr : written;
    for (uint32_t s = 0; s < passes; ++s) {
        frame.sample = s;
        frame.sample_x = positions[s] & 0xFFFFu;
        frame.sample_y = positions[s] >> 16;
        const uint32_t ran = simp_raster_shade_tile(frame, x0, y0, x1, y1, values[s], by_target[s], first, SIZE_MAX);
        if (ran != SIMP_COMPUTE_DONE) {
            frame.written_targets = nullptr;
            return ran == SIMP_COMPUTE_UNMODELLED ? verdict::skip : verdict::fault;
        }
    }
    frame.written_targets = nullptr;
    if (per_sample)
        return verdict::run;
    for (uint32_t p = 0; p < TILE * TILE; ++p)
        for (uint32_t k = 0; k < SIMP_SHADE_TARGETS && written[p] >> k; ++k) {
            if (!((written[p] >> k) & 1u) || !by_target[0][k])
                continue;
            const uint32_t bytes = simp_tile_format_bytes(frame.tile_format[k]);
            for (uint32_t s = 1; s < frame.samples; ++s)
                if (by_target[s][k])
                    memcpy(by_target[s][k] + bytes * p, by_target[0][k] + bytes * p, bytes);
        }
    return verdict::run;
}

/* The fragment job model. */
verdict run_fragment(simp_file *f, uint64_t job_address, uint32_t *reason)
{
    *reason = ZUNO_SIM_REASON_FEATURE;
    uint8_t job[FJ_SIZE];
    if (simp_gpu_access(job_address, job, FJ_SIZE, false) != 0)
        return verdict::fault;
    const uint64_t word = simp_field<uint64_t>(job, FJ_FBD);
    if (!(word & 1u))
        return verdict::fault;
    const uint64_t fbd = word & ~63ull;
    const bool extension = (word >> 1) & 1u;
    const uint32_t count = (uint32_t)((word >> 2) & 15u) + 1;
    uint8_t params[FB_PARAMS], targets[16][RT_SIZE];
    if (simp_gpu_access(fbd, params, FB_PARAMS, false) != 0)
        return verdict::fault;
    if (is_pilot_frame(params))
        return run_pilot_frame(params, job, reason);
    const uint64_t targets_at = fbd + FB_PARAMS + (extension ? (uint32_t)FB_EXTENSION : 0u);
    if (simp_gpu_access(fbd, params, FB_PARAMS, false) != 0 ||
        simp_gpu_access(targets_at, targets, (size_t)count * RT_SIZE, false) != 0)
        return verdict::fault;

    /* The context's primitives are drawn (all of them, whatever becomes
     * of this job); tiler work the model refused leaves the frame
     * undrawable. */
    const bool refused = take_tiler_mark(f, simp_field<uint64_t>(params, FB_TILER));
    const std::vector<simp_primitive> primitives = simp_tiler_take(f, simp_field<uint64_t>(params, FB_TILER));
    const uint32_t samples = 1u << (simp_field<uint32_t>(params, FB_FORMAT) & 7u);
    if (samples > MAX_SAMPLES)
        *reason = ZUNO_SIM_REASON_MULTISAMPLE;
    if (refused || samples > MAX_SAMPLES)
        return verdict::skip;
    uint32_t positions[MAX_SAMPLES] = { 0x00800080u };
    if (samples > 1 &&
        simp_gpu_access(simp_field<uint64_t>(params, FB_SAMPLE_POSITIONS), positions, 4 * samples, false) != 0)
        return verdict::fault;
    preload loads;
    {
        const verdict v = read_preload(params, &loads, reason);
        if (v != verdict::run)
            return v;
    }
    zs_surfaces zs_out = {};
    {
        uint8_t ext[FB_EXTENSION] = {};
        if (extension && simp_gpu_access(fbd + FB_PARAMS, ext, sizeof(ext), false) != 0)
            return verdict::fault;
        const verdict v = read_zs(params, ext, &zs_out, reason);
        if (v != verdict::run)
            return v;
        /* Multisampled depth and stencil go out as sample 0 or as every
         * sample; a resolve or an enlarged surface has no model. */
        const auto unmodelled_mode = [&](const zs_plane &p) {
            return samples > 1 && ((p.sample_mode != SAMPLES_FIRST && p.sample_mode != SAMPLES_ALL) || p.compressed);
        };
        if ((zs_out.depth && unmodelled_mode(zs_out.d)) || (zs_out.stencil && unmodelled_mode(zs_out.s))) {
            *reason = ZUNO_SIM_REASON_MULTISAMPLE;
            return verdict::skip;
        }
        if ((zs_out.depth || zs_out.stencil) && !extension)
            return verdict::fault; /* write-back with no surface described */
    }
    simp_raster_frame frame;
    frame.samples = samples;
    memcpy(frame.sample_xy, positions, sizeof(uint32_t) * samples);
    frame.sample_positions = simp_field<uint64_t>(params, FB_SAMPLE_POSITIONS);
    frame.depth_clear = simp_field<float>(params, FB_DEPTH_CLEAR);
    frame.stencil_clear = params[FB_STENCIL_CLEAR];
    /* A frame draw of slot 0 or 1 (0, or 1 to skip the job, 2 to fault it). In a multisampled frame the model runs
     * one that shades every sample on its own (multisampled coverage,
     * per-sample shading), like any rectangle; one shaded once a pixel
     * would have to write every sample, which it does not model. */
    auto pre_frame_draw = [&](uint64_t draw, bool writes_zs) -> int {
        switch (prepare_frame_draw(draw, (uint32_t)simp_field<uint16_t>(params, FB_WIDTH) + 1,
                                   (uint32_t)simp_field<uint16_t>(params, FB_HEIGHT) + 1, &frame, reason, writes_zs)) {
        case SIMP_COMPUTE_DONE: break;
        case SIMP_COMPUTE_UNMODELLED: return 1;
        default: return 2;
        }
        const bool per_sample = !frame.draws.empty() && frame.draws.back().multisample && frame.draws.back().per_sample;
        if (samples > 1 && !per_sample) {
            *reason = ZUNO_SIM_REASON_MULTISAMPLE;
            return 1;
        }
        return 0;
    };
    /* Slot 0's draw, then slot 1's, then the job's primitives. */
    if (const int ran = loads.zs_draw ? pre_frame_draw(loads.zs_draw, true) : 0)
        return ran == 1 ? verdict::skip : verdict::fault;
    if (const int ran = loads.frame_draw ? pre_frame_draw(loads.frame_draw, false) : 0)
        return ran == 1 ? verdict::skip : verdict::fault;
    switch (simp_raster_prepare(primitives, &frame, reason)) {
    case SIMP_COMPUTE_DONE: break;
    case SIMP_COMPUTE_UNMODELLED: return verdict::skip;
    default: return verdict::fault;
    }
    /* The post-frame pass's triangles follow the job's own. */
    const size_t drawn = frame.triangles.size();
    if (loads.post_draw) {
        switch (prepare_frame_draw(loads.post_draw, (uint32_t)simp_field<uint16_t>(params, FB_WIDTH) + 1,
                                   (uint32_t)simp_field<uint16_t>(params, FB_HEIGHT) + 1, &frame, reason)) {
        case SIMP_COMPUTE_DONE: break;
        case SIMP_COMPUTE_UNMODELLED: return verdict::skip;
        default: return verdict::fault;
        }
    }

    /* The targets written back, and those of a kind the model writes that
     * are not (a colour that stays in the tile for later subpasses to
     * read): those keep a tile of their own and go nowhere. */
    target modelled[16];
    uint32_t n = 0, written = 0;
    bool raw_average = false;
    for (uint32_t i = 0; i < count; ++i) {
        const bool writes = (targets[i][RT_ENABLE] & 1u) != 0;
        modelled[n].index = i;
        if (read_target(targets[i], &modelled[n]) != verdict::run) {
            if (!writes)
                continue;
            *reason = layout_modelled(targets[i][RT_LAYOUT] & 15u) ? ZUNO_SIM_REASON_FORMAT : ZUNO_SIM_REASON_LAYOUT;
            return verdict::skip;
        }
        if (writes && samples > 1 && modelled[n].compressed) {
            *reason = ZUNO_SIM_REASON_MULTISAMPLE; /* compressed targets hold one sample */
            return verdict::skip;
        }
        modelled[n].written = writes;
        modelled[n].storage = n;
        if (writes) {
            /* Targets written back at one tile-buffer offset share their
             * tile: a later one writes the earlier one's pixels back
             * elsewhere (a resolve). */
            const uint16_t offset = simp_field<uint16_t>(targets[i], RT_OFFSET) & 0xFFF0u;
            for (uint32_t k = 0; k < n; ++k)
                if (modelled[k].written &&
                    (simp_field<uint16_t>(targets[modelled[k].index], RT_OFFSET) & 0xFFF0u) == offset) {
                    modelled[n].storage = modelled[k].storage;
                    memcpy(modelled[n].clear, modelled[k].clear, sizeof(modelled[n].clear)); /* the tile starts as the sharer's */
                    if (modelled[n].tile_format != modelled[k].tile_format) {
                        *reason = ZUNO_SIM_REASON_FORMAT;
                        return verdict::skip;
                    }
                    break;
                }
            if (samples > 1 && modelled[n].samples == 2)
                return verdict::skip;
            /* Averaging samples is modelled for the fraction formats,
             * whose tile pixels say what their channels are; a raw tile
             * pixel's bytes do not, so a raw target averages only pixels
             * whose samples are all equal (a tile resolve leaves them so),
             * checked once the tiles are shaded. */
            raw_average |= samples > 1 && modelled[n].samples == SAMPLES_AVERAGE && modelled[n].tile_format >= 32;
            ++written;
        }
        ++n;
    }

    area a;
    a.tile_x0 = simp_field<uint16_t>(job, FJ_MIN_X);
    a.tile_y0 = simp_field<uint16_t>(job, FJ_MIN_Y);
    a.tile_x1 = simp_field<uint16_t>(job, FJ_MAX_X);
    a.tile_y1 = simp_field<uint16_t>(job, FJ_MAX_Y) & 0x7FFFu;
    a.width = (uint32_t)simp_field<uint16_t>(params, FB_WIDTH) + 1;
    a.height = (uint32_t)simp_field<uint16_t>(params, FB_HEIGHT) + 1;
    if (a.tile_x1 * TILE >= a.width)
        a.tile_x1 = (a.width - 1) / TILE;
    if (a.tile_y1 * TILE >= a.height)
        a.tile_y1 = (a.height - 1) / TILE;
    const bool zs_writes = zs_out.depth || zs_out.stencil;
    const bool counting = simp_raster_counts_occlusion(frame);
    if (a.tile_x0 > a.tile_x1 || a.tile_y0 > a.tile_y1)
        return verdict::run; /* nothing to write */
    /* Code that changes memory itself (a pilot entered by a jump) runs
     * even where no fragment of it is written back. */
    bool side_effects = false;
    for (const simp_raster_shader &s : frame.shaders)
        side_effects |= simp_shader_side_effects(s.code);
    /* A frame that writes nothing changes nothing, unless it counts the
     * samples that pass (a subpass without attachments under an occlusion
     * query). */
    if (written == 0 && !counting && !zs_writes && !side_effects) {
        *reason = ZUNO_SIM_REASON_FEATURE;
        return verdict::run;
    }
    for (uint32_t i = 0; i < n; ++i) {
        if (modelled[i].written && !target_inside(modelled[i], a))
            return verdict::fault;
        if (modelled[i].written && samples > 1 && modelled[i].samples == SAMPLES_ALL) {
            surface last = modelled[i];
            last.address += (uint64_t)(modelled[i].sample_stride * (samples - 1));
            if (!target_inside(last, a))
                return verdict::fault;
        }
    }
    for (const zs_plane *p : { zs_out.depth ? &zs_out.d : nullptr, zs_out.stencil ? &zs_out.s : nullptr }) {
        if (!p)
            continue;
        surface last = *p;
        if (samples > 1 && p->sample_mode == SAMPLES_ALL)
            last.address += (uint64_t)(p->sample_stride * (samples - 1));
        if (!target_inside(*p, a) || !target_inside(last, a))
            return verdict::fault;
    }

    tile_map map = job_tile_map(job);
    /* Without a fragment shader, a preload, a depth or stencil write-back
     * or an occlusion query the draws change nothing that is written: the
     * colour stays as cleared. Otherwise every tile is rasterised before any is
     * written, so that a job the model stops part-way writes nothing; the
     * occlusion counters go last. */
    *reason = ZUNO_SIM_REASON_FEATURE;
    const bool shading = !frame.shaders.empty() || counting;
    const bool drawing = shading || zs_writes;
    const uint64_t columns = a.tile_x1 - a.tile_x0 + 1, tiles = columns * (a.tile_y1 - a.tile_y0 + 1);
    if (drawing && tiles * (n + 1) * samples > MAX_SHADED_TILES)
        return verdict::skip; /* a frame larger than the model shades */
    /* Per tile, per sample, per target: its pixels in its tile-buffer
     * format, at `at[target]` in the sample's block. */
    size_t at[16], sample_bytes = 0;
    for (uint32_t i = 0; i < n; ++i) {
        at[i] = modelled[i].storage == i ? sample_bytes : at[modelled[i].storage];
        if (modelled[i].storage == i)
            sample_bytes += (size_t)TILE * TILE * modelled[i].tile_bytes;
    }
    const size_t tile_bytes = sample_bytes * samples;
    std::vector<uint8_t> colours(shading ? tiles * tile_bytes : 0);
    std::vector<uint8_t> before(shading && samples > 1 ? tile_bytes : 0);
    frame.sample_bytes = (ptrdiff_t)sample_bytes;
    for (uint32_t i = 0; i < n; ++i)
        if (modelled[i].index < SIMP_SHADE_TARGETS)
            frame.tile_format[modelled[i].index] = (uint8_t)modelled[i].tile_format;
    /* Per tile (only one when nothing is written back), per sample: its
     * depth and stencil. */
    std::vector<simp_raster_zs> zs_tiles((zs_writes ? tiles : 1) * samples);
    uint8_t scratch[TILE * TILE * SIMP_TILE_PIXEL_BYTES];
    for (uint32_t pass = drawing ? 0 : 1; pass < 2; ++pass) {
        if (pass == 1 && raw_average && shading &&
            !raw_samples_equal(modelled, n, at, colours.data(), tile_bytes, sample_bytes, samples, a, &map)) {
            *reason = ZUNO_SIM_REASON_FORMAT;
            return verdict::skip;
        }
        for (uint32_t ty = a.tile_y0; ty <= a.tile_y1; ++ty) {
            const uint32_t y0 = ty * TILE, y1 = y0 + TILE - 1 < a.height - 1 ? y0 + TILE - 1 : a.height - 1;
            for (uint32_t tx = a.tile_x0; tx <= a.tile_x1; ++tx) {
                const int enabled = tile_enabled(&map, tx, ty);
                if (enabled < 0)
                    return verdict::fault;
                if (!enabled)
                    continue;
                const uint32_t x0 = tx * TILE, x1 = x0 + TILE - 1 < a.width - 1 ? x0 + TILE - 1 : a.width - 1;
                const uint64_t number = (ty - a.tile_y0) * columns + (tx - a.tile_x0);
                uint8_t *block = shading ? colours.data() + number * tile_bytes : nullptr;
                simp_raster_zs *values = &zs_tiles[zs_writes ? number * samples : 0];
                if (pass == 1) {
                    for (uint32_t i = 0; i < n; ++i)
                        if (modelled[i].written &&
                            write_tile(modelled[i], tx, ty, x0, y0, x1, y1, block ? block + at[i] : nullptr, samples,
                                       sample_bytes, scratch) != 0)
                            return verdict::fault;
                    if (zs_writes && write_zs_tile(zs_out, tx, ty, x0, y0, x1, y1, values, samples, scratch) != 0)
                        return verdict::fault;
                    continue;
                }
                uint8_t *by_target[MAX_SAMPLES][SIMP_SHADE_TARGETS] = {};
                for (uint32_t s = 0; s < samples; ++s)
                    for (uint32_t i = 0; block && i < n; ++i) {
                        if (modelled[i].storage != i)
                            continue;
                        uint8_t *b = block + s * sample_bytes + at[i];
                        const uint32_t bytes = modelled[i].tile_bytes;
                        for (uint32_t p = 0; p < TILE * TILE; ++p)
                            memcpy(b + bytes * p, modelled[i].clear, bytes);
                        if (modelled[i].index < SIMP_SHADE_TARGETS)
                            by_target[s][modelled[i].index] = b;
                    }
                /* Each sample is a pass of its own over the tile, deciding
                 * coverage and depth at its position. A multisampled tile
                 * takes the primitives one at a time over all its samples,
                 * so a fragment that reads other samples of its pixel (a
                 * blend shader's, a tile resolve's) finds what the earlier
                 * primitives left there, and not what its own primitive
                 * wrote into them at an earlier pass: it reads a copy of
                 * the tile from before the primitive. The post-frame
                 * primitives come after. */
                const size_t primitives = drawn;
                const size_t steps = samples > 1 && primitives > 1 ? primitives : 1;
                for (size_t step = 0; step < steps; ++step) {
                    if (samples > 1 && block) {
                        memcpy(before.data(), block, tile_bytes);
                        for (uint32_t i = 0; i < n; ++i)
                            if (modelled[i].index < SIMP_SHADE_TARGETS)
                                frame.before[modelled[i].index] = before.data() + at[i];
                    }
                    for (uint32_t s = 0; s < samples; ++s) {
                        frame.sample = s;
                        frame.sample_x = positions[s] & 0xFFFFu;
                        frame.sample_y = positions[s] >> 16;
                        const size_t first = steps > 1 ? step : 0, end = steps > 1 ? step + 1 : primitives;
                        switch (simp_raster_shade_tile(frame, x0, y0, x1, y1, values[s], by_target[s], first, end)) {
                        case SIMP_COMPUTE_DONE: break;
                        case SIMP_COMPUTE_UNMODELLED:
                            *reason = simp_unmodelled_reason(simp_clauses_message());
                            return verdict::skip;
                        default: return verdict::fault;
                        }
                    }
                }
                if (drawn < frame.triangles.size()) {
                    const verdict v = shade_post_frame(frame, drawn, positions, x0, y0, x1, y1, values, by_target);
                    if (v == verdict::skip)
                        *reason = simp_unmodelled_reason(simp_clauses_message());
                    if (v != verdict::run)
                        return v;
                }
            }
        }
    }
    /* The threads' stores, once every tile has run. */
    for (simp_raster_shader &s : frame.shaders)
        if (simp_shader_commit(s.code) != SIMP_COMPUTE_DONE)
            return verdict::fault;
    if (counting && simp_raster_write_occlusion(frame) != SIMP_COMPUTE_DONE)
        return verdict::fault;
    return verdict::run;
}

/* A combined vertex-and-tiler job (384 bytes): the vertex side runs from
 * the invocation space and the draw descriptor at 256 (its positions go
 * to the fragment side's position buffer when it names none), its shader
 * state's second program (the varying shader of a split vertex shader)
 * after the first, then the tiler side from the first 256 bytes, as a
 * tiler job. */
uint32_t run_combined(simp_file *f, uint64_t job, uint32_t *reason)
{
    enum : uint32_t { COMBINED_BYTES = 384, VERTEX_DCD = 256, FRAGMENT_DCD = 128, DCD_POSITION = 16 };
    uint8_t bytes[COMBINED_BYTES], vertex[192];
    if (simp_gpu_access(job, bytes, sizeof(bytes), false) != 0)
        return SIMP_COMPUTE_FAULT;
    memcpy(vertex, bytes, 64);
    memcpy(vertex + 64, bytes + VERTEX_DCD, 128);
    if (!simp_field<uint64_t>(vertex, 64 + DCD_POSITION))
        memcpy(vertex + 64 + DCD_POSITION, bytes + FRAGMENT_DCD + DCD_POSITION, 8);
    uint32_t ran = simp_vertex_run_bytes(f, vertex, reason);
    if (ran == SIMP_COMPUTE_DONE)
        ran = simp_vertex_run_bytes(f, vertex, reason, true);
    return ran == SIMP_COMPUTE_DONE ? simp_tiler_run(f, job, reason) : ran;
}

void count(simp_file *f, uint32_t type, bool modelled, uint32_t reason = ZUNO_SIM_REASON_NO_MODEL)
{
    (modelled ? f->jobs_modelled : f->jobs_unmodelled)[type & (SIMP_JOB_TYPES - 1)]++;
    if (!modelled)
        f->unmodelled_reasons[reason < ZUNO_SIM_REASON_COUNT ? reason : uint32_t(ZUNO_SIM_REASON_FEATURE)]++;
}

const char *job_kind_name(uint32_t type)
{
    switch (type) {
    case JOB_NULL: return "null";
    case JOB_WRITE_VALUE: return "write-value";
    case JOB_COMPUTE: return "compute";
    case JOB_VERTEX: return "vertex";
    case JOB_TILER: return "tiler";
    case JOB_FRAGMENT: return "fragment";
    case JOB_VERTEX_TILER: return "vertex-tiler";
    default: return "unknown";
    }
}

const char *reason_name(uint32_t reason)
{
    switch (reason) {
    case ZUNO_SIM_REASON_NO_MODEL: return "no model of its kind";
    case ZUNO_SIM_REASON_MULTISAMPLE: return "multisampling";
    case ZUNO_SIM_REASON_WIDE_PRIMITIVE: return "wide lines or points";
    case ZUNO_SIM_REASON_FORMAT: return "a format the simulator does not convert";
    case ZUNO_SIM_REASON_LAYOUT: return "a memory layout the simulator does not model";
    case ZUNO_SIM_REASON_INSTRUCTION: return "code the simulator does not run";
    case ZUNO_SIM_REASON_CHAIN_LENGTH: return "after the 65536 jobs a chain runs";
    default: return "a feature the simulator does not model";
    }
}

/* An unmodelled job loses the device of whoever submitted it, and the
 * driver sees only the fault: its cause goes to standard error, once per
 * job kind, reason and interpreter message in the process, so a lost
 * device is explained while a test that runs many such jobs on purpose
 * logs each cause once. */
void report_unmodelled(uint32_t type, uint32_t reason)
{
    enum : uint32_t { REMEMBERED = 64 };
    static std::mutex lock;
    static uint64_t seen[REMEMBERED];
    static uint32_t seen_count;
    const char *why = reason == ZUNO_SIM_REASON_INSTRUCTION ? simp_clauses_message() : "";
    uint64_t h = 0xcbf29ce484222325ull;
    const auto mix = [&h](uint32_t byte) { h = (h ^ byte) * 0x100000001b3ull; };
    mix(type);
    mix(reason);
    /* A message's clause address does not make a new cause. */
    const char *end = strstr(why, " (clause at ");
    for (const char *c = why; *c && c != end; ++c)
        mix(uint8_t(*c));
    std::lock_guard<std::mutex> hold(lock);
    for (uint32_t i = 0; i < seen_count; ++i)
        if (seen[i] == h)
            return;
    if (seen_count == REMEMBERED)
        return; /* so many causes already said: the rest are counted only */
    seen[seen_count++] = h;
    fprintf(stderr, "zuno-sim: %s job not run: %s%s%s\n", job_kind_name(type), reason_name(reason), *why ? ": " : "",
            why);
}

/* A job the simulator did not run is counted and ends its atom with a
 * fault: code it cannot execute as an invalid encoding, anything else as a
 * job configuration fault. Completing it as done would report work that
 * never happened. */
uint32_t unmodelled(simp_file *f, uint32_t type, uint32_t reason = ZUNO_SIM_REASON_NO_MODEL)
{
    count(f, type, false, reason);
    report_unmodelled(type, reason);
    return reason == ZUNO_SIM_REASON_INSTRUCTION ? ZUNO_SIM_CODE_INVALID_ENC : ZUNO_SIM_CODE_JOB_FAULT;
}

uint32_t simp_fault_code = ZUNO_SIM_CODE_JOB_FAULT;

} // namespace

uint32_t simp_job_not_run(simp_file *f, const uint8_t *header, uint32_t reason)
{
    return unmodelled(f, header[16] >> 1, reason);
}

void simp_job_set_fault(uint32_t code)
{
    simp_fault_code = code;
}

uint32_t simp_job_run(simp_file *f, uint64_t job, const uint8_t *header)
{
    const uint32_t type = header[16] >> 1;
    simp_fault_code = ZUNO_SIM_CODE_JOB_FAULT;
    switch (type) {
    case JOB_NULL:
        count(f, type, true);
        return BASE_JD_EVENT_DONE;
    case JOB_WRITE_VALUE: {
        uint8_t body[16];
        const uint32_t kind = simp_gpu_access(job + 32, body, sizeof(body), false) == 0
            ? simp_field<uint32_t>(body, 8) : 0;
        uint64_t value;
        if (kind == 2)
            value = simp_now_ns();    /* nanoseconds of the raw monotonic clock */
        else if (kind == 3)
            value = 0;
        else
            return unmodelled(f, type);
        count(f, type, true);
        if (simp_gpu_access(simp_field<uint64_t>(body, 0), &value, sizeof(value), true) != 0 && simp.cfg.chain_check)
            return ZUNO_SIM_CODE_JOB_FAULT;
        return BASE_JD_EVENT_DONE;
    }
    case JOB_TILER:
    case JOB_VERTEX_TILER: {
        uint32_t reason;
        const uint32_t ran = type == JOB_TILER ? simp_tiler_run(f, job, &reason) : run_combined(f, job, &reason);
        switch (ran) {
        case SIMP_COMPUTE_DONE: count(f, type, true); return BASE_JD_EVENT_DONE;
        case SIMP_COMPUTE_UNMODELLED: {
            /* The context's frame can no longer be drawn whole. */
            uint64_t context;
            if (simp_gpu_access(job + TILER_JOB_CONTEXT, &context, sizeof(context), false) == 0 && context)
                add_tiler_mark(f, context);
            return unmodelled(f, type, reason);
        }
        default: return simp_fault_code;
        }
    }
    case JOB_VERTEX: {
        uint32_t reason;
        switch (simp_vertex_run(f, job, &reason)) {
        case SIMP_COMPUTE_DONE: count(f, type, true); return BASE_JD_EVENT_DONE;
        case SIMP_COMPUTE_UNMODELLED: return unmodelled(f, type, reason);
        default: return simp_fault_code;
        }
    }
    case JOB_COMPUTE:
        switch (simp_compute_run(f, job)) {
        case SIMP_COMPUTE_DONE: count(f, type, true); return BASE_JD_EVENT_DONE;
        case SIMP_COMPUTE_UNMODELLED: return unmodelled(f, type, ZUNO_SIM_REASON_INSTRUCTION);
        case SIMP_COMPUTE_NO_MODEL: return unmodelled(f, type, ZUNO_SIM_REASON_NO_MODEL);
        default: return simp_fault_code;
        }
    case JOB_FRAGMENT: {
        uint32_t reason;
        switch (run_fragment(f, job, &reason)) {
        case verdict::run: count(f, type, true); return BASE_JD_EVENT_DONE;
        case verdict::skip: return unmodelled(f, type, reason);
        case verdict::fault: return simp_fault_code;
        }
        return ZUNO_SIM_CODE_JOB_FAULT;
    }
    default:
        return unmodelled(f, type);
    }
}

void simp_jobs_forget_models(simp_file *f)
{
    free(f->tiler_marks);
    f->tiler_marks = nullptr;
    simp_tiler_forget(f);
    f->tiler_mark_count = f->tiler_mark_cap = 0;
}

void simp_jobs_reset_counts(simp_file *f)
{
    memset(f->jobs_modelled, 0, sizeof(f->jobs_modelled));
    memset(f->jobs_unmodelled, 0, sizeof(f->jobs_unmodelled));
    memset(f->unmodelled_reasons, 0, sizeof(f->unmodelled_reasons));
}
