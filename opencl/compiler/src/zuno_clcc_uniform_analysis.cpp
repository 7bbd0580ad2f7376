/* "uniform-variable-analysis": per kernel and work-item dimension, the
 * values and blocks that may differ between work-items. A fixpoint over
 * the blocks, in reverse post-order first: a block is visited again only
 * when its control bits change, a value it uses turns non-uniform or a
 * branch into it turns divergent. */
#include <llvm/ADT/PostOrderIterator.h>
#include <llvm/Analysis/PostDominators.h>
#include <llvm/IR/CFG.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Module.h>
#include <llvm/InitializePasses.h>

#include <deque>

#include "opencl/compiler/src/zuno_clcc_passes_priv.h"
#include "opencl/compiler/zuno_clcc_bif_classes.h"
#include "opencl/compiler/zuno_clcc_kernel_module.h"

namespace {

const char clccp_uniform_name[] = "Uniform variable analysis";

// Switches count as well as two-way branches. An unconditional branch has one successor and cannot
// split the work-items.
bool clccp_multiway(const llvm::Instruction *terminator)
{
    return terminator && terminator->isTerminator() && terminator->getNumSuccessors() > 1;
}

llvm::Pass *clccp_make_uniform()
{
    return new UniformVariableAnalysis();
}

} // namespace

char UniformVariableAnalysis::ID = 0;

UniformVariableAnalysis::UniformVariableAnalysis() : llvm::ModulePass(ID) {}

UniformVariableAnalysis::~UniformVariableAnalysis() = default;

void UniformVariableAnalysis::getAnalysisUsage(llvm::AnalysisUsage &usage) const
{
    usage.addRequired<ContainsThreadDependent>();
    usage.addRequired<llvm::PostDominatorTreeWrapperPass>();
    usage.setPreservesAll();
}

// Analyses the functions with a body that are listed as "kernel" or "transform". Other functions
// are not walked; their effect enters at call sites through the masks in ThreadDep.
bool UniformVariableAnalysis::runOnModule(llvm::Module &module)
{
    ThreadDep = &getAnalysis<ContainsThreadDependent>();
    barriers_scanned = nullptr;
    for (llvm::Function &function : module) {
        if (function.isDeclaration())
            continue;
        if (!kestrin_named_md_lists(module, "kernel", &function) &&
            !kestrin_named_md_lists(module, "transform", &function))
            continue;
        /* The module does not change while it is analysed: one tree serves
         * every dimension of the function. */
        post_dominators = &getAnalysis<llvm::PostDominatorTreeWrapperPass>(function).getPostDomTree();
        for (uint32_t dim = 0; dim < 3; ++dim)
            analyzeFunction(function, dim);
        // The tree belongs to the function just analysed, so the pointer is dropped before the
        // next one; computeControlBits accepts null.
        post_dominators = nullptr;
    }
    barriers_scanned = nullptr;
    return false;
}

// Prepares the state for one function and one dimension. Divergent branches and edge numbers
// differ by dimension and start afresh, while NonUniformValues and DivergentBlocks are results and
// are left alone.
void UniformVariableAnalysis::resetFunctionState(llvm::Function &function)
{
    /* Barriers do not depend on the dimension: the three runs over one
     * function scan for them once. */
    if (barriers_scanned != &function) {
        for (const llvm::BasicBlock &block : function)
            for (const llvm::Instruction &instruction : block)
                if (clcc_is_barrier_call(instruction)) {
                    BarrierBlocks.insert(&block);
                    break;
                }
        barriers_scanned = &function;
    }
    DivergentBranchBlocks.clear();
    EdgeIndex.clear();
    EdgeSources.clear();
    BlockBits.clear();
    BlockBits.reserve(function.size());
    // Each block gets an empty set up front. computeControlBits dereferences its lookup of a
    // branch's set unchecked, and analyzeFunction holds a reference into the map, so no key should
    // be added later.
    for (const llvm::BasicBlock &block : function)
        BlockBits.try_emplace(&block);
    // Number 0 is taken by the entry block and means control that all work-items share, so branch
    // edges are numbered from 1.
    EdgeSources.push_back(&function.getEntryBlock());
}

// Gives each outgoing edge the next free number: a first two-way branch gets 1 and 2, a three-way
// switch after it 3, 4 and 5. If two edges lead to the same block, the later number is the one
// kept in EdgeIndex.
void UniformVariableAnalysis::numberBranchEdges(const llvm::Instruction &terminator)
{
    const llvm::BasicBlock *block = terminator.getParent();
    for (unsigned i = 0; i < terminator.getNumSuccessors(); ++i) {
        EdgeIndex[block][terminator.getSuccessor(i)] = static_cast<uint32_t>(EdgeSources.size());
        EdgeSources.push_back(block);
    }
}

