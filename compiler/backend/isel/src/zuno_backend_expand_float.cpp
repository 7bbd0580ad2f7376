/* The single-precision function sequences: reciprocals, square roots and
 * their reciprocals, exponentials, logarithms, powers, the sine and cosine
 * of pi times x, the inverse tangent family, the hyperbolic functions and
 * the cube root. The GPU has table and approximation steps and scaled fused
 * operations, no instruction for any of these functions: each pseudo is a
 * fixed sequence of them (the full-range ones with a block or two), built
 * before the pseudo by the bound builder. Every intermediate value is a new
 * virtual register. */
#include "compiler/backend/isel/src/zuno_backend_inserter_priv.h"
#include "compiler/backend/isel/zuno_backend_gpu_intrinsic_nodes.h"
#include "compiler/backend/isel/zuno_backend_selector.h"
#include "compiler/backend/target/zuno_backend_instr_info.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;

namespace {

using namespace Kestrin;

/* ---- Shared pieces of the sequences ---------------------------------------- */

/* The square root of X by its reciprocal square root estimate and one
 * correction: rq, the "sqrt" mantissa xm, s = xm * rq, the residual e and
 * the exponent xx (the first five steps of every single-precision root). */
struct kestrinp_sqrt_steps {
    // All but xx belong to the mantissa: with X = xm * 4^xx, s approximates sqrt(xm), and the
    // caller's last step must multiply by 2^xx to reach sqrt(X).
    Register rq, xm, s, e, xx;
};

// The caller finishes with s - |rq| * e, a Newton step, since e is half of s * s - xm. With xm =
// 0.5 and an estimate rq = 1.4, s is 0.7, e is (0.49 - 0.5) / 2 = -0.005, and the result is 0.7 +
// 1.4 * 0.005 = 0.707. The last step is left out because callers differ in how they round it.
kestrinp_sqrt_steps kestrinp_sqrt_head(KestrinMIBuilder &B, Register X)
{
    kestrinp_sqrt_steps k;
    B.beginNewDef(ADD_FRSQ_APPROX_f32, k.rq).addReg(X).finish();
    B.beginNewDef(FMA_FREXPM_f32, k.xm).addReg(X).finish(KMC_sqrt);
    // The "left" rule matters for a zero or infinite X: the estimate is then infinite or zero, and
    // an ordinary product of the two would be NaN.
    B.beginNewDef(FMA_FMUL_RSCALE_f32, k.s).addReg(k.xm).addReg(k.rq).addImm(0).finish(KMC_left);
    B.beginNewDef(FMA_FMA_RSCALE_f32, k.e).addReg(k.s).addReg(k.s).addRegNeg(k.xm).addImm(-1).finish();
    B.beginNewDef(FMA_FREXPE_f32, k.xx).addReg(X).finish(KMC_sqrt);
    return k;
}

/* D = sqrt(X): the head and its last step. */
void kestrinp_sqrt(KestrinMIBuilder &B, Register X, Register D)
{
    const kestrinp_sqrt_steps k = kestrinp_sqrt_head(B, X);
    // rq is read as a magnitude so that the sign of the estimate cannot turn the correction round.
    // The exponent is applied in this same operation, so the correction and the scaling share one
    // rounding.
    B.beginDef(FMA_FMA_RSCALE_f32, D).addRegMod(k.rq, KMC_abs).addRegNeg(k.e).addReg(k.s).addReg(k.xx).finish(KMC_n);
}

/* The first eight steps of the natural logarithm (and of log10): u = m*r - 1,
 * the polynomial p3 and hi = e ln 2 + table. */
struct kestrinp_log_steps {
    // The logarithm is u * p3 + hi. The last multiply-add is left to the caller, which either
    // writes it to the result or multiplies it once more for another base.
    Register u, p3, hi;
};

// X is split as m * 2^e and rt is a table value near 1/m, so u is small and ln X = e ln 2 - ln rt
// + ln(1 + u). The table read with KMC_natural supplies the middle term, and the nested
// multiply-adds p1, p2 and p3 approximate ln(1 + u) / u.
kestrinp_log_steps kestrinp_log_head(KestrinMIBuilder &B, Register X)
{
    kestrinp_log_steps k;
    Register m, rt, lt, p1, e, p2, ef;
    B.beginNewDef(FMA_FREXPM_f32, m).addReg(X).finish(KMC_log);
    B.beginNewDef(ADD_FLOG_TABLE_f32, rt).addReg(X).finish(KMC_red);
    // The fused form matters: m * rt lies close to 1, and a product rounded before the subtraction
    // would lose the low bits that u consists of.
    B.beginNewDef(FMA_FMA_f32, k.u).addReg(m).addReg(rt).addImm(0xbf800000).finish();
    B.beginNewDef(ADD_FLOG_TABLE_f32, lt).addReg(X).finish(KMC_natural);
    B.beginNewDef(FMA_FMA_f32, p1).addReg(k.u).addImm(0xbe800000).addImm(0x3eaaaaab).finish();
    B.beginNewDef(FMA_FREXPE_f32, e).addReg(X).finish(KMC_log);
    B.beginNewDef(FMA_FMA_f32, p2).addReg(k.u).addReg(p1).addImm(0xbf000000).finish();
    B.beginNewDef(FMA_S32_TO_F32, ef).addReg(e).finish();
    B.beginNewDef(FMA_FMA_f32, k.hi).addReg(ef).addImm(0x3f317218).addReg(lt).finish();
    B.beginNewDef(FMA_FMA_f32, k.p3).addReg(k.u).addReg(p2).addImm(0x3f800000).finish();
    return k;
}

/* The inverse tangent core on (Y, X): the result scaled by S (an
 * immediate, or a floating-point immediate when `SIsFP`), its sign taken
 * from Z. ATAN2 adds -pi for a negative X. */
struct kestrinp_atan_args {
    Register Y, X; /* X invalid: the floating-point immediate 1.0 */
    // The result is multiplied by 2^S. Asin and acos pass 1 because they compute the tangent of
    // half the angle. S is ignored when SIsFP is set, where the exponent operand is the immediate
    // 0.0.
    int64_t S = 0;
    bool SIsFP = false;
    Register Z;
    // Needs a valid X, since the core then compares that register's sign bit.
    bool Atan2 = false;
};

// The angle is split as atan(t) + atan(q), with t the coarse tangent in the high half of the
// assist result and q = (|y| - t|x|) / (|x| + t|y|). For y = x = 1 and t = 0.5, num is 0.5, den is
// 1.5 and q is 1/3; atan(0.5) + atan(1/3) = 0.4636 + 0.3217 = 0.7854. The table supplies atan(t),
// and q is small enough for a short polynomial in its square.
void kestrinp_atan_core(KestrinMIBuilder &B, const kestrinp_atan_args &A, Register D)
{
    // Appends to the instruction being built, so it must run between that instruction's begin and
    // finish; hence the split chains below.
    auto addX = [&]() -> KestrinMIBuilder & { return A.X ? B.addReg(A.X) : B.addFPImm(1.0f); };
    Register a, l1, l2, den, m, num, ra, e, rr, ex, q, tb, q2, o, p1, tb2, p2, res;
    B.beginNewDef(ADD_FATAN_ASSIST_f32, a).addReg(A.Y);
    addX().finish();
    // Y and X are scaled by the same power of two, which leaves their quotient as it was and keeps
    // den and num in range.
    B.beginNewDef(FMA_LDEXP_f32, l1).addReg(A.Y).addReg(a).finish(KMC_inf);
    B.beginNewDef(FMA_LDEXP_f32, l2);
    addX().addReg(a).finish(KMC_inf0);
    B.beginNewDef(FMA_FMA_f32, den).addRegMod(l1, KMC_abs).addRegMod(a, KMC_h1).addRegMod(l2, KMC_abs).finish();
    B.beginNewDef(FMA_FREXPM_f32, m).addReg(den).finish();
    B.beginNewDef(FMA_FMA_f32, num).addRegMod(a, KMC_h1).addRegMod2(l2, KMC_neg, KMC_abs).addRegMod(l1, KMC_abs).finish();
    B.beginNewDef(ADD_FRCP_APPROX_f32, ra).addReg(den).finish();
    // One refinement of 1/den on its mantissa: e = 1 - m * ra, then ra + ra * e. With m = 0.75 and
    // ra = 1.3, e is 0.025 and rr is 1.3325, near 1.3333. The exponent is put back when q is
    // formed.
    B.beginNewDef(FMA_FMA_RSCALE_f32, e).addReg(m).addRegNeg(ra).addFPImm(1.0f).addImm(0).finish(KMC_n);
    B.beginNewDef(FMA_FMA_f32, rr).addReg(e).addReg(ra).addReg(ra).finish();
    B.beginNewDef(FMA_FREXPE_f32, ex).addReg(den).finish(KMC_neg);
    B.beginNewDef(FMA_FMUL_RSCALE_f32, q).addReg(num).addReg(rr).addReg(ex).finish();
    B.beginNewDef(ADD_FATAN_TABLE_f32, tb).addReg(A.Y);
    addX().finish();
    B.beginNewDef(FMA_FMUL_f32, q2).addReg(q).addReg(q).finish();
    // The unsigned compare with 0x80000000 tests the sign bit, so a negative zero counts as
    // negative too. For y = 1 and x = -1 the sum is 0.785 - 3.142 = -2.356; the magnitude is
    // right, and the last step replaces the sign with that of Z.
    if (A.Atan2)
        B.beginNewDef(FMA_CSEL_u32, o).addReg(A.X).addImm(0x80000000).addImm(0xc0490fdb).addFPImm(0.0f).finish(KMC_ge);
    B.beginNewDef(FMA_FMA_f32, p1).addReg(q2).addImm(0x3e4b2a00).addImm(0xbeaaaaab).finish();
    if (A.Atan2)
        B.beginNewDef(FMA_FADD_f32, tb2).addReg(tb).addReg(o).finish();
    B.beginNewDef(FMA_FMA_f32, p2).addReg(q2).addReg(p1).addFPImm(1.0f).finish();
    // The instruction stays open here, since its last source is added below in one of two
    // immediate forms.
    B.beginNewDef(FMA_FMA_RSCALE_f32, res).addReg(p2).addReg(q).addReg(A.Atan2 ? tb2 : tb);
    if (A.SIsFP)
        B.addFPImm(0.0f);
    else
        B.addImm(A.S);
    B.finish();
    // A bitwise select: the sign bit comes from Z and the other bits from res. The core works on
    // magnitudes, so the sign of res itself carries no meaning.
    B.beginDef(FMA_MUX_i32, D).addReg(A.Z).addReg(res).addImm(0x80000000).finish(KMC_bit);
}

/* Blocks of an expansion: `N` new blocks after the pseudo's block. */
template <unsigned N> struct kestrinp_blocks {
    // In the expansions below the last block is the join, and the others are the branch's arms.
    MachineBasicBlock *b[N];
    MachineBasicBlock *origin;
    // The origin is read before the split, which may change the block MI belongs to. The PHIs name
    // it as the incoming block for the values that come straight from the branch. Code built
    // before this object is constructed lies ahead of the branch.
    kestrinp_blocks(MachineInstr &MI) : origin(MI.getParent()) { kestrinSplitForExpansion(MI, b, N); }
};

/* ---- Families ----------------------------------------------------------------- */

MachineBasicBlock *kestrinp_divide_and_roots(KestrinMIBuilder &B, MachineInstr &MI, const KestrinSubtarget &ST)
{
    // Operand 0 is the result, operand 1 the first source and operand 3 the second, where there is
    // one. A null return means the opcode is not of this family, and nothing has been built then,
    // so the caller can try the next one.
    const Register D = MI.getOperand(0).getReg();
    const Register X = MI.getOperand(1).getReg();
    const bool table2 = ST.hasIsaImplementsInstructionsTable2();
    switch (MI.getOpcode()) {
    case PSEUDO_FRECIP_f32:
        B.buildRecipF32(X, D);
        return MI.getParent();
    case PSEUDO_FRECIP_FAST_f32:
        // Without the one-step instruction the fast form falls back to the refined sequence, which
        // is slower but no less precise.
        if (table2)
            B.beginDef(ADD_FRCP_f32, D).addReg(X).finish();
        else
            B.buildRecipF32(X, D);
        return MI.getParent();
    // The estimate belongs to X's mantissa, so the negated exponent finishes the job without a
    // refinement. If 8 splits into 0.5 and 2^4, the estimate is 2 and 2 * 2^-4 = 0.125.
    case PSEUDO_HALF_RECIP: {
        Register ra, ex;
        B.beginNewDef(ADD_FRCP_APPROX_f32, ra).addReg(X).finish();
        B.beginNewDef(FMA_FREXPE_f32, ex).addReg(X).finish(KMC_neg);
        B.beginDef(FMA_LDEXP_f32, D).addReg(ra).addReg(ex).finish();
        return MI.getParent();
    }
    case PSEUDO_HALF_DIVIDE: {
        const Register Y = MI.getOperand(3).getReg();
        Register ra, ex;
        B.beginNewDef(ADD_FRCP_APPROX_f32, ra).addReg(Y).finish();
        B.beginNewDef(FMA_FREXPE_f32, ex).addReg(Y).finish(KMC_neg);
        // X, the estimate and the exponent go into one scaled product, so no unscaled quotient is
        // formed that could overflow before the scaling.
        B.beginDef(FMA_FMUL_RSCALE_f32, D).addReg(X).addReg(ra).addReg(ex).finish();
        return MI.getParent();
    }
    // The quotient is built in pieces on the mantissas: q0 from the refined reciprocal, then q1
    // from what q0 leaves of the numerator, and a third piece only where q1's low bits call for
    // it. The exponents are held back to the last addition, so the result is rounded to its final
    // precision just once.
    case PSEUDO_FDIV_ROUND_NE: {
        const Register Y = MI.getOperand(3).getReg();
        Register ra, ym, e, yx, r, xm, q0, xx, rs, ex, q1, rs2, c, q2;
        B.beginNewDef(ADD_FRCP_APPROX_f32, ra).addReg(Y).finish();
        B.beginNewDef(FMA_FREXPM_f32, ym).addReg(Y).finish();
        B.beginNewDef(FMA_FMA_RSCALE_f32, e).addReg(ym).addRegNeg(ra).addImm(0x3f800000).addImm(0).finish(KMC_n);
        B.beginNewDef(FMA_FREXPE_f32, yx).addReg(Y).finish();
        B.beginNewDef(FMA_FMA_f32, r).addReg(e).addReg(ra).addReg(ra).finish();
        B.beginNewDef(FMA_FREXPM_f32, xm).addReg(X).finish();
        B.beginNewDef(FMA_FMUL_SLICE_f32, q0).addReg(xm).addReg(r).finish();
        B.beginNewDef(FMA_FREXPE_f32, xx).addReg(X).finish();
        // The remainder xm - ym * q0, taken in one fused step. Multiplied by the reciprocal it
        // gives the part of the quotient that q0 lacks.
        B.beginNewDef(FMA_FMA_RSCALE_f32, rs).addReg(ym).addRegNeg(q0).addReg(xm).addImm(0).finish(KMC_n);
        B.beginNewDef(FMA_ISUB_i32, ex).addReg(xx).addReg(yx).finish();
        B.beginNewDef(FMA_FMUL_SLICE_f32, q1).addReg(rs).addReg(r).finish();
        kestrinp_blocks<2> k(MI);
        MachineBasicBlock *A = k.b[0], *J = k.b[1];
        // The branch jumps straight to the join when q1 can be used as it is; otherwise block A
        // works out what q1 still leaves.
        B.begin(ADD_BRANCH_LOWBITS_f32).addReg(q1);
        kestrinEndWithBranch(B, J, 0, A);
        B.moveToStart(*A);
        B.beginNewDef(FMA_FMA_RSCALE_f32, rs2).addReg(ym).addRegNeg(q1).addReg(rs).addImm(0).finish(KMC_n);
        B.beginNewDef(FMA_FMUL_SLICE_f32, c).addReg(rs2).addReg(r).finish();
        // Round-to-odd marks an inexact sum in its last bit. The final addition can then tell a
        // value just beside a midpoint from one on it; an ordinary rounding here could round twice
        // and give the wrong neighbour.
        B.beginNewDef(ADD_FADD_f32, q2).addReg(q1).addReg(c).finish(KMC_round_odd);
        kestrinJumpTo(B, J);
        B.moveToStart(*J);
        const Register q = B.newReg32();
        B.buildPhi2(q, q1, k.origin, q2, A);
        B.beginDef(ADD_FADD_RSCALE_f32, D).addReg(q0).addReg(q).addReg(ex).finish(KMC_n);
        return J;
    }
    case PSEUDO_FSQRT_f32:
        kestrinp_sqrt(B, X, D);
        return MI.getParent();
    case PSEUDO_FSQRT_FAST_f32: {
        Register xm, xx, rq;
        // The estimate below is taken from the mantissa xm, not from X, and goes without a
        // correction step, so the root is as good as the estimate. The "left" product covers a
        // zero or infinite X.
        B.beginNewDef(FMA_FREXPM_f32, xm).addReg(X).finish(KMC_sqrt);
        B.beginNewDef(FMA_FREXPE_f32, xx).addReg(X).finish(KMC_sqrt);
        B.beginNewDef(ADD_FRSQ_f32, rq).addReg(xm).finish();
        B.beginDef(FMA_FMUL_RSCALE_f32, D).addReg(xm).addReg(rq).addReg(xx).finish(KMC_left);
        return MI.getParent();
    }
    case PSEUDO_FSQRT_RNE: {
        const kestrinp_sqrt_steps s = kestrinp_sqrt_head(B, X);
        Register t, u, w;
        // The root is rounded toward zero, so t is the candidate below the exact value. Together
        // with its upper neighbour u it brackets the root, and the last two steps choose between
        // them.
        B.beginNewDef(FMA_FMA_RSCALE_f32, t).addRegMod(s.rq, KMC_abs).addRegNeg(s.e).addReg(s.s).addReg(s.xx);
        B.finish2(KMC_round_zero, KMC_n);
        // The immediate 1 is the bit pattern of the smallest denormal. Adding it with upward
        // rounding moves t to the next representable number, whatever t's exponent.
        B.beginNewDef(FMA_FADD_f32, u).addReg(t).addImm(1).finish(KMC_round_up);
        B.beginNewDef(FMA_FMA_f32, w).addReg(u).addReg(t).addRegMod(X, KMC_neg).finish();
        // w is t * u - X, and its sign bit tells on which side of the two candidates' middle the
        // root lies. As a coarse example, take t = 1.4 and u = 1.5: for X = 2 the product 2.1 is
        // larger and t stays, while for X = 2.2 it is smaller and u is taken, as sqrt(2.2) =
        // 1.483.
        B.beginDef(FMA_CSEL_u32, D).addReg(w).addImm(0x80000000).addReg(u).addReg(t).finish(KMC_ge);
        return MI.getParent();
    }
    /* A half root: the half times its reciprocal root estimate, whose
     * "left" product keeps a zero or infinite x; no refinement step (within
     * 1.6 ulp of binary16). Two lanes take one estimate each. */
    case PSEUDO_FSQRT_f16:
    case PSEUDO_FSQRT_v2f16: {
        Register rq;
        if (MI.getOpcode() == PSEUDO_FSQRT_f16) {
            B.beginNewDef(ADD_FRSQ_f16, rq).addReg(X).finish();
        } else {
            Register r0, r1;
            B.beginNewDef(ADD_FRSQ_f16, r0).addReg(X).finish();
            B.beginNewDef(ADD_FRSQ_f16, r1).addRegMod(X, KMC_h1).finish();
            B.beginNewDef(ADD_MKVEC_v2i16, rq).addReg(r0).addReg(r1).finish();
        }
        // The scalar form shares the two-lane multiply. The source goes in through its operand,
        // not as plain X, so any subregister on it is carried along.
        B.beginDef(FMA_FMUL_RSCALE_v2f16, D).addOperandMod(MI.getOperand(1), 0).addReg(rq).addImm(0).finish(KMC_left);
        return MI.getParent();
    }
    case PSEUDO_HALF_SQRT:
    case PSEUDO_HALF_RSQRT: {
        Register rq, ex;
        B.beginNewDef(ADD_FRSQ_APPROX_f32, rq).addReg(X).finish();
        // The negated exponent serves both functions. With X = m * 4^k, the root is X * rq * 2^-k
        // and the reciprocal root is rq * 2^-k. If 16 splits into 1 and 4^2, rq is 1 and they come
        // out as 16 / 4 = 4 and 1 / 4.
        B.beginNewDef(FMA_FREXPE_f32, ex).addReg(X).finish2(KMC_sqrt, KMC_neg);
        if (MI.getOpcode() == PSEUDO_HALF_SQRT)
            B.beginDef(FMA_FMUL_RSCALE_f32, D).addReg(X).addReg(rq).addReg(ex).finish(KMC_left);
        else
            B.beginDef(FMA_LDEXP_f32, D).addReg(rq).addReg(ex).finish();
        return MI.getParent();
    }
    case PSEUDO_FRSQRT_f32:
        B.buildRsqrtF32(X, D);
        return MI.getParent();
    case PSEUDO_FRSQRT_FAST_f32:
        // As with the fast reciprocal, the lack of the one-step instruction costs speed, not
        // precision.
        if (table2)
            B.beginDef(ADD_FRSQ_f32, D).addReg(X).finish();
        else
            B.buildRsqrtF32(X, D);
        return MI.getParent();
    default:
        return nullptr;
    }
}

/* The double-precision reciprocal, square root, reciprocal square root
 * and division: a single-precision estimate of the argument's mantissa
 * widened, then refinement steps in double precision. The conversions
 * read and write whole registers (FMA_F32_TO_F64 takes the single word,
 * FMA_F64_TO_F32 the pair), so no pair is assembled around them. */
MachineBasicBlock *kestrinp_double(KestrinMIBuilder &B, MachineInstr &MI)
{
    // The same contract as the family above: null for a foreign opcode, with nothing built. D and
    // X are 64-bit registers here, while the estimates in between are 32-bit ones.
    const Register D = MI.getOperand(0).getReg();
    const Register X = MI.getOperand(1).getReg();
    switch (MI.getOpcode()) {
    case PSEUDO_FRECIP_f64: {
        Register xm, f, ra, fm, e, fx, r32, rd, e1, r1, e2, xx;
        B.beginNewDef(FMA_FREXPM_f64, xm).addReg(X).finish();
        // Narrowing can round the mantissa up to the next power of two, so f is split again into
        // fm and fx rather than taken as a mantissa already in range.
        B.beginNewDef(FMA_F64_TO_F32, f).addReg(xm).finish();
        B.beginNewDef(ADD_FRCP_APPROX_f32, ra).addReg(f).finish();
        B.beginNewDef(FMA_FREXPM_f32, fm).addReg(f).finish();
        B.beginNewDef(FMA_FMA_RSCALE_f32, e).addReg(fm).addRegNeg(ra).addImm(0x3f800000).addImm(0).finish(KMC_n);
        B.beginNewDef(FMA_FREXPE_f32, fx).addReg(f).finish(KMC_neg);
        B.beginNewDef(FMA_FMA_RSCALE_f32, r32).addReg(e).addReg(ra).addReg(ra).addReg(fx).finish(KMC_n);
        B.beginNewDef(FMA_F32_TO_F64, rd).addReg(r32).finish();
        // The residual 1 - xm * rd in double precision. Adding rd times it to rd roughly squares
        // the relative error, so two such steps carry a single-precision estimate past what a
        // double can hold.
        B.beginNewDef(FMA_FMA_RSCALE_f64, e1).addReg(xm).addRegNeg(rd).addFPImm64(1.0).addImm(0).finish(KMC_n);
        B.beginNewDef(FMA_FMA_f64, r1).addReg(e1).addReg(rd).addReg(rd).finish();
        B.beginNewDef(FMA_FMA_RSCALE_f64, e2).addReg(xm).addRegNeg(r1).addFPImm64(1.0).addImm(0).finish(KMC_n);
        /* r1 is good to about 2^-46, so t is within half an ulp and 2^-92 of
         * 1/m: faithful, but a reciprocal can lie within 2^-106 of a
         * rounding midpoint. From t, within an ulp, one more step with its
         * exact residual rounds correctly, but for a significand of all
         * ones (1/m = 1 + 2^-53 + 2^-106 + ..., in the scaled binade),
         * whose residual from t = 1 puts the step on the midpoint itself:
         * there the answer is t's upper neighbour, t with its low bit set,
         * from which the step stays put. */
        Register t, mb, tu, c, e3;
        B.beginNewDef(FMA_FMA_f64, t).addReg(e2).addReg(r1).addReg(r1).finish();
        B.beginNewDef(FMA_AND_i64, mb).addReg(xm).addImm(0x000fffffffffffffll).finish();
        B.beginNewDef(FMA_OR_i64, tu).addReg(t).addImm(1).finish();
        // The compare sees the 52 fraction bits alone, so the special case depends on the
        // significand and not on the exponent or sign of the argument.
        B.beginNewDef(FMA_CSEL_i64, c).addReg(mb).addImm(0x000fffffffffffffll).addReg(tu).addReg(t).finish(KMC_eq);
        B.beginNewDef(FMA_FMA_RSCALE_f64, e3).addReg(xm).addRegNeg(c).addFPImm64(1.0).addImm(0).finish(KMC_n);
        B.beginNewDef(FMA_FREXPE_f64, xx).addReg(X).finish(KMC_neg);
        // The exponent of X enters in this last step together with the correction, so the result
        // is rounded once, even where it falls among the denormals.
        B.beginDef(FMA_FMA_RSCALE_f64, D).addReg(e3).addReg(c).addReg(c).addReg(xx).finish();
        return MI.getParent();
    }
    case PSEUDO_FSQRT_f64:
    case PSEUDO_FRSQRT_f64: {
        /* Both start from the single-precision reciprocal root of the
         * "sqrt" mantissa w0 (x = w0 4^k). */
        Register w0, w1, rq, fm, sq, e, fx, r32, rd;
        B.beginNewDef(FMA_FREXPM_f64, w0).addReg(X).finish(KMC_sqrt);
        B.beginNewDef(FMA_F64_TO_F32, w1).addReg(w0).finish();
        B.beginNewDef(ADD_FRSQ_APPROX_f32, rq).addReg(w1).finish();
        B.beginNewDef(FMA_FREXPM_f32, fm).addReg(w1).finish(KMC_sqrt);
        B.beginNewDef(FMA_FMUL_f32, sq).addReg(rq).addReg(rq).finish();
        // Half of 1 - fm * rq * rq, the Newton residual of a reciprocal root; r32 then becomes rq
        // + rq * e scaled by the negated exponent.
        B.beginNewDef(FMA_FMA_RSCALE_f32, e).addReg(fm).addRegNeg(sq).addImm(0x3f800000).addImm(-1).finish(KMC_n);
        B.beginNewDef(FMA_FREXPE_f32, fx).addReg(w1).finish2(KMC_sqrt, KMC_neg);
        B.beginNewDef(FMA_FMA_RSCALE_f32, r32).addReg(e).addReg(rq).addReg(rq).addReg(fx).finish(KMC_n);
        B.beginNewDef(FMA_F32_TO_F64, rd).addReg(r32).finish();
        if (MI.getOpcode() == PSEUDO_FRSQRT_f64) {
            Register s1, m1, e1, r1, s2, e2, xx;
            B.beginNewDef(FMA_FMUL_f64, s1).addReg(rd).addReg(rd).finish();
            B.beginNewDef(FMA_MOV_i64, m1).addImm(-1).finish();
            // The exponent -1 halves the residual, and both refinements share the register m1 for
            // it. With w0 = 0.25 and rd = 1.9, s1 is 3.61, e1 is (1 - 0.9025) / 2 = 0.04875 and r1
            // is 1.9926; the second step closes most of the remaining gap to 2.
            B.beginNewDef(FMA_FMA_RSCALE_f64, e1).addReg(w0).addRegNeg(s1).addFPImm64(1.0).addReg(m1).finish(KMC_n);
            B.beginNewDef(FMA_FMA_RSCALE_f64, r1).addReg(e1).addReg(rd).addReg(rd).addImm(0).finish(KMC_n);
            B.beginNewDef(FMA_FMUL_f64, s2).addReg(r1).addReg(r1).finish();
            B.beginNewDef(FMA_FMA_RSCALE_f64, e2).addReg(w0).addRegNeg(s2).addFPImm64(1.0).addReg(m1).finish(KMC_n);
            B.beginNewDef(FMA_FREXPE_f64, xx).addReg(X).finish2(KMC_sqrt, KMC_neg);
            B.beginDef(FMA_FMA_RSCALE_f64, D).addReg(e2).addReg(r1).addReg(r1).addReg(xx).finish(KMC_n);
            return MI.getParent();
        }
        /* The scaled multiply-add's first source has no "abs" field: |rd|
         * is made once by clearing its sign bit. */
        Register s32, sd, ard, e1, s1, e2, xx, t, u, w;
        // The square root itself starts as w1 times its reciprocal root. From here the steps
        // refine sd, while ard stays the factor that turns a residual into a correction.
        B.beginNewDef(FMA_FMUL_RSCALE_f32, s32).addReg(w1).addReg(r32).addImm(0).finish(KMC_left);
        B.beginNewDef(FMA_F32_TO_F64, sd).addReg(s32).finish();
        B.beginNewDef(FMA_AND_i64, ard).addReg(rd).addImm(0x7fffffffffffffffll).finish();
        B.beginNewDef(FMA_FMA_RSCALE_f64, e1).addReg(sd).addRegNeg(sd).addReg(w0).addImm(-1).finish(KMC_n);
        B.beginNewDef(FMA_FMA_RSCALE_f64, s1).addReg(ard).addReg(e1).addReg(sd).addImm(0).finish(KMC_n);
        // This residual is s1 * s1 - w0, the opposite sign of e1 above, so the next step reads it
        // negated. Changing one without the other would push the root the wrong way.
        B.beginNewDef(FMA_FMA_RSCALE_f64, e2).addReg(s1).addReg(s1).addRegNeg(w0).addImm(-1).finish(KMC_n);
        B.beginNewDef(FMA_FREXPE_f64, xx).addReg(X).finish(KMC_sqrt);
        B.beginNewDef(FMA_FMA_RSCALE_f64, t).addReg(ard).addRegNeg(e2).addReg(s1).addReg(xx);
        B.finish2(KMC_n, KMC_round_zero);
        // The same choice as in PSEUDO_FSQRT_RNE: t was truncated, u is its upper neighbour, and u
        // wins when t * u is less than X, that is, when w is negative.
        B.beginNewDef(FMA_FADD_f64, u).addReg(t).addImm(1).finish(KMC_round_up);
        B.beginNewDef(FMA_FMA_f64, w).addReg(t).addReg(u).addRegMod(X, KMC_neg).finish();
        B.beginDef(FMA_MUX_i64, D).addReg(u).addReg(t).addReg(w).finish(KMC_neg);
        return MI.getParent();
    }
    case PSEUDO_FDIV_f64: {
        const Register Y = MI.getOperand(3).getReg();
        Register ym, f, ra, fm, e, fx, r32, rd, e2, yx, r, xm, q0, xx, rs, ex, q1, rs2, c, q2;
        // The divisor's reciprocal starts in single precision and gets one refinement in double.
        // From xm on, the steps match PSEUDO_FDIV_ROUND_NE one for one with 64-bit registers, so a
        // change to either usually concerns both.
        B.beginNewDef(FMA_FREXPM_f64, ym).addReg(Y).finish();
        B.beginNewDef(FMA_F64_TO_F32, f).addReg(ym).finish();
        B.beginNewDef(ADD_FRCP_APPROX_f32, ra).addReg(f).finish();
        B.beginNewDef(FMA_FREXPM_f32, fm).addReg(f).finish();
        B.beginNewDef(FMA_FMA_RSCALE_f32, e).addReg(fm).addRegNeg(ra).addImm(0x3f800000).addImm(0).finish(KMC_n);
        B.beginNewDef(FMA_FREXPE_f32, fx).addReg(f).finish(KMC_neg);
        B.beginNewDef(FMA_FMA_RSCALE_f32, r32).addReg(e).addReg(ra).addReg(ra).addReg(fx).finish();
        B.beginNewDef(FMA_F32_TO_F64, rd).addReg(r32).finish();
        B.beginNewDef(FMA_FMA_RSCALE_f64, e2).addReg(ym).addRegNeg(rd).addFPImm64(1.0).addImm(0).finish(KMC_n);
        B.beginNewDef(FMA_FREXPE_f64, yx).addReg(Y).finish();
        B.beginNewDef(FMA_FMA_f64, r).addReg(e2).addReg(rd).addReg(rd).finish();
        B.beginNewDef(FMA_FREXPM_f64, xm).addReg(X).finish();
        B.beginNewDef(FMA_FMUL_SLICE_f64, q0).addReg(xm).addReg(r).finish();
        B.beginNewDef(FMA_FREXPE_f64, xx).addReg(X).finish();
        B.beginNewDef(FMA_FMA_RSCALE_f64, rs).addReg(ym).addRegNeg(q0).addReg(xm).addImm(0).finish(KMC_n);
        B.beginNewDef(FMA_ISUB_i64, ex).addReg(xx).addReg(yx).finish();
        B.beginNewDef(FMA_FMUL_SLICE_f64, q1).addReg(rs).addReg(r).finish();
        kestrinp_blocks<2> k(MI);
        MachineBasicBlock *A = k.b[0], *J = k.b[1];
        // The test takes the low word of q1 alone, because that is where a double's lowest bits
        // are.
        B.begin(ADD_BRANCH_LOWBITS_f64).addRegLo(q1);
        kestrinEndWithBranch(B, J, 0, A);
        B.moveToStart(*A);
        B.beginNewDef(FMA_FMA_RSCALE_f64, rs2).addReg(ym).addRegNeg(q1).addReg(rs).addImm(0).finish(KMC_n);
        B.beginNewDef(FMA_FMUL_SLICE_f64, c).addReg(rs2).addReg(r).finish();
        // Round-to-odd for the same reason as in the single-precision division: the final scaled
        // addition must be the one rounding that counts.
        B.beginNewDef(ADD_FADD_f64, q2).addReg(q1).addReg(c).finish(KMC_round_odd);
        kestrinJumpTo(B, J);
        B.moveToStart(*J);
        const Register q = B.newReg64();
        B.buildPhi2(q, q1, k.origin, q2, A);
        B.beginDef(ADD_FADD_RSCALE_f64, D).addReg(q0).addReg(q).addReg(ex).finish(KMC_n);
        return J;
    }
    default:
        return nullptr;
    }
}

/* The natural exponential and its relatives of one constant shape: the
 * argument split by a clamped multiply-add into a table index and a
 * remainder. */
void kestrinp_exp(KestrinMIBuilder &B, Register X, Register D, bool Fast)
{
    // t1 holds the argument as a count of sixteenths of a power of two in its low bits; the low
    // four index the table and the rest form the exponent. A count of 37 is 2 * 16 + 5, giving 2^2
    // times the table's 2^(5/16). For -3 the arithmetic shift gives -1 and the index is 13, which
    // again makes -3/16.
    Register t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, t11;
    B.beginNewDef(FMA_FMA_f32, t1).addReg(X).addImm(0x31b8aa3b).addImm(0x3b400000).finish(KMC_clamp_0_1);
    if (!Fast) {
        // Subtracting the constant that was added leaves the argument rounded to that step. The
        // precise form then subtracts it from X in two parts, so the remainder keeps bits that the
        // fast form's single constant loses.
        B.beginNewDef(FMA_FADD_f32, t2).addReg(t1).addImmMod(0x3b400000, KMC_neg).finish();
        B.beginNewDef(FMA_FMA_f32, t3).addReg(t2).addImm(0xcd318000).addReg(X).finish();
        B.beginNewDef(FMA_FMA_f32, t4).addReg(t2).addImm(0x475e8083).addReg(t3).finish(KMC_clamp_m1_1);
    } else {
        B.beginNewDef(FMA_FADD_f32, t2).addReg(t1).addImm(0xbb400000).finish();
        B.beginNewDef(FMA_FMA_RSCALE_f32, t4).addReg(t2).addImm(0xcd317218).addReg(X).addImm(0).finish(KMC_clamp_m1_1);
    }
    B.beginNewDef(FMA_FMA_f32, t5).addReg(t4).addImm(0x3e2aaacd).addImm(0x3f00010e).finish();
    B.beginNewDef(ADD_FEXP_TABLE_u4, t6).addReg(t1).finish();
    B.beginNewDef(FMA_FMUL_f32, t7).addReg(t4).addReg(t5).finish();
    B.beginNewDef(FMA_ISUB_i32, t8).addReg(t1).addImm(0x3b400000).finish();
    B.beginNewDef(FMA_FMA_f32, t9).addReg(t4).addReg(t7).addReg(t4).finish();
    B.beginNewDef(FMA_ARSHIFT_i32, t10).addReg(t8).addImm(4).finish();
    // t9 approximates e^r - 1, so the sum is T + T * (e^r - 1) with T the table value. Adding the
    // small term to T keeps more precision than multiplying T by a rounded e^r.
    B.beginNewDef(FMA_FMA_RSCALE_f32, t11).addReg(t9).addReg(t6).addReg(t6).addReg(t10).finish(KMC_clamp_0_inf);
    // The clamps above would swallow a NaN argument. A maximum with X brings it back, and it
    // cannot disturb a number because e^x is greater than x for any x.
    if (Fast)
        B.beginDef(FMA_FMAX_f32, D).addReg(X).addReg(t11).finish(KMC_nan_propagate);
    else
        B.beginDef(FMA_FMAX_f32, D).addReg(t11).addReg(X).finish(KMC_nan_propagate);
}

/* The table2 exponential: 2^(x * K) through the fixed-point exponential. */
void kestrinp_exp_table2(KestrinMIBuilder &B, Register X, Register D, int64_t K)
{
    // K turns the argument into a power of two, and the scaling by 2^24 makes a fixed-point number
    // with 24 fraction bits: a product of 1.5 becomes 25165824. ADD_FEXP_f32 also receives the
    // original X, not the product.
    Register t1, t2, t3;
    B.beginNewDef(FMA_FMUL_f32, t1).addReg(X).addImm(K).finish();
    B.beginNewDef(FMA_FMA_RSCALE_f32, t2).addReg(t1).addFPImm(1.0f).addFPImm(0.0f).addImm(24).finish();
    B.beginNewDef(FMA_F32_TO_S32, t3).addReg(t2).finish();
    B.beginDef(ADD_FEXP_f32, D).addReg(t3).addReg(X).finish();
}

void kestrinp_half_exp2(KestrinMIBuilder &B, Register X, Register D, bool Ten)
{
    // The two scalings, by 2^-96 and 2^-49, multiply the argument by 2^-145, sixteen times the
    // smallest denormal. i is therefore a denormal whose bits are an integer count of sixteenths,
    // with the table index in the low four bits and the exponent above them. The constants c1 to
    // c7 depend on one another through these scalings and cannot be changed singly.
    Register c1, c2, c3, y, c4, i, c5, f, tb, c6, c7, p, sh, r;
    B.beginNewDef(FMA_MOV_i32, c1).addImm(0x43200000).finish();
    B.beginNewDef(FMA_MOV_i32, c2).addImm(-96).finish();
    if (!Ten) {
        B.beginNewDef(ADD_FADD_RSCALE_f32, y).addReg(X).addReg(c1).addReg(c2).finish(KMC_clamp_0_1);
    } else {
        B.beginNewDef(FMA_MOV_i32, c3).addImm(0x40549a78).finish();
        B.beginNewDef(FMA_FMA_RSCALE_f32, y).addReg(X).addReg(c3).addReg(c1).addReg(c2).finish(KMC_clamp_0_1);
    }
    B.beginNewDef(FMA_MOV_i32, c4).addImm(-49).finish();
    B.beginNewDef(FMA_LDEXP_f32, i).addReg(y).addReg(c4).finish();
    B.beginNewDef(FMA_MOV_i32, c5).addImm(0x58000000).finish();
    // i times c5 is the rounded argument back at y's scale, so f is the part that the rounding to
    // sixteenths dropped.
    B.beginNewDef(FMA_FMA_f32, f).addReg(c5).addRegNeg(i).addReg(y).finish();
    B.beginNewDef(ADD_FEXP_TABLE_u4, tb).addReg(i).finish(KMC_small);
    B.beginNewDef(FMA_MOV_i32, c6).addImm(0xf800000).finish();
    B.beginNewDef(FMA_MOV_i32, c7).addImm(0x3f316afe).finish();
    B.beginNewDef(FMA_FMA_f32, p).addReg(f).addReg(c7).addReg(c6).finish();
    B.beginNewDef(FMA_ARSHIFT_i32, sh).addReg(i).addImm(4).finish();
    B.beginNewDef(FMA_FMUL_RSCALE_f32, r).addReg(tb).addReg(p).addReg(sh).finish(KMC_clamp_0_inf);
    B.beginDef(FMA_FMAX_f32, D).addReg(r).addReg(X).finish(KMC_nan_propagate);
}

void kestrinp_pow(KestrinMIBuilder &B, Register X, Register Y, Register D, bool Powr)
{
    // The power is 2^(Y * log2|X|). The logarithm is kept as two numbers, l1 and lo, because Y
    // multiplies its error: with a product near 100, a relative error in the logarithm grows about
    // 70 times in the result.
    Register ax, m, rt, u, lh, p1, e, p2, ef, p3, h, l1, l2, l3, ll, l4, l5, lo, z1, zi, z2, n, f, sc, g, gi, gf, r,
        q1, tb, q2, s1, q3, s2, v;
    B.beginNewDef(FMA_FABS_f32, ax).addReg(X).finish();
    B.beginNewDef(ADD_FREXPM_f32, m).addRegMod(X, KMC_abs).finish(KMC_log);
    B.beginNewDef(ADD_FLOG_TABLE_f32, rt).addRegMod(X, KMC_abs).finish(KMC_red);
    B.beginNewDef(FMA_FMA_f32, u).addReg(m).addReg(rt).addImm(0xbf800000).finish();
    B.beginNewDef(ADD_FLOG_TABLE_f32, lh).addReg(ax).finish2(KMC_base2, KMC_high);
    B.beginNewDef(FMA_FMA_f32, p1).addReg(u).addImm(0x3e4ccccd).addImm(0xbe800000).finish();
    B.beginNewDef(ADD_FREXPE_f32, e).addReg(ax).finish(KMC_log);
    B.beginNewDef(FMA_FMA_f32, p2).addReg(u).addReg(p1).addImm(0x3eaaaaab).finish();
    B.beginNewDef(FMA_S32_TO_F32, ef).addReg(e).finish();
    B.beginNewDef(FMA_FMA_f32, p3).addReg(u).addReg(p2).addImm(0xbf000000).finish();
    B.beginNewDef(FMA_FADD_f32, h).addReg(ef).addReg(lh).finish();
    B.beginNewDef(FMA_FMA_f32, l1).addReg(u).addImm(0x3fb8aa3b).addReg(h).finish();
    // l2 is the part of u's leading term that survived the addition to h. l4 below recovers what
    // was rounded away, and lo gathers it with the table's low half and the polynomial.
    B.beginNewDef(FMA_FADD_f32, l2).addReg(l1).addRegNeg(h).finish();
    B.beginNewDef(FMA_FMA_f32, l3).addReg(l2).addReg(p3).addImm(0x32a57060).finish();
    B.beginNewDef(ADD_FLOG_TABLE_f32, ll).addReg(ax).finish2(KMC_base2, KMC_low);
    B.beginNewDef(FMA_FMA_f32, l4).addReg(u).addImm(0x3fb8aa3b).addRegNeg(l2).finish();
    B.beginNewDef(FMA_FADD_f32, l5).addReg(l4).addReg(ll).finish();
    B.beginNewDef(FMA_FMA_f32, lo).addReg(u).addReg(l3).addReg(l5).finish();
    // Adding and subtracting one large constant splits l1 * Y into the whole number zi and,
    // through the fused z2, its fraction. For X = 2 and Y = 3.25 the product is 3.25, n is 3 and f
    // is 0.25, which is table index 4; the result is 8 * 2^0.25 = 9.51.
    B.beginNewDef(FMA_FMA_f32, z1).addReg(l1).addReg(Y).addImm(0x4b400000).finish();
    B.beginNewDef(FMA_FADD_f32, zi).addReg(z1).addImm(0xcb400000).finish();
    B.beginNewDef(FMA_FMA_f32, z2).addReg(l1).addReg(Y).addRegNeg(zi).finish();
    B.beginNewDef(FMA_F32_TO_S32, n).addReg(zi).finish(KMC_round_zero);
    B.beginNewDef(FMA_FMA_f32, f).addReg(lo).addReg(Y).addReg(z2).finish();
    // Reads the signed X, as the logarithm has used its magnitude and knows nothing of negative
    // bases or special operands. What is found here is applied to the finished value at the end.
    B.beginNewDef(ADD_FPOW_SC_DET_f32, sc).addReg(X).addReg(Y).finish(Powr ? KMC_powr : KMC_pow);
    B.beginNewDef(FMA_FADD_f32, g).addReg(f).addImm(0x49400000).finish(KMC_clamp_0_inf);
    B.beginNewDef(ADD_ISUB_i32, gi).addReg(g).addImm(0x49400000).finish();
    B.beginNewDef(ADD_FADD_RSCALE_f32, gf).addReg(g).addImm(0xc9400000).addImm(0).finish();
    B.beginNewDef(ADD_FADD_f32, r).addReg(f).addRegNeg(gf).finish(KMC_clamp_m1_1);
    B.beginNewDef(FMA_FMA_f32, q1).addReg(r).addImm(0x3d635635).addImm(0x3e75fffa).finish();
    B.beginNewDef(ADD_FEXP_TABLE_u4, tb).addReg(g).finish();
    B.beginNewDef(FMA_FMA_f32, q2).addReg(r).addReg(q1).addImm(0x3f317218).finish();
    B.beginNewDef(FMA_ARSHIFT_i32, s1).addReg(gi).addImm(4).finish();
    B.beginNewDef(FMA_FMUL_f32, q3).addReg(r).addReg(q2).finish();
    // The addition saturates, so a very large n cannot wrap round and turn an overflow into a tiny
    // result or the reverse.
    B.beginNewDef(ADD_IADD_s32, s2).addReg(s1).addReg(n).finish(KMC_sat);
    B.beginNewDef(FMA_FMA_RSCALE_f32, v).addReg(q3).addReg(tb).addReg(tb).addReg(s2).finish(KMC_clamp_0_inf);
    B.beginDef(ADD_FPOW_SC_APPLY, D).addReg(v).addReg(sc).finish();
}

MachineBasicBlock *kestrinp_exp_log(KestrinMIBuilder &B, MachineInstr &MI, const KestrinSubtarget &ST)
{
    // These are straight-line sequences, so the block returned is the one the pseudo was in. The
    // cases leave the switch by `break` once the result is defined.
    const Register D = MI.getOperand(0).getReg();
    const Register X = MI.getOperand(1).getReg();
    const bool table2 = ST.hasIsaImplementsInstructionsTable2();
    switch (MI.getOpcode()) {
    case PSEUDO_FEXP:
        kestrinp_exp(B, X, D, false);
        break;
    case PSEUDO_FEXP_FAST:
        if (table2)
            kestrinp_exp_table2(B, X, D, 0x3fb8aa3b);
        else
            kestrinp_exp(B, X, D, true);
        break;
    case PSEUDO_HALF_EXP: {
        Register t1, t2, t3, t4, t5, t6, t7;
        B.beginNewDef(FMA_FMA_f32, t1).addReg(X).addImm(0x31b8aa3b).addImm(0x3b400000).finish(KMC_clamp_0_1);
        B.beginNewDef(FMA_FADD_f32, t2).addReg(t1).addImm(0xbb400000).finish();
        // The half form stops at the first order: it uses the remainder itself for e^r - 1 and
        // leaves out the polynomial of the full exponential.
        B.beginNewDef(FMA_FMA_f32, t3).addReg(t2).addImm(0xcd317210).addReg(X).finish(KMC_clamp_m1_1);
        B.beginNewDef(ADD_FEXP_TABLE_u4, t4).addReg(t1).finish();
        B.beginNewDef(FMA_ISUB_i32, t5).addReg(t1).addImm(0x3b400000).finish();
        B.beginNewDef(FMA_ARSHIFT_i32, t6).addReg(t5).addImm(4).finish();
        B.beginNewDef(FMA_FMA_RSCALE_f32, t7).addReg(t3).addReg(t4).addReg(t4).addReg(t6).finish(KMC_clamp_0_inf);
        B.beginDef(FMA_FMAX_f32, D).addReg(X).addReg(t7).finish(KMC_nan_propagate);
        break;
    }
    case PSEUDO_FEXP10: {
        Register t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, t11, t12;
        B.beginNewDef(FMA_FMA_f32, t1).addReg(X).addImm(0x32549a78).addImm(0x3b400000).finish(KMC_clamp_0_1);
        B.beginNewDef(FMA_FADD_f32, t2).addReg(t1).addImm(0xbb400000).finish();
        // The remainder is formed at four times its size and brought back by the exponent -2 in
        // t6. The clamp to -1 and 1 in between therefore bounds the true remainder to a quarter
        // either way.
        B.beginNewDef(FMA_FMA_RSCALE_f32, t3).addReg(t2).addImm(0xcc9a4000).addReg(X).addImm(2).finish();
        B.beginNewDef(FMA_ISUB_i32, t4).addReg(t1).addImm(0x3b400000).finish();
        B.beginNewDef(FMA_FMA_RSCALE_f32, t5).addReg(t2).addImm(0x487b2bd8).addReg(t3).addImm(0).finish(KMC_clamp_m1_1);
        B.beginNewDef(ADD_LDEXP_f32, t6).addReg(t5).addImm(-2).finish();
        B.beginNewDef(FMA_FMA_f32, t7).addReg(t6).addImm(0x400237f1).addImm(0x4029aa93).finish();
        B.beginNewDef(ADD_FEXP_TABLE_u4, t8).addReg(t1).finish();
        B.beginNewDef(FMA_FMA_f32, t9).addReg(t6).addReg(t7).addImm(0x40135d8e).finish();
        B.beginNewDef(FMA_FMUL_f32, t10).addReg(t6).addReg(t9).finish();
        B.beginNewDef(FMA_ARSHIFT_i32, t11).addReg(t4).addImm(4).finish();
        B.beginNewDef(FMA_FMA_RSCALE_f32, t12).addReg(t10).addReg(t8).addReg(t8).addReg(t11).finish(KMC_clamp_0_inf);
        B.beginDef(FMA_FMAX_f32, D).addReg(t12).addReg(X).finish(KMC_nan_propagate);
        break;
    }
    case PSEUDO_FEXP10_FAST:
        kestrinp_exp_table2(B, X, D, 0x40549a78);
        break;
    case PSEUDO_HALF_EXP2:
    case PSEUDO_HALF_EXP10:
        kestrinp_half_exp2(B, X, D, MI.getOpcode() == PSEUDO_HALF_EXP10);
        break;
    case PSEUDO_FEXP2:
        B.buildExp2F32(X, D);
        break;
    case PSEUDO_FEXP2_FAST:
        B.buildExp2FastF32(X, D, table2);
        break;
    case PSEUDO_FEXP2_MUL_FAST:
        B.buildExp2MulFastF32(X, MI.getOperand(3).getReg(), D);
        break;
    case PSEUDO_FEXPM1:
        B.buildExpm1F32(D, X);
        break;
    case PSEUDO_FLOG: {
        const kestrinp_log_steps k = kestrinp_log_head(B, X);
        B.beginDef(FMA_FMA_f32, D).addReg(k.u).addReg(k.p3).addReg(k.hi).finish();
        break;
    }
    case PSEUDO_FLOG10: {
        const kestrinp_log_steps k = kestrinp_log_head(B, X);
        Register l;
        B.beginNewDef(FMA_FMA_f32, l).addReg(k.u).addReg(k.p3).addReg(k.hi).finish();
        // log10 is the natural logarithm times a constant, at the cost of one more rounding than
        // PSEUDO_FLOG has.
        B.beginDef(FMA_FMUL_f32, D).addReg(l).addImm(0x3ede5bd9).finish();
        break;
    }
    case PSEUDO_FLOG2: {
        Register m, rt, u, lt, a, p1, e, p2, ef, p3, hi, s;
        B.beginNewDef(FMA_FREXPM_f32, m).addReg(X).finish(KMC_log);
        B.beginNewDef(ADD_FLOG_TABLE_f32, rt).addReg(X).finish(KMC_red);
        B.beginNewDef(FMA_FMA_f32, u).addReg(m).addReg(rt).addImm(0xbf800000).finish();
        B.beginNewDef(ADD_FLOG_TABLE_f32, lt).addReg(X).finish(KMC_base2);
        B.beginNewDef(FMA_FMUL_f32, a).addReg(u).addImm(0x3fb8aa3b).finish();
        B.beginNewDef(FMA_FMA_f32, p1).addReg(u).addImm(0xbe800000).addImm(0x3eaaaaab).finish();
        B.beginNewDef(FMA_FREXPE_f32, e).addReg(X).finish(KMC_log);
        B.beginNewDef(FMA_FMA_f32, p2).addReg(u).addReg(p1).addImm(0xbf000000).finish();
        B.beginNewDef(FMA_S32_TO_F32, ef).addReg(e).finish();
        B.beginNewDef(FMA_FMA_f32, p3).addReg(a).addReg(p2).addImm(0x32a57060).finish();
        B.beginNewDef(FMA_FADD_f32, hi).addReg(ef).addReg(lt).finish();
        // The small terms are summed first and hi, the whole exponent plus the table value, is
        // added last, so they are not rounded to hi's coarser spacing one by one.
        B.beginNewDef(FMA_FMA_f32, s).addReg(u).addReg(p3).addReg(a).finish();
        B.beginDef(FMA_FADD_f32, D).addReg(s).addReg(hi).finish();
        break;
    }
    case PSEUDO_FLOG_FAST:
    case PSEUDO_FLOG10_FAST:
        if (table2 || MI.getOpcode() == PSEUDO_FLOG10_FAST) {
            // g times h is the base-2 logarithm of the mantissa and ef the exponent, so l is log2
            // X. If 5 splits into 1.25 and 2^2, l is 0.3219 + 2 = 2.3219. The opcode then picks
            // the factor for base e or base 10.
            Register e, g, h, ef, l;
            B.beginNewDef(FMA_FREXPE_f32, e).addReg(X).finish(KMC_log);
            B.beginNewDef(ADD_FLOGD_f32, g).addReg(X).finish();
            B.beginNewDef(FMA_FADD_LSCALE_f32, h).addFPImm(-1.0f).addReg(X).finish();
            B.beginNewDef(FMA_S32_TO_F32, ef).addReg(e).finish();
            B.beginNewDef(FMA_FMA_f32, l).addReg(g).addReg(h).addReg(ef).finish();
            const int64_t k = MI.getOpcode() == PSEUDO_FLOG_FAST ? 0x3f317218 : 0x3e9a209b;
            B.beginDef(FMA_FMUL_f32, D).addReg(l).addImm(k).finish();
        } else {
            // The same split as in kestrinp_log_head, with a polynomial one step shorter and other
            // coefficients. The two sets are not interchangeable.
            Register m, rt, u, lt, p1, e, p2, ef, hi;
            B.beginNewDef(FMA_FREXPM_f32, m).addReg(X).finish(KMC_log);
            B.beginNewDef(ADD_FLOG_TABLE_f32, rt).addReg(X).finish(KMC_red);
            B.beginNewDef(FMA_FMA_f32, u).addReg(m).addReg(rt).addImm(0xbf800000).finish();
            B.beginNewDef(ADD_FLOG_TABLE_f32, lt).addReg(X).finish(KMC_natural);
            B.beginNewDef(FMA_FMA_f32, p1).addReg(u).addImm(0x3eab3200).addImm(0xbf0003f0).finish();
            B.beginNewDef(FMA_FREXPE_f32, e).addReg(X).finish(KMC_log);
            B.beginNewDef(FMA_FMA_f32, p2).addReg(u).addReg(p1).addFPImm(1.0f).finish();
            B.beginNewDef(FMA_S32_TO_F32, ef).addReg(e).finish();
            B.beginNewDef(FMA_FMA_f32, hi).addReg(ef).addImm(0x3f317218).addReg(lt).finish();
            B.beginDef(FMA_FMA_f32, D).addReg(u).addReg(p2).addReg(hi).finish();
        }
        break;
    case PSEUDO_FLOG2_FAST:
        B.buildLog2F32(X, D, table2);
        break;
    case PSEUDO_FLOG1P:
        B.buildLog1pF32(D, X);
        break;
    case PSEUDO_HALF_LOG: {
        Register m, rt, u, lt, e, ef, k, a, b;
        B.beginNewDef(FMA_FREXPM_f32, m).addReg(X).finish(KMC_log);
        B.beginNewDef(ADD_FLOG_TABLE_f32, rt).addReg(X).finish(KMC_red);
        B.beginNewDef(FMA_FMA_f32, u).addReg(m).addReg(rt).addImm(0xbf800000).finish();
        B.beginNewDef(ADD_FLOG_TABLE_f32, lt).addReg(X).finish(KMC_natural);
        B.beginNewDef(FMA_FREXPE_f32, e).addReg(X).finish(KMC_log);
        B.beginNewDef(FMA_S32_TO_F32, ef).addReg(e).finish();
        B.beginNewDef(FMA_FMUL_f32, k).addReg(ef).addImm(0x3fb17218).finish();
        B.beginNewDef(FMA_FADD_f32, a).addReg(u).addReg(lt).finish();
        // The sum is halved as a whole, giving half of k minus u * u / 2. That is why k is built
        // from twice ln 2. Together with a it forms e ln 2 + table + u - u * u / 2.
        B.beginNewDef(FMA_FMA_RSCALE_f32, b).addReg(u).addRegNeg(u).addReg(k).addImm(-1).finish();
        B.beginDef(FMA_FADD_f32, D).addReg(a).addReg(b).finish();
        break;
    }
    case PSEUDO_HALF_LOG2:
    case PSEUDO_HALF_LOG10: {
        Register e, m, rt, c, u, lt, q, ef, k, l, s, c10;
        B.beginNewDef(FMA_FREXPE_f32, e).addReg(X).finish(KMC_log);
        B.beginNewDef(FMA_FREXPM_f32, m).addReg(X).finish(KMC_log);
        B.beginNewDef(ADD_FLOG_TABLE_f32, rt).addReg(X).finish(KMC_red);
        B.beginNewDef(FMA_MOV_i32, c).addImm(0xbf800000).finish();
        // u is half of the usual m * rt - 1 here. With that value called v, q = u - u * u is half
        // of v - v * v / 2, and the constant k makes up for the half. For v = 0.02, u is 0.01 and
        // q is 0.0099, against ln(1.02) = 0.0198.
        B.beginNewDef(FMA_FMA_RSCALE_f32, u).addReg(m).addReg(rt).addReg(c).addImm(-1).finish();
        B.beginNewDef(ADD_FLOG_TABLE_f32, lt).addReg(X).finish(KMC_base2);
        B.beginNewDef(FMA_FMA_f32, q).addReg(u).addRegNeg(u).addReg(u).finish();
        B.beginNewDef(FMA_S32_TO_F32, ef).addReg(e).finish();
        B.beginNewDef(FMA_MOV_i32, k).addImm(0x4038aa3b).finish();
        B.beginNewDef(FMA_FMA_f32, l).addReg(q).addReg(k).addReg(lt).finish();
        if (MI.getOpcode() == PSEUDO_HALF_LOG2) {
            B.beginDef(FMA_FADD_f32, D).addReg(l).addReg(ef).finish();
        } else {
            B.beginNewDef(FMA_FADD_f32, s).addReg(l).addReg(ef).finish();
            B.beginNewDef(FMA_MOV_i32, c10).addImm(0x3e9a209b).finish();
            B.beginDef(FMA_FMUL_f32, D).addReg(s).addReg(c10).finish();
        }
        break;
    }
    case PSEUDO_POW:
    case PSEUDO_POWR:
        kestrinp_pow(B, X, MI.getOperand(3).getReg(), D, MI.getOpcode() == PSEUDO_POWR);
        break;
    default:
        return nullptr;
    }
    return MI.getParent();
}

/* The sine and cosine of a short-range argument and of pi times x. */
MachineBasicBlock *kestrinp_sincos(KestrinMIBuilder &B, MachineInstr &MI)
{
    const Register D = MI.getOperand(0).getReg();
    const Register X = MI.getOperand(1).getReg();
    const unsigned opc = MI.getOpcode();
    switch (opc) {
    case PSEUDO_FSIN_FAST:
    case PSEUDO_FSIN_GLES:
    case PSEUDO_FCOS_FAST:
    case PSEUDO_FCOS_GLES: {
        const bool sine = opc == PSEUDO_FSIN_FAST || opc == PSEUDO_FSIN_GLES;
        const bool fast = opc == PSEUDO_FSIN_FAST || opc == PSEUDO_FCOS_FAST;
        Register q, qi, r, s, c, h, k, u;
        // The large constant leaves the nearest table point in the low bits of q, and the tables
        // are indexed by q directly. qi is the same point as a number, and r is the distance from
        // it in radians, reduced with a single constant; the low bits r loses grow with |X|, which
        // is why these forms suit short ranges.
        B.beginNewDef(FMA_FMA_f32, q).addReg(X).addImm(0x3f22f983).addImm(0x49400000).finish();
        B.beginNewDef(FMA_FADD_f32, qi).addReg(q).addImmMod(0x49400000, KMC_neg).finish();
        B.beginNewDef(FMA_FMA_f32, r).addReg(qi).addImm(0xbfc90fdb).addReg(X).finish();
        if (sine) {
            B.beginNewDef(ADD_FSIN_TABLE_u6, s).addReg(q).finish();
            B.beginNewDef(ADD_FCOS_TABLE_u6, c).addReg(q).finish();
        } else {
            B.beginNewDef(ADD_FCOS_TABLE_u6, c).addReg(q).finish();
            B.beginNewDef(ADD_FSIN_TABLE_u6, s).addReg(q).finish();
        }
        const Register P = sine ? s : c;
        if (fast) {
            // The second-order term is r * r / 2 times the table value. The fast form replaces it
            // by |r| / 64 times that value, which is close because |r| stays below about 0.05.
            B.beginNewDef(FMA_FMUL_RSCALE_f32, k).addRegMod(r, KMC_abs).addRegNeg(P).addImm(-6).finish();
        } else {
            B.beginNewDef(FMA_FMUL_RSCALE_f32, h).addReg(r).addReg(r).addImm(-1).finish();
            B.beginNewDef(FMA_FMUL_f32, k).addReg(h).addRegNeg(P).finish();
        }
        if (sine) {
            // From sin(q + r) = s + c * r - s * r * r / 2 and its cosine counterpart. The
            // correction is clamped before it is added to the table value, so a badly reduced
            // large argument cannot give a huge result. For the sine it is built negated and
            // subtracted.
            B.beginNewDef(FMA_FMA_f32, u).addReg(r).addRegNeg(c).addRegNeg(k).finish(KMC_clamp_m1_1);
            B.beginDef(FMA_FADD_f32, D).addRegNeg(u).addReg(s).finish();
        } else {
            B.beginNewDef(FMA_FMA_f32, u).addReg(r).addRegNeg(s).addReg(k).finish(KMC_clamp_m1_1);
            B.beginDef(FMA_FADD_f32, D).addReg(u).addReg(c).finish();
        }
        return MI.getParent();
    }
    case PSEUDO_FSINPI:
    case PSEUDO_FCOSPI: {
        Register a, h, n, f, g, o, g2, e, o2, r, r2, p, cc, s, t, sr, c, m, v, w, sg;
        B.beginNewDef(FMA_FABS_f32, a).addReg(X).finish();
        B.beginNewDef(FMA_LDEXP_f32, h).addReg(a).addImm(-1).finish();
        B.beginNewDef(FMA_FROUND_f32, n).addReg(h).finish(KMC_round_zero);
        // f is |X| less the largest even number below it, which drops whole periods without error
        // because no multiple of pi is involved yet. For X = 2.75, h is 1.375, n is 1 and f is
        // 0.75.
        B.beginNewDef(FMA_FMA_f32, f).addReg(n).addFPImm(-2.0f).addRegMod(X, KMC_abs).finish();
        // A number of this size has a spacing of 1/32, so the sum rounds f to 32nds, and its low
        // six bits number the 64 table points of one period. e is the rest of f.
        B.beginNewDef(FMA_FADD_f32, g).addReg(f).addFPImm(393216.0f).finish();
        B.beginNewDef(ADD_FSINCOS_OFFSET_u6, o).addReg(g).finish(KMC_scale);
        B.beginNewDef(FMA_FADD_f32, g2).addReg(g).addFPImm(-393216.0f).finish();
        B.beginNewDef(FMA_FADD_f32, e).addReg(f).addRegNeg(g2).finish();
        B.beginNewDef(ADD_FADD_RSCALE_f32, o2).addReg(o).addRegNeg(e).addImm(-24).finish();
        B.beginNewDef(FMA_FMA_f32, r).addReg(e).addImm(0x40490fdb).addReg(o2).finish();
        B.beginNewDef(FMA_FMUL_f32, r2).addReg(r).addReg(r).finish();
        B.beginNewDef(FMA_FMUL_f32, p).addReg(r2).addImm(0x3daaa720).finish();
        // cc approximates cos r - 1 and sr below approximates sin r. Keeping the first without its
        // 1 lets the table value be added last, after the small terms have been combined.
        B.beginNewDef(FMA_FMA_RSCALE_f32, cc).addReg(r2).addReg(p).addRegNeg(r2).addImm(-1).finish();
        B.beginNewDef(ADD_FSIN_TABLE_u6, s).addReg(g).finish(KMC_offset);
        B.beginNewDef(FMA_FMA_RSCALE_f32, t).addReg(r).addReg(p).addImm(0).addImm(1).finish();
        B.beginNewDef(FMA_FADD_f32, sr).addReg(r).addRegNeg(t).finish();
        B.beginNewDef(ADD_FCOS_TABLE_u6, c).addReg(g).finish(KMC_offset);
        if (opc == PSEUDO_FSINPI) {
            B.beginNewDef(FMA_FMUL_f32, m).addReg(s).addReg(cc).finish();
            B.beginNewDef(FMA_FMA_f32, v).addReg(c).addReg(sr).addReg(m).finish();
            B.beginNewDef(FMA_FADD_f32, w).addReg(v).addReg(s).finish();
            // The reduction used |X|. The sine is odd, so X's sign bit is put back by exclusive
            // or; the cosine is even and needs nothing.
            B.beginNewDef(FMA_AND_i32, sg).addReg(X).addImm(0x80000000).finish();
            B.beginDef(FMA_XOR_i32, D).addReg(w).addReg(sg).finish();
        } else {
            B.beginNewDef(FMA_FMUL_f32, m).addReg(c).addReg(cc).finish();
            B.beginNewDef(FMA_FMA_f32, v).addReg(s).addRegNeg(sr).addReg(m).finish();
            B.beginDef(FMA_FADD_f32, D).addReg(v).addReg(c).finish();
        }
        return MI.getParent();
    }
    default:
        return nullptr;
    }
}

/* The 1 - x*x root of asin and acos: the refined square root (asin) or
 * reciprocal square root (acos) of w. */
MachineBasicBlock *kestrinp_inverse_trig(KestrinMIBuilder &B, MachineInstr &MI)
{
    const Register D = MI.getOperand(0).getReg();
    const Register X = MI.getOperand(1).getReg();
    // Each case fills in these arguments and leaves the switch by `break`; the core then emits the
    // common sequence. For PSEUDO_FATAN, X stays unset, so the core divides by 1.
    kestrinp_atan_args a;
    switch (MI.getOpcode()) {
    case PSEUDO_FATAN:
        a.Y = X;
        a.Z = X;
        break;
    case PSEUDO_ATAN2:
        a.Y = X;
        a.X = MI.getOperand(3).getReg();
        a.SIsFP = true;
        a.Z = X;
        a.Atan2 = true;
        break;
    case PSEUDO_ACOS: {
        Register w1, w2, rq, wm, rs, e, we, r, yv;
        B.beginNewDef(FMA_FMA_f32, w1).addReg(X).addRegMod(X, KMC_neg).addFPImm(1.0f).finish();
        // The small positive addend keeps w2 above zero when |X| is 1, so the reciprocal root
        // stays finite. It is too small to alter w1 elsewhere.
        B.beginNewDef(FMA_FADD_f32, w2).addReg(w1).addImm(0x20000000).finish();
        B.beginNewDef(ADD_FRSQ_APPROX_f32, rq).addReg(w2).finish();
        B.beginNewDef(FMA_FREXPM_f32, wm).addReg(w2).finish(KMC_sqrt);
        B.beginNewDef(FMA_FMUL_f32, rs).addReg(rq).addReg(rq).finish();
        B.beginNewDef(FMA_FMA_RSCALE_f32, e).addReg(wm).addRegNeg(rs).addFPImm(1.0f).addImm(-1).finish(KMC_n);
        B.beginNewDef(FMA_FREXPE_f32, we).addReg(w2).finish2(KMC_sqrt, KMC_neg);
        B.beginNewDef(FMA_FMA_RSCALE_f32, r).addReg(e).addReg(rq).addReg(rq).addReg(we).finish(KMC_n);
        // yv = (1 - X) / sqrt(1 - X * X) is the tangent of half the angle, and S = 1 doubles the
        // result. For X = 0.5, r is 1.1547, yv is 0.57735, the arc tangent is 0.5236 and twice
        // that is 1.0472. X = 1 gives yv = 0 and so an angle of 0.
        B.beginNewDef(FMA_FMA_f32, yv).addReg(X).addRegNeg(r).addReg(r).finish();
        a.Y = yv;
        a.S = 1;
        a.Z = yv;
        break;
    }
    case PSEUDO_ASIN: {
        Register w1, sq, xv;
        B.beginNewDef(FMA_FMA_f32, w1).addReg(X).addRegMod(X, KMC_neg).addFPImm(1.0f).finish();
        sq = B.newReg32();
        kestrinp_sqrt(B, w1, sq);
        // X / (1 + sqrt(1 - X * X)) is the tangent of half the arc sine, doubled again by S. For X
        // = 0.5 it is 0.5 / 1.8660 = 0.26795, whose arc tangent 0.2618 doubles to 0.5236. xv is at
        // least 1 for |X| up to 1, so the offset chosen for Atan2 is zero.
        B.beginNewDef(FMA_FADD_f32, xv).addReg(sq).addFPImm(1.0f).finish();
        a.Y = X;
        a.X = xv;
        a.S = 1;
        a.Z = X;
        a.Atan2 = true;
        break;
    }
    default:
        return nullptr;
    }
    kestrinp_atan_core(B, a, D);
    return MI.getParent();
}

MachineBasicBlock *kestrinp_hyperbolic(KestrinMIBuilder &B, MachineInstr &MI)
{
    const Register D = MI.getOperand(0).getReg();
    const Register X = MI.getOperand(1).getReg();
    switch (MI.getOpcode()) {
    case PSEUDO_FTANH: {
        Register a;
        B.beginNewDef(FMA_FABS_f32, a).addReg(X).finish();
        kestrinp_blocks<3> k(MI);
        MachineBasicBlock *A = k.b[0], *Bb = k.b[1], *J = k.b[2];
        B.begin(ADD_BRANCH_f32).addReg(a).addImm(0x41060000);
        // Arguments below the bound go to Bb. The others, and a NaN, for which the compare is
        // false, go to A, where the result is 1 with X's sign.
        kestrinEndWithBranch(B, Bb, KMC_lt, A);
        B.moveToStart(*A);
        Register one, rA;
        // X compares equal to itself unless it is a NaN; then X itself is selected in place of
        // 1.0.
        B.beginNewDef(FMA_CSEL_f32, one).addReg(X).addReg(X).addFPImm(1.0f).addReg(X).finish(KMC_eq);
        B.beginNewDef(FMA_MUX_i32, rA).addReg(X).addReg(one).addImm(0x80000000).finish(KMC_bit);
        kestrinJumpTo(B, J);
        B.moveToStart(*Bb);
        Register t, den, ra, dm, e, dx, r, q, w, w2, w3, c1, c2, rB;
        B.beginNewDef(FMA_LDEXP_f32, t).addReg(a).addImm(1).finish();
        const Register em = B.newReg32();
        // tanh a = E / (E + 2) with E = e^(2a) - 1. For a = 0.5, E is 1.71828 and the quotient
        // 0.46212. Taking E from the expm1 sequence keeps small arguments precise, where e^(2a)
        // followed by a subtraction would cancel.
        B.buildExpm1F32(em, t);
        B.beginNewDef(FMA_FADD_f32, den).addReg(em).addFPImm(2.0f).finish();
        B.beginNewDef(ADD_FRCP_APPROX_f32, ra).addReg(den).finish();
        B.beginNewDef(FMA_FREXPM_f32, dm).addReg(den).finish();
        B.beginNewDef(FMA_FMA_RSCALE_f32, e).addReg(dm).addRegNeg(ra).addFPImm(1.0f).addImm(0).finish(KMC_n);
        B.beginNewDef(FMA_FREXPE_f32, dx).addReg(den).finish(KMC_neg);
        B.beginNewDef(FMA_FMA_RSCALE_f32, r).addReg(e).addReg(ra).addReg(ra).addReg(dx).finish();
        B.beginNewDef(FMA_FMUL_f32, q).addReg(r).addReg(em).finish(KMC_clamp_0_1);
        // w and w2 split 1 so that w2 is a rounded q. c1 is then E * (1 - q) - 2q, the remainder
        // of the division by E + 2, and c2 adds it, times the reciprocal, to the quotient.
        B.beginNewDef(FMA_FADD_f32, w).addRegNeg(q).addFPImm(1.0f).finish();
        B.beginNewDef(FMA_FADD_f32, w2).addRegNeg(w).addFPImm(1.0f).finish();
        B.beginNewDef(FMA_LDEXP_f32, w3).addReg(w2).addImm(1).finish();
        B.beginNewDef(FMA_FMA_f32, c1).addReg(em).addReg(w).addRegNeg(w3).finish();
        B.beginNewDef(FMA_FMA_f32, c2).addReg(c1).addReg(r).addReg(w2).finish();
        B.beginNewDef(FMA_MUX_i32, rB).addReg(X).addReg(c2).addImm(0x80000000).finish(KMC_bit);
        kestrinJumpTo(B, J);
        B.moveToStart(*J);
        B.buildPhi2(D, rB, Bb, rA, A);
        return J;
    }
    case PSEUDO_FSINH: {
        Register a, one;
        B.beginNewDef(FMA_FABS_f32, a).addReg(X).finish();
        B.beginNewDef(FMA_MOV_i32, one).addFPImm(1.0f).finish();
        kestrinp_blocks<2> k(MI);
        MachineBasicBlock *A = k.b[0], *J = k.b[1];
        // From 8 upward the e^-a part of the sinh is about 1.1e-7 of the result or less and is
        // dropped: the branch goes straight to the join with E = a and M = 1. Below, E = -a and M
        // = e^(2a) - 1.
        B.begin(ADD_BRANCH_f32).addReg(a).addFPImm(8.0f);
        kestrinEndWithBranch(B, J, KMC_ge, A);
        B.moveToStart(*A);
        Register t, na;
        B.beginNewDef(FMA_LDEXP_f32, t).addReg(a).addImm(1).finish();
        B.beginNewDef(FMA_FNEG_f32, na).addReg(a).finish();
        const Register em = B.newReg32();
        B.buildExpm1F32(em, t);
        kestrinJumpTo(B, J);
        B.moveToStart(*J);
        const Register E = B.newReg32(), M = B.newReg32();
        // Both paths finish as M * e^E / 2. For a = 1 that is 6.389 * 0.36788 / 2 = 1.1752.
        // Sharing the exponential in the join keeps it from being emitted twice.
        B.buildPhi2(E, a, k.origin, na, A);
        B.buildPhi2(M, one, k.origin, em, A);
        Register t1, t2, t3, hf, t4, t5, t6, t7, t8, t9, t10, t11, t12, t13;
        B.beginNewDef(FMA_FMA_f32, t1).addReg(E).addImm(0x31b8aa3b).addImm(0x3b400000).finish(KMC_clamp_0_1);
        B.beginNewDef(FMA_FADD_f32, t2).addReg(t1).addImmMod(0x3b400000, KMC_neg).finish();
        B.beginNewDef(FMA_FMA_f32, t3).addReg(t2).addImm(0xcd318000).addReg(E).finish();
        B.beginNewDef(FMA_LDEXP_f32, hf).addReg(E).addImm(-1).finish();
        B.beginNewDef(FMA_FMA_f32, t4).addReg(t2).addImm(0x475e8083).addReg(t3).finish(KMC_clamp_m1_1);
        B.beginNewDef(FMA_FMA_f32, t5).addReg(t4).addImm(0x3e2aaacd).addImm(0x3f00010e).finish();
        B.beginNewDef(ADD_FEXP_TABLE_u4, t6).addReg(t1).finish();
        B.beginNewDef(FMA_FMUL_f32, t7).addReg(t4).addReg(t5).finish();
        // The constant is 16 more than the one added in t1, so the shifted exponent is one lower
        // and the exponential comes out halved. The halving must happen here: for a = 89, e^a
        // overflows a single although half of it fits.
        B.beginNewDef(FMA_ISUB_i32, t8).addReg(t1).addImm(0x3b400010).finish();
        B.beginNewDef(FMA_FMA_f32, t9).addReg(t4).addReg(t7).addReg(t4).finish();
        B.beginNewDef(FMA_ARSHIFT_i32, t10).addReg(t8).addImm(4).finish();
        B.beginNewDef(FMA_FMA_RSCALE_f32, t11).addReg(t9).addReg(t6).addReg(t6).addReg(t10).finish(KMC_clamp_0_inf);
        // The maximum carries a NaN through as in kestrinp_exp. It takes half of E because t11 is
        // already halved.
        B.beginNewDef(FMA_FMAX_f32, t12).addReg(hf).addReg(t11).finish(KMC_nan_propagate);
        B.beginNewDef(FMA_FMUL_f32, t13).addReg(t12).addReg(M).finish();
        B.beginDef(FMA_MUX_i32, D).addReg(X).addReg(t13).addImm(0x80000000).finish(KMC_bit);
        return J;
    }
    case PSEUDO_FCOSH: {
        Register t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, t11, t12, t13, t14, t15, t16, t17, t18, t19;
        B.beginNewDef(FMA_FMA_f32, t1).addRegMod(X, KMC_abs).addImm(0x31b8aa3b).addImm(0x3b400000).finish(KMC_clamp_0_1);
        B.beginNewDef(FMA_FADD_f32, t2).addReg(t1).addImmMod(0x3b400000, KMC_neg).finish();
        B.beginNewDef(FMA_FMA_f32, t3).addReg(t2).addImm(0xcd318000).addRegMod(X, KMC_abs).finish();
        // The reversed subtraction gives the count for e^-|x|, again less 16 for the factor of a
        // half. If t1 stands for 5 sixteenths, t4 is -21: index 11 and exponent -2, that is
        // 2^(-21/16), half of 2^(-5/16).
        B.beginNewDef(FMA_ISUB_i32, t4).addImm(0x3b3ffff0).addReg(t1).finish();
        B.beginNewDef(FMA_FMA_f32, t5).addReg(t2).addImm(0x475e8083).addReg(t3).finish(KMC_clamp_m1_1);
        B.beginNewDef(ADD_FEXP_TABLE_u4, t6).addReg(t4).finish();
        B.beginNewDef(FMA_FMA_f32, t7).addReg(t5).addImm(0x3e2aaacd).addImm(0x3f00010e).finish();
        B.beginNewDef(ADD_FEXP_TABLE_u4, t8).addReg(t1).finish();
        B.beginNewDef(FMA_FMUL_f32, t9).addReg(t5).addReg(t7).finish();
        B.beginNewDef(FMA_ISUB_i32, t10).addReg(t1).addImm(0x3b400010).finish();
        B.beginNewDef(FMA_FMA_f32, t11).addReg(t5).addReg(t9).addReg(t5).finish();
        B.beginNewDef(FMA_ARSHIFT_i32, t12).addReg(t10).addImm(4).finish();
        B.beginNewDef(FMA_FMA_RSCALE_f32, t13).addReg(t11).addReg(t8).addReg(t8).addReg(t12).finish(KMC_clamp_0_inf);
        // The constant is twice the polynomial's constant term, so subtracting t7 gives the
        // polynomial at -r without evaluating it again. If the coefficients in t7 change, this one
        // must follow.
        B.beginNewDef(FMA_FADD_f32, t14).addRegNeg(t7).addImm(0x3f80010e).finish();
        B.beginNewDef(FMA_FMUL_f32, t15).addReg(t5).addRegNeg(t14).finish();
        B.beginNewDef(FMA_FMAX_f32, t16).addReg(t13).addReg(X).finish(KMC_nan_propagate);
        B.beginNewDef(FMA_FMA_f32, t17).addReg(t5).addRegNeg(t15).addRegNeg(t5).finish();
        B.beginNewDef(FMA_ARSHIFT_i32, t18).addReg(t4).addImm(4).finish();
        B.beginNewDef(FMA_FMA_RSCALE_f32, t19).addReg(t17).addReg(t6).addReg(t6).addReg(t18).finish(KMC_clamp_0_inf);
        B.beginDef(FMA_FADD_f32, D).addReg(t16).addReg(t19).finish();
        return MI.getParent();
    }
    case PSEUDO_FASINH: {
        Register big, add, sc, a;
        // KMC_m1 makes the compare's true value all ones, so big works as a mask for `add` as well
        // as a branch condition.
        B.beginNewDef(FMA_FCMP_f32, big).addRegMod(X, KMC_abs).addImm(0x4b000000).finish2(KMC_ge, KMC_m1);
        B.beginNewDef(FMA_AND_i32, add).addReg(big).addImm(0x3eb17218).finish();
        // sc is 1 for a large |X| and 0 otherwise. h is then 2 * (lp / 2 + add), which is log1p|X|
        // + ln 2, or simply lp / 2 for the rest.
        B.beginNewDef(FMA_CSEL_i32, sc).addReg(big).addImm(-1).addImm(1).addReg(big).finish(KMC_eq);
        B.beginNewDef(FMA_FABS_f32, a).addReg(X).finish();
        kestrinp_blocks<2> k(MI);
        MachineBasicBlock *A = k.b[0], *J = k.b[1];
        B.begin(ADD_BRANCHZ_i32).addReg(big);
        kestrinEndWithBranch(B, J, KMC_ne, A);
        B.moveToStart(*A);
        Register u, sq, t1, w, sel, v, pA;
        B.beginNewDef(FMA_FMA_f32, u).addReg(X).addReg(X).addFPImm(1.0f).finish();
        const kestrinp_sqrt_steps s = kestrinp_sqrt_head(B, u);
        B.beginNewDef(FMA_FMA_RSCALE_f32, sq).addRegMod(s.rq, KMC_abs).addRegNeg(s.e).addReg(s.s).addReg(s.xx).finish(KMC_n);
        B.beginNewDef(FMA_FADD_f32, t1).addReg(sq).addImm(1).finish(KMC_round_up);
        B.beginNewDef(FMA_FMA_f32, w).addReg(sq).addReg(t1).addRegNeg(u).finish();
        B.beginNewDef(FMA_CSEL_u32, sel).addReg(w).addImm(0x80000000).addReg(t1).addReg(sq).finish(KMC_ge);
        B.beginNewDef(FMA_FADD_f32, v).addReg(sel).addRegMod(X, KMC_abs).finish();
        // The square of |x| + sqrt(x * x + 1) is 1 plus 2|x| times that same sum, so asinh is half
        // of log1p(pA). For X = 0.75 the root is 1.25, the sum 2 and pA 3, and log1p(3) / 2 =
        // 0.6931. This form does not cancel near zero.
        B.beginNewDef(FMA_FMUL_RSCALE_f32, pA).addReg(v).addReg(a).addImm(1).finish();
        kestrinJumpTo(B, J);
        B.moveToStart(*J);
        const Register P = B.newReg32(), lp = B.newReg32();
        B.buildPhi2(P, pA, A, a, k.origin);
        B.buildLog1pF32(lp, P);
        Register h;
        B.beginNewDef(FMA_FMA_RSCALE_f32, h).addReg(lp).addFPImm(0.5f).addReg(add).addReg(sc).finish();
        B.beginDef(FMA_MUX_i32, D).addReg(X).addReg(h).addImm(0x80000000).finish(KMC_bit);
        return J;
    }
    case PSEUDO_FACOSH: {
        Register big, add, xm1;
        B.beginNewDef(FMA_FCMP_f32, big).addRegMod(X, KMC_abs).addImm(0x44800000).finish2(KMC_ge, KMC_m1);
        // Past the bound acosh X is taken as ln X + ln 2, with ln X coming from log1p(X - 1). The
        // mask makes the addend zero on the other path, so one final addition serves both.
        B.beginNewDef(FMA_AND_i32, add).addReg(big).addImm(0x3f317218).finish();
        B.beginNewDef(FMA_FADD_f32, xm1).addReg(X).addFPImm(-1.0f).finish();
        kestrinp_blocks<2> k(MI);
        MachineBasicBlock *A = k.b[0], *J = k.b[1];
        B.begin(ADD_BRANCHZ_i32).addReg(big);
        kestrinEndWithBranch(B, J, KMC_ne, A);
        B.moveToStart(*A);
        Register u, um, rq, s, e, ue, sq, pA;
        B.beginNewDef(FMA_FMA_f32, u).addReg(X).addReg(X).addFPImm(-1.0f).finish();
        B.beginNewDef(FMA_FREXPM_f32, um).addReg(u).finish(KMC_sqrt);
        B.beginNewDef(ADD_FRSQ_APPROX_f32, rq).addReg(u).finish();
        B.beginNewDef(FMA_FMUL_RSCALE_f32, s).addReg(um).addReg(rq).addImm(0).finish(KMC_left);
        B.beginNewDef(FMA_FMA_RSCALE_f32, e).addReg(s).addReg(s).addRegNeg(um).addImm(-1).finish();
        B.beginNewDef(FMA_FREXPE_f32, ue).addReg(u).finish(KMC_sqrt);
        B.beginNewDef(FMA_FMA_RSCALE_f32, sq).addRegMod(rq, KMC_abs).addRegNeg(e).addReg(s).addReg(ue).finish(KMC_n);
        // X - 1 plus the root is what log1p needs for ln(X + sqrt(X * X - 1)). For X = 1.25 it is
        // 0.25 + 0.75 = 1, giving 0.6931.
        B.beginNewDef(FMA_FADD_f32, pA).addReg(xm1).addReg(sq).finish();
        kestrinJumpTo(B, J);
        B.moveToStart(*J);
        const Register P = B.newReg32(), lp = B.newReg32();
        B.buildPhi2(P, xm1, k.origin, pA, A);
        B.buildLog1pF32(lp, P);
        B.beginDef(FMA_FADD_f32, D).addReg(lp).addReg(add).finish();
        return J;
    }
    case PSEUDO_FATANH: {
        Register om, a, a2, ra, dm, e, dx, r, nm, q0, nx, rs, ex, c, q, h;
        // atanh is half of log1p(2|x| / (1 - |x|)), with the sign of X put back at the end. For
        // 0.5 the quotient is 2 and log1p(2) / 2 = 0.5493. The steps down to q divide with one
        // remainder correction and no branch, as the logarithm's own error follows anyway.
        B.beginNewDef(FMA_FADD_f32, om).addRegMod2(X, KMC_neg, KMC_abs).addFPImm(1.0f).finish();
        B.beginNewDef(FMA_FABS_f32, a).addReg(X).finish();
        B.beginNewDef(FMA_LDEXP_f32, a2).addReg(a).addImm(1).finish();
        B.beginNewDef(ADD_FRCP_APPROX_f32, ra).addReg(om).finish();
        B.beginNewDef(FMA_FREXPM_f32, dm).addReg(om).finish();
        B.beginNewDef(FMA_FMA_RSCALE_f32, e).addReg(dm).addRegNeg(ra).addFPImm(1.0f).addImm(0).finish(KMC_n);
        B.beginNewDef(FMA_FREXPE_f32, dx).addReg(om).finish();
        B.beginNewDef(FMA_FMA_f32, r).addReg(e).addReg(ra).addReg(ra).finish();
        B.beginNewDef(FMA_FREXPM_f32, nm).addReg(a2).finish();
        B.beginNewDef(FMA_FMUL_SLICE_f32, q0).addReg(nm).addReg(r).finish();
        B.beginNewDef(FMA_FREXPE_f32, nx).addReg(a2).finish();
        B.beginNewDef(FMA_FMA_RSCALE_f32, rs).addReg(dm).addRegNeg(q0).addReg(nm).addImm(0).finish(KMC_n);
        B.beginNewDef(FMA_ISUB_i32, ex).addReg(nx).addReg(dx).finish();
        B.beginNewDef(FMA_FMUL_f32, c).addReg(rs).addReg(r).finish();
        B.beginNewDef(ADD_FADD_RSCALE_f32, q).addReg(q0).addReg(c).addReg(ex).finish();
        const Register lp = B.newReg32();
        B.buildLog1pF32(lp, q);
        B.beginNewDef(FMA_LDEXP_f32, h).addReg(lp).addImm(-1).finish();
        B.beginDef(FMA_MUX_i32, D).addReg(X).addReg(h).addImm(0x80000000).finish(KMC_bit);
        return MI.getParent();
    }
    case PSEUDO_FCBRT: {
        Register a, b, ab, c, ab2, c2, y, z, z2, nc, k, e, xs, e2;
        // a * b estimates the reciprocal cube root of the mantissa, and c is its exponent. y = X *
        // (a * b)^2 scaled by 2c is then a first cube root, because X * X^(-2/3) = X^(1/3).
        B.beginNewDef(ADD_FRCBRT_APPROX_A_f32, a).addReg(X).finish();
        B.beginNewDef(ADD_FRCBRT_APPROX_B_f32, b).addReg(X).finish();
        B.beginNewDef(FMA_FMUL_f32, ab).addReg(a).addReg(b).finish();
        B.beginNewDef(ADD_FRCBRT_APPROX_C_f32, c).addReg(X).finish();
        B.beginNewDef(FMA_FMUL_f32, ab2).addReg(ab).addReg(ab).finish();
        B.beginNewDef(ADD_IADD_i32, c2).addReg(c).addReg(c).finish();
        B.beginNewDef(FMA_FMUL_RSCALE_f32, y).addReg(X).addReg(ab2).addReg(c2).finish(KMC_left);
        B.beginNewDef(FMA_LDEXP_f32, z).addReg(ab).addReg(c).finish();
        B.beginNewDef(FMA_FMUL_f32, z2).addReg(z).addReg(z).finish();
        B.beginNewDef(ADD_ISUB_i32, nc).addImm(0).addReg(c2).finish();
        B.beginNewDef(FMA_FMUL_RSCALE_f32, k).addReg(z2).addImm(0x3eaaaaab).addReg(nc).finish();
        // e, xs and e2 carry a factor 2^(2c) and k carries its inverse, so they cancel in the last
        // step while y * y * y stays in range for very large or small X. The step is y + (X - y^3)
        // * z^2 / 3: for X = 8 and z = 0.49, y is 1.921 and becomes 1.994.
        B.beginNewDef(FMA_FMA_RSCALE_f32, e).addReg(y).addRegNeg(y).addImm(0).addReg(c2).finish();
        B.beginNewDef(FMA_LDEXP_f32, xs).addReg(X).addReg(c2).finish();
        B.beginNewDef(FMA_FMA_f32, e2).addReg(y).addReg(e).addReg(xs).finish();
        B.beginDef(FMA_FMA_RSCALE_f32, D).addReg(k).addReg(e2).addReg(y).addImm(0).finish(KMC_n);
        return MI.getParent();
    }
    default:
        return nullptr;
    }
}

/* Sine and cosine over the whole range: a small |x| is reduced by pi/2 in
 * three parts, a large one by its products with the four words of 1/pi
 * aligned to its exponent (each split into a rounded part and its
 * remainder); either gives the quadrant point Q and the remainder H + L,
 * then the table values at Q and a short correction. */
MachineBasicBlock *kestrinp_sincos_full(KestrinMIBuilder &B, MachineInstr &MI)
{
    const bool sine = MI.getOpcode() == PSEUDO_FSIN;
    // Tested before anything is built, so a foreign opcode leaves the block untouched.
    if (!sine && MI.getOpcode() != PSEUDO_FCOS)
        return nullptr;
    const Register D = MI.getOperand(0).getReg();
    const Register X = MI.getOperand(1).getReg();
    const Register K = MI.getOperand(3).getReg();
    Register a;
    B.beginNewDef(FMA_FABS_f32, a).addReg(X).finish();
    kestrinp_blocks<3> k(MI);
    MachineBasicBlock *Y = k.b[0], *Xb = k.b[1], *J = k.b[2];
    B.begin(ADD_BRANCH_f32).addReg(a).addImm(0x4718ae00);
    kestrinEndWithBranch(B, Xb, KMC_gt, Y);
    /* Small arguments. */
    B.moveToStart(*Y);
    Register qy, qiy, h1y, hy, ly;
    B.beginNewDef(FMA_FMA_f32, qy).addRegMod(X, KMC_abs).addImm(0x3f22f983).addImm(0x49400000).finish();
    B.beginNewDef(ADD_FADD_f32, qiy).addReg(qy).addImm(0xc9400000).finish();
    // The remainder is taken in two fused steps with the leading parts of pi/2. The third part's
    // product is kept apart in ly, since adding it to hy here would round it away.
    B.beginNewDef(FMA_FMA_f32, h1y).addReg(qiy).addImm(0xbfc80000).addRegMod(X, KMC_abs).finish();
    B.beginNewDef(FMA_FMA_f32, hy).addReg(qiy).addImm(0xbc07ed51).addReg(h1y).finish();
    B.beginNewDef(FMA_FMUL_f32, ly).addReg(qiy).addImm(0xae85a309).finish();
    kestrinJumpTo(B, J);
    /* Large arguments. */
    B.moveToStart(*Xb);
    Register a0, b0, c0, a1, b1, c1, a2, b2, c2, c3, s1, s2, qx, qb, f, g, hx, e1, e2, e3, e4, lx;
    // The large constant with truncation cuts the product at a fixed bit: b0 is the part above and
    // c0, through the fused step, the exact part below. b0 is used for nothing but c0, because it
    // holds whole periods. The next two products are cut the same way at lower bits, and c3 takes
    // in the last.
    B.beginNewDef(FMA_FMA_f32, a0).addRegMod(X, KMC_abs).addRegSub(K, subreg_0, 0).addImm(0x6c000000).finish(KMC_round_zero);
    B.beginNewDef(ADD_FADD_f32, b0).addReg(a0).addImm(0xec000000).finish();
    B.beginNewDef(FMA_FMA_f32, c0).addRegMod(X, KMC_abs).addRegSub(K, subreg_0, 0).addRegNeg(b0).finish();
    B.beginNewDef(FMA_FMA_f32, a1).addRegMod(X, KMC_abs).addRegSub(K, subreg_1, 0).addImm(0xe0800000).finish(KMC_round_zero);
    B.beginNewDef(ADD_FADD_f32, b1).addReg(a1).addImm(0x60800000).finish();
    B.beginNewDef(FMA_FMA_f32, c1).addRegMod(X, KMC_abs).addRegSub(K, subreg_1, 0).addRegNeg(b1).finish();
    B.beginNewDef(FMA_FMA_f32, a2).addRegMod(X, KMC_abs).addRegSub(K, subreg_2, 0).addImm(0x55000000).finish(KMC_round_zero);
    B.beginNewDef(ADD_FADD_f32, b2).addReg(a2).addImm(0xd5000000).finish();
    B.beginNewDef(FMA_FMA_f32, c2).addRegMod(X, KMC_abs).addRegSub(K, subreg_2, 0).addRegNeg(b2).finish();
    B.beginNewDef(FMA_FMA_f32, c3).addRegMod(X, KMC_abs).addRegSub(K, subreg_3, 0).addReg(c2).finish();
    B.beginNewDef(ADD_FADD_f32, s1).addReg(c0).addReg(b1).finish();
    B.beginNewDef(ADD_FADD_f32, s2).addReg(c1).addReg(b2).finish();
    // As on the small path, the constant leaves the table point in the low bits of qx. f is what
    // remains, and g adds the next lower pieces.
    B.beginNewDef(ADD_FADD_f32, qx).addReg(s1).addImm(0x68c00000).finish();
    B.beginNewDef(ADD_FADD_f32, qb).addReg(qx).addImm(0xe8c00000).finish();
    B.beginNewDef(ADD_FADD_f32, f).addReg(s1).addRegNeg(qb).finish();
    B.beginNewDef(ADD_FADD_f32, g).addReg(f).addReg(s2).finish();
    B.beginNewDef(FMA_FMUL_f32, hx).addReg(g).addImm(0x20490fdb).finish();
    // e1 to e4 collect what rounding dropped from g and the pieces not yet used, and e2 the error
    // of the product hx. lx turns them into the low part L, without which an argument near a
    // multiple of pi would lose most of its digits.
    B.beginNewDef(FMA_FADD_f32, e1).addRegNeg(g).addReg(f).finish();
    B.beginNewDef(FMA_FMA_f32, e2).addReg(g).addImm(0x20490fdb).addRegNeg(hx).finish();
    B.beginNewDef(ADD_FADD_f32, e3).addReg(e1).addReg(s2).finish();
    B.beginNewDef(ADD_FADD_f32, e4).addReg(e3).addReg(c3).finish();
    B.beginNewDef(FMA_FMA_f32, lx).addReg(e4).addImm(0x20490fdb).addReg(e2).finish();
    kestrinJumpTo(B, J);
    /* The join. */
    B.moveToStart(*J);
    // Q carries the table index in its low bits on both paths, although different constants put it
    // there; the table steps read nothing else from it.
    const Register Q = B.newReg32(), H = B.newReg32(), L = B.newReg32();
    B.buildPhi2(Q, qy, Y, qx, Xb);
    B.buildPhi2(H, hy, Y, hx, Xb);
    B.buildPhi2(L, ly, Y, lx, Xb);
    Register o, ol, r, r2, rh, p, e, t, sr, cc, s, c, m, v;
    B.beginNewDef(ADD_FSINCOS_OFFSET_u6, o).addReg(Q).finish();
    B.beginNewDef(ADD_FADD_f32, ol).addReg(o).addReg(L).finish();
    B.beginNewDef(ADD_FADD_f32, r).addReg(H).addReg(ol).finish();
    B.beginNewDef(FMA_FMUL_f32, r2).addReg(r).addReg(r).finish();
    B.beginNewDef(FMA_FADD_f32, rh).addReg(r).addRegNeg(H).finish();
    B.beginNewDef(FMA_FMUL_f32, p).addReg(r2).addImm(0x3daaa720).finish();
    // rh - ol is the error made in rounding r. It is halved here because the next step doubles its
    // sum, and it is then subtracted along with the cubic term, so sr stays as precise as H + L.
    B.beginNewDef(ADD_FADD_RSCALE_f32, e).addReg(rh).addRegNeg(ol).addImm(-1).finish();
    B.beginNewDef(FMA_FMA_RSCALE_f32, t).addReg(r).addReg(p).addReg(e).addImm(1).finish();
    B.beginNewDef(ADD_FADD_f32, sr).addRegNeg(t).addReg(r).finish();
    B.beginNewDef(FMA_FMA_RSCALE_f32, cc).addReg(r2).addReg(p).addRegNeg(r2).addImm(-1).finish();
    B.beginNewDef(ADD_FSIN_TABLE_u6, s).addReg(Q).finish(KMC_offset);
    B.beginNewDef(ADD_FCOS_TABLE_u6, c).addReg(Q).finish(KMC_offset);
    if (!sine) {
        B.beginNewDef(FMA_FMUL_f32, m).addReg(cc).addReg(c).finish();
        B.beginNewDef(FMA_FMA_f32, v).addReg(sr).addRegNeg(s).addReg(m).finish();
        B.beginDef(ADD_FADD_f32, D).addReg(v).addReg(c).finish();
        return J;
    }
    // The sine needs X's sign put back, as both reductions worked on |X|; the cosine has returned
    // above.
    Register w, sg;
    B.beginNewDef(FMA_FMUL_f32, m).addReg(cc).addReg(s).finish();
    B.beginNewDef(FMA_FMA_f32, v).addReg(sr).addReg(c).addReg(m).finish();
    B.beginNewDef(ADD_FADD_f32, w).addReg(v).addReg(s).finish();
    B.beginNewDef(FMA_AND_i32, sg).addReg(X).addImm(0x80000000).finish();
    B.beginDef(FMA_XOR_i32, D).addReg(w).addReg(sg).finish();
    return J;
}

/* Lengths and unit vectors of single-precision vectors: a chain of assist
 * pairs accumulates the prescaled squares (from the smallest normal, so the
 * root's reciprocal stays finite for a zero vector) beside each prescaled
 * component or, last for a length, the prescale exponent; one reciprocal
 * root of the sum, then the sum times it scaled back, or each prescaled
 * component times it. */
MachineBasicBlock *kestrinp_length_norm(KestrinMIBuilder &B, MachineInstr &MI)
{
    // The opcode is decoded before any instruction is built, so the null return leaves the block
    // as it was. A length and a unit vector of equal n share the chain but for its last step.
    unsigned n = 0;
    bool norm = false;
    switch (MI.getOpcode()) {
    case PSEUDO_LENGTH_2F: n = 2; break;
    case PSEUDO_LENGTH_3F: n = 3; break;
    case PSEUDO_LENGTH_4F: n = 4; break;
    case PSEUDO_NORM_2F: n = 2, norm = true; break;
    case PSEUDO_NORM_3F: n = 3, norm = true; break;
    case PSEUDO_NORM_4F: n = 4, norm = true; break;
    default: return nullptr;
    }
    const Register D = MI.getOperand(0).getReg();
    const Register X = MI.getOperand(1).getReg();
    const unsigned word[4] = { subreg_0, subreg_1, subreg_2, subreg_3 };
    const unsigned last = norm ? FMA_and_ADD_VN_ASST_v2f32 : FMA_and_ADD_VN_ASST_SCAL_f32;
    SmallVector<Register, 4> v;
    /* One step: (a, b, the accumulated sum or the smallest normal, d). */
    auto step = [&](unsigned Opc, unsigned A, unsigned Bw, bool BIsM, Register M, int D3, bool D3IsM) {
        // Each step yields a pair with the running sum in the low word and the scaled component A
        // in the high word. The other two sources let the step see the remaining magnitudes.
        Register w;
        B.beginNewDef(Opc, w).addRegSub(X, word[A], 0);
        if (BIsM)
            B.addReg(M);
        else
            B.addRegSub(X, word[Bw], 0);
        // The first step starts the sum from the immediate; the later ones continue the previous
        // step's low word, so the order of the calls below is the order of the chain.
        if (v.empty())
            B.addImm(0x800000);
        else
            B.addRegLo(v.back());
        if (D3IsM)
            B.addReg(M);
        else if (D3 < 0)
            B.addImm(0);
        else
            B.addRegSub(X, word[D3], 0);
        B.finish();
        v.push_back(w);
    };
    switch (n) {
    case 2:
        step(FMA_and_ADD_VN_ASST_v2f32, 0, 1, false, Register(), -1, false);
        step(last, 1, 0, false, Register(), -1, false);
        break;
    case 3:
        step(FMA_and_ADD_VN_ASST_v2f32, 0, 1, false, Register(), 2, false);
        step(FMA_and_ADD_VN_ASST_v2f32, 1, 2, false, Register(), 0, false);
        step(last, 2, 0, false, Register(), 1, false);
        break;
    default: {
        /* m, the largest magnitude of the first three (no three-source
         * maximum row: two). */
        Register m0, m;
        B.beginNewDef(FMA_FMAX_f32, m0).addRegSub(X, word[0], KMC_abs).addRegSub(X, word[1], KMC_abs).finish();
        B.beginNewDef(FMA_FMAX_f32, m).addReg(m0).addRegSub(X, word[2], KMC_abs).finish();
        // A step has room for three magnitudes but there are four, so m stands for the first
        // three. With component 3 beside it, the steps all cover the same four values, which a
        // common prescale needs.
        step(FMA_and_ADD_VN_ASST_v2f32, 0, 3, false, m, 0, true);
        step(FMA_and_ADD_VN_ASST_v2f32, 1, 3, false, m, 0, true);
        step(FMA_and_ADD_VN_ASST_v2f32, 2, 3, false, m, 0, true);
        step(last, 3, 0, true, m, 0, true);
        break;
    }
    }
    const Register vn = v.back();
    const Register r = B.newReg32();
    B.buildRsqrtLoF32(r, vn);
    if (!norm) {
        Register ne;
        // The length is sum * r, as s / sqrt(s) = sqrt(s), and the negated exponent undoes the
        // prescale. The addend 0x80000000 is negative zero, which leaves a product's value and
        // sign alone.
        B.beginNewDef(FMA_ISUB_i32, ne).addImm(0).addRegHi(vn).finish();
        B.beginDef(FMA_FMA_RSCALE_f32, D).addRegLo(vn).addReg(r).addImm(0x80000000).addReg(ne).finish(KMC_n);
        return MI.getParent();
    }
    SmallVector<Register, 4> c;
    // No scaling back is needed: the prescale is in the component and in the root, and cancels.
    // (3, 4) scaled to (1.5, 2) has the sum 6.25, r = 0.4 and the unit vector (0.6, 0.8).
    for (const Register vk : v) {
        Register ck;
        B.beginNewDef(FMA_FMUL_f32, ck).addRegHi(vk).addReg(r).finish();
        c.push_back(ck);
    }
    const TargetRegisterClass *rc = B.MRI->getRegClass(D);
    Register p = B.MRI->createVirtualRegister(rc);
    B.beginDef(TargetOpcode::IMPLICIT_DEF, p).finish();
    for (unsigned i = 0; i < n; ++i) {
        // Each insertion defines a new register, as SSA form requires, and the last one defines D
        // itself. The class comes from D, so one loop serves results of two, three or four words.
        const Register q = i + 1 == n ? D : B.MRI->createVirtualRegister(rc);
        B.beginDef(TargetOpcode::INSERT_SUBREG, q).addReg(p).addReg(c[i]).addImm(word[i]).finish();
        p = q;
    }
    return MI.getParent();
}

/* Lengths and unit vectors of half-precision vectors: the binary16 assist
 * steps give the prescaled squares (the low word, a lane each, the first
 * from the smallest denormal) and the prescaled components or the scale
 * exponent and the squares' sum (the high word); one reciprocal root
 * estimate of the sum, then the sum times it scaled back, or each
 * prescaled pair times it. Three or four components take two steps, in
 * two forms by whether the GPU has the three-source assist steps. */
MachineBasicBlock *kestrinp_length_norm_half(KestrinMIBuilder &B, MachineInstr &MI, const KestrinSubtarget &ST)
{
    unsigned n = 0;
    bool norm = false;
    switch (MI.getOpcode()) {
    case PSEUDO_LENGTH_2H: n = 2; break;
    case PSEUDO_LENGTH_3H: n = 3; break;
    case PSEUDO_LENGTH_4H: n = 4; break;
    case PSEUDO_NORM_2H: n = 2, norm = true; break;
    case PSEUDO_NORM_3H: n = 3, norm = true; break;
    case PSEUDO_NORM_4H: n = 4, norm = true; break;
    default: return nullptr;
    }
    const Register D = MI.getOperand(0).getReg();
    const Register X = MI.getOperand(1).getReg();
    /* The length's last step: (s, r) scaled back by the negated exponent
     * (a signed 16-bit count in the low lane of `EW`'s word `ESub`). */
    auto scaleBack = [&](Register S, Register R, Register EW, unsigned ESub, unsigned Code) {
        // The count is a signed halfword, so it is widened with its sign before it is negated.
        Register e, ne;
        B.beginNewDef(FMA_S16_TO_S32, e).addRegSub(EW, ESub, 0).finish();
        B.beginNewDef(n == 2 ? FMA_ISUB_s32 : FMA_ISUB_i32, ne).addImm(0).addReg(e).finish();
        B.beginDef(FMA_FMA_RSCALE_v2f16, D).addReg(S).addReg(R).addImm(0x80000000).addReg(ne).finish(Code);
    };
    /* The pair result (A at x.lo, B at x.hi). */
    auto assemble = [&](Register A, Register Bh) {
        const TargetRegisterClass *rc = B.MRI->getRegClass(D);
        Register p0 = B.MRI->createVirtualRegister(rc), p1 = B.MRI->createVirtualRegister(rc);
        B.beginDef(TargetOpcode::IMPLICIT_DEF, p0).finish();
        B.beginDef(TargetOpcode::INSERT_SUBREG, p1).addReg(p0).addReg(A).addImm(subreg_0).finish();
        B.beginDef(TargetOpcode::INSERT_SUBREG, D).addReg(p1).addReg(Bh).addImm(subreg_1).finish();
    };
    Register s, r;
    if (n == 2) {
        Register v;
        if (!norm) {
            B.beginNewDef(FMA_and_ADD_VN_ASST_SCAL_f16, v).addReg(X).addImm(0).addImm(1).addReg(X).finish();
            // Each source repeats one lane of the low word, so the addition sums the two lanes and
            // leaves the sum in both.
            B.beginNewDef(FMA_FADD_v2f16, s).addRegLo(v, KMC_h00).addRegLo(v, KMC_h11).finish();
            B.beginNewDef(ADD_FRSQ_f16, r).addReg(s).finish();
            scaleBack(s, r, v, subreg_1, 0);
            return MI.getParent();
        }
        B.beginNewDef(FMA_and_ADD_VN_ASST_v4f16, v).addReg(X).addImm(0).addImm(1).finish();
        B.beginNewDef(FMA_FADD_v2f16, s).addRegLo(v, KMC_h00).addRegLo(v, KMC_h11).finish();
        B.beginNewDef(ADD_FRSQ_f16, r).addReg(s).finish();
        B.beginDef(FMA_FMUL_v2f16, D).addRegHi(v).addRegMod(r, KMC_h00).finish();
        return MI.getParent();
    }
    /* The third component alone in x.hi's low lane. */
    const unsigned k = n == 3 ? unsigned(KMC_l3) : 0u, j = n == 3 ? unsigned(KMC_h3) : 0u;
    // Without the three-source steps the second step leaves two partial sums, one in each lane,
    // which still have to be added. The length takes its exponent from w1, and its second step
    // yields the sums alone.
    if (!ST.hasIsaImplementsInstructionVnAsst3()) {
        Register w1, w2;
        if (!norm) {
            Register t;
            B.beginNewDef(FMA_and_ADD_VN_ASST_SCAL_f16, w1).addRegLo(X).addRegHi(X, k).addImm(1).addRegLo(X).finish();
            B.beginNewDef(FMA_VN_ASST1_f16, t).addRegHi(X, j).addRegLo(X).addRegLo(w1).finish();
            B.beginNewDef(FMA_FADD_v2f16, s).addRegMod(t, KMC_h00).addRegMod(t, KMC_h11).finish();
            B.beginNewDef(ADD_FRSQ_f16, r).addReg(s).finish();
            scaleBack(s, r, w1, subreg_1, KMC_n);
            return MI.getParent();
        }
        Register a, b;
        B.beginNewDef(FMA_and_ADD_VN_ASST_v4f16, w1).addRegLo(X).addRegHi(X, k).addImm(1).finish();
        B.beginNewDef(FMA_and_ADD_VN_ASST_v4f16, w2).addRegHi(X, j).addRegLo(X).addRegLo(w1).finish();
        B.beginNewDef(FMA_FADD_v2f16, s).addRegLo(w2, KMC_h00).addRegLo(w2, KMC_h11).finish();
        B.beginNewDef(ADD_FRSQ_f16, r).addReg(s).finish();
        B.beginNewDef(FMA_FMUL_v2f16, a).addRegHi(w1).addRegMod(r, KMC_h00).finish();
        B.beginNewDef(FMA_FMUL_v2f16, b).addRegHi(w2).addRegMod(r, KMC_h00).finish();
        assemble(a, b);
        return MI.getParent();
    }
    Register w1, w2;
    B.beginNewDef(FMA_and_ADD_VN_ASST_v4f16, w1).addRegLo(X).addRegHi(X, k).addImm(1).finish();
    if (!norm && n == 3) {
        Register m;
        // The length of three components uses the four-component step, so the missing fourth is
        // packed as zero and adds nothing to the sum.
        B.beginNewDef(FMA_MKVEC_v2i16, m).addRegHi(X).addImm(0).finish();
        B.beginNewDef(FMA_and_ADD_VN_ASST_V4, w2).addReg(m).addRegLo(X).addRegLo(w1).finish();
    } else {
        B.beginNewDef(norm && n == 3 ? FMA_and_ADD_VN_ASST_V3 : FMA_and_ADD_VN_ASST_V4, w2)
            .addRegHi(X).addRegLo(X).addRegLo(w1).finish();
    }
    // The second step's high word has the complete sum in its upper lane. Its lower lane holds the
    // exponent for the V4 step and the scaled third component for V3.
    B.beginNewDef(ADD_FRSQ_f16, r).addRegHi(w2, KMC_h1).finish();
    if (!norm) {
        B.beginNewDef(FMA_SWZ_v2i16, s).addRegHi(w2, KMC_h11).finish();
        scaleBack(s, r, w2, subreg_1, KMC_n);
        return MI.getParent();
    }
    Register a, b;
    B.beginNewDef(FMA_FMUL_v2f16, a).addRegHi(w1).addRegMod(r, KMC_h00).finish();
    if (n == 3) {
        B.beginNewDef(FMA_FMUL_v2f16, b).addRegHi(w2, KMC_h00).addRegMod(r, KMC_h00).finish();
    } else {
        Register w, y;
        B.beginNewDef(FMA_SWZ_v2i16, w).addRegHi(w2, KMC_h00).finish();
        // The V4 step gives no scaled components, so the second pair is scaled here by the
        // exponent from that lower lane, copied into both lanes by the swizzle.
        B.beginNewDef(FMA_LDEXP_v2f16, y).addRegHi(X).addReg(w).finish(KMC_inf);
        B.beginNewDef(FMA_FMUL_v2f16, b).addReg(y).addRegMod(r, KMC_h00).finish();
    }
    assemble(a, b);
    return MI.getParent();
}

} // namespace

