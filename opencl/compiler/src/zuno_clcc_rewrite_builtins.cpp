/* The builtin IR synthesis: the two dispatchers the trivial-builtin
 * rewriting pass offers every call to, and the helpers the families build
 * with. The pipeline's dispatcher takes the integer, mix/step, shuffle,
 * any/all, conversion, half-store, native_tan, fence and address-space
 * families; the link step's takes any/all and the sub-group builtins whose
 * results depend on the warp width. */
#include <assert.h>

#include <llvm/IR/Constants.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Module.h>

#include "cmpbe/llvm/zuno_cmpbe_hw_rev.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"
#include "opencl/compiler/src/zuno_clcc_rewrite_priv.h"
#include "opencl/compiler/zuno_clcc_kernel_module.h"
#include "opencl/compiler/zuno_clcc_names.h"
#include "opencl/compiler/zuno_clcc_passes.h"

namespace {

/* What a rewrite may have made before it gave up: the instructions before
 * the call since the mark, and the functions appended to the module. */
class clccp_rewrite_scope {
public:
    // Notes the instruction before the call and the last function and global of the module. Null
    // means there was none, so roll_back then goes back to the start of the block or list.
    explicit clccp_rewrite_scope(llvm::CallInst &call)
        : call_(call), module_(*call.getModule()), before_(call.getPrevNode()),
          last_function_(module_.empty() ? nullptr : &module_.getFunctionList().back()),
          last_global_(module_.global_empty() ? nullptr : &module_.getGlobalList().back())
#ifndef NDEBUG
          , instructions_(call.getFunction()->getInstructionCount())
#endif
    {
    }

    /* Takes back what was made; the call is still in place. */
    void roll_back()
    {
        // Only the call's own block is walked, so a rewrite that may decline has to insert its
        // instructions directly in front of the call.
        for (llvm::Instruction *made = call_.getPrevNode(); made && made != before_;) {
            llvm::Instruction *previous = made->getPrevNode();
            made->eraseFromParent(); /* newest first: nothing made uses it */
            made = previous;
        }
        // New declarations sit at the end of the list, so they are removed from there until the
        // noted one is reached. This has to follow the loop above, because a declaration still
        // called by a leftover instruction has uses and would be kept.
        for (;;) {
            llvm::Function *last = module_.empty() ? nullptr : &module_.getFunctionList().back();
            if (!last || last == last_function_ || !last->isDeclaration() || !last->use_empty())
                break;
            last->eraseFromParent();
        }
        // Globals go the same way, such as a segment size variable made by an address-space test
        // that was then given up.
        for (;;) {
            llvm::GlobalVariable *last = module_.global_empty() ? nullptr : &module_.getGlobalList().back();
            if (!last || last == last_global_ || !last->use_empty())
                break;
            last->eraseFromParent();
        }
#ifndef NDEBUG
        // The count covers the whole function, so an instruction left in another block is caught
        // too.
        assert(call_.getFunction()->getInstructionCount() == instructions_ && "a declined rewrite changed the IR");
#endif
    }

private:
    llvm::CallInst &call_;
    llvm::Module &module_;
    llvm::Instruction *before_;
    llvm::Function *last_function_;
    llvm::GlobalVariable *last_global_;
#ifndef NDEBUG
    unsigned instructions_;
#endif
};

// The first family whose name test matches decides: when it declines, no later family is tried and
// the call stays.
bool clccp_trivial(llvm::Function &function, llvm::CallInst &call, const clcc_demangled_name &demangled,
                   const llvm::DataLayout &layout, const clcc_target &target)
{
    const llvm::StringRef name = demangled.name;
    // `clamp`, `max` and `min` are declined before the rewrite is asked, even if the set holds
    // them.
    if (clcc_name_in_set(CLCC_SYNTH_INTEGER_NAMES, name))
        return name != "clamp" && name != "max" && name != "min" && clcc_rewrite_integer_builtin(call, demangled);
    if (clcc_name_in_set(CLCC_SYNTH_MIX_STEP_NAMES, name))
        return clcc_rewrite_mix_step(call, name);
    if (clcc_name_in_set(CLCC_SYNTH_SHUFFLE_NAMES, name))
        return clcc_rewrite_shuffle(call, name, target);
    if (clcc_name_in_set(CLCC_SYNTH_RELATIONAL_NAMES, name))
        return clcc_rewrite_any_all(call, name);
    // The prefix is eight characters long, and clcc_rewrite_convert relies on it being there when
    // it cuts off that many to find the destination type.
    if (name.size() >= 8 && name.startswith("convert_"))
        return clcc_rewrite_convert(function, call, demangled, target);
    // Takes the plain and the aligned half stores with any rounding suffix; an ordinary vector
    // store has no "half" in its name and goes on.
    if (name.size() >= 6 && name.startswith("vstore") && name.contains("half"))
        return clcc_rewrite_vstore_half(call, name, layout);
    if (clcc_name_in_set(CLCC_SYNTH_NATIVE_TAN_NAMES, name))
        return clcc_rewrite_native_tan(call);
    if (clcc_name_in_set(CLCC_SYNTH_FENCE_NAMES, name))
        return clcc_rewrite_mem_fence(call);
    if (clcc_name_in_set(CLCC_SYNTH_ADDRSPACE_NAMES, name))
        return clcc_rewrite_to_address_space(function, call, name, layout);
    return false;
}

// Of the sub-group names only the maximum size and two `__kestrin` functions are passed on; others
// that match the set or the prefix stay calls.
bool clccp_kestrin(llvm::CallInst &call, const clcc_demangled_name &demangled, const clcc_target &target)
{
    const llvm::StringRef name = demangled.name;
    if (clcc_name_in_set(CLCC_SYNTH_RELATIONAL_NAMES, name))
        return clcc_rewrite_any_all(call, name);
    if (clcc_name_in_set(CLCC_SYNTH_SUBGROUP_SIZE_NAMES, name))
        return name == "get_max_sub_group_size" && clcc_rewrite_sub_group(call, name, target);
    if (name.size() >= 9 && name.startswith("__kestrin"))
        return (name == "__kestrin_wmask" || name == "__kestrin_clper") && clcc_rewrite_sub_group(call, name, target);
    return false;
}

} // namespace

