/* The first GPU IR passes over IR fixtures (fixtures/<name>.in.ll, each
 * function one case, against fixtures/<name>.out.ll): alignment increase,
 * FMA fusion and node optimisation; the GPU target's preferences; and the
 * same output on every run. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <llvm/Analysis/ScalarEvolution.h>
#include <llvm/AsmParser/Parser.h>
#include <llvm/CodeGen/TargetPassConfig.h>
#include <llvm/ExecutionEngine/ExecutionEngine.h>
#include <llvm/ExecutionEngine/GenericValue.h>
#include <llvm/ExecutionEngine/Interpreter.h>
#include <llvm/IR/InstIterator.h>
#include <llvm/IR/IntrinsicInst.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Verifier.h>
#include <llvm/PassInfo.h>
#include <llvm/Support/SourceMgr.h>

#include "compiler/backend/cfold/zuno_cfold.h"
#include "compiler/backend/llvmext/zuno_backend_context.h"
#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/passes/zuno_backend_passes.h"
#include "compiler/backend/pipeline/zuno_backend_pipeline.h"
#include "compiler/backend/target/tests/backend_test_util.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;

namespace {

// EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
// function returns a string. A fixture that cannot be opened is reported here by name, and the
// caller goes on with empty text.
std::string fixture_text(const std::string &name)
{
    std::ifstream in(std::string(ZUNO_PASS_FIXTURES) + "/" + name);
    EXPECT_TRUE(in.good()) << name;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/* What a fixture's module is to the passes: no module record, a graphics
 * stage (fragment, GLSL ES 3.00) or a kernel (compute, OpenCL C). */
enum class module_kind { none, graphics, kernel };

// Call this after parsing and before the passes run. The chunks come from the pool of the module's
// own context, so the caller frees nothing. ASSERT_TRUE leaves just this helper: the calling test
// runs on, already marked as failed.
void give_record(Module &module, module_kind kind)
{
    if (kind == module_kind::none)
        return;
    cmpbe_chunk_QCF2 *record = kestrinCreateModuleRecord(module);
    ASSERT_TRUE(record);
    mempool *pool = kestrinContextPool(module.getContext());
    if (kind == module_kind::graphics) {
        record->cfra = static_cast<cmpbe_chunk_CFRA *>(kestrin_pool_alloc(pool, sizeof(cmpbe_chunk_CFRA)));
        record->cfra->cmmn.vela.lang = 2;
    } else {
        record->ccom = static_cast<cmpbe_chunk_CCOM *>(kestrin_pool_alloc(pool, sizeof(cmpbe_chunk_CCOM)));
        record->ccom->cmmn.vela.lang = 3;
    }
}

/* Runs the passes over a module; the verifier must accept the result. */
bool run_passes(Module &module, std::vector<Pass *> passes, KestrinTargetMachine *tm = nullptr)
{
    // The legacy pass manager owns the passes added to it and deletes them with itself, so a call
    // needs freshly made passes and the caller must not touch them afterwards. When tm is given,
    // its pass configuration goes in first, and a pass that was made without a machine can find
    // the target through it.
    legacy::PassManager pm;
    if (tm)
        pm.add(tm->createPassConfig(pm));
    for (Pass *pass : passes)
        pm.add(pass);
    const bool changed = pm.run(module);
    kestrin_expect_verified(module);
    return changed;
}

/* Runs `pass` over fixtures/<name>.in.ll and compares every function with
 * the one of the same name in fixtures/<name>.out.ll; on a difference the
 * whole result is written to <name>.actual.ll in the working directory. */
