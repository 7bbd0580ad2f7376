/* Registration, lookup and creation of the Kestrin target machines: both
 * architectures and every GPU, the data layouts, the fixed optimisation
 * level, one subtarget for every function, the refusals, the options. */
#include <llvm/CodeGen/SelectionDAGISel.h>
#include <llvm/IR/Verifier.h>
#include <llvm/MC/TargetRegistry.h>
#include <llvm/Support/raw_ostream.h>

#include "compiler/backend/target/tests/backend_test_util.h"

using namespace llvm;

namespace {


// Follows a Kestrin target machine from registration through lookup by triple to creation, and
// then checks what the finished machine hands out. Most tests build their machine with
// kestrin_fixture; those about refusals and the optimisation level call kestrinCreateTargetMachine
// or LLVM's factory directly, because they need the error text or arguments of their own. The
// registry and the command-line options are state of the whole process, so the options test reads
// the defaults before it parses anything and resets the options before each bad value.
unsigned registrations_named(StringRef name)
{
    unsigned n = 0;
    // The comparison is a bool that adds 0 or 1. It looks at the whole name, so "kestrin32" is not
    // counted as "kestrin".
    for (const Target &t : TargetRegistry::targets())
        n += name == t.getName();
    return n;
}

} // namespace

TEST(backend_target_machine, every_gpu_on_both_architectures_compiles_a_module)
{
    struct arch_case {
        const char *triple;
        const char *layout;
        unsigned pointer_bytes;
    };
    // The layouts differ only in "p:32:32". Without a pointer entry LLVM assumes 64-bit pointers,
    // which gives 8 bytes in the first row and 4 in the second.
    static const arch_case arches[] = {
        { "kestrin---qcf2", "e-m:e-i8:8-i16:16-i32:32-i64:64-i128:128-n8:16:32:64", 8 },
        { "kestrin32---qcf2", "e-m:e-p:32:32-i8:8-i16:16-i32:32-i64:64-i128:128-n8:16:32:64", 4 },
    };
    for (const arch_case &a : arches)
        for (const char *gpu : kestrin_all_gpus) {
            kestrin_fixture fx(a.triple, gpu);
            ASSERT_TRUE(fx.tm) << a.triple << " " << gpu;
            // Asks for the layout in two ways: computed anew from the machine here, and the one it
            // keeps on the next line. Modules get the first, so the two must not drift apart.
            EXPECT_EQ(fx.tm->createDataLayout().getStringRepresentation(), a.layout);
            EXPECT_EQ(fx.tm->getDataLayout().getStringRepresentation(), a.layout);
            EXPECT_EQ(fx.tm->getDataLayout().getPointerSize(), a.pointer_bytes);
            // The name comes back as it was given: "kq3" is not turned into a name with a
            // revision.
            EXPECT_EQ(fx.subtarget().getGPUName(), gpu);
            EXPECT_EQ(fx.subtarget().hasPointers32(), a.pointer_bytes == 4) << gpu;

            // A small body with a stack slot and a store, so that the module holds memory
            // instructions which depend on the layout.
            fx.function("main", [](IRBuilder<> &b, Module &m) {
                Value *p = b.CreateAlloca(b.getInt32Ty());
                b.CreateStore(b.getInt32(7), p);
                (void)m;
            });
            std::string text;
            raw_string_ostream out(text);
            // verifyModule returns true when the module is broken, hence the EXPECT_FALSE; its
            // findings go to the stream and become the failure text.
            EXPECT_FALSE(verifyModule(*fx.module, &out)) << out.str();
            fx.module->print(out, nullptr);
            // The quotes are part of the searched text, so the whole triple has to match and not
            // just a part of it.
            EXPECT_NE(out.str().find(std::string("target triple = \"") + a.triple + "\""), std::string::npos);
            EXPECT_TRUE(fx.errors.empty());
        }
}

