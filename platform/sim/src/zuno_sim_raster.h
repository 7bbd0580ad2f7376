/* Rasterisation of a tiler context's primitives by fragment jobs
 * (zuno_sim_raster.cpp): coverage with the top-left rule, stencil, depth, the
 * fixed-function blend unit. */
#ifndef ZUNO_SIM_RASTER_H
#define ZUNO_SIM_RASTER_H

#include <stdint.h>

#include <vector>

#include "platform/sim/src/zuno_sim_shading.h"
#include "platform/sim/src/zuno_sim_tiler.h"

/* A triangle set up for coverage: its vertices in 16.8 fixed point, wound
 * counter-clockwise in window space, the edge functions' biases for the
 * fill rule, and the plane of its depth. */
struct simp_raster_triangle {
    int64_t x[3], y[3];
    int64_t bias[3];   /* 0 on a top or left edge, -1 elsewhere */
    float z[3];        /* the depths of the (reordered) vertices */
    int64_t area;      /* twice the area, in 1/65536 pixel squares, > 0 */
    uint8_t order[3];  /* the primitive's vertex each (reordered) vertex is */
    uint32_t slot[3];  /* the primitive's vertex slots, in its own order */
    float inverse_w[3]; /* and their 1 / w */
    bool front;        /* the primitive faces front */
    uint32_t primitive_id; /* its number in its tiler job */
    float point[3];    /* a point's window centre x, y and size; size 0 for lines and triangles */
    int64_t lo_x, hi_x, lo_y, hi_y; /* the bounds of its vertices */
};

/* Window coordinate to 16.8 fixed point, rounding to nearest (ties away
 * from zero); false beyond +-2^23 pixels or for NaN. */
bool simp_raster_fixed(float v, int64_t *out);
/* Sets up a triangle primitive; false when it covers nothing (degenerate)
 * or lies outside the fixed-point range. */
bool simp_raster_setup(const zuno_sim_primitive &p, simp_raster_triangle *t);
/* A point or line primitive as the two triangles of its rectangle (the
 * rest as simp_raster_setup): a point the square of its size about its
 * centre; a line the parallelogram its segment sweeps when moved by half
 * its width either way along the minor axis (y for a line at most 45
 * degrees from the x axis, else x), its ends parallel to that axis.
 * Returns how many triangles it wrote (0 when it covers nothing). */
uint32_t simp_raster_setup_wide(const zuno_sim_primitive &p, simp_raster_triangle t[2]);
/* Whether the triangle covers the centre of pixel (x, y), and there the
 * depth (barycentric weights in single precision) and, when `weights` is
 * given, the window-space weights of the primitive's three vertices (in
 * its own vertex order); both are set for an uncovered centre too (the
 * triangle's planes extended, as helper lanes read them). */
bool simp_raster_covers(const simp_raster_triangle &t, uint32_t x, uint32_t y, float *depth,
                        float *weights = nullptr);
/* The same at the sample of pixel (x, y) at (sx, sy) 1/256 pixel from its
 * top-left corner: coverage and depth there, the weights (which the
 * varyings read) still at the centre. */
bool simp_raster_covers_sample(const simp_raster_triangle &t, uint32_t x, uint32_t y, uint32_t sx, uint32_t sy,
                               float *depth, float *weights = nullptr);

/* The depth test of the renderer state's compare code (0 never, 1 less,
 * 2 equal, 3 less or equal, 4 greater, 5 not equal, 6 greater or equal,
 * 7 always), the fragment's depth against the stored one. */
bool simp_depth_passes(uint32_t code, float fragment, float stored);

/* The stencil unit: renderer-state stencil words (bits 0..7 reference,
 * 8..15 value mask, 16..18 compare code, 19..21 the operation on a
 * stencil fail, 22..24 on a depth fail, 25..27 on a depth pass) and the
 * operation codes (0 keep, 1 replace, 2 zero, 3 invert, 4 increment and
 * 5 decrement wrapping, 6 increment and 7 decrement clamping). */
bool simp_stencil_passes(uint32_t word, uint8_t stored);
/* The stored value after operation `op` of stencil word `word`, changing
 * only the bits of `write_mask`. */
uint8_t simp_stencil_apply(uint32_t word, uint32_t op, uint8_t stored, uint8_t write_mask);

/* One channel of the fixed-function blend unit: A' + B' x F' of a 12-bit
 * blend function over source, destination, their alphas and the constant
 * (all in [0, 1]); the result clamped to [0, 1]. */
float simp_blend_channel(uint32_t function, float source, float destination, float source_alpha,
                         float destination_alpha, float constant);

/* What a fragment job draws: its triangles set up, in order, with their
 * draws' depth and stencil state. */
