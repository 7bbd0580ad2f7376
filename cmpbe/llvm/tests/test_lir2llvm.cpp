/* lir2llvm: IR text in, an LLVM module for the GPU out. Every module the
 * tests make passes LLVM's verifier; per translator family a table of small
 * IR functions and the LLVM lines they must give (this code's own output,
 * checked by hand when written, not a reference); the control flow and PHI
 * shapes; the refusals with their messages; and the module and function
 * records read back through the back end's accessors. */
#include <string>
#include <vector>

#include <llvm/IR/Constants.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/Verifier.h>
#include <llvm/Support/raw_ostream.h>

#include "../../tests/irtext_test_util.h"
#include "cmpbe/llvm/zuno_cmpbe_llvm.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/mc/tests/streamer_test_util.h"
#include "compiler/backend/mc/zuno_backend_qcf2_builder.h"
#include "compiler/qcf2/tests/fixtures/qcf2_fixtures.h"

// Drives the IR-to-LLVM translation from short IR texts: a text is wrapped by kir(), loaded into
// the fixture's shader, run through the pass, and the resulting LLVM module is compared as printed
// text, walked as objects, or read through its metadata records. The table tests reuse one fixture
// for many shaders, so they tear the old shader down before loading the next. Record tests go
// through run_with(), which lets a callback set metadata keys between loading and the pass, since
// the pass reads them while it builds the records. The last tests set the translation against two
// neighbours: the constant folder, whose results must have the same bits, and the back end's pass
// pipeline, which must accept the module.
int lir2llvm_op_has_translation(cmpbe_op op);

#include "lir2llvm_test_util.h"

/* ---- module shape ---------------------------------------------------------------------------------------- */

TEST_F(lir2llvm_test, module_has_the_triple_the_flags_and_the_features)
{
    // The smallest shader there is, so everything checked below is what the pass adds by itself
    // and not something the body asked for.
    ASSERT_TRUE(translate(kir("define void @main() entrypoint {\nbb0:\n  ret\n}\n")));
    llvm::Module *m = module();
    EXPECT_EQ(m->getTargetTriple(), "kestrin---qcf2");
    EXPECT_EQ(m->getModuleIdentifier(), "GLES shader");
    // extract_or_null() turns an absent flag into a null pointer, so the ASSERT_TRUE() below
    // reports it before the value is read through it.
    auto *flag = llvm::mdconst::extract_or_null<llvm::ConstantInt>(m->getModuleFlag("Debug Info Version"));
    ASSERT_TRUE(flag);
    EXPECT_EQ(flag->getZExtValue(), 3u);
    llvm::NamedMDNode *features = m->getNamedMetadata("kestrin.features");
    ASSERT_TRUE(features);
    EXPECT_GT(features->getNumOperands(), 0u);
    EXPECT_TRUE(kestrinModuleRecord(*m));
    llvm::Function *f = m->getFunction("main");
    ASSERT_TRUE(f);
    EXPECT_TRUE(kestrinFunctionRecord(*f));
    // The LLVM function gets an entry block of its own that only jumps to the block made for bb0.
    // Other tests rely on this extra block when they count blocks or look for allocas.
    EXPECT_TRUE(has_lines(function_text("main"), {"entry:", "br label %bb", "ret void"}));
}

TEST_F(lir2llvm_test, spirv_module_name_and_a_second_run_replaces_the_module)
{
    ASSERT_TRUE(translate(kir("define void @main() entrypoint {\nbb0:\n  ret\n}\n", "backend=spirv")));
    EXPECT_EQ(module()->getModuleIdentifier(), "SPIR-V shader");
    // An empty named node serves as a marker on the first module. If the second run added to the
    // old module instead of replacing it, the marker would still be found below.
    module()->getOrInsertNamedMetadata("first.run");
    // The context is compared by address, so it has to be saved before the second run.
    void *context = shader->llvm_context;
    ASSERT_TRUE(run_pass()) << log_text();
    EXPECT_FALSE(module()->getNamedMetadata("first.run"));
    EXPECT_EQ(shader->llvm_context, context); /* the context is kept for variants */
    // verifyModule() returns true when the module is broken, hence the EXPECT_FALSE here and
    // wherever else it is called.
    EXPECT_FALSE(llvm::verifyModule(*module(), &llvm::errs()));
}

TEST_F(lir2llvm_test, parameters_results_and_returns)
{
    // Two results come back as one LLVM struct, which the translation fills one member at a time
    // with insertvalue, starting from undef. The second function covers a boolean result: b32 is
    // i1 in LLVM whatever its IR width, so itob has to be a compare with zero and not a
    // truncation, which would turn 2 into false.
    ASSERT_TRUE(translate(kir("define {i32, f32} @pair(i32, f32) {\nbb0:\n  %1 = getparam i32 0\n"
                              "  %2 = getparam f32 1\n  ret %1, %2\n}\n"
                              "define b32 @flag(i32) {\nbb0:\n  %1 = getparam i32 0\n  %2 = itob b32 %1\n"
                              "  ret %2\n}\n")));
    EXPECT_TRUE(has_lines(function_text("pair"),
                          {"define { i32, float } @pair(i32 %param_0, float %param_1)",
                           "insertvalue { i32, float } undef, i32 %param_0, 0", "insertvalue { i32, float } %",
                           "float %param_1, 1", "ret { i32, float } %"}));
    EXPECT_TRUE(has_lines(function_text("flag"), {"define i1 @flag(i32 %param_0)", "icmp ne i32 %param_0, 0",
                                                  "ret i1 %"}));
}

/* ---- control flow ------------------------------------------------------------------------------------------ */

TEST_F(lir2llvm_test, a_diamond_branches_true_to_the_second_edge_and_joins_in_a_phi)
{
    // Each arm gets a different opcode, add in bb1 and mul in bb2, so that the branch targets can
    // be told apart by their first instruction and without relying on block names.
    ASSERT_TRUE(translate(kir("define i32 @f(i32) {\nbb0:\n  %1 = getparam i32 0\n  %2 = constant i32 0\n"
                              "  %3 = icmp _eq b32 %1, %2\n  br %3, label %bb1, label %bb2\n"
                              "bb1:\n  %4 = add i32 %1, %1\n  br label %bb3\n"
                              "bb2:\n  %5 = mul i32 %1, %1\n  br label %bb3\n"
                              "bb3:\n  %6 = phi i32 [%4, %bb1], [%5, %bb2]\n  ret %6\n}\n")));
    const std::string text = function_text("f");
    /* Block names are "bb" and the IR block number; the depth-first walk
     * creates them in pre-order. */
    EXPECT_TRUE(has_lines(text, {"entry:", "br label %bb", "icmp eq i32 %param_0, 0", "br i1 %"}));
    EXPECT_NE(text.find("phi i32 ["), std::string::npos) << text;
    llvm::Function *f = module()->getFunction("f");
    // Four IR blocks plus the added entry block make five.
    ASSERT_EQ(f->size(), 5u);
    // The first block is the added entry, which holds only a jump, so the conditional branch is at
    // the end of the second block, the one made for bb0.
    auto *branch = llvm::cast<llvm::BranchInst>(std::next(f->begin())->getTerminator());
    ASSERT_TRUE(branch->isConditional());
    /* The true target holds the add, the false one the mul. */
    EXPECT_EQ(branch->getSuccessor(0)->front().getOpcode(), llvm::Instruction::Add);
    // With the operands of the branch swapped, both opcode checks would fail, whereas a text
    // search for "br i1" would still pass.
    EXPECT_EQ(branch->getSuccessor(1)->front().getOpcode(), llvm::Instruction::Mul);
}

TEST_F(lir2llvm_test, a_loop_phi_gets_its_back_edge_input_after_the_walk)
{
    // bb1 is its own predecessor, and its PHI reads %4, which is defined after the PHI in the same
    // block. No LLVM value exists for %4 when the PHI is created, so that input can only be added
    // once the blocks have been translated.
    ASSERT_TRUE(translate(kir("define i32 @f(i32) {\nbb0:\n  %1 = getparam i32 0\n  %2 = constant i32 1\n"
                              "  br label %bb1\n"
                              "bb1:\n  %3 = phi i32 [%2, %bb0], [%4, %bb1]\n  %4 = add i32 %3, %3\n"
                              "  %5 = icmp _ult b32 %4, %1\n  br %5, label %bb1, label %bb2\n"
                              "bb2:\n  ret %4\n}\n")));
    llvm::Function *f = module()->getFunction("f");
    llvm::PHINode *phi = nullptr;
    // The function has a single PHI, in the loop block, so it does not matter that the search
    // carries on after finding one.
    for (llvm::BasicBlock &bb : *f)
        if (!bb.phis().empty())
            phi = &*bb.phis().begin();
    ASSERT_TRUE(phi);
    // A PHI whose later inputs were forgotten would have fewer than two entries here. LLVM
    // requires exactly one entry for each incoming edge.
    ASSERT_EQ(phi->getNumIncomingValues(), 2u);
    /* In the IR's edge order: the constant from the entry first. */
    EXPECT_TRUE(llvm::isa<llvm::ConstantInt>(phi->getIncomingValue(0)));
    // The second input comes from the loop block itself, which is what makes it the back edge.
    EXPECT_EQ(phi->getIncomingBlock(1), phi->getParent());
}

TEST_F(lir2llvm_test, the_value_map_is_per_function)
{
    /* The same node numbers in two functions: the second must not see the
     * first one's values. */
    ASSERT_TRUE(translate(kir("define i32 @a(i32) {\nbb0:\n  %1 = getparam i32 0\n  %2 = add i32 %1, %1\n"
                              "  ret %2\n}\n"
                              "define i32 @b(i32) {\nbb0:\n  %1 = getparam i32 0\n  %2 = mul i32 %1, %1\n"
                              "  ret %2\n}\n")));
    // If the values of the first function were still in the map, %2 would resolve to the add in
    // @a. LLVM does not allow one function to use another's instructions, and the mul would be
    // missing from the text.
    EXPECT_TRUE(has_lines(function_text("b"), {"mul i32 %param_0, %param_0", "ret i32"}));
    EXPECT_EQ(function_text("b").find("add"), std::string::npos);
}

/* ---- translator tables ------------------------------------------------------------------------------------- */

