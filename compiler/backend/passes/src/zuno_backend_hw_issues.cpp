/* ZunoHWIssues: rewrites a module around the known defects of the compile's
 * processor. Each defect is a hardware-issue feature of the subtarget, and
 * its rewrite runs only when the processor has it, in this order:
 *
 * 1. texel offsets (hw_issue_kq1_7789): the packed offsets of texture calls
 *    of one descriptor shape are added to the coordinates in the shader and
 *    cleared from the call;
 * 2. printf and pipe locks (hw_issue_kq1_8301): their calls run once per
 *    lane, one lane after the other;
 * 3. discard (hw_issue_kq1_8296): in functions that discard, stores outside
 *    lane-private memory and atomics run once per lane;
 * 4. 32-bit loads (hw_issue_kq1_8467): seven attribute, conversion and tile
 *    loads returning i32 load <2 x i32> and keep element 0;
 * 5. attribute-texture loads (hw_issue_kq1_8350): see
 *    zuno_backend_texture_conversion.cpp.
 *
 * A pass without a target machine knows no issue and changes nothing; a
 * processor without a warp width gets no lane serialisation. */
#include <llvm/ADT/SetVector.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/InstIterator.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Module.h>

#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/passes/src/zuno_backend_passes_priv.h"
#include "compiler/backend/passes/zuno_backend_ir_helpers.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;
using namespace KestrinIntrinsic;

char ZunoHWIssues::ID = 0;

namespace {

/* The descriptor fields the texel-offset rewrite reads. */
uint32_t zunop_field(uint32_t Descriptor, unsigned Shift, uint32_t Mask)
{
    return (Descriptor >> Shift) & Mask;
}

/* The direct calls of `F` among its users, in use-list order. */
SmallVector<CallInst *, 8> zunop_calls_of(Function *F)
{
    SmallVector<CallInst *, 8> Calls;
    for (User *U : F->users())
        if (auto *Call = dyn_cast<CallInst>(U); Call && Call->getCalledOperand() == F)
            Calls.push_back(Call);
    return Calls;
}

/* The declarations (one per overload) of the intrinsics `IDs`, in module
 * order. */
SmallVector<Function *, 8> zunop_declarations(Module &M, std::initializer_list<unsigned> IDs)
{
    SmallVector<Function *, 8> Found;
    for (Function &F : M) {
        const unsigned IID = kestrinGetIntrinsicID(&F);
        if (IID && std::find(IDs.begin(), IDs.end(), IID) != IDs.end())
            Found.push_back(&F);
    }
    return Found;
}

/* The external functions whose calls must not run on several lanes at
 * once. */
const char *const zunop_lane_serial_functions[] = {
    "_Z6printfPU3AS2Kcz",       "__commit_read_pipe_lock",  "__commit_write_pipe_lock",
    "__reserve_read_pipe_lock", "__reserve_write_pipe_lock",
};

} // namespace

const cmpbe_chunk_SYMB *llvm::kestrinSymbolOfArgument(const Value *V)
{
    const auto *Wrapped = dyn_cast_or_null<MetadataAsValue>(V);
    const auto *Node = Wrapped ? dyn_cast<MDNode>(Wrapped->getMetadata()) : nullptr;
    if (!Node || KestrinMetadata::getKind(Node->getNumOperands() ? Node->getOperand(0).get() : nullptr) !=
                     KestrinMetadataKind::Symbol)
        return nullptr;
    return static_cast<const cmpbe_chunk_SYMB *>(KestrinMetadata::getPayload(Node));
}

ZunoHWIssues::ZunoHWIssues(const TargetMachine &TM) : ZunoHWIssues()
{
    if (const KestrinTargetMachine *Kestrin = kestrinTargetMachineOf(&TM))
        Flags = &Kestrin->getSubtargetFeatureFlags();
}

bool ZunoHWIssues::runOnModule(Module &M)
{
    if (!Flags)
        return false;
    bool Changed = false;
    if (Flags->HasHwIssueKq1_7789)
        Changed |= rewriteTexelOffsets(M);
    if (Flags->HasHwIssueKq1_8301)
        for (const char *Name : zunop_lane_serial_functions)
            Changed |= serializeCallsTo(M, Name);
    if (Flags->HasHwIssueKq1_8296)
        Changed |= serializeDiscardingFunctions(M);
    if (Flags->HasHwIssueKq1_8467)
        Changed |= widenLoads(M);
    if (Flags->HasHwIssueKq1_8350)
        Changed |= convertTextureCalls(M);
    return Changed;
}

