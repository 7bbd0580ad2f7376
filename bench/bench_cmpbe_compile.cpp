/* The compile entry with flag word 2 (IR text in, optimised IR text out)
 * on about 200 KB of IR text, beside its own work done by hand in the same
 * run: loading the text and running the early pass segment, and the same
 * with the result printed as the entry hands it back. The ratio lines give
 * both as multiples of the first. */
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include "bench_ratio.h"
#include "cmpbe/ir_text/zuno_cmpbe_irtext.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "cmpbe/zuno_cmpbe.h"

namespace {

const size_t kTargetBytes = 200u << 10;
const int kChain = 60; /* arithmetic nodes per load-store group */

void *bench_alloc(uint32_t size) { return malloc(size ? size : 1); }
void bench_free(void *p) { free(p); }

/* One entry point of load, arithmetic and store groups, each store
 * ordered after the one before. */
const std::string &module_text()
{
    static std::string text;
    if (!text.empty())
        return text;
    text = "!target { kind = compute_shader, hw_rev = 0x130000 }\n!context { backend = gles }\n\n"
           "@g = addrspace(_global), size(16), align(16)\n\n"
           "define void @main() entrypoint {\nbb0:\n"
           "  %1 = addr_of p64 addrspace(_global) @g\n"
           "  %2 = constant <1 x f32> 0x3f800000\n";
    int n = 3, previous_store = 0;
    while (text.size() < kTargetBytes) {
        const int load = n++;
        text += "  %" + std::to_string(load) + " = load align(4) <1 x f32> %1\n    control_dep %" +
                std::to_string(load) + (previous_store ? ": %" + std::to_string(previous_store) : "") + "\n";
        int last = load;
        for (int i = 0; i < kChain; ++i) {
            const int v = n++;
            text += "  %" + std::to_string(v) + " = " + (i % 2 ? "fmul" : "fadd") + " <1 x f32> %" +
                    std::to_string(last) + ", %" + std::to_string(i % 3 ? load : 2) + "\n";
            last = v;
        }
        const int store = n++;
        text += "  %" + std::to_string(store) + " = store align(4) void %1, %" + std::to_string(last) +
                "\n    control_dep %" + std::to_string(store) + ": %" + std::to_string(load) + "\n";
        previous_store = store;
    }
    text += "  ret\n}\n";
    return text;
}

void load_and_early_segment(benchmark::State &state, int print)
{
    const std::string &text = module_text();
    for (auto _ : state) {
        cmpbep_shader *shader =
            cmpbep_irtext_load_buffer(text.data(), (uint32_t)text.size(), bench_alloc, bench_free, nullptr);
        cmpbep_log log;
        cmpbep_module_output *out = nullptr;
        if (shader && cmpbep_log_init(&log, shader->arena, nullptr, nullptr, 0)) {
            shader->log = &log;
            cmpbep_module_compile_request request{};
            request.mode = CMPBEP_COMPILE_EARLY_ONLY;
            out = cmpbep_compile_module(shader, &request);
        }
        if (!out || out->status)
            state.SkipWithError("the early segment failed");
        cmpbep_module_output_free(out);
        if (print) {
            uint32_t size = 0;
            void *printed = cmpbep_irtext_print_shader(shader, &size, CMPBEP_IRTEXT_MODE_BINARY, bench_alloc,
                                                       bench_free);
            benchmark::DoNotOptimize(printed);
            free(printed);
        }
        cmpbep_shader_destroy(shader);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}

void BM_load_and_early_segment(benchmark::State &state) { load_and_early_segment(state, 0); }
/* The same with the result printed, as the entry hands it back. */
void BM_load_early_segment_print(benchmark::State &state) { load_and_early_segment(state, 1); }

void BM_compile_entry_flags_2(benchmark::State &state)
{
    const std::string &text = module_text();
    cmpbe_compile_context ctx{};
    ctx.alloc = bench_alloc;
    ctx.free = bench_free;
    cmpbe_stage_input input{};
    for (auto _ : state) {
        cmpbe_compile_result *results = nullptr;
        if (cmpbe_compile_shader(&ctx, text.data(), text.size(), &input, CMPBE_API_STAGE_COMPUTE, 2, 0, nullptr,
                                 &results) != 0)
            state.SkipWithError("the compile entry failed");
        cmpbe_free_compile_results(results);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}

BENCHMARK(BM_load_and_early_segment)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_load_early_segment_print)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_compile_entry_flags_2)->Unit(benchmark::kMillisecond);

std::string baseline_of(const std::string &name)
{
    if (name.compare(0, 16, "BM_compile_entry") == 0 || name.compare(0, 27, "BM_load_early_segment_print") == 0)
        return "BM_load_and_early_segment";
    return std::string();
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    fprintf(stdout, "module: %zu bytes of IR text\n", module_text().size());
    bench_ratio_reporter reporter(baseline_of, "loading and the early segment by hand", 28, 6);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
