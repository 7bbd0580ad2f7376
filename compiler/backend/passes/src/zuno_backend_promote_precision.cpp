/* ZunoPromotePrecision: half-precision work moved to float where that does
 * not cost conversions.
 *
 * Varying loads of half that are in the end consumed as float are loaded as
 * float and narrowed once. Connected clusters of scalar half arithmetic are
 * re-created in float when the conversions added at the cluster's edge are
 * no more than the narrowings it removes (a tie is promoted: float
 * arithmetic is never slower here).
 *
 * Old instructions are left for dead-code removal. Members are collected
 * only when they have a float form (binary operators, compares, the listed
 * intrinsics, narrowings), and a cluster is promoted only when every operand
 * outside it is an instruction, argument, undef or floating-point constant,
 * so that every operand has a float counterpart. */
#include <llvm/IR/Constants.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/IntrinsicInst.h>
#include <llvm/IR/Module.h>

#include "compiler/backend/passes/src/zuno_backend_passes_priv.h"
#include "compiler/backend/passes/zuno_backend_ir_helpers.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"

using namespace llvm;

char ZunoPromotePrecision::ID = 0;

namespace {

bool zunop_is_varying_load(unsigned ID)
{
    return ID == KestrinIntrinsic::kestrin_ld_var_auto_t || ID == KestrinIntrinsic::kestrin_ld_var_center_auto_t ||
           ID == KestrinIntrinsic::kestrin_ld_var_center_t || ID == KestrinIntrinsic::kestrin_ld_var_t;
}

bool zunop_is_rounding_narrow(unsigned ID)
{
    return ID == KestrinIntrinsic::kestrin_fptrunc_down || ID == KestrinIntrinsic::kestrin_fptrunc_te ||
           ID == KestrinIntrinsic::kestrin_fptrunc_tz || ID == KestrinIntrinsic::kestrin_fptrunc_up;
}

/* fptrunc (or a rounding fptrunc call) from scalar float to scalar half. */
bool zunop_is_narrowing(const Instruction *I)
{
    if (!isa<FPTruncInst>(I) && !zunop_is_rounding_narrow(kestrinGetCalledAnyIntrinsic(I)))
        return false;
    return I->getType()->isHalfTy() && I->getOperand(0)->getType()->isFloatTy();
}

bool zunop_in_set_a(const Instruction *I)
{
    switch (I->getOpcode()) {
    case Instruction::FAdd:
    case Instruction::FSub:
    case Instruction::FMul:
        return true;
    default:
        break;
    }
    switch (kestrinGetCalledAnyIntrinsic(I)) {
    case Intrinsic::ceil:
    case Intrinsic::floor:
    case Intrinsic::round:
    case Intrinsic::trunc:
    case KestrinIntrinsic::kestrin_fround_even:
        return true;
    default:
        return false;
    }
}

/* Cluster kinds that have a float form: set A, fdiv, fcmp, the two GPU
 * min/max calls (each re-created on float), and narrowings (mapped to
 * their float operand). An fptrunc that is no narrowing has no float form
 * and stays out. */
bool zunop_collectable(const Instruction *I)
{
    if (zunop_is_narrowing(I))
        return true;
    if (I->getType()->isVectorTy())
        return false;
    if (isa<FCmpInst>(I))
        return I->getOperand(0)->getType()->isHalfTy();
    if (!I->getType()->isHalfTy())
        return false;
    if (zunop_in_set_a(I) || I->getOpcode() == Instruction::FDiv)
        return true;
    const unsigned ID = kestrinGetCalledAnyIntrinsic(I);
    return ID == KestrinIntrinsic::kestrin_fmax || ID == KestrinIntrinsic::kestrin_fmin;
}

bool zunop_float_accepting(const User *U, const Use &Use)
{
    if (const auto *I = dyn_cast<Instruction>(U); I && zunop_in_set_a(I))
        return true;
    switch (kestrinGetCalledAnyIntrinsic(U)) {
    case Intrinsic::fma:
    case KestrinIntrinsic::kestrin_fma_round_down:
    case KestrinIntrinsic::kestrin_fma_round_ne:
    case KestrinIntrinsic::kestrin_fma_round_tz:
    case KestrinIntrinsic::kestrin_fma_round_up:
        return Use.getOperandNo() != 2;
    default:
        return false;
    }
}

/* The operands a member computes with: a call's arguments, every operand
 * of anything else. */
iterator_range<const Use *> zunop_value_operands(const Instruction *I)
{
    if (const auto *Call = dyn_cast<CallInst>(I))
        return make_range(Call->arg_begin(), Call->arg_end());
    return make_range(I->op_begin(), I->op_end());
}

struct zunop_use_flags {
    bool DirectHalf = false, PromotableFloat = false, OtherFloat = false;
};

/* The varying load and element a value is, through extracts, shuffles and
 * extensions; null when it is not one. */
CallInst *zunop_source_walk(Value *V, int64_t &Lane)
{
    bool Known = false;
    for (;;) {
        if (auto *E = dyn_cast<ExtractElementInst>(V)) {
            auto *Index = dyn_cast<ConstantInt>(E->getIndexOperand());
            if (!Index)
                return nullptr;
            Lane = int32_t(Index->getSExtValue());
            Known = true;
            V = E->getVectorOperand();
        } else if (auto *S = dyn_cast<ShuffleVectorInst>(V)) {
            if (!Known || Lane < 0 || uint64_t(Lane) >= S->getShuffleMask().size())
                return nullptr;
            const int Source = S->getMaskValue(unsigned(Lane));
            if (Source < 0)
                return nullptr;
            const int Count = int(cast<FixedVectorType>(S->getOperand(0)->getType())->getNumElements());
            V = Source < Count ? S->getOperand(0) : S->getOperand(1);
            Lane = Source < Count ? Source : Source - Count;
        } else if (auto *X = dyn_cast<FPExtInst>(V)) {
            V = X->getOperand(0);
        } else if (zunop_is_varying_load(kestrinGetCalledAnyIntrinsic(V))) {
            if (!Known)
                Lane = -1;
            return cast<CallInst>(V);
        } else {
            return nullptr;
        }
    }
}

/* Adds the flags of every use of `Root`, looking through conversions and
 * element moves. A worklist with a visited set: the flags only accumulate,
 * so the order does not matter, and shared users are classified once. */
void zunop_classify(Value *Root, zunop_use_flags &Flags)
{
    SmallVector<Value *, 8> Work{ Root };
    SmallPtrSet<Value *, 8> Seen{ Root };
    auto follow = [&](Value *V) {
        if (Seen.insert(V).second)
            Work.push_back(V);
    };
    while (!Work.empty()) {
        Value *V = Work.pop_back_val();
        for (Use &U : V->uses()) {
            auto *User = cast<Instruction>(U.getUser());
            const unsigned ID = kestrinGetCalledAnyIntrinsic(User);
            if (zunop_is_rounding_narrow(ID) || isa<FPTruncInst>(User) || isa<FPExtInst>(User) ||
                isa<ExtractElementInst>(User) || isa<InsertElementInst>(User) || isa<ShuffleVectorInst>(User)) {
                follow(User);
                continue;
            }
            if (ID == KestrinIntrinsic::kestrin_texture || ID == KestrinIntrinsic::kestrin_texture_conv) {
                auto *T = cast<CallInst>(User);
                int64_t LaneS = -1, LaneT = -1;
                CallInst *S = kestrinIsSimpleTextureCall(T) ? zunop_source_walk(T->getArgOperand(0), LaneS) : nullptr;
                CallInst *Tt = S ? zunop_source_walk(T->getArgOperand(1), LaneT) : nullptr;
                if (!(S && S == Tt && LaneS == 0 && LaneT == 1))
                    Flags.OtherFloat = true;
                continue;
            }
            if (V->getType()->getScalarType()->isFloatTy()) {
                if (zunop_float_accepting(User, U))
                    Flags.PromotableFloat = true;
                else
                    Flags.OtherFloat = true;
            } else {
                Flags.DirectHalf = true;
            }
        }
    }
}

/* Whether `V` has a float counterpart as an operand of a re-created
 * member. */
bool zunop_promotable_operand(const Value *V)
{
    return isa<Instruction>(V) || isa<Argument>(V) || isa<UndefValue>(V) || isa<ConstantFP>(V);
}

} // namespace