uint32_t ZunoHWIssues::laneCount() const
{
    return Flags ? kestrinLaneCount(*Flags) : 0;
}

/* ---- 1: texel offsets ----------------------------------------------------------------------------------------- */

/* Byte `K` of the offsets, sign-extended to i32: computed here when the
 * offsets are a constant word, so that no constant expression is built. */
static Value *zunop_offset_byte(IRBuilderBase &B, Value *Offsets, unsigned K)
{
    Type *I32 = B.getInt32Ty();
    if (const auto *Word = dyn_cast<ConstantInt>(Offsets))
        return ConstantInt::get(I32, uint64_t(int64_t(int8_t(Word->getZExtValue() >> (8 * K)))), true);
    Value *Offset = B.CreateExtractElement(Offsets, B.getInt32(K));
    return Offset->getType() == I32 ? Offset : B.CreateSExt(Offset, I32);
}

Value *ZunoHWIssues::addTexelOffset(IRBuilderBase &B, Value *V, unsigned K, Value *Offsets, bool AsFloat)
{
    Type *I32 = B.getInt32Ty();
    Value *Bits = V->getType() == I32 ? V : B.CreateBitCast(V, I32);
    Value *Offset = zunop_offset_byte(B, Offsets, K);
    Value *Sum = B.CreateAdd(Bits, Offset);
    if (AsFloat && !Sum->getType()->isFloatTy())
        Sum = B.CreateBitCast(Sum, B.getFloatTy());
    return Sum;
}

/* A texture call of mode 6 with flagA and LOD selector 1 carries four
 * signed byte offsets in its last argument, which the hardware would apply
 * wrongly: they are added to the coordinates' bit patterns instead (and the
 * third to argument 5 when selectorA is 3), and only the top byte stays. A
 * call without room for the offsets it claims is left alone. */
bool ZunoHWIssues::rewriteTexelOffsets(Module &M)
{
    SmallVector<CallInst *, 16> Calls;
    for (Function *Decl : zunop_declarations(M, { kestrin_texture, kestrin_texture_conv }))
        Calls.append(zunop_calls_of(Decl));

    bool Changed = false;
    for (CallInst *T : Calls) {
        const uint32_t Descriptor = kestrinTextureDescriptor(T);
        if (zunop_field(Descriptor, 12, 7) != 6 || !zunop_field(Descriptor, 15, 1) ||
            zunop_field(Descriptor, 20, 7) != 1)
            continue;
        const unsigned N = T->arg_size();
        const bool Third = zunop_field(Descriptor, 18, 3) == 3;
        if (N < (Third ? 7u : 6u))
            continue;
        Value *O = T->getArgOperand(N - 1);
        Type *I32 = Type::getInt32Ty(M.getContext());
        if (!O->getType()->isIntegerTy(32) ||
            (Third && !CastInst::isBitCastable(T->getArgOperand(5)->getType(), I32)))
            continue;

        IRBuilder<> B(T);
        /* A constant word is read byte by byte; any other is viewed as
         * four bytes (little-endian: byte 0 is the low one). */
        Value *Offsets = isa<ConstantInt>(O) ? O : B.CreateBitCast(O, FixedVectorType::get(B.getInt8Ty(), 4));
        SmallVector<Value *, 8> Args;
        Args.push_back(addTexelOffset(B, T->getArgOperand(0), 0, Offsets, true));
        Args.push_back(addTexelOffset(B, T->getArgOperand(1), 1, Offsets, true));
        for (unsigned I = 2; I < 5; ++I)
            Args.push_back(T->getArgOperand(I));
        unsigned Next = 5;
        if (Third) {
            Value *Arg = T->getArgOperand(5);
            if (Arg->getType() != I32)
                Arg = B.CreateBitCast(Arg, I32);
            Args.push_back(B.CreateAdd(Arg, zunop_offset_byte(B, Offsets, 2)));
            Next = 6;
        }
        for (unsigned I = Next; I + 1 < N; ++I)
            Args.push_back(T->getArgOperand(I));
        Args.push_back(B.CreateAnd(O, B.getInt32(0xFF000000u)));

        CallInst *Replacement = B.CreateCall(T->getFunctionType(), T->getCalledOperand(), Args);
        Replacement->setAttributes(T->getAttributes());
        T->replaceAllUsesWith(Replacement);
        T->eraseFromParent();
        Changed = true;
    }
    return Changed;
}

