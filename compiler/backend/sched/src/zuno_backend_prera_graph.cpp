/* The pre-allocation scheduler's region and cluster graphs and its list
 * schedulers (see zuno_backend_prera.h). */
#include <llvm/CodeGen/MachineInstr.h>
#include <llvm/CodeGen/MachineRegisterInfo.h>
#include <llvm/CodeGen/ScheduleDAG.h>
#include <llvm/CodeGen/TargetInstrInfo.h>
#include <llvm/CodeGen/TargetSubtargetInfo.h>

#include <map>

#include "compiler/backend/sched/zuno_backend_prera.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;

namespace {

// Turns a scheduling region into a graph whose edges carry register lanes, groups its nodes into
// clusters, and orders them to keep register pressure low. The region graph is built bottom-up
// from the units, copied into a cluster graph with one cluster per node, and shrunk by merging
// pairs joined by lanes. The plain list scheduler can walk either graph, since it reads registers
// from the lane edges alone. The cluster scheduler first runs the plain one over the clusters,
// then walks the region graph one cluster at a time. Both need prepare before a walk, because it
// resets the liveness, pressure and readiness they share.
template <typename T> void kestrinp_insert_sorted(SmallVectorImpl<T *> &List, T *N)
{
    auto Slot = llvm::lower_bound(List, N, [](const T *A, const T *B) { return A->getIndex() < B->getIndex(); });
    if (Slot == List.end() || *Slot != N)
        List.insert(Slot, N);
}

/* Erases `N` from a list kept sorted by kestrinp_insert_sorted. */
template <typename T> void kestrinp_erase_sorted(SmallVectorImpl<T *> &List, const T *N)
{
    auto Slot = llvm::lower_bound(List, N, [](const T *A, const T *B) { return A->getIndex() < B->getIndex(); });
    if (Slot != List.end() && *Slot == N)
        List.erase(Slot);
}

// Ends holds a bit for each end of the edge that this node is, so the Source bit marks an edge
// that leaves it.
bool kestrinp_has_out(const KestrinDepGraphNodeBase *N)
{
    return any_of(N->incidences(), [](const KestrinDepGraphIncidence &I) { return I.Ends & I.Source; });
}

bool kestrinp_has_in(const KestrinDepGraphNodeBase *N)
{
    return any_of(N->incidences(), [](const KestrinDepGraphIncidence &I) { return I.Ends & I.Target; });
}

// Compares the graph's entry at the node's index with the node itself, so a node that has been
// taken out of its slot counts as absent.
bool kestrinp_present(const KestrinDepGraphNodeBase *N)
{
    return N->getGraph().getNode(N->getIndex()) == N;
}

/* The instruction's explicit definitions (clamped to its operands). */
unsigned kestrinp_num_defs(const MachineInstr &MI)
{
    return std::min(MI.getDesc().getNumDefs(), MI.getNumOperands());
}

// Virtual registers match only when equal, while two physical ones also match when they merely
// overlap.
bool kestrinp_same_reg(Register A, Register B, const TargetRegisterInfo &TRI)
{
    return A == B || (A.isPhysical() && B.isPhysical() && TRI.regsOverlap(A, B));
}

} // namespace

/* ---- rooted graphs ------------------------------------------------------------ */

void KestrinRootedDAG::addNode(KestrinDepGraphNodeBase *N)
{
    KestrinDepGraph::addNode(N);
    // A new node has no edges yet, so it is a root and a leaf at once.
    kestrinp_insert_sorted(Roots, N);
    kestrinp_insert_sorted(Leaves, N);
}

void KestrinRootedDAG::addEdge(KestrinDepGraphEdge *E)
{
    KestrinDepGraph::addEdge(E);
    // Erasing a node that an earlier edge already took off the list does nothing, so parallel
    // edges need no special case.
    kestrinp_erase_sorted(Roots, E->getTarget());
    kestrinp_erase_sorted(Leaves, E->getSource());
}

void KestrinRootedDAG::clear()
{
    Roots.clear();
    Leaves.clear();
    KestrinDepGraph::clear();
}

void KestrinRootedDAG::removeNode(KestrinDepGraphNodeBase *N)
{
    // The binary search goes by the node's index, so the list entries are dropped while the node
    // is still in the graph.
    kestrinp_erase_sorted(Roots, N);
    kestrinp_erase_sorted(Leaves, N);
    KestrinDepGraph::removeNode(N);
}

