/* Appending jobs to the frame manager's job chains: the per-draw path of
 * recording. Each draw is a vertex job and a tiler job that depends on it,
 * as the descriptor builder hands them over; the chains give both their
 * indices, dependencies and links, hold tiler jobs back in their window
 * and keep the scoreboard. The peer appends the same 32-byte headers to a
 * plain singly linked list with a running index and a dependency on the
 * previous job, in the same run. Both write the job's type byte first, as
 * the descriptor builder does just before the jobs are appended, so the
 * headers are as warm as they are on the real path:
 *   ratio BM_job_chains_append/N  (job chains over the plain list)
 *
 * The end of a frame: a frame manager with one linear RGBA8 colour
 * attachment records one hand-built job list (a write-value job, one kept
 * reference) and flushes with end_frame; the time per frame runs until the
 * batch's done event has given back the frame's memory on the back-end
 * thread (simulated device in immediate mode). The peer is the bare GPU
 * command round trip of command marshalling (one command enqueued,
 * flushed, completed and called back), in the same run:
 *   ratio BM_frame_flush  (frame flush over the GPU command round trip)
 *
 * A cleared frame: the same manager fast-clears its colour attachment and
 * flushes with end_frame, so that the render pass writes the clear colour
 * into the attachment; timed like the flush above, against the same peer:
 *   ratio BM_frame_fast_clear  (fast clear and flush over the round trip)
 *
 * Building a draw: cstate_build_job of a vertex and tiler draw whose state
 * did not change since the previous draw (its tables, renderer state and
 * viewport copy are reused), CPU time per draw. The peer allocates the
 * draw's 448 bytes of job descriptors from the same kind of transient
 * allocator and copies 448 bytes into them, in the same run; both reset
 * their frame memory every 4096 draws outside the timing:
 *   ratio BM_build_draw_unchanged  (draw build over allocate and copy)
 *
 * An internal program already made: cframe_program_get_color_preload of a
 * two-target key its cache holds, against one cutils_ptrdict_lookup of
 * that key in the same dictionary, in the same run:
 *   ratio BM_colour_preload_cached  (cached get over one lookup)
 *
 * A layer's frame-shader set-up: cframep_preload_setup of a four-sample
 * layer of two RGBA16F targets (the post-frame pass of both; its program
 * cached), CPU time, against the descriptor build of the same layer with
 * two RGBA8 targets (no pass: what the render pass emits per layer), both
 * in frame memory reset every 4096 builds outside the timing. The first
 * layer of a frame builds the pass's draw descriptor; the next layers of
 * that frame with the same targets copy it. The first layer's set-up is
 * read against a render pass emitted for a frame of two 64 x 64 RGBA8
 * targets (its fragment job, the layer's descriptors, the chain record
 * and its hand-over, CPU time of the emitting thread; the frame flushed
 * every 64 passes outside the timing):
 *   ratio BM_post_frame_setup  (set-up over the render-pass emission)
 *   ratio BM_post_frame_setup_next_layer  (the same, descriptor reused, over the layer's descriptor build) */
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/zuno_base_platform.h"
#include "bench/bench_cframe_draw.h"
#include "bench/bench_cframe_flush.h"
#include "bench/bench_gpu_round_trip.h"
#include "bench/bench_ratio.h"
#include "cframe/src/zuno_cframe_priv.h"
#include "cmar/src/zuno_cmar_priv.h"
#include "cframe/src/zuno_cframe_jobs.h"
#include "gles/dependency_tracker/zuno_cdeps.h"
#include "gles/src/zuno_gles_format.h"
#include "gles/zuno_gles_render_state.h"
#include "platform/sim/zuno_sim.h"

namespace {

/* Job descriptors as the builder lays them out: 256 bytes each, 64-byte
 * aligned, a vertex and a tiler job per draw. */
struct draws {
    uint8_t *memory = nullptr;
    std::vector<cstate_job_entry> entries;
    cstate_job_list list = {};

