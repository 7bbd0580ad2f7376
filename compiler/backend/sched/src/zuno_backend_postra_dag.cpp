/* The post-RA scheduler's dependency graph and regions (see
 * zuno_backend_postra_dag.h). */
#include "compiler/backend/sched/zuno_backend_postra_dag.h"

#include <functional>

#include <llvm/ADT/DenseSet.h>
#include <llvm/CodeGen/MachineFunction.h>
#include <llvm/CodeGen/TargetRegisterInfo.h>
#include <llvm/CodeGen/TargetSubtargetInfo.h>

#include "compiler/backend/target/zuno_backend_encoding.h"
#include "compiler/backend/target/zuno_backend_instr_info.h"

using namespace llvm;

bool llvm::kestrinIsRegionBoundary(const MachineInstr &MI)
{
    const unsigned opcode = MI.getOpcode();
    if (opcode == Kestrin::ADD_BARRIER || opcode == Kestrin::C_EOS)
        return true;
    if (!MI.isCall(MachineInstr::AnyInBundle))
        return false;
    /* A call the end of the shader follows stays the last instruction of
     * the region above it. */
    const MachineBasicBlock &mbb = *MI.getParent();
    MachineBasicBlock::const_iterator next = std::next(MachineBasicBlock::const_iterator(MI));
    while (next != mbb.end() && next->isDebugInstr())
        ++next;
    return next == mbb.end() || next->getOpcode() != Kestrin::C_EOS;
}

std::vector<KestrinScheduleRegion> llvm::kestrinScheduleRegions(MachineBasicBlock &MBB)
{
    std::vector<KestrinScheduleRegion> out;
    KestrinScheduleRegion cur;
    cur.Begin = MBB.begin();
    for (MachineBasicBlock::iterator it = MBB.begin(); it != MBB.end(); ++it) {
        if (!kestrinIsRegionBoundary(*it)) {
            cur.NumInstrs += !it->isDebugInstr();
            continue;
        }
        if (cur.Begin != it) {
            cur.End = it;
            cur.Boundary = &*it;
            out.push_back(cur);
        }
        cur = KestrinScheduleRegion();
        cur.Begin = std::next(it);
    }
    if (cur.Begin != MBB.end()) {
        cur.End = MBB.end();
        out.push_back(cur);
    }
    return out;
}

KestrinScheduleDAG::KestrinScheduleDAG(MachineFunction &MF, const MachineLoopInfo *MLI)
    : ScheduleDAGInstrs(MF, MLI, /*RemoveKillFlags=*/false)
{
    /* A branch may share its tuple and clause with what comes before it;
     * the edges added below keep it last. */
    CanHandleTerminators = true;
}

SUnit *KestrinScheduleDAG::nodeOf(const MachineInstr *MI) const
{
    return NodeOf.lookup(MI);
}

bool KestrinScheduleDAG::reaches(const SUnit &From, const SUnit &To) const
{
    std::vector<const SUnit *> work{ &From };
    DenseSet<const SUnit *> seen;
    while (!work.empty()) {
        const SUnit *su = work.back();
        work.pop_back();
        if (su == &To)
            return true;
        for (const SDep &succ : su->Succs)
            if (seen.insert(succ.getSUnit()).second)
                work.push_back(succ.getSUnit());
    }
    return false;
}

