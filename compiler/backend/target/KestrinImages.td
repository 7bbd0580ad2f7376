//===-- Kestrin image stores: texel handles and their patterns ---------------===//
//
// A kernel's image write is two messages of the ADD unit: the handle of
// the texel at some coordinates of an image (its address and the
// conversion the texel's format asks for), then the converting store of
// the attribute unit (ADD_ST_CVT_CO_*, KestrinGraphics.td) through that
// handle.
//
// Numbers this file takes: ADD opcodes 0xC8-0xCB; semantics classes 196-199.
//
//===----------------------------------------------------------------------===//

// (x | y << 16, z | w << 16, attribute index, mode) to the texel's handle:
// its address (two words) and the texel's conversion word. The image's
// attribute word (attribute array + 8 x index) names its attribute-buffer
// record; coordinates outside the image fault. The handle arrives in the
// data register, as a load's words do. The class says how the value
// stored through the handle arrives.
def KS_LEA_TEX_F32 : KestrinSem<196>; // d = the handle of texel (s0, s1) of image s2, for four floats
def KS_LEA_TEX_F16 : KestrinSem<197>; // the same for four halves
def KS_LEA_TEX_S32 : KestrinSem<198>; // the same for four signed integers
def KS_LEA_TEX_U32 : KestrinSem<199>; // the same for four unsigned integers

let PairingMask = 2, MessageEntry = KM_AttrLoad.Index, Width = 96 in {
def ADD_LEA_ATTR_TEX_f32  : AddRow<"LEA_ATTR_TEX_f32", (outs GP96Regs:$dst), KestrinSrc4, 4, 0xC8, KS_LEA_TEX_F32>;
def ADD_LEA_ATTR_TEX_f16  : AddRow<"LEA_ATTR_TEX_f16", (outs GP96Regs:$dst), KestrinSrc4, 4, 0xC9, KS_LEA_TEX_F16>;
def ADD_LEA_SATTR_TEX_i32 : AddRow<"LEA_SATTR_TEX_i32", (outs GP96Regs:$dst), KestrinSrc4, 4, 0xCA, KS_LEA_TEX_S32>;
def ADD_LEA_UATTR_TEX_i32 : AddRow<"LEA_UATTR_TEX_i32", (outs GP96Regs:$dst), KestrinSrc4, 4, 0xCB, KS_LEA_TEX_U32>;
}

def SDTKestrinLeaTex : SDTypeProfile<1, 4, [SDTCisVT<0, v3i32>, SDTCisVT<1, v2i16>, SDTCisVT<2, v2i16>,
                                            SDTCisVT<3, i32>, SDTCisVT<4, i32>]>;
def KestrinLeaAttrTexF32  : SDNode<"KestrinISD::GPU_INTRINSIC_lea_attr_tex_f32", SDTKestrinLeaTex>;
def KestrinLeaAttrTexF16  : SDNode<"KestrinISD::GPU_INTRINSIC_lea_attr_tex_f16", SDTKestrinLeaTex>;
def KestrinLeaSattrTexI32 : SDNode<"KestrinISD::GPU_INTRINSIC_lea_sattr_tex_i32", SDTKestrinLeaTex>;
def KestrinLeaUattrTexI32 : SDNode<"KestrinISD::GPU_INTRINSIC_lea_uattr_tex_i32", SDTKestrinLeaTex>;

// A tuple reads at most three registers: the index and the mode are taken
// where they are (constants or fast-access uniforms) when they can be.
multiclass KestrinLeaTexPats<SDPatternOperator node, Instruction inst> {
  def : Pat<(v3i32 (node v2i16:$a, v2i16:$b, KestrinLeaf32:$h, KestrinLeaf32:$m)),
            (inst $a, (i64 0), $b, (i64 0), KestrinLeaf32:$h, (i64 0), KestrinLeaf32:$m, (i64 0), (i64 0))>;
  def : Pat<(v3i32 (node v2i16:$a, v2i16:$b, i32:$h, KestrinLeaf32:$m)),
            (inst $a, (i64 0), $b, (i64 0), $h, (i64 0), KestrinLeaf32:$m, (i64 0), (i64 0))>;
  def : Pat<(v3i32 (node v2i16:$a, v2i16:$b, i32:$h, i32:$m)),
            (inst $a, (i64 0), $b, (i64 0), $h, (i64 0), $m, (i64 0), (i64 0))>;
}
defm : KestrinLeaTexPats<KestrinLeaAttrTexF32, ADD_LEA_ATTR_TEX_f32>;
defm : KestrinLeaTexPats<KestrinLeaAttrTexF16, ADD_LEA_ATTR_TEX_f16>;
defm : KestrinLeaTexPats<KestrinLeaSattrTexI32, ADD_LEA_SATTR_TEX_i32>;
defm : KestrinLeaTexPats<KestrinLeaUattrTexI32, ADD_LEA_UATTR_TEX_i32>;
