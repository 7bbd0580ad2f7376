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
#include "compiler/backend/target/zuno_backend_encoding.h"
#include "compiler/backend/target/zuno_backend_instr_info.h"
#include "compiler/backend/target/zuno_backend_target.h"
#include "compiler/backend/zuno_backend.h"

using namespace llvm;

// Works out, for the message clauses of a function, which later clauses must hold off until a
// message has completed (waits) or has read its data register (barriers), and in which clause the
// holding off happens. kestrinAnalyzeClauseDeps first builds the table that numbers the producers,
// then runs one kestrin_dep_solver for waits and another for barriers. A solver walks the reached
// blocks backwards, settles dependencies inside a block, and carries the remaining producers along
// the control flow with gen and kill sets. Bit numbers are positions in the table's lists, so the
// table must be complete before a solver is constructed.
void KestrinClauseDepTable::clear()
{
    ClauseIndex.clear();
    Clauses.clear();
    WaitProducers.clear();
    StagingReaders.clear();
}

// List 0 selects the wait producers and any other value the staging readers. The two numberings
// are separate, so an index from one must not be used with the other. A clause without a table
// entry gives -1.
int32_t KestrinClauseDeps::indexOf(const MachineInstr *Head, unsigned List) const
{
    auto it = Table.ClauseIndex.find(Head);
    if (it == Table.ClauseIndex.end())
        return -1;
    return List == 0 ? it->second.WaitIndex : it->second.BarrierIndex;
}

// The maps and ExitWaits hold pointers to instructions of the analyzed function, so they are
// dropped together with Function.
void KestrinClauseDeps::clear()
{
    Table.clear();
    WaitMap.clear();
    BarrierMap.clear();
    ExitWaits.clear();
    Function = nullptr;
}

