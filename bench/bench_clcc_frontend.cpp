/* The OpenCL C front end from source to LLVM module, over piglit's OpenCL C
 * build programs (those that build on both sides), beside clang 14 in the
 * same process compiling the same sources to a module for spir64 with its
 * full OpenCL header (-finclude-default-header), as OpenCL drivers built on
 * clang commonly do. The front end declares builtins on first use and
 * feeds clang a small embedded header instead. */
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdio.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <clang/CodeGen/CodeGenAction.h>
#include <clang/Frontend/CompilerInstance.h>
#include <clang/Frontend/CompilerInvocation.h>
#include <clang/Lex/PreprocessorOptions.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>
#include <llvm/Support/MemoryBuffer.h>
#include <llvm/Support/Path.h>

#include "bench_ratio.h"
#include "opencl/compiler/zuno_clcc_driver.h"
#include "opencl/compiler/zuno_clcc_frontend.h"

namespace {

struct bench_program {
    std::string name;
    std::string source;
    std::vector<std::string> defines; /* the -D options of its [config] */
};

std::vector<bench_program> bench_programs;
std::string bench_resource_dir;

/* piglit's build programs without include directories or double vectors,
 * with their -D options. */
void bench_load_programs()
{
    DIR *d = opendir(CLCC_BENCH_PIGLIT_BUILD_DIR);
    if (!d)
        return;
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() < 4 || name.compare(name.size() - 3, 3, ".cl") != 0 || name == "include-directories.cl" ||
            name == "vector-data-types.cl")
            continue;
        std::ifstream in(std::string(CLCC_BENCH_PIGLIT_BUILD_DIR) + "/" + name);
        std::stringstream text;
        text << in.rdbuf();
        bench_program p{ name, text.str(), {} };
        const size_t options = p.source.find("build_options:");
        if (options != std::string::npos) {
            std::istringstream words(p.source.substr(options + 14, p.source.find('\n', options) - options - 14));
            for (std::string word, previous; words >> word; previous = word) {
                if (previous == "-D")
                    p.defines.push_back(word);
                else if (word.compare(0, 2, "-D") == 0 && word.size() > 2)
                    p.defines.push_back(word.substr(2));
            }
        }
        bench_programs.push_back(std::move(p));
    }
    closedir(d);
}

bool bench_frontend_compile(const bench_program &p, llvm::LLVMContext &context)
{
    clcc_driver driver(clcc_target_for_gpu(CLCC_TARGET_KIND_GPU, 64, 0));
    driver.defines = p.defines;
    uint32_t status = 0;
    std::unique_ptr<clcc_frontend> frontend(clcc_frontend::create(driver, &status));
    if (!frontend)
        return false;
    frontend->set_main_source(p.source);
    std::unique_ptr<llvm::Module> module;
    return frontend->run("", context, &module) == 0 && module;
}

bool bench_clang_compile(const bench_program &p, llvm::LLVMContext &context)
{
    clang::CompilerInstance compiler;
    std::vector<std::string> words = { "-triple", "spir64-unknown-unknown", "-x", "cl", "-cl-std=CL1.2",
                                       "-finclude-default-header", "-resource-dir", bench_resource_dir };
    for (const std::string &define : p.defines)
        words.push_back("-D" + define);
    words.push_back("input.cl");
    std::vector<const char *> argv;
    for (const std::string &w : words)
        argv.push_back(w.c_str());
    clang::IgnoringDiagConsumer quiet;
    {
        clang::DiagnosticsEngine engine(new clang::DiagnosticIDs(), new clang::DiagnosticOptions(), &quiet, false);
        if (!clang::CompilerInvocation::CreateFromArgs(compiler.getInvocation(), argv, engine))
            return false;
    }
    compiler.createDiagnostics(&quiet, /*ShouldOwnClient=*/false);
    compiler.getPreprocessorOpts().addRemappedFile("input.cl",
                                                   llvm::MemoryBuffer::getMemBufferCopy(p.source).release());
    clang::EmitLLVMOnlyAction action(&context);
    if (!compiler.ExecuteAction(action))
        return false;
    return action.takeModule() != nullptr;
}

template <bool (*Compile)(const bench_program &, llvm::LLVMContext &)>
void bench_compile_all(benchmark::State &state)
{
    llvm::LLVMContext context;
    for (auto _ : state)
        for (const bench_program &p : bench_programs)
            if (!Compile(p, context)) {
                state.SkipWithError(("did not compile: " + p.name).c_str());
                return;
            }
    state.SetItemsProcessed(state.iterations() * (int64_t)bench_programs.size());
}

void BM_clang_spir64_default_header(benchmark::State &state)
{
    bench_compile_all<bench_clang_compile>(state);
}
BENCHMARK(BM_clang_spir64_default_header)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_clcc_frontend(benchmark::State &state)
{
    bench_compile_all<bench_frontend_compile>(state);
}
/* The front end parses on a thread of its own: only real time sees it. */
BENCHMARK(BM_clcc_frontend)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string bench_baseline(const std::string &name)
{
    static const char clang_row[] = "BM_clang_spir64_default_header/real_time";
    return name == clang_row ? std::string() : clang_row;
}

} // namespace

int main(int argc, char **argv)
{
    bench_load_programs();
    /* <resource dir>/include/opencl-c.h */
    bench_resource_dir = llvm::sys::path::parent_path(llvm::sys::path::parent_path(CLCC_BENCH_OPENCL_HEADER)).str();
    if (bench_programs.empty()) {
        fprintf(stderr, "piglit's OpenCL C build programs are missing\n");
        return 1;
    }
    printf("%zu programs\n", bench_programs.size());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    bench_ratio_reporter reporter(bench_baseline, "clang with its OpenCL header", 20, 6);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
