/* Function boundaries: where each incoming argument comes from (FAU words,
 * registers or the stack), how return values leave (registers, then Ret or
 * EOS), and how a direct call is laid out (Call between CALLSEQ_START and
 * CALLSEQ_END). The shader kind's row of kestrinShaderKindTable picks the
 * argument convention and the return form. */
#include <llvm/CodeGen/MachineFrameInfo.h>
#include <llvm/CodeGen/MachineRegisterInfo.h>
#include <llvm/CodeGen/TargetFrameLowering.h>
#include <llvm/IR/Module.h>

#include "compiler/backend/isel/src/zuno_backend_lowering_priv.h"
#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/mc/zuno_backend_clause_flags.h"

using namespace llvm;

namespace {

/* FAU location word: bits 0-1 the form, bit 2 the high word (form 2) or
 * bits 2-5 the word count (form 3), bits 6-21 the 64-bit slot. */
enum : unsigned {
    KestrinFAUFormPair = 1,
    KestrinFAUFormWord = 2,
    KestrinFAUFormBlock = 3,
};
constexpr uint32_t kestrinp_fau_first_word = 26;
constexpr uint32_t kestrinp_fau_word_limit = 256;
constexpr unsigned kestrinp_fau_slots = 128;

/* The shared promotion: i8 and i16 travel as i32 (SExt, ZExt or AExt by
 * the argument's flags), f16 as f32 (FPExt). */
void kestrinp_promote(MVT &LocVT, CCValAssign::LocInfo &LocInfo, ISD::ArgFlagsTy Flags)
{
    if (LocVT == MVT::i8 || LocVT == MVT::i16) {
        LocVT = MVT::i32;
        LocInfo = Flags.isSExt() ? CCValAssign::SExt : Flags.isZExt() ? CCValAssign::ZExt : CCValAssign::AExt;
    } else if (LocVT == MVT::f16) {
        LocVT = MVT::f32;
        LocInfo = CCValAssign::FPExt;
    }
}

/* The register group of a location type: 1 (one register), 2 (a pair),
 * 3 (a triple), 4 (a quad), 0 none. */
unsigned kestrinp_group(MVT VT)
{
    switch (VT.SimpleTy) {
    case MVT::i32:
    case MVT::f32:
    case MVT::v2i8:
    case MVT::v4i8:
    case MVT::v2i16:
    case MVT::v2f16:
        return 1;
    case MVT::i64:
    case MVT::f64:
    case MVT::v8i8:
    case MVT::v3i16:
    case MVT::v4i16:
    case MVT::v2i32:
    case MVT::v3f16:
    case MVT::v4f16:
    case MVT::v2f32:
        return 2;
    case MVT::v3i32:
    case MVT::v3f32:
        return 3;
    case MVT::v16i8:
    case MVT::v8i16:
    case MVT::v4i32:
    case MVT::v2i64:
    case MVT::v8f16:
    case MVT::v4f32:
    case MVT::v2f64:
        return 4;
    default:
        return 0;
    }
}

/* The first register of group g and the number an argument may take. */
void kestrinp_group_regs(unsigned g, MCPhysReg &First, unsigned &Count)
{
    switch (g) {
    case 1:
        First = Kestrin::R0, Count = 16;
        break;
    case 2:
        First = Kestrin::D0, Count = 8;
        break;
    case 3:
        First = Kestrin::P0, Count = 5;
        break;
    default:
        First = Kestrin::Q0, Count = 4;
        break;
    }
}

/* A register argument: the first free register of the group; taking
 * register n of a tuple group also takes register n - 1. */
MCRegister kestrinp_take_register(CCState &State, unsigned g)
{
    MCPhysReg First;
    unsigned Count;
    kestrinp_group_regs(g, First, Count);
    for (unsigned n = 0; n < Count; ++n) {
        MCPhysReg Reg = MCPhysReg(First + n);
        if (State.isAllocated(Reg))
            continue;
        if (g > 1 && n > 0)
            return State.AllocateReg(Reg, MCPhysReg(First + n - 1));
        return State.AllocateReg(Reg);
    }
    return MCRegister();
}

/* The stack slot of an argument of group g; the group's registers (the
 * quads for three- and four-word values) are all taken from then on. */
unsigned kestrinp_take_stack(CCState &State, unsigned g)
{
    unsigned Size = g == 1 ? 4 : g == 2 ? 8 : 16;
    MCPhysReg First;
    unsigned Count;
    kestrinp_group_regs(g >= 3 ? 4 : g, First, Count);
    for (unsigned n = 0; n < Count; ++n)
        State.AllocateReg(MCPhysReg(First + n));
    return State.AllocateStack(Size, Align(Size));
}

} // namespace

