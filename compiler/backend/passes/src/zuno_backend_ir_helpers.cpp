/* Shared IR utilities of the GPU passes (zuno_backend_ir_helpers.h). */
#include <llvm/ADT/SmallVector.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/PatternMatch.h>
#include <llvm/Transforms/Utils/BasicBlockUtils.h>

#include "compiler/backend/passes/zuno_backend_ir_helpers.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;
using namespace llvm::PatternMatch;

void llvm::kestrinCopyAAMetadata(Instruction *Dst, const Instruction *Src)
{
    for (unsigned Kind : { LLVMContext::MD_tbaa, LLVMContext::MD_alias_scope, LLVMContext::MD_noalias })
        Dst->setMetadata(Kind, Src->getMetadata(Kind));
}

Value *llvm::kestrinFindInsertedElement(uint64_t Index, Value *Vector)
{
    while (auto *Insert = dyn_cast<InsertElementInst>(Vector)) {
        const auto *At = dyn_cast<ConstantInt>(Insert->getOperand(2));
        if (!At)
            return nullptr;
        if (At->getValue().getLimitedValue() == Index)
            return Insert->getOperand(1);
        Vector = Insert->getOperand(0);
    }
    return nullptr;
}

Value *llvm::kestrinFindInsertedElementForExtract(const Instruction *Extract, Value *Vector)
{
    const auto *Index = dyn_cast<ConstantInt>(Extract->getOperand(Extract->getNumOperands() - 1));
    return Index ? kestrinFindInsertedElement(Index->getValue().getLimitedValue(), Vector) : nullptr;
}

