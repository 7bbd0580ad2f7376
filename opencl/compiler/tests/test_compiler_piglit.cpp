/* piglit's OpenCL C programs (Debian's piglit: tests/cl/program and
 * generated_tests/cl) built through the compiler object's operations with
 * the build options of their [config] header, and every kernel of each
 * built program compiled. A build may fail only as a program error (the
 * front end, or a symbol no library family defines yet) and never by an
 * internal error; getting a kernel of a built program fails only when the
 * GPU's instruction selection refuses it, with the node in the log. */
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <llvm/Support/raw_ostream.h>
#include <llvm/Transforms/Utils/Cloning.h>

#include "opencl/compiler/tests/clcc_compiler_fixture.h"
#include "opencl/compiler/zuno_clcc_bridge.h"
#include "opencl/compiler/zuno_clcc_kernel_module.h"

namespace {

void collect_sources(const std::string &dir, std::vector<std::string> &paths)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = dir + "/" + name;
        if (name.size() > 3 && name.compare(name.size() - 3, 3, ".cl") == 0)
            paths.push_back(path);
        else if (e->d_type == DT_DIR)
            collect_sources(path, paths);
    }
    closedir(d);
}

/* The value of "key: value" in the program's [config] header, or "". */
std::string config_value(const std::string &text, const std::string &key)
{
    const size_t end = text.find("!*/");
    const size_t at = text.find("\n" + key + ":");
    if (at == std::string::npos || (end != std::string::npos && at > end))
        return "";
    size_t start = at + key.size() + 2;
    while (start < text.size() && text[start] == ' ')
        ++start;
    return text.substr(start, text.find('\n', start) - start);
}

using compiler_piglit = clcc_compiler_fixture;

TEST_F(compiler_piglit, corpus_builds_or_fails_cleanly)
{
    const std::string root = CLCC_TEST_PIGLIT_BUILD_DIR "/../../../..";
    std::vector<std::string> paths;
    collect_sources(root + "/tests/cl/program", paths);
    collect_sources(root + "/generated_tests/cl", paths);
    ASSERT_GT(paths.size(), 100u) << root;
    size_t built = 0, kernels = 0, refused = 0;
    std::map<std::string, size_t> failures;
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        const std::string source = text.str();
        clcc_compiler *compiler = nullptr;
        ASSERT_EQ(clcc_compiler_create(2, 64, 0, context, &compiler), 0u);
        const uint32_t status = clcc_build(compiler, source.c_str(), config_value(source, "build_options").c_str());
        const std::string log_text = log(compiler);
        EXPECT_EQ(log_text.find("Internal compiler error"), std::string::npos) << log_text;
        EXPECT_EQ(log_text.find("Out of memory"), std::string::npos);
        if (status == 0) {
            ++built;
            for (const std::string &name : kernel_names(compiler)) {
                clcc_binary_result *set = nullptr;
                const uint32_t got = clcc_get_kernel(compiler, name.c_str(), &set);
                const std::string kernel_log = log(compiler);
                if (got == 34 && !clcc_interface_only()) {
                    /* Only instruction selection may refuse a kernel, with
                     * the node it cannot select; code it selected must
                     * encode. */
                    const size_t at = kernel_log.find("in function " + name + ".entry");
                    const std::string line =
                        at == std::string::npos ? "" : kernel_log.substr(at, kernel_log.find('\n', at) - at);
                    EXPECT_NE(line.find("cannot select"), std::string::npos) << name << ": " << kernel_log;
                    ++refused;
                    continue;
                }
                EXPECT_EQ(got, 0u) << name << ": " << kernel_log;
                ++kernels;
            }
        } else {
            const bool program_error = status == 32 || /* options the driver refuses */
                                       log_text.find("Compiler frontend failed") != std::string::npos ||
                                       log_text.find("Symbol definition not found") != std::string::npos ||
                                       log_text.find("encountered invalid build options") != std::string::npos;
            EXPECT_TRUE(program_error) << status << ": " << log_text;
            /* Listed by the program's first error. */
            const size_t first = log_text.find("error: ");
            const size_t end = log_text.find('\n', first);
            ++failures[first == std::string::npos ? "(no error)" : log_text.substr(first + 7, end - first - 7)];
        }
        clcc_compiler_destroy(compiler);
    }
    printf("piglit through the compiler object: %zu of %zu programs built, %zu kernels compiled, %zu refused by "
           "the code generator\n",
           built, paths.size(), kernels, refused);
    for (const auto &failure : failures)
        printf("  %3zu failed first with: %s\n", failure.second, failure.first.c_str());
    EXPECT_GT(built, 0u);
}

/* Every kernel of every program that builds, prepared for the GPU and
 * through the GPU's code generator (LLVM's own pass manager, as the
 * compiler runs it): a kernel may fail only with a diagnostic, never by
 * ending the process. The kernels instruction selection refuses are
 * listed by the node it refused. */
TEST_F(compiler_piglit, every_kernel_goes_through_code_generation)
{
    const std::string root = CLCC_TEST_PIGLIT_BUILD_DIR "/../../../..";
    std::vector<std::string> paths;
    collect_sources(root + "/tests/cl/program", paths);
    collect_sources(root + "/generated_tests/cl", paths);
    ASSERT_GT(paths.size(), 100u) << root;
    size_t kernels = 0, selected = 0;
    std::map<std::string, size_t> refused;
    std::map<std::string, std::string> example;
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        const std::string source = text.str();
        clcc_compiler *compiler = nullptr;
        ASSERT_EQ(clcc_compiler_create(2, 64, 0, context, &compiler), 0u);
        if (clcc_build(compiler, source.c_str(), config_value(source, "build_options").c_str()) == 0 &&
            compiler->module) {
            for (const std::string &name : kernel_names(compiler)) {
                std::unique_ptr<llvm::Module> clone = llvm::CloneModule(*compiler->module);
                llvm::Function *function = clone->getFunction(name);
                if (!function)
                    continue;
                clcc_record_allocator records;
                clcc_kernel_module prepared;
                clcc_build_options options = clcc_build_options_for(*compiler, name);
                if (kestrin_prepare_kernel_module(options, *clone, *function, records, prepared) != 0 ||
                    !prepared.module)
                    continue;
                ++kernels;
                std::string log_text;
                llvm::raw_string_ostream log_stream(log_text);
                clcc_build_log log(log_stream);
                options.log = &log;
                llvm::SmallVector<char, 0> bytes;
                llvm::raw_svector_ostream out(bytes);
                kestrin_codegen_with_target(*prepared.module, out, options);
                prepared.module.reset();
                std::string first;
                for (const std::string &e : log.errors())
                    if (first.empty() && e.find("cannot select") != std::string::npos)
                        first = e.substr(e.find("cannot select") + 14);
                if (first.empty())
                    ++selected;
                else {
                    const std::string kind = first.substr(0, first.find_first_of("\n;"));
                    if (!refused[kind]++)
                        example[kind] = path.substr(root.size()) + ": " + name;
                }
            }
        }
        clcc_compiler_destroy(compiler);
    }
    printf("piglit kernels through code generation: %zu of %zu selected\n", selected, kernels);
    for (const auto &r : refused)
        printf("  %4zu refused at %s (first in %s)\n", r.second, r.first.c_str(), example[r.first].c_str());
    EXPECT_GT(kernels, 0u);
}

} // namespace
