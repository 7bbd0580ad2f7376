/* The container streamer: produces a compiled shader as one QCF2
 * container in a single pass. Each code section of the container keeps its
 * encoded clauses, labels and fixups; at the end every fixup is resolved
 * against its own section's labels, each section's padded bytes go into
 * the block tree through the two fields its driver bound, the tree is
 * serialised and its bytes become the contents of ".text".
 *
 * The driver creates the code sections (each bound to its code-bytes and
 * size fields in the tree), selects the one that receives emission and
 * sets the root before the module ends. Whatever cannot be done (no
 * current section, an undefined label, a failed serialisation) is an
 * error of the compile; nothing stops the process. */
#ifndef ZUNO_BACKEND_QCF_STREAMER_H
#define ZUNO_BACKEND_QCF_STREAMER_H

#include <stdint.h>

#include <memory>
#include <vector>

#include <llvm/ADT/DenseMap.h>
#include <llvm/ADT/SmallVector.h>

#include "compiler/backend/mc/zuno_backend_streamers.h"

namespace llvm {

class MCInstrInfo;
class MCRegisterInfo;
class Target;
class Triple;

struct KestrinQCFCodeSection {
    uint8_t **BytesTarget = nullptr;
    uint32_t *SizeTarget = nullptr;
    SmallVector<char, 256> Bytes;
    SmallVector<KestrinRecordFixup, 4> Fixups; /* offsets relative to the clause */
    DenseMap<const MCSymbol *, uint64_t> Labels;
    /* Clauses without tuples (16 zero bytes each) at the section's end. */
    int32_t Trailing = 0;
};

class KestrinQCFStreamer final : public KestrinStreamerBase {
public:
    using KestrinStreamerBase::KestrinStreamerBase;

    /* A new code section whose padded bytes and byte count go to the two
     * fields at finish; its index. */
    unsigned addCodeSection(uint8_t **BytesTarget, uint32_t *SizeTarget);
    /* Selects the section that receives code, labels, bytes and fills; -1
     * for none. False for an index that names no section. */
    bool setCurrentCodeSection(int32_t Index);
    void setContainerRoot(cmpbe_chunk_QCF2 *Root) { Root_ = Root; }
    const KestrinQCFCodeSection &codeSection(unsigned Index) const { return *Sections[Index]; }

    void initSections(bool NoExecStack, const MCSubtargetInfo &STI) override;
    void emitLabel(MCSymbol *Symbol, SMLoc Loc = SMLoc()) override;
    void emitZerofill(MCSection *, MCSymbol *, uint64_t, unsigned, SMLoc) override {}
    void emitBytes(StringRef Data) override;
    using MCObjectStreamer::emitFill;
    void emitFill(const MCExpr &NumBytes, uint64_t FillValue, SMLoc Loc = SMLoc()) override;
    void emitValueToAlignment(unsigned ByteAlignment, int64_t Value = 0, unsigned ValueSize = 1,
                              unsigned MaxBytesToEmit = 0) override;
    void emitFileDirective(StringRef) override {}
    void emitInstToData(const MCInst &Inst, const MCSubtargetInfo &STI) override;
    void finishImpl() override;

private:
    /* The current section; an error naming What and null when none. */
    KestrinQCFCodeSection *current(const char *What);
    bool finishSection(KestrinQCFCodeSection &S);

    int32_t Current = -1;
    std::vector<std::unique_ptr<KestrinQCFCodeSection>> Sections;
    std::vector<std::unique_ptr<uint8_t[]>> Copies;
    cmpbe_chunk_QCF2 *Root_ = nullptr;
};

/* The container streamer over OS with its own writer and target streamer. */
KestrinQCFStreamer *createKestrinQCFStreamer(MCContext &Ctx, std::unique_ptr<MCAsmBackend> TAB, raw_pwrite_stream &OS,
                                             std::unique_ptr<MCCodeEmitter> Emitter);

/* The object streamer for a GPU triple, with its own emitter, asm back end
 * and writer: the target's own format ("kestrin---qcf2") gets the object
 * streamer, any other format the container streamer. Null, with an error
 * in Ctx, when the target's MC objects cannot be made. */
MCStreamer *kestrinCreateObjectStreamer(const Target &T, const Triple &TT, const MCSubtargetInfo &STI,
                                        const MCInstrInfo &MII, const MCRegisterInfo &MRI, MCContext &Ctx,
                                        raw_pwrite_stream &OS);

} // namespace llvm

#endif
