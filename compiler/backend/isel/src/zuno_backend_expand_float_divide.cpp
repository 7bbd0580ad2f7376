/* Single-precision division: the numerator times the denominator's
 * refined reciprocal, the reciprocal's exponent applied by the multiply
 * itself (so a tiny or huge denominator neither underflows nor overflows
 * the reciprocal). By a constant, the reciprocal and its exponent are
 * worked out while compiling, by the same steps. A half quotient is the
 * half numerator times the single-precision reciprocal of the half
 * denominator, narrowed once into both lanes. */
#include <initializer_list>

#include "compiler/backend/cfold/zuno_cfold.h"
#include "compiler/backend/isel/src/zuno_backend_inserter_priv.h"
#include "compiler/backend/target/zuno_backend_instr_info.h"

using namespace llvm;

namespace {

struct kestrinp_operand {
    uint32_t value, code; /* the value, its source code */
};

/* One step on the evaluator: the opcode, its sources after their codes,
 * the instruction code. */
bool kestrinp_eval(uint32_t Opcode, uint32_t &D, std::initializer_list<kestrinp_operand> Sources, uint32_t Code = 0)
{
    cfold_instruction I;
    cfold_begin(&I, Opcode, &D);
    for (const kestrinp_operand &S : Sources)
        cfold_push_operand(&I, cfold_operand(S.value, S.code));
    return cfold_execute(&I, Code, 0);
}

} // namespace

bool llvm::kestrinEvalRecipF32Fma(uint32_t X, uint32_t &D, uint32_t &E)
{
    uint32_t Ra = 0, Xm = 0, T = 0;
    return kestrinp_eval(CFOLD_ADD_FRCP_APPROX_F32, Ra, { { X, 0 } }) &&
           kestrinp_eval(CFOLD_FMA_FREXPM_F32, Xm, { { X, 0 } }) &&
           kestrinp_eval(CFOLD_FMA_FMA_RSCALE_F32, T,
                         { { Xm, 0 }, { Ra, CFOLD_MOD_NEG }, { 0x3f800000u, 0 }, { 0, 0 } }, CFOLD_MOD_N) &&
           kestrinp_eval(CFOLD_FMA_FREXPE_F32, E, { { X, 0 } }, CFOLD_MOD_NEG) &&
           kestrinp_eval(CFOLD_FMA_FMA_F32, D, { { T, 0 }, { Ra, 0 }, { Ra, 0 } });
}

bool llvm::kestrinEvalRecipF32FromHalf(uint32_t X, uint32_t &D)
{
    uint32_t Ra = 0, Xm = 0, T = 0, E = 0;
    return kestrinp_eval(CFOLD_ADD_FRCP_APPROX_F32, Ra, { { X, CFOLD_MOD_H0 } }) &&
           kestrinp_eval(CFOLD_FMA_FREXPM_F32, Xm, { { X, CFOLD_MOD_H0 } }) &&
           kestrinp_eval(CFOLD_FMA_FMA_RSCALE_F32, T,
                         { { Xm, 0 }, { Ra, CFOLD_MOD_NEG }, { 0x3f800000u, 0 }, { 0, 0 } }, CFOLD_MOD_N) &&
           kestrinp_eval(CFOLD_FMA_FREXPE_F32, E, { { X, CFOLD_MOD_H0 } }, CFOLD_MOD_NEG) &&
           kestrinp_eval(CFOLD_FMA_FMA_RSCALE_F32, D, { { T, 0 }, { Ra, 0 }, { Ra, 0 }, { E, 0 } });
}

MachineBasicBlock *llvm::kestrinExpandFloatDivide(KestrinMIBuilder &B, MachineInstr &MI)
{
    const Register Quotient = MI.getOperand(0).getReg();
    switch (MI.getOpcode()) {
    case Kestrin::PSEUDO_FDIV_f32: {
        Register r, e;
        B.buildRecipF32Fma(MI.getOperand(3).getReg(), r, e);
        B.buildMulRScale(MI.getOperand(1).getReg(), r, e, Quotient);
        return MI.getParent();
    }
    case Kestrin::PSEUDO_FDIV_IMM_f32: {
        const MachineOperand &K = MI.getOperand(2);
        const uint32_t Bits = K.isFPImm() ? uint32_t(K.getFPImm()->getValueAPF().bitcastToAPInt().getZExtValue())
                                          : uint32_t(K.getImm());
        Register r, e;
        uint32_t Recip = 0, Exponent = 0;
        if (kestrinEvalRecipF32Fma(Bits, Recip, Exponent)) {
            B.beginNewDef(Kestrin::FMA_MOV_i32, r).addImm(int32_t(Recip)).finish();
            B.beginNewDef(Kestrin::FMA_MOV_i32, e).addImm(int32_t(Exponent)).finish();
        } else {
            /* No value while compiling: the steps at run time. */
            Register y;
            B.beginNewDef(Kestrin::FMA_MOV_i32, y).addImm(int32_t(Bits)).finish();
            B.buildRecipF32Fma(y, r, e);
        }
        B.buildMulRScale(MI.getOperand(1).getReg(), r, e, Quotient);
        return MI.getParent();
    }
    case Kestrin::PSEUDO_FDIV_v2f16: {
        Register r;
        B.buildRecipF32FromHalf(MI.getOperand(3).getReg(), r);
        B.buildMulToV2F16(MI.getOperand(1).getReg(), r, Quotient);
        return MI.getParent();
    }
    case Kestrin::PSEUDO_FDIV_IMM_f16: {
        const uint32_t Bits = uint32_t(MI.getOperand(2).getImm()) & 0xFFFFu;
        Register r;
        uint32_t Recip = 0;
        if (kestrinEvalRecipF32FromHalf(Bits, Recip)) {
            B.beginNewDef(Kestrin::FMA_MOV_i32, r).addImm(int32_t(Recip)).finish();
        } else {
            Register y;
            B.beginNewDef(Kestrin::FMA_MOV_i32, y).addImm(int32_t(Bits)).finish();
            B.buildRecipF32FromHalf(y, r);
        }
        B.buildMulToV2F16(MI.getOperand(1).getReg(), r, Quotient);
        return MI.getParent();
    }
    default:
        return nullptr;
    }
}
