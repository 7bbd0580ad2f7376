/* The GPU pass managers and the assembly of the back end's pipelines.
 *
 * The back end does not run its IR and machine pipelines with LLVM's pass
 * manager but with ZunoPassManager, four nested managers that mirror LLVM's
 * module, function, basic-block and loop managers ("Zuno ModulePass
 * Manager", "Zuno FunctionPass Manager", "Zuno BasicBlockPass Manager",
 * "Zuno Loop Pass Manager"). They run ordinary LLVM passes but decide
 * analysis lifetime themselves:
 *
 * - A pipeline is explicit: it names every analysis ahead of the passes that
 *   use it. The managers never ask a pass what it requires or preserves, and
 *   schedule nothing on a pass's behalf.
 * - An analysis (a pass registered as one, or an immutable pass) that is
 *   still available is not run again where the pipeline names it again. It
 *   stops being available when its function, block or loop manager has
 *   finished a unit, or when a pass that the release table lists it under
 *   has run (resetPassMap); nothing else invalidates it.
 * - A function whose record names a pass in `late_codegen` skips, in every
 *   function manager, the passes up to and including the one of that name
 *   and resumes after it; a skipped pass does not run and takes no part in
 *   the analysis bookkeeping. A name that no function manager of the run
 *   holds fails the compile (an error diagnostic on the function).
 * - LLVM's "debug-pass=Structure", "print-before", "print-after",
 *   "print-before-all", "print-after-all" and "time-passes" (timers in the
 *   group "ZunoPM") are honoured.
 *
 * How this stands on LLVM 14's legacy internals (llvm/IR/LegacyPassManagers.h)
 * without changing LLVM: the manager's implementation is a PMTopLevelManager
 * over one PMDataManager whose available-analysis map is the table above.
 * Every held pass gets its own AnalysisResolver over that data manager (LLVM
 * deletes a pass's resolver with the pass); its implementation list is
 * brought level with the table before each operation on the pass, so
 * getAnalysis answers from the table, and getAnalysisIfAvailable asks the
 * data manager, whose map is the table. The loop manager is an
 * LPPassManager whose loop queue and current loop it drives, so loop passes
 * that add or delete loops (LPPassManager::addLoop, markLoopAsDeleted) work
 * as under LLVM's own manager. Basic-block passes, which LLVM 14 no longer
 * has, are ZunoBasicBlockPass.
 *
 * Threads: one ZunoPassManager runs one module at a time on the calling
 * thread. Pass timers are shared by the process.
 *
 * C++ with LLVM types, used by the pipeline builders and the compiler
 * bridges. Run kestrinInitializeBackend() (zuno_backend.h) before building a
 * pipeline: it registers the passes that the builders name. */
#ifndef ZUNO_BACKEND_PIPELINE_H
#define ZUNO_BACKEND_PIPELINE_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include <llvm/ADT/ArrayRef.h>
#include <llvm/ADT/DenseMap.h>
#include <llvm/ADT/SmallVector.h>
#include <llvm/ADT/StringRef.h>
#include <llvm/ADT/Twine.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/Pass.h>
#include <llvm/Support/CodeGen.h>

namespace llvm {

class BasicBlock;
class KestrinTargetMachine;
class LLVMTargetMachine;
class MCContext;
class PassInfo;
class TargetLibraryInfoImpl;
class TargetMachine;
class raw_pwrite_stream;

/* One pass of a pipeline: the pass under shared ownership (every manager
 * that lists it and every copy keep it alive) and its registry record, or
 * null. */
struct ZunoPassEntry {
    std::shared_ptr<Pass> P;
    const PassInfo *Info = nullptr;

    explicit operator bool() const { return P != nullptr; }
};

/* A pass that runs on one basic block at a time. Under a basic-block
 * manager each hook is called by the manager; under LLVM's own pass
 * manager runOnFunction calls them over every block. */
class ZunoBasicBlockPass : public FunctionPass {
public:
    explicit ZunoBasicBlockPass(char &ID) : FunctionPass(ID) {}

    using FunctionPass::doFinalization;
    using FunctionPass::doInitialization;
    /* Before and after the blocks of each function. */
    virtual bool doInitialization(Function &) { return false; }
    virtual bool doFinalization(Function &) { return false; }
    virtual bool runOnBasicBlock(BasicBlock &BB) = 0;

