/* ZunoLegalizeV3: LLVM's type legaliser would widen three-element vectors
 * of 8-, 16- and 32-bit elements to four, reading and writing one element
 * too many. Before it runs, loads and stores of such vectors become a
 * two-element access and a one-element access at the next address (found
 * through llvm.kestrin.private.addV3combine, which selection folds into the
 * address), and the GPU calls that take or give them move to four-element
 * forms or to the dedicated three-element intrinsics
 * (llvm.kestrin.private.*V3). Arithmetic and shuffles on such vectors stay:
 * the legaliser handles them correctly.
 *
 * The work lists are filled first and rewritten afterwards, calls first,
 * so that a rewrite never meets an instruction another one erased. */
#include <llvm/IR/Constants.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Intrinsics.h>
#include <llvm/IR/Module.h>

#include "compiler/backend/passes/src/zuno_backend_passes_priv.h"
#include "compiler/backend/passes/zuno_backend_ir_helpers.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"

using namespace llvm;
using namespace KestrinIntrinsic;

char ZunoLegalizeV3::ID = 0;

namespace {

/* Which entries of the type list a new callee is overloaded on. */
enum class zunop_overloads : uint8_t {
    First,            /* T[0] */
    FirstThirdFourth, /* T[0], T[2], T[3] */
    FirstSecond,      /* T[0], T[1] */
};

struct zunop_remap {
    unsigned From, To;
    zunop_overloads Overloads;
};

#define ZUNOP_SAME(n) { kestrin_##n, kestrin_##n, zunop_overloads::First },
#define ZUNOP_V3(n) { kestrin_##n, kestrin_private_##n##V3, zunop_overloads::First },
const zunop_remap zunop_remaps[] = {
    ZUNOP_SAME(abs) ZUNOP_SAME(abs_diffs) ZUNOP_SAME(abs_diffu) ZUNOP_SAME(add_sats) ZUNOP_SAME(add_satu)
    ZUNOP_SAME(bitselect) ZUNOP_SAME(cbrt) ZUNOP_SAME(clper) ZUNOP_SAME(clz) ZUNOP_SAME(clz_m1)
    ZUNOP_SAME(delta_x_coarse) ZUNOP_SAME(delta_x_fine) ZUNOP_SAME(delta_y_coarse) ZUNOP_SAME(delta_y_fine)
    ZUNOP_SAME(fma_round_down) ZUNOP_SAME(fma_round_ne) ZUNOP_SAME(fma_round_tz) ZUNOP_SAME(fma_round_up)
    ZUNOP_SAME(fmax) ZUNOP_SAME(fmax_nan) ZUNOP_SAME(fmin) ZUNOP_SAME(fmin_nan) ZUNOP_SAME(frexpm)
    ZUNOP_SAME(fround_even) ZUNOP_SAME(hadds) ZUNOP_SAME(haddu) ZUNOP_SAME(log) ZUNOP_SAME(logb) ZUNOP_SAME(maxs)
    ZUNOP_SAME(maxu) ZUNOP_SAME(mins) ZUNOP_SAME(minu) ZUNOP_SAME(rhadds) ZUNOP_SAME(rhaddu) ZUNOP_SAME(sub_sats)
    ZUNOP_SAME(sub_satu)
    { kestrin_clamps, kestrin_clamps, zunop_overloads::FirstThirdFourth },
    { kestrin_clampu, kestrin_clampu, zunop_overloads::FirstThirdFourth },
    { kestrin_fast_length, kestrin_private_fast_lengthV3, zunop_overloads::FirstSecond },
    { kestrin_length, kestrin_private_lengthV3, zunop_overloads::FirstSecond },
    ZUNOP_V3(cubemap) ZUNOP_V3(fast_normalize) ZUNOP_V3(normalize)
    ZUNOP_V3(ld_attr) ZUNOP_V3(ld_attr_auto) ZUNOP_V3(ld_attr_tex) ZUNOP_V3(ld_attr_tex_conv)
    ZUNOP_V3(ld_itile_stencil) ZUNOP_V3(ld_tile) ZUNOP_V3(ld_tile_depth) ZUNOP_V3(ld_uattr) ZUNOP_V3(ld_uattr_tex)
    ZUNOP_V3(ld_uattr_tex_conv) ZUNOP_V3(ld_uniform) ZUNOP_V3(ld_uniform_fau)
    ZUNOP_V3(ld_var_auto_t) ZUNOP_V3(ld_var_center_auto_t) ZUNOP_V3(ld_var_center_t) ZUNOP_V3(ld_var_flat)
    ZUNOP_V3(ld_var_flat_auto) ZUNOP_V3(ld_var_t) ZUNOP_V3(ld_var_uflat)
    ZUNOP_V3(lea_attr_auto)
    ZUNOP_V3(lea_attr_f16) ZUNOP_V3(lea_attr_f32) ZUNOP_V3(lea_attr_f64)
    ZUNOP_V3(lea_attr_tex_f16) ZUNOP_V3(lea_attr_tex_f32) ZUNOP_V3(lea_attr_tex_f64)
    ZUNOP_V3(lea_attr_tex_conv_f16) ZUNOP_V3(lea_attr_tex_conv_f32) ZUNOP_V3(lea_attr_tex_conv_f64)
    ZUNOP_V3(lea_sattr_i16) ZUNOP_V3(lea_sattr_i32) ZUNOP_V3(lea_sattr_i64)
    ZUNOP_V3(lea_sattr_tex_i16) ZUNOP_V3(lea_sattr_tex_i32) ZUNOP_V3(lea_sattr_tex_i64)
    ZUNOP_V3(lea_sattr_tex_conv_i16) ZUNOP_V3(lea_sattr_tex_conv_i32) ZUNOP_V3(lea_sattr_tex_conv_i64)
    ZUNOP_V3(lea_uattr_i16) ZUNOP_V3(lea_uattr_i32)
    ZUNOP_V3(lea_uattr_tex_i16) ZUNOP_V3(lea_uattr_tex_i32)
    ZUNOP_V3(lea_uattr_tex_conv_i16) ZUNOP_V3(lea_uattr_tex_conv_i32)
    ZUNOP_V3(st_tile)
};
#undef ZUNOP_SAME
#undef ZUNOP_V3

const zunop_remap *zunop_find_remap(unsigned ID)
{
    for (const zunop_remap &R : zunop_remaps)
        if (R.From == ID)
            return &R;
    return nullptr;
}

/* `V` as a value of type `To`: itself, or a bitcast of the same size; null
 * when the sizes differ. */
Value *zunop_as(IRBuilderBase &B, Value *V, Type *To)
{
    if (V->getType() == To)
        return V;
    if (!CastInst::isBitCastable(V->getType(), To))
        return nullptr;
    return B.CreateBitCast(V, To);
}

} // namespace