/* ---- 2 and 3: lane serialisation ------------------------------------------------------------------------------------ */

/* Every call of the function `Name` runs once per lane. A call whose result
 * is unused first stores it into a private slot (volatile), so the copies
 * are not removed as dead. */
bool ZunoHWIssues::serializeCallsTo(Module &M, StringRef Name)
{
    Function *F = M.getFunction(Name);
    const uint32_t Lanes = laneCount();
    if (!F || Lanes == 0)
        return false;
    SmallVector<CallInst *, 8> Calls = zunop_calls_of(F);
    const DataLayout &Layout = M.getDataLayout();
    for (CallInst *U : Calls) {
        if (!U->use_empty() || U->getType()->isVoidTy())
            continue;
        Instruction *Entry = &*U->getFunction()->getEntryBlock().getFirstInsertionPt();
        IRBuilder<> B(Entry);
        AllocaInst *Slot = B.CreateAlloca(U->getType(), Layout.getAllocaAddrSpace());
        B.SetInsertPoint(U->getNextNode());
        B.CreateStore(U, Slot, true);
    }
    for (CallInst *U : Calls)
        kestrinSerializeOverLanes(U, Lanes, false);
    return !Calls.empty();
}

/* In functions that discard, every store outside lane-private memory
 * (address spaces 0 and 103) and every atomic runs once per lane, each
 * copy under the masked lane test. */
bool ZunoHWIssues::serializeDiscardingFunctions(Module &M)
{
    const uint32_t Lanes = laneCount();
    if (Lanes == 0)
        return false;
    SetVector<Function *> Discarding;
    for (Function *Decl : zunop_declarations(M, { kestrin_discard }))
        for (CallInst *Call : zunop_calls_of(Decl))
            Discarding.insert(Call->getFunction());

    SmallVector<Instruction *, 16> Work;
    for (Function *F : Discarding)
        for (Instruction &I : instructions(*F)) {
            if (isa<AtomicCmpXchgInst>(I) || isa<AtomicRMWInst>(I)) {
                Work.push_back(&I);
            } else if (auto *Store = dyn_cast<StoreInst>(&I)) {
                const unsigned AS = Store->getPointerOperandType()->getScalarType()->getPointerAddressSpace();
                if (AS != 0 && AS != 103)
                    Work.push_back(&I);
            }
        }
    for (Instruction *I : Work)
        kestrinSerializeOverLanes(I, Lanes, true);
    return !Work.empty();
}

/* ---- 4: 32-bit loads ---------------------------------------------------------------------------------------------- */

bool ZunoHWIssues::widenLoads(Module &M)
{
    bool Changed = false;
    Type *I32 = Type::getInt32Ty(M.getContext());
    Type *Pair = FixedVectorType::get(I32, 2);
    for (Function *F : zunop_declarations(M, { kestrin_ld_attr_auto, kestrin_ld_cvt, kestrin_ld_itile_stencil,
                                               kestrin_ld_tile, kestrin_ld_uattr, kestrin_ld_uattr_tex,
                                               kestrin_ld_ucvt })) {
        if (F->getReturnType() != I32 || F->use_empty())
            continue;
        Function *Wide = kestrinGetIntrinsicDeclaration(&M, kestrinGetIntrinsicID(F), { Pair });
        if (!Wide)
            continue;
        SmallVector<std::pair<CallInst *, Value *>, 8> Done;
        for (CallInst *L : zunop_calls_of(F)) {
            IRBuilder<> B(L);
            SmallVector<Value *, 4> Args(L->args());
            CallInst *Load = B.CreateCall(Wide, Args);
            Done.push_back({ L, B.CreateExtractElement(Load, B.getInt32(0)) });
        }
        for (auto &Entry : Done) {
            Entry.first->replaceAllUsesWith(Entry.second);
            Entry.first->eraseFromParent();
        }
        Changed = true;
    }
    return Changed;
}

ModulePass *llvm::createZunoHWIssuesPass(TargetMachine &TM)
{
    return new ZunoHWIssues(TM);
}
