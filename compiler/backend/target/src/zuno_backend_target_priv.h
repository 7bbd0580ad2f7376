/* What the target's source files share and nobody else sees. */
#ifndef ZUNO_BACKEND_TARGET_PRIV_H
#define ZUNO_BACKEND_TARGET_PRIV_H

#include <stdint.h>

#include "compiler/backend/target/zuno_backend_provisional.h"

namespace llvm {

/* The function's info, created on first use. The queries of the register
 * info take the machine function as const but share this per-function
 * record with the passes that fill it. */
inline KestrinMachineFunctionInfo &kestrinFunctionInfo(const MachineFunction &MF)
{
    return *const_cast<MachineFunction &>(MF).getInfo<KestrinMachineFunctionInfo>();
}

/* True when some target-variant word of the function's record has bit 8
 * set. */
bool kestrinFunctionListHasBit8(const Function &F);

} // namespace llvm

#endif