bool KestrinScheduleDAG::buildRegion(const KestrinScheduleRegion &Region, const KestrinPreScan &Scan)
{
    clearDAG();
    NodeOf.clear();
    enterRegion(BB, Region.Begin, Region.End, Region.NumInstrs);
    buildSchedGraph(/*AA=*/nullptr);

    for (SUnit &su : SUnits)
        NodeOf[su.getInstr()] = &su;
    /* Whatever precedes a branch, a return or a call (whose clobbers the
     * graph does not model) in the region stays before it. */
    for (SUnit &su : SUnits)
        if (su.getInstr()->isTerminator() || su.getInstr()->isCall(MachineInstr::AnyInBundle))
            for (SUnit &earlier : SUnits) {
                if (earlier.NodeNum >= su.NodeNum)
                    break;
                if (!su.isPred(&earlier))
                    su.addPred(SDep(&earlier, SDep::Artificial));
            }

    bool ok = true;
    const MachineFunction &mf = *BB->getParent();
    auto fail = [&](const Twine &Message) {
        kestrinReportSchedError(mf, "internal error in the post-RA scheduler: " + Message);
        ok = false;
    };
    Links.assign(SUnits.size(), KestrinNodeLinks());
    /* A pair that the region holds only in part cannot be placed. */
    auto linkPair = [&](const MachineInstr *A, const MachineInstr *B, const char *What,
                        const std::function<void(KestrinNodeLinks &, KestrinNodeLinks &, int, int)> &Set) {
        SUnit *a = nodeOf(A), *b = nodeOf(B);
        if (!a && !b)
            return;
        if (!a || !b) {
            fail(Twine(What) + " crosses a region boundary at " + kestrinInstrText(a ? *A : *B));
            return;
        }
        Set(Links[a->NodeNum], Links[b->NodeNum], int(a->NodeNum), int(b->NodeNum));
    };
    for (const auto &pair : Scan.ForcedTuplePairs)
        linkPair(pair.first, pair.second, "a forced tuple pair",
                 [](KestrinNodeLinks &A, KestrinNodeLinks &B, int NA, int NB) {
                     A.Partner = NB;
                     B.Partner = NA;
                 });
    for (const auto &pair : Scan.ChainPairs)
        linkPair(pair.first, pair.second, "an instruction and its follower",
                 [](KestrinNodeLinks &A, KestrinNodeLinks &B, int NA, int NB) {
                     A.Follower = NB;
                     B.Leader = NA;
                 });
    for (unsigned c = 0; c < Scan.TupleChains.size(); ++c) {
        const auto &chain = Scan.TupleChains[c];
        bool any = false;
        for (const MachineInstr *mi : chain)
            any |= nodeOf(mi) != nullptr;
        if (!any)
            continue;
        for (const MachineInstr *mi : chain) {
            if (SUnit *su = nodeOf(mi))
                Links[su->NodeNum].Chain = int(c);
            else
                fail("the tuple-chain instruction " + kestrinInstrText(*mi) + " has no node in its region");
        }
    }
    kestrinLinkPartners(*this, Scan);
    kestrinComputeEdgeLatencies(*this);
    return ok;
}

void llvm::kestrinLinkPartners(KestrinScheduleDAG &DAG, const KestrinPreScan &Scan)
{
    if (Scan.ForcedTuplePairs.empty())
        return;
    /* Every pair asks whether one node reaches another, once per
     * predecessor: a walk of the whole region each time made large
     * kernels quadratic. A topological order, kept up to date as the
     * edges below are added, bounds each walk to the nodes between the
     * two. */
    ScheduleDAGTopologicalSort topo(DAG.SUnits, &DAG.ExitSU);
    topo.InitDAGTopologicalSorting();
    /* The region's entry and exit have no place in the order: a question
     * about them takes the plain walk. */
    auto reaches = [&](SUnit &From, SUnit &To) {
        if (From.isBoundaryNode() || To.isBoundaryNode())
            return DAG.reaches(From, To);
        return topo.IsReachable(&To, &From);
    };
    auto addEdge = [&](SUnit &Succ, const SDep &Dep) {
        if (!Succ.isBoundaryNode() && !Dep.getSUnit()->isBoundaryNode())
            topo.AddPred(&Succ, Dep.getSUnit());
        Succ.addPred(Dep);
    };
    for (const auto &pair : Scan.ForcedTuplePairs) {
        SUnit *a = DAG.nodeOf(pair.first), *b = DAG.nodeOf(pair.second);
        if (!a || !b)
            continue;
        /* The first half leads, unless the second is bound to the FMA
         * unit; never against an edge the other way, which would close a
         * cycle. */
        SUnit *lead = kestrinInstrSlotClass(*b->getInstr()) == P_FMA ? b : a;
        SUnit *other = lead == a ? b : a;
        if (reaches(*other, *lead))
            std::swap(lead, other);
        if (!other->isPred(lead))
            addEdge(*other, SDep(lead, SDep::Barrier));
        /* The lead waits for the other half's predecessors too, so both
         * may issue once it is ready; one that depends on the lead itself
         * is left out, as the copy would close a cycle. */
        const SmallVector<SDep, 4> preds(other->Preds.begin(), other->Preds.end());
        const int chain = DAG.links(*lead).Chain;
        for (const SDep &dep : preds) {
            SUnit *r = dep.getSUnit();
            if (r == lead || lead->isPred(r) || (chain >= 0 && DAG.links(*r).Chain == chain) ||
                reaches(*lead, *r))
                continue;
            addEdge(*lead, dep);
        }
    }
}

