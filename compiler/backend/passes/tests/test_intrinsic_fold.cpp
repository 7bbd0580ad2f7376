/* Constant folding of the GPU's intrinsic calls: one table of calls in,
 * constants (or no fold) out, over every rule family, vectors lane by
 * lane, the table-2 choice, and the folds running inside "constprop". */
#include <llvm/AsmParser/Parser.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/Verifier.h>
#include <llvm/Pass.h>
#include <llvm/Support/SourceMgr.h>
#include <llvm/Support/raw_ostream.h>

#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "compiler/backend/cfold/zuno_cfold.h"
#include "compiler/backend/passes/zuno_backend_passes.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"

using namespace llvm;

namespace {

const char table2_features[] = "!kestrin.features = !{!0}\n!0 = !{!\"FeatureISA_implements_instructions_table2\"}\n";
const char other_features[] = "!kestrin.features = !{!0}\n!0 = !{!\"FeatureISA_implements_instructions_rot_xor64\"}\n";
/* The feature name with one character more: not the feature. */
const char longer_features[] = "!kestrin.features = !{!0}\n!0 = !{!\"FeatureISA_implements_instructions_table2x\"}\n";

struct fold_case {
    const char *result;  /* the call's type */
    const char *name;    /* the intrinsic's full name */
    const char *params;  /* its parameter types */
    const char *args;    /* the operands */
    std::vector<uint64_t> want; /* the lanes' patterns; empty: not folded */
    const char *features = "";
};

/* One call of the case in a function of its own. */
std::unique_ptr<Module> module_of(LLVMContext &ctx, const fold_case &c)
{
    std::string ir = std::string("declare ") + c.result + " @" + c.name + "(" + c.params + ")\n" +
                     "define " + c.result + " @f() {\n  %r = call " + c.result + " @" + c.name + "(" + c.args +
                     ")\n  ret " + c.result + " %r\n}\n" + c.features;
    SMDiagnostic error;
    std::unique_ptr<Module> m = parseAssemblyString(ir, error, ctx);
    if (!m) {
        std::string text;
        raw_string_ostream out(text);
        error.print("fold", out);
        ADD_FAILURE() << out.str();
    }
    return m;
}

CallInst *call_of(Module &m) { return cast<CallInst>(&m.getFunction("f")->getEntryBlock().front()); }

/* A constant's lanes as patterns (integers zero-extended). */
std::vector<uint64_t> lanes_of(const Constant *C)
{
    std::vector<uint64_t> out;
    auto one = [&](const Constant *L) {
        if (const auto *F = dyn_cast<ConstantFP>(L))
            out.push_back(F->getValueAPF().bitcastToAPInt().getZExtValue());
        else if (const auto *I = dyn_cast<ConstantInt>(L))
            out.push_back(I->getValue().getZExtValue());
        else
            out.push_back(0xbadbadbadull);
    };
    if (auto *V = dyn_cast<FixedVectorType>(C->getType()))
        for (unsigned k = 0; k < V->getNumElements(); ++k)
            one(C->getAggregateElement(k));
    else
        one(C);
    return out;
}

std::string hex(const std::vector<uint64_t> &v)
{
    std::string s;
    for (uint64_t x : v) {
        char b[24];
        snprintf(b, sizeof b, " 0x%llx", (unsigned long long)x);
        s += b;
    }
    return s.empty() ? " (not folded)" : s;
}

} // namespace

