/* The back-end bridge: for each kernel the runtime asks for, a job
 * (clcc_binary_result) copies the linked program, hands it to the GPU code
 * generator and keeps the compiled-shader container it returns as a kernel
 * binary (clcc_kernel_binary). Also the fixed target data the bridge checks
 * modules against (triples, data layouts, GPU code names) and the patching
 * of addresses into code compiled earlier.
 *
 * Code generation. What runs after kestrin_codegen_module's checks is
 * the GPU target's code generator, or, in builds with the simulated device
 * when clcc_interface_only() says so (kernels the GPU back end still
 * refuses), an interface-only writer: a real container that describes the
 * prepared kernel module (name, work-group size, its argument symbols with
 * their type trees and uniform-buffer, image or sampler locations) around
 * a code block with no machine code.
 *
 * Nothing here locks: jobs run under their compiler context's lock. LLVM
 * errors of the code generator reach the build log as errors; statuses are
 * the compiler's (0, 2, 34, 59). C++ with LLVM types. */
#ifndef ZUNO_CLCC_BRIDGE_H
#define ZUNO_CLCC_BRIDGE_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include <llvm/ADT/StringRef.h>
#include <llvm/ADT/Triple.h>

#include "opencl/compiler/zuno_clcc.h"

namespace llvm {
class DataLayout;
class Function;
class Module;
class Type;
class raw_ostream;
class raw_pwrite_stream;
namespace legacy {
class PassManager;
}
} // namespace llvm

struct clcc_compiler;
struct clcc_driver;
class clcc_build_log;
struct cmpbe_chunk_TYPE;

#define CLCC_STATUS_UNKNOWN_GPU 59u

/* What code generation reads of a build. */
struct clcc_build_options {
    uint32_t pointer_width = 64;
    uint32_t gpu_id = 0;      /* 0: 0x130000 */
    int32_t opt_level = -1;   /* -1: not given */
    bool opt_disable = false; /* "-cl-opt-disable" */
    bool initialize_register_values = false;
    bool denormals_are_zero = false; /* "-cl-denorms-are-zero" */
    bool verbose = false;
    uint32_t language_version = 120;
    uint32_t emit_flags = 0; /* CLCC_EMIT_FINAL_OPTS, CLCC_EMIT_ASM */
    /* Where the bridge's own errors go (none: they are dropped). */
    clcc_build_log *log = nullptr;
    /* The kernel function the module is compiled for, and the required
     * work-group size it declares. */
    std::string kernel_name;
    bool has_workgroup_size = false;
    uint64_t workgroup_size[3] = { 0, 0, 0 };
};

/* The options of a compiler object's build, for `kernel`. */
clcc_build_options clcc_build_options_for(const clcc_compiler &compiler, llvm::StringRef kernel);

/* One compiled kernel: its name and container bytes (owned). */
class clcc_kernel_binary {
public:
    /* A binary named `name` owning a copy of the bytes. */
    static std::unique_ptr<clcc_kernel_binary> create(llvm::StringRef name, const uint8_t *bytes, uint64_t size);
    /* A binary taking the record's words as they are; it owns `data`,
     * which must come from new[]. */
    clcc_kernel_binary(llvm::StringRef name, const clcc_binary_record &record);
    virtual ~clcc_kernel_binary();
    clcc_kernel_binary(const clcc_kernel_binary &) = delete;
    clcc_kernel_binary &operator=(const clcc_kernel_binary &) = delete;

    const clcc_binary_record &bytes() const { return binary; }
    /* Whether the binary can run the request: every binary can. */
    virtual bool accepts(uint64_t argument, const clcc_request_record &request) const;
    /* The request as this binary takes it: unchanged. */
    virtual clcc_request_record request_info(uint64_t argument, const clcc_request_record &request) const;

    /* Writes the compile statistics report. */
    void print_statistics(llvm::raw_ostream &out) const;

    uint8_t tag = 71;
    std::string name;
    clcc_binary_record binary;
    /* Compile statistics (all zero unless the code generator left them;
     * -1 in shortest_a or longest_a: that path is unknown). */
    uint32_t work_registers = 0;
    uint32_t uniform_registers = 0;
    uint32_t spilling = 0;
    float emitted_a = 0, shortest_a = 0, longest_a = 0;
    float emitted_l = 0, shortest_l = 0, longest_l = 0;
    float emitted_t = 0, shortest_t = 0, longest_t = 0;
};

/* Fills the binary's statistics from the code generator's
 * "kestrin.static.alt.cycle.count" of the compiled kernel module; nothing
 * changes without it. */
void kestrin_read_kernel_statistics(clcc_kernel_binary &binary, const llvm::Module &module);
/* The largest of the three counts (never below 0) into `max`, and the units
 * that reach it ("A", "A/L", "L/T", "A/L/T"; "" when all are negative). */
std::string kestrin_bound_units(float a, float l, float t, float &max);

/* The back-end job of one kernel. */
class clcc_binary_result {
public:
    /* A job for `kernel_name` of `compiler`'s linked module; `label` is
     * handed back by data(). Nothing runs yet. */
    clcc_binary_result(clcc_compiler *compiler, llvm::StringRef kernel_name, llvm::StringRef label);
    virtual ~clcc_binary_result();
    clcc_binary_result(const clcc_binary_result &) = delete;
    clcc_binary_result &operator=(const clcc_binary_result &) = delete;

