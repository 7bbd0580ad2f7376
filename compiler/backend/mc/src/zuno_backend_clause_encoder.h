/* The clause encoder's state: one per clause being encoded, on the stack of
 * KestrinMCCodeEmitter::encodeClause. Private to the MC layer. */
#ifndef ZUNO_BACKEND_CLAUSE_ENCODER_H
#define ZUNO_BACKEND_CLAUSE_ENCODER_H

#include <stdint.h>

#include <memory>
#include <string>

#include <llvm/ADT/DenseMap.h>
#include <llvm/ADT/SmallVector.h>
#include <llvm/ADT/Twine.h>
#include <llvm/MC/MCFixup.h>
#include <llvm/Support/SMLoc.h>

#include "compiler/backend/mc/zuno_backend_constants.h"
#include "compiler/backend/mc/zuno_backend_mc_clause.h"
#include "compiler/backend/target/zuno_backend_isa.h"

namespace llvm {

class KestrinMCCodeEmitter;
class MCContext;
class MCExpr;
class MCInstrDesc;
class MCSubtargetInfo;
class raw_ostream;

/* One operand of a clause: tuple, unit (0 FMA, 1 ADD), operand index. */
struct KestrinOperandRef {
    uint8_t Tuple, Unit, Operand;
    bool operator==(const KestrinOperandRef &O) const
    {
        return Tuple == O.Tuple && Unit == O.Unit && Operand == O.Operand;
    }
};

/* One distinct register use in a tuple's register block. */
struct KestrinRegisterAccess {
    uint32_t Reg;   /* 0 to 63 */
    uint32_t Write; /* 0 read, 1 write */
    uint32_t Part;  /* 1 whole, 2 low half, 4 high half */
    uint32_t Slot;  /* 0 to 3 */
    SmallVector<KestrinOperandRef, 2> Users;
};

/* The value of a constant: a literal or an expression. */
struct KestrinEncodedValue {
    enum : uint32_t { Literal = 0, Expression = 1 };
    uint32_t Kind = Literal;
    uint64_t Bits = 0;
    const MCExpr *Expr = nullptr;

    static KestrinEncodedValue literal(uint64_t V)
    {
        KestrinEncodedValue e;
        e.Bits = V;
        return e;
    }
    bool isPCRel() const;
    KestrinEncodedValue withoutLowBits() const;
    uint64_t lowBits() const;
    static bool equals(const KestrinEncodedValue &A, const KestrinEncodedValue &B);
    /* The literal bits; an expression counts as 0. */
    uint64_t literalBits() const { return Kind == Literal ? Bits : 0; }
    /* The relocation kind of an expression (0 for a literal). */
    unsigned relocKind() const;
    /* The value made pc-relative: a literal becomes a pc-relative
     * expression of itself, another expression its pc-relative copy. */
    void makePCRelative(MCContext &Ctx);
    void print(raw_ostream &OS) const;
};

struct KestrinConstantUse {
    KestrinOperandRef Ref;
    KestrinEncodedValue Value;
};

/* One clause constant: a 64-bit value (Lo), or in a 32-bit clause a pair of
 * 32-bit halves (Lo, Hi). */
struct KestrinClauseConstant {
    uint32_t IsPair = 0;
    KestrinEncodedValue Lo, Hi;
    uint32_t ECN = 0;
    SmallVector<KestrinConstantUse, 2> LoUses, HiUses;

    bool hasUses() const { return !LoUses.empty() || !HiUses.empty(); }
    bool isPCRel() const { return Lo.isPCRel() || (IsPair && Hi.isPCRel()); }
    bool isZero() const;
    /* The high half is a pc-relative high word over a pc-relative low. */
    bool isPCRel64() const { return IsPair && Hi.relocKind() == 3 && Lo.isPCRel(); }
    /* 0 none, 1 whole (a single, or a pair of both words of one address),
     * 2 only the high half, 3 two pc-relative halves. */
    unsigned pcRelMode() const;
    /* A pair whose low half alone is pc-relative moves it up; true then. */
    bool pcRelToHigh();
    void makePCRelative(MCContext &Ctx);
    /* The top 4 bits of the value (expression halves count as 0). */
    unsigned topBits() const;
    /* Appends Other's uses (Other found equal to this one). */
    void merge(const KestrinClauseConstant &Other);
    /* A use of the operand: the half (1 high) or -1. */
    int findUse(const KestrinOperandRef &Ref) const;
    void print(raw_ostream &OS) const;
};

/* The layout of a 32-bit clause's constants: the clause former's half
 * packer over the emitter's constants, so a clause gets the slots the
 * former counted for it. Entries compare by half first; a low half holds
 * values equal up to their lowest 4 bits (each reader carries its own), a
 * high half only equal values. */
class KestrinClauseConstantLayout final : public KestrinHalfPacker {
public:
    struct Entry {
        const KestrinClauseConstant *Object;
        uint32_t Half; /* 0 low, 1 high */
        uint8_t Index;
    };
    struct HalfUses {
        SmallVector<KestrinConstantUse, 2> Low, High;
    };

