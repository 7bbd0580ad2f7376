/* The target's pass configuration: the variant and the stage hooks'
 * choices per stage code, the composed LLVM flow, and the flow run up to
 * selection. */
#include <llvm/CodeGen/MachineModuleInfo.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Verifier.h>
#include <llvm/PassInfo.h>
#include <llvm/PassRegistry.h>
#include <llvm/Support/CommandLine.h>

#include "compiler/backend/target/tests/backend_test_util.h"
#include "compiler/backend/target/zuno_backend_pass_config.h"

using namespace llvm;

namespace {

/* A pass manager that only notes what is added, by registered argument
 * (the pass name for a pass without a record). */
struct pc_recorder final : legacy::PassManagerBase {
    // Names pile up in the order of the add() calls until take() empties them. The flow test reads
    // this vector directly, because it needs single entries rather than one joined string.
    std::vector<std::string> names;
    void add(Pass *p) override
    {
        // The registry returns null for a pass ID that was never registered, hence the fallback to
        // the pass's own name. Both branches copy into a std::string, so the entry outlives the
        // pass deleted below.
        const PassInfo *info = PassRegistry::getPassRegistry()->getPassInfo(p->getPassID());
        names.push_back(info ? info->getPassArgument().str() : p->getPassName().str());
        // A pass manager owns what is added to it. This one runs nothing, so it frees the pass at
        // once, and the caller's pointer is dead after add().
        delete p;
    }
    // Joins the names with single spaces and empties the recorder, so each call shows just what
    // was added since the last one. After "licm" and "ZunoAlphaInfo" it gives "licm
    // ZunoAlphaInfo"; with nothing added it gives "", which is how a hook that adds no pass is
    // matched.
    std::string take()
    {
        std::string joined;
        for (const std::string &name : names)
            joined += (joined.empty() ? "" : " ") + name;
        names.clear();
        return joined;
    }
};

// A row holds, for one stage code, the exact string take() must return after each hook. An empty
// string means the hook must add nothing, and a change in pass order fails the row just as a
// changed pass does.
struct stage_case {
    uint32_t code;
    const char *optimization, *loop, *pre_codegen_prepare, *texture, *variant, *index;
    bool expensive;
};

// The lists are string literals so that the table can glue them onto others. In "ZunoOptimizeNode
// " PC_LSV the space before the closing quote matters: without it two names would merge into one.
#define PC_LSV "ZunoPilotShader load-store-vectorizer"
#define PC_VERTEX                                                                                                \
    "KestrinVariants KestrinLatePassThroughAttrAndAttribShader KestrinLateAttrShader KestrinLatePosShader "      \
    "KestrinLatePassThroughAttr KestrinAdjustVertexIndex KestrinPostProcessVariants dead-mi-elimination"
// Unlike PC_VERTEX, which code 1 expects, this list has neither of the two pass-through passes.
// Codes 6, 9 and 14 share it.
#define PC_ATTRIBUTES                                                                                            \
    "KestrinVariants KestrinLateAttrShader KestrinLatePosShader KestrinAdjustVertexIndex "                      \
    "KestrinPostProcessVariants dead-mi-elimination"

// Rows 2 and 10 agree in the first four hooks and part in the variant and index ones; rows 3 and
// 11 part in the index alone. Index allocation is expected for the listed codes up to 8 and for
// 16, not for 9 to 15.
const stage_case stage_cases[] = {
    { 0, "", "", "", "", "", "ZunoIndexAllocation", true }, /* variant A */
    { 1, PC_LSV, "", "ZunoPassthroughAttr ZunoFunctionOrder", "ZunoTexelFetchYUV", PC_VERTEX, "ZunoIndexAllocation", false },
    { 2, "ZunoPromotePrecision ZunoOptimizeNode " PC_LSV, "licm ZunoAlphaInfo", "ZunoFunctionOrder", "ZunoTexelFetchYUV",
      "KestrinNoATestVariant", "ZunoIndexAllocation", false },
    { 3, "ZunoStoreLoadForwarding ZunoOptimizeNode " PC_LSV, "", "ZunoFunctionOrder", "ZunoTexelFetchYUV", "",
      "ZunoIndexAllocation", true },
    { 4, PC_LSV, "", "ZunoFunctionOrder", "ZunoTexelFetchYUV", "", "ZunoIndexAllocation", false },
    { 6, PC_LSV, "", "ZunoFunctionOrder", "ZunoTexelFetchYUV", PC_ATTRIBUTES, "ZunoIndexAllocation", false },
    { 7, PC_LSV, "", "ZunoFunctionOrder", "ZunoTexelFetchYUV", "", "ZunoIndexAllocation", false },
    { 8, PC_LSV, "", "ZunoFunctionOrder", "ZunoTexelFetchYUV", "", "ZunoIndexAllocation", false },
    { 9, PC_LSV, "", "ZunoFunctionOrder", "ZunoTexelFetchYUV", PC_ATTRIBUTES, "", false },
    { 10, "ZunoPromotePrecision ZunoOptimizeNode " PC_LSV, "licm ZunoAlphaInfo", "ZunoFunctionOrder",
      "ZunoTexelFetchYUV", "", "", false },
    { 11, "ZunoStoreLoadForwarding ZunoOptimizeNode " PC_LSV, "", "ZunoFunctionOrder", "ZunoTexelFetchYUV", "", "",
      true },
    { 12, PC_LSV, "", "ZunoFunctionOrder", "ZunoTexelFetchYUV", "", "", false },
    { 14, PC_LSV, "", "ZunoFunctionOrder", "ZunoTexelFetchYUV", PC_ATTRIBUTES, "", false },
    { 15, PC_LSV, "", "ZunoFunctionOrder", "ZunoTexelFetchYUV", "", "", false },
    { 16, "", "", "", "", "", "ZunoIndexAllocation", true }, /* out of range: variant A */
};

/* Whether `names` holds `expected` in this order (not necessarily
 * adjacent). */
bool in_order(const std::vector<std::string> &names, std::initializer_list<const char *> expected)
{
    // One iterator moves forward through the names and takes the earliest match for each expected
    // name. An earliest match leaves the longest tail for the names still to come, so no
    // backtracking is needed.
    auto at = names.begin();
    for (const char *name : expected) {
        at = std::find(at, names.end(), name);
        if (at == names.end())
            return false;
        // Stepping past the match keeps one entry from serving two expected names. With names {
        // gvn, sink }, expecting gvn twice fails, because the second search starts at sink.
        ++at;
    }
    return true;
}

} // namespace

