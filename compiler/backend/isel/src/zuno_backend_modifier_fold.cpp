/* Negations, absolute values, high-half swizzles and half picks folded
 * into the source modifiers of the selected instructions that read them;
 * clamps and bit-0 splats into the result modifiers of the instructions
 * that make their operand.
 *
 * The lowering leaves a float negation or absolute value as an IN_NEG or
 * IN_ABS node in front of the value, and the high half of a register read
 * as a lone half as IN_SWIZZLE_YY. After matching, an instruction whose
 * source slot has a field for the modifier takes it into that source's
 * list and reads the value under it; what no instruction takes is
 * selected as its own instruction afterwards (a sign-bit mask, a shift). */
#include <llvm/CodeGen/SelectionDAG.h>

#include "compiler/backend/isel/zuno_backend_dag_walk.h"
#include "compiler/backend/isel/zuno_backend_lowering.h"
#include "compiler/backend/isel/zuno_backend_selector.h"
#include "compiler/backend/mc/zuno_backend_modifiers.h"
#include "compiler/backend/target/src/zuno_backend_target_priv.h"
#include "compiler/backend/target/zuno_backend_encoding.h"
#include "compiler/backend/target/zuno_backend_fields.h"

using namespace llvm;

namespace {

/* The float type an instruction reads its sources as, when its sources
 * are float values the modifiers apply to (a negation of a value read as
 * an integer, or as raw bits, would change its meaning: IN_NEG also
 * stands for integer negation). The half-precision instructions work on
 * both lanes, and a lone half is their low lane. */
MVT kestrinp_float_source_type(unsigned Opcode)
{
    switch (Opcode) {
    case Kestrin::FMA_FADD_f32:
    case Kestrin::ADD_FADD_f32:
    case Kestrin::FMA_FMUL_f32:
    case Kestrin::FMA_FMIN_f32:
    case Kestrin::FMA_FMAX_f32:
    case Kestrin::FMA_FMA_f32:
    case Kestrin::FMA_FMA_RSCALE_f32:
    case Kestrin::FMA_FCMP_f32:
    case Kestrin::ADD_FCMP_f32:
        return MVT::f32;
    case Kestrin::FMA_FADD_f64:
    case Kestrin::ADD_FADD_f64:
    case Kestrin::FMA_FMUL_f64:
    case Kestrin::FMA_FMIN_f64:
    case Kestrin::FMA_FMAX_f64:
    case Kestrin::FMA_FMA_f64:
    case Kestrin::FMA_FMA_RSCALE_f64:
        return MVT::f64;
    case Kestrin::FMA_FADD_v2f16:
    case Kestrin::ADD_FADD_v2f16:
    case Kestrin::FMA_FMUL_v2f16:
    case Kestrin::FMA_FMIN_v2f16:
    case Kestrin::ADD_FMIN_v2f16:
    case Kestrin::FMA_FMAX_v2f16:
    case Kestrin::ADD_FMAX_v2f16:
    case Kestrin::FMA_FMA_v2f16:
    case Kestrin::FMA_FCMP_v2f16:
    case Kestrin::ADD_FCMP_v2f16:
        return MVT::v2f16;
    default:
        return MVT::INVALID_SIMPLE_VALUE_TYPE;
    }
}

/* Whether a modifier node of type `T` applies as the instruction reads a
 * source of type `Source`. */
bool kestrinp_reads_as(EVT T, MVT Source)
{
    return T == Source || (Source == MVT::v2f16 && T == MVT::f16);
}

bool kestrinp_is_sign_modifier(SDValue V)
{
    return !V.getNode()->isMachineOpcode() &&
           (V.getOpcode() == KestrinISD::IN_NEG || V.getOpcode() == KestrinISD::IN_ABS);
}

/* The modifier a source of an instruction reading `Type` takes for the
 * node in front of it, or 0: a float negation or absolute value of that
 * type, or for the half instructions the high half of a register as a
 * lone half (its bits moved, whatever they mean), which both lanes read
 * through "h11". */
unsigned kestrinp_source_modifier(SDValue V, MVT Type)
{
    if (kestrinp_is_sign_modifier(V))
        return kestrinp_reads_as(V.getValueType(), Type)
                   ? (V.getOpcode() == KestrinISD::IN_NEG ? unsigned(KMOD_neg) : unsigned(KMOD_abs))
                   : 0;
    if (Type != MVT::v2f16 || V.getNode()->isMachineOpcode())
        return 0;
    if (V.getOpcode() == KestrinISD::IN_SWIZZLE_YY && (V.getValueType() == MVT::f16 || V.getValueType() == MVT::i16))
        return KMOD_h11;
    /* The low half in both lanes, and the halves swapped, of a register
     * read as a pair of halves. */
    const bool Pair = V.getValueType() == MVT::v2f16 || V.getValueType() == MVT::v2i16;
    const EVT From = V.getNumOperands() ? V.getOperand(0).getValueType() : EVT(MVT::Other);
    const bool Word = From == MVT::v2f16 || From == MVT::v2i16 || From == MVT::i32;
    if (Pair && V.getOpcode() == KestrinISD::IN_SWIZZLE_XX && (Word || From == MVT::f16 || From == MVT::i16))
        return kestrinFindModifier("h00");
    if (Pair && V.getOpcode() == KestrinISD::IN_SWIZZLE_YX && Word)
        return kestrinFindModifier("h10");
    return 0;
}

/* Whether an instruction reads one 16-bit half of its source register,
 * the one its source list picks ("h0", "h1"): the conversions of a half
 * or an unsigned 16-bit value and the half reciprocal root. */
bool kestrinp_picks_source_half(unsigned Opcode)
{
    switch (Opcode) {
    case Kestrin::FMA_U16_TO_F32:
    case Kestrin::ADD_U16_TO_F32:
    case Kestrin::FMA_F16_TO_F32:
    case Kestrin::ADD_F16_TO_F32:
    case Kestrin::ADD_FRSQ_f16:
        return true;
    default:
        return false;
    }
}

/* The high half of a 32-bit register read as a lone 16-bit value, as the
 * half pick "h1" of such an instruction. */
unsigned kestrinp_half_pick(SDValue V)
{
    if (V.getNode()->isMachineOpcode() || V.getOpcode() != KestrinISD::IN_SWIZZLE_YY ||
        (V.getValueType() != MVT::f16 && V.getValueType() != MVT::i16) ||
        V.getOperand(0).getValueSizeInBits() != 32)
        return 0;
    return KMOD_h1;
}

} // namespace

