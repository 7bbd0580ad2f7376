//===-- Kestrin varying textures: interpolate and sample in one message ----===//
//
// A fragment shader that samples a 2D texture at a varying as it stands
// (the first two components of a varying, nothing computed on them) asks
// the varying unit for both at once: the unit interpolates the varying's
// first two components at the fragment's centre and hands them to the
// texture unit, which samples with the sampler and image of the one index
// the instruction names. Sources: the varying's slot (0 to 7) and the
// texture index (0 to 3), both constants. The modifier list carries the
// update mode of the varying unit's hidden state ("store", "retrieve")
// and the level of detail: "computed_lod" (the level the quad's
// derivatives of the coordinates select) or "zero_lod" (the base level,
// the default). A read at a computed level needs every lane of its quad:
// its form is convergent (the CONV forms, typed pseudo-instructions that
// become the hardware row of their type when encoded); a base-level read
// is not (NOCONV). The result is the texel's four components, halves or
// floats, as wide as the row.
//
// Numbers these rows take: ADD opcodes 0x04-0x05; semantics class 237;
// message entry 13 (message type 13, varying textures); field descriptor
// 38 (the level of detail).
//
//===----------------------------------------------------------------------===//

def KS_VAR_TEX : KestrinSem<237>; // d = the texel of 2D image s1 sampled with sampler s1 at varying s0's (x, y)

def KM_VarTex : KestrinMessage<13, 13, 1, 1, 0>;

// Modifier ids: 199 "zero_lod", 73 "computed_lod".
def KF_TextureLod : KestrinFieldDesc<38, 0, 1, 0>;
def : KestrinFieldValue<KF_TextureLod, 199, 0>;
def : KestrinFieldValue<KF_TextureLod, 73, 1>;

let PairingMask = 2, MessageEntry = KM_VarTex.Index, FieldBits = 0x700 in {
let Width = 64 in
def ADD_VAR_TEX_W_NOCONV_v4f16 : AddRow<"VAR_TEX_W_NOCONV_v4f16", (outs GP64Regs:$dst), KestrinSrc2, 2, 0x04,
                                        KS_VAR_TEX>;
let Width = 128 in
def ADD_VAR_TEX_W_NOCONV_v4f32 : AddRow<"VAR_TEX_W_NOCONV_v4f32", (outs GP128Regs:$dst), KestrinSrc2, 2, 0x05,
                                        KS_VAR_TEX>;
}
let PairingMask = 2, MessageEntry = KM_VarTex.Index, isConvergent = 1 in {
def ADD_VAR_TEX_W_CONV_v4f16 : KestrinTypedPseudo<(outs GP64Regs:$dst), KestrinSrc2, 64>;
def ADD_VAR_TEX_W_CONV_v4f32 : KestrinTypedPseudo<(outs GP128Regs:$dst), KestrinSrc2, 128>;
}
foreach t = ["v4f16", "v4f32"] in
  def : KestrinExpansion<!cast<Instruction>("ADD_VAR_TEX_W_CONV_"#t), 0,
                         !cast<Instruction>("ADD_VAR_TEX_W_NOCONV_"#t)>;

// The fields of the instruction's list: the update mode at bit 8, the
// level at bit 10 (the pseudo-instructions carry the rows' lists).
foreach form = ["CONV", "NOCONV"] in
  foreach t = ["v4f16", "v4f32"] in {
    defvar inst = !cast<Instruction>("ADD_VAR_TEX_W_"#form#"_"#t);
    def : KestrinFieldPlacement<inst, 15, 0, KF_VaryingUpdate, 8>;
    def : KestrinFieldPlacement<inst, 15, 1, KF_TextureLod, 10>;
    def : KestrinModifierPlacement<inst, 15, 141, KF_VaryingUpdate, 0>;
    def : KestrinModifierPlacement<inst, 15, 163, KF_VaryingUpdate, 0>;
    def : KestrinModifierPlacement<inst, 15, 73, KF_TextureLod, 1>;
    def : KestrinModifierPlacement<inst, 15, 199, KF_TextureLod, 1>;
  }

// The varying-texture intrinsics' nodes: (texture index, varying slot,
// descriptor). The descriptor is the texture read's own, of the 2D short
// form: base level (NOLOD) for llvm.kestrin.var.tex, computed level for
// the convergent llvm.kestrin.var.tex.conv; any other descriptor, index
// or slot is left to the selector's refusal.
def SDTKestrinVarTex : SDTypeProfile<1, 3, [SDTCisVT<1, i32>, SDTCisVT<2, i32>, SDTCisVT<3, i64>]>;
def KestrinVarTex     : SDNode<"KestrinISD::GPU_INTRINSIC_var_tex", SDTKestrinVarTex>;
def KestrinVarTexConv : SDNode<"KestrinISD::GPU_INTRINSIC_var_tex_conv", SDTKestrinVarTex>;

def KestrinVarTexIndex : PatLeaf<(imm), [{ return cast<ConstantSDNode>(N)->getZExtValue() < 4; }]>;
def KestrinVarTexSlot  : PatLeaf<(imm), [{ return cast<ConstantSDNode>(N)->getZExtValue() < 8; }]>;
def KestrinVarTexBaseLevel : PatLeaf<(imm), [{
  return kestrinVarTexDescriptorLevel(cast<ConstantSDNode>(N)->getZExtValue()) == 6;
}]>;
def KestrinVarTexComputedLevel : PatLeaf<(imm), [{
  return kestrinVarTexDescriptorLevel(cast<ConstantSDNode>(N)->getZExtValue()) == 7;
}]>;

foreach t = [v4f16, v4f32] in {
  def : Pat<(t (KestrinVarTex KestrinVarTexIndex:$i, KestrinVarTexSlot:$s, KestrinVarTexBaseLevel)),
            (!cast<Instruction>("ADD_VAR_TEX_W_NOCONV_"#t) (i32 imm:$s), (i64 0), (i32 imm:$i), (i64 0), (i64 0))>;
  // The list [computed_lod]: one id (count 1 in bits 4-7), id 73 in byte 1.
  def : Pat<(t (KestrinVarTexConv KestrinVarTexIndex:$i, KestrinVarTexSlot:$s, KestrinVarTexComputedLevel)),
            (!cast<Instruction>("ADD_VAR_TEX_W_CONV_"#t) (i32 imm:$s), (i64 0), (i32 imm:$i), (i64 0),
                                                        (i64 0x4910))>;
}
