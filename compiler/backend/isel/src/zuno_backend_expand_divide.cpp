/* Integer division and remainder: the GPU has no divide. A single-precision
 * reciprocal estimate of the divisor and a truncated product give the
 * quotient; 32-bit numerators of large magnitude take a slow block with two
 * integer correction steps. A remainder is the numerator minus quotient
 * times divisor. */
#include "compiler/backend/isel/src/zuno_backend_inserter_priv.h"

#include "compiler/backend/target/zuno_backend_instr_info.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;

namespace {

struct kestrinp_div_form {
    unsigned div, rem;
    unsigned to_float, to_int, rsub;
    bool is_signed;
};

const kestrinp_div_form kestrinp_narrow_forms[] = {
    { Kestrin::PSEUDO_DIV_s8, Kestrin::PSEUDO_REM_s8, Kestrin::FMA_S8_TO_F32, Kestrin::FMA_F32_TO_S32,
      Kestrin::FMA_IMRSUB_v4i8, true },
    { Kestrin::PSEUDO_DIV_u8, Kestrin::PSEUDO_REM_u8, Kestrin::FMA_U8_TO_F32, Kestrin::FMA_F32_TO_U32,
      Kestrin::FMA_IMRSUB_v4i8, false },
    { Kestrin::PSEUDO_DIV_s16, Kestrin::PSEUDO_REM_s16, Kestrin::FMA_S16_TO_F32, Kestrin::FMA_F32_TO_S32,
      Kestrin::FMA_IMRSUB_v2i16, true },
    { Kestrin::PSEUDO_DIV_u16, Kestrin::PSEUDO_REM_u16, Kestrin::FMA_U16_TO_F32, Kestrin::FMA_F32_TO_U32,
      Kestrin::FMA_IMRSUB_v2i16, false },
    { Kestrin::PSEUDO_DIV_s32, Kestrin::PSEUDO_REM_s32, Kestrin::FMA_S32_TO_F32, Kestrin::FMA_F32_TO_S32,
      Kestrin::FMA_IMRSUB_i32, true },
    { Kestrin::PSEUDO_DIV_u32, Kestrin::PSEUDO_REM_u32, Kestrin::FMA_U32_TO_F32, Kestrin::FMA_F32_TO_U32,
      Kestrin::FMA_IMRSUB_i32, false },
};

/* Numerators below this magnitude divide exactly with one product. */
constexpr float kestrinp_fast_bound = 5657852.0f;

/* The slow block's quotient of magnitudes: n and d are the integer
 * magnitudes, a and r the float numerator and reciprocal (read as
 * magnitudes by their lists for the signed form). */
Register kestrinp_corrected_quotient(KestrinMIBuilder &B, const KestrinSubtarget &ST, Register a, Register r,
                                     Register n, Register d, bool magnitudes)
{
    const unsigned mag = magnitudes ? unsigned(KMC_abs) : 0u;
    Register t1, q1, t2, t3, q2, c, q3, q;
    B.beginNewDef(Kestrin::FMA_FMA_f32, t1).addRegMod(a, mag).addRegMod(r, mag).addFPImm(-768.0f).finish(KMC_clamp_0_inf);
    B.beginNewDef(Kestrin::FMA_F32_TO_U32, q1).addReg(t1).finish(KMC_round_zero);
    const Register r1 = B.newReg32();
    B.buildMulRSub(Kestrin::FMA_IMRSUB_i32, r1, d, q1, n, ST);
    B.beginNewDef(Kestrin::FMA_U32_TO_F32, t2).addReg(r1).finish();
    B.beginNewDef(Kestrin::FMA_FMA_f32, t3).addReg(t2).addRegMod(r, mag).addFPImm(-0.5f).finish(KMC_clamp_0_inf);
    B.beginNewDef(Kestrin::FMA_F32_TO_U32, q2).addReg(t3).finish(KMC_round_zero);
    const Register r2 = B.newReg32();
    B.buildMulRSub(Kestrin::FMA_IMRSUB_i32, r2, d, q2, r1, ST);
    B.beginNewDef(Kestrin::FMA_ICMP_u32, c).addReg(r2).addReg(d).finish(KMC_ge);
    B.beginNewDef(Kestrin::FMA_IADD_i32, q3).addReg(q2).addReg(c).finish();
    B.beginNewDef(Kestrin::FMA_IADD_i32, q).addReg(q3).addReg(q1).finish();
    return q;
}

/* The remainder n - q * d (by `rsub`) when `rem`, else q itself. */
Register kestrinp_result(KestrinMIBuilder &B, const KestrinSubtarget &ST, unsigned rsub, bool rem, Register q,
                         Register d, Register n)
{
    if (!rem)
        return q;
    const Register v = rsub == Kestrin::FMA_IMRSUB_i64 ? B.newReg64() : B.newReg32();
    B.buildMulRSub(rsub, v, q, d, n, ST);
    return v;
}

/* The slow block's end, the fast block (one truncated product `mul` of
 * the float numerator a and reciprocal r, one conversion `toInt`) and the
 * join's PHI of the two results. */
MachineBasicBlock *kestrinp_fast_and_join(KestrinMIBuilder &B, const KestrinSubtarget &ST, MachineInstr &MI,
                                          MachineBasicBlock *const blocks[3], Register slowResult, unsigned mul,
                                          Register a, Register r, unsigned toInt, unsigned rsub, bool rem)
{
    MachineBasicBlock *slow = blocks[0], *fast = blocks[1], *join = blocks[2];
    const Register num = MI.getOperand(1).getReg(), den = MI.getOperand(3).getReg();
    kestrinJumpTo(B, join);
    B.moveToStart(*fast);
    Register p, q;
    B.beginNewDef(mul, p).addReg(a).addReg(r).finish(KMC_round_zero);
    B.beginNewDef(toInt, q).addReg(p).finish(KMC_round_zero);
    const Register fastResult = kestrinp_result(B, ST, rsub, rem, q, den, num);
    kestrinJumpTo(B, join);
    B.moveToStart(*join);
    B.buildPhi2(MI.getOperand(0).getReg(), slowResult, slow, fastResult, fast);
    return join;
}

MachineBasicBlock *kestrinp_divide32(KestrinMIBuilder &B, MachineInstr &MI, const KestrinSubtarget &ST,
                                     const kestrinp_div_form &form, bool rem)
{
    const Register num = MI.getOperand(1).getReg(), den = MI.getOperand(3).getReg();
    Register a, b, m;
    B.beginNewDef(form.to_float, a).addOperandMod(MI.getOperand(1), 0).finish();
    B.beginNewDef(form.to_float, b).addOperandMod(MI.getOperand(3), 0).finish();
    const Register r = B.buildDivRecipF32(b);
    B.beginNewDef(Kestrin::FMA_FABS_f32, m).addReg(a).finish();

    MachineBasicBlock *blocks[3];
    kestrinSplitForExpansion(MI, blocks, 3);
    MachineBasicBlock *slow = blocks[0], *fast = blocks[1];
    B.begin(Kestrin::ADD_BRANCH_f32).addReg(m).addFPImm(kestrinp_fast_bound);
    kestrinEndWithBranch(B, fast, KMC_lt, slow);

    /* Slow block. */
    B.moveToStart(*slow);
    Register slowResult;
    if (!form.is_signed) {
        const Register q = kestrinp_corrected_quotient(B, ST, a, r, num, den, false);
        slowResult = q;
    } else {
        Register an, dn, s, nq, qs;
        B.beginNewDef(Kestrin::FMA_IABS_s32, an).addOperandMod(MI.getOperand(1), 0).finish();
        B.beginNewDef(Kestrin::FMA_IABS_s32, dn).addOperandMod(MI.getOperand(3), 0).finish();
        const Register q = kestrinp_corrected_quotient(B, ST, a, r, an, dn, true);
        B.beginNewDef(Kestrin::FMA_XOR_i32, s).addOperandMod(MI.getOperand(1), 0).addOperandMod(MI.getOperand(3), 0).finish();
        B.beginNewDef(Kestrin::FMA_ISUB_i32, nq).addImm(0).addReg(q).finish();
        /* The negated quotient when the signs differ. */
        B.beginNewDef(Kestrin::FMA_CSEL_u32, qs).addReg(s).addImm(0x80000000).addReg(nq).addReg(q).finish(KMC_ge);
        slowResult = qs;
    }
    slowResult = kestrinp_result(B, ST, Kestrin::FMA_IMRSUB_i32, rem, slowResult, den, num);
    return kestrinp_fast_and_join(B, ST, MI, blocks, slowResult, Kestrin::FMA_FMUL_f32, a, r, form.to_int,
                                  Kestrin::FMA_IMRSUB_i32, rem);
}

/* Signed 64-bit: the unsigned division of the magnitudes, negated in the
 * join block by the sign word (the numerator's for a remainder, the
 * operands' differing signs for a quotient). */
MachineBasicBlock *kestrinp_divide_s64(KestrinMIBuilder &B, MachineInstr &MI, const KestrinSubtarget &ST, bool rem)
{
    const Register num = MI.getOperand(1).getReg(), den = MI.getOperand(3).getReg();
    const Register an = B.newReg64(), dn = B.newReg64();
    B.buildAbs64(an, num);
    B.buildAbs64(dn, den);
    Register s = B.newReg32();
    if (rem) {
        B.beginDef(TargetOpcode::COPY, s).addRegHi(num).finish();
    } else {
        const Register h1 = B.newReg32(), h2 = B.newReg32();
        B.beginDef(TargetOpcode::COPY, h1).addRegHi(num).finish();
        B.beginDef(TargetOpcode::COPY, h2).addRegHi(den).finish();
        s = Register();
        B.beginNewDef(Kestrin::FMA_XOR_i32, s).addReg(h1).addReg(h2).finish();
    }
    const Register q = B.newReg64();
    MachineBasicBlock *join = B.buildDivRem64(ST, MI, an, dn, q, rem);
    Register l, b, h, rl, rh;
    B.beginNewDef(Kestrin::FMA_ISUB_i32, l).addImm(0).addRegLo(q).finish();
    B.beginNewDef(Kestrin::FMA_ICMP_u32, b).addReg(l).addImm(0).finish(KMC_gt);
    B.beginNewDef(Kestrin::FMA_ISUBB_i32, h).addImm(0).addRegHi(q).addReg(b).finish();
    const Register nq = B.newReg64(), p0 = B.newReg64(), p1 = B.newReg64();
    B.buildPair64(nq, l, h);
    B.beginDef(TargetOpcode::IMPLICIT_DEF, p0).finish();
    B.beginNewDef(Kestrin::ADD_MUX_i32, rl).addRegLo(nq).addRegLo(q).addReg(s).finish(KMC_neg);
    B.beginDef(TargetOpcode::INSERT_SUBREG, p1).addReg(p0).addReg(rl).addImm(Kestrin::subreg_0).finish();
    B.beginNewDef(Kestrin::ADD_MUX_i32, rh).addRegHi(nq).addRegHi(q).addReg(s).finish(KMC_neg);
    B.beginDef(TargetOpcode::INSERT_SUBREG, MI.getOperand(0).getReg()).addReg(p1).addReg(rh).addImm(Kestrin::subreg_1).finish();
    return join;
}

/* 64-bit division where the GPU has double precision: a double
 * reciprocal of the divisor, refined once from the single-precision one
 * and biased 128 units in the last place up, so the truncated product
 * never exceeds the quotient. Numerators of magnitude below 1.5 * 2^44
 * divide exactly with that product (fast block); larger ones take two
 * integer correction steps (slow block). The signed forms divide the
 * magnitudes and negate the quotient when the signs differ. */
MachineBasicBlock *kestrinp_divide64_double(KestrinMIBuilder &B, MachineInstr &MI, const KestrinSubtarget &ST,
                                            bool isSigned, bool rem)
{
    const MachineOperand &num = MI.getOperand(1), &den = MI.getOperand(3);
    const unsigned toDouble = isSigned ? Kestrin::FMA_S64_TO_F64 : Kestrin::FMA_U64_TO_F64;
    Register x, y, ym, f, ra, fm, e, fx, r32, rd, e2, yx, r0, r, k;
    B.beginNewDef(toDouble, x).addOperandMod(num, 0).finish();
    B.beginNewDef(toDouble, y).addOperandMod(den, 0).finish();
    /* The conversions read and write whole registers: the mantissa pair
     * narrows as one source, the single word widens as one. */
    B.beginNewDef(Kestrin::FMA_FREXPM_f64, ym).addReg(y).finish();
    B.beginNewDef(Kestrin::FMA_F64_TO_F32, f).addReg(ym).finish();
    B.beginNewDef(Kestrin::ADD_FRCP_APPROX_f32, ra).addReg(f).finish();
    B.beginNewDef(Kestrin::FMA_FREXPM_f32, fm).addReg(f).finish();
    B.beginNewDef(Kestrin::FMA_FMA_f32, e).addReg(fm).addRegNeg(ra).addFPImm(1.0f).finish();
    B.beginNewDef(Kestrin::FMA_FREXPE_f32, fx).addReg(f).finish(KMC_neg);
    B.beginNewDef(Kestrin::FMA_FMA_RSCALE_f32, r32).addReg(e).addReg(ra).addReg(ra).addReg(fx).finish();
    B.beginNewDef(Kestrin::FMA_F32_TO_F64, rd).addReg(r32).finish();
    /* 1 - ym * rd: the double fused multiply-add has no field for its
     * second source's sign, the scaled one (by 2^0) has. */
    B.beginNewDef(Kestrin::FMA_FMA_RSCALE_f64, e2).addReg(ym).addRegNeg(rd).addFPImm64(1.0).addImm(0).finish(KMC_n);
    B.beginNewDef(Kestrin::FMA_FREXPE_f64, yx).addReg(y).finish(KMC_neg);
    B.beginNewDef(Kestrin::FMA_FMA_RSCALE_f64, r0).addReg(e2).addReg(rd).addReg(rd).addReg(yx).finish();
    B.beginNewDef(Kestrin::FMA_IADD_i64, r).addReg(r0).addImm(0x80).finish();
    /* |x|: the double rows have no field for a source's magnitude, so the
     * signed forms clear the sign bits (x and r) by AND; an unsigned x is
     * its magnitude. */
    Register ax = x, ar = r;
    if (isSigned) {
        ax = ar = Register();
        B.beginNewDef(Kestrin::FMA_AND_i64, ax).addReg(x).addImm(0x7fffffffffffffff).finish();
        B.beginNewDef(Kestrin::FMA_AND_i64, ar).addReg(r).addImm(0x7fffffffffffffff).finish();
    }
    B.beginNewDef(Kestrin::FMA_FCMP_f64, k).addReg(ax).addImm(0x42b8000000000000).finish(KMC_lt);

    MachineBasicBlock *blocks[3];
    kestrinSplitForExpansion(MI, blocks, 3);
    MachineBasicBlock *slow = blocks[0], *fast = blocks[1];
    /* The compare's word is its low word: taken as it is. */
    B.begin(Kestrin::ADD_BRANCHZ_i32).addReg(k);
    kestrinEndWithBranch(B, fast, KMC_ne, slow);

    /* Slow block, on magnitudes for the signed forms. The estimates need
     * no clamp at zero (nor has the double fused multiply-add a field for
     * one): the unsigned conversion gives 0 for a negative or NaN estimate
     * as the clamp would. */
    B.moveToStart(*slow);
    Register n = num.getReg(), d = den.getReg();
    if (isSigned) {
        n = d = Register();
        B.beginNewDef(Kestrin::FMA_IABS_s64, n).addOperandMod(num, 0).finish();
        B.beginNewDef(Kestrin::FMA_IABS_s64, d).addOperandMod(den, 0).finish();
    }
    Register t1, q1, t2, t3, q2, c, q3, q;
    const Register r1 = B.newReg64(), r2 = B.newReg64();
    B.beginNewDef(Kestrin::FMA_FMA_f64, t1).addReg(ax).addReg(ar).addFPImm64(-786432.0).finish();
    B.beginNewDef(Kestrin::FMA_F64_TO_U64, q1).addReg(t1).finish(KMC_round_zero);
    B.buildMulRSub(Kestrin::FMA_IMRSUB_i64, r1, q1, d, n, ST);
    B.beginNewDef(Kestrin::FMA_U64_TO_F64, t2).addReg(r1).finish();
    B.beginNewDef(Kestrin::FMA_FMA_f64, t3).addReg(t2).addReg(ar).addFPImm64(-0.5).finish();
    B.beginNewDef(Kestrin::FMA_F64_TO_U64, q2).addReg(t3).finish(KMC_round_zero);
    B.buildMulRSub(Kestrin::FMA_IMRSUB_i64, r2, q2, d, r1, ST);
    B.beginNewDef(Kestrin::FMA_ICMP_u64, c).addReg(r2).addReg(d).finish(KMC_ge);
    B.beginNewDef(Kestrin::FMA_IADD_i64, q3).addReg(q2).addReg(c).finish();
    B.beginNewDef(Kestrin::FMA_IADD_i64, q).addReg(q3).addReg(q1).finish();
    if (isSigned) {
        Register s, nq, qs;
        B.beginNewDef(Kestrin::FMA_XOR_i64, s).addOperandMod(num, 0).addOperandMod(den, 0).finish();
        B.beginNewDef(Kestrin::FMA_ISUB_i64, nq).addImm(0).addReg(q).finish();
        /* The negated quotient when the signs differ. */
        B.beginNewDef(Kestrin::FMA_CSEL_u64, qs).addReg(s).addImm(0x7fffffffffffffff).addReg(nq).addReg(q).finish(KMC_gt);
        q = qs;
    }
    q = kestrinp_result(B, ST, Kestrin::FMA_IMRSUB_i64, rem, q, den.getReg(), num.getReg());
    return kestrinp_fast_and_join(B, ST, MI, blocks, q, Kestrin::FMA_FMUL_f64, x, r,
                                  isSigned ? Kestrin::FMA_F64_TO_S64 : Kestrin::FMA_F64_TO_U64, Kestrin::FMA_IMRSUB_i64,
                                  rem);
}

} // namespace

