/* The OpenCL middle end's own passes over a program's module, and the name
 * tables they and the builtin rewriters read.
 *
 * Passes: the trivial-builtin rewriting pass (convert_, as_, relational
 * tests, vload/vstore and select become plain IR), the recursion check, the
 * noduplicate propagation and the native-math redirect of relaxed math.
 * Every call they look at is a direct call of a function whose name the
 * builtin-name reader (zuno_clcc_names.h) accepts; calls through casts or
 * pointers are left alone. A call a pass cannot express stays a call and is
 * bound to the builtin library later.
 *
 * Registration. LLVM outlives an unloaded libzuno, so nothing registers at
 * load: each initialiser below registers its pass once per process, after
 * the back end's initialisation (kestrinInitializeBackend) has pinned the
 * library. clcc_initialize_passes runs them all; the pipeline builder calls
 * it before it reads a pass sequence.
 *
 * The tables are constant data; reading them needs no lock. C++ with LLVM
 * types. */
#ifndef ZUNO_CLCC_PASSES_H
#define ZUNO_CLCC_PASSES_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include <llvm/ADT/ArrayRef.h>
#include <llvm/ADT/StringRef.h>
#include <llvm/Pass.h>

#include "opencl/compiler/zuno_clcc_driver.h"

namespace llvm {
class CallInst;
class DataLayout;
class Function;
class FunctionPass;
class Module;
class ModulePass;
class Pass;
class PassInfo;
class PassRegistry;
class Type;
} // namespace llvm

struct clcc_compiler;
struct clcc_demangled_name;

/* ---- name tables ---------------------------------------------------------- */

/* How the builtin replacement picks a row's intrinsic. */
enum clcc_bif_kind : int32_t {
    CLCC_BIF_PLAIN = 0,         /* the first intrinsic, whatever the operands */
    CLCC_BIF_SPECIAL = 1,       /* a routine of its own: frexp, bitselect, clamp */
    CLCC_BIF_BY_SIGNEDNESS = 2, /* signed, unsigned or floating operands */
    CLCC_BIF_FLOAT_ONLY = 3,    /* floating types of fp_mask only */
};

/* Floating types of a row's mask. */
#define CLCC_BIF_FP_HALF (1 << 0)
#define CLCC_BIF_FP_FLOAT (1 << 1)
#define CLCC_BIF_FP_DOUBLE (1 << 2)

/* One row of the builtin-to-intrinsic map. Intrinsics are kept by name:
 * the GPU's own ("llvm.kestrin.") have no number in LLVM, so they are
 * declared by name with their types. */
struct clcc_bif_intrinsic_row {
    const char *name;
    const char *first;  /* signed integer operands, or the only one */
    const char *second; /* unsigned integer operands (frexp: the exponent) */
    const char *third;  /* floating operands */
    int32_t kind;       /* clcc_bif_kind */
    int32_t overloaded; /* 1: declared for the call's types */
    int32_t fp_mask;    /* CLCC_BIF_FP_* bits; -1 where not read */
    int32_t splat;      /* 1: scalar arguments broadcast to the call's vector type */
};

/* The row of a plain builtin name (exact, case-sensitive), or null. */
const clcc_bif_intrinsic_row *clcc_bif_intrinsic_lookup(llvm::StringRef name);
/* Every row, in definition order. */
llvm::ArrayRef<clcc_bif_intrinsic_row> clcc_bif_intrinsic_rows();

/* The name sets. The first eight choose a family of the builtin IR
 * synthesis; the last holds the math builtins that relaxed math sends to
 * their native_ forms. */
enum clcc_name_set : uint32_t {
#define CLCC_NAME_SET(set) set,
#include "opencl/compiler/src/zuno_clcc_name_sets.def"
    CLCC_NAME_SET_COUNT
};

/* Whether `name` is a member of `set` (exact, case-sensitive). */
bool clcc_name_in_set(clcc_name_set set, llvm::StringRef name);
/* The members of `set`, in order. */
llvm::ArrayRef<const char *> clcc_name_set_members(clcc_name_set set);

/* Whether `type` is a pointer to one of the 24 opaque image structs
 * ("opencl.image1d_ro_t" to "opencl.image3d_rw_t", a further ".suffix"
 * ignored): clcc_opencl_type_kind 2 to 25. Samplers, events, pipes and
 * queues are not images. */
bool clcc_is_image_type(const llvm::Type *type);

/* ---- the builtin IR synthesis ---------------------------------------------- */