namespace {

/* The registers a message writes when it completes: its data register,
 * every other register it defines (an address computation through the
 * attribute unit returns its address without a data register in its
 * descriptor, and a clause reading it must still wait) and, for an
 * atomic, the old value its FMA part returns. */
SmallVector<Register, 2> kestrin_message_results(const KestrinMessageClause &E)
{
    SmallVector<Register, 2> out;
    Register d;
    if (kestrinMessageWritesData(*E.Message, E.Descriptor, d))
        out.push_back(d);
    // HiddenReg is left out because the solver follows it as a resource of its own, apart from
    // R0..R63.
    for (const MachineOperand &mo : E.Message->defs())
        if (mo.isReg() && mo.getReg().isPhysical() && mo.getReg() != Kestrin::HiddenReg &&
            !is_contained(out, mo.getReg()))
            out.push_back(mo.getReg());
    if (kestrinMessageKind(E.Descriptor) == 8) {
        const MachineInstr *part = nullptr;
        for (const MachineInstr &mi : kestrinClauseMembers(*E.Clause)) {
            // Stopping at the message and overwriting part on each match leaves the last P_FMA
            // instruction before the message.
            if (&mi == E.Message)
                break;
            if (kestrinInstrSlotClass(mi) == P_FMA)
                part = &mi;
        }
        if (part)
            for (const MachineOperand &mo : part->defs())
                if (mo.isReg() && mo.getReg())
                    out.push_back(mo.getReg());
    }
    return out;
}

/* The clause before Q in Q's block, or null when Q is the first. */
MachineInstr *kestrin_previous_clause(MachineInstr &Q)
{
    MachineBasicBlock &mbb = *Q.getParent();
    MachineBasicBlock::iterator it = Q.getIterator();
    if (it == mbb.begin())
        return nullptr;
    // The block iterator steps over whole bundles, so the result is the head of the previous
    // clause and not one of its members.
    return &*std::prev(it);
}

// Notes that W must wait for producer P before Q runs. Records are keyed by consumer and then by
// waiting clause: if producers 2 and 5 both wait in W for Q, they share one record with bits 2 and
// 5 set, while another waiting clause for Q gets a second record.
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

// A clause that touched some resource, with its distance from the block's end: the last clause has
// Seq 0, the one before it 1. A null Clause means nothing touched the resource.
struct toucher {
    MachineInstr *Clause = nullptr;
    unsigned Seq = 0;
};

/* The nearer of a best and a candidate after the walk position: the
 * candidate when its sequence number is at least the best's. */
void kestrin_later(toucher &Best, const toucher &Candidate)
{
    // An empty candidate leaves Best alone. The walk runs backwards, so a larger Seq lies nearer
    // to the producer: of touchers with Seq 3 and 6, the one with 6 executes first. Within one
    // block equal numbers mean the same clause.
    if (Candidate.Clause && (!Best.Clause || Candidate.Seq >= Best.Seq))
        Best = Candidate;
}

/* A clause of the local refinement: a message clause of a producer with
 * memory accesses, or a clause some producer's wait may go to. */
struct local_node {
    SmallVector<local_node *, 1> Successors; /* candidate consumers, nearest first */
    MachineInstr *Clause = nullptr;
    uint32_t Producer = 0; /* message nodes: the index in the producer list */
    unsigned Seq = 0;
    bool IsMessage = false;
    // True when no nodes were left beyond the window. If all candidates then prove independent,
    // the wait may move to the block's exit.
    bool WindowReachesEnd = false;
};

// What one backward walk learns about a block. A state is kept for the solver's whole life, since
// the later phases read Touched, Last and Out again.
struct block_state {
    MachineBasicBlock *Block;
    // One bit per producer: Gen holds those of this block still outstanding at its end, Kill those
    // whose resources this block touches, NotKill the complement of Kill, and Out those
    // outstanding on leaving.
    BitVector Gen, Kill, NotKill, Out;
    KestrinResourceSet Touched;
    // Indexed by resource. During the walk it names the nearest toucher after the current
    // position; once the walk is over it names the block's first toucher.
    std::array<toucher, KestrinResourceSet::Size> Last;
    /* The local refinement: nodes in creation order, the producers whose
     * memory-only wait is deferred (with their first memory consumer). */
    std::vector<std::unique_ptr<local_node>> Nodes;
    DenseMap<const MachineInstr *, local_node *> NodeOf;
    SmallVector<std::pair<local_node *, local_node *>, 10> Pairs;
};

/* One instance of the scheme: the wait analysis or the barrier analysis. */
class kestrin_dep_solver {
public:
    // Count is read from the table here and sizes every bit set of this solver. For barriers Data,
    // Hidden and Memory stay false, as that instance follows register writes alone.
    kestrin_dep_solver(MachineFunction &MF, AAResults *AA, KestrinClauseDeps &Deps, bool Barrier,
                       const KestrinClauseDepOptions &Options)
        : MF(MF), TRI(*MF.getSubtarget().getRegisterInfo()), AA(AA), Deps(Deps), Barrier(Barrier),
          Results(Barrier ? Deps.BarrierMap : Deps.WaitMap), Count(Deps.listSize(Barrier ? 1 : 0))
    {
        // Kinds 1 follows the hidden register, 2 the data registers, 3 both of these and memory,
        // and any other value memory alone. Local refinement needs memory tracking.
        const unsigned o = Options.Kinds;
        Data = !Barrier && (o == 2 || o == 3);
        Hidden = !Barrier && (o == 1 || o == 3);
        Memory = !Barrier && !(o == 1 || o == 2);
        Local = Memory && Options.Local;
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
    bool Data = false, Hidden = false, Memory = false, Local = false;
    bool Failed = false;
    std::vector<std::unique_ptr<block_state>> States;
    DenseMap<const MachineBasicBlock *, block_state *> StateOf;
    // For each resource, the producers that leave their own block while still holding it. The Kill
    // sets are derived from these lists.
    std::array<SmallVector<uint32_t, 4>, KestrinResourceSet::Size> ResourceLists;

    /* The positions of R0..R63 covered by Reg: the roots of its units. */
    SmallVector<unsigned, 4> covered(Register Reg) const
    {
        SmallVector<unsigned, 4> out;
        if (!Reg.isPhysical())
            return out;
        // Going through register units lets overlapping registers meet on the same positions: a
        // register made up of R4 and R5 yields 4 and 5, so it conflicts with a use of R5 alone.
        for (MCRegUnitIterator unit(Reg.asMCReg(), &TRI); unit.isValid(); ++unit)
            for (MCRegUnitRootIterator root(*unit, &TRI); root.isValid(); ++root)
                if (*root >= Kestrin::R0 && *root <= Kestrin::R63) {
                    const unsigned g = unsigned(*root - Kestrin::R0);
                    if (!is_contained(out, g))
                        out.push_back(g);
                }
        return out;
    }

    /* The positions of the registers message E writes. */
    SmallVector<unsigned, 4> coveredResults(const KestrinMessageClause &E) const
    {
        SmallVector<unsigned, 4> out;
        for (Register r : kestrin_message_results(E))
            for (unsigned g : covered(r))
                if (!is_contained(out, g))
                    out.push_back(g);
        return out;
    }

    // Overwrites the former toucher on purpose: the walk goes backwards, so the clause recorded
    // last is the nearest one to whatever precedes it.
    void touch(block_state &S, unsigned R, MachineInstr *Y, unsigned Seq)
    {
        // A refused position must not be used as an index into Last. The failure is remembered and
        // reported once both analyses have run.
        if (!S.Touched.set(R)) {
            Failed = true;
            return;
        }
        S.Last[R] = { Y, Seq };
    }

    // P counts within this solver's own list, wait producers or staging readers, and is not a
    // position in Table.Clauses.
    const KestrinMessageClause &entry(unsigned P) const { return Deps.getClause(P, Barrier ? 1 : 0); }
    KestrinMessageFootprint footprint(unsigned P) const { return kestrinComputeMessageFootprint(entry(P), AA); }
    bool isProducer(const MachineInstr *H, int32_t &P) const
    {
        P = Deps.indexOf(H, Barrier ? 1 : 0);
        return P >= 0;
    }

    // Enters the registers of clause Y as touched. All members are examined, since any instruction
    // of the clause can be the one that conflicts.
    void recordRegisters(block_state &S, MachineInstr &Y, unsigned Seq)
    {
        for (MachineInstr &mi : kestrinClauseMembers(Y))
            for (const MachineOperand &mo : mi.operands()) {
                if (!mo.isReg() || !mo.getReg())
                    continue;
                // HiddenReg has its own position, and only its definitions count, so a clause that
                // merely reads it creates no entry.
                if (mo.getReg() == Kestrin::HiddenReg) {
                    if (Hidden && mo.isDef())
                        touch(S, KestrinResourceSet::Hidden, &Y, Seq);
                    continue;
                }
                // A barrier protects a register that a message has yet to read, so only later
                // writes matter. A wait protects a result still to be written, so later reads and
                // writes both count.
                if (Barrier ? !mo.isDef() : !Data)
                    continue;
                for (unsigned g : covered(mo.getReg()))
                    touch(S, g, &Y, Seq);
            }
    }

    // A message clause enters its Conflicts set, whereas producers are checked with their Access
    // set. The two sets must not be swapped, because the dependency is found where an earlier
    // message's accesses meet a later one's conflicts.
    void recordConflicts(block_state &S, MachineInstr &Y, unsigned Seq)
    {
        int32_t p;
        if (Barrier || !Memory || !isProducer(&Y, p))
            return;
        const KestrinMessageFootprint fp = footprint(unsigned(p));
        if (fp.Access.any())
            fp.Conflicts.forEach([&](unsigned r) { touch(S, r, &Y, Seq); });
    }

    // Returns the node of a clause, making it on first use. Nodes are held by pointer, so
    // references to them stay valid while the vector grows.
    local_node &localNode(block_state &S, MachineInstr &Clause, unsigned Seq)
    {
        if (local_node *n = S.NodeOf.lookup(&Clause))
            return *n;
        S.Nodes.push_back(std::make_unique<local_node>());
        local_node &n = *S.Nodes.back();
        n.Clause = &Clause;
        n.Seq = Seq;
        S.NodeOf[&Clause] = &n;
        return n;
    }
    void collectLocalSuccessors(block_state &S, local_node &X, local_node &Q);
    void deferLocal(block_state &S, unsigned P, const toucher &Q, const toucher &R);
    bool independent(const KestrinMessageClause &A, const KestrinMessageClause &B) const;
    void placeAtExit(block_state &S, unsigned P);
    void resolveLocal(block_state &S);

    void scanProducer(block_state &S, MachineInstr &X, unsigned P, unsigned Seq);
    void scanReader(block_state &S, MachineInstr &X, unsigned P);
    void scanBlock(block_state &S);
    toucher findIncoming(block_state &S, unsigned P) const;
    void resolveIncoming(block_state &S);
};

// Looks for the nearest clause after X that depends on its message. X itself has not been entered
// into Touched yet, so it cannot appear as its own consumer here.
void kestrin_dep_solver::scanProducer(block_state &S, MachineInstr &X, unsigned P, unsigned Seq)
{
    const KestrinMessageClause &e = entry(P);
    toucher best;
    const SmallVector<unsigned, 4> regs = coveredResults(e);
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
            // The node is made even if this producer ends up without a consumer in the block,
            // because it may be a candidate for producers further up.
            if (Local) {
                local_node &n = localNode(S, X, Seq);
                n.IsMessage = true;
                n.Producer = P;
            }
            const KestrinResourceSet k = fp.Access & S.Touched;
            no_mem = !k.any();
            k.forEach([&](unsigned r) { kestrin_later(mem, S.Last[r]); });
        }
    }
    // Nothing later in the block depends on this message, so it leaves the block outstanding.
    // Listing it under all its tracked resources lets any block that touches one of them kill it.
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
    // The comparison is strict: if one clause is the nearest consumer through both a register and
    // memory, say both with Seq 5, the register dependency is certain and there is nothing to
    // refine.
    const bool memory_first = mem.Clause && (!best.Clause || mem.Seq > best.Seq);
    if (Local && memory && memory_first) {
        deferLocal(S, P, mem, best);
        return;
    }
    const toucher q = memory_first ? mem : best;
    // The register consumer becomes a node too, and so takes up a place in the windows of
    // producers further up.
    if (Local && memory)
        localNode(S, *q.Clause, q.Seq);
    // The consumer lies after the producer in the same block, so a previous clause exists. When
    // the two are adjacent it is the producer's own clause.
    kestrin_record(Results, Count, P, q.Clause, kestrin_previous_clause(*q.Clause));
}

