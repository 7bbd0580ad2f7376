/* The OpenCL C front end: its set-up (target description, warnings,
 * defines, includes, headers), the predefines and the embedded header, and
 * the run with its code-generation settings. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <clang/AST/ASTContext.h>
#include <clang/Basic/MacroBuilder.h>
#include <clang/Basic/TargetInfo.h>
#include <clang/Basic/TargetOptions.h>
#include <clang/Lex/Preprocessor.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Module.h>
#include <llvm/Support/raw_ostream.h>

#include "opencl/compiler/src/zuno_clcc_frontend_priv.h"
#include "opencl/compiler/tests/clcc_frontend_compile.h"
#include "opencl/compiler/zuno_clcc_driver.h"
#include "opencl/compiler/zuno_clcc_frontend.h"

namespace {

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

std::string joined(const std::vector<std::string> &lines)
{
    std::string out;
    for (const std::string &line : lines)
        out += line + "\n";
    return out;
}

/* A front end made from `options` (no run), with its driver. */
struct frontend_fixture {
    explicit frontend_fixture(const std::string &options, int32_t bits = 64)
        : driver(clcc_target_for_gpu(CLCC_TARGET_KIND_GPU, bits, 0))
    {
        EXPECT_EQ(driver.parse_options(clcc_split(options, ' '), CLCC_OPERATION_COMPILE), 0u);
        frontend.reset(clcc_frontend::create(driver, &status));
    }
    std::string log()
    {
        driver.log_stream.flush();
        return driver.log_text;
    }
    clcc_driver driver;
    uint32_t status = 0;
    std::unique_ptr<clcc_frontend> frontend;
};

} // namespace

TEST(clcc_frontend, target_descriptions)
{
    struct row { int32_t bits; const char *triple; const char *layout; uint64_t size_t_bits, pointer_bits; };
    static const row rows[] = {
        { 64, "kestrin", "e-m:e-i64:64-i128:128-n8:16:32:64", 64, 64 },
        { 32, "kestrin32", "e-m:e-p:32:32-i64:64-i128:128-n8:16:32:64", 32, 32 },
    };
    for (const row &r : rows) {
        frontend_fixture f("", r.bits);
        ASSERT_TRUE(f.frontend);
        clang::ASTContext &context = f.frontend->ast_context();
        const clang::TargetInfo &target = f.frontend->target();
        EXPECT_EQ(target.getTriple().str(), r.triple);
        /* The options clang's factory would install reach the description. */
        EXPECT_EQ(target.getTargetOpts().Triple, r.triple);
        EXPECT_EQ(clccp_target_options_of(const_cast<clang::TargetInfo &>(target)).get(), &target.getTargetOpts());
        EXPECT_EQ(std::string(target.getDataLayoutString()), r.layout);
        EXPECT_EQ(context.getTypeSize(context.getSizeType()), r.size_t_bits) << r.triple;
        EXPECT_EQ(context.getTypeSize(context.VoidPtrTy), r.pointer_bits) << r.triple;
        EXPECT_EQ(context.getTypeSize(context.LongTy), 64u);
        EXPECT_EQ(context.getTypeSize(context.HalfTy), 16u);
        EXPECT_EQ(target.getSuitableAlign(), 128u);
        EXPECT_FALSE(target.isTLSSupported());
        EXPECT_TRUE(target.hasFeature("kestrin"));
        EXPECT_FALSE(target.hasFeature("spir"));
        EXPECT_EQ(target.getBuiltinVaListKind(), clang::TargetInfo::VoidPtrBuiltinVaList);
        /* private 0, global 1, constant 2, local 3, generic 4 */
        EXPECT_EQ(context.getTargetAddressSpace(clang::LangAS::opencl_private), 0u);
        EXPECT_EQ(context.getTargetAddressSpace(clang::LangAS::opencl_global), 1u);
        EXPECT_EQ(context.getTargetAddressSpace(clang::LangAS::opencl_constant), 2u);
        EXPECT_EQ(context.getTargetAddressSpace(clang::LangAS::opencl_local), 3u);
        EXPECT_EQ(context.getTargetAddressSpace(clang::LangAS::opencl_generic), 4u);
        EXPECT_EQ(context.getTargetAddressSpace(clang::LangAS::cuda_shared), 0u);

        std::string defines;
        llvm::raw_string_ostream out(defines);
        clang::MacroBuilder builder(out);
        clang::LangOptions gnu;
        gnu.GNUMode = 1;
        target.getTargetDefines(gnu, builder);
        EXPECT_EQ(out.str(), "#define kestrin 1\n#define __kestrin 1\n#define __kestrin__ 1\n"
                             "#define kestrin_ 1\n#define __KESTRIN__ 1\n");
    }
}

TEST(clcc_frontend, define_step_writes_defines_before_extension_macros)
{
    frontend_fixture f("-DFOO -DEMPTY= -DA=B=C -D X=2");
    ASSERT_TRUE(f.frontend);
    const std::string predefines = f.frontend->preprocessor().getPredefines();
    const std::string defines = "#define FOO 1\n#define EMPTY \n#define A B=C\n#define X 2\n";
    EXPECT_EQ(predefines.substr(0, defines.size()), defines);
    /* Then the extension macros of the target, in their fixed order. */
    const size_t defines_end = predefines.find("#define cl_khr_int64_base_atomics 1\n");
    EXPECT_EQ(defines_end, predefines.find("#define cl_"));
    EXPECT_LT(predefines.find("__IMAGE_SUPPORT__"), defines_end);
    EXPECT_FALSE(has(predefines, "cl_khr_fp64"));
}

TEST(clcc_frontend, smoke)
{
    clcc_frontend_compile_result r = clcc_frontend_compile(
        "kernel void k(global float3 *p, global int *q) { *p = (float3)(M_PI_F, 1.0f, 2.0f); *q = get_global_id(0) + sqrt(2.0f); }\n",
        { "-cl-std=CL2.0" });
    EXPECT_EQ(r.status, 0u) << r.log;
    printf("%s\n%s\n", r.log.c_str(), r.ir.c_str());
}