/* ---- The builder's routines ------------------------------------------------- */

void KestrinMIBuilder::buildRsqrtF32(Register X, Register D)
{
    // One Newton step on the mantissa: t4 is half of 1 - m * t1 * t1, and the result is t1 + t1 *
    // t4 scaled by the negated exponent. The exponent is that of the "sqrt" split, so it is
    // already halved.
    Register t1, t2, t3, t4, t5;
    beginNewDef(ADD_FRSQ_APPROX_f32, t1).addReg(X).finish();
    beginNewDef(FMA_FREXPM_f32, t2).addReg(X).finish(KMC_sqrt);
    beginNewDef(FMA_FMUL_f32, t3).addReg(t1).addReg(t1).finish();
    beginNewDef(FMA_FMA_RSCALE_f32, t4).addReg(t2).addRegNeg(t3).addFPImm(1.0f).addImm(-1).finish(KMC_n);
    beginNewDef(FMA_FREXPE_f32, t5).addReg(X).finish2(KMC_sqrt, KMC_neg);
    beginDef(FMA_FMA_RSCALE_f32, D).addReg(t4).addReg(t1).addReg(t1).addReg(t5).finish(KMC_n);
}

// The steps of buildRsqrtF32 on the low word of a 64-bit X. Mind the parameter order: D comes
// first here, as in buildExpm1F32 and buildLog1pF32, while the other routines below take the
// source first.
void KestrinMIBuilder::buildRsqrtLoF32(Register D, Register X)
{
    Register t1, t2, t3, t4, t5;
    beginNewDef(ADD_FRSQ_APPROX_f32, t1).addRegLo(X).finish();
    beginNewDef(FMA_FREXPM_f32, t2).addRegLo(X).finish(KMC_sqrt);
    beginNewDef(FMA_FMUL_f32, t3).addReg(t1).addReg(t1).finish();
    beginNewDef(FMA_FMA_RSCALE_f32, t4).addReg(t2).addRegNeg(t3).addFPImm(1.0f).addImm(-1).finish(KMC_n);
    beginNewDef(FMA_FREXPE_f32, t5).addRegLo(X).finish2(KMC_sqrt, KMC_neg);
    beginDef(FMA_FMA_RSCALE_f32, D).addReg(t4).addReg(t1).addReg(t1).addReg(t5).finish(KMC_n);
}

