/* The GPU's MC streamers. KestrinStreamerBase refuses every operation a
 * GPU streamer has no use for (an error in the MC context: the compile
 * fails, the process goes on). KestrinObjectStreamer, the streamer of the
 * target's own object format, puts nothing into LLVM's sections: every
 * function's and global variable's bytes, labels and fixups go into their
 * record of the link state; at the end it links one unit per entry point,
 * resolves each unit's fixups and lets the writer make the container. The
 * target streamers carry the asm printer's hooks: the object one opens the
 * records and hands the module to the container builder, the text one
 * does nothing. */
#ifndef ZUNO_BACKEND_STREAMERS_H
#define ZUNO_BACKEND_STREAMERS_H

#include <functional>
#include <memory>

#include <llvm/MC/MCObjectStreamer.h>
#include <llvm/MC/MCStreamer.h>

#include "compiler/backend/mc/zuno_backend_link_state.h"
#include "compiler/backend/mc/zuno_backend_object_writer.h"

namespace llvm {

class MCAsmBackend;
class MCCodeEmitter;
class Module;
class TargetMachine;

class KestrinStreamerBase : public MCObjectStreamer {
public:
    KestrinStreamerBase(MCContext &Ctx, std::unique_ptr<MCAsmBackend> TAB,
                        std::unique_ptr<KestrinQCFObjectWriter> OW, std::unique_ptr<MCCodeEmitter> Emitter);

    /* The writer the streamer was made with (and so its link state). */
    KestrinQCFObjectWriter &getQCFWriter();

    bool isVerboseAsm() const override { return false; }
    bool isIntegratedAssemblerRequired() const override { return true; }
    void AddComment(const Twine &, bool) override {}
    void AddBlankLine() override {}
    void emitLinkerOptions(ArrayRef<std::string>) override {}
    void emitDataRegion(MCDataRegionType) override {}
    void emitIdent(StringRef) override {}

    void initSections(bool NoExecStack, const MCSubtargetInfo &STI) override;
    void emitLabel(MCSymbol *Symbol, SMLoc Loc = SMLoc()) override;
    void emitAssemblerFlag(MCAssemblerFlag Flag) override;
    void emitThumbFunc(MCSymbol *Func) override;
    void emitAssignment(MCSymbol *Symbol, const MCExpr *Value) override;
    void emitWeakReference(MCSymbol *Alias, const MCSymbol *Symbol) override;
    bool emitSymbolAttribute(MCSymbol *Symbol, MCSymbolAttr Attribute) override;
    void emitSymbolDesc(MCSymbol *Symbol, unsigned DescValue) override;
    void emitCommonSymbol(MCSymbol *Symbol, uint64_t Size, unsigned ByteAlignment) override;
    void emitLocalCommonSymbol(MCSymbol *Symbol, uint64_t Size, unsigned ByteAlignment) override;
    void emitZerofill(MCSection *Section, MCSymbol *Symbol = nullptr, uint64_t Size = 0,
                      unsigned ByteAlignment = 0, SMLoc Loc = SMLoc()) override;
    void emitTBSSSymbol(MCSection *Section, MCSymbol *Symbol, uint64_t Size, unsigned ByteAlignment = 0) override;
    void emitBytes(StringRef Data) override;
    void emitValueImpl(const MCExpr *Value, unsigned Size, SMLoc Loc = SMLoc()) override;
    void emitValueToAlignment(unsigned ByteAlignment, int64_t Value = 0, unsigned ValueSize = 1,
                              unsigned MaxBytesToEmit = 0) override;
    void emitFileDirective(StringRef Filename) override;
    void emitInstToFragment(const MCInst &Inst, const MCSubtargetInfo &STI) override;
    void emitInstToData(const MCInst &Inst, const MCSubtargetInfo &STI) override;
    /* Instructions never need relaxation and no MC section needs to be
     * current: each goes straight to emitInstToData. */
    void emitInstruction(const MCInst &Inst, const MCSubtargetInfo &STI) override;

protected:
    /* What a fixup's expression names: a symbol plus a constant, read
     * through a target expression (an operand of a clause, measured from
     * the clause's start; HighHalf when it selects the high word). */
    struct FixupTarget {
        const MCSymbol *Symbol = nullptr;
        int64_t Constant = 0;
        bool InClause = false;
        bool HighHalf = false;
    };
    /* False, with an error, for an expression of any other form (a
     * difference of symbols has no form in the container). */
    bool fixupTarget(const MCFixup &F, FixupTarget &T);
    /* Patches the fixup's field in Data with Value; false, with an error,
     * when the field does not lie inside Data or the kind is unknown. */
    bool patchFixup(const MCFixup &F, bool HighHalf, uint64_t Value, char *Data, size_t Size);
    /* Reports "<name> not implemented yet!" as an error of the compile. */
    void unsupported(const char *Name);
    /* Whether Count more bytes fit after Have: no code or data outgrows
     * what a container can hold (an error otherwise). */
    bool roomFor(uint64_t Have, uint64_t Count, SMLoc Loc = SMLoc());
    /* The byte count of a fill; an error when it is not a known count. */
    bool fillCount(const MCExpr &NumBytes, SMLoc Loc, uint64_t &Count);
};

class KestrinObjectStreamer final : public KestrinStreamerBase {
public:
    using KestrinStreamerBase::KestrinStreamerBase;

