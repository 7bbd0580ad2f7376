/* The clause dependency analyses (see zuno_backend_clause_deps.h). */
#include "compiler/backend/sched/zuno_backend_clause_deps.h"

#include <array>
#include <memory>

#include <llvm/ADT/PostOrderIterator.h>
#include <llvm/Analysis/AliasAnalysis.h>
#include <llvm/CodeGen/MachineFrameInfo.h>
#include <llvm/CodeGen/MachineFunction.h>
#include <llvm/CodeGen/PseudoSourceValue.h>
#include <llvm/CodeGen/TargetRegisterInfo.h>
#include <llvm/CodeGen/TargetSubtargetInfo.h>
#include <llvm/IR/DiagnosticInfo.h>

#include "compiler/backend/sched/zuno_backend_clause_helpers.h"
#include "compiler/backend/sched/zuno_backend_clauses.h"
#include "compiler/backend/target/zuno_backend_target.h"
#include "compiler/backend/zuno_backend.h"

using namespace llvm;

void KestrinClauseDepTable::clear()
{
    ClauseIndex.clear();
    Clauses.clear();
    WaitProducers.clear();
    StagingReaders.clear();
}

int32_t KestrinClauseDeps::indexOf(const MachineInstr *Head, unsigned List) const
{
    auto it = Table.ClauseIndex.find(Head);
    if (it == Table.ClauseIndex.end())
        return -1;
    return List == 0 ? it->second.WaitIndex : it->second.BarrierIndex;
}

void KestrinClauseDeps::clear()
{
    Table.clear();
    WaitMap.clear();
    BarrierMap.clear();
    ExitWaits.clear();
    Function = nullptr;
}

namespace {

/* The clause before Q in Q's block, or null when Q is the first. */
MachineInstr *kestrin_previous_clause(MachineInstr &Q)
{
    MachineBasicBlock &mbb = *Q.getParent();
    MachineBasicBlock::iterator it = Q.getIterator();
    if (it == mbb.begin())
        return nullptr;
    return &*std::prev(it);
}

void kestrin_record(KestrinClauseWaitMap &Results, unsigned Count, unsigned P, const MachineInstr *Q, MachineInstr *W)
{
    std::vector<KestrinClauseWaits> &list = Results[Q];
    for (KestrinClauseWaits &w : list)
        if (w.Clause == W) {
            w.Producers.set(P);
            return;
        }
    list.push_back({ W, BitVector(Count) });
    list.back().Producers.set(P);
}

struct toucher {
    MachineInstr *Clause = nullptr;
    unsigned Seq = 0;
};

/* The nearer of a best and a candidate after the walk position: the
 * candidate when its sequence number is at least the best's. */
void kestrin_later(toucher &Best, const toucher &Candidate)
{
    if (Candidate.Clause && (!Best.Clause || Candidate.Seq >= Best.Seq))
        Best = Candidate;
}

struct block_state {
    MachineBasicBlock *Block;
    BitVector Gen, Kill, NotKill, Out;
    KestrinResourceSet Touched;
    std::array<toucher, KestrinResourceSet::Size> Last;
};

/* One instance of the scheme: the wait analysis or the barrier analysis. */
class kestrin_dep_solver {
public:
    kestrin_dep_solver(MachineFunction &MF, AAResults *AA, KestrinClauseDeps &Deps, bool Barrier,
                       const KestrinClauseDepOptions &Options)
        : MF(MF), TRI(*MF.getSubtarget().getRegisterInfo()), AA(AA), Deps(Deps), Barrier(Barrier),
          Results(Barrier ? Deps.BarrierMap : Deps.WaitMap), Count(Deps.listSize(Barrier ? 1 : 0))
    {
        const unsigned o = Options.Kinds;
        Data = !Barrier && (o == 2 || o == 3);
        Hidden = !Barrier && (o == 1 || o == 3);
        Memory = !Barrier && !(o == 1 || o == 2);
    }

    void run();
    /* The producers outstanding at the end of a block (empty for a block
     * that was not reached). */
    BitVector outOf(const MachineBasicBlock &MBB) const
    {
        auto it = StateOf.find(&MBB);
        return it == StateOf.end() ? BitVector(Count) : it->second->Out;
    }
    bool failed() const { return Failed; }

private:
    MachineFunction &MF;
    const TargetRegisterInfo &TRI;
    AAResults *AA;
    KestrinClauseDeps &Deps;
    bool Barrier;
    KestrinClauseWaitMap &Results;
    unsigned Count;
    bool Data = false, Hidden = false, Memory = false;
    bool Failed = false;
    std::vector<std::unique_ptr<block_state>> States;
    DenseMap<const MachineBasicBlock *, block_state *> StateOf;
    std::array<SmallVector<uint32_t, 4>, KestrinResourceSet::Size> ResourceLists;

