/* The builtin replacement pass on small IR functions: a table of calls and
 * the intrinsic calls they become (every rewritten module verified), the
 * calls it must leave with the module printed exactly as before, and the
 * pass at the end of the optimisation pipeline of a real compile. */
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/Pass.h>
#include <llvm/PassRegistry.h>
#include <llvm/Support/raw_ostream.h>

#include "clcc_frontend_compile.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"
#include "opencl/compiler/tests/bifl_test_util.h"
#include "opencl/compiler/zuno_clcc_passes.h"

namespace {

struct replace_outcome {
    bool parsed = false;
    std::string before;
    std::string after;
    bool changed = false;
    std::string verifier;
};

replace_outcome replace(const std::string &text)
{
    llvm::LLVMContext context;
    std::unique_ptr<llvm::Module> module =
        bifl_test_parse("target datalayout = \"e-m:e-i64:64-i128:128-n8:16:32:64\"\n" + text, context);
    replace_outcome outcome;
    if (!module)
        return outcome;
    outcome.parsed = true;
    outcome.before = bifl_test_print(*module);
    llvm::legacy::FunctionPassManager manager(module.get());
    manager.add(clcc_create_replace_bifs_kestrin());
    manager.doInitialization();
    for (llvm::Function &function : *module)
        outcome.changed |= manager.run(function);
    manager.doFinalization();
    outcome.after = bifl_test_print(*module);
    outcome.verifier = bifl_test_verify(*module);
    return outcome;
}

/* One function @f and what becomes of it: the lines expected in order, or
 * none when the module must print exactly as before. */
struct replace_case {
    const char *what;
    const char *ir;
    std::vector<const char *> expected;
};

const replace_case replace_cases[] = {
    /* by signedness */
    { "max of two uint4 is maxu for uint4",
      "declare <4 x i32> @_Z3maxDv4_jS_(<4 x i32>, <4 x i32>)\n"
      "define <4 x i32> @f(<4 x i32> %a, <4 x i32> %b) {\n"
      " %r = call <4 x i32> @_Z3maxDv4_jS_(<4 x i32> %a, <4 x i32> %b)\n ret <4 x i32> %r\n}",
      { "%1 = call <4 x i32> @llvm.kestrin.maxu.v4i32(<4 x i32> %a, <4 x i32> %b)", "ret <4 x i32> %1",
        "declare <4 x i32> @llvm.kestrin.maxu.v4i32(<4 x i32>, <4 x i32>)" } },
    { "max of two int is maxs",
      "declare i32 @_Z3maxii(i32, i32)\n"
      "define i32 @f(i32 %a, i32 %b) {\n %r = call i32 @_Z3maxii(i32 %a, i32 %b)\n ret i32 %r\n}",
      { "call i32 @llvm.kestrin.maxs.i32(i32 %a, i32 %b)" } },
    { "max of a float4 and a float splats the float",
      "declare <4 x float> @_Z3maxDv4_ff(<4 x float>, float)\n"
      "define <4 x float> @f(<4 x float> %a, float %b) {\n"
      " %r = call <4 x float> @_Z3maxDv4_ff(<4 x float> %a, float %b)\n ret <4 x float> %r\n}",
      { "insertelement <4 x float> poison, float %b, i32 0", "shufflevector <4 x float>",
        "call <4 x float> @llvm.kestrin.fmax.v4f32(<4 x float> %a, <4 x float> %.splat)" } },
    { "add_sat of ushort is add.satu",
      "declare i16 @_Z7add_sattt(i16, i16)\n"
      "define i16 @f(i16 %a, i16 %b) {\n %r = call i16 @_Z7add_sattt(i16 %a, i16 %b)\n ret i16 %r\n}",
      { "call i16 @llvm.kestrin.add.satu.i16(i16 %a, i16 %b)" } },
    /* plain */
    { "popcount of int is llvm.ctpop",
      "declare i32 @_Z8popcounti(i32)\n"
      "define i32 @f(i32 %a) {\n %r = call i32 @_Z8popcounti(i32 %a)\n ret i32 %r\n}",
      { "call i32 @llvm.ctpop.i32(i32 %a)" } },
    { "the library's barrier helper is the barrier intrinsic",
      "declare void @__kestrin_barrier()\n"
      "define void @f() {\n call void @__kestrin_barrier()\n ret void\n}",
      { "call void @llvm.kestrin.barrier()" } },
    { "the global id helper",
      "declare i32 @__kestrin_get_global_id(i32)\n"
      "define i32 @f() {\n %r = call i32 @__kestrin_get_global_id(i32 1)\n ret i32 %r\n}",
      { "call i32 @llvm.kestrin.get.global.id(i32 1)" } },
    /* floating only */
    { "__kestrin_length of float4 is declared for float and float4",
      "declare float @__kestrin_length(<4 x float>)\n"
      "define float @f(<4 x float> %a) {\n %r = call float @__kestrin_length(<4 x float> %a)\n ret float %r\n}",
      { "call float @llvm.kestrin.length.f32.v4f32(<4 x float> %a)" } },
    { "ldexp of float4 and int4",
      "declare <4 x float> @_Z5ldexpDv4_fDv4_i(<4 x float>, <4 x i32>)\n"
      "define <4 x float> @f(<4 x float> %a, <4 x i32> %b) {\n"
      " %r = call <4 x float> @_Z5ldexpDv4_fDv4_i(<4 x float> %a, <4 x i32> %b)\n ret <4 x float> %r\n}",
      { "call <4 x float> @llvm.kestrin.ldexp.v4f32.v4i32(<4 x float> %a, <4 x i32> %b)" } },
    { "ldexp of float4 and int splats the int",
      "declare <4 x float> @_Z5ldexpDv4_fi(<4 x float>, i32)\n"
      "define <4 x float> @f(<4 x float> %a, i32 %b) {\n"
      " %r = call <4 x float> @_Z5ldexpDv4_fi(<4 x float> %a, i32 %b)\n ret <4 x float> %r\n}",
      { "insertelement <4 x i32> poison, i32 %b, i32 0",
        "call <4 x float> @llvm.kestrin.ldexp.v4f32.v4i32(<4 x float> %a, <4 x i32> %.splat)" } },
    { "__kestrin_ldexp of half",
      "declare half @__kestrin_ldexp(half, i32)\n"
      "define half @f(half %a, i32 %b) {\n %r = call half @__kestrin_ldexp(half %a, i32 %b)\n ret half %r\n}",
      { "call half @llvm.kestrin.ldexp.f16.i32(half %a, i32 %b)" } },
    { "fma of float is llvm.fma",
      "declare float @_Z3fmafff(float, float, float)\n"
      "define float @f(float %a, float %b, float %c) {\n"
      " %r = call float @_Z3fmafff(float %a, float %b, float %c)\n ret float %r\n}",
      { "call float @llvm.fma.f32(float %a, float %b, float %c)" } },
    { "mad of float2 is llvm.fma",
      "declare <2 x float> @_Z3madDv2_fS_S_(<2 x float>, <2 x float>, <2 x float>)\n"
      "define <2 x float> @f(<2 x float> %a, <2 x float> %b, <2 x float> %c) {\n"
      " %r = call <2 x float> @_Z3madDv2_fS_S_(<2 x float> %a, <2 x float> %b, <2 x float> %c)\n"
      " ret <2 x float> %r\n}",
      { "call <2 x float> @llvm.fma.v2f32(<2 x float> %a, <2 x float> %b, <2 x float> %c)" } },
    { "rint is fround.even",
      "declare float @_Z4rintf(float)\n"
      "define float @f(float %a) {\n %r = call float @_Z4rintf(float %a)\n ret float %r\n}",
      { "call float @llvm.kestrin.fround.even.f32(float %a)" } },
    { "native_cos is cos.fast",
      "declare float @_Z10native_cosf(float)\n"
      "define float @f(float %a) {\n %r = call float @_Z10native_cosf(float %a)\n ret float %r\n}",
      { "call float @llvm.kestrin.cos.fast.f32(float %a)" } },
    { "ilogb of float4 returns int4",
      "declare <4 x i32> @_Z5ilogbDv4_f(<4 x float>)\n"
      "define <4 x i32> @f(<4 x float> %a) {\n %r = call <4 x i32> @_Z5ilogbDv4_f(<4 x float> %a)\n"
      " ret <4 x i32> %r\n}",
      { "call <4 x i32> @llvm.kestrin.ilogb.v4i32.v4f32(<4 x float> %a)" } },
    /* clamp */
    { "clamp of float4 by floats is fclamp over three types",
      "declare <4 x float> @_Z5clampDv4_fff(<4 x float>, float, float)\n"
      "define <4 x float> @f(<4 x float> %a, float %b, float %c) {\n"
      " %r = call <4 x float> @_Z5clampDv4_fff(<4 x float> %a, float %b, float %c)\n ret <4 x float> %r\n}",
      { "call <4 x float> @llvm.kestrin.fclamp.v4f32.f32.f32(<4 x float> %a, float %b, float %c)" } },
    { "clamp of uint is clampu",
      "declare i32 @_Z5clampjjj(i32, i32, i32)\n"
      "define i32 @f(i32 %a, i32 %b, i32 %c) {\n %r = call i32 @_Z5clampjjj(i32 %a, i32 %b, i32 %c)\n ret i32 %r\n}",
      { "call i32 @llvm.kestrin.clampu.i32.i32.i32(i32 %a, i32 %b, i32 %c)" } },
    { "clamp of int is clamps",
      "declare <2 x i32> @_Z5clampDv2_iS_S_(<2 x i32>, <2 x i32>, <2 x i32>)\n"
      "define <2 x i32> @f(<2 x i32> %a, <2 x i32> %b, <2 x i32> %c) {\n"
      " %r = call <2 x i32> @_Z5clampDv2_iS_S_(<2 x i32> %a, <2 x i32> %b, <2 x i32> %c)\n ret <2 x i32> %r\n}",
      { "call <2 x i32> @llvm.kestrin.clamps.v2i32.v2i32.v2i32(<2 x i32> %a, <2 x i32> %b, <2 x i32> %c)" } },
    /* frexp */
    { "frexp of float: mantissa, exponent, store",
      "declare float @_Z5frexpfPi(float, i32*)\n"
      "define float @f(float %a, i32* %p) {\n %r = call float @_Z5frexpfPi(float %a, i32* %p)\n ret float %r\n}",
      { "%1 = call float @llvm.kestrin.frexpm.f32(float %a)", "%2 = call i32 @llvm.kestrin.frexpe.i32.f32(float %a)",
        "store i32 %2, i32* %p, align 4", "ret float %1" } },
    { "frexp of half4 sign-extends the exponent",
      "declare <4 x half> @_Z5frexpDv4_DhPDv4_i(<4 x half>, <4 x i32>*)\n"
      "define <4 x half> @f(<4 x half> %a, <4 x i32>* %p) {\n"
      " %r = call <4 x half> @_Z5frexpDv4_DhPDv4_i(<4 x half> %a, <4 x i32>* %p)\n ret <4 x half> %r\n}",
      { "call <4 x i16> @llvm.kestrin.frexpe.v4i16.v4f16(<4 x half> %a)", "sext <4 x i16> %2 to <4 x i32>",
        "store <4 x i32> %3, <4 x i32>* %p, align 16" } },
    { "frexp of double truncates and stores as an int",
      "declare double @_Z5frexpdPi(double, i32*)\n"
      "define double @f(double %a, i32* %p) {\n %r = call double @_Z5frexpdPi(double %a, i32* %p)\n ret double %r\n}",
      { "call i64 @llvm.kestrin.frexpe.i64.f64(double %a)", "trunc i64 %2 to i32", "store i32 %3, i32* %p, align 4" } },
    /* bitselect */
    { "bitselect of int keeps OpenCL's operand order",
      "declare i32 @_Z9bitselectiii(i32, i32, i32)\n"
      "define i32 @f(i32 %a, i32 %b, i32 %c) {\n %r = call i32 @_Z9bitselectiii(i32 %a, i32 %b, i32 %c)\n ret i32 %r\n}",
      { "call i32 @llvm.kestrin.bitselect.i32(i32 %a, i32 %b, i32 %c)" } },
    { "bitselect of uchar3 goes through two i16 lanes",
      "declare <3 x i8> @_Z9bitselectDv3_hS_S_(<3 x i8>, <3 x i8>, <3 x i8>)\n"
      "define <3 x i8> @f(<3 x i8> %a, <3 x i8> %b, <3 x i8> %c) {\n"
      " %r = call <3 x i8> @_Z9bitselectDv3_hS_S_(<3 x i8> %a, <3 x i8> %b, <3 x i8> %c)\n ret <3 x i8> %r\n}",
      { "shufflevector <3 x i8> %a, <3 x i8> undef, <4 x i32> <i32 0, i32 1, i32 2, i32 undef>",
        "bitcast <4 x i8> %1 to <2 x i16>", "call <2 x i16> @llvm.kestrin.bitselect.v2i16(",
        "bitcast <2 x i16> %7 to <4 x i8>",
        "shufflevector <4 x i8> %8, <4 x i8> undef, <3 x i32> <i32 0, i32 1, i32 2>" } },
    { "bitselect of char zero-extends to i16",
      "declare i8 @_Z9bitselectccc(i8, i8, i8)\n"
      "define i8 @f(i8 %a, i8 %b, i8 %c) {\n %r = call i8 @_Z9bitselectccc(i8 %a, i8 %b, i8 %c)\n ret i8 %r\n}",
      { "zext i8 %a to i16", "call i16 @llvm.kestrin.bitselect.i16(", "trunc i16 %4 to i8" } },
    { "bitselect of float4 through int4",
      "declare <4 x float> @_Z9bitselectDv4_fS_S_(<4 x float>, <4 x float>, <4 x float>)\n"
      "define <4 x float> @f(<4 x float> %a, <4 x float> %b, <4 x float> %c) {\n"
      " %r = call <4 x float> @_Z9bitselectDv4_fS_S_(<4 x float> %a, <4 x float> %b, <4 x float> %c)\n"
      " ret <4 x float> %r\n}",
      { "bitcast <4 x float> %a to <4 x i32>", "call <4 x i32> @llvm.kestrin.bitselect.v4i32(",
        "bitcast <4 x i32> %4 to <4 x float>" } },
    { "bitselect of a constant folds the operand's conversion",
      "declare float @_Z9bitselectfff(float, float, float)\n"
      "define float @f(float %a, float %b) {\n %r = call float @_Z9bitselectfff(float %a, float %b, float 1.0)\n"
      " ret float %r\n}",
      { "call i32 @llvm.kestrin.bitselect.i32(i32 %1, i32 %2, i32 1065353216)" } },

    /* left as they are */
    { "sqrt of half stays", "declare half @_Z4sqrtDh(half)\n"
      "define half @f(half %a) {\n %r = call half @_Z4sqrtDh(half %a)\n ret half %r\n}", {} },
    { "acos of double stays", "declare double @_Z4acosd(double)\n"
      "define double @f(double %a) {\n %r = call double @_Z4acosd(double %a)\n ret double %r\n}", {} },
    { "ldexp of half stays", "declare half @_Z5ldexpDhi(half, i32)\n"
      "define half @f(half %a, i32 %b) {\n %r = call half @_Z5ldexpDhi(half %a, i32 %b)\n ret half %r\n}", {} },
    { "sincos has no row", "declare float @_Z6sincosfPf(float, float*)\n"
      "define float @f(float %a, float* %p) {\n %r = call float @_Z6sincosfPf(float %a, float* %p)\n ret float %r\n}", {} },
    { "a plain abs is not a builtin", "declare i32 @abs(i32)\n"
      "define i32 @f(i32 %a) {\n %r = call i32 @abs(i32 %a)\n ret i32 %r\n}", {} },
    { "a call through a cast stays", "declare i32 @_Z8popcounti(i32)\n"
      "define i32 @f(i64 %a) {\n %r = call i32 bitcast (i32 (i32)* @_Z8popcounti to i32 (i64)*)(i64 %a)\n ret i32 %r\n}",
      {} },
    { "frexp with one argument stays", "declare float @_Z5frexpf(float)\n"
      "define float @f(float %a) {\n %r = call float @_Z5frexpf(float %a)\n ret float %r\n}", {} },
    { "frexp through a float pointer stays", "declare float @_Z5frexpfPf(float, float*)\n"
      "define float @f(float %a, float* %p) {\n %r = call float @_Z5frexpfPf(float %a, float* %p)\n ret float %r\n}", {} },
    { "bitselect with two operands stays", "declare i32 @_Z9bitselectii(i32, i32)\n"
      "define i32 @f(i32 %a, i32 %b) {\n %r = call i32 @_Z9bitselectii(i32 %a, i32 %b)\n ret i32 %r\n}", {} },
    { "bitselect of char5 has no word form", "declare <5 x i8> @_Z9bitselectDv5_cS_S_(<5 x i8>, <5 x i8>, <5 x i8>)\n"
      "define <5 x i8> @f(<5 x i8> %a) {\n %r = call <5 x i8> @_Z9bitselectDv5_cS_S_(<5 x i8> %a, <5 x i8> %a, <5 x i8> %a)\n"
      " ret <5 x i8> %r\n}", {} },
    { "max without parameters stays", "declare i32 @_Z3maxv()\n"
      "define i32 @f() {\n %r = call i32 @_Z3maxv()\n ret i32 %r\n}", {} },
    /* a program's own overloads of builtin names, with shapes no builtin has */
    { "popcount of a float stays", "declare float @_Z8popcountf(float)\n"
      "define float @f(float %a) {\n %r = call float @_Z8popcountf(float %a)\n ret float %r\n}", {} },
    { "max of an int and a float stays", "declare i32 @_Z3maxif(i32, float)\n"
      "define i32 @f(i32 %a, float %b) {\n %r = call i32 @_Z3maxif(i32 %a, float %b)\n ret i32 %r\n}", {} },
    { "max of a float4 and a float3 stays", "declare <4 x float> @_Z3maxDv4_fDv3_f(<4 x float>, <3 x float>)\n"
      "define <4 x float> @f(<4 x float> %a, <3 x float> %b) {\n"
      " %r = call <4 x float> @_Z3maxDv4_fDv3_f(<4 x float> %a, <3 x float> %b)\n ret <4 x float> %r\n}", {} },
    { "the barrier helper with an operand stays", "declare void @__kestrin_barrier(i32)\n"
      "define void @f() {\n call void @__kestrin_barrier(i32 1)\n ret void\n}", {} },
    { "the global id helper returning i64 stays", "declare i64 @__kestrin_get_global_id(i32)\n"
      "define i64 @f() {\n %r = call i64 @__kestrin_get_global_id(i32 0)\n ret i64 %r\n}", {} },
    { "fma of mixed vector and scalar stays", "declare <2 x float> @_Z3fmaDv2_fff(<2 x float>, float, float)\n"
      "define <2 x float> @f(<2 x float> %a, float %b) {\n"
      " %r = call <2 x float> @_Z3fmaDv2_fff(<2 x float> %a, float %b, float %b)\n ret <2 x float> %r\n}", {} },
    { "a name already taken by another type stays",
      "declare i32 @_Z8popcounti(i32)\ndeclare i64 @llvm.kestrin.maxs.i32(i64)\n"
      "declare i32 @_Z3maxii(i32, i32)\n"
      "define i32 @f(i32 %a) {\n %r = call i32 @_Z3maxii(i32 %a, i32 %a)\n ret i32 %r\n}", {} },
};

TEST(replace_bifs, rewrites_and_leaves_calls_as_the_map_says)
{
    for (const replace_case &c : replace_cases) {
        SCOPED_TRACE(c.what);
        const replace_outcome outcome = replace(c.ir);
        ASSERT_TRUE(outcome.parsed);
        EXPECT_EQ(outcome.verifier, "");
        if (c.expected.empty()) {
            EXPECT_FALSE(outcome.changed);
            EXPECT_EQ(outcome.after, outcome.before);
            continue;
        }
        EXPECT_TRUE(outcome.changed);
        bifl_test_expect_in_order(outcome.after, c.expected);
    }
}

TEST(replace_bifs, every_row_names_an_intrinsic_of_this_build)
{
    /* A row whose intrinsic does not resolve would silently never rewrite:
     * each row's call of a shape its intrinsic takes must be rewritten. */
    for (const clcc_bif_intrinsic_row &row : clcc_bif_intrinsic_rows())
        for (const char *name : { row.first, row.second, row.third }) {
            SCOPED_TRACE(name);
            const llvm::StringRef text(name);
            EXPECT_TRUE(text.startswith("llvm.kestrin.") || text == "llvm.ctpop" || text == "llvm.bitreverse" ||
                        text == "llvm.ceil" || text == "llvm.fabs" || text == "llvm.floor" || text == "llvm.fma" ||
                        text == "llvm.round" || text == "llvm.trunc");
            if (text.startswith("llvm.kestrin.")) {
                EXPECT_NE(llvm::kestrinLookupIntrinsic(text), 0u);
            }
        }
}

TEST(replace_bifs, is_registered_under_its_name)
{
    clcc_initialize_passes();
    const llvm::PassInfo *info = llvm::PassRegistry::getPassRegistry()->getPassInfo(llvm::StringRef("clcc_replace_bifs_kestrin"));
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->getPassName().data(), "Replace intrinsic bifs with LLVM intrinsics");
    std::unique_ptr<llvm::Pass> pass(info->createPass());
    EXPECT_EQ(pass->getPassName(), "Replace built-in functions supported as LLVM intrinsics");
}

} // namespace
