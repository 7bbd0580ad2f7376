/* What the front end's files share: the GPU target description, the state
 * of the run in progress (which the vendor attributes consult), the
 * front end's consumer of clang's declarations and the finishing of the
 * generated module. */
#ifndef ZUNO_CLCC_FRONTEND_PRIV_H
#define ZUNO_CLCC_FRONTEND_PRIV_H

#include <stdint.h>

#include <memory>
#include <vector>

#include <clang/Basic/Diagnostic.h>
#include <llvm/ADT/IntrusiveRefCntPtr.h>
#include <llvm/ADT/StringRef.h>

namespace clang {
class ASTConsumer;
class ASTContext;
class AnnotateAttr;
class Attr;
class CodeGenerator;
class Decl;
class FunctionDecl;
class Preprocessor;
class TargetInfo;
class TargetOptions;
} // namespace clang

namespace llvm {
class Module;
} // namespace llvm

struct clcc_builtin_lookup;
struct clcc_extension_table;

/* Registers what the front end adds to clang (its two attributes) and pins
 * the library, once per process; later calls return at once. */
void clccp_frontend_initialize();

/* clang's general builtins the front end makes known by name, once per
 * compile (the rest are declared by the lookup hook). */
void clccp_register_builtins(clang::Preprocessor &preprocessor);

/* The GPU target description for the triple of `options` ("kestrin" or
 * "kestrin32"), with the options installed as clang's factory would; null
 * for any other triple. */
llvm::IntrusiveRefCntPtr<clang::TargetInfo> clccp_create_target(const std::shared_ptr<clang::TargetOptions> &options);
/* The options a target description holds (the member clang's factory sets). */
std::shared_ptr<clang::TargetOptions> &clccp_target_options_of(clang::TargetInfo &target);

/* The diagnostics the front end adds to clang's. */
enum clccp_diagnostic : unsigned {
    CLCCP_DIAG_ATTRIBUTE_NOT_SUPPORTED,    /* "%0 attribute is not supported for this target" */
    CLCCP_DIAG_DUPLICATE_ATTRIBUTE,        /* warning */
    CLCCP_DIAG_REQUIRES_STRING,            /* "'%0' attribute requires parameter %1 to be a string" */
    CLCCP_DIAG_EXTENSION_NOT_FUNCTION,     /* warning, in no group */
    CLCCP_DIAG_REQUIRES_EXTENSION,         /* use of a declaration of a disabled extension */
    CLCCP_DIAG_FUNCTION_REQUIRES_EXTENSION,
    CLCCP_DIAG_BITWIDTH_MISMATCH,
    CLCCP_DIAG_ILLEGAL_VECTOR_SIZE,
    CLCCP_DIAG_COUNT
};

/* The run in progress on this thread, for the attribute handlers, which
 * clang calls without a way to reach the front end. Outside a run (another
 * clang user in the process) the attributes do nothing. */
struct clccp_run_state {
    clang::DiagnosticsEngine *diagnostics;
    bool warnings_ignored;
    bool warnings_are_errors;
    unsigned ids[CLCCP_DIAG_COUNT];
};

/* Sets up the state of a run on `diagnostics` and makes it current on this
 * thread until the object goes. */
class clccp_run_scope {
public:
    clccp_run_scope(clang::DiagnosticsEngine &diagnostics, bool warnings_ignored, bool warnings_are_errors);
    ~clccp_run_scope();
    clccp_run_scope(const clccp_run_scope &) = delete;
    clccp_run_scope &operator=(const clccp_run_scope &) = delete;

private:
    clccp_run_state state_;
    clccp_run_state *previous_;
};

/* The current run, or null. */
clccp_run_state *clccp_current_run();

/* Reports one of the front end's diagnostics at `location`; a warning is
 * ignored under -w and an error under -Werror. */
clang::DiagnosticBuilder clccp_report(clccp_run_state &run, clang::SourceLocation location, clccp_diagnostic id);

/* The vendor attributes are carried as annotations, told apart from a
 * program's own annotate attributes by their spelling. */
bool clccp_is_thread_limit_hint(const clang::Attr *attr);
bool clccp_is_opencl_extension(const clang::Attr *attr);
/* The limit of the first thread-limit hint of `decl`; false when none. */
bool clccp_thread_limit_hint(const clang::Decl *decl, uint32_t *limit);

/* What the front end learns of the program while clang parses it. */
struct clccp_program_facts {
    /* Kernel definitions, in the order clang emits them. */
    std::vector<const clang::FunctionDecl *> kernels;
    /* Function definitions carrying a vendor attribute. */
    std::vector<const clang::FunctionDecl *> annotated;
};

/* The consumer that runs beside clang's code generator: it gives Sema the
 * front end's extension support (and, with -cl-qxr-svm below OpenCL C 2.0,
 * the atomic type names), checks every top-level declaration (calls of
 * declarations that need an extension, vector sizes) and fills `facts`.
 * `extensions` must outlive it. */
std::unique_ptr<clang::ASTConsumer> clccp_frontend_consumer(const clcc_extension_table &extensions,
                                                            bool cl20_atomics, clccp_program_facts *facts);

/* Finishes a generated module: pipe types under the system's names, kernels
 * and their calls with the C calling convention, the vendor attributes out
 * of the annotations, and the kernel records ("qxr_thread_limit_hint",
 * "kernel_attributes", "opencl.kernels"). */
void clccp_finish_module(llvm::Module &module, clang::ASTContext &context, clang::CodeGenerator &codegen,
                         const clccp_program_facts &facts);
/* At OpenCL C 2.0 and later: block invoke functions a launch can run as
 * kernels (after the ordinary ones in "opencl.kernels"), "blc" on every
 * launch and block call, and the warning for launched blocks that use
 * pointers into private or local memory. */
void clccp_finish_blocks(llvm::Module &module, clang::ASTContext &context);
/* The GPU builtins the program calls ("__builtin_kestrin_" names) as calls
 * of their intrinsics; arguments no form of a builtin's intrinsic takes are
 * an error naming it. */
void clccp_lower_gpu_builtins(llvm::Module &module, clang::DiagnosticsEngine &diagnostics);

/* The finishing step's builtin and block work alone, as a run does it:
 * clccp_lower_gpu_builtins, then clccp_finish_blocks. */
void clccp_finish_builtins_and_blocks(llvm::Module &module, clang::ASTContext &context);

/* Called, when set, by every run with the generated module before it is
 * finished and the AST still live, so that a benchmark can time the
 * finishing work on copies of the module apart from clang's parse and code
 * generation. One observer per process, set while no run is in progress;
 * null clears it. The driver never sets one. */
typedef void (*clccp_unfinished_module_observer)(const llvm::Module &module, clang::ASTContext &context, void *data);
void clccp_observe_unfinished_modules(clccp_unfinished_module_observer observer, void *data);


#endif