Type *ZunoLegalizeV3::widenedType(Type *T) const
{
    auto *V = dyn_cast<FixedVectorType>(T);
    if (!V || V->getNumElements() != 3)
        return nullptr;
    Type *E = V->getElementType();
    switch (E->getScalarSizeInBits()) {
    case 8:
        return V4I8;
    case 16:
        return E->isHalfTy() ? V4F16 : V4I16;
    case 32:
        return E->isFloatTy() ? V4F32 : V4I32;
    default:
        return nullptr;
    }
}

Function *ZunoLegalizeV3::remappedCallee(CallInst *Call, ArrayRef<Type *> T, bool &IsStore)
{
    IsStore = false;
    const Function *Callee = Call->getCalledFunction();
    if (!Callee)
        return nullptr;
    switch (Callee->getIntrinsicID()) {
    case Intrinsic::fabs:
    case Intrinsic::floor:
    case Intrinsic::fmuladd:
        return Intrinsic::getDeclaration(M, Callee->getIntrinsicID(), { T[0] });
    default:
        break;
    }
    const unsigned ID = kestrinGetIntrinsicID(Callee);
    switch (ID) {
    case kestrin_ld_cvt:
    case kestrin_ld_ucvt: {
        const bool Wide = widenedType(Call->getType()) != nullptr;
        const unsigned To = ID == kestrin_ld_cvt ? (Wide ? kestrin_private_ld_cvtV3V3 : kestrin_private_ld_cvtV3)
                                                 : (Wide ? kestrin_private_ld_ucvtV3V3 : kestrin_private_ld_ucvtV3);
        return kestrinGetIntrinsicDeclaration(M, To, { T[0] });
    }
    case kestrin_st_cvt:
    case kestrin_st_ucvt: {
        IsStore = true;
        const bool Wide = widenedType(Call->getArgOperand(0)->getType()) != nullptr;
        const unsigned To = ID == kestrin_st_cvt ? (Wide ? kestrin_private_st_cvtV3V3 : kestrin_private_st_cvtV3)
                                                 : (Wide ? kestrin_private_st_ucvtV3V3 : kestrin_private_st_ucvtV3);
        return kestrinGetIntrinsicDeclaration(M, To, { T[0] });
    }
    default:
        break;
    }
    const zunop_remap *R = ID ? zunop_find_remap(ID) : nullptr;
    if (!R)
        return nullptr;
    switch (R->Overloads) {
    case zunop_overloads::First:
        return kestrinGetIntrinsicDeclaration(M, R->To, { T[0] });
    case zunop_overloads::FirstSecond:
        return T.size() > 1 ? kestrinGetIntrinsicDeclaration(M, R->To, { T[0], T[1] }) : nullptr;
    case zunop_overloads::FirstThirdFourth:
        return T.size() > 3 ? kestrinGetIntrinsicDeclaration(M, R->To, { T[0], T[2], T[3] }) : nullptr;
    }
    return nullptr;
}