// A divergent block passes on the number of the edge taken, and any other block passes on its own
// set. A block not visited yet has an empty set and adds nothing.
void UniformVariableAnalysis::add_incoming(EdgeBits &bits, const llvm::BasicBlock *from,
                                           const llvm::BasicBlock *to) const
{
    if (DivergentBranchBlocks.count(from)) {
        auto edges = EdgeIndex.find(from);
        if (edges != EdgeIndex.end()) {
            auto edge = edges->second.find(to);
            if (edge != edges->second.end())
                bits.set(edge->second);
        }
        return;
    }
    auto found = BlockBits.find(from);
    if (found != BlockBits.end())
        bits |= found->second;
}

// Computes the set of control sources under which a block runs; exactly {0} means uniform. Say
// entry A branches divergently to B and C, which meet in D, with edges 1 and 2. B gets {1} and C
// gets {2}. D collects {1, 2}, takes A's {0} because it post-dominates A, then drops 1 and 2 and
// ends with {0}.
UniformVariableAnalysis::EdgeBits UniformVariableAnalysis::computeControlBits(const llvm::BasicBlock &block) const
{
    EdgeBits bits;
    // Work-items of a group have to reach a barrier together, so control is uniform again there,
    // as at the entry.
    if (BarrierBlocks.count(&block) || &block == &block.getParent()->getEntryBlock()) {
        bits.set(0);
        return bits;
    }
    for (const llvm::BasicBlock *predecessor : llvm::predecessors(&block))
        add_incoming(bits, predecessor, &block);
    const llvm::DomTreeNodeBase<llvm::BasicBlock> *node =
        post_dominators ? post_dominators->getNode(&block) : nullptr;
    if (!node)
        return bits;
    // All sets are merged before any edge is removed, so this cannot be one loop with the next. If
    // an inner branch in the region of edge 1 also ends here, its set is {1}, and merging it after
    // edge 1 was cleared would bring that number back.
    for (const llvm::DomTreeNodeBase<llvm::BasicBlock> *child : node->children()) {
        const llvm::BasicBlock *branch = child->getBlock();
        if (branch && DivergentBranchBlocks.count(branch))
            bits |= BlockBits.find(branch)->second;
    }
    /* The region of each branch this block post-dominates ends here. */
    for (const llvm::DomTreeNodeBase<llvm::BasicBlock> *child : node->children()) {
        const llvm::BasicBlock *branch = child->getBlock();
        if (!branch || !DivergentBranchBlocks.count(branch) || !branch->getTerminator())
            continue;
        auto edges = EdgeIndex.find(branch);
        if (edges == EdgeIndex.end())
            continue;
        for (const llvm::BasicBlock *successor : llvm::successors(branch)) {
            auto edge = edges->second.find(successor);
            if (edge != edges->second.end())
                bits.reset(edge->second);
        }
    }
    return bits;
}

// Relies on isUniform having found the operands uniform first, so what is left to judge is whether
// the instruction itself brings in a difference.
bool UniformVariableAnalysis::isUniformNonPhi(const llvm::Instruction &instruction, uint32_t dim) const
{
    // Each work-item has its own private storage, so the result of an alloca is never treated as
    // shared.
    if (llvm::isa<llvm::AllocaInst>(instruction))
        return false;
    const auto *call = llvm::dyn_cast<llvm::CallInst>(&instruction);
    if (!call)
        return true;
    const auto *callee = llvm::dyn_cast<llvm::Function>(call->getCalledOperand()->stripPointerCasts());
    // The target of an indirect call is unknown, so its result is taken as non-uniform.
    if (!callee)
        return false;
    if (ThreadDep && (ThreadDep->dims_of(callee) & (1u << dim)))
        return false;
    llvm::StringRef name = callee->getName();
    if (!clcc_is_thread_id_or_atomic_builtin_name(name.data(), name.size()))
        return true;
    return !clcc_bif_value_set_varies_in_dim(clcc_bif_value_set_of_call(*callee, call), dim);
}

bool UniformVariableAnalysis::isUniform(const llvm::Instruction &instruction, uint32_t dim) const
{
    // Also keeps the index into NonUniformValues within its three dimensions.
    if (dim > 2)
        return false;
    const llvm::DenseSet<const llvm::Instruction *> &non_uniform = NonUniformValues[dim];
    if (non_uniform.count(&instruction))
        return false;
    for (const llvm::Value *operand : instruction.operand_values()) {
        // Arguments and constants are not instructions and so count as uniform.
        const auto *source = llvm::dyn_cast<llvm::Instruction>(operand);
        if (source && non_uniform.count(source))
            return false;
    }
    const auto *phi = llvm::dyn_cast<llvm::PHINode>(&instruction);
    if (!phi)
        return isUniformNonPhi(instruction, dim);
    // A phi with uniform inputs still differs if work-items arrive by different paths, so its
    // incoming edges must add up to a single control source. In the A, B, C, D case above, a phi
    // in D sees {1, 2} and is non-uniform although D itself is uniform.
    EdgeBits bits;
    for (const llvm::BasicBlock *incoming : phi->blocks())
        add_incoming(bits, incoming, phi->getParent());
    return bits.count() == 1;
}

