/* Rasterisation by fragment jobs: the fill rule over meshes that tile a
 * square (every pixel centre covered exactly once, in each quarter turn),
 * depth-tested overlaps in both orders, the fixed-function blend unit
 * against the GL blend equations, and fragment jobs over binned
 * triangles: what they run, refuse and fault on. */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

#include "platform/sim/src/zuno_sim_raster.h"
#include "platform/sim/src/zuno_sim_shading.h"
#include "platform/sim/tests/sim_test_util.h"

namespace {

constexpr uint32_t SIDE = 32;

zuno_sim_primitive triangle(const float (*v)[2], float z = 0.5f)
{
    zuno_sim_primitive p = {};
    p.kind = 3;
    for (uint32_t k = 0; k < 3; ++k) {
        p.position[k][0] = v[k][0];
        p.position[k][1] = v[k][1];
        p.position[k][2] = z;
        p.position[k][3] = 1.0f;
    }
    return p;
}

/* A mesh tiling [0, 32]^2: a fan about a vertex on a pixel centre whose
 * ring runs along the square's border through points on pixel-centre
 * rows and columns, so that many edges pass exactly through centres;
 * then the same square as two strips of thin triangles along the
 * diagonal. Turned by `quarter` quarter turns about the square's centre. */
std::vector<zuno_sim_primitive> mesh(uint32_t quarter)
{
    const float ring[][2] = { { 0, 0 },       { 8.5f, 0 }, { 16.5f, 0 }, { 32, 0 },     { 32, 4.5f },
                              { 32, 16.5f },  { 32, 32 },  { 20.5f, 32 }, { 0.5f, 32 }, { 0, 32 },
                              { 0, 24.5f },   { 0, 16.5f } };
    const float centre[2] = { 16.5f, 16.5f };
    std::vector<std::array<std::array<float, 2>, 3>> tris;
    const size_t n = sizeof(ring) / sizeof(ring[0]);
    for (size_t i = 0; i < n; ++i) {
        const float *a = ring[i], *b = ring[(i + 1) % n];
        tris.push_back({ { { centre[0], centre[1] }, { a[0], a[1] }, { b[0], b[1] } } });
    }
    std::vector<zuno_sim_primitive> out;
    for (auto &t : tris) {
        float v[3][2];
        for (uint32_t k = 0; k < 3; ++k) {
            float x = t[k][0], y = t[k][1];
            for (uint32_t q = 0; q < quarter; ++q) {
                const float nx = float(SIDE) - y, ny = x;
                x = nx, y = ny;
            }
            v[k][0] = x, v[k][1] = y;
        }
        out.push_back(triangle(v));
    }
    return out;
}

} // namespace

TEST(sim_raster, a_mesh_tiling_a_square_covers_each_pixel_once_in_every_quarter_turn)
{
    for (uint32_t quarter = 0; quarter < 4; ++quarter) {
        SCOPED_TRACE(quarter);
        std::vector<uint32_t> count(SIDE * SIDE, 0);
        std::vector<int32_t> owner(SIDE * SIDE, -1);
        uint32_t total = 0;
        simp_raster_frame frame;
        for (const zuno_sim_primitive &p : mesh(quarter)) {
            simp_raster_triangle t;
            ASSERT_TRUE(simp_raster_setup(p, &t));
            frame.triangles.push_back(t);
            frame.draws.push_back(simp_raster_draw{ 7, false });
            for (uint32_t y = 0; y < SIDE + 2; ++y)
                for (uint32_t x = 0; x < SIDE + 2; ++x) {
                    float z;
                    if (!simp_raster_covers(t, x, y, &z))
                        continue;
                    ASSERT_LT(x, SIDE);
                    ASSERT_LT(y, SIDE);
                    ++count[y * SIDE + x];
                    owner[y * SIDE + x] = int32_t(frame.triangles.size() - 1);
                    ++total;
                    EXPECT_EQ(z, 0.5f);
                }
        }
        EXPECT_EQ(total, SIDE * SIDE);
        EXPECT_EQ(std::count(count.begin(), count.end(), 1u), int(SIDE * SIDE));
        /* Tile by tile, each pixel goes to the triangle that covers it. */
        for (uint32_t ty = 0; ty < SIDE / 16; ++ty)
            for (uint32_t tx = 0; tx < SIDE / 16; ++tx) {
                simp_raster_zs zs;
                int32_t last[256];
                simp_raster_tile(frame, tx * 16, ty * 16, tx * 16 + 15, ty * 16 + 15, zs, last);
                for (uint32_t i = 0; i < 256; ++i)
                    ASSERT_EQ(last[i], owner[(ty * 16 + i / 16) * SIDE + tx * 16 + i % 16]) << tx << "," << ty;
            }
    }
}

