//===-- Kestrin result clamps, table forms and the remaining mode fields ----===//
//
// Fields of the float, table and branch rows that the expansions and the
// selector set modifiers on: every such modifier reaches the word, so the
// encoded sequence computes what its lists say. Block of this file: field
// descriptors 80 to 94. The bits each row
// gives its fields (FieldBits) are set where the row is defined.
//
// A source's half pick, "neg" or "abs" that a float row has no field for
// is done by an instruction of its own (F16_TO_F32, FNEG_f32, FABS_f32)
// when the sequence is built: the three- and four-source rows have too few
// free bits for all of them.
//
//===----------------------------------------------------------------------===//

defvar KMod_abs = 6;
defvar KMod_any = 16;
defvar KMod_base2 = 62;
defvar KMod_clamp_0_1 = 69;
defvar KMod_clamp_0_inf = 70;
defvar KMod_clamp_m1_1 = 71;
defvar KMod_high = 98;
defvar KMod_inf = 101;
defvar KMod_inf0 = 102;
defvar KMod_left = 110;
defvar KMod_low = 112;
defvar KMod_n = 116;
defvar KMod_natural = 119;
defvar KMod_pow = 134;
defvar KMod_powr = 136;
defvar KMod_red = 139;
defvar KMod_round_odd = 146;
defvar KMod_round_zero = 148;
defvar KMod_sat = 152;
defvar KMod_small = 158;

// ---- Descriptors ------------------------------------------------------------
// Each defaults to its first value (none).
def KF_Clamp        : KestrinFieldDesc<80, 0, 2, 0>;  // none, "clamp_0_1", "clamp_0_inf", "clamp_m1_1"
def KF_ZeroProduct  : KestrinFieldDesc<81, 0, 1, 0>;  // "n": a zero factor gives a zero product
def KF_Saturate     : KestrinFieldDesc<82, 0, 1, 0>;  // "sat"
def KF_FlogFunction : KestrinFieldDesc<83, 0, 2, 0>;  // none, "red", "base2", "natural"
def KF_FlogPart     : KestrinFieldDesc<84, 0, 2, 0>;  // none, "high", "low"
def KF_FexpForm     : KestrinFieldDesc<85, 0, 2, 0>;  // none, "low", "small"
def KF_PowMode      : KestrinFieldDesc<86, 0, 2, 0>;  // none, "pow", "powr"
def KF_BranchAny    : KestrinFieldDesc<87, 0, 1, 0>;  // "any": taken when any lane's word is not zero
def KF_SourceAbs    : KestrinFieldDesc<88, 0, 1, 0>;  // a source's "abs"
def KF_ScaleLeft    : KestrinFieldDesc<89, 0, 1, 0>;  // "left"
def KF_LdexpInf     : KestrinFieldDesc<91, 0, 2, 0>;  // none, "inf", "inf0"
def KF_RoundZero    : KestrinFieldDesc<90, 0, 1, 0>;  // "round_zero" (a row with no other mode)
def KF_SourceNeg    : KestrinFieldDesc<92, 0, 1, 0>;  // a source's "neg"
def KF_SincosScale  : KestrinFieldDesc<93, 0, 1, 0>;  // "scale"
def KF_TableOffset  : KestrinFieldDesc<94, 0, 1, 0>;  // "offset"
def KF_ThirdHigh    : KestrinFieldDesc<96, 0, 1, 0>;  // "h3": s0 of a half assist step is a third component
def KF_ThirdLow     : KestrinFieldDesc<97, 0, 1, 0>;  // "l3": s1 of a half assist step is a third component
def KF_HalfSwizzle  : KestrinFieldDesc<98, 0, 2, 0>;  // none, "h00", "h11", "h10"
def KF_ByteSwizzle  : KestrinFieldDesc<104, 0, 2, 0>; // none, "b1111", "b2222", "b3333"

