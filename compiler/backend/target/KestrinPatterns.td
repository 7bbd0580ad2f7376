//===-- Kestrin selection patterns -----------------------------------------===//
//
// The patterns LLVM's matcher generator (-gen-dag-isel) turns into the
// selector's matcher table. Each family below covers one kind of node the
// lowering leaves for selection; a family ends with a pattern over plain
// register operands, so a node whose kind and types a family names always
// matches (the selector refuses every other node with a diagnostic before
// matching starts: kestrinSelectorCovers in isel/src/zuno_backend_selector.cpp
// keeps the same list).
//
// Operand shapes: every source is a value followed by its modifier list,
// and the instruction's own modifier list comes last (KestrinInstrInfo.td).
// An empty list is the i64 constant 0. Modifier lists that depend on the
// matched node come from the transforms named below, whose code lives in
// the selector.
//
// Segment modifiers ("tl", "wgl", "pka") are not part of the memory
// patterns: the selector writes them after matching, from each access's
// memory operand.
//
//===----------------------------------------------------------------------===//

// ---- Target nodes ---------------------------------------------------------
def SDTKestrinFauArg : SDTypeProfile<1, 2, [SDTCisVT<2, i32>]>;
def KestrinEOS    : SDNode<"KestrinISD::EOS", SDTNone, [SDNPHasChain]>;
def KestrinRet    : SDNode<"KestrinISD::Ret", SDTNone, [SDNPHasChain, SDNPOptInGlue, SDNPVariadic]>;
def KestrinNot    : SDNode<"KestrinISD::NOT", SDTIntUnaryOp>;
def KestrinFauArg : SDNode<"KestrinISD::FAU_RAM_ARG", SDTKestrinFauArg>;
// The full 64-bit product of two words taken as unsigned.
def SDTKestrinImuld : SDTypeProfile<1, 2, [SDTCisVT<0, i64>, SDTCisVT<1, i32>, SDTCisVT<2, i32>]>;
def KestrinImuld  : SDNode<"KestrinISD::IMULD", SDTKestrinImuld, [SDNPCommutative]>;
def SDTKestrinModifier : SDTypeProfile<1, 1, [SDTCisSameAs<0, 1>]>;
def KestrinInNeg  : SDNode<"KestrinISD::IN_NEG", SDTKestrinModifier>;
def KestrinInAbs  : SDNode<"KestrinISD::IN_ABS", SDTKestrinModifier>;
// A lane of a register: the register's type is the source's, the lane's
// the result's.
def SDTKestrinLane : SDTypeProfile<1, 1, []>;
def KestrinInSwizzleXX : SDNode<"KestrinISD::IN_SWIZZLE_XX", SDTKestrinLane>;
def KestrinInSwizzleYX : SDNode<"KestrinISD::IN_SWIZZLE_YX", SDTKestrinLane>;
def KestrinInSwizzleYY : SDNode<"KestrinISD::IN_SWIZZLE_YY", SDTKestrinLane>;
def KestrinInLane1 : SDNode<"KestrinISD::IN_LANE1", SDTKestrinLane>;
def KestrinInLane2 : SDNode<"KestrinISD::IN_LANE2", SDTKestrinLane>;
def KestrinInLane3 : SDNode<"KestrinISD::IN_LANE3", SDTKestrinLane>;

// The GPU intrinsics the lowering leaves to the matcher, as the target
// nodes of their rows (isel/zuno_backend_gpu_intrinsic_nodes.h).
def KestrinFence : SDNode<"KestrinISD::FENCE", SDTNone, [SDNPHasChain, SDNPSideEffect, SDNPMayLoad, SDNPMayStore]>;
def KestrinGpuBarrier : SDNode<"KestrinISD::GPU_INTRINSIC_barrier", SDTNone,
                               [SDNPHasChain, SDNPSideEffect, SDNPMayLoad, SDNPMayStore]>;
// The address of the last element of a split three-element access: the
// first part's address plus its size.
def KestrinGpuAddV3Combine : SDNode<"KestrinISD::GPU_INTRINSIC_private_addV3combine", SDTIntBinOp>;

// ---- Pattern predicates ---------------------------------------------------
def KestrinPointers64 : Predicate<"!Subtarget->hasPointers32()">;
def KestrinPointers32 : Predicate<"Subtarget->hasPointers32()">;
def KestrinHasFp64    : Predicate<"Subtarget->hasIsaImplementsInstructionsFp64()">;
def KestrinHasClauses64 : Predicate<"Subtarget->hasIsaImplements64BitClauses()">;
def KestrinNoClauses64 : Predicate<"!Subtarget->hasIsaImplements64BitClauses()">;
// The 64-bit select needs 64-bit clauses too.
def KestrinHasCsel64 : Predicate<"Subtarget->hasIsaImplements64BitClauses() && "
                                 "Subtarget->hasIsaImplementsInstructionCsel64()">;
def KestrinNoCsel64 : Predicate<"!(Subtarget->hasIsaImplements64BitClauses() && "
                                "Subtarget->hasIsaImplementsInstructionCsel64())">;

// ---- Leaves ----------------------------------------------------------------
// A constant, a global address or an FAU word as the target operand an
// instruction takes (kestrinSelectLeaf): anything else fails the pattern.
def KestrinLeaf32 : ComplexPattern<i32, 1, "selectLeaf", [imm, globaladdr, KestrinFauArg], []>;
def KestrinLeaf64 : ComplexPattern<i64, 1, "selectLeaf", [imm, globaladdr, KestrinFauArg], []>;
def KestrinLeafF32 : ComplexPattern<f32, 1, "selectLeaf", [fpimm], []>;
def KestrinLeaf16 : ComplexPattern<i16, 1, "selectLeaf", [imm], []>;
def KestrinLeaf8 : ComplexPattern<i8, 1, "selectLeaf", [imm], []>;
// A constant only: where two operands of one instruction are leaves, two
// constants share the tuple's constant slot but a constant and an FAU word
// would need two FAU-RAM entries.
def KestrinLiteral32 : ComplexPattern<i32, 1, "selectLiteral", [imm], []>;


// ---- Conditions ------------------------------------------------------------
// A condition code as the one-code modifier list of the comparison; each
// leaf accepts the codes of one instruction family.
def KestrinCondList : SDNodeXForm<cond, [{ return selectConditionList(N); }]>;
def KestrinCondEqNe : PatLeaf<(cond), [{ return kestrinIsEqualityCondition(N); }], KestrinCondList>;
def KestrinCondSigned : PatLeaf<(cond), [{ return kestrinIsSignedOrderCondition(N); }], KestrinCondList>;
def KestrinCondUnsigned : PatLeaf<(cond), [{ return kestrinIsUnsignedOrderCondition(N); }], KestrinCondList>;
def KestrinCondFloat : PatLeaf<(cond), [{ return kestrinIsFloatCondition(N); }], KestrinCondList>;
// An unordered order as the list of the ordered code that fails exactly
// when it holds.
def KestrinInverseCondList : SDNodeXForm<cond, [{ return selectInverseConditionList(N); }]>;
def KestrinCondFloatInverse : PatLeaf<(cond), [{ return kestrinIsInverseFloatCondition(N); }],
                                      KestrinInverseCondList>;

// The one-code list ("ne"): code 120 in byte 1, the count 1 in bits 4-7.
defvar KestrinListNe = 0x7810;
defvar KestrinListEq = 0x4E10;
defvar KestrinListLt = 0x7110;
defvar KestrinListGt = 0x5910;
defvar KestrinListRoundZero = 0x9410;

// ---- Constants, addresses and FAU words -------------------------------------
def : Pat<(i32 KestrinLeaf32:$v), (FMA_MOV_i32 KestrinLeaf32:$v, (i64 0), (i64 0))>;
let Predicates = [KestrinHasClauses64] in {
def : Pat<(i64 KestrinLeaf64:$v), (FMA_MOV_i64 KestrinLeaf64:$v, (i64 0), (i64 0))>;
}
def : Pat<(f32 KestrinLeafF32:$v), (FMA_MOV_i32 KestrinLeafF32:$v, (i64 0), (i64 0))>;
def : Pat<(i16 KestrinLeaf16:$v), (FMA_MOV_i32 KestrinLeaf16:$v, (i64 0), (i64 0))>;
def : Pat<(i8 KestrinLeaf8:$v), (FMA_MOV_i32 KestrinLeaf8:$v, (i64 0), (i64 0))>;

// ---- Integer arithmetic, logic and shifts ------------------------------------
class KestrinBinary<SDPatternOperator node, ValueType vt, Instruction inst>
    : Pat<(vt (node vt:$a, vt:$b)), (inst $a, (i64 0), $b, (i64 0), (i64 0))>;
class KestrinShift<SDPatternOperator node, ValueType vt, Instruction inst>
    : Pat<(vt (node vt:$a, i32:$b)), (inst $a, (i64 0), $b, (i64 0), (i64 0))>;
class KestrinUnary<SDPatternOperator node, ValueType vt, ValueType src, Instruction inst>
    : Pat<(vt (node src:$a)), (inst $a, (i64 0), (i64 0))>;

