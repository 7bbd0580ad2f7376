/* The MC-level clause objects the asm printer hands to the code emitter:
 * an instruction (kind 0), a tuple of one FMA-unit and one ADD-unit
 * instruction (kind 1), and a clause of up to eight tuples with its 64-bit
 * header word (kind 2).
 *
 * Each object begins with its own MCInst, which is what the streamer
 * passes on. A tuple's and a clause's MCInst is a BUNDLE whose two operands
 * identify the object: the object's address as an immediate and the MCInst
 * itself as an instruction operand. The emitter takes an MCInst for a
 * wrapper only when both agree, so a plain MCInst is never mistaken for
 * one; copies re-point them at themselves. */
#ifndef ZUNO_BACKEND_MC_CLAUSE_H
#define ZUNO_BACKEND_MC_CLAUSE_H

#include <stdint.h>

#include <llvm/ADT/SmallVector.h>
#include <llvm/ADT/StringRef.h>
#include <llvm/MC/MCInst.h>
#include <llvm/Support/SMLoc.h>

namespace llvm {

enum KestrinMCWrapperKind : uint32_t {
    KestrinMCKindInst = 0,
    KestrinMCKindTuple = 1,
    KestrinMCKindClause = 2,
};

/* What every wrapper holds first. */
struct KestrinMCWrapper {
    MCInst Inst;
    uint64_t Word0 = 0, Word1 = 0;
    uint32_t Word2 = 0, Word3 = 0;
    uint32_t Kind = KestrinMCKindInst;
    uint8_t Flag0 = 1, Flag1 = 1;

    /* The tuple or clause whose MCInst this is; null for any other MCInst. */
    static KestrinMCWrapper *fromMCInst(const MCInst &MI);

protected:
    explicit KestrinMCWrapper(uint32_t Kind) : Kind(Kind) {}
    /* Makes Inst the self-identifying BUNDLE of this object. */
    void markSelf();
    /* Copies the common members except the self-identifying operands. */
    void copyCommon(const KestrinMCWrapper &Other);
};

/* One unit's instruction, with where its source line was (an empty file
 * name when the instruction has no debug location). */
struct KestrinMCInstWrapper : KestrinMCWrapper {
    StringRef SourceFile;
    uint32_t SourceLine = 0, SourceColumn = 0;

    KestrinMCInstWrapper() : KestrinMCWrapper(KestrinMCKindInst) {}
    explicit KestrinMCInstWrapper(const MCInst &MI) : KestrinMCWrapper(KestrinMCKindInst) { Inst = MI; }
    /* Replaces opcode, location and operands by MI's. */
    void assign(const MCInst &MI);
    /* When the opcode is a pseudo of lowering kind `Kind` with a single
     * replacement opcode taking the same operands (a typed load or store
     * becomes the access of its width), appends that instruction to Out
     * and answers 0; otherwise 1 (nothing appended). */
    unsigned expand(unsigned Kind, SmallVectorImpl<KestrinMCInstWrapper> &Out) const;
};

struct KestrinMCTuple : KestrinMCWrapper {
    KestrinMCInstWrapper Fma, Add;
    SMLoc FmaLoc, AddLoc; /* where the diagnostics of each unit point */

    /* A tuple of the no-operations of a 64-bit or a 32-bit clause. */
    explicit KestrinMCTuple(bool Clause64);
    KestrinMCTuple(const KestrinMCTuple &Other);
    KestrinMCTuple &operator=(const KestrinMCTuple &Other);
    KestrinMCInstWrapper &unit(unsigned U) { return U ? Add : Fma; }
    const KestrinMCInstWrapper &unit(unsigned U) const { return U ? Add : Fma; }
    SMLoc unitLoc(unsigned U) const { return U ? AddLoc : FmaLoc; }
};

struct KestrinMCClause : KestrinMCWrapper {
    SmallVector<KestrinMCTuple, 8> Tuples;
    uint32_t Word = 0;
    uint64_t Header;

    /* No tuples, the default header word. */
    KestrinMCClause();
    KestrinMCClause(const KestrinMCClause &Other);
    KestrinMCClause &operator=(const KestrinMCClause &Other);

    bool is64() const;
    /* Appends a tuple of this clause's no-operations. */
    KestrinMCTuple &addTuple();
    /* Whether some unit instruction is a pseudo of lowering kind 2 that
     * expandTuples replaces. */
    bool needsExpansion() const;
    /* Replaces, in every tuple, each unit instruction whose opcode has
     * lowering kind 2 by its hardware form, in place. */
    void expandTuples();
};

} // namespace llvm

#endif