/* The memory consumer Q is nearer than any register consumer R: the wait
 * is decided once the block is walked, by which of the later message
 * clauses really touch the producer's memory. */
void kestrin_dep_solver::deferLocal(block_state &S, unsigned P, const toucher &Q, const toucher &R)
{
    // scanProducer made this node just before calling, so the lookup finds it.
    local_node &x = *S.NodeOf.lookup(entry(P).Clause);
    local_node &q = localNode(S, *Q.Clause, Q.Seq);
    S.Pairs.push_back({ &x, &q });
    collectLocalSuccessors(S, x, q);
    if (!R.Clause)
        return;
    // The register consumer bounds the search. Sorting by falling Seq puts it among the memory
    // candidates by distance, as resolveLocal takes the first dependent one.
    x.Successors.push_back(&localNode(S, *R.Clause, R.Seq));
    std::stable_sort(x.Successors.begin(), x.Successors.end(),
                     [](const local_node *a, const local_node *b) { return a->Seq > b->Seq; });
}

/* Q and at most seven nodes made before it (clauses later in the block),
 * the message nodes among them as candidates. */
void kestrin_dep_solver::collectLocalSuccessors(block_state &S, local_node &X, local_node &Q)
{
    size_t i = S.Nodes.size();
    while (i > 0 && S.Nodes[i - 1].get() != &Q)
        --i;
    // Q has no node in this block's list, so there is no window to collect.
    if (i == 0)
        return;
    size_t at = i - 1;
    X.Successors.push_back(&Q);
    // With Q at index 9, indices 8 down to 2 are examined and WindowReachesEnd stays false. With Q
    // at index 7, indices 6 down to 0 are examined and it becomes true.
    for (unsigned examined = 0; examined < 7 && at > 0; ++examined) {
        --at;
        if (S.Nodes[at]->IsMessage)
            X.Successors.push_back(S.Nodes[at].get());
    }
    if (at == 0)
        X.WindowReachesEnd = true;
}

