/* Single-precision division: the numerator times the denominator's
 * refined reciprocal, the reciprocal's exponent applied by the multiply
 * itself (so a tiny or huge denominator neither underflows nor overflows
 * the reciprocal). */
#include "compiler/backend/isel/src/zuno_backend_inserter_priv.h"
#include "compiler/backend/target/zuno_backend_instr_info.h"

using namespace llvm;

MachineBasicBlock *llvm::kestrinExpandFloatDivide(KestrinMIBuilder &B, MachineInstr &MI)
{
    if (MI.getOpcode() != Kestrin::PSEUDO_FDIV_f32)
        return nullptr;
    Register r, e;
    B.buildRecipF32Fma(MI.getOperand(3).getReg(), r, e);
    B.buildMulRScale(MI.getOperand(1).getReg(), r, e, MI.getOperand(0).getReg());
    return MI.getParent();
}
