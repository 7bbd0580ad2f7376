/* The dependency-graph library: tables, incident lists, edge iteration and
 * the topological walk. */
#include <algorithm>
#include <atomic>

#include "compiler/backend/passes/zuno_backend_dep_graph.h"

using namespace llvm;

namespace {

using IncidentList = SmallVectorImpl<KestrinDepGraphIncidence>;

/* Graph stamps; 0 is never given out, so a walker that never flattened
 * always flattens. */
std::atomic<uint64_t> zunop_graph_stamps{ 0 };

// Incident lists stay sorted by edge index, so a binary search does. The result is the first entry
// whose index is not below `Index`, or the end: with edges 2, 5 and 9, asking for 6 yields the
// entry of 9. Callers therefore compare the index before they use the slot.
IncidentList::iterator zunop_find_slot(IncidentList &List, uint32_t Index)
{
    return std::lower_bound(List.begin(), List.end(), Index,
                            [](const KestrinDepGraphIncidence &I, uint32_t E) { return I.Edge->getIndex() < E; });
}

/* Removes the edge of index `Index` from a walk list and its parallel
 * list of other ends. */
void zunop_unlist_walk(SmallVectorImpl<KestrinDepGraphEdge *> &Edges, SmallVectorImpl<uint32_t> &Others,
                       uint32_t Index)
{
    auto Slot = std::lower_bound(Edges.begin(), Edges.end(), Index,
                                 [](const KestrinDepGraphEdge *E, uint32_t I) { return E->getIndex() < I; });
    if (Slot == Edges.end() || (*Slot)->getIndex() != Index)
        return;
    // The offset comes from Slot, so this list is cut before Edges.erase() shifts the entries
    // under Slot. Both lists lose the same position and stay parallel.
    Others.erase(Others.begin() + (Slot - Edges.begin()));
    Edges.erase(Slot);
}

} // namespace

/* ---- Graph ------------------------------------------------------------- */

KestrinDepGraph::~KestrinDepGraph()
{
    clear();
}

ArrayRef<KestrinDepGraphNodeBase *> KestrinDepGraph::getStartNodes(unsigned) const
{
    return {};
}

void KestrinDepGraph::touch()
{
    // The counter is shared by all graphs, so an equal stamp means the same graph in the same
    // state, and a walker can compare this one number. fetch_add returns the old value, hence the
    // + 1: the first stamp is 1. Only uniqueness matters, so relaxed order is enough.
    Stamp = zunop_graph_stamps.fetch_add(1, std::memory_order_relaxed) + 1;
}

void KestrinDepGraph::addNode(KestrinDepGraphNodeBase *N)
{
    touch();
    // The index is the node's position in Nodes. Removal leaves a null slot instead of shifting
    // the rest, so indices stay valid and are not reused until clear().
    N->Index = uint32_t(Nodes.size());
    Nodes.push_back(N);
}

// Runs from the edge's constructor and reads Source and Target, which must be set by then. The
// edge enters the walk lists of both ends as well as their incident lists.
void KestrinDepGraph::addEdge(KestrinDepGraphEdge *E)
{
    touch();
    E->Index = uint32_t(Edges.size());
    Edges.push_back(E);
    auto list = [&](KestrinDepGraphNodeBase *N, KestrinDepGraphNodeBase *Other, uint8_t Ends) {
        auto Slot = zunop_find_slot(N->Incident, E->Index);
        if (Slot == N->Incident.end() || Slot->Edge->getIndex() != E->Index)
            N->Incident.insert(Slot, KestrinDepGraphIncidence{ E, Other->Index, Ends });
    };
    /* A new edge has the largest index: it goes last in the walk lists. */
    E->Source->OutOther.push_back(E->Target->Index);
    E->Source->OutEdges.push_back(E);
    E->Target->InOther.push_back(E->Source->Index);
    E->Target->InEdges.push_back(E);
    // A self-loop gets one incidence carrying both end bits, so edges() reports it once while
    // Outgoing and Incoming iteration both accept it. It still stands in both OutEdges and InEdges
    // of its node.
    if (E->Target == E->Source) {
        list(E->Source, E->Source, KestrinDepGraphIncidence::Source | KestrinDepGraphIncidence::Target);
        return;
    }
    list(E->Source, E->Target, KestrinDepGraphIncidence::Source);
    list(E->Target, E->Source, KestrinDepGraphIncidence::Target);
}