/* Whether message B, later in the block, can run while message A is still
 * outstanding. */
bool kestrin_dep_solver::independent(const KestrinMessageClause &A, const KestrinMessageClause &B) const
{
    const MachineInstr &a = *A.Message, &b = *B.Message;
    // Without exactly one memory operand on each side the accesses cannot be compared, so the
    // answer is the cautious one.
    if (!a.hasOneMemOperand() || !b.hasOneMemOperand())
        return false;
    if (a.hasUnmodeledSideEffects() || b.hasUnmodeledSideEffects() || a.hasOrderedMemoryRef() ||
        b.hasOrderedMemoryRef())
        return false;
    // Every member of B's clause is checked, not just its message, because any of them may use a
    // register that A has yet to write.
    for (Register d : kestrin_message_results(A))
        for (const MachineInstr &mi : kestrinClauseMembers(*B.Clause))
            for (const MachineOperand &mo : mi.operands())
                if (mo.isReg() && mo.getReg() &&
                    (mo.getReg() == d || (mo.getReg().isPhysical() && d.isPhysical() && TRI.regsOverlap(mo.getReg(), d))))
                    return false;
    if (a.mayLoad() && b.mayLoad())
        return true;
    const MachineMemOperand &oa = **a.memoperands_begin(), &ob = **b.memoperands_begin();
    const Value *va = oa.getValue(), *vb = ob.getValue();
    // A MemoryLocation begins at its value, so it describes the access only when the offset is
    // zero. Other cases are left to the target's own disjointness check.
    if (va && vb && oa.getOffset() == 0 && ob.getOffset() == 0) {
        if (!AA)
            return false;
        auto size = [](const MachineMemOperand &o) {
            // An unknown size must be taken to reach to either side of the pointer, otherwise the
            // alias query could rule out a real overlap.
            return o.getSize() == MemoryLocation::UnknownSize ? LocationSize::beforeOrAfterPointer()
                                                               : LocationSize::precise(o.getSize());
        };
        return AA->alias(MemoryLocation(va, size(oa), oa.getAAInfo()), MemoryLocation(vb, size(ob), ob.getAAInfo())) ==
               AliasResult::NoAlias;
    }
    return MF.getSubtarget().getInstrInfo()->areMemAccessesTriviallyDisjoint(a, b);
}

