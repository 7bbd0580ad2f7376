/* The fast-access uniform (FAU) RAM as the machine passes see it: 64 slots
 * of 8 bytes. The layout table is built from the vendor metadata (symbol
 * `rloc` lists, the module's constants and its `ploc` ranges), says where
 * else a piece of data lives, hands out free slots, records copies, and
 * writes the final layout back so that whoever fills the FAU RAM also fills
 * the copies. The conflict solver on top of it lets one tuple read two
 * 32-bit halves from one slot: one that already holds both, or a free slot
 * that receives a copy.
 *
 * Users: the post-RA scheduler (one solver per machine function: init,
 * solve while packing, commit on emission, writeMetadata at the end) and
 * the pilot-offset pass (a per-byte table, findCopies per pilot store).
 *
 * Decisions:
 * - Metadata that reaches byte 512 or beyond (a larger "zuno-fau-size")
 *   does not fit the table: the table is marked incomplete, the solver
 *   solves nothing for the function and writeMetadata leaves the metadata
 *   as it is.
 * - Constants are written back in their own sizes: 4-byte pieces as
 *   32-bit entries (`sym_idx` 0xFFFF) and 2-byte pieces as 16-bit ones
 *   (0xFFFE), from the piece's own bytes of the value, so neither a 16-bit
 *   constant nor a copied half of a constant is lost.
 * - writeMetadata allocates every new list before it changes anything: a
 *   pool failure returns false with the metadata untouched, and the caller
 *   fails the compile.
 *
 * One table per compile of one function on one thread; nothing locks. */
#ifndef ZUNO_BACKEND_FAU_LAYOUT_H
#define ZUNO_BACKEND_FAU_LAYOUT_H

#include <stdint.h>

#include <map>

#include <llvm/ADT/ArrayRef.h>
#include <llvm/ADT/DenseMap.h>
#include <llvm/ADT/Optional.h>
#include <llvm/ADT/SmallVector.h>

namespace llvm {
class MDNode;
class Module;
} // namespace llvm

/* FAU RAM geometry. */
enum : uint32_t {
    KestrinFAUSlotCount = 64,
    KestrinFAUSlotBytes = 8,
    KestrinFAUBytes = KestrinFAUSlotCount * KestrinFAUSlotBytes,
};

/* Bytes holding a part of one datum: a uniform symbol's data (Source is its
 * "symbols" tuple), a constant's value (Source is the value, zero-extended)
 * or a `ploc` range (Source 0). */
struct KestrinFAUPiece {
    uint32_t Offset;       /* FAU byte offset; in a copy request, 0-7 in the target slot */
    uint64_t Source;
    uint16_t SourceOffset; /* first byte inside the source */
    uint16_t Length;
    bool IsConstant;
};

/* A piece's identity: everything but where it lies. */
struct KestrinFAUPieceKey {
    uint64_t Source;
    uint16_t SourceOffset;
    uint16_t Length;
    bool IsConstant;

    static KestrinFAUPieceKey of(const KestrinFAUPiece &p) { return { p.Source, p.SourceOffset, p.Length, p.IsConstant }; }
    bool operator==(const KestrinFAUPieceKey &o) const
    {
        return Source == o.Source && SourceOffset == o.SourceOffset && Length == o.Length && IsConstant == o.IsConstant;
    }
};

namespace llvm {
template <> struct DenseMapInfo<KestrinFAUPieceKey> {
    /* Neither occurs as a real piece: no piece has length 0 or 65535 without
     * a source. */
    static KestrinFAUPieceKey getEmptyKey() { return { 0, 0, 0, false }; }
    static KestrinFAUPieceKey getTombstoneKey() { return { 0, 0, 65535, false }; }
    static unsigned getHashValue(const KestrinFAUPieceKey &k);
    static bool isEqual(const KestrinFAUPieceKey &a, const KestrinFAUPieceKey &b) { return a == b; }
};
} // namespace llvm

/* What the solver proposes for one tuple; the caller resets it (reset())
 * before each attempt and keeps it until the tuple is emitted. */
struct KestrinFAUCopyRequest {
    llvm::SmallVector<KestrinFAUPiece, 4> Pieces; /* Offset: 0-7 in the chosen slot */
    int32_t LowerSlot = -1;
    int32_t UpperSlot = -1;
    int32_t ChosenSlot = -1;
    bool Reuse = false; /* the chosen slot already holds every piece */

    void reset()
    {
        Pieces.clear();
        LowerSlot = UpperSlot = ChosenSlot = -1;
        Reuse = false;
    }
};

/* Another place of a queried piece. */
struct KestrinFAUCopy {
    uint32_t Offset;      /* the queried piece */
    uint32_t OtherOffset; /* a place holding the same bytes (the piece's own among them) */
    uint32_t Length;
};

/* The chosen and source slots that commit reports. */
struct KestrinFAUCommit {
    int32_t ChosenSlot;
    int32_t LowerSlot;
    int32_t UpperSlot;
};

class KestrinFAULayout {
public:
    using PieceList = llvm::SmallVector<KestrinFAUPiece, 8>;

    /* Fills an empty table from the module's metadata (missing records are
     * empty) and takes the preallocated area. Per byte: every byte its own
     * entry (the pilot-offset pass); else ranges cut at slot boundaries. */
    void build(const llvm::Module &module, bool perByte);

