/* What the FAU read expansion shares with the passes that split loads into
 * FAU and memory pieces: the grouping of a value's users by the point where
 * their reads are made. */
#ifndef ZUNO_BACKEND_FAU_READ_PRIV_H
#define ZUNO_BACKEND_FAU_READ_PRIV_H

#include <llvm/ADT/MapVector.h>
#include <llvm/ADT/SmallVector.h>

#include "compiler/backend/passes/zuno_backend_fau_read.h"

namespace llvm {

/* Insertion point -> its users, in the order the points were first met. */
using KestrinFAUUserGroups = MapVector<Instruction *, SmallVector<Instruction *, 4>>;

/* Right after `V` for a user in V's block or a PHI node (the block's first
 * non-PHI when V is a PHI), else the first instruction of the user's block
 * that is no PHI, debug intrinsic or lifetime marker. */
Instruction *kestrinFAUInsertionPoint(Instruction *V, Instruction *U);
/* The users of `V` by insertion point, each user listed once. */
void kestrinFAUGroupUsers(Instruction *V, KestrinFAUUserGroups &Groups);

} // namespace llvm

#endif
