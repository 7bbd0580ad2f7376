/* The front-end context: clang's objects built in a fixed order with the
 * system's OpenCL settings, the warning, define and include steps, the
 * program's in-memory headers, and the teardown.
 *
 * clang 14 differs from what the set-up was first written for in three
 * places: the preprocessor owns the selector and builtin tables and needs
 * no module buffer cache; -w does not silence a warning raised to an error,
 * so -w maps every warning to ignored instead (void pointer arithmetic
 * stays an error); and the supported extensions of a target are a map of
 * names to flags, so the table's availability is applied before it is
 * handed over. */
#include <clang/AST/ASTContext.h>
#include <clang/Basic/Diagnostic.h>
#include <clang/Basic/DiagnosticIDs.h>
#include <clang/Basic/DiagnosticOptions.h>
#include <clang/Basic/FileManager.h>
#include <clang/Basic/FileSystemOptions.h>
#include <clang/Basic/LangOptions.h>
#include <clang/Basic/SourceManager.h>
#include <clang/Basic/TargetInfo.h>
#include <clang/Basic/TargetOptions.h>
#include <clang/Lex/DirectoryLookup.h>
#include <clang/Lex/HeaderSearch.h>
#include <clang/Lex/HeaderSearchOptions.h>
#include <clang/Lex/Preprocessor.h>
#include <clang/Lex/PreprocessorOptions.h>
#include <llvm/Support/MemoryBuffer.h>
#include <llvm/Support/Path.h>

#include "opencl/compiler/src/zuno_clcc_frontend_priv.h"
#include "opencl/compiler/zuno_clcc_builtins.h"
#include "opencl/compiler/zuno_clcc_driver.h"
#include "opencl/compiler/zuno_clcc_frontend.h"

namespace {

void clccp_raise_pointer_arithmetic(clang::DiagnosticsEngine &diagnostics)
{
    diagnostics.setSeverityForGroup(clang::diag::Flavor::WarningOrError, "pointer-arith",
                                    clang::diag::Severity::Error);
}

/* The table's answers as clang's map of supported extensions. */
void clccp_hand_over_extensions(const clcc_extension_table &extensions, uint32_t version,
                                clang::TargetInfo &target)
{
    llvm::StringMap<bool> &map = target.getSupportedOpenCLOpts();
    map.clear();
    for (const clcc_extension_entry &e : extensions.entries)
        map[e.name] = clcc_extension_supported(&extensions, e.name.c_str(), version);
}

} // namespace