// Returns null for a name the target does not know, which callers treat as a reason to decline.
// The second test accepts a lookup result only if its base name is the whole name asked for.
llvm::Function *clccp_kestrin_declaration(llvm::Module &module, llvm::StringRef name,
                                          llvm::ArrayRef<llvm::Type *> types)
{
    const unsigned id = llvm::kestrinLookupIntrinsic(name);
    if (id == 0 || llvm::kestrinIntrinsicBaseName(id) != name)
        return nullptr;
    return llvm::kestrinGetIntrinsicDeclaration(&module, id, types);
}

llvm::Function *clccp_kestrin_declaration(llvm::CallInst &call, llvm::StringRef name,
                                          llvm::ArrayRef<llvm::Type *> types)
{
    return clccp_kestrin_declaration(*call.getModule(), name, types);
}

// Compares bits 16 to 23 of the GPU id, so 0x000c0000 matches. An id of zero means the default
// GPU, as it does in clccp_warp_class.
bool clccp_is_kq1(const clcc_target &target)
{
    const uint32_t gpu = target.gpu_id ? target.gpu_id : CLCC_DEFAULT_GPU_ID;
    return ((gpu >> 16) & 0xff) == 0x0c;
}

uint32_t clccp_warp_class(const clcc_target &target)
{
    const uint32_t width = cmpbe_hw_warp_width(target.gpu_id ? target.gpu_id : CLCC_DEFAULT_GPU_ID);
    // A width of 4 gives class 1, a width of 8 class 2, and any other width class 0.
    return width == 4 ? 1 : width == 8 ? 2 : 0;
}

llvm::Value *clccp_splat_to_result(llvm::Value *value, llvm::CallInst &call)
{
    return kestrin_splat_to_vector_type(value, call.getType(), &call);
}

// `value` must have the call's type. The call is gone on return, so the constant true lets a
// rewrite end with this and tell its caller not to use it again.
bool clccp_replace_call(llvm::CallInst &call, llvm::Value *value)
{
    call.replaceAllUsesWith(value);
    call.eraseFromParent();
    return true;
}

bool clcc_rewrite_trivial_builtin(llvm::Function &function, llvm::CallInst &call, const clcc_demangled_name &name,
                                  const llvm::DataLayout &layout, const clcc_target &target)
{
    // The mark must be set before the rewrite starts. It is used only on failure, when the call
    // still exists.
    clccp_rewrite_scope scope(call);
    if (clccp_trivial(function, call, name, layout, target))
        return true;
    scope.roll_back();
    return false;
}

bool clcc_rewrite_kestrin_builtin(llvm::Function &function, llvm::CallInst &call, const clcc_demangled_name &name,
                                  const llvm::DataLayout &layout, const clcc_target &target)
{
    // One mark covers both attempts: whatever the first leaves behind when it declines is taken
    // back together with the second's.
    clccp_rewrite_scope scope(call);
    if (clccp_kestrin(call, name, target))
        return true;
    /* The library's atomics on generic objects ask for their object's
     * space; they arrive with the library, after the pipeline. */
    if (clcc_name_in_set(CLCC_SYNTH_ADDRSPACE_NAMES, name.name) &&
        clcc_rewrite_to_address_space(function, call, name.name, layout))
        return true;
    scope.roll_back();
    return false;
}
