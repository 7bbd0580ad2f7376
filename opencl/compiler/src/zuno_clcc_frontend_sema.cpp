/* The front end's side of clang's semantic analysis: the extension support
 * Sema sees, the lookup hooks it asks, and the checks run on each top-level
 * declaration once clang has parsed it.
 *
 * The checks run after the declaration, not while clang builds each call,
 * so their errors come after clang's own for the same function; an
 * extension pragma inside a function body counts for the whole function. */
#include <clang/AST/ASTConsumer.h>
#include <clang/AST/ASTContext.h>
#include <clang/AST/Attr.h>
#include <clang/AST/Expr.h>
#include <clang/AST/Stmt.h>
#include <clang/Basic/Builtins.h>
#include <clang/Basic/OpenCLOptions.h>
#include <clang/Sema/ExternalSemaSource.h>
#include <clang/Sema/Lookup.h>
#include <clang/Sema/Scope.h>
#include <clang/Sema/Sema.h>
#include <clang/Sema/SemaConsumer.h>
#include <llvm/ADT/SmallVector.h>

#include <algorithm>

#include "opencl/compiler/src/zuno_clcc_frontend_priv.h"
#include "opencl/compiler/zuno_clcc_builtins.h"
#include "opencl/compiler/zuno_clcc_extensions.h"

namespace {

/* With -cl-qxr-svm below OpenCL C 2.0 the atomic type names exist as they
 * do in 2.0, declared when a program first names one. */
class clccp_atomic_types final : public clang::ExternalSemaSource {
public:
    explicit clccp_atomic_types(const clcc_extension_table &extensions) : extensions_(extensions) {}

    void InitializeSema(clang::Sema &sema) override { sema_ = &sema; }
    void ForgetSema() override { sema_ = nullptr; }

    bool LookupUnqualified(clang::LookupResult &result, clang::Scope *) override
    {
        if (!sema_ || result.isForRedeclaration() || result.getLookupKind() != clang::Sema::LookupOrdinaryName)
            return false;
        const clang::IdentifierInfo *id = result.getLookupName().getAsIdentifierInfo();
        if (!id)
            return false;
        const clang::QualType base = base_type(id->getName());
        if (base.isNull())
            return false;
        clang::ASTContext &context = sema_->Context;
        clang::TypedefDecl *alias = context.buildImplicitTypedef(context.getAtomicType(base), id->getName());
        sema_->PushOnScopeChains(alias, sema_->TUScope);
        result.addDecl(alias);
        result.resolveKind();
        return true;
    }

private:
    bool supported(const char *name) const
    {
        return clcc_extension_supported(&extensions_, name, sema_->getLangOpts().OpenCLVersion);
    }

    /* The type an atomic name wraps, under clang's conditions of OpenCL C
     * 2.0; null for any other name or an unsupported one. */
    clang::QualType base_type(llvm::StringRef name) const
    {
        clang::ASTContext &context = sema_->Context;
        const bool int64 = supported("cl_khr_int64_base_atomics") && supported("cl_khr_int64_extended_atomics");
        const bool pointer_sized = context.getTypeSize(context.getSizeType()) == 32 || int64;
        if (name == "atomic_int" || name == "atomic_flag")
            return context.IntTy;
        if (name == "atomic_uint")
            return context.UnsignedIntTy;
        if (name == "atomic_float")
            return context.FloatTy;
        if (name == "atomic_long" && int64)
            return context.LongTy;
        if (name == "atomic_ulong" && int64)
            return context.UnsignedLongTy;
        if (name == "atomic_double" && int64 && supported("cl_khr_fp64"))
            return context.DoubleTy;
        if (name == "atomic_size_t" && pointer_sized)
            return context.getSizeType();
        if (name == "atomic_intptr_t" && pointer_sized)
            return context.getIntPtrType();
        if (name == "atomic_uintptr_t" && pointer_sized)
            return context.getUIntPtrType();
        if (name == "atomic_ptrdiff_t" && pointer_sized)
            return context.getPointerDiffType();
        return clang::QualType();
    }