TEST(sim_raster, fill_rule_takes_top_and_left_edges_only)
{
    /* A 2 x 2 pixel square from two triangles whose every edge runs
     * through pixel centres: only the centres on its left and top edges
     * (x = 0.5 and y = 2.5 in y-up window space) belong to it. */
    const float lower[3][2] = { { 0.5f, 0.5f }, { 2.5f, 0.5f }, { 2.5f, 2.5f } };
    const float upper[3][2] = { { 0.5f, 0.5f }, { 2.5f, 2.5f }, { 0.5f, 2.5f } };
    std::vector<uint32_t> count(9, 0);
    for (const auto *v : { lower, upper }) {
        simp_raster_triangle t;
        ASSERT_TRUE(simp_raster_setup(triangle(v), &t));
        for (uint32_t y = 0; y < 3; ++y)
            for (uint32_t x = 0; x < 3; ++x) {
                float z;
                count[y * 3 + x] += simp_raster_covers(t, x, y, &z);
            }
    }
    const std::vector<uint32_t> expected = { 0, 0, 0, 1, 1, 0, 1, 1, 0 };
    EXPECT_EQ(count, expected);
    /* The same triangle wound clockwise covers the same centres. */
    const float clockwise[3][2] = { { 0.5f, 0.5f }, { 2.5f, 2.5f }, { 2.5f, 0.5f } };
    simp_raster_triangle a, b;
    ASSERT_TRUE(simp_raster_setup(triangle(lower), &a));
    ASSERT_TRUE(simp_raster_setup(triangle(clockwise), &b));
    for (uint32_t y = 0; y < 3; ++y)
        for (uint32_t x = 0; x < 3; ++x) {
            float z;
            EXPECT_EQ(simp_raster_covers(a, x, y, &z), simp_raster_covers(b, x, y, &z));
        }
    /* Degenerate and out-of-range triangles set up to nothing. */
    const float line[3][2] = { { 0, 0 }, { 1, 1 }, { 2, 2 } };
    const float far[3][2] = { { 0, 0 }, { 1e7f, 0 }, { 0, 1 } };
    const float nan[3][2] = { { 0, 0 }, { NAN, 0 }, { 0, 1 } };
    EXPECT_FALSE(simp_raster_setup(triangle(line), &a));
    EXPECT_FALSE(simp_raster_setup(triangle(far), &a));
    EXPECT_FALSE(simp_raster_setup(triangle(nan), &a));
}

TEST(sim_raster, depth_test_keeps_the_nearer_triangle_in_either_order)
{
    /* Two triangles over the same tile: a near one (z 0.25) and a far one
     * (z 0.75), each the whole lower-left half; with GL_LESS and depth
     * writes the near one's depth wins wherever they overlap, in both
     * draw orders; with GL_ALWAYS the last one drawn does. */
    const float half[3][2] = { { 0, 0 }, { 16, 0 }, { 0, 16 } };
    const float other[3][2] = { { 4, 0 }, { 16, 0 }, { 16, 12 } };
    for (uint32_t code : { 1u, 7u })
        for (int near_first = 0; near_first < 2; ++near_first) {
            SCOPED_TRACE(code * 10 + near_first);
            simp_raster_frame frame;
            zuno_sim_primitive a = triangle(half, 0.25f), b = triangle(other, 0.75f);
            simp_raster_triangle ta, tb;
            ASSERT_TRUE(simp_raster_setup(a, &ta));
            ASSERT_TRUE(simp_raster_setup(b, &tb));
            frame.triangles = near_first ? std::vector<simp_raster_triangle>{ ta, tb }
                                         : std::vector<simp_raster_triangle>{ tb, ta };
            frame.draws.assign(2, simp_raster_draw{ code, true });
            simp_raster_zs zs;
            int32_t last[256];
            simp_raster_tile(frame, 0, 0, 15, 15, zs, last);
            uint32_t overlap = 0;
            for (uint32_t y = 0; y < 16; ++y)
                for (uint32_t x = 0; x < 16; ++x) {
                    float z;
                    const bool in_a = simp_raster_covers(ta, x, y, &z), in_b = simp_raster_covers(tb, x, y, &z);
                    const uint32_t i = y * 16 + x;
                    const int32_t index_a = near_first ? 0 : 1, index_b = 1 - index_a;
                    float want = 1.0f;
                    int32_t who = -1;
                    if (in_a && in_b) {
                        ++overlap;
                        const bool a_wins = code == 1 || !near_first;
                        want = a_wins ? 0.25f : 0.75f, who = a_wins ? index_a : index_b;
                    } else if (in_a) {
                        want = 0.25f, who = index_a;
                    } else if (in_b) {
                        want = 0.75f, who = index_b;
                    }
                    EXPECT_EQ(zs.depth[i], want) << x << "," << y;
                    EXPECT_EQ(last[i], who) << x << "," << y;
                }
            EXPECT_GT(overlap, 10u);
        }
    /* Without depth writes the buffer keeps the clear value and each
     * fragment tests against it. */
    simp_raster_frame frame;
    frame.depth_clear = 0.5f;
    simp_raster_triangle ta, tb;
    ASSERT_TRUE(simp_raster_setup(triangle(half, 0.25f), &ta));
    ASSERT_TRUE(simp_raster_setup(triangle(other, 0.75f), &tb));
    frame.triangles = { ta, tb };
    frame.draws.assign(2, simp_raster_draw{ 1, false });
    simp_raster_zs zs;
    int32_t last[256];
    simp_raster_tile(frame, 0, 0, 15, 15, zs, last);
    EXPECT_EQ(std::count(zs.depth, zs.depth + 256, 0.5f), 256);
    EXPECT_EQ(std::count(last, last + 256, 1), 0);
}

