/* The classes of the back end's built passes (the registration table names
 * them) and of the stand-ins. */
#ifndef ZUNO_BACKEND_PASSES_PRIV_H
#define ZUNO_BACKEND_PASSES_PRIV_H

#include <llvm/CodeGen/MachineFunctionPass.h>
#include <llvm/Pass.h>

#include "compiler/backend/passes/zuno_backend_passes.h"
#include "compiler/backend/pipeline/zuno_backend_pipeline.h"

namespace llvm {

class ISelPlaceholder final : public MachineFunctionPass {
public:
    static char ID;
    ISelPlaceholder() : MachineFunctionPass(ID) {}
    StringRef getPassName() const override { return "Zuno ISel Placeholder"; }
    void getAnalysisUsage(AnalysisUsage &AU) const override;
    bool runOnMachineFunction(MachineFunction &) override { return false; }
};

class AsmPrinterPlaceholderPass final : public MachineFunctionPass {
public:
    static char ID;
    AsmPrinterPlaceholderPass() : MachineFunctionPass(ID) {}
    StringRef getPassName() const override { return "Zuno AsmPrinter Placeholder"; }
    void getAnalysisUsage(AnalysisUsage &AU) const override;
    bool runOnMachineFunction(MachineFunction &) override { return false; }
};

class ZunoPreISel final : public FunctionPass {
public:
    static char ID;
    ZunoPreISel() : FunctionPass(ID) {}
    StringRef getPassName() const override { return "Zuno Pre-ISelect"; }
    void getAnalysisUsage(AnalysisUsage &AU) const override { AU.setPreservesCFG(); }
    bool runOnFunction(Function &F) override;
};

class ZunoPreRegAlloc final : public MachineFunctionPass {
public:
    static char ID;
    ZunoPreRegAlloc() : MachineFunctionPass(ID) {}
    StringRef getPassName() const override { return "Zuno Pre-RegAlloc"; }
    void getAnalysisUsage(AnalysisUsage &AU) const override;
    bool runOnMachineFunction(MachineFunction &MF) override;
};

class ZunoConstantPropagation final : public FunctionPass {
public:
    static char ID;
    ZunoConstantPropagation() : FunctionPass(ID) {}
    void getAnalysisUsage(AnalysisUsage &AU) const override;
    bool runOnFunction(Function &F) override;
};

/* The stand-ins: one class per kind, each row of the registration table
 * with its own identity. They change nothing and keep the target machine
 * their registry record was made with (null from the default
 * constructor). */
class ZunoStandIn {
public:
    explicit ZunoStandIn(const TargetMachine *TM) : TM(TM) {}
    const TargetMachine *getTargetMachine() const { return TM; }

private:
    const TargetMachine *TM;
};

class ZunoStandInModulePass final : public ModulePass, public ZunoStandIn {
public:
    ZunoStandInModulePass(char &ID, const TargetMachine *TM) : ModulePass(ID), ZunoStandIn(TM) {}
    void getAnalysisUsage(AnalysisUsage &AU) const override { AU.setPreservesAll(); }
    bool runOnModule(Module &) override { return false; }
};

class ZunoStandInFunctionPass final : public FunctionPass, public ZunoStandIn {
public:
    ZunoStandInFunctionPass(char &ID, const TargetMachine *TM) : FunctionPass(ID), ZunoStandIn(TM) {}
    void getAnalysisUsage(AnalysisUsage &AU) const override { AU.setPreservesAll(); }
    bool runOnFunction(Function &) override { return false; }
};

class ZunoStandInBasicBlockPass final : public ZunoBasicBlockPass, public ZunoStandIn {
public:
    ZunoStandInBasicBlockPass(char &ID, const TargetMachine *TM) : ZunoBasicBlockPass(ID), ZunoStandIn(TM) {}
    void getAnalysisUsage(AnalysisUsage &AU) const override { AU.setPreservesAll(); }
    bool runOnBasicBlock(BasicBlock &) override { return false; }
};

class ZunoStandInMachineFunctionPass final : public MachineFunctionPass, public ZunoStandIn {
public:
    ZunoStandInMachineFunctionPass(char &ID, const TargetMachine *TM) : MachineFunctionPass(ID), ZunoStandIn(TM) {}
    void getAnalysisUsage(AnalysisUsage &AU) const override;
    bool runOnMachineFunction(MachineFunction &) override { return false; }
};

} // namespace llvm

#endif