bool llvm::CC_KestrinFAU(unsigned ValNo, MVT ValVT, MVT LocVT, CCValAssign::LocInfo LocInfo,
                         ISD::ArgFlagsTy ArgFlags, CCState &State)
{
    KestrinCCState &FAU = static_cast<KestrinCCState &>(State);
    kestrinp_promote(LocVT, LocInfo, ArgFlags);
    const unsigned B = unsigned(LocVT.getSizeInBits());
    uint32_t Loc;
    if (B <= 32) {
        uint32_t W = FAU.nextFAUWord;
        if (W >= FAU.FAUWordLimit)
            return true;
        FAU.nextFAUWord = W + 1;
        Loc = ((W / 2) << 6) | (W & 1 ? 4 : 0) | KestrinFAUFormWord;
    } else if (B <= 64) {
        uint32_t W = alignTo(FAU.nextFAUWord, 2);
        if (W >= FAU.FAUWordLimit)
            return true;
        FAU.nextFAUWord = W + 2;
        Loc = ((W / 2) << 6) | KestrinFAUFormPair;
    } else {
        uint32_t N = (B + 31) / 32;
        uint32_t W = alignTo(FAU.nextFAUWord, 2);
        if (W + N >= FAU.FAUWordLimit)
            return true;
        FAU.nextFAUWord = W + N;
        Loc = ((W / 2) << 6) | (N << 2) | KestrinFAUFormBlock;
    }
    State.addLoc(CCValAssign::getCustomReg(ValNo, ValVT, Loc, LocVT, LocInfo));
    return false;
}

bool llvm::CC_Kestrin(unsigned ValNo, MVT ValVT, MVT LocVT, CCValAssign::LocInfo LocInfo, ISD::ArgFlagsTy ArgFlags,
                      CCState &State)
{
    kestrinp_promote(LocVT, LocInfo, ArgFlags);
    unsigned g = kestrinp_group(LocVT);
    if (!g)
        return true;
    if (!State.isVarArg())
        if (MCRegister Reg = kestrinp_take_register(State, g)) {
            State.addLoc(CCValAssign::getReg(ValNo, ValVT, Reg, LocVT, LocInfo));
            return false;
        }
    unsigned Offset = kestrinp_take_stack(State, g);
    State.addLoc(CCValAssign::getMem(ValNo, ValVT, Offset, LocVT, LocInfo));
    return false;
}

bool llvm::RetCC_Kestrin(unsigned ValNo, MVT ValVT, MVT LocVT, CCValAssign::LocInfo LocInfo,
                         ISD::ArgFlagsTy ArgFlags, CCState &State)
{
    kestrinp_promote(LocVT, LocInfo, ArgFlags);
    static const MCPhysReg Words[] = { Kestrin::R0 };
    static const MCPhysReg Pairs[] = { Kestrin::D0 };
    static const MCPhysReg Triples[] = { Kestrin::P0, Kestrin::P1, Kestrin::P2 };
    static const MCPhysReg Quads[] = { Kestrin::Q0, Kestrin::Q1 };
    ArrayRef<MCPhysReg> Regs;
    switch (kestrinp_group(LocVT)) {
    case 1:
        Regs = Words;
        break;
    case 2:
        Regs = Pairs;
        break;
    case 3:
        Regs = Triples;
        break;
    case 4:
        Regs = Quads;
        break;
    default:
        return true;
    }
    MCRegister Reg = State.AllocateReg(Regs);
    if (!Reg)
        return true;
    State.addLoc(CCValAssign::getReg(ValNo, ValVT, Reg, LocVT, LocInfo));
    return false;
}

