//===-- Kestrin selection patterns for half precision -----------------------===//
//
// A half sits in the low 16 bits of a register whose upper bits are
// undefined; two halves fill one register. The half-precision arithmetic
// works on both lanes: a lone half takes its low lane. kestrinSelectorCovers
// keeps the same list.
//
//===----------------------------------------------------------------------===//

foreach vt = [f16, v2f16] in {
  def : KestrinBinary<fadd, vt, FMA_FADD_v2f16>;
  def : KestrinBinary<fmul, vt, FMA_FMUL_v2f16>;
  def : KestrinBinary<fminnum, vt, FMA_FMIN_v2f16>;
  def : KestrinBinary<fmaxnum, vt, FMA_FMAX_v2f16>;
  def : Pat<(vt (fma vt:$a, vt:$b, vt:$c)), (FMA_FMA_v2f16 $a, (i64 0), $b, (i64 0), $c, (i64 0), (i64 0))>;
}

// Single precision narrowed to a half: the value into both lanes (the low
// one is the result), rounded to nearest even.
def : Pat<(f16 (fpround f32:$a)), (FMA_V2F32_TO_V2F16 $a, (i64 0), $a, (i64 0), (i64 0))>;
// Two singles narrowed to a pair: the first word into the low lane.
def : Pat<(v2f16 (fpround v2f32:$a)),
          (FMA_V2F32_TO_V2F16 (f32 (EXTRACT_SUBREG $a, subreg_0)), (i64 0), (f32 (EXTRACT_SUBREG $a, subreg_1)),
                              (i64 0), (i64 0))>;

// A half quotient: the half numerator times the single-precision
// reciprocal of the half denominator (one refinement step), narrowed once
// to a half in both lanes (the custom inserter's sequence). Two lanes are
// split into two such divisions by the legalizer.
def : Pat<(f16 (fdiv f16:$a, f16:$b)), (PSEUDO_FDIV_v2f16 $a, (i64 0), $b, (i64 0), (i64 0))>;

// By a constant (a half constant is the register of its bits by then),
// the reciprocal is worked out while compiling: one move, the product and
// the narrowing.
def KestrinHalfConstant : SDNode<"KestrinISD::PROPAGATE_REGISTER", SDTypeProfile<1, 1, [SDTCisVT<0, f16>]>>;
def KestrinHalfConstantBits : SDNodeXForm<imm, [{
  return CurDAG->getTargetConstant(N->getZExtValue() & 0xffff, SDLoc(N), MVT::i32);
}]>;
let AddedComplexity = 10 in
def : Pat<(f16 (fdiv f16:$a, (KestrinHalfConstant (i16 imm:$k)))),
          (PSEUDO_FDIV_IMM_f16 $a, (KestrinHalfConstantBits imm:$k), (i64 0))>;

// The half square root of one and two lanes (kestrinp_half_estimate): the
// half estimate of the reciprocal root and one scaled product.
def : Pat<(f16 (SDNode<"KestrinISD::GPU_INTRINSIC_sqrt", SDTFPUnaryOp> f16:$a)), (PSEUDO_FSQRT_f16 $a, (i64 0), (i64 0))>;
def : Pat<(v2f16 (SDNode<"KestrinISD::GPU_INTRINSIC_sqrt", SDTFPUnaryOp> v2f16:$a)),
          (PSEUDO_FSQRT_v2f16 $a, (i64 0), (i64 0))>;

// Integers to a half through single precision: every integer below 2^24
// converts exactly to single precision and every one at or above 65520
// rounds to infinity either way, so the one rounding to a half is the
// only one that matters (booleans converted to halves come this way).
foreach c = [[uint_to_fp, i8, FMA_U8_TO_F32], [sint_to_fp, i8, FMA_S8_TO_F32],
             [uint_to_fp, i16, FMA_U16_TO_F32], [sint_to_fp, i16, FMA_S16_TO_F32],
             [uint_to_fp, i32, FMA_U32_TO_F32], [sint_to_fp, i32, FMA_S32_TO_F32]] in {
  defvar node = !cast<SDPatternOperator>(c[0]);
  defvar src = !cast<ValueType>(c[1]);
  defvar inst = !cast<Instruction>(c[2]);
  def : Pat<(f16 (node src:$a)),
            (FMA_V2F32_TO_V2F16 (inst $a, (i64 0), (i64 0)), (i64 0), (inst $a, (i64 0), (i64 0)), (i64 0),
             (i64 0))>;
}

// Compares of halves: the low lanes' verdict (1 or 0) in the low lane. The
// float codes no one compare gives are built as for single precision.
class KestrinHalfFcmp<dag a, dag b, int codes> {
  dag d = (FMA_FCMP_v2f16 a, (i64 0), b, (i64 0), (i64 codes));
}
def : Pat<(i16 (setcc f16:$a, f16:$b, KestrinCondFloat:$c)),
          (FMA_FCMP_v2f16 $a, (i64 0), $b, (i64 0), (KestrinCondList $c))>;
def : Pat<(i16 (setcc f16:$a, f16:$b, KestrinCondFloatInverse:$c)),
          (FMA_XOR_i32 (FMA_FCMP_v2f16 $a, (i64 0), $b, (i64 0), (KestrinInverseCondList $c)), (i64 0), (i32 1),
                       (i64 0), (i64 0))>;
def : Pat<(i16 (setcc f16:$a, f16:$b, SETO)),
          (FMA_AND_i32 KestrinHalfFcmp<(f16 $a), (f16 $a), KestrinListEq>.d, (i64 0),
                       KestrinHalfFcmp<(f16 $b), (f16 $b), KestrinListEq>.d, (i64 0), (i64 0))>;
def : Pat<(i16 (setcc f16:$a, f16:$b, SETUO)),
          (FMA_OR_i32 KestrinHalfFcmp<(f16 $a), (f16 $a), KestrinListNe>.d, (i64 0),
                      KestrinHalfFcmp<(f16 $b), (f16 $b), KestrinListNe>.d, (i64 0), (i64 0))>;
def : Pat<(i16 (setcc f16:$a, f16:$b, SETONE)),
          (FMA_OR_i32 KestrinHalfFcmp<(f16 $a), (f16 $b), KestrinListLt>.d, (i64 0),
                      KestrinHalfFcmp<(f16 $a), (f16 $b), KestrinListGt>.d, (i64 0), (i64 0))>;
def : Pat<(i16 (setcc f16:$a, f16:$b, SETUEQ)),
          (FMA_XOR_i32 (FMA_OR_i32 KestrinHalfFcmp<(f16 $a), (f16 $b), KestrinListLt>.d, (i64 0),
                                   KestrinHalfFcmp<(f16 $a), (f16 $b), KestrinListGt>.d, (i64 0), (i64 0)), (i64 0),
                       (i32 1), (i64 0), (i64 0))>;

// A half chosen by a boolean of any width, as the integers of its register.
def : KestrinSelect<f16, FMA_CSEL_i32>;
def : KestrinSelectOn<i8, f16, FMA_CSEL_i32, (FMA_U8_TO_U32 $c, (i64 0), (i64 0))>;
def : KestrinSelectOn<i16, f16, FMA_CSEL_i32, (FMA_U16_TO_U32 $c, (i64 0), (i64 0))>;
def : KestrinSelectOn<i64, f16, FMA_CSEL_i32, (i32 (EXTRACT_SUBREG $c, subreg_0))>;
