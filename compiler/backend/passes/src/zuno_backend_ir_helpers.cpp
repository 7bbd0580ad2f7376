/* Shared IR utilities of the GPU passes (zuno_backend_ir_helpers.h). */
#include <llvm/ADT/SmallVector.h>
#include <llvm/IR/CFG.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/PatternMatch.h>
#include <llvm/Transforms/Utils/BasicBlockUtils.h>

#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/passes/zuno_backend_ir_helpers.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;
using namespace llvm::PatternMatch;

// Gives GPU passes small operations on LLVM IR: finding the scalar behind a vector lane,
// recognising index and texture calls, running an instruction lane by lane, and building texture
// and varying-load calls. The texture functions share one packed word at call argument 2:
// kestrinCreateTextureCall writes it, and kestrinTextureDescriptor reads it back for the
// predicates and for the test that precedes combining two calls. The call creators end in
// kestrinp_create, which returns null rather than build a call whose arguments do not fit. No
// state is kept between calls; what changes is the IR handed in, and kestrinSerializeOverLanes
// also deletes the instruction it is given.
void llvm::kestrinCopyAAMetadata(Instruction *Dst, const Instruction *Src)
{
    // A kind that Src lacks comes back as null, and setting null removes it, so Dst ends with
    // Src's state of these three kinds and not a union of both. Other metadata on Dst stays.
    for (unsigned Kind : { LLVMContext::MD_tbaa, LLVMContext::MD_alias_scope, LLVMContext::MD_noalias })
        Dst->setMetadata(Kind, Src->getMetadata(Kind));
}

// Walks a chain of insertelement instructions from the last write back to the first, so the newest
// value of a lane wins. For insert(insert(v, a, 0), b, 1) and Index 0, the outer insert at 1 is
// skipped and `a` is returned. Null means not found, which includes a chain that ends in something
// other than an insert.
Value *llvm::kestrinFindInsertedElement(uint64_t Index, Value *Vector)
{
    while (auto *Insert = dyn_cast<InsertElementInst>(Vector)) {
        const auto *At = dyn_cast<ConstantInt>(Insert->getOperand(2));
        // A variable index might write the very lane sought, so nothing older in the chain can be
        // relied on past this point.
        if (!At)
            return nullptr;
        if (At->getValue().getLimitedValue() == Index)
            return Insert->getOperand(1);
        Vector = Insert->getOperand(0);
    }
    return nullptr;
}

// Takes the lane from the last operand of Extract but searches the Vector passed in, which need
// not be the vector that Extract reads. A variable lane gives null.
Value *llvm::kestrinFindInsertedElementForExtract(const Instruction *Extract, Value *Vector)
{
    const auto *Index = dyn_cast<ConstantInt>(Extract->getOperand(Extract->getNumOperands() - 1));
    return Index ? kestrinFindInsertedElement(Index->getValue().getLimitedValue(), Vector) : nullptr;
}

// Null tells the caller that the extract has to stay; no instruction is created or changed here.
Value *llvm::kestrinFoldExtractOfInsert(const Instruction *Extract)
{
    return kestrinFindInsertedElementForExtract(Extract, Extract->getOperand(0));
}

// Looks through shuffles and inserts for the scalar in a lane and emits a new extractelement only
// when the walk gets stuck. Unlike kestrinFindInsertedElement it always yields a value. Lane must
// lie within Vector, since it indexes the shuffle mask.
Value *llvm::kestrinExtractVectorElement(IRBuilderBase &Builder, uint64_t Lane, Value *Vector, const Twine &Name)
{
    for (;;) {
        if (auto *Shuffle = dyn_cast<ShuffleVectorInst>(Vector)) {
            const int Source = Shuffle->getMaskValue(unsigned(Lane));
            // A negative mask entry marks an undefined lane, so no source has to be read.
            if (Source < 0)
                return UndefValue::get(cast<VectorType>(Vector->getType())->getElementType());
            // Mask values count through both operands in a row, and the width is that of an
            // operand, not of the result. With two 4-lane operands, mask value 6 becomes lane 2 of
            // operand 1.
            const uint64_t Width = cast<FixedVectorType>(Shuffle->getOperand(0)->getType())->getNumElements();
            Vector = Shuffle->getOperand(uint64_t(Source) < Width ? 0 : 1);
            Lane = uint64_t(Source) < Width ? uint64_t(Source) : uint64_t(Source) - Width;
            continue;
        }
        if (auto *Insert = dyn_cast<InsertElementInst>(Vector)) {
            const auto *At = dyn_cast<ConstantInt>(Insert->getOperand(2));
            // Leaves the loop with Vector still at this insert, so the extract made below sees its
            // effect whichever lane it writes.
            if (!At)
                break;
            if (At->getValue().getLimitedValue() == Lane)
                return Insert->getOperand(1);
            Vector = Insert->getOperand(0);
            continue;
        }
        break;
    }
    return Builder.CreateExtractElement(Vector, Builder.getInt32(uint32_t(Lane)), Name);
}