// Both ends are read before the edge goes. A node that loses its last outgoing edge becomes a leaf
// again, and one that loses its last incoming edge a root, but only while it is still in the
// graph.
void KestrinRootedDAG::removeEdge(KestrinDepGraphEdge *E)
{
    KestrinDepGraphNodeBase *S = E->getSource(), *T = E->getTarget();
    KestrinDepGraph::removeEdge(E);
    if (kestrinp_present(S) && !kestrinp_has_out(S))
        kestrinp_insert_sorted(Leaves, S);
    if (kestrinp_present(T) && !kestrinp_has_in(T))
        kestrinp_insert_sorted(Roots, T);
}

/* ---- nodes and edges ---------------------------------------------------------- */

void KestrinLaneEdge::addLanes(ArrayRef<unsigned> More)
{
    // Keeps Lanes ascending and free of duplicates: adding 5 and 3 to {2, 5} gives {2, 3, 5}.
    for (unsigned L : More) {
        auto Slot = llvm::lower_bound(Lanes, L);
        if (Slot == Lanes.end() || *Slot != L)
            Lanes.insert(Slot, L);
    }
}

// The lanes of a cluster edge are the union of those of its region edges. HasLanes is not updated
// here, so whoever creates the edge has to set it.
void KestrinClusterEdge::addRegionEdge(KestrinSUEdge *E)
{
    addLanes(E->lanes());
    kestrinp_insert_sorted(RegionEdges, E);
}

void KestrinClusterNode::addMember(KestrinSUNode *N)
{
    kestrinp_insert_sorted(Members, N);
}

// Only the first member that has an instruction is looked at. That is enough for clusters formed
// by kestrinMergeClusterPairs, which refuses to merge one that answers true and so leaves such an
// instruction alone in its cluster.
bool KestrinClusterNode::isAtest() const
{
    for (const KestrinSUNode *M : Members)
        if (M->getUnit() && M->getUnit()->getInstr()) {
            const unsigned Op = M->getUnit()->getInstr()->getOpcode();
            return Op == Kestrin::ADD_ATEST_CO || Op == Kestrin::ADD_DISCARD_f32;
        }
    return false;
}

void KestrinClusterNode::print(raw_ostream &OS) const
{
    OS << getName() << ":\n";
    for (const KestrinSUNode *M : Members)
        if (M->getUnit() && M->getUnit()->getInstr())
            OS << *M->getUnit()->getInstr();
}

/* ---- the region graph --------------------------------------------------------- */

namespace {

/* The lanes a dependence carries: those the source defines of the
 * dependence's register that the target reads (all of them into a node
 * without a unit). */
SmallVector<unsigned, 8> kestrinp_dep_lanes(const KestrinLaneSpace &Space, const SUnit *Source, const SUnit *Target,
                                            const SDep *Dep)
{
    SmallVector<unsigned, 8> Out;
    const MachineInstr *Def = Source ? Source->getInstr() : nullptr;
    if (!Def)
        return Out;
    const MachineOperand *DefOp = nullptr;
    // A physical register that overlaps the dependence's register is accepted too, and the lanes
    // are then those of the operand found, not of Dep's register.
    for (const MachineOperand &MO : Def->operands())
        if (MO.isReg() && MO.isDef() && MO.getReg() &&
            (!Dep || kestrinp_same_reg(MO.getReg(), Dep->getReg(), Space.TRI))) {
            DefOp = &MO;
            break;
        }
    if (!DefOp)
        return Out;
    const SmallVector<unsigned, 8> D = Space.lanesOf(DefOp->getReg(), DefOp->getSubReg());
    const MachineInstr *Use = Target ? Target->getInstr() : nullptr;
    if (!Use)
        return D;
    // Operands before this index are explicit definitions and read nothing. If the source defines
    // lanes 8 to 11 and the target reads 9 and 10, the result is {9, 10}.
    for (unsigned I = kestrinp_num_defs(*Use); I < Use->getNumOperands(); ++I) {
        const MachineOperand &MO = Use->getOperand(I);
        if (!kestrinLaneReads(MO) || (Dep && !kestrinp_same_reg(MO.getReg(), Dep->getReg(), Space.TRI)))
            continue;
        for (unsigned L : Space.lanesOf(MO.getReg(), MO.getSubReg()))
            if (is_contained(D, L) && !is_contained(Out, L))
                Out.push_back(L);
    }
    llvm::sort(Out);
    return Out;
}

} // namespace

