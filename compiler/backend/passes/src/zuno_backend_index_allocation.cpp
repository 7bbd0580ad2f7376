/* ZunoIndexAllocation: gives attributes, images, combined image-samplers
 * and samplers their hardware indices. Shader code names a resource through
 * an index intrinsic whose operand is the resource's symbol record; the pass
 * writes each symbol's index into the record's `address`, replaces the
 * symbol's index calls by that constant and folds the arithmetic built on
 * them.
 *
 * Each intrinsic and index space has its own group of records and its own
 * map of free index ranges. Explicit indices come first: attributes and
 * images keep theirs even when they overlap another explicit one, samplers
 * and image-samplers only when the range is still free. Then the records
 * the texture-combine analysis marks as users of the short index fields of
 * the dual-texture, varying-texture and simple-sample forms are tried below
 * 4 (pairs of a dual-texture group below 3, the simple-sample list below
 * 8); everything else is handed out first-fit in priority order.
 *
 * Ranges are kept in 64 bits, so an explicit index near the top of the
 * 32-bit space cannot wrap into a low range, and a record of zero slots
 * takes an index without taking a range. */
#include <llvm/Analysis/ConstantFolding.h>
#include <llvm/Analysis/TargetLibraryInfo.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/DiagnosticInfo.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Metadata.h>
#include <llvm/IR/Module.h>

#include <map>
#include <set>
#include <vector>

#include "compiler/backend/llvmext/zuno_backend_mempool.h"
#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/passes/src/zuno_backend_passes_priv.h"
#include "compiler/backend/passes/zuno_backend_ir_helpers.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;
using namespace KestrinIntrinsic;

// Runs a module through a fixed sequence in runOnModule: records are collected into groups,
// explicit indices claimed, samplers weighed, paired and placed, then short-field users and
// finally the remaining groups served. A new assignment is followed by replaceCalls, which puts a
// constant in place of the calls and queues their users in FoldWorklist for foldConstants.
// Replaced calls are erased at the end of each step, so the next step can tell from the use lists
// which intrinsics still need work. Groups owns the records; combine sets, queues and partners
// only point into them. writeBack must therefore run before releaseMemory.
char ZunoIndexAllocation::ID = 0;

namespace {

// One row per index intrinsic. Groups keep a pointer to their row, so the table needs static
// lifetime.
struct IndexIntrinsicInfo {
    unsigned IntrinsicID;
    // When set, symbols are split into groups by spaceOf, and equal indices in different spaces do
    // not collide.
    bool PerSpace;
    // Decides how reserveExplicitIndices claims a range: set, it uses reserve, which cannot fail;
    // clear, it uses take, which refuses a range that is not wholly free.
    bool AllowsOverlap;
};

/* In collection order. */
const IndexIntrinsicInfo zunop_index_intrinsics[] = {
    { kestrin_get_attribute_index, true, true },
    { kestrin_get_image_index, true, true },
    { kestrin_get_sampler_index, true, false },
    { kestrin_get_imagesampler_index, true, false },
};
// The ID must be one of the table's; any other value reaches llvm_unreachable, which is undefined
// behaviour in a build without assertions.
const IndexIntrinsicInfo &zunop_row(unsigned ID)
{
    for (const IndexIntrinsicInfo &Row : zunop_index_intrinsics)
        if (Row.IntrinsicID == ID)
            return Row;
    llvm_unreachable("not an index intrinsic");
}

// Exclusive end of the index space. The largest index handed out is thus 0xFFFFFFFE, which keeps
// 0xFFFFFFFF usable in a symbol's address as the mark for having no index.
const uint64_t zunop_space_end = 0xFFFFFFFFu;

/* The module's declaration of an index intrinsic; null when it has none (so
 * the intrinsic has no use). */
Function *zunop_declaration(const Module &M, unsigned ID)
{
    Function *F = M.getFunction(kestrinIntrinsicName(ID));
    // The name alone is not enough: the function must also be recognised as this intrinsic, or it
    // is treated as absent.
    return F && kestrinGetIntrinsicID(F) == ID ? F : nullptr;
}


/* The symbol tuple an index call names; null when its operand is none. */
MDNode *zunop_symbol_of(const CallInst *Call)
{
    auto *Operand = dyn_cast<MetadataAsValue>(Call->getArgOperand(0));
    return Operand ? dyn_cast<MDNode>(Operand->getMetadata()) : nullptr;
}

// Accepts a null symbol and then returns null, so the result of zunop_symbol_of can be passed
// straight in.
cmpbe_chunk_SYMB *zunop_payload(const MDNode *Symbol)
{
    return Symbol ? static_cast<cmpbe_chunk_SYMB *>(KestrinMetadata::getPayload(Symbol)) : nullptr;
}

} // namespace

