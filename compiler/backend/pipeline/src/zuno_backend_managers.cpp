/* The GPU pass managers: the analysis table and its resolvers, the four
 * managers, timing, dumps and the run of a whole tree. The rules are told
 * in zuno_backend_pipeline.h. */
#include <deque>

#include <llvm/Analysis/LoopInfo.h>
#include <llvm/CodeGen/MachineFunction.h>
#include <llvm/CodeGen/MachineFunctionPass.h>
#include <llvm/CodeGen/MachineModuleInfo.h>
#include <llvm/IR/DiagnosticInfo.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/PrintPasses.h>
#include <llvm/Support/Debug.h>
#include <llvm/Support/ManagedStatic.h>
#include <llvm/Support/raw_ostream.h>

#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/pipeline/src/zuno_backend_pipeline_priv.h"
#include "compiler/backend/target/zuno_backend_target.h"
#include "compiler/backend/zuno_backend.h"

using namespace llvm;

char ZunoModulePassManager::ID;
char ZunoFunctionPassManager::ID;
char ZunoBasicBlockPassManager::ID;

namespace {

/* ---- LLVM's loop manager, driven from outside ------------------------------ */

/* LLVM 14 keeps the loop queue and the current loop of its loop manager
 * private, and loop passes report the loops they add or delete through it
 * (addLoop, markLoopAsDeleted). The loop manager fills and walks that queue
 * itself, reaching the members through the rule that access checking does
 * not apply to the names in an explicit instantiation. */
template <typename Tag, typename Tag::Type Member> struct zunop_expose {
    friend typename Tag::Type zunop_member(Tag) { return Member; }
};

struct zunop_lpm_queue {
    using Type = std::deque<Loop *> LPPassManager::*;
    friend Type zunop_member(zunop_lpm_queue);
};
struct zunop_lpm_loops {
    using Type = LoopInfo *LPPassManager::*;
    friend Type zunop_member(zunop_lpm_loops);
};
struct zunop_lpm_current {
    using Type = Loop *LPPassManager::*;
    friend Type zunop_member(zunop_lpm_current);
};
struct zunop_lpm_deleted {
    using Type = bool LPPassManager::*;
    friend Type zunop_member(zunop_lpm_deleted);
};

/* A resolver's implementation list. addAnalysisImplsPair searches the
 * list before each append, so filling it pair by pair costs the square of
 * the table; the managers copy a prepared list in instead. */
struct zunop_resolver_impls {
    using Type = std::vector<std::pair<AnalysisID, Pass *>> AnalysisResolver::*;
    friend Type zunop_member(zunop_resolver_impls);
};

template struct zunop_expose<zunop_lpm_queue, &LPPassManager::LQ>;
template struct zunop_expose<zunop_lpm_loops, &LPPassManager::LI>;
template struct zunop_expose<zunop_lpm_current, &LPPassManager::CurrentLoop>;
template struct zunop_expose<zunop_lpm_deleted, &LPPassManager::CurrentLoopDeleted>;
template struct zunop_expose<zunop_resolver_impls, &AnalysisResolver::AnalysisImpls>;

/* The loop and its sub-loops, innermost last (LLVM's order). */
void zunop_queue_loop(Loop *L, std::deque<Loop *> &Queue)
{
    Queue.push_back(L);
    for (Loop *Inner : reverse(*L))
        zunop_queue_loop(Inner, Queue);
}

/* ---- the structure probe --------------------------------------------------- */

/* LLVM keeps the "debug-pass" level private. Its top-level manager's
 * dumpPasses() walks the managers only from Structure up, and
 * isPassDebuggingExecutionsOrMore() answers from Executions up: together
 * they tell exactly Structure. The probe is the pass that dumpPasses()
 * reaches. */
class ZunoStructureProbe final : public ModulePass {
public:
    static char ID;
    ZunoStructureProbe() : ModulePass(ID) {}
    bool runOnModule(Module &) override { return false; }
    void dumpPassStructure(unsigned) override { Reached = true; }
    bool Reached = false;
};
char ZunoStructureProbe::ID;

/* ---- the printer of a basic block ------------------------------------------- */

class ZunoBasicBlockPrinter final : public ZunoBasicBlockPass {
public:
    static char ID;
    ZunoBasicBlockPrinter(raw_ostream &OS, std::string Banner)
        : ZunoBasicBlockPass(ID), OS(OS), Banner(std::move(Banner))
    {
    }
    StringRef getPassName() const override { return "Print basic block IR"; }
    void getAnalysisUsage(AnalysisUsage &AU) const override { AU.setPreservesAll(); }
    bool runOnBasicBlock(BasicBlock &BB) override
    {
        if (isFunctionInPrintList(BB.getParent()->getName()))
            OS << Banner << '\n' << BB;
        return false;
    }

private:
    raw_ostream &OS;
    std::string Banner;
};
char ZunoBasicBlockPrinter::ID;

ManagedStatic<ZunoPassTiming> zunop_timing;

} // namespace