// Values of a descriptor: modifier v[0] encodes as v[1].
multiclass KestrinValues<KestrinFieldDesc desc, list<list<int>> values> {
  foreach v = values in
    def : KestrinFieldValue<desc, v[0], v[1]>;
}
defm : KestrinValues<KF_Clamp, [[0, 0], [KMod_clamp_0_1, 1], [KMod_clamp_0_inf, 2], [KMod_clamp_m1_1, 3]]>;
defm : KestrinValues<KF_ZeroProduct, [[0, 0], [KMod_n, 1]]>;
defm : KestrinValues<KF_Saturate, [[0, 0], [KMod_sat, 1]]>;
defm : KestrinValues<KF_FlogFunction, [[0, 0], [KMod_red, 1], [KMod_base2, 2], [KMod_natural, 3]]>;
defm : KestrinValues<KF_FlogPart, [[0, 0], [KMod_high, 1], [KMod_low, 2]]>;
defm : KestrinValues<KF_FexpForm, [[0, 0], [KMod_low, 1], [KMod_small, 2]]>;
defm : KestrinValues<KF_PowMode, [[0, 0], [KMod_pow, 1], [KMod_powr, 2]]>;
defm : KestrinValues<KF_BranchAny, [[0, 0], [KMod_any, 1]]>;
defm : KestrinValues<KF_SourceAbs, [[0, 0], [KMod_abs, 1]]>;
defm : KestrinValues<KF_ScaleLeft, [[0, 0], [KMod_left, 1]]>;
defm : KestrinValues<KF_RoundZero, [[0, 0], [KMod_round_zero, 1]]>;
defm : KestrinValues<KF_SourceNeg, [[0, 0], [KMod_neg, 1]]>;
defm : KestrinValues<KF_SincosScale, [[0, 0], [153, 1]]>;
defm : KestrinValues<KF_TableOffset, [[0, 0], [125, 1]]>;
defm : KestrinValues<KF_LdexpInf, [[0, 0], [KMod_inf, 1], [KMod_inf0, 2]]>;
// Rounding to odd, the last mode of the rounding field.
def : KestrinFieldValue<KF_Rounding, KMod_round_odd, 5>;

// ---- Placements -------------------------------------------------------------
// Field `desc` of slot `slot` at order `order`, bit `dest`, intermediate
// bit `ib`, with every listed modifier placed in it.
multiclass KestrinModField<Instruction inst, int slot, int order, KestrinFieldDesc desc, int dest, int ib,
                           list<int> mods> {
  def : KestrinFieldPlacement<inst, slot, order, desc, dest, ib>;
  foreach m = mods in
    def : KestrinModifierPlacement<inst, slot, m, desc, order, ib>;
}
defvar KestrinClampMods = [KMod_clamp_0_1, KMod_clamp_0_inf, KMod_clamp_m1_1];

// Sums and products: the clamp above the rounding mode (bit 6), at 9.
foreach inst = [FMA_FADD_f32, ADD_FADD_f32, FMA_FMUL_f32, ADD_FADD_f64] in
  defm : KestrinModField<inst, 15, 1, KF_Clamp, 9, 3, KestrinClampMods>;
foreach inst = [FMA_FADD_f32, ADD_FADD_f32, ADD_FADD_f64] in
  def : KestrinModifierPlacement<inst, 15, KMod_round_odd, KF_Rounding, 0>;
defm : KestrinRoundingField<ADD_FADD_f64, 6>;
// The f64 sums and products round to odd as well (the correctly rounded
// double division's fix-up).
def : KestrinModifierPlacement<FMA_FADD_f64, 15, KMod_round_odd, KF_Rounding, 0>;
defm : KestrinModField<FMA_FMA_f32, 15, 1, KF_Clamp, 20, 3, KestrinClampMods>;

