/* The post-RA scheduler's tuple packer (see zuno_backend_postra.h).
 *
 * Each region of a block is scheduled top-down over its dependency graph,
 * one node at a time. Every ready instruction is weighed for the earliest
 * position (its ordinal) the latencies of its edges and the tuple tests
 * allow from the last placed one on: the ADD position of the tuple being
 * filled, else a later position of its kind in the open clause, NOPs
 * filling what it skips, else the first tuple of a new clause. The best by
 * the order of preferences wins, even when it needs a new clause, which
 * then opens. What may issue where
 * follows the register block of a tuple: a
 * tuple reads the register file while the tuple before it writes its
 * results, so a value is read from the file two tuples after its
 * producer at the earliest; the next tuple takes it through a tuple
 * temporary instead (the producer names T(position mod 4) in its
 * modifier list, so neighbouring tuples never name the same one, and the
 * reader's source becomes that temporary). A message's results cross a
 * clause boundary, and nothing after it in its clause touches what it
 * reads or writes late. Its data register (a store's value), named by
 * the clause header and read when it is sent, may come from any tuple
 * before its own; a memory access, a 32-bit atomic, a sampled read, a
 * varying load and an attribute load or store handle take their other
 * sources as any instruction does, other messages (some read a run of
 * registers from one source) only from the register file. The limits are
 * those the clause encoder checks: three register reads and two writes
 * a tuple, four register-block slots shared with the previous tuple's
 * writes, one message a clause, one clause width, one FAU-RAM entry a tuple (the
 * constants of one instruction, literals of both that one slot holds, or
 * one uniform slot: two 32-bit halves of different slots only where the
 * FAU conflict solver serves both from one slot) and the clause's constant
 * slots by its tuple count, counted as the encoder lays them out (equal
 * constants of different tuples share a slot, 32-bit ones pair into the
 * halves of one). A tuple over its
 * read ports in a 32-bit clause may move reads into free positions of the
 * tuple before it: a copy there puts the register into that position's
 * temporary, which the reader then takes (read-port repair). */
#include <algorithm>

#include <llvm/ADT/DenseMap.h>
#include <llvm/ADT/SmallSet.h>
#include <llvm/CodeGen/MachineFunction.h>
#include <llvm/CodeGen/TargetRegisterInfo.h>

#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/mc/zuno_backend_clause_flags.h"
#include "compiler/backend/mc/zuno_backend_constants.h"
#include "compiler/backend/passes/zuno_backend_fau_layout.h"
#include "compiler/backend/sched/src/zuno_backend_postra_plan.h"
#include "compiler/backend/sched/zuno_backend_clause_helpers.h"
#include "compiler/backend/sched/zuno_backend_postra.h"
#include "compiler/backend/sched/zuno_backend_postra_dag.h"
#include "compiler/backend/target/zuno_backend_encoding.h"
#include "compiler/backend/target/zuno_backend_instr_info.h"
#include "compiler/backend/target/zuno_backend_isa.h"
#include "compiler/backend/target/zuno_backend_target.h"
#include "compiler/backend/zuno_backend.h"

using namespace llvm;

unsigned llvm::kestrinClauseConstantCapacity(unsigned Tuples)
{
    if (Tuples <= 6)
        return Tuples;
    return Tuples == 7 ? 6 : 5;
}

namespace {

constexpr unsigned MaxTuples = 8;

bool isFileRegister(Register Reg)
{
    return Reg && Reg != Kestrin::DN && Reg != Kestrin::RN && Reg != Kestrin::RN1 &&
           !kestrinIsTRegister(Reg.asMCReg());
}

void insertDistinct(SmallVectorImpl<Register> &Set, Register Reg)
{
    if (std::find(Set.begin(), Set.end(), Reg) == Set.end())
        Set.push_back(Reg);
}

/* What placing an instruction asks of its tuple and clause. */
struct InstrFacts {
    SmallVector<Register, 4> Reads;  /* distinct register-file sources */
    /* The data register a message reads when it is sent (a store's value):
     * named by the clause header, not read through the register block. */
    Register Staging;
    int StagingOperand = -1;
    /* Its sources may come through temporaries: any instruction but a
     * message that reads a run of registers from one source (a tile
     * access, a blend's colour, a texel handle): among messages, only
     * memory accesses, 32-bit atomics, and sampled reads, varying loads,
     * attribute loads, store handles, discards, alpha tests and depth and
     * stencil writes of 32-bit sources, whose every address word, value,
     * coordinate, index, condition, alpha or depth is a source of its own
     * (a 64-bit atomic's value is a pair of registers, a compare-exchange's
     * values come with its data register, a sampled read's packed operands
     * are a register tuple). */
    bool ForwardsSources = true;
    SmallVector<Register, 2> Writes; /* distinct register-file destinations */
    bool Message = false;
    bool SendsAtomic = false; /* the ADD part that sends its partner's atomic */
    /* A compare-exchange: its values, a run of registers from its third
     * source, are read when it is sent, so nothing after it in its clause
     * writes a register it names. */
    bool ReadsSourcesLate = false;
    bool Wide = false;
    bool EndsClause = false;
    bool StartsClause = false; /* a memory fence: its clause's first tuple */
    bool CanTakeFMA = false;
    bool CanTakeADD = false;  /* as it is or in its ADD form */
    unsigned Constants[2] = { 0, 0 }; /* in the FMA and the ADD position */
    bool LiteralsOnly[2] = { true, true };
    /* The one FAU-RAM entry every constant of the position reads, or -1. */
    int FAUCode[2] = { -1, -1 };
    /* The position's only constant is a uniform slot by its plain name:
     * the slot and whether its high half is read; -1 otherwise. */
    int Uniform[2] = { -1, -1 };
    bool UniformHigh[2] = { false, false };
    KestrinConstantSlotList List[2];
};

/* The FAU-RAM code of a uniform operand named plainly ("u12", no
 * modifiers), which the packer may point at another slot; -1 otherwise. */
int plainUniformCode(const MachineOperand &MO)
{
    uint32_t code = 0;
    if (!MO.isSymbol() || !MO.getSymbolName() || StringRef(MO.getSymbolName()).contains('.') ||
        !kestrinFAUCode(MO.getSymbolName(), code) || !kestrinFAUCodeIsUniform(code))
        return -1;
    return int(code);
}

/* Every operand of MI that reads the FAU-RAM entry of `C` names it
 * plainly, so that retargetUniform moves them all. */
bool namesUniformPlainly(const MachineInstr &MI, const KestrinConstantValue &C)
{
    for (const MachineOperand &mo : MI.explicit_uses()) {
        if (mo.isReg())
            continue;
        const KestrinConstantValue v = KestrinConstantValue::fromOperand(mo);
        if (v.Kind == KestrinConstantValue::FAURam && uint32_t(v.Value) == uint32_t(C.Value) &&
            plainUniformCode(mo) < 0)
            return false;
    }
    return true;
}

/* What placing an instruction asks that its opcode alone decides, kept
 * for every opcode: factsOf runs for every node of every region. */
struct OpcodeFacts {
    bool MessageEntry = false; /* a message descriptor entry: the descriptor is decoded */
    /* A message's sources through temporaries: never, always, or when
     * every one is a 32-bit register (InstrFacts::ForwardsSources). */
    enum : uint8_t { Never, Always, WordSources } Forwards = Never;
    bool SendsAtomic = false;
    bool ReadsSourcesLate = false;
    bool MustEndClause = false;
};

OpcodeFacts opcodeFactsOf(unsigned Opcode)
{
    OpcodeFacts o;
    o.MessageEntry = kestrinGetMessageDescriptor(Opcode) != nullptr;
    o.MustEndClause = kestrinMustEndClause(Opcode);
    const kestrin_isa_row *row = kestrin_isa_row_of(Opcode);
    if (!row)
        return o;
    /* A sampled read's coordinates, level, sampler and image are
     * sources of their own, as are a varying load's address and sample,
     * an attribute load's or store handle's vertex, instance, attribute
     * and table, a discard's condition, an alpha test's coverage and alpha
     * and a depth and stencil write's depth, stencil and coverage; a
     * sampled read's packed operands (a register tuple the texture unit
     * reads as a run) are not, so a read naming a tuple keeps its sources
     * in registers. */
    const unsigned sem = row->Semantics;
    if (sem == KS_LOAD || sem == KS_STORE || sem == KS_LOAD_BI || sem == KS_STORE_BI || sem == KS_LOAD_UBO ||
        sem == KS_LOAD_SRT || ((sem == KS_ATOM || sem == KS_ATOM_XCHG) && row->Width == 32))
        o.Forwards = OpcodeFacts::Always;
    else if (sem == KS_TEXS || sem == KS_TEXS_LOD || sem == KS_TEXC || sem == KS_LD_VAR || sem == KS_LD_ATTR ||
             sem == KS_LEA_ATTR || sem == KS_DISCARD || sem == KS_ATEST ||
             sem == KS_ZS_EMIT)
        o.Forwards = OpcodeFacts::WordSources;
    o.SendsAtomic = sem == KS_ATOM_SEND || sem == KS_ATOM_SEND_STAGED;
    o.ReadsSourcesLate = sem == KS_ATOM_CMPXCHG;
    return o;
}

const OpcodeFacts &opcodeFacts(unsigned Opcode)
{
    static OpcodeFacts table[Kestrin::INSTRUCTION_LIST_END];
    static const bool built = [] {
        for (unsigned op = 0; op < Kestrin::INSTRUCTION_LIST_END; ++op)
            table[op] = opcodeFactsOf(op);
        return true;
    }();
    (void)built;
    static const OpcodeFacts none;
    return Opcode < Kestrin::INSTRUCTION_LIST_END ? table[Opcode] : none;
}

InstrFacts factsOf(const MachineInstr &MI)
{
    InstrFacts f;
    const OpcodeFacts &op = opcodeFacts(MI.getOpcode());
    const uint16_t descriptor = op.MessageEntry ? kestrinEncodeSimple(MI) : uint16_t(KestrinNoMessage);
    const unsigned message = kestrinMessageKind(descriptor);
    /* Only a data operand that is a use: a definition tied to a use
     * leaves that use an ordinary source of the register block. */
    const unsigned index = kestrinMessageDataOperand(descriptor);
    const MachineOperand *data = message < 16 && kestrinMessageHasDataReg(descriptor) &&
                                         index < MI.getNumOperands() && MI.getOperand(index).isReg() &&
                                         MI.getOperand(index).isUse() && isFileRegister(MI.getOperand(index).getReg())
                                     ? &MI.getOperand(index)
                                     : nullptr;
    if (data) {
        f.Staging = data->getReg();
        f.StagingOperand = int(index);
    }
    for (const MachineOperand &mo : MI.explicit_operands()) {
        if (!mo.isReg() || !isFileRegister(mo.getReg()))
            continue;
        if (mo.isDef())
            insertDistinct(f.Writes, mo.getReg());
        else if (&mo != data)
            insertDistinct(f.Reads, mo.getReg());
    }
    f.Message = message < 16 || MI.mayLoadOrStore() || MI.hasUnmodeledSideEffects();
    if (f.Message) {
        f.ForwardsSources = op.Forwards == OpcodeFacts::Always ||
                            (op.Forwards == OpcodeFacts::WordSources &&
                             std::all_of(f.Reads.begin(), f.Reads.end(),
                                         [](Register r) { return r >= Kestrin::R0 && r <= Kestrin::R63; }));
        f.SendsAtomic = op.SendsAtomic;
        f.ReadsSourcesLate = op.ReadsSourcesLate;
    }
    f.Wide = kestrinSchedIs64Bit(MI);
    f.EndsClause = MI.isTerminator() || MI.isReturn() || op.MustEndClause;
    /* A fence sits in the first tuple of its clause and nothing follows it
     * there. */
    f.StartsClause = MI.getOpcode() == Kestrin::FMA_FENCE;
    f.EndsClause |= f.StartsClause;
    const unsigned slotClass = kestrinInstrSlotClass(MI);
    const int unit = kestrinSchedUnitOfClass(slotClass, MI.getOpcode());
    const KestrinInstrExtra *extra = MI.getMF()->getInfo<KestrinMachineFunctionInfo>()->findInstrExtra(MI);
    f.CanTakeFMA = unit == 0;
    f.CanTakeADD = unit == 1 || (slotClass == P_FMA && extra && extra->PendingOpcode >= 0);
    for (unsigned u = 0; u < 2; ++u) {
        KestrinConstantSlotList list;
        KestrinInstrConstants::collect(MI, u + 1, /*SkipFAURam=*/false, list);
        f.Constants[u] = unsigned(list.size());
        bool oneEntry = !list.empty();
        for (const KestrinConstantValue &c : list) {
            f.LiteralsOnly[u] &= c.Kind == KestrinConstantValue::Literal;
            oneEntry &= c.Kind == KestrinConstantValue::FAURam && uint32_t(c.Value) == uint32_t(list.front().Value);
        }
        if (oneEntry)
            f.FAUCode[u] = int(uint32_t(list.front().Value));
        if (list.size() == 1 && plainUniformCode(list.front().Operand) >= 0 && namesUniformPlainly(MI, list.front())) {
            f.Uniform[u] = int(kestrinFAUUniformIndex(uint32_t(list.front().Value)));
            f.UniformHigh[u] = list.front().halfFlags() == 2;
        }
        f.List[u] = std::move(list);
    }
    /* An ADD form that reads more constants than a tuple holds is not
     * used. */
    if (f.CanTakeADD && unit != 1 && f.Constants[1] > (f.Wide ? 1u : 2u))
        f.CanTakeADD = false;
    return f;
}

/* A clause's constant slots as the encoder lays them out: the encoder's
 * own clause constant state, owned. */
class ClauseSlots {
public:
    ClauseSlots() = default;
    ClauseSlots(const ClauseSlots &) = delete;
    ClauseSlots &operator=(const ClauseSlots &) = delete;
    ClauseSlots(ClauseSlots &&Other) noexcept : Handle(Other.Handle), Refused(Other.Refused)
    {
        Other.Handle = {};
        Other.Refused = false;
    }
    ClauseSlots &operator=(ClauseSlots &&Other) noexcept
    {
        if (this != &Other) {
            KestrinClauseConstantState::destroy(Handle);
            Handle = Other.Handle;
            Refused = Other.Refused;
            Other.Handle = {};
            Other.Refused = false;
        }
        return *this;
    }
    ~ClauseSlots() { KestrinClauseConstantState::destroy(Handle); }