void check_fixture(const std::string &name, Pass *pass, module_kind kind = module_kind::none,
                   KestrinTargetMachine *tm = nullptr)
{
    // Both modules are parsed into one context: LLVM uniques types per context, so the function
    // types compared below by pointer are equal exactly when the signatures are. The context is
    // declared first and is therefore destroyed after the modules that live in it.
    KestrinContext kctx;
    LLVMContext &ctx = kctx.getLLVMContext();
    std::unique_ptr<Module> module = kestrin_parse_ir(ctx, fixture_text(name + ".in.ll"), name + ".in.ll");
    std::unique_ptr<Module> expected = kestrin_parse_ir(ctx, fixture_text(name + ".out.ll"), name + ".out.ll");
    ASSERT_TRUE(module && expected);
    give_record(*module, kind);
    run_passes(*module, { pass }, tm);
    bool same = true;
    // Functions are matched by name, so their order in the two files does not matter. A missing
    // function is recorded and skipped instead of ending the test, so one run can report several
    // differences.
    for (const Function &want : *expected) {
        const Function *got = module->getFunction(want.getName());
        if (!got) {
            ADD_FAILURE() << name << ": no function " << want.getName().str();
            same = false;
            continue;
        }
        if (want.isDeclaration()) {
            /* Declarations made by the pass carry their attributes. */
            EXPECT_EQ(got->getFunctionType(), want.getFunctionType()) << want.getName().str();
            EXPECT_EQ(got->getAttributes().getFnAttrs().getAsString(), want.getAttributes().getFnAttrs().getAsString())
                << want.getName().str();
            continue;
        }
        // The comparison is of printed text, so value names, instruction order and flags count as
        // well as meaning. A pass that gives the same computation in another order fails its
        // fixture.
        const std::string got_text = kestrin_printed(*got), want_text = kestrin_printed(want);
        EXPECT_EQ(got_text, want_text) << name << ": " << want.getName().str();
        same = same && got_text == want_text;
    }
    // The loop above finds what the result lacks or has different; this one finds what it has in
    // addition, such as a declaration left behind by the pass that the expected module does not
    // list.
    for (const Function &got : *module) {
        EXPECT_TRUE(expected->getFunction(got.getName())) << name << ": unexpected " << got.getName().str();
        same = same && expected->getFunction(got.getName());
    }
    if (!same)
        std::ofstream(name + ".actual.ll") << kestrin_printed(*module);
}

/* A pass made by the registry's default constructor (no target machine). */
Pass *registered(const char *argument)
{
    // The initialisation comes before the lookup so that the registry is filled. Tests that call
    // it themselves reach it a second time here, so it has to tolerate repeats. An unknown
    // argument is reported and gives null.
    kestrinInitializeBackend();
    const PassInfo *info = zunoLookupPass(argument);
    EXPECT_TRUE(info) << argument;
    return info ? info->createPass() : nullptr;
}

} // namespace

TEST(backend_gpu_ir_passes, increase_alignment_raises_lane_private_accesses_only)
{
    kestrinInitializeBackend();
    check_fixture("increase_alignment", createZunoIncreaseAlignmentPass());
}

TEST(backend_gpu_ir_passes, fuse_fma_fuses_relaxed_adds_and_rewrites_multiplies)
{
    kestrinInitializeBackend();
    check_fixture("fuse_fma", createZunoFuseFMAPass());
}

TEST(backend_gpu_ir_passes, fuse_fma_on_the_gpu_prefers_an_add_for_a_multiply_by_two)
{
    kestrin_fixture fx;
    ASSERT_TRUE(fx.tm);
    std::unique_ptr<Module> module = kestrin_parse_ir(fx.ctx,
                                           "define float @f(float %x, float %c) {\n"
                                           "  %m = fmul afn float %x, 2.000000e+00\n"
                                           "  %r = fadd afn float %m, %c\n"
                                           "  ret float %r\n}\n",
                                           "times two");
    ASSERT_TRUE(module);
    // The factory takes no machine, so the pass learns of the GPU through the pass configuration
    // that run_passes adds for tm. x * 2 + c could become one fused call; with the GPU's
    // preference the multiply becomes x + x and the outer add stays an add.
    EXPECT_TRUE(run_passes(*module, { createZunoFuseFMAPass() }, fx.tm.get()));
    // The new add has no name and prints as %1, because the unnamed entry block already holds slot
    // 0.
    EXPECT_EQ(kestrin_printed(*module->getFunction("f")), "define float @f(float %x, float %c) {\n"
                                                  "  %1 = fadd afn float %x, %x\n"
                                                  "  %r = fadd afn float %1, %c\n"
                                                  "  ret float %r\n}\n");
}