Optional<uint32_t> llvm::getModuleStageCode(const KestrinMachineFunctionInfo &Info)
{
    const cmpbe_chunk_QCF2 *record = Info.getModuleRecord();
    if (!record)
        return 8u;
    if (record->cble)
        return 1u;
    const cmpbe_chunk_CMMN *common = kestrinFirstStageCommon(record);
    if (!common)
        return None;
    return uint32_t(common->vela.lang);
}

namespace {

/* One FAU argument, read by the form of its location word. */
SDValue kestrinp_read_fau(SelectionDAG &DAG, const SDLoc &DL, const CCValAssign &VA)
{
    const uint32_t Loc = VA.getLocReg();
    const unsigned Slot = (Loc >> 6) & 0xFFFF;
    const EVT LocVT = VA.getLocVT();
    ArrayRef<const char *> Names(kestrinGetFAUNameTable(), kestrinp_fau_slots);
    switch (Loc & 3) {
    case KestrinFAUFormWord: {
        SDValue Word = Loc & 4 ? buildFAUArgHigh(Names, Slot, MVT::i32, DAG, DL)
                               : buildFAUArgLow(Names, Slot, MVT::i32, DAG, DL);
        return castToRegisterType(DAG, DL, LocVT, Word);
    }
    case KestrinFAUFormPair:
        return castToRegisterType(DAG, DL, LocVT, buildFAUArgWhole(Names, Slot, MVT::i64, DAG, DL));
    default:
        break;
    }
    /* A vector in whole words: n elements per 64-bit word, the rest from
     * the low and then the high half of the next slot. */
    LLVMContext &Ctx = *DAG.getContext();
    EVT E = LocVT.getVectorElementType();
    const unsigned n = 64 / unsigned(E.getSizeInBits());
    const unsigned K = LocVT.getVectorNumElements();
    SmallVector<SDValue, 16> Elements;
    auto take = [&](SDValue Word, unsigned Lanes, unsigned Count) {
        SDValue Vector = DAG.getNode(ISD::BITCAST, DL, EVT::getVectorVT(Ctx, E, Lanes), Word);
        for (unsigned i = 0; i < Count; ++i)
            Elements.push_back(
                DAG.getNode(ISD::EXTRACT_VECTOR_ELT, DL, E, Vector, DAG.getConstant(i, DL, MVT::i32)));
    };
    unsigned slot = Slot;
    for (unsigned w = 0; w < K / n; ++w, ++slot)
        take(buildFAUArgWhole(Names, slot, MVT::i64, DAG, DL), n, n);
    const unsigned r = K % n;
    if (r) {
        take(buildFAUArgLow(Names, slot, MVT::i32, DAG, DL), n / 2, std::min(r, n / 2));
        if (r > n / 2)
            take(buildFAUArgHigh(Names, slot, MVT::i32, DAG, DL), n / 2, r - n / 2);
    }
    return DAG.getBuildVector(LocVT, DL, Elements);
}

/* Undoes the promotion of an incoming value. Only a sign-extended value
 * asserts its high bits: an any-extended one has them undefined. */
SDValue kestrinp_undo_promotion(SelectionDAG &DAG, const SDLoc &DL, const CCValAssign &VA, SDValue V)
{
    EVT VT = VA.getValVT();
    switch (VA.getLocInfo()) {
    case CCValAssign::SExt:
        V = DAG.getNode(ISD::AssertSext, DL, V.getValueType(), V, DAG.getValueType(VT));
        return DAG.getNode(ISD::TRUNCATE, DL, VT, V);
    case CCValAssign::ZExt:
        V = DAG.getNode(ISD::AssertZext, DL, V.getValueType(), V, DAG.getValueType(VT));
        return DAG.getNode(ISD::TRUNCATE, DL, VT, V);
    case CCValAssign::AExt:
        return DAG.getNode(ISD::TRUNCATE, DL, VT, V);
    case CCValAssign::FPExt:
        return DAG.getNode(ISD::FP_ROUND, DL, VT, V, DAG.getTargetConstant(1, DL, MVT::i32));
    default:
        return V;
    }
}

bool kestrinp_stack_grows_up(const KestrinSubtarget &ST)
{
    return ST.getFrameLowering()->getStackGrowthDirection() == TargetFrameLowering::StackGrowsUp;
}

/* The stack register's value type: i32 for a 32-bit register. */
MVT kestrinp_stack_type(const KestrinSubtarget &ST)
{
    return Kestrin::GPRegsRegClass.contains(ST.getRegisterInfo()->getStackReg()) ? MVT::i32 : MVT::i64;
}

} // namespace

