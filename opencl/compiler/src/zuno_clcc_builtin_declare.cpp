/* Declaring one builtin overload in clang: type texts, the extension
 * requirement and the implicit function declaration. Allocates only in
 * clang's AST context, so nothing can throw through clang. */
#include <clang/AST/ASTContext.h>
#include <clang/AST/Attr.h>
#include <clang/AST/Decl.h>
#include <clang/Lex/Preprocessor.h>
#include <clang/Sema/IdentifierResolver.h>
#include <clang/Sema/Scope.h>
#include <llvm/ADT/SmallVector.h>

#include "opencl/compiler/src/zuno_clcc_frontend_priv.h"
#include "opencl/compiler/zuno_clcc_builtins.h"
#include "opencl/compiler/zuno_clcc_extensions.h"

/* The highest address-space number a type text may give: clang keeps the
 * target's numbers after its own, in 23 bits. */
static const uint64_t clccp_max_space =
    clang::Qualifiers::MaxAddressSpace - (unsigned)clang::LangAS::FirstTargetAddressSpace;

/* The front end's numbering (1 global, 2 local, 3 constant, 4 generic) as
 * clang's address spaces; other numbers are the target's own. */
static clang::LangAS clccp_lang_as(uint64_t space)
{
    switch (space) {
    case 1:
        return clang::LangAS::opencl_global;
    case 2:
        return clang::LangAS::opencl_local;
    case 3:
        return clang::LangAS::opencl_constant;
    case 4:
        return clang::LangAS::opencl_generic;
    default:
        return clang::getLangASFromTargetAS((unsigned)space);
    }
}

/* The type a name declares at file scope: a typedef's underlying type,
 * another type declaration's type. */
static clang::QualType clccp_file_scope_type(clang::ASTContext *context,
                                             clang::Preprocessor *preprocessor, llvm::StringRef name)
{
    clang::IdentifierInfo &id = preprocessor->getIdentifierTable().get(name);
    clang::QualType found;
    for (clang::NamedDecl *decl : context->getTranslationUnitDecl()->lookup(clang::DeclarationName(&id))) {
        if (decl->isInvalidDecl())
            continue;
        /* A record keeps its typedef's name: clang's enqueue_kernel
         * check asks for an argument spelled "ndrange_t". */
        if (auto *alias = llvm::dyn_cast<clang::TypedefNameDecl>(decl))
            return alias->getUnderlyingType()->isRecordType() ? context->getTypedefType(alias)
                                                              : alias->getUnderlyingType();
        if (auto *type = llvm::dyn_cast<clang::TypeDecl>(decl))
            if (found.isNull())
                found = context->getTypeDeclType(type);
    }
    return found;
}

clang::QualType clcc_builtin_type_from_string(clang::ASTContext *context,
                                              clang::Preprocessor *preprocessor, const char *text)
{
    unsigned pointers = 0;
    bool is_const = false, is_volatile = false;
    uint64_t space = 0;
    const char *s = text;
    for (;;) {
        if (*s == '*') {
            ++pointers;
            ++s;
        } else if (*s == '!') {
            /* An unknown letter after '!' is read again as a mark or as the
             * start of the name. */
            ++s;
            if (*s == 'C')
                is_const = true;
            else if (*s == 'V')
                is_volatile = true;
            if (*s == 'C' || *s == 'V' || *s == 'B' || *s == 'R' || *s == 'W')
                ++s;
        } else if (*s == '%') {
            /* Digit groups run together: "%1%2" is space 12. */
            for (++s; *s >= '0' && *s <= '9'; ++s) {
                space = space * 10 + (uint64_t)(*s - '0');
                if (space > clccp_max_space)
                    return clang::QualType();
            }
        } else {
            break;
        }
    }
    if (!*s)
        return clang::QualType();
    clang::QualType type = clccp_file_scope_type(context, preprocessor, s);
    if (type.isNull())
        return type;
    /* A pointee without an address space is private, as OpenCL C makes an
     * unqualified pointee of a parameter. */
    clang::LangAS as = space ? clccp_lang_as(space)
                             : pointers ? clang::LangAS::opencl_private : clang::LangAS::Default;
    if (as != clang::LangAS::Default) {
        if (type.getAddressSpace() != clang::LangAS::Default && type.getAddressSpace() != as)
            return clang::QualType();
        type = context->getAddrSpaceQualType(type, as);
    }
    if (is_const)
        type = type.withConst();
    if (is_volatile)
        type = type.withVolatile();
    for (unsigned i = 0; i < pointers; ++i)
        type = context->getPointerType(type);
    return type;
}

