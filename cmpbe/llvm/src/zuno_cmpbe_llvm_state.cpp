/* The back-end state of a shader: the LLVM context it keeps across runs of
 * lir2llvm (variants of one shader share it) and the module the last run
 * made. The hand-over to the back end is in zuno_cmpbe_llvm_backend.cpp. */
#include <llvm/IR/Module.h>

#include "cmpbe/llvm/zuno_cmpbe_llvm.h"
#include "compiler/backend/llvmext/zuno_backend_context.h"

KestrinContext *cmpbep_backend_context(cmpbep_shader *shader)
{
    if (!shader->llvm_context) {
        /* The vendor records live in the shader's own arena, which the
         * shader frees: the context does not own the pool. */
        const mempool_holder holder = {shader->arena, &shader->allocator, 0};
        shader->llvm_context = new KestrinContext(&holder);
    }
    return static_cast<KestrinContext *>(shader->llvm_context);
}

void cmpbep_backend_state_destroy(cmpbep_shader *shader)
{
    delete static_cast<llvm::Module *>(shader->llvm_module);
    shader->llvm_module = nullptr;
    delete static_cast<KestrinContext *>(shader->llvm_context);
    shader->llvm_context = nullptr;
}
