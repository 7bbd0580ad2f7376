/* What the custom inserter's files share: the expansion families' entry
 * points. Each builds its sequence through the bound builder and returns
 * the block emission continues in, or null when it built nothing. */
#ifndef ZUNO_BACKEND_INSERTER_PRIV_H
#define ZUNO_BACKEND_INSERTER_PRIV_H

#include "compiler/backend/isel/zuno_backend_mi_builder.h"

namespace llvm {

/* The 64-bit integer pseudos (absolute value, leading zeros, halving and
 * saturating additions, multiplication, compares). */
MachineBasicBlock *kestrinExpandInt64(KestrinMIBuilder &B, MachineInstr &MI, const KestrinSubtarget &ST);

/* Whether the opcode is one of the 64-bit integer pseudos. */
bool kestrinIsInt64Pseudo(unsigned Opcode);

} // namespace llvm

#endif
