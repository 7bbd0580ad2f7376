/* Texture uploads, the hot path of every streaming application.
 * glTexSubImage2D of a whole 1024x1024 RGBA8 image into an idle texture,
 * tiled and linear, and glTexSubImage3D of all 16 layers of a 256x256
 * tiled RGBA8 2D array, each beside memcpy of the same 4 MiB; RGB8 texels
 * uploaded into an RGBA8 image beside a plain C loop expanding them.
 * Texture preparation, which every draw runs: 16 bound units with nothing
 * changed (and after a change) beside a loop handing over 16 cached
 * descriptor pointers and entering them in a read list; with a sampler's
 * wrap mode changed, the rebuilt draw-state tables are counted.
 * glGenerateMipmap of a 1024x1024 RGBA8 texture, the time to return,
 * beside memcpy of its base level timed the same way (wall time, or the
 * thread's CPU time).
 * The report ends with the ratios. */
#include <benchmark/benchmark.h>

#include <string.h>

#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench_gles_context.h"
#include "bench_ratio.h"
#include "gles/src/zuno_gles_priv.h"

namespace {

constexpr uint32_t SIDE = 1024;
constexpr size_t RGBA_BYTES = (size_t)SIDE * SIDE * 4;
constexpr size_t RGB_BYTES = (size_t)SIDE * SIDE * 3;

template <typename F> void timed(benchmark::State &state, F body)
{
    const auto start = std::chrono::steady_clock::now();
    body();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

/* The calling thread's CPU time of `body`: what it spends itself, not the
 * time other threads (the simulated GPU on the back-end thread) take the
 * processor from it. */
template <typename F> void cpu_timed(benchmark::State &state, F body)
{
    timespec start, end;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    body();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    state.SetIterationTime((double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) * 1e-9);
}

/* memcpy of the 4 MiB base level, in wall time or (`cpu`) in the thread's
 * own CPU time: the peer of the rows timed that way, so that neither side
 * counts the time other processes take the processor from it. */
void copy_base_level(benchmark::State &state, bool cpu)
{
    std::vector<uint8_t> from(RGBA_BYTES, 1), to(RGBA_BYTES);
    const auto body = [&] {
        memcpy(to.data(), from.data(), RGBA_BYTES);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    };
    for (auto _ : state) {
        if (cpu)
            cpu_timed(state, body);
        else
            timed(state, body);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * RGBA_BYTES));
}
void BM_memcpy(benchmark::State &state)
{
    copy_base_level(state, false);
}
void BM_memcpy_cpu(benchmark::State &state)
{
    copy_base_level(state, true);
}
BENCHMARK(BM_memcpy)->UseManualTime();
BENCHMARK(BM_memcpy_cpu)->UseManualTime();

/* The obvious expansion of RGB8 texels into RGBA8 with opaque alpha. */
void BM_rgb_to_rgba_loop(benchmark::State &state)
{
    std::vector<uint8_t> from(RGB_BYTES, 3), to(RGBA_BYTES);
    for (auto _ : state) {
        timed(state, [&] {
            const uint8_t *s = from.data();
            uint8_t *d = to.data();
            for (size_t i = 0; i < (size_t)SIDE * SIDE; ++i, s += 3, d += 4) {
                d[0] = s[0];
                d[1] = s[1];
                d[2] = s[2];
                d[3] = 255;
            }
            benchmark::DoNotOptimize(to.data());
            benchmark::ClobberMemory();
        });
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * RGBA_BYTES));
}
BENCHMARK(BM_rgb_to_rgba_loop)->UseManualTime();

/* Arg 0: the layout of the texture's storage (1 tiled, 2 linear). */
void BM_gles_tex_sub_image(benchmark::State &state)
{
    bench_gles_context f;
    if (!f.ctx) {
        state.SkipWithError("no context");
        return;
    }
    glesp_texture_layout_override = (uint32_t)state.range(0);
    std::vector<uint8_t> data(RGBA_BYTES, 5);
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, SIDE, SIDE, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    for (auto _ : state)
        timed(state, [&] { glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, SIDE, SIDE, GL_RGBA, GL_UNSIGNED_BYTE, data.data()); });
    if (glGetError() != GL_NO_ERROR)
        state.SkipWithError("glTexSubImage2D failed");
    state.SetBytesProcessed((int64_t)(state.iterations() * RGBA_BYTES));
    glDeleteTextures(1, &name);
    glesp_texture_layout_override = 0;
}
BENCHMARK(BM_gles_tex_sub_image)->ArgName("layout")->Arg(1)->Arg(2)->UseManualTime();

