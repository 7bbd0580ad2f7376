/* Variadic arguments. The argument list of generated code is a record in
 * memory: the address of the variadic argument area (pointer-sized, aligned
 * to its size) and then the 16-bit byte offset of the next argument from
 * it (aligned 2; loaded zero-extended to 32 bits, stored truncated). The
 * area starts at stack-pointer offset 0 of the callee; with the stack
 * growing up, each argument ends `offset` bytes below that base. */
#include <llvm/CodeGen/MachineFrameInfo.h>
#include <llvm/CodeGen/TargetFrameLowering.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/InstIterator.h>

#include "compiler/backend/isel/src/zuno_backend_lowering_priv.h"

using namespace llvm;

namespace {

/* The list's pointer size P (address space 0) and its integer type. */
unsigned kestrinp_list_pointer_size(SelectionDAG &DAG)
{
    return DAG.getDataLayout().getPointerSize(0);
}

MVT kestrinp_list_pointer_type(SelectionDAG &DAG)
{
    return MVT::getIntegerVT(8 * kestrinp_list_pointer_size(DAG));
}

/* The address of the list's offset field. */
SDValue kestrinp_offset_field(SelectionDAG &DAG, const SDLoc &DL, SDValue List)
{
    return DAG.getMemBasePlusOffset(List, TypeSize::Fixed(kestrinp_list_pointer_size(DAG)), DL);
}

bool kestrinp_stack_grows_down(SelectionDAG &DAG)
{
    const TargetFrameLowering &TFL = *DAG.getSubtarget().getFrameLowering();
    return TFL.getStackGrowthDirection() == TargetFrameLowering::StackGrowsDown;
}

/* The address at stack-pointer offset 0: the first fixed object there, or
 * a new one-byte object (at offset -1, plus one, when the stack grows
 * up). */
SDValue kestrinp_variadic_area(SelectionDAG &DAG, const SDLoc &DL)
{
    MachineFrameInfo &MFI = DAG.getMachineFunction().getFrameInfo();
    const MVT PtrVT = kestrinp_list_pointer_type(DAG);
    for (int FI = MFI.getObjectIndexBegin(); FI < 0; ++FI)
        if (MFI.getObjectOffset(FI) == 0)
            return DAG.getFrameIndex(FI, PtrVT);
    if (kestrinp_stack_grows_down(DAG))
        return DAG.getFrameIndex(MFI.CreateFixedObject(1, 0, true, false), PtrVT);
    SDValue Below = DAG.getFrameIndex(MFI.CreateFixedObject(1, -1, true, false), PtrVT);
    return DAG.getNode(ISD::ADD, DL, PtrVT, Below, DAG.getConstant(1, DL, PtrVT));
}

const Value *kestrinp_source(SDValue V)
{
    return cast<SrcValueSDNode>(V)->getValue();
}

/* The offset field read as i32, and a 32-bit value written to it. */
SDValue kestrinp_load_offset(SelectionDAG &DAG, const SDLoc &DL, SDValue Chain, SDValue List, const Value *Source)
{
    return DAG.getExtLoad(ISD::ZEXTLOAD, DL, MVT::i32, Chain, kestrinp_offset_field(DAG, DL, List),
                          MachinePointerInfo(Source, kestrinp_list_pointer_size(DAG)), MVT::i16, Align(2));
}

SDValue kestrinp_store_offset(SelectionDAG &DAG, const SDLoc &DL, SDValue Chain, SDValue Offset, SDValue List,
                              const Value *Source)
{
    return DAG.getTruncStore(Chain, DL, Offset, kestrinp_offset_field(DAG, DL, List),
                             MachinePointerInfo(Source, kestrinp_list_pointer_size(DAG)), MVT::i16, Align(2));
}

} // namespace

