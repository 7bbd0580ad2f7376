/* The IR evaluator learning a trip count: a loop of about 128 integer
 * nodes run for 1,000 rounds, against LLVM's interpreter running the same
 * function as lir2llvm translates it, in the same process (the aim is at
 * most 1x). Beside it the same shape with binary32 arithmetic, which the
 * evaluator computes through the emulated models and the interpreter with
 * the host's floats. Loading, translating and creating the engine are
 * outside the timed region; each row counts evaluated loop rounds. */
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include <llvm/ExecutionEngine/ExecutionEngine.h>
#include <llvm/ExecutionEngine/GenericValue.h>
#include <llvm/ExecutionEngine/Interpreter.h>
#include <llvm/IR/Module.h>
#include <llvm/Transforms/Utils/Cloning.h>

#include "bench_ratio.h"
#include "cmpbe/eval/zuno_cmpbe_eval.h"
#include "cmpbe/ir_text/zuno_cmpbe_irtext.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"

namespace {

// Both sides start from the same generated IR text, loaded into a shader. The evaluator runs the
// function on the loaded IR directly, while the interpreter runs a clone of the module that
// lir2llvm makes from it. Each iteration runs the whole loop once and counts kRounds items, so the
// rates are per loop round. Row names carry the pairing: baseline_of turns an evaluator row's name
// into that of its interpreter row for the ratio lines.
const int kRounds = 1000;
const int kChain = 120; /* loop-body nodes besides the count, the test and the PHIs */

// malloc(0) may return null, which a caller could take for a failed allocation, so a zero size
// asks for one byte.
void *bench_alloc(uint32_t size) { return malloc(size ? size : 1); }
void bench_free(void *p) { free(p); }

/* A loop counting down from 1,000 whose body mixes a value through a chain
 * of integer (or binary32) nodes; the function returns the mixed value. */
std::string loop_text(bool float_chain)
{
    const char *t = float_chain ? "f32" : "i32";
    std::string s = "!target {kind=fragment_shader, hw_rev=0x130000}\n!context {backend=gles}\n";
    s += std::string("define ") + t + " @f() {\nbb0:\n";
    // Node numbers are fixed by hand: %1 to %3 are the round count, zero and one, %4 to %6 the
    // chain's constants, %7 and %8 the PHIs, %9 the decremented count, and the chain starts at
    // %10. Adding a node means renumbering those after it.
    s += "  %1 = constant i32 " + std::to_string(kRounds) + "\n  %2 = constant i32 0\n  %3 = constant i32 1\n";
    if (float_chain)
        s += "  %4 = constant f32 1.5\n  %5 = constant f32 0.75\n  %6 = constant f32 0.25\n";
    else
        s += "  %4 = constant i32 0x9e3779b9\n  %5 = constant i32 3\n  %6 = constant i32 0x5bd1e995\n";
    s += "  br label %bb1\nbb1:\n";
    s += "  %7 = phi i32 [%1, %bb0], [%9, %bb1]\n";
    // The PHI below names the chain's last node before the chain is written, so its number is
    // worked out first: 10 + 120 - 1 = 129.
    const int last = 10 + kChain - 1;
    s += std::string("  %8 = phi ") + t + " [%" + (float_chain ? "6" : "2") + ", %bb0], [%" + std::to_string(last) +
         ", %bb1]\n";
    // The count enters at 1000 and the test looks at the decremented value, so the round that
    // starts with 1 gets 0 and leaves: exactly kRounds rounds.
    s += "  %9 = sub i32 %7, %3\n";
    int prev = 8;
    for (int k = 0; k < kChain; ++k) {
        const int n = 10 + k;
        const std::string p = "%" + std::to_string(prev), d = "  %" + std::to_string(n) + " = ";
        // Three float nodes map x to -(0.75x + 0.25): 0.25 becomes 0.1875, 0.4375, then -0.4375.
        // The factor below one keeps the value bounded however many rounds run.
        if (float_chain) {
            switch (k % 3) {
            case 0: s += d + "fmul f32 " + p + ", %5\n"; break;
            case 1: s += d + "fadd f32 " + p + ", %6\n"; break;
            default: s += d + "fneg f32 " + p + "\n"; break;
            }
        } else {
            // The integer chain wraps modulo 2^32. Its xor with %7 brings the current count into
            // each round, so the rounds do not all do the same computation.
            switch (k % 5) {
            case 0: s += d + "add i32 " + p + ", %4\n"; break;
            case 1: s += d + "xor i32 " + p + ", %7\n"; break;
            case 2: s += d + "mul i32 " + p + ", %6\n"; break;
            case 3: s += d + "lshr i32 " + p + ", %5\n"; break;
            default: s += d + "sub i32 " + p + ", %3\n"; break;
            }
        }
        // Each node feeds the next and the last feeds both the PHI and the return, so no chain
        // node is dead.
        prev = n;
    }
    const int test = last + 1;
    s += "  %" + std::to_string(test) + " = icmp _ne b32 %9, %2\n";
    s += "  br %" + std::to_string(test) + ", label %bb1, label %bb2\nbb2:\n  ret %" + std::to_string(last) + "\n}\n";
    return s + "define void @main() entrypoint {\nbb0:\n  ret\n}\n";
}

// Returns null when no function has that name; unnamed functions are skipped before strcmp could
// read a null pointer.
cmpbep_function *find_function(cmpbep_shader *shader, const char *name)
{
    for (cmpbep_function_cell *c = shader->module->functions; c; c = c->next)
        if (c->function->name && strcmp(c->function->name, name) == 0)
            return c->function;
    return nullptr;
}

void run_evaluator(benchmark::State &state, bool float_chain)
{
    const std::string text = loop_text(float_chain);
    cmpbep_shader *shader = cmpbep_irtext_load_buffer(text.data(), uint32_t(text.size()), bench_alloc, bench_free, nullptr);
    cmpbep_function *f = shader ? find_function(shader, "f") : nullptr;
    if (!f) {
        // Reached when the text fails to load or has no function f, so the shader is destroyed
        // only if there is one.
        state.SkipWithError("the loop does not load");
        if (shader)
            cmpbep_shader_destroy(shader);
        return;
    }
    cmpbep_allocator allocator;
    cmpbep_allocator_init(&allocator, bench_alloc, bench_free);
    // A pool apart from the shader, so that resetting it in each iteration leaves the loaded IR
    // alone.
    cmpbep_pool pool;
    cmpbep_pool_init(&pool, 1u << 16, &allocator);
    for (auto _ : state) {
        cmpbep_pool_reset(&pool);
        cmpbep_node *results[1] = {};
        // Starts as 1, so a run that returns without writing it counts as unfinished.
        uint32_t not_finished = 1;
        const int ok = cmpbep_eval_function(shader, &pool, f, 1, results, 1u << 30, &not_finished, nullptr, nullptr,
                                            nullptr, nullptr);
        if (!ok || not_finished) {
            state.SkipWithError("the evaluator did not finish the loop");
            break;
        }
        benchmark::DoNotOptimize(results[0]);
    }
    state.SetItemsProcessed(state.iterations() * kRounds);
    cmpbep_pool_free_all(&pool);
    cmpbep_shader_destroy(shader);
}

void run_interpreter(benchmark::State &state, bool float_chain)
{
    const std::string text = loop_text(float_chain);
    cmpbep_shader *shader = cmpbep_irtext_load_buffer(text.data(), uint32_t(text.size()), bench_alloc, bench_free, nullptr);
    if (!shader) {
        state.SkipWithError("the loop does not load");
        return;
    }
    // The translation pass is called directly, outside a pipeline, so its context is filled in by
    // hand.
    cmpbep_pass_context ctx{};
    ctx.shader = shader;
    ctx.module = shader->module;
    ctx.pass_counter = 1;
    if (!cmpbep_run_lir2llvm(&ctx) || !shader->llvm_module) {
        state.SkipWithError("lir2llvm failed");
        cmpbep_shader_destroy(shader);
        return;
    }
    llvm::Module *translated = static_cast<llvm::Module *>(shader->llvm_module);
    /* The copy lives in the shader's LLVM context: the shader goes last. */
    std::unique_ptr<llvm::Module> module = llvm::CloneModule(*translated);
    // Taken before std::move empties `module`, because the function is looked up through it
    // afterwards.
    llvm::Module *m = module.get();
    std::string error;
    // References the interpreter so that the linker keeps it and it registers itself; without that
    // the builder has no interpreter to create.
    LLVMLinkInInterpreter();
    std::unique_ptr<llvm::ExecutionEngine> engine(llvm::EngineBuilder(std::move(module))
                                                      .setEngineKind(llvm::EngineKind::Interpreter)
                                                      .setErrorStr(&error)
                                                      .create());
    llvm::Function *f = m->getFunction("f");
    // runFunction gets an empty argument list below, so f must take no parameters.
    if (!engine || !f || !f->arg_empty()) {
        state.SkipWithError(("no interpreter for the translated loop: " + error).c_str());
    } else {
        for (auto _ : state) {
            llvm::GenericValue r = engine->runFunction(f, {});
            benchmark::DoNotOptimize(r.IntVal);
        }
        state.SetItemsProcessed(state.iterations() * kRounds);
    }
    // The engine owns the clone, so it has to go before the shader whose LLVM context the clone
    // uses. `module` is already empty after the move.
    engine.reset();
    module.reset();
    cmpbep_shader_destroy(shader);
}

void BM_eval_int_loop(benchmark::State &state) { run_evaluator(state, false); }
void BM_interpreter_int_loop(benchmark::State &state) { run_interpreter(state, false); }
void BM_eval_f32_loop(benchmark::State &state) { run_evaluator(state, true); }
void BM_interpreter_f32_loop(benchmark::State &state) { run_interpreter(state, true); }

BENCHMARK(BM_interpreter_int_loop)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_eval_int_loop)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_interpreter_f32_loop)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_eval_f32_loop)->Unit(benchmark::kMicrosecond);

std::string baseline_of(const std::string &name)
{
    // rfind with position 0 is a prefix test, and 8 is the length of "BM_eval_":
    // "BM_eval_int_loop" gives "BM_interpreter_int_loop". Other rows get an empty name, so a new
    // evaluator row needs an interpreter row with the same ending.
    if (name.rfind("BM_eval_", 0) != 0)
        return std::string();
    return "BM_interpreter_" + name.substr(8);
}

} // namespace

int main(int argc, char **argv)
{
    return bench_ratio_run(argc, argv, baseline_of, "LLVM's interpreter on the translated loop", 24, 6);
}
