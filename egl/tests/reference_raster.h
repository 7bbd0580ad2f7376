/* A CPU rasteriser of textured, depth-tested triangles, the reference the
 * through-the-driver frame tests compare the simulated GPU's pixels with.
 * Written from GL's rules alone, in plain C so that the unmodified clients
 * and the gtests share it:
 * - window coordinates from clip coordinates by the viewport (the whole
 *   target) snapped to 1/256 pixel; coverage at pixel centres, one sample;
 *   a centre exactly on an edge belongs to the triangle only on a top edge
 *   (horizontal, the interior below it) or a left edge, top meaning higher
 *   y in GL's window space, or lower y for a window surface, which the GPU
 *   rasterises with its rows from the top (`rows_down`);
 * - perspective-correct texture coordinates (window-space weights over
 *   each vertex's w), depth linear in window space, range [0, 1];
 * - depth test LESS against a float depth buffer, written on a pass;
 * - 2D texturing of an RGBA8 image, nearest or linear, repeat or clamp to
 *   edge, level 0 (the tests magnify); optionally modulated by a colour.
 * Pixels whose expectation a tiny rounding difference could flip (a
 * nearest lookup within 1/1000 texel of a texel edge) are marked
 * "any" so the caller skips them. */
#ifndef ZUNO_REFERENCE_RASTER_H
#define ZUNO_REFERENCE_RASTER_H

#include <math.h>
#include <stdio.h>
#include <stdint.h>
#include <string.h>

struct ref_vertex {
    float clip[4];
    float coord[2];
};

struct ref_texture {
    uint32_t width, height;
    const uint8_t *rgba; /* rows from t = 0 */
    int linear, repeat;
    const float *modulate; /* GL_MODULATE's colour, or null to replace */
};

struct ref_target {
    uint32_t width, height;
    uint8_t *rgba;    /* rows from y = 0 (the bottom) */
    float *depth;     /* width x height, cleared by the caller */
    uint8_t *any;     /* 1 where any value is right */
    int rows_down;    /* rasterised with rows from the top (a window) */
};

static inline int32_t ref_wrap(int32_t i, uint32_t size, int repeat)
{
    if (repeat) {
        i %= (int32_t)size;
        return i < 0 ? i + (int32_t)size : i;
    }
    return i < 0 ? 0 : (i >= (int32_t)size ? (int32_t)size - 1 : i);
}

static inline const uint8_t *ref_texel(const struct ref_texture *t, int32_t s, int32_t r)
{
    return t->rgba + 4 * ((size_t)ref_wrap(r, t->height, t->repeat) * t->width + ref_wrap(s, t->width, t->repeat));
}

/* The texture at (u, v) into out[4] (0..255 as floats); 1 when a
 * rounding difference could change a nearest lookup. */
static inline int ref_sample(const struct ref_texture *t, double u, double v, double out[4])
{
    double x = (t->repeat ? u - floor(u) : u) * t->width, y = (t->repeat ? v - floor(v) : v) * t->height;
    if (!t->linear) {
        const int doubtful = fabs(x - floor(x + 0.5)) < 1e-3 || fabs(y - floor(y + 0.5)) < 1e-3;
        const uint8_t *p = ref_texel(t, (int32_t)floor(x), (int32_t)floor(y));
        for (int c = 0; c < 4; ++c)
            out[c] = p[c];
        return doubtful;
    }
    x -= 0.5;
    y -= 0.5;
    const int32_t i = (int32_t)floor(x), j = (int32_t)floor(y);
    const double a = x - i, b = y - j;
    const uint8_t *p00 = ref_texel(t, i, j), *p10 = ref_texel(t, i + 1, j), *p01 = ref_texel(t, i, j + 1),
                  *p11 = ref_texel(t, i + 1, j + 1);
    for (int c = 0; c < 4; ++c)
        out[c] = (1 - a) * (1 - b) * p00[c] + a * (1 - b) * p10[c] + (1 - a) * b * p01[c] + a * b * p11[c];
    return 0;
}