    explicit draws(size_t count)
    {
        memory = static_cast<uint8_t *>(aligned_alloc(64, count * 2 * 256));
        memset(memory, 0, count * 2 * 256);
        entries.resize(count * 2);
        for (size_t d = 0; d < count; ++d) {
            for (size_t j = 0; j < 2; ++j) {
                cstate_job_entry &e = entries[2 * d + j];
                e.kind = j == 0 ? 1 : 2;
                e.count = 1;
                e.descriptor = memory + (2 * d + j) * 256;
                e.descriptor[16] = j == 0 ? 11 : 15;
                e.live = 1;
                e.dependencies[0] = j == 0 ? -1 : (int32_t)(2 * d);
                e.dependencies[1] = -1;
            }
        }
        list.jobs = entries.data();
        list.job_count = (uint32_t)entries.size();
    }
    ~draws() { free(memory); }
};

void BM_job_chains_append(benchmark::State &state)
{
    const size_t count = (size_t)state.range(0);
    draws d(count);
    cframe_job_chains *chains = static_cast<cframe_job_chains *>(aligned_alloc(64, sizeof(cframe_job_chains)));
    cframe_job_chains_init(chains, nullptr);
    cframe_bitset_resize(&chains->tiler_layers, 1);
    for (auto _ : state) {
        cframe_job_chains_reset(chains);
        for (uint32_t e = 0; e < d.list.job_count; ++e) {
            d.list.jobs[e].descriptor[16] = e & 1 ? 15 : 11;
            cframe_job_chains_append_entry(chains, &d.list, e);
        }
        cframe_job_chains_flush_window(chains);
        benchmark::DoNotOptimize(chains->chains[CFRAME_CHAIN_MAIN].tail);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)d.list.job_count);
    free(chains);
}
BENCHMARK(BM_job_chains_append)->Arg(64)->Arg(1024)->Arg(7000);

void BM_plain_list_append(benchmark::State &state)
{
    const size_t count = (size_t)state.range(0);
    draws d(count);
    for (auto _ : state) {
        cframe_job_header *head = nullptr, *tail = nullptr;
        uint16_t index = 1;
        for (uint32_t e = 0; e < d.list.job_count; ++e) {
            cframe_job_header *job = reinterpret_cast<cframe_job_header *>(d.list.jobs[e].descriptor);
            job->type = e & 1 ? 15 : 11;
            job->index = index++;
            job->dependency[0] = tail ? tail->index : 0;
            job->next = 0;
            if (tail)
                tail->next = (uint64_t)(uintptr_t)job;
            else
                head = job;
            tail = job;
        }
        benchmark::DoNotOptimize(head);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)d.list.job_count);
}
BENCHMARK(BM_plain_list_append)->Arg(64)->Arg(1024)->Arg(7000);

/* ---- The end of a frame ---- */

/* A context as the driver's frame managers have it: memory, command
 * marshalling with the GPU job executor as default, the frame module and
 * the surface module. Null on failure. */
cctx_context *frame_context()
{
    cctx_context *c = static_cast<cctx_context *>(calloc(1, sizeof(cctx_context)));
    if (!c || !base_context_create(&c->base, 1))
        return nullptr;
    cmem_cctx_channels_init(c);
    if (!cmem_cctx_init(c) || !cmar_context_init(c))
        return nullptr;
    c->flags = 3;
    c->default_executor = cmar_gl_executor_create(c, cmar_gl_executor, nullptr);
    if (!c->default_executor || !cframe_cctx_init(c) || !cobj_module_init(c) || !cctxp_copy_queue_init_steps(c))
        return nullptr;
    return c;
}

cctx_context *bench_ctx;

void BM_frame_flush(benchmark::State &state)
{
    bench_frame_flush(state, bench_ctx);
}
BENCHMARK(BM_frame_flush)->UseRealTime();

