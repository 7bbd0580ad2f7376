/* Two block passes on vectors of narrow elements.
 *
 * ZunoVectorTransform: memory accesses of <6 x i16>, <12 x i8>, <6 x i8>
 * and <6 x half> become accesses of three elements two or four times wider
 * (<3 x i32>, <3 x i32>, <3 x i16>, <3 x float>), which the three-element
 * legalisation and selection handle; the value is reinterpreted with a
 * bitcast.
 *
 * ZunoVectElemConstProp: an extract of an element narrower than 32 bits at
 * a constant lane becomes the scalar that lane holds, when it can be worked
 * out from constants, inserts, shuffles, element-wise arithmetic, compares
 * and element-wise intrinsic calls; the scalar operations it needs are made
 * before the vector operations they stand for.
 *
 * The lane search is iterative and remembers every (value, lane) of the
 * block: it first decides, without changing anything, whether the lane can
 * be worked out, and only then makes the scalar operations, once per
 * (value, lane), so shared sub-graphs cost once and an abandoned search
 * leaves nothing behind. */
#include <llvm/IR/Constants.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Intrinsics.h>
#include <llvm/IR/Module.h>

#include "compiler/backend/passes/src/zuno_backend_passes_priv.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"

using namespace llvm;
using namespace KestrinIntrinsic;

char ZunoVectorTransform::ID = 0;
char ZunoVectElemConstProp::ID = 0;

/* ---- ZunoVectorTransform -------------------------------------------------- */

namespace {

/* The wider element of the replacement access; null for other types. */
Type *zunop_widened_element(Type *T)
{
    auto *V = dyn_cast<FixedVectorType>(T);
    if (!V)
        return nullptr;
    Type *E = V->getElementType();
    LLVMContext &Ctx = T->getContext();
    switch (V->getNumElements()) {
    case 6:
        if (E->isIntegerTy(16))
            return Type::getInt32Ty(Ctx);
        if (E->isIntegerTy(8))
            return Type::getInt16Ty(Ctx);
        if (E->isHalfTy())
            return Type::getFloatTy(Ctx);
        return nullptr;
    case 12:
        return E->isIntegerTy(8) ? Type::getInt32Ty(Ctx) : nullptr;
    default:
        return nullptr;
    }
}

Value *zunop_pointer_to(IRBuilderBase &B, Value *Pointer, Type *To)
{
    const unsigned AS = cast<PointerType>(Pointer->getType())->getAddressSpace();
    return B.CreateBitCast(Pointer, PointerType::get(To, AS));
}

} // namespace

bool ZunoVectorTransform::runOnBasicBlock(BasicBlock &BB)
{
    using Entry = std::pair<Type *, Instruction *>;
    SmallVector<Entry, 4> Loads, Stores, Uniforms;
    for (Instruction &I : BB) {
        if (auto *L = dyn_cast<LoadInst>(&I)) {
            if (Type *E = zunop_widened_element(L->getType()))
                Loads.push_back({ E, L });
        } else if (auto *S = dyn_cast<StoreInst>(&I)) {
            if (Type *E = zunop_widened_element(S->getValueOperand()->getType()))
                Stores.push_back({ E, S });
        } else if (isa<CallInst>(I)) {
            /* The type first: it rules out nearly every call cheaply. */
            if (Type *E = zunop_widened_element(I.getType())) {
                const unsigned ID = kestrinGetCalledIntrinsic(&I);
                if (ID == kestrin_ld_uniform || ID == kestrin_ld_uniform_fau)
                    Uniforms.push_back({ E, &I });
            }
        }
    }

    for (const Entry &En : Loads) {
        auto *L = cast<LoadInst>(En.second);
        Type *R = FixedVectorType::get(En.first, 3);
        IRBuilder<> B(L);
        LoadInst *New = B.CreateAlignedLoad(R, zunop_pointer_to(B, L->getPointerOperand(), R), L->getAlign(),
                                            L->isVolatile());
        L->replaceAllUsesWith(B.CreateBitCast(New, L->getType()));
        L->eraseFromParent();
    }
    for (const Entry &En : Uniforms) {
        auto *Call = cast<CallInst>(En.second);
        const unsigned ID = kestrinGetCalledIntrinsic(Call);
        Type *R = FixedVectorType::get(En.first, 3);
        Function *Callee = kestrinGetIntrinsicDeclaration(BB.getModule(), ID, { R });
        if (!Callee)
            continue;
        const unsigned Count = ID == kestrin_ld_uniform ? 3 : 4;
        SmallVector<Value *, 4> Args(Call->arg_begin(), Call->arg_begin() + Count);
        IRBuilder<> B(Call);
        Value *New = B.CreateCall(Callee, Args);
        Call->replaceAllUsesWith(B.CreateBitCast(New, Call->getType()));
        Call->eraseFromParent();
    }
    for (const Entry &En : Stores) {
        auto *S = cast<StoreInst>(En.second);
        Type *R = FixedVectorType::get(En.first, 3);
        IRBuilder<> B(S);
        Value *Pointer = zunop_pointer_to(B, S->getPointerOperand(), R);
        B.CreateAlignedStore(B.CreateBitCast(S->getValueOperand(), R), Pointer, S->getAlign(), S->isVolatile());
        S->eraseFromParent();
    }
    return !Loads.empty() || !Stores.empty() || !Uniforms.empty();
}