TEST(backend_target_machine, registers_once_by_name_and_matches_no_triple)
{
    // Called twice on purpose: repeated initialisation must leave one registration for each name,
    // which the counts below confirm.
    kestrinInitializeBackend();
    kestrinInitializeBackend();
    LLVMInitializeKestrinTargetInfo(); /* a repeated registration changes nothing */
    EXPECT_EQ(registrations_named("kestrin"), 1u);
    EXPECT_EQ(registrations_named("kestrin32"), 1u);

    std::string error;
    // Compared by address, since each architecture has one Target object that the accessor and the
    // lookup must share.
    EXPECT_EQ(kestrinLookupTarget(KestrinTriple("kestrin---qcf2"), error), &getTheKestrinTarget());
    EXPECT_EQ(kestrinLookupTarget(KestrinTriple("kestrin32"), error), &getTheKestrin32Target());
    EXPECT_STREQ(getTheKestrinTarget().getShortDescription(), "Kestrin");
    EXPECT_STREQ(getTheKestrin32Target().getShortDescription(), "Kestrin 32-bit");
    EXPECT_FALSE(getTheKestrinTarget().hasJIT());

    /* LLVM's lookup by triple finds neither GPU target: the GPU
     * architectures are unknown to it, and unknown triples stay unclaimed. */
    for (const char *triple : { "kestrin---qcf2", "kestrin32", "madeup-unknown-unknown" }) {
        error.clear();
        EXPECT_EQ(TargetRegistry::lookupTarget(triple, error), nullptr) << triple;
    }
    EXPECT_EQ(kestrinLookupTarget(KestrinTriple("opencl64"), error), nullptr);
    // The string still holds the message of the last failed lookup in the loop above. Exact
    // equality therefore also shows that kestrinLookupTarget replaces old text instead of adding
    // to it.
    EXPECT_EQ(error, "No Kestrin target for the triple \"opencl64\"");
}

TEST(backend_target_machine, refuses_unknown_gpus_without_stopping)
{
    // Covers a missing model, an unknown revision of a known GPU, the wrong case and a trailing
    // blank: names are matched exactly, without trimming or folding.
    for (const char *gpu : { "kq8", "kq10", "kq3.r9p9", "KQ1", "kq1 " }) {
        std::string error;
        EXPECT_EQ(kestrinCreateTargetMachine(KestrinTriple("kestrin---qcf2"), gpu, "", TargetOptions(), error),
                  nullptr);
        EXPECT_EQ(error, std::string(gpu) + ": invalid GPU");
        /* Through LLVM's own factory: null, which its callers check. */
        EXPECT_EQ(getTheKestrinTarget().createTargetMachine("kestrin---qcf2", gpu, "", TargetOptions(), None),
                  nullptr);
    }
    std::string error;
    // The GPU is valid here and only the triple is foreign, so the refusal must come from the
    // triple. The wording is left open; there just has to be a message.
    EXPECT_EQ(kestrinCreateTargetMachine(KestrinTriple("x86_64-unknown-linux-gnu"), "kq1", "", TargetOptions(),
                                         error),
              nullptr);
    EXPECT_FALSE(error.empty());

    /* An empty name is the first GPU. */
    kestrin_fixture fx("kestrin---qcf2", "");
    ASSERT_TRUE(fx.tm);
    // The default is filled in before the name is stored, so callers read "kq1" and not an empty
    // string.
    EXPECT_EQ(fx.subtarget().getGPUName(), "kq1");
}

TEST(backend_target_machine, optimisation_level_is_always_default)
{
    kestrinInitializeBackend();
    // Default is left out of the list, because asking for it could not show that the request is
    // overridden.
    for (CodeGenOpt::Level level : { CodeGenOpt::None, CodeGenOpt::Less, CodeGenOpt::Aggressive }) {
        // Uses LLVM's factory directly, as it takes the level as an argument. The caller owns the
        // returned machine, so the unique_ptr frees it on each turn of the loop.
        std::unique_ptr<TargetMachine> tm(getTheKestrinTarget().createTargetMachine(
            "kestrin---qcf2", "kq5", "", TargetOptions(), None, None, level));
        ASSERT_TRUE(tm);
        EXPECT_EQ(tm->getOptLevel(), CodeGenOpt::Default);
        // No relocation model was requested; Static is what the machine settles on.
        EXPECT_EQ(tm->getRelocationModel(), Reloc::Static);
    }
}

