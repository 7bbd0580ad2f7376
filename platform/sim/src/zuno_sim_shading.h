/* Fragment shading: the threads of a draw's fragment shader, run by the
 * clause interpreter one 2 x 2 quad at a time, and the fragment unit's
 * messages they send (zuno_sim_fragment_messages.cpp): varying loads, the
 * alpha test, discard, blending and depth output. */
#ifndef ZUNO_SIM_SHADING_H
#define ZUNO_SIM_SHADING_H

#include <stddef.h>
#include <stdint.h>

#include "platform/sim/src/zuno_sim_attributes.h"

/* The sample position table's entry of the pixel centre (the entries
 * before it are the samples'). */
#define SIMP_SHADE_CENTRE_ENTRY 32u

/* Render targets a blend descriptor can name (its target index, 4 bits,
 * is refused above this). */
#define SIMP_SHADE_TARGETS 8u

/* A tile pixel's bytes at most (a 32-bit float four-channel target). */
#define SIMP_TILE_PIXEL_BYTES 16u

/* What a draw's fragment threads read: its varyings, the primitive they
 * belong to, its blend descriptors (renderer state +64, 16 bytes each)
 * and the tile's colour buffers (null for a target the job does not
 * write), each pixel in its target's tile-buffer format. */
struct simp_shade_draw {
    simp_vertex_tables varyings;    /* varyings and varying buffers: draw descriptor +88, +80 */
    uint32_t slot[3];               /* the primitive's vertex slots */
    float inverse_w[3];             /* and their 1 / w */
    /* How each edge function of the primitive (the lanes' centre_edges)
     * changes a subpixel step right ([k][0]) and down ([k][1]). */
    int64_t edge_step[3][2] = {};
    bool front;                     /* the primitive faces front */
    uint32_t primitive_id;          /* the primitive's number in its tiler job */
    float point[3];                 /* a point's window centre and size; size 0 for other primitives */
    uint8_t blend[SIMP_SHADE_TARGETS][16];
    uint32_t blend_count;           /* descriptors readable after the renderer state */
    uint8_t *tile[SIMP_SHADE_TARGETS]; /* 256 pixels each, the pass's sample */
    uint8_t tile_format[SIMP_SHADE_TARGETS]; /* each target's tile-buffer format code */
    uint32_t samples = 1;           /* the framebuffer's samples */
    bool alpha_to_coverage = false; /* renderer state byte 38 bit 1 */
    uint32_t sample = 0;            /* the one the pass shades */
    /* From a sample's tile to the next sample's, every target's. */
    ptrdiff_t sample_bytes = 0;
    /* Each target's sample 0 as the tile held it before the primitive
     * (null: the live tiles), which reads of another sample than the
     * pass's see: the fragment runs once for its pixel, so it reads the
     * other samples before any of its own writes. */
    const uint8_t *before[SIMP_SHADE_TARGETS] = {};
    /* The pass's depth and stencil buffers (256 pixels each), as the
     * earlier fragments left them. */
    const float *depth = nullptr;
    const uint8_t *stencil = nullptr;
    uint64_t sample_positions;      /* the job's sample position table (FAU "sample"); 0 without one */
    /* The vertices' varying values the primitive's fragments loaded so
     * far (every fragment of a primitive reads the same ones); emptied
     * when the primitive's slots are set. */
    struct varying_values {
        uint32_t index, kind, count; /* kind: SIMP_ATTR_BITS (flat) or SIMP_ATTR_F32 */
        uint32_t v[3][4];
    };
    mutable varying_values loaded[8];
    mutable uint32_t loaded_count;
};

/* The cross-lane reads a fragment thread takes part in: what it offered
 * at each, in the order it reached them. */
#define SIMP_SHADE_EXCHANGES 64u

/* One fragment thread: its pixel, whether it is a helper lane (an
 * uncovered member of its quad, run only for its neighbours), and what
 * its messages left for the fragment to write when it survives. */