// Walks the units from last to first with two pieces of state: LiveAfter, the lanes still needed
// below the region, and Readers, the later nodes whose read of a lane has met no definition yet.
// An empty region returns early and leaves G without an entry or exit node.
void llvm::kestrinBuildRegionDAG(KestrinRegionDAG &G, std::vector<SUnit> &Units, const SUnit *ExitSU,
                                 const KestrinLaneSet &LiveAfterIn)
{
    if (Units.empty())
        return;
    const KestrinLaneSpace &Space = LiveAfterIn.space();
    std::vector<KestrinSUNode *> Nodes;
    for (SUnit &SU : Units) {
        KestrinSUNode *N = new KestrinSUNode(G, &SU);
        G.UnitNodes[&SU] = N;
        Nodes.push_back(N);
    }
    G.Entry = new KestrinSUNode(G, nullptr);
    G.Exit = new KestrinSUNode(G, nullptr);

    KestrinLaneSet LiveAfter = LiveAfterIn;
    std::map<unsigned, SmallVector<KestrinSUNode *, 8>> Readers;
    for (size_t Index = Units.size(); Index-- > 0;) {
        SUnit &SU = Units[Index];
        KestrinSUNode *N = Nodes[Index];
        SmallVector<unsigned, 8> Covered;
        // A reader that takes several lanes from this unit gets one added edge, not one for each
        // lane.
        DenseSet<const KestrinSUNode *> Linked;
        for (const SDep &Dep : SU.Succs) {
            const SUnit *Succ = Dep.getSUnit();
            // Edges to the exit unit or to units outside the region are dropped here; liveness
            // below the region is expressed through G.Exit instead.
            if (Succ == ExitSU || !G.UnitNodes.count(Succ))
                continue;
            KestrinSUEdge *E = new KestrinSUEdge(G, N, G.UnitNodes[Succ], &Dep);
            if (Dep.getKind() == SDep::Data && Dep.getReg()) {
                E->addLanes(kestrinp_dep_lanes(Space, &SU, Succ, &Dep));
                // Covered collects the lanes that the unit's own data dependences already carry,
                // so the definition loop below adds no second edge for them.
                for (unsigned L : E->lanes())
                    if (!is_contained(Covered, L))
                        Covered.push_back(L);
            }
        }
        const MachineInstr *MI = SU.getInstr();
        if (!MI)
            continue;
        for (const MachineOperand &MO : MI->operands()) {
            if (!MO.isReg() || !MO.isDef() || !MO.getReg())
                continue;
            const SmallVector<unsigned, 8> R = Space.lanesOf(MO.getReg(), MO.getSubReg());
            if (LiveAfter.anyOf(R)) {
                (new KestrinSUEdge(G, N, G.Exit, nullptr))->addLanes(R);
                // Resetting the lanes makes this the last definition that reaches the exit; an
                // earlier one of the same lanes gets no exit edge.
                for (unsigned L : R)
                    LiveAfter.reset(L);
            }
            for (unsigned K : R) {
                auto Found = Readers.find(K);
                if (Found == Readers.end())
                    continue;
                if (!is_contained(Covered, K))
                    for (KestrinSUNode *X : Found->second)
                        if (Linked.insert(X).second)
                            (new KestrinSUEdge(G, N, X, nullptr))->addLanes(kestrinp_dep_lanes(Space, &SU, X->getUnit(),
                                                                                                nullptr));
                // This definition satisfies the later reads of lane K, so units further up must
                // not be linked to them. It is erased even when Covered made an extra edge
                // unnecessary.
                Readers.erase(Found);
            }
        }
        // Reads are recorded after the definitions are handled. For an instruction that reads and
        // writes the same lane, the read belongs to an earlier definition; in the other order the
        // node would find itself among the readers.
        for (unsigned I = kestrinp_num_defs(*MI); I < MI->getNumOperands(); ++I)
            if (kestrinLaneReads(MI->getOperand(I)))
                for (unsigned K : Space.lanesOf(MI->getOperand(I).getReg(), MI->getOperand(I).getSubReg()))
                    kestrinp_insert_sorted(Readers[K], N);
    }

    /* Lanes read and not defined in the region come from the entry. */
    std::map<unsigned, SmallVector<unsigned, 8>> LiveIn;
    // Regroups the leftover reads by node, so each reader gets a single entry edge with all its
    // incoming lanes.
    for (const auto &Entry : Readers)
        for (KestrinSUNode *X : Entry.second)
            LiveIn[X->getIndex()].push_back(Entry.first);
    for (const auto &Entry : LiveIn)
        (new KestrinSUEdge(G, G.Entry, G.getNode(Entry.first), nullptr))->addLanes(Entry.second);
    /* Lanes live through the region. */
    for (const auto &Group : LiveAfter.groups()) {
        // A group is a half-open range, so {4, 8} stands for lanes 4 to 7. What is left in
        // LiveAfter was defined by no unit here.
        SmallVector<unsigned, 8> Lanes;
        for (unsigned L = Group.first; L < Group.second; ++L)
            Lanes.push_back(L);
        (new KestrinSUEdge(G, G.Entry, G.Exit, nullptr))->addLanes(Lanes);
    }
    /* The entry is the only root and the exit the only leaf. */
    SmallVector<KestrinDepGraphNodeBase *, 8> Roots, Leaves;
    // The roots and leaves are copied first, because adding an edge edits the very lists being
    // walked.
    for (KestrinDepGraphNodeBase *R : G.roots())
        if (R != G.Entry)
            Roots.push_back(R);
    for (KestrinDepGraphNodeBase *L : G.leaves())
        if (L != G.Exit)
            Leaves.push_back(L);
    for (KestrinDepGraphNodeBase *R : Roots)
        new KestrinSUEdge(G, G.Entry, R, nullptr);
    for (KestrinDepGraphNodeBase *L : Leaves)
        new KestrinSUEdge(G, L, G.Exit, nullptr);
}

