/* Target components whose own descriptions come later, in their smallest
 * working form, all in one place so each later piece replaces one:
 *
 * - TargetLoweringObjectFileQCF: LLVM's ELF section lowering (LLVM sees the
 *   container format as ELF; explicit ".bss" and ".bss.*" sections are BSS).
 * - The DAG scheduler for optimisation levels above Less: LLVM's choice.
 * - The subtarget's verifyMachineFunction: no rule checked yet (0). */
#ifndef ZUNO_BACKEND_PROVISIONAL_H
#define ZUNO_BACKEND_PROVISIONAL_H

#include <llvm/CodeGen/TargetLoweringObjectFileImpl.h>

#include "compiler/backend/isel/zuno_backend_lowering.h"
#include "compiler/backend/late/zuno_backend_frame_lowering.h"
#include "compiler/backend/target/zuno_backend_instr_info.h"
#include "compiler/backend/target/zuno_backend_target.h"

namespace llvm {

class TargetLoweringObjectFileQCF : public TargetLoweringObjectFileELF {};

/* The DAG instruction-selection pass of a target machine
 * (isel/src/zuno_backend_selector.cpp). */
FunctionPass *createKestrinISelDag(KestrinTargetMachine &TM);

} // namespace llvm

#endif
