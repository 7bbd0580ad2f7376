/* ZunoUniformAllocation: where the shader's uniforms live.
 *
 * 1. Loose uniforms without an address are packed into uniform buffers of
 *    64 KiB (sizes with more trailing zero bits first; a symbol that does
 *    not fit goes back to the emptiest retired buffer that still holds it,
 *    else opens the next buffer), and uniform blocks take whole buffers
 *    behind them. An address is the buffer index in its high 16 bits and
 *    the byte offset in its low 16 bits; a uniform larger than a buffer
 *    cannot be addressed and fails the compile.
 * 2. The uniform loads that may come from the fast-access uniform memory
 *    (FAU) are grouped by the bytes they read, the groups placed by
 *    alignment and size from the first free FAU byte on, their loads
 *    rewritten into FAU slot reads and the placements recorded as the
 *    symbols' register-location (rloc) entries, which tell the driver what
 *    to put where. When the module's FAU layout is preassigned, the loads
 *    of the symbols that carry rloc entries are split into FAU and memory
 *    pieces along those entries instead.
 * 3. The location intrinsics become constants and every load left becomes
 *    an ordinary uniform-buffer load. */
#include <algorithm>
#include <set>

#include <llvm/IR/Constants.h>
#include <llvm/IR/DiagnosticInfo.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Metadata.h>
#include <llvm/IR/Module.h>
#include <llvm/Support/MathExtras.h>

#include "compiler/backend/llvmext/zuno_backend_mempool.h"
#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/passes/src/zuno_backend_fau_read_priv.h"
#include "compiler/backend/passes/src/zuno_backend_passes_priv.h"
#include "compiler/backend/passes/zuno_backend_fau_read.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"
#include "compiler/backend/target/zuno_backend_target.h"
#include "compiler/backend/zuno_backend.h"

using namespace llvm;
using namespace KestrinIntrinsic;

char ZunoUniformAllocation::ID = 0;

namespace {

// Marks a symbol that has no address yet. The code tests for it before splitting an address into
// buffer and offset, since the halves of this value would look like a real location.
const uint32_t zunop_none = 0xFFFFFFFFu;
const uint32_t zunop_needs_memory = cmpbe_chunk_symbol_flags_NEEDS_UNIFORM_BUFFER_MEMORY;

// Gives null for a null node or one that is not an MDNode. The cast is unchecked, so callers must
// pass nodes whose payload is a symbol.
cmpbe_chunk_SYMB *zunop_payload(const Metadata *Node)
{
    const auto *Tuple = dyn_cast_or_null<MDNode>(Node);
    return Tuple ? static_cast<cmpbe_chunk_SYMB *>(KestrinMetadata::getPayload(Tuple)) : nullptr;
}

// Gives null when the call is too short or the operand is not metadata wrapping a node. That null
// can go straight into zunop_payload, so callers test once, on the symbol.
MDNode *zunop_symbol_operand(const CallInst *Call, unsigned Operand)
{
    if (Call->arg_size() <= Operand)
        return nullptr;
    auto *Value = dyn_cast<MetadataAsValue>(Call->getArgOperand(Operand));
    return Value ? dyn_cast<MDNode>(Value->getMetadata()) : nullptr;
}

/* The calls of every declaration of intrinsic `ID` (all overloads), in the
 * module's function order and each declaration's use-list order. */
void zunop_collect_calls(Module &M, unsigned ID, SmallVectorImpl<CallInst *> &Calls)
{
    for (Function &F : M) {
        if (!F.isDeclaration() || kestrinGetIntrinsicID(&F) != ID)
            continue;
        for (Use &U : F.uses()) {
            auto *Call = dyn_cast<CallInst>(U.getUser());
            // A use of the function as a mere argument of some other call is not a call of it.
            if (Call && Call->isCallee(&U))
                Calls.push_back(Call);
        }
    }
}

// The value is zero-extended: a 32-bit -4 comes back as 4294967292. In address sums such an offset
// then fails the bounds checks, and the load stays an ordinary memory load. The width test keeps
// getZExtValue within the 64 bits it can return.
Optional<uint64_t> zunop_constant(const Value *V)
{
    const auto *C = dyn_cast<ConstantInt>(V);
    if (!C || C->getValue().getActiveBits() > 64)
        return None;
    return C->getZExtValue();
}

uint32_t zunop_element_bytes(Type *Ty)
{
    Type *Element = Ty->isVectorTy() ? cast<VectorType>(Ty)->getElementType() : Ty;
    return kestrinFAUByteSize(Element);
}

std::string zunop_name(const cmpbe_chunk_SYMB *Symbol)
{
    return Symbol->name.data ? std::string(reinterpret_cast<const char *>(Symbol->name.data), Symbol->name.size)
                             : std::string();
}

} // namespace

// One load that may be served from FAU. A candidate can also head a group: it then lists the
// members, and its Extent covers the bytes of the whole group while Size stays that of its own
// load.
struct ZunoUniformAllocation::Candidate {
    uint32_t Id;
    CallInst *Load;
    cmpbe_chunk_SYMB *Symbol;
    // SymbolOffset counts from the start of the symbol. FAUOffset of an overlapping member is
    // first relative to its group's head and becomes an absolute FAU byte once the group is
    // placed.
    uint32_t Size, Extent, SymbolOffset, FAUOffset = 0;
    uint8_t Alignment;
    // Orders the groups for placement. It starts as the load's own alignment and is raised to the
    // largest among the members with the same start.
    uint32_t PriorityAlignment;
    SmallVector<Candidate *, 3> SameStart;
    SmallVector<Candidate *, 1> Overlapping;

