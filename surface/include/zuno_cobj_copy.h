/* The CPU copy-and-convert engine: image descriptions, the tiled texel
 * order, the conversion kernels, the element iterator, the copy fast path
 * and the generic per-texel conversion. The engine keeps no state and takes
 * no locks; callers keep the memory alive and unshared during a copy. */
#ifndef ZUNO_COBJ_COPY_H
#define ZUNO_COBJ_COPY_H

#include <stddef.h>
#include <stdint.h>

#include "surface/include/zuno_cobj_format.h"

/* A CPU-addressable image. Elements are layout blocks: one texel (or one
 * compression block) when linear, one 16 x 16 tile when tiled. */
struct cobj_image_desc {
    uint64_t address;          /* element holding texel (0, 0, 0) of the box */
    int32_t element_step_bits; /* to the next element on the right */
    int32_t row_pitch_bits;    /* to the next element row */
    int32_t slice_pitch;       /* bytes to the next slice */
    uint32_t padding;
    cobj_pixel_format format;
};
static_assert(sizeof(cobj_image_desc) == 32, "image description");
static_assert(offsetof(cobj_image_desc, format) == 24, "image description");

/* A box: origin and extent in texels (or format blocks once divided). */
struct cobj_region {
    uint32_t x, y, z;
    uint32_t width, height, depth;
};

struct cobj_origin3 {
    uint32_t x, y, z;
};

/* Result codes of the engine. */
enum {
    COBJ_COPY_OK = 0,
    COBJ_COPY_MAP_FAILED = 1,
    COBJ_COPY_MULTI_PLANE = 2,
    COBJ_COPY_UNSUPPORTED = 3,
    COBJ_COPY_EXTENT_MISMATCH = 4,
    COBJ_COPY_OUT_OF_BOUNDS = 5,
    COBJ_COPY_SRGB_MISMATCH = 6,
    COBJ_COPY_NOT_BLOCK_ALIGNED = 7,
    COBJ_COPY_ONE_BIT_SNORM = 8,
    COBJ_COPY_STRIDE_TOO_LARGE = 9,
    COBJ_COPY_MATCH_FIELD = 10,
};

/* Number of texel N(x, y) inside a 16 x 16 tile (x, y in 0-15). */
static inline uint32_t cobj_tile_index(uint32_t x, uint32_t y)
{
    return cobj_tile_order[y * 16 + x];
}

/* --- Conversion kernels --- */

enum {
    COBJ_KIND_SWAP_RB = 0,   /* RGBA8 <-> BGRA8 */
    COBJ_KIND_RGBX_RGBA = 1, /* fourth byte set to 255 */
    COBJ_KIND_RGB_RGBA = 2,  /* 3 bytes in, 4 out */
    COBJ_KIND_COPY32 = 3,
    COBJ_KIND_COPY8 = 4,
    COBJ_KIND_COPY16 = 5,
    COBJ_KIND_COPY24 = 6,
    COBJ_KIND_COPY48 = 7,
    COBJ_KIND_COPY64 = 8,
    COBJ_KIND_COPY96 = 9,
    COBJ_KIND_COPY128 = 10,
    COBJ_KERNEL_KINDS = 11,
};

extern const uint8_t cobj_kernel_src_bytes[COBJ_KERNEL_KINDS];
extern const uint8_t cobj_kernel_dst_bytes[COBJ_KERNEL_KINDS];

typedef void (*cobj_run_fn)(uint8_t *dst, const uint8_t *src, size_t n);
typedef void (*cobj_square_fn)(uint8_t *dst, ptrdiff_t step, const uint8_t *src, ptrdiff_t src_pitch);
typedef void (*cobj_square_part_fn)(uint8_t *dst, ptrdiff_t step, const uint8_t *src,
                                    ptrdiff_t src_pitch, uint32_t w, uint32_t h);
/* The whole-tile kernels take a run of `tiles` tiles side by side: the
 * tiles follow each other in the tiled memory, their texels follow each
 * other along the linear rows. */
typedef void (*cobj_to_tile_fn)(uint8_t *tile, const uint8_t *src, ptrdiff_t src_pitch, uint32_t tiles);
typedef void (*cobj_to_tile_part_fn)(uint8_t *tile, const uint8_t *src, ptrdiff_t src_pitch,
                                     uint32_t x0, uint32_t y0, uint32_t w, uint32_t h);
typedef void (*cobj_from_tile_fn)(uint8_t *dst, const uint8_t *tile, ptrdiff_t dst_pitch, uint32_t tiles);
typedef void (*cobj_from_tile_part_fn)(uint8_t *dst, const uint8_t *tile, ptrdiff_t dst_pitch,
                                       uint32_t x0, uint32_t y0, uint32_t w, uint32_t h);
