/* The FAU RAM layout table and the conflict solver of the post-RA
 * scheduler. */
#include "compiler/backend/passes/zuno_backend_fau_layout.h"

#include <algorithm>

#include <llvm/ADT/Hashing.h>
#include <llvm/IR/Metadata.h>
#include <llvm/IR/Module.h>

#include "compiler/backend/llvmext/zuno_backend_metadata.h"

namespace {

// Keeps a table of which source bytes lie at which FAU RAM offset, and uses it to bring two slot
// halves together in one slot. build fills Ranges, keyed by FAU offset, from the module's records;
// Index maps a piece back to its offsets, and FreeSlots marks the unused slots. solve collects
// both halves and picks a slot that already holds them, else a free one; commit enters the new
// copy, which later solves can then reuse. writeMetadata turns the table back into records. A
// range that does not fit clears Complete, after which solve declines and writeMetadata changes
// nothing.
const char *const SymbolsName = "symbols";
const char *const ModuleName = "module_metadata";
/* `sym_idx` of a 16-bit constant, and of the 32-bit ones this table writes. */
const uint16_t Constant16 = 0xFFFE;
const uint16_t Constant32 = 0xFFFF;

// The tuple's address is the symbol's identity, so a table can be matched only against the module
// it was built from. Zero never names a symbol; addPlocRange uses it for its own ranges.
uint64_t sourceOf(const llvm::MDNode *node) { return (uint64_t)(uintptr_t)node; }

// Gives null for a missing or empty tuple and for one of another kind, so callers can walk the
// whole list and skip what is no symbol.
cmpbe_chunk_SYMB *symbolRecord(const llvm::MDNode *tuple)
{
    if (KestrinMetadata::getKind(tuple && tuple->getNumOperands() ? tuple->getOperand(0).get() : nullptr) !=
        KestrinMetadataKind::Symbol)
        return nullptr;
    return static_cast<cmpbe_chunk_SYMB *>(KestrinMetadata::getPayload(tuple));
}

} // namespace

unsigned llvm::DenseMapInfo<KestrinFAUPieceKey>::getHashValue(const KestrinFAUPieceKey &k)
{
    // The FAU offset is no part of the key: the same source bytes at two places share one Index
    // entry, which is how copies are found.
    return (unsigned)llvm::hash_combine(k.Source, k.SourceOffset, k.Length, k.IsConstant);
}

/* ---- adding ranges ------------------------------------------------------ */

void KestrinFAULayout::setEntry(uint32_t offset, const KestrinFAUPiece &piece, bool replace)
{
    const Entry entry = { piece.Source, piece.SourceOffset, piece.Length, piece.IsConstant };
    // With replace, a later range takes over an entry with the same start; without it, the entry
    // already at that offset stays.
    if (replace)
        Ranges[offset] = entry;
    else
        Ranges.emplace(offset, entry);
    // One key can list several offsets, because the same source bytes may lie in more than one
    // slot.
    Index[KestrinFAUPieceKey::of(piece)].push_back(offset);
}

