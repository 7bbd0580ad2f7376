/* Fragment shading: GLSL ES fragment shaders compiled by the project's
 * compiler, run by a fragment job over a tiler job's primitives, both
 * built by the test in the GPU's descriptor formats; every pixel checked
 * against a CPU rasteriser and interpolator written here. */
#include <math.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cmpbe/zuno_cmpbe.h"
#include "compiler/qcf2/cmpbe_chunk.h"
#include "compiler/qcf2/zuno_qcf2.h"
#include "compiler/backend/mc/zuno_backend_clause_flags.h"
#include "compiler/backend/mc/tests/decoder_test_util.h"
#include "platform/sim/tests/sim_argument_clause.h"
#include "platform/sim/tests/sim_compile_fragment.h"
#include "platform/sim/tests/sim_test_util.h"
#include "vulkan/meta/vkp_meta_iface.h"

namespace {

using sim_fragment::compiled;
using sim_fragment::compile_fragment;

const char *const constant_source = R"(#version 300 es
precision mediump float;
out vec4 o;
void main() { o = vec4(0.25, 0.5, 0.75, 1.0); }
)";
const char *const varying_source = R"(#version 300 es
precision highp float;
in vec4 c;
out vec4 o;
void main() { o = c; }
)";
const char *const discard_source = R"(#version 300 es
precision highp float;
in vec4 c;
out vec4 o;
void main() { if (c.x > 0.5) discard; o = c; }
)";
const char *const depth_source = R"(#version 300 es
precision highp float;
in vec4 c;
out vec4 o;
void main() { gl_FragDepth = c.x; o = c; }
)";
const char *const two_varyings_source = R"(#version 300 es
precision highp float;
in vec4 c;
in vec2 d;
out vec4 o;
void main() { o = vec4(c.xy, d); }
)";
const char *const facing_source = R"(#version 300 es
precision mediump float;
out vec4 o;
void main() { o = gl_FrontFacing ? vec4(1.0, 0.0, 0.0, 1.0) : vec4(0.0, 0.0, 1.0, 1.0); }
)";
const char *const flat_source = R"(#version 300 es
precision highp float;
flat in vec4 c;
out vec4 o;
void main() { o = c; }
)";
/* Two outputs: target 0's blend returns to the shader, which then blends
 * target 1 and ends. */
const char *const two_outputs_source = R"(#version 300 es
precision highp float;
in vec4 c;
layout(location = 0) out vec4 o;
layout(location = 1) out vec4 p;
void main() { o = c; p = c.zyxw; }
)";
const char *const store_source = R"(#version 310 es
precision highp float;
layout(std430, binding = 0) buffer B { float v[]; } b;
in vec4 c;
out vec4 o;
void main() { b.v[0] = c.x; o = c; }
)";

/* Native format word of four f32 components. */
constexpr uint32_t F32x4 = 191u << 12, F32x2 = 175u << 12;

/* The fan's vertices: window x, y, depth, 1 / w, and the colour varying. */
struct vertex {
    float p[4];
    float c[4];
};
const vertex fan[4] = {
    { { 2, 2, 0.5f, 1.0f }, { 0.0f, 0.2f, 1.0f, 1.0f } },
    { { 30, 2, 0.5f, 0.25f }, { 1.0f, 0.0f, 0.3f, 0.5f } },
    { { 30, 30, 0.5f, 2.0f }, { 0.9f, 1.0f, 0.0f, 0.25f } },
    { { 2, 30, 0.5f, 0.5f }, { 0.1f, 0.6f, 0.6f, 0.75f } },
};
constexpr uint32_t CLEAR = 0x44332211u;

/* The CPU reference: whether the pixel centre lies inside the fan's
 * square, and there its colour varying, perspective-correct. The square's
 * diagonal from vertex 0 to 2 splits it; on the diagonal both triangles
 * give the same value. */
bool reference(uint32_t x, uint32_t y, double out[4])
{
    const double px = x + 0.5, py = y + 0.5;
    if (px <= 2 || px >= 30 || py <= 2 || py >= 30)
        return false;
    const vertex &a = fan[0], &c = fan[2], &b = px >= py ? fan[1] : fan[3];
    auto cross = [](const vertex &u, const vertex &v, double qx, double qy) {
        return (v.p[0] - u.p[0]) * (qy - u.p[1]) - (v.p[1] - u.p[1]) * (qx - u.p[0]);
    };
    const double area = cross(a, b, c.p[0], c.p[1]);
    const double wa = cross(b, c, px, py) / area, wb = cross(c, a, px, py) / area, wc = cross(a, b, px, py) / area;
    const double pa = wa * a.p[3], pb = wb * b.p[3], pc = wc * c.p[3], sum = pa + pb + pc;
    for (int k = 0; k < 4; ++k)
        out[k] = (pa * a.c[k] + pb * b.c[k] + pc * c.c[k]) / sum;
    return true;
}

uint8_t unorm8(double v)
{
    return uint8_t(lrint(std::min(1.0, std::max(0.0, v)) * 255.0));
}

} // namespace

/* Thread storage of `size` bytes a thread at `storage` for the draw
 * descriptor's local-storage descriptor (at `descriptor`): the slice
 * size code s gives 16 << s bytes. */
static void thread_storage(uint64_t descriptor, uint64_t storage, uint32_t size)
{
    uint32_t code = 0;
    while ((16u << code) < size)
        ++code;
    uint8_t lsd[24] = {};
    lsd[0] = uint8_t(code);
    lsd[4] = 31; /* no work-group storage */
    memcpy(lsd + 8, &storage, sizeof(storage));
    ASSERT_EQ(zuno_sim_gpu_write(descriptor, lsd, sizeof(lsd)), 0);
}

class sim_shading : public sim_test {
public:
    enum : uint32_t {
        TILER = 0, VIEWPORT = 512, STATE = 1024, FRAGMENT = 2048, FBD = 2304, POSITIONS = 3072,
        VARYINGS = 3328, VARYING_BUFFERS = 3392, COLOURS = 3584, SECOND = 3840, CODE = 4096,
        TARGET = 8192, CONTEXT = 16384, PAGES = 5, PUSH = 1856,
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

    /* A tiler job drawing the fan and a fragment job shading it with
     * `shader` into a 32 x 32 RGBA8 target; `blend`: the first blend
     * descriptor's four words. */
    void write_jobs(const compiled &shader, const uint32_t blend[4], uint8_t depth = 0x0F, float depth_clear = 1.0f,
                    bool two_varyings = false)
    {
        page.assign(PAGES * 4096, 0);
        page[TILER + 16] = 15;
        at(TILER + 32, 3u);
        at(TILER + 36, 32u << 22 | 2u << 28);
        page[TILER + 40] = 12; /* a fan */
        at(TILER + 52, 3u);
        at(TILER + 64, 1.0f);
        at(TILER + 72, base + CONTEXT);
        const uint32_t dcd = TILER + 128;
        page[dcd] = 0x3;
        at(dcd + 16, base + POSITIONS);
        at(dcd + 56, base + STATE);
        at(dcd + 80, base + VARYING_BUFFERS);
        at(dcd + 88, base + VARYINGS);
        at(dcd + 96, base + VIEWPORT);
        const float viewport[6] = { 0, 0, 32, 32, 0.0f, 1.0f };
        memcpy(page.data() + VIEWPORT, viewport, sizeof(viewport));
        const uint16_t scissor[4] = { 0, 0, 31, 31 };
        memcpy(page.data() + VIEWPORT + 24, scissor, sizeof(scissor));
        for (uint32_t v = 0; v < 4; ++v) {
            memcpy(page.data() + POSITIONS + 16 * v, fan[v].p, 16);
            memcpy(page.data() + COLOURS + 16 * v, fan[v].c, 16);
            /* The second varying: (z, w) of the colour's (b, a). */
            memcpy(page.data() + SECOND + 8 * v, fan[v].c + 2, 8);
        }
        /* The varying words are the shader's input addresses: the colour
         * (vec4) at 0, or at 1 after the second (vec2) when the shader
         * reads both. */
        at(VARYINGS + (two_varyings ? 8 : 0), 0u | (F32x4 << 10));
        if (two_varyings)
            at(VARYINGS, 1u | (F32x2 << 10));
        at(VARYING_BUFFERS + 0, (base + COLOURS) | 1u);
        at(VARYING_BUFFERS + 8, 16u);
        at(VARYING_BUFFERS + 12, 64u);
        at(VARYING_BUFFERS + 16, (base + SECOND) | 1u);
        at(VARYING_BUFFERS + 24, 8u);
        at(VARYING_BUFFERS + 28, 32u);
        at(STATE, shader.code.empty() ? 0 : base + CODE);
        page[STATE + 35] = depth;
        at(STATE + 48, shader.preload);
        at(STATE + 60, shader.messages[0]);
        at(STATE + 62, shader.messages[1]);
        memcpy(page.data() + STATE + 64, blend, 16);
        const uint32_t off[4] = { 0, 0, 3, 0 };
        memcpy(page.data() + STATE + 80, off, 16);
        if (!shader.code.empty())       /* a shader-less state has no code (and no data pointer) */
            memcpy(page.data() + CODE, shader.code.data(), shader.code.size());
        page[FRAGMENT + 16] = 19;
        at(FRAGMENT + 36, uint16_t(1));
        at(FRAGMENT + 38, uint16_t(1));
        at(FRAGMENT + 40, (base + FBD) | 1u);
        at(FBD + 32, uint16_t(31));
        at(FBD + 34, uint16_t(31));
        at(FBD + 52, depth_clear);
        at(FBD + 56, base + CONTEXT);
        page[FBD + 128 + 3] = 1 << 2;
        page[FBD + 128 + 4] = 19 << 3 | 1;
        page[FBD + 128 + 5] = 2;
        at(FBD + 128 + 6, uint16_t(0x688));
        at(FBD + 128 + 32, base + TARGET);
        at(FBD + 128 + 40, int32_t(32 * 4));
        at(FBD + 128 + 48, CLEAR);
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
    /* Draws and returns the target, or nothing when a job did not run (its
     * fragment atom then ends with `fragment_code`). */
    std::vector<uint8_t> draw(uint32_t fragment_code = BASE_JD_EVENT_DONE)
    {
        EXPECT_EQ(run(TILER, 0x10), uint32_t(BASE_JD_EVENT_DONE));
        EXPECT_EQ(run(FRAGMENT, 0x1), fragment_code);
        std::vector<uint8_t> b(32 * 32 * 4);
        EXPECT_EQ(zuno_sim_gpu_read(base + TARGET, b.data(), b.size()), 0);
        return b;
    }
    /* Draws into `got` and checks that the fragment job ran. */
    void draw_modelled(std::vector<uint8_t> *got)
    {
        *got = draw();
        char why[256] = "";
        zuno_sim_last_clause_message(why, sizeof(why));
        ASSERT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_FRAGMENT).modelled, 1u) << why;
    }
    /* Checks every pixel of the drawn target `got` up to the first that
     * fails: the clear colour outside the fan, inside it `holds(px, c)`
     * with the reference varying c. The number of pixels drawn. */
    template <typename Holds> static uint32_t check_fan(const std::vector<uint8_t> &got, Holds &&holds)
    {
        uint32_t drawn = 0;
        for (uint32_t y = 0; y < 32; ++y)
            for (uint32_t x = 0; x < 32; ++x) {
                const uint8_t *px = got.data() + 4 * (32 * y + x);
                double c[4];
                const bool inside = reference(x, y, c);
                drawn += inside;
                if (inside ? !holds(px, c) : memcmp(px, &CLEAR, 4) != 0) {
                    ADD_FAILURE() << "pixel " << x << ", " << y << (inside ? "" : " (outside)") << ": " << int(px[0])
                                  << " " << int(px[1]) << " " << int(px[2]) << " " << int(px[3]);
                    return drawn;
                }
            }
        return drawn;
    }
    /* Where a blend shader returns to the shader: the address its
     * fragment-properties record gives, 0 when the shader ends with its
     * blend (the linker's value for none). */
    uint64_t return_address(const compiled &s) const
    {
        return s.return_offset == ~0u ? 0 : base + CODE + s.return_offset;
    }
    /* Thread storage for the quad's four threads (after the target),
     * named by the fan's draw descriptor. */
    void use_thread_storage(uint32_t size)
    {
        enum : uint32_t { LOCAL_STORAGE = 1792, THREAD_STORAGE = 12288 };
        thread_storage(base + LOCAL_STORAGE, base + THREAD_STORAGE, size);
        /* The page keeps both, for tests that write it again. */
        ASSERT_EQ(zuno_sim_gpu_read(base + LOCAL_STORAGE, page.data() + LOCAL_STORAGE, 24), 0);
        at(TILER + 128 + 112, base + LOCAL_STORAGE);
        ASSERT_EQ(zuno_sim_gpu_write(base + TILER + 128 + 112, page.data() + TILER + 128 + 112, 8), 0);
    }
    /* The jobs of write_jobs with a blend shader behind the first blend
     * descriptor (mode 0: word 2 the return address, word 3 the code, at
     * `named` when given), its code in an allocation of its own. */
    uint64_t blend_at = 0;
    void write_blend_jobs(const compiled &s, const compiled &blend, uint64_t named = 0)
    {
        if (!blend_at)
            blend_at = alloc(4);
        ASSERT_LE(blend.code.size(), 4 * 4096u);
        const uint32_t words[4] = { 1u << 9 | 1u, 0, uint32_t(return_address(s)) & ~7u,
                                    uint32_t(named ? named : blend_at) };
        write_jobs(s, words);
        ASSERT_EQ(zuno_sim_gpu_write(blend_at, blend.code.data(), blend.code.size()), 0);
        ASSERT_LE(blend.tls_size, 1024u);
        use_thread_storage(blend.tls_size);
    }
    /* Each source compiled once (the map keeps references stable). */
    static const compiled &shader(const char *source)
    {
        static std::map<const char *, compiled> cache;
        auto it = cache.find(source);
        if (it == cache.end())
            it = cache.emplace(source, compile_fragment(source)).first;
        return it->second;
    }
};

