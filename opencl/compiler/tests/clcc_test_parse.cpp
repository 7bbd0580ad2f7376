/* clang 14 set up just enough to parse test sources. */
#include "clcc_test_parse.h"

#include <memory>

#include <clang/AST/ASTConsumer.h>
#include <clang/AST/ASTContext.h>
#include <clang/AST/Decl.h>
#include <clang/AST/Mangle.h>
#include <clang/Basic/Diagnostic.h>
#include <clang/Basic/DiagnosticIDs.h>
#include <clang/Basic/DiagnosticOptions.h>
#include <clang/Frontend/CompilerInstance.h>
#include <clang/Frontend/CompilerInvocation.h>
#include <clang/Frontend/FrontendActions.h>
#include <clang/Lex/PreprocessorOptions.h>
#include <llvm/Support/MemoryBuffer.h>

#include "opencl/compiler/zuno_clcc_names.h"

// Runs clang in-process over source text held in memory, and turns the declarations of its OpenCL
// header into a list of mangled names with a class for each parameter type. Both public entry
// points go through one runner, which builds a fresh compiler per call and returns true only when
// the action ran and no error was reported. The syntax check passes a plain action; the header
// listing passes one whose consumer appends to the caller's vector, which is emptied if the run
// fails. Diagnostics clients stay owned by the callers.
static bool clcc_test_run(const std::string &source, const std::vector<std::string> &arguments,
                          clang::DiagnosticConsumer &diagnostics, clang::FrontendAction &action)
{
    clang::CompilerInstance compiler;
    // Defaults come before the caller's arguments because the last value of a repeated option
    // wins: a later -cl-std=CL2.0 replaces the CL1.2 given here.
    std::vector<const char *> argv = { "-triple", "spir64-unknown-unknown", "-x", "cl", "-cl-std=CL1.2" };
    // argv holds bare pointers into the caller's strings, so `arguments` must stay alive and
    // unchanged until the invocation has been created.
    for (const std::string &a : arguments)
        argv.push_back(a.c_str());
    argv.push_back("input.cl");
    {
        /* The options first, so that the engine made next follows them. */
        clang::DiagnosticsEngine engine(new clang::DiagnosticIDs(), new clang::DiagnosticOptions(), &diagnostics,
                                        false);
        if (!clang::CompilerInvocation::CreateFromArgs(compiler.getInvocation(), argv, engine))
            return false;
    }
    compiler.getDiagnosticOpts().ShowCarets = false; /* no "N errors generated" on stderr */
    compiler.createDiagnostics(&diagnostics, /*ShouldOwnClient=*/false);
    // The buffer is a copy released to the compiler, which frees it; input.cl never has to exist
    // on disk.
    compiler.getPreprocessorOpts().addRemappedFile("input.cl",
                                                   llvm::MemoryBuffer::getMemBufferCopy(source).release());
    return compiler.ExecuteAction(action) && !compiler.getDiagnostics().hasErrorOccurred();
}

bool clcc_test_parse(const std::string &source, const std::vector<std::string> &arguments,
                     clang::DiagnosticConsumer &diagnostics)
{
    clang::SyntaxOnlyAction action;
    return clcc_test_run(source, arguments, diagnostics, action);
}

static uint32_t clcc_test_image_code(llvm::StringRef kind)
{
    // The position in this array is added to CLCC_PARAM_IMAGE1D, so the order must match that of
    // the image codes: image2d sits at index 3 and gives CLCC_PARAM_IMAGE1D + 3.
    static const char *const kinds[] = {
        "image1d", "image1d_array", "image1d_buffer", "image2d", "image2d_array", "image2d_depth",
        "image2d_array_depth", "image3d",
    };
    for (uint32_t k = 0; k < sizeof kinds / sizeof kinds[0]; ++k)
        if (kind == kinds[k])
            return CLCC_PARAM_IMAGE1D + k;
    return CLCC_PARAM_OTHER; /* multisampled images have no class of their own */
}