/* Both take (the function holding the call, the call, its demangled name,
 * the module's data layout, the compiler's target) and return true when
 * they replaced the call with IR (uses redirected, call erased), false when
 * they left the IR exactly as it was. The trivial rewriter serves the
 * optimisation pipeline (conversions with rounding and saturation,
 * shuffles, the integer helpers, mix, step, any/all, native_tan, fences,
 * half stores and address-space conversions), the kestrin one the
 * builtin-library link (any/all and the warp-width-dependent sub-group
 * builtins). A call they decline goes on to the rewriting pass's own rules
 * or to the library. */
bool clcc_rewrite_trivial_builtin(llvm::Function &function, llvm::CallInst &call, const clcc_demangled_name &name,
                                  const llvm::DataLayout &layout, const clcc_target &target);
bool clcc_rewrite_kestrin_builtin(llvm::Function &function, llvm::CallInst &call, const clcc_demangled_name &name,
                                  const llvm::DataLayout &layout, const clcc_target &target);

/* ---- passes ---------------------------------------------------------------- */

/* A new trivial-builtin rewriting pass ("Rewrite trivial built-in
 * functions"; not registered, so no pass sequence can name it). It offers
 * each call first to the synthesis: the link step's (`at_link_step`) or the
 * pipeline's; the caller's pass manager owns it. */
llvm::FunctionPass *clcc_create_rewrite_trivial_bifs(const clcc_target &target, bool at_link_step);
/* The vector-load rewrite of the pass: the call of `name` ("vload...")
 * becomes an address computation and a load (widened from half for the
 * "_half" forms). False, with nothing changed, only for a call whose
 * operands or type no vload builtin has. */
bool clcc_rewrite_vload(llvm::CallInst &call, llvm::StringRef name, const llvm::DataLayout &layout);

/* Runs the recursion check over `module`: true when its call graph has a
 * cycle reachable from an externally visible or address-taken function.
 * The first cycle found is written, with its functions, as one error into
 * the build log of `compiler`'s driver. The module is not changed. */
bool clcc_check_recursion(llvm::Module &module, clcc_compiler *compiler);

/* Whether every printf call whose format is a constant string can print
 * it: the library knows each conversion and each has an argument of its
 * shape (a vector for a vector conversion, an integer, floating-point
 * value or pointer as the conversion prints). Each call that cannot is one
 * error in `log`. The arguments of the calls that can are converted to the
 * width their conversion reads. */
bool clcc_check_printf_formats(llvm::Module &module, clcc_build_log &log);

/* Whether the driver's options ask for the native-math redirect:
 * "-cl-unsafe-math-optimizations" or "-cl-fast-relaxed-math". */
bool clcc_native_math_enabled(const clcc_driver &driver);

/* A new builtin replacement pass ("Replace built-in functions supported
 * as LLVM intrinsics"): calls of the builtins the builtin-to-intrinsic map
 * names become calls of LLVM's or the GPU's intrinsics, when the intrinsic
 * has exactly the call's signature; any other call stays as it was. The
 * pipeline builder appends one for GPU targets. */
llvm::FunctionPass *clcc_create_replace_bifs_kestrin();

/* New passes, as their registrations make them. */
llvm::Pass *clcc_create_noduplicate_pass();
llvm::Pass *clcc_create_replace_math_bifs_pass();
/* A recursion check that reports to `compiler`'s build log (null: it only
 * remembers the finding). */
llvm::ModulePass *clcc_create_contains_recursion_pass(clcc_compiler *compiler);
/* Whether a recursion check made by clcc_create_contains_recursion_pass
 * found a cycle when it ran. */
bool clcc_contains_recursion_found(const llvm::ModulePass &pass);
/* The kernel statistics pass of "-kernel-stats=": warnings go to `log`;
 * with a file name, the statistics go to that file, which must not exist
 * yet (a warning in `log`, once, when it cannot be made or written). */
llvm::Pass *clcc_create_kernel_stats_pass(clcc_build_log *log, const std::string &file_name);

/* The program-scope variable pass of OpenCL C 2.0
 * ("HandleProgramScopeVariables"): the global-space variables become the
 * fields of "__bifl_psv_struct", reached through the external
 * "__bifl_psv_struct_ptr", with their initial values (zero where a
 * variable has none) in "__bifl_psv_const_init"; a module where one of
 * them holds a constant-space pointer has its constant pointers made
 * global first. Runs once per module. */
llvm::ModulePass *clcc_create_program_scope_pass();
/* The generic-pointer rewriter ("GASLdStRewriter"): loads, stores, atomic
 * read-modify-writes and compare-exchanges through generic pointers use
 * the pointer's space where a cast shows it, and a run-time test against
 * global, then local memory (private as the fallback) elsewhere; memory
 * intrinsics take the visible spaces of their operands. For GPUs with
 * hardware feature 60. */
llvm::ModulePass *clcc_create_gas_rewriter_pass();

