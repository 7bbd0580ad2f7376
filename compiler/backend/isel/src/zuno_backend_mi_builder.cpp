/* The custom inserter's machine-instruction builder and the 64-bit integer
 * sequences built with it. */
#include "compiler/backend/isel/zuno_backend_mi_builder.h"

#include <llvm/IR/Constants.h>

#include "compiler/backend/isel/src/zuno_backend_inserter_priv.h"
#include "compiler/backend/target/zuno_backend_fields.h"
#include "compiler/backend/target/zuno_backend_instr_info.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;

uint64_t llvm::kestrinModList(unsigned Code1, unsigned Code2)
{
    if (!Code1)
        return 0;
    if (!Code2)
        return uint64_t(Code1 & 0xFF) << 8 | 0x10;
    return uint64_t(Code2 & 0xFF) << 16 | uint64_t(Code1 & 0xFF) << 8 | 0x20;
}

bool llvm::kestrinModListHasCode(uint64_t List, unsigned Code)
{
    const unsigned n = unsigned(List >> 4) & 15;
    for (unsigned i = 0; i < n && i < 7; ++i)
        if (((List >> (8 * (i + 1))) & 0xFF) == Code)
            return true;
    return false;
}

void llvm::kestrinCopyToLiveInPhysReg(MachineFunction &MF, KestrinMIBuilder &B, SmallVectorImpl<MCRegister> &Regs,
                                      const MachineOperand &Op)
{
    const MCRegister R = Op.isReg() ? MF.getRegInfo().getLiveInPhysReg(Op.getReg()) : MCRegister();
    if (!R)
        return;
    B.beginDef(TargetOpcode::COPY, R).addOperandMod(Op, 0).finish();
    Regs.push_back(R);
}

void KestrinMIBuilder::bind(MachineFunction &F, MachineBasicBlock &Block, MachineInstr *Before, const DebugLoc &Loc)
{
    MF = &F;
    MBB = &Block;
    InsertBefore = Before;
    DL = Loc;
    TII = static_cast<const KestrinInstrInfo *>(F.getSubtarget().getInstrInfo());
    MRI = &F.getRegInfo();
    Ctx = &F.getFunction().getContext();
    Complete = true;
}

void KestrinMIBuilder::moveToStart(MachineBasicBlock &Block)
{
    MBB = &Block;
    InsertBefore = Block.empty() ? nullptr : &*Block.instr_begin();
}

MachineInstr *KestrinMIBuilder::make(unsigned Opc)
{
    MachineInstr *mi = MF->CreateMachineInstr(TII->get(Opc), DL);
    if (!InsertBefore) {
        MBB->insert(MBB->instr_end(), mi);
    } else {
        MBB->insert(MachineBasicBlock::instr_iterator(InsertBefore), mi);
        /* Inside a bundle the new instruction joins it. */
        if (InsertBefore->isBundledWithPred()) {
            mi->setFlag(MachineInstr::BundledPred);
            mi->setFlag(MachineInstr::BundledSucc);
        }
    }
    return mi;
}

KestrinMIBuilder &KestrinMIBuilder::begin(unsigned Opc)
{
    MI = make(Opc);
    Opcode = Opc;
    Desc = &MI->getDesc();
    Complete = false;
    Slots = KestrinOperandSlotIterator(*Desc, 1);
    return *this;
}

KestrinMIBuilder &KestrinMIBuilder::beginDef(unsigned Opc, Register Dst)
{
    begin(Opc);
    MI->addOperand(*MF, MachineOperand::CreateReg(Dst, true));
    return *this;
}

KestrinMIBuilder &KestrinMIBuilder::beginNewDef(unsigned Opc, Register &Dst)
{
    const MCInstrDesc &d = TII->get(Opc);
    if (d.getNumDefs() > 0 && d.OpInfo[0].RegClass >= 0) {
        const unsigned rc = unsigned(d.OpInfo[0].RegClass);
        if (rc == Kestrin::GPRegsRegClassID)
            Dst = newReg32();
        else if (rc == Kestrin::GP64RegsRegClassID)
            Dst = newReg64();
    }
    return beginDef(Opc, Dst);
}

