/* The conversion and select folds of ZunoOptimizeNode.
 *
 * Conversions: a narrowing undone by a widening goes (looking through one
 * lane selection between the two, which is rebuilt on the source); in
 * graphics modules a widening of a narrowed value takes the unnarrowed one,
 * which changes results and is why kernels keep their conversions; a 16-bit
 * tile load widened at once loads 32-bit values instead.
 *
 * Both conversion folds give up where source and result types differ in a
 * way that one widening cannot bridge (conversions through double): the
 * result would have to be narrowed again, with a rounding of its own.
 *
 * Selects: a condition that only broadcasts one scalar becomes that scalar;
 * a 32-bit select on both lanes of a two-lane half compare becomes one
 * packed compare feeding the GPU's mux.z. */
#include <llvm/IR/Constants.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Module.h>

#include "compiler/backend/passes/src/zuno_backend_passes_priv.h"
#include "compiler/backend/passes/zuno_backend_ir_helpers.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;

namespace {

bool zunop_is_fptrunc_call(const Value *V)
{
    switch (kestrinGetCalledIntrinsic(V)) {
    case KestrinIntrinsic::kestrin_fptrunc_down:
    case KestrinIntrinsic::kestrin_fptrunc_sticky:
    case KestrinIntrinsic::kestrin_fptrunc_te:
    case KestrinIntrinsic::kestrin_fptrunc_tz:
    case KestrinIntrinsic::kestrin_fptrunc_up:
        return true;
    default:
        return false;
    }
}

/* 1 for the signed int-to-float conversion intrinsics, 2 for the unsigned
 * ones, 0 for anything else. */
int zunop_int_to_float_call(const Value *V)
{
    switch (kestrinGetCalledIntrinsic(V)) {
    case KestrinIntrinsic::kestrin_sitofp_down:
    case KestrinIntrinsic::kestrin_sitofp_sticky:
    case KestrinIntrinsic::kestrin_sitofp_te:
    case KestrinIntrinsic::kestrin_sitofp_tz:
    case KestrinIntrinsic::kestrin_sitofp_up:
        return 1;
    case KestrinIntrinsic::kestrin_uitofp_down:
    case KestrinIntrinsic::kestrin_uitofp_sticky:
    case KestrinIntrinsic::kestrin_uitofp_te:
    case KestrinIntrinsic::kestrin_uitofp_tz:
    case KestrinIntrinsic::kestrin_uitofp_up:
        return 2;
    default:
        return 0;
    }
}

/* Splits a lane selection off `S`: a shuffle with an undef second operand
 * or an extractelement becomes `Select`, and `S` its source. False when
 * what is left is not an instruction, or when `S` is a shuffle of two
 * vectors. */
bool zunop_split_lane_select(Value *&S, Instruction *&Select)
{
    Select = nullptr;
    if (auto *Shuffle = dyn_cast<ShuffleVectorInst>(S)) {
        if (!isa<UndefValue>(Shuffle->getOperand(1)))
            return false;
        Select = Shuffle;
        S = Shuffle->getOperand(0);
    } else if (auto *Extract = dyn_cast<ExtractElementInst>(S)) {
        Select = Extract;
        S = Extract->getVectorOperand();
    }
    return isa<Instruction>(S);
}

/* `Select`'s lane selection applied to `V` (V itself without one), built
 * just before `Select`. */
Value *zunop_reapply_lane_select(Value *V, Instruction *Select)
{
    if (!Select)
        return V;
    IRBuilder<> B(Select);
    if (auto *Shuffle = dyn_cast<ShuffleVectorInst>(Select))
        return B.CreateShuffleVector(V, UndefValue::get(V->getType()), Shuffle->getShuffleMask());
    if (Value *Inserted = kestrinFindInsertedElementForExtract(Select, V))
        return Inserted;
    return B.CreateExtractElement(V, cast<ExtractElementInst>(Select)->getIndexOperand());
}

} // namespace

Value *ZunoOptimizeNode::foldTruncOfExtend(Instruction *I)
{
    Value *S = I->getOperand(0);
    Instruction *Select;
    if (!isa<Instruction>(S) || !zunop_split_lane_select(S, Select))
        return I;
    auto *Extension = dyn_cast<FPExtInst>(S);
    if (!Extension)
        return I;
    Value *Source = Extension->getOperand(0);
    Type *Result = I->getType();
    /* Only a widening can bridge what is left. */
    if (Source->getType()->getScalarSizeInBits() > Result->getScalarSizeInBits())
        return I;
    Value *V = zunop_reapply_lane_select(Source, Select);
    if (V->getType() == Result)
        return V;
    IRBuilder<> B(I);
    return B.CreateFPExt(V, Result);
}