/* The producer's wait at the end of its block: in the clauses from which
 * control leaves the block, one record per way out. */
void kestrin_dep_solver::placeAtExit(block_state &S, unsigned P)
{
    MachineBasicBlock &b = *S.Block;
    if (b.succ_empty()) {
        /* Still outstanding when the function ends. */
        S.Out.set(P);
        return;
    }
    MachineInstr &last = b.back();
    // An empty successor has no clause that could be named as consumer, which makes that way out
    // unnamed.
    auto first_of = [](MachineBasicBlock *t) -> MachineInstr * { return t && !t->empty() ? &t->front() : nullptr; };
    auto target_of = [](const MachineInstr *br) -> MachineBasicBlock * {
        if (br)
            for (const MachineOperand &mo : br->operands())
                if (mo.isMBB())
                    return mo.getMBB();
        return nullptr;
    };
    MachineBasicBlock *next = std::next(b.getIterator()) == MF.end() ? nullptr : &*std::next(b.getIterator());
    bool calls = false;
    for (const MachineInstr &mi : kestrinClauseMembers(last))
        calls |= mi.isCall();
    const MachineInstr *br = kestrinFindClauseBranch(last);
    /* Each way out: {consumer, waiting clause}. A way that cannot be named
     * makes the producer's own clause wait instead. */
    SmallVector<std::pair<MachineInstr *, MachineInstr *>, 2> ways;
    bool unnamed = false;
    auto add = [&](MachineInstr *consumer, MachineInstr *w) {
        if (consumer && w)
            ways.push_back({ consumer, w });
        else
            unnamed = true;
    };
    // With no branch, or with a call in the last clause, control is taken to go on to the next
    // block in layout.
    if (!br || calls) {
        add(first_of(next), &last);
    } else {
        add(first_of(target_of(br)), &last);
        if (b.succ_size() == 2) {
            // The block closes with an unconditional branch, so the way to the other successor is
            // the branch in the clause before it, and the wait for that way belongs there.
            if (br->isBranch() && br->getDesc().isBarrier() && !br->getDesc().isIndirectBranch()) {
                MachineInstr *before = kestrin_previous_clause(last);
                add(first_of(target_of(before ? kestrinFindClauseBranch(*before) : nullptr)), before);
            } else {
                // A conditional branch ends the block: the way not taken falls through to the next
                // block, and the last clause waits for both.
                add(first_of(next), &last);
            }
        }
    }
    // One unnamed way is enough to give up on all of them. The producer's clause is entered as
    // both consumer and waiting clause, so the message is complete before any exit is reached.
    if (unnamed) {
        MachineInstr &own = *entry(P).Clause;
        kestrin_record(Results, Count, P, &own, &own);
        return;
    }
    for (const auto &w : ways)
        kestrin_record(Results, Count, P, w.first, w.second);
}