    /* False when the metadata reached past the table (see the header). */
    bool isComplete() const { return Complete; }
    bool isFree(unsigned slot) const { return slot < KestrinFAUSlotCount && (FreeSlots >> slot & 1); }
    /* [8·slot, 8·slot + 8) for a taken slot; {0, 0} for a free one. */
    std::pair<uint32_t, uint32_t> slotRange(unsigned slot) const;
    /* Every entry overlapping [start, end), ascending, clipped to it. */
    PieceList overlapping(uint32_t start, uint32_t end) const;
    llvm::Optional<unsigned> findFreeSlot() const;
    /* Appends the pieces of the low ([0, 4)) or high half of `slot`, placed
     * in the low or high half of a target slot. */
    void collectHalf(unsigned slot, bool readsLow, bool toLow, KestrinFAUCopyRequest &request) const;
    /* The lowest slot already holding every piece at its position: first
     * by the pieces' keys, then, when no slot holds them so, by their
     * bytes (the same data cut into pieces of other lengths). */
    llvm::Optional<unsigned> findSlotHolding(llvm::ArrayRef<KestrinFAUPiece> pieces) const;
    llvm::SmallVector<uint32_t, 2> lookupPiece(const KestrinFAUPieceKey &key) const;
    /* Takes `slot` and records the pieces (positions inside it). */
    void placePieces(unsigned slot, llvm::ArrayRef<KestrinFAUPiece> pieces);
    /* Records one piece at 8·slot + position; an entry already starting
     * there is kept, the index learns the place either way. */
    void recordPiece(unsigned slot, const KestrinFAUPiece &piece);

    void addSymbolRange(const llvm::MDNode *symbol, uint32_t sourceOffset, uint32_t length, uint32_t fauOffset,
                        bool perByte);
    void addConstant(uint64_t value, uint32_t sourceOffset, uint32_t size, uint32_t fauOffset, bool perByte);
    void addPlocRange(uint32_t sourceOffset, uint32_t length, uint32_t fauOffset, bool perByte);

    /* The entries merged into runs: adjacent entries of one symbol or of
     * `ploc` numbering that continue each other; constants never merge. */
    PieceList exportRuns() const;
    /* Replaces the module's FAU metadata (symbol `rloc` lists, the `momd`'s
     * constants and `ploc` list) by the table's contents; `max_prealloc_addr`
     * stays. false when the pool failed or a symbol run names no record of
     * the module's "symbols" (nothing changed). An incomplete
     * table writes nothing and answers true. */
    bool writeMetadata(llvm::Module &module) const;
    /* Appends the places of every piece in [offset, offset + length),
     * sorted by place and merged where they continue each other. */
    void findCopies(uint32_t offset, uint32_t length, llvm::SmallVectorImpl<KestrinFAUCopy> &out) const;

private:
    struct Entry {
        uint64_t Source;
        uint16_t SourceOffset;
        uint16_t Length;
        bool IsConstant;
    };
    void addRange(uint64_t source, bool isConstant, uint32_t sourceOffset, uint32_t length, uint32_t fauOffset,
                  bool perByte);
    void setEntry(uint32_t offset, const KestrinFAUPiece &piece, bool replace);
    /* Whether the entries from `offset` on hold exactly the piece's bytes,
     * in as many entries as they may lie in. */
    bool holdsBytes(uint32_t offset, const KestrinFAUPiece &piece) const;
    void take(unsigned slot) { FreeSlots &= ~(uint64_t(1) << slot); }

    std::map<uint32_t, Entry> Ranges;
    llvm::DenseMap<KestrinFAUPieceKey, llvm::SmallVector<uint32_t, 2>> Index;
    uint64_t FreeSlots = ~uint64_t(0);
    bool Complete = true;
};

class KestrinFAUConflictSolver {
public:
    /* `mode`: the value of "zuno-solve-fau-conflicts" (0 off, 1 nopilot,
     * 2 pilot, 3 uniform). */
    explicit KestrinFAUConflictSolver(unsigned mode) : Mode(mode) {}

    /* Builds the layout per slot, notes whether the module has `ploc`
     * ranges and reserves the preallocated area. */
    void init(const llvm::Module &module);
    /* Whether a slot's data may be copied: any slot outside the reserved
     * area; a reserved one only in modes 2 and 3 and when the module has
     * `ploc` ranges. */
    bool isCopySource(unsigned slot) const;
    /* Whether a new copy may hold bytes of no symbol (the pilot's
     * results, which the pilot then stores to the copy too): modes 2 and
     * 3. */
    bool copiesPilotResults() const { return Mode >= 2; }
    /* Whether the read halves of two slots can be served by one slot; fills
     * the request (lower slot's half first, into target bytes 0-3). */
    bool solve(unsigned slotA, bool aReadsLow, unsigned slotB, bool bReadsLow, KestrinFAUCopyRequest &request) const;
    /* Reports the slots and, unless the chosen slot was reused, records the
     * copy there. */
    KestrinFAUCommit commit(const KestrinFAUCopyRequest &request);

    KestrinFAULayout &getLayout() { return Layout; }
    const KestrinFAULayout &getLayout() const { return Layout; }

private:
    unsigned Mode;
    uint64_t Reserved = 0;
    KestrinFAULayout Layout;
    bool HasPloc = false;
};

#endif
