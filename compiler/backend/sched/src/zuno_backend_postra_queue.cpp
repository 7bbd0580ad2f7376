/* The post-RA scheduler's ready list and the counts the tuple packer
 * ranks its candidates by (see zuno_backend_postra_dag.h). */
#include <algorithm>

#include <llvm/CodeGen/MachineFunction.h>

#include "compiler/backend/sched/zuno_backend_postra_dag.h"
#include "compiler/backend/target/zuno_backend_instr_info.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;

// Keeps the units that can be scheduled now in an unordered ready list, beside arrays indexed by
// NodeNum that say how much each one would unblock. initNodes sizes the arrays and computes the
// critical paths and class totals for a set of nodes, so it has to run before the first push. push
// then fills in a unit's unblocking counts, and scheduledNode refreshes those that a newly
// scheduled unit changes. Unit classes are asked afresh each time, because a partner or a pending
// opcode overrides the instruction's own class.
KestrinSlotClass llvm::kestrinSlotClassOf(const KestrinScheduleDAG &DAG, const SUnit &SU)
{
    const MachineInstr *mi = SU.isBoundaryNode() ? nullptr : SU.getInstr();
    if (!mi)
        return P_None;
    if (DAG.links(SU).Partner >= 0)
        return P_FMA_and_ADD;
    const KestrinInstrExtra *extra = mi->getMF()->getInfo<KestrinMachineFunctionInfo>()->findInstrExtra(*mi);
    if (extra && extra->PendingOpcode >= 0)
        return P_FMA_or_ADD;
    return KestrinSlotClass(kestrinInstrSlotClass(*mi));
}

// Several edges from one predecessor count as one. Null means either that no unscheduled
// predecessor is left or that at least two different ones are.
SUnit *KestrinPostRAPriorityQueue::soleUnscheduledPred(const SUnit &S) const
{
    SUnit *sole = nullptr;
    for (const SDep &dep : S.Preds) {
        SUnit *pred = dep.getSUnit();
        if (pred->isScheduled || pred == sole)
            continue;
        if (sole)
            return nullptr;
        sole = pred;
    }
    return sole;
}

void KestrinPostRAPriorityQueue::addNode(const SUnit *)
{
    const size_t count = SUnits ? SUnits->size() : 0;
    SoleBlockCount.resize(count, 0);
    SoleBlockPerClass.resize(count, std::array<uint32_t, 6>{});
    CriticalPath.resize(count, 0);
}