TEST(sim_raster, fixed_function_blend_words_follow_the_gl_equations)
{
    /* The blend functions the GL state builds for common factor pairs,
     * against the GL equation each stands for. */
    struct blend_case {
        const char *what;
        uint32_t function;
        float (*gl)(float s, float d, float sa, float da, float c);
    };
    const blend_case cases[] = {
        { "replace (ONE, ZERO)", 0x122, [](float s, float, float, float, float) { return s; } },
        { "keep (ZERO, ONE)", 0x931, [](float, float d, float, float, float) { return d; } },
        { "add (ONE, ONE)", 0x932, [](float s, float d, float, float, float) { return s + d; } },
        { "subtract (ONE, ONE)", 0x9B2, [](float s, float d, float, float, float) { return s - d; } },
        { "reverse subtract (ONE, ONE)", 0x9A3, [](float s, float d, float, float, float) { return d - s; } },
        { "(SRC_ALPHA, ONE_MINUS_SRC_ALPHA)", 0x503,
          [](float s, float d, float sa, float, float) { return s * sa + d * (1 - sa); } },
        { "(ONE, ONE_MINUS_SRC_ALPHA)", 0xD32, [](float s, float d, float sa, float, float) { return s + d * (1 - sa); } },
        { "(ZERO, SRC_COLOR)", 0x231, [](float s, float d, float, float, float) { return d * s; } },
        { "(DST_COLOR, ZERO)", 0x321, [](float s, float d, float, float, float) { return s * d; } },
        { "(CONSTANT_COLOR, ZERO)", 0x721, [](float s, float, float, float, float c) { return s * c; } },
        { "(ZERO, ONE_MINUS_DST_ALPHA)", 0xE31, [](float, float d, float, float da, float) { return d * (1 - da); } },
    };
    uint32_t seed = 181;
    if (const char *s = getenv("ZUNO_TEST_SEED"))
        seed = uint32_t(strtoul(s, nullptr, 0));
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (const blend_case &c : cases)
        for (int n = 0; n < 200; ++n) {
            const float s = unit(rng), d = unit(rng), sa = unit(rng), da = unit(rng), k = unit(rng);
            const float want = std::min(1.0f, std::max(0.0f, c.gl(s, d, sa, da, k)));
            EXPECT_NEAR(simp_blend_channel(c.function, s, d, sa, da, k), want, 1e-6f)
                << c.what << " seed " << seed;
        }
}

/* A tiler job binning a triangle pair over a 32 x 32 framebuffer, then its
 * fragment job over an RGBA8 linear target with guard bytes. */
class sim_raster_job : public sim_test {
public:
    enum : uint32_t {
        TILER = 0, VIEWPORT = 512, STATE = 1024, FRAGMENT = 2048, FBD = 2304, POSITIONS = 4096,
        TARGET = 8192, CONTEXT = 16384, PAGES = 10,
    };
    static constexpr uint8_t GUARD = 0xA5;
    uint64_t base = 0;
    std::vector<uint8_t> page;
    uint8_t number = 1;

    void SetUp() override
    {
        sim_test::SetUp();
        base = alloc(PAGES);
    }
    template <typename T> void at(uint32_t off, T v) { memcpy(page.data() + off, &v, sizeof(v)); }

    void write_jobs(uint64_t shader, uint64_t renderer_state, uint8_t depth = 0x0F)
    {
        page.assign(PAGES * 4096, 0);
        page[TILER + 16] = 15;
        at(TILER + 32, 3u);
        at(TILER + 36, 32u << 22 | 2u << 28);
        page[TILER + 40] = 12; /* a fan */
        at(TILER + 52, 3u);
        at(TILER + 64, 1.0f);
        at(TILER + 72, base + CONTEXT);
        page[TILER + 128] = 0x3;
        at(TILER + 128 + 16, base + POSITIONS);
        at(TILER + 128 + 56, renderer_state);
        at(TILER + 128 + 96, base + VIEWPORT);
        const float viewport[6] = { 0, 0, 32, 32, 0.0f, 1.0f };
        memcpy(page.data() + VIEWPORT, viewport, sizeof(viewport));
        const uint16_t scissor[4] = { 0, 0, 31, 31 };
        memcpy(page.data() + VIEWPORT + 24, scissor, sizeof(scissor));
        const float square[4][2] = { { 2, 2 }, { 30, 2 }, { 30, 30 }, { 2, 30 } };
        for (uint32_t v = 0; v < 4; ++v) {
            const float p[4] = { square[v][0], square[v][1], 0.5f, 1.0f };
            memcpy(page.data() + POSITIONS + 16 * v, p, sizeof(p));
        }
        at(STATE, shader);
        page[STATE + 35] = depth;
        page[FRAGMENT + 16] = 19;
        at(FRAGMENT + 36, uint16_t(1));
        at(FRAGMENT + 38, uint16_t(1));
        at(FRAGMENT + 40, (base + FBD) | 1u);
        at(FBD + 32, uint16_t(31));
        at(FBD + 34, uint16_t(31));
        at(FBD + 52, 1.0f);
        at(FBD + 56, base + CONTEXT);
        page[FBD + 128 + 3] = 1 << 2;
        page[FBD + 128 + 4] = 19 << 3 | 1;
        page[FBD + 128 + 5] = 2;
        at(FBD + 128 + 6, uint16_t(0x688));
        at(FBD + 128 + 32, base + TARGET);
        at(FBD + 128 + 40, int32_t(32 * 4));
        for (uint32_t w = 0; w < 4; ++w)
            at(FBD + 128 + 48 + 4 * w, 0x44332211u);
        memset(page.data() + TARGET, GUARD, 32 * 32 * 4);
        ASSERT_EQ(zuno_sim_gpu_write(base, page.data(), page.size()), 0);
    }
    uint32_t run(uint32_t offset, uint32_t requirements)
    {
        base_jd_atom a = atom(number++, base + offset, requirements);
        EXPECT_EQ(submit(&a, 1), 0);
        base_jd_event ev = {};
        EXPECT_TRUE(event(&ev));
        return ev.event_code;
    }
    std::vector<uint8_t> target()
    {
        std::vector<uint8_t> b(32 * 32 * 4);
        EXPECT_EQ(zuno_sim_gpu_read(base + TARGET, b.data(), b.size()), 0);
        return b;
    }
};

