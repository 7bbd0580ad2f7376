/* Register-source forwarding before selection: users of a value that
 * only re-packages registers of another value read that value itself.
 *
 * The walks before selection (three-element merging, texture packing)
 * build values part by part after LLVM's combiner has run: a word read
 * back from a tuple that was just assembled, or a tuple assembled word by
 * word from the same words of one value. Selected as they stand they
 * become register moves. Operands first, each EXTRACT_REGISTER is read
 * through the inserts and retypes under it (the combiner's own rule), and
 * an INSERT_REGISTER chain that puts back every word of one value in its
 * place becomes that value. */
#include <llvm/CodeGen/SelectionDAG.h>
#include <llvm/CodeGen/TargetRegisterInfo.h>

#include "compiler/backend/isel/src/zuno_backend_lowering_priv.h"
#include "compiler/backend/isel/zuno_backend_dag_walk.h"
#include "compiler/backend/isel/zuno_backend_selector.h"

using namespace llvm;

namespace {

/* An untyped value (a wide texture read's tuple) has no size to ask. */
bool kestrinp_sized(SDValue V)
{
    return V.getValueType() != MVT::Untyped;
}

/* V without its retypes between types of one size. */
SDValue kestrinp_under_retypes(SDValue V)
{
    while (V.getOpcode() == KestrinISD::PROPAGATE_REGISTER && kestrinp_sized(V) && kestrinp_sized(V.getOperand(0)) &&
           V.getOperand(0).getValueSizeInBits() == V.getValueSizeInBits())
        V = V.getOperand(0);
    return V;
}

} // namespace

bool llvm::kestrinCombineRebuiltRegister(SelectionDAG &DAG, SDNode *N, SDValue &Result)
{
    const EVT VT = N->getValueType(0);
    if (VT == MVT::Untyped)
        return false;
    const unsigned Bits = unsigned(VT.getSizeInBits());
    if (N->getOpcode() != KestrinISD::INSERT_REGISTER || Bits <= 32 || Bits % 32 || Bits > 256)
        return false;
    const TargetRegisterInfo *TRI = DAG.getSubtarget().getRegisterInfo();
    SDValue Words[8];
    SDValue V(N, 0);
    while (V.getOpcode() == KestrinISD::INSERT_REGISTER) {
        const unsigned Index = unsigned(V.getConstantOperandVal(2));
        const unsigned First = TRI->getSubRegIdxOffset(Index), Width = TRI->getSubRegIdxSize(Index);
        if (Width != 32 || First % 32 || First >= Bits)
            return false;
        /* The insert nearest the top wins. */
        if (!Words[First / 32])
            Words[First / 32] = V.getOperand(1);
        V = V.getOperand(0);
    }
    SDValue Source;
    for (unsigned k = 0; k < Bits / 32; ++k) {
        if (!Words[k])
            return false;
        const SDValue W = kestrinp_under_retypes(Words[k]);
        if (W.getOpcode() != KestrinISD::EXTRACT_REGISTER)
            return false;
        const unsigned Index = unsigned(W.getConstantOperandVal(1));
        const SDValue S = kestrinp_under_retypes(W.getOperand(0));
        if (TRI->getSubRegIdxSize(Index) != 32 || TRI->getSubRegIdxOffset(Index) != 32 * k || !kestrinp_sized(S) ||
            S.getValueSizeInBits() != Bits || (Source && S != Source))
            return false;
        Source = S;
    }
    Result = castToRegisterType(DAG, SDLoc(N), VT, Source);
    return true;
}

namespace {

/* Post-order from the root: a node is rewritten after its operands, so an
 * extract reads through inserts that were themselves forwarded already,
 * and a node LLVM merges away meanwhile is never visited. */
class KestrinRegisterForwarding final : public KestrinDAGTransform {
public:
    explicit KestrinRegisterForwarding(SelectionDAG &DAG)
        : KestrinDAGTransform(&DAG, false), ST(static_cast<const KestrinSubtarget &>(DAG.getSubtarget()))
    {
    }

private:
    bool visitNode(SDNode *N) override
    {
        if (N->use_empty())
            return false;
        SDValue R;
        const bool Made = N->getOpcode() == KestrinISD::EXTRACT_REGISTER
                              ? kestrinCombineExtractRegister(*DAG, N, R)
                              : N->getOpcode() == KestrinISD::INSERT_REGISTER && kestrinCombineRebuiltRegister(*DAG, N, R);
        if (!Made || R.getNode() == N || !kestrinSelectorCovers(R.getNode(), ST))
            return false;
        DAG->ReplaceAllUsesOfValueWith(SDValue(N, 0), R);
        changed = true;
        return true;
    }
    const KestrinSubtarget &ST;
};

} // namespace

bool llvm::kestrinForwardRegisterSources(SelectionDAG &DAG)
{
    if (none_of(DAG.allnodes(), [](const SDNode &N) {
            return N.getOpcode() == KestrinISD::EXTRACT_REGISTER || N.getOpcode() == KestrinISD::INSERT_REGISTER;
        }))
        return false;
    KestrinRegisterForwarding Forwarding(DAG);
    Forwarding.run();
    return Forwarding.hasChanged();
}