/* Replace: the default descriptor (opaque, four components, all
 * channels). */
const uint32_t opaque[4] = { 1u << 9, 0xF0122122u, 0x19u, 0x0349D000u };

TEST_F(sim_shading, shaded_fans_match_the_cpu_reference)
{
    /* How each shader's expected colour follows from the reference
     * varying c: `keep` says whether the pixel is drawn, `near` whether it
     * lies so close to the shader's threshold that either is right. */
    struct shading_case {
        const char *name;
        const char *source;
        uint8_t depth;
        float depth_clear;
        bool (*expected)(const double c[4], uint8_t out[4], bool *near);
        int tolerance;
    };
    const shading_case cases[] = {
        { "constant", constant_source, 0x0F, 1.0f,
          [](const double *, uint8_t *out, bool *) {
              const uint8_t v[4] = { 64, 128, 191, 255 };
              memcpy(out, v, 4);
              return true;
          },
          0 },
        { "varying", varying_source, 0x0F, 1.0f,
          [](const double *c, uint8_t *out, bool *) {
              for (int k = 0; k < 4; ++k)
                  out[k] = unorm8(c[k]);
              return true;
          },
          1 },
        { "two varyings", two_varyings_source, 0x0F, 1.0f,
          [](const double *c, uint8_t *out, bool *) {
              for (int k = 0; k < 4; ++k)
                  out[k] = unorm8(c[k]);
              return true;
          },
          1 },
        { "discard", discard_source, 0x0F, 1.0f,
          [](const double *c, uint8_t *out, bool *near) {
              for (int k = 0; k < 4; ++k)
                  out[k] = unorm8(c[k]);
              *near = fabs(c[0] - 0.5) < 1e-4;
              return c[0] <= 0.5;
          },
          1 },
        /* Depth LESS against a clear of 0.5 with the depth the shader
         * emits: drawn where c.x < 0.5. */
        { "emitted depth", depth_source, 0x09, 0.5f,
          [](const double *c, uint8_t *out, bool *near) {
              for (int k = 0; k < 4; ++k)
                  out[k] = unorm8(c[k]);
              *near = fabs(c[0] - 0.5) < 1e-4;
              return c[0] < 0.5;
          },
          1 },
    };
    for (const shading_case &t : cases) {
        SCOPED_TRACE(t.name);
        const compiled &s = shader(t.source);
        ASSERT_TRUE(s.error.empty()) << s.error;
        zuno_sim_reset();
        write_jobs(s, opaque, t.depth, t.depth_clear, t.source == two_varyings_source);
        std::vector<uint8_t> got;
        ASSERT_NO_FATAL_FAILURE(draw_modelled(&got));
        uint32_t drawn = 0;
        for (uint32_t y = 0; y < 32; ++y)
            for (uint32_t x = 0; x < 32; ++x) {
                SCOPED_TRACE(testing::Message() << "pixel " << x << ", " << y);
                const uint8_t *px = got.data() + 4 * (32 * y + x);
                double c[4];
                uint8_t want[4];
                bool near = false;
                const bool inside = reference(x, y, c);
                if (inside && t.expected(c, want, &near)) {
                    ++drawn;
                    if (near)
                        continue;
                    for (int k = 0; k < 4; ++k)
                        ASSERT_LE(abs(int(px[k]) - int(want[k])), t.tolerance) << "channel " << k;
                } else if (!near) {
                    ASSERT_EQ(memcmp(px, &CLEAR, 4), 0);
                }
            }
        EXPECT_GT(drawn, 0u);
    }
}

TEST_F(sim_shading, helper_lanes_count_against_the_step_budget)
{
    /* A flat colour needs no helper lane's work, so only covered lanes
     * run; every helper's steps still count. The least budget a draw
     * completes under is its threads' steps: a square around one pixel
     * centre runs one quad (one covered lane, three helpers); the fan
     * runs 196 quads inside its square and, along the diagonal the two
     * triangles share, 14 quads twice. */
    const compiled &s = shader(flat_source);
    ASSERT_TRUE(s.error.empty()) << s.error;
    const vertex one_pixel[4] = {
        { { 4.25f, 4.25f, 0.5f, 1.0f }, {} },
        { { 4.75f, 4.25f, 0.5f, 1.0f }, {} },
        { { 4.75f, 4.75f, 0.5f, 1.0f }, {} },
        { { 4.25f, 4.75f, 0.5f, 1.0f }, {} },
    };
    auto least_budget = [&](const vertex *square) {
        uint64_t lo = 1, hi = 1u << 20;
        while (lo < hi) {
            const uint64_t budget = (lo + hi) / 2;
            zuno_sim_reset();
            write_jobs(s, opaque);
            for (uint32_t v = 0; v < 4; ++v)
                EXPECT_EQ(zuno_sim_gpu_write(base + POSITIONS + 16 * v, square[v].p, 16), 0);
            EXPECT_EQ(run(TILER, 0x10), uint32_t(BASE_JD_EVENT_DONE));
            zuno_sim_set_step_budget(budget);
            const uint32_t code = run(FRAGMENT, 0x1);
            EXPECT_TRUE(code == BASE_JD_EVENT_DONE || code == ZUNO_SIM_CODE_TIMED_OUT) << code;
            if (code == BASE_JD_EVENT_DONE)
                hi = budget;
            else
                lo = budget + 1;
        }
        zuno_sim_set_step_budget(0);
        return lo;
    };
    const uint64_t quad = least_budget(one_pixel);
    ASSERT_EQ(quad % 4, 0u) << "a quad's four threads run the same steps";
    EXPECT_EQ(least_budget(fan), (196 + 14) * quad);
}

TEST_F(sim_shading, fixed_function_blending_follows_the_descriptor)
{
    /* Source alpha over the clear colour: destination + (source -
     * destination) x source alpha (0x503) for colour and alpha; red and
     * blue written only (mask bits 28 and 30). */
    /* With the sRGB bit (word 0 bit 10) the target's colour channels are
     * decoded, blended in linear space and encoded; alpha stays linear. */
    auto decode = [](double v) { return v <= 0.04045 ? v / 12.92 : pow((v + 0.055) / 1.055, 2.4); };
    auto encode = [](double v) { return v <= 0.0031308 ? 12.92 * v : 1.055 * pow(v, 1.0 / 2.4) - 0.055; };
    const compiled &s = shader(varying_source);
    ASSERT_TRUE(s.error.empty()) << s.error;
    for (const bool srgb : { false, true }) {
        SCOPED_TRACE(srgb ? "sRGB" : "linear");
        const uint32_t blend[4] = { 1u << 9 | (srgb ? 1u << 10 : 0u), 0x50000000u | 0x503u << 12 | 0x503u, 0x1Au,
                                    0x0349D000u };
        write_jobs(s, blend);
        const std::vector<uint8_t> got = draw();
        const uint8_t clear[4] = { 0x11, 0x22, 0x33, 0x44 };
        for (uint32_t y = 0; y < 32; ++y)
            for (uint32_t x = 0; x < 32; ++x) {
                SCOPED_TRACE(testing::Message() << "pixel " << x << ", " << y);
                const uint8_t *px = got.data() + 4 * (32 * y + x);
                double c[4];
                if (!reference(x, y, c)) {
                    ASSERT_EQ(memcmp(px, clear, 4), 0);
                    continue;
                }
                for (int k = 0; k < 4; ++k) {
                    const bool colour = srgb && k < 3;
                    const double d = colour ? decode(clear[k] / 255.0) : clear[k] / 255.0;
                    const double v = d + (c[k] - d) * c[3];
                    const uint8_t want = k == 0 || k == 2 ? unorm8(colour ? encode(v) : v) : clear[k];
                    ASSERT_LE(abs(int(px[k]) - int(want)), 1) << "channel " << k;
                }
            }
    }
}

/* GL_KHR_blend_equation_advanced's luminosity and the colour with `v`'s
 * hue and saturation and luminosity l, clipped into [0, 1]. */
static double lum(const double v[3])
{
    return 0.3 * v[0] + 0.59 * v[1] + 0.11 * v[2];
}
static void set_lum(const double v[3], double l, double out[3])
{
    const double delta = l - lum(v);
    for (int k = 0; k < 3; ++k)
        out[k] = v[k] + delta;
    const double m = lum(out);
    const double n = std::min({ out[0], out[1], out[2] }), x = std::max({ out[0], out[1], out[2] });
    for (int k = 0; k < 3; ++k) {
        if (n < 0)
            out[k] = m + (out[k] - m) * m / (m - n);
        if (x > 1)
            out[k] = m + (out[k] - m) * (1 - m) / (x - m);
    }
}
/* `v` with the saturation (max - min) of `sat`. */
static void set_sat(const double v[3], const double sat[3], double out[3])
{
    const double s = std::max({ sat[0], sat[1], sat[2] }) - std::min({ sat[0], sat[1], sat[2] });
    const double n = std::min({ v[0], v[1], v[2] }), x = std::max({ v[0], v[1], v[2] });
    for (int k = 0; k < 3; ++k)
        out[k] = x > n ? (v[k] - n) * s / (x - n) : 0.0;
}

/* GL_KHR_blend_equation_advanced's blend of premultiplied colours s over
 * d for equation `eq` (5 multiply to 19 luminosity, in the extension's
 * order): the mode's f of the unpremultiplied colours weighted by the
 * coverage terms; channel k. */
static double advanced_blend(uint32_t eq, const double s[4], const double d[4], int k)
{
    const double as = s[3], ad = d[3];
    const double p0 = as * ad, p1 = as * (1 - ad), p2 = ad * (1 - as);
    if (k == 3)
        return p0 + p1 + p2;
    double cs3[3], cd3[3], hsl[3];
    for (int i = 0; i < 3; ++i) {
        cs3[i] = as > 0 ? s[i] / as : 0;
        cd3[i] = ad > 0 ? d[i] / ad : 0;
    }
    const double cs = cs3[k], cd = cd3[k];
    double f = 0;
    switch (eq) {
    case 5: f = cs * cd; break;
    case 6: f = cs + cd - cs * cd; break;
    case 7: f = cd <= 0.5 ? 2 * cs * cd : 1 - 2 * (1 - cs) * (1 - cd); break;
    case 8: f = std::min(cs, cd); break;
    case 9: f = std::max(cs, cd); break;
    case 10: f = cd <= 0 ? 0 : cs >= 1 ? 1 : std::min(1.0, cd / (1 - cs)); break;
    case 11: f = cd >= 1 ? 1 : cs <= 0 ? 0 : 1 - std::min(1.0, (1 - cd) / cs); break;
    case 12: f = cs <= 0.5 ? 2 * cs * cd : 1 - 2 * (1 - cs) * (1 - cd); break;
    case 13:
        f = cs <= 0.5    ? cd - (1 - 2 * cs) * cd * (1 - cd)
            : cd <= 0.25 ? cd + (2 * cs - 1) * cd * ((16 * cd - 12) * cd + 3)
                         : cd + (2 * cs - 1) * (sqrt(cd) - cd);
        break;
    case 14: f = fabs(cd - cs); break;
    case 15: f = cs + cd - 2 * cs * cd; break;
    case 16: /* hue: the source's, with the destination's saturation */
    case 17: { /* saturation: the source's, on the destination's hue */
        double t[3];
        set_sat(eq == 16 ? cs3 : cd3, eq == 16 ? cd3 : cs3, t);
        set_lum(t, lum(cd3), hsl);
        f = hsl[k];
        break;
    }
    case 18: set_lum(cs3, lum(cd3), hsl); f = hsl[k]; break;
    default: set_lum(cd3, lum(cs3), hsl); f = hsl[k]; break;
    }
    return f * p0 + cs * p1 + cd * p2;
}