SDValue llvm::kestrinLowerVASTART(SDValue Op, SelectionDAG &DAG)
{
    SDLoc DL(Op);
    const KestrinMachineFunctionInfo &Info = *DAG.getMachineFunction().getInfo<KestrinMachineFunctionInfo>();
    SDValue Chain = Op.getOperand(0), List = Op.getOperand(1);
    const Value *Source = kestrinp_source(Op.getOperand(2));
    const uint32_t Offset = Info.getVariadicStackOffset();
    if (Offset > kestrinMaxVariadicOffset) {
        /* The 16-bit offset field cannot hold it. */
        kestrinLoweringError(DAG, DL, "the named arguments of a variadic function take more than 65535 bytes");
        return Chain;
    }
    const unsigned P = kestrinp_list_pointer_size(DAG);
    SDValue Base = kestrinp_variadic_area(DAG, DL);
    Chain = DAG.getStore(Chain, DL, Base, List, MachinePointerInfo(Source, 0), Align(P));
    return kestrinp_store_offset(DAG, DL, Chain, DAG.getConstant(Offset, DL, MVT::i32), List, Source);
}

SDValue llvm::kestrinLowerVAARG(SDValue Op, SelectionDAG &DAG)
{
    SDLoc DL(Op);
    SDValue Chain = Op.getOperand(0), List = Op.getOperand(1);
    const Value *Source = kestrinp_source(Op.getOperand(2));
    const EVT T = Op.getValueType();
    /* Callers pass i8 and i16 as i32 and f16 as f32 (the calling
     * convention's promotion): such a value is read as its 4-byte slot and
     * narrowed. */
    const EVT Slot = T == MVT::i8 || T == MVT::i16 ? EVT(MVT::i32) : T == MVT::f16 ? EVT(MVT::f32) : T;
    const uint64_t A = std::max<uint64_t>(Op.getConstantOperandVal(3), Slot == T ? 1 : 4);
    const int64_t S = int64_t(Slot.getStoreSize());
    const unsigned P = kestrinp_list_pointer_size(DAG);
    const MVT PtrVT = kestrinp_list_pointer_type(DAG);

    SDValue Base = DAG.getLoad(PtrVT, DL, Chain, List, MachinePointerInfo(Source, 0), Align(P));
    SDValue Read = kestrinp_load_offset(DAG, DL, Chain, List, Source);
    /* The offset rounded up to the alignment; the list then moves on by the
     * alignment, the size of the caller's slot. */
    SDValue O = DAG.getNode(ISD::AND, DL, MVT::i32,
                            DAG.getNode(ISD::ADD, DL, MVT::i32, Read, DAG.getConstant(A - 1, DL, MVT::i32)),
                            DAG.getConstant(-int64_t(A), DL, MVT::i32));
    SDValue Next = DAG.getNode(ISD::ADD, DL, MVT::i32, O, DAG.getConstant(A, DL, MVT::i32));
    SDValue Stored = kestrinp_store_offset(DAG, DL, Chain, Next, List, Source);

    SDValue Delta = kestrinp_stack_grows_down(DAG)
                        ? O
                        : DAG.getNode(ISD::SUB, DL, MVT::i32, DAG.getConstant(-S, DL, MVT::i32), O);
    SDValue Address = DAG.getNode(ISD::ADD, DL, PtrVT, Base, DAG.getSExtOrTrunc(Delta, DL, PtrVT));
    /* The argument lies in the caller's stack. */
    SDValue V = DAG.getLoad(Slot, DL, Chain, Address, MachinePointerInfo::getStack(DAG.getMachineFunction(), 0),
                            Align(A));
    /* Both reads are ordered before whatever follows, not only the update
     * of the offset: a later va_start or va_copy rewrites the list. */
    SDValue Out = DAG.getNode(ISD::TokenFactor, DL, MVT::Other, Stored, Base.getValue(1), V.getValue(1));
    SDValue Value = V;
    if (Slot != T)
        Value = T.isFloatingPoint() ? DAG.getNode(ISD::FP_ROUND, DL, T, V, DAG.getTargetConstant(1, DL, MVT::i32))
                                    : DAG.getNode(ISD::TRUNCATE, DL, T, V);
    return DAG.getMergeValues({ Value, Out }, DL);
}

