/* The settings object of one OpenCL C compiler object: the target GPU, what
 * the option strings of clCompileProgram, clLinkProgram and clBuildProgram
 * asked for, the build log with the text it writes, and the accepted options
 * that program binaries carry. Also the GPU target table and the small
 * string helpers the compiler shares.
 *
 * A driver is used by one thread at a time (its compiler object's
 * operations run under the compiler context's lock). Errors inside are C++
 * exceptions (std::bad_alloc); the compiler object's operations catch them
 * at their boundary. */
#ifndef ZUNO_CLCC_DRIVER_H
#define ZUNO_CLCC_DRIVER_H

#include <stddef.h>
#include <stdint.h>

#include <set>
#include <string>
#include <vector>

#include <llvm/ADT/StringRef.h>
#include <llvm/Support/raw_ostream.h>

#include "opencl/compiler/zuno_clcc_log.h"

/* The GPU the compiler targets, copied into the driver at creation. Passes
 * copy it whole, so its layout is fixed. */
struct clcc_target {
    uint8_t little_endian; /* always 1 */
    uint8_t image_support; /* always 1 */
    uint8_t padding[2];
    int32_t target_kind;  /* 2: the GPU, the only kind the compiler takes */
    int32_t address_bits; /* 32 or 64 */
    uint32_t gpu_id;      /* hardware revision id; 0 stands for 0x130000 */
    int32_t arch_variant; /* 2 when the GPU has hardware feature 2, else 1 */
};
static_assert(sizeof(clcc_target) == 20, "target record");
static_assert(offsetof(clcc_target, target_kind) == 4, "target record");
static_assert(offsetof(clcc_target, arch_variant) == 16, "target record");

#define CLCC_TARGET_KIND_GPU 2
#define CLCC_DEFAULT_GPU_ID 0x130000u

/* The record for a GPU: byte order and image support set, and the
 * architecture variant from the hardware feature table. */
clcc_target clcc_target_for_gpu(int32_t target_kind, int32_t address_bits, uint32_t gpu_id);

/* One row of the GPU target table. */
struct clcc_target_info {
    const char *name;     /* short model name, "" for an unknown id */
    const char *revision; /* "r0p1" style, "" for a model's base row */
    uint32_t id;
    uint32_t gpu_id() const { return id; }
};

/* The first row of the table with GPU id `id` (a model's base row where it
 * has one), or {"", "", 0}. */
clcc_target_info clcc_target_info_for_id(uint32_t id);
/* Whether the target has double precision: no GPU in the table has. */
bool clcc_target_has_fp64(const clcc_target_info &row);

/* The operation an options parse is for. */
enum clcc_operation : int32_t {
    CLCC_OPERATION_COMPILE = 0,
    CLCC_OPERATION_LINK = 1,
    CLCC_OPERATION_BUILD = 2,
};

/* Internal status values the parser returns (the runtime maps them to CL
 * error codes): the options status of compile, link and build. */
#define CLCC_STATUS_INVALID_COMPILE_OPTIONS 59u
#define CLCC_STATUS_INVALID_LINK_OPTIONS 57u
#define CLCC_STATUS_INVALID_BUILD_OPTIONS 32u
/* The front end's status of a program with errors. */
#define CLCC_STATUS_COMPILE_FAILED 60u

