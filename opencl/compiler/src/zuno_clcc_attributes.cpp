/* The two vendor attributes of OpenCL C, added to clang 14 from outside
 * through its attribute registry, and the diagnostics the front end adds.
 *
 * qxr_thread_limit_hint(N) asks for a thread limit of N on a kernel; it
 * needs the extension cl_qxr_thread_limit_hint to be enabled.
 * opencl_extension("name") on a function makes every call of it depend on
 * that extension being enabled ("invalid": never callable). Both become
 * annotate attributes spelled with their own name, which the checks, the
 * kernel records and the builtin declarations read.
 *
 * clang and LLVM are never unloaded, while libzuno may be: the registry
 * entries are made once, at the front end's first use, after the library
 * has pinned itself, and never freed. */
#include <clang/AST/ASTContext.h>
#include <clang/AST/Attr.h>
#include <clang/AST/DeclTemplate.h>
#include <clang/AST/Expr.h>
#include <clang/Basic/DiagnosticIDs.h>
#include <clang/Basic/DiagnosticSema.h>
#include <clang/Basic/IdentifierTable.h>
#include <clang/Lex/Preprocessor.h>
#include <clang/Sema/ParsedAttr.h>
#include <clang/Sema/Sema.h>

#include <mutex>

#include "compiler/backend/zuno_backend.h"
#include "opencl/compiler/src/zuno_clcc_frontend_priv.h"

namespace {

const char clccp_hint_name[] = "qxr_thread_limit_hint";
const char clccp_extension_name[] = "opencl_extension";

/* The diagnostics' texts, in clccp_diagnostic order. */
struct clccp_diagnostic_text {
    clang::DiagnosticsEngine::Level level;
    const char *text;
};

const clccp_diagnostic_text clccp_diagnostic_texts[CLCCP_DIAG_COUNT] = {
    { clang::DiagnosticsEngine::Error, "%0 attribute is not supported for this target" },
    { clang::DiagnosticsEngine::Warning, "attribute %0 is already applied with different parameters" },
    { clang::DiagnosticsEngine::Error, "'%0' attribute requires parameter %1 to be a string" },
    { clang::DiagnosticsEngine::Warning, "OpenCL extension attribute can only be used with function" },
    { clang::DiagnosticsEngine::Error, "use of %select{type |declaration}0%1 requires %2 extension to be enabled" },
    { clang::DiagnosticsEngine::Error, "Using %0 function requires the extension '%1' to be enabled" },
    { clang::DiagnosticsEngine::Error, "Argument and result of function %0 must have the same bitwidth" },
    { clang::DiagnosticsEngine::Error, "illegal vector size (%0)" },
};

thread_local clccp_run_state *clccp_run = nullptr;

/* The annotation a vendor attribute becomes: spelled with the attribute's
 * own name, at `range`. */
clang::AttributeCommonInfo clccp_annotation_info(const clang::ParsedAttr &attribute, clang::SourceRange range)
{
    return clang::AttributeCommonInfo(attribute.getAttrName(), attribute.getScopeName(), range,
                                      attribute.getScopeLoc(), clang::AttributeCommonInfo::AT_Annotate,
                                      clang::AttributeCommonInfo::AS_GNU);
}

bool clccp_is_vendor(const clang::Attr *attr, llvm::StringRef name)
{
    const auto *annotation = llvm::dyn_cast<clang::AnnotateAttr>(attr);
    return annotation && !annotation->isImplicit() && annotation->getAttrName() &&
           annotation->getAttrName()->getName() == name;
}

struct clccp_thread_limit_hint_attribute final : clang::ParsedAttrInfo {
    clccp_thread_limit_hint_attribute()
    {
        static const Spelling spellings[] = { { clang::ParsedAttr::AS_GNU, clccp_hint_name } };
        Spellings = spellings;
        NumArgs = 1;
    }

    bool diagAppertainsToDecl(clang::Sema &sema, const clang::ParsedAttr &attribute,
                              const clang::Decl *decl) const override
    {
        if (!clccp_run || llvm::isa<clang::FunctionDecl>(decl))
            return true;
        sema.Diag(attribute.getLoc(), clang::diag::err_attribute_wrong_decl_type_str) << attribute << "functions";
        return false;
    }

