/* piglit's OpenCL C build programs and clang 14 compiling them for spir64
 * with its full OpenCL header (-finclude-default-header), as OpenCL
 * drivers built on clang commonly do: the programs and the peer of the
 * OpenCL C compiler's benchmarks. */
#ifndef BENCH_CLCC_PROGRAMS_H
#define BENCH_CLCC_PROGRAMS_H

#include <dirent.h>
#include <stdio.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <clang/CodeGen/CodeGenAction.h>
#include <clang/Frontend/CompilerInstance.h>
#include <clang/Frontend/CompilerInvocation.h>
#include <clang/Lex/PreprocessorOptions.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>
#include <llvm/Support/MemoryBuffer.h>
#include <llvm/Support/Path.h>

#include "bench_ratio.h"

struct bench_program {
    std::string name;
    std::string source;
    std::string options;              /* the build_options of its [config] */
    std::vector<std::string> defines; /* their -D options */
};

/* piglit's build programs without include directories or double vectors,
 * with their -D options. */
inline std::vector<bench_program> bench_load_programs(const char *dir)
{
    std::vector<bench_program> programs;
    DIR *d = opendir(dir);
    if (!d)
        return programs;
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() < 4 || name.compare(name.size() - 3, 3, ".cl") != 0 || name == "include-directories.cl" ||
            name == "vector-data-types.cl")
            continue;
        std::ifstream in(std::string(dir) + "/" + name);
        std::stringstream text;
        text << in.rdbuf();
        bench_program p{ name, text.str(), "", {} };
        const size_t options = p.source.find("build_options:");
        if (options != std::string::npos) {
            p.options = p.source.substr(options + 14, p.source.find('\n', options) - options - 14);
            std::istringstream words(p.options);
            for (std::string word, previous; words >> word; previous = word) {
                if (previous == "-D")
                    p.defines.push_back(word);
                else if (word.compare(0, 2, "-D") == 0 && word.size() > 2)
                    p.defines.push_back(word.substr(2));
            }
        }
        programs.push_back(std::move(p));
    }
    closedir(d);
    return programs;
}

/* clang's resource directory, from the path of its opencl-c.h. */
inline std::string bench_clang_resource_dir(const char *opencl_header)
{
    return llvm::sys::path::parent_path(llvm::sys::path::parent_path(opencl_header)).str();
}

/* clang compiles the program to a module for spir64 at `opt_level` ("-O0"
 * style). */
inline bool bench_clang_compile(const bench_program &p, llvm::LLVMContext &context, const std::string &resource_dir,
                                const char *opt_level)
{
    clang::CompilerInstance compiler;
    std::vector<std::string> words = { "-triple", "spir64-unknown-unknown", "-x", "cl", "-cl-std=CL1.2",
                                       "-finclude-default-header", "-resource-dir", resource_dir, opt_level };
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

/* The main of a benchmark over the programs: loads them into `programs`
 * and clang's resource directory into `resource_dir`, then runs the
 * benchmarks with each row's ratio to `peer_row` printed as `peer_label`. */
inline int bench_clcc_main(int argc, char **argv, std::vector<bench_program> &programs, std::string &resource_dir,
                           bench_ratio_reporter::baseline_fn baseline_of, const char *peer_label)
{
    programs = bench_load_programs(CLCC_BENCH_PIGLIT_BUILD_DIR);
    resource_dir = bench_clang_resource_dir(CLCC_BENCH_OPENCL_HEADER);
    if (programs.empty()) {
        fprintf(stderr, "piglit's OpenCL C build programs are missing\n");
        return 1;
    }
    printf("%zu programs\n", programs.size());
    return bench_ratio_run(argc, argv, baseline_of, peer_label, 20, 6);
}

#endif
