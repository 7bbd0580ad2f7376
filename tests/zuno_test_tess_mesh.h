/* A CPU model of one tessellated patch for pixel tests of tessellated
 * draws: the domain points and triangles an independent tessellator
 * (written from the primitive generator's rules) makes for a patch's
 * levels and spacing, a colour the evaluation stage gives each point that
 * is not linear in the domain, and a check of a patch's pixels against the
 * mesh rasterised at pixel centres. */
#ifndef ZUNO_TEST_TESS_MESH_H
#define ZUNO_TEST_TESS_MESH_H

#include <math.h>
#include <stdint.h>

#include <algorithm>
#include <cmath>
#include <array>
#include <vector>

#include <gtest/gtest.h>

namespace tess_mesh {

/* A CPU tessellator of one patch from the primitive generator's rules,
 * with the cuts of the fractional spacings at each edge's ends and the
 * inner rings (or grid) on the inner level's cuts: the domain points in
 * (u, v) and the triangles joining them (no winding: the pixel check does
 * not need it). The triangles are GL ES's choice of joins, and a
 * triangle's inner rings are spaced evenly whatever the spacing. */
struct mesh {
    std::vector<std::array<double, 2>> points;
    std::vector<std::array<uint32_t, 3>> triangles;
};

struct level {
    double f;
    uint32_t n;
};

/* spacing: 0 equal, 2 fractional odd, 3 fractional even. */
inline level level_of(double f, uint32_t spacing)
{
    if (spacing == 2) {
        f = std::min(std::max(f, 1.0), 63.0);
        return { f, 1 + 2 * (uint32_t)ceil((f - 1) / 2) };
    }
    if (spacing == 3) {
        f = std::min(std::max(f, 2.0), 64.0);
        return { f, 2 * (uint32_t)ceil(f / 2) };
    }
    f = ceil(std::min(std::max(f, 1.0), 64.0));
    return { f, (uint32_t)f };
}

/* Cut i of n at level f: n - 2 segments of 1 / f, two equal shorter
 * ones at the ends. */
inline double cut_at(uint32_t i, level l)
{
    if (i == 0)
        return 0;
    if (i >= l.n)
        return 1;
    const uint32_t k = 2 * i > l.n ? l.n - i : i;
    const double t = ((l.f - (l.n - 2.0)) / 2 + (k - 1.0)) / l.f;
    return 2 * i > l.n ? 1 - t : t;
}

/* A row of points and their cuts along the edge they face. */
struct row {
    std::vector<uint32_t> at;
    std::vector<double> cuts;
};

inline void join(mesh *m, const row &o, const row &i)
{
    size_t a = 0, b = 0;
    while (a + 1 < o.at.size() || b + 1 < i.at.size()) {
        if (a + 1 < o.at.size() && (b + 1 == i.at.size() || o.cuts[a + 1] <= i.cuts[b + 1] + 1e-5)) {
            m->triangles.push_back({ o.at[a], o.at[a + 1], i.at[b] });
            ++a;
        } else {
            m->triangles.push_back({ o.at[a], i.at[b + 1], i.at[b] });
            ++b;
        }
    }
}

inline uint32_t add(mesh *m, double u, double v)
{
    m->points.push_back({ u, v });
    return (uint32_t)m->points.size() - 1;
}

/* The outer rows: edge e from corner e to corner e + 1. */
inline std::vector<row> outer_rows(mesh *m, const std::vector<std::array<double, 2>> &corners, const std::vector<level> &edges)
{
    std::vector<row> rows(edges.size());
    for (size_t e = 0; e < edges.size(); ++e) {
        const auto &a = corners[e], &b = corners[(e + 1) % corners.size()];
        for (uint32_t j = 0; j < edges[e].n; ++j) {
            const double t = cut_at(j, edges[e]);
            rows[e].at.push_back(add(m, a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t));
            rows[e].cuts.push_back(t);
        }
    }
    for (size_t e = 0; e < edges.size(); ++e) {
        rows[e].at.push_back(rows[(e + 1) % edges.size()].at[0]);
        rows[e].cuts.push_back(1);
    }
    return rows;
}

inline mesh triangle_model(const float outer[4], const float inner[2], uint32_t spacing)
{
    mesh m;
    /* Edges U -> V (outer 2), V -> W (outer 0), W -> U (outer 1). */
    const std::vector<std::array<double, 2>> corners = { { { 1, 0 } }, { { 0, 1 } }, { { 0, 0 } } };
    const std::vector<level> edges = { level_of(outer[2], spacing), level_of(outer[0], spacing),
                                       level_of(outer[1], spacing) };
    level in = level_of(inner[0], spacing);
    const bool ones = edges[0].n == 1 && edges[1].n == 1 && edges[2].n == 1;
    if (in.n == 1 && ones) {
        m.points = corners;
        m.triangles.push_back({ 0, 1, 2 });
        return m;
    }
    if (in.n == 1)
        in = level_of(1 + 1.0 / 1024, spacing);
    std::vector<row> previous = outer_rows(&m, corners, edges);
    for (uint32_t k = 1; 2 * k <= in.n; ++k) {
        const uint32_t segments = in.n - 2 * k;
        const double d = cut_at(k, in);
        const std::array<double, 2> ring[3] = { { { 1 - 4 * d / 3, 2 * d / 3 } },
                                                { { 2 * d / 3, 1 - 4 * d / 3 } },
                                                { { 2 * d / 3, 2 * d / 3 } } };
        std::vector<row> rows(3);
        if (segments == 0) {
            const uint32_t centre = add(&m, 1.0 / 3, 1.0 / 3);
            for (row &r : rows) {
                r.at = { centre };
                r.cuts = { cut_at(k, in) };
            }
        } else {
            std::vector<uint32_t> first(3);
            for (uint32_t e = 0; e < 3; ++e) {
                first[e] = (uint32_t)m.points.size();
                for (uint32_t j = 0; j < segments; ++j) {
                    const double t = (double)j / segments;
                    add(&m, ring[e][0] + (ring[(e + 1) % 3][0] - ring[e][0]) * t,
                        ring[e][1] + (ring[(e + 1) % 3][1] - ring[e][1]) * t);
                }
            }
            for (uint32_t e = 0; e < 3; ++e) {
                for (uint32_t j = 0; j <= segments; ++j) {
                    rows[e].at.push_back(j == segments ? first[(e + 1) % 3] : first[e] + j);
                    rows[e].cuts.push_back(cut_at(k + j, in));
                }
            }
        }
        for (uint32_t e = 0; e < 3; ++e)
            join(&m, previous[e], rows[e]);
        if (segments == 1)
            m.triangles.push_back({ rows[0].at[0], rows[1].at[0], rows[2].at[0] });
        previous = rows;
    }
    return m;
}

inline mesh quad_model(const float outer[4], const float inner[2], uint32_t spacing)
{
    mesh m;
    /* Edges v = 0 (outer 1), u = 1 (outer 2), v = 1 (outer 3), u = 0
     * (outer 0), each from corner e to corner e + 1. */
    const std::vector<std::array<double, 2>> corners = { { { 0, 0 } }, { { 1, 0 } }, { { 1, 1 } }, { { 0, 1 } } };
    const std::vector<level> edges = { level_of(outer[1], spacing), level_of(outer[2], spacing),
                                       level_of(outer[3], spacing), level_of(outer[0], spacing) };
    level iu = level_of(inner[0], spacing), iv = level_of(inner[1], spacing);
    bool ones = true;
    for (const level &l : edges)
        ones = ones && l.n == 1;
    if (ones && iu.n == 1 && iv.n == 1) {
        m.points = corners;
        m.triangles = { { 0, 1, 2 }, { 0, 2, 3 } };
        return m;
    }
    if (iu.n == 1)
        iu = level_of(1 + 1.0 / 1024, spacing);
    if (iv.n == 1)
        iv = level_of(1 + 1.0 / 1024, spacing);
    const std::vector<row> outer_edges = outer_rows(&m, corners, edges);
    std::vector<std::vector<uint32_t>> grid(iv.n + 1, std::vector<uint32_t>(iu.n + 1));
    for (uint32_t j = 1; j < iv.n; ++j)
        for (uint32_t i = 1; i < iu.n; ++i)
            grid[j][i] = add(&m, cut_at(i, iu), cut_at(j, iv));
    for (uint32_t j = 1; j + 1 < iv.n; ++j)
        for (uint32_t i = 1; i + 1 < iu.n; ++i) {
            m.triangles.push_back({ grid[j][i], grid[j][i + 1], grid[j + 1][i + 1] });
            m.triangles.push_back({ grid[j][i], grid[j + 1][i + 1], grid[j + 1][i] });
        }
    std::vector<row> rows(4);
    for (uint32_t s = 1; s < iu.n; ++s) {
        rows[0].at.push_back(grid[1][s]);
        rows[0].cuts.push_back(cut_at(s, iu));
        rows[2].at.push_back(grid[iv.n - 1][iu.n - s]);
        rows[2].cuts.push_back(cut_at(s, iu));
    }
    for (uint32_t s = 1; s < iv.n; ++s) {
        rows[1].at.push_back(grid[s][iu.n - 1]);
        rows[1].cuts.push_back(cut_at(s, iv));
        rows[3].at.push_back(grid[iv.n - s][1]);
        rows[3].cuts.push_back(cut_at(s, iv));
    }
    for (uint32_t e = 0; e < 4; ++e)
        join(&m, outer_edges[e], rows[e]);
    return m;
}

/* The colour the evaluation stage gives a point: not linear in (u, v),
 * so that the interpolated colours show which points each triangle
 * joins. */
inline std::array<double, 3> colour_at(double u, double v, bool triangles)
{
    const double w = triangles ? 1 - u - v : u * v;
    return { { u * u, v * v, w * w } };
}

struct tess_case {
    const char *name;
    bool quads;
    uint32_t spacing; /* 0 equal, 2 fractional odd, 3 fractional even */
    float outer[4];
    float inner[2];
};

inline const char *spacing_name(uint32_t spacing)
{
    return spacing == 2 ? "fractional_odd_spacing" : spacing == 3 ? "fractional_even_spacing" : "equal_spacing";
}

/* One patch covering the window: the domain maps affinely onto it (u to
 * the right, v up; a triangle's w = 1 corner top left), so that the
 * model's triangles in (u, v) give every pixel's colour. */
struct rect {
    uint32_t x, y, w, h;
};

/* `swapped`: the colour's channels in reverse order (a geometry stage's
 * doing); `drawn`: which of the model's triangles reach these pixels (the
 * others leave the clear colour), all of them when null. */
inline void expect_patch_pixels(const tess_case &c, const std::vector<uint8_t> &pixels, uint32_t W, const rect &area,
                         uint32_t *checked, bool swapped = false, const std::vector<bool> *drawn = nullptr)
{
    const mesh m = c.quads ? quad_model(c.outer, c.inner, c.spacing) : triangle_model(c.outer, c.inner, c.spacing);
    uint32_t wrong = 0;
    const uint32_t H = area.h;
    for (uint32_t y = area.y; y < area.y + area.h; ++y)
        for (uint32_t x = area.x; x < area.x + area.w; ++x) {
            /* Window (x, y) from domain (u, v) in the area: quads x = u w,
             * y = v h; triangles U bottom left, V bottom right, W top
             * left. */
            const double px = x - area.x + 0.5, py = y - area.y + 0.5;
            double u, v;
            if (c.quads) {
                u = px / area.w;
                v = py / H;
            } else {
                v = px / area.w;
                const double w = py / H;
                u = 1 - v - w;
            }
            const uint8_t *got = &pixels[4 * (y * W + x)];
            bool inside = false, doubtful = false;
            std::array<double, 3> want = { { 0.2, 0.4, 0.6 } };
            for (size_t ti = 0; ti < m.triangles.size(); ++ti) {
                const auto &t = m.triangles[ti];
                const auto &a = m.points[t[0]], &b = m.points[t[1]], &d = m.points[t[2]];
                const double det = (b[0] - a[0]) * (d[1] - a[1]) - (b[1] - a[1]) * (d[0] - a[0]);
                if (fabs(det) < 1e-12)
                    continue;
                const double l1 = ((u - a[0]) * (d[1] - a[1]) - (v - a[1]) * (d[0] - a[0])) / det;
                const double l2 = ((b[0] - a[0]) * (v - a[1]) - (b[1] - a[1]) * (u - a[0])) / det;
                const double l0 = 1 - l1 - l2;
                const double edge = 0.6 / area.w; /* about half a pixel in the domain */
                if (l0 < -edge || l1 < -edge || l2 < -edge)
                    continue;
                if (l0 < edge || l1 < edge || l2 < edge) {
                    doubtful = true;
                    continue;
                }
                inside = true;
                if (drawn && !(*drawn)[ti])
                    continue;
                const auto ca = colour_at(a[0], a[1], !c.quads), cb = colour_at(b[0], b[1], !c.quads),
                           cd = colour_at(d[0], d[1], !c.quads);
                for (int k = 0; k < 3; ++k)
                    want[swapped ? 2 - k : k] = l0 * ca[k] + l1 * cb[k] + l2 * cd[k];
            }
            if (doubtful || (!inside && u >= -0.01 && v >= -0.01 && (c.quads || u + v <= 1.01)))
                continue;
            ++*checked;
            for (int k = 0; k < 3; ++k)
                if (fabs(got[k] - want[k] * 255) > 2.5) {
                    if (++wrong <= 5)
                        ADD_FAILURE() << c.name << ": pixel " << x << ", " << y << " channel " << k << " is "
                                      << (int)got[k] << ", the mesh gives " << want[k] * 255;
                    break;
                }
        }
    EXPECT_EQ(wrong, 0u) << c.name;
}


/* The chain's own model of a patch's points (the simulator's passes are
 * checked against it): fractional levels kept to a sixteenth, a
 * triangle's inner rings spaced by the fractional rule at their own
 * levels. */
/* The segments the primitive generator's rules give an edge of level `level` under a
 * spacing (0 equal, 2 fractional odd, 3 fractional even), in double:
 * clamp to the spacing's range, then the smallest integer (odd, even) at
 * least the level. */
inline uint32_t reference_segments(double level, int spacing)
{
    const double lo = spacing == 3 ? 2 : 1, hi = spacing == 2 ? 63 : 64;
    const double f = std::isnan(level) ? lo : std::min(std::max(level, lo), hi);
    uint32_t n = 1;
    while (n < f || (spacing == 2 && n % 2 == 0) || (spacing == 3 && n % 2 == 1))
        ++n;
    return n;
}

/* The tessellation coordinates a patch's points should get, in double
 * from its levels (outer 0-3, inner 0, 1) alone, in the order of its
 * point records: the code of a level is 16 x its segments (equal
 * spacing) or 16 x the clamped level rounded up, so a fractional edge
 * of code q is a level of q / 16. */
struct level_edge {
    uint32_t q, n;
};

inline level_edge reference_edge(double level, int spacing)
{
    const uint32_t n = reference_segments(level, spacing);
    const double lo = spacing == 3 ? 2 : 1, hi = spacing == 2 ? 63 : 64;
    const double f = std::isnan(level) ? lo : std::min(std::max(level, lo), hi);
    return { spacing ? (uint32_t)std::ceil(16 * f) : 16 * n, n };
}

/* Point k of an edge of n segments at level f = q / 16: the two end
 * segments share what the n - 2 whole ones leave, mirrored about the
 * middle. */
inline double reference_position(uint32_t q, uint32_t n, uint32_t k)
{
    if (k == 0)
        return 0;
    if (2 * k > n)
        return 1 - reference_position(q, n, n - k);
    const double f = q / 16.0;
    return (f - n + 2.0 * k) / (2 * f);
}

inline std::vector<std::array<double, 2>> reference_points(uint32_t domain, const std::array<float, 6> &l, int spacing,
                                                    bool repeat)
{
    std::vector<std::array<double, 2>> out;
    if (domain == 0) {
        if (!(l[0] > 0 && l[1] > 0))
            return out;
        const uint32_t lines = reference_segments(l[0], 0);
        const level_edge e = reference_edge(l[1], spacing);
        for (uint32_t row = 0; row < lines; ++row)
            for (uint32_t k = 0; k <= e.n; ++k)
                out.push_back({ reference_position(e.q, e.n, k), (double)row / lines });
        return out;
    }
    const bool quad = domain == 2;
    const uint32_t edges = quad ? 4 : 3;
    level_edge outer[4] = {}, inner[2] = {};
    bool whole = true;
    for (uint32_t k = 0; k < edges; ++k) {
        if (!(l[k] > 0))
            return out;
        outer[k] = reference_edge(l[k], spacing);
        whole = whole && outer[k].n == 1;
    }
    for (uint32_t k = 0; k < (quad ? 2u : 1u); ++k) {
        inner[k] = reference_edge(l[4 + k], spacing);
        whole = whole && inner[k].n == 1;
    }
    for (uint32_t k = 0; k < 2; ++k)
        if (inner[k].n == 1 && !whole)
            inner[k] = reference_edge(1 + std::ldexp(1.0, -23), spacing);
    /* Ring 0: along outer 1, 2, (3,) 0, from (0, 0). */
    const level_edge ring0[4] = { outer[1], outer[2], quad ? outer[3] : outer[0], outer[0] };
    const size_t first = out.size();
    for (uint32_t s = 0; s < edges; ++s)
        for (uint32_t j = 0; j < ring0[s].n; ++j) {
            const double t = reference_position(ring0[s].q, ring0[s].n, j);
            if (!quad)
                out.push_back(s == 0 ? std::array<double, 2>{ t, 0 } : s == 1 ? std::array<double, 2>{ 1 - t, t }
                                                                              : std::array<double, 2>{ 0, 1 - t });
            else
                out.push_back(s == 0   ? std::array<double, 2>{ t, 0 }
                              : s == 1 ? std::array<double, 2>{ 1, t }
                              : s == 2 ? std::array<double, 2>{ 1 - t, 1 }
                                       : std::array<double, 2>{ 0, 1 - t });
        }
    if (whole)
        return out;
    if (repeat)
        out.push_back(out[first]);
    const uint32_t n0 = inner[0].n, n1 = quad ? inner[1].n : n0;
    for (uint32_t r = 1; 2 * r <= std::min(n0, n1); ++r) {
        const size_t at = out.size();
        if (!quad) {
            const uint32_t m = n0 - 2 * r;
            const double d = 2.0 / 3 * reference_position(inner[0].q, n0, r);
            if (m == 0) {
                out.push_back({ d, d });
                break;
            }
            for (uint32_t s = 0; s < 3; ++s)
                for (uint32_t j = 0; j < m; ++j) {
                    const double along = (1 - 3 * d) * reference_position(inner[0].q - 32 * r, m, j);
                    out.push_back(s == 0   ? std::array<double, 2>{ d + along, d }
                                  : s == 1 ? std::array<double, 2>{ 1 - 2 * d - along, d + along }
                                           : std::array<double, 2>{ d, 1 - 2 * d - along });
                }
        } else {
            const uint32_t a = n0 - 2 * r, b = n1 - 2 * r;
            auto grid = [&](uint32_t x, uint32_t y) {
                return std::array<double, 2>{ reference_position(inner[0].q, n0, x),
                                              reference_position(inner[1].q, n1, y) };
            };
            if (a == 0 || b == 0) {
                for (uint32_t j = 0; j <= std::max(a, b); ++j)
                    out.push_back(a ? grid(r + j, r) : grid(r, r + j));
                break;
            }
            for (uint32_t j = 0; j < a; ++j)
                out.push_back(grid(r + j, r));
            for (uint32_t j = 0; j < b; ++j)
                out.push_back(grid(n0 - r, r + j));
            for (uint32_t j = 0; j < a; ++j)
                out.push_back(grid(n0 - r - j, n1 - r));
            for (uint32_t j = 0; j < b; ++j)
                out.push_back(grid(r, n1 - r - j));
        }
        if (repeat)
            out.push_back(out[at]);
    }
    return out;
}

} // namespace tess_mesh

#endif
