/* The per-compile builtin lookup hook and the way it enters clang: clang
 * asks an external semantic source for ordinary names its own lookup does
 * not find, and the hook's source declares the builtin of that name and
 * gives the declarations back as the lookup's result. */
#include <clang/AST/ASTConsumer.h>
#include <clang/Sema/ExternalSemaSource.h>
#include <clang/Sema/Lookup.h>
#include <clang/Sema/Sema.h>
#include <clang/Sema/SemaConsumer.h>

#include <new>

#include "opencl/compiler/zuno_clcc_builtins.h"
#include "opencl/compiler/zuno_clcc_extensions.h"

struct clcc_builtin_lookup final : clang::ExternalSemaSource {
    /* clcc_match_builtin_size_t on 64-bit GPU targets, else null. */
    clcc_builtin_declarer (*size_t_matcher)(const char *name) = nullptr;
    clcc_extension_table extensions;
    clang::Sema *sema = nullptr;

    /* clang 14 does not initialise a source added after Sema exists; the
     * attach gives it its Sema. */
    void InitializeSema(clang::Sema &s) override { sema = &s; }
    void ForgetSema() override { sema = nullptr; }
    bool LookupUnqualified(clang::LookupResult &result, clang::Scope *scope) override;
};

clcc_builtin_lookup *clcc_builtin_lookup_create(uint32_t target_kind, uint32_t address_bits,
                                                uint32_t gpu_id, const clcc_extension_table *extensions)
{
    (void)gpu_id;
    clcc_set_declare_builtin_hook(clcc_declare_builtin);
    clcc_builtin_lookup *hook = new (std::nothrow) clcc_builtin_lookup();
    if (!hook)
        return nullptr;
    try {
        if (extensions)
            hook->extensions = *extensions;
    } catch (const std::bad_alloc &) {
        delete hook;
        return nullptr;
    }
    if (target_kind == CLCC_TARGET_KIND_GPU && address_bits == 64)
        hook->size_t_matcher = clcc_match_builtin_size_t;
    return hook;
}

void clcc_builtin_lookup_destroy(clcc_builtin_lookup *hook)
{
    delete hook;
}

bool clcc_builtin_lookup_run(clcc_builtin_lookup *hook, clang::ASTContext *context,
                             clang::Preprocessor *preprocessor, clang::Scope *scope,
                             clang::IdentifierResolver *resolver, const char *name)
{
    if (!hook || !name)
        return false;
    bool found = false;
    /* Both matchers are asked: a name may be known to both. */
    if (clcc_builtin_declarer declarer = clcc_match_builtin(name)) {
        declarer(&hook->extensions, context, preprocessor, scope, resolver);
        found = true;
    }
    if (hook->size_t_matcher)
        if (clcc_builtin_declarer declarer = hook->size_t_matcher(name)) {
            declarer(&hook->extensions, context, preprocessor, scope, resolver);
            found = true;
        }
    return found || clcc_declare_gpu_builtin(&hook->extensions, context, preprocessor, scope, resolver, name);
}

bool clcc_builtin_lookup::LookupUnqualified(clang::LookupResult &result, clang::Scope *scope)
{
    /* Redeclaration lookups name what the program declares (kernels,
     * parameters, variables): those never become builtins. */
    if (!sema || !sema->getLangOpts().OpenCL || result.isForRedeclaration() ||
        result.getLookupKind() != clang::Sema::LookupOrdinaryName)
        return false;
    const clang::DeclarationName name = result.getLookupName();
    const clang::IdentifierInfo *id = name.getAsIdentifierInfo();
    if (!id)
        return false;
    if (!scope)
        scope = sema->TUScope;
    if (!clcc_builtin_lookup_run(this, &sema->Context, &sema->PP, scope, &sema->IdResolver,
                                 id->getNameStart()))
        return false;
    for (auto it = sema->IdResolver.begin(name), end = sema->IdResolver.end(); it != end; ++it)
        if (clang::NamedDecl *decl = result.getAcceptableDecl(*it))
            result.addDecl(decl);
    result.resolveKind();
    return !result.empty();
}

void clcc_builtin_lookup_attach(clcc_builtin_lookup *hook, clang::Sema *sema)
{
    sema->addExternalSource(hook);
    hook->InitializeSema(*sema);
}

namespace {

class clccp_lookup_consumer final : public clang::SemaConsumer {
public:
    explicit clccp_lookup_consumer(clcc_builtin_lookup *hook) : hook_(hook) {}
    void InitializeSema(clang::Sema &sema) override { clcc_builtin_lookup_attach(hook_, &sema); }
    void ForgetSema() override { hook_->ForgetSema(); }

private:
    clcc_builtin_lookup *hook_;
};

}

std::unique_ptr<clang::ASTConsumer> clcc_builtin_lookup_consumer(clcc_builtin_lookup *hook)
{
    return std::make_unique<clccp_lookup_consumer>(hook);
}
