/*
 * Gathers machine code in byte buffers, one per code section, and packs it into a QCF2 container
 * when the stream finishes. Labels, bytes, fills and instructions go to the selected code section;
 * with none selected they are reported and dropped. At the end each section is padded, its fixups
 * are resolved against its own labels, and the address and length of the result are stored where
 * addCodeSection was told. The container is then written into the current MC section. Callers must
 * set up sections, select one before emitting and provide a root before finishing.
 */
#include "compiler/backend/mc/zuno_backend_qcf_streamer.h"

#include <string.h>

#include <llvm/BinaryFormat/ELF.h>
#include <llvm/MC/MCAsmBackend.h>
#include <llvm/MC/MCAssembler.h>
#include <llvm/MC/MCCodeEmitter.h>
#include <llvm/MC/MCContext.h>
#include <llvm/MC/MCExpr.h>
#include <llvm/MC/MCFragment.h>
#include <llvm/MC/MCInst.h>
#include <llvm/MC/MCSectionELF.h>
#include <llvm/MC/MCSymbol.h>
#include <llvm/MC/MCValue.h>

#include <llvm/MC/MCTargetOptions.h>
#include <llvm/MC/TargetRegistry.h>

#include "compiler/backend/llvmext/zuno_backend_triple.h"
#include "compiler/backend/mc/zuno_backend_asm_backend.h"
#include "compiler/backend/mc/zuno_backend_fixups.h"
#include "compiler/backend/mc/zuno_backend_mc_clause.h"

using namespace llvm;

namespace {

/* Every code section ends in at least this many all-zero quadwords. */
constexpr int32_t TailQuadwords = 7;

// The nothrow form returns null on failure, so no exception passes through the stream code that
// calls this.
void *streamMalloc(void *, size_t Size)
{
    return new (std::nothrow) uint8_t[Size];
}

void streamFree(void *, void *P)
{
    // Has to stay the array form on uint8_t, to match streamMalloc.
    delete[] static_cast<uint8_t *>(P);
}

} // namespace

// Returns the index of the new section without selecting it. The targets are filled much later, in
// finishSection, and must stay valid until then; either may be null.
unsigned KestrinQCFStreamer::addCodeSection(uint8_t **BytesTarget, uint32_t *SizeTarget)
{
    auto S = std::make_unique<KestrinQCFCodeSection>();
    S->BytesTarget = BytesTarget;
    S->SizeTarget = SizeTarget;
    Sections.push_back(std::move(S));
    return unsigned(Sections.size() - 1);
}

// An index of -1 deselects. With two sections, -1, 0 and 1 are accepted; anything else returns
// false and keeps the old selection.
bool KestrinQCFStreamer::setCurrentCodeSection(int32_t Index)
{
    if (Index < -1 || (Index >= 0 && size_t(Index) >= Sections.size()))
        return false;
    Current = Index;
    return true;
}

// Returns null after reporting an error that names What; callers then drop what they were asked to
// emit.
KestrinQCFCodeSection *KestrinQCFStreamer::current(const char *What)
{
    if (Current < 0) {
        getContext().reportError(SMLoc(), Twine("qcf2 ") + What + " not assigned to specific code section");
        return nullptr;
    }
    return Sections[size_t(Current)].get();
}

void KestrinQCFStreamer::initSections(bool, const MCSubtargetInfo &)
{
    // This section receives the finished container; until then the code stays in the buffers.
    SwitchSection(getContext().getELFSection(".text", ELF::SHT_PROGBITS, ELF::SHF_ALLOC | ELF::SHF_EXECINSTR));
}

void KestrinQCFStreamer::emitLabel(MCSymbol *Symbol, SMLoc)
{
    // Offsets are kept per code section, so a fixup can only reach a label of its own section. The
    // closing padding goes after the code and moves none of them.
    if (KestrinQCFCodeSection *S = current("labels"))
        S->Labels[Symbol] = S->Bytes.size();
}

void KestrinQCFStreamer::emitBytes(StringRef Data)
{
    KestrinQCFCodeSection *S = current("bytes");
    if (!S)
        return;
    if (roomFor(S->Bytes.size(), Data.size()))
        S->Bytes.append(Data.begin(), Data.end());
}

