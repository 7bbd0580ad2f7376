/* Clauses as the post-RA scheduler leaves them: each clause of a block is
 * one BUNDLE whose first member is CLAUSE_BEGIN (its immediate the 64-bit
 * clause header word), followed by the member instructions in position
 * order (FMA position, ADD position, FMA position, ...), no-operations in
 * the empty positions. These classes read such blocks back: ordinals,
 * members, tuples, the message tuple and the branch of each clause.
 *
 * Positions are numbered from 0 at the start of the block and run on from
 * clause to clause. Clause objects do not own the instructions. */
#ifndef ZUNO_BACKEND_CLAUSES_H
#define ZUNO_BACKEND_CLAUSES_H

#include <stdint.h>

#include <map>
#include <memory>
#include <vector>

#include <llvm/ADT/ArrayRef.h>
#include <llvm/ADT/DenseMap.h>
#include <llvm/CodeGen/MachineFunction.h>
#include <llvm/Support/Debug.h>

namespace llvm {

class KestrinClauseList;

/* What every clause offers: its owner, first ordinal, print labels of
 * its two tuple positions, header word (a new clause holds only the
 * reconvergence default) and constant-width state (3 not decided, 1
 * 64-bit, 0 32-bit). */
class KestrinClauseBase {
protected:
    KestrinClauseList *Owner;
    uint32_t FirstOrdinal;
    int32_t SlotLabels[2];
    uint64_t HeaderWord = 0;
    int32_t HeaderState = 3;

public:
    KestrinClauseBase(KestrinClauseList *Owner, uint32_t FirstOrdinal);
    virtual ~KestrinClauseBase();

    /* Number of tuples (an odd position count rounds up). */
    virtual uint32_t numTuples() const = 0;
    virtual uint64_t getHeaderWord() const { return HeaderWord; }
    /* Sets one header field with kestrinSetClauseFlag's checks. Field 1
     * (32-bit constants) changes no bit and sets the state to 0; field 2
     * ("c64") sets it to 1. A refused value is an error diagnostic on the
     * owner's function: false, the header and the state unchanged. */
    virtual bool setHeaderField(uint32_t FieldId, ArrayRef<uint32_t> Values = {});
    /* "Clause ", then the flags of selectors 0 and 1. */
    virtual void print(raw_ostream &OS = dbgs()) const;

    KestrinClauseList *getOwner() const { return Owner; }
    uint32_t getFirstOrdinal() const { return FirstOrdinal; }
    int32_t getSlotLabel(unsigned Position) const { return SlotLabels[Position % 2]; }
    int32_t getHeaderState() const { return HeaderState; }
};

/* A read-back view of one finished clause bundle. */
class KestrinClause : public KestrinClauseBase {
    MachineInstr *Bundle = nullptr;
    MachineInstr *ClauseBegin = nullptr;
    MachineInstr *MessageInstr = nullptr;
    MachineInstr *BranchInstr = nullptr;
    uint16_t MessageDescriptor = 0x70;
    std::vector<MachineInstr *> Members;

public:
    using KestrinClauseBase::KestrinClauseBase;

    uint32_t numTuples() const override { return uint32_t((Members.size() + 1) / 2); }
    /* The live header word: CLAUSE_BEGIN's immediate. */
    uint64_t getHeaderWord() const override;
    /* The base behaviour, the word written back into CLAUSE_BEGIN. */
    bool setHeaderField(uint32_t FieldId, ArrayRef<uint32_t> Values = {}) override;
    /* The base text, then each tuple's members by slot label. */
    void print(raw_ostream &OS = dbgs()) const override;

    /* Reads the clause whose bundle is `Start` or the first bundle after
     * it; returns the ordinal after its last position. */
    uint32_t fillFromBundle(MachineBasicBlock::iterator Start);
    /* Appends `MI` as the member of position `Ordinal` (and maps it in the
     * owner's instruction map). */
    void addInstr(MachineInstr *MI, uint32_t Ordinal);
    /* Appends the members of tuple `I` that exist to `Out`. */
    void getTuple(uint32_t I, std::vector<MachineInstr *> &Out) const;

    MachineInstr *getBundle() const { return Bundle; }
    MachineInstr *getClauseBegin() const { return ClauseBegin; }
    MachineInstr *getMessageInstr() const { return MessageInstr; }
    MachineInstr *getBranchInstr() const { return BranchInstr; }
    uint16_t getMessageDescriptor() const { return MessageDescriptor; }
    const std::vector<MachineInstr *> &getMembers() const { return Members; }
};

/* The clauses of one block, which the list owns. */
class KestrinClauseList {
public:
    struct Place {
        KestrinClause *Clause;
        uint32_t Ordinal;
    };

    MachineBasicBlock *Block = nullptr;
    bool Reversed = false;
    std::vector<std::unique_ptr<KestrinClauseBase>> Clauses;
    DenseMap<const MachineInstr *, Place> InstrMap;

    explicit KestrinClauseList(MachineBasicBlock *Block = nullptr) : Block(Block) {}

    /* A new clause at `FirstOrdinal`, appended. */
    KestrinClause *newClause(uint32_t FirstOrdinal);
    /* Reads every clause of the block (which must hold only clause bundles
     * at top level); returns the ordinal after the last position. */
    uint32_t build();
    void clear();
    /* Where an instruction stands, or null. */
    const Place *findInstr(const MachineInstr &MI) const;
};

/* The clause lists of every block of a function. */
class KestrinFunctionClauses {
    std::vector<MachineBasicBlock *> Blocks;
    std::map<const MachineBasicBlock *, std::unique_ptr<KestrinClauseList>> Lists;

public:
    explicit KestrinFunctionClauses(MachineFunction &MF);
    KestrinClauseList *findList(const MachineBasicBlock &MBB) const;
    MachineBasicBlock *findListBlock(const MachineBasicBlock &MBB) const;
    MachineBasicBlock *blockAt(unsigned Number) const { return Number < Blocks.size() ? Blocks[Number] : nullptr; }
};

bool kestrinIsReversed(const KestrinClauseBase &Clause);
/* True when MI has exactly one operand beyond its explicit ones and it is
 * the hidden-state register. */
bool kestrinOnlyImplicitIsHiddenReg(const MachineInstr &MI);

} // namespace llvm

#endif
