/* KestrinGlobalConstProp: immediates, floating-point immediates, external
 * symbols and global addresses reach machine SSA as moves into virtual
 * registers. This pass records which registers hold which constant
 * (through copies, walking the dominator tree so definitions come first)
 * and rewrites the register sources of FMA- and ADD-unit instructions into
 * the constant itself, as far as each instruction's one constant slot
 * allows. Registers holding symbols compete: a conflict graph joins two
 * such registers (or a symbol and a literal) read by one instruction, and
 * a greedy vertex cover ranks them so the register with most conflicts is
 * folded last. The moves stay for dead-code removal. */
#include <algorithm>

#include <llvm/ADT/DenseMap.h>
#include <llvm/CodeGen/MachineDominators.h>
#include <llvm/CodeGen/MachineFunction.h>
#include <llvm/CodeGen/MachineRegisterInfo.h>
#include <llvm/IR/DiagnosticInfo.h>
#include <llvm/IR/Function.h>

#include "compiler/backend/late/zuno_backend_late.h"
#include "compiler/backend/mc/zuno_backend_constants.h"
#include "compiler/backend/passes/zuno_backend_dep_graph.h"
#include "compiler/backend/target/src/zuno_backend_target_priv.h"
#include "compiler/backend/target/zuno_backend_encoding.h"
#include "compiler/backend/target/zuno_backend_instr_info.h"
#include "compiler/backend/target/zuno_backend_isa.h"

using namespace llvm;

char KestrinGlobalConstProp::ID;

namespace {

/* A conflict-graph node: one register holding a constant. */
class KestrinConstPropNode final : public KestrinDepGraphNodeBase {
public:
    KestrinConstPropNode(KestrinDepGraph &G, unsigned Reg) : KestrinDepGraphNodeBase(G), Reg(Reg) {}
    void print(raw_ostream &OS) const override { OS << 'N' << getIndex(); }
    unsigned Reg;
    unsigned Degree = 0;
};

class KestrinConstPropEdge final : public KestrinDepGraphEdge {
public:
    using KestrinDepGraphEdge::KestrinDepGraphEdge;
};

/* An operand to fold: its position and the constant narrowed to what the
 * operand reads. */
struct kestrinp_candidate {
    unsigned Position;
    MachineOperand Constant;
};

/* Candidates needing a constant slot, gathered by equal value. */
struct kestrinp_group {
    KestrinConstantValue Value;
    SmallVector<unsigned, 4> Positions;
    unsigned Reg;
};

bool kestrinp_is_constant_move(unsigned Opcode)
{
    switch (Opcode) {
    case Kestrin::FMA_MOV_i64:
    case Kestrin::FMA_MOV_i32:
    case Kestrin::ADD_MOV_i32:
    case Kestrin::ADD_MOV_i64:
        return true;
    default:
        return false;
    }
}

/* A tile-buffer store's value is the message's staging data, which the
 * unit reads from registers: a constant there would not reach it. */
bool kestrinp_is_tile_store(unsigned Opcode)
{
    switch (Opcode) {
    case Kestrin::ADD_ST_TILE_CO_i32:
    case Kestrin::ADD_ST_TILE_CO_i64:
    case Kestrin::ADD_ST_TILE_CO_i96:
    case Kestrin::ADD_ST_TILE_CO_i128:
        return true;
    default:
        return false;
    }
}

bool kestrinp_is_symbol(const MachineOperand &MO)
{
    return MO.isSymbol() || MO.isGlobal();
}

/* Two external symbols of the same name are one constant. */
bool kestrinp_same_external(const MachineOperand &A, const MachineOperand &B)
{
    if (!A.isSymbol() || !B.isSymbol())
        return false;
    const StringRef a = A.getSymbolName() ? StringRef(A.getSymbolName()) : StringRef();
    const StringRef b = B.getSymbolName() ? StringRef(B.getSymbolName()) : StringRef();
    return a == b;
}

/* The constant as operand `MO` reads it through its sub-register index. */
MachineOperand kestrinp_narrowed(const MachineOperand &Constant, unsigned SubReg)
{
    MachineOperand out = Constant;
    if (SubReg == 0)
        return out;
    if (kestrinp_is_symbol(Constant)) {
        out.setTargetFlags(SubReg < 2 ? 1 : 2);
    } else if (Constant.isImm()) {
        if (SubReg == Kestrin::subreg_0)
            out.setImm(int64_t(uint64_t(Constant.getImm()) & 0xFFFFFFFFu));
        else if (SubReg == Kestrin::subreg_1)
            out.setImm(Constant.getImm() >> 32);
    }
    return out;
}

/* Whether the list holds two different global addresses. The encoder
 * makes addresses PC-relative; two of them in one 64-bit slot take a form
 * (two independent PC-relative low words) that the simulated GPU does not
 * run, so one instruction reads at most one address: both words of one
 * address still share a slot. */
bool kestrinp_two_addresses(const KestrinConstantSlotList &List)
{
    const MachineOperand *first = nullptr;
    for (const KestrinConstantValue &V : List) {
        const MachineOperand &MO = V.Operand;
        if (V.Kind == KestrinConstantValue::FAURam || !MO.isGlobal())
            continue;
        if (!first)
            first = &MO;
        else if (first->getGlobal() != MO.getGlobal() || first->getOffset() != MO.getOffset())
            return true;
    }
    return false;
}

/* Overwrites `MO` in place with the constant `C`. */
void kestrinp_rewrite(MachineOperand &MO, const MachineOperand &C)
{
    const unsigned half = C.getTargetFlags();
    if (C.isSymbol()) {
        MO.ChangeToES(C.getSymbolName(), half);
    } else if (C.isGlobal()) {
        MO.ChangeToGA(C.getGlobal(), C.getOffset(), half);
    } else if (C.isImm()) {
        MO.ChangeToImmediate(C.getImm());
        MO.setTargetFlags(half);
    } else {
        MO.ChangeToFPImmediate(C.getFPImm());
        MO.setTargetFlags(half);
    }
}

} // namespace