Register KestrinMIBuilder::newReg32() { return MRI->createVirtualRegister(&Kestrin::GPRegsRegClass); }
Register KestrinMIBuilder::newReg64() { return MRI->createVirtualRegister(&Kestrin::GP64RegsRegClass); }
Register KestrinMIBuilder::newReg128() { return MRI->createVirtualRegister(&Kestrin::GP128RegsRegClass); }

namespace {

/* Whether source slot `Slot` of row `Opc` is a single-precision value, so
 * its "neg" or "abs" is a sign-bit operation and its half pick a widening
 * that a separate instruction can do (the scaled rows' last source and an
 * exponent's second are integers). */
bool kestrinp_f32_source(unsigned Opc, unsigned Slot)
{
    switch (Opc) {
    case Kestrin::FMA_FADD_f32:
    case Kestrin::ADD_FADD_f32:
    case Kestrin::FMA_FMUL_f32:
    case Kestrin::FMA_FMA_f32:
    case Kestrin::FMA_FCMP_f32:
    case Kestrin::ADD_FCMP_f32:
    case Kestrin::FMA_FREXPM_f32:
    case Kestrin::ADD_FREXPM_f32:
    case Kestrin::FMA_FREXPE_f32:
    case Kestrin::ADD_FREXPE_f32:
    case Kestrin::ADD_FLOG_TABLE_f32:
    case Kestrin::ADD_FRCP_APPROX_f32:
    case Kestrin::FMA_FMAX_f32:
        return true;
    case Kestrin::FMA_FMA_RSCALE_f32:
        return Slot <= 5;
    case Kestrin::FMA_FMUL_RSCALE_f32:
    case Kestrin::ADD_FADD_RSCALE_f32:
        return Slot <= 4;
    case Kestrin::FMA_LDEXP_f32:
    case Kestrin::ADD_LDEXP_f32:
        return Slot == 3;
    default:
        return false;
    }
}

} // namespace

/* A source half pick ("h0", "h1"), "abs" or "neg" the row has no field
 * for: the word would lose it, so the value is widened from its half,
 * made absolute or negated by an instruction of its own (a constant's
 * sign in its bits), in that order; the list loses the code. */
MachineOperand KestrinMIBuilder::lowerSignCodes(const MachineOperand &Op, uint64_t &List)
{
    if (!List || Slots.done() || Slots.Slot < 3 || Slots.Slot > 8 || !kestrinp_f32_source(Opcode, Slots.Slot))
        return Op;
    const unsigned companion = Slots.Slot + 6;
    KestrinOpcodeFieldCursor cursor;
    kestrinOpcodeFieldsInit(cursor, Opcode, companion);
    MachineOperand value = Op;
    for (const unsigned code : { unsigned(KMC_h0), unsigned(KMC_h1), unsigned(KMC_abs), unsigned(KMC_neg) }) {
        const bool lane = code == KMC_h0 || code == KMC_h1;
        if (!kestrinModListHasCode(List, code) || kestrinOpcodeFieldFind(cursor, uint16_t(code)) != kestrinFieldDescNone() ||
            !(value.isReg() || (!lane && (value.isImm() || value.isFPImm()))))
            continue;
        SmallVector<unsigned, 7> ids = kestrinModifierListIds(List);
        ids.erase(std::find(ids.begin(), ids.end(), code));
        List = kestrinModifierListOf(ids) | (List & 15);
        if (value.isImm()) {
            const uint32_t bits = uint32_t(value.getImm());
            value.setImm(int64_t(code == KMC_abs ? bits & 0x7FFFFFFFu : bits ^ 0x80000000u));
            continue;
        }
        if (value.isFPImm()) {
            APFloat f = value.getFPImm()->getValueAPF();
            if (code == KMC_abs)
                f.clearSign();
            else
                f.changeSign();
            value = MachineOperand::CreateFPImm(ConstantFP::get(*Ctx, f));
            continue;
        }
        const Register r = newReg32();
        const unsigned opc = lane ? Kestrin::FMA_F16_TO_F32 : code == KMC_abs ? Kestrin::FMA_FABS_f32 : Kestrin::FMA_FNEG_f32;
        MachineInstr *sign = MF->CreateMachineInstr(TII->get(opc), DL);
        MBB->insert(MachineBasicBlock::instr_iterator(MI), sign);
        sign->addOperand(*MF, MachineOperand::CreateReg(r, true));
        sign->addOperand(*MF, MachineOperand::CreateReg(value.getReg(), false, false, false, false, false, false,
                                                        value.getSubReg()));
        sign->addOperand(*MF, MachineOperand::CreateImm(int64_t(lane ? kestrinModList(code) : 0)));
        sign->addOperand(*MF, MachineOperand::CreateImm(0));
        value = MachineOperand::CreateReg(r, false);
    }
    return value;
}