/* Blend shaders the compiler generates, entered through a blend-shader
 * descriptor: the equations the fixed-function unit cannot do (advanced
 * ones, GL_MIN) and a logic operation, each over the clear colour, every
 * pixel within 1 of the host's formula (the logic operation exact). */
TEST_F(sim_shading, blend_shaders_blend_through_the_tile_buffer)
{
    enum : uint32_t { ENABLE = 1u << 6, MASK_ALL = 0xFu << 13, HALF = 1u << 22, LOGIC = 1u };
    const double d[4] = { 0x11 / 255.0, 0x22 / 255.0, 0x33 / 255.0, 0x44 / 255.0 };
    struct blend_case {
        const char *name;
        const char *source;
        uint32_t bits0, bits1;
        int tolerance;
    } cases[] = {
        { "multiply", varying_source, ENABLE | 5u << 8, MASK_ALL, 1 },
        /* The blend shader returns to the fragment shader, whose second
         * output's blend (descriptor 1, off) ends it. */
        { "multiply, then another target", two_outputs_source, ENABLE | 5u << 8, MASK_ALL, 1 },
        { "screen", varying_source, ENABLE | 6u << 8, MASK_ALL, 1 },
        { "overlay", varying_source, ENABLE | 7u << 8, MASK_ALL, 1 },
        { "darken", varying_source, ENABLE | 8u << 8, MASK_ALL, 1 },
        { "lighten", varying_source, ENABLE | 9u << 8, MASK_ALL, 1 },
        { "hard light", varying_source, ENABLE | 12u << 8, MASK_ALL, 1 },
        { "difference", varying_source, ENABLE | 14u << 8, MASK_ALL, 1 },
        { "exclusion", varying_source, ENABLE | 15u << 8, MASK_ALL, 1 },
        { "colour dodge", varying_source, ENABLE | 10u << 8, MASK_ALL, 1 },
        { "colour burn", varying_source, ENABLE | 11u << 8, MASK_ALL, 1 },
        { "soft light", varying_source, ENABLE | 13u << 8, MASK_ALL, 1 },
        { "hue", varying_source, ENABLE | 16u << 8, MASK_ALL, 1 },
        { "saturation", varying_source, ENABLE | 17u << 8, MASK_ALL, 1 },
        { "colour", varying_source, ENABLE | 18u << 8, MASK_ALL, 1 },
        { "luminosity", varying_source, ENABLE | 19u << 8, MASK_ALL, 1 },
        /* GL_MIN in colour and alpha (factors unused). */
        { "min", varying_source, ENABLE | 3u << 8 | 3u << 21, MASK_ALL, 1 },
        /* GL_XOR (code 6) of the constant's bytes and the clear's. */
        { "xor", constant_source, 0, MASK_ALL | LOGIC | 6u << 1 | HALF, 0 },
    };
    for (const blend_case &b : cases) {
        SCOPED_TRACE(b.name);
        const compiled &s = shader(b.source);
        ASSERT_TRUE(s.error.empty()) << s.error;
        ASSERT_EQ(s.return_offset == ~0u, b.source != two_outputs_source) << "the blend that does not end the shader";
        blend_shader_state state = {};
        state.bits[0] = b.bits0;
        state.bits[1] = b.bits1;
        const compiled blend = sim_fragment::generate_blend(state);
        ASSERT_TRUE(blend.error.empty()) << blend.error;
        ASSERT_LE(s.code.size(), size_t(TARGET - CODE));
        zuno_sim_reset();
        ASSERT_NO_FATAL_FAILURE(write_blend_jobs(s, blend));
        std::vector<uint8_t> got;
        ASSERT_NO_FATAL_FAILURE(draw_modelled(&got));
        /* The worst channel, so a failure shows how far off the mode is. */
        int worst = 0;
        std::string where;
        for (uint32_t y = 0; y < 32; ++y)
            for (uint32_t x = 0; x < 32; ++x) {
                const uint8_t *px = got.data() + 4 * (32 * y + x);
                double c[4];
                if (!reference(x, y, c)) {
                    ASSERT_EQ(memcmp(px, &CLEAR, 4), 0) << "pixel " << x << ", " << y;
                    continue;
                }
                for (int k = 0; k < 4; ++k) {
                    const uint8_t dst = uint8_t(CLEAR >> (8 * k));
                    uint8_t want;
                    if (b.bits1 & LOGIC) {
                        const uint8_t constant[4] = { 64, 128, 191, 255 };
                        want = constant[k] ^ dst;
                    } else if ((b.bits0 >> 8 & 31u) == 3) {
                        want = unorm8(std::min(c[k], d[k]));
                    } else {
                        want = unorm8(advanced_blend(b.bits0 >> 8 & 31u, c, d, k));
                    }
                    const int off = abs(int(px[k]) - int(want));
                    if (off > worst) {
                        worst = off;
                        where = testing::PrintToString(std::vector<int>{ int(x), int(y), k, px[k], want });
                    }
                }
            }
        EXPECT_LE(worst, b.tolerance) << "pixel x, y, channel, got, want: " << where;
    }
}

/* A blend shader's address that holds no code faults the job with the
 * GPU's code for it, as does a tile-buffer access to a render target the
 * job does not write; the target keeps its guard bytes. */
TEST_F(sim_shading, blend_shaders_outside_their_code_or_targets_fault)
{
    const compiled &s = shader(varying_source);
    ASSERT_TRUE(s.error.empty()) << s.error;
    blend_shader_state state = {};
    state.bits[0] = 1u << 6 | 5u << 8;
    state.bits[1] = 0xFu << 13;
    state.target_index = 1;
    const compiled other_target = sim_fragment::generate_blend(state);
    ASSERT_TRUE(other_target.error.empty()) << other_target.error;
    struct refusal {
        const char *name;
        uint64_t code;
        uint32_t event;
    } cases[] = { { "no code", base + PAGES * 4096 + 0x10000, ZUNO_SIM_CODE_INVALID_PC },
                  { "render target 1", 0, ZUNO_SIM_CODE_JOB_FAULT } };
    for (const refusal &r : cases) {
        SCOPED_TRACE(r.name);
        zuno_sim_reset();
        ASSERT_NO_FATAL_FAILURE(write_blend_jobs(s, other_target, r.code));
        const std::vector<uint8_t> got = draw(r.event);
        EXPECT_EQ(std::count(got.begin(), got.end(), GUARD), int(got.size()));
    }
}

/* Host side of the tile buffer's and memory's layouts for one render
 * target format: `width` the bits of each channel (0: none), `kind` how
 * they read. */
struct format_row {
    const char *name;
    uint32_t format;           /* the blend state's format id */
    uint8_t tile, writeback;   /* the render target's codes */
    uint32_t bytes;            /* a pixel's bytes in memory */
    enum kind_t { UNORM, SRGB, HALF, FLOAT, UINT, SINT } kind;
    uint8_t width[4];
    /* Memory: bytes a channel (fraction targets of tile format 1), fields
     * packed from bit 0 up, or the tile pixel's own bytes (raw). */
    enum memory_t { BYTES, PACKED, RAW } memory;
    double tolerance;          /* fractions: in steps of the channel; floats: relative */
};

/* The integers the integer rows' shaders write. */
const uint32_t unsigned_colour[4] = { 4000000007u, 100, 200, 255 };
const int32_t signed_colour[4] = { -7, 100, -100, 127 };

/* Channel k's value in the tile pixel's or the memory's form: a
 * fraction's integer, a float's or an integer's bits. */
static uint64_t pixel_field(const format_row &r, const uint8_t *pixel, int k, bool tile)
{
    uint64_t all = 0;
    memcpy(&all, pixel, r.bytes < 8 ? r.bytes : 8);
    const uint32_t w = r.width[k];
    if (r.memory == format_row::PACKED && !tile) {
        uint32_t at = 0;
        for (int i = 0; i < k; ++i)
            at += r.width[i];
        return (all >> at) & ((1ull << w) - 1);
    }
    if (r.memory == format_row::RAW) {
        uint64_t v = 0;
        memcpy(&v, pixel + k * w / 8, w / 8);
        return v;
    }
    /* Tile pixels of fractions: each channel at the top of its byte, but
     * for 10-10-10-2 the low bits of R, G and B and all of A in byte 3. */
    if (tile && r.tile == 2)
        return k == 3 ? pixel[3] >> 6 : uint32_t(pixel[k]) << 2 | ((pixel[3] >> (2 * k)) & 3u);
    return tile ? pixel[k] >> (8 - w) : pixel[k];
}
static void put_tile_field(const format_row &r, uint8_t *pixel, int k, uint64_t v)
{
    const uint32_t w = r.width[k];
    if (r.memory == format_row::RAW) {
        memcpy(pixel + k * w / 8, &v, w / 8);
    } else if (r.tile == 2) {
        if (k == 3) {
            pixel[3] = uint8_t(pixel[3] | v << 6);
        } else {
            pixel[k] = uint8_t(v >> 2);
            pixel[3] = uint8_t(pixel[3] | (v & 3u) << (2 * k));
        }
    } else {
        pixel[k] = uint8_t(v << (8 - w));
    }
}
static double field_value(const format_row &r, uint64_t v, int k)
{
    switch (r.kind) {
    case format_row::HALF: {
        const uint32_t e = (v >> 10) & 31u, m = v & 1023u;
        const double x = e ? ldexp(1.0 + m / 1024.0, int(e) - 15) : ldexp(m / 1024.0, -14);
        return (v & 0x8000u) ? -x : x;
    }
    case format_row::FLOAT: {
        float f;
        const uint32_t bits = uint32_t(v);
        memcpy(&f, &bits, 4);
        return f;
    }
    default: return double(v) / double((1ull << r.width[k]) - 1);
    }
}
static uint64_t value_field(const format_row &r, double x, int k)
{
    switch (r.kind) {
    case format_row::HALF: {
        if (x == 0)
            return 0;
        int e;
        const double m = frexp(x, &e); /* x = m 2^e, m in [0.5, 1): normal halves only */
        return uint64_t((e + 14) << 10 | (lrint((m * 2 - 1) * 1024) & 1023));
    }
    case format_row::FLOAT: {
        const float f = float(x);
        uint32_t bits;
        memcpy(&bits, &f, 4);
        return bits;
    }
    default: return uint64_t(lrint(std::min(1.0, std::max(0.0, x)) * double((1ull << r.width[k]) - 1)));
    }
}

/* Blend shaders the compiler generates for each render-target format,
 * over a target of that format: the destination read from the tile in
 * the format's layout, source-alpha blending (integers: a plain store),
 * the result stored back and written to memory in the target's
 * writeback format; every channel against the host's blend of the same
 * destination. */