class lir2llvm_case_test : public lir2llvm_test {
protected:
    // Puts the body of a case into a one-block function and looks for the expected fragments in
    // the printed LLVM. The signature has to name the function @f, because that is the name whose
    // text is read back.
    void check(const op_case &c)
    {
        // Puts the IR body into the message of each failure in this scope. Without it a failing
        // case in a table could not be told from its neighbours, as they all fail on the same
        // source line.
        SCOPED_TRACE(c.body);
        const std::string text = kir(std::string(c.signature) + " {\nbb0:\n" + c.body + "}\n");
        if (!translate(text))
            return;
        EXPECT_TRUE(has_lines(function_text("f"), c.lines));
    }
    // Runs a whole table inside one test, giving each case a shader of its own so that no
    // metadata, value or log text carries over from the case before.
    void check_all(const op_case *cases, size_t count)
    {
        for (size_t i = 0; i < count; ++i) {
            // gtest calls TearDown() only once, after the whole test, so it is called by hand
            // between cases. The pointer is cleared right after it; otherwise a load that fails
            // would leave the old pointer behind for the next TearDown() to meet.
            TearDown();
            shader = nullptr;
            check(cases[i]);
        }
    }
};

TEST_F(lir2llvm_case_test, arithmetic)
{
    // The expected fragments show how ops are built. Negation is -0.0 - x and not 0.0 - x, because
    // 0.0 - 0.0 is +0.0 and would lose the sign of a zero. Integer sign is a clamp to [-1, 1], so
    // 7 gives 1 and -3 gives -1. length_fast on half lanes goes through float, since 256 squared
    // is 65536, above the largest half, 65504. movdw takes one reciprocal of w, multiplies by it
    // and puts 1.0 in lane 3.
    static const op_case cases[] = {
        {"define i32 @f()", "  %1 = constant i32 2\n  %2 = add i32 %1, %1\n  ret %2\n", {"ret i32 4"}},
        {"define f32 @f(f32, f32)", "  %1 = getparam f32 0\n  %2 = getparam f32 1\n  %3 = fdiv f32 %1, %2\n  ret %3\n",
         {"call float @llvm.kestrin.recip.f32(float %param_1)", "fmul float %param_0, %"}},
        {"define f32 @f(f32)", "  %1 = getparam f32 0\n  %2 = frcp f32 %1\n  ret %2\n",
         {"call float @llvm.kestrin.recip.fast.f32(float %param_0)"}},
        {"define f32 @f(f32)", "  %1 = getparam f32 0\n  %2 = fneg f32 %1\n  ret %2\n",
         {"fsub float -0.000000e+00, %param_0"}},
        {"define i32 @f(i32)", "  %1 = getparam i32 0\n  %2 = neg i32 %1\n  ret %2\n", {"sub i32 0, %param_0"}},
        {"define f32 @f(f32)", "  %1 = getparam f32 0\n  %2 = fract f32 %1\n  ret %2\n",
         {"call float @llvm.floor.f32(float %param_0)", "fsub float %param_0, %"}},
        {"define <2 x i32> @f(<2 x i32>)", "  %1 = getparam <2 x i32> 0\n  %2 = sign <2 x i32> %1\n  ret %2\n",
         {"call <2 x i32> @llvm.kestrin.clamps.v2i32.v2i32.v2i32(<2 x i32> %param_0, <2 x i32> <i32 -1, i32 -1>, "
          "<2 x i32> <i32 1, i32 1>)"}},
        {"define f32 @f(f32)", "  %1 = getparam f32 0\n  %2 = sign f32 %1\n  ret %2\n",
         {"fcmp ogt float %param_0, 0.000000e+00", "select i1", "fcmp ogt float 0.000000e+00, %param_0", "float -1.000000e+00"}},
        {"define f32 @f(<3 x f32>)", "  %1 = getparam <3 x f32> 0\n  %2 = length_fast f32 %1\n  ret %2\n",
         {"fmul float", "@llvm.fma.f32", "@llvm.fma.f32", "@llvm.kestrin.sqrt.fast.f32"}},
        {"define f16 @f(<4 x f16>)", "  %1 = getparam <4 x f16> 0\n  %2 = length_fast f16 %1\n  ret %2\n",
         {"fpext <4 x half> %param_0 to <4 x float>", "fmul float", "@llvm.fma.f32", "@llvm.fma.f32",
          "@llvm.fma.f32", "@llvm.kestrin.sqrt.fast.f32", "fptrunc float"}},
        {"define <4 x f32> @f(<4 x f32>)", "  %1 = getparam <4 x f32> 0\n  %2 = movdw <4 x f32> %1\n  ret %2\n",
         {"@llvm.kestrin.recip.fast.f32", "fmul float", "fmul float", "fmul float",
          "insertelement <4 x float> %", "float 1.000000e+00, i32 3"}},
        {"define <4 x f16> @f(<4 x f16>)", "  %1 = getparam <4 x f16> 0\n  %2 = movdw <4 x f16> %1\n  ret %2\n",
         {"@llvm.kestrin.recip.fast.f16", "fmul <4 x half> %param_0", "insertelement <4 x half>"}},
        {"define f32 @f(f32)", "  %1 = getparam f32 0\n  %2 = fclamp_0_inf f32 %1\n  ret %2\n",
         {"@llvm.kestrin.fclamp.f32.f32.f32(float %param_0, float 0.000000e+00, float 0x7FF0000000000000)"}},
        {"define <2 x f32> @f(<2 x f32>)",
         "  %1 = getparam <2 x f32> 0\n  %2 = normalize <2 x f32> %1\n  ret %2\n",
         {"@llvm.kestrin.rsqrt.fast.f32", "@llvm.kestrin.fmul.n.v2f32(<2 x float> %param_0"}},
        {"define i32 @f(i32, i32, i32)",
         "  %1 = getparam i32 0\n  %2 = getparam i32 1\n  %3 = getparam i32 2\n  %4 = uclamp i32 %1, %2, %3\n"
         "  ret %4\n",
         {"@llvm.kestrin.clampu.i32.i32.i32(i32 %param_0, i32 %param_1, i32 %param_2)"}},
        /* The fused multiply-adds: the factor pair's two lanes and the
         * addend, rounded as the op says. */
        {"define f32 @f(<2 x f32>, f32)",
         "  %1 = getparam <2 x f32> 0\n  %2 = getparam f32 1\n  %3 = fma f32 %1, %2\n  ret %3\n",
         {"extractelement <2 x float> %param_0, i32 0", "extractelement <2 x float> %param_0, i32 1",
          "call float @llvm.fma.f32(float %", ", float %param_1)"}},
        {"define f64 @f(<2 x f64>, f64)",
         "  %1 = getparam <2 x f64> 0\n  %2 = getparam f64 1\n  %3 = fma_trunc f64 %1, %2\n  ret %3\n",
         {"@llvm.experimental.constrained.fma.f64(double %", ", double %param_1, metadata !\"round.towardzero\", "
          "metadata !\"fpexcept.ignore\")"}},
        {"define f16 @f(<2 x f16>, f16)",
         "  %1 = getparam <2 x f16> 0\n  %2 = getparam f16 1\n  %3 = fma_down f16 %1, %2\n  ret %3\n",
         {"@llvm.experimental.constrained.fma.f16(", "metadata !\"round.downward\""}},
    };
    // The count comes from the array itself, so a case added to the table is run without changing
    // anything here.
    check_all(cases, sizeof(cases) / sizeof(cases[0]));
}


