/* FAU reads of placed values (see zuno_backend_fau_read.h). */
#include "compiler/backend/passes/zuno_backend_fau_read.h"

#include <algorithm>

#include <llvm/ADT/MapVector.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Module.h>

#include "compiler/backend/passes/src/zuno_backend_fau_read_priv.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"

using namespace llvm;

// Builds the IR that reads a placed value from FAU slots, and puts those reads in place of the
// value's uses. kestrinReplaceUsesWithFAURead groups the users by insertion point and, for each
// group, has kestrinFAUChunkBytes split the byte range into slots and then into four-byte words or
// whole eight-byte elements. The chunks come in ascending byte order, which both later steps rely
// on: an extract of a constant lane takes its chunk directly, and other users get the full value
// from kestrinFAUAssemble.
uint32_t llvm::kestrinFAUByteSize(const Type *Ty)
{
    // LLVM gives pointers a primitive size of zero, so they are answered here; at 8 bytes they
    // take the whole-slot read in kestrinFAUChunkRead.
    if (Ty->isPointerTy())
        return 8;
    return uint32_t(Ty->getPrimitiveSizeInBits().getFixedSize() / 8);
}

static Type *kestrinp_element_type(Type *Ty)
{
    return Ty->isVectorTy() ? cast<VectorType>(Ty)->getElementType() : Ty;
}

/* The declaration of a slot read: found by its fixed name when the module
 * has it with the read's type (the common case, without parsing the name),
 * else made. */
static Function *kestrinp_read_declaration(IRBuilderBase &Builder, unsigned ID)
{
    Module *M = Builder.GetInsertBlock()->getModule();
    Type *Result = ID == KestrinIntrinsic::kestrin_legacy_get_uniform ? Builder.getInt64Ty() : Builder.getInt32Ty();
    if (Function *F = M->getFunction(kestrinIntrinsicBaseName(ID))) {
        FunctionType *FT = F->getFunctionType();
        // A function that merely shares the name but has another signature must not be called with
        // one i32, so the whole type is compared.
        if (F->isDeclaration() && FT->getReturnType() == Result && FT->getNumParams() == 1 && !FT->isVarArg() &&
            FT->getParamType(0) == Builder.getInt32Ty())
            return F;
    }
    return kestrinGetIntrinsicDeclaration(M, ID);
}

// Reads one four-byte half of a slot and shapes it to T, or to a vector of T when Bytes covers
// several elements. First counts from the start of this word, not of the slot, and First + Bytes
// must not exceed 4.
Value *llvm::kestrinFAUWordRead(IRBuilderBase &Builder, Function *HalfRead, Type *T, uint32_t Slot, uint32_t Bytes,
                                uint32_t First)
{
    Value *W = Builder.CreateCall(HalfRead, { Builder.getInt32(Slot) });
    const uint32_t E = kestrinFAUByteSize(T);
    if (E == 1) {
        W = Builder.CreateBitCast(W, FixedVectorType::get(Builder.getInt8Ty(), 4));
        // All four bytes need no selection. Fewer are picked by lane: First 1 and Bytes 2 give the
        // mask 1, 2.
        if (Bytes == 1)
            W = Builder.CreateExtractElement(W, Builder.getInt32(First));
        else if (Bytes == 2 || Bytes == 3) {
            SmallVector<int, 3> Mask;
            for (uint32_t I = 0; I < Bytes; ++I)
                Mask.push_back(int(First + I));
            W = Builder.CreateShuffleVector(W, UndefValue::get(W->getType()), Mask);
        }
    } else if (E == 2) {
        // Types of two bytes other than half pass through i16, and the cast at the end turns them
        // into T.
        W = Builder.CreateBitCast(W, FixedVectorType::get(T->isHalfTy() ? T : Builder.getInt16Ty(), 2));
        if (Bytes == 2)
            W = Builder.CreateExtractElement(W, Builder.getInt32(First / 2));
    }
    Type *R = Bytes > E ? FixedVectorType::get(T, Bytes / E) : T;
    if (W->getType() != R)
        W = Builder.CreateBitCast(W, R);
    return W;
}

