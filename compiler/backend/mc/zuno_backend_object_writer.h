/* The object writer of the target's own object route: until the
 * container model is built, the object is the laid-out bytes of every
 * section in section order. Every fixup is resolved by the target's
 * streamers before writing; one left to LLVM's assembler has no form in
 * the output and fails the compile. */
#ifndef ZUNO_BACKEND_OBJECT_WRITER_H
#define ZUNO_BACKEND_OBJECT_WRITER_H

#include <memory>

#include <llvm/MC/MCObjectWriter.h>
#include <llvm/Support/raw_ostream.h>

namespace llvm {

class KestrinQCFObjectWriter final : public MCObjectWriter {
public:
    explicit KestrinQCFObjectWriter(raw_pwrite_stream &OS) : OS(OS) {}

    void executePostLayoutBinding(MCAssembler &, const MCAsmLayout &) override {}
    void recordRelocation(MCAssembler &Asm, const MCAsmLayout &Layout, const MCFragment *Fragment,
                          const MCFixup &Fixup, MCValue Target, uint64_t &FixedValue) override;
    uint64_t writeObject(MCAssembler &Asm, const MCAsmLayout &Layout) override;

private:
    raw_pwrite_stream &OS;
};

std::unique_ptr<MCObjectWriter> createKestrinQCFObjectWriter(raw_pwrite_stream &OS);

} // namespace llvm

#endif
