/* Register-source forwarding before selection: users of a value that
 * only re-packages registers of another value read that value itself.
 *
 * Lowering leaves retypes (PROPAGATE_REGISTER), byte selects (in:LANE1 to
 * in:LANE3), register tuples built and taken apart (INSERT_REGISTER,
 * EXTRACT_REGISTER) and vectors of lanes of one register (BUILD_VECTOR).
 * Selected as they stand they become register moves. Walking operands
 * before users, every such value is described by a register view: for
 * each of its 32-bit registers, the value that really holds it, which
 * word of that value it is, and which byte of that word each of its bytes
 * holds. A user whose operand's view is an exact copy of registers of
 * another value reads that value instead. */
#include <llvm/ADT/DenseMap.h>
#include <llvm/ADT/SmallVector.h>
#include <llvm/CodeGen/SelectionDAG.h>
#include <llvm/CodeGen/TargetRegisterInfo.h>

#include "compiler/backend/isel/src/zuno_backend_lowering_priv.h"
#include "compiler/backend/isel/zuno_backend_dag_walk.h"
#include "compiler/backend/isel/zuno_backend_selector.h"

using namespace llvm;

namespace {

/* Registers a view can name by their word index: the first four. */
constexpr unsigned KestrinViewPositions = 4;

/* One 32-bit register of a value. */
struct KestrinRegisterPiece {
    /* The word of `source` holding it (its sub-register index), -1 when
     * not known. */
    int32_t subRegIndex = -1;
    SDValue source;
    /* For each byte of the register, the byte of the source word it
     * holds; -1: undefined. */
    SmallVector<int8_t, 8> byteMap;

    bool operator==(const KestrinRegisterPiece &O) const
    {
        return subRegIndex == O.subRegIndex && source == O.source && byteMap == O.byteMap;
    }
    bool operator!=(const KestrinRegisterPiece &O) const { return !(*this == O); }
};

/* One piece per register of a value, in register order. */
using KestrinRegisterView = SmallVector<KestrinRegisterPiece, 4>;

/* Whether a byte map copies its bytes in place (trailing undefined bytes
 * aside; an undefined map is an identity too). */
bool kestrinp_identity(ArrayRef<int8_t> Map)
{
    size_t End = Map.size();
    while (End && Map[End - 1] == -1)
        --End;
    for (size_t i = 0; i < End; ++i)
        if (Map[i] != int8_t(i))
            return false;
    return true;
}

/* Entry j of the result is m[t[j]] (-1 where t[j] is -1). */
SmallVector<int8_t, 8> kestrinp_compose(ArrayRef<int8_t> M, ArrayRef<int8_t> T)
{
    SmallVector<int8_t, 8> R;
    for (int8_t j : T)
        R.push_back(j < 0 || size_t(j) >= M.size() ? int8_t(-1) : M[size_t(j)]);
    return R;
}

/* Writes a's defined bytes over b. */
void kestrinp_overlay(ArrayRef<int8_t> A, SmallVectorImpl<int8_t> &B)
{
    if (B.size() < A.size())
        B.resize(A.size(), -1);
    for (size_t i = 0; i < A.size(); ++i)
        if (A[i] != -1)
            B[i] = A[i];
}

/* The word index of register position p, and back (-1: not a word of the
 * first four). */
unsigned kestrinp_word_index(unsigned Position)
{
    return kestrinPartSubRegIndex(32, Position);
}

int kestrinp_position_of(uint64_t Index)
{
    for (unsigned p = 0; p < KestrinViewPositions; ++p)
        if (Index == kestrinp_word_index(p))
            return int(p);
    return -1;
}

class KestrinRegisterForwarding final : public KestrinDAGTransform {
public:
    explicit KestrinRegisterForwarding(SelectionDAG &DAG)
        : KestrinDAGTransform(&DAG, false), lowering(DAG.getTargetLoweringInfo()),
          ST(static_cast<const KestrinSubtarget &>(DAG.getSubtarget())), views(128), listener(*this)
    {
    }

private:
    /* Registered on the DAG for the transform's lifetime: forgets the
     * cached word-index constants, and the views that name a node, when
     * the DAG deletes it. */
    struct IndexConstants final : SelectionDAG::DAGUpdateListener {
        KestrinRegisterForwarding &Owner;
        SDNode *Cached[KestrinViewPositions] = {};
        explicit IndexConstants(KestrinRegisterForwarding &Owner)
            : SelectionDAG::DAGUpdateListener(*Owner.DAG), Owner(Owner)
        {
        }
        void NodeDeleted(SDNode *N, SDNode *) override
        {
            for (SDNode *&C : Cached)
                if (C == N)
                    C = nullptr;
            Owner.forget(N);
        }
    };