void ZunoLegalizeV3::classify(Instruction &I)
{
    SmallVector<Type *, 8> T;
    bool Widened = false;
    auto Add = [&](Type *Ty) {
        Type *W = widenedType(Ty);
        Widened |= W != nullptr;
        T.push_back(W ? W : Ty);
    };
    if (!I.getType()->isVoidTy())
        Add(I.getType());
    for (const Use &Op : I.operands())
        Add(Op->getType());
    if (!Widened)
        return;
    if (isa<LoadInst>(I)) {
        V3Loads.push_back(&I);
    } else if (isa<StoreInst>(I)) {
        V3Stores.push_back(&I);
    } else if (auto *Call = dyn_cast<CallInst>(&I)) {
        bool IsStore;
        if (Function *Callee = remappedCallee(Call, T, IsStore))
            (IsStore ? StoreCallPairs : CallPairs).push_back({ Call, Callee });
    }
}

/* The call of `Callee` standing for `Call`: arguments of three elements
 * widened with an undefined fourth lane, a result of three elements
 * narrowed back. A call whose types the new callee cannot take (an
 * intrinsic declared with other parameters) is left as it is. */
void ZunoLegalizeV3::rewriteCall(CallInst *Call, Function *Callee, bool IsStore)
{
    /* Checked on types first, so that a call left alone leaves nothing
     * behind. */
    FunctionType *Type = Callee->getFunctionType();
    if (Type->getNumParams() != Call->arg_size())
        return;
    for (unsigned I = 0; I < Call->arg_size(); ++I) {
        llvm::Type *A = Call->getArgOperand(I)->getType();
        if (llvm::Type *W = widenedType(A))
            A = W;
        const bool Cast = I == 0 && IsStore && CastInst::isBitCastable(A, Type->getParamType(0));
        if (A != Type->getParamType(I) && !Cast)
            return;
    }
    llvm::Type *Result = Call->getType();
    const bool Narrow = widenedType(Result) != nullptr;
    if (Narrow) {
        auto *Got = dyn_cast<FixedVectorType>(Type->getReturnType());
        if (!Got || Got->getNumElements() != 4 ||
            !CastInst::isBitCastable(FixedVectorType::get(Got->getElementType(), 3), Result))
            return;
    } else if (Type->getReturnType() != Result) {
        return;
    }

    IRBuilder<> B(Call);
    SmallVector<Value *, 6> Args;
    for (unsigned I = 0; I < Call->arg_size(); ++I) {
        Value *A = Call->getArgOperand(I);
        if (widenedType(A->getType()))
            A = B.CreateShuffleVector(A, UndefValue::get(A->getType()), WidenMask);
        if (I == 0 && IsStore)
            A = zunop_as(B, A, Type->getParamType(0));
        Args.push_back(A);
    }
    CallInst *New = B.CreateCall(Type, Callee, Args);
    kestrinCopyAAMetadata(New, Call);
    Value *Replacement = New;
    if (Narrow)
        Replacement = zunop_as(B, B.CreateShuffleVector(New, UndefValue::get(New->getType()), ShrinkMask), Result);
    if (!Result->isVoidTy())
        Call->replaceAllUsesWith(Replacement);
    Call->eraseFromParent();
}