/* The graph: registers with the virtual-register bit, edges undirected. */
class KestrinGlobalConstProp::ConflictGraph final : public KestrinDepGraph {
public:
    DenseMap<unsigned, unsigned> NodeOf;
    DenseMap<unsigned, int32_t> Rank;
    bool Broken = false; /* an edge listed under a node it does not touch */

    void removeEdge(KestrinDepGraphEdge *E) override
    {
        --static_cast<KestrinConstPropNode *>(E->getSource())->Degree;
        --static_cast<KestrinConstPropNode *>(E->getTarget())->Degree;
        KestrinDepGraph::removeEdge(E);
    }

    void addConflict(unsigned A, unsigned B)
    {
        if (A > B)
            std::swap(A, B);
        bool existed = true;
        auto nodeOf = [&](unsigned Reg) {
            auto found = NodeOf.find(Reg);
            if (found != NodeOf.end())
                return static_cast<KestrinConstPropNode *>(getNode(found->second));
            existed = false;
            auto *N = new KestrinConstPropNode(*this, Reg);
            NodeOf[Reg] = N->getIndex();
            return N;
        };
        KestrinConstPropNode *NA = nodeOf(A), *NB = nodeOf(B);
        if (existed)
            for (const KestrinDepGraphIncidence &I : NA->incidences()) {
                const KestrinDepGraphNodeBase *other = I.Edge->getOther(NA);
                if (!other) {
                    Broken = true;
                    return;
                }
                if (other == NB)
                    return;
            }
        ++NA->Degree;
        ++NB->Degree;
        new KestrinConstPropEdge(*this, NA, NB);
    }

    /* Removes the node of largest degree (the later one on ties) until no
     * edge is left, ranking the removed registers -1, -2, ... */
    void cover()
    {
        for (int32_t rank = -1;; --rank) {
            KestrinConstPropNode *best = nullptr;
            for (KestrinDepGraphNodeBase *N : nodes())
                if (N && (!best || static_cast<KestrinConstPropNode *>(N)->Degree >= best->Degree))
                    best = static_cast<KestrinConstPropNode *>(N);
            if (!best || best->Degree == 0)
                return;
            Rank[best->Reg] = rank;
            removeNode(best);
        }
    }

