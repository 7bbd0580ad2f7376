//===-- Kestrin selection patterns for vectors packed in one register ------===//
//
// The 8- and 16-bit lanes of one 32-bit register: the operations the GPU has
// no lane-wise instruction for, built lane by lane from the word
// instructions. kestrinSelectorCovers keeps the same list.
//
//===----------------------------------------------------------------------===//

// ---- Compares of packed lanes ------------------------------------------------
// Lane k of a register (of `width` bits at bit k * width) widened to a word by
// `ext` (by sign for the signed orders, by zeros otherwise).
class KestrinLaneOf<dag x, int width, int k, Instruction ext> {
  dag d = (ext !if(!eq(k, 0), x, KestrinSrlImm<x, !mul(k, width)>.d), (i64 0), (i64 0));
}
// A vector compare's boolean for one lane, over the whole word: 0 or -1.
class KestrinLaneTrue<dag a, dag b, int width, int k, Instruction ext, Instruction inst, dag cc> {
  dag d = (FMA_ISUB_i32 (i32 0), (i64 0),
                        (inst KestrinLaneOf<a, width, k, ext>.d, (i64 0), KestrinLaneOf<b, width, k, ext>.d, (i64 0), cc),
                        (i64 0), (i64 0));
}
// Lane k's boolean cut to its lane (the lanes then or-ed together).
class KestrinLaneMask<dag a, dag b, int width, int k, Instruction ext, Instruction inst, dag cc> {
  dag d = KestrinAndImm<KestrinLaneTrue<a, b, width, k, ext, inst, cc>.d,
                        !shl(!add(!shl(1, width), -1), !mul(k, width))>.d;
}
// Two 16-bit lanes from the low halves of two words: the low one masked,
// the high one shifted over it.
class KestrinHalves<dag lo, dag hi> {
  dag d = KestrinOr<KestrinAndImm<lo, 0xFFFF>.d, KestrinShlImm<hi, 16>.d>.d;
}

// No lane-wise compare: each lane is taken out widened, compared as a word,
// and its boolean (all ones or zeros across the lane) put back.
multiclass KestrinLaneCompares<PatLeaf cc, Instruction inst, Instruction ext8, Instruction ext16> {
  def : Pat<(v2i16 (setcc v2i16:$a, v2i16:$b, cc:$c)),
            KestrinOr<KestrinLaneMask<(v2i16 $a), (v2i16 $b), 16, 0, ext16, inst, (KestrinCondList $c)>.d,
                      KestrinLaneMask<(v2i16 $a), (v2i16 $b), 16, 1, ext16, inst, (KestrinCondList $c)>.d>.d>;
  def : Pat<(v2i8 (setcc v2i8:$a, v2i8:$b, cc:$c)),
            KestrinOr<KestrinLaneMask<(v2i8 $a), (v2i8 $b), 8, 0, ext8, inst, (KestrinCondList $c)>.d,
                      KestrinLaneMask<(v2i8 $a), (v2i8 $b), 8, 1, ext8, inst, (KestrinCondList $c)>.d>.d>;
  def : Pat<(v4i8 (setcc v4i8:$a, v4i8:$b, cc:$c)),
            KestrinOr<KestrinOr<KestrinLaneMask<(v4i8 $a), (v4i8 $b), 8, 0, ext8, inst, (KestrinCondList $c)>.d,
                                KestrinLaneMask<(v4i8 $a), (v4i8 $b), 8, 1, ext8, inst, (KestrinCondList $c)>.d>.d,
                      KestrinOr<KestrinLaneMask<(v4i8 $a), (v4i8 $b), 8, 2, ext8, inst, (KestrinCondList $c)>.d,
                                KestrinLaneMask<(v4i8 $a), (v4i8 $b), 8, 3, ext8, inst, (KestrinCondList $c)>.d>.d>.d>;
}
defm : KestrinLaneCompares<KestrinCondEqNe, FMA_ICMP_i32, FMA_U8_TO_U32, FMA_U16_TO_U32>;
defm : KestrinLaneCompares<KestrinCondSigned, FMA_ICMP_s32, FMA_S8_TO_S32, FMA_S16_TO_S32>;
defm : KestrinLaneCompares<KestrinCondUnsigned, FMA_ICMP_u32, FMA_U8_TO_U32, FMA_U16_TO_U32>;

