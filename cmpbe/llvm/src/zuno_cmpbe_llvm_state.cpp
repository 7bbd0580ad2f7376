/* The back-end state of a shader. No LLVM module or context is made yet, so
 * there is nothing to release and nothing to compile. */
#include "cmpbe/llvm/zuno_cmpbe_llvm.h"

void cmpbep_backend_state_destroy(cmpbep_shader *shader)
{
    shader->llvm_module = nullptr;
    shader->llvm_context = nullptr;
}

int cmpbep_backend_compile(cmpbep_pool *arena, cmpbep_pass_context *pass, void *client_data,
                           cmpbep_shader_desc *desc, cmpbep_module *module, cmpbep_bitstream *output,
                           cmpbe_options *options)
{
    (void)arena;
    (void)pass;
    (void)client_data;
    (void)desc;
    (void)module;
    (void)output;
    (void)options;
    return 0;
}
