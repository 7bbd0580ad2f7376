/* The 64-bit integer pseudos as sequences of 32-bit and paired hardware
 * instructions on the two words of a register pair. */
#include "compiler/backend/isel/src/zuno_backend_inserter_priv.h"

#include "compiler/backend/target/zuno_backend_instr_info.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;

// Replaces 64-bit integer arithmetic, compares and float conversions with instruction sequences on
// the low and high words of a register pair. kestrinExpandInt64 switches on the opcode and accepts
// the same set this predicate names, while kestrinExpandConversion64 looks its opcode up in a
// table. Both emit at the builder's position, define the pseudo's own result register and return
// null for an opcode that is not theirs. The pseudo itself is not erased here. Only the conversion
// from 64-bit integer to float splits the block, so emission has to continue in the returned
// block, not in the one the pseudo started in.
bool llvm::kestrinIsInt64Pseudo(unsigned Opcode)
{
    switch (Opcode) {
    case Kestrin::PSEUDO_ABS_s64:
    case Kestrin::PSEUDO_CLZ_u64:
    case Kestrin::PSEUDO_CLZ_M_u64:
    case Kestrin::PSEUDO_HADD_s64:
    case Kestrin::PSEUDO_HADD_u64:
    case Kestrin::PSEUDO_RHADD_s64:
    case Kestrin::PSEUDO_RHADD_u64:
    case Kestrin::PSEUDO_IADD_SAT_s64:
    case Kestrin::PSEUDO_IADD_SAT_u64:
    case Kestrin::PSEUDO_ISUB_SAT_s64:
    case Kestrin::PSEUDO_ISUB_SAT_u64:
    case Kestrin::PSEUDO_IMUL_i64:
    case Kestrin::FMA_PSEUDO_CMP_i64:
    case Kestrin::FMA_PSEUDO_CMP_s64:
    case Kestrin::FMA_PSEUDO_CMP_u64:
        return true;
    default:
        return false;
    }
}

