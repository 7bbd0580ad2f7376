/* The walk the selector's whole-DAG rewrites share (zuno_backend_dag_walk.h).
 *
 * Both orders keep an explicit stack, so no DAG depth can exhaust the
 * process's stack. A node deleted while it waits on the stack is skipped
 * in either order (a visit may delete nodes other than its own), and it
 * leaves the visited set, so that a node LLVM later allocates at the
 * same address is walked like any other. */
#include "compiler/backend/isel/zuno_backend_dag_walk.h"

#include <llvm/Support/MathExtras.h>

using namespace llvm;

struct KestrinDAGTransform::DeletedNodes final : SelectionDAG::DAGUpdateListener {
    KestrinDAGTransform &T;
    DeletedNodes(KestrinDAGTransform &T) : SelectionDAG::DAGUpdateListener(*T.DAG), T(T) {}
    void NodeDeleted(SDNode *N, SDNode *E) override
    {
        bool Waiting = false;
        for (SDNode *&W : T.worklist)
            if (W == N) {
                W = nullptr;
                Waiting = true;
            }
        T.visited.erase(N);
        T.expanded.erase(N);
        if (N == T.current)
            T.currentDeleted = true;
        /* A waiting node that a replacement under it made equal to another
         * node was merged into that one, which now has its users: the walk
         * visits the survivor in its place, in post-order again if it was
         * visited already (it may have been rewritten then, and its new
         * users read it as it stands). */
        if (!Waiting || !E || E == N)
            return;
        if (!T.preOrder && T.visited.erase(E))
            T.worklist.push_back(E);
        else
            T.enqueue(E);
    }
};

KestrinDAGTransform::KestrinDAGTransform(SelectionDAG *DAG, bool PreOrder) : DAG(DAG), preOrder(PreOrder ? 1 : 0)
{
    const size_t Count = DAG->allnodes_size();
    if (Count)
        visited.reserve(unsigned(PowerOf2Ceil(Count)));
}

void KestrinDAGTransform::enqueue(SDNode *N)
{
    if (!N)
        return;
    /* Post-order marks a node when it is expanded (walkPostOrder). */
    if (preOrder ? visited.insert(N).second : !expanded.count(N))
        worklist.push_back(N);
}

void KestrinDAGTransform::enqueueOperands(SDNode *N)
{
    for (unsigned I = N->getNumOperands(); I-- > 0;)
        enqueue(N->getOperand(I).getNode());
}

void KestrinDAGTransform::run()
{
    visited.clear();
    worklist.clear();
    {
        DeletedNodes Listener(*this);
        if (preOrder)
            walkPreOrder();
        else
            walkPostOrder();
    }
    current = nullptr;
    expanded.clear();
    finish();
    if (changed)
        DAG->RemoveDeadNodes();
}

void KestrinDAGTransform::walkPreOrder()
{
    enqueue(DAG->getRoot().getNode());
    while (!worklist.empty()) {
        SDNode *N = worklist.pop_back_val();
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
    expanded.clear();
    if (const size_t Count = DAG->allnodes_size())
        expanded.reserve(unsigned(PowerOf2Ceil(Count)));
    enqueue(DAG->getRoot().getNode());
    while (!worklist.empty()) {
        SDNode *N = worklist.back();
        if (!N || visited.count(N)) {
            worklist.pop_back();
            continue;
        }
        if (expanded.count(N)) {
            worklist.pop_back();
            visited.insert(N);
            current = N;
            currentDeleted = false;
            visitNode(N);
            continue;
        }
        /* Below its operands. */
        expanded.insert(N);
        enqueueOperands(N);
    }
}