/* The class of a declared parameter type, as the name reader should find
 * it. */
static uint32_t clcc_test_code_of(clang::QualType type)
{
    type = type.getCanonicalType();
    // Vectors are classed by their element, so uint4 is unsigned like uint. Pointers are not
    // looked through: a pointer to uint is no builtin type and ends as CLCC_PARAM_OTHER.
    if (const auto *vector = type->getAs<clang::VectorType>())
        type = vector->getElementType().getCanonicalType();
    const auto *builtin = type->getAs<clang::BuiltinType>();
    if (!builtin)
        return CLCC_PARAM_OTHER;
    switch (builtin->getKind()) {
// The included list expands to one case per image type and access qualifier. The qualifier is not
// part of ImgType, so a read_only and a write_only image2d_t get the same code.
#define IMAGE_TYPE(ImgType, Id, SingletonId, Access, Suffix) \
    case clang::BuiltinType::Id:                              \
        return clcc_test_image_code(#ImgType);
#include <clang/Basic/OpenCLImageTypes.def>
    case clang::BuiltinType::UChar:
    case clang::BuiltinType::UShort:
    case clang::BuiltinType::UInt:
    case clang::BuiltinType::ULong:
    case clang::BuiltinType::UInt128:
        return CLCC_PARAM_UNSIGNED;
    default:
        return CLCC_PARAM_OTHER;
    }
}

namespace {

class clcc_test_collector : public clang::ASTConsumer {
public:
    explicit clcc_test_collector(std::vector<clcc_test_builtin> &out) : out_(out) {}

    void Initialize(clang::ASTContext &context) override { mangler_.reset(context.createMangleContext()); }

    bool HandleTopLevelDecl(clang::DeclGroupRef group) override
    {
        for (clang::Decl *decl : group) {
            const auto *function = llvm::dyn_cast<clang::FunctionDecl>(decl);
            if (!function || !function->hasAttr<clang::OverloadableAttr>() || !mangler_->shouldMangleDeclName(function))
                continue;
            clcc_test_builtin builtin;
            llvm::raw_string_ostream mangled(builtin.mangled);
            mangler_->mangleName(clang::GlobalDecl(function), mangled);
            mangled.flush();
            builtin.name = function->getName().str();
            for (const clang::ParmVarDecl *parameter : function->parameters())
                builtin.codes.push_back(clcc_test_code_of(parameter->getType()));
            /* "..." is a parameter type of its own; so is the "v" that
             * stands for an empty list. */
            if (function->isVariadic() || function->param_empty())
                builtin.codes.push_back(CLCC_PARAM_OTHER);
            out_.push_back(std::move(builtin));
        }
        return true;
    }

private:
    std::vector<clcc_test_builtin> &out_;
    // Set in Initialize, because a mangling context needs the ASTContext, which does not exist yet
    // when the consumer is constructed.
    std::unique_ptr<clang::MangleContext> mangler_;
};

class clcc_test_collect_action : public clang::ASTFrontendAction {
public:
    explicit clcc_test_collect_action(std::vector<clcc_test_builtin> &out) : out_(out) {}

protected:
    std::unique_ptr<clang::ASTConsumer> CreateASTConsumer(clang::CompilerInstance &, llvm::StringRef) override
    {
        return std::make_unique<clcc_test_collector>(out_);
    }

private:
    std::vector<clcc_test_builtin> &out_;
};

} // namespace

std::vector<clcc_test_builtin> clcc_test_header_builtins()
{
    std::vector<clcc_test_builtin> builtins;
    clang::IgnoringDiagConsumer quiet;
    clcc_test_collect_action action(builtins);
    const std::string source = std::string("#include \"") + CLCC_TEST_OPENCL_HEADER + "\"\n";
    // A failed run may already have added declarations, so the partial list is dropped and the
    // caller sees an empty one.
    if (!clcc_test_run(source, { "-cl-std=CL2.0" }, quiet, action))
        builtins.clear();
    return builtins;
}