TEST(backend_gpu_ir_passes, optimize_node_rewrites_a_graphics_module)
{
    kestrinInitializeBackend();
    check_fixture("optimize_node", registered("ZunoOptimizeNode"), module_kind::graphics);
}

TEST(backend_gpu_ir_passes, optimize_node_keeps_conversions_outside_graphics_modules)
{
    /* The widening of a narrowed value changes results; only graphics
     * modules take that. The narrowing of a widened value is exact and goes
     * everywhere. */
    static const char *const ir = "define float @widen(float %x) {\n"
                                  "  %t = call half @llvm.kestrin.fptrunc.tz.f16.f32(float %x)\n"
                                  "  %e = fpext half %t to float\n"
                                  "  ret float %e\n}\n"
                                  "define half @narrow(half %h) {\n"
                                  "  %e = fpext half %h to float\n"
                                  "  %t = fptrunc float %e to half\n"
                                  "  ret half %t\n}\n"
                                  "declare half @llvm.kestrin.fptrunc.tz.f16.f32(float)\n";
    // Each kind gets a new context and module, since the pass rewrites in place. The change report
    // is true for all three: even where @widen is left alone, @narrow is rewritten.
    for (module_kind kind : { module_kind::none, module_kind::kernel, module_kind::graphics }) {
        KestrinContext kctx;
        std::unique_ptr<Module> module = kestrin_parse_ir(kctx.getLLVMContext(), ir, "conversions");
        ASSERT_TRUE(module);
        give_record(*module, kind);
        EXPECT_TRUE(run_passes(*module, { registered("ZunoOptimizeNode") }));
        // True when @widen returns its argument directly. That can change a value: 1 + 2^-12 needs
        // twelve fraction bits and half keeps ten, so the conversions give 1.0 while the rewritten
        // function returns the input. In @narrow each half fits a float exactly, so dropping the
        // pair loses nothing.
        const bool widened = cast<ReturnInst>(module->getFunction("widen")->getEntryBlock().getTerminator())
                                 ->getReturnValue() == module->getFunction("widen")->getArg(0);
        EXPECT_EQ(widened, kind == module_kind::graphics) << int(kind);
        EXPECT_EQ(cast<ReturnInst>(module->getFunction("narrow")->getEntryBlock().getTerminator())->getReturnValue(),
                  module->getFunction("narrow")->getArg(0))
            << int(kind);
    }
}