    uint32_t base() const { return Symbol->address & 0xFFFF; }
    uint32_t buffer() const { return Symbol->address >> 16; }
    // Position within the buffer, so loads of different symbols in one buffer can be compared.
    uint64_t start() const { return uint64_t(base()) + SymbolOffset; }
};

namespace {

/* The queue order of a buffer: smallest start first; then the larger size,
 * the function with the greater name, the larger id. */
bool zunop_queue_before(const ZunoUniformAllocation::Candidate *A, const ZunoUniformAllocation::Candidate *B)
{
    if (A->start() != B->start())
        return A->start() < B->start();
    if (A->Size != B->Size)
        return A->Size > B->Size;
    const int Names = A->Load->getFunction()->getName().compare(B->Load->getFunction()->getName());
    if (Names != 0)
        return Names > 0;
    return A->Id > B->Id;
}

} // namespace

ZunoUniformAllocation::ZunoUniformAllocation() : ModulePass(ID) {}

ZunoUniformAllocation::ZunoUniformAllocation(const TargetMachine &TM) : ModulePass(ID)
{
    // With a foreign target machine Subtarget is not set here; runOnModule reads a null Subtarget
    // as having no shader resource tables.
    if (const KestrinTargetMachine *Kestrin = kestrinTargetMachineOf(&TM))
        Subtarget = &Kestrin->getSubtargetFeatureFlags();
}

// Defined here because destroying the owned candidates needs the complete Candidate type.
ZunoUniformAllocation::~ZunoUniformAllocation() = default;

// Queues holds plain pointers to objects that Candidates owns, so the two are cleared together.
// Ids restart at 0, which keeps the tie-breaking the same for each module.
void ZunoUniformAllocation::reset()
{
    Candidates.clear();
    Queues.clear();
    Preassigned.clear();
    LoadDecls.clear();
    NextId = 0;
    Failed = false;
}

// Reports the error but does not unwind; the caller decides whether to go on with the next symbol
// or to return. The unsupported-feature diagnostic needs a function to point at, so the first one
// with a body is used, and a module without any gets a plain error.
void ZunoUniformAllocation::fail(Module &M, const Twine &Message)
{
    Failed = true;
    Function *Anchor = nullptr;
    for (Function &F : M)
        if (!F.isDeclaration()) {
            Anchor = &F;
            break;
        }
    if (Anchor)
        M.getContext().diagnose(DiagnosticInfoUnsupported(*Anchor, Message));
    else
        M.getContext().emitError(Message);
}

// Replaces the symbol's list by a longer copy from the context's pool, old entries first. Nothing
// is merged or checked for duplicates. On failure the symbol keeps its old list, the error has
// been reported, and callers stop.
bool ZunoUniformAllocation::appendRanges(Module &M, cmpbe_chunk_SYMB *Symbol, ArrayRef<cmpbe_chunk_RLOC> Entries)
{
    mempool *Pool = kestrinContextPool(M.getContext());
    // Summed in 64 bits so that a count beyond the 32-bit field is seen and refused instead of
    // wrapping.
    const uint64_t Count = uint64_t(Symbol->nof_rloc) + Entries.size();
    auto *List = static_cast<cmpbe_chunk_RLOC *>(
        Pool && Count <= UINT32_MAX ? kestrin_pool_alloc(Pool, Count * sizeof(cmpbe_chunk_RLOC)) : nullptr);
    if (!List) {
        fail(M, "the uniform \"" + zunop_name(Symbol) + "\" cannot record its FAU ranges: out of memory");
        return false;
    }
    std::copy(Symbol->rloc, Symbol->rloc + Symbol->nof_rloc, List);
    std::copy(Entries.begin(), Entries.end(), List + Symbol->nof_rloc);
    Symbol->rloc = List;
    Symbol->nof_rloc = uint32_t(Count);
    return true;
}

Function *ZunoUniformAllocation::loadDeclaration(Module &M, Type *Ty)
{
    // A reference into the map, so the assignment below fills the cache. A null result is not
    // remembered as final: the next request tries again, and callers must test for null.
    Function *&Decl = LoadDecls[Ty];
    if (!Decl)
        Decl = kestrinGetIntrinsicDeclaration(&M, kestrin_ld_uniform, { Ty });
    return Decl;
}

