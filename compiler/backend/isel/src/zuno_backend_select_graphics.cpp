/* Selection of the graphics nodes: which attribute, varying and fragment
 * hand-over nodes the patterns of KestrinGraphics.td match, and the
 * varying-load rewrite that turns a load's descriptor word into the
 * modifier list its instruction carries. */
#include <llvm/CodeGen/SelectionDAG.h>

#include "compiler/backend/isel/zuno_backend_gpu_intrinsic_nodes.h"
#include "compiler/backend/isel/zuno_backend_lowering.h"
#include "compiler/backend/isel/zuno_backend_selector.h"
#include "compiler/backend/target/zuno_backend_encoding.h"

using namespace llvm;

namespace {

bool kestrinp_one_of(EVT VT, std::initializer_list<MVT> Types)
{
    for (MVT T : Types)
        if (VT == T)
            return true;
    return false;
}

/* Operands From.. of N are all i32. */
bool kestrinp_words(const SDNode *N, unsigned From)
{
    for (unsigned I = From; I < N->getNumOperands(); ++I)
        if (N->getOperand(I).getValueType() != MVT::i32)
            return false;
    return N->getNumOperands() > From;
}

const std::initializer_list<MVT> kestrinp_attr_float = { MVT::f32, MVT::v2f32, MVT::v3f32, MVT::v4f32 };
const std::initializer_list<MVT> kestrinp_attr_int = { MVT::i32, MVT::v2i32, MVT::v3i32, MVT::v4i32 };
const std::initializer_list<MVT> kestrinp_stored = { MVT::f32,   MVT::i32,   MVT::v2f16, MVT::v2i16,
                                                     MVT::v2f32, MVT::v2i32, MVT::v4f16, MVT::v4i16,
                                                     MVT::v3f32, MVT::v3i32, MVT::v4f32, MVT::v4i32 };
/* Tile-buffer accesses also move three halves, in the register of four. */
const std::initializer_list<MVT> kestrinp_tile = { MVT::f32,   MVT::i32,   MVT::v2f16, MVT::v2i16, MVT::v2f32,
                                                   MVT::v2i32, MVT::v3f16, MVT::v3i16, MVT::v4f16, MVT::v4i16,
                                                   MVT::v3f32, MVT::v3i32, MVT::v4f32, MVT::v4i32 };
const std::initializer_list<MVT> kestrinp_interpolated = { MVT::f32, MVT::v2f32, MVT::v3f32, MVT::v4f32,
                                                           MVT::f16, MVT::v2f16, MVT::v3f16, MVT::v4f16 };

/* The varying-load kind of a GPU-intrinsic node the patterns take. */
Optional<KestrinVaryingLoad> kestrinp_varying_kind(unsigned Opcode)
{
    switch (Opcode) {
    case KestrinISD::GPU_INTRINSIC_ld_var_t: return KestrinVaryingLoad::T;
    case KestrinISD::GPU_INTRINSIC_ld_var_center_t: return KestrinVaryingLoad::CenterT;
    case KestrinISD::GPU_INTRINSIC_ld_var_flat: return KestrinVaryingLoad::Flat;
    case KestrinISD::GPU_INTRINSIC_ld_var_uflat: return KestrinVaryingLoad::UFlat;
    case KestrinISD::GPU_INTRINSIC_ld_var_sys: return KestrinVaryingLoad::Sys;
    case KestrinISD::GPU_INTRINSIC_ld_var_sys_center: return KestrinVaryingLoad::SysCenter;
    default: return None;
    }
}

} // namespace

