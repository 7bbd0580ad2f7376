/* ZunoExpandLibCalls: every call of llvm.memcpy, llvm.memcpy.inline,
 * llvm.memmove and llvm.memset becomes an explicit loop that moves or
 * stores one byte per iteration, so that none reaches instruction
 * selection. The loops step through i8 pointers in the operands' own
 * address spaces: the length counts bytes whatever the operands point to. */
#include <llvm/IR/Function.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/IntrinsicInst.h>
#include <llvm/Transforms/Utils/BasicBlockUtils.h>

#include "compiler/backend/passes/src/zuno_backend_passes_priv.h"

using namespace llvm;

char ZunoExpandLibCalls::ID = 0;

namespace {

/* The intrinsic call the pass expands, or null. */
MemIntrinsic *zunop_lib_call(Instruction &I)
{
    auto *Call = dyn_cast<MemIntrinsic>(&I);
    if (!Call)
        return nullptr;
    switch (Call->getIntrinsicID()) {
    case Intrinsic::memcpy:
    case Intrinsic::memcpy_inline:
    case Intrinsic::memmove:
    case Intrinsic::memset:
        return Call;
    default:
        return nullptr;
    }
}

/* `Pointer` as an i8 pointer in its own address space. */
Value *zunop_byte_pointer(IRBuilder<> &B, Value *Pointer)
{
    auto *Type = cast<PointerType>(Pointer->getType());
    return B.CreateBitCast(Pointer, B.getInt8PtrTy(Type->getAddressSpace()));
}

/* An unnamed builder at the end of a loop block: loop instructions carry no
 * debug location. */
void zunop_at_end(IRBuilder<> &B, BasicBlock *BB)
{
    B.SetInsertPoint(BB);
    B.SetCurrentDebugLocation(DebugLoc());
}

/* The blocks of a loop placed before `Before`: its block is split there,
 * an empty Header and Body go between the two halves, and the first half
 * branches to Header. */
struct zunop_loop {
    BasicBlock *Header, *Body, *Exit;
    BranchInst *Entry; /* the first half's branch to Header */
};

zunop_loop zunop_make_loop(Function &F, Instruction *Before)
{
    LLVMContext &Ctx = F.getContext();
    BasicBlock *Head = Before->getParent();
    BasicBlock *Exit = Head->splitBasicBlock(Before);
    BasicBlock *Header = BasicBlock::Create(Ctx, "", &F, Exit);
    BasicBlock *Body = BasicBlock::Create(Ctx, "", &F, Exit);
    Instruction *OldBranch = Head->getTerminator();
    BranchInst *Entry = BranchInst::Create(Header, OldBranch);
    Entry->setDebugLoc(OldBranch->getDebugLoc());
    OldBranch->eraseFromParent();
    return { Header, Body, Exit, Entry };
}

} // namespace

BasicBlock *ZunoExpandLibCalls::expandMemCpyLoop(Function &F, Instruction *InsertBefore, Value *Dst, Value *Src,
                                                 Value *Len, bool Volatile)
{
    BasicBlock *Head = InsertBefore->getParent();
    const zunop_loop L = zunop_make_loop(F, InsertBefore);
    BasicBlock *Header = L.Header, *Body = L.Body, *Tail = L.Exit;

    IRBuilder<> B(L.Entry);
    B.SetCurrentDebugLocation(InsertBefore->getDebugLoc());
    Value *D0 = zunop_byte_pointer(B, Dst);
    Value *S0 = zunop_byte_pointer(B, Src);
    Type *Byte = B.getInt8Ty();
    Value *DstEnd = B.CreateGEP(Byte, D0, Len);

    zunop_at_end(B, Header);
    PHINode *D = B.CreatePHI(D0->getType(), 2);
    PHINode *S = B.CreatePHI(S0->getType(), 2);
    B.CreateCondBr(B.CreateICmpNE(D, DstEnd), Body, Tail);

    zunop_at_end(B, Body);
    LoadInst *V = B.CreateAlignedLoad(Byte, S, Align(1), Volatile);
    B.CreateAlignedStore(V, D, Align(1), Volatile);
    Value *DNext = B.CreateGEP(Byte, D, B.getInt32(1));
    Value *SNext = B.CreateGEP(Byte, S, B.getInt32(1));
    B.CreateBr(Header);

    D->addIncoming(D0, Head);
    D->addIncoming(DNext, Body);
    S->addIncoming(S0, Head);
    S->addIncoming(SNext, Body);
    return Tail;
}

/* The backward loop of a move whose source lies below its destination:
 * built in `Then`, whose terminator branches to the move's tail. */
static void zunop_expand_backward_loop(Function &F, BasicBlock *Then, Value *Dst, Value *Src, Value *Len,
                                       bool Volatile, const DebugLoc &Loc)
{
    const zunop_loop L = zunop_make_loop(F, Then->getTerminator());
    BasicBlock *Header = L.Header, *Body = L.Body, *Exit = L.Exit;

    IRBuilder<> B(L.Entry);
    B.SetCurrentDebugLocation(Loc);
    Type *Byte = B.getInt8Ty();
    Value *DstEnd = B.CreateGEP(Byte, Dst, Len);
    Value *SrcEnd = B.CreateGEP(Byte, Src, Len);

    zunop_at_end(B, Header);
    PHINode *D = B.CreatePHI(Dst->getType(), 2);
    PHINode *S = B.CreatePHI(Src->getType(), 2);
    B.CreateCondBr(B.CreateICmpNE(D, Dst), Body, Exit);

    zunop_at_end(B, Body);
    Value *DPrev = B.CreateGEP(Byte, D, B.getInt32(-1));
    Value *SPrev = B.CreateGEP(Byte, S, B.getInt32(-1));
    LoadInst *V = B.CreateAlignedLoad(Byte, SPrev, Align(1), Volatile);
    B.CreateAlignedStore(V, DPrev, Align(1), Volatile);
    B.CreateBr(Header);

    D->addIncoming(DstEnd, Then);
    D->addIncoming(DPrev, Body);
    S->addIncoming(SrcEnd, Then);
    S->addIncoming(SPrev, Body);
}