/* ---- the cluster graph -------------------------------------------------------- */

std::unique_ptr<KestrinClusterDAG> llvm::kestrinBuildClusterDAG(const KestrinRegionDAG &G)
{
    auto D = std::make_unique<KestrinClusterDAG>();
    // Sized by node slots, including empty ones, so that a region node's index can be used
    // directly. The entry and exit nodes get clusters as well, which gives the cluster graph the
    // same single root and leaf.
    std::vector<KestrinClusterNode *> ByIndex(G.nodes().size(), nullptr);
    for (KestrinDepGraphNodeBase *N : G.nodes())
        if (N) {
            KestrinClusterNode *C = new KestrinClusterNode(*D);
            C->addMember(static_cast<KestrinSUNode *>(N));
            ByIndex[N->getIndex()] = C;
        }
    for (KestrinDepGraphEdge *E : G.edges())
        if (E) {
            auto *RE = static_cast<KestrinSUEdge *>(E);
            auto *CE = new KestrinClusterEdge(*D, ByIndex[E->getSource()->getIndex()],
                                              ByIndex[E->getTarget()->getIndex()]);
            CE->HasLanes = RE->hasLanes();
            CE->addRegionEdge(RE);
        }
    return D;
}

// Moves A's edges and members into K and removes A. An edge of A that carries lanes is folded into
// K's lane edge to the same neighbour in the same direction, if K had one: K to N with lane 1 and
// A to N with lane 2 become one edge with lanes 1 and 2. Others are recreated on K, and edges
// between K and A disappear.
void llvm::kestrinMergeClusters(KestrinClusterDAG &D, KestrinClusterNode *K, KestrinClusterNode *A)
{
    std::map<const KestrinDepGraphNodeBase *, KestrinClusterEdge *> Out, In;
    for (const KestrinDepGraphIncidence &I : K->incidences()) {
        auto *E = static_cast<KestrinClusterEdge *>(I.Edge);
        if (!E->HasLanes)
            continue;
        if (E->getSource() == K)
            Out.emplace(E->getTarget(), E);
        else
            In.emplace(E->getSource(), E);
    }
    while (!A->incidences().empty()) {
        auto *E = static_cast<KestrinClusterEdge *>(A->incidences().front().Edge);
        const bool FromA = E->getSource() == A;
        KestrinDepGraphNodeBase *N = FromA ? E->getTarget() : E->getSource();
        if (N != K && N != A) {
            auto &Index = FromA ? Out : In;
            auto Found = Index.find(N);
            KestrinClusterEdge *Into = nullptr;
            if (E->HasLanes && Found != Index.end())
                Into = Found->second;
            else {
                Into = FromA ? new KestrinClusterEdge(D, K, N) : new KestrinClusterEdge(D, N, K);
                Into->HasLanes = E->HasLanes;
            }
            for (KestrinSUEdge *RE : E->regionEdges())
                Into->addRegionEdge(RE);
        }
        // Comes after the region edges have been copied out of E. Each removal also shortens A's
        // incidence list, which is what ends the loop.
        D.removeEdge(E);
    }
    for (KestrinSUNode *M : A->members())
        K->addMember(M);
    D.removeNode(A);
}

