/*
 * Builds an in-memory QCF2 container from an LLVM module and the front end's records attached to
 * it as metadata. A build reads the module record, fixes the language and descriptor layout,
 * collects symbols and entry functions, then fills the stage block with per-function binaries,
 * descriptors and symbol tables. Code bytes, relocations, data offsets, label addresses and symbol
 * fixups are left to callbacks registered in the link state, which write straight into the
 * container's nodes. The pool and the container must therefore outlive those callbacks. A failure
 * is reported through the MC context and makes the build return null.
 */
#include "compiler/backend/mc/zuno_backend_qcf2_builder.h"

#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <llvm/ADT/Twine.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/Metadata.h>
#include <llvm/IR/Module.h>
#include <llvm/MC/MCContext.h>
#include <llvm/MC/MCSymbol.h>
#include <llvm/Support/FileSystem.h>
#include <llvm/Support/raw_ostream.h>

#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/mc/zuno_backend_qcf2_yaml.h"
#include "compiler/backend/zuno_backend.h"
#include "compiler/backend/target/zuno_backend_target.h"
#include "compiler/qcf2/cmpbe_chunk_copy.h"

using namespace llvm;

namespace {

// The value is written to the container as vela.lang, so the numbers are fixed by the format. The
// gap at 6 is deliberate to the helpers below: a language not listed there counts as neither
// OpenCL nor GLSL ES.
enum : uint32_t {
    LangNone = 0,
    LangESSL1 = 1,
    LangESSL3 = 2,
    LangOpenCL = 3,
    LangESSL310 = 4,
    LangOpenCL2 = 5,
    LangSPIRV = 7,
    LangESSL320 = 8,
};

enum : uint32_t {
    StageVertex = 0,
    StageFragment = 1,
    StageCompute = 2,
    StageTessControl = 3,
    StageTessEval = 4,
    StageGeometry = 5,
};

// These are compared with the address space in a symbol's descriptor record, and decide which
// symbol table the symbol goes to.
enum : uint32_t {
    ClassBuffer = 1,
    ClassUniform = 100,
    ClassInput = 104,
    ClassOutput = 105,
    ClassImage = 106,
    ClassSampler = 107,
    ClassPatchOutput = 109,
    ClassPatchInput = 111,
};

// The kind picks the extra rules in listed() and buildSymbol(). Uniforms and buffers have their
// own filters; for the other kinds the class alone decides.
enum : uint32_t {
    KindUniform = 0,
    KindInput = 1,
    KindOpaque = 2,
    KindBuffer = 3,
    KindOutput = 4,
};

// All ones means "none" for symbol addresses, return addresses and auxiliary indices alike. A test
// against zero would be wrong, since 0 is a usable address and a valid entry index.
constexpr uint32_t NoAddress = 0xFFFFFFFFu;
constexpr uint16_t NoLocation = 0xFFFFu;
// Bounds the local size array in buildUniformBuffers(). The buffer index comes from 16 address
// bits, so it can far exceed this and has to be checked.
constexpr uint32_t MaxUniformBuffers = 32;
// Sizes Outputs. The error text in bindOutputs() spells out the last location as 7, so the two
// have to change together.
constexpr uint32_t RenderTargets = 8;

/* Symbol and FSHA flags, under short names: the values are the container
 * description's own. */
enum : uint32_t {
    SymInvariant = cmpbe_chunk_symbol_flags_IS_INVARIANT,
    SymExplicitLocation = cmpbe_chunk_symbol_flags_EXPLICIT_LOCATION,
    SymActive = cmpbe_chunk_symbol_flags_ACTIVE,
    SymViewDependent = cmpbe_chunk_symbol_flags_IS_VIEW_DEPENDENT,
    SymNeedsUniformMemory = cmpbe_chunk_symbol_flags_NEEDS_UNIFORM_BUFFER_MEMORY,
    SymSyntacticallyUsed = cmpbe_chunk_symbol_flags_IS_SYNTACTICALLY_USED,
    SymPerPatch = cmpbe_chunk_symbol_flags_IS_PER_PATCH,
    SymTexelFetchOnly = cmpbe_chunk_symbol_flags_IS_ONLY_USED_IN_TEXELFETCH,
};

// Two sets of bits share this enum: FSHA flags first, then variant bits. A variant number above
// VariantLimit is not read as attribute or position bits, and buildFsha() writes it as 0.
enum : uint32_t {
    LocalStorageWrite = cmpbe_chunk_FSHA_flags_LOCAL_STORAGE_WRITE,
    HasTexture = cmpbe_chunk_FSHA_flags_HAS_TEXTURE,
    HasSideEffects = cmpbe_chunk_FSHA_flags_HAS_SIDE_EFFECTS,
    HasMrtMask = cmpbe_chunk_FSHA_flags_HAS_MRT_MASK,
    IsAuxShader = cmpbe_chunk_FSHA_flags_IS_AUX_SHADER,
    VariantLimit = 0x3FFF,
    AttributeVariant = cmpbe_chunk_FSHA_variant_IS_ATTRIBUTE_VARIANT,
    EptaVariant = cmpbe_chunk_FSHA_variant_IS_EPTA_VARIANT,
    PositionVariant = cmpbe_chunk_FSHA_variant_IS_POSITION_VARIANT,
};

bool isOpenCL(uint32_t Lang) { return Lang == LangOpenCL || Lang == LangOpenCL2; }
bool isGLSLES(uint32_t Lang)
{
    return Lang == LangESSL1 || Lang == LangESSL3 || Lang == LangESSL310 || Lang == LangESSL320;
}

// The result is a view into the record, not a copy. A record without data gives an empty string,
// so callers can test empty() alone.
StringRef text(const cmpbe_chunk_STRI &S) { return S.data ? StringRef((const char *)S.data, S.size) : StringRef(); }

/* The element type below every array level. */
/* Whether a type record names one of its kinds. */
bool hasType(const cmpbe_chunk_TYPE &T)
{
    return T.tpac || T.tpar || T.tpge || T.tpib || T.tpma || T.tppo || T.tpqu || T.tppr || T.tppw || T.tpsa || T.tpst;
}

const cmpbe_chunk_TYPE *innermost(const cmpbe_chunk_TYPE *T)
{
    // Walks down every array level: for a two-dimensional array of structures it passes both array
    // records and returns the structure's type. Null comes back just for a null argument.
    while (T && T->tpar)
        T = &T->tpar->element_type;
    return T;
}

/* The interface block of a type or of its array's elements. */
const cmpbe_chunk_TPIB *blockOf(const cmpbe_chunk_TYPE &T)
{
    if (T.tpib)
        return T.tpib;
    // One array level is looked through here, unlike in innermost(). An array of arrays of blocks
    // therefore yields null.
    return T.tpar ? T.tpar->element_type.tpib : nullptr;
}

/* Whether a member list holds an active member, looking into structures. */
bool anyActive(const cmpbe_chunk_TPSE *Members, uint32_t Count, unsigned Depth = 0)
{
    // The depth limit ends the recursion on very deep or self-referring structures; anything below
    // it counts as inactive.
    if (!Members || Depth > 64)
        return false;
    for (uint32_t i = 0; i < Count; ++i) {
        const cmpbe_chunk_TPSE &M = Members[i];
        if (M.flags & SymActive)
            return true;
        // A structure may sit inside arrays, so the array levels are removed before its members
        // are searched.
        const cmpbe_chunk_TYPE *T = innermost(&M.type);
        if (T && T->tpst && anyActive(T->tpst->tpse, T->tpst->nof_members, Depth + 1))
            return true;
    }
    return false;
}

// A symbol without a descriptor gets a class that equals none of the class constants, so listed()
// puts it in no table.
uint32_t classOf(const cmpbe_chunk_SYMB &S) { return S.symd ? S.symd->addressspace : NoAddress; }
uint32_t sizeOf(const cmpbe_chunk_SYMB &S) { return S.symd ? S.symd->size : 0; }

/* The empty program: its first twelve bytes (the twelfth either of two
 * values) and two more zero bytes. */
const uint8_t EmptyProgramHead[11] = { 0x49, 0x00, 0x00, 0x00, 0x44, 0x18, 0xCB, 0x80, 0x93, 0x65, 0x07 };

// One object serves one build(): the entry and symbol lists are appended to and Failed is never
// cleared. The methods lean on state set earlier, so the order in build() and buildCommon()
// matters.
class QCFBuilder {
public:
    QCFBuilder(KestrinLinkState &LS, MCContext &Ctx, const Module &M, const KestrinQCFBuilderFlags &Flags,
               mempool &Pool)
        : LS(LS), Ctx(Ctx), M(M), Flags(Flags), Pool(Pool)
    {
    }

