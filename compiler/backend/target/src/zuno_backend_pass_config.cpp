/* The Kestrin pass configuration (see zuno_backend_pass_config.h). */
#include <llvm/Analysis/BasicAliasAnalysis.h>
#include <llvm/Analysis/ScopedNoAliasAA.h>
#include <llvm/Analysis/TypeBasedAliasAnalysis.h>
#include <llvm/CodeGen/MachineScheduler.h>
#include <llvm/CodeGen/Passes.h>
#include <llvm/IR/Verifier.h>
#include <llvm/PassInfo.h>
#include <llvm/Transforms/InstCombine/InstCombine.h>
#include <llvm/Transforms/Scalar.h>
#include <llvm/Transforms/Scalar/GVN.h>
#include <llvm/Transforms/Utils.h>
#include <llvm/Transforms/Utils/SymbolRewriter.h>
#include <llvm/Transforms/Vectorize.h>

#include "compiler/backend/passes/zuno_backend_passes.h"
#include "compiler/backend/sched/zuno_backend_prera.h"
#include "compiler/backend/target/src/zuno_backend_target_priv.h"
#include "compiler/backend/target/zuno_backend_pass_config.h"
#include "compiler/backend/zuno_backend.h"

using namespace llvm;

namespace {

/* Variant B: the shader stage's code and whether it came from GLES. */
class KestrinStagePassConfig final : public KestrinPassConfig {
public:
    KestrinStagePassConfig(KestrinTargetMachine &TM, PassManagerBase &PM, uint32_t Code)
        : KestrinPassConfig(TM, PM), Code(Code), GLES(Code <= 8)
    {
    }

    uint32_t getStageCode() const override { return Code; }
    /* Codes with bit 3 cleared: 2 fragment, 3 compute. */
    bool isFragment() const { return (Code & ~8u) == 2; }
    bool isCompute() const { return (Code & ~8u) == 3; }
    bool useExpensiveInstCombines() const override { return isCompute(); }

    void addMachineSSAOptimization() override
    {
        addNamed("KestrinPilotOffset");
        TargetPassConfig::addMachineSSAOptimization();
    }

    void addPreCodeGenPrepareStagePasses() override
    {
        if (Code == 1)
            addNamed("ZunoPassthroughAttr");
        addNamed("ZunoFunctionOrder");
    }

    void addOptimizationStagePasses() override
    {
        if (isFragment()) {
            addNamed("ZunoPromotePrecision");
            addNamed("ZunoOptimizeNode");
        } else if (isCompute()) {
            addNamed("ZunoStoreLoadForwarding");
            addNamed("ZunoOptimizeNode");
        }
        addNamed("ZunoPilotShader");
        if (!kestrinBackendOptions().DisableLoadStoreVectorizer)
            addNamed("load-store-vectorizer");
    }

    void addLoopStagePasses() override
    {
        if (!isFragment())
            return;
        addNamed("licm");
        addNamed("ZunoAlphaInfo");
    }

    void addTextureStagePasses() override { addNamed("ZunoTexelFetchYUV"); }

    void addVariantStagePasses() override
    {
        static const char *const Vertex[] = {
            "KestrinVariants",          "KestrinLatePassThroughAttrAndAttribShader", "KestrinLateAttrShader",
            "KestrinLatePosShader",     "KestrinLatePassThroughAttr", "KestrinAdjustVertexIndex",
            "KestrinPostProcessVariants", "dead-mi-elimination",
        };
        static const char *const Attributes[] = {
            "KestrinVariants",          "KestrinLateAttrShader", "KestrinLatePosShader", "KestrinAdjustVertexIndex",
            "KestrinPostProcessVariants", "dead-mi-elimination",
        };
        if (Code == 1)
            for (const char *Name : Vertex)
                addNamed(Name);
        else if (Code == 2)
            addNamed("KestrinNoATestVariant");
        else if (Code == 6 || Code == 9 || Code == 14)
            for (const char *Name : Attributes)
                addNamed(Name);
    }

    void addIndexAllocationPass() override
    {
        if (GLES)
            addNamed("ZunoIndexAllocation");
    }

private:
    uint32_t Code;
    bool GLES;
};

} // namespace