struct simp_raster_draw {
    uint32_t depth_code = 0;  /* renderer state byte 35 bits 0..2 */
    bool depth_write = false; /* byte 35 bit 3 */
    uint32_t shader = ~0u; /* the draw's entry in the frame's shaders; ~0u: no fragment shader */
    bool stencil_test = false;    /* byte 38 bit 0 */
    uint8_t stencil_write[2] = {}; /* front and back write masks: bytes 36 and 37 */
    uint32_t stencil[2] = {};     /* front and back stencil words: u32 at 40 and 44 */
    uint64_t occlusion = 0; /* the occlusion counter its passing samples add to (0: none) */
    uint64_t passed = 0;    /* the samples of this triangle that passed the stencil and depth tests */
    uint32_t scissor[4] = { 0, 0, 0xFFFF, 0xFFFF }; /* x0, y0, x1, y1 inclusive */
    /* In a multisampled frame: coverage at each sample (else at the pixel
     * centre for all), and the samples the draw may cover. */
    bool multisample = false;
    uint16_t sample_mask = 0xFFFF;
    bool per_sample = false; /* the shader runs for each sample, told its number */
};
/* A tile's depth and stencil buffers, indexed (y % 16) * 16 + x % 16. */
struct simp_raster_zs {
    float depth[256];
    uint8_t stencil[256];
};
/* The stencil and depth tests of one fragment at tile pixel `i` in GL's
 * order, with the stencil operations and the depth write they make;
 * whether the fragment goes on to write its colours. A `reference` of 0
 * to 255 (a shader's stencil output) stands for the draw's. */
bool simp_raster_fragment_tests(const simp_raster_draw &d, bool front, float z, simp_raster_zs &zs, uint32_t i,
                                int32_t reference = -1);
/* A draw's fragment shader and what its threads read (the primitive's
 * slots and tiles are filled per triangle and tile). */
struct simp_raster_shader {
    simp_shader *code = nullptr;
    simp_shade_draw draw{};
};
struct simp_raster_frame {
    std::vector<simp_raster_triangle> triangles;
    std::vector<simp_raster_draw> draws; /* one per triangle */
    std::vector<simp_raster_shader> shaders;
    float depth_clear = 1.0f;
    uint8_t stencil_clear = 0;
    /* The framebuffer's sample count, and the sample a pass over the tile
     * decides coverage and depth at: its number and position (1/256 pixel
     * from the pixel's top-left corner). */
    uint32_t samples = 1;
    uint32_t sample = 0;
    uint32_t sample_x = 128, sample_y = 128;
    /* Every sample's position, x | y << 16 (the table's first entries),
     * where a pixel's centroid is decided. */
    uint32_t sample_xy[16] = {};
    /* The framebuffer's sample position table, which fragment threads
     * read through their "sample" value (0 without one). */
    uint64_t sample_positions = 0;
    /* Each render target's tile-buffer format code, and the distance from
     * one sample's tiles to the next's. */
    uint8_t tile_format[SIMP_SHADE_TARGETS] = {};
    ptrdiff_t sample_bytes = 0;
    /* Each target's sample 0 before the primitives being shaded (null:
     * reads of other samples see the live tiles). */
    const uint8_t *before[SIMP_SHADE_TARGETS] = {};
    /* When set, each shaded pixel's bits of the targets a fragment wrote
     * (the post-frame pass hands them to the pixel's other samples). */
    uint16_t *written_targets = nullptr;
    simp_raster_frame() = default;
    simp_raster_frame(const simp_raster_frame &) = delete;
    simp_raster_frame &operator=(const simp_raster_frame &) = delete;
    ~simp_raster_frame();
};

/* Reads the renderer states of the primitives' draws into `frame`:
 * SIMP_COMPUTE_DONE, _UNMODELLED (why in *reason) or _FAULT (a
 * descriptor outside GPU memory). */
uint32_t simp_raster_prepare(const std::vector<simp_primitive> &primitives, simp_raster_frame *frame,
                             uint32_t *reason);

/* Whether some draw of the frame counts samples for an occlusion query. */
bool simp_raster_counts_occlusion(const simp_raster_frame &frame);
/* Adds each occlusion counter's passed samples to its 64-bit word in GPU
 * memory (the counter of unit 0: the model is one shader core), once the
 * whole job has run: SIMP_COMPUTE_DONE or _FAULT (a counter outside GPU
 * memory). */
uint32_t simp_raster_write_occlusion(const simp_raster_frame &frame);

/* One tile's pixels [x0, x1] x [y0, y1] (inside one 16 x 16 tile): the
 * triangles in order, each covered pixel stencil- and depth-tested
 * against the tile's buffers (started from the clear values), which
 * fragments update as their draws say. `last` (256 entries, indexed as
 * the buffers) receives the index of the last triangle that passed at
 * each pixel (-1 none). */
void simp_raster_tile(const simp_raster_frame &frame, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
                      simp_raster_zs &zs, int32_t *last);

/* The same with fragment shading: each triangle's covered pixels run its
 * draw's shader in 2 x 2 quads (uncovered members as helper lanes); a
 * fragment that was not discarded and passes the stencil and depth tests
 * (with the depth it emitted, else the interpolated one) writes the
 * colours its blends left into `tiles` (indexed by render target, 256
 * pixels in the target's tile-buffer format, null for one the job does
 * not write). Only triangles [first, end) are drawn; the first of the
 * frame's starts the depth and stencil buffers from the clear values.
 * SIMP_COMPUTE_DONE, _UNMODELLED or _FAULT. */
uint32_t simp_raster_shade_tile(simp_raster_frame &frame, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
                                simp_raster_zs &zs, uint8_t *const tiles[SIMP_SHADE_TARGETS], size_t first = 0,
                                size_t end = SIZE_MAX);

#endif