    void reset()
    {
        clear();
        NodeOf.clear();
        Rank.clear();
        Broken = false;
    }
};

KestrinGlobalConstProp::KestrinGlobalConstProp() : MachineFunctionPass(ID), Graph(new ConflictGraph) {}

KestrinGlobalConstProp::~KestrinGlobalConstProp() = default;

MachineFunctionPass *llvm::createKestrinGlobalConstPropPass()
{
    return new KestrinGlobalConstProp();
}

void KestrinGlobalConstProp::getAnalysisUsage(AnalysisUsage &AU) const
{
    AU.addRequired<MachineDominatorTree>();
    AU.addPreserved<MachineDominatorTree>();
    MachineFunctionPass::getAnalysisUsage(AU);
}

void KestrinGlobalConstProp::recordConstants(const MachineInstr &MI)
{
    if (kestrinp_is_constant_move(MI.getOpcode()) && MI.getNumOperands() > 1 && !MI.getOperand(1).isReg()) {
        const MachineOperand &Dst = MI.getOperand(0), &Src = MI.getOperand(1);
        if (Dst.isReg() && Dst.getReg().isVirtual() && (Src.isImm() || Src.isFPImm() || kestrinp_is_symbol(Src)))
            Constants.try_emplace(Dst.getReg().virtRegIndex(), Src);
        return;
    }
    if (MI.isCopy()) {
        const MachineOperand &Dst = MI.getOperand(0), &Src = MI.getOperand(1);
        if (!Src.getReg().isVirtual() || !Dst.getReg().isVirtual())
            return;
        auto found = Constants.find(Src.getReg().virtRegIndex());
        if (found == Constants.end())
            return;
        const TargetRegisterClass *D = RegInfo->getRegClass(Dst.getReg()), *S = RegInfo->getRegClass(Src.getReg());
        MachineOperand C = found->second;
        if (D == &Kestrin::GPRegsRegClass && S == &Kestrin::GP64RegsRegClass && !C.isFPImm())
            C.setTargetFlags(Src.getSubReg() < 2 ? 1 : 2);
        else if (D != S)
            return;
        Constants.try_emplace(Dst.getReg().virtRegIndex(), C);
        return;
    }
    SmallVector<unsigned, 4> Literals;
    SmallVector<std::pair<unsigned, const MachineOperand *>, 4> Symbols;
    for (unsigned i = MI.getDesc().getNumDefs(); i < MI.getNumOperands(); ++i) {
        const MachineOperand &MO = MI.getOperand(i);
        if (!MO.isReg() || !MO.isUse() || !MO.getReg().isVirtual())
            continue;
        auto found = Constants.find(MO.getReg().virtRegIndex());
        if (found == Constants.end())
            continue;
        if (found->second.isImm() || found->second.isFPImm())
            Literals.push_back(MO.getReg());
        else
            Symbols.push_back({ MO.getReg(), &found->second });
    }
    for (const auto &A : Symbols) {
        for (const auto &B : Symbols)
            if (A.first != B.first && !kestrinp_same_external(*A.second, *B.second))
                Graph->addConflict(A.first, B.first);
        for (unsigned L : Literals)
            Graph->addConflict(L, A.first);
    }
}

