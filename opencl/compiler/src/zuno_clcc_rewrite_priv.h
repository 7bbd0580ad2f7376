/* What the builtin rewriters share: the families the two dispatchers hand
 * calls to, and the helpers they build with.
 *
 * A family either replaces the call (uses redirected, call erased) and
 * returns true, or returns false. A family may give up after it has begun
 * to build (an intrinsic whose name a program took for a function of
 * another type cannot be declared): the dispatcher then takes back every
 * instruction and declaration made since the call was offered, so a call
 * that is declined leaves the module exactly as it was. */
#ifndef ZUNO_CLCC_REWRITE_PRIV_H
#define ZUNO_CLCC_REWRITE_PRIV_H

#include <stdint.h>

#include <llvm/ADT/ArrayRef.h>
#include <llvm/ADT/StringRef.h>
#include <llvm/IR/DerivedTypes.h>

#include "opencl/compiler/zuno_clcc_driver.h"

namespace llvm {
class CallInst;
class DataLayout;
class Function;
class GlobalVariable;
class IRBuilderBase;
class Module;
class Type;
class Value;
} // namespace llvm

struct clcc_demangled_name;

/* The GPU's intrinsic named `name` ("llvm.kestrin.fptosi.tz") declared in
 * the call's module for the overload types `types`; null when there is no
 * such intrinsic or it cannot be declared for them. */
llvm::Function *clccp_kestrin_declaration(llvm::CallInst &call, llvm::StringRef name,
                                          llvm::ArrayRef<llvm::Type *> types);
llvm::Function *clccp_kestrin_declaration(llvm::Module &module, llvm::StringRef name,
                                          llvm::ArrayRef<llvm::Type *> types);
/* Whether the target is a kq1 GPU (product byte 0x0C of its id). */
bool clccp_is_kq1(const clcc_target &target);
/* The warp class of the target's GPU: 1 for 4-thread warps, 2 for 8, 0
 * when the GPU is unknown. */
uint32_t clccp_warp_class(const clcc_target &target);
/* `value` splatted to the call's result type when that is a vector and the
 * value a scalar; else `value`. */
llvm::Value *clccp_splat_to_result(llvm::Value *value, llvm::CallInst &call);
/* The element count of a fixed vector type, 1 for anything else. */
inline uint32_t clccp_element_count(const llvm::Type *type)
{
    const auto *vector = llvm::dyn_cast<llvm::FixedVectorType>(type);
    return vector ? vector->getNumElements() : 1;
}
/* Replaces the call by `value` and erases it; true. */
bool clccp_replace_call(llvm::CallInst &call, llvm::Value *value);

/* The families. */
bool clcc_rewrite_convert(llvm::Function &function, llvm::CallInst &call, const clcc_demangled_name &name,
                          const clcc_target &target);
/* The GPU's conversion intrinsic's name for the builtin `name`'s rounding:
 * fptosi/fptoui/fptrunc/sitofp/uitofp by the scalar kinds, the member by
 * the name's "_rt" suffix (or sticky when asked). Empty for a pair of
 * kinds no family converts. */
const char *clcc_rounding_conversion_intrinsic(llvm::StringRef name, llvm::Type *from, bool from_signed,
                                               llvm::Type *to, bool to_signed, bool sticky);
bool clcc_rewrite_shuffle(llvm::CallInst &call, llvm::StringRef name, const clcc_target &target);
bool clcc_rewrite_integer_builtin(llvm::CallInst &call, const clcc_demangled_name &name);
bool clcc_rewrite_mix_step(llvm::CallInst &call, llvm::StringRef name);
bool clcc_rewrite_any_all(llvm::CallInst &call, llvm::StringRef name);
bool clcc_rewrite_native_tan(llvm::CallInst &call);
bool clcc_rewrite_mem_fence(llvm::CallInst &call);
bool clcc_rewrite_vstore_half(llvm::CallInst &call, llvm::StringRef name, const llvm::DataLayout &layout);
bool clcc_rewrite_to_address_space(llvm::Function &function, llvm::CallInst &call, llvm::StringRef name,
                                   const llvm::DataLayout &layout);
/* What conversions of one module share: the segment bases' declarations
 * and size variables, found once, and the segment tests of the last
 * converted address, which a caller may reuse only where they dominate
 * (it clears `address` when they stop doing so). */
struct clcc_segment_tests {
    llvm::Function *local_base = nullptr;
    llvm::Function *private_base = nullptr;
    llvm::GlobalVariable *local_size = nullptr;
    llvm::GlobalVariable *private_size = nullptr;
    /* When set, each segment's base and end are read once per function,
     * at the top of its entry block (which dominates every use), and kept
     * for `bounds_of`; else they are read at each test. */
    bool bounds_in_entry = false;
    llvm::Function *bounds_of = nullptr;
    llvm::Value *local_bounds[2] = {};
    llvm::Value *private_bounds[2] = {};
    llvm::Value *address = nullptr;
    llvm::Value *address_bits = nullptr; /* `address` as an integer */
    llvm::Value *in_local = nullptr;
    llvm::Value *in_private = nullptr;
};
/* The conversion "__to_local", "__to_private" or "__to_global" (`name`)
 * of `pointer` to the pointer type `type`, emitted through `builder`
 * (the tests `known` holds for `pointer` reused); null when it cannot be
 * emitted (a size variable of another kind in the module), any test
 * already emitted for it then left unused. */
llvm::Value *clcc_emit_address_space_conversion(llvm::IRBuilderBase &builder, llvm::Value *pointer, llvm::Type *type,
                                                llvm::StringRef name, const llvm::DataLayout &layout,
                                                clcc_segment_tests &known);
bool clcc_rewrite_sub_group(llvm::CallInst &call, llvm::StringRef name, const clcc_target &target);

#endif
