/* The Kestrin target lowering: the target's selection-DAG nodes, which
 * types live in which registers and what the legalizer does with every
 * operation on them, the custom lowerings, the calling conventions, and the
 * small DAG-building helpers the selector and the combines share.
 *
 * Register model: a value of up to 32 bits sits in one 32-bit register,
 * wider values in tuples of consecutive registers; 8- and 16-bit vector
 * elements are packed four or two to a register. Vectors wider than a
 * register are lowered register part by register part through
 * EXTRACT_REGISTER, INSERT_REGISTER and PROPAGATE_REGISTER. LLVM 14 has no
 * v3i8 or v3i1 machine value type: those are extended types that LLVM
 * widens to v4i8 and v4i1 before any of this code sees them.
 *
 * A lowering that returns an empty value declines: LLVM keeps the node for
 * the selector or expands it itself. Nothing here ends the process: a
 * construct the target cannot compile (a dynamic stack allocation outside
 * the kinds that allow it, an opcode without a lowering, a variadic area
 * too large for the argument list's 16-bit offset) fails the compile with
 * an error diagnostic on the function.
 *
 * C++ with LLVM types; the lowering is immutable after construction. */
#ifndef ZUNO_BACKEND_LOWERING_H
#define ZUNO_BACKEND_LOWERING_H

#include <stdint.h>

#include <llvm/ADT/Optional.h>
#include <llvm/CodeGen/CallingConvLower.h>
#include <llvm/CodeGen/SelectionDAG.h>
#include <llvm/CodeGen/TargetLowering.h>

#include "compiler/backend/target/zuno_backend_target.h"

namespace llvm {

namespace KestrinISD {
/* The target's DAG nodes. The numbers are LLVM's target range and never
 * leave the process; the unnamed members only hold the places of the
 * others. The memory nodes start at LLVM's first target-memory opcode
 * (500 above the first target opcode in LLVM 14), so each can be a memory
 * intrinsic node with a memory operand. */
enum NodeType : unsigned {
    FIRST_NUMBER = ISD::BUILTIN_OP_END,
    Call,
    Ret,
    EOS,
    EXTRACT_REGISTER,
    INSERT_REGISTER,
    NOT,
    PROPAGATE_REGISTER,
    ADD_SEG_BASE, /* (address, i32 space[, i32 1: the address is a segment offset, 0 not null]) */
    SUB_SEG_BASE,
    IMULD,
    FENCE,
    TEXC,
    TEXC1,
    TEXC2,
    TEXC3,
    TEXC4,
    TEXC5,
    TEXC6,
    TEXC7,
    TEXS_2D,
    TEXS_2D_NOLOD,
    TEXS_CUBE,
    DUAL_TEX_128,
    DUAL_TEX_192,
    DUAL_TEX_256,
    WMASK,
    WMASK_SUBGROUP,
    CLPER,
    CLPER_SUBGROUP,
    VIEWPORT_TRANSFORM_NORMAL,
    YUV_FAST_TRANSFORM,
    ADJUSTED_VERTEX_ID,
    RESERVED_0,
    RESERVED_1,
    FAU_RAM_ARG,
    RESERVED_2,
    IN_ABS,
    IN_NEG,
    IN_LANE1,
    IN_LANE2,
    IN_LANE3,
    IN_SWIZZLE_XX,
    IN_SWIZZLE_YX,
    IN_SWIZZLE_YY,
    IN_WIDEN_H,
    IN_WIDEN_L,
    OUT_CLAMP_0_INF,
    OUT_CLAMP_M1_1,
    OUT_CLAMP_0_1,
    OUT_SPLAT_BIT0,
    RESERVED_3,
    FCLAMP,