TEST(backend_target_machine, one_subtarget_for_every_function)
{
    kestrin_fixture fx("kestrin---qcf2", "kq3");
    Function *a = fx.function("a");
    Function *b = fx.function("b");
    // The attributes ask for other GPUs than the machine's kq3. In a target that keeps a subtarget
    // for each function they would lead to two different ones.
    a->addFnAttr("target-cpu", "kq9");
    b->addFnAttr("target-cpu", "kq1");
    b->addFnAttr("target-features", "+mallocedidvs");
    EXPECT_EQ(fx.tm->getSubtargetImpl(*a), fx.tm->getSubtargetImpl(*b));
    EXPECT_EQ(fx.tm->getSubtargetImpl(*a)->getGPUName(), "kq3");
    // The kq3 set has no mallocedidvs, so a true answer could only come from the attribute on b.
    EXPECT_FALSE(fx.tm->getSubtargetImpl(*b)->hasMallocedidvs());
    EXPECT_EQ(&fx.machine_function(a).getSubtarget(), &fx.machine_function(b).getSubtarget());

    /* The machine's own components are separate objects over the same
     * subtarget. */
    EXPECT_NE(fx.tm->getRegisterInfo(), fx.subtarget().getRegisterInfo());
    EXPECT_EQ(&fx.tm->getRegisterInfo()->getSubtarget(), &fx.subtarget());
    EXPECT_NE(static_cast<const TargetInstrInfo *>(fx.tm->getInstrInfo()), fx.subtarget().getInstrInfo());
    EXPECT_NE(fx.tm->getFrameLowering(), fx.subtarget().getFrameLowering());
    ASSERT_NE(fx.subtarget().getTargetLowering(), nullptr);
    // Two calls must give the same object: the lowering is not built anew on each request, and a
    // pointer to it can be kept.
    EXPECT_EQ(fx.subtarget().getTargetLowering(), fx.subtarget().getTargetLowering());
    EXPECT_NE(fx.tm->getTargetLowering(), fx.subtarget().getTargetLowering());
    EXPECT_EQ(fx.tm->getInstrItineraryData(), fx.subtarget().getInstrItineraryData());
    // Compares addresses, so the machine exposes the subtarget's own flags and not a copy that
    // could fall behind.
    EXPECT_EQ(&fx.tm->getSubtargetFeatureFlags(), &fx.subtarget().getFeatureFlags());
    ASSERT_NE(fx.tm->getIntrinsicInfo(), nullptr);
    // The name carries the overload suffix ".i32", but the lookup returns the id of the intrinsic
    // as a whole, whatever its type.
    EXPECT_EQ(fx.tm->getIntrinsicInfo()->lookupName("llvm.kestrin.abs.i32"), unsigned(KestrinIntrinsic::kestrin_abs));
    EXPECT_EQ(fx.tm->ShaderStageCode, 0u);
    EXPECT_NE(fx.tm->getObjFileLowering(), nullptr);
}

TEST(backend_target_machine, tls_address_hashing_follows_the_gpu)
{
    // tlsaddresshashing enters with the kq5 set in test_subtarget.cpp and is inherited by kq9. The
    // last check uses the 32-bit triple, to show that pointer width plays no part.
    EXPECT_FALSE(kestrin_fixture("kestrin---qcf2", "kq3").tm->hasTLSAddressHashing());
    EXPECT_TRUE(kestrin_fixture("kestrin---qcf2", "kq5").tm->hasTLSAddressHashing());
    EXPECT_TRUE(kestrin_fixture("kestrin32---qcf2", "kq9").tm->hasTLSAddressHashing());
}