void ZunoUniformAllocation::assignLocations(Module &M, ArrayRef<CallInst *> OffsetCalls,
                                            ArrayRef<CallInst *> BufferCalls, const cmpbe_chunk_SYMB *Viewport)
{
    SmallVector<std::pair<CallInst *, uint64_t>, 16> Sorted;
    // A call whose size is not a constant is not entered, so it cannot give its symbol an address
    // here.
    for (CallInst *Call : OffsetCalls)
        if (Optional<uint64_t> Size = zunop_constant(Call->getArgOperand(1)))
            Sorted.push_back({ Call, *Size });
    /* Size 0 first, then the sizes with more trailing zero bits. */
    auto rank = [](uint64_t Size) { return Size == 0 ? 64u : unsigned(countTrailingZeros(Size)); };
    std::stable_sort(Sorted.begin(), Sorted.end(),
                     [&](const auto &A, const auto &B) { return rank(A.second) > rank(B.second); });

    /* A symbol asked for its buffer is a block: it takes whole buffers,
     * even when its code also asks for its offset (which is then 0). */
    std::set<const cmpbe_chunk_SYMB *> Blocks;
    for (CallInst *Call : BufferCalls)
        Blocks.insert(zunop_payload(zunop_symbol_operand(Call, 0)));
    const uint64_t Limit = BufferSize;
    // Buffer 0 starts with room for the viewport symbol, which is given address 0 at the end of
    // the run if it has none by then.
    uint64_t Current = 0, Fill = Viewport && Viewport->symd ? Viewport->symd->size : 0;
    /* Retired buffers: fill ascending, then buffer index descending. */
    std::set<std::pair<uint64_t, int64_t>> Retired;
    for (const auto &Entry : Sorted) {
        cmpbe_chunk_SYMB *Symbol = zunop_payload(zunop_symbol_operand(Entry.first, 0));
        // The address test also handles duplicates: a symbol named by several offset calls is
        // placed at its first entry, and later entries skip it.
        if (!Symbol || Symbol->address != zunop_none || Blocks.count(Symbol))
            continue;
        const uint64_t S = Entry.second;
        if (S > Limit) {
            fail(M, "the uniform \"" + zunop_name(Symbol) + "\" needs " + Twine(S) +
                        " bytes, more than a uniform buffer holds (" + Twine(Limit) + ")");
            continue;
        }
        uint64_t Buffer, Offset;
        if (Fill + S <= Limit) {
            Buffer = Current;
            Offset = Fill;
        } else if (!Retired.empty() && Retired.begin()->first + S < Limit) {
            const auto Emptiest = *Retired.begin();
            Retired.erase(Retired.begin());
            Buffer = uint64_t(-Emptiest.second);
            Offset = Emptiest.first;
            Retired.insert({ Emptiest.first + S, Emptiest.second });
        } else {
            // The index is stored negated so that, at equal fill, the set yields the highest index
            // first. With buffer 0 filled to 65000, nothing retired and 600 bytes to place, 65600
            // exceeds 65536: buffer 0 is retired and the symbol goes to buffer 1, offset 0, which
            // is address 0x10000.
            Retired.insert({ Fill, -int64_t(Current) });
            ++Current;
            Fill = 0;
            Buffer = Current;
            Offset = 0;
        }
        Fill += S;
        // A larger index would not fit the high half of the address. Returning here leaves Queues
        // empty, so buildCandidates finds no queue and makes no candidates.
        if (Buffer > 0xFFFF) {
            fail(M, "the uniforms need more than 65536 uniform buffers");
            return;
        }
        // Because a buffer holds exactly 64 KiB, the product puts the index in the high half:
        // offset 0x30 in buffer 2 gives 0x20030.
        Symbol->address = uint32_t(Offset + Buffer * Limit);
    }

    // Blocks do not share a partly filled buffer with loose uniforms; a current buffer that is
    // still empty is free for them.
    uint64_t Next = Fill != 0 ? Current + 1 : Current;
    for (CallInst *Call : BufferCalls) {
        cmpbe_chunk_SYMB *Symbol = zunop_payload(zunop_symbol_operand(Call, 0));
        Optional<uint64_t> Count = zunop_constant(Call->getArgOperand(1));
        if (!Symbol || Symbol->address != zunop_none || !Count)
            continue;
        if (Next + *Count > 0x10000) {
            fail(M, "the uniform blocks need more than 65536 uniform buffers");
            return;
        }
        // A block of three buffers starting at index 2 gets address 0x20000, and the next block
        // starts at index 5.
        Symbol->address = uint32_t(Next * Limit);
        Next += *Count;
    }
    /* Symbols placed before this pass (a pipeline layout's bindings) keep
     * their buffers, and their loads stay candidates: without a queue for
     * their buffer every load of them would read memory. */
    for (MDNode *Node : UniformSymbols) {
        const cmpbe_chunk_SYMB *Symbol = zunop_payload(Node);
        if (Symbol && Symbol->address != zunop_none)
            Next = std::max<uint64_t>(Next, uint64_t(Symbol->address >> 16) + 1);
    }
    // One queue per buffer index, sized here because buildCandidates indexes it directly.
    Queues.resize(Next);
}