/* Appends the operand at the iterator's slot, then the companion
 * modifier list when the layout has one, and advances. */
void KestrinMIBuilder::appendSource(const MachineOperand &Source, uint64_t List)
{
    const MachineOperand Op = lowerSignCodes(Source, List);
    MI->addOperand(*MF, Op);
    if (Slots.done())
        return;
    const unsigned s = Slots.Slot;
    const unsigned companion = (s >= 3 && s <= 8) ? s + 6 : s + 14;
    if (companion <= 15 && kestrinFindOperandSlotIndex(*Desc, companion) != ~0u)
        MI->addOperand(*MF, MachineOperand::CreateImm(int64_t(List)));
    Slots.next();
}

KestrinMIBuilder &KestrinMIBuilder::addImm(int64_t Value)
{
    appendSource(MachineOperand::CreateImm(Value), 0);
    return *this;
}

KestrinMIBuilder &KestrinMIBuilder::addImmMod(int64_t Value, unsigned Code)
{
    appendSource(MachineOperand::CreateImm(Value), kestrinModList(Code));
    return *this;
}

KestrinMIBuilder &KestrinMIBuilder::addFPImm(float Value)
{
    appendSource(MachineOperand::CreateFPImm(ConstantFP::get(*Ctx, APFloat(Value))), 0);
    return *this;
}

KestrinMIBuilder &KestrinMIBuilder::addFPImm64(double Value)
{
    appendSource(MachineOperand::CreateFPImm(ConstantFP::get(*Ctx, APFloat(Value))), 0);
    return *this;
}

KestrinMIBuilder &KestrinMIBuilder::addRegLo(Register Reg, unsigned Code)
{
    return addRegSub(Reg, Kestrin::subreg_0, Code);
}

KestrinMIBuilder &KestrinMIBuilder::addRegHi(Register Reg, unsigned Code)
{
    return addRegSub(Reg, Kestrin::subreg_1, Code);
}

KestrinMIBuilder &KestrinMIBuilder::addRegSub(Register Reg, unsigned SubReg, unsigned Code)
{
    appendSource(MachineOperand::CreateReg(Reg, false, false, false, false, false, false, SubReg),
                 kestrinModList(Code));
    return *this;
}

KestrinMIBuilder &KestrinMIBuilder::addRegMod2(Register Reg, unsigned Code1, unsigned Code2)
{
    appendSource(MachineOperand::CreateReg(Reg, false), kestrinModList(Code1, Code2));
    return *this;
}

KestrinMIBuilder &KestrinMIBuilder::addOperandMod(const MachineOperand &Op, unsigned Code)
{
    if (Op.isReg())
        return addRegSub(Op.getReg(), Op.getSubReg(), Code);
    MachineOperand copy = Op;
    appendSource(copy, kestrinModList(Code));
    return *this;
}

KestrinMIBuilder &KestrinMIBuilder::addSymbol(const char *Name, unsigned TargetFlags, unsigned Code)
{
    appendSource(MachineOperand::CreateES(Name, TargetFlags & 0xFFF), kestrinModList(Code));
    return *this;
}

KestrinMIBuilder &KestrinMIBuilder::addBlock(MachineBasicBlock *Block)
{
    MI->addOperand(*MF, MachineOperand::CreateMBB(Block));
    return *this;
}

KestrinMIBuilder &KestrinMIBuilder::finish(unsigned Code)
{
    const unsigned n = Desc->getNumOperands();
    if (n > Desc->getNumDefs() && Desc->OpInfo[n - 1].OperandType == KestrinOp::OPERAND_MODIFIERS)
        MI->addOperand(*MF, MachineOperand::CreateImm(int64_t(kestrinModList(Code))));
    Complete = true;
    return *this;
}

KestrinMIBuilder &KestrinMIBuilder::finish2(unsigned Code1, unsigned Code2)
{
    MI->addOperand(*MF, MachineOperand::CreateImm(int64_t(kestrinModList(Code1, Code2))));
    Complete = true;
    return *this;
}