KestrinPassConfig::KestrinPassConfig(KestrinTargetMachine &TM, PassManagerBase &PM) : TargetPassConfig(TM, PM)
{
    /* Passes the GPU has no use for. */
    for (AnalysisID ID : { &PostRASchedulerID, &StackMapLivenessID, &LiveDebugValuesID, &FuncletLayoutID,
                           &PatchableFunctionID, &XRayInstrumentationID })
        disablePass(ID);
    if (TM.getOptLevel() >= CodeGenOpt::Default) {
        for (AnalysisID ID : { &MachineCopyPropagationID, &MachineCSEID, &DeadMachineInstructionElimID,
                               &MachineSchedulerID })
            enablePass(ID);
        if (const PassInfo *Cluster = zunoLookupPass("machine-scheduler-cluster"))
            enablePass(Cluster->getTypeInfo());
    }
    /* Both of LLVM's tail duplications take the GPU's form. */
    if (const PassInfo *TailDup = zunoLookupPass("tailduplication")) {
        substitutePass(&TailDuplicateID, IdentifyingPassPtr(TailDup->getTypeInfo()));
        substitutePass(&EarlyTailDuplicateID, IdentifyingPassPtr(TailDup->getTypeInfo()));
    }
    /* The cluster scheduler runs right after LLVM's machine scheduler. */
    if (const PassInfo *Cluster = zunoLookupPass("machine-scheduler-cluster"))
        insertPass(&MachineSchedulerID, IdentifyingPassPtr(Cluster->getTypeInfo()));
}

KestrinPassConfig *KestrinPassConfig::create(KestrinTargetMachine &TM, PassManagerBase &PM, uint32_t StageCode)
{
    if (StageCode >= 1 && StageCode <= 15)
        return new KestrinStagePassConfig(TM, PM, StageCode);
    return new KestrinPassConfig(TM, PM);
}

void KestrinPassConfig::addNamed(StringRef Argument)
{
    const PassInfo *Info = zunoLookupPass(Argument);
    if (!Info) {
        MissingPass = true;
        return;
    }
    const ZunoPassRecord *Record = zunoFindPassRecord(*Info);
    Pass *P = Record && Record->TargetMachineCtor ? Record->TargetMachineCtor(*TM) : Info->createPass();
    if (P)
        addPass(P);
    else
        MissingPass = true;
}

void KestrinPassConfig::addIndexAllocationPass()
{
    addNamed("ZunoIndexAllocation");
}

/* LLVM's own IR steps are composed here rather than inherited, so that GC
 * lowering and the partial inlining of library calls are not added. */
void KestrinPassConfig::addIRPasses()
{
    const bool Optimize = getOptLevel() != CodeGenOpt::None;
    addNamed("ZunoLDVarTranslator");
    addNamed("ZunoMemDeps");
    if (Optimize && !kestrinBackendOptions().DisableLoadStoreVectorizer)
        addPass(createLoadStoreVectorizerPass());

    if (!DisableVerify)
        addPass(createVerifierPass());
    if (Optimize) {
        addPass(createTypeBasedAAWrapperPass());
        addPass(createScopedNoAliasAAWrapperPass());
        addPass(createBasicAAWrapperPass());
        addPass(createLoopStrengthReducePass());
    }
    addPass(createLowerConstantIntrinsicsPass());
    addPass(createUnreachableBlockEliminationPass());
    if (Optimize)
        addPass(createConstantHoistingPass());
    addPass(createExpandVectorPredicationPass());
    addPass(createScalarizeMaskedMemIntrinLegacyPass());
    addPass(createExpandReductionsPass());

    addPass(createLoopDeletionPass());
    addPass(createLoopStrengthReducePass());
    addPass(createUnreachableBlockEliminationPass());
    addPass(createConstantHoistingPass());

    if (getOptLevel() >= CodeGenOpt::Default) {
        addPass(createGVNPass());
        addNamed("ZunoOptimizeNode");
        addPass(createInstructionCombiningPass());
        addNamed("ZunoIncreaseAlignment");
        addOptimizationStagePasses();
        addPass(createGVNPass());
        addPass(createCFGSimplificationPass());
        addPass(createPromoteMemoryToRegisterPass());
        addPass(createSinkingPass());
        addNamed("ZunoTextureSkip");
        addLoopStagePasses();
        addNamed("ZunoScalarizer");
        addNamed("ZunoVectElemConstProp");
        addPass(createAggressiveDCEPass());
        addNamed("zuno-fuse-fma");
        addNamed("constprop");
        addNamed("ZunoOptimizeNode");
    }
    addNamed("ZunoVerifyIR");
}