/* Runs every initialiser below, those of the work-item analyses
 * (zuno_clcc_bif_classes.h) and those of the LLVM analyses the passes
 * need, once per process. Thread-safe. */
void clcc_initialize_passes();

/* ---- the optimisation pipeline ------------------------------------------------ */

/* Turns a build's options into the ordered passes of its optimisation run.
 * The sequence of pass names comes from the default list of the level
 * ("-O0": list 0, any other level: list 1), or without a level from
 * "-pass-sequence=" (comma-separated), the file of
 * "-pass-sequence-from-file=", the file named by CLCC_PASS_SEQUENCE_FILE
 * (names separated by white space) or list 1, the first that exists;
 * "-cl-opt-disable" empties it. Names are resolved in LLVM's pass registry
 * (names LLVM has since renamed through clcc_pass_alias); an unknown name is
 * dropped with a warning. Around the sequence the builder puts the
 * noduplicate propagation, the target library information and the
 * trivial-builtin rewriting in front, and "replace_math_bifs" after it
 * under unsafe math. "-print-pass-sequence" and "-print-available-passes"
 * list the sequence and the registry into the build log's text.
 *
 * One builder serves one optimisation run on one thread; the passes it
 * still holds die with it. */
class clcc_pass_pipeline_builder final : public llvm::PassRegistrationListener {
public:
    explicit clcc_pass_pipeline_builder(clcc_driver &driver);
    ~clcc_pass_pipeline_builder() override;
    clcc_pass_pipeline_builder(const clcc_pass_pipeline_builder &) = delete;
    clcc_pass_pipeline_builder &operator=(const clcc_pass_pipeline_builder &) = delete;

    /* Fills `passes`: 0, or 2 when a registered pass yields no object.
     * `module` (may be null) names the listings. */
    int build(const llvm::Module *module);
    /* Registers LLVM's and the system's passes and reads the registry into
     * pass_map, once per builder. */
    void ensure_pass_map();
    /* The registry's enumeration: maps a non-empty pass argument to its
     * record (a later registration of the argument wins). */
    void passEnumerate(const llvm::PassInfo *info) override;
    /* Appends the pieces of "-pass-sequence=" (empty pieces kept, no empty
     * piece after a final comma); false when it is empty. */
    bool read_sequence_option();
    /* Replaces the sequence by the names in the file; false (with a
     * warning when it cannot be read) when there is none. */
    bool read_sequence_file(const std::string &name);
    /* Creates the passes in order: 0 or 2. */
    int create_passes();

    /* The created passes, in the order a pass manager takes them; a caller
     * that takes one sets its slot to null. */
    std::vector<llvm::Pass *> passes;
    clcc_driver *driver;
    std::vector<std::string> sequence;
    std::map<std::string, const llvm::PassInfo *> pass_map;
};

/* The name LLVM registers today for a pass argument of the sequences
 * ("basicaa" -> "basic-aa", "functionattrs" -> "function-attrs"); any other
 * name is itself. "constprop" needs none: the back end registers its own
 * pass under that name, and one name stands for one pass in the process. */
llvm::StringRef clcc_pass_alias(llvm::StringRef name);
/* The taken entries of default list 0 or 1. */
std::vector<const char *> clcc_default_pass_sequence(uint32_t list);

/* Runs the optimisation pipeline of `driver`'s options over `module`, with
 * the module's GPU target machine's transform information when one can be
 * made and LLVM's target-independent one otherwise; the "-kernel=" kernels
 * are listed in the named metadata "kernel" while it runs. 0, or the
 * builder's 2. */
uint32_t clcc_run_optimisation_passes(llvm::Module &module, clcc_driver &driver);

namespace llvm {
/* "noduplicate": "Mark functions as noduplicate". */
void initializenoduplicate_passPass(PassRegistry &registry);
/* "replace_math_bifs": "Replace math bifs with their native versions". */
void initializeclcc_replace_math_bifsPass(PassRegistry &registry);
/* "clcc_replace_bifs_kestrin": "Replace intrinsic bifs with LLVM intrinsics". */
void initializeclcc_replace_bifs_kestrinPass(PassRegistry &registry);
/* "contains-recursion": "Contains recursion pass". */
void initializeContainsRecursionPass(PassRegistry &registry);
/* "kernelstats": "OpenCL kernel statistics" (an instance made through the
 * registry writes nothing). */
void initializekernel_statsPass(PassRegistry &registry);
/* "HandleProgramScopeVariables": "Replace global program scope variables
 * with struct accesses". */
void initializeHandleProgramScopeVariablesPass(PassRegistry &registry);
/* "GASLdStRewriter": "Replace loads and stores to generic address space to
 * AS specific loads and stores". */
void initializeGASLdStRewriterPass(PassRegistry &registry);
} // namespace llvm

#endif
