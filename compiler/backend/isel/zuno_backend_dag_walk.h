/* The whole-DAG rewrites the selector runs outside LLVM's combiner share
 * one walk: from the DAG's root through operands, each reached node
 * visited once, in pre-order (a node before its operands) or post-order
 * (its operands first). A rewrite supplies the visit of one node and,
 * optionally, what it does once the walk is over.
 *
 * A node a visit deletes is never visited or followed afterwards; a node
 * the visit of itself deletes has no operands walked in pre-order (the
 * visit enqueues what replaced it, if that is to be walked). */
#ifndef ZUNO_BACKEND_DAG_WALK_H
#define ZUNO_BACKEND_DAG_WALK_H

#include <stdint.h>

#include <llvm/ADT/DenseMap.h>
#include <llvm/ADT/SmallVector.h>
#include <llvm/CodeGen/SelectionDAG.h>

namespace llvm {

class KestrinDAGTransform {
public:
    KestrinDAGTransform(SelectionDAG *DAG, bool PreOrder);
    virtual ~KestrinDAGTransform() = default;
    KestrinDAGTransform(const KestrinDAGTransform &) = delete;
    KestrinDAGTransform &operator=(const KestrinDAGTransform &) = delete;

    /* The walk, then finish, then (when a visit said so) the sweep of
     * the nodes left dead. Once per object. */
    void run();
    bool hasChanged() const { return changed; }

protected:
    /* Rewrites around one node; true when it did anything (the walk does
     * not look at the result: a visit that rewrote sets `changed`). */
    virtual bool visitNode(SDNode *N) = 0;
    virtual void finish() {}
    /* Pushes a node (null: nothing): in pre-order one not pushed before
     * in this run, in post-order one not yet below its operands (it may
     * wait on the stack twice; it is visited once, before its users). */
    void enqueue(SDNode *N);
    /* Pushes the operands' nodes, the last first, so that operand 0 is
     * walked first. */
    void enqueueOperands(SDNode *N);

    SelectionDAG *DAG;
    bool changed = false;

private:
    struct DeletedNodes;
    /* A node's place in the walk: whether it was visited, whether it
     * waits below its operands (post-order), and its topmost slot on the
     * stack (1 + index, 0 for none); each slot links to the node's next
     * slot below it, so a deletion nulls exactly the node's own slots. */
    struct NodeState {
        uint32_t top = 0;
        bool visited = false;
        bool expanded = false;
    };
    struct Slot {
        SDNode *node;   /* null once the node is deleted */
        uint32_t below; /* 1 + the index of the node's next slot down, 0 for none */
    };
    void walkPreOrder();
    void walkPostOrder();
    void push(SDNode *N, NodeState &S);
    /* Takes the top slot off the stack; its node (when not deleted) drops it
     * from its chain. */
    SDNode *pop();

    uint32_t preOrder;
    DenseMap<SDNode *, NodeState> nodes;
    SmallVector<Slot, 8> worklist;
    SDNode *current = nullptr;     /* the node being visited */
    bool currentDeleted = false;   /* ... and whether its visit deleted it */
};

} // namespace llvm

#endif