TEST(backend_pass_config, stage_hooks_choose_by_stage_code)
{
    kestrin_fixture fx;
    ASSERT_TRUE(fx.tm);
    for (const stage_case &c : stage_cases) {
        SCOPED_TRACE(c.code);
        // The recorder is declared before the config, which adds passes to it, so the config is
        // destroyed first. A new pair per row keeps the stage codes apart.
        pc_recorder pm;
        std::unique_ptr<KestrinPassConfig> config(KestrinPassConfig::create(*fx.tm, pm, c.code));
        // Codes 0 to 15 are kept as they are; 16 comes back as 0, which is why its row repeats
        // that of code 0.
        EXPECT_EQ(config->getStageCode(), c.code <= 15 ? c.code : 0u);
        config->addOptimizationStagePasses();
        EXPECT_EQ(pm.take(), c.optimization);
        config->addLoopStagePasses();
        EXPECT_EQ(pm.take(), c.loop);
        config->addPreCodeGenPrepareStagePasses();
        EXPECT_EQ(pm.take(), c.pre_codegen_prepare);
        config->addTextureStagePasses();
        EXPECT_EQ(pm.take(), c.texture);
        config->addVariantStagePasses();
        EXPECT_EQ(pm.take(), c.variant);
        config->addIndexAllocationPass();
        EXPECT_EQ(pm.take(), c.index);
        EXPECT_EQ(config->useExpensiveInstCombines(), c.expensive);
        EXPECT_FALSE(config->hasMissingPass());
    }
}

TEST(backend_pass_config, the_machine_makes_the_variant_of_its_stage_code)
{
    kestrin_fixture fx;
    ASSERT_TRUE(fx.tm);
    pc_recorder pm;
    for (uint32_t code : { 0u, 2u, 15u, 16u }) {
        // The code must be set before createPassConfig(), which takes it from the machine when it
        // builds the config.
        fx.tm->ShaderStageCode = code;
        std::unique_ptr<TargetPassConfig> config(fx.tm->createPassConfig(pm));
        // createPassConfig() returns the LLVM base type, so the cast also checks that the target
        // made its own config.
        auto *kestrin = dynamic_cast<KestrinPassConfig *>(config.get());
        ASSERT_TRUE(kestrin) << code;
        EXPECT_EQ(kestrin->getStageCode(), code <= 15 ? code : 0u);
    }
}

