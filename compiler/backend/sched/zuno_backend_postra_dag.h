/* The post-RA scheduler's dependency graph and its regions.
 *
 * A block is cut into scheduling regions at the instructions nothing may
 * move across: barriers, calls and the end-of-shader marker (a call right
 * before that marker excepted). Such a boundary belongs to no region and
 * keeps its place; the instructions between two boundaries form one
 * region, in which the tuple packer may reorder freely along the graph's
 * edges.
 *
 * The graph of a region is LLVM's scheduling graph (register data, anti and
 * output edges over register units, memory and barrier order edges, the
 * machine model's latencies). On top of it a branch or return stays after
 * every other instruction of its region, and a forced pair's second half
 * after its first, which waits for the predecessors of both. The links the
 * pre-scan records (forced tuple partners, followers, tuple chains) live
 * in a vector beside the nodes, indexed by node number, as LLVM's nodes
 * cannot carry them. */
#ifndef ZUNO_BACKEND_POSTRA_DAG_H
#define ZUNO_BACKEND_POSTRA_DAG_H

#include <stdint.h>

#include <array>
#include <memory>
#include <vector>

#include <llvm/ADT/DenseMap.h>
#include <llvm/CodeGen/AntiDepBreaker.h>
#include <llvm/CodeGen/ScheduleDAGInstrs.h>

#include "compiler/backend/target/zuno_backend_encoding.h"

#include "compiler/backend/sched/zuno_backend_postra.h"

namespace llvm {

/* The instructions [Begin, End) of a block; End is the boundary that
 * closes the region (null at the block's end). */
struct KestrinScheduleRegion {
    MachineBasicBlock::iterator Begin;
    MachineBasicBlock::iterator End;
    MachineInstr *Boundary = nullptr;
    unsigned NumInstrs = 0; /* instructions other than debug values */
};

/* An instruction no other may cross: a barrier, C_EOS, or a call other
 * than one right before C_EOS (that call is the last instruction of its
 * region instead, and shares its clause with what comes before it). */
bool kestrinIsRegionBoundary(const MachineInstr &MI);

/* The block's regions in order; empty regions between two adjacent
 * boundaries are left out. */
std::vector<KestrinScheduleRegion> kestrinScheduleRegions(MachineBasicBlock &MBB);

/* What the pre-scan ties to a node, as node numbers (-1: none). */
struct KestrinNodeLinks {
    int Partner = -1;  /* shares the node's tuple */
    int Follower = -1; /* takes the tuple after the node's */
    int Leader = -1;   /* the node whose follower this one is */
    int Chain = -1;    /* index of the node's tuple chain in the scan */
};

class KestrinScheduleDAG;

/* The slot class a node is placed and counted under: both positions for
 * a node with a partner, either position for one whose instruction has an
 * ADD form it may take, else its instruction's class (P_None for a node
 * without an instruction, such as the exit node). */
KestrinSlotClass kestrinSlotClassOf(const KestrinScheduleDAG &DAG, const SUnit &SU);

/* The post-RA scheduler's ready list. It chooses nothing itself: the tuple
 * packer scans `Ready` and takes the nodes it places out with `remove`.
 * What it adds is what the packer ranks by: for every ready node the
 * successors it alone still holds back (those whose only unscheduled
 * predecessor it is), in total and by their slot class; per slot class
 * the region's nodes not placed yet; every node's critical-path value;
 * and the depth of each discard. A node is `isAvailable` exactly while it
 * is in `Ready`. */
class KestrinPostRAPriorityQueue : public SchedulingPriorityQueue {
public:
    explicit KestrinPostRAPriorityQueue(KestrinScheduleDAG &Owner) : DAG(&Owner) {}

    bool isBottomUp() const override { return false; }
    /* Starts a region over `Nodes`: empties `Ready`, sizes the counters,
     * computes the critical-path values and counts every node under its
     * class. */
    void initNodes(std::vector<SUnit> &Nodes) override;
    /* Sizes the node-indexed counters to the node count. */
    void addNode(const SUnit *SU) override;
    void updateNode(const SUnit *) override {}
    void releaseState() override;
    bool empty() const override { return Ready.empty(); }
    bool tracksRegPressure() const override { return false; }
    bool isReady(SUnit *) const override { return true; }
    /* Counts what the node alone holds back and appends it to `Ready`. */
    void push(SUnit *SU) override;
    /* Not used: the packer takes its nodes with `remove`. */
    SUnit *pop() override { return nullptr; }
    /* Takes a node of `Ready` out: the last entry moves into its place. */
    void remove(SUnit *SU) override;
    void dump(ScheduleDAG *) const override {}
    /* After SU was placed (and marked scheduled): a ready node that is now
     * the last unscheduled predecessor of one of SU's successors is pushed
     * again with its new counts, and SU's class has one node less to
     * place. */
    void scheduledNode(SUnit *SU) override;
    void unscheduledNode(SUnit *) override {}