void KestrinQCFStreamer::emitFill(const MCExpr &NumBytes, uint64_t FillValue, SMLoc Loc)
{
    KestrinQCFCodeSection *S = current("fills");
    if (!S)
        return;
    uint64_t Count = 0;
    if (!fillCount(NumBytes, Loc, Count) || !roomFor(S->Bytes.size(), Count, Loc))
        return;
    // Only the low byte is repeated: a FillValue of 0x1234 fills with 0x34.
    S->Bytes.append(size_t(Count), char(FillValue));
    // Fill bytes end the run of empty clauses that finishImpl would count towards the tail.
    S->Trailing = 0;
}

void KestrinQCFStreamer::emitValueToAlignment(unsigned ByteAlignment, int64_t Value, unsigned ValueSize,
                                              unsigned MaxBytesToEmit)
{
    /* Aligns the MC section that will hold the container, not the code. */
    if (!getCurrentSectionOnly()) {
        getContext().reportError(SMLoc(), "an alignment before the sections are set up");
        return;
    }
    MCObjectStreamer::emitValueToAlignment(ByteAlignment, Value, ValueSize, MaxBytesToEmit);
}

void KestrinQCFStreamer::emitInstToData(const MCInst &Inst, const MCSubtargetInfo &STI)
{
    KestrinQCFCodeSection *S = current("instructions");
    if (!S)
        return;
    // Taken before encoding, which appends straight to the section. Fixup offsets count from the
    // start of this instruction, and finishSection needs Start to place them.
    const uint64_t Start = S->Bytes.size();
    raw_svector_ostream OS(S->Bytes);
    SmallVector<MCFixup, 4> Fixups;
    getAssembler().getEmitter().encodeInstruction(Inst, OS, Fixups, STI);
    for (const MCFixup &F : Fixups)
        S->Fixups.push_back({ F, Start });
    // Counts the empty clauses at the end of the section; any other instruction starts the count
    // again.
    const KestrinMCWrapper *W = KestrinMCWrapper::fromMCInst(Inst);
    if (W && W->Kind == KestrinMCKindClause && static_cast<const KestrinMCClause *>(W)->Tuples.empty())
        ++S->Trailing;
    else
        S->Trailing = 0;
}

bool KestrinQCFStreamer::finishSection(KestrinQCFCodeSection &S)
{
    MCContext &Ctx = getContext();
    const uint64_t Len = S.Bytes.size();
    // The buffer is rounded up to 4 bytes and zeroed, so 10 bytes of code get 12 with two zeros at
    // the end, while SizeTarget still receives 10. An empty section gets one byte to point at.
    const uint64_t Size = alignTo(Len, 4);
    std::unique_ptr<uint8_t[]> Copy(new uint8_t[Size ? Size : 1]());
    if (Len)
        memcpy(Copy.get(), S.Bytes.data(), Len);
    bool Ok = true;
    // A bad fixup fails the section but the loop goes on, so one run can report several.
    for (const KestrinRecordFixup &RF : S.Fixups) {
        FixupTarget T;
        if (!fixupTarget(RF.Fixup, T)) {
            Ok = false;
            continue;
        }
        auto It = S.Labels.find(T.Symbol);
        if (It == S.Labels.end()) {
            Ctx.reportError(RF.Fixup.getLoc(), "Reference to undefined symbol '" + T.Symbol->getName() + "'");
            Ok = false;
            continue;
        }
        /* Emitted relative to its clause; placed in the section. */
        const MCFixup Placed = MCFixup::create(uint32_t(RF.Fixup.getOffset() + RF.InstStart), RF.Fixup.getValue(),
                                               RF.Fixup.getKind(), RF.Fixup.getLoc());
        // The distance is measured from the start of the clause: a label at 64 used by a clause at
        // 16 gives 48 plus the constant. A label further back wraps to a negative number in two's
        // complement.
        const uint64_t Value = uint64_t(T.Constant) + It->second - RF.InstStart;
        Ok &= patchFixup(Placed, T.HighHalf, Value, reinterpret_cast<char *>(Copy.get()), Size);
    }
    // The target gets a raw pointer, which stays valid because Copies takes over the buffer below;
    // moving the unique_ptr does not move the bytes.
    if (S.BytesTarget)
        *S.BytesTarget = Copy.get();
    if (S.SizeTarget)
        *S.SizeTarget = uint32_t(Len);
    Copies.push_back(std::move(Copy));
    return Ok;
}