// The allocation state of one symbol within one group. Records are held by unique_ptr, so the raw
// pointers in BySymbol, Queue, Partner and CombineSets stay valid while the owning vector grows.
struct ZunoIndexAllocation::Record {
    // Numbered from 0 within the group and used as the key of Assigned; records of different
    // groups can share a value.
    uint32_t Seq;
    uint32_t Order; /* creation number over all groups: the last priority key */
    MDNode *Symbol;
    uint32_t Slots;
    // Starts at 1 and is raised for each texture use in weighTextureUses. It is part of the sort
    // key of the priority sets, so it may change only while the record is in none of them.
    int32_t Weight = 1;
    // Placement constraint read by allocateGroup: 1 and 3 want a start below 4, 2 wants a low
    // start together with Partner, and 0 takes the first fit. A record that cannot be satisfied
    // drops to 0.
    int32_t Class = 0;
    Record *Partner = nullptr;
    int32_t CombineSet = -1; /* index into CombineSets */
};

namespace {

/* Higher weight first, then fewer slots, then creation order. */
struct zunop_by_priority {
    bool operator()(const ZunoIndexAllocation::Record *A, const ZunoIndexAllocation::Record *B) const
    {
        if (A->Weight != B->Weight)
            return A->Weight > B->Weight;
        if (A->Slots != B->Slots)
            return A->Slots < B->Slots;
        // Order is unique over all groups, so two distinct records never compare equal. With a
        // per-group number, pairCombineSets, which mixes groups in one set, could silently lose a
        // record.
        return A->Order < B->Order;
    }
};

} // namespace

// The records and the free index space of one intrinsic and space. FreeRanges holds disjoint,
// non-empty half-open ranges; take and reserve keep it so by dropping empty remainders.
struct ZunoIndexAllocation::Group {
    const IndexIntrinsicInfo *Info = nullptr;
    uint32_t NextSeq = 0;
    std::vector<std::unique_ptr<Record>> Records;
    DenseMap<const MDNode *, Record *> BySymbol;
    std::set<Record *, zunop_by_priority> Queue;
    std::map<uint32_t, std::pair<Record *, uint32_t>> Assigned; /* by seq */
    std::map<uint64_t, uint64_t> FreeRanges;                     /* start -> end, exclusive */

    Group() { FreeRanges.emplace(0, zunop_space_end); }

    bool isAssigned(const Record *R) const { return Assigned.count(R->Seq) != 0; }
    // Null means unassigned, which sets it apart from index 0. The pointer leads into a map node
    // and stays valid while other entries are added.
    const uint32_t *indexOf(const Record *R) const
    {
        auto It = Assigned.find(R->Seq);
        return It == Assigned.end() ? nullptr : &It->second.second;
    }
    Record *find(const MDNode *Symbol) const
    {
        auto It = BySymbol.find(Symbol);
        return It == BySymbol.end() ? nullptr : It->second;
    }

    /* The start of the first free range of at least `Slots` indices. */
    Optional<uint64_t> firstFit(uint32_t Slots) const
    {
        // The map is ordered by start, so the lowest fitting range wins. With [0,1) and [4,9)
        // free, one slot yields 0 and two slots yield 4. A request for zero slots accepts the
        // first range whatever its length.
        for (const auto &Range : FreeRanges)
            if (Range.second - Range.first >= Slots)
                return Range.first;
        return None;
    }

    /* Takes [Index, Index + Slots) out of the one free range that holds it;
     * false when none does. Zero slots take nothing and always fit. */
    bool take(uint64_t Index, uint32_t Slots)
    {
        if (Slots == 0)
            return true;
        const uint64_t End = Index + Slots;
        // upper_bound finds the first range starting after Index, so the one before it is the only
        // range that can contain Index. If there is none before it, Index lies below all free
        // space.
        auto It = FreeRanges.upper_bound(Index);
        if (It == FreeRanges.begin())
            return false;
        --It;
        const uint64_t S = It->first, E = It->second;
        // This also rejects an Index in a gap: with [0,3) and [5,9) free, Index 3 selects [0,3),
        // and End 4 exceeds 3.
        if (End > E)
            return false;
        // The range is removed and its leftovers put back. Taking 2 slots at 3 from [0,9) leaves
        // [0,3) and [5,9).
        FreeRanges.erase(It);
        if (S < Index)
            FreeRanges.emplace(S, Index);
        if (End < E)
            FreeRanges.emplace(End, E);
        return true;
    }