    void initSections(bool, const MCSubtargetInfo &) override {}
    void emitLabel(MCSymbol *Symbol, SMLoc Loc = SMLoc()) override;
    bool emitSymbolAttribute(MCSymbol *, MCSymbolAttr) override { return true; }
    void emitBytes(StringRef Data) override;
    void emitValueImpl(const MCExpr *Value, unsigned Size, SMLoc Loc = SMLoc()) override;
    using MCObjectStreamer::emitFill;
    void emitFill(const MCExpr &NumBytes, uint64_t FillValue, SMLoc Loc = SMLoc()) override;
    void emitFill(const MCExpr &NumValues, int64_t Size, int64_t Expr, SMLoc Loc = SMLoc()) override;
    void emitValueToAlignment(unsigned ByteAlignment, int64_t Value = 0, unsigned ValueSize = 1,
                              unsigned MaxBytesToEmit = 0) override;
    void emitCodeAlignment(unsigned ByteAlignment, const MCSubtargetInfo *STI,
                           unsigned MaxBytesToEmit = 0) override;
    void emitFileDirective(StringRef) override {}
    void emitInstToData(const MCInst &Inst, const MCSubtargetInfo &STI) override;
    void finishImpl() override;

    /* Patches the unit's bytes with every fixup it can resolve inside the
     * unit and records the rest for the container; false when a fixup has
     * no form (an error is reported). */
    bool resolveFixups(KestrinLinkedUnit &Unit);

private:
    /* The record emission goes to; an error and null when none is open. */
    KestrinSymbolRecord *record(const char *What);
    KestrinLinkState &linkState() { return *getQCFWriter().getLinkState(); }
};

/* The asm printer's hooks. */
class KestrinTargetStreamer : public MCTargetStreamer {
public:
    explicit KestrinTargetStreamer(MCStreamer &S) : MCTargetStreamer(S) {}
    void emitLabel(MCSymbol *) override = 0;
    /* Once, after the last function and before the streamer is finished. */
    virtual void endModule(const Module &, const TargetMachine &) {}
    virtual void beginFunctionSymbol(const MCSymbol *) {}
    /* Alignment in bytes, 0 when none was declared. */
    virtual void beginGlobalSymbol(const MCSymbol *, unsigned) {}
};

class KestrinTargetAsmStreamer final : public KestrinTargetStreamer {
public:
    using KestrinTargetStreamer::KestrinTargetStreamer;
    void emitLabel(MCSymbol *) override {}
};

/* Builds the container model of a module into the link state's pool and
 * registers its fillers; null, with an error reported, when it cannot. */
using KestrinContainerBuilder =
    std::function<cmpbe_chunk_QCF2 *(KestrinLinkState &, const Module &, const TargetMachine &, mempool &)>;

class KestrinTargetObjStreamer final : public KestrinTargetStreamer {
public:
    /* Gives the streamer's writer a new link state (destroying the one it
     * held). */
    explicit KestrinTargetObjStreamer(KestrinStreamerBase &S);

    void emitLabel(MCSymbol *) override {}
    /* Builds the container model through the builder; with none set, the
     * module has no container and the streamer's finish says so. */
    void endModule(const Module &M, const TargetMachine &TM) override;
    void beginFunctionSymbol(const MCSymbol *S) override;
    void beginGlobalSymbol(const MCSymbol *S, unsigned Alignment) override;

    void setContainerBuilder(KestrinContainerBuilder B) { Builder = std::move(B); }
    KestrinLinkState &getLinkState() { return *LinkState; }

private:
    KestrinLinkState *LinkState; /* the writer's */
    KestrinContainerBuilder Builder;
};

/* The object streamer over OS with its own writer and its target
 * streamer. */
KestrinObjectStreamer *createKestrinObjectStreamer(MCContext &Ctx, std::unique_ptr<MCAsmBackend> TAB,
                                                   raw_pwrite_stream &OS, std::unique_ptr<MCCodeEmitter> Emitter);

} // namespace llvm

#endif