struct simp_shade_lane {
    uint32_t x, y;
    uint32_t pixel;             /* (y % 16) * 16 + x % 16 */
    bool helper;
    /* The coverage bit of the sample the lane shades: bit 0 of a single
     * sample; in a multisampled pass over sample s, bit s. */
    uint32_t sample_bit = 1u;
    uint32_t sample_index = 0; /* under per-sample shading: the sample's number */
    /* The entry of the sample position table the lane's centroid loads
     * read (the rasterizer's word carries it at bit 24): 32, the pixel's
     * centre, when the primitive covers every sample of the pixel; else
     * the first sample it covers; under per-sample shading the lane's own
     * sample. */
    uint32_t centroid = SIMP_SHADE_CENTRE_ENTRY;
    /* The window-space barycentric weights of the slots at the pixel
     * centre, worked out when a message first reads them
     * (simp_shade_weights): from the edge functions there, the
     * triangle's doubled area and the slot each edge faces. */
    mutable float weight[3];
    mutable bool weighed;
    int64_t centre_edges[3];
    int64_t area;
    uint8_t order[3];
    float depth;                /* interpolated; replaced by an emitted one */
    bool discarded;
    bool depth_emitted;
    bool stencil_emitted;       /* `stencil` replaces the draw's reference value */
    uint8_t stencil;
    uint32_t written;           /* targets a blend wrote: bit n for target n */
    uint8_t colour[SIMP_SHADE_TARGETS][SIMP_TILE_PIXEL_BYTES]; /* in the tile's format */
    uint32_t exchanges;         /* cross-lane reads reached */
    uint32_t offered[SIMP_SHADE_EXCHANGES];
    const simp_shade_lane *quad; /* the quad's lanes as the previous run left them */
};

/* Weights of the slots from a point's edge functions over a triangle of
 * doubled area `area`: edge k + 1's over the area for slot order[k]. */
inline void simp_shade_weights_from(const int64_t edges[3], int64_t area, const uint8_t order[3], float weights[3])
{
    const double whole = double(area);
    weights[order[0]] = float(double(edges[1]) / whole);
    weights[order[1]] = float(double(edges[2]) / whole);
    weights[order[2]] = float(double(edges[0]) / whole);
}

/* The lane's weights (see simp_shade_lane::weight). */
inline const float *simp_shade_weights(const simp_shade_lane &l)
{
    if (!l.weighed) {
        simp_shade_weights_from(l.centre_edges, l.area, l.order, l.weight);
        l.weighed = true;
    }
    return l.weight;
}

/* A lane as a fragment of pixel (x, y) starts: nothing written, offered,
 * emitted or discarded. Its colours and offers are left as they are (they
 * are read only where `written` and `exchanges` say): a quad's lanes are
 * set up for every quad shaded. */
inline void simp_shade_lane_start(simp_shade_lane &l, uint32_t x, uint32_t y, uint32_t tile)
{
    l.x = x;
    l.y = y;
    l.pixel = (y % tile) * tile + x % tile;
    l.helper = false;
    l.sample_bit = 1u;
    l.sample_index = 0;
    l.centroid = SIMP_SHADE_CENTRE_ENTRY;
    l.weighed = false;
    l.depth = 0.0f;
    l.discarded = l.depth_emitted = l.stencil_emitted = false;
    l.stencil = 0;
    l.written = 0;
    l.exchanges = 0;
    l.quad = nullptr;
}

/* How a message ended: null, or why the job faults (`fault`) or is left
 * unmodelled (`unmodelled`). */
struct simp_shade_result {
    const char *fault;
    const char *unmodelled;
};

/* The forms of the messages the interpreter decodes. */
enum : uint32_t {
    SIMP_SHADE_F32 = 0,   /* 32-bit float lanes */
    SIMP_SHADE_F16 = 1,   /* half lanes, two a register */
    SIMP_SHADE_FLAT = 2,  /* a flat varying: the provoking vertex's words as stored */
};

/* The provoking vertex of flat varyings: the last of the primitive's
 * (the tiler keeps each triangle's vertices in draw order but for the
 * swapped first two of a strip's odd triangles). */
#define SIMP_SHADE_PROVOKING 2u

/* An interpolated varying: `index` of the draw's varyings at the lane's
 * pixel centre, perspective-correct, as `words` registers of form `form`;
 * a flat one (form SIMP_SHADE_FLAT) as its provoking vertex stored it.
 * With `at` (an explicit position) the varying is interpolated there
 * instead: the low and high 16 bits are signed x and y offsets from the
 * pixel's top-left corner in 1/256 pixel. */
simp_shade_result simp_shade_varying(const simp_shade_draw &d, const simp_shade_lane &lane, uint32_t index,
                                     uint32_t form, uint32_t words, uint32_t out[4], const uint32_t *at = nullptr);
/* The position (as `at` above) of entry `entry` of the draw's sample
 * position table, where centroid and sample loads interpolate; a table
 * the job does not have is the pixel centre's with one sample and
 * unmodelled with more. */
