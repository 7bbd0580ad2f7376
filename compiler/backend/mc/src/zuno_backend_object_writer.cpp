#include "compiler/backend/mc/zuno_backend_object_writer.h"

#include <stdlib.h>

#include <llvm/MC/MCAsmLayout.h>
#include <llvm/MC/MCAssembler.h>
#include <llvm/MC/MCContext.h>
#include <llvm/MC/MCFixup.h>
#include <llvm/MC/MCSection.h>
#include <llvm/MC/MCSymbol.h>
#include <llvm/MC/MCValue.h>

#include "compiler/qcf2/zuno_qcf2.h"

using namespace llvm;

namespace {

/* The container stream's allocator and error callbacks; file-local, so no
 * application's own symbols of such names are interposed on. */
void *streamMalloc(void *, size_t Size)
{
    return malloc(Size);
}

void streamFree(void *, void *P)
{
    free(P);
}

void streamError(cmpbe_chunk_stream *Stream, int, const char *Message)
{
    if (Stream->user_data && Message)
        static_cast<std::string *>(Stream->user_data)->assign(Message);
}

std::string symbolName(const MCSymbol *S)
{
    return S && !S->getName().empty() ? S->getName().str() : std::string("<unnamed>");
}

} // namespace

void KestrinQCFObjectWriter::reset()
{
    if (LinkState)
        LinkState->reset();
    MCObjectWriter::reset();
}

void KestrinQCFObjectWriter::recordRelocation(MCAssembler &Asm, const MCAsmLayout &, const MCFragment *,
                                              const MCFixup &Fixup, MCValue, uint64_t &)
{
    Asm.getContext().reportError(Fixup.getLoc(), "unresolved fixup of kind " +
                                                     std::to_string(unsigned(Fixup.getKind())) +
                                                     " left to the assembler");
}

bool KestrinQCFObjectWriter::runFillers(MCContext &Ctx)
{
    KestrinLinkState &LS = *LinkState;
    auto fail = [&Ctx](const std::string &What) {
        Ctx.reportError(SMLoc(), What);
        return false;
    };
    for (const auto &Entry : LS.CodeCallbacks) {
        const KestrinLinkedUnit *U = LS.unitOf(Entry.first);
        if (!U)
            return fail("no code was linked for '" + symbolName(Entry.first) + "'");
        if (!Entry.second(U->Bytes->data(), U->Bytes->size()))
            return fail("the code of '" + symbolName(Entry.first) + "' could not be put into the container");
    }
    for (const auto &Entry : LS.DataStartCallbacks) {
        const KestrinDataStart *Found = nullptr;
        for (const KestrinDataStart &D : LS.dataStarts())
            if (D.Root == Entry.first) {
                Found = &D;
                break;
            }
        if (!Found)
            return fail("no data start was linked for '" + symbolName(Entry.first) + "'");
        if (!Entry.second(Found->Offset))
            return fail("the data start of '" + symbolName(Entry.first) + "' could not be put into the container");
    }
    for (const auto &Entry : LS.LabelCallbacks) {
        const KestrinLinkedUnit *U = LS.unitOf(Entry.first.first);
        Optional<uint64_t> Offset = U ? kestrinFindLabelOffset(Entry.first.second, U->Labels) : None;
        if (!Entry.second(Offset))
            return fail("the offset of '" + symbolName(Entry.first.second) + "' in '" +
                        symbolName(Entry.first.first) + "' could not be put into the container");
    }
    for (const auto &Entry : LS.RelocationCallbacks) {
        auto It = LS.Relocations.find(Entry.first);
        const KestrinRelocationList Empty;
        if (!Entry.second(It == LS.Relocations.end() ? Empty : It->second))
            return fail("the relocations of '" + symbolName(Entry.first) + "' could not be put into the container");
    }
    for (const auto &Entry : LS.SymbolFixupCallbacks) {
        auto It = LS.SymbolFixups.find(Entry.first);
        if (It == LS.SymbolFixups.end())
            continue;
        if (!Entry.second(It->second))
            return fail("the references to '" + symbolName(Entry.first) + "' could not be put into the container");
    }
    return true;
}

uint64_t KestrinQCFObjectWriter::writeContainer(MCContext &Ctx)
{
    if (!runFillers(Ctx))
        return 0;
    cmpbe_chunk_stream Stream;
    if (cmpbe_chunk_stream_init(&Stream, streamMalloc, streamFree, streamError) != CMPBE_CHUNK_OK) {
        Ctx.reportError(SMLoc(), "error initialising stream");
        return 0;
    }
    std::string Message;
    Stream.user_data = &Message;
    const int Status = cmpbe_chunk_write_QCF2(&Stream, LinkState->containerModel());
    uint64_t Written = 0;
    if (Status != CMPBE_CHUNK_OK) {
        Ctx.reportError(SMLoc(), "error writing QCF2 binary" + (Message.empty() ? std::string() : ": " + Message));
    } else {
        OS.write(reinterpret_cast<const char *>(Stream.data), Stream.available);
        Written = Stream.available;
    }
    cmpbe_chunk_stream_destroy(&Stream);
    return Written;
}

uint64_t KestrinQCFObjectWriter::writeObject(MCAssembler &Asm, const MCAsmLayout &Layout)
{
    if (LinkState && LinkState->containerModel())
        return writeContainer(Asm.getContext());
    const uint64_t start = OS.tell();
    /* The assembler's own writer gives every fragment kind (data, fill,
     * alignment) the bytes the layout counted, so offsets in the object
     * match the layout's. Sections without contents occupy nothing. */
    for (const MCSection *section : Layout.getSectionOrder())
        if (!section->isVirtualSection())
            Asm.writeSectionData(OS, section, Layout);
    return OS.tell() - start;
}

std::unique_ptr<KestrinQCFObjectWriter> llvm::createKestrinQCFObjectWriter(raw_pwrite_stream &OS)
{
    return std::make_unique<KestrinQCFObjectWriter>(OS);
}