/* codegen_flags */
#define CLCC_CODEGEN_SINGLE_PRECISION_CONSTANT (1u << 2)
#define CLCC_CODEGEN_DENORMS_ARE_ZERO (1u << 3)
#define CLCC_CODEGEN_OPT_DISABLE (1u << 4)
#define CLCC_CODEGEN_DUMP_LLVM (1u << 6) /* DUMP_LLVM in the environment */
/* math_flags */
#define CLCC_MATH_NO_SIGNED_ZEROS (1u << 1)
#define CLCC_MATH_UNSAFE (1u << 2)
#define CLCC_MATH_FINITE_ONLY (1u << 3)
#define CLCC_MATH_FAST_RELAXED (1u << 4)
/* workgroup_flags */
#define CLCC_WORKGROUP_UNIFORM (1u << 1)
#define CLCC_WORKGROUP_NON_UNIFORM (1u << 2)
#define CLCC_WORKGROUP_NO_WARNINGS (1u << 3)
#define CLCC_WORKGROUP_WARNINGS_ARE_ERRORS (1u << 4)
#define CLCC_WORKGROUP_ALL_WARNINGS (1u << 5)
/* output_flags */
#define CLCC_OUTPUT_LLVM_MODULE (1u << 2)     /* binaries carry the module */
#define CLCC_OUTPUT_COMPILED_SHADERS (1u << 3) /* binaries carry shaders */
#define CLCC_OUTPUT_RUN_BACK_END (1u << 4)
/* link_flags */
#define CLCC_LINK_CREATE_LIBRARY (1u << 5)
#define CLCC_LINK_OPTIONS_ENABLED (1u << 6)
#define CLCC_LINK_SVM (1u << 7)
/* tool_flags: the developer options of the pass pipeline and back end */
#define CLCC_TOOL_PRINT_PASS_SEQUENCE (1u << 0)
#define CLCC_TOOL_PRINT_AVAILABLE_PASSES (1u << 1)
#define CLCC_TOOL_VERBOSE (1u << 2)                    /* -v, -verbose */
#define CLCC_TOOL_INITIALIZE_REGISTER_VALUES (1u << 3) /* -XINITIALIZE_REGISTER_VALUES */
#define CLCC_TOOL_KERNEL_STATS (1u << 4)               /* -kernel-stats= */
/* emit_flags: what "-emit=" asked for. */
#define CLCC_EMIT_BITCODE (1u << 0)     /* "-emit=bc" */
#define CLCC_EMIT_BINARY (1u << 1)      /* "-emit=bin" */
#define CLCC_EMIT_FINAL_OPTS (1u << 7)  /* "-emit=final-opts": the kernel module's IR */
#define CLCC_EMIT_ASM (1u << 10)        /* "-emit=asm": assembly listings */

struct clcc_driver {
    /* A driver for `target`: empty log, no options, OpenCL C 1.2, the back
     * end on, and the module dump on when DUMP_LLVM is in the environment
     * (read only here). */
    explicit clcc_driver(const clcc_target &target);
    clcc_driver(const clcc_driver &) = delete;
    clcc_driver &operator=(const clcc_driver &) = delete;

    /* Parses the option words of one operation; later parses add to what
     * earlier ones set. 0, or the operation's options status with the
     * reason in the build log; everything before the failing word stays
     * applied. The first parse in the process also gives six of LLVM's
     * tuning options the back end's defaults. */
    uint32_t parse_options(const std::vector<std::string> &arguments, clcc_operation operation);
    /* The accepted options joined with single spaces: the build options
     * that program binaries carry. */
    std::string recorded_options() const;
    /* Whether an intermediate listing was asked for (emit_flags bits). */
    bool has_emit(uint32_t bits) const { return (emit_flags & bits) != 0; }
    /* The driver runs inside the runtime, never as a command-line tool. */
    bool is_command_line() const { return false; }

    clcc_target target;
    std::string log_text;              /* everything the build log wrote */
    llvm::raw_string_ostream log_stream; /* appends to log_text */
    clcc_build_log build_log;          /* writes through log_stream */
    std::vector<std::string> include_dirs;
    std::vector<std::string> defines;
    int32_t opt_level; /* -1: not given */
    std::string pass_sequence;
    std::string pass_sequence_file;
    std::string kernel_stats_file; /* "-kernel-stats=": a file that did not exist */
    uint8_t codegen_flags;
    uint8_t math_flags;
    int32_t language_version; /* 110, 120 or 200 */
    uint8_t workgroup_flags;
    uint8_t output_flags;
    uint8_t link_flags;
    uint8_t tool_flags;
    uint32_t emit_flags;
    clcc_operation operation; /* of the last parse */
    std::vector<std::string> recorded;  /* accepted options as written */
    std::set<std::string> kernel_names; /* "-kernel=" values */
};

/* The GPU target row of the driver's gpu_id (0 read as 0x130000). */
clcc_target_info clcc_target_description(const clcc_driver &driver);

/* The pieces of `text` between `separator`s, in order; empty pieces are
 * left out. */
std::vector<std::string> clcc_split(llvm::StringRef text, char separator);
/* Whether `text` begins with `prefix`. */
bool clcc_starts_with(llvm::StringRef text, llvm::StringRef prefix);
/* The key of the builtin-function library for a target: 1 for the 64-bit
 * GPU, 2 otherwise. */
uint32_t clcc_builtin_library_key(int32_t target_kind, int32_t address_bits);

#endif
