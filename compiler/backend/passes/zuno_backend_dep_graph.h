/* A small directed-graph library for the back end's machine passes: a
 * graph that owns numbered nodes and edges, node and edge bases to derive
 * from, a filtered iterator over a node's edges, and a topological walker
 * with overridable hooks and ready-list operations.
 *
 * Indices are positions in the graph's tables and are never reused while
 * the graph lives: a removed node or edge leaves an empty entry, so the bit
 * sets and counts of a walk stay valid. Every node keeps the edges that
 * touch it (as source or target, a self-edge once) sorted by edge index.
 *
 * Nothing here ends the process: the other end of an edge asked from a
 * node it does not touch is null, and the walk reads each edge from the
 * end it selected the edge by, so it cannot be misled by one. An empty
 * predicate accepts every node.
 *
 * C++ with LLVM's containers; not thread-safe (one graph per pass run). */
#ifndef ZUNO_BACKEND_DEP_GRAPH_H
#define ZUNO_BACKEND_DEP_GRAPH_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include <llvm/ADT/ArrayRef.h>
#include <llvm/ADT/SmallVector.h>
#include <llvm/Support/raw_ostream.h>

namespace llvm {

class KestrinDepGraphNodeBase;
class KestrinDepGraphEdge;

/* The graph: owns every node and edge registered with it. */
class KestrinDepGraph {
public:
    KestrinDepGraph() = default;
    KestrinDepGraph(const KestrinDepGraph &) = delete;
    KestrinDepGraph &operator=(const KestrinDepGraph &) = delete;
    virtual ~KestrinDepGraph();

    /* Gives the node the next index and registers it. */
    virtual void addNode(KestrinDepGraphNodeBase *N);
    /* Gives the edge the next index, registers it and lists it at both
     * ends. */
    virtual void addEdge(KestrinDepGraphEdge *E);
    /* Deletes every remaining node, then every remaining edge. */
    virtual void clear();
    /* Removes the node's edges, then the node itself (deleted). */
    virtual void removeNode(KestrinDepGraphNodeBase *N);
    /* Unlists the edge at both ends and deletes it. */
    virtual void removeEdge(KestrinDepGraphEdge *E);

    /* The start nodes of a walk in `Direction` (0 forward, 1 backward);
     * none in the base. */
    virtual ArrayRef<KestrinDepGraphNodeBase *> getStartNodes(unsigned Direction) const;

    /* The tables, indexed by node and edge index (null where removed). */
    ArrayRef<KestrinDepGraphNodeBase *> nodes() const { return Nodes; }
    ArrayRef<KestrinDepGraphEdge *> edges() const { return Edges; }
    KestrinDepGraphNodeBase *getNode(unsigned Index) const { return Index < Nodes.size() ? Nodes[Index] : nullptr; }
    /* Changes with every node or edge added or removed, and is never the
     * same for two graphs of the process: what a walker derived from the
     * graph stays valid while the stamp does. */
    uint64_t getStamp() const { return Stamp; }

private:
    void touch();

    std::vector<KestrinDepGraphNodeBase *> Nodes;
    std::vector<KestrinDepGraphEdge *> Edges;
    uint64_t Stamp = 0;
};

/* One entry of a node's incident list: the edge, and what a walk reads of
 * it without going to the edge: the index of the other end, and whether
 * the node is the edge's source (bit 0) and its target (bit 1; both for a
 * self-edge). */
struct KestrinDepGraphIncidence {
    enum : uint8_t { Source = 1, Target = 2 };
    KestrinDepGraphEdge *Edge;
    uint32_t OtherIndex;
    uint8_t Ends;
};

/* A node; the constructor registers it with its graph. */
class KestrinDepGraphNodeBase {
public:
    explicit KestrinDepGraphNodeBase(KestrinDepGraph &G);
    KestrinDepGraphNodeBase(const KestrinDepGraphNodeBase &) = delete;
    KestrinDepGraphNodeBase &operator=(const KestrinDepGraphNodeBase &) = delete;
    virtual ~KestrinDepGraphNodeBase() = default;