// The scaled sum: clamp at 9, zero-product form at 11.
foreach inst = [ADD_FADD_RSCALE_f32, ADD_FADD_RSCALE_f64] in {
  defm : KestrinModField<inst, 15, 0, KF_Clamp, 9, 0, KestrinClampMods>;
  defm : KestrinModField<inst, 15, 1, KF_ZeroProduct, 11, 2, [KMod_n]>;
}
// The scaled product: "left" at 9, clamp at 10.
defm : KestrinModField<FMA_FMUL_RSCALE_f32, 15, 0, KF_ScaleLeft, 9, 0, [KMod_left]>;
defm : KestrinModField<FMA_FMUL_RSCALE_f32, 15, 1, KF_Clamp, 10, 1, KestrinClampMods>;
defm : KestrinModField<FMA_FMUL_RSCALE_v2f16, 15, 0, KF_ScaleLeft, 9, 0, [KMod_left]>;

// The scaled fused multiply-add: rounding toward zero at 12, its second
// and third sources' "neg" at 13 and 14, clamp at 20, zero-product form at
// 22.
foreach inst = [FMA_FMA_RSCALE_f32, FMA_FMA_RSCALE_f64] in {
  defm : KestrinModField<inst, 15, 0, KF_Clamp, 20, 0, KestrinClampMods>;
  defm : KestrinModField<inst, 15, 1, KF_ZeroProduct, 22, 2, [KMod_n]>;
  defm : KestrinModField<inst, 15, 2, KF_RoundZero, 12, 3, [KMod_round_zero]>;
  defm : KestrinModField<inst, 10, 0, KF_SourceNeg, 13, 0, [KMod_neg]>;
  defm : KestrinModField<inst, 11, 0, KF_SourceNeg, 14, 0, [KMod_neg]>;
}
// Sources' signs of the FMA unit's sum and product (neg 20 and 21, abs 22
// and 11), of the ADD unit's sum (its second source's neg, 11) and of the
// fused multiply-add (its third source's neg, 22).
foreach inst = [FMA_FADD_f32, FMA_FMUL_f32] in {
  defm : KestrinModField<inst, 9, 0, KF_SourceNeg, 20, 0, [KMod_neg]>;
  defm : KestrinModField<inst, 10, 0, KF_SourceNeg, 21, 0, [KMod_neg]>;
  defm : KestrinModField<inst, 9, 1, KF_SourceAbs, 22, 1, [KMod_abs]>;
  defm : KestrinModField<inst, 10, 1, KF_SourceAbs, 11, 1, [KMod_abs]>;
}
foreach inst = [ADD_FADD_f32, ADD_FADD_f64] in
  defm : KestrinModField<inst, 10, 0, KF_SourceNeg, 11, 0, [KMod_neg]>;
foreach inst = [FMA_FMA_f32, FMA_FMA_f64] in
  defm : KestrinModField<inst, 11, 0, KF_SourceNeg, 22, 0, [KMod_neg]>;

// A float rounded to an integral value rounds in its mode (bit 3): a
// truncation or a floor would round to nearest without it.
foreach inst = [FMA_FROUND_f32, ADD_FROUND_f32] in
  defm : KestrinRoundingField<inst, 3>;
// Exponents scale in the rounding mode (bit 6); the arctangent's scaling
// steps name their infinity forms ("inf", "inf0") at bit 9.
foreach inst = [FMA_LDEXP_f32, ADD_LDEXP_f32] in {
  defm : KestrinRoundingField<inst, 6>;
  defm : KestrinModField<inst, 15, 1, KF_LdexpInf, 9, 3, [KMod_inf, KMod_inf0]>;
}