    explicit KestrinClauseConstantLayout(bool Is32BitTarget) : Is32BitTarget(Is32BitTarget) {}

    bool Is32BitTarget;
    SmallVector<Entry, 16> Entries;
    /* After solve: per slot, the uses of every operand reading each half. */
    SmallVector<HalfUses, 8> Uses;

    /* Which halves a value may take: bit 0 low, bit 1 high. */
    unsigned allowedHalves(const KestrinEncodedValue &V) const;
    /* One tuple's constant, or its two (single objects); false when the
     * packer has no room for another group. */
    bool addConstant(const KestrinClauseConstant &C);
    bool addPair(const KestrinClauseConstant &X, const KestrinClauseConstant &Y);
    /* Packs, then hands each group's uses to the halves holding its values. */
    void solve();

private:
    uint32_t entryHalf(uint8_t E) const override { return Entries[E].Half; }
    size_t numEntries() const override { return Entries.size(); }
    uint8_t findOrAddEntry(const KestrinClauseConstant &C, uint32_t Half);
};

/* Lays out a 32-bit clause's constants (one list per tuple of one or two
 * single objects) as one pair object per slot, appended to Out; an empty
 * half is the literal 0. The inputs are consumed. False, with nothing
 * appended, when a tuple's two values both need the same half (or the
 * packer had no room, which a clause of at most 8 tuples never needs). */
bool kestrinLayoutClauseConstants(MutableArrayRef<SmallVector<std::unique_ptr<KestrinClauseConstant>, 2>> Tuples,
                                  bool Is32BitTarget, SmallVectorImpl<std::unique_ptr<KestrinClauseConstant>> &Out);

/* One tuple's encoding. */
struct KestrinTupleEncoding {
    uint32_t FAU = 0x80000000u; /* unset */
    const kestrin_isa_row *Row[2] = { nullptr, nullptr };
    uint64_t Word[2] = { 0, 0 };
    uint32_t Block = 0;

    bool fauSet() const { return !(FAU & 0x80000000u); }
    /* The 78-bit tuple word: bits 0-63 and 64-77. */
    void pack(uint64_t &Low, uint64_t &High) const;
};

struct KestrinPendingFixup {
    const MCExpr *Expr;
    uint32_t Offset; /* bytes from the start of the clause */
    unsigned Kind;
};

class KestrinClauseEncoder {
public:
    KestrinClauseEncoder(const KestrinMCCodeEmitter &Emitter, const KestrinMCClause &Clause,
                         const MCSubtargetInfo &STI);
    ~KestrinClauseEncoder();

    /* Sizes the state, checks temporaries, collects register accesses. True
     * on failure. */
    bool prepare();
    /* Runs the stages and writes the clause; true on failure. */
    bool encode(raw_ostream &OS, SmallVectorImpl<MCFixup> &Fixups, int TupleIndex);

    /* The encoding's results, for the dump and the tests. */
    uint64_t header() const { return Header; }
    void print(raw_ostream &OS) const;
    void printLayout(raw_ostream &OS) const;

private:
    friend struct KestrinClauseEncoderAccess;