TEST_F(sim_shading, blend_shaders_blend_into_each_tile_format)
{
    enum : uint32_t { ENABLE = 1u << 6, MASK_ALL = 0xFu << 13 };
    /* GL_FUNC_ADD with GL_SRC_ALPHA and GL_ONE_MINUS_SRC_ALPHA for colour
     * and alpha. */
    const uint32_t source_over = ENABLE | 3u << 14 | 1u << 17 | 3u << 18 | 3u << 25 | 1u << 28 | 3u << 29;
    using F = format_row;
    const format_row rows[] = {
        { "RGBA8", 0, 1, 19, 4, F::UNORM, { 8, 8, 8, 8 }, F::BYTES, 1 },
        { "SRGB8_ALPHA8", 45, 1, 19, 4, F::SRGB, { 8, 8, 8, 8 }, F::BYTES, 1 },
        { "RG8", 33, 1, 17, 2, F::UNORM, { 8, 8, 0, 0 }, F::BYTES, 1 },
        { "R8", 32, 1, 16, 1, F::UNORM, { 8, 0, 0, 0 }, F::BYTES, 1 },
        { "RGB565", 2, 5, 21, 2, F::UNORM, { 5, 6, 5, 0 }, F::PACKED, 1 },
        { "RGBA4", 4, 4, 20, 2, F::UNORM, { 4, 4, 4, 4 }, F::PACKED, 1 },
        { "RGB5_A1", 3, 6, 28, 2, F::UNORM, { 5, 5, 5, 1 }, F::PACKED, 1 },
        { "RGB10_A2", 5, 2, 24, 4, F::UNORM, { 10, 10, 10, 2 }, F::PACKED, 2 },
        { "RGBA16F", 9, 35, 5, 8, F::HALF, { 16, 16, 16, 16 }, F::RAW, 2.0 / 1024 },
        { "RG16F", 7, 34, 3, 4, F::HALF, { 16, 16, 0, 0 }, F::RAW, 2.0 / 1024 },
        { "RGBA32F", 12, 36, 7, 16, F::FLOAT, { 32, 32, 32, 32 }, F::RAW, 1e-6 },
        { "R32F", 10, 34, 3, 4, F::FLOAT, { 32, 0, 0, 0 }, F::RAW, 1e-6 },
        { "RGBA8UI", 19, 34, 3, 4, F::UINT, { 8, 8, 8, 8 }, F::RAW, 0 },
        { "RGBA16I", 22, 35, 5, 8, F::SINT, { 16, 16, 16, 16 }, F::RAW, 0 },
        { "R32UI", 29, 34, 3, 4, F::UINT, { 32, 0, 0, 0 }, F::RAW, 0 },
    };
    /* The destination every target is cleared to (exact in halves). */
    const double clear[4] = { 0.25, 0.5, 0.75, 0.625 };
    const uint64_t surface = alloc(4);
    for (const format_row &r : rows) {
        SCOPED_TRACE(r.name);
        const bool integer = r.kind == F::UINT || r.kind == F::SINT;
        const char *source = r.kind == F::UINT  ? R"(#version 300 es
out highp uvec4 o;
void main() { o = uvec4(4000000007u, 100u, 200u, 255u); }
)"
                             : r.kind == F::SINT ? R"(#version 300 es
out highp ivec4 o;
void main() { o = ivec4(-7, 100, -100, 127); }
)"
                                                 : varying_source;
        const compiled &s = shader(source);
        ASSERT_TRUE(s.error.empty()) << s.error;
        blend_shader_state state = {};
        state.bits[0] = r.format | (integer ? 0 : source_over);
        state.bits[1] = MASK_ALL;
        const compiled blend = sim_fragment::generate_blend(state);
        ASSERT_TRUE(blend.error.empty()) << blend.error;
        /* The clear as the tile holds it, and the destination the blend
         * reads (the format's own values, missing channels 0, alpha 1). */
        uint8_t tile_clear[16] = {};
        double d[4];
        for (int k = 0; k < 4; ++k) {
            d[k] = k == 3 ? 1.0 : 0.0;
            if (!r.width[k] || integer)
                continue;
            const double v = r.kind == F::SRGB && k < 3 ? 1.055 * pow(clear[k], 1 / 2.4) - 0.055 : clear[k];
            const uint64_t field = value_field(r, v, k);
            put_tile_field(r, tile_clear, k, field);
            d[k] = field_value(r, field, k);
            if (r.kind == F::SRGB && k < 3)
                d[k] = d[k] <= 0.04045 ? d[k] / 12.92 : pow((d[k] + 0.055) / 1.055, 2.4);
        }
        /* Packed fractions (but 4-4-4-4) give their clear as 10-bit R, G
         * and B fields and a 2-bit A, each channel at its field's top. */
        uint8_t clear_words[16];
        memcpy(clear_words, tile_clear, 16);
        if (r.memory == F::PACKED && r.tile != 4) {
            uint32_t w = 0;
            for (int k = 0; k < 4; ++k)
                if (r.width[k])
                    w |= uint32_t(pixel_field(r, tile_clear, k, true) << ((k < 3 ? 10 : 2) - r.width[k])) << (10 * k);
            memcpy(clear_words, &w, 4);
        }
        zuno_sim_reset();
        ASSERT_NO_FATAL_FAILURE(write_blend_jobs(s, blend));
        page[FBD + 128 + 3] = uint8_t(r.tile << 2);
        page[FBD + 128 + 4] = uint8_t(r.writeback << 3 | 1);
        at(FBD + 128 + 32, surface);
        at(FBD + 128 + 40, int32_t(32 * r.bytes));
        memcpy(page.data() + FBD + 128 + 48, clear_words, 16);
        ASSERT_EQ(zuno_sim_gpu_write(base, page.data(), page.size()), 0);
        std::vector<uint8_t> guard(4 * 4096, GUARD);
        ASSERT_EQ(zuno_sim_gpu_write(surface, guard.data(), guard.size()), 0);
        std::vector<uint8_t> ignored;
        ASSERT_NO_FATAL_FAILURE(draw_modelled(&ignored));
        std::vector<uint8_t> got(guard.size());
        ASSERT_EQ(zuno_sim_gpu_read(surface, got.data(), got.size()), 0);
        const size_t used = 32 * 32 * r.bytes;
        double worst = 0;
        std::string where;
        for (uint32_t y = 0; y < 32; ++y)
            for (uint32_t x = 0; x < 32; ++x) {
                const uint8_t *px = got.data() + r.bytes * (32 * y + x);
                double c[4];
                const bool inside = reference(x, y, c);
                for (int k = 0; k < 4; ++k) {
                    if (!r.width[k])
                        continue;
                    const uint64_t field = pixel_field(r, px, k, false);
                    double off;
                    if (!inside) {
                        off = field != pixel_field(r, tile_clear, k, true);
                    } else if (integer) {
                        const uint32_t want = r.kind == F::UINT ? unsigned_colour[k] : uint32_t(signed_colour[k]);
                        off = field != (uint64_t(want) & ((2ull << (r.width[k] - 1)) - 1));
                    } else {
                        double v = c[k] * c[3] + d[k] * (1 - c[3]);
                        if (r.kind == F::SRGB && k < 3)
                            v = v <= 0.0031308 ? 12.92 * v : 1.055 * pow(v, 1 / 2.4) - 0.055;
                        const bool fraction = r.kind == F::UNORM || r.kind == F::SRGB;
                        off = fraction ? fabs(double(field) - double(value_field(r, v, k)))
                                       : fabs(field_value(r, field, k) - v) / std::max(1.0, fabs(v));
                    }
                    if (off > worst) {
                        worst = off;
                        where = testing::PrintToString(std::vector<uint64_t>{ x, y, uint64_t(k), field });
                    }
                }
            }
        EXPECT_LE(worst, r.tolerance) << "pixel x, y, channel, field: " << where;
        EXPECT_EQ(std::count(got.begin() + used, got.end(), GUARD), int(got.size() - used)) << "bytes past the target";
    }
}

/* Blend shaders of multisampled targets, every sample written back to
 * its own plane: the per-sample modes (1, 3, 5: 4, 8 and 16 samples)
 * blend each sample of a covered pixel, the averaging mode (2) blends the
 * samples' average into sample 0 alone; the samples they leave keep the
 * clear. The fan's edges lie on pixel edges, so a pixel's samples are
 * covered alike. */
TEST_F(sim_shading, multisampled_blend_shaders_blend_each_sample)
{
    enum : uint32_t { POSITIONS_AT = VIEWPORT + 64, HALF = 1u << 22, MASK_ALL = 0xFu << 13 };
    const compiled &s = shader(constant_source);
    ASSERT_TRUE(s.error.empty()) << s.error;
    const double d[4] = { 0x11 / 255.0, 0x22 / 255.0, 0x33 / 255.0, 0x44 / 255.0 };
    const double source[4] = { 0.25, 0.5, 0.75, 1.0 };
    const uint64_t surface = alloc(16);
    struct sample_case {
        uint32_t mode, samples;
        bool every_sample; /* else sample 0 alone */
    } cases[] = { { 1, 4, true }, { 3, 8, true }, { 5, 16, true }, { 2, 4, false } };
    for (const sample_case &m : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << m.mode);
        blend_shader_state state = {};
        state.bits[0] = 1u << 6 | 5u << 8; /* multiply */
        state.bits[1] = MASK_ALL | HALF | m.mode << 8;
        const compiled blend = sim_fragment::generate_blend(state);
        ASSERT_TRUE(blend.error.empty()) << blend.error;
        zuno_sim_reset();
        ASSERT_NO_FATAL_FAILURE(write_blend_jobs(s, blend));
        page[STATE + 34] = 1; /* multisampled */
        at(STATE + 32, uint16_t(0xFFFF));
        uint32_t log2 = 0;
        while ((1u << log2) < m.samples)
            ++log2;
        at(FBD + 44, log2);
        at(FBD + 16, base + POSITIONS_AT);
        for (uint32_t i = 0; i < m.samples; ++i) {
            const uint32_t x = (2 * i + 1) * 128 / m.samples, y = (2 * (i * 3 % m.samples) + 1) * 128 / m.samples;
            at(POSITIONS_AT + 4 * i, x | y << 16);
        }
        page[FBD + 128 + 5] = 2 | 3u << 4; /* linear, every sample */
        at(FBD + 128 + 32, surface);
        at(FBD + 128 + 44, int32_t(4096));
        ASSERT_EQ(zuno_sim_gpu_write(base, page.data(), page.size()), 0);
        std::vector<uint8_t> got(16 * 4096, GUARD);
        ASSERT_EQ(zuno_sim_gpu_write(surface, got.data(), got.size()), 0);
        std::vector<uint8_t> ignored;
        ASSERT_NO_FATAL_FAILURE(draw_modelled(&ignored));
        ASSERT_EQ(zuno_sim_gpu_read(surface, got.data(), got.size()), 0);
        uint32_t blended = 0;
        for (uint32_t i = 0; i < m.samples; ++i)
            for (uint32_t y = 0; y < 32; ++y)
                for (uint32_t x = 0; x < 32; ++x) {
                    const uint8_t *px = got.data() + 4096 * i + 4 * (32 * y + x);
                    double c[4];
                    const bool drawn = reference(x, y, c) && (m.every_sample || i == 0);
                    blended += drawn;
                    for (int k = 0; k < 4; ++k) {
                        const int want = drawn ? unorm8(advanced_blend(5, source, d, k)) : int(uint8_t(CLEAR >> (8 * k)));
                        ASSERT_LE(abs(int(px[k]) - want), 1)
                            << "sample " << i << ", pixel " << x << ", " << y << ", channel " << k << ": " << int(px[k]);
                    }
                }
        EXPECT_EQ(blended, (m.every_sample ? m.samples : 1) * 28 * 28);
        EXPECT_EQ(std::count(got.begin() + 4096 * m.samples, got.end(), GUARD), int(got.size() - 4096 * m.samples));
    }
}

/* Framebuffer fetch of depth and stencil: a fragment reads what its
 * pixel's depth and stencil buffers hold before its own tests. The fan is
 * drawn twice (depth always passing and written): the first time over
 * the clear depth 0.75, the second over the first's 0.5; the stencil
 * keeps its clear value 0x5A. */
TEST_F(sim_shading, shaders_read_the_depth_and_stencil_their_pixel_holds)
{
    const compiled &s = shader(R"(#version 300 es
#extension GL_QXR_shader_framebuffer_fetch_depth_stencil : require
precision highp float;
out vec4 o;
void main() { o = vec4(gl_LastFragDepthQXR, float(gl_LastFragStencilQXR) / 255.0, 0.0, 1.0); }
)");
    ASSERT_TRUE(s.error.empty()) << s.error;
    write_jobs(s, opaque, 0x0F, 0.75f);
    page[FBD + 48] = 0x5A;
    ASSERT_EQ(zuno_sim_gpu_write(base, page.data(), page.size()), 0);
    EXPECT_EQ(run(TILER, 0x10), uint32_t(BASE_JD_EVENT_DONE));
    std::vector<uint8_t> got;
    ASSERT_NO_FATAL_FAILURE(draw_modelled(&got));
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 32; ++x) {
            double c[4];
            const uint8_t *px = got.data() + 4 * (32 * y + x);
            const uint8_t want[4] = { 128, 0x5A, 0, 255 };
            if (reference(x, y, c))
                ASSERT_EQ(memcmp(px, want, 4), 0) << x << ", " << y << ": " << int(px[0]) << " " << int(px[1]);
            else
                ASSERT_EQ(memcmp(px, &CLEAR, 4), 0) << x << ", " << y;
        }
}

TEST_F(sim_shading, front_facing_tells_front_from_back_faces)
{
    /* The fan winds counter-clockwise in window space: front facing by
     * default, back facing when the draw descriptor calls clockwise faces
     * front (byte 0 bit 5). The shader reads the facing its thread is
     * preloaded with. */
    const compiled &s = shader(facing_source);
    ASSERT_TRUE(s.error.empty()) << s.error;
    ASSERT_EQ(s.preload & 0x400u, 0x400u);
    struct facing_case {
        uint8_t raster;
        uint8_t want[4];
    } cases[] = { { 0x3, { 255, 0, 0, 255 } }, { 0x3 | 1 << 5, { 0, 0, 255, 255 } } };
    for (const facing_case &f : cases) {
        SCOPED_TRACE(testing::Message() << "draw descriptor byte 0: " << int(f.raster));
        zuno_sim_reset();
        write_jobs(s, opaque);
        ASSERT_EQ(zuno_sim_gpu_write(base + TILER + 128, &f.raster, 1), 0);
        std::vector<uint8_t> got;
        ASSERT_NO_FATAL_FAILURE(draw_modelled(&got));
        EXPECT_GT(check_fan(got, [&](const uint8_t *px, const double *) { return memcmp(px, f.want, 4) == 0; }), 0u);
    }
}