    /* Takes [Index, Index + Slots) out of whatever free ranges it overlaps. */
    void reserve(uint64_t Index, uint32_t Slots)
    {
        const uint64_t End = Index + Slots;
        if (Slots == 0)
            return;
        // Starts one range early, because a range beginning at or before Index may still reach
        // into the reserved span.
        auto It = FreeRanges.upper_bound(Index);
        if (It != FreeRanges.begin())
            --It;
        // Parts that are already taken are simply passed over. With [0,3) and [5,9) free,
        // reserving 3 slots at 4 skips the first range and cuts the second to [7,9).
        while (It != FreeRanges.end() && It->first < End) {
            const uint64_t S = It->first, E = It->second;
            if (E <= Index) {
                ++It;
                continue;
            }
            It = FreeRanges.erase(It);
            if (S < Index)
                FreeRanges.emplace(S, Index);
            // The remainder starts at End, so the loop condition stops on it at the next test.
            if (E > End)
                It = FreeRanges.emplace(End, E).first;
        }
    }
};

ZunoIndexAllocation::ZunoIndexAllocation() : ModulePass(ID) {}

ZunoIndexAllocation::ZunoIndexAllocation(const TargetMachine &TM) : ModulePass(ID)
{
    // Subtarget is set only when the target machine is a Kestrin one; runOnModule tests the
    // pointer before reading a feature flag from it.
    if (const KestrinTargetMachine *Kestrin = kestrinTargetMachineOf(&TM))
        Subtarget = &Kestrin->getSubtargetFeatureFlags();
}

// Defined here rather than in the class because destroying the groups needs the complete Group and
// Record types, which only this file has.
ZunoIndexAllocation::~ZunoIndexAllocation() = default;

void ZunoIndexAllocation::getAnalysisUsage(AnalysisUsage &AU) const
{
    AU.addRequired<TargetLibraryInfoWrapperPass>();
    AU.addRequired<ZunoTexCombineAnalysis>();
    AU.addPreserved<ZunoTexCombineAnalysis>();
    AU.setPreservesAll();
}

// Also called by runOnModule on entry and on both exits. CombineSets points at records owned by
// Groups, so the two have to be cleared together.
void ZunoIndexAllocation::releaseMemory()
{
    Groups.clear();
    CombineSets.clear();
    FoldWorklist.clear();
    NextOrder = 0;
}

// The result depends on ShaderResourceTables and ComputeOrVertex, so it is meaningful only after
// runOnModule has set both for the current module.
uint32_t ZunoIndexAllocation::spaceOf(const MDNode *Symbol) const
{
    return kestrinSymbolTableIndex(Symbol, ShaderResourceTables, ComputeOrVertex);
}

// Creates the group on first use, unlike findGroup, which returns null for a missing one. Only the
// collection step calls this, so later lookups cannot add empty groups.
ZunoIndexAllocation::Group &ZunoIndexAllocation::groupFor(unsigned IntrinsicID, const MDNode *Symbol)
{
    const IndexIntrinsicInfo &Row = zunop_row(IntrinsicID);
    const uint32_t Space = Row.PerSpace ? spaceOf(Symbol) : 0;
    std::unique_ptr<Group> &G = Groups[{ IntrinsicID, Space }];
    if (!G)
        G = std::make_unique<Group>();
    G->Info = &Row;
    return *G;
}

ZunoIndexAllocation::Group *ZunoIndexAllocation::findGroup(unsigned IntrinsicID, uint32_t Space) const
{
    auto It = Groups.find({ IntrinsicID, Space });
    return It == Groups.end() ? nullptr : It->second.get();
}

/* A call of one of the module's four index declarations. */
bool ZunoIndexAllocation::isIndexCall(const Value *V) const
{
    const auto *Call = dyn_cast<CallInst>(V);
    // An indirect call has a null called function, which is not in IndexDecls because only found
    // declarations are inserted.
    return Call && IndexDecls.count(Call->getCalledFunction());
}

void ZunoIndexAllocation::replaceCalls(LLVMContext &Ctx, const Record &R, uint32_t Index,
                                       SmallSetVector<CallInst *, 4> &Erase)
{
    // If the context has no value wrapper for this symbol, no call can have it as an operand and
    // there is nothing to replace.
    auto *Operand = MetadataAsValue::getIfExists(Ctx, R.Symbol);
    if (!Operand)
        return;
    Constant *Value = ConstantInt::get(Type::getInt32Ty(Ctx), Index);
    SmallVector<CallInst *, 8> Calls;
    for (User *U : Operand->users())
        if (isIndexCall(U) && cast<CallInst>(U)->getArgOperand(0) == Operand)
            Calls.push_back(cast<CallInst>(U));
    for (CallInst *Call : Calls) {
        // Erasure is deferred, so a call that was already replaced still appears among the
        // operand's users.
        if (Erase.count(Call))
            continue;
        // The users must be queued before the replacement, since the call has none afterwards.
        for (User *U : Call->users())
            if (auto *I = dyn_cast<Instruction>(U))
                FoldWorklist.insert(I);
        Call->replaceAllUsesWith(Value);
        Erase.insert(Call);
    }
}

