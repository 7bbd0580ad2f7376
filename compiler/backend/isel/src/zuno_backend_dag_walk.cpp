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
    void NodeDeleted(SDNode *N, SDNode *) override
    {
        for (SDNode *&W : T.worklist)
            if (W == N)
                W = nullptr;
        T.visited.erase(N);
        T.expanded.erase(N);
        if (N == T.current)
            T.currentDeleted = true;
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
    if (N && visited.insert(N).second)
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
    expanded.clear();
    if (const size_t Count = DAG->allnodes_size())
        expanded.reserve(unsigned(PowerOf2Ceil(Count)));
    enqueue(DAG->getRoot().getNode());
    while (!worklist.empty()) {
        SDNode *N = worklist.back();
        if (!N) {
            worklist.pop_back();
            continue;
        }
        if (expanded.count(N)) {
            worklist.pop_back();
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