    /* Compiles the kernel: 0 with a new current binary, or 2, 34, 59. */
    virtual uint32_t run();
    clcc_kernel_binary *latest() const { return latest_; }
    clcc_kernel_binary *current() const { return current_; }
    const std::vector<std::unique_ptr<clcc_kernel_binary>> &kernel_binaries() const { return binaries_; }
    /* Appends a binary read back from a stored program (it takes `data`
     * over) and makes it current. Always true. */
    bool add_loaded_binary(llvm::StringRef name, const clcc_binary_record &record);
    /* The current binary with the request as it takes it; false (record
     * untouched) without one. */
    bool describe(uint64_t argument, const clcc_request_record &request, clcc_launch_record *out) const;
    /* As describe, but a request that leaves the local size open (words 7
     * to 9 zero) gets the first other binary that accepts it. */
    bool describe_for_request(uint64_t argument, const clcc_request_record &request, clcc_launch_record *out) const;
    const char *data() const { return label.c_str(); }

    uint8_t tag = 71;
    clcc_compiler *compiler;
    std::string label;
    std::string kernel_name;

private:
    std::vector<std::unique_ptr<clcc_kernel_binary>> binaries_;
    clcc_kernel_binary *latest_ = nullptr;
    clcc_kernel_binary *current_ = nullptr;
};

/* A new job of the compiler's back end, or null when its target kind is
 * not the GPU's. */
std::unique_ptr<clcc_binary_result> clcc_run_back_end(clcc_compiler *compiler, llvm::StringRef kernel_name,
                                                      llvm::StringRef label);

/* ---- fixed target data ---- */

/* The data layout of "kestrin", "kestrin32" and their "---qcf2" forms
 * (whole-string comparison); "" for any other triple. */
llvm::StringRef kestrin_datalayout_for_triple(llvm::StringRef triple);
/* Whether `layout` is the one of `triple` (false for an unknown triple). */
bool kestrin_datalayout_matches(llvm::StringRef triple, const llvm::DataLayout &layout);
/* "kq4.r0p0" style names of the GPU ids; "" for an unknown one. */
const char *kestrin_gpu_code_name(uint32_t gpu_id);
/* "kestrin" for a width of 64, "kestrin32" otherwise. */
llvm::Triple kestrin_triple_for_pointer_width(uint32_t pointer_width);
/* Adds target library information for the options' triple. */
void kestrin_add_library_info_pass(llvm::legacy::PassManager &manager, const clcc_build_options &options);
/* The code generator's optimisation level: 0 with "-cl-opt-disable", the
 * given level when 0 to 3, else 2. */
uint32_t kestrin_codegen_opt_level(const clcc_build_options &options);
/* x * y * z in 64 bits. */
uint64_t size3_volume(uint64_t x, uint64_t y, uint64_t z);

/* The name of the assembly listing made `count` listings into the
 * process: "out-kestrin.s", then "out-kestrin_1.s" and so on. */
std::string kestrin_listing_name(uint32_t count);

/* Whether the module's IR is sound enough for code generation: LLVM's
 * verifier, then the GPU's rules for its intrinsics on the build's GPU.
 * The failures go to the options' log. Never changes the IR. */
bool kestrin_validate_module(llvm::Module &module, const clcc_build_options &options);

/* Checks the build's GPU (59), the module's triple and layout (34, with
 * "Incorrect triple and/or datalayout! ..." in the log) and its IR (2),
 * then generates the options' kernel into `out`. 0 or 2, 34, 59. */
uint32_t kestrin_codegen_module(llvm::Module &module, llvm::raw_pwrite_stream &out,
                                const clcc_build_options &options);

/* The GPU target's code generator on a checked module: 0, 2 when it
 * cannot be set up, or 34 when it fails the kernel (its errors in the
 * log). What kestrin_codegen_module runs in builds without the
 * interface-only writer. With `listing`, the code is listed there as it is
 * emitted (in place of the listing file CLCC_EMIT_ASM asks for). */
uint32_t kestrin_codegen_with_target(llvm::Module &module, llvm::raw_pwrite_stream &out,
                                     const clcc_build_options &options, llvm::raw_ostream *listing = nullptr);

/* Patches the relocations into `code` through the GPU target's assembler
 * back end: 0, or 2 when no target machine or assembler back end can be
 * made, or when any entry names a kind the back end does not know or
 * reaches past the code (then nothing is patched). */
uint32_t kestrin_apply_relocations(const clcc_target_key &target, const clcc_relocation *relocations,
                                   uint32_t count, uint64_t base, uint8_t *code, uint64_t code_size);

/* ---- kernel interface records ---- */

/* Fills `out` (zeroed) with the container's type tree of `type`, its
 * records from `allocate` (zeroed memory; throws std::bad_alloc when out):
 * 0, or 2 for a type the container cannot describe. */
uint32_t kestrin_describe_type(llvm::Type *type, const llvm::DataLayout &layout, cmpbe_chunk_TYPE *out,
                               void *(*allocate)(void *arena, size_t size), void *arena);

/* The interface-only code generator: a container describing the prepared
 * kernel module (its root record, its argument symbols in argument order,
 * the static local memory of `entry`) with no machine code, into `out`.
 * 0, or 2 for a module without records or arguments too large. */
uint32_t clcc_write_interface_container(llvm::Module &kernel_module, llvm::Function &entry,
                                        const clcc_build_options &options, llvm::raw_pwrite_stream &out);

#endif
