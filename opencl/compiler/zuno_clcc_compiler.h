/* The OpenCL C compiler object: one per program and device, made from a
 * compiler context. It holds the program's module, the kernel table with
 * its list of kernel names, the kernels compiled so far and the
 * image-argument usage the runtime reads when it binds images; its stages
 * run the front end, the middle end's steps (optimisation, module and
 * library links, the symbol check) and, per kernel on demand, the back end.
 *
 * The runtime reaches it only through the locked operations of
 * zuno_clcc.h. Inside, a compiler object is used by one thread at a time
 * (under the compiler context's lock); stages report into the driver's
 * build log and return a status, and allocation failures propagate as
 * std::bad_alloc up to the operations, which catch everything. C++ with
 * LLVM types. */
#ifndef ZUNO_CLCC_COMPILER_H
#define ZUNO_CLCC_COMPILER_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <llvm/ADT/StringRef.h>

namespace llvm {
class LLVMContext;
}

#include "opencl/compiler/zuno_clcc_driver.h"

#include <llvm/Support/Mutex.h>

namespace llvm {
class Module;
} // namespace llvm

struct clcc_context;
class clcc_binary_result;
class clcc_frontend;
struct clcc_binary;

/* What a kernel declares about its work-groups, read from its metadata.
 * Absent attributes leave their flag false and their values zero. */
struct clcc_kernel_record {
    bool has_reqd_work_group_size;
    uint64_t reqd_work_group_size[3];
    bool has_reqd_work_group_size_multiple;
    uint64_t reqd_work_group_size_multiple[3];
    bool has_work_group_size_hint;
    uint64_t work_group_size_hint[3];
    bool has_thread_limit_hint;
    uint32_t thread_limit_hint;
    std::string kernel_attributes; /* handed to the back end with the kernel */
};

/* Which typed image reads and writes an image argument reaches, each 0 or
 * 1. The runtime reads the record as four 32-bit flags. */
struct clcc_image_usage {
    uint32_t float_used;
    uint32_t half_used;
    uint32_t int_used;
    uint32_t uint_used;
};
static_assert(sizeof(clcc_image_usage) == 16, "image usage record");
static_assert(offsetof(clcc_image_usage, uint_used) == 12, "image usage record");

/* What a compiler object holds as its program. */
enum clcc_binary_kind : uint32_t {
    CLCC_BINARY_NONE = 0,
    CLCC_BINARY_COMPILED_OBJECT = 1,
    CLCC_BINARY_LIBRARY = 2,
    CLCC_BINARY_EXECUTABLE = 3,
};

/* Statuses of the stages beyond the option statuses of the driver. */
#define CLCC_STATUS_OUT_OF_HOST_MEMORY 2u
#define CLCC_STATUS_OUT_OF_RESOURCES 3u
#define CLCC_STATUS_BUILD_FAILED 14u
#define CLCC_STATUS_INVALID_PROGRAM 33u
#define CLCC_STATUS_INVALID_PROGRAM_EXECUTABLE 34u
#define CLCC_STATUS_INVALID_KERNEL_NAME 35u
#define CLCC_STATUS_LINK_FAILED 58u

struct clcc_compiler {
    /* A compiler for `target` in `context` (not owned; null only in tests
     * that run single steps): no module, empty tables, a fresh driver, and
     * a share of the context's lock. */
    clcc_compiler(clcc_context *context, const clcc_target &target);
    ~clcc_compiler();
    clcc_compiler(const clcc_compiler &) = delete;
    clcc_compiler &operator=(const clcc_compiler &) = delete;

    /* ---- stages (under the context's lock) ---- */

    /* Cuts `options` at its first newline, splits the rest at spaces and
     * parses the words for `operation`: 0, or the option status. */
    uint32_t set_options(const char *options, clcc_operation operation);
    /* Front end on `source` (referenced; followed by a zero byte) with the
     * in-memory headers, then the middle end. */
    uint32_t run_compile(llvm::StringRef source, const std::vector<std::string> &header_names,
                         const std::vector<std::string> &header_texts);
    uint32_t run_front_end(clcc_frontend &frontend);
    /* Optimisation of the module present; "Build called before compile."
     * and 3 without one. */
    uint32_t run_middle_end();
    /* Merges the inputs' modules into a new module of this compiler, links
     * the library and, unless a library is made, checks the symbols. */
    uint32_t run_link(const std::vector<clcc_compiler *> &inputs);
    /* Every function the module defines: noinline off, alwaysinline on. */
    void mark_always_inline();
    /* The compiled kernel set of `name`, made by the back end on the first
     * request and kept: 0 with *out set, 35 for a name the program does not
     * define, or the back end's status (2, 34 or 35). */
    uint32_t compiled_kernel(const std::string &name, clcc_binary_result **out);
    /* Whether every listed kernel has been compiled (true when none is). */
    bool all_kernels_compiled() const;
    /* Recomputes global_init_bytes from "__bifl_psv_const_init" when the
     * module defines it; *out is global_init_bytes. Always 0. */
    uint32_t global_init_size(uint64_t *out);
    /* Sets global_init_bytes from the "__bifl_psv_const_init" initialiser
     * of the first kernel's compiled shader in a loaded container, when it
     * has one: 0, or the status of copying the shader. */
    uint32_t read_global_init_size(clcc_binary *container);
    /* Whether launches need uniform work-groups (the options' version and
     * work-group flags). */
    bool requires_uniform_work_groups() const;