clcc_frontend::clcc_frontend(clcc_driver &driver) : clang::ModuleLoader(false), driver_(driver)
{
    clccp_frontend_initialize();
    const uint32_t version = (uint32_t)driver.language_version;

    clcc_extension_table_init(&extensions_);
    target_options_ = std::make_shared<clang::TargetOptions>();
    clcc_extension_table_decide_support(&extensions_, version, driver.target.gpu_id,
                                        clcc_target_has_fp64(clcc_target_description(driver)));
    target_options_->Triple = driver.target.address_bits == 32 ? "kestrin32" : "kestrin";

    diagnostic_options_ = new clang::DiagnosticOptions();

    language_ = std::make_unique<clang::LangOptions>();
    clang::LangOptions &language = *language_;
    language.OpenCL = 1;
    language.OpenCLVersion = version;
    language.C99 = 1;
    language.CPlusPlus = 0;
    language.CPlusPlus11 = 0;
    language.LineComment = 1;
    language.Bool = 1;
    language.Half = 1;
    language.NativeHalfType = 1;
    language.NativeHalfArgsAndReturns = 1;
    language.setAddressSpaceMapMangling(clang::LangOptions::ASMM_On);
    language.setLaxVectorConversions(clang::LangOptions::LaxVectorConversionKind::None);
    language.SinglePrecisionConstants = (driver.codegen_flags & CLCC_CODEGEN_SINGLE_PRECISION_CONSTANT) != 0;
    language.FastMath = language.FastRelaxedMath = (driver.math_flags & CLCC_MATH_FAST_RELAXED) != 0;
    language.FiniteMathOnly = (driver.math_flags & CLCC_MATH_FINITE_ONLY) != 0;
    if (version == 200) {
        /* clang 14 asks for the generic address space and pipes apart. */
        language.Blocks = 1;
        language.OpenCLGenericAddressSpace = 1;
        language.OpenCLPipes = 1;
    }

    diagnostic_ids_ = new clang::DiagnosticIDs();
    diagnostics_ = std::make_unique<clang::DiagnosticsEngine>(diagnostic_ids_, diagnostic_options_,
                                                              &driver.build_log, /*ShouldOwnClient=*/false);
    target_ = clccp_create_target(target_options_);

    clang::FileSystemOptions file_system_options;
    file_manager_ = new clang::FileManager(file_system_options);
    source_manager_ = new clang::SourceManager(*diagnostics_, *file_manager_, /*UserFilesAreVolatile=*/false);
    header_search_options_ = std::make_shared<clang::HeaderSearchOptions>("/");
    header_search_ = std::make_unique<clang::HeaderSearch>(header_search_options_, *source_manager_, *diagnostics_,
                                                           language, target_.get());
    preprocessor_options_ = std::make_shared<clang::PreprocessorOptions>();
    preprocessor_ = std::make_unique<clang::Preprocessor>(preprocessor_options_, *diagnostics_, language,
                                                          *source_manager_, *header_search_, *this, nullptr,
                                                          /*OwnsHeaderSearch=*/false, clang::TU_Complete);
    ast_context_ = new clang::ASTContext(language, *source_manager_, preprocessor_->getIdentifierTable(),
                                         preprocessor_->getSelectorTable(), preprocessor_->getBuiltinInfo(),
                                         clang::TU_Complete);

    target_->adjust(*diagnostics_, language);
    clccp_hand_over_extensions(extensions_, version, *target_);
    /* The preprocessor initialises the builtin table for the target too. */
    preprocessor_->Initialize(*target_);
    ast_context_->InitBuiltinTypes(*target_);

    clccp_register_builtins(*preprocessor_);
    clccp_raise_pointer_arithmetic(*diagnostics_);
}

clcc_frontend::~clcc_frontend()
{
    /* The hook goes before the AST context it declared into; the clang
     * objects then go in the reverse order of their making. */
    clcc_builtin_lookup_destroy(builtin_lookup_);
    builtin_lookup_ = nullptr;
}

clcc_frontend *clcc_frontend::create(clcc_driver &driver, uint32_t *status)
{
    *status = 0;
    std::unique_ptr<clcc_frontend> frontend(new clcc_frontend(driver));

    /* -w wins over -Werror and -Wall, so it is applied last. */
    const uint8_t flags = driver.workgroup_flags;
    clang::DiagnosticsEngine &diagnostics = *frontend->diagnostics_;
    frontend->warnings_ignored_ = (flags & CLCC_WORKGROUP_NO_WARNINGS) != 0;
    frontend->warnings_are_errors_ = !frontend->warnings_ignored_ && (flags & CLCC_WORKGROUP_WARNINGS_ARE_ERRORS);
    if (flags & CLCC_WORKGROUP_ALL_WARNINGS)
        diagnostics.setSeverityForGroup(clang::diag::Flavor::WarningOrError, "all", clang::diag::Severity::Warning);
    if (flags & CLCC_WORKGROUP_WARNINGS_ARE_ERRORS)
        diagnostics.setWarningsAsErrors(true);
    if (frontend->warnings_ignored_) {
        diagnostics.setSeverityForAll(clang::diag::Flavor::WarningOrError, clang::diag::Severity::Ignored);
        clccp_raise_pointer_arithmetic(diagnostics);
    }

    uint32_t step = frontend->apply_define_options();
    if (step) {
        clcc_log_stream_create(driver.build_log) << "Failed to handle define build options";
        *status = step;
        return nullptr;
    }
    step = frontend->apply_include_options();
    if (step) {
        clcc_log_stream_create(driver.build_log) << "Failed to handle include build options";
        *status = step;
        return nullptr;
    }
    return frontend.release();
}

