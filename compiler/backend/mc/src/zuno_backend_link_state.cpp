/*
 * Gathers emitted bytes, labels and fixups per symbol, then joins them into linked units, one for
 * each entry function. beginRecord() selects the record that current() and addLabel() work on, and
 * link() runs once all records are filled. It follows the references between records, orders each
 * group with functions before data, and appends the members to the root's bytes. Units point into
 * the bytes of Records, so the records have to live as long as the units. link() also moves labels
 * and fixups out of the root records, so reset() is needed before the state is used for another
 * round.
 */
#include "compiler/backend/mc/zuno_backend_link_state.h"

#include <stdlib.h>

#include <algorithm>

#include <llvm/ADT/STLExtras.h>
#include <llvm/MC/MCContext.h>
#include <llvm/MC/MCSymbol.h>

using namespace llvm;

namespace {

StringRef nameOf(const MCSymbol *S)
{
    // A null symbol counts as one with an empty name, which lets the name comparison accept null.
    return S ? S->getName() : StringRef();
}

void *poolAlloc(uint32_t Size)
{
    return malloc(Size);
}

void poolFree(void *P)
{
    free(P);
}

void padTo16(SmallVectorImpl<char> &Bytes)
{
    // A size of 20 grows to 32 with zero bytes; 0 and 16 stay as they are.
    Bytes.resize(alignTo(Bytes.size(), 16), '\0');
}

} // namespace

// Orders by name rather than address, so iteration doesn't depend on where symbols were allocated.
// Two different symbols with equal names count as equivalent.
bool KestrinSymbolNameLess::operator()(const MCSymbol *A, const MCSymbol *B) const
{
    return nameOf(A) < nameOf(B);
}

Optional<uint64_t> llvm::kestrinFindLabelOffset(const MCSymbol *S, const KestrinLabelMap &Labels)
{
    auto It = Labels.find(S);
    if (It == Labels.end())
        return None;
    return It->second;
}

KestrinLinkState::KestrinLinkState() = default;

KestrinLinkState::~KestrinLinkState()
{
    // The pool is set up on first use, so there may be nothing to release.
    if (PoolReady)
        mempool_term(&Pool);
}

// Makes S current and creates its record on first sight. Coming back to a symbol continues the old
// record, and the Kind and Alignment passed then are ignored.
void KestrinLinkState::beginRecord(const MCSymbol *S, uint32_t Kind, uint32_t Alignment)
{
    Current = S;
    auto &Slot = Records[S];
    if (!Slot)
        Slot = std::make_unique<KestrinSymbolRecord>(S, Kind, Alignment);
}

KestrinSymbolRecord *KestrinLinkState::current()
{
    if (!Current)
        return nullptr;
    auto It = Records.find(Current);
    return It == Records.end() ? nullptr : It->second.get();
}

// Binds the label to the end of the bytes written so far, so it must be called before the bytes it
// marks are appended. A label already present keeps its first offset, and the result is still
// true. False means no record is current.
bool KestrinLinkState::addLabel(const MCSymbol *L)
{
    KestrinSymbolRecord *R = current();
    if (!R)
        return false;
    R->Labels.emplace(L, R->Bytes.size());
    return true;
}

mempool *KestrinLinkState::pool()
{
    // PoolReady is set only after a successful start. After a failure the caller gets null and the
    // next call tries again.
    if (!PoolReady) {
        mempool_allocator_init(&Allocator, poolAlloc, poolFree);
        if (!mempool_init(&Pool, 0, &Allocator))
            return nullptr;
        PoolReady = true;
    }
    return &Pool;
}

// Finds a unit by the address of its root symbol. A symbol that was merged in behind a root isn't
// found here, and the result dies with Units in reset().
const KestrinLinkedUnit *KestrinLinkState::unitOf(const MCSymbol *Root) const
{
    for (const KestrinLinkedUnit &U : Units)
        if (U.Root == Root)
            return &U;
    return nullptr;
}

