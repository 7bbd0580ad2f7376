/* The target's assembler back end: how a resolved fixup patches the bytes
 * of encoded code or data (nothing is ever relaxed), and the mapping
 * between the fixup kind numbers that leave the compiler (relocations in
 * containers and program binaries: data kinds 0 to 3, target kinds 128 to
 * 185) and LLVM 14's own numbering. */
#ifndef ZUNO_BACKEND_ASM_BACKEND_H
#define ZUNO_BACKEND_ASM_BACKEND_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include <llvm/ADT/Triple.h>
#include <llvm/MC/MCAsmBackend.h>
#include <llvm/MC/MCFixup.h>

namespace llvm {

class MCRegisterInfo;
class MCSubtargetInfo;
class MCTargetOptions;
class Target;

/* The LLVM kind of a stored kind number; false for a number that names no
 * kind the target patches. */
bool kestrinFixupKindFromStored(uint32_t Stored, MCFixupKind &Kind);
/* The stored number of an LLVM kind; false for a kind that cannot be
 * stored (LLVM's generic kinds other than the four data kinds). */
bool kestrinFixupKindToStored(MCFixupKind Kind, uint32_t &Stored);

/* How many bytes at the fixup's offset kind `Kind` reads and writes (1, 2,
 * 4 or 8 for the data kinds, 8 for a target kind); 0 for any other kind. */
unsigned kestrinFixupPatchBytes(unsigned Kind);

/* Patches Size bytes of Data at Offset with value V as kind `Kind` says
 * (HighWord: the value's high 32 bits). Refuses, Data untouched and Error
 * set, a kind it does not know or a field that does not lie wholly
 * inside the data. */
bool kestrinPatchFixup(unsigned Kind, bool HighWord, uint64_t Offset, uint64_t V, uint8_t *Data, size_t Size,
                       std::string &Error);

class KestrinAsmBackend final : public MCAsmBackend {
public:
    explicit KestrinAsmBackend(const Triple &TT);

    const Triple &getTriple() const { return TT; }

    std::unique_ptr<MCObjectTargetWriter> createObjectTargetWriter() const override;
    unsigned getNumFixupKinds() const override;
    const MCFixupKindInfo &getFixupKindInfo(MCFixupKind Kind) const override;
    /* A fixup that does not fit the data or names an unknown kind is
     * reported through the assembler's context; the data stay unchanged. */
    void applyFixup(const MCAssembler &Asm, const MCFixup &Fixup, const MCValue &Target, MutableArrayRef<char> Data,
                    uint64_t Value, bool IsResolved, const MCSubtargetInfo *STI) const override;
    bool mayNeedRelaxation(const MCInst &, const MCSubtargetInfo &) const override { return false; }
    bool fixupNeedsRelaxation(const MCFixup &, uint64_t, const MCRelaxableFragment *,
                              const MCAsmLayout &) const override
    {
        return false;
    }
    /* Padding between code objects is never executed (control enters code
     * only at clause boundaries): zero bytes, as many as the layout
     * counted, so later offsets stay those the layout gave. */
    bool writeNopData(raw_ostream &OS, uint64_t Count, const MCSubtargetInfo *STI) const override;

private:
    Triple TT;
};

MCAsmBackend *createKestrinAsmBackend(const Target &T, const MCSubtargetInfo &STI, const MCRegisterInfo &MRI,
                                      const MCTargetOptions &Options);

} // namespace llvm

#endif