/* ---- basic-block passes ------------------------------------------------------ */

bool ZunoBasicBlockPass::runOnFunction(Function &F)
{
    bool Changed = doInitialization(F);
    for (BasicBlock &BB : F)
        Changed |= runOnBasicBlock(BB);
    return doFinalization(F) || Changed;
}

Pass *ZunoBasicBlockPass::createPrinterPass(raw_ostream &OS, const std::string &Banner) const
{
    return new ZunoBasicBlockPrinter(OS, Banner);
}

/* ---- the analysis table ------------------------------------------------------ */

/* The data manager whose available-analysis map is the table. It runs no
 * pass itself. */
class ZunoPassManagerImpl::AnalysisTable final : public PMDataManager {
public:
    explicit AnalysisTable(ZunoPassManagerImpl &Impl) : Impl(Impl) {}

    Pass *getAsPass() override { return &Probe; }
    bool executionsOrMore() const { return isPassDebuggingExecutionsOrMore(); }

    /* A module pass asking for a function analysis: the table's pass of
     * that identity, run on the function. */
    std::tuple<Pass *, bool> getOnTheFlyPass(Pass *, AnalysisID ID, Function &F) override
    {
        Pass *Found = findAnalysisPass(ID, false);
        if (!Found || Found->getPassKind() != PT_Function)
            return { nullptr, false };
        Impl.syncPass(*Found);
        return { Found, static_cast<FunctionPass *>(Found)->runOnFunction(F) };
    }

    ZunoPassManagerImpl &Impl;
    ZunoStructureProbe Probe;
};

bool llvm::zunoIsManager(const Pass &P)
{
    AnalysisID ID = P.getPassID();
    return ID == &ZunoModulePassManager::ID || ID == &ZunoFunctionPassManager::ID ||
           ID == &ZunoBasicBlockPassManager::ID || ID == &LPPassManager::ID;
}

ZunoPassManagerImpl::ZunoPassManagerImpl(ZunoPassManager &Owner)
    : PMTopLevelManager(new AnalysisTable(*this)), Owner(Owner)
{
    Data = static_cast<AnalysisTable *>(PassManagers.front());
    Root = std::make_unique<ZunoModulePassManager>(*this);
    Stack.push_back({ 0, Root.get(), &Root->Core });
}

/* The tree goes first: its passes release their results into a table that
 * still exists. */
ZunoPassManagerImpl::~ZunoPassManagerImpl()
{
    Root.reset();
}

PMDataManager *ZunoPassManagerImpl::getAsPMDataManager()
{
    return Data;
}

DenseMap<AnalysisID, Pass *> &ZunoPassManagerImpl::table()
{
    return *Data->getAvailableAnalysis();
}

bool ZunoPassManagerImpl::isAvailable(AnalysisID ID)
{
    return table().count(ID) != 0;
}

void ZunoPassManagerImpl::record(const ZunoHeldEntry &E)
{
    if (E.Manager)
        return;
    Pass *P = E.Entry.P.get();
    if (table().try_emplace(P->getPassID(), P).second) {
        Impls.emplace_back(P->getPassID(), P);
        ++Generation;
    }
    if (E.Immutable || E.Analysis || !HasReleases)
        return;
    auto Listed = Releases.find(P);
    if (Listed == Releases.end())
        return;
    for (Pass *Released : Listed->second)
        drop(Released->getPassID());
}

void ZunoPassManagerImpl::drop(AnalysisID ID)
{
    auto Found = table().find(ID);
    if (Found == table().end() || Found->second->getAsImmutablePass())
        return;
    Pass *Held = Found->second;
    table().erase(Found);
    for (auto &Pair : Impls)
        if (Pair.first == ID) {
            Pair = Impls.back();
            Impls.pop_back();
            break;
        }
    ++Generation;
    timerFor(*Held);
    Held->releaseMemory();
}