TEST(backend_intrinsic_fold, each_rule_folds_to_the_gpus_constant)
{
    const uint64_t ln3_table1 = cfold_kestrin_log2_fast_f32(0x40400000u, 0);
    const uint64_t rsq_denormal = cfold_kestrin_rsqrt_fast_f32(0x00000001u, 0);
    const fold_case cases[] = {
        /* One floating-point operand: the GPU's sequences. */
        { "float", "llvm.kestrin.recip.f32", "float", "float 3.0", { 0x3eaaaaab } },
        { "float", "llvm.kestrin.rsqrt.f32", "float", "float 3.0", { 0x3f13cd3a } },
        { "float", "llvm.kestrin.cos.gles.f32", "float", "float 1.0", { 0x3f0a5133 } },
        { "float", "llvm.kestrin.cos.fast.f32", "float", "float 1.0", { 0x3f0a4ce1 } },
        { "float", "llvm.kestrin.sin.gles.f32", "float", "float 0x7FF0000000000000", { 0x7fdc0000 } },
        { "float", "llvm.kestrin.atan.f32", "float", "float 0x7FF0000000000000", { 0x3fc90fdb } },
        { "float", "llvm.kestrin.sinpi.f32", "float", "float -1.5", { 0x3f800000 } },
        { "float", "llvm.kestrin.cbrt.f32", "float", "float 8.0", { 0x40000000 } },
        { "float", "llvm.kestrin.half.exp2.f32", "float", "float 3.0", { 0x41000000 } },
        { "float", "llvm.kestrin.sqrt.f32", "float", "float -1.0", { 0x7fd00000 } },
        /* Half and double calls through the single-precision evaluator. */
        { "half", "llvm.kestrin.exp2.f16", "half", "half 0xH3C00", { 0x4000 } },
        { "double", "llvm.kestrin.atan.f64", "double", "double 0xFFF0000000000000", { 0xbff921fb60000000 } },
        /* Not folded: double roots and reciprocals, half or double fast
         * forms; the half reciprocal and roots are their own models. */
        { "double", "llvm.kestrin.sqrt.f64", "double", "double 4.0", {} },
        { "double", "llvm.kestrin.recip.f64", "double", "double 4.0", {} },
        { "double", "llvm.kestrin.rsqrt.f64", "double", "double 4.0", {} },
        { "half", "llvm.kestrin.exp2.fast.f16", "half", "half 0xH3C00", {}, table2_features },
        { "half", "llvm.kestrin.recip.fast.f16", "half", "half 0xH4000", { cfold_recip_f16(0x4000) } },
        { "half", "llvm.kestrin.sqrt.f16", "half", "half 0xH7C00", { 0x7c00 } },
        { "half", "llvm.kestrin.sqrt.f16", "half", "half 0xH8000", { 0x8000 } },
        { "half", "llvm.kestrin.sqrt.f16", "half", "half 0xHBC00", { 0x7e60 } },
        { "half", "llvm.kestrin.rsqrt.f16", "half", "half 0xH4400", { cfold_rsqrt_f16(0x4400) } },
        /* The table-2 choice by "kestrin.features"; without it, no fold. */
        { "float", "llvm.kestrin.log2.fast.f32", "float", "float 3.0", { 0x3fcae00d }, table2_features },
        { "float", "llvm.kestrin.log2.fast.f32", "float", "float 3.0", { ln3_table1 }, other_features },
        { "float", "llvm.kestrin.log2.fast.f32", "float", "float 3.0", { ln3_table1 }, longer_features },
        { "float", "llvm.kestrin.log2.fast.f32", "float", "float 3.0", {} },
        { "float", "llvm.kestrin.rsqrt.fast.f32", "float", "float 0x36A0000000000000", { 0x7f800000 }, table2_features },
        { "float", "llvm.kestrin.rsqrt.fast.f32", "float", "float 0x36A0000000000000", { rsq_denormal }, other_features },
        { "float", "llvm.kestrin.exp.fast.f32", "float", "float 1.0", { cfold_exp_fast_table2_f32(0x3f800000u) },
          table2_features },
        { "float", "llvm.kestrin.log.fast.f32", "float", "float 2.0", { cfold_log_fast_f32(0x40000000u) },
          other_features },
        /* Rounding, frexp and conversions. */
        { "double", "llvm.kestrin.fround.even.f64", "double", "double 2.5", { 0x4000000000000000 } },
        { "half", "llvm.kestrin.fround.even.f16", "half", "half 0xH3E00", { 0x4000 } },
        { "float", "llvm.kestrin.fround.even.f32", "float", "float 0x7FF4000000000000", {} },
        { "float", "llvm.kestrin.frexpm.f32", "float", "float 0x7FF4000000000000", {} },
        { "float", "llvm.kestrin.frexpm.f32", "float", "float 8.0", { 0x3f000000 } },
        { "i32", "llvm.kestrin.frexpe.i32.f32", "float", "float 8.0", { 4 } },
        { "i8", "llvm.kestrin.frexpe.i8.f32", "float", "float 8.0", {} },
        { "i32", "llvm.kestrin.fptosi.tz.i32.f32", "float", "float -2147483904.0", { 0x80000000 } },
        { "i8", "llvm.kestrin.fptosi.tz.i8.f32", "float", "float 1.0", {} },
        { "i16", "llvm.kestrin.fptosi.down.i16.f16", "half", "half 0xHBE00", { 0xfffe } },
        { "i32", "llvm.kestrin.fptoui.up.i32.f32", "float", "float 1.5", { 2 } },
        { "float", "llvm.kestrin.fptrunc.up.f32.f64", "double", "double 0x3FF0000004000000", { 0x3f800001 } },
        { "half", "llvm.kestrin.fptrunc.up.f16.f32", "float", "float 0x3FF8010000000000", { 0x3e01 } },
        { "half", "llvm.kestrin.fptrunc.tz.f16.f32", "float", "float 0x3FF8010000000000", { 0x3e00 } },
        /* Odd rounding only to binary32: a half result then rounds to nearest. */
        { "half", "llvm.kestrin.fptrunc.sticky.f16.f32", "float", "float 0x3FF0020000000000", { 0x3c00 } },
        { "float", "llvm.kestrin.fptrunc.sticky.f32.f64", "double", "double 0x3FF0000000000001", { 0x3f800001 } },
        /* One integer operand. */
        { "i32", "llvm.kestrin.abs.i32", "i32", "i32 -2147483648", { 0x80000000 } },
        { "i8", "llvm.kestrin.abs.i8", "i8", "i8 -5", { 5 } },
        { "i32", "llvm.kestrin.clz.i32", "i32", "i32 0", { 32 } },
        { "i32", "llvm.kestrin.clz.m1.i32", "i32", "i32 0", { 0xffffffff } },
        { "i16", "llvm.kestrin.clz.m1.i16", "i16", "i16 1", { 15 } },
        { "float", "llvm.kestrin.sitofp.tz.f32.i32", "i32", "i32 16777219", { 0x4b800001 } },
        { "float", "llvm.kestrin.sitofp.up.f32.i32", "i32", "i32 16777217", { 0x4b800001 } },
        { "half", "llvm.kestrin.uitofp.te.f16.i16", "i16", "i16 -1", { 0x7c00 } },
        { "float", "llvm.kestrin.sitofp.sticky.f32.i64", "i64", "i64 9007199254740993", { 0x5a000000 } },
        { "double", "llvm.kestrin.uitofp.sticky.f64.i64", "i64", "i64 -1", { 0x43efffffffffffff } },
        /* Two operands. */
        { "float", "llvm.kestrin.pow.f32", "float, float", "float -8.0, float 3.0", { 0xc4000000 } },
        { "float", "llvm.kestrin.powr.f32", "float, float", "float 1.0, float 0x7FF0000000000000", { 0x7fe80000 } },
        { "float", "llvm.kestrin.atan2.f32", "float, float", "float -2.0, float 0x7FF0000000000000", { 0x80000000 } },
        { "double", "llvm.kestrin.copysign.f64", "double, double", "double 1.0, double -0.0", { 0xbff0000000000000 } },
        { "float", "llvm.kestrin.fmax.f32", "float, float", "float 0x7FF8000000000000, float 1.0", { 0x3f800000 } },
        { "half", "llvm.kestrin.fmin.nan.f16", "half, half", "half 0xH7E00, half 0xH3C00", { 0x7e00 } },
        { "double", "llvm.kestrin.fmax.nan.f64", "double, double", "double -0.0, double 0.0", { 0 } },
        { "float", "llvm.kestrin.fmul.n.f32", "float, float", "float 0.0, float 0x7FF0000000000000", { 0 } },
        { "float", "llvm.kestrin.fmul.n.f32", "float, float", "float -0.0, float 0x7FF8000000000000", { 0x80000000 } },
        { "float", "llvm.kestrin.fmul.n.f32", "float, float", "float 2.0, float 3.0", { 0x40c00000 } },
        { "double", "llvm.kestrin.fmul.n.f64", "double, double", "double 2.0, double 3.0", {} },
        { "i32", "llvm.kestrin.add.sats.i32", "i32, i32", "i32 2147483647, i32 1", { 0x7fffffff } },
        { "i32", "llvm.kestrin.sub.sats.i32", "i32, i32", "i32 -2147483648, i32 1", { 0x80000000 } },
        { "i32", "llvm.kestrin.sub.satu.i32", "i32, i32", "i32 1, i32 2", { 0 } },
        { "i8", "llvm.kestrin.add.satu.i8", "i8, i8", "i8 200, i8 100", { 255 } },
        { "i8", "llvm.kestrin.rhaddu.i8", "i8, i8", "i8 255, i8 255", { 255 } },
        { "i8", "llvm.kestrin.hadds.i8", "i8, i8", "i8 -128, i8 -1", { 0xbf } },
        { "i8", "llvm.kestrin.rhadds.i8", "i8, i8", "i8 -128, i8 -1", { 0xc0 } },
        { "i32", "llvm.kestrin.abs.diffs.i32", "i32, i32", "i32 -2147483648, i32 1", { 0x80000001 } },
        { "i32", "llvm.kestrin.abs.diffu.i32", "i32, i32", "i32 1, i32 -1", { 0xfffffffe } },
        { "i32", "llvm.kestrin.maxs.i32", "i32, i32", "i32 -1, i32 1", { 1 } },
        { "i32", "llvm.kestrin.minu.i32", "i32, i32", "i32 -1, i32 1", { 1 } },
        { "i32", "llvm.kestrin.offset.image.sampler.i32", "i32, i32", "i32 5, i32 7", { 12 } },
        { "i32", "llvm.kestrin.rotate.i32.i32", "i32, i32", "i32 -2147483647, i32 33", { 3 } },
        { "i32", "llvm.kestrin.rotate.i32.i32", "i32, i32", "i32 -2147483647, i32 0", { 0x80000001 } },
        { "i16", "llvm.kestrin.rotate.i16.i32", "i16, i32", "i16 -32768, i32 17", { 1 } },
        /* Three and four operands. */
        { "float", "llvm.kestrin.fclamp.f32.f32.f32", "float, float, float", "float 0x7FF8000000000000, float 0.0, float 1.0",
          { 0 } },
        { "float", "llvm.kestrin.fma.round.up.f32", "float, float, float", "float 1.0, float 1.0, float 0x3E10000000000000",
          { 0x3f800001 } },
        { "float", "llvm.kestrin.fma.round.tz.f32", "float, float, float", "float 1.0, float 1.0, float 0x3E10000000000000",
          { 0x3f800000 } },
        { "half", "llvm.kestrin.fma.round.ne.f16", "half, half, half", "half 0xH7C00, half 0xH0000, half 0xH3C00",
          { 0x7e20 } },
        { "i32", "llvm.kestrin.bitfield.extractu.i32.i32", "i32, i32, i32", "i32 240, i32 4, i32 4", { 15 } },
        { "i32", "llvm.kestrin.bitfield.extractu.i32.i32", "i32, i32, i32", "i32 -2147483648, i32 28, i32 8", { 8 } },
        { "i32", "llvm.kestrin.bitfield.extractu.i32.i32", "i32, i32, i32", "i32 -1, i32 4, i32 0", { 0 } },
        /* A count of the whole width (or more) is the value shifted, not
         * an empty field: the GPU code clamps it too. */
        { "i32", "llvm.kestrin.bitfield.extractu.i32.i32", "i32, i32, i32", "i32 -1412567295, i32 0, i32 32",
          { 0xabcdef01 } },
        { "i32", "llvm.kestrin.bitfield.extractu.i32.i32", "i32, i32, i32", "i32 -1412567295, i32 8, i32 40",
          { 0xabcdef } },
        { "i32", "llvm.kestrin.bitfield.extracts.i32.i32", "i32, i32, i32", "i32 240, i32 4, i32 4", {} },
        { "i32", "llvm.kestrin.clamps.i32.i32.i32", "i32, i32, i32", "i32 -5, i32 -3, i32 3", { 0xfffffffd } },
        { "i32", "llvm.kestrin.clampu.i32.i32.i32", "i32, i32, i32", "i32 -5, i32 0, i32 3", { 3 } },
        { "i32", "llvm.kestrin.bitfield.insert.i32.i32", "i32, i32, i32, i32", "i32 -1, i32 0, i32 4, i32 8",
          { 0xfffff00f } },
        { "i32", "llvm.kestrin.bitfield.insert.i32.i32", "i32, i32, i32, i32", "i32 0, i32 -1, i32 0, i32 32",
          { 0xffffffff } },
        { "i32", "llvm.kestrin.bitfield.insert.i32.i32", "i32, i32, i32, i32", "i32 0, i32 -1, i32 28, i32 8", {} },
        /* Vectors lane by lane; one lane that does not fold keeps the call. */
        { "<2 x float>", "llvm.kestrin.recip.v2f32", "<2 x float>", "<2 x float> <float 3.0, float 1.0>",
          { 0x3eaaaaab, 0x3f800000 } },
        { "<2 x i32>", "llvm.kestrin.maxs.v2i32", "<2 x i32>, <2 x i32>", "<2 x i32> <i32 1, i32 -1>, <2 x i32> zeroinitializer",
          { 1, 0 } },
        { "<2 x float>", "llvm.kestrin.recip.v2f32", "<2 x float>", "<2 x float> <float 3.0, float undef>", {} },
        /* Outside the 90. */
        { "float", "llvm.kestrin.divide.f32", "float, float", "float 1.0, float 3.0", {} },
        { "float", "llvm.kestrin.log2.f32", "float", "float 8.0", {} },
    };
    for (const fold_case &c : cases) {
        LLVMContext ctx;
        std::unique_ptr<Module> m = module_of(ctx, c);
        if (!m)
            continue;
        EXPECT_NE(kestrinGetIntrinsicID(call_of(*m)->getCalledFunction()), 0u) << c.name;
        Constant *got = kestrinConstantFoldCall(call_of(*m));
        EXPECT_EQ(hex(got ? lanes_of(got) : std::vector<uint64_t>{}), hex(c.want)) << c.name << "(" << c.args << ")";
        if (got) {
            /* The constant stands in for the call in verified IR. */
            CallInst *call = call_of(*m);
            call->replaceAllUsesWith(got);
            call->eraseFromParent();
            EXPECT_FALSE(verifyModule(*m, &errs())) << c.name;
        }
    }
}

