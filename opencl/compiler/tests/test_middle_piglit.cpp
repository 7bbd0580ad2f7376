/* The middle end's passes over real programs: piglit's OpenCL C execute
 * tests and its generated vector load and store tests (Debian's piglit),
 * those the front end builds (programs that call builtins of families
 * declared later are passed over). Every pass keeps each module sound,
 * the kernel table lists the programs' kernels, nothing recurses, no
 * call of a vload or vstore builtin the rules cover is left, and each
 * program's kernel statistics file is valid JSON. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <llvm/IR/Instructions.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/Pass.h>

#include "opencl/compiler/tests/bifl_test_util.h"
#include "opencl/compiler/tests/clcc_frontend_compile.h"
#include "opencl/compiler/zuno_clcc_compiler.h"
#include "opencl/compiler/zuno_clcc_names.h"
#include "opencl/compiler/zuno_clcc_passes.h"

TEST(middle_piglit, passes_keep_real_programs_sound)
{
    const std::string root = CLCC_TEST_PIGLIT_BUILD_DIR "/../../../..";
    std::vector<std::string> paths = clcc_test_cl_sources(root + "/tests/cl/program/execute");
    for (const char *generated : { "/generated_tests/cl/vload", "/generated_tests/cl/vstore" }) {
        const std::vector<std::string> more = clcc_test_cl_sources(root + generated);
        paths.insert(paths.end(), more.begin(), more.end());
    }
    ASSERT_FALSE(paths.empty()) << root;
    clcc_initialize_passes();
    const clcc_target target = clcc_target_for_gpu(CLCC_TARGET_KIND_GPU, 64, 0);
    size_t built = 0;
    std::map<std::string, size_t> left;
    char stats_dir[] = "/tmp/clcc_piglit_stats_XXXXXX";
    ASSERT_TRUE(mkdtemp(stats_dir));
    std::vector<std::string> stats_files;
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        clcc_frontend_compile_result result = clcc_frontend_compile(text.str(), "-cl-std=CL1.2");
        if (result.status != 0)
            continue; /* a builtin family of a later round */
        ++built;
        clcc_compiler compiler(nullptr, target);
        compiler.module = std::move(result.module);
        EXPECT_EQ(compiler.collect_kernel_attributes(), 0u);
        EXPECT_FALSE(compiler.kernel_list.empty());
        EXPECT_EQ(compiler.scan_image_usage(), 0u);
        EXPECT_FALSE(clcc_check_recursion(*compiler.module, &compiler));
        stats_files.push_back(std::string(stats_dir) + "/" + std::to_string(built) + ".json");
        llvm::legacy::PassManager manager;
        manager.add(clcc_create_kernel_stats_pass(nullptr, stats_files.back()));
        manager.add(clcc_create_noduplicate_pass());
        manager.add(clcc_create_rewrite_trivial_bifs(target, false));
        manager.add(clcc_create_replace_math_bifs_pass());
        manager.add(clcc_create_replace_bifs_kestrin());
        manager.add(clcc_create_rewrite_trivial_bifs(target, true));
        manager.run(*compiler.module);
        EXPECT_EQ(bifl_test_verify(*compiler.module), "");
        for (const llvm::Function &function : *compiler.module) {
            clcc_demangled_name name;
            if (!function.isDeclaration() || function.use_empty() || !clcc_demangle_function_name(&function, name))
                continue;
            const llvm::StringRef plain = name.name;
            const bool covered = plain.startswith("vload") || plain.startswith("vstore");
            EXPECT_FALSE(covered) << "still called: " << function.getName().str();
            /* What the replacement and the synthesis leave of their names
             * (shapes they decline), counted for the report below. */
            if (clcc_bif_intrinsic_lookup(plain) || plain.startswith("convert_") || plain == "mul_hi" ||
                plain == "mad_hi" || plain == "mul24" || plain == "mad24" || plain == "upsample" || plain == "mix" ||
                plain == "step" || plain == "shuffle" || plain == "shuffle2" || plain == "any" || plain == "all" ||
                plain == "native_tan" || plain.endswith("mem_fence"))
                left[plain.str()] += function.getNumUses();
        }
        compiler.module.reset();
    }
    EXPECT_GT(built, 0u);
    /* One reader for every file (the statistics pass ran first, on the
     * front end's code). */
    if (system("python3 -c '' 2>/dev/null") == 0) {
        std::string command = "python3 -c 'import json, sys\nfor f in sys.argv[1:]: json.load(open(f))'";
        for (const std::string &file : stats_files)
            command += " " + file;
        EXPECT_EQ(system(command.c_str()), 0);
    }
    for (const std::string &file : stats_files)
        unlink(file.c_str());
    rmdir(stats_dir);
    printf("middle end over piglit: %zu of %zu programs built and checked\n", built, paths.size());
    for (const auto &name : left)
        printf("  calls left of %s: %zu\n", name.first.c_str(), name.second);
}
