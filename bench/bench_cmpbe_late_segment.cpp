/* The late segment's last steps (normalisation, address allocation and
 * lir2llvm) on a fragment shader of about 5,000 IR nodes, against LLVM's
 * instcombine over the module those steps produce, in the same run: one
 * LLVM pass over the same code is the yardstick (the aim is at most 1x).
 * The shader reads varyings and uniforms and mixes the compares, dot
 * products and lane updates that normalisation rewrites. Loading the IR
 * text, and for the peer making its module, are outside the timed region.
 * Rows count IR nodes, so they read as nodes per second. */
#include <benchmark/benchmark.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/Pass.h>
#include <llvm/Transforms/InstCombine/InstCombine.h>

#include "bench_ratio.h"
#include "cmpbe/ir_text/zuno_cmpbe_irtext.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"

namespace {

const int kSteps = 550;
const int kStepNodes = 9;
const int kVaryings = 8;

void *bench_alloc(uint32_t size) { return malloc(size ? size : 1); }
void bench_free(void *p) { free(p); }

/* Step k: a varying read, a uniform read, their dot product, a compare of
 * all lanes as a float factor on it, and the product's splat summed into
 * the accumulator. */
const std::string &shader_text()
{
    static const std::string text = [] {
        std::string s = "!target {kind=fragment_shader, hw_rev=0x130000}\n!context {backend=gles}\n"
                        "@u = addrspace(_uniform), size(64), align(16)\n";
        for (int v = 0; v < kVaryings; ++v)
            s += "@v" + std::to_string(v) + " = addrspace(_attribute_secondary), size(16), align(16)\n";
        s += "define void @main() entrypoint {\nentry:\n  %1 = constant i32 0x10\n"
             "  %2 = buffer_of p32 addrspace(_uniform) @u\n  %3 = constant <4 x f32> (0.5, 0.25, 1.0, 2.0)\n";
        for (int v = 0; v < kVaryings; ++v)
            s += "  %" + std::to_string(4 + v) + " = addr_of p32 addrspace(_attribute_secondary) @v" +
                 std::to_string(v) + "\n";
        int id = 4 + kVaryings, acc = 3;
        for (int k = 0; k < kSteps; ++k) {
            auto at = [&](int i) { return "%" + std::to_string(id + i); };
            s += "  " + at(0) + " = fld_var <4 x f32> %" + std::to_string(4 + k % kVaryings) + ", %1\n";
            s += "  " + at(1) + " = constant i32 " + std::to_string(16 * (k % 4)) + "\n";
            s += "  " + at(2) + " = ld_uniform <4 x f32> %2, " + at(1) + "\n";
            s += "  " + at(3) + " = dot f32 " + at(0) + ", " + at(2) + "\n";
            s += "  " + at(4) + " = fcmp_all _olt b32 " + at(0) + ", %" + std::to_string(acc) + "\n";
            s += "  " + at(5) + " = btofp f32 " + at(4) + "\n";
            s += "  " + at(6) + " = fmul f32 " + at(3) + ", " + at(5) + "\n";
            s += "  " + at(7) + " = swizzle <4 x f32> 0s0000 " + at(6) + "\n";
            s += "  " + at(8) + " = fadd <4 x f32> %" + std::to_string(acc) + ", " + at(7) + "\n";
            acc = id + 8;
            id += kStepNodes;
        }
        s += "  %" + std::to_string(id) + " = constant i32 0\n  %" + std::to_string(id + 1) + " = ktn_blend void %" +
             std::to_string(acc) + ", %" + std::to_string(id) + "\n  control_dep %" + std::to_string(id + 1) +
             "\n  ret\n}\n";
        return s;
    }();
    return text;
}

const int64_t kNodes = 4 + kVaryings + kStepNodes * int64_t(kSteps) + 3;

/* A load failure's message goes to stderr. */
void report(cmpbep_irtext_parser *, const char *format, va_list args)
{
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
}

cmpbep_shader *load()
{
    const std::string &text = shader_text();
    return cmpbep_irtext_load_buffer_reporting(text.data(), uint32_t(text.size()), bench_alloc, bench_free, nullptr,
                                               report, nullptr);
}

/* Normalisation, address allocation and lir2llvm; false when one fails. */
bool late_steps(cmpbep_shader *shader)
{
    cmpbep_pass_context ctx{};
    ctx.shader = shader;
    ctx.module = shader->module;
    ctx.pass_counter = 1;
    return cmpbep_pass_run(&ctx, &cmpbep_pass_normalize_before_llvm) &&
           cmpbep_pass_run(&ctx, &cmpbep_pass_gles_addr_alloc) && cmpbep_pass_run(&ctx, &cmpbep_pass_lir2llvm) &&
           shader->llvm_module;
}

void BM_late_segment(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        cmpbep_shader *shader = load();
        if (!shader) {
            state.SkipWithError("the shader does not load");
            break;
        }
        state.ResumeTiming();
        const bool ok = late_steps(shader);
        state.PauseTiming();
        cmpbep_shader_destroy(shader);
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("a late step failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kNodes);
}

void BM_instcombine(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        cmpbep_shader *shader = load();
        if (!shader || !late_steps(shader)) {
            cmpbep_shader_destroy(shader);
            state.SkipWithError("the peer's module cannot be made");
            break;
        }
        auto *module = static_cast<llvm::Module *>(shader->llvm_module);
        state.ResumeTiming();
        {
            llvm::legacy::FunctionPassManager passes(module);
            passes.add(llvm::createInstructionCombiningPass());
            passes.doInitialization();
            for (llvm::Function &f : *module)
                if (!f.isDeclaration())
                    passes.run(f);
            passes.doFinalization();
        }
        state.PauseTiming();
        cmpbep_shader_destroy(shader);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kNodes);
}

BENCHMARK(BM_instcombine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_late_segment)->Unit(benchmark::kMillisecond);

std::string baseline_of(const std::string &name)
{
    return name.compare(0, 15, "BM_late_segment") == 0 ? "BM_instcombine" : std::string();
}

} // namespace

int main(int argc, char **argv)
{
    return bench_ratio_run(argc, argv, baseline_of, "instcombine's time", 16, 6);
}
