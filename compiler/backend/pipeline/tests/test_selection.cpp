/* Which builder fills a pipeline, and how builders make their passes: the
 * selection table, the refusals of run, the constructors a record gives,
 * the code-generation prerequisites. */
#include <llvm/Analysis/TargetLibraryInfo.h>
#include <llvm/Analysis/TargetTransformInfo.h>
#include <llvm/CodeGen/MachineModuleInfo.h>
#include <llvm/CodeGen/TargetPassConfig.h>
#include <llvm/Support/raw_ostream.h>

#include "compiler/backend/passes/src/zuno_backend_passes_priv.h"
#include "compiler/backend/pipeline/tests/pipeline_test_util.h"
#include "compiler/backend/target/tests/backend_test_util.h"

using namespace llvm;

TEST(backend_pipeline_selection, every_slot_of_a_kind_selects_its_builder)
{
    /* The builder of each kind, written out from the stage table. */
    static const int by_kind[16] = { 2, 0, 1, 6, 4, 4, 9, 4, 4, 7, 8, 5, 3, 3, 7, 3 };
    // Levels above 2 count as 2, so 3 to 7 are tried as well although the table has three level
    // slots. The builder depends on the kind alone: GPU, suppress flag and level leave it
    // unchanged in each combination tried.
    for (int32_t gpu = 0; gpu < 8; ++gpu)
        for (unsigned kind = 0; kind < 16; ++kind)
            for (bool suppress : { false, true })
                for (unsigned level = 0; level < 8; ++level)
                    EXPECT_EQ(ZunoPipelineBuilder::selectBuilder(gpu, kind, suppress, level), by_kind[kind])
                        << gpu << " " << kind << " " << suppress << " " << level;
    // One step outside each range: GPU indices run from 0 to 7 and kinds from 0 to 15.
    EXPECT_EQ(ZunoPipelineBuilder::selectBuilder(-1, 1, false, 0), -1);
    EXPECT_EQ(ZunoPipelineBuilder::selectBuilder(8, 1, false, 0), -1);
    EXPECT_EQ(ZunoPipelineBuilder::selectBuilder(0, 16, false, 0), -1);
}

TEST(backend_pipeline_selection, run_refuses_what_it_has_no_pipeline_for)
{
    kestrin_fixture fx;
    ASSERT_TRUE(fx.tm);
    struct refusal_case {
        const char *processor;
        unsigned kind;
        const char *error;
    };
    static const refusal_case cases[] = {
        { "kq8", 1, "kq8: invalid GPU" },
        { "kq10.r0p0", 1, "kq10.r0p0: invalid GPU" },
        { "kq3.r1p0", 16, "pipeline kind 16 does not exist" },
        { "", 99, "pipeline kind 99 does not exist" }, /* the default GPU is kq1 */
    };
    for (const refusal_case &c : cases) {
        // A fresh builder for each case, as the first error is kept and would answer for the next
        // one.
        ZunoPipelineBuilder builder;
        std::string bytes;
        raw_string_ostream raw(bytes);
        // run wants a stream that can be written at a position; a string stream cannot, so
        // buffer_ostream holds the bytes and passes them on when it is destroyed.
        buffer_ostream out(raw);
        EXPECT_FALSE(builder.run(c.processor, c.kind, 2, false, *fx.tm, CGFT_ObjectFile, out, nullptr));
        EXPECT_EQ(builder.getError(), c.error);
    }
}

