/* Program-scope variables of OpenCL C 2.0: every global-space variable
 * becomes a field of one structure, "__bifl_psv_struct", whose storage the
 * runtime allocates at program load and binds to the external
 * "__bifl_psv_struct_ptr"; the fields' initial values form the image
 * "__bifl_psv_const_init", which the runtime copies into the storage and
 * whose pointer slots it relocates. */
#include <llvm/ADT/SmallPtrSet.h>
#include <llvm/ADT/SmallVector.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/DerivedTypes.h>
#include <llvm/IR/Module.h>
#include <llvm/Pass.h>
#include <llvm/Transforms/Utils/ValueMapper.h>

#include "opencl/compiler/src/zuno_clcc_passes_priv.h"
#include "opencl/compiler/zuno_clcc_passes.h"

namespace {

constexpr unsigned clccp_global_space = 1;

class HandleProgramScopeVariables final : public llvm::ModulePass {
public:
    static char ID;
    HandleProgramScopeVariables() : llvm::ModulePass(ID) {}
    llvm::StringRef getPassName() const override
    {
        return "Replace global program scope variables with struct accesses";
    }
    bool runOnModule(llvm::Module &module) override;

private:
    llvm::SmallVector<llvm::Type *, 16> psv_type_list;
    llvm::SmallVector<llvm::GlobalVariable *, 16> psv_variable_list;
    llvm::StructType *psv_struct_type = nullptr;
};

char HandleProgramScopeVariables::ID = 0;

/* Adds `constant` to `dead` when nothing uses it, else whatever of its
 * constant users (not globals) is dead; whether anything was added. */
bool clccp_collect_dead_constants(llvm::Constant *constant, llvm::SmallPtrSetImpl<llvm::Constant *> &dead)
{
    if (constant->use_empty())
        return dead.insert(constant).second;
    bool found = false;
    for (llvm::User *user : constant->users())
        if (llvm::isa<llvm::Constant>(user) && !llvm::isa<llvm::GlobalValue>(user))
            found |= clccp_collect_dead_constants(llvm::cast<llvm::Constant>(user), dead);
    return found;
}

/* Destroys the dead constants and erases the dead globals of `dead`. */
void clccp_erase_dead(llvm::SmallPtrSetImpl<llvm::Constant *> &dead)
{
    for (llvm::Constant *constant : dead) {
        if (auto *global = llvm::dyn_cast<llvm::GlobalValue>(constant))
            global->eraseFromParent();
        else
            constant->destroyConstant();
    }
}

/* Erases what the constant-pointer rewrite replaced, once nothing uses
 * it: the variables (and the constants that become dead with them) until
 * nothing changes, then the old functions. */
void clccp_remove_replaced(llvm::Module &module, const llvm::ValueToValueMapTy &replaced,
                           const std::vector<llvm::Function *> &old_functions)
{
    for (bool changed = !replaced.empty(); changed;) {
        changed = false;
        llvm::SmallPtrSet<llvm::Constant *, 16> dead;
        for (llvm::GlobalVariable &variable : module.globals()) {
            if (!replaced.count(&variable))
                continue;
            if (variable.use_empty())
                changed |= dead.insert(&variable).second;
            for (llvm::User *user : variable.users())
                if (llvm::isa<llvm::ConstantExpr>(user))
                    changed |= clccp_collect_dead_constants(llvm::cast<llvm::Constant>(user), dead);
        }
        clccp_erase_dead(dead);
    }
    llvm::SmallPtrSet<llvm::Constant *, 16> dead;
    for (llvm::Function *function : old_functions)
        for (llvm::User *user : function->users())
            if (llvm::isa<llvm::ConstantExpr>(user))
                clccp_collect_dead_constants(llvm::cast<llvm::Constant>(user), dead);
    clccp_erase_dead(dead);
    /* One still used (from a global the rewrite left alone) stays, without
     * a body, for the later removal of what nothing reaches. */
    for (llvm::Function *function : old_functions)
        if (function->use_empty())
            function->eraseFromParent();
}

bool clccp_selected(const llvm::GlobalVariable &variable, const llvm::ValueToValueMapTy &replaced)
{
    auto *pointer = llvm::dyn_cast<llvm::PointerType>(variable.getValueType());
    if (pointer && pointer->getPointerElementType()->isFunctionTy())
        return false;
    return variable.getAddressSpace() == clccp_global_space && !replaced.count(&variable) &&
           !(variable.isDeclaration() && variable.hasExternalLinkage());
}

bool HandleProgramScopeVariables::runOnModule(llvm::Module &module)
{
    /* Gathered once: a second run would make a second structure. */
    if (module.getGlobalVariable("__bifl_psv_struct_ptr"))
        return false;
    llvm::ValueToValueMapTy replaced;
    std::vector<llvm::Function *> old_functions;
    for (llvm::GlobalVariable &variable : module.globals())
        if (variable.getAddressSpace() == clccp_global_space &&
            clcc_type_has_constant_pointer(variable.getValueType())) {
            old_functions = clcc_rewrite_constant_pointers(module, replaced);
            break;
        }

    for (llvm::GlobalVariable &variable : module.globals())
        if (clccp_selected(variable, replaced)) {
            psv_variable_list.push_back(&variable);
            psv_type_list.push_back(variable.getValueType());
        }
    if (psv_variable_list.empty()) {
        clccp_remove_replaced(module, replaced, old_functions);
        return !old_functions.empty();
    }

    llvm::LLVMContext &context = module.getContext();
    psv_struct_type = llvm::StructType::create(context, psv_type_list, "", false);
    auto *storage =
        new llvm::GlobalVariable(module, psv_struct_type, false, llvm::GlobalValue::ExternalLinkage, nullptr,
                                 "__bifl_psv_struct_ptr", nullptr, llvm::GlobalValue::NotThreadLocal,
                                 clccp_global_space);
    llvm::Type *i32 = llvm::Type::getInt32Ty(context);
    for (size_t i = 0; i < psv_variable_list.size(); ++i) {
        llvm::Constant *indices[2] = { llvm::ConstantInt::get(i32, 0), llvm::ConstantInt::get(i32, i) };
        psv_variable_list[i]->replaceAllUsesWith(
            llvm::ConstantExpr::getGetElementPtr(psv_struct_type, storage, indices, false));
    }
    psv_struct_type->setName("__bifl_psv_struct");

    /* A field without an initial value starts as zero, as a program-scope
     * variable does in OpenCL C. */
    llvm::SmallVector<llvm::Constant *, 16> fields;
    for (llvm::GlobalVariable *variable : psv_variable_list)
        fields.push_back(variable->hasInitializer() ? variable->getInitializer()
                                                    : llvm::Constant::getNullValue(variable->getValueType()));
    new llvm::GlobalVariable(module, psv_struct_type, true, llvm::GlobalValue::ExternalLinkage,
                             llvm::ConstantStruct::get(psv_struct_type, fields), "__bifl_psv_const_init");

    clccp_remove_replaced(module, replaced, old_functions);
    return true;
}

llvm::Pass *clccp_make_program_scope_pass()
{
    return new HandleProgramScopeVariables();
}

} // namespace

llvm::ModulePass *clcc_create_program_scope_pass()
{
    return new HandleProgramScopeVariables();
}

void llvm::initializeHandleProgramScopeVariablesPass(llvm::PassRegistry &registry)
{
    static std::once_flag once;
    clccp_register_pass(once, registry, "HandleProgramScopeVariables",
                        "Replace global program scope variables with struct accesses",
                        &HandleProgramScopeVariables::ID, clccp_make_program_scope_pass, false, false);
}
