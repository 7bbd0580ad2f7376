/* The GPU's asm printer: the last machine pass. Every clause bundle (or
 * lone instruction) becomes one clause object (zuno_backend_mc_clause.h)
 * handed to the streamer as one instruction; machine operands become MC
 * operands, every symbolic or flagged value wrapped in a KestrinMCExpr;
 * each function body ends with 112 zero bytes; at the end of the module the
 * call graph's stack totals and register-file needs of the entry points go
 * into their function records.
 *
 * One printer serves one code-generation run of one module. */
#ifndef ZUNO_BACKEND_ASM_PRINTER_H
#define ZUNO_BACKEND_ASM_PRINTER_H

#include <stdint.h>

#include <memory>

#include <llvm/ADT/DenseMap.h>
#include <llvm/CodeGen/AsmPrinter.h>
#include <llvm/MC/MCInstPrinter.h>

#include "compiler/backend/mc/zuno_backend_mc_clause.h"

namespace llvm {

class KestrinTargetStreamer;

/* What the printer keeps of each printed function until the module ends. */
struct KestrinFunctionStackInfo {
    uint64_t StackSize = 0;     /* the frame's; after the module: with the largest callee total */
    bool UsesHighRegisters = false; /* R16..R47; after the module: ORed with the callees' */
    bool StackInfo = false;     /* the shader kind records stack use (an entry point) */
};

class KestrinAsmPrinter final : public AsmPrinter {
public:
    KestrinAsmPrinter(TargetMachine &TM, std::unique_ptr<MCStreamer> Streamer);

    StringRef getPassName() const override { return "Kestrin Assembly Printer"; }
    bool doInitialization(Module &M) override;
    bool doFinalization(Module &M) override;
    bool runOnMachineFunction(MachineFunction &MF) override;
    void emitGlobalVariable(const GlobalVariable *GV) override;
    void emitFunctionBodyEnd() override;
    void emitInstruction(const MachineInstr *MI) override;
    void emitFunctionEntryLabel() override;
    void emitBasicBlockStart(const MachineBasicBlock &MBB) override;
    bool isBlockOnlyReachableByFallthrough(const MachineBasicBlock *MBB) const override;

    /* Lowers MI into Slot, or, with none given, into the tuple slot of MI's
     * unit (the other keeps its no-operation). False, with an error
     * reported, for an operand that has no MC form. */
    bool lowerInstruction(const MachineInstr &MI, KestrinMCTuple &Tuple, KestrinMCInstWrapper *Slot = nullptr);
    /* A reference to Sym (plus a symbol's offset) in the target
     * expression kestrinOperandRelocation gives the operand of MI. */
    MCOperand lowerSymbolOperand(const MachineInstr &MI, const MachineOperand &MO, MCSymbol *Sym);

    /* The table the module end reads (for tests). */
    const DenseMap<const Function *, KestrinFunctionStackInfo> &stackInfo() const { return StackInfos; }

private:
    bool lowerOperand(const MachineInstr &MI, const MachineOperand &MO, unsigned WidthClass, MCOperand &Out);
    /* Turns the module's call graph into stack totals; false after an error. */
    bool propagateStackInfo(Module &M);

    DenseMap<const Function *, KestrinFunctionStackInfo> StackInfos;
    KestrinTargetStreamer *TS;
    /* The machine's assembly listing and the printer that writes it (both
     * null without one). */
    raw_ostream *Listing = nullptr;
    std::unique_ptr<MCInstPrinter> ListingPrinter;
};

AsmPrinter *createKestrinAsmPrinter(TargetMachine &TM, std::unique_ptr<MCStreamer> &&Streamer);

} // namespace llvm

#endif
