/* Constant folding of the GPU's own intrinsic calls: the constant the GPU
 * computes for a call whose operands are all constants. LLVM's folder
 * leaves these calls alone (they have no LLVM intrinsic id); the project's
 * "constprop" and ZunoOptimizeNode ask here.
 *
 * Floating-point operands are read as bit patterns from their APFloat and
 * converted by the GPU arithmetic library, never through a host double;
 * every result is built from bits. The function sequences are the GPU math
 * folder's, which are the code generator's expansions step by step. */
#include <llvm/ADT/APFloat.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Metadata.h>
#include <llvm/IR/Module.h>

#include "cmpbe/emul/zuno_cmpbe_emul.h"
#include "compiler/backend/cfold/zuno_cfold.h"
#include "compiler/backend/passes/zuno_backend_passes.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"

using namespace llvm;

namespace {

using namespace KestrinIntrinsic;

// Two entry points share one path: the call form gathers constant arguments, and the function form
// checks the intrinsic id, settles the table2 choice and splits fixed vectors into lanes. Each
// lane goes to the scalar dispatcher, which sorts operands into floating-point or integer ones and
// picks a fold by kind and count. The folds work on raw bit patterns, calling the emulation and
// cfold routines, and rebuild an LLVM constant in the result type. A null result at any level
// means "leave the call as it is" and is passed straight up, so no partial result escapes. Nothing
// here modifies the IR; replacing the call is up to the caller.
constexpr uint32_t round_ne = CMPBEP_ROUND_NEAREST;

/* ---- Floating-point operands and results ---------------------------------- */

/* The format of a half, float or double type: 16, 32 or 64; 0 otherwise. */
unsigned zunop_fp_width(const Type *Ty)
{
    // The test is on the scalar type itself, so vectors, integers and other floating formats give
    // 0. The folds use that 0 as their signal to refuse.
    if (Ty->isHalfTy())
        return 16;
    if (Ty->isFloatTy())
        return 32;
    if (Ty->isDoubleTy())
        return 64;
    return 0;
}

/* A floating-point constant's pattern in its own format. */
uint64_t zunop_bits(const ConstantFP *C) { return C->getValueAPF().bitcastToAPInt().getZExtValue(); }

/* The operand as binary32, binary16 or binary64: exact widenings, narrowings
 * to nearest even. */
uint32_t zunop_as_f32(const ConstantFP *C)
{
    // The pattern must fit in 64 bits for zunop_bits, so callers check for a nonzero width before
    // they come here.
    const uint64_t v = zunop_bits(C);
    switch (zunop_fp_width(C->getType())) {
    case 16: return cmpbep_emu_cvt_f16_to_f32(uint32_t(v));
    case 64: return cmpbep_emu_cvt_f64_to_f32(v, round_ne);
    default: return uint32_t(v);
    }
}

uint32_t zunop_as_f16(const ConstantFP *C)
{
    const uint64_t v = zunop_bits(C);
    switch (zunop_fp_width(C->getType())) {
    case 32: return cmpbep_emu_cvt_f32_to_f16(uint32_t(v), round_ne);
    // Goes straight from binary64 to binary16, since a stop in binary32 would round twice. With 1
    // + 2^-11 + 2^-40, binary32 drops the last term, and the remaining tie then goes to 1.0; the
    // direct conversion gives the correct 1 + 2^-10.
    case 64: return cmpbep_emu_cvt_f64_to_f16(v, round_ne);
    default: return uint32_t(v) & 0xffff;
    }
}

uint64_t zunop_as_f64(const ConstantFP *C)
{
    const uint64_t v = zunop_bits(C);
    switch (zunop_fp_width(C->getType())) {
    // Both steps are widenings, so passing through binary32 loses nothing here.
    case 16: return cmpbep_emu_cvt_f32_to_f64(cmpbep_emu_cvt_f16_to_f32(uint32_t(v)));
    case 32: return cmpbep_emu_cvt_f32_to_f64(uint32_t(v));
    default: return v;
    }
}

/* A constant of the floating-point type `Ty` with the pattern `Bits` of
 * that type's format. */
Constant *zunop_fp_native(Type *Ty, uint64_t Bits)
{
    // Ty must be one of the three supported scalar types and Bits must fit its width. Building
    // from the pattern keeps the sign of a zero and the payload of a NaN, which a numeric value
    // would not guarantee.
    const unsigned W = zunop_fp_width(Ty);
    return ConstantFP::get(Ty->getContext(), APFloat(Ty->getFltSemantics(), APInt(W, Bits)));
}

/* A binary32 result converted to the call's type (to nearest even). */
Constant *zunop_from_f32(Type *Ty, uint32_t R)
{
    // The null default lets folds hand over a result type that has no supported format without
    // checking it first.
    switch (zunop_fp_width(Ty)) {
    case 16: return zunop_fp_native(Ty, cmpbep_emu_cvt_f32_to_f16(R, round_ne));
    case 32: return zunop_fp_native(Ty, R);
    case 64: return zunop_fp_native(Ty, cmpbep_emu_cvt_f32_to_f64(R));
    default: return nullptr;
    }
}

/* A binary64 result converted to the call's type (to nearest even). */
Constant *zunop_from_f64(Type *Ty, uint64_t R)
{
    // Each narrowing starts from the binary64 pattern, so the value is rounded once whatever the
    // target.
    switch (zunop_fp_width(Ty)) {
    case 16: return zunop_fp_native(Ty, cmpbep_emu_cvt_f64_to_f16(R, round_ne));
    case 32: return zunop_fp_native(Ty, cmpbep_emu_cvt_f64_to_f32(R, round_ne));
    case 64: return zunop_fp_native(Ty, R);
    default: return nullptr;
    }
}

/* The rounding mode of the .up, .down, .tz and .te (.ne) forms. */
uint32_t zunop_mode(unsigned ID)
{
    switch (ID) {
    case kestrin_fptosi_up: case kestrin_fptoui_up: case kestrin_fptrunc_up: case kestrin_sitofp_up:
    case kestrin_uitofp_up: case kestrin_fma_round_up:
        return CMPBEP_ROUND_UP;
    case kestrin_fptosi_down: case kestrin_fptoui_down: case kestrin_fptrunc_down: case kestrin_sitofp_down:
    case kestrin_uitofp_down: case kestrin_fma_round_down:
        return CMPBEP_ROUND_DOWN;
    case kestrin_fptosi_tz: case kestrin_fptoui_tz: case kestrin_fptrunc_tz: case kestrin_sitofp_tz:
    case kestrin_uitofp_tz: case kestrin_fma_round_tz:
        return CMPBEP_ROUND_ZERO;
    // Nearest even is also the answer for ids that have no rounding suffix, so a new directed form
    // must be listed above or it will silently round to nearest.
    default:
        return CMPBEP_ROUND_NEAREST;
    }
}

/* The "table2" choice: 1 or 0 when known (from the caller's subtarget, or
 * the module's "kestrin.features"), -1 when neither says. */
int zunop_table2(const Function *F, int Known)
{
    // A caller's answer wins over the metadata. With a negative Known, F is dereferenced and must
    // not be null.
    if (Known >= 0)
        return Known;
    const Module *M = F->getParent();
    const NamedMDNode *Features = M ? M->getNamedMetadata("kestrin.features") : nullptr;
    if (!Features)
        return -1;
    // Only the first operand of a node is compared, as the feature's name; nodes without operands
    // are skipped.
    for (const MDNode *Node : Features->operands()) {
        if (Node->getNumOperands() == 0)
            continue;
        const auto *Name = dyn_cast<MDString>(Node->getOperand(0));
        if (Name && Name->getString() == "FeatureISA_implements_instructions_table2")
            return 1;
    }
    // The list exists but lacks the feature, which counts as a definite no. That differs from -1
    // above, where the list itself is missing and the table-dependent folds must refuse.
    return 0;
}

/* ---- Scalar folds ------------------------------------------------------------ */

/* One floating-point operand. */
Constant *zunop_fold_fp1(unsigned ID, Type *Ty, const ConstantFP *X, int Table2)
{
    // W is the result's width and XW the operand's. W is 0 for the conversions to integer, so it
    // cannot be rejected here, while an XW of 0 would leave no pattern to read.
    const unsigned W = zunop_fp_width(Ty), XW = zunop_fp_width(X->getType());
    if (!XW)
        return nullptr;
    // Nearest-even binary32 copy of the operand. It is exact for half and float but rounded for
    // double, so the cases that need a double's full value read X again with zunop_as_f64.
    const uint32_t x = zunop_as_f32(X);
    uint32_t (*Single)(uint32_t) = nullptr;
    switch (ID) {
    case kestrin_sinpi: Single = cfold_sinpi_f32; break;
    case kestrin_cospi: Single = cfold_cospi_f32; break;
    case kestrin_asin: Single = cfold_asin_f32; break;
    case kestrin_acos: Single = cfold_acos_f32; break;
    case kestrin_atan: Single = cfold_atan_f32; break;
    case kestrin_cbrt: Single = cfold_cbrt_f32; break;
    case kestrin_exp2: Single = cfold_exp2_f32; break;
    case kestrin_half_exp: Single = cfold_half_exp_f32; break;
    case kestrin_half_exp2: Single = cfold_half_exp2_f32; break;
    case kestrin_half_log: Single = cfold_half_log_f32; break;
    case kestrin_half_log2: Single = cfold_half_log2_f32; break;
    case kestrin_half_rsqrt: Single = cfold_half_rsqrt_f32; break;
    case kestrin_half_sqrt: Single = cfold_half_sqrt_f32; break;
    default: break;
    }
    // These functions are evaluated in binary32 whatever the call's type: a half operand is
    // widened, computed and rounded back, and a double result is the widened binary32 one.
    if (Single)
        return W ? zunop_from_f32(Ty, Single(x)) : nullptr;
    /* The GPU's code for these passes a NaN through unquieted where the
     * models quiet it: a NaN is left alone. */
    if ((ID == kestrin_fround_even || ID == kestrin_frexpm) && X->getValueAPF().isNaN())
        return nullptr;
    switch (ID) {
    case kestrin_sin_fast: case kestrin_sin_gles:
        return W ? zunop_from_f32(Ty, cfold_sin_f32(x, ID == kestrin_sin_gles)) : nullptr;
    case kestrin_cos_fast: case kestrin_cos_gles:
        return W ? zunop_from_f32(Ty, cfold_cos_f32(x, ID == kestrin_cos_gles)) : nullptr;
    /* The fast forms whose expansion depends on the table-driven
     * instructions: folded only when the GPU is known. */
    case kestrin_exp_fast: case kestrin_log_fast: case kestrin_exp2_fast: case kestrin_log2_fast:
    case kestrin_rsqrt_fast: {
        // An unknown table2 choice stops the fold because the two expansions can give different
        // bits. The exp and log forms are accepted for half and double as well; the other three
        // need a float result, so exp2 on half is refused even when the GPU is known.
        if (Table2 < 0 || (W != 32 && ID != kestrin_exp_fast && ID != kestrin_log_fast) || !W)
            return nullptr;
        uint32_t r;
        switch (ID) {
        case kestrin_exp_fast: r = Table2 ? cfold_exp_fast_table2_f32(x) : cfold_exp_fast_f32(x); break;
        case kestrin_log_fast: r = Table2 ? cfold_log_fast_table2_f32(x) : cfold_log_fast_f32(x); break;
        case kestrin_exp2_fast: r = cfold_kestrin_exp2_fast_f32(x, Table2); break;
        case kestrin_log2_fast: r = cfold_kestrin_log2_fast_f32(x, Table2); break;
        default: r = cfold_kestrin_rsqrt_fast_f32(x, Table2); break;
        }
        return zunop_from_f32(Ty, r);
    }
    case kestrin_recip_fast:
        // The half form has its own routine that does not take the table2 choice, so it folds even
        // when the GPU is unknown. The float form needs the choice, and double is left alone.
        if (W == 16)
            return zunop_fp_native(Ty, cfold_recip_f16(zunop_as_f16(X)));
        return W == 32 && Table2 >= 0 ? zunop_from_f32(Ty, cfold_kestrin_recip_fast_f32(x, Table2)) : nullptr;
    case kestrin_recip: case kestrin_rsqrt: case kestrin_sqrt:
        // Half uses dedicated binary16 routines on the half pattern instead of widening to
        // binary32 and rounding back.
        if (W == 16) {
            const uint32_t h = zunop_as_f16(X);
            return zunop_fp_native(Ty, ID == kestrin_recip   ? cfold_recip_f16(h)
                                       : ID == kestrin_rsqrt ? cfold_rsqrt_f16(h)
                                                             : cfold_sqrt_f16(h));
        }
        if (W != 32)
            return nullptr;
        return zunop_from_f32(Ty, ID == kestrin_recip   ? cfold_kestrin_recip_f32(x)
                                  : ID == kestrin_rsqrt ? cfold_kestrin_rsqrt_f32(x)
                                                        : cfold_sqrt_f32(x));
    case kestrin_fround_even:
        // The result's width selects the routine, and the operand is read in that same format, so
        // no conversion follows the rounding.
        switch (W) {
        case 16: return zunop_fp_native(Ty, cmpbep_emu_round_f16(zunop_as_f16(X), round_ne));
        case 32: return zunop_fp_native(Ty, cmpbep_emu_round_f32(x, round_ne));
        case 64: return zunop_fp_native(Ty, cmpbep_emu_round_f64(zunop_as_f64(X), round_ne));
        default: return nullptr;
        }
    case kestrin_frexpm:
        switch (W) {
        case 16: return zunop_fp_native(Ty, cmpbep_emu_frexp_mant_f16(zunop_as_f16(X)));
        case 32: return zunop_fp_native(Ty, cmpbep_emu_frexp_mant_f32(x));
        case 64: return zunop_fp_native(Ty, cmpbep_emu_frexp_mant_f64(zunop_as_f64(X)));
        default: return nullptr;
        }
    case kestrin_fptrunc_up: case kestrin_fptrunc_down: case kestrin_fptrunc_tz: case kestrin_fptrunc_te: {
        const uint32_t Mode = zunop_mode(ID);
        // A binary32 source can only narrow to half; any other result type is refused.
        if (XW == 32)
            return W == 16 ? zunop_fp_native(Ty, cmpbep_emu_cvt_f32_to_f16(x, Mode)) : nullptr;
        // Reads the full double, because x has already been rounded to nearest and the direction
        // would be lost. Rounding 1 + 2^-30 up must give 1 + 2^-23, yet x is already exactly 1.0.
        if (W == 32)
            return zunop_fp_native(Ty, cmpbep_emu_cvt_f64_to_f32(zunop_as_f64(X), Mode));
        return W == 16 ? zunop_fp_native(Ty, cmpbep_emu_cvt_f64_to_f16(zunop_as_f64(X), Mode)) : nullptr;
    }
    // Rounding to odd records lost bits in the last place, so a second rounding cannot mistake
    // them for a tie. For 1 + 2^-11 + 2^-40 the binary32 step gives 1 + 2^-11 + 2^-23, which is
    // above the half tie and becomes 1 + 2^-10, as one direct rounding would.
    case kestrin_fptrunc_sticky:
        /* Odd rounding to binary32; a half result then rounds to nearest. */
        return W ? zunop_from_f32(Ty, cmpbep_emu_cvt_f64_to_f32_rto(zunop_as_f64(X))) : nullptr;
    default:
        break;
    }
    /* Integer results. */
    auto *ITy = dyn_cast<IntegerType>(Ty);
    // Floating-point results have been dealt with above, so a type that is not an integer here has
    // no fold.
    if (!ITy)
        return nullptr;
    const unsigned IW = ITy->getBitWidth();
    const bool Signed = ID == kestrin_fptosi_up || ID == kestrin_fptosi_down || ID == kestrin_fptosi_tz ||
                        ID == kestrin_fptosi_te;
    const bool Unsigned = ID == kestrin_fptoui_up || ID == kestrin_fptoui_down || ID == kestrin_fptoui_tz ||
                          ID == kestrin_fptoui_te;
    if (ID == kestrin_frexpe) {
        // The result's width, not the operand's, picks the format the exponent is taken from: i16
        // reads binary16, i32 binary32 and i64 binary64.
        switch (IW) {
        case 16: return ConstantInt::get(ITy, uint64_t(int64_t(cmpbep_emu_frexp_exp_plain_f16(zunop_as_f16(X)))), true);
        case 32: return ConstantInt::get(ITy, uint64_t(int64_t(cmpbep_emu_frexp_exp_plain_f32(x))), true);
        case 64: return ConstantInt::get(ITy, uint64_t(int64_t(cmpbep_emu_frexp_exp_plain_f64(zunop_as_f64(X)))), true);
        default: return nullptr;
        }
    }
    if (!Signed && !Unsigned)
        return nullptr;
    const uint32_t Mode = zunop_mode(ID);
    uint64_t V;
    // As with the exponent, the integer width selects the source format, and the rounding
    // direction is applied by the conversion routine itself.
    switch (IW) {
    case 16:
        V = Signed ? uint64_t(int64_t(cmpbep_emu_cvt_f16_to_s16(zunop_as_f16(X), Mode)))
                   : cmpbep_emu_cvt_f16_to_u16(zunop_as_f16(X), Mode);
        break;
    case 32:
        V = Signed ? uint64_t(int64_t(cmpbep_emu_cvt_f32_to_s32(x, Mode))) : cmpbep_emu_cvt_f32_to_u32(x, Mode);
        break;
    case 64:
        V = Signed ? uint64_t(cmpbep_emu_cvt_f64_to_s64(zunop_as_f64(X), Mode))
                   : cmpbep_emu_cvt_f64_to_u64(zunop_as_f64(X), Mode);
        break;
    default:
        return nullptr;
    }
    // The Signed flag tells LLVM that the upper bits of V are copies of the sign. A result of -1
    // in i32 arrives as 64 one bits and is stored as 0xffffffff.
    return ConstantInt::get(ITy, V, Signed);
}

/* One integer operand. */
Constant *zunop_fold_int1(unsigned ID, Type *Ty, const ConstantInt *A)
{
    const APInt &a = A->getValue();
    const unsigned AW = a.getBitWidth();
    switch (ID) {
    case kestrin_abs:
        // The most negative value has no positive counterpart and stays as it is: -128 in i8 gives
        // -128.
        return Ty == A->getType() ? ConstantInt::get(Ty, a.abs()) : nullptr;
    case kestrin_clz:
        // Zero gives the full width, so an i32 zero yields 32.
        return Ty == A->getType() ? ConstantInt::get(Ty, a.countLeadingZeros()) : nullptr;
    case kestrin_clz_m1:
        if (Ty != A->getType())
            return nullptr;
        // Differs from the plain count only for zero, which gives all ones, that is -1, instead of
        // the width.
        return ConstantInt::get(Ty, a.isZero() ? APInt::getAllOnes(AW) : APInt(AW, a.countLeadingZeros()));
    default:
        break;
    }
    /* The conversions read the sign-extended value, or the lowest word. */
    const uint64_t Low = a.getLoBits(std::min(AW, 64u)).getZExtValue();
    // S and Low differ only for sources narrower than 64 bits with the top bit set: an i8 0xff
    // gives S = -1 and Low = 255. Wider sources use their low 64 bits for both.
    const int64_t S = AW >= 64 ? int64_t(Low) : a.sext(64).getSExtValue();
    const bool Signed = ID == kestrin_sitofp_up || ID == kestrin_sitofp_down || ID == kestrin_sitofp_tz ||
                        ID == kestrin_sitofp_te;
    const uint32_t Mode = zunop_mode(ID);
    switch (ID) {
    // The odd-rounded binary64 keeps a trace of dropped bits for the final rounding. For 2^60 +
    // 2^36 + 1 it holds 2^60 + 2^36 + 2^8, so float gives 2^60 + 2^37; rounding to nearest first
    // would leave a tie that falls to 2^60.
    case kestrin_sitofp_sticky:
        return zunop_from_f64(Ty, cmpbep_emu_cvt_s64_to_f64_rto(S));
    case kestrin_uitofp_sticky:
        return zunop_from_f64(Ty, cmpbep_emu_cvt_u64_to_f64_rto(Low));
    case kestrin_sitofp_up: case kestrin_sitofp_down: case kestrin_sitofp_tz: case kestrin_sitofp_te:
    case kestrin_uitofp_up: case kestrin_uitofp_down: case kestrin_uitofp_tz: case kestrin_uitofp_te:
        // The result's width also fixes how many low bits of the integer are converted: 16, 32 or
        // 64. A narrower source has been extended already, so an i8 -1 reaches the signed half
        // conversion as 0xffff.
        switch (zunop_fp_width(Ty)) {
        case 16:
            return zunop_fp_native(Ty, Signed ? cmpbep_emu_cvt_s16_to_f16(uint32_t(S) & 0xffff, Mode)
                                              : cmpbep_emu_cvt_u16_to_f16(uint32_t(Low) & 0xffff, Mode));
        case 32:
            return zunop_fp_native(Ty, Signed ? cmpbep_emu_cvt_s32_to_f32(int32_t(uint32_t(S)), Mode)
                                              : cmpbep_emu_cvt_u32_to_f32(uint32_t(Low), Mode));
        case 64:
            return zunop_fp_native(Ty, Signed ? cmpbep_emu_cvt_s64_to_f64(S, Mode) : cmpbep_emu_cvt_u64_to_f64(Low, Mode));
        default:
            return nullptr;
        }
    default:
        return nullptr;
    }
}

/* Two floating-point operands of the call's type. */
Constant *zunop_fold_fp2(unsigned ID, Type *Ty, const ConstantFP *A, const ConstantFP *B)
{
    const unsigned W = zunop_fp_width(Ty);
    // Equal types let one width describe both operands and the result, so the native patterns
    // below can be used without conversion.
    if (!W || A->getType() != Ty || B->getType() != Ty)
        return nullptr;
    // These binary32 copies serve the first switch; the minimum and maximum forms after it use the
    // operands' own patterns.
    const uint32_t a = zunop_as_f32(A), b = zunop_as_f32(B);
    switch (ID) {
    case kestrin_atan2: return zunop_from_f32(Ty, cfold_atan2_f32(a, b));
    case kestrin_copysign: return zunop_from_f32(Ty, cfold_copysign_f32(a, b));
    case kestrin_pow: return zunop_from_f32(Ty, cfold_pow_f32(a, b));
    case kestrin_powr: return zunop_from_f32(Ty, cfold_powr_f32(a, b));
    case kestrin_fmul_n: {
        /* A zero factor gives the zero of the factors' signs even against
         * an infinity or a NaN; otherwise the GPU's product. The GPU's
         * half and double forms are not settled: left alone. */
        if (W != 32)
            return nullptr;
        // Masking off the sign bit finds both zeros. For -0 times +infinity the exclusive or is
        // 0xff800000, of which the mask keeps 0x80000000, the negative zero.
        if (!(a & 0x7fffffffu) || !(b & 0x7fffffffu))
            return zunop_fp_native(Ty, (a ^ b) & 0x80000000u);
        // Two 24-bit significands multiply to at most 48 bits, which binary64 can hold, so the
        // rounding happens in the final conversion to binary32.
        return zunop_fp_native(Ty, cmpbep_emu_cvt_f64_to_f32(cmpbep_emu_fmul_f32_wide(a, b, uint64_t(0x440000) << 29),
                                                              round_ne));
    }
    default:
        break;
    }
    // Using the native patterns keeps every bit of a double; two doubles that differ below
    // binary32 precision would compare equal as a and b.
    const uint64_t RA = zunop_bits(A), RB = zunop_bits(B);
    uint64_t R;
    switch (ID) {
    case kestrin_fmax:
        R = W == 16 ? cmpbep_emu_fmax_f16(uint32_t(RA), uint32_t(RB))
            : W == 32 ? cmpbep_emu_fmax_f32(uint32_t(RA), uint32_t(RB)) : cmpbep_emu_fmax_f64(RA, RB);
        break;
    case kestrin_fmin:
        R = W == 16 ? cmpbep_emu_fmin_f16(uint32_t(RA), uint32_t(RB))
            : W == 32 ? cmpbep_emu_fmin_f32(uint32_t(RA), uint32_t(RB)) : cmpbep_emu_fmin_f64(RA, RB);
        break;
    case kestrin_fmax_nan:
        R = W == 16 ? cmpbep_emu_fmax_nan_f16(uint32_t(RA), uint32_t(RB))
            : W == 32 ? cmpbep_emu_fmax_nan_f32(uint32_t(RA), uint32_t(RB)) : cmpbep_emu_fmax_nan_f64(RA, RB);
        break;
    case kestrin_fmin_nan:
        R = W == 16 ? cmpbep_emu_fmin_nan_f16(uint32_t(RA), uint32_t(RB))
            : W == 32 ? cmpbep_emu_fmin_nan_f32(uint32_t(RA), uint32_t(RB)) : cmpbep_emu_fmin_nan_f64(RA, RB);
        break;
    default:
        return nullptr;
    }
    return zunop_fp_native(Ty, R);
}

/* Two integer operands. */
Constant *zunop_fold_int2(unsigned ID, Type *Ty, const ConstantInt *A, const ConstantInt *B)
{
    const APInt &a = A->getValue(), &b = B->getValue();
    const unsigned W = a.getBitWidth();
    // Handled before the common type check because the amount may be of a different integer type
    // from the value.
    if (ID == kestrin_rotate) {
        if (Ty != A->getType())
            return nullptr;
        const uint64_t Amount = b.getLoBits(std::min(b.getBitWidth(), 64u)).getZExtValue();
        // The remainder is taken while the amount is still 64 bits wide, so the narrowing cast
        // cannot lose anything. Rotating an i32 by 33 rotates it by 1.
        return ConstantInt::get(Ty, a.rotl(unsigned(Amount % W)));
    }
    if (Ty != A->getType() || Ty != B->getType())
        return nullptr;
    switch (ID) {
    // One extra bit keeps the signed difference from overflowing. In i8, 127 - (-128) is 255,
    // which fits in nine bits and truncates to 0xff, to be read as unsigned.
    case kestrin_abs_diffs: return ConstantInt::get(Ty, (a.sext(W + 1) - b.sext(W + 1)).abs().trunc(W));
    // Subtracting the smaller from the larger avoids a borrow, so no wider type is needed.
    case kestrin_abs_diffu: return ConstantInt::get(Ty, a.ugt(b) ? a - b : b - a);
    case kestrin_add_sats: return ConstantInt::get(Ty, a.sadd_sat(b));
    case kestrin_add_satu: return ConstantInt::get(Ty, a.uadd_sat(b));
    case kestrin_sub_sats: return ConstantInt::get(Ty, a.ssub_sat(b));
    case kestrin_sub_satu: return ConstantInt::get(Ty, a.usub_sat(b));
    // The extra bit holds the carry, and the arithmetic shift rounds toward minus infinity. For -3
    // and 0 the plain form gives -2; adding one first makes the rounding form give -1.
    case kestrin_hadds: case kestrin_rhadds: {
        APInt Sum = a.sext(W + 1) + b.sext(W + 1);
        if (ID == kestrin_rhadds)
            ++Sum;
        return ConstantInt::get(Ty, Sum.ashr(1).trunc(W));
    }
    // Unsigned averages need zero extension and a logical shift. In i8, 255 and 254 sum to 509,
    // giving 254 for the plain form and 255 for the rounding one.
    case kestrin_haddu: case kestrin_rhaddu: {
        APInt Sum = a.zext(W + 1) + b.zext(W + 1);
        if (ID == kestrin_rhaddu)
            ++Sum;
        return ConstantInt::get(Ty, Sum.lshr(1).trunc(W));
    }
    case kestrin_maxs: return ConstantInt::get(Ty, APIntOps::smax(a, b));
    case kestrin_mins: return ConstantInt::get(Ty, APIntOps::smin(a, b));
    case kestrin_maxu: return ConstantInt::get(Ty, APIntOps::umax(a, b));
    case kestrin_minu: return ConstantInt::get(Ty, APIntOps::umin(a, b));
    // A plain addition that wraps at the type's width.
    case kestrin_offset_image_sampler: return ConstantInt::get(Ty, a + b);
    default: return nullptr;
    }
}

/* Three floating-point operands of the call's type. */
Constant *zunop_fold_fp3(unsigned ID, Type *Ty, const ConstantFP *X, const ConstantFP *Y, const ConstantFP *Z)
{
    const unsigned W = zunop_fp_width(Ty);
    if (!W || X->getType() != Ty || Y->getType() != Ty || Z->getType() != Ty)
        return nullptr;
    const uint64_t x = zunop_bits(X), y = zunop_bits(Y), z = zunop_bits(Z);
    if (ID == kestrin_fclamp) {
        /* min(max(lo, x), hi), both ignoring a single NaN. */
        uint64_t R;
        // The order of the two steps decides crossed bounds: x = 5, lo = 7, hi = 3 gives 7 and
        // then 3, so the upper bound wins. A NaN in x drops out at the first step, leaving lo to
        // be compared with hi.
        if (W == 16)
            R = cmpbep_emu_fmin_f16(cmpbep_emu_fmax_f16(uint32_t(y), uint32_t(x)), uint32_t(z));
        else if (W == 32)
            R = cmpbep_emu_fmin_f32(cmpbep_emu_fmax_f32(uint32_t(y), uint32_t(x)), uint32_t(z));
        else
            R = cmpbep_emu_fmin_f64(cmpbep_emu_fmax_f64(y, x), z);
        return zunop_fp_native(Ty, R);
    }
    if (ID != kestrin_fma_round_up && ID != kestrin_fma_round_down && ID != kestrin_fma_round_tz &&
        ID != kestrin_fma_round_ne)
        return nullptr;
    // The .ne form is absent from zunop_mode's lists and gets nearest even from its default.
    const uint32_t Mode = zunop_mode(ID);
    uint64_t R;
    // Sum and product go through one fused routine per format. The last two arguments are specific
    // to that format and have to change together with the routine.
    if (W == 16)
        R = cmpbep_emu_fma_f16(uint32_t(x), uint32_t(y), uint32_t(z), Mode, 0x220, 0x240);
    else if (W == 32)
        R = cmpbep_emu_fma_f32(uint32_t(x), uint32_t(y), uint32_t(z), Mode, 0x440000, 0x480000);
    else
        R = cmpbep_emu_fma_f64(x, y, z, Mode, 0x8800000000000ull, 0x9000000000000ull);
    return zunop_fp_native(Ty, R);
}

/* Three or four integer operands: the bit-field operations and clamps. */
Constant *zunop_fold_int_n(unsigned ID, Type *Ty, ArrayRef<const ConstantInt *> Ops)
{
    // Reads Ops[0] without checking for an empty list; the scalar dispatcher calls this with three
    // or four operands.
    if (Ty != Ops[0]->getType())
        return nullptr;
    const APInt &a = Ops[0]->getValue();
    const unsigned W = a.getBitWidth();
    if (ID == kestrin_clamps || ID == kestrin_clampu) {
        // The dispatcher accepts three or four operands alike, so each operation checks its own
        // count.
        if (Ops.size() != 3 || Ops[1]->getType() != Ty || Ops[2]->getType() != Ty)
            return nullptr;
        const APInt &Lo = Ops[1]->getValue(), &Hi = Ops[2]->getValue();
        // The upper bound is applied last, so it wins when Lo is above Hi, as in the
        // floating-point clamp.
        return ConstantInt::get(Ty, ID == kestrin_clamps ? APIntOps::smin(APIntOps::smax(a, Lo), Hi)
                                                         : APIntOps::umin(APIntOps::umax(a, Lo), Hi));
    }
    // Reads offsets and counts as unsigned and of any width. An i32 count of -1 becomes
    // 4294967295, which extraction clamps to the width and insertion refuses.
    auto Low = [](const ConstantInt *C) {
        const APInt &V = C->getValue();
        return V.getLoBits(std::min(V.getBitWidth(), 64u)).getZExtValue();
    };
    if (ID == kestrin_bitfield_extractu) {
        /* Only the unsigned form: whether the signed one sign-extends its
         * field when folded is not settled, so it is left alone. */
        if (Ops.size() != 3 || !isPowerOf2_32(W))
            return nullptr;
        /* As the GPU code computes it: the count clamped to the width (a
         * field of all W bits is the value), not masked to 0. */
        const uint64_t Offset = Low(Ops[1]) & (W - 1), Count = std::min<uint64_t>(Low(Ops[2]), W);
        // An empty field is answered here because the general formula would shift right by the
        // whole width.
        if (Count == 0)
            return ConstantInt::get(Ty, 0);
        // A field that reaches or passes the top needs a single shift. Taking it out here also
        // keeps W - Offset - Count below from wrapping under zero.
        if (Offset + Count >= W)
            return ConstantInt::get(Ty, a.lshr(unsigned(Offset)));
        // The left shift drops the bits above the field and the right shift drops those below. For
        // 0x12345678 with offset 8 and count 12, shifting left by 12 gives 0x45678000, and right
        // by 20 gives 0x456.
        return ConstantInt::get(Ty, a.shl(unsigned(W - Offset - Count)).lshr(unsigned(W - Count)));
    }
    if (ID == kestrin_bitfield_insert) {
        if (Ops.size() != 4 || Ops[1]->getType() != Ty)
            return nullptr;
        /* A field reaching past the width has no settled result: left alone. */
        const uint64_t Offset = Low(Ops[2]), Count = Low(Ops[3]);
        // Comparing Count with W - Offset, after Offset is known to be below W, avoids the
        // overflow that Offset + Count could have with a huge count.
        if (Offset >= W || Count > W - Offset)
            return nullptr;
        // With offset 4 and count 8 the mask is 0xff0, so inserting 5 into 0xffffffff gives
        // 0xfffff05f. A count of 0 gives an empty mask and returns the first operand unchanged.
        const APInt Mask = APInt::getBitsSet(W, unsigned(Offset), unsigned(Offset + Count));
        return ConstantInt::get(Ty, (a & ~Mask) | (Ops[1]->getValue().shl(unsigned(Offset)) & Mask));
    }
    return nullptr;
}

/* One scalar call: every operand a floating-point or integer constant. */
Constant *zunop_fold_scalar(unsigned ID, Type *Ty, ArrayRef<Constant *> Ops, int Table2)
{
    SmallVector<const ConstantFP *, 4> FP;
    SmallVector<const ConstantInt *, 4> Int;
    // Undefined values, poison and constant expressions are neither kind and end the fold.
    // Operands keep their order within each list.
    for (Constant *C : Ops) {
        if (const auto *F = dyn_cast<ConstantFP>(C))
            FP.push_back(F);
        else if (const auto *I = dyn_cast<ConstantInt>(C))
            Int.push_back(I);
        else
            return nullptr;
    }
    // Holds when no integer was seen. A call that mixes the two kinds matches neither this test
    // nor the integer one and is left alone.
    if (FP.size() == Ops.size()) {
        switch (Ops.size()) {
        case 1: return zunop_fold_fp1(ID, Ty, FP[0], Table2);
        case 2: return zunop_fold_fp2(ID, Ty, FP[0], FP[1]);
        case 3: return zunop_fold_fp3(ID, Ty, FP[0], FP[1], FP[2]);
        default: return nullptr;
        }
    }
    if (Int.size() == Ops.size()) {
        switch (Ops.size()) {
        case 1: return zunop_fold_int1(ID, Ty, Int[0]);
        case 2: return zunop_fold_int2(ID, Ty, Int[0], Int[1]);
        case 3: case 4: return zunop_fold_int_n(ID, Ty, Int);
        default: return nullptr;
        }
    }
    return nullptr;
}

bool zunop_foldable(unsigned ID)
{
    switch (ID) {
// Each name in the included list becomes a case label, so a duplicate would not compile. An
// intrinsic needs both an entry there and a case in one of the folds above; with the entry alone,
// the folds return null.
#define ZUNOP_FOLDABLE(name) case kestrin_##name:
#include "compiler/backend/passes/src/zuno_backend_intrinsic_fold.def"
#undef ZUNOP_FOLDABLE
        return true;
    default:
        return false;
    }
}

} // namespace

