/* The GPU math constant folder: the bits the GPU computes for its
 * reciprocal, reciprocal square root, base-2 logarithm and base-2
 * exponential and for the elementary functions its math intrinsics expand
 * into, so that a folded constant equals what the shader would have
 * computed at run time.
 *
 * Two layers. The instruction evaluator executes one GPU instruction at a
 * time on bit patterns (binary32 words, 32-bit integers in the same slots):
 * cfold_begin, cfold_operand + cfold_push_operand per operand, then
 * cfold_execute. The six exported cfold_kestrin_* functions run the GPU's
 * instruction sequences for the four functions through it; the
 * elementary-function evaluators are the arithmetic library's sequences.
 *
 * Every instruction model is the one of the GPU arithmetic library
 * (cmpbe/emul/): this module adds the evaluator, the instruction-level
 * special cases (input and output flushing of the single-instruction
 * reciprocal and reciprocal square root) and the sequences. Plain C++, no
 * LLVM; every routine is pure and reentrant, the tables are constant. */
#ifndef ZUNO_CFOLD_H
#define ZUNO_CFOLD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The exports (binary32 bit patterns in and out). `table2` is any integer,
 * non-zero when the GPU folded for has the table-driven instructions of the
 * second generation ("FeatureISA_implements_instructions_table2"). */
uint32_t cfold_kestrin_recip_fast_f32(uint32_t x, int table2);
uint32_t cfold_kestrin_recip_f32(uint32_t x);
uint32_t cfold_kestrin_rsqrt_fast_f32(uint32_t x, int table2);
uint32_t cfold_kestrin_rsqrt_f32(uint32_t x);
uint32_t cfold_kestrin_log2_fast_f32(uint32_t x, int table2);
uint32_t cfold_kestrin_exp2_fast_f32(uint32_t x, int table2);

/* The elementary-function evaluators: the sequences the code generator
 * expands the GPU's math intrinsics into, on binary32 patterns. */
uint32_t cfold_sqrt_f32(uint32_t x);
/* `accurate`: the second-order term of the "gles" variants; else the
 * "fast" one. */
uint32_t cfold_sin_f32(uint32_t x, int accurate);
uint32_t cfold_cos_f32(uint32_t x, int accurate);
uint32_t cfold_exp2_f32(uint32_t x);
uint32_t cfold_sincospi_f32(uint32_t x, int want_sine);
uint32_t cfold_sinpi_f32(uint32_t x);
uint32_t cfold_cospi_f32(uint32_t x);
/* `twice`: the result doubled (the arcsine and arccosine use it). */
uint32_t cfold_atan_core_f32(uint32_t x, int twice);
uint32_t cfold_atan2_core_f32(uint32_t y, uint32_t x, int twice);
uint32_t cfold_atan_f32(uint32_t x);
uint32_t cfold_atan2_f32(uint32_t y, uint32_t x);
uint32_t cfold_asin_f32(uint32_t x);
uint32_t cfold_acos_f32(uint32_t x);
uint32_t cfold_exp_fast_f32(uint32_t x);
uint32_t cfold_half_exp_f32(uint32_t x);
uint32_t cfold_half_exp2_f32(uint32_t x);
uint32_t cfold_log_fast_f32(uint32_t x);
/* e^x and ln x of the "fast" intrinsics on a GPU with the table-driven
 * instructions of the second generation: 2^(x log2 e) and log2(x) ln 2
 * through the exponential and the logarithm-derivative steps. */
uint32_t cfold_exp_fast_table2_f32(uint32_t x);
uint32_t cfold_log_fast_table2_f32(uint32_t x);
uint32_t cfold_half_log_f32(uint32_t x);
uint32_t cfold_half_log2_f32(uint32_t x);
uint32_t cfold_half_sqrt_f32(uint32_t x);
uint32_t cfold_half_rsqrt_f32(uint32_t x);
uint32_t cfold_cbrt_f32(uint32_t x);
uint32_t cfold_sqrt_f16(uint32_t h); /* binary16 in the low half */
/* pow (is_pow != 0) or powr. */
uint32_t cfold_pow_core_f32(uint32_t x, uint32_t y, int is_pow);
uint32_t cfold_pow_f32(uint32_t x, uint32_t y);
uint32_t cfold_powr_f32(uint32_t x, uint32_t y);
uint32_t cfold_copysign_f32(uint32_t x, uint32_t y);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus

/* The instructions the evaluator executes: its own numbering, not the
 * target description's (the code generator maps its opcodes onto it). */