    bool runOnFunction(Function &F) override;
    /* A printer of the block it runs on. */
    Pass *createPrinterPass(raw_ostream &OS, const std::string &Banner) const override;
};

/* The analyses each pass releases after it has run: key pass -> passes
 * whose results it invalidates. */
using ZunoReleaseTable = DenseMap<const Pass *, SmallVector<Pass *, 8>>;

struct ZunoReleasePair {
    const Pass *Key;
    ArrayRef<Pass *> Released;
};
/* A release table from pairs, in order; for a key given twice the first
 * pair counts. */
ZunoReleaseTable zunoMakeReleaseTable(ArrayRef<ZunoReleasePair> Pairs);

class ZunoPassManagerImpl;

/* The GPU pass manager: a tree of the four managers under one root module
 * manager. Stands where LLVM expects a legacy pass manager (the target's
 * pass configuration is made for it). */
class ZunoPassManager final : public legacy::PassManagerBase {
public:
    ZunoPassManager();
    ~ZunoPassManager() override;
    ZunoPassManager(const ZunoPassManager &) = delete;
    ZunoPassManager &operator=(const ZunoPassManager &) = delete;

    /* LLVM's generic add, taking the pass over: appended to the manager of
     * the level its kind asks for (module, function, basic block, loop),
     * which is opened when the top manager is of another level. A kind the
     * managers cannot run (call-graph or region passes) is deleted and
     * recorded as an error. */
    void add(Pass *P) override;

    /* The manager of a level (0 module, 1 function, 2 basic block, 3 loop):
     * the open one of that level, or a new one, placed in the manager below
     * it (opening a function manager for levels 2 and 3). Opening a lower
     * level closes the levels above it. */
    Pass *openLevel(unsigned Level);

    /* Runs the whole tree over the module: the passes' initialisation, the
     * run, their finalisation; releases every analysis still available.
     * Returns whether anything reported a change. */
    bool run(Module &M);

    /* The first error of the generic add; empty when there is none. */
    const std::string &getError() const;

    ZunoPassManagerImpl &getImpl() { return *Impl; }

private:
    std::unique_ptr<ZunoPassManagerImpl> Impl;
};

/* The builders' function type: fills a fresh builder with the whole
 * pipeline of one pipeline kind for the target machine. */
class ZunoPipelineBuilder;
using ZunoPipelineBuildFn = void (*)(ZunoPipelineBuilder &Builder, KestrinTargetMachine &TM,
                                     const TargetLibraryInfoImpl *LibraryInfo, CodeGenFileType FileType,
                                     raw_pwrite_stream &Out);

/* How much of a table-built pipeline to build: all of it, or the IR stage
 * (the root entries before the code-generation group). */
enum class ZunoPipelineStage : uint8_t { Whole, IR };

struct ZunoBuildOptions {
    ZunoPipelineStage Stage = ZunoPipelineStage::Whole;
    /* Leaves out the LLVM 14 compatibility entries of this argument, to
     * show what the self-check finds without them. */
    StringRef OmitCompat;
};

/* Fills one ZunoPassManager with a pipeline: the operations every pipeline
 * builder uses, and the selection of the builder. A builder reports what it
 * cannot build (an unregistered pass, a pass of the wrong kind for a
 * group) through fail(); the first error is kept and run() returns false. */
class ZunoPipelineBuilder {
public:
    ZunoPipelineBuilder();
    ~ZunoPipelineBuilder();

    ZunoPassManager &getPassManager() { return PM; }

    /* Selects the builder for the processor (its family, by
     * kestrinGPUIndex; an empty name is the target machine's default, kq1),
     * the pipeline kind (0 to 15), the suppress flag and the optimisation
     * level (above 2 counts as 2), and lets it fill this builder. false
     * with the error set for a processor outside the GPU families, a kind
     * out of range, a builder that is not available, or a failed build. */
    bool run(StringRef ProcessorName, unsigned Kind, unsigned OptLevel, bool Suppress, KestrinTargetMachine &TM,
             CodeGenFileType FileType, raw_pwrite_stream &Out, const TargetLibraryInfoImpl *LibraryInfo);

    /* The builder number (0 to 9) of a selection-table slot; -1 when an
     * index is out of range. The table has 8 x 16 x 2 x 3 slots. */
    static int selectBuilder(int32_t GPUIndex, unsigned Kind, bool Suppress, unsigned OptLevel);

