//===-- Kestrin uniform-buffer loads at a run-time offset ------------------===//
//
// A uniform read the fast-access uniforms cannot serve (its offset is only
// known at run time, or its bytes were not preloaded) is a load message of
// the ADD unit through the job's uniform-buffer table: source 0 is the
// byte offset, source 1 the buffer's index in the table the draw or
// compute descriptor points at. The unit reads the table entry (the
// buffer's address in bits 12 and up, in 16-byte units, and its size in
// 16-byte units minus one in bits 0-11) and then the buffer's bytes; an
// access that does not lie inside the buffer faults.
//
// On GPUs with shader resource tables the job's descriptor points at a
// directory of 16-byte entries instead (the word at byte 32, its low six
// bits ignored); the low 56 bits of an entry's first word are the address
// of a resource table of 32-byte entries. The load names the table with a
// third source: table 62 reads the bytes of resource table s1 itself
// (entry s1 of the directory); any other table t reads the buffer of
// entry s1 of table t, whose size in bytes is the word at byte 4 of the
// entry and whose address the 64-bit word at byte 8.
//
// Numbers this file takes: ADD opcodes 0xF8-0xFD and 0x8A-0x8F; semantics
// classes 210 and 220.
//
//===----------------------------------------------------------------------===//

def KS_LOAD_UBO : KestrinSem<210>; // d = bytes [s0, s0 + width / 8) of uniform buffer s1, width bits

let mayLoad = 1, PairingMask = 2, MessageEntry = KM_Load.Index in {
let Width = 8 in
def ADD_LOAD_UBO_i8 : AddRow<"LOAD_UBO_i8", (outs GPRegs:$dst), KestrinSrc2, 2, 0xF8, KS_LOAD_UBO>;
let Width = 16 in
def ADD_LOAD_UBO_i16 : AddRow<"LOAD_UBO_i16", (outs GPRegs:$dst), KestrinSrc2, 2, 0xF9, KS_LOAD_UBO>;
def ADD_LOAD_UBO_i32 : AddRow<"LOAD_UBO_i32", (outs GPRegs:$dst), KestrinSrc2, 2, 0xFA, KS_LOAD_UBO>;
let Width = 64 in
def ADD_LOAD_UBO_i64 : AddRow<"LOAD_UBO_i64", (outs GP64Regs:$dst), KestrinSrc2, 2, 0xFB, KS_LOAD_UBO>;
let Width = 96 in
def ADD_LOAD_UBO_v3i32 : AddRow<"LOAD_UBO_v3i32", (outs GP96Regs:$dst), KestrinSrc2, 2, 0xFC, KS_LOAD_UBO>;
let Width = 128 in
def ADD_LOAD_UBO_v4i32 : AddRow<"LOAD_UBO_v4i32", (outs GP128Regs:$dst), KestrinSrc2, 2, 0xFD, KS_LOAD_UBO>;
}

def KS_LOAD_SRT : KestrinSem<220>; // d = bytes [s0, s0 + width / 8) of buffer s1 of resource table s2, width bits

let mayLoad = 1, PairingMask = 2, MessageEntry = KM_Load.Index in {
let Width = 8 in
def ADD_LOAD_SRT_i8 : AddRow<"LOAD_SRT_i8", (outs GPRegs:$dst), KestrinSrc3, 3, 0x8A, KS_LOAD_SRT>;
let Width = 16 in
def ADD_LOAD_SRT_i16 : AddRow<"LOAD_SRT_i16", (outs GPRegs:$dst), KestrinSrc3, 3, 0x8B, KS_LOAD_SRT>;
def ADD_LOAD_SRT_i32 : AddRow<"LOAD_SRT_i32", (outs GPRegs:$dst), KestrinSrc3, 3, 0x8C, KS_LOAD_SRT>;
let Width = 64 in
def ADD_LOAD_SRT_i64 : AddRow<"LOAD_SRT_i64", (outs GP64Regs:$dst), KestrinSrc3, 3, 0x8D, KS_LOAD_SRT>;
let Width = 96 in
def ADD_LOAD_SRT_v3i32 : AddRow<"LOAD_SRT_v3i32", (outs GP96Regs:$dst), KestrinSrc3, 3, 0x8E, KS_LOAD_SRT>;
let Width = 128 in
def ADD_LOAD_SRT_v4i32 : AddRow<"LOAD_SRT_v4i32", (outs GP128Regs:$dst), KestrinSrc3, 3, 0x8F, KS_LOAD_SRT>;
}

