//===-- Kestrin floating-point function steps and their pseudos ------------===//
//
// The table, approximation and scaled steps the floating-point function
// sequences are built from, the pseudo-instructions the custom inserter
// expands into those sequences, and the selection of the GPU's math
// intrinsics to the pseudos (single precision).
//
//===----------------------------------------------------------------------===//

// ---- Semantics classes of the steps --------------------------------------
// Mantissa-level estimates and table reads. "m" below is the mantissa the
// matching FREXPM form gives: [0.5, 1) by default, [0.25, 1) with "sqrt"
// (s0 = m * 4^k), [0.75, 1.5) with "log".
def KS_FRSQ_APPROX : KestrinSem<160>; // 1 / sqrt(m) of the "sqrt" form, rounded to nearest; +0 gives +inf, +inf +0, a negative NaN
def KS_FADD_RSCALE : KestrinSem<161>; // d = (s0 + s1) * 2^s2 in the rounding mode, then the clamps
def KS_FEXP_TABLE  : KestrinSem<162>; // 2^(j / 16) for the low four bits j of s0, rounded to nearest
// Logarithm table of the "log" mantissa m, read at m rounded to a multiple
// of 2^-7: "red" (or no code) the reciprocal r of that point; "base2" the
// pattern nearest -log2(r), "natural" the one nearest -ln(r); with "high"
// a value kept to 12 significant bits, with "low" the rest.
def KS_FLOG_TABLE  : KestrinSem<163>;
def KS_FLOGD       : KestrinSem<164>; // log2(m) / (m - 1) of the "log" mantissa (1/ln 2 at m = 1)
def KS_FEXP        : KestrinSem<165>; // 2^(s0 * 2^-24), s1 giving the NaN
def KS_FADD_LSCALE : KestrinSem<166>; // s0 + the "log" mantissa of s1
def KS_FPOW_SC_DET : KestrinSem<167>; // cmpbep_emu_pow_special_f32 ("pow" mode 0, "powr" mode 2)
def KS_FPOW_SC_APPLY : KestrinSem<168>; // cmpbep_emu_ulp_offset_f32(s0, s1)
def KS_FNEG        : KestrinSem<169>; // d = -s0
def KS_FSINCOS_OFFSET : KestrinSem<170>; // the residue of the angle-table point ("scale": times 2^24)
def KS_FSIN_TABLE  : KestrinSem<171>; // sine at a table point counted in pi/32 ("offset": pi/128)
def KS_FCOS_TABLE  : KestrinSem<172>; // cosine at the same points
def KS_FATAN_ASSIST : KestrinSem<173>; // the reduction word of (s0, s1): the binary16 t in the high half, the signed scale low
def KS_FATAN_TABLE : KestrinSem<174>; // atan of the reduction point of (s0, s1)
def KS_FRCBRT_APPROX : KestrinSem<175>; // about 2 / cbrt(f) for the significand f in [1, 2) of s0
def KS_FRCBRT_SCALE : KestrinSem<234>; // the factor that takes the estimate to cbrt(s0) without its exponent
def KS_FRCBRT_EXPONENT : KestrinSem<235>; // about -(e - 126) / 3 for the biased exponent e of s0 (0 for 0, inf, NaN)
def KS_FRSQ        : KestrinSem<176>; // d = 1 / sqrt(s0) rounded to nearest
def KS_BRANCH_LOWBITS : KestrinSem<177>; // never taken: the fix-up block always runs
// The binary16 steps: the reciprocal square root estimate of a half (the
// low one, "h1" the high one) into the low lane; the two-lane product
// scaled by 2^s2 ("left": zero times infinity gives the first source's
// lane); a half times a single-precision value.
def KS_FRSQ_F16 : KestrinSem<178>;         // cmpbep_emu_frsq_lut_f16 of the picked half, the high lane 0
def KS_FMUL_RSCALE_V2F16 : KestrinSem<179>; // each lane s0 * s1 * 2^s2 rounded once in the mode
def KS_FMUL_CSLICE : KestrinSem<180>;       // d = (the low half of s0 widened) * s1, rounded to single precision
// The vector-norm assist steps. The scale code of components (s0, s1, s3)
// (of the scale and exponent steps: s0, s1, s2) picks the power of two
// that keeps their squares and sums clear of overflow and underflow.
def KS_VN_SUMSQ : KestrinSem<181>;    // cmpbep_emu_sumsq_step_f32(s0, s1, s2, s3): s0 prescaled, squared, plus s2
def KS_VN_SCALE : KestrinSem<182>;    // cmpbep_emu_apply_scale_f32 of s0 by the code
def KS_VN_EXPONENT : KestrinSem<183>; // cmpbep_emu_scale_code_exp_f32 of the code
// The binary16 assist steps read their sources as lane pairs: s0 the
// components squared, s1 the other components of the scale code, s2 the
// running sums. A source marked as a vector's third component ("h3" on s0,
// "l3" on s1) has its high lane read as +0. Each step's lanes are
// cmpbep_emu_sumsq_step_v2f16's: out0 = s0.lo'^2 + s2.lo, out1 = s0.hi'^2
// + s2.hi under the code of (s0, s1).
def KS_VN_SUMSQ_V2F16 : KestrinSem<187>;   // out0 | out1 << 16
def KS_VN_SCALE_V2F16 : KestrinSem<188>;   // both lanes of s0 scaled by the code
def KS_VN_EXPONENT_F16 : KestrinSem<189>;  // the code's exponent (16 bits) | (out0 + out1) << 16
def KS_VN_SCALE_SUM_F16 : KestrinSem<193>; // s0.lo scaled by the code | (out0 + out1) << 16
// Lane steps of the half lengths: a lane pick; the fused product and sum
// scaled by 2^s3 and rounded once ("n": a zero factor gives a zero
// product); each lane times 2^(its lane of s1, a signed 16-bit count).
def KS_SWZ_V2I16 : KestrinSem<184>;         // the lanes "h00", "h11" or "h10" pick of s0
def KS_SWZ_V4I8 : KestrinSem<238>;          // byte 1, 2 or 3 of s0 ("b1111", "b2222", "b3333") in every byte
def KS_FMA_RSCALE_V2F16 : KestrinSem<185>;  // lane by lane (s0 * s1 + s2) * 2^s3
def KS_LDEXP_V2F16 : KestrinSem<186>;       // lane by lane s0 * 2^s1 ("inf": a count below -16384 gives 1.0 for an infinity, else 0)

