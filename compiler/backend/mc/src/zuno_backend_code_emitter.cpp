/* The clause encoder.
 *
 * A clause is encoded in stages on a private copy: temporaries and their
 * selectors, register accesses and the staging register, then per tuple
 * the register block, special registers, inline immediates, constants and
 * FAU-RAM indices, the instructions' modifier fields, and finally the bit
 * image and its words. Any error stops the clause before a byte is
 * written. */
#include "compiler/backend/mc/zuno_backend_code_emitter.h"

#include <memory>
#include <sstream>

#include <llvm/ADT/DenseMap.h>
#include <llvm/MC/MCContext.h>
#include <llvm/MC/MCExpr.h>
#include <llvm/MC/MCInst.h>
#include <llvm/MC/MCInstrInfo.h>
#include <llvm/MC/MCRegisterInfo.h>
#include <llvm/MC/MCSubtargetInfo.h>
#include <llvm/Support/Debug.h>
#include <llvm/Support/EndianStream.h>
#include <llvm/Support/raw_ostream.h>

#include "compiler/backend/mc/src/zuno_backend_clause_encoder.h"
#include "compiler/backend/mc/zuno_backend_clause_flags.h"
#include "compiler/backend/mc/zuno_backend_fixups.h"
#include "compiler/backend/mc/zuno_backend_mc_clause.h"
#include "compiler/backend/mc/zuno_backend_modifiers.h"
#include "compiler/backend/target/zuno_backend_encoding.h"
#include "compiler/backend/target/zuno_backend_target.h"
#include "compiler/backend/zuno_backend.h"

using namespace llvm;

namespace {

thread_local const KestrinMCCodeEmitter *kestrinp_current_emitter = nullptr;

/* Sets the running emitter for one encoding and clears it after. */
struct KestrinCurrentEmitter {
    explicit KestrinCurrentEmitter(const KestrinMCCodeEmitter *E) { kestrinp_current_emitter = E; }
    ~KestrinCurrentEmitter() { kestrinp_current_emitter = nullptr; }
};

} // namespace

MCContext *llvm::kestrinCurrentEmitterContext()
{
    return kestrinp_current_emitter ? &kestrinp_current_emitter->context() : nullptr;
}

MCCodeEmitter *llvm::createKestrinMCCodeEmitter(const MCInstrInfo &MCII, const MCRegisterInfo &, MCContext &Ctx)
{
    return new KestrinMCCodeEmitter(MCII, Ctx);
}

void KestrinMCCodeEmitter::encodeInstruction(const MCInst &MI, raw_ostream &OS, SmallVectorImpl<MCFixup> &Fixups,
                                             const MCSubtargetInfo &STI) const
{
    encodeWrapped(MI, STI, OS, Fixups);
    kestrinp_current_emitter = nullptr;
}

bool KestrinMCCodeEmitter::encodeWrapped(const MCInst &MI, const MCSubtargetInfo &STI, raw_ostream &OS,
                                         SmallVectorImpl<MCFixup> &Fixups) const
{
    KestrinCurrentEmitter current(this);
    const KestrinMCWrapper *w = KestrinMCWrapper::fromMCInst(MI);
    if (w && w->Kind == KestrinMCKindClause)
        return encodeClause(*static_cast<const KestrinMCClause *>(w), STI, OS, Fixups, -1);

    KestrinMCClause clause;
    if (w) {
        const auto &given = *static_cast<const KestrinMCTuple *>(w);
        KestrinMCTuple &t = clause.addTuple();
        t.Flag0 = given.Flag0;
        t.Flag1 = given.Flag1;
        t.Inst.setLoc(given.Inst.getLoc());
        for (unsigned u = 0; u < 2; ++u) {
            t.unit(u).assign(given.unit(u).Inst);
            t.unit(u).Flag0 = given.unit(u).Flag0;
            t.unit(u).Flag1 = given.unit(u).Flag1;
        }
        t.FmaLoc = given.FmaLoc;
        t.AddLoc = given.AddLoc;
        return encodeClause(clause, STI, OS, Fixups, 0);
    }

    /* A lone instruction: the tuple's other unit does nothing. */
    const unsigned unit = kestrinResolveUnit(MI.getOpcode());
    if (unit > 1) {
        Ctx->reportError(MI.getLoc(), "Instruction cannot be placed in a tuple: it runs on neither unit");
        return true;
    }
    if (kestrinOpcodeUnitFlag(MI.getOpcode()) == 1)
        clause.Header |= uint64_t(15) << 35;
    KestrinMCTuple &t = clause.addTuple();
    t.unit(unit).assign(MI);
    if (unit)
        t.AddLoc = SMLoc();
    else
        t.FmaLoc = SMLoc();
    return encodeClause(clause, STI, OS, Fixups, 0);
}

bool KestrinMCCodeEmitter::encodeClause(const KestrinMCClause &Clause, const MCSubtargetInfo &STI, raw_ostream &OS,
                                        SmallVectorImpl<MCFixup> &Fixups, int TupleIndex) const
{
    /* Typed pseudos become their hardware instructions before encoding. */
    if (Clause.needsExpansion()) {
        KestrinMCClause expanded(Clause);
        expanded.expandTuples();
        return encodeClause(expanded, STI, OS, Fixups, TupleIndex);
    }
    KestrinClauseEncoder enc(*this, Clause, STI);
    if (enc.prepare())
        return true;
    return enc.encode(OS, Fixups, TupleIndex);
}
