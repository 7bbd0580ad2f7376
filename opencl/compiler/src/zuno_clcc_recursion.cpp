/* "contains-recursion": OpenCL C programs must not recurse. The check
 * walks the call graph's strongly connected components from the external
 * calling node (callees first) and reports the first one with a cycle, its
 * functions listed, as one error in the build log. Calls through pointers
 * make no edges between the functions involved, so they make no cycle. */
#include <llvm/ADT/SCCIterator.h>
#include <llvm/Analysis/CallGraph.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/Pass.h>

#include "opencl/compiler/src/zuno_clcc_passes_priv.h"
#include "opencl/compiler/zuno_clcc_compiler.h"
#include "opencl/compiler/zuno_clcc_log.h"
#include "opencl/compiler/zuno_clcc_passes.h"

namespace {

class ContainsRecursion final : public llvm::ModulePass {
public:
    static char ID;
    explicit ContainsRecursion(clcc_compiler *owner = nullptr) : llvm::ModulePass(ID), compiler(owner) {}
    void getAnalysisUsage(llvm::AnalysisUsage &usage) const override
    {
        usage.addRequired<llvm::CallGraphWrapperPass>();
    }
    bool runOnModule(llvm::Module &module) override;

    clcc_compiler *compiler; /* whose build log hears of a cycle; not owned */
    bool contains_recursion = false;
};

char ContainsRecursion::ID = 0;

bool ContainsRecursion::runOnModule(llvm::Module &)
{
    llvm::CallGraph &graph = getAnalysis<llvm::CallGraphWrapperPass>().getCallGraph();
    for (auto scc = llvm::scc_begin(&graph); !scc.isAtEnd(); ++scc) {
        if (!scc.hasCycle())
            continue;
        contains_recursion = true;
        /* Made through the registry there is no build log to write to: the
         * finding is only remembered. */
        if (compiler) {
            clcc_log_stream message = clcc_log_stream_create(compiler->driver->build_log);
            message << "the OpenCL program contains recursion.\n"
                    << "The following functions can call themselves:\n";
            for (const llvm::CallGraphNode *node : *scc)
                if (const llvm::Function *function = node->getFunction())
                    message << "  " << function->getName() << "\n";
            message << "An OpenCL module cannot contain recursion.\n";
            /* Delivered as the handle goes, which never throws into LLVM. */
        }
        break;
    }
    return false;
}

llvm::Pass *clccp_make_contains_recursion()
{
    return new ContainsRecursion();
}

} // namespace

llvm::ModulePass *clcc_create_contains_recursion_pass(clcc_compiler *compiler)
{
    return new ContainsRecursion(compiler);
}

bool clcc_contains_recursion_found(const llvm::ModulePass &pass)
{
    return pass.getPassID() == &ContainsRecursion::ID && static_cast<const ContainsRecursion &>(pass).contains_recursion;
}

bool clcc_check_recursion(llvm::Module &module, clcc_compiler *compiler)
{
    clcc_initialize_passes();
    llvm::legacy::PassManager manager;
    ContainsRecursion *check = new ContainsRecursion(compiler);
    manager.add(check); /* the manager owns it */
    manager.run(module);
    return check->contains_recursion;
}

void llvm::initializeContainsRecursionPass(llvm::PassRegistry &registry)
{
    static std::once_flag once;
    clccp_register_pass(once, registry, "contains-recursion", "Contains recursion pass", &ContainsRecursion::ID,
                        clccp_make_contains_recursion, false, false);
}