FunctionPass *llvm::createZunoVectorTransformPass()
{
    return new ZunoVectorTransform();
}

/* ---- ZunoVectElemConstProp ------------------------------------------------- */

namespace {

/* How a scalar intrinsic is declared from the vector call's type. */
enum class zunop_form : uint8_t {
    OneType,       /* the first parameter's scalar type */
    ResultOperand, /* the result's scalar type, then the first parameter's */
    PerArgument,   /* the first parameter's scalar type once per argument */
    PerLane,       /* argument number `lane`, to the non-private intrinsic */
};

struct zunop_scalar_intrinsic {
    unsigned ID;    /* the vector call's intrinsic */
    unsigned Scalar; /* the intrinsic of the scalar call */
    zunop_form Form;
};

#define ZUNOP_LLVM(n) { Intrinsic::n, Intrinsic::n, zunop_form::OneType },
#define ZUNOP_ONE(n) { kestrin_##n, kestrin_##n, zunop_form::OneType },
#define ZUNOP_RO(n) { kestrin_##n, kestrin_##n, zunop_form::ResultOperand },
#define ZUNOP_PER(n) { kestrin_##n, kestrin_##n, zunop_form::PerArgument },
#define ZUNOP_LANE(n) { kestrin_private_##n, kestrin_##n, zunop_form::PerLane },
const zunop_scalar_intrinsic zunop_scalar_intrinsics[] = {
    ZUNOP_LLVM(ceil) ZUNOP_LLVM(copysign) ZUNOP_LLVM(fabs) ZUNOP_LLVM(floor) ZUNOP_LLVM(fma) ZUNOP_LLVM(fmuladd)
    ZUNOP_LLVM(pow) ZUNOP_LLVM(powi) ZUNOP_LLVM(round) ZUNOP_LLVM(trunc)
    ZUNOP_ONE(abs) ZUNOP_ONE(acos) ZUNOP_ONE(asin) ZUNOP_ONE(atan) ZUNOP_ONE(atan2) ZUNOP_ONE(clz) ZUNOP_ONE(clz_m1)
    ZUNOP_ONE(cos_fast) ZUNOP_ONE(exp_fast) ZUNOP_ONE(exp2) ZUNOP_ONE(expm1) ZUNOP_ONE(fma_round_down)
    ZUNOP_ONE(fma_round_ne) ZUNOP_ONE(fma_round_tz) ZUNOP_ONE(fma_round_up) ZUNOP_ONE(fmax) ZUNOP_ONE(fmax_nan)
    ZUNOP_ONE(fmin) ZUNOP_ONE(fmin_nan) ZUNOP_ONE(half_exp) ZUNOP_ONE(half_exp2) ZUNOP_ONE(half_log)
    ZUNOP_ONE(half_log2) ZUNOP_ONE(half_rsqrt) ZUNOP_ONE(half_sqrt) ZUNOP_ONE(log_fast) ZUNOP_ONE(log2_fast)
    ZUNOP_ONE(maxs) ZUNOP_ONE(maxu) ZUNOP_ONE(mins) ZUNOP_ONE(minu) ZUNOP_ONE(recip) ZUNOP_ONE(rsqrt)
    ZUNOP_ONE(sin_fast) ZUNOP_ONE(sqrt)
    ZUNOP_RO(frexpe) ZUNOP_RO(fptosi_down) ZUNOP_RO(fptosi_te) ZUNOP_RO(fptosi_tz) ZUNOP_RO(fptosi_up)
    ZUNOP_RO(fptoui_down) ZUNOP_RO(fptoui_te) ZUNOP_RO(fptoui_tz) ZUNOP_RO(fptoui_up) ZUNOP_RO(fptrunc_down)
    ZUNOP_RO(fptrunc_te) ZUNOP_RO(fptrunc_tz) ZUNOP_RO(fptrunc_up) ZUNOP_RO(sitofp_down) ZUNOP_RO(sitofp_te)
    ZUNOP_RO(sitofp_tz) ZUNOP_RO(sitofp_up) ZUNOP_RO(uitofp_down) ZUNOP_RO(uitofp_te) ZUNOP_RO(uitofp_tz)
    ZUNOP_RO(uitofp_up)
    ZUNOP_PER(clamps) ZUNOP_PER(clampu) ZUNOP_PER(fclamp) ZUNOP_PER(frexpm) ZUNOP_PER(fround_even)
    ZUNOP_LANE(fptrunc_down) ZUNOP_LANE(fptrunc_te) ZUNOP_LANE(fptrunc_tz) ZUNOP_LANE(fptrunc_up)
};
#undef ZUNOP_LLVM
#undef ZUNOP_ONE
#undef ZUNOP_RO
#undef ZUNOP_PER
#undef ZUNOP_LANE

/* The row of a call's callee; null for any other call. */
const zunop_scalar_intrinsic *zunop_scalar_row(const CallInst *Call)
{
    const Function *Callee = Call->getCalledFunction();
    if (!Callee || !Callee->isIntrinsic())
        return nullptr;
    unsigned ID = Callee->getIntrinsicID();
    if (ID == Intrinsic::not_intrinsic)
        ID = kestrinGetIntrinsicID(Callee);
    if (!ID)
        return nullptr;
    for (const zunop_scalar_intrinsic &R : zunop_scalar_intrinsics)
        if (R.ID == ID)
            return &R;
    return nullptr;
}

/* The value of lane `Lane` of a constant; null when there is none (an
 * undefined vector or a constant expression of vector type). */
Constant *zunop_constant_lane(Constant *C, unsigned Lane)
{
    Constant *E;
    if (auto *V = dyn_cast<ConstantVector>(C))
        E = Lane < V->getNumOperands() ? V->getOperand(Lane) : nullptr;
    else if (auto *D = dyn_cast<ConstantDataVector>(C))
        E = Lane < D->getNumElements() ? D->getElementAsConstant(Lane) : nullptr;
    else if (isa<ConstantAggregateZero>(C))
        E = Constant::getNullValue(cast<VectorType>(C->getType())->getElementType());
    else
        E = C;
    return E && !E->getType()->isVectorTy() ? E : nullptr;
}

/* The overload types of the scalar intrinsic of a row for the call, in
 * `Tys`; false when the intrinsic has no such overload taking arguments of
 * `ArgTypes`. */
bool zunop_scalar_overloads(LLVMContext &Ctx, const CallInst *Call, const zunop_scalar_intrinsic &Row,
                            ArrayRef<Type *> ArgTypes, SmallVectorImpl<Type *> &Tys)
{
    FunctionType *Type = Call->getFunctionType();
    if (Type->getNumParams() == 0)
        return false;
    llvm::Type *First = Type->getParamType(0)->getScalarType();
    switch (Row.Form) {
    case zunop_form::OneType:
        Tys.push_back(First);
        /* LLVM 14's powi is overloaded on its exponent too. */
        if (Row.Scalar == Intrinsic::powi && Type->getNumParams() == 2)
            Tys.push_back(Type->getParamType(1)->getScalarType());
        break;
    case zunop_form::ResultOperand:
    case zunop_form::PerLane:
        Tys.push_back(Type->getReturnType()->getScalarType());
        Tys.push_back(First);
        break;
    case zunop_form::PerArgument:
        Tys.assign(Type->getNumParams(), First);
        break;
    }
    FunctionType *Scalar = Row.Scalar < Intrinsic::num_intrinsics
                               ? Intrinsic::getType(Ctx, Intrinsic::ID(Row.Scalar), Tys)
                               : kestrinIntrinsicType(Ctx, Row.Scalar, Tys);
    if (!Scalar || Scalar->getNumParams() != ArgTypes.size())
        return false;
    for (unsigned I = 0; I < ArgTypes.size(); ++I)
        if (Scalar->getParamType(I) != ArgTypes[I])
            return false;
    return true;
}

Function *zunop_scalar_declaration(Module *M, unsigned ID, ArrayRef<Type *> Tys)
{
    if (ID < Intrinsic::num_intrinsics)
        return Intrinsic::getDeclaration(M, Intrinsic::ID(ID), Tys);
    return kestrinGetIntrinsicDeclaration(M, ID, Tys);
}

} // namespace

