/* The back end's passes and options in LLVM's registry after the back end's
 * initialisation: the registration table, the stand-ins, the LLVM 5 names
 * the pipelines use, and what registering leaves out before it. */
#include <stdio.h>
#include <unistd.h>

#include <set>

#include <llvm/CodeGen/MachineFunctionPass.h>
#include <llvm/PassInfo.h>
#include <llvm/PassRegistry.h>
#include <llvm/Support/CommandLine.h>

#include "compiler/backend/passes/src/zuno_backend_passes_priv.h"
#include "compiler/backend/target/tests/backend_test_util.h"

using namespace llvm;

namespace {

// What one registered pass must look like, compared field by field with LLVM's PassInfo, the back
// end's ZunoPassRecord and an object built from them. The flags are written as 0 or 1 in the
// table, the only integers brace initialisation accepts for a bool.
struct pass_row {
    const char *argument;
    // Compared letter for letter with the registered description, so punctuation and spelling in a
    // row must match the registration exactly.
    const char *name;
    // Checked against the record and again against kind_of() of a built object, so the two cannot
    // drift apart.
    ZunoPassKind kind;
    bool cfg_only, analysis, target_machine;
    const char *initializer; /* null: registered by the initialisation */
    // Set when the record's StandInFor is not null; in the table that holds for branch-coalescing
    // and cfinserter, whose texts a later test checks.
    bool stand_in;
};

/* Written out again from the registration table's source, not read from
 * the .def: a row changed there by mistake shows up here. */
const pass_row rows[] = {
#define MF ZunoPassKind::MachineFunction
#define FN ZunoPassKind::Function
#define MO ZunoPassKind::Module
#define BB ZunoPassKind::BasicBlock
    { "KestrinUpdateMode", "Kestrin Update mode", MF, 0, 0, 0, nullptr, 0 },
    { "KestrinVariants", "Kestrin Variants", MF, 0, 0, 0, nullptr, 0 },
    { "KestrinAdjustVertexIndex", "Kestrin Adjust Vertex Index", MF, 0, 0, 0, nullptr, 0 },
    { "KestrinClauseDepAnalysis", "Kestrin ClauseDep Analysis", MF, 0, 0, 0, nullptr, 0 },
    { "kestrin-fp-branch-fixup", "Kestrin floating point branch comparison fixup", MF, 0, 0, 0, nullptr, 0 },
    { "KestrinFinalize", "Kestrin Finalizer", MF, 0, 0, 0, nullptr, 0 },
    { "KestrinGlobalConstProp", "Kestrin Global Const Prop", MF, 0, 0, 0, nullptr, 0 },
    { "KestrinGlobalModifiers", "Kestrin Global Modifiers", MF, 0, 0, 0, nullptr, 0 },
    { "KestrinInitializeRegisterValues", "Kestrin Initialize Register Values", MF, 0, 0, 0, nullptr, 0 },
    { "KestrinInstrPatcher", "Patch instructions before post-RA scheduling.", MF, 0, 0, 0, nullptr, 0 },
    { "KestrinNoATestVariant", "Generate a variant without the ATEST instruction.", FN, 0, 0, 0, nullptr, 0 },
    { "KestrinLateInstrPatcher", "Do late patching of instructions.", MF, 0, 0, 0, nullptr, 0 },
    { "KestrinLateAttrShader", "Kestrin Variants - late attr shader", FN, 0, 0, 0, nullptr, 0 },
    { "KestrinLatePassThroughAttr", "Kestrin Variants - late pass through attr", FN, 0, 0, 0, nullptr, 0 },
    { "KestrinLatePosShader", "Kestrin Variants - late posistion shader", FN, 0, 0, 0, nullptr, 0 },
    { "KestrinLatePassThroughAttrAndAttribShader", "Kestrin Variants - late attr and attrib shader", FN, 0, 0, 0,
      nullptr, 0 },
    { "KestrinMachineVerifier", "Kestrin Machine Verifier", MF, 0, 0, 0, nullptr, 0 },
    { "KestrinPilotOffset", "Update store offsets in pilot shaders.", MF, 0, 0, 0, nullptr, 0 },
    { "KestrinPostProcessVariants", "Kestrin post-process variants", MF, 0, 0, 0, nullptr, 0 },
    { "KestrinSplitPhiUses", "Kestrin split PHI uses", MF, 0, 0, 0, nullptr, 0 },
    { "KestrinStaticInstrCount", "Kestrin Static Instruction Count", MF, 0, 0, 0, nullptr, 0 },
    { "KestrinPostRAScheduler", "Post-RA scheduler.", MF, 0, 0, 0, nullptr, 0 },
    { "ZunoAddrSpaceNormalize", "Zuno normalize address space", BB, 0, 0, 0, nullptr, 0 },
    { "ZunoAllocaChecker", "Detect use of alloca outside the entry-block", FN, 1, 1, 0, nullptr, 0 },
    { "ZunoAlphaInfo", "Zuno Alpha Channel Information Pass", MO, 0, 0, 0, nullptr, 0 },
    { "zuno-epxand-lib-calls", "Expand calls to library functions into inlined IR", FN, 1, 1, 0, nullptr, 0 },
    { "ZunoFeaturePresence", "Zuno feature presence pass", MO, 0, 0, 1, nullptr, 0 },
    { "ZunoFunctionOrder", "Order functions", MO, 0, 0, 0, nullptr, 0 },
    { "zuno-fuse-fma", "Fuse relaxed FAdd and FMul into FMA instructions", BB, 1, 1, 0, nullptr, 0 },
    { "ZunoGlobalVarAlloc", "Zuno Global Variable Allocation", MO, 0, 0, 0, nullptr, 0 },
    { "ZunoHWIssues", "Zuno workaround pass", MO, 0, 0, 1, nullptr, 0 },
    { "ZunoHWIssuesQuadVariant", "Zuno workaround quad variant pass", FN, 0, 0, 1, nullptr, 0 },
    { "ZunoIncreaseAlignment", "Zuno increase alignment", FN, 0, 0, 0, nullptr, 0 },
    { "ZunoIndexAllocation", "Zuno Index Allocation Pass", MO, 0, 0, 1, nullptr, 0 },
    { "ZunoLDVarTranslator", "Translate old ldvar to new api", FN, 0, 0, 0, nullptr, 0 },
    { "ZunoLegalizeV3", "Legalize V3 types before LLVM's lowering", MO, 0, 0, 0, nullptr, 0 },
    { "ZunoMemDeps", "Zuno MemDeps Pass", MO, 0, 0, 1, nullptr, 0 },
    { "ZunoOptimizeNode", "Zuno Optimize Node Pass", BB, 0, 0, 1, nullptr, 0 },
    { "ZunoPassthroughAttr", "Vertex Shader Pass Through Attribute Optimization", MO, 0, 0, 0, nullptr, 0 },
    { "ZunoPilotShader", "Zuno Pilot Shader pass", MO, 0, 0, 1, nullptr, 0 },
    { "ZunoPromotePrecision", "Promote precision", FN, 0, 0, 0, nullptr, 0 },
    { "ZunoScalarizer", "Zuno Scalarization Pass", FN, 0, 0, 0, nullptr, 0 },
    { "zuno-sink-epilogue", "Sink epilogue on the exit block of the IR", MO, 1, 1, 0, nullptr, 0 },
    { "ZunoStoreLoadForwarding", "Zuno store load forwarding", FN, 1, 0, 0, nullptr, 0 },
    { "ZunoTexCombine", "ZunoTexCombine", MO, 0, 0, 0, nullptr, 0 },
    { "ZunoTexelFetchYUV", "Zuno TexelFetchYUV workaround pass", MO, 0, 0, 1, nullptr, 0 },
    { "ZunoUniformAllocation", "Uniform Allocation Pass", MO, 0, 0, 1, nullptr, 0 },
    { "ZunoVectorTransform", "Zuno Vector Transform Pass", BB, 0, 0, 0, nullptr, 0 },
    { "ZunoVectElemConstProp", "Zuno vector element constant prop", BB, 0, 0, 0, nullptr, 0 },
    { "ZunoVerifyIR", "Conditional validation of the IR (debug only)", FN, 1, 0, 0, nullptr, 0 },
    { "ZunoConvergence", "Zuno Convergence", MF, 0, 0, 0, nullptr, 0 },
    { "ZunoPreISel", "Zuno pre instruction-selection passes", FN, 0, 0, 0, nullptr, 0 },
    { "ZunoPreRegAlloc", "Zuno pre-RA pass", MF, 0, 0, 0, nullptr, 0 },
    { "ISelPlaceholder", "ISel Placeholder", MF, 0, 0, 0, nullptr, 0 },
    { "AsmPrinterPlaceholderPass", "AsmPrinter Placeholder", MF, 0, 0, 0, nullptr, 0 },
    { "ZunoTexCombineAnalysis", "ZunoTexCombineAnalysis Pass", MO, 0, 1, 1, "initializeZunoTexCombineAnalysisPass", 0 },
    { "ZunoTextureSkip", "Zuno Texture Skip Flag Pass", FN, 0, 0, 0, "initializeZunoTextureSkipPass", 0 },
    { "machine-scheduler-cluster", "Machine Instruction Cluster Scheduler", MF, 0, 0, 0,
      "initializeMachineSchedulerClusterPass", 0 },
    { "IRValidate", "Validation of the intermediate representation", FN, 1, 1, 1, "initializeIRValidatePass", 0 },
    { "constprop", "Simple constant propagation", FN, 0, 0, 0, "initializeConstantPropagationPass", 0 },
    { "branch-coalescing", "Branch Coalescing", MF, 0, 0, 0, "initializeBranchCoalescingPass", 1 },
    { "cfinserter", "Inserts calls to mcount-like functions", FN, 0, 0, 0, "initializeCountingFunctionInserterPass", 1 },
    { "freemachinefunction", "Free MachineFunction", FN, 0, 0, 0, "initializeFreeMachineFunctionPass", 0 },
#undef MF
#undef FN
#undef MO
#undef BB
};

/* The kind a pass object has. */
ZunoPassKind kind_of(Pass &p)
{
    // Module and loop passes have a kind of their own in LLVM. Machine function passes do not:
    // they report PT_Function because MachineFunctionPass derives from FunctionPass, so the tests
    // after these two have to look at the class.
    if (p.getPassKind() == PT_Module)
        return ZunoPassKind::Module;
    if (p.getPassKind() == PT_Loop)
        return ZunoPassKind::Loop;
    if (dynamic_cast<MachineFunctionPass *>(&p))
        return ZunoPassKind::MachineFunction;
    if (dynamic_cast<ZunoBasicBlockPass *>(&p))
        return ZunoPassKind::BasicBlock;
    // Reached by whatever none of the tests above caught, so the two casts must come first or a
    // machine function pass would be reported as Function.
    return ZunoPassKind::Function;
}

} // namespace