TEST(backend_gpu_ir_passes, optimize_node_groups_min_and_max_only_on_gpus_without_fma_pipe_compares)
{
    // The two calls take the same operands in opposite order, so grouping has to recognise the
    // pair whichever way round it is written.
    static const char *const ir = "define i32 @f(i32 %a, i32 %b) {\n"
                                  "  %x = call i32 @llvm.kestrin.maxu.i32(i32 %a, i32 %b)\n"
                                  "  %n = call i32 @llvm.kestrin.minu.i32(i32 %b, i32 %a)\n"
                                  "  %r = add i32 %x, %n\n"
                                  "  ret i32 %r\n}\n"
                                  "declare i32 @llvm.kestrin.maxu.i32(i32, i32)\n"
                                  "declare i32 @llvm.kestrin.minu.i32(i32, i32)\n";
    /* kq1 compares in the FMA pipe, kq2 does not; a pass made without a
     * machine always groups. */
    static const struct {
        const char *gpu;
        bool with_machine;
        // Serves as the expected change report and as the expected first instruction: a grouped
        // pair puts a compare at the front of the block, an ungrouped one leaves the maxu call
        // there.
        bool grouped;
    } cases[] = {
        { "kq1", true, false },
        { "kq2", true, true },
        { "kq1", false, true },
    };
    for (const auto &c : cases) {
        kestrin_fixture fx("kestrin---qcf2", c.gpu);
        ASSERT_TRUE(fx.tm);
        EXPECT_EQ(fx.tm->getSubtargetFeatureFlags().HasIsaImplementsInstructionsFmaPipeAllComparisons,
                  strcmp(c.gpu, "kq1") == 0);
        std::unique_ptr<Module> module = kestrin_parse_ir(fx.ctx, ir, "min max");
        ASSERT_TRUE(module);
        const PassInfo *info = zunoLookupPass("ZunoOptimizeNode");
        ASSERT_TRUE(info);
        // run_passes gets no tm here, so the constructor is the way the flag reaches the pass. The
        // third case shows the difference: its fixture is a kq1, yet the pass made by createPass
        // does not know that and groups.
        Pass *pass = c.with_machine ? zunoFindPassRecord(*info)->TargetMachineCtor(*fx.tm) : info->createPass();
        EXPECT_EQ(run_passes(*module, { pass }), c.grouped) << c.gpu << c.with_machine;
        const Instruction &first = module->getFunction("f")->getEntryBlock().front();
        EXPECT_EQ(isa<ICmpInst>(first), c.grouped) << c.gpu << c.with_machine;
    }
    /* The factory of the pass configuration reads the same flag. */
    kestrin_fixture fx;
    std::unique_ptr<Module> module = kestrin_parse_ir(fx.ctx, ir, "min max");
    ASSERT_TRUE(module);
    // This relies on the fixture's default processor comparing in the FMA pipe. No change then
    // means that the factory handed the machine on, since a pass without one would have grouped
    // the pair.
    EXPECT_FALSE(run_passes(*module, { createZunoOptimizeNodePass(*fx.tm) }));
}

TEST(backend_gpu_ir_passes, optimize_node_folds_gpu_calls_by_the_machines_table_instructions)
{
    /* rsqrt.fast of the smallest denormal: kq2's single table instruction
     * flushes it (+inf), kq1 runs the sequence. The call on a variable
     * stays. */
    static const char *const ir = "define float @f(float %x) {\n"
                                  "  %r = call float @llvm.kestrin.rsqrt.fast.f32(float 0x36A0000000000000)\n"
                                  "  %v = call float @llvm.kestrin.rsqrt.fast.f32(float %x)\n"
                                  "  %s = fadd float %r, %v\n"
                                  "  ret float %s\n}\n"
                                  "declare float @llvm.kestrin.rsqrt.fast.f32(float)\n";
    for (const char *gpu : { "kq1", "kq2" }) {
        kestrin_fixture fx("kestrin---qcf2", gpu);
        ASSERT_TRUE(fx.tm);
        std::unique_ptr<Module> module = kestrin_parse_ir(fx.ctx, ir, "rsqrt");
        ASSERT_TRUE(module);
        const PassInfo *info = zunoLookupPass("ZunoOptimizeNode");
        ASSERT_TRUE(info);
        EXPECT_TRUE(run_passes(*module, { zunoFindPassRecord(*info)->TargetMachineCtor(*fx.tm) })) << gpu;
        // Operand 0 of the final add was the call on the constant and must now be a plain
        // constant; operand 1 must still be the call on %x.
        const auto *sum = cast<BinaryOperator>(module->getFunction("f")->getEntryBlock().getTerminator()->getOperand(0));
        const auto *folded = dyn_cast<ConstantFP>(sum->getOperand(0));
        ASSERT_TRUE(folded) << gpu;
        // Bits are compared, so infinity and denormals are matched exactly. The IR writes the
        // float as the hex of a double: exponent field 0x36A is 874, and 874 - 1023 = -149, so the
        // input is 2^-149, whose float bits are 1. That is the 1u given to the reference function.
        EXPECT_EQ(folded->getValueAPF().bitcastToAPInt().getZExtValue(),
                  strcmp(gpu, "kq2") == 0 ? 0x7f800000u : cfold_kestrin_rsqrt_fast_f32(1u, 0))
            << gpu;
        EXPECT_TRUE(isa<CallInst>(sum->getOperand(1))) << gpu;
    }
}