/* 16 layers of 256x256 RGBA8 (the same 4 MiB) into an idle tiled 2D
 * array with immutable storage. */
void BM_gles_tex_sub_image_3d(benchmark::State &state)
{
    bench_gles_context f;
    if (!f.ctx) {
        state.SkipWithError("no context");
        return;
    }
    constexpr uint32_t LAYER = 256, LAYERS = 16;
    glesp_texture_layout_override = COBJ_LAYOUT_TILED;
    std::vector<uint8_t> data((size_t)LAYER * LAYER * LAYERS * 4, 5);
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D_ARRAY, name);
    glTexStorage3D(GL_TEXTURE_2D_ARRAY, 1, GL_RGBA8, LAYER, LAYER, LAYERS);
    for (auto _ : state)
        timed(state, [&] {
            glTexSubImage3D(GL_TEXTURE_2D_ARRAY, 0, 0, 0, 0, LAYER, LAYER, LAYERS, GL_RGBA, GL_UNSIGNED_BYTE,
                            data.data());
        });
    if (glGetError() != GL_NO_ERROR)
        state.SkipWithError("glTexSubImage3D failed");
    state.SetBytesProcessed((int64_t)(state.iterations() * data.size()));
    glDeleteTextures(1, &name);
    glesp_texture_layout_override = 0;
}
BENCHMARK(BM_gles_tex_sub_image_3d)->UseManualTime();

/* RGB8 client texels into an idle tiled RGBA8 image through the upload
 * engine (GL itself refuses RGB data for an RGBA8 texture; the engine's
 * other users, such as images shared with EGL, expand them). */
void BM_gles_upload_rgb_to_rgba(benchmark::State &state)
{
    bench_gles_context f;
    if (!f.ctx) {
        state.SkipWithError("no context");
        return;
    }
    std::vector<uint8_t> data(RGB_BYTES, 5);
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, SIDE, SIDE, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    gles_image_instance *image = gles_texture_bound(f.ctx, GLES_TEXTURE_2D)->images[0];
    uint32_t reason = 0;
    const gles_format_index rgb8 = gles_format_from_format_type(GL_RGB, GL_UNSIGNED_BYTE, 0, 1, &reason);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    for (auto _ : state) {
        timed(state, [&] {
            cmar_event *event = nullptr;
            cobj_surface_instance *written =
                gles_texture_write_region(f.ctx, image->fb.tmpl, 0, 0, 0, SIDE, SIDE, 1, image->fb.tracker, rgb8,
                                          data.data(), GLES_SOURCE_CLIENT, nullptr, &event);
            if (!written)
                state.SkipWithError("the upload failed");
            cobj_surface_instance_release(written);
        });
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * RGBA_BYTES));
    glDeleteTextures(1, &name);
}
BENCHMARK(BM_gles_upload_rgb_to_rgba)->UseManualTime();

constexpr uint32_t DRAW_UNITS = 16;

/* What preparing 16 unchanged units must at least do with cached
 * descriptors: compare each with the draw state's slot and enter the
 * texture in the draw's read list. */
