/* The clause constant model: which constants an instruction reads, and
 * whether the constants of a clause still fit its 64-bit constant slots
 * while the clause former grows the clause tuple by tuple.
 *
 * A 32-bit clause pairs 32-bit constants into the two halves of a slot
 * (KestrinConstantPacker); a 64-bit clause gives each constant a slot of
 * its own (KestrinConstantList). Uniforms in the FAU-RAM take no slot.
 *
 * Single-threaded: one compile owns its states. Ids, entries and candidates
 * of a packer are bytes (255 reserved): a packer asked to hold more refuses
 * the group and reports it, it never wraps. */
#ifndef ZUNO_BACKEND_CONSTANTS_H
#define ZUNO_BACKEND_CONSTANTS_H

#include <stdint.h>

#include <memory>

#include <llvm/ADT/SmallVector.h>
#include <llvm/CodeGen/MachineOperand.h>

namespace llvm {

class MachineInstr;
class MCInstrDesc;
class KestrinSubtarget;

/* One constant an instruction reads. */
struct KestrinConstantValue {
    enum KindType : uint32_t { Literal = 0, FAURam = 1, Symbol = 2, External = 3 };

    uint32_t Kind = Symbol;
    /* The operand it came from, copied as it stands; its target flags pick
     * a 32-bit half: 1 ".w0" (low), 2 ".w1" (high). */
    MachineOperand Operand = MachineOperand::CreateImm(0);
    /* Literal: the bits (after half selection); FAURam: the slot code. */
    uint64_t Value = 0;

    static KestrinConstantValue fromOperand(const MachineOperand &MO);
    /* The same constant; ".w0" is ignored, and ".w1" too for FAU-RAM
     * values unless ExactHalf. */
    static bool equals(const KestrinConstantValue &A, const KestrinConstantValue &B, bool ExactHalf);
    /* The target flags (0 for a register). */
    unsigned halfFlags() const;
    /* A reference through the high word only (not a register, flags 2). */
    bool isHighWordOnly() const;
    /* The relocation kind and word select of the expression the operand
     * lowers to for the encoder (KestrinMCExpr's): 0 for a literal. */
    void lowering(unsigned &RelocKind, unsigned &WordSelect) const;
};

/* The relocation kind and word select an operand's expression takes for
 * the encoder (KestrinMCExpr's; kind 0 and the target flags for a literal
 * or a register), IsBranch when its instruction is a branch. The asm
 * printer builds its expressions from this, and the clause former counts
 * constant halves from it, so the two never disagree on an operand. */
void kestrinOperandRelocation(const MachineOperand &MO, bool IsBranch, unsigned &RelocKind, unsigned &WordSelect);

/* Which halves of a 32-bit clause's constant slot a value may take (bit 0
 * low, bit 1 high), by the relocation kind and word select it is encoded
 * with: the one rule of the clause former's packer and the encoder's
 * layout, so the former never counts a layout the encoder refuses. */
unsigned kestrinConstantHalves(unsigned RelocKind, unsigned WordSelect, bool Is32BitTarget);

/* An instruction's distinct constants, in order of insertion. */
using KestrinConstantSlotList = SmallVector<KestrinConstantValue, 4>;

namespace KestrinInstrConstants {
/* Only the FMA unit reads a zero for free: an immediate 0 (after half
 * selection) or +0.0. UnitClass 0 takes the descriptor's, 3 the operand's. */
bool isFreeZero(const MCInstrDesc &Desc, unsigned OperandIndex, const MachineOperand &MO, unsigned UnitClass);
/* Appends the instruction's distinct constants; a ".w1" symbol brings its
 * ".w0" companion. */
void collect(const MachineInstr &MI, unsigned UnitClass, bool SkipFAURam, KestrinConstantSlotList &List);
} // namespace KestrinInstrConstants

/* Two External constants, or two that need the low half. */
bool kestrinHasTwoExternal(const KestrinConstantSlotList &List);
bool kestrinHasTwoExternalLowWord(const KestrinConstantSlotList &List);

/* ---- Solvers -------------------------------------------------------------- */

/* Takes a clause's constants group by group (one group per tuple: one
 * constant, or two that share a slot) and assigns the slots. */
class KestrinConstantSolver {
public:
    virtual ~KestrinConstantSolver();
    virtual std::unique_ptr<KestrinConstantSolver> clone() const = 0;
    /* False when the solver cannot hold another group (nothing changes). */
    virtual bool addConstant(const KestrinConstantValue &C) = 0;
    virtual bool addPair(const KestrinConstantValue &X, const KestrinConstantValue &Y) = 0;
    virtual void solve() = 0;
    virtual uint32_t numSlots() const = 0;
    virtual bool hasPlainSlot() const = 0;
    virtual uint32_t numSymbols() const = 0;
    /* Withdraws the last group; only the packer has groups to withdraw. */
    virtual void removeLastGroup() {}
};

/* 64-bit clauses: every distinct constant is a slot. */
class KestrinConstantList final : public KestrinConstantSolver {
public:
    SmallVector<KestrinConstantValue, 8> Entries;

