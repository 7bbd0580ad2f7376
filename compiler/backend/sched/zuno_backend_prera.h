/* The GPU's pre-allocation scheduler: liveness and pressure in register
 * lanes, the region and cluster graphs of a scheduling region, the
 * pressure-driven list schedulers over them, the scheduler LLVM's machine
 * scheduling drives ("machine-scheduler-cluster") and the PHI use
 * splitting pass that runs before it.
 *
 * Lanes: one per physical register unit (0 .. U-1), then eight per virtual
 * register (U + 8 * index .. + 7), one per 32-bit component. Pressure is
 * counted in lanes: a live unit counts once per root register, a virtual
 * register with any live lane counts its class's size in 32-bit words.
 *
 * Only regions of blocks whose pressure comes within 90 % of the register
 * limit (32 on GPUs that trade registers for threads, else 64) are
 * reordered, and a new order is kept only when it lowers the block's peak.
 * Nothing here ends the process: a graph or order the scheduler cannot use
 * leaves the region as it was.
 *
 * C++ with LLVM 14; one scheduler per function, on the compile's thread. */
#ifndef ZUNO_BACKEND_PRERA_H
#define ZUNO_BACKEND_PRERA_H

#include <stdint.h>

#include <map>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include <llvm/ADT/BitVector.h>
#include <llvm/ADT/DenseMap.h>
#include <llvm/ADT/SmallVector.h>
#include <llvm/CodeGen/MachineFunctionPass.h>
#include <llvm/CodeGen/MachineScheduler.h>

#include "compiler/backend/passes/zuno_backend_dep_graph.h"

namespace llvm {


/* ---- lanes -------------------------------------------------------------------- */

/* The lane space of one function. */
struct KestrinLaneSpace {
    KestrinLaneSpace(const MachineFunction &MF);
    const TargetRegisterInfo &TRI;
    const MachineRegisterInfo &MRI;
    unsigned Units;    /* U: the register units */
    unsigned VirtRegs; /* V: the virtual registers when the space was made */

    unsigned size() const { return Units + 8 * VirtRegs; }
    bool isVirtualLane(unsigned Lane) const { return Lane >= Units; }
    /* The 32-bit words of a virtual register (its class's spill size / 4,
     * at most 8); 0 for a register outside the space. */
    unsigned virtRegWords(Register Reg) const;
    /* The register a lane belongs to: a unit's first root register, or the
     * virtual register of the group. */
    Register regOfLane(unsigned Lane) const;
    /* The lanes of a register operand (register and sub-register index);
     * none for register 0 or a virtual register outside the space. */
    SmallVector<unsigned, 8> lanesOf(Register Reg, unsigned SubReg = 0) const;
};

/* A set of lanes. Positions outside the space are ignored, never stored. */
class KestrinLaneSet {
public:
    explicit KestrinLaneSet(const KestrinLaneSpace &Space) : Space(&Space), Bits(Space.size()) {}

    const KestrinLaneSpace &space() const { return *Space; }
    bool test(unsigned Lane) const { return Lane < Bits.size() && Bits.test(Lane); }
    void set(unsigned Lane)
    {
        if (Lane < Bits.size())
            Bits.set(Lane);
    }
    void reset(unsigned Lane)
    {
        if (Lane < Bits.size())
            Bits.reset(Lane);
    }
    bool any() const { return Bits.any(); }
    bool anyOf(ArrayRef<unsigned> Lanes) const;
    BitVector &bits() { return Bits; }
    const BitVector &bits() const { return Bits; }
    bool operator==(const KestrinLaneSet &O) const { return Bits == O.Bits; }

