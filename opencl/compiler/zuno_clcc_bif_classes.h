/* How the work-item analyses recognise OpenCL builtins in a linked kernel
 * module: the work-item builtins with a code per dimension, the 32-bit
 * atomic builtins and the work-group barrier; the textual forms of the
 * work-item codes; and the thread-dependent function analysis
 * ("analyze-thread-dependent"), which records per function the work-item
 * dimensions its behaviour depends on; and the uniform variable analysis
 * ("uniform-variable-analysis"), which finds per kernel and dimension the
 * values and blocks that may differ between work-items.
 *
 * A work-item code is slot * 4 + dimension, slot being the builtin's row in
 * clcc_bif_value_table. Builtins that take a dimension use 0, 1 or 2 for a
 * constant argument of that value and 3 for any other; those that take none
 * use 0. Codes lie in 0..43.
 *
 * Names are compared byte for byte; the predicates allocate nothing. The
 * tables are constant data. C++ with LLVM types. */
#ifndef ZUNO_CLCC_BIF_CLASSES_H
#define ZUNO_CLCC_BIF_CLASSES_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <llvm/ADT/BitVector.h>
#include <llvm/ADT/DenseMap.h>
#include <llvm/ADT/DenseSet.h>
#include <llvm/ADT/SparseBitVector.h>
#include <llvm/Pass.h>

namespace llvm {
class AnalysisUsage;
class BasicBlock;
class PostDominatorTree;
class Function;
class Instruction;
class Module;
class PassRegistry;
class raw_ostream;
} // namespace llvm

/* One work-item builtin. */
struct clcc_bif_value_row {
    uint32_t slot;       /* the row's position */
    const char *mangled; /* the name in a linked module */
    const char *plain;   /* the OpenCL name */
    const char *short_name;
    uint32_t flag;
};

enum : uint32_t {
    CLCC_BIF_VALUE_ROWS = 11,
    CLCC_BIF_VALUE_CODES = CLCC_BIF_VALUE_ROWS * 4,
    CLCC_BIF_FIRST_DIM_ROW = 3, /* rows from here take a dimension */
    CLCC_BIF_VALUE_CODE_NONE = 0xFFFFFFFFu,
    CLCC_ATOMIC_BUILTIN_NAMES = 92,
};

extern const clcc_bif_value_row clcc_bif_value_table[CLCC_BIF_VALUE_ROWS];

/* Which work-item codes a value may come from: bit n is code n, of 44. */
typedef llvm::BitVector clcc_bif_value_set;

/* ---- name predicates: exact matches of (name, length) ------------------------ */

/* get_local_id and get_global_id: plain, mangled and short names. */
bool clcc_is_thread_id_builtin_name(const char *name, size_t length);
/* get_local_size and get_global_size: plain, mangled and short names. */
bool clcc_is_work_size_builtin_name(const char *name, size_t length);
/* One of the 92 32-bit atomic builtins (mangled names only). */
bool clcc_is_atomic_builtin_name(const char *name, size_t length);
bool clcc_is_thread_id_or_atomic_builtin_name(const char *name, size_t length);
/* The atomic names in lookup order. */
const char *const *clcc_atomic_builtin_names();

/* ---- work-item value sets ------------------------------------------------------ */

/* The codes a call of `callee` from `call` (may be null) yields: the row of
 * the callee's mangled name, its dimension from the call's first argument;
 * empty for any other callee. */
clcc_bif_value_set clcc_bif_value_set_of_call(const llvm::Function &callee, const llvm::Instruction *call);
/* Whether the set holds a code of a row that takes a dimension, in
 * dimension `dim`. */
bool clcc_bif_value_set_has_id_in_dim(const clcc_bif_value_set &set, uint32_t dim);
/* Whether a call with these codes reads the work-item's id in `dim`: a
 * code of get_local_id or get_global_id in `dim`, or in a dimension that
 * is not a constant (which may be any). */
bool clcc_bif_value_set_varies_in_dim(const clcc_bif_value_set &set, uint32_t dim);
/* "Unknown" for the empty set, else the present rows' plain names joined
 * by " | ", each row with a dimension followed by its dimensions as
 * "<0,2>". */
void clcc_bif_value_set_print(const clcc_bif_value_set &set, llvm::raw_ostream &out);
void clcc_bif_value_set_dump(const clcc_bif_value_set &set);

/* ---- one code as text ----------------------------------------------------------- */

/* "get_local_id<2>" for 14; "get_work_dim" for 0. Codes past the table
 * give "". */
std::string clcc_bif_value_code_name(uint32_t code);
/* "bif.lid.2" for 14; "bif.wd" for 0. Codes past the table give "". */
std::string clcc_bif_value_code_short_name(uint32_t code);
/* The row's flag; 0 for codes past the table. */
uint32_t clcc_bif_value_code_flag(uint32_t code);
/* The code of a plain or short text form, CLCC_BIF_VALUE_CODE_NONE for
 * anything else. */
uint32_t clcc_bif_value_code_parse(const char *name, size_t length);

/* ---- barriers and memory -------------------------------------------------------- */

