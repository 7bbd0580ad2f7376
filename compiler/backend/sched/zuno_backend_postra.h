/* The post-RA scheduler: after register allocation every block leaves as
 * a sequence of clause bundles (zuno_backend_clauses.h), each a BUNDLE
 * whose first member is CLAUSE_BEGIN with the clause header word, then the
 * members in position order (FMA position, ADD position, ...) with
 * no-operations in the empty positions.
 *
 * The pass works block by block, deepest loops first: it strips the
 * implicit register operands the encoder has no use for, erases KILLs,
 * expands pair pseudo-instructions into their hardware instructions
 * (whose halves must share a tuple), and then forms the clauses.
 *
 * Clause formation. The tuple packer fills clauses of up to eight tuples
 * region by region, pairing FMA-unit and ADD-unit instructions, under the
 * register-block, constant, message and width limits the clause encoder
 * checks. A result the ADD position of its tuple or the next tuple reads
 * comes through the tuple temporary of its position (T0..T3, named in the
 * producer's modifier list); a forwarded result nothing else reads before
 * the register is written again is written to no register. "kestrin-clause-per-instruction"
 * selects the one-instruction-per-clause form instead, which also takes
 * the blocks the packer leaves alone (tuple chains, instructions that
 * need a follower): every hardware instruction takes a one-tuple clause
 * with a NOP partner, in program order. What must stay together does: the
 * two halves of an expanded pair share a tuple, the tuples of one
 * expansion share a clause, an instruction that needs a follower in the
 * next tuple gets it (or a NOP tuple), and a clause whose last tuple
 * writes two registers gets a write-back NOP tuple. Pseudo-instructions
 * join the clause of the instruction before them. The header word starts
 * at the default value and records the constant width (c64 for 64-bit
 * clauses), the message kind of a message tuple and the unconditional
 * reconvergence of a return.
 *
 * A tuple reads one FAU-RAM entry: the constants of one instruction,
 * literals of both that one constant slot holds, or one uniform slot. Two
 * instructions reading 32-bit halves of two different uniform slots may
 * still share a tuple when the function's FAU conflict solver serves both
 * halves from one slot (one that holds them already, or a free slot that
 * receives a copy); both operands then name that slot, and the copies
 * reach the module's FAU metadata when the function is done. With
 * "zuno-solve-fau-conflicts" 0 the packer gets no solver.
 *
 * "kestrin-break-anti-dependencies" ("critical" or "all") has LLVM's
 * breaker of that name rename registers of every block before its
 * clauses are formed, so that an overwrite of a register no longer waits
 * for the earlier readers of its old value (zuno_backend_postra_dag.h).
 *
 * Failures (an instruction that no one-tuple clause can hold, a chain of
 * more than eight tuples) are error diagnostics on the function; the block
 * is still left in clause form so later passes read a well-formed shape. */
#ifndef ZUNO_BACKEND_POSTRA_H
#define ZUNO_BACKEND_POSTRA_H

#include <string>
#include <utility>
#include <vector>

#include <llvm/ADT/SmallVector.h>
#include <llvm/CodeGen/MachineFunctionPass.h>
#include <llvm/CodeGen/RegisterClassInfo.h>

class KestrinFAUConflictSolver;

namespace llvm {

class KestrinInstrInfo;
class MachineLoopInfo;

class KestrinPostRAScheduler : public MachineFunctionPass {
public:
    static char ID;
    KestrinPostRAScheduler();

    StringRef getPassName() const override { return "Kestrin Custom Post-RA Scheduler"; }
    void getAnalysisUsage(AnalysisUsage &AU) const override;
    bool runOnMachineFunction(MachineFunction &MF) override;

private:
    /* The allocatable registers an anti-dependency breaker renames into,
     * refreshed for every function. */
    RegisterClassInfo RegClassInfo;
};

/* What the pre-scan of a block records: pairs of hardware instructions
 * that must share one tuple, pairs whose second must take the next tuple,
 * and for an expansion of more than one tuple the first instruction of
 * each of its tuples, last tuple first. */
struct KestrinPreScan {
    std::vector<std::pair<MachineInstr *, MachineInstr *>> ForcedTuplePairs;
    std::vector<std::pair<MachineInstr *, MachineInstr *>> ChainPairs;
    SmallVector<SmallVector<MachineInstr *, 8>, 1> TupleChains;

    void clear()
    {
        ForcedTuplePairs.clear();
        ChainPairs.clear();
        TupleChains.clear();
    }
};

/* An error diagnostic on the function (the compile fails; the process
 * goes on). */
void kestrinReportSchedError(const MachineFunction &MF, const Twine &Message);
/* The instruction as one line, for diagnostics. */
std::string kestrinInstrText(const MachineInstr &MI);

/* Removes, from the last operand backwards, the implicit register
 * operands other than the hidden-state register (calls, returns and the
 * encoding classes that read them keep theirs), then erases KILLs. True
 * when anything was removed. */
bool kestrinStripImplicitRegOperands(MachineBasicBlock &MBB);

/* Expands the block's pair pseudo-instructions into their hardware
 * instructions and records what must stay together. */
void kestrinPreScanBlock(MachineBasicBlock &MBB, const KestrinInstrInfo &TII, KestrinPreScan &Out);

/* Forms the block's clauses one instruction per clause (see above); the
 * block must not hold clauses yet. False after an error diagnostic. */
bool kestrinFormClausePerInstruction(MachineBasicBlock &MBB, const KestrinPreScan &Scan);

/* Packs the block's instructions into clauses of up to eight tuples,
 * pairing independent FMA-unit and ADD-unit instructions, region by
 * region in the order of the dependency graph (see
 * zuno_backend_tuple_packing.cpp). A block holding what the packer does
 * not place (tuple chains, instructions that need a follower, forwarded
 * temporaries, a boundary that shares a tuple) is left alone with
 * `Packed` false, for kestrinFormClausePerInstruction. `FAU`, when given,
 * solves uniform conflicts of a tuple and records the copies it makes.
 * False after an error diagnostic. */
bool kestrinPackBlockClauses(MachineBasicBlock &MBB, const KestrinPreScan &Scan, const MachineLoopInfo *MLI,
                             bool &Packed, KestrinFAUConflictSolver *FAU = nullptr);

/* The constant slots a clause of `Tuples` tuples holds. */
unsigned kestrinClauseConstantCapacity(unsigned Tuples);

/* Turns every CLAUSE_BEGIN and what follows it up to the next into one
 * BUNDLE (a NOP tuple added to a clause without a tuple instruction, the
 * clause's branch targets as block operands of the BUNDLE). A block
 * without CLAUSE_BEGIN is left as it is. */
void kestrinBundleClauses(MachineBasicBlock &MBB);

} // namespace llvm

#endif