/* The address `PairBytes` past the two-element access at `Pair`, as a
 * pointer to one element: through llvm.kestrin.private.addV3combine on
 * integers of the space's pointer width. */
Value *ZunoLegalizeV3::nextElementAddress(IRBuilderBase &B, Value *Pair, unsigned AddressSpace, Type *Element,
                                          uint64_t PairBytes)
{
    IntegerType *Int = DL->getPointerSize(AddressSpace) == 4 ? B.getInt32Ty() : B.getInt64Ty();
    Function *Combine = combineFor(AddressSpace);
    Value *Address = B.CreateCall(Combine, { B.CreatePtrToInt(Pair, Int), ConstantInt::get(Int, PairBytes) });
    return B.CreateIntToPtr(Address, PointerType::get(Element, AddressSpace));
}

/* The address intrinsic on integers of the space's pointer width; null
 * when the module holds another function under its name. */
Function *ZunoLegalizeV3::combineFor(unsigned AddressSpace)
{
    Type *Int = DL->getPointerSize(AddressSpace) == 4 ? I32 : Type::getInt64Ty(M->getContext());
    return kestrinGetIntrinsicDeclaration(M, kestrin_private_addV3combine, { Int });
}

void ZunoLegalizeV3::splitLoad(LoadInst *L)
{
    if (!combineFor(L->getPointerAddressSpace()))
        return;
    auto *VT = cast<FixedVectorType>(L->getType());
    Type *E = VT->getElementType();
    auto *PairType = FixedVectorType::get(E, 2);
    const unsigned AS = L->getPointerAddressSpace();
    const uint64_t PairBytes = PairType->getPrimitiveSizeInBits().getFixedSize() / 8;

    IRBuilder<> B(L);
    Value *P2 = B.CreatePointerCast(L->getPointerOperand(), PointerType::get(PairType, AS));
    LoadInst *Base = B.CreateAlignedLoad(PairType, P2, L->getAlign(), L->isVolatile(), "base.load");
    Base->setAtomic(L->getOrdering(), L->getSyncScopeID());
    Value *Third = nextElementAddress(B, P2, AS, E, PairBytes);
    /* The third element is as aligned as the original access is at that
     * offset. */
    LoadInst *Offset =
        B.CreateAlignedLoad(E, Third, commonAlignment(L->getAlign(), PairBytes), L->isVolatile(), "offset.load");
    Offset->setAtomic(L->getOrdering(), L->getSyncScopeID());
    Value *V = UndefValue::get(VT);
    V = B.CreateInsertElement(V, B.CreateExtractElement(Base, B.getInt32(0)), B.getInt32(0));
    V = B.CreateInsertElement(V, B.CreateExtractElement(Base, B.getInt32(1)), B.getInt32(1));
    V = B.CreateInsertElement(V, Offset, B.getInt32(2));

    SmallVector<ExtractElementInst *, 4> Extracts;
    for (User *U : L->users())
        if (auto *X = dyn_cast<ExtractElementInst>(U))
            if (X->getVectorOperand() == L)
                Extracts.push_back(X);
    for (ExtractElementInst *X : Extracts)
        if (Value *Scalar = kestrinFindInsertedElementForExtract(X, V)) {
            X->replaceAllUsesWith(Scalar);
            X->eraseFromParent();
        }
    /* An extract at an index that is not constant reads the rebuilt
     * vector. */
    L->replaceAllUsesWith(V);
    L->eraseFromParent();
}

