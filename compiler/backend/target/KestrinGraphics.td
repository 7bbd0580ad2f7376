//===-- Kestrin graphics instructions and their patterns --------------------===//
//
// What vertex and fragment shaders add to the instruction set: attribute
// loads and stores through the attribute unit, varying loads, the alpha
// test, the hand-over of a colour to the blender and depth and stencil
// output. Every one is a message of the ADD unit. Rows follow the scheme of
// KestrinInstrInfo.td (opcode in bits 12 and up, source selectors in the
// low bits, fields right above the selectors).
//
// Message types: 0 alpha test, 1 attribute access, 2 blend, 5 viewport
// transforms, 14 varying access, 15 depth and stencil output.
//
//===----------------------------------------------------------------------===//

// ---- Messages ----------------------------------------------------------------
// Attribute loads write their data register (operand 0) and attribute
// stores read it (operand 0, the value stored), as loads and stores do.
def KM_AttrLoad  : KestrinMessage<4, 1, 1, 1, 0>;
def KM_AttrStore : KestrinMessage<5, 1, 1, 1, 0>;
def KM_AttrLea   : KestrinMessage<6, 1, 1>;
def KM_Varying   : KestrinMessage<7, 14, 1, 1, 0>;
def KM_Atest     : KestrinMessage<8, 0, 1>;
def KM_Blend     : KestrinMessage<9, 2, 1>;
def KM_ZsEmit    : KestrinMessage<10, 15, 1>;
def KM_Viewport  : KestrinMessage<11, 5, 0>;
// A varying load of the fragment depth is depth access.
def : KestrinMessageStep<KM_Varying, 0, 15, 15, 87>;

// ---- Modifier fields -----------------------------------------------------------
// Modifier ids: 67 "center", 68 "centroid", 151 "sample", 80 "explicit";
// 163 "store", 141 "retrieve", 74 "conditional", 72 "clobber"; 15 "and",
// 126 "or"; 196 "z", 162 "stencil". The register format and the vector
// size of a varying or attribute access are the row's own.
def KF_VaryingSample : KestrinFieldDesc<30, 0, 2, 0>;
def KF_VaryingUpdate : KestrinFieldDesc<31, 0, 2, 0>;
def KF_FlatMode      : KestrinFieldDesc<32, 0, 2, 0>;
def KF_EmitZ         : KestrinFieldDesc<33, 0, 1, 0>;
def KF_EmitStencil   : KestrinFieldDesc<34, 0, 1, 0>;
// Which fragment value a system varying load reads: 87 "frag_z", 86
// "frag_w", 133 "point".
def KF_VaryingSpecial : KestrinFieldDesc<95, 0, 2, 0>;
def : KestrinFieldValue<KF_VaryingSample, 67, 0>;
def : KestrinFieldValue<KF_VaryingSample, 68, 1>;
def : KestrinFieldValue<KF_VaryingSample, 151, 2>;
def : KestrinFieldValue<KF_VaryingSample, 80, 3>;
def : KestrinFieldValue<KF_VaryingUpdate, 163, 0>;
def : KestrinFieldValue<KF_VaryingUpdate, 141, 1>;
def : KestrinFieldValue<KF_VaryingUpdate, 74, 2>;
def : KestrinFieldValue<KF_VaryingUpdate, 72, 3>;
def : KestrinFieldValue<KF_FlatMode, 0, 0>;
def : KestrinFieldValue<KF_FlatMode, 15, 1>;
def : KestrinFieldValue<KF_FlatMode, 126, 2>;
def : KestrinFieldValue<KF_EmitZ, 0, 0>;
def : KestrinFieldValue<KF_EmitZ, 196, 1>;
def : KestrinFieldValue<KF_EmitStencil, 0, 0>;
def : KestrinFieldValue<KF_EmitStencil, 162, 1>;
// A cross-lane read's lane group (165 "subgroup2", 166 "subgroup4", 167
// "subgroup8") and fill pattern, in the order of the lowering's table:
// "zero", "umax", "i1", "v2i1", "smin", "smax", "v2smin", "v2smax",
// "v4smin", "v4smax", "f1", "v2f1", "infn", "inf", "v2infn", "v2inf".
def KF_LaneGroup : KestrinFieldDesc<101, 0, 2, 0>;
def KF_LaneFill  : KestrinFieldDesc<102, 0, 4, 0>;
// How the lane operand names the lane read: as the lane's number within
// the group, or (194 "xor") as the bits flipped in the reader's own.
def KF_LaneMode  : KestrinFieldDesc<103, 0, 1, 0>;
def : KestrinFieldValue<KF_LaneMode, 0, 0>;
def : KestrinFieldValue<KF_LaneMode, 194, 1>;
foreach g = [[165, 0], [166, 1], [167, 2]] in
  def : KestrinFieldValue<KF_LaneGroup, g[0], g[1]>;
foreach f = [[198, 0], [174, 1], [99, 2], [179, 3], [160, 4], [159, 5], [183, 6], [182, 7], [188, 8],
             [187, 9], [81, 10], [178, 11], [103, 12], [101, 13], [181, 14], [180, 15]] in
  def : KestrinFieldValue<KF_LaneFill, f[0], f[1]>;
def : KestrinFieldValue<KF_VaryingSpecial, 87, 0>;
def : KestrinFieldValue<KF_VaryingSpecial, 86, 1>;
def : KestrinFieldValue<KF_VaryingSpecial, 133, 2>;

// The register classes of the access widths.
class KestrinGfxWidth<string name, RegisterClass rc, int nbits> {
  string Name = name;
  RegisterClass RC = rc;
  int Bits = nbits;
}
def KGW_i32  : KestrinGfxWidth<"i32", GPRegs, 32>;
def KGW_i64  : KestrinGfxWidth<"i64", GP64Regs, 64>;
def KGW_i96  : KestrinGfxWidth<"i96", GP96Regs, 96>;
def KGW_i128 : KestrinGfxWidth<"i128", GP128Regs, 128>;