    /* What setting or clearing a lane adds or frees against the current
     * content: a unit its root count, a virtual lane its register's words
     * when it is the first set (or last cleared) of its group, else 0. */
    unsigned laneWeight(unsigned Lane) const;
    /* Sets the lanes not yet set and not in `Mask`; the weight added. */
    unsigned addLanes(ArrayRef<unsigned> Lanes, const KestrinLaneSet *Mask = nullptr);
    /* Clears the lanes; the weight freed. */
    unsigned removeLanes(ArrayRef<unsigned> Lanes);
    /* The pressure of the whole set. */
    unsigned weight() const;
    /* Groups of set lanes in increasing order: a unit alone, or a run of
     * consecutive lanes of one virtual register. */
    std::vector<std::pair<unsigned, unsigned>> groups() const;
    /* " $name" for every set unit's roots, " %vreg<i>(<words>)" for every
     * virtual register with set lanes. */
    void print(raw_ostream &OS) const;

private:
    const KestrinLaneSpace *Space;
    BitVector Bits;
};

/* Whether a liveness walk reads the operand: a register use, not debug,
 * not register 0, not undefined. */
inline bool kestrinLaneReads(const MachineOperand &MO)
{
    return MO.isReg() && MO.getReg() && MO.isUse() && !MO.isUndef() && !MO.isDebug();
}

/* The physical registers that count as live everywhere: those reserved in
 * the function that the reduced register file does not reserve, less DN,
 * HiddenReg, RN, RN1 and T0 to T7. Their lanes go into `Lanes`. */
BitVector kestrinUntrackedRegs(const MachineFunction &MF, KestrinLaneSet &Lanes);

/* ---- liveness ----------------------------------------------------------------- */

/* Lanes live at the start and at the end of a block or region. */
struct KestrinLiveRecord {
    KestrinLaneSet Start, End;
};

/* Whole-function lane liveness: the backward live-in analysis, the forward
 * analysis of lanes not live on some path from the entry (which finds the
 * lanes read before any definition), and the block and region records the
 * scheduler reads, cached for the function. */
class KestrinLaneLiveness {
public:
    explicit KestrinLaneLiveness(const MachineFunction &MF);

    const KestrinLaneSpace &space() const { return Space; }
    /* Lanes live into a block (pruned of undefined lanes, with the block's
     * physical live-ins). */
    const KestrinLaneSet &liveIns(const MachineBasicBlock &MBB) const { return States[MBB.getNumber()].A; }
    /* Virtual lanes live into the entry that nothing in the function
     * writes: they never count. */
    const KestrinLaneSet &undefinedLanes() const { return Undefined; }
    const BitVector &untrackedRegs() const { return Untracked; }
    bool isUntracked(Register Reg) const { return Reg.isPhysical() && Reg < Untracked.size() && Untracked.test(Reg); }

    const KestrinLiveRecord &blockRecord(const MachineBasicBlock &MBB) const { return Blocks[MBB.getNumber()]; }
    /* The record of [Begin, End) of a block, cached. */
    const KestrinLiveRecord &regionRecord(const MachineBasicBlock &MBB, MachineBasicBlock::const_iterator Begin,
                                          MachineBasicBlock::const_iterator End);
    /* The set live before `MI` from the set live after it: explicit
     * definitions (but of untracked registers) end, uses not undefined
     * begin. */
    void stepBack(KestrinLaneSet &Live, const MachineInstr &MI) const;
    /* The highest pressure over [Begin, End), counted upward from the end. */
    unsigned evalPressure(const MachineBasicBlock &MBB, MachineBasicBlock::const_iterator Begin,
                          MachineBasicBlock::const_iterator End);
    unsigned blockPressure(const MachineBasicBlock &MBB) { return evalPressure(MBB, MBB.begin(), MBB.end()); }
    /* The same over instructions in the order given (program order), from
     * the lanes live after the last. */
    unsigned evalOrderPressure(const KestrinLaneSet &LiveAfter, ArrayRef<const MachineInstr *> Order) const;

    /* Developer dumps of the two analyses. */
    void dump(raw_ostream &OS) const;

private:
    /* One instruction of a pressure walk: the pressure above it. */
    unsigned stepPressure(KestrinLaneSet &Live, int &Pressure, const MachineInstr &MI) const;

    struct BlockState {
        KestrinLaneSet A; /* live in */
        KestrinLaneSet B; /* transparent */
        KestrinLaneSet N; /* not live on some path from the entry */
    };