bool llvm::kestrinSelectorCoversGraphics(const SDNode *N, const KestrinSubtarget &)
{
    const EVT VT = N->getNumValues() ? N->getValueType(0) : EVT(MVT::Other);
    auto Operand = [N](unsigned I) { return I < N->getNumOperands() ? N->getOperand(I).getValueType() : EVT(); };
    switch (N->getOpcode()) {
    /* (chain, vertex, instance, word, index) */
    case KestrinISD::LD_ATTR:
        return N->getNumOperands() == 5 && kestrinp_words(N, 1) &&
               (kestrinp_one_of(VT, kestrinp_attr_float) || kestrinp_one_of(VT, kestrinp_attr_int));
    case KestrinISD::LD_UATTR:
        return N->getNumOperands() == 5 && kestrinp_words(N, 1) && kestrinp_one_of(VT, kestrinp_attr_int);
    case KestrinISD::GPU_INTRINSIC_lea_attr_f32:
    case KestrinISD::GPU_INTRINSIC_lea_attr_f16:
    case KestrinISD::GPU_INTRINSIC_lea_sattr_i32:
    case KestrinISD::GPU_INTRINSIC_lea_uattr_i32:
        return VT == MVT::v3i32 && N->getNumOperands() == 4 && kestrinp_words(N, 0);
    /* Tile buffer: (chain, tile word, R60 word, descriptor) and (chain,
     * value, tile word, R60 word, descriptor), in the stored formats. */
    case KestrinISD::LD_TILE:
        return N->getNumOperands() == 4 && kestrinp_words(N, 1) && kestrinp_one_of(VT, kestrinp_tile);
    /* The depth plane as f32, the stencil plane as the i32 whose low byte
     * is the stencil. */
    case KestrinISD::LD_TILE_DEPTH:
        return N->getNumOperands() == 4 && kestrinp_words(N, 1) && VT == MVT::f32;
    case KestrinISD::LD_TILE_STENCIL:
        return N->getNumOperands() == 4 && kestrinp_words(N, 1) && VT == MVT::i32;
    case KestrinISD::ST_TILE:
        return N->getNumOperands() == 5 && kestrinp_one_of(Operand(1), kestrinp_tile) && kestrinp_words(N, 2);
    /* The vertex index of a GPU with malloced indices (FMA_ADJUST_REG,
     * rebased by the vertex-index adjustment). */
    case KestrinISD::ADJUSTED_VERTEX_ID:
        return VT == MVT::i32 && N->getNumOperands() == 1 && Operand(0) == MVT::i32;
    /* (first choice, second choice, variant mask): resolved by the
     * variant post-processing once the function's variants are known. */
    case KestrinISD::GPU_INTRINSIC_variant_select_all:
    case KestrinISD::GPU_INTRINSIC_variant_select_any:
        return VT == MVT::i32 && N->getNumOperands() == 3 && kestrinp_words(N, 0) &&
               isa<ConstantSDNode>(N->getOperand(2));
    /* (chain, value, handle) */
    case KestrinISD::ST_CVT:
    case KestrinISD::ST_UCVT:
        return N->getNumOperands() == 3 && kestrinp_one_of(Operand(1), kestrinp_stored) &&
               Operand(2) == MVT::v3i32;
    /* (descriptor word, varying word) and (descriptor word, sampling
     * value, varying word) */
    case KestrinISD::GPU_INTRINSIC_ld_var_t:
    case KestrinISD::GPU_INTRINSIC_ld_var_center_t:
        return isa<ConstantSDNode>(N->getOperand(0)) && kestrinp_words(N, 1) &&
               N->getNumOperands() == (N->getOpcode() == KestrinISD::GPU_INTRINSIC_ld_var_t ? 3u : 2u) &&
               kestrinp_one_of(VT, kestrinp_interpolated);
    case KestrinISD::GPU_INTRINSIC_ld_var_flat:
    case KestrinISD::GPU_INTRINSIC_ld_var_uflat:
        return isa<ConstantSDNode>(N->getOperand(0)) && N->getNumOperands() == 2 && kestrinp_words(N, 1) &&
               (kestrinp_one_of(VT, kestrinp_attr_int) || kestrinp_one_of(VT, kestrinp_attr_float));
    /* (descriptor word[, sampling value]): depth and 1 / w as f32, the
     * point coordinate as v2f32 (half forms are widened before). */
    case KestrinISD::GPU_INTRINSIC_ld_var_sys:
    case KestrinISD::GPU_INTRINSIC_ld_var_sys_center: {
        const bool Sampled = N->getOpcode() == KestrinISD::GPU_INTRINSIC_ld_var_sys;
        const auto *M = dyn_cast<ConstantSDNode>(N->getOperand(0));
        if (!M || N->getNumOperands() != (Sampled ? 2u : 1u) || (Sampled && !kestrinp_words(N, 1)))
            return false;
        const bool Point = (M->getZExtValue() >> 16) >= 2;
        return VT == (Point ? MVT::v2f32 : MVT::f32);
    }
    /* (chain, value) and (chain, mask, value) */
    case KestrinISD::ATEST:
        return N->getNumOperands() == 2 && (Operand(1) == MVT::f32 || Operand(1) == MVT::f16);
    case KestrinISD::ATEST_MASK:
        return N->getNumOperands() == 3 && Operand(1) == MVT::i32 && (Operand(2) == MVT::f32 || Operand(2) == MVT::f16);
    /* (chain, condition) */
    case KestrinISD::DISCARD:
        return N->getNumOperands() == 2 && Operand(1) == MVT::i32;
    /* (chain, colour, descriptor low, descriptor high, descriptor number) */
    case KestrinISD::BLEND:
        return N->getNumOperands() == 5 && (Operand(1) == MVT::v4f32 || Operand(1) == MVT::v4f16) &&
               Operand(2) == MVT::i32 && Operand(3) == MVT::i32 && isa<ConstantSDNode>(N->getOperand(4));
    /* (chain, colour, second colour[, third colour], descriptor low,
     * descriptor high, descriptor number): the colours of one type. */
    case KestrinISD::BLEND_D3D:
    case KestrinISD::BLEND_D3D_3: {
        const unsigned Colours = N->getOpcode() == KestrinISD::BLEND_D3D ? 2 : 3;
        if (N->getNumOperands() != Colours + 4 || (Operand(1) != MVT::v4f32 && Operand(1) != MVT::v4f16))
            return false;
        for (unsigned I = 2; I <= Colours; ++I)
            if (Operand(I) != Operand(1))
                return false;
        return Operand(Colours + 1) == MVT::i32 && Operand(Colours + 2) == MVT::i32 &&
               isa<ConstantSDNode>(N->getOperand(Colours + 3));
    }
    /* (chain, position, the two index values) */
    case KestrinISD::VIEWPORT_TRANSFORM_NORMAL:
        return N->getNumOperands() == 4 && kestrinp_one_of(Operand(1), { MVT::v4f32, MVT::v3f32, MVT::v2f32 }) &&
               Operand(2) == MVT::i32 && Operand(3) == MVT::i32;
    case KestrinISD::Z_EMIT:
        return N->getNumOperands() == 2 && Operand(1) == MVT::f32;
    case KestrinISD::S_EMIT:
        return N->getNumOperands() == 2 && Operand(1) == MVT::i8;
    case KestrinISD::ZS_EMIT:
        return N->getNumOperands() == 3 && Operand(1) == MVT::f32 && Operand(2) == MVT::i8;
    default:
        return false;
    }
}