    std::unique_ptr<KestrinConstantSolver> clone() const override;
    bool addConstant(const KestrinConstantValue &C) override;
    /* Never needed: a 64-bit clause reads one constant per tuple. Adds
     * both as they come. */
    bool addPair(const KestrinConstantValue &X, const KestrinConstantValue &Y) override;
    void solve() override {}
    uint32_t numSlots() const override { return uint32_t(Entries.size()); }
    bool hasPlainSlot() const override;
    uint32_t numSymbols() const override;
};

/* The greedy packer of 32-bit values into the halves of 64-bit slots. Its
 * owner keeps the entries (one per distinct value and half) and adds a group
 * per tuple: the options that satisfy the tuple, each a list of entries (the
 * low-half entry first). Candidates are the distinct options with the groups
 * each satisfies; the greedy rule takes candidates until every group is
 * placed. Both the clause former's packer and the code emitter's layout run
 * on it, so the emitter lays out exactly the slots the former counted. */
class KestrinHalfPacker {
public:
    static constexpr uint8_t None = 255;

    struct Item {
        uint8_t Entry = None;
        /* The owner's: the layout keeps the uses of the value here. */
        uintptr_t Reserved = 0;
    };
    struct Option {
        uint8_t GroupId;
        SmallVector<Item, 2> Items; /* low-half entry first */
    };
    struct Group {
        SmallVector<Option, 2> Options;
        uint8_t Id;
    };
    struct Candidate {
        uint8_t GroupId;
        uint8_t OptionIndex;
        SmallVector<uint8_t, 8> Covers; /* sorted group ids */
    };
    struct Slot {
        Item Low, High;
        /* The candidate whose taking filled each half. */
        uint8_t LowBy = None, HighBy = None;
    };

    /* A group was refused for want of room: the counts say "does not fit". */
    bool Overflowed = false;
    SmallVector<Group, 8> Groups;
    SmallVector<Candidate, 16> Candidates;
    SmallVector<Slot, 8> Slots;
    /* After pack: per group, the candidate whose taking placed it. */
    SmallVector<uint8_t, 8> PlacedBy;

    virtual ~KestrinHalfPacker();
    const Option &optionOf(const Candidate &C) const { return Groups[C.GroupId].Options[C.OptionIndex]; }
    /* Runs the greedy rule over the groups added so far. */
    void pack();
    /* Withdraws the last group and every candidate it made. */
    void withdrawLastGroup();

protected:
    virtual uint32_t entryHalf(uint8_t Entry) const = 0;
    virtual size_t numEntries() const = 0;