// 2^X by the table and remainder scheme of kestrinp_exp. No conversion constant is needed, so X
// less its rounded value is the remainder directly. The closing maximum with X restores a NaN, and
// is harmless otherwise since 2^x exceeds x.
void KestrinMIBuilder::buildExp2F32(Register X, Register D)
{
    Register t1, t2, t3, t4, t5, t6, t7, t8, t9, t10;
    // The sum is scaled by 2^-64 so that the clamp bounds it below at zero without touching
    // ordinary values, which would otherwise lie far above 1. t2 undoes the scale, and the
    // constant subtracted in t7 is the same addend at the reduced scale. For X = 37/16 the count
    // in t7 is 37: index 5, exponent 2.
    beginNewDef(ADD_FADD_RSCALE_f32, t1).addReg(X).addImm(0x49400000).addImm(-64).finish(KMC_clamp_0_1);
    beginNewDef(ADD_FADD_RSCALE_f32, t2).addReg(t1).addImm(0xA9400000).addImm(64).finish();
    beginNewDef(FMA_FADD_f32, t3).addReg(X).addRegNeg(t2).finish(KMC_clamp_m1_1);
    beginNewDef(FMA_FMA_f32, t4).addReg(t3).addImm(0x3D635635).addImm(0x3E75FFFA).finish();
    beginNewDef(ADD_FEXP_TABLE_u4, t5).addReg(t1).finish();
    beginNewDef(FMA_FMA_f32, t6).addReg(t4).addReg(t3).addImm(0x3F317218).finish();
    beginNewDef(FMA_ISUB_i32, t7).addReg(t1).addImm(0x29400000).finish();
    beginNewDef(FMA_FMUL_f32, t8).addReg(t3).addReg(t6).finish();
    beginNewDef(FMA_ARSHIFT_i32, t9).addReg(t7).addImm(4).finish();
    beginNewDef(FMA_FMA_RSCALE_f32, t10).addReg(t8).addReg(t5).addReg(t5).addReg(t9).finish(KMC_clamp_0_inf);
    beginDef(FMA_FMAX_f32, D).addReg(t10).addReg(X).finish(KMC_nan_propagate);
}