typedef void (*cobj_tile_aligned_fn)(uint8_t *dst_tile, const uint8_t *src_tile, uint32_t x0,
                                     uint32_t y0, uint32_t w, uint32_t h);
typedef void (*cobj_tile_general_fn)(uint8_t *dst_tile, const uint8_t *src_tile, uint32_t dx,
                                     uint32_t dy, uint32_t sx, uint32_t sy, uint32_t w, uint32_t h);

struct cobj_kernels_run { cobj_run_fn run; cobj_run_fn rest; };               /* LL, MIR */
struct cobj_kernels_square { cobj_square_fn square; cobj_square_part_fn part; }; /* ROT, TRN */
struct cobj_kernels_to_tile { cobj_to_tile_fn whole; cobj_to_tile_part_fn part; }; /* LT, LT4 */
struct cobj_kernels_from_tile { cobj_from_tile_fn whole; cobj_from_tile_part_fn part; }; /* TL */
struct cobj_kernels_tt { cobj_run_fn run; cobj_tile_aligned_fn piece; };       /* TT */

/* Kernel tables indexed by kind; an empty slot (null) is a combination the
 * fast path does not handle. Kernels check nothing: the engine has. */
extern const cobj_kernels_tt cobj_kernels_tt_table[COBJ_KERNEL_KINDS];
extern const cobj_tile_general_fn cobj_kernels_tg_table[COBJ_KERNEL_KINDS];
extern const cobj_kernels_to_tile cobj_kernels_lt_table[COBJ_KERNEL_KINDS];
extern const cobj_kernels_to_tile cobj_kernels_lt4_table[COBJ_KERNEL_KINDS];
extern const cobj_kernels_from_tile cobj_kernels_tl_table[COBJ_KERNEL_KINDS];
extern const cobj_kernels_run cobj_kernels_ll_table[COBJ_KERNEL_KINDS];
extern const cobj_kernels_square cobj_kernels_rot_table[COBJ_KERNEL_KINDS];
extern const cobj_kernels_run cobj_kernels_mir_table[COBJ_KERNEL_KINDS];
extern const cobj_kernels_square cobj_kernels_trn_table[COBJ_KERNEL_KINDS];

/* One implementation of all nine tables for an instruction set. Every set
 * writes exactly the same bytes; they differ only in speed. The streaming
 * tables hold forms of the bulk kernels that write past the caches, for
 * destinations larger than the last-level cache; a null slot means the set
 * has none for that kind. Streaming kernels need a destination whose address
 * and pitch are multiples of 64, and `stream_end` once after the last of
 * them. */
struct cobj_kernel_set {
    const char *name;
    const cobj_kernels_tt *tt;
    const cobj_tile_general_fn *tg;
    const cobj_kernels_to_tile *lt;
    const cobj_kernels_to_tile *lt4;
    const cobj_kernels_from_tile *tl;
    const cobj_kernels_run *ll;
    const cobj_kernels_square *rot;
    const cobj_kernels_run *mir;
    const cobj_kernels_square *trn;
    const cobj_to_tile_fn *lt_stream;
    const cobj_from_tile_fn *tl_stream;
    const cobj_run_fn *ll_stream;
    void (*stream_end)(void);
};

/* The sets this CPU can run, slowest first (the portable one, whose tables
 * are the nine above, is always first). */
const cobj_kernel_set *const *cobj_kernel_sets(uint32_t *count);

/* The set the fast path uses, chosen once by CPU feature, and the number of
 * destination bytes above which it streams. Thread-safe. */
const cobj_kernel_set *cobj_kernels_active(uint64_t *stream_threshold);

/* Test hook: makes the fast path use `set` (null: the automatic choice) and
 * stream above `stream_threshold` bytes (UINT64_MAX: never). Not for use
 * while copies run. */
void cobj_kernels_force(const cobj_kernel_set *set, uint64_t stream_threshold);

/* --- Element iterator --- */

struct cobj_element_iterator {
    uint64_t current; /* 0 after the last element */
    uint64_t row_last;
    uint64_t slice_first;
    uint64_t slice_last_row;
    uint64_t box_last;
    int64_t row_span;
    uint64_t tile;
    uint32_t x, y;
    uint32_t tile_width, tile_height;
    uint32_t start_x;
    uint32_t x_end;
    uint32_t last_x_end;
    uint32_t start_y;
    uint32_t y_end;
    uint32_t last_y_end;
    uint32_t tiled;
    uint32_t padding;
    uint64_t element_bytes;
    int64_t x_step, y_step, z_step;
};

/* Walks the box (in format blocks) of `desc` in raster order: 0, or 3 when
 * the description cannot be walked. */