    AttrHandling handleDeclAttribute(clang::Sema &sema, clang::Decl *decl,
                                     const clang::ParsedAttr &attribute) const override
    {
        if (!clccp_run)
            return NotHandled;
        clang::ASTContext &context = sema.getASTContext();
        if (sema.getLangOpts().OpenCL &&
            !sema.getOpenCLOptions().isAvailableOption("cl_qxr_thread_limit_hint", sema.getLangOpts())) {
            clccp_report(*clccp_run, attribute.getLoc(), CLCCP_DIAG_ATTRIBUTE_NOT_SUPPORTED) << attribute;
            return AttributeNotApplied;
        }
        if (!attribute.checkExactlyNumArgs(sema, 1))
            return AttributeNotApplied;
        /* An unsigned 32-bit integer constant, as clang checks its own. */
        const clang::Expr *argument = attribute.isArgExpr(0) ? attribute.getArgAsExpr(0) : nullptr;
        llvm::Optional<llvm::APSInt> value;
        if (!argument || argument->isTypeDependent() || !(value = argument->getIntegerConstantExpr(context))) {
            sema.Diag(attribute.getLoc(), clang::diag::err_attribute_argument_type)
                << attribute << clang::AANT_ArgumentIntegerConstant
                << (argument ? argument->getSourceRange() : attribute.getRange());
            return AttributeNotApplied;
        }
        if (!value->isIntN(32)) {
            sema.Diag(argument->getExprLoc(), clang::diag::err_ice_too_large)
                << llvm::toString(*value, 10, false) << 32 << 1;
            return AttributeNotApplied;
        }
        const uint32_t limit = (uint32_t)value->getZExtValue();
        uint32_t first = 0;
        if (clccp_thread_limit_hint(decl, &first) && first != limit)
            clccp_report(*clccp_run, attribute.getLoc(), CLCCP_DIAG_DUPLICATE_ATTRIBUTE) << attribute;
        clang::Expr *arguments[] = { clang::IntegerLiteral::Create(context, llvm::APInt(32, limit),
                                                                   context.UnsignedIntTy, attribute.getLoc()) };
        sema.AddAnnotationAttr(decl, clccp_annotation_info(attribute, clang::SourceRange(attribute.getLoc())),
                               clccp_hint_name, arguments);
        return AttributeApplied;
    }
};

struct clccp_opencl_extension_attribute final : clang::ParsedAttrInfo {
    clccp_opencl_extension_attribute()
    {
        static const Spelling spellings[] = { { clang::ParsedAttr::AS_GNU, clccp_extension_name } };
        Spellings = spellings;
        NumArgs = 1;
    }

    AttrHandling handleDeclAttribute(clang::Sema &sema, clang::Decl *decl,
                                     const clang::ParsedAttr &attribute) const override
    {
        if (!clccp_run)
            return NotHandled;
        if (!llvm::isa<clang::FunctionDecl>(decl) && !llvm::isa<clang::FunctionTemplateDecl>(decl)) {
            clccp_report(*clccp_run, decl->getLocation(), CLCCP_DIAG_EXTENSION_NOT_FUNCTION);
            return AttributeNotApplied;
        }
        const clang::StringLiteral *literal = nullptr;
        if (attribute.getNumArgs() == 1 && attribute.isArgExpr(0))
            literal = llvm::dyn_cast<clang::StringLiteral>(attribute.getArgAsExpr(0)->IgnoreParenCasts());
        if (!literal || !literal->isAscii()) {
            clccp_report(*clccp_run, attribute.getLoc(), CLCCP_DIAG_REQUIRES_STRING) << clccp_extension_name << 1;
            return AttributeNotApplied;
        }
        sema.AddAnnotationAttr(decl, clccp_annotation_info(attribute, attribute.getRange()), literal->getString(),
                               {});
        return AttributeApplied;
    }
};

/* clang reads its attribute registry once, on the first lookup of an
 * attribute it does not know itself: entries added after another clang
 * user's first lookup in this process would go unseen. */
void clccp_register_attributes()
{
    new clang::ParsedAttrInfoRegistry::Add<clccp_thread_limit_hint_attribute>(
        clccp_hint_name, "Thread limit hint of an OpenCL kernel");
    new clang::ParsedAttrInfoRegistry::Add<clccp_opencl_extension_attribute>(
        clccp_extension_name, "OpenCL extension a function needs");
    /* clang fills its list of registered attributes on that first lookup,
     * unguarded: do it here, under the once-guard, before two compiles can
     * race to it. */
    clang::IdentifierTable names;
    clang::ParsedAttrInfo::get(clang::AttributeCommonInfo(&names.get(clccp_hint_name), nullptr, clang::SourceRange(),
                                                          clang::SourceLocation(),
                                                          clang::AttributeCommonInfo::AS_GNU));
}

/* Identifiers of clang's general builtins that OpenCL C reaches by name; the
 * other builtin functions are declared by the lookup hook. */
const char *const clccp_named_builtins[] = {
    "__builtin_inff", "__builtin_nanf", "__builtin_uadd_overflow", "__builtin_usub_overflow",
    "__builtin_umul_overflow", "enqueue_kernel", "get_kernel_work_group_size",
    "get_kernel_preferred_work_group_size_multiple", "get_kernel_max_sub_group_size_for_ndrange",
    "get_kernel_sub_group_count_for_ndrange", "to_local", "to_private", "to_global", "read_pipe",
    "commit_read_pipe", "reserve_read_pipe", "work_group_commit_read_pipe", "work_group_reserve_read_pipe",
    "sub_group_commit_read_pipe", "sub_group_reserve_read_pipe", "write_pipe", "commit_write_pipe",
    "reserve_write_pipe", "work_group_commit_write_pipe", "work_group_reserve_write_pipe",
    "sub_group_commit_write_pipe", "sub_group_reserve_write_pipe", "get_pipe_max_packets",
    "get_pipe_num_packets",
};
constexpr size_t clccp_named_builtin_count = sizeof(clccp_named_builtins) / sizeof(clccp_named_builtins[0]);

/* Their builtin IDs (0: clang has no such builtin), found once: the table
 * of clang's general builtins is fixed. */
unsigned clccp_named_builtin_ids[clccp_named_builtin_count];

void clccp_find_named_builtins()
{
    clang::Builtin::Context builtins;
    for (size_t i = 0; i < clccp_named_builtin_count; ++i)
        for (unsigned id = clang::Builtin::NotBuiltin + 1; id < clang::Builtin::FirstTSBuiltin; ++id)
            if (strcmp(builtins.getName(id), clccp_named_builtins[i]) == 0) {
                clccp_named_builtin_ids[i] = id;
                break;
            }
}

} // namespace