// ---- Bitwise operations on packed lanes ----------------------------------------
// The word's operation: no bit crosses a lane.
foreach vt = [v2i16, v4i8, v2i8] in {
  def : KestrinBinary<and, vt, FMA_AND_i32>;
  def : KestrinBinary<or, vt, FMA_OR_i32>;
  def : KestrinBinary<xor, vt, FMA_XOR_i32>;
}

// Lane-wise arithmetic: two 8-bit lanes in the low bytes of a register take
// the four-lane instructions (their upper lanes are undefined).
def : KestrinBinary<mul, v2i16, FMA_IMUL_v2i16>;
def : KestrinBinary<mul, v4i8, FMA_IMUL_v4i8>;
def : KestrinBinary<mul, v2i8, FMA_IMUL_v4i8>;
def : KestrinBinary<add, v2i8, FMA_IADD_v4i8>;
def : KestrinBinary<sub, v2i8, FMA_ISUB_v4i8>;

// ---- Building packed vectors ---------------------------------------------------
// Four 8-bit lanes from the low bytes of four words (the lowering may hand
// the elements over as words): each widened by zeros and shifted to its
// lane; the last needs no mask.
foreach et = [i8, i32] in
def : Pat<(v4i8 (build_vector et:$a, et:$b, et:$c, et:$d)),
          KestrinOr<KestrinOr<(FMA_U8_TO_U32 $a, (i64 0), (i64 0)),
                              KestrinShlImm<(FMA_U8_TO_U32 $b, (i64 0), (i64 0)), 8>.d>.d,
                    KestrinOr<KestrinShlImm<(FMA_U8_TO_U32 $c, (i64 0), (i64 0)), 16>.d,
                              KestrinShlImm<(et $d), 24>.d>.d>.d>;
def : Pat<(v2i8 (build_vector i32:$a, i32:$b)),
          KestrinOr<KestrinShlImm<(i32 $b), 8>.d, (FMA_U8_TO_U32 $a, (i64 0), (i64 0))>.d>;
def : Pat<(v2i16 (build_vector i32:$a, i32:$b)), (FMA_MKVEC_v2i16 $a, (i64 0), $b, (i64 0), (i64 0))>;

// ---- Half-precision constants ---------------------------------------------------
// A half in the low bits of a word: its bit pattern moved in.
def KestrinHalfBits : SDNodeXForm<fpimm, [{
  return CurDAG->getTargetConstant(N->getValueAPF().bitcastToAPInt().getZExtValue(), SDLoc(N), MVT::i32);
}]>;
def : Pat<(f16 fpimm:$v), (FMA_MOV_i32 (i32 (KestrinHalfBits $v)), (i64 0), (i64 0))>;

// ---- Widening two 8-bit lanes to two 16-bit lanes ------------------------------
// Each byte lane widened (by zeros or by sign) into its half.
foreach ext = [[zext, FMA_U8_TO_U32], [anyext, FMA_U8_TO_U32], [sext, FMA_S8_TO_S32]] in
def : Pat<(v2i16 (ext[0] v2i8:$a)),
          KestrinHalves<(ext[1] $a, (i64 0), (i64 0)), (ext[1] KestrinSrlImm<(v2i8 $a), 8>.d, (i64 0), (i64 0))>.d>;

// ---- Shifts of 16-bit lanes ----------------------------------------------------
// Each half shifted by its own amount: the low half (widened for right
// shifts) by the amount word (the shifts read its low bits), the high half
// brought down and shifted by the high amount; the halves put back.
class KestrinHalfShifts<SDPatternOperator node, Instruction inst, dag low, Instruction down>
    : Pat<(v2i16 (node v2i16:$a, v2i16:$b)),
          KestrinHalves<(inst low, (i64 0), $b, (i64 0), (i64 0)),
                        (inst (down $a, (i64 0), (i32 16), (i64 0), (i64 0)), (i64 0),
                              KestrinSrlImm<(v2i16 $b), 16>.d, (i64 0), (i64 0))>.d>;