// Counts the distinct lanes that enter and leave the pair as if it were one cluster, ignoring
// those passed from S to T. If S reads 1 and 2 and hands 3 to T, and T also reads 2 and 4 and
// produces 5, the result is {3, 1}.
std::pair<unsigned, unsigned> llvm::kestrinClusterPairLaneCounts(const KestrinClusterNode *S,
                                                                 const KestrinClusterNode *T)
{
    SmallVector<unsigned, 16> In, Out;
    auto take = [](SmallVectorImpl<unsigned> &Set, const KestrinClusterEdge *E) {
        for (unsigned L : E->lanes())
            if (!is_contained(Set, L))
                Set.push_back(L);
    };
    for (const KestrinDepGraphIncidence &I : S->incidences()) {
        auto *E = static_cast<const KestrinClusterEdge *>(I.Edge);
        if (!E->HasLanes)
            continue;
        if (E->getSource() == S && E->getTarget() != T)
            take(Out, E);
        else if (E->getTarget() == S && E->getSource() != S)
            take(In, E);
    }
    for (const KestrinDepGraphIncidence &I : T->incidences()) {
        auto *E = static_cast<const KestrinClusterEdge *>(I.Edge);
        if (!E->HasLanes)
            continue;
        if (E->getSource() == T)
            take(Out, E);
        else if (E->getSource() != S)
            take(In, E);
    }
    return { unsigned(In.size()), unsigned(Out.size()) };
}

// Works in rounds until one merges nothing. Every merge removes a cluster, so the loop ends.
unsigned llvm::kestrinMergeClusterPairs(KestrinClusterDAG &D)
{
    unsigned Merges = 0;
    for (;;) {
        const KestrinDepGraphNodeBase *Entry = D.roots().empty() ? nullptr : D.roots().front();
        const KestrinDepGraphNodeBase *Exit = D.leaves().empty() ? nullptr : D.leaves().front();
        struct Pair {
            unsigned Score, S, T;
        };
        std::vector<Pair> Candidates;
        for (KestrinDepGraphEdge *E : D.edges()) {
            if (!E)
                continue;
            auto *CE = static_cast<KestrinClusterEdge *>(E);
            auto *S = static_cast<KestrinClusterNode *>(E->getSource());
            auto *T = static_cast<KestrinClusterNode *>(E->getTarget());
            if (!CE->HasLanes || S == Entry || T == Exit || S == T || S->isAtest() || T->isAtest() ||
                S->members().size() + T->members().size() > 16)
                continue;
            // With a single outgoing edge, S has no second path to T, so merging the two cannot
            // close a cycle.
            unsigned Outgoing = 0;
            for (const KestrinDepGraphIncidence &I : S->incidences())
                Outgoing += (I.Ends & I.Source) != 0;
            if (Outgoing != 1)
                continue;
            const auto Counts = kestrinClusterPairLaneCounts(S, T);
            const unsigned Score = std::max(Counts.first, Counts.second);
            if (Score <= 6)
                Candidates.push_back({ Score, S->getIndex(), T->getIndex() });
        }
        // Cheapest pairs go first, and the indices break ties so that the result is the same on
        // every run.
        std::stable_sort(Candidates.begin(), Candidates.end(), [](const Pair &A, const Pair &B) {
            return std::tie(A.Score, A.S, A.T) < std::tie(B.Score, B.S, B.T);
        });
        BitVector Merged(D.nodes().size());
        unsigned Round = 0;
        for (const Pair &P : Candidates) {
            KestrinDepGraphNodeBase *S = D.getNode(P.S), *T = D.getNode(P.T);
            // A cluster takes part in one merge per round, because its lane counts are stale
            // afterwards. With pairs 3-5 and 5-7, merging the first leaves the second to be scored
            // again in the next round.
            if (!S || !T || Merged.test(P.S) || Merged.test(P.T))
                continue;
            kestrinMergeClusters(D, static_cast<KestrinClusterNode *>(S), static_cast<KestrinClusterNode *>(T));
            Merged.set(P.S);
            Merged.set(P.T);
            ++Round;
        }
        if (!Round)
            return Merges;
        Merges += Round;
    }
}

/* ---- the list schedulers ------------------------------------------------------ */