    /* A copy of these slots with one more tuple's constants. */
    ClauseSlots with(const KestrinConstantSlotList &Constants, bool Wide, const KestrinSubtarget &ST) const
    {
        ClauseSlots out;
        if (Handle.State)
            KestrinClauseConstantState::copy(out.Handle, Handle);
        out.Refused = Refused;
        out.add(Constants, Wide, ST);
        return out;
    }
    void add(const KestrinConstantSlotList &Constants, bool Wide, const KestrinSubtarget &ST)
    {
        if (Constants.empty())
            return;
        if (!Handle.State)
            KestrinClauseConstantState::create(Handle, &ST);
        /* No key: each tuple is a group of its own. */
        KestrinClauseConstantState::addGroup(Handle, nullptr, Constants, Wide ? 1 : 0);
        Refused |= !KestrinClauseConstantState::solvePending(Handle);
    }
    /* The slots in use; a refused group takes them all. */
    unsigned count() const
    {
        return Refused ? ~0u : unsigned(uint32_t(KestrinClauseConstantState::countSlots(Handle)));
    }
    /* Every slot holds a pc-relative value. */
    bool allPCRelative() const { return KestrinClauseConstantState::allSymbols(Handle); }

private:
    KestrinClauseConstants Handle;
    bool Refused = false;
};

/* What the tuple tests read of a clause: the clause being filled, or the
 * clause as it would be once the tuple still open and some NOP tuples are
 * added (a node weighed for a later tuple). */
struct ClauseView {
    unsigned Id = 0;
    unsigned Tuples = 0;
    int Wide = -1;
    bool Message = false;
    const ClauseSlots *Slots = nullptr;
    SmallVector<Register, 2> LastWrites; /* of its last tuple */
    SmallVector<Register, 2> EarlierWrites; /* of the tuple before it */
    SmallVector<Register, 4> LastReads;  /* register-file reads of its last tuple */
    MachineInstr *LastUnits[2] = { nullptr, nullptr };
    /* The positions of the last tuple a copy of the read-port repair may
     * take (its NOPs). */
    bool LastFree[2] = { false, false };

    /* The view after one more tuple of NOPs. */
    void addNopTuple()
    {
        ++Tuples;
        EarlierWrites = LastWrites;
        LastWrites.clear();
        LastReads.clear();
        LastUnits[0] = LastUnits[1] = nullptr;
        LastFree[0] = LastFree[1] = true;
    }
};

/* The clause being filled. */
struct OpenClause : ClauseView {
    ClauseSlots OwnSlots;