def : KestrinHalfShifts<shl, FMA_LSHIFT_i32, (v2i16 $a), FMA_RSHIFT_i32>;
def : KestrinHalfShifts<srl, FMA_RSHIFT_i32, (FMA_U16_TO_U32 $a, (i64 0), (i64 0)), FMA_RSHIFT_i32>;
def : KestrinHalfShifts<sra, FMA_ARSHIFT_i32, (FMA_S16_TO_S32 $a, (i64 0), (i64 0)), FMA_ARSHIFT_i32>;

// ---- Bytes loaded into 16-bit values -------------------------------------------
// The byte load widens by zeros; by sign, the byte extended after it.
defm : KestrinLoad<i16, zextloadi8, ADD_LOAD_i8>;
defm : KestrinLoad<i16, extloadi8, ADD_LOAD_i8>;
defm : KestrinLoadThen<i16, sextloadi8, ADD_LOAD_i8, FMA_S8_TO_S32>;

// ---- Lane-wise selects -------------------------------------------------------------
// The condition is a vector of lane masks (all ones or zeros): the bits of
// a where it is set, of b elsewhere, as b ^ (c & (a ^ b)).
foreach vt = [v2i16, v4i8, v2i8] in
def : Pat<(vt (vselect vt:$c, vt:$a, vt:$b)),
          (FMA_XOR_i32 $b, (i64 0), (FMA_AND_i32 $c, (i64 0), (FMA_XOR_i32 $a, (i64 0), $b, (i64 0), (i64 0)), (i64 0),
                                                 (i64 0)), (i64 0), (i64 0))>;
// Halves are selected by their bits alike, under 16-bit lane masks.
def : Pat<(v2f16 (vselect v2i16:$c, v2f16:$a, v2f16:$b)),
          (FMA_XOR_i32 $b, (i64 0), (FMA_AND_i32 $c, (i64 0), (FMA_XOR_i32 $a, (i64 0), $b, (i64 0), (i64 0)), (i64 0),
                                                 (i64 0)), (i64 0), (i64 0))>;

// ---- Shifts of 8-bit lanes -----------------------------------------------------
// Lane k taken down (widened by zeros or sign for right shifts), shifted by
// its own amount (the shifts read the amount word's low bits, lane k's once
// shifted down), cut to its byte and put back; the top lane needs no cut.
class KestrinByteShift<dag a, dag b, int k, Instruction inst, Instruction ext, bit widen> {
  dag down = !if(!eq(k, 0), a, KestrinSrlImm<a, !mul(k, 8)>.d);
  dag lane = !if(widen, (ext down, (i64 0), (i64 0)), down);
  dag amount = !if(!eq(k, 0), b, KestrinSrlImm<b, !mul(k, 8)>.d);
  dag shifted = (inst lane, (i64 0), amount, (i64 0), (i64 0));
  dag d = !if(!eq(k, 3), KestrinShlImm<shifted, 24>.d,
              !if(!eq(k, 0), KestrinAndImm<shifted, 0xFF>.d,
                  KestrinShlImm<KestrinAndImm<shifted, 0xFF>.d, !mul(k, 8)>.d));
}
multiclass KestrinByteShifts<SDPatternOperator node, Instruction inst, Instruction ext, bit widen> {
  def : Pat<(v4i8 (node v4i8:$a, v4i8:$b)),
            KestrinOr<KestrinOr<KestrinByteShift<(v4i8 $a), (v4i8 $b), 0, inst, ext, widen>.d,
                                KestrinByteShift<(v4i8 $a), (v4i8 $b), 1, inst, ext, widen>.d>.d,
                      KestrinOr<KestrinByteShift<(v4i8 $a), (v4i8 $b), 2, inst, ext, widen>.d,
                                KestrinByteShift<(v4i8 $a), (v4i8 $b), 3, inst, ext, widen>.d>.d>.d>;
  def : Pat<(v2i8 (node v2i8:$a, v2i8:$b)),
            KestrinOr<KestrinByteShift<(v2i8 $a), (v2i8 $b), 0, inst, ext, widen>.d,
                      KestrinByteShift<(v2i8 $a), (v2i8 $b), 1, inst, ext, widen>.d>.d>;
}
defm : KestrinByteShifts<shl, FMA_LSHIFT_i32, FMA_U8_TO_U32, 0>;
defm : KestrinByteShifts<srl, FMA_RSHIFT_i32, FMA_U8_TO_U32, 1>;
defm : KestrinByteShifts<sra, FMA_ARSHIFT_i32, FMA_S8_TO_S32, 1>;