    KestrinLaneSpace Space;
    const MachineFunction &MF;
    std::vector<BlockState> States;
    std::vector<KestrinLiveRecord> Blocks;
    std::map<std::tuple<unsigned, const MachineInstr *, const MachineInstr *>, KestrinLiveRecord> Regions;
    KestrinLaneSet Undefined;
    BitVector Untracked;
};

/* ---- graphs ------------------------------------------------------------------- */

/* A graph that keeps its roots (no incoming edge) and leaves (no outgoing
 * edge) exact, each sorted by node index. */
class KestrinRootedDAG : public KestrinDepGraph {
public:
    void addNode(KestrinDepGraphNodeBase *N) override;
    void addEdge(KestrinDepGraphEdge *E) override;
    void clear() override;
    void removeNode(KestrinDepGraphNodeBase *N) override;
    void removeEdge(KestrinDepGraphEdge *E) override;
    /* Roots for direction 0, leaves otherwise. */
    ArrayRef<KestrinDepGraphNodeBase *> getStartNodes(unsigned Direction) const override
    {
        return Direction == 0 ? ArrayRef<KestrinDepGraphNodeBase *>(Roots) : ArrayRef<KestrinDepGraphNodeBase *>(Leaves);
    }
    ArrayRef<KestrinDepGraphNodeBase *> roots() const { return Roots; }
    ArrayRef<KestrinDepGraphNodeBase *> leaves() const { return Leaves; }

private:
    SmallVector<KestrinDepGraphNodeBase *, 8> Roots, Leaves;
};

/* Kinds of the pre-allocation nodes. */
enum : unsigned { KestrinSUNodeKind = 0, KestrinClusterNodeKind = 1 };

class KestrinPreRANode : public KestrinDepGraphNodeBase {
public:
    KestrinPreRANode(KestrinDepGraph &G, unsigned Kind) : KestrinDepGraphNodeBase(G), Kind(Kind) {}
    unsigned getKind() const { return Kind; }
    virtual unsigned getWeight() const { return 1; }

private:
    unsigned Kind;
};

/* A region node: one scheduling unit, or the region's entry or exit. */
class KestrinSUNode final : public KestrinPreRANode {
public:
    KestrinSUNode(KestrinDepGraph &G, SUnit *SU) : KestrinPreRANode(G, KestrinSUNodeKind), SU(SU) {}
    SUnit *getUnit() const { return SU; }

private:
    SUnit *SU;
};

/* An edge carrying the lanes that flow along it, sorted, without
 * duplicates. */
class KestrinLaneEdge : public KestrinDepGraphEdge {
public:
    using KestrinDepGraphEdge::KestrinDepGraphEdge;
    ArrayRef<unsigned> lanes() const { return Lanes; }
    void addLanes(ArrayRef<unsigned> More);
    bool hasLanes() const { return !Lanes.empty(); }
    /* The number of lanes, empty without any. */
    std::string getLabel() const override { return Lanes.empty() ? std::string() : std::to_string(Lanes.size()); }

private:
    SmallVector<unsigned, 8> Lanes;
};

/* A region edge: LLVM's dependence it was made from, if any. */
class KestrinSUEdge final : public KestrinLaneEdge {
public:
    KestrinSUEdge(KestrinDepGraph &G, KestrinDepGraphNodeBase *S, KestrinDepGraphNodeBase *T, const SDep *Dep)
        : KestrinLaneEdge(G, S, T), HasDep(Dep != nullptr), Dep(Dep ? *Dep : SDep())
    {
    }
    const SDep *getDep() const { return HasDep ? &Dep : nullptr; }

private:
    bool HasDep;
    SDep Dep;
};

/* The graph of one scheduling region: a node per unit (index = the unit's
 * number), then the entry and exit nodes. */
class KestrinRegionDAG final : public KestrinRootedDAG {
public:
    KestrinSUNode *Entry = nullptr;
    KestrinSUNode *Exit = nullptr;
    DenseMap<const SUnit *, KestrinSUNode *> UnitNodes;
};

/* Builds the graph of the units `Units` (LLVM's graph of the region, its
 * exit unit `ExitSU`), given the lanes live after the region: LLVM's
 * dependences with their lanes, definitions joined to readers of lanes
 * LLVM left without an edge, live-in lanes from the entry node, live-out
 * lanes to the exit node; then the entry is the only root and the exit the
 * only leaf. */
void kestrinBuildRegionDAG(KestrinRegionDAG &G, std::vector<SUnit> &Units, const SUnit *ExitSU,
                           const KestrinLaneSet &LiveAfter);

/* A cluster of region nodes: its members sorted by index. */
class KestrinClusterNode final : public KestrinPreRANode {
public:
    explicit KestrinClusterNode(KestrinDepGraph &G) : KestrinPreRANode(G, KestrinClusterNodeKind) {}
    unsigned getWeight() const override { return unsigned(Members.size()); }
    void addMember(KestrinSUNode *N);
    ArrayRef<KestrinSUNode *> members() const { return Members; }
    /* Whether the cluster's first instruction is an alpha test or a
     * discard, which stays as early as possible. */
    bool isAtest() const;
    void print(raw_ostream &OS) const override;

private:
    SmallVector<KestrinSUNode *, 8> Members;
};

/* A cluster edge: the region edges it stands for and their lanes. */
class KestrinClusterEdge final : public KestrinLaneEdge {
public:
    using KestrinLaneEdge::KestrinLaneEdge;
    void addRegionEdge(KestrinSUEdge *E);
    ArrayRef<KestrinSUEdge *> regionEdges() const { return RegionEdges; }
    bool HasLanes = false;

private:
    SmallVector<KestrinSUEdge *, 8> RegionEdges;
};

class KestrinClusterDAG final : public KestrinRootedDAG {};

/* One cluster per region node (same indices), one cluster edge per region
 * edge. */
std::unique_ptr<KestrinClusterDAG> kestrinBuildClusterDAG(const KestrinRegionDAG &G);
/* Moves `Absorbed`'s edges and members to `Kept`, then removes it. */
void kestrinMergeClusters(KestrinClusterDAG &D, KestrinClusterNode *Kept, KestrinClusterNode *Absorbed);
/* The distinct lanes the pair would take in from, and hand out to, the
 * rest of the graph (the edges between them left out). */
std::pair<unsigned, unsigned> kestrinClusterPairLaneCounts(const KestrinClusterNode *S, const KestrinClusterNode *T);
/* Merges pairs joined by a lane-carrying edge that is the source's only
 * outgoing edge, at most 16 members and 6 lanes in or out, fewest lanes
 * first, until nothing merges. The number of merges. */
unsigned kestrinMergeClusterPairs(KestrinClusterDAG &D);

/* ---- the list schedulers ------------------------------------------------------ */

/* The pressure-driven list scheduler: a topological walk whose next node
 * is the one that lowers pressure most (in a bottom-up walk: scheduling a
 * node ends its definitions and starts its uses). */
class KestrinPreRAListScheduler : public KestrinDepGraphWalker {
public:
    explicit KestrinPreRAListScheduler(const KestrinLaneSpace &Space) : Space(Space), Live(Space) {}

