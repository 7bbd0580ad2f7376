/* The GPU's own machine-code checks: modifier lists holding an id their
 * slot has no field for or two ids of one family, texture reads whose
 * convergence does not match what their texture word computes,
 * temporary-register writes where none may be, thread-local accesses the
 * address hashing would split, and modifier sets the encoder refuses.
 *
 * LLVM 14's machine verifier has no subtarget hook that adds to its count,
 * so the checks answer the instruction info's verifyInstruction (LLVM's
 * verifier reports them where they arise, in debug and sanitizer builds),
 * and the KestrinMachineVerifier pass runs them over the function itself
 * and fails the compile with an error diagnostic on any finding: the
 * process never ends on them. */
#ifndef ZUNO_BACKEND_MACHINE_VERIFIER_H
#define ZUNO_BACKEND_MACHINE_VERIFIER_H

#include <stdint.h>

#include <string>
#include <vector>

#include <llvm/CodeGen/MachineFunctionPass.h>

namespace llvm {

class KestrinMachineVerifier final : public MachineFunctionPass {
public:
    static char ID;
    uint32_t ErrorCount = 0;
    std::vector<std::string> Messages; /* one line per finding, in order */

    KestrinMachineVerifier();
    StringRef getPassName() const override { return "Kestrin Machine Verifier"; }
    /* Checks the function; on findings an error diagnostic with their count
     * and lines fails the compile. Changes nothing. */
    bool runOnMachineFunction(MachineFunction &MF) override;

    /* The number of findings in MF (their lines in `Out` when given). */
    static unsigned verifyFunction(const MachineFunction &MF, std::vector<std::string> *Out = nullptr);
    /* The findings of one instruction (at most one opcode finding, then one
     * modifier-id or one modifier-set finding), appended to `Out`; their
     * number. */
    static unsigned verifyInstruction(const MachineInstr &MI, std::vector<std::string> &Out);

    void report(const std::string &Message);
};

MachineFunctionPass *createKestrinMachineVerifierPass();

} // namespace llvm

#endif