simp_shade_result simp_shade_sample_position(const simp_shade_draw &d, uint32_t entry, uint32_t *at);
/* A system varying load: the lane's window depth (`which` 0) or 1 / w
 * (1) in out[0], out[1] 0; or the point coordinate (2): s in out[0], t in
 * out[1] (f32), (0, 0) at the point's left edge and its top (largest
 * window y), 1 at the opposite edges, at the pixel centre. Points only:
 * the coordinate is refused for lines and triangles. */
simp_shade_result simp_shade_system(const simp_shade_draw &d, const simp_shade_lane &lane, uint32_t which,
                                    uint32_t out[2]);
/* The alpha test of `alpha` (an f32, or a half in the low 16 bits when
 * the high 16 are clear): the coverage the thread goes on with, none once
 * it was discarded. With alpha to coverage the draw covers the first
 * round(alpha x samples) samples of the framebuffer's (alpha clamped to
 * [0, 1], NaN as 0); a fragment whose pass's sample that leaves out is
 * dropped from the pass (no colour, depth or stencil). */
uint32_t simp_shade_atest(const simp_shade_draw &d, simp_shade_lane &lane, uint32_t coverage, uint32_t alpha);
/* Where a blend through a descriptor that names a blend shader goes: the
 * low words of the shader's code address and of the address the shader
 * returns to (both in the 4 GiB window of the blending code). */
struct simp_shade_jump {
    bool taken;
    uint32_t code;
    uint32_t back;
};
/* Blending of a colour (four channels of form `form` from `registers`)
 * under `coverage` through blend descriptor `descriptor`; `jump` is taken
 * when the descriptor names a blend shader, which then does the blend. */
simp_shade_result simp_shade_blend(const simp_shade_draw &d, simp_shade_lane &lane, uint32_t descriptor,
                                   const uint32_t *registers, uint32_t form, uint32_t coverage,
                                   simp_shade_jump *jump);
/* Whether blending through `descriptor` goes on in a blend shader. */
bool simp_shade_blend_shader_named(const simp_shade_draw &d, uint32_t descriptor);
/* Tile-buffer accesses of the lane's pixel. `words`: the three words
 * that name the access (bits 0..7 the sample and 8..15 the render target
 * of word 0; word 1 the coverage; word 2 the format descriptor), `count`
 * the access's width in 32-bit words. A load gives the target's colour
 * (as the lane's blends left it; another sample's as its tile holds it)
 * converted to the descriptor's register format; a store converts
 * `value` and writes it under the coverage bit of its sample. */
simp_shade_result simp_shade_tile_load(const simp_shade_draw &d, const simp_shade_lane &lane, const uint32_t words[3],
                                       uint32_t count, uint32_t out[4]);
simp_shade_result simp_shade_tile_store(const simp_shade_draw &d, simp_shade_lane &lane, const uint32_t words[3],
                                        uint32_t count, const uint32_t *value);
/* The bytes per pixel of tile-buffer format `code`, 0 for a format the
 * model does not hold. */
uint32_t simp_tile_format_bytes(uint32_t code);

/* Depth output (`depth`: the f32 bits) under `coverage`. */
void simp_shade_depth(simp_shade_lane &lane, uint32_t depth, uint32_t coverage);
/* Stencil output (its low byte) under `coverage`. */
void simp_shade_stencil(simp_shade_lane &lane, uint32_t stencil, uint32_t coverage);

/* A draw's fragment shader decoded for its threads (zuno_sim_clauses.cpp). */
struct simp_shader;
/* Reads the shader state the draw descriptor's renderer state names and
 * decodes its code: SIMP_COMPUTE_DONE with *out set, _UNMODELLED or
 * _FAULT (why: simp_clauses_message). `descriptor`: the draw
 * descriptor's 128 bytes. */
uint32_t simp_shader_prepare(const uint8_t *descriptor, simp_shader **out);
/* Runs one quad's four threads (lanes in quad order, helpers included,
 * each with no target written yet): SIMP_COMPUTE_DONE, _UNMODELLED or
 * _FAULT. */
uint32_t simp_shader_run_quad(simp_shader *s, const simp_shade_draw &d, simp_shade_lane lanes[4]);
/* Whether the code may change memory beside its fragments: stores,
 * atomics, or a jump into other code (a pilot). */
bool simp_shader_side_effects(const simp_shader *s);
/* Commits the stores its threads made (helper lanes' dropped): once the
 * whole job has run. SIMP_COMPUTE_DONE or _FAULT. */
uint32_t simp_shader_commit(simp_shader *s);
void simp_shader_free(simp_shader *s);

#endif