MachineInstr *KestrinMIBuilder::buildPhi2(Register Dst, Register V1, MachineBasicBlock *B1, Register V2,
                                          MachineBasicBlock *B2)
{
    beginDef(TargetOpcode::PHI, Dst).addReg(V1).addBlock(B1).addReg(V2).addBlock(B2).finish();
    return MI;
}

void KestrinMIBuilder::buildPair64(Register Dst, Register Lo, Register Hi, unsigned LoSub)
{
    const Register t0 = newReg64(), t1 = newReg64();
    beginDef(TargetOpcode::IMPLICIT_DEF, t0).finish();
    beginDef(TargetOpcode::INSERT_SUBREG, t1).addReg(t0).addRegSub(Lo, LoSub, 0).addImm(Kestrin::subreg_0).finish();
    beginDef(TargetOpcode::INSERT_SUBREG, Dst).addReg(t1).addReg(Hi).addImm(Kestrin::subreg_1).finish();
}

/* ---- 64-bit integer sequences ----------------------------------------- */

void KestrinMIBuilder::buildAdd64(Register D, Register A, Register B)
{
    beginDef(Kestrin::FMA_and_ADD_SHADDX_iBI64, D).addRegLo(A).addRegHi(A).addRegLo(B).addRegHi(B).addImm(0).finish();
}

void KestrinMIBuilder::buildSub64(Register D, Register A, Register B)
{
    Register t1, t2, t3;
    beginNewDef(Kestrin::FMA_ISUB_i32, t1).addRegLo(A).addRegLo(B).finish();
    beginNewDef(Kestrin::FMA_ICMP_u32, t2).addReg(t1).addRegLo(A).finish(KMC_gt);
    beginNewDef(Kestrin::FMA_ISUBB_i32, t3).addRegHi(A).addRegHi(B).addReg(t2).finish();
    buildPair64(D, t1, t3);
}

void KestrinMIBuilder::buildMul64(Register D, Register A, Register B)
{
    const Register t1 = newReg32(), t2 = newReg32(), t3 = newReg32(), t4 = newReg32();
    beginDef(TargetOpcode::COPY, t1).addRegLo(A).finish();
    beginDef(TargetOpcode::COPY, t2).addRegHi(A).finish();
    beginDef(TargetOpcode::COPY, t3).addRegLo(B).finish();
    beginDef(TargetOpcode::COPY, t4).addRegHi(B).finish();
    Register t5, t6, t7, p, t8;
    beginNewDef(Kestrin::FMA_IMUL_i32, t5).addReg(t1).addReg(t4).finish();
    beginNewDef(Kestrin::FMA_IMUL_i32, t6).addReg(t2).addReg(t3).finish();
    beginNewDef(Kestrin::ADD_IADD_i32, t7).addReg(t5).addReg(t6).finish();
    beginNewDef(Kestrin::FMA_PSEUDO_IMULD, p).addReg(t1).addReg(t3).finish();
    beginNewDef(Kestrin::ADD_IADD_i32, t8).addReg(t7).addRegHi(p).finish();
    buildPair64(D, p, t8, Kestrin::subreg_0);
}

void KestrinMIBuilder::buildMulRSub(unsigned FusedOpc, Register D, Register A, Register B, Register C,
                                    const KestrinSubtarget &ST)
{
    if (ST.hasIsaImplementsInstructionsFmaPipeIntegerAdditions()) {
        beginDef(FusedOpc, D).addReg(A).addReg(B).addReg(C).finish();
        return;
    }
    unsigned mul = Kestrin::FMA_IMUL_i32, sub = Kestrin::FMA_ISUB_i32;
    if (FusedOpc == Kestrin::FMA_IMRSUB_i64) {
        mul = Kestrin::FMA_IMUL_i64;
        sub = Kestrin::FMA_ISUB_i64;
    } else if (FusedOpc == Kestrin::FMA_IMRSUB_v2i16) {
        mul = Kestrin::FMA_IMUL_v2i16;
        sub = Kestrin::FMA_ISUB_v2i16;
    } else if (FusedOpc == Kestrin::FMA_IMRSUB_v4i8) {
        mul = Kestrin::FMA_IMUL_v4i8;
        sub = Kestrin::FMA_ISUB_v4i8;
    }
    Register t;
    beginNewDef(mul, t).addReg(A).addReg(B).finish();
    beginDef(sub, D).addReg(C).addReg(t).finish();
}

