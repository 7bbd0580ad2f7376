/* IR passes against their LLVM peers on the same function in the same run.
 * Unrolling: loop_unroll and constant_fold_blocks on a loop of 16 rounds
 * whose 50-node body computes from the counter (a loop unrolled whole and
 * folded), against LLVM's LoopUnroll asked for a full unroll of 16 and
 * SimplifyCFG on the equivalent LLVM function. Functions are loaded outside
 * the timed region; each side checks that no loop is left. The ratio line
 * gives our time as a multiple of LLVM's. */
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include <llvm/Analysis/LoopInfo.h>
#include <llvm/IR/Dominators.h>
#include <llvm/IR/Instructions.h>
#include <llvm/InitializePasses.h>
#include <llvm/PassRegistry.h>
#include <llvm/Transforms/Scalar.h>

#include "bench_llvm_peer.h"
#include "bench_ratio.h"
#include "cmpbe/ir_text/zuno_cmpbe_irtext.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"

namespace {

const int kRounds = 16;
const int kBody = 50;

void *bench_alloc(uint32_t size) { return malloc(size ? size : 1); }
void bench_free(void *p) { free(p); }

const char *const kOps[] = {"mul", "add", "sub", "xor"};

/* The loop in IR text: the counter %6 from 0, the sum %7 from the
 * parameter, the body %10.. chained on the counter and the constant 3. */
std::string irtext_loop()
{
    std::string s = "!target { kind = fragment_shader, hw_rev = 0x130000 }\n!context { backend = gles }\n"
                    "define i32 @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n  %2 = constant i32 0\n"
                    "  %3 = constant i32 1\n  %4 = constant i32 " + std::to_string(kRounds) + "\n"
                    "  %5 = constant i32 3\n  br label %head\n"
                    "head:\n  %6 = phi i32 [%2, %entry], [%8, %head]\n"
                    "  %7 = phi i32 [%1, %entry], [%9, %head]\n";
    std::string last = "%6";
    for (int k = 0; k < kBody; ++k) {
        const std::string v = "%" + std::to_string(10 + k);
        s += "  " + v + " = " + kOps[k % 4] + " i32 " + last + ", " + (k % 2 ? "%6" : "%5") + "\n";
        last = v;
    }
    s += "  %9 = add i32 %7, " + last + "\n  %8 = add i32 %6, %3\n"
         "  %100 = icmp _slt b32 %8, %4\n  br %100, label %head, label %out\nout:\n  ret %9\n}\n";
    return s;
}

/* The same loop for LLVM. */
std::string llvm_loop()
{
    std::string s = "define i32 @main(i32 %p) {\nentry:\n  br label %head\n"
                    "head:\n  %i = phi i32 [0, %entry], [%next, %head]\n"
                    "  %sum = phi i32 [%p, %entry], [%sum2, %head]\n";
    std::string last = "%i";
    for (int k = 0; k < kBody; ++k) {
        const std::string v = "%b" + std::to_string(k);
        s += "  " + v + " = " + kOps[k % 4] + " i32 " + last + ", " + (k % 2 ? "%i" : "3") + "\n";
        last = v;
    }
    s += "  %sum2 = add i32 %sum, " + last + "\n  %next = add i32 %i, 1\n"
         "  %c = icmp slt i32 %next, " + std::to_string(kRounds) + "\n  br i1 %c, label %head, label %out\n"
         "out:\n  ret i32 %sum2\n}\n";
    return s;
}

const std::string &irtext() { static const std::string t = irtext_loop(); return t; }
const std::string &llvm_text() { static const std::string t = llvm_loop(); return t; }

void BM_unroll_llvm(benchmark::State &state)
{
    bench_llvm_function_passes(
        state, llvm_text(),
        [](llvm::legacy::FunctionPassManager &fpm) {
            fpm.add(llvm::createLoopUnrollPass(2, false, false, 1 << 20, kRounds, 0, 0, 0, 0));
            fpm.add(llvm::createCFGSimplificationPass());
        },
        [](llvm::Module &m) -> const char * {
            llvm::DominatorTree dt(*m.getFunction("main"));
            llvm::LoopInfo li(dt);
            return li.empty() ? nullptr : "LLVM left the loop";
        });
}

void BM_unroll_cmpbe(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        cmpbep_shader *shader = cmpbep_irtext_load_buffer(irtext().data(), (uint32_t)irtext().size(), bench_alloc,
                                                          bench_free, nullptr);
        if (!shader) {
            state.SkipWithError("the IR text did not load");
            return;
        }
        cmpbep_pass_context ctx{};
        ctx.shader = shader;
        ctx.module = shader->module;
        ctx.pass_counter = 1;
        state.ResumeTiming();
        if (!cmpbep_pass_run(&ctx, &cmpbep_pass_loop_unroll) || !cmpbep_pass_run(&ctx, &cmpbep_pass_constant_fold_blocks))
            state.SkipWithError("a pass failed");
        state.PauseTiming();
        cmpbep_block_iter it;
        cmpbep_block_iter_begin(shader->module->functions->function, &it);
        while (cmpbep_block *b = cmpbep_block_iter_next(&it))
            if (b->phis) {
                state.SkipWithError("the loop was left");
                break;
            }
        cmpbep_shader_destroy(shader);
        state.ResumeTiming();
    }
}

BENCHMARK(BM_unroll_llvm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_unroll_cmpbe)->Unit(benchmark::kMicrosecond);

std::string baseline_of(const std::string &name)
{
    return name.compare(0, 15, "BM_unroll_cmpbe") == 0 ? "BM_unroll_llvm" : std::string();
}

} // namespace

int main(int argc, char **argv)
{
    llvm::PassRegistry &registry = *llvm::PassRegistry::getPassRegistry();
    llvm::initializeCore(registry);
    llvm::initializeAnalysis(registry);
    llvm::initializeScalarOpts(registry);
    llvm::initializeTransformUtils(registry);
    benchmark::Initialize(&argc, argv);
    bench_ratio_reporter reporter(baseline_of, "LLVM's time", 20, 6);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