TEST_F(sim_raster_job, triangles_without_a_fragment_shader_are_drawn_and_shaded_ones_refused)
{
    /* No fragment shader: depth-only work, the target keeps its clear. */
    write_jobs(0, base + STATE);
    ASSERT_EQ(run(TILER, 0x10), uint32_t(BASE_JD_EVENT_DONE));
    ASSERT_EQ(run(FRAGMENT, 0x1), uint32_t(BASE_JD_EVENT_DONE));
    EXPECT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_FRAGMENT).modelled, 1u);
    const std::vector<uint8_t> cleared = target();
    for (size_t i = 0; i < cleared.size(); ++i)
        ASSERT_EQ(cleared[i], uint8_t(0x11 * (i % 4 + 1))) << i;

    /* A fragment shader the model does not run yet: counted, nothing
     * written, and the context's primitives are consumed all the same. */
    zuno_sim_reset();
    write_jobs(base + 0x1000, base + STATE);
    ASSERT_EQ(run(TILER, 0x10), uint32_t(BASE_JD_EVENT_DONE));
    ASSERT_EQ(run(FRAGMENT, 0x1), uint32_t(ZUNO_SIM_CODE_INVALID_ENC));
    EXPECT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_FRAGMENT).unmodelled, 1u);
    uint64_t reasons[ZUNO_SIM_REASON_COUNT] = {};
    zuno_sim_get_unmodelled_reasons(fd, reasons, ZUNO_SIM_REASON_COUNT);
    EXPECT_EQ(reasons[ZUNO_SIM_REASON_INSTRUCTION], 1u);
    std::vector<uint8_t> after = target();
    EXPECT_EQ(std::count(after.begin(), after.end(), GUARD), int(after.size()));
    EXPECT_EQ(zuno_sim_get_tiler_primitives(fd, base + CONTEXT, nullptr, 0), 0u);

    /* Alpha to coverage without a fragment shader has no alpha to turn
     * into coverage: the depth-only draw runs as before. */
    zuno_sim_reset();
    write_jobs(0, base + STATE);
    const uint8_t coverage = 2;
    ASSERT_EQ(zuno_sim_gpu_write(base + STATE + 38, &coverage, 1), 0);
    ASSERT_EQ(run(TILER, 0x10), uint32_t(BASE_JD_EVENT_DONE));
    ASSERT_EQ(run(FRAGMENT, 0x1), uint32_t(BASE_JD_EVENT_DONE));
    EXPECT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_FRAGMENT).modelled, 1u);
    EXPECT_EQ(target(), cleared);
}

TEST_F(sim_raster_job, a_renderer_state_outside_gpu_memory_faults_with_the_target_unchanged)
{
    /* None, no allocation, and the state's last bytes past the end. */
    for (uint64_t state : { uint64_t(0), uint64_t(0x7000000000ull), base + PAGES * 4096 - 32 }) {
        SCOPED_TRACE(state);
        zuno_sim_reset();
        write_jobs(0, state);
        ASSERT_EQ(run(TILER, 0x10), uint32_t(BASE_JD_EVENT_DONE));
        EXPECT_EQ(run(FRAGMENT, 0x1), uint32_t(ZUNO_SIM_CODE_JOB_FAULT));
        const std::vector<uint8_t> after = target();
        EXPECT_EQ(std::count(after.begin(), after.end(), GUARD), int(after.size()));
        EXPECT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_FRAGMENT).modelled, 0u);
    }
}

TEST(sim_raster, stencil_words_compare_and_update_as_gl_says)
{
    /* Word: reference 0..7, value mask 8..15, compare 16..18; operations
     * are given directly. */
    struct pass_case { uint32_t code, ref, mask; uint8_t stored; bool passes; };
    static const pass_case passes[] = {
        { 0, 1, 0xFF, 1, false }, { 7, 1, 0xFF, 9, true },   /* never, always */
        { 1, 3, 0xFF, 4, true },  { 1, 4, 0xFF, 4, false },  /* less: reference < stored */
        { 2, 0x13, 0x0F, 0xF3, true },                       /* equal under the value mask */
        { 4, 0x0E, 0x0F, 0xFF, false },                      /* greater: 0xE > 0xF fails */
        { 5, 2, 0xFF, 2, false }, { 6, 2, 0xFF, 2, true }, { 3, 0, 0, 0xFF, true },
    };
    for (const pass_case &c : passes)
        EXPECT_EQ(simp_stencil_passes(c.ref | c.mask << 8 | c.code << 16, c.stored), c.passes)
            << c.code << " " << c.ref << " " << c.stored;
    struct op_case { uint32_t op; uint8_t stored, write_mask, result; };
    static const op_case ops[] = {
        { 0, 0x42, 0xFF, 0x42 }, { 1, 0x42, 0xFF, 0xA7 }, { 2, 0x42, 0xFF, 0x00 }, { 3, 0x42, 0xFF, 0xBD },
        { 4, 0xFF, 0xFF, 0x00 }, { 5, 0x00, 0xFF, 0xFF },  /* wrapping */
        { 6, 0xFF, 0xFF, 0xFF }, { 7, 0x00, 0xFF, 0x00 },  /* clamping */
        { 6, 0x41, 0xFF, 0x42 }, { 7, 0x41, 0xFF, 0x40 },
        { 1, 0x42, 0x0F, 0x47 }, { 3, 0x42, 0xF0, 0xB2 }, /* the write mask keeps the other bits */
    };
    for (const op_case &c : ops)
        EXPECT_EQ(simp_stencil_apply(0xA7, c.op, c.stored, c.write_mask), c.result) << c.op << " " << int(c.stored);
}

