/* The GPU back end inside LLVM 14: how it is started and how a target
 * machine is made.
 *
 * LLVM here is Debian's unmodified shared libLLVM-14.so.1. The Kestrin
 * target, its passes and its options live in libzuno and are added to LLVM
 * from outside, at run time. That LLVM is marked NODELETE and cannot be
 * unloaded, so whatever libzuno registers in it outlives an unloaded
 * libzuno: a target registered, the library unloaded and loaded again, the
 * next registration loops forever in the registry's list, and a cl::opt
 * made at load aborts the second load ("registered more than once"). Every
 * part of the back end therefore keeps these rules:
 *
 * - Nothing registers at load: no static cl::opt, no static pass or target
 *   registration object, no static LLVM object at all. Loading libzuno
 *   registers nothing in LLVM.
 * - Everything is registered by kestrinInitializeBackend(), once per
 *   process under its once-guard, and from then on libzuno keeps itself
 *   loaded (dlopen of its own file with RTLD_NOLOAD | RTLD_NODELETE), so
 *   the registered objects and code stay valid. Later parts of the back end
 *   (MC layer, asm printer, passes, clang attributes) add their
 *   registration calls to that function, never a second initialiser.
 * - Options are members of KestrinBackendOptions, created by the
 *   initialisation; reach them with kestrinBackendOptions().
 * - The targets are looked up by name ("kestrin", "kestrin32"), never by
 *   triple: LLVM does not know the GPU architectures, and their
 *   architecture matchers match nothing, so LLVM's triple lookup neither
 *   finds them nor lets them take other unknown triples. Ask KestrinTriple
 *   (llvmext/zuno_backend_triple.h) about a triple, never llvm::Triple.
 * - The back end reports a failed compile as an error diagnostic through
 *   the function's LLVMContext, never through LLVM's fatal-error path and
 *   never by throwing (LLVM is built without exceptions). Whoever creates
 *   an LLVMContext for the back end installs a diagnostic handler: LLVM's
 *   default one exits the process on an error.
 *
 * C++ with LLVM types: included by the compiler bridges and the back end. */
#ifndef ZUNO_BACKEND_H
#define ZUNO_BACKEND_H

#include <stdint.h>

#include <memory>
#include <string>

#include <llvm/ADT/StringRef.h>
#include <llvm/Support/CommandLine.h>
#include <llvm/Target/TargetOptions.h>

#include "compiler/backend/llvmext/zuno_backend_triple.h"

namespace llvm {
class KestrinTargetMachine;
class Target;
class TargetMachine;
class raw_ostream;
} // namespace llvm

/* Keeps libzuno loaded, registers the Kestrin targets (records, target
 * machines, MC layer), creates the back-end options and registers the
 * passes the pipelines name (passes/zuno_backend_passes.h). Runs once per
 * process; every later call returns at once. Thread-safe. */
void kestrinInitializeBackend();

/* The back end's LLVM options (hidden but for kestrin-decorate-fau),
 * registered in this order by the initialisation. Values are process-wide
 * and persist between compiles. */