void clcc_set_opencl_extension(clang::ASTContext *context, clang::Decl *decl, llvm::StringRef extension)
{
    /* A spelled attribute kind, so that printing and diagnostics can name
     * it; implicit, which keeps it apart from a program's own annotations. */
    clang::AttributeCommonInfo info(clang::SourceRange(), clang::AttributeCommonInfo::AT_Annotate,
                                    clang::AttributeCommonInfo::AS_GNU);
    decl->addAttr(clang::AnnotateAttr::CreateImplicit(*context, extension, nullptr, 0, info));
}

llvm::StringRef clcc_opencl_extension(const clang::Decl *decl)
{
    /* Implicit ones come from the declare hook, spelled ones from the
     * program's own opencl_extension attributes. */
    for (const clang::AnnotateAttr *attr : decl->specific_attrs<clang::AnnotateAttr>())
        if (attr->isImplicit() || clccp_is_opencl_extension(attr))
            return attr->getAnnotation();
    return llvm::StringRef();
}

void clcc_declare_builtin(const clcc_extension_table *extensions, clang::ASTContext *context,
                          clang::Preprocessor *preprocessor, clang::Scope *scope,
                          clang::IdentifierResolver *resolver, const char *name,
                          const clcc_builtin_overload *record)
{
    if (!context || !preprocessor || !name || !record)
        return;
    const unsigned version = context->getLangOpts().OpenCLVersion;
    const int min_version = clcc_builtin_min_version(record->flags);
    if (min_version > 0 && version < (unsigned)min_version)
        return;
    /* Target support, not the program's pragmas: a call of a declared
     * overload is checked against those by the front end. */
    if (record->extension && clcc_extension_macro_index(record->extension) >= 0 &&
        !clcc_extension_supported(extensions, record->extension, version))
        return;

    const clang::QualType result = clcc_builtin_type_from_string(context, preprocessor, record->return_type);
    if (result.isNull())
        return;
    const unsigned count = clcc_builtin_param_count(record->flags);
    llvm::SmallVector<clang::QualType, CLCC_BUILTIN_MAX_PARAMS> params;
    for (unsigned i = 0; i < count; ++i) {
        params.push_back(clcc_builtin_type_from_string(context, preprocessor, record->param_types[i]));
        if (params.back().isNull())
            return;
    }
    clang::FunctionProtoType::ExtProtoInfo info;
    info.Variadic = (record->flags & CLCC_BUILTIN_VARIADIC) != 0;
    const clang::QualType type = context->getFunctionType(result, params, info);

    clang::TranslationUnitDecl *unit = context->getTranslationUnitDecl();
    clang::IdentifierInfo &id = preprocessor->getIdentifierTable().get(name);
    clang::FunctionDecl *fn = clang::FunctionDecl::Create(
        *context, unit, clang::SourceLocation(), clang::SourceLocation(), clang::DeclarationName(&id), type,
        nullptr, clang::SC_None, /*UsesFPIntrin=*/false, /*isInlineSpecified=*/false,
        /*hasWrittenPrototype=*/true);
    fn->addAttr(clang::OverloadableAttr::CreateImplicit(*context));
    if (record->extension)
        clcc_set_opencl_extension(context, fn, record->extension);
    if (record->flags & CLCC_BUILTIN_CONST)
        fn->addAttr(clang::ConstAttr::CreateImplicit(*context));
    if (record->flags & CLCC_BUILTIN_PURE)
        fn->addAttr(clang::PureAttr::CreateImplicit(*context));
    if (record->flags & CLCC_BUILTIN_NODUPLICATE)
        fn->addAttr(clang::NoDuplicateAttr::CreateImplicit(*context));

    llvm::SmallVector<clang::ParmVarDecl *, CLCC_BUILTIN_MAX_PARAMS> parms;
    for (unsigned i = 0; i < count; ++i) {
        char param_name[4] = { 'a', (char)('0' + i % 10), 0, 0 };
        if (i >= 10) {
            param_name[1] = '1';
            param_name[2] = (char)('0' + i - 10);
        }
        clang::ParmVarDecl *parm = clang::ParmVarDecl::Create(
            *context, fn, clang::SourceLocation(), clang::SourceLocation(),
            &preprocessor->getIdentifierTable().get(param_name), params[i], nullptr, clang::SC_None,
            nullptr);
        parm->setScopeInfo(0, i);
        parms.push_back(parm);
    }
    fn->setParams(parms);

    unit->addDecl(fn);
    if (scope) {
        while (scope->getParent())
            scope = scope->getParent();
        scope->AddDecl(fn);
    }
    if (resolver)
        resolver->AddDecl(fn);
    fn->setImplicit();
}