bool KestrinGlobalConstProp::propagateInBlock(MachineBasicBlock &MBB, bool IsKestrin32)
{
    const KestrinSubtarget &ST = MBB.getParent()->getSubtarget<KestrinSubtarget>();
    KestrinMachineFunctionInfo &FI = kestrinFunctionInfo(*MBB.getParent());
    bool Changed = false;
    for (MachineInstr &MI : MBB) {
        const KestrinInstrExtra *Extra = FI.findInstrExtra(MI);
        if (!Extra || !Extra->UnitClassValid) {
            kestrinSelectAlternateOpcode(MI, ST);
            Extra = FI.findInstrExtra(MI);
        }
        const unsigned UnitClass = Extra ? Extra->UnitClass : 0;
        if (UnitClass == 0)
            continue;
        /* A pair pseudo's message belongs to its ADD part, which the
         * descriptor below does not see: its operands keep their
         * registers when it accesses memory. */
        if (kestrinLoweringKind(MI.getOpcode()) == 1 && (MI.mayLoad() || MI.mayStore()))
            continue;
        const MCInstrDesc &Desc = MI.getDesc();
        const unsigned Defs = Desc.getNumDefs();
        const unsigned End = MI.getNumExplicitOperands() ? MI.getNumExplicitOperands() - 1 : 0;
        const uint16_t Message = kestrinEncodeSimple(MI);
        const bool NamesOperand = (Message & 0x1F) < 16 && (Message & 0x80);

        SmallVector<kestrinp_candidate, 4> Candidates;
        for (unsigned p = Defs; p < End; p += 2) {
            const MachineOperand &MO = MI.getOperand(p);
            if (!MO.isReg() || MO.isDef() || MO.isTied() || !MO.getReg().isVirtual())
                continue;
            auto found = Constants.find(MO.getReg().virtRegIndex());
            if (found == Constants.end())
                continue;
            if (NamesOperand && ((Message >> 8) & 7) == p)
                continue;
            if (p == Defs && kestrinp_is_tile_store(MI.getOpcode()))
                continue;
            Candidates.push_back({ p, kestrinp_narrowed(found->second, MO.getSubReg()) });
        }
        if (Candidates.empty())
            continue;

        /* A zero costs nothing only where the encoder reads it directly:
         * on the FMA unit, in a slot whose constraint allows it, and not
         * in an instruction the scheduler may still move to the ADD unit.
         * Elsewhere it takes the constant slot like any literal. */
        const bool MayMove = Extra->PendingOpcode >= 0;
        auto directZero = [&](unsigned p, const MachineOperand &C) {
            return !MayMove && KestrinInstrConstants::isFreeZero(Desc, p, C, kestrinOperandUnit(Desc, p)) &&
                   kestrinConstraintFlag(Desc, (p - Defs) / 2 + 3);
        };
        KestrinConstantSlotList List;
        const unsigned CollectUnit = MayMove ? unsigned(P_ADD) : UnitClass;
        KestrinInstrConstants::collect(MI, CollectUnit, false, List);
        for (unsigned p = Defs; p < End; p += 2) {
            const MachineOperand &MO = MI.getOperand(p);
            if ((MO.isImm() || MO.isFPImm()) &&
                KestrinInstrConstants::isFreeZero(Desc, p, MO, kestrinOperandUnit(Desc, p)) && !directZero(p, MO)) {
                const KestrinConstantValue Zero = KestrinConstantValue::fromOperand(MO);
                if (std::none_of(List.begin(), List.end(), [&](const KestrinConstantValue &E) {
                        return KestrinConstantValue::equals(E, Zero, true);
                    }))
                    List.push_back(Zero);
            }
        }

        SmallVector<kestrinp_candidate, 4> Accepted;
        SmallVector<kestrinp_group, 4> Groups;
        for (const kestrinp_candidate &C : Candidates) {
            if (directZero(C.Position, C.Constant)) {
                Accepted.push_back(C);
                continue;
            }
            if (const kestrin_isa_constraint *Row =
                    kestrinFindOperandConstraint(MI.getOpcode(), (C.Position - Defs) / 2 + 3)) {
                if (Row->FixedWidth) {
                    Accepted.push_back(C);
                    continue;
                }
                if ((kestrinConstraintFlags(Row) & 0xF8) == 0)
                    continue;
            }
            const KestrinConstantValue V = KestrinConstantValue::fromOperand(C.Constant);
            if (std::any_of(List.begin(), List.end(),
                            [&](const KestrinConstantValue &E) { return KestrinConstantValue::equals(E, V, true); })) {
                Accepted.push_back(C);
                continue;
            }
            auto G = std::find_if(Groups.begin(), Groups.end(), [&](const kestrinp_group &E) {
                return KestrinConstantValue::equals(E.Value, V, true);
            });
            if (G != Groups.end())
                G->Positions.push_back(C.Position);
            else
                Groups.push_back({ V, { C.Position }, MI.getOperand(C.Position).getReg() });
        }

        /* Registers outside the cover first, then the cover in reverse
         * removal order; larger groups first, then the first operand. */
        auto rankOf = [&](unsigned Reg) {
            auto found = Graph->Rank.find(Reg);
            return found == Graph->Rank.end() ? 0u : uint32_t(found->second);
        };
        std::stable_sort(Groups.begin(), Groups.end(), [&](const kestrinp_group &A, const kestrinp_group &B) {
            const uint32_t ra = rankOf(A.Reg), rb = rankOf(B.Reg);
            if (ra != rb)
                return ra < rb;
            return A.Positions.size() > B.Positions.size();
        });

        const unsigned Budget = kestrinReturnOne();
        const bool Is64 = kestrinDescFlagBit0(MI.getOpcode()) != 0;
        const bool Clause64 = (MI.getDesc().TSFlags & KestrinTSF64Bit) != 0;
        for (const kestrinp_group &G : Groups) {
            /* A 64-bit clause reads no single word of a uniform pair: its
             * high word stays in the register it was moved to. */
            if (Clause64 && G.Value.isHighWordOnly())
                continue;
            KestrinConstantSlotList Trial = List;
            auto add = [&](const KestrinConstantValue &V) {
                for (const KestrinConstantValue &E : Trial)
                    if (KestrinConstantValue::equals(E, V, true))
                        return;
                Trial.push_back(V);
            };
            add(G.Value);
            if (G.Value.Kind == KestrinConstantValue::Symbol && G.Value.halfFlags() == 2) {
                KestrinConstantValue Low = G.Value;
                Low.Operand.setTargetFlags(1);
                add(Low);
            }
            SmallVector<uint64_t, 4> FAU;
            unsigned Others = 0;
            for (const KestrinConstantValue &E : Trial) {
                if (E.Kind != KestrinConstantValue::FAURam)
                    ++Others;
                else if (std::find(FAU.begin(), FAU.end(), E.Value) == FAU.end())
                    FAU.push_back(E.Value);
            }
            if (!Is64)
                Others = (Others + 1) / 2;
            if (FAU.size() + Others > Budget)
                break;
            if (IsKestrin32 ? kestrinHasTwoExternal(Trial) : kestrinHasTwoExternalLowWord(Trial))
                break;
            if (kestrinp_two_addresses(Trial))
                break;
            List = std::move(Trial);
            for (unsigned p : G.Positions)
                for (const kestrinp_candidate &C : Candidates)
                    if (C.Position == p) {
                        Accepted.push_back(C);
                        break;
                    }
        }

        for (const kestrinp_candidate &C : Accepted) {
            kestrinp_rewrite(MI.getOperand(C.Position), C.Constant);
            Changed = true;
        }
    }
    return Changed;
}