// Table steps: the logarithm table's function (bits 3-4) and part (5-6)
// and its source's "abs" (7); the exponential table's form (3-4).
defm : KestrinModField<ADD_FLOG_TABLE_f32, 15, 0, KF_FlogFunction, 3, 0, [KMod_red, KMod_base2, KMod_natural]>;
defm : KestrinModField<ADD_FLOG_TABLE_f32, 15, 1, KF_FlogPart, 5, 2, [KMod_high, KMod_low]>;
defm : KestrinModField<ADD_FLOG_TABLE_f32, 9, 0, KF_SourceAbs, 7, 0, [KMod_abs]>;
defm : KestrinModField<ADD_FEXP_TABLE_u4, 15, 0, KF_FexpForm, 3, 0, [KMod_low, KMod_small]>;
// The sine and cosine steps: the offset's "scale" and the tables'
// "offset" (bit 3).
defm : KestrinModField<ADD_FSINCOS_OFFSET_u6, 15, 0, KF_SincosScale, 3, 0, [153]>;
foreach inst = [ADD_FSIN_TABLE_u6, ADD_FCOS_TABLE_u6] in
  defm : KestrinModField<inst, 15, 0, KF_TableOffset, 3, 0, [125]>;
// The power's special-case step: which function (bits 6-7).
defm : KestrinModField<ADD_FPOW_SC_DET_f32, 15, 0, KF_PowMode, 6, 0, [KMod_pow, KMod_powr]>;

// A saturating signed sum (bit 6).
foreach inst = [FMA_IADD_s32, ADD_IADD_s32] in
  defm : KestrinModField<inst, 15, 0, KF_Saturate, 6, 0, [KMod_sat]>;
// The half of a 16-bit to float conversion's source (bit 3).
foreach inst = [FMA_U16_TO_F32, ADD_U16_TO_F32, FMA_F16_TO_F32, ADD_F16_TO_F32, ADD_FRSQ_f16] in
  defm : KestrinModField<inst, 9, 0, KF_SourceLane, 3, 0, [KMod_h0, KMod_h1]>;
// A compare's sources' "abs" (bits 10 and 11) and the mantissa split's (5).
foreach inst = [FMA_FCMP_f32, ADD_FCMP_f32] in {
  defm : KestrinModField<inst, 9, 0, KF_SourceAbs, 10, 0, [KMod_abs]>;
  defm : KestrinModField<inst, 10, 0, KF_SourceAbs, 11, 0, [KMod_abs]>;
}
foreach inst = [FMA_FREXPM_f32, ADD_FREXPM_f32, FMA_FREXPM_f64] in
  defm : KestrinModField<inst, 9, 0, KF_SourceAbs, 5, 0, [KMod_abs]>;
// A branch on a word taken when any lane's word is not zero (bit 6).
defm : KestrinModField<ADD_BRANCHC_i32, 15, 0, KF_BranchAny, 6, 0, [KMod_any]>;

// The half lengths' steps: the assist steps' third-component marks (bits
// 9 and 10), the lane picks of the half sums, products and swizzle, the
// scaled fused step's zero-product form (22) and the half scaling's
// infinity form (9).
defm : KestrinValues<KF_ThirdHigh, [[0, 0], [97, 1]]>;
defm : KestrinValues<KF_ThirdLow, [[0, 0], [108, 1]]>;
defm : KestrinValues<KF_HalfSwizzle, [[0, 0], [92, 1], [96, 2], [95, 3]]>;
foreach inst = [FMA_VN_ASST1_f16, ADD_VN_ASST_SCALE_v2f16, ADD_VN_ASST_EXP_f16, ADD_VN_ASST_SCALE_SUM_f16,
                FMA_and_ADD_VN_ASST_SCAL_f16, FMA_and_ADD_VN_ASST_v4f16, FMA_and_ADD_VN_ASST_V3,
                FMA_and_ADD_VN_ASST_V4] in {
  defm : KestrinModField<inst, 9, 0, KF_ThirdHigh, 9, 0, [97]>;
  defm : KestrinModField<inst, 10, 0, KF_ThirdLow, 10, 0, [108]>;
}
foreach inst = [FMA_FADD_v2f16, ADD_FADD_v2f16, FMA_FMUL_v2f16] in {
  defm : KestrinModField<inst, 9, 0, KF_HalfSwizzle, 6, 0, [92, 96, 95]>;
  defm : KestrinModField<inst, 10, 0, KF_HalfSwizzle, 8, 0, [92, 96, 95]>;
}
defm : KestrinModField<FMA_SWZ_v2i16, 9, 0, KF_HalfSwizzle, 3, 0, [92, 96, 95]>;
defm : KestrinValues<KF_ByteSwizzle, [[0, 0], [40, 1], [47, 2], [57, 3]]>;
defm : KestrinModField<FMA_SWZ_v4i8, 9, 0, KF_ByteSwizzle, 3, 0, [40, 47, 57]>;
defm : KestrinModField<FMA_FMA_RSCALE_v2f16, 15, 0, KF_ZeroProduct, 22, 0, [KMod_n]>;
defm : KestrinModField<FMA_LDEXP_v2f16, 15, 0, KF_LdexpInf, 9, 0, [KMod_inf, KMod_inf0]>;

