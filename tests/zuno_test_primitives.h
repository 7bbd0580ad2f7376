/* Primitive rules the module tests' references share. */
#ifndef ZUNO_TEST_PRIMITIVES_H
#define ZUNO_TEST_PRIMITIVES_H

#include <stdint.h>

/* Triangle i of t of a triangle strip with adjacency, by the classic
 * table (vertex numbers from 1: the triangle's vertices and the vertices
 * adjacent to its edges 1-2, 2-3 and 3-1), as run positions from 0 in
 * the geometry input's order: vertex 1, edge 1-2, vertex 2, edge 2-3,
 * vertex 3, edge 3-1. */
inline void zuno_test_strip_adjacency_triangle(uint32_t i, uint32_t t, uint32_t out[6])
{
    const uint32_t j = 2 * i;
    uint32_t v[6];
    const auto set = [&v](const uint32_t (&from)[6]) {
        for (uint32_t k = 0; k < 6; ++k)
            v[k] = from[k];
    };
    if (t == 1) {
        set({ 1, 3, 5, 2, 6, 4 });
    } else if (i == 0) {
        set({ 1, 3, 5, 2, 7, 4 });
    } else {
        const uint32_t far = i == t - 1 ? j + 6 : j + 7;
        if (i % 2)
            set({ j + 3, j + 1, j + 5, j - 1, j + 4, far });
        else
            set({ j + 1, j + 3, j + 5, j - 1, far, j + 4 });
    }
    const uint32_t order[6] = { 0, 3, 1, 4, 2, 5 };
    for (uint32_t k = 0; k < 6; ++k)
        out[k] = v[order[k]] - 1;
}

#endif
