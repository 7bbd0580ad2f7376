/* The instruction evaluator and the instruction models of the GPU math
 * constant folder. The models are the GPU arithmetic library's; what is
 * here is the instruction level around them: operand and output modifiers,
 * the NaN payloads each instruction passes, and the flushing of the
 * single-instruction reciprocal and reciprocal square root. */
#include "compiler/backend/cfold/zuno_cfold.h"

#include "cmpbe/emul/zuno_cmpbe_emul.h"
#include "compiler/backend/cfold/src/zuno_cfold_steps.h"

namespace {

using namespace cfoldp;

// A zero exponent field means zero or a denormal, and either keeps just its sign: 0x80000123
// becomes 0x80000000. Normals, infinities and NaNs pass unchanged.
uint32_t signed_zero_if_denormal(uint32_t x) { return (x & 0x7f800000u) ? x : x & 0x80000000u; }

// Runs one record and stores its raw result, before any output clamp, in r. False means the record
// was refused, and r is then left as it was.
bool evaluate(const cfold_instruction &insn, uint32_t m1, uint32_t m2, uint32_t &r)
{
    // Indexed by opcode value, so the entries must follow the order of the opcode numbering. An
    // opcode added without an entry would read 0 here and pass the operand check below with no
    // operands at all.
    static const uint8_t arity[CFOLD_OP_COUNT] = {
        0, /* none */
        1, 2, 1, 1, 3, 2, 2, 1, 2, 4, 3, 2, 1, 1, 2, 2, 1, 1, 1, 1, 2, 1,
    };
    // The range test has to come before the table lookup, which would otherwise read past the
    // array. Surplus operands are accepted; only too few are refused.
    if (insn.opcode == CFOLD_OP_NONE || insn.opcode >= CFOLD_OP_COUNT || insn.operand_count < arity[insn.opcode])
        return false;
    const uint32_t a = insn.operands[0], b = insn.operands[1], c = insn.operands[2], d = insn.operands[3];
    switch (cfold_opcode(insn.opcode)) {
    case CFOLD_FMA_S32_TO_F32: r = s32_to_f32(a); return true;
    case CFOLD_FMA_ISUB_I32: r = a - b; return true;
    case CFOLD_ADD_FLOGD_F32: r = cfold_flogd_f32(a); return true;
    case CFOLD_ADD_FLOG_TABLE_F32:
        // Any modifier other than CFOLD_MOD_BASE2, including none, selects the reciprocal output.
        r = m1 == CFOLD_MOD_BASE2 ? cfold_flog_table_log_f32(a) : cfold_flog_table_rcp_f32(a);
        return true;
    case CFOLD_FMA_FMA_F32: r = fma(a, b, c); return true;
    case CFOLD_FMA_FMUL_F32: r = fmul(a, b); return true;
    case CFOLD_FMA_FMAX_F32:
        r = m1 == CFOLD_MOD_NAN_PROPAGATE ? cmpbep_emu_fmax_nan_f32(a, b) : cmpbep_emu_fmax_f32(a, b);
        return true;
    case CFOLD_FMA_FREXPM_F32: r = frexpm(a, m1); return true;
    // Only the low five bits of the count are used, so 33 shifts by 1. Without the mask a count of
    // 32 or more would be undefined in C++.
    case CFOLD_FMA_ARSHIFT_I32: r = uint32_t(int32_t(a) >> (b & 31)); return true;
    case CFOLD_FMA_FMA_RSCALE_F32: r = fma_rscale(a, b, c, int32_t(d), m1 == CFOLD_MOD_N); return true;
    case CFOLD_ADD_FADD_RSCALE_F32: r = cmpbep_emu_fadd_ascale_f32(a, b, int32_t(c), ne, add_invalid); return true;
    case CFOLD_FMA_FADD_LSCALE_F32: r = fadd(a, lscale_operand(b)); return true;
    case CFOLD_ADD_FRCP_APPROX_F32: r = cfold_frcp_approx_f32(a); return true;
    case CFOLD_FMA_FREXPE_F32: r = frexpe(a, m1, m2); return true;
    case CFOLD_ADD_FEXP_F32: r = cfold_fexp_f32(a, b); return true;
    case CFOLD_FMA_FADD_F32:
    case CFOLD_ADD_FADD_F32: r = fadd(a, b); return true;
    case CFOLD_ADD_F32_TO_S32: r = uint32_t(cmpbep_emu_cvt_f32_to_s32(a, ne)); return true;
    case CFOLD_ADD_FRSQ_F32: r = cfold_frsq_flushed_f32(a); return true;
    case CFOLD_ADD_FEXP_TABLE_U4: r = cfold_fexp_table_f32(a); return true;
    case CFOLD_ADD_FRCP_F32: r = cfold_frcp_flushed_f32(a); return true;
    case CFOLD_ADD_FRSQ_APPROX_F32: r = cfold_frsq_approx_f32(a, true); return true;
    case CFOLD_OP_NONE:
    case CFOLD_OP_COUNT: break;
    }
    return false;
}

} // namespace