void BM_frame_fast_clear(benchmark::State &state)
{
    cframe_manager *m;
    cobj_surface_template *colour;
    if (!bench_colour_manager(state, bench_ctx, &m, &colour))
        return;
    cframe_clear_values values;
    memset(&values, 0, sizeof(values));
    uint32_t frame = 0;
    for (auto _ : state) {
        const float grey = (float)(++frame & 0xFF) / 255.0f; /* a new colour every frame */
        for (uint32_t c = 0; c < 4; ++c)
            memcpy(&values.colour[0][c], &grey, sizeof(grey));
        if (cframe_manager_clear(m, CFRAME_BITS_ALL, &values, nullptr, nullptr) != 0)
            state.SkipWithError("clear failed");
        bench_flush_and_wait(state, m);
    }
    state.SetItemsProcessed(state.iterations());
    cframe_manager_delete(m);
    cobj_surface_template_release(colour);
}
BENCHMARK(BM_frame_fast_clear)->UseRealTime();

/* The peer: one GPU command round trip. */
void BM_cmar_gpu_round_trip(benchmark::State &state)
{
    bench_gpu_round_trip(state, bench_ctx);
}
BENCHMARK(BM_cmar_gpu_round_trip)->UseRealTime();

/* ---- Building a draw ---- */

void BM_build_draw_unchanged(benchmark::State &state)
{
    bench_build_draw_unchanged(state, bench_ctx);
}
BENCHMARK(BM_build_draw_unchanged);

