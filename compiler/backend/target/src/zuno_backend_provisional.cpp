/* The smallest working forms of the target components whose own
 * descriptions come later (see zuno_backend_provisional.h). */
#include <llvm/CodeGen/MachineFrameInfo.h>
#include <llvm/CodeGen/SelectionDAGISel.h>
#include <llvm/IR/DiagnosticInfo.h>

#include "compiler/backend/target/src/zuno_backend_target_priv.h"

using namespace llvm;

KestrinFrameLowering::KestrinFrameLowering(const KestrinSubtarget &ST)
    : TargetFrameLowering(StackGrowsUp, Align(128), 0, Align(1), true), ST(ST)
{
}

bool KestrinFrameLowering::hasFP(const MachineFunction &MF) const
{
    return MF.getFrameInfo().hasVarSizedObjects();
}

namespace {

/* Selection is not built yet: every function fails with an error
 * diagnostic and is marked as failed. LLVM's own pass manager still runs
 * the machine passes after it, and they take a function to have an entry
 * block (walks start at MF.front()): the failed function is left as one
 * empty entry block, well formed and without code, so the compile ends
 * with the diagnostic instead of in those passes. */
class KestrinDAGToDAGISel : public SelectionDAGISel {
public:
    explicit KestrinDAGToDAGISel(KestrinTargetMachine &TM) : SelectionDAGISel(TM, CodeGenOpt::Default) {}
    StringRef getPassName() const override { return "Kestrin DAG->DAG Pattern Instruction Selection"; }

    bool runOnMachineFunction(MachineFunction &MF) override
    {
        MF.getFunction().getContext().diagnose(DiagnosticInfoUnsupported(
            MF.getFunction(), "instruction selection for the Kestrin GPU is not available"));
        MF.getProperties().set(MachineFunctionProperties::Property::FailedISel);
        if (MF.empty())
            MF.push_back(MF.CreateMachineBasicBlock(&MF.getFunction().getEntryBlock()));
        return true;
    }
    void Select(SDNode *) override {}
};

/* Emission is not built yet: every function that reaches it fails with an
 * error diagnostic, so no compile reports success without code. */
class KestrinEmitterStandIn : public MachineFunctionPass {
public:
    static char ID;
    KestrinEmitterStandIn() : MachineFunctionPass(ID) {}
    StringRef getPassName() const override { return "Kestrin Assembly Printer"; }

    bool runOnMachineFunction(MachineFunction &MF) override
    {
        MF.getFunction().getContext().diagnose(DiagnosticInfoUnsupported(
            MF.getFunction(), "code emission for the Kestrin GPU is not available"));
        return false;
    }
};
char KestrinEmitterStandIn::ID;

} // namespace

FunctionPass *llvm::createKestrinEmitterStandIn()
{
    return new KestrinEmitterStandIn();
}

FunctionPass *llvm::createKestrinISelDag(KestrinTargetMachine &TM)
{
    return new KestrinDAGToDAGISel(TM);
}