// Cuts a range at slot boundaries, so an entry lies within one slot and its offset alone tells
// which. With eight-byte slots, four bytes at FAU offset 6 become two entries: offset 6 with
// source offset +0, and offset 8 with source offset +2, two bytes each.
void KestrinFAULayout::addRange(uint64_t source, bool isConstant, uint32_t sourceOffset, uint32_t length,
                                uint32_t fauOffset, bool perByte)
{
    if (length == 0)
        return;
    /* Beyond the table, or a source offset the 16-bit field cannot hold. */
    if (fauOffset >= KestrinFAUBytes || length > KestrinFAUBytes - fauOffset || sourceOffset + length > 0xFFFFu) {
        // What did not fit is missing from the table from here on, so a slot that looks free may
        // be in use. The flag stops both solving and writing back.
        Complete = false;
        return;
    }
    const uint32_t end = fauOffset + length;
    // One entry for each byte, so that a lookup by a one-byte key finds it wherever the range
    // began.
    if (perByte) {
        for (uint32_t j = fauOffset; j < end; ++j) {
            setEntry(j, { j, source, uint16_t(sourceOffset + (j - fauOffset)), 1, isConstant }, true);
            take(j / KestrinFAUSlotBytes);
        }
        return;
    }
    // The bound is inclusive to catch a range that ends inside a slot. When it ends on a boundary,
    // the last round has lo equal to hi and is skipped, which also keeps take from seeing a slot
    // past the table's end.
    for (uint32_t s = fauOffset / KestrinFAUSlotBytes; s <= end / KestrinFAUSlotBytes; ++s) {
        const uint32_t lo = std::max(fauOffset, s * KestrinFAUSlotBytes);
        const uint32_t hi = std::min(end, s * KestrinFAUSlotBytes + KestrinFAUSlotBytes);
        if (lo >= hi)
            continue;
        setEntry(lo, { lo, source, uint16_t(sourceOffset + (lo - fauOffset)), uint16_t(hi - lo), isConstant }, true);
        take(s);
    }
}

void KestrinFAULayout::addSymbolRange(const llvm::MDNode *symbol, uint32_t sourceOffset, uint32_t length,
                                      uint32_t fauOffset, bool perByte)
{
    addRange(sourceOf(symbol), false, sourceOffset, length, fauOffset, perByte);
}

// The value itself is the source, so equal constants of the same size share a key whichever record
// they came from.
void KestrinFAULayout::addConstant(uint64_t value, uint32_t sourceOffset, uint32_t size, uint32_t fauOffset,
                                   bool perByte)
{
    addRange(value, true, sourceOffset, size, fauOffset, perByte);
}

// Source zero without the constant flag marks these ranges; the flag keeps them apart from a
// constant whose value is 0.
void KestrinFAULayout::addPlocRange(uint32_t sourceOffset, uint32_t length, uint32_t fauOffset, bool perByte)
{
    addRange(0, false, sourceOffset, length, fauOffset, perByte);
}

// Symbol ranges come first, then the constants and ploc ranges of the module record. Without that
// record the symbol ranges alone make up the table.
void KestrinFAULayout::build(const llvm::Module &module, bool perByte)
{
    if (const llvm::NamedMDNode *symbols = module.getNamedMetadata(SymbolsName))
        for (const llvm::MDNode *tuple : symbols->operands())
            if (const cmpbe_chunk_SYMB *symbol = symbolRecord(tuple))
                for (uint32_t i = 0; i < symbol->nof_rloc; ++i) {
                    const cmpbe_chunk_RLOC &r = symbol->rloc[i];
                    addSymbolRange(tuple, r.uni_offset, r.size, r.reg_offset, perByte);
                }
    const cmpbe_chunk_QCF2 *record = kestrinModuleRecord(module);
    const cmpbe_chunk_MOMD *momd = record ? record->momd : nullptr;
    if (!momd)
        return;
    for (uint32_t i = 0; i < momd->nof_rloc; ++i) {
        const cmpbe_chunk_RLOC &r = momd->rloc[i];
        // A 16-bit constant is held in uni_offset alone. A 32-bit one has its upper half in size:
        // uni_offset 0 and size 0x3F80 give 0x3F800000. writeMetadata splits it the same way.
        if (r.sym_idx == Constant16)
            addConstant(r.uni_offset, 0, 2, r.reg_offset, perByte);
        else
            addConstant(r.uni_offset + (uint64_t)r.size * 65536u, 0, 4, r.reg_offset, perByte);
    }
    for (uint32_t i = 0; i < momd->nof_ploc; ++i)
        addPlocRange(momd->ploc[i].orig_offset, momd->ploc[i].size, momd->ploc[i].reg_offset, perByte);
    // Rounds the preallocated bytes up to whole slots: an address limit of 20 takes slots 0 to 2.
    // The sum is made in 64 bits so that adding 7 cannot wrap, and is then cut to the table's
    // size.
    const uint32_t taken = (uint32_t)std::min<uint64_t>(((uint64_t)momd->max_prealloc_addr + 7) / 8, KestrinFAUSlotCount);
    if (momd->max_prealloc_addr > KestrinFAUBytes)
        Complete = false;
    // These slots are taken even where no range describes their contents, so findFreeSlot does not
    // hand them out.
    for (uint32_t s = 0; s < taken; ++s)
        take(s);
}