// Turns loads into candidates, sorted into their buffer's queue. Mode 1 takes loads of symbols in
// Preassigned, mode 2 those of the remaining symbols, so no load is taken by both runs. The
// symbols must already have addresses, and the offset intrinsics must still be in place, because
// addresses are traced back to them. A load passed over here is turned into a plain uniform load
// at the end.
void ZunoUniformAllocation::buildCandidates(ArrayRef<CallInst *> Loads, unsigned Mode)
{
    for (CallInst *Load : Loads) {
        if (Load->arg_size() < 4)
            continue;
        uint64_t Offset = 0;
        const MDNode *SymbolNode = nullptr;
        const uint32_t Size = kestrinFAUByteSize(Load->getType());
        Value *Address = Load->getArgOperand(1);
        // A computed address must be the symbol's offset call plus constants. For add(add(offset,
        // 16), 4) the loop collects 20 and ends at the call; an 8-byte load there needs a declared
        // size of at least 28.
        if (isa<Instruction>(Address)) {
            Value *V = Address;
            bool Rejected = false;
            while (auto *Add = dyn_cast<BinaryOperator>(V)) {
                if (Add->getOpcode() != Instruction::Add) {
                    Rejected = true;
                    break;
                }
                // The constant may stand on either side of the add. With two variable operands the
                // distance from the symbol is unknown, and the load is rejected.
                Optional<uint64_t> C = zunop_constant(Add->getOperand(1));
                Value *Other = Add->getOperand(0);
                if (!C) {
                    C = zunop_constant(Add->getOperand(0));
                    Other = Add->getOperand(1);
                }
                if (!C) {
                    Rejected = true;
                    break;
                }
                Offset += *C;
                V = Other;
            }
            auto *Call = dyn_cast<CallInst>(V);
            if (Rejected || !Call || !OffsetDecls.count(Call->getCalledFunction()))
                continue;
            Optional<uint64_t> Declared = zunop_constant(Call->getArgOperand(1));
            // A read past the declared size would claim FAU bytes that do not belong to the
            // symbol.
            if (!Declared || Offset + Size > *Declared)
                continue;
            SymbolNode = zunop_symbol_operand(Call, 0);
        } else {
            // A constant address no longer shows its origin, so the symbol comes from the load's
            // last operand. For a symbol at 0x20030, address 0x40 means symbol offset 0x10. An
            // address below the symbol's base is turned away first, since the subtraction would
            // wrap.
            SymbolNode = zunop_symbol_operand(Load, Load->arg_size() - 1);
            const cmpbe_chunk_SYMB *Symbol = zunop_payload(SymbolNode);
            Optional<uint64_t> C = zunop_constant(Address);
            if (!Symbol || !C || Symbol->address == zunop_none || *C < (Symbol->address & 0xFFFF))
                continue;
            Offset = *C - (Symbol->address & 0xFFFF);
            /* Like a traced load, one that runs past its symbol is none:
             * its FAU range would name bytes the symbol does not have. */
            if (Symbol->symd && Offset + Size > Symbol->symd->size)
                continue;
        }
        cmpbe_chunk_SYMB *Symbol = zunop_payload(SymbolNode);
        // The offset must fit the 32-bit field, and a type whose byte size comes out as 0 has
        // nothing to place.
        if (!Symbol || Symbol->address == zunop_none || Offset > UINT32_MAX || Size == 0)
            continue;
        const bool Listed = Preassigned.count(SymbolNode) != 0;
        if ((Mode == 1) != Listed)
            continue;
        if ((Symbol->address >> 16) >= Queues.size())
            continue; /* no such buffer */
        auto C = std::make_unique<Candidate>();
        C->Id = NextId++;
        C->Load = Load;
        C->Symbol = Symbol;
        C->Size = C->Extent = Size;
        C->SymbolOffset = uint32_t(Offset);
        const uint32_t Element = zunop_element_bytes(Load->getType());
        // Vectors of 1-byte or 2-byte elements are aligned to 4 when they hold more than one
        // element: two 2-byte elements need 4, a lone one needs 2.
        uint32_t Alignment = Element;
        if ((Element == 1 && Size > 1) || (Element == 2 && Size > 2))
            Alignment = 4;
        C->Alignment = uint8_t(std::max(Alignment, 1u));
        C->PriorityAlignment = C->Alignment;
        // The raw pointer stays valid when Candidates grows, because only the owning pointers
        // move, not the objects.
        Queues[C->buffer()].push_back(C.get());
        Candidates.push_back(std::move(C));
    }
    // Both consumers rely on ascending starts: placeGroups looks only at the next entry to find an
    // overlap, and rewritePreassigned moves its range cursor forward only.
    for (std::vector<Candidate *> &Queue : Queues)
        std::stable_sort(Queue.begin(), Queue.end(), zunop_queue_before);
}

/* Whether the pieces can be read and put together as the load's type:
 * each a whole number of elements, FAU pieces on an element boundary, and
 * a scalar in one piece. */
bool ZunoUniformAllocation::piecesFit(Module &M, Candidate &C, ArrayRef<Piece> Pieces)
{
    Type *Ty = C.Load->getType();
    const uint32_t Element = zunop_element_bytes(Ty);
    if (Element == 0 || Pieces.empty() || (!Ty->isVectorTy() && Pieces.size() != 1))
        return false;
    for (const Piece &P : Pieces) {
        if (P.Size == 0 || P.Size % Element || (P.InFAU && P.Offset % Element))
            return false;
        if (!P.InFAU) {
            const uint32_t Count = P.Size / Element;
            Type *E = Ty->isVectorTy() ? cast<VectorType>(Ty)->getElementType() : Ty;
            // Fetches the same declaration emitPieces will call, so a type without one is refused
            // here and emitPieces need not test for null.
            if (!loadDeclaration(M, Count > 1 ? FixedVectorType::get(E, Count) : E))
                return false;
        }
    }
    return true;
}

/* The reads of one candidate's pieces, once per insertion point of its
 * users (memory pieces right before the load, which dominates them). */
void ZunoUniformAllocation::emitPieces(Module &M, Candidate &C, ArrayRef<Piece> Pieces, uint64_t AccessKind)
{
    CallInst *Load = C.Load;
    Type *Ty = Load->getType();
    Type *Element = Ty->isVectorTy() ? cast<VectorType>(Ty)->getElementType() : Ty;
    const uint32_t ElementBytes = kestrinFAUByteSize(Element);
    KestrinFAUUserGroups Groups;
    kestrinFAUGroupUsers(Load, Groups);
    for (auto &Group : Groups) {
        IRBuilder<> Builder(Group.first);
        SmallVector<Value *, 8> Values;
        for (const Piece &P : Pieces) {
            const uint32_t Count = ElementBytes ? P.Size / ElementBytes : 0;
            Type *U = Count > 1 ? FixedVectorType::get(Element, Count) : Element;
            if (P.InFAU) {
                SmallVector<Value *, 4> Chunks;
                kestrinFAUChunkBytes(Builder, Chunks, Element, P.Offset, P.Size);
                Values.push_back(kestrinFAUAssemble(Builder, U, Chunks));
            } else {
                IRBuilder<> AtLoad(Load);
                Function *Decl = loadDeclaration(M, U);
                Values.push_back(AtLoad.CreateCall(Decl, { AtLoad.getInt32(C.buffer()),
                                                           AtLoad.getInt32(P.Offset + C.base()),
                                                           AtLoad.getInt32(uint32_t(AccessKind)) }));
            }
        }
        // Redirects the users of this group only; other groups get values built at their own
        // insertion points.
        for (Instruction *User : Group.second)
            User->replaceUsesOfWith(Load, kestrinFAUAssemble(Builder, Ty, Values));
    }
}