    bool visitNode(SDNode *N) override;
    void finish() override { views.clear(); }

    /* A node LLVM deletes during the walk (one merged into another) may
     * come back at the same address as another node: no view may name
     * it afterwards. */
    void forget(SDNode *N)
    {
        if (views.empty())
            return;
        SmallVector<SDValue, 8> Stale;
        for (const auto &E : views)
            if (E.first.getNode() == N ||
                any_of(E.second, [N](const KestrinRegisterPiece &P) { return P.source.getNode() == N; }))
                Stale.push_back(E.first);
        for (SDValue V : Stale)
            views.erase(V);
    }

    /* Registers of a value's type: 0 for a type without a register class
     * (untyped tuples, chains, glue). */
    unsigned registersOf(EVT VT) const
    {
        if (!VT.isSimple() || VT == MVT::Untyped || !lowering.isTypeLegal(VT))
            return 0;
        const TargetRegisterClass *RC = lowering.getRegClassFor(VT.getSimpleVT());
        return RC ? ST.getRegisterInfo()->getRegSizeInBits(*RC) / 32 : 0;
    }
    const TargetRegisterClass *classOf(EVT VT) const
    {
        return registersOf(VT) ? lowering.getRegClassFor(VT.getSimpleVT()) : nullptr;
    }

    /* V's recorded view, else its default one (recorded from then on);
     * null when V has neither. */
    const KestrinRegisterView *viewOf(SDValue V)
    {
        auto It = views.find(V);
        if (It != views.end())
            return &It->second;
        const unsigned n = registersOf(V.getValueType());
        if (!n)
            return nullptr;
        KestrinRegisterView View;
        for (unsigned p = 0; p < n; ++p) {
            KestrinRegisterPiece Piece;
            Piece.subRegIndex = int32_t(kestrinp_word_index(p));
            Piece.source = V;
            Piece.byteMap = { 0, 1, 2, 3 };
            View.push_back(std::move(Piece));
        }
        return &(views[V] = std::move(View));
    }
    const KestrinRegisterView *recordedView(SDValue V) const
    {
        auto It = views.find(V);
        return It == views.end() ? nullptr : &It->second;
    }

    bool describePropagate(SDNode *N);
    bool describeLane(SDNode *N, unsigned Lane);
    bool describeInsert(SDNode *N);
    bool describeExtract(SDNode *N);
    bool describeBuildVector(SDNode *N);
    void rewriteExtract(SDNode *N);
    void rewriteOperands(SDNode *N);
    SDValue forwardedOperand(SDValue V);
    SDValue indexConstant(unsigned Position);
    void updateOperands(SDNode *N, ArrayRef<SDValue> Ops);

