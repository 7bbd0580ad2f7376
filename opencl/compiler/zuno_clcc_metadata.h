/* The kernel list and per-kernel information as LLVM metadata in a
 * program's module, and the helpers the compiler reads and rewrites it with.
 *
 * The kernel list is the named metadata "opencl.kernels"; each entry's
 * first operand refers to a kernel function. Per-kernel information
 * ("kernel_arg_addr_space", "kernel_arg_access_qual", "kernel_arg_type",
 * "kernel_arg_type_qual", "kernel_arg_name", the work-group attributes) is
 * attached to the function under those kinds, one operand per argument.
 * Modules from older producers keep it inside the kernel list's entries
 * instead; clcc_upgrade_kernel_md moves it.
 *
 * Metadata of an unexpected shape reads as absent: none, 0 or an empty
 * text, never a crash. */
#ifndef ZUNO_CLCC_METADATA_H
#define ZUNO_CLCC_METADATA_H

#include <stdint.h>

#include <llvm/ADT/StringRef.h>

namespace llvm {
class Function;
class MDNode;
class Module;
class NamedMDNode;
} // namespace llvm

/* The module's "opencl.kernels", or null. */
llvm::NamedMDNode *clcc_get_kernels_node(const llvm::Module &module);
/* Whether an entry of the function's module's kernel list refers to it. */
bool clcc_is_kernel(const llvm::Function &function);
/* Operand `index` of `node` as an unsigned integer (all ones when a wider
 * constant does not fit 64 bits); 0 when it is not an integer constant or
 * the node has no such operand. */
uint64_t clcc_md_int_operand(const llvm::MDNode *node, uint32_t index);
/* Operand `index` of `node` as text (pointing into the metadata string); an
 * empty text with a null data pointer when it is not a string. */
llvm::StringRef clcc_md_string_operand(const llvm::MDNode *node, uint32_t index);
/* The function operand `index` of `node` refers to, or null. */
llvm::Function *clcc_md_function_operand(const llvm::MDNode *node, uint32_t index);
/* The node attached to the function under `kind`, or null. */
llvm::MDNode *clcc_get_function_md(const llvm::Function &function, llvm::StringRef kind);
/* Attaches `node` under `kind`, replacing one of that kind. */
void clcc_set_function_md(llvm::Function &function, llvm::StringRef kind, llvm::MDNode *node);
/* Attaches the per-kernel nodes an older-layout kernel list holds to their
 * functions; the list itself stays as it is. Entries and nodes of another
 * shape are passed over. */
void clcc_upgrade_kernel_md(llvm::Module &module);
/* Gives `new_function` the kernel-list entry of `old_function` (null
 * matches an entry that refers to no function): a new entry with the same
 * further operands. Nothing when there is no such entry. */
void clcc_copy_kernel_entry(llvm::Module &module, const llvm::Function *old_function, llvm::Function *new_function);
/* Adds `amount` to the 32-bit counter that `node` (a named node of
 * `module`) holds in operand 0 of its first entry, starting one when there
 * is none. Another named node that shares the entry keeps its value. */
void clcc_add_to_md_counter(llvm::Module &module, llvm::NamedMDNode *node, uint64_t amount);

#endif
