/* Blocks of OpenCL C 2.0 in the generated module.
 *
 * clang 14 lowers blocks itself: each literal's body is an internal
 * "<parent>_block_invoke[_N]" function, a launched block gets a wrapper
 * kernel "<invoke>_kernel" that only calls the invoke function, and calls
 * of block variables are direct calls, since OpenCL C allows no block-typed
 * parameters and every block use reaches exactly one literal. Here:
 * - an invoke function whose signature a launched kernel can have (void
 *   result, every parameter after the literal a `local void *`) becomes the
 *   kernel itself: "kernel_arg_name" with one "dummy_arg_name" per
 *   parameter and an entry in "opencl.kernels"; clang's wrapper goes, so
 *   one kernel stands for one block, and the launches pass its name, a
 *   constant string, by which the runtime creates it;
 * - every launch and every call of a block carries "blc", the invoke
 *   functions it can reach, by name;
 * - a launched block that uses a pointer into private or local memory
 *   (captured, or a program-scope variable named in its body) is warned of
 *   at the launch: such a pointer means nothing in the child's work-items.
 */
#include <string>

#include <clang/AST/ASTContext.h>
#include <clang/AST/Decl.h>
#include <clang/AST/Expr.h>
#include <clang/AST/ExprCXX.h>
/* GCC sees a null `this` in the header's lazy-pointer code on paths the
 * visitor never takes. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnonnull"
#include <clang/AST/RecursiveASTVisitor.h>
#pragma GCC diagnostic pop
#include <clang/Basic/Builtins.h>
#include <clang/Basic/Diagnostic.h>
#include <llvm/ADT/SmallPtrSet.h>
#include <llvm/ADT/SmallVector.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/GlobalVariable.h>
#include <llvm/IR/InstIterator.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Metadata.h>
#include <llvm/IR/Module.h>

#include "opencl/compiler/src/zuno_clcc_frontend_priv.h"

namespace {

/* clang's name of a block literal's invoke function: "_block_invoke" at
 * the end, or "_block_invoke_N" for a parent's later literals. */
bool clccp_is_block_invoke(const llvm::Function &fn)
{
    if (fn.isDeclaration() || !fn.hasLocalLinkage())
        return false;
    const llvm::StringRef name = fn.getName();
    llvm::StringRef stem = name.rtrim("0123456789");
    if (stem.size() != name.size() && !stem.consume_back("_"))
        return false;
    return stem.endswith("_block_invoke");
}

/* Whether a launched kernel can have the signature of `fn`: void result,
 * and every parameter after the block literal a pointer to i8 in local
 * memory, the lowering of `local void *`. */
bool clccp_fits_launch(const llvm::Function &fn, unsigned local_space)
{
    if (!fn.getReturnType()->isVoidTy())
        return false;
    llvm::Type *local_void = llvm::Type::getInt8PtrTy(fn.getContext(), local_space);
    for (const llvm::Argument &argument : fn.args())
        if (argument.getArgNo() > 0 && argument.getType() != local_void)
            return false;
    return true;
}

/* The function clang's launch wrapper `fn` calls, when `fn` is one: a body
 * of one call of a block invoke function with its own parameters, then
 * the return. */
llvm::Function *clccp_wrapped_invoke(llvm::Function &fn)
{
    if (fn.isDeclaration() || fn.size() != 1 || !fn.getName().endswith("_kernel"))
        return nullptr;
    llvm::BasicBlock &body = fn.getEntryBlock();
    auto *call = llvm::dyn_cast<llvm::CallInst>(&body.front());
    if (!call || body.size() != 2 || !llvm::isa<llvm::ReturnInst>(body.back()))
        return nullptr;
    llvm::Function *callee = call->getCalledFunction();
    if (!callee || !clccp_is_block_invoke(*callee) || callee->getFunctionType() != fn.getFunctionType())
        return nullptr;
    for (const llvm::Argument &argument : fn.args())
        if (call->getArgOperand(argument.getArgNo()) != &argument)
            return nullptr;
    return callee;
}

bool clccp_is_launch(const llvm::Function &callee)
{
    return callee.getName().startswith("__enqueue_kernel_");
}

/* The kernel a launch passes: clang 14 puts it fourth, or seventh in the
 * forms with events; the only function among the operands. */