Register KestrinMIBuilder::buildDivRecipF32(Register B)
{
    const Register r0 = buildRecipEstimateF32(B);
    Register r;
    beginNewDef(Kestrin::FMA_IADD_i32, r).addReg(r0).addImm(1).finish();
    return r;
}

void KestrinMIBuilder::buildRecipResidualF32(Register X, Register &Ra, Register &T)
{
    Register xm;
    beginNewDef(Kestrin::ADD_FRCP_APPROX_f32, Ra).addReg(X).finish();
    beginNewDef(Kestrin::FMA_FREXPM_f32, xm).addReg(X).finish();
    beginNewDef(Kestrin::FMA_FMA_RSCALE_f32, T).addReg(xm).addRegNeg(Ra).addFPImm(1.0f).addImm(0).finish(KMC_n);
}

Register KestrinMIBuilder::buildRecipEstimateF32(Register B)
{
    const Register r0 = newReg32();
    buildRecipF32(B, r0);
    return r0;
}

void KestrinMIBuilder::buildRecipF32(Register X, Register D)
{
    Register ra, e, xx;
    buildRecipResidualF32(X, ra, e);
    beginNewDef(Kestrin::FMA_FREXPE_f32, xx).addReg(X).finish(KMC_neg);
    beginDef(Kestrin::FMA_FMA_RSCALE_f32, D).addReg(e).addReg(ra).addReg(ra).addReg(xx).finish();
}

void KestrinMIBuilder::buildRecipF32Fma(Register X, Register &D, Register &E)
{
    Register ra, t;
    buildRecipResidualF32(X, ra, t);
    E = D = Register();
    beginNewDef(Kestrin::FMA_FREXPE_f32, E).addReg(X).finish(KMC_neg);
    beginNewDef(Kestrin::FMA_FMA_f32, D).addReg(t).addReg(ra).addReg(ra).finish();
}

void KestrinMIBuilder::buildMulRScale(Register A, Register B, Register C, Register D)
{
    beginDef(Kestrin::FMA_FMUL_RSCALE_f32, D).addReg(A).addReg(B).addReg(C).finish();
}

void KestrinMIBuilder::buildRecipF32FromHalf(Register X, Register &D)
{
    Register ra, xm, t, xx;
    beginNewDef(Kestrin::ADD_FRCP_APPROX_f32, ra).addRegMod(X, KMC_h0).finish();
    beginNewDef(Kestrin::FMA_FREXPM_f32, xm).addRegMod(X, KMC_h0).finish();
    beginNewDef(Kestrin::FMA_FMA_RSCALE_f32, t).addReg(xm).addRegNeg(ra).addImm(0x3F800000).addImm(0).finish(KMC_n);
    beginNewDef(Kestrin::FMA_FREXPE_f32, xx).addRegMod(X, KMC_h0).finish(KMC_neg);
    D = Register();
    beginNewDef(Kestrin::FMA_FMA_RSCALE_f32, D).addReg(t).addReg(ra).addReg(ra).addReg(xx).finish();
}

void KestrinMIBuilder::buildMulToV2F16(Register A, Register B, Register D)
{
    Register p;
    beginNewDef(Kestrin::FMA_FMUL_CSLICE, p).addReg(A).addReg(B).finish();
    beginDef(Kestrin::FMA_V2F32_TO_V2F16, D).addReg(p).addReg(p).finish();
}

void KestrinMIBuilder::buildAbs64(Register D, Register X)
{
    const Register s = newReg64();
    Register m, t1, t2;
    beginNewDef(Kestrin::FMA_MUX_i32, m).addImm(-1).addImm(0).addRegHi(X).finish(KMC_neg);
    beginDef(Kestrin::FMA_and_ADD_SHADDX_iBI64, s).addRegLo(X).addRegHi(X).addReg(m).addReg(m).addImm(0).finish();
    beginNewDef(Kestrin::FMA_XOR_i32, t1).addRegLo(s).addReg(m).finish();
    beginNewDef(Kestrin::FMA_XOR_i32, t2).addRegHi(s).addReg(m).finish();
    buildPair64(D, t1, t2);
}

