/* The smallest working forms of the target components whose own
 * descriptions come later (see zuno_backend_provisional.h). */
#include <llvm/IR/DiagnosticInfo.h>

#include "compiler/backend/target/src/zuno_backend_target_priv.h"

using namespace llvm;

namespace {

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
