/* The OpenCL C compiler object: one per program and device, made from a
 * compiler context. So far what the middle end fills in it: the program's
 * module, the kernel table with its list of kernel names, and the
 * image-argument usage the runtime reads when it binds images.
 *
 * A compiler object is used by one thread at a time (its operations run
 * under the compiler context's lock). Allocation failures propagate as
 * std::bad_alloc. C++ with LLVM types. */
#ifndef ZUNO_CLCC_COMPILER_H
#define ZUNO_CLCC_COMPILER_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <llvm/ADT/StringRef.h>

#include "opencl/compiler/zuno_clcc_driver.h"

namespace llvm {
class Module;
} // namespace llvm

struct clcc_context;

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

struct clcc_compiler {
    /* A compiler for `target` in `context` (not owned): no module, empty
     * tables, a fresh driver. */
    clcc_compiler(clcc_context *context, const clcc_target &target);
    ~clcc_compiler();
    clcc_compiler(const clcc_compiler &) = delete;
    clcc_compiler &operator=(const clcc_compiler &) = delete;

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
    /* kernel name -> argument position -> usage */
    std::map<std::string, std::map<uint32_t, clcc_image_usage>> image_arg_usage;
    /* The key texts of kernel_table's entries without '.', in order of
     * first insertion; valid while those entries are. */
    std::vector<const char *> kernel_list;
    std::map<std::string, clcc_kernel_record> kernel_table;
};

#endif