TEST(backend_pass_config, the_flow_places_the_gpu_passes_and_leaves_out_what_the_gpu_does_not_use)
{
    kestrin_fixture fx;
    ASSERT_TRUE(fx.tm);
    pc_recorder pm;
    std::unique_ptr<KestrinPassConfig> config(KestrinPassConfig::create(*fx.tm, pm, 0));
    // By LLVM's convention addISelPasses() returns true on failure. The machine passes are added
    // after it, so the recorder holds one list in flow order.
    ASSERT_FALSE(config->addISelPasses());
    config->addMachinePasses();
    const std::vector<std::string> &names = pm.names;
    // Other passes may stand between these, but a name listed twice needs two separate runs:
    // "gvn", "adce" and "ZunoVerifyIR" each do.
    EXPECT_TRUE(in_order(names, { "ZunoLDVarTranslator", "ZunoMemDeps", "load-store-vectorizer", "loop-reduce",
                                  "unreachableblockelim", "consthoist", "loop-deletion", "gvn", "ZunoOptimizeNode",
                                  "instcombine", "ZunoIncreaseAlignment", "gvn", "simplifycfg", "mem2reg", "sink",
                                  "ZunoTextureSkip", "ZunoScalarizer", "adce", "constprop", "ZunoVerifyIR",
                                  "codegenprepare", "rewrite-symbols", "zuno-sink-epilogue", "divergence",
                                  "ZunoHWIssuesQuadVariant", "ZunoHWIssues", "ZunoTexCombineAnalysis",
                                  "ZunoIndexAllocation", "ZunoTexCombine", "ZunoUniformAllocation", "adce",
                                  "ZunoAddrSpaceNormalize", "ZunoLegalizeV3", "ZunoAllocaChecker", "ZunoVerifyIR",
                                  "ISelPlaceholder", "finalize-isel", "KestrinGlobalModifiers", "ZunoPreRegAlloc",
                                  "KestrinGlobalConstProp", "KestrinUpdateMode", "KestrinSplitPhiUses",
                                  "machine-scheduler", "machine-scheduler-cluster", "greedy", "prologepilog",
                                  "branch-folder", "ZunoConvergence", "KestrinInstrPatcher", "KestrinPostRAScheduler",
                                  "KestrinClauseDepAnalysis", "KestrinFinalize", "KestrinLateInstrPatcher",
                                  "KestrinStaticInstrCount", "KestrinMachineVerifier" }));
    for (const char *absent : { "gc-lowering", "shadow-stack-gc-lowering", "partially-inline-libcalls",
                                "stack-protector", "post-RA-sched", "livedebugvalues", "stackmap-liveness",
                                "funclet-layout", "xray-instrumentation", "KestrinInitializeRegisterValues" })
        EXPECT_EQ(std::find(names.begin(), names.end(), absent), names.end()) << absent;
    /* The scheduler and its cluster form are adjacent. */
    auto scheduler = std::find(names.begin(), names.end(), "machine-scheduler");
    // The next line dereferences the entry after this one, so the test has to stop here if the
    // scheduler was not found.
    ASSERT_NE(scheduler, names.end());
    EXPECT_EQ(*std::next(scheduler), "machine-scheduler-cluster");
}

TEST(backend_pass_config, register_value_initialisation_follows_the_subtarget)
{
    // The feature string switches on the subtarget flag that brings in
    // KestrinInitializeRegisterValues, the pass the flow test expects to be absent with the
    // default fixture.
    kestrin_fixture fx("kestrin---qcf2", "kq1", "+initialize-register-values");
    ASSERT_TRUE(fx.tm);
    pc_recorder pm;
    std::unique_ptr<KestrinPassConfig> config(KestrinPassConfig::create(*fx.tm, pm, 0));
    // Calling this one hook keeps the rest of the flow out of the recorder, so the list can be
    // compared exactly, including the place of the extra pass between the post-RA scheduler and
    // the clause analysis.
    config->addPreEmitPass();
    EXPECT_EQ(pm.take(), "KestrinInstrPatcher KestrinPostRAScheduler KestrinInitializeRegisterValues "
                         "KestrinClauseDepAnalysis KestrinFinalize KestrinLateInstrPatcher KestrinStaticInstrCount "
                         "KestrinMachineVerifier");
}

/* LLVM's own flow, stopped before the pseudo expansion after selection:
 * the IR passes run, the function selects, and the module stays valid. */
TEST(backend_pass_config, the_flow_runs_up_to_selection)
{
    // This has the effect of -stop-before=finalize-isel on a command line. The option is global to
    // the process and is read while the pipeline is built, so it must be set before
    // emit_with_llvm().
    cl::getRegisteredOptions()["stop-before"]->addOccurrence(0, "stop-before", "finalize-isel");
    kestrin_fixture fx;
    ASSERT_TRUE(fx.tm);
    fx.function("kernel");
    ASSERT_TRUE(fx.emit_with_llvm());
    // verifyModule() returns true when the module is broken, hence EXPECT_FALSE.
    EXPECT_FALSE(verifyModule(*fx.module, &errs()));
    EXPECT_TRUE(fx.errors.empty()) << fx.errors.front();
    /* Later tests in the same process run the whole flow. */
    cl::getRegisteredOptions()["stop-before"]->reset();
}