int cobj_element_iterator_init(cobj_element_iterator *it, const cobj_image_desc *desc,
                               const cobj_region *region);
void cobj_element_iterator_next(cobj_element_iterator *it);

/* --- Fast path --- */

struct cobj_span {
    uint32_t head, whole, tail;
};

/* Splits a length starting at in-tile offset `offset` at tile boundaries. */
cobj_span cobj_span_split(uint32_t offset, uint32_t length, uint32_t log2_side);

struct cobj_tile_piece_ctx {
    ptrdiff_t dst_row_pitch; /* bytes between destination tile rows */
    uint32_t dst_bytes;      /* destination element bytes */
    cobj_tile_general_fn kernel;
};

/* Copies a rectangle lying in one source tile to a destination position
 * that may cross one vertical and one horizontal destination tile edge. */
void cobj_tile_piece_split(uint8_t *dst_tile, const uint8_t *src_tile, uint32_t dx, uint32_t dy,
                           uint32_t sx, uint32_t sy, uint32_t w, uint32_t h,
                           const cobj_tile_piece_ctx *ctx);

/* Copies the source region (in format blocks) to the destination origin
 * through the fixed kernels: 0, or 3 (nothing written) when it does not
 * apply. */
int cobj_image_copy_fast(const cobj_image_desc *dst, const cobj_origin3 *dst_origin,
                         const cobj_image_desc *src, const cobj_region *src_region);

/* --- General copy --- */

/* Copies the source region (texels) to the destination origin: the fast
 * path, then a byte copy between copy-compatible formats, then the generic
 * conversion. 0, or 2, 3, 6, 7, 8 or 10 with nothing written. */
int cobj_image_copy(const cobj_image_desc *dst, const cobj_origin3 *dst_origin,
                    const cobj_image_desc *src, const cobj_region *src_region);

/* --- Generic conversion --- */

struct cobj_pixel_stream {
    cobj_element_iterator iterator;
    uint32_t null_stream; /* format id 95: reads give zeros, writes dropped */
    uint32_t element_count;
    uint32_t element_log2;
    uint32_t padding;
    cobj_channel_info channels[4];
    uint32_t masks[4];
};

int cobj_pixel_stream_open(cobj_pixel_stream *s, const cobj_image_desc *desc, const cobj_region *region);
void cobj_pixel_stream_read(cobj_pixel_stream *s, uint32_t out[4]);
void cobj_pixel_stream_write(cobj_pixel_stream *s, const uint32_t in[4]);

enum {
    COBJ_CONV_PASS,
    COBJ_CONV_UINT_CLAMP,
    COBJ_CONV_SINT_CLAMP,
    COBJ_CONV_SNORM_RESCALE,
    COBJ_CONV_UNORM_RESCALE,
    COBJ_CONV_CLAMPED_RESCALE,
    COBJ_CONV_WIDENED_TO_FLOAT,
    COBJ_CONV_UNORM_TO_FLOAT,
    COBJ_CONV_FLOAT_TO_UNORM,
    COBJ_CONV_FLOAT_TO_FLOAT,
    COBJ_CONV_CONSTANT,
};

struct cobj_channel_conversion {
    uint32_t clamp_unit;
    uint32_t use_double;
    uint32_t src_bits, src_extra_bits;
    uint32_t dst_bits, dst_extra_bits;
    double factor;
    uint64_t rounding;
    uint64_t multiplier;
    uint32_t shift;
    uint32_t op;
    uint32_t constant;
    uint32_t maximum;
};

/* Sets up the conversion of channel `index` between two channel records:
 * 0, 3 (pair refused) or 8 (1-bit snorm). */
int cobj_channel_conversion_init(cobj_channel_conversion *c, uint32_t index,
                                 const cobj_channel_info *src, const cobj_channel_info *dst,
                                 int dst_depth_stencil);
uint32_t cobj_channel_convert(const cobj_channel_conversion *c, uint32_t v);

/* Converts the source region to the destination origin texel by texel:
 * 0, 3, 7 or 8; nothing is written on a refusal. */
int cobj_image_convert(const cobj_image_desc *dst, const cobj_origin3 *dst_origin,
                       const cobj_image_desc *src, const cobj_region *src_region);

uint32_t cobj_snorm_magnitude(uint32_t v, uint32_t bits, int *negative);
uint32_t cobj_sint_clamp(uint32_t v, uint32_t src_bits, uint32_t dst_bits);
uint32_t cobj_rescale_clamped(uint32_t v, const cobj_channel_conversion *c);
uint32_t cobj_float_width_convert(uint32_t v, uint32_t width_in, uint32_t width_out, int clamp);
uint32_t cobj_type_one_value(uint32_t type, uint32_t bits, uint32_t extra_bits);

#endif