void BM_descriptor_pointer_loop(benchmark::State &state)
{
    struct cached_descriptor {
        void *descriptor;
        void *surface;
        void *tracker;
    };
    struct read_entry {
        void *surface;
        void *tracker;
        uint32_t selector;
    };
    cached_descriptor cached[DRAW_UNITS];
    int storage[DRAW_UNITS * 3];
    for (uint32_t u = 0; u < DRAW_UNITS; ++u)
        cached[u] = { &storage[3 * u], &storage[3 * u + 1], &storage[3 * u + 2] };
    void *slots[DRAW_UNITS] = {};
    read_entry reads[DRAW_UNITS];
    for (auto _ : state) {
        benchmark::DoNotOptimize(cached);
        uint32_t count = 0;
        for (uint32_t u = 0; u < DRAW_UNITS; ++u) {
            const cached_descriptor &c = cached[u];
            if (slots[u] != c.descriptor)
                slots[u] = c.descriptor;
            if (count == 0 || reads[count - 1].surface != c.surface || reads[count - 1].tracker != c.tracker)
                reads[count++] = { c.surface, c.tracker, 1 };
        }
        benchmark::DoNotOptimize(slots);
        benchmark::DoNotOptimize(reads);
        benchmark::DoNotOptimize(count);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_descriptor_pointer_loop);

/* 16 units with a complete texture each and a sampler object at unit 0,
 * sampled by the fragment job. */
struct bench_draw_units {
    bench_gles_context f;
    GLuint names[DRAW_UNITS] = {};
    GLuint sampler = 0;
    gles_texture_sampler_entry entries[DRAW_UNITS];
    gles_texture_samplers samplers = {};
    gles_draw_request request;

    bench_draw_units()
    {
        if (!f.ctx)
            return;
        const uint8_t texels[16] = {};
        glGenTextures(DRAW_UNITS, names);
        for (uint32_t u = 0; u < DRAW_UNITS; ++u) {
            glActiveTexture(GL_TEXTURE0 + u);
            glBindTexture(GL_TEXTURE_2D, names[u]);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
            entries[u] = { (uint16_t)u, (uint8_t)GLES_TEXTURE_2D, 1 };
        }
        glGenSamplers(1, &sampler);
        glBindSampler(0, sampler);
        samplers.entries = entries;
        samplers.count = DRAW_UNITS;
        gles_draw_request_init(&request);
    }
    int prepare()
    {
        gles_draw_request_reset(&request);
        return gles_textures_prepare_samplers(f.ctx, &request, 0, &samplers);
    }
};

void BM_gles_textures_prepare_draw(benchmark::State &state)
{
    bench_draw_units d;
    if (!d.f.ctx || !d.prepare()) {
        state.SkipWithError("no context or the preparation failed");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(d.prepare());

    /* A wrap mode lives in the sampler's own record: the next draw rebuilds
     * the sampler tables and leaves the texture tables alone. */
    uint8_t *dirty = d.f.ctx->draw_state.stage_dirty;
    dirty[CSTATE_DIRTY_SAMPLERS] = dirty[CSTATE_DIRTY_TEXTURES] = 0;
    glSamplerParameteri(d.sampler, GL_TEXTURE_WRAP_S, GL_MIRRORED_REPEAT);
    d.prepare();
    state.counters["sampler_tables_rebuilt"] = dirty[CSTATE_DIRTY_SAMPLERS] != 0;
    state.counters["texture_tables_rebuilt"] = dirty[CSTATE_DIRTY_TEXTURES] != 0;
}
BENCHMARK(BM_gles_textures_prepare_draw);

/* The same draw after a change that makes every unit choose again. */
void BM_gles_textures_prepare_draw_changed(benchmark::State &state)
{
    bench_draw_units d;
    if (!d.f.ctx || !d.prepare()) {
        state.SkipWithError("no context or the preparation failed");
        return;
    }
    for (auto _ : state) {
        gles_texture_selection_changed(d.f.ctx);
        benchmark::DoNotOptimize(d.prepare());
    }
}
BENCHMARK(BM_gles_textures_prepare_draw_changed);

/* glGenerateMipmap of a 1024x1024 RGBA8 texture: the application thread's
 * time to return (it defines the levels and queues ten level jobs; the GPU
 * draws them afterwards, waited for outside the timing), beside memcpy of
 * the base level. The first row is the wall time, which includes the
 * simulated GPU taking the processor when the submission wakes the back-end
 * thread; the second the thread's own CPU time, read against the memcpy's
 * own CPU time (a wall-time peer swings with the load while a CPU-time row
 * does not). The CPU row also reports,
 * per call, the thread's user and system time, page faults and context
 * switches. Two more CPU rows tell where that time goes: "held" keeps the
 * simulated GPU from running while the call is timed (its atoms wait until
 * the call has returned), "evicted" writes 64 MiB between calls so that the
 * call starts with caches holding none of the driver's data. */
enum class mipmap_mode { wall, cpu, held, evicted };

struct thread_usage {
    timespec cpu;
    rusage use;
    void take()
    {
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
        getrusage(RUSAGE_THREAD, &use);
    }
};

double seconds(const timeval &t)
{
    return (double)t.tv_sec + (double)t.tv_usec * 1e-6;
}

void generate_mipmap(benchmark::State &state, mipmap_mode mode)
{
    bench_gles_context f;
    if (!f.ctx) {
        state.SkipWithError("no context");
        return;
    }
    std::vector<uint8_t> data(RGBA_BYTES, 7), junk(64u << 20);
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, SIDE, SIDE, 0, GL_RGBA, GL_UNSIGNED_BYTE, data.data());
    glGenerateMipmap(GL_TEXTURE_2D); /* the programs and the levels exist from here on */
    glFinish();
    double user = 0, sys = 0, faults = 0, vcsw = 0, ivcsw = 0;
    uint8_t fill = 0;
    for (auto _ : state) {
        if (mode == mipmap_mode::evicted) {
            memset(junk.data(), ++fill, junk.size());
            benchmark::ClobberMemory();
        }
        if (mode == mipmap_mode::held)
            zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
        if (mode == mipmap_mode::wall) {
            timed(state, [&] { glGenerateMipmap(GL_TEXTURE_2D); });
        } else {
            thread_usage a, b;
            a.take();
            glGenerateMipmap(GL_TEXTURE_2D);
            b.take();
            state.SetIterationTime((double)(b.cpu.tv_sec - a.cpu.tv_sec) +
                                   (double)(b.cpu.tv_nsec - a.cpu.tv_nsec) * 1e-9);
            user += seconds(b.use.ru_utime) - seconds(a.use.ru_utime);
            sys += seconds(b.use.ru_stime) - seconds(a.use.ru_stime);
            faults += (double)(b.use.ru_minflt - a.use.ru_minflt + b.use.ru_majflt - a.use.ru_majflt);
            vcsw += (double)(b.use.ru_nvcsw - a.use.ru_nvcsw);
            ivcsw += (double)(b.use.ru_nivcsw - a.use.ru_nivcsw);
        }
        if (mode == mipmap_mode::held) {
            zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
            /* Atoms handed over from here on run at once; release those
             * that came in while the call was timed. */
            while (zuno_sim_atoms_in_flight(f.cctx->base.fd))
                zuno_sim_release_all(f.cctx->base.fd);
        }
        glFinish();
    }
    if (mode != mipmap_mode::wall) {
        const double n = (double)state.iterations();
        state.counters["user_us"] = user * 1e6 / n;
        state.counters["sys_us"] = sys * 1e6 / n;
        state.counters["faults"] = faults / n;
        state.counters["vcsw"] = vcsw / n;
        state.counters["ivcsw"] = ivcsw / n;
    }
    if (glGetError() != GL_NO_ERROR)
        state.SkipWithError("glGenerateMipmap failed");
    glDeleteTextures(1, &name);
}
void BM_gles_generate_mipmap(benchmark::State &state)
{
    generate_mipmap(state, mipmap_mode::wall);
}
void BM_gles_generate_mipmap_cpu(benchmark::State &state)
{
    generate_mipmap(state, mipmap_mode::cpu);
}
void BM_gles_generate_mipmap_cpu_held(benchmark::State &state)
{
    generate_mipmap(state, mipmap_mode::held);
}
void BM_gles_generate_mipmap_cpu_evicted(benchmark::State &state)
{
    generate_mipmap(state, mipmap_mode::evicted);
}
/* Each iteration waits for the simulated GPU to draw the levels: a few. */
BENCHMARK(BM_gles_generate_mipmap)->Iterations(8)->UseManualTime();
BENCHMARK(BM_gles_generate_mipmap_cpu)->Iterations(8)->UseManualTime();
BENCHMARK(BM_gles_generate_mipmap_cpu_held)->Iterations(8)->UseManualTime();
BENCHMARK(BM_gles_generate_mipmap_cpu_evicted)->Iterations(8)->UseManualTime();

std::string baseline_of(const std::string &name)
{
    /* Like with like: wall time against wall time, CPU time against CPU time. */
    if (name.rfind("BM_gles_generate_mipmap_cpu", 0) == 0)
        return "BM_memcpy_cpu/manual_time";
    if (name.rfind("BM_gles_generate_mipmap", 0) == 0)
        return "BM_memcpy/manual_time";
    if (name.rfind("BM_gles_textures_prepare_draw", 0) == 0) /* and the row after a change */
        return "BM_descriptor_pointer_loop";
    if (name.rfind("BM_gles_upload_rgb_to_rgba", 0) == 0)
        return "BM_rgb_to_rgba_loop/manual_time";
    if (name.rfind("BM_gles_tex_sub_image", 0) == 0)
        return "BM_memcpy/manual_time";
    return std::string();
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    bench_ratio_reporter reporter(baseline_of, "its peer", 46, 6);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
