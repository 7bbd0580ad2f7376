/* The tessellation pattern tables of a common context: every position of
 * the tables the GLES side keeps, read back from GPU memory, against a
 * model written here from the band and transition rules in their
 * loop-bound form (split order, start and end tables), strips decoded and
 * the variant's vertex exchange undone; the bounds of every record; the
 * chosen patterns byte for byte; one build per common context, and
 * failures that keep nothing and let the next call build. */
#include <string.h>

#include <algorithm>
#include <array>
#include <vector>

#include "gles/src/zuno_gles_tess_patterns.h"
#include "gles_test_util.h"

namespace {

using tri = std::array<uint8_t, 3>;
using tri_list = std::vector<tri>;

constexpr uint32_t HALF = GLES_TESS_PATTERN_POSITIONS / 2;

uint8_t I(uint32_t k) { return (uint8_t)k; }
uint8_t O(uint32_t k) { return (uint8_t)(128 + k); }

/* A regular band of n inside points in form d, with the trapezoid's corner
 * triangles when asked. */
tri_list band(uint32_t d, uint32_t n, bool trapezoid)
{
    tri_list t;
    const uint32_t s = trapezoid ? 1 : 0;
    auto o = [&](uint32_t k) { return O(k + s); };
    if (trapezoid)
        t.push_back({ O(0), O(1), I(0) });
    const uint32_t m = n / 2;
    auto inside_out = [&](uint32_t k) { t.push_back({ I(k), o(k), o(k + 1) }), t.push_back({ I(k), o(k + 1), I(k + 1) }); };
    auto outside_in = [&](uint32_t k) { t.push_back({ o(k), o(k + 1), I(k) }), t.push_back({ I(k), o(k + 1), I(k + 1) }); };
    auto middle = [&](uint32_t k) { t.push_back({ o(k), I(k + 1), I(k) }), t.push_back({ o(k), o(k + 1), I(k + 1) }); };
    uint32_t quads = n - 1;
    if (d == 0) {
        for (uint32_t k = 0; k < quads; ++k)
            inside_out(k);
    } else if (d == 1) {
        /* The middle quad is written even when it is the only one: form 1
         * of a single inside point has one quad. */
        const uint32_t mid = m < 2 ? 0 : m - 1;
        quads = std::max(quads, mid + 1);
        for (uint32_t k = 0; k < quads; ++k)
            if (k == mid)
                middle(k);
            else
                outside_in(k);
    } else {
        for (uint32_t k = 0; k < m; ++k)
            middle(k);
        for (uint32_t k = m; k < quads; ++k)
            inside_out(k);
    }
    /* The closing corner follows the last quad: (On, On+1, In-1) for every
     * band of two or more inside points, and a whole strip of four
     * triangles, not one overlapping the quad, for form 1's single one. */
    if (trapezoid)
        t.push_back({ O(quads + 1), O(quads + 2), I(quads) });
    return t;
}

/* The transition between an inside row of half-count u, parity pi, and an
 * outside row of half-count v, parity po. */
tri_list transition(uint32_t u, uint32_t pi, uint32_t v, uint32_t po)
{
    static const uint32_t P[33] = { 0,  32, 16, 8,  17, 4,  18, 9,  19, 2,  20, 10, 21, 5,  22, 11, 23,
                                    1,  24, 12, 25, 6,  26, 13, 27, 3,  28, 14, 29, 7,  30, 15, 31 };
    auto start = [](uint32_t c) -> uint32_t {
        static const uint32_t low[9] = { 1, 1, 17, 9, 9, 5, 5, 5, 5 };
        return c < 9 ? low[c] : c <= 16 ? 3 : 2;
    };
    auto end = [](uint32_t c) -> uint32_t {
        static const uint32_t low[8] = { 0, 0, 17, 17, 25, 25, 25, 25 };
        return c < 8 ? low[c] : c <= 15 ? 29 : c <= 31 ? 31 : 32;
    };
    const uint32_t i = u - pi, o = v - po;
    const uint32_t s = std::min(start(i), start(o)), e = std::max(end(i), end(o));
    uint32_t k = 0, l = 0;
    tri_list t;
    auto in_step = [&] { t.push_back({ I(k), O(l), I(k + 1) }), ++k; };
    auto out_step = [&] { t.push_back({ O(l), O(l + 1), I(k) }), ++l; };
    if (o > 0)
        out_step();
    for (uint32_t x = s; x <= e; ++x) {
        if (P[x] < i)
            in_step();
        if (P[x] < o)
            out_step();
    }
    if (pi && po) {
        t.push_back({ I(k), O(l), I(k + 1) });
        t.push_back({ I(k + 1), O(l), O(l + 1) });
        ++k, ++l;
    } else if (!pi && po) {
        t.push_back({ I(k), O(l), O(l + 1) }), ++l;
    } else if (pi && !po) {
        in_step();
    }
    for (uint32_t x = e + 1; x-- > s;) {
        if (P[x] < o)
            out_step();
        if (P[x] < i)
            in_step();
    }
    if (o > 0)
        t.push_back({ O(l), O(l + 1), I(k) });
    return t;
}

/* The triangles of pattern `number` as constructed (variant 1); null list
 * for the strip-only patterns. */
tri_list pattern(uint32_t number)
{
    if (number < 576) {
        const uint32_t group = number / 192, d = number % 192 / 64, n = number % 64;
        if (n == 0)
            return {};
        tri_list t = band(d, n, group == 1);
        if (group == 2)
            for (tri &x : t)
                for (uint8_t &vertex : x)
                    if (vertex < 128)
                        vertex = (uint8_t)(127 - vertex);
        return t;
    }
    const uint32_t r = number - 576;
    return transition(r % 128 / 4 + 1, r % 2, r / 128 + 1, r / 2 % 2);
}

/* Strips to triangles: even triangles (Sk, Sk+1, Sk+2), odd ones
 * (Sk+1, Sk, Sk+2); each rotated to begin at its smallest vertex. */
tri canonical(tri t)
{
    while (t[0] > t[1] || t[0] > t[2])
        t = { t[1], t[2], t[0] };
    return t;
}
tri_list decode(const uint8_t *bytes, uint32_t length, bool *clean)
{
    tri_list out;
    std::vector<uint8_t> strip;
    *clean = bytes[length] == 255;
    for (uint32_t i = 0; i <= length; ++i) {
        if (bytes[i] != 255) {
            strip.push_back(bytes[i]);
            continue;
        }
        *clean = *clean && strip.size() >= 3;
        for (size_t n = 0; n + 2 < strip.size(); ++n)
            out.push_back(canonical(n % 2 ? tri{ strip[n + 1], strip[n], strip[n + 2] } : tri{ strip[n], strip[n + 1], strip[n + 2] }));
        strip.clear();
    }
    return out;
}

class tess_pattern_test : public gles_cctx_test {
protected:
    gles_context *ctx = nullptr;
    std::vector<uint8_t> a, b; /* the tables as the GPU reads them */

