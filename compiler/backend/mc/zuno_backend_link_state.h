/* The link state of the target's object route: what the object streamer
 * collects per function and global variable (bytes, fixups, labels, the
 * symbols referred to), the units linked from them (one per entry point,
 * every function and global it reaches copied in), what fixup resolution
 * leaves for the container (relocations of data words, fixups of symbols
 * outside the unit), and the callbacks by which the container builder
 * fills the holes of its block tree once the code is final.
 *
 * It belongs to the object writer (which the assembler owns), so the
 * assembler's reset clears it; the target streamer opens its records. */
#ifndef ZUNO_BACKEND_LINK_STATE_H
#define ZUNO_BACKEND_LINK_STATE_H

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include <llvm/ADT/DenseMap.h>
#include <llvm/ADT/Optional.h>
#include <llvm/ADT/SmallVector.h>
#include <llvm/MC/MCFixup.h>
#include <llvm/Support/raw_ostream.h>

#include "compiler/backend/llvmext/zuno_backend_mempool.h"
#include "compiler/qcf2/zuno_qcf2.h"

namespace llvm {

class MCContext;
class MCSymbol;

/* Symbols ordered by name, byte-wise (a symbol without a name as the
 * empty name). */
struct KestrinSymbolNameLess {
    bool operator()(const MCSymbol *A, const MCSymbol *B) const;
};

/* A fixup of a record or unit: both offsets count from the start of its
 * bytes; the instruction start is that of the clause holding the fixup
 * (for a data word, the word's own offset). */
struct KestrinRecordFixup {
    MCFixup Fixup;
    uint64_t InstStart;
};

using KestrinLabelMap = std::map<const MCSymbol *, uint64_t>;

enum : uint32_t {
    KESTRIN_RECORD_FUNCTION = 0,
    KESTRIN_RECORD_GLOBAL = 1,
};

struct KestrinSymbolRecord {
    KestrinSymbolRecord(const MCSymbol *S, uint32_t Kind, uint32_t Alignment)
        : Symbol(S), Kind(Kind), Alignment(Alignment)
    {
    }
    const MCSymbol *Symbol;
    uint32_t Kind;
    uint32_t Alignment; /* bytes; 0 for functions */
    SmallVector<char, 0> Bytes;
    raw_svector_ostream Out{ Bytes };
    SmallVector<KestrinRecordFixup, 16> Fixups;
    KestrinLabelMap Labels;
    std::set<const MCSymbol *, KestrinSymbolNameLess> References;
};

/* One entry point with everything it reaches. The bytes are the root
 * record's buffer. */
struct KestrinLinkedUnit {
    const MCSymbol *Root = nullptr;
    KestrinLabelMap Labels;
    SmallVector<KestrinRecordFixup, 16> Fixups;
    SmallVectorImpl<char> *Bytes = nullptr;
};

/* The offset of a unit's first global variable; NoData when it has none. */
struct KestrinDataStart {
    static constexpr uint64_t NoData = 0xFFFFFFFFu;
    const MCSymbol *Root;
    uint64_t Offset;
};

/* A data word of a unit that holds an address: 32 bits (narrow) or 64. */
struct KestrinRelocation {
    uint64_t Offset;
    uint32_t Narrow;
};

/* A reference to a symbol the unit does not define: the code holds only
 * the addend; kinds are the stored numbers. */
struct KestrinSymbolFixup {
    uint32_t Offset;
    uint32_t Kind;
    uint32_t Addend;
    uint32_t HighHalf;
};

using KestrinRelocationList = SmallVector<KestrinRelocation, 4>;
using KestrinSymbolFixupList = SmallVector<KestrinSymbolFixup, 4>;

/* The offset of S in a unit's labels, or none: a label at the unit's first
 * byte is a label all the same. */
Optional<uint64_t> kestrinFindLabelOffset(const MCSymbol *S, const KestrinLabelMap &Labels);

class KestrinLinkState {
public:
    /* The fillers the container builder registers; false when a filler
     * could not do its part (the container is then not written). */
    using CodeCallback = std::function<bool(const char *Bytes, uint64_t Count)>;
    using ValueCallback = std::function<bool(uint64_t)>;
    using LabelCallback = std::function<bool(Optional<uint64_t>)>;
    using RelocationCallback = std::function<bool(const KestrinRelocationList &)>;
    using SymbolFixupCallback = std::function<bool(const KestrinSymbolFixupList &)>;

    KestrinLinkState();
    virtual ~KestrinLinkState();
    KestrinLinkState(const KestrinLinkState &) = delete;
    KestrinLinkState &operator=(const KestrinLinkState &) = delete;

    /* Makes S current; a record S already has keeps its kind and alignment
     * and emission continues at its end. */
    void beginRecord(const MCSymbol *S, uint32_t Kind, uint32_t Alignment);
    /* The record emission goes to; null before the first one. */
    KestrinSymbolRecord *current();
    /* Maps L to the current record's size unless L is mapped already; false
     * without a current record. */
    bool addLabel(const MCSymbol *L);

    /* Builds the units from the records; false, with an error in Ctx, when a
     * function record ends up in no unit (it is reached only through a
     * cycle), its code would be lost. */
    bool link(MCContext &Ctx);

    /* The pool the container model lives in, set up on first use; null when
     * its first chunk could not be had. */
    mempool *pool();
    void setContainerModel(cmpbe_chunk_QCF2 *Root) { Model = Root; }
    cmpbe_chunk_QCF2 *containerModel() const { return Model; }

    /* Drops everything: records, units, results, callbacks, the model and
     * the pool. */
    virtual void reset();

    const std::map<const MCSymbol *, std::unique_ptr<KestrinSymbolRecord>> &records() const { return Records; }
    const SmallVectorImpl<KestrinLinkedUnit> &units() const { return Units; }
    SmallVectorImpl<KestrinLinkedUnit> &units() { return Units; }
    const SmallVectorImpl<KestrinDataStart> &dataStarts() const { return DataStarts; }
    const KestrinLinkedUnit *unitOf(const MCSymbol *Root) const;

    DenseMap<const MCSymbol *, KestrinRelocationList> Relocations;
    DenseMap<const MCSymbol *, KestrinSymbolFixupList> SymbolFixups;

    DenseMap<const MCSymbol *, CodeCallback> CodeCallbacks;
    DenseMap<const MCSymbol *, ValueCallback> DataStartCallbacks;
    DenseMap<std::pair<const MCSymbol *, const MCSymbol *>, LabelCallback> LabelCallbacks;
    DenseMap<const MCSymbol *, RelocationCallback> RelocationCallbacks;
    DenseMap<const MCSymbol *, SymbolFixupCallback> SymbolFixupCallbacks;

private:
    void linkOne();
    void linkGroups(const SmallVectorImpl<SmallVector<const MCSymbol *, 8>> &Groups);

    cmpbe_chunk_QCF2 *Model = nullptr;
    mempool Pool{};
    mempool_allocator Allocator{};
    bool PoolReady = false;
    std::map<const MCSymbol *, std::unique_ptr<KestrinSymbolRecord>> Records;
    const MCSymbol *Current = nullptr;
    SmallVector<KestrinDataStart, 4> DataStarts;
    SmallVector<KestrinLinkedUnit, 4> Units;
};

} // namespace llvm

#endif