/* A call of the OpenCL barrier, or any indirect call. */
bool clcc_is_barrier_call(const llvm::Instruction &instruction);
bool clcc_is_barrier_function(const llvm::Function &function);
/* A volatile access, or a load or store of global or local memory. */
bool clcc_is_shared_memory_access(const llvm::Instruction &instruction);
/* Erases the constant-memory globals that nothing uses. */
void clcc_remove_unused_constant_globals(llvm::Module &module);

/* ---- "analyze-thread-dependent" --------------------------------------------------- */

/* Records, for every function whose behaviour depends on the work-item's
 * local or global id, the dimensions it depends on (bit d: dimension d):
 * atomic builtins depend on all three, other functions on the dimensions
 * their calls read or that the functions they call depend on. A call of
 * get_local_id or get_global_id whose dimension is not a constant counts
 * for every dimension. Changes nothing in the module. */
class ContainsThreadDependent final : public llvm::ModulePass {
public:
    static char ID;
    ContainsThreadDependent();
    ~ContainsThreadDependent() override;

    llvm::StringRef getPassName() const override;
    void getAnalysisUsage(llvm::AnalysisUsage &usage) const override;
    bool runOnModule(llvm::Module &module) override;

    /* Whether `function` depends on dimension `dim`, from what the run has
     * recorded for the functions it calls. */
    bool containsThreadDependent(const llvm::Function &function, uint32_t dim) const;
    /* The recorded dimension mask of `function`; 0 when it has no entry. */
    uint32_t dims_of(const llvm::Function *function) const;

    std::map<const llvm::Function *, uint32_t> ThreadDependentDims;
};

/* ---- "uniform-variable-analysis" ---------------------------------------------------- */

/* For every kernel (a defined function listed in the named metadata
 * "kernel", or failing that "transform") and dimension d = 0, 1, 2: the
 * instructions whose value may differ between work-items that differ only
 * in their id in d, and the blocks only some of them may run. Values turn
 * non-uniform through get_local_id and get_global_id in d (or in a
 * dimension that is not a constant), calls of functions the thread-
 * dependent analysis records for d, atomic builtins, indirect calls,
 * allocas, non-uniform operands and merges of differently controlled
 * paths. Control is a set of divergent branch edges (bit 0: the entry's
 * shared control); a region ends at the block that post-dominates its
 * branch, and a block with a barrier is taken as uniformly controlled.
 * Changes nothing in the module; the results grow over runs and refer to
 * the module as it was analysed. */
class UniformVariableAnalysis final : public llvm::ModulePass {
public:
    static char ID;
    UniformVariableAnalysis();
    ~UniformVariableAnalysis() override;

    void getAnalysisUsage(llvm::AnalysisUsage &usage) const override;
    bool runOnModule(llvm::Module &module) override;

    /* One function in one dimension; always false. */
    bool analyzeFunction(llvm::Function &function, uint32_t dim);
    /* The rule for one instruction in the current run. */
    bool isUniform(const llvm::Instruction &instruction, uint32_t dim) const;

    /* The results: whether the instruction's value, or the block's control,
     * is the same for all work-items in `dim` as far as the runs found;
     * a dimension past 2 answers false. */
    bool is_uniform_value(const llvm::Instruction *instruction, uint32_t dim) const;
    bool is_uniform_control(const llvm::BasicBlock *block, uint32_t dim) const;

    llvm::DenseSet<const llvm::Instruction *> NonUniformValues[3];
    llvm::DenseSet<const llvm::BasicBlock *> DivergentBlocks[3];
    llvm::DenseSet<const llvm::BasicBlock *> BarrierBlocks;
    const ContainsThreadDependent *ThreadDep = nullptr;
    llvm::DenseSet<const llvm::BasicBlock *> DivergentBranchBlocks;
    /* Sparse: a function has an edge bit per divergent branch edge, a
     * block's control only a few of them, so dense sets of every edge
     * would make the analysis quadratic in the function's size. */
    typedef llvm::SparseBitVector<> EdgeBits;
    llvm::DenseMap<const llvm::BasicBlock *, EdgeBits> BlockBits;
    llvm::DenseMap<const llvm::BasicBlock *, llvm::DenseMap<const llvm::BasicBlock *, uint32_t>> EdgeIndex;
    std::vector<const llvm::BasicBlock *> EdgeSources;

private:
    void resetFunctionState(llvm::Function &function);
    void numberBranchEdges(const llvm::Instruction &terminator);
    EdgeBits computeControlBits(const llvm::BasicBlock &block) const;
    bool isUniformNonPhi(const llvm::Instruction &instruction, uint32_t dim) const;
    /* The edge bit of `from` to `to`, or the bits of `from`, into `bits`. */
    void add_incoming(EdgeBits &bits, const llvm::BasicBlock *from, const llvm::BasicBlock *to) const;

    const llvm::PostDominatorTree *post_dominators = nullptr; /* of the current run's function */
    const llvm::Function *barriers_scanned = nullptr;          /* BarrierBlocks holds its blocks */
};

namespace llvm {
/* "uniform-variable-analysis": "Uniform variable analysis". */
void initializeUniformVariableAnalysisPass(PassRegistry &registry);
/* "analyze-thread-dependent": "Analyze thread-dependent instructions". */
void initializeContainsThreadDependentPass(PassRegistry &registry);
} // namespace llvm

#endif