// Runs the worklist for one dimension and leaves its results in NonUniformValues and
// DivergentBlocks. The return value is false in any case and says nothing about uniformity. Values
// are only ever added to the non-uniform set, so a verdict of non-uniform is final.
bool UniformVariableAnalysis::analyzeFunction(llvm::Function &function, uint32_t dim)
{
    if (dim > 2 || function.isDeclaration())
        return false;
    resetFunctionState(function);
    std::deque<const llvm::BasicBlock *> queue;
    llvm::DenseSet<const llvm::BasicBlock *> queued;
    queued.reserve(function.size());
    for (const llvm::BasicBlock *block : llvm::ReversePostOrderTraversal<llvm::Function *>(&function)) {
        queue.push_back(block);
        queued.insert(block);
    }
    llvm::DenseSet<const llvm::Instruction *> &non_uniform = NonUniformValues[dim];
    while (!queue.empty()) {
        const llvm::BasicBlock *block = queue.front();
        queue.pop_front();
        // Taken off the set before the visit, so that the block can queue itself again, as a loop
        // may require.
        queued.erase(block);
        llvm::SmallVector<const llvm::BasicBlock *, 8> revisit;

        EdgeBits bits = computeControlBits(*block);
        EdgeBits &stored = BlockBits[block];
        if (bits != stored) {
            stored = std::move(bits);
            // Successors of a divergent branch receive edge numbers in place of this set, so a
            // change to it does not reach them along the edge.
            if (!DivergentBranchBlocks.count(block))
                for (const llvm::BasicBlock *successor : llvm::successors(block))
                    revisit.push_back(successor);
            for (const llvm::Instruction &instruction : *block)
                for (const llvm::User *user : instruction.users())
                    if (const auto *phi = llvm::dyn_cast<llvm::PHINode>(user))
                        revisit.push_back(phi->getParent());
        }

        for (const llvm::Instruction &instruction : *block) {
            if (non_uniform.count(&instruction) || isUniform(instruction, dim))
                continue;
            non_uniform.insert(&instruction);
            // Users may have been judged uniform while this value still was, so their blocks are
            // looked at again.
            for (const llvm::User *user : instruction.users())
                if (const auto *using_instruction = llvm::dyn_cast<llvm::Instruction>(user))
                    revisit.push_back(using_instruction->getParent());
            // A terminator turns non-uniform through its condition. The insert succeeds once per
            // block, which keeps its edges from being numbered twice.
            if (clccp_multiway(&instruction) && DivergentBranchBlocks.insert(block).second) {
                for (const llvm::BasicBlock *successor : llvm::successors(block))
                    revisit.push_back(successor);
                numberBranchEdges(instruction);
            }
        }

        for (const llvm::BasicBlock *next : revisit)
            if (queued.insert(next).second)
                queue.push_back(next);
    }

    EdgeBits uniform;
    uniform.set(0);
    // A set other than {0} marks the block divergent, and that includes one that is still empty.
    for (const llvm::BasicBlock &block : function)
        if (BlockBits[&block] != uniform)
            DivergentBlocks[dim].insert(&block);
    return false;
}

// The answer rests on absence from the set, so an instruction in a function that was not analysed
// also reads as uniform. A dimension above 2 gives false.
bool UniformVariableAnalysis::is_uniform_value(const llvm::Instruction *instruction, uint32_t dim) const
{
    return dim < 3 && !NonUniformValues[dim].count(instruction);
}

bool UniformVariableAnalysis::is_uniform_control(const llvm::BasicBlock *block, uint32_t dim) const
{
    return dim < 3 && !DivergentBlocks[dim].count(block);
}

void llvm::initializeUniformVariableAnalysisPass(llvm::PassRegistry &registry)
{
    static std::once_flag once;
    std::call_once(once, [&registry] { llvm::initializePostDominatorTreeWrapperPassPass(registry); });
    // A once_flag is used up by its first completed call, so the pass's own record needs a second
    // one.
    static std::once_flag record_once;
    clccp_register_pass(record_once, registry, "uniform-variable-analysis", clccp_uniform_name,
                        &UniformVariableAnalysis::ID, clccp_make_uniform, false, true);
}