    void TearDown() override
    {
        if (ctx)
            gles_context_delete(ctx);
        gles_cctx_test::TearDown();
    }
    /* Builds the tables on a new context and reads both back. */
    void read_tables()
    {
        ctx = create(3, 2);
        ASSERT_NE(ctx, nullptr);
        cobj_surface_template *ta = nullptr, *tb = nullptr;
        ASSERT_EQ(gles_tess_patterns_get(ctx, &ta, &tb), 1);
        a = read(ta, GLES_TESS_TABLE_A_BYTES);
        b = read(tb, GLES_TESS_TABLE_B_BYTES);
    }
    std::vector<uint8_t> read(cobj_surface_template *table, uint64_t size)
    {
        std::vector<uint8_t> bytes(size);
        cobj_surface_instance *instance = cobj_surface_template_get_instance(table);
        EXPECT_NE(instance, nullptr);
        cobj_surface_mapping *m = nullptr;
        EXPECT_EQ(cobj_surface_map(&m, instance, &instance->planes[0].memory, 0, size), 0);
        if (m) {
            cmem_mapping_sync_to_cpu(&m->mapping);
            memcpy(bytes.data(), m->mapping.cpu, size);
            cobj_surface_unmap(m);
        }
        cobj_surface_instance_release(instance);
        return bytes;
    }
};

TEST_F(tess_pattern_test, every_position_holds_its_pattern)
{
    ASSERT_NO_FATAL_FAILURE(read_tables());
    uint32_t longest = 0, most = 0;
    for (uint32_t position = 0; position < GLES_TESS_PATTERN_POSITIONS; ++position) {
        SCOPED_TRACE(position);
        const uint32_t number = position % HALF, variant = position / HALF;
        const uint8_t *record = &b[(size_t)position * 256];
        uint32_t length = 0;
        memcpy(&length, record, 4);
        EXPECT_EQ(a[position], length & 0xFFu) << "table A's length";
        if (number >= 4672) {
            /* Isolines, the quad and the triangle: fixed strips. */
            std::vector<uint8_t> strip;
            if (number < 4738)
                for (uint32_t k = 0; k < number - 4672; ++k)
                    strip.push_back((uint8_t)k);
            else if (number == 4738)
                strip = variant ? std::vector<uint8_t>{ 0, 1, 3, 2 } : std::vector<uint8_t>{ 0, 3, 1, 2 };
            else
                strip = variant ? std::vector<uint8_t>{ 0, 1, 2 } : std::vector<uint8_t>{ 0, 2, 1 };
            strip.push_back(255);
            ASSERT_EQ(length + 1, strip.size());
            EXPECT_EQ(std::vector<uint8_t>(record + 4, record + 4 + strip.size()), strip);
            if (number >= 4738) {
                EXPECT_EQ(a[HALF * 2 + position], number == 4738 ? 2u : 1u);
            }
            continue;
        }
        tri_list expected = pattern(number);
        if (expected.empty()) {
            EXPECT_EQ(std::count(record, record + 256, 0), 256) << "not written";
            EXPECT_EQ(a[position] | a[HALF * 2 + position], 0);
            continue;
        }
        for (tri &t : expected) {
            if (!variant)
                std::swap(t[1], t[2]);
            t = canonical(t);
        }
        ASSERT_LE(length + 1, 252u) << "the strips fit the record";
        bool clean = false;
        EXPECT_EQ(decode(record + 4, length, &clean), expected);
        EXPECT_TRUE(clean) << "whole strips, each ended by 255";
        EXPECT_EQ(a[HALF * 2 + position], expected.size()) << "table A's triangle count";
        longest = std::max(longest, length + 1);
        most = std::max(most, (uint32_t)expected.size());
    }
    /* The bounds the tables rely on, over every position. */
    EXPECT_LE(longest, 252u);
    EXPECT_LE(most, 255u);
}

TEST_F(tess_pattern_test, chosen_patterns_byte_for_byte)
{
    ASSERT_NO_FATAL_FAILURE(read_tables());
    const struct {
        const char *name;
        uint32_t position;
        std::vector<uint8_t> bytes; /* the strip length word's low byte, then the strips */
        uint32_t triangles;
    } rows[] = {
        { "form 0 with one inside point is not written", HALF + 1, { 0, 0 }, 0 },
        { "the trapezoid with one inside point", HALF + 193, { 4, 128, 129, 0, 130, 255 }, 2 },
        { "an isoline of no points", HALF + 4672, { 0, 255 }, 0 },
        { "transition 576 as constructed", HALF + 576, { 4, 128, 129, 0, 130, 255 }, 2 },
        { "transition 576 exchanged", 576, { 4, 128, 0, 129, 130, 255 }, 2 },
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const uint8_t *record = &b[(size_t)r.position * 256];
        uint32_t length = 0;
        memcpy(&length, record, 4);
        EXPECT_EQ(length, r.bytes[0]);
        EXPECT_EQ(std::vector<uint8_t>(record + 4, record + 4 + r.bytes.size() - 1),
                  std::vector<uint8_t>(r.bytes.begin() + 1, r.bytes.end()));
        EXPECT_EQ(a[r.position], r.bytes[0]);
        EXPECT_EQ(a[HALF * 2 + r.position], r.triangles);
    }
}

/* Two contexts of one common context share one build; a failed build
 * records message 2, keeps nothing, and the next call builds. */
TEST_F(tess_pattern_test, built_once_per_common_context_and_retried_after_a_failure)
{
    gles_context *first = create(3, 2), *second = create(3, 2);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    for (uint32_t step = 1; step <= 4; ++step) {
        SCOPED_TRACE(step);
        glesp_tess_pattern_fail_step = step;
        cobj_surface_template *ta = nullptr, *tb = nullptr;
        EXPECT_EQ(gles_tess_patterns_get(first, &ta, &tb), 0);
        EXPECT_EQ(ta, nullptr);
        EXPECT_EQ(tb, nullptr);
        EXPECT_EQ(gles_test_recorded(*first), err(GLES_OUT_OF_MEMORY, 2));
        gles_get_error(first);
        EXPECT_EQ(cctx->gles.tess_patterns[0], nullptr);
        EXPECT_EQ(cctx->gles.tess_patterns[1], nullptr);
    }
    const uint32_t builds = glesp_tess_pattern_builds;
    cobj_surface_template *a1 = nullptr, *b1 = nullptr, *a2 = nullptr, *b2 = nullptr;
    ASSERT_EQ(gles_tess_patterns_get(first, &a1, &b1), 1);
    ASSERT_EQ(gles_tess_patterns_get(second, &a2, &b2), 1);
    EXPECT_EQ(glesp_tess_pattern_builds, builds + 1);
    EXPECT_NE(a1, nullptr);
    EXPECT_EQ(a1, a2);
    EXPECT_EQ(b1, b2);
    EXPECT_EQ(gles_test_recorded(*second), no_error);
    gles_context_delete(second);
    gles_context_delete(first);
}

} // namespace