Value *llvm::kestrinExtractVectorElement(IRBuilderBase &Builder, uint64_t Lane, Value *Vector, const Twine &Name)
{
    for (;;) {
        if (auto *Shuffle = dyn_cast<ShuffleVectorInst>(Vector)) {
            const int Source = Shuffle->getMaskValue(unsigned(Lane));
            if (Source < 0)
                return UndefValue::get(cast<VectorType>(Vector->getType())->getElementType());
            const uint64_t Width = cast<FixedVectorType>(Shuffle->getOperand(0)->getType())->getNumElements();
            Vector = Shuffle->getOperand(uint64_t(Source) < Width ? 0 : 1);
            Lane = uint64_t(Source) < Width ? uint64_t(Source) : uint64_t(Source) - Width;
            continue;
        }
        if (auto *Insert = dyn_cast<InsertElementInst>(Vector)) {
            const auto *At = dyn_cast<ConstantInt>(Insert->getOperand(2));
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

CallInst *llvm::kestrinMatchIndexIntrinsic(Value *V, unsigned ID, uint32_t *Offset)
{
    *Offset = 0;
    Value *Inner = nullptr;
    const APInt *K = nullptr;
    auto Take = [&](Value *Call, const APInt *Constant) {
        CallInst *Match = kestrinMatchIntrinsicCall(Call, ID);
        if (Match && Constant)
            *Offset = uint32_t(Constant->getLoBits(32).getLimitedValue(UINT32_MAX));
        return Match;
    };
    if (match(V, m_And(m_Value(Inner), m_SpecificInt(0xFFFF)))) {
        if (match(Inner, m_Add(m_Value(V), m_APInt(K))))
            return Take(V, K);
        return Take(Inner, nullptr);
    }
    if (match(V, m_ZExt(m_Trunc(m_Value(Inner)))))
        return Take(Inner, nullptr);
    if (match(V, m_ZExt(m_Add(m_Trunc(m_Value(Inner)), m_APInt(K)))))
        return Take(Inner, K);
    if (match(V, m_Add(m_Value(Inner), m_APInt(K))))
        return Take(Inner, K);
    return Take(V, nullptr);
}

uint32_t llvm::kestrinTextureDescriptor(const CallInst *Call)
{
    if (Call->arg_size() < 3)
        return 0;
    const auto *Word = dyn_cast<ConstantInt>(Call->getArgOperand(2));
    return Word ? uint32_t(Word->getValue().getLoBits(32).getZExtValue()) : 0;
}

bool llvm::kestrinTextureCallIsSimple(const CallInst *Call)
{
    unsigned ID = kestrinGetCalledIntrinsic(Call);
    if ((ID != KestrinIntrinsic::kestrin_texture && ID != KestrinIntrinsic::kestrin_texture_conv) ||
        Call->arg_size() > 5)
        return false;
    uint32_t D = kestrinTextureDescriptor(Call);
    uint32_t Kind = (D >> 12) & 7, Dimension = (D >> 18) & 3, Lod = (D >> 20) & 7, Format = (D >> 24) & 15;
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
        Value = Constant->getValue().getLimitedValue(UINT64_MAX);
        return true;
    }
    IsConstant = false;
    uint32_t Offset = 0;
    if (kestrinMatchIndexIntrinsic(Operand, First, &Offset) || kestrinMatchIndexIntrinsic(Operand, Second, &Offset)) {
        Value = Offset;
        return true;
    }
    return false;
}

} // namespace

bool llvm::kestrinTextureUnitsWithin(const CallInst *Call, uint32_t SamplerLimit, uint32_t TextureLimit, bool Same)
{
    if (Call->arg_size() < 5)
        return false;
    bool SamplerConstant, TextureConstant;
    uint64_t Sampler, Texture;
    if (!kestrinp_unit(Call->getArgOperand(3), KestrinIntrinsic::kestrin_get_sampler_index,
                       KestrinIntrinsic::kestrin_get_imagesampler_index, SamplerConstant, Sampler) ||
        Sampler > SamplerLimit)
        return false;
    if (!kestrinp_unit(Call->getArgOperand(4), KestrinIntrinsic::kestrin_get_image_index,
                       KestrinIntrinsic::kestrin_get_imagesampler_index, TextureConstant, Texture) ||
        Texture > TextureLimit)
        return false;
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
    return kestrinTextureCallIsSimple(Call) && kestrinTextureUnitsWithin(Call, 7, 7, false);
}

uint32_t llvm::kestrinLaneCount(const KestrinFeatureFlags &Flags)
{
    return (Flags.HasArchWarpwidth4 ? 4u : 0u) | (Flags.HasArchWarpwidth8 ? 8u : 0u);
}

void llvm::kestrinSerializeOverLanes(Instruction *I, uint32_t LaneCount, bool Masked)
{
    if (LaneCount == 0)
        return;
    Module &M = *I->getModule();
    LLVMContext &Context = M.getContext();
    IntegerType *I32 = Type::getInt32Ty(Context);
    IRBuilder<> B(I);
    B.SetCurrentDebugLocation(I->getDebugLoc());
    Value *Lane = B.CreateCall(kestrinGetIntrinsicDeclaration(&M, KestrinIntrinsic::kestrin_get_lane_id));

    /* A compare-exchange whose users all read field 0 carries that field;
     * any other used value is carried whole. */
    auto *Exchange = dyn_cast<AtomicCmpXchgInst>(I);
    bool Field0 = Exchange && !I->use_empty();
    for (const User *U : I->users()) {
        const auto *Extract = dyn_cast<ExtractValueInst>(U);
        Field0 = Field0 && Extract && Extract->getNumIndices() == 1 && Extract->getIndices()[0] == 0;
    }
    Type *Carried = Field0 ? Exchange->getCompareOperand()->getType() : I->getType();
    const bool Used = !I->use_empty();

    SmallVector<PHINode *, 8> Merges;
    SmallVector<Value *, 8> Copies;
    SmallVector<BasicBlock *, 8> Heads, Thens;
    for (uint32_t Index = 0; Index < LaneCount; ++Index) {
        B.SetInsertPoint(I);
        B.SetCurrentDebugLocation(I->getDebugLoc());
        Value *Key = Masked ? B.CreateAnd(Lane, ConstantInt::get(I32, Index * 256 + 0x14003)) : Lane;
        Value *Condition = B.CreateICmpEQ(Key, ConstantInt::get(I32, Index));
        Heads.push_back(I->getParent());
        Instruction *ThenTerm = SplitBlockAndInsertIfThen(Condition, I, false);
        Thens.push_back(ThenTerm->getParent());
        if (Used) {
            B.SetInsertPoint(I);
            Merges.push_back(B.CreatePHI(Carried, 2));
        }
        Instruction *Copy = I->clone();
        Copy->insertBefore(ThenTerm);
        Value *Result = Copy;
        if (Field0) {
            B.SetInsertPoint(ThenTerm);
            Result = B.CreateExtractValue(Copy, 0);
        }
        Copies.push_back(Result);
    }
    if (!Used) {
        I->eraseFromParent();
        return;
    }
    Value *Previous = Constant::getNullValue(Carried);
    for (size_t Index = 0; Index < Merges.size(); ++Index) {
        Merges[Index]->addIncoming(Copies[Index], Thens[Index]);
        Merges[Index]->addIncoming(Previous, Heads[Index]);
        Previous = Merges[Index];
    }
    if (Field0) {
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