/* A subtarget's answer overrides the module's; the queries name exactly the
 * foldable intrinsics. */
TEST(backend_intrinsic_fold, the_subtarget_chooses_the_table_forms_and_the_query_names_the_foldable_calls)
{
    LLVMContext ctx;
    const fold_case c = { "float", "llvm.kestrin.rsqrt.fast.f32", "float", "float 0x36A0000000000000", {} };
    std::unique_ptr<Module> m = module_of(ctx, c);
    ASSERT_TRUE(m);
    CallInst *call = call_of(*m);
    EXPECT_EQ(hex(lanes_of(kestrinConstantFoldCall(call, 1))), hex({ 0x7f800000 }));
    EXPECT_EQ(hex(lanes_of(kestrinConstantFoldCall(call, 0))), hex({ cfold_kestrin_rsqrt_fast_f32(1, 0) }));
    EXPECT_TRUE(kestrinCanConstantFoldCallTo(call->getCalledFunction()));
    const unsigned foldable[] = {
#define ZUNOP_FOLDABLE(name) KestrinIntrinsic::kestrin_##name,
#include "compiler/backend/passes/src/zuno_backend_intrinsic_fold.def"
#undef ZUNOP_FOLDABLE
    };
    EXPECT_EQ(std::set<unsigned>(std::begin(foldable), std::end(foldable)).size(), 90u);

    const char *const never[] = {
        "declare float @llvm.kestrin.ldexp.f32.i32(float, i32)",
        "declare float @llvm.kestrin.exp.f32(float)",
        "declare float @llvm.kestrin.sqrt.fast.f32(float)",
        "declare i1 @llvm.kestrin.isnan.i1.f32(float, float)",
        "declare i32 @llvm.kestrin.bitselect.i32(i32, i32, i32)",
    };
    for (const char *n : never) {
        LLVMContext local;
        SMDiagnostic error;
        std::unique_ptr<Module> d = parseAssemblyString(n, error, local);
        ASSERT_TRUE(d) << n;
        const Function &F = *d->begin();
        EXPECT_NE(kestrinGetIntrinsicID(&F), 0u) << n;
        EXPECT_FALSE(kestrinCanConstantFoldCallTo(&F)) << n;
    }
}

