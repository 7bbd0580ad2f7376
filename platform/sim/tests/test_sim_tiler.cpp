/* Tiler jobs built by the test in the GPU's formats: the primitives they
 * bin into their tiler context (assembly of every draw mode, restart,
 * strip winding, culling, near and far clipping), and the refusals and
 * faults that bin nothing. */
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "platform/sim/tests/sim_test_util.h"

namespace {

enum : uint32_t { POINTS = 1, LINES = 2, LINE_STRIP = 4, LINE_LOOP = 6, TRIANGLES = 8, STRIP = 10, FAN = 12 };
enum : uint8_t { CLOCKWISE = 0x20, CULL_FRONT = 0x40, CULL_BACK = 0x80 };

} // namespace

class sim_tiler : public sim_test {
public:
    enum : uint32_t { JOB = 0, VIEWPORT = 512, INDICES = 1024, POSITIONS = 4096, CONTEXT = 8192, PAGES = 4 };
    uint64_t base = 0;
    std::vector<uint8_t> page;

    void SetUp() override
    {
        sim_test::SetUp();
        base = alloc(PAGES);
    }
    template <typename T> void at(uint32_t off, T v) { memcpy(page.data() + off, &v, sizeof(v)); }

    /* A tiler job of `mode` over `count` vertices (16-bit `indices` when
     * given), its position buffer the window positions `xy` at depth z. */
    void write_job(uint32_t mode, const std::vector<float> &xy, const std::vector<uint16_t> &indices = {},
                   uint8_t raster = 0, float z = 0.5f, float width = 1.0f)
    {
        page.assign(PAGES * 4096, 0);
        const uint32_t count = indices.empty() ? uint32_t(xy.size() / 2) : uint32_t(indices.size());
        page[JOB + 16] = 15; /* tiler job */
        at(JOB + 32, count - 1);
        at(JOB + 36, 32u << 22 | 2u << 28);
        page[JOB + 40] = uint8_t(mode);
        page[JOB + 41] = indices.empty() ? 0 : 2;
        at(JOB + 42, uint16_t((indices.empty() ? 0 : 3) << 3 | 6 << 10));
        at(JOB + 48, 0xFFFFu);
        at(JOB + 52, count - 1);
        at(JOB + 56, base + INDICES);
        at(JOB + 64, width);
        at(JOB + 72, base + CONTEXT);
        page[JOB + 128] = uint8_t(0x3 | raster);
        at(JOB + 128 + 16, base + POSITIONS);
        at(JOB + 128 + 96, base + VIEWPORT);
        const float viewport[6] = { 0, 0, 64, 64, 0.0f, 1.0f };
        memcpy(page.data() + VIEWPORT, viewport, sizeof(viewport));
        for (size_t i = 0; i < indices.size(); ++i)
            at(INDICES + 2 * uint32_t(i), indices[i]);
        for (size_t v = 0; v < xy.size() / 2; ++v) {
            const float p[4] = { xy[2 * v], xy[2 * v + 1], z, 1.0f };
            memcpy(page.data() + POSITIONS + 16 * v, p, sizeof(p));
        }
        ASSERT_EQ(zuno_sim_gpu_write(base, page.data(), page.size()), 0);
    }
    uint32_t run()
    {
        base_jd_atom a = atom(1, base + JOB, 0x10);
        EXPECT_EQ(submit(&a, 1), 0);
        base_jd_event ev = {};
        EXPECT_TRUE(event(&ev));
        return ev.event_code;
    }
    std::vector<zuno_sim_primitive> binned()
    {
        std::vector<zuno_sim_primitive> p(64);
        p.resize(zuno_sim_get_tiler_primitives(fd, base + CONTEXT, p.data(), p.size()));
        return p;
    }
    /* The primitives as "slots/front" words, e.g. "0 1 2 f". */
    std::vector<std::string> summary()
    {
        std::vector<std::string> out;
        for (const zuno_sim_primitive &p : binned()) {
            std::string s;
            for (uint32_t k = 0; k < p.kind; ++k)
                s += std::to_string(p.slot[k]) + " ";
            out.push_back(s + (p.front ? "f" : "b"));
        }
        return out;
    }
};