llvm::Function *clccp_launched_function(llvm::CallInst &call)
{
    for (llvm::Value *argument : call.args())
        if (auto *fn = llvm::dyn_cast<llvm::Function>(argument->stripPointerCasts()))
            return fn;
    return nullptr;
}

void clccp_set_block_list(llvm::CallInst &call, const llvm::Function &target)
{
    llvm::LLVMContext &context = call.getContext();
    call.setMetadata("blc", llvm::MDTuple::get(context, { llvm::MDString::get(context, target.getName()) }));
}

/* The address space a pointer of `type` points into, when it is private
 * or local memory (clang 14 writes private as an explicit qualifier or
 * none); nothing for every other type. */
llvm::Optional<clang::LangAS> clccp_private_or_local_pointee(clang::QualType type)
{
    const auto *pointer = type->getAs<clang::PointerType>();
    if (!pointer)
        return llvm::None;
    const clang::LangAS space = pointer->getPointeeType().getCanonicalType().getAddressSpace();
    if (space == clang::LangAS::Default || space == clang::LangAS::opencl_private ||
        space == clang::LangAS::opencl_local)
        return space;
    return llvm::None;
}

/* Walks one launched block's body for the first reference to a captured
 * or program-scope pointer into private or local memory. */
class clccp_block_pointer_visitor final : public clang::RecursiveASTVisitor<clccp_block_pointer_visitor> {
public:
    bool VisitDeclRefExpr(clang::DeclRefExpr *ref)
    {
        llvm::Optional<clang::LangAS> space = clccp_private_or_local_pointee(ref->getType());
        if (!space)
            return true;
        const auto *variable = llvm::dyn_cast<clang::VarDecl>(ref->getDecl());
        const bool program_scope =
            variable && !llvm::isa<clang::ParmVarDecl>(variable) && variable->isFileVarDecl();
        if (ref->refersToEnclosingVariableOrCapture() || program_scope) {
            found = space;
            return false;
        }
        return true;
    }

    llvm::Optional<clang::LangAS> found;
};

/* The literal a launch's block argument names: the literal itself, or a
 * variable initialised by one. */
const clang::BlockDecl *clccp_launched_block(const clang::CallExpr &call)
{
    if (call.getNumArgs() < 4)
        return nullptr;
    const clang::Expr *argument = call.getArg(3);
    if (!argument->getType().getCanonicalType()->isBlockPointerType() && call.getNumArgs() > 6)
        argument = call.getArg(6);
    argument = argument->IgnoreParenImpCasts();
    if (const auto *ref = llvm::dyn_cast<clang::DeclRefExpr>(argument)) {
        const auto *variable = llvm::dyn_cast<clang::VarDecl>(ref->getDecl());
        if (!variable || !variable->getInit())
            return nullptr;
        const clang::Expr *init = variable->getInit();
        if (const auto *cleanups = llvm::dyn_cast<clang::ExprWithCleanups>(init))
            init = cleanups->getSubExpr();
        argument = init->IgnoreParenImpCasts();
    }
    const auto *literal = llvm::dyn_cast<clang::BlockExpr>(argument);
    return literal ? literal->getBlockDecl() : nullptr;
}

/* Warns at every launch whose block uses a pointer into private or local
 * memory: a capture first, else a reference in its body. */
class clccp_launch_checker final : public clang::RecursiveASTVisitor<clccp_launch_checker> {
public:
    explicit clccp_launch_checker(clang::DiagnosticsEngine &diagnostics)
        : diagnostics_(diagnostics),
          warning_(diagnostics.getCustomDiagID(clang::DiagnosticsEngine::Warning,
                                               "Blocks passed to enqueue_kernel cannot use %select{global|stack}0 "
                                               "variables that are a pointer type in the %select{local|private}1 "
                                               "address space"))
    {
    }

    bool VisitCallExpr(clang::CallExpr *call)
    {
        const clang::FunctionDecl *callee = call->getDirectCallee();
        if (!callee || callee->getBuiltinID() != clang::Builtin::BIenqueue_kernel)
            return true;
        /* Anything else reaches no literal clang would accept, and is not
         * checked. */
        const clang::BlockDecl *block = clccp_launched_block(*call);
        if (!block)
            return true;
        for (const clang::BlockDecl::Capture &capture : block->captures()) {
            llvm::Optional<clang::LangAS> space = clccp_private_or_local_pointee(capture.getVariable()->getType());
            if (space) {
                report(*call, true, *space);
                return true;
            }
        }
        clccp_block_pointer_visitor body;
        body.TraverseDecl(const_cast<clang::BlockDecl *>(block));
        if (body.found)
            report(*call, false, *body.found);
        return true;
    }

private:
    void report(const clang::CallExpr &call, bool captured, clang::LangAS space)
    {
        diagnostics_.Report(call.getBeginLoc(), warning_) << (captured ? 1 : 0)
                                                          << (space == clang::LangAS::opencl_local ? 0 : 1);
    }