    /* Fills this fresh builder with pipeline `Number` (0 to 9) from its
     * table: the prerequisites, one pass object per argument, the groups
     * innermost first, the root entries, the release map. Then checks that
     * every pass finds, at its position, each analysis it requires. false
     * with the error set when the builder has no table, a pass is not
     * registered, the machine gives no selector or emitter, or the check
     * fails. */
    bool buildPipeline(unsigned Number, KestrinTargetMachine &TM, const TargetLibraryInfoImpl *LibraryInfo,
                       CodeGenFileType FileType, raw_pwrite_stream &Out, const ZunoBuildOptions &Options = {});
    /* Whether builder `Number` has its table. */
    static bool hasBuilder(unsigned Number);
    /* The builders of the selection table (ZunoPipelineBuildFn); the
     * error, if any, is the builder's. */
    static void buildPipeline0(ZunoPipelineBuilder &Builder, KestrinTargetMachine &TM,
                               const TargetLibraryInfoImpl *LibraryInfo, CodeGenFileType FileType,
                               raw_pwrite_stream &Out);
    static void buildPipeline1(ZunoPipelineBuilder &Builder, KestrinTargetMachine &TM,
                               const TargetLibraryInfoImpl *LibraryInfo, CodeGenFileType FileType,
                               raw_pwrite_stream &Out);
    static void buildPipeline2(ZunoPipelineBuilder &Builder, KestrinTargetMachine &TM,
                               const TargetLibraryInfoImpl *LibraryInfo, CodeGenFileType FileType,
                               raw_pwrite_stream &Out);
    static void buildPipeline3(ZunoPipelineBuilder &Builder, KestrinTargetMachine &TM,
                               const TargetLibraryInfoImpl *LibraryInfo, CodeGenFileType FileType,
                               raw_pwrite_stream &Out);
    static void buildPipeline4(ZunoPipelineBuilder &Builder, KestrinTargetMachine &TM,
                               const TargetLibraryInfoImpl *LibraryInfo, CodeGenFileType FileType,
                               raw_pwrite_stream &Out);
    static void buildPipeline5(ZunoPipelineBuilder &Builder, KestrinTargetMachine &TM,
                               const TargetLibraryInfoImpl *LibraryInfo, CodeGenFileType FileType,
                               raw_pwrite_stream &Out);
    static void buildPipeline6(ZunoPipelineBuilder &Builder, KestrinTargetMachine &TM,
                               const TargetLibraryInfoImpl *LibraryInfo, CodeGenFileType FileType,
                               raw_pwrite_stream &Out);
    static void buildPipeline7(ZunoPipelineBuilder &Builder, KestrinTargetMachine &TM,
                               const TargetLibraryInfoImpl *LibraryInfo, CodeGenFileType FileType,
                               raw_pwrite_stream &Out);
    static void buildPipeline8(ZunoPipelineBuilder &Builder, KestrinTargetMachine &TM,
                               const TargetLibraryInfoImpl *LibraryInfo, CodeGenFileType FileType,
                               raw_pwrite_stream &Out);
    static void buildPipeline9(ZunoPipelineBuilder &Builder, KestrinTargetMachine &TM,
                               const TargetLibraryInfoImpl *LibraryInfo, CodeGenFileType FileType,
                               raw_pwrite_stream &Out);
    /* What a table-built pipeline holds, one line per position without
     * the compatibility entries: "24.8 <instruction selector>",
     * "10.9 loop group of 2". */
    const std::vector<std::string> &getLayout() const { return Layout; }
    std::vector<std::string> Layout;

    /* The code-generation prerequisites every pipeline starts with, at the
     * module level: the target's transform info, the library info (a copy
     * of `LibraryInfo`, or made from the machine's triple), the target's
     * pass configuration made for this pass manager, and the machine-module
     * info. Returns the machine-code context of the last. */
    MCContext &addCodeGenPrerequisites(LLVMTargetMachine &TM, const TargetLibraryInfoImpl *LibraryInfo);

    /* Appends a module pass (a function group's entry included) to the root
     * manager, closing any open lower level. An empty entry is ignored. */
    void addPass(ZunoPassEntry Entry);
    /* A new manager holding copies of the entries, in order, as an entry to
     * place in a larger group or with addPass. Function groups take
     * function and machine-function passes and basic-block and loop group
     * entries; basic-block groups take ZunoBasicBlockPass; loop groups take
     * loop passes; all take immutable passes. An entry of another kind fails
     * the build and gives an empty entry. */
    ZunoPassEntry addFunctionPassGroup(const ZunoPassEntry *Entries, size_t Count);
    ZunoPassEntry addBasicBlockPassGroup(const ZunoPassEntry *Entries, size_t Count);
    ZunoPassEntry addLoopPassGroup(const ZunoPassEntry *Entries, size_t Count);
    /* Installs the release table, moving it out of `Table` and freeing the
     * one installed before. An empty table releases nothing. */
    void resetPassMap(ZunoReleaseTable &Table);

    /* A new pass from its registry record: with the record's target-machine
     * constructor when it has one, else its default constructor. Empty when
     * the record has neither. */
    static ZunoPassEntry instantiatePass(const PassInfo &Info, TargetMachine &TM);
    /* The same, looked up by argument name (LLVM 5 names are mapped to
     * LLVM 14's); fails the build when the name is not registered. */
    ZunoPassEntry instantiatePass(StringRef Argument, TargetMachine &TM);

    /* Records the first error of the build. */
    void fail(const Twine &Message);
    bool hasError() const { return !Error.empty(); }
    const std::string &getError() const { return Error; }

private:
    ZunoPassManager PM;
    std::string Error;
};

} // namespace llvm

#endif
