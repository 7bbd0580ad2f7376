/* Three-element data before selection. Earlier stages carry three
 * components (attributes, tiles, converting loads and stores) in
 * four-element vectors and mark the accesses that really work on three
 * with their own node kinds or private intrinsics: those become the plain
 * node or the public intrinsic of their family on three-element types.
 * Plain loads and stores of three 16-bit elements,
 * which no access instruction moves whole, become an access of the first
 * two elements (one word) and one of the last. The two accesses earlier
 * stages split a three-word access into (the first two words, and the
 * last at the address private.addV3combine gives) become one again where
 * the GPU can make that access. A dual texture read's two results become
 * parts of the one tuple its message writes. */
#include <llvm/CodeGen/SelectionDAG.h>

#include "compiler/backend/isel/src/zuno_backend_lowering_priv.h"
#include "compiler/backend/isel/zuno_backend_dag_walk.h"
#include "compiler/backend/isel/zuno_backend_gpu_intrinsic_nodes.h"
#include "compiler/backend/isel/zuno_backend_lowering.h"
#include "compiler/backend/isel/zuno_backend_selector.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"

using namespace llvm;

namespace {

/* A three-element memory node, the node of its family it becomes, and
 * which of its result, operand 1 and operand 2 become three elements. */
struct kestrinp_v3_node {
    unsigned from, to;
    bool result, op1, op2;
};
const kestrinp_v3_node kestrinp_v3_nodes[] = {
    { KestrinISD::LD_TILE_V3, KestrinISD::LD_TILE, true, false, false },
    { KestrinISD::LD_TILE_DEPTH_V3, KestrinISD::LD_TILE_DEPTH, true, false, false },
    { KestrinISD::LD_TILE_STENCIL_V3, KestrinISD::LD_TILE_STENCIL, true, false, false },
    { KestrinISD::LD_ATTR_V3, KestrinISD::LD_ATTR, true, false, false },
    { KestrinISD::LD_UATTR_V3, KestrinISD::LD_UATTR, true, false, false },
    { KestrinISD::LD_ATTR_TEX_V3, KestrinISD::LD_ATTR_TEX, true, false, false },
    { KestrinISD::LD_UATTR_TEX_V3, KestrinISD::LD_UATTR_TEX, true, false, false },
    { KestrinISD::LD_ATTR_TEX_CONV_V3, KestrinISD::LD_ATTR_TEX_CONV, true, false, false },
    { KestrinISD::LD_UATTR_TEX_CONV_V3, KestrinISD::LD_UATTR_TEX_CONV, true, false, false },
    { KestrinISD::LD_ATTR_AUTO_V3, KestrinISD::LD_ATTR_AUTO, true, false, false },
    { KestrinISD::LD_CVT_V3, KestrinISD::LD_CVT, false, true, false },
    { KestrinISD::LD_UCVT_V3, KestrinISD::LD_UCVT, false, true, false },
    { KestrinISD::LD_CVT_V3V3, KestrinISD::LD_CVT, true, true, false },
    { KestrinISD::LD_UCVT_V3V3, KestrinISD::LD_UCVT, true, true, false },
    { KestrinISD::ST_TILE_V3, KestrinISD::ST_TILE, false, true, false },
    { KestrinISD::ST_CVT_V3, KestrinISD::ST_CVT, false, false, true },
    { KestrinISD::ST_UCVT_V3, KestrinISD::ST_UCVT, false, false, true },
    { KestrinISD::ST_CVT_V3V3, KestrinISD::ST_CVT, false, true, true },
    { KestrinISD::ST_UCVT_V3V3, KestrinISD::ST_UCVT, false, true, true },
};

const kestrinp_v3_node *kestrinp_v3_row(unsigned Opcode)
{
    for (const kestrinp_v3_node &Row : kestrinp_v3_nodes)
        if (Row.from == Opcode)
            return &Row;
    return nullptr;
}

bool kestrinp_words(EVT VT)
{
    return VT.isVector() && VT.getScalarSizeInBits() == 32;
}

/* Element k of a vector of 32-bit elements, or `Value` into element k. */
SDValue kestrinp_word(SelectionDAG &DAG, const SDLoc &DL, SDValue Value, unsigned K)
{
    return DAG.getNode(KestrinISD::EXTRACT_REGISTER, DL, Value.getValueType().getVectorElementType(), Value,
                       DAG.getTargetConstant(kestrinPartSubRegIndex(32, K), DL, MVT::i32));
}

/* Elements 0 to 2 of `From` in a vector of type `To` (of 32-bit elements). */
SDValue kestrinp_move_words(SelectionDAG &DAG, const SDLoc &DL, SDValue From, EVT To)
{
    SDValue Out = DAG.getUNDEF(To);
    for (unsigned K = 0; K < 3; ++K)
        Out = setRegisterPart(DAG, DL, Out, castToRegisterType(DAG, DL, To.getVectorElementType(),
                                                               kestrinp_word(DAG, DL, From, K)),
                              K);
    return Out;
}

/* A four-element value as three elements. */
SDValue kestrinp_to_three(SelectionDAG &DAG, const SDLoc &DL, SDValue V)
{
    const EVT VT = V.getValueType();
    if (!VT.isVector() || VT.getVectorNumElements() != 4)
        return V;
    const EVT T = kestrinThreeElementVT(*DAG.getContext(), VT);
    if (kestrinp_words(VT))
        return kestrinp_move_words(DAG, DL, V, T);
    return castToRegisterType(DAG, DL, T, V);
}

/* A three-element value back as the type `O` the node had. */
SDValue kestrinp_from_three(SelectionDAG &DAG, const SDLoc &DL, SDValue W, EVT O)
{
    if (kestrinp_words(O) && O != W.getValueType())
        return kestrinp_move_words(DAG, DL, W, O);
    return castToRegisterType(DAG, DL, O, W);
}

bool kestrinp_rename(SelectionDAG &DAG, SDNode *N)
{
    const kestrinp_v3_node *Row = kestrinp_v3_row(N->getOpcode());
    auto *Mem = dyn_cast<MemSDNode>(N);
    if (!Row || !Mem)
        return false;
    SDLoc DL(N);
    SmallVector<SDValue, 8> Ops(N->op_begin(), N->op_end());
    if (Row->op1 && Ops.size() > 1)
        Ops[1] = kestrinp_to_three(DAG, DL, Ops[1]);
    if (Row->op2 && Ops.size() > 2)
        Ops[2] = kestrinp_to_three(DAG, DL, Ops[2]);
    SmallVector<EVT, 2> VTs(N->value_begin(), N->value_end());
    const bool Loads = VTs.size() == 2;
    if (Loads && Row->result)
        VTs[0] = kestrinThreeElementVT(*DAG.getContext(), VTs[0]);
    SDValue New = DAG.getMemIntrinsicNode(Row->to, DL, DAG.getVTList(VTs), Ops, Mem->getMemoryVT(),
                                          Mem->getMemOperand());
    if (Loads) {
        DAG.ReplaceAllUsesOfValueWith(SDValue(N, 0), kestrinp_from_three(DAG, DL, New, N->getValueType(0)));
        DAG.ReplaceAllUsesOfValueWith(SDValue(N, 1), New.getValue(1));
    } else {
        DAG.ReplaceAllUsesOfValueWith(SDValue(N, 0), New);
    }
    return true;
}

/* The public intrinsic of a private three-element one
 * ("llvm.kestrin.private.lea.attr.tex.f32V3" is "llvm.kestrin.lea.attr.tex.f32"),
 * or 0. */
unsigned kestrinp_public_intrinsic(unsigned Private)
{
    StringRef Name = kestrinIntrinsicBaseName(Private);
    if (!Name.consume_front("llvm.kestrin.private.") || !Name.consume_back("V3"))
        return 0;
    const std::string Public = ("llvm.kestrin." + Name).str();
    const unsigned ID = kestrinLookupIntrinsic(Public);
    return ID && kestrinIntrinsicBaseName(ID) == Public ? ID : 0;
}

/* A private three-element intrinsic (as the node of its row) becomes the
 * public one: its four-element operands and a vector result as three
 * elements. */
bool kestrinp_publish(SelectionDAG &DAG, SDNode *N)
{
    if (!kestrinIsGpuIntrinsicNode(N->getOpcode()))
        return false;
    const unsigned Public = kestrinp_public_intrinsic(kestrinGpuIntrinsicNodeID(N->getOpcode()));
    if (!Public || N->getNumValues() != 1)
        return false;
    SDLoc DL(N);
    SmallVector<SDValue, 8> Ops;
    for (const SDValue &Op : N->op_values())
        Ops.push_back(kestrinp_to_three(DAG, DL, Op));
    const EVT VT = N->getValueType(0);
    const EVT T = VT.isVector() ? kestrinThreeElementVT(*DAG.getContext(), VT) : VT;
    SDValue New = DAG.getNode(kestrinGpuIntrinsicNodeOf(Public), DL, T, Ops);
    DAG.ReplaceAllUsesOfValueWith(SDValue(N, 0), kestrinp_from_three(DAG, DL, New, VT));
    return true;
}

/* The result types of a dual texture read: four halves or four floats. */
bool kestrinp_dual_result(EVT VT)
{
    return VT == MVT::v4f16 || VT == MVT::v4f32;
}

/* A value of type VT from words First, First + 1, ... of a tuple. */
SDValue kestrinp_from_tuple(SelectionDAG &DAG, const SDLoc &DL, SDValue Tuple, EVT VT, unsigned First)
{
    const EVT Word = VT.getScalarSizeInBits() == 32 ? VT.getScalarType() : EVT(MVT::i32);
    SDValue Out = DAG.getUNDEF(VT);
    for (unsigned K = 0; K < unsigned(VT.getSizeInBits()) / 32; ++K)
        Out = setRegisterPart(DAG, DL, Out,
                              DAG.getNode(KestrinISD::EXTRACT_REGISTER, DL, Word, Tuple,
                                          DAG.getTargetConstant(kestrinPartSubRegIndex(32, First + K), DL,
                                                                MVT::i32)),
                              K);
    return Out;
}

/* llvm.kestrin.dual.tex.frag and .no.frag (x, y, texture word,
 * descriptor): both results from one node whose tuple holds the first
 * texel in its first words and the second right after it, 2 words on
 * after four halves and 4 after four floats: where the texture word's
 * register field (bits 12-17, filled once registers are allocated) puts
 * it, by the first texel's format (bit 27). Only a word in the dual form
 * whose formats and full write masks agree with the result types is
 * taken; any other read is left to be refused. */
bool kestrinp_dual_texture(SelectionDAG &DAG, SDNode *N)
{
    if (N->getOpcode() != KestrinISD::GPU_INTRINSIC_dual_tex_frag &&
        N->getOpcode() != KestrinISD::GPU_INTRINSIC_dual_tex_no_frag)
        return false;
    if (N->getNumValues() != 2 || N->getNumOperands() != 4)
        return false;
    const EVT R0 = N->getValueType(0), R1 = N->getValueType(1);
    const auto *Word = dyn_cast<ConstantSDNode>(N->getOperand(2));
    if (!kestrinp_dual_result(R0) || !kestrinp_dual_result(R1) || !Word || !isa<ConstantSDNode>(N->getOperand(3)))
        return false;
    const uint64_t W = Word->getZExtValue();
    const bool Wide0 = R0 == MVT::v4f32, Wide1 = R1 == MVT::v4f32;
    if (W > UINT32_MAX || (W & 0x80Cu) != 0x4u || (W >> 28) != 0xF || ((W >> 21) & 0xF) != 0xF ||
        ((W >> 25) & 7) != (Wide0 ? 4u : 0u) || ((W >> 18) & 7) != (Wide1 ? 4u : 0u))
        return false;
    SDLoc DL(N);
    unsigned Kind = KestrinISD::DUAL_TEX_192;
    EVT VT = MVT::Untyped;
    if (R0 == MVT::v4f16 && R1 == MVT::v4f16) {
        Kind = KestrinISD::DUAL_TEX_128;
        VT = MVT::v8f16;
    } else if (R0 == R1) {
        Kind = KestrinISD::DUAL_TEX_256;
    }
    SDValue Dual = DAG.getNode(Kind, DL, VT,
                               { N->getOperand(0), N->getOperand(1),
                                 DAG.getTargetConstant(W, DL, MVT::i32), N->getOperand(3) });
    DAG.ReplaceAllUsesOfValueWith(SDValue(N, 1),
                                  kestrinp_from_tuple(DAG, DL, Dual, R1, unsigned(R0.getSizeInBits()) / 32));
    DAG.ReplaceAllUsesOfValueWith(SDValue(N, 0), kestrinp_from_tuple(DAG, DL, Dual, R0, 0));
    return true;
}

/* Three 16-bit elements: a word and a 16-bit access four bytes on. */
bool kestrinp_split_type(EVT VT)
{
    return VT == MVT::v3i16 || VT == MVT::v3f16;
}

bool kestrinp_split_load(SelectionDAG &DAG, LoadSDNode *L)
{
    const EVT VT = L->getValueType(0);
    if (!kestrinp_split_type(VT) || !L->isUnindexed() || L->getExtensionType() != ISD::NON_EXTLOAD ||
        L->getMemoryVT() != VT)
        return false;
    SDLoc DL(L);
    const MachineMemOperand::Flags Flags = L->getMemOperand()->getFlags();
    SDValue High = DAG.getMemBasePlusOffset(L->getBasePtr(), TypeSize::Fixed(4), DL);
    SDValue First = DAG.getLoad(MVT::i32, DL, L->getChain(), L->getBasePtr(), L->getPointerInfo(), L->getAlign(),
                                Flags, L->getAAInfo());
    SDValue Last = DAG.getExtLoad(ISD::ZEXTLOAD, DL, MVT::i32, L->getChain(), High,
                                  L->getPointerInfo().getWithOffset(4), MVT::i16, commonAlignment(L->getAlign(), 4),
                                  Flags, L->getAAInfo());
    SDValue Value = setRegisterPart(DAG, DL, setRegisterPart(DAG, DL, DAG.getUNDEF(VT), First, 0), Last, 1);
    SDValue Chain = DAG.getNode(ISD::TokenFactor, DL, MVT::Other, First.getValue(1), Last.getValue(1));
    DAG.ReplaceAllUsesOfValueWith(SDValue(L, 0), Value);
    DAG.ReplaceAllUsesOfValueWith(SDValue(L, 1), Chain);
    return true;
}

bool kestrinp_split_store(SelectionDAG &DAG, StoreSDNode *S)
{
    const EVT VT = S->getValue().getValueType();
    if (!kestrinp_split_type(VT) || !S->isUnindexed() || S->isTruncatingStore() || S->getMemoryVT() != VT)
        return false;
    SDLoc DL(S);
    const MachineMemOperand::Flags Flags = S->getMemOperand()->getFlags();
    SDValue High = DAG.getMemBasePlusOffset(S->getBasePtr(), TypeSize::Fixed(4), DL);
    SDValue First = DAG.getStore(S->getChain(), DL, getRegisterPart(DAG, DL, MVT::i32, S->getValue(), 0),
                                 S->getBasePtr(), S->getPointerInfo(), S->getAlign(), Flags, S->getAAInfo());
    SDValue Last = DAG.getTruncStore(S->getChain(), DL, getRegisterPart(DAG, DL, MVT::i32, S->getValue(), 1), High,
                                     S->getPointerInfo().getWithOffset(4), MVT::i16,
                                     commonAlignment(S->getAlign(), 4), Flags, S->getAAInfo());
    DAG.ReplaceAllUsesOfValueWith(SDValue(S, 0), DAG.getNode(ISD::TokenFactor, DL, MVT::Other, First, Last));
    return true;
}

/* An access's value type (a load's result, a store's value) and the
 * bytes it moves; only whole, unindexed accesses are merged. */
bool kestrinp_plain_access(const LSBaseSDNode *A, EVT &VT)
{
    if (!A->isUnindexed() || A->isVolatile() || !A->isSimple())
        return false;
    if (const auto *S = dyn_cast<StoreSDNode>(A)) {
        VT = S->getValue().getValueType();
        return !S->isTruncatingStore();
    }
    VT = A->getValueType(0);
    return true;
}

/* The second half of the three-word access A starts: same kind, same
 * address space, at addV3combine(A's address, A's size), on A's chain or
 * chained on A. */
LSBaseSDNode *kestrinp_v3_partner(LSBaseSDNode *A, const SmallPtrSetImpl<SDNode *> &Paired)
{
    const SDValue P = A->getBasePtr();
    const uint64_t Size = A->getMemoryVT().getStoreSize();
    const SDValue Chained(A, isa<LoadSDNode>(A) ? 1 : 0);
    for (SDNode *U : P->uses()) {
        if (U->getOpcode() != KestrinISD::GPU_INTRINSIC_private_addV3combine || U->getOperand(0) != P)
            continue;
        const auto *Offset = dyn_cast<ConstantSDNode>(U->getOperand(1));
        if (!Offset || Offset->getZExtValue() != Size)
            continue;
        for (SDNode *BN : U->uses()) {
            auto *B = dyn_cast<LSBaseSDNode>(BN);
            if (!B || B->getOpcode() != A->getOpcode() || Paired.count(B) || B->getBasePtr() != SDValue(U, 0) ||
                B->getAddressSpace() != A->getAddressSpace() ||
                (B->getChain() != A->getChain() && B->getChain() != Chained))
                continue;
            return B;
        }
    }
    return nullptr;
}

/* The value `Part` (of an integer or float type of its load's width) as
 * the load's result: retyped, or extended as the load extends. */
SDValue kestrinp_loaded_part(SelectionDAG &DAG, const SDLoc &DL, SDValue Part, const LoadSDNode *L)
{
    const EVT VT = L->getValueType(0);
    if (L->getExtensionType() == ISD::NON_EXTLOAD)
        return castToRegisterType(DAG, DL, VT, Part);
    const EVT Int = EVT::getIntegerVT(*DAG.getContext(), unsigned(L->getMemoryVT().getSizeInBits()));
    Part = castToRegisterType(DAG, DL, Int, Part);
    const unsigned Ext = L->getExtensionType() == ISD::ZEXTLOAD   ? ISD::ZERO_EXTEND
                         : L->getExtensionType() == ISD::SEXTLOAD ? ISD::SIGN_EXTEND
                                                                  : ISD::ANY_EXTEND;
    return DAG.getNode(Ext, DL, VT, Part);
}

/* Two words and one word of a three-word access as one access. */
bool kestrinp_merge_v3(SelectionDAG &DAG, LSBaseSDNode *A, SmallPtrSetImpl<SDNode *> &Paired)
{
    EVT AT, BT;
    if (Paired.count(A) || !kestrinp_plain_access(A, AT))
        return false;
    LSBaseSDNode *B = kestrinp_v3_partner(A, Paired);
    if (!B || !kestrinp_plain_access(B, BT) || A->getMemoryVT().getStoreSize() != 8 ||
        B->getMemoryVT().getStoreSize() != 4)
        return false;
    const EVT VT = AT.isFloatingPoint() ? MVT::v3f32 : MVT::v3i32;
    const EVT E = VT.getVectorElementType();
    const TargetLowering &TLI = DAG.getTargetLoweringInfo();
    bool Fast = false;
    if (!TLI.allowsMemoryAccess(*DAG.getContext(), DAG.getDataLayout(), VT, A->getAddressSpace(), A->getAlign(),
                                A->getMemOperand()->getFlags(), &Fast))
        return false;
    Paired.insert(A);
    Paired.insert(B);
    SDLoc DL(A);
    const MachineMemOperand::Flags Flags = A->getMemOperand()->getFlags();
    if (auto *SA = dyn_cast<StoreSDNode>(A)) {
        const SDValue First = SA->getValue(), Last = cast<StoreSDNode>(B)->getValue();
        SDValue Value = DAG.getUNDEF(VT);
        for (unsigned K = 0; K < 2; ++K)
            Value = setRegisterPart(DAG, DL, Value, castToRegisterType(DAG, DL, E, getRegisterPart(DAG, DL, MVT::i32, First, K)),
                                    K);
        Value = setRegisterPart(DAG, DL, Value, castToRegisterType(DAG, DL, E, Last), 2);
        SDValue Store = DAG.getStore(A->getChain(), DL, Value, A->getBasePtr(), A->getPointerInfo(), A->getAlign(),
                                     Flags, A->getAAInfo());
        DAG.ReplaceAllUsesOfValueWith(SDValue(A, 0), Store);
        DAG.ReplaceAllUsesOfValueWith(SDValue(B, 0), Store);
        return true;
    }
    SDValue Load = DAG.getLoad(VT, DL, A->getChain(), A->getBasePtr(), A->getPointerInfo(), A->getAlign(), Flags,
                               A->getAAInfo());
    SDValue Pair = DAG.getUNDEF(EVT::getVectorVT(*DAG.getContext(), E, 2));
    for (unsigned K = 0; K < 2; ++K)
        Pair = setRegisterPart(DAG, DL, Pair, kestrinp_word(DAG, DL, Load, K), K);
    const SDValue First = kestrinp_loaded_part(DAG, DL, Pair, cast<LoadSDNode>(A));
    const SDValue Last = kestrinp_loaded_part(DAG, DL, kestrinp_word(DAG, DL, Load, 2), cast<LoadSDNode>(B));
    DAG.ReplaceAllUsesOfValueWith(SDValue(A, 0), First);
    DAG.ReplaceAllUsesOfValueWith(SDValue(B, 0), Last);
    DAG.ReplaceAllUsesOfValueWith(SDValue(A, 1), Load.getValue(1));
    DAG.ReplaceAllUsesOfValueWith(SDValue(B, 1), Load.getValue(1));
    return true;
}

} // namespace