/* A move: backward when the source lies below the destination, forward
 * otherwise. Pointers in different address spaces cannot be ordered, and a
 * move between them has no overlap to care about: it copies forward. */
static BasicBlock *zunop_expand_memmove(ZunoExpandLibCalls &P, Function &F, MemIntrinsic *Call)
{
    const bool Volatile = Call->isVolatile();
    IRBuilder<> B(Call);
    Value *Dst = zunop_byte_pointer(B, Call->getRawDest());
    Value *Src = zunop_byte_pointer(B, cast<MemTransferInst>(Call)->getRawSource());
    Value *Len = Call->getLength();
    if (Dst->getType() != Src->getType())
        return P.expandMemCpyLoop(F, Call, Dst, Src, Len, Volatile);

    Value *Below = B.CreateICmpULT(Src, Dst);
    Instruction *ThenTerm = nullptr, *ElseTerm = nullptr;
    SplitBlockAndInsertIfThenElse(Below, Call, &ThenTerm, &ElseTerm);
    zunop_expand_backward_loop(F, ThenTerm->getParent(), Dst, Src, Len, Volatile, Call->getDebugLoc());
    BasicBlock *Tail = ElseTerm->getSuccessor(0);
    P.expandMemCpyLoop(F, ElseTerm, Dst, Src, Len, Volatile);
    return Tail;
}

void ZunoExpandLibCalls::expandMemSetLoop(Function &F, MemIntrinsic *Call)
{
    LLVMContext &Ctx = F.getContext();
    const bool Volatile = Call->isVolatile();
    BasicBlock *Head = Call->getParent();
    BasicBlock *Header = BasicBlock::Create(Ctx);
    BasicBlock *Body = BasicBlock::Create(Ctx);

    IRBuilder<> B(Call);
    Value *Dst = zunop_byte_pointer(B, Call->getRawDest());
    Value *Byte = cast<MemSetInst>(Call)->getValue();
    Value *Len = Call->getLength();
    BasicBlock *Tail = Head->splitBasicBlock(Call);
    Call->eraseFromParent();

    Instruction *OldBranch = Head->getTerminator();
    BranchInst::Create(Header, OldBranch)->setDebugLoc(OldBranch->getDebugLoc());
    OldBranch->eraseFromParent();

    Type *LenType = Len->getType();
    zunop_at_end(B, Header);
    PHINode *D = B.CreatePHI(Dst->getType(), 2);
    PHINode *N = B.CreatePHI(LenType, 2);
    B.CreateCondBr(B.CreateICmpEQ(N, ConstantInt::get(LenType, 0)), Tail, Body);

    zunop_at_end(B, Body);
    B.CreateAlignedStore(Byte, D, Align(1), Volatile);
    Value *DNext = B.CreateGEP(B.getInt8Ty(), D, B.getInt32(1));
    Value *NNext = B.CreateSub(N, ConstantInt::get(LenType, 1));
    B.CreateBr(Header);

    D->addIncoming(Dst, Head);
    D->addIncoming(DNext, Body);
    N->addIncoming(Len, Head);
    N->addIncoming(NNext, Body);

    Header->insertInto(&F);
    Body->insertInto(&F);
    worklist.push_back(Tail);
}

bool ZunoExpandLibCalls::runOnFunction(Function &F)
{
    worklist.reserve(F.size());
    for (BasicBlock &BB : F)
        worklist.push_back(&BB);
    bool Changed = false;
    while (!worklist.empty()) {
        BasicBlock *BB = worklist.pop_back_val();
        for (Instruction &I : *BB) {
            MemIntrinsic *Call = zunop_lib_call(I);
            if (!Call)
                continue;
            /* The rest of the block now lives in the tail block, which is
             * scanned next. */
            Changed = true;
            if (Call->getIntrinsicID() == Intrinsic::memset) {
                expandMemSetLoop(F, Call);
                break;
            }
            BasicBlock *Tail;
            if (Call->getIntrinsicID() == Intrinsic::memmove) {
                Tail = zunop_expand_memmove(*this, F, Call);
            } else {
                IRBuilder<> B(Call);
                Value *Dst = zunop_byte_pointer(B, Call->getRawDest());
                Value *Src = zunop_byte_pointer(B, cast<MemTransferInst>(Call)->getRawSource());
                Tail = expandMemCpyLoop(F, Call, Dst, Src, Call->getLength(), Call->isVolatile());
            }
            Call->eraseFromParent();
            worklist.push_back(Tail);
            break;
        }
    }
    return Changed;
}

FunctionPass *llvm::createZunoExpandLibCallsPass()
{
    return new ZunoExpandLibCalls();
}