// Gives a record its index at most once: an assigned record keeps what it has, and the result then
// only tells whether that equals Index. On failure neither the free ranges nor the calls are
// changed.
bool ZunoIndexAllocation::placeAt(LLVMContext &Ctx, Record &R, Group &G, SmallSetVector<CallInst *, 4> &Erase,
                                  uint64_t Index)
{
    if (const uint32_t *Existing = G.indexOf(&R))
        return *Existing == Index;
    if (Index >= zunop_space_end || !G.take(Index, R.Slots))
        return false;
    G.Assigned[R.Seq] = { &R, uint32_t(Index) };
    replaceCalls(Ctx, R, uint32_t(Index), Erase);
    return true;
}

void ZunoIndexAllocation::foldConstants(Module &M)
{
    const DataLayout &DL = M.getDataLayout();
    // Folding one instruction may make its users constant too, so they are queued in turn and a
    // whole chain collapses. An instruction with an operand that is still unknown is dropped here;
    // it is queued again when that operand's index call is replaced.
    while (!FoldWorklist.empty()) {
        Instruction *I = FoldWorklist.pop_back_val();
        if (I->use_empty())
            continue;
        const TargetLibraryInfo &TLI = getAnalysis<TargetLibraryInfoWrapperPass>().getTLI(*I->getFunction());
        Constant *C = ConstantFoldInstruction(I, DL, &TLI);
        if (!C)
            continue;
        // Users are collected before replaceAllUsesWith empties the use list.
        for (User *U : I->users())
            if (auto *UI = dyn_cast<Instruction>(U))
                FoldWorklist.insert(UI);
        I->replaceAllUsesWith(C);
        I->eraseFromParent();
    }
}

static void zunop_erase_calls(SmallSetVector<CallInst *, 4> &Erase)
{
    for (CallInst *Call : Erase)
        Call->eraseFromParent();
    Erase.clear();
}

/* The record, in `G`, of the sampler a texture call uses (its operand 3). */
ZunoIndexAllocation::Record *ZunoIndexAllocation::samplerRecord(const CallInst *Texture, const Group &G) const
{
    if (Texture->arg_size() < 4)
        return nullptr;
    uint32_t Offset = 0;
    CallInst *Index = kestrinMatchIndexIntrinsic(Texture->getArgOperand(3), kestrin_get_sampler_index, &Offset);
    if (!Index)
        Index = kestrinMatchIndexIntrinsic(Texture->getArgOperand(3), kestrin_get_imagesampler_index, &Offset);
    return Index ? G.find(zunop_symbol_of(Index)) : nullptr;
}

/* 1 when the call's result goes first (directly or through one shuffle) to
 * a blend, else 2. */
static int32_t zunop_combine_increment(const CallInst *Texture)
{
    auto is_intrinsic_call = [](const User *U) {
        const auto *Call = dyn_cast<CallInst>(U);
        return Call && Call->getCalledFunction() && Call->getCalledFunction()->isIntrinsic() ? Call : nullptr;
    };
    // The first intrinsic call met in use-list order decides, and that order need not follow the
    // program. Each condition also assigns First, so it falls back to null when a candidate does
    // not match.
    const CallInst *First = nullptr;
    for (const User *U : Texture->users()) {
        if ((First = is_intrinsic_call(U)))
            break;
        if (isa<ShuffleVectorInst>(U)) {
            for (const User *V : U->users())
                if ((First = is_intrinsic_call(V)))
                    break;
            if (First)
                break;
        }
    }
    switch (kestrinGetCalledIntrinsic(First)) {
    case kestrin_blend:
    case kestrin_blend_d3d:
    case kestrin_blend_d3d_3:
        return 1;
    default:
        return 2;
    }
}

// Runs once per sampler or image-sampler group, so each combine set holds records of one group
// only. A sampler used by two calls of a coordinate group that both feed a blend goes from weight
// 1 to 3 but enters the set once.
void ZunoIndexAllocation::weighTextureUses(const ZunoTexCombineAnalysis &Analysis, Group &G)
{
    for (const ZunoTexCombineAnalysis::Group &Calls : Analysis.getCoordinateGroups()) {
        CombineSet Set;
        for (CallInst *Texture : Calls) {
            Record *R = samplerRecord(Texture, G);
            if (!R)
                continue;
            Set.insert(R);
            R->Weight += zunop_combine_increment(Texture);
            // The maximum keeps the outcome independent of the order of uses: class 3 wins over 2,
            // and 2 over 1.
            R->Class = std::max(R->Class, 2);
        }
        if (!Set.empty())
            CombineSets.push_back(std::move(Set));
    }
    for (const ZunoTexCombineAnalysis::VaryingPair &Pair : Analysis.getVaryingPairs())
        if (Record *R = samplerRecord(Pair.Texture, G)) {
            R->Weight += 3;
            R->Class = std::max(R->Class, 3);
        }
    // These uses raise the priority without setting a class, so allocateGroup puts no upper limit
    // on the index for their sake.
    for (CallInst *Texture : Analysis.getSimpleTextures())
        if (Record *R = samplerRecord(Texture, G))
            R->Weight += 2;
    for (CallInst *Texture : Analysis.getCubeTextures())
        if (Record *R = samplerRecord(Texture, G)) {
            R->Weight += 3;
            R->Class = std::max(R->Class, 1);
        }
}