    FIRST_MEMORY = ISD::FIRST_TARGET_MEMORY_OPCODE,
    BLEND,
    BLEND_D3D,
    BLEND_D3D_3,
    BLENDSHADER_BLEND,
    ATEST,
    ATEST_MASK,
    DISCARD,
    ZS_EMIT,
    Z_EMIT,
    S_EMIT,
    ST_TILE,
    LD_TILE,
    ST_TILE_V3,
    LD_TILE_V3,
    LD_TILE_DEPTH,
    LD_TILE_DEPTH_V3,
    LD_TILE_STENCIL,
    LD_TILE_STENCIL_V3,
    SIB_LD_UATTR,
    LD_ATTR,
    LD_ATTR_V3,
    LD_UATTR,
    LD_UATTR_V3,
    LD_ATTR_TEX,
    LD_ATTR_TEX_V3,
    LD_UATTR_TEX,
    LD_UATTR_TEX_V3,
    LD_ATTR_TEX_CONV,
    LD_ATTR_TEX_CONV_V3,
    LD_UATTR_TEX_CONV,
    LD_UATTR_TEX_CONV_V3,
    LD_ATTR_AUTO,
    LD_ATTR_AUTO_V3,
    ST_CVT,
    ST_CVT_V3,
    ST_CVT_V3V3,
    ST_UCVT,
    ST_UCVT_V3,
    ST_UCVT_V3V3,
    LD_CVT,
    LD_CVT_V3,
    LD_CVT_V3V3,
    LD_UCVT,
    LD_UCVT_V3,
    LD_UCVT_V3V3,
    LAST_NUMBER = LD_UCVT_V3V3,
};
static_assert(OUT_CLAMP_0_1 < ISD::FIRST_TARGET_MEMORY_OPCODE, "the first run overlaps the memory run");
} // namespace KestrinISD

/* The GPU's TargetLowering. The target machine and the subtarget each build
 * one (on first use), over the same subtarget. */
class KestrinTargetLowering final : public TargetLowering {
    const TargetMachine &TM;
    const KestrinSubtarget &ST;

public:
    KestrinTargetLowering(const TargetMachine &TM, const KestrinSubtarget &ST);

    const KestrinSubtarget &getSubtarget() const { return ST; }
    /* i32 with the "pointers32" feature, else i64: the type of pointer-sized
     * constants and frame indices. */
    MVT getPointerMVT() const;

    /* The index 0 to 7 of the blend-descriptor name whose pointer is `Name`
     * (compared by identity, not by text), or -1. */
    static int getBlendDescriptorIndex(const char *Name);
    /* The blend-descriptor names "blend_descriptor_0" to "_7". */
    static const char *const *getBlendDescriptorNames();

    /* ---- Queries ---------------------------------------------------- */
    MVT getScalarShiftAmountTy(const DataLayout &DL, EVT VT) const override;
    EVT getSetCCResultType(const DataLayout &DL, LLVMContext &Context, EVT VT) const override;
    bool getTgtMemIntrinsic(IntrinsicInfo &Info, const CallInst &I, MachineFunction &MF,
                            unsigned Intrinsic) const override;
    bool allowsMisalignedMemoryAccesses(EVT VT, unsigned AddrSpace, Align Alignment,
                                        MachineMemOperand::Flags Flags, bool *Fast) const override;
    bool isFNegFree(EVT) const override { return true; }
    bool isFAbsFree(EVT) const override { return true; }
    bool isFMAFasterThanFMulAndFAdd(const MachineFunction &, EVT) const override { return true; }
    bool isFMAFasterThanFMulAndFAdd(const Function &, Type *) const override { return true; }
    bool isTypeDesirableForOp(unsigned Opc, EVT VT) const override;
    bool areJTsAllowed(const Function *) const override { return false; }
    const char *getTargetNodeName(unsigned Opcode) const override;

    /* ---- Custom lowering --------------------------------------------- */
    SDValue LowerOperation(SDValue Op, SelectionDAG &DAG) const override;
    void LowerOperationWrapper(SDNode *N, SmallVectorImpl<SDValue> &Results, SelectionDAG &DAG) const override;
    void ReplaceNodeResults(SDNode *N, SmallVectorImpl<SDValue> &Results, SelectionDAG &DAG) const override;

