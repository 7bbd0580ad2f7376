/* What the pass-manager files share: the implementation behind
 * ZunoPassManager (the analysis table, the release table, the manager
 * stack) and the four managers. The design is told in
 * zuno_backend_pipeline.h.
 *
 * Everything here belongs to the thread that runs the manager; only the
 * pass timers (ZunoPassTiming) are shared by the process, under their own
 * lock. */
#ifndef ZUNO_BACKEND_PIPELINE_PRIV_H
#define ZUNO_BACKEND_PIPELINE_PRIV_H

#include <stdint.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <llvm/ADT/DenseMap.h>
#include <llvm/ADT/SmallPtrSet.h>
#include <llvm/ADT/SmallVector.h>
#include <llvm/Analysis/LoopPass.h>
#include <llvm/IR/LegacyPassManagers.h>
#include <llvm/Support/Mutex.h>
#include <llvm/Support/Timer.h>

#include "compiler/backend/pipeline/zuno_backend_pipeline.h"

namespace llvm {

class ZunoPassManagerImpl;

/* A pass as one manager holds it, with what every run asks of it. */
struct ZunoHeldEntry {
    ZunoPassEntry Entry;
    bool Immutable;  /* an ImmutablePass: recorded at initialisation, never dropped */
    bool Analysis;   /* its record marks it as an analysis */
    bool Manager;    /* one of the four managers: never recorded, never timed */
    bool Printable;  /* has a record and is not an analysis: IR dumps apply */
    /* The table generation its resolver was last brought level with
     * (0: never). A pass shared by several entries may be brought level by
     * any of them; the table only moves forward, so an equal number still
     * means an equal list. */
    uint64_t SyncedGeneration = 0;
};

/* What the four managers share: the entries in execution order and the
 * operations that walk them. */
class ZunoManagerCore {
public:
    explicit ZunoManagerCore(ZunoPassManagerImpl &Impl) : Impl(Impl) {}

    void append(ZunoPassEntry Entry);
    bool doInitialization(Module &M);
    bool doFinalization(Module &M);
    /* Drops the identity of every entry from the analysis table. */
    void dropAll();
    void dumpStructure(StringRef Name, unsigned Offset);

    /* One entry on one unit: the skip rule, the drop of an earlier result,
     * the IR dumps around it, the timed run (Run(pass) runs a pass or its
     * printer on the unit), the recording. `UnitGone`, when given, says
     * after the run that the unit no longer exists (a deleted loop): no
     * dump after it. */
    template <typename RunFn> bool runEntry(ZunoHeldEntry &E, RunFn &&Run, const bool *UnitGone = nullptr);

    ZunoPassManagerImpl &Impl;
    SmallVector<ZunoHeldEntry, 16> Entries;
};

/* The LLVM face of a manager (Face: the LLVM pass class it is), forwarding
 * to the manager's core. Managers require nothing and preserve everything:
 * analysis lifetime is the core's business. */
template <typename Face> class ZunoManagerFace : public Face {
public:
    template <typename... FaceArgs>
    explicit ZunoManagerFace(ZunoPassManagerImpl &Impl, FaceArgs &&...Args)
        : Face(std::forward<FaceArgs>(Args)...), Core(Impl)
    {
    }

    bool doInitialization(Module &M) override { return Core.doInitialization(M); }
    bool doFinalization(Module &M) override { return Core.doFinalization(M); }
    void getAnalysisUsage(AnalysisUsage &AU) const override { AU.setPreservesAll(); }
    void releaseMemory() override { Core.dropAll(); }
    void dumpPassStructure(unsigned Offset) override { Core.dumpStructure(this->getPassName(), Offset); }

    ZunoManagerCore Core;
};

class ZunoModulePassManager final : public ZunoManagerFace<ModulePass> {
public:
    static char ID;
    explicit ZunoModulePassManager(ZunoPassManagerImpl &Impl) : ZunoManagerFace(Impl, ID) {}

    StringRef getPassName() const override { return "Zuno ModulePass Manager"; }
    bool runOnModule(Module &M) override;
};

class ZunoFunctionPassManager final : public ZunoManagerFace<ModulePass> {
public:
    static char ID;
    explicit ZunoFunctionPassManager(ZunoPassManagerImpl &Impl) : ZunoManagerFace(Impl, ID) {}