// ---- Rows ----------------------------------------------------------------
def ADD_FRSQ_APPROX_f32 : AddRow<"FRSQ_APPROX_f32", (outs GPRegs:$dst), KestrinSrc1, 1, 0x41, KS_FRSQ_APPROX>;
let FieldBits = 0xe00 in
def ADD_FADD_RSCALE_f32 : AddRow<"FADD_RSCALE_f32", (outs GPRegs:$dst), KestrinSrc3, 3, 0x42, KS_FADD_RSCALE>;
let FieldBits = 0x18 in
def ADD_FEXP_TABLE_u4 : AddRow<"FEXP_TABLE_u4", (outs GPRegs:$dst), KestrinSrc1, 1, 0x43, KS_FEXP_TABLE>;
let FieldBits = 0xf8 in
def ADD_FLOG_TABLE_f32 : AddRow<"FLOG_TABLE_f32", (outs GPRegs:$dst), KestrinSrc1, 1, 0x44, KS_FLOG_TABLE>;
def ADD_FLOGD_f32 : AddRow<"FLOGD_f32", (outs GPRegs:$dst), KestrinSrc1, 1, 0x45, KS_FLOGD>;
def ADD_FEXP_f32 : AddRow<"FEXP_f32", (outs GPRegs:$dst), KestrinSrc2, 2, 0x46, KS_FEXP>;
let FieldBits = 0xc0 in
def ADD_FPOW_SC_DET_f32 : AddRow<"FPOW_SC_DET_f32", (outs GPRegs:$dst), KestrinSrc2, 2, 0x47, KS_FPOW_SC_DET>;
def ADD_FPOW_SC_APPLY : AddRow<"FPOW_SC_APPLY", (outs GPRegs:$dst), KestrinSrc2, 2, 0x48, KS_FPOW_SC_APPLY>;
let FieldBits = 0x8 in
def ADD_FSINCOS_OFFSET_u6 : AddRow<"FSINCOS_OFFSET_u6", (outs GPRegs:$dst), KestrinSrc1, 1, 0x49, KS_FSINCOS_OFFSET>;
let FieldBits = 0x8 in
def ADD_FSIN_TABLE_u6 : AddRow<"FSIN_TABLE_u6", (outs GPRegs:$dst), KestrinSrc1, 1, 0x4A, KS_FSIN_TABLE>;
let FieldBits = 0x8 in
def ADD_FCOS_TABLE_u6 : AddRow<"FCOS_TABLE_u6", (outs GPRegs:$dst), KestrinSrc1, 1, 0x4B, KS_FCOS_TABLE>;
def ADD_FATAN_ASSIST_f32 : AddRow<"FATAN_ASSIST_f32", (outs GPRegs:$dst), KestrinSrc2, 2, 0x4C, KS_FATAN_ASSIST>;
def ADD_FATAN_TABLE_f32 : AddRow<"FATAN_TABLE_f32", (outs GPRegs:$dst), KestrinSrc2, 2, 0x4D, KS_FATAN_TABLE>;
def ADD_FRCBRT_APPROX_A_f32 : AddRow<"FRCBRT_APPROX_A_f32", (outs GPRegs:$dst), KestrinSrc1, 1, 0x4E, KS_FRCBRT_APPROX>;
def ADD_FRCBRT_APPROX_B_f32 : AddRow<"FRCBRT_APPROX_B_f32", (outs GPRegs:$dst), KestrinSrc1, 1, 0x4F, KS_FRCBRT_SCALE>;
def ADD_FRCBRT_APPROX_C_f32 : AddRow<"FRCBRT_APPROX_C_f32", (outs GPRegs:$dst), KestrinSrc1, 1, 0x62, KS_FRCBRT_EXPONENT>;
def ADD_FRSQ_f32 : AddRow<"FRSQ_f32", (outs GPRegs:$dst), KestrinSrc1, 1, 0x63, KS_FRSQ>;
let isBranch = 1, isTerminator = 1 in
def ADD_BRANCH_LOWBITS_f32 : AddRow<"BRANCH_LOWBITS_f32", (outs),
                                    (ins ksrc:$s0, kmods:$m0, ktgt:$dst, kmods:$m1, kmods:$mods),
                                    2, 0x64, KS_BRANCH_LOWBITS>;