    cmpbe_chunk_QCF2 *build();

private:
    // The callbacks stored here capture the pool and container nodes by pointer, not this builder,
    // which is why the builder itself may be a temporary.
    KestrinLinkState &LS;
    MCContext &Ctx;
    const Module &M;
    KestrinQCFBuilderFlags Flags;
    mempool &Pool;

    // The module's record, used as the template for the container. It is null until build() sets
    // it, and the build methods dereference it without a check.
    const cmpbe_chunk_QCF2 *T = nullptr;
    uint32_t Lang = LangNone;
    // A function's position here is also the position of its binary in the stage block, and
    // aux_idx refers to it.
    std::vector<const Function *> Entries;
    // Maps a feature bit number to its mask in the descriptor word. A missing key is an error when
    // the feature is set, while a mask of 0 accepts the feature and adds nothing.
    std::map<unsigned, uint32_t> DescriptorBits;
    // Indexed by render target location. An array output occupies several consecutive slots, and a
    // slot without an output stays null.
    const cmpbe_chunk_SYMB *Outputs[RenderTargets] = {};
    // Kept in metadata order, which becomes the order of the entries in each table.
    std::vector<const cmpbe_chunk_SYMB *> Symbols;
    uint32_t UniformRegisters = 0;
    // Set by buildTable() while uniforms and buffers are collected, then read by buildSymbol() to
    // decide whether a buffer keeps its address.
    bool SawSSBOUniform = false;
    bool Failed = false;

    // Returns false so that callers can write "return fail(...)". The first message alone is
    // reported, which keeps follow-on errors from hiding the cause.
    bool fail(const Twine &Message)
    {
        if (!Failed)
            Ctx.reportError(SMLoc(), Message);
        Failed = true;
        return false;
    }

    // A zero count gives null without recording a failure, so a caller with a possibly empty array
    // must check the count too. Callers leave many fields unset and later read them as zero, for
    // example the count of an empty table, so the code counts on the pool returning zeroed memory.
    template <typename R> R *alloc(uint64_t Count = 1)
    {
        if (!Count)
            return nullptr;
        void *P = kestrin_pool_alloc(&Pool, sizeof(R) * Count);
        if (!P)
            fail("out of memory building the container");
        return static_cast<R *>(P);
    }
    /* A pool copy of the characters (terminated) into `Out`. */
    bool copyText(cmpbe_chunk_STRI &Out, StringRef Text)
    {
        // The extra byte is the terminator. It is not written here but expected to be zero from
        // the pool, and the stored size leaves it out. Empty text still gets one byte, so its data
        // pointer is not null.
        uint8_t *Data = alloc<uint8_t>(Text.size() + 1);
        if (!Data)
            return false;
        memcpy(Data, Text.data(), Text.size());
        Out.data = Data;
        Out.size = (uint32_t)Text.size();
        return true;
    }
    cmpbe_chunk_STRI *newText(StringRef Text)
    {
        cmpbe_chunk_STRI *S = alloc<cmpbe_chunk_STRI>();
        return S && copyText(*S, Text) ? S : nullptr;
    }
    // Copies a record through its generated copy function, for which a zero result means failure.
    // A null source gives null without an error, so callers test the source first to tell "absent"
    // from "failed".
    template <typename R, int (*Copy)(R *, const R *, mempool *)> R *byValue(const R *Source)
    {
        if (!Source)
            return nullptr;
        R *Out = alloc<R>();
        if (Out && !Copy(Out, Source, &Pool)) {
            fail("out of memory building the container");
            return nullptr;
        }
        return Out;
    }

    const cmpbe_chunk_EBIN *templateOf(const Function &F) const { return kestrinFunctionRecord(F); }
    const cmpbe_chunk_FNMD *fnmdOf(const Function &F) const
    {
        const cmpbe_chunk_EBIN *R = templateOf(F);
        return R ? R->fnmd : nullptr;
    }
    // A function without metadata reads as having every feature off.
    bool featureBit(const Function &F, unsigned Bit) const
    {
        const cmpbe_chunk_FNMD *N = fnmdOf(F);
        return N && ((N->feature_set >> Bit) & 1u);
    }
    uint32_t variantOf(const Function &F) const
    {
        const cmpbe_chunk_EBIN *R = templateOf(F);
        return R ? R->fsha.variant : 0;
    }
    MCSymbol *symbolOf(const Function &F) { return Ctx.getOrCreateSymbol(F.getName()); }
    // Compares the record's own name, not the block name that buildSymbol() may write instead.
    // With duplicates the first in metadata order wins.
    const cmpbe_chunk_SYMB *findSymbol(StringRef Name) const
    {
        for (const cmpbe_chunk_SYMB *S : Symbols)
            if (text(S->name) == Name)
                return S;
        return nullptr;
    }