/* "constprop" folds GPU calls on constants and what they make constant,
 * leaves a call on a variable alone, and leaves verified IR. */
TEST(backend_intrinsic_fold, constprop_folds_gpu_calls_in_chains_and_leaves_variables)
{
    LLVMContext ctx;
    SMDiagnostic error;
    std::unique_ptr<Module> m = parseAssemblyString(
        "declare float @llvm.kestrin.recip.f32(float) nounwind readnone willreturn\n"
        "declare float @llvm.kestrin.cos.gles.f32(float) nounwind readnone willreturn\n"
        "define float @f(float %x) {\n"
        "  %a = call float @llvm.kestrin.recip.f32(float 1.0)\n"
        "  %b = call float @llvm.kestrin.cos.gles.f32(float %a)\n"
        "  %c = call float @llvm.kestrin.cos.gles.f32(float %x)\n"
        "  %d = fadd float %b, %c\n"
        "  ret float %d\n}\n",
        error, ctx);
    ASSERT_TRUE(m);
    legacy::PassManager pm;
    pm.add(createZunoConstantPropagationPass());
    EXPECT_TRUE(pm.run(*m));
    EXPECT_FALSE(verifyModule(*m, &errs()));
    std::string text;
    raw_string_ostream out(text);
    m->getFunction("f")->print(out);
    EXPECT_EQ(out.str(), "define float @f(float %x) {\n"
                         "  %c = call float @llvm.kestrin.cos.gles.f32(float %x)\n"
                         "  %d = fadd float 0x3FE14A2660000000, %c\n"
                         "  ret float %d\n}\n");
}
