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
// Numbers this file takes: ADD opcodes 0xF8-0xFD; semantics class 210.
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

// llvm.kestrin.ld.uniform (buffer, byte offset, table mode): the
// selector takes only the plain table's modes (kestrinSelectorCoversUniformLoad).
def SDTKestrinLdUniform : SDTypeProfile<1, 3, [SDTCisVT<1, i32>, SDTCisVT<2, i32>, SDTCisVT<3, i32>]>;
def KestrinLdUniform : SDNode<"KestrinISD::GPU_INTRINSIC_ld_uniform", SDTKestrinLdUniform>;

// The buffer index is taken where it is (a constant or a fast-access
// uniform) when it can be.
multiclass KestrinUniformLoadPats<ValueType vt, Instruction inst> {
  def : Pat<(vt (KestrinLdUniform KestrinLeaf32:$b, i32:$o, (i32 imm))),
            (inst $o, (i64 0), KestrinLeaf32:$b, (i64 0), (i64 0))>;
  def : Pat<(vt (KestrinLdUniform i32:$b, i32:$o, (i32 imm))), (inst $o, (i64 0), $b, (i64 0), (i64 0))>;
}
defm : KestrinUniformLoadPats<i8, ADD_LOAD_UBO_i8>;
defm : KestrinUniformLoadPats<i16, ADD_LOAD_UBO_i16>;
defm : KestrinUniformLoadPats<f16, ADD_LOAD_UBO_i16>;
defm : KestrinUniformLoadPats<v2i8, ADD_LOAD_UBO_i16>;
foreach vt = [i32, f32, v2i16, v2f16, v4i8] in
  defm : KestrinUniformLoadPats<vt, ADD_LOAD_UBO_i32>;
foreach vt = [i64, f64, v2i32, v2f32, v4i16, v4f16, v8i8] in
  defm : KestrinUniformLoadPats<vt, ADD_LOAD_UBO_i64>;
foreach vt = [v3i32, v3f32] in
  defm : KestrinUniformLoadPats<vt, ADD_LOAD_UBO_v3i32>;
foreach vt = [v4i32, v4f32, v2i64, v2f64, v8i16, v8f16, v16i8] in
  defm : KestrinUniformLoadPats<vt, ADD_LOAD_UBO_v4i32>;