    /* Adds the group of one value (Y null) or of a tuple's two, each with
     * the halves it may take (bit 0 low, bit 1 high); Make(value, half)
     * gives the value's item in that half, its entry made when new. False,
     * with nothing changed and Overflowed set, when there is no room. */
    template <typename V, typename MakeItem>
    bool addValues(const V &X, unsigned HX, const V *Y, unsigned HY, MakeItem Make)
    {
        if (!roomForGroup())
            return false;
        SmallVector<SmallVector<std::pair<const V *, uint32_t>, 2>, 2> options;
        if (!Y) {
            if (HX & 1)
                options.push_back({ { &X, 0u } });
            if (HX & 2)
                options.push_back({ { &X, 1u } });
        } else {
            if ((HX & 1) && (HY & 2))
                options.push_back({ { &X, 0u }, { Y, 1u } });
            if ((HY & 1) && (HX & 2))
                options.push_back({ { Y, 0u }, { &X, 1u } });
        }
        SmallVector<SmallVector<Item, 2>, 2> items;
        for (const auto &o : options) {
            items.emplace_back();
            for (const auto &i : o)
                items.back().push_back(Make(*i.first, i.second));
        }
        addOptions(items);
        return true;
    }

private:
    bool roomForGroup();
    void addOptions(ArrayRef<SmallVector<Item, 2>> Options);
    void registerOption(uint8_t Group, uint8_t OptionIndex);
};

/* 32-bit clauses: the half packer over the former's constant values. */
class KestrinConstantPacker final : public KestrinConstantSolver, public KestrinHalfPacker {
public:
    struct Entry {
        KestrinConstantValue Constant;
        uint32_t Half; /* 0 low, 1 high */
        uint8_t Index;
    };

    explicit KestrinConstantPacker(bool Is32BitTarget) : Is32BitTarget(Is32BitTarget) {}

    uint8_t Is32BitTarget;
    SmallVector<Entry, 16> Entries;

    std::unique_ptr<KestrinConstantSolver> clone() const override;
    bool addConstant(const KestrinConstantValue &C) override;
    bool addPair(const KestrinConstantValue &X, const KestrinConstantValue &Y) override;
    void solve() override { pack(); }
    /* UINT32_MAX once a group was refused. */
    uint32_t numSlots() const override;
    bool hasPlainSlot() const override;
    uint32_t numSymbols() const override;
    /* Withdraws the last group and every candidate it made. */
    void removeLastGroup() override { withdrawLastGroup(); }

    /* Which halves a constant may take: bit 0 low, bit 1 high. */
    unsigned allowedHalves(const KestrinConstantValue &C) const;
    /* The entry of C in that half (added when new); None when full. */
    uint8_t findOrAddEntry(const KestrinConstantValue &C, uint32_t Half);

private:
    uint32_t entryHalf(uint8_t E) const override { return Entries[E].Half; }
    size_t numEntries() const override { return Entries.size(); }
};

/* The solvers' equality: same half and kind; literals in a low half (or a
 * whole slot) equal up to their lowest 4 bits, which every reader encodes
 * itself. */
bool kestrinSolverEqual(const KestrinConstantValue &A, const KestrinConstantValue &B, bool HighHalf);

/* ---- Clause state --------------------------------------------------------- */

struct KestrinClauseConstantState;

/* The clause former's handle. */
struct KestrinClauseConstants {
    KestrinClauseConstantState *State = nullptr;
    const void *LastKey = nullptr;
};

struct KestrinClauseConstantState {
    /* Decides, by its triple, whether the packer works for "kestrin32";
     * null: the 64-bit target. */
    const KestrinSubtarget *Owner = nullptr;
    uint32_t Mode = 3; /* 0 32-bit clause, 1 64-bit clause, 3 not yet set */
    std::unique_ptr<KestrinConstantSolver> Solver;
    SmallVector<SmallVector<KestrinConstantValue, 4>, 8> Pending;

    static KestrinClauseConstantState *create(KestrinClauseConstants &Handle, const KestrinSubtarget *Owner);
    static void destroy(KestrinClauseConstants &Handle);
    /* A deep copy of Source's state and its last key (Dest's old state is
     * the caller's to destroy first). */
    static void copy(KestrinClauseConstants &Dest, const KestrinClauseConstants &Source);
    /* One tuple's constants; a tuple placed again under the same key
     * (32-bit clauses) replaces its previous group. */
    static void addGroup(KestrinClauseConstants &Handle, const void *Key, const KestrinConstantSlotList &Constants,
                         uint32_t Mode);
    /* Slots in the low 32 bits, Symbol constants in the high 32 bits. */
    static uint64_t countSlots(const KestrinClauseConstants &Handle);
    static bool allSymbols(const KestrinClauseConstants &Handle);
    /* Hands the pending groups to the solver and solves; false when the
     * solver refused a group (the clause does not fit). */
    static bool solvePending(KestrinClauseConstants &Handle);
};

} // namespace llvm

#endif
