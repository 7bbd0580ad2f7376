/* "analyze-thread-dependent": in which work-item dimensions each function's
 * behaviour depends on the identity of the work-item running it. The call
 * graph's components are visited callees first, so one walk carries a
 * dimension up every chain of direct calls. */
#include <llvm/ADT/SCCIterator.h>
#include <llvm/Analysis/CallGraph.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Module.h>
#include <llvm/InitializePasses.h>

#include "opencl/compiler/src/zuno_clcc_passes_priv.h"
#include "opencl/compiler/zuno_clcc_bif_classes.h"

namespace {

const char clccp_thread_dependent_name[] = "Analyze thread-dependent instructions";

bool clccp_atomic(const llvm::Function &function)
{
    llvm::StringRef name = function.getName();
    return clcc_is_atomic_builtin_name(name.data(), name.size());
}

llvm::Pass *clccp_make_thread_dependent()
{
    return new ContainsThreadDependent();
}

} // namespace

char ContainsThreadDependent::ID = 0;

ContainsThreadDependent::ContainsThreadDependent() : llvm::ModulePass(ID) {}

ContainsThreadDependent::~ContainsThreadDependent() = default;

llvm::StringRef ContainsThreadDependent::getPassName() const
{
    return clccp_thread_dependent_name;
}

void ContainsThreadDependent::getAnalysisUsage(llvm::AnalysisUsage &usage) const
{
    // The call graph supplies the callees-first order that runOnModule depends on.
    usage.addRequired<llvm::CallGraphWrapperPass>();
    usage.setPreservesAll();
}

// Tests one dimension by scanning the body for direct calls that bring in a dependence. It reads
// the bits already recorded for callees, so a callee has to be visited before its caller.
bool ContainsThreadDependent::containsThreadDependent(const llvm::Function &function, uint32_t dim) const
{
    // An atomic counts as dependent in all three dimensions, so its recorded mask is 7 and its
    // callers pick it up through dims_of.
    if (clccp_atomic(function))
        return true;
    llvm::StringRef name = function.getName();
    // A thread-id builtin is not dependent in itself: which dimension matters is known from the
    // call, so it is judged at the call site below.
    if (clcc_is_thread_id_builtin_name(name.data(), name.size()))
        return false;
    for (const llvm::BasicBlock &block : function)
        for (const llvm::Instruction &instruction : block) {
            const auto *call = llvm::dyn_cast<llvm::CallInst>(&instruction);
            if (!call)
                continue;
            const auto *callee = llvm::dyn_cast<llvm::Function>(call->getCalledOperand());
            // Indirect calls and intrinsics add no dependence here.
            if (!callee || callee->isIntrinsic())
                continue;
            if (dims_of(callee) & (1u << dim))
                return true;
            llvm::StringRef callee_name = callee->getName();
            if (!clcc_is_thread_id_or_atomic_builtin_name(callee_name.data(), callee_name.size()))
                continue;
            clcc_bif_value_set set = clcc_bif_value_set_of_call(*callee, call);
            if (clcc_bif_value_set_varies_in_dim(set, dim))
                return true;
        }
    return false;
}

// A function with no entry reads as 0, independent in all dimensions, because runOnModule stores
// an entry only when it has a bit to set.
uint32_t ContainsThreadDependent::dims_of(const llvm::Function *function) const
{
    auto found = ThreadDependentDims.find(function);
    return found == ThreadDependentDims.end() ? 0 : found->second;
}

bool ContainsThreadDependent::runOnModule(llvm::Module &)
{
    llvm::CallGraph &graph = getAnalysis<llvm::CallGraphWrapperPass>().getCallGraph();
    for (auto scc = llvm::scc_begin(&graph); !scc.isAtEnd(); ++scc) {
        const std::vector<llvm::CallGraphNode *> &nodes = *scc;
        const llvm::Function *function = nodes.front()->getFunction();
        // The call graph's nodes for external callers and callees carry no function.
        if (!function || function->isIntrinsic())
            continue;
        // Bit n stands for dimension n: dependence in dimensions 0 and 2 is stored as 1 | 4 = 5.
        for (uint32_t dim = 0; dim < 3; ++dim)
            if (containsThreadDependent(*function, dim))
                ThreadDependentDims[function] |= 1u << dim;
    }
    return false;
}

void llvm::initializeContainsThreadDependentPass(llvm::PassRegistry &registry)
{
    static std::once_flag once;
    clccp_register_pass(once, registry, "analyze-thread-dependent", clccp_thread_dependent_name,
                        &ContainsThreadDependent::ID, clccp_make_thread_dependent, false, true);
}
