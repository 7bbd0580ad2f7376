/* The kernel module: what the GPU code generator compiles for one kernel.
 *
 * The linked program holds every kernel, takes kernel arguments as
 * parameters and images and samplers as pointers to opaque structs. The
 * code generator wants one kernel per module, entered through
 * "<kernel>.entry" (no parameters), with images and samplers as 32-bit
 * handles and every argument, constant sampler and program-scope value read
 * from uniform storage through a container symbol. The preparation copies
 * the kernel and what it uses into a new module ("ktn") and builds those
 * symbols, the module's root record and the function records.
 *
 * Records: symbols, the root record and function records are vendor
 * metadata in the context's pool (the context must be a KestrinContext);
 * their strings and sub-records come from the caller's record allocator,
 * which must outlive the kernel module's use.
 *
 * Statuses are the compiler's: 0, or 2 when the kernel cannot be prepared
 * (an argument the GPU cannot take, a program-scope value whose address
 * escapes). No message is written. C++ with LLVM types. */
#ifndef ZUNO_CLCC_KERNEL_MODULE_H
#define ZUNO_CLCC_KERNEL_MODULE_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <llvm/ADT/DenseMap.h>
#include <llvm/ADT/SmallVector.h>
#include <llvm/ADT/StringRef.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/Support/Allocator.h>
#include <llvm/Transforms/Utils/ValueMapper.h>

namespace llvm {
class Argument;
class Constant;
class DataLayout;
class Function;
class GetElementPtrInst;
class Instruction;
class MDNode;
class Module;
class Type;
class Value;
} // namespace llvm

struct clcc_build_options;
struct cmpbe_chunk_QCF2;
struct cmpbe_chunk_TYPE;

/* ---- OpenCL opaque types ---- */

/* The OpenCL opaque type `type` points to: 0 not a pointer to a body-less
 * named struct, 1 an unknown one, 2 to 9 read-only images, 10 to 17
 * write-only, 18 to 25 read-write (image1d, image1d_buffer, image1d_array,
 * image2d, image2d_array, image2d_depth, image2d_array_depth, image3d),
 * 26 sampler_t, 27 event_t, 28/29 read/write pipes, 30 queue_t. */
uint32_t clcc_opencl_type_kind(const llvm::Type *type);
/* Kinds 2 to 25. */
bool clcc_is_image_type(const llvm::Type *type);
bool clcc_is_read_only_image_type(const llvm::Type *type);  /* 2 to 9 */
bool clcc_is_read_write_image_type(const llvm::Type *type); /* 18 to 25 */
bool clcc_is_sampler_type(const llvm::Type *type);          /* 26 */

/* Images and samplers as 32-bit handles while code is cloned: pointers to
 * them become pointers to i32, structs holding them new structs (cached,
 * so a struct is replaced once and a replacement never again). Arrays and
 * vectors are not looked into. */
class ImageTypeRemapper final : public llvm::ValueMapTypeRemapper {
public:
    llvm::Type *remapType(llvm::Type *type) override;

private:
    llvm::DenseMap<llvm::Type *, llvm::Type *> cache;
};

/* Defines "__gpu_convert_image_to_index_r" (forRead) or "..._w" in the
 * module of `function`: i16 (i32), alwaysinline, truncating. */
void clcc_create_image_index_conversion(llvm::Function &function, bool forRead);
/* Makes both conversions and sends the library's mangled
 * "_Z28__gpu_convert_image_to_index<image>_<access>" declarations to
 * them (ro: read, wo and rw: write). */
void clcc_redirect_image_index_conversions(llvm::Function &function);
/* The image reads and writes of `function` (images and samplers i32
 * handles) become the GPU's texel addresses with converting loads and
 * stores, or texture operations for sampled reads, as the GPU of `gpu_id`
 * (0: the default GPU) lays out coordinates. A read without a sampler goes
 * through the attribute slot after the image's handle; a read-only
 * image's slots follow the `writable_slots` attribute slots the kernel's
 * writable images take (one per write-only, two per read-write image).
 * Calls of functions with a body, and calls whose operands no image
 * builtin takes, stay. True when something was replaced. */
bool clcc_lower_image_accesses(llvm::Function &function, uint32_t gpu_id, uint32_t writable_slots);

/* ---- preparation helpers ---- */

/* Removes "llvm.global.annotations" (annotations keep nothing alive), then
 * every unused function and global variable except `keep` and
 * "__bifl_psv_const_init", until none is left. */
void kestrin_strip_unused_globals(llvm::Module &module, const llvm::GlobalValue *keep);
/* Every function `module` defines: noinline off, alwaysinline on (a
 * declaration's attributes would only reach intrinsics and the library's
 * declarations, whose definitions bring their own). */
void kestrin_mark_always_inline(llvm::Module &module);
/* The always-inliner and SROA over the module. */
void kestrin_inline_and_sroa(llvm::Module &module);
/* `value` splatted to the vector type `type` before `where` (unchanged when
 * `type` is no vector or `value` already is one). */
llvm::Value *kestrin_splat_to_vector_type(llvm::Value *value, llvm::Type *type, llvm::Instruction *where);
/* Whether every use is a load, a getelementptr used only that way, or a
 * bitcast with one such use. */
bool kestrin_byval_is_read_only(const llvm::Value *value);

/* Named metadata lists of one-value nodes. */
bool kestrin_named_md_lists(const llvm::Module &module, llvm::StringRef name, const llvm::Value *value);
void kestrin_named_md_erase(llvm::Module &module, llvm::StringRef name);
/* The value of the first node; the list must exist. */
llvm::Value *kestrin_named_md_first_value(const llvm::Module &module, llvm::StringRef name);
void kestrin_named_md_add(llvm::Module &module, llvm::Value *value, llvm::StringRef name);
void kestrin_named_md_set(llvm::Module &module, llvm::Value *value, llvm::StringRef name);