struct KestrinBackendOptions {
    llvm::cl::opt<bool> Stats{ "kestrin-stats", llvm::cl::Hidden, llvm::cl::init(false),
                               llvm::cl::desc("Enable Kestrin statistics") };
    llvm::cl::opt<std::string> StatsSave{ "kestrin-stats-save", llvm::cl::Hidden, llvm::cl::value_desc("filename"),
                                          llvm::cl::desc("Save Kestrin statistics in <filename>") };
    llvm::cl::opt<std::string> StatsModPath{
        "kestrin-stats-mod-path", llvm::cl::Hidden, llvm::cl::value_desc("path"),
        llvm::cl::desc("Use <path> as module name for the generated statistics") };
    llvm::cl::opt<bool> ViewGraphMI{ "kestrin-view-graph-mi", llvm::cl::Hidden, llvm::cl::init(false),
                                     llvm::cl::desc("View machine-instruction level graph") };
    llvm::cl::opt<bool> InstrCount{ "kestrin-instr-count", llvm::cl::Hidden, llvm::cl::init(false),
                                    llvm::cl::desc("enable static instruction counts") };
    llvm::cl::opt<bool> InstrCountCFG{ "kestrin-instr-count-cfg", llvm::cl::Hidden, llvm::cl::init(false),
                                       llvm::cl::desc("enable static instruction counts and view the annotated CFG") };
    llvm::cl::opt<bool> PreSched{ "kestrin-presched", llvm::cl::Hidden, llvm::cl::init(true),
                                  llvm::cl::desc("Enable Kestrin pre-RA scheduling") };
    llvm::cl::opt<bool> ClustSched{ "kestrin-clustsched", llvm::cl::Hidden, llvm::cl::init(true),
                                    llvm::cl::desc("Don't run preRA machine scheduler") };
    llvm::cl::opt<unsigned> ClauseDepAnalysis{
        "kestrin-clause-dep-analysis", llvm::cl::Hidden, llvm::cl::init(3u), llvm::cl::value_desc("uint"),
        llvm::cl::desc("Possiblity to only do the analysis for specific dependencies.[0 = Memory, 1 = Hidden "
                       "Reg, 2 = Data , 3 = All]") };
    llvm::cl::opt<bool> ClauseDepLocalAnalysis{ "kestrin-clause-dep-local-analysis", llvm::cl::Hidden,
                                                llvm::cl::init(true),
                                                llvm::cl::desc("Enable local dependency analysis") };
    llvm::cl::opt<bool> ConservativeWaits{
        "kestrin-conservative-waits", llvm::cl::Hidden, llvm::cl::init(false),
        llvm::cl::desc("Make every message clause wait for its own message instead of placing the analysed "
                       "clause dependencies") };
    llvm::cl::opt<bool> GatherStaticData{ "gather-static-data", llvm::cl::Hidden, llvm::cl::init(false),
                                          llvm::cl::desc("Gather static numbers of the compiled shader") };
    llvm::cl::opt<bool> DisableLoadStoreVectorizer{ "kestrin-disable-load-store-vectorizer", llvm::cl::Hidden,
                                                    llvm::cl::init(false),
                                                    llvm::cl::desc("Disable load/store vectorizer") };
    /* Accepted for the tools; nothing reads it. */
    llvm::cl::opt<bool> BinFormatQCF2{ "bin-format-qcf2", llvm::cl::Hidden, llvm::cl::init(false),
                                       llvm::cl::desc("generate QCF2 binary. Note: input should be QCF2 assembly") };
    /* The GPU passes' options (read by the post-RA scheduler, the global
     * modifiers, store-load forwarding and uniform allocation). */
    llvm::cl::opt<std::string> BreakAntiDependencies{
        "kestrin-break-anti-dependencies", llvm::cl::Hidden, llvm::cl::init("none"),
        llvm::cl::desc("Break post-RA scheduling anti-dependencies: \"critical\", \"all\", or \"none\"") };
    llvm::cl::opt<int> PostRASchedDebugDiv{ "kestrin-postra-sched-debugdiv", llvm::cl::Hidden, llvm::cl::init(0),
                                            llvm::cl::desc("Debug control MBBs that are scheduled") };
    llvm::cl::opt<int> PostRASchedDebugMod{ "kestrin-postra-sched-debugmod", llvm::cl::Hidden, llvm::cl::init(0),
                                            llvm::cl::desc("Debug control MBBs that are scheduled") };
    llvm::cl::opt<bool> GlobalMods{ "kestrin-global-mods", llvm::cl::Hidden, llvm::cl::init(true),
                                    llvm::cl::desc("Kestrin propagate modifiers") };
    llvm::cl::opt<bool> StoreLoadOpt{ "zuno-sl-opt", llvm::cl::Hidden, llvm::cl::init(true),
                                      llvm::cl::desc("Enable store load optimization") };
    llvm::cl::opt<unsigned> FAUSize{ "zuno-fau-size", llvm::cl::Hidden, llvm::cl::init(512u),
                                     llvm::cl::desc("Size of FAU memory in bytes") };
    /* Uniform names may carry text after their digits ("u12_colour"). */
    llvm::cl::opt<bool> DecorateFAU{ "kestrin-decorate-fau", llvm::cl::init(false),
                                     llvm::cl::desc("Decorate FAU names") };
    /* The clause encoder prints each clause's encoding and bit image to
     * LLVM's debug stream. */
    llvm::cl::opt<bool> MCDump{ "kestrin-mc-dump", llvm::cl::Hidden, llvm::cl::init(false),
                                llvm::cl::desc("generate MC debug dump") };
    /* The container builder writes each container's block tree to this
     * file as YAML (mc/zuno_backend_qcf2_yaml.h). */
    llvm::cl::opt<std::string> PrintQCF2YAML{ "print-qcf2-yaml", llvm::cl::init(""),
                                              llvm::cl::desc("Print QCF2 in YAML.") };
    /* The instruction printer's listing: a tuple with one real
     * instruction prints as that instruction alone; immediates print in
     * hexadecimal. */
    llvm::cl::opt<bool> NoPrintNoops{ "kestrin-no-print-noops", llvm::cl::init(false),
                                      llvm::cl::desc("Don't print noops in assembly ouotput") };
    llvm::cl::opt<bool> PrintImmHex{ "kestrin-print-imm-hex", llvm::cl::init(false),
                                     llvm::cl::desc("Print numeric literals as in hex representation") };
    /* The post-RA scheduler issues every instruction in a clause of its
     * own (sched/zuno_backend_postra.h). */
    llvm::cl::opt<bool> ClausePerInstruction{
        "kestrin-clause-per-instruction", llvm::cl::Hidden, llvm::cl::init(false),
        llvm::cl::desc("Issue every instruction in a clause of its own, with a NOP partner") };
    /* Read by the post-RA scheduler for its FAU conflict solver
     * (passes/zuno_backend_fau_layout.h). */
    llvm::cl::opt<unsigned> SolveFAUConflicts{
        "zuno-solve-fau-conflicts", llvm::cl::Hidden, llvm::cl::init(3u),
        llvm::cl::desc("Solve FAU access conflicts while scheduling [0 = off, 1 = nopilot, 2 = pilot, 3 = uniform]") };
    /* The pressure margin past which a scheduling region of a function on
     * the reduced register file needs the full file
     * (kestrinFirstSetNeedingFullFile). */
    llvm::cl::opt<double> FullModeDelta{
        "zuno-full-mode-delta", llvm::cl::Hidden, llvm::cl::init(0.9),
        llvm::cl::desc("Reg. pressure delta (relative to pressure set limit) to switch to full-reg mode") };
    /* Entry points that need a stack start with the stack and frame
     * registers as they find them (read by the frame lowering). */
    llvm::cl::opt<bool> NoInitSP{ "kestrin-no-init-sp", llvm::cl::Hidden, llvm::cl::init(false),
                                  llvm::cl::desc("do not initialize stack pointer to 0 for entry points") };
};