// Recognises a call of intrinsic ID, bare or wrapped in a 16-bit mask, a zext of a trunc, or an
// add of a constant. The call is returned and the constant goes to Offset, so (call + 3) & 0xFFFF
// gives Offset 3. On a null return Offset is 0, because it is cleared first and set only after the
// call has matched.
CallInst *llvm::kestrinMatchIndexIntrinsic(Value *V, unsigned ID, uint32_t *Offset)
{
    *Offset = 0;
    Value *Inner = nullptr;
    const APInt *K = nullptr;
    auto Take = [&](Value *Call, const APInt *Constant) {
        CallInst *Match = kestrinMatchIntrinsicCall(Call, ID);
        // Keeps the low 32 bits as an unsigned number: an i32 add of -1 gives 0xFFFFFFFF, which a
        // caller comparing against a small limit then refuses.
        if (Match && Constant)
            *Offset = uint32_t(Constant->getLoBits(32).getLimitedValue(UINT32_MAX));
        return Match;
    };
    if (match(V, m_And(m_Value(Inner), m_SpecificInt(0xFFFF)))) {
        // Rebinds the local V to the operand under the add. If the add does not match, the
        // fallback uses Inner, so a half-bound V does no harm.
        if (match(Inner, m_Add(m_Value(V), m_APInt(K))))
            return Take(V, K);
        return Take(Inner, nullptr);
    }
    if (match(V, m_ZExt(m_Trunc(m_Value(Inner)))))
        return Take(Inner, nullptr);
    if (match(V, m_ZExt(m_Add(m_Trunc(m_Value(Inner)), m_APInt(K)))))
        return Take(Inner, K);
    // The bare add comes after the wrapped forms, and the constant must be the right operand,
    // where LLVM's canonical form puts it.
    if (match(V, m_Add(m_Value(Inner), m_APInt(K))))
        return Take(Inner, K);
    return Take(V, nullptr);
}

bool llvm::kestrinIsAttributeAddress(const Value *V)
{
    // The accepted intrinsics are spelled out, so another address intrinsic counts as no attribute
    // address until it gets a case here.
    switch (kestrinGetCalledIntrinsic(V)) {
    case KestrinIntrinsic::kestrin_lea_attr_auto:
    case KestrinIntrinsic::kestrin_lea_attr_f16:
    case KestrinIntrinsic::kestrin_lea_attr_f32:
    case KestrinIntrinsic::kestrin_lea_attr_f64:
    case KestrinIntrinsic::kestrin_lea_sattr_i16:
    case KestrinIntrinsic::kestrin_lea_sattr_i32:
    case KestrinIntrinsic::kestrin_lea_sattr_i64:
    case KestrinIntrinsic::kestrin_lea_uattr_i16:
    case KestrinIntrinsic::kestrin_lea_uattr_i32:
        return true;
    default:
        return false;
    }
}

// Reads the packed word at argument 2. A missing or non-constant word gives 0, which a caller
// cannot tell from a real word of 0.
uint32_t llvm::kestrinTextureDescriptor(const CallInst *Call)
{
    if (Call->arg_size() < 3)
        return 0;
    const auto *Word = dyn_cast<ConstantInt>(Call->getArgOperand(2));
    return Word ? uint32_t(Word->getValue().getLoBits(32).getZExtValue()) : 0;
}