    /* ---- middle-end steps: 0 or a status, messages in the build log ---- */

    /* The optimisation pass pipeline, then the recursion check. */
    uint32_t optimize();
    /* Kernel information, then (with `link`) the builtin library and the
     * link step's rewriting passes. */
    uint32_t link_builtin_library(bool link);
    uint32_t link_builtin_library_and_optimize(bool optimise);
    /* Links a copy of `other`'s module into this one; 58 on failure. */
    uint32_t link_modules(const clcc_compiler &other);
    /* "Symbol definition not found: <name>" and 58 for the first symbol
     * that is used but neither defined nor a builtin. */
    uint32_t check_undefined_symbols();

    /* ---- program binaries ---- */

    /* Serialises the program into binary_buffer: 0 with *size and *bytes
     * set, or the status of writing its kernel entries. */
    uint32_t get_binary(uint64_t *size, const uint8_t **bytes);
    /* Fills the compiler from a program-binary container or from LLVM IR
     * text (bare bitcode is refused): 0, 2, 31 or a status of the restore or the options;
     * *kind receives binary_kind. */
    uint32_t load_binary(const uint8_t *bytes, uint64_t length, uint32_t *kind);
    /* Restores the compiled kernels of `names` (all when null), the module
     * and the options of the container's program for this target. */
    uint32_t restore_binary(clcc_binary *container, const std::set<std::string> *names);
    /* Writes the kernel entries of `names` into the program of the
     * container for this target and build signature: 0, 2, or 3. */
    uint32_t add_kernels_to_binary(clcc_binary *container, const std::vector<std::string> &names);

    /* Inserts the record under `name`, or overwrites the one stored there;
     * a new name without '.' is also appended to kernel_list. */
    void add_kernel(const std::string &name, const clcc_kernel_record &record);
    /* Empties kernel_list and kernel_table (image_arg_usage stays). */
    void clear_kernels();
    /* The record of a name that is in kernel_table. */
    const clcc_kernel_record &find_kernel(const std::string &name) const;

    /* Refills the kernel table from the module's kernel list and each
     * kernel's work-group metadata. 0, or 58 with an error in the build log
     * and the table emptied: an entry that refers to something other than a
     * function, or no kernel list when a device binary is to be emitted
     * (without one the text is a warning and the result 0). */
    uint32_t collect_kernel_attributes();
    /* Follows every image argument of every listed kernel through its
     * uses, into program functions and through memory, and records in
     * image_arg_usage which typed image reads and writes it reaches. Every
     * image argument gets an entry, all flags 0 when it reaches none.
     * Always 0. */
    uint32_t scan_image_usage();

    clcc_context *context;
    std::unique_ptr<clcc_driver> driver;
    std::unique_ptr<llvm::Module> module; /* none until a compile or load */
    std::string kept_source;              /* from a program binary that carries one */
    std::string bitcode_output;           /* the module before the library link, for "-emit=bc" */
    std::vector<uint8_t> binary_buffer;   /* the bytes of the last program binary handed out */
    uint64_t global_init_bytes = 0;
    /* kernel name -> its compiled kernels; only grows */
    std::map<std::string, std::unique_ptr<clcc_binary_result>> compiled_kernels;
    /* kernel name -> argument position -> usage */
    std::map<std::string, std::map<uint32_t, clcc_image_usage>> image_arg_usage;
    /* The key texts of kernel_table's entries without '.', in order of
     * first insertion; valid while those entries are. */
    std::vector<const char *> kernel_list;
    std::map<std::string, clcc_kernel_record> kernel_table;
    uint32_t gpu_id;                          /* the driver's target GPU */
    clcc_binary_kind binary_kind = CLCC_BINARY_NONE;
    std::shared_ptr<llvm::sys::Mutex> lock;   /* the context's; null without one */
};

/* The compiler context's LLVM context and its lock. */
llvm::LLVMContext &clcc_context_llvm(clcc_context *context);
std::shared_ptr<llvm::sys::Mutex> clcc_context_lock(clcc_context *context);

#endif