/* ---- queries ------------------------------------------------------------ */

std::pair<uint32_t, uint32_t> KestrinFAULayout::slotRange(unsigned slot) const
{
    // A free slot and one out of range both give an empty range, for which overlapping returns no
    // pieces.
    if (slot >= KestrinFAUSlotCount || isFree(slot))
        return { 0, 0 };
    return { slot * KestrinFAUSlotBytes, slot * KestrinFAUSlotBytes + KestrinFAUSlotBytes };
}

// Returns the entries that meet the half-open range from start to end, in offset order and cut to
// it. A cut at the front moves the source offset along: an entry at 8 with source offset 0, asked
// for from 12, comes back at 12 with source offset 4.
KestrinFAULayout::PieceList KestrinFAULayout::overlapping(uint32_t start, uint32_t end) const
{
    PieceList out;
    if (start >= end || Ranges.empty())
        return out;
    auto it = Ranges.lower_bound(start);
    /* Entries never overlap, so only the one before the bound can reach in. */
    if (it != Ranges.begin()) {
        auto prev = std::prev(it);
        if (std::min(prev->first + prev->second.Length, end) > std::max(prev->first, start))
            it = prev;
    }
    for (; it != Ranges.end() && it->first < end; ++it) {
        const uint32_t lo = std::max(it->first, start);
        const uint32_t hi = std::min(it->first + it->second.Length, end);
        if (lo >= hi)
            continue;
        out.push_back({ lo, it->second.Source, uint16_t(it->second.SourceOffset + (lo - it->first)), uint16_t(hi - lo),
                        it->second.IsConstant });
    }
    return out;
}

llvm::Optional<unsigned> KestrinFAULayout::findFreeSlot() const
{
    // Counting trailing zeros is undefined for zero, so a full table has to be answered first.
    // Otherwise the lowest free slot is chosen.
    if (!FreeSlots)
        return llvm::None;
    return (unsigned)__builtin_ctzll(FreeSlots);
}

// Appends the pieces of one four-byte half of a slot, with offsets relative to the slot the copy
// will fill. Example: slot 5 holds bytes 40 to 47 from source offset 16; reading its high half
// into the low half gives a piece at offset 0 with source offset 20 and length 4.
void KestrinFAULayout::collectHalf(unsigned slot, bool readsLow, bool toLow, KestrinFAUCopyRequest &request) const
{
    const uint32_t selLo = readsLow ? 0 : 4, selHi = selLo + 4, target = toLow ? 0 : 4;
    const std::pair<uint32_t, uint32_t> range = slotRange(slot);
    for (const KestrinFAUPiece &p : overlapping(range.first, range.second)) {
        const uint32_t rel = p.Offset - slot * KestrinFAUSlotBytes;
        const uint32_t lo = std::max(selLo, rel), hi = std::min(selHi, rel + p.Length);
        if (lo < hi)
            request.Pieces.push_back(
                { lo - selLo + target, p.Source, uint16_t(p.SourceOffset + (lo - rel)), uint16_t(hi - lo), p.IsConstant });
    }
}

// Matches the whole key: bytes that lie inside a longer entry, or across two shorter ones, are not
// found here. holdsBytes covers those.
llvm::SmallVector<uint32_t, 2> KestrinFAULayout::lookupPiece(const KestrinFAUPieceKey &key) const
{
    auto it = Index.find(key);
    return it == Index.end() ? llvm::SmallVector<uint32_t, 2>() : it->second;
}