TEST_F(sim_tiler, draw_modes_assemble_as_gl_says)
{
    /* A zig-zag strip whose triangles all wind clockwise once the odd
     * ones are swapped. */
    const std::vector<float> zigzag = { 0, 0, 0, 10, 10, 0, 10, 10, 20, 0, 20, 10 };
    const std::vector<float> fan = { 5, 5, 10, 5, 10, 10, 5, 10, 0, 10 };
    const struct {
        const char *what;
        uint32_t mode;
        std::vector<float> xy;
        std::vector<uint16_t> indices;
        uint8_t raster;
        std::vector<std::string> expected;
    } cases[] = {
        { "strip winding", STRIP, zigzag, {}, 0, { "0 1 2 b", "2 1 3 b", "2 3 4 b", "4 3 5 b" } },
        { "strip, clockwise front", STRIP, zigzag, {}, CLOCKWISE, { "0 1 2 f", "2 1 3 f", "2 3 4 f", "4 3 5 f" } },
        { "strip, back faces culled", STRIP, zigzag, {}, CULL_BACK, {} },
        { "fan", FAN, fan, {}, 0, { "0 1 2 f", "0 2 3 f", "0 3 4 f" } },
        { "fan, front faces culled", FAN, fan, {}, CULL_FRONT, {} },
        { "triangles: a trailing vertex draws nothing", TRIANGLES, fan, {}, 0, { "0 1 2 f" } },
        { "restart splits a strip", STRIP, zigzag, { 0, 2, 1, 0xFFFF, 2, 4, 3, 5 }, 0,
          { "0 2 1 f", "2 4 3 f", "3 4 5 f" } },
        { "restart splits a fan", FAN, fan, { 0, 1, 2, 0xFFFF, 0, 3, 4 }, 0, { "0 1 2 f", "0 3 4 f" } },
        { "points", POINTS, fan, { 4, 0xFFFF, 1 }, 0, { "4 f", "1 f" } },
        { "lines", LINES, fan, {}, 0, { "0 1 f", "2 3 f" } },
        { "line strip", LINE_STRIP, fan, { 0, 1, 2 }, 0, { "0 1 f", "1 2 f" } },
        { "line loop", LINE_LOOP, fan, { 0, 1, 2 }, 0, { "0 1 f", "1 2 f", "2 0 f" } },
        { "degenerate triangles cover nothing", TRIANGLES, { 0, 0, 5, 5, 10, 10 }, {}, 0, {} },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        zuno_sim_reset();
        write_job(c.mode, c.xy, c.indices, c.raster);
        ASSERT_EQ(run(), uint32_t(BASE_JD_EVENT_DONE));
        EXPECT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_TILER).modelled, 1u);
        EXPECT_EQ(summary(), c.expected);
        /* A second job appends to the same list, in order. */
        write_job(c.mode, c.xy, c.indices, c.raster);
        ASSERT_EQ(run(), uint32_t(BASE_JD_EVENT_DONE));
        EXPECT_EQ(binned().size(), 2 * c.expected.size());
        const std::vector<zuno_sim_primitive> all = binned();
        if (!all.empty()) {
            EXPECT_EQ(all[0].position[0][2], 0.5f);
        }
        /* Drop the list for the next case: a fresh context address. */
        base = alloc(PAGES);
    }
}

TEST_F(sim_tiler, clipping_refusals_and_faults_bin_nothing)
{
    const std::vector<float> tri = { 0, 0, 10, 0, 0, 10 };
    /* Wholly beyond the far plane: clipped away, the job modelled. */
    write_job(TRIANGLES, tri, {}, 0, 1.5f);
    ASSERT_EQ(run(), uint32_t(BASE_JD_EVENT_DONE));
    EXPECT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_TILER).modelled, 1u);
    EXPECT_TRUE(binned().empty());

    const struct {
        const char *what;
        uint32_t code;
        int reason; /* -1: a fault */
        void (*spoil)(sim_tiler &);
    } cases[] = {
        { "a primitive across the near plane", ZUNO_SIM_CODE_JOB_FAULT, ZUNO_SIM_REASON_FEATURE,
          [](sim_tiler &t) { t.at(POSITIONS + 8, -0.5f); } },
        { "a line with point sizes", ZUNO_SIM_CODE_JOB_FAULT, ZUNO_SIM_REASON_FEATURE,
          [](sim_tiler &t) {
              t.page[JOB + 40] = LINES;
              t.page[JOB + 41] = 1 << 3;
          } },
        { "points of an unknown size format", ZUNO_SIM_CODE_JOB_FAULT, ZUNO_SIM_REASON_FEATURE,
          [](sim_tiler &t) {
              t.page[JOB + 40] = 1;
              t.page[JOB + 41] = 2 << 3;
          } },
        { "an unknown draw mode", ZUNO_SIM_CODE_JOB_FAULT, ZUNO_SIM_REASON_FEATURE,
          [](sim_tiler &t) { t.page[JOB + 40] = 3; } },
        { "more indices than one job reads at once", ZUNO_SIM_CODE_JOB_FAULT, ZUNO_SIM_REASON_FEATURE,
          [](sim_tiler &t) { t.at(JOB + 52, 1u << 24); } },
        { "more indices than the step budget", ZUNO_SIM_CODE_TIMED_OUT, -1,
          [](sim_tiler &) { zuno_sim_set_step_budget(2); } },
        { "an index buffer outside GPU memory", ZUNO_SIM_CODE_JOB_FAULT, -1,
          [](sim_tiler &t) {
              t.page[JOB + 41] = 2;
              t.at(JOB + 56, uint64_t(0x1000));
          } },
        { "a position buffer outside GPU memory", ZUNO_SIM_CODE_JOB_FAULT, -1,
          [](sim_tiler &t) { t.at(JOB + 128 + 16, uint64_t(0x1000)); } },
        { "a viewport outside GPU memory", ZUNO_SIM_CODE_JOB_FAULT, -1,
          [](sim_tiler &t) { t.at(JOB + 128 + 96, uint64_t(0x1000)); } },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        zuno_sim_reset();
        base = alloc(PAGES);
        write_job(TRIANGLES, tri);
        c.spoil(*this);
        ASSERT_EQ(zuno_sim_gpu_write(base, page.data(), page.size()), 0);
        EXPECT_EQ(run(), c.code);
        EXPECT_TRUE(binned().empty());
        uint64_t reasons[ZUNO_SIM_REASON_COUNT] = {};
        zuno_sim_get_unmodelled_reasons(fd, reasons, ZUNO_SIM_REASON_COUNT);
        for (int r = 0; r < ZUNO_SIM_REASON_COUNT; ++r)
            EXPECT_EQ(reasons[r], r == c.reason ? 1u : 0u) << r;
    }
    zuno_sim_set_step_budget(0);
}

