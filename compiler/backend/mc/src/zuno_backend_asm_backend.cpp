/*
 * Connects the Kestrin target to LLVM's MC layer for fixups, padding and object writing. A fixup
 * is patched by reading up to eight bytes at its offset, merging the value's bits into that word
 * and writing the same bytes back; the LLVM hook turns a failed patch into a compile error. Two
 * conversion functions map fixup kinds to stored numbers and back over the same two ranges, so
 * they have to change together.
 */
#include "compiler/backend/mc/zuno_backend_asm_backend.h"

#include <string.h>

#include <llvm/MC/MCAssembler.h>
#include <llvm/MC/MCContext.h>
#include <llvm/MC/MCELFObjectWriter.h>
#include <llvm/MC/MCFixupKindInfo.h>
#include <llvm/MC/MCSubtargetInfo.h>
#include <llvm/MC/MCValue.h>
#include <llvm/Support/Endian.h>
#include <llvm/Support/raw_ostream.h>

#include "compiler/backend/llvmext/zuno_backend_triple.h"
#include "compiler/backend/mc/zuno_backend_fixups.h"

using namespace llvm;

namespace {

/* Stored numbers of the data kinds: 0 to 3 for 1, 2, 4 and 8 bytes. */
constexpr uint32_t kestrinp_stored_data_last = 3;

/* LLVM's own object writers are reached only through routes the target
 * does not take; a relocation that gets this far has no form in the
 * output and fails the compile. */
class KestrinELFTargetWriter final : public MCELFObjectTargetWriter {
public:
    explicit KestrinELFTargetWriter(bool Is64) : MCELFObjectTargetWriter(Is64, 0, 0, true) {}
    unsigned getRelocType(MCContext &Ctx, const MCValue &, const MCFixup &Fixup, bool) const override
    {
        Ctx.reportError(Fixup.getLoc(), "the Kestrin target cannot store this relocation in an ELF object");
        return 0;
    }
};

} // namespace

bool llvm::kestrinFixupKindFromStored(uint32_t Stored, MCFixupKind &Kind)
{
    // The four LLVM data kinds are consecutive, so adding the stored number picks the width: 2
    // gives FK_Data_4. Kind stays untouched when the function returns false.
    if (Stored <= kestrinp_stored_data_last) {
        Kind = MCFixupKind(FK_Data_1 + Stored);
        return true;
    }
    if (Stored >= KestrinFirstFixupKind && Stored <= KestrinLastFixupKind) {
        Kind = MCFixupKind(Stored);
        return true;
    }
    return false;
}

bool llvm::kestrinFixupKindToStored(MCFixupKind Kind, uint32_t &Stored)
{
    const unsigned k = unsigned(Kind);
    if (k >= FK_Data_1 && k <= FK_Data_8) {
        Stored = k - FK_Data_1;
        return true;
    }
    if (k >= KestrinFirstFixupKind && k <= KestrinLastFixupKind) {
        Stored = k;
        return true;
    }
    return false;
}

// FK_Data_4 lies two above FK_Data_1 and so gives 1 << 2 = 4 bytes, while a target kind works on a
// whole 64-bit word. Zero means the kind is unknown.
unsigned llvm::kestrinFixupPatchBytes(unsigned Kind)
{
    if (Kind >= FK_Data_1 && Kind <= FK_Data_8)
        return 1u << (Kind - FK_Data_1);
    if (Kind >= KestrinFirstFixupKind && Kind <= KestrinLastFixupKind)
        return 8;
    return 0;
}

bool llvm::kestrinPatchFixup(unsigned Kind, bool HighWord, uint64_t Offset, uint64_t V, uint8_t *Data, size_t Size,
                             std::string &Error)
{
    const unsigned bytes = kestrinFixupPatchBytes(Kind);
    if (!bytes) {
        Error = "unknown fixup kind " + std::to_string(Kind);
        return false;
    }
    // Testing Offset > Size first keeps the subtraction from wrapping. With 16 bytes, an
    // eight-byte patch at offset 12 fails because 4 is less than 8.
    if (!Data || Offset > Size || Size - Offset < bytes) {
        Error = "fixup of kind " + std::to_string(Kind) + " at offset " + std::to_string(Offset) +
                " does not lie inside the " + std::to_string(Size) + " bytes it patches";
        return false;
    }
    // Narrow data lands in the low end of a zeroed word, so one value routine serves every width;
    // the bytes beyond the patch are never written back.
    uint8_t word[8] = {};
    memcpy(word, Data + Offset, bytes);
    uint64_t w = support::endian::read64le(word);
    if (!kestrinFixupValueBits(Kind, HighWord, w, V)) {
        Error = "unknown fixup kind " + std::to_string(Kind);
        return false;
    }
    support::endian::write64le(word, w);
    memcpy(Data + Offset, word, bytes);
    return true;
}

KestrinAsmBackend::KestrinAsmBackend(const Triple &TT) : MCAsmBackend(support::little), TT(TT) {}

std::unique_ptr<MCObjectTargetWriter> KestrinAsmBackend::createObjectTargetWriter() const
{
    return std::make_unique<KestrinELFTargetWriter>(KestrinTriple(TT.str()).arch() != KestrinTriple::Kestrin32);
}

unsigned KestrinAsmBackend::getNumFixupKinds() const
{
    return KestrinNumFixupKinds;
}

const MCFixupKindInfo &KestrinAsmBackend::getFixupKindInfo(MCFixupKind Kind) const
{
    if (unsigned(Kind) < FirstTargetFixupKind)
        return MCAsmBackend::getFixupKindInfo(Kind);
    return kestrinFixupKindInfo(unsigned(Kind));
}

void KestrinAsmBackend::applyFixup(const MCAssembler &Asm, const MCFixup &Fixup, const MCValue &,
                                   MutableArrayRef<char> Data, uint64_t Value, bool, const MCSubtargetInfo *) const
{
    // Word select 2 asks for the high 32 bits of the value; another expression class, or none,
    // counts as not high.
    const auto *e = dyn_cast_or_null<KestrinMCExpr>(Fixup.getValue());
    std::string error;
    if (!kestrinPatchFixup(unsigned(Fixup.getKind()), e && e->getWordSelect() == 2, Fixup.getOffset(), Value,
                           reinterpret_cast<uint8_t *>(Data.data()), Data.size(), error))
        Asm.getContext().reportError(Fixup.getLoc(), error);
}

bool KestrinAsmBackend::writeNopData(raw_ostream &OS, uint64_t Count, const MCSubtargetInfo *) const
{
    // write_zeros takes an unsigned count, so a 64-bit Count goes out in runs of at most 1 MiB.
    for (uint64_t left = Count; left;) {
        const unsigned run = unsigned(left < (1u << 20) ? left : (1u << 20));
        OS.write_zeros(run);
        left -= run;
    }
    return true;
}

MCAsmBackend *llvm::createKestrinAsmBackend(const Target &, const MCSubtargetInfo &STI, const MCRegisterInfo &,
                                            const MCTargetOptions &)
{
    return new KestrinAsmBackend(STI.getTargetTriple());
}