// The double-precision mantissa and exponent steps: the forms and the
// exponent's "neg" where the single-precision rows have them.
foreach inst = [FMA_FREXPE_f64, FMA_FREXPM_f64] in {
  def : KestrinFieldPlacement<inst, 15, 0, KF_FrexpForm, 3>;
  foreach m = [161, 111] in
    def : KestrinModifierPlacement<inst, 15, m, KF_FrexpForm, 0>;
}
def : KestrinFieldPlacement<FMA_FREXPE_f64, 15, 1, KF_FrexpNeg, 5, 2>;
def : KestrinModifierPlacement<FMA_FREXPE_f64, 15, 121, KF_FrexpNeg, 1, 2>;

// The half sums, minima, maxima and compares: each source's "abs" lies in
// the high half of the field word (bits 36 and 37) with whether the two
// source ports are equal (bit 38, the low bit of their order); one
// derived field in bits 10-11 carries them into the word. Its value 3
// stands for "abs" on both sources only when the ports differ: with equal
// ports (the same operand twice) the hardware reads the two sources as
// one, so that combination has no encoding and a source must first be
// copied through FABS_v2f16.
def KF_SourceOrder  : KestrinFieldDesc<99, 3, 1, 0, 0, 1>;
def KF_HalfAbsPair  : KestrinFieldDesc<100, 1, 2>;
def : KestrinCondition<214, 0x30, 0x00>; // neither source
def : KestrinCondition<215, 0x30, 0x10>; // s0 only
def : KestrinCondition<216, 0x30, 0x20>; // s1 only
def : KestrinCondition<217, 0x70, 0x30>; // both, the ports not equal
foreach v = [[214, 0], [215, 1], [216, 2], [217, 3]] in
  def : KestrinFieldValue<KF_HalfAbsPair, v[0], v[1]>;
// `src_order`: the order of the abs fields in the sources' lists (after a
// lane pick); `own_order`: the first free order of the instruction's list.
multiclass KestrinHalfAbsFields<Instruction inst, int src_order, int own_order> {
  defm : KestrinModField<inst, 9, src_order, KF_SourceAbs, 36, !mul(src_order, 2), [KMod_abs]>;
  defm : KestrinModField<inst, 10, src_order, KF_SourceAbs, 37, !mul(src_order, 2), [KMod_abs]>;
  def : KestrinFieldPlacement<inst, 15, own_order, KF_SourceOrder, 38, 8>;
  def : KestrinFieldPlacement<inst, 15, !add(own_order, 1), KF_HalfAbsPair, 10, 10>;
}
foreach inst = [FMA_FADD_v2f16, ADD_FADD_v2f16] in
  defm : KestrinHalfAbsFields<inst, 1, 0>;
foreach inst = [FMA_FMIN_v2f16, ADD_FMIN_v2f16, FMA_FMAX_v2f16, ADD_FMAX_v2f16] in
  defm : KestrinHalfAbsFields<inst, 0, 0>;
foreach inst = [FMA_FCMP_v2f16, ADD_FCMP_v2f16] in
  defm : KestrinHalfAbsFields<inst, 0, 2>;