/* Draws one triangle into `target`. */
static inline void ref_draw_triangle(struct ref_target *target, const struct ref_vertex v[3],
                                     const struct ref_texture *t)
{
    int64_t x[3], y[3];
    double z[3], inverse_w[3];
    for (int k = 0; k < 3; ++k) {
        inverse_w[k] = 1.0 / v[k].clip[3];
        x[k] = (int64_t)nearbyint((v[k].clip[0] * inverse_w[k] + 1.0) * target->width / 2 * 256.0);
        const double flip = target->rows_down ? -1.0 : 1.0;
        y[k] = (int64_t)nearbyint((flip * v[k].clip[1] * inverse_w[k] + 1.0) * target->height / 2 * 256.0);
        z[k] = v[k].clip[2] * inverse_w[k] * 0.5 + 0.5;
    }
    int order[3] = { 0, 1, 2 };
    int64_t area = (x[1] - x[0]) * (y[2] - y[0]) - (x[2] - x[0]) * (y[1] - y[0]);
    if (area == 0)
        return;
    if (area < 0) {
        order[1] = 2;
        order[2] = 1;
        area = -area;
    }
    for (uint32_t py = 0; py < target->height; ++py)
        for (uint32_t px = 0; px < target->width; ++px) {
            const int64_t cx = (int64_t)px * 256 + 128, cy = (int64_t)py * 256 + 128;
            double weight[3];
            int inside = 1;
            for (int e = 0; e < 3 && inside; ++e) {
                /* The edge opposite vertex order[e], counter-clockwise. */
                const int a = order[(e + 1) % 3], b = order[(e + 2) % 3];
                const int64_t dx = x[b] - x[a], dy = y[b] - y[a];
                const int64_t edge = dx * (cy - y[a]) - dy * (cx - x[a]);
                const int top_or_left = (dy == 0 && dx < 0) || dy < 0;
                inside = edge > 0 || (edge == 0 && top_or_left);
                weight[order[e]] = (double)edge / (double)area;
            }
            if (!inside)
                continue;
            const size_t at = (size_t)(target->rows_down ? target->height - 1 - py : py) * target->width + px;
            const double depth = weight[0] * z[0] + weight[1] * z[1] + weight[2] * z[2];
            if (!(depth < target->depth[at]))
                continue;
            target->depth[at] = (float)depth;
            const double sum = weight[0] * inverse_w[0] + weight[1] * inverse_w[1] + weight[2] * inverse_w[2];
            double coord[2] = { 0, 0 };
            for (int k = 0; k < 3; ++k)
                for (int c = 0; c < 2; ++c)
                    coord[c] += weight[k] * inverse_w[k] / sum * v[k].coord[c];
            double colour[4];
            target->any[at] = (uint8_t)ref_sample(t, coord[0], coord[1], colour);
            for (int c = 0; c < 4 && t->modulate; ++c)
                colour[c] *= t->modulate[c];
            for (int c = 0; c < 4; ++c)
                target->rgba[4 * at + c] = (uint8_t)nearbyint(colour[c]);
        }
}

/* How many channels of `got` (rows from the bottom, `stride` bytes apart,
 * channel c at byte place[c]) differ from the reference by more than
 * `lsb`, pixels marked "any" left out; the first few are printed. */
static inline uint32_t ref_count_wrong(const struct ref_target *target, const uint8_t *got, size_t stride,
                                       const int place[4], int lsb)
{
    uint32_t wrong = 0;
    for (uint32_t py = 0; py < target->height; ++py)
        for (uint32_t px = 0; px < target->width; ++px) {
            const size_t at = (size_t)py * target->width + px;
            if (target->any[at])
                continue;
            for (int c = 0; c < 4; ++c) {
                if (place[c] < 0)
                    continue;
                const int d = (int)got[py * stride + 4 * px + (size_t)place[c]] - (int)target->rgba[4 * at + c];
                if ((d > lsb || d < -lsb) && wrong++ < 6)
                    fprintf(stderr, "pixel (%u, %u) channel %d: %d, want %d\n", px, py, c,
                            (int)target->rgba[4 * at + c] + d, (int)target->rgba[4 * at + c]);
            }
        }
    return wrong;
}

#endif