/* The lanes a lane depends on. `Possible` false: the lane has no value
 * whatever its operands give. */
void ZunoVectElemConstProp::children(const Key &K, SmallVectorImpl<Key> &Out, bool &Possible)
{
    Value *V = K.first;
    const unsigned Lane = K.second;
    Possible = true;
    if (Replaced.count(V))
        return;
    if (auto *C = dyn_cast<Constant>(V)) {
        Possible = zunop_constant_lane(C, Lane) != nullptr;
        return;
    }
    if (auto *Insert = dyn_cast<InsertElementInst>(V)) {
        auto *Index = dyn_cast<ConstantInt>(Insert->getOperand(2));
        if (!Index) {
            Possible = false;
        } else if (Index->getValue() == Lane) {
            Possible = isa<Constant>(Insert->getOperand(1));
        } else {
            Out.push_back({ Insert->getOperand(0), Lane });
        }
        return;
    }
    if (auto *Shuffle = dyn_cast<ShuffleVectorInst>(V)) {
        const int M = Lane < Shuffle->getShuffleMask().size() ? Shuffle->getMaskValue(Lane) : -1;
        if (M < 0)
            return; /* an undefined lane */
        const unsigned N = cast<FixedVectorType>(Shuffle->getOperand(0)->getType())->getNumElements();
        if (unsigned(M) < N)
            Out.push_back({ Shuffle->getOperand(0), unsigned(M) });
        else
            Out.push_back({ Shuffle->getOperand(1), unsigned(M) - N });
        return;
    }
    if (isa<BinaryOperator>(V) || isa<CmpInst>(V)) {
        auto *I = cast<Instruction>(V);
        Out.push_back({ I->getOperand(0), Lane });
        Out.push_back({ I->getOperand(1), Lane });
        return;
    }
    if (auto *Call = dyn_cast<CallInst>(V)) {
        const zunop_scalar_intrinsic *Row = zunop_scalar_row(Call);
        if (!Row) {
            Possible = false;
            return;
        }
        SmallVector<Type *, 4> ArgTypes;
        if (Row->Form == zunop_form::PerLane) {
            if (Lane >= Call->arg_size()) {
                Possible = false;
                return;
            }
            Value *A = Call->getArgOperand(Lane);
            Out.push_back({ A, Lane });
            ArgTypes.push_back(A->getType()->getScalarType());
        } else {
            for (Value *A : Call->args()) {
                Out.push_back({ A, Lane });
                ArgTypes.push_back(A->getType()->getScalarType());
            }
        }
        SmallVector<Type *, 3> Tys;
        if (!zunop_scalar_overloads(M->getContext(), Call, *Row, ArgTypes, Tys))
            Possible = false;
        return;
    }
    Possible = false;
}