/* A shader's stencil output stands for the draw's reference: the copy
 * programs' state (always, replace everywhere, reference 0) writes it,
 * and an equal test compares against it. */
TEST(sim_raster, a_stencil_output_replaces_the_reference)
{
    simp_raster_draw d{};
    d.depth_code = 7; /* always */
    d.stencil_test = true;
    d.stencil_write[0] = d.stencil_write[1] = 0xFF;
    const uint32_t replace = 1u << 19 | 1u << 22 | 1u << 25;
    d.stencil[0] = d.stencil[1] = 0xFFu << 8 | 7u << 16 | replace;
    simp_raster_zs zs = {};
    EXPECT_TRUE(simp_raster_fragment_tests(d, true, 0.5f, zs, 3, 0x5A));
    EXPECT_EQ(zs.stencil[3], 0x5A);
    EXPECT_TRUE(simp_raster_fragment_tests(d, true, 0.5f, zs, 4));
    EXPECT_EQ(zs.stencil[4], 0x00) << "the draw's own reference";
    d.stencil[0] = 0xFFu << 8 | 2u << 16; /* equal, keep */
    EXPECT_TRUE(simp_raster_fragment_tests(d, true, 0.5f, zs, 3, 0x5A));
    EXPECT_FALSE(simp_raster_fragment_tests(d, true, 0.5f, zs, 3, 0x5B));
}

/* Alpha to coverage keeps the first round(alpha x samples) samples of an
 * f32 alpha (the compiler widens a half one: bits of a half are read as
 * the f32 they are); a pass whose sample is left out drops the fragment,
 * and without the renderer state's bit the alpha is not looked at. */
TEST(sim_raster, alpha_to_coverage_keeps_the_first_samples_the_alpha_gives)
{
    const struct {
        uint32_t alpha; /* the tested value's bits */
        uint32_t samples, kept;
    } cases[] = {
        { 0x3F800000u, 4, 0xFu }, /* 1.0 */
        { 0x3C00u, 4, 0x0u },     /* a half's 1.0: a denormal f32 */
        { 0x3F000000u, 4, 0x3u }, /* 0.5 */
        { 0x3F003800u, 4, 0x3u }, /* just above 0.5 */
        { 0x3E800000u, 4, 0x1u }, /* 0.25 */
        { 0x3E000000u, 4, 0x1u }, /* 0.125: 0.5 of a sample rounds up */
        { 0x3DCCCCCDu, 4, 0x0u }, /* 0.1 */
        { 0x00000000u, 4, 0x0u },
        { 0xBF800000u, 4, 0x0u }, /* -1.0 */
        { 0x40000000u, 4, 0xFu }, /* 2.0 */
        { 0x7FC00000u, 4, 0x0u }, /* NaN */
        { 0x3F400000u, 8, 0x3Fu }, /* 0.75 of eight */
        { 0x3F400000u, 16, 0xFFFu },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.alpha << " of " << std::dec << c.samples);
        simp_shade_draw d{};
        d.samples = c.samples;
        d.alpha_to_coverage = true;
        for (uint32_t s = 0; s < c.samples; ++s) {
            simp_shade_lane lane{};
            simp_shade_lane_start(lane, 0, 0, 16);
            lane.sample_bit = 1u << s;
            EXPECT_EQ(simp_shade_atest(d, lane, lane.sample_bit, c.alpha), lane.sample_bit & c.kept) << s;
            EXPECT_EQ(lane.discarded, !((c.kept >> s) & 1u)) << s;
        }
    }
    /* Without the bit the coverage goes on; a discarded fragment has none. */
    simp_shade_draw d{};
    d.samples = 4;
    simp_shade_lane lane{};
    simp_shade_lane_start(lane, 0, 0, 16);
    lane.sample_bit = 8;
    EXPECT_EQ(simp_shade_atest(d, lane, 8, 0), 8u);
    EXPECT_FALSE(lane.discarded);
    lane.discarded = true;
    EXPECT_EQ(simp_shade_atest(d, lane, 8, 0x3F800000u), 0u);
}

/* Element number of (x, y) in a 16 x 16 tile of the tiled layout. */
static uint32_t tiled_element(uint32_t x, uint32_t y)
{
    uint32_t n = 0;
    for (uint32_t k = 0; k < 4; ++k)
        n |= (((x >> k) ^ (y >> k)) & 1u) << (2 * k) | ((y >> k) & 1u) << (2 * k + 1);
    return n;
}

