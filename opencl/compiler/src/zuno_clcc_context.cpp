/* The compiler context: an LLVM context (with its own vendor metadata
 * pool), the shared non-recursive lock of its compiler objects, and the
 * builtin-library cache record. The compiler uses exceptions inside; none
 * leaves this file. */
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>
#include <llvm/Support/Mutex.h>

#include <memory>
#include <new>

#include "compiler/backend/llvmext/zuno_backend_context.h"
#include "opencl/compiler/zuno_clcc.h"
#include "opencl/compiler/zuno_clcc_bifl.h"
#include "opencl/compiler/zuno_clcc_compiler.h"

struct clcc_context {
    KestrinContext llvm;
    void *owner;
    /* Every compiler object made from the context holds a reference, so the
     * lock outlives the context while one of them is still being torn down. */
    std::shared_ptr<llvm::sys::Mutex> lock;
    /* The builtin-library modules, loaded on first use; slot 1 goes before
     * slot 0 (reverse order of the array). */
    std::unique_ptr<bifl_module_cache> library;
};

uint32_t clcc_context_create(void *owner, clcc_context **out)
{
    *out = nullptr;
    try {
        std::unique_ptr<clcc_context> context(new clcc_context());
        context->owner = owner;
        context->lock = std::make_shared<llvm::sys::Mutex>();
        context->library.reset(new bifl_module_cache());
        context->library->context = &context->llvm.getLLVMContext();
        *out = context.release();
        return 0;
    } catch (...) {
        return 2;
    }
}

void clcc_context_destroy(clcc_context *context)
{
    if (!context)
        return;
    std::shared_ptr<llvm::sys::Mutex> lock = context->lock;
    {
        std::lock_guard<llvm::sys::Mutex> guard(*lock);
        /* Modules go before the LLVM context they live in. */
        context->library.reset();
        context->lock.reset();
        delete context;
    }
}

void *clcc_context_owner(const clcc_context *context)
{
    return context->owner;
}

bifl_module_cache &clcc_context_library_cache(clcc_context *context)
{
    return *context->library;
}

llvm::LLVMContext &clcc_context_llvm(clcc_context *context)
{
    return context->llvm.getLLVMContext();
}

std::shared_ptr<llvm::sys::Mutex> clcc_context_lock(clcc_context *context)
{
    return context->lock;
}
