/* The IR constant folder: replaces a node whose operands are all CONSTANT
 * nodes by one new CONSTANT holding, lane by lane and bit for bit, what the
 * GPU computes. Float lanes go through the arithmetic models of emul/ only,
 * so both builds fold to the same bits.
 *
 * Every fold takes (shader, node) and returns:
 *   - the node itself: nothing folded (an operand is not constant, the op is
 *     not folded, the fold declines the width, or the node is malformed:
 *     more than 16 lanes, a missing operand, operands whose lane width or
 *     count is not the one the node implies);
 *   - another node: the folded value, a new CONSTANT in the node's block
 *     with the node's type word (an identity SWIZZLE gives its operand);
 *   - null: the arena is exhausted, or the op is one the folder refuses
 *     with constant operands (SQRT, CBRT, the iteration steps, ...).
 * The node and its operands are never changed (but see
 * cmpbep_constant_fold_fresh_node). Folds keep no state beyond the module's
 * fresh-node target and allocate only the result, so two compiles fold side
 * by side. */
#ifndef ZUNO_CMPBE_FOLD_H
#define ZUNO_CMPBE_FOLD_H

#include <stdint.h>

#include "cmpbe/ir/zuno_cmpbe_ir.h"

/* The highest op number the folder dispatches on; every op above it comes
 * back unchanged. */
#define CMPBEP_FOLD_LAST_OP 297u
/* The IR's widest vector. */
#define CMPBEP_FOLD_MAX_LANES 16u

/* Integer compare conditions, the low 32 bits of an ICMP node's attribute
 * area; every value from 9 up compares unsigned less-than. */
enum cmpbep_int_cond : uint32_t {
    CMPBEP_ICOND_EQ = 0,
    CMPBEP_ICOND_NE = 1,
    CMPBEP_ICOND_SGE = 2,
    CMPBEP_ICOND_SGT = 3,
    CMPBEP_ICOND_SLE = 4,
    CMPBEP_ICOND_SLT = 5,
    CMPBEP_ICOND_UGE = 6,
    CMPBEP_ICOND_UGT = 7,
    CMPBEP_ICOND_ULE = 8,
    CMPBEP_ICOND_ULT = 9,
};

/* Float compare conditions; every value outside 10..14 is OLT. Only UNE
 * holds when a NaN is involved. */
enum cmpbep_float_cond : uint32_t {
    CMPBEP_FCOND_OEQ = 10,
    CMPBEP_FCOND_UNE = 11,
    CMPBEP_FCOND_OGE = 12,
    CMPBEP_FCOND_OGT = 13,
    CMPBEP_FCOND_OLE = 14,
    CMPBEP_FCOND_OLT = 15,
};

/* Where every fold gathers its result lanes: 16 lanes of the result width,
 * zeroed before use, lane 0 first. */
union cmpbep_lane_buffer {
    uint8_t u8[CMPBEP_FOLD_MAX_LANES];
    uint16_t u16[CMPBEP_FOLD_MAX_LANES];
    uint32_t u32[CMPBEP_FOLD_MAX_LANES];
    uint64_t u64[CMPBEP_FOLD_MAX_LANES];
};

/* ---- Entry ---------------------------------------------------------------- */

cmpbep_node *cmpbep_constant_fold_node(cmpbep_shader *shader, cmpbep_node *node);
/* As cmpbep_constant_fold_node, except that a fresh node (one nothing
 * refers to yet, cmpbep_node_is_fresh) that folds to new lanes becomes that
 * CONSTANT itself and is returned: the simplifier's way of folding a node
 * it was just handed without making a second one. */
cmpbep_node *cmpbep_constant_fold_fresh_node(cmpbep_shader *shader, cmpbep_node *node);
/* The same for a node whose operands the caller has found to be all
 * CONSTANTs: they are not walked again. */
cmpbep_node *cmpbep_constant_fold_fresh_constant_operands(cmpbep_shader *shader, cmpbep_node *node);
/* Whether the folder refuses the op with constant operands (its null then
 * means "cannot be evaluated", not an exhausted arena). */