/* The options (runs the initialisation first when it has not run). */
KestrinBackendOptions &kestrinBackendOptions();

/* The target record of a GPU triple ("kestrin" or "kestrin32"), looked up
 * by name; null with `error` set for any other triple. */
const llvm::Target *kestrinLookupTarget(const KestrinTriple &triple, std::string &error);

/* A target machine for a GPU triple, a GPU name such as "kq3.r1p0" (empty:
 * "kq1") and a feature string of +/- feature keys; the caller owns it.
 * Static relocation, default code model, optimisation level Default. An
 * unknown GPU name or a triple of no GPU architecture gives null and an
 * error message ("kq8: invalid GPU"). Runs the initialisation first. */
std::unique_ptr<llvm::KestrinTargetMachine> kestrinCreateTargetMachine(const KestrinTriple &triple,
                                                                        llvm::StringRef gpu,
                                                                        llvm::StringRef features,
                                                                        const llvm::TargetOptions &options,
                                                                        std::string &error);

/* Makes the code-generation runs of `machine`, a machine of a GPU target
 * (kestrinLookupTarget), list the code they emit on `listing` as they emit
 * it, whatever file they write (null: no listing). The stream must outlive
 * the runs. */
void kestrinSetAssemblyListing(llvm::TargetMachine &machine, llvm::raw_ostream *listing);

#endif