namespace {

/* What the latency of an edge depends on, for every node of a region. */
struct LatencyFacts {
    std::vector<KestrinSlotClass> Class; /* as placed: kestrinSlotClassOf */
    std::vector<unsigned> Own;           /* the instruction's own unit class */
    /* The registers an ADD instruction reads in sources its tuple's FMA
     * temporary cannot serve. */
    std::vector<SmallVector<Register, 2>> FileOnlyReads;
    const TargetRegisterInfo *TRI = nullptr;
};

/* The latency of the edge Q -> G in positions. */
unsigned edgeLatency(const KestrinScheduleDAG &DAG, const LatencyFacts &F, const SUnit &Q, const SUnit &G)
{
    if (G.isBoundaryNode() || Q.isBoundaryNode())
        return 0;
    const KestrinSlotClass c = F.Class[Q.NodeNum], g = F.Class[G.NodeNum];
    if (c == P_None || g == P_None)
        return 0;
    const int partnerQ = DAG.links(Q).Partner, partnerG = DAG.links(G).Partner;
    if (partnerQ == int(G.NodeNum))
        return 1;
    const unsigned ownQ = F.Own[Q.NodeNum], ownG = F.Own[G.NodeNum];
    const bool pairedFMA = ownG == P_FMA && partnerG >= 0;
    /* A pair's FMA half feeds the next tuple at the earliest. */
    if (ownQ == P_FMA && partnerQ >= 0)
        return (ownG == P_ADD && partnerG >= 0) || g == P_ADD ? 3 : 2;
    if ((c == P_FMA || (c == P_FMA_or_ADD && partnerQ < 0)) && partnerG < 0) {
        /* A result an ADD instruction reads in a source its tuple's FMA
         * temporary cannot serve comes from the register file. */
        for (Register r : F.FileOnlyReads[G.NodeNum])
            if (Q.getInstr()->findRegisterDefOperandIdx(r, false, false, F.TRI) >= 0)
                return 2;
    }
    if (c == P_FMA_or_ADD)
        return partnerQ < 0 || pairedFMA ? 1 : (c == g ? 2 : 1);
    if (pairedFMA)
        return c == P_FMA ? 2 : 1;
    /* Successors on the producer's own unit take the next tuple. */
    return c == g ? 2 : 1;
}

} // namespace

