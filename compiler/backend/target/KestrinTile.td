//===-- Kestrin tile-buffer access ------------------------------------------===//
//
// Loads and stores of the current pixel's render-target contents in the
// tile buffer, as blend shaders and framebuffer fetch use them. The three
// words that name the access (target and sample word, the R60 word, the
// format descriptor) travel as one three-word register, so a load has one
// source and a store two; the data width is a field of the one opcode and
// bit 9 tells stores from loads.
//
// Numbers this file takes: ADD opcode 0xF7; semantics classes 214 (load),
// 215 (store); message entry 12.
//
//===----------------------------------------------------------------------===//

def KS_LD_TILE : KestrinSem<214>; // d = the tile-buffer value s0 (target and sample, R60, descriptor) names
def KS_ST_TILE : KestrinSem<215>; // the tile-buffer value s1 names = s0, converted as its descriptor says

def KM_Tile : KestrinMessage<12, 12, 1>;

// Width codes (bits 6-8): 1 one word, 2 two, 3 three, 4 four.
let PairingMask = 2, MessageEntry = KM_Tile.Index in {
let mayLoad = 1 in
foreach w = [KGW_i32, KGW_i64, KGW_i96, KGW_i128] in
  let Width = w.Bits in
  def ADD_LD_TILE_CO_#w.Name : KestrinRowInst<"LD_TILE_CO_"#w.Name, (outs w.RC:$dst), KestrinSrc1, KestrinSlotAdd,
                                              0, !or(!shl(0xF7, 12), !shl(!srl(w.Bits, 5), 6)),
                                              !and(KestrinAddWord, !xor(KestrinSelectorBits<1>.Bits, -1)),
                                              KS_LD_TILE>;
let mayStore = 1, hasSideEffects = 1 in
foreach w = [KGW_i32, KGW_i64, KGW_i96, KGW_i128] in
  let Width = w.Bits in
  def ADD_ST_TILE_CO_#w.Name : KestrinRowInst<"ST_TILE_CO_"#w.Name, (outs), KestrinSrc2, KestrinSlotAdd, 0,
                                              !or(!shl(0xF7, 12), !shl(!srl(w.Bits, 5), 6), 0x200),
                                              !and(KestrinAddWord, !xor(KestrinSelectorBits<2>.Bits, -1)),
                                              KS_ST_TILE>;
}

// (chain, tile word, R60 word, descriptor) and (chain, value, tile word,
// R60 word, descriptor), built by the lowering of llvm.kestrin.ld.tile and
// llvm.kestrin.st.tile. Three halves (an 11-11-10 float member of pixel
// local storage) move in the two-word register that holds them; the
// descriptor says how many lanes the tile pixel has.
def SDTKestrinLdTile : SDTypeProfile<1, 3, [SDTCisVT<1, i32>, SDTCisVT<2, i32>, SDTCisVT<3, i32>]>;
def SDTKestrinStTile : SDTypeProfile<0, 4, [SDTCisVT<1, i32>, SDTCisVT<2, i32>, SDTCisVT<3, i32>]>;
def KestrinLdTile : SDNode<"KestrinISD::LD_TILE", SDTKestrinLdTile, [SDNPHasChain, SDNPMayLoad, SDNPMemOperand]>;
def KestrinStTile : SDNode<"KestrinISD::ST_TILE", SDTKestrinStTile,
                           [SDNPHasChain, SDNPMayStore, SDNPSideEffect, SDNPMemOperand]>;

// Framebuffer fetch of depth and stencil: the same load, its access word
// naming the depth (255) or stencil (254) plane.
def KestrinLdTileDepth : SDNode<"KestrinISD::LD_TILE_DEPTH", SDTKestrinLdTile,
                                [SDNPHasChain, SDNPMayLoad, SDNPMemOperand]>;
def KestrinLdTileStencil : SDNode<"KestrinISD::LD_TILE_STENCIL", SDTKestrinLdTile,
                                  [SDNPHasChain, SDNPMayLoad, SDNPMemOperand]>;

class KestrinTileWords<dag t, dag r, dag d> {
  dag words = (REG_SEQUENCE GP96Regs, t, subreg_0, r, subreg_1, d, subreg_2);
}

foreach p = [[f32, ADD_LD_TILE_CO_i32], [i32, ADD_LD_TILE_CO_i32], [v2f16, ADD_LD_TILE_CO_i32],
             [v2i16, ADD_LD_TILE_CO_i32], [v2f32, ADD_LD_TILE_CO_i64], [v2i32, ADD_LD_TILE_CO_i64],
             [v4f16, ADD_LD_TILE_CO_i64], [v4i16, ADD_LD_TILE_CO_i64], [v3f16, ADD_LD_TILE_CO_i64],
             [v3i16, ADD_LD_TILE_CO_i64], [v3f32, ADD_LD_TILE_CO_i96],
             [v3i32, ADD_LD_TILE_CO_i96], [v4f32, ADD_LD_TILE_CO_i128], [v4i32, ADD_LD_TILE_CO_i128]] in
  def : Pat<(!cast<ValueType>(p[0]) (KestrinLdTile i32:$t, i32:$r, i32:$d)),
            (!cast<Instruction>(p[1]) KestrinTileWords<(i32 $t), (i32 $r), (i32 $d)>.words, (i64 0), (i64 0))>;

def : Pat<(f32 (KestrinLdTileDepth i32:$t, i32:$r, i32:$d)),
          (ADD_LD_TILE_CO_i32 KestrinTileWords<(i32 $t), (i32 $r), (i32 $d)>.words, (i64 0), (i64 0))>;
def : Pat<(i32 (KestrinLdTileStencil i32:$t, i32:$r, i32:$d)),
          (ADD_LD_TILE_CO_i32 KestrinTileWords<(i32 $t), (i32 $r), (i32 $d)>.words, (i64 0), (i64 0))>;

foreach p = [[f32, ADD_ST_TILE_CO_i32], [i32, ADD_ST_TILE_CO_i32], [v2f16, ADD_ST_TILE_CO_i32],
             [v2i16, ADD_ST_TILE_CO_i32], [v2f32, ADD_ST_TILE_CO_i64], [v2i32, ADD_ST_TILE_CO_i64],
             [v4f16, ADD_ST_TILE_CO_i64], [v4i16, ADD_ST_TILE_CO_i64], [v3f16, ADD_ST_TILE_CO_i64],
             [v3i16, ADD_ST_TILE_CO_i64], [v3f32, ADD_ST_TILE_CO_i96],
             [v3i32, ADD_ST_TILE_CO_i96], [v4f32, ADD_ST_TILE_CO_i128], [v4i32, ADD_ST_TILE_CO_i128]] in
  def : Pat<(KestrinStTile !cast<ValueType>(p[0]):$v, i32:$t, i32:$r, i32:$d),
            (!cast<Instruction>(p[1]) $v, (i64 0), KestrinTileWords<(i32 $t), (i32 $r), (i32 $d)>.words, (i64 0),
                                      (i64 0))>;
