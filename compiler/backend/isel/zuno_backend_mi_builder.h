/* The machine-instruction builder of the custom inserter and its expansion
 * routines. It knows the hardware operand layout (every source followed by
 * its modifier list, the instruction's own list last) and fills the
 * modifier slots as operands are appended, so a caller names only the
 * opcode, the destination, the sources and the modifier codes.
 *
 * The builder checks nothing its callers pass: operand counts and kinds
 * must match the opcode's layout (LLVM's machine verifier, which runs after
 * instruction selection in debug and sanitizer builds, catches a malformed
 * expansion where it was built). A modifier code of 0 means no code. */
#ifndef ZUNO_BACKEND_MI_BUILDER_H
#define ZUNO_BACKEND_MI_BUILDER_H

#include <stdint.h>

#include <llvm/CodeGen/MachineBasicBlock.h>
#include <llvm/CodeGen/MachineFunction.h>
#include <llvm/CodeGen/MachineRegisterInfo.h>

#include "compiler/backend/target/zuno_backend_encoding.h"

namespace llvm {

class KestrinInstrInfo;
class KestrinSubtarget;

/* Modifier codes the expansions write. */
enum KestrinModCode : unsigned {
    KMC_none = 0,
    KMC_aadds = 2,
    KMC_aaddu = 3,
    KMC_abs = 6,
    KMC_any = 16,
    KMC_clamp_0_inf = 70,
    KMC_eq = 78,
    KMC_ge = 88,
    KMC_gt = 89,
    KMC_h0 = 91,
    KMC_h1 = 94,
    KMC_high = 98,
    KMC_le = 109,
    KMC_low = 112,
    KMC_lt = 113,
    KMC_m1 = 114,
    KMC_mask = 115,
    KMC_n = 116,
    KMC_natural = 119,
    KMC_ne = 120,
    KMC_neg = 121,
    KMC_not = 122,
    KMC_round_down = 144,
    KMC_round_up = 147,
    KMC_round_zero = 148,
    KMC_stencil = 162,
    KMC_w1 = 191,
    /* The floating-point function sequences' codes. */
    KMC_base2 = 62,
    KMC_bit = 63,
    KMC_clamp_0_1 = 69,
    KMC_clamp_m1_1 = 71,
    KMC_h00 = 92,
    KMC_h11 = 96,
    KMC_h3 = 97,
    KMC_l3 = 108,
    KMC_inf = 101,
    KMC_inf0 = 102,
    KMC_left = 110,
    KMC_log = 111,
    KMC_nan_propagate = 117,
    KMC_offset = 125,
    KMC_pow = 134,
    KMC_powr = 136,
    KMC_red = 139,
    KMC_round_odd = 146,
    KMC_sat = 152,
    KMC_scale = 153,
    KMC_small = 158,
    KMC_sqrt = 161,
    KMC_z = 196,
};

/* A modifier list of up to two codes (0 ends it). */
uint64_t kestrinModList(unsigned Code1, unsigned Code2 = 0);
/* Whether one of the list's codes equals `Code`; false for the empty list. */
bool kestrinModListHasCode(uint64_t List, unsigned Code);
/* The list's first code; 0 for the empty list. */
inline unsigned kestrinModListFirstCode(uint64_t List) { return ((List >> 4) & 15) ? unsigned(List >> 8) & 0xFF : 0; }

class KestrinMIBuilder;

/* When `Op`'s register is the live-in copy of a physical register: a COPY
 * back into that register at the builder's position, and the register
 * appended to `Regs` (for the instruction that reads it there). Nothing
 * for any other operand. */
void kestrinCopyToLiveInPhysReg(MachineFunction &MF, KestrinMIBuilder &B, SmallVectorImpl<MCRegister> &Regs,
                                const MachineOperand &Op);

class KestrinMIBuilder {
    /* The reciprocal's first steps: the approximation Ra of X and the
     * residual T = 1 - mantissa(X) * Ra. */
    void buildRecipResidualF32(Register X, Register &Ra, Register &T);

public:
    MachineFunction *MF = nullptr;
    MachineBasicBlock *MBB = nullptr;
    MachineInstr *InsertBefore = nullptr; /* null: append to the block */
    DebugLoc DL;
    const KestrinInstrInfo *TII = nullptr;
    MachineRegisterInfo *MRI = nullptr;
    LLVMContext *Ctx = nullptr;

    MachineInstr *MI = nullptr; /* made by the last begin */
    const MCInstrDesc *Desc = nullptr;
    KestrinOperandSlotIterator Slots;
    unsigned Opcode = 0;
    bool Complete = true;

    /* Points the builder at `Block`, before `Before` (null: the end). */
    void bind(MachineFunction &F, MachineBasicBlock &Block, MachineInstr *Before, const DebugLoc &Loc);
    /* Moves to another block of the same function: before its first
     * instruction, or at its end when it is empty. */
    void moveToStart(MachineBasicBlock &Block);

    KestrinMIBuilder &begin(unsigned Opc);
    KestrinMIBuilder &beginDef(unsigned Opc, Register Dst);
    /* A new GPRegs or GP64Regs destination by the opcode's destination
     * class, written back to `Dst`; any other class keeps `Dst`. */
    KestrinMIBuilder &beginNewDef(unsigned Opc, Register &Dst);