let FieldBits = 0x8 in
def ADD_FRSQ_f16 : AddRow<"FRSQ_f16", (outs GPRegs:$dst), KestrinSrc1, 1, 0x3D, KS_FRSQ_F16>;
let FieldBits = 0xe00 in
def FMA_FMUL_RSCALE_v2f16 : FmaRow<"FMUL_RSCALE_v2f16", (outs GPRegs:$dst), KestrinSrc3, 3, 0x1C4,
                                   KS_FMUL_RSCALE_V2F16>;
def FMA_FMUL_CSLICE : FmaRow<"FMUL_CSLICE", (outs GPRegs:$dst), KestrinSrc2, 2, 0x1C5, KS_FMUL_CSLICE>;
// A vector-norm assist step is a pair: the FMA part the scaled sum of
// squares into the low word, the ADD part the prescaled component (v2f32)
// or the prescale exponent (SCAL) into the high word.
def FMA_VN_ASST_SUM_f32 : FmaRow<"VN_ASST_SUM_f32", (outs GPRegs:$dst), KestrinSrc4, 4, 0x1C6, KS_VN_SUMSQ>;
def ADD_VN_ASST_SCALE_f32 : AddRow<"VN_ASST_SCALE_f32", (outs GPRegs:$dst), KestrinSrc3, 3, 0x3F, KS_VN_SCALE>;
def ADD_VN_ASST_EXP_f32 : AddRow<"VN_ASST_EXP_f32", (outs GPRegs:$dst), KestrinSrc3, 3, 0x2E, KS_VN_EXPONENT>;
let Width = 64 in {
def FMA_and_ADD_VN_ASST_v2f32 : KestrinPairPseudo<(outs GP64Regs:$dst), KestrinSrc4, 2>;
def FMA_and_ADD_VN_ASST_SCAL_f32 : KestrinPairPseudo<(outs GP64Regs:$dst), KestrinSrc4, 2>;
}
// The ADD part reads the components (s0, s1, s3) of the pair.
foreach p = [[FMA_and_ADD_VN_ASST_v2f32, ADD_VN_ASST_SCALE_f32], [FMA_and_ADD_VN_ASST_SCAL_f32, ADD_VN_ASST_EXP_f32]] in {
  def : KestrinExpansion<p[0], 0, FMA_VN_ASST_SUM_f32, [KMapSlot<1, 1>.V]>;
  def : KestrinExpansion<p[0], 1, p[1], [KMapSlot<1, 2>.V, 0, KMapSlot<3>.V, KMapSlot<4>.V, KMapSlot<6>.V, 0, 0, 0,
                                         KMapSlot<9>.V, KMapSlot<10>.V, KMapSlot<12>.V]>;
}
// The binary16 assist steps. The sum row is the FMA part of each pair and
// the three-source step on its own; the ADD parts give the high word: the
// prescaled components (v4f16), the exponent and the sum of both lanes
// (SCAL_f16, V4), or the prescaled third component and the sum (V3).
let FieldBits = 0x600 in
def FMA_VN_ASST1_f16 : FmaRow<"VN_ASST1_f16", (outs GPRegs:$dst), KestrinSrc3, 3, 0x1D5, KS_VN_SUMSQ_V2F16>;
let FieldBits = 0x600 in {
def ADD_VN_ASST_SCALE_v2f16 : AddRow<"VN_ASST_SCALE_v2f16", (outs GPRegs:$dst), KestrinSrc3, 3, 0x26, KS_VN_SCALE_V2F16>;
def ADD_VN_ASST_EXP_f16 : AddRow<"VN_ASST_EXP_f16", (outs GPRegs:$dst), KestrinSrc3, 3, 0x27, KS_VN_EXPONENT_F16>;
def ADD_VN_ASST_SCALE_SUM_f16 : AddRow<"VN_ASST_SCALE_SUM_f16", (outs GPRegs:$dst), KestrinSrc3, 3, 0x2F,
                                       KS_VN_SCALE_SUM_F16>;
}
let Width = 64 in {
def FMA_and_ADD_VN_ASST_SCAL_f16 : KestrinPairPseudo<(outs GP64Regs:$dst), KestrinSrc4, 2>;
def FMA_and_ADD_VN_ASST_v4f16 : KestrinPairPseudo<(outs GP64Regs:$dst), KestrinSrc3, 2>;
def FMA_and_ADD_VN_ASST_V3 : KestrinPairPseudo<(outs GP64Regs:$dst), KestrinSrc3, 2>;
def FMA_and_ADD_VN_ASST_V4 : KestrinPairPseudo<(outs GP64Regs:$dst), KestrinSrc3, 2>;
}
// Both parts read (s0, s1, s2) and their lists; the SCAL form's fourth
// source (the sequences pass the first again) is read by neither. V3 reads
// its s0 as a third component.
foreach p = [[FMA_and_ADD_VN_ASST_SCAL_f16, ADD_VN_ASST_EXP_f16], [FMA_and_ADD_VN_ASST_v4f16, ADD_VN_ASST_SCALE_v2f16],
             [FMA_and_ADD_VN_ASST_V4, ADD_VN_ASST_EXP_f16]] in {
  def : KestrinExpansion<p[0], 0, FMA_VN_ASST1_f16, [KMapSlot<1, 1>.V]>;
  def : KestrinExpansion<p[0], 1, p[1], [KMapSlot<1, 2>.V]>;
}
def : KestrinExpansion<FMA_and_ADD_VN_ASST_V3, 0, FMA_VN_ASST1_f16,
                       [KMapSlot<1, 1>.V, 0, 0, 0, 0, 0, 0, 0, KMapSlotMods<9, 97>.V]>;