/* Whether the lane can be worked out: a post-order walk over the lanes it
 * depends on, each decided once per block. */
bool ZunoVectElemConstProp::resolve(const Key &Root)
{
    struct Frame {
        Key K;
        SmallVector<Key, 4> Children;
        unsigned Next;
    };
    auto Known = Nodes.find(Root);
    if (Known != Nodes.end())
        return Known->second.S == State::Found;
    SmallVector<Frame, 16> Stack;
    auto Enter = [&](const Key &K) -> bool {
        Frame F{ K, {}, 0 };
        bool Possible;
        children(K, F.Children, Possible);
        if (!Possible) {
            Nodes[K] = { State::None };
            return false;
        }
        Nodes[K] = { State::Visiting };
        Stack.push_back(std::move(F));
        return true;
    };
    Enter(Root);
    while (!Stack.empty()) {
        Frame &Top = Stack.back();
        if (Top.Next < Top.Children.size()) {
            const Key Child = Top.Children[Top.Next];
            auto It = Nodes.find(Child);
            if (It == Nodes.end()) {
                Enter(Child); /* decided on the next turn, or now when impossible */
                continue;
            }
            if (It->second.S == State::Found) {
                ++Top.Next;
                continue;
            }
            /* None, or Visiting (a cycle through a PHI-free chain cannot
             * occur; treated as none all the same). */
            Nodes[Top.K].S = State::None;
            Stack.pop_back();
            continue;
        }
        Nodes[Top.K].S = State::Found;
        Stack.pop_back();
    }
    return Nodes[Root].S == State::Found;
}