    void readTemplate();
    void buildDescriptorTable();
    bool descriptorWord(const Function &F, ArrayRef<unsigned> Bits, uint16_t &Word);
    bool buildBlend(cmpbe_chunk_CBLE &Out, const Function &F);
    bool buildStage(cmpbe_chunk_QCF2 &Root);
    bool buildKernel(cmpbe_chunk_KERN &Out, bool KernelForm);
    bool buildCommon(cmpbe_chunk_CMMN &Out, uint32_t Stage);
    bool buildEbin(cmpbe_chunk_EBIN &Out, const Function &F, uint32_t RtNum);
    bool buildDescriptors(cmpbe_chunk_EBIN &Out, const Function &F, uint32_t Stage);
    bool buildFragmentTargets(cmpbe_chunk_SPDf &Out, const Function &F, MCSymbol *FnSym);
    bool buildTable(cmpbe_chunk_SSYM &Out, uint32_t Kind, uint32_t Class);
    bool listed(const cmpbe_chunk_SYMB &S, uint32_t Kind, uint32_t Class) const;
    bool buildSymbol(cmpbe_chunk_SYMB &Out, const cmpbe_chunk_SYMB &S, uint32_t Kind, uint32_t Index);
    bool buildUniformBuffers(cmpbe_chunk_UBUF &Out);
    bool bindOutputs();
    void buildFsha(cmpbe_chunk_FSHA &Out, const Function &F);
    void registerFillers(cmpbe_chunk_EBIN &Out, const Function &F);
    void dumpYAML(const cmpbe_chunk_QCF2 &Root);
};

void QCFBuilder::readTemplate()
{
    // A blend program has its own block rather than a stage block, so its language is set here and
    // not read from a stage.
    if (T->cble) {
        Lang = LangESSL1;
        return;
    }
    const cmpbe_chunk_CMMN *First = kestrinFirstStageCommon(T);
    // A module without stage data ends up as LangNone, which buildStage() treats like OpenCL when
    // the module is a compute one.
    Lang = First ? First->vela.lang : LangNone;
}

void QCFBuilder::buildDescriptorTable()
{
    // Several features share a mask, such as 0 and 26 with 0x800. They do not clash because one is
    // asked for in the fragment word and the other in the compute word.
    static const std::pair<unsigned, uint32_t> Common[] = {
        { 0, 0x800 },  { 1, 0x1000 },  { 2, 0x2000 },  { 3, 0x4000 },  { 5, 0x80 },   { 6, 0x100 },  { 9, 0x400 },
        { 10, 0x200 }, { 12, 0x2000 }, { 13, 0x1000 }, { 24, 0x200 }, { 25, 0x400 }, { 26, 0x800 },
    };
    // Feature 28 maps to 0 here: it is accepted in this layout but sets no bit.
    static const std::pair<unsigned, uint32_t> FirstLayout[] = {
        { 4, 0x4000 }, { 7, 0x800 }, { 8, 0x400 }, { 11, 0x40 }, { 23, 0x2000 }, { 28, 0 },
    };
    // There is no entry for features 7 and 8, so with this layout a position variant that has
    // either of them is refused by descriptorWord().
    static const std::pair<unsigned, uint32_t> SecondLayout[] = {
        { 4, 0x2000 }, { 11, 0x8000 }, { 23, 0x1000 }, { 28, 0x800 },
    };
    // insert() keeps an existing key. The common table and the layout tables share no keys, so the
    // order of insertion has no effect.
    for (const auto &E : Common)
        DescriptorBits.insert(E);
    if (Flags.DescriptorLayout)
        for (const auto &E : SecondLayout)
            DescriptorBits.insert(E);
    else
        for (const auto &E : FirstLayout)
            DescriptorBits.insert(E);
}

// Adds the masks of those listed features that the function has. Word is OR-ed into and not
// cleared, so the caller starts it at 0 and may call this several times. A fragment function with
// features 0 and 9 gets 0x800 | 0x400 = 0xC00.
bool QCFBuilder::descriptorWord(const Function &F, ArrayRef<unsigned> Bits, uint16_t &Word)
{
    for (unsigned Bit : Bits) {
        if (!featureBit(F, Bit))
            continue;
        auto It = DescriptorBits.find(Bit);
        if (It == DescriptorBits.end())
            return fail("feature bit " + Twine(Bit) + " of '" + F.getName() +
                        "' has no shader descriptor bit on this GPU");
        Word |= (uint16_t)It->second;
    }
    return true;
}

bool QCFBuilder::listed(const cmpbe_chunk_SYMB &S, uint32_t Kind, uint32_t Class) const
{
    const uint32_t C = classOf(S);
    // The patch classes also take the ordinary class of the same direction, so a tessellation
    // table holds per-patch and per-vertex symbols together.
    const bool ClassMatches = C == Class || (Class == ClassPatchOutput && C == ClassOutput) ||
                              (Class == ClassPatchInput && C == ClassInput);
    if (!ClassMatches)
        return false;
    // A buffer symbol must be an interface block of kind 1, possibly inside arrays; others of the
    // class are left out without an error.
    if (Kind == KindBuffer) {
        const cmpbe_chunk_TYPE *E = innermost(&S.type);
        return E && E->tpib && E->tpib->kind == 1;
    }
    if (Kind != KindUniform)
        return true;
    // A block with layout bit 0 clear is listed even if nothing uses it. With the bit set it needs
    // at least one active member, and must still pass the address and name tests below.
    if (const cmpbe_chunk_TPIB *B = blockOf(S.type)) {
        if (!(B->layout & 1u))
            return true;
        if (!B->nof_members || !anyActive(B->tpse, B->nof_members))
            return false;
    }
    if (S.address != NoAddress)
        return true;
    // A uniform without an address is still listed, so that it can be found by name, unless it is
    // a built-in with the reserved prefix.
    return !text(S.name).startswith("gl_");
}

bool QCFBuilder::buildSymbol(cmpbe_chunk_SYMB &Out, const cmpbe_chunk_SYMB &S, uint32_t Kind, uint32_t Index)
{
    StringRef Name = text(S.name);
    // Blocks are exported under their block name when the descriptor has one. The same name is
    // used for the fixup lookup at the end.
    if (blockOf(S.type) && S.symd && S.symd->named_name && S.symd->named_name->size)
        Name = text(*S.symd->named_name);
    if (!copyText(Out.name, Name))
        return false;
    Out.semantics = S.semantics;
    Out.address = S.address;
    Out.binding = S.binding;
    Out.location = S.location;
    // Buffers lose their address unless a chosen uniform or buffer had semantics 1 or 2, or the
    // target has the extended fragment form. This must come before the flags are computed, since
    // the active flag follows Out.address.
    if (Kind == KindBuffer && !SawSSBOUniform && !Flags.ExtendedFragment)
        Out.address = NoAddress;
    Out.type = S.type;
    // A view-dependent symbol drops its outermost array level; an array of 2 vectors is written as
    // one vector.
    if ((S.flags & SymViewDependent) && S.type.tpar)
        Out.type = S.type.tpar->element_type;

    // These flags are carried over from the record. Active, explicit location and texel-fetch-only
    // are left out of the mask on purpose because they are worked out again below.
    uint32_t F = S.flags & (SymInvariant | SymViewDependent | SymNeedsUniformMemory | SymSyntacticallyUsed | SymPerPatch);
    const cmpbe_chunk_TYPE *E = innermost(&S.type);
    if (Out.address != NoAddress || (E && E->tpac && (S.flags & SymSyntacticallyUsed)))
        F |= SymActive;
    if (Out.location != NoLocation)
        F |= SymExplicitLocation;
    if ((S.flags & SymTexelFetchOnly) && classOf(S) == ClassSampler && (S.flags & SymSyntacticallyUsed))
        F |= SymTexelFetchOnly;
    Out.flags = F;

    // The ranges are copied rather than shared because each must name the symbol's index in the
    // output table, which can differ from its position in the module. An entry third in the table
    // gets sym_idx 2.
    if (classOf(S) == ClassUniform && S.nof_rloc && S.rloc) {
        Out.rloc = alloc<cmpbe_chunk_RLOC>(S.nof_rloc);
        if (!Out.rloc)
            return false;
        for (uint32_t i = 0; i < S.nof_rloc; ++i) {
            Out.rloc[i] = S.rloc[i];
            Out.rloc[i].sym_idx = (uint16_t)Index;
        }
        Out.nof_rloc = S.nof_rloc;
    }
    // The relocations and the descriptor are shared with the module's record by pointer, so the
    // record has to live as long as the container.
    Out.nof_relo = S.relo ? S.nof_relo : 0;
    Out.relo = S.relo;
    Out.sini = S.sini;
    /* The loaders size arguments and uniforms by the descriptor's size. */
    Out.symd = S.symd;

    // lookupSymbol() does not create anything, so a callback is registered just for names the MC
    // context already knows.
    if (MCSymbol *Ref = Ctx.lookupSymbol(Name)) {
        // The first registration wins. If the same name appears in a second table, its entry
        // receives no fixups.
        if (!LS.SymbolFixupCallbacks.count(Ref)) {
            // The callback keeps the address of this table element. The table is allocated once at
            // its full size and must not be moved afterwards.
            cmpbe_chunk_SYMB *Target = &Out;
            mempool *P = &Pool;
            LS.SymbolFixupCallbacks[Ref] = [Target, P](const KestrinSymbolFixupList &List) {
                if (List.empty())
                    return true;
                auto *Fixups = static_cast<cmpbe_chunk_FIXP *>(kestrin_pool_alloc(P, sizeof(cmpbe_chunk_FIXP) * List.size()));
                if (!Fixups)
                    return false;
                for (size_t i = 0; i < List.size(); ++i)
                    Fixups[i] = { List[i].Kind, List[i].Offset, List[i].Addend, (b8)(List[i].HighHalf & 0xFFu) };
                Target->fixp = Fixups;
                Target->nof_fixp = (uint32_t)List.size();
                return true;
            };
        }
    }
    return true;
}

// Selects the symbols first and writes them second, because the array needs its final size before
// any callback takes the address of an element.
bool QCFBuilder::buildTable(cmpbe_chunk_SSYM &Out, uint32_t Kind, uint32_t Class)
{
    std::vector<const cmpbe_chunk_SYMB *> Chosen;
    for (const cmpbe_chunk_SYMB *S : Symbols) {
        if (!listed(*S, Kind, Class))
            continue;
        /* A symbol record without a type cannot be written. One that was
         * given no location (a built-in the shader never reads) has
         * nothing to bind and stays out; one with a location would lose
         * its binding, so the container is refused. */
        if (!hasType(S->type)) {
            if (S->address == NoAddress)
                continue;
            return fail("the symbol '" + text(S->name) + "' has a location but no type");
        }
        Chosen.push_back(S);
    }
    // This has to finish before any buildSymbol() call, as one match affects every buffer in the
    // table. A match among the uniforms also carries over to the buffer table built after them.
    if (Kind == KindUniform || Kind == KindBuffer)
        for (const cmpbe_chunk_SYMB *S : Chosen)
            if (S->semantics == 1 || S->semantics == 2)
                SawSSBOUniform = true;
    // An empty table is a success and leaves Out as it was allocated.
    if (Chosen.empty())
        return true;
    Out.symb = alloc<cmpbe_chunk_SYMB>(Chosen.size());
    if (!Out.symb)
        return false;
    Out.count = (uint32_t)Chosen.size();
    // The index passed on is the position in the written table, which the register ranges refer
    // to.
    for (uint32_t i = 0; i < Out.count; ++i)
        if (!buildSymbol(Out.symb[i], *Chosen[i], Kind, i))
            return false;
    return true;
}

// Works out the size of each uniform buffer from the addresses of the uniforms in it. The upper 16
// bits of an address are the buffer index and the lower 16 the offset, so address 0x00020010 with
// size 12 means buffer 2 needs at least 16 + 12 = 28 bytes.
bool QCFBuilder::buildUniformBuffers(cmpbe_chunk_UBUF &Out)
{
    uint64_t Sizes[MaxUniformBuffers] = {};
    uint64_t Count = 0;
    for (const cmpbe_chunk_SYMB *S : Symbols) {
        if (classOf(*S) != ClassUniform || S->address == NoAddress)
            continue;
        const uint32_t Index = S->address >> 16;
        const uint64_t Size = sizeOf(*S);
        uint64_t Span = 1;
        // An array of blocks takes one buffer per element: a block array of 3 at index 4 covers
        // buffers 4, 5 and 6. An array size of 0 counts as 1.
        if (S->type.tpar && S->type.tpar->element_type.tpib)
            Span = S->type.tpar->array_size ? S->type.tpar->array_size : 1;
        const uint64_t End = Index + Span;
        if (End > Count)
            Count = End;
        // Skipping the writes keeps Sizes in bounds, while the loop goes on so that the error can
        // give the real number.
        if (Count > MaxUniformBuffers)
            continue; /* reported below with the full count */
        // A block fills its buffer by itself, so its size is stored directly for each buffer it
        // spans.
        if (Span > 1 || S->type.tpib) {
            for (uint64_t b = Index; b < End; ++b)
                Sizes[b] = Size;
        } else {
            // Loose uniforms share a buffer, so the one that ends last decides the size.
            const uint64_t Need = (S->address & 0xFFFFu) + Size;
            if (Need > Sizes[Index])
                Sizes[Index] = Need;
        }
    }
    if (Count > MaxUniformBuffers)
        return fail("the shader needs " + Twine(Count) + " uniform buffers; at most " + Twine(MaxUniformBuffers) +
                    " are supported");
    if (!Count)
        return true;
    Out.sizes = alloc<uint32_t>(Count);
    if (!Out.sizes)
        return false;
    // Indices that no uniform uses are still written, with size 0, because the position in the
    // array is the buffer index.
    for (uint64_t b = 0; b < Count; ++b) {
        // Rounds up to a multiple of 4, so 29 becomes 32 and 28 stays. The sum is done in 64 bits
        // so that a size near 4 GiB is caught by the check below and does not wrap to a small one.
        const uint64_t Rounded = (Sizes[b] + 3) & ~3ull;
        if (Rounded > 0xFFFFFFFFull)
            return fail("uniform buffer " + Twine(b) + " is larger than 4 GiB");
        Out.sizes[b] = (uint32_t)Rounded;
    }
    Out.count = (uint32_t)Count;
    return true;
}

// Fills Outputs from the module metadata. It must run before the fragment descriptors are built,
// since buildFragmentTargets() takes the target types from it.
bool QCFBuilder::bindOutputs()
{
    const cmpbe_chunk_MOMD *Md = T->momd;
    if (!Md)
        return true;
    for (uint32_t i = 0; i < Md->nof_syms; ++i) {
        StringRef Name = Md->syms ? text(Md->syms[i]) : StringRef();
        // Without a location array each output goes to location 0.
        const uint32_t Location = Md->sym_rt ? Md->sym_rt[i] : 0;
        const cmpbe_chunk_SYMB *S = findSymbol(Name);
        if (!S)
            return fail("render target output '" + Name + "' has no symbol");
        // An array output takes one location per element: 3 elements at location 2 fill slots 2, 3
        // and 4. An array size of 0 counts as 1.
        uint64_t Span = S->type.tpar ? S->type.tpar->array_size : 1;
        if (!Span)
            Span = 1;
        // The end is computed in 64 bits, so a huge array size cannot wrap around and pass the
        // check.
        if (Location >= RenderTargets || Location + Span > RenderTargets)
            return fail("render target output '" + Name + "' lies past location 7");
        for (uint64_t l = Location; l < Location + Span; ++l)
            Outputs[l] = S;
    }
    return true;
}

void QCFBuilder::buildFsha(cmpbe_chunk_FSHA &Out, const Function &F)
{
    const cmpbe_chunk_EBIN *R = templateOf(F);
    const cmpbe_chunk_FNMD *N = fnmdOf(F);
    const uint32_t TemplateFlags = R ? R->fsha.flags : 0;
    // Vertex pieces are written with no thread-local storage, whatever the record says.
    Out.tls_size = R && !(N && N->is_vertex_piece) ? R->fsha.tls_size : 0;
    Out.nof_reg = R ? R->fsha.nof_reg : 0;
    Out.offset = 0;
    Out.nof_rmu = UniformRegisters;
    Out.variant = R && R->fsha.variant <= VariantLimit ? R->fsha.variant : 0;

    struct FlagBit {
        uint32_t Flag;
        unsigned Bit;
    };
    // Each pair is a container flag and the feature bit that turns it on. Feature 17 sets two
    // flags, 0x1 and 0x40.
    static const FlagBit FromFeatures[] = {
        { 0x1, 17 },  { 0x2, 15 },     { 0x4, 18 },     { 0x8, 21 },     { 0x10, 19 },
        { 0x20, 22 }, { 0x40, 17 },    { 0x10000, 14 }, { 0x40000, 16 }, { 0x80000, 27 },
    };
    // This local hides the member of the same name. It starts from the record's flags and bits are
    // just added, so a flag set by the front end stays set.
    uint32_t Flags = TemplateFlags;
    for (const FlagBit &E : FromFeatures)
        if (featureBit(F, E.Bit))
            Flags |= E.Flag;
    // An auxiliary shader is marked as having side effects, and as using textures if some sampler
    // symbol has an address. The test reads the record's flags and not the ones being built.
    if (TemplateFlags & IsAuxShader) {
        Flags |= HasSideEffects;
        for (const cmpbe_chunk_SYMB *S : Symbols)
            if (classOf(*S) == ClassSampler && S->address != NoAddress)
                Flags |= HasTexture;
    }
    if (N && N->mrtt == 2)
        Flags |= HasMrtMask;
    Out.flags = Flags;
}

// Registers the callbacks that put the emitted code, its relocations and the data offset into this
// binary. Out must already be in its final place, as its address is captured. For each map the
// first registration for a function symbol wins.
void QCFBuilder::registerFillers(cmpbe_chunk_EBIN &Out, const Function &F)
{
    MCSymbol *Sym = symbolOf(F);
    cmpbe_chunk_EBIN *Target = &Out;
    mempool *P = &Pool;
    const uint32_t Variant = variantOf(F);
    const cmpbe_chunk_FNMD *N = fnmdOf(F);
    // Computed now and captured by value, so the callback does not need the function or its
    // metadata.
    const bool MayDropEmpty =
        (Variant <= VariantLimit && (Variant & AttributeVariant)) || (N && N->is_vertex_piece);

    if (!LS.CodeCallbacks.count(Sym))
        LS.CodeCallbacks[Sym] = [Target, P, MayDropEmpty](const char *Bytes, uint64_t Count) {
            // An attribute variant or vertex piece that does nothing is stored with no code at
            // all; other functions keep even an empty program.
            if (MayDropEmpty && kestrinIsEmptyProgram(Bytes, Count)) {
                Target->objc = {};
                return true;
            }
            if (Count > 0xFFFFFFF0ull)
                return false;
            // A function with no bytes gets a null pointer and size 0, which is not an error. The
            // bytes are copied so that the container does not depend on the emitter's buffer.
            uint8_t *Copy = Count ? static_cast<uint8_t *>(kestrin_pool_alloc(P, Count)) : nullptr;
            if (Count && !Copy)
                return false;
            if (Count)
                memcpy(Copy, Bytes, Count);
            Target->objc.data = Copy;
            Target->objc.size = (uint32_t)Count;
            return true;
        };
    if (!LS.RelocationCallbacks.count(Sym))
        LS.RelocationCallbacks[Sym] = [Target, P](const KestrinRelocationList &List) {
            if (List.empty())
                return true;
            auto *G = static_cast<cmpbe_chunk_GREL *>(kestrin_pool_alloc(P, sizeof(cmpbe_chunk_GREL)));
            auto *Relo = static_cast<cmpbe_chunk_RELO *>(kestrin_pool_alloc(P, sizeof(cmpbe_chunk_RELO) * List.size()));
            if (!G || !Relo)
                return false;
            for (size_t i = 0; i < List.size(); ++i) {
                // The container holds 32-bit offsets, so a larger one fails the callback and is
                // not cut short.
                if (List[i].Offset > 0xFFFFFFFFull)
                    return false;
                Relo[i].offset = (uint32_t)List[i].Offset;
                Relo[i].kind = List[i].Narrow ? cmpbe_chunk_RELO_kind_ABS32 : cmpbe_chunk_RELO_kind_ABS64;
                // rt_num is read when the callback runs; buildEbin() has set it before
                // registering.
                Relo[i].section_idx = (uint8_t)Target->rt_num;
            }
            G->nof_global_relo = (uint32_t)List.size();
            G->relo = Relo;
            Target->grel = G;
            return true;
        };
    if (!LS.DataStartCallbacks.count(Sym))
        LS.DataStartCallbacks[Sym] = [Target](uint64_t Offset) {
            if (Offset > 0xFFFFFFFFull)
                return false;
            Target->data_section_offset = (uint32_t)Offset;
            return true;
        };
}

bool QCFBuilder::buildFragmentTargets(cmpbe_chunk_SPDf &Out, const Function &F, MCSymbol *FnSym)
{
    const cmpbe_chunk_EBIN *R = templateOf(F);
    const uint32_t TemplateFlags = R ? R->fsha.flags : 0;
    // Shaders that write local storage and auxiliary shaders return to no render target, so the
    // count taken from the template is cleared.
    if (TemplateFlags & (LocalStorageWrite | IsAuxShader)) {
        Out.rt_count = 0;
        return true;
    }
    // Here the descriptor keeps the template's targets, types and addresses as copied.
    if (Lang == LangESSL1 || !T->momd || !T->momd->nof_syms)
        return true;
    const cmpbe_chunk_FNMD *N = fnmdOf(F);
    for (uint32_t i = 0; i < Out.rt_count; ++i) {
        StringRef Label = N && N->ret_labels && i < N->nof_rt ? text(N->ret_labels[i]) : StringRef();
        if (Label.empty()) {
            // A target without a label has no return point, which is marked explicitly because 0
            // would be a real code offset.
            if (Out.return_addr)
                Out.return_addr[i] = NoAddress;
            continue;
        }
        if (!Out.return_addr)
            return fail("the fragment descriptor of '" + F.getName() + "' has no return addresses");
        uint32_t *Slot = &Out.return_addr[i];
        // The key pairs the function with the label, and the callback writes the label's offset
        // into this target's slot. A label with no offset, or one that needs more than 32 bits,
        // makes the callback fail.
        auto Key = std::make_pair((const MCSymbol *)FnSym, (const MCSymbol *)Ctx.getOrCreateSymbol(Label));
        if (!LS.LabelCallbacks.count(Key))
            LS.LabelCallbacks[Key] = [Slot](Optional<uint64_t> Offset) {
                if (!Offset || *Offset > 0xFFFFFFFFull)
                    return false;
                *Slot = (uint32_t)*Offset;
                return true;
            };
    }
    // Replaces the template's type with the scalar type of the output bound to that location. A
    // target whose location has no output, or whose output has no such type, keeps the template's
    // value.
    if (Out.rt_index && Out.type)
        for (uint32_t j = 0; j < Out.rt_count; ++j) {
            const uint32_t Location = Out.rt_index[j];
            const cmpbe_chunk_SYMB *S = Location < RenderTargets ? Outputs[Location] : nullptr;
            if (!S)
                continue;
            const cmpbe_chunk_TYPE *E = innermost(&S->type);
            if (E && E->tpge)
                Out.type[j] = E->tpge->scalar_type;
        }
    return true;
}

// Fills the stage-dependent descriptor, whose main part is a word of preload bits chosen by the
// function's features. Vertex and tessellation evaluation share one form, fragment has its own,
// and the remaining stages use the compute form.
bool QCFBuilder::buildDescriptors(cmpbe_chunk_EBIN &Out, const Function &F, uint32_t Stage)
{
    const cmpbe_chunk_EBIN *R = templateOf(F);
    const cmpbe_chunk_KTNE *TK = R ? R->ktne : nullptr;
    cmpbe_chunk_KTNE *K = alloc<cmpbe_chunk_KTNE>();
    if (!K)
        return false;
    Out.ktne = K;
    K->allow_merging_workgroups = featureBit(F, 29) ? 1 : 0;
    if (Stage == StageVertex || Stage == StageTessEval) {
        uint16_t Word = 0;
        const uint32_t Variant = variantOf(F);
        // Features 7 and 8 are looked at for position variants alone, and add to the same word as
        // the common vertex bits that follow.
        if (Variant <= VariantLimit && (Variant & PositionVariant) && !descriptorWord(F, { 8, 7 }, Word))
            return false;
        if (!descriptorWord(F, { 23, 4, 28 }, Word))
            return false;
        K->spdv = alloc<cmpbe_chunk_SPDv>();
        if (!K->spdv)
            return false;
        K->spdv->preload_vertex = Word;
        return true;
    }
    if (Stage == StageFragment) {
        /* A copy: the template stays as the front end made it, so the module
         * can be built again (variants, retries). */
        K->spdf = TK && TK->spdf ? byValue<cmpbe_chunk_SPDf, cmpbe_chunk_copy_SPDf>(TK->spdf)
                                 : alloc<cmpbe_chunk_SPDf>();
        if (!K->spdf)
            return false;
        if (TK && TK->pdsc) {
            K->pdsc = byValue<cmpbe_chunk_PDSC, cmpbe_chunk_copy_PDSC>(TK->pdsc);
            if (!K->pdsc)
                return false;
        }
        K->allow_forward_pixel_kill = featureBit(F, 30) ? 1 : 0;
        uint16_t Word = 0;
        if (!descriptorWord(F, { 11, 10, 9, 0, 12 }, Word))
            return false;
        // Feature 13 is looked up just for targets with the extended fragment form; elsewhere it
        // is ignored and raises no error.
        if (Flags.ExtendedFragment && !descriptorWord(F, { 13 }, Word))
            return false;
        // For GLSL ES and SPIR-V in the first layout this bit is set whatever the features say.
        if (!Flags.DescriptorLayout && (isGLSLES(Lang) || Lang == LangSPIRV))
            Word |= 0x80;
        K->spdf->preload_fragment = Word;
        return buildFragmentTargets(*K->spdf, F, symbolOf(F));
    }
    uint16_t Word = 0;
    if (!descriptorWord(F, { 11, 5, 6, 24, 25, 26, 1, 2, 3 }, Word))
        return false;
    K->spdc = alloc<cmpbe_chunk_SPDc>();
    if (!K->spdc)
        return false;
    K->spdc->preload_compute = Word;
    return true;
}

// Builds one function's binary, except for the descriptors, which buildCommon() adds afterwards.
// Blend programs use this alone and so get none.
bool QCFBuilder::buildEbin(cmpbe_chunk_EBIN &Out, const Function &F, uint32_t RtNum)
{
    const cmpbe_chunk_EBIN *R = templateOf(F);
    const cmpbe_chunk_FNMD *N = fnmdOf(F);
    Out.rt_num = RtNum;
    // The name is stored where entries have to be told apart by name: OpenCL kernels and vertex
    // pieces.
    if (isOpenCL(Lang) || (N && N->is_vertex_piece)) {
        Out.entrypoint_name = newText(F.getName());
        if (!Out.entrypoint_name)
            return false;
    }
    buildFsha(Out.fsha, F);
    registerFillers(Out, F);

    // Stays "none" if there is no pilot name or no entry carries it. Otherwise it is the pilot's
    // index in Entries: if the pilot is the second entry, aux_idx is 1.
    Out.aux_idx = NoAddress;
    StringRef Pilot = N ? text(N->pilot_name) : StringRef();
    if (!Pilot.empty())
        for (size_t i = 0; i < Entries.size(); ++i)
            if (Entries[i]->getName() == Pilot) {
                Out.aux_idx = (uint32_t)i;
                break;
            }

    if ((isGLSLES(Lang) || Lang == LangSPIRV) && R && (R->fsha.variant & EptaVariant) && R->nof_epta && R->epta) {
        Out.epta = alloc<cmpbe_chunk_EPTA>(R->nof_epta);
        if (!Out.epta)
            return false;
        for (uint32_t i = 0; i < R->nof_epta; ++i) {
            const cmpbe_chunk_EPTA &E = R->epta[i];
            if (!copyText(Out.epta[i].sym_lhs_name, text(E.sym_lhs_name)) ||
                !copyText(Out.epta[i].sym_rhs_name, text(E.sym_rhs_name)))
                return false;
            Out.epta[i].sym_lhs_offset = E.sym_lhs_offset;
            Out.epta[i].sym_rhs_offset = E.sym_rhs_offset;
        }
        Out.nof_epta = R->nof_epta;
    }
    if (!T->cble && Lang == LangSPIRV && R)
        Out.vlkn = R->vlkn;
    // Of the function's metadata the attribute mask is the one field passed on.
    if (N && N->is_vertex_piece) {
        Out.fnmd = alloc<cmpbe_chunk_FNMD>();
        if (!Out.fnmd)
            return false;
        Out.fnmd->attrib_mask = N->attrib_mask;
    }
    return true;
}

// Fills what all stages have in common. The tables come before the uniform register list at the
// end, which is gathered from the finished uniform table.
bool QCFBuilder::buildCommon(cmpbe_chunk_CMMN &Out, uint32_t Stage)
{
    Out.vela.lang = Lang;
    Out.ebin = alloc<cmpbe_chunk_EBIN>(Entries.size());
    // alloc() returns null for zero entries as well, so null is an error just when there are
    // entries.
    if (!Entries.empty() && !Out.ebin)
        return false;
    Out.nof_ebin = (uint32_t)Entries.size();
    for (size_t i = 0; i < Entries.size(); ++i) {
        const cmpbe_chunk_EBIN *R = templateOf(*Entries[i]);
        if (!buildEbin(Out.ebin[i], *Entries[i], R ? R->rt_num : 0) ||
            !buildDescriptors(Out.ebin[i], *Entries[i], Stage))
            return false;
    }

    struct Tables {
        uint32_t InKind, InClass, OutKind, OutClass;
    };
    // The default pairing suits the vertex stage. Tessellation widens one side to the patch
    // classes, and the fragment stage swaps the two classes: its input table is filled from
    // ClassOutput and its output table from ClassInput.
    Tables Io = { KindInput, ClassInput, KindOutput, ClassOutput };
    if (Stage == StageTessControl)
        Io = { KindInput, ClassInput, KindOutput, ClassPatchOutput };
    else if (Stage == StageTessEval)
        Io = { KindInput, ClassPatchInput, KindOutput, ClassOutput };
    else if (Stage == StageFragment)
        Io = { KindInput, ClassOutput, KindOutput, ClassInput };
    // LangOpenCL alone skips the input and output tables; LangOpenCL2 still builds them.
    const bool NoIo = (Stage == StageVertex || Stage == StageCompute || Stage == StageGeometry) && Lang == LangOpenCL;
    if (!NoIo && (!buildTable(Out.sinp, Io.InKind, Io.InClass) || !buildTable(Out.sout, Io.OutKind, Io.OutClass)))
        return false;
    SawSSBOUniform = false;
    // The uniform table has to come before the buffer table, because the uniforms can set
    // SawSSBOUniform and so let the buffers keep their addresses.
    if (!buildTable(Out.suni, KindUniform, ClassUniform) || !buildTable(Out.s3bo, KindBuffer, ClassBuffer) ||
        !buildTable(Out.simg, KindOpaque, ClassImage) || !buildTable(Out.ssmp, KindOpaque, ClassSampler))
        return false;
    if (!buildUniformBuffers(Out.ubuf))
        return false;

    /* Every entry reads the uniforms through the same register ranges. */
    uint64_t Ranges = 0;
    // The total is needed first to size one flat list. Two uniforms with 2 and 3 ranges give a
    // list of 5, in table order.
    for (uint32_t s = 0; s < Out.suni.count; ++s)
        Ranges += Out.suni.symb[s].nof_rloc;
    if (!Ranges)
        return true;
    if (Ranges > 0xFFFFFFFFull)
        return fail("too many uniform register ranges");
    cmpbe_chunk_RLOC *List = alloc<cmpbe_chunk_RLOC>(Ranges);
    if (!List)
        return false;
    uint64_t n = 0;
    for (uint32_t s = 0; s < Out.suni.count; ++s)
        for (uint32_t r = 0; r < Out.suni.symb[s].nof_rloc; ++r)
            List[n++] = Out.suni.symb[s].rloc[r];
    // All binaries point at the same list, so a change made through one of them shows in the
    // others.
    for (uint32_t e = 0; e < Out.nof_ebin; ++e) {
        Out.ebin[e].rloc = List;
        Out.ebin[e].nof_rloc = (uint32_t)Ranges;
    }
    return true;
}

bool QCFBuilder::buildBlend(cmpbe_chunk_CBLE &Out, const Function &F)
{
    return buildEbin(Out.ebin, F, 0) && buildTable(Out.suni, KindUniform, ClassUniform) &&
           buildTable(Out.svar, KindOutput, ClassOutput);
}

bool QCFBuilder::buildKernel(cmpbe_chunk_KERN &Out, bool KernelForm)
{
    const cmpbe_chunk_KERN &TK = T->ccom->kern;
    if (!copyText(Out.name, text(TK.name)))
        return false;
    Out.workgroup_local_size = T->ctsc ? T->ctsc->workgroup_local_size : TK.workgroup_local_size;
    // Other languages store just the name and sizes; the kernel form goes on to describe the
    // parameters.
    if (!KernelForm) {
        if (TK.workgroup_size && !(Out.workgroup_size = byValue<cmpbe_chunk_KWGS, cmpbe_chunk_copy_KWGS>(TK.workgroup_size)))
            return false;
        return true;
    }
    Out.workgroup_size = TK.workgroup_size;
    if (Entries.empty())
        return fail("the kernel module has no kernel function");
    const Function &K = *Entries.front();
    if (const MDNode *Hint = K.getMetadata("qxr_thread_limit_hint")) {
        const ConstantInt *V = nullptr;
        if (Hint->getNumOperands())
            if (auto *C = dyn_cast_or_null<ConstantAsMetadata>(Hint->getOperand(0).get()))
                V = dyn_cast<ConstantInt>(C->getValue());
        if (!V)
            return fail("the \"qxr_thread_limit_hint\" of '" + K.getName() + "' is not a constant integer");
        const APInt &A = V->getValue();
        // getZExtValue() requires a value that fits in 64 bits, so wider constants are caught
        // first and become the largest 16-bit value.
        Out.thread_limit_hint = A.getActiveBits() > 64 ? 0xFFFFu : (uint16_t)A.getZExtValue();
    }
    const MDNode *Names = K.getMetadata("kernel_arg_name");
    // The metadata is required even for a kernel without parameters, which then has an empty list.
    if (!Names)
        return fail("kernel '" + K.getName() + "' has no \"kernel_arg_name\"");
    const uint32_t Count = Names->getNumOperands();
    Out.kpar = alloc<cmpbe_chunk_KPAR>(Count);
    if (Count && !Out.kpar)
        return false;
    Out.nof_kpar = Count;
    for (uint32_t i = 0; i < Count; ++i) {
        auto *Declared = dyn_cast_or_null<MDString>(Names->getOperand(i).get());
        // Parameters are tied to their symbols by this name alone: parameter 0 must have a symbol
        // "kernel_param_0". A missing symbol fails the build, since the loader could not bind the
        // argument.
        const std::string Uniform = "kernel_param_" + std::to_string(i);
        const cmpbe_chunk_SYMB *S = findSymbol(Uniform);
        if (!S)
            return fail("kernel parameter " + Twine(i) + " of '" + K.getName() + "' has no symbol '" + Uniform + "'");
        if (!copyText(Out.kpar[i].declared_name, Declared ? Declared->getString() : StringRef()) ||
            !copyText(Out.kpar[i].uniform_name, Uniform))
            return false;
        // A parameter whose symbol got no address is kept in the list so that later ones keep
        // their index, but it is not marked as used.
        Out.kpar[i].flags = S->address != NoAddress ? cmpbe_chunk_KPAR_flags_IS_USED : 0;
    }
    return true;
}

// The first stage block present in the record decides the stage, and just that block is created.
// Its shared part goes through buildCommon(), after which the stage's own records are copied or
// carried over.
bool QCFBuilder::buildStage(cmpbe_chunk_QCF2 &Root)
{
    if (T->ccom) {
        Root.ccom = alloc<cmpbe_chunk_CCOM>();
        const bool KernelForm = isOpenCL(Lang) || Lang == LangNone;
        return Root.ccom && buildCommon(Root.ccom->cmmn, StageCompute) && buildKernel(Root.ccom->kern, KernelForm);
    }
    if (const cmpbe_chunk_CFRA *TF = T->cfra) {
        cmpbe_chunk_CFRA *F = Root.cfra = alloc<cmpbe_chunk_CFRA>();
        // bindOutputs() has to precede buildCommon(), whose fragment descriptors read the bound
        // outputs.
        if (!F || !bindOutputs() || !buildCommon(F->cmmn, StageFragment))
            return false;
        if (TF->lcal && !(F->lcal = byValue<cmpbe_chunk_LCAL, cmpbe_chunk_copy_LCAL>(TF->lcal)))
            return false;
        // SPIR-V modules leave this record out; for the others each output is checked for a type
        // before the copy is made.
        if (TF->output_vars && !(Lang == LangSPIRV && !T->cble)) {
            /* An output without a type cannot be written. */
            for (uint32_t i = 0; TF->output_vars->outputs && i < TF->output_vars->nb_outputs; ++i)
                if (!hasType(TF->output_vars->outputs[i].type))
                    return fail("the fragment output '" + text(TF->output_vars->outputs[i].name) +
                                "' has no type");
            if (!(F->output_vars = byValue<cmpbe_chunk_FOTV, cmpbe_chunk_copy_FOTV>(TF->output_vars)))
                return false;
        }
        if (TF->alpha_info && !(F->alpha_info = byValue<cmpbe_chunk_AINF, cmpbe_chunk_copy_AINF>(TF->alpha_info)))
            return false;
        if (TF->bldm && !(F->bldm = byValue<cmpbe_chunk_BLDM, cmpbe_chunk_copy_BLDM>(TF->bldm)))
            return false;
        return true;
    }
    if (const cmpbe_chunk_CVER *TV = T->cver) {
        cmpbe_chunk_CVER *V = Root.cver = alloc<cmpbe_chunk_CVER>();
        if (!V || !buildCommon(V->cmmn, StageVertex))
            return false;
        return !TV->vmvw || (V->vmvw = byValue<cmpbe_chunk_VMVW, cmpbe_chunk_copy_VMVW>(TV->vmvw));
    }
    if (const cmpbe_chunk_CTSC *TC = T->ctsc) {
        cmpbe_chunk_CTSC *C = Root.ctsc = alloc<cmpbe_chunk_CTSC>();
        if (!C || !buildCommon(C->cmmn, StageTessControl))
            return false;
        C->workgroup_local_size = TC->workgroup_local_size;
        C->mtes = TC->mtes;
        return true;
    }
    if (const cmpbe_chunk_CTSE *TE = T->ctse) {
        cmpbe_chunk_CTSE *E = Root.ctse = alloc<cmpbe_chunk_CTSE>();
        if (!E || !buildCommon(E->cmmn, StageTessEval))
            return false;
        E->mtes = TE->mtes;
        return true;
    }
    if (const cmpbe_chunk_CGEO *TG = T->cgeo) {
        cmpbe_chunk_CGEO *G = Root.cgeo = alloc<cmpbe_chunk_CGEO>();
        if (!G || !buildCommon(G->cmmn, StageGeometry))
            return false;
        G->mgeo = TG->mgeo;
        return !TG->gsvc || (G->gsvc = byValue<cmpbe_chunk_GSVC, cmpbe_chunk_copy_GSVC>(TG->gsvc));
    }
    return fail("the module's record names no shader stage");
}

// Runs the whole build and returns the container, or null after an error. Language, descriptor
// bits and symbols must be ready before the entries are built, as those steps read them.
cmpbe_chunk_QCF2 *QCFBuilder::build()
{
    T = kestrinModuleRecord(M);
    if (!T) {
        fail("the module has no \"module_metadata\" record; no container can be built");
        return nullptr;
    }
    readTemplate();
    buildDescriptorTable();
    if (const NamedMDNode *List = M.getNamedMetadata("symbols"))
        for (const MDNode *Op : List->operands())
            if (auto *S = static_cast<const cmpbe_chunk_SYMB *>(KestrinMetadata::getPayload(Op)))
                Symbols.push_back(S);
    // The result is written into the FSHA record of every entry, so it has to be known before
    // buildFsha() runs.
    UniformRegisters = KestrinModuleSymbols::collect(M);

    cmpbe_chunk_QCF2 *Root = alloc<cmpbe_chunk_QCF2>();
    if (!Root)
        return nullptr;
    Root->vehw = T->vehw;
    for (const Function &F : M) {
        // Declarations have no body and so no code to put in the container.
        if (F.isDeclaration())
            continue;
        const cmpbe_chunk_FNMD *N = fnmdOf(F);
        // Functions marked as "other" are not entries and get no binary. A blend module takes its
        // first defined function, whatever its metadata says, and stops there.
        if (T->cble || !N || !N->is_other_function)
            Entries.push_back(&F);
        if (T->cble)
            break;
    }

    if (T->cble) {
        /* The stage union holds one block: a blend program is all the
         * container carries. */
        if (Entries.empty()) {
            fail("the blend module has no function");
            return nullptr;
        }
        Root->cble = alloc<cmpbe_chunk_CBLE>();
        if (!Root->cble || !buildBlend(*Root->cble, *Entries.front()))
            return nullptr;
    } else if (!buildStage(*Root)) {
        return nullptr;
    }

    if (const cmpbe_chunk_SSRC *Src = T->ssrc) {
        Root->ssrc = alloc<cmpbe_chunk_SSRC>();
        if (!Root->ssrc)
            return nullptr;
        Root->ssrc->extra = Src->extra;
        Root->ssrc->shader_src = Src->shader_src;
        // This copies the string record but not its characters, which stay shared with the
        // module's record. The variants string below is handled the same way.
        if (Src->linked_shader_src) {
            Root->ssrc->linked_shader_src = alloc<cmpbe_chunk_STRI>();
            if (!Root->ssrc->linked_shader_src)
                return nullptr;
            *Root->ssrc->linked_shader_src = *Src->linked_shader_src;
        }
    }
    if (T->variants) {
        Root->variants = alloc<cmpbe_chunk_STRI>();
        if (!Root->variants)
            return nullptr;
        *Root->variants = *T->variants;
    }
    // A last check for failures that a step recorded without passing false up to here.
    if (Failed)
        return nullptr;
    // The dump is taken before the callbacks registered in this build have run, so the code bytes
    // and offsets they supply are not in it.
    dumpYAML(*Root);
    return Root;
}

void QCFBuilder::dumpYAML(const cmpbe_chunk_QCF2 &Root)
{
    const std::string &Path = kestrinBackendOptions().PrintQCF2YAML;
    if (Path.empty())
        return;
    std::error_code EC;
    raw_fd_ostream OS(Path, EC, sys::fs::OF_Text);
    if (EC) {
        /* A dump that cannot be written costs the dump, not the compile. */
        Ctx.reportWarning(SMLoc(), "Error writing QCF2 YAML!");
        return;
    }
    kestrinWriteQCF2YAML(OS, Root);
}

} // namespace