bool ZunoPromotePrecision::promoteVaryingLoad(CallInst *L)
{
    zunop_use_flags Flags;
    zunop_classify(L, Flags);
    auto *Word = dyn_cast<ConstantInt>(L->getArgOperand(0));
    if (!Word)
        return false;
    const uint64_t W = Word->getValue().getLimitedValue(UINT64_MAX);
    const uint16_t Mode = uint16_t(W), Index = uint16_t(W >> 16);
    if (Flags.DirectHalf || !(Flags.OtherFloat || (!Flags.PromotableFloat && Mode == 0 && Index == 0)))
        return false;
    IRBuilder<> B(L);
    Type *Float = B.getFloatTy();
    if (auto *V = dyn_cast<FixedVectorType>(L->getType()))
        Float = FixedVectorType::get(Float, V->getNumElements());
    Module &M = *L->getModule();
    const unsigned N = L->arg_size();
    CallInst *New = Mode != 0
                        ? (N >= 3 ? kestrinCreateLdVarT(B, M, Float, Mode, Index, L->getArgOperand(N - 2),
                                                        L->getArgOperand(N - 1), "")
                                  : nullptr)
                        : kestrinCreateLdVarCenterT(B, M, Float, Index, L->getArgOperand(N - 1), "");
    if (!New)
        return false; /* operands the plain load cannot take */
    L->replaceAllUsesWith(B.CreateFPTrunc(New, L->getType()));
    return true;
}

