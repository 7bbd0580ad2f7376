/* libFuzzer target: IR text through lir2llvm into LLVM's verifier.
 *
 * Every module the loader accepts and the verifier passes with all its
 * rules is translated. A translation that
 * succeeds must give a module LLVM's verifier accepts; one that fails must
 * say why in the compile log. Either way every block is given back. The
 * seeds are small shaders with varyings, attributes, texels, textures and
 * tile accesses. */
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include <llvm/IR/Module.h>
#include <llvm/IR/Verifier.h>

#include "cmpbe/ir/zuno_cmpbe_ir.h"
#include "cmpbe/ir_text/zuno_cmpbe_irtext.h"
#include "cmpbe/llvm/zuno_cmpbe_llvm.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "fuzz/zuno_fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 16))
        return 0;
    cmpbep_shader *shader = cmpbep_irtext_load_buffer(data, (uint32_t)size, fuzz_alloc, fuzz_free, nullptr);
    if (!shader)
        return 0;
    /* The translator's input is IR that keeps every verifier rule: the
     * pipelines check it after each step. The loader applies only the
     * structural and dominance rules, so ill-typed text stops here. */
    for (cmpbep_function_cell *c = shader->module->functions; c; c = c->next) {
        char rule[256];
        if (!cmpbep_ir_verify_function_rules(c->function, CMPBEP_VERIFY_ALL, rule, sizeof(rule))) {
            cmpbep_shader_destroy(shader);
            return 0;
        }
    }
    cmpbep_log log{};
    if (!cmpbep_log_init(&log, shader->arena, nullptr, nullptr, 0))
        abort();
    shader->log = &log;
    cmpbep_pass_context ctx{};
    ctx.shader = shader;
    ctx.module = shader->module;
    ctx.pass_counter = 1;
    if (cmpbep_run_lir2llvm(&ctx)) {
        if (!shader->llvm_module || llvm::verifyModule(*static_cast<llvm::Module *>(shader->llvm_module)))
            abort(); /* a translation that LLVM refuses */
    } else if (cmpbep_log_get_length(&log) == 0) {
        abort(); /* a refusal without a message */
    }
    shader->log = nullptr;
    cmpbep_shader_destroy(shader);
    if (fuzz_live_blocks != 0)
        abort();
    return 0;
}