// Settles the deferred memory waits. Candidates are tried nearest first, and those that can run
// beside the outstanding message are skipped, which moves the wait further down the block.
void kestrin_dep_solver::resolveLocal(block_state &S)
{
    for (const auto &pair : S.Pairs) {
        local_node &x = *pair.first;
        const KestrinMessageClause &ex = entry(x.Producer);
        MachineInstr *consumer = nullptr;
        for (local_node *n : x.Successors) {
            // A node that is not a message is in the list as a register consumer, so it ends the
            // search without a memory check.
            if (!n->IsMessage || !independent(ex, entry(n->Producer))) {
                consumer = n->Clause;
                break;
            }
        }
        if (!consumer) {
            // No clause left in the block needs the result, so the wait moves to the ways out.
            if (x.WindowReachesEnd) {
                placeAtExit(S, x.Producer);
                continue;
            }
            // The window ended before the nodes did, so clauses beyond it are unexamined. Waiting
            // at the farthest examined candidate keeps them covered.
            consumer = x.Successors.back()->Clause;
        }
        kestrin_record(Results, Count, x.Producer, consumer, kestrin_previous_clause(*consumer));
    }
}

// Barrier counterpart of scanProducer: the nearest later clause that writes the message's data
// register must hold off until the message has read it. If there is none, the reader leaves the
// block outstanding.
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
    // Touches of a clause are entered one step late, when its predecessor is visited. For clauses
    // A, B, C the numbers are 2, 1, 0, and when B is scanned only C has been recorded, with number
    // 0.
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
                scanProducer(S, x, unsigned(p), seq);
        }
        y = &x;
    }
    // The block's first clause has no predecessor to trigger its recording. Without this step,
    // producers arriving from other blocks would miss it.
    if (y) {
        recordRegisters(S, *y, seq - 1);
        recordConflicts(S, *y, seq - 1);
    }
}

// Finds the first clause of the block that depends on a producer arriving from outside. After the
// full walk Last holds first touchers, so the largest Seq is the earliest one. A producer can meet
// its own clause here when a loop leads back to it.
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
    if (Data)
        for (unsigned g : coveredResults(e))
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

