/*
 * Collects a module's labels, data and encoded instructions in the link state's current record, in
 * place of MC's sections and fragments. The target streamer opens a record per function or global,
 * and whatever names a symbol leaves zeros or an encoded operand plus a fixup there. endModule
 * builds the container model, and finishImpl afterwards links the records into units, resolves
 * their fixups and lets MCObjectStreamer finish. The base class answers the streamer calls it does
 * not support with an error. Errors go to the MCContext, and finishImpl stops early when linking
 * or a fixup fails.
 */
#include "compiler/backend/mc/zuno_backend_streamers.h"
#include "compiler/backend/mc/zuno_backend_qcf2_builder.h"

#include <llvm/MC/MCAsmBackend.h>
#include <llvm/MC/MCAssembler.h>
#include <llvm/MC/MCCodeEmitter.h>
#include <llvm/MC/MCContext.h>
#include <llvm/MC/MCExpr.h>
#include <llvm/MC/MCInst.h>
#include <llvm/MC/MCSymbol.h>
#include <llvm/MC/MCValue.h>

#include "compiler/backend/mc/zuno_backend_asm_backend.h"
#include "compiler/backend/mc/zuno_backend_fixups.h"

using namespace llvm;

namespace {

/* What a container can hold, with room for its blocks. */
constexpr uint64_t MaxCodeBytes = 0xFFFF0000u;

/* The symbol a data value names: S, or S plus or minus something. */
const MCSymbol *dataSymbol(const MCExpr *E)
{
    // The symbol is looked for on the left side only. S + 8 and S - 4 both give S, while a bare
    // constant gives null, which sends emitValueImpl on to evaluate a plain number.
    if (const auto *Ref = dyn_cast<MCSymbolRefExpr>(E))
        return &Ref->getSymbol();
    if (const auto *Bin = dyn_cast<MCBinaryExpr>(E))
        if (const auto *Ref = dyn_cast<MCSymbolRefExpr>(Bin->getLHS()))
            return &Ref->getSymbol();
    return nullptr;
}

std::string nameOf(const MCSymbol &S)
{
    return S.getName().empty() ? std::string("<unnamed>") : S.getName().str();
}

} // namespace

/* ---- the base: what no GPU streamer supports ---- */

KestrinStreamerBase::KestrinStreamerBase(MCContext &Ctx, std::unique_ptr<MCAsmBackend> TAB,
                                         std::unique_ptr<KestrinQCFObjectWriter> OW,
                                         std::unique_ptr<MCCodeEmitter> Emitter)
    : MCObjectStreamer(Ctx, std::move(TAB), std::move(OW), std::move(Emitter))
{
}

KestrinQCFObjectWriter &KestrinStreamerBase::getQCFWriter()
{
    /* Made with a KestrinQCFObjectWriter, which the assembler keeps. */
    return static_cast<KestrinQCFObjectWriter &>(getAssembler().getWriter());
}

// The error is recorded in the context and the call returns, so emission carries on and further
// errors can still be reported.
void KestrinStreamerBase::unsupported(const char *Name)
{
    getContext().reportError(SMLoc(), Twine(Name) + " not implemented yet!");
}

bool KestrinStreamerBase::roomFor(uint64_t Have, uint64_t Count, SMLoc Loc)
{
    // Count is compared first so that the subtraction cannot wrap. With Count = 0x10 the largest
    // Have that passes is 0xFFFEFFF0, which fills the limit exactly. Staying below 4 GiB is also
    // what lets record offsets be narrowed to 32 bits.
    if (Count <= MaxCodeBytes && Have <= MaxCodeBytes - Count)
        return true;
    getContext().reportError(Loc, "the code outgrows a container");
    return false;
}

bool KestrinStreamerBase::fillCount(const MCExpr &NumBytes, SMLoc Loc, uint64_t &Count)
{
    int64_t Value = 0;
    // A negative count has to be refused before the cast, since -1 would become 2^64 - 1. Count is
    // written on success only.
    if (!NumBytes.evaluateAsAbsolute(Value) || Value < 0) {
        getContext().reportError(Loc, "a fill whose size is not a known count");
        return false;
    }
    Count = uint64_t(Value);
    return true;
}