// A true answer means the intrinsic is listed, not that a given call will fold: operand values,
// types or an unknown GPU can still make the fold return null.
bool llvm::kestrinCanConstantFoldCallTo(const Function *F) { return F && zunop_foldable(kestrinGetIntrinsicID(F)); }

Constant *llvm::kestrinConstantFoldCall(const Function *F, ArrayRef<Constant *> Operands, Type *ResultTy, int Table2)
{
    const unsigned ID = F ? kestrinGetIntrinsicID(F) : 0;
    // Runs before the table2 lookup, so the module's metadata is read only for listed intrinsics
    // with one to four operands.
    if (!zunop_foldable(ID) || Operands.empty() || Operands.size() > 4)
        return nullptr;
    // Settled once before the lanes are visited, so one vector cannot mix results of the two
    // expansions.
    Table2 = zunop_table2(F, Table2);
    auto *VTy = dyn_cast<FixedVectorType>(ResultTy);
    if (!VTy)
        return zunop_fold_scalar(ID, ResultTy, Operands, Table2);
    /* Lane by lane, every vector operand of the result's length; a lane
     * that does not fold leaves the call alone. */
    SmallVector<Constant *, 16> Lanes;
    SmallVector<Constant *, 4> Scalars(Operands.size());
    for (unsigned L = 0; L < VTy->getNumElements(); ++L) {
        for (size_t K = 0; K < Operands.size(); ++K) {
            auto *OTy = dyn_cast<FixedVectorType>(Operands[K]->getType());
            // A scalar operand beside a vector result is refused too, not spread over the lanes.
            if (!OTy || OTy->getNumElements() != VTy->getNumElements())
                return nullptr;
            Scalars[K] = Operands[K]->getAggregateElement(L);
            // A constant whose elements cannot be taken out singly, such as some constant
            // expressions, gives null here.
            if (!Scalars[K])
                return nullptr;
        }
        Constant *Lane = zunop_fold_scalar(ID, VTy->getElementType(), Scalars, Table2);
        if (!Lane)
            return nullptr;
        Lanes.push_back(Lane);
    }
    return ConstantVector::get(Lanes);
}

Constant *llvm::kestrinConstantFoldCall(const CallInst *Call, int Table2)
{
    const Function *F = Call ? Call->getCalledFunction() : nullptr;
    // Indirect calls have no known callee. A musttail call must stay paired with the return that
    // follows it, so it cannot be replaced by a constant.
    if (!F || Call->isMustTailCall())
        return nullptr;
    SmallVector<Constant *, 4> Operands;
    for (const Use &U : Call->args()) {
        auto *C = dyn_cast<Constant>(U.get());
        // One argument that is not constant is enough to stop, even where the result would not
        // depend on it.
        if (!C)
            return nullptr;
        Operands.push_back(C);
    }
    return kestrinConstantFoldCall(F, Operands, Call->getType(), Table2);
}