EVT llvm::kestrinThreeElementVT(LLVMContext &Ctx, EVT VT)
{
    const EVT E = VT.getScalarType();
    for (MVT T : { MVT::i8, MVT::i16, MVT::i32, MVT::i64, MVT::f16, MVT::f32 })
        if (E == T)
            return EVT::getVectorVT(Ctx, T, 3);
    return MVT::v3f64;
}

namespace {

/* Post-order from the root, so that a node's operands are already in
 * their final form when it is rewritten; nodes a rewrite deletes (LLVM
 * merges a user that became equal to another node) are never visited. */
class KestrinVec3Lowering final : public KestrinDAGTransform {
public:
    explicit KestrinVec3Lowering(SelectionDAG &DAG) : KestrinDAGTransform(&DAG, false) {}

private:
    bool visitNode(SDNode *N) override
    {
        bool Did;
        if (auto *L = dyn_cast<LoadSDNode>(N))
            Did = kestrinp_merge_v3(*DAG, L, pairedAccesses) || kestrinp_split_load(*DAG, L);
        else if (auto *S = dyn_cast<StoreSDNode>(N))
            Did = kestrinp_merge_v3(*DAG, S, pairedAccesses) || kestrinp_split_store(*DAG, S);
        else if (kestrinIsGpuIntrinsicNode(N->getOpcode()))
            Did = kestrinp_dual_texture(*DAG, N) || kestrinp_publish(*DAG, N);
        else
            Did = kestrinp_rename(*DAG, N);
        changed = changed || Did;
        return Did;
    }
    /* Loads and stores merged, or taken as partners. */
    SmallPtrSet<SDNode *, 16> pairedAccesses;
};

} // namespace

