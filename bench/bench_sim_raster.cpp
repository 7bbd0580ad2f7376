/* The simulated GPU's graphics model: a 256 x 256 frame of 2,000
 * flat-shaded triangles (a GLSL ES 3.00 fragment shader reading a flat
 * colour, compiled by the project's compiler and run for every fragment
 * through the clause interpreter), as a tiler job and a fragment job built
 * here in the GPU's descriptor formats, beside a plain C scanline fill of
 * the same triangles in the same run. Read the ratio (the model must stay
 * fast enough for tests: 50x at most). */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <vector>

#include "bench/bench_ratio.h"
#include "platform/sim/tests/sim_compile_fragment.h"
#include "platform/sim/zuno_sim.h"

namespace {

constexpr uint32_t SIZE = 256, TRIANGLES = 2000, VERTICES = 3 * TRIANGLES;

/* Window x, y, depth, 1 / w and the colour of each vertex; the last
 * vertex of a triangle provokes its flat colour. */
struct vertex {
    float p[4];
    float c[4];
};

const std::vector<vertex> &scene()
{
    static std::vector<vertex> v;
    if (!v.empty())
        return v;
    std::mt19937 rng(181);
    std::uniform_real_distribution<float> at(0.0f, float(SIZE)), step(-24.0f, 24.0f), unit(0.0f, 1.0f);
    for (uint32_t t = 0; t < TRIANGLES; ++t) {
        const float x = at(rng), y = at(rng);
        const float c[4] = { unit(rng), unit(rng), unit(rng), 1.0f };
        for (uint32_t k = 0; k < 3; ++k) {
            vertex e = { { std::clamp(x + step(rng), 0.0f, float(SIZE)), std::clamp(y + step(rng), 0.0f, float(SIZE)),
                           0.5f, 1.0f },
                         { c[0], c[1], c[2], c[3] } };
            v.push_back(e);
        }
    }
    return v;
}

using sim_fragment::compiled;

compiled compile_flat_shader()
{
    return sim_fragment::compile_fragment("#version 300 es\nprecision highp float;\nflat in vec4 c;\nout vec4 o;\n"
                                          "void main() { o = c; }\n");
}

/* The simulated device with the frame's jobs written into its memory. */
struct device {
    enum : uint32_t {
        TILER = 0, VIEWPORT = 512, STATE = 1024, FRAGMENT = 2048, FBD = 2304, VARYINGS = 3328,
        VARYING_BUFFERS = 3392, CODE = 4096, POSITIONS = 16384, COLOURS = POSITIONS + 16 * VERTICES,
        TARGET = COLOURS + 16 * VERTICES, CONTEXT = TARGET + 4 * SIZE * SIZE, BYTES = CONTEXT + 4096,
    };
    const base_platform_ops *ops = zuno_sim_ops();
    int fd = -1;
    uint64_t base = 0;
    uint8_t number = 1;