void KestrinStreamerBase::emitInstruction(const MCInst &Inst, const MCSubtargetInfo &STI)
{
    // Instructions bypass MC's relaxation and fragments: each goes straight to the virtual
    // emitInstToData, which a derived streamer overrides to do the encoding.
    emitInstToData(Inst, STI);
}

bool KestrinStreamerBase::fixupTarget(const MCFixup &F, FixupTarget &T)
{
    const MCExpr *E = F.getValue();
    // An operand inside a clause comes wrapped in a KestrinMCExpr. The wrapper is taken off so
    // that the plain symbol expression can be evaluated, after its word select has been noted. T's
    // flags are only ever set here, so the caller must pass a fresh FixupTarget.
    if (const auto *Clause = dyn_cast<KestrinMCExpr>(E)) {
        E = Clause->getInner();
        T.InClause = true;
        T.HighHalf = Clause->getWordSelect() == 2;
    }
    MCValue V;
    // A bare number has no first symbol and a difference such as A - B has a second one; both are
    // rejected, because the result has room for one symbol and one constant.
    if (!E->evaluateAsRelocatable(V, nullptr, nullptr) || !V.getSymA() || V.getSymB()) {
        getContext().reportError(F.getLoc(), "a fixup that is not a symbol plus a constant");
        return false;
    }
    T.Symbol = &V.getSymA()->getSymbol();
    T.Constant = V.getConstant();
    return true;
}

bool KestrinStreamerBase::patchFixup(const MCFixup &F, bool HighHalf, uint64_t Value, char *Data, size_t Size)
{
    std::string Error;
    // The fixup's offset counts from Data, so Data must be the start of the same buffer the offset
    // was made for.
    if (kestrinPatchFixup(unsigned(F.getKind()), HighHalf, F.getOffset(), Value, reinterpret_cast<uint8_t *>(Data),
                          Size, Error))
        return true;
    getContext().reportError(F.getLoc(), Error);
    return false;
}

void KestrinStreamerBase::initSections(bool, const MCSubtargetInfo &)
{
    unsupported("InitSections");
}
void KestrinStreamerBase::emitLabel(MCSymbol *, SMLoc)
{
    unsupported("EmitLabel");
}
void KestrinStreamerBase::emitAssemblerFlag(MCAssemblerFlag)
{
    unsupported("EmitAssemblerFlag");
}
void KestrinStreamerBase::emitThumbFunc(MCSymbol *)
{
    unsupported("EmitThumbFunc");
}
void KestrinStreamerBase::emitAssignment(MCSymbol *, const MCExpr *)
{
    unsupported("EmitAssignment");
}
void KestrinStreamerBase::emitWeakReference(MCSymbol *, const MCSymbol *)
{
    unsupported("EmitWeakReference");
}
bool KestrinStreamerBase::emitSymbolAttribute(MCSymbol *, MCSymbolAttr)
{
    unsupported("EmitSymbolAttribute");
    // False tells the caller that the attribute was not applied.
    return false;
}
void KestrinStreamerBase::emitSymbolDesc(MCSymbol *, unsigned)
{
    unsupported("EmitSymbolDesc");
}
void KestrinStreamerBase::emitCommonSymbol(MCSymbol *, uint64_t, unsigned)
{
    unsupported("EmitCommonSymbol");
}
void KestrinStreamerBase::emitLocalCommonSymbol(MCSymbol *, uint64_t, unsigned)
{
    unsupported("EmitLocalCommonSymbol");
}
void KestrinStreamerBase::emitZerofill(MCSection *, MCSymbol *, uint64_t, unsigned, SMLoc)
{
    unsupported("EmitZerofill");
}
void KestrinStreamerBase::emitTBSSSymbol(MCSection *, MCSymbol *, uint64_t, unsigned)
{
    unsupported("EmitTBSSSymbol");
}
void KestrinStreamerBase::emitBytes(StringRef)
{
    unsupported("EmitBytes");
}
void KestrinStreamerBase::emitValueImpl(const MCExpr *, unsigned, SMLoc)
{
    unsupported("EmitValueImpl");
}
void KestrinStreamerBase::emitValueToAlignment(unsigned, int64_t, unsigned, unsigned)
{
    unsupported("EmitValueToAlignment");
}
void KestrinStreamerBase::emitFileDirective(StringRef)
{
    unsupported("EmitFileDirective");
}
void KestrinStreamerBase::emitInstToFragment(const MCInst &, const MCSubtargetInfo &)
{
    unsupported("EmitInstToFragment");
}
void KestrinStreamerBase::emitInstToData(const MCInst &, const MCSubtargetInfo &)
{
    unsupported("EmitInstToData");
}