// Accepts a call with no operands beyond the five fixed ones and one narrow set of word fields.
// The shifts mirror kestrinCreateTextureCall, so a layout change has to be made in both. A word of
// 0x687410 passes: Kind 7, Dimension 2, Lod 6, Format 0. The word 0 that stands for a missing
// descriptor fails on Kind.
bool llvm::kestrinTextureCallIsSimple(const CallInst *Call)
{
    unsigned ID = kestrinGetCalledIntrinsic(Call);
    if ((ID != KestrinIntrinsic::kestrin_texture && ID != KestrinIntrinsic::kestrin_texture_conv) ||
        Call->arg_size() > 5)
        return false;
    uint32_t D = kestrinTextureDescriptor(Call);
    uint32_t Kind = (D >> 12) & 7, Dimension = (D >> 18) & 3, Lod = (D >> 20) & 7, Format = (D >> 24) & 15;
    // The mask 0x38000 covers bits 15 to 17, where kestrinCreateTextureCall puts FlagA, FlagB and
    // FlagC; all three must be clear.
    return Kind == 7 && Dimension == 2 && (Lod == 6 || Lod == 7) && (Format == 0 || Format == 4) &&
           (D & 0x38000) == 0;
}

namespace {

/* A unit operand: a constant, or one of two index intrinsics plus an
 * offset. Gives the constant or the offset; false for anything else. */
bool kestrinp_unit(Value *Operand, unsigned First, unsigned Second, bool &IsConstant, uint64_t &Value)
{
    if (const auto *Constant = dyn_cast<ConstantInt>(Operand)) {
        IsConstant = true;
        // A constant too wide for 64 bits saturates to the maximum instead of wrapping, so it
        // cannot slip under a caller's limit.
        Value = Constant->getValue().getLimitedValue(UINT64_MAX);
        return true;
    }
    IsConstant = false;
    uint32_t Offset = 0;
    // Each attempt clears Offset on entry. Stopping at the first match is what keeps its offset
    // from being wiped by the second attempt.
    if (kestrinMatchIndexIntrinsic(Operand, First, &Offset) || kestrinMatchIndexIntrinsic(Operand, Second, &Offset)) {
        Value = Offset;
        return true;
    }
    return false;
}

} // namespace

// Checks the sampler operand (argument 3) and the texture operand (argument 4) against inclusive
// limits. For an indexed unit only the constant offset is compared, as the index itself is unknown
// here. Same asks for equal units and has effect only when both are constants: sampler 2 with
// texture 3 passes limits of 7, but not with Same set.
bool llvm::kestrinTextureUnitsWithin(const CallInst *Call, uint32_t SamplerLimit, uint32_t TextureLimit, bool Same)
{
    if (Call->arg_size() < 5)
        return false;
    bool SamplerConstant, TextureConstant;
    uint64_t Sampler, Texture;
    // The outputs are uninitialised until kestrinp_unit returns true, so the comparison has to
    // stay on the right of the ||.
    if (!kestrinp_unit(Call->getArgOperand(3), KestrinIntrinsic::kestrin_get_sampler_index,
                       KestrinIntrinsic::kestrin_get_imagesampler_index, SamplerConstant, Sampler) ||
        Sampler > SamplerLimit)
        return false;
    if (!kestrinp_unit(Call->getArgOperand(4), KestrinIntrinsic::kestrin_get_image_index,
                       KestrinIntrinsic::kestrin_get_imagesampler_index, TextureConstant, Texture) ||
        Texture > TextureLimit)
        return false;
    // An indexed texture unit ends the test here, before the Same rule is looked at.
    if (!TextureConstant)
        return true;
    /* A constant texture unit is also held to the sampler's index offset
     * (0 for a constant sampler). */
    if (!SamplerConstant && Sampler > TextureLimit)
        return false;
    return !(SamplerConstant && Same) || Sampler == Texture;
}

bool llvm::kestrinIsSimpleTextureCall(const CallInst *Call)
{
    // The limits are inclusive, so constant units or offsets 0 to 7 pass.
    return kestrinTextureCallIsSimple(Call) && kestrinTextureUnitsWithin(Call, 7, 7, false);
}

// Gives 0 when neither flag is set, which kestrinSerializeOverLanes takes as nothing to do.
uint32_t llvm::kestrinLaneCount(const KestrinFeatureFlags &Flags)
{
    return (Flags.HasArchWarpwidth4 ? 4u : 0u) | (Flags.HasArchWarpwidth8 ? 8u : 0u);
}