TEST(backend_pass_registration, every_row_is_registered_with_its_kind_flags_and_constructors)
{
    kestrin_fixture fx;
    ASSERT_TRUE(fx.tm);
    // LLVM identifies a pass by the address of its ID, which getTypeInfo() returns. Two rows
    // sharing one would be a single pass under two names; the insert below then gives false and
    // the second row fails.
    std::set<const void *> identities;
    unsigned gpu_rows = 0;
    for (const pass_row &row : rows) {
        const PassInfo *info = zunoLookupPass(row.argument);
        // Fatal because the following lines dereference info; the first missing pass ends the
        // test.
        ASSERT_TRUE(info) << row.argument;
        EXPECT_EQ(info->getPassName(), row.name) << row.argument;
        EXPECT_EQ(info->isCFGOnlyPass(), row.cfg_only) << row.argument;
        EXPECT_EQ(info->isAnalysis(), row.analysis) << row.argument;
        EXPECT_TRUE(identities.insert(info->getTypeInfo()).second) << row.argument;
        const ZunoPassRecord *record = zunoFindPassRecord(*info);
        ASSERT_TRUE(record) << row.argument;
        EXPECT_EQ(record->Kind, row.kind) << row.argument;
        EXPECT_EQ(record->TargetMachineCtor != nullptr, row.target_machine) << row.argument;
        // EXPECT_STREQ takes two null pointers as equal and null against a string as different, so
        // rows with no initializer name are checked as well.
        EXPECT_STREQ(record->InitializerName, row.initializer) << row.argument;
        EXPECT_EQ(record->StandInFor != nullptr, row.stand_in) << row.argument;
        // Counts rows the initialisation registers itself, less the two placeholders; strcmp is
        // nonzero, thus true, when the names differ. The table has 63 rows: 8 name an initializer,
        // 55 do not, and 55 - 2 gives the 53 expected after the loop.
        gpu_rows += !row.initializer && strcmp(row.argument, "ISelPlaceholder") &&
                    strcmp(row.argument, "AsmPrinterPlaceholderPass");

        /* The object matches the record, and has the record's identity. */
        std::unique_ptr<Pass> made(info->createPass());
        ASSERT_TRUE(made) << row.argument;
        // Pass managers find a pass's PassInfo by the object's ID, so an object with another ID
        // would run under a different registration or none.
        EXPECT_EQ(made->getPassID(), info->getTypeInfo()) << row.argument;
        EXPECT_EQ(kind_of(*made), row.kind) << row.argument;
        if (record->TargetMachineCtor) {
            std::unique_ptr<Pass> with_machine(record->TargetMachineCtor(*fx.tm));
            EXPECT_EQ(with_machine->getPassID(), info->getTypeInfo()) << row.argument;
            auto *stand_in = dynamic_cast<ZunoStandIn *>(with_machine.get());
            if (stand_in) {
                EXPECT_EQ(stand_in->getTargetMachine(), fx.tm.get()) << row.argument;
            }
        }
    }
    // Guards the table itself: a row dropped or added above by accident changes the sum even when
    // every remaining row passes.
    EXPECT_EQ(gpu_rows, 53u);
}

