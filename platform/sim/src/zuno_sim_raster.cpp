/* Fragment jobs with geometry: the primitives a tiler context holds,
 * rasterised per 16 x 16 tile in their order.
 *
 * Coverage is decided on 16.8 fixed-point window coordinates at pixel
 * centres (x + 0.5, y + 0.5), one sample, by integer edge functions: a
 * centre exactly on an edge belongs to the triangle only on a top edge
 * (horizontal, the interior below it in the window's y-up space) or a left
 * edge (the interior to its right), so triangles sharing an edge cover
 * each pixel once. Depth is interpolated linearly in window space from
 * the edge functions' barycentric weights in single precision, relative to
 * the first vertex (exact for a flat triangle). A multisampled frame
 * runs a pass per sample, in which draws that rasterise multisampled
 * decide coverage and depth at that sample's position instead. */
#include <math.h>
#include <string.h>

#include "platform/sim/src/zuno_sim_priv.h"
#include "platform/sim/src/zuno_sim_raster.h"

namespace {

constexpr int64_t SUBPIXEL = 256;
/* Beyond this many pixels from the origin the edge functions' products
 * would leave 63 bits. */
constexpr float COORDINATE_LIMIT = 4194304.0f;

int64_t edge(const simp_raster_triangle &t, uint32_t a, uint32_t b, int64_t px, int64_t py)
{
    return (t.x[b] - t.x[a]) * (py - t.y[a]) - (t.y[b] - t.y[a]) * (px - t.x[a]);
}

} // namespace

bool simp_raster_fixed(float v, int64_t *out)
{
    if (!(fabsf(v) < COORDINATE_LIMIT))
        return false;
    *out = (int64_t)llroundf(v * float(SUBPIXEL));
    return true;
}

bool simp_raster_setup(const zuno_sim_primitive &p, simp_raster_triangle *t)
{
    if (p.kind != 3)
        return false;
    uint32_t order[3] = { 0, 1, 2 };
    for (uint32_t k = 0; k < 3; ++k)
        if (!simp_raster_fixed(p.position[k][0], &t->x[k]) || !simp_raster_fixed(p.position[k][1], &t->y[k]))
            return false;
    int64_t area = (t->x[1] - t->x[0]) * (t->y[2] - t->y[0]) - (t->x[2] - t->x[0]) * (t->y[1] - t->y[0]);
    if (area == 0)
        return false;
    if (area < 0) { /* clockwise: make it counter-clockwise */
        order[1] = 2, order[2] = 1;
        int64_t s = t->x[1]; t->x[1] = t->x[2]; t->x[2] = s;
        s = t->y[1]; t->y[1] = t->y[2]; t->y[2] = s;
        area = -area;
    }
    t->area = area;
    t->lo_x = t->hi_x = t->x[0];
    t->lo_y = t->hi_y = t->y[0];
    for (uint32_t k = 1; k < 3; ++k) {
        t->lo_x = t->x[k] < t->lo_x ? t->x[k] : t->lo_x, t->hi_x = t->x[k] > t->hi_x ? t->x[k] : t->hi_x;
        t->lo_y = t->y[k] < t->lo_y ? t->y[k] : t->lo_y, t->hi_y = t->y[k] > t->hi_y ? t->y[k] : t->hi_y;
    }
    t->front = p.front != 0;
    t->primitive_id = p.index;
    t->point[0] = t->point[1] = t->point[2] = 0.0f;
    for (uint32_t k = 0; k < 3; ++k) {
        t->order[k] = uint8_t(order[k]);
        t->slot[k] = p.slot[k];
        t->inverse_w[k] = p.position[k][3];
        t->z[k] = p.position[order[k]][2];
        /* Edge k runs from vertex k to vertex k + 1. */
        const uint32_t b = (k + 1) % 3;
        const int64_t dx = t->x[b] - t->x[k], dy = t->y[b] - t->y[k];
        const bool top = dy == 0 && dx < 0, left = dy < 0;
        t->bias[k] = top || left ? 0 : -1;
    }
    return true;
}

