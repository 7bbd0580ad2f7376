/* The hand-over to the back end on a module of about 2,000 instructions:
 * its own cost on a warm cache (kind slot, set-up lookup, data layout,
 * output stream switch, diagnostics handler), with the pipeline run
 * replaced by nothing, against LLVM's legacy::PassManager::run with an
 * empty pass list on the same module, in the same run (the aim is at most
 * 1.5x). The first compile of a kind, which builds its set-up (target
 * machine and the whole pipeline), is reported as a row of its own. */
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>

#include "bench_ratio.h"
#include "cmpbe/ir_text/zuno_cmpbe_irtext.h"
#include "cmpbe/llvm/src/zuno_cmpbe_llvm_backend_priv.h"
#include "cmpbe/llvm/zuno_cmpbe_llvm.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"

int cmpbep_run_lir2llvm(cmpbep_pass_context *ctx);

namespace {

const int kFunctions = 16;
const int kChain = 120; /* about 125 LLVM instructions per function */

void *bench_alloc(uint32_t size) { return malloc(size ? size : 1); }
void bench_free(void *p) { free(p); }

std::string irtext_function(int index)
{
    std::string s = "define f32 @f" + std::to_string(index) + "(f32, f32) {\nbb0:\n"
                    "  %1 = getparam f32 0\n  %2 = getparam f32 1\n";
    int last = 1;
    for (int k = 0; k < kChain; ++k) {
        const int n = 3 + k;
        s += "  %" + std::to_string(n) + (k % 2 ? " = fmul f32 %" : " = fadd f32 %") + std::to_string(last) +
             ", %2\n";
        last = n;
    }
    return s + "  ret %" + std::to_string(last) + "\n}\n\n";
}

std::string irtext_module(const char *kind)
{
    std::string s = std::string("!target {kind=") + kind + ", hw_rev=0x130000}\n!context {backend=gles}\n";
    for (int i = 0; i < kFunctions; ++i)
        s += irtext_function(i);
    return s + "define void @main() entrypoint {\nbb0:\n  ret\n}\n";
}

/* A shader loaded and translated once, its log and output ready. */
struct translated {
    cmpbep_shader *shader = nullptr;
    cmpbep_log log{};
    cmpbep_bitstream output{};
    cmpbep_pass_context ctx{};

    explicit translated(const char *kind)
    {
        const std::string text = irtext_module(kind);
        shader = cmpbep_irtext_load_buffer(text.data(), uint32_t(text.size()), bench_alloc, bench_free, nullptr);
        if (!shader || !cmpbep_log_init(&log, shader->arena, nullptr, nullptr, 0) ||
            !cmpbep_bitstream_init(&output, shader->arena))
            return;
        shader->log = &log;
        ctx.shader = shader;
        ctx.module = shader->module;
        ctx.pass_counter = 1;
        if (!cmpbep_run_lir2llvm(&ctx)) {
            cmpbep_shader_destroy(shader);
            shader = nullptr;
        }
    }
    ~translated() { cmpbep_shader_destroy(shader); }
    llvm::Module &module() { return *static_cast<llvm::Module *>(shader->llvm_module); }
    int compile()
    {
        return cmpbep_backend_compile(shader->arena, &ctx, nullptr, shader->desc, shader->module, &output,
                                      cmpbep_shader_get_options(shader));
    }
    size_t instructions()
    {
        size_t n = 0;
        for (llvm::Function &f : module())
            n += f.getInstructionCount();
        return n;
    }
};

void no_run(llvm::Module &) {}

void BM_empty_pass_manager(benchmark::State &state)
{
    translated t("fragment_shader");
    if (!t.shader) {
        state.SkipWithError("the module does not translate");
        return;
    }
    llvm::legacy::PassManager pm;
    for (auto _ : state)
        benchmark::DoNotOptimize(pm.run(t.module()));
    state.counters["instructions"] = double(t.instructions());
}

void BM_handover_warm(benchmark::State &state)
{
    translated t("fragment_shader");
    if (!t.shader) {
        state.SkipWithError("the module does not translate");
        return;
    }
    cmpbep_backend_set_pipeline_run(no_run);
    if (!t.compile()) /* builds the set-up: the cache is warm from here */
        state.SkipWithError("the hand-over failed");
    for (auto _ : state)
        benchmark::DoNotOptimize(t.compile());
    cmpbep_backend_set_pipeline_run(nullptr);
    state.counters["instructions"] = double(t.instructions());
}

/* The first compile of a kind: the set-up is built once per process, so
 * this row has one iteration. */
void BM_handover_first(benchmark::State &state)
{
    translated t("compute_shader");
    if (!t.shader) {
        state.SkipWithError("the module does not translate");
        return;
    }
    cmpbep_backend_set_pipeline_run(no_run);
    for (auto _ : state)
        benchmark::DoNotOptimize(t.compile());
    cmpbep_backend_set_pipeline_run(nullptr);
}

BENCHMARK(BM_empty_pass_manager);
BENCHMARK(BM_handover_warm);
BENCHMARK(BM_handover_first)->Iterations(1);

std::string baseline_of(const std::string &name)
{
    return name == "BM_handover_warm" ? "BM_empty_pass_manager" : std::string();
}

} // namespace

int main(int argc, char **argv)
{
    return bench_ratio_run(argc, argv, baseline_of, "of an empty pass manager run", 18, 6);
}
