//===-- Kestrin instructions (the first few) -------------------------------===//
//
// Only the instructions the target description itself names exist so far:
// the no-ops of both slots, the call-frame pseudos, the stack accesses that
// frame-index elimination writes, the forms the source-modifier rules of
// the subtarget name, and one instruction of each itinerary class. Their
// operand lists follow the hardware layout (destinations, then each source
// followed by its modifier list, then the instruction's own modifier list)
// but are provisional: the instruction-set description replaces them.
//
// Opcode numbers are whatever TableGen assigns; code names them by the
// generated enum, never by number.
//
//===----------------------------------------------------------------------===//

// Bits 1 to 3 of TSFlags: the tuple slot the instruction takes.
def KestrinSlotNone      : KestrinSlotClass<0>;
def KestrinSlotFma       : KestrinSlotClass<1>;
def KestrinSlotAdd       : KestrinSlotClass<2>;
def KestrinSlotFmaAndAdd : KestrinSlotClass<3>;
def KestrinSlotSeq       : KestrinSlotClass<4>;

class KestrinInst<dag outs, dag ins, InstrItinClass itin, KestrinSlotClass slot>
    : Instruction {
  let Namespace = "Kestrin";
  let OutOperandList = outs;
  let InOperandList = ins;
  let Itinerary = itin;
  let TSFlags{3-1} = slot.Value;
  let hasSideEffects = 0;
}

// The input operands of an instruction with n sources: each source is a
// value operand (register, immediate or frame index) followed by that
// source's modifier list; the instruction's own modifier list comes last.
defvar KestrinSrc0 = (ins i64imm:$mods);
defvar KestrinSrc1 = (ins unknown:$s0, i64imm:$m0, i64imm:$mods);
defvar KestrinSrc2 = (ins unknown:$s0, i64imm:$m0, unknown:$s1, i64imm:$m1, i64imm:$mods);
defvar KestrinSrc3 = (ins unknown:$s0, i64imm:$m0, unknown:$s1, i64imm:$m1,
                          unknown:$s2, i64imm:$m2, i64imm:$mods);
defvar KestrinSrc4 = (ins unknown:$s0, i64imm:$m0, unknown:$s1, i64imm:$m1,
                          unknown:$s2, i64imm:$m2, unknown:$s3, i64imm:$m3, i64imm:$mods);
defvar KestrinSrc5 = (ins unknown:$s0, i64imm:$m0, unknown:$s1, i64imm:$m1,
                          unknown:$s2, i64imm:$m2, unknown:$s3, i64imm:$m3,
                          unknown:$s4, i64imm:$m4, i64imm:$mods);

class FmaInst<dag outs, dag ins>   : KestrinInst<outs, ins, IIC_Fma, KestrinSlotFma>;
class Fma64Inst<dag outs, dag ins> : KestrinInst<outs, ins, IIC_Fma64, KestrinSlotFma>;
class AddInst<dag outs, dag ins>   : KestrinInst<outs, ins, IIC_Add, KestrinSlotAdd>;
class Add64Inst<dag outs, dag ins> : KestrinInst<outs, ins, IIC_Add64, KestrinSlotAdd>;
class FmaAddInst<dag outs, dag ins>
    : KestrinInst<outs, ins, IIC_FmaAdd, KestrinSlotFmaAndAdd>;

// No-ops of the two slots.
def FMA_NOP_i32 : FmaInst<(outs), KestrinSrc0>;
def FMA_NOP_i64 : Fma64Inst<(outs), KestrinSrc0>;
def ADD_NOP_i32 : AddInst<(outs), KestrinSrc0>;
def ADD_NOP_i64 : Add64Inst<(outs), KestrinSrc0>;

// Call-frame set-up and destroy: the amount, then the callee's.
let isCodeGenOnly = 1, hasSideEffects = 1 in {
def C_CALL_SETUP_i32   : KestrinInst<(outs), (ins i32imm:$amt, i32imm:$amt2), IIC_Pseudo, KestrinSlotNone>;
def C_CALL_DESTROY_i32 : KestrinInst<(outs), (ins i32imm:$amt, i32imm:$amt2), IIC_Pseudo, KestrinSlotNone>;
}

// The 64-bit address of a stack object: (destination pair, frame index).
let isCodeGenOnly = 1 in
def PSEUDO_FI_i64 : KestrinInst<(outs GP64Regs:$dst), (ins unknown:$fi), IIC_Pseudo, KestrinSlotNone>;

// Moves and adds that frame-index elimination writes.
// (FMA_IADD_i32 is among the forms below.)
def FMA_MOV_i32 : FmaInst<(outs GPRegs:$dst), KestrinSrc1>;

