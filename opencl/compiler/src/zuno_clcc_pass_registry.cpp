/* The middle end's passes in LLVM's pass registry, entered at first use. */
#include <llvm/InitializePasses.h>
#include <llvm/PassRegistry.h>

#include "compiler/backend/zuno_backend.h"
#include "opencl/compiler/src/zuno_clcc_passes_priv.h"
#include "opencl/compiler/zuno_clcc_bif_classes.h"
#include "opencl/compiler/zuno_clcc_passes.h"

void clccp_register_pass(std::once_flag &once, llvm::PassRegistry &registry, const char *argument, const char *name,
                         const void *id, llvm::PassInfo::NormalCtor_t constructor, bool cfg_only, bool analysis)
{
    kestrinInitializeBackend();
    std::call_once(once, [&] {
        llvm::PassInfo *info = new llvm::PassInfo(name, argument, id, constructor, cfg_only, analysis);
        registry.registerPass(*info, true);
    });
}

void clcc_initialize_passes()
{
    static std::once_flag once;
    std::call_once(once, [] {
        kestrinInitializeBackend();
        llvm::PassRegistry &registry = *llvm::PassRegistry::getPassRegistry();
        /* The analysis the recursion check and the noduplicate propagation
         * ask for; an ad hoc pass manager makes it from its record. */
        llvm::initializeCallGraphWrapperPassPass(registry);
        llvm::initializenoduplicate_passPass(registry);
        llvm::initializekernel_statsPass(registry);
        llvm::initializeclcc_replace_math_bifsPass(registry);
        llvm::initializeclcc_replace_bifs_kestrinPass(registry);
        llvm::initializeContainsRecursionPass(registry);
        llvm::initializeHandleProgramScopeVariablesPass(registry);
        llvm::initializeGASLdStRewriterPass(registry);
        llvm::initializeContainsThreadDependentPass(registry);
        llvm::initializeUniformVariableAnalysisPass(registry);
    });
}