/* ---- the object streamer ---- */

KestrinSymbolRecord *KestrinObjectStreamer::record(const char *What)
{
    // A null result has already been reported, so callers just return and write nothing.
    KestrinSymbolRecord *R = linkState().current();
    if (!R)
        getContext().reportError(SMLoc(), Twine(What) + " outside any function or global variable");
    return R;
}

void KestrinObjectStreamer::emitLabel(MCSymbol *Symbol, SMLoc)
{
    // The label's position is kept by the link state; the symbol is not bound to an MC fragment.
    // resolveFixups later looks labels up in the unit's own list.
    if (record("label"))
        linkState().addLabel(Symbol);
}

void KestrinObjectStreamer::emitBytes(StringRef Data)
{
    KestrinSymbolRecord *R = record("bytes");
    if (!R)
        return;
    // Room is measured on Bytes although the data is written through Out.
    if (roomFor(R->Bytes.size(), Data.size()))
        R->Out << Data;
}

void KestrinObjectStreamer::emitValueImpl(const MCExpr *Value, unsigned Size, SMLoc Loc)
{
    KestrinSymbolRecord *R = record("a data value");
    if (!R)
        return;
    if (const MCSymbol *S = dataSymbol(Value)) {
        /* The container relocates 32- and 64-bit words only; a narrower
         * field would be patched past its end. */
        if (Size != 4 && Size != 8) {
            getContext().reportError(Loc, "a " + std::to_string(Size) + "-byte data value naming '" + nameOf(*S) +
                                              "' has no relocation");
            return;
        }
        R->References.insert(S);
        // The offset is taken before the placeholder is written. A pointer to S in a record of 24
        // bytes gets a fixup at 24, then eight zero bytes, and the record ends at 32.
        const uint64_t At = R->Bytes.size();
        R->Fixups.push_back(
            { MCFixup::create(uint32_t(At), Value, Size == 8 ? FK_Data_8 : FK_Data_4, Loc), At });
        emitIntValue(0, Size);
        return;
    }
    int64_t Absolute = 0;
    if (!Value->evaluateAsAbsolute(Absolute)) {
        getContext().reportError(Loc, "a data value that is neither a constant nor a symbol plus a constant");
        return;
    }
    emitIntValue(uint64_t(Absolute), Size);
}

void KestrinObjectStreamer::emitFill(const MCExpr &NumBytes, uint64_t FillValue, SMLoc Loc)
{
    KestrinSymbolRecord *R = record("a fill");
    if (!R)
        return;
    uint64_t Count = 0;
    // Only the low byte of the fill value is used: 0x1FF fills with 0xFF.
    if (fillCount(NumBytes, Loc, Count) && roomFor(R->Bytes.size(), Count, Loc))
        R->Bytes.append(size_t(Count), char(FillValue));
}

void KestrinObjectStreamer::emitFill(const MCExpr &NumValues, int64_t Size, int64_t Expr, SMLoc Loc)
{
    KestrinSymbolRecord *R = record("a fill");
    if (!R)
        return;
    uint64_t Count = 0;
    if (Size < 1 || Size > 8) {
        getContext().reportError(Loc, "a fill of " + std::to_string(Size) + "-byte values");
        return;
    }
    // Count is bounded before the multiplication. Otherwise 2^61 values of 8 bytes would wrap to a
    // size of zero and pass the room check. Checking the whole size here also means a fill that
    // does not fit writes nothing.
    if (!fillCount(NumValues, Loc, Count) || Count > MaxCodeBytes ||
        !roomFor(R->Bytes.size(), Count * uint64_t(Size), Loc))
        return;
    for (uint64_t I = 0; I < Count; ++I)
        emitIntValue(uint64_t(Expr), unsigned(Size));
}