def : KestrinExpansion<FMA_and_ADD_VN_ASST_V3, 1, ADD_VN_ASST_SCALE_SUM_f16,
                       [KMapSlot<1, 2>.V, 0, 0, 0, 0, 0, 0, 0, KMapSlotMods<9, 97>.V]>;
let FieldBits = 0x18 in {
def FMA_SWZ_v2i16 : FmaRow<"SWZ_v2i16", (outs GPRegs:$dst), KestrinSrc1, 1, 0x1D6, KS_SWZ_V2I16>;
def FMA_SWZ_v4i8 : FmaRow<"SWZ_v4i8", (outs GPRegs:$dst), KestrinSrc1, 1, 0x1D7, KS_SWZ_V4I8>;
}
let FieldBits = 0x400000 in
def FMA_FMA_RSCALE_v2f16 : FmaRow<"FMA_RSCALE_v2f16", (outs GPRegs:$dst), KestrinSrc4, 4, 0x1C7, KS_FMA_RSCALE_V2F16>;
let FieldBits = 0x600 in
def FMA_LDEXP_v2f16 : FmaRow<"LDEXP_v2f16", (outs GPRegs:$dst), KestrinSrc2, 2, 0x1D4, KS_LDEXP_V2F16>;
let FieldBits = 0x7c0 in
def FMA_LDEXP_f32 : FmaRow<"LDEXP_f32", (outs GPRegs:$dst), KestrinSrc2, 2, 0x1C0, KS_LDEXP>;
def FMA_FADD_LSCALE_f32 : FmaRow<"FADD_LSCALE_f32", (outs GPRegs:$dst), KestrinSrc2, 2, 0x1C1, KS_FADD_LSCALE>;
def FMA_FNEG_f32 : FmaRow<"FNEG_f32", (outs GPRegs:$dst), KestrinSrc1, 1, 0x1C2, KS_FNEG>;
def FMA_FMUL_SLICE_f32 : FmaRow<"FMUL_SLICE_f32", (outs GPRegs:$dst), KestrinSrc2, 2, 0x1C3, KS_FMUL>;