    clang::DiagnosticsEngine &diagnostics_;
    unsigned warning_;
};

/* The launched kernel's name as a constant string of the module, made
 * once per kernel. */
llvm::Constant *clccp_launch_name(llvm::Module &module, const llvm::Function &kernel, unsigned constant_space)
{
    const std::string symbol = kernel.getName().str() + ".launch_name";
    llvm::GlobalVariable *text = module.getGlobalVariable(symbol, true);
    if (!text) {
        llvm::Constant *chars = llvm::ConstantDataArray::getString(module.getContext(), kernel.getName());
        text = new llvm::GlobalVariable(module, chars->getType(), true, llvm::GlobalValue::PrivateLinkage, chars,
                                        symbol, nullptr, llvm::GlobalValue::NotThreadLocal, constant_space);
        text->setUnnamedAddr(llvm::GlobalValue::UnnamedAddr::Global);
    }
    llvm::Constant *zero = llvm::ConstantInt::get(llvm::Type::getInt32Ty(module.getContext()), 0);
    llvm::Constant *indices[] = { zero, zero };
    return llvm::ConstantExpr::getInBoundsGetElementPtr(text->getValueType(), text, indices);
}

/* A request on the device names its kernel (the runtime creates it from
 * the program by that name), so the library's launch functions take the
 * name, a constant string, where clang passes the kernel's address. Each
 * launch function is declared again with that parameter, and its calls
 * pass the string; "blc" stays with them. */
void clccp_pass_launch_names(llvm::Module &module, unsigned constant_space)
{
    llvm::SmallVector<llvm::Function *, 4> launches;
    for (llvm::Function &fn : module)
        if (fn.isDeclaration() && clccp_is_launch(fn))
            launches.push_back(&fn);
    llvm::Type *name_type = llvm::Type::getInt8PtrTy(module.getContext(), constant_space);
    for (llvm::Function *old : launches) {
        llvm::SmallVector<llvm::CallInst *, 8> calls;
        int at = -1;
        for (llvm::User *user : old->users()) {
            auto *call = llvm::dyn_cast<llvm::CallInst>(user);
            if (!call || call->getCalledFunction() != old) {
                at = -2;
                break;
            }
            calls.push_back(call);
            for (unsigned i = 0; i < call->arg_size(); ++i)
                if (llvm::isa<llvm::Function>(call->getArgOperand(i)->stripPointerCasts()))
                    at = at < 0 || at == (int)i ? (int)i : -2;
        }
        if (calls.empty() || at < 0)
            continue;
        llvm::ArrayRef<llvm::Type *> old_params = old->getFunctionType()->params();
        llvm::SmallVector<llvm::Type *, 10> params(old_params.begin(), old_params.end());
        params[at] = name_type;
        auto *type = llvm::FunctionType::get(old->getReturnType(), params, old->isVarArg());
        llvm::Function *fn = llvm::Function::Create(type, old->getLinkage(), "", &module);
        fn->takeName(old);
        fn->copyAttributesFrom(old);
        for (llvm::CallInst *call : calls) {
            auto *kernel = llvm::cast<llvm::Function>(call->getArgOperand(at)->stripPointerCasts());
            llvm::SmallVector<llvm::Value *, 10> args(call->arg_begin(), call->arg_end());
            args[at] = clccp_launch_name(module, *kernel, constant_space);
            llvm::CallInst *made = llvm::CallInst::Create(type, fn, args, "", call);
            made->setCallingConv(call->getCallingConv());
            made->setAttributes(call->getAttributes());
            made->copyMetadata(*call);
            made->takeName(call);
            call->replaceAllUsesWith(made);
            call->eraseFromParent();
        }
        old->eraseFromParent();
    }
}