// Serves loads from a FAU layout fixed beforehand. The symbols' rloc entries become byte ranges
// per buffer, sorted by start, and each queued load is cut along them: covered bytes become slot
// reads, gaps become memory reads. The queues are emptied, so a later run of buildCandidates
// starts from nothing.
void ZunoUniformAllocation::rewritePreassigned(Module &M)
{
    // One rloc entry, with its start and end counted in the buffer so it can be compared with a
    // candidate's position.
    struct Range {
        uint32_t SymbolOffset, Size, FAUOffset, Base;
        uint64_t start() const { return uint64_t(Base) + SymbolOffset; }
        uint64_t end() const { return start() + Size; }
    };
    /* Which FAU bytes some slot read reads (a whole 8-byte slot for a full
     * read, its 4 bytes for a half). */
    SmallVector<std::pair<uint64_t, uint64_t>, 8> Read;
    for (unsigned ID : { kestrin_legacy_get_uniform_high, kestrin_legacy_get_uniform_low, kestrin_legacy_get_uniform }) {
        SmallVector<CallInst *, 8> Calls;
        zunop_collect_calls(M, ID, Calls);
        for (CallInst *Call : Calls)
            if (Optional<uint64_t> Slot = zunop_constant(Call->getArgOperand(0)))
                Read.push_back({ *Slot * 8 + (ID == kestrin_legacy_get_uniform_high ? 4 : 0), 0 });
    }
    std::vector<SmallVector<Range, 10>> Ranges(Queues.size());
    LLVMContext &Ctx = M.getContext();
    for (MDNode *Node : UniformSymbols) {
        const cmpbe_chunk_SYMB *Symbol = zunop_payload(Node);
        if (!Symbol || Symbol->address == zunop_none || (Symbol->address >> 16) >= Queues.size())
            continue;
        auto *Wrapper = MetadataAsValue::getIfExists(Ctx, Node);
        // Calls name a symbol through its metadata wrapper. getIfExists looks the wrapper up
        // without creating one, so a null or unused wrapper means no call refers to the symbol.
        const bool Used = Wrapper && !Wrapper->use_empty();
        for (uint32_t I = 0; I < Symbol->nof_rloc; ++I) {
            const cmpbe_chunk_RLOC &E = Symbol->rloc[I];
            const bool ReadBySlot = any_of(Read, [&](const auto &R) {
                return R.first >= E.reg_offset && R.first < uint64_t(E.reg_offset) + E.size;
            });
            if (Used || ReadBySlot)
                Ranges[Symbol->address >> 16].push_back({ E.uni_offset, E.size, E.reg_offset, Symbol->address & 0xFFFF });
        }
    }
    for (auto &List : Ranges)
        std::stable_sort(List.begin(), List.end(), [](const Range &A, const Range &B) { return A.start() < B.start(); });

    for (size_t Buffer = 0; Buffer < Queues.size(); ++Buffer) {
        std::vector<Candidate *> &Queue = Queues[Buffer];
        const SmallVectorImpl<Range> &List = Ranges[Buffer];
        if (List.empty()) {
            Queue.clear();
            continue;
        }
        size_t Cursor = 0;
        for (Candidate *C : Queue) {
            Optional<uint64_t> AccessKind = zunop_constant(C->Load->getArgOperand(2));
            if (!AccessKind)
                continue; /* left for the plain uniform-load path */
            const uint64_t R = C->base();
            uint64_t P = C->SymbolOffset;
            uint64_t Left = C->Size;
            // Advances past ranges that end at or before the load's start as long as the next one
            // begins no later than that start. The cursor is kept between loads, since both lists
            // ascend.
            while (Cursor + 1 < List.size() && List[Cursor].end() - 1 < R + P && List[Cursor + 1].start() <= R + P)
                ++Cursor;
            const uint32_t ElementBytes = zunop_element_bytes(C->Load->getType());
            SmallVector<Piece, 4> Pieces;
            bool Memory = false;
            // Emits memory pieces of at most 16 bytes and moves P along; the caller accounts for
            // Left. Three elements are read as one piece, other counts as the largest power of
            // two. With 2-byte elements, 14 bytes hold seven elements and become 8 bytes, then 6.
            // A remainder smaller than an element goes out byte by byte, which piecesFit later
            // rejects for wider elements.
            auto memory = [&](uint64_t Bytes) {
                while (Bytes) {
                    const uint64_t T = std::min<uint64_t>(Bytes, 16);
                    const uint64_t Y = ElementBytes ? T / ElementBytes : 0;
                    const uint64_t Piece = Y == 0 ? 1 : Y == 3 ? T : ElementBytes * PowerOf2Floor(Y);
                    Pieces.push_back({ false, uint32_t(P), uint32_t(Piece) });
                    P += Piece;
                    Bytes -= Piece;
                }
                Memory = true;
            };
            size_t J = Cursor;
            // Take a 16-byte vector of 4-byte elements at byte 0 and one range for bytes 4 to 11
            // at FAU byte 32. The gap gives 4 bytes from memory, the range gives 8 bytes from FAU
            // 32, and with no range left the last 4 bytes come from memory.
            while (Left) {
                if (J >= List.size() || List[J].end() <= R + P || List[J].start() >= R + P + Left) {
                    memory(Left);
                    break;
                }
                if (List[J].start() > R + P) {
                    const uint64_t Gap = List[J].start() - (R + P);
                    Left -= Gap;
                    memory(Gap);
                }
                const Range &Hit = List[J];
                // The load may begin inside the range. If the range starts at 0 and is held at FAU
                // 32, a load at byte 8 reads from FAU 40. The difference cannot be negative,
                // because a gap before the range was consumed above.
                const uint64_t Into = R + P - Hit.start();
                const uint64_t Take = std::min<uint64_t>(Left, Hit.Size - Into);
                Pieces.push_back({ true, uint32_t(Hit.FAUOffset + Into), uint32_t(Take) });
                P += Take;
                Left -= Take;
                ++J;
                // Ranges that continue without a gap are taken directly. Their FAU offsets need
                // not be adjacent, so each adds a piece of its own.
                while (Left && J < List.size() && List[J].start() == R + P) {
                    const uint64_t More = std::min<uint64_t>(Left, List[J].Size);
                    Pieces.push_back({ true, List[J].FAUOffset, uint32_t(More) });
                    P += More;
                    Left -= More;
                    ++J;
                }
            }
            if (Memory)
                C->Symbol->flags |= zunop_needs_memory;
            if (!piecesFit(M, *C, Pieces)) {
                /* Pieces that cut an element: the whole load reads memory. */
                C->Symbol->flags |= zunop_needs_memory;
                // The load keeps its uses and becomes a plain uniform load at the end of the run.
                continue;
            }
            emitPieces(M, *C, Pieces, *AccessKind);
        }
        Queue.clear();
    }
}