/* ---- symbols and records ---- */

/* The record allocator of one kernel's preparation. */
using clcc_record_allocator = llvm::BumpPtrAllocator;

/* A new symbol `name` of `type` in `module` ("symbols"), with its type
 * tree, size and address space (106 images, 107 samplers, 100 the rest)
 * and, when `initial` is not null, its bytes and relocations. Null when
 * the type cannot be described or the pool fails. */
llvm::MDNode *kestrin_create_symbol(llvm::StringRef name, llvm::Type *type, const llvm::DataLayout &layout,
                                    const llvm::Constant *initial, clcc_record_allocator &records,
                                    llvm::Module &module);
/* The allocation function of kestrin_describe_type over a record
 * allocator. */
void *kestrin_record_allocate(void *records, size_t size);

/* A relocation of constant data: a pointer at byte `offset`. */
using clcc_relocation_offsets = std::vector<uint32_t>;
/* Writes `value`'s bytes little-endian at `out` (which holds its allocation
 * size, zeroed); pointers built from a constant getelementptr hold its byte
 * offset and add `base` + their offset to `relocations`. Returns the bytes
 * spanned. */
uint64_t kestrin_serialize_constant(const llvm::Constant *value, const llvm::DataLayout &layout, uint8_t *out,
                                    clcc_relocation_offsets &relocations, uint32_t base);

/* The value of `type` at the byte offsets (summed) inside `symbol`, read
 * from uniform storage at the builder's place; structs and arrays member
 * by member. `total` 0: the allocation size of `type`. */
llvm::Value *kestrin_load_symbol_value(llvm::IRBuilder<> &builder, llvm::Type *type, const llvm::DataLayout &layout,
                                       uint64_t total, llvm::ArrayRef<llvm::Value *> offsets, llvm::MDNode *symbol,
                                       uint32_t gpu_id);
/* Appends the i32 byte offset of every non-zero index of `gep` and of the
 * getelementptr chain under it (instructions placed before `gep`). */
void kestrin_gep_byte_offsets(llvm::GetElementPtrInst &gep, llvm::SmallVectorImpl<llvm::Value *> &offsets);
/* Turns the loads through a read-only by-value argument into loads of its
 * symbol; the loads and their addresses go to `dead`. */
void kestrin_rewrite_read_only_byval(llvm::Argument &argument, llvm::MDNode *symbol,
                                     std::vector<llvm::Instruction *> &dead, llvm::Type *pointee, uint32_t gpu_id);
/* Makes indirect calls of `function` direct where the callee can be found
 * (a single "blc" block, a constant table entry, a stored block field);
 * appends each new direct callee to `callees`. Whether a call changed. */
bool kestrin_resolve_indirect_calls(llvm::Function &function, std::vector<llvm::Function *> &callees);

/* The root record (GPU, kernel name, required work-group size) under
 * "module_metadata"; null when the pool fails. */
cmpbe_chunk_QCF2 *kestrin_create_root_records(llvm::Module &module, const clcc_build_options &options,
                                              clcc_record_allocator &records);
/* A function record for every function that has none yet; all but `entry`
 * marked as other functions. false when the pool fails. */
bool kestrin_create_function_records(llvm::Module &module, const llvm::Function *entry,
                                     clcc_record_allocator &records);
/* The symbol of each runtime value (address-space-999 variable) a kernel
 * module reads, by name: one symbol however often its reads are lowered. */
using clcc_runtime_symbols = std::map<std::string, llvm::MDNode *>;
/* The loads of the address-space-999 variables of `module` (values the
 * runtime writes) as reads of their symbols, made or found in
 * `runtime_symbols`. 0, or 2 for a variable used other than by loads. */
uint32_t kestrin_lower_runtime_values(const clcc_build_options &options, llvm::Module &module,
                                     clcc_record_allocator &records, clcc_runtime_symbols &runtime_symbols);
/* Program-scope data and the kernel's metadata: the constant table's
 * symbol (OpenCL C 2.0), the runtime values' symbols and loads, the
 * container triple, "opencl.kernels" naming `entry` in place of `kernel`.
 * 0, or 2 for a 999 variable used other than by loads. */
uint32_t kestrin_lower_program_scope_data(const clcc_build_options &options, llvm::Module &module,
                                          const llvm::Module &clone, llvm::Function &kernel, llvm::Function &entry,
                                          clcc_record_allocator &records, clcc_runtime_symbols &runtime_symbols);

/* Constant samplers: each "__translate_sampler_initializer" call of
 * `function` (cloned from `source`) becomes the handle of a new symbol
 * "__sampler<counter>" holding the initialiser's value; the counter runs
 * over one kernel module. false when a symbol cannot be made. */
bool kestrin_lower_sampler_initializers(llvm::Function &function, const llvm::Module &source,
                                        clcc_record_allocator &records, uint32_t &counter);

/* ---- the kernel module ---- */

struct clcc_kernel_module {
    std::unique_ptr<llvm::Module> module;
    llvm::Function *entry = nullptr;
    cmpbe_chunk_QCF2 *root = nullptr;
};

/* Prepares `kernel` (a definition in `clone`, a copy of the linked program
 * that this consumes) for code generation: 0 with `out` filled, or 2. */
uint32_t kestrin_prepare_kernel_module(const clcc_build_options &options, llvm::Module &clone,
                                       llvm::Function &kernel, clcc_record_allocator &records,
                                       clcc_kernel_module &out);

#endif
