/* The Kestrin target lowering: type legality and operation actions, the
 * target's node names, the generic lowering queries, the memory intrinsics,
 * and the DAG helpers the other lowering files share. */
#include <stdio.h>

#include <llvm/CodeGen/MachineFunction.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Module.h>

#include "compiler/backend/isel/src/zuno_backend_lowering_priv.h"
#include "compiler/backend/isel/zuno_backend_gpu_intrinsic_nodes.h"
#include "compiler/backend/target/zuno_backend_provisional.h"

using namespace llvm;

namespace {

// Rows are produced by the included .def list, where each KESTRIN_ACTION line becomes one
// initializer, so that list has to stay valid inside these braces. For example,
// KESTRIN_ACTION(ADD, Legal, Expand) would give { ISD::ADD, kestrin_types::Legal,
// TargetLoweringBase::Expand, "ADD/Legal" }. The constructor applies the rows in list order, so
// for a repeated opcode and type the later row wins.
const KestrinActionRow kestrinp_action_rows[] = {
#define KESTRIN_ACTION(op, types, action) \
    { ISD::op, kestrin_types::types, TargetLoweringBase::action, #op "/" #types },
#include "compiler/backend/isel/src/zuno_backend_lowering_actions.def"
};

// The addresses of these strings matter as well as their text: getBlendDescriptorIndex finds a
// name by comparing pointers with this table.
const char *const kestrinp_blend_descriptor_names[8] = {
    "blend_descriptor_0", "blend_descriptor_1", "blend_descriptor_2", "blend_descriptor_3",
    "blend_descriptor_4", "blend_descriptor_5", "blend_descriptor_6", "blend_descriptor_7",
};

/* The nodes whose combines the lowering asks for. */
const ISD::NodeType kestrinp_combined_nodes[] = {
    ISD::ConstantFP,  ISD::ADD,         ISD::SUB,         ISD::FADD,     ISD::BUILD_VECTOR,      ISD::EXTRACT_VECTOR_ELT,
    ISD::AND,         ISD::OR,          ISD::XOR,         ISD::SELECT,   ISD::SIGN_EXTEND,       ISD::ZERO_EXTEND,
    ISD::TRUNCATE,    ISD::SIGN_EXTEND_INREG, ISD::FP_EXTEND, ISD::BITCAST, ISD::ATOMIC_CMP_SWAP_WITH_SUCCESS,
};

/* The memory intrinsics: the node each becomes and whether it writes. */
struct kestrinp_mem_intrinsic {
    // Key of the row, compared with the intrinsic number LLVM passes to getTgtMemIntrinsic.
    unsigned id;
    // Opcode the call is built with. ISD::INTRINSIC_VOID keeps LLVM's generic node, which still
    // carries the intrinsic's number as an operand for later lowering to test.
    unsigned node;
    // Chooses the access flag of the memory operand: true gives MOStore, false gives MOLoad, and
    // no row gets both.
    bool writes;
};
#define KI(name) KestrinIntrinsic::kestrin_##name
// A call becomes a memory node through this table only if its intrinsic has a row here.
// lowerDiscard depends on that for kestrin_discard, since it accepts nothing but a
// MemIntrinsicSDNode.
const kestrinp_mem_intrinsic kestrinp_mem_intrinsics[] = {
    { KI(atest), KestrinISD::ATEST, true },
    { KI(atest_mask), KestrinISD::ATEST_MASK, true },
    { KI(blend), ISD::INTRINSIC_VOID, true },
    { KI(blend_d3d), ISD::INTRINSIC_VOID, true },
    { KI(blend_d3d_3), ISD::INTRINSIC_VOID, true },
    { KI(discard), ISD::INTRINSIC_VOID, true },
    { KI(blendshader_blend), KestrinISD::BLENDSHADER_BLEND, true },
    { KI(ld_attr), KestrinISD::LD_ATTR, false },
    { KI(ld_attr_auto), KestrinISD::LD_ATTR_AUTO, false },
    { KI(ld_attr_tex), KestrinISD::LD_ATTR_TEX, false },
    { KI(ld_attr_tex_conv), KestrinISD::LD_ATTR_TEX_CONV, false },
    { KI(ld_cvt), KestrinISD::LD_CVT, false },
    { KI(ld_itile_stencil), KestrinISD::LD_TILE_STENCIL, false },
    { KI(ld_tile), KestrinISD::LD_TILE, false },
    { KI(ld_tile_depth), KestrinISD::LD_TILE_DEPTH, false },
    { KI(ld_uattr), KestrinISD::LD_UATTR, false },
    { KI(ld_uattr_tex), KestrinISD::LD_UATTR_TEX, false },
    { KI(ld_uattr_tex_conv), KestrinISD::LD_UATTR_TEX_CONV, false },
    { KI(ld_ucvt), KestrinISD::LD_UCVT, false },
    { KI(private_ld_attr_autoV3), KestrinISD::LD_ATTR_AUTO_V3, false },
    { KI(private_ld_attr_tex_convV3), KestrinISD::LD_ATTR_TEX_CONV_V3, false },
    { KI(private_ld_attr_texV3), KestrinISD::LD_ATTR_TEX_V3, false },
    { KI(private_ld_attrV3), KestrinISD::LD_ATTR_V3, false },
    { KI(private_ld_cvtV3), KestrinISD::LD_CVT_V3, false },
    { KI(private_ld_cvtV3V3), KestrinISD::LD_CVT_V3V3, false },
    { KI(private_ld_itile_stencilV3), KestrinISD::LD_TILE_STENCIL_V3, false },
    { KI(private_ld_tile_depthV3), KestrinISD::LD_TILE_DEPTH_V3, false },
    { KI(private_ld_tileV3), KestrinISD::LD_TILE_V3, false },
    { KI(private_ld_uattr_tex_convV3), KestrinISD::LD_UATTR_TEX_CONV_V3, false },
    { KI(private_ld_uattr_texV3), KestrinISD::LD_UATTR_TEX_V3, false },
    { KI(private_ld_uattrV3), KestrinISD::LD_UATTR_V3, false },
    { KI(private_ld_ucvtV3), KestrinISD::LD_UCVT_V3, false },
    { KI(private_ld_ucvtV3V3), KestrinISD::LD_UCVT_V3V3, false },
    { KI(private_st_cvtV3), KestrinISD::ST_CVT_V3, true },
    { KI(private_st_cvtV3V3), KestrinISD::ST_CVT_V3V3, true },
    { KI(private_st_tileV3), KestrinISD::ST_TILE_V3, true },
    { KI(private_st_ucvtV3), KestrinISD::ST_UCVT_V3, true },
    { KI(private_st_ucvtV3V3), KestrinISD::ST_UCVT_V3V3, true },
    { KI(s_emit), KestrinISD::S_EMIT, true },
    { KI(sib_ld_uattr), KestrinISD::SIB_LD_UATTR, false },
    { KI(st_cvt), KestrinISD::ST_CVT, true },
    { KI(st_tile), KestrinISD::ST_TILE, true },
    { KI(st_ucvt), KestrinISD::ST_UCVT, true },
    { KI(z_emit), KestrinISD::Z_EMIT, true },
    { KI(zs_emit), KestrinISD::ZS_EMIT, true },
};
#undef KI
// Adding or removing a row means changing this count in the same edit, or the build stops here.
static_assert(sizeof(kestrinp_mem_intrinsics) / sizeof(kestrinp_mem_intrinsics[0]) == 45,
              "45 intrinsics touch memory");

/* The printed names of the target nodes; the nodes not listed print as
 * "UNKNOWN TARGET NODE". */
struct kestrinp_node_name {
    // Opcode to look up; getTargetNodeName returns the text of the first row that matches.
    unsigned node;
    const char *name;
};
// Prints a node under its enumerator's own spelling, so renaming an enumerator listed through KN
// also changes the text in dumps. Rows whose text differs from the enumerator are written out in
// full.
#define KN(name) { KestrinISD::name, #name }
const kestrinp_node_name kestrinp_node_names[] = {
    KN(Call), KN(Ret), KN(EOS), KN(EXTRACT_REGISTER), KN(INSERT_REGISTER), KN(NOT), KN(PROPAGATE_REGISTER),
    KN(ADD_SEG_BASE), KN(SUB_SEG_BASE), KN(IMULD), KN(FENCE), KN(TEXC), KN(TEXC1), KN(TEXC2), KN(TEXC3),
    KN(TEXC4), KN(TEXS_2D), KN(TEXS_2D_NOLOD), KN(TEXS_CUBE), KN(DUAL_TEX_128), KN(DUAL_TEX_192),
    KN(DUAL_TEX_256), KN(WMASK), KN(WMASK_SUBGROUP), KN(CLPER), KN(CLPER_SUBGROUP),
    KN(VIEWPORT_TRANSFORM_NORMAL), KN(YUV_FAST_TRANSFORM), KN(ADJUSTED_VERTEX_ID), KN(FAU_RAM_ARG),
    { KestrinISD::IN_ABS, "in:ABS" }, { KestrinISD::IN_NEG, "in:NEG" }, { KestrinISD::IN_LANE1, "in:LANE1" },
    { KestrinISD::IN_LANE2, "in:LANE2" }, { KestrinISD::IN_LANE3, "in:LANE3" },
    { KestrinISD::IN_SWIZZLE_XX, "in:SWIZZLE.XX" }, { KestrinISD::IN_SWIZZLE_YX, "in:SWIZZLE.YX" },
    { KestrinISD::IN_SWIZZLE_YY, "in:SWIZZLE.YY" }, { KestrinISD::IN_WIDEN_H, "in:WIDEN.H" },
    { KestrinISD::IN_WIDEN_L, "in:WIDEN.L" },
    /* The first clamp's name has a capital O and the third a semicolon:
     * dumps and tests match these texts as they are. */
    { KestrinISD::OUT_CLAMP_0_INF, "out:CLAMP[O, INF]" }, { KestrinISD::OUT_CLAMP_M1_1, "out:CLAMP[-1, 1]" },
    { KestrinISD::OUT_CLAMP_0_1, "out:CLAMP[0, 1];" }, { KestrinISD::OUT_SPLAT_BIT0, "out:SPLAT_BIT0" },
    KN(FCLAMP), KN(ATEST), KN(ATEST_MASK), KN(DISCARD), KN(ZS_EMIT), KN(Z_EMIT), KN(S_EMIT), KN(ST_TILE),
    KN(LD_TILE), KN(ST_TILE_V3), KN(LD_TILE_V3), KN(LD_TILE_DEPTH), KN(LD_TILE_DEPTH_V3), KN(LD_TILE_STENCIL),
    KN(LD_TILE_STENCIL_V3), KN(SIB_LD_UATTR), KN(LD_ATTR), KN(LD_ATTR_V3), KN(LD_UATTR), KN(LD_UATTR_V3),
    KN(LD_ATTR_TEX), KN(LD_ATTR_TEX_V3), KN(LD_UATTR_TEX), KN(LD_UATTR_TEX_V3), KN(LD_ATTR_TEX_CONV),
    KN(LD_ATTR_TEX_CONV_V3), KN(LD_UATTR_TEX_CONV), KN(LD_UATTR_TEX_CONV_V3), KN(ST_CVT), KN(ST_CVT_V3),
    KN(ST_CVT_V3V3), KN(ST_UCVT), KN(ST_UCVT_V3), KN(ST_UCVT_V3V3), KN(LD_CVT), KN(LD_CVT_V3), KN(LD_CVT_V3V3),
    KN(LD_UCVT), KN(LD_UCVT_V3), KN(LD_UCVT_V3V3),
};
#undef KN

} // namespace

// Gives a view of the static table, not a copy, so it stays valid for the whole run and lists the
// same rows the constructor applies.
ArrayRef<KestrinActionRow> llvm::kestrinActionRows()
{
    return kestrinp_action_rows;
}

// Picks the narrowest class that holds the given number of bits: 16 gives GPRegs, 48 gives
// GP64Regs, 96 gives GP96Regs. Everything above 96 gets GP128Regs, including widths over 128, so
// callers must not ask for wider values here.
const TargetRegisterClass *llvm::kestrinRegClassForSize(unsigned Bits)
{
    if (Bits <= 32)
        return &Kestrin::GPRegsRegClass;
    if (Bits <= 64)
        return &Kestrin::GP64RegsRegClass;
    if (Bits <= 96)
        return &Kestrin::GP96RegsRegClass;
    return &Kestrin::GP128RegsRegClass;
}

// Reports through the LLVM context with the current function and source position attached. With a
// diagnostic handler installed control can come back from here, so the caller still has to return
// something usable from its lowering.
void llvm::kestrinLoweringError(SelectionDAG &DAG, const SDLoc &DL, const Twine &Message)
{
    const Function &F = DAG.getMachineFunction().getFunction();
    DAG.getContext()->diagnose(DiagnosticInfoUnsupported(F, Message, DL.getDebugLoc()));
}

/* ---- Set-up ------------------------------------------------------------ */

KestrinTargetLowering::KestrinTargetLowering(const TargetMachine &TM, const KestrinSubtarget &ST)
    : TargetLowering(TM), TM(TM), ST(ST)
{
    // Each legal type is tied to a register class by its width alone, so integer, float and vector
    // types of one size share a class.
    for (MVT::SimpleValueType VT : kestrin_types::Legal)
        addRegisterClass(VT, kestrinRegClassForSize(MVT(VT).getSizeInBits()));
    // Derives the legal types and the promotions of the others from the classes registered above,
    // so it must come after that loop; a class added later would not be taken into account.
    computeRegisterProperties(ST.getRegisterInfo());

    // A scalar comparison yields 0 or 1, while each true lane of a vector comparison is all ones.
    // Combines and lowerings that build or test booleans have to respect this difference.
    setBooleanContents(ZeroOrOneBooleanContent);
    setBooleanVectorContents(ZeroOrNegativeOneBooleanContent);

    // The table goes in first. Any setOperationAction further down for the same opcode and type
    // replaces what a row has set.
    for (const KestrinActionRow &row : kestrinp_action_rows)
        for (MVT::SimpleValueType VT : row.Types)
            setOperationAction(row.Opcode, VT, row.Action);

    /* Extending float loads: scalar ones are split into a load and a
     * conversion; vector ones come to lowerLOAD. */
    for (MVT VT : MVT::fp_valuetypes()) {
        // fp_valuetypes also walks the vector types, which must not be set to Expand here because
        // the loops below make them Custom.
        if (VT.isVector())
            continue;
        setLoadExtAction(ISD::EXTLOAD, VT, MVT::f16, Expand);
        setLoadExtAction(ISD::EXTLOAD, VT, MVT::f32, Expand);
    }
    static const MVT::SimpleValueType fp_vector_memory[] = { MVT::v2f16, MVT::v4f16, MVT::v8f16, MVT::v16f16,
                                                             MVT::v2f32, MVT::v4f32, MVT::v8f32, MVT::v16f32 };
    // Every result type is paired with every memory type for simplicity. Pairs with different lane
    // counts have no effect, since an extending load keeps its lane count: v4f32 from v4f16 can
    // occur, v4f32 from v2f16 cannot.
    for (MVT VT : MVT::fp_fixedlen_vector_valuetypes())
        for (MVT::SimpleValueType Mem : fp_vector_memory)
            setLoadExtAction(ISD::EXTLOAD, VT, Mem, Custom);
    for (MVT VT : MVT::fp_scalable_vector_valuetypes())
        for (MVT::SimpleValueType Mem : fp_vector_memory)
            setLoadExtAction(ISD::EXTLOAD, VT, Mem, Custom);

    // A narrowing store is split into a conversion and a plain store of the narrow value. Scalar
    // pairs not named here, such as i32 to i8, keep the action they have by default.
    setTruncStoreAction(MVT::f32, MVT::f16, Expand);
    setTruncStoreAction(MVT::f64, MVT::f16, Expand);
    setTruncStoreAction(MVT::f64, MVT::f32, Expand);
    setTruncStoreAction(MVT::i64, MVT::i8, Expand);
    setTruncStoreAction(MVT::i64, MVT::i16, Expand);
    setTruncStoreAction(MVT::i64, MVT::i32, Expand);
    // The same split for vectors of 2, 4, 8 and 16 lanes, for every narrowing pair among the
    // integer and float lane types built below. Three-lane vectors are not covered by this loop.
    for (unsigned N : { 2u, 4u, 8u, 16u }) {
        MVT i8 = MVT::getVectorVT(MVT::i8, N), i16 = MVT::getVectorVT(MVT::i16, N);
        MVT i32 = MVT::getVectorVT(MVT::i32, N), i64 = MVT::getVectorVT(MVT::i64, N);
        MVT f16 = MVT::getVectorVT(MVT::f16, N), f32 = MVT::getVectorVT(MVT::f32, N);
        MVT f64 = MVT::getVectorVT(MVT::f64, N);
        setTruncStoreAction(i16, i8, Expand);
        setTruncStoreAction(i32, i8, Expand);
        setTruncStoreAction(i32, i16, Expand);
        setTruncStoreAction(i64, i8, Expand);
        setTruncStoreAction(i64, i16, Expand);
        setTruncStoreAction(i64, i32, Expand);
        setTruncStoreAction(f32, f16, Expand);
        setTruncStoreAction(f64, f16, Expand);
        setTruncStoreAction(f64, f32, Expand);
    }

    // LLVM's default for a trap is to expand it into a call to abort; Legal leaves the node for
    // instruction selection.
    setOperationAction(ISD::TRAP, MVT::Other, Legal);
    // The action is keyed on the pointer type, i32 or i64 depending on the subtarget.
    // getPointerMVT reads ST, which the initializer list has already set.
    setOperationAction(ISD::DYNAMIC_STACKALLOC, getPointerMVT(), Custom);
    /* Rounding a float to an integral value has no selection of its own:
     * lowerFRound computes it (lowerHalfRound for halves). */
    for (unsigned Op : { ISD::FCEIL, ISD::FTRUNC, ISD::FROUND, ISD::FFLOOR })
        for (MVT VT : { MVT::f32, MVT::f16, MVT::v2f16 })
            setOperationAction(Op, VT, Custom);
    /* Nor has a square root: lowerFSQRT gives the scalars the GPU's roots,
     * and the wider vectors are taken lane by lane. */
    for (MVT VT : { MVT::f16, MVT::f32, MVT::f64, MVT::v2f16 })
        setOperationAction(ISD::FSQRT, VT, Custom);
    // Expand splits these into scalar roots, which then meet the Custom action above. v2f16 is
    // missing from this list because the loop above already sends it to lowerFSQRT, and listing it
    // here would override that.
    for (MVT VT : { MVT::v3f16, MVT::v4f16, MVT::v8f16, MVT::v2f32, MVT::v3f32, MVT::v4f32, MVT::v2f64 })
        setOperationAction(ISD::FSQRT, VT, Expand);

    // Names the register that LLVM copies from and to when it expands llvm.stacksave and
    // llvm.stackrestore.
    setStackPointerRegisterToSaveRestore(ST.getRegisterInfo()->getStackReg());
    // LLVM offers a generic node to the target's combine hook only if its opcode is registered
    // here, so a new combine on an ISD node also needs an entry in kestrinp_combined_nodes. Target
    // nodes are offered without registration.
    for (ISD::NodeType Node : kestrinp_combined_nodes)
        setTargetDAGCombine(Node);
    /* Switches never become jump tables (areJTsAllowed answers false). */
    setJumpIsExpensive(true);
}

std::pair<const TargetRegisterClass *, uint8_t>
KestrinTargetLowering::findRepresentativeClass(const TargetRegisterInfo *TRI, MVT VT) const
{
    /* The wide tuples stand for themselves in register-pressure tracking,
     * at no cost. */
    if (VT == MVT::Untyped || TRI->isTypeLegalForClass(Kestrin::GP256RegsRegClass, VT))
        return { &Kestrin::GP256RegsRegClass, 0 };
    return TargetLowering::findRepresentativeClass(TRI, VT);
}

MVT KestrinTargetLowering::getPointerMVT() const
{
    return ST.hasPointers32() ? MVT::i32 : MVT::i64;
}

// Hands out the table itself: eight entries with no null terminator, so callers must stop at
// eight. Pointers taken from it are the ones getBlendDescriptorIndex recognises.
const char *const *KestrinTargetLowering::getBlendDescriptorNames()
{
    return kestrinp_blend_descriptor_names;
}

// Matches by pointer, not by characters. A string with equal text at another address gives -1, so
// Name has to be a pointer obtained from getBlendDescriptorNames.
int KestrinTargetLowering::getBlendDescriptorIndex(const char *Name)
{
    for (int i = 0; i < 8; ++i)
        if (kestrinp_blend_descriptor_names[i] == Name)
            return i;
    return -1;
}

/* ---- Queries ----------------------------------------------------------- */

MVT KestrinTargetLowering::getScalarShiftAmountTy(const DataLayout &, EVT VT) const
{
    // A shift amount has the type of the value being shifted, so an i16 shift takes an i16 amount.
    // Widths without a simple type, such as i37, use i64.
    return VT.isSimple() ? VT.getSimpleVT() : MVT::i64;
}

// The result of a comparison is an integer as wide as what is compared, lane for lane: f32 gives
// i32, f64 gives i64 and v4f16 gives v4i16.
EVT KestrinTargetLowering::getSetCCResultType(const DataLayout &, LLVMContext &Context, EVT VT) const
{
    if (VT == MVT::Other)
        return MVT::i32;
    EVT Element = EVT::getIntegerVT(Context, unsigned(VT.getScalarSizeInBits()));
    // Scalars wider than 64 bits are capped, so comparing two i128 values yields an i64. Vector
    // lanes are not capped.
    if (!VT.isVector())
        return VT.getSizeInBits() > 64 ? EVT(MVT::i64) : Element;
    return EVT::getVectorVT(Context, Element, VT.getVectorElementCount());
}

// LLVM asks this for target intrinsics while building the DAG. Answering true makes the call a
// memory node with the opcode, type and flags filled in here; false leaves it an ordinary
// intrinsic node.
bool KestrinTargetLowering::getTgtMemIntrinsic(IntrinsicInfo &Info, const CallInst &I, MachineFunction &,
                                               unsigned Intrinsic) const
{
    for (const kestrinp_mem_intrinsic &row : kestrinp_mem_intrinsics) {
        if (row.id != Intrinsic)
            continue;
        // For a target opcode LLVM leaves the intrinsic's number out of the operands, because the
        // opcode already identifies the operation. For INTRINSIC_VOID the number stays as operand
        // 1, where lowerDiscard reads it.
        Info.opc = row.node;
        /* One byte of memory, described by the 5-bit type; the call's alias
         * metadata reaches the memory operand through LLVM's visitor. */
        Info.memVT = EVT::getIntegerVT(I.getContext(), 5);
        // With no pointer and a zero offset the memory operand names no IR object, so it tells
        // alias analysis nothing about which location is touched.
        Info.ptrVal = nullptr;
        Info.offset = 0;
        // Left unset, so LLVM takes the alignment from memVT.
        Info.align = None;
        // Target flag 1 goes on loads and stores alike, so it marks a memory operand as coming
        // from this table but does not tell the direction.
        Info.flags = (row.writes ? MachineMemOperand::MOStore : MachineMemOperand::MOLoad) |
                     MachineMemOperand::MOTargetFlag1;
        return true;
    }
    return false;
}

// The decision rests on the subtarget and the address space alone; type, alignment and access
// flags are ignored. With TLS address hashing, address spaces 0 and 103 are refused, which makes
// LLVM split such accesses. Everything else is allowed and reported as fast.
bool KestrinTargetLowering::allowsMisalignedMemoryAccesses(EVT, unsigned AddrSpace, Align,
                                                           MachineMemOperand::Flags, bool *Fast) const
{
    if (ST.hasTlsaddresshashing() && (AddrSpace == 0 || AddrSpace == 103))
        return false;
    // Callers may pass null when they only want the yes or no answer. On the refusal above, Fast
    // is left unwritten.
    if (Fast)
        *Fast = true;
    return true;
}

bool KestrinTargetLowering::isTypeDesirableForOp(unsigned Opc, EVT VT) const
{
    // Comparisons on 8-bit scalars or lanes are turned down even where the type itself is legal,
    // which steers LLVM's combines away from narrowing a comparison to 8 bits.
    if (Opc == ISD::SETCC && VT.getScalarSizeInBits() == 8)
        return false;
    return VT.isSimple() && isTypeLegal(VT);
}

const char *KestrinTargetLowering::getTargetNodeName(unsigned Opcode) const
{
    for (const kestrinp_node_name &row : kestrinp_node_names)
        if (row.node == Opcode)
            return row.name;
    /* A GPU-intrinsic node by its intrinsic's name. */
    if (kestrinIsGpuIntrinsicNode(Opcode))
        return kestrinIntrinsicBaseName(kestrinGpuIntrinsicNodeID(Opcode)).data();
    return "UNKNOWN TARGET NODE";
}

// The type legalizer comes here for custom nodes with an operand of illegal type, which a
// discard's condition can be. Discards are therefore tried before the default path, and an empty
// value from lowerDiscard means the node is something else.
void KestrinTargetLowering::LowerOperationWrapper(SDNode *N, SmallVectorImpl<SDValue> &Results,
                                                  SelectionDAG &DAG) const
{
    if (SDValue Discard = lowerDiscard(N, DAG)) {
        // One value is enough: a discard produces only its chain, and the results must match the
        // node's own in number and order.
        Results.push_back(Discard);
        return;
    }
    TargetLowering::LowerOperationWrapper(N, Results, DAG);
}

// Turns the generic discard intrinsic into the target's DISCARD node, or returns an empty value
// for any other node so that callers can use it as a test.
SDValue KestrinTargetLowering::lowerDiscard(SDNode *N, SelectionDAG &DAG) const
{
    // Operands are the chain, the intrinsic's number and the condition. The count is checked
    // before operand 1 is read, since an INTRINSIC_VOID without arguments has only two.
    if (N->getOpcode() != ISD::INTRINSIC_VOID || N->getNumOperands() < 3 || !isa<MemIntrinsicSDNode>(N) ||
        N->getConstantOperandVal(1) != KestrinIntrinsic::kestrin_discard)
        return SDValue();
    auto *Mem = cast<MemIntrinsicSDNode>(N);
    SDLoc DL(N);
    // The number is dropped because the new opcode replaces it, and the condition is brought to
    // i32 by zero extension, so a true i1 becomes 1 rather than -1.
    SDValue Ops[] = { N->getOperand(0), DAG.getZExtOrTrunc(N->getOperand(2), DL, MVT::i32) };
    // Reusing the old memory type and operand carries over the flags that getTgtMemIntrinsic set.
    return DAG.getMemIntrinsicNode(KestrinISD::DISCARD, DL, DAG.getVTList(MVT::Other), Ops, Mem->getMemoryVT(),
                                   Mem->getMemOperand());
}

void KestrinTargetLowering::ReplaceNodeResults(SDNode *N, SmallVectorImpl<SDValue> &Results,
                                               SelectionDAG &DAG) const
{
    // Leaving Results empty tells the legalizer that nothing was replaced and that it should use
    // its own handling.
    if (N->getOpcode() != ISD::VAARG)
        return;
    /* The merged value and chain, as the legalizer takes them. */
    SDValue Expanded = kestrinExpandVAARG(N, DAG);
    // The parts are read as operands, not as result numbers, so kestrinExpandVAARG has to return a
    // node that merges the value and the chain in this order.
    Results.push_back(Expanded.getOperand(0));
    Results.push_back(Expanded.getOperand(1));
}

/* ---- Register parts ----------------------------------------------------- */

unsigned llvm::kestrinPartSubRegIndex(unsigned Width, unsigned Index)
{
    static const unsigned words[8] = { Kestrin::subreg_0, Kestrin::subreg_1, Kestrin::subreg_2, Kestrin::subreg_3,
                                       Kestrin::subreg_4, Kestrin::subreg_5, Kestrin::subreg_6, Kestrin::subreg_7 };
    static const unsigned pairs[4] = { Kestrin::subreg_0_subreg_1, Kestrin::subreg_2_subreg_3,
                                       Kestrin::subreg_4_subreg_5, Kestrin::subreg_6_subreg_7 };
    // Index counts parts of the given width, not words: width 32 with index 3 is subreg_3, while
    // width 64 with index 1 is subreg_2_subreg_3. The masks wrap an index that is too large
    // instead of reading past the table, so width 64 with index 4 names the first pair again.
    return Width > 32 ? pairs[Index & 3] : words[Index & 7];
}

// Adds no node when the type already matches, so callers may apply it unconditionally.
SDValue llvm::castToRegisterType(SelectionDAG &DAG, const SDLoc &DL, EVT VT, SDValue Value)
{
    if (Value.getValueType() == VT)
        return Value;
    return DAG.getNode(KestrinISD::PROPAGATE_REGISTER, DL, VT, Value);
}

SDValue llvm::getRegisterPart(SelectionDAG &DAG, const SDLoc &DL, EVT PartVT, SDValue Value, unsigned Index)
{
    // A value of 32 bits or less fills a single register and has no parts to extract, so Index is
    // ignored and only the type is changed.
    if (Value.getValueSizeInBits() <= 32)
        return castToRegisterType(DAG, DL, PartVT, Value);
    // The part's type decides the stride. From a 128-bit value, an i32 part at index 2 is the
    // third word and an i64 part at index 1 is the upper half.
    unsigned Sub = kestrinPartSubRegIndex(unsigned(PartVT.getSizeInBits()), Index);
    return DAG.getNode(KestrinISD::EXTRACT_REGISTER, DL, PartVT, Value, DAG.getTargetConstant(Sub, DL, MVT::i32));
}

// Returns a new value with one part replaced, and Whole itself stays as it was. To fill several
// parts, pass each result in as the Whole of the next call. The stride comes from the width of
// Part.
SDValue llvm::setRegisterPart(SelectionDAG &DAG, const SDLoc &DL, SDValue Whole, SDValue Part, unsigned Index)
{
    unsigned Sub = kestrinPartSubRegIndex(unsigned(Part.getValueSizeInBits()), Index);
    return DAG.getNode(KestrinISD::INSERT_REGISTER, DL, Whole.getValueType(), Whole, Part,
                       DAG.getTargetConstant(Sub, DL, MVT::i32));
}

/* ---- Shared helpers ----------------------------------------------------- */

SDValue llvm::buildLanePermute(SelectionDAG &DAG, const SDLoc &DL, SDValue Value, SDValue Lane,
                               const KestrinSubtarget &ST, uint8_t Op0, uint8_t Op1, uint8_t Op2)
{
    EVT VT = Value.getValueType();
    // Without this feature the plain permute is used, and Op0 to Op2 have no influence on the
    // result.
    if (!ST.hasIsaImplementsInstructionsWarpLaneMask())
        return DAG.getNode(KestrinISD::CLPER, DL, VT, Value, Lane);
    const uint8_t ops[3] = { Op0, Op1, Op2 };
    uint64_t word = 0;
    unsigned count = 0;
    // Packs the operations into bytes 1 to 3 and stops at the first zero, so anything after a zero
    // is dropped. The count then goes in from bit 4. With 1, 3, 0 the bytes give 0x030100 and the
    // count of 2 adds 0x20, making 0x030120; with 2, 0, 5 the word is 0x210.
    while (count < 3 && ops[count]) {
        word |= uint64_t(ops[count]) << (8 * (count + 1));
        ++count;
    }
    word |= uint64_t(count) << 4;
    return DAG.getNode(KestrinISD::CLPER_SUBGROUP, DL, VT, Value, Lane, DAG.getTargetConstant(word, DL, MVT::i64));
}

// Starts from an undefined vector and inserts the scalar into one lane at a time, giving a chain
// of as many inserts as there are lanes. VT must be a fixed-length vector, because the lane count
// has to be known.
SDValue llvm::buildSplatByInsertion(SDValue Scalar, const SDLoc &DL, EVT VT, SelectionDAG &DAG)
{
    SDValue Result = DAG.getUNDEF(VT);
    for (unsigned i = 0, n = VT.getVectorNumElements(); i < n; ++i)
        Result = DAG.getNode(ISD::INSERT_VECTOR_ELT, DL, VT, Result, Scalar, DAG.getConstant(i, DL, MVT::i32));
    return Result;
}

namespace {

/* A node's input chain as LLVM finds it: the first operand, the last, or
 * the first other operand of type Other. */
SDValue kestrinp_input_chain(SDNode *N)
{
    unsigned n = N->getNumOperands();
    // A node without operands, such as the entry token, has no chain; the empty value ends the
    // walk in findPrecedingFragmentOutput.
    if (!n)
        return SDValue();
    if (N->getOperand(0).getValueType() == MVT::Other)
        return N->getOperand(0);
    if (N->getOperand(n - 1).getValueType() == MVT::Other)
        return N->getOperand(n - 1);
    // Reached when neither end is a chain, for instance with operands value, chain, glue, where
    // index 1 is the answer. The ends were tested above, so the loop skips them.
    for (unsigned i = 1; i + 1 < n; ++i)
        if (N->getOperand(i).getValueType() == MVT::Other)
            return N->getOperand(i);
    return SDValue();
}

} // namespace

// Climbs the chain from N towards the function's entry and returns the first depth, stencil or
// alpha-test node it meets. N itself is tested first, so a caller wanting a strictly earlier
// output must start from N's chain. Null means the walk reached a node without a chain.
SDNode *llvm::findPrecedingFragmentOutput(SDNode *N)
{
    while (N) {
        switch (N->getOpcode()) {
        case KestrinISD::ATEST:
        case KestrinISD::ATEST_MASK:
        case KestrinISD::ZS_EMIT:
        case KestrinISD::Z_EMIT:
        case KestrinISD::S_EMIT:
            return N;
        default:
            break;
        }
        // One chain is followed per node: at a token factor that is its first operand, and the
        // other branches are not visited.
        N = kestrinp_input_chain(N).getNode();
    }
    return nullptr;
}

// Looks up the plain name of an entry and, when Decorate is set and the module's metadata maps
// that position, appends the mapped symbol and its offset. The result is null if Index lies past
// the table and no decoration applies; buildFAUArg accepts that.
const char *llvm::getFAUName(ArrayRef<const char *> NameTable, unsigned Index, SelectionDAG &DAG, bool LowHalf,
                             bool Decorate)
{
    const char *plain = Index < NameTable.size() ? NameTable[Index] : nullptr;
    if (!Decorate)
        return plain;
    const Module *M = DAG.getMachineFunction().getFunction().getParent();
    const NamedMDNode *ranges = M->getNamedMetadata("kestrin.set.fau.ram.offset");
    if (!ranges)
        return plain;
    // Entries are 8 bytes wide and the high half starts 4 bytes in, so index 3 is byte 24 for the
    // low half and 28 for the high half.
    const uint64_t offset = uint64_t(Index) * 8 + (LowHalf ? 0 : 4);
    for (const MDNode *range : ranges->operands()) {
        // Each range holds a symbol node, a target offset, a size and a start, in that order.
        // Ranges that are too short or whose numbers are not integer constants are passed over
        // rather than reported.
        if (range->getNumOperands() < 4)
            continue;
        auto *target = mdconst::dyn_extract_or_null<ConstantInt>(range->getOperand(1));
        auto *size = mdconst::dyn_extract_or_null<ConstantInt>(range->getOperand(2));
        auto *start = mdconst::dyn_extract_or_null<ConstantInt>(range->getOperand(3));
        if (!target || !size || !start)
            continue;
        // The range is half open: with start 16 and size 16, offsets 16 to 31 match and 32 does
        // not.
        if (offset < start->getZExtValue() || offset >= start->getZExtValue() + size->getZExtValue())
            continue;
        StringRef symbol;
        if (auto *node = dyn_cast_or_null<MDNode>(range->getOperand(0).get()))
            if (node->getNumOperands()) {
                // The symbol may be given as an IR value, whose name is used, or directly as a
                // string.
                const Metadata *name = node->getOperand(0).get();
                if (auto *value = dyn_cast_or_null<ValueAsMetadata>(name))
                    symbol = value->getValue()->getName();
                else if (auto *text = dyn_cast_or_null<MDString>(name))
                    symbol = text->getString();
            }
        // The first range that covers the offset settles the matter. If it has no usable name, the
        // plain name is returned and later ranges are not tried.
        if (symbol.empty())
            return plain;
        char number[32];
        // Rebases the offset from the range's start to its target: offset 28 with start 16 and
        // target 64 gives 76, printed as 0x4c. Small values are padded to two digits, and the
        // buffer has room for a full 64-bit number.
        snprintf(number, sizeof(number), "0x%02llx",
                 (unsigned long long)(offset + target->getZExtValue() - start->getZExtValue()));
        std::string text = (Twine(plain ? plain : "") + "_" + symbol + "_" + number).str();
        /* Persistent in the module's context, as the other symbol names. */
        return DAG.getMachineFunction().createExternalSymbolName(text);
    }
    return plain;
}

// Part tells the node which piece of the entry is meant: 0 the whole, 1 the low half, 2 the high
// half. A null name becomes an empty symbol, so the result of getFAUName can be passed straight
// in.
SDValue llvm::buildFAUArg(const char *Name, EVT VT, SelectionDAG &DAG, const SDLoc &DL, unsigned Part)
{
    SDValue Symbol = DAG.getExternalSymbol(Name ? Name : "", VT);
    return DAG.getNode(KestrinISD::FAU_RAM_ARG, DL, VT, Symbol, DAG.getConstant(Part, DL, MVT::i32));
}

// The whole entry is named by its first byte, the same offset as the low half, so the two share a
// name and differ only in the part number.
SDValue llvm::buildFAUArgWhole(ArrayRef<const char *> NameTable, unsigned Index, EVT VT, SelectionDAG &DAG,
                               const SDLoc &DL, bool Decorate)
{
    return buildFAUArg(getFAUName(NameTable, Index, DAG, true, Decorate), VT, DAG, DL, 0);
}

SDValue llvm::buildFAUArgLow(ArrayRef<const char *> NameTable, unsigned Index, EVT VT, SelectionDAG &DAG,
                             const SDLoc &DL, bool Decorate)
{
    return buildFAUArg(getFAUName(NameTable, Index, DAG, true, Decorate), VT, DAG, DL, 1);
}

// Only this variant asks for the name at byte 4 of the entry, so a decorated high half can fall in
// a different range, or show a different offset, than its low half.
SDValue llvm::buildFAUArgHigh(ArrayRef<const char *> NameTable, unsigned Index, EVT VT, SelectionDAG &DAG,
                              const SDLoc &DL, bool Decorate)
{
    return buildFAUArg(getFAUName(NameTable, Index, DAG, false, Decorate), VT, DAG, DL, 2);
}