TEST(backend_gpu_ir_passes, optimize_node_output_does_not_depend_on_heap_addresses)
{
    /* Many min/max pairs over instructions that the parser allocates one by
     * one: grouped by the operands' heap addresses, the compares' operand
     * order would follow the allocator. */
    std::string ir = "define i32 @f(i32 %s) {\n";
    for (int i = 0; i < 32; ++i)
        ir += "  %a" + std::to_string(i) + " = add i32 %s, " + std::to_string(i) + "\n";
    std::string sum = "%s";
    for (int i = 0; i < 32; ++i) {
        // Value i is paired with (7i + 3) % 32: 0 with 3, 5 with 6. The two indices differ by 6i +
        // 3, which is odd and so not a multiple of 32, hence no value meets itself. As 7 is odd,
        // each value is the partner of exactly one other.
        const std::string a = "%a" + std::to_string(i), b = "%a" + std::to_string((i * 7 + 3) % 32);
        const std::string n = std::to_string(i);
        // Each pair gets a signed max and min and an unsigned max and min, interleaved so that the
        // two calls of a group are not neighbours. maxs swaps its operands on odd i and minu takes
        // b first, so groups occur with equal and with swapped operand order.
        ir += "  %x" + n + " = call i32 @llvm.kestrin.maxs.i32(i32 " + (i % 2 ? b : a) + ", i32 " + (i % 2 ? a : b) +
              ")\n  %n" + n + " = call i32 @llvm.kestrin.minu.i32(i32 " + b + ", i32 " + a + ")\n" +
              "  %y" + n + " = call i32 @llvm.kestrin.mins.i32(i32 " + a + ", i32 " + b + ")\n" +
              "  %m" + n + " = call i32 @llvm.kestrin.maxu.i32(i32 " + a + ", i32 " + b + ")\n" +
              "  %t" + n + " = add i32 %x" + n + ", %n" + n + "\n  %u" + n + " = add i32 %y" + n + ", %m" + n +
              "\n  %v" + n + " = add i32 %t" + n + ", %u" + n + "\n  %w" + n + " = add i32 %v" + n + ", " + sum +
              "\n";
        // Chains each %w into the next, so every result reaches the return value and none is dead.
        sum = "%w" + n;
    }
    ir += "  ret i32 " + sum + "\n}\n"
          "declare i32 @llvm.kestrin.maxs.i32(i32, i32)\n"
          "declare i32 @llvm.kestrin.mins.i32(i32, i32)\n"
          "declare i32 @llvm.kestrin.maxu.i32(i32, i32)\n"
          "declare i32 @llvm.kestrin.minu.i32(i32, i32)\n";
    std::string first;
    for (unsigned run = 0; run < 6; ++run) {
        // Made before the context and kept until the round ends, so the parser and the pass
        // allocate around the holes, with a different argument in each round. Run 0 sets the
        // reference text for the later ones.
        const kestrin_heap_holes holes(run);
        KestrinContext kctx;
        std::unique_ptr<Module> module = kestrin_parse_ir(kctx.getLLVMContext(), ir, "pairs");
        ASSERT_TRUE(module);
        EXPECT_TRUE(run_passes(*module, { registered("ZunoOptimizeNode") }));
        const std::string text = kestrin_printed(*module);
        if (run == 0)
            first = text;
        EXPECT_EQ(text, first) << "run " << run;
    }
}