    /* ---- DAG combines (zuno_backend_combines.cpp) ----------------------- */
    /* The replacement of N at the combiner's first and last levels, or an
     * empty value; nothing at the two middle levels. */
    SDValue PerformDAGCombine(SDNode *N, DAGCombinerInfo &DCI) const override;
    /* ---- Custom inserter (after selection, in finalize-isel) ------------ */
    /* Replaces a pseudo-instruction by its hardware sequence; returns the
     * block emission continues in (the join block of an expansion with
     * control flow). A target pseudo without an expansion fails the
     * compile with an error naming it and is erased; LLVM's own flagged
     * opcodes are left in place. */
    MachineBasicBlock *EmitInstrWithCustomInserter(MachineInstr &MI, MachineBasicBlock *MBB) const override;
    /* The end of finalize-isel: in debug and sanitizer builds
     * (ZUNO_IR_VERIFY) the expanded function goes through LLVM's machine
     * verifier, so an expansion that breaks its operand layouts fails
     * the compile where it happens. */
    void finalizeLowering(MachineFunction &MF) const override;

    /* The fragment discard intrinsic as a DISCARD memory node; empty for
     * any other node. */
    SDValue lowerDiscard(SDNode *N, SelectionDAG &DAG) const;

    /* The GPU intrinsics without a direct pattern (the unchained kind, and
     * the chained and void kinds); empty for those left to the selector. */
    SDValue lowerIntrinsicWOChain(SDNode *N, SelectionDAG &DAG) const;
    SDValue lowerIntegerHelper(SDNode *N, SelectionDAG &DAG, unsigned Id) const;
    SDValue lowerFClamp(SDNode *N, SelectionDAG &DAG) const;
    /* llvm.kestrin.texture and .texture.conv (arguments from operand
     * First on) as the texture nodes. */
    SDValue lowerTexture(SDNode *N, SelectionDAG &DAG, unsigned First) const;
    SDValue lowerFPTruncNearest(SDNode *N, SelectionDAG &DAG, bool Paired) const;
    SDValue lowerIntToHalfNearest(SDNode *N, SelectionDAG &DAG, bool Signed) const;
    SDValue lowerHalfToInt(SDNode *N, SelectionDAG &DAG, unsigned Id) const;
    /* A float rounded to an integral value: Mode is ISD::FTRUNC, FFLOOR,
     * FCEIL, FROUND (ties away from zero) or FRINT (ties to even). */
    SDValue lowerFRound(SDValue X, unsigned Mode, const SDLoc &DL, SelectionDAG &DAG) const;
    /* The same of a half or two (f16, v2f16): each lane widened, rounded
     * in single precision and narrowed back, which is exact. */
    SDValue lowerHalfRound(SDValue X, unsigned Mode, const SDLoc &DL, SelectionDAG &DAG) const;
    /* A square root rounded as LLVM's llvm.sqrt asks (correctly): singles
     * on the correctly rounded root, halves through it (widened lane by
     * lane, narrowed once), doubles on the GPU's double root. */
    SDValue lowerFSQRT(SDValue Op, SelectionDAG &DAG) const;
    SDValue lowerIntrinsicWChain(SDNode *N, SelectionDAG &DAG) const;
    /* The graphics intrinsics of the chained and void kinds
     * (zuno_backend_lower_graphics.cpp): blending becomes a BLEND memory
     * node over the blend descriptor's two FAU words; empty for the
     * others. */
    SDValue lowerGraphicsIntrinsic(SDNode *N, SelectionDAG &DAG) const;
    SDValue lowerBlend(SDNode *N, SelectionDAG &DAG, unsigned Colours) const;
    /* VIEWPORT_TRANSFORM_NORMAL over the position and the index registers
     * that name its vertex (the internal vertex id with mallocedidvs, the
     * instance and vertex indices otherwise); a position built with w = 1
     * goes as x, y, z, with z = +0 as well as x, y. */
    SDValue lowerViewportTransformStcvt(SDNode *N, SelectionDAG &DAG) const;
    /* CopyFromReg of the live-in of special-register `Role`, recorded as
     * used by the function; the V2I16 form retypes it to v2i16. */
    SDValue lowerSpecialRegInput(SDNode *N, SelectionDAG &DAG, unsigned Role) const;
    SDValue lowerSpecialRegInputV2I16(SDNode *N, SelectionDAG &DAG, unsigned Role) const;
    SDValue buildIntMinMax(SDValue A, SDValue B, bool Max, bool Signed, const SDLoc &DL,
                           SelectionDAG &DAG) const;
    SDValue lowerBUILD_VECTOR(SDValue Op, SelectionDAG &DAG) const;
    SDValue lowerINSERT_VECTOR_ELT(SDValue Op, SelectionDAG &DAG) const;
    SDValue lowerEXTRACT_VECTOR_ELT(SDValue Op, SelectionDAG &DAG) const;
    SDValue lowerCONCAT_VECTORS(SDValue Op, SelectionDAG &DAG) const;
    SDValue lowerEXTRACT_SUBVECTOR(SDValue Op, SelectionDAG &DAG) const;
    SDValue lowerVECTOR_SHUFFLE(SDValue Op, SelectionDAG &DAG) const;
    SDValue lowerSCALAR_TO_VECTOR(SDValue Op, SelectionDAG &DAG) const;
    SDValue lowerBITCAST(SDValue Op, SelectionDAG &DAG) const;

