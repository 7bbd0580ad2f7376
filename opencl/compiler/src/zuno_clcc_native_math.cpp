/* "replace_math_bifs": under relaxed math, single-precision calls of the
 * math builtins of one name set go to their native_ forms. The pass runs
 * before the library link, on declarations: it renames the declaration,
 * so every call of it in the module follows, and the library link binds
 * the new name like any other builtin. */
#include <llvm/IR/Function.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Module.h>
#include <llvm/Pass.h>

#include "opencl/compiler/src/zuno_clcc_passes_priv.h"
#include "opencl/compiler/zuno_clcc_names.h"
#include "opencl/compiler/zuno_clcc_passes.h"

namespace {

class clcc_replace_math_bifs final : public llvm::FunctionPass {
public:
    static char ID;
    clcc_replace_math_bifs() : llvm::FunctionPass(ID) {}
    llvm::StringRef getPassName() const override { return "Replace math built-in functions with native versions"; }
    void getAnalysisUsage(llvm::AnalysisUsage &usage) const override { usage.setPreservesCFG(); }
    bool runOnFunction(llvm::Function &function) override;

private:
    bool redirect(llvm::CallInst &call);
};

char clcc_replace_math_bifs::ID = 0;

bool clcc_replace_math_bifs::redirect(llvm::CallInst &call)
{
    auto *callee = llvm::dyn_cast<llvm::Function>(call.getCalledOperand());
    if (!callee)
        return false;
    clcc_demangled_name demangled;
    if (!clcc_demangle_function_name(callee, demangled) || !clcc_name_in_set(CLCC_NATIVE_MATH_BUILTINS, demangled.name))
        return false;
    const llvm::Type *element = call.getType()->getScalarType();
    if (element->isDoubleTy() || element->isHalfTy())
        return false;
    /* The new name keeps the old one's parameter encoding; a name that does
     * not start with the plain name's own prefix ("_ZN...") is not one the
     * front end gives a builtin. */
    const llvm::StringRef mangled = callee->getName();
    if (!mangled.startswith(clcc_mangle_prefix(demangled.name)))
        return false;
    const std::string native = clcc_rename_mangled(demangled.name, mangled, "native_" + demangled.name);
    llvm::Function *existing = callee->getParent()->getFunction(native);
    if (!existing) {
        callee->setName(native);
        return true;
    }
    /* The program calls the native form too: join its declaration rather
     * than take a renamed copy that no library function answers to. */
    if (existing == callee || existing->getFunctionType() != callee->getFunctionType())
        return false;
    callee->replaceAllUsesWith(existing);
    return true;
}

bool clcc_replace_math_bifs::runOnFunction(llvm::Function &function)
{
    bool changed = false;
    for (llvm::BasicBlock &block : function)
        for (llvm::Instruction &instruction : block)
            if (auto *call = llvm::dyn_cast<llvm::CallInst>(&instruction))
                changed |= redirect(*call);
    return changed;
}

llvm::Pass *clccp_make_replace_math_bifs()
{
    return new clcc_replace_math_bifs();
}

} // namespace

llvm::Pass *clcc_create_replace_math_bifs_pass()
{
    return clccp_make_replace_math_bifs();
}

bool clcc_native_math_enabled(const clcc_driver &driver)
{
    return (driver.math_flags & (CLCC_MATH_UNSAFE | CLCC_MATH_FAST_RELAXED)) != 0;
}

void llvm::initializeclcc_replace_math_bifsPass(llvm::PassRegistry &registry)
{
    static std::once_flag once;
    clccp_register_pass(once, registry, "replace_math_bifs", "Replace math bifs with their native versions",
                        &clcc_replace_math_bifs::ID, clccp_make_replace_math_bifs, false, false);
}