    /* Prepares a walk of `G` in `Direction` (1 bottom-up). */
    virtual void prepare(KestrinDepGraph &G, unsigned Direction);
    bool isDone() override { return Available.empty(); }
    void push(KestrinDepGraphNodeBase *N) override;
    KestrinDepGraphNodeBase *pop() override;

    /* The units in visit order (entry and exit left out). */
    std::vector<SUnit *> getSequence() const;
    int getMaxPressure() const { return MaxPressure; }
    unsigned getPathLength(const KestrinDepGraphNodeBase *N) const { return PathLength[N->getIndex()]; }
    /* The registers a node's outgoing (defined) or incoming (used) edges
     * carry, in order of first occurrence. */
    SmallVector<Register, 8> definedRegs(const KestrinDepGraphNodeBase *N) const;
    SmallVector<Register, 8> usedRegs(const KestrinDepGraphNodeBase *N) const;
    /* The change of pressure if `N` were scheduled next. */
    int pressureDelta(const KestrinDepGraphNodeBase *N) const;

protected:
    struct Candidate {
        unsigned Slot;
        KestrinDepGraphNodeBase *Node;
        int Delta = INT32_MAX;
        bool ReadySuccessor = false;
        unsigned Path = ~0u;
    };
    /* Whether `C` beats `Best`. */
    bool better(Candidate &Best, Candidate &C);
    void commit(const Candidate &C);
    bool hasReadySuccessor(const KestrinDepGraphNodeBase *N) const;
    unsigned regWords(Register Reg) const;