void ZunoLegalizeV3::splitStore(StoreInst *S)
{
    if (!combineFor(S->getPointerAddressSpace()))
        return;
    Value *V = S->getValueOperand();
    auto *VT = cast<FixedVectorType>(V->getType());
    Type *E = VT->getElementType();
    auto *PairType = FixedVectorType::get(E, 2);
    const unsigned AS = S->getPointerAddressSpace();
    const uint64_t PairBytes = PairType->getPrimitiveSizeInBits().getFixedSize() / 8;

    IRBuilder<> B(S);
    Value *E0 = kestrinExtractVectorElement(B, 0, V, "");
    Value *E1 = kestrinExtractVectorElement(B, 1, V, "");
    Value *V2 = UndefValue::get(PairType);
    V2 = B.CreateInsertElement(V2, E0, B.getInt32(0));
    V2 = B.CreateInsertElement(V2, E1, B.getInt32(1));
    Value *E2 = kestrinExtractVectorElement(B, 2, V, "");
    Value *P2 = B.CreatePointerCast(S->getPointerOperand(), PointerType::get(PairType, AS));
    StoreInst *Pair = B.CreateAlignedStore(V2, P2, S->getAlign(), S->isVolatile());
    Pair->setAtomic(S->getOrdering(), S->getSyncScopeID());
    Value *Third = nextElementAddress(B, P2, AS, E, PairBytes);
    StoreInst *Last = B.CreateAlignedStore(E2, Third, commonAlignment(S->getAlign(), PairBytes), S->isVolatile());
    Last->setAtomic(S->getOrdering(), S->getSyncScopeID());
    S->eraseFromParent();
}

bool ZunoLegalizeV3::runOnModule(Module &Mod)
{
    M = &Mod;
    DL = &Mod.getDataLayout();
    LLVMContext &Ctx = Mod.getContext();
    I32 = Type::getInt32Ty(Ctx);
    V4I32 = FixedVectorType::get(I32, 4);
    V4F32 = FixedVectorType::get(Type::getFloatTy(Ctx), 4);
    V4I16 = FixedVectorType::get(Type::getInt16Ty(Ctx), 4);
    V4F16 = FixedVectorType::get(Type::getHalfTy(Ctx), 4);
    V4I8 = FixedVectorType::get(Type::getInt8Ty(Ctx), 4);
    ShrinkMask = ConstantDataVector::get(Ctx, ArrayRef<uint32_t>({ 0, 1, 2 }));
    WidenMask = ConstantDataVector::get(Ctx, ArrayRef<uint32_t>({ 0, 1, 2, 3 }));
    StoreCallPairs.clear();
    CallPairs.clear();
    V3Loads.clear();
    V3Stores.clear();

    for (Function &F : Mod)
        for (BasicBlock &BB : F)
            for (Instruction &I : BB)
                classify(I);

    for (const CallPair &P : CallPairs)
        rewriteCall(P.first, P.second, false);
    for (const CallPair &P : StoreCallPairs)
        rewriteCall(P.first, P.second, true);
    for (Instruction *L : V3Loads)
        splitLoad(cast<LoadInst>(L));
    for (Instruction *S : V3Stores)
        splitStore(cast<StoreInst>(S));
    return !CallPairs.empty() || !StoreCallPairs.empty() || !V3Loads.empty() || !V3Stores.empty();
}

ModulePass *llvm::createZunoLegalizeV3Pass()
{
    return new ZunoLegalizeV3();
}