void ZunoPassManagerImpl::releaseAll()
{
    for (auto &Held : table()) {
        timerFor(*Held.second);
        Held.second->releaseMemory();
    }
    table().clear();
    Impls.clear();
    ++Generation;
}

void ZunoPassManagerImpl::adopt(Pass &P)
{
    if (P.getResolver())
        return;
    P.setResolver(new AnalysisResolver(*Data));
    if (ImmutablePass *Immutable = P.getAsImmutablePass())
        Immutable->initializePass();
}

void ZunoPassManagerImpl::sync(ZunoHeldEntry &E)
{
    if (E.SyncedGeneration == Generation)
        return;
    syncPass(*E.Entry.P);
    E.SyncedGeneration = Generation;
}

void ZunoPassManagerImpl::syncPass(Pass &P)
{
    AnalysisResolver *Resolver = P.getResolver();
    if (!Resolver || &Resolver->getPMDataManager() != Data)
        return;
    Resolver->*zunop_member(zunop_resolver_impls()) = Impls;
}

template <typename RunFn> void ZunoPassManagerImpl::print(Pass &P, const char *Prefix, RunFn &&Run)
{
    std::unique_ptr<Pass> Printer(P.createPrinterPass(dbgs(), (Twine(Prefix) + P.getPassName() + " ***").str()));
    Printer->setResolver(new AnalysisResolver(*Data));
    syncPass(*Printer);
    Run(*Printer);
}

bool ZunoPassManagerImpl::structureRequested()
{
    Data->Probe.Reached = false;
    dumpPasses();
    return Data->Probe.Reached && !Data->executionsOrMore();
}

ZunoPassEntry ZunoPassManagerImpl::makeEntry(Pass *P)
{
    return ZunoPassEntry{ std::shared_ptr<Pass>(P), PassRegistry::getPassRegistry()->getPassInfo(P->getPassID()) };
}

StringRef llvm::zunoLateCodegenName(const Function &F)
{
    const cmpbe_chunk_EBIN *Record = kestrinFunctionRecord(F);
    if (!Record || !Record->fnmd || !Record->fnmd->late_codegen.data)
        return StringRef();
    const cmpbe_chunk_STRI &Name = Record->fnmd->late_codegen;
    return StringRef(reinterpret_cast<const char *>(Name.data), Name.size);
}

/* A function that named a pass no function manager held got no code at
 * all; the compile must not report success. */
void ZunoPassManagerImpl::reportUnresumed(Module &M)
{
    for (Function &F : M) {
        if (F.isDeclaration() || Resumed.count(&F))
            continue;
        StringRef Name = zunoLateCodegenName(F);
        if (!Name.empty())
            F.getContext().diagnose(DiagnosticInfoUnsupported(
                F, Twine("code generation cannot resume after \"") + Name +
                       "\": no function pass of the pipeline has that name"));
    }
}

/* ---- timing ---------------------------------------------------------------- */

ZunoPassTiming *ZunoPassTiming::get(bool Create)
{
    if (!Create && !zunop_timing.isConstructed())
        return nullptr;
    return &*zunop_timing;
}

Timer *ZunoPassTiming::getPassTimer(Pass &P)
{
    if (zunoIsManager(P))
        return nullptr;
    sys::SmartScopedLock<true> Guard(Lock);
    std::unique_ptr<Timer> &Slot = Timers[&P];
    if (!Slot)
        Slot = std::make_unique<Timer>("ZunoPM", P.getPassName(), Group);
    return Slot.get();
}

/* ---- what the managers share ---------------------------------------------- */

void ZunoManagerCore::append(ZunoPassEntry Entry)
{
    Pass &P = *Entry.P;
    Impl.adopt(P);
    ZunoHeldEntry Held;
    Held.Immutable = P.getAsImmutablePass() != nullptr;
    Held.Analysis = Entry.Info && Entry.Info->isAnalysis();
    Held.Manager = zunoIsManager(P);
    Held.Printable = Entry.Info && !Entry.Info->isAnalysis();
    Held.Entry = std::move(Entry);
    Entries.push_back(std::move(Held));
}