namespace {

/* The condition code of a compare pseudo's list (the first of eq, ne, lt,
 * le, gt, ge it holds; eq when none). */
unsigned kestrinp_condition_code(uint64_t list)
{
    static const unsigned conditions[] = { KMC_eq, KMC_ne, KMC_lt, KMC_le, KMC_gt, KMC_ge };
    // The list keeps its entry count in bits 4-7 and one code per byte from bit 8 up. Entry 0 is
    // read with a shift of 8 and entry 6 with a shift of 56; the bound of 7 keeps a larger count
    // from shifting a 64-bit value by 64. Entries that are no condition, such as KMC_m1, are
    // passed over.
    const unsigned n = unsigned(list >> 4) & 15;
    for (unsigned i = 0; i < n && i < 7; ++i) {
        const unsigned code = unsigned(list >> (8 * (i + 1))) & 0xFF;
        for (unsigned c : conditions)
            if (code == c)
                return code;
    }
    return KMC_eq;
}

/* (a and b) + ((a xor b) >> 1), or with `round` (a or b) - ((a xor b) >> 1). */
void kestrinp_halving_add(KestrinMIBuilder &B, Register d, Register a, Register b, bool isSigned, bool round)
{
    const unsigned logic = round ? Kestrin::FMA_OR_i32 : Kestrin::FMA_AND_i32;
    Register t1, t2, t3, t4;
    B.beginNewDef(logic, t1).addRegLo(a).addRegLo(b).finish();
    B.beginNewDef(logic, t2).addRegHi(a).addRegHi(b).finish();
    B.beginNewDef(Kestrin::FMA_XOR_i32, t3).addRegLo(a).addRegLo(b).finish();
    B.beginNewDef(Kestrin::FMA_XOR_i32, t4).addRegHi(a).addRegHi(b).finish();
    const Register s = B.newReg64();
    // The shift runs across both words, so the low bit of t4 enters the top of the low word. The
    // signed form needs the arithmetic shift because bit 63 of the XOR stands for a sign.
    B.beginDef(isSigned ? Kestrin::FMA_and_ADD_ARSHIFT_LONG_CO_i64 : Kestrin::FMA_and_ADD_RSHIFT_LONG_CO_i64, s)
        .addReg(t3)
        .addReg(t4)
        .addImm(1)
        .finish();
    if (!round) {
        B.beginDef(Kestrin::FMA_and_ADD_SHADDX_iBI64, d).addRegLo(s).addRegHi(s).addReg(t1).addReg(t2).addImm(0).finish();
        return;
    }
    // buildSub64 takes whole pairs, so the two OR words are first joined into one. Each
    // INSERT_SUBREG defines a new register, starting from an undefined pair, which keeps every
    // virtual register at a single definition.
    const Register o0 = B.newReg64(), o1 = B.newReg64(), o2 = B.newReg64();
    B.beginDef(TargetOpcode::IMPLICIT_DEF, o0).finish();
    B.beginDef(TargetOpcode::INSERT_SUBREG, o1).addReg(o0).addReg(t1).addImm(Kestrin::subreg_0).finish();
    B.beginDef(TargetOpcode::INSERT_SUBREG, o2).addReg(o1).addReg(t2).addImm(Kestrin::subreg_1).finish();
    B.buildSub64(d, o2, s);
}

// Computes the wrapped result, then replaces it with the largest or smallest value on overflow.
// The signs live in bit 31 of the high words, so the overflow test needs no low word.
void kestrinp_saturating_signed(KestrinMIBuilder &B, Register d, Register a, Register b, bool sub)
{
    const Register s = B.newReg64();
    if (sub)
        B.buildSub64(s, a, b);
    else
        B.buildAdd64(s, a, b);
    Register t1, t2, o, t3, t4, t5, t6, t7;
    B.beginNewDef(Kestrin::FMA_XOR_i32, t1).addRegHi(a).addRegHi(b).finish();
    B.beginNewDef(Kestrin::FMA_XOR_i32, t2).addRegHi(a).addRegHi(s).finish();
    /* Overflow when the sign of the result differs from a's and the
     * operands' signs agree (sum) or differ (difference). */
    if (sub) {
        // Only bit 31 of o is meaningful; the other bits are leftovers of the XORs. That is why
        // the final select tests o for negative and not for nonzero.
        B.beginNewDef(Kestrin::FMA_AND_i32, o).addReg(t2).addReg(t1).finish();
    } else {
        /* The AND row has no field to invert a source: invert first. */
        B.beginNewDef(Kestrin::FMA_NOT_i32, t3).addReg(t1).finish();
        B.beginNewDef(Kestrin::FMA_AND_i32, o).addReg(t2).addReg(t3).finish();
    }
    B.beginNewDef(Kestrin::FMA_MOV_i32, t4).addImm(0x7fffffff).finish();
    B.beginNewDef(Kestrin::FMA_MOV_i32, t5).addImm(0xffffffff).finish();
    B.beginNewDef(Kestrin::FMA_MOV_i32, t6).addImm(0x80000000).finish();
    B.beginNewDef(Kestrin::FMA_MOV_i32, t7).addImm(0).finish();
    // buildPair64 takes the low word before the high one: max is 0x7fffffff over 0xffffffff, min
    // is 0x80000000 over 0.
    const Register max = B.newReg64(), min = B.newReg64(), r = B.newReg64();
    B.buildPair64(max, t5, t4);
    B.buildPair64(min, t7, t6);
    /* A wrapped result that is negative came from a positive overflow. */
    B.buildMux64(r, s, max, min, KMC_neg, Kestrin::subreg_1);
    // The clamped value is taken only when o is negative; otherwise the wrapped sum or difference
    // was right and passes through.
    B.buildMux64(d, o, r, s, KMC_neg, 0);
}

// Overflow shows as a result on the wrong side of a. The sum 2^64 - 1 plus 2 wraps to 1, which is
// below a; the difference 3 - 5 wraps to 2^64 - 2, which is above a. Both compares must be
// unsigned.
void kestrinp_saturating_unsigned(KestrinMIBuilder &B, Register d, Register a, Register b, bool sub)
{
    const Register s = B.newReg64(), m = B.newReg64(), c = B.newReg32();
    if (sub) {
        B.buildSub64(s, a, b);
        B.buildCmp64(Kestrin::FMA_ICMPI_u32, c, s, a, KMC_gt, 0);
    } else {
        B.buildAdd64(s, a, b);
        B.buildCmp64(Kestrin::FMA_ICMPI_u32, c, a, s, KMC_gt, 0);
    }
    Register t;
    // A difference clamps to 0 and a sum to all ones. Both words of either limit are equal, so one
    // register fills the pair.
    B.beginNewDef(Kestrin::FMA_MOV_i32, t).addImm(sub ? 0 : -1).finish();
    B.buildPair64(m, t, t);
    // With code 0 the select keeps its first value, s, when c is zero and takes the limit
    // otherwise. This is the opposite sense to the KMC_neg selects of the signed version, hence
    // the swapped order.
    B.buildMux64(d, c, s, m, 0, 0);
}

} // namespace