// Cuts the block so that `I` leads the second returned block and the first ends in an
// unconditional branch to it. Either of the two may be the original block object, depending on
// which side was shorter, so callers must use the returned pair and not a block pointer they held
// before.
std::pair<BasicBlock *, BasicBlock *> llvm::kestrinSplitBlockBefore(Instruction *I)
{
    BasicBlock *BB = I->getParent();
    /* Walk out from `I` both ways at once, so that finding the shorter
     * side costs only its length. */
    BasicBlock::iterator Back = I->getIterator(), Ahead = I->getIterator();
    bool PrefixShorter = false;
    for (;;) {
        // With two instructions before `I` and fifty after it, Back reaches the start on the third
        // pass, and the fifty are neither counted nor moved.
        if (Back == BB->begin()) {
            PrefixShorter = true;
            break;
        }
        if (++Ahead == BB->end())
            break;
        --Back;
    }
    /* A PHI with several inputs cannot lead the tail: the head keeps it. */
    if (!PrefixShorter || isa<PHINode>(I)) {
        // Here the original block keeps the prefix. splitBasicBlock moves the rest, adds the
        // branch and renames the incoming block in the successors' PHIs.
        BasicBlock *Tail = BB->splitBasicBlock(I->getIterator());
        return { BB, Tail };
    }
    /* By hand: LLVM 14's splitBasicBlockBefore walks the predecessors
     * while it re-points them and misses some. The PHIs stand before `I`
     * and move with the head, so their inputs stay right. */
    SmallVector<BasicBlock *, 4> Preds(predecessors(BB));
    // Placed directly before BB, so if BB was the function's entry block, Head becomes the entry
    // and allocas in the prefix remain in it.
    BasicBlock *Head = BasicBlock::Create(BB->getContext(), "", BB->getParent(), BB);
    Head->takeName(BB);
    // Moves the instructions rather than copying them, so their uses stay valid. BB keeps its
    // terminator, and so the PHIs of its successors need no change.
    Head->getInstList().splice(Head->end(), BB->getInstList(), BB->begin(), I->getIterator());
    for (BasicBlock *Pred : Preds)
        Pred->getTerminator()->replaceSuccessorWith(BB, Head);
    BranchInst::Create(BB, Head)->setDebugLoc(I->getDebugLoc());
    return { Head, BB };
}