void KestrinQCFStreamer::finishImpl()
{
    // The padding has to come before finishSection, which copies the bytes. After 2 empty clauses,
    // 5 quadwords or 80 bytes are added; after 7 or more, none.
    MCContext &Ctx = getContext();
    /* The hardware may fetch past the last clause: seven zero quadwords,
     * counting the empty clauses already there. */
    for (auto &S : Sections)
        if (S->Trailing < TailQuadwords)
            S->Bytes.append(size_t(TailQuadwords - S->Trailing) * 16, '\0');
    // Goes through all sections even after a failure, so errors in later ones are reported too.
    bool Ok = true;
    for (auto &S : Sections)
        Ok &= finishSection(*S);
    if (!Ok)
        return;
    if (!Root_) {
        Ctx.reportError(SMLoc(), "no container root was set for the module's code");
        return;
    }
    MCSection *Text = getCurrentSectionOnly();
    if (!Text) {
        Ctx.reportError(SMLoc(), "the container has no section to go into");
        return;
    }
    cmpbe_chunk_stream Stream;
    if (cmpbe_chunk_stream_init(&Stream, streamMalloc, streamFree, nullptr) != CMPBE_CHUNK_OK) {
        Ctx.reportError(SMLoc(), "error initialising stream");
        return;
    }
    // Runs after the sections have stored their addresses and sizes, so that targets inside the
    // root tree are filled by the time it is written.
    if (cmpbe_chunk_write_QCF2(&Stream, Root_) != CMPBE_CHUNK_OK) {
        Ctx.reportError(SMLoc(), "error writing QCF2 binary");
        cmpbe_chunk_stream_destroy(&Stream);
        return;
    }
    MCDataFragment *DF = getOrCreateDataFragment();
    Text->setHasInstructions(true);
    DF->getContents().append(reinterpret_cast<const char *>(Stream.data),
                             reinterpret_cast<const char *>(Stream.data) + Stream.available);
    // The fragment holds its own copy by now, so the stream can go.
    cmpbe_chunk_stream_destroy(&Stream);
    // Comes last because it writes out the object; the error paths above return before it and
    // produce none.
    MCObjectStreamer::finishImpl();
}

KestrinQCFStreamer *llvm::createKestrinQCFStreamer(MCContext &Ctx, std::unique_ptr<MCAsmBackend> TAB,
                                                   raw_pwrite_stream &OS, std::unique_ptr<MCCodeEmitter> Emitter)
{
    // The base class takes over the back end, the writer and the emitter; the streamer itself goes
    // to the caller as a raw pointer.
    auto *S = new KestrinQCFStreamer(Ctx, std::move(TAB), createKestrinQCFObjectWriter(OS), std::move(Emitter));
    new KestrinTargetObjStreamer(*S); /* owned by S as its target streamer */
    return S;
}

MCStreamer *llvm::kestrinCreateObjectStreamer(const Target &T, const Triple &TT, const MCSubtargetInfo &STI,
                                              const MCInstrInfo &MII, const MCRegisterInfo &MRI, MCContext &Ctx,
                                              raw_pwrite_stream &OS)
{
    MCTargetOptions Options;
    std::unique_ptr<MCAsmBackend> Backend(T.createMCAsmBackend(STI, MRI, Options));
    std::unique_ptr<MCCodeEmitter> Emitter(T.createMCCodeEmitter(MII, MRI, Ctx));
    // A target that registered no constructor for one of these yields null, which is reported here
    // before a streamer is built on it.
    if (!Backend || !Emitter) {
        Ctx.reportError(SMLoc(), "the GPU target has no assembler back end or code emitter");
        return nullptr;
    }
    if (KestrinTriple(TT.str()).objectFormat() == KestrinTriple::QCF2)
        return createKestrinObjectStreamer(Ctx, std::move(Backend), OS, std::move(Emitter));
    return createKestrinQCFStreamer(Ctx, std::move(Backend), OS, std::move(Emitter));
}