TEST_F(sim_raster_job, depth_and_stencil_are_tested_and_written_back_tiled)
{
    /* The square at depth 0.5 without a fragment shader: depth less with
     * writes, the stencil test always passing and replacing with 0x5A,
     * into a packed 24-bit depth + stencil surface in the tiled layout
     * (tile rows 2048 bytes apart), cleared to depth 1 and stencil 0x11. */
    enum : uint32_t { DEPTH = 12288 };
    write_jobs(0, base + STATE, 0x09);
    page[STATE + 36] = page[STATE + 37] = 0xFF;
    page[STATE + 38] = 1;
    at(STATE + 40, 0x5Au | 0xFFu << 8 | 7u << 16 | 1u << 25);
    /* Room for the extension: the target descriptor moves up 64 bytes. */
    memmove(page.data() + FBD + 192, page.data() + FBD + 128, 64);
    memset(page.data() + FBD + 128, 0, 64);
    at(FRAGMENT + 40, (base + FBD) | 3u);
    page[FBD + 48] = 0x11;
    at(FBD + 50, uint16_t(1u | 1u << 2 | 1u << 5));
    page[FBD + 128 + 12] = 1u << 4 | 5u; /* tiled, depth with the stencil byte */
    at(FBD + 128 + 16, base + DEPTH);
    at(FBD + 128 + 24, int32_t(2048));
    memset(page.data() + DEPTH, GUARD, 4096);
    ASSERT_EQ(zuno_sim_gpu_write(base, page.data(), page.size()), 0);
    ASSERT_EQ(run(TILER, 0x10), uint32_t(BASE_JD_EVENT_DONE));
    ASSERT_EQ(run(FRAGMENT, 0x1), uint32_t(BASE_JD_EVENT_DONE));
    ASSERT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_FRAGMENT).modelled, 1u);
    /* The surface's words inside the square and outside it. */
    auto expect_words = [&](uint32_t inside_word, uint32_t outside_word) {
        std::vector<uint32_t> words(32 * 32);
        ASSERT_EQ(zuno_sim_gpu_read(base + DEPTH, words.data(), 4096), 0);
        for (uint32_t y = 0; y < 32; ++y)
            for (uint32_t x = 0; x < 32; ++x) {
                const bool inside = x >= 2 && x < 30 && y >= 2 && y < 30;
                const uint32_t at = (y / 16) * 512 + (x / 16) * 256 + tiled_element(x % 16, y % 16);
                EXPECT_EQ(words[at], inside ? inside_word : outside_word) << x << ", " << y;
            }
    };
    expect_words(0x5A800000u, 0x11FFFFFFu);

    /* A second frame testing equal against another reference fails
     * everywhere, and its stencil-fail operation inverts the cleared
     * value; depth stays as cleared. */
    zuno_sim_reset();
    at(STATE + 40, 0x5Bu | 0xFFu << 8 | 2u << 16 | 3u << 19);
    ASSERT_EQ(zuno_sim_gpu_write(base + STATE + 40, page.data() + STATE + 40, 4), 0);
    ASSERT_EQ(run(TILER, 0x10), uint32_t(BASE_JD_EVENT_DONE));
    ASSERT_EQ(run(FRAGMENT, 0x1), uint32_t(BASE_JD_EVENT_DONE));
    expect_words(0xEEFFFFFFu, 0x11FFFFFFu);
}

/* Four samples at the standard positions (1/256 pixel from the pixel's
 * corner): a triangle without a fragment shader, depth 0.5 written where
 * it covers, stencil replaced with 0x5A, into a D32F and an S8 surface
 * that keep every sample (or sample 0 alone), each sample checked against
 * the triangle's coverage at its position. Rasterisation that is not
 * multisampled covers all samples of a pixel by its centre; the sample
 * mask leaves samples out; a depth resolve is refused with nothing
 * written. */