uint32_t simp_raster_setup_wide(const zuno_sim_primitive &p, simp_raster_triangle t[2])
{
    if (p.kind != 1 && p.kind != 2)
        return 0;
    /* The rectangle's corners in order around it: from the first vertex's
     * two, then the second's (a point's four about its one vertex). */
    float corner[4][2];
    uint32_t from[4] = { 0, 0, 0, 0 };
    const float half = p.size / 2.0f;
    const float *a = p.position[0];
    if (p.kind == 1) {
        const float dx[4] = { -half, half, half, -half }, dy[4] = { -half, -half, half, half };
        for (uint32_t k = 0; k < 4; ++k)
            corner[k][0] = a[0] + dx[k], corner[k][1] = a[1] + dy[k];
    } else {
        const float *b = p.position[1];
        const bool x_major = fabsf(b[0] - a[0]) >= fabsf(b[1] - a[1]);
        const float ox = x_major ? 0.0f : half, oy = x_major ? half : 0.0f;
        const float *end[4] = { a, b, b, a };
        const float sign[4] = { -1.0f, -1.0f, 1.0f, 1.0f };
        for (uint32_t k = 0; k < 4; ++k) {
            corner[k][0] = end[k][0] + sign[k] * ox;
            corner[k][1] = end[k][1] + sign[k] * oy;
            from[k] = k == 1 || k == 2 ? 1u : 0u;
        }
    }
    /* Two triangles (0, 1, 2) and (0, 2, 3) sharing the diagonal: the fill
     * rule gives each centre inside to exactly one. */
    static const uint32_t split[2][3] = { { 0, 1, 2 }, { 0, 2, 3 } };
    uint32_t n = 0;
    for (const auto &tri : split) {
        zuno_sim_primitive q = p;
        q.kind = 3;
        for (uint32_t k = 0; k < 3; ++k) {
            const uint32_t c = tri[k];
            memcpy(q.position[k], p.position[from[c]], sizeof(q.position[k]));
            q.position[k][0] = corner[c][0];
            q.position[k][1] = corner[c][1];
            q.slot[k] = p.slot[from[c]];
        }
        if (!simp_raster_setup(q, &t[n]))
            continue;
        if (p.kind == 1) {
            t[n].point[0] = a[0];
            t[n].point[1] = a[1];
            t[n].point[2] = p.size;
        }
        ++n;
    }
    return n;
}

bool simp_raster_covers(const simp_raster_triangle &t, uint32_t x, uint32_t y, float *depth, float *weights)
{
    return simp_raster_covers_sample(t, x, y, SUBPIXEL / 2, SUBPIXEL / 2, depth, weights);
}

namespace {

/* The three edge functions at subpixel point (px, py). */
void edges_at(const simp_raster_triangle &t, int64_t px, int64_t py, int64_t e[3])
{
    for (uint32_t k = 0; k < 3; ++k)
        e[k] = edge(t, k, (k + 1) % 3, px, py);
}

/* Whether the point whose edge functions are `e` is the triangle's. */
bool inside_edges(const simp_raster_triangle &t, const int64_t e[3])
{
    return e[0] + t.bias[0] >= 0 && e[1] + t.bias[1] >= 0 && e[2] + t.bias[2] >= 0;
}

/* The depth at the sample of pixel (x, y) at (sx, sy) whose edge
 * functions are `e`, and the edge functions at the pixel's centre, where
 * the vertices' weights are taken (simp_raster_covers_sample). */
void sample_values(const simp_raster_triangle &t, const int64_t e[3], uint32_t x, uint32_t y, uint32_t sx,
                   uint32_t sy, float *depth, int64_t centre[3])
{
    /* Edge k faces vertex k + 2: its function over the area is that
     * vertex's weight. Relative to vertex 0, so that a flat triangle's
     * depth is exact. */
    const float area = float(t.area);
    *depth = t.z[0] + (t.z[1] - t.z[0]) * (float(e[2]) / area) + (t.z[2] - t.z[0]) * (float(e[0]) / area);
    if (sx != SUBPIXEL / 2 || sy != SUBPIXEL / 2)
        edges_at(t, int64_t(x) * SUBPIXEL + SUBPIXEL / 2, int64_t(y) * SUBPIXEL + SUBPIXEL / 2, centre);
    else
        memcpy(centre, e, 3 * sizeof(int64_t));
}

} // namespace

bool simp_raster_covers_sample(const simp_raster_triangle &t, uint32_t x, uint32_t y, uint32_t sx, uint32_t sy,
                               float *depth, float *weights)
{
    int64_t e[3];
    edges_at(t, int64_t(x) * SUBPIXEL + sx, int64_t(y) * SUBPIXEL + sy, e);
    const bool covered = inside_edges(t, e);
    int64_t centre[3];
    sample_values(t, e, x, y, sx, sy, depth, centre);
    if (weights)
        simp_shade_weights_from(centre, t.area, t.order, weights);
    return covered;
}