TEST_F(sim_shading, jobs_the_model_cannot_finish_write_nothing)
{
    /* A memory write in a fragment shader (the fragment job commits
     * none): unmodelled. A blend descriptor past the GPU memory after the
     * renderer state: a fault. The target keeps its guard bytes in each. */
    {
        const compiled &s = shader(store_source);
        ASSERT_TRUE(s.error.empty()) << s.error;
        zuno_sim_reset();
        write_jobs(s, opaque);
        const std::vector<uint8_t> got = draw(ZUNO_SIM_CODE_INVALID_ENC);
        EXPECT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_FRAGMENT).unmodelled, 1u);
        EXPECT_EQ(std::count(got.begin(), got.end(), GUARD), int(got.size()));
        EXPECT_EQ(zuno_sim_get_tiler_primitives(fd, base + CONTEXT, nullptr, 0), 0u);
    }
    /* A uniform read past the push words the job gives (these jobs give
     * none; derivatives read the screen-rotation uniform): unmodelled,
     * not a uniform of 0 (that drew every derivative as 0). */
    {
        const compiled &s = shader(R"(#version 300 es
precision highp float;
in vec4 c;
out vec4 o;
void main() { if (dFdx(gl_FragCoord.x) != 1.0) discard; o = c; }
)");
        ASSERT_TRUE(s.error.empty()) << s.error;
        zuno_sim_reset();
        write_jobs(s, opaque);
        const std::vector<uint8_t> got = draw(ZUNO_SIM_CODE_INVALID_ENC);
        EXPECT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_FRAGMENT).unmodelled, 1u);
        char why[256] = "";
        zuno_sim_last_clause_message(why, sizeof(why));
        EXPECT_NE(strstr(why, "a uniform word the job did not push"), nullptr) << why;
        EXPECT_EQ(std::count(got.begin(), got.end(), GUARD), int(got.size()));
    }

    /* The renderer state as the allocation's last 64 bytes: no blend
     * descriptor follows it. */
    const compiled &s = shader(varying_source);
    zuno_sim_reset();
    write_jobs(s, opaque);
    const uint64_t state = base + PAGES * 4096 - 64;
    uint8_t rs[64];
    memcpy(rs, page.data() + STATE, 64);
    ASSERT_EQ(zuno_sim_gpu_write(state, rs, sizeof(rs)), 0);
    ASSERT_EQ(zuno_sim_gpu_write(base + TILER + 128 + 56, &state, sizeof(state)), 0);
    EXPECT_EQ(run(TILER, 0x10), uint32_t(BASE_JD_EVENT_DONE));
    EXPECT_EQ(run(FRAGMENT, 0x1), uint32_t(ZUNO_SIM_CODE_JOB_FAULT));
    std::vector<uint8_t> got(32 * 32 * 4);
    ASSERT_EQ(zuno_sim_gpu_read(base + TARGET, got.data(), got.size()), 0);
    EXPECT_EQ(std::count(got.begin(), got.end(), GUARD), int(got.size()));
}

TEST_F(sim_shading, a_later_shaded_draw_is_depth_tested_against_an_earlier_one)
{
    /* The fan with the constant shader at depth 0.5 writing depth (LESS),
     * then a second tiler job drawing it again through its own descriptor,
     * renderer state and shader (the varying one) at depth `z`: nearer, it
     * covers the first; farther, it is hidden. Each draw counts its passing
     * samples into its own occlusion counter (mode bits 3..4 of the
     * descriptor's first byte), which starts at 5. */
    enum : uint32_t { TILER2 = 256, STATE2 = 1280, COUNTER = 1536, COUNTER2 = 1600, POSITIONS2 = 3136, CODE2 = 12288 };
    const compiled &first = shader(constant_source), &second = shader(varying_source);
    ASSERT_TRUE(first.error.empty() && second.error.empty()) << first.error << second.error;
    ASSERT_LE(second.code.size(), 4096u);
    for (const float z : { 0.25f, 0.75f }) {
        SCOPED_TRACE(z);
        zuno_sim_reset();
        write_jobs(first, opaque, 0x09);
        page[TILER + 128] |= 1u << 3;
        at(TILER + 128 + 104, base + COUNTER);
        at(COUNTER, uint64_t(5));
        at(COUNTER2, uint64_t(5));
        memcpy(page.data() + TILER2, page.data() + TILER, 256);
        at(TILER2 + 128 + 104, base + COUNTER2);
        at(TILER2 + 128 + 16, base + POSITIONS2);
        at(TILER2 + 128 + 56, base + STATE2);
        memcpy(page.data() + STATE2, page.data() + STATE, 96);
        at(STATE2, base + CODE2);
        at(STATE2 + 48, second.preload);
        at(STATE2 + 60, second.messages[0]);
        at(STATE2 + 62, second.messages[1]);
        memcpy(page.data() + CODE2, second.code.data(), second.code.size());
        for (uint32_t v = 0; v < 4; ++v) {
            memcpy(page.data() + POSITIONS2 + 16 * v, fan[v].p, 16);
            at(POSITIONS2 + 16 * v + 8, z);
        }
        ASSERT_EQ(zuno_sim_gpu_write(base, page.data(), page.size()), 0);
        ASSERT_EQ(run(TILER, 0x10), uint32_t(BASE_JD_EVENT_DONE));
        ASSERT_EQ(run(TILER2, 0x10), uint32_t(BASE_JD_EVENT_DONE));
        ASSERT_EQ(run(FRAGMENT, 0x1), uint32_t(BASE_JD_EVENT_DONE));
        EXPECT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_FRAGMENT).modelled, 1u);
        std::vector<uint8_t> got(32 * 32 * 4);
        ASSERT_EQ(zuno_sim_gpu_read(base + TARGET, got.data(), got.size()), 0);
        uint64_t covered = 0, counted[2] = {};
        ASSERT_EQ(zuno_sim_gpu_read(base + COUNTER, &counted[0], 8), 0);
        ASSERT_EQ(zuno_sim_gpu_read(base + COUNTER2, &counted[1], 8), 0);
        for (uint32_t y = 0; y < 32; ++y)
            for (uint32_t x = 0; x < 32; ++x) {
                SCOPED_TRACE(testing::Message() << "pixel " << x << ", " << y);
                const uint8_t *px = got.data() + 4 * (32 * y + x);
                double c[4];
                if (!reference(x, y, c)) {
                    ASSERT_EQ(memcmp(px, &CLEAR, 4), 0);
                    continue;
                }
                ++covered;
                const uint8_t constant[4] = { 64, 128, 191, 255 };
                for (int k = 0; k < 4; ++k)
                    ASSERT_LE(abs(int(px[k]) - int(z < 0.5f ? unorm8(c[k]) : constant[k])), z < 0.5f ? 1 : 0)
                        << "channel " << k;
            }
        EXPECT_GT(covered, 100u);
        EXPECT_EQ(counted[0], 5 + covered);
        EXPECT_EQ(counted[1], 5 + (z < 0.5f ? covered : 0));
    }
}

TEST_F(sim_shading, shaded_colour_is_written_back_in_the_tiled_layout)
{
    /* The varying shader into the 16 x 16 tiled layout (tile rows 2048
     * bytes apart), with the swizzle storing B, G, R, A. */
    const compiled &s = shader(varying_source);
    ASSERT_TRUE(s.error.empty()) << s.error;
    write_jobs(s, opaque);
    page[FBD + 128 + 5] = 1;
    at(FBD + 128 + 6, uint16_t(2 | 1 << 3 | 0 << 6 | 3 << 9));
    at(FBD + 128 + 40, int32_t(2 * 16 * 16 * 4));
    ASSERT_EQ(zuno_sim_gpu_write(base, page.data(), page.size()), 0);
    const std::vector<uint8_t> got = draw();
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 32; ++x) {
            SCOPED_TRACE(testing::Message() << "pixel " << x << ", " << y);
            /* Element order within a tile: bit 2k is x_k ^ y_k, 2k + 1 y_k. */
            uint32_t element = 0;
            for (uint32_t k = 0; k < 4; ++k)
                element |= (((x >> k) ^ (y >> k)) & 1u) << (2 * k) | ((y >> k) & 1u) << (2 * k + 1);
            const uint8_t *px = got.data() + (y / 16) * 2048 + (x / 16) * 1024 + 4 * element;
            double c[4];
            const uint8_t clear[4] = { 0x33, 0x22, 0x11, 0x44 };
            if (!reference(x, y, c)) {
                ASSERT_EQ(memcmp(px, clear, 4), 0);
                continue;
            }
            const int order[4] = { 2, 1, 0, 3 };
            for (int k = 0; k < 4; ++k)
                ASSERT_LE(abs(int(px[k]) - int(unorm8(c[order[k]]))), 1) << "byte " << k;
        }
}

/* Flat varyings take the words the last vertex of each triangle stored,
 * for floats and integers alike. The fan's triangles are (0, 1, 2) below the diagonal
 * (x > y) and (0, 2, 3) above it; centres on the diagonal belong to
 * whichever the fill rule gives them and are not checked where the two
 * differ. */
TEST_F(sim_shading, flat_varyings_come_from_the_provoking_vertex)
{
    const int32_t picks[4] = { 1, 3, 7, 9 }; /* the flat int of each fan vertex */
    const uint32_t S32 = 197u << 12;       /* one signed 32-bit component */
    struct flat_case {
        const char *name;
        const char *source;
        bool integer;                             /* the varying holds picks[], else the colours */
        void (*expected)(bool lower, uint8_t out[4]); /* lower: the triangle below the diagonal */
    };
    const flat_case cases[] = {
        { "flat vec4", flat_source, false,
          [](bool lower, uint8_t *out) {
              /* The f32 colour as the write-back rounds it, exactly. */
              for (int k = 0; k < 4; ++k)
                  out[k] = uint8_t(lrintf(fan[lower ? 2 : 3].c[k] * 255.0f));
          } },
        { "flat int", R"(#version 300 es
precision highp float;
flat in int k;
out vec4 o;
void main() { o = k == 7 ? vec4(1.0, 0.0, 0.0, 1.0) : k == 9 ? vec4(0.0, 1.0, 0.0, 1.0) : vec4(0.0, 0.0, 1.0, 1.0); }
)",
          true,
          [](bool lower, uint8_t *out) {
              const uint8_t v[4] = { uint8_t(lower ? 255 : 0), uint8_t(lower ? 0 : 255), 0, 255 };
              memcpy(out, v, 4);
          } },
    };
    for (const flat_case &t : cases) {
        SCOPED_TRACE(t.name);
        const compiled &s = shader(t.source);
        ASSERT_TRUE(s.error.empty()) << s.error;
        zuno_sim_reset();
        write_jobs(s, opaque);
        if (t.integer) {
            at(VARYINGS, 0u | (S32 << 10));
            for (uint32_t v = 0; v < 4; ++v)
                at(COLOURS + 16 * v, picks[v]);
            ASSERT_EQ(zuno_sim_gpu_write(base, page.data(), page.size()), 0);
        }
        std::vector<uint8_t> got;
        ASSERT_NO_FATAL_FAILURE(draw_modelled(&got));
        for (uint32_t y = 0; y < 32; ++y)
            for (uint32_t x = 0; x < 32; ++x) {
                SCOPED_TRACE(testing::Message() << "pixel " << x << ", " << y);
                const uint8_t *px = got.data() + 4 * (32 * y + x);
                double c[4];
                if (!reference(x, y, c)) {
                    ASSERT_EQ(memcmp(px, &CLEAR, 4), 0);
                    continue;
                }
                if (x == y)
                    continue;
                uint8_t want[4];
                t.expected(x > y, want);
                EXPECT_EQ(memcmp(px, want, 4), 0) << int(px[0]) << " " << int(px[1]) << " " << int(px[2]) << " "
                                                  << int(px[3]);
            }
    }
}

/* In a four-sample frame averaged into the target, per-sample shading
 * (renderer state byte 34 bit 2) runs the shader once for each sample and
 * tells it the sample's number (gl_SampleID): the average of 0, 1/3, 2/3
 * and 1 over the whole fan. Without it every sample shades as sample 0. */
TEST_F(sim_shading, per_sample_shading_tells_each_sample_its_number)
{
    const compiled &s = shader(R"(#version 310 es
#extension GL_OES_sample_variables : require
precision highp float;
out vec4 o_colour;
void main()
{
    o_colour = vec4(float(gl_SampleID) / 3.0, 0.0, 1.0, 1.0);
}
)");
    ASSERT_TRUE(s.error.empty()) << s.error;
    static const uint32_t standard[4] = { 0x00200060u, 0x006000E0u, 0x00A00020u, 0x00E000A0u };
    for (const bool per_sample : { true, false }) {
        SCOPED_TRACE(per_sample ? "per sample" : "once a pixel");
        write_jobs(s, opaque);
        page[STATE + 34] = per_sample ? 5 : 1;
        at(STATE + 32, uint16_t(0xFFFF));
        at(FBD + 16, base + VIEWPORT + 64);
        memcpy(page.data() + VIEWPORT + 64, standard, sizeof(standard));
        at(FBD + 44, 2u);
        page[FBD + 128 + 5] = 2 | 1u << 4; /* linear, the samples' average */
        ASSERT_EQ(zuno_sim_gpu_write(base, page.data(), page.size()), 0);
        const std::vector<uint8_t> got = draw();
        uint32_t inside = 0;
        for (uint32_t y = 0; y < 32; ++y)
            for (uint32_t x = 0; x < 32; ++x) {
                double c[4];
                if (!reference(x, y, c) || !reference(x, y + 1, c) || !reference(x + 1, y, c) ||
                    (x > 0 && !reference(x - 1, y, c)) || (y > 0 && !reference(x, y - 1, c)))
                    continue; /* all four samples covered away from the edges */
                ++inside;
                const uint8_t *px = got.data() + 4 * (32 * y + x);
                const uint8_t want[4] = { uint8_t(per_sample ? 128 : 0), 0, 255, 255 };
                ASSERT_EQ(memcmp(px, want, 4), 0) << x << ", " << y << ": " << int(px[0]);
            }
        EXPECT_GT(inside, 100u);
    }
}

