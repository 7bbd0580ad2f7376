#include "compiler/backend/mc/zuno_backend_object_writer.h"

#include <llvm/MC/MCAsmLayout.h>
#include <llvm/MC/MCAssembler.h>
#include <llvm/MC/MCContext.h>
#include <llvm/MC/MCFixup.h>
#include <llvm/MC/MCSection.h>
#include <llvm/MC/MCValue.h>

using namespace llvm;

void KestrinQCFObjectWriter::recordRelocation(MCAssembler &Asm, const MCAsmLayout &, const MCFragment *,
                                              const MCFixup &Fixup, MCValue, uint64_t &)
{
    Asm.getContext().reportError(Fixup.getLoc(), "unresolved fixup of kind " +
                                                     std::to_string(unsigned(Fixup.getKind())) +
                                                     " left to the assembler");
}

uint64_t KestrinQCFObjectWriter::writeObject(MCAssembler &Asm, const MCAsmLayout &Layout)
{
    const uint64_t start = OS.tell();
    /* The assembler's own writer gives every fragment kind (data, fill,
     * alignment) the bytes the layout counted, so offsets in the object
     * match the layout's. Sections without contents occupy nothing. */
    for (const MCSection *section : Layout.getSectionOrder())
        if (!section->isVirtualSection())
            Asm.writeSectionData(OS, section, Layout);
    return OS.tell() - start;
}

std::unique_ptr<MCObjectWriter> llvm::createKestrinQCFObjectWriter(raw_pwrite_stream &OS)
{
    return std::make_unique<KestrinQCFObjectWriter>(OS);
}