    void reset(unsigned NewId)
    {
        static_cast<ClauseView &>(*this) = ClauseView();
        OwnSlots = ClauseSlots();
        Id = NewId;
        Slots = &OwnSlots;
    }
};

/* The constants a tuple reads from its clause's slots: those of its FMA
 * position, then the others of its ADD position. A lone zero takes no
 * slot (the encoder reads it from the FAU's zero). */
KestrinConstantSlotList tupleConstants(const InstrFacts *FF, const InstrFacts *FA)
{
    KestrinConstantSlotList out;
    for (const KestrinConstantSlotList *list : { FF ? &FF->List[0] : nullptr, FA ? &FA->List[1] : nullptr })
        if (list)
            for (const KestrinConstantValue &c : *list)
                if (std::none_of(out.begin(), out.end(), [&](const KestrinConstantValue &o) {
                        return KestrinConstantValue::equals(o, c, /*ExactHalf=*/true);
                    }))
                    out.push_back(c);
    if (out.size() == 1 && out[0].Kind == KestrinConstantValue::Literal && out[0].Value == 0)
        out.clear();
    return out;
}

/* Whether a clause of `Tuples` tuples holds these slots: no more than its
 * capacity, and in the two formats that move a pc-relative first constant
 * to the end (5 and 8 tuples) not every slot pc-relative at full capacity,
 * where the moved constant would have no room. */
bool slotsFit(const ClauseSlots &Slots, unsigned Tuples)
{
    const unsigned used = Slots.count(), capacity = kestrinClauseConstantCapacity(Tuples);
    if (used > capacity)
        return false;
    const unsigned format = kestrinTupleCountCode(Tuples);
    return !(used && used == capacity && (format == 6 || format == 11) && Slots.allPCRelative());
}

/* A read the previous tuple's free position `Unit` takes over. */
struct MovedRead {
    Register Reg;
    unsigned Unit;
};

/* A ready node weighed for the next choice: where it would go (its
 * ordinal) and whether the open clause can take it there. Ordinals count
 * positions over the block's planned tuples (2 per tuple, the FMA
 * position even), so the first tuple of a new clause has the ordinal the
 * open clause's next tuple would have; what sets them apart is
 * `NeedsNewClause`. */
struct KestrinTupleCandidate {
    int Node = -1;
    unsigned Ordinal = 0;
    bool NeedsNewClause = false;
    /* The tuple the node would form: its own position and its partner's
     * (with the open tuple's FMA node when it joins that tuple). */
    std::array<int, 2> Units{ { -1, -1 } };
    /* The NOP tuples between the open clause's next tuple and the node's;
     * -1 when it takes the ADD position of the open tuple. */
    int Gap = 0;
    /* Whether the tuple tests have run (`NeedsNewClause` and `Ordinal`
     * are final). They run only once the rules that need no placement
     * have not decided. */
    bool Computed = false;
};

/* The opcode an instruction has once it takes position `Unit`: its ADD
 * form when an FMA instruction takes the ADD position. */
unsigned opcodeAt(const MachineInstr &MI, unsigned Unit)
{
    if (Unit == 1 && kestrinSchedUnitOf(MI) != 1) {
        const KestrinInstrExtra *extra = MI.getMF()->getInfo<KestrinMachineFunctionInfo>()->findInstrExtra(MI);
        if (extra && extra->PendingOpcode >= 0)
            return unsigned(extra->PendingOpcode);
    }
    return MI.getOpcode();
}

/* The result a forwarded read takes: the one register-file destination of
 * a non-message instruction, through its modifier list (slot 15), whose
 * temporary field is still free or holds the temporary the packer gave it
 * (`Own`: one temporary serves both the same and the next tuple); no
 * register otherwise. */
Register forwardableResult(const MachineInstr &MI, const InstrFacts &F, bool Own)
{
    if (F.Message || F.Writes.size() != 1 || MI.getNumExplicitDefs() != 1)
        return Register();
    const MachineOperand *dst = kestrinSlotOperand(MI, 1);
    const MachineOperand *mods = kestrinSlotOperand(MI, 15);
    if (!dst || !dst->isReg() || dst->getReg() != F.Writes[0] || !mods || !mods->isImm() ||
        ((mods->getImm() & 15) && !Own))
        return Register();
    /* A temporary holds a whole register of the clause's width. */
    const Register r = F.Writes[0];
    const bool word = r >= Kestrin::R0 && r <= Kestrin::R63;
    return word == !F.Wide ? r : Register();
}

/* Every read of R by MI (with opcode `Opcode`) is a plain source that may
 * take selector `Sel` (6: the previous tuple's FMA result, 7 its ADD
 * result). */
bool readsThroughTemporary(const MachineInstr &MI, unsigned Opcode, Register R, unsigned Sel,
                           const TargetRegisterInfo &TRI)
{
    const MCInstrDesc &desc = MI.getMF()->getSubtarget().getInstrInfo()->get(Opcode);
    bool any = false;
    for (unsigned i = 0; i < MI.getNumOperands(); ++i) {
        const MachineOperand &mo = MI.getOperand(i);
        if (!mo.isReg() || !mo.getReg() || !mo.isUse() || !TRI.regsOverlap(mo.getReg(), R))
            continue;
        if (mo.getReg() != R || mo.isImplicit() || mo.isTied())
            return false;
        unsigned slot = 3;
        while (slot <= 8 && kestrinFindOperandSlotIndex(desc, slot) != i)
            ++slot;
        if (slot > 8)
            return false;
        const uint32_t flags = kestrinConstraintFlags(kestrinFindOperandConstraint(Opcode, slot));
        if (!((flags >> Sel) & 1) || !(flags >> 31))
            return false;
        any = true;
    }
    return any;
}

/* Points MI's reads of uniform slot `From` (plain names) at the `High`
 * or low half of slot `To`. */
void retargetUniform(MachineInstr &MI, unsigned From, unsigned To, bool High)
{
    for (MachineOperand &mo : MI.explicit_uses())
        if (plainUniformCode(mo) == int(kestrinMakeUniformCode(From)))
            mo.ChangeToES(kestrinFAUUniformName(To), High ? 2 : 1);
}

class RegionPacker {
public:
    RegionPacker(KestrinScheduleDAG &DAG, const TargetRegisterInfo &TRI, const KestrinSubtarget &ST,
                 std::vector<MachineInstr *> &Leading, std::vector<KestrinPlannedTuple> &Tuples, unsigned &ClauseId,
                 unsigned &Added, KestrinFAUConflictSolver *FAU)
        : DAG(DAG), TRI(TRI), ST(ST), Leading(Leading), Tuples(Tuples), ClauseId(ClauseId), Added(Added), FAU(FAU),
          Queue(DAG.queue())
    {
    }

    bool run();

private:
    KestrinScheduleDAG &DAG;
    const TargetRegisterInfo &TRI;
    const KestrinSubtarget &ST;
    std::vector<MachineInstr *> &Leading;
    std::vector<KestrinPlannedTuple> &Tuples;
    unsigned &ClauseId;
    unsigned &Added; /* moves the read-port repair made */
    KestrinFAUConflictSolver *FAU; /* null: no uniform conflict is solved */

    std::vector<InstrFacts> Facts;
    std::vector<bool> Pseudo, Scheduled;
    std::vector<bool> Marked; /* named a temporary in its modifier list */
    std::vector<unsigned> ClauseOf, TupleOf;
    /* The ready list (the DAG's queue) holds the unplaced nodes whose
     * predecessors are all placed (`NumPredsLeft` 0): as the graph ties
     * a pair's second half to its first and gives the first the second's
     * predecessors, a pair is ready through its first half once both
     * halves may issue. Only ready nodes can pass `eligible`, so the
     * searches walk the list instead of every node. */
    KestrinPostRAPriorityQueue &Queue;
    std::vector<bool> Breaks; /* a scheduling boundary for the target */
    OpenClause Clause;
    SmallVector<std::pair<MachineInstr *, unsigned>, 2> ForwardedWriters; /* of the tuple being placed */
    std::vector<SmallVector<unsigned, 2>> ForwardedTo; /* by producer: the nodes reading it forwarded */
    unsigned Remaining = 0;