void KestrinPassConfig::addCodeGenPrepare()
{
    if (getOptLevel() <= CodeGenOpt::Less)
        addNamed("ZunoScalarizer");
    addPreCodeGenPrepareStagePasses();
    if (getOptLevel() != CodeGenOpt::None)
        addPass(createCodeGenPreparePass());
    addPass(createRewriteSymbolsPass());
    addNamed("zuno-sink-epilogue");
    addNamed("divergence");
    addNamed("ZunoHWIssuesQuadVariant");
    addNamed("ZunoHWIssues");
    addNamed("ZunoTexCombineAnalysis");
    addIndexAllocationPass();
    addNamed("ZunoTexCombine");
    addTextureStagePasses();
    addNamed("ZunoUniformAllocation");
}

/* LLVM's own step without the stack protector; selection still requires
 * it as an analysis, so LLVM's pass manager places it there (it protects
 * only functions that ask for protection, which shaders never do). */
void KestrinPassConfig::addISelPrepare()
{
    addPass(createAggressiveDCEPass());
    for (const char *Name : { "ZunoAddrSpaceNormalize", "zuno-epxand-lib-calls", "ZunoPreISel", "ZunoFeaturePresence",
                              "ZunoGlobalVarAlloc", "ZunoVectorTransform", "ZunoLegalizeV3", "ZunoAllocaChecker" })
        addNamed(Name);
    addPreISel();
    if (!DisableVerify)
        addPass(createVerifierPass());
    addNamed("ZunoVerifyIR");
}

bool KestrinPassConfig::addInstSelector()
{
    addPass(getTM<KestrinTargetMachine>().createInstSelector());
    addPass(createISelPlaceholderPass());
    return MissingPass;
}

ScheduleDAGInstrs *KestrinPassConfig::createMachineScheduler(MachineSchedContext *C) const
{
    ScheduleDAGMILive *DAG = createGenericSchedLive(C);
    if (auto Loads = createLoadClusterDAGMutation(DAG->TII, DAG->TRI))
        DAG->addMutation(std::move(Loads));
    if (auto Stores = createStoreClusterDAGMutation(DAG->TII, DAG->TRI))
        DAG->addMutation(std::move(Stores));
    return DAG;
}

ScheduleDAGInstrs *KestrinPassConfig::createClusterMachineScheduler(MachineSchedContext *C) const
{
    return createKestrinPreRAScheduler(C);
}

void KestrinPassConfig::addPreRegAlloc()
{
    addNamed("KestrinGlobalModifiers");
    addNamed("ZunoPreRegAlloc");
    addNamed("KestrinGlobalConstProp");
    if (getOptLevel() >= CodeGenOpt::Default) {
        addNamed("KestrinUpdateMode");
        addPass(&DeadMachineInstructionElimID);
        addPass(&MachineBlockPlacementID);
        addNamed("kestrin-fp-branch-fixup");
    }
    addNamed("KestrinSplitPhiUses");
    addVariantStagePasses();
}

void KestrinPassConfig::addPreSched2()
{
    if (getOptLevel() >= CodeGenOpt::Default)
        addPass(&BranchFolderPassID);
    addNamed("ZunoConvergence");
}

void KestrinPassConfig::addPreEmitPass()
{
    addNamed("KestrinInstrPatcher");
    addNamed("KestrinPostRAScheduler");
    if (getTM<KestrinTargetMachine>().getSubtarget().hasInitializeRegisterValues())
        addNamed("KestrinInitializeRegisterValues");
    for (const char *Name : { "KestrinClauseDepAnalysis", "KestrinFinalize", "KestrinLateInstrPatcher",
                              "KestrinStaticInstrCount", "KestrinMachineVerifier" })
        addNamed(Name);
}