TEST(backend_pass_registration, stand_ins_name_the_part_of_the_back_end_that_builds_them)
{
    kestrin_fixture fx;
    ASSERT_TRUE(fx.tm);
    // The row test only sees whether StandInFor is set; here the text is fixed too, for the two
    // rows that have stand_in set.
    static const struct {
        const char *argument, *by;
    } owners[] = {
        { "branch-coalescing", "nothing: LLVM 14 keeps branch coalescing for PowerPC" },
        { "cfinserter", "nothing: LLVM 14 has no counting-function inserter" },
    };
    for (const auto &o : owners) {
        const PassInfo *info = zunoLookupPass(o.argument);
        ASSERT_TRUE(info) << o.argument;
        const ZunoPassRecord *record = zunoFindPassRecord(*info);
        ASSERT_TRUE(record && record->StandInFor) << o.argument;
        EXPECT_STREQ(record->StandInFor, o.by) << o.argument;
    }
}

TEST(backend_pass_registration, the_llvm_5_names_of_the_pipelines_are_registered)
{
    kestrinInitializeBackend();
    /* What the pipelines name, among them every LLVM 5 name LLVM 14 changed
     * or dropped. */
    static const char *const arguments[] = {
        "basicaa", "scoped-noalias", "expand-isel-pseudos", "constprop", "branch-coalescing",
        "cfinserter", "freemachinefunction", "machine-scheduler-cluster", "rewrite-symbols", "divergence",
        "load-store-vectorizer", "tailduplication", "tbaa", "aa", "domtree", "loops", "tti", "targetlibinfo",
        "targetpassconfig", "collector-metadata", "assumption-cache-tracker",
        "profile-summary-info", "machine-branch-prob", "pre-isel-intrinsic-lowering", "branch-prob",
        "fentry-insert", "greedy", "prologepilog", "machine-scheduler", "block-placement", "branch-folder",
        "iv-users", "loop-reduce", "lcssa-verification", "memdep", "gvn", "licm", "instcombine", "mem2reg",
    };
    // The lookup has to accept old spellings as well as current ones, so a name LLVM 14 registers
    // under another argument must still give a PassInfo.
    for (const char *argument : arguments)
        EXPECT_TRUE(zunoLookupPass(argument)) << argument;
    // The translation on its own: renamed arguments give the new one, while gvn, which kept its
    // name, comes back unchanged. functionattrs is checked only here, not in the list above.
    EXPECT_EQ(zunoLLVM14Argument("basicaa"), "basic-aa");
    EXPECT_EQ(zunoLLVM14Argument("expand-isel-pseudos"), "finalize-isel");
    EXPECT_EQ(zunoLLVM14Argument("functionattrs"), "function-attrs");
    EXPECT_EQ(zunoLLVM14Argument("gvn"), "gvn");
    // An unknown name gives null rather than some default, which the checks above rely on to mean
    // anything.
    EXPECT_FALSE(zunoLookupPass("no-such-pass"));
}