def : KestrinBinary<add, i32, FMA_IADD_i32>;
def : KestrinBinary<sub, i32, FMA_ISUB_i32>;
def : KestrinBinary<mul, i32, FMA_IMUL_i32>;
def : KestrinBinary<and, i32, FMA_AND_i32>;
def : KestrinBinary<or, i32, FMA_OR_i32>;
def : KestrinBinary<xor, i32, FMA_XOR_i32>;
def : KestrinShift<shl, i32, FMA_LSHIFT_i32>;
def : KestrinShift<srl, i32, FMA_RSHIFT_i32>;
def : KestrinShift<sra, i32, FMA_ARSHIFT_i32>;
def : KestrinUnary<KestrinNot, i32, i32, FMA_NOT_i32>;
def : Pat<(i64 (KestrinImuld i32:$a, i32:$b)), (FMA_PSEUDO_IMULD $a, (i64 0), $b, (i64 0), (i64 0))>;

// Lane-wise on the 16- and 8-bit lanes of one register.
def : KestrinBinary<add, v2i16, FMA_IADD_v2i16>;
def : KestrinBinary<sub, v2i16, FMA_ISUB_v2i16>;
def : KestrinBinary<add, v4i8, FMA_IADD_v4i8>;
def : KestrinBinary<sub, v4i8, FMA_ISUB_v4i8>;

// 8- and 16-bit values sit in the low bits of a 32-bit register whose
// other bits are undefined: the operations whose low result bits depend
// only on the low operand bits run as 32-bit ones.
foreach vt = [i8, i16] in {
  def : KestrinBinary<add, vt, FMA_IADD_i32>;
  def : KestrinBinary<sub, vt, FMA_ISUB_i32>;
  def : KestrinBinary<mul, vt, FMA_IMUL_i32>;
  def : KestrinBinary<and, vt, FMA_AND_i32>;
  def : KestrinBinary<or, vt, FMA_OR_i32>;
  def : KestrinBinary<xor, vt, FMA_XOR_i32>;
}

// Shifts of 8- and 16-bit values: right shifts read the value extended
// (by zeros, or by sign for the arithmetic one); a narrow amount is
// extended by zeros too.
multiclass KestrinNarrowShifts<ValueType vt, Instruction zext, Instruction sext> {
  def : Pat<(vt (shl vt:$a, i32:$b)), (FMA_LSHIFT_i32 $a, (i64 0), $b, (i64 0), (i64 0))>;
  def : Pat<(vt (srl vt:$a, i32:$b)), (FMA_RSHIFT_i32 (zext $a, (i64 0), (i64 0)), (i64 0), $b, (i64 0), (i64 0))>;
  def : Pat<(vt (sra vt:$a, i32:$b)), (FMA_ARSHIFT_i32 (sext $a, (i64 0), (i64 0)), (i64 0), $b, (i64 0), (i64 0))>;
  def : Pat<(vt (shl vt:$a, vt:$b)),
            (FMA_LSHIFT_i32 $a, (i64 0), (zext $b, (i64 0), (i64 0)), (i64 0), (i64 0))>;
  def : Pat<(vt (srl vt:$a, vt:$b)),
            (FMA_RSHIFT_i32 (zext $a, (i64 0), (i64 0)), (i64 0), (zext $b, (i64 0), (i64 0)), (i64 0), (i64 0))>;
  def : Pat<(vt (sra vt:$a, vt:$b)),
            (FMA_ARSHIFT_i32 (sext $a, (i64 0), (i64 0)), (i64 0), (zext $b, (i64 0), (i64 0)), (i64 0), (i64 0))>;
}
defm : KestrinNarrowShifts<i8, FMA_U8_TO_U32, FMA_S8_TO_S32>;
defm : KestrinNarrowShifts<i16, FMA_U16_TO_U32, FMA_S16_TO_S32>;

let Predicates = [KestrinHasClauses64] in {
def : KestrinBinary<add, i64, FMA_IADD_i64>;
def : KestrinBinary<sub, i64, FMA_ISUB_i64>;
def : KestrinBinary<mul, i64, FMA_IMUL_i64>;
def : KestrinBinary<and, i64, FMA_AND_i64>;
def : KestrinBinary<or, i64, FMA_OR_i64>;
def : KestrinBinary<xor, i64, FMA_XOR_i64>;
def : KestrinShift<shl, i64, FMA_LSHIFT_i64>;
def : KestrinShift<srl, i64, FMA_RSHIFT_i64>;
def : KestrinShift<sra, i64, FMA_ARSHIFT_i64>;
// A 64-bit shift amount: the instruction reads the amount's low six bits.
def : KestrinBinary<shl, i64, FMA_LSHIFT_i64>;
def : KestrinBinary<srl, i64, FMA_RSHIFT_i64>;
def : KestrinBinary<sra, i64, FMA_ARSHIFT_i64>;
}