    const TargetLowering &lowering;
    const KestrinSubtarget &ST;
    /* On the heap: 128 views held inline would put some 28 KB on the
     * stack of an application's compile thread. */
    DenseMap<SDValue, KestrinRegisterView> views;
    IndexConstants listener;
};

bool KestrinRegisterForwarding::visitNode(SDNode *N)
{
    switch (N->getOpcode()) {
    case KestrinISD::PROPAGATE_REGISTER:
        return describePropagate(N);
    case KestrinISD::IN_LANE1:
    case KestrinISD::IN_LANE2:
    case KestrinISD::IN_LANE3:
        return describeLane(N, N->getOpcode() - KestrinISD::IN_LANE1 + 1);
    case KestrinISD::INSERT_REGISTER:
        if (describeInsert(N))
            rewriteOperands(N);
        return true;
    case KestrinISD::EXTRACT_REGISTER:
        if (describeExtract(N))
            rewriteExtract(N);
        return true;
    case ISD::BUILD_VECTOR:
        if (N->getOperand(0).isUndef())
            rewriteOperands(N);
        else
            describeBuildVector(N);
        return true;
    default:
        rewriteOperands(N);
        return true;
    }
}

/* A retype within one register class: the operand's registers, the last
 * one cut to the bytes the new type keeps. Across classes (a narrower part
 * of a tuple) nothing is described, so nothing is forwarded through it. */
bool KestrinRegisterForwarding::describePropagate(SDNode *N)
{
    const SDValue X = N->getOperand(0);
    const EVT T = N->getValueType(0);
    const TargetRegisterClass *RC = classOf(T);
    if (!RC || RC != classOf(X.getValueType()))
        return false;
    const KestrinRegisterView *XV = viewOf(X);
    if (!XV || XV->size() != registersOf(T))
        return false;
    KestrinRegisterView View = *XV;
    const unsigned Bytes = unsigned(T.getStoreSize().getFixedSize()) % 4;
    if (Bytes) {
        SmallVector<int8_t, 4> Keep = { -1, -1, -1, -1 };
        for (unsigned b = 0; b < Bytes; ++b)
            Keep[b] = int8_t(b);
        View.back().byteMap = kestrinp_compose(View.back().byteMap, Keep);
    }
    views[SDValue(N, 0)] = std::move(View);
    return true;
}

/* Byte `Lane` of the operand's first register, in byte 0. */
bool KestrinRegisterForwarding::describeLane(SDNode *N, unsigned Lane)
{
    const KestrinRegisterView *XV = viewOf(N->getOperand(0));
    if (!XV || XV->empty() || registersOf(N->getValueType(0)) != 1)
        return false;
    KestrinRegisterPiece Piece = XV->front();
    Piece.byteMap = kestrinp_compose(Piece.byteMap, { int8_t(Lane), -1, -1, -1 });
    views[SDValue(N, 0)] = KestrinRegisterView{ std::move(Piece) };
    return true;
}

/* The base's registers with the inserted value's first register in its
 * place; registers of a base without a view are not known. */
bool KestrinRegisterForwarding::describeInsert(SDNode *N)
{
    const SDValue Base = N->getOperand(0), Part = N->getOperand(1);
    const auto *Index = dyn_cast<ConstantSDNode>(N->getOperand(2));
    const int p = Index ? kestrinp_position_of(Index->getZExtValue()) : -1;
    const unsigned n = registersOf(N->getValueType(0));
    if (p < 0 || unsigned(p) >= n)
        return false;
    KestrinRegisterView View;
    const KestrinRegisterView *BV = Base.isUndef() ? nullptr : viewOf(Base);
    if (BV && BV->size() == n)
        View = *BV;
    else
        for (unsigned k = 0; k < n; ++k) {
            KestrinRegisterPiece Unknown;
            Unknown.source = Base;
            Unknown.byteMap = { -1, -1, -1, -1 };
            View.push_back(std::move(Unknown));
        }
    const KestrinRegisterView *PV = viewOf(Part);
    if (!PV || PV->empty())
        return false;
    View[unsigned(p)] = PV->front();
    views[SDValue(N, 0)] = std::move(View);
    return true;
}

bool KestrinRegisterForwarding::describeExtract(SDNode *N)
{
    const auto *Index = dyn_cast<ConstantSDNode>(N->getOperand(1));
    const int p = Index ? kestrinp_position_of(Index->getZExtValue()) : -1;
    if (p < 0 || registersOf(N->getValueType(0)) != 1)
        return false;
    const KestrinRegisterView *XV = viewOf(N->getOperand(0));
    if (!XV || unsigned(p) >= XV->size())
        return false;
    views[SDValue(N, 0)] = KestrinRegisterView{ (*XV)[unsigned(p)] };
    return true;
}

/* Lanes of one register: every defined element must come from the same
 * word of the same value as the first; its bytes land at the element's
 * place. Only vectors of one register are described (the byte places
 * name bytes of one word). */
bool KestrinRegisterForwarding::describeBuildVector(SDNode *N)
{
    const EVT VT = N->getValueType(0);
    if (registersOf(VT) != 1 || VT.getSizeInBits() > 32)
        return false;
    const bool Bytes = VT.getScalarSizeInBits() == 8;
    const KestrinRegisterView *First = viewOf(N->getOperand(0));
    if (!First || First->empty())
        return false;
    KestrinRegisterPiece Piece = First->front();
    unsigned Last = N->getNumOperands();
    while (Last > 1 && N->getOperand(Last - 1).isUndef())
        --Last;
    for (unsigned i = 1; i < Last; ++i) {
        const SDValue E = N->getOperand(i);
        if (E.isUndef())
            continue;
        const KestrinRegisterView *EV = viewOf(E);
        if (!EV || EV->empty() || EV->front().source != Piece.source ||
            EV->front().subRegIndex != Piece.subRegIndex)
            return false;
        SmallVector<int8_t, 4> Place = { -1, -1, -1, -1 };
        if (Bytes)
            Place[i] = 0;
        else
            Place[2] = 0, Place[3] = 1;
        kestrinp_overlay(kestrinp_compose(EV->front().byteMap, Place), Piece.byteMap);
    }
    views[SDValue(N, 0)] = KestrinRegisterView{ std::move(Piece) };
    return true;
}

SDValue KestrinRegisterForwarding::indexConstant(unsigned Position)
{
    SDNode *&C = listener.Cached[Position];
    if (!C)
        C = DAG->getTargetConstant(kestrinp_word_index(Position), SDLoc(), MVT::i32).getNode();
    return SDValue(C, 0);
}

void KestrinRegisterForwarding::updateOperands(SDNode *N, ArrayRef<SDValue> Ops)
{
    SDNode *M = DAG->UpdateNodeOperands(N, Ops);
    changed = true;
    if (M == N)
        return;
    /* N with its new operands exists already: its users read that one. */
    for (unsigned r = 0; r < N->getNumValues(); ++r)
        if (const KestrinRegisterView *V = recordedView(SDValue(N, r)))
            if (!views.count(SDValue(M, r))) {
                KestrinRegisterView Copy = *V;
                views[SDValue(M, r)] = std::move(Copy);
            }
    DAG->ReplaceAllUsesWith(N, M);
}

/* A word of a tuple whose view names a word of a value of another class
 * is read from that value. A word of a single register is that register,
 * which its users read directly instead. */
void KestrinRegisterForwarding::rewriteExtract(SDNode *N)
{
    const KestrinRegisterView *XV = recordedView(N->getOperand(0));
    const int p = kestrinp_position_of(N->getConstantOperandVal(1));
    if (!XV || p < 0 || unsigned(p) >= XV->size())
        return;
    const KestrinRegisterPiece P = (*XV)[unsigned(p)];
    const EVT From = P.source.getValueType();
    if (!kestrinp_identity(P.byteMap) || P.subRegIndex < 1 || registersOf(From) < 2 ||
        classOf(From) == classOf(N->getOperand(0).getValueType()))
        return;
    const SDValue Ops[] = { P.source, DAG->getTargetConstant(unsigned(P.subRegIndex), SDLoc(N), MVT::i32) };
    if (Ops[0] == N->getOperand(0) && Ops[1] == N->getOperand(1))
        return;
    updateOperands(N, Ops);
}

/* The operand to read in place of V: V itself when nothing simpler holds
 * its registers. */
SDValue KestrinRegisterForwarding::forwardedOperand(SDValue V)
{
    const KestrinRegisterView *VV = recordedView(V);
    if (!VV || VV->empty())
        return V;
    const SDValue S = VV->front().source;
    if (!S || S == V || S.isUndef())
        return V;
    /* The view may move when S's default view is recorded. */
    const KestrinRegisterView Mine = *VV;
    const KestrinRegisterView *SV = viewOf(S);
    if (!SV || SV->empty())
        return V;
    const EVT VT = V.getValueType();
    SDLoc DL(V);
    SDValue R;
    if (Mine.size() >= 2 && Mine.size() <= 4 && Mine.size() == SV->size()) {
        for (unsigned k = 0; k < Mine.size(); ++k)
            if (Mine[k] != (*SV)[k])
                return V;
        R = castToRegisterType(*DAG, DL, VT, SV->front().source);
    } else if (Mine.size() == 1 && kestrinp_identity(Mine.front().byteMap) && Mine.front().subRegIndex >= 1) {
        const TargetRegisterClass *SC = classOf(S.getValueType()), *VC = classOf(VT);
        if (!SC || !VC)
            return V;
        if (SC == VC)
            R = castToRegisterType(*DAG, DL, VT, S);
        else {
            const int p = kestrinp_position_of(uint64_t(Mine.front().subRegIndex));
            /* Only a single register is read out of a tuple. */
            if (p < 0 || registersOf(VT) != 1 || registersOf(S.getValueType()) < 2)
                return V;
            R = DAG->getNode(KestrinISD::EXTRACT_REGISTER, DL, VT, S, indexConstant(unsigned(p)));
        }
    } else
        return V;
    if (R == V || !kestrinSelectorCovers(R.getNode(), ST))
        return V;
    return R;
}

void KestrinRegisterForwarding::rewriteOperands(SDNode *N)
{
    SmallVector<SDValue, 8> Ops(N->op_begin(), N->op_end());
    bool Changed = false;
    for (SDValue &Op : Ops) {
        const SDValue R = forwardedOperand(Op);
        if (R != Op) {
            Op = R;
            Changed = true;
        }
    }
    if (Changed)
        updateOperands(N, Ops);
}

} // namespace

bool llvm::kestrinForwardRegisterSources(SelectionDAG &DAG)
{
    /* Without any node that re-packages registers there is nothing to
     * describe. */
    if (none_of(DAG.allnodes(), [](const SDNode &N) {
            switch (N.getOpcode()) {
            case KestrinISD::EXTRACT_REGISTER:
            case KestrinISD::INSERT_REGISTER:
            case KestrinISD::PROPAGATE_REGISTER:
            case KestrinISD::IN_LANE1:
            case KestrinISD::IN_LANE2:
            case KestrinISD::IN_LANE3:
            case ISD::BUILD_VECTOR:
                return true;
            default:
                return false;
            }
        }))
        return false;
    KestrinRegisterForwarding Forwarding(DAG);
    Forwarding.run();
    return Forwarding.hasChanged();
}
