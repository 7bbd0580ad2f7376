/* The walk the selector's whole-DAG rewrites share (zuno_backend_dag_walk.h).
 *
 * Both orders keep an explicit stack, so no DAG depth can exhaust the
 * process's stack. A node deleted while it waits on the stack is skipped
 * in either order (a visit may delete nodes other than its own), and it
 * leaves the visited set, so that a node LLVM later allocates at the
 * same address is walked like any other. */
#include "compiler/backend/isel/zuno_backend_dag_walk.h"

using namespace llvm;

struct KestrinDAGTransform::DeletedNodes final : SelectionDAG::DAGUpdateListener {
    KestrinDAGTransform &T;
    DeletedNodes(KestrinDAGTransform &T) : SelectionDAG::DAGUpdateListener(*T.DAG), T(T) {}
    void NodeDeleted(SDNode *N, SDNode *E) override
    {
        /* The node's own slots, through its chain: a deletion costs what
         * the node waits in, whatever the stack's depth. */
        bool Waiting = false;
        auto It = T.nodes.find(N);
        if (It != T.nodes.end()) {
            for (uint32_t I = It->second.top; I;) {
                Slot &W = T.worklist[I - 1];
                W.node = nullptr;
                I = W.below;
                Waiting = true;
            }
            T.nodes.erase(It);
        }
        if (N == T.current)
            T.currentDeleted = true;
        /* A waiting node that a replacement under it made equal to another
         * node was merged into that one, which now has its users: the walk
         * visits the survivor in its place, in post-order again if it was
         * visited already (it may have been rewritten then, and its new
         * users read it as it stands). */
        if (!Waiting || !E || E == N)
            return;
        auto Survivor = T.nodes.find(E);
        if (!T.preOrder && Survivor != T.nodes.end() && Survivor->second.visited) {
            Survivor->second.visited = false;
            T.push(E, Survivor->second);
        } else {
            T.enqueue(E);
        }
    }
};

KestrinDAGTransform::KestrinDAGTransform(SelectionDAG *DAG, bool PreOrder) : DAG(DAG), preOrder(PreOrder ? 1 : 0)
{
    if (const size_t Count = DAG->allnodes_size())
        nodes.reserve(unsigned(Count));
}

void KestrinDAGTransform::push(SDNode *N, NodeState &S)
{
    worklist.push_back({ N, S.top });
    S.top = uint32_t(worklist.size());
}

SDNode *KestrinDAGTransform::pop()
{
    const Slot Top = worklist.pop_back_val();
    if (Top.node) {
        auto It = nodes.find(Top.node);
        if (It != nodes.end())
            It->second.top = Top.below;
    }
    return Top.node;
}

void KestrinDAGTransform::enqueue(SDNode *N)
{
    if (!N)
        return;
    NodeState &S = nodes[N];
    /* Post-order marks a node when it is expanded (walkPostOrder). */
    if (preOrder) {
        if (S.visited)
            return;
        S.visited = true;
    } else if (S.expanded) {
        return;
    }
    push(N, S);
}

void KestrinDAGTransform::enqueueOperands(SDNode *N)
{
    for (unsigned I = N->getNumOperands(); I-- > 0;)
        enqueue(N->getOperand(I).getNode());
}

void KestrinDAGTransform::run()
{
    nodes.clear();
    worklist.clear();
    {
        DeletedNodes Listener(*this);
        if (preOrder)
            walkPreOrder();
        else
            walkPostOrder();
    }
    current = nullptr;
    nodes.clear();
    finish();
    if (changed)
        DAG->RemoveDeadNodes();
}

void KestrinDAGTransform::walkPreOrder()
{
    enqueue(DAG->getRoot().getNode());
    while (!worklist.empty()) {
        SDNode *N = pop();
        if (!N)
            continue;
        current = N;
        currentDeleted = false;
        visitNode(N);
        if (!currentDeleted)
            enqueueOperands(N);
    }
}

void KestrinDAGTransform::walkPostOrder()
{
    /* A node is marked when it is expanded, not when it is pushed: one
     * reached first as a later operand of a user, and then again as an
     * operand of a node expanded before it, is pushed again above that
     * node, so it is still visited before every node that reads it (the
     * rewrites rely on their operands being in their final form). The
     * copy left lower on the stack is skipped once it is visited. Nothing
     * above an expanded node on the stack can read it (the DAG has no
     * cycles), so an operand that is expanded is already visited. */
    enqueue(DAG->getRoot().getNode());
    while (!worklist.empty()) {
        SDNode *N = worklist.back().node;
        if (!N) {
            worklist.pop_back();
            continue;
        }
        NodeState &S = nodes.find(N)->second;
        if (S.visited || S.expanded) {
            S.top = worklist.back().below;
            worklist.pop_back();
            if (S.visited)
                continue;
            S.visited = true;
            current = N;
            currentDeleted = false;
            visitNode(N); /* may grow the map: S is not used after */
            continue;
        }
        /* Below its operands. */
        S.expanded = true;
        enqueueOperands(N);
    }
}