    /* The positions of R0..R63 covered by Reg: the roots of its units. */
    SmallVector<unsigned, 4> covered(Register Reg) const
    {
        SmallVector<unsigned, 4> out;
        if (!Reg.isPhysical())
            return out;
        for (MCRegUnitIterator unit(Reg.asMCReg(), &TRI); unit.isValid(); ++unit)
            for (MCRegUnitRootIterator root(*unit, &TRI); root.isValid(); ++root)
                if (*root >= Kestrin::R0 && *root <= Kestrin::R63) {
                    const unsigned g = unsigned(*root - Kestrin::R0);
                    if (!is_contained(out, g))
                        out.push_back(g);
                }
        return out;
    }

    void touch(block_state &S, unsigned R, MachineInstr *Y, unsigned Seq)
    {
        if (!S.Touched.set(R)) {
            Failed = true;
            return;
        }
        S.Last[R] = { Y, Seq };
    }

    const KestrinMessageClause &entry(unsigned P) const { return Deps.getClause(P, Barrier ? 1 : 0); }
    KestrinMessageFootprint footprint(unsigned P) const { return kestrinComputeMessageFootprint(entry(P), AA); }
    bool isProducer(const MachineInstr *H, int32_t &P) const
    {
        P = Deps.indexOf(H, Barrier ? 1 : 0);
        return P >= 0;
    }

    void recordRegisters(block_state &S, MachineInstr &Y, unsigned Seq)
    {
        for (MachineInstr &mi : kestrinClauseMembers(Y))
            for (const MachineOperand &mo : mi.operands()) {
                if (!mo.isReg() || !mo.getReg())
                    continue;
                if (mo.getReg() == Kestrin::HiddenReg) {
                    if (Hidden && mo.isDef())
                        touch(S, KestrinResourceSet::Hidden, &Y, Seq);
                    continue;
                }
                if (Barrier ? !mo.isDef() : !Data)
                    continue;
                for (unsigned g : covered(mo.getReg()))
                    touch(S, g, &Y, Seq);
            }
    }

    void recordConflicts(block_state &S, MachineInstr &Y, unsigned Seq)
    {
        int32_t p;
        if (Barrier || !Memory || !isProducer(&Y, p))
            return;
        const KestrinMessageFootprint fp = footprint(unsigned(p));
        if (fp.Access.any())
            fp.Conflicts.forEach([&](unsigned r) { touch(S, r, &Y, Seq); });
    }