// With Fast unset this is the full sequence. With it set, X becomes a fixed-point number with 24
// fraction bits for ADD_FEXP_f32, which also reads X itself.
void KestrinMIBuilder::buildExp2FastF32(Register X, Register D, bool Fast)
{
    if (!Fast) {
        buildExp2F32(X, D);
        return;
    }
    Register t1, t2;
    beginNewDef(FMA_FMA_RSCALE_f32, t1).addReg(X).addFPImm(1.0f).addFPImm(0.0f).addImm(24).finish();
    beginNewDef(ADD_F32_TO_S32, t2).addReg(t1).finish();
    beginDef(ADD_FEXP_f32, D).addReg(t2).addReg(X).finish();
}

// 2^(A * B), with the product and the scaling by 2^24 in one fused step, so the product is rounded
// once. The plain product exists nowhere, so ADD_FEXP_f32 gets the scaled one as its second
// source.
void KestrinMIBuilder::buildExp2MulFastF32(Register A, Register B, Register D)
{
    Register t1, t2;
    beginNewDef(FMA_FMA_RSCALE_f32, t1).addReg(A).addReg(B).addFPImm(0.0f).addImm(24).finish();
    beginNewDef(ADD_F32_TO_S32, t2).addReg(t1).finish();
    beginDef(ADD_FEXP_f32, D).addReg(t2).addReg(t1).finish();
}

