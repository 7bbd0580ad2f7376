/* The smallest working forms of the target components whose own
 * descriptions come later (see zuno_backend_provisional.h). */
#include <llvm/CodeGen/MachineFrameInfo.h>
#include <llvm/CodeGen/SelectionDAGISel.h>
#include <llvm/IR/DiagnosticInfo.h>

#include "compiler/backend/target/src/zuno_backend_target_priv.h"

#define GET_INSTRINFO_CTOR_DTOR
#include "compiler/backend/target/KestrinGenInstrInfo.inc"

using namespace llvm;

KestrinInstrInfo::KestrinInstrInfo(const KestrinRegisterInfo &RI, const KestrinSubtarget &ST)
    : KestrinGenInstrInfo(Kestrin::C_CALL_SETUP_i32, Kestrin::C_CALL_DESTROY_i32), RI(RI), ST(ST)
{
}

KestrinTargetLowering::KestrinTargetLowering(const TargetMachine &TM, const KestrinSubtarget &)
    : TargetLowering(TM)
{
}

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
 * diagnostic and is marked as failed, so the passes after it skip it. */
class KestrinDAGToDAGISel : public SelectionDAGISel {
public:
    explicit KestrinDAGToDAGISel(KestrinTargetMachine &TM) : SelectionDAGISel(TM, CodeGenOpt::Default) {}
    StringRef getPassName() const override { return "Kestrin DAG->DAG Pattern Instruction Selection"; }

    bool runOnMachineFunction(MachineFunction &MF) override
    {
        MF.getFunction().getContext().diagnose(DiagnosticInfoUnsupported(
            MF.getFunction(), "instruction selection for the Kestrin GPU is not available"));
        MF.getProperties().set(MachineFunctionProperties::Property::FailedISel);
        return false;
    }
    void Select(SDNode *) override {}
};

} // namespace

FunctionPass *llvm::createKestrinISelDag(KestrinTargetMachine &TM)
{
    return new KestrinDAGToDAGISel(TM);
}
