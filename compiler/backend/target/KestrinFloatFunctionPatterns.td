//===-- Selection of the GPU's single-precision math intrinsics ------------===//
//
// Each intrinsic's target node (isel/zuno_backend_gpu_intrinsic_nodes.h)
// selects the pseudo the custom inserter expands into its sequence;
// kestrinSelectorCoversFloatFunction (isel/src/zuno_backend_expand_float.cpp)
// keeps the list of the nodes matched here.
//
//===----------------------------------------------------------------------===//

foreach op = [["acos", "ACOS"], ["acosh", "FACOSH"], ["asin", "ASIN"], ["asinh", "FASINH"], ["atan", "FATAN"],
              ["atanh", "FATANH"], ["cbrt", "FCBRT"], ["cosh", "FCOSH"], ["cospi", "FCOSPI"], ["exp", "FEXP"],
              ["exp10", "FEXP10"], ["exp2", "FEXP2"], ["expm1", "FEXPM1"], ["log", "FLOG"], ["log10", "FLOG10"],
              ["log1p", "FLOG1P"], ["log2", "FLOG2"], ["rsqrt", "FRSQRT_f32"], ["rsqrt_fast", "FRSQRT_FAST_f32"],
              ["sinh", "FSINH"], ["sinpi", "FSINPI"], ["sqrt", "FSQRT_f32"], ["sqrt_fast", "FSQRT_FAST_f32"],
              ["sqrt_round_ne", "FSQRT_RNE"], ["tanh", "FTANH"], ["recip", "FRECIP_f32"],
              ["recip_fast", "FRECIP_FAST_f32"], ["half_recip", "HALF_RECIP"], ["half_sqrt", "HALF_SQRT"],
              ["half_rsqrt", "HALF_RSQRT"], ["half_exp", "HALF_EXP"], ["half_exp2", "HALF_EXP2"],
              ["half_exp10", "HALF_EXP10"], ["half_log", "HALF_LOG"], ["half_log2", "HALF_LOG2"],
              ["half_log10", "HALF_LOG10"], ["exp_fast", "FEXP_FAST"], ["exp2_fast", "FEXP2_FAST"],
              ["log_fast", "FLOG_FAST"], ["log2_fast", "FLOG2_FAST"], ["sin_fast", "FSIN_FAST"],
              ["cos_fast", "FCOS_FAST"], ["sin_gles", "FSIN_GLES"], ["cos_gles", "FCOS_GLES"]] in {
  defvar node = SDNode<"KestrinISD::GPU_INTRINSIC_" # op[0], SDTFPUnaryOp>;
  def : Pat<(f32 (node f32:$a)), (!cast<Instruction>("PSEUDO_" # op[1]) $a, (i64 0), (i64 0))>;
}
foreach op = [["atan2", "ATAN2"], ["pow", "POW"], ["powr", "POWR"], ["divide_round_ne", "FDIV_ROUND_NE"],
              ["half_divide", "HALF_DIVIDE"], ["half_exp2_mul", "FEXP2_MUL_FAST"]] in {
  defvar node = SDNode<"KestrinISD::GPU_INTRINSIC_" # op[0], SDTFPBinOp>;
  def : Pat<(f32 (node f32:$a, f32:$b)), (!cast<Instruction>("PSEUDO_" # op[1]) $a, (i64 0), $b, (i64 0), (i64 0))>;
}

// Full-range sine and cosine: x and the four words of 1/pi aligned to x's
// exponent (the large arguments' reduction constants).
foreach op = [["sin_lookup", "FSIN"], ["cos_lookup", "FCOS"]] in {
  defvar node = SDNode<"KestrinISD::GPU_INTRINSIC_" # op[0], SDTypeProfile<1, 2, [SDTCisVT<0, f32>, SDTCisVT<1, f32>,
                                                                                 SDTCisVT<2, v4i32>]>>;
  def : Pat<(f32 (node f32:$a, v4i32:$k)), (!cast<Instruction>("PSEUDO_" # op[1]) $a, (i64 0), $k, (i64 0), (i64 0))>;
}

// The NaN-propagating maximum: the FMA unit's maximum with "nan_propagate"
// (the list [117] as its immediate); the minimum is lowered onto it.
def : Pat<(f32 (SDNode<"KestrinISD::GPU_INTRINSIC_fmax_nan", SDTFPBinOp> f32:$a, f32:$b)),
          (FMA_FMAX_f32 $a, (i64 0), $b, (i64 0), (i64 0x7510))>;

// Lengths and unit vectors of single- and half-precision vectors.
defvar KestrinLengthNode = SDNode<"KestrinISD::GPU_INTRINSIC_length", SDTypeProfile<1, 1, [SDTCisFP<0>, SDTCisVec<1>]>>;
defvar KestrinNormNode = SDNode<"KestrinISD::GPU_INTRINSIC_normalize", SDTypeProfile<1, 1, [SDTCisSameAs<0, 1>]>>;
foreach v = [["v2f32", "2F", "f32"], ["v3f32", "3F", "f32"], ["v4f32", "4F", "f32"],
             ["v2f16", "2H", "f16"], ["v3f16", "3H", "f16"], ["v4f16", "4H", "f16"]] in {
  defvar vt = !cast<ValueType>(v[0]);
  defvar et = !cast<ValueType>(v[2]);
  def : Pat<(et (KestrinLengthNode vt:$a)), (!cast<Instruction>("PSEUDO_LENGTH_" # v[1]) $a, (i64 0), (i64 0))>;
  def : Pat<(vt (KestrinNormNode vt:$a)), (!cast<Instruction>("PSEUDO_NORM_" # v[1]) $a, (i64 0), (i64 0))>;
}
// Three components widened to four: the half forms read the pair as three
// lanes; the single-precision ones take the first three words.
defvar KestrinLengthV3Node = SDNode<"KestrinISD::GPU_INTRINSIC_private_lengthV3",
                                    SDTypeProfile<1, 1, [SDTCisFP<0>, SDTCisVec<1>]>>;
defvar KestrinNormV3Node = SDNode<"KestrinISD::GPU_INTRINSIC_private_normalizeV3", SDTypeProfile<1, 1, [SDTCisSameAs<0, 1>]>>;
def : Pat<(f16 (KestrinLengthV3Node v4f16:$a)), (PSEUDO_LENGTH_3H $a, (i64 0), (i64 0))>;
def : Pat<(v4f16 (KestrinNormV3Node v4f16:$a)), (PSEUDO_NORM_3H $a, (i64 0), (i64 0))>;
defvar KestrinFirstThree = (REG_SEQUENCE GP96Regs, (i32 (EXTRACT_SUBREG $a, subreg_0)), subreg_0,
                            (i32 (EXTRACT_SUBREG $a, subreg_1)), subreg_1, (i32 (EXTRACT_SUBREG $a, subreg_2)), subreg_2);
def : Pat<(f32 (KestrinLengthV3Node v4f32:$a)), (PSEUDO_LENGTH_3F KestrinFirstThree, (i64 0), (i64 0))>;
def : Pat<(v4f32 (KestrinNormV3Node v4f32:$a)),
          (INSERT_SUBREG (v4f32 (IMPLICIT_DEF)), (PSEUDO_NORM_3F KestrinFirstThree, (i64 0), (i64 0)), subreg_0)>;

// The double reciprocal, square root and reciprocal square root, on a GPU
// with the double steps.
let Predicates = [KestrinHasFp64] in
foreach op = [["recip", "FRECIP_f64"], ["sqrt", "FSQRT_f64"], ["rsqrt", "FRSQRT_f64"]] in {
  defvar node = SDNode<"KestrinISD::GPU_INTRINSIC_" # op[0], SDTFPUnaryOp>;
  def : Pat<(f64 (node f64:$a)), (!cast<Instruction>("PSEUDO_" # op[1]) $a, (i64 0), (i64 0))>;
}