// e^X - 1 without the cancellation of a plain subtraction. The work is done at half size: the
// scaled table value less 0.5 is formed first, the small terms are added, and the last step
// doubles the sum. The table value is split into high bits and a low part so that the subtraction
// loses little, and what it does lose is added back.
void KestrinMIBuilder::buildExpm1F32(Register D, Register X)
{
    Register t[27];
    auto nd = [&](unsigned Opc, unsigned I) -> KestrinMIBuilder & { return beginNewDef(Opc, t[I]); };
    nd(FMA_FCMP_f32, 1).addRegMod(X, KMC_abs).addImm(0x3D880000).finish2(KMC_gt, KMC_m1);
    // A small argument is replaced by zero for the choice of the table point, though not for the
    // remainder. The table value is then 1 with exponent -1, t[19] is 0.5 - 0.5 = 0, and the
    // result is the polynomial in X alone, with its full relative precision.
    nd(FMA_AND_i32, 2).addReg(X).addReg(t[1]).finish();
    nd(FMA_FMA_f32, 3).addReg(t[2]).addImm(0x35B8AA3B).addImm(0x3F400000).finish(KMC_clamp_0_1);
    nd(FMA_FADD_f32, 4).addReg(t[3]).addImm(0xBF400000).finish(KMC_round_down);
    nd(FMA_ISUB_i32, 5).addReg(t[3]).addImm(0x3F400010).finish();
    nd(ADD_FEXP_TABLE_u4, 6).addReg(t[3]).finish(KMC_low);
    nd(FMA_ARSHIFT_i32, 7).addReg(t[5]).addImm(4).finish();
    nd(ADD_FEXP_TABLE_u4, 8).addReg(t[3]).finish();
    nd(FMA_FMA_f32, 9).addReg(t[4]).addImm(0x49318000).addRegNeg(X).finish();
    nd(FMA_AND_i32, 10).addReg(t[8]).addImm(0xFFFFFC00).finish();
    nd(FMA_FMA_f32, 11).addReg(t[4]).addImm(0x435E8083).addRegNeg(t[9]).finish();
    nd(FMA_LDEXP_f32, 12).addReg(t[10]).addReg(t[7]).finish();
    // The lower bound keeps the remainder of a very negative X finite, and the maximum lets a NaN
    // through.
    nd(FMA_FMAX_f32, 13).addReg(t[11]).addImm(0xC3800000).finish(KMC_nan_propagate);
    nd(FMA_ISUB_i32, 14).addImm(0).addReg(t[7]).finish();
    nd(FMA_MOV_i32, 15).addImm(0x3D2AA896).finish();
    nd(FMA_MOV_i32, 16).addImm(0x3E2AB233).finish();
    nd(FMA_MOV_i32, 17).addImm(0x3F000000).finish();
    nd(FMA_FMA_f32, 18).addReg(t[13]).addReg(t[15]).addReg(t[16]).finish();
    nd(FMA_FADD_f32, 19).addRegNeg(t[12]).addReg(t[17]).finish();
    nd(FMA_FMA_f32, 20).addReg(t[13]).addReg(t[18]).addImm(0x3F000000).finish();
    // t[21] is exactly -1 when t[19] was exact, so 1 + t[21] in t[23] is the rounding error of
    // that subtraction, brought to the table value's scale. t[25] passes it on to the sum.
    nd(ADD_FADD_RSCALE_f32, 21).addRegNeg(t[19]).addRegNeg(t[12]).addImm(1).finish();
    nd(FMA_FMUL_f32, 22).addReg(t[13]).addReg(t[20]).finish();
    nd(ADD_FADD_RSCALE_f32, 23).addImm(0x3F800000).addReg(t[21]).addReg(t[14]).finish(KMC_n);
    nd(FMA_FMA_f32, 24).addReg(t[13]).addRegNeg(t[22]).addRegNeg(t[13]).finish();
    nd(FMA_FADD_f32, 25).addRegNeg(t[6]).addReg(t[23]).finish();
    nd(FMA_FMA_RSCALE_f32, 26).addReg(t[24]).addRegNeg(t[8]).addRegNeg(t[25]).addReg(t[7]).finish2(KMC_n, KMC_round_zero);
    beginDef(ADD_FADD_RSCALE_f32, D).addRegNeg(t[19]).addReg(t[26]).addImm(1).finish();
}