TEST_F(sim_raster_job, multisampled_coverage_depth_and_stencil_are_per_sample)
{
    enum : uint32_t { DEPTH = 20480, STENCIL = 36864, DEPTH_SAMPLE = 4096, STENCIL_SAMPLE = 1024 };
    static const uint32_t standard[4] = { 0x00200060u, 0x006000E0u, 0x00A00020u, 0x00E000A0u };
    const float tri[4][2] = { { 3.3f, 2.1f }, { 29.6f, 9.7f }, { 12.2f, 27.4f }, { 12.2f, 27.4f } };
    struct ms_case {
        const char *what;
        uint8_t raster;      /* byte 34 */
        uint16_t mask;
        uint8_t depth_mode, stencil_mode;
        uint32_t event;
    };
    static const ms_case cases[] = {
        { "multisampled", 1, 0xFFFF, 3, 3, BASE_JD_EVENT_DONE },
        { "by the pixel centre", 0, 0xFFFF, 3, 3, BASE_JD_EVENT_DONE },
        { "samples 1 and 3 masked", 1, 0x5, 3, 3, BASE_JD_EVENT_DONE },
        { "sample 0 written back", 1, 0xFFFF, 0, 0, BASE_JD_EVENT_DONE },
        { "depth averaged", 1, 0xFFFF, 1, 3, ZUNO_SIM_CODE_JOB_FAULT },
    };
    auto inside = [&](double px, double py) {
        double sign = 0, d = 1e9;
        for (uint32_t k = 0; k < 3; ++k) {
            const float *a = tri[k], *b = tri[(k + 1) % 3];
            const double e = (b[0] - a[0]) * (py - a[1]) - (b[1] - a[1]) * (px - a[0]);
            const double len = hypot(b[0] - a[0], b[1] - a[1]);
            d = fabs(e) / len < d ? fabs(e) / len : d;
            if (k == 0)
                sign = e;
            else if ((e > 0) != (sign > 0))
                return 0;
        }
        return d < 1e-3 ? -1 : 1; /* -1: on an edge, either way */
    };
    for (const ms_case &c : cases) {
        SCOPED_TRACE(c.what);
        zuno_sim_reset();
        write_jobs(0, base + STATE, 0x09);
        for (uint32_t v = 0; v < 4; ++v) {
            const float p[4] = { tri[v][0], tri[v][1], 0.5f, 1.0f };
            memcpy(page.data() + POSITIONS + 16 * v, p, sizeof(p));
        }
        page[STATE + 34] = c.raster;
        at(STATE + 32, c.mask);
        page[STATE + 36] = page[STATE + 37] = 0xFF;
        page[STATE + 38] = 1;
        at(STATE + 40, 0x5Au | 0xFFu << 8 | 7u << 16 | 1u << 25);
        memmove(page.data() + FBD + 192, page.data() + FBD + 128, 64);
        memset(page.data() + FBD + 128, 0, 64);
        at(FRAGMENT + 40, (base + FBD) | 3u);
        at(FBD + 16, base + POSITIONS + 256);
        memcpy(page.data() + POSITIONS + 256, standard, sizeof(standard));
        at(FBD + 44, 2u); /* four samples */
        page[FBD + 48] = 0x11;
        page[FBD + 49] = 1;
        at(FBD + 50, uint16_t(2u | 1u << 2 | 1u << 5));
        page[FBD + 128 + 12] = 2u << 4 | 14u; /* linear, a 32-bit float */
        page[FBD + 128 + 13] = c.depth_mode;
        page[FBD + 128 + 14] = 2u << 4 | 1u;
        page[FBD + 128 + 15] = c.stencil_mode;
        at(FBD + 128 + 16, base + DEPTH);
        at(FBD + 128 + 24, int32_t(32 * 4));
        at(FBD + 128 + 28, int32_t(DEPTH_SAMPLE));
        at(FBD + 128 + 32, base + STENCIL);
        at(FBD + 128 + 40, int32_t(32));
        at(FBD + 128 + 44, int32_t(STENCIL_SAMPLE));
        memset(page.data() + DEPTH, GUARD, 4 * DEPTH_SAMPLE);
        memset(page.data() + STENCIL, GUARD, 4 * STENCIL_SAMPLE);
        ASSERT_EQ(zuno_sim_gpu_write(base, page.data(), page.size()), 0);
        ASSERT_EQ(run(TILER, 0x10), uint32_t(BASE_JD_EVENT_DONE));
        ASSERT_EQ(run(FRAGMENT, 0x1), c.event);
        std::vector<uint8_t> depth(4 * DEPTH_SAMPLE), stencil(4 * STENCIL_SAMPLE);
        ASSERT_EQ(zuno_sim_gpu_read(base + DEPTH, depth.data(), depth.size()), 0);
        ASSERT_EQ(zuno_sim_gpu_read(base + STENCIL, stencil.data(), stencil.size()), 0);
        if (c.event != BASE_JD_EVENT_DONE) {
            uint64_t reasons[ZUNO_SIM_REASON_COUNT] = {};
            zuno_sim_get_unmodelled_reasons(fd, reasons, ZUNO_SIM_REASON_COUNT);
            EXPECT_EQ(reasons[ZUNO_SIM_REASON_MULTISAMPLE], 1u);
            EXPECT_EQ(std::count(depth.begin(), depth.end(), GUARD), int(depth.size()));
            EXPECT_EQ(std::count(stencil.begin(), stencil.end(), GUARD), int(stencil.size()));
            continue;
        }
        uint32_t covered = 0, partial = 0;
        for (uint32_t y = 0; y < 32; ++y)
            for (uint32_t x = 0; x < 32; ++x) {
                uint32_t pixel_samples = 0;
                for (uint32_t s = 0; s < 4; ++s) {
                    const bool written = c.depth_mode == 3 || s == 0;
                    const size_t d_at = s * DEPTH_SAMPLE + (y * 32 + x) * 4, s_at = s * STENCIL_SAMPLE + y * 32 + x;
                    if (!written) {
                        EXPECT_EQ(depth[d_at], GUARD);
                        EXPECT_EQ(stencil[s_at], GUARD);
                        continue;
                    }
                    const bool ms = c.raster & 1u;
                    const double px = x + (ms ? (standard[s] & 0xFFFF) / 256.0 : 0.5);
                    const double py = y + (ms ? (standard[s] >> 16) / 256.0 : 0.5);
                    const int in = (c.mask >> s) & 1u ? inside(px, py) : 0;
                    if (in < 0)
                        continue;
                    float z;
                    memcpy(&z, &depth[d_at], 4);
                    EXPECT_EQ(z, in ? 0.5f : 1.0f) << x << "," << y << " sample " << s;
                    EXPECT_EQ(stencil[s_at], in ? 0x5A : 0x11) << x << "," << y << " sample " << s;
                    pixel_samples += in;
                }
                covered += pixel_samples;
                partial += pixel_samples > 0 && pixel_samples < 4;
            }
        EXPECT_GT(covered, 100u);
        /* Multisampled edges cover pixels in part; centres decide whole pixels. */
        if (c.depth_mode == 3) {
            if (c.raster & 1u)
                EXPECT_GT(partial, 20u);
            else
                EXPECT_EQ(partial, 0u);
        }
    }
}