void ZunoPromotePrecision::collect(Instruction *Seed)
{
    SmallVector<Instruction *, 8> Work{ Seed };
    while (!Work.empty()) {
        Instruction *I = Work.pop_back_val();
        if (!zunop_collectable(I))
            continue;
        bool ConstantExpression = false;
        for (const Use &Op : zunop_value_operands(I))
            ConstantExpression |= isa<ConstantExpr>(Op.get());
        if (ConstantExpression || !Cluster.insert(I))
            continue;
        if (!zunop_is_narrowing(I))
            for (const Use &Op : zunop_value_operands(I))
                if (auto *OpI = dyn_cast<Instruction>(Op.get()))
                    Work.push_back(OpI);
        if (I->getType()->isHalfTy())
            for (User *U : I->users())
                Work.push_back(cast<Instruction>(U));
    }
}

bool ZunoPromotePrecision::clusterPays() const
{
    long Added = 0, Removed = 0;
    for (Instruction *M : Cluster) {
        if (zunop_is_narrowing(M)) {
            ++Removed;
            continue;
        }
        for (const Use &Op : zunop_value_operands(M))
            if (!zunop_promotable_operand(Op.get()))
                return false;
        if (!M->getType()->isHalfTy())
            continue;
        for (Use &U : M->uses()) {
            auto *User = cast<Instruction>(U.getUser());
            if (isa<ExtractElementInst>(User) || isa<InsertElementInst>(User) || isa<ShuffleVectorInst>(User)) {
                zunop_use_flags Flags;
                zunop_classify(User, Flags);
                if (Flags.OtherFloat && !Flags.DirectHalf)
                    continue;
            }
            if (!Cluster.count(User))
                ++Added;
        }
    }
    return Added - Removed <= 0;
}

Value *ZunoPromotePrecision::promotedOperand(IRBuilderBase &B, Value *V, Instruction *M)
{
    Type *Float = B.getFloatTy();
    if (isa<Instruction>(V))
        return Map.lookup(V);
    if (isa<Argument>(V)) {
        if (V->getType()->isFloatTy())
            return V;
        auto *Ext = cast<Instruction>(B.CreateFPExt(V, Float));
        if (isa<FPMathOperator>(M))
            Ext->setFastMathFlags(M->getFastMathFlags());
        return Ext;
    }
    if (isa<UndefValue>(V))
        return UndefValue::get(Float);
    APFloat Value = cast<ConstantFP>(V)->getValueAPF();
    bool Lost = false;
    Value.convert(APFloat::IEEEsingle(), APFloat::rmNearestTiesToEven, &Lost);
    return ConstantFP::get(B.getContext(), Value);
}

void ZunoPromotePrecision::recreate(Instruction *M)
{
    IRBuilder<> B(M);
    SmallVector<Value *, 4> Ops;
    for (const Use &Op : zunop_value_operands(M))
        Ops.push_back(promotedOperand(B, Op.get(), M));
    Value *N;
    if (auto *Call = dyn_cast<CallInst>(M)) {
        const unsigned ID = kestrinGetCalledAnyIntrinsic(Call);
        Function *Decl = kestrinIsIntrinsicID(ID)
                             ? kestrinGetIntrinsicDeclaration(M->getModule(), ID, { B.getFloatTy() })
                             : Intrinsic::getDeclaration(M->getModule(), Intrinsic::ID(ID), { B.getFloatTy() });
        Ops.resize(Decl->getFunctionType()->getNumParams());
        N = B.CreateCall(Decl, Ops);
    } else if (auto *Cmp = dyn_cast<CmpInst>(M)) {
        N = B.CreateCmp(Cmp->getPredicate(), Ops[0], Ops[1]);
    } else {
        N = B.CreateBinOp(Instruction::BinaryOps(M->getOpcode()), Ops[0], Ops[1]);
    }
    if (auto *NI = dyn_cast<Instruction>(N); NI && isa<FPMathOperator>(NI) && isa<FPMathOperator>(M))
        NI->setFastMathFlags(M->getFastMathFlags());
    Map[M] = N;
    SmallVector<User *, 4> Users(M->users());
    for (User *U : Users) {
        auto *UI = cast<Instruction>(U);
        if (UI->getType()->isFloatTy() || (Promotion.count(UI) && !isa<PHINode>(UI)))
            continue;
        Value *Narrow = N;
        if (!isa<CmpInst>(M)) {
            Narrow = B.CreateFPTrunc(N, M->getType());
            if (auto *NarrowI = dyn_cast<Instruction>(Narrow); NarrowI && isa<FPMathOperator>(M))
                NarrowI->setFastMathFlags(M->getFastMathFlags());
        }
        UI->replaceUsesOfWith(M, Narrow);
    }
}