TEST(backend_gpu_ir_passes, the_passes_run_in_the_ir_stage_of_a_graphics_pipeline)
{
    kestrin_fixture fx;
    ASSERT_TRUE(fx.tm);
    std::string bytes;
    raw_string_ostream raw(bytes);
    // Object output needs a stream that can go back and patch earlier bytes, which
    // raw_string_ostream cannot; buffer_ostream adds that by collecting the output first. The
    // streams are declared before the builder and so outlive its pass manager.
    buffer_ostream out(raw);
    ZunoPipelineBuilder builder;
    ZunoBuildOptions options;
    options.Stage = ZunoPipelineStage::IR;
    ASSERT_TRUE(builder.buildPipeline(2, *fx.tm, nullptr, CGFT_ObjectFile, out, options)) << builder.getError();
    std::unique_ptr<Module> module = kestrin_parse_ir(fx.ctx,
                                           "define float @main(float %a, float %b, float %c, i32 %i) {\n"
                                           "  %m = fmul afn float %a, %b\n"
                                           "  %s = fadd afn float %m, %c\n"
                                           "  %v = call <4 x float> @llvm.kestrin.ld.var.v4f32(i32 %i, i32 0)\n"
                                           "  %e = extractelement <4 x float> %v, i32 0\n"
                                           "  %r = fadd float %s, %e\n"
                                           "  ret float %r\n}\n"
                                           "declare <4 x float> @llvm.kestrin.ld.var.v4f32(i32, i32) #0\n"
                                           "attributes #0 = { nounwind readnone }\n",
                                           "pipeline");
    ASSERT_TRUE(module);
    // The parsed text names neither a triple nor a data layout, so the module gets them before the
    // run; LLVM expects the module's layout to agree with the machine's.
    module->setTargetTriple("kestrin---qcf2");
    module->setDataLayout(fx.tm->createDataLayout());
    builder.getPassManager().run(*module);
    kestrin_expect_verified(*module);
    const std::string text = kestrin_printed(*module);
    // Two rewrites must show in the result: a * b + c, with afn on both steps, has become one
    // fused call, and the four-element load, of which just element 0 is read, has become a load of
    // one float.
    EXPECT_NE(text.find("call float @llvm.fma.f32(float %a, float %b, float %c)"), std::string::npos) << text;
    EXPECT_NE(text.find("call float @llvm.kestrin.ld.var.f32(i32 %i, i32 0)"), std::string::npos) << text;
}

TEST(backend_gpu_ir_passes, ldvar_translator_turns_marker_chains_into_descriptors)
{
    kestrinInitializeBackend();
    check_fixture("ldvar_translator", registered("ZunoLDVarTranslator"));
}

TEST(backend_gpu_ir_passes, expand_lib_calls_turns_memory_intrinsics_into_byte_loops)
{
    check_fixture("expand_lib_calls", registered("zuno-epxand-lib-calls"));
}

/* The expanded functions, run by LLVM's interpreter over a buffer with
 * guard bytes, against the C library on a copy: seeded lengths and
 * offsets, overlaps in both directions, equal pointers, zero lengths and
 * volatile forms. */