bool llvm::kestrinFoldSourceModifiers(SelectionDAG &DAG, SDNode *N)
{
    if (!N->isMachineOpcode() || N->getNumOperands() == 0)
        return false;
    const unsigned Opc = N->getMachineOpcode();
    const MVT Type = kestrinp_float_source_type(Opc);
    const bool PicksHalf = kestrinp_picks_source_half(Opc);
    const MCInstrDesc *Desc = kestrinGetInstrDesc(Opc);
    if ((Type == MVT::INVALID_SIMPLE_VALUE_TYPE && !PicksHalf) || !Desc)
        return false;
    /* The modifier the source takes for the node in front of it. */
    auto ModifierOf = [&](SDValue V) -> unsigned {
        return PicksHalf ? kestrinp_half_pick(V) : kestrinp_source_modifier(V, Type);
    };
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
        if (!ModifierOf(Source) || !ListNode || ListNode->getOpcode() != ISD::TargetConstant)
            continue;
        KestrinOpcodeFieldCursor Cursor;
        kestrinOpcodeFieldsInit(Cursor, Opc, K + 6);
        const uint64_t Before = ListNode->getZExtValue();
        uint64_t List = Before;
        SDValue V = Source;
        /* Outermost first. */
        while (const unsigned Id = ModifierOf(V)) {
            /* The source reads |v| once "abs" is in the list, and
             * |-v| = ||v|| = |v|: sign modifiers under it go without a
             * trace. */
            if ((Id == KMOD_neg || Id == KMOD_abs) && kestrinModifierListHas(List, KMOD_abs)) {
                V = V.getOperand(0);
                continue;
            }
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

/* The result-list code of an output-modifier node, or 0. */
static unsigned kestrinp_output_modifier_code(unsigned Opcode)
{
    switch (Opcode) {
    case KestrinISD::OUT_CLAMP_0_1:
        return kestrinFindModifier("clamp_0_1");
    case KestrinISD::OUT_CLAMP_0_INF:
        return kestrinFindModifier("clamp_0_inf");
    case KestrinISD::OUT_CLAMP_M1_1:
        return kestrinFindModifier("clamp_m1_1");
    case KestrinISD::OUT_SPLAT_BIT0:
        return kestrinFindModifier("m1");
    default:
        return 0;
    }
}

bool llvm::kestrinFoldOutputModifier(SelectionDAG &DAG, SDNode *M)
{
    if (M->isMachineOpcode())
        return false;
    const unsigned Code = kestrinp_output_modifier_code(M->getOpcode());
    SDValue P = M->getOperand(0);
    SDNode *Producer = P.getNode();
    if (!Code || !Producer->isMachineOpcode() || !P.hasOneUse() || P.getResNo() != 0 ||
        P.getValueType() != M->getValueType(0))
        return false;
    const unsigned Opc = Producer->getMachineOpcode();
    const MCInstrDesc *Desc = kestrinGetInstrDesc(Opc);
    if (!Desc)
        return false;
    const unsigned Defs = Desc->getNumDefs(), ListAt = kestrinFindOperandSlotIndex(*Desc, 15);
    if (ListAt == ~0u || ListAt < Defs || ListAt - Defs >= Producer->getNumOperands())
        return false;
    auto *ListNode = dyn_cast<ConstantSDNode>(Producer->getOperand(ListAt - Defs));
    if (!ListNode || ListNode->getOpcode() != ISD::TargetConstant)
        return false;
    KestrinOpcodeFieldCursor Cursor;
    kestrinOpcodeFieldsInit(Cursor, Opc, 15);
    const uint32_t Field = kestrinOpcodeFieldFind(Cursor, uint16_t(Code));
    const uint64_t List = ListNode->getZExtValue();
    /* A modifier the list already gives its field is never overwritten. */
    if (Field == kestrinFieldDescNone() || kestrinFieldModifierOf(List, Field))
        return false;
    const KestrinFieldDesc *FieldDesc = kestrinFieldDescAt(Field);
    if (!FieldDesc)
        return false;
    if (kestrinOpcodeFieldLookup(*FieldDesc).Modifier != Code) {
        Optional<uint64_t> Next = kestrinAppendModifier(List, Code);
        if (!Next)
            return false;
        KestrinModifierSet Set;
        Set.initFromNode(*Producer);
        Set.Slot[15 - 9] = *Next;
        if (Set.encode() == 2)
            return false;
        SmallVector<SDValue, 12> Ops(Producer->op_begin(), Producer->op_end());
        Ops[ListAt - Defs] = DAG.getTargetConstant(*Next, SDLoc(Producer), MVT::i64);
        SDNode *Updated = DAG.UpdateNodeOperands(Producer, Ops);
        if (Updated != Producer) {
            DAG.ReplaceAllUsesWith(Producer, Updated);
            P = SDValue(Updated, 0);
        }
    }
    /* The field's default already says it: the node only goes. */
    DAG.ReplaceAllUsesOfValueWith(SDValue(M, 0), P);
    return true;
}

/* ---- The four walks ----------------------------------------------------- */

namespace {

bool kestrinp_is_output_modifier(const SDNode *N)
{
    return kestrinIsModifierNode(N) && N->getOpcode() >= KestrinISD::OUT_CLAMP_0_INF;
}

bool kestrinp_is_input_modifier(const SDNode *N)
{
    return kestrinIsModifierNode(N) && N->getOpcode() < KestrinISD::OUT_CLAMP_0_INF;
}

/* Clamps and splats into the result list of their single-use producer. */
class KestrinFoldOutputModifiers final : public KestrinDAGTransform {
public:
    explicit KestrinFoldOutputModifiers(SelectionDAG &DAG) : KestrinDAGTransform(&DAG, false) {}

private:
    bool visitNode(SDNode *M) override
    {
        if (!kestrinp_is_output_modifier(M) || !kestrinFoldOutputModifier(*DAG, M))
            return false;
        changed = true;
        return true;
    }
};

/* The clamps and splats left: folded where a fold became possible, else
 * their own instructions. */
class KestrinSelectOutputModifiers final : public KestrinDAGTransform {
public:
    KestrinSelectOutputModifiers(SelectionDAG &DAG, function_ref<void(SDNode *)> Select)
        : KestrinDAGTransform(&DAG, false), Select(Select)
    {
    }

private:
    bool visitNode(SDNode *M) override
    {
        if (!kestrinp_is_output_modifier(M) || M->use_empty())
            return false;
        if (!kestrinFoldOutputModifier(*DAG, M))
            Select(M);
        changed = true;
        return true;
    }
    function_ref<void(SDNode *)> Select;
};

/* Negations, absolute values and high halves into the sources of the
 * selected instructions that read them. */
class KestrinFoldInputModifiers final : public KestrinDAGTransform {
public:
    explicit KestrinFoldInputModifiers(SelectionDAG &DAG) : KestrinDAGTransform(&DAG, true) {}

private:
    bool visitNode(SDNode *N) override
    {
        if (!kestrinFoldSourceModifiers(*DAG, N))
            return false;
        changed = true;
        return true;
    }
};

/* The in: nodes no source took, each its own instruction; the modifiers
 * in front of that instruction's own source fold into it where they can.
 * The node is held while the matcher works on it: when the matcher
 * replaces it, the walk goes on from the replacement. */
class KestrinSelectInputModifiers final : public KestrinDAGTransform {
public:
    KestrinSelectInputModifiers(SelectionDAG &DAG, function_ref<void(SDNode *)> Select)
        : KestrinDAGTransform(&DAG, true), Select(Select)
    {
    }

private:
    bool visitNode(SDNode *M) override
    {
        if (!kestrinp_is_input_modifier(M) || M->use_empty())
            return false;
        SDNode *Now;
        {
            HandleSDNode Held(SDValue(M, 0));
            Select(M);
            Now = Held.getValue().getNode();
        }
        if (Now) {
            kestrinFoldSourceModifiers(*DAG, Now);
            if (Now != M)
                enqueue(Now);
        }
        changed = true;
        return true;
    }
    function_ref<void(SDNode *)> Select;
};

} // namespace

void llvm::kestrinRunModifierWalks(SelectionDAG &DAG, function_ref<void(SDNode *)> Select)
{
    /* Most blocks have none: four walks over them would find nothing. */
    if (none_of(DAG.allnodes(), [](const SDNode &N) { return kestrinIsModifierNode(&N); }))
        return;
    KestrinFoldOutputModifiers(DAG).run();
    KestrinSelectOutputModifiers(DAG, Select).run();
    KestrinFoldInputModifiers(DAG).run();
    KestrinSelectInputModifiers(DAG, Select).run();
}