void clccp_frontend_initialize()
{
    static std::once_flag once;
    std::call_once(once, [] {
        /* Pins the library before anything of it enters clang's registries. */
        kestrinInitializeBackend();
        clccp_register_attributes();
        clccp_find_named_builtins();
    });
}

void clccp_register_builtins(clang::Preprocessor &preprocessor)
{
    clang::IdentifierTable &identifiers = preprocessor.getIdentifierTable();
    for (size_t i = 0; i < clccp_named_builtin_count; ++i)
        if (clccp_named_builtin_ids[i])
            identifiers.get(clccp_named_builtins[i]).setBuiltinID(clccp_named_builtin_ids[i]);
}

clccp_run_scope::clccp_run_scope(clang::DiagnosticsEngine &diagnostics, bool warnings_ignored,
                                 bool warnings_are_errors)
    : previous_(clccp_run)
{
    state_.diagnostics = &diagnostics;
    state_.warnings_ignored = warnings_ignored;
    state_.warnings_are_errors = warnings_are_errors;
    clang::DiagnosticIDs &ids = *diagnostics.getDiagnosticIDs();
    for (unsigned i = 0; i < CLCCP_DIAG_COUNT; ++i) {
        /* clang gives a custom diagnostic the level it was made with, so
         * -w and -Werror are applied here. */
        clang::DiagnosticsEngine::Level level = clccp_diagnostic_texts[i].level;
        if (level == clang::DiagnosticsEngine::Warning && warnings_ignored)
            level = clang::DiagnosticsEngine::Ignored;
        else if (level == clang::DiagnosticsEngine::Warning && warnings_are_errors)
            level = clang::DiagnosticsEngine::Error;
        state_.ids[i] = ids.getCustomDiagID((clang::DiagnosticIDs::Level)level, clccp_diagnostic_texts[i].text);
    }
    clccp_run = &state_;
}

clccp_run_scope::~clccp_run_scope()
{
    clccp_run = previous_;
}

clccp_run_state *clccp_current_run()
{
    return clccp_run;
}

clang::DiagnosticBuilder clccp_report(clccp_run_state &run, clang::SourceLocation location, clccp_diagnostic id)
{
    return run.diagnostics->Report(location, run.ids[id]);
}

bool clccp_is_thread_limit_hint(const clang::Attr *attr)
{
    return clccp_is_vendor(attr, clccp_hint_name);
}

bool clccp_is_opencl_extension(const clang::Attr *attr)
{
    return clccp_is_vendor(attr, clccp_extension_name);
}

bool clccp_thread_limit_hint(const clang::Decl *decl, uint32_t *limit)
{
    for (const clang::AnnotateAttr *attr : decl->specific_attrs<clang::AnnotateAttr>())
        if (clccp_is_thread_limit_hint(attr) && attr->args_size() == 1) {
            *limit = (uint32_t)(*attr->args_begin())->EvaluateKnownConstInt(decl->getASTContext()).getZExtValue();
            return true;
        }
    return false;
}