// Checks byte for byte, however the table has cut the run. Each entry must start where the one
// before ended, in FAU RAM and in the source alike.
bool KestrinFAULayout::holdsBytes(uint32_t offset, const KestrinFAUPiece &piece) const
{
    uint32_t next = offset, sourceOffset = piece.SourceOffset;
    for (const KestrinFAUPiece &e : overlapping(offset, offset + piece.Length)) {
        if (e.Offset != next || e.Source != piece.Source || e.IsConstant != piece.IsConstant ||
            e.SourceOffset != sourceOffset)
            return false;
        next += e.Length;
        sourceOffset += e.Length;
    }
    // Falls short when the last entries are missing; a gap before or between entries already
    // failed the offset test.
    return next == offset + piece.Length;
}

// Finds a slot in which every piece lies at its wanted place. The quick way intersects, piece by
// piece, a 64-bit mask of the slots Index names for it; the slower way compares bytes in the taken
// slots.
llvm::Optional<unsigned> KestrinFAULayout::findSlotHolding(llvm::ArrayRef<KestrinFAUPiece> pieces) const
{
    uint64_t candidates = ~uint64_t(0);
    for (const KestrinFAUPiece &p : pieces) {
        auto it = Index.find(KestrinFAUPieceKey::of(p));
        uint64_t holding = 0;
        // Only an occurrence at the same place within its slot counts: a piece wanted at offset 4
        // matches FAU offset 44, slot 5, but not 40.
        if (it != Index.end())
            for (uint32_t x : it->second)
                if (x % KestrinFAUSlotBytes == p.Offset)
                    holding |= uint64_t(1) << (x / KestrinFAUSlotBytes);
        candidates &= holding;
    }
    if (candidates) /* an empty list answers slot 0 */
        return (unsigned)__builtin_ctzll(candidates);
    /* The same bytes may lie in pieces of other lengths: a copy an earlier
     * function of the module made is read back as one run where this
     * request has two halves, or two halves where it has one. Such a slot
     * holds them as well as one with the same pieces does. */
    for (uint64_t taken = ~FreeSlots; taken; taken &= taken - 1) {
        const unsigned slot = (unsigned)__builtin_ctzll(taken);
        bool all = true;
        for (const KestrinFAUPiece &p : pieces)
            all = all && p.Offset + p.Length <= KestrinFAUSlotBytes &&
                  holdsBytes(slot * KestrinFAUSlotBytes + p.Offset, p);
        if (all)
            return slot;
    }
    return llvm::None;
}

// Turns the offset within the slot into a table offset. An entry already at that offset is kept.
void KestrinFAULayout::recordPiece(unsigned slot, const KestrinFAUPiece &piece)
{
    setEntry(slot * KestrinFAUSlotBytes + piece.Offset, piece, false);
}

void KestrinFAULayout::placePieces(unsigned slot, llvm::ArrayRef<KestrinFAUPiece> pieces)
{
    take(slot);
    for (const KestrinFAUPiece &p : pieces)
        recordPiece(slot, p);
}

// Joins entries that addRange cut at slot boundaries back into runs, so that they need fewer
// records: two eight-byte entries at 0 and 8 with source offsets 0 and 8 become one run of 16
// bytes.
KestrinFAULayout::PieceList KestrinFAULayout::exportRuns() const
{
    PieceList runs;
    for (const auto &e : Ranges) {
        const Entry &r = e.second;
        if (!runs.empty()) {
            KestrinFAUPiece &head = runs.back();
            // Constants stay apart, since their records hold at most four bytes of a value. The
            // length limit keeps a joined run within the 16-bit field.
            if (!head.IsConstant && !r.IsConstant && head.Source == r.Source && e.first == head.Offset + head.Length &&
                r.SourceOffset == head.SourceOffset + head.Length && head.Length + r.Length <= 0xFFFFu) {
                head.Length = uint16_t(head.Length + r.Length);
                continue;
            }
        }
        runs.push_back({ e.first, r.Source, r.SourceOffset, r.Length, r.IsConstant });
    }
    return runs;
}