    const KestrinMCCodeEmitter &Emitter;
    KestrinMCClause Clause; /* the working copy */
    const MCSubtargetInfo &STI;
    uint64_t Header;
    bool Is64;
    unsigned NumTuples;
    SmallVector<SmallVector<KestrinRegisterAccess, 16>, 8> Accesses;
    SmallVector<std::unique_ptr<KestrinClauseConstant>, 8> Constants;
    KestrinClauseConstant DirectZero, FAUZero;
    SmallVector<KestrinClauseConstant *, 8> TupleConstant;
    SmallVector<KestrinTupleEncoding, 8> Tuples;
    SmallVector<uint16_t, 8> Messages;
    bool Error = false;
    /* Per tuple and unit: the slot of each operand index (0 none) and the
     * operand index of each slot (0xFF none), walked once. */
    uint8_t SlotOfOperand[8][2][32];
    uint8_t OperandOfSlot[8][2][16];

public:
    /* Walks the present slots First..End-1 of one unit in slot order. */
    struct SlotWalk {
        const KestrinClauseEncoder &E;
        unsigned T, U, End;
        unsigned Slot, OperandIndex = 0;
        SlotWalk(const KestrinClauseEncoder &E, unsigned T, unsigned U, unsigned First, unsigned End)
            : E(E), T(T), U(U), End(End), Slot(First - 1)
        {
            next();
        }
        bool done() const { return Slot >= End; }
        void next()
        {
            while (++Slot < End)
                if (E.OperandOfSlot[T][U][Slot] != 0xFF) {
                    OperandIndex = E.OperandOfSlot[T][U][Slot];
                    return;
                }
        }
    };

private:

    /* The bit image. */
    uint32_t Image[32];
    uint32_t BitLength = 0;
    int32_t WordTuple[12];
    DenseMap<uint32_t, SmallVector<KestrinPendingFixup, 2>> Pending;

    /* Helpers. */
    const MCInst &inst(unsigned T, unsigned U) const { return Clause.Tuples[T].unit(U).Inst; }
    MCInst &inst(unsigned T, unsigned U) { return Clause.Tuples[T].unit(U).Inst; }
    const MCInstrDesc &desc(unsigned T, unsigned U) const;
    SMLoc loc(unsigned T, unsigned U) const;
    bool report(SMLoc Loc, const Twine &Message);
    bool report(unsigned T, unsigned U, const Twine &Message) { return report(loc(T, U), Message); }
    /* The slot kind of an operand index (0 outside, 16 not met). */
    unsigned slotOf(unsigned T, unsigned U, unsigned Operand) const;
    unsigned operandOfSlot(unsigned T, unsigned U, unsigned Slot) const;
    bool isSpecialReg(unsigned Reg) const;
    bool isStaging(unsigned T, unsigned U, unsigned Operand) const;

    /* Selectors, temporaries and inline immediates. */
    bool setSourceSelector(unsigned T, unsigned U, unsigned Operand, unsigned Selector);
    /* Writes a field at the operand's primary and secondary positions. */
    void writePorts(unsigned T, unsigned U, const kestrin_isa_constraint *C, unsigned Slot, unsigned Width,
                    uint64_t Value);
    unsigned getSourceSelector(unsigned T, unsigned U, unsigned Slot) const;
    bool checkTemporaries();
    void selectSpecialRegisters();
    bool writeInlineImmediates();

    /* Register accesses and the register block. */
    bool collectRegisterAccesses();
    bool hardwareRegister(unsigned T, unsigned U, unsigned Reg, unsigned &Number, unsigned &Part);
    bool assign(unsigned T);
    void encodeBlock(unsigned T);
    bool writeReadSelectors(unsigned T);
    bool encodeRegisters(unsigned T);

    /* Constants. */
    bool collectConstants();
    bool groupConstants();
    bool countAndOrderConstants();
    bool orderPCRelative(unsigned E, unsigned Q);
    void orient(KestrinClauseConstant &K);
    bool assignConstantSelectors();
    bool setFAU(unsigned T, unsigned U, uint32_t Value);

    /* Instructions. */
    bool finishInstructions(unsigned T);

    /* The image and its words. */
    void insertBits(uint32_t Bit, uint32_t Width, uint64_t Value);
    uint64_t word64(unsigned W) const;
    void layout();
    void addFixup(const KestrinEncodedValue &V, uint32_t Offset, unsigned Kind);
    void placeConstants();
    void placePairNibbles(const KestrinClauseConstant &A, const KestrinClauseConstant &B, uint32_t Bit);
    bool emitWords(raw_ostream &OS, SmallVectorImpl<MCFixup> &Fixups);
};

} // namespace llvm

#endif
