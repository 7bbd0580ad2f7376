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
// where they are (constants or fast-access uniforms) when they can be; both
// only when both are constants, as one instruction reads one FAU-RAM entry.
multiclass KestrinLeaTexPats<SDPatternOperator node, Instruction inst> {
  def : Pat<(v3i32 (node v2i16:$a, v2i16:$b, KestrinLiteral32:$h, KestrinLiteral32:$m)),
            (inst $a, (i64 0), $b, (i64 0), KestrinLiteral32:$h, (i64 0), KestrinLiteral32:$m, (i64 0), (i64 0))>;
  def : Pat<(v3i32 (node v2i16:$a, v2i16:$b, i32:$h, KestrinLeaf32:$m)),
            (inst $a, (i64 0), $b, (i64 0), $h, (i64 0), KestrinLeaf32:$m, (i64 0), (i64 0))>;
  def : Pat<(v3i32 (node v2i16:$a, v2i16:$b, i32:$h, i32:$m)),
            (inst $a, (i64 0), $b, (i64 0), $h, (i64 0), $m, (i64 0), (i64 0))>;
}
defm : KestrinLeaTexPats<KestrinLeaAttrTexF32, ADD_LEA_ATTR_TEX_f32>;
defm : KestrinLeaTexPats<KestrinLeaAttrTexF16, ADD_LEA_ATTR_TEX_f16>;
defm : KestrinLeaTexPats<KestrinLeaSattrTexI32, ADD_LEA_SATTR_TEX_i32>;
defm : KestrinLeaTexPats<KestrinLeaUattrTexI32, ADD_LEA_UATTR_TEX_i32>;

//===-- Image reads without a sampler: converting loads --------------------===//
//
// A read with no sampler takes the texel's handle as a store does, then
// loads through it: the attribute unit reads the texel's bytes and
// converts them as the handle's conversion word says, into the value kind
// the handle was made for (four floats, halves, signed or unsigned
// integers), the channels the format lacks filled as OpenCL reads them
// (0 for colour, 1 for alpha). The load orders against the kernel's own
// image stores (a read-write image), so it is a memory node.
//
// Numbers these rows take: ADD opcodes 0xF4-0xF5; semantics class 212.
//
//===----------------------------------------------------------------------===//

def KS_LD_CVT : KestrinSem<212>; // d = the texel behind handle s0, converted to the handle's value kind

let mayLoad = 1, PairingMask = 2, MessageEntry = KM_AttrLoad.Index in {
let Width = 64 in
def ADD_LD_CVT_CO_i64  : AddRow<"LD_CVT_CO_i64", (outs GP64Regs:$dst), KestrinSrc1, 1, 0xF4, KS_LD_CVT>;
let Width = 128 in
def ADD_LD_CVT_CO_i128 : AddRow<"LD_CVT_CO_i128", (outs GP128Regs:$dst), KestrinSrc1, 1, 0xF5, KS_LD_CVT>;
}

def SDTKestrinLdCvt : SDTypeProfile<1, 1, [SDTCisVT<1, v3i32>]>;
def KestrinLdCvt  : SDNode<"KestrinISD::LD_CVT", SDTKestrinLdCvt, [SDNPHasChain, SDNPMayLoad, SDNPMemOperand]>;
def KestrinLdUcvt : SDNode<"KestrinISD::LD_UCVT", SDTKestrinLdCvt, [SDNPHasChain, SDNPMayLoad, SDNPMemOperand]>;

foreach node = [KestrinLdCvt, KestrinLdUcvt] in
  foreach p = [[v4f16, ADD_LD_CVT_CO_i64], [v4f32, ADD_LD_CVT_CO_i128], [v4i32, ADD_LD_CVT_CO_i128]] in
    def : Pat<(!cast<ValueType>(p[0]) (node v3i32:$h)), (!cast<Instruction>(p[1]) $h, (i64 0), (i64 0))>;