// Replaces `I` by LaneCount copies, each guarded by a test of the lane id, run one after another
// from lane 0 up. A chain of PHIs carries the result from merge to merge down to the old users.
// LaneCount 0 leaves the IR as it is; otherwise `I` is gone on return.
void llvm::kestrinSerializeOverLanes(Instruction *I, uint32_t LaneCount, bool Masked)
{
    if (LaneCount == 0)
        return;
    Module &M = *I->getModule();
    LLVMContext &Context = M.getContext();
    IntegerType *I32 = Type::getInt32Ty(Context);
    IRBuilder<> B(I);
    B.SetCurrentDebugLocation(I->getDebugLoc());
    // Read once, ahead of `I`, so the split leaves it in the first head, which dominates the later
    // lane tests.
    Value *Lane = B.CreateCall(kestrinGetIntrinsicDeclaration(&M, KestrinIntrinsic::kestrin_get_lane_id));

    /* A compare-exchange whose users all read field 0 carries that field;
     * any other used value is carried whole. */
    auto *Exchange = dyn_cast<AtomicCmpXchgInst>(I);
    bool Field0 = Exchange && !I->use_empty();
    for (const User *U : I->users()) {
        const auto *Extract = dyn_cast<ExtractValueInst>(U);
        // One user of another kind clears the flag for good, and then the whole result pair is
        // carried.
        Field0 = Field0 && Extract && Extract->getNumIndices() == 1 && Extract->getIndices()[0] == 0;
    }
    Type *Carried = Field0 ? Exchange->getCompareOperand()->getType() : I->getType();
    const bool Used = !I->use_empty();

    SmallVector<PHINode *, 8> Merges;
    SmallVector<Value *, 8> Copies;
    SmallVector<BasicBlock *, 8> Heads, Thens;
    /* Each lane's test ends a block with a branch to the lane's copy and to
     * the block that merges it, which then tests the next lane. The rest
     * of the block moves once, into the block of the last merge: splitting
     * again before `I` for every lane would move it once per lane (and
     * the shorter side of the block moves, not the rest). */
    Function &F = *I->getFunction();
    const DebugLoc Loc = I->getDebugLoc();
    auto [Head, Tail] = kestrinSplitBlockBefore(I);
    // The split left an unconditional branch here; the first lane's conditional branch takes its
    // place.
    Head->getTerminator()->eraseFromParent();
    for (uint32_t Index = 0; Index < LaneCount; ++Index) {
        /* The lane's test goes where `I` would run: at the end of the
         * current head, after its merge. */
        B.SetInsertPoint(Head);
        B.SetCurrentDebugLocation(Loc);
        // Masked compares only selected bits of the lane id: for lane 2 the mask is 0x14203, so
        // the two low bits must read 2 and bits 9, 14 and 16 must be clear. Only two low bits are
        // kept, so this form can match indices 0 to 3.
        Value *Key = Masked ? B.CreateAnd(Lane, ConstantInt::get(I32, Index * 256 + 0x14003)) : Lane;
        Value *Condition = B.CreateICmpEQ(Key, ConstantInt::get(I32, Index));
        BasicBlock *Then = BasicBlock::Create(Context, "", &F, Tail);
        // The last lane merges straight into Tail, so no empty block is left at the end of the
        // chain.
        BasicBlock *Join = Index + 1 == LaneCount ? Tail : BasicBlock::Create(Context, "", &F, Tail);
        Instruction *ThenTerm = BranchInst::Create(Join, Then);
        ThenTerm->setDebugLoc(Loc);
        BranchInst::Create(Then, Join, Condition, Head)->setDebugLoc(Loc);
        Heads.push_back(Head);
        Thens.push_back(Then);
        if (Used) {
            // PHIs must lead their block. In Tail that means in front of `I`, its first
            // instruction; another Join is still empty, and the next lane's test is appended after
            // the PHI.
            B.SetInsertPoint(Join, Join == Tail ? I->getIterator() : Join->end());
            Merges.push_back(B.CreatePHI(Carried, 2));
        }
        Instruction *Copy = I->clone();
        Copy->insertBefore(ThenTerm);
        Value *Result = Copy;
        // The extract sits in the guarded block beside the copy, so the PHI can take a plain
        // scalar instead of the pair.
        if (Field0) {
            B.SetInsertPoint(ThenTerm);
            Result = B.CreateExtractValue(Copy, 0);
        }
        Copies.push_back(Result);
        Head = Join;
    }
    if (!Used) {
        I->eraseFromParent();
        return;
    }
    // Zero enters the first merge and comes out of the last if no lane test holds. With four lanes
    // and lane 2 running, the merges give 0, 0, the copy's result, and that result again.
    Value *Previous = Constant::getNullValue(Carried);
    for (size_t Index = 0; Index < Merges.size(); ++Index) {
        Merges[Index]->addIncoming(Copies[Index], Thens[Index]);
        // Heads[Index] is the block that skipped this lane, so its edge brings in the value merged
        // so far.
        Merges[Index]->addIncoming(Previous, Heads[Index]);
        Previous = Merges[Index];
    }
    if (Field0) {
        // Gathered first, since erasing a reader changes the user list being walked.
        SmallVector<Instruction *, 2> Readers;
        for (User *U : I->users())
            Readers.push_back(cast<Instruction>(U));
        for (Instruction *Reader : Readers) {
            Reader->replaceAllUsesWith(Previous);
            Reader->eraseFromParent();
        }
    } else {
        I->replaceAllUsesWith(Previous);
    }
    I->eraseFromParent();
}

/* ---- creators of texture and varying-load calls ---------------------------------------------------------- */