SDValue KestrinTargetLowering::LowerFormalArguments(SDValue Chain, CallingConv::ID CallConv, bool IsVarArg,
                                                    const SmallVectorImpl<ISD::InputArg> &Ins, const SDLoc &DL,
                                                    SelectionDAG &DAG, SmallVectorImpl<SDValue> &InVals) const
{
    MachineFunction &MF = DAG.getMachineFunction();
    KestrinMachineFunctionInfo &Info = *MF.getInfo<KestrinMachineFunctionInfo>();
    const bool Up = kestrinp_stack_grows_up(ST);

    SmallVector<CCValAssign, 16> Locs;
    KestrinCCState CCInfo(CallConv, IsVarArg, MF, Locs, *DAG.getContext());
    CCInfo.nextFAUWord = kestrinp_fau_first_word;
    CCInfo.FAUWordLimit = kestrinp_fau_word_limit;
    /* LLVM's own analysis ends the process on an argument without a
     * location: such an argument fails the compile instead. */
    CCAssignFn *Convention = Info.getShaderKindInfo().argument_convention == 1 ? CC_KestrinFAU : CC_Kestrin;
    for (unsigned i = 0; i < Ins.size(); ++i) {
        InVals.push_back(DAG.getUNDEF(Ins[i].VT));
        if (Convention(i, Ins[i].VT, Ins[i].VT, CCValAssign::Full, Ins[i].Flags, CCInfo))
            kestrinLoweringError(DAG, DL, Twine("no place for argument ") + Twine(i) + " of type " +
                                              EVT(Ins[i].VT).getEVTString());
    }
    if (IsVarArg)
        Info.setVariadic(CCInfo.getNextStackOffset());

    MachineFrameInfo &MFI = MF.getFrameInfo();
    for (const CCValAssign &VA : Locs) {
        SDValue V;
        const EVT LocVT = VA.getLocVT();
        if (VA.isMemLoc()) {
            const unsigned Size = unsigned(LocVT.getStoreSize());
            const int64_t Offset = Up ? -int64_t(VA.getLocMemOffset()) - Size : int64_t(VA.getLocMemOffset());
            int FI = MFI.CreateFixedObject(Size, Offset, true);
            SDValue Address = DAG.getFrameIndex(FI, getPointerMVT());
            V = DAG.getLoad(LocVT, DL, Chain, Address, MachinePointerInfo::getFixedStack(MF, FI));
        } else if (VA.needsCustom()) {
            V = kestrinp_read_fau(DAG, DL, VA);
        } else {
            Register VReg = MF.getRegInfo().createVirtualRegister(getRegClassFor(LocVT.getSimpleVT()));
            MF.getRegInfo().addLiveIn(VA.getLocReg(), VReg);
            V = DAG.getCopyFromReg(Chain, DL, VReg, LocVT);
        }
        InVals[VA.getValNo()] = kestrinp_undo_promotion(DAG, DL, VA, V);
    }
    return Chain;
}