// ---- Attribute access ------------------------------------------------------------
// A load: (vertex, instance, attribute word, attribute index). One row per
// register format and vector size.
class KestrinAttrFormat<string name, RegisterClass rc, int nbits, int op> {
  string Name = name;
  RegisterClass RC = rc;
  int Bits = nbits;
  int Op = op;
}
defvar KestrinAttrFormats = [
  KestrinAttrFormat<"f32", GPRegs, 32, 0x14>, KestrinAttrFormat<"v2f32", GP64Regs, 64, 0x15>,
  KestrinAttrFormat<"v3f32", GP96Regs, 96, 0x16>, KestrinAttrFormat<"v4f32", GP128Regs, 128, 0x17>,
  KestrinAttrFormat<"s32", GPRegs, 32, 0x18>, KestrinAttrFormat<"v2s32", GP64Regs, 64, 0x19>,
  KestrinAttrFormat<"v3s32", GP96Regs, 96, 0x1A>, KestrinAttrFormat<"v4s32", GP128Regs, 128, 0x1B>,
  KestrinAttrFormat<"u32", GPRegs, 32, 0x1C>, KestrinAttrFormat<"v2u32", GP64Regs, 64, 0x1D>,
  KestrinAttrFormat<"v3u32", GP96Regs, 96, 0x1E>, KestrinAttrFormat<"v4u32", GP128Regs, 128, 0x1F>];
let mayLoad = 1, PairingMask = 2, MessageEntry = KM_AttrLoad.Index in
foreach f = KestrinAttrFormats in
  let Width = f.Bits in
  def ADD_LD_ATTR_CO_#f.Name : AddRow<"LD_ATTR_CO_"#f.Name, (outs f.RC:$dst), KestrinSrc4, 4, f.Op, KS_LD_ATTR>;

// The handle of an attribute store: (vertex, instance, attribute word,
// attribute index) to the three words the store takes.
let PairingMask = 2, MessageEntry = KM_AttrLea.Index in {
def ADD_LEA_ATTR_f32   : AddRow<"LEA_ATTR_f32", (outs GP96Regs:$dst), KestrinSrc4, 4, 0x7B, KS_LEA_ATTR>;
def ADD_LEA_ATTR_f16   : AddRow<"LEA_ATTR_f16", (outs GP96Regs:$dst), KestrinSrc4, 4, 0x7C, KS_LEA_ATTR>;
def ADD_LEA_SATTR_i32  : AddRow<"LEA_SATTR_i32", (outs GP96Regs:$dst), KestrinSrc4, 4, 0x7D, KS_LEA_ATTR>;
def ADD_LEA_UATTR_i32  : AddRow<"LEA_UATTR_i32", (outs GP96Regs:$dst), KestrinSrc4, 4, 0x7E, KS_LEA_ATTR>;
}

// A store converts as its handle says: (value, handle).
let mayStore = 1, PairingMask = 2, MessageEntry = KM_AttrStore.Index in
foreach w = [KGW_i32, KGW_i64, KGW_i96, KGW_i128] in
  let Width = w.Bits in
  def ADD_ST_CVT_CO_#w.Name : AddRow<"ST_CVT_CO_"#w.Name, (outs), KestrinSrc2, 2,
                                     !add(0x66, !srl(w.Bits, 5), -1), KS_ST_CVT>;

// The position of a position variant where the GPU names its vertex in
// R58 and R59 (preloaded for it): (value, R58, R59, the position buffer's
// pixel format word). The position buffer's slot of that vertex takes the
// value converted.
let mayStore = 1, PairingMask = 2, MessageEntry = KM_AttrStore.Index, Width = 128 in
def ADD_ST_CVT_CO_R58R59_i128 : AddRow<"ST_CVT_CO_R58R59_i128", (outs), KestrinSrc4, 4, 0x65, KS_ST_CVT_POSITION>;

// ---- Varying access ------------------------------------------------------------
// An interpolated load: (varying word, sample index); its sampling and
// update mode are fields of its modifier list.
defvar KestrinVaryingFormats = [
  KestrinAttrFormat<"f32", GPRegs, 32, 0x6A>, KestrinAttrFormat<"v2f32", GP64Regs, 64, 0x6B>,
  KestrinAttrFormat<"v3f32", GP96Regs, 96, 0x6C>, KestrinAttrFormat<"v4f32", GP128Regs, 128, 0x6D>,
  KestrinAttrFormat<"v2f16", GPRegs, 32, 0x6E>, KestrinAttrFormat<"v4f16", GP64Regs, 64, 0x6F>];
defvar KestrinFlatFormats = [
  KestrinAttrFormat<"i32", GPRegs, 32, 0x71>, KestrinAttrFormat<"v2i32", GP64Regs, 64, 0x72>,
  KestrinAttrFormat<"v3i32", GP96Regs, 96, 0x73>, KestrinAttrFormat<"v4i32", GP128Regs, 128, 0x74>];
let PairingMask = 2, MessageEntry = KM_Varying.Index, FieldBits = 0xF00 in
foreach f = KestrinVaryingFormats in
  let Width = f.Bits in
  def ADD_LD_VAR_#f.Name : AddRow<"LD_VAR_"#f.Name, (outs f.RC:$dst), KestrinSrc2, 2, f.Op, KS_LD_VAR>;
let PairingMask = 2, MessageEntry = KM_Varying.Index, FieldBits = 0x300 in
foreach f = KestrinFlatFormats in
  let Width = f.Bits in
  def ADD_LD_VAR_FLAT_#f.Name : AddRow<"LD_VAR_FLAT_"#f.Name, (outs f.RC:$dst), KestrinSrc2, 2, f.Op, KS_LD_VAR>;
