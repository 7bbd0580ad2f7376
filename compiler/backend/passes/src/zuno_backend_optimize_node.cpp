/* ZunoOptimizeNode: a worklist of local rewrites over one block before
 * instruction selection.
 *
 * - and(fcmp P c, x; fcmp P c, y) compares c once against the GPU's
 *   NaN-propagating fmax.nan / fmin.nan of x and y;
 * - vector loads of attributes, varyings and uniforms whose upper lanes
 *   nobody reads load fewer lanes;
 * - the GPU's int-to-float conversions of a widened 16-bit value convert
 *   the 16-bit value directly (exactly, so the rounding mode is moot);
 * - the conversion folds (fptrunc of fpext, fpext of a narrowing, 16-bit
 *   tile loads read at 32 bits) and the select folds (splatted conditions,
 *   two-lane half compares into one packed compare feeding mux.z), in
 *   zuno_backend_node_folds.cpp;
 * - the GPU's integer min and max calls on one operand pair share one
 *   compare and become selects, on GPUs without compares in the FMA pipe;
 * - a GPU intrinsic call on constants becomes the constant the GPU
 *   computes (kestrinConstantFoldCall).
 *
 * Nothing is erased: replaced instructions stay without uses for a later
 * dead-code pass. Every rewrite is built just before the instruction it
 * replaces, with that instruction's debug location. */
#include <llvm/IR/Constants.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Module.h>

#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/passes/src/zuno_backend_passes_priv.h"
#include "compiler/backend/passes/zuno_backend_ir_helpers.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;

char ZunoOptimizeNode::ID = 0;

ZunoOptimizeNode::ZunoOptimizeNode(const TargetMachine &TM) : ZunoOptimizeNode()
{
    if (const KestrinTargetMachine *Kestrin = kestrinTargetMachineOf(&TM))
        Subtarget = &Kestrin->getSubtargetFeatureFlags();
}

FunctionPass *llvm::createZunoOptimizeNodePass(TargetMachine &TM)
{
    return new ZunoOptimizeNode(TM);
}

namespace {

/* The lanes a load's users read, as the highest lane plus one; 0 when a
 * user reads it some other way. */
int64_t zunop_lanes_read(const CallInst *Load)
{
    int64_t Highest = 0;
    for (const User *U : Load->users()) {
        if (const auto *Extract = dyn_cast<ExtractElementInst>(U)) {
            const auto *Index = dyn_cast<ConstantInt>(Extract->getIndexOperand());
            if (!Index)
                return 0;
            Highest = std::max(Highest, Index->getSExtValue());
        } else if (const auto *Shuffle = dyn_cast<ShuffleVectorInst>(U)) {
            if (!isa<UndefValue>(Shuffle->getOperand(1)) || Shuffle->getOperand(0) != Load)
                return 0;
            for (int Lane : Shuffle->getShuffleMask())
                Highest = std::max<int64_t>(Highest, Lane);
        } else {
            return 0;
        }
    }
    return Highest + 1;
}

/* The uniform loads come in 1, 2, 3, 4, 8 or 16 lanes of 32 or 64 bits, and
 * also 6 or 12 lanes of narrower elements; 0 above 16. */
unsigned zunop_uniform_lanes(unsigned Needed, unsigned ElementBits)
{
    static const unsigned Wide[] = { 1, 2, 3, 4, 8, 16 };
    static const unsigned Narrow[] = { 1, 2, 3, 4, 6, 8, 12, 16 };
    ArrayRef<unsigned> Counts = ElementBits == 32 || ElementBits == 64 ? makeArrayRef(Wide) : makeArrayRef(Narrow);
    for (unsigned Count : Counts)
        if (Count >= Needed)
            return Count;
    return 0;
}

} // namespace

Value *ZunoOptimizeNode::foldAndOfCompares(Instruction *I)
{
    auto *A = dyn_cast<FCmpInst>(I->getOperand(0));
    auto *B = dyn_cast<FCmpInst>(I->getOperand(1));
    if (!A || !B)
        return I;
    CmpInst::Predicate PA = A->getPredicate(), PB = B->getPredicate();
    Value *A0 = A->getOperand(0), *A1 = A->getOperand(1), *B0 = B->getOperand(0), *B1 = B->getOperand(1);
    if (PA == CmpInst::getSwappedPredicate(PB))
        std::swap(B0, B1);
    else if (PA != PB)
        return I;
    Value *C, *X, *Y;
    CmpInst::Predicate P;
    if (A1 == B1) {
        C = A1, X = A0, Y = B0, P = CmpInst::getSwappedPredicate(PA);
    } else if (A0 == B0) {
        C = A0, X = A1, Y = B1, P = PA;
    } else {
        return I;
    }
    unsigned ID;
    if (P == CmpInst::FCMP_OGT || P == CmpInst::FCMP_OGE)
        ID = KestrinIntrinsic::kestrin_fmax_nan;
    else if (P == CmpInst::FCMP_OLT || P == CmpInst::FCMP_OLE)
        ID = KestrinIntrinsic::kestrin_fmin_nan;
    else
        return I;
    Function *Bound = kestrinGetIntrinsicDeclaration(M, ID, { X->getType() });
    if (!Bound)
        return I;
    IRBuilder<> Builder(I);
    return Builder.CreateFCmp(P, C, Builder.CreateCall(Bound, { X, Y }));
}