MachineBasicBlock *llvm::kestrinExpandDivide(KestrinMIBuilder &B, MachineInstr &MI, const KestrinSubtarget &ST)
{
    const unsigned opc = MI.getOpcode();
    const bool wide = opc == Kestrin::PSEUDO_DIV_u64 || opc == Kestrin::PSEUDO_REM_u64 ||
                      opc == Kestrin::PSEUDO_DIV_s64 || opc == Kestrin::PSEUDO_REM_s64;
    if (wide && ST.hasIsaImplementsInstructionsFp64())
        return kestrinp_divide64_double(B, MI, ST, opc == Kestrin::PSEUDO_DIV_s64 || opc == Kestrin::PSEUDO_REM_s64,
                                        opc == Kestrin::PSEUDO_REM_u64 || opc == Kestrin::PSEUDO_REM_s64);
    if (opc == Kestrin::PSEUDO_DIV_u64 || opc == Kestrin::PSEUDO_REM_u64)
        return B.buildDivRem64(ST, MI, MI.getOperand(1).getReg(), MI.getOperand(3).getReg(),
                               MI.getOperand(0).getReg(), opc == Kestrin::PSEUDO_REM_u64);
    if (opc == Kestrin::PSEUDO_DIV_s64 || opc == Kestrin::PSEUDO_REM_s64)
        return kestrinp_divide_s64(B, MI, ST, opc == Kestrin::PSEUDO_REM_s64);
    for (const kestrinp_div_form &form : kestrinp_narrow_forms) {
        if (opc != form.div && opc != form.rem)
            continue;
        const bool rem = opc == form.rem;
        if (form.rsub == Kestrin::FMA_IMRSUB_i32)
            return kestrinp_divide32(B, MI, ST, form, rem);
        Register a, b, p;
        B.beginNewDef(form.to_float, a).addOperandMod(MI.getOperand(1), 0).finish();
        B.beginNewDef(form.to_float, b).addOperandMod(MI.getOperand(3), 0).finish();
        const Register r = B.buildDivRecipF32(b);
        B.beginNewDef(Kestrin::FMA_FMUL_f32, p).addReg(a).addReg(r).finish(KMC_round_zero);
        const Register d = MI.getOperand(0).getReg();
        if (!rem) {
            B.beginDef(form.to_int, d).addReg(p).finish(KMC_round_zero);
        } else {
            Register q;
            B.beginNewDef(form.to_int, q).addReg(p).finish(KMC_round_zero);
            B.buildMulRSub(form.rsub, d, q, MI.getOperand(3).getReg(), MI.getOperand(1).getReg(), ST);
        }
        return MI.getParent();
    }
    return nullptr;
}