foreach f = KestrinVaryingFormats in {
  defvar inst = !cast<Instruction>("ADD_LD_VAR_"#f.Name);
  def : KestrinFieldPlacement<inst, 15, 0, KF_VaryingSample, 8>;
  def : KestrinFieldPlacement<inst, 15, 1, KF_VaryingUpdate, 10>;
  def : KestrinModifierPlacement<inst, 15, 67, KF_VaryingSample, 0>;
  def : KestrinModifierPlacement<inst, 15, 68, KF_VaryingSample, 0>;
  def : KestrinModifierPlacement<inst, 15, 72, KF_VaryingUpdate, 1>;
  def : KestrinModifierPlacement<inst, 15, 74, KF_VaryingUpdate, 1>;
  def : KestrinModifierPlacement<inst, 15, 80, KF_VaryingSample, 0>;
  def : KestrinModifierPlacement<inst, 15, 141, KF_VaryingUpdate, 1>;
  def : KestrinModifierPlacement<inst, 15, 151, KF_VaryingSample, 0>;
  def : KestrinModifierPlacement<inst, 15, 163, KF_VaryingUpdate, 1>;
}
foreach f = KestrinFlatFormats in {
  defvar inst = !cast<Instruction>("ADD_LD_VAR_FLAT_"#f.Name);
  def : KestrinFieldPlacement<inst, 15, 0, KF_FlatMode, 8>;
  def : KestrinModifierPlacement<inst, 15, 15, KF_FlatMode, 0>;
  def : KestrinModifierPlacement<inst, 15, 126, KF_FlatMode, 0>;
}

// A system load: (sample index) to the fragment's depth or 1 / w in the
// low word, or its point coordinate in both words. One row for the three:
// the scalar values read the row's low word.
let PairingMask = 2, MessageEntry = KM_Varying.Index, FieldBits = 0xFC0, Width = 64 in
def ADD_LD_VAR_SPECIAL_v2f32 : AddRow<"LD_VAR_SPECIAL_v2f32", (outs GP64Regs:$dst), KestrinSrc1, 1, 0xE6,
                                      KS_LD_VAR_SPECIAL>;
def : KestrinFieldPlacement<ADD_LD_VAR_SPECIAL_v2f32, 15, 0, KF_VaryingSpecial, 6>;
def : KestrinFieldPlacement<ADD_LD_VAR_SPECIAL_v2f32, 15, 1, KF_VaryingSample, 8>;
def : KestrinFieldPlacement<ADD_LD_VAR_SPECIAL_v2f32, 15, 2, KF_VaryingUpdate, 10>;
foreach m = [87, 86, 133] in
  def : KestrinModifierPlacement<ADD_LD_VAR_SPECIAL_v2f32, 15, m, KF_VaryingSpecial, 0>;
foreach m = [67, 68, 151, 80] in
  def : KestrinModifierPlacement<ADD_LD_VAR_SPECIAL_v2f32, 15, m, KF_VaryingSample, 1>;
foreach m = [163, 141, 74, 72] in
  def : KestrinModifierPlacement<ADD_LD_VAR_SPECIAL_v2f32, 15, m, KF_VaryingUpdate, 2>;

// A cross-lane read: (value, lane). Convergent: no lane may stop taking
// part because the read moved under a branch.
let isConvergent = 1, PairingMask = 2 in
def ADD_CLPER_i32 : AddRow<"CLPER_i32", (outs GPRegs:$dst), KestrinSrc2, 2, 0xE7, KS_CLPER>;
// The same read on GPUs with warp lane masks, (value, lane, modifier
// list): the lanes the read groups together ("subgroup2", "subgroup4",
// "subgroup8"), the value a lane outside the running threads gives (the
// fill pattern) and, with "xor", the lane named relative to the reader's.
// The mode sits in the opcode's low bit (0x06 plain, 0x07 "xor"). The
// other lane-offset modes ("accumulate", "shift") have no encoding: a list
// naming one is not selected.
let isConvergent = 1, PairingMask = 2, FieldBits = 0x1FC0, Predicate = KP_ClperLaneMask.Index in
def ADD_CLPER_SUBGROUP_i32 : AddRow<"CLPER_SUBGROUP_i32", (outs GPRegs:$dst), KestrinSrc2, 2, 0x06, KS_CLPER>;
def : KestrinFieldPlacement<ADD_CLPER_SUBGROUP_i32, 15, 0, KF_LaneGroup, 6>;
def : KestrinFieldPlacement<ADD_CLPER_SUBGROUP_i32, 15, 1, KF_LaneFill, 8>;
def : KestrinFieldPlacement<ADD_CLPER_SUBGROUP_i32, 15, 2, KF_LaneMode, 12>;
foreach m = [165, 166, 167] in
  def : KestrinModifierPlacement<ADD_CLPER_SUBGROUP_i32, 15, m, KF_LaneGroup, 0>;
foreach m = [198, 174, 99, 179, 160, 159, 183, 182, 188, 187, 81, 178, 103, 101, 181, 180] in
  def : KestrinModifierPlacement<ADD_CLPER_SUBGROUP_i32, 15, m, KF_LaneFill, 1>;
def : KestrinModifierPlacement<ADD_CLPER_SUBGROUP_i32, 15, 194, KF_LaneMode, 2>;

// ---- The fragment hand-over ------------------------------------------------------
// The alpha test: the coverage register is written from (coverage, tested
// value, the alpha-test datum). The expansion adds the register a second
// time as an implicit definition (the test's result and the updated
// coverage): a message's tuple has one destination.
let hasSideEffects = 1, mayStore = 1, PairingMask = 2, MessageEntry = KM_Atest.Index in
def ADD_ATEST_CO : AddRow<"ATEST_CO", (outs GPRegs:$cov), KestrinSrc3, 3, 0x75, KS_ATEST>;
// A coverage mask ANDed into the coverage register.
def FMA_AND_SMASK : FmaRow<"AND_SMASK", (outs GPRegs:$dst), KestrinSrc2, 2, 0x044, KS_AND>;

// Blending: (colour, coverage, descriptor low word, descriptor high word)
// to the blend-result register. The FRAG forms read the colour from the
// fixed registers the shader's colour was copied to; the CO forms from
// any register.
let hasSideEffects = 1, mayStore = 1, PairingMask = 2, MessageEntry = KM_Blend.Index in {
def ADD_BLEND_FRAG_v4f16 : AddRow<"BLEND_FRAG_v4f16", (outs GPRegs:$dst), KestrinSrc4, 4, 0x76, KS_BLEND>;
def ADD_BLEND_FRAG_v4f32 : AddRow<"BLEND_FRAG_v4f32", (outs GPRegs:$dst), KestrinSrc4, 4, 0x77, KS_BLEND>;
def ADD_BLEND_CO_v4f16 : AddRow<"BLEND_CO_v4f16", (outs GPRegs:$dst), KestrinSrc4, 4, 0x78, KS_BLEND>;
def ADD_BLEND_CO_v4f32 : AddRow<"BLEND_CO_v4f32", (outs GPRegs:$dst), KestrinSrc4, 4, 0x79, KS_BLEND>;
}
// Dual-source blending: the blend factors also read a second colour, and
// the three-colour forms a third, from the fixed registers after the
// first colour's (D1, D2 for halves; Q1, Q2 for floats), which the rows
// read as implicit uses. The first colour is a source as in the forms
// above, from any register.
let hasSideEffects = 1, mayStore = 1, PairingMask = 2, MessageEntry = KM_Blend.Index in {
let Uses = [D1] in
def ADD_BLEND_D1_D3D_v4f16 : AddRow<"BLEND_D1_D3D_v4f16", (outs GPRegs:$dst), KestrinSrc4, 4, 0x80, KS_BLEND_D3D>;
let Uses = [Q1] in
def ADD_BLEND_Q1_D3D_v4f32 : AddRow<"BLEND_Q1_D3D_v4f32", (outs GPRegs:$dst), KestrinSrc4, 4, 0x81, KS_BLEND_D3D>;
let Uses = [D1, D2] in
def ADD_BLEND_D1_D2_D3D_v4f16 : AddRow<"BLEND_D1_D2_D3D_v4f16", (outs GPRegs:$dst), KestrinSrc4, 4, 0x86,
                                       KS_BLEND_D3D>;
let Uses = [Q1, Q2] in
def ADD_BLEND_Q1_Q2_D3D_v4f32 : AddRow<"BLEND_Q1_Q2_D3D_v4f32", (outs GPRegs:$dst), KestrinSrc4, 4, 0x9F,
                                       KS_BLEND_D3D>;
}

// Depth and stencil output: (depth, stencil, coverage) to the coverage
// register; "z" and "stencil" say which of the two are written.
let hasSideEffects = 1, mayStore = 1, PairingMask = 2, MessageEntry = KM_ZsEmit.Index, FieldBits = 0x600 in
def ADD_ZS_EMIT : AddRow<"ZS_EMIT", (outs GPRegs:$dst), KestrinSrc3, 3, 0x7A, KS_ZS_EMIT>;
def : KestrinFieldPlacement<ADD_ZS_EMIT, 15, 0, KF_EmitZ, 9>;
def : KestrinFieldPlacement<ADD_ZS_EMIT, 15, 1, KF_EmitStencil, 10>;
def : KestrinModifierPlacement<ADD_ZS_EMIT, 15, 162, KF_EmitStencil, 1>;
def : KestrinModifierPlacement<ADD_ZS_EMIT, 15, 196, KF_EmitZ, 0>;

// The viewport transform of a vertex position held in Q0 (x, y, z, w),
// P0 (x, y, z with w = 1) or D0 (x, y with z = 0 and w = 1), stored
// converted to the position's attribute; the vertex it belongs to comes
// from the index registers, which it reads as implicit uses.
let hasSideEffects = 1, mayStore = 1, MessageEntry = KM_Viewport.Index in {
def FMA_VIEWPORT_TRANSFORM_STCVT : FmaRow<"VIEWPORT_TRANSFORM_STCVT", (outs), KestrinSrc1, 1, 0x045, KS_VIEWPORT>;
def FMA_VIEWPORT_TRANSFORM_STCVT_W1 : FmaRow<"VIEWPORT_TRANSFORM_STCVT_W1", (outs), KestrinSrc1, 1, 0x046,
                                             KS_VIEWPORT>;
def FMA_VIEWPORT_TRANSFORM_STCVT_Z0W1 : FmaRow<"VIEWPORT_TRANSFORM_STCVT_Z0W1", (outs), KestrinSrc1, 1, 0x047,
                                               KS_VIEWPORT>;
// The same in a position variant that names its vertex in R58 and R59,
// which it reads as implicit uses.
def FMA_VIEWPORT_TRANSFORM_R58R59 : FmaRow<"VIEWPORT_TRANSFORM_R58R59", (outs), KestrinSrc1, 1, 0x048, KS_VIEWPORT>;
def FMA_VIEWPORT_TRANSFORM_R58R59_W1 : FmaRow<"VIEWPORT_TRANSFORM_R58R59_W1", (outs), KestrinSrc1, 1, 0x049,
                                              KS_VIEWPORT>;
def FMA_VIEWPORT_TRANSFORM_R58R59_Z0W1 : FmaRow<"VIEWPORT_TRANSFORM_R58R59_Z0W1", (outs), KestrinSrc1, 1, 0x04A,
                                                KS_VIEWPORT>;
}

// The vertex index of a GPU whose hardware index does not count from the
// draw's base vertex: a stand-in that the vertex-index adjustment
// (zuno_backend_vertex_index.cpp) turns into a copy of the rebased index
// before register allocation. It has no encoding of its own.
def FMA_ADJUST_REG : KestrinInst<(outs GPRegs:$dst), (ins GPRegs:$src), IIC_Fma, KestrinSlotFma>;

// A value chosen by the variants the compiled function serves: (first
// choice, second choice; the variant mask as the list). ALL takes the first
// when the function is every variant the mask names, ANY when it is one of
// them. Stand-ins the variant post-processing (zuno_backend_variant_classes.cpp)
// turns into copies before register allocation; no encoding of their own.
def ADD_VSEL_ALL_i32 : KestrinInst<(outs GPRegs:$dst), KestrinSrc2, IIC_Add, KestrinSlotAdd>;
def ADD_VSEL_ANY_i32 : KestrinInst<(outs GPRegs:$dst), KestrinSrc2, IIC_Add, KestrinSlotAdd>;

// ---- Pseudos the custom inserter expands (zuno_backend_expand_graphics.cpp) -----
let hasSideEffects = 1, mayStore = 1 in {
def PSEUDO_ATEST : KestrinInserterPseudo<(outs), KestrinSrc1>;
def PSEUDO_ATEST_MASK : KestrinInserterPseudo<(outs), KestrinSrc2>;
def PSEUDO_BLEND_v4f16 : KestrinInserterPseudo<(outs), KestrinSrc3>;
def PSEUDO_BLEND_v4f32 : KestrinInserterPseudo<(outs), KestrinSrc3>;
// (colour, second colour[, third colour], descriptor low, descriptor high)
def PSEUDO_BLEND_D3D_v4f16 : KestrinInserterPseudo<(outs), KestrinSrc4>;
def PSEUDO_BLEND_D3D_v4f32 : KestrinInserterPseudo<(outs), KestrinSrc4>;
def PSEUDO_BLEND_D3D_3_v4f16 : KestrinInserterPseudo<(outs), KestrinSrc5>;
def PSEUDO_BLEND_D3D_3_v4f32 : KestrinInserterPseudo<(outs), KestrinSrc5>;
def PSEUDO_Z_EMIT : KestrinInserterPseudo<(outs), (ins ksrc:$z)>;
def PSEUDO_S_EMIT : KestrinInserterPseudo<(outs), (ins ksrc:$s)>;
def PSEUDO_ZS_EMIT : KestrinInserterPseudo<(outs), (ins ksrc:$z, ksrc:$s)>;
// (position, the two index values the transform's vertex is named by)
def PSEUDO_VIEWPORT_TRANSFORM_STCVT : KestrinInserterPseudo<(outs), KestrinSrc3>;
def PSEUDO_VIEWPORT_TRANSFORM_STCVT_W1 : KestrinInserterPseudo<(outs), KestrinSrc3>;
def PSEUDO_VIEWPORT_TRANSFORM_STCVT_Z0W1 : KestrinInserterPseudo<(outs), KestrinSrc3>;
}

// ---- Target nodes ------------------------------------------------------------------
def SDTKestrinLdAttr : SDTypeProfile<1, 4, [SDTCisVT<1, i32>, SDTCisVT<2, i32>, SDTCisVT<3, i32>,
                                            SDTCisVT<4, i32>]>;
def KestrinLdAttr  : SDNode<"KestrinISD::LD_ATTR", SDTKestrinLdAttr, [SDNPHasChain, SDNPMayLoad, SDNPMemOperand]>;
def KestrinLdUattr : SDNode<"KestrinISD::LD_UATTR", SDTKestrinLdAttr, [SDNPHasChain, SDNPMayLoad, SDNPMemOperand]>;
def SDTKestrinLea : SDTypeProfile<1, 4, [SDTCisVT<0, v3i32>, SDTCisVT<1, i32>, SDTCisVT<2, i32>,
                                         SDTCisVT<3, i32>, SDTCisVT<4, i32>]>;
def KestrinLeaAttrF32  : SDNode<"KestrinISD::GPU_INTRINSIC_lea_attr_f32", SDTKestrinLea>;
def KestrinLeaAttrF16  : SDNode<"KestrinISD::GPU_INTRINSIC_lea_attr_f16", SDTKestrinLea>;
def KestrinLeaSattrI32 : SDNode<"KestrinISD::GPU_INTRINSIC_lea_sattr_i32", SDTKestrinLea>;
def KestrinLeaUattrI32 : SDNode<"KestrinISD::GPU_INTRINSIC_lea_uattr_i32", SDTKestrinLea>;
def SDTKestrinStCvt : SDTypeProfile<0, 2, [SDTCisVT<1, v3i32>]>;
def KestrinStCvt  : SDNode<"KestrinISD::ST_CVT", SDTKestrinStCvt, [SDNPHasChain, SDNPMayStore, SDNPMemOperand]>;
def KestrinStUcvt : SDNode<"KestrinISD::ST_UCVT", SDTKestrinStCvt, [SDNPHasChain, SDNPMayStore, SDNPMemOperand]>;
// A varying load after the selector's rewrite: (modifier list, word, sample).
def SDTKestrinLdVar : SDTypeProfile<1, 2, [SDTCisVT<1, i64>, SDTCisVT<2, i32>]>;
def SDTKestrinLdVar3 : SDTypeProfile<1, 3, [SDTCisVT<1, i64>, SDTCisVT<2, i32>, SDTCisVT<3, i32>]>;
def KestrinLdVarT : SDNode<"KestrinISD::GPU_INTRINSIC_ld_var_t", SDTKestrinLdVar3>;
def KestrinLdVarCenterT : SDNode<"KestrinISD::GPU_INTRINSIC_ld_var_center_t", SDTKestrinLdVar>;
def KestrinLdVarFlat : SDNode<"KestrinISD::GPU_INTRINSIC_ld_var_flat", SDTKestrinLdVar>;
def KestrinLdVarUflat : SDNode<"KestrinISD::GPU_INTRINSIC_ld_var_uflat", SDTKestrinLdVar>;
def SDTKestrinLdVarSysCenter : SDTypeProfile<1, 1, [SDTCisVT<1, i64>]>;
def SDTKestrinClper : SDTypeProfile<1, 2, [SDTCisSameAs<0, 1>, SDTCisVT<2, i32>]>;
def KestrinClper : SDNode<"KestrinISD::CLPER", SDTKestrinClper>;
def KestrinLdVarSys : SDNode<"KestrinISD::GPU_INTRINSIC_ld_var_sys", SDTKestrinLdVar>;
def KestrinLdVarSysCenter : SDNode<"KestrinISD::GPU_INTRINSIC_ld_var_sys_center", SDTKestrinLdVarSysCenter>;
def SDTKestrinAtest : SDTypeProfile<0, 1, []>;
def KestrinAtest : SDNode<"KestrinISD::ATEST", SDTKestrinAtest,
                          [SDNPHasChain, SDNPMayStore, SDNPSideEffect, SDNPMemOperand]>;
def SDTKestrinAtestMask : SDTypeProfile<0, 2, [SDTCisVT<0, i32>]>;
def KestrinAtestMask : SDNode<"KestrinISD::ATEST_MASK", SDTKestrinAtestMask,
                              [SDNPHasChain, SDNPMayStore, SDNPSideEffect, SDNPMemOperand]>;
def SDTKestrinBlend : SDTypeProfile<0, 4, [SDTCisVT<1, i32>, SDTCisVT<2, i32>, SDTCisVT<3, i32>]>;
def KestrinBlend : SDNode<"KestrinISD::BLEND", SDTKestrinBlend,
                          [SDNPHasChain, SDNPMayStore, SDNPSideEffect, SDNPMemOperand]>;
def SDTKestrinBlendD3D : SDTypeProfile<0, 5, [SDTCisSameAs<0, 1>, SDTCisVT<2, i32>, SDTCisVT<3, i32>,
                                               SDTCisVT<4, i32>]>;
def KestrinBlendD3D : SDNode<"KestrinISD::BLEND_D3D", SDTKestrinBlendD3D,
                             [SDNPHasChain, SDNPMayStore, SDNPSideEffect, SDNPMemOperand]>;
def SDTKestrinBlendD3D3 : SDTypeProfile<0, 6, [SDTCisSameAs<0, 1>, SDTCisSameAs<0, 2>, SDTCisVT<3, i32>,
                                                SDTCisVT<4, i32>, SDTCisVT<5, i32>]>;
def KestrinBlendD3D3 : SDNode<"KestrinISD::BLEND_D3D_3", SDTKestrinBlendD3D3,
                              [SDNPHasChain, SDNPMayStore, SDNPSideEffect, SDNPMemOperand]>;
def SDTKestrinZEmit : SDTypeProfile<0, 1, [SDTCisVT<0, f32>]>;
def SDTKestrinSEmit : SDTypeProfile<0, 1, [SDTCisVT<0, i8>]>;
def SDTKestrinZsEmit : SDTypeProfile<0, 2, [SDTCisVT<0, f32>, SDTCisVT<1, i8>]>;
def KestrinZEmit : SDNode<"KestrinISD::Z_EMIT", SDTKestrinZEmit,
                          [SDNPHasChain, SDNPMayStore, SDNPSideEffect, SDNPMemOperand]>;
def KestrinSEmit : SDNode<"KestrinISD::S_EMIT", SDTKestrinSEmit,
                          [SDNPHasChain, SDNPMayStore, SDNPSideEffect, SDNPMemOperand]>;
def KestrinZsEmit : SDNode<"KestrinISD::ZS_EMIT", SDTKestrinZsEmit,
                           [SDNPHasChain, SDNPMayStore, SDNPSideEffect, SDNPMemOperand]>;

def SDTKestrinAdjustedVertexId : SDTypeProfile<1, 1, [SDTCisVT<0, i32>, SDTCisVT<1, i32>]>;
def KestrinAdjustedVertexId : SDNode<"KestrinISD::ADJUSTED_VERTEX_ID", SDTKestrinAdjustedVertexId>;
def SDTKestrinVariantSelect : SDTypeProfile<1, 3, [SDTCisVT<0, i32>, SDTCisVT<1, i32>, SDTCisVT<2, i32>,
                                                   SDTCisVT<3, i32>]>;
def KestrinVariantSelectAll : SDNode<"KestrinISD::GPU_INTRINSIC_variant_select_all", SDTKestrinVariantSelect>;
def KestrinVariantSelectAny : SDNode<"KestrinISD::GPU_INTRINSIC_variant_select_any", SDTKestrinVariantSelect>;

def SDTKestrinViewport : SDTypeProfile<0, 3, [SDTCisVT<1, i32>, SDTCisVT<2, i32>]>;
def KestrinViewport : SDNode<"KestrinISD::VIEWPORT_TRANSFORM_NORMAL", SDTKestrinViewport,
                             [SDNPHasChain, SDNPMayStore, SDNPSideEffect]>;

// ---- Patterns ----------------------------------------------------------------------
// A tuple reads at most three registers: the attribute word and index,
// constants as a rule, are taken as constants where they are (the
// register forms come after). Both are taken only as literals, which
// share the tuple's constant slot: with an FAU word the instruction would
// read two FAU-RAM entries.
multiclass KestrinAttrPats<SDPatternOperator node, ValueType vt, Instruction inst> {
  def : Pat<(vt (node i32:$v, i32:$i, KestrinLiteral32:$w, KestrinLiteral32:$x)),
            (inst $v, (i64 0), $i, (i64 0), KestrinLiteral32:$w, (i64 0), KestrinLiteral32:$x, (i64 0), (i64 0))>;
  def : Pat<(vt (node i32:$v, i32:$i, i32:$w, KestrinLeaf32:$x)),
            (inst $v, (i64 0), $i, (i64 0), $w, (i64 0), KestrinLeaf32:$x, (i64 0), (i64 0))>;
  def : Pat<(vt (node i32:$v, i32:$i, i32:$w, i32:$x)),
            (inst $v, (i64 0), $i, (i64 0), $w, (i64 0), $x, (i64 0), (i64 0))>;
}
foreach p = [[f32, ADD_LD_ATTR_CO_f32], [v2f32, ADD_LD_ATTR_CO_v2f32], [v3f32, ADD_LD_ATTR_CO_v3f32],
             [v4f32, ADD_LD_ATTR_CO_v4f32], [i32, ADD_LD_ATTR_CO_s32], [v2i32, ADD_LD_ATTR_CO_v2s32],
             [v3i32, ADD_LD_ATTR_CO_v3s32], [v4i32, ADD_LD_ATTR_CO_v4s32]] in
  defm : KestrinAttrPats<KestrinLdAttr, !cast<ValueType>(p[0]), !cast<Instruction>(p[1])>;
foreach p = [[i32, ADD_LD_ATTR_CO_u32], [v2i32, ADD_LD_ATTR_CO_v2u32], [v3i32, ADD_LD_ATTR_CO_v3u32],
             [v4i32, ADD_LD_ATTR_CO_v4u32]] in
  defm : KestrinAttrPats<KestrinLdUattr, !cast<ValueType>(p[0]), !cast<Instruction>(p[1])>;

defm : KestrinAttrPats<KestrinLeaAttrF32, v3i32, ADD_LEA_ATTR_f32>;
defm : KestrinAttrPats<KestrinLeaAttrF16, v3i32, ADD_LEA_ATTR_f16>;
defm : KestrinAttrPats<KestrinLeaSattrI32, v3i32, ADD_LEA_SATTR_i32>;
defm : KestrinAttrPats<KestrinLeaUattrI32, v3i32, ADD_LEA_UATTR_i32>;

foreach node = [KestrinStCvt, KestrinStUcvt] in
  foreach p = [[f32, ADD_ST_CVT_CO_i32], [i32, ADD_ST_CVT_CO_i32], [v2f16, ADD_ST_CVT_CO_i32],
               [v2i16, ADD_ST_CVT_CO_i32], [v2f32, ADD_ST_CVT_CO_i64], [v2i32, ADD_ST_CVT_CO_i64],
               [v4f16, ADD_ST_CVT_CO_i64], [v4i16, ADD_ST_CVT_CO_i64], [v3f32, ADD_ST_CVT_CO_i96],
               [v3i32, ADD_ST_CVT_CO_i96], [v4f32, ADD_ST_CVT_CO_i128], [v4i32, ADD_ST_CVT_CO_i128]] in
    def : Pat<(node !cast<ValueType>(p[0]):$val, v3i32:$h),
              (!cast<Instruction>(p[1]) $val, (i64 0), $h, (i64 0), (i64 0))>;

// Varying loads: the list the rewrite built is the instruction's own.
// A three-half varying takes the four-half row ("v3" in its list).
foreach p = [[f32, ADD_LD_VAR_f32], [v2f32, ADD_LD_VAR_v2f32], [v3f32, ADD_LD_VAR_v3f32],
             [v4f32, ADD_LD_VAR_v4f32], [f16, ADD_LD_VAR_v2f16], [v2f16, ADD_LD_VAR_v2f16],
             [v3f16, ADD_LD_VAR_v4f16], [v4f16, ADD_LD_VAR_v4f16]] in {
  // The sampled form's node takes (descriptor, sampling value, varying
  // word); the row reads the word first. Both are constants of the
  // instruction only as two literals: a sampling value in the FAU RAM (an
  // offset a pilot computed) beside a literal word would need two FAU-RAM
  // entries in one tuple, so it is read from a register.
  def : Pat<(!cast<ValueType>(p[0]) (KestrinLdVarT timm:$l, KestrinLiteral32:$s, KestrinLiteral32:$w)),
            (!cast<Instruction>(p[1]) KestrinLiteral32:$w, (i64 0), KestrinLiteral32:$s, (i64 0), (i64 timm:$l))>;
  def : Pat<(!cast<ValueType>(p[0]) (KestrinLdVarT timm:$l, i32:$s, KestrinLeaf32:$w)),
            (!cast<Instruction>(p[1]) KestrinLeaf32:$w, (i64 0), $s, (i64 0), (i64 timm:$l))>;
  def : Pat<(!cast<ValueType>(p[0]) (KestrinLdVarT timm:$l, i32:$s, i32:$w)),
            (!cast<Instruction>(p[1]) $w, (i64 0), $s, (i64 0), (i64 timm:$l))>;
  def : Pat<(!cast<ValueType>(p[0]) (KestrinLdVarCenterT timm:$l, KestrinLeaf32:$w)),
            (!cast<Instruction>(p[1]) KestrinLeaf32:$w, (i64 0), (i32 0), (i64 0), (i64 timm:$l))>;
  def : Pat<(!cast<ValueType>(p[0]) (KestrinLdVarCenterT timm:$l, i32:$w)),
            (!cast<Instruction>(p[1]) $w, (i64 0), (i32 0), (i64 0), (i64 timm:$l))>;
}
foreach node = [KestrinLdVarFlat, KestrinLdVarUflat] in
  foreach p = [[i32, ADD_LD_VAR_FLAT_i32], [f32, ADD_LD_VAR_FLAT_i32], [v2i32, ADD_LD_VAR_FLAT_v2i32],
               [v2f32, ADD_LD_VAR_FLAT_v2i32], [v3i32, ADD_LD_VAR_FLAT_v3i32], [v3f32, ADD_LD_VAR_FLAT_v3i32],
               [v4i32, ADD_LD_VAR_FLAT_v4i32], [v4f32, ADD_LD_VAR_FLAT_v4i32]] in {
    def : Pat<(!cast<ValueType>(p[0]) (node timm:$l, KestrinLeaf32:$w)),
              (!cast<Instruction>(p[1]) KestrinLeaf32:$w, (i64 0), (i32 0), (i64 0), (i64 timm:$l))>;
    def : Pat<(!cast<ValueType>(p[0]) (node timm:$l, i32:$w)),
              (!cast<Instruction>(p[1]) $w, (i64 0), (i32 0), (i64 0), (i64 timm:$l))>;
  }

// System loads: the point coordinate is the row's pair, depth and 1 / w
// its low word.
def : Pat<(v2f32 (KestrinLdVarSys timm:$l, i32:$s)), (ADD_LD_VAR_SPECIAL_v2f32 $s, (i64 0), (i64 timm:$l))>;
def : Pat<(v2f32 (KestrinLdVarSysCenter timm:$l)), (ADD_LD_VAR_SPECIAL_v2f32 (i32 0), (i64 0), (i64 timm:$l))>;
def : Pat<(f32 (KestrinLdVarSys timm:$l, i32:$s)),
          (EXTRACT_SUBREG (ADD_LD_VAR_SPECIAL_v2f32 $s, (i64 0), (i64 timm:$l)), subreg_0)>;
def : Pat<(f32 (KestrinLdVarSysCenter timm:$l)),
          (EXTRACT_SUBREG (ADD_LD_VAR_SPECIAL_v2f32 (i32 0), (i64 0), (i64 timm:$l)), subreg_0)>;

foreach vt = [i32, f32] in
  def : Pat<(vt (KestrinClper vt:$v, i32:$l)), (ADD_CLPER_i32 $v, (i64 0), $l, (i64 0), (i64 0))>;

// A lane-mask read's modifier list: a lane group and a fill pattern, and
// no lane-offset mode or "xor", the only lists the row encodes.
def KestrinEncodableLaneList : PatLeaf<(i64 timm), [{ return kestrinEncodableLaneList(N->getZExtValue()); }]>;
def SDTKestrinClperSubgroup : SDTypeProfile<1, 3, [SDTCisSameAs<0, 1>, SDTCisVT<2, i32>, SDTCisVT<3, i64>]>;
def KestrinClperSubgroup : SDNode<"KestrinISD::CLPER_SUBGROUP", SDTKestrinClperSubgroup>;
foreach vt = [i32, f32] in
  def : Pat<(vt (KestrinClperSubgroup vt:$v, i32:$l, KestrinEncodableLaneList:$m)),
            (ADD_CLPER_SUBGROUP_i32 $v, (i64 0), $l, (i64 0), (i64 timm:$m))>;

// The alpha test reads its alpha as a 32-bit float: the row has one
// encoding, so a half alpha is widened first (whatever else its register
// holds above the half).
def : Pat<(KestrinAtest f32:$v), (PSEUDO_ATEST $v, (i64 0), (i64 0))>;
def : Pat<(KestrinAtest f16:$v), (PSEUDO_ATEST (FMA_F16_TO_F32 $v, (i64 0), (i64 0)), (i64 0), (i64 0))>;
def : Pat<(KestrinAtestMask i32:$m, f32:$v), (PSEUDO_ATEST_MASK $m, (i64 0), $v, (i64 0), (i64 0))>;
def : Pat<(KestrinAtestMask i32:$m, f16:$v),
          (PSEUDO_ATEST_MASK $m, (i64 0), (FMA_F16_TO_F32 $v, (i64 0), (i64 0)), (i64 0), (i64 0))>;
// The descriptor's words are fast-access uniforms, read where they are.
def : Pat<(KestrinBlend v4f32:$c, KestrinLeaf32:$lo, KestrinLeaf32:$hi, timm),
          (PSEUDO_BLEND_v4f32 $c, (i64 0), KestrinLeaf32:$lo, (i64 0), KestrinLeaf32:$hi, (i64 0), (i64 0))>;
def : Pat<(KestrinBlend v4f16:$c, KestrinLeaf32:$lo, KestrinLeaf32:$hi, timm),
          (PSEUDO_BLEND_v4f16 $c, (i64 0), KestrinLeaf32:$lo, (i64 0), KestrinLeaf32:$hi, (i64 0), (i64 0))>;
def : Pat<(KestrinBlend v4f32:$c, i32:$lo, i32:$hi, timm),
          (PSEUDO_BLEND_v4f32 $c, (i64 0), $lo, (i64 0), $hi, (i64 0), (i64 0))>;
def : Pat<(KestrinBlend v4f16:$c, i32:$lo, i32:$hi, timm),
          (PSEUDO_BLEND_v4f16 $c, (i64 0), $lo, (i64 0), $hi, (i64 0), (i64 0))>;
foreach p = [[v4f32, PSEUDO_BLEND_D3D_v4f32, PSEUDO_BLEND_D3D_3_v4f32],
             [v4f16, PSEUDO_BLEND_D3D_v4f16, PSEUDO_BLEND_D3D_3_v4f16]] in {
  def : Pat<(KestrinBlendD3D !cast<ValueType>(p[0]):$c, !cast<ValueType>(p[0]):$d, KestrinLeaf32:$lo,
                             KestrinLeaf32:$hi, timm),
            (!cast<Instruction>(p[1]) $c, (i64 0), $d, (i64 0), KestrinLeaf32:$lo, (i64 0), KestrinLeaf32:$hi,
                                      (i64 0), (i64 0))>;
  def : Pat<(KestrinBlendD3D !cast<ValueType>(p[0]):$c, !cast<ValueType>(p[0]):$d, i32:$lo, i32:$hi, timm),
            (!cast<Instruction>(p[1]) $c, (i64 0), $d, (i64 0), $lo, (i64 0), $hi, (i64 0), (i64 0))>;
  def : Pat<(KestrinBlendD3D3 !cast<ValueType>(p[0]):$c, !cast<ValueType>(p[0]):$d, !cast<ValueType>(p[0]):$e,
                              KestrinLeaf32:$lo, KestrinLeaf32:$hi, timm),
            (!cast<Instruction>(p[2]) $c, (i64 0), $d, (i64 0), $e, (i64 0), KestrinLeaf32:$lo, (i64 0),
                                      KestrinLeaf32:$hi, (i64 0), (i64 0))>;
  def : Pat<(KestrinBlendD3D3 !cast<ValueType>(p[0]):$c, !cast<ValueType>(p[0]):$d, !cast<ValueType>(p[0]):$e,
                              i32:$lo, i32:$hi, timm),
            (!cast<Instruction>(p[2]) $c, (i64 0), $d, (i64 0), $e, (i64 0), $lo, (i64 0), $hi, (i64 0),
                                      (i64 0))>;
}
def : Pat<(KestrinZEmit f32:$z), (PSEUDO_Z_EMIT $z)>;
def : Pat<(KestrinSEmit i8:$s), (PSEUDO_S_EMIT $s)>;
def : Pat<(KestrinZsEmit f32:$z, i8:$s), (PSEUDO_ZS_EMIT $z, $s)>;

def : Pat<(i32 (KestrinAdjustedVertexId i32:$index)), (FMA_ADJUST_REG $index)>;

// The mask, a constant of the IR, as the list's 64-bit word.
def KestrinVariantMask : SDNodeXForm<imm, [{
  return CurDAG->getTargetConstant(N->getZExtValue(), SDLoc(N), MVT::i64);
}]>;
foreach p = [[KestrinVariantSelectAll, ADD_VSEL_ALL_i32], [KestrinVariantSelectAny, ADD_VSEL_ANY_i32]] in {
  def : Pat<(i32 (p[0] KestrinLeaf32:$a, KestrinLeaf32:$b, imm:$m)),
            (p[1] KestrinLeaf32:$a, (i64 0), KestrinLeaf32:$b, (i64 0), (KestrinVariantMask $m))>;
  def : Pat<(i32 (p[0] i32:$a, KestrinLeaf32:$b, imm:$m)),
            (p[1] $a, (i64 0), KestrinLeaf32:$b, (i64 0), (KestrinVariantMask $m))>;
  def : Pat<(i32 (p[0] KestrinLeaf32:$a, i32:$b, imm:$m)),
            (p[1] KestrinLeaf32:$a, (i64 0), $b, (i64 0), (KestrinVariantMask $m))>;
  def : Pat<(i32 (p[0] i32:$a, i32:$b, imm:$m)), (p[1] $a, (i64 0), $b, (i64 0), (KestrinVariantMask $m))>;
}

def : Pat<(KestrinViewport v4f32:$p, i32:$a, i32:$b),
          (PSEUDO_VIEWPORT_TRANSFORM_STCVT $p, (i64 0), $a, (i64 0), $b, (i64 0), (i64 0))>;
def : Pat<(KestrinViewport v3f32:$p, i32:$a, i32:$b),
          (PSEUDO_VIEWPORT_TRANSFORM_STCVT_W1 $p, (i64 0), $a, (i64 0), $b, (i64 0), (i64 0))>;
def : Pat<(KestrinViewport v2f32:$p, i32:$a, i32:$b),
          (PSEUDO_VIEWPORT_TRANSFORM_STCVT_Z0W1 $p, (i64 0), $a, (i64 0), $b, (i64 0), (i64 0))>;
