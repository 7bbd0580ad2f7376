/* Clause dependencies: which later clause has to wait for the message of
 * an earlier one, and in which clause header the wait goes.
 *
 * A clause that ends with a message (load, store, atomic, barrier, ...)
 * completes after the clause has gone. A later clause that references the
 * register the message writes, redefines the hidden register it uses, or
 * touches memory in a conflicting way (a write against any access of the
 * same memory class) must wait for it; a later clause that redefines the
 * register a message reads needs a staging-register barrier. The analysis
 * finds, per producer, the first such clause on every path, inside the
 * block by a backward walk and across blocks by a forward dataflow of the
 * producers still outstanding at the end of each block. It changes no
 * instruction and writes no header: the finalizer places the waits.
 *
 * Resources are positions of a 140-bit space: general registers R0..R63
 * (0..63), the hidden register (64), 37 memory classes written (65..101)
 * and read (102..138). Class k: 0..7 a word addressed through an IR value
 * (word index modulo 8), 8..15 a word of the stack, 16 the tile buffer,
 * 17..36 a dependency domain. */
#ifndef ZUNO_BACKEND_CLAUSE_DEPS_H
#define ZUNO_BACKEND_CLAUSE_DEPS_H

#include <stdint.h>

#include <map>
#include <vector>

#include <llvm/ADT/BitVector.h>
#include <llvm/ADT/DenseMap.h>
#include <llvm/ADT/SmallVector.h>
#include <llvm/CodeGen/MachineFunctionPass.h>

namespace llvm {

class AAResults;

/* A fixed set of resource positions; a position outside the space is
 * refused (set answers false), never a process abort. */
class KestrinResourceSet {
    uint64_t Words[3] = { 0, 0, 0 };

public:
    static constexpr unsigned Size = 140;
    static constexpr unsigned Hidden = 64;
    static constexpr unsigned Written = 65;
    static constexpr unsigned Read = 102;
    static constexpr unsigned Classes = 37;

    bool set(unsigned P)
    {
        if (P >= Size)
            return false;
        Words[P / 64] |= uint64_t(1) << (P % 64);
        return true;
    }
    bool test(unsigned P) const { return P < Size && ((Words[P / 64] >> (P % 64)) & 1); }
    void setRange(unsigned First, unsigned End)
    {
        for (unsigned p = First; p < End && p < Size; ++p)
            set(p);
    }
    bool any() const { return Words[0] | Words[1] | Words[2]; }
    KestrinResourceSet &operator|=(const KestrinResourceSet &O)
    {
        for (unsigned i = 0; i < 3; ++i)
            Words[i] |= O.Words[i];
        return *this;
    }
    KestrinResourceSet operator&(const KestrinResourceSet &O) const
    {
        KestrinResourceSet r;
        for (unsigned i = 0; i < 3; ++i)
            r.Words[i] = Words[i] & O.Words[i];
        return r;
    }
    bool operator==(const KestrinResourceSet &O) const
    {
        return Words[0] == O.Words[0] && Words[1] == O.Words[1] && Words[2] == O.Words[2];
    }
    /* Calls F(position) for every set position, ascending. */
    template <typename Fn> void forEach(Fn F) const
    {
        for (unsigned i = 0; i < 3; ++i)
            for (uint64_t w = Words[i]; w; w &= w - 1)
                F(i * 64 + unsigned(__builtin_ctzll(w)));
    }
};

/* One message clause. */
struct KestrinMessageClause {
    MachineInstr *Clause = nullptr;  /* the bundle head */
    MachineInstr *Message = nullptr; /* the member that sends the message */
    uint16_t Descriptor = 0x70;
};

/* The memory behaviour of a message: what it accesses, and which earlier
 * outstanding accesses it must not overtake. */
struct KestrinMessageFootprint {
    KestrinResourceSet Access;
    KestrinResourceSet Conflicts;
};

KestrinMessageFootprint kestrinComputeMessageFootprint(const KestrinMessageClause &C, AAResults *AA);
/* The word classes of a generic load or store. */
SmallVector<unsigned, 8> kestrinFootprintFromAddress(const MachineInstr &M);
/* The class of a memory operand's dependency domain. */
unsigned kestrinFootprintFromDomain(const MachineMemOperand &O);
bool kestrinIsStackObjectAddress(const Value *V);

/* One result: the clause whose header receives the wait (or the barrier
 * flag) and the producers (indices into the producer list) it waits for. */
struct KestrinClauseWaits {
    MachineInstr *Clause;
    BitVector Producers;
};
/* Consumer clause head to its results, in creation order per consumer. */
using KestrinClauseWaitMap = std::map<const MachineInstr *, std::vector<KestrinClauseWaits>>;

struct KestrinClauseDepTable {
    struct Index {
        int32_t WaitIndex = -1;
        int32_t BarrierIndex = -1;
    };
    DenseMap<const MachineInstr *, Index> ClauseIndex;
    SmallVector<KestrinMessageClause, 10> Clauses;
    SmallVector<uint32_t, 10> WaitProducers;  /* list 0 */
    SmallVector<uint32_t, 10> StagingReaders; /* list 1 */

    void clear();
};

/* Everything the finalizer reads. */
struct KestrinClauseDeps {
    KestrinClauseDepTable Table;
    KestrinClauseWaitMap WaitMap;    /* producer bits index list 0 */
    KestrinClauseWaitMap BarrierMap; /* producer bits index list 1 */
    SmallVector<MachineInstr *, 10> ExitWaits;
    const MachineFunction *Function = nullptr; /* the function the results describe */

    const KestrinMessageClause &getClause(uint32_t I, unsigned List) const
    {
        return Table.Clauses[List == 0 ? Table.WaitProducers[I] : Table.StagingReaders[I]];
    }
    uint32_t listSize(unsigned List) const
    {
        return uint32_t(List == 0 ? Table.WaitProducers.size() : Table.StagingReaders.size());
    }
    int32_t indexOf(const MachineInstr *Head, unsigned List) const;
    bool empty() const { return WaitMap.empty() && BarrierMap.empty() && ExitWaits.empty(); }
    void clear();
};

/* Which dependency kinds the wait analysis follows: 0 memory, 1 the hidden
 * register, 2 data registers, 3 all (other values: memory). */
struct KestrinClauseDepOptions {
    unsigned Kinds = 3;
    bool Local = true;
};

/* Runs both analyses over MF (AA may be null: then no load is known to read
 * constant memory). False when a resource position fell outside the space
 * (reported as an error diagnostic); the results are then incomplete. */
bool kestrinAnalyzeClauseDeps(MachineFunction &MF, AAResults *AA, const KestrinClauseDepOptions &Options,
                              KestrinClauseDeps &Deps);

class KestrinClauseDepAnalysis final : public MachineFunctionPass {
    KestrinClauseDeps Deps;

public:
    static char ID;
    KestrinClauseDepAnalysis() : MachineFunctionPass(ID) {}
    StringRef getPassName() const override { return "Kestrin ClauseDep Analysis"; }
    void getAnalysisUsage(AnalysisUsage &AU) const override;
    bool runOnMachineFunction(MachineFunction &MF) override;
    void releaseMemory() override { Deps.clear(); }
    const KestrinClauseDeps &getDeps() const { return Deps; }
};

} // namespace llvm

#endif
