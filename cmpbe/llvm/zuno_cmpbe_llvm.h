/* The LLVM bridge: the back-end state a shader owns and the stage back-end
 * callback every stage descriptor carries. The module is an llvm::Module
 * and the context a KestrinContext (zuno_backend_context.h). */
#ifndef ZUNO_CMPBE_LLVM_H
#define ZUNO_CMPBE_LLVM_H

#include "cmpbe/ir/zuno_cmpbe_ir.h"

class KestrinContext;

/* The shader's LLVM context, made on first use over the shader's arena and
 * kept until cmpbep_backend_state_destroy. */
KestrinContext *cmpbep_backend_context(cmpbep_shader *shader);

/* Deletes the LLVM module and context the shader owns, if any, and clears
 * both; the first step of cmpbep_shader_destroy. */
void cmpbep_backend_state_destroy(cmpbep_shader *shader);

/* The stage back-end callback (cmpbep_backend_fn): compiles the LLVM module
 * the IR pipeline left in the shader into `output` through the cached
 * pipeline of its kind; 1 on success, 0 with the back end's messages in
 * the shader's log. Thread-safe: compiles of one pipeline kind take turns,
 * different kinds run in parallel. */
int cmpbep_backend_compile(cmpbep_pool *arena, cmpbep_pass_context *pass, void *client_data,
                           cmpbep_shader_desc *desc, cmpbep_module *module, cmpbep_bitstream *output,
                           cmpbe_options *options);

#endif