// The Fast form needs ADD_FLOGD_f32 and takes four steps and a multiply-add. The other follows
// PSEUDO_FLOG2 with a polynomial one step shorter, so it is the less precise of the two table
// sequences.
void KestrinMIBuilder::buildLog2F32(Register X, Register D, bool Fast)
{
    if (Fast) {
        Register t1, t2, t3, t4;
        beginNewDef(FMA_FREXPE_f32, t1).addReg(X).finish(KMC_log);
        beginNewDef(ADD_FLOGD_f32, t2).addReg(X).finish();
        beginNewDef(FMA_FADD_LSCALE_f32, t3).addFPImm(-1.0f).addReg(X).finish();
        beginNewDef(FMA_S32_TO_F32, t4).addReg(t1).finish();
        beginDef(FMA_FMA_f32, D).addReg(t2).addReg(t3).addReg(t4).finish();
        return;
    }
    Register t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, t11;
    beginNewDef(FMA_FREXPM_f32, t1).addReg(X).finish(KMC_log);
    beginNewDef(ADD_FLOG_TABLE_f32, t2).addReg(X).finish(KMC_red);
    beginNewDef(FMA_FMA_f32, t3).addReg(t1).addReg(t2).addImm(0xBF800000).finish();
    beginNewDef(ADD_FLOG_TABLE_f32, t4).addReg(X).finish(KMC_base2);
    beginNewDef(FMA_FMUL_f32, t5).addReg(t3).addImm(0x3FB8AA3B).finish();
    beginNewDef(FMA_FREXPE_f32, t6).addReg(X).finish(KMC_log);
    beginNewDef(FMA_FMA_f32, t7).addReg(t3).addImm(0x3EAB3200).addImm(0xBF0003F0).finish();
    beginNewDef(FMA_S32_TO_F32, t8).addReg(t6).finish();
    beginNewDef(FMA_FMA_f32, t9).addReg(t5).addReg(t7).addImm(0x32A57060).finish();
    beginNewDef(FMA_FADD_f32, t10).addReg(t8).addReg(t4).finish();
    beginNewDef(FMA_FMA_f32, t11).addReg(t3).addReg(t9).addReg(t5).finish();
    beginDef(FMA_FADD_f32, D).addReg(t11).addReg(t10).finish();
}