Value *ZunoOptimizeNode::foldExtension(Instruction *I)
{
    Value *S = I->getOperand(0);
    Instruction *Select;
    if (!isa<Instruction>(S) || !zunop_split_lane_select(S, Select))
        return I;
    const bool Widens16To32 = I->getType()->getScalarSizeInBits() == 32;
    if (isa<FPTruncInst>(S) || zunop_is_fptrunc_call(S)) {
        Value *V = zunop_reapply_lane_select(cast<Instruction>(S)->getOperand(0), Select);
        return V->getType() == I->getType() ? V : I;
    }
    if (int Signedness = zunop_int_to_float_call(S)) {
        Value *Integer = cast<CallInst>(S)->getArgOperand(0);
        if (Integer->getType()->getScalarSizeInBits() != 16 || !Widens16To32)
            return I;
        Value *V = zunop_reapply_lane_select(Integer, Select);
        IRBuilder<> B(I);
        return Signedness == 1 ? B.CreateSIToFP(V, I->getType()) : B.CreateUIToFP(V, I->getType());
    }
    if (auto *Tile = kestrinMatchIntrinsicCall(S, KestrinIntrinsic::kestrin_ld_tile)) {
        if (!Widens16To32 || Tile->getType()->getScalarSizeInBits() != 16 || !Tile->hasOneUse() ||
            (Select && !Select->hasOneUse()))
            return I;
        Value *V = widenTileLoad(Tile, Select);
        return V ? V : I;
    }
    return I;
}

Value *ZunoOptimizeNode::widenTileLoad(CallInst *Load, Instruction *LaneSelect)
{
    auto *Format = dyn_cast<ConstantInt>(Load->getArgOperand(2));
    if (!Format)
        return nullptr;
    Type *Float = Type::getFloatTy(Load->getContext());
    Type *Wide = Float;
    if (auto *Vector = dyn_cast<FixedVectorType>(Load->getType()))
        Wide = FixedVectorType::get(Float, Vector->getNumElements());
    Function *Declaration = kestrinGetIntrinsicDeclaration(M, KestrinIntrinsic::kestrin_ld_tile, { Wide });
    if (!Declaration)
        return nullptr;
    /* Bit 24 of the format word asks the tile for 32-bit values. */
    Constant *Format32 = ConstantInt::get(Format->getType(), Format->getValue() | 0x1000000);
    IRBuilder<> B(Load);
    CallInst *Widened = B.CreateCall(Declaration, { Load->getArgOperand(0), Load->getArgOperand(1), Format32 });
    kestrinCopyAAMetadata(Widened, Load);
    if (isa<FPMathOperator>(Load))
        Widened->copyFastMathFlags(Load);
    return zunop_reapply_lane_select(Widened, LaneSelect);
}