int cmpbep_fold_op_refused(cmpbe_op op);

/* ---- Lane compares and reductions ------------------------------------------ */

/* All ones when lanes a and b (truncated to the width) satisfy the integer
 * condition, else 0. */
uint32_t cmpbep_icmp_lane_i8(uint32_t cond, uint32_t a, uint32_t b);
uint32_t cmpbep_icmp_lane_i16(uint32_t cond, uint32_t a, uint32_t b);
uint32_t cmpbep_icmp_lane_i32(uint32_t cond, uint32_t a, uint32_t b);
uint64_t cmpbep_icmp_lane_i64(uint32_t cond, uint64_t a, uint64_t b);

typedef uint32_t (*cmpbep_lane_compare_32)(uint32_t cond, uint32_t a, uint32_t b);
typedef uint64_t (*cmpbep_lane_compare_64)(uint32_t cond, uint64_t a, uint64_t b);

/* The AND (all) or OR (any) of the lane compare over the node's lanes of
 * its two operands, under the node's condition, written to every lane of a
 * new CONSTANT of the lane width. */
cmpbep_node *cmpbep_fold_all_lanes_16(cmpbep_shader *shader, cmpbep_node *node, cmpbep_lane_compare_32 compare);
cmpbep_node *cmpbep_fold_any_lanes_16(cmpbep_shader *shader, cmpbep_node *node, cmpbep_lane_compare_32 compare);
cmpbep_node *cmpbep_fold_any_lanes_32(cmpbep_shader *shader, cmpbep_node *node, cmpbep_lane_compare_32 compare);
cmpbep_node *cmpbep_fold_all_lanes_64(cmpbep_shader *shader, cmpbep_node *node, cmpbep_lane_compare_64 compare);
cmpbep_node *cmpbep_fold_any_lanes_64(cmpbep_shader *shader, cmpbep_node *node, cmpbep_lane_compare_64 compare);

/* ---- Float arithmetic (binary16, 32 and 64 lanes) -------------------------- */