namespace {

/* The compare codes of depth and stencil: GL's order from never to always. */
template <typename T> bool compare(uint32_t code, T a, T b)
{
    switch (code & 7u) {
    case 0: return false;
    case 1: return a < b;
    case 2: return a == b;
    case 3: return a <= b;
    case 4: return a > b;
    case 5: return a != b;
    case 6: return a >= b;
    default: return true;
    }
}

enum : uint32_t { STENCIL_FAIL_OP = 19, DEPTH_FAIL_OP = 22, DEPTH_PASS_OP = 25 };

} // namespace

bool simp_depth_passes(uint32_t code, float fragment, float stored)
{
    return compare(code, fragment, stored);
}

bool simp_stencil_passes(uint32_t word, uint8_t stored)
{
    const uint32_t mask = (word >> 8) & 0xFFu;
    return compare(word >> 16, word & mask, uint32_t(stored) & mask);
}

uint8_t simp_stencil_apply(uint32_t word, uint32_t op, uint8_t stored, uint8_t write_mask)
{
    uint32_t v = stored;
    switch (op & 7u) {
    case 0: return stored;
    case 1: v = word & 0xFFu; break;
    case 2: v = 0; break;
    case 3: v = ~v; break;
    case 4: v = v + 1; break;
    case 5: v = v - 1; break;
    case 6: v = v < 0xFFu ? v + 1 : v; break;
    default: v = v > 0 ? v - 1 : v; break;
    }
    return uint8_t((stored & ~write_mask) | (v & write_mask));
}

bool simp_raster_fragment_tests(const simp_raster_draw &d, bool front, float z, simp_raster_zs &zs, uint32_t i,
                                int32_t reference)
{
    const uint32_t face = front ? 0 : 1;
    const uint32_t word = reference < 0 ? d.stencil[face] : (d.stencil[face] & ~0xFFu) | uint32_t(reference & 0xFF);
    uint8_t &s = zs.stencil[i];
    if (d.stencil_test && !simp_stencil_passes(word, s)) {
        s = simp_stencil_apply(word, word >> STENCIL_FAIL_OP, s, d.stencil_write[face]);
        return false;
    }
    const bool passes = simp_depth_passes(d.depth_code, z, zs.depth[i]);
    if (d.stencil_test)
        s = simp_stencil_apply(word, word >> (passes ? DEPTH_PASS_OP : DEPTH_FAIL_OP), s, d.stencil_write[face]);
    if (passes && d.depth_write)
        zs.depth[i] = z;
    return passes;
}

float simp_blend_channel(uint32_t function, float source, float destination, float source_alpha,
                         float destination_alpha, float constant)
{
    const uint32_t a_kind = function & 3u, b_kind = (function >> 4) & 3u, f_kind = (function >> 8) & 7u;
    float a = a_kind == 2 ? source : a_kind == 3 ? destination : 0.0f;
    float b = b_kind == 0 ? source - destination
            : b_kind == 1 ? source + destination
            : b_kind == 2 ? source : destination;
    float f;
    switch (f_kind) {
    case 2: f = source; break;
    case 3: f = destination; break;
    case 4: f = 2.0f * source; break;
    case 5: f = source_alpha; break;
    case 6: f = destination_alpha; break;
    case 7: f = constant; break;
    default: f = 0.0f; break;
    }
    if (function & 0x008u)
        a = -a;
    if (function & 0x080u)
        b = -b;
    if (function & 0x800u)
        f = 1.0f - f;
    const float r = a + b * f;
    return r < 0.0f ? 0.0f : r > 1.0f ? 1.0f : r;
}