    void scanProducer(block_state &S, MachineInstr &X, unsigned P);
    void scanReader(block_state &S, MachineInstr &X, unsigned P);
    void scanBlock(block_state &S);
    toucher findIncoming(block_state &S, unsigned P) const;
    void resolveIncoming(block_state &S);
};

void kestrin_dep_solver::scanProducer(block_state &S, MachineInstr &X, unsigned P)
{
    const KestrinMessageClause &e = entry(P);
    toucher best;
    Register d;
    const bool writes = kestrinMessageWritesData(*e.Message, e.Descriptor, d);
    const SmallVector<unsigned, 4> regs = writes ? covered(d) : SmallVector<unsigned, 4>();
    bool no_data = true;
    if (Data)
        for (unsigned g : regs)
            if (S.Touched.test(g)) {
                no_data = false;
                kestrin_later(best, S.Last[g]);
            }
    const bool hidden = Hidden && kestrinOnlyImplicitIsHiddenReg(*e.Message);
    bool no_hidden = true;
    if (hidden) {
        no_hidden = !S.Touched.test(KestrinResourceSet::Hidden);
        kestrin_later(best, S.Last[KestrinResourceSet::Hidden]);
    }
    KestrinMessageFootprint fp;
    bool memory = false, no_mem = true;
    toucher mem;
    if (Memory) {
        fp = footprint(P);
        memory = fp.Access.any();
        if (memory) {
            const KestrinResourceSet k = fp.Access & S.Touched;
            no_mem = !k.any();
            k.forEach([&](unsigned r) { kestrin_later(mem, S.Last[r]); });
        }
    }
    if (no_data && no_hidden && no_mem) {
        S.Gen.set(P);
        if (Data)
            for (unsigned g : regs)
                ResourceLists[g].push_back(P);
        if (hidden)
            ResourceLists[KestrinResourceSet::Hidden].push_back(P);
        if (memory)
            fp.Access.forEach([&](unsigned r) { ResourceLists[r].push_back(P); });
        return;
    }
    const toucher q = mem.Clause && (!best.Clause || mem.Seq > best.Seq) ? mem : best;
    kestrin_record(Results, Count, P, q.Clause, kestrin_previous_clause(*q.Clause));
}

void kestrin_dep_solver::scanReader(block_state &S, MachineInstr &X, unsigned P)
{
    const KestrinMessageClause &e = entry(P);
    Register d;
    if (!kestrinMessageReadsData(*e.Message, e.Descriptor, d))
        return;
    const SmallVector<unsigned, 4> regs = covered(d);
    toucher best;
    for (unsigned g : regs)
        if (S.Touched.test(g))
            kestrin_later(best, S.Last[g]);
    if (best.Clause) {
        kestrin_record(Results, Count, P, best.Clause, kestrin_previous_clause(*best.Clause));
        return;
    }
    S.Gen.set(P);
    for (unsigned g : regs)
        ResourceLists[g].push_back(P);
}

void kestrin_dep_solver::scanBlock(block_state &S)
{
    SmallVector<MachineInstr *, 16> heads;
    for (MachineInstr &mi : *S.Block)
        heads.push_back(&mi);
    MachineInstr *y = nullptr;
    unsigned seq = 0;
    for (auto it = heads.rbegin(); it != heads.rend(); ++it, ++seq) {
        MachineInstr &x = **it;
        if (y) {
            recordRegisters(S, *y, seq - 1);
            recordConflicts(S, *y, seq - 1);
        }
        int32_t p;
        if (isProducer(&x, p)) {
            if (Barrier)
                scanReader(S, x, unsigned(p));
            else
                scanProducer(S, x, unsigned(p));
        }
        y = &x;
    }
    if (y) {
        recordRegisters(S, *y, seq - 1);
        recordConflicts(S, *y, seq - 1);
    }
}

toucher kestrin_dep_solver::findIncoming(block_state &S, unsigned P) const
{
    const KestrinMessageClause &e = entry(P);
    toucher best;
    Register d;
    if (Barrier) {
        if (kestrinMessageReadsData(*e.Message, e.Descriptor, d))
            for (unsigned g : covered(d))
                kestrin_later(best, S.Last[g]);
        return best;
    }
    if (Data && kestrinMessageWritesData(*e.Message, e.Descriptor, d))
        for (unsigned g : covered(d))
            kestrin_later(best, S.Last[g]);
    if (Hidden && kestrinOnlyImplicitIsHiddenReg(*e.Message))
        kestrin_later(best, S.Last[KestrinResourceSet::Hidden]);
    if (Memory) {
        const KestrinMessageFootprint fp = footprint(P);
        if (fp.Access.any())
            (fp.Access & S.Touched).forEach([&](unsigned r) { kestrin_later(best, S.Last[r]); });
    }
    return best;
}

void kestrin_dep_solver::resolveIncoming(block_state &S)
{
    MachineBasicBlock &b = *S.Block;
    if (b.empty())
        return;
    MachineInstr &first = *b.begin();
    for (MachineBasicBlock *pred : b.predecessors()) {
        BitVector k = S.Kill;
        k &= outOf(*pred);
        for (unsigned p : k.set_bits()) {
            const toucher q = findIncoming(S, p);
            if (!q.Clause)
                continue;
            MachineInstr *w = q.Clause == &first ? kestrinTransferClause(*pred, b) : kestrin_previous_clause(*q.Clause);
            /* A predecessor without clauses: wait right after the producer. */
            if (!w)
                w = entry(p).Clause;
            kestrin_record(Results, Count, p, q.Clause, w);
        }
    }
}

void kestrin_dep_solver::run()
{
    if (MF.empty())
        return;
    ReversePostOrderTraversal<MachineFunction *> rpo(&MF);
    for (MachineBasicBlock *mbb : rpo) {
        auto s = std::make_unique<block_state>();
        s->Block = mbb;
        s->Gen.resize(Count);
        s->Kill.resize(Count);
        s->NotKill.resize(Count);
        s->Out.resize(Count);
        StateOf[mbb] = s.get();
        scanBlock(*s);
        States.push_back(std::move(s));
    }
    for (auto &s : States) {
        s->Touched.forEach([&](unsigned r) {
            for (uint32_t p : ResourceLists[r])
                s->Kill.set(p);
        });
        s->NotKill = s->Kill;
        s->NotKill.flip();
    }
    /* Unreached predecessors have no state and contribute nothing. */
    for (bool changed = true; changed;) {
        changed = false;
        for (auto &s : States) {
            BitVector in(Count);
            for (MachineBasicBlock *pred : s->Block->predecessors())
                if (block_state *ps = StateOf.lookup(pred))
                    in |= ps->Out;
            in &= s->NotKill;
            in |= s->Gen;
            if (in != s->Out) {
                s->Out = in;
                changed = true;
            }
        }
    }
    for (auto &s : States)
        resolveIncoming(*s);
}

void kestrin_build_table(MachineFunction &MF, AAResults *AA, const KestrinClauseDepOptions &Options,
                         KestrinClauseDepTable &T)
{
    for (MachineBasicBlock &mbb : MF)
        for (MachineInstr &head : mbb) {
            MachineInstr *msg = nullptr;
            const uint16_t d = kestrinFindClauseMessage(head, &msg);
            if (kestrinMessageKind(d) > 15)
                continue;
            const uint32_t i = uint32_t(T.Clauses.size());
            T.Clauses.push_back({ &head, msg, d });
            KestrinClauseDepTable::Index index;
            Register reg;
            if (kestrinClauseMessageReadsData(head, reg)) {
                index.BarrierIndex = int32_t(T.StagingReaders.size());
                T.StagingReaders.push_back(i);
            }
            const bool writes = kestrinClauseMessageWritesData(head, reg);
            const bool hidden = kestrinOnlyImplicitIsHiddenReg(*msg);
            const bool access = kestrinComputeMessageFootprint(T.Clauses.back(), AA).Access.any();
            bool tracked;
            switch (Options.Kinds) {
            case 1: tracked = hidden; break;
            case 2: tracked = writes; break;
            case 3: tracked = hidden || writes || access; break;
            default: tracked = access; break;
            }
            if (tracked) {
                index.WaitIndex = int32_t(T.WaitProducers.size());
                T.WaitProducers.push_back(i);
            }
            T.ClauseIndex.insert({ &head, index });
        }
}

} // namespace