    int partnerOf(unsigned N) const { return DAG.links(DAG.SUnits[N]).Partner; }
    Register resultOf(unsigned N) const
    {
        return forwardableResult(*DAG.SUnits[N].getInstr(), Facts[N], Marked[N]);
    }
    bool overlaps(ArrayRef<Register> A, ArrayRef<Register> B) const;
    /* Whether N may take the next tuple of the clause the tests view. */
    enum class Reach { Here, Later, NewClause };
    Reach eligible(unsigned N, int Other, bool OtherIsFMA = false) const;
    bool fits(const MachineInstr *F, const InstrFacts *FF, const MachineInstr *A, const InstrFacts *FA,
              SmallVectorImpl<MovedRead> *Moved = nullptr, KestrinFAUCopyRequest *Fau = nullptr) const;
    bool solveUniforms(const InstrFacts &FF, const InstrFacts &FA, KestrinFAUCopyRequest *Out) const;
    bool repairReadPorts(const MachineInstr *const Units[2], ArrayRef<Register> Reads,
                         SmallVectorImpl<MovedRead> &Moved) const;
    void moveReads(ArrayRef<MovedRead> Moved, MachineInstr *const Units[2]);
    int forwardedFrom(const MachineInstr &MI, unsigned Unit, Register R) const;
    Register sameTupleSource(const MachineInstr &Fma, const MachineInstr &Add) const;
    void forwardReads(unsigned Reader, MachineInstr *Fma);
    void dropDeadWrites();
    unsigned forwardedReads(const KestrinTupleCandidate &C) const;
    void unitsOf(unsigned N, std::array<int, 2> &Units) const;
    bool tupleFits(const std::array<int, 2> &Units) const;
    unsigned earliest(unsigned N) const;
    bool movesToNewClause(unsigned N) const;
    /* The tuple being filled: its FMA node, placed, with the ADD position
     * still open (-1: none), and the tuple's ordinal. The next tuple of
     * the open clause is at `NextBase`. */
    int Open = -1;
    unsigned OpenBase = 0;
    unsigned NextBase = 0;
    /* The clause the tuple tests read: the open clause, or one of `Views`:
     * the open clause with the open tuple closed and 0, 1 or 2 NOP tuples
     * more, as it is for a node weighed for a later tuple. */
    mutable const ClauseView *View = nullptr;
    static constexpr unsigned MaxGap = 2;
    std::array<ClauseView, MaxGap + 1> Views;
    ClauseSlots OpenSlots; /* the clause's slots with the open tuple's constants */
    void buildViews();
    const ClauseView *viewFor(const KestrinTupleCandidate &C) const
    {
        return C.Gap < 0 ? static_cast<const ClauseView *>(&Clause) : &Views[unsigned(C.Gap)];
    }
    KestrinTupleCandidate candidateFor(unsigned N) const;
    void kestrinEvaluateCandidate(KestrinTupleCandidate &C) const;
    bool beats(const KestrinTupleCandidate &B, const KestrinTupleCandidate &N) const;
    bool kestrinCompareCandidates(KestrinTupleCandidate &B, KestrinTupleCandidate &N) const;
    bool kestrinPickNext(KestrinTupleCandidate &Best) const;
    /* Whether the packer balances the units' work (and which class has
     * more left), set for each choice. */
    bool Balance = false;
    KestrinSlotClass Wider = P_FMA;
    std::vector<unsigned> OrdinalOf;
    bool initReady();
    bool releaseSucc(const SDep &Edge);
    bool placePseudos();
    bool place(unsigned N, unsigned Ordinal);
    bool scheduleNode(unsigned N, unsigned Ordinal);
    bool commitTuple(std::array<int, 2> Units, bool Forced);
    bool kestrinPadClause(unsigned Ordinal);
    void closeClause();
};

bool RegionPacker::overlaps(ArrayRef<Register> A, ArrayRef<Register> B) const
{
    for (Register a : A)
        for (Register b : B)
            if (TRI.regsOverlap(a, b))
                return true;
    return false;
}

/* The unit of the open clause's last tuple whose result MI, taking
 * position `Unit`, reads as R through a temporary, plus one; 0 when R is
 * no such result or a read of it cannot take the temporary. */
int RegionPacker::forwardedFrom(const MachineInstr &MI, unsigned Unit, Register R) const
{
    for (unsigned w = 0; w < 2; ++w) {
        const MachineInstr *writer = View->LastUnits[w];
        if (!writer)
            continue;
        const SUnit *node = DAG.nodeOf(writer);
        if (!node || resultOf(node->NodeNum) != R)
            continue;
        return readsThroughTemporary(MI, opcodeAt(MI, Unit), R, w == 0 ? 6 : 7, TRI) ? int(w) + 1 : 0;
    }
    return 0;
}

/* The register Add, in the ADD position, reads as the result of Fma, the
 * FMA position of its tuple; no register when it reads none. The read
 * comes through the temporary of Fma's position (selector 3) where the two
 * opcodes allow it, else the tuple is refused. */
Register RegionPacker::sameTupleSource(const MachineInstr &Fma, const MachineInstr &Add) const
{
    const SUnit *fma = DAG.nodeOf(&Fma), *add = DAG.nodeOf(&Add);
    /* The halves of a pair take each other's values as their expansion
     * made them. */
    if (!fma || !add || partnerOf(add->NodeNum) == int(fma->NodeNum))
        return Register();
    for (const SDep &dep : add->Preds)
        if (dep.getSUnit() == fma && dep.getKind() == SDep::Data)
            return Register(dep.getReg());
    return Register();
}

/* MI reads results of its own tuple's FMA position (`Fma`, when MI takes
 * the ADD position) and of the last tuple through their temporaries:
 * T(position mod 4) of the clause, named by the producer's modifier list
 * (one more than the temporary's number). */
void RegionPacker::forwardReads(unsigned Reader, MachineInstr *Fma)
{
    if (!Facts[Reader].ForwardsSources)
        return;
    MachineInstr &MI = *DAG.SUnits[Reader].getInstr();
    /* A message's data register is named by the clause header. */
    const MachineOperand *data =
        Facts[Reader].StagingOperand >= 0 ? &MI.getOperand(unsigned(Facts[Reader].StagingOperand)) : nullptr;
    const Register same = Fma ? sameTupleSource(*Fma, MI) : Register();
    if (same) {
        const unsigned k = (2 * Clause.Tuples) % 4;
        for (MachineOperand &mo : MI.explicit_uses())
            if (mo.isReg() && mo.getReg() == same)
                mo.setReg(Kestrin::T0 + k);
        ForwardedWriters.push_back({ Fma, k });
        ForwardedTo[DAG.nodeOf(Fma)->NodeNum].push_back(Reader);
    }
    for (unsigned w = 0; w < 2 && Clause.Tuples; ++w) {
        MachineInstr *writer = Clause.LastUnits[w];
        if (!writer)
            continue;
        const SUnit *node = DAG.nodeOf(writer);
        const Register r = node ? resultOf(node->NodeNum) : Register();
        if (r && same && TRI.regsOverlap(r, same))
            continue;
        bool reads = false;
        for (MachineOperand &mo : MI.explicit_uses())
            reads |= mo.isReg() && r && mo.getReg() == r && &mo != data;
        if (!reads)
            continue;
        const unsigned k = (2 * (Clause.Tuples - 1) + w) % 4;
        for (MachineOperand &mo : MI.explicit_uses())
            if (mo.isReg() && mo.getReg() == r && &mo != data)
                mo.setReg(Kestrin::T0 + k);
        ForwardedWriters.push_back({ writer, k });
        ForwardedTo[node->NodeNum].push_back(Reader);
    }
}

/* A forwarded result nothing else reads is written to no register: in a
 * 32-bit clause, when every reader of the producer's register takes it
 * through the temporary and a later instruction of the region writes that
 * whole register again (so it is neither read later nor live out). The
 * destination becomes RN and the value lives only in the temporary. */
void RegionPacker::dropDeadWrites()
{
    for (unsigned m = 0; m < unsigned(ForwardedTo.size()); ++m) {
        if (ForwardedTo[m].empty() || Facts[m].Wide)
            continue;
        MachineInstr &mi = *DAG.SUnits[m].getInstr();
        const Register r = Facts[m].Writes.front();
        bool dead = false, read = false;
        for (const SDep &dep : DAG.SUnits[m].Succs) {
            const SUnit *succ = dep.getSUnit();
            if (dep.getKind() == SDep::Data) {
                const auto &to = ForwardedTo[m];
                read |= succ->isBoundaryNode() || std::find(to.begin(), to.end(), succ->NodeNum) == to.end();
            } else if (dep.getKind() == SDep::Output && !succ->isBoundaryNode()) {
                for (const MachineOperand &mo : succ->getInstr()->defs())
                    dead |= mo.isReg() && mo.getReg() == r && !mo.isImplicit();
            }
        }
        MachineOperand *dst = kestrinSlotOperand(mi, 1);
        if (dead && !read && dst && dst->isReg() && dst->getReg() == r)
            dst->setReg(Kestrin::RN);
    }
}

/* Whether every predecessor of N (and of its partner) is placed where N
 * may read or follow it from the next tuple of the clause the tests view
 * (`Later`: not from this tuple, `NewClause`: not in this clause);
 * `Other` is the node already in that tuple, which N may only overwrite a
 * source of or, in the ADD position, read the result of. */
RegionPacker::Reach RegionPacker::eligible(unsigned N, int Other, bool OtherIsFMA) const
{
    const int partner = partnerOf(N);
    Reach reach = Reach::Here;
    for (int n : { int(N), partner }) {
        if (n < 0)
            continue;
        for (const SDep &dep : DAG.SUnits[unsigned(n)].Preds) {
            const SUnit *pred = dep.getSUnit();
            if (pred->isBoundaryNode())
                continue;
            const unsigned q = pred->NodeNum;
            if (int(q) == int(N) || int(q) == partner)
                continue;
            if (int(q) == Other) {
                if (dep.getKind() == SDep::Anti)
                    continue;
                /* The ADD position may read its tuple's FMA result;
                 * `fits` checks the read. */
                if (OtherIsFMA && dep.getKind() == SDep::Data && !Facts[unsigned(n)].Message &&
                    resultOf(q) == Register(dep.getReg()))
                    continue;
                return Reach::Later;
            }
            if (!Scheduled[q])
                return Reach::Later;
            if (Pseudo[q] || ClauseOf[q] != View->Id)
                continue;
            /* Within the open clause. A message's results (a load's or
             * texture's data register, an atomic's old value) come after
             * the clause, and its data register (a store's value) is read
             * when it is sent: whatever follows it there may not read or
             * write what it writes, nor follow it through memory or a
             * register of no file. Its other sources are read in its own
             * tuple, so a later tuple may write them anew. */
            if (Facts[q].Message) {
                const Register r(dep.getReg());
                if (dep.getKind() != SDep::Anti || Facts[q].ReadsSourcesLate || !isFileRegister(r) ||
                    overlaps(r, Facts[q].Writes) ||
                    (Facts[q].Staging && TRI.regsOverlap(r, Facts[q].Staging)))
                    return Reach::NewClause;
                continue;
            }
            if (dep.getKind() != SDep::Data)
                continue;
            const InstrFacts &f = Facts[unsigned(n)];
            if (f.Message) {
                /* A message reads its data register once the tuple before
                 * its own has written it (its own tuple's results come
                 * too late: `Other` above); a register it also reads
                 * otherwise, and the sources of a message that takes no
                 * temporary, from the register file two tuples on. */
                const Register r(dep.getReg());
                const bool data = f.Staging && TRI.regsOverlap(r, f.Staging);
                if (data && !overlaps(r, f.Reads))
                    continue;
                if (data || !f.ForwardsSources) {
                    if (View->Tuples - TupleOf[q] < 2)
                        reach = Reach::Later;
                    continue;
                }
            }
            /* The previous tuple's result comes through a temporary;
             * `fits` checks each read. */
            if (View->Tuples - TupleOf[q] < 2 &&
                (View->Tuples - TupleOf[q] != 1 || resultOf(q) != Register(dep.getReg())))
                reach = Reach::Later;
        }
    }
    return reach;
}

/* Reads of the tuple `Units` (its register-file reads `Reads`) that the
 * open clause's last tuple may take over in its free positions, so that
 * the tuple keeps to three reads and to four register-block slots with the
 * last tuple's writes: in a 32-bit clause, 32-bit registers that tuple
 * neither writes nor sees being written by the tuple before it, every read
 * of which may come through the last tuple's temporary of that position,
 * while that tuple keeps to its own limits. Free positions are taken from
 * the ADD one down. False when the excess cannot be moved. */
bool RegionPacker::repairReadPorts(const MachineInstr *const Units[2], ArrayRef<Register> Reads,
                                   SmallVectorImpl<MovedRead> &Moved) const
{
    Moved.clear();
    if (!View->Tuples || View->Wide != 0)
        return false;
    const size_t over = std::max<size_t>(Reads.size() > 3 ? Reads.size() - 3 : 0,
                                         Reads.size() + View->LastWrites.size() > 4
                                             ? Reads.size() + View->LastWrites.size() - 4
                                             : 0);
    SmallVector<Register, 4> lastReads(View->LastReads.begin(), View->LastReads.end());
    const Register same = Units[0] && Units[1] ? sameTupleSource(*Units[0], *Units[1]) : Register();
    for (unsigned w : { 1u, 0u }) {
        if (Moved.size() == over)
            break;
        if (!View->LastFree[w])
            continue;
        for (Register r : Reads) {
            if (r < Kestrin::R0 || r > Kestrin::R63 || overlaps(r, View->EarlierWrites) ||
                std::any_of(Moved.begin(), Moved.end(), [&](const MovedRead &m) { return m.Reg == r; }))
                continue;
            /* A message reads its operands when it is sent, not through
             * the temporaries; the ADD position's read of its tuple's FMA
             * result (the same register written anew) stays as it is. */
            bool readers = true;
            for (unsigned u = 0; u < 2 && readers; ++u) {
                if (!Units[u] || (u == 1 && same && TRI.regsOverlap(same, r)))
                    continue;
                bool reads = false;
                for (const MachineOperand &mo : Units[u]->uses())
                    reads |= mo.isReg() && mo.getReg() && TRI.regsOverlap(mo.getReg(), r);
                const SUnit *node = DAG.nodeOf(Units[u]);
                readers = !reads || (node && !Facts[node->NodeNum].Message &&
                                     readsThroughTemporary(*Units[u], opcodeAt(*Units[u], u), r, w == 0 ? 6 : 7, TRI));
            }
            if (!readers)
                continue;
            SmallVector<Register, 4> trial(lastReads.begin(), lastReads.end());
            insertDistinct(trial, r);
            if (trial.size() > 3 || trial.size() + View->EarlierWrites.size() > 4)
                continue;
            lastReads = trial;
            Moved.push_back({ r, w });
            break;
        }
    }
    if (Moved.size() == over && over > 0)
        return true;
    Moved.clear();
    return false;
}

/* The repair's moves: each a copy of its register into the temporary of
 * the last tuple's free position (named in the copy's own list), which the
 * tuple's readers of the register take instead. */
void RegionPacker::moveReads(ArrayRef<MovedRead> Moved, MachineInstr *const Units[2])
{
    const TargetInstrInfo &TII = *DAG.MF.getSubtarget().getInstrInfo();
    const Register same = Units[0] && Units[1] ? sameTupleSource(*Units[0], *Units[1]) : Register();
    for (const MovedRead &m : Moved) {
        const unsigned k = (2 * (Clause.Tuples - 1) + m.Unit) % 4;
        MachineInstr *reader = Units[0] ? Units[0] : Units[1];
        const Register temporary = Kestrin::T0 + k;
        MachineInstr *mov = BuildMI(*reader->getParent(), reader->getIterator(), reader->getDebugLoc(),
                                    TII.get(m.Unit ? Kestrin::ADD_MOV_i32 : Kestrin::FMA_MOV_i32))
                                .addReg(temporary, RegState::Define)
                                .addReg(m.Reg)
                                .addImm(0)
                                .addImm(int64_t(k + 1));
        kestrinSchedSelectUnit(*mov, ST);
        Tuples.back().Units[m.Unit] = mov;
        ++Added;
        for (unsigned u = 0; u < 2; ++u)
            if (Units[u] && !(u == 1 && same && TRI.regsOverlap(same, m.Reg)))
                for (MachineOperand &mo : Units[u]->explicit_uses())
                    if (mo.isReg() && mo.getReg() == m.Reg)
                        mo.setReg(Kestrin::T0 + k);
    }
}

/* Whether the solver serves the FMA position's uniform half and the ADD
 * position's, of two different slots, from one slot (a 32-bit tuple);
 * `Out` receives its proposal. Each operand must find bytes of its own in
 * the table: a half the table holds nothing of would be read from a slot
 * that lacks it (two such halves even "share" slot 0). A copy stays
 * inside the FAU size the uniforms were allocated in. A new copy of bytes
 * of no symbol (a pilot's results) needs the pilot to store them there
 * too: only where the solver's mode lets the pilot's results be copied,
 * and never in the pilot itself, whose stores are already placed (the
 * pilot is compiled after every pilotee). */
bool RegionPacker::solveUniforms(const InstrFacts &FF, const InstrFacts &FA, KestrinFAUCopyRequest *Out) const
{
    if (!FAU || FF.Wide || FA.Wide || FF.Uniform[0] < 0 || FA.Uniform[1] < 0)
        return false;
    KestrinFAUCopyRequest request;
    if (!FAU->solve(unsigned(FF.Uniform[0]), !FF.UniformHigh[0], unsigned(FA.Uniform[1]), !FA.UniformHigh[1],
                    request))
        return false;
    bool low = false, high = false, owned = false;
    for (const KestrinFAUPiece &p : request.Pieces) {
        (p.Offset < 4 ? low : high) = true;
        owned |= !p.Source && !p.IsConstant;
    }
    if (!low || !high ||
        (owned && !request.Reuse && (!FAU->copiesPilotResults() || kestrinIsPilotFunction(DAG.MF.getFunction()))))
        return false;
    if (!request.Reuse && (uint64_t(request.ChosenSlot) + 1) * KestrinFAUSlotBytes > kestrinBackendOptions().FAUSize)
        return false;
    if (Out)
        *Out = std::move(request);
    return true;
}

/* The tuple (F, A) fits as the next tuple of the open clause (with the
 * reads `Moved` taken over by the last tuple, when given and needed; the
 * solver's proposal for two uniform slots in `Fau`, when given). */
bool RegionPacker::fits(const MachineInstr *F, const InstrFacts *FF, const MachineInstr *A,
                        const InstrFacts *FA, SmallVectorImpl<MovedRead> *Moved, KestrinFAUCopyRequest *Fau) const
{
    if (Moved)
        Moved->clear();
    if (Fau)
        Fau->reset();
    if (View->Tuples >= MaxTuples)
        return false;
    SmallVector<Register, 6> reads, writes;
    unsigned messages = View->Message;
    const MachineInstr *units[2] = { F, A };
    const InstrFacts *facts[2] = { FF, FA };
    bool atomicPair = false;
    if (F && FA && FA->SendsAtomic) {
        const SUnit *fn = DAG.nodeOf(F), *an = DAG.nodeOf(A);
        atomicPair = fn && an && partnerOf(an->NodeNum) == int(fn->NodeNum);
    }
    for (unsigned u = 0; u < 2; ++u) {
        const InstrFacts *f = facts[u];
        if (!f)
            continue;
        if (View->Wide >= 0 && f->Wide != bool(View->Wide))
            return false;
        const Register same = u == 1 && F && A ? sameTupleSource(*F, *A) : Register();
        for (Register r : f->Reads) {
            /* A read of this tuple's FMA result, or of the previous
             * tuple's, is forwarded, or the tuple does not fit. */
            if (same && TRI.regsOverlap(r, same)) {
                if (r != same || resultOf(DAG.nodeOf(F)->NodeNum) != r ||
                    !kestrinOpcodesCanPair(F->getOpcode(), opcodeAt(*A, 1)) ||
                    !readsThroughTemporary(*A, opcodeAt(*A, 1), r, 3, TRI))
                    return false;
                continue;
            }
            if (View->Tuples > 0 && overlaps(r, View->LastWrites)) {
                if (!forwardedFrom(*units[u], u, r))
                    return false;
                continue;
            }
            insertDistinct(reads, r);
        }
        for (Register r : f->Writes)
            insertDistinct(writes, r);
        /* An atomic's operation and the ADD part that sends it are one
         * message. */
        messages += f->Message && !(u == 1 && f->SendsAtomic && atomicPair);
        if (f->StartsClause && View->Tuples > 0)
            return false;
    }
    if (FF && FA) {
        if (FF->Wide != FA->Wide || overlaps(FF->Writes, FA->Writes))
            return false;
        /* An instruction writing two registers keeps its tuple alone: the
         * write-back tuple is only added for one write per position. */
        if (FF->Writes.size() > 1 || FA->Writes.size() > 1)
            return false;
    }
    if (messages > 1 || writes.size() > 2)
        return false;
    if (reads.size() > 3 || (View->Tuples > 0 && reads.size() + View->LastWrites.size() > 4)) {
        SmallVector<MovedRead, 2> moved;
        if (!repairReadPorts(units, reads, moved))
            return false;
        if (Moved)
            Moved->assign(moved.begin(), moved.end());
    }

    const unsigned cf = FF ? FF->Constants[0] : 0, ca = FA ? FA->Constants[1] : 0;
    if (cf && ca && !(FF->FAUCode[0] >= 0 && FF->FAUCode[0] == FA->FAUCode[1]) &&
        !(FF->LiteralsOnly[0] && FA->LiteralsOnly[1])) {
        /* One FAU-RAM entry a tuple: two uniform slots only where one slot
         * can serve both halves. */
        if (!solveUniforms(*FF, *FA, Fau))
            return false;
    } else if (cf && ca && FF->LiteralsOnly[0] && FA->LiteralsOnly[1]) {
        /* Literals of both, together no more than one slot holds. */
        unsigned distinct = cf;
        for (const KestrinConstantValue &c : FA->List[1])
            distinct += std::none_of(FF->List[0].begin(), FF->List[0].end(), [&](const KestrinConstantValue &o) {
                return KestrinConstantValue::equals(o, c, /*ExactHalf=*/true);
            });
        if (distinct > (FF->Wide ? 1u : 2u))
            return false;
    }
    /* The clause's slots as the encoder lays them out, with this tuple's
     * constants and the write-back tuple it may add. */
    const unsigned pad = kestrinSchedWritesFileRegister(F) && kestrinSchedWritesFileRegister(A);
    const unsigned total = View->Tuples + 1 + pad;
    if (total > MaxTuples)
        return false;
    const KestrinConstantSlotList constants = tupleConstants(FF, FA);
    if (constants.empty())
        return slotsFit(*View->Slots, total);
    return slotsFit(View->Slots->with(constants, (FF ? FF : FA)->Wide, ST), total);
}

void RegionPacker::closeClause()
{
    if (!Clause.Tuples)
        return;
    Clause.reset(++ClauseId);
}

/* Starts the ready list with the nodes that have no predecessor left
 * once the region's entry is released. */
bool RegionPacker::initReady()
{
    Queue.initNodes(DAG.SUnits);
    for (const SDep &dep : DAG.EntrySU.Succs)
        if (!releaseSucc(dep))
            return false;
    for (SUnit &su : DAG.SUnits)
        if (!su.NumPredsLeft && !su.isAvailable)
            Queue.push(&su);
    return true;
}

/* One predecessor of the edge's target is placed: a target with none left
 * joins the ready list. A target released more often than it has
 * predecessors is a broken graph: an internal error, reported, and the
 * region is not packed. */
bool RegionPacker::releaseSucc(const SDep &Edge)
{
    SUnit &succ = *Edge.getSUnit();
    if (Edge.isWeak()) {
        if (succ.WeakPredsLeft)
            --succ.WeakPredsLeft;
        return true;
    }
    if (!succ.NumPredsLeft) {
        kestrinReportSchedError(DAG.MF, "internal error in the post-RA scheduler: " +
                                            (succ.isBoundaryNode() ? std::string("the region's end")
                                                                   : kestrinInstrText(*succ.getInstr())) +
                                            " is released more often than it has predecessors");
        return false;
    }
    --succ.NumPredsLeft;
    /* A pair's second half may be placed before its first. */
    if (!succ.NumPredsLeft && !succ.isBoundaryNode() && !Scheduled[succ.NodeNum] && !succ.isAvailable)
        Queue.push(&succ);
    return true;
}

/* Pseudo-instructions whose predecessors are all placed follow the last
 * placed tuple; they take no position. They are taken in program order,
 * each placement possibly readying more, until none is ready. */
bool RegionPacker::placePseudos()
{
    while (true) {
        SUnit *first = nullptr;
        for (SUnit *su : Queue.Ready)
            if (Pseudo[su->NodeNum] && (!first || su->NodeNum < first->NodeNum))
                first = su;
        if (!first)
            return true;
        const unsigned n = first->NodeNum;
        (Tuples.empty() ? Leading : Tuples.back().After).push_back(first->getInstr());
        if (!place(n, 2 * unsigned(Tuples.size())))
            return false;
    }
}

/* N takes its place at `Ordinal`: it leaves the ready list (if it was in
 * it), its successors are released, and the queue recounts what the
 * ready nodes hold back. */
bool RegionPacker::place(unsigned N, unsigned Ordinal)
{
    SUnit &su = DAG.SUnits[N];
    if (su.isAvailable)
        Queue.remove(&su);
    Scheduled[N] = true;
    ClauseOf[N] = Clause.Id;
    TupleOf[N] = Clause.Tuples;
    OrdinalOf[N] = Ordinal;
    --Remaining;
    for (const SDep &dep : su.Succs)
        if (!releaseSucc(dep))
            return false;
    su.isScheduled = true;
    Queue.scheduledNode(&su);
    return true;
}

/* N takes position `Ordinal`, and its partner the other position of its
 * tuple. */
bool RegionPacker::scheduleNode(unsigned N, unsigned Ordinal)
{
    if (!place(N, Ordinal))
        return false;
    const int partner = partnerOf(N);
    return partner < 0 || Scheduled[unsigned(partner)] || place(unsigned(partner), Ordinal ^ 1);
}

/* The earliest ordinal N may take by the latencies of its edges from
 * what the open clause holds (a clause boundary waits for everything
 * before it). */
unsigned RegionPacker::earliest(unsigned N) const
{
    unsigned at = 0;
    for (const SDep &dep : DAG.SUnits[N].Preds) {
        const SUnit *pred = dep.getSUnit();
        if (pred->isBoundaryNode())
            continue;
        const unsigned q = pred->NodeNum;
        if (!Scheduled[q] || Pseudo[q] || ClauseOf[q] != Clause.Id)
            continue;
        at = std::max(at, OrdinalOf[q] + dep.getLatency());
    }
    return at;
}

/* The reads of C's node, at its position, that come through a temporary
 * from its own or the last tuple. */
unsigned RegionPacker::forwardedReads(const KestrinTupleCandidate &C) const
{
    if (C.NeedsNewClause)
        return 0;
    const unsigned N = unsigned(C.Node), Unit = C.Ordinal & 1;
    View = viewFor(C);
    const MachineInstr &mi = *DAG.SUnits[N].getInstr();
    const MachineInstr *fma = C.Gap < 0 ? DAG.SUnits[unsigned(Open)].getInstr() : nullptr;
    const Register same = fma ? sameTupleSource(*fma, mi) : Register();
    unsigned count = 0;
    for (Register r : Facts[N].Reads) {
        if (same && TRI.regsOverlap(r, same))
            ++count;
        else if (View->Tuples && overlaps(r, View->LastWrites) && forwardedFrom(mi, Unit, r))
            ++count;
    }
    return count;
}

/* A pair takes the positions its expansion gave it: the first half its
 * own unit, the second the other; a lone instruction the FMA position
 * where the FMA unit issues it, else the ADD one. */
void RegionPacker::unitsOf(unsigned N, std::array<int, 2> &Units) const
{
    Units = { { -1, -1 } };
    const int partner = partnerOf(N);
    const unsigned lead = partner >= 0 ? std::min(N, unsigned(partner)) : N;
    const unsigned u = Facts[lead].CanTakeFMA ? 0 : 1;
    Units[u] = int(lead);
    if (partner >= 0)
        Units[1 - u] = int(lead == N ? unsigned(partner) : N);
}

bool RegionPacker::tupleFits(const std::array<int, 2> &Units) const
{
    const MachineInstr *mi[2] = { nullptr, nullptr };
    const InstrFacts *f[2] = { nullptr, nullptr };
    for (unsigned u = 0; u < 2; ++u)
        if (Units[u] >= 0) {
            mi[u] = DAG.SUnits[unsigned(Units[u])].getInstr();
            f[u] = &Facts[unsigned(Units[u])];
        }
    return fits(mi[0], f[0], mi[1], f[1]);
}

/* The clause as the tests see it for a later tuple: the open tuple closed
 * (its ADD position a NOP), then 0, 1 or 2 tuples of NOPs. */
void RegionPacker::buildViews()
{
    ClauseView &base = Views[0];
    static_cast<ClauseView &>(base) = static_cast<const ClauseView &>(Clause);
    if (Open >= 0) {
        const unsigned n = unsigned(Open);
        const InstrFacts &f = Facts[n];
        MachineInstr *mi = DAG.SUnits[n].getInstr();
        View = &Clause;
        base.LastReads.clear();
        for (Register r : f.Reads)
            if (!(Clause.Tuples && overlaps(r, Clause.LastWrites) && forwardedFrom(*mi, 0, r)))
                insertDistinct(base.LastReads, r);
        ++base.Tuples;
        if (base.Wide < 0)
            base.Wide = f.Wide;
        base.Message |= f.Message;
        base.Slots = &OpenSlots;
        base.EarlierWrites = Clause.LastWrites;
        base.LastWrites = f.Writes;
        base.LastUnits[0] = mi;
        base.LastUnits[1] = nullptr;
        base.LastFree[0] = false;
        base.LastFree[1] = true;
    }
    for (unsigned g = 1; g <= MaxGap; ++g) {
        Views[g] = Views[g - 1];
        Views[g].addNopTuple();
    }
}

/* N's record for the pick, at the earliest ordinal it could take: the ADD
 * position of the open tuple when it may go there, else the first
 * position of its kind its edges allow from the next tuple on. The tuple
 * tests have not run. */
KestrinTupleCandidate RegionPacker::candidateFor(unsigned N) const
{
    KestrinTupleCandidate c;
    c.Node = int(N);
    const unsigned at = earliest(N);
    if (Open >= 0 && partnerOf(N) < 0 && Facts[N].CanTakeADD && at <= OpenBase + 1) {
        c.Units = { { Open, int(N) } };
        c.Gap = -1;
        c.Ordinal = OpenBase + 1;
        return c;
    }
    unitsOf(N, c.Units);
    unsigned unit = partnerOf(N) >= 0 || c.Units[0] == int(N) ? 0 : 1;
    unsigned gap = 0;
    /* A fresh clause waits for nothing. */
    if ((Clause.Tuples || Open >= 0) && at > NextBase + unit) {
        gap = (at - NextBase) / 2;
        /* A flexible node may take the ADD position of that tuple. */
        if ((at - NextBase) % 2) {
            if (unit == 0 && partnerOf(N) < 0 && Facts[N].CanTakeADD)
                unit = 1;
            else if (unit == 0)
                ++gap;
        }
    }
    c.Gap = int(std::min(gap, MaxGap));
    c.Ordinal = NextBase + 2 * unsigned(c.Gap) + unit;
    if (unit == 1 && c.Units[0] == int(N))
        c.Units = { { -1, int(N) } };
    return c;
}

/* A flexible node that would open a tuple of a clause whose message is
 * placed goes to the next clause instead when everything that reads its
 * result sends a message (and so waits for the next clause anyway) and
 * the tuple before holds at most one write: it then starts that clause
 * beside those readers' operands rather than taking a tuple here. */
bool RegionPacker::movesToNewClause(unsigned N) const
{
    if (partnerOf(N) >= 0 || kestrinSlotClassOf(DAG, DAG.SUnits[N]) != P_FMA_or_ADD ||
        Queue.RemainingPerClass[P_FMA] < Queue.RemainingPerClass[P_ADD] || !View->Message ||
        View->LastWrites.size() > 1)
        return false;
    bool any = false;
    for (const SDep &dep : DAG.SUnits[N].Succs) {
        if (dep.getKind() != SDep::Data || dep.getSUnit()->isBoundaryNode())
            continue;
        const unsigned s = dep.getSUnit()->NodeNum;
        if (Pseudo[s] || !Facts[s].Message)
            return false;
        any = true;
    }
    return any;
}

/* The tuple tests for C, from its ordinal on: the ADD position of the
 * open tuple, then each later position of the node's kind in the open
 * clause (NOPs filling what it skips), until the tests pass. A node that
 * fits nowhere in the open clause, or that the open clause cannot hold at
 * all (a message's result, a full clause), needs a new clause (in a fresh
 * clause: one of its own). */
void RegionPacker::kestrinEvaluateCandidate(KestrinTupleCandidate &C) const
{
    if (C.Computed)
        return;
    C.Computed = true;
    const unsigned n = unsigned(C.Node);
    if (C.Gap < 0) {
        View = &Clause;
        if (eligible(n, Open, true) == Reach::Here && tupleFits(C.Units))
            return;
        /* On to the next tuple. */
        unitsOf(n, C.Units);
        C.Gap = 0;
        C.Ordinal = NextBase + (C.Units[0] < 0 ? 1 : 0);
    }
    const bool fresh = !Clause.Tuples && Open < 0;
    const bool flexible = partnerOf(n) < 0 && Facts[n].CanTakeFMA && Facts[n].CanTakeADD;
    const bool closed = Open >= 0 && Facts[unsigned(Open)].EndsClause;
    while (!closed && unsigned(C.Gap) <= MaxGap) {
        View = &Views[unsigned(C.Gap)];
        if (View->Tuples >= MaxTuples)
            break;
        const Reach reach = eligible(n, -1);
        if (reach == Reach::NewClause)
            break;
        if (reach == Reach::Here && tupleFits(C.Units)) {
            if ((C.Ordinal & 1) || !movesToNewClause(n))
                return;
            break;
        }
        if (fresh)
            break;
        /* The next position it may take: a flexible node the ADD position
         * of the same tuple, any other the next tuple's position. */
        if (flexible && !(C.Ordinal & 1)) {
            C.Units = { { -1, int(n) } };
            ++C.Ordinal;
            continue;
        }
        if (flexible)
            C.Units = { { int(n), -1 } };
        ++C.Gap;
        C.Ordinal = NextBase + 2 * unsigned(C.Gap) + (C.Units[0] < 0 ? 1 : 0);
    }
    C.NeedsNewClause = true;
    C.Gap = 0;
    unitsOf(n, C.Units);
    C.Ordinal = NextBase + (C.Units[0] < 0 ? 1 : 0);
}

/* The rules of kestrinCompareCandidates from the ordinal on, both
 * records evaluated (or N taken as passing its tests). */
bool RegionPacker::beats(const KestrinTupleCandidate &B, const KestrinTupleCandidate &N) const
{
    if (B.Ordinal != N.Ordinal)
        return B.NeedsNewClause == N.NeedsNewClause ? N.Ordinal < B.Ordinal : !N.NeedsNewClause;
    const SUnit &n = DAG.SUnits[unsigned(N.Node)], &b = DAG.SUnits[unsigned(B.Node)];
    const unsigned nn = n.NodeNum, bn = b.NodeNum;
    const auto discardN = Queue.DiscardDepth.find(&n), discardB = Queue.DiscardDepth.find(&b);
    const bool mappedN = discardN != Queue.DiscardDepth.end(), mappedB = discardB != Queue.DiscardDepth.end();
    if (mappedN != mappedB)
        return mappedN;
    if (mappedN && discardN->second != discardB->second)
        return discardN->second < discardB->second;
    if (B.NeedsNewClause != N.NeedsNewClause)
        return !N.NeedsNewClause;
    if (Facts[nn].Message != Facts[bn].Message)
        return Facts[nn].Message;
    /* The position a node would take: a new clause starts with its FMA
     * position. */
    const unsigned unitN = N.NeedsNewClause ? 0 : N.Ordinal & 1, unitB = B.NeedsNewClause ? 0 : B.Ordinal & 1;
    const KestrinSlotClass classN = kestrinSlotClassOf(DAG, n), classB = kestrinSlotClassOf(DAG, b);
    if (Balance) {
        if (classN != classB) {
            if (classB == P_FMA_or_ADD && unitB + 1 == unsigned(Wider))
                return true;
            if (classN == P_FMA_or_ADD && unitN + 1 == unsigned(Wider))
                return false;
        }
        const uint32_t soleN = Queue.SoleBlockPerClass[nn][Wider], soleB = Queue.SoleBlockPerClass[bn][Wider];
        if (soleN != soleB)
            return soleN > soleB;
    }
    if (n.isScheduleHigh != b.isScheduleHigh)
        return n.isScheduleHigh;
    if (Queue.CriticalPath[nn] != Queue.CriticalPath[bn])
        return Queue.CriticalPath[nn] > Queue.CriticalPath[bn];
    if (Queue.SoleBlockCount[nn] != Queue.SoleBlockCount[bn])
        return Queue.SoleBlockCount[nn] > Queue.SoleBlockCount[bn];
    if (classN != classB)
        return classB == P_FMA_or_ADD;
    /* A new clause forwards nothing. */
    const unsigned forwardedN = forwardedReads(N), forwardedB = forwardedReads(B);
    if (forwardedN != forwardedB)
        return forwardedN > forwardedB;
    const bool atestN = n.getInstr()->getOpcode() == Kestrin::ADD_ATEST_CO;
    const bool atestB = b.getInstr()->getOpcode() == Kestrin::ADD_ATEST_CO;
    if (atestN != atestB)
        return atestN;
    return nn < bn;
}

/* Whether N is a better choice than B, the best so far. The first rule
 * that tells them apart decides: what must stay last (the end of the
 * shader, a scheduling boundary, an instruction that ends its clause)
 * gives way, wherever the other would go; then the lower ordinal (at one
 * ordinal, a discard before the others, the shallower first, then the one
 * the open clause takes); a message; where the units' remaining work is
 * out of balance, a flexible node not taking the busier unit's position,
 * then more successors of the busier class held back alone; LLVM's
 * schedule-high flag; the longer critical path, then more successors held
 * back alone; a node bound to its unit over a flexible one; more reads
 * through temporaries; an alpha test with coverage; the lower node
 * number. The tuple tests run only once the first rules tie, and for N
 * only if it would win were it to pass them. */
bool RegionPacker::kestrinCompareCandidates(KestrinTupleCandidate &B, KestrinTupleCandidate &N) const
{
    const unsigned nn = unsigned(N.Node), bn = unsigned(B.Node);
    const bool eosN = DAG.SUnits[nn].getInstr()->getOpcode() == Kestrin::C_EOS;
    const bool eosB = DAG.SUnits[bn].getInstr()->getOpcode() == Kestrin::C_EOS;
    if (eosN != eosB)
        return eosB;
    if (Breaks[nn] != Breaks[bn])
        return Breaks[bn];
    if (Facts[nn].EndsClause != Facts[bn].EndsClause)
        return Facts[bn].EndsClause;
    kestrinEvaluateCandidate(B);
    if (!N.Computed) {
        /* Failing a test only moves a node later or into a new clause. */
        KestrinTupleCandidate passing = N;
        passing.Computed = true;
        if (!beats(B, passing))
            return false;
        kestrinEvaluateCandidate(N);
    }
    return beats(B, N);
}

/* The best of the ready nodes for the next position, every test it needs
 * run. False when there is none. */
bool RegionPacker::kestrinPickNext(KestrinTupleCandidate &Best) const
{
    Best = KestrinTupleCandidate();
    for (SUnit *su : Queue.Ready) {
        if (Pseudo[su->NodeNum])
            continue;
        KestrinTupleCandidate c = candidateFor(su->NodeNum);
        if (Best.Node < 0 || kestrinCompareCandidates(Best, c))
            Best = c;
    }
    if (Best.Node < 0)
        return false;
    kestrinEvaluateCandidate(Best);
    return true;
}

/* Commits the tuple `Units` (-1: a NOP) as the open clause's next tuple,
 * moving reads into the last tuple first where its read ports ask for it;
 * nodes not placed yet take their positions. A tuple that ends its
 * clause, or that is `Forced` into a clause of its own, closes it. */
bool RegionPacker::commitTuple(std::array<int, 2> Units, bool Forced)
{
    View = &Clause;
    KestrinFAUCopyRequest fau;
    {
        MachineInstr *mi[2] = { nullptr, nullptr };
        const InstrFacts *f[2] = { nullptr, nullptr };
        for (unsigned u = 0; u < 2; ++u)
            if (Units[u] >= 0) {
                mi[u] = DAG.SUnits[unsigned(Units[u])].getInstr();
                f[u] = &Facts[unsigned(Units[u])];
            }
        SmallVector<MovedRead, 2> moved;
        if (!Forced && (mi[0] || mi[1]) && fits(mi[0], f[0], mi[1], f[1], &moved, &fau) && !moved.empty())
            moveReads(moved, mi);
    }
    const unsigned base = 2 * unsigned(Tuples.size());
    KestrinPlannedTuple tuple;
    bool ends = false;
    SmallVector<Register, 2> writes;
    for (unsigned u = 0; u < 2; ++u) {
        if (Units[u] < 0)
            continue;
        const unsigned n = unsigned(Units[u]);
        MachineInstr *mi = DAG.SUnits[n].getInstr();
        if (u == 1 && kestrinSchedUnitOf(*mi) != 1) {
            const KestrinInstrExtra *extra = mi->getMF()->getInfo<KestrinMachineFunctionInfo>()->findInstrExtra(*mi);
            if (extra && extra->PendingOpcode >= 0)
                kestrinApplyPendingOpcode(*mi, ST);
        }
        forwardReads(n, u == 1 ? tuple.Units[0] : nullptr);
        tuple.Units[u] = mi;
        const InstrFacts &f = Facts[n];
        if (Clause.Wide < 0)
            Clause.Wide = f.Wide;
        Clause.Message |= f.Message;
        for (Register r : f.Writes)
            insertDistinct(writes, r);
        ends |= f.EndsClause;
        if (!Scheduled[n] && !place(n, base + u))
            return false;
    }
    /* Both uniform reads take the slot the solver chose: the lower
     * source slot's half its low half, the other's its high half. */
    if (fau.ChosenSlot >= 0) {
        const KestrinFAUCommit slots = FAU->commit(fau);
        for (unsigned u = 0; u < 2; ++u) {
            const unsigned from = unsigned(Facts[unsigned(Units[u])].Uniform[u]);
            retargetUniform(*tuple.Units[u], from, unsigned(slots.ChosenSlot), int(from) != slots.LowerSlot);
        }
    }
    /* The producers name the temporaries their readers now take. */
    for (const auto &forwarded : ForwardedWriters) {
        MachineOperand *mods = kestrinSlotOperand(*forwarded.first, 15);
        mods->setImm((mods->getImm() & ~int64_t(15)) | int64_t(forwarded.second + 1));
        Marked[DAG.nodeOf(forwarded.first)->NodeNum] = true;
    }
    ForwardedWriters.clear();
    if (Clause.Tuples && !Tuples.empty())
        Tuples.back().LinkNext = true;
    Clause.LastUnits[0] = tuple.Units[0];
    Clause.LastUnits[1] = tuple.Units[1];
    Clause.LastFree[0] = !tuple.Units[0];
    Clause.LastFree[1] = !tuple.Units[1];
    Tuples.push_back(std::move(tuple));
    ++Clause.Tuples;
    Clause.OwnSlots.add(tupleConstants(Units[0] >= 0 ? &Facts[unsigned(Units[0])] : nullptr,
                                       Units[1] >= 0 ? &Facts[unsigned(Units[1])] : nullptr),
                        bool(Clause.Wide), ST);
    Clause.EarlierWrites = Clause.LastWrites;
    Clause.LastWrites = writes;
    Clause.LastReads.clear();
    for (MachineInstr *mi : Tuples.back().Units)
        if (mi)
            for (const MachineOperand &mo : mi->explicit_uses())
                if (mo.isReg() && isFileRegister(mo.getReg()))
                    insertDistinct(Clause.LastReads, mo.getReg());
    if (ends || Forced)
        closeClause();
    return true;
}

/* Fills the open clause with NOPs up to `Ordinal`: the open tuple's ADD
 * position, then whole tuples. */
bool RegionPacker::kestrinPadClause(unsigned Ordinal)
{
    if (Open >= 0 && Ordinal > OpenBase + 1) {
        const int open = Open;
        Open = -1;
        if (!commitTuple({ { open, -1 } }, false))
            return false;
    }
    while (Open < 0 && 2 * unsigned(Tuples.size()) + 1 < Ordinal && Clause.Tuples)
        if (!commitTuple({ { -1, -1 } }, false))
            return false;
    return true;
}

bool RegionPacker::run()
{
    const unsigned count = unsigned(DAG.SUnits.size());
    Facts.resize(count);
    Pseudo.assign(count, false);
    Scheduled.assign(count, false);
    ClauseOf.assign(count, ~0u);
    TupleOf.assign(count, 0);
    OrdinalOf.assign(count, 0);
    ForwardedTo.assign(count, {});
    Marked.assign(count, false);
    Breaks.assign(count, false);
    const TargetInstrInfo &tii = *DAG.MF.getSubtarget().getInstrInfo();
    for (unsigned n = 0; n < count; ++n) {
        MachineInstr &mi = *DAG.SUnits[n].getInstr();
        Pseudo[n] = kestrinInstrSlotClass(mi) == P_None;
        if (Pseudo[n])
            continue;
        Facts[n] = factsOf(mi);
        Breaks[n] = mi.isCall(MachineInstr::AnyInBundle) || tii.isSchedulingBoundary(mi, mi.getParent(), DAG.MF);
        /* An ADD form that reads more constants than a tuple holds is not
         * used, nor counted as one. */
        const KestrinInstrExtra *extra = DAG.MF.getInfo<KestrinMachineFunctionInfo>()->findInstrExtra(mi);
        if (!Facts[n].CanTakeADD && extra && extra->PendingOpcode >= 0)
            DAG.MF.getInfo<KestrinMachineFunctionInfo>()->instrExtra(mi).PendingOpcode = -1;
    }
    Remaining = count;
    if (!initReady())
        return false;
    Clause.reset(++ClauseId);

    auto noPlace = [&](int Node) {
        for (unsigned n = 0; n < count && Node < 0; ++n)
            if (!Scheduled[n])
                Node = int(n);
        if (Node >= 0)
            kestrinReportSchedError(DAG.MF, "internal error in the post-RA scheduler: no place for " +
                                                kestrinInstrText(*DAG.SUnits[unsigned(Node)].getInstr()));
        return false;
    };
    /* One node at a time, each at the position the packer finds for it. */
    while (true) {
        /* Pseudo-instructions follow the last whole tuple. */
        if (Open < 0 && !placePseudos())
            return false;
        if (!Remaining && Open < 0)
            break;
        /* Balance the units' work while what is left of it is at least
         * half the longest path ahead: a unit's nodes take a tuple each,
         * and heights count positions, two a tuple. */
        unsigned height = 0;
        for (SUnit *su : Queue.Ready)
            height = std::max(height, su->getHeight());
        const uint32_t leftFMA = Queue.RemainingPerClass[P_FMA], leftADD = Queue.RemainingPerClass[P_ADD];
        Balance = 4 * std::max(leftFMA, leftADD) >= height;
        Wider = leftFMA < leftADD ? P_ADD : P_FMA;

        OpenBase = 2 * unsigned(Tuples.size());
        NextBase = OpenBase + (Open >= 0 ? 2 : 0);
        buildViews();
        KestrinTupleCandidate best;
        if (!kestrinPickNext(best)) {
            /* Only pseudo-instructions wait: the open tuple is done. */
            if (Open < 0)
                return noPlace(-1);
            if (!kestrinPadClause(NextBase))
                return false;
            continue;
        }
        const unsigned n = unsigned(best.Node);
        /* One that needs a new clause opens it; a fresh clause takes it
         * whatever it needs, as a clause of its own would, but never ahead
         * of an unplaced predecessor of its own or of its partner. */
        bool forced = false;
        if (best.NeedsNewClause) {
            const bool filled = Open >= 0 || Clause.Tuples;
            if (!kestrinPadClause(NextBase))
                return false;
            if (filled) {
                closeClause();
                OpenBase = NextBase = 2 * unsigned(Tuples.size());
                buildViews();
                best = candidateFor(n);
                kestrinEvaluateCandidate(best);
            }
            forced = best.NeedsNewClause;
            View = &Clause;
            if (forced && eligible(n, -1) != Reach::Here)
                return noPlace(best.Node);
            if (forced) {
                unitsOf(n, best.Units);
                best.Gap = 0;
                best.Ordinal = NextBase + (best.Units[0] < 0 ? 1 : 0);
            }
        }
        if (best.Gap < 0) {
            /* The ADD position of the open tuple. */
            const int open = Open;
            Open = -1;
            if (!place(n, best.Ordinal) || !commitTuple({ { open, best.Node } }, false))
                return false;
            continue;
        }
        if (!kestrinPadClause(best.Ordinal))
            return false;
        /* The position as padded (a fresh clause takes no NOP tuple). */
        const unsigned at = 2 * unsigned(Tuples.size());
        if (!scheduleNode(n, at + (best.Units[0] == best.Node ? 0 : 1)))
            return false;
        /* A lone node in the FMA position leaves the ADD position open. */
        if (best.Units[1] < 0 && !forced) {
            Open = best.Node;
            OpenSlots = Clause.OwnSlots.with(tupleConstants(&Facts[n], nullptr), Facts[n].Wide, ST);
            continue;
        }
        if (!commitTuple(best.Units, forced))
            return false;
    }
    closeClause();
    dropDeadWrites();
    Queue.releaseState();
    return true;
}

} // namespace

