/* ZunoConvergence: the block layout of GPU machine functions. Working
 * backwards from the exit blocks, every block is placed after the
 * predecessors that reach it from earlier in the layout; the entry block
 * stays first, and the terminators are repaired so that every edge of the
 * control flow survives the new order. */
#include <llvm/ADT/DenseMap.h>
#include <llvm/ADT/SmallPtrSet.h>
#include <llvm/ADT/SmallVector.h>
#include <llvm/CodeGen/MachineFunction.h>
#include <llvm/CodeGen/TargetInstrInfo.h>
#include <llvm/CodeGen/TargetSubtargetInfo.h>

#include "compiler/backend/passes/src/zuno_backend_passes_priv.h"

using namespace llvm;

char ZunoConvergence::ID;

MachineFunctionPass *llvm::createZunoConvergencePass()
{
    return new ZunoConvergence();
}

namespace {

struct zunop_branch {
    bool Analysable = false;
    MachineBasicBlock *TBB = nullptr;
    MachineBasicBlock *FBB = nullptr;
    SmallVector<MachineOperand, 4> Cond;
};

zunop_branch zunop_analyze(const TargetInstrInfo &TII, MachineBasicBlock &MBB)
{
    zunop_branch B;
    B.Analysable = !TII.analyzeBranch(MBB, B.TBB, B.FBB, B.Cond, false);
    return B;
}

MachineBasicBlock *zunop_layout_successor(MachineBasicBlock &MBB)
{
    auto Next = std::next(MBB.getIterator());
    return Next == MBB.getParent()->end() ? nullptr : &*Next;
}

/* The order of the backward search: each block after the predecessors
 * that reach it, exit blocks last. Blocks that reach no exit are left
 * out. */
SmallVector<MachineBasicBlock *, 16> zunop_backward_order(MachineFunction &MF)
{
    SmallVector<MachineBasicBlock *, 16> Order;
    SmallVector<MachineBasicBlock *, 16> Stack;
    SmallPtrSet<MachineBasicBlock *, 16> Visited;
    Order.reserve(MF.size());
    for (MachineBasicBlock &MBB : MF)
        if (MBB.succ_empty()) {
            Stack.push_back(&MBB);
            Visited.insert(&MBB);
        }
    while (!Stack.empty()) {
        MachineBasicBlock *X = Stack.back();
        MachineBasicBlock *Below = nullptr, *Last = nullptr;
        for (MachineBasicBlock *P : X->predecessors()) {
            if (Visited.count(P))
                continue;
            Last = P;
            if (P->getNumber() < X->getNumber() && (!Below || P->getNumber() > Below->getNumber()))
                Below = P;
        }
        MachineBasicBlock *Chosen = Below ? Below : Last;
        if (Chosen) {
            Stack.push_back(Chosen);
            Visited.insert(Chosen);
            continue;
        }
        Stack.pop_back();
        Order.push_back(X);
    }
    return Order;
}

/* Restores the edge to the block a block used to fall through to, and
 * drops branches to what is now its layout successor. */
void zunop_repair(const TargetInstrInfo &TII, MachineBasicBlock &MBB, MachineBasicBlock *T)
{
    MachineBasicBlock *N = zunop_layout_successor(MBB);
    const DebugLoc DL;
    if (T && T != N) {
        zunop_branch B = zunop_analyze(TII, MBB);
        if (N && B.Analysable && !B.Cond.empty() && !B.FBB && B.TBB == N) {
            SmallVector<MachineOperand, 4> Reversed = B.Cond;
            if (!TII.reverseBranchCondition(Reversed)) {
                TII.removeBranch(MBB);
                TII.insertBranch(MBB, T, nullptr, Reversed, DL);
                return;
            }
        }
        TII.insertBranch(MBB, T, nullptr, {}, DL);
        return;
    }
    if (!N)
        return;
    zunop_branch B = zunop_analyze(TII, MBB);
    if (!B.Analysable)
        return;
    if (B.TBB == N && B.Cond.empty() && !B.FBB) {
        TII.removeBranch(MBB);
    } else if (!B.Cond.empty() && B.FBB == N) {
        TII.removeBranch(MBB);
        TII.insertBranch(MBB, B.TBB, nullptr, B.Cond, DL);
    }
}

} // namespace

bool ZunoConvergence::runOnMachineFunction(MachineFunction &MF)
{
    const TargetInstrInfo &TII = *MF.getSubtarget().getInstrInfo();
    if (MF.size() < 2)
        return false;
    MF.RenumberBlocks();

    /* Where each block falls through to in the layout as it was. */
    SmallDenseMap<MachineBasicBlock *, MachineBasicBlock *, 4> FallThrough;
    for (MachineBasicBlock &MBB : MF) {
        zunop_branch B = zunop_analyze(TII, MBB);
        MachineBasicBlock *Next = zunop_layout_successor(MBB);
        if (B.Analysable && Next && (!B.TBB || (!B.FBB && !B.Cond.empty())))
            FallThrough[&MBB] = Next;
    }

    SmallVector<MachineBasicBlock *, 16> Order = zunop_backward_order(MF);
    if (Order.size() < 2)
        return false;
    MachineBasicBlock *Entry = &MF.front();
    bool Moved = false;
    for (size_t i = 1; i < Order.size(); ++i)
        if (zunop_layout_successor(*Order[i - 1]) != Order[i]) {
            Order[i]->moveAfter(Order[i - 1]);
            Moved = true;
        }
    if (!Moved)
        return false;
    if (Entry != &MF.front())
        Entry->moveBefore(&MF.front());

    for (MachineBasicBlock &MBB : MF)
        zunop_repair(TII, MBB, FallThrough.lookup(&MBB));
    return true;
}