SDNode *llvm::kestrinRewriteVaryingLoad(SelectionDAG &DAG, SDNode *N)
{
    const Optional<KestrinVaryingLoad> Kind = kestrinp_varying_kind(N->getOpcode());
    const auto *M = Kind && N->getNumOperands() ? dyn_cast<ConstantSDNode>(N->getOperand(0)) : nullptr;
    if (!M || M->isOpaque() || N->getOperand(0).getOpcode() != ISD::Constant)
        return nullptr;
    SDLoc DL(N);
    /* The row the load selects carries its vector size and element type
     * (a three-element load takes the four-element row): those names have
     * no field of their own and stay out of the instruction's list. */
    const uint64_t Carried = kestrinModifierListOfNames({ "v2", "v3", "v4", "f16", "f32", "s32", "u32" });
    SmallVector<unsigned, 7> Kept;
    for (unsigned Id : kestrinModifierListIds(
             kestrinVaryingLoadList(*Kind, N->getValueType(0), uint32_t(M->getZExtValue()))))
        if (!kestrinModifierListHas(Carried, Id))
            Kept.push_back(Id);
    const uint64_t List = kestrinModifierListOf(Kept);
    SmallVector<SDValue, 4> Ops(N->op_begin(), N->op_end());
    Ops[0] = DAG.getTargetConstant(List, DL, MVT::i64);
    return DAG.getNode(N->getOpcode(), DL, N->getVTList(), Ops).getNode();
}