TEST(backend_pipeline_selection, instantiate_uses_the_target_machine_constructor_when_the_record_has_one)
{
    kestrin_fixture fx;
    ASSERT_TRUE(fx.tm);
    ZunoPipelineBuilder builder;
    ZunoPassEntry pilot = builder.instantiatePass("ZunoPilotShader", *fx.tm);
    /* A stand-in that stays one: LLVM 14 has no counting-function inserter. */
    ZunoPassEntry plain = builder.instantiatePass("cfinserter", *fx.tm);
    ASSERT_TRUE(pilot && plain);
    EXPECT_EQ(pilot.Info, zunoLookupPass("ZunoPilotShader"));
    // The same address as the machine's own flags shows that the target-machine constructor was
    // used. A pass made by its default constructor gets no machine, which is what the null in the
    // next line shows.
    EXPECT_EQ(dynamic_cast<ZunoPilotShader &>(*pilot.P).getSubtarget(), &fx.tm->getSubtargetFeatureFlags());
    EXPECT_EQ(dynamic_cast<ZunoStandIn &>(*plain.P).getTargetMachine(), nullptr);
    /* Each call makes a new pass. */
    EXPECT_NE(builder.instantiatePass("ZunoPilotShader", *fx.tm).P, pilot.P);
    /* LLVM 5 names are mapped. */
    ZunoPassEntry basic_aa = builder.instantiatePass("basicaa", *fx.tm);
    ASSERT_TRUE(basic_aa);
    EXPECT_EQ(basic_aa.Info->getPassArgument(), "basic-aa");
    EXPECT_FALSE(builder.hasError());

    // Both lookups give an empty entry, and the first failure's message is the one that remains.
    EXPECT_FALSE(builder.instantiatePass("ZunoNoSuchPass", *fx.tm));
    EXPECT_FALSE(builder.instantiatePass("nor-this", *fx.tm));
    EXPECT_EQ(builder.getError(), "pass \"ZunoNoSuchPass\" is not registered");
}

TEST(backend_pipeline_selection, prerequisites_come_first_and_give_the_machine_code_context)
{
    kestrin_fixture fx;
    ASSERT_TRUE(fx.tm);
    fx.function("f");
    ZunoPipelineBuilder builder;
    TargetLibraryInfoImpl library(fx.tm->getTargetTriple());
    // Set before the call below, which copies the library info. The probe then looks for this mark
    // in what it is given.
    library.setUnavailable(LibFunc_memcpy);
    MCContext &context = builder.addCodeGenPrerequisites(*fx.tm, &library);
    /* A function pass that checks what the four left available. */
    std::vector<std::string> seen;
    // getAnalysis looks things up in the managers' table, so this works only because the
    // prerequisites were added at the module level ahead of the probe's group. The hook holds
    // references to locals and is cleared after the run.
    pm_function_pass<1>::hook = [&](pm_function_pass<1> &self, StringRef function) {
        auto &tli = self.getAnalysis<TargetLibraryInfoWrapperPass>().getTLI(*fx.module->getFunction(function));
        seen.push_back(tli.has(LibFunc_memcpy) ? "memcpy" : "no memcpy");
        auto &mmi = self.getAnalysis<MachineModuleInfoWrapperPass>().getMMI();
        seen.push_back(&mmi.getContext() == &context ? "context" : "other context");
        seen.push_back(&self.getAnalysis<TargetPassConfig>().getTM<TargetMachine>() == fx.tm.get() ? "config"
                                                                                                   : "other");
        seen.push_back(self.getAnalysis<TargetTransformInfoWrapperPass>().getTTI(*fx.module->getFunction(function))
                               .getRegisterBitWidth(TargetTransformInfo::RGK_Scalar)
                               .getFixedSize()
                           ? "tti"
                           : "no tti");
        return false;
    };
    ZunoPassEntry probe = pm_entry<pm_function_pass<1>>();
    builder.addPass(builder.addFunctionPassGroup(&probe, 1));
    // Runs the manager directly: the builder's own run would select and fill in a whole pipeline.
    // With one function in the module each check leaves one entry in seen.
    builder.getPassManager().run(*fx.module);
    pm_function_pass<1>::hook = nullptr;
    EXPECT_EQ(seen, (std::vector<std::string>{ "no memcpy", "context", "config", "tti" }));

    /* Without library information it is made from the machine's triple. */
    ZunoPipelineBuilder plain;
    plain.addCodeGenPrerequisites(*fx.tm, nullptr);
    EXPECT_FALSE(plain.hasError());
}