    const KestrinLaneSpace &Space;
    std::vector<KestrinDepGraphNodeBase *> Available;
    BitVector QueuedSet, Ready;
    std::vector<unsigned> PathLength;
    KestrinLaneSet Live;
    DenseMap<unsigned, unsigned> RemainingDefs;
    int Pressure = 0, MaxPressure = 0;
};

/* The list scheduler that takes one cluster at a time, in the order a
 * plain list scheduler gives the region's cluster graph. */
class KestrinClusterListScheduler final : public KestrinPreRAListScheduler {
public:
    KestrinClusterListScheduler(const KestrinLaneSpace &Space, const KestrinRegionDAG &Region)
        : KestrinPreRAListScheduler(Space), Region(Region)
    {
    }
    void prepare(KestrinDepGraph &G, unsigned Direction) override;
    KestrinDepGraphNodeBase *pop() override;
    /* Whether the cluster order could not be followed (then the walk stops
     * short and the region keeps its order). */
    bool failed() const { return Failed; }
    ArrayRef<KestrinClusterNode *> clusterOrder() const { return Order; }

private:
    const KestrinRegionDAG &Region;
    std::unique_ptr<KestrinClusterDAG> Clusters;
    std::vector<KestrinClusterNode *> Order;
    int Cursor = -1;
    SmallVector<unsigned, 8> Pending;
    bool Failed = false;
};

/* ---- the scheduler ------------------------------------------------------------ */

/* LLVM's live-interval scheduler whose region step is the cluster list
 * scheduler's, over the whole function's lane liveness. */
class KestrinPreRAScheduler final : public ScheduleDAGMILive {
public:
    KestrinPreRAScheduler(MachineSchedContext *C, std::unique_ptr<MachineSchedStrategy> S);
    ~KestrinPreRAScheduler() override;

    /* Whether any block comes within 90 % of the register limit (fills the
     * block pressure table); false with "kestrin-presched" or
     * "kestrin-clustsched" off. On a function trying the reduced register
     * file, a block over the full-mode delta switches it to the full file. */
    bool worthScheduling();
    void schedule() override;
    void finalizeSchedule() override {}

    unsigned getRegisterLimit() const { return Limit; }
    unsigned getThreshold() const;
    unsigned getBlockPressure(const MachineBasicBlock &MBB) const { return BlockPressure[MBB.getNumber()]; }
    KestrinLaneLiveness &liveness() { return *Liveness; }
    /* How many regions took a new order. */
    unsigned getRescheduled() const { return Rescheduled; }

private:
    std::unique_ptr<KestrinLaneLiveness> Liveness;
    std::vector<unsigned> BlockPressure;
    unsigned Limit;
    unsigned Rescheduled = 0;
};

ScheduleDAGInstrs *createKestrinPreRAScheduler(MachineSchedContext *C);

/* Schedules every region of the function with `Sched` as LLVM's machine
 * scheduler does, after asking it whether the function is worth it; the
 * number of regions rescheduled. */
unsigned kestrinRunPreRAScheduler(KestrinPreRAScheduler &Sched, MachineFunction &MF);

/* "machine-scheduler-cluster": the scheduler the target's pass
 * configuration gives for it (the pre-allocation scheduler), run over
 * LLVM's machine scheduling context after LLVM's machine scheduler. */
class MachineSchedulerCluster final : public MachineFunctionPass, public MachineSchedContext {
public:
    static char ID;
    MachineSchedulerCluster() : MachineFunctionPass(ID) {}
    StringRef getPassName() const override { return "Machine Instruction Cluster Scheduler"; }
    void getAnalysisUsage(AnalysisUsage &AU) const override;
    bool runOnMachineFunction(MachineFunction &MF) override;
};

/* "KestrinSplitPhiUses": on machine SSA, the second to fifth PHIs of a
 * block that take one 32- or 64-bit virtual register from one predecessor
 * get copies 0 to 3 of it (made once after its definition, shared by every
 * block), so that one value does not tie the PHIs together. Values over
 * edges from blocks already visited in post-order (back edges) are left
 * alone. */
class KestrinSplitPhiUses final : public MachineFunctionPass {
public:
    static char ID;
    KestrinSplitPhiUses() : MachineFunctionPass(ID) {}
    StringRef getPassName() const override { return "SplitPhiUses"; }
    void getAnalysisUsage(AnalysisUsage &AU) const override
    {
        AU.setPreservesCFG();
        MachineFunctionPass::getAnalysisUsage(AU);
    }
    bool runOnMachineFunction(MachineFunction &MF) override;
};

} // namespace llvm

#endif