Value *ZunoOptimizeNode::narrowLoad(CallInst *Call, unsigned ID)
{
    auto *Vector = dyn_cast<FixedVectorType>(Call->getType());
    if (!Vector)
        return Call;
    const unsigned Lanes = Vector->getNumElements();
    int64_t Read = Call->use_empty() ? 1 : zunop_lanes_read(Call);
    if (Read <= 0)
        return Call;
    uint64_t Needed = uint64_t(Read);
    Type *Element = Vector->getElementType();
    if (ID == KestrinIntrinsic::kestrin_ld_uniform || ID == KestrinIntrinsic::kestrin_ld_uniform_fau) {
        unsigned Allowed = Needed > 16 ? 0 : zunop_uniform_lanes(unsigned(Needed), Element->getScalarSizeInBits());
        Needed = Allowed ? Allowed : Lanes;
    }
    if (Needed >= Lanes)
        return Call;
    Type *Narrow = Needed == 1 ? Element : FixedVectorType::get(Element, unsigned(Needed));
    Function *Declaration = kestrinGetIntrinsicDeclaration(M, ID, { Narrow });
    if (!Declaration)
        return Call;
    IRBuilder<> B(Call);
    SmallVector<Value *, 4> Args(Call->args());
    CallInst *Load = B.CreateCall(Declaration, Args);
    kestrinCopyAAMetadata(Load, Call);
    if (Needed == 1)
        return B.CreateInsertElement(UndefValue::get(Vector), Load, B.getInt32(0));
    SmallVector<int, 16> Mask(Lanes, -1);
    for (unsigned Lane = 0; Lane < Needed; ++Lane)
        Mask[Lane] = int(Lane);
    return B.CreateShuffleVector(Load, UndefValue::get(Narrow), Mask);
}

Value *ZunoOptimizeNode::foldIntToFloat(CallInst *Call)
{
    auto *Extension = dyn_cast<CastInst>(Call->getArgOperand(0));
    if (!Extension || (!isa<SExtInst>(Extension) && !isa<ZExtInst>(Extension)))
        return Call;
    Value *Source = Extension->getOperand(0);
    if (Call->getType()->getScalarSizeInBits() != 32 || Source->getType()->getScalarSizeInBits() != 16)
        return Call;
    IRBuilder<> B(Call);
    return isa<SExtInst>(Extension) ? B.CreateSIToFP(Source, Call->getType())
                                    : B.CreateUIToFP(Source, Call->getType());
}

void ZunoOptimizeNode::addToGroup(GroupTable &Table, CallInst *Call)
{
    if (!Grouped.insert(Call).second)
        return;
    /* The pair is unordered; order it by first sight so that the compares
     * and selects come out the same on every run. */
    Value *A = Call->getArgOperand(0), *B = Call->getArgOperand(1);
    unsigned OrderA = FirstSeen.try_emplace(A, FirstSeen.size()).first->second;
    unsigned OrderB = FirstSeen.try_emplace(B, FirstSeen.size()).first->second;
    if (OrderB < OrderA)
        std::swap(A, B);
    Table[{ A, B }].push_back(Call);
}

