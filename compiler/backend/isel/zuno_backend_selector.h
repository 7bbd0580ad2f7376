/* The DAG instruction selector's rules that stand on their own: modifier
 * lists built from matched nodes (conditions, segments, varying loads,
 * texture passes), the register-class and sub-register choices of the hand
 * selection, and which nodes the matcher selects. The selector pass itself
 * is createKestrinISelDag (target/zuno_backend_provisional.h). */
#ifndef ZUNO_BACKEND_SELECTOR_H
#define ZUNO_BACKEND_SELECTOR_H

#include <stdint.h>

#include <llvm/ADT/Optional.h>
#include <llvm/ADT/STLFunctionalExtras.h>
#include <llvm/CodeGen/ISDOpcodes.h>
#include <llvm/CodeGen/SelectionDAGNodes.h>
#include <llvm/CodeGen/ValueTypes.h>

namespace llvm {

class KestrinSubtarget;
class MachineBasicBlock;
class SelectionDAG;
class KestrinMachineFunctionInfo;

/* ---- Modifier lists ---------------------------------------------------- */

/* `List` with `Code` appended (count in bits 4-7 of byte 0, codes from byte
 * 1 on); None when the list already holds the seven codes that fit. */
Optional<uint64_t> kestrinAppendModifier(uint64_t List, unsigned Code);
/* The list of the given modifier names, in order (each must exist). */
uint64_t kestrinModifierListOfNames(ArrayRef<StringRef> Names);

/* ---- Conditions -------------------------------------------------------- */

/* The compare families a condition list is made for. */
enum class KestrinCondFamily {
    FloatOrdered,          /* SETOEQ/OGT/OGE/OLT/OLE and SETUNE */
    FloatUnorderedInverse, /* SETUGT/UGE/ULT/ULE as the opposite ordered order */
    Equality,              /* SETEQ, SETNE */
    SignedOrder,           /* SETGT/GE/LT/LE */
    UnsignedOrder,         /* SETUGT/UGE/ULT/ULE */
};
/* The one-code list of condition `CC` for the family; None when the family
 * has no code for it. */
Optional<uint64_t> kestrinConditionList(ISD::CondCode CC, KestrinCondFamily Family);

/* ---- Segments ----------------------------------------------------------- */

/* The segment modifier of an address space: "wgl" for 3, "tl" for 0 and
 * 103, "pka" for 100; 0 for every other space. */
unsigned kestrinSegmentModifier(unsigned AddrSpace);
/* Whether a segment add or subtract of the function keeps a null address
 * null ("preserve_null"): without a module record always; with one, not
 * for blend shaders, else when the module has no stage or is stage 3 or 5. */
bool kestrinSegmentPreservesNull(const KestrinMachineFunctionInfo &Info);

/* ---- Varying loads ------------------------------------------------------- */

enum class KestrinVaryingLoad { AutoT, CenterAutoT, CenterT, Flat, FlatAuto, Sys, SysCenter, T, UFlat };
/* The kind of a GPU intrinsic by name ("llvm.kestrin.ld.var.t", ...); None
 * for any other name. */
Optional<KestrinVaryingLoad> kestrinVaryingLoadKind(StringRef IntrinsicName);
/* The modifier list a varying load of result type `T` with mode word `M`
 * carries in place of M. */
uint64_t kestrinVaryingLoadList(KestrinVaryingLoad Kind, EVT T, uint32_t M);

/* ---- Constant-driven lists of the texture patterns ------------------------ */

/* The vector and pass list of a 32-lane-wide operation ("v4", "v8",
 * "v16"/"pass1"..., "v32"/"pass4" above 6) and of a 16-lane one ("v2" ...
 * "v16"/"pass4"). */
uint64_t kestrinLaneWidthList32(uint64_t V);
uint64_t kestrinLaneWidthList16(uint64_t V);
/* The computed-level-of-detail list of a texture word: ("center",)
 * "computed_lod", "store" and "skip" by bits 29 and 28. */
uint64_t kestrinComputedLodList(uint64_t Word);

/* ---- Hand selection ------------------------------------------------------ */

/* The register class id of a value of `Bits` bits (8 to 32 the 32-bit
 * class, 48 or 64 the pair class, then 96, 128, 160, 192, 224, 256); -1 for
 * other widths. */
int kestrinRegisterClassForBits(unsigned Bits);
/* The sub-register index that holds the low `Bits` bits of a wider
 * register (8 to 32 one word, up to seven words). */
unsigned kestrinLowSubRegIndex(unsigned Bits);

/* Whether the selector selects node `N` (its kind, types and, for memory
 * nodes, its form): the matcher's patterns, the hand-selected nodes, and
 * the nodes LLVM's selection handles itself. A node that only feeds a node
 * whose pattern consumes it (a condition code of a compare, the symbol of
 * an FAU word) counts as selected. */
bool kestrinSelectorCovers(const SDNode *N, const KestrinSubtarget &ST);
/* Whether the patterns of the GPU intrinsics match a GPU-intrinsic node. */
bool kestrinSelectorCoversGpuIntrinsic(const SDNode *N, const KestrinSubtarget &ST);
/* The graphics nodes the patterns of KestrinGraphics.td match, with the
 * types they match (zuno_backend_select_graphics.cpp). */
bool kestrinSelectorCoversGraphics(const SDNode *N, const KestrinSubtarget &ST);
/* The texel-handle nodes of image stores and the texture nodes of sampled
 * reads that the patterns of KestrinImages.td match
 * (zuno_backend_select_image.cpp). */
bool kestrinSelectorCoversImage(const SDNode *N);
/* The uniform-buffer loads the patterns of KestrinUniformLoads.td match on
 * the subtarget: the plain table's modes, or a resource table's index
 * where the GPU has resource tables (zuno_backend_select_uniform.cpp). */
bool kestrinSelectorCoversUniformLoad(const SDNode *N, const KestrinSubtarget &ST);
/* The varying-load node that carries the modifier list of a varying load
 * (a GPU-intrinsic node of one of the ld.var kinds) in place of its
 * descriptor constant; null for any other node. */
SDNode *kestrinRewriteVaryingLoad(SelectionDAG &DAG, SDNode *N);
/* Before selection: a converting attribute store of one 16-bit value
 * stores it as the low half of a two-element vector (the 32-bit row; the
 * handle's format writes only the components it has), one of three as a
 * four-element vector (the 64-bit row), and an attribute
 * load or a flat varying load of halves loads single precision and
 * narrows each lane. True when the DAG changed. */
bool kestrinWidenHalfAttributes(SelectionDAG &DAG);
/* Before selection: a sampled read with two to four extra operands
 * carries them in the first words of one register tuple of max(result
 * words, extras) words, the form its row reads, and its result is the low
 * words of the row's. True when the DAG changed
 * (zuno_backend_select_image.cpp). */
bool kestrinPackTextureArguments(SelectionDAG &DAG);
/* The pseudo of a sampled read with five to seven extra operands (an
 * untyped texture node), which the custom inserter expands; the node's
 * user takes its result's low words (zuno_backend_select_image.cpp). */
MachineSDNode *kestrinSelectWideTexture(SelectionDAG &DAG, SDNode *N);
/* A dual texture read (DUAL_TEX_128, _192, _256): the general read of
 * its tuple's width, the convergent form where its texture word needs
 * one. */
MachineSDNode *kestrinSelectDualTexture(SelectionDAG &DAG, SDNode *N);

/* Whether the node is one of the single-precision math intrinsics the
 * patterns select as the inserter's function pseudos. */
bool kestrinSelectorCoversFloatFunction(const SDNode *N);

/* The three-element vector type of VT's element type (v3f64 for element
 * types without one). */
EVT kestrinThreeElementVT(LLVMContext &Ctx, EVT VT);
/* Before selection: the three-element memory nodes and private
 * intrinsics as the plain nodes and public intrinsics of their families on
 * three-element types, and plain loads and stores of
 * v3i16 and v3f16 as two accesses (the first two elements and the last).
 * True when the DAG changed. */
bool kestrinLowerThreeElementNodes(SelectionDAG &DAG);

/* The in: and out: modifier nodes (not yet selected). */
bool kestrinIsModifierNode(const SDNode *N);
/* After pattern selection, the four modifier walks in order: clamps and
 * splats folded into their producers' result lists (post-order), the
 * out: nodes left selected by `Select` (post-order), the in: nodes
 * folded into the sources that read them (pre-order from the root), the
 * in: nodes left selected by `Select` with their own sources folded
 * (pre-order). `Select` runs the matcher on one node; a node it replaces
 * is followed, one it deletes is never used again. */
void kestrinRunModifierWalks(SelectionDAG &DAG, function_ref<void(SDNode *)> Select);

/* Folds the IN_NEG and IN_ABS nodes in front of the float sources of the
 * selected instruction `N` into those sources' modifier lists, as far as
 * the instruction's fields and modifier set allow; true when N changed (it
 * may have been merged with an equal node, which then takes its uses). */
bool kestrinFoldSourceModifiers(SelectionDAG &DAG, SDNode *N);
/* A clamp or bit-0 splat node folded into the result list of the
 * single-use selected instruction that makes its operand, when that
 * instruction has the field and the field holds nothing yet; true when
 * the node's uses now read the instruction. */
bool kestrinFoldOutputModifier(SelectionDAG &DAG, SDNode *M);

/* ---- Alpha test, discard and blend order --------------------------------- */

/* Within one selected block: each PSEUDO_BLEND_v4f16/_v4f32 moves as late
 * and then each PSEUDO_ATEST and ADD_DISCARD_f32 as early as its register
 * dependencies allow, never past PHIs, the terminators, one of its own
 * kind, or an instruction that accesses memory, has side effects, calls
 * or is convergent; a blend and a discard pass each other so that the
 * discard comes first. True when the block changed. */
bool kestrinOrderAlphaTestAndBlend(MachineBasicBlock &MBB);

} // namespace llvm

#endif