// The double-precision steps: the words of their single-precision forms in
// 64-bit clauses (as the f64 sums and products), with the same fields; the
// exponent steps give the exponent as a 64-bit integer.
let Predicate = KP_Fp64.Index, Width = 64 in {
let FieldBits = KestrinFrexpFormBits in {
def FMA_FREXPE_f64 : FmaRow<"FREXPE_f64", (outs GP64Regs:$dst), KestrinSrc1, 1, 0x06D, KS_FREXPE, 1>;
def FMA_FREXPM_f64 : FmaRow<"FREXPM_f64", (outs GP64Regs:$dst), KestrinSrc1, 1, 0x06E, KS_FREXPM, 1>;
}
let FieldBits = 0x707000 in
def FMA_FMA_RSCALE_f64 : FmaRow<"FMA_RSCALE_f64", (outs GP64Regs:$dst), KestrinSrc4, 4, 0x0C8, KS_FMA_RSCALE, 1>;
def FMA_FMUL_SLICE_f64 : FmaRow<"FMUL_SLICE_f64", (outs GP64Regs:$dst), KestrinSrc2, 2, 0x1C3, KS_FMUL_F64, 1>;
let FieldBits = 0xe00 in
def ADD_FADD_RSCALE_f64 : AddRow<"FADD_RSCALE_f64", (outs GP64Regs:$dst), KestrinSrc3, 3, 0x42, KS_FADD_RSCALE, 1>;
let FieldBits = !or(KestrinRounding2Bits, KestrinClamp2Bits, 0x800) in
def ADD_FADD_f64 : AddRow<"FADD_f64", (outs GP64Regs:$dst), KestrinSrc2, 2, 0x56, KS_FADD_F64, 1>;
let isBranch = 1, isTerminator = 1 in
def ADD_BRANCH_LOWBITS_f64 : AddRow<"BRANCH_LOWBITS_f64", (outs),
                                    (ins ksrc:$s0, kmods:$m0, ktgt:$dst, kmods:$m1, kmods:$mods),
                                    2, 0x64, KS_BRANCH_LOWBITS, 1>;
}

// ---- Pseudos -------------------------------------------------------------
// One operand (result; x, its list; the instruction list).
foreach name = ["FRECIP_f32", "FRECIP_FAST_f32", "HALF_RECIP", "FSQRT_f32", "FSQRT_FAST_f32", "FSQRT_RNE",
                "HALF_SQRT", "FRSQRT_f32", "FRSQRT_FAST_f32", "HALF_RSQRT", "FEXP", "FEXP2", "FEXP10",
                "FEXP_FAST", "FEXP2_FAST", "FEXP10_FAST", "FEXPM1", "HALF_EXP", "HALF_EXP2", "HALF_EXP10",
                "FLOG", "FLOG2", "FLOG10", "FLOG_FAST", "FLOG2_FAST", "FLOG10_FAST", "FLOG1P", "HALF_LOG",
                "HALF_LOG2", "HALF_LOG10", "FSINPI", "FCOSPI", "FSIN_FAST", "FCOS_FAST", "FSIN_GLES",
                "FCOS_GLES", "FATAN", "ASIN", "ACOS", "FSINH", "FCOSH", "FTANH", "FASINH", "FACOSH", "FATANH",
                "FCBRT", "FSQRT_f16", "FSQRT_v2f16"] in
  def PSEUDO_#name : KestrinInserterPseudo<(outs GPRegs:$dst), KestrinSrc1>;