TEST_F(lir2llvm_case_test, logic_shifts_and_bit_counts)
{
    // A shift by the full width or more is poison in LLVM, so amounts are masked first: 33 & 31 is
    // 1 for an i32, and a variable i16 amount is masked with 15. cls counts leading sign bits as
    // the leading zeros of x ^ (x >> 1). For x = -2 the arithmetic shift gives -1, the xor gives
    // 1, and 31 zeros come before it, matching the 31 leading ones of -2.
    static const op_case cases[] = {
        {"define i32 @f(i32, i32)", "  %1 = getparam i32 0\n  %2 = getparam i32 1\n  %3 = andn i32 %1, %2\n  ret %3\n",
         {"xor i32 %param_1, -1", "and i32 %param_0, %"}},
        {"define i32 @f(i32, i32)", "  %1 = getparam i32 0\n  %2 = getparam i32 1\n  %3 = xnor i32 %1, %2\n  ret %3\n",
         {"xor i32 %param_0, %param_1", "xor i32 %", ", -1"}},
        /* AND with a scalar -1 is its left operand: no instruction. */
        {"define i32 @f(i32)", "  %1 = getparam i32 0\n  %2 = constant i32 -1\n  %3 = and i32 %1, %2\n  ret %3\n",
         {"ret i32 %param_0"}},
        /* The amount wraps at the element width: 33 shifts an i32 by 1. */
        {"define i32 @f(i32)", "  %1 = getparam i32 0\n  %2 = constant i32 33\n  %3 = shl i32 %1, %2\n  ret %3\n",
         {"shl i32 %param_0, 1"}},
        {"define i16 @f(i16, i16)", "  %1 = getparam i16 0\n  %2 = getparam i16 1\n  %3 = ashr i16 %1, %2\n  ret %3\n",
         {"and i16 %param_1, 15", "ashr i16 %param_0, %"}},
        {"define i32 @f(i32)", "  %1 = getparam i32 0\n  %2 = cls i32 %1\n  ret %2\n",
         {"ashr i32 %param_0, 1", "xor i32 %param_0, %", "@llvm.kestrin.clz.i32(i32 %"}},
        {"define <2 x i32> @f(<2 x i32>)", "  %1 = getparam <2 x i32> 0\n  %2 = popcnt <2 x i32> %1\n  ret %2\n",
         {"@llvm.ctpop.v2i32(<2 x i32> %param_0)"}},
        {"define b32 @f(b32, b32)", "  %1 = getparam b32 0\n  %2 = getparam b32 1\n  %3 = nor b32 %1, %2\n  ret %3\n",
         {"or i1 %param_0, %param_1", "xor i1 %", "true"}},
    };
    check_all(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST_F(lir2llvm_case_test, compares_and_reductions)
{
    // The float predicates differ in what they make of a NaN: the ordered olt is false when either
    // side is one, the unordered une is true. fptob uses une against zero, so a NaN becomes true,
    // like any other value that is not zero. all and any on a vector become a chain of and or or
    // over its lanes, and on a scalar the value itself is the answer.
    static const op_case cases[] = {
        /* Code 9 and codes past the table are ult; 15 is olt. */
        {"define b32 @f(i32, i32)", "  %1 = getparam i32 0\n  %2 = getparam i32 1\n  %3 = icmp _ult b32 %1, %2\n  ret %3\n",
         {"icmp ult i32 %param_0, %param_1"}},
        {"define b32 @f(i32, i32)", "  %1 = getparam i32 0\n  %2 = getparam i32 1\n  %3 = icmp _sge b32 %1, %2\n  ret %3\n",
         {"icmp sge i32 %param_0, %param_1"}},
        {"define b32 @f(f32, f32)", "  %1 = getparam f32 0\n  %2 = getparam f32 1\n  %3 = fcmp _une b32 %1, %2\n  ret %3\n",
         {"fcmp une float %param_0, %param_1"}},
        {"define b32 @f(f32, f32)", "  %1 = getparam f32 0\n  %2 = getparam f32 1\n  %3 = fcmp _olt b32 %1, %2\n  ret %3\n",
         {"fcmp olt float %param_0, %param_1"}},
        {"define b32 @f(f32)", "  %1 = getparam f32 0\n  %2 = fptob b32 %1\n  ret %2\n",
         {"fcmp une float %param_0, 0.000000e+00"}},
        /* ANY over four inserted scalars: three ors, no extract. */
        {"define b32 @f(b32, b32, b32, b32)",
         "  %1 = getparam b32 0\n  %2 = getparam b32 1\n  %3 = getparam b32 2\n  %4 = getparam b32 3\n"
         "  %5 = swizzle <4 x b32> 0s0000 %1\n  %6 = swizzle <4 x b32> 0s0000 %2\n"
         "  %7 = swizzle <4 x b32> 0s0000 %3\n  %8 = swizzle <4 x b32> 0s0000 %4\n"
         "  %9 = vector_combine <4 x b32> 0c0123 %5, %6, %7, %8\n  %10 = any b32 %9\n  ret %10\n",
         {"or i1 %param_0, %param_1", "or i1 %", ", %param_2", "or i1 %", ", %param_3", "ret i1"}},
        {"define b32 @f(<3 x b32>)", "  %1 = getparam <3 x b32> 0\n  %2 = all b32 %1\n  ret %2\n",
         {"extractelement <3 x i1> %param_0, i32 0", "extractelement <3 x i1> %param_0, i32 1", "and i1",
          "extractelement <3 x i1> %param_0, i32 2", "and i1"}},
        {"define b32 @f(b32)", "  %1 = getparam b32 0\n  %2 = all b32 %1\n  ret %2\n", {"ret i1 %param_0"}},
    };
    check_all(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST_F(lir2llvm_case_test, conversions)
{
    // itrunc_keephi keeps the upper half, so 0x12345678 becomes 0x1234; a plain truncation would
    // give 0x5678. iext_lshift is its counterpart and takes 0x1234 to 0x12340000. Booleans must
    // widen without a sign: true has to become 1 or 1.0, while sext or sitofp on an i1 would make
    // it -1.
    static const op_case cases[] = {
        {"define i16 @f(i32)", "  %1 = getparam i32 0\n  %2 = itrunc_keephi i16 %1\n  ret %2\n",
         {"ashr i32 %param_0, 16", "trunc i32 %", "to i16"}},
        {"define i32 @f(i16)", "  %1 = getparam i16 0\n  %2 = iext_lshift i32 %1\n  ret %2\n",
         {"zext i16 %param_0 to i32", "shl i32 %", ", 16"}},
        {"define <2 x i32> @f(<2 x b32>)", "  %1 = getparam <2 x b32> 0\n  %2 = btoi <2 x i32> %1\n  ret %2\n",
         {"zext <2 x i1> %param_0 to <2 x i32>"}},
        {"define f32 @f(b32)", "  %1 = getparam b32 0\n  %2 = btofp f32 %1\n  ret %2\n", {"uitofp i1 %param_0 to float"}},
        {"define f32 @f(f16)", "  %1 = getparam f16 0\n  %2 = fpext f32 %1\n  ret %2\n", {"fpext half %param_0 to float"}},
        {"define i64 @f(i32)", "  %1 = getparam i32 0\n  %2 = sext i64 %1\n  ret %2\n", {"sext i32 %param_0 to i64"}},
        /* Every boolean size is i1: nothing to do. */
        {"define b32 @f(b8)", "  %1 = getparam b8 0\n  %2 = bext b32 %1\n  ret %2\n", {"ret i1 %param_0"}},
        {"define i8 @f(i8)", "  %1 = getparam i8 0\n  %2 = itrunc i8 %1\n  ret %2\n", {"ret i8 %param_0"}},
    };
    check_all(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST_F(lir2llvm_case_test, constants_swizzles_and_vector_assembly)
{
    // In a two-input LLVM shuffle, mask values from 4 up pick from the second <4 x i32>. For
    // selectors 2, 0, 1, 2 the first shuffle takes lane 1 of operand 0 and lane 2 of operand 1 (4
    // + 2 = 6) and leaves lanes 0 and 3 undef. The second one fills those from operand 2 as 4 and
    // 7. When indexing, padding the vector to a power of two lets a mask bound the index: with six
    // lanes, index 6 reads lane 4 and 7 reads lane 5.
    static const op_case cases[] = {
        {"define f32 @f()", "  %1 = constant f32 1.5\n  ret %1\n", {"ret float 1.500000e+00"}},
        {"define <2 x f16> @f()", "  %1 = constant <2 x f16> (0.5, 2.0)\n  ret %1\n",
         {"ret <2 x half> <half 0xH3800, half 0xH4000>"}},
        {"define <2 x b32> @f()", "  %1 = constant <2 x b32> (true, false)\n  ret %1\n",
         {"ret <2 x i1> <i1 true, i1 false>"}},
        /* A scalar to four lanes: a one-lane vector, then a splat. */
        {"define <4 x f32> @f(f32)", "  %1 = getparam f32 0\n  %2 = swizzle <4 x f32> 0s0000 %1\n  ret %2\n",
         {"insertelement <1 x float> undef, float %param_0, i32 0",
          "shufflevector <1 x float> %", "<4 x i32> zeroinitializer"}},
        {"define <2 x f32> @f(<4 x f32>)", "  %1 = getparam <4 x f32> 0\n  %2 = swizzle <2 x f32> 0s1~ %1\n  ret %2\n",
         {"shufflevector <4 x float> %param_0, <4 x float> undef, <2 x i32> <i32 1, i32 undef>"}},
        {"define f32 @f(<4 x f32>)", "  %1 = getparam <4 x f32> 0\n  %2 = swizzle f32 0s2 %1\n  ret %2\n",
         {"extractelement <4 x float> %param_0, i32 2"}},
        /* Selectors 2, 0, 1, 2 over three operands: two shuffles. */
        {"define <4 x i32> @f(<4 x i32>, <4 x i32>, <4 x i32>)",
         "  %1 = getparam <4 x i32> 0\n  %2 = getparam <4 x i32> 1\n  %3 = getparam <4 x i32> 2\n"
         "  %4 = vector_combine <4 x i32> 0c2012 %1, %2, %3\n  ret %4\n",
         {"shufflevector <4 x i32> %param_0, <4 x i32> %param_1, <4 x i32> <i32 undef, i32 1, i32 6, i32 undef>",
          "<4 x i32> %param_2, <4 x i32> <i32 4, i32 1, i32 2, i32 7>"}},
        /* Three lanes widen to four by repeating lane 0; the index wraps at 4. */
        {"define i32 @f(<3 x i32>, i32)",
         "  %1 = getparam <3 x i32> 0\n  %2 = getparam i32 1\n  %3 = index i32 %1, %2\n  ret %3\n",
         {"shufflevector <3 x i32> %param_0, <3 x i32> undef, <4 x i32> <i32 0, i32 1, i32 2, i32 0>",
          "and i32 %param_1, 3", "extractelement <4 x i32>"}},
        {"define i16 @f(<6 x i16>, i32)",
         "  %1 = getparam <6 x i16> 0\n  %2 = getparam i32 1\n  %3 = index i16 %1, %2\n  ret %3\n",
         {"<8 x i32> <i32 0, i32 1, i32 2, i32 3, i32 4, i32 5, i32 4, i32 5>", "and i32 %param_1, 7"}},
    };
    check_all(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST_F(lir2llvm_case_test, select_local_id_and_the_packed_jump)
{
    // mux has its condition last while LLVM's select has it first, so the operands move: a true
    // lane picks operand 0, a false one operand 1. With constants 7 and 9 under false the result
    // is 9. The local id arrives in two calls of two 16-bit values each. The shuffle joins them,
    // drops the fourth value, and the three that remain are widened with zeros.
    static const op_case cases[] = {
        {"define <4 x f32> @f(<4 x f32>, <4 x f32>, <4 x b32>)",
         "  %1 = getparam <4 x f32> 0\n  %2 = getparam <4 x f32> 1\n  %3 = getparam <4 x b32> 2\n"
         "  %4 = mux <4 x f32> %1, %2, %3\n  ret %4\n",
         {"select <4 x i1> %param_2, <4 x float> %param_0, <4 x float> %param_1"}},
        /* Constants under a constant condition fold. */
        {"define i32 @f()", "  %1 = constant i32 7\n  %2 = constant i32 9\n  %3 = constant b32 false\n"
                            "  %4 = mux i32 %1, %2, %3\n  ret %4\n",
         {"ret i32 9"}},
        {"define <3 x i32> @f()", "  %1 = palvane_get_local_id <3 x i32>\n  ret %1\n",
         {"call <2 x i16> @llvm.kestrin.get.local.id.01()", "call <2 x i16> @llvm.kestrin.get.local.id.2f()",
          "shufflevector <2 x i16> %", "<3 x i32> <i32 0, i32 1, i32 2>", "zext <3 x i16> %"}},
        {"define void @f(<4 x i32>)", "  %1 = getparam <4 x i32> 0\n  %2 = qxr_jump void %1\n  ret\n",
         {"bitcast <2 x i32> %", "to i64", "inttoptr i32 %", "to void (i64) addrspace(1)*", "call addrspace(1) void %"}},
    };
    check_all(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST_F(lir2llvm_case_test, ops_translated_by_the_dispatcher)
{
    // tan_fast is sin(x) times the reciprocal of cos(x), so three intrinsic calls and a multiply
    // are expected. An unsigned absolute value changes nothing and gives the parameter back. The
    // alloca must show up in the added entry block, before the jump to the block of bb0, because
    // LLVM treats only constant-size allocas in the entry block as part of the fixed stack frame.
    static const op_case cases[] = {
        {"define f32 @f(f32)", "  %1 = getparam f32 0\n  %2 = tan_fast f32 %1\n  ret %2\n",
         {"@llvm.kestrin.sin.gles.f32(float %param_0)", "@llvm.kestrin.cos.gles.f32(float %param_0)",
          "@llvm.kestrin.recip.fast.f32", "fmul float"}},
        {"define <2 x i32> @f()", "  %1 = undef <2 x i32>\n  ret %1\n", {"ret <2 x i32> undef"}},
        {"define i32 @f(i32)", "  %1 = getparam i32 0\n  %2 = uabs i32 %1\n  ret %2\n", {"ret i32 %param_0"}},
        {"define i32 @f()", "  %1 = ktn_primitive_id i32\n  ret %1\n", {"call i32 @llvm.kestrin.get.primitive.id()"}},
        {"define void @f()", "  %1 = alloca <4 x i32> 16, 16\n  ret\n",
         {"entry:", "alloca [16 x i8], align 16", "br label"}},
    };
    check_all(cases, sizeof(cases) / sizeof(cases[0]));
}

/* An image's or sampler's address is its 16-bit resource index: kept in
 * private memory (an image held in a local variable) it is stored and
 * loaded as that index, never as an LLVM pointer a 16-bit load would read
 * part of. */
TEST_F(lir2llvm_test, image_and_sampler_addresses_go_through_memory_as_their_index)
{
    // The alloca is 4 bytes, room for two 16-bit indices. The image goes to offset 0 and the
    // sampler to offset 2, so a store wider than 16 bits would reach into the neighbouring slot.
    // Loading the image back and returning it as <1 x i16> keeps the load in use.
    const std::string text = kir("@img = addrspace(_image), size(1), align(1), qcf2_type(qcf2_tpsa(qcf2_kind = 51))\n"
                                 "@smp = addrspace(_sampler), size(1), align(1)\n"
                                 "define <1 x i16> @f() {\nbb0:\n"
                                 "  %1 = alloca p64 addrspace(_thread_local) 4, 2\n"
                                 "  %2 = addr_of p16 addrspace(_image) @img\n"
                                 "  %3 = store align(2) p16 addrspace(_image) %1, %2\n"
                                 "  %4 = addr_of p16 addrspace(_sampler) @smp\n"
                                 "  %5 = constant <1 x i64> 0x2\n"
                                 "  %6 = add p64 addrspace(_thread_local) %1, %5\n"
                                 "  %7 = store align(2) p16 addrspace(_sampler) %6, %4\n"
                                 "  %8 = load align(2) p16 addrspace(_image) %1\n"
                                 "  %9 = bitcast <1 x i16> %8\n"
                                 "  ret %9\n}\n",
                                 "backend=spirv", "kind=compute_shader, hw_rev=0x130000");
    if (!translate(text))
        return;
    const std::string f = function_text("f");
    // An inttoptr anywhere in the function would mean that an index had been turned into an LLVM
    // pointer on its way through memory.
    EXPECT_EQ(f.find("inttoptr"), std::string::npos) << f;
    /* The symbols have no place yet: their index reads -1. */
    EXPECT_TRUE(has_lines(f, {"store i16 -1, i16*", "store i16 -1, i16*", "load i16, i16*"})) << f;
}

TEST_F(lir2llvm_test, fast_math_flags_follow_the_float_options)
{
    // Pairs a set of float options with the flags they must put on a plain fadd.
    struct flags_case {
        const char *context;
        const char *fadd;
    };
    // signed_zeros=true takes away only nsz, as that flag is what lets LLVM ignore the sign of a
    // zero. LLVM prints the flags in a fixed order, so comparing them as one string is reliable.
    static const flags_case cases[] = {
        {"backend=gles, unsafe_math=true", "fadd nnan nsz afn float"},
        {"backend=gles, unsafe_math=true, signed_zeros=true", "fadd nnan afn float"},
        {"backend=gles", "fadd float"},
    };
    for (const flags_case &c : cases) {
        SCOPED_TRACE(c.context);
        TearDown();
        shader = nullptr;
        // The body has two kinds of float arithmetic: an fadd written in the IR, and the
        // subtraction that the translation of fract makes itself as x - floor(x).
        ASSERT_TRUE(translate(kir("define f32 @f(f32) {\nbb0:\n  %1 = getparam f32 0\n  %2 = fadd f32 %1, %1\n"
                                  "  %3 = fract f32 %2\n  ret %3\n}\n",
                                  c.context)));
        const std::string text = function_text("f");
        // The fragment "fsub float %" has no room for flags between the opcode and the type. It
        // therefore also checks that the subtraction inside fract stays free of fast-math flags,
        // even in the cases where the fadd carries them.
        EXPECT_TRUE(has_lines(text, {c.fadd, "@llvm.floor.f32", "fsub float %"})) << text;
    }
}

TEST_F(lir2llvm_test, refusals_name_what_cannot_be_translated)
{
    // An IR text that loads but cannot be translated, and a part of the message that must be
    // logged for it.
    struct refusal {
        const char *ir;
        const char *message;
    };
    // The cases stop at different places: ops without a translator, lane widths or lane counts
    // without an LLVM type, and nodes with too few operands. The message names the op, the type or
    // the count at fault, so the tests pin that part of the text and not just the failure.
    static const refusal cases[] = {
        /* A call left by a missed inlining must not become anything else. */
        {"define void @g() {\nbb0:\n  ret\n}\ndefine void @f() {\nbb0:\n  %1 = call noinline @g\n  ret\n}\n",
         "the IR op 'CALL' has no LLVM translation"},
        /* The GPU's atomics are 32-bit. */
        {"define i64 @f(p64 addrspace(_global), i64) {\nbb0:\n  %1 = getparam p64 addrspace(_global) 0\n"
         "  %2 = getparam i64 1\n  %3 = atomic_add i64 %1, %2\n  ret %3\n}\n",
         "a 'ATOMIC_ADD' on a value that is not 32 bits wide is not available"},
        {"define f64 @f(f64) {\nbb0:\n  %1 = getparam f64 0\n  %2 = exp2 f64 %1\n  ret %2\n}\n",
         "the translation of a EXP2 on 64-bit lanes is not available"},
        /* Five lanes have no place in the type table. */
        {"define void @f() {\nbb0:\n  %1 = undef <5 x i32>\n  ret\n}\n", "has no LLVM type"},
        {"define <5 x f32> @f() {\nbb0:\n  %1 = undef <5 x f32>\n  ret %1\n}\n",
         "has a parameter or result without an LLVM type"},
        {"define f64 @f(f64) {\nbb0:\n  %1 = getparam f64 0\n  %2 = tan_fast f64 %1\n  ret %2\n}\n",
         "TAN_FAST on 64-bit lanes is not available"},
        /* A value without a memory type is neither loaded nor stored (LLVM
         * cannot size it). */
        {"define void @f(p64 addrspace(_global)) {\nbb0:\n  %1 = getparam p64 addrspace(_global) 0\n"
         "  %2 = load void %1\n  ret\n}\n",
         "a LOAD of a value that has no memory type"},
        /* The one-operand transform is normalisation's to expand (it used
         * to reach an intrinsic call with a missing argument). */
        {"define <4 x f16> @f(<4 x f16>) {\nbb0:\n  %1 = getparam <4 x f16> 0\n"
         "  %2 = external_transform <4 x f16> %1\n  ret %2\n}\n",
         "a 'EXTERNAL_TRANSFORM' node needs 2 operands, not 1"},
        /* Ops whose operand count the catalogue leaves open read what
         * their translation needs (a blend without operands crashed). */
        {"define void @f() {\nbb0:\n  %1 = ktn_blend void\n  control_dep %1\n  ret\n}\n",
         "a 'KTN_BLEND' node needs 2 operands, not 0"},
        {"define i32 @f(p64 addrspace(_global)) {\nbb0:\n  %1 = getparam p64 addrspace(_global) 0\n"
         "  %2 = atomic_cmpxchg i32 %1, %1\n  ret %2\n}\n",
         "a 'ATOMIC_CMPXCHG' node needs 3 operands, not 2"},
        /* A varying read through a float vector: no address word. */
        {"define <4 x f32> @f(<4 x f16>) {\nbb0:\n  %1 = getparam <4 x f16> 0\n  %2 = constant i32 0x50\n"
         "  %3 = fld_var <4 x f32> %1, %2\n  ret %3\n}\n",
         "an attribute or varying address that is neither a pointer nor an integer"},
        /* A constant without a number type (it was read as an integer). */
        {"define void @f() {\nbb0:\n  %1 = constant\n  %2 = ktn_blend void %1, %1\n  control_dep %2\n  ret\n}\n",
         "a constant of type 0x00000000 has no LLVM value"},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.ir);
        TearDown();
        shader = nullptr;
        // Loading has to succeed, so that the failure below is known to come from the pass and not
        // from the IR reader. translate() is not used because here the pass is meant to fail.
        ASSERT_TRUE(load(kir(c.ir)));
        // The pass reports a refusal by returning 0. Reaching the next line at all also shows that
        // it came back instead of asserting or crashing on malformed input.
        EXPECT_EQ(run_pass(), 0);
        // Searches for a part of the log and not for equality, so text around the message may
        // change without breaking the test.
        EXPECT_NE(log_text().find(c.message), std::string::npos) << log_text();
        EXPECT_NE(log_text().find("F0002"), std::string::npos);
    }
}

// Asks the dispatch lookup directly, without building a shader. CALL is a real op that has no
// translator, in agreement with the refusal test above. CMPBE_OP_COUNT is not an op at all, and
// the lookup still has to answer it with no.
TEST(lir2llvm, dispatch_table_covers_the_built_families_only)
{
    EXPECT_TRUE(lir2llvm_op_has_translation(CMPBE_OP_ADD));
    EXPECT_TRUE(lir2llvm_op_has_translation(CMPBE_OP_PHI));
    EXPECT_TRUE(lir2llvm_op_has_translation(CMPBE_OP_RET));
    EXPECT_FALSE(lir2llvm_op_has_translation(CMPBE_OP_CALL));
    EXPECT_TRUE(lir2llvm_op_has_translation(CMPBE_OP_LOAD));
    EXPECT_TRUE(lir2llvm_op_has_translation(CMPBE_OP_KTN_BLEND));
    EXPECT_TRUE(lir2llvm_op_has_translation(CMPBE_OP_ATOMIC_ADD));
    EXPECT_TRUE(lir2llvm_op_has_translation(CMPBE_OP_EXP2));
    EXPECT_FALSE(lir2llvm_op_has_translation(CMPBE_OP_COUNT));
}

/* ---- records ------------------------------------------------------------------------------------------------------- */

namespace {

// The shortest module with an entry point. The record tests use it when only the metadata matters.
// The name "main" is needed, because main_record() looks the function up by it.
const char *const kMain = "define void @main() entrypoint {\nbb0:\n  ret\n}\n";

// Copies a record's string by its stored size, so it does not count on a terminating zero. A null
// data pointer gives an empty string, which lets a nameless entry be compared with "".
std::string stri(const cmpbe_chunk_STRI &s)
{
    return s.data ? std::string(reinterpret_cast<const char *>(s.data), s.size) : std::string();
}

} // namespace

// Adds a way to set shader state between loading and the pass, and short accessors for the records
// found on the resulting module.
class lir2llvm_records_test : public lir2llvm_test {
protected:
    /* Loads `ir` as a `kind` shader, lets `edit` set keys, runs the pass
     * and verifies. */
    template <typename Edit> bool run_with(const char *kind, const std::string &ir, Edit edit,
                                          const std::string &context = "backend=gles")
    {
        // One test may call run_with() several times, so the previous shader is dropped first.
        // Pointers taken from record() or main_record() should be fetched again after each call,
        // as they belong to the run before.
        TearDown();
        shader = nullptr;
        if (!load(kir(ir, context, std::string("kind=") + kind + ", hw_rev=0x130000")))
            return false;
        // The edit has to come after loading, when the module and its metadata exist, and before
        // the pass, which turns the keys into records.
        edit(shader);
        if (!run_pass())
            return false;
        // An invalid module marks the test as failed but still returns true, so the caller goes on
        // to check the records. False means that loading or the pass itself failed.
        EXPECT_FALSE(llvm::verifyModule(*module(), &llvm::errs()));
        return true;
    }
    // Looks the record up in the current module on each call, so it follows the module when a
    // later run replaces it.
    cmpbe_chunk_QCF2 *record() const { return kestrinModuleRecord(*module()); }
    // Dereferences the result of getFunction() without a check, so the IR of the test has to
    // define @main.
    cmpbe_chunk_EBIN *main_record() const { return kestrinFunctionRecord(*module()->getFunction("main")); }
    // The metadata of the IR module, not of the LLVM module. It is still readable after the pass,
    // which is how a test can see that a key was consumed.
    cmpbep_meta_dict *keys() const { return shader->module->metadata; }
};

// Two symbols whose names match entries of the output lists below. Each is 16 bytes, one four-lane
// vector of 32-bit values, and takes one slot.
static const char *const kOutputs = "@color = addrspace(_thread_local), size(16), align(16)\n"
                                    "@normal = addrspace(_thread_local), size(16), align(16)\n";

TEST_F(lir2llvm_records_test, fragment_outputs_from_the_output_symbol_keys)
{
    // One key string with the two lists made from it. They are kept apart because they come from
    // different splits of the same string and may disagree on both names and slots.
    struct outputs_case {
        const char *syms;
        std::vector<std::pair<std::string, uint32_t>> list;   /* output-symbol list: name, slot */
        std::vector<std::pair<std::string, uint32_t>> common; /* entry-point outputs: name, slot */
    };
    // In "color$.pad$normal" the field starting with a dot is not named in either list but still
    // uses up slot 1, so normal lands in slot 2. In "color$$normal" the two lists differ: one
    // gives normal slot 1, the other gives slot 1 to an empty name and puts normal in slot 2.
    const outputs_case cases[] = {
        {"color$.pad$normal", {{"color", 0}, {"normal", 2}}, {{"color", 0}, {"normal", 2}}},
        /* The tokenizer skips the empty field; the field split keeps it. */
        {"color$$normal", {{"color", 0}, {"normal", 1}}, {{"color", 0}, {"", 1}, {"normal", 2}}},
    };
    for (const outputs_case &c : cases) {
        SCOPED_TRACE(c.syms);
        ASSERT_TRUE(run_with("fragment_shader", std::string(kOutputs) + kMain, [&](cmpbep_shader *s) {
            cmpbep_meta_set_string(s->module->metadata, "entry_point_output_syms", c.syms);
            cmpbep_meta_set_string(s->module->metadata, "gles.lang_desc", "VERSION_300_ES");
        })) << log_text();
        cmpbe_chunk_QCF2 *r = record();
        ASSERT_TRUE(r && r->cfra && r->cfra->output_vars && r->momd);
        // The sizes are compared with an ASSERT because the loop below indexes the recorded array
        // by the expected count; a shorter array would be read past its end.
        ASSERT_EQ(r->cfra->output_vars->nb_outputs, c.list.size());
        for (size_t i = 0; i < c.list.size(); ++i) {
            EXPECT_EQ(stri(r->cfra->output_vars->outputs[i].name), c.list[i].first);
            EXPECT_EQ(r->cfra->output_vars->outputs[i].location, c.list[i].second);
            EXPECT_EQ(r->cfra->output_vars->outputs[i].nb_locations_used, 1u);
        }
        ASSERT_EQ(r->momd->nof_syms, c.common.size());
        for (size_t i = 0; i < c.common.size(); ++i) {
            EXPECT_EQ(stri(r->momd->syms[i]), c.common[i].first);
            EXPECT_EQ(r->momd->sym_rt[i], c.common[i].second);
        }
        EXPECT_EQ(r->cfra->cmmn.vela.lang, 2u);
        /* The function's outputs are the recorded slots, each of value 1. */
        cmpbe_chunk_SPDf *spdf = main_record()->ktne->spdf;
        ASSERT_TRUE(spdf);
        // The function's slots follow the entry-point list and not the output-symbol list. For
        // "color$$normal" there are three of them, the empty name included.
        ASSERT_EQ(spdf->rt_count, c.common.size());
        for (size_t i = 0; i < c.common.size(); ++i) {
            EXPECT_EQ(spdf->rt_index[i], c.common[i].second);
            EXPECT_EQ(spdf->type[i], 1u);
        }
    }
}

TEST_F(lir2llvm_records_test, an_output_array_takes_as_many_slots_as_it_has_elements)
{
    // Builds the symbols from a @color of its own and the second line of kOutputs. The substr()
    // cuts off the 16-byte @color there, as the name may be declared only once. The new one is 64
    // bytes with an array size of 4, so four 16-byte elements.
    ASSERT_TRUE(run_with("fragment_shader",
                         "@color = addrspace(_thread_local), size(64), align(16), qcf2_type(qcf2_tpar(qcf2_array_size = "
                         "4, qcf2_type(qcf2_tppw(qcf2_scalar_size = qcf2_32))))\n" +
                             std::string(kOutputs).substr(std::string(kOutputs).find("@normal")) + kMain,
                         [](cmpbep_shader *s) {
                             cmpbep_meta_set_string(s->module->metadata, "entry_point_output_syms",
                                                    "color$.a$.b$.c$normal");
                         }))
        << log_text();
    const cmpbe_chunk_FOTV *list = record()->cfra->output_vars;
    ASSERT_TRUE(list);
    ASSERT_EQ(list->nb_outputs, 2u);
    // The array covers slots 0 to 3. The fields .a, .b and .c stand for its further elements, so
    // normal must start at slot 4 and the list holds two outputs, not five.
    EXPECT_EQ(list->outputs[0].nb_locations_used, 4u);
    EXPECT_EQ(stri(list->outputs[1].name), "normal");
    EXPECT_EQ(list->outputs[1].location, 4u);
}

TEST_F(lir2llvm_records_test, spirv_scalar_types_give_the_output_slots)
{
    ASSERT_TRUE(run_with(
        "fragment_shader", kMain,
        [](cmpbep_shader *s) {
            // The position in the string is the slot and the letter gives the type, counting from
            // A as 0. An A leaves the slot out, so only the B in slot 0 (type 1) and the D in slot
            // 7 (type 3) are recorded.
            cmpbep_meta_set_string(s->module->metadata, "spirv.spdf_scalar_types", "BAAAAAAD");
            cmpbep_meta_set_string(s->module->metadata, "gles.lang_desc", "VERSION_SPIRV");
        },
        "backend=spirv"))
        << log_text();
    cmpbe_chunk_SPDf *spdf = main_record()->ktne->spdf;
    ASSERT_EQ(spdf->rt_count, 2u);
    EXPECT_EQ(spdf->rt_index[0], 0u);
    EXPECT_EQ(spdf->type[0], 1u);
    // The second entry has index 1 in the record but names slot 7, which shows that the record is
    // packed and that slot numbers are not array positions.
    EXPECT_EQ(spdf->rt_index[1], 7u);
    EXPECT_EQ(spdf->type[1], 3u);
}

TEST_F(lir2llvm_records_test, stage_records_from_the_module_keys)
{
    /* Compute: a work-group record only when a size is given. */
    ASSERT_TRUE(run_with("compute_shader", kMain, [](cmpbep_shader *) {})) << log_text();
    ASSERT_TRUE(record()->ccom);
    // With no size key the work-group record is absent, not present with zeros. Readers have to
    // test the pointer before using it.
    EXPECT_FALSE(record()->ccom->kern.workgroup_size);
    EXPECT_EQ(stri(record()->ccom->kern.name), "main");
    ASSERT_TRUE(run_with("compute_shader", kMain, [](cmpbep_shader *s) {
        // Only y is given. One size key is enough to create the record, and a dimension that was
        // not given reads 0, not 1.
        cmpbep_meta_set_int(s->module->metadata, "workgroup_size.y", 4);
        cmpbep_meta_set_string(s->module->metadata, "gles.lang_desc", "VERSION_310_ES");
    }));
    ASSERT_TRUE(record()->ccom->kern.workgroup_size);
    EXPECT_EQ(record()->ccom->kern.workgroup_size->x, 0u);
    EXPECT_EQ(record()->ccom->kern.workgroup_size->y, 4u);
    EXPECT_EQ(record()->ccom->cmmn.vela.lang, 4u);
    // The pass removes this key from the IR module once it has been read, so the module no longer
    // offers it afterwards.
    EXPECT_FALSE(cmpbep_meta_lookup(keys(), "gles.lang_desc")); /* consumed */

    /* Stage options reach the common record. */
    ASSERT_TRUE(run_with("compute_shader", kMain, [](cmpbep_shader *s) {
        // This value is set in the shader's options and not as a metadata key, which covers the
        // second way that settings take into the records.
        cmpbep_shader_get_options(s)->aggregated_pilot = 1;
    }));
    EXPECT_EQ(record()->momd->aggregated_pilots, 1u);
    EXPECT_EQ(record()->momd->essl_on_spirv, 0u);

    /* Blend: a record without fields and the blend value. */
    ASSERT_TRUE(run_with("blend_shader", kMain, [](cmpbep_shader *s) { s->desc->blend_value = 1; }));
    EXPECT_TRUE(record()->cble);
    EXPECT_EQ(record()->momd->ble_preserve_registers, 1u);

    /* Tessellation evaluation: the codes of the mode keys. */
    ASSERT_TRUE(run_with("tessellation_evaluation_shader", kMain, [](cmpbep_shader *s) {
        // The keys and the records number the modes differently: 1 becomes 2 for the primitive
        // mode and for the ordering, while 3 stays 3 for the spacing. Copying the key straight
        // into the record would pass for the spacing only.
        cmpbep_meta_set_int(s->module->metadata, "gles.tess.primitive_mode", 1);
        cmpbep_meta_set_int(s->module->metadata, "gles.tess.ordering", 1);
        cmpbep_meta_set_int(s->module->metadata, "gles.tess.vertex_spacing", 3);
    })) << log_text();
    ASSERT_TRUE(record()->ctse);
    EXPECT_EQ(record()->ctse->mtes.primitive_mode, 2u);
    EXPECT_EQ(record()->ctse->mtes.ordering, 2u);
    EXPECT_EQ(record()->ctse->mtes.vertex_spacing, 3u);
    // The common record holds language code 1 when no language key is set, so that code also
    // stands for "not given".
    EXPECT_EQ(record()->ctse->cmmn.vela.lang, 1u); /* no language key */

    /* Geometry: the layer index counts from their blob. */
    ASSERT_TRUE(run_with("geometry_shader", kMain, [](cmpbep_shader *s) {
        // The blob is read as 32-bit counts with the low byte first, so the eight bytes give the
        // two values checked below, 3 and 256. The second one would also catch a reader that takes
        // one byte per layer.
        const uint8_t counts[] = {3, 0, 0, 0, 0, 1, 0, 0};
        cmpbep_meta_set_int(s->module->metadata, "geometry_info.is_present", 1);
        cmpbep_meta_set_int(s->module->metadata, "geometry_info.nof_layers", 2);
        cmpbep_meta_set_blob(s->module->metadata, "geometry_info.index_counts", counts, sizeof(counts));
        // The mode numbers change here too: 3 in the key is 4 in the record.
        cmpbep_meta_set_int(s->module->metadata, "gles.geom.in_primitive_mode", 3);
    })) << log_text();
    ASSERT_TRUE(record()->cgeo && record()->cgeo->gsvc);
    EXPECT_EQ(record()->cgeo->gsvc->nof_layers, 2u);
    EXPECT_EQ(record()->cgeo->gsvc->index_counts[0], 3u);
    EXPECT_EQ(record()->cgeo->gsvc->index_counts[1], 256u);
    EXPECT_EQ(record()->cgeo->mgeo.input_primitive_mode, 4u);
}

/* The templates lir2llvm writes, through the back end's container builder:
 * each stage kind keeps its one block and the fields its template holds,
 * and the container serialises and reads back. */
TEST_F(lir2llvm_records_test, the_container_builder_keeps_each_stage_template)
{
    // A stage kind and the keys to set for it. The lambdas capture nothing, so they convert to the
    // plain function pointer.
    struct Case {
        const char *kind;
        void (*edit)(cmpbep_shader *);
    };
    // Stages whose templates hold values worth following get keys for them; the others run with an
    // empty edit and only show that the right stage block is kept.
    const Case cases[] = {
        { "vertex_shader", [](cmpbep_shader *) {} },
        { "fragment_shader", [](cmpbep_shader *) {} },
        { "compute_shader",
          [](cmpbep_shader *s) {
              cmpbep_meta_set_int(s->module->metadata, "workgroup_size.y", 4);
              cmpbep_meta_set_string(s->module->metadata, "gles.lang_desc", "VERSION_310_ES");
          } },
        { "tessellation_control_shader", [](cmpbep_shader *) {} },
        { "tessellation_evaluation_shader",
          [](cmpbep_shader *s) {
              cmpbep_meta_set_int(s->module->metadata, "gles.tess.primitive_mode", 1);
              cmpbep_meta_set_int(s->module->metadata, "gles.tess.vertex_spacing", 3);
          } },
        { "geometry_shader",
          [](cmpbep_shader *s) {
              const uint8_t counts[] = { 3, 0, 0, 0, 0, 1, 0, 0 };
              cmpbep_meta_set_int(s->module->metadata, "geometry_info.is_present", 1);
              cmpbep_meta_set_int(s->module->metadata, "geometry_info.nof_layers", 2);
              cmpbep_meta_set_blob(s->module->metadata, "geometry_info.index_counts", counts, sizeof(counts));
              cmpbep_meta_set_int(s->module->metadata, "gles.geom.in_primitive_mode", 3);
          } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        ASSERT_TRUE(run_with(c.kind, kMain, c.edit)) << log_text();
        // The template is the record that the pass put on the module. It is the reference for the
        // rest of the loop, which compares the built container against it.
        const cmpbe_chunk_QCF2 *t = record();
        ASSERT_TRUE(t);
        // A new rig for each case, because the container is allocated from the rig's pool and
        // belongs to one module only.
        StreamerRig rig;
        const cmpbe_chunk_QCF2 *built =
            llvm::kestrinBuildQCFContainer(rig.LS(), *rig.H.Ctx, *module(), llvm::KestrinQCFBuilderFlags(), *rig.LS().pool());
        ASSERT_TRUE(built) << rig.H.Errors;
        /* It serialises and reads back as a container of its stage. */
        const std::vector<uint8_t> bytes = qcf2fx::write(built);
        ASSERT_FALSE(bytes.empty());
        // The arena holds the records that read() returns, so it is declared before them and stays
        // alive until the checks of this case are over.
        qcf2fx::arena arena;
        const cmpbe_chunk_QCF2 *read = qcf2fx::read(arena, bytes);
        ASSERT_TRUE(read);
        // Folds the presence of six stage blocks into one number, so a single comparison shows any
        // block that is missing or extra. A compute container gives 4, a fragment one 2, and 6
        // would mean that both were there.
        EXPECT_EQ(!!read->cver + 2 * !!read->cfra + 4 * !!read->ccom + 8 * !!read->ctsc + 16 * !!read->ctse +
                      32 * !!read->cgeo,
                  !!t->cver + 2 * !!t->cfra + 4 * !!t->ccom + 8 * !!t->ctsc + 16 * !!t->ctse + 32 * !!t->cgeo);
        EXPECT_EQ(built->vehw.core, t->vehw.core);
        EXPECT_EQ(built->vehw.major, t->vehw.major);
        EXPECT_EQ(built->vehw.minor, t->vehw.minor);
        EXPECT_EQ(!!built->cver, !!t->cver);
        EXPECT_EQ(!!built->cfra, !!t->cfra);
        EXPECT_EQ(!!built->ccom, !!t->ccom);
        EXPECT_EQ(!!built->ctsc, !!t->ctsc);
        EXPECT_EQ(!!built->ctse, !!t->ctse);
        EXPECT_EQ(!!built->cgeo, !!t->cgeo);
        // Finds the common part inside whichever stage block is present, so the language and the
        // function count can be checked once for all stages.
        const cmpbe_chunk_CMMN *bc = kestrinFirstStageCommon(built), *tc = kestrinFirstStageCommon(t);
        ASSERT_TRUE(bc && tc);
        EXPECT_EQ(bc->vela.lang, tc->vela.lang);
        // Has to be an ASSERT, as the next line reads ebin[0]. The count is 1 because kMain
        // defines a single function.
        ASSERT_EQ(bc->nof_ebin, 1u);
        EXPECT_TRUE(bc->ebin[0].ktne);
        if (t->ccom) {
            EXPECT_EQ(stri(built->ccom->kern.name), stri(t->ccom->kern.name));
            // The compute case sets workgroup_size.y, so the record must exist here; the builder
            // may not drop this nested record.
            ASSERT_TRUE(built->ccom->kern.workgroup_size);
            EXPECT_EQ(built->ccom->kern.workgroup_size->y, 4u);
        }
        if (t->ctsc) {
            EXPECT_EQ(built->ctsc->workgroup_local_size, t->ctsc->workgroup_local_size);
            EXPECT_EQ(built->ctsc->mtes.n_vertices, t->ctsc->mtes.n_vertices);
        }
        if (t->ctse) {
            // The expected values are the codes after mapping, the same ones that the stage record
            // test derives from keys 1 and 3.
            EXPECT_EQ(built->ctse->mtes.primitive_mode, 2u);
            EXPECT_EQ(built->ctse->mtes.vertex_spacing, 3u);
        }
        if (t->cgeo) {
            EXPECT_EQ(built->cgeo->mgeo.input_primitive_mode, 4u);
            ASSERT_TRUE(built->cgeo->gsvc);
            // Different addresses show that the container has a geometry record of its own. One
            // that pointed into the template would depend on how long the module lives.
            EXPECT_NE(built->cgeo->gsvc, t->cgeo->gsvc) << "copied, not shared";
            EXPECT_EQ(built->cgeo->gsvc->nof_layers, 2u);
            EXPECT_EQ(built->cgeo->gsvc->index_counts[1], 256u);
        }
    }
}

TEST_F(lir2llvm_records_test, values_the_records_cannot_hold_are_refused)
{
    // One key with a value that its record has no room for. A null text means that the key is an
    // integer and number is used instead.
    struct refusal {
        const char *kind;
        const char *key;
        const char *text;
        int64_t number;
        const char *message;
    };
    // Each value breaks a fixed limit: nine names where eight outputs fit, a type string of three
    // letters where eight are needed, and a layer count of 257. The pass has to refuse them rather
    // than cut them down.
    static const refusal cases[] = {
        {"fragment_shader", "entry_point_output_syms", "a$b$c$d$e$f$g$h$i", 0, "names more than 8 outputs"},
        {"fragment_shader", "spirv.spdf_scalar_types", "BAD", 0, "is not 8 capital letters"},
        {"geometry_shader", "geometry_info.nof_layers", nullptr, 257, "with 257 layers"},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.message);
        // run_with() also returns false when the IR does not load, so this line alone does not
        // prove a refusal. The search for the message below does.
        EXPECT_FALSE(run_with(c.kind, kMain, [&](cmpbep_shader *s) {
            if (c.text)
                cmpbep_meta_set_string(s->module->metadata, c.key, c.text);
            else
                cmpbep_meta_set_int(s->module->metadata, c.key, uint32_t(c.number));
            // This key and the next one are set for every case, whatever its stage, so that the
            // table holds only the key under test.
            cmpbep_meta_set_string(s->module->metadata, "gles.lang_desc", "VERSION_SPIRV");
            cmpbep_meta_set_int(s->module->metadata, "geometry_info.is_present", 1);
        }));
        EXPECT_NE(log_text().find(c.message), std::string::npos) << log_text();
    }
}

TEST_F(lir2llvm_records_test, symbol_records_follow_kind_stage_and_keys)
{
    // The symbols differ in address space, in having an address and in the keys set below.
    // gl_Hidden has no address and none of the stages expects a record for it, while gl_Placed
    // differs from it only by address(8) and is expected in each.
    const std::string symbols = "@gl_Hidden = addrspace(_thread_local), size(4), align(4)\n"
                                "@gl_Placed = addrspace(_thread_local), size(4), align(4), address(8)\n"
                                "@special = addrspace(_special), size(4), align(4), address(2)\n"
                                "@frag_coord = addrspace(_uniform), size(16), align(16), address(32)\n"
                                "@input = addrspace(_attribute_primary), size(16), align(16), address(1)\n"
                                "@tex = addrspace(_sampler), size(4), align(4), address(5)\n";
    // Shared by the three stages, so that differences between their records come from the stage
    // and not from the input. Each symbol is looked up by name together with its address space.
    auto edit = [](cmpbep_shader *s) {
        cmpbep_symbol *special = cmpbep_symbol_find(s, "special", CMPBEP_AS_SPECIAL);
        cmpbep_meta_set_int(special->metadata, "gles.is_used", 1);
        special->semantics = 7;
        cmpbep_symbol_find(s, "frag_coord", CMPBEP_AS_UNIFORM)->semantics = 42;
        cmpbep_meta_set_int(cmpbep_symbol_find(s, "input", CMPBEP_AS_ATTRIBUTE_PRIMARY)->metadata, "gles.location", 3);
        cmpbep_meta_set_int(cmpbep_symbol_find(s, "tex", CMPBEP_AS_SAMPLER)->metadata, "non_texelFetch_use", 1);
    };
    // What one symbol record must say. An address of 0xffffffff means that the record gives no
    // place for the symbol.
    struct expect {
        const char *name;
        uint32_t address;
        uint32_t space;
    };
    struct stage_case {
        const char *kind;
        std::vector<expect> records; /* in "symbols" order; absent names get no record */
    };
    // The same input symbol has three answers: no address in a fragment shader, its location 3 in
    // a compute shader and its own address 1 in a vertex shader. The records do not follow the
    // order of declaration: input comes first and frag_coord last, although frag_coord is declared
    // before input.
    const stage_case cases[] = {
        {"fragment_shader",
         {{"input", 0xffffffffu, 104}, {"gl_Placed", 8, 0}, {"special", 2, 105}, {"tex", 5, 107},
          {"frag_coord", 0xffffffffu, 100}}},
        /* Compute inputs take their location; a special symbol counts as
         * an input of the first kind there. */
        {"compute_shader",
         {{"input", 3, 104}, {"gl_Placed", 8, 0}, {"special", 2, 104}, {"tex", 5, 107},
          {"frag_coord", 0xffffffffu, 100}}},
        /* Vertex shaders never record special symbols. */
        {"vertex_shader", {{"input", 1, 104}, {"gl_Placed", 8, 0}, {"tex", 5, 107}, {"frag_coord", 0xffffffffu, 100}}},
    };
    for (const stage_case &c : cases) {
        SCOPED_TRACE(c.kind);
        ASSERT_TRUE(run_with(c.kind, symbols + kMain, edit)) << log_text();
        llvm::NamedMDNode *named = module()->getNamedMetadata("symbols");
        ASSERT_TRUE(named);
        // The exact count matters as much as the entries, since it is what shows that gl_Hidden,
        // and in vertex shaders special, were left out.
        ASSERT_EQ(named->getNumOperands(), c.records.size());
        for (size_t i = 0; i < c.records.size(); ++i) {
            // The payload comes back untyped and the cast is not checked, so this is valid only
            // because the operands of "symbols" carry symbol records.
            auto *r = static_cast<cmpbe_chunk_SYMB *>(KestrinMetadata::getPayload(named->getOperand(unsigned(i))));
            ASSERT_TRUE(r && r->symd);
            EXPECT_EQ(stri(r->name), c.records[i].name);
            EXPECT_EQ(r->address, c.records[i].address) << c.records[i].name;
            EXPECT_EQ(r->symd->addressspace, c.records[i].space) << c.records[i].name;
            // Bit 7 is clear for tex, the only symbol with the non_texelFetch_use key, and set for
            // the others. The bit therefore says that this use was not seen.
            EXPECT_EQ((r->flags >> 7) & 1u, stri(r->name) == "tex" ? 0u : 1u) << c.records[i].name;
        }
    }
}

TEST_F(lir2llvm_records_test, function_records_from_function_and_module_keys)
{
    ASSERT_TRUE(run_with("vertex_shader",
                         "define void @helper() {\nbb0:\n  ret\n}\n" + std::string(kMain), [](cmpbep_shader *s) {
                             // These two keys sit on the module, while the pilot and variant keys
                             // below sit on the function. The function record draws on both.
                             cmpbep_meta_set_int(s->module->metadata, "coverage_modified", 1);
                             cmpbep_meta_set_int(s->module->metadata, "spirv.used_sets", 5);
                             // Walks the function list to main, as helper is defined before it.
                             // The loop would leave a null cell if there were no main, and the
                             // lines below read through it.
                             cmpbep_function_cell *c = s->module->functions;
                             for (; c && strcmp(c->function->name, "main"); c = c->next) {
                             }
                             /* (0 is stored only over an existing entry) */
                             cmpbep_meta_set_int(c->function->metadata, "gles.is_pilot", 1);
                             cmpbep_meta_set_int(c->function->metadata, "gles.is_pilot", 0);
                             cmpbep_meta_set_int(c->function->metadata, "current_variant_flags", 0x40);
                         }))
        << log_text();
    cmpbe_chunk_EBIN *main = main_record();
    ASSERT_TRUE(main && main->fnmd);
    EXPECT_TRUE(main->fsha.flags & (1u << 29)); /* present, whatever its value */
    EXPECT_TRUE(main->fsha.flags & (1u << 1));
    EXPECT_EQ(main->fsha.variant, 0x40u);
    ASSERT_TRUE(main->vlkn);
    // The key is copied as a bit mask: 5 is binary 101, so sets 0 and 2 are used.
    EXPECT_EQ(main->vlkn->used_set_bitmask, 5u);
    EXPECT_EQ(main->fnmd->is_other_function, 0u);
    cmpbe_chunk_EBIN *helper = kestrinFunctionRecord(*module()->getFunction("helper"));
    ASSERT_TRUE(helper && helper->fnmd);
    // helper is not an entry point, so it is marked as an other function. It also has no variant
    // key, and the next line shows that this reads as all ones and not as 0, which would be a
    // valid set of flags.
    EXPECT_EQ(helper->fnmd->is_other_function, 1u);
    EXPECT_EQ(helper->fsha.variant, 0xffffffffu);
}

TEST_F(lir2llvm_records_test, offset_of_passes_the_symbol_record)
{
    ASSERT_TRUE(run_with("fragment_shader",
                         "@block = addrspace(_uniform), size(48), align(16)\n"
                         "define i32 @main() entrypoint {\nbb0:\n  %1 = offset_of i32 @block\n  ret %1\n}\n",
                         [](cmpbep_shader *) {}))
        << log_text();
    // The call takes the symbol's record as a metadata argument and the symbol's size, the 48 from
    // size(48), as its last one. The offset itself is not known at this point.
    EXPECT_TRUE(has_lines(function_text("main"), {"call i32 @llvm.kestrin.get.uniform.buffer.offset.i32(metadata !",
                                                  ", i32 48)"}));
}

// Work-group memory cannot start with contents, so its global is undef: 64 raw bytes in address
// space 3. The constant table goes to address space 2, and its two <2 x f32> values are flattened
// into four floats, which fill its 16 bytes without gaps.
TEST_F(lir2llvm_records_test, workgroup_symbols_and_constant_tables_become_globals)
{
    ASSERT_TRUE(run_with("compute_shader",
                         "@wg = addrspace(_workgroup_local), size(64), align(16)\n"
                         "@table = addrspace(_constant), size(16), align(4) = { <2 x f32> (1.0, 2.0), <2 x f32> "
                         "(0.5, -1.0) }\n" +
                             std::string(kMain),
                         [](cmpbep_shader *) {}))
        << log_text();
    const std::string text = module_text();
    EXPECT_TRUE(has_lines(text, {"@wg = internal addrspace(3) global [64 x i8] undef, align 16",
                                 "@table = internal addrspace(2) constant [4 x float] [float 1.000000e+00, float "
                                 "2.000000e+00, float 5.000000e-01, float -1.000000e+00], align 4"}));
}

// Compares the whole printed module with a stored text, so changes that the fragment searches
// above would not notice, such as an added instruction or another order, show up here.
TEST_F(lir2llvm_test, golden_print_of_a_mixed_shader)
{
    std::string text;
    ASSERT_TRUE(kir_read_file(kir_source_path("llvm/tests/fixtures/mixed.kir"), &text));
    ASSERT_TRUE(translate(text));
    EXPECT_TRUE(kir_matches_golden(module_text(), "llvm/tests/fixtures/mixed.golden.ll"));
}

/* ---- the folder and LLVM agree ---------------------------------------------------------------------------------- */

#include "cmpbe/fold/zuno_cmpbe_fold.h"

namespace {

// A small generator of our own, so the drawn programs are the same with every standard library.
// The state must not start at zero, because shifts and xors of zero give zero for good.
struct xorshift {
    uint64_t s;
    uint32_t next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        // Drops the lowest 11 bits and then keeps 32 of what remains.
        return uint32_t(s >> 11);
    }
    // Gives a number from 0 to n - 1, so n must not be 0. The slight bias of the remainder does
    // not matter for picking test cases.
    uint32_t below(uint32_t n) { return next() % n; }
};

/* A random DAG over constant leaves: integer ops (wrapping arithmetic,
 * logic, shifts) or float add and multiply, ending in the last
 * value or a compare of two values. Float leaves are multiples of 1/4 in
 * [-16, 16] and chains are short (at most six adds and multiplies), so no result is a NaN, an infinity or a
 * subnormal: there the GPU's rules (NaN payloads, flushing) and the
 * host's differ, and the folder is bit-exact to the GPU. Divisions, which
 * the GPU does by reciprocal, are not drawn. */
std::string random_dag(xorshift &r, bool floats, std::string *result_type)
{
    const uint32_t lanes = 1 + r.below(4);
    const char *element = floats ? "f32" : (r.below(2) ? "i32" : "i16");
    const std::string type = lanes == 1 ? element : "<" + std::to_string(lanes) + " x " + element + ">";
    /* Compares give booleans of their operands' width. */
    const std::string belement = element[1] == '1' ? "b16" : "b32";
    const std::string btype = lanes == 1 ? belement : "<" + std::to_string(lanes) + " x " + belement + ">";
    std::string body;
    int n = 0;
    // Three leaves, numbered %1 to %3. From here on n is the number of the last value defined, so
    // any number from 1 to n is a valid operand.
    for (int leaf = 0; leaf < 3; ++leaf) {
        body += "  %" + std::to_string(++n) + " = constant " + type + (lanes > 1 ? " (" : " ");
        for (uint32_t i = 0; i < lanes; ++i) {
            if (i)
                body += ", ";
            // A draw of 0 to 128 becomes -64 to 64 and then -16 to 16 in steps of 0.25.
            // std::to_string() prints six decimals, which is enough to write a quarter exactly.
            if (floats)
                body += std::to_string((int(r.below(129)) - 64) / 4.0);
            else
                body += std::to_string(r.below(4) ? r.below(64) : r.next());
        }
        body += lanes > 1 ? ")\n" : "\n";
    }
    static const char *const int_ops[] = {"add", "sub", "mul", "and", "or", "xor", "andn", "nand", "shl", "lshr", "ashr"};
    /* (FSUB reaches the folder lowered: it keeps the node.) */
    static const char *const float_ops[] = {"fadd", "fmul"};
    // Two to six operations on top of the leaves.
    const int steps = 2 + int(r.below(5));
    for (int s = 0; s < steps; ++s) {
        // The bounds 2 and 11 are the lengths of the two tables, so they have to change along with
        // them.
        const char *op = floats ? float_ops[r.below(2)] : int_ops[r.below(11)];
        // Operands are drawn from everything defined so far, so values can be shared, or used
        // twice by one node. Each draw is an initialiser of its own, which fixes their order and
        // keeps the programs the same on every compiler.
        const int a = 1 + int(r.below(uint32_t(n))), b = 1 + int(r.below(uint32_t(n)));
        body += "  %" + std::to_string(n + 1) + " = " + op + " " + type + " %" + std::to_string(a) + ", %" +
                std::to_string(b) + "\n";
        ++n;
    }
    *result_type = type;
    // About a third of the programs end in a compare, which turns the result type into a boolean
    // one.
    if (r.below(3) == 0) {
        static const char *const int_codes[] = {"_eq", "_ne", "_sge", "_sgt", "_sle", "_slt", "_uge", "_ugt", "_ule", "_ult"};
        static const char *const float_codes[] = {"_oeq", "_une", "_oge", "_ogt", "_ole", "_olt"};
        const char *code = floats ? float_codes[r.below(6)] : int_codes[r.below(10)];
        // The left side is always the last value, so the chain just built is not left unused; the
        // right side may be any value, even the same one.
        body += "  %" + std::to_string(n + 1) + " = " + (floats ? "fcmp " : "icmp ") + code + " " + btype + " %" +
                std::to_string(n) + ", %" + std::to_string(1 + r.below(uint32_t(n))) + "\n";
        ++n;
        *result_type = btype;
    }
    return body + "  ret %" + std::to_string(n) + "\n";
}

/* The folder's lanes of the value the function returns: every node folded
 * in order, its users moved to the folded constant. */
bool fold_with_the_folder(cmpbep_shader *shader, std::vector<uint64_t> *lanes)
{
    // Takes the first function and only its entry block, which is enough because random_dag()
    // produces a single function with straight-line code.
    cmpbep_function *f = shader->module->functions->function;
    cmpbep_block *block = f->cfg->entry;
    cmpbep_node_iter it;
    if (!cmpbep_block_nodes_iter_init(shader->arena, block, &it))
        return false;
    for (cmpbep_node *n; (n = cmpbep_block_nodes_iter_next(&it));) {
        // Leaves are already constants, and the return has no value of its own to fold; its
        // operand is moved by the replacement below.
        if (n->op == CMPBE_OP_CONSTANT || n->op == CMPBE_OP_RET)
            continue;
        cmpbep_node *folded = cmpbep_constant_fold_node(shader, n);
        // No result, the same node, or a node that is not a constant all mean that the folder
        // declined. That counts as a failure, since every op drawn over constants is expected to
        // fold.
        if (!folded || folded == n || folded->op != CMPBE_OP_CONSTANT)
            return false;
        // Operands come before their users in the block, so after this step the next node sees
        // only constants. The return ends up pointing at the final constant in the same way.
        cmpbep_node_replace_uses(n, folded);
    }
    const cmpbep_node *value = cmpbep_node_get_operand(cmpbep_block_terminator_value(block), 0);
    if (!value || value->op != CMPBE_OP_CONSTANT)
        return false;
    const uint32_t count = cmpbep_type_vector_size(value->type);
    const bool boolean = cmpbep_type_kind(value->type) == CMPBEP_TYPE_KIND_BOOL;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t bits = cmpbep_node_const_lane_bits(value, i);
        // The folder may represent true by any bits other than zero, whereas LLVM's i1 reads as 1.
        // Booleans are brought to 0 or 1 so that the two lists can be compared.
        lanes->push_back(boolean ? uint64_t(bits != 0) : bits);
    }
    return true;
}

/* LLVM's lanes of the constant the translated function returns. */
bool fold_with_llvm(llvm::Module *module, std::vector<uint64_t> *lanes)
{
    // The return is in the last block, after the added entry block. A missing function, another
    // terminator or a result that is not a constant leaves c null and ends in false.
    llvm::Function *f = module->getFunction("f");
    auto *ret = f ? llvm::dyn_cast<llvm::ReturnInst>(f->back().getTerminator()) : nullptr;
    auto *c = ret ? llvm::dyn_cast_or_null<llvm::Constant>(ret->getReturnValue()) : nullptr;
    if (!c)
        return false;
    const uint32_t count = c->getType()->isVectorTy() ? llvm::cast<llvm::FixedVectorType>(c->getType())->getNumElements() : 1;
    for (uint32_t i = 0; i < count; ++i) {
        // A scalar is treated as a vector with one lane. getAggregateElement() returns null for a
        // lane it cannot give, which falls through to the failure below.
        llvm::Constant *lane = c->getType()->isVectorTy() ? c->getAggregateElement(i) : c;
        // Integers are read with zeros above their width, and floats by their bit pattern. The
        // comparison is thus exact: +0.0 and -0.0 count as different. An undef lane is neither of
        // the two and makes the function fail.
        if (auto *ci = llvm::dyn_cast_or_null<llvm::ConstantInt>(lane))
            lanes->push_back(ci->getZExtValue());
        else if (auto *cf = llvm::dyn_cast_or_null<llvm::ConstantFP>(lane))
            lanes->push_back(cf->getValueAPF().bitcastToAPInt().getZExtValue());
        else
            return false;
    }
    return true;
}

} // namespace

TEST_F(lir2llvm_test, the_folder_and_llvm_constant_folding_agree)
{
    // A fixed seed, so a failure comes back on every run with the same program.
    xorshift r{0x9e3779b97f4a7c15ull};
    int compared = 0;
    for (int round = 0; round < 400; ++round) {
        // Odd rounds draw float programs and even ones integer programs, 200 of each.
        const bool floats = round % 2;
        std::string type;
        const std::string body = random_dag(r, floats, &type);
        const std::string text = kir("define " + type + " @f() {\nbb0:\n" + body + "}\n");
        // Prints the whole IR with a failure, since the program exists nowhere else.
        SCOPED_TRACE(text);

        std::vector<uint64_t> folder, llvm_lanes;
        // The folder works on a shader of its own because it rewrites the nodes it visits.
        // translate() below loads the text again, so LLVM starts from the program as it was drawn.
        cmpbep_shader *folded = kir_load(text);
        ASSERT_TRUE(folded);
        const bool folder_ok = fold_with_the_folder(folded, &folder);
        // Destroyed before the result is checked, because a failing ASSERT_TRUE() leaves the
        // function at once. The lanes were copied into the vector, so nothing refers to the shader
        // any more.
        cmpbep_shader_destroy(folded);
        ASSERT_TRUE(folder_ok);

        TearDown();
        shader = nullptr;
        ASSERT_TRUE(translate(text));
        // No LLVM pass is run here. The constant result comes from LLVM folding each instruction
        // over constant operands while the translation builds it.
        ASSERT_TRUE(fold_with_llvm(module(), &llvm_lanes)) << module_text();
        EXPECT_EQ(folder, llvm_lanes) << module_text();
        ++compared;
    }
    EXPECT_EQ(compared, 400);
}

/* ---- into the back end -------------------------------------------------------------------------------------------- */

#include "compiler/backend/pipeline/zuno_backend_pipeline.h"
#include "compiler/backend/target/zuno_backend_target.h"
#include "compiler/backend/zuno_backend.h"
#include "llvm/Support/raw_ostream.h"

TEST_F(lir2llvm_test, the_module_runs_through_the_ir_stage_of_a_graphics_pipeline)
{
    std::string text;
    ASSERT_TRUE(kir_read_file(kir_source_path("llvm/tests/fixtures/mixed.kir"), &text));
    ASSERT_TRUE(load(text));
    // The pass context is filled by hand because here other passes run ahead of the translation,
    // unlike in the tests that call run_pass() alone. The braces set the remaining fields to zero.
    cmpbep_pass_context ctx{};
    ctx.shader = shader;
    ctx.module = shader->module;
    ctx.pass_counter = 1;
    // The early passes rewrite the IR in place, so both the translation here and the later
    // run_pass() calls start from the prepared form.
    ASSERT_TRUE(cmpbep_pipeline_run(&ctx, cmpbep_gles_pipeline_early())) << log_text();
    ASSERT_TRUE(cmpbep_run_lir2llvm(&ctx)) << log_text();

    std::string error;
    std::unique_ptr<llvm::KestrinTargetMachine> tm =
        kestrinCreateTargetMachine(KestrinTriple("kestrin---qcf2"), "kq4.r0p0", "", llvm::TargetOptions(), error);
    // The target lookup returns null when it fails and puts the reason into error.
    ASSERT_TRUE(tm) << error;
    for (unsigned number : {0u, 1u}) {
        SCOPED_TRACE(number);
        // The pipeline changes the module it runs on, so the second builder would otherwise start
        // from what the first one left. Running the pass again replaces the module.
        ASSERT_TRUE(run_pass()) << log_text(); /* a fresh module for each builder */
        // Passes take type sizes and alignments from the module's data layout, so it has to match
        // the target machine before the pipeline is run.
        module()->setDataLayout(tm->createDataLayout());
        std::string bytes;
        llvm::raw_string_ostream raw(bytes);
        // The pipeline wants a stream that can go back and patch what it wrote, which a string
        // stream cannot do. buffer_ostream keeps the output in memory and hands it to raw when it
        // is destroyed, so raw has to be declared first.
        llvm::buffer_ostream out(raw);
        llvm::ZunoPipelineBuilder builder;
        llvm::ZunoBuildOptions options;
        // Stopping after the IR stage leaves a module that is still LLVM IR, so the verifier can
        // judge what the passes made of it.
        options.Stage = llvm::ZunoPipelineStage::IR;
        ASSERT_TRUE(builder.buildPipeline(number, *tm, nullptr, llvm::CGFT_ObjectFile, out, options))
            << builder.getError();
        builder.getPassManager().run(*module());
        std::string problems;
        llvm::raw_string_ostream os(problems);
        // The verifier writes its findings into a string, so they appear in the failure message
        // instead of on the error stream.
        EXPECT_FALSE(llvm::verifyModule(*module(), &os)) << os.str();
        // The entry point must still be there under its name; a pipeline that removed it as unused
        // would otherwise leave a module that verifies without trouble.
        EXPECT_TRUE(module()->getFunction("main"));
    }
}