/* The kernel queries of a block (get_kernel_work_group_size and its
 * kin) give the same answer for every kernel of the device: the block's
 * function is not needed, and a function's address is nothing a kernel
 * can hold, so the calls pass none. */
void clccp_drop_query_blocks(llvm::Module &module)
{
    for (llvm::Function &fn : module) {
        if (!fn.isDeclaration() || !fn.getName().startswith("__get_kernel_") || fn.arg_size() == 0)
            continue;
        for (llvm::User *user : fn.users()) {
            auto *call = llvm::dyn_cast<llvm::CallInst>(user);
            if (!call || call->getCalledFunction() != &fn)
                continue;
            for (unsigned i = 0; i < call->arg_size(); ++i) {
                llvm::Value *argument = call->getArgOperand(i);
                if (llvm::isa<llvm::Function>(argument->stripPointerCasts()))
                    call->setArgOperand(i, llvm::Constant::getNullValue(argument->getType()));
            }
        }
    }
}

} // namespace

void clccp_finish_blocks(llvm::Module &module, clang::ASTContext &context)
{
    if (!context.getLangOpts().OpenCL || context.getLangOpts().OpenCLVersion < 200)
        return;
    llvm::LLVMContext &llvm_context = module.getContext();
    const unsigned local_space = context.getTargetAddressSpace(clang::LangAS::opencl_local);

    /* Launches pass the invoke function; the wrappers go. */
    llvm::SmallVector<llvm::Function *, 8> wrappers;
    for (llvm::Function &fn : module)
        if (llvm::Function *invoke = clccp_wrapped_invoke(fn)) {
            fn.replaceAllUsesWith(invoke);
            wrappers.push_back(&fn);
        }
    for (llvm::Function *wrapper : wrappers)
        if (wrapper->use_empty())
            wrapper->eraseFromParent();

    /* clang marks the functions it makes for blocks optnone, which would
     * keep them from being inlined like every other function of a kernel. */
    llvm::SmallPtrSet<const llvm::Function *, 8> invokes;
    for (llvm::Function &fn : module)
        if (clccp_is_block_invoke(fn)) {
            invokes.insert(&fn);
            fn.removeFnAttr(llvm::Attribute::OptimizeNone);
        }

    llvm::NamedMDNode *kernels = nullptr;
    for (llvm::Function &fn : module) {
        if (!invokes.count(&fn) || !clccp_fits_launch(fn, local_space))
            continue;
        llvm::SmallVector<llvm::Metadata *, 4> names(fn.arg_size(),
                                                     llvm::MDString::get(llvm_context, "dummy_arg_name"));
        fn.setMetadata("kernel_arg_name", llvm::MDNode::get(llvm_context, names));
        /* A kernel is found by its name after linking. */
        fn.setLinkage(llvm::GlobalValue::ExternalLinkage);
        if (!kernels)
            kernels = module.getOrInsertNamedMetadata("opencl.kernels");
        kernels->addOperand(llvm::MDNode::get(llvm_context, { llvm::ValueAsMetadata::get(&fn) }));
    }

    for (llvm::Function &fn : module)
        for (llvm::Instruction &instruction : llvm::instructions(fn)) {
            auto *call = llvm::dyn_cast<llvm::CallInst>(&instruction);
            llvm::Function *callee = call ? call->getCalledFunction() : nullptr;
            if (!callee)
                continue;
            if (invokes.count(callee)) {
                clccp_set_block_list(*call, *callee);
            } else if (clccp_is_launch(*callee)) {
                llvm::Function *launched = clccp_launched_function(*call);
                if (launched && invokes.count(launched))
                    clccp_set_block_list(*call, *launched);
            }
        }

    clccp_pass_launch_names(module, context.getTargetAddressSpace(clang::LangAS::opencl_constant));
    clccp_drop_query_blocks(module);

    /* Launches are in function bodies, or in block literals initialising
     * program-scope variables: the many prototypes (the header's) need no
     * walk. */
    clccp_launch_checker checker(context.getDiagnostics());
    for (clang::Decl *decl : context.getTranslationUnitDecl()->decls()) {
        const auto *fn = llvm::dyn_cast<clang::FunctionDecl>(decl);
        const auto *variable = llvm::dyn_cast<clang::VarDecl>(decl);
        if ((fn && fn->doesThisDeclarationHaveABody()) || (variable && variable->hasInit()))
            checker.TraverseDecl(decl);
    }
}