// ln(1 + X) for an X that may be tiny. The rounded sum t[1] serves only to choose the exponent and
// the table entries; the reduced argument is computed from X itself, so bits lost in 1 + X do not
// reach the result.
void KestrinMIBuilder::buildLog1pF32(Register D, Register X)
{
    Register t[17];
    auto nd = [&](unsigned Opc, unsigned I) -> KestrinMIBuilder & { return beginNewDef(Opc, t[I]); };
    nd(FMA_FADD_f32, 1).addReg(X).addFPImm(1.0f).finish();
    nd(FMA_FREXPE_f32, 2).addReg(t[1]).finish(KMC_log);
    nd(FMA_LDEXP_f32, 3).addFPImm(-1.0f).addReg(t[2]).finish(KMC_round_zero);
    nd(ADD_FLOG_TABLE_f32, 4).addReg(t[1]).finish(KMC_red);
    nd(FMA_FADD_f32, 5).addRegNeg(t[3]).addRegNeg(t[4]).finish();
    nd(FMA_ISUB_i32, 6).addImm(0).addReg(t[2]).finish();
    // With rt the table value and e the exponent, this is (X * rt - (2^e - rt)) * 2^-e, which
    // equals (1 + X) * 2^-e * rt - 1. When e is 0 and rt is 1 it is X exactly: for X = 1e-10 the
    // sum rounds to 1, yet t[7] is still 1e-10.
    nd(FMA_FMA_RSCALE_f32, 7).addReg(X).addReg(t[4]).addRegNeg(t[5]).addReg(t[6]).finish(KMC_clamp_m1_1);
    nd(FMA_FMA_f32, 8).addReg(t[7]).addImm(0xBE800000).addImm(0x3EAAAAAB).finish();
    nd(FMA_S32_TO_F32, 9).addReg(t[6]).finish();
    nd(FMA_FMA_f32, 10).addReg(t[7]).addReg(t[8]).addImm(0xBF000000).finish();
    nd(ADD_FLOG_TABLE_f32, 11).addReg(t[1]).finish2(KMC_natural, KMC_high);
    nd(FMA_FMUL_f32, 12).addReg(t[7]).addReg(t[10]).finish();
    nd(ADD_FLOG_TABLE_f32, 13).addReg(t[1]).finish2(KMC_natural, KMC_low);
    // t[6] is the negated exponent, so this is the negative of e ln 2 plus the table's high part.
    // The last step subtracts it, after the low part and the polynomial have been summed.
    nd(FMA_FMA_f32, 14).addReg(t[9]).addImm(0x3F317218).addRegNeg(t[11]).finish();
    nd(FMA_FADD_f32, 15).addReg(t[13]).addReg(t[7]).finish();
    nd(FMA_FMA_f32, 16).addReg(t[7]).addReg(t[12]).addReg(t[15]).finish();
    beginDef(FMA_FADD_f32, D).addRegNeg(t[14]).addReg(t[16]).finish();
}