// ---- A boolean spread over its lane ------------------------------------------
// A lane's compare gives 0 or 1; in a vector its lanes are 0 or all ones:
// bit 0 moved to the top and shifted back by sign. A 64-bit boolean is
// its low word's bit (its high word is zero): both words from that bit.
def KestrinOutSplatBit0 : SDNode<"KestrinISD::OUT_SPLAT_BIT0", SDTKestrinModifier>;
class KestrinSplatBit0<dag x> {
  dag d = (FMA_ARSHIFT_i32 KestrinShlImm<x, 31>.d, (i64 0), (i32 31), (i64 0), (i64 0));
}
foreach vt = [i8, i16, i32] in
def : Pat<(vt (KestrinOutSplatBit0 vt:$a)), KestrinSplatBit0<(vt $a)>.d>;
def : Pat<(i64 (KestrinOutSplatBit0 i64:$a)),
          (REG_SEQUENCE GP64Regs, KestrinSplatBit0<(i32 (EXTRACT_SUBREG $a, subreg_0))>.d, subreg_0,
                        KestrinSplatBit0<(i32 (EXTRACT_SUBREG $a, subreg_0))>.d, subreg_1)>;

// ---- Narrow integers to single precision, narrow stores ------------------------
// The low 8 or 16 bits converted as they are (by zeros or by sign).
def : KestrinUnary<uint_to_fp, f32, i8, FMA_U8_TO_F32>;
def : KestrinUnary<sint_to_fp, f32, i8, FMA_S8_TO_F32>;
def : KestrinUnary<uint_to_fp, f32, i16, FMA_U16_TO_F32>;
def : KestrinUnary<sint_to_fp, f32, i16, FMA_S16_TO_F32>;
// A 16-bit value stored as its low byte.
defm : KestrinStore<i16, truncstorei8, ADD_STORE_i8>;

// ---- Two words into a quad -----------------------------------------------------
// A pair written over the low or high half of a four-word register: the
// quad put together from the pair's words and the other half's.
class KestrinWord<dag x, SubRegIndex k> { dag d = (i32 (EXTRACT_SUBREG x, k)); }
foreach vt = [[v4i32, v2i32], [v4f32, v2f32]] in {
  def : Pat<(vt[0] (insert_subvector vt[0]:$a, vt[1]:$b, (iPTR 0))),
            (REG_SEQUENCE GP128Regs, KestrinWord<(vt[1] $b), subreg_0>.d, subreg_0,
                          KestrinWord<(vt[1] $b), subreg_1>.d, subreg_1, KestrinWord<(vt[0] $a), subreg_2>.d, subreg_2,
                          KestrinWord<(vt[0] $a), subreg_3>.d, subreg_3)>;
  def : Pat<(vt[0] (insert_subvector vt[0]:$a, vt[1]:$b, (iPTR 2))),
            (REG_SEQUENCE GP128Regs, KestrinWord<(vt[0] $a), subreg_0>.d, subreg_0,
                          KestrinWord<(vt[0] $a), subreg_1>.d, subreg_1, KestrinWord<(vt[1] $b), subreg_0>.d, subreg_2,
                          KestrinWord<(vt[1] $b), subreg_1>.d, subreg_3)>;
}