Value *ZunoOptimizeNode::visit(Instruction *I)
{
    switch (I->getOpcode()) {
    case Instruction::And:
        return foldAndOfCompares(I);
    case Instruction::FPTrunc:
        return foldTruncOfExtend(I);
    case Instruction::FPExt:
        return IsGraphicsModule ? foldExtension(I) : I;
    case Instruction::Select:
        return foldSelect(I);
    case Instruction::Call:
        break;
    default:
        return I;
    }
    auto *Call = cast<CallInst>(I);
    const bool Grouping = !(Subtarget && Subtarget->HasIsaImplementsInstructionsFmaPipeAllComparisons);
    /* A block calls few functions many times: check each once. */
    unsigned ID = 0;
    if (const Function *Callee = Call->getCalledFunction()) {
        auto Known = CalleeIDs.try_emplace(Callee, 0);
        if (Known.second)
            Known.first->second = kestrinGetIntrinsicID(Callee);
        ID = Known.first->second;
    }
    /* A GPU intrinsic on constants becomes the constant the GPU computes. */
    if (ID)
        if (Constant *C = kestrinConstantFoldCall(Call, Subtarget ? int(Subtarget->HasIsaImplementsInstructionsTable2) : -1))
            return C;
    switch (ID) {
    case KestrinIntrinsic::kestrin_fptrunc_down:
    case KestrinIntrinsic::kestrin_fptrunc_sticky:
    case KestrinIntrinsic::kestrin_fptrunc_te:
    case KestrinIntrinsic::kestrin_fptrunc_tz:
    case KestrinIntrinsic::kestrin_fptrunc_up:
        return foldTruncOfExtend(I);
    case KestrinIntrinsic::kestrin_ld_attr:
    case KestrinIntrinsic::kestrin_ld_uattr:
    case KestrinIntrinsic::kestrin_ld_uniform:
    case KestrinIntrinsic::kestrin_ld_uniform_fau:
    case KestrinIntrinsic::kestrin_ld_var:
    case KestrinIntrinsic::kestrin_ld_var_center_t:
    case KestrinIntrinsic::kestrin_ld_var_flat:
    case KestrinIntrinsic::kestrin_ld_var_t:
    case KestrinIntrinsic::kestrin_ld_var_uflat:
        return narrowLoad(Call, ID);
    case KestrinIntrinsic::kestrin_sitofp_down:
    case KestrinIntrinsic::kestrin_sitofp_sticky:
    case KestrinIntrinsic::kestrin_sitofp_te:
    case KestrinIntrinsic::kestrin_sitofp_tz:
    case KestrinIntrinsic::kestrin_sitofp_up:
    case KestrinIntrinsic::kestrin_uitofp_down:
    case KestrinIntrinsic::kestrin_uitofp_sticky:
    case KestrinIntrinsic::kestrin_uitofp_te:
    case KestrinIntrinsic::kestrin_uitofp_tz:
    case KestrinIntrinsic::kestrin_uitofp_up:
        return foldIntToFloat(Call);
    case KestrinIntrinsic::kestrin_maxs:
    case KestrinIntrinsic::kestrin_mins:
        if (Grouping)
            addToGroup(Signed, Call);
        return I;
    case KestrinIntrinsic::kestrin_maxu:
    case KestrinIntrinsic::kestrin_minu:
        if (Grouping)
            addToGroup(Unsigned, Call);
        return I;
    default:
        return I;
    }
}

void ZunoOptimizeNode::replace(Instruction *I, Value *V)
{
    Changed = true;
    I->replaceAllUsesWith(V);
    if (auto *New = dyn_cast<Instruction>(V))
        for (User *U : New->users())
            if (cast<Instruction>(U)->getParent() == Block)
                Worklist.push_back(cast<Instruction>(U));
}

bool ZunoOptimizeNode::rewriteGroups()
{
    bool Rewrote = false;
    for (GroupTable *Table : { &Signed, &Unsigned }) {
        const bool IsSigned = Table == &Signed;
        for (auto &Entry : *Table) {
            Group &Calls = Entry.second;
            if (Calls.size() < 2)
                continue;
            /* Before the group's first call in the block, which a later
             * round may not have visited first. No rule makes min/max
             * calls, so every call has its place in the block as it was. */
            CallInst *First = Calls.front();
            for (CallInst *Call : Calls)
                if (Position.lookup(Call) < Position.lookup(First))
                    First = Call;
            Value *A = Entry.first.first, *B = Entry.first.second;
            IRBuilder<> Builder(First);
            Value *Greater = IsSigned ? Builder.CreateICmpSGT(A, B) : Builder.CreateICmpUGT(A, B);
            SmallVector<Value *, 2> Selects;
            for (CallInst *Call : Calls) {
                unsigned ID = kestrinGetCalledIntrinsic(Call);
                bool Max = ID == KestrinIntrinsic::kestrin_maxs || ID == KestrinIntrinsic::kestrin_maxu;
                Selects.push_back(Max ? Builder.CreateSelect(Greater, A, B) : Builder.CreateSelect(Greater, B, A));
            }
            for (size_t K = 0; K < Calls.size(); ++K)
                replace(Calls[K], Selects[K]);
            Rewrote = true;
        }
    }
    return Rewrote;
}

bool ZunoOptimizeNode::runOnBasicBlock(BasicBlock &BB)
{
    M = BB.getModule();
    const cmpbe_chunk_QCF2 *Record = kestrinModuleRecord(*M);
    IsGraphicsModule = Record && kestrinModuleHasStage(Record) && !kestrinIsKernelModule(*M);
    Block = &BB;
    Changed = false;
    Worklist.clear();
    Position.clear();
    CalleeIDs.clear();
    for (Instruction &I : BB) {
        Position[&I] = unsigned(Worklist.size());
        Worklist.push_back(&I);
    }
    for (;;) {
        Signed.clear();
        Unsigned.clear();
        Grouped.clear();
        FirstSeen.clear();
        while (!Worklist.empty()) {
            Instruction *I = Worklist.front();
            Worklist.pop_front();
            Value *V = visit(I);
            if (V != I)
                replace(I, V);
        }
        if (!rewriteGroups())
            break;
    }
    Block = nullptr;
    return Changed;
}