bool llvm::kestrinIsEmptyProgram(const char *Bytes, uint64_t Count)
{
    // A program of any other length is never taken as empty. Bytes 13 and 14, and those from 16
    // on, are not compared.
    if (Count != 128 || !Bytes)
        return false;
    const uint8_t *B = reinterpret_cast<const uint8_t *>(Bytes);
    return memcmp(B, EmptyProgramHead, sizeof(EmptyProgramHead)) == 0 && (B[11] == 0x0C || B[11] == 0x00) &&
           B[12] == 0 && B[15] == 0;
}

// DescriptorLayout selects the second feature table. ExtendedFragment lets buffers keep their
// addresses and enables feature 13 for fragment shaders.
KestrinQCFBuilderFlags llvm::kestrinQCFBuilderFlags(const KestrinSubtarget &ST)
{
    KestrinQCFBuilderFlags F;
    F.DescriptorLayout = ST.hasMessagepreloaddescriptor();
    F.ExtendedFragment = ST.hasShaderresourcetables();
    return F;
}

cmpbe_chunk_QCF2 *llvm::kestrinBuildQCFContainer(KestrinLinkState &LS, MCContext &Ctx, const Module &M,
                                                 const KestrinQCFBuilderFlags &Flags, mempool &Pool)
{
    return QCFBuilder(LS, Ctx, M, Flags, Pool).build();
}

KestrinContainerBuilder llvm::kestrinQCFContainerBuilder(MCContext &Ctx)
{
    // The context is captured by reference and must outlive the returned function. The cast is
    // unchecked, so the target machine passed in has to be a KestrinTargetMachine.
    return [&Ctx](KestrinLinkState &LS, const Module &M, const TargetMachine &TM, mempool &Pool) {
        const auto &KTM = static_cast<const KestrinTargetMachine &>(TM);
        return kestrinBuildQCFContainer(LS, Ctx, M, kestrinQCFBuilderFlags(KTM.getSubtarget()), Pool);
    };
}