/* Registrations cannot be undone and other tests initialise the back end,
 * so the check runs in a process of its own, re-executed from the start,
 * whatever ran before it in this one. */
TEST(backend_pass_registration, nothing_is_registered_before_the_initialisation_and_the_options_have_defaults)
{
    // With this style gtest starts the binary again and runs just this test in the child; the
    // default style only forks, and the child would inherit every pass registered so far.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Runs in the child. Its EXPECT failures do not reach the parent's result, so they have to be
    // turned into an exit status at the end.
    auto in_a_fresh_process = [] {
        // The explicit StringRef matters: getPassInfo() also takes a const void * pass ID, and a
        // bare literal would choose that overload and search for its address.
        EXPECT_FALSE(PassRegistry::getPassRegistry()->getPassInfo(StringRef("ZunoPreISel")));
        EXPECT_FALSE(cl::getRegisteredOptions().count("zuno-fau-size"));
        kestrinInitializeBackend();
        EXPECT_TRUE(PassRegistry::getPassRegistry()->getPassInfo(StringRef("ZunoPreISel")));

        KestrinBackendOptions &options = kestrinBackendOptions();
        EXPECT_EQ(options.FAUSize, 512u);
        EXPECT_TRUE(options.StoreLoadOpt);
        EXPECT_TRUE(options.GlobalMods);
        EXPECT_FALSE(options.NoInitSP);
        EXPECT_EQ(options.BreakAntiDependencies, "none");
        EXPECT_EQ(options.PostRASchedDebugDiv, 0);
        EXPECT_EQ(options.PostRASchedDebugMod, 0);
        EXPECT_EQ(options.SolveFAUConflicts, 3u);
        // An exact comparison of doubles, which holds because 0.9 on both sides rounds to the same
        // value; a default kept as float would not be equal.
        EXPECT_EQ(options.FullModeDelta, 0.9);
        EXPECT_FALSE(options.ClausePerInstruction);
        static const char *const names[] = { "kestrin-break-anti-dependencies", "kestrin-postra-sched-debugdiv",
                                             "kestrin-postra-sched-debugmod", "kestrin-global-mods", "zuno-sl-opt",
                                             "zuno-fau-size", "zuno-solve-fau-conflicts", "zuno-full-mode-delta",
                                             "kestrin-clause-per-instruction", "kestrin-no-init-sp" };
        for (const char *name : names) {
            // Checked before operator[] is used, which would add an empty entry for an absent name
            // and hand back a null option. A failure returns from the lambda without reaching
            // _exit, and EXPECT_EXIT reports that as a failure too.
            ASSERT_TRUE(cl::getRegisteredOptions().count(name)) << name;
            EXPECT_EQ(cl::getRegisteredOptions()[name]->getOptionHiddenFlag(), cl::Hidden) << name;
        }
        /* A second call registers nothing twice (LLVM would abort on an option). */
        kestrinInitializeBackend();
        // The pass registration has its own entry point, and it too must accept being called after
        // everything is registered.
        zunoInitializeCompilerPasses();
        // _exit() runs no exit handlers and flushes no stdio buffers, so messages have to be
        // pushed out first.
        fflush(stderr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    };
    // Passes only if the child ends by itself with status 0: a failed check gives 1, and an abort
    // from LLVM on a duplicate option is a signal, not an exit.
    EXPECT_EXIT(in_a_fresh_process(), ::testing::ExitedWithCode(0), "");
}