// Groups the queued loads that overlap, places whole groups from FAU byte Base upwards, rewrites
// the placed loads and records one rloc entry per group. Sharing a group keeps overlapping bytes
// from being stored twice. Groups that are not placed keep their loads for the final memory
// rewrite.
void ZunoUniformAllocation::placeGroups(Module &M, uint64_t Base)
{
    /* Offsets and sizes are recorded in 16 bits. */
    const uint64_t FAUSize = std::min<uint64_t>(kestrinBackendOptions().FAUSize, 0xFFFF);
    std::vector<Candidate *> Heads;
    for (std::vector<Candidate *> &Queue : Queues) {
        size_t I = 0;
        while (I < Queue.size()) {
            Candidate *Head = Queue[I++];
            while (I < Queue.size()) {
                Candidate *T = Queue[I];
                // Recomputed for each entry because the extent grows as members join.
                const uint64_t End = Head->start() + Head->Extent;
                if (T->start() == Head->start()) {
                    Head->SameStart.push_back(T);
                    Head->PriorityAlignment = std::max(Head->PriorityAlignment, T->PriorityAlignment);
                    ++I;
                    continue;
                }
                // A load that merely touches the end shares no byte with the group and starts one
                // of its own.
                if (T->start() >= End)
                    break;
                const uint64_t TEnd = T->start() + T->Size;
                // A 16-byte head at 0 and a 16-byte load at 8 make a group of 24 bytes, with the
                // second load at relative offset 8. If the growth would exceed the whole FAU, the
                // load heads the next group instead.
                if (TEnd > End) {
                    const uint64_t Extent = Head->Extent + (TEnd - End);
                    if (Extent > FAUSize)
                        break;
                    Head->Extent = uint32_t(Extent);
                }
                T->FAUOffset = uint32_t(T->start() - Head->start());
                Head->Overlapping.push_back(T);
                ++I;
            }
            Heads.push_back(Head);
        }
    }
    std::stable_sort(Heads.begin(), Heads.end(), [](const Candidate *A, const Candidate *B) {
        if (A->PriorityAlignment != B->PriorityAlignment)
            return A->PriorityAlignment > B->PriorityAlignment;
        if (A->Extent != B->Extent)
            return A->Extent > B->Extent;
        return A->Id > B->Id;
    });

    SmallVector<Candidate *, 16> Placed;
    for (Candidate *Head : Heads) {
        const uint64_t O = alignTo(Base, Head->Alignment);
        // Skipped, not stopped: Base is unchanged, so a smaller group later in the order may still
        // fit.
        if (O + Head->Extent > FAUSize)
            continue;
        // Only the head's alignment was used to choose the position, so each member's element
        // boundary has to be checked. With the head at 8, an 8-byte element at relative offset 4
        // would land on 12, and the whole group is given up.
        auto aligned = [](const Candidate *C, uint64_t At) {
            const uint32_t Element = zunop_element_bytes(C->Load->getType());
            return Element == 0 || At % Element == 0;
        };
        bool Fits = aligned(Head, O);
        for (Candidate *S : Head->SameStart)
            Fits &= aligned(S, O);
        for (Candidate *V : Head->Overlapping)
            Fits &= aligned(V, O + V->FAUOffset);
        if (!Fits)
            continue;
        Head->FAUOffset = uint32_t(O);
        for (Candidate *S : Head->SameStart)
            S->FAUOffset = uint32_t(O);
        // Adds to the relative offset set while grouping: 8 within a group placed at 32 becomes
        // 40.
        for (Candidate *V : Head->Overlapping)
            V->FAUOffset += uint32_t(O);
        Placed.push_back(Head);
        // Padding skipped for alignment is not reused. From Base 20, a group aligned to 8 with 16
        // bytes goes to 24 and moves Base to 40.
        Base = O + Head->Extent;
    }

    for (Candidate *Head : Placed) {
        kestrinReplaceUsesWithFAURead(Head->Load, Head->FAUOffset);
        for (Candidate *S : Head->SameStart)
            kestrinReplaceUsesWithFAURead(S->Load, S->FAUOffset);
        for (Candidate *V : Head->Overlapping)
            kestrinReplaceUsesWithFAURead(V->Load, V->FAUOffset);
    }

    auto name_of = [](const Candidate *C) {
        return StringRef(reinterpret_cast<const char *>(C->Symbol->name.data), C->Symbol->name.data ? C->Symbol->name.size : 0);
    };
    /* By name, and each symbol's groups together: two symbols that happen
     * to share a name (or have none) keep their own entries. */
    std::stable_sort(Placed.begin(), Placed.end(), [&](const Candidate *A, const Candidate *B) {
        const int Names = name_of(A).compare(name_of(B));
        // std::less gives a total order even for unrelated pointers, which the built-in comparison
        // does not promise.
        return Names != 0 ? Names < 0 : std::less<const void *>()(A->Symbol, B->Symbol);
    });
    // Collects the groups of one symbol into a single append, so its list is copied once. The scan
    // relies on the sort above having put them side by side.
    for (size_t I = 0; I < Placed.size();) {
        size_t J = I;
        SmallVector<cmpbe_chunk_RLOC, 4> Entries;
        while (J < Placed.size() && Placed[J]->Symbol == Placed[I]->Symbol) {
            const Candidate *Head = Placed[J++];
            // FAU offset and extent fit 16 bits because placement stayed within a size capped at
            // 0xFFFF.
            Entries.push_back({ 0, uint16_t(Head->FAUOffset), uint16_t(Head->SymbolOffset), uint16_t(Head->Extent) });
        }
        if (!appendRanges(M, Placed[I]->Symbol, Entries))
            return;
        I = J;
    }
}