// Lists the places that hold the same bytes as the given range, joined into runs. An entry wholly
// inside the range is also found at its own offset, so callers can meet copies with Offset equal
// to OtherOffset.
void KestrinFAULayout::findCopies(uint32_t offset, uint32_t length, llvm::SmallVectorImpl<KestrinFAUCopy> &out) const
{
    if (offset >= KestrinFAUBytes)
        return;
    llvm::SmallVector<KestrinFAUCopy, 8> found;
    for (const KestrinFAUPiece &p : overlapping(offset, (uint32_t)std::min<uint64_t>((uint64_t)offset + length, KestrinFAUBytes))) {
        auto it = Index.find(KestrinFAUPieceKey::of(p));
        if (it != Index.end())
            for (uint32_t x : it->second)
                found.push_back({ p.Offset, x, p.Length });
    }
    // Sorting by the other offset puts the parts of one copy side by side. With eight-byte entries
    // at 0 and 8 and copies at 32 and 40, the order 0, 8, 32, 40 joins into two runs of 16 bytes.
    std::stable_sort(found.begin(), found.end(),
                     [](const KestrinFAUCopy &a, const KestrinFAUCopy &b) { return a.OtherOffset < b.OtherOffset; });
    // Results the caller already had in the list are never joined with new ones.
    const size_t first = out.size();
    for (const KestrinFAUCopy &r : found) {
        if (out.size() > first) {
            KestrinFAUCopy &head = out.back();
            if (head.Offset + head.Length == r.Offset && head.OtherOffset + head.Length == r.OtherOffset) {
                head.Length += r.Length;
                continue;
            }
        }
        out.push_back(r);
    }
}

/* ---- write-back --------------------------------------------------------- */