void KestrinMIBuilder::buildCmp64(unsigned LowOpc, Register D, Register A, Register B, unsigned Code1,
                                  unsigned Code2)
{
    Register t;
    beginNewDef(LowOpc, t).addRegLo(A).addRegLo(B).finish2(Code1, Code2);
    beginDef(Kestrin::FMA_ICMPF_i32, D).addRegHi(A).addRegHi(B).addReg(t).finish();
}

void KestrinMIBuilder::buildCmp64Wide(unsigned LowOpc, Register D, Register A, Register B, unsigned Code1,
                                      unsigned Code2)
{
    const Register g = newReg32();
    buildCmp64(LowOpc, g, A, B, Code1, Code2);
    const Register t0 = newReg64(), t1 = newReg64();
    beginDef(TargetOpcode::IMPLICIT_DEF, t0).finish();
    beginDef(TargetOpcode::INSERT_SUBREG, t1).addReg(t0).addReg(g).addImm(Kestrin::subreg_0).finish();
    if (Code2 == KMC_m1) {
        beginDef(TargetOpcode::INSERT_SUBREG, D).addReg(t1).addReg(g).addImm(Kestrin::subreg_1).finish();
        return;
    }
    Register z;
    beginNewDef(Kestrin::FMA_MOV_i32, z).addImm(0).finish();
    beginDef(TargetOpcode::INSERT_SUBREG, D).addReg(t1).addReg(z).addImm(Kestrin::subreg_1).finish();
}

void KestrinMIBuilder::buildMux64(Register D, Register Sel, Register A, Register B, unsigned Code, unsigned SelSub)
{
    Register lo, hi;
    beginNewDef(Kestrin::FMA_MUX_i32, lo).addRegLo(A).addRegLo(B).addRegSub(Sel, SelSub, 0).finish(Code);
    beginNewDef(Kestrin::FMA_MUX_i32, hi).addRegHi(A).addRegHi(B).addRegSub(Sel, SelSub, 0).finish(Code);
    buildPair64(D, lo, hi);
}

void KestrinMIBuilder::buildClz64(Register D, Register X)
{
    Register g = newReg32();
    Register t1, t2, t3, k, r;
    beginNewDef(Kestrin::FMA_CLZ_u32, t1).addRegLo(X).finish();
    beginNewDef(Kestrin::FMA_IADD_i32, t2).addReg(t1).addImm(32).finish();
    beginNewDef(Kestrin::FMA_CLZ_u32, t3).addRegHi(X).finish(KMC_mask);
    beginDef(Kestrin::FMA_MUX_i32, g).addReg(t2).addReg(t3).addReg(t3).finish(KMC_neg);
    beginNewDef(Kestrin::FMA_FCMP_f32, k).addReg(g).addImm(64).finish2(KMC_eq, KMC_m1);
    beginNewDef(Kestrin::FMA_MUX_i32, r).addReg(k).addReg(g).addReg(k).finish(KMC_neg);
    buildPair64(D, r, k);
}

Register KestrinMIBuilder::buildU64ToF32(Register X, unsigned Rnd, bool Signed)
{
    Register s;
    if (Signed) {
        beginNewDef(Kestrin::FMA_AND_i32, s).addRegHi(X).addImm(0x80000000).finish();
        const Register y = newReg64();
        buildAbs64(y, X);
        X = y;
    }
    const Register e = newReg64(), f = newReg64(), h = newReg64();
    Register z, k, u, v, w, q, n;
    beginDef(TargetOpcode::IMPLICIT_DEF, f).finish();
    beginNewDef(Kestrin::FMA_CLZ_u32, z).addRegHi(X).finish();
    beginDef(TargetOpcode::INSERT_SUBREG, e).addReg(f).addReg(z).addImm(Kestrin::subreg_0).finish();
    /* X shifted left by the leading zeros of its high word. */
    beginDef(Kestrin::FMA_and_ADD_LSHIFT_DOUBLE_CO_v2i32, h).addRegLo(X).addRegHi(X).addRegLo(e).finish();
    /* The low word's bits survive as a sticky bit below the high word. */
    beginNewDef(Kestrin::FMA_CSEL_i32, k).addRegLo(h).addImm(0).addImm(1).addImm(0).finish(KMC_ne);
    beginNewDef(Kestrin::ADD_U16_TO_F32, u).addRegHi(h, KMC_h1).finish();
    beginNewDef(Kestrin::FMA_OR_i32, v).addRegHi(h).addReg(k).finish();
    beginNewDef(Kestrin::ADD_U16_TO_F32, w).addReg(v).finish();
    beginNewDef(Kestrin::FMA_FMA_f32, q).addReg(u).addFPImm(65536.0f).addReg(w).finish(Rnd);
    beginNewDef(Kestrin::ADD_ISUB_i32, n).addImm(32).addReg(z).finish();
    if (Signed) {
        Register qs;
        beginNewDef(Kestrin::FMA_OR_i32, qs).addReg(q).addReg(s).finish();
        q = qs;
    }
    Register r;
    beginNewDef(Kestrin::ADD_LDEXP_f32, r).addReg(q).addReg(n).finish();
    return r;
}