    const clcc_extension_table &extensions_;
    clang::Sema *sema_ = nullptr;
};

/* The checks of one top-level declaration: calls, in function bodies and
 * the blocks inside them, and vector typedefs. */
class clccp_checker {
public:
    clccp_checker(clang::Sema &sema, clccp_run_state &run) : sema_(sema), run_(run) {}

    void check(const clang::Decl *decl)
    {
        if (const auto *alias = llvm::dyn_cast<clang::TypedefNameDecl>(decl))
            check_vector(alias);
        else if (const auto *var = llvm::dyn_cast<clang::VarDecl>(decl))
            check(var->getInit());
        else if (const auto *fn = llvm::dyn_cast<clang::FunctionDecl>(decl))
            check(fn->getBody());
    }

private:
    /* Without recursion: expressions nest as deep as the program writes
     * them. */
    void check(const clang::Stmt *root)
    {
        llvm::SmallVector<const clang::Stmt *, 64> pending{ root };
        while (!pending.empty()) {
            const clang::Stmt *stmt = pending.pop_back_val();
            if (!stmt)
                continue;
            if (const auto *call = llvm::dyn_cast<clang::CallExpr>(stmt))
                check_call(call);
            else if (const auto *block = llvm::dyn_cast<clang::BlockExpr>(stmt))
                pending.push_back(block->getBody());
            else if (const auto *decls = llvm::dyn_cast<clang::DeclStmt>(stmt))
                /* Their initialisers are among the children. */
                for (const clang::Decl *decl : decls->decls())
                    if (const auto *alias = llvm::dyn_cast<clang::TypedefNameDecl>(decl))
                        check_vector(alias);
            /* Children in reverse, so calls are checked in source order. */
            const size_t first = pending.size();
            for (const clang::Stmt *child : stmt->children())
                pending.push_back(child);
            std::reverse(pending.begin() + first, pending.end());
        }
    }

    void check_call(const clang::CallExpr *call)
    {
        const clang::FunctionDecl *callee = call->getDirectCallee();
        if (!callee)
            return;
        const llvm::StringRef extension = clcc_opencl_extension(callee);
        if (!extension.empty() && !enabled(extension) && !needs_no_pragma(callee, extension)) {
            if (extension == "invalid")
                clccp_report(run_, call->getBeginLoc(), CLCCP_DIAG_BITWIDTH_MISMATCH) << callee;
            else
                clccp_report(run_, call->getBeginLoc(), CLCCP_DIAG_REQUIRES_EXTENSION)
                    << 1 << "" << extension << callee->getSourceRange();
            return;
        }
        switch (callee->getBuiltinID()) {
        case clang::Builtin::BIsub_group_reserve_read_pipe:
        case clang::Builtin::BIsub_group_reserve_write_pipe:
        case clang::Builtin::BIsub_group_commit_read_pipe:
        case clang::Builtin::BIsub_group_commit_write_pipe:
            if (!enabled("cl_khr_subgroups"))
                clccp_report(run_, call->getBeginLoc(), CLCCP_DIAG_FUNCTION_REQUIRES_EXTENSION)
                    << callee << "cl_khr_subgroups";
            break;
        default:
            break;
        }
    }

    /* OpenCL C has vectors of 2, 3, 4, 8 and 16 elements only. */
    void check_vector(const clang::TypedefNameDecl *alias)
    {
        if (const auto *vector = llvm::dyn_cast<clang::ExtVectorType>(alias->getUnderlyingType().getTypePtr())) {
            const unsigned n = vector->getNumElements();
            if (n != 2 && n != 3 && n != 4 && n != 8 && n != 16)
                clccp_report(run_, alias->getLocation(), CLCCP_DIAG_ILLEGAL_VECTOR_SIZE) << n;
        }
    }