/* ---- Entry points ------------------------------------------------------------ */

MachineBasicBlock *llvm::kestrinExpandFloatFunction(KestrinMIBuilder &B, MachineInstr &MI, const KestrinSubtarget &ST)
{
    // Each family returns null for an opcode it does not own before it builds anything, so the
    // calls can be tried in turn. The first ones read operands 0 and 1 as registers before they
    // look at the opcode, so MI must have registers there. The block returned is where the code
    // after the pseudo goes on, which is a join block for the expansions that branch.
    MachineBasicBlock *next = kestrinp_divide_and_roots(B, MI, ST);
    if (!next)
        next = kestrinp_double(B, MI);
    if (!next)
        next = kestrinp_exp_log(B, MI, ST);
    if (!next)
        next = kestrinp_sincos(B, MI);
    if (!next)
        next = kestrinp_inverse_trig(B, MI);
    if (!next)
        next = kestrinp_hyperbolic(B, MI);
    if (!next)
        next = kestrinp_length_norm(B, MI);
    if (!next)
        next = kestrinp_length_norm_half(B, MI, ST);
    if (!next)
        next = kestrinp_sincos_full(B, MI);
    return next;
}

bool llvm::kestrinSelectorCoversFloatFunction(const SDNode *N)
{
    // One f32 result is required, which leaves out the double, half and vector forms whatever
    // their intrinsic.
    if (!kestrinIsGpuIntrinsicNode(N->getOpcode()) || N->getNumValues() != 1 || N->getValueType(0) != MVT::f32)
        return false;
    using namespace KestrinIntrinsic;
    const unsigned ID = kestrinGpuIntrinsicNodeID(N->getOpcode());
    /* The full-range sine and cosine take x and the four words of 1/pi
     * aligned to its exponent. */
    if (ID == kestrin_sin_lookup || ID == kestrin_cos_lookup)
        return N->getNumOperands() == 2 && N->getOperand(0).getValueType() == MVT::f32 &&
               N->getOperand(1).getValueType() == MVT::v4i32;
    // The test covers all operands, so a node with a chain or an integer operand is refused as
    // well.
    for (const SDValue &Op : N->op_values())
        if (Op.getValueType() != MVT::f32)
            return false;
    // The operand count is checked against the function, not just the ID. An intrinsic missing
    // from both lists is reported as not covered, so a new expansion needs its ID added here.
    switch (ID) {
    case kestrin_acos: case kestrin_acosh: case kestrin_asin: case kestrin_asinh: case kestrin_atan:
    case kestrin_atanh: case kestrin_cbrt: case kestrin_cosh: case kestrin_cospi: case kestrin_exp:
    case kestrin_exp10: case kestrin_exp2: case kestrin_expm1: case kestrin_log: case kestrin_log10:
    case kestrin_log1p: case kestrin_log2: case kestrin_rsqrt: case kestrin_rsqrt_fast: case kestrin_sinh:
    case kestrin_sinpi: case kestrin_sqrt: case kestrin_sqrt_fast: case kestrin_sqrt_round_ne: case kestrin_tanh:
    case kestrin_recip: case kestrin_recip_fast: case kestrin_half_recip: case kestrin_half_sqrt:
    case kestrin_half_rsqrt: case kestrin_half_exp: case kestrin_half_exp2: case kestrin_half_exp10:
    case kestrin_half_log: case kestrin_half_log2: case kestrin_half_log10: case kestrin_exp_fast:
    case kestrin_exp2_fast: case kestrin_log_fast: case kestrin_log2_fast: case kestrin_sin_fast:
    case kestrin_cos_fast: case kestrin_sin_gles: case kestrin_cos_gles:
        return N->getNumOperands() == 1;
    case kestrin_atan2: case kestrin_pow: case kestrin_powr: case kestrin_divide_round_ne: case kestrin_half_divide:
    case kestrin_half_exp2_mul: case kestrin_fmax_nan:
        return N->getNumOperands() == 2;
    default:
        return false;
    }
}