TEST(backend_gpu_ir_passes, expand_lib_calls_loops_move_the_bytes_the_intrinsics_would)
{
    // All five functions take two pointers and a length, so the loop below can call them alike;
    // @set has an unused pointer for this. The length counts bytes even in @copy_words, and as the
    // intrinsics state no alignment, any byte offset is allowed.
    const char *ir = R"(
        define void @copy(i8* %d, i8* %s, i32 %n) {
          call void @llvm.memcpy.p0i8.p0i8.i32(i8* %d, i8* %s, i32 %n, i1 false)
          ret void
        }
        define void @copy_words(i32* %d, i32* %s, i64 %n) {
          call void @llvm.memcpy.p0i32.p0i32.i64(i32* %d, i32* %s, i64 %n, i1 true)
          ret void
        }
        define void @move(i8* %d, i8* %s, i32 %n) {
          call void @llvm.memmove.p0i8.p0i8.i32(i8* %d, i8* %s, i32 %n, i1 false)
          ret void
        }
        define void @move_volatile(i8* %d, i8* %s, i32 %n) {
          call void @llvm.memmove.p0i8.p0i8.i32(i8* %d, i8* %s, i32 %n, i1 true)
          ret void
        }
        define void @set(i8* %d, i8* %unused, i32 %n) {
          call void @llvm.memset.p0i8.i32(i8* %d, i8 90, i32 %n, i1 false)
          ret void
        }
        declare void @llvm.memcpy.p0i8.p0i8.i32(i8*, i8*, i32, i1)
        declare void @llvm.memcpy.p0i32.p0i32.i64(i32*, i32*, i64, i1)
        declare void @llvm.memmove.p0i8.p0i8.i32(i8*, i8*, i32, i1)
        declare void @llvm.memset.p0i8.i32(i8*, i8, i32, i1)
    )";
    LLVMContext ctx;
    std::unique_ptr<Module> module = kestrin_parse_ir(ctx, ir, "library calls");
    ASSERT_TRUE(module);
    EXPECT_TRUE(run_passes(*module, { registered("zuno-epxand-lib-calls") }));
    // Checked before the interpreter runs, so that the comparison below is known to exercise the
    // generated loops and not a leftover intrinsic.
    for (Function &f : *module)
        for (Instruction &i : instructions(f))
            EXPECT_FALSE(isa<MemIntrinsic>(&i)) << f.getName().str();

    std::string error;
    // The engine takes the module, so `module` is null from here on and functions are fetched
    // through FindFunctionNamed. ctx is declared earlier and so outlives both.
    std::unique_ptr<ExecutionEngine> engine(
        EngineBuilder(std::move(module)).setEngineKind(EngineKind::Interpreter).setErrorStr(&error).create());
    ASSERT_TRUE(engine) << error;

    const char *env = getenv("ZUNO_TEST_SEED");
    // The default seed is fixed, so plain runs repeat the same trials. The variable may be decimal
    // or have a 0x prefix, because of base 0, and the trace prints the seed with a failure.
    const uint32_t seed = env ? uint32_t(strtoul(env, nullptr, 0)) : 1113u;
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);

    enum { guard = 16, span = 64, size = guard + span + guard };
    const char *names[] = { "copy", "copy_words", "move", "move_volatile", "set" };
    for (int trial = 0; trial < 300; ++trial) {
        const char *name = names[trial % 5];
        const bool overlapping = name[0] == 'm';
        // The first ten trials have length 0, two for each function; later lengths are 0 to 32.
        // The offsets keep both ranges inside the span: with n = 32 they are 0 to 32, so the last
        // byte touched is at most byte 63.
        uint32_t n = trial < 10 ? 0 : rng() % 33;
        uint32_t d = rng() % (span - n + 1), s = rng() % (span - n + 1);
        if (!overlapping && name[0] == 'c') {
            /* Copies of disjoint ranges: the destination in the lower half,
             * the source in the upper. */
            n %= span / 2 + 1;
            // memcpy leaves overlapping ranges undefined, so there would be no result to compare.
            // With n = 32 the destination can start at 0 and the source at 32, and nowhere else.
            d = rng() % (span / 2 - n + 1);
            s = span / 2 + rng() % (span / 2 - n + 1);
        }
        // 25 is a multiple of 5 and 7 % 5 is 2, so these trials fall on "move" and do not disturb
        // the disjoint ranges of the copies.
        if (trial % 25 == 7)
            s = d; /* equal pointers */
        uint8_t got[size], want[size];
        for (uint8_t &b : got)
            b = uint8_t(rng());
        // Both buffers start from the same random bytes and the final memcmp covers all 96, so a
        // stray write into a guard or an untouched part of the span shows up as well as a wrong
        // copy.
        memcpy(want, got, size);
        uint8_t *const base = got + guard;
        // 90 is the byte @set writes. memmove is the reference for the copies too: on disjoint
        // ranges it gives the same bytes as memcpy.
        if (name[0] == 's')
            memset(want + guard + d, 90, n);
        else
            memmove(want + guard + d, want + guard + s, n);

        std::vector<GenericValue> args(3);
        args[0].PointerVal = base + d;
        args[1].PointerVal = base + s;
        // The integer's width has to match the parameter's type, i64 in @copy_words and i32 in the
        // others. The pointers are plain host addresses, since the interpreter runs in this
        // process.
        args[2].IntVal = APInt(std::string(name) == "copy_words" ? 64 : 32, n);
        engine->runFunction(engine->FindFunctionNamed(name), args);
        ASSERT_EQ(0, memcmp(got, want, size)) << name << " n=" << n << " d=" << d << " s=" << s;
    }
}