    template <typename T> static void put(std::vector<uint8_t> &page, uint32_t off, T v)
    {
        memcpy(page.data() + off, &v, sizeof(v));
    }
    bool open(const compiled &shader)
    {
        zuno_sim_reset();
        fd = ops->open("/dev/zuno0", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        base_kernel_mem_alloc a = {};
        a.in.va_pages = a.in.commit_pages = (BYTES + 4095) / 4096;
        a.in.flags = 0xf;
        if (fd < 0 || ops->ioctl(fd, BASE_IOCTL_MEM_ALLOC, &a) != 0 || shader.code.size() > POSITIONS - CODE)
            return false;
        base = a.out.gpu_va;
        std::vector<uint8_t> page(BYTES, 0);
        /* The tiler job: GL_TRIANGLES over the position buffer. */
        page[TILER + 16] = 15;
        put(page, TILER + 32, 3u);
        put(page, TILER + 36, 32u << 22 | 2u << 28);
        page[TILER + 40] = 8;
        put(page, TILER + 52, VERTICES - 1);
        put(page, TILER + 64, 1.0f);
        put(page, TILER + 72, base + CONTEXT);
        const uint32_t dcd = TILER + 128;
        page[dcd] = 0x3;
        put(page, dcd + 16, base + POSITIONS);
        put(page, dcd + 56, base + STATE);
        put(page, dcd + 80, base + VARYING_BUFFERS);
        put(page, dcd + 88, base + VARYINGS);
        put(page, dcd + 96, base + VIEWPORT);
        const float viewport[6] = { 0, 0, float(SIZE), float(SIZE), 0.0f, 1.0f };
        memcpy(page.data() + VIEWPORT, viewport, sizeof(viewport));
        const uint16_t scissor[4] = { 0, 0, SIZE - 1, SIZE - 1 };
        memcpy(page.data() + VIEWPORT + 24, scissor, sizeof(scissor));
        const std::vector<vertex> &v = scene();
        for (uint32_t i = 0; i < VERTICES; ++i) {
            memcpy(page.data() + POSITIONS + 16 * i, v[i].p, 16);
            memcpy(page.data() + COLOURS + 16 * i, v[i].c, 16);
        }
        /* One vec4 varying of four f32 components. */
        put(page, VARYINGS, 0u | ((191u << 12) << 10));
        put(page, VARYING_BUFFERS + 0, (base + COLOURS) | 1u);
        put(page, VARYING_BUFFERS + 8, 16u);
        put(page, VARYING_BUFFERS + 12, 16u * VERTICES);
        /* The renderer state: the shader, depth always without writes, an
         * opaque blend descriptor of four components. */
        put(page, STATE, base + CODE);
        page[STATE + 35] = 0x07;
        put(page, STATE + 48, shader.preload);
        const uint32_t opaque[4] = { 1u << 9, 0xF0122122u, 0x19u, 0x0349D000u }, off[4] = { 0, 0, 3, 0 };
        memcpy(page.data() + STATE + 64, opaque, 16);
        memcpy(page.data() + STATE + 80, off, 16);
        memcpy(page.data() + CODE, shader.code.data(), shader.code.size());
        /* The fragment job and its framebuffer: one linear RGBA8 target. */
        page[FRAGMENT + 16] = 19;
        put(page, FRAGMENT + 36, uint16_t((SIZE - 1) / 16));
        put(page, FRAGMENT + 38, uint16_t((SIZE - 1) / 16));
        put(page, FRAGMENT + 40, (base + FBD) | 1u);
        put(page, FBD + 32, uint16_t(SIZE - 1));
        put(page, FBD + 34, uint16_t(SIZE - 1));
        put(page, FBD + 52, 1.0f);
        put(page, FBD + 56, base + CONTEXT);
        page[FBD + 128 + 3] = 1 << 2;
        page[FBD + 128 + 4] = 19 << 3 | 1;
        page[FBD + 128 + 5] = 2;
        put(page, FBD + 128 + 6, uint16_t(0x688));
        put(page, FBD + 128 + 32, base + TARGET);
        put(page, FBD + 128 + 40, int32_t(SIZE * 4));
        put(page, FBD + 128 + 48, 0u);
        return zuno_sim_gpu_write(base, page.data(), page.size()) == 0;
    }
    bool run(uint32_t offset, uint32_t requirements)
    {
        base_jd_atom a = {};
        a.atom_number = number;
        a.jc = base + offset;
        a.core_req = requirements;
        a.udata[1] = number++;
        base_kernel_job_submit s = { (uint64_t)(uintptr_t)&a, 1, sizeof(a) };
        base_jd_event ev = {};
        return ops->ioctl(fd, BASE_IOCTL_JOB_SUBMIT, &s) == 0 &&
               ops->read(fd, &ev, sizeof(ev)) == (ssize_t)sizeof(ev) && ev.event_code == BASE_JD_EVENT_DONE;
    }
    ~device()
    {
        if (fd >= 0)
            ops->close(fd);
    }
};

/* The peer: each triangle filled row by row between its edges at pixel
 * centres, in its flat colour. */
void scanline_fill(const std::vector<vertex> &v, uint32_t *pixels)
{
    for (uint32_t t = 0; t < TRIANGLES; ++t) {
        const vertex *p = &v[3 * t];
        uint32_t colour = 0;
        for (uint32_t k = 0; k < 4; ++k)
            colour |= uint32_t(lrintf(p[2].c[k] * 255.0f)) << (8 * k);
        const float y0 = std::min({ p[0].p[1], p[1].p[1], p[2].p[1] });
        const float y1 = std::max({ p[0].p[1], p[1].p[1], p[2].p[1] });
        for (int32_t y = std::max(0, int32_t(ceilf(y0 - 0.5f))); y <= std::min(int32_t(SIZE) - 1, int32_t(y1 - 0.5f));
             ++y) {
            const float cy = float(y) + 0.5f;
            float lo = float(SIZE), hi = -1.0f;
            for (uint32_t e = 0; e < 3; ++e) {
                const float *a = p[e].p, *b = p[(e + 1) % 3].p;
                if ((a[1] <= cy) == (b[1] <= cy))
                    continue;
                const float x = a[0] + (cy - a[1]) * (b[0] - a[0]) / (b[1] - a[1]);
                lo = std::min(lo, x);
                hi = std::max(hi, x);
            }
            const int32_t xa = std::max(0, int32_t(ceilf(lo - 0.5f)));
            const int32_t xb = std::min(int32_t(SIZE) - 1, int32_t(ceilf(hi - 0.5f)) - 1);
            for (int32_t x = xa; x <= xb; ++x)
                pixels[y * SIZE + x] = colour;
        }
    }
}

void BM_sim_raster_frame(benchmark::State &state)
{
    static const compiled shader = compile_flat_shader();
    device dev;
    if (shader.code.empty() || !dev.open(shader)) {
        state.SkipWithError("the shader or the device could not be set up");
        return;
    }
    for (auto _ : state) {
        if (!dev.run(device::TILER, 0x10) || !dev.run(device::FRAGMENT, 0x1)) {
            state.SkipWithError("a job did not run");
            return;
        }
    }
    /* The frame must be drawn: most pixels hold a triangle's colour. */
    std::vector<uint32_t> pixels(SIZE * SIZE);
    zuno_sim_gpu_read(dev.base + device::TARGET, pixels.data(), 4 * pixels.size());
    const size_t drawn = size_t(std::count_if(pixels.begin(), pixels.end(), [](uint32_t p) { return p != 0; }));
    if (zuno_sim_get_job_counts(dev.fd, ZUNO_SIM_JOB_FRAGMENT).unmodelled != 0 || drawn < SIZE * SIZE / 2)
        state.SkipWithError("the fragment job was not modelled or drew too little");
    state.counters["drawn"] = double(drawn);
}

void BM_c_scanline_frame(benchmark::State &state)
{
    const std::vector<vertex> &v = scene();
    std::vector<uint32_t> pixels(SIZE * SIZE);
    for (auto _ : state) {
        scanline_fill(v, pixels.data());
        benchmark::DoNotOptimize(pixels.data());
        benchmark::ClobberMemory();
    }
}

} // namespace

BENCHMARK(BM_sim_raster_frame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_c_scanline_frame)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    return bench_ratio_run(
        argc, argv,
        [](const std::string &name) {
            return name == "BM_sim_raster_frame" ? std::string("BM_c_scanline_frame") : std::string();
        },
        "the model over the C scanline fill (at most 50)", 24, 8);
}