// The order matters: addresses are assigned first, FAU candidates are then traced through the
// location intrinsics, and only afterwards do those intrinsics become constants. The remaining
// loads are rewritten last.
bool ZunoUniformAllocation::runOnModule(Module &M)
{
    reset();
    LLVMContext &Ctx = M.getContext();
    cmpbe_chunk_QCF2 *Record = kestrinModuleRecord(M);

    /* 3. */
    UniformSymbols.clear();
    const cmpbe_chunk_SYMB *Viewport = nullptr;
    MDNode *ViewportNode = nullptr;
    Function *ViewportFn = M.getFunction("llvm.kestrin.viewport.transform.stcvt");
    const bool HasViewport = ViewportFn && !ViewportFn->use_empty();
    if (NamedMDNode *Symbols = M.getNamedMetadata("symbols"))
        for (MDNode *Node : Symbols->operands()) {
            const cmpbe_chunk_SYMB *Symbol = zunop_payload(Node);
            if (!Symbol)
                continue;
            // Nodes enter this list only with a payload, so the later loops over it read the
            // symbol without a null test.
            if (Symbol->symd && Symbol->symd->addressspace == 100)
                UniformSymbols.push_back(Node);
            // The first symbol with this name is taken, and only when the transform intrinsic has
            // uses.
            if (HasViewport && !Viewport && zunop_name(Symbol) == "gl_zuno_ViewportTransform") {
                Viewport = Symbol;
                ViewportNode = Node;
            }
        }

    /* 5. */
    const bool FAUPreassigned = Record && Record->momd && Record->momd->prealloc_fau;
    const bool BuffersPreassigned = Record && Record->momd && Record->momd->prealloc_uni_buffers;

    /* 6, 7. */
    SmallVector<CallInst *, 32> Loads, OffsetCalls, BufferCalls;
    zunop_collect_calls(M, kestrin_ld_uniform_fau, Loads);
    const bool ShaderResourceTables = Subtarget && Subtarget->HasShaderresourcetables;
    SmallVector<CallInst *, 32> Eligible;
    for (CallInst *Load : Loads) {
        Optional<uint64_t> Kind = Load->arg_size() > 2 ? zunop_constant(Load->getArgOperand(2)) : None;
        // With shader resource tables, only loads whose third operand is the constant 4 may move
        // to FAU. The rest stay in Loads and take the final rewrite.
        if (!ShaderResourceTables || (Kind && *Kind == 4))
            Eligible.push_back(Load);
    }
    zunop_collect_calls(M, kestrin_get_uniform_buffer_offset, OffsetCalls);
    OffsetDecls.clear();
    // Filled before buildCandidates, which uses this set to recognise the end of an address chain.
    for (CallInst *Call : OffsetCalls)
        OffsetDecls.insert(Call->getCalledFunction());
    zunop_collect_calls(M, kestrin_get_buffer_of, BufferCalls);

    /* 8. */
    if (BuffersPreassigned) {
        uint64_t Highest = 0;
        for (MDNode *Node : UniformSymbols) {
            const cmpbe_chunk_SYMB *Symbol = zunop_payload(Node);
            if (Symbol->address != zunop_none)
                Highest = std::max<uint64_t>(Highest, Symbol->address >> 16);
        }
        // At least one queue exists even if no symbol has an address.
        Queues.resize(Highest + 1);
    } else {
        assignLocations(M, OffsetCalls, BufferCalls, Viewport);
    }

    /* 9. The first FAU byte this run may use. */
    uint64_t Base = 0;
    if (Record && Record->momd && Record->momd->max_prealloc_addr) {
        Base = Record->momd->max_prealloc_addr;
    } else {
        if (FAUPreassigned)
            for (MDNode *Node : UniformSymbols) {
                const cmpbe_chunk_SYMB *Symbol = zunop_payload(Node);
                // Starts behind the furthest entry of the preassigned layout: one at FAU byte 32
                // with 16 bytes gives Base 48.
                for (uint32_t I = 0; I < Symbol->nof_rloc; ++I)
                    Base = std::max<uint64_t>(Base, uint64_t(Symbol->rloc[I].reg_offset) + Symbol->rloc[I].size);
            }
        mempool *Pool = kestrinContextPool(Ctx);
        if (!Record)
            Record = kestrinCreateModuleRecord(M);
        if (Record && !Record->momd)
            Record->momd = static_cast<cmpbe_chunk_MOMD *>(Pool ? kestrin_pool_alloc(Pool, sizeof(cmpbe_chunk_MOMD))
                                                                : nullptr);
        if (!Record || !Record->momd) {
            fail(M, "the module's uniform layout cannot be recorded: out of memory");
            return true;
        }
        Record->momd->max_prealloc_addr = uint32_t(Base);
    }

    /* 10. */
    if (FAUPreassigned) {
        // Must be filled before buildCandidates, whose mode filter reads it.
        for (MDNode *Node : UniformSymbols)
            if (zunop_payload(Node)->nof_rloc)
                Preassigned.insert(Node);
        buildCandidates(Eligible, 1);
        rewritePreassigned(M);
    } else {
        uint64_t Y = 0;
        if (Function *YUV = M.getFunction(kestrinIntrinsicName(kestrin_yuv_fast_transform))) {
            CallInst *LastOffset = nullptr;
            SmallVector<CallInst *, 4> Calls;
            for (User *U : YUV->users())
                if (auto *Call = dyn_cast<CallInst>(U))
                    if (Call->getCalledFunction() == YUV && Call->arg_size() > 1)
                        Calls.push_back(Call);
            for (CallInst *Call : Calls) {
                if (auto *Offset = dyn_cast<CallInst>(Call->getArgOperand(1)))
                    if (kestrinGetCalledIntrinsic(Offset) == kestrin_get_uniform_buffer_offset)
                        LastOffset = Offset;
                // The symbol's first 16 bytes are recorded at FAU byte 0 below, and the call's
                // operand becomes the constant 0 to match.
                Call->setArgOperand(1, ConstantInt::get(Type::getInt32Ty(Ctx), 0));
            }
            if (!Calls.empty()) {
                Y = 16;
                if (cmpbe_chunk_SYMB *Symbol = LastOffset ? zunop_payload(zunop_symbol_operand(LastOffset, 0)) : nullptr)
                    if (!appendRanges(M, Symbol, { cmpbe_chunk_RLOC{ 0, 0, 0, 16 } }))
                        return true;
            }
        }
        // Keeps the groups off the bytes reserved at the start of FAU. With YUV calls and no
        // viewport symbol, placement begins at byte 16.
        if (Base == 0)
            Base = Y + (Viewport && Viewport->symd ? Viewport->symd->size : 0);
    }

    /* 11, 12 to 16. */
    const cmpbe_chunk_CMMN *Stage = Record ? kestrinFirstStageCommon(Record) : nullptr;
    const bool Skip = Record && (Record->cble || (Stage && Stage->vela.lang == 1)) && FAUPreassigned &&
                      BuffersPreassigned;
    // Without a preassigned FAU layout Preassigned is empty and mode 2 considers the loads of all
    // symbols. With one, it considers those of symbols without rloc entries and places them behind
    // the existing layout.
    if (!Skip) {
        buildCandidates(Eligible, 2);
        placeGroups(M, Base);
    }

    /* 17. */
    SmallVector<CallInst *, 16> DefaultCalls;
    zunop_collect_calls(M, kestrin_default_uniform_buffer, DefaultCalls);
    // Has to come before the replacement below, which takes the users away from these calls. A
    // user whose own result is unused does not force the buffer into memory.
    for (CallInst *Call : DefaultCalls)
        if (any_of(Call->users(), [](const User *U) { return !U->use_empty(); }))
            if (cmpbe_chunk_SYMB *Symbol = zunop_payload(zunop_symbol_operand(Call, 0)))
                Symbol->flags |= zunop_needs_memory;

    /* 18. Symbols without an address keep their calls. */
    auto replace = [&](ArrayRef<CallInst *> Calls, bool Offset) {
        for (CallInst *Call : Calls) {
            const cmpbe_chunk_SYMB *Symbol = zunop_payload(zunop_symbol_operand(Call, 0));
            if (!Symbol || Symbol->address == zunop_none)
                continue;
            // A symbol at 0x20030 gives 0x30 for its offset and 2 for its buffer.
            const uint32_t Value = Offset ? Symbol->address & 0xFFFF : Symbol->address >> 16;
            Call->replaceAllUsesWith(ConstantInt::get(Call->getType(), Value));
        }
    };
    replace(OffsetCalls, true);
    replace(BufferCalls, false);
    replace(DefaultCalls, false);

    /* 19. */
    if (Viewport) {
        cmpbe_chunk_SYMB *Symbol = zunop_payload(ViewportNode);
        if (Symbol->address == zunop_none)
            Symbol->address = 0;
        const uint32_t Size = Symbol->symd ? Symbol->symd->size : 0;
        if (!appendRanges(M, Symbol, { cmpbe_chunk_RLOC{ 0, 0, 0, uint16_t(Size) } }))
            return true;
    }

    /* 21. */
    for (CallInst *Load : Loads) {
        if (Load->arg_size() < 3)
            continue;
        // Goes over Loads, not Eligible, so loads that were never candidates are converted too. If
        // the type has no plain declaration, the load is left as it is.
        Function *Decl = loadDeclaration(M, Load->getType());
        if (!Decl)
            continue;
        IRBuilder<> Builder(Load);
        // Takes over the first three operands; the trailing symbol operand is dropped, as the
        // plain load has no use for it.
        CallInst *Plain = Builder.CreateCall(Decl, { Load->getArgOperand(0), Load->getArgOperand(1),
                                                     Load->getArgOperand(2) });
        Plain->setDebugLoc(Load->getDebugLoc());
        Load->replaceAllUsesWith(Plain);
    }
    Candidates.clear();
    return true;
}

ModulePass *llvm::createZunoUniformAllocationPass(TargetMachine &TM)
{
    return new ZunoUniformAllocation(TM);
}