// Pairs greedily: the heaviest pending record takes the heaviest remaining member of its own set.
// Partners are always linked in both directions.
void ZunoIndexAllocation::pairCombineSets()
{
    std::set<Record *, zunop_by_priority> Pending;
    for (size_t S = 0; S < CombineSets.size(); ++S)
        for (Record *R : CombineSets[S]) {
            // A record that belongs to several sets ends up with the last one, and partners are
            // sought in that set alone.
            R->CombineSet = int32_t(S);
            Pending.insert(R);
        }
    while (!Pending.empty()) {
        Record *R = *Pending.begin();
        // The record leaves the set before its weight is lowered below; changing the key of a
        // contained element would break the set's ordering.
        Pending.erase(Pending.begin());
        Record *Q = nullptr;
        if (R->CombineSet >= 0)
            for (Record *Candidate : Pending)
                if (CombineSets[R->CombineSet].count(Candidate)) {
                    Q = Candidate;
                    break;
                }
        if (Q) {
            Pending.erase(Q);
            R->Partner = Q;
            Q->Partner = R;
        } else {
            // With no partner left, the record gives up its constraint and part of its extra
            // weight, and is later placed first-fit.
            R->Class = 0;
            R->Weight -= 2;
        }
    }
}

// Serves records in priority order and requeues those whose constraint cannot be met. A requeued
// record has class 0, so this happens at most once per record and the loop ends. The result says
// whether a placement was attempted.
bool ZunoIndexAllocation::allocateGroup(LLVMContext &Ctx, Group &G)
{
    SmallSetVector<CallInst *, 4> Erase;
    bool Attempted = false;
    G.Queue.clear();
    for (const std::unique_ptr<Record> &R : G.Records)
        G.Queue.insert(R.get());
    while (!G.Queue.empty()) {
        Record *R = *G.Queue.begin();
        G.Queue.erase(G.Queue.begin());
        // Skips records with explicit indices, those placed by an earlier step, and partners that
        // were placed together with the other half but are still queued.
        if (G.isAssigned(R))
            continue;
        const Optional<uint64_t> S = G.firstFit(R->Slots);
        if (R->Class == 2 && R->Partner) {
            Record *P = R->Partner;
            if (G.isAssigned(P)) {
                // The partner already has an index, for instance an explicit one, so the pair can
                // no longer be placed as a unit and this record competes alone.
                R->Class = 0;
                R->Weight -= 2;
                G.Queue.insert(R);
            } else if (S && *S <= 2) {
                // A start of at most 2 leaves room for the partner below 4: with single slots and
                // 2 and 3 free, R gets 2 and P gets 3.
                Attempted = true;
                placeAt(Ctx, *R, G, Erase, *S);
                // The fit is computed afresh because placing R has just changed the free ranges.
                if (const Optional<uint64_t> T = G.firstFit(P->Slots))
                    placeAt(Ctx, *P, G, Erase, *T);
            } else {
                // P must leave the queue before its weight changes, since the queue finds elements
                // by that key.
                G.Queue.erase(P);
                R->Class = P->Class = 0;
                R->Weight -= 2;
                P->Weight -= 2;
                G.Queue.insert(R);
                G.Queue.insert(P);
            }
        } else if (R->Class == 1 || R->Class == 3) {
            if (S && *S < 4) {
                Attempted = true;
                placeAt(Ctx, *R, G, Erase, *S);
            } else {
                // No low index is left. A record that came here with weight 4 returns with weight
                // 1 and lets heavier ones go first.
                R->Class = 0;
                R->Weight -= 3;
                G.Queue.insert(R);
            }
        } else if (S) {
            Attempted = true;
            placeAt(Ctx, *R, G, Erase, *S);
        }
    }
    zunop_erase_calls(Erase);
    return Attempted;
}