/* The machine's selector is the GPU's (its behaviour: isel/tests). */
TEST(backend_target_machine, the_selector_is_the_gpus)
{
    kestrin_fixture fx;
    // The selector is a newly created pass owned by the caller; it is never added to a pass
    // manager here, so the unique_ptr has to free it.
    std::unique_ptr<FunctionPass> isel(fx.tm->createInstSelector());
    ASSERT_TRUE(isel);
    EXPECT_EQ(isel->getPassName(), "Kestrin DAG-to-DAG Pattern Instruction Selection");
}

TEST(backend_target_machine, options_have_their_defaults_and_parse)
{
    // A reference to the shared options object, so the values parsed further down are visible
    // through it without fetching it again.
    KestrinBackendOptions &o = kestrinBackendOptions();
    EXPECT_FALSE(o.Stats);
    EXPECT_EQ(o.StatsSave.getValue(), "");
    EXPECT_EQ(o.StatsModPath.getValue(), "");
    EXPECT_FALSE(o.ViewGraphMI);
    EXPECT_FALSE(o.InstrCount);
    EXPECT_FALSE(o.InstrCountCFG);
    EXPECT_TRUE(o.PreSched);
    EXPECT_TRUE(o.ClustSched);
    EXPECT_EQ(o.ClauseDepAnalysis, 3u);
    EXPECT_TRUE(o.ClauseDepLocalAnalysis);
    EXPECT_FALSE(o.GatherStaticData);
    EXPECT_FALSE(o.DisableLoadStoreVectorizer);
    EXPECT_FALSE(o.BinFormatQCF2);

    StringMap<cl::Option *> &registered = cl::getRegisteredOptions();
    for (const char *name :
         { "kestrin-stats", "kestrin-stats-save", "kestrin-stats-mod-path", "kestrin-view-graph-mi",
           "kestrin-instr-count", "kestrin-instr-count-cfg", "kestrin-presched", "kestrin-clustsched",
           "kestrin-clause-dep-analysis", "kestrin-clause-dep-local-analysis", "gather-static-data",
           "kestrin-disable-load-store-vectorizer", "bin-format-qcf2" }) {
        // The check has to come first and stop the test, because indexing a StringMap with an
        // absent name inserts a null pointer, which the next line would dereference.
        ASSERT_TRUE(registered.count(name)) << name;
        EXPECT_EQ(registered[name]->getOptionHiddenFlag(), cl::Hidden) << name;
    }

    const char *good[] = { "test", "-kestrin-presched=false", "-kestrin-clause-dep-analysis=1",
                           "-kestrin-stats-save=out.txt" };
    std::string messages;
    raw_string_ostream errs(messages);
    // With a stream passed in, the parser reports errors there and returns false; without one it
    // would end the process at the bad values below.
    EXPECT_TRUE(cl::ParseCommandLineOptions(4, good, "", &errs));
    EXPECT_FALSE(o.PreSched);
    EXPECT_EQ(o.ClauseDepAnalysis, 1u);
    EXPECT_EQ(o.StatsSave.getValue(), "out.txt");
    for (const char *bad : { "-kestrin-clause-dep-analysis=-1", "-kestrin-clause-dep-analysis=all" }) {
        // The good run left the value at 1. Without the reset the check for 3 would fail, and the
        // option would count as given twice.
        cl::ResetAllOptionOccurrences(); /* back to the defaults */
        const char *argv[] = { "test", bad };
        EXPECT_FALSE(cl::ParseCommandLineOptions(2, argv, "", &errs)) << bad;
        // Neither "-1" nor "all" is an unsigned number, and a failed parse must leave the stored
        // value untouched.
        EXPECT_EQ(o.ClauseDepAnalysis, 3u) << bad;
    }
}