void cfold_begin(cfold_instruction *insn, uint32_t opcode, uint32_t *destination)
{
    // The record keeps the pointer, not a copy of the value, so the destination must stay valid
    // until cfold_execute. A null destination is allowed and discards the result.
    insn->opcode = opcode;
    insn->destination = destination;
    insn->operand_count = 0;
}

uint32_t cfold_operand(uint32_t value, uint32_t modifier)
{
    if (modifier == CFOLD_MOD_H0)
        return cmpbep_emu_cvt_f16_to_f32(value & 0xffff);
    if (modifier == CFOLD_MOD_NEG)
        return value ^ 0x80000000u;
    return value;
}

void cfold_push_operand(cfold_instruction *insn, uint32_t word)
{
    if (insn->operand_count < 4)
        insn->operands[insn->operand_count++] = word;
}

// Evaluates the record, clamps the result and stores it. The record is used up whatever the
// outcome: a second call returns false until cfold_begin sets an opcode again.
bool cfold_execute(cfold_instruction *insn, uint32_t m1, uint32_t m2)
{
    uint32_t clamp = 0;
    // A clamp is recognised only in m1. It is taken out and m2 moves into its place, because
    // evaluate looks for a lone instruction modifier in m1: clamp plus CFOLD_MOD_NAN_PROPAGATE
    // reaches the maximum as CFOLD_MOD_NAN_PROPAGATE alone.
    if (m1 == CFOLD_MOD_CLAMP_0_1 || m1 == CFOLD_MOD_CLAMP_0_INF || m1 == CFOLD_MOD_CLAMP_M1_1) {
        clamp = m1;
        m1 = m2;
        m2 = CFOLD_MOD_NONE;
    }
    uint32_t r = 0;
    const bool known = evaluate(*insn, m1, m2, r);
    insn->opcode = CFOLD_OP_NONE;
    if (!known)
        return false;
    if (clamp == CFOLD_MOD_CLAMP_M1_1)
        r = cmpbep_emu_fclamp_m1_1_f32(r);
    else if (clamp == CFOLD_MOD_CLAMP_0_INF)
        r = cmpbep_emu_fclamp_0_inf_f32(r);
    else if (clamp == CFOLD_MOD_CLAMP_0_1) /* NaN and negatives give +0 */
        r = cmpbep_emu_fclamp_0_inf_f32(cmpbep_emu_fclamp_m1_1_f32(r));
    // Reached only for an evaluated record, so a refusal leaves the caller's word untouched.
    if (insn->destination)
        *insn->destination = r;
    return true;
}

/* ---- Instruction models ---- */

uint32_t cfold_frcp_f32(uint32_t x) { return cmpbep_emu_vlut_rcp_f32(x); }
uint32_t cfold_frsq_f32(uint32_t x) { return cmpbep_emu_vlut_rsq_f32(x); }
uint32_t cfold_fexp_f32(uint32_t i, uint32_t x) { return cmpbep_emu_fexp_fixed_f32(i, x); }
uint32_t cfold_flogd_f32(uint32_t x) { return cmpbep_emu_flogd_f32(x); }
uint32_t cfold_frcp_approx_f32(uint32_t x) { return cmpbep_emu_frcp_lut_f32(x); }
uint32_t cfold_frsq_approx_f32(uint32_t x, bool selects_nan) { return cmpbep_emu_frsq_lut_f32(x, selects_nan ? 1 : 0); }
uint32_t cfold_flog_table_rcp_f32(uint32_t x) { return cmpbep_emu_flog_reduce_f32(x); }

uint32_t cfold_flog_table_log_f32(uint32_t x) { return cmpbep_emu_flog2_table_f32(x); }
uint32_t cfold_flog_table_hi_f32(uint32_t x) { return cmpbep_emu_flog2_lut_b_f32(x); }
uint32_t cfold_fexp_table_f32(uint32_t i) { return cmpbep_emu_exp2_frac_lut_f32(i); }

// Flushes on both sides of the model. The largest finite input has the denormal reciprocal
// 0x00200000, which becomes 0; a denormal input is seen as a signed zero.
uint32_t cfold_frcp_flushed_f32(uint32_t x) { return signed_zero_if_denormal(cfold_frcp_f32(signed_zero_if_denormal(x))); }
uint32_t cfold_frsq_flushed_f32(uint32_t x) { return signed_zero_if_denormal(cfold_frsq_f32(signed_zero_if_denormal(x))); }

// Only the low half of the word is the binary16 argument; the upper bits are ignored.
uint32_t cfold_recip_f16(uint32_t h) { return cmpbep_emu_frcp_lut_f16(h & 0xffff); }
uint32_t cfold_rsqrt_f16(uint32_t h) { return cmpbep_emu_frsq_lut_f16(h & 0xffff, 0); }