    KestrinMIBuilder &addImm(int64_t Value);
    KestrinMIBuilder &addFPImm(float Value);
    KestrinMIBuilder &addFPImm64(double Value);
    KestrinMIBuilder &addReg(Register Reg) { return addRegSub(Reg, 0, 0); }
    KestrinMIBuilder &addRegNeg(Register Reg) { return addRegSub(Reg, 0, KMC_neg); }
    KestrinMIBuilder &addRegLo(Register Reg, unsigned Code = 0);
    KestrinMIBuilder &addRegHi(Register Reg, unsigned Code = 0);
    KestrinMIBuilder &addRegSub(Register Reg, unsigned SubReg, unsigned Code);
    KestrinMIBuilder &addRegMod(Register Reg, unsigned Code) { return addRegSub(Reg, 0, Code); }
    KestrinMIBuilder &addRegMod2(Register Reg, unsigned Code1, unsigned Code2);
    /* A copy of another instruction's operand (a register as a plain use
     * with its sub-register index). */
    KestrinMIBuilder &addOperandMod(const MachineOperand &Op, unsigned Code);
    KestrinMIBuilder &addImmMod(int64_t Value, unsigned Code);
    KestrinMIBuilder &addSymbol(const char *Name, unsigned TargetFlags, unsigned Code);
    /* A block operand, appended directly (the iterator does not move). */
    KestrinMIBuilder &addBlock(MachineBasicBlock *Block);

    /* Appends the instruction list [Code] when the opcode's last operand is
     * a modifier list and it has operands beyond its destinations. */
    KestrinMIBuilder &finish(unsigned Code = 0);
    /* Appends the list [Code1, Code2] without a layout check. */
    KestrinMIBuilder &finish2(unsigned Code1, unsigned Code2);

    /* PHI Dst = (V1, B1), (V2, B2) at the insertion point. */
    MachineInstr *buildPhi2(Register Dst, Register V1, MachineBasicBlock *B1, Register V2, MachineBasicBlock *B2);
    /* Dst (64 bits) = Lo | Hi << 32; Lo read through LoSub. */
    void buildPair64(Register Dst, Register Lo, Register Hi, unsigned LoSub = 0);

    Register newReg32();
    Register newReg64();
    Register newReg128();

    /* ---- 64-bit integer sequences ---- */
    void buildAdd64(Register D, Register A, Register B);
    void buildSub64(Register D, Register A, Register B);
    void buildMul64(Register D, Register A, Register B);
    /* D = C - A * B: one fused instruction where the FMA unit adds
     * integers, else a multiply and a subtract. */
    void buildMulRSub(unsigned FusedOpc, Register D, Register A, Register B, Register C, const KestrinSubtarget &ST);
    void buildAbs64(Register D, Register X);
    void buildCmp64(unsigned LowOpc, Register D, Register A, Register B, unsigned Code1, unsigned Code2);
    void buildCmp64Wide(unsigned LowOpc, Register D, Register A, Register B, unsigned Code1, unsigned Code2);
    void buildMux64(Register D, Register Sel, Register A, Register B, unsigned Code, unsigned SelSub);
    void buildClz64(Register D, Register X);
    /* The 64-bit integer X (signed: two's complement) as single precision
     * rounded by `Rnd` (0 nearest even); the new result register. */
    Register buildU64ToF32(Register X, unsigned Rnd, bool Signed);

    /* The old value of a 64-bit atomic from the words X (four) returned,
     * as the pseudo's list says. */
    void buildAtomPost64(Register D, Register X, uint64_t List, bool HighFirst);

    /* ---- Float sequences ---- */
    /* The single-precision reciprocal of B as the division expansions use
     * it (its bit pattern one above the refined estimate). */
    Register buildDivRecipF32(Register B);
    /* The refined reciprocal estimate itself. */
    Register buildRecipEstimateF32(Register B);
    /* The reciprocal of X as a refined value D and the exponent E that
     * scales it (1/X = D * 2^E); both new registers. */
    void buildRecipF32Fma(Register X, Register &D, Register &E);
    /* D = A * B * 2^C. */
    void buildMulRScale(Register A, Register B, Register C, Register D);
    /* The refined single-precision reciprocal of X's low half read as a
     * binary16 value; D a new register. */
    void buildRecipF32FromHalf(Register X, Register &D);
    /* D = the low half of A times the single-precision B, narrowed to a
     * half in both lanes. */
    void buildMulToV2F16(Register A, Register B, Register D);
    /* D = 1 / X, refined. */
    void buildRecipF32(Register X, Register D);
    /* D = 1 / sqrt(X), refined. */
    void buildRsqrtF32(Register X, Register D);
    /* D = 1 / sqrt of the low word of the pair X, refined. */
    void buildRsqrtLoF32(Register D, Register X);
    /* D = 2^X; the short table form when `Fast`. */
    void buildExp2F32(Register X, Register D);
    void buildExp2FastF32(Register X, Register D, bool Fast);
    /* D = 2^(A * B), the short table form. */
    void buildExp2MulFastF32(Register A, Register B, Register D);
    /* D = e^X - 1. */
    void buildExpm1F32(Register D, Register X);
    /* D = log2(X); the short table form when `Fast`. */
    void buildLog2F32(Register X, Register D, bool Fast);
    /* D = ln(1 + X). */
    void buildLog1pF32(Register D, Register X);

    /* ---- 64-bit division ---- */
    /* D = N / DD (or N % DD with Rem), unsigned: a fast block for 32-bit
     * operands below 0x5654FC, a slow long division; blocks after the
     * builder's block (which must hold `Pseudo`, the instruction the rest
     * of the block follows). Leaves the builder in the join block, after
     * its PHI; returns the join block. */
    MachineBasicBlock *buildDivRem64(const KestrinSubtarget &ST, MachineInstr &Pseudo, Register N, Register DD,
                                     Register D, bool Rem);
    void buildDivRem64Core(const KestrinSubtarget &ST, Register N, Register DD, Register W, bool Rem);

private:
    MachineInstr *make(unsigned Opc);
    void appendSource(const MachineOperand &Op, uint64_t List);
    MachineOperand lowerSignCodes(const MachineOperand &Op, uint64_t &List);
};

} // namespace llvm

#endif