/* ---- 64-bit division ---------------------------------------------------- */

MachineBasicBlock *KestrinMIBuilder::buildDivRem64(const KestrinSubtarget &ST, MachineInstr &Pseudo, Register N,
                                                   Register DD, Register D, bool Rem)
{
    MachineBasicBlock *blocks[3];
    kestrinSplitForExpansion(Pseudo, blocks, 3);
    MachineBasicBlock *slow = blocks[0], *fast = blocks[1], *join = blocks[2];
    Register t1, t2, t3;
    beginNewDef(Kestrin::FMA_OR_i32, t1).addRegHi(N).addRegHi(DD).finish();
    beginNewDef(Kestrin::ADD_ICMP_u32, t2).addRegLo(N).addImm(0x5654FC).finish(KMC_ge);
    beginNewDef(Kestrin::FMA_OR_i32, t3).addReg(t1).addReg(t2).finish();
    begin(Kestrin::ADD_BRANCHC_i32).addReg(t3);
    addBlock(slow).finish().finish(KMC_any);
    begin(Kestrin::ADD_JUMP).addBlock(fast).finish().finish();
    MBB->addSuccessor(fast);
    MBB->addSuccessor(slow);

    /* Fast: both operands fit in 32 bits and the numerator is small. */
    moveToStart(*fast);
    const Register o = newReg64();
    Register fn, fd, h, h1, q, qi;
    beginNewDef(Kestrin::ADD_U32_TO_F32, fn).addRegLo(N).finish();
    beginNewDef(Kestrin::ADD_U32_TO_F32, fd).addRegLo(DD).finish();
    if (ST.hasIsaImplementsInstructionsTable2())
        beginNewDef(Kestrin::ADD_FRCP_f32, h).addReg(fd).finish();
    else
        h = buildRecipEstimateF32(fd);
    beginNewDef(Kestrin::ADD_IADD_i32, h1).addReg(h).addImm(1).finish();
    beginNewDef(Kestrin::FMA_FMUL_f32, q).addReg(fn).addReg(h1).finish(KMC_round_zero);
    beginNewDef(Kestrin::ADD_F32_TO_U32, qi).addReg(q).finish(KMC_round_zero);
    Register v = qi;
    if (Rem) {
        Register p;
        beginNewDef(Kestrin::FMA_IMUL_i32, p).addReg(qi).addRegLo(DD).finish();
        beginNewDef(Kestrin::ADD_ISUB_i32, v).addRegLo(N).addReg(p).finish();
    }
    Register z;
    const Register p0 = newReg64(), p1 = newReg64();
    beginNewDef(Kestrin::FMA_MOV_i32, z).addImm(0).finish();
    beginDef(TargetOpcode::IMPLICIT_DEF, p0).finish();
    beginDef(TargetOpcode::INSERT_SUBREG, p1).addReg(p0).addReg(z).addImm(Kestrin::subreg_1).finish();
    beginDef(TargetOpcode::INSERT_SUBREG, o).addReg(p1).addReg(v).addImm(Kestrin::subreg_0).finish();
    kestrinJumpTo(*this, join);

    moveToStart(*slow);
    const Register w = newReg64();
    buildDivRem64Core(ST, N, DD, w, Rem);
    kestrinJumpTo(*this, join);

    moveToStart(*join);
    buildPhi2(D, w, slow, o, fast);
    InsertBefore = MI->getNextNode();
    return join;
}