//===-- Sampled image reads: the texture unit ----------------------------===//
//
// A sampled read is one message of the ADD unit to the texture unit. The
// general form (TEXC) takes the two first coordinates and the 32-bit
// texture word the lowering built (descriptor bits, write mask, how the
// image and sampler are named), and, in its ARG form, one further
// operand; the 2D short form (TEXS_2D) takes the coordinates and the
// sampler and image indices as constants. The result is the sampled
// texel's components, as many as the row's width holds.
//
// Numbers these rows take: ADD opcodes 0xB1, 0xB6-0xBF, 0xC6-0xC7,
// 0x7F and 0xF6;
// semantics classes 200-201 and 213; message entry 50 (message type 11,
// textures).
//
//===----------------------------------------------------------------------===//

def KS_TEXC : KestrinSem<200>; // d = the texel sampled at (s0, s1[, s3]) as texture word s2 says
def KS_TEXS : KestrinSem<201>; // d = the texel of the 2D image s3 sampled at (s0, s1) with sampler s2
def KS_TEXS_LOD : KestrinSem<213>; // as KS_TEXS, at the level the quad's derivatives of (s0, s1) select

def KM_Texture : KestrinMessage<50, 11, 1, 1, 0>;

// The images a kernel samples are read-only while it runs (a kernel
// cannot write an image it reads through a sampler), so a texture read
// orders against no store: its rows touch no memory the kernel can see
// change, as their chainless nodes say.
let PairingMask = 2, MessageEntry = KM_Texture.Index in {
let Width = 32 in {
def ADD_TEXC_NOCONV_i32 : AddRow<"TEXC_NOCONV_i32", (outs GPRegs:$dst), KestrinSrc3, 3, 0xB6, KS_TEXC>;
def ADD_TEXC_ARG_NOCONV_i32 : AddRow<"TEXC_ARG_NOCONV_i32", (outs GPRegs:$dst), KestrinSrc4, 4, 0xB9, KS_TEXC>;
}
let Width = 64 in {
def ADD_TEXC_NOCONV_i64 : AddRow<"TEXC_NOCONV_i64", (outs GP64Regs:$dst), KestrinSrc3, 3, 0xB7, KS_TEXC>;
def ADD_TEXC_ARG_NOCONV_i64 : AddRow<"TEXC_ARG_NOCONV_i64", (outs GP64Regs:$dst), KestrinSrc4, 4, 0xBA, KS_TEXC>;
}
// Three packed extra operands with a result of at most three words.
let Width = 96 in
def ADD_TEXC_ARG_NOCONV_i96 : AddRow<"TEXC_ARG_NOCONV_i96", (outs GP96Regs:$dst), KestrinSrc4, 4, 0xFE, KS_TEXC>;
let Width = 128 in {
def ADD_TEXC_NOCONV_i128 : AddRow<"TEXC_NOCONV_i128", (outs GP128Regs:$dst), KestrinSrc3, 3, 0xB8, KS_TEXC>;
def ADD_TEXC_ARG_NOCONV_i128 : AddRow<"TEXC_ARG_NOCONV_i128", (outs GP128Regs:$dst), KestrinSrc4, 4, 0xBB, KS_TEXC>;
}
let Width = 64 in {
def ADD_TEXS_2D_NOLOD_v4f16 : AddRow<"TEXS_2D_NOLOD_v4f16", (outs GP64Regs:$dst), KestrinSrc4, 4, 0xBC, KS_TEXS>;
let isConvergent = 1 in
def ADD_TEXS_2D_LOD_v4f16   : AddRow<"TEXS_2D_LOD_v4f16", (outs GP64Regs:$dst), KestrinSrc4, 4, 0xBD, KS_TEXS_LOD>;
}
// Five to seven extra operands travel in the words of one register tuple
// of five to seven words, which is also the row's result: the texel comes
// back in its first words.
foreach p = [[160, 0xB1], [192, 0xC6], [224, 0xC7]] in
  let Width = p[0], Constraints = "$dst = $s3" in
  def ADD_TEXC_ARG_NOCONV_i#p[0] : AddRow<"TEXC_ARG_NOCONV_i"#p[0],
                                          (outs !cast<RegisterClass>("GP"#p[0]#"Regs"):$dst), KestrinSrc4, 4, p[1],
                                          KS_TEXC>;
// A dual read samples two images at one coordinate: the first texel at
// the start of the tuple, the second right after it (the texture word
// names its register once registers are allocated).
let Width = 192 in
def ADD_TEXC_NOCONV_i192 : AddRow<"TEXC_NOCONV_i192", (outs GP192Regs:$dst), KestrinSrc3, 3, 0xF6, KS_TEXC>;
let Width = 256 in
def ADD_TEXC_NOCONV_i256 : AddRow<"TEXC_NOCONV_i256", (outs GP256Regs:$dst), KestrinSrc3, 3, 0x7F, KS_TEXC>;
let Width = 128 in {
def ADD_TEXS_2D_NOLOD_v4f32 : AddRow<"TEXS_2D_NOLOD_v4f32", (outs GP128Regs:$dst), KestrinSrc4, 4, 0xBE, KS_TEXS>;
let isConvergent = 1 in
def ADD_TEXS_2D_LOD_v4f32   : AddRow<"TEXS_2D_LOD_v4f32", (outs GP128Regs:$dst), KestrinSrc4, 4, 0xBF, KS_TEXS_LOD>;
}
}

// A sample at a level the quad's derivatives compute needs every lane of
// its quad: such a read is convergent, so no pass moves it under a branch
// some of the quad's lanes skip (the 2D short form's LOD rows are; the
// general form's CONV rows are). A CONV row is its NOCONV row in the
// encoding, which it becomes when encoded: the texture word tells the
// unit how to sample.
let PairingMask = 2, MessageEntry = KM_Texture.Index, isConvergent = 1 in {
def ADD_TEXC_CONV_i32      : KestrinTypedPseudo<(outs GPRegs:$dst), KestrinSrc3, 32>;
def ADD_TEXC_ARG_CONV_i32  : KestrinTypedPseudo<(outs GPRegs:$dst), KestrinSrc4, 32>;
def ADD_TEXC_CONV_i64      : KestrinTypedPseudo<(outs GP64Regs:$dst), KestrinSrc3, 64>;
def ADD_TEXC_ARG_CONV_i64  : KestrinTypedPseudo<(outs GP64Regs:$dst), KestrinSrc4, 64>;
def ADD_TEXC_ARG_CONV_i96  : KestrinTypedPseudo<(outs GP96Regs:$dst), KestrinSrc4, 96>;
def ADD_TEXC_CONV_i128     : KestrinTypedPseudo<(outs GP128Regs:$dst), KestrinSrc3, 128>;
def ADD_TEXC_ARG_CONV_i128 : KestrinTypedPseudo<(outs GP128Regs:$dst), KestrinSrc4, 128>;
def ADD_TEXC_CONV_i192     : KestrinTypedPseudo<(outs GP192Regs:$dst), KestrinSrc3, 192>;
def ADD_TEXC_CONV_i256     : KestrinTypedPseudo<(outs GP256Regs:$dst), KestrinSrc3, 256>;
foreach w = [160, 192, 224] in
  let Constraints = "$dst = $s3" in
  def ADD_TEXC_ARG_CONV_i#w : KestrinTypedPseudo<(outs !cast<RegisterClass>("GP"#w#"Regs"):$dst), KestrinSrc4, w>;
}
foreach w = ["i32", "i64", "i128", "i192", "i256"] in
  def : KestrinExpansion<!cast<Instruction>("ADD_TEXC_CONV_"#w), 0, !cast<Instruction>("ADD_TEXC_NOCONV_"#w)>;
foreach w = ["i32", "i64", "i96", "i128", "i160", "i192", "i224"] in
  def : KestrinExpansion<!cast<Instruction>("ADD_TEXC_ARG_CONV_"#w), 0, !cast<Instruction>("ADD_TEXC_ARG_NOCONV_"#w)>;

// The reads of five to seven extra operands: the custom inserter gathers
// the extra operands into the wide tuple the row reads and writes
// (zuno_backend_expand_graphics.cpp); selection builds the pseudos by hand
// from the untyped texture nodes. Their sources: x, y and the texture
// word, the extra operands, each with its list, then the instruction's.
defvar KestrinTexcHead = (ins ksrc:$s0, kmods:$m0, ksrc:$s1, kmods:$m1, ksrc:$s2, kmods:$m2);
defvar KestrinExtras5 = (ins ksrc:$s3, kmods:$m3, ksrc:$s4, kmods:$m4, ksrc:$s5, kmods:$m5, ksrc:$s6, kmods:$m6,
                             ksrc:$s7, kmods:$m7, kmods:$mods);
defvar KestrinExtras6 = (ins ksrc:$s3, kmods:$m3, ksrc:$s4, kmods:$m4, ksrc:$s5, kmods:$m5, ksrc:$s6, kmods:$m6,
                             ksrc:$s7, kmods:$m7, ksrc:$s8, kmods:$m8, kmods:$mods);
defvar KestrinExtras7 = (ins ksrc:$s3, kmods:$m3, ksrc:$s4, kmods:$m4, ksrc:$s5, kmods:$m5, ksrc:$s6, kmods:$m6,
                             ksrc:$s7, kmods:$m7, ksrc:$s8, kmods:$m8, ksrc:$s9, kmods:$m9, kmods:$mods);
def PSEUDO_TEXC_ARG_5 : KestrinInserterPseudo<(outs GP160Regs:$dst), !con(KestrinTexcHead, KestrinExtras5)>;
def PSEUDO_TEXC_ARG_6 : KestrinInserterPseudo<(outs GP192Regs:$dst), !con(KestrinTexcHead, KestrinExtras6)>;
def PSEUDO_TEXC_ARG_7 : KestrinInserterPseudo<(outs GP224Regs:$dst), !con(KestrinTexcHead, KestrinExtras7)>;

// Sampled reads that name the resource tables their image and sampler
// indices are read from (GPUs with the table-selecting texture form): one
// tuple whose FMA part gives the tables and whose ADD part is the read.
// The register form's selector word holds the image's table in its low
// half and the sampler's above it; the immediate form names one table
// for both. The simulated GPU does not model table selection, so it
// refuses either FMA part.
//
// Numbers these rows take: FMA opcodes 0x04B-0x04C; semantics classes
// 240-241.
def KS_TEXC_DTSEL     : KestrinSem<240>; // the tuple's sampled read takes its image's table from s0's low half, its sampler's from the high half
def KS_TEXC_DTSEL_IMM : KestrinSem<241>; // the tuple's sampled read takes its image's and its sampler's table from s0
def FMA_TEXC_DTSEL     : FmaRow<"TEXC_DTSEL", (outs), KestrinSrc1, 1, 0x04B, KS_TEXC_DTSEL>;
def FMA_TEXC_DTSEL_IMM : FmaRow<"TEXC_DTSEL_IMM", (outs), KestrinSrc1, 1, 0x04C, KS_TEXC_DTSEL_IMM>;

// The pairs the wide reads below become: (x, y, texture word, the wide
// tuple, selector), the tuple tied to the result as in the plain row. The
// FMA part reads the selector, the ADD part is the plain row; a CONV pair
// is the convergent read, encoded as its NOCONV row.
defvar KestrinDtselMap = [0, 0, KMapSlot<7>.V, 0, 0, 0, 0, 0, KMapSlot<13>.V, 0, 0, 0, 0, 0, KMapMods<>.V];
foreach w = [160, 192, 224] in
  foreach f = ["DTSEL", "DTSEL_IMM"] in
    foreach c = ["NOCONV", "CONV"] in {
      defvar name = "FMA_and_ADD_TEXC_"#f#"_ARG_"#c#"_i"#w;
      let PairingMask = 2, MessageEntry = KM_Texture.Index, Width = w, Constraints = "$dst = $s3",
          isConvergent = !eq(c, "CONV") in
      def FMA_and_ADD_TEXC_#f#_ARG_#c#_i#w
          : KestrinPairPseudo<(outs !cast<RegisterClass>("GP"#w#"Regs"):$dst), KestrinSrc5, 2>;
      def : KestrinExpansion<!cast<Instruction>(name), 0, !cast<Instruction>("FMA_TEXC_"#f), KestrinDtselMap>;
      def : KestrinExpansion<!cast<Instruction>(name), 1, !cast<Instruction>("ADD_TEXC_ARG_NOCONV_i"#w)>;
    }

// The wide reads that name their tables: the plain pseudos' sources, then
// the selector (a register for DTSEL, a constant for DTSEL_IMM) with its
// list, then the instruction's.
defvar KestrinSelector = (ins ksrc:$sel, kmods:$msel, kmods:$mods);
defvar KestrinDtselExtras5 = (ins ksrc:$s3, kmods:$m3, ksrc:$s4, kmods:$m4, ksrc:$s5, kmods:$m5, ksrc:$s6, kmods:$m6,
                                  ksrc:$s7, kmods:$m7);
defvar KestrinDtselExtras6 = !con(KestrinDtselExtras5, (ins ksrc:$s8, kmods:$m8));
defvar KestrinDtselExtras7 = !con(KestrinDtselExtras6, (ins ksrc:$s9, kmods:$m9));
foreach f = ["DTSEL", "DTSEL_IMM"] in {
  def PSEUDO_TEXC_ARG_#f#_5 : KestrinInserterPseudo<(outs GP160Regs:$dst),
                                                    !con(KestrinTexcHead, KestrinDtselExtras5, KestrinSelector)>;
  def PSEUDO_TEXC_ARG_#f#_6 : KestrinInserterPseudo<(outs GP192Regs:$dst),
                                                    !con(KestrinTexcHead, KestrinDtselExtras6, KestrinSelector)>;
  def PSEUDO_TEXC_ARG_#f#_7 : KestrinInserterPseudo<(outs GP224Regs:$dst),
                                                    !con(KestrinTexcHead, KestrinDtselExtras7, KestrinSelector)>;
}

// Texture words whose read is (is not) convergent.
def KestrinTexcWordConv : PatLeaf<(timm), [{
  return kestrinTexDescNeedsSelect(cast<ConstantSDNode>(N)->getZExtValue(),
                                   kestrinIsShaderKind2(CurDAG->getMachineFunction()));
}]>;
def KestrinTexcWordNoconv : PatLeaf<(timm), [{
  return !kestrinTexDescNeedsSelect(cast<ConstantSDNode>(N)->getZExtValue(),
                                    kestrinIsShaderKind2(CurDAG->getMachineFunction()));
}]>;

// The texture nodes: (x, y, texture word, [extra,] descriptor) and
// (x, y, sampler, image, descriptor). The descriptor constant is the
// lowering's own record of the call; the word carries what the unit reads.
def SDTKestrinTexc  : SDTypeProfile<1, 4, [SDTCisVT<1, f32>, SDTCisVT<2, f32>, SDTCisVT<3, i32>, SDTCisVT<4, i64>]>;
def SDTKestrinTexc1 : SDTypeProfile<1, 5, [SDTCisVT<1, f32>, SDTCisVT<2, f32>, SDTCisVT<3, i32>, SDTCisVT<5, i64>]>;
def SDTKestrinTexs  : SDTypeProfile<1, 5, [SDTCisVT<1, f32>, SDTCisVT<2, f32>, SDTCisVT<3, i32>, SDTCisVT<4, i32>,
                                           SDTCisVT<5, i64>]>;
def KestrinTexc   : SDNode<"KestrinISD::TEXC", SDTKestrinTexc>;
def KestrinTexc1  : SDNode<"KestrinISD::TEXC1", SDTKestrinTexc1>;
def KestrinTexs2D : SDNode<"KestrinISD::TEXS_2D", SDTKestrinTexs>;
def KestrinTexs2DNolod : SDNode<"KestrinISD::TEXS_2D_NOLOD", SDTKestrinTexs>;

multiclass KestrinTexcPatsOf<ValueType vt, string w, PatLeaf word, string form> {
  def : Pat<(vt (KestrinTexc f32:$x, f32:$y, word:$w, timm)),
            (!cast<Instruction>("ADD_TEXC_"#form#"_"#w) $x, (i64 0), $y, (i64 0), (i32 timm:$w), (i64 0), (i64 0))>;
  // The extra operand: a constant where it is one, else its register.
  def : Pat<(vt (KestrinTexc1 f32:$x, f32:$y, word:$w, KestrinLeaf32:$a, timm)),
            (!cast<Instruction>("ADD_TEXC_ARG_"#form#"_"#w) $x, (i64 0), $y, (i64 0), (i32 timm:$w), (i64 0),
                                                            KestrinLeaf32:$a, (i64 0), (i64 0))>;
  def : Pat<(vt (KestrinTexc1 f32:$x, f32:$y, word:$w, i32:$a, timm)),
            (!cast<Instruction>("ADD_TEXC_ARG_"#form#"_"#w) $x, (i64 0), $y, (i64 0), (i32 timm:$w), (i64 0),
                                                            $a, (i64 0), (i64 0))>;
  def : Pat<(vt (KestrinTexc1 f32:$x, f32:$y, word:$w, f32:$a, timm)),
            (!cast<Instruction>("ADD_TEXC_ARG_"#form#"_"#w) $x, (i64 0), $y, (i64 0), (i32 timm:$w), (i64 0),
                                                            $a, (i64 0), (i64 0))>;
}
multiclass KestrinTexcPats<ValueType vt, string w> {
  defm : KestrinTexcPatsOf<vt, w, KestrinTexcWordNoconv, "NOCONV">;
  defm : KestrinTexcPatsOf<vt, w, KestrinTexcWordConv, "CONV">;
}
// Two to four extra operands (a 3D image's z, a fetch's level, an array's
// layer, the sampler and image indices that are not constants) travel
// packed in the first words of one register tuple as wide as the row's
// result (the pre-selection packing), read by the ARG form.
def KestrinTexc2  : SDNode<"KestrinISD::TEXC2", SDTKestrinTexc1>;
def KestrinTexc3  : SDNode<"KestrinISD::TEXC3", SDTKestrinTexc1>;
def KestrinTexc4  : SDNode<"KestrinISD::TEXC4", SDTKestrinTexc1>;
class KestrinPackedTexc<SDNode node, ValueType vt, ValueType packed, Instruction inst, PatLeaf word>
    : Pat<(vt (node f32:$x, f32:$y, word:$w, packed:$a, timm)),
          (inst $x, (i64 0), $y, (i64 0), (i32 timm:$w), (i64 0), $a, (i64 0), (i64 0))>;
multiclass KestrinPackedTexcs<string form, PatLeaf word> {
  def : KestrinPackedTexc<KestrinTexc2, v2f32, v2i32, !cast<Instruction>("ADD_TEXC_ARG_"#form#"_i64"), word>;
  def : KestrinPackedTexc<KestrinTexc2, v4f32, v4i32, !cast<Instruction>("ADD_TEXC_ARG_"#form#"_i128"), word>;
  def : KestrinPackedTexc<KestrinTexc3, v3f32, v3i32, !cast<Instruction>("ADD_TEXC_ARG_"#form#"_i96"), word>;
  def : KestrinPackedTexc<KestrinTexc3, v4f32, v4i32, !cast<Instruction>("ADD_TEXC_ARG_"#form#"_i128"), word>;
  def : KestrinPackedTexc<KestrinTexc4, v4f32, v4i32, !cast<Instruction>("ADD_TEXC_ARG_"#form#"_i128"), word>;
}
defm : KestrinPackedTexcs<"NOCONV", KestrinTexcWordNoconv>;
defm : KestrinPackedTexcs<"CONV", KestrinTexcWordConv>;

defm : KestrinTexcPats<f32, "i32">;
defm : KestrinTexcPats<v2f32, "i64">;
defm : KestrinTexcPats<v4f16, "i64">;
defm : KestrinTexcPats<v4f32, "i128">;

multiclass KestrinTexsPats<ValueType vt, string name> {
  def : Pat<(vt (KestrinTexs2DNolod f32:$x, f32:$y, KestrinLeaf32:$s, KestrinLeaf32:$i, timm)),
            (!cast<Instruction>("ADD_TEXS_2D_NOLOD_"#name) $x, (i64 0), $y, (i64 0), KestrinLeaf32:$s, (i64 0),
                                                          KestrinLeaf32:$i, (i64 0), (i64 0))>;
  def : Pat<(vt (KestrinTexs2D f32:$x, f32:$y, KestrinLeaf32:$s, KestrinLeaf32:$i, timm)),
            (!cast<Instruction>("ADD_TEXS_2D_LOD_"#name) $x, (i64 0), $y, (i64 0), KestrinLeaf32:$s, (i64 0),
                                                        KestrinLeaf32:$i, (i64 0), (i64 0))>;
}
defm : KestrinTexsPats<v4f16, "v4f16">;
defm : KestrinTexsPats<v4f32, "v4f32">;

//===-- Cube maps: face selection and the short cube sample ---------------===//
//
// A cube-map direction (x, y, z) becomes the coordinates of one face: the
// face word (the face, 2 x axis + sign of the major component, in bits
// 29-31 and the exponent that scales the major magnitude into [0.25, 0.5)
// in bits 0-15) and the major component's magnitude come from one tuple
// (FMA_and_ADD_CUBEFACE_v2i32: the FMA part the magnitude, the ADD part
// the word); the face's s and t are the component each face's table picks,
// scaled by 0.5 / magnitude and moved by 0.5. The short cube sample takes
// s with the face in its top three bits (s lies in [0, 1], whose top bits
// the texture unit knows), t, and the sampler and image indices.
//
// Numbers these rows take: ADD opcodes 0xCD-0xCF (0xCE: three rows told
// apart by bits 9-10), FMA opcode 0x0B4; semantics classes 206-209.
//
//===----------------------------------------------------------------------===//

def KS_CUBEFACE_MAGNITUDE : KestrinSem<206>; // d = the magnitude of the major one of (s0, s1, s2)
def KS_CUBEFACE_WORD      : KestrinSem<207>; // d = the face word of (s0, s1, s2)
def KS_CUBE_SSEL          : KestrinSem<208>; // d = s0, s1 or their negation, as face word s2 picks s
def KS_CUBE_TSEL          : KestrinSem<209>; // the same for t

def FMA_CUBEFACE1_f32 : FmaRow<"CUBEFACE1_f32", (outs GPRegs:$dst), KestrinSrc3, 3, 0x0B4, KS_CUBEFACE_MAGNITUDE>;
def ADD_CUBEFACE2_i32 : KestrinRowInst<"CUBEFACE2_i32", (outs GPRegs:$dst), KestrinSrc3, KestrinSlotAdd, 0,
                                       0xCE000, 0xFFE00, KS_CUBEFACE_WORD>;
def ADD_CUBE_SSEL : KestrinRowInst<"CUBE_SSEL", (outs GPRegs:$dst), KestrinSrc3, KestrinSlotAdd, 0,
                                   0xCE200, 0xFFE00, KS_CUBE_SSEL>;
def ADD_CUBE_TSEL : KestrinRowInst<"CUBE_TSEL", (outs GPRegs:$dst), KestrinSrc3, KestrinSlotAdd, 0,
                                   0xCE400, 0xFFE00, KS_CUBE_TSEL>;
let Width = 64 in
def FMA_and_ADD_CUBEFACE_v2i32 : KestrinPairPseudo<(outs GP64Regs:$dst), KestrinSrc3, 2>;
def : KestrinExpansion<FMA_and_ADD_CUBEFACE_v2i32, 0, FMA_CUBEFACE1_f32, [KMapSlot<1, KSub0>.V]>;
def : KestrinExpansion<FMA_and_ADD_CUBEFACE_v2i32, 1, ADD_CUBEFACE2_i32, [KMapSlot<1, KSub1>.V]>;

// The short cube sample: (s with the face, t, sampler, image), a texture
// read (KS_TEXS) whose image descriptor says it is a cube.
let PairingMask = 2, MessageEntry = KM_Texture.Index in {
let Width = 64 in
def ADD_TEXS_CUBE_v4f16 : AddRow<"TEXS_CUBE_v4f16", (outs GP64Regs:$dst), KestrinSrc4, 4, 0xCD, KS_TEXS>;
let Width = 128 in
def ADD_TEXS_CUBE_v4f32 : AddRow<"TEXS_CUBE_v4f32", (outs GP128Regs:$dst), KestrinSrc4, 4, 0xCF, KS_TEXS>;
}

// The direction's face coordinates (s, t, face word): three lanes, or the
// first three of four where the legalization widened the result; and the
// short sample of (s, t, face word, sampler, image), which merges the
// face into s first.
def PSEUDO_CUBEMAP : KestrinInserterPseudo<(outs GP96Regs:$dst), KestrinSrc3>;
def PSEUDO_CUBEMAP_v4f32 : KestrinInserterPseudo<(outs GP128Regs:$dst), KestrinSrc3>;
def PSEUDO_TEXS_CUBE_v4f16 : KestrinInserterPseudo<(outs GP64Regs:$dst), KestrinSrc5>;
def PSEUDO_TEXS_CUBE_v4f32 : KestrinInserterPseudo<(outs GP128Regs:$dst), KestrinSrc5>;

def KestrinCubemap : SDNode<"KestrinISD::GPU_INTRINSIC_private_cubemapV3", SDTypeProfile<1, 3,
                            [SDTCisVT<0, v4f32>, SDTCisVT<1, f32>, SDTCisVT<2, f32>, SDTCisVT<3, f32>]>>;
def KestrinCubemap3 : SDNode<"KestrinISD::GPU_INTRINSIC_cubemap", SDTypeProfile<1, 3,
                             [SDTCisVT<0, v3f32>, SDTCisVT<1, f32>, SDTCisVT<2, f32>, SDTCisVT<3, f32>]>>;
def : Pat<(v3f32 (KestrinCubemap3 f32:$x, f32:$y, f32:$z)),
          (PSEUDO_CUBEMAP $x, (i64 0), $y, (i64 0), $z, (i64 0), (i64 0))>;
def : Pat<(v4f32 (KestrinCubemap f32:$x, f32:$y, f32:$z)),
          (PSEUDO_CUBEMAP_v4f32 $x, (i64 0), $y, (i64 0), $z, (i64 0), (i64 0))>;

def SDTKestrinTexsCube : SDTypeProfile<1, 6, [SDTCisVT<1, f32>, SDTCisVT<2, f32>, SDTCisVT<3, f32>,
                                              SDTCisVT<4, i32>, SDTCisVT<5, i32>, SDTCisVT<6, i64>]>;
def KestrinTexsCube : SDNode<"KestrinISD::TEXS_CUBE", SDTKestrinTexsCube>;
foreach vt = [v4f16, v4f32] in
  def : Pat<(vt (KestrinTexsCube f32:$s, f32:$t, f32:$f, KestrinLeaf32:$smp, KestrinLeaf32:$img, timm)),
            (!cast<Instruction>("PSEUDO_TEXS_CUBE_"#vt) $s, (i64 0), $t, (i64 0), $f, (i64 0),
                                                         KestrinLeaf32:$smp, (i64 0), KestrinLeaf32:$img, (i64 0),
                                                         (i64 0))>;