bool KestrinTargetLowering::CanLowerReturn(CallingConv::ID CallConv, MachineFunction &MF, bool IsVarArg,
                                           const SmallVectorImpl<ISD::OutputArg> &Outs, LLVMContext &Context) const
{
    SmallVector<CCValAssign, 4> Locs;
    CCState CCInfo(CallConv, IsVarArg, MF, Locs, Context);
    return CCInfo.CheckReturn(Outs, RetCC_Kestrin);
}

SDValue KestrinTargetLowering::LowerReturn(SDValue Chain, CallingConv::ID CallConv, bool IsVarArg,
                                           const SmallVectorImpl<ISD::OutputArg> &Outs,
                                           const SmallVectorImpl<SDValue> &OutVals, const SDLoc &DL,
                                           SelectionDAG &DAG) const
{
    MachineFunction &MF = DAG.getMachineFunction();
    const KestrinShaderKindInfo &Kind = MF.getInfo<KestrinMachineFunctionInfo>()->getShaderKindInfo();
    SmallVector<CCValAssign, 4> Locs;
    CCState CCInfo(CallConv, IsVarArg, MF, Locs, *DAG.getContext());
    CCInfo.AnalyzeReturn(Outs, RetCC_Kestrin);
    const unsigned Node = Kind.return_node ? KestrinISD::Ret : KestrinISD::EOS;
    if (!Kind.returns_in_registers)
        return DAG.getNode(Node, DL, MVT::Other, Chain);
    SDValue Glue;
    SmallVector<SDValue, 4> Ops(1, Chain);
    for (unsigned i = 0; i < Locs.size(); ++i) {
        const CCValAssign &VA = Locs[i];
        Chain = DAG.getCopyToReg(Chain, DL, VA.getLocReg(), OutVals[i], Glue);
        Glue = Chain.getValue(1);
        Ops.push_back(DAG.getRegister(VA.getLocReg(), VA.getLocVT()));
    }
    Ops[0] = Chain;
    if (Glue)
        Ops.push_back(Glue);
    return DAG.getNode(Node, DL, MVT::Other, Ops);
}