bool llvm::kestrinPackBlockClauses(MachineBasicBlock &MBB, const KestrinPreScan &Scan, const MachineLoopInfo *MLI,
                                   bool &Packed, KestrinFAUConflictSolver *FAU)
{
    Packed = false;
    MachineFunction &MF = *MBB.getParent();
    const KestrinSubtarget &ST = MF.getSubtarget<KestrinSubtarget>();
    /* Chains of tuples and instructions that need a follower keep the
     * one-per-clause form, as do temporaries already in use. */
    if (!Scan.TupleChains.empty() || !Scan.ChainPairs.empty())
        return true;
    for (MachineInstr &mi : MBB)
        if (kestrinInstrSlotClass(mi) != P_None)
            kestrinSchedSelectUnit(mi, ST);
    /* The halves of a pair must take the two units (the first its own). */
    DenseSet<const MachineInstr *> paired;
    for (const auto &pair : Scan.ForcedTuplePairs) {
        paired.insert(pair.first);
        paired.insert(pair.second);
        if (kestrinInstrSlotClass(*pair.first) == P_None || kestrinInstrSlotClass(*pair.second) == P_None)
            return true;
        const InstrFacts first = factsOf(*pair.first), second = factsOf(*pair.second);
        if (!(first.CanTakeFMA ? second.CanTakeADD : second.CanTakeFMA && kestrinSchedUnitOf(*pair.first) == 1))
            return true;
    }
    for (MachineInstr &mi : MBB) {
        if (kestrinInstrSlotClass(mi) == P_None)
            continue;
        if (kestrinMustBePenultimate(mi.getOpcode()))
            return true;
        if (kestrinSchedUnitOf(mi) < 0 && !paired.count(&mi))
            return true;
        if (kestrinIsRegionBoundary(mi) && paired.count(&mi))
            return true;
        for (const MachineOperand &mo : mi.operands())
            if (mo.isReg() && mo.getReg() && kestrinIsTRegister(mo.getReg().asMCReg()))
                return true;
    }

    std::vector<MachineInstr *> leading;
    std::vector<KestrinPlannedTuple> tuples;
    unsigned clauseId = 0, added = 0;
    size_t named = 0, total = 0;
    for (const MachineInstr &mi : MBB)
        (void)mi, ++total;
    const std::vector<KestrinScheduleRegion> regions = kestrinScheduleRegions(MBB);
    KestrinScheduleDAG dag(MF, MLI);
    dag.startBlock(&MBB);
    auto appendLone = [&](MachineInstr *MI) {
        if (kestrinInstrSlotClass(*MI) == P_None) {
            (tuples.empty() ? leading : tuples.back().After).push_back(MI);
            return;
        }
        KestrinPlannedTuple tuple;
        tuple.Units[kestrinSchedUnitOf(*MI) == 1 ? 1 : 0] = MI;
        tuples.push_back(std::move(tuple));
        ++clauseId;
    };
    MachineBasicBlock::iterator at = MBB.begin();
    bool ok = true;
    for (const KestrinScheduleRegion &region : regions) {
        /* Boundaries before the region keep their place. */
        for (; at != region.Begin; ++at)
            appendLone(&*at);
        if (!dag.buildRegion(region, Scan)) {
            ok = false;
            break;
        }
        /* Instructions without a node (debug values) follow the region. */
        std::vector<MachineInstr *> loose;
        for (MachineBasicBlock::iterator it = region.Begin; it != region.End; ++it)
            if (!dag.nodeOf(&*it))
                loose.push_back(&*it);
        RegionPacker packer(dag, *MF.getSubtarget().getRegisterInfo(), ST, leading, tuples, clauseId, added, FAU);
        if (!packer.run()) {
            ok = false;
            break;
        }
        for (MachineInstr *mi : loose)
            (tuples.empty() ? leading : tuples.back().After).push_back(mi);
        at = region.End;
    }
    dag.finishBlock();
    if (!ok)
        return false;
    for (; at != MBB.end(); ++at)
        appendLone(&*at);

    named = leading.size();
    for (const KestrinPlannedTuple &t : tuples)
        named += (t.Units[0] != nullptr) + (t.Units[1] != nullptr) + t.After.size();
    if (named != total + added) {
        kestrinReportSchedError(MF, "internal error in the post-RA scheduler: the packed block of " +
                                        MF.getName() + " lost instructions");
        return false;
    }
    /* Kill flags no longer describe the new order. */
    for (MachineInstr &mi : MBB)
        for (MachineOperand &mo : mi.operands())
            if (mo.isReg() && mo.isUse())
                mo.setIsKill(false);
    Packed = true;
    return kestrinLayOutClauses(MBB, leading, tuples);
}