void KestrinLinkState::reset()
{
    Model = nullptr;
    Records.clear();
    Current = nullptr;
    Units.clear();
    DataStarts.clear();
    Relocations.clear();
    SymbolFixups.clear();
    CodeCallbacks.clear();
    DataStartCallbacks.clear();
    LabelCallbacks.clear();
    RelocationCallbacks.clear();
    SymbolFixupCallbacks.clear();
    // Memory handed out from the pool ends here; the next pool() call starts a fresh one.
    if (PoolReady) {
        mempool_term(&Pool);
        PoolReady = false;
    }
}

void KestrinLinkState::linkOne()
{
    /* A lone record is its own unit, as emitted: no padding, whatever its
     * kind. */
    KestrinSymbolRecord &R = *Records.begin()->second;
    KestrinLinkedUnit U;
    U.Root = R.Symbol;
    // Labels and fixups are moved out, while the bytes stay in the record and are only pointed to.
    U.Labels = std::move(R.Labels);
    U.Labels.emplace(R.Symbol, 0);
    U.Fixups = std::move(R.Fixups);
    U.Bytes = &R.Bytes;
    Units.push_back(std::move(U));
    DataStarts.push_back({ R.Symbol, KestrinDataStart::NoData });
}

bool KestrinLinkState::link(MCContext &Ctx)
{
    // With one record there is nothing to order or merge, so the reference checks below are
    // skipped and even a lone global variable gets a unit.
    if (Records.size() == 1) {
        linkOne();
        return true;
    }

    /* One element per name; the first record of a name stands for it. */
    std::map<StringRef, const MCSymbol *> Names;
    for (const auto &Entry : Records)
        Names.emplace(nameOf(Entry.first), Entry.first);
    if (Names.empty())
        return true;

    /* Who refers to whom. A symbol some other record refers to is no entry
     * point; a record referring to itself (recursion, its own address)
     * stays one. */
    std::set<const MCSymbol *> Referred;
    std::map<const MCSymbol *, SmallVector<const MCSymbol *, 4>> Graph;
    for (const auto &Entry : Records) {
        const KestrinSymbolRecord &R = *Entry.second;
        for (const MCSymbol *Ref : R.References) {
            auto It = Names.find(nameOf(Ref));
            // A reference to a name without a record isn't part of the graph.
            if (It == Names.end())
                continue;
            Graph[Entry.first].push_back(It->second);
            if (It->second != Entry.first)
                Referred.insert(It->second);
        }
    }

    /* Every entry function with what it reaches, depth first, successors
     * by name; then functions before global variables. */
    SmallVector<SmallVector<const MCSymbol *, 8>, 4> Groups;
    std::set<const MCSymbol *> Placed;
    for (const auto &Name : Names) {
        const MCSymbol *X = Name.second;
        // Roots are functions that no other record refers to. A root is therefore in no other
        // group, which linkGroups() relies on when it grows the root's bytes in place.
        if (Referred.count(X) || Records.at(X)->Kind != KESTRIN_RECORD_FUNCTION)
            continue;
        SmallVector<const MCSymbol *, 8> Group;
        // Ends cycles and repeated visits within one root. It is new for each root, so a function
        // shared by two roots is placed in both groups.
        std::set<const MCSymbol *> InGroup;
        SmallVector<const MCSymbol *, 16> Stack{ X };
        while (!Stack.empty()) {
            const MCSymbol *Y = Stack.pop_back_val();
            if (!InGroup.insert(Y).second)
                continue;
            Group.push_back(Y);
            auto It = Graph.find(Y);
            if (It != Graph.end())
                for (const MCSymbol *Next : reverse(It->second))
                    Stack.push_back(Next);
        }
        // The root stays first because the sort starts behind it. Stability keeps the depth-first
        // order within the functions and within the data.
        std::stable_sort(Group.begin() + 1, Group.end(), [this](const MCSymbol *A, const MCSymbol *B) {
            return Records.at(A)->Kind == KESTRIN_RECORD_FUNCTION && Records.at(B)->Kind != KESTRIN_RECORD_FUNCTION;
        });
        Placed.insert(Group.begin(), Group.end());
        Groups.push_back(std::move(Group));
    }

    /* Functions that reach each other but that no entry point reaches
     * would leave no trace in the output. */
    bool Ok = true;
    // In a cycle such as A to B to A, both are referred to and neither becomes a root. All such
    // functions are reported before the failure is returned, and no unit has been built by then.
    for (const auto &Name : Names) {
        const KestrinSymbolRecord &R = *Records.at(Name.second);
        if (R.Kind == KESTRIN_RECORD_FUNCTION && !Placed.count(Name.second)) {
            Ctx.reportError(SMLoc(), "function '" + Name.first +
                                         "' is reached only through a cycle of references: no entry point holds it");
            Ok = false;
        }
    }
    if (!Ok)
        return false;
    linkGroups(Groups);
    return true;
}