/* A fragment program of the internal library as the driver binds it: its
 * compiled code and its preload mask with the cumulative coverage the
 * driver adds. */
static compiled library_fragment_program(int32_t id)
{
    compiled program;
    for (const vkp_internal_shader_entry &row : vkp_internal_shader_library)
        if (row.id == id) {
            const cmpbe_chunk_EBIN &e = row.tree->cfra->cmmn.ebin[0];
            program.code.assign(e.objc.data, e.objc.data + e.objc.size);
            program.preload = e.ktne->spdf->preload_fragment | 0x80u;
        }
    return program;
}

/* The library's compiled crc_flags_pilot, drawn as the fan over a colour
 * and depth clear: it writes nothing, so the target keeps the clear, in
 * the code's run and in its model's, and the job ran (it is counted as
 * run, not as left unmodelled). */
TEST_F(sim_shading, crc_flags_pilot_draws_nothing)
{
    constexpr int32_t CRC_FLAGS_PILOT = 18;
    const compiled pilot = library_fragment_program(CRC_FLAGS_PILOT);
    ASSERT_GE(pilot.code.size(), 16u);
    ASSERT_NE(memcmp(pilot.code.data(), ZUNO_SIM_MODEL_MAGIC, ZUNO_SIM_MODEL_MAGIC_BYTES), 0) << "compiled code";
    for (const int mode : { ZUNO_SIM_PROGRAMS_CODE, ZUNO_SIM_PROGRAMS_MODELS }) {
        SCOPED_TRACE(mode ? "models" : "code");
        zuno_sim_reset();
        zuno_sim_set_program_mode(mode);
        write_jobs(pilot, opaque, 0x0F, 0.5f);
        ASSERT_EQ(zuno_sim_gpu_write(base, page.data(), page.size()), 0);
        ASSERT_EQ(run(TILER, 0x10), uint32_t(BASE_JD_EVENT_DONE));
        ASSERT_EQ(run(FRAGMENT, 0x1), uint32_t(BASE_JD_EVENT_DONE));
        zuno_sim_set_program_mode(ZUNO_SIM_PROGRAMS_CODE);
        char why[256] = "";
        zuno_sim_last_clause_message(why, sizeof(why));
        ASSERT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_FRAGMENT).modelled, 1u) << why;
        std::vector<uint8_t> got(32 * 32 * 4);
        ASSERT_EQ(zuno_sim_gpu_read(base + TARGET, got.data(), got.size()), 0);
        for (uint32_t i = 0; i < 32 * 32; ++i)
            ASSERT_EQ(memcmp(got.data() + 4 * i, &CLEAR, 4), 0) << "pixel " << i % 32 << ", " << i / 32;
    }
}

/* The library's compiled modify_depth, drawn as the fan (depth ALWAYS,
 * written) over a depth clear of 0.5: every covered sample's depth becomes
 * 1.0 and no colour is written. A second draw of the constant shader at
 * depth 0.75 (LESS) then shows it: drawn wherever modify_depth covered,
 * hidden behind the clear without it. The same frame run with the
 * simulator switched to models (modify_depth recognised by its digest)
 * leaves the same target. */
TEST_F(sim_shading, modify_depth_makes_every_covered_sample_the_far_plane)
{
    enum : uint32_t { TILER2 = 256, STATE2 = 1280, POSITIONS2 = 3136, CODE2 = 12288 };
    constexpr int32_t MODIFY_DEPTH = 34;
    const compiled modify = library_fragment_program(MODIFY_DEPTH);
    ASSERT_GE(modify.code.size(), 16u);
    ASSERT_NE(memcmp(modify.code.data(), ZUNO_SIM_MODEL_MAGIC, ZUNO_SIM_MODEL_MAGIC_BYTES), 0) << "compiled code";
    const compiled &second = shader(constant_source);
    ASSERT_TRUE(second.error.empty()) << second.error;
    std::vector<uint8_t> by_code;
    for (const bool with_second : { false, true })
        for (const int mode : { ZUNO_SIM_PROGRAMS_CODE, ZUNO_SIM_PROGRAMS_MODELS }) {
            SCOPED_TRACE(testing::Message() << (with_second ? "then a draw at 0.75" : "alone")
                                            << (mode ? ", models" : ", code"));
            zuno_sim_reset();
            zuno_sim_set_program_mode(mode);
            write_jobs(modify, opaque, 0x0F, 0.5f);
            if (with_second) {
                memcpy(page.data() + TILER2, page.data() + TILER, 256);
                at(TILER2 + 128 + 16, base + POSITIONS2);
                at(TILER2 + 128 + 56, base + STATE2);
                memcpy(page.data() + STATE2, page.data() + STATE, 96);
                at(STATE2, base + CODE2);
                at(STATE2 + 48, second.preload);
                at(STATE2 + 60, second.messages[0]);
                at(STATE2 + 62, second.messages[1]);
                page[STATE2 + 35] = 0x09;
                memcpy(page.data() + CODE2, second.code.data(), second.code.size());
                for (uint32_t v = 0; v < 4; ++v) {
                    memcpy(page.data() + POSITIONS2 + 16 * v, fan[v].p, 16);
                    at(POSITIONS2 + 16 * v + 8, 0.75f);
                }
            }
            ASSERT_EQ(zuno_sim_gpu_write(base, page.data(), page.size()), 0);
            ASSERT_EQ(run(TILER, 0x10), uint32_t(BASE_JD_EVENT_DONE));
            if (with_second) {
                ASSERT_EQ(run(TILER2, 0x10), uint32_t(BASE_JD_EVENT_DONE));
            }
            ASSERT_EQ(run(FRAGMENT, 0x1), uint32_t(BASE_JD_EVENT_DONE));
            zuno_sim_set_program_mode(ZUNO_SIM_PROGRAMS_CODE);
            char why[256] = "";
            zuno_sim_last_clause_message(why, sizeof(why));
            ASSERT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_FRAGMENT).modelled, 1u) << why;
            std::vector<uint8_t> got(32 * 32 * 4);
            ASSERT_EQ(zuno_sim_gpu_read(base + TARGET, got.data(), got.size()), 0);
            uint32_t covered = 0;
            for (uint32_t y = 0; y < 32; ++y)
                for (uint32_t x = 0; x < 32; ++x) {
                    double c[4];
                    const uint8_t *px = got.data() + 4 * (32 * y + x);
                    const uint8_t constant[4] = { 64, 128, 191, 255 };
                    if (with_second && reference(x, y, c)) {
                        ++covered;
                        ASSERT_EQ(memcmp(px, constant, 4), 0) << x << ", " << y;
                    } else {
                        ASSERT_EQ(memcmp(px, &CLEAR, 4), 0) << x << ", " << y;
                    }
                }
            EXPECT_EQ(covered > 100u, with_second);
            if (mode == ZUNO_SIM_PROGRAMS_CODE)
                by_code = got;
            else
                EXPECT_EQ(got, by_code) << "the model and the code differ";
        }
}

/* A varying load takes the position it interpolates at through the
 * temporary of the tuple before, where the packer puts it after the
 * instruction that makes it: at a sample or an offset computed from the
 * second varying (0 for every pixel, so the colour is the centre's; the
 * offset's rotation, a pushed built-in, is zeros here, which turns the
 * zero offset into itself). */
TEST_F(sim_shading, varying_loads_read_a_computed_position_through_a_temporary)
{
    const struct {
        const char *name;
        const char *source;
    } cases[] = {
        { "a sample", R"(#version 320 es
precision highp float;
in vec4 c;
in vec2 d;
out vec4 o;
void main() { o = interpolateAtSample(c, int(d.x * 0.0)); }
)" },
        { "an offset", R"(#version 320 es
precision highp float;
in vec4 c;
in vec2 d;
out vec4 o;
void main() { o = interpolateAtOffset(c, d * 0.0); }
)" },
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        const compiled &s = shader(t.source);
        ASSERT_TRUE(s.error.empty()) << s.error;
        EXPECT_TRUE(sim_reads_a_temporary(s.code, "ADD_LD_VAR_v4f32", 2));
        zuno_sim_reset();
        write_jobs(s, opaque, 0x0F, 1.0f, /*two_varyings=*/true);
        /* The push words its built-in uniforms take, zeros. */
        ASSERT_LE(8 * s.push_words, uint32_t(FRAGMENT - PUSH));
        at(TILER + 128 + 48, base + PUSH);
        at(STATE + 48, s.preload | s.push_words << 15);
        ASSERT_EQ(zuno_sim_gpu_write(base, page.data(), page.size()), 0);
        std::vector<uint8_t> got;
        ASSERT_NO_FATAL_FAILURE(draw_modelled(&got));
        EXPECT_GT(check_fan(got,
                            [](const uint8_t *px, const double *c) {
                                for (int k = 0; k < 4; ++k)
                                    if (abs(int(px[k]) - int(unorm8(c[k]))) > 1)
                                        return false;
                                return true;
                            }),
                  0u);
    }
}

/* A discard's condition and an alpha test's alpha, computed in the tuple
 * before, reach the message through that tuple's temporary, which the
 * simulator reads when the message issues: the pixels kept are those the
 * reference keeps. The discard keeps c.x below 0.5; the alpha test (alpha
 * to coverage with one sample: alpha 0.5 and above covers it) keeps c.x
 * above 0.5, with its alpha 2 c.x - 0.5. */
TEST_F(sim_shading, fragment_messages_read_computed_values_through_a_temporary)
{
    const struct {
        const char *name;
        const char *source;
        const char *message;
        uint32_t sources;
        bool alpha_to_coverage;
    } cases[] = {
        { "discard", R"(#version 300 es
precision highp float;
in vec4 c;
out vec4 o;
void main() { if (c.x * 4.0 - 2.0 > 0.0) discard; o = c; }
)",
          "ADD_DISCARD_f32", 1, false },
        { "alpha test", R"(#version 300 es
precision highp float;
in vec4 c;
out vec4 o;
void main() { o = vec4(c.xyz, c.x * 2.0 - 0.5); }
)",
          "ADD_ATEST_CO", 2, true },
        /* A half alpha whose register holds another half above it (t.y):
         * tested as the half it is. */
        { "half alpha beside another half", R"(#version 300 es
precision mediump float;
in vec4 c;
out vec4 o;
void main() { mediump vec2 t = c.xy * vec2(2.0, 3.0) - vec2(0.5, 0.25); o = vec4(c.xyz, t.x); }
)",
          "ADD_ATEST_CO", 2, true },
        { "half alpha in the high half", R"(#version 300 es
precision mediump float;
in vec4 c;
out vec4 o;
void main() { mediump vec2 t = c.yx * vec2(3.0, 2.0) - vec2(0.25, 0.5); o = vec4(c.xyz, t.y); }
)",
          "ADD_ATEST_CO", 2, true },
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        const compiled &s = shader(t.source);
        ASSERT_TRUE(s.error.empty()) << s.error;
        EXPECT_TRUE(sim_reads_a_temporary(s.code, t.message, t.sources));
        zuno_sim_reset();
        write_jobs(s, opaque);
        if (t.alpha_to_coverage) {
            page[STATE + 38] |= 2;
            ASSERT_EQ(zuno_sim_gpu_write(base, page.data(), page.size()), 0);
        }
        std::vector<uint8_t> got;
        ASSERT_NO_FATAL_FAILURE(draw_modelled(&got));
        uint32_t drawn = 0;
        for (uint32_t y = 0; y < 32; ++y)
            for (uint32_t x = 0; x < 32; ++x) {
                const uint8_t *px = got.data() + 4 * (32 * y + x);
                double c[4];
                if (!reference(x, y, c) || fabs(c[0] - 0.5) < 1e-3)
                    continue;
                if (t.alpha_to_coverage)
                    c[3] = 2.0 * c[0] - 0.5;
                if ((c[0] < 0.5) != t.alpha_to_coverage) {
                    ++drawn;
                    for (int k = 0; k < 4; ++k)
                        ASSERT_LE(abs(int(px[k]) - int(unorm8(c[k]))), 1) << x << ", " << y << " channel " << k;
                } else {
                    ASSERT_EQ(memcmp(px, &CLEAR, 4), 0) << x << ", " << y;
                }
            }
        EXPECT_GT(drawn, 100u);
    }
}