namespace {

/* The scalar that a chain of single-use insertelements puts in every lane
 * of `Condition`; null when some lane is missing or differs. */
Value *zunop_splat_chain(Value *Condition)
{
    auto *Vector = dyn_cast<FixedVectorType>(Condition->getType());
    if (!isa<Instruction>(Condition) || !Vector || Vector->getNumElements() > 64)
        return nullptr;
    const unsigned Lanes = Vector->getNumElements();
    Value *Scalar = nullptr;
    uint64_t Seen = 0;
    Value *Current = Condition;
    for (unsigned Step = 0; Step < Lanes; ++Step) {
        auto *Insert = dyn_cast<InsertElementInst>(Current);
        if (!Insert || !Insert->hasOneUse())
            return nullptr;
        auto *Index = dyn_cast<ConstantInt>(Insert->getOperand(2));
        if (!Index || Index->getValue().uge(Lanes))
            return nullptr;
        if (Scalar && Insert->getOperand(1) != Scalar)
            return nullptr;
        Scalar = Insert->getOperand(1);
        Seen |= uint64_t(1) << Index->getZExtValue();
        Current = Insert->getOperand(0);
    }
    const uint64_t All = Lanes == 64 ? ~uint64_t(0) : (uint64_t(1) << Lanes) - 1;
    return Seen == All ? Scalar : nullptr;
}

/* The scalar of shufflevector(insertelement(undef, s, 0), _, zeroinitializer). */
Value *zunop_splat_shuffle(Value *Condition)
{
    auto *Shuffle = dyn_cast<ShuffleVectorInst>(Condition);
    if (!Shuffle || !all_of(Shuffle->getShuffleMask(), [](int Lane) { return Lane == 0; }))
        return nullptr;
    auto *Insert = dyn_cast<InsertElementInst>(Shuffle->getOperand(0));
    if (!Insert || !isa<UndefValue>(Insert->getOperand(0)))
        return nullptr;
    auto *Index = dyn_cast<ConstantInt>(Insert->getOperand(2));
    return Index && Index->isZero() ? Insert->getOperand(1) : nullptr;
}

/* Lane 0 and lane 1 of one two-lane, 16-bit, ordered fcmp with no other
 * use; the compare, or null. */
FCmpInst *zunop_both_lanes_compare(Value *Condition)
{
    auto *And = dyn_cast<BinaryOperator>(Condition);
    if (!And || And->getOpcode() != Instruction::And)
        return nullptr;
    unsigned Lanes = 0;
    Value *Source = nullptr;
    for (Value *Operand : And->operands()) {
        auto *Extract = dyn_cast<ExtractElementInst>(Operand);
        if (!Extract || !Extract->hasOneUse())
            return nullptr;
        auto *Index = dyn_cast<ConstantInt>(Extract->getIndexOperand());
        if (!Index || Index->getValue().uge(2))
            return nullptr;
        Lanes |= 1u << Index->getZExtValue();
        if (Source && Extract->getVectorOperand() != Source)
            return nullptr;
        Source = Extract->getVectorOperand();
    }
    auto *Compare = dyn_cast<FCmpInst>(Source);
    if (Lanes != 3 || !Compare || !Compare->hasNUses(2))
        return nullptr;
    auto *Operands = dyn_cast<FixedVectorType>(Compare->getOperand(0)->getType());
    if (!Operands || Operands->getNumElements() != 2 || Operands->getScalarSizeInBits() != 16 ||
        !CmpInst::isOrdered(Compare->getPredicate()))
        return nullptr;
    return Compare;
}

} // namespace

Value *ZunoOptimizeNode::foldSelect(Instruction *I)
{
    auto *S = cast<SelectInst>(I);
    if (Value *Scalar = zunop_splat_chain(S->getCondition())) {
        IRBuilder<> B(I);
        Value *New = B.CreateSelect(Scalar, S->getTrueValue(), S->getFalseValue());
        if (!isa<SelectInst>(New))
            return New; /* folded */
        S = cast<SelectInst>(New);
    }
    if (Value *Scalar = zunop_splat_shuffle(S->getCondition())) {
        IRBuilder<> B(S);
        Value *New = B.CreateSelect(Scalar, S->getTrueValue(), S->getFalseValue());
        if (!isa<SelectInst>(New))
            return New; /* folded */
        S = cast<SelectInst>(New);
    }
    FCmpInst *Compare = S->getType()->getPrimitiveSizeInBits() == 32 ? zunop_both_lanes_compare(S->getCondition())
                                                                      : nullptr;
    if (!Compare)
        return S;
    Function *Mux = kestrinGetIntrinsicDeclaration(M, KestrinIntrinsic::kestrin_private_mux_z,
                                                   { Type::getInt32Ty(S->getContext()) });
    if (!Mux)
        return S;
    IRBuilder<> B(S);
    Type *I32 = B.getInt32Ty();
    Value *Mask = B.CreateFCmp(CmpInst::getInversePredicate(Compare->getPredicate()), Compare->getOperand(0),
                               Compare->getOperand(1));
    Mask = B.CreateBitCast(B.CreateSExt(Mask, FixedVectorType::get(B.getInt16Ty(), 2)), I32);
    auto AsI32 = [&](Value *V) { return V->getType() == I32 ? V : B.CreateBitCast(V, I32); };
    Value *Muxed = B.CreateCall(Mux, { AsI32(S->getTrueValue()), AsI32(S->getFalseValue()), Mask });
    return S->getType() == I32 ? Muxed : B.CreateBitCast(Muxed, S->getType());
}
