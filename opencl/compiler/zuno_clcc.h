/* The OpenCL C compiler driver as the OpenCL runtime sees it.
 *
 * A compiler context exists once per common context, made with the first
 * OpenCL context on it and destroyed with the last. It holds the LLVM
 * context every module of its compiler objects lives in, the lock all their
 * operations run under, and the cache of builtin-library modules. A
 * compiler object (one per program and device) compiles, builds and links
 * its program and hands out kernel names, compiled kernels and argument
 * information.
 *
 * Every operation that names a compiler object takes the context's lock for
 * its whole run (so the compiles of one context run one at a time; those of
 * different contexts run in parallel), never lets an exception out, and
 * reports failures as statuses of the runtime's internal set with a line in
 * the build log ("Out of memory" and 2 when memory runs out). Texts, arrays
 * and records handed out belong to the compiler object and stay valid until
 * the next operation that rebuilds them or its destruction. */
#ifndef ZUNO_CLCC_H
#define ZUNO_CLCC_H

#include <stddef.h>
#include <stdint.h>

struct clcc_context;
struct clcc_compiler;
class clcc_binary_result;

/* A new compiler context owned by `owner` (the OpenCL state of a common
 * context): 0 with *out set, or 2 with *out null when it cannot be made. */
uint32_t clcc_context_create(void *owner, clcc_context **out);
/* Frees the cached library modules and the LLVM context; the lock goes with
 * its last holder. */
void clcc_context_destroy(clcc_context *context);
/* The owner given at creation. */
void *clcc_context_owner(const clcc_context *context);

/* Which code OpenCL kernels compile to, process-wide. Builds with the
 * simulated device can write interface-only containers (the kernel's
 * interface around a code block without machine code) instead of GPU
 * code; their default is the build's, unless the environment variable
 * ZUNO_CLCC_INTERFACE_ONLY is "0" (GPU code) or "1". `mode` 1 asks for
 * interface-only containers, 0 for GPU code, -1 for the default again;
 * builds without the writer always compile GPU code. Takes effect at the
 * next kernel compiled; safe from any thread. */
void clcc_set_interface_only(int mode);
/* Whether the next kernel compiled gets an interface-only container. */
bool clcc_interface_only(void);

/* ---- compiler objects ---- */

/* A compiler for target kind 2 (the GPU) with 32- or 64-bit addresses and
 * GPU id `gpu_id` (0: 0x130000): 0 with *out set; 32 for another target
 * kind or width, 2 without memory (*out null). */
uint32_t clcc_compiler_create(uint32_t target_kind, uint32_t address_bits, uint32_t gpu_id, clcc_context *context,
                              clcc_compiler **out);
void clcc_compiler_destroy(clcc_compiler *compiler);
/* The sub-group size of OpenCL C 2.0 programs for GPU id `gpu_id` (0:
 * 0x130000): its warp width where such programs get cl_khr_subgroups, else
 * 0 (the GPU has no sub-groups). */
uint32_t clcc_gpu_sub_group_size(uint32_t gpu_id);

/* Compiles `source` (null: optimises the module already present) with the
 * options text (never null; only its first line counts) and `header_count`
 * in-memory headers; the binary kind becomes 1 once the options are
 * accepted. 0, the option status (59), 3, 32 or 60. */
uint32_t clcc_compile(clcc_compiler *compiler, const char *source, const char *options, uint32_t header_count,
                      const char *const *header_sources, const char *const *header_names);
/* Builds an executable from `source`, or from the module present when it
 * is null; the binary kind becomes 3 once the options are accepted. 0, the
 * option status (32), or 14 for a failed compile or link. */
uint32_t clcc_build(clcc_compiler *compiler, const char *source, const char *options);
/* Links the inputs' programs (left unchanged) into this compiler's; stores
 * the binary kind (1, 2 or 3) in *out_kind unless the options are refused
 * (57). 0 or the link status (58). */
uint32_t clcc_link(clcc_compiler *compiler, const char *options, uint32_t count, clcc_compiler *const *inputs,
                   uint32_t *out_kind);

/* The kernels the program lists (names without '.'), in order. */
uint32_t clcc_get_kernel_names(clcc_compiler *compiler, uint32_t *count, const char *const **names);
/* Bytes of the program-scope variables' initial image. */
uint32_t clcc_get_global_init_size(clcc_compiler *compiler, uint64_t *size);
/* The compiled kernel set of `name`, compiled on the first request: 0, 35
 * ("invalid kernel name '<name>'"), 34 when the back end fails, 2. */
uint32_t clcc_get_kernel(clcc_compiler *compiler, const char *name, clcc_binary_result **out);

/* The argument information of one kernel argument, from the program's
 * kernel metadata. `valid` is 0 when the module, the kernel or one of its
 * five argument records is missing. */