// The graph owns its nodes and edges. Nodes are deleted first, so the ends of an edge are already
// gone when the edge itself is deleted. Slots nulled by earlier removals are harmless to delete,
// and numbering restarts at 0 afterwards.
void KestrinDepGraph::clear()
{
    touch();
    for (KestrinDepGraphNodeBase *N : Nodes)
        delete N;
    Nodes.clear();
    for (KestrinDepGraphEdge *E : Edges)
        delete E;
    Edges.clear();
}

void KestrinDepGraph::removeNode(KestrinDepGraphNodeBase *N)
{
    touch();
    // The slot is nulled before the edges go, so the graph no longer lists the node while
    // removeEdge() runs. The node itself must live until the loop ends, because its incident list
    // drives the loop.
    Nodes[N->Index] = nullptr;
    while (!N->Incident.empty()) {
        const size_t Before = N->Incident.size();
        removeEdge(N->Incident.front().Edge);
        /* An override that keeps the edge listed would loop forever. */
        if (N->Incident.size() == Before)
            N->Incident.erase(N->Incident.begin());
    }
    delete N;
}

void KestrinDepGraph::removeEdge(KestrinDepGraphEdge *E)
{
    touch();
    auto unlist = [&](KestrinDepGraphNodeBase *N) {
        auto Slot = zunop_find_slot(N->Incident, E->Index);
        if (Slot != N->Incident.end() && Slot->Edge->getIndex() == E->Index)
            N->Incident.erase(Slot);
    };
    unlist(E->Source);
    if (E->Target != E->Source)
        unlist(E->Target);
    // Both calls are needed for a self-loop too, since it is in the out list and the in list of
    // the same node.
    zunop_unlist_walk(E->Source->OutEdges, E->Source->OutOther, E->Index);
    zunop_unlist_walk(E->Target->InEdges, E->Target->InOther, E->Index);
    // E is the object deleted on the next line, so its index is copied first for clearing the
    // slot.
    const unsigned Index = E->Index;
    delete Edges[Index];
    Edges[Index] = nullptr;
}

/* ---- Nodes and edges ----------------------------------------------------- */

KestrinDepGraphNodeBase::KestrinDepGraphNodeBase(KestrinDepGraph &G) : Graph(G)
{
    // Registration hands ownership to the graph, which later calls delete on the node, so nodes
    // must be created with new. It happens in the base constructor, before any derived part
    // exists.
    G.addNode(this);
}

void KestrinDepGraphNodeBase::print(raw_ostream &OS) const
{
    OS << 'N' << Index;
}

// Returns a copy in ascending edge index, so removing edges while going through it does not
// disturb the iteration, though pointers to removed edges dangle.
std::vector<KestrinDepGraphEdge *> KestrinDepGraphNodeBase::edges() const
{
    std::vector<KestrinDepGraphEdge *> Edges;
    for (const KestrinDepGraphIncidence &I : Incident)
        Edges.push_back(I.Edge);
    return Edges;
}

std::string KestrinDepGraphNodeBase::getName() const
{
    return "N" + std::to_string(Index);
}

KestrinDepGraphEdge::KestrinDepGraphEdge(KestrinDepGraph &G, KestrinDepGraphNodeBase *Source,
                                         KestrinDepGraphNodeBase *Target)
    : Source(Source), Target(Target)
{
    G.addEdge(this);
}

void KestrinDepGraphEdge::print(raw_ostream &OS) const
{
    OS << Source->getName() << " -> " << Target->getName();
}

// For a self-loop the other end is N itself; null means that N is not an end of this edge.
KestrinDepGraphNodeBase *KestrinDepGraphEdge::getOther(const KestrinDepGraphNodeBase *N) const
{
    if (N == Source)
        return Target;
    if (N == Target)
        return Source;
    return nullptr;
}

/* ---- Edge iteration ------------------------------------------------------ */

KestrinDepGraphEdgeIterator::KestrinDepGraphEdgeIterator(const KestrinDepGraphNodeBase *N, unsigned Position, Mode M,
                                                         KestrinDepGraphPredicate Predicate)
    : N(N), Position(Position), M(M), Predicate(std::move(Predicate))
{
    // The starting entry is tested with First set, and if it fails the iterator moves on to the
    // next qualifying one. An iterator built at the list's size is left alone and serves as the
    // end.
    if (!atEnd() && !qualifies(N->incidences()[Position], true))
        ++*this;
}