bool KestrinFAULayout::writeMetadata(llvm::Module &module) const
{
    // An incomplete table lacks ranges that the records still describe, so writing it would drop
    // them. Keeping the records is no failure.
    if (!Complete)
        return true;
    const PieceList runs = exportRuns();

    /* Count what each list receives. A constant run becomes 32-bit entries
     * for its whole words and a 16-bit entry for a half-word rest; a lone
     * odd byte has no entry form (constants lie at even offsets in
     * 2- or 4-byte sizes, and copies cut them at 4-byte halves). */
    uint32_t constants = 0, plocs = 0;
    llvm::DenseMap<uint64_t, uint32_t> perSymbol;
    for (const KestrinFAUPiece &r : runs) {
        // Must count just what the loop at the end writes, as the arrays are sized by it. Six
        // bytes give 6 / 4 + 2 / 2 = 2 entries, one of 32 and one of 16 bits.
        if (r.IsConstant)
            constants += r.Length / 4 + (r.Length % 4) / 2;
        else if (r.Source)
            ++perSymbol[r.Source];
        else
            ++plocs;
    }

    const llvm::NamedMDNode *symbols = module.getNamedMetadata(SymbolsName);
    cmpbe_chunk_QCF2 *record = kestrinModuleRecord(module);
    if (!record && (constants || plocs)) {
        record = kestrinCreateModuleRecord(module);
        if (!record)
            return false;
    }
    // New arrays come from the pool behind the module's metadata, taken from the module record or
    // else from the first symbol. With neither, a nonzero request fails.
    mempool *pool = nullptr;
    if (const llvm::NamedMDNode *named = module.getNamedMetadata(ModuleName))
        if (named->getNumOperands())
            pool = KestrinMetadata::getPoolContext(named->getOperand(0));
    if (!pool && symbols && symbols->getNumOperands())
        pool = KestrinMetadata::getPoolContext(symbols->getOperand(0));

    auto allocate = [&](uint32_t count, size_t size) -> void * {
        if (!count)
            return nullptr;
        return pool ? kestrin_pool_alloc(pool, (uint64_t)count * size) : nullptr;
    };
    /* Everything is allocated before anything changes. */
    cmpbe_chunk_MOMD *momd = record ? record->momd : nullptr;
    const bool newMomd = record && !momd && (constants || plocs);
    if (newMomd && !(momd = static_cast<cmpbe_chunk_MOMD *>(allocate(1, sizeof(cmpbe_chunk_MOMD)))))
        return false;
    auto *constArray = static_cast<cmpbe_chunk_RLOC *>(allocate(constants, sizeof(cmpbe_chunk_RLOC)));
    auto *plocArray = static_cast<cmpbe_chunk_PLOC *>(allocate(plocs, sizeof(cmpbe_chunk_PLOC)));
    if ((constants && !constArray) || (plocs && !plocArray))
        return false;
    /* Sources are only compared, never followed: a symbol run must name a
     * record of this module's "symbols". */
    llvm::DenseMap<uint64_t, cmpbe_chunk_SYMB *> records;
    if (symbols)
        for (const llvm::MDNode *tuple : symbols->operands())
            if (cmpbe_chunk_SYMB *symbol = symbolRecord(tuple))
                records[sourceOf(tuple)] = symbol;
    llvm::DenseMap<uint64_t, cmpbe_chunk_RLOC *> symbolArrays;
    for (const auto &s : perSymbol) {
        // A source that names no symbol of this module would leave its run without a record to go
        // to.
        if (!records.count(s.first))
            return false;
        cmpbe_chunk_RLOC *array = static_cast<cmpbe_chunk_RLOC *>(allocate(s.second, sizeof(cmpbe_chunk_RLOC)));
        if (!array)
            return false;
        symbolArrays[s.first] = array;
    }

    if (newMomd)
        record->momd = momd;
    // The counts restart at zero because they serve as write positions while the runs are entered.
    if (momd) {
        momd->nof_rloc = 0;
        momd->rloc = constArray;
        momd->nof_ploc = 0;
        momd->ploc = plocArray;
    }
    if (symbols)
        for (const llvm::MDNode *tuple : symbols->operands())
            if (cmpbe_chunk_SYMB *symbol = symbolRecord(tuple)) {
                // A symbol without runs must lose its old array as well, or it would go on
                // describing ranges the table does not have.
                auto it = symbolArrays.find(sourceOf(tuple));
                symbol->nof_rloc = 0;
                symbol->rloc = it == symbolArrays.end() ? nullptr : it->second;
            }

    for (const KestrinFAUPiece &r : runs) {
        if (r.IsConstant) {
            /* The run's own bytes of the value, from its source offset. */
            uint32_t at = 0;
            while (r.Length - at >= 2) {
                const uint32_t size = r.Length - at >= 4 ? 4 : 2;
                // Picks the run's bytes out of the value. If 0x3F800000 was cut after two bytes,
                // the second part has source offset 2, so the shift is 16 and the 16-bit entry
                // holds 0x3F80.
                const uint32_t shift = (8u * (r.SourceOffset + at)) % 64u;
                const uint32_t bits = (uint32_t)(r.Source >> shift);
                cmpbe_chunk_RLOC &e = momd->rloc[momd->nof_rloc++];
                e.sym_idx = size == 4 ? Constant32 : Constant16;
                e.reg_offset = uint16_t(r.Offset + at);
                e.uni_offset = uint16_t(bits);
                e.size = size == 4 ? uint16_t(bits >> 16) : 0;
                at += size;
            }
        } else if (r.Source) {
            // The lookup cannot miss: each symbol source was checked against these records before
            // anything was changed.
            cmpbe_chunk_SYMB *symbol = records.lookup(r.Source);
            cmpbe_chunk_RLOC &e = symbol->rloc[symbol->nof_rloc++];
            e.sym_idx = 0;
            e.reg_offset = uint16_t(r.Offset);
            e.uni_offset = r.SourceOffset;
            e.size = r.Length;
        } else {
            cmpbe_chunk_PLOC &e = momd->ploc[momd->nof_ploc++];
            e.reg_offset = uint16_t(r.Offset);
            e.size = r.Length;
            e.orig_offset = r.SourceOffset;
        }
    }
    return true;
}

