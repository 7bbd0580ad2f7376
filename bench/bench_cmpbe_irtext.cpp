/* The IR text format against LLVM's assembly reader and writer, on modules
 * of about 1 MB each in the same run: the same shape of code (functions of
 * float arithmetic chains with loads, stores and a loop with a PHI) as IR
 * text and as LLVM assembly. Rows count bytes, so they read as bytes per
 * second; the ratio lines give each row's time per byte as a multiple of
 * its LLVM peer's (below 1 is faster). The binary IR buffer rows show the
 * compact form beside the text. */
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <string>

#include <llvm/AsmParser/Parser.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>
#include <llvm/Support/SourceMgr.h>
#include <llvm/Support/raw_ostream.h>

#include "bench_ratio.h"
#include "cmpbe/ir_text/zuno_cmpbe_irtext.h"

namespace {

// Numbered functions are generated as strings in two syntaxes, joined into modules and passed once
// through their own printers, and the results are what the rows parse and print. The three module
// accessors keep their string in a static filled on first use: the binary is made from the IR
// text, and the LLVM text takes its target size from it. main asks for all three sizes before
// running any benchmark, so this preparation stays out of the timings. Rows report bytes
// processed, and baseline_of pairs each IR row with its LLVM peer by name prefix.
const size_t kTargetBytes = 1u << 20;
const int kChain = 120; /* arithmetic nodes per function */

// malloc(0) may return null, which a caller could take for a failed allocation, so an empty
// request asks for one byte.
void *bench_alloc(uint32_t size) { return malloc(size ? size : 1); }
void bench_free(void *p) { free(p); }

// Value numbers are computed by hand and have to stay consistent. With kChain at 120, the
// parameters, constant and load are %1 to %4, the chain is %5 to %124, the store is %125, and the
// loop's phi, add and compare are %126 to %128.
std::string irtext_function(int index)
{
    std::string s = "define <1 x f32> @f" + std::to_string(index) +
                    "(<1 x f32>, p32 addrspace(_global)) {\nbb0:\n"
                    "  %1 = getparam <1 x f32> 0\n"
                    "  %2 = getparam p32 addrspace(_global) 1\n"
                    "  %3 = constant <1 x f32> 0x3f800000\n"
                    "  %4 = load align(4) <1 x f32> %2\n"
                    "    control_dep %4\n";
    int last = 4;
    for (int i = 0; i < kChain; ++i) {
        const int n = 5 + i;
        // Each node takes the one before it, so the chain cannot be reordered freely. The first
        // four are %5 = fadd %4, %3, then %6 = fmul %5, %1, then %7 = fadd %6, %1, then %8 = fmul
        // %7, %3.
        s += "  %" + std::to_string(n) + " = " + (i % 2 ? "fmul" : "fadd") + " <1 x f32> %" +
             std::to_string(n - 1) + ", %" + std::to_string(i % 3 ? 1 : 3) + "\n";
        last = n;
    }
    // The store yields void but still takes a number, so the phi after it starts at store + 1.
    const int store = last + 1;
    s += "  %" + std::to_string(store) + " = store align(4) void %2, %" + std::to_string(last) + "\n";
    s += "    control_dep %" + std::to_string(store) + ": %4\n  br label %bb1\n\nbb1:\n";
    // The phi names %127 before its definition on the next line, since that value arrives over the
    // back edge from bb1 itself.
    s += "  %" + std::to_string(store + 1) + " = phi <1 x f32> [%" + std::to_string(last) + ", %bb0], [%" +
         std::to_string(store + 2) + ", %bb1]\n";
    s += "  %" + std::to_string(store + 2) + " = fadd <1 x f32> %" + std::to_string(store + 1) + ", %3\n";
    s += "  %" + std::to_string(store + 3) + " = fcmp _olt <1 x b32> %" + std::to_string(store + 2) + ", %1\n";
    s += "  br %" + std::to_string(store + 3) + ", label %bb1, label %bb2\n\nbb2:\n  ret %" +
         std::to_string(store + 2) + "\n}\n\n\n";
    return s;
}

// Mirrors irtext_function step by step, with parameters used directly and the constant written
// inline. The float* spelling is typed-pointer syntax, so the linked LLVM has to be one whose
// parser still accepts it.
std::string llvm_function(int index)
{
    std::string s = "define float @f" + std::to_string(index) + "(float %a, float* %p) {\nentry:\n"
                    "  %x4 = load float, float* %p, align 4\n";
    std::string last = "%x4";
    for (int i = 0; i < kChain; ++i) {
        const std::string n = "%x" + std::to_string(5 + i);
        // The same tests on i as in irtext_function, so both chains have the same operations and
        // operand pattern.
        s += "  " + n + " = " + (i % 2 ? "fmul" : "fadd") + " float " + last + ", " +
             (i % 3 ? "%a" : "1.000000e+00") + "\n";
        last = n;
    }
    s += "  store float " + last + ", float* %p, align 4\n  br label %loop\n\nloop:\n";
    s += "  %y = phi float [ " + last + ", %entry ], [ %z, %loop ]\n";
    s += "  %z = fadd float %y, 1.000000e+00\n  %c = fcmp olt float %z, %a\n";
    s += "  br i1 %c, label %loop, label %exit\n\nexit:\n  ret float %z\n}\n\n";
    return s;
}

/* A load of `bytes` printed in `mode`. */
std::string reprint(const std::string &bytes, uint32_t mode)
{
    cmpbep_shader *shader =
        cmpbep_irtext_load_buffer(bytes.data(), (uint32_t)bytes.size(), bench_alloc, bench_free, nullptr);
    uint32_t size = 0;
    void *p = shader ? cmpbep_irtext_print_shader(shader, &size, mode, bench_alloc, bench_free) : nullptr;
    // A failed load and a failed print both end up here as a null p. Without a module there is
    // nothing to measure, so the program stops.
    if (!p)
        abort();
    // The explicit size matters for the binary form, which may contain zero bytes that would cut
    // short a copy made from a C string.
    std::string out(static_cast<const char *>(p), size);
    free(p);
    cmpbep_shader_destroy(shader);
    return out;
}

/* The module printed by its own writer, grown to about 1 MB. */
const std::string &irtext_module()
{
    static std::string text;
    if (text.empty()) {
        std::string written = "!target { kind = compute_shader }\n!context { backend = cl }\n";
        // Generation stops at the first function that brings the text to 996,147 bytes, 95 percent
        // of the target. The index goes into the function name, so no two functions clash.
        for (int i = 0; written.size() < kTargetBytes * 95 / 100; ++i)
            written += irtext_function(i);
        text = reprint(written, CMPBEP_IRTEXT_MODE_TEXT);
    }
    return text;
}

const std::string &irtext_binary()
{
    static std::string binary;
    if (binary.empty())
        binary = reprint(irtext_module(), CMPBEP_IRTEXT_MODE_BINARY);
    return binary;
}

const std::string &llvm_module()
{
    static std::string text;
    if (text.empty()) {
        /* As LLVM prints it, at the size of the IR text module. */
        std::string written;
        // Sized from the printed IR text rather than from kTargetBytes, so a first call here also
        // builds irtext_module.
        for (int i = 0; written.size() < irtext_module().size() * 95 / 100; ++i)
            written += llvm_function(i);
        // Declared before the module so that it is destroyed after it; a module must not outlive
        // its context.
        llvm::LLVMContext context;
        llvm::SMDiagnostic error;
        std::unique_ptr<llvm::Module> m = llvm::parseAssemblyString(written, error, context);
        if (!m)
            abort();
        llvm::raw_string_ostream out(text);
        m->print(out, nullptr);
        out.flush();
    }
    return text;
}

// Each iteration gets a new context, so types and constants are created afresh rather than found
// from the previous parse. Tearing down the module and context is timed too.
void BM_parse_llvm(benchmark::State &state)
{
    const std::string &text = llvm_module();
    for (auto _ : state) {
        llvm::LLVMContext context;
        llvm::SMDiagnostic error;
        std::unique_ptr<llvm::Module> m = llvm::parseAssemblyString(text, error, context);
        if (!m)
            state.SkipWithError("LLVM refused its own print");
        benchmark::DoNotOptimize(m.get());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}

// Text and binary go through the same loader call, with no argument to tell them apart. Destroying
// the shader is part of the timed work, as the module's destruction is in BM_parse_llvm.
void bench_load(benchmark::State &state, const std::string &bytes)
{
    for (auto _ : state) {
        cmpbep_shader *shader =
            cmpbep_irtext_load_buffer(bytes.data(), (uint32_t)bytes.size(), bench_alloc, bench_free, nullptr);
        if (!shader)
            state.SkipWithError("the loader refused the printer's output");
        cmpbep_shader_destroy(shader);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes.size());
}

void BM_parse_irtext(benchmark::State &state) { bench_load(state, irtext_module()); }
void BM_parse_irtext_binary(benchmark::State &state) { bench_load(state, irtext_binary()); }

// Parsing happens once before the loop. The output string is new in each iteration, so its growth
// counts as printing time.
void BM_print_llvm(benchmark::State &state)
{
    const std::string &text = llvm_module();
    llvm::LLVMContext context;
    llvm::SMDiagnostic error;
    std::unique_ptr<llvm::Module> m = llvm::parseAssemblyString(text, error, context);
    for (auto _ : state) {
        std::string out;
        llvm::raw_string_ostream os(out);
        m->print(os, nullptr);
        os.flush();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}

void bench_print(benchmark::State &state, uint32_t mode)
{
    const std::string &text = irtext_module();
    cmpbep_shader *shader =
        cmpbep_irtext_load_buffer(text.data(), (uint32_t)text.size(), bench_alloc, bench_free, nullptr);
    uint32_t size = 0;
    for (auto _ : state) {
        void *p = cmpbep_irtext_print_shader(shader, &size, mode, bench_alloc, bench_free);
        benchmark::DoNotOptimize(p);
        free(p);
    }
    // size is what the last print reported, so the binary row counts binary bytes, not the bytes
    // of the text it was loaded from.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)size);
    cmpbep_shader_destroy(shader);
}

void BM_print_irtext(benchmark::State &state) { bench_print(state, CMPBEP_IRTEXT_MODE_TEXT); }
void BM_print_irtext_binary(benchmark::State &state) { bench_print(state, CMPBEP_IRTEXT_MODE_BINARY); }

BENCHMARK(BM_parse_llvm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_parse_irtext)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_parse_irtext_binary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_print_llvm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_print_irtext)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_print_irtext_binary)->Unit(benchmark::kMillisecond);

// The prefixes are 15 characters long and so match the text and binary rows alike. An LLVM row
// gets an empty string, meaning it has no baseline.
std::string baseline_of(const std::string &name)
{
    if (name.compare(0, 15, "BM_parse_irtext") == 0)
        return "BM_parse_llvm";
    if (name.compare(0, 15, "BM_print_irtext") == 0)
        return "BM_print_llvm";
    return std::string();
}

} // namespace

int main(int argc, char **argv)
{
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    // With a threshold of 1 GiB, free keeps memory at the top of the heap instead of returning it
    // to the system, so iterations that release and request large buffers do not fault the same
    // pages in again.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    benchmark::Initialize(&argc, argv);
    // The arguments may be evaluated in any order; that is harmless, as each accessor first builds
    // whatever it depends on.
    fprintf(stdout, "module sizes: IR text %zu bytes, binary %zu bytes, LLVM assembly %zu bytes\n",
            irtext_module().size(), irtext_binary().size(), llvm_module().size());
    bench_ratio_reporter reporter(baseline_of, "LLVM's time (whole module)", 28, 6);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