/* The scalar of a found lane whose dependencies are all built. */
Value *ZunoVectElemConstProp::build(const Key &K)
{
    Value *V = K.first;
    const unsigned Lane = K.second;
    if (Replaced.count(V))
        return V;
    if (auto *C = dyn_cast<Constant>(V))
        return zunop_constant_lane(C, Lane);
    if (auto *Insert = dyn_cast<InsertElementInst>(V)) {
        if (cast<ConstantInt>(Insert->getOperand(2))->getValue() == Lane)
            return Insert->getOperand(1);
        return lane({ Insert->getOperand(0), Lane });
    }
    if (auto *Shuffle = dyn_cast<ShuffleVectorInst>(V)) {
        const int M = Shuffle->getMaskValue(Lane);
        if (M < 0)
            return UndefValue::get(cast<VectorType>(V->getType())->getElementType());
        const unsigned N = cast<FixedVectorType>(Shuffle->getOperand(0)->getType())->getNumElements();
        return unsigned(M) < N ? lane({ Shuffle->getOperand(0), unsigned(M) })
                               : lane({ Shuffle->getOperand(1), unsigned(M) - N });
    }
    auto *I = cast<Instruction>(V);
    IRBuilder<> B(I);
    if (auto *Op = dyn_cast<BinaryOperator>(I))
        return B.CreateBinOp(Op->getOpcode(), lane({ I->getOperand(0), Lane }), lane({ I->getOperand(1), Lane }));
    if (auto *Cmp = dyn_cast<CmpInst>(I)) {
        Value *X = lane({ I->getOperand(0), Lane }), *Y = lane({ I->getOperand(1), Lane });
        return CmpInst::isFPPredicate(Cmp->getPredicate()) ? B.CreateFCmp(Cmp->getPredicate(), X, Y)
                                                           : B.CreateICmp(Cmp->getPredicate(), X, Y);
    }
    auto *Call = cast<CallInst>(I);
    const zunop_scalar_intrinsic &Row = *zunop_scalar_row(Call);
    SmallVector<Value *, 4> Args;
    SmallVector<Type *, 4> ArgTypes;
    if (Row.Form == zunop_form::PerLane)
        Args.push_back(lane({ Call->getArgOperand(Lane), Lane }));
    else
        for (Value *A : Call->args())
            Args.push_back(lane({ A, Lane }));
    for (Value *A : Args)
        ArgTypes.push_back(A->getType());
    SmallVector<Type *, 3> Tys;
    zunop_scalar_overloads(M->getContext(), Call, Row, ArgTypes, Tys);
    return B.CreateCall(zunop_scalar_declaration(M, Row.Scalar, Tys), Args);
}

Value *ZunoVectElemConstProp::lane(const Key &K)
{
    return Built.lookup(K);
}

/* Builds the scalars of a found lane and of the found lanes below it, each
 * once, dependencies first. */
Value *ZunoVectElemConstProp::materialize(const Key &Root)
{
    if (Value *Done = Built.lookup(Root))
        return Done;
    struct Frame {
        Key K;
        SmallVector<Key, 4> Children;
        unsigned Next;
    };
    SmallVector<Frame, 16> Stack;
    auto Enter = [&](const Key &K) {
        Frame F{ K, {}, 0 };
        bool Possible;
        children(K, F.Children, Possible);
        Stack.push_back(std::move(F));
    };
    Enter(Root);
    while (!Stack.empty()) {
        Frame &Top = Stack.back();
        if (Top.Next < Top.Children.size()) {
            const Key Child = Top.Children[Top.Next++];
            if (!Built.count(Child))
                Enter(Child);
            continue;
        }
        const Key K = Top.K;
        Stack.pop_back();
        if (!Built.count(K))
            Built[K] = build(K);
    }
    return Built.lookup(Root);
}

bool ZunoVectElemConstProp::runOnBasicBlock(BasicBlock &BB)
{
    M = BB.getModule();
    Replaced.clear();
    Nodes.clear();
    Built.clear();
    bool Changed = false;
    for (Instruction &I : BB) {
        auto *X = dyn_cast<ExtractElementInst>(&I);
        if (!X || X->getType()->getScalarSizeInBits() >= 32)
            continue;
        auto *Index = dyn_cast<ConstantInt>(X->getIndexOperand());
        auto *VT = dyn_cast<FixedVectorType>(X->getVectorOperandType());
        if (!Index || !VT || Index->getValue().uge(VT->getNumElements()))
            continue;
        const Key Root{ X->getVectorOperand(), unsigned(Index->getZExtValue()) };
        if (!resolve(Root))
            continue;
        Value *E = materialize(Root);
        Replaced.insert(E);
        X->replaceAllUsesWith(E);
        Changed = true;
    }
    return Changed;
}

FunctionPass *llvm::createZunoVectElemConstPropPass()
{
    return new ZunoVectElemConstProp();
}