void KestrinObjectStreamer::emitValueToAlignment(unsigned ByteAlignment, int64_t, unsigned, unsigned)
{
    /* Always zeros: the fill value, value size and limit do not apply to
     * a record. */
    KestrinSymbolRecord *R = record("an alignment");
    if (!R)
        return;
    if (ByteAlignment == 0 || !isPowerOf2_32(ByteAlignment)) {
        getContext().reportError(SMLoc(), "alignment " + std::to_string(ByteAlignment) + " is not a power of two");
        return;
    }
    const uint32_t N = uint32_t(R->Bytes.size());
    // With 44 bytes and an alignment of 16, (44 + 15) & -16 is 48, so four zeros are added; a size
    // that is already aligned adds none.
    R->Bytes.append(size_t(((N + ByteAlignment - 1) & -ByteAlignment) - N), '\0');
}

void KestrinObjectStreamer::emitCodeAlignment(unsigned ByteAlignment, const MCSubtargetInfo *, unsigned)
{
    // Code is padded with zero bytes as data is, not with no-op instructions, and the limit on
    // padding is ignored.
    emitValueToAlignment(ByteAlignment);
}

void KestrinObjectStreamer::emitInstToData(const MCInst &Inst, const MCSubtargetInfo &STI)
{
    KestrinSymbolRecord *R = record("an instruction");
    if (!R)
        return;
    // The encoder counts fixup offsets from the start of the instruction, so the record's size
    // beforehand is added to each. A fixup at 16 in an instruction placed at 64 is stored at 80,
    // and 64 is kept beside it as the origin for offsets within the clause.
    const uint64_t Base = R->Bytes.size();
    SmallVector<MCFixup, 8> Fixups;
    getAssembler().getEmitter().encodeInstruction(Inst, R->Out, Fixups, STI);
    for (const MCFixup &F : Fixups) {
        MCValue V;
        if (!F.getValue()->evaluateAsRelocatable(V, nullptr, &F) || !V.getSymA()) {
            getContext().reportError(F.getLoc(), "an instruction operand left for later names no symbol");
            // The remaining fixups are still gone through, so one bad operand does not hide the
            // next.
            continue;
        }
        R->References.insert(&V.getSymA()->getSymbol());
        // A symbol difference depends on both symbols, so both are noted as references.
        if (V.getSymB())
            R->References.insert(&V.getSymB()->getSymbol());
        R->Fixups.push_back(
            { MCFixup::create(uint32_t(F.getOffset() + Base), F.getValue(), F.getKind(), F.getLoc()), Base });
    }
}

bool KestrinObjectStreamer::resolveFixups(KestrinLinkedUnit &Unit)
{
    KestrinLinkState &LS = linkState();
    MCContext &Ctx = getContext();
    // The list is keyed by the unit's root and emptied first, so resolving a unit again does not
    // double its entries.
    KestrinRelocationList &Relocations = LS.Relocations[Unit.Root];
    Relocations.clear();
    bool Ok = true;
    for (const KestrinRecordFixup &RF : Unit.Fixups) {
        const MCFixup &F = RF.Fixup;
        FixupTarget T;
        // Plain data words get a relocation entry whether their symbol lies in this unit or not;
        // clause operands get none. The second field is 0 for a 64-bit word and 1 otherwise.
        if (!isa<KestrinMCExpr>(F.getValue()))
            Relocations.push_back({ F.getOffset(), F.getKind() != FK_Data_8 ? 1u : 0u });
        if (!fixupTarget(F, T)) {
            Ok = false;
            continue;
        }
        uint64_t Value = uint64_t(T.Constant);
        if (Optional<uint64_t> P = kestrinFindLabelOffset(T.Symbol, Unit.Labels)) {
            // Data takes the label's offset in the unit, a clause operand the distance from its
            // instruction's start. For a label at 256, a constant of 8 and an instruction at 192,
            // data gets 264 and the clause 72. A label behind the instruction gives a negative
            // distance, wrapped to 64 bits.
            Value = *P + uint64_t(T.Constant) - (T.InClause ? RF.InstStart : 0);
            /* An offset or address this far out would read as a pc-relative
             * mark beside its quadword's other constant. */
            if (!kestrinFixupTopBitsPlain(F.getKind(), T.HighHalf, Value)) {
                Ctx.reportError(F.getLoc(), "the reference to '" + nameOf(*T.Symbol) + "' resolves to 0x" +
                                                Twine::utohexstr(Value) +
                                                ", whose top bits the clause's constant slot cannot hold unmarked");
                Ok = false;
                continue;
            }
        } else {
            // The symbol has no label in this unit. Its fixup is listed under the symbol for the
            // container, and just the constant is patched into the bytes below.
            uint32_t Stored = 0;
            if (!kestrinFixupKindToStored(F.getKind(), Stored)) {
                Ctx.reportError(F.getLoc(),
                                "a reference to '" + nameOf(*T.Symbol) + "' of a kind the container cannot hold");
                Ok = false;
                continue;
            }
            // The constant keeps its low 32 bits, so -4 is stored as 0xFFFFFFFC.
            LS.SymbolFixups[T.Symbol].push_back(
                { F.getOffset(), Stored, uint32_t(uint64_t(T.Constant)), T.HighHalf ? 1u : 0u });
        }
        Ok &= patchFixup(F, T.HighHalf, Value, Unit.Bytes->data(), Unit.Bytes->size());
    }
    return Ok;
}