// Operands 0 and 1 are read as registers before the opcode is looked at, so MI must have that
// shape even if the answer is null. The result is MI's own block.
MachineBasicBlock *llvm::kestrinExpandInt64(KestrinMIBuilder &B, MachineInstr &MI, const KestrinSubtarget &ST)
{
    const unsigned opc = MI.getOpcode();
    const Register d = MI.getOperand(0).getReg();
    const Register a = MI.getOperand(1).getReg();
    switch (opc) {
    case Kestrin::PSEUDO_ABS_s64:
        B.buildAbs64(d, a);
        break;
    case Kestrin::PSEUDO_CLZ_M_u64:
        B.buildClz64(d, a);
        break;
    case Kestrin::PSEUDO_CLZ_u64: {
        const Register c = B.newReg32(), p0 = B.newReg64(), p1 = B.newReg64();
        Register t1, t2, t3, t4;
        B.beginNewDef(Kestrin::FMA_CLZ_u32, t1).addRegLo(a).finish();
        B.beginNewDef(Kestrin::FMA_IADD_i32, t2).addReg(t1).addImm(32).finish();
        // The KMC_mask count must come out negative for a zero high word, since the select below
        // uses that to choose the low word's count plus 32. For the value 1 the low count is 31
        // and the result 63.
        B.beginNewDef(Kestrin::FMA_CLZ_u32, t3).addRegHi(a).finish(KMC_mask);
        B.beginDef(Kestrin::FMA_MUX_i32, c).addReg(t2).addReg(t3).addReg(t3).finish(KMC_neg);
        // The count fits in one word; the pair is completed with a zero high word because the
        // result register is 64 bits wide.
        B.beginDef(TargetOpcode::IMPLICIT_DEF, p0).finish();
        B.beginDef(TargetOpcode::INSERT_SUBREG, p1).addReg(p0).addReg(c).addImm(Kestrin::subreg_0).finish();
        B.beginNewDef(Kestrin::FMA_MOV_i32, t4).addImm(0).finish();
        B.beginDef(TargetOpcode::INSERT_SUBREG, d).addReg(p1).addReg(t4).addImm(Kestrin::subreg_1).finish();
        break;
    }
    case Kestrin::PSEUDO_HADD_s64:
    case Kestrin::PSEUDO_HADD_u64:
    case Kestrin::PSEUDO_RHADD_s64:
    case Kestrin::PSEUDO_RHADD_u64:
        // The second source is operand 3 here, as in the multiplication and the compares, but
        // operand 2 in the saturating forms below.
        kestrinp_halving_add(B, d, a, MI.getOperand(3).getReg(),
                             opc == Kestrin::PSEUDO_HADD_s64 || opc == Kestrin::PSEUDO_RHADD_s64,
                             opc == Kestrin::PSEUDO_RHADD_s64 || opc == Kestrin::PSEUDO_RHADD_u64);
        break;
    case Kestrin::PSEUDO_IADD_SAT_s64:
    case Kestrin::PSEUDO_ISUB_SAT_s64:
        kestrinp_saturating_signed(B, d, a, MI.getOperand(2).getReg(), opc == Kestrin::PSEUDO_ISUB_SAT_s64);
        break;
    case Kestrin::PSEUDO_IADD_SAT_u64:
    case Kestrin::PSEUDO_ISUB_SAT_u64:
        kestrinp_saturating_unsigned(B, d, a, MI.getOperand(2).getReg(), opc == Kestrin::PSEUDO_ISUB_SAT_u64);
        break;
    case Kestrin::PSEUDO_IMUL_i64:
        if (ST.hasIsaImplementsInstructionImuld())
            B.buildMul64(d, a, MI.getOperand(3).getReg());
        else
            B.beginDef(Kestrin::FMA_IMUL_i64, d).addOperandMod(MI.getOperand(1), 0).addOperandMod(MI.getOperand(3), 0).finish();
        break;
    case Kestrin::FMA_PSEUDO_CMP_i64:
    case Kestrin::FMA_PSEUDO_CMP_s64:
    case Kestrin::FMA_PSEUDO_CMP_u64: {
        const uint64_t list = uint64_t(MI.getOperand(5).getImm());
        // The pseudo's type decides how the words are ordered; the i64 form uses the compare
        // without signedness.
        const unsigned low = opc == Kestrin::FMA_PSEUDO_CMP_s64   ? Kestrin::FMA_ICMPI_s32
                             : opc == Kestrin::FMA_PSEUDO_CMP_u64 ? Kestrin::FMA_ICMPI_u32
                                                                  : Kestrin::FMA_ICMPI_i32;
        // KMC_m1 is handed on separately because kestrinp_condition_code drops it; it makes a true
        // result all ones.
        B.buildCmp64Wide(low, d, a, MI.getOperand(3).getReg(), kestrinp_condition_code(list),
                         kestrinModListHasCode(list, KMC_m1) ? unsigned(KMC_m1) : 0u);
        break;
    }
    default:
        return nullptr;
    }
    return MI.getParent();
}