    /* The only unscheduled predecessor of S, or null when it has none or
     * more than one. */
    SUnit *soleUnscheduledPred(const SUnit &S) const;

    KestrinScheduleDAG *DAG;
    std::vector<SUnit> *SUnits = nullptr;
    std::array<uint32_t, 6> RemainingPerClass{};
    std::vector<uint32_t> SoleBlockCount;
    std::vector<std::array<uint32_t, 6>> SoleBlockPerClass;
    std::vector<SUnit *> Ready;
    /* The longest latency path from a node to the region's end, where
     * successors of one unit are at least a tuple apart. */
    std::vector<uint32_t> CriticalPath;
    /* The region's discards and their depths. */
    DenseMap<const SUnit *, unsigned> DiscardDepth;
};

class KestrinScheduleDAG : public ScheduleDAGInstrs {
public:
    KestrinScheduleDAG(MachineFunction &MF, const MachineLoopInfo *MLI);

    /* Builds the graph of one region of the block given to startBlock and
     * the links of its nodes. False after an internal-error diagnostic (a
     * pair or chain the region holds only in part); the graph is still
     * usable. */
    bool buildRegion(const KestrinScheduleRegion &Region, const KestrinPreScan &Scan);

    /* The packer orders the nodes; the graph itself does not. */
    void schedule() override {}

    const KestrinNodeLinks &links(const SUnit &SU) const { return Links[SU.NodeNum]; }
    /* The node of an instruction of the current region, or null. */
    SUnit *nodeOf(const MachineInstr *MI) const;
    /* True when a path of edges leads from `From` to `To`. */
    bool reaches(const SUnit &From, const SUnit &To) const;
    /* The debug values of the region graph built last, for an
     * anti-dependency breaker, which moves them with what it renames. */
    DbgValueVector &debugValues() { return DbgValues; }

    KestrinPostRAPriorityQueue &queue() { return Queue; }

private:
    KestrinPostRAPriorityQueue Queue{ *this };
    std::vector<KestrinNodeLinks> Links;
    DenseMap<const MachineInstr *, SUnit *> NodeOf;
};

/* Ties each forced pair of the region built last by edges: an order edge
 * from the half that leads (the first, unless the second is bound to the
 * FMA unit) to the other, and a copy on the lead of every predecessor of
 * the other half that does not depend on the lead. The lead is then ready
 * exactly when both halves may issue, and the other half only after it.
 * buildRegion calls it. */
void kestrinLinkPartners(KestrinScheduleDAG &DAG, const KestrinPreScan &Scan);

/* Sets every edge of the region built last to its latency in positions
 * (an FMA position and an ADD position a tuple): 0 into the region's end
 * or from or to an instruction without a unit; 1 from a half to its
 * partner; from a pair's FMA half 3 into an ADD instruction (or a pair's
 * ADD half) and 2 otherwise; from an FMA instruction 2 into an ADD
 * instruction that reads the result in a source its tuple's FMA
 * temporary cannot serve; else 2 into the producer's own unit (a pair's
 * FMA half counting as the FMA unit) and 1 into the other, where a
 * flexible producer without a partner takes 1. buildRegion calls it. */
void kestrinComputeEdgeLatencies(KestrinScheduleDAG &DAG);

/* Which registers an anti-dependency breaker may rename before the
 * regions are packed: none, those on the critical path of a region
 * (LLVM's critical breaker) or all (LLVM's aggressive breaker, no class
 * limited to the critical path). */
enum class KestrinAntiDepMode { None, Critical, All };

/* "critical" and "all" name their modes; any other text is none. */
KestrinAntiDepMode kestrinAntiDepMode(StringRef Option);

/* The breaker of a mode for a function (null for none); `RCI` must be
 * refreshed for the function and outlive the breaker. */
std::unique_ptr<AntiDepBreaker> kestrinCreateAntiDepBreaker(KestrinAntiDepMode Mode, MachineFunction &MF,
                                                            const RegisterClassInfo &RCI);

/* Runs the breaker over the block's regions from the last to the first
 * (the breaker follows liveness upwards from the block's live-outs),
 * showing it every region boundary in between. The block must hold no
 * clause yet. Returns the number of registers renamed. */
unsigned kestrinBreakBlockAntiDependencies(MachineBasicBlock &MBB, AntiDepBreaker &Breaker,
                                           const MachineLoopInfo *MLI);

} // namespace llvm

#endif