bool KestrinDepGraphEdgeIterator::qualifies(const KestrinDepGraphIncidence &I, bool First) const
{
    switch (M) {
    case Outgoing:
        // The predicate is asked about N, not about the far end, so if it fails for N no entry
        // qualifies and the range is empty.
        return (I.Ends & KestrinDepGraphIncidence::Source) && holds(N);
    case Incoming:
        return (I.Ends & KestrinDepGraphIncidence::Target) && holds(N);
    default: {
        const KestrinDepGraphEdge *E = I.Edge;
        // The entry at the starting position needs the predicate on just one end; entries reached
        // by ++ need it on both.
        return First ? holds(E->getSource()) || holds(E->getTarget())
                     : holds(E->getSource()) && holds(E->getTarget());
    }
    }
}

KestrinDepGraphEdgeIterator &KestrinDepGraphEdgeIterator::operator++()
{
    ArrayRef<KestrinDepGraphIncidence> List = N->incidences();
    const unsigned Size = unsigned(List.size());
    // Position stops at Size, the end position: with entries 0 and 3 of 4 qualifying, it goes 0,
    // 3, 4. Advancing an iterator already at the end changes nothing.
    while (Position < Size) {
        ++Position;
        if (Position < Size && qualifies(List[Position], false))
            break;
    }
    return *this;
}

KestrinDepGraphEdgeRange llvm::kestrinDepGraphEdges(const KestrinDepGraphNodeBase *N,
                                                    KestrinDepGraphEdgeIterator::Mode M,
                                                    KestrinDepGraphPredicate Predicate)
{
    const unsigned Size = unsigned(N->incidences().size());
    return { KestrinDepGraphEdgeIterator(N, 0, M, Predicate), KestrinDepGraphEdgeIterator(N, Size, M, Predicate) };
}

/* ---- Walkers ------------------------------------------------------------- */

std::vector<KestrinDepGraphNodeBase *> KestrinDepGraphWalkerBase::getCandidates(int32_t &Cursor)
{
    if (!Graph || Cursor < 0)
        return {};
    ArrayRef<KestrinDepGraphNodeBase *> Nodes = Graph->nodes();
    const int64_t Size = int64_t(Nodes.size());
    int64_t Index = Cursor;
    const int64_t Step = Direction == 0 ? 1 : -1;
    // Cursor 0 also means "not started", so a backward scan begins at the last node: index 3 of 4.
    // If the scan later returns node 0, the next call starts from the top again, which is harmless
    // because visited nodes are skipped. An empty graph gives -1 and skips the loop.
    if (Direction != 0 && Cursor == 0)
        Index = Size - 1;
    for (; Index >= 0 && Index < Size; Index += Step) {
        KestrinDepGraphNodeBase *N = Nodes[size_t(Index)];
        if (N && !isExcluded(N) && !isVisited(N)) {
            // The cursor stays on the returned node instead of moving past it; the next call skips
            // that node once the walk has visited it.
            Cursor = int32_t(Index);
            return { N };
        }
    }
    return {};
}

std::vector<KestrinDepGraphNodeBase *> KestrinDepGraphWalkerBase::initialCandidates()
{
    std::vector<KestrinDepGraphNodeBase *> Start;
    if (Graph)
        for (KestrinDepGraphNodeBase *N : Graph->getStartNodes(Direction))
            if (N && !isVisited(N))
                Start.push_back(N);
    return Start;
}

unsigned KestrinDepGraphWalkerBase::run()
{
    int32_t Cursor = 0;
    unsigned Total = 0;
    for (;;) {
        std::vector<KestrinDepGraphNodeBase *> Start = getCandidates(Cursor);
        const unsigned Emitted = walk(Start);
        // A round that emits nothing ends the run, whether there was no candidate left or the
        // candidates were excluded.
        if (!Emitted)
            break;
        Total += Emitted;
    }
    return Total;
}

// The cursor is ignored: each round offers all start nodes not yet visited, instead of one node at
// a time.
std::vector<KestrinDepGraphNodeBase *> KestrinDepGraphWalker::getCandidates(int32_t &)
{
    return initialCandidates();
}

void KestrinDepGraphWalker::init(KestrinDepGraph &G, unsigned Dir)
{
    // reset() must come first: it sizes and zeroes State and Pending, and countPending() then
    // reads the flags in State to fill Pending.
    reset(G, Dir);
    countPending();
}

void KestrinDepGraphWalker::reset(KestrinDepGraph &G, unsigned Dir)
{
    Graph = &G;
    Direction = Dir;
    Order.clear();
    const unsigned Size = unsigned(G.nodes().size());
    State.assign(Size, 0);
    Pending.assign(Size, 0);
    // Flattening is skipped when neither graph nor direction changed, so repeated walks over the
    // same graph reuse the arrays.
    if (FlatStamp != G.getStamp() || FlatDirection != Dir)
        flatten();
}