bool ZunoIndexAllocation::reserveExplicitIndices(Module &M)
{
    NamedMDNode *Symbols = M.getNamedMetadata("symbols");
    if (!Symbols)
        return false;
    LLVMContext &Ctx = M.getContext();
    SmallSetVector<CallInst *, 4> Erase;
    for (MDNode *Symbol : Symbols->operands()) {
        const cmpbe_chunk_SYMB *Payload = zunop_payload(Symbol);
        // An address of 0xFFFFFFFF means that the symbol asks for no particular index.
        if (!Payload || !Payload->symd || Payload->symd->addressspace == 100 || Payload->address == 0xFFFFFFFF)
            continue;
        unsigned ID;
        switch (Payload->symd->addressspace) {
        case 1:
            continue;
        case 106:
            ID = kestrin_get_image_index;
            break;
        case 107:
            ID = kestrin_get_imagesampler_index;
            break;
        default:
            ID = kestrin_get_attribute_index;
            break;
        }
        auto *Operand = MetadataAsValue::getIfExists(Ctx, Symbol);
        if (!Operand || none_of(Operand->users(), [&](const User *U) { return isIndexCall(U); }))
            continue;
        Group *G = findGroup(ID, zunop_row(ID).PerSpace ? spaceOf(Symbol) : 0);
        Record *R = G ? G->find(Symbol) : nullptr;
        if (!R || G->isAssigned(R))
            continue;
        // Widened to 64 bits before the slots are added: address 0xFFFFFFFE with 4 slots ends at
        // 0x100000002 rather than wrapping to 2.
        const uint64_t Index = Payload->address;
        if (G->Info->AllowsOverlap)
            G->reserve(Index, R->Slots);
        else if (!G->take(Index, R->Slots))
            continue; /* taken: allocated automatically later */
        // Assigned directly instead of through placeAt, whose take would refuse an index that
        // overlaps another explicit one.
        G->Assigned[R->Seq] = { R, uint32_t(Index) };
        replaceCalls(Ctx, *R, uint32_t(Index), Erase);
    }
    // Has to be read before zunop_erase_calls empties the set.
    const bool Replaced = !Erase.empty();
    zunop_erase_calls(Erase);
    return Replaced;
}

// An early attempt for records whose index must fit a short field. A record that does not fit is
// left unassigned, and the general allocation at the end of runOnModule gives it any free index.
bool ZunoIndexAllocation::fastPlacement(LLVMContext &Ctx, const ZunoTexCombineAnalysis &Analysis, bool ImageSamplers)
{
    SmallSetVector<CallInst *, 4> Erase;
    const bool AnyImageSamplerGroup =
        any_of(Groups, [](const auto &Entry) { return Entry.first.first == kestrin_get_imagesampler_index; });
    if (AnyImageSamplerGroup)
        for (const ZunoTexCombineAnalysis::VaryingPair &Pair : Analysis.getVaryingPairs()) {
            auto *Operand = dyn_cast_or_null<MetadataAsValue>(Pair.Attribute);
            auto *Symbol = Operand ? dyn_cast<MDNode>(Operand->getMetadata()) : nullptr;
            if (!Symbol)
                continue;
            Group *G = findGroup(kestrin_get_attribute_index, spaceOf(Symbol));
            Record *R = G ? G->find(Symbol) : nullptr;
            if (!R || G->isAssigned(R))
                continue;
            const Optional<uint64_t> S = G->firstFit(R->Slots);
            if (S && *S < 4)
                placeAt(Ctx, *R, *G, Erase, *S);
        }
    if (!ImageSamplers)
        for (auto &Entry : Groups) {
            if (Entry.first.first != kestrin_get_image_index)
                continue;
            Group &G = *Entry.second;
            auto place = [&](const SmallVectorImpl<CallInst *> &Calls, uint64_t Limit) {
                for (CallInst *Texture : Calls) {
                    if (Texture->arg_size() < 5)
                        continue;
                    uint32_t Offset = 0;
                    Value *Unit = Texture->getArgOperand(4);
                    CallInst *Index = kestrinMatchIndexIntrinsic(Unit, kestrin_get_imagesampler_index, &Offset);
                    if (!Index)
                        Index = kestrinMatchIndexIntrinsic(Unit, kestrin_get_image_index, &Offset);
                    Record *R = Index ? G.find(zunop_symbol_of(Index)) : nullptr;
                    auto *Sampler = dyn_cast<ConstantInt>(Texture->getArgOperand(3));
                    // The sampler has to be a known constant by now. Testing it against Limit
                    // first also keeps the conversion and the sum below within 64 bits.
                    if (!R || !Sampler || Sampler->getValue().uge(Limit))
                        continue;
                    const uint64_t C = Sampler->getZExtValue();
                    const Optional<uint64_t> S = G.firstFit(R->Slots);
                    // The sum of both indices has to stay below the limit. With sampler 1 and
                    // limit 4, image index 2 is accepted and 3 is not.
                    if (S && *S + C < Limit)
                        placeAt(Ctx, *R, G, Erase, *S);
                }
            };
            // The calls with the tighter limit go first, so that the others do not use up the
            // lowest indices.
            place(Analysis.getCubeTextures(), 4);
            place(Analysis.getSimpleTextures(), 8);
        }
    const bool Replaced = !Erase.empty();
    zunop_erase_calls(Erase);
    return Replaced;
}

// Touches assigned records only; a symbol without an index keeps the address it had.
void ZunoIndexAllocation::writeBack()
{
    for (auto &Entry : Groups)
        for (auto &Assigned : Entry.second->Assigned)
            if (cmpbe_chunk_SYMB *Payload = zunop_payload(Assigned.second.first->Symbol))
                Payload->address = Assigned.second.second;
}