struct clcc_kernel_arg_info {
    const char *type_name;
    uint32_t valid;
    const char *name;
    uint32_t access_qualifier; /* 0 read_only, 1 write_only, 2 read_write, 3 none */
    uint32_t address_space;
    uint64_t type_qualifiers; /* bit 0 const, 1 restrict, 2 volatile, 3 pipe */
};
void clcc_get_kernel_arg_info(clcc_compiler *compiler, const char *name, uint32_t index,
                              clcc_kernel_arg_info *out);

/* A compiled kernel's bytes: a compiled-shader container. The two further
 * words are zero for kernels compiled here. */
struct clcc_binary_record {
    uint64_t size;
    uint64_t data; /* address of the bytes */
    uint64_t word2;
    uint64_t word3;
};
static_assert(sizeof(clcc_binary_record) == 32, "binary record");

/* The runtime's launch request: ten words passed through; words 7 to 9 are
 * the local work size (all 0: left to the driver). */
struct clcc_request_record {
    uint64_t words[10];
};
static_assert(sizeof(clcc_request_record) == 80, "request record");

/* What a launch query answers: the binary chosen and the request as that
 * binary takes it. */
struct clcc_launch_record {
    clcc_binary_record binary;
    clcc_request_record request;
};
static_assert(sizeof(clcc_launch_record) == 112, "launch record");

/* The current binary of a compiled kernel set: 0, or 2 when it has none.
 * Takes no lock. */
uint32_t clcc_get_kernel_descriptor(clcc_binary_result *set, clcc_binary_record *out);
/* The launch record of the set's current binary, or (for_request) of the
 * binary that suits the request. 0, or 2. No lock. */
uint32_t clcc_query_kernel_set(clcc_binary_result *set, uint64_t argument, const clcc_request_record *request,
                               clcc_launch_record *out);
uint32_t clcc_query_kernel_set_for_request(clcc_binary_result *set, uint64_t argument,
                                           const clcc_request_record *request, clcc_launch_record *out);
/* Which typed image reads and writes argument `index` of the kernel
 * reaches: four u32 flags (float, half, int, uint) into `out` (16 bytes);
 * 3 when the argument has no record. No lock. */
uint32_t clcc_get_image_arg_usage(clcc_compiler *compiler, const char *name, uint32_t index, void *out);
/* The build log text. No lock. */
const char *clcc_get_build_log(clcc_compiler *compiler);
/* Whether the program's launches need work-groups that divide the global
 * size. No lock. */
bool clcc_requires_uniform_work_groups(const clcc_compiler *compiler);
/* The compiler object a set belongs to, and the kernel attribute text it
 * was made with. No lock. */
clcc_compiler *clcc_kernel_set_compiler(const clcc_binary_result *set);
const char *clcc_kernel_set_attributes(const clcc_binary_result *set);

/* ---- program binaries ---- */

/* The program as a program binary: *bytes (owned by the compiler, valid
 * until the next call or its destruction) and *size; {0, null} unless the
 * result is 0. 0, 2, or the status of writing a kernel's entries. */
uint32_t clcc_get_binary(clcc_compiler *compiler, uint64_t *size, const uint8_t **bytes);
/* Loads a program binary, or LLVM IR text, as if the program had been
 * built (bare bitcode, which carries no digest, is refused with 31); *kind (when given) receives the binary kind. 0, 2, 31
 * (invalid binary), or the status of the stored options. Never reads
 * beyond `length` bytes. */
uint32_t clcc_load_binary(clcc_compiler *compiler, const uint8_t *bytes, uint64_t length, uint32_t *kind);
/* Loads the driver's built-in kernels named in the ";"-separated list: 0,
 * or 31 when the target has none of them. */
uint32_t clcc_load_builtin_kernels(clcc_compiler *compiler, const char *names);

/* The target of already compiled code: pointer width and GPU id. */
struct clcc_target_key {
    uint32_t address_bits;
    uint32_t gpu_id;
};

/* One address to patch into compiled code. */
struct clcc_relocation {
    uint32_t kind;   /* the target's fix-up kind */
    uint32_t offset; /* byte offset of the place in the code */
    uint32_t addend; /* added to the base address */
    uint8_t high_half; /* patch the upper 32 bits of the sum */
    uint8_t padding[3];
};
static_assert(sizeof(clcc_relocation) == 16, "relocation record");

/* Patches the relocations into `code` (null: nothing, 0) through the GPU
 * target's assembler back end: 0, or 2 when the target cannot patch or an
 * entry's kind is unknown or its field reaches past the code (nothing is
 * patched then). */
uint32_t clcc_patch_relocations(const clcc_target_key *target, const clcc_relocation *relocations, uint32_t count,
                                uint64_t address, uint8_t *code, uint32_t size);

#endif