SDValue llvm::kestrinLowerVACOPY(SDValue Op, SelectionDAG &DAG)
{
    SDLoc DL(Op);
    SDValue Chain = Op.getOperand(0), To = Op.getOperand(1), From = Op.getOperand(2);
    const Value *ToSource = kestrinp_source(Op.getOperand(3)), *FromSource = kestrinp_source(Op.getOperand(4));
    const unsigned P = kestrinp_list_pointer_size(DAG);
    SDValue Base = DAG.getLoad(kestrinp_list_pointer_type(DAG), DL, Chain, From, MachinePointerInfo(FromSource, 0),
                               Align(P));
    SDValue StoreBase = DAG.getStore(Chain, DL, Base, To, MachinePointerInfo(ToSource, 0), Align(P));
    SDValue Offset = kestrinp_load_offset(DAG, DL, Chain, From, FromSource);
    SDValue StoreOffset = kestrinp_store_offset(DAG, DL, Chain, Offset, To, ToSource);
    return DAG.getNode(ISD::TokenFactor, DL, MVT::Other, StoreBase, StoreOffset);
}

SDValue llvm::kestrinLowerVAEND(SDValue Op)
{
    /* Ending a list generates nothing. */
    return Op.getOperand(0);
}

SDValue llvm::kestrinExpandVAARG(SDNode *N, SelectionDAG &DAG)
{
    SDLoc DL(N);
    const TargetLowering &TLI = DAG.getTargetLoweringInfo();
    LLVMContext &Ctx = *DAG.getContext();
    const EVT T = N->getValueType(0);
    const EVT PartVT = TLI.getRegisterType(Ctx, T);
    const unsigned Count = TLI.getNumRegisters(Ctx, T);
    const Align PartAlign = DAG.getDataLayout().getABITypeAlign(PartVT.getTypeForEVT(Ctx));
    const Value *Source = kestrinp_source(N->getOperand(2));

    SmallVector<SDValue, 16> Parts;
    SDValue Chain = N->getOperand(0);
    for (unsigned i = 0; i < Count; ++i) {
        SDValue Part = DAG.getVAArg(PartVT, DL, Chain, N->getOperand(1), DAG.getSrcValue(Source),
                                    unsigned(PartAlign.value()));
        Chain = Part.getValue(1);
        Parts.push_back(Part);
    }
    EVT ResultVT = T;
    if (TLI.getTypeAction(Ctx, T) == TargetLowering::TypeWidenVector)
        ResultVT = TLI.getTypeToTransformTo(Ctx, T);
    const unsigned PartElements = PartVT.isVector() ? PartVT.getVectorNumElements() : 1;
    const unsigned Wanted = ResultVT.isVector() ? ResultVT.getVectorNumElements() : 0;
    while (Wanted && Parts.size() * PartElements < Wanted)
        Parts.push_back(DAG.getUNDEF(PartVT));
    if (!Wanted || Parts.size() * PartElements != Wanted) {
        /* Only vectors come here (the lowering asks for wide vectors
         * alone); anything else is the lowering's own fault. */
        kestrinLoweringError(DAG, DL, Twine("no variadic-argument expansion for ") + T.getEVTString());
        return DAG.getMergeValues({ DAG.getUNDEF(T), Chain }, DL);
    }
    SDValue Value = DAG.getNode(PartVT.isVector() ? ISD::CONCAT_VECTORS : ISD::BUILD_VECTOR, DL, ResultVT, Parts);
    return DAG.getMergeValues({ Value, Chain }, DL);
}