bool ZunoManagerCore::doInitialization(Module &M)
{
    bool Changed = false;
    for (ZunoHeldEntry &E : Entries) {
        Pass &P = *E.Entry.P;
        Impl.sync(E);
        {
            TimeRegion Region(Impl.timerFor(P));
            Changed |= P.doInitialization(M);
        }
        if (E.Immutable)
            Impl.record(E);
    }
    return Changed;
}

bool ZunoManagerCore::doFinalization(Module &M)
{
    bool Changed = false;
    for (ZunoHeldEntry &E : reverse(Entries)) {
        Pass &P = *E.Entry.P;
        Impl.sync(E);
        TimeRegion Region(Impl.timerFor(P));
        Changed |= P.doFinalization(M);
    }
    return Changed;
}

void ZunoManagerCore::dropAll()
{
    for (ZunoHeldEntry &E : Entries)
        Impl.drop(E.Entry.P->getPassID());
}

void ZunoManagerCore::dumpStructure(StringRef Name, unsigned Offset)
{
    dbgs().indent(Offset * 2) << Name << '\n';
    for (ZunoHeldEntry &E : Entries)
        E.Entry.P->dumpPassStructure(Offset + 1);
}

template <typename RunFn> bool ZunoManagerCore::runEntry(ZunoHeldEntry &E, RunFn &&Run, const bool *UnitGone)
{
    Pass &P = *E.Entry.P;
    AnalysisID ID = P.getPassID();
    if ((E.Immutable || E.Analysis) && Impl.isAvailable(ID))
        return false;
    Impl.drop(ID);
    if (E.Printable && shouldPrintBeforePass(E.Entry.Info->getPassArgument()))
        Impl.print(P, "*** IR Dump Before ", Run);
    Impl.sync(E);
    bool Changed;
    {
        TimeRegion Region(Impl.timerFor(P));
        Changed = Run(P);
    }
    if (E.Printable && !(UnitGone && *UnitGone) && shouldPrintAfterPass(E.Entry.Info->getPassArgument()))
        Impl.print(P, "*** IR Dump After ", Run);
    Impl.record(E);
    return Changed;
}

/* ---- the four managers ------------------------------------------------------- */

bool ZunoModulePassManager::runOnModule(Module &M)
{
    auto Run = [&M](Pass &P) { return static_cast<ModulePass &>(P).runOnModule(M); };
    bool Changed = false;
    for (ZunoHeldEntry &E : Core.Entries)
        Changed |= Core.runEntry(E, Run);
    return Changed;
}

namespace {

MachineModuleInfo *zunop_mmi(ZunoPassManagerImpl &Impl)
{
    Pass *Info = Impl.table().lookup(&MachineModuleInfoWrapperPass::ID);
    return Info ? &static_cast<MachineModuleInfoWrapperPass *>(Info)->getMMI() : nullptr;
}

bool zunop_failed_selection(ZunoPassManagerImpl &Impl, const Function &F)
{
    MachineModuleInfo *MMI = zunop_mmi(Impl);
    const MachineFunction *MF = MMI ? MMI->getMachineFunction(F) : nullptr;
    return MF && MF->getProperties().hasProperty(MachineFunctionProperties::Property::FailedISel);
}

} // namespace

void ZunoFunctionPassManager::findRegisterFileTrial()
{
    Selection = Allocator = Core.Entries.size();
    for (size_t I = 0; I < Core.Entries.size(); ++I) {
        const ZunoHeldEntry &E = Core.Entries[I];
        if (Selection == Core.Entries.size() && dynamic_cast<MachineFunctionPass *>(E.Entry.P.get()))
            Selection = I;
        if (Selection < I && E.Entry.Info && E.Entry.Info->getPassArgument() == "greedy") {
            Allocator = I;
            break;
        }
    }
}

bool ZunoFunctionPassManager::retryWithFullFile(Function &F)
{
    MachineModuleInfo *MMI = zunop_mmi(Core.Impl);
    const MachineFunction *MF = MMI ? MMI->getMachineFunction(F) : nullptr;
    if (!MF || !kestrinReducedFileTrialSpilled(*MF))
        return false;
    F.addFnAttr(KestrinRegisterFileAttr, "full");
    for (size_t I = Selection; I < Core.Entries.size(); ++I)
        Core.Impl.drop(Core.Entries[I].Entry.P->getPassID());
    MMI->deleteMachineFunctionFor(F);
    return true;
}

