//===-- Kestrin selection patterns of the GPU intrinsics -------------------===//
//
// The GPU intrinsics the lowering leaves to the matcher reach selection as
// the target nodes of their rows (isel/zuno_backend_gpu_intrinsic_nodes.h).
// kestrinSelectorCoversGpuIntrinsic (isel/src/zuno_backend_lower_intrinsics.cpp)
// keeps the list of the kinds and types matched here.
//
//===----------------------------------------------------------------------===//

def KestrinGpuAbs  : SDNode<"KestrinISD::GPU_INTRINSIC_abs", SDTIntUnaryOp>;
def KestrinGpuFmin : SDNode<"KestrinISD::GPU_INTRINSIC_fmin", SDTFPBinOp>;
def KestrinGpuFmax : SDNode<"KestrinISD::GPU_INTRINSIC_fmax", SDTFPBinOp>;
def KestrinGpuFrexpm : SDNode<"KestrinISD::GPU_INTRINSIC_frexpm", SDTFPUnaryOp>;
def KestrinGpuFrexpe : SDNode<"KestrinISD::GPU_INTRINSIC_frexpe", SDTypeProfile<1, 1, [SDTCisVT<0, i32>, SDTCisFP<1>]>>;
def KestrinGpuLdexp : SDNode<"KestrinISD::GPU_INTRINSIC_ldexp",
                             SDTypeProfile<1, 2, [SDTCisFP<0>, SDTCisSameAs<0, 1>, SDTCisVT<2, i32>]>>;
def KestrinFClamp : SDNode<"KestrinISD::FCLAMP",
                           SDTypeProfile<1, 3, [SDTCisFP<0>, SDTCisSameAs<0, 1>, SDTCisSameAs<0, 2>,
                                                SDTCisSameAs<0, 3>]>>;

// The magnitude as an unsigned value (the most negative value is its own
// magnitude); a narrow value is widened by its sign first.
def : KestrinUnary<KestrinGpuAbs, i32, i32, FMA_IABS_s32>;
def : Pat<(i16 (KestrinGpuAbs i16:$a)),
          (FMA_IABS_s32 (FMA_S16_TO_S32 $a, (i64 0), (i64 0)), (i64 0), (i64 0))>;
def : Pat<(i8 (KestrinGpuAbs i8:$a)),
          (FMA_IABS_s32 (FMA_S8_TO_S32 $a, (i64 0), (i64 0)), (i64 0), (i64 0))>;
def : KestrinUnary<KestrinGpuAbs, i64, i64, PSEUDO_ABS_s64>;

