/* Alloca promotion against LLVM's own mem2reg on the same function in the
 * same run: 200 allocas, each stored in the entry block, read and written
 * on both sides of 20 diamonds and read at the end (about 5,000 nodes), the
 * accesses of each block ordered as the translation orders them. The
 * function is rebuilt outside the timed region for each iteration; the ratio
 * line gives mem2reg's time as a multiple of LLVM's. A second row times the
 * pass runner with an empty pass over the same function. */
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <ctype.h>

#include <map>
#include <string>

#include <llvm/Pass.h>
#include <llvm/Transforms/Utils.h>

#include "bench_llvm_peer.h"
#include "bench_ratio.h"
#include "cmpbe/ir_text/zuno_cmpbe_irtext.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"

namespace {

const int kAllocas = 200;
const int kDiamonds = 20;
const int kPerSide = 25;

void *bench_alloc(uint32_t size) { return malloc(size ? size : 1); }
void bench_free(void *p) { free(p); }

/* The same function in both forms; `ir` selects IR text. */
std::string function_text(bool ir)
{
    const std::string i32 = ir ? "i32" : "i32";
    std::string s = ir ? "!target { kind = fragment_shader, hw_rev = 0x130000 }\n!context { backend = gles }\n"
                         "define i32 @main(i32) entrypoint {\nentry:\n  %p = getparam i32 0\n"
                       : "define i32 @main(i32 %p) {\nentry:\n";
    for (int a = 0; a < kAllocas; ++a)
        s += ir ? "  %a" + std::to_string(a) + " = alloca p32 addrspace(_thread_local) 4, 4\n"
                : "  %a" + std::to_string(a) + " = alloca i32, align 4\n";
    for (int a = 0; a < kAllocas; ++a)
        s += ir ? "  %s" + std::to_string(a) + " = store i32 %a" + std::to_string(a) + ", %p\n"
                : "  store i32 %p, i32* %a" + std::to_string(a) + ", align 4\n";
    s += ir ? "  %c = icmp _eq b32 %p, %p\n  br label %d0\n" : "  %c = icmp eq i32 %p, %p\n  br label %d0\n";
    int v = 0;
    for (int d = 0; d < kDiamonds; ++d) {
        const std::string ds = std::to_string(d);
        s += "d" + ds + ":\n";
        s += ir ? "  br %c, label %l" + ds + ", label %r" + ds + "\n"
                : "  br i1 %c, label %l" + ds + ", label %r" + ds + "\n";
        for (int side = 0; side < 2; ++side) {
            s += (side ? "r" : "l") + ds + ":\n";
            for (int k = 0; k < kPerSide; ++k) {
                const std::string a = "%a" + std::to_string((d * 7 + side * kPerSide + k) % kAllocas);
                const std::string x = "%x" + std::to_string(v), y = "%y" + std::to_string(v);
                ++v;
                if (ir)
                    s += "  " + x + " = load align(4) i32 " + a + "\n  " + y + " = add i32 " + x + ", %p\n  %t" +
                         std::to_string(v) + " = store i32 " + a + ", " + y + "\n";
                else
                    s += "  " + x + " = load i32, i32* " + a + ", align 4\n  " + y + " = add i32 " + x +
                         ", %p\n  store i32 " + y + ", i32* " + a + ", align 4\n";
            }
            s += "  br label %d" + std::to_string(d + 1) + "\n";
        }
    }
    s += "d" + std::to_string(kDiamonds) + ":\n";
    std::string sum = "%p";
    for (int a = 0; a < kAllocas; ++a) {
        const std::string x = "%z" + std::to_string(a), y = "%w" + std::to_string(a);
        s += ir ? "  " + x + " = load align(4) i32 %a" + std::to_string(a) + "\n"
                : "  " + x + " = load i32, i32* %a" + std::to_string(a) + ", align 4\n";
        s += "  " + y + " = add i32 " + sum + ", " + x + "\n";
        sum = y;
    }
    s += ir ? "  ret " + sum + "\n}\n" : "  ret i32 " + sum + "\n}\n";
    (void)i32;
    return s;
}

/* IR text names values by number: every %name that is not a label gets one. */
std::string number_values(const std::string &text)
{
    std::map<std::string, int> ids;
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const bool label = i >= 6 && text.compare(i - 6, 6, "label ") == 0;
        if (text[i] != '%' || label) {
            out += text[i++];
            continue;
        }
        size_t j = i + 1;
        while (j < text.size() && (isalnum((unsigned char)text[j]) || text[j] == '_'))
            ++j;
        const std::string name = text.substr(i + 1, j - i - 1);
        auto found = ids.emplace(name, (int)ids.size() + 1).first;
        out += "%" + std::to_string(found->second);
        i = j;
    }
    return out;
}