void KestrinMIBuilder::buildDivRem64Core(const KestrinSubtarget &ST, Register N, Register DD, Register W, bool Rem)
{
    const Register fd = buildU64ToF32(DD, 0, false);
    Register r;
    if (ST.hasIsaImplementsInstructionsTable2())
        beginNewDef(Kestrin::ADD_FRCP_f32, r).addReg(fd).finish();
    else
        r = buildRecipEstimateF32(fd);
    /* Biases that keep each step's estimate below the true quotient. */
    static const int64_t bias[4] = { 0xD4C00000, 0xCAC00000, 0xC0C00000, 0xBF000000 };
    Register rem = N, quot;
    for (unsigned i = 0; i < 4; ++i) {
        const Register fr = buildU64ToF32(rem, 0, false);
        Register t, ti;
        beginNewDef(Kestrin::FMA_FMA_f32, t).addReg(fr).addReg(r).addImm(bias[i]).finish(KMC_clamp_0_inf);
        const Register g = newReg64();
        if (i < 2) {
            /* The estimate brought into 24 bits and shifted back. */
            Register e, s, s1, s2, ns, tf;
            beginNewDef(Kestrin::FMA_FREXPE_f32, e).addReg(t).finish();
            beginNewDef(Kestrin::ADD_ISUB_i32, s).addReg(e).addImm(24).finish();
            beginNewDef(Kestrin::FMA_CSEL_s32, s1).addReg(s).addImm(0).addReg(s).addImm(0).finish(KMC_gt);
            beginNewDef(Kestrin::FMA_CSEL_s32, s2).addReg(s).addImm(40).addReg(s1).addImm(0).finish(KMC_le);
            beginNewDef(Kestrin::ADD_ISUB_i32, ns).addImm(0).addReg(s2).finish();
            beginNewDef(Kestrin::FMA_FMUL_RSCALE_f32, tf).addReg(t).addImm(0x3F800000).addReg(ns).finish();
            beginNewDef(Kestrin::FMA_F32_TO_U32, ti).addReg(tf).finish(KMC_round_zero);
            beginDef(Kestrin::FMA_and_ADD_LSHIFT_DOUBLE_CO_v2i32, g).addReg(ti).addImm(0).addReg(s2).finish();
        } else {
            Register z;
            const Register t0 = newReg64(), t1 = newReg64();
            beginNewDef(Kestrin::FMA_F32_TO_U32, ti).addReg(t).finish(KMC_round_zero);
            beginDef(TargetOpcode::IMPLICIT_DEF, t0).finish();
            beginDef(TargetOpcode::INSERT_SUBREG, t1).addReg(t0).addReg(ti).addImm(Kestrin::subreg_0).finish();
            beginNewDef(Kestrin::FMA_MOV_i32, z).addImm(0).finish();
            beginDef(TargetOpcode::INSERT_SUBREG, g).addReg(t1).addReg(z).addImm(Kestrin::subreg_1).finish();
        }
        if (i == 0) {
            quot = g;
        } else {
            const Register qn = newReg64();
            buildAdd64(qn, quot, g);
            quot = qn;
        }
        const Register p = newReg64(), next = newReg64();
        if (ST.hasIsaImplementsInstructionImuld())
            buildMul64(p, quot, DD);
        else
            beginDef(Kestrin::FMA_IMUL_i64, p).addReg(quot).addReg(DD).finish();
        buildSub64(next, N, p);
        rem = next;
    }
    const Register c = newReg64();
    buildCmp64Wide(Kestrin::FMA_ICMPI_u32, c, rem, DD, KMC_ge, 0);
    if (Rem) {
        const Register t0 = newReg64(), t1 = newReg64(), t2 = newReg64();
        Register u0, u1;
        beginDef(TargetOpcode::IMPLICIT_DEF, t0).finish();
        beginNewDef(Kestrin::ADD_MUX_i32, u0).addImm(0).addRegLo(DD).addRegLo(c).finish();
        beginDef(TargetOpcode::INSERT_SUBREG, t1).addReg(t0).addReg(u0).addImm(Kestrin::subreg_0).finish();
        beginNewDef(Kestrin::ADD_MUX_i32, u1).addImm(0).addRegHi(DD).addRegLo(c).finish();
        beginDef(TargetOpcode::INSERT_SUBREG, t2).addReg(t1).addReg(u1).addImm(Kestrin::subreg_1).finish();
        buildSub64(W, rem, t2);
    } else {
        beginDef(Kestrin::FMA_and_ADD_SHADDX_iBI64, W).addRegLo(quot).addRegHi(quot).addRegLo(c).addRegHi(c).addImm(0).finish();
    }
}
