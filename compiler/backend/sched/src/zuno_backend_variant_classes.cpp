/* "KestrinPostProcessVariants" (see zuno_backend_index_passes.h). */
#include <llvm/ADT/SmallVector.h>
#include <llvm/CodeGen/MachineInstrBuilder.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Module.h>

#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/sched/zuno_backend_index_passes.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;

char KestrinPostProcessVariants::ID;

namespace {

/* Whether `F` calls either variant-select intrinsic. Only the module's
 * declarations of the two are looked at, and only their calls from `F`. */
bool kestrinp_calls_variant_selects(const Function &F)
{
    for (const Function &Callee : *F.getParent()) {
        const unsigned Id = kestrinGetIntrinsicID(&Callee);
        if (Id != KestrinIntrinsic::kestrin_variant_select_all && Id != KestrinIntrinsic::kestrin_variant_select_any)
            continue;
        for (const User *U : Callee.users())
            if (const auto *Call = dyn_cast<CallBase>(U))
                if (Call->getFunction() == &F)
                    return true;
    }
    return false;
}

} // namespace

bool KestrinPostProcessVariants::runOnMachineFunction(MachineFunction &MF)
{
    if (!kestrinp_calls_variant_selects(MF.getFunction()))
        return false;
    const cmpbe_chunk_EBIN *Record = kestrinFunctionRecord(MF.getFunction());
    const uint64_t Mask = Record ? uint32_t(Record->fsha.variant) : 0u;
    const TargetInstrInfo &TII = *MF.getSubtarget().getInstrInfo();
    SmallVector<MachineInstr *, 8> Selects;
    for (MachineBasicBlock &MBB : MF)
        for (MachineInstr &MI : MBB)
            if (MI.getOpcode() == Kestrin::ADD_VSEL_ALL_i32 || MI.getOpcode() == Kestrin::ADD_VSEL_ANY_i32)
                Selects.push_back(&MI);
    for (MachineInstr *MI : Selects) {
        const uint64_t Named = uint64_t(MI->getOperand(5).getImm());
        const bool First =
            MI->getOpcode() == Kestrin::ADD_VSEL_ALL_i32 ? (Named & ~Mask) == 0 : (Named & Mask) != 0;
        const MachineOperand &Choice = MI->getOperand(First ? 1 : 3);
        MachineBasicBlock &MBB = *MI->getParent();
        const MachineBasicBlock::iterator After = std::next(MI->getIterator());
        if (Choice.isReg())
            BuildMI(MBB, After, MI->getDebugLoc(), TII.get(TargetOpcode::COPY))
                .add(MI->getOperand(0))
                .addReg(Choice.getReg(), getUndefRegState(Choice.isUndef()), Choice.getSubReg());
        else
            BuildMI(MBB, After, MI->getDebugLoc(), TII.get(Kestrin::FMA_MOV_i32))
                .add(MI->getOperand(0))
                .add(Choice)
                .addImm(0)
                .addImm(0);
        MI->eraseFromParent();
    }
    return !Selects.empty();
}