void KestrinLinkState::linkGroups(const SmallVectorImpl<SmallVector<const MCSymbol *, 8>> &Groups)
{
    for (const auto &Group : Groups) {
        const MCSymbol *Root = Group.front();
        KestrinSymbolRecord &R0 = *Records.at(Root);
        KestrinLinkedUnit U;
        U.Root = Root;
        U.Labels = std::move(R0.Labels);
        U.Labels.emplace(Root, 0);
        U.Fixups = std::move(R0.Fixups);
        U.Bytes = &R0.Bytes;
        // The root's own bytes become the unit's buffer, so they are padded before anything is
        // appended.
        padTo16(R0.Bytes);
        bool GlobalSeen = false;
        /* Every member after the root goes behind the bytes so far, even
         * when the root is empty: its labels and fixups are the unit's
         * only through the merge below. */
        for (const MCSymbol *X : drop_begin(Group)) {
            // Unlike the root, a member may belong to several groups. Its bytes, labels and fixups
            // are therefore copied, never moved, and padding it a second time changes nothing.
            KestrinSymbolRecord &RX = *Records.at(X);
            padTo16(RX.Bytes);
            // A global aligned to 64 behind 48 bytes starts at 64. Alignments under 16 are raised
            // to 16.
            if (RX.Kind == KESTRIN_RECORD_GLOBAL)
                R0.Bytes.resize(alignTo(R0.Bytes.size(), std::max<uint64_t>(RX.Alignment, 16)), '\0');
            const uint64_t Offset = R0.Bytes.size();
            U.Labels.emplace(X, Offset);
            // Functions come first in the group, so the first other member marks the start of the
            // data.
            if (RX.Kind != KESTRIN_RECORD_FUNCTION && !GlobalSeen) {
                DataStarts.push_back({ Root, Offset });
                GlobalSeen = true;
            }
            for (const KestrinRecordFixup &F : RX.Fixups) {
                KestrinRecordFixup Moved = F;
                // Positions inside the member become positions in the unit: a fixup at 8 in a
                // member placed at 48 moves to 56, and the instruction start moves along with it.
                Moved.Fixup = MCFixup::create(uint32_t(F.Fixup.getOffset() + Offset), F.Fixup.getValue(),
                                              F.Fixup.getKind(), F.Fixup.getLoc());
                Moved.InstStart = F.InstStart + Offset;
                U.Fixups.push_back(Moved);
            }
            for (const auto &L : RX.Labels)
                U.Labels.emplace(L.first, L.second + Offset);
            R0.Bytes.append(RX.Bytes.begin(), RX.Bytes.end());
        }
        Units.push_back(std::move(U));
        // Every unit gets one entry in DataStarts, with this marker when it holds no data.
        if (!GlobalSeen)
            DataStarts.push_back({ Root, KestrinDataStart::NoData });
    }
}
