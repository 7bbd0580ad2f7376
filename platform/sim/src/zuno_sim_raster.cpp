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
 * the first vertex (exact for a flat triangle). */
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
    for (uint32_t k = 0; k < 3; ++k) {
        t->z[k] = p.position[order[k]][2];
        /* Edge k runs from vertex k to vertex k + 1. */
        const uint32_t b = (k + 1) % 3;
        const int64_t dx = t->x[b] - t->x[k], dy = t->y[b] - t->y[k];
        const bool top = dy == 0 && dx < 0, left = dy < 0;
        t->bias[k] = top || left ? 0 : -1;
    }
    return true;
}

bool simp_raster_covers(const simp_raster_triangle &t, uint32_t x, uint32_t y, float *depth)
{
    const int64_t px = int64_t(x) * SUBPIXEL + SUBPIXEL / 2, py = int64_t(y) * SUBPIXEL + SUBPIXEL / 2;
    int64_t e[3];
    for (uint32_t k = 0; k < 3; ++k) {
        e[k] = edge(t, k, (k + 1) % 3, px, py);
        if (e[k] + t.bias[k] < 0)
            return false;
    }
    /* Edge k faces vertex k + 2: its function over the area is that
     * vertex's weight. Relative to vertex 0, so that a flat triangle's
     * depth is exact. */
    const float area = float(t.area);
    *depth = t.z[0] + (t.z[1] - t.z[0]) * (float(e[2]) / area) + (t.z[2] - t.z[0]) * (float(e[0]) / area);
    return true;
}

bool simp_depth_passes(uint32_t code, float fragment, float stored)
{
    switch (code & 7u) {
    case 0: return false;
    case 1: return fragment < stored;
    case 2: return fragment == stored;
    case 3: return fragment <= stored;
    case 4: return fragment > stored;
    case 5: return fragment != stored;
    case 6: return fragment >= stored;
    default: return true;
    }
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

/* The fragment side's draw descriptor names its renderer state at 56:
 * u64 at 0 the fragment shader (0: none runs), byte 34 bit 0 multisample,
 * byte 35 the depth compare code (bits 0..2) and depth write (bit 3),
 * byte 38 bit 0 the stencil test, bit 1 alpha-to-coverage. */
enum : uint32_t {
    DCD_RENDERER_STATE = 56,
    RS_BYTES = 64,
    RS_SHADER = 0,
    RS_MULTISAMPLE = 34,
    RS_DEPTH = 35,
    RS_STENCIL = 38,
};

constexpr uint32_t TILE = 16;

int64_t floor_div(int64_t a, int64_t b)
{
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

/* The first pixel whose centre lies at or after the fixed-point
 * coordinate, and the last at or before it. */
int64_t centre_at_or_after(int64_t v)
{
    return -floor_div(-(v - SUBPIXEL / 2), SUBPIXEL);
}
int64_t centre_at_or_before(int64_t v)
{
    return floor_div(v - SUBPIXEL / 2, SUBPIXEL);
}

} // namespace

uint32_t simp_raster_prepare(const std::vector<simp_primitive> &primitives, simp_raster_frame *frame,
                             uint32_t *reason)
{
    *reason = ZUNO_SIM_REASON_FEATURE;
    uint64_t last_draw = ~0ull;
    simp_raster_draw draw = {};
    for (const simp_primitive &p : primitives) {
        if (p.draw != last_draw) {
            uint64_t state;
            uint8_t rs[RS_BYTES];
            if (simp_gpu_access(p.draw + DCD_RENDERER_STATE, &state, sizeof(state), false) != 0 ||
                simp_gpu_access(state, rs, sizeof(rs), false) != 0)
                return SIMP_COMPUTE_FAULT;
            uint64_t shader;
            memcpy(&shader, rs + RS_SHADER, sizeof(shader));
            if (rs[RS_MULTISAMPLE] & 1u) {
                *reason = ZUNO_SIM_REASON_MULTISAMPLE;
                return SIMP_COMPUTE_UNMODELLED;
            }
            /* Fragment shading is not modelled yet: only draws whose
             * shader was dropped (depth-only work) are drawn. */
            if (shader) {
                *reason = ZUNO_SIM_REASON_INSTRUCTION;
                return SIMP_COMPUTE_UNMODELLED;
            }
            if (rs[RS_STENCIL] & 3u)
                return SIMP_COMPUTE_UNMODELLED;
            draw.depth_code = rs[RS_DEPTH] & 7u;
            draw.depth_write = (rs[RS_DEPTH] & 8u) != 0;
            last_draw = p.draw;
        }
        if (p.p.kind != 3)
            return SIMP_COMPUTE_UNMODELLED; /* points and lines */
        simp_raster_triangle t;
        if (!simp_raster_setup(p.p, &t))
            continue; /* covers no pixel centre the model can reach */
        frame->triangles.push_back(t);
        frame->draws.push_back(draw);
    }
    return SIMP_COMPUTE_DONE;
}

void simp_raster_tile(const simp_raster_frame &frame, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
                      float *depth, int32_t *last)
{
    for (uint32_t i = 0; i < TILE * TILE; ++i) {
        depth[i] = frame.depth_clear;
        last[i] = -1;
    }
    const int64_t left = int64_t(x0) * SUBPIXEL, right = int64_t(x1 + 1) * SUBPIXEL;
    const int64_t bottom = int64_t(y0) * SUBPIXEL, top = int64_t(y1 + 1) * SUBPIXEL;
    for (size_t n = 0; n < frame.triangles.size(); ++n) {
        const simp_raster_triangle &t = frame.triangles[n];
        /* Triangles whose bounds miss the tile cover none of its centres. */
        int64_t lo_x = t.x[0], hi_x = t.x[0], lo_y = t.y[0], hi_y = t.y[0];
        for (uint32_t k = 1; k < 3; ++k) {
            lo_x = t.x[k] < lo_x ? t.x[k] : lo_x, hi_x = t.x[k] > hi_x ? t.x[k] : hi_x;
            lo_y = t.y[k] < lo_y ? t.y[k] : lo_y, hi_y = t.y[k] > hi_y ? t.y[k] : hi_y;
        }
        if (hi_x < left || lo_x > right || hi_y < bottom || lo_y > top)
            continue;
        /* Only the centres inside the bounds can be covered. */
        const int64_t first_x = centre_at_or_after(lo_x), last_x = centre_at_or_before(hi_x);
        const int64_t first_y = centre_at_or_after(lo_y), last_y = centre_at_or_before(hi_y);
        const uint32_t xa = first_x > int64_t(x0) ? uint32_t(first_x) : x0;
        const uint32_t xb = last_x < int64_t(x1) ? uint32_t(last_x) : x1;
        const uint32_t ya = first_y > int64_t(y0) ? uint32_t(first_y) : y0;
        const uint32_t yb = last_y < int64_t(y1) ? uint32_t(last_y) : y1;
        if (first_x > int64_t(x1) || last_x < int64_t(x0) || first_y > int64_t(y1) || last_y < int64_t(y0))
            continue;
        const simp_raster_draw &d = frame.draws[n];
        for (uint32_t y = ya; y <= yb; ++y)
            for (uint32_t x = xa; x <= xb; ++x) {
                float z;
                if (!simp_raster_covers(t, x, y, &z))
                    continue;
                const uint32_t i = (y % TILE) * TILE + x % TILE;
                if (!simp_depth_passes(d.depth_code, z, depth[i]))
                    continue;
                if (d.depth_write)
                    depth[i] = z;
                last[i] = int32_t(n);
            }
    }
}