const std::string &irtext() { static const std::string t = number_values(function_text(true)); return t; }
const std::string &llvm_text() { static const std::string t = function_text(false); return t; }

int run_empty(cmpbep_pass_context *) { return 1; }

/* Pins every load and store after the previous one of its block, as the
 * translation schedules memory accesses (IR text would need a control_dep
 * line for each). 1, or 0 on out of memory. */
int order_accesses(cmpbep_function *f)
{
    cmpbep_block_iter it;
    cmpbep_block_iter_begin(f, &it);
    while (cmpbep_block *b = cmpbep_block_iter_next(&it)) {
        cmpbep_node *previous = nullptr;
        for (cmpbep_node *n = b->head; n; n = n->next) {
            if (n->op != CMPBE_OP_LOAD && n->op != CMPBE_OP_STORE)
                continue;
            cmpbep_node_pin_in_place(n);
            if (previous && !cmpbep_node_add_dependency(f, previous, n))
                return 0;
            previous = n;
        }
    }
    return 1;
}

/* Times one pass over the freshly loaded function; with `promotes`, the
 * pass must leave no alloca behind. */
void run_pass(benchmark::State &state, const cmpbe_pass_desc *pass, bool promotes)
{
    for (auto _ : state) {
        state.PauseTiming();
        cmpbep_shader *shader = cmpbep_irtext_load_buffer(irtext().data(), (uint32_t)irtext().size(), bench_alloc,
                                                          bench_free, nullptr);
        if (!shader || !order_accesses(shader->module->functions->function)) {
            state.SkipWithError("the IR text did not load");
            return;
        }
        cmpbep_pass_context ctx{};
        ctx.shader = shader;
        ctx.module = shader->module;
        state.ResumeTiming();
        if (!cmpbep_pass_run(&ctx, pass))
            state.SkipWithError("the pass failed");
        state.PauseTiming();
        if (promotes && cmpbep_ptrset_count(&shader->module->functions->function->allocas))
            state.SkipWithError("an alloca was left in memory");
        cmpbep_shader_destroy(shader);
        state.ResumeTiming();
    }
}

void BM_mem2reg_llvm(benchmark::State &state)
{
    bench_llvm_function_passes(
        state, llvm_text(), [](llvm::legacy::FunctionPassManager &fpm) { fpm.add(llvm::createPromoteMemoryToRegisterPass()); },
        [](llvm::Module &) -> const char * { return nullptr; });
}

void BM_mem2reg_cmpbe(benchmark::State &state) { run_pass(state, &cmpbep_pass_mem2reg, true); }

void BM_runner_empty_pass(benchmark::State &state)
{
    static const cmpbe_pass_desc empty = {"empty", 1, run_empty, 0};
    run_pass(state, &empty, false);
}

BENCHMARK(BM_mem2reg_llvm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_mem2reg_cmpbe)->Unit(benchmark::kMicrosecond);
/* Loading the function costs far more than the timed run: a fixed count. */
BENCHMARK(BM_runner_empty_pass)->Unit(benchmark::kMicrosecond)->Iterations(300);

std::string baseline_of(const std::string &name)
{
    return name.compare(0, 16, "BM_mem2reg_cmpbe") == 0 ? "BM_mem2reg_llvm" : std::string();
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    bench_ratio_reporter reporter(baseline_of, "LLVM's time", 20, 6);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