void KestrinPostRAPriorityQueue::initNodes(std::vector<SUnit> &Nodes)
{
    SUnits = &Nodes;
    Ready.clear();
    const unsigned count = unsigned(Nodes.size());
    SoleBlockCount.assign(count, 0);
    SoleBlockPerClass.assign(count, std::array<uint32_t, 6>{});

    DiscardDepth.clear();
    for (SUnit &su : Nodes)
        if (su.getInstr() && su.getInstr()->getOpcode() == Kestrin::ADD_DISCARD_f32)
            DiscardDepth[&su] = su.getDepth();

    /* Successors of one unit take different tuples, two positions apart:
     * the i-th of them (by value) ends no earlier than the smallest
     * latency and value among the first i + 1, plus 2i. */
    CriticalPath.assign(count, 0);
    std::vector<KestrinSlotClass> classes(count);
    for (unsigned n = 0; n < count; ++n)
        classes[n] = kestrinSlotClassOf(*DAG, Nodes[n]);
    struct Succ {
        uint32_t Value, Latency, Node;
    };
    SmallVector<Succ, 8> unit[2];
    // Going from the highest number down relies on successors being numbered above their
    // predecessors; otherwise their CriticalPath would still read 0 here.
    for (unsigned n = count; n-- > 0;) {
        uint32_t value = 0;
        unit[0].clear();
        unit[1].clear();
        for (const SDep &dep : Nodes[n].Succs) {
            const SUnit *succ = dep.getSUnit();
            if (succ->isBoundaryNode() || succ->NodeNum >= count)
                continue;
            const Succ s{ CriticalPath[succ->NodeNum], dep.getLatency(), succ->NodeNum };
            value = std::max(value, s.Latency + s.Value);
            if (classes[s.Node] == P_FMA || classes[s.Node] == P_ADD)
                unit[classes[s.Node] == P_ADD].push_back(s);
        }
        for (SmallVectorImpl<Succ> &list : unit) {
            if (list.empty())
                continue;
            // Edges to one node share its value, so they end up adjacent with the longest latency
            // first, and that is the one unique keeps.
            std::sort(list.begin(), list.end(), [](const Succ &A, const Succ &B) {
                if (A.Value != B.Value)
                    return A.Value > B.Value;
                if (A.Node != B.Node)
                    return A.Node < B.Node;
                return A.Latency > B.Latency;
            });
            list.erase(std::unique(list.begin(), list.end(),
                                   [](const Succ &A, const Succ &B) { return A.Node == B.Node; }),
                       list.end());
            uint32_t best = list[0].Latency + list[0].Value;
            uint32_t minLatency = list[0].Latency, minValue = list[0].Value;
            for (unsigned i = 1; i < list.size(); ++i) {
                minLatency = std::min(minLatency, list[i].Latency);
                minValue = std::min(minValue, list[i].Value);
                // Three ADD successors with latency 1 and values 4, 4 and 2 give 5, then 1 + 4 + 2
                // = 7, then 1 + 2 + 4 = 7. The result is 7 where the plain maximum is 5.
                best = std::max(best, minLatency + minValue + 2 * i);
            }
            value = std::max(value, best);
        }
        CriticalPath[n] = value;
    }

    RemainingPerClass.fill(0);
    for (unsigned n = 0; n < count; ++n)
        ++RemainingPerClass[classes[n]];
}

void KestrinPostRAPriorityQueue::releaseState()
{
    SUnits = nullptr;
    /* DenseMap::clear shrinks a large, mostly empty bucket array. */
    DiscardDepth.clear();
}

void KestrinPostRAPriorityQueue::push(SUnit *SU)
{
    std::array<uint32_t, 6> &perClass = SoleBlockPerClass[SU->NodeNum];
    perClass.fill(0);
    uint32_t count = 0;
    for (const SDep &dep : SU->Succs) {
        const SUnit *succ = dep.getSUnit();
        // SU itself is still unscheduled, so a match means the successor waits for nothing else.
        // Counting goes by edge: two edges to one such successor add two.
        if (soleUnscheduledPred(*succ) != SU)
            continue;
        ++count;
        if (!succ->isBoundaryNode())
            ++perClass[kestrinSlotClassOf(*DAG, *succ)];
    }
    SoleBlockCount[SU->NodeNum] = count;
    SU->isAvailable = true;
    Ready.push_back(SU);
}

void KestrinPostRAPriorityQueue::remove(SUnit *SU)
{
    auto it = std::find(Ready.begin(), Ready.end(), SU);
    assert(it != Ready.end() && "removing a node that is not ready");
    if (it == Ready.end())
        return;
    // The last entry fills the hole, so the order of Ready carries no meaning.
    if (std::next(it) != Ready.end())
        *it = Ready.back();
    Ready.pop_back();
    SU->isAvailable = false;
}

// SU must already be marked isScheduled, or soleUnscheduledPred would still find it. If X waits
// for A and B and A is scheduled, B alone now blocks X, so a ready B is pushed again to have its
// counts recomputed.
void KestrinPostRAPriorityQueue::scheduledNode(SUnit *SU)
{
    for (const SDep &dep : SU->Succs) {
        const SUnit *succ = dep.getSUnit();
        if (succ->isAvailable)
            continue;
        SUnit *pred = soleUnscheduledPred(*succ);
        if (pred && pred->isAvailable) {
            remove(pred);
            push(pred);
        }
    }
    uint32_t &remaining = RemainingPerClass[kestrinSlotClassOf(*DAG, *SU)];
    // The class may differ from the one initNodes counted, and the check keeps the unsigned count
    // from wrapping.
    if (remaining)
        --remaining;
}