namespace {

/* The fragment side's draw descriptor (128 bytes) names its varyings at
 * 88, their buffers at 80, the draw's first vertex at 4, its viewport
 * record at 96 (the scissor's inclusive corners as four u16 at 24), its
 * renderer state at 56 and its occlusion counter at 104 (counting while bits 3..4 of its first byte
 * are set):
 * u64 at 0 the fragment shader (0: none runs), u16 at 32 the sample mask,
 * byte 34 bit 0 multisampled rasterisation and bit 2 per-sample shading,
 * byte 35 the depth compare code (bits 0..2) and depth write (bit 3),
 * bytes 36 and 37 the front and back stencil write masks, byte 38 bit 0
 * the stencil test, bit 1 alpha to coverage, u32 at 40 and 44 the front
 * and back stencil words. */
enum : uint32_t {
    DCD_FLAGS = 0,
    DCD_FIRST_VERTEX = 4,
    DCD_RENDERER_STATE = 56,
    DCD_VARYING_BUFFERS = 80,
    DCD_VARYINGS = 88,
    DCD_VIEWPORT = 96,
    DCD_OCCLUSION = 104,
    DCD_BYTES = 128,
    VIEWPORT_SCISSOR = 24,
    RS_BYTES = 64,
    RS_SHADER = 0,
    RS_SAMPLE_MASK = 32,
    RS_MULTISAMPLE = 34,
    RS_MULTISAMPLED = 1u,       /* byte 34: multisampled rasterisation */
    RS_PER_SAMPLE_SHADING = 4u, /* byte 34: the shader runs at each sample */
    RS_DEPTH = 35,
    RS_STENCIL_WRITE = 36,
    RS_STENCIL = 38,
    RS_ALPHA_TO_COVERAGE = 2u, /* byte 38 */
    RS_STENCIL_FRONT = 40,
    RS_STENCIL_BACK = 44,
};

constexpr uint32_t TILE = 16;

int64_t floor_div(int64_t a, int64_t b)
{
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

/* The first pixel whose sample at `at` (1/256 pixel from its corner)
 * lies at or after the fixed-point coordinate, and the last at or before
 * it. */
int64_t sample_at_or_after(int64_t v, int64_t at)
{
    return -floor_div(-(v - at), SUBPIXEL);
}
int64_t sample_at_or_before(int64_t v, int64_t at)
{
    return floor_div(v - at, SUBPIXEL);
}

} // namespace

namespace {

/* A shaded draw: its descriptor's varying tables, its fragment shader
 * decoded, and the blend descriptors after its renderer state. */
uint32_t prepare_shader(uint64_t descriptor, uint64_t state, simp_raster_frame *frame, uint32_t *reason)
{
    uint8_t dcd[DCD_BYTES];
    if (simp_gpu_access(descriptor, dcd, sizeof(dcd), false) != 0)
        return SIMP_COMPUTE_FAULT;
    simp_raster_shader s;
    const uint32_t ready = simp_shader_prepare(dcd, &s.code);
    if (ready != SIMP_COMPUTE_DONE) {
        *reason = ZUNO_SIM_REASON_INSTRUCTION;
        return ready;
    }
    s.draw.varyings.varyings = simp_field<uint64_t>(dcd, DCD_VARYINGS);
    s.draw.varyings.varying_buffers = simp_field<uint64_t>(dcd, DCD_VARYING_BUFFERS);
    /* Varyings read from an instanced attribute buffer count from it. */
    s.draw.varyings.first_vertex = simp_field<uint32_t>(dcd, DCD_FIRST_VERTEX);
    /* As many descriptors as GPU memory holds after the state: a blend
     * naming one past them faults. */
    while (s.draw.blend_count < SIMP_SHADE_TARGETS &&
           simp_gpu_access(state + RS_BYTES + 16ull * s.draw.blend_count, s.draw.blend[s.draw.blend_count], 16,
                           false) == 0)
        ++s.draw.blend_count;
    frame->shaders.push_back(s);
    return SIMP_COMPUTE_DONE;
}

} // namespace

simp_raster_frame::~simp_raster_frame()
{
    for (simp_raster_shader &s : shaders)
        simp_shader_free(s.code);
}

uint32_t simp_raster_prepare(const std::vector<simp_primitive> &primitives, simp_raster_frame *frame,
                             uint32_t *reason)
{
    *reason = ZUNO_SIM_REASON_FEATURE;
    uint64_t last_draw = ~0ull;
    simp_raster_draw draw = {};
    for (const simp_primitive &p : primitives) {
        if (p.draw != last_draw) {
            uint64_t state;
            uint8_t rs[RS_BYTES], flags;
            if (simp_gpu_access(p.draw + DCD_RENDERER_STATE, &state, sizeof(state), false) != 0 ||
                simp_gpu_access(state, rs, sizeof(rs), false) != 0 ||
                simp_gpu_access(p.draw + DCD_FLAGS, &flags, sizeof(flags), false) != 0 ||
                simp_gpu_access(p.draw + DCD_OCCLUSION, &draw.occlusion, sizeof(draw.occlusion), false) != 0)
                return SIMP_COMPUTE_FAULT;
            if (!((flags >> 3) & 3u))
                draw.occlusion = 0;
            /* Multisampled rasterisation decides coverage at each sample
             * of a multisampled framebuffer, under the sample mask;
             * per-sample shading tells the shader which sample it runs
             * for. */
            draw.multisample = (rs[RS_MULTISAMPLE] & RS_MULTISAMPLED) != 0;
            draw.per_sample = (rs[RS_MULTISAMPLE] & RS_PER_SAMPLE_SHADING) != 0;
            draw.sample_mask = simp_field<uint16_t>(rs, RS_SAMPLE_MASK);
            /* Without a viewport record nothing is scissored. */
            uint64_t viewport;
            uint16_t scissor[4] = { 0, 0, 0xFFFF, 0xFFFF };
            if (simp_gpu_access(p.draw + DCD_VIEWPORT, &viewport, sizeof(viewport), false) != 0 ||
                (viewport && simp_gpu_access(viewport + VIEWPORT_SCISSOR, scissor, sizeof(scissor), false) != 0))
                return SIMP_COMPUTE_FAULT;
            for (uint32_t k = 0; k < 4; ++k)
                draw.scissor[k] = scissor[k];
            draw.depth_code = rs[RS_DEPTH] & 7u;
            draw.depth_write = (rs[RS_DEPTH] & 8u) != 0;
            draw.stencil_test = (rs[RS_STENCIL] & 1u) != 0;
            draw.stencil_write[0] = rs[RS_STENCIL_WRITE];
            draw.stencil_write[1] = rs[RS_STENCIL_WRITE + 1];
            draw.stencil[0] = simp_field<uint32_t>(rs, RS_STENCIL_FRONT);
            draw.stencil[1] = simp_field<uint32_t>(rs, RS_STENCIL_BACK);
            draw.shader = ~0u;
            /* A draw whose shader was dropped is depth-only work. */
            if (simp_field<uint64_t>(rs, RS_SHADER)) {
                const uint32_t ready = prepare_shader(p.draw, state, frame, reason);
                if (ready != SIMP_COMPUTE_DONE)
                    return ready;
                draw.shader = uint32_t(frame->shaders.size() - 1);
                frame->shaders.back().draw.alpha_to_coverage = (rs[RS_STENCIL] & RS_ALPHA_TO_COVERAGE) != 0;
            }
            last_draw = p.draw;
        }
        simp_raster_triangle t[2];
        /* Triangles that cover no pixel centre the model can reach are
         * left out. */
        const uint32_t n = p.p.kind == 3 ? uint32_t(simp_raster_setup(p.p, t)) : simp_raster_setup_wide(p.p, t);
        for (uint32_t k = 0; k < n; ++k) {
            frame->triangles.push_back(t[k]);
            frame->draws.push_back(draw);
        }
    }
    return SIMP_COMPUTE_DONE;
}

bool simp_raster_counts_occlusion(const simp_raster_frame &frame)
{
    for (const simp_raster_draw &d : frame.draws)
        if (d.occlusion)
            return true;
    return false;
}

uint32_t simp_raster_write_occlusion(const simp_raster_frame &frame)
{
    /* Consecutive triangles of one draw share a counter: one update each
     * run of them. */
    for (size_t n = 0; n < frame.draws.size();) {
        const uint64_t counter = frame.draws[n].occlusion;
        uint64_t passed = 0;
        for (; n < frame.draws.size() && frame.draws[n].occlusion == counter; ++n)
            passed += frame.draws[n].passed;
        if (!counter)
            continue;
        uint64_t word;
        if (simp_gpu_access(counter, &word, sizeof(word), false) != 0)
            return SIMP_COMPUTE_FAULT;
        word += passed;
        if (simp_gpu_access(counter, &word, sizeof(word), true) != 0)
            return SIMP_COMPUTE_FAULT;
    }
    return SIMP_COMPUTE_DONE;
}

namespace {

/* Where a draw decides coverage and depth in the frame's current pass:
 * multisampled, at the pass's sample (false when the draw's sample mask
 * leaves it out); otherwise at the pixel centre, for every sample. */
bool draw_sample(const simp_raster_frame &frame, const simp_raster_draw &d, uint32_t *sx, uint32_t *sy)
{
    *sx = *sy = SUBPIXEL / 2;
    if (frame.samples <= 1)
        return true;
    if (!((d.sample_mask >> frame.sample) & 1u))
        return false;
    if (d.multisample)
        *sx = frame.sample_x, *sy = frame.sample_y;
    return true;
}

/* The pixels of [x0, x1] x [y0, y1] whose samples at (sx, sy) the
 * triangle's bounds hold; false when there are none. */
bool tile_span(const simp_raster_triangle &t, uint32_t sx, uint32_t sy, uint32_t x0, uint32_t y0, uint32_t x1,
               uint32_t y1, uint32_t *xa, uint32_t *xb, uint32_t *ya, uint32_t *yb)
{
    const int64_t left = int64_t(x0) * SUBPIXEL, right = int64_t(x1 + 1) * SUBPIXEL;
    const int64_t bottom = int64_t(y0) * SUBPIXEL, top = int64_t(y1 + 1) * SUBPIXEL;
    const int64_t lo_x = t.lo_x, hi_x = t.hi_x, lo_y = t.lo_y, hi_y = t.hi_y;
    if (hi_x < left || lo_x > right || hi_y < bottom || lo_y > top)
        return false;
    const int64_t first_x = sample_at_or_after(lo_x, sx), last_x = sample_at_or_before(hi_x, sx);
    const int64_t first_y = sample_at_or_after(lo_y, sy), last_y = sample_at_or_before(hi_y, sy);
    if (first_x > int64_t(x1) || last_x < int64_t(x0) || first_y > int64_t(y1) || last_y < int64_t(y0))
        return false;
    *xa = first_x > int64_t(x0) ? uint32_t(first_x) : x0;
    *xb = last_x < int64_t(x1) ? uint32_t(last_x) : x1;
    *ya = first_y > int64_t(y0) ? uint32_t(first_y) : y0;
    *yb = last_y < int64_t(y1) ? uint32_t(last_y) : y1;
    return *xa <= *xb && *ya <= *yb;
}

/* The part of tile [x0, x1] x [y0, y1] inside the draw's scissor; false
 * when none is. */
bool scissored(const simp_raster_draw &d, uint32_t *x0, uint32_t *y0, uint32_t *x1, uint32_t *y1)
{
    *x0 = *x0 > d.scissor[0] ? *x0 : d.scissor[0];
    *y0 = *y0 > d.scissor[1] ? *y0 : d.scissor[1];
    *x1 = *x1 < d.scissor[2] ? *x1 : d.scissor[2];
    *y1 = *y1 < d.scissor[3] ? *y1 : d.scissor[3];
    return *x0 <= *x1 && *y0 <= *y1;
}

/* Whether triangle `t`'s bounds miss the pixels [x0, x1] x [y0, y1]
 * (most of a frame's triangles miss most of its tiles). */
inline bool misses(const simp_raster_triangle &t, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1)
{
    return t.hi_x < int64_t(x0) * SUBPIXEL || t.lo_x > int64_t(x1 + 1) * SUBPIXEL || t.hi_y < int64_t(y0) * SUBPIXEL ||
           t.lo_y > int64_t(y1 + 1) * SUBPIXEL;
}

/* tile_span within the draw's scissor at the draw's sample of the pass
 * (draw_sample). */
bool scissored_span(const simp_raster_frame &frame, size_t n, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
                    uint32_t *xa, uint32_t *xb, uint32_t *ya, uint32_t *yb, uint32_t *sx, uint32_t *sy)
{
    /* The bounds against the whole tile tell first. */
    if (misses(frame.triangles[n], x0, y0, x1, y1))
        return false;
    return draw_sample(frame, frame.draws[n], sx, sy) && scissored(frame.draws[n], &x0, &y0, &x1, &y1) &&
           tile_span(frame.triangles[n], *sx, *sy, x0, y0, x1, y1, xa, xb, ya, yb);
}

void clear_tile(const simp_raster_frame &frame, simp_raster_zs &zs)
{
    for (uint32_t i = 0; i < TILE * TILE; ++i)
        zs.depth[i] = frame.depth_clear;
    memset(zs.stencil, frame.stencil_clear, sizeof(zs.stencil));
}

/* The sample position table's entry of the centroid of pixel (x, y) in a
 * multisampled draw not shaded per sample: the centre when the triangle
 * covers every sample of the pixel (their hull holds it), else the first
 * sample it covers. */
uint32_t centroid_entry(const simp_raster_frame &frame, const simp_raster_triangle &t, uint32_t x, uint32_t y)
{
    uint32_t first = SIMP_SHADE_CENTRE_ENTRY;
    bool every = true;
    for (uint32_t s = 0; s < frame.samples && s < 16; ++s) {
        int64_t e[3];
        edges_at(t, int64_t(x) * SUBPIXEL + (frame.sample_xy[s] & 0xFFFFu),
                 int64_t(y) * SUBPIXEL + (frame.sample_xy[s] >> 16), e);
        if (!inside_edges(t, e))
            every = false;
        else if (first == SIMP_SHADE_CENTRE_ENTRY)
            first = s;
    }
    return every ? SIMP_SHADE_CENTRE_ENTRY : first;
}

/* Runs the shader of triangle n over the covered pixels of the span, quad
 * by quad, and writes the fragments that survive. */
uint32_t shade_triangle(simp_raster_frame &frame, size_t n, uint32_t xa, uint32_t xb, uint32_t ya, uint32_t yb,
                        uint32_t sx, uint32_t sy, simp_raster_zs &zs, uint8_t *const tiles[SIMP_SHADE_TARGETS])
{
    const simp_raster_triangle &t = frame.triangles[n];
    simp_raster_draw &d = frame.draws[n];
    simp_raster_shader &s = frame.shaders[d.shader];
    memcpy(s.draw.slot, t.slot, sizeof(t.slot));
    s.draw.loaded_count = 0;
    memcpy(s.draw.inverse_w, t.inverse_w, sizeof(t.inverse_w));
    for (uint32_t k = 0; k < 3; ++k) {
        const uint32_t b = (k + 1) % 3;
        s.draw.edge_step[k][0] = -(t.y[b] - t.y[k]);
        s.draw.edge_step[k][1] = t.x[b] - t.x[k];
    }
    s.draw.front = t.front;
    s.draw.primitive_id = t.primitive_id;
    memcpy(s.draw.point, t.point, sizeof(t.point));
    s.draw.sample_positions = frame.sample_positions;
    for (uint32_t k = 0; k < SIMP_SHADE_TARGETS; ++k) {
        s.draw.tile[k] = tiles[k];
        s.draw.tile_format[k] = frame.tile_format[k];
        s.draw.before[k] = frame.before[k];
    }
    s.draw.samples = frame.samples;
    s.draw.sample = frame.sample;
    s.draw.sample_bytes = frame.sample_bytes;
    s.draw.depth = zs.depth;
    s.draw.stencil = zs.stencil;
    uint32_t bytes[SIMP_SHADE_TARGETS];
    for (uint32_t k = 0; k < SIMP_SHADE_TARGETS; ++k)
        bytes[k] = simp_tile_format_bytes(frame.tile_format[k]);
    /* The edge functions change by a constant from a pixel to the next
     * in x and in y: a quad's lanes take them from its first lane's. */
    int64_t step_x[3], step_y[3];
    for (uint32_t k = 0; k < 3; ++k) {
        const uint32_t b = (k + 1) % 3;
        step_x[k] = -(t.y[b] - t.y[k]) * SUBPIXEL;
        step_y[k] = (t.x[b] - t.x[k]) * SUBPIXEL;
    }
    /* Quads start at even pixel coordinates; along a row of quads the
     * first lane's edge functions step by two pixels' change. */
    for (uint32_t qy = ya & ~1u; qy <= yb; qy += 2) {
        /* The quad's rows and columns inside the span. */
        const bool rows[2] = { qy >= ya, qy + 1 <= yb };
        int64_t row[3];
        edges_at(t, int64_t(xa & ~1u) * SUBPIXEL + sx, int64_t(qy) * SUBPIXEL + sy, row);
        for (uint32_t qx = xa & ~1u; qx <= xb; qx += 2) {
            int64_t e[4][3];
            for (uint32_t k = 0; k < 3; ++k) {
                e[0][k] = row[k];
                e[1][k] = e[0][k] + step_x[k];
                e[2][k] = e[0][k] + step_y[k];
                e[3][k] = e[2][k] + step_x[k];
                row[k] += 2 * step_x[k];
            }
            /* Most quads of a thin triangle's span miss it: the edges
             * alone tell, before the lanes' values are set up. */
            const bool columns[2] = { qx >= xa, qx + 1 <= xb };
            bool covers[4], any = false;
            for (uint32_t i = 0; i < 4; ++i) {
                covers[i] = columns[i & 1u] && rows[i >> 1] && inside_edges(t, e[i]);
                any |= covers[i];
            }
            if (!any)
                continue;
            simp_shade_lane lanes[4];
            for (uint32_t i = 0; i < 4; ++i) {
                simp_shade_lane &l = lanes[i];
                simp_shade_lane_start(l, qx + (i & 1u), qy + (i >> 1), TILE);
                l.sample_bit = frame.samples > 1 ? 1u << frame.sample : 1u;
                l.sample_index = frame.samples > 1 && d.per_sample ? frame.sample : 0u;
                /* A pixel's coverage is decided at its samples only in a
                 * multisampled draw. */
                if (frame.samples > 1 && d.per_sample)
                    l.centroid = frame.sample;
                else if (frame.samples > 1 && d.multisample && covers[i])
                    l.centroid = centroid_entry(frame, t, l.x, l.y);
                /* A quad member outside the span or the triangle is a
                 * helper: its values are the triangle's planes extended to
                 * its pixel, which its neighbours' derivatives read. */
                l.helper = !covers[i];
                sample_values(t, e[i], l.x, l.y, sx, sy, &l.depth, l.centre_edges);
                l.area = t.area;
                memcpy(l.order, t.order, sizeof(l.order));
            }
            const uint32_t ran = simp_shader_run_quad(s.code, s.draw, lanes);
            if (ran != SIMP_COMPUTE_DONE)
                return ran;
            for (const simp_shade_lane &l : lanes) {
                if (l.helper || l.discarded ||
                    !simp_raster_fragment_tests(d, t.front, l.depth, zs, l.pixel, l.stencil_emitted ? l.stencil : -1))
                    continue;
                ++d.passed;
                for (uint32_t written = l.written & ((1u << SIMP_SHADE_TARGETS) - 1); written; written &= written - 1) {
                    const uint32_t k = uint32_t(__builtin_ctz(written));
                    if (bytes[k] == 4)
                        memcpy(tiles[k] + 4 * l.pixel, l.colour[k], 4); /* most targets: one word a pixel */
                    else
                        memcpy(tiles[k] + bytes[k] * l.pixel, l.colour[k], bytes[k]);
                }
                if (frame.written_targets)
                    frame.written_targets[l.pixel] |= (uint16_t)l.written;
            }
        }
    }
    return SIMP_COMPUTE_DONE;
}

} // namespace

void simp_raster_tile(const simp_raster_frame &frame, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
                      simp_raster_zs &zs, int32_t *last)
{
    clear_tile(frame, zs);
    for (uint32_t i = 0; i < TILE * TILE; ++i)
        last[i] = -1;
    for (size_t n = 0; n < frame.triangles.size(); ++n) {
        const simp_raster_triangle &t = frame.triangles[n];
        uint32_t xa, xb, ya, yb, sx, sy;
        if (!scissored_span(frame, n, x0, y0, x1, y1, &xa, &xb, &ya, &yb, &sx, &sy))
            continue;
        const simp_raster_draw &d = frame.draws[n];
        for (uint32_t y = ya; y <= yb; ++y)
            for (uint32_t x = xa; x <= xb; ++x) {
                float z;
                if (!simp_raster_covers_sample(t, x, y, sx, sy, &z))
                    continue;
                const uint32_t i = (y % TILE) * TILE + x % TILE;
                if (simp_raster_fragment_tests(d, t.front, z, zs, i))
                    last[i] = int32_t(n);
            }
    }
}

uint32_t simp_raster_shade_tile(simp_raster_frame &frame, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
                                simp_raster_zs &zs, uint8_t *const tiles[SIMP_SHADE_TARGETS], size_t first,
                                size_t end)
{
    if (first == 0)
        clear_tile(frame, zs);
    end = end < frame.triangles.size() ? end : frame.triangles.size();
    for (size_t n = first; n < end; ++n) {
        const simp_raster_triangle &t = frame.triangles[n];
        uint32_t xa, xb, ya, yb, sx, sy;
        if (misses(t, x0, y0, x1, y1) || !scissored_span(frame, n, x0, y0, x1, y1, &xa, &xb, &ya, &yb, &sx, &sy))
            continue;
        simp_raster_draw &d = frame.draws[n];
        if (d.shader != ~0u) {
            const uint32_t ran = shade_triangle(frame, n, xa, xb, ya, yb, sx, sy, zs, tiles);
            if (ran != SIMP_COMPUTE_DONE)
                return ran;
            continue;
        }
        for (uint32_t y = ya; y <= yb; ++y)
            for (uint32_t x = xa; x <= xb; ++x) {
                float z;
                if (simp_raster_covers_sample(t, x, y, sx, sy, &z) &&
                    simp_raster_fragment_tests(d, t.front, z, zs, (y % TILE) * TILE + x % TILE))
                    ++d.passed;
            }
    }
    return SIMP_COMPUTE_DONE;
}