bool KestrinGlobalConstProp::runOnMachineFunction(MachineFunction &MF)
{
    return run(MF, getAnalysis<MachineDominatorTree>());
}

bool KestrinGlobalConstProp::run(MachineFunction &MF, const MachineDominatorTree &DT)
{
    RegInfo = &MF.getRegInfo();
    Constants.clear();
    Graph->reset();

    /* Definitions before the copies and uses they dominate. */
    SmallVector<MachineDomTreeNode *, 16> Stack;
    Stack.push_back(DT.getRootNode());
    while (!Stack.empty()) {
        MachineDomTreeNode *Node = Stack.pop_back_val();
        for (const MachineInstr &MI : *Node->getBlock())
            recordConstants(MI);
        for (auto Child = Node->end(); Child != Node->begin();)
            Stack.push_back(*--Child);
    }
    if (Graph->Broken) {
        const Function &F = MF.getFunction();
        F.getContext().diagnose(DiagnosticInfoUnsupported(
            F, "internal error: the constant conflict graph lists an edge under a node it does not touch"));
        return false;
    }
    Graph->cover();

    const bool IsKestrin32 = MF.getSubtarget<KestrinSubtarget>().getTargetTriple().getArchName() == "kestrin32";
    bool Changed = false;
    for (MachineBasicBlock &MBB : MF)
        Changed |= propagateInBlock(MBB, IsKestrin32);
    return Changed;
}
