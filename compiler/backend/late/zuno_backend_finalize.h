/* The finalizer: completes the clause headers of a machine function in
 * clause form (each clause a BUNDLE opened by CLAUSE_BEGIN).
 *
 * It gives every message clause a dependency slot, makes the clauses that
 * need a message's result wait on its slot, marks end of shader, branch
 * reconvergence, prefetch hints and the floating-point modes of the
 * subtarget, announces each clause's message in the header of the clause
 * before it, and marks the clauses after which discarded fragment threads
 * may stop.
 *
 * Waits come either from the clause dependency analysis (the clause before
 * each consumer waits on its producers' slots, clauses before one that
 * redefines a register an outstanding message still reads get the staging
 * barrier) or, with "kestrin-conservative-waits" (a debugging mode), from
 * the rule that every message clause waits for its own message before the
 * next clause runs. A refused flag combination is an error
 * diagnostic on the function; the process never stops. */
#ifndef ZUNO_BACKEND_FINALIZE_H
#define ZUNO_BACKEND_FINALIZE_H

#include <llvm/CodeGen/MachineFunctionPass.h>

namespace llvm {

struct KestrinClauseDeps;

/* Gives each message clause its slot ("ds"): blocks breadth-first from
 * the entry, a counter rotating 0..5 over the clauses in that order;
 * barriers (kind 4) take slot 7 and kind 0 and ADD_ZS_EMIT slot 0 without
 * moving the counter. True when some clause got one. */
bool kestrinAssignDependencySlots(MachineFunction &MF);

/* Whether a message instruction needs the clause before it to wait, and on
 * which slots: a barrier on 0..5; depth/stencil emits, the sample-mask AND
 * and the coverage alpha test on 6; blends on 0, 6 and 7; tile loads by
 * the message type `Descriptor` gives (12: slot 7, 15: slot 6, else a wait
 * on no slot), none in blend shaders. */
bool kestrinMessageWaitMask(const MachineFunction &MF, const MachineInstr &Msg, uint16_t Descriptor, uint32_t &Mask);

/* Sets "td" on every clause after which no convergent instruction can run,
 * in fragment shaders only; other kinds are left unchanged. False when a
 * flag was refused (reported). */
bool kestrinMarkDiscardTermination(MachineFunction &MF);

/* The whole finalization of one function with the dependency results of
 * the clause dependency analysis; without them (null) every message clause
 * waits for its own message. False when a header update was refused
 * (reported as an error diagnostic). */
bool kestrinFinalizeFunction(MachineFunction &MF, const KestrinClauseDeps *Deps = nullptr);

class KestrinFinalize final : public MachineFunctionPass {
public:
    static char ID;
    KestrinFinalize() : MachineFunctionPass(ID) {}
    StringRef getPassName() const override { return "Kestrin Finalize"; }
    void getAnalysisUsage(AnalysisUsage &AU) const override;
    bool runOnMachineFunction(MachineFunction &MF) override;
};

MachineFunctionPass *createKestrinFinalizePass();

} // namespace llvm

#endif