    StringRef getPassName() const override { return "Zuno FunctionPass Manager"; }
    bool runOnModule(Module &M) override;

private:
    /* The entries of selection (the first machine-function pass) and of
     * the greedy allocator after it; the entry count for none. */
    size_t Selection = 0, Allocator = 0;
    void findRegisterFileTrial();
    /* After the allocator: a function that spilled on its trial of the
     * reduced file is marked for the full file, its machine function and
     * every result from selection on are dropped; true when so. */
    bool retryWithFullFile(Function &F);
};

class ZunoBasicBlockPassManager final : public ZunoManagerFace<FunctionPass> {
public:
    static char ID;
    explicit ZunoBasicBlockPassManager(ZunoPassManagerImpl &Impl) : ZunoManagerFace(Impl, ID) {}

    StringRef getPassName() const override { return "Zuno BasicBlockPass Manager"; }
    bool runOnFunction(Function &F) override;
};

/* Carries LLVM's loop-manager identity, so loop passes find the loop
 * manager they expect. */
class ZunoLoopPassManager final : public ZunoManagerFace<LPPassManager> {
public:
    explicit ZunoLoopPassManager(ZunoPassManagerImpl &Impl) : ZunoManagerFace(Impl) {}

    StringRef getPassName() const override { return "Zuno Loop Pass Manager"; }
    bool runOnFunction(Function &F) override;
};

/* Whether the pass is one of the four managers (by identity). */
bool zunoIsManager(const Pass &P);

/* The process's pass timers ("time-passes"): made on the first run with
 * timing on, reported when LLVM's managed statics are torn down. */
class ZunoPassTiming {
public:
    /* The timing data; null while "time-passes" is off and no run has made
     * it. */
    static ZunoPassTiming *get(bool Create);
    /* The pass's timer, made on first request; null for the managers. */
    Timer *getPassTimer(Pass &P);

private:
    TimerGroup Group{ "ZunoPM", "... Pass execution timing report ..." };
    sys::SmartMutex<true> Lock;
    DenseMap<const Pass *, std::unique_ptr<Timer>> Timers;
};

/* The implementation behind ZunoPassManager. Its data manager's
 * available-analysis map is the analysis table; every held pass has an
 * AnalysisResolver over that data manager. */
class ZunoPassManagerImpl final : public PMTopLevelManager {
public:
    explicit ZunoPassManagerImpl(ZunoPassManager &Owner);
    ~ZunoPassManagerImpl() override;

    /* ---- the analysis table ---- */
    DenseMap<AnalysisID, Pass *> &table();
    bool isAvailable(AnalysisID ID);
    /* After a pass has run (or, immutable, has been initialised). */
    void record(const ZunoHeldEntry &E);
    /* Releases and removes the identity's result unless it is immutable. */
    void drop(AnalysisID ID);
    /* Releases every result and empties the table. */
    void releaseAll();

    /* ---- resolvers ---- */
    /* Gives the pass a resolver over this manager if it has none (an
     * immutable pass placed for the first time is initialised, as LLVM
     * does when it is added). */
    void adopt(Pass &P);
    /* Brings the entry's resolver level with the table. */
    void sync(ZunoHeldEntry &E);
    void syncPass(Pass &P);

    /* ---- timing and dumps ---- */
    Timer *timerFor(Pass &P) { return Timing ? Timing->getPassTimer(P) : nullptr; }
    /* The pass's own printer with the banner `Prefix` + name + " ***", run
     * through Run on the current unit. */
    template <typename RunFn> void print(Pass &P, const char *Prefix, RunFn &&Run);
    /* Whether "debug-pass" is exactly Structure. */
    bool structureRequested();

    /* ---- late_codegen ---- */
    void noteResumed(const Function &F) { Resumed.insert(&F); }
    /* Fails every function of the module whose resume name no function
     * manager held. */
    void reportUnresumed(Module &M);

    ZunoPassEntry makeEntry(Pass *P);

    ZunoPassManager &Owner;
    std::unique_ptr<ZunoModulePassManager> Root;
    /* The open managers by level, the root at the bottom. */
    struct Level {
        unsigned Number;
        Pass *Manager;
        ZunoManagerCore *Core;
    };
    SmallVector<Level, 4> Stack;
    ZunoReleaseTable Releases;
    bool HasReleases = false;
    ZunoPassTiming *Timing = nullptr;
    SmallPtrSet<const Function *, 8> Resumed;
    std::string Error;

private:
    PMDataManager *getAsPMDataManager() override;
    PassManagerType getTopLevelPassManagerType() override { return PMT_ModulePassManager; }

    class AnalysisTable;
    AnalysisTable *Data; /* owned by PMTopLevelManager */
    uint64_t Generation = 1;
    /* The table as a resolver's implementation list, kept in step with it
     * (in no particular order: identities are unique). */
    std::vector<std::pair<AnalysisID, Pass *>> Impls;
};

/* The late_codegen name of the function's record; empty when it has none. */
StringRef zunoLateCodegenName(const Function &F);

} // namespace llvm

#endif