// The larger and the smaller of two words in one compare-and-select of
// the FMA unit (GPUs with its every comparison; the lowering compares and
// selects elsewhere, and builds a clamp of these two).
defvar KestrinListGe = 0x5810;
defvar KestrinListLe = 0x6D10;
class KestrinIntMinMax<string name, Instruction inst, int codes>
    : Pat<(i32 (SDNode<"KestrinISD::GPU_INTRINSIC_" # name, SDTIntBinOp> i32:$a, i32:$b)),
          (inst $a, (i64 0), $b, (i64 0), $a, (i64 0), $b, (i64 0), (i64 codes))>;
def : KestrinIntMinMax<"maxs", FMA_CSEL_s32, KestrinListGe>;
def : KestrinIntMinMax<"mins", FMA_CSEL_s32, KestrinListLe>;
def : KestrinIntMinMax<"maxu", FMA_CSEL_u32, KestrinListGe>;
def : KestrinIntMinMax<"minu", FMA_CSEL_u32, KestrinListLe>;

// The smaller and the larger number, a NaN giving the other operand.
def : KestrinBinary<KestrinGpuFmin, f32, FMA_FMIN_f32>;
def : KestrinBinary<KestrinGpuFmax, f32, FMA_FMAX_f32>;
let Predicates = [KestrinHasFp64] in {
def : KestrinBinary<KestrinGpuFmin, f64, FMA_FMIN_f64>;
def : KestrinBinary<KestrinGpuFmax, f64, FMA_FMAX_f64>;
}

// A value kept between two bounds: the larger of it and the low bound,
// then the smaller of that and the high bound.
def : Pat<(f32 (KestrinFClamp f32:$x, f32:$lo, f32:$hi)),
          (FMA_FMIN_f32 (FMA_FMAX_f32 $x, (i64 0), $lo, (i64 0), (i64 0)), (i64 0), $hi, (i64 0), (i64 0))>;

// A result clamp no instruction took: x + -0.0 (x itself, -0.0 too) with
// the clamp in the sum's list ([code] is code << 8 | 1 << 4).
def KestrinOutClamp0Inf : SDNode<"KestrinISD::OUT_CLAMP_0_INF", SDTKestrinModifier>;
def KestrinOutClampM11  : SDNode<"KestrinISD::OUT_CLAMP_M1_1", SDTKestrinModifier>;
def KestrinOutClamp01   : SDNode<"KestrinISD::OUT_CLAMP_0_1", SDTKestrinModifier>;
class KestrinClampAlone<SDNode node, int mod>
    : Pat<(f32 (node f32:$x)),
          (FMA_FADD_f32 $x, (i64 0), (i32 0x80000000), (i64 0), (i64 !or(!shl(mod, 8), 16)))>;
def : KestrinClampAlone<KestrinOutClamp01, KMod_clamp_0_1>;
def : KestrinClampAlone<KestrinOutClamp0Inf, KMod_clamp_0_inf>;
def : KestrinClampAlone<KestrinOutClampM11, KMod_clamp_m1_1>;

// The mantissa of frexp (in [0.5, 1) with the value's sign) and its
// exponent, and a value
// scaled by a power of two.
def : KestrinUnary<KestrinGpuFrexpm, f32, f32, FMA_FREXPM_f32>;
def : KestrinUnary<KestrinGpuFrexpe, i32, f32, FMA_FREXPE_f32>;
def : Pat<(f32 (KestrinGpuLdexp f32:$a, i32:$b)), (ADD_LDEXP_f32 $a, (i64 0), $b, (i64 0), (i64 0))>;

// Saturating 64-bit sums and differences: the inserter's sequences.
foreach op = [["add_sats", "PSEUDO_IADD_SAT_s64"], ["add_satu", "PSEUDO_IADD_SAT_u64"],
              ["sub_sats", "PSEUDO_ISUB_SAT_s64"], ["sub_satu", "PSEUDO_ISUB_SAT_u64"]] in {
  defvar node = SDNode<"KestrinISD::GPU_INTRINSIC_" # op[0], SDTIntBinOp>;
  def : Pat<(i64 (node i64:$a, i64:$b)), (!cast<Instruction>(op[1]) $a, $b)>;
}

// ---- Conversions rounding as their names say ---------------------------------
// Integers to single precision and single precision to unsigned integers
// on the conversion rows, the mode in the instruction's own list: te is
// the rows' default (to nearest, ties to even), tz, up and down their
// modes. The signed float-to-integer forms are rounded to an integral
// value first (the lowering) and converted exactly.
defvar KestrinListRoundUp = 0x9310;
defvar KestrinListRoundDown = 0x9010;
// A rounding suffix of the intrinsics' names and the list naming its mode.
class KestrinRoundingMode<string suffix, int modes> {
  string Suffix = suffix;
  int List = modes;
}
defvar KestrinRoundTe = KestrinRoundingMode<"te", 0>;
defvar KestrinRoundTz = KestrinRoundingMode<"tz", KestrinListRoundZero>;
defvar KestrinRoundUp = KestrinRoundingMode<"up", KestrinListRoundUp>;
defvar KestrinRoundDown = KestrinRoundingMode<"down", KestrinListRoundDown>;
foreach mode = [KestrinRoundTe, KestrinRoundTz, KestrinRoundUp, KestrinRoundDown] in {
  defvar s2f = SDNode<"KestrinISD::GPU_INTRINSIC_sitofp_" # mode.Suffix,
                      SDTypeProfile<1, 1, [SDTCisVT<0, f32>, SDTCisVT<1, i32>]>>;
  defvar u2f = SDNode<"KestrinISD::GPU_INTRINSIC_uitofp_" # mode.Suffix,
                      SDTypeProfile<1, 1, [SDTCisVT<0, f32>, SDTCisVT<1, i32>]>>;
  def : Pat<(f32 (s2f i32:$a)), (FMA_S32_TO_F32 $a, (i64 0), (i64 mode.List))>;
  def : Pat<(f32 (u2f i32:$a)), (FMA_U32_TO_F32 $a, (i64 0), (i64 mode.List))>;
}
foreach mode = [KestrinRoundTe, KestrinRoundUp, KestrinRoundDown] in {
  // Any float source, so that the matcher checks it: halves take the rows
  // below.
  defvar f2u = SDNode<"KestrinISD::GPU_INTRINSIC_fptoui_" # mode.Suffix,
                      SDTypeProfile<1, 1, [SDTCisVT<0, i32>, SDTCisFP<1>]>>;
  def : Pat<(i32 (f2u f32:$a)), (FMA_F32_TO_U32 $a, (i64 0), (i64 mode.List))>;
}
// Halves to words in every mode, on the half-to-integer rows (the
// lowering saturates and narrows 16-bit results).
foreach mode = [KestrinRoundTe, KestrinRoundTz, KestrinRoundUp, KestrinRoundDown] in {
  defvar h2s = SDNode<"KestrinISD::GPU_INTRINSIC_fptosi_" # mode.Suffix,
                      SDTypeProfile<1, 1, [SDTCisVT<0, i32>, SDTCisFP<1>]>>;
  defvar h2u = SDNode<"KestrinISD::GPU_INTRINSIC_fptoui_" # mode.Suffix,
                      SDTypeProfile<1, 1, [SDTCisVT<0, i32>, SDTCisFP<1>]>>;
  def : Pat<(i32 (h2s f16:$a)), (ADD_F16_TO_S32 $a, (i64 0), (i64 mode.List))>;
  def : Pat<(i32 (h2u f16:$a)), (FMA_F16_TO_U32 $a, (i64 0), (i64 mode.List))>;
}

// Fused multiply-adds rounded once in the named mode, on the FMA row's
// rounding field.
foreach mode = [KestrinRoundTe, KestrinRoundTz, KestrinRoundUp, KestrinRoundDown] in {
  defvar node = SDNode<"KestrinISD::GPU_INTRINSIC_fma_round_" # !if(!eq(mode.Suffix, "te"), "ne", mode.Suffix),
                       SDTFPTernaryOp>;
  def : Pat<(f32 (node f32:$a, f32:$b, f32:$c)),
            (FMA_FMA_f32 $a, (i64 0), $b, (i64 0), $c, (i64 0), (i64 mode.List))>;
  let Predicates = [KestrinHasFp64] in
  def : Pat<(f64 (node f64:$a, f64:$b, f64:$c)),
            (FMA_FMA_f64 $a, (i64 0), $b, (i64 0), $c, (i64 0), (i64 mode.List))>;
}

// Narrowings rounded toward +infinity, -infinity or zero, on the
// conversion rows' rounding fields: single precision to a half on the pair
// row (the value into both lanes, the low one the result), double to
// single on the double row. The lowering splits vectors and takes a double
// to a half in two steps.
foreach mode = [KestrinRoundTz, KestrinRoundUp, KestrinRoundDown] in {
  defvar node = SDNode<"KestrinISD::GPU_INTRINSIC_fptrunc_" # mode.Suffix,
                       SDTypeProfile<1, 1, [SDTCisFP<0>, SDTCisFP<1>]>>;
  def : Pat<(f16 (node f32:$a)), (FMA_V2F32_TO_V2F16 $a, (i64 0), $a, (i64 0), (i64 mode.List))>;
  let Predicates = [KestrinHasFp64] in
  def : Pat<(f32 (node f64:$a)), (FMA_F64_TO_F32 $a, (i64 0), (i64 mode.List))>;
}

// The binary16 reciprocal and reciprocal square root estimates: the half
// widened, the single-precision estimate on its significand scaled back by
// its exponent, narrowed with ties away from zero ("round_na").
defvar KestrinListRoundNa = 0x9110;
foreach op = [["recip", "PSEUDO_HALF_RECIP"], ["rsqrt", "PSEUDO_HALF_RSQRT"]] in {
  defvar node = SDNode<"KestrinISD::GPU_INTRINSIC_" # op[0], SDTFPUnaryOp>;
  defvar wide = (!cast<Instruction>(op[1]) (FMA_F16_TO_F32 $a, (i64 0), (i64 0)), (i64 0), (i64 0));
  def : Pat<(f16 (node f16:$a)), (FMA_V2F32_TO_V2F16 wide, (i64 0), wide, (i64 0), (i64 KestrinListRoundNa))>;
}

// A half widened to single precision straight from the half of the
// register it sits in: the conversion's source lane ("h1" the high half).
def KestrinInWidenH : SDNode<"KestrinISD::IN_WIDEN_H", SDTKestrinLane>;
def KestrinInWidenL : SDNode<"KestrinISD::IN_WIDEN_L", SDTKestrinLane>;
foreach vt = [i32, v2i16, v2f16] in {
  def : Pat<(f32 (KestrinInWidenH vt:$x)), (FMA_F16_TO_F32 $x, (i64 !or(!shl(KMod_h1, 8), 16)), (i64 0))>;
  def : Pat<(f32 (KestrinInWidenL vt:$x)), (FMA_F16_TO_F32 $x, (i64 0), (i64 0))>;
}