    SDValue lowerSUB(SDValue Op, SelectionDAG &DAG) const;
    SDValue lowerFABS(SDValue Op, SelectionDAG &DAG) const;
    SDValue lowerMULH(SDValue Op, SelectionDAG &DAG) const;
    SDValue scalarizeMULH(SDValue Op, SelectionDAG &DAG) const;
    SDValue lowerAND(SDValue Op, SelectionDAG &DAG) const;
    SDValue lowerCTTZ(SDValue Op, SelectionDAG &DAG) const;
    SDValue lowerCTTZ32(SDValue Op, SelectionDAG &DAG) const;
    SDValue lowerCTTZ64(SDValue Op, SelectionDAG &DAG) const;
    SDValue lowerCTPOP(SDValue Op, SelectionDAG &DAG) const;
    SDValue lowerBITREVERSE(SDValue Op, SelectionDAG &DAG) const;
    SDValue lowerSELECT(SDValue Op, SelectionDAG &DAG) const;
    SDValue lowerVSELECT(SDValue Op, SelectionDAG &DAG) const;
    SDValue lowerSETCC(SDValue Op, SelectionDAG &DAG) const;
    SDValue lowerTRUNCATE(SDValue Op, SelectionDAG &DAG) const;
    SDValue lowerADDRSPACECAST(SDValue Op, SelectionDAG &DAG) const;
    SDValue lowerLOAD(SDValue Op, SelectionDAG &DAG) const;
    SDValue lowerDYNAMIC_STACKALLOC(SDValue Op, SelectionDAG &DAG) const;
    SDValue lowerATOMIC_FENCE(SDValue Op, SelectionDAG &DAG) const;
    SDValue lowerATOMIC_LOAD_SUB(SDValue Op, SelectionDAG &DAG) const;