TEST_F(sim_tiler, primitive_ids_count_the_culled_primitives_too)
{
    /* Three triangles, the first winding back: with back faces culled the
     * two others are binned as primitives 1 and 2 of the job, in a second
     * job again from 0. */
    const std::vector<float> xy = { 0, 0, 0, 10, 10, 0, 10, 10, 20, 0, 20, 10, 30, 0, 40, 0, 30, 10 };
    write_job(TRIANGLES, xy, {}, CULL_BACK);
    ASSERT_EQ(run(), uint32_t(BASE_JD_EVENT_DONE));
    write_job(TRIANGLES, xy, {}, 0);
    ASSERT_EQ(run(), uint32_t(BASE_JD_EVENT_DONE));
    const std::vector<zuno_sim_primitive> all = binned();
    ASSERT_EQ(all.size(), 5u);
    const uint32_t ids[5] = { 1, 2, 0, 1, 2 };
    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_EQ(all[i].index, ids[i]) << i;
}

/* Points take the job's constant size or their slot's 16-bit float from
 * the point-size array; lines the constant width; a size of 0 or NaN
 * bins nothing; an array outside GPU memory faults the job. */
TEST_F(sim_tiler, points_and_lines_carry_their_sizes)
{
    const std::vector<float> xy = { 1, 1, 9, 1, 9, 9, 1, 9 };
    enum : uint32_t { SIZES = 3072 };
    const uint16_t halves[4] = { 0x4000, 0x3C00, 0x0000, 0x4880 }; /* 2, 1, 0, 9 */
    const struct {
        const char *what;
        uint32_t mode;
        float constant;
        bool array;
        std::vector<float> sizes; /* of the binned primitives */
    } cases[] = {
        { "constant points", POINTS, 3.0f, false, { 3, 3, 3, 3 } },
        { "points from the array", POINTS, 5.0f, true, { 2, 1, 9 } },
        { "lines", LINES, 4.0f, false, { 4, 4 } },
        { "lines of width 0", LINES, 0.0f, false, {} },
        { "points of NaN size", POINTS, NAN, false, {} },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        zuno_sim_reset();
        base = alloc(PAGES);
        write_job(c.mode, xy, {}, 0, 0.5f, c.constant);
        if (c.array) {
            page[JOB + 41] = 1 << 3;
            at(JOB + 64, base + SIZES);
            memcpy(page.data() + SIZES, halves, sizeof(halves));
            ASSERT_EQ(zuno_sim_gpu_write(base, page.data(), page.size()), 0);
        }
        ASSERT_EQ(run(), uint32_t(BASE_JD_EVENT_DONE));
        EXPECT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_TILER).modelled, 1u);
        const std::vector<zuno_sim_primitive> got = binned();
        ASSERT_EQ(got.size(), c.sizes.size());
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i].size, c.sizes[i]) << i;
    }
    zuno_sim_reset();
    base = alloc(PAGES);
    write_job(POINTS, xy);
    page[JOB + 41] = 1 << 3;
    at(JOB + 64, uint64_t(0x1000));
    ASSERT_EQ(zuno_sim_gpu_write(base, page.data(), page.size()), 0);
    EXPECT_EQ(run(), uint32_t(ZUNO_SIM_CODE_JOB_FAULT));
    EXPECT_TRUE(binned().empty());
}