namespace {

/* The .conv form: an operation that converts its coordinates. */
bool kestrinp_texture_converts(uint32_t Mode, uint32_t SelectorB)
{
    // The mask ignores bit 1, so SelectorB 5 and 7 both qualify under Mode 7. The validator's
    // texture check tests the same condition against the callee's name, so the two have to change
    // together.
    return Mode == 5 || (Mode == 7 && (SelectorB & 5) == 5);
}

/* The call of `ID` for the overload type, through the builder; null when it
 * cannot be declared or an argument does not fit. */
CallInst *kestrinp_create(IRBuilderBase &Builder, Module &M, unsigned ID, Type *OverloadType, ArrayRef<Value *> Args,
                          const Twine &Name)
{
    Function *F = kestrinGetIntrinsicDeclaration(&M, ID, {OverloadType});
    if (!F)
        return nullptr;
    FunctionType *FT = F->getFunctionType();
    // A variadic declaration accepts extra arguments, whose types are not compared; otherwise the
    // count must be exact.
    if (Args.size() < FT->getNumParams() || (!FT->isVarArg() && Args.size() != FT->getNumParams()))
        return nullptr;
    for (unsigned I = 0; I < FT->getNumParams(); ++I)
        if (Args[I]->getType() != FT->getParamType(I))
            return nullptr;
    return Builder.CreateCall(F, Args, Name);
}

CallInst *kestrinp_ld_var_shifted(IRBuilderBase &Builder, Module &M, unsigned ID, Type *OverloadType, uint16_t X,
                                  Value *V, const Twine &Name)
{
    // Puts X in bits 16 to 31 and leaves the low half zero: X = 0x12 gives 0x120000.
    return kestrinp_create(Builder, M, ID, OverloadType, {Builder.getInt64(uint64_t(X) << 16), V}, Name);
}

// X fills the low half and Y the high half, so X = 3 and Y = 5 give 0x50003. Y is widened before
// the shift because a promoted signed int would overflow from 0x8000 on.
uint64_t kestrinp_pair(uint16_t X, uint16_t Y) { return uint32_t(X) | uint32_t(Y) << 16; }

CallInst *kestrinp_ld_var_pair(IRBuilderBase &Builder, Module &M, unsigned ID, Type *OverloadType, uint16_t X,
                               uint16_t Y, Value *V1, Value *V2, const Twine &Name)
{
    return kestrinp_create(Builder, M, ID, OverloadType, {Builder.getInt64(kestrinp_pair(X, Y)), V1, V2}, Name);
}

CallInst *kestrinp_ld_var_word(IRBuilderBase &Builder, Module &M, unsigned ID, Type *OverloadType, uint32_t X,
                               Value *V, const Twine &Name)
{
    return kestrinp_create(Builder, M, ID, OverloadType, {Builder.getInt64(X), V}, Name);
}

} // namespace

// Packs the settings into the descriptor word and inserts it after the first two values, so Values
// {a, b, s, t} become (a, b, word, s, t), with s and t at arguments 3 and 4. Null is returned for
// fewer than two values or an index outside -1 to 63.
CallInst *llvm::kestrinCreateTextureCall(IRBuilderBase &Builder, Module &M, Value *const *Values, unsigned Count,
                                         const Twine &Name, Type *OverloadType, uint32_t Mode, uint32_t FlagA,
                                         uint32_t FlagB, uint32_t FlagC, uint32_t SelectorA, uint32_t SelectorB,
                                         uint32_t SelectorC, uint8_t FlagD, int32_t Index0, int32_t Index1)
{
    if (Count < 2 || Index0 < -1 || Index0 > 63 || Index1 < -1 || Index1 > 63)
        return nullptr;
    /* Every value is masked to its field: a wide value must not change the
     * field above it. */
    const uint32_t I0 = Index0 == -1 ? 16u : uint32_t(Index0), I1 = Index1 == -1 ? 16u : uint32_t(Index1);
    const uint32_t Descriptor = (I0 & 0x3f) | (I1 & 0x3f) << 6 | (Mode & 7) << 12 | (FlagA & 1) << 15 |
                                (FlagB & 1) << 16 | (FlagC & 1) << 17 | (SelectorA & 3) << 18 |
                                (SelectorB & 7) << 20 | (SelectorC & 15) << 24 | uint32_t(FlagD & 1) << 28;
    SmallVector<Value *, 16> Args(Values, Values + 2);
    Args.push_back(Builder.getInt32(Descriptor));
    Args.append(Values + 2, Values + Count);
    // Chosen from the masked fields, so the callee agrees with what was packed into the word.
    const unsigned ID = kestrinp_texture_converts(Mode & 7, SelectorB & 7) ? KestrinIntrinsic::kestrin_texture_conv
                                                                           : KestrinIntrinsic::kestrin_texture;
    /* A texture call never carries fast-math flags. */
    IRBuilderBase::FastMathFlagGuard Guard(Builder);
    Builder.clearFastMathFlags();
    return kestrinp_create(Builder, M, ID, OverloadType, Args, Name);
}