// Stack accesses: a load has (value; address low, address high, offset,
// one more source); a store (value, address low, address high, offset, one
// more source). The wide pseudos are split into pieces of at most 16 bytes
// when frame indices are eliminated.
let mayLoad = 1 in {
def FMA_and_ADD_LOAD_sBI_i32   : FmaAddInst<(outs GPRegs:$dst), KestrinSrc4>;
def FMA_and_ADD_LOAD_sBI_v2i32 : FmaAddInst<(outs GP64Regs:$dst), KestrinSrc4>;
def FMA_and_ADD_LOAD_sBI_v3i32 : FmaAddInst<(outs GP96Regs:$dst), KestrinSrc4>;
def FMA_and_ADD_LOAD_sBI_v4i32 : FmaAddInst<(outs GP128Regs:$dst), KestrinSrc4>;
def FMA_and_ADD_PSEUDO_LOAD_BI_i160 : FmaAddInst<(outs GP160Regs:$dst), KestrinSrc4>;
def FMA_and_ADD_PSEUDO_LOAD_BI_i192 : FmaAddInst<(outs GP192Regs:$dst), KestrinSrc4>;
def FMA_and_ADD_PSEUDO_LOAD_BI_i224 : FmaAddInst<(outs GP224Regs:$dst), KestrinSrc4>;
def FMA_and_ADD_PSEUDO_LOAD_BI_i256 : FmaAddInst<(outs GP256Regs:$dst), KestrinSrc4>;
}
let mayStore = 1 in {
def FMA_and_ADD_STORE_sBI_i32   : FmaAddInst<(outs), KestrinSrc5>;
def FMA_and_ADD_STORE_sBI_v2i32 : FmaAddInst<(outs), KestrinSrc5>;
def FMA_and_ADD_STORE_sBI_v3i32 : FmaAddInst<(outs), KestrinSrc5>;
def FMA_and_ADD_STORE_sBI_v4i32 : FmaAddInst<(outs), KestrinSrc5>;
def FMA_and_ADD_PSEUDO_STORE_BI_i160 : FmaAddInst<(outs), KestrinSrc5>;
def FMA_and_ADD_PSEUDO_STORE_BI_i192 : FmaAddInst<(outs), KestrinSrc5>;
def FMA_and_ADD_PSEUDO_STORE_BI_i224 : FmaAddInst<(outs), KestrinSrc5>;
def FMA_and_ADD_PSEUDO_STORE_BI_i256 : FmaAddInst<(outs), KestrinSrc5>;
}

// The forms the source-modifier rules name, in both slots.
multiclass FmaAndAdd<dag outs, dag ins> {
  def FMA_#NAME : FmaInst<outs, ins>;
  def ADD_#NAME : AddInst<outs, ins>;
}
multiclass FmaAndAdd64<dag outs, dag ins> {
  def FMA_#NAME : Fma64Inst<outs, ins>;
  def ADD_#NAME : Add64Inst<outs, ins>;
}
foreach op = ["U8_TO_U32", "S8_TO_S32", "U8_TO_F32", "S8_TO_F32",
              "V2S8_TO_V2S16", "V2S8_TO_V2F16", "V2U8_TO_V2U16", "V2U8_TO_V2F16",
              "F16_TO_F32", "F16_TO_S32", "F16_TO_U32", "S16_TO_S32", "S16_TO_F32",
              "U16_TO_U32", "U16_TO_F32", "FROUND_f32", "LOGB_f32", "ILOGB_f32",
              "FREXPE_f32", "FREXPM_f32"] in
  defm op : FmaAndAdd<(outs GPRegs:$dst), KestrinSrc1>;
foreach op = ["FADD_f32", "FCMP_f32", "MKVEC_v2i16",
              "IADD_i32", "IADD_s32", "IADD_u32", "ISUB_i32", "ISUB_s32", "ISUB_u32",
              "IADD_v4i8", "IADD_v4s8", "IADD_v4u8", "ISUB_v4i8", "ISUB_v4s8", "ISUB_v4u8",
              "IADD_v2i16", "IADD_v2s16", "IADD_v2u16", "ISUB_v2i16", "ISUB_v2s16", "ISUB_v2u16"] in
  defm op : FmaAndAdd<(outs GPRegs:$dst), KestrinSrc2>;
foreach op = ["IADD_i64", "IADD_s64", "IADD_u64"] in
  defm op : FmaAndAdd64<(outs GP64Regs:$dst), KestrinSrc2>;
let isBranch = 1, isTerminator = 1 in
def ADD_BRANCH_f32 : AddInst<(outs), KestrinSrc3>;

// The one instruction of each of the last two itinerary classes.
def FMA_and_ADD_VN_ASST_v2f64
    : KestrinInst<(outs GP64Regs:$dst), KestrinSrc2, IIC_VnAsst, KestrinSlotFmaAndAdd>;
def SEQ_YUV_FAST_TRANSFORM
    : KestrinInst<(outs GP128Regs:$dst), KestrinSrc2, IIC_Sequencer, KestrinSlotSeq>;