namespace {

/* The f32 form of a half-precision attribute type, or none. */
EVT kestrinp_wide_attribute(EVT VT)
{
    if (VT == MVT::f16)
        return MVT::f32;
    if (VT == MVT::v2f16)
        return MVT::v2f32;
    if (VT == MVT::v3f16)
        return MVT::v3f32;
    if (VT == MVT::v4f16)
        return MVT::v4f32;
    return EVT();
}

/* The halves of type VT of a single-precision value of as many lanes,
 * each lane rounded to nearest. */
SDValue kestrinp_narrow_lanes(SelectionDAG &DAG, const SDLoc &DL, SDValue Wide, EVT VT)
{
    auto Narrow = [&](SDValue V) {
        return DAG.getNode(ISD::FP_ROUND, DL, MVT::f16, V, DAG.getIntPtrConstant(0, DL, /*isTarget=*/true));
    };
    if (!VT.isVector())
        return Narrow(Wide);
    /* Two halves a register, each pair built on its own. */
    const unsigned E = VT.getVectorNumElements();
    SDValue Value = DAG.getUNDEF(VT);
    for (unsigned I = 0; I < E; I += 2) {
        SDValue Pair = DAG.getBuildVector(
            MVT::v2f16, DL,
            { Narrow(getRegisterPart(DAG, DL, MVT::f32, Wide, I)),
              I + 1 < E ? Narrow(getRegisterPart(DAG, DL, MVT::f32, Wide, I + 1)) : DAG.getUNDEF(MVT::f16) });
        Value = E == 2 ? Pair : setRegisterPart(DAG, DL, Value, Pair, I / 2);
    }
    return Value;
}

/* An attribute load of halves as the single-precision load, narrowed
 * lane by lane (the attribute unit converts into 32-bit lanes only). */
void kestrinp_widen_half_load(SelectionDAG &DAG, SDNode *N, EVT Wide)
{
    auto *Mem = cast<MemSDNode>(N);
    SDLoc DL(N);
    SmallVector<SDValue, 5> Ops(N->op_begin(), N->op_end());
    SDValue Load = DAG.getMemIntrinsicNode(N->getOpcode(), DL, DAG.getVTList(Wide, MVT::Other), Ops,
                                           Mem->getMemoryVT(), Mem->getMemOperand());
    DAG.ReplaceAllUsesOfValueWith(SDValue(N, 0), kestrinp_narrow_lanes(DAG, DL, Load, N->getValueType(0)));
    DAG.ReplaceAllUsesOfValueWith(SDValue(N, 1), Load.getValue(1));
}

/* A flat varying load of halves: the flat rows hand over the provoking
 * vertex's components as 32-bit words, a float component (of a half or a
 * single-precision varying alike) as its single-precision value, so the
 * halves are that load narrowed. */
void kestrinp_widen_half_flat_load(SelectionDAG &DAG, SDNode *N, EVT Wide)
{
    SDLoc DL(N);
    SmallVector<SDValue, 2> Ops(N->op_begin(), N->op_end());
    SDValue Load = DAG.getNode(N->getOpcode(), DL, Wide, Ops);
    DAG.ReplaceAllUsesOfValueWith(SDValue(N, 0), kestrinp_narrow_lanes(DAG, DL, Load, N->getValueType(0)));
}

} // namespace

bool llvm::kestrinWidenHalfAttributes(SelectionDAG &DAG)
{
    SmallVector<SDNode *, 4> Stores, Loads, FlatLoads;
    for (SDNode &N : DAG.allnodes()) {
        if ((N.getOpcode() == KestrinISD::ST_CVT || N.getOpcode() == KestrinISD::ST_UCVT) && N.getNumOperands() == 3 &&
            kestrinp_one_of(N.getOperand(1).getValueType(), { MVT::f16, MVT::i16, MVT::v3f16, MVT::v3i16 }))
            Stores.push_back(&N);
        if (N.getOpcode() == KestrinISD::LD_ATTR && N.getNumValues() == 2 &&
            kestrinp_wide_attribute(N.getValueType(0)) != EVT())
            Loads.push_back(&N);
        if (N.getOpcode() == KestrinISD::GPU_INTRINSIC_ld_var_flat && N.getNumValues() == 1 &&
            kestrinp_wide_attribute(N.getValueType(0)) != EVT())
            FlatLoads.push_back(&N);
    }
    for (SDNode *N : Stores) {
        const SDValue V = N->getOperand(1);
        const EVT VT = V.getValueType();
        SDLoc DL(N);
        /* Three halves are the pair of registers four fill. */
        const SDValue Wide =
            VT.isVector() ? castToRegisterType(DAG, DL, VT == MVT::v3f16 ? MVT::v4f16 : MVT::v4i16, V)
                          : DAG.getBuildVector(VT == MVT::f16 ? MVT::v2f16 : MVT::v2i16, DL, { V, DAG.getUNDEF(VT) });
        DAG.UpdateNodeOperands(N, N->getOperand(0), Wide, N->getOperand(2));
    }
    for (SDNode *N : Loads)
        kestrinp_widen_half_load(DAG, N, kestrinp_wide_attribute(N->getValueType(0)));
    for (SDNode *N : FlatLoads)
        kestrinp_widen_half_flat_load(DAG, N, kestrinp_wide_attribute(N->getValueType(0)));
    if (!Loads.empty() || !FlatLoads.empty())
        DAG.RemoveDeadNodes();
    return !Stores.empty() || !Loads.empty() || !FlatLoads.empty();
}