void KestrinDepGraphWalker::flatten()
{
    FlatStamp = Graph->getStamp();
    FlatDirection = Direction;
    const bool Forward = Direction == 0;
    ArrayRef<KestrinDepGraphNodeBase *> Nodes = Graph->nodes();
    /* Nodes a hook added during a walk start unvisited, waiting for
     * nothing. */
    if (State.size() < Nodes.size()) {
        State.resize(Nodes.size(), 0);
        Pending.resize(Nodes.size(), 0);
    }
    AheadBegin.assign(Nodes.size() + 1, 0);
    BehindBegin.assign(Nodes.size() + 1, 0);
    AheadOther.clear();
    AheadEdge.clear();
    BehindOther.clear();
    for (size_t I = 0; I < Nodes.size(); ++I) {
        if (const KestrinDepGraphNodeBase *N = Nodes[I]) {
            AheadOther.insert(AheadOther.end(), Forward ? N->OutOther.begin() : N->InOther.begin(),
                              Forward ? N->OutOther.end() : N->InOther.end());
            AheadEdge.insert(AheadEdge.end(), Forward ? N->OutEdges.begin() : N->InEdges.begin(),
                             Forward ? N->OutEdges.end() : N->InEdges.end());
            BehindOther.insert(BehindOther.end(), Forward ? N->InOther.begin() : N->OutOther.begin(),
                               Forward ? N->InOther.end() : N->OutOther.end());
        }
        AheadBegin[I + 1] = uint32_t(AheadOther.size());
        BehindBegin[I + 1] = uint32_t(BehindOther.size());
    }
}

void KestrinDepGraphWalker::countPending()
{
    if (!Graph)
        return;
    /* Every node waits for its edges against the walk direction whose other
     * end is not excluded. */
    if (FlatStamp != Graph->getStamp() || FlatDirection != Direction)
        flatten();
    const uint8_t *Flags = State.data();
    const size_t Size = std::min(Pending.size(), BehindBegin.size() - 1);
    for (size_t I = 0; I < Size; ++I) {
        // Parallel edges count separately, and a self-loop counts its own node. Such a node, like
        // one on a cycle, cannot reach zero through its edges alone unless the walk starts inside
        // the cycle.
        int32_t Count = 0;
        for (uint32_t K = BehindBegin[I]; K < BehindBegin[I + 1]; ++K)
            if (!(Flags[BehindOther[K]] & Excluded))
                ++Count;
        Pending[I] = Count;
    }
}

unsigned KestrinDepGraphWalker::walk(ArrayRef<KestrinDepGraphNodeBase *> Start)
{
    for (KestrinDepGraphNodeBase *N : Start) {
        if (isExcluded(N))
            continue;
        // Start nodes are queued whatever their pending count. The Queued flag keeps a later edge
        // from queueing them again.
        push(N);
        State[N->getIndex()] |= Queued;
        onQueued(N);
    }
    /* The edges of a node in the walk direction are those it is the source
     * of (forward) or the target of (backward), as its own lists hold them
     * (flattened): an edge is never read from the wrong end. */
    unsigned Emitted = 0;
    while (!isDone()) {
        KestrinDepGraphNodeBase *N = pop();
        if (!N || isExcluded(N))
            continue;
        State[N->getIndex()] |= Visited;
        onVisit(N);
        /* A hook may have changed the graph. */
        if (FlatStamp != Graph->getStamp())
            flatten();
        // Ranges and raw pointers are taken only after the possible flatten(), which can
        // reallocate all of these arrays.
        const uint32_t First = AheadBegin[N->Index], Last = AheadBegin[N->Index + 1];
        const uint32_t *Others = AheadOther.data();
        uint8_t *Flags = State.data();
        int32_t *Counts = Pending.data();
        // All counts drop before any is tested. With two edges to the same node and a count of 2,
        // the count is 0 when the second loop meets the first edge; that edge goes to onEdge(),
        // and the Queued flag makes the loop skip the other.
        for (uint32_t K = First; K < Last; ++K)
            if (!(Flags[Others[K]] & Excluded))
                --Counts[Others[K]];
        for (uint32_t K = First; K < Last; ++K) {
            const uint32_t M = Others[K];
            if ((Flags[M] & (Excluded | Queued)) || Counts[M] != 0)
                continue;
            Flags[M] |= Queued;
            KestrinDepGraphNodeBase *Other = Graph->getNode(M);
            onEdge(AheadEdge[K]);
            onQueued(Other);
            push(Other);
        }
        Order.push_back(N);
        onEmitted(N);
        ++Emitted;
    }
    onFinish();
    return Emitted;
}