/* Nearest samples at level 0 of layer 0 or 1 of an RGBA8 array, at the
 * normalized coordinates of the varying. */
const char *const fetch_layer_source[2] = { R"(#version 300 es
precision highp float;
uniform highp sampler2DArray t;
in vec4 c;
out vec4 o;
void main() { o = textureLod(t, vec3(c.xy, 0.0), 0.0); }
)",
                                            R"(#version 300 es
precision highp float;
uniform highp sampler2DArray t;
in vec4 c;
out vec4 o;
void main() { o = textureLod(t, vec3(c.xy, 1.0), 0.0); }
)" };

/* A surface of the compressed framebuffer layout for the 32 x 32 target,
 * one per layer in an allocation of its own: the header plane (zeroed, as
 * the driver creates it) then the body plane, at the sizes the target
 * needs; the rest of the allocation is guard bytes. */
class sim_compressed : public sim_shading {
public:
    enum : uint32_t { TEXTURE = 12288, LAYER_BYTES = 0x12000, BODY = 0x1000, SURFACE_PAGES = 40 };
    struct shape {
        const char *name;
        bool wide, tiled;
        uint32_t header_row;   /* bytes */
        uint32_t header_bytes; /* of the plane */
        uint32_t body_bytes;
    };
    uint64_t surface = 0;
    void SetUp() override
    {
        sim_shading::SetUp();
        surface = alloc(SURFACE_PAGES);
    }
    uint64_t header(uint32_t layer) const { return surface + layer * LAYER_BYTES; }
    uint64_t body(uint32_t layer) const { return header(layer) + BODY; }
    void clear_surfaces(const shape &s)
    {
        std::vector<uint8_t> bytes(SURFACE_PAGES * 4096, GUARD);
        for (uint32_t l = 0; l < 2; ++l)
            memset(bytes.data() + l * LAYER_BYTES, 0, s.header_bytes);
        ASSERT_EQ(zuno_sim_gpu_write(surface, bytes.data(), bytes.size()), 0);
    }
    /* The fan's jobs writing render target 0 into layer `layer` (layout
     * code 12, 13 with tiled headers); the header row stride field counts
     * eighths of a header (of a group of them with tiled headers). */
    void write_compressed_jobs(const compiled &s, const shape &c, uint32_t layer, uint32_t header_row_field = ~0u)
    {
        write_jobs(s, opaque);
        const uint32_t group = c.tiled ? 64 : 1;
        page[FBD + 128 + 5] = c.tiled ? 13 : 12;
        at(FBD + 128 + 16, header(layer));
        at(FBD + 128 + 24, header_row_field != ~0u ? header_row_field : c.header_row * 8 / (group * 16));
        at(FBD + 128 + 28, uint32_t(c.wide) << 19 | 1u << 20);
        at(FBD + 128 + 32, body(layer));
        at(FBD + 128 + 40, 0u);
        ASSERT_EQ(zuno_sim_gpu_write(base, page.data(), page.size()), 0);
    }
    /* Draws a square over the whole target sampling layer `layer` of the
     * compressed array, the two layers' entries in the texture
     * descriptor, `layout` its layout code. */
    std::vector<uint8_t> fetch(const shape &c, uint32_t layer, uint32_t layout = 12,
                               uint32_t fragment_code = BASE_JD_EVENT_DONE)
    {
        const compiled &s = shader(fetch_layer_source[layer]);
        EXPECT_TRUE(s.error.empty()) << s.error;
        write_jobs(s, opaque);
        /* The square's corners, the varying their normalized coordinates. */
        const float corners[4][2] = { { 0, 0 }, { 32, 0 }, { 32, 32 }, { 0, 32 } };
        for (uint32_t v = 0; v < 4; ++v) {
            memcpy(page.data() + POSITIONS + 16 * v, corners[v], 8);
            at(POSITIONS + 16 * v + 12, 1.0f);
            const float coordinates[4] = { corners[v][0] / 32, corners[v][1] / 32, 0, 0 };
            memcpy(page.data() + COLOURS + 16 * v, coordinates, sizeof(coordinates));
        }
        at(TILER + 128 + 32, base + TEXTURE);
        at(TILER + 128 + 40, base + TEXTURE + 64);
        at(TEXTURE, 34u | 0xBB000u << 10);
        at(TEXTURE + 4, 31u | 31u << 16);
        at(TEXTURE + 8, uint16_t(0x688 | layout << 12));
        at(TEXTURE + 16, base + TEXTURE + 128);
        page[TEXTURE + 24] = 1;
        const uint8_t sampler[4] = { 1, 0x99, 9, 0x1B };
        memcpy(page.data() + TEXTURE + 64, sampler, sizeof(sampler));
        for (uint32_t l = 0; l < 2; ++l) {
            /* The header address with wide blocks in bit 2, tiled headers
             * in bit 3, the room valid (4) and the body inside (5). */
            const uint64_t word = header(l) | uint64_t(c.wide) << 2 | uint64_t(c.tiled) << 3 | 3u << 4;
            at(TEXTURE + 128 + 16 * l, word);
            at(TEXTURE + 128 + 16 * l + 8, c.header_row);
            at(TEXTURE + 128 + 16 * l + 12, SURFACE_PAGES * 4096u - l * LAYER_BYTES);
        }
        EXPECT_EQ(zuno_sim_gpu_write(base, page.data(), page.size()), 0);
        return draw(fragment_code);
    }
    /* Whether the bytes of each layer's surface outside its planes are
     * still guard bytes. */
    void expect_planes_kept(const shape &c)
    {
        std::vector<uint8_t> bytes(SURFACE_PAGES * 4096);
        ASSERT_EQ(zuno_sim_gpu_read(surface, bytes.data(), bytes.size()), 0);
        for (uint32_t l = 0; l < 2; ++l) {
            const uint8_t *h = bytes.data() + l * LAYER_BYTES;
            EXPECT_EQ(std::count(h + c.header_bytes, h + BODY, GUARD), int(BODY - c.header_bytes)) << "layer " << l;
            EXPECT_EQ(std::count(h + BODY + c.body_bytes, h + LAYER_BYTES, GUARD), int(LAYER_BYTES - BODY - c.body_bytes))
                << "layer " << l;
        }
    }
};

/* 32 x 32 RGBA8: 2 x 2 superblocks of 16 x 16, 1 x 4 wide ones, or one
 * group of 8 x 8 superblocks (64 KiB of body) with tiled headers. */
const sim_compressed::shape compressed_shapes[] = {
    { "16 x 16 blocks", false, false, 32, 64, 4096 },
    { "32 x 8 blocks", true, false, 16, 64, 4096 },
    { "16 x 16 blocks, tiled headers", false, true, 1024, 1024, 65536 },
    { "32 x 8 blocks, tiled headers", true, true, 1024, 1024, 65536 },
};

TEST_F(sim_compressed, shaded_targets_read_back_through_the_texture_unit)
{
    /* The varying fan (blocks of many colours), or the clear alone (solid
     * blocks), written into layer 0 or 1 is what a fetch of that layer
     * reads, every pixel exact against the same frame written linearly;
     * the other layer, its headers as created, reads zero. The writes stay
     * inside the planes. */
    const compiled &fan_shader = shader(varying_source), none{};
    ASSERT_TRUE(fan_shader.error.empty()) << fan_shader.error;
    for (const compiled *s : { &fan_shader, &none }) {
        write_jobs(*s, opaque);
        const std::vector<uint8_t> linear = draw();
        for (const shape &c : compressed_shapes)
            for (uint32_t layer = 0; layer < 2; ++layer) {
                SCOPED_TRACE(testing::Message() << c.name << ", layer " << layer << (s == &none ? ", clear" : ""));
                clear_surfaces(c);
                zuno_sim_reset();
                write_compressed_jobs(*s, c, layer);
                std::vector<uint8_t> untouched = draw();
                EXPECT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_FRAGMENT).modelled, 1u);
                EXPECT_EQ(std::count(untouched.begin(), untouched.end(), GUARD), int(untouched.size()));
                expect_planes_kept(c);
                EXPECT_EQ(fetch(c, layer), linear);
                EXPECT_EQ(fetch(c, 1 - layer), std::vector<uint8_t>(linear.size(), 0));
                EXPECT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_FRAGMENT).modelled, 3u);
            }
    }
}

TEST_F(sim_compressed, a_target_outside_its_planes_faults_with_nothing_written)
{
    /* Header rows that overlap (a row stride of less than one row of
     * superblocks), a body past the end of the allocation: the fragment
     * job faults and the planes keep what they held. */
    const compiled &s = shader(varying_source);
    ASSERT_TRUE(s.error.empty()) << s.error;
    const shape &c = compressed_shapes[0];
    for (const bool overlapping : { true, false }) {
        SCOPED_TRACE(overlapping ? "overlapping rows" : "a body past the allocation");
        clear_surfaces(c);
        write_compressed_jobs(s, c, 1, overlapping ? 8 : ~0u);
        if (!overlapping) {
            const uint64_t past = surface + SURFACE_PAGES * 4096 - 1024;
            ASSERT_EQ(zuno_sim_gpu_write(base + FBD + 128 + 32, &past, sizeof(past)), 0);
        }
        EXPECT_EQ(run(TILER, 0x10), uint32_t(BASE_JD_EVENT_DONE));
        EXPECT_EQ(run(FRAGMENT, 0x1), uint32_t(ZUNO_SIM_CODE_JOB_FAULT));
        std::vector<uint8_t> bytes(SURFACE_PAGES * 4096);
        ASSERT_EQ(zuno_sim_gpu_read(surface, bytes.data(), bytes.size()), 0);
        const uint8_t *h = bytes.data() + LAYER_BYTES;
        EXPECT_EQ(std::count(h, h + c.header_bytes, 0), int(c.header_bytes));
        const uint8_t *end = bytes.data() + bytes.size();
        EXPECT_EQ(std::count(h + c.header_bytes, end, GUARD),
                  int(bytes.size() - LAYER_BYTES - c.header_bytes));
    }
}

TEST_F(sim_compressed, shading_left_unrun_counts_its_own_reason)
{
    /* A fragment job its shading left unrun counts the reason of what
     * stopped it, not the last one set before shading: a texture of a
     * layout the texture unit does not read, code the interpreter does not
     * run. Nothing is written in each. */
    const compiled &store = shader(store_source);
    ASSERT_TRUE(store.error.empty()) << store.error;
    const shape &c = compressed_shapes[0];
    struct row {
        const char *name;
        uint32_t reason;
    };
    const row rows[] = {
        { "a texture of layout code 6", ZUNO_SIM_REASON_LAYOUT },
        { "a memory store in a fragment shader", ZUNO_SIM_REASON_INSTRUCTION },
    };
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
        SCOPED_TRACE(rows[i].name);
        zuno_sim_reset();
        clear_surfaces(c);
        std::vector<uint8_t> got;
        if (i == 0) {
            got = fetch(c, 0, 6, ZUNO_SIM_CODE_JOB_FAULT);
        } else {
            write_jobs(store, opaque);
            got = draw(ZUNO_SIM_CODE_INVALID_ENC);
        }
        EXPECT_EQ(std::count(got.begin(), got.end(), GUARD), int(got.size()));
        uint64_t reasons[ZUNO_SIM_REASON_COUNT] = {};
        zuno_sim_get_unmodelled_reasons(fd, reasons, ZUNO_SIM_REASON_COUNT);
        char why[256] = "";
        zuno_sim_last_clause_message(why, sizeof(why));
        for (uint32_t r = 0; r < ZUNO_SIM_REASON_COUNT; ++r)
            EXPECT_EQ(reasons[r], r == rows[i].reason ? 1u : 0u) << "reason " << r << "; " << why;
    }
}


/* A colour varying times a texel of a 4 x 4 RGBA8 image at a second
 * varying. Compiled for kq5, and as kq4's per-fragment variant (0x800,
 * whose varyings are read at the centre, kq4's home position), both
 * messages become preloads (the varying-texture read of t and the load of
 * c, which the varying unit runs before the thread starts); compiled for
 * kq2, which has no message preloads, the code sends them itself. Each
 * drawn on its own GPU gives the same pixels, and so does the read marked
 * skippable; the preloaded code drawn without its descriptors does not. */