    /* "N" and the index. */
    virtual void print(raw_ostream &OS) const;
    virtual std::string getName() const;
    /* Extra text for a graph dump, one entry a line; none in the base. */
    virtual std::vector<std::string> getAttributes() const { return {}; }

    KestrinDepGraph &getGraph() const { return Graph; }
    unsigned getIndex() const { return Index; }
    /* Every edge touching the node, by ascending edge index. */
    ArrayRef<KestrinDepGraphIncidence> incidences() const { return Incident; }
    std::vector<KestrinDepGraphEdge *> edges() const;

private:
    friend class KestrinDepGraph;
    friend class KestrinDepGraphWalker;
    KestrinDepGraph &Graph;
    uint32_t Index = 0;
    /* What a walk reads, first so that it shares the node's first cache
     * lines: the other ends' indices of the edges leaving (Out) and
     * entering (In) the node, in edge-index order, beside the edges. */
    SmallVector<uint32_t, 4> OutOther, InOther;
    SmallVector<KestrinDepGraphEdge *, 4> OutEdges, InEdges;
    SmallVector<KestrinDepGraphIncidence, 8> Incident;
};

/* An edge from source to target; the constructor registers it. */
class KestrinDepGraphEdge {
public:
    KestrinDepGraphEdge(KestrinDepGraph &G, KestrinDepGraphNodeBase *Source, KestrinDepGraphNodeBase *Target);
    KestrinDepGraphEdge(const KestrinDepGraphEdge &) = delete;
    KestrinDepGraphEdge &operator=(const KestrinDepGraphEdge &) = delete;
    virtual ~KestrinDepGraphEdge() = default;

    /* "<source name> -> <target name>". */
    virtual void print(raw_ostream &OS) const;
    virtual std::string getLabel() const { return std::string(); }
    virtual std::vector<std::string> getAttributes() const { return {}; }

    unsigned getIndex() const { return Index; }
    KestrinDepGraphNodeBase *getSource() const { return Source; }
    KestrinDepGraphNodeBase *getTarget() const { return Target; }
    /* The target when N is the source, the source when N is the target;
     * null when the edge does not touch N. */
    KestrinDepGraphNodeBase *getOther(const KestrinDepGraphNodeBase *N) const;

private:
    friend class KestrinDepGraph;
    uint32_t Index = 0;
    KestrinDepGraphNodeBase *Source;
    KestrinDepGraphNodeBase *Target;
};

using KestrinDepGraphPredicate = std::function<bool(const KestrinDepGraphNodeBase *)>;

/* Steps over a node's incident edges. Mode 0 (outgoing) takes the edges
 * whose source is the node, mode 1 (incoming) those whose target is it,
 * both while the predicate holds for the node. Mode 2 takes an edge whose
 * ends both satisfy the predicate, except that the edge the iterator
 * starts on is taken when either end does. */
class KestrinDepGraphEdgeIterator {
public:
    enum Mode : unsigned { Outgoing = 0, Incoming = 1, Filtered = 2 };

    KestrinDepGraphEdgeIterator(const KestrinDepGraphNodeBase *N, unsigned Position, Mode M,
                                KestrinDepGraphPredicate Predicate = nullptr);

    bool atEnd() const { return Position >= N->incidences().size(); }
    KestrinDepGraphEdge *operator*() const { return N->incidences()[Position].Edge; }
    KestrinDepGraphEdgeIterator &operator++();
    bool operator==(const KestrinDepGraphEdgeIterator &O) const { return N == O.N && Position == O.Position; }
    bool operator!=(const KestrinDepGraphEdgeIterator &O) const { return !(*this == O); }

private:
    bool holds(const KestrinDepGraphNodeBase *Node) const { return !Predicate || Predicate(Node); }
    bool qualifies(const KestrinDepGraphIncidence &I, bool First) const;