bool ZunoFunctionPassManager::runOnModule(Module &M)
{
    findRegisterFileTrial();
    bool Changed = false;
    for (Function &F : M) {
        if (!F.isDeclaration()) {
            auto Run = [&F](Pass &P) { return static_cast<FunctionPass &>(P).runOnFunction(F); };
            /* Skipped passes take no part in the bookkeeping: an analysis
             * that did not run on this function must not count as
             * available for it. */
            StringRef Pending = zunoLateCodegenName(F);
            /* A function selected here tries the reduced register file
             * first (on GPUs that have one) when the greedy allocator
             * follows; if the allocator had to spill, its machine code is
             * thrown away and selection runs again with the full file,
             * once. A resumed function keeps the file it was selected
             * with. */
            const bool Trial = Pending.empty() && Allocator < Core.Entries.size() &&
                               !F.hasFnAttribute(KestrinRegisterFileAttr);
            if (Trial)
                F.addFnAttr(KestrinRegisterFileAttr, "reduced");
            for (size_t I = 0; I < Core.Entries.size(); ++I) {
                ZunoHeldEntry &E = Core.Entries[I];
                if (Pending.empty()) {
                    Changed |= Core.runEntry(E, Run);
                    /* A function that failed selection has no machine code
                     * for the passes after it: its code generation ends
                     * with the error the selector reported. */
                    if (zunop_failed_selection(Core.Impl, F))
                        break;
                    if (Trial && I == Allocator && retryWithFullFile(F)) {
                        /* The analyses selection reads were released at
                         * their last use in the first round: compute the
                         * missing ones again before selecting again. */
                        for (size_t J = 0; J < Selection; ++J)
                            if (Core.Entries[J].Analysis)
                                Changed |= Core.runEntry(Core.Entries[J], Run);
                        I = Selection - 1;
                    }
                } else if (E.Entry.P->getPassName() == Pending) {
                    Pending = StringRef();
                    Core.Impl.noteResumed(F);
                }
            }
            if (Trial)
                F.removeFnAttr(KestrinRegisterFileAttr);
        }
        Core.dropAll();
    }
    return Changed;
}

bool ZunoBasicBlockPassManager::runOnFunction(Function &F)
{
    bool Changed = false;
    for (ZunoHeldEntry &E : Core.Entries) {
        Core.Impl.sync(E);
        TimeRegion Region(Core.Impl.timerFor(*E.Entry.P));
        Changed |= static_cast<ZunoBasicBlockPass &>(*E.Entry.P).doInitialization(F);
    }
    for (BasicBlock &BB : F) {
        auto Run = [&BB](Pass &P) { return static_cast<ZunoBasicBlockPass &>(P).runOnBasicBlock(BB); };
        for (ZunoHeldEntry &E : Core.Entries)
            Changed |= Core.runEntry(E, Run);
        Core.dropAll();
    }
    for (ZunoHeldEntry &E : reverse(Core.Entries)) {
        Core.Impl.sync(E);
        TimeRegion Region(Core.Impl.timerFor(*E.Entry.P));
        Changed |= static_cast<ZunoBasicBlockPass &>(*E.Entry.P).doFinalization(F);
    }
    return Changed;
}

