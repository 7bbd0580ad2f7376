/* "noduplicate": a function that directly calls something carrying
 * noduplicate gets it too, so that no later transformation duplicates its
 * calls either. The call-graph pass manager visits callees first, so one
 * run carries the attribute up every chain of direct calls. */
#include <llvm/Analysis/CallGraph.h>
#include <llvm/Analysis/CallGraphSCCPass.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/InstrTypes.h>
#include <llvm/IR/Instructions.h>

#include "opencl/compiler/src/zuno_clcc_passes_priv.h"
#include "opencl/compiler/zuno_clcc_passes.h"

namespace {

class noduplicate_pass final : public llvm::CallGraphSCCPass {
public:
    static char ID;
    noduplicate_pass() : llvm::CallGraphSCCPass(ID) {}
    llvm::StringRef getPassName() const override { return "Add noduplicate attribute"; }
    bool doInitialization(llvm::CallGraph &) override { return false; }
    bool runOnSCC(llvm::CallGraphSCC &scc) override;
    bool doFinalization(llvm::CallGraph &) override { return false; }
};

char noduplicate_pass::ID = 0;

/* Whether the call carries noduplicate itself or calls, directly, a
 * function that does; a callee behind a cast does not count. */
bool clccp_calls_noduplicate(const llvm::CallBase &call)
{
    if (call.getAttributes().hasFnAttr(llvm::Attribute::NoDuplicate))
        return true;
    const auto *callee = llvm::dyn_cast<llvm::Function>(call.getCalledOperand());
    return callee && callee->hasFnAttribute(llvm::Attribute::NoDuplicate);
}

bool noduplicate_pass::runOnSCC(llvm::CallGraphSCC &scc)
{
    bool changed = false;
    for (llvm::CallGraphNode *node : scc) {
        llvm::Function *function = node->getFunction();
        if (!function)
            continue;
        for (const llvm::BasicBlock &block : *function)
            for (const llvm::Instruction &instruction : block) {
                const auto *call = llvm::dyn_cast<llvm::CallBase>(&instruction);
                if (call && !llvm::isa<llvm::CallBrInst>(call) && clccp_calls_noduplicate(*call)) {
                    function->addFnAttr(llvm::Attribute::NoDuplicate);
                    changed = true;
                }
            }
    }
    return changed;
}

llvm::Pass *clccp_make_noduplicate()
{
    return new noduplicate_pass();
}

} // namespace

llvm::Pass *clcc_create_noduplicate_pass()
{
    return clccp_make_noduplicate();
}

void llvm::initializenoduplicate_passPass(llvm::PassRegistry &registry)
{
    static std::once_flag once;
    clccp_register_pass(once, registry, "noduplicate", "Mark functions as noduplicate", &noduplicate_pass::ID,
                        clccp_make_noduplicate, true, true);
}
