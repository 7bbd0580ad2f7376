/* The object writer of the target's own object route. It owns the link
 * state the target streamer fills (the assembler's reset clears it).
 * With a container model in the link state, the object is that container:
 * the builder's fillers run with the finished code, then the tree is
 * serialised; any filler or stream failure fails the compile and writes
 * nothing. Without one, the object is the laid-out bytes of every section
 * in section order. Every fixup is resolved by the target's streamers
 * before writing; one left to LLVM's assembler has no form in the output
 * and fails the compile. */
#ifndef ZUNO_BACKEND_OBJECT_WRITER_H
#define ZUNO_BACKEND_OBJECT_WRITER_H

#include <memory>

#include <llvm/MC/MCObjectWriter.h>
#include <llvm/Support/raw_ostream.h>

#include "compiler/backend/mc/zuno_backend_link_state.h"

namespace llvm {

class KestrinQCFObjectWriter final : public MCObjectWriter {
public:
    explicit KestrinQCFObjectWriter(raw_pwrite_stream &OS) : OS(OS) {}

    void reset() override;
    void executePostLayoutBinding(MCAssembler &, const MCAsmLayout &) override {}
    void recordRelocation(MCAssembler &Asm, const MCAsmLayout &Layout, const MCFragment *Fragment,
                          const MCFixup &Fixup, MCValue Target, uint64_t &FixedValue) override;
    uint64_t writeObject(MCAssembler &Asm, const MCAsmLayout &Layout) override;

    /* The link state, replacing (and destroying) the one held before. */
    void setLinkState(std::unique_ptr<KestrinLinkState> State) { LinkState = std::move(State); }
    KestrinLinkState *getLinkState() const { return LinkState.get(); }

private:
    bool runFillers(MCContext &Ctx);
    uint64_t writeContainer(MCContext &Ctx);

    raw_pwrite_stream &OS;
    std::unique_ptr<KestrinLinkState> LinkState;
};

std::unique_ptr<KestrinQCFObjectWriter> createKestrinQCFObjectWriter(raw_pwrite_stream &OS);

} // namespace llvm

#endif