/* ---- Conversions between single precision and 64-bit integers ---------- */

namespace {

// One row per conversion opcode. rnd goes to the instruction that rounds, with 0 for RTE. flag is
// consulted only for signed integer sources, where it decides whether the magnitude can be rounded
// without regard to the sign.
struct kestrinp_conversion {
    unsigned opcode;
    bool to_int, is_signed;
    unsigned rnd;
    bool flag; /* the rounding is symmetric in the magnitude */
};

#define KESTRINP_CONV(dir, ty, r, code, flag, toint, sgn)                                                        \
    { Kestrin::PSEUDO_##dir##_##r, toint, sgn, code, flag }
// Each rounding mode yields three rows. Unsigned to float is left out and listed by hand in the
// table, since its RTN row uses a different code.
#define KESTRINP_CONVS(r, code, flag)                                                                            \
    KESTRINP_CONV(F32_TO_S64, s, r, code, flag, true, true), KESTRINP_CONV(F32_TO_U64, u, r, code, flag, true, false), \
        KESTRINP_CONV(S64_TO_F32, s, r, code, flag, false, true)

const kestrinp_conversion kestrinp_conversions[] = {
    KESTRINP_CONVS(RTE, 0, true),
    KESTRINP_CONVS(RTN, KMC_round_down, false),
    KESTRINP_CONVS(RTP, KMC_round_up, false),
    KESTRINP_CONVS(RTZ, KMC_round_zero, true),
    { Kestrin::PSEUDO_U64_TO_F32_RTE, false, false, 0, true },
    /* A source that cannot be negative rounds down as it truncates. */
    { Kestrin::PSEUDO_U64_TO_F32_RTN, false, false, KMC_round_zero, true },
    { Kestrin::PSEUDO_U64_TO_F32_RTP, false, false, KMC_round_up, false },
    { Kestrin::PSEUDO_U64_TO_F32_RTZ, false, false, KMC_round_zero, true },
};

// Scales x down by a power of two until a 32-bit conversion can hold it, converts, and shifts the
// integer back up. For 2^40 = 0.5 * 2^41 the exponent is 41, so sh is 17: 2^23 is converted and
// shifted left by 17. With sh above zero the scaled value is already an integer, so c.rnd matters
// only for unshifted inputs.
void kestrinp_f32_to_64(KestrinMIBuilder &B, MachineInstr &MI, const kestrinp_conversion &c)
{
    const Register x = MI.getOperand(1).getReg();
    const unsigned conv = c.is_signed ? Kestrin::FMA_F32_TO_S32 : Kestrin::FMA_F32_TO_U32;
    const int64_t limit = c.is_signed ? 39 : 40;
    Register t1, t2, t3, sh, t5, t6, q, hi, lo;
    B.beginNewDef(Kestrin::FMA_FREXPE_f32, t1).addReg(x).finish();
    B.beginNewDef(Kestrin::ADD_ISUB_i32, t2).addReg(t1).addImm(24).finish();
    B.beginNewDef(Kestrin::FMA_CSEL_s32, t3).addReg(t2).addImm(0).addReg(t2).addImm(0).finish(KMC_gt);
    // An exponent over 24 + limit, that is 63 signed or 64 unsigned, is out of range. The shift
    // then becomes 0, so the unscaled value saturates the 32-bit conversion, which is detected
    // below. In-range values stay near 2^24 at most and cannot be mistaken for saturation.
    B.beginNewDef(Kestrin::FMA_CSEL_s32, sh).addReg(t2).addImm(limit).addReg(t3).addImm(0).finish(KMC_le);
    B.beginNewDef(Kestrin::ADD_ISUB_i32, t5).addImm(0).addReg(sh).finish();
    /* At most 24 significant bits are left to convert in 32 bits. */
    B.beginNewDef(Kestrin::FMA_FMUL_RSCALE_f32, t6).addReg(x).addImm(0x3f800000).addReg(t5).finish();
    B.beginNewDef(conv, q).addReg(t6).finish(c.rnd);
    const Register w = B.newReg64();
    if (c.is_signed) {
        Register g, e1, f, e2, e;
        // g is the sign word of q, all ones when q is negative, so the double shift works on a
        // proper 64-bit value.
        B.beginNewDef(Kestrin::ADD_ICMP_s32, g).addReg(q).addImm(0).finish2(KMC_lt, KMC_m1);
        B.beginDef(Kestrin::FMA_and_ADD_LSHIFT_DOUBLE_CO_v2i32, w).addReg(q).addReg(g).addReg(sh).finish();
        /* A saturated 32-bit conversion saturates the 64-bit result. */
        B.beginNewDef(Kestrin::ADD_ICMP_i32, e1).addReg(q).addImm(0x7fffffff).finish(KMC_eq);
        // Flipping the top bit gives the low word of the limit: 0x7fffffff becomes 0xffffffff and
        // 0x80000000 becomes 0. With q as the high word these are the largest and smallest signed
        // values. The input -2^63 also takes this path and comes out exact.
        B.beginNewDef(Kestrin::FMA_XOR_i32, f).addReg(q).addImm(0x80000000).finish();
        B.beginNewDef(Kestrin::ADD_ICMP_i32, e2).addReg(q).addImm(0x80000000).finish(KMC_eq);
        B.beginNewDef(Kestrin::FMA_OR_i32, e).addReg(e1).addReg(e2).finish();
        B.beginNewDef(Kestrin::ADD_MUX_i32, hi).addRegHi(w).addReg(q).addReg(e).finish();
        B.beginNewDef(Kestrin::ADD_MUX_i32, lo).addRegLo(w).addReg(f).addReg(e).finish();
    } else {
        B.beginDef(Kestrin::FMA_and_ADD_LSHIFT_DOUBLE_CO_v2i32, w).addReg(q).addImm(0).addReg(sh).finish();
        // The unsigned limit is all ones in both words, so a saturated q serves as either word.
        B.beginNewDef(Kestrin::FMA_CSEL_i32, hi).addReg(q).addImm(0xffffffff).addReg(q).addRegHi(w).finish(KMC_eq);
        B.beginNewDef(Kestrin::FMA_CSEL_i32, lo).addReg(q).addImm(0xffffffff).addReg(q).addRegLo(w).finish(KMC_eq);
    }
    B.buildPair64(MI.getOperand(0).getReg(), lo, hi);
}

/* Signed 64-bit to single precision rounded toward an infinity, on the
 * magnitude's bits: the increment applies where the direction moves the
 * magnitude away from zero. */
Register kestrinp_s64_to_f32_directed(KestrinMIBuilder &B, Register x, unsigned rnd)
{
    const Register y = B.newReg64(), z = B.newReg64(), n = B.newReg64(), h = B.newReg64();
    Register s, k, m, c, inc, e, e2, f, g, r;
    B.beginNewDef(Kestrin::FMA_AND_i32, s).addRegHi(x).addImm(0x80000000).finish();
    B.buildAbs64(y, x);
    B.buildClz64(z, y);
    // n is the leading-zero count plus one, enough to push the leading one out as well, since the
    // float format implies it.
    B.beginDef(Kestrin::FMA_and_ADD_SHADDX_iBI64, n).addRegLo(z).addRegHi(z).addImm(1).addImm(0).addImm(0).finish();
    /* The leading one shifted out: the high word holds the fraction. */
    B.beginDef(Kestrin::FMA_and_ADD_LSHIFT_DOUBLE_CO_v2i32, h).addRegLo(y).addRegHi(y).addRegLo(n).finish();
    // After a left shift of 1 to 63 the low word is even, so greater than 1 means nonzero.
    B.beginNewDef(Kestrin::ADD_ICMP_u32, k).addRegLo(h).addImm(1).finish(KMC_gt);
    // The float keeps the top 23 bits of the high word. The shift by 23 leaves just the 9 dropped
    // bits, and k adds whether the low word held anything, so m is nonzero exactly when the
    // conversion is inexact.
    B.beginNewDef(Kestrin::FMA_LSHIFT_OR_i32, m).addRegHi(h).addReg(k).addImm(23).finish();
    B.beginNewDef(Kestrin::FMA_ICMP_i32, c).addReg(m).addImm(0).finish(KMC_ne);
    // Rounding up enlarges the magnitude of positive values only, rounding down that of negative
    // ones only; s is zero for a positive x and selects the first source.
    if (rnd == KMC_round_up)
        B.beginNewDef(Kestrin::FMA_MUX_i32, inc).addReg(c).addImm(0).addReg(s).finish();
    else
        B.beginNewDef(Kestrin::FMA_MUX_i32, inc).addImm(0).addReg(c).addReg(s).finish();
    // 191 is the exponent bias 127 plus 64. For 2^32 + 1 the count is 31 and n is 32, giving 159,
    // the biased exponent of 2^32.
    B.beginNewDef(Kestrin::ADD_ISUB_i32, e).addImm(191).addRegLo(n).finish();
    // n is zero only when the count was -1, for a zero magnitude, which needs a zero exponent
    // field.
    B.beginNewDef(Kestrin::FMA_CSEL_i32, e2).addRegLo(n).addImm(0).addImm(0).addReg(e).finish(KMC_eq);
    B.beginNewDef(Kestrin::FMA_LSHIFT_OR_i32, f).addReg(e2).addReg(s).addImm(23).finish();
    B.beginNewDef(Kestrin::FMA_RSHIFT_OR_i32, g).addRegHi(h).addReg(f).addImm(9).finish();
    // Adding to the whole bit pattern lets a carry out of a full fraction move into the exponent.
    // For 2^32 + 1 rounded up, 0x4f800000 becomes 0x4f800001, the next float.
    B.beginNewDef(Kestrin::ADD_IADD_i32, r).addReg(g).addReg(inc).finish();
    return r;
}

// Branches on the high word so that values below 2^32 take a single instruction. Small negative
// numbers have a nonzero high word and go the wide way, so the narrow conversion can be unsigned
// for both signednesses.
MachineBasicBlock *kestrinp_64_to_f32(KestrinMIBuilder &B, MachineInstr &MI, const kestrinp_conversion &c)
{
    const Register x = MI.getOperand(1).getReg();
    MachineBasicBlock *blocks[3];
    kestrinSplitForExpansion(MI, blocks, 3);
    MachineBasicBlock *wide = blocks[0], *narrow = blocks[1], *join = blocks[2];
    B.begin(Kestrin::ADD_BRANCHZ_i32).addRegHi(x);
    kestrinEndWithBranch(B, narrow, KMC_eq, wide);

    B.moveToStart(*wide);
    Register r;
    // Unsigned sources and symmetric roundings share buildU64ToF32; a signed source rounded toward
    // an infinity needs the sign to decide the increment.
    if (!c.is_signed || c.flag)
        r = B.buildU64ToF32(x, c.rnd, c.is_signed);
    else
        r = kestrinp_s64_to_f32_directed(B, x, c.rnd);
    // The narrow block lies between this one and the join in layout, so an explicit jump is
    // needed.
    kestrinJumpTo(B, join);

    /* The high word is zero: one 32-bit conversion; falls through. */
    B.moveToStart(*narrow);
    Register r2;
    B.beginNewDef(Kestrin::ADD_U32_TO_F32, r2).addRegLo(x).finish(c.rnd);
    // No branch is built here, so the edge has to be recorded by hand; the helpers that build
    // branches add theirs themselves.
    narrow->addSuccessor(join);

    // The PHI must stand at the head of the join block, ahead of the instructions moved there from
    // behind MI.
    B.moveToStart(*join);
    B.buildPhi2(MI.getOperand(0).getReg(), r, wide, r2, narrow);
    return join;
}

} // namespace

MachineBasicBlock *llvm::kestrinExpandConversion64(KestrinMIBuilder &B, MachineInstr &MI)
{
    for (const kestrinp_conversion &c : kestrinp_conversions) {
        if (MI.getOpcode() != c.opcode)
            continue;
        if (!c.to_int)
            return kestrinp_64_to_f32(B, MI, c);
        // This direction is straight-line code, so emission goes on in MI's own block.
        kestrinp_f32_to_64(B, MI, c);
        return MI.getParent();
    }
    return nullptr;
}