bool llvm::kestrinLowerThreeElementNodes(SelectionDAG &DAG)
{
    /* Nothing to do in a block without three-element nodes, private
     * intrinsics (the three-element ones, the address of a split
     * access's last part) or 16-bit triples: no walk. */
    const bool Any = any_of(DAG.allnodes(), [](const SDNode &N) {
        if (kestrinp_v3_row(N.getOpcode()))
            return true;
        if (N.getOpcode() == KestrinISD::GPU_INTRINSIC_dual_tex_frag ||
            N.getOpcode() == KestrinISD::GPU_INTRINSIC_dual_tex_no_frag)
            return true;
        if (kestrinIsGpuIntrinsicNode(N.getOpcode()))
            return kestrinIntrinsicBaseName(kestrinGpuIntrinsicNodeID(N.getOpcode())).startswith("llvm.kestrin.private.");
        if (const auto *L = dyn_cast<LoadSDNode>(&N))
            return kestrinp_split_type(L->getValueType(0));
        if (const auto *S = dyn_cast<StoreSDNode>(&N))
            return kestrinp_split_type(S->getValue().getValueType());
        return false;
    });
    if (!Any)
        return false;
    KestrinVec3Lowering Lowering(DAG);
    Lowering.run();
    return Lowering.hasChanged();
}
