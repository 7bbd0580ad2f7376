/* Three-element lowering before selection. Earlier stages carry three
 * components (attributes, varyings, converting loads and stores) in
 * four-element types and mark the operations that really take three with
 * their own node kinds (the _V3 and _V3V3 memory nodes) or private
 * intrinsics (names ending in V3). The instructions work on three-element
 * types: each such operation is rebuilt as the plain operation of its
 * family on three elements, its result converted back. */
#include <llvm/CodeGen/SelectionDAG.h>

#include "compiler/backend/isel/zuno_backend_gpu_intrinsic_nodes.h"
#include "compiler/backend/isel/zuno_backend_lowering.h"
#include "compiler/backend/isel/zuno_backend_selector.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"

using namespace llvm;

namespace {

/* What becomes of a value: kept, or converted to (from) three elements. */
enum kestrinp_v3_conv : uint8_t { KEEP, THREE };

struct kestrinp_v3_node {
    unsigned from, to;
    kestrinp_v3_conv result, op1, op2;
};

/* Loads convert their result; stores their operands (chain first). */
const kestrinp_v3_node kestrinp_v3_nodes[] = {
    { KestrinISD::LD_TILE_V3, KestrinISD::LD_TILE, THREE, KEEP, KEEP },
    { KestrinISD::LD_TILE_DEPTH_V3, KestrinISD::LD_TILE_DEPTH, THREE, KEEP, KEEP },
    { KestrinISD::LD_TILE_STENCIL_V3, KestrinISD::LD_TILE_STENCIL, THREE, KEEP, KEEP },
    { KestrinISD::LD_ATTR_V3, KestrinISD::LD_ATTR, THREE, KEEP, KEEP },
    { KestrinISD::LD_UATTR_V3, KestrinISD::LD_UATTR, THREE, KEEP, KEEP },
    { KestrinISD::LD_ATTR_TEX_V3, KestrinISD::LD_ATTR_TEX, THREE, KEEP, KEEP },
    { KestrinISD::LD_UATTR_TEX_V3, KestrinISD::LD_UATTR_TEX, THREE, KEEP, KEEP },
    { KestrinISD::LD_ATTR_TEX_CONV_V3, KestrinISD::LD_ATTR_TEX_CONV, THREE, KEEP, KEEP },
    { KestrinISD::LD_UATTR_TEX_CONV_V3, KestrinISD::LD_UATTR_TEX_CONV, THREE, KEEP, KEEP },
    { KestrinISD::LD_ATTR_AUTO_V3, KestrinISD::LD_ATTR_AUTO, THREE, KEEP, KEEP },
    { KestrinISD::LD_CVT_V3, KestrinISD::LD_CVT, KEEP, THREE, KEEP },
    { KestrinISD::LD_UCVT_V3, KestrinISD::LD_UCVT, KEEP, THREE, KEEP },
    { KestrinISD::LD_CVT_V3V3, KestrinISD::LD_CVT, THREE, THREE, KEEP },
    { KestrinISD::LD_UCVT_V3V3, KestrinISD::LD_UCVT, THREE, THREE, KEEP },
    { KestrinISD::ST_TILE_V3, KestrinISD::ST_TILE, KEEP, THREE, KEEP },
    { KestrinISD::ST_CVT_V3, KestrinISD::ST_CVT, KEEP, KEEP, THREE },
    { KestrinISD::ST_UCVT_V3, KestrinISD::ST_UCVT, KEEP, KEEP, THREE },
    { KestrinISD::ST_CVT_V3V3, KestrinISD::ST_CVT, KEEP, THREE, THREE },
    { KestrinISD::ST_UCVT_V3V3, KestrinISD::ST_UCVT, KEEP, THREE, THREE },
};

bool kestrinp_is_four_words(EVT VT)
{
    return VT.isVector() && VT.getVectorNumElements() == 4 && VT.getScalarSizeInBits() == 32;
}

} // namespace

EVT llvm::kestrinThreeElementVT(LLVMContext &Ctx, EVT VT)
{
    const EVT E = VT.getScalarType();
    const bool Known = E == MVT::i8 || E == MVT::i16 || E == MVT::i32 || E == MVT::i64 || E == MVT::f16 ||
                       E == MVT::f32;
    return EVT::getVectorVT(Ctx, Known ? E : EVT(MVT::f64), 3);
}

SDValue llvm::kestrinToThreeElements(SelectionDAG &DAG, const SDLoc &DL, SDValue V, EVT T)
{
    const EVT VT = V.getValueType();
    if (kestrinp_is_four_words(VT)) {
        SDValue W = DAG.getUNDEF(T);
        for (unsigned I = 0; I < 3; ++I)
            W = setRegisterPart(DAG, DL, W, getRegisterPart(DAG, DL, T.getScalarType(), V, I), I);
        return W;
    }
    if (VT.isVector() && VT.getVectorNumElements() == 4 && VT != T)
        return castToRegisterType(DAG, DL, T, V);
    return V;
}

SDValue llvm::kestrinFromThreeElements(SelectionDAG &DAG, const SDLoc &DL, SDValue W, EVT O)
{
    if (O.isVector() && O.getScalarSizeInBits() == 32) {
        SDValue R = DAG.getUNDEF(O);
        for (unsigned I = 0; I < 3; ++I)
            R = setRegisterPart(DAG, DL, R, getRegisterPart(DAG, DL, O.getScalarType(), W, I), I);
        return R;
    }
    return W.getValueType() == O ? W : castToRegisterType(DAG, DL, O, W);
}