// Two operands (result; x, list; y, list; the instruction list).
foreach name = ["FDIV_ROUND_NE", "HALF_DIVIDE", "FDIV_v2f16", "POW", "POWR", "FEXP2_MUL_FAST", "ATAN2"] in
  def PSEUDO_#name : KestrinInserterPseudo<(outs GPRegs:$dst), KestrinSrc2>;
// Lengths (a scalar) and unit vectors of 2, 3 and 4 single-precision
// components: (result; the vector, its list; the instruction list).
def PSEUDO_LENGTH_2F : KestrinInserterPseudo<(outs GPRegs:$dst), (ins GP64Regs:$s0, kmods:$m0, kmods:$mods)>;
def PSEUDO_LENGTH_3F : KestrinInserterPseudo<(outs GPRegs:$dst), (ins GP96Regs:$s0, kmods:$m0, kmods:$mods)>;
def PSEUDO_LENGTH_4F : KestrinInserterPseudo<(outs GPRegs:$dst), (ins GP128Regs:$s0, kmods:$m0, kmods:$mods)>;
def PSEUDO_NORM_2F : KestrinInserterPseudo<(outs GP64Regs:$dst), (ins GP64Regs:$s0, kmods:$m0, kmods:$mods)>;
def PSEUDO_NORM_3F : KestrinInserterPseudo<(outs GP96Regs:$dst), (ins GP96Regs:$s0, kmods:$m0, kmods:$mods)>;
def PSEUDO_NORM_4F : KestrinInserterPseudo<(outs GP128Regs:$dst), (ins GP128Regs:$s0, kmods:$m0, kmods:$mods)>;
// Lengths and unit vectors of 2, 3 and 4 half-precision components: two
// halves in one register, three or four in a pair (x.lo the first two).
def PSEUDO_LENGTH_2H : KestrinInserterPseudo<(outs GPRegs:$dst), (ins GPRegs:$s0, kmods:$m0, kmods:$mods)>;
def PSEUDO_LENGTH_3H : KestrinInserterPseudo<(outs GPRegs:$dst), (ins GP64Regs:$s0, kmods:$m0, kmods:$mods)>;
def PSEUDO_LENGTH_4H : KestrinInserterPseudo<(outs GPRegs:$dst), (ins GP64Regs:$s0, kmods:$m0, kmods:$mods)>;
def PSEUDO_NORM_2H : KestrinInserterPseudo<(outs GPRegs:$dst), (ins GPRegs:$s0, kmods:$m0, kmods:$mods)>;
def PSEUDO_NORM_3H : KestrinInserterPseudo<(outs GP64Regs:$dst), (ins GP64Regs:$s0, kmods:$m0, kmods:$mods)>;
def PSEUDO_NORM_4H : KestrinInserterPseudo<(outs GP64Regs:$dst), (ins GP64Regs:$s0, kmods:$m0, kmods:$mods)>;
// Full-range sine and cosine: (result; x, list; the four words of the
// reduction constants aligned to x's exponent, list; the instruction list).
foreach name = ["FSIN", "FCOS"] in
  def PSEUDO_#name : KestrinInserterPseudo<(outs GPRegs:$dst),
                                           (ins ksrc:$s0, kmods:$m0, GP128Regs:$s1, kmods:$m1, kmods:$mods)>;
// A half divided by a constant: numerator, the denominator's binary16
// pattern, list.
def PSEUDO_FDIV_IMM_f16 : KestrinInserterPseudo<(outs GPRegs:$dst), (ins ksrc:$s0, i32imm:$k, kmods:$mods)>;
// Double precision (result and operands in register pairs).
foreach name = ["FRECIP_f64", "FSQRT_f64", "FRSQRT_f64"] in
  def PSEUDO_#name : KestrinInserterPseudo<(outs GP64Regs:$dst), KestrinSrc1>;
def PSEUDO_FDIV_f64 : KestrinInserterPseudo<(outs GP64Regs:$dst), KestrinSrc2>;