namespace {

/* The caller's slots of a vector argument of type T that the legalizer
 * cannot read as such: the register parts the calling convention gives
 * it, when they hold T's elements in order (wider or narrower vectors of
 * the same element, or the element itself; a widened vector's last parts
 * may hold none); their count in `Count`. */
Type *kestrinp_vector_slot(const TargetLowering &TLI, LLVMContext &Ctx, CallingConv::ID CC, EVT T, unsigned &Count)
{
    Count = TLI.getNumRegistersForCallingConv(Ctx, CC, T);
    const EVT Part = TLI.getRegisterTypeForCallingConv(Ctx, CC, T);
    const EVT Element = T.getVectorElementType();
    const unsigned PartElements = Part.isVector() ? Part.getVectorNumElements() : 1;
    if ((Part.isVector() ? Part.getVectorElementType() : Part) != Element || Count == 0 ||
        Count * PartElements < T.getVectorNumElements())
        return nullptr;
    return Part.getTypeForEVT(Ctx);
}

/* Whether the type legalizer would reach a va_arg of T with no way to
 * read it: it widens and scalarizes vectors without ever offering a
 * va_arg to the target, unless the target custom-lowers T. */
bool kestrinp_unreadable(const TargetLowering &TLI, LLVMContext &Ctx, EVT T)
{
    if (!T.isVector())
        return false;
    const TargetLowering::LegalizeTypeAction Action = TLI.getTypeAction(Ctx, T);
    if (Action != TargetLowering::TypeWidenVector && Action != TargetLowering::TypeScalarizeVector)
        return false;
    return T.isExtended() || TLI.getOperationAction(ISD::VAARG, T) != TargetLowering::Custom;
}

} // namespace

bool llvm::kestrinRewriteVAArgs(Function &F, const TargetLowering &TLI)
{
    SmallVector<VAArgInst *, 4> Reads;
    for (Instruction &I : instructions(F))
        if (auto *VA = dyn_cast<VAArgInst>(&I))
            Reads.push_back(VA);
    LLVMContext &Ctx = F.getContext();
    const DataLayout &DL = F.getParent()->getDataLayout();
    bool Changed = false;
    for (VAArgInst *VA : Reads) {
        Type *Ty = VA->getType();
        const EVT T = TLI.getValueType(DL, Ty, true);
        if (T == MVT::Other || !kestrinp_unreadable(TLI, Ctx, T))
            continue;
        IRBuilder<> B(VA);
        Value *Result;
        unsigned Count = 0;
        if (Type *Slot = kestrinp_vector_slot(TLI, Ctx, F.getCallingConv(), T, Count)) {
            /* The caller passes the vector in these slots, in order: read
             * them whole and keep the first elements. */
            const unsigned N = unsigned(T.getVectorNumElements());
            const unsigned PerSlot = Slot->isVectorTy() ? unsigned(cast<FixedVectorType>(Slot)->getNumElements()) : 1;
            Result = UndefValue::get(Ty);
            for (unsigned k = 0; k < Count; ++k) {
                VAArgInst *Read = B.CreateVAArg(VA->getPointerOperand(), Slot);
                Read->setDebugLoc(VA->getDebugLoc());
                for (unsigned e = 0; e < PerSlot && k * PerSlot + e < N; ++e) {
                    Value *Element = Slot->isVectorTy() ? B.CreateExtractElement(Read, uint64_t(e)) : Read;
                    Result = B.CreateInsertElement(Result, Element, uint64_t(k * PerSlot + e));
                }
            }
        } else {
            std::string Name;
            raw_string_ostream Out(Name);
            Ty->print(Out);
            Ctx.diagnose(DiagnosticInfoUnsupported(F, Twine("no variadic argument of type ") + Out.str() +
                                                          " can be read",
                                                   VA->getDebugLoc()));
            Result = UndefValue::get(Ty);
        }
        VA->replaceAllUsesWith(Result);
        VA->eraseFromParent();
        Changed = true;
    }
    return Changed;
}
