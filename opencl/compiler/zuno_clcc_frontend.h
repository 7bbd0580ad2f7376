/* The OpenCL C front end: one clcc_frontend per compile turns the program's
 * source into an LLVM module through clang 14.
 *
 * The context builds every clang object itself (clang's CompilerInstance
 * would recreate the target), for the GPU targets "kestrin" (64-bit
 * addresses) and "kestrin32", with the driver's settings: language version,
 * warnings, defines, include directories. Its predefines are the defines,
 * the supported extensions' macros, the version macros and the embedded
 * header. OpenCL C builtin functions are declared on first use by the
 * builtin lookup hook; the vendor attributes qxr_thread_limit_hint and
 * opencl_extension and their checks are active only inside its runs. The
 * generated module carries the kernel records the middle end and the
 * kernel-argument queries read.
 *
 * A context is used by one thread, run once and destroyed. clang's errors
 * and warnings go to the driver's build log; allocation failures propagate
 * as std::bad_alloc. C++ with clang types. */
#ifndef ZUNO_CLCC_FRONTEND_H
#define ZUNO_CLCC_FRONTEND_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include <clang/Lex/ModuleLoader.h>
#include <llvm/ADT/IntrusiveRefCntPtr.h>
#include <llvm/ADT/StringRef.h>

#include "opencl/compiler/zuno_clcc_extensions.h"

namespace clang {
class ASTContext;
class DiagnosticIDs;
class DiagnosticOptions;
class DiagnosticsEngine;
class FileManager;
class HeaderSearch;
class HeaderSearchOptions;
class LangOptions;
class Preprocessor;
class PreprocessorOptions;
class SourceManager;
class TargetInfo;
class TargetOptions;
} // namespace clang

namespace llvm {
class LLVMContext;
class Module;
} // namespace llvm

struct clcc_driver;
struct clcc_builtin_lookup;

class clcc_frontend final : public clang::ModuleLoader {
public:
    /* A context for `driver` (which must outlive it) with its warning
     * options, defines and include directories applied; *status is 0. On
     * failure null, with the reason in the build log and *status 32 (an
     * include directory that does not exist). */
    static clcc_frontend *create(clcc_driver &driver, uint32_t *status);
    ~clcc_frontend() override;
    clcc_frontend(const clcc_frontend &) = delete;
    clcc_frontend &operator=(const clcc_frontend &) = delete;

    /* Registers an in-memory header: "./" + name for a relative name. The
     * contents are referenced, must be followed by a zero byte and stay
     * valid until the context is destroyed. A path that already resolves
     * (a real file, or a header registered before) is kept: 0 either way,
     * 60 when clang gives the new file no valid file ID. */
    uint32_t add_virtual_file(llvm::StringRef name, llvm::StringRef contents);

    /* Makes `text` the main file, a memory buffer named "<source>". The
     * text is referenced and must be followed by a zero byte. */
    void set_main_source(llvm::StringRef text);
    /* Adds the process's current directory "./" to the end of both the
     * quoted and the angled include search; false when it cannot be
     * opened. */
    bool add_current_directory();

    /* Parses the main file and generates its module in `context`: 0 with
     * *module set, or 60 with *module null when the program had errors
     * (reported to the build log). Run once. clang runs on a thread of the
     * front end's with a large stack while the caller waits. */
    uint32_t run(llvm::StringRef module_name, llvm::LLVMContext &context, std::unique_ptr<llvm::Module> *module);

    /* Changes what the target supports before the run, as the extension
     * table's set-support does ("+name", "-name", "all"): for offline tools
     * and tests. The predefined macros were written at creation and stay. */
    void override_extension_support(const char *name, bool supported);

    clang::FileManager &file_manager() { return *file_manager_; }
    clang::SourceManager &source_manager() { return *source_manager_; }
    clang::HeaderSearch &header_search() { return *header_search_; }
    clang::ASTContext &ast_context() { return *ast_context_; }
    clang::Preprocessor &preprocessor() { return *preprocessor_; }
    const clang::TargetInfo &target() const { return *target_; }
    const clcc_extension_table &extensions() const { return extensions_; }
    /* The run's builtin lookup hook (null before the run). */
    clcc_builtin_lookup *builtin_lookup() const { return builtin_lookup_; }

    /* clang's module loader: OpenCL C loads no modules. */
    clang::ModuleLoadResult loadModule(clang::SourceLocation, clang::ModuleIdPath,
                                       clang::Module::NameVisibilityKind, bool) override;
    void createModuleFromSource(clang::SourceLocation, llvm::StringRef, llvm::StringRef) override {}
    void makeModuleVisible(clang::Module *, clang::Module::NameVisibilityKind, clang::SourceLocation) override {}
    clang::GlobalModuleIndex *loadGlobalModuleIndex(clang::SourceLocation) override { return nullptr; }
    bool lookupMissingImports(llvm::StringRef, clang::SourceLocation) override { return false; }

private:
    explicit clcc_frontend(clcc_driver &driver);
    uint32_t apply_define_options();
    uint32_t apply_include_options();
    uint32_t run_on_this_thread(llvm::StringRef module_name, llvm::LLVMContext &context,
                                std::unique_ptr<llvm::Module> *module);

    clcc_driver &driver_;
    clcc_extension_table extensions_;
    std::shared_ptr<clang::TargetOptions> target_options_;
    llvm::IntrusiveRefCntPtr<clang::DiagnosticOptions> diagnostic_options_;
    std::unique_ptr<clang::LangOptions> language_;
    llvm::IntrusiveRefCntPtr<clang::DiagnosticIDs> diagnostic_ids_;
    std::unique_ptr<clang::DiagnosticsEngine> diagnostics_;
    llvm::IntrusiveRefCntPtr<clang::TargetInfo> target_;
    llvm::IntrusiveRefCntPtr<clang::FileManager> file_manager_;
    llvm::IntrusiveRefCntPtr<clang::SourceManager> source_manager_;
    std::shared_ptr<clang::HeaderSearchOptions> header_search_options_;
    std::unique_ptr<clang::HeaderSearch> header_search_;
    std::shared_ptr<clang::PreprocessorOptions> preprocessor_options_;
    std::unique_ptr<clang::Preprocessor> preprocessor_;
    llvm::IntrusiveRefCntPtr<clang::ASTContext> ast_context_;
    clcc_builtin_lookup *builtin_lookup_ = nullptr;
    std::string predefines_; /* the define step's text; the run completes it */
    bool warnings_ignored_ = false;
    bool warnings_are_errors_ = false;
};

/* The predefines of a run: the define step's text, then the version macros,
 * the address-width typedefs, the atomics switch, the embedded header and
 * the default extension pragmas. */
std::string clcc_frontend_predefines(const std::string &define_text, uint32_t version, int32_t address_bits,
                                     bool cl20_atomics, bool has_fp64);

/* The embedded header's text. */
llvm::StringRef clcc_embedded_header();

#endif