bool ZunoPromotePrecision::promote()
{
    for (Instruction *M : Promotion)
        if (zunop_is_narrowing(M))
            Map[M] = M->getOperand(0);
    SmallVector<Instruction *, 8> Inputs;
    for (Instruction *M : Promotion) {
        if (zunop_is_narrowing(M))
            continue;
        for (const Use &Op : zunop_value_operands(M)) {
            auto *O = dyn_cast<Instruction>(Op.get());
            if (!O || Promotion.count(O) || Map.count(O))
                continue;
            Value *Float = O;
            if (!O->getType()->isFloatTy()) {
                Instruction *At = isa<PHINode>(O) ? &*O->getParent()->getFirstInsertionPt() : O->getNextNode();
                IRBuilder<> B(At);
                auto *Ext = cast<Instruction>(B.CreateFPExt(O, B.getFloatTy()));
                if (isa<FPMathOperator>(O))
                    Ext->setFastMathFlags(O->getFastMathFlags());
                Float = Ext;
            }
            Map[O] = Float;
            Inputs.push_back(O);
        }
    }
    /* Members in an order where every member's operands come first: the
     * members hold no PHI, so their operand graph has no cycle. */
    SmallVector<Instruction *, 16> Order;
    SmallPtrSet<Instruction *, 16> Placed;
    for (Instruction *Root : Promotion) {
        if (Map.count(Root) || Placed.count(Root))
            continue;
        SmallVector<std::pair<Instruction *, bool>, 16> Stack{ { Root, false } };
        while (!Stack.empty()) {
            auto [I, Expanded] = Stack.pop_back_val();
            if (Expanded) {
                Order.push_back(I);
                continue;
            }
            if (!Placed.insert(I).second)
                continue;
            Stack.push_back({ I, true });
            for (const Use &Op : zunop_value_operands(I))
                if (auto *OpI = dyn_cast<Instruction>(Op.get()))
                    if (Promotion.count(OpI) && !Map.count(OpI) && !Placed.count(OpI))
                        Stack.push_back({ OpI, false });
        }
    }
    for (Instruction *O : Inputs)
        Promotion.insert(O);
    for (Instruction *M : Order)
        recreate(M);
    return !Order.empty();
}

bool ZunoPromotePrecision::runOnFunction(Function &F)
{
    Map.clear();
    Promotion.clear();
    Seeds.clear();
    bool Changed = false;
    for (BasicBlock &BB : F)
        for (Instruction &I : BB) {
            if (zunop_is_varying_load(kestrinGetCalledAnyIntrinsic(&I)) && I.getType()->getScalarType()->isHalfTy()) {
                Changed |= promoteVaryingLoad(cast<CallInst>(&I));
                continue;
            }
            if (I.getType()->isVectorTy())
                continue;
            if ((zunop_is_narrowing(&I) && I.hasOneUse()) || (I.getType()->isHalfTy() && zunop_in_set_a(&I)))
                Seeds.push_back(&I);
        }
    /* A seed that was part of an earlier cluster would rebuild that same
     * cluster to the same verdict. */
    SmallPtrSet<Instruction *, 8> Judged;
    for (Instruction *Seed : Seeds) {
        if (Judged.count(Seed))
            continue;
        Cluster.clear();
        collect(Seed);
        for (Instruction *M : Cluster)
            Judged.insert(M);
        if (clusterPays())
            for (Instruction *M : Cluster)
                Promotion.insert(M);
    }
    if (!Promotion.empty())
        Changed |= promote();
    Map.clear();
    Promotion.clear();
    Cluster.clear();
    Seeds.clear();
    return Changed;
}