    /* The 64-bit atomics only add functions, which clang-based compilers
     * declare under the extension's macro alone: programs call the library's
     * atom_ overloads without the pragma (the declare hook declares them only
     * where the extension is supported). A program's own opencl_extension
     * declarations still need it. */
    static bool needs_no_pragma(const clang::FunctionDecl *callee, llvm::StringRef extension)
    {
        if (extension != "cl_khr_int64_base_atomics" && extension != "cl_khr_int64_extended_atomics")
            return false;
        for (const clang::AnnotateAttr *attr : callee->specific_attrs<clang::AnnotateAttr>())
            if (attr->isImplicit() && attr->getAnnotation() == extension)
                return true;
        return false;
    }

    /* Enabled by the program, or core and supported at its version; a name
     * clang does not know is not enabled. */
    bool enabled(llvm::StringRef extension) const
    {
        return sema_.getOpenCLOptions().isAvailableOption(extension, sema_.getLangOpts());
    }

    clang::Sema &sema_;
    clccp_run_state &run_;
};

bool clccp_has_vendor_attribute(const clang::Decl *decl)
{
    for (const clang::Attr *attr : decl->attrs())
        if (clccp_is_thread_limit_hint(attr) || clccp_is_opencl_extension(attr))
            return true;
    return false;
}

class clccp_consumer final : public clang::SemaConsumer {
public:
    clccp_consumer(const clcc_extension_table &extensions, bool cl20_atomics, clccp_program_facts *facts)
        : extensions_(extensions), cl20_atomics_(cl20_atomics), facts_(facts)
    {
    }

    /* Runs first thing in clang's Sema initialisation, before it takes the
     * target's supported extensions. */
    void InitializeSema(clang::Sema &sema) override
    {
        sema_ = &sema;
        clang::OpenCLOptions &options = sema.getOpenCLOptions();
        const unsigned version = sema.getLangOpts().OpenCLVersion;
        /* The names clang does not know, the vendor extensions among them,
         * become known and take the extension pragma. */
        for (const clcc_extension_entry &e : extensions_.entries)
            if (!options.isKnown(e.name)) {
                options.acceptsPragma(e.name);
                options.support(e.name, clcc_extension_supported(&extensions_, e.name.c_str(), version));
            }
        if (cl20_atomics_ && version < 200) {
            atomic_types_ = std::make_unique<clccp_atomic_types>(extensions_);
            sema.addExternalSource(atomic_types_.get());
            atomic_types_->InitializeSema(sema);
        }
    }

    void ForgetSema() override
    {
        if (atomic_types_)
            atomic_types_->ForgetSema();
        sema_ = nullptr;
    }

    bool HandleTopLevelDecl(clang::DeclGroupRef group) override
    {
        clccp_run_state *run = clccp_current_run();
        for (clang::Decl *decl : group) {
            if (sema_ && run)
                clccp_checker(*sema_, *run).check(decl);
            const auto *fn = llvm::dyn_cast<clang::FunctionDecl>(decl);
            if (!fn || !fn->doesThisDeclarationHaveABody())
                continue;
            if (fn->hasAttr<clang::OpenCLKernelAttr>())
                facts_->kernels.push_back(fn);
            if (clccp_has_vendor_attribute(fn))
                facts_->annotated.push_back(fn);
        }
        return true;
    }

private:
    const clcc_extension_table &extensions_;
    bool cl20_atomics_;
    clccp_program_facts *facts_;
    clang::Sema *sema_ = nullptr;
    /* Outlives Sema: the consumer goes after it. */
    std::unique_ptr<clccp_atomic_types> atomic_types_;
};

} // namespace

std::unique_ptr<clang::ASTConsumer> clccp_frontend_consumer(const clcc_extension_table &extensions,
                                                            bool cl20_atomics, clccp_program_facts *facts)
{
    return std::make_unique<clccp_consumer>(extensions, cl20_atomics, facts);
}