namespace {

/* The longest weighted path to every node from the start of a walk, the
 * node included, written as nodes finish. */
class KestrinCriticalPathWalker final : public KestrinDepGraphWalker {
public:
    // Keeps a reference, so the vector must outlive the walker and have an entry for every node
    // index.
    explicit KestrinCriticalPathWalker(std::vector<unsigned> &Lengths) : Lengths(Lengths) {}
    bool isDone() override { return Stack.empty(); }
    void push(KestrinDepGraphNodeBase *N) override { Stack.push_back(N); }
    KestrinDepGraphNodeBase *pop() override
    {
        KestrinDepGraphNodeBase *N = Stack.back();
        Stack.pop_back();
        return N;
    }
    void onEmitted(KestrinDepGraphNodeBase *N) override
    {
        unsigned Best = 0;
        /* The neighbours behind: the sources of the incoming edges of a
         * top-down walk, the targets of the outgoing ones otherwise. */
        const uint8_t Behind = Direction == 0 ? KestrinDepGraphIncidence::Target : KestrinDepGraphIncidence::Source;
        for (const KestrinDepGraphIncidence &I : N->incidences())
            if (I.Ends & Behind)
                Best = std::max(Best, Lengths[I.OtherIndex]);
        // Needs the neighbours behind to be finished already. With weight 1 each, a chain of three
        // nodes gets 1, 2 and 3 in walk order.
        Lengths[N->getIndex()] = Best + static_cast<KestrinPreRANode *>(N)->getWeight();
    }

private:
    std::vector<unsigned> &Lengths;
    std::vector<KestrinDepGraphNodeBase *> Stack;
};

/* The neighbours of a node ahead of it in a walk direction (the targets of
 * its outgoing edges top-down, the sources of its incoming ones
 * bottom-up). */
template <typename F> void kestrinp_for_ahead(const KestrinDepGraphNodeBase *N, unsigned Direction, F Fn)
{
    const uint8_t Ahead = Direction == 0 ? KestrinDepGraphIncidence::Source : KestrinDepGraphIncidence::Target;
    for (const KestrinDepGraphIncidence &I : N->incidences())
        if (I.Ends & Ahead)
            Fn(I.OtherIndex);
}

// What lies behind in one direction lies ahead in the opposite one.
template <typename F> void kestrinp_for_behind(const KestrinDepGraphNodeBase *N, unsigned Direction, F Fn)
{
    kestrinp_for_ahead(N, Direction == 0 ? 1 : 0, Fn);
}

} // namespace

void KestrinPreRAListScheduler::prepare(KestrinDepGraph &G, unsigned Dir)
{
    Available.clear();
    init(G, Dir);
    const unsigned Size = unsigned(G.nodes().size());
    QueuedSet.clear();
    QueuedSet.resize(Size);
    Ready.clear();
    Ready.resize(Size);
    PathLength.assign(Size, 0);
    {
        KestrinCriticalPathWalker Paths(PathLength);
        // The paths are walked against the scheduling direction, so PathLength tells how much work
        // still lies ahead of a node when it is chosen.
        Paths.init(G, Dir == 0 ? 1 : Dir == 1 ? 0 : 2);
        Paths.run();
    }
    RemainingDefs.clear();
    // Counts how many nodes define each virtual register; commit counts down and ends the
    // register's liveness at the last one.
    for (KestrinDepGraphNodeBase *N : G.nodes())
        if (N)
            for (Register R : definedRegs(N))
                if (R.isVirtual())
                    ++RemainingDefs[Register::virtReg2Index(R)];
    Live.bits().reset();
    Pressure = MaxPressure = 0;
}

void KestrinPreRAListScheduler::push(KestrinDepGraphNodeBase *N)
{
    Available.push_back(N);
    QueuedSet.set(N->getIndex());
    // A neighbour ahead becomes ready once all nodes behind it have been queued, even if they are
    // not yet emitted. If M depends on A and B, pushing A changes nothing for M and pushing B sets
    // its bit.
    kestrinp_for_ahead(N, Direction, [&](unsigned M) {
        bool All = true;
        kestrinp_for_behind(Graph->getNode(M), Direction, [&](unsigned B) { All &= QueuedSet.test(B); });
        if (All)
            Ready.set(M);
    });
}

bool KestrinPreRAListScheduler::hasReadySuccessor(const KestrinDepGraphNodeBase *N) const
{
    bool Found = false;
    kestrinp_for_ahead(N, Direction, [&](unsigned M) { Found |= Ready.test(M); });
    return Found;
}