void KestrinObjectStreamer::finishImpl()
{
    KestrinLinkState &LS = linkState();
    // Linking has to come first, as it produces the units whose bytes, labels and fixups are
    // resolved next.
    if (!LS.link(getContext()))
        return;
    bool Ok = true;
    // All units are resolved before giving up, so that one run reports the errors of each.
    for (KestrinLinkedUnit &U : LS.units())
        Ok &= resolveFixups(U);
    if (!Ok)
        return;
    // A module without units may finish with no model. With units, endModule must already have set
    // one.
    if (!LS.units().empty() && !LS.containerModel()) {
        getContext().reportError(SMLoc(), "no container was built for the module's code");
        return;
    }
    MCObjectStreamer::finishImpl();
}

/* ---- target streamers ---- */

KestrinTargetObjStreamer::KestrinTargetObjStreamer(KestrinStreamerBase &S) : KestrinTargetStreamer(S)
{
    // The writer owns the link state and this class keeps a plain pointer to it, so the pointer is
    // good only as long as the writer holds that state.
    S.getQCFWriter().setLinkState(std::make_unique<KestrinLinkState>());
    LinkState = S.getQCFWriter().getLinkState();
}

void KestrinTargetObjStreamer::endModule(const Module &M, const TargetMachine &TM)
{
    // Without a builder no model is set, which finishImpl reports if the module has any units.
    if (!Builder)
        return;
    mempool *Pool = LinkState->pool();
    if (!Pool) {
        getStreamer().getContext().reportError(SMLoc(), "out of memory for the container");
        return;
    }
    LinkState->setContainerModel(Builder(*LinkState, M, TM, *Pool));
}

void KestrinTargetObjStreamer::beginFunctionSymbol(const MCSymbol *S)
{
    // This must run before the function's label and code are emitted, because record() refuses
    // them when no record is current. Functions pass an alignment of 0, while globals pass their
    // own.
    LinkState->beginRecord(S, KESTRIN_RECORD_FUNCTION, 0);
}

void KestrinTargetObjStreamer::beginGlobalSymbol(const MCSymbol *S, unsigned Alignment)
{
    LinkState->beginRecord(S, KESTRIN_RECORD_GLOBAL, Alignment);
}

KestrinObjectStreamer *llvm::createKestrinObjectStreamer(MCContext &Ctx, std::unique_ptr<MCAsmBackend> TAB,
                                                         raw_pwrite_stream &OS,
                                                         std::unique_ptr<MCCodeEmitter> Emitter)
{
    // The writer has to be of this type, since getQCFWriter casts to it unchecked. The target
    // streamer's constructor then attaches the link state to that writer, so it must be made after
    // the streamer and before anything is emitted.
    auto *S = new KestrinObjectStreamer(Ctx, std::move(TAB), createKestrinQCFObjectWriter(OS), std::move(Emitter));
    auto *TS = new KestrinTargetObjStreamer(*S); /* owned by S as its target streamer */
    TS->setContainerBuilder(kestrinQCFContainerBuilder(Ctx));
    return S;
}
