/* The GPU's MC code emitter: turns a clause (zuno_backend_mc_clause.h) into
 * its machine code, 128-bit quadwords written as little-endian 64-bit
 * words, and into fixups for the constants only layout can tell.
 *
 * Every encoding error is reported through MCContext::reportError at the
 * location of the instruction concerned (the compile then fails) and the
 * clause writes nothing. Encodings on different threads are independent. */
#ifndef ZUNO_BACKEND_CODE_EMITTER_H
#define ZUNO_BACKEND_CODE_EMITTER_H

#include <stdint.h>

#include <llvm/ADT/SmallVector.h>
#include <llvm/MC/MCCodeEmitter.h>
#include <llvm/MC/MCFixup.h>

namespace llvm {

class MCContext;
class MCInst;
class MCInstrInfo;
class MCRegisterInfo;
class MCSubtargetInfo;
class raw_ostream;
struct KestrinMCClause;

class KestrinMCCodeEmitter final : public MCCodeEmitter {
public:
    KestrinMCCodeEmitter(const MCInstrInfo &MCII, MCContext &Ctx) : MCII(&MCII), Ctx(&Ctx) {}

    void reset() override {}
    void encodeInstruction(const MCInst &MI, raw_ostream &OS, SmallVectorImpl<MCFixup> &Fixups,
                           const MCSubtargetInfo &STI) const override;

    /* True on failure. A tuple or an instruction is encoded as a one-tuple
     * clause whose 10-byte tuple word alone is written. */
    bool encodeWrapped(const MCInst &MI, const MCSubtargetInfo &STI, raw_ostream &OS,
                       SmallVectorImpl<MCFixup> &Fixups) const;
    /* TupleIndex -1 writes the whole clause, else that tuple's word. */
    bool encodeClause(const KestrinMCClause &Clause, const MCSubtargetInfo &STI, raw_ostream &OS,
                      SmallVectorImpl<MCFixup> &Fixups, int TupleIndex) const;

    /* Where the "kestrin-mc-dump" dump goes; null: LLVM's debug stream. */
    void setDumpStream(raw_ostream *OS) { DumpStream = OS; }
    raw_ostream *dumpStream() const { return DumpStream; }

    const MCInstrInfo &instrInfo() const { return *MCII; }
    MCContext &context() const { return *Ctx; }

private:
    const MCInstrInfo *MCII;
    MCContext *Ctx;
    raw_ostream *DumpStream = nullptr;
};

MCCodeEmitter *createKestrinMCCodeEmitter(const MCInstrInfo &MCII, const MCRegisterInfo &MRI, MCContext &Ctx);

/* The context of the emitter running on this thread, or null. */
MCContext *kestrinCurrentEmitterContext();

} // namespace llvm

#endif