void llvm::kestrinFAUChunkRead(IRBuilderBase &Builder, SmallVectorImpl<Value *> &Chunks, Type *T, uint32_t Slot,
                               uint32_t Bytes, uint32_t First)
{
    // Bytes and First are not looked at here, so an eight-byte element has to start on a slot
    // boundary.
    if (kestrinFAUByteSize(T) == 8) {
        Value *W = Builder.CreateCall(kestrinp_read_declaration(Builder, KestrinIntrinsic::kestrin_legacy_get_uniform),
                                      { Builder.getInt32(Slot) });
        if (W->getType() != T)
            W = T->isPointerTy() ? Builder.CreateIntToPtr(W, T) : Builder.CreateBitCast(W, T);
        Chunks.push_back(W);
        return;
    }
    // For First below 4 the subtraction wraps, but Start is then set to 0 before it is used.
    // Example: six bytes from First 2 become two bytes of the low word and, with Rest 4 and Start
    // 0, the whole high word.
    uint32_t Rest = Bytes, Start = First - 4;
    if (First < 4) {
        const uint32_t M = std::min(Bytes, 4 - First);
        Chunks.push_back(kestrinFAUWordRead(
            Builder, kestrinp_read_declaration(Builder, KestrinIntrinsic::kestrin_legacy_get_uniform_low), T, Slot, M,
            First));
        Rest = Bytes - M;
        Start = 0;
    }
    // The range ended within the low word, so the high one is not read.
    if (Bytes + First <= 4)
        return;
    Chunks.push_back(kestrinFAUWordRead(
        Builder, kestrinp_read_declaration(Builder, KestrinIntrinsic::kestrin_legacy_get_uniform_high), T, Slot, Rest,
        Start));
}

void llvm::kestrinFAUChunkBytes(IRBuilderBase &Builder, SmallVectorImpl<Value *> &Chunks, Type *T, uint32_t Offset,
                                uint32_t Size)
{
    uint32_t Slot = Offset / 8, First = Offset % 8, Left = Size;
    while (Left) {
        // Only the first slot can start in the middle. Offset 12 with size 12 reads four bytes of
        // slot 1 from First 4, then all eight of slot 2.
        const uint32_t N = std::min(8 - First, Left);
        kestrinFAUChunkRead(Builder, Chunks, T, Slot, N, First);
        Left -= N;
        ++Slot;
        First = 0;
    }
}

Value *llvm::kestrinFAUAssemble(IRBuilderBase &Builder, Type *Ty, ArrayRef<Value *> Chunks)
{
    if (Chunks.size() == 1) {
        // A single element is read as a scalar, so a vector of one lane has to be rebuilt around
        // it.
        auto *Vector = dyn_cast<FixedVectorType>(Ty);
        if (Vector && Vector->getNumElements() == 1 && !Chunks[0]->getType()->isVectorTy())
            return Builder.CreateInsertElement(UndefValue::get(Ty), Chunks[0], Builder.getInt32(0));
        return Chunks[0];
    }
    // More than one chunk is possible only for a vector here: a scalar must lie within one word,
    // or fill one slot.
    auto *Vector = cast<FixedVectorType>(Ty);
    const int N = int(Vector->getNumElements());
    Value *R = UndefValue::get(Ty);
    int Lane = 0;
    for (Value *C : Chunks) {
        if (auto *CV = dyn_cast<FixedVectorType>(C->getType())) {
            const int H = int(CV->getNumElements());
            // A shuffle needs operands of one type, so the chunk is first widened to N lanes, with
            // -1 for undefined ones. With N 4, Lane 2 and a chunk of two lanes, Widen is 0, 1, -1,
            // -1 and Merge is 0, 1, 4, 5.
            SmallVector<int, 16> Widen, Merge;
            for (int J = 0; J < N; ++J)
                Widen.push_back(J < H ? J : -1);
            for (int J = 0; J < N; ++J)
                Merge.push_back(J < Lane ? J : J < Lane + H ? N + (J - Lane) : -1);
            Value *Wide = Builder.CreateShuffleVector(C, UndefValue::get(C->getType()), Widen);
            R = Builder.CreateShuffleVector(R, Wide, Merge);
            Lane += H;
        } else {
            R = Builder.CreateInsertElement(R, C, Builder.getInt32(uint32_t(Lane)));
            ++Lane;
        }
    }
    return R;
}

