/* Small queries and updates on finished clause bundles, shared by the
 * clause dependency analysis, the finalizer and the checks after them.
 *
 * Every function takes the bundle head H: the BUNDLE instruction whose
 * first member is CLAUSE_BEGIN (its immediate the 64-bit header word),
 * followed by the clause's members in position order. Header updates go
 * through the clause-flag tables (zuno_backend_clause_flags.h); a refused
 * value is reported as an error diagnostic on the function and leaves the
 * header unchanged, never ending the process. */
#ifndef ZUNO_BACKEND_CLAUSE_HELPERS_H
#define ZUNO_BACKEND_CLAUSE_HELPERS_H

#include <stdint.h>

#include <llvm/ADT/ArrayRef.h>
#include <llvm/CodeGen/MachineBasicBlock.h>
#include <llvm/CodeGen/MachineInstr.h>
#include <llvm/CodeGen/Register.h>

namespace llvm {

/* Message descriptor fields: bits 0-4 the kind (16 none), 5-6 the tuple
 * position, bit 7 a data register, bits 8-10 the data operand's index. */
inline uint32_t kestrinMessageKind(uint16_t Descriptor) { return Descriptor & 0x1F; }
inline bool kestrinMessageHasDataReg(uint16_t Descriptor) { return (Descriptor & 0x80) != 0; }
inline unsigned kestrinMessageDataOperand(uint16_t Descriptor) { return (Descriptor >> 8) & 7; }

/* The CLAUSE_BEGIN of H, or null when H is no clause bundle. */
MachineInstr *kestrinClauseBegin(const MachineInstr &H);
/* The members of H after its CLAUSE_BEGIN. */
iterator_range<MachineBasicBlock::instr_iterator> kestrinClauseMembers(const MachineInstr &H);

/* The descriptor of the first tuple of H that sends a message, and in Msg
 * the ADD-position instruction that completed it; 0x70 (Msg untouched)
 * when no tuple does. */
uint16_t kestrinFindClauseMessage(const MachineInstr &H, MachineInstr **Msg = nullptr);
/* Whether M defines its data register (and which). */
bool kestrinMessageWritesData(const MachineInstr &M, uint16_t Descriptor, Register &Reg);
/* Whether M reads its data register: a use, or a definition tied to a use
 * (then the use's register). */
bool kestrinMessageReadsData(const MachineInstr &M, uint16_t Descriptor, Register &Reg);
bool kestrinClauseMessageWritesData(const MachineInstr &H, Register &Reg);
bool kestrinClauseMessageReadsData(const MachineInstr &H, Register &Reg);

/* The header word (0 for a bundle without CLAUSE_BEGIN). */
uint64_t kestrinGetClauseHeader(const MachineInstr &H);
/* Sets one flag with its checks (kestrinSetClauseFlag); field 1 is never
 * stored. A refusal is an error diagnostic on the function: false, the
 * header unchanged. */
bool kestrinSetClauseHeaderFieldChecked(MachineInstr &H, uint32_t Field, ArrayRef<uint32_t> Values = {});
/* Writes a field's raw value, unchecked; field 1 is never stored. */
void kestrinSetClauseHeaderFieldValue(MachineInstr &H, uint32_t Field, uint32_t Value);
/* ORs Mask into the dependency wait bitmap ("dwb"). */
void kestrinAddClauseWaitBits(MachineInstr &H, uint32_t Mask);

/* H is its block's last clause and holds C_EOS. */
bool kestrinIsEndOfShaderClause(const MachineInstr &H);
/* Whether H holds C_EOS anywhere. */
bool kestrinClauseHoldsEndOfShader(const MachineInstr &H);
/* The first branch member of H other than C_EOS, or null. */
MachineInstr *kestrinFindClauseBranch(const MachineInstr &H);
/* That branch is unconditional (a barrier). */
bool kestrinClauseEndsWithBarrierBranch(const MachineInstr &H);
/* H is its block's last clause and its first member a viewport transform
 * (in T). */
bool kestrinFindTrailingViewportTransform(const MachineInstr &H, MachineInstr *&T);

/* The clause of predecessor P from which control reaches B: P's last
 * clause, unless that one branches elsewhere (not a call) and the clause
 * before it holds a branch too (the conditional branch to B). Null for a
 * block without clauses. */
MachineInstr *kestrinTransferClause(MachineBasicBlock &P, const MachineBasicBlock &B);

/* The clause heads of a block, in layout order. */
SmallVector<MachineInstr *, 8> kestrinBlockClauses(MachineBasicBlock &MBB);
/* The head of the clause holding MI (MI itself for a head). */
MachineInstr *kestrinClauseHeadOf(MachineInstr &MI);

} // namespace llvm

#endif
