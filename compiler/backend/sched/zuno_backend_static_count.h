/* Static instruction and cycle counts of finished code: per block from its
 * clauses (tuples, instructions per unit, no-operation tuples, clauses per
 * message kind, texture, load-store and arithmetic figures, spill
 * traffic), then along the control-flow graph in reverse post-order for
 * the shortest path, the longest path (a block weighted by 5 to the power
 * of its loop depth) and the paths to the first discard and to the alpha
 * test.
 *
 * KestrinStaticInstrCount changes nothing. Behind "kestrin-instr-count" it
 * writes a YAML report of the figures at every block that ends the shader
 * to the back end's debug output, or appends it to the file
 * "kestrin-stats-save" names; behind "kestrin-instr-count-cfg" it writes
 * the control-flow graph annotated with each block's counters as a DOT
 * file whose path the report names (no viewer is started); behind
 * "gather-static-data" it adds the figures to the module's named metadata
 * "kestrin.static.alt.cycle.count" (the function, then the total, the
 * shortest path to a discard and, when no exit lies below a loop, the
 * longest path; each six 32-bit figures: arithmetic tuples, load-store
 * messages, texture messages, work registers, spill slots, uniform
 * registers). */
#ifndef ZUNO_BACKEND_STATIC_COUNT_H
#define ZUNO_BACKEND_STATIC_COUNT_H

#include <stdint.h>

#include <map>
#include <string>

#include <llvm/ADT/SmallVector.h>
#include <llvm/CodeGen/MachineFunctionPass.h>

namespace llvm {

class KestrinClauseList;
class MachineFrameInfo;
class MachineLoopInfo;
class raw_ostream;

/* Counters; arithmetic on them wraps modulo 2^32. */
struct KestrinInstrCounts {
    uint32_t SlotInstrs[2] = {};      /* instructions other than no-operations, FMA and ADD position */
    uint32_t MessageClauses[17] = {}; /* clauses by message kind, 16: kind 16 and above (none) */
    uint32_t Tuples = 0;
    uint32_t NopTuples = 0; /* tuples of two no-operations */
    uint32_t SpillStores = 0;
    uint32_t SpillLoads = 0;
    uint32_t TextureMessages = 0;   /* T: kinds 11 and 13, twice for a double-count texture read */
    uint32_t LoadStoreMessages = 0; /* L: kinds 1, 8, 9, 10, 13 and 14 */
    uint32_t ArithmeticTuples = 0;  /* A: tuples less the one sending a load, store or texture message */

    /* Adds `Factor` times every counter of `Other`. */
    void addScaled(uint32_t Factor, const KestrinInstrCounts &Other);
};

/* A block's figures: its own and those of the paths from the entry to its
 * end. */
struct KestrinPathCounts {
    KestrinInstrCounts Own;
    KestrinInstrCounts Longest;     /* loops weighted ("Max") */
    KestrinInstrCounts Shortest;    /* ("Eos") */
    KestrinInstrCounts ToDiscard;   /* shortest, up to the first discard ("Discard") */
    KestrinInstrCounts ToAlphaTest; /* the same for the alpha test ("Atest") */
    bool LoopSeen = false;          /* a path to here passes a loop */
    bool DiscardReached = false;
    bool AlphaTestReached = false;
};

/* Counts one block's clauses: record 0 the whole block, 1 up to its last
 * alpha test, 2 up to its last discard. */
struct KestrinBlockCounter {
    const MachineFrameInfo &Frame;
    KestrinInstrCounts Counts[3];
    bool EndsShader = false;
    bool HasDiscard = false;
    bool HasAlphaTest = false;

    explicit KestrinBlockCounter(const MachineFrameInfo &Frame) : Frame(Frame) {}
    void countBlock(const KestrinClauseList &List);
};

/* What one run found. */
struct KestrinStaticCounts {
    std::map<const MachineBasicBlock *, KestrinPathCounts> PathCounts;
    SmallVector<const MachineBasicBlock *, 8> ExitPoints; /* blocks ending the shader, in visiting order */
    KestrinInstrCounts Total;                             /* the blocks' own counts added up */
    uint32_t WorkRegisters = 64;
    uint32_t SpillSlots = 0;
    uint32_t UniformRegisters = 0;
};

class KestrinStaticInstrCount final : public MachineFunctionPass {
public:
    static char ID;
    KestrinStaticInstrCount();
    StringRef getPassName() const override { return "StaticInstrCount"; }
    /* With an option on, counts the function and writes what the options
     * ask for; changes nothing. */
    bool runOnMachineFunction(MachineFunction &MF) override;

    /* Counts a function of finished clauses; `Loops` null gives every
     * block the factor 1. */
    static void count(MachineFunction &MF, const MachineLoopInfo *Loops, KestrinStaticCounts &Out);
    /* The YAML report of a run. */
    static void writeReport(const MachineFunction &MF, const KestrinStaticCounts &Counts, raw_ostream &OS);
    /* Adds the run's record to the module's "kestrin.static.alt.cycle.count". */
    static void addMetadata(const MachineFunction &MF, const KestrinStaticCounts &Counts);
    /* The control-flow graph, each block labelled with its counters, as a
     * DOT document. */
    static void writeAnnotatedCFG(MachineFunction &MF, raw_ostream &OS);
};

MachineFunctionPass *createKestrinStaticInstrCountPass();

} // namespace llvm

#endif