void BM_alloc_and_copy_448(benchmark::State &state)
{
    bench_frame_memory frame(bench_ctx);
    if (!frame.ready) {
        state.SkipWithError("no frame memory");
        return;
    }
    alignas(64) uint8_t source[448];
    memset(source, 0x5A, sizeof(source));
    for (auto _ : state) {
        frame.next_draw(state);
        cmem_hmem_handle h;
        if (cmem_transient2_alloc(&frame.memory.gpu_alloc_1, &h, sizeof(source), 6) != 0)
            state.SkipWithError("allocation failed");
        memcpy(cframep_cpu(h.gpu_va), source, sizeof(source));
        benchmark::DoNotOptimize(h.gpu_va);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_alloc_and_copy_448);

/* ---- Internal programs and frame-shader passes ---- */

/* A context with every module the internal programs' compiles use. */
cctx_context *program_ctx;

/* A manager with no attachments: its layer set and thread storage. */
cframe_manager *pass_manager(benchmark::State &state)
{
    if (!program_ctx)
        program_ctx = cctx_create_default();
    cframe_manager *m = program_ctx ? cframe_manager_new(program_ctx, 0, 1) : nullptr;
    if (m && cframe_manager_set_layer_count(m, 1) != 0) {
        cframe_manager_delete(m);
        m = nullptr;
    }
    if (!m)
        state.SkipWithError("no frame manager");
    return m;
}

void BM_colour_preload_cached(benchmark::State &state)
{
    cframe_manager *m = pass_manager(state);
    if (!m)
        return;
    const uint64_t formats[4] = { 0x200010BB000ull, 0x200010BB000ull, 0, 0 };
    cframe_program_cache *cache = &m->layer_set.programs;
    if (!cframe_program_get_color_preload(cache, formats, 0, 0, 0b11, 0))
        state.SkipWithError("the colour preload does not compile");
    for (auto _ : state)
        benchmark::DoNotOptimize(cframe_program_get_color_preload(cache, formats, 0, 0, 0b11, 0));
    state.SetItemsProcessed(state.iterations());
    cframe_manager_delete(m);
}
BENCHMARK(BM_colour_preload_cached);

/* The peer: the dictionary lookup of the same key. */
void BM_ptrdict_lookup(benchmark::State &state)
{
    cframe_manager *m = pass_manager(state);
    if (!m)
        return;
    const uint64_t formats[4] = { 0x200010BB000ull, 0x200010BB000ull, 0, 0 };
    cframe_program_cache *cache = &m->layer_set.programs;
    cframe_shader_target targets[CFRAME_COLOUR_TARGETS] = {};
    for (uint32_t t = 0; t < 2; ++t) {
        targets[t].enabled = 1;
        targets[t].output_class = cframe_program_output_class(cobj_format_id(formats[t]));
        targets[t].linear = cframe_target_format_is_sample_linear(formats[t]);
    }
    const uint32_t key = cframe_program_key(CFRAME_PROGRAM_COLOUR, targets, 0, program_ctx->frame.integer_position);
    void *found = nullptr;
    if (!cframe_program_get_color_preload(cache, formats, 0, 0, 0b11, 0) ||
        cutils_ptrdict_lookup(&cache->instances, key, &found) != 0)
        state.SkipWithError("the key is not the cached one");
    for (auto _ : state) {
        benchmark::DoNotOptimize(cutils_ptrdict_lookup(&cache->instances, key, &found));
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations());
    cframe_manager_delete(m);
}
BENCHMARK(BM_ptrdict_lookup);

/* A four-sample layer of two 64 x 64 colour targets of `format`, both
 * written, kept by the averaging storage mode. */
struct two_target_layer {
    cobj_surface_template *colour[2] = {};
    cframe_render_target_set rts = {};

    explicit two_target_layer(uint64_t format)
    {
        const cframe_target_format *formats[2];
        for (uint32_t n = 0; n < 2; ++n) {
            colour[n] = cobj_surface_template_create(program_ctx, 0xf, 64, 64, 1, format, 0);
            if (!colour[n])
                return;
            cframe_render_target &t = rts.colour[n];
            t.tmpl = colour[n];
            t.instance = colour[n]->current;
            t.present = 1;
            cframe_target_format_set(format, &t.format);
            formats[n] = &t.format;
            rts.written |= cframe_colour_bits(n);
        }
        rts.colour_count = 2;
        rts.width = rts.tiler_width = rts.height = 64;
        rts.sample_type = rts.sample_mode = 2;
        rts.storage_mode = 1;
        rts.tile_size_code = cframe_layer_set_choose_tile_size(formats, 2, 2, 0, &rts.colour_allocation);
        rts.colours_unchanged = 1;
    }
    ~two_target_layer()
    {
        for (cobj_surface_template *t : colour)
            if (t)
                cobj_surface_template_release(t);
    }
    bool ready() const { return colour[0] && colour[1] && colour[0]->current && colour[1]->current; }
};

/* Runs `build` per iteration with the manager's layer set in frame memory
 * of its own. */
template <typename F> void layer_builds(benchmark::State &state, uint64_t format, F build)
{
    cframe_manager *m = pass_manager(state);
    if (!m)
        return;
    {
        two_target_layer layer(format);
        bench_frame_memory memory(program_ctx);
        cframe_frame_memory *own = m->layer_set.memory;
        m->layer_set.memory = &memory.memory;
        if (!layer.ready() || !memory.ready || build(m, layer.rts) != CFRAME_OK) {
            state.SkipWithError("the layer does not build");
        } else {
            for (auto _ : state) {
                if (build(m, layer.rts) != CFRAME_OK)
                    state.SkipWithError("a build failed");
                memory.next_draw(state, [] {});
            }
        }
        m->layer_set.memory = own;
    }
    state.SetItemsProcessed(state.iterations());
    cframe_manager_delete(m);
}

/* The first layer of a frame builds its pass (forgetting the last one
 * built); later layers of the same frame and targets reuse it. */
void post_frame_setup(benchmark::State &state, bool first_layer)
{
    layer_builds(state, (0x200010BB000ull & ~0xFF000ull) | 0xDF000ull,
                 [first_layer](cframe_manager *m, const cframe_render_target_set &rts) {
                     if (first_layer)
                         m->layer_set.last_post_frame.memory = nullptr;
                     uint64_t block = 0;
                     cframe_preload_modes modes;
                     const int status =
                         cframep_preload_setup(&m->layer_set, &rts, &m->thread_storage, nullptr, &block, &modes);
                     return status == CFRAME_OK && block ? CFRAME_OK : CFRAME_ERROR_INVALID;
                 });
}
void BM_post_frame_setup(benchmark::State &state)
{
    post_frame_setup(state, true);
}
BENCHMARK(BM_post_frame_setup);
void BM_post_frame_setup_next_layer(benchmark::State &state)
{
    post_frame_setup(state, false);
}
BENCHMARK(BM_post_frame_setup_next_layer);

/* The peer: the layer's descriptor build, no pass. */
void BM_layer_descriptor_build(benchmark::State &state)
{
    layer_builds(state, 0x200010BB000ull, [](cframe_manager *m, const cframe_render_target_set &rts) {
        cframe_fragment_link link = {};
        return cframe_layer_set_build(&m->layer_set, 0, CFRAME_FBD_FULL, &rts, &m->thread_storage, nullptr, &link);
    });
}
BENCHMARK(BM_layer_descriptor_build);

/* The peer of the set-up as the issue reads it: a render pass emitted for
 * a frame of two 64 x 64 RGBA8 colour targets (its fragment job, the
 * layer's descriptors, the chain record and its hand-over), CPU time of
 * the emitting thread; every 64 passes the frame is flushed and waited
 * for outside the timing. */
void BM_render_pass_emission(benchmark::State &state)
{
    cframe_manager *m = pass_manager(state);
    if (!m)
        return;
    cobj_surface_template *colour[2] = {};
    bool ready = true;
    for (uint32_t n = 0; n < 2 && ready; ++n) {
        colour[n] = cobj_surface_template_create(program_ctx, 0xf, 64, 64, 1, 0x200010BB000ull, 0);
        ready = colour[n] && cframe_manager_set_attachment(m, CFRAME_KIND_COLOUR, n, &colour[n], nullptr, nullptr,
                                                           1, 0) == CFRAME_OK;
    }
    cframe_manager_add_full_render_area(m);
    const auto emit = [m] {
        m->state = CFRAME_STATE_RECORDED;
        cframe_attachments_mark_written(&m->attachments, CFRAME_BITS_ALL & ~CFRAME_BITS_DEPTH_STENCIL);
        return cframep_emit_render_pass(m, nullptr, -1, 0, 0, 0);
    };
    if (!ready || emit() != CFRAME_OK) {
        state.SkipWithError("the pass is not emitted");
    } else {
        bench_flush_and_wait(state, m);
        uint32_t passes = 0;
        for (auto _ : state) {
            if (emit() != CFRAME_OK) {
                state.SkipWithError("an emission failed");
                break;
            }
            if (++passes % 64 == 0) {
                state.PauseTiming();
                bench_flush_and_wait(state, m);
                cframe_manager_add_full_render_area(m);
                state.ResumeTiming();
            }
        }
        /* A run of a multiple of 64 passes ended on a flush: its frame has
         * nothing left to hand over. */
        if (passes % 64 != 0)
            bench_flush_and_wait(state, m);
    }
    state.SetItemsProcessed(state.iterations());
    cframe_manager_delete(m);
    for (cobj_surface_template *t : colour)
        if (t)
            cobj_surface_template_release(t);
}
BENCHMARK(BM_render_pass_emission);
/* A run of exactly one flush period ends on a flush, as a timed run does
 * only when its iteration count comes out a multiple of 64. */
BENCHMARK(BM_render_pass_emission)->Iterations(64);

std::string baseline_of(const std::string &name)
{
    if (name == "BM_colour_preload_cached")
        return "BM_ptrdict_lookup";
    if (name == "BM_post_frame_setup")
        return "BM_render_pass_emission";
    if (name == "BM_post_frame_setup_next_layer")
        return "BM_layer_descriptor_build";
    if (name == "BM_build_draw_unchanged")
        return "BM_alloc_and_copy_448";
    if (name.compare(0, 14, "BM_frame_flush") == 0)
        return "BM_cmar_gpu_round_trip" + name.substr(14);
    if (name.compare(0, 19, "BM_frame_fast_clear") == 0)
        return "BM_cmar_gpu_round_trip" + name.substr(19);
    const std::string prefix = "BM_job_chains_append";
    if (name.compare(0, prefix.size(), prefix) != 0)
        return std::string();
    return "BM_plain_list_append" + name.substr(prefix.size());
}

} // namespace

int main(int argc, char **argv)
{
    base_platform_set_ops(zuno_sim_ops());
    bench_ctx = frame_context();
    if (!bench_ctx)
        return 1;
    benchmark::Initialize(&argc, argv);
    bench_ratio_reporter reporter(baseline_of, "its peer", 28, 6);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