/* The insertion point of the reads that serve user `U` of `V`. */
Instruction *llvm::kestrinFAUInsertionPoint(Instruction *V, Instruction *U)
{
    // A PHI takes its operand at the end of the incoming block, so a read in the PHI's own block
    // would come too late. Right after V it is available wherever V was.
    if (U->getParent() == V->getParent() || isa<PHINode>(U)) {
        if (isa<PHINode>(V))
            return V->getParent()->getFirstNonPHI();
        return V->getNextNode();
    }
    return U->getParent()->getFirstNonPHIOrDbgOrLifetime();
}

void llvm::kestrinFAUGroupUsers(Instruction *V, KestrinFAUUserGroups &Groups)
{
    for (User *U : V->users()) {
        auto *I = cast<Instruction>(U);
        SmallVector<Instruction *, 4> &List = Groups[kestrinFAUInsertionPoint(V, I)];
        // An instruction that uses V in two operands shows up twice among the users.
        if (!is_contained(List, I))
            List.push_back(I);
    }
}

/* Replaces an extractelement of lane `Lane` by the chunk that holds the
 * lane (an element of it when the chunk is a vector); false when no chunk
 * does. Chunks are walked by their lane counts, so a chunk shorter than a
 * word (a value that does not start on one) is counted as it is. */
static bool replaceExtract(ExtractElementInst *Extract, uint64_t Lane, ArrayRef<Value *> Chunks)
{
    uint64_t First = 0;
    for (Value *C : Chunks) {
        auto *Vector = dyn_cast<FixedVectorType>(C->getType());
        const uint64_t Lanes = Vector ? Vector->getNumElements() : 1;
        // For an eight-byte vector of i16 at offset 2, the chunks have 1, 2 and 1 lanes. Lane 2
        // passes the first chunk and becomes element 2 - 1 = 1 of the second.
        if (Lane >= First + Lanes) {
            First += Lanes;
            continue;
        }
        if (!Vector) {
            // On a type mismatch nothing has been changed yet, and the caller falls back to the
            // assembled value.
            if (C->getType() != Extract->getType())
                return false;
            Extract->replaceAllUsesWith(C);
            return true;
        }
        if (Vector->getElementType() != Extract->getType())
            return false;
        auto *Scalar = ExtractElementInst::Create(
            C, ConstantInt::get(Type::getInt32Ty(Extract->getContext()), Lane - First), "ee_scal", Extract);
        Extract->replaceAllUsesWith(Scalar);
        return true;
    }
    return false;
}

// Erases nothing: V stays, and so do the replaced extracts, which have no uses left but still name
// V. An extract may also be the insertion point of a group, so it has to outlive the loop.
void llvm::kestrinReplaceUsesWithFAURead(Instruction *V, uint32_t Offset)
{
    Type *Ty = V->getType();
    const uint32_t S = kestrinFAUByteSize(Ty);
    Type *T = kestrinp_element_type(Ty);
    KestrinFAUUserGroups Groups;
    // Collected before anything is rewritten, since replacing operands changes V's use list.
    kestrinFAUGroupUsers(V, Groups);
    SmallVector<Value *, 8> Chunks;
    for (auto &Group : Groups) {
        IRBuilder<> Builder(Group.first);
        kestrinFAUChunkBytes(Builder, Chunks, T, Offset, S);
        for (Instruction *X : Group.second) {
            auto *Extract = dyn_cast<ExtractElementInst>(X);
            // V must be the vector operand and the lane a constant; an extract at a variable lane
            // needs the whole vector.
            auto *Index = Extract && Extract->getVectorOperand() == V ? dyn_cast<ConstantInt>(Extract->getIndexOperand())
                                                                     : nullptr;
            // An index too wide for 64 bits saturates, so it matches no chunk instead of being cut
            // to a valid lane.
            if (Index && replaceExtract(Extract, Index->getValue().getLimitedValue(UINT64_MAX), Chunks))
                continue;
            X->replaceUsesOfWith(V, kestrinFAUAssemble(Builder, Ty, Chunks));
        }
        // The reads of one group need not dominate the users of the next, so each group makes its
        // own.
        Chunks.clear();
    }
}