uint32_t clcc_frontend::apply_define_options()
{
    std::string text;
    for (const std::string &define : driver_.defines) {
        const size_t equals = define.find('=');
        text += "#define ";
        if (equals == std::string::npos) {
            text += define;
            text += " 1\n";
        } else {
            text.append(define, 0, equals);
            text += ' ';
            text.append(define, equals + 1, std::string::npos);
            text += '\n';
        }
    }
    clcc_extension_append_macros(&extensions_, (uint32_t)driver_.language_version, &text);
    predefines_ = std::move(text);
    preprocessor_->setPredefines(predefines_);
    return 0;
}

uint32_t clcc_frontend::apply_include_options()
{
    std::vector<clang::DirectoryLookup> directories;
    for (const std::string &name : driver_.include_dirs) {
        llvm::Expected<clang::DirectoryEntryRef> directory = file_manager_->getDirectoryRef(name);
        if (!directory) {
            llvm::consumeError(directory.takeError());
            clcc_log_stream_create(driver_.build_log) << "Failed to open directory '" << name << "'";
            return CLCC_STATUS_INVALID_BUILD_OPTIONS;
        }
        directories.emplace_back(*directory, clang::SrcMgr::C_User, /*isFramework=*/false);
    }
    /* Quoted and angled includes search the whole list, after the including
     * file's own directory for quoted ones. */
    header_search_->SetSearchPaths(std::move(directories), 0, 0, /*noCurDirSearch=*/false,
                                   llvm::DenseMap<unsigned, unsigned>());
    return 0;
}

uint32_t clcc_frontend::add_virtual_file(llvm::StringRef name, llvm::StringRef contents)
{
    const std::string path = llvm::sys::path::is_absolute(name) ? name.str() : "./" + name.str();
    /* The first registration wins, and a real file wins over any. */
    if (llvm::Expected<clang::FileEntryRef> existing = file_manager_->getFileRef(path))
        return 0;
    else
        llvm::consumeError(existing.takeError());
    const clang::FileEntry *entry = file_manager_->getVirtualFile(path, (off_t)contents.size(), 0);
    source_manager_->overrideFileContents(
        entry, llvm::MemoryBuffer::getMemBuffer(contents, "", /*RequiresNullTerminator=*/true));
    const clang::FileID id = source_manager_->createFileID(entry, clang::SourceLocation(), clang::SrcMgr::C_User);
    return id.isValid() ? 0 : CLCC_STATUS_COMPILE_FAILED;
}

void clcc_frontend::set_main_source(llvm::StringRef text)
{
    source_manager_->setMainFileID(source_manager_->createFileID(
        llvm::MemoryBuffer::getMemBuffer(text, "<source>", /*RequiresNullTerminator=*/true), clang::SrcMgr::C_User));
}

bool clcc_frontend::add_current_directory()
{
    llvm::Expected<clang::DirectoryEntryRef> directory = file_manager_->getDirectoryRef("./");
    if (!directory) {
        llvm::consumeError(directory.takeError());
        return false;
    }
    const clang::DirectoryLookup lookup(*directory, clang::SrcMgr::C_User, /*isFramework=*/false);
    header_search_->AddSearchPath(lookup, /*isAngled=*/true);
    header_search_->AddSearchPath(lookup, /*isAngled=*/false);
    return true;
}

void clcc_frontend::override_extension_support(const char *name, bool supported)
{
    clcc_extension_set_support(&extensions_, name, supported);
    clccp_hand_over_extensions(extensions_, (uint32_t)driver_.language_version, *target_);
}

clang::ModuleLoadResult clcc_frontend::loadModule(clang::SourceLocation, clang::ModuleIdPath,
                                                  clang::Module::NameVisibilityKind, bool)
{
    return clang::ModuleLoadResult();
}