TEST_F(sim_shading, message_preloads_give_the_pixels_the_messages_give)
{
    static const char source[] = R"(#version 300 es
precision highp float;
uniform highp sampler2D s;
in vec4 c;
in vec2 t;
out vec4 o;
void main() { o = c * texture(s, t); }
)";
    const compiled sent = compile_fragment(source, 0x0e0000);
    ASSERT_TRUE(sent.error.empty()) << sent.error;
    EXPECT_EQ(sent.messages[0] | sent.messages[1], 0u);

    enum : uint32_t { TEXTURE = 12288, SAMPLER = TEXTURE + 64, ENTRY = TEXTURE + 96, TEXELS = TEXTURE + 128 };
    auto draw_on = [&](const compiled &s, uint32_t product, bool descriptors, std::vector<uint8_t> *got,
                       uint16_t texture_bits = 0) {
        zuno_sim_reset();
        zuno_sim_set_property(1, product);
        write_jobs(s, opaque, 0x0F, 1.0f, /*two_varyings=*/true);
        if (!descriptors) {
            at(STATE + 60, uint16_t(0));
            at(STATE + 62, uint16_t(0));
        }
        at(STATE + 60, uint16_t(page[STATE + 60] | page[STATE + 61] << 8 | texture_bits));
        at(TILER + 128 + 32, base + TEXTURE);
        at(TILER + 128 + 40, base + SAMPLER);
        at(TEXTURE, 34u | 0xBB000u << 10);
        at(TEXTURE + 4, 3u | 3u << 16);
        at(TEXTURE + 8, uint16_t(0x688 | 2u << 12));
        at(TEXTURE + 16, base + ENTRY);
        at(ENTRY, base + TEXELS);
        at(ENTRY + 8, 16u);
        at(ENTRY + 12, 64u);
        const uint8_t sampler[4] = { 1, 0x99, 9, 0x1B }; /* clamp to edge, normalized, nearest */
        memcpy(page.data() + SAMPLER, sampler, sizeof(sampler));
        for (uint32_t i = 0; i < 16; ++i) {
            const uint8_t texel[4] = { uint8_t(40 + 50 * (i % 4)), uint8_t(30 + 60 * (i / 4)), uint8_t(250 - 15 * i),
                                       255 };
            memcpy(page.data() + TEXELS + 4 * i, texel, 4);
        }
        ASSERT_EQ(zuno_sim_gpu_write(base, page.data(), page.size()), 0);
        draw_modelled(got);
    };
    std::vector<uint8_t> with_messages;
    ASSERT_NO_FATAL_FAILURE(draw_on(sent, 0x6001, true, &with_messages));
    /* Every pixel the fan covers is drawn, from several texels. */
    std::set<uint32_t> colours;
    EXPECT_GT(check_fan(with_messages,
                        [&](const uint8_t *px, const double *) {
                            uint32_t v;
                            memcpy(&v, px, 4);
                            colours.insert(v);
                            return v != CLEAR;
                        }),
              100u);
    EXPECT_GT(colours.size(), 8u);
    const struct {
        const char *name;
        uint32_t hw_rev, variant, product;
    } gpus[] = { { "kq5", 0x0f0000, 0, 0x7001 }, { "kq4, per fragment", 0, 0x800, 0x7003 } };
    for (const auto &gpu : gpus) {
        SCOPED_TRACE(gpu.name);
        const compiled preloaded = compile_fragment(source, gpu.hw_rev, gpu.variant);
        ASSERT_TRUE(preloaded.error.empty()) << preloaded.error;
        /* The read of varying 0 (t) with image 0 at the computed level
         * into four floats; the load of varying 1 (c) as four floats. */
        EXPECT_EQ(preloaded.messages[0], 0x0002u);
        EXPECT_EQ(preloaded.messages[1], 0x1811u);
        std::vector<uint8_t> with_preloads, without_descriptors;
        ASSERT_NO_FATAL_FAILURE(draw_on(preloaded, gpu.product, true, &with_preloads));
        ASSERT_NO_FATAL_FAILURE(draw_on(preloaded, gpu.product, false, &without_descriptors));
        uint32_t differ = 0;
        for (uint32_t i = 0; i < 32 * 32; ++i)
            differ += memcmp(&with_preloads[4 * i], &with_messages[4 * i], 4) != 0;
        EXPECT_EQ(differ, 0u);
        EXPECT_NE(without_descriptors, with_messages);
        /* A read that may be skipped on lanes that are not live (bit 14)
         * gives the same pixels: only live lanes' results are used. */
        std::vector<uint8_t> skippable;
        ASSERT_NO_FATAL_FAILURE(draw_on(preloaded, gpu.product, true, &skippable, 0x4000));
        EXPECT_EQ(skippable, with_preloads);
    }
}

/* The variant without the alpha test (variant word 0x1000) beside its
 * whole shader, the colour varying as the output (its alpha runs from
 * 0.25 to 1 over the fan): the variant holds no alpha test. With alpha to
 * coverage off both draw the same bytes; with it on the whole shader's
 * test takes the pixels whose alpha is below one half off the single
 * sample, and the variant (which the driver does not choose then) keeps
 * them. Compiled for kq4 and for kq2, each drawn on its own GPU. */
TEST_F(sim_shading, the_variant_without_the_alpha_test_draws_what_its_shader_draws)
{
    static const char source[] = R"(#version 300 es
precision highp float;
in vec4 c;
out vec4 o;
void main() { o = c * vec4(0.5, 1.0, 1.0, 1.0); }
)";
    const struct {
        const char *name;
        uint32_t hw_rev, product;
    } gpus[] = { { "kq4", 0, 0x7003 }, { "kq2", 0x0e0000, 0x6001 } };
    for (const auto &gpu : gpus) {
        SCOPED_TRACE(gpu.name);
        const compiled whole = compile_fragment(source, gpu.hw_rev), variant = compile_fragment(source, gpu.hw_rev, 0x1000);
        ASSERT_TRUE(whole.error.empty()) << whole.error;
        ASSERT_TRUE(variant.error.empty()) << variant.error;
        EXPECT_EQ(variant.variant & 0x3FFFu, 0x1000u);
        EXPECT_TRUE(sim_holds_opcode(whole.code, "ADD_ATEST"));
        EXPECT_FALSE(sim_holds_opcode(variant.code, "ADD_ATEST"));
        auto draw_with = [&](const compiled &s, bool alpha_to_coverage, std::vector<uint8_t> *got) {
            zuno_sim_reset();
            zuno_sim_set_property(1, gpu.product);
            write_jobs(s, opaque);
            if (alpha_to_coverage)
                page[STATE + 38] |= 2u;
            ASSERT_EQ(zuno_sim_gpu_write(base, page.data(), page.size()), 0);
            draw_modelled(got);
        };
        for (const bool on : { false, true }) {
            SCOPED_TRACE(on ? "alpha to coverage" : "no alpha to coverage");
            std::vector<uint8_t> by_whole, by_variant;
            ASSERT_NO_FATAL_FAILURE(draw_with(whole, on, &by_whole));
            ASSERT_NO_FATAL_FAILURE(draw_with(variant, on, &by_variant));
            /* The variant draws every pixel of the fan, the reference colour. */
            EXPECT_GT(check_fan(by_variant,
                                [](const uint8_t *px, const double *c) {
                                    const double want[4] = { c[0] * 0.5, c[1], c[2], c[3] };
                                    for (int k = 0; k < 4; ++k)
                                        if (abs(int(px[k]) - int(unorm8(want[k]))) > 1)
                                            return false;
                                    return true;
                                }),
                      700u);
            uint32_t kept = 0, differ = 0;
            for (uint32_t y = 0; y < 32; ++y)
                for (uint32_t x = 0; x < 32; ++x) {
                    const uint8_t *w = &by_whole[4 * (32 * y + x)], *v = &by_variant[4 * (32 * y + x)];
                    double c[4];
                    const bool inside = reference(x, y, c);
                    /* Alphas within a step of one half may round either way. */
                    if (!on || !inside || fabs(c[3] - 0.5) < 0.01) {
                        differ += memcmp(w, v, 4) != 0 && !(on && inside);
                        continue;
                    }
                    if (c[3] > 0.5) {
                        differ += memcmp(w, v, 4) != 0;
                        ++kept;
                    } else {
                        uint32_t bits;
                        memcpy(&bits, w, 4);
                        differ += bits != CLEAR;
                    }
                }
            EXPECT_EQ(differ, 0u);
            if (on) {
                EXPECT_GT(kept, 100u) << "pixels of alpha above one half";
            }
        }
    }
}

/* A depth write takes its depth through the temporary of the tuple
 * before, which the simulator reads when the write issues: the compiled
 * depth-only program's varying load, then a hand-encoded clause that sums
 * c.x with itself in its first tuple and writes that depth from the FMA
 * temporary in its second, the coverage from R60. Depth LESS against a
 * clear of 0.5: the occlusion counter (from 5) counts the samples with
 * c.x below 0.25. */
TEST_F(sim_shading, depth_writes_read_a_computed_depth_through_a_temporary)
{
    using namespace llvm;
    enum : uint32_t { COUNTER = 1536 };
    const compiled &d = shader(R"(#version 300 es
precision highp float;
in vec4 c;
void main() { gl_FragDepth = c.x * 0.5 + 0.25; }
)");
    ASSERT_TRUE(d.error.empty()) << d.error;
    /* The compiled program: its varying load's clause, the clause that
     * reads c.x (its first tuple's FMA source 0) and the depth write's. */
    std::vector<std::pair<size_t, zuno_sim_clause>> clauses;
    for (size_t at = 0; at + 16 <= d.code.size();) {
        zuno_sim_clause c;
        std::string e;
        ASSERT_TRUE(zuno_sim_decode_clause(d.code.data() + at, d.code.size() - at, c, e)) << e;
        if (!c.tuple_count)
            break;
        clauses.push_back({ at, c });
        at += 16 * size_t(c.quadwords);
    }
    ASSERT_EQ(clauses.size(), 3u);
    const zuno_sim_clause &reader = clauses[1].second;
    const zuno_sim_source x =
        zuno_sim_resolve_source(reader, 0, 0, zuno_sim_selector(reader.tuples[0].fma_word, 0));
    ASSERT_EQ(x.kind, 0u);
    /* The depth write's header with the reader's waits (bits 24-31). */
    const uint64_t header = clauses[2].second.header | (reader.header & 0xFFull << 24);
    auto reg = [](unsigned n) { return EmitterHarness::reg(Kestrin::R0 + n); };
    auto imm = [](int64_t v) { return EmitterHarness::imm(v); };
    const MCInst none;
    for (const bool through : { true, false })
        for (const int strict : { 1, 0 }) {
            SCOPED_TRACE(std::string(through ? "through the temporary" : "from the file") +
                         (strict ? " strict" : " relaxed"));
            EmitterHarness enc;
            std::string errors;
            /* The compiled depth write, its depth taken from the sum. */
            KestrinMCClause written;
            ASSERT_TRUE(kestrin_rebuild_clause(*enc.TM->getMCInstrInfo(), clauses[2].second, written, errors))
                << errors;
            MCInst emit = written.Tuples[0].Add.Inst;
            ASSERT_EQ(emit.getOpcode(), unsigned(Kestrin::ADD_ZS_EMIT));
            emit.getOperand(1) = through ? EmitterHarness::reg(Kestrin::T0) : reg(9);
            /* The sum writes R9 and, through the temporary, names T0 (its
             * modifier list's low nibble); reading the file, the write
             * reads R9 a tuple later. */
            const std::string clause = sim_clause(
                enc, header, true,
                { { EmitterHarness::inst(Kestrin::FMA_FADD_f32,
                                         { reg(9), reg(x.reg), imm(0), reg(x.reg), imm(0), imm(through ? 1 : 0) }),
                    none },
                  { none, through ? emit : none },
                  { none, through ? none : emit } },
                &errors);
            ASSERT_FALSE(clause.empty()) << errors;
            compiled own = d;
            own.code.assign(d.code.begin(), d.code.begin() + clauses[1].first);
            own.code.insert(own.code.end(), clause.begin(), clause.end());
            own.code.resize(own.code.size() + 64, 0);
            zuno_sim_reset();
            zuno_sim_set_strict_timing(strict);
            write_jobs(own, opaque, 0x09, 0.5f);
            page[TILER + 128] |= 1u << 3;
            at(TILER + 128 + 104, base + COUNTER);
            at(COUNTER, uint64_t(5));
            ASSERT_EQ(zuno_sim_gpu_write(base, page.data(), page.size()), 0);
            std::vector<uint8_t> got;
            ASSERT_NO_FATAL_FAILURE(draw_modelled(&got));
            uint64_t counted = 0;
            ASSERT_EQ(zuno_sim_gpu_read(base + COUNTER, &counted, 8), 0);
            uint64_t below = 0, near = 0;
            for (uint32_t y = 0; y < 32; ++y)
                for (uint32_t px = 0; px < 32; ++px) {
                    double c[4];
                    if (!reference(px, y, c))
                        continue;
                    if (fabs(c[0] - 0.25) < 1e-3)
                        ++near;
                    else
                        below += c[0] < 0.25;
                }
            EXPECT_GE(counted, 5 + below);
            EXPECT_LE(counted, 5 + below + near);
            EXPECT_GT(below, 50u);
        }
    zuno_sim_set_strict_timing(1);
}