/* ---- the conflict solver ------------------------------------------------ */

void KestrinFAUConflictSolver::init(const llvm::Module &module)
{
    // Whole-slot entries rather than single bytes, so the pieces of a request match the Index keys
    // of ranges that fill a half.
    Layout.build(module, false);
    const cmpbe_chunk_QCF2 *record = kestrinModuleRecord(module);
    const cmpbe_chunk_MOMD *momd = record ? record->momd : nullptr;
    if (!momd)
        return;
    HasPloc = momd->nof_ploc != 0;
    const uint64_t slots = ((uint64_t)momd->max_prealloc_addr + 7) / 8;
    // A shift by 64 is undefined, hence the separate case for a full table. An address limit of 20
    // gives 3 slots and the mask 0b111.
    Reserved = slots >= KestrinFAUSlotCount ? ~uint64_t(0) : (uint64_t(1) << slots) - 1;
}

// Slots above the preallocated area can be copied from in any mode. Those inside it need mode 2 or
// higher and a module that has ploc ranges.
bool KestrinFAUConflictSolver::isCopySource(unsigned slot) const
{
    if (slot >= KestrinFAUSlotCount)
        return false;
    if (!(Reserved >> slot & 1))
        return true;
    return Mode >= 2 && HasPloc;
}

// Fills the request but leaves the table alone, so a free slot stays on offer until commit takes
// it. The halves are appended, so request must arrive without pieces.
bool KestrinFAUConflictSolver::solve(unsigned slotA, bool aReadsLow, unsigned slotB, bool bReadsLow,
                                     KestrinFAUCopyRequest &request) const
{
    if (!Layout.isComplete() || !isCopySource(slotA) || !isCopySource(slotB))
        return false;
    // The lower slot supplies the low half of the copy whichever way the operands came, so both
    // orders give the same request. For slot 9 low and slot 3 high, slot 3's high half goes to
    // bytes 0 to 3 and slot 9's low half to bytes 4 to 7.
    if (slotA > slotB) {
        std::swap(slotA, slotB);
        std::swap(aReadsLow, bReadsLow);
    }
    request.LowerSlot = (int32_t)slotA;
    request.UpperSlot = (int32_t)slotB;
    Layout.collectHalf(slotA, aReadsLow, true, request);
    Layout.collectHalf(slotB, bReadsLow, false, request);
    // Reuse is tried first, as it costs no slot.
    if (llvm::Optional<unsigned> holding = Layout.findSlotHolding(request.Pieces)) {
        request.ChosenSlot = (int32_t)*holding;
        request.Reuse = true;
        return true;
    }
    if (llvm::Optional<unsigned> free = Layout.findFreeSlot()) {
        request.ChosenSlot = (int32_t)*free;
        request.Reuse = false;
        return true;
    }
    return false;
}

KestrinFAUCommit KestrinFAUConflictSolver::commit(const KestrinFAUCopyRequest &request)
{
    // A reused slot already has its entries, so only a new copy is entered and its slot taken.
    if (!request.Reuse && request.ChosenSlot >= 0 && request.ChosenSlot < (int32_t)KestrinFAUSlotCount)
        Layout.placePieces((unsigned)request.ChosenSlot, request.Pieces);
    return { request.ChosenSlot, request.LowerSlot, request.UpperSlot };
}