SDValue KestrinTargetLowering::LowerCall(CallLoweringInfo &CLI, SmallVectorImpl<SDValue> &InVals) const
{
    SelectionDAG &DAG = CLI.DAG;
    const SDLoc &DL = CLI.DL;
    MachineFunction &MF = DAG.getMachineFunction();
    KestrinMachineFunctionInfo &Info = *MF.getInfo<KestrinMachineFunctionInfo>();
    const MVT PtrVT = getPointerMVT();
    const bool Up = kestrinp_stack_grows_up(ST);
    CLI.IsTailCall = false;

    SmallVector<CCValAssign, 16> Locs;
    CCState CCInfo(CLI.CallConv, CLI.IsVarArg, MF, Locs, *DAG.getContext());
    for (unsigned i = 0; i < CLI.Outs.size(); ++i)
        if (CC_Kestrin(i, CLI.Outs[i].VT, CLI.Outs[i].VT, CCValAssign::Full, CLI.Outs[i].Flags, CCInfo))
            kestrinLoweringError(DAG, DL, Twine("no place for call argument ") + Twine(i) + " of type " +
                                              EVT(CLI.Outs[i].VT).getEVTString());
    const unsigned Bytes = CCInfo.getNextStackOffset();
    /* The callee reads its variadic arguments through a 16-bit offset. */
    if (CLI.IsVarArg && Bytes > kestrinMaxVariadicOffset)
        kestrinLoweringError(DAG, DL, Twine("the arguments of a variadic call take ") + Twine(Bytes) +
                                          " bytes, more than 65535");

    SDValue Chain = DAG.getCALLSEQ_START(CLI.Chain, Bytes, 0, DL);
    const MCRegister SPReg = ST.getRegisterInfo()->getStackReg();
    const MVT SPVT = kestrinp_stack_type(ST);
    SDValue SP = DAG.getCopyFromReg(Chain, DL, SPReg, SPVT);

    SmallVector<std::pair<MCRegister, SDValue>, 8> RegArgs;
    SmallVector<SDValue, 8> Stores;
    MachineFrameInfo &MFI = MF.getFrameInfo();
    for (const CCValAssign &VA : Locs) {
        SDValue Arg = CLI.OutVals[VA.getValNo()];
        const ISD::ArgFlagsTy &Flags = CLI.Outs[VA.getValNo()].Flags;
        const EVT LocVT = VA.getLocVT();
        switch (VA.getLocInfo()) {
        case CCValAssign::SExt:
            Arg = DAG.getNode(ISD::SIGN_EXTEND, DL, LocVT, Arg);
            break;
        case CCValAssign::ZExt:
            Arg = DAG.getNode(ISD::ZERO_EXTEND, DL, LocVT, Arg);
            break;
        case CCValAssign::AExt:
            Arg = DAG.getNode(ISD::ANY_EXTEND, DL, LocVT, Arg);
            break;
        case CCValAssign::FPExt:
            /* An f16 argument travels as f32. */
            Arg = DAG.getNode(ISD::FP_EXTEND, DL, LocVT, Arg);
            break;
        default:
            break;
        }
        if (Flags.isByVal()) {
            int FI = MFI.CreateStackObject(Flags.getByValSize(), Flags.getNonZeroByValAlign(), false);
            SDValue Copy = DAG.getFrameIndex(FI, PtrVT);
            Stores.push_back(DAG.getMemcpy(Chain, DL, Copy, Arg, DAG.getConstant(Flags.getByValSize(), DL, MVT::i64),
                                           Flags.getNonZeroByValAlign(), false, true, false,
                                           MachinePointerInfo::getFixedStack(MF, FI), MachinePointerInfo()));
            Arg = Copy;
        }
        if (VA.isMemLoc()) {
            const int64_t Offset = Up ? -int64_t(VA.getLocMemOffset()) - int64_t((LocVT.getSizeInBits() + 7) / 8)
                                      : int64_t(VA.getLocMemOffset());
            SDValue Address = DAG.getNode(ISD::ADD, DL, SPVT, SP, DAG.getConstant(Offset, DL, SPVT));
            /* A store takes an address of the pointer type, whichever way
             * the stack grows. */
            if (PtrVT != SPVT)
                Address = DAG.getNode(ISD::SIGN_EXTEND, DL, PtrVT, Address);
            Stores.push_back(
                DAG.getStore(Chain, DL, Arg, Address, MachinePointerInfo::getStack(MF, Offset)));
        } else {
            RegArgs.push_back({ VA.getLocReg(), Arg });
        }
    }
    if (!Stores.empty())
        Chain = DAG.getNode(ISD::TokenFactor, DL, MVT::Other, Stores);

    SDValue Glue;
    for (const auto &RegArg : RegArgs) {
        Chain = DAG.getCopyToReg(Chain, DL, RegArg.first, RegArg.second, Glue);
        Glue = Chain.getValue(1);
    }

    /* Stages other than 3 and 5 call through 32-bit addresses: a direct
     * callee is then a 32-bit symbol (its low word), an indirect one the
     * low register of its address. */
    bool Narrow = false;
    if (Info.getModuleRecord()) {
        Optional<uint32_t> Code = getModuleStageCode(Info);
        Narrow = Code && *Code != 3 && *Code != 5;
    }
    const MVT CalleeVT = Narrow ? MVT::i32 : PtrVT;
    SDValue Callee = CLI.Callee;
    if (auto *G = dyn_cast<GlobalAddressSDNode>(Callee))
        Callee = DAG.getTargetGlobalAddress(G->getGlobal(), DL, CalleeVT, 0);
    else if (auto *E = dyn_cast<ExternalSymbolSDNode>(Callee)) {
        /* A library routine LLVM has no name for (half precision has
         * none) stays a plain symbol, which selection refuses with a
         * diagnostic. */
        if (E->getSymbol())
            Callee = DAG.getTargetExternalSymbol(E->getSymbol(), CalleeVT);
    }
    else if (Narrow)
        Callee = getRegisterPart(DAG, DL, MVT::i32, Callee, 0);

    SmallVector<SDValue, 8> Ops = { Chain, Callee };
    for (const auto &RegArg : RegArgs)
        Ops.push_back(DAG.getRegister(RegArg.first, RegArg.second.getValueType()));
    /* What the callee may change: everything outside the callee-saved
     * registers. */
    Ops.push_back(DAG.getRegisterMask(ST.getRegisterInfo()->getCallPreservedMask(MF, CLI.CallConv)));
    if (Glue)
        Ops.push_back(Glue);
    Chain = DAG.getNode(KestrinISD::Call, DL, DAG.getVTList(MVT::Other, MVT::Glue), Ops);
    Glue = Chain.getValue(1);
    Chain = DAG.getCALLSEQ_END(Chain, DAG.getIntPtrConstant(Bytes, DL, true), DAG.getIntPtrConstant(0, DL, true),
                               Glue, DL);
    Glue = Chain.getValue(1);
    if (CLI.Ins.empty())
        return Chain;
    return LowerCallResult(Chain, Glue, CLI.CallConv, CLI.IsVarArg, CLI.Ins, DL, DAG, InVals);
}