// Division and remainder: pseudos the custom inserter expands (the GPU
// has no divide).
multiclass KestrinDivide<ValueType vt, string width> {
  def : KestrinBinary<sdiv, vt, !cast<Instruction>("PSEUDO_DIV_s" # width)>;
  def : KestrinBinary<udiv, vt, !cast<Instruction>("PSEUDO_DIV_u" # width)>;
  def : KestrinBinary<srem, vt, !cast<Instruction>("PSEUDO_REM_s" # width)>;
  def : KestrinBinary<urem, vt, !cast<Instruction>("PSEUDO_REM_u" # width)>;
}
defm : KestrinDivide<i8, "8">;
defm : KestrinDivide<i16, "16">;
defm : KestrinDivide<i32, "32">;
defm : KestrinDivide<i64, "64">;

// ---- Floating-point arithmetic ---------------------------------------------------
def : KestrinBinary<fadd, f32, FMA_FADD_f32>;
def : KestrinBinary<fmul, f32, FMA_FMUL_f32>;
def : KestrinBinary<fminnum, f32, FMA_FMIN_f32>;
def : KestrinBinary<fmaxnum, f32, FMA_FMAX_f32>;
def : Pat<(f32 (fma f32:$a, f32:$b, f32:$c)), (FMA_FMA_f32 $a, (i64 0), $b, (i64 0), $c, (i64 0), (i64 0))>;

let Predicates = [KestrinHasFp64] in {
def : KestrinBinary<fadd, f64, FMA_FADD_f64>;
def : KestrinBinary<fmul, f64, FMA_FMUL_f64>;
// Division: the refined reciprocal of the denominator's mantissa, the
// quotient and its round-to-odd fix-up (correctly rounded).
def : KestrinBinary<fdiv, f64, PSEUDO_FDIV_f64>;
def : KestrinBinary<fminnum, f64, FMA_FMIN_f64>;
def : KestrinBinary<fmaxnum, f64, FMA_FMAX_f64>;
def : Pat<(f64 (fma f64:$a, f64:$b, f64:$c)), (FMA_FMA_f64 $a, (i64 0), $b, (i64 0), $c, (i64 0), (i64 0))>;
}

// ---- Compares and selects --------------------------------------------------------
// A compare gives 1 or 0 (the target's boolean contents); the condition is
// the instruction's own modifier list.
class KestrinCompare<ValueType vt, PatLeaf cc, Instruction inst>
    : Pat<(i32 (setcc vt:$a, vt:$b, cc:$c)), (inst $a, (i64 0), $b, (i64 0), (KestrinCondList $c))>;
def : KestrinCompare<i32, KestrinCondEqNe, FMA_ICMP_i32>;
def : KestrinCompare<i32, KestrinCondSigned, FMA_ICMP_s32>;
def : KestrinCompare<i32, KestrinCondUnsigned, FMA_ICMP_u32>;
def : KestrinCompare<f32, KestrinCondFloat, FMA_FCMP_f32>;
// The float codes no one compare gives: an unordered order is the
// opposite ordered compare inverted; "ordered" is both sides equal to
// themselves, "unordered" either not; "one" is less or greater, "ueq"
// neither.
class KestrinFcmp<dag a, dag b, int codes> {
  dag d = (FMA_FCMP_f32 a, (i64 0), b, (i64 0), (i64 codes));
}
def : Pat<(i32 (setcc f32:$a, f32:$b, KestrinCondFloatInverse:$c)),
          (FMA_XOR_i32 (FMA_FCMP_f32 $a, (i64 0), $b, (i64 0), (KestrinInverseCondList $c)), (i64 0), (i32 1), (i64 0),
                       (i64 0))>;
def : Pat<(i32 (setcc f32:$a, f32:$b, SETO)),
          (FMA_AND_i32 KestrinFcmp<(f32 $a), (f32 $a), KestrinListEq>.d, (i64 0),
                       KestrinFcmp<(f32 $b), (f32 $b), KestrinListEq>.d, (i64 0), (i64 0))>;
def : Pat<(i32 (setcc f32:$a, f32:$b, SETUO)),
          (FMA_OR_i32 KestrinFcmp<(f32 $a), (f32 $a), KestrinListNe>.d, (i64 0),
                      KestrinFcmp<(f32 $b), (f32 $b), KestrinListNe>.d, (i64 0), (i64 0))>;
def : Pat<(i32 (setcc f32:$a, f32:$b, SETONE)),
          (FMA_OR_i32 KestrinFcmp<(f32 $a), (f32 $b), KestrinListLt>.d, (i64 0),
                      KestrinFcmp<(f32 $a), (f32 $b), KestrinListGt>.d, (i64 0), (i64 0))>;
def : Pat<(i32 (setcc f32:$a, f32:$b, SETUEQ)),
          (FMA_XOR_i32 (FMA_OR_i32 KestrinFcmp<(f32 $a), (f32 $b), KestrinListLt>.d, (i64 0),
                                   KestrinFcmp<(f32 $a), (f32 $b), KestrinListGt>.d, (i64 0), (i64 0)), (i64 0),
                       (i32 1), (i64 0), (i64 0))>;
// A 64-bit compare gives a 64-bit boolean: the word widened by zeros.
class KestrinWideCompare<PatLeaf cc, Instruction inst>
    : Pat<(i64 (setcc i64:$a, i64:$b, cc:$c)),
          (FMA_U32_TO_U64 (inst $a, (i64 0), $b, (i64 0), (KestrinCondList $c)), (i64 0), (i64 0))>;
// Read as a word (by hand, the condition word of a split select), the
// compare's own word.
class KestrinWideCompareWord<PatLeaf cc, Instruction inst>
    : Pat<(i32 (setcc i64:$a, i64:$b, cc:$c)), (inst $a, (i64 0), $b, (i64 0), (KestrinCondList $c))>;
let Predicates = [KestrinHasClauses64] in {
def : KestrinWideCompare<KestrinCondEqNe, FMA_ICMP_i64>;
def : KestrinWideCompare<KestrinCondSigned, FMA_ICMP_s64>;
def : KestrinWideCompare<KestrinCondUnsigned, FMA_ICMP_u64>;
def : KestrinWideCompareWord<KestrinCondEqNe, FMA_ICMP_i64>;
def : KestrinWideCompareWord<KestrinCondSigned, FMA_ICMP_s64>;
def : KestrinWideCompareWord<KestrinCondUnsigned, FMA_ICMP_u64>;
}
// A compare of doubles, in the orders one compare gives, widened the same way;
// the other codes as the float sequences make them, on the double compare.
class KestrinDoubleFcmp<dag a, dag b, int codes> {
  dag d = (FMA_FCMP_f64 a, (i64 0), b, (i64 0), (i64 codes));
}
multiclass KestrinDoubleCompare<CondCode cc, dag word> {
  def : Pat<(i64 (setcc f64:$a, f64:$b, cc)), (FMA_U32_TO_U64 word, (i64 0), (i64 0))>;
  // Read as a word (by hand, the condition word of a split select).
  def : Pat<(i32 (setcc f64:$a, f64:$b, cc)), word>;
}
let Predicates = [KestrinHasFp64] in {
def : Pat<(i64 (setcc f64:$a, f64:$b, KestrinCondFloat:$c)),
          (FMA_U32_TO_U64 (FMA_FCMP_f64 $a, (i64 0), $b, (i64 0), (KestrinCondList $c)), (i64 0), (i64 0))>;
def : Pat<(i32 (setcc f64:$a, f64:$b, KestrinCondFloat:$c)),
          (FMA_FCMP_f64 $a, (i64 0), $b, (i64 0), (KestrinCondList $c))>;
def : Pat<(i64 (setcc f64:$a, f64:$b, KestrinCondFloatInverse:$c)),
          (FMA_U32_TO_U64 (FMA_XOR_i32 (FMA_FCMP_f64 $a, (i64 0), $b, (i64 0), (KestrinInverseCondList $c)), (i64 0),
                                       (i32 1), (i64 0), (i64 0)), (i64 0), (i64 0))>;
def : Pat<(i32 (setcc f64:$a, f64:$b, KestrinCondFloatInverse:$c)),
          (FMA_XOR_i32 (FMA_FCMP_f64 $a, (i64 0), $b, (i64 0), (KestrinInverseCondList $c)), (i64 0), (i32 1), (i64 0),
                       (i64 0))>;
defm : KestrinDoubleCompare<SETO, (FMA_AND_i32 KestrinDoubleFcmp<(f64 $a), (f64 $a), KestrinListEq>.d, (i64 0),
                                              KestrinDoubleFcmp<(f64 $b), (f64 $b), KestrinListEq>.d, (i64 0), (i64 0))>;
defm : KestrinDoubleCompare<SETUO, (FMA_OR_i32 KestrinDoubleFcmp<(f64 $a), (f64 $a), KestrinListNe>.d, (i64 0),
                                              KestrinDoubleFcmp<(f64 $b), (f64 $b), KestrinListNe>.d, (i64 0), (i64 0))>;
defm : KestrinDoubleCompare<SETONE, (FMA_OR_i32 KestrinDoubleFcmp<(f64 $a), (f64 $b), KestrinListLt>.d, (i64 0),
                                               KestrinDoubleFcmp<(f64 $a), (f64 $b), KestrinListGt>.d, (i64 0), (i64 0))>;
defm : KestrinDoubleCompare<SETUEQ,
          (FMA_XOR_i32 (FMA_OR_i32 KestrinDoubleFcmp<(f64 $a), (f64 $b), KestrinListLt>.d, (i64 0),
                                   KestrinDoubleFcmp<(f64 $a), (f64 $b), KestrinListGt>.d, (i64 0), (i64 0)), (i64 0),
                       (i32 1), (i64 0), (i64 0))>;
}
// Without 64-bit clauses the custom inserter compares the two words.
class KestrinSplitCompare<PatLeaf cc, Instruction inst>
    : Pat<(i64 (setcc i64:$a, i64:$b, cc:$c)), (inst $a, (i64 0), $b, (i64 0), (KestrinCondList $c))>;
let Predicates = [KestrinNoClauses64] in {
def : KestrinSplitCompare<KestrinCondEqNe, FMA_PSEUDO_CMP_i64>;
def : KestrinSplitCompare<KestrinCondSigned, FMA_PSEUDO_CMP_s64>;
def : KestrinSplitCompare<KestrinCondUnsigned, FMA_PSEUDO_CMP_u64>;
}

// 8- and 16-bit compares extend both sides first (their upper register
// bits are undefined): by sign for the signed orders, by zeros otherwise.
// Their boolean has the operands' width, in the same register.
class KestrinNarrowCompare<ValueType vt, PatLeaf cc, Instruction ext, Instruction inst>
    : Pat<(vt (setcc vt:$a, vt:$b, cc:$c)),
          (inst (ext $a, (i64 0), (i64 0)), (i64 0), (ext $b, (i64 0), (i64 0)), (i64 0), (KestrinCondList $c))>;
def : KestrinNarrowCompare<i8, KestrinCondEqNe, FMA_U8_TO_U32, FMA_ICMP_i32>;
def : KestrinNarrowCompare<i8, KestrinCondSigned, FMA_S8_TO_S32, FMA_ICMP_s32>;
def : KestrinNarrowCompare<i8, KestrinCondUnsigned, FMA_U8_TO_U32, FMA_ICMP_u32>;
def : KestrinNarrowCompare<i16, KestrinCondEqNe, FMA_U16_TO_U32, FMA_ICMP_i32>;
def : KestrinNarrowCompare<i16, KestrinCondSigned, FMA_S16_TO_S32, FMA_ICMP_s32>;
def : KestrinNarrowCompare<i16, KestrinCondUnsigned, FMA_U16_TO_U32, FMA_ICMP_u32>;

// select(c, a, b): a when c != 0.
class KestrinSelect<ValueType vt, Instruction inst>
    : Pat<(vt (select i32:$c, vt:$a, vt:$b)),
          (inst $c, (i64 0), (i32 0), (i64 0), $a, (i64 0), $b, (i64 0), (i64 KestrinListNe))>;
def : KestrinSelect<i32, FMA_CSEL_i32>;
def : KestrinSelect<f32, FMA_CSEL_i32>;
let Predicates = [KestrinHasCsel64] in
def : KestrinSelect<i64, FMA_CSEL_i64>;
def : KestrinSelect<i8, FMA_CSEL_i32>;
def : KestrinSelect<i16, FMA_CSEL_i32>;

// A boolean of another width as the condition word: an 8- or 16-bit one
// widened by zeros (its upper register bits are undefined), a 64-bit one
// by its low word.
class KestrinSelectOn<ValueType ct, ValueType vt, Instruction inst, dag cond>
    : Pat<(vt (select ct:$c, vt:$a, vt:$b)),
          (inst cond, (i64 0), (i32 0), (i64 0), $a, (i64 0), $b, (i64 0), (i64 KestrinListNe))>;
foreach vt = [i8, i16, i32, f32] in {
  def : KestrinSelectOn<i8, vt, FMA_CSEL_i32, (FMA_U8_TO_U32 $c, (i64 0), (i64 0))>;
  def : KestrinSelectOn<i16, vt, FMA_CSEL_i32, (FMA_U16_TO_U32 $c, (i64 0), (i64 0))>;
  def : KestrinSelectOn<i64, vt, FMA_CSEL_i32, (i32 (EXTRACT_SUBREG $c, subreg_0))>;
}
let Predicates = [KestrinHasCsel64] in {
def : KestrinSelectOn<i8, i64, FMA_CSEL_i64, (FMA_U8_TO_U32 $c, (i64 0), (i64 0))>;
def : KestrinSelectOn<i16, i64, FMA_CSEL_i64, (FMA_U16_TO_U32 $c, (i64 0), (i64 0))>;
def : KestrinSelectOn<i64, i64, FMA_CSEL_i64, (i32 (EXTRACT_SUBREG $c, subreg_0))>;
}
// The other types of one register (halves, packed lanes) choose the whole
// word by the condition.
foreach vt = [f16, v2f16, v2i16, v4i8, v2i8] in {
  def : KestrinSelect<vt, FMA_CSEL_i32>;
  def : KestrinSelectOn<i8, vt, FMA_CSEL_i32, (FMA_U8_TO_U32 $c, (i64 0), (i64 0))>;
  def : KestrinSelectOn<i16, vt, FMA_CSEL_i32, (FMA_U16_TO_U32 $c, (i64 0), (i64 0))>;
  def : KestrinSelectOn<i64, vt, FMA_CSEL_i32, (i32 (EXTRACT_SUBREG $c, subreg_0))>;
}
// Without a 64-bit select each word is chosen by the same condition word.
class KestrinSelectWords<ValueType ct, dag cond>
    : Pat<(i64 (select ct:$c, i64:$a, i64:$b)),
          (REG_SEQUENCE GP64Regs,
             (FMA_CSEL_i32 cond, (i64 0), (i32 0), (i64 0), (i32 (EXTRACT_SUBREG $a, subreg_0)), (i64 0),
                           (i32 (EXTRACT_SUBREG $b, subreg_0)), (i64 0), (i64 KestrinListNe)), subreg_0,
             (FMA_CSEL_i32 cond, (i64 0), (i32 0), (i64 0), (i32 (EXTRACT_SUBREG $a, subreg_1)), (i64 0),
                           (i32 (EXTRACT_SUBREG $b, subreg_1)), (i64 0), (i64 KestrinListNe)), subreg_1)>;
let Predicates = [KestrinNoCsel64] in {
def : KestrinSelectWords<i32, (i32 $c)>;
def : KestrinSelectWords<i8, (FMA_U8_TO_U32 $c, (i64 0), (i64 0))>;
def : KestrinSelectWords<i16, (FMA_U16_TO_U32 $c, (i64 0), (i64 0))>;
def : KestrinSelectWords<i64, (i32 (EXTRACT_SUBREG $c, subreg_0))>;
}

// ---- Conversions ------------------------------------------------------------------
def : KestrinUnary<sint_to_fp, f32, i32, FMA_S32_TO_F32>;
def : KestrinUnary<uint_to_fp, f32, i32, FMA_U32_TO_F32>;
// Conversions to integers truncate (the GPU's own default rounds to the
// nearest).
class KestrinTruncating<SDPatternOperator node, ValueType vt, ValueType src, Instruction inst>
    : Pat<(vt (node src:$a)), (inst $a, (i64 0), (i64 KestrinListRoundZero))>;
foreach vt = [i8, i16, i32] in {
  def : KestrinTruncating<fp_to_sint, vt, f32, FMA_F32_TO_S32>;
  def : KestrinTruncating<fp_to_uint, vt, f32, FMA_F32_TO_U32>;
  // A half in the low lane of its register.
  def : KestrinTruncating<fp_to_sint, vt, f16, ADD_F16_TO_S32>;
  def : KestrinTruncating<fp_to_uint, vt, f16, FMA_F16_TO_U32>;
}
let Predicates = [KestrinHasFp64] in {
def : KestrinTruncating<fp_to_sint, i64, f64, FMA_F64_TO_S64>;
def : KestrinTruncating<fp_to_uint, i64, f64, FMA_F64_TO_U64>;
def : Pat<(i32 (fp_to_sint f64:$a)),
          (i32 (EXTRACT_SUBREG (FMA_F64_TO_S64 $a, (i64 0), (i64 KestrinListRoundZero)), subreg_0))>;
def : Pat<(i32 (fp_to_uint f64:$a)),
          (i32 (EXTRACT_SUBREG (FMA_F64_TO_U64 $a, (i64 0), (i64 KestrinListRoundZero)), subreg_0))>;
}
def : KestrinUnary<sext, i64, i32, FMA_S32_TO_S64>;
def : KestrinUnary<zext, i64, i32, FMA_U32_TO_U64>;
def : KestrinUnary<anyext, i64, i32, FMA_U32_TO_U64>;
def : Pat<(i32 (trunc i64:$a)), (i32 (EXTRACT_SUBREG $a, subreg_0))>;
def : KestrinUnary<sext, i32, i8, FMA_S8_TO_S32>;
def : KestrinUnary<sext, i32, i16, FMA_S16_TO_S32>;
def : KestrinUnary<zext, i32, i8, FMA_U8_TO_U32>;
def : KestrinUnary<zext, i32, i16, FMA_U16_TO_U32>;
def : KestrinUnary<anyext, i32, i8, FMA_U8_TO_U32>;
def : KestrinUnary<anyext, i32, i16, FMA_U16_TO_U32>;
// 8- and 16-bit values to 64 bits: to 32 bits, then the word widened.
foreach ext = [[zext, FMA_U8_TO_U32, FMA_U16_TO_U32, FMA_U32_TO_U64],
               [anyext, FMA_U8_TO_U32, FMA_U16_TO_U32, FMA_U32_TO_U64],
               [sext, FMA_S8_TO_S32, FMA_S16_TO_S32, FMA_S32_TO_S64]] in {
  def : Pat<(i64 (ext[0] i8:$a)), (ext[3] (ext[1] $a, (i64 0), (i64 0)), (i64 0), (i64 0))>;
  def : Pat<(i64 (ext[0] i16:$a)), (ext[3] (ext[2] $a, (i64 0), (i64 0)), (i64 0), (i64 0))>;
}
// A narrower view of the same register: its low bits.
def : Pat<(i8 (trunc i32:$a)), (COPY_TO_REGCLASS $a, GPRegs)>;
def : Pat<(i16 (trunc i32:$a)), (COPY_TO_REGCLASS $a, GPRegs)>;
def : Pat<(i8 (trunc i16:$a)), (COPY_TO_REGCLASS $a, GPRegs)>;
def : Pat<(i8 (trunc i64:$a)), (i8 (EXTRACT_SUBREG $a, subreg_0))>;
def : Pat<(i16 (trunc i64:$a)), (i16 (EXTRACT_SUBREG $a, subreg_0))>;
def : Pat<(i32 (sext_inreg i32:$a, i8)), (FMA_S8_TO_S32 $a, (i64 0), (i64 0))>;
def : Pat<(i32 (sext_inreg i32:$a, i16)), (FMA_S16_TO_S32 $a, (i64 0), (i64 0))>;
def : KestrinUnary<fpextend, f32, f16, FMA_F16_TO_F32>;
// 64-bit sign extensions within the register: the low word extended to
// 32 bits first where the field is narrower, then widened by its sign.
def : Pat<(i64 (sext_inreg i64:$a, i32)), (FMA_S32_TO_S64 (i32 (EXTRACT_SUBREG $a, subreg_0)), (i64 0), (i64 0))>;
def : Pat<(i64 (sext_inreg i64:$a, i16)),
          (FMA_S32_TO_S64 (FMA_S16_TO_S32 (i32 (EXTRACT_SUBREG $a, subreg_0)), (i64 0), (i64 0)), (i64 0), (i64 0))>;
def : Pat<(i64 (sext_inreg i64:$a, i8)),
          (FMA_S32_TO_S64 (FMA_S8_TO_S32 (i32 (EXTRACT_SUBREG $a, subreg_0)), (i64 0), (i64 0)), (i64 0), (i64 0))>;

// ---- Vectors in one register ----------------------------------------------------
// Two 16-bit lanes from the low halves of two words.
def : Pat<(v2i16 (build_vector i16:$a, i16:$b)), (FMA_MKVEC_v2i16 $a, (i64 0), $b, (i64 0), (i64 0))>;
def : Pat<(v2f16 (build_vector f16:$a, f16:$b)), (FMA_MKVEC_v2i16 $a, (i64 0), $b, (i64 0), (i64 0))>;

// Leading zeros (32 for a zero word).
def : KestrinUnary<ctlz, i32, i32, FMA_CLZ_u32>;
def : KestrinUnary<ctlz_zero_undef, i32, i32, FMA_CLZ_u32>;
// A narrow value's leading zeros: those of the value widened by zeros,
// less the bits the widening added.
foreach op = [ctlz, ctlz_zero_undef] in {
  def : Pat<(i8 (op i8:$a)),
            (FMA_ISUB_i32 (FMA_CLZ_u32 (FMA_U8_TO_U32 $a, (i64 0), (i64 0)), (i64 0), (i64 0)), (i64 0), (i32 24),
                          (i64 0), (i64 0))>;
  def : Pat<(i16 (op i16:$a)),
            (FMA_ISUB_i32 (FMA_CLZ_u32 (FMA_U16_TO_U32 $a, (i64 0), (i64 0)), (i64 0), (i64 0)), (i64 0), (i32 16),
                          (i64 0), (i64 0))>;
  // Of 64 bits: the high word's when it is not zero, else 32 and the low
  // word's; the count widened by zeros.
  def : Pat<(i64 (op i64:$a)),
            (FMA_U32_TO_U64
               (FMA_CSEL_i32 (i32 (EXTRACT_SUBREG $a, subreg_1)), (i64 0), (i32 0), (i64 0),
                             (FMA_CLZ_u32 (i32 (EXTRACT_SUBREG $a, subreg_1)), (i64 0), (i64 0)), (i64 0),
                             (FMA_IADD_i32 (FMA_CLZ_u32 (i32 (EXTRACT_SUBREG $a, subreg_0)), (i64 0), (i64 0)), (i64 0),
                                           (i32 32), (i64 0), (i64 0)), (i64 0),
                             (i64 KestrinListNe)), (i64 0), (i64 0))>;
}

// Rotations: the value shifted left by the amount, or-ed with the value
// shifted right by the amount's negation (the shifts read the amount's
// low five or six bits, so an amount of 0 gives the value itself).
def : Pat<(i32 (rotl i32:$a, i32:$b)),
          (FMA_OR_i32 (FMA_LSHIFT_i32 $a, (i64 0), $b, (i64 0), (i64 0)), (i64 0),
                      (FMA_RSHIFT_i32 $a, (i64 0), (FMA_ISUB_i32 (i32 0), (i64 0), $b, (i64 0), (i64 0)), (i64 0),
                                      (i64 0)), (i64 0), (i64 0))>;
let Predicates = [KestrinHasClauses64] in {
def : Pat<(i64 (rotl i64:$a, i32:$b)),
          (FMA_OR_i64 (FMA_LSHIFT_i64 $a, (i64 0), $b, (i64 0), (i64 0)), (i64 0),
                      (FMA_RSHIFT_i64 $a, (i64 0), (FMA_ISUB_i32 (i32 0), (i64 0), $b, (i64 0), (i64 0)), (i64 0),
                                      (i64 0)), (i64 0), (i64 0))>;
def : Pat<(i64 (rotl i64:$a, i64:$b)),
          (FMA_OR_i64 (FMA_LSHIFT_i64 $a, (i64 0), (i32 (EXTRACT_SUBREG $b, subreg_0)), (i64 0), (i64 0)), (i64 0),
                      (FMA_RSHIFT_i64 $a, (i64 0),
                                      (FMA_ISUB_i32 (i32 0), (i64 0), (i32 (EXTRACT_SUBREG $b, subreg_0)), (i64 0),
                                                    (i64 0)), (i64 0), (i64 0)), (i64 0), (i64 0))>;
}

// ---- 64-bit integers in 32-bit clauses ----------------------------------------
// Without 64-bit clauses a 64-bit integer is a pair of words (low in
// subreg_0, high in subreg_1) and every operation runs on the words: the
// logic word by word, addition as the paired shift-add (whose ADD part
// takes the carry), subtraction with the borrow of the low words, the
// shifts as the paired double-width shifts, the product by the custom
// inserter. Constants, addresses and FAU words are moved word by word by
// the selector itself, and the selector turns each widening of a word to
// 64 bits (the patterns above build them) into the word and its sign word
// or zero.
def KestrinLo : OutPatFrag<(ops node:$a), (i32 (EXTRACT_SUBREG $a, subreg_0))>;
def KestrinHi : OutPatFrag<(ops node:$a), (i32 (EXTRACT_SUBREG $a, subreg_1))>;
def KestrinPair : OutPatFrag<(ops node:$lo, node:$hi), (REG_SEQUENCE GP64Regs, $lo, subreg_0, $hi, subreg_1)>;
class KestrinWords<SDPatternOperator node, Instruction inst>
    : Pat<(i64 (node i64:$a, i64:$b)),
          (KestrinPair (inst (KestrinLo $a), (i64 0), (KestrinLo $b), (i64 0), (i64 0)),
                       (inst (KestrinHi $a), (i64 0), (KestrinHi $b), (i64 0), (i64 0)))>;
class KestrinPairShift<SDPatternOperator node, Instruction inst>
    : Pat<(i64 (node i64:$a, i32:$b)), (inst (KestrinLo $a), (i64 0), (KestrinHi $a), (i64 0), $b, (i64 0), (i64 0))>;
class KestrinPairShift64<SDPatternOperator node, Instruction inst>
    : Pat<(i64 (node i64:$a, i64:$b)),
          (inst (KestrinLo $a), (i64 0), (KestrinHi $a), (i64 0), (KestrinLo $b), (i64 0), (i64 0))>;
// The low words' difference, and whether it borrowed (it is above the
// minuend's low word).
class KestrinLowDifference<dag a, dag b> {
  dag d = (FMA_ISUB_i32 (KestrinLo a), (i64 0), (KestrinLo b), (i64 0), (i64 0));
  dag borrow = (FMA_ICMP_u32 d, (i64 0), (KestrinLo a), (i64 0), (i64 KestrinListGt));
}
// a rotated left by b (shifts read the amount's low six bits).
class KestrinPairRotate<dag a, dag b> {
  dag d = (KestrinPair
             (FMA_OR_i32 (FMA_LSHIFT_DOUBLE_LO_i32 (KestrinLo a), (i64 0), (KestrinHi a), (i64 0), b, (i64 0), (i64 0)),
                         (i64 0),
                         (FMA_RSHIFT_LONG_LO_i32 (KestrinLo a), (i64 0), (KestrinHi a), (i64 0),
                                                 (FMA_ISUB_i32 (i32 0), (i64 0), b, (i64 0), (i64 0)), (i64 0), (i64 0)),
                         (i64 0), (i64 0)),
             (FMA_OR_i32 (ADD_LSHIFT_DOUBLE_HI_i32 (KestrinLo a), (i64 0), (KestrinHi a), (i64 0), b, (i64 0), (i64 0)),
                         (i64 0),
                         (ADD_RSHIFT_LONG_HI_i32 (KestrinLo a), (i64 0), (KestrinHi a), (i64 0),
                                                 (FMA_ISUB_i32 (i32 0), (i64 0), b, (i64 0), (i64 0)), (i64 0), (i64 0)),
                         (i64 0), (i64 0)));
}
let Predicates = [KestrinNoClauses64] in {
def : Pat<(i64 (add i64:$a, i64:$b)),
          (FMA_and_ADD_SHADDX_iBI64 (KestrinLo $a), (i64 0), (KestrinHi $a), (i64 0), (KestrinLo $b), (i64 0),
                                    (KestrinHi $b), (i64 0), (i32 0), (i64 0), (i64 0))>;
def : Pat<(i64 (sub i64:$a, i64:$b)),
          (KestrinPair KestrinLowDifference<(i64 $a), (i64 $b)>.d,
                       (FMA_ISUBB_i32 (KestrinHi $a), (i64 0), (KestrinHi $b), (i64 0),
                                      KestrinLowDifference<(i64 $a), (i64 $b)>.borrow, (i64 0), (i64 0)))>;
def : KestrinBinary<mul, i64, PSEUDO_IMUL_i64>;
def : KestrinWords<and, FMA_AND_i32>;
def : KestrinWords<or, FMA_OR_i32>;
def : KestrinWords<xor, FMA_XOR_i32>;
def : KestrinPairShift<shl, FMA_and_ADD_LSHIFT_DOUBLE_CO_v2i32>;
def : KestrinPairShift<srl, FMA_and_ADD_RSHIFT_LONG_CO_i64>;
def : KestrinPairShift<sra, FMA_and_ADD_ARSHIFT_LONG_CO_i64>;
def : KestrinPairShift64<shl, FMA_and_ADD_LSHIFT_DOUBLE_CO_v2i32>;
def : KestrinPairShift64<srl, FMA_and_ADD_RSHIFT_LONG_CO_i64>;
def : KestrinPairShift64<sra, FMA_and_ADD_ARSHIFT_LONG_CO_i64>;
def : Pat<(i64 (rotl i64:$a, i32:$b)), KestrinPairRotate<(i64 $a), (i32 $b)>.d>;
def : Pat<(i64 (rotl i64:$a, i64:$b)), KestrinPairRotate<(i64 $a), (KestrinLo $b)>.d>;
}

// ---- Double-precision constants --------------------------------------------------
// A double is its bit pattern moved in, as a 64-bit integer constant is:
// one 64-bit move where 64-bit clauses exist, else each word on its own,
// the two joined as a register pair.
def KestrinF64Lo : SDNodeXForm<fpimm, [{
  return CurDAG->getTargetConstant(uint32_t(N->getValueAPF().bitcastToAPInt().getZExtValue()), SDLoc(N), MVT::i32);
}]>;
def KestrinF64Hi : SDNodeXForm<fpimm, [{
  return CurDAG->getTargetConstant(uint32_t(N->getValueAPF().bitcastToAPInt().getZExtValue() >> 32), SDLoc(N),
                                   MVT::i32);
}]>;
def KestrinF64Bits : SDNodeXForm<fpimm, [{
  return CurDAG->getTargetConstant(N->getValueAPF().bitcastToAPInt().getZExtValue(), SDLoc(N), MVT::i64);
}]>;
let Predicates = [KestrinHasClauses64] in
def : Pat<(f64 fpimm:$v), (FMA_MOV_i64 (i64 (KestrinF64Bits $v)), (i64 0), (i64 0))>;
let Predicates = [KestrinNoClauses64] in
def : Pat<(f64 fpimm:$v), (KestrinPair (FMA_MOV_i32 (i32 (KestrinF64Lo $v)), (i64 0), (i64 0)),
                                       (FMA_MOV_i32 (i32 (KestrinF64Hi $v)), (i64 0), (i64 0)))>;

// ---- Loads and stores ----------------------------------------------------------------
// The address is two words (low, high): the halves of a 64-bit pointer, or
// a 32-bit pointer and 0.
multiclass KestrinLoad<ValueType vt, PatFrag ld, Instruction inst> {
  def : Pat<(vt (ld i64:$p)),
            (inst (i32 (EXTRACT_SUBREG $p, subreg_0)), (i64 0), (i32 (EXTRACT_SUBREG $p, subreg_1)), (i64 0),
                  (i64 0))>, Requires<[KestrinPointers64]>;
  def : Pat<(vt (ld i32:$p)), (inst $p, (i64 0), (i32 0), (i64 0), (i64 0))>, Requires<[KestrinPointers32]>;
}
multiclass KestrinStore<ValueType vt, PatFrag st, Instruction inst> {
  def : Pat<(st vt:$v, i64:$p),
            (inst $v, (i64 0), (i32 (EXTRACT_SUBREG $p, subreg_0)), (i64 0), (i32 (EXTRACT_SUBREG $p, subreg_1)),
                  (i64 0), (i64 0))>, Requires<[KestrinPointers64]>;
  def : Pat<(st vt:$v, i32:$p), (inst $v, (i64 0), $p, (i64 0), (i32 0), (i64 0), (i64 0))>,
        Requires<[KestrinPointers32]>;
}

defm : KestrinLoad<i32, load, ADD_LOAD_i32>;
defm : KestrinLoad<v2i16, load, ADD_LOAD_i32>;
defm : KestrinLoad<v4i8, load, ADD_LOAD_i32>;
defm : KestrinLoad<f32, load, ADD_LOAD_f32>;
defm : KestrinLoad<i64, load, ADD_LOAD_i64>;
defm : KestrinLoad<v2i32, load, ADD_LOAD_i64>;
defm : KestrinLoad<f64, load, ADD_LOAD_i64>;
defm : KestrinLoad<v2f32, load, ADD_LOAD_v2f32>;
defm : KestrinLoad<v3i32, load, ADD_LOAD_v3i32>;
defm : KestrinLoad<v3f32, load, ADD_LOAD_v3i32>;
defm : KestrinLoad<v4i32, load, ADD_LOAD_v4i32>;
defm : KestrinLoad<v4f32, load, ADD_LOAD_v4f32>;
defm : KestrinLoad<i32, zextloadi8, ADD_LOAD_i8>;
defm : KestrinLoad<i32, extloadi8, ADD_LOAD_i8>;
defm : KestrinLoad<i32, zextloadi16, ADD_LOAD_i16>;
defm : KestrinLoad<i32, extloadi16, ADD_LOAD_i16>;
defm : KestrinLoad<i8, load, ADD_LOAD_i8>;
defm : KestrinLoad<i16, load, ADD_LOAD_i16>;
// Vectors of small elements load as the word, pair or quad of their size.
defm : KestrinLoad<f16, load, ADD_LOAD_i16>;
defm : KestrinLoad<v2i8, load, ADD_LOAD_i16>;
defm : KestrinLoad<v2f16, load, ADD_LOAD_i32>;
defm : KestrinLoad<v4i16, load, ADD_LOAD_i64>;
defm : KestrinLoad<v4f16, load, ADD_LOAD_i64>;
defm : KestrinLoad<v8i8, load, ADD_LOAD_i64>;
defm : KestrinLoad<v2i64, load, ADD_LOAD_v4i32>;
defm : KestrinLoad<v2f64, load, ADD_LOAD_v4i32>;
defm : KestrinLoad<v8i16, load, ADD_LOAD_v4i32>;
defm : KestrinLoad<v8f16, load, ADD_LOAD_v4i32>;
defm : KestrinLoad<v16i8, load, ADD_LOAD_v4i32>;

// Loads extended to 64 bits: the narrow load, then its extension.
multiclass KestrinLoadThen<ValueType vt, PatFrag ld, Instruction inst, Instruction ext> {
  def : Pat<(vt (ld i64:$p)),
            (ext (inst (i32 (EXTRACT_SUBREG $p, subreg_0)), (i64 0), (i32 (EXTRACT_SUBREG $p, subreg_1)), (i64 0),
                       (i64 0)), (i64 0), (i64 0))>, Requires<[KestrinPointers64]>;
  def : Pat<(vt (ld i32:$p)), (ext (inst $p, (i64 0), (i32 0), (i64 0), (i64 0)), (i64 0), (i64 0))>,
        Requires<[KestrinPointers32]>;
}
defm : KestrinLoadThen<i64, zextloadi8, ADD_LOAD_i8, FMA_U32_TO_U64>;
defm : KestrinLoadThen<i64, extloadi8, ADD_LOAD_i8, FMA_U32_TO_U64>;
defm : KestrinLoadThen<i64, zextloadi16, ADD_LOAD_i16, FMA_U32_TO_U64>;
defm : KestrinLoadThen<i64, extloadi16, ADD_LOAD_i16, FMA_U32_TO_U64>;
defm : KestrinLoadThen<i64, zextloadi32, ADD_LOAD_i32, FMA_U32_TO_U64>;
defm : KestrinLoadThen<i64, extloadi32, ADD_LOAD_i32, FMA_U32_TO_U64>;
defm : KestrinLoadThen<i64, sextloadi32, ADD_LOAD_i32, FMA_S32_TO_S64>;
// By sign from 8 or 16 bits: to 32 bits first.
multiclass KestrinLoadThenWide<PatFrag ld, Instruction inst, Instruction ext> {
  def : Pat<(i64 (ld i64:$p)),
            (FMA_S32_TO_S64 (ext (inst (i32 (EXTRACT_SUBREG $p, subreg_0)), (i64 0), (i32 (EXTRACT_SUBREG $p, subreg_1)),
                                       (i64 0), (i64 0)), (i64 0), (i64 0)), (i64 0), (i64 0))>,
        Requires<[KestrinPointers64]>;
  def : Pat<(i64 (ld i32:$p)),
            (FMA_S32_TO_S64 (ext (inst $p, (i64 0), (i32 0), (i64 0), (i64 0)), (i64 0), (i64 0)), (i64 0), (i64 0))>,
        Requires<[KestrinPointers32]>;
}
defm : KestrinLoadThenWide<sextloadi8, ADD_LOAD_i8, FMA_S8_TO_S32>;
defm : KestrinLoadThenWide<sextloadi16, ADD_LOAD_i16, FMA_S16_TO_S32>;

def : Pat<(i32 (sextloadi8 i64:$p)),
          (FMA_S8_TO_S32 (ADD_LOAD_i8 (i32 (EXTRACT_SUBREG $p, subreg_0)), (i64 0),
                                      (i32 (EXTRACT_SUBREG $p, subreg_1)), (i64 0), (i64 0)), (i64 0), (i64 0))>,
      Requires<[KestrinPointers64]>;
def : Pat<(i32 (sextloadi16 i64:$p)),
          (FMA_S16_TO_S32 (ADD_LOAD_i16 (i32 (EXTRACT_SUBREG $p, subreg_0)), (i64 0),
                                        (i32 (EXTRACT_SUBREG $p, subreg_1)), (i64 0), (i64 0)), (i64 0), (i64 0))>,
      Requires<[KestrinPointers64]>;
def : Pat<(i32 (sextloadi8 i32:$p)),
          (FMA_S8_TO_S32 (ADD_LOAD_i8 $p, (i64 0), (i32 0), (i64 0), (i64 0)), (i64 0), (i64 0))>,
      Requires<[KestrinPointers32]>;
def : Pat<(i32 (sextloadi16 i32:$p)),
          (FMA_S16_TO_S32 (ADD_LOAD_i16 $p, (i64 0), (i32 0), (i64 0), (i64 0)), (i64 0), (i64 0))>,
      Requires<[KestrinPointers32]>;

defm : KestrinStore<i32, store, ADD_STORE_i32>;
defm : KestrinStore<v2i16, store, ADD_STORE_i32>;
defm : KestrinStore<v4i8, store, ADD_STORE_i32>;
defm : KestrinStore<f32, store, ADD_STORE_f32>;
defm : KestrinStore<i64, store, ADD_STORE_i64>;
defm : KestrinStore<v2i32, store, ADD_STORE_i64>;
defm : KestrinStore<f64, store, ADD_STORE_i64>;
defm : KestrinStore<v2f32, store, ADD_STORE_v2f32>;
defm : KestrinStore<v3i32, store, ADD_STORE_v3i32>;
defm : KestrinStore<v3f32, store, ADD_STORE_v3i32>;
defm : KestrinStore<v4i32, store, ADD_STORE_v4i32>;
defm : KestrinStore<v4f32, store, ADD_STORE_v4f32>;
defm : KestrinStore<i32, truncstorei8, ADD_STORE_i8>;
defm : KestrinStore<i32, truncstorei16, ADD_STORE_i16>;
defm : KestrinStore<i8, store, ADD_STORE_i8>;
defm : KestrinStore<i16, store, ADD_STORE_i16>;
defm : KestrinStore<f16, store, ADD_STORE_i16>;
defm : KestrinStore<v2i8, store, ADD_STORE_i16>;
defm : KestrinStore<v2f16, store, ADD_STORE_i32>;
defm : KestrinStore<v4i16, store, ADD_STORE_i64>;
defm : KestrinStore<v4f16, store, ADD_STORE_i64>;
defm : KestrinStore<v8i8, store, ADD_STORE_i64>;
defm : KestrinStore<v2i64, store, ADD_STORE_v4i32>;
defm : KestrinStore<v2f64, store, ADD_STORE_v4i32>;
defm : KestrinStore<v8i16, store, ADD_STORE_v4i32>;
defm : KestrinStore<v8f16, store, ADD_STORE_v4i32>;
defm : KestrinStore<v16i8, store, ADD_STORE_v4i32>;
// A 64-bit value stored narrower: its low word.
multiclass KestrinStoreLow<PatFrag st, Instruction inst> {
  def : Pat<(st i64:$v, i64:$p),
            (inst (i32 (EXTRACT_SUBREG $v, subreg_0)), (i64 0), (i32 (EXTRACT_SUBREG $p, subreg_0)), (i64 0),
                  (i32 (EXTRACT_SUBREG $p, subreg_1)), (i64 0), (i64 0))>, Requires<[KestrinPointers64]>;
  def : Pat<(st i64:$v, i32:$p),
            (inst (i32 (EXTRACT_SUBREG $v, subreg_0)), (i64 0), $p, (i64 0), (i32 0), (i64 0), (i64 0))>,
        Requires<[KestrinPointers32]>;
}
defm : KestrinStoreLow<truncstorei8, ADD_STORE_i8>;
defm : KestrinStoreLow<truncstorei16, ADD_STORE_i16>;
defm : KestrinStoreLow<truncstorei32, ADD_STORE_i32>;

// ---- Modifier nodes selected on their own ----------------------------------------------
// A negation or absolute value that no instruction took into a source
// becomes its own instruction (the selector selects these after the main
// pass): the sign bits flipped or cleared, an integer subtracted from 0.
class KestrinSignBits<SDPatternOperator node, ValueType vt, Instruction inst, int mask>
    : Pat<(vt (node vt:$a)), (inst $a, (i64 0), (i32 mask), (i64 0), (i64 0))>;
def : KestrinSignBits<KestrinInNeg, f32, FMA_XOR_i32, 0x80000000>;
def : KestrinSignBits<KestrinInNeg, f16, FMA_XOR_i32, 0x8000>;
def : KestrinSignBits<KestrinInNeg, v2f16, FMA_XOR_i32, 0x80008000>;
def : KestrinSignBits<KestrinInAbs, f32, FMA_AND_i32, 0x7fffffff>;
def : KestrinSignBits<KestrinInAbs, f16, FMA_AND_i32, 0x7fff>;
def : KestrinSignBits<KestrinInAbs, v2f16, FMA_AND_i32, 0x7fff7fff>;
def : Pat<(i32 (KestrinInNeg i32:$a)), (FMA_ISUB_i32 (i32 0), (i64 0), $a, (i64 0), (i64 0))>;
def : Pat<(i16 (KestrinInNeg i16:$a)), (FMA_ISUB_i32 (i32 0), (i64 0), $a, (i64 0), (i64 0))>;
def : Pat<(i8 (KestrinInNeg i8:$a)), (FMA_ISUB_i32 (i32 0), (i64 0), $a, (i64 0), (i64 0))>;
let Predicates = [KestrinHasClauses64] in
def : Pat<(i64 (KestrinInNeg i64:$a)), (FMA_ISUB_i64 (i64 0), (i64 0), $a, (i64 0), (i64 0))>;
// Without 64-bit clauses: the low word negated, and the high word's with
// the borrow of a nonzero low word.
let Predicates = [KestrinNoClauses64] in
def : Pat<(i64 (KestrinInNeg i64:$a)),
          (KestrinPair (FMA_ISUB_i32 (i32 0), (i64 0), (KestrinLo $a), (i64 0), (i64 0)),
                       (FMA_ISUBB_i32 (i32 0), (i64 0), (KestrinHi $a), (i64 0),
                                      (FMA_ICMP_u32 (KestrinLo $a), (i64 0), (i32 0), (i64 0), (i64 KestrinListNe)),
                                      (i64 0), (i64 0)))>;
// A lane no instruction took as a source: the register shifted down to it
// (the lane's value in the low bits, the rest cleared).
class KestrinLaneShift<SDPatternOperator node, ValueType vt, ValueType reg, int amount>
    : Pat<(vt (node reg:$a)), (FMA_RSHIFT_i32 $a, (i64 0), (i32 amount), (i64 0), (i64 0))>;
foreach reg = [i32, v2i16, v2f16] in {
  def : KestrinLaneShift<KestrinInSwizzleYY, i16, reg, 16>;
  def : KestrinLaneShift<KestrinInSwizzleYY, f16, reg, 16>;
}
// Where no source field takes them (the packed 16-bit integer instructions
// have none): the low half twice, and the halves swapped by the swizzle's
// "h10" (code 95, one-code list).
defvar KestrinListH10 = 0x5F10;
foreach vt = [v2i16, v2f16] in {
  foreach reg = [i32, v2i16, v2f16, i16, f16] in
    def : Pat<(vt (KestrinInSwizzleXX reg:$a)), (FMA_MKVEC_v2i16 $a, (i64 0), $a, (i64 0), (i64 0))>;
  foreach reg = [i32, v2i16, v2f16] in
    def : Pat<(vt (KestrinInSwizzleYX reg:$a)), (FMA_SWZ_v2i16 $a, (i64 KestrinListH10), (i64 0))>;
}
foreach reg = [i32, v4i8, v2i8, i16] in {
  def : KestrinLaneShift<KestrinInLane1, i8, reg, 8>;
  def : KestrinLaneShift<KestrinInLane2, i8, reg, 16>;
  def : KestrinLaneShift<KestrinInLane3, i8, reg, 24>;
}

// ---- GPU intrinsics -----------------------------------------------------------------
// The work-group barrier, a message of its own.
def : Pat<(KestrinGpuBarrier), (ADD_BARRIER (i64 0))>;
// A memory fence, whatever its ordering and scope.
def : Pat<(KestrinFence), (FMA_FENCE (i64 0))>;
// What the three-element walk leaves of a split access's address.
def : KestrinBinary<KestrinGpuAddV3Combine, i32, FMA_IADD_i32>;
let Predicates = [KestrinHasClauses64] in
def : KestrinBinary<KestrinGpuAddV3Combine, i64, FMA_IADD_i64>;
let Predicates = [KestrinNoClauses64] in
def : Pat<(i64 (KestrinGpuAddV3Combine i64:$a, i64:$b)),
          (FMA_and_ADD_SHADDX_iBI64 (KestrinLo $a), (i64 0), (KestrinHi $a), (i64 0), (KestrinLo $b), (i64 0),
                                    (KestrinHi $b), (i64 0), (i32 0), (i64 0), (i64 0))>;

// ---- Control -------------------------------------------------------------------------
def : Pat<(KestrinEOS), (C_EOS)>;
// The registers of the returned values go along as uses.
def : Pat<(KestrinRet), (PSEUDO_RET)>;
def : Pat<(br bb:$t), (ADD_JUMP bb:$t, (i64 0), (i64 0))>;
// Taken when the condition word is not zero.
def : Pat<(brcond i32:$c, bb:$t), (ADD_BRANCHZ_i32 $c, (i64 0), bb:$t, (i64 0), (i64 KestrinListNe))>;
// A 64-bit boolean is 0 or 1: its low word decides.
def : Pat<(brcond i64:$c, bb:$t),
          (ADD_BRANCHZ_i32 (i32 (EXTRACT_SUBREG $c, subreg_0)), (i64 0), bb:$t, (i64 0), (i64 KestrinListNe))>;
// A narrow boolean's register holds undefined bits above it.
def : Pat<(brcond i8:$c, bb:$t),
          (ADD_BRANCHZ_i32 (FMA_U8_TO_U32 $c, (i64 0), (i64 0)), (i64 0), bb:$t, (i64 0), (i64 KestrinListNe))>;
def : Pat<(brcond i16:$c, bb:$t),
          (ADD_BRANCHZ_i32 (FMA_U16_TO_U32 $c, (i64 0), (i64 0)), (i64 0), bb:$t, (i64 0), (i64 KestrinListNe))>;

// ---- Bit counting, byte swaps, narrow vectors and 64-bit conversions ----------------
// The GPU has no population-count or byte-swap instruction: both are
// built from shifts, masks and adds on the 32-bit register.
class KestrinAndImm<dag a, int mask> { dag d = (FMA_AND_i32 a, (i64 0), (i32 mask), (i64 0), (i64 0)); }
class KestrinShlImm<dag a, int n> { dag d = (FMA_LSHIFT_i32 a, (i64 0), (i32 n), (i64 0), (i64 0)); }
class KestrinSrlImm<dag a, int n> { dag d = (FMA_RSHIFT_i32 a, (i64 0), (i32 n), (i64 0), (i64 0)); }
class KestrinOr<dag a, dag b> { dag d = (FMA_OR_i32 a, (i64 0), b, (i64 0), (i64 0)); }
class KestrinAdd<dag a, dag b> { dag d = (FMA_IADD_i32 a, (i64 0), b, (i64 0), (i64 0)); }

// The set bits of a word, counted in pairs, nibbles and bytes; the four
// byte counts summed into the top byte by one multiply.
class KestrinPopcount<dag x> {
  dag pairs = (FMA_ISUB_i32 x, (i64 0), KestrinAndImm<KestrinSrlImm<x, 1>.d, 0x55555555>.d, (i64 0), (i64 0));
  dag nibbles = KestrinAdd<KestrinAndImm<pairs, 0x33333333>.d,
                           KestrinAndImm<KestrinSrlImm<pairs, 2>.d, 0x33333333>.d>.d;
  dag bytes = KestrinAndImm<KestrinAdd<nibbles, KestrinSrlImm<nibbles, 4>.d>.d, 0x0F0F0F0F>.d;
  dag d = KestrinSrlImm<(FMA_IMUL_i32 bytes, (i64 0), (i32 0x01010101), (i64 0), (i64 0)), 24>.d;
}
def : Pat<(i32 (ctpop i32:$a)), KestrinPopcount<(i32 $a)>.d>;

// The four bytes of a word in the opposite order.
class KestrinByteSwap<dag x> {
  dag d = KestrinOr<KestrinOr<KestrinShlImm<x, 24>.d, KestrinShlImm<KestrinAndImm<x, 0xFF00>.d, 8>.d>.d,
                    KestrinOr<KestrinAndImm<KestrinSrlImm<x, 8>.d, 0xFF00>.d, KestrinSrlImm<x, 24>.d>.d>.d;
}
def : Pat<(i32 (bswap i32:$a)), KestrinByteSwap<(i32 $a)>.d>;
// The low two bytes swapped (the register's upper bits are undefined, so
// the byte shifted down is masked).
def : Pat<(i16 (bswap i16:$a)),
          KestrinOr<KestrinShlImm<(i16 $a), 8>.d, KestrinAndImm<KestrinSrlImm<(i16 $a), 8>.d, 0xFF>.d>.d>;
// Of 64 bits: each word swapped, the words exchanged.
def : Pat<(i64 (bswap i64:$a)),
          (REG_SEQUENCE GP64Regs, KestrinByteSwap<(i32 (EXTRACT_SUBREG $a, subreg_1))>.d, subreg_0,
                        KestrinByteSwap<(i32 (EXTRACT_SUBREG $a, subreg_0))>.d, subreg_1)>;

// Two 8-bit lanes from the low bytes of two words: the second shifted
// over the first widened by zeros.
def : Pat<(v2i8 (build_vector i8:$a, i8:$b)),
          KestrinOr<KestrinShlImm<(i8 $b), 8>.d, (FMA_U8_TO_U32 $a, (i64 0), (i64 0))>.d>;

// 8-bit values widened to 16 bits: to 32 bits (the upper bits of a 16-bit
// value are undefined, so the wider extension serves).
def : KestrinUnary<zext, i16, i8, FMA_U8_TO_U32>;
def : KestrinUnary<anyext, i16, i8, FMA_U8_TO_U32>;
def : KestrinUnary<sext, i16, i8, FMA_S8_TO_S32>;
def : Pat<(i16 (sext_inreg i16:$a, i8)), (FMA_S8_TO_S32 $a, (i64 0), (i64 0))>;

// A boolean bit extended in place: 0 or -1 from bit 0.
class KestrinBitToMask<dag x> {
  dag d = (FMA_ISUB_i32 (i32 0), (i64 0), KestrinAndImm<x, 1>.d, (i64 0), (i64 0));
}
def : Pat<(i32 (sext_inreg i32:$a, i1)), KestrinBitToMask<(i32 $a)>.d>;
def : Pat<(i16 (sext_inreg i16:$a, i1)), KestrinBitToMask<(i16 $a)>.d>;
def : Pat<(i8 (sext_inreg i8:$a, i1)), KestrinBitToMask<(i8 $a)>.d>;
def : Pat<(i64 (sext_inreg i64:$a, i1)),
          (FMA_S32_TO_S64 KestrinBitToMask<(i32 (EXTRACT_SUBREG $a, subreg_0))>.d, (i64 0), (i64 0))>;

// Single precision to and from 64-bit integers: the custom inserter's
// sequences, rounding toward zero to integers (as C converts) and to
// nearest even to single precision.
def : KestrinUnary<fp_to_sint, i64, f32, PSEUDO_F32_TO_S64_RTZ>;
def : KestrinUnary<fp_to_uint, i64, f32, PSEUDO_F32_TO_U64_RTZ>;
def : KestrinUnary<sint_to_fp, f32, i64, PSEUDO_S64_TO_F32_RTE>;
def : KestrinUnary<uint_to_fp, f32, i64, PSEUDO_U64_TO_F32_RTE>;
// Longs to doubles round once, to the nearest (the GPU's default mode);
// a word is widened first, exactly.
let Predicates = [KestrinHasFp64] in {
def : KestrinUnary<sint_to_fp, f64, i64, FMA_S64_TO_F64>;
def : KestrinUnary<uint_to_fp, f64, i64, FMA_U64_TO_F64>;
def : Pat<(f64 (sint_to_fp i32:$a)), (FMA_S64_TO_F64 (FMA_S32_TO_S64 $a, (i64 0), (i64 0)), (i64 0), (i64 0))>;
def : Pat<(f64 (uint_to_fp i32:$a)), (FMA_U64_TO_F64 (FMA_U32_TO_U64 $a, (i64 0), (i64 0)), (i64 0), (i64 0))>;
// Bytes and halves are widened to words first.
foreach c = [[sint_to_fp, i8, FMA_S8_TO_S32, FMA_S32_TO_S64, FMA_S64_TO_F64],
             [sint_to_fp, i16, FMA_S16_TO_S32, FMA_S32_TO_S64, FMA_S64_TO_F64],
             [uint_to_fp, i8, FMA_U8_TO_U32, FMA_U32_TO_U64, FMA_U64_TO_F64],
             [uint_to_fp, i16, FMA_U16_TO_U32, FMA_U32_TO_U64, FMA_U64_TO_F64]] in
def : Pat<(f64 (!cast<SDNode>(c[0]) !cast<ValueType>(c[1]):$a)),
          (!cast<Instruction>(c[4]) (!cast<Instruction>(c[3]) (!cast<Instruction>(c[2]) $a, (i64 0), (i64 0)),
                                     (i64 0), (i64 0)), (i64 0), (i64 0))>;
}

// Single-precision division: a pseudo the custom inserter expands (the
// numerator times the denominator's refined reciprocal).
def : KestrinBinary<fdiv, f32, PSEUDO_FDIV_f32>;
// By a normal constant the reciprocal and its exponent are worked out while
// compiling (the same steps on the GPU math folder's evaluator): the
// quotient is the same bits, in one scaled product. Zeros, denormals,
// infinities and NaNs keep the general form, whose steps the flush-to-zero
// mode changes.
def KestrinNormalF32 : PatLeaf<(fpimm), [{
  return &N->getValueAPF().getSemantics() == &APFloat::IEEEsingle() && N->getValueAPF().isNormal();
}]>;
def KestrinF32Bits : SDNodeXForm<fpimm, [{
  return CurDAG->getTargetConstant(N->getValueAPF().bitcastToAPInt().getZExtValue(), SDLoc(N), MVT::i32);
}]>;
let AddedComplexity = 10 in
def : Pat<(f32 (fdiv f32:$a, KestrinNormalF32:$b)), (PSEUDO_FDIV_IMM_f32 $a, (KestrinF32Bits $b), (i64 0))>;