// Gives each register once, however many of its lanes or edges touch the node. The cast requires a
// graph whose edges are lane edges, as the region and cluster graphs have.
static SmallVector<Register, 8> kestrinp_edge_regs(const KestrinLaneSpace &Space, const KestrinDepGraphNodeBase *N,
                                                   uint8_t End)
{
    SmallVector<Register, 8> Regs;
    for (const KestrinDepGraphIncidence &I : N->incidences())
        if (I.Ends & End)
            for (unsigned L : static_cast<const KestrinLaneEdge *>(I.Edge)->lanes()) {
                const Register R = Space.regOfLane(L);
                if (!is_contained(Regs, R))
                    Regs.push_back(R);
            }
    return Regs;
}

// Reads outgoing lanes, not operands. For a cluster, values used only inside it do not appear,
// since merging dropped the edges that carried them.
SmallVector<Register, 8> KestrinPreRAListScheduler::definedRegs(const KestrinDepGraphNodeBase *N) const
{
    return kestrinp_edge_regs(Space, N, KestrinDepGraphIncidence::Source);
}

SmallVector<Register, 8> KestrinPreRAListScheduler::usedRegs(const KestrinDepGraphNodeBase *N) const
{
    return kestrinp_edge_regs(Space, N, KestrinDepGraphIncidence::Target);
}

// Of the physical registers, only the 64 starting at R0, RN and RN1 weigh one word; others add no
// pressure.
unsigned KestrinPreRAListScheduler::regWords(Register Reg) const
{
    if (Reg.isVirtual())
        return Space.virtRegWords(Reg);
    const bool General = (Reg >= Kestrin::R0 && Reg < Kestrin::R0 + 64) || Reg == Kestrin::RN || Reg == Kestrin::RN1;
    return General ? 1 : 0;
}

// Pressure is counted bottom-up: placing a definition ends a value and placing a use starts one. A
// node that defines a two-word register for the last time and uses a one-word register not yet
// live gives -2 + 1 = -1.
int KestrinPreRAListScheduler::pressureDelta(const KestrinDepGraphNodeBase *N) const
{
    int Delta = 0;
    SmallVector<Register, 8> Counted;
    for (Register R : definedRegs(N)) {
        if (R.isVirtual()) {
            auto Found = RemainingDefs.find(Register::virtReg2Index(R));
            // Another definition of the register is still to be placed, so it stays live and frees
            // nothing.
            if (Found == RemainingDefs.end() || Found->second != 1)
                continue;
        }
        Delta -= int(regWords(R));
        Counted.push_back(R);
    }
    for (Register R : usedRegs(N)) {
        // A register this node both frees and reads is live again afterwards, so its words are
        // added back.
        if (!Live.anyOf(Space.lanesOf(R)) || is_contained(Counted, R))
            Delta += int(regWords(R));
    }
    return Delta;
}

// True when C should replace Best. INT32_MAX marks a delta not computed yet; once C wins, its
// values travel with it and are not computed again.
bool KestrinPreRAListScheduler::better(Candidate &Best, Candidate &C)
{
    if (Best.Delta == INT32_MAX) {
        Best.Delta = pressureDelta(Best.Node);
        Best.ReadySuccessor = hasReadySuccessor(Best.Node);
    }
    C.Delta = pressureDelta(C.Node);
    C.ReadySuccessor = hasReadySuccessor(C.Node);
    auto atest = [](const KestrinDepGraphNodeBase *N) {
        const auto *P = static_cast<const KestrinPreRANode *>(N);
        return P->getKind() == KestrinClusterNodeKind && static_cast<const KestrinClusterNode *>(P)->isAtest();
    };
    const bool BestAtest = atest(Best.Node), CAtest = atest(C.Node);
    // A walk in direction 0 takes the ATEST or discard cluster first, any other puts it off as
    // long as there is another choice.
    if (BestAtest != CAtest)
        return Direction == 0 ? CAtest : BestAtest;
    // While Best raises pressure, a candidate that does not raise it wins at once, and otherwise a
    // ready successor outweighs the amount: +3 with one beats +2 without. When Best does not raise
    // pressure, only the smaller delta counts.
    if (Best.Delta > 0) {
        if (C.Delta <= 0)
            return true;
        if (Best.ReadySuccessor != C.ReadySuccessor)
            return C.ReadySuccessor;
        if (C.Delta != Best.Delta)
            return C.Delta < Best.Delta;
    } else if (C.Delta != Best.Delta) {
        return C.Delta < Best.Delta;
    }
    if (Best.Path == ~0u)
        Best.Path = PathLength[Best.Node->getIndex()];
    C.Path = PathLength[C.Node->getIndex()];
    if (C.Path != Best.Path)
        return C.Path > Best.Path;
    // Indices differ between nodes, so the choice never depends on the order of Available, which
    // commit shuffles.
    return Direction == 0 ? C.Node->getIndex() < Best.Node->getIndex() : C.Node->getIndex() > Best.Node->getIndex();
}