void KestrinTargetLowering::AdjustInstrPostInstrSelection(MachineInstr &MI, SDNode *) const
{
    switch (MI.getOpcode()) {
    case Kestrin::FMA_and_ADD_PSEUDO_CALL_i32:
    case Kestrin::FMA_and_ADD_PSEUDO_CALL_i64:
    case Kestrin::FMA_and_ADD_PSEUDO_CALL_IND_i32:
    case Kestrin::FMA_and_ADD_PSEUDO_CALL_IND_i64:
        break;
    default:
        return;
    }
    /* The lowered call writes the return address before it reads its
     * target, so an indirect target never shares that register (an early
     * clobber); the hardware call writes the link register. Both are
     * written here so that a callable function keeps its own return
     * address across the call (a written callee-saved register is
     * saved). */
    const KestrinRegisterInfo &RI = *ST.getRegisterInfo();
    MI.addOperand(MachineOperand::CreateReg(RI.getRARegister(), true, true, false, true, false, true));
    MI.addOperand(MachineOperand::CreateReg(RI.getSpecialReg(KestrinRoleReturnValue), true, true, false, true));
}

SDValue KestrinTargetLowering::LowerCallResult(SDValue Chain, SDValue Glue, CallingConv::ID CallConv, bool IsVarArg,
                                               const SmallVectorImpl<ISD::InputArg> &Ins, const SDLoc &DL,
                                               SelectionDAG &DAG, SmallVectorImpl<SDValue> &InVals) const
{
    SmallVector<CCValAssign, 4> Locs;
    CCState CCInfo(CallConv, IsVarArg, DAG.getMachineFunction(), Locs, *DAG.getContext());
    const size_t Base = InVals.size();
    for (unsigned i = 0; i < Ins.size(); ++i) {
        InVals.push_back(DAG.getUNDEF(Ins[i].VT));
        if (RetCC_Kestrin(i, Ins[i].VT, Ins[i].VT, CCValAssign::Full, Ins[i].Flags, CCInfo))
            kestrinLoweringError(DAG, DL, Twine("no place for call result ") + Twine(i));
    }
    for (const CCValAssign &VA : Locs) {
        SDValue V = DAG.getCopyFromReg(Chain, DL, VA.getLocReg(), VA.getLocVT(), Glue);
        Chain = V.getValue(1);
        Glue = V.getValue(2);
        /* A promoted result is handed back in the type the call has. */
        if (VA.getValVT() != VA.getLocVT())
            V = VA.getValVT().isFloatingPoint()
                    ? DAG.getNode(ISD::FP_ROUND, DL, VA.getValVT(), V, DAG.getTargetConstant(1, DL, MVT::i32))
                    : DAG.getNode(ISD::TRUNCATE, DL, VA.getValVT(), V);
        InVals[Base + VA.getValNo()] = V;
    }
    return Chain;
}