CallInst *llvm::kestrinCreateVarTexCall(IRBuilderBase &Builder, Module &M, Type *OverloadType, uint32_t A, uint32_t B,
                                        ConstantInt *Descriptor, bool SetBit29, const Twine &Name)
{
    // The descriptor uses the same Mode and SelectorB positions as a texture word, and these pick
    // the .conv callee here too.
    const uint64_t Word = Descriptor->getValue().getLimitedValue(UINT64_MAX);
    const uint32_t Low = uint32_t(Word);
    const unsigned ID = kestrinp_texture_converts((Low >> 12) & 7, (Low >> 20) & 7)
                            ? KestrinIntrinsic::kestrin_var_tex_conv
                            : KestrinIntrinsic::kestrin_var_tex;
    Value *Operand = Descriptor->getType()->isIntegerTy(64) ? static_cast<Value *>(Descriptor)
                                                            : Builder.getInt64(Word);
    CallInst *Call = kestrinp_create(Builder, M, ID, OverloadType, {Builder.getInt32(A), Builder.getInt32(B), Operand},
                                     Name);
    if (Call && SetBit29 && !(Low & (1u << 29)))
        Call->replaceUsesOfWith(Operand, Builder.getInt64(Low | 1u << 29));
    return Call;
}

CallInst *llvm::kestrinCreateLdVarCenterT(IRBuilderBase &Builder, Module &M, Type *OverloadType, uint16_t X, Value *V,
                                          const Twine &Name)
{
    return kestrinp_ld_var_shifted(Builder, M, KestrinIntrinsic::kestrin_ld_var_center_t, OverloadType, X, V, Name);
}

CallInst *llvm::kestrinCreateLdVarCenterAutoT(IRBuilderBase &Builder, Module &M, Type *OverloadType, uint16_t X,
                                              Value *V, const Twine &Name)
{
    return kestrinp_ld_var_shifted(Builder, M, KestrinIntrinsic::kestrin_ld_var_center_auto_t, OverloadType, X, V,
                                   Name);
}

CallInst *llvm::kestrinCreateLdVarT(IRBuilderBase &Builder, Module &M, Type *OverloadType, uint16_t X, uint16_t Y,
                                    Value *V1, Value *V2, const Twine &Name)
{
    return kestrinp_ld_var_pair(Builder, M, KestrinIntrinsic::kestrin_ld_var_t, OverloadType, X, Y, V1, V2, Name);
}

CallInst *llvm::kestrinCreateLdVarAutoT(IRBuilderBase &Builder, Module &M, Type *OverloadType, uint16_t X, uint16_t Y,
                                        Value *V1, Value *V2, const Twine &Name)
{
    return kestrinp_ld_var_pair(Builder, M, KestrinIntrinsic::kestrin_ld_var_auto_t, OverloadType, X, Y, V1, V2,
                                Name);
}

CallInst *llvm::kestrinCreateLdVarSys(IRBuilderBase &Builder, Module &M, Type *OverloadType, uint16_t X, uint16_t Y,
                                      Value *V, const Twine &Name)
{
    return kestrinp_create(Builder, M, KestrinIntrinsic::kestrin_ld_var_sys, OverloadType,
                           {Builder.getInt64(kestrinp_pair(X, Y)), V}, Name);
}

CallInst *llvm::kestrinCreateLdVarSysCenter(IRBuilderBase &Builder, Module &M, Type *OverloadType, uint16_t X,
                                            const Twine &Name)
{
    return kestrinp_create(Builder, M, KestrinIntrinsic::kestrin_ld_var_sys_center, OverloadType,
                           {Builder.getInt64(uint64_t(X) << 16)}, Name);
}

CallInst *llvm::kestrinCreateLdVarFlat(IRBuilderBase &Builder, Module &M, Type *OverloadType, uint32_t X, Value *V,
                                       const Twine &Name)
{
    return kestrinp_ld_var_word(Builder, M, KestrinIntrinsic::kestrin_ld_var_flat, OverloadType, X, V, Name);
}

CallInst *llvm::kestrinCreateLdVarUflat(IRBuilderBase &Builder, Module &M, Type *OverloadType, uint32_t X, Value *V,
                                        const Twine &Name)
{
    return kestrinp_ld_var_word(Builder, M, KestrinIntrinsic::kestrin_ld_var_uflat, OverloadType, X, V, Name);
}

CallInst *llvm::kestrinCreateLdVarFlatAuto(IRBuilderBase &Builder, Module &M, Type *OverloadType, uint32_t X, Value *V,
                                           const Twine &Name)
{
    return kestrinp_ld_var_word(Builder, M, KestrinIntrinsic::kestrin_ld_var_flat_auto, OverloadType, X, V, Name);
}