namespace {

/* A memory node of the table rebuilt as its base node. */
bool kestrinp_lower_v3_memory(SelectionDAG &DAG, SDNode *N)
{
    const kestrinp_v3_node *Row = nullptr;
    for (const kestrinp_v3_node &R : kestrinp_v3_nodes)
        if (R.from == N->getOpcode())
            Row = &R;
    auto *Mem = dyn_cast<MemSDNode>(N);
    if (!Row || !Mem)
        return false;
    SDLoc DL(N);
    SmallVector<SDValue, 6> Ops(N->op_begin(), N->op_end());
    const kestrinp_v3_conv Conv[] = { KEEP, Row->op1, Row->op2 };
    LLVMContext &Ctx = *DAG.getContext();
    for (unsigned I = 1; I < Ops.size() && I < 3; ++I)
        if (Conv[I] == THREE && Ops[I].getValueType().isVector())
            Ops[I] = kestrinToThreeElements(DAG, DL, Ops[I], kestrinThreeElementVT(Ctx, Ops[I].getValueType()));
    const bool Load = N->getNumValues() == 2;
    EVT ResultVT = Load ? N->getValueType(0) : EVT();
    const bool ConvertResult = Load && Row->result == THREE && ResultVT.isVector();
    SmallVector<EVT, 2> VTs;
    if (Load)
        VTs.push_back(ConvertResult ? kestrinThreeElementVT(Ctx, ResultVT) : ResultVT);
    VTs.push_back(MVT::Other);
    SDValue New = DAG.getMemIntrinsicNode(Row->to, DL, DAG.getVTList(VTs), Ops, Mem->getMemoryVT(),
                                          Mem->getMemOperand());
    if (Load) {
        SDValue Value = ConvertResult ? kestrinFromThreeElements(DAG, DL, New, ResultVT) : New;
        DAG.ReplaceAllUsesOfValueWith(SDValue(N, 0), Value);
        DAG.ReplaceAllUsesOfValueWith(SDValue(N, 1), New.getValue(1));
    } else {
        DAG.ReplaceAllUsesOfValueWith(SDValue(N, 0), New);
    }
    return true;
}

/* The public intrinsic of a private three-element one, or 0. */
unsigned kestrinp_public_intrinsic(unsigned ID)
{
    StringRef Name = kestrinIntrinsicBaseName(ID);
    if (!Name.consume_front("llvm.kestrin.private.") || !Name.endswith("V3"))
        return 0;
    static const char *const Families[] = { "ld.var.",       "lea.",           "cubemapV3", "fast.lengthV3",
                                            "fast.normalizeV3", "lengthV3", "normalizeV3", "ld.uniform" };
    bool Known = false;
    for (const char *F : Families)
        Known |= Name.startswith(F);
    if (!Known)
        return 0;
    const std::string Public = ("llvm.kestrin." + Name.drop_back(2)).str();
    const unsigned Found = kestrinLookupIntrinsic(Public);
    return Found && kestrinIntrinsicBaseName(Found) == Public ? Found : 0;
}

/* A private three-element intrinsic's node rebuilt as its public one's. */
bool kestrinp_lower_v3_intrinsic(SelectionDAG &DAG, SDNode *N)
{
    if (!kestrinIsGpuIntrinsicNode(N->getOpcode()) || N->getNumValues() != 1)
        return false;
    const unsigned Public = kestrinp_public_intrinsic(kestrinGpuIntrinsicNodeID(N->getOpcode()));
    if (!Public)
        return false;
    SDLoc DL(N);
    LLVMContext &Ctx = *DAG.getContext();
    SmallVector<SDValue, 6> Ops;
    for (const SDValue &Op : N->op_values())
        Ops.push_back(Op.getValueType().isVector()
                          ? kestrinToThreeElements(DAG, DL, Op, kestrinThreeElementVT(Ctx, Op.getValueType()))
                          : Op);
    const EVT VT = N->getValueType(0);
    const EVT NewVT = VT.isVector() ? kestrinThreeElementVT(Ctx, VT) : VT;
    SDValue New = DAG.getNode(kestrinGpuIntrinsicNodeOf(Public), DL, NewVT, Ops);
    DAG.ReplaceAllUsesOfValueWith(SDValue(N, 0), VT.isVector() ? kestrinFromThreeElements(DAG, DL, New, VT) : New);
    return true;
}

} // namespace

namespace {

/* Replacing a node's uses may merge its users into existing nodes: those
 * leave the DAG and must not be visited. */
struct kestrinp_deleted_nodes final : SelectionDAG::DAGUpdateListener {
    SmallPtrSet<SDNode *, 16> Deleted;
    explicit kestrinp_deleted_nodes(SelectionDAG &DAG) : DAGUpdateListener(DAG) {}
    void NodeDeleted(SDNode *N, SDNode *) override { Deleted.insert(N); }
};

} // namespace

bool llvm::kestrinLowerThreeElementNodes(SelectionDAG &DAG)
{
    SmallVector<SDNode *, 32> Work;
    for (SDNode &N : DAG.allnodes())
        Work.push_back(&N);
    kestrinp_deleted_nodes Listener(DAG);
    bool Changed = false;
    for (SDNode *N : Work) {
        if (Listener.Deleted.count(N))
            continue;
        if (kestrinp_lower_v3_memory(DAG, N) || kestrinp_lower_v3_intrinsic(DAG, N))
            Changed = true;
    }
    if (Changed)
        DAG.RemoveDeadNodes();
    return Changed;
}