    const KestrinDepGraphNodeBase *N;
    unsigned Position;
    Mode M;
    KestrinDepGraphPredicate Predicate;
};

/* The qualifying edges of a node, for range loops. */
struct KestrinDepGraphEdgeRange {
    KestrinDepGraphEdgeIterator Begin, End;
    KestrinDepGraphEdgeIterator begin() const { return Begin; }
    KestrinDepGraphEdgeIterator end() const { return End; }
};
KestrinDepGraphEdgeRange kestrinDepGraphEdges(const KestrinDepGraphNodeBase *N, KestrinDepGraphEdgeIterator::Mode M,
                                              KestrinDepGraphPredicate Predicate = nullptr);

/* The walker state and hooks. Direction 0 walks along edges from source to
 * target, 1 against them. The walker never excludes a node itself. */
class KestrinDepGraphWalkerBase {
public:
    virtual ~KestrinDepGraphWalkerBase() = default;

    /* The next start node by index from `Cursor` (0 at the first call):
     * upwards for direction 0, downwards from the last index for 1. */
    virtual std::vector<KestrinDepGraphNodeBase *> getCandidates(int32_t &Cursor);
    /* The graph's start nodes for the direction that are not visited. */
    virtual std::vector<KestrinDepGraphNodeBase *> initialCandidates();
    virtual void onQueued(KestrinDepGraphNodeBase *) {}
    virtual void onEdge(KestrinDepGraphEdge *) {}
    virtual void onVisit(KestrinDepGraphNodeBase *) {}
    virtual void onEmitted(KestrinDepGraphNodeBase *) {}
    virtual void onFinish() {}
    /* Walks from the start nodes; the number of nodes emitted. */
    virtual unsigned walk(ArrayRef<KestrinDepGraphNodeBase *> Start) = 0;

    /* Walks from the candidates until a walk emits nothing; the total
     * emitted. */
    unsigned run();

    void exclude(const KestrinDepGraphNodeBase *N) { State[N->getIndex()] |= Excluded; }
    bool isExcluded(const KestrinDepGraphNodeBase *N) const { return State[N->getIndex()] & Excluded; }
    bool isQueued(const KestrinDepGraphNodeBase *N) const { return State[N->getIndex()] & Queued; }
    bool isVisited(const KestrinDepGraphNodeBase *N) const { return State[N->getIndex()] & Visited; }
    ArrayRef<KestrinDepGraphNodeBase *> order() const { return Order; }

protected:
    /* The three sets, one byte a node (indexed by node index). */
    enum : uint8_t { Queued = 1, Visited = 2, Excluded = 4 };

    KestrinDepGraph *Graph = nullptr;
    unsigned Direction = 0;
    std::vector<uint8_t> State;
    std::vector<KestrinDepGraphNodeBase *> Order;
};

/* The topological walker: a node is pushed once every edge into it (in the
 * walk direction) from a non-excluded node has been released. The ready
 * list is the derived walker's. */
class KestrinDepGraphWalker : public KestrinDepGraphWalkerBase {
public:
    std::vector<KestrinDepGraphNodeBase *> getCandidates(int32_t &Cursor) override;
    unsigned walk(ArrayRef<KestrinDepGraphNodeBase *> Start) override;
    virtual bool isDone() = 0;
    virtual void push(KestrinDepGraphNodeBase *N) = 0;
    virtual KestrinDepGraphNodeBase *pop() = 0;
    /* Resets the state for `G` and counts every node's pending edges. */
    virtual void init(KestrinDepGraph &G, unsigned Direction);

protected:
    /* The two steps of init, for walkers that exclude nodes in between:
     * the state reset for `G` (no bit set), then the pending counts from
     * the edges against the walk direction whose other end is not
     * excluded. */
    void reset(KestrinDepGraph &G, unsigned Direction);
    void countPending();

    std::vector<int32_t> Pending;

private:
    /* The graph's edges as flat lists by node index, so a walk reads dense
     * arrays instead of every node's own lists: the other ends and edges in
     * the walk direction (Ahead*) and the other ends against it (Behind*),
     * node I's entries from Begin[I] to Begin[I + 1], in edge-index order.
     * Rebuilt when the graph's stamp or the direction changes. */
    void flatten();
    uint64_t FlatStamp = 0;
    unsigned FlatDirection = 0;
    std::vector<uint32_t> AheadBegin, AheadOther, BehindBegin, BehindOther;
    std::vector<KestrinDepGraphEdge *> AheadEdge;
};

} // namespace llvm

#endif