// Records the waits for producers that cross into this block. Each predecessor is handled
// separately because the waiting clause may lie in it.
void kestrin_dep_solver::resolveIncoming(block_state &S)
{
    MachineBasicBlock &b = *S.Block;
    if (b.empty())
        return;
    MachineInstr &first = *b.begin();
    for (MachineBasicBlock *pred : b.predecessors()) {
        // Kill says what this block touches and the predecessor's Out what is still pending, so
        // only producers in both need a wait here.
        BitVector k = S.Kill;
        k &= outOf(*pred);
        for (unsigned p : k.set_bits()) {
            const toucher q = findIncoming(S, p);
            if (!q.Clause)
                continue;
            // If the consumer opens the block there is no clause before it here, so the wait goes
            // to the clause through which the predecessor transfers control.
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
    // Kill can only be computed after every block has been scanned, since a producer found in a
    // later block may reach an earlier one through a loop.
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
    // Both steps read the settled Out sets, so neither may run before the loop above has finished.
    for (auto &s : States) {
        resolveIncoming(*s);
        if (Local)
            resolveLocal(*s);
    }
}

// Numbers the message clauses in layout order. One clause can have a place in both lists, for
// instance a message that reads a data register and also has tracked memory accesses.
void kestrin_build_table(MachineFunction &MF, AAResults *AA, const KestrinClauseDepOptions &Options,
                         KestrinClauseDepTable &T)
{
    for (MachineBasicBlock &mbb : MF)
        for (MachineInstr &head : mbb) {
            MachineInstr *msg = nullptr;
            const uint16_t d = kestrinFindClauseMessage(head, &msg);
            // Clauses whose message kind is above 15 get no entry, so indexOf answers -1 for them.
            // The code below dereferences msg and relies on this check.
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
            const bool writes = !kestrin_message_results(T.Clauses.back()).empty();
            const bool hidden = kestrinOnlyImplicitIsHiddenReg(*msg);
            const bool access = kestrinComputeMessageFootprint(T.Clauses.back(), AA).Access.any();
            bool tracked;
            // This choice mirrors the Data, Hidden and Memory flags of the solver, and the two
            // must stay in step: a kind followed by only one of them would leave producers
            // unlisted or listed without a reason to wait. Staging readers do not depend on it.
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
    // Without valid callee-saved information there are no slots to compare with, and ExitWaits
    // stays empty.
    if (frame.isCalleeSavedInfoValid() && !frame.getCalleeSavedInfo().empty()) {
        SmallVector<int, 8> slots;
        for (const CalleeSavedInfo &info : frame.getCalleeSavedInfo())
            slots.push_back(info.getFrameIdx());
        BitVector out(Deps.listSize(0));
        // Collects the messages pending in any block without successors, including those
        // placeAtExit added. An unreached block contributes an empty set.
        for (MachineBasicBlock &mbb : MF)
            if (mbb.succ_empty())
                out |= waits.outOf(mbb);
        for (unsigned p : out.set_bits()) {
            const KestrinMessageClause &c = Deps.getClause(p, 0);
            for (const MachineMemOperand *o : c.Message->memoperands()) {
                const auto *fixed = dyn_cast_or_null<FixedStackPseudoSourceValue>(o->getPseudoValue());
                if (fixed && is_contained(slots, fixed->getFrameIndex())) {
                    Deps.ExitWaits.push_back(c.Clause);
                    // One matching operand is enough, and leaving the loop keeps the clause from
                    // being listed twice.
                    break;
                }
            }
        }
    }

    // The barrier run uses the same table but its own list, state and result map, so it does not
    // disturb the waits.
    kestrin_dep_solver barriers(MF, AA, Deps, true, Options);
    barriers.run();
    if (waits.failed() || barriers.failed()) {
        MF.getFunction().getContext().diagnose(DiagnosticInfoUnsupported(
            MF.getFunction(), "Internal error: a clause dependency names a resource outside the resource space"));
        return false;
    }
    return true;
}

// LLVM identifies a pass by the address of this variable, so its value does not matter.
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
    // Alias analysis is used if present but not requested. Without it, independent() treats
    // accesses it would need to compare through aliasing as dependent, which gives earlier waits.
    auto *aa = getAnalysisIfAvailable<AAResultsWrapperPass>();
    kestrinAnalyzeClauseDeps(MF, aa ? &aa->getAAResults() : nullptr, options, Deps);
    return !Deps.empty();
}