enum cfold_opcode : uint32_t {
    CFOLD_OP_NONE = 0,
    CFOLD_FMA_S32_TO_F32,
    CFOLD_FMA_ISUB_I32,
    CFOLD_ADD_FLOGD_F32,
    CFOLD_ADD_FLOG_TABLE_F32,
    CFOLD_FMA_FMA_F32,
    CFOLD_FMA_FMUL_F32,
    CFOLD_FMA_FMAX_F32,
    CFOLD_FMA_FREXPM_F32,
    CFOLD_FMA_ARSHIFT_I32,
    CFOLD_FMA_FMA_RSCALE_F32,
    CFOLD_ADD_FADD_RSCALE_F32,
    CFOLD_FMA_FADD_LSCALE_F32,
    CFOLD_ADD_FRCP_APPROX_F32,
    CFOLD_FMA_FREXPE_F32,
    CFOLD_ADD_FEXP_F32,
    CFOLD_FMA_FADD_F32,
    CFOLD_ADD_F32_TO_S32,
    CFOLD_ADD_FRSQ_F32,
    CFOLD_ADD_FEXP_TABLE_U4,
    CFOLD_ADD_FRCP_F32,
    CFOLD_ADD_FADD_F32,
    CFOLD_ADD_FRSQ_APPROX_F32,
    CFOLD_OP_COUNT
};

/* Modifier codes: the target's modifier ids ("h0", "neg", "sqrt", "log",
 * "base2", "red", "n", "nan_propagate", "clamp_0_1", "clamp_0_inf",
 * "clamp_m1_1"); 0 is none. */
enum cfold_modifier : uint32_t {
    CFOLD_MOD_NONE = 0,
    CFOLD_MOD_H0 = 91,            /* operand: binary16 in the low half, widened */
    CFOLD_MOD_NEG = 121,          /* operand: sign flipped; FREXPE: exponent negated */
    CFOLD_MOD_SQRT = 161,         /* FREXPM/FREXPE: x = m * 4^k */
    CFOLD_MOD_LOG = 111,          /* FREXPM/FREXPE: m in [0.75, 1.5) */
    CFOLD_MOD_BASE2 = 62,         /* FLOG_TABLE: the logarithm output */
    CFOLD_MOD_RED = 139,          /* FLOG_TABLE: the reciprocal output (the default) */
    CFOLD_MOD_N = 116,            /* FMA_RSCALE: a zero factor makes the product zero */
    CFOLD_MOD_NAN_PROPAGATE = 117,/* FMAX: NaN-propagating */
    CFOLD_MOD_CLAMP_0_1 = 69,     /* result clamped to [0, 1], NaN giving +0 */
    CFOLD_MOD_CLAMP_0_INF = 70,   /* result clamped to [0, +infinity] */
    CFOLD_MOD_CLAMP_M1_1 = 71,    /* result clamped to [-1, 1], NaN giving -1 */
};

/* The evaluator's one pending instruction; lives on the caller's stack and
 * owns nothing. */
struct cfold_instruction {
    uint32_t opcode;
    uint32_t *destination;
    uint32_t operand_count;
    uint32_t operands[4];
};

void cfold_begin(cfold_instruction *insn, uint32_t opcode, uint32_t *destination);
/* The operand word after an operand modifier (h0, neg; others pass it). */
uint32_t cfold_operand(uint32_t value, uint32_t modifier);
/* Appends an operand; a fifth one is dropped (no instruction takes it). */
void cfold_push_operand(cfold_instruction *insn, uint32_t word);
/* Evaluates with the instruction modifiers m1, m2 (an output clamp in m1
 * applies to the result of the instruction evaluated with m2), stores the
 * result through the destination and resets the opcode. An opcode the
 * evaluator does not know, or a missing operand, gives no value: nothing
 * is stored and the result is false. */
bool cfold_execute(cfold_instruction *insn, uint32_t m1, uint32_t m2);

/* ---- Instruction models (the GPU arithmetic library's) ---- */
uint32_t cfold_frcp_f32(uint32_t x);              /* reciprocal table function, unflushed */
uint32_t cfold_frsq_f32(uint32_t x);              /* reciprocal square root table function, unflushed */
uint32_t cfold_fexp_f32(uint32_t i, uint32_t x);  /* 2^(i / 2^24), x giving the NaN */
uint32_t cfold_flogd_f32(uint32_t x);             /* log2(m) / (m - 1) */
uint32_t cfold_frcp_approx_f32(uint32_t x);       /* ~2/f, f in [1, 2) */
uint32_t cfold_frsq_approx_f32(uint32_t x, bool selects_nan);
uint32_t cfold_flog_table_rcp_f32(uint32_t x);
uint32_t cfold_flog_table_log_f32(uint32_t x);
uint32_t cfold_flog_table_hi_f32(uint32_t x);
uint32_t cfold_fexp_table_f32(uint32_t i);
/* Binary16 reciprocal and reciprocal square root (the estimate on the
 * widened significand, scaled back, narrowed with ties away from zero). */
uint32_t cfold_recip_f16(uint32_t h);
uint32_t cfold_rsqrt_f16(uint32_t h);
/* The single instructions with their input and output flushing. */
uint32_t cfold_frcp_flushed_f32(uint32_t x);
uint32_t cfold_frsq_flushed_f32(uint32_t x);

#endif

#endif