void KestrinPreRAListScheduler::commit(const Candidate &C)
{
    // With a single candidate better never ran, so the delta is computed here, before Live and
    // RemainingDefs change underneath it.
    const int Delta = C.Delta == INT32_MAX ? pressureDelta(C.Node) : C.Delta;
    Pressure += Delta;
    MaxPressure = std::max(MaxPressure, Pressure);
    for (Register R : definedRegs(C.Node)) {
        if (R.isPhysical()) {
            Live.removeLanes(Space.lanesOf(R));
            continue;
        }
        auto Found = RemainingDefs.find(Register::virtReg2Index(R));
        if (Found != RemainingDefs.end() && --Found->second == 0) {
            RemainingDefs.erase(Found);
            Live.removeLanes(Space.lanesOf(R));
        }
    }
    // Uses are added after definitions are removed, so a register that the node both defines and
    // reads ends up live.
    for (Register R : usedRegs(C.Node))
        Live.addLanes(Space.lanesOf(R));
    Available[C.Slot] = Available.back();
    Available.pop_back();
}

KestrinDepGraphNodeBase *KestrinPreRAListScheduler::pop()
{
    // Available must not be empty.
    Candidate Best{ 0, Available.front() };
    for (unsigned I = 1; I < Available.size(); ++I) {
        Candidate C{ I, Available[I] };
        if (better(Best, C))
            Best = C;
    }
    KestrinDepGraphNodeBase *N = Best.Node;
    commit(Best);
    return N;
}

std::vector<SUnit *> KestrinPreRAListScheduler::getSequence() const
{
    std::vector<SUnit *> Out;
    // The entry and exit nodes have no unit and are left out, and a walk over clusters gives an
    // empty list.
    for (KestrinDepGraphNodeBase *N : order())
        if (static_cast<KestrinPreRANode *>(N)->getKind() == KestrinSUNodeKind)
            if (SUnit *SU = static_cast<KestrinSUNode *>(N)->getUnit())
                Out.push_back(SU);
    return Out;
}

void KestrinClusterListScheduler::prepare(KestrinDepGraph &G, unsigned Dir)
{
    // Order points into the cluster graph, so it is emptied before that graph is released.
    Order.clear();
    Clusters.reset();
    Cursor = -1;
    Pending.clear();
    Failed = false;
    KestrinPreRAListScheduler::prepare(G, Dir);
    // The clusters come from Region, while the walk runs over G. pop matches nodes by index, so G
    // has to be the same graph or use the same indices.
    Clusters = kestrinBuildClusterDAG(Region);
    kestrinMergeClusterPairs(*Clusters);
    KestrinPreRAListScheduler Plain(Space);
    Plain.prepare(*Clusters, Dir);
    Plain.run();
    for (KestrinDepGraphNodeBase *N : Plain.order())
        Order.push_back(static_cast<KestrinClusterNode *>(N));
}

// Pending holds the indices of the current cluster's members that are still to be emitted, and the
// next cluster is opened only when it is empty. Running out of clusters sets Failed, and clearing
// Available leaves nothing more to choose from.
KestrinDepGraphNodeBase *KestrinClusterListScheduler::pop()
{
    if (Pending.empty()) {
        if (++Cursor >= int(Order.size())) {
            Failed = true;
            Available.clear();
            return nullptr;
        }
        for (KestrinSUNode *M : Order[Cursor]->members())
            Pending.push_back(M->getIndex());
    }
    int BestSlot = -1;
    Candidate Best{ 0, nullptr };
    for (unsigned I = 0; I < Available.size(); ++I) {
        // Nodes of other clusters stay in Available and wait their turn, even if they would score
        // better.
        if (!is_contained(Pending, Available[I]->getIndex()))
            continue;
        Candidate C{ I, Available[I] };
        if (BestSlot < 0) {
            Best = C;
            // BestSlot only records that a candidate was found; the slot that commit frees is the
            // one stored in Best.
            BestSlot = int(I);
        } else if (better(Best, C)) {
            Best = C;
        }
    }
    if (BestSlot < 0) {
        /* The cluster order does not fit the graph: stop the walk. */
        Failed = true;
        Available.clear();
        return nullptr;
    }
    Pending.erase(llvm::find(Pending, Best.Node->getIndex()));
    KestrinDepGraphNodeBase *N = Best.Node;
    commit(Best);
    return N;
}