// llvm.kestrin.ld.uniform (buffer, byte offset, table mode): the plain
// table's modes (-1, 0) without resource tables, a table index with them
// (kestrinSelectorCoversUniformLoad).
def SDTKestrinLdUniform : SDTypeProfile<1, 3, [SDTCisVT<1, i32>, SDTCisVT<2, i32>, SDTCisVT<3, i32>]>;
def KestrinLdUniform : SDNode<"KestrinISD::GPU_INTRINSIC_ld_uniform", SDTKestrinLdUniform>;

def KestrinHasResourceTables : Predicate<"Subtarget->hasShaderresourcetables()">;
def KestrinNoResourceTables : Predicate<"!Subtarget->hasShaderresourcetables()">;

// The buffer index is taken where it is (a constant or a fast-access
// uniform) when it can be; the table index is a constant, which shares
// the tuple's constant slot with a constant buffer index.
multiclass KestrinUniformLoadPats<ValueType vt, Instruction plain, Instruction srt> {
  let Predicates = [KestrinNoResourceTables] in {
  def : Pat<(vt (KestrinLdUniform KestrinLeaf32:$b, i32:$o, (i32 imm))),
            (plain $o, (i64 0), KestrinLeaf32:$b, (i64 0), (i64 0))>;
  def : Pat<(vt (KestrinLdUniform i32:$b, i32:$o, (i32 imm))), (plain $o, (i64 0), $b, (i64 0), (i64 0))>;
  }
  let Predicates = [KestrinHasResourceTables] in {
  def : Pat<(vt (KestrinLdUniform KestrinLiteral32:$b, i32:$o, KestrinLiteral32:$t)),
            (srt $o, (i64 0), KestrinLiteral32:$b, (i64 0), KestrinLiteral32:$t, (i64 0), (i64 0))>;
  def : Pat<(vt (KestrinLdUniform i32:$b, i32:$o, KestrinLiteral32:$t)),
            (srt $o, (i64 0), $b, (i64 0), KestrinLiteral32:$t, (i64 0), (i64 0))>;
  }
}
defm : KestrinUniformLoadPats<i8, ADD_LOAD_UBO_i8, ADD_LOAD_SRT_i8>;
defm : KestrinUniformLoadPats<i16, ADD_LOAD_UBO_i16, ADD_LOAD_SRT_i16>;
defm : KestrinUniformLoadPats<f16, ADD_LOAD_UBO_i16, ADD_LOAD_SRT_i16>;
defm : KestrinUniformLoadPats<v2i8, ADD_LOAD_UBO_i16, ADD_LOAD_SRT_i16>;
foreach vt = [i32, f32, v2i16, v2f16, v4i8] in
  defm : KestrinUniformLoadPats<vt, ADD_LOAD_UBO_i32, ADD_LOAD_SRT_i32>;
foreach vt = [i64, f64, v2i32, v2f32, v4i16, v4f16, v8i8] in
  defm : KestrinUniformLoadPats<vt, ADD_LOAD_UBO_i64, ADD_LOAD_SRT_i64>;
foreach vt = [v3i32, v3f32] in
  defm : KestrinUniformLoadPats<vt, ADD_LOAD_UBO_v3i32, ADD_LOAD_SRT_v3i32>;
foreach vt = [v4i32, v4f32, v2i64, v2f64, v8i16, v8f16, v16i8] in
  defm : KestrinUniformLoadPats<vt, ADD_LOAD_UBO_v4i32, ADD_LOAD_SRT_v4i32>;