    /* ---- Arguments, calls and returns ------------------------------- */
    SDValue LowerFormalArguments(SDValue Chain, CallingConv::ID CallConv, bool IsVarArg,
                                 const SmallVectorImpl<ISD::InputArg> &Ins, const SDLoc &DL, SelectionDAG &DAG,
                                 SmallVectorImpl<SDValue> &InVals) const override;
    bool CanLowerReturn(CallingConv::ID CallConv, MachineFunction &MF, bool IsVarArg,
                        const SmallVectorImpl<ISD::OutputArg> &Outs, LLVMContext &Context) const override;
    SDValue LowerReturn(SDValue Chain, CallingConv::ID CallConv, bool IsVarArg,
                        const SmallVectorImpl<ISD::OutputArg> &Outs, const SmallVectorImpl<SDValue> &OutVals,
                        const SDLoc &DL, SelectionDAG &DAG) const override;
    SDValue LowerCall(CallLoweringInfo &CLI, SmallVectorImpl<SDValue> &InVals) const override;
    /* Adds the registers a call pseudo writes besides its results. */
    void AdjustInstrPostInstrSelection(MachineInstr &MI, SDNode *Node) const override;
    SDValue LowerCallResult(SDValue Chain, SDValue Glue, CallingConv::ID CallConv, bool IsVarArg,
                            const SmallVectorImpl<ISD::InputArg> &Ins, const SDLoc &DL, SelectionDAG &DAG,
                            SmallVectorImpl<SDValue> &InVals) const;

protected:
    std::pair<const TargetRegisterClass *, uint8_t> findRepresentativeClass(const TargetRegisterInfo *TRI,
                                                                            MVT VT) const override;
};

/* ---- Register parts ------------------------------------------------- */

/* The Index-th part of `Value` as PartVT: the value itself (re-typed) when
 * it fits one register, else EXTRACT_REGISTER of the Index-th word
 * (PartVT up to 32 bits) or 64-bit pair. */
SDValue getRegisterPart(SelectionDAG &DAG, const SDLoc &DL, EVT PartVT, SDValue Value, unsigned Index);
/* `Whole` with its Index-th word or pair (by the width of `Part`) replaced. */
SDValue setRegisterPart(SelectionDAG &DAG, const SDLoc &DL, SDValue Whole, SDValue Part, unsigned Index);
/* The word of a general texture node: the descriptor's bits 12-22 and
 * 24-27, the write mask of `Result`'s elements in bits 28-31 and the image
 * and sampler indices (128: given as an operand) in bits 0-11. Sets
 * IndexOperands to the operands that follow the extra ones: bit 0 the
 * sampler, bit 1 the image. */
uint32_t kestrinTextureWord(uint32_t Descriptor, EVT Result, uint64_t ImageIndex, uint64_t SamplerIndex,
                            unsigned &IndexOperands);
/* `Value` itself when it already has type VT, else PROPAGATE_REGISTER. */
SDValue castToRegisterType(SelectionDAG &DAG, const SDLoc &DL, EVT VT, SDValue Value);
/* The sub-register index of word k (Width <= 32) or pair k (wider). */
unsigned kestrinPartSubRegIndex(unsigned Width, unsigned Index);

/* Elements that share one 32-bit register: 2 for 16-bit elements; for
 * 8-bit elements 2 in a two-element vector, 3 in a three-element one, 4
 * otherwise; 1 for every other element width and for scalars. */
unsigned getElementsPerRegister(EVT VT);
/* Appends the register parts of `Value` (after emptying the list unless
 * `Append`). v3i16 and v3f16 are elements 0-1 and then element 2. */
void splitIntoRegisterParts(SelectionDAG &DAG, const SDLoc &DL, SmallVectorImpl<SDValue> &Parts, SDValue Value,
                            bool Append = false);
/* The vector of `Count` elements built from the parts. */
SDValue joinRegisterParts(SelectionDAG &DAG, const SDLoc &DL, ArrayRef<SDValue> Parts, unsigned Count);
/* A copy of N's operation with result type VT and the given operands. */
SDValue rebuildNodeForType(SelectionDAG &DAG, SDNode *N, EVT VT, ArrayRef<SDValue> Ops);
/* The unary target node applied to `Value`, part by part when it is wider
 * than a register. */
SDValue applyPerRegisterPart(unsigned Opcode, SDValue Value, SelectionDAG &DAG);
/* The operation of `Op` done register part by register part. */
SDValue lowerPerRegisterPart(SDValue Op, SelectionDAG &DAG);
/* MULHS or MULHU of two i64 values from 32-bit half products. */
SDValue expandMULH64(unsigned Opcode, SDValue X, SDValue Y, const SDLoc &DL, SelectionDAG &DAG);

/* ---- Combine routines ---------------------------------------------- */
/* Each looks at N alone: true with the replacement in Result when a
 * cheaper equivalent exists, false (Result untouched) otherwise. */
bool kestrinCombineFNegBitcast(SelectionDAG &DAG, SDNode *N, SDValue &Result);
bool kestrinCombineBuildVectorSplat(SelectionDAG &DAG, SDNode *N, SDValue &Result);
bool kestrinCombineBuildVector(SelectionDAG &DAG, SDNode *N, SDValue &Result);
bool kestrinCombineNot(SelectionDAG &DAG, SDNode *N, SDValue &Result);
bool kestrinCombineSignExtend(SelectionDAG &DAG, SDNode *N, SDValue &Result);
bool kestrinCombineZeroExtend(SelectionDAG &DAG, SDNode *N, SDValue &Result);
bool kestrinCombinePropagateRegister(SelectionDAG &DAG, SDNode *N, SDValue &Result);
bool kestrinCombineSwizzle(SelectionDAG &DAG, SDNode *N, SDValue &Result);
bool kestrinCombineSplatBit0(SelectionDAG &DAG, SDNode *N, SDValue &Result);
bool kestrinCombineExtractRegister(SelectionDAG &DAG, SDNode *N, SDValue &Result);
bool kestrinCombineGlobalOffset(SelectionDAG &DAG, SDNode *N, SDValue &Result);
/* Whether a global's name is one the driver resolves by name (FAU words,
 * blend descriptors, built-in symbols): its address takes no offset. */
bool kestrinIsReservedSymbol(StringRef Name);
/* Before selection: users of values that only re-package registers of
 * another value (retypes, byte lanes, register tuples built or taken
 * apart, vectors of lanes of one register) read that value instead
 * (zuno_backend_register_forwarding.cpp); true when anything changed. */
bool kestrinForwardRegisterSources(SelectionDAG &DAG);
/* The high word of the product of two i32 values through IMULD (the
 * subtarget needs "isa_implements_instruction_imuld"). */
SDValue kestrinBuildMulHigh32(SelectionDAG &DAG, const SDLoc &DL, SDValue A, SDValue B, bool Signed);

/* ---- Shared DAG helpers -------------------------------------------- */

/* A cross-lane read of `Value` from lane `Lane`: CLPER, or with warp lane
 * masks CLPER_SUBGROUP with the subgroup-operation bytes Op0..Op2 (only
 * the leading non-zero ones are counted and written). */
SDValue buildLanePermute(SelectionDAG &DAG, const SDLoc &DL, SDValue Value, SDValue Lane,
                         const KestrinSubtarget &ST, uint8_t Op0, uint8_t Op1, uint8_t Op2);
/* Whether a CLPER_SUBGROUP modifier list is one the selector encodes: a
 * lane group and a fill pattern, then no lane-offset mode or "xor" (194);
 * "accumulate" and "shift" have no encoding. */
inline bool kestrinEncodableLaneList(uint64_t List)
{
    const uint64_t Count = (List >> 4) & 0xF;
    return (Count == 2 && (List >> 24) == 0) || (Count == 3 && (List >> 24) == 194);
}
/* A vector of VT with `Scalar` in every element, as a chain of
 * INSERT_VECTOR_ELT into UNDEF. */
SDValue buildSplatByInsertion(SDValue Scalar, const SDLoc &DL, EVT VT, SelectionDAG &DAG);
/* The first node from `N` up its chain that emits fragment output (ATEST,
 * ATEST_MASK, ZS_EMIT, Z_EMIT, S_EMIT); null when the chain ends first. */
SDNode *findPrecedingFragmentOutput(SDNode *N);

/* The display name of FAU word `Index` of `NameTable`. With `Decorate`
 * (the caller's FAU-decoration option is on and the table is the FAU name
 * table) the module's "kestrin.set.fau.ram.offset" ranges may add the
 * symbol and offset ("u3_s_0x0c"); the decorated text lives in the module's
 * context. Null for an absent entry. */
const char *getFAUName(ArrayRef<const char *> NameTable, unsigned Index, SelectionDAG &DAG, bool LowHalf,
                       bool Decorate);
/* FAU_RAM_ARG of VT over the external symbol `Name` and the part (0 the
 * whole 64-bit word, 1 its low half, 2 its high half). */
SDValue buildFAUArg(const char *Name, EVT VT, SelectionDAG &DAG, const SDLoc &DL, unsigned Part);
SDValue buildFAUArgWhole(ArrayRef<const char *> NameTable, unsigned Index, EVT VT, SelectionDAG &DAG,
                         const SDLoc &DL, bool Decorate = false);
SDValue buildFAUArgLow(ArrayRef<const char *> NameTable, unsigned Index, EVT VT, SelectionDAG &DAG,
                       const SDLoc &DL, bool Decorate = false);
SDValue buildFAUArgHigh(ArrayRef<const char *> NameTable, unsigned Index, EVT VT, SelectionDAG &DAG,
                        const SDLoc &DL, bool Decorate = false);

/* ---- Variadic arguments ----------------------------------------------- */

/* The largest byte offset the argument list's 16-bit field holds: a
 * variadic area of more fails the compile. */
constexpr uint32_t kestrinMaxVariadicOffset = 0xFFFF;
/* va_start: the list's base (stack-pointer offset 0 of the callee) and the
 * bytes the named arguments take; the chain of the two stores. */
SDValue kestrinLowerVASTART(SDValue Op, SelectionDAG &DAG);
/* va_arg of a legal type: the offset rounded up to the alignment, read,
 * then moved on by the alignment; the value merged with the chain. i8,
 * i16 and f16 arrive promoted and are read as their 4-byte slot. */
SDValue kestrinLowerVAARG(SDValue Op, SelectionDAG &DAG);
/* va_copy: both fields copied; a token factor of the two stores. */
SDValue kestrinLowerVACOPY(SDValue Op, SelectionDAG &DAG);
/* va_end: the incoming chain (nothing is generated). */
SDValue kestrinLowerVAEND(SDValue Op);
/* va_arg of a wide vector: one va_arg per register part, in order, joined
 * (widened with undefined elements when the type is widened); value 0 the
 * value, value 1 the chain. */
SDValue kestrinExpandVAARG(SDNode *N, SelectionDAG &DAG);
/* Before selection: every va_arg of a vector type the type legalizer cannot
 * read (a type without a machine value type, such as <3 x i8>, or one it
 * would widen or scalarize without asking the target) becomes a read of
 * the slot the caller passes it in, narrowed to the vector; a type without
 * such a slot fails the compile with a diagnostic. True when F changed. */
bool kestrinRewriteVAArgs(Function &F, const TargetLowering &TLI);

/* ---- Calling conventions --------------------------------------------- */

/* The argument state of the FAU convention: LLVM's CCState with the next
 * free FAU word and the word limit. CC_KestrinFAU is only ever called with
 * one of these. */
class KestrinCCState : public CCState {
public:
    using CCState::CCState;
    uint32_t nextFAUWord = 0;
    uint32_t FAUWordLimit = 0;
};

/* The three conventions: false on success, true when no location fits. */
bool CC_KestrinFAU(unsigned ValNo, MVT ValVT, MVT LocVT, CCValAssign::LocInfo LocInfo, ISD::ArgFlagsTy ArgFlags,
                   CCState &State);
bool CC_Kestrin(unsigned ValNo, MVT ValVT, MVT LocVT, CCValAssign::LocInfo LocInfo, ISD::ArgFlagsTy ArgFlags,
                CCState &State);
bool RetCC_Kestrin(unsigned ValNo, MVT ValVT, MVT LocVT, CCValAssign::LocInfo LocInfo, ISD::ArgFlagsTy ArgFlags,
                   CCState &State);

/* The module's stage code: 8 without a module record, 1 with a blend
 * record, else the code of the first stage record present (compute,
 * fragment, vertex, tessellation control and evaluation, geometry);
 * none without any. */
Optional<uint32_t> getModuleStageCode(const KestrinMachineFunctionInfo &Info);

} // namespace llvm

#endif