/* Raw tile-buffer accesses (pixel local storage): sample 128 names the
 * shaded sample's pixel of a raw target, at the byte offset in the second
 * word's top half. Each member's format converts at its own bytes, the
 * others untouched; a store outside the coverage writes nothing; an
 * offset past the pixel faults, a raw access to a colour target is not
 * modelled. */
TEST(sim_raster, raw_tile_accesses_address_their_bytes_of_the_pixel)
{
    enum : uint32_t { RAW16 = 36, RGBA8 = 1, RAW = 128, TARGET = 1 };
    static uint8_t colour[256 * 4], raw[256 * 16];
    memset(raw, 0xA5, sizeof(raw));
    simp_shade_draw d = {};
    d.tile[0] = colour;
    d.tile[TARGET] = raw;
    d.tile_format[0] = RGBA8;
    d.tile_format[TARGET] = RAW16;
    simp_shade_lane lane = {};
    lane.pixel = 5;
    const auto words = [](uint32_t target, uint32_t offset, uint32_t coverage, uint32_t descriptor,
                          uint32_t out[3]) {
        out[0] = 0xFF000000u | target << 8 | RAW;
        out[1] = offset << 16 | coverage;
        out[2] = descriptor;
    };
    /* 11-11-10 floats (0.5, 2.0, 0.25 as halves: 0x380, 0x400, 0x1A0),
     * 8-bit fractions (1.0, 0.0, 0.0, 1.0), two halves (-1.0, 1.0), a
     * 32-bit unsigned word. */
    struct member {
        uint32_t offset, descriptor, count;
        uint32_t value[2];
        uint8_t bytes[4];
    } const members[] = {
        { 0, 0x59010u, 2, { 0x40003800u, 0x00003400u }, { 0x80, 0x03, 0x20, 0x68 } },
        { 4, 0xBB000u, 2, { 0x00003C00u, 0x3C000000u }, { 255, 0, 0, 255 } },
        { 8, 0xCF010u, 1, { 0x3C00BC00u, 0 }, { 0x00, 0xBC, 0x00, 0x3C } },
        { 12, 0x3485010u, 1, { 0x12345678u, 0 }, { 0x78, 0x56, 0x34, 0x12 } },
    };
    uint32_t w[3];
    for (const member &m : members) {
        SCOPED_TRACE(m.offset);
        words(TARGET, m.offset, 1, m.descriptor, w);
        simp_shade_result r = simp_shade_tile_store(d, lane, w, m.count, m.value);
        ASSERT_EQ(r.fault, nullptr);
        ASSERT_EQ(r.unmodelled, nullptr);
    }
    uint8_t want[16];
    for (const member &m : members)
        memcpy(want + m.offset, m.bytes, 4);
    EXPECT_EQ(std::vector<uint8_t>(lane.colour[TARGET], lane.colour[TARGET] + 16), std::vector<uint8_t>(want, want + 16));
    EXPECT_EQ(lane.written, 1u << TARGET);
    for (const member &m : members) {
        SCOPED_TRACE(m.offset);
        words(TARGET, m.offset, 1, m.descriptor, w);
        uint32_t out[4] = {};
        const simp_shade_result r = simp_shade_tile_load(d, lane, w, m.count, out);
        ASSERT_EQ(r.fault, nullptr);
        ASSERT_EQ(r.unmodelled, nullptr);
        /* The 11-11-10 load gives its fourth lane as 1.0. */
        const uint32_t back[2] = { m.value[0], m.offset == 0 ? 0x3C003400u : m.value[1] };
        EXPECT_EQ(out[0], back[0]);
        if (m.count == 2) {
            EXPECT_EQ(out[1], back[1]);
        }
    }
    /* Outside the coverage nothing is written. */
    simp_shade_lane other = {};
    other.pixel = 6;
    words(TARGET, 12, 0, 0x3485010u, w);
    const uint32_t value = 7;
    simp_shade_result r = simp_shade_tile_store(d, other, w, 1, &value);
    EXPECT_EQ(r.fault, nullptr);
    EXPECT_EQ(other.written, 0u);
    EXPECT_EQ(raw[6 * 16 + 12], 0xA5);
    /* A word past the pixel's sixteen bytes, and a colour target. */
    uint32_t out[4];
    words(TARGET, 16, 1, 0x3485010u, w);
    r = simp_shade_tile_load(d, lane, w, 1, out);
    EXPECT_NE(r.fault, nullptr);
    words(TARGET, 14, 1, 0x3485010u, w);
    r = simp_shade_tile_load(d, lane, w, 1, out);
    EXPECT_NE(r.fault, nullptr) << "a word across the pixel's end";
    words(0, 0, 1, 0x3485010u, w);
    r = simp_shade_tile_load(d, lane, w, 1, out);
    EXPECT_EQ(r.fault, nullptr);
    EXPECT_NE(r.unmodelled, nullptr);
}