bool llvm::kestrinAnalyzeClauseDeps(MachineFunction &MF, AAResults *AA, const KestrinClauseDepOptions &Options,
                                    KestrinClauseDeps &Deps)
{
    Deps.clear();
    Deps.Function = &MF;
    kestrin_build_table(MF, AA, Options, Deps.Table);
    kestrin_dep_solver waits(MF, AA, Deps, false, Options);
    waits.run();

    /* Messages that touch callee-saved stack slots complete before any
     * exit of the function (every block without successors). */
    const MachineFrameInfo &frame = MF.getFrameInfo();
    if (frame.isCalleeSavedInfoValid() && !frame.getCalleeSavedInfo().empty()) {
        SmallVector<int, 8> slots;
        for (const CalleeSavedInfo &info : frame.getCalleeSavedInfo())
            slots.push_back(info.getFrameIdx());
        BitVector out(Deps.listSize(0));
        for (MachineBasicBlock &mbb : MF)
            if (mbb.succ_empty())
                out |= waits.outOf(mbb);
        for (unsigned p : out.set_bits()) {
            const KestrinMessageClause &c = Deps.getClause(p, 0);
            for (const MachineMemOperand *o : c.Message->memoperands()) {
                const auto *fixed = dyn_cast_or_null<FixedStackPseudoSourceValue>(o->getPseudoValue());
                if (fixed && is_contained(slots, fixed->getFrameIndex())) {
                    Deps.ExitWaits.push_back(c.Clause);
                    break;
                }
            }
        }
    }

    kestrin_dep_solver barriers(MF, AA, Deps, true, Options);
    barriers.run();
    if (waits.failed() || barriers.failed()) {
        MF.getFunction().getContext().diagnose(DiagnosticInfoUnsupported(
            MF.getFunction(), "Internal error: a clause dependency names a resource outside the resource space"));
        return false;
    }
    return true;
}

char KestrinClauseDepAnalysis::ID;

void KestrinClauseDepAnalysis::getAnalysisUsage(AnalysisUsage &AU) const
{
    AU.setPreservesAll();
    MachineFunctionPass::getAnalysisUsage(AU);
}

bool KestrinClauseDepAnalysis::runOnMachineFunction(MachineFunction &MF)
{
    KestrinClauseDepOptions options;
    options.Kinds = kestrinBackendOptions().ClauseDepAnalysis;
    options.Local = kestrinBackendOptions().ClauseDepLocalAnalysis;
    auto *aa = getAnalysisIfAvailable<AAResultsWrapperPass>();
    kestrinAnalyzeClauseDeps(MF, aa ? &aa->getAAResults() : nullptr, options, Deps);
    return !Deps.empty();
}
