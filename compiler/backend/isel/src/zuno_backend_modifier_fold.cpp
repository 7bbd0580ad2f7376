/* Negations and absolute values folded into the source modifiers of the
 * selected instructions that read them.
 *
 * The lowering leaves a float negation or absolute value as an IN_NEG or
 * IN_ABS node in front of the value. After matching, a float instruction
 * whose source slot has a field for "neg" or "abs" takes the modifier into
 * that source's list and reads the value under it; what no instruction
 * takes is selected as its own sign-bit instruction afterwards. */
#include <llvm/CodeGen/SelectionDAG.h>

#include "compiler/backend/isel/zuno_backend_selector.h"
#include "compiler/backend/mc/zuno_backend_modifiers.h"
#include "compiler/backend/target/src/zuno_backend_target_priv.h"
#include "compiler/backend/target/zuno_backend_encoding.h"
#include "compiler/backend/target/zuno_backend_fields.h"

using namespace llvm;

namespace {

/* The float type an instruction reads its sources as, when its sources
 * are float values the modifiers apply to (a negation of a value read as
 * an integer, or as raw bits, would change its meaning). */
MVT kestrinp_float_source_type(unsigned Opcode)
{
    switch (Opcode) {
    case Kestrin::FMA_FADD_f32:
    case Kestrin::FMA_FMUL_f32:
    case Kestrin::FMA_FMIN_f32:
    case Kestrin::FMA_FMAX_f32:
    case Kestrin::FMA_FMA_f32:
    case Kestrin::FMA_FCMP_f32:
        return MVT::f32;
    case Kestrin::FMA_FADD_f64:
    case Kestrin::FMA_FMUL_f64:
    case Kestrin::FMA_FMIN_f64:
    case Kestrin::FMA_FMAX_f64:
    case Kestrin::FMA_FMA_f64:
        return MVT::f64;
    default:
        return MVT::INVALID_SIMPLE_VALUE_TYPE;
    }
}

bool kestrinp_is_sign_modifier(SDValue V)
{
    return !V.getNode()->isMachineOpcode() &&
           (V.getOpcode() == KestrinISD::IN_NEG || V.getOpcode() == KestrinISD::IN_ABS);
}

} // namespace

bool llvm::kestrinFoldSourceModifiers(SelectionDAG &DAG, SDNode *N)
{
    if (!N->isMachineOpcode() || N->getNumOperands() == 0)
        return false;
    const unsigned Opc = N->getMachineOpcode();
    const MVT Type = kestrinp_float_source_type(Opc);
    const MCInstrDesc *Desc = kestrinGetInstrDesc(Opc);
    if (Type == MVT::INVALID_SIMPLE_VALUE_TYPE || !Desc)
        return false;
    const unsigned Defs = Desc->getNumDefs();
    SmallVector<SDValue, 12> Ops(N->op_begin(), N->op_end());
    KestrinModifierSet Set;
    bool SetReady = false, Changed = false;
    for (unsigned K = 3; K <= 8; ++K) {
        const unsigned SourceAt = kestrinFindOperandSlotIndex(*Desc, K);
        const unsigned ListAt = kestrinFindOperandSlotIndex(*Desc, K + 6);
        if (SourceAt == ~0u || ListAt == ~0u || SourceAt < Defs || ListAt < Defs || SourceAt - Defs >= Ops.size() ||
            ListAt - Defs >= Ops.size())
            continue;
        SDValue &Source = Ops[SourceAt - Defs];
        SDValue &ListOp = Ops[ListAt - Defs];
        auto *ListNode = dyn_cast<ConstantSDNode>(ListOp);
        if (!kestrinp_is_sign_modifier(Source) || !ListNode || ListNode->getOpcode() != ISD::TargetConstant)
            continue;
        KestrinOpcodeFieldCursor Cursor;
        kestrinOpcodeFieldsInit(Cursor, Opc, K + 6);
        const uint64_t Before = ListNode->getZExtValue();
        uint64_t List = Before;
        SDValue V = Source;
        /* Outermost first. The source reads |v| once "abs" is in the list,
         * and |-v| = ||v|| = |v|: modifiers under it go without a trace. */
        while (kestrinp_is_sign_modifier(V) && V.getValueType() == Type) {
            if (kestrinModifierListHas(List, KMOD_abs)) {
                V = V.getOperand(0);
                continue;
            }
            const unsigned Id = V.getOpcode() == KestrinISD::IN_NEG ? KMOD_neg : KMOD_abs;
            const uint32_t Field = kestrinOpcodeFieldFind(Cursor, uint16_t(Id));
            if (Field == kestrinFieldDescNone())
                break;
            /* A modifier already given is never overwritten; nor is one the
             * field holds by default (it could not be told apart). */
            const KestrinFieldDesc *FieldDesc = kestrinFieldDescAt(Field);
            if (kestrinFieldModifierOf(List, Field) || !FieldDesc ||
                kestrinOpcodeFieldLookup(*FieldDesc).Modifier == Id)
                break;
            Optional<uint64_t> Next = kestrinAppendModifier(List, Id);
            if (!Next)
                break;
            List = *Next;
            V = V.getOperand(0);
        }
        if (List == Before && V == Source)
            continue;
        /* The instruction's modifier set must still encode. */
        if (!SetReady) {
            Set.initFromNode(*N);
            SetReady = true;
        }
        const uint64_t Saved = Set.Slot[K + 6 - 9];
        Set.Slot[K + 6 - 9] = List;
        if (Set.encode() == 2) {
            Set.Slot[K + 6 - 9] = Saved;
            continue;
        }
        ListOp = DAG.getTargetConstant(List, SDLoc(N), MVT::i64);
        Source = V;
        Changed = true;
    }
    if (!Changed)
        return false;
    SDNode *Updated = DAG.UpdateNodeOperands(N, Ops);
    if (Updated != N)
        DAG.ReplaceAllUsesWith(N, Updated);
    return true;
}