cmpbep_node *cmpbep_fold_fneg(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_fabs(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_fadd(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_fmul(cmpbep_shader *shader, cmpbep_node *node);
/* A zero factor wins over an infinity or a NaN. */
cmpbep_node *cmpbep_fold_fmuln(cmpbep_shader *shader, cmpbep_node *node);
/* The exact product in the node's wider format. */
cmpbep_node *cmpbep_fold_fwmul(cmpbep_shader *shader, cmpbep_node *node);
/* One lane: lane 0 times lane 1 of operand 0 plus lane 0 of operand 1,
 * rounded once in `mode`. */
cmpbep_node *cmpbep_fold_fma(cmpbep_shader *shader, cmpbep_node *node, uint32_t mode);
cmpbep_node *cmpbep_fold_fmax(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_fmax_nan(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_fmin(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_fmin_nan(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_fabsmax(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_fabsmax_nan(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_fabsmin(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_fabsmin_nan(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_fclamp_0_inf(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_fclamp_0_1(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_fclamp_m1_1(cmpbep_shader *shader, cmpbep_node *node);
/* DOT, DOT3R and REDUCE4: binary16 and binary32 nodes only. */
cmpbep_node *cmpbep_fold_dot(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_dot3r(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_reduce4(cmpbep_shader *shader, cmpbep_node *node);
/* EXP2, LOG2, SQRT_FAST and POW through the table-function unit's steps,
 * binary32 lanes only (other widths come back unchanged). */
cmpbep_node *cmpbep_fold_exp2(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_log2(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_sqrt_fast(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_pow(cmpbep_shader *shader, cmpbep_node *node);

/* ---- Float conversions and rounding ----------------------------------------- */

cmpbep_node *cmpbep_fold_fpext(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_fptrunc(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_fptosi(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_fptoui(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_sitofp(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_uitofp(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_fptob(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_btofp(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_ceil(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_floor(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_trunc(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_rint(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_round(cmpbep_shader *shader, cmpbep_node *node);

/* ---- Vector and data movement ------------------------------------------------ */

cmpbep_node *cmpbep_fold_swizzle(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_vector_combine(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_index(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_mux(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_bitcast(cmpbep_shader *shader, cmpbep_node *node);

/* ---- Integer arithmetic ------------------------------------------------------ */

cmpbep_node *cmpbep_fold_add(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_sub(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_mul(cmpbep_shader *shader, cmpbep_node *node);
/* A zero divisor gives all ones; the signed minimum over -1 gives itself. */
cmpbep_node *cmpbep_fold_udiv(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_sdiv(cmpbep_shader *shader, cmpbep_node *node);
/* SCLAMP, SWMUL and UWMUL: 16-, 32- and 64-bit lanes. */
cmpbep_node *cmpbep_fold_sclamp(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_swmul(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_uwmul(cmpbep_shader *shader, cmpbep_node *node);

/* ---- Integer min, max, average, absolute difference, saturation -------------- */

cmpbep_node *cmpbep_fold_sabsdiff(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_uabsdiff(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_savg(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_savgr(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_uavg(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_uavgr(cmpbep_shader *shader, cmpbep_node *node);
/* Operand 1 may be a single lane, used for every lane. */
cmpbep_node *cmpbep_fold_smax(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_smin(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_umax(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_umin(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_ssatadd(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_ssatsub(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_usatadd(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_usatsub(cmpbep_shader *shader, cmpbep_node *node);

/* ---- Compares ------------------------------------------------------------------ */

cmpbep_node *cmpbep_fold_bcmp(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_bcmp_all(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_bcmp_all_2h(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_bcmp_any(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_bcmp_any_2h(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_fcmp(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_fcmp_all(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_fcmp_all_2h(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_fcmp_any(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_fcmp_any_2h(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_icmp(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_icmp_all(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_icmp_all_2h(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_icmp_any(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_icmp_any_2h(cmpbep_shader *shader, cmpbep_node *node);

/* ---- Width and bit-field conversions (source width from operand 0) ------------ */

cmpbep_node *cmpbep_fold_btrunc(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_itrunc(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_itrunc_keephi(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_itrunc_ssat(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_itrunc_usat(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_bext(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_iext_lshift(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_iext_replicate(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_sext(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_zext(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_btoi(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_itob(cmpbep_shader *shader, cmpbep_node *node);

/* ---- Logic, shifts and bit counts -------------------------------------------- */

cmpbep_node *cmpbep_fold_and(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_andn(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_nand(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_nor(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_or(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_orn(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_xnor(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_xor(cmpbep_shader *shader, cmpbep_node *node);
/* Shift amounts are taken modulo the lane width, lane by lane. */
cmpbep_node *cmpbep_fold_ashr(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_lshr(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_shl(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_cls(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_clz(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_popcnt(cmpbep_shader *shader, cmpbep_node *node);

/* ---- Special functions (the GPU's table-function unit and sequences) --------- */

/* FRCP and RSQ follow the shader's GPU: its single fast-reciprocal
 * instruction where it has one, its multi-step sequence elsewhere. */
cmpbep_node *cmpbep_fold_frcp(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_rsq(cmpbep_shader *shader, cmpbep_node *node);
/* The reciprocal of operand 0 clamped to plus or minus |operand 1|. */
cmpbep_node *cmpbep_fold_frcp_c(cmpbep_shader *shader, cmpbep_node *node);
/* e^x and 10^x of binary32 lanes through the exponential step; other
 * widths come back unchanged. */
cmpbep_node *cmpbep_fold_exp(cmpbep_shader *shader, cmpbep_node *node);
cmpbep_node *cmpbep_fold_exp10(cmpbep_shader *shader, cmpbep_node *node);
/* Lanes of 0 (16-bit for binary16, else 32-bit). */
cmpbep_node *cmpbep_fold_tex_delta(cmpbep_shader *shader, cmpbep_node *node);

#endif