// The module record and the function record must both allow it: a function marked as other or as a
// vertex piece is refused even in a fragment module. A function without a record, or without fnmd,
// is judged by the module alone.
bool llvm::kestrinIsFragmentShaderFunction(const Function &F)
{
    const cmpbe_chunk_QCF2 *Record = kestrinModuleRecord(*F.getParent());
    if (!Record)
        return false;
    if (const cmpbe_chunk_EBIN *Function = kestrinFunctionRecord(F))
        if (Function->fnmd && (Function->fnmd->is_other_function || Function->fnmd->is_vertex_piece))
            return false;
    if (Record->ccom || !Record->cfra)
        return false;
    const uint32_t Lang = Record->cfra->cmmn.vela.lang;
    // cble overrides the language test; without it, languages 3 and 5 are refused.
    return Record->cble || (Lang != 3 && Lang != 5);
}

namespace {

// An operand that is not a constant integer reads as 0.
uint32_t kestrinp_constant_word(const Value *V)
{
    const auto *C = dyn_cast<ConstantInt>(V);
    return C ? uint32_t(C->getValue().getLimitedValue(UINT64_MAX)) : 0;
}

} // namespace

// Demands the same two leading operands, as identical values, and equal index fields and bits 20
// to 22 in both words. Value 6 of those bits is refused in a fragment shader, value 7 is accepted
// only there, and other values do not depend on the shader kind.
bool llvm::kestrinTextureCallsCombinable(const CallInst *A, const CallInst *B)
{
    if (A->arg_size() < 3 || B->arg_size() < 3)
        return false;
    const Function *F = A->getFunction();
    const bool Fragment = F && kestrinIsFragmentShaderFunction(*F);
    const uint32_t DA = kestrinTextureDescriptor(A), DB = kestrinTextureDescriptor(B);
    const uint32_t Mode = (DA >> 20) & 7;
    return ((DB >> 20) & 7) == Mode && !(Mode == 6 && Fragment) && (Mode != 7 || Fragment) &&
           (DA & 0x3f) == (DB & 0x3f) && ((DA >> 6) & 0x3f) == ((DB >> 6) & 0x3f) &&
           A->getArgOperand(0) == B->getArgOperand(0) && A->getArgOperand(1) == B->getArgOperand(1);
}

// Packs the unit constants of both calls, plus a bit for each 32-bit result, into one word. With
// A's units 1 and 2, B's units 1 and 3 and both results 32 bits wide, the word is 0xF9F00365.
uint32_t llvm::kestrinCombinedTextureDescriptor(const CallInst *A, const CallInst *B)
{
    auto unit = [](const CallInst *Call, unsigned I) {
        return I < Call->arg_size() ? kestrinp_constant_word(Call->getArgOperand(I)) : 0u;
    };
    auto wide = [](const CallInst *Call) { return Call->getType()->getScalarSizeInBits() == 32; };
    const uint32_t A3 = unit(A, 3), A4 = unit(A, 4), B3 = unit(B, 3), B4 = unit(B, 4);
    uint32_t T = (A3 & ~0x30u) | 4u | A4 << 4;
    // Clearing bits 6 and 7 before B3 goes in drops what a larger A4 spilled there: A4 = 5 shifts
    // to 0x50 and leaves 0x10. The next step does the same for B3 at bits 8 and 9.
    T = (T & 0x01FFFF3Fu) | 0xF0000000u | (wide(A) ? 0x08000000u : 0u) | B3 << 6;
    T = (T & ~0x300u) | B4 << 8;
    return (T & 0xFE03FFFFu) | 0x01E00000u | (wide(B) ? 0x00100000u : 0u);
}

namespace {

// Null or a non-integer constant gives 0. A narrow constant is zero-extended, whatever its sign.
uint64_t kestrinp_first_word(const Constant *C)
{
    const auto *I = dyn_cast_or_null<ConstantInt>(C);
    return I ? I->getValue().getRawData()[0] : 0;
}

} // namespace

uint8_t llvm::kestrinConstantByte0(const void *, const Constant *C) { return uint8_t(kestrinp_first_word(C)); }
uint8_t llvm::kestrinConstantByte1(const void *, const Constant *C) { return uint8_t(kestrinp_first_word(C) >> 8); }
// Since nothing is sign-extended, an i32 -1 passes but an i8 -1 reads as 0xFF and fails.
bool llvm::kestrinConstantByte3IsFF(const void *, const Constant *C)
{
    return ((kestrinp_first_word(C) >> 24) & 0xff) == 0xff;
}
uint16_t llvm::kestrinConstantLow16(const void *, const Constant *C) { return uint16_t(kestrinp_first_word(C)); }