bool ZunoLoopPassManager::runOnFunction(Function &F)
{
    /* The pipeline must have placed the loop information ahead. */
    auto *Info = getAnalysisIfAvailable<LoopInfoWrapperPass>();
    if (!Info) {
        F.getContext().diagnose(
            DiagnosticInfoUnsupported(F, "a loop group runs without the loop information of the function"));
        return false;
    }
    LoopInfo &Loops = Info->getLoopInfo();
    this->*zunop_member(zunop_lpm_loops()) = &Loops;
    std::deque<Loop *> &Queue = this->*zunop_member(zunop_lpm_queue());
    Loop *&Current = this->*zunop_member(zunop_lpm_current());
    bool &Deleted = this->*zunop_member(zunop_lpm_deleted());

    Queue.clear();
    for (Loop *L : reverse(Loops))
        zunop_queue_loop(L, Queue);
    if (Queue.empty())
        return false;

    bool Changed = false;
    for (Loop *L : Queue)
        for (ZunoHeldEntry &E : Core.Entries) {
            Core.Impl.sync(E);
            TimeRegion Region(Core.Impl.timerFor(*E.Entry.P));
            Changed |= static_cast<LoopPass &>(*E.Entry.P).doInitialization(L, *this);
        }

    auto Run = [this, &Current](Pass &P) { return static_cast<LoopPass &>(P).runOnLoop(Current, *this); };
    while (!Queue.empty()) {
        Current = Queue.back();
        Deleted = false;
        for (ZunoHeldEntry &E : Core.Entries) {
            Changed |= Core.runEntry(E, Run, &Deleted);
            if (Deleted)
                break;
        }
        Core.dropAll();
        /* A deleted loop was put back at the end of the queue by LLVM. */
        Queue.pop_back();
    }
    Current = nullptr;

    for (ZunoHeldEntry &E : Core.Entries) {
        Core.Impl.sync(E);
        TimeRegion Region(Core.Impl.timerFor(*E.Entry.P));
        Changed |= static_cast<LoopPass &>(*E.Entry.P).doFinalization();
    }
    return Changed;
}

/* ---- ZunoPassManager ------------------------------------------------------------ */

ZunoPassManager::ZunoPassManager()
{
    /* Timers and pass records are registered with LLVM from here on; the
     * back end's initialisation keeps the library loaded for them. */
    kestrinInitializeBackend();
    Impl = std::make_unique<ZunoPassManagerImpl>(*this);
}

ZunoPassManager::~ZunoPassManager() = default;

Pass *ZunoPassManager::openLevel(unsigned Level)
{
    if (Level > 3)
        return nullptr;
    auto &Stack = Impl->Stack;
    while (Stack.back().Number > Level)
        Stack.pop_back();
    if (Stack.back().Number == Level)
        return Stack.back().Manager;
    /* Basic-block and loop managers sit in a function manager, never in
     * each other. */
    if (Level >= 2 && Stack.back().Number != 1)
        openLevel(1);

    Pass *Manager;
    ZunoManagerCore *Core;
    if (Level == 1) {
        auto *M = new ZunoFunctionPassManager(*Impl);
        Manager = M, Core = &M->Core;
    } else if (Level == 2) {
        auto *M = new ZunoBasicBlockPassManager(*Impl);
        Manager = M, Core = &M->Core;
    } else {
        auto *M = new ZunoLoopPassManager(*Impl);
        Manager = M, Core = &M->Core;
    }
    Stack.back().Core->append(Impl->makeEntry(Manager));
    Stack.push_back({ Level, Manager, Core });
    return Manager;
}

void ZunoPassManager::add(Pass *P)
{
    unsigned Level;
    switch (P->getPassKind()) {
    case PT_Module:
        Level = 0;
        break;
    case PT_Function:
        Level = dynamic_cast<ZunoBasicBlockPass *>(P) ? 2 : 1;
        break;
    case PT_Loop:
        Level = 3;
        break;
    default:
        if (Impl->Error.empty())
            Impl->Error = ("the GPU pass managers cannot run \"" + P->getPassName() + "\"").str();
        delete P;
        return;
    }
    openLevel(Level);
    Impl->Stack.back().Core->append(Impl->makeEntry(P));
}

bool ZunoPassManager::run(Module &M)
{
    ZunoPassManagerImpl &I = *Impl;
    I.Timing = TimePassesIsEnabled ? ZunoPassTiming::get(true) : nullptr;
    if (I.structureRequested())
        I.Root->dumpPassStructure(0);

    I.Resumed.clear();
    bool Changed = I.Root->doInitialization(M);
    Changed |= I.Root->runOnModule(M);
    Changed |= I.Root->doFinalization(M);
    /* A function whose code generation stopped early (a failed selection)
     * keeps its machine function; a pipeline run again on a later module
     * would find it under a reused function address and skip selection. */
    if (Pass *Info = I.table().lookup(&MachineModuleInfoWrapperPass::ID))
        for (Function &F : M)
            static_cast<MachineModuleInfoWrapperPass *>(Info)->getMMI().deleteMachineFunctionFor(F);
    I.releaseAll();
    I.reportUnresumed(M);
    I.Resumed.clear();
    return Changed;
}

const std::string &ZunoPassManager::getError() const
{
    return Impl->Error;
}