void ZunoIndexAllocation::writeAttributeMasks(Module &M, const VertexLists &Lists)
{
    Group *Attributes = findGroup(kestrin_get_attribute_index, 0);
    mempool *Pool = kestrinContextPool(M.getContext());
    for (Function &F : M) {
        if (F.isDeclaration())
            continue;
        cmpbe_chunk_EBIN *Record = kestrinFunctionRecord(F);
        if (!Record)
            continue;
        uint32_t Mask = 0;
        auto List = Lists.find(&F);
        if (List != Lists.end() && Attributes)
            for (const MDNode *Symbol : List->second) {
                if (spaceOf(Symbol) == 1)
                    continue;
                const ZunoIndexAllocation::Record *R = Attributes->find(Symbol);
                // Bit n stands for attribute index n, so index 5 contributes 0x20. The modulo
                // keeps the shift below the width of the type, where it is defined.
                if (const uint32_t *Index = R ? Attributes->indexOf(R) : nullptr)
                    Mask |= 1u << (*Index % 32);
            }
        if (!Record->fnmd) {
            Record->fnmd = static_cast<cmpbe_chunk_FNMD *>(Pool ? kestrin_pool_alloc(Pool, sizeof(cmpbe_chunk_FNMD))
                                                                : nullptr);
            if (!Record->fnmd) {
                M.getContext().diagnose(DiagnosticInfoUnsupported(
                    F, "the attribute mask of the vertex piece cannot be recorded: out of memory"));
                return;
            }
        }
        Record->fnmd->attrib_mask = Mask;
    }
}