void llvm::kestrinComputeEdgeLatencies(KestrinScheduleDAG &DAG)
{
    LatencyFacts facts;
    facts.TRI = DAG.MF.getSubtarget().getRegisterInfo();
    facts.Class.resize(DAG.SUnits.size());
    facts.Own.resize(DAG.SUnits.size());
    facts.FileOnlyReads.resize(DAG.SUnits.size());
    SmallVector<unsigned, 6> slots;
    for (const SUnit &su : DAG.SUnits) {
        facts.Class[su.NodeNum] = kestrinSlotClassOf(DAG, su);
        const MachineInstr *mi = su.getInstr();
        facts.Own[su.NodeNum] = mi ? kestrinInstrSlotClass(*mi) : unsigned(P_None);
        if (!mi || kestrinCollectUnflaggedSlots(mi->getDesc(), slots))
            continue;
        for (unsigned slot : slots) {
            const MachineOperand &mo = mi->getOperand(kestrinFindOperandSlotIndex(mi->getDesc(), slot));
            if (mo.isReg() && mo.getReg())
                facts.FileOnlyReads[su.NodeNum].push_back(mo.getReg());
        }
    }
    for (SUnit &q : DAG.SUnits) {
        for (SDep &succ : q.Succs) {
            SUnit &g = *succ.getSUnit();
            const unsigned latency = edgeLatency(DAG, facts, q, g);
            if (latency == succ.getLatency())
                continue;
            SDep pred = succ;
            pred.setSUnit(&q);
            for (SDep &p : g.Preds)
                if (p.overlaps(pred)) {
                    p.setLatency(latency);
                    break;
                }
            succ.setLatency(latency);
            g.setDepthDirty();
            q.setHeightDirty();
        }
    }
}

KestrinAntiDepMode llvm::kestrinAntiDepMode(StringRef Option)
{
    if (Option == "critical")
        return KestrinAntiDepMode::Critical;
    if (Option == "all")
        return KestrinAntiDepMode::All;
    return KestrinAntiDepMode::None;
}

std::unique_ptr<AntiDepBreaker> llvm::kestrinCreateAntiDepBreaker(KestrinAntiDepMode Mode, MachineFunction &MF,
                                                                  const RegisterClassInfo &RCI)
{
    switch (Mode) {
    case KestrinAntiDepMode::Critical:
        return std::unique_ptr<AntiDepBreaker>(createCriticalAntiDepBreaker(MF, RCI));
    case KestrinAntiDepMode::All: {
        /* Read once by the constructor: no class is kept to the critical
         * path. */
        SmallVector<const TargetRegisterClass *, 1> criticalPathClasses;
        return std::unique_ptr<AntiDepBreaker>(createAggressiveAntiDepBreaker(MF, RCI, criticalPathClasses));
    }
    case KestrinAntiDepMode::None:
        break;
    }
    return nullptr;
}

unsigned llvm::kestrinBreakBlockAntiDependencies(MachineBasicBlock &MBB, AntiDepBreaker &Breaker,
                                                 const MachineLoopInfo *MLI)
{
    KestrinScheduleDAG dag(*MBB.getParent(), MLI);
    dag.startBlock(&MBB);
    Breaker.StartBlock(&MBB);
    unsigned renamed = 0;
    /* Instruction indices count from the block start, bundle members
     * included, as the breakers number their def and kill positions. */
    unsigned count = unsigned(MBB.size()), endIndex = count;
    MachineBasicBlock::iterator end = MBB.end();
    auto breakRegion = [&](MachineBasicBlock::iterator Begin) {
        if (Begin == end)
            return;
        dag.clearDAG();
        dag.enterRegion(&MBB, Begin, end, endIndex - count);
        dag.buildSchedGraph(/*AA=*/nullptr);
        renamed += Breaker.BreakAntiDependencies(dag.SUnits, Begin, end, endIndex, dag.debugValues());
        dag.exitRegion();
    };
    for (MachineBasicBlock::iterator at = MBB.end(); at != MBB.begin();) {
        MachineInstr &mi = *std::prev(at);
        --count;
        if (kestrinIsRegionBoundary(mi)) {
            breakRegion(at);
            /* The boundary belongs to no region; the breaker still sees
             * what it reads and writes. */
            Breaker.Observe(mi, count, endIndex);
            end = mi.getIterator();
            endIndex = count;
        }
        at = mi.getIterator();
        if (mi.isBundle())
            count -= mi.getBundleSize();
    }
    breakRegion(MBB.begin());
    Breaker.FinishBlock();
    dag.finishBlock();
    return renamed;
}