bool ZunoIndexAllocation::runOnModule(Module &M)
{
    releaseMemory();
    LLVMContext &Ctx = M.getContext();
    const cmpbe_chunk_QCF2 *ModuleRecord = kestrinModuleRecord(M);
    // These two settings steer spaceOf and must be in place before the first group is looked up.
    ShaderResourceTables = Subtarget && Subtarget->HasShaderresourcetables;
    ComputeOrVertex = ModuleRecord && (ModuleRecord->ccom || (!ModuleRecord->cfra && ModuleRecord->cver));
    bool Changed = false;

    Function *Decls[4];
    IndexDecls.clear();
    // Decls runs parallel to zunop_index_intrinsics, with null for an intrinsic the module does
    // not declare.
    for (unsigned I = 0; I < 4; ++I)
        if ((Decls[I] = zunop_declaration(M, zunop_index_intrinsics[I].IntrinsicID)))
            IndexDecls.insert(Decls[I]);
    auto decl_of = [&](unsigned ID) {
        for (unsigned I = 0; I < 4; ++I)
            if (zunop_index_intrinsics[I].IntrinsicID == ID)
                return Decls[I];
        return static_cast<Function *>(nullptr);
    };
    // Reads the live use list, so the answer turns false once all calls of the intrinsic have been
    // replaced and erased.
    auto used = [&](unsigned ID) {
        Function *F = decl_of(ID);
        return F && !F->use_empty();
    };
    auto index_calls = [](Function *Decl, SmallVectorImpl<CallInst *> &Calls) {
        Calls.clear();
        if (!Decl)
            return;
        for (Use &U : Decl->uses()) {
            auto *Call = dyn_cast<CallInst>(U.getUser());
            // Excludes uses where the function is passed as an argument rather than called.
            if (Call && Call->isCallee(&U))
                Calls.push_back(Call);
        }
    };
    SmallVector<CallInst *, 16> Calls;

    /* 1. Resources that no index call names have no index. */
    SmallPtrSet<const MDNode *, 32> Named;
    for (Function *Decl : Decls) {
        index_calls(Decl, Calls);
        for (CallInst *Call : Calls)
            if (const MDNode *Symbol = zunop_symbol_of(Call))
                Named.insert(Symbol);
    }
    if (NamedMDNode *Symbols = M.getNamedMetadata("symbols"))
        for (MDNode *Symbol : Symbols->operands()) {
            cmpbe_chunk_SYMB *Payload = zunop_payload(Symbol);
            if (!Payload || !Payload->symd || Named.count(Symbol))
                continue;
            const uint32_t Space = Payload->symd->addressspace;
            if (Space >= 104 && Space <= 107 && Payload->address != 0xFFFFFFFF) {
                Payload->address = 0xFFFFFFFF;
                Changed = true;
            }
        }

    /* 2. */
    const bool Samplers = used(kestrin_get_sampler_index), Images = used(kestrin_get_image_index),
               ImageSamplers = used(kestrin_get_imagesampler_index);
    const ZunoTexCombineAnalysis &Analysis = getAnalysis<ZunoTexCombineAnalysis>();

    /* 3. Collection. */
    for (unsigned I = 0; I < 4; ++I) {
        index_calls(Decls[I], Calls);
        for (CallInst *Call : Calls) {
            MDNode *Symbol = zunop_symbol_of(Call);
            const cmpbe_chunk_SYMB *Payload = zunop_payload(Symbol);
            if (!Payload)
                continue; /* no record to hold an index: the call stays */
            Group &G = groupFor(zunop_index_intrinsics[I].IntrinsicID, Symbol);
            // Several calls may name the same symbol; they share one record and so receive the
            // same index.
            if (G.BySymbol.count(Symbol))
                continue;
            auto R = std::make_unique<Record>();
            R->Seq = G.NextSeq++;
            // Follows the table order and then the use lists, which makes it the tie-breaker
            // between otherwise equal records.
            R->Order = NextOrder++;
            R->Symbol = Symbol;
            R->Slots = kestrinSymbolLocationCount(Payload);
            G.BySymbol[Symbol] = R.get();
            G.Records.push_back(std::move(R));
        }
    }

    /* 4. The attributes each vertex piece reads. */
    VertexLists Lists;
    bool VertexPiece = false;
    for (Function &F : M) {
        if (F.isDeclaration())
            continue;
        const cmpbe_chunk_EBIN *FunctionRecord = kestrinFunctionRecord(F);
        if (!FunctionRecord || !FunctionRecord->fnmd || !FunctionRecord->fnmd->is_vertex_piece)
            continue;
        index_calls(decl_of(kestrin_get_attribute_index), Calls);
        // The list covers the calls of the whole module, each filed under its calling function, so
        // finding one vertex piece is enough. Symbols are stored instead of calls because the
        // calls are erased later.
        for (CallInst *Call : Calls)
            if (MDNode *Symbol = zunop_symbol_of(Call))
                Lists[Call->getFunction()].push_back(Symbol);
        VertexPiece = true;
        break;
    }

    /* 5. The viewport conversion reads attribute index 1. */
    if (Function *Viewport = M.getFunction("llvm.kestrin.viewport.transform.stcvt"))
        if (!Viewport->use_empty())
            if (auto *Call = dyn_cast<CallInst>(Viewport->use_begin()->getUser()))
                if (Call->arg_size() > 1) {
                    uint32_t C = 0;
                    CallInst *Attribute =
                        kestrinMatchIndexIntrinsic(Call->getArgOperand(1), kestrin_get_attribute_index, &C);
                    // The operand is the attribute index plus C, so the index becomes 1 - C: 1 for
                    // no offset, 0 for an offset of 1. Set before the next step, it is claimed
                    // there as an explicit index.
                    if (cmpbe_chunk_SYMB *Payload = Attribute ? zunop_payload(zunop_symbol_of(Attribute)) : nullptr)
                        Payload->address = 1u - C;
                }

    /* 6. */
    Changed |= reserveExplicitIndices(M);

    /* 7. */
    if (!any_of(Decls, [](Function *F) { return F && !F->use_empty(); })) {
        /* 12. */
        foldConstants(M);
        // Explicit indices have satisfied every call, so no allocation is needed and only the
        // results are stored.
        writeBack();
        if (VertexPiece)
            writeAttributeMasks(M, Lists);
        releaseMemory();
        return Changed;
    }
    foldConstants(M);

    /* 8. Samplers and image-samplers. */
    if (Samplers || ImageSamplers) {
        // All groups are weighed before pairing, because the weights decide who is paired first
        // and must not change while records sit in the ordered set.
        for (auto &Entry : Groups)
            if (Entry.first.first == kestrin_get_sampler_index || Entry.first.first == kestrin_get_imagesampler_index)
                weighTextureUses(Analysis, *Entry.second);
        pairCombineSets();
        for (auto &Entry : Groups)
            if ((Entry.first.first == kestrin_get_sampler_index ||
                 Entry.first.first == kestrin_get_imagesampler_index) &&
                used(Entry.first.first))
                Changed |= allocateGroup(Ctx, *Entry.second);
    }

    /* 9. The short index fields. */
    if (Images || ImageSamplers) {
        // Turns arithmetic on the sampler indices just assigned into plain constants, which
        // fastPlacement requires of a texture call's sampler operand.
        foldConstants(M);
        Changed |= fastPlacement(Ctx, Analysis, used(kestrin_get_imagesampler_index));
    }

    /* 10. */
    for (auto &Entry : Groups)
        if (used(Entry.first.first))
            Changed |= allocateGroup(Ctx, *Entry.second);

    /* 11. */
    writeBack();
    foldConstants(M);
    // Comes last because it drops both the assignments that writeBack reads and the worklist that
    // foldConstants drains.
    releaseMemory();
    return Changed;
}

ModulePass *llvm::createZunoIndexAllocationPass(TargetMachine &TM)
{
    return new ZunoIndexAllocation(TM);
}
